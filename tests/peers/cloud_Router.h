// A fake cloud router for the tests of the cloud client and of the modules
// that talk to the cloud through it.
//
// The router listens on 127.0.0.1 with a port the kernel picks and accepts
// the unit's link (a newer connection replaces the current one). On the
// accepted socket it runs a protocol stack of its own, built from the
// system's modules: DataLink framing, a wComNetwork and a wComTransport on
// which server-side devices live. Nothing blocks: the test calls
// CloudRouter_Work in the same loop that works the unit, with the same manual
// clock. The router also records every byte the unit sent and every byte it
// wrote itself, so a test can read both directions of the wire with an
// independent decoder. Its socket sends without Nagle's delay and
// acknowledges at once, so frames move with the passes, not with real time.
//
// It hosts a ready central server (network
// UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38), device
// UUID(53455256-0000-0000-0000-345a606ee010), a session with function
// STRING(Central) and channel UI8(0)) that answers "Heartbeat" with a body the
// test chooses and records every "Data" upload. A test adds further devices
// for (network id, device id) with CloudRouter_AddDevice and hangs its own
// sessions on them (wComDevice_CreateSession); those sessions are the test's:
// it destroys them (wComDevice_DestroySession) before CloudRouter_Stop.
//
// Faults: CloudRouter_Drop closes the link, CloudRouter_Close stops listening
// as well (the router is gone; connects are refused) and CloudRouter_Listen
// brings it back on the same port; CloudRouter_SetSilent keeps the link alive
// (link keep-alives both ways) while nothing passes end to end;
// CloudRouter_SendRaw writes bytes of the test's choice between frames.
//
// The record must not be copied or moved after CloudRouter_Start (the link's
// frames point into it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

// What the central server received: the router's time and the payload.
struct CloudRouterRecord {
    uint64_t time;
    std::string body;  // the message's unread body bytes (the payload)
    ComValue src;      // the sender's device id
};

struct CloudRouterCentral {
    wComDevice *device = nullptr;
    wComSession *session = nullptr;
    bool answering = true;             // false: heartbeats are recorded but not answered
    std::string answer{"\x01\x00\x00", 3};  // body of every heartbeat answer
    std::vector<CloudRouterRecord> heartbeats;
    std::vector<CloudRouterRecord> uploads;  // "Data"
};

struct CloudRouter {
    int listenFd = -1;
    uint16_t port = 0;        // the listening port (kept across Close and Listen)
    int fd = -1;              // the unit's link, or -1
    bool linkActive = false;  // the link's stack runs on fd
    bool peerClosed = false;
    bool silent = false;
    uint32_t accepted = 0;    // connections accepted since start
    std::string rx;           // every byte the unit sent, over all connections
    std::string tx;           // every byte written to the unit (frames and raw), over all connections
    std::string pendingRaw;   // CloudRouter_SendRaw bytes not yet written
    DataLink link{};
    wComNetwork network{};
    wComTransport transport{};
    CloudRouterCentral central;
};

// ---- life cycle ---------------------------------------------------------------------

// Opens the listener and builds the stack with the central server.
// Returns 0; -1 no listener could be opened; -2 the stack or the central
// server could not be built (nothing is left open).
int CloudRouter_Start(CloudRouter *router);

// Closes the link and the listener, destroys the central server's session
// and releases the transport with every device on it.
void CloudRouter_Stop(CloudRouter *router);

// ---- polling ------------------------------------------------------------------------

// One pass: accepts a waiting connection, writes pending raw bytes between
// frames, works the link (a link whose peer closed or that failed is dropped)
// and the transport with its devices.
void CloudRouter_Work(CloudRouter *router, uint64_t now);

// True while a unit's link is accepted and its stack runs.
bool CloudRouter_Connected(const CloudRouter *router);

// ---- devices ------------------------------------------------------------------------

// Adds a server-side device for the network and device id (none: NONE and a
// random id) on the router's transport, which owns it.
// Returns 0 with *out set; -1 it could not be created.
int CloudRouter_AddDevice(CloudRouter *router, const ComValue *networkId, const ComValue *deviceId,
                          wComDevice **out);

// The value of a text form such as "UUID(...)"; NONE when it does not parse.
ComValue CloudRouter_Value(const char *text);

// ---- faults ------------------------------------------------------------------------

// Closes the unit's link (the unit sees the connection end).
void CloudRouter_Drop(CloudRouter *router);
// Closes the link and the listener: connects are refused until
// CloudRouter_Listen.
void CloudRouter_Close(CloudRouter *router);
// Listens again on the same port. Returns 0; -1 it could not.
int CloudRouter_Listen(CloudRouter *router);
// true: nothing passes end to end (frames from the unit are read and
// dropped, nothing is sent but link keep-alives); false: back to normal.
void CloudRouter_SetSilent(CloudRouter *router, bool silent);
// Writes the bytes on the link as they are, between two frames.
void CloudRouter_SendRaw(CloudRouter *router, const std::string &bytes);
