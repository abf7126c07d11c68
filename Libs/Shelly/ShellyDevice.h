// ShellyDevice: a Shelly relay, dimmer, cover or meter as a virtual device of
// the model "SHELLY" ("Shelly Device").
//
// Devices layer. A device is known by the MAC of the physical device; its
// address is looked up by MAC in the mDNS table and in the discovery results
// of the Shelly service and checked again every 5 minutes with "/shelly".
// Its points come from the catalog entry that matches its identity: a point
// that can be set gives a control leg (a GET of the expanded "set" template,
// sent only when the point's value really changed) and a point that can be
// read gives a poll leg (a GET whose JSON reply holds the value). The
// password goes only to an address whose "/shelly" identity carries the
// device's MAC, and only in the scheme the device's challenge names. Legs copy
// their texts, so they never use a catalog that was released. Replies that
// come back after the device was destroyed are dropped. The Shelly service's
// work step runs every device's work. Log tag "ShellyDevice".
#pragma once

#include "Libs/Shelly/ShellyHttp.h"
#include "Libs/UDP/Vesk_MDNS_Browser.h"
#include "Libs/uuid.h"

#include <jansson.h>

#include <cstdint>

struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;
struct ShellyDevice;

constexpr int ShellyDevice_LEGS = 32;
constexpr uint64_t ShellyDevice_FRESH_MS = 60000;         // an address is used this long without a lookup
constexpr uint64_t ShellyDevice_VERIFY_MS = 300000;       // between identity checks
constexpr uint64_t ShellyDevice_WARN_MS = 60000;          // between missing-address warnings
constexpr uint32_t ShellyDevice_TIMEOUT_MS = 2000;
constexpr int ShellyDevice_FAILURES = 3;                  // unresolved from this many failures on

struct ShellyLeg {
    ShellyDevice *device;
    VirtualPoint *point;
    uint8_t control;        // 1 control leg, 0 poll leg
    char set[256];          // control legs: the "set" template
    char poll[128];         // poll legs: the request path
    char path[128];         // poll legs: the value's path in the reply
    int type;               // ComValue type code
    int interval;           // poll legs, ms
    uint64_t nextPoll;
    uint8_t primed;         // control legs: the point's first value was taken as the device's state
    uint8_t due;            // control legs: a new value waits to go out until it is live
};

struct ShellyDevice {
    VirtualDevice *device;
    char deviceId[40];      // the virtual device's uuid text
    char mac[16];
    int gen;
    uint8_t authenticate;
    char username[64];
    char password[64];
    char address[16];
    uint8_t verified;       // the address answered "/shelly" with the device's MAC
    uint64_t freshUntil;
    uint64_t nextWarning;
    int failures;
    uint64_t nextVerification;
    ShellyLeg legs[ShellyDevice_LEGS];
    int legCount;
};

// ---- the model ------------------------------------------------------------------------

// Registers the model "SHELLY" (type "device", "Shelly Device") when it does
// not exist yet and sets its create and destroy slots. The model's context is
// set by the Shelly service. Returns the model, or none (ERR
// "Shelly_Register: RegisterModel failed").
VirtualModel *Shelly_Register(void);

// The model's create: builds the device's context and its points from data.
// Returns 0, or -1 without memory.
int Shelly_Create(VirtualModel *model, void *context, json_t *data, VirtualDevice *device);

// The model's destroy: frees the context of the device with that id and
// cancels its requests. Returns 0, or -1 when the device is unknown.
int Shelly_Destroy(void *context, const char *deviceId);

// Frees every device context that is left (at service dispose).
void Shelly_DisposeAll(void);

// ---- work -----------------------------------------------------------------------------

// Address upkeep, verification, polls and control requests.
void ShellyDevice_Work(ShellyDevice *device, const Mdns_Browser *browser, uint64_t now);

// 1 when the device has no address or 3 or more consecutive failures.
int ShellyDevice_IsUnresolved(const ShellyDevice *device);

// Creates a leg and its point from a catalog point definition. Returns 0; -1
// no room or bad arguments; -2 the point could not be made (ERR
// "Shelly_Create: CreatePoint(%s) failed").
int ShellyDevice_AddLeg(ShellyDevice *device, const char *name, int control, const json_t *definition);

// A GET of the url for the device (2000 ms), with its credentials when it
// authenticates. Returns the result of ShellyHttp_Get.
int ShellyDevice_HttpGet(ShellyDevice *device, const char *url, ShellyHttp_Callback callback, void *user,
                         int withCredentials);

// The context of a virtual device of the model, or none.
ShellyDevice *ShellyDevice_Of(VirtualDevice *device);
