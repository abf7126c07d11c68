// VeskCoreRecord: the core's record (g_VeskCore), readable from every layer.
//
// The core (VeskCore.h at the top of the tree) fills and owns the record; the
// modules below it only read the fields they need: the device id, the network
// id, the configuration document, the core session and the time zone flag.
// This header belongs to the runtime layer: it names the records of the upper
// layers only by forward declaration, so that reading a field costs no
// dependence on the modules that fill it.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/EventHooks.h"

struct Button;              // the push button
struct CloudClientNetwork;  // a network of the cloud client
struct CloudClientSession;  // a session of the cloud client

// Events the core raises on its own hooks.
constexpr int32_t VeskCore_Event_EncryptedSpawn = 1;  // a peer opened an encrypted sub-session

// The core's log tag, shared by its configuration file and its stand-ins so
// that a per-tag level (matched by identity) covers them all.
extern const char VeskCore_Tag[];

// All zero before VeskCore_Init.
struct VeskCore {
    ComID deviceId;                   // prefix, configured index, MAC
    ComValue networkId;               // UUID once known ("network" of the configuration)
    json_t *config;                   // the configuration document; one reference owned here
    CloudClientSession *session;      // the core session on the unit's network, or none
    CloudClientNetwork *homeNetwork;  // the home network (id = device id), or none
    CloudClientSession *homeSession;  // the core session on the home network, or none
    uint8_t restart;                  // 1 once the restart deadline has passed: the loop ends
    uint8_t cloudDataPushed;          // the delayed cloud data push has happened
    uint8_t timezoneApplied;          // 1 once the configured time zone is in force
    int restartReason;                // reason code of the last restart request
    uint64_t cloudDataPushTime;       // monotonic ms of the delayed push
    uint64_t restartDeadline;         // monotonic ms; 0 = no restart asked for
    uint32_t publicAddress;           // never learnt; sent to the cloud as 0
    Button *button;                   // the registered push button, or none
    EventHooks events;                // the core's own events
};

extern VeskCore g_VeskCore;

// The device id's text form (36 characters, in ComID_ToString's buffer), or
// the empty text while the core has none (an all-zero id).
const char *VeskCore_DeviceIdText(void);
