// CommunicationBlocks: device-protocol stacks that a logic application builds
// out of blocks: byte carriers, links on them and the network layer on top.
//
// Logic layer, over the protocol layers of Libs/wCom, Libs/UDP, Libs/TCP and
// the serial port. SerialCarrier (type 1101) and TCPCarrier (1102) hand out
// a carrier record (CARRIER_LINE) of byte operations; wComDataLink (1112)
// frames messages over a wired carrier and runs its framing link in a
// priority task of its own; UDPDataLink (1114) sends and receives framed
// datagrams by broadcast or multicast; wComNetwork (1121) puts the network
// layer on the line (NETWORK_LINE) of a link. Hooks between the layers are
// written again on every pass, so wiring done or changed after the start
// takes effect on the next pass. All work on every pass and keep no storage.
//
// The network layer applies the protocol's "UTC" time broadcasts to the wall
// clock. Any host on the local network can send one, so a logic stack lets
// them step a clock that is set at most once per LogicsClock_STEP_GAP_MS
// (on top of the network layer's own bound of SystemTime_PEER_STEP_MS per
// step): however many broadcasts come, a set clock moves by at most five
// minutes an hour through them. The guard is shared by every logic stack of
// the process. Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Serial.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wString.h"

struct LogicBlock;
struct StateMachineTask;
struct TCPClient;
struct UDPFramedLink;
struct wComNetwork;

// ---- the records wired between the blocks ----------------------------------------------

// CARRIER_LINE: a byte carrier filled by a carrier block; an empty slot is
// none. A record without Read and Write counts as no carrier.
struct LogicsCarrierLine {
    void *handle;                                                   // the carrier's own object
    int (*Open)(void *handle);                                      // 0 up, 2 in progress, else failed
    int (*FlushRX)(void *handle);
    int (*FlushTX)(void *handle);
    int (*Read)(void *handle, uint8_t *buffer, uint32_t size);      // bytes read, or negative
    int (*Write)(void *handle, const uint8_t *data, uint32_t size); // bytes written, or negative
    int (*Close)(void *handle);
    int (*BaudRate)(void *handle);                                  // the configured rate
};

// NETWORK_LINE: where a protocol layer meets the layer above it. The block
// above fills the upper interface, the block owning the line (the layer
// below) the lower one.
struct LogicsNetworkLine {
    uint32_t reserved;         // zero
    wComUpperInterface upper;  // from the block above
    wComLowerInterface lower;  // from the owner of the line
};

// ---- instances ----------------------------------------------------------------------------

struct Logics_SerialCarrier {
    LogicBlock *block;
    LogicsCarrierLine carrier;  // "Carrier"
    wString port;               // "Port" (empty)
    uint32_t baud;              // "Baud" (115200)
    uint8_t parity;             // "Parity" (false)
    uint8_t stopBits;           // "StopBits" (1)
    uint8_t dataBits;           // "DataBits" (8)
    Serial serial;
};

struct Logics_TCPCarrier {
    LogicBlock *block;
    LogicsCarrierLine carrier;  // "Carrier"; empty when the client could not be made
    uint8_t error;              // "Error"
    wString address;            // "Address" (empty)
    double port;                // "Port" (80)
    TCPClient *client;          // or none
};

struct Logics_wComDataLink {
    LogicBlock *block;
    void *carrierIn;            // "Carrier" (CARRIER_LINE) or none
    void *disableRX;            // "DisableRX" (BOOL) or none
    void *disableTX;            // "DisableTX" (BOOL) or none
    LogicsNetworkLine line;     // "Network"
    uint8_t error;              // "Error"
    StateMachineTask *task;     // steps the link on every main-loop pass once it started
    wComLink link;
    uint8_t started;
};

struct Logics_UDPDataLink {
    LogicBlock *block;
    LogicsNetworkLine line;     // "Network"
    uint8_t error;              // "Error"
    wString group;              // "GroupIP" (empty: broadcast)
    double port;                // "Port" (47241)
    UDPFramedLink *broadcast;   // or none
    UDPFramedLink *multicast;   // or none
};

struct Logics_wComNetwork {
    LogicBlock *block;
    void *lineIn;               // "Network" (NETWORK_LINE) of the layer below, or none
    LogicsNetworkLine line;     // "Network": its own line towards the block above
    uint8_t error;              // "Error"
    wComNetwork *network;       // or none
};

// ---- operations (constructors in LogicBlockTypes.h) -------------------------------------------

int Logics_SerialCarrier_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_SerialCarrier_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_SerialCarrier_Work(void *instance, double now, int32_t tick);
void Logics_SerialCarrier_Dispose(void *instance);

int Logics_TCPCarrier_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_TCPCarrier_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_TCPCarrier_Work(void *instance, double now, int32_t tick);
void Logics_TCPCarrier_Dispose(void *instance);

int Logics_wComDataLink_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_wComDataLink_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_wComDataLink_Work(void *instance, double now, int32_t tick);
void Logics_wComDataLink_Dispose(void *instance);
// The link's priority task: wComLink_Work with the pass's monotonic ms.
int Logics_wComDataLink_TaskWork(StateMachineTask *task, uint64_t now);

int Logics_UDPDataLink_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_UDPDataLink_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_UDPDataLink_Work(void *instance, double now, int32_t tick);
void Logics_UDPDataLink_Dispose(void *instance);

int Logics_wComNetwork_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_wComNetwork_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_wComNetwork_Work(void *instance, double now, int32_t tick);
void Logics_wComNetwork_Dispose(void *instance);

// ---- the clock guard of logic stacks --------------------------------------------------------

// Least monotonic time between two steps of a set wall clock by "UTC"
// broadcasts that logic stacks received.
constexpr uint64_t LogicsClock_STEP_GAP_MS = 3600u * 1000u;

// The hook a wComNetwork block gives the link below as MessageReceived (user:
// the network layer): wComNetwork_MessageReceived, with "UTC" broadcasts
// applied only while the guard allows a step. Returns what that returns.
int Logics_wComNetwork_MessageReceived(void *network, ComMessage *frame, uint64_t now);

// Forgets the last step, so the next broadcast may step the clock again
// (tests start clean with it).
void LogicsClock_ResetGuard(void);
