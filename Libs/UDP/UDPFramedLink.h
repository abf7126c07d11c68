// UDPFramedLink: the record and the steps that the multicast and the broadcast
// link (Libs/UDP/UDPMulticast.h, Libs/UDP/UDPBroadcast.h) share.
//
// A framed UDP link carries device-protocol messages between controllers on
// the local network, one link frame of kind data (Libs/wCom/wComLink.h) per
// datagram. It is a lower layer in the protocol stack: each step either takes
// one datagram from its receiving socket and hands a good body to the layer
// above (upper.MessageReceived), or asks the layer above for one message
// (upper.NextMessage) and sends it as one datagram. Both sockets are
// non-blocking, so a step never waits; any socket failure or short send logs
// one line, waits (multicast 4000 ms, broadcast 1000 ms), closes both sockets
// and opens them afresh, for ever.
//
// The two links differ only in a few settings (socket options, group join,
// wait, log tag and texts), which each passes as its UDPFramedLink_Variant;
// callers use the UDPMulticast_* and UDPBroadcast_* operations, not these.
#pragma once

#include "Libs/Communication/ComMessage.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wString.h"

#include <netinet/in.h>

#include <cstdint>

// Receive and send limits: a frame of 500 body bytes is 507 bytes on the wire;
// the layer above keeps to 200 body bytes unless the link's own lower hook
// says otherwise.
constexpr uint32_t UDPFramedLink_DATAGRAM_MAX = 507;
constexpr int UDPFramedLink_DEFAULT_MAX_SIZE = 200;

// Steps of a link (UDPFramedLink.state).
enum {
    UDPFramedLink_State_Start = 1,      // go to OpenReceive
    UDPFramedLink_State_OpenReceive = 2,
    UDPFramedLink_State_OpenSend = 3,
    UDPFramedLink_State_Receive = 4,    // take one datagram
    UDPFramedLink_State_Send = 5,       // send one message
    UDPFramedLink_State_Error = 6,      // log and start the wait
    UDPFramedLink_State_Wait = 7,       // until retryAt
    UDPFramedLink_State_Close = 8,      // close both sockets, go to Start
};

// Which step failed (UDPFramedLink.errorKind).
enum {
    UDPFramedLink_Error_None = 0,
    UDPFramedLink_Error_SendSocket = 1,     // sending socket: creation, or the broadcast option
    UDPFramedLink_Error_ShortSend = 2,      // a datagram went out with fewer bytes than the frame
    UDPFramedLink_Error_Join = 3,           // joining the multicast group
    UDPFramedLink_Error_Bind = 4,           // binding the receiving socket
    UDPFramedLink_Error_ReceiveOption = 5,  // an option of the receiving socket
    UDPFramedLink_Error_ReceiveSocket = 6,  // receiving socket not created
};

struct UDPFramedLink {
    StateMachineTask *task;            // "UDPMulticast" or "UDPBroadcast", owned by the worker
    int32_t state;                     // UDPFramedLink_State_*
    wString addressText;               // group address text (multicast); kept by the broadcast link
    uint16_t port;                     // broadcast: the port (multicast keeps it in its addresses only)
    uint64_t retryAt;                  // monotonic ms: end of the wait after an error
    int32_t rxSocket;                  // receiving socket, -1 when closed
    struct sockaddr_in rxAddress;      // any address (multicast) or 255.255.255.255, and the port
    uint32_t rxAddressLength;          // 16
    int32_t txSocket;                  // sending socket, -1 when closed
    struct sockaddr_in txAddress;      // the group (multicast) or 255.255.255.255, and the port
    uint32_t txAddressLength;          // 16
    wComUpperInterface upper;          // the layer above
    wComLowerInterface lower;          // the link's own size limit, when set
    int32_t errorKind;                 // UDPFramedLink_Error_*
    int32_t errorNumber;               // errno of that failure
};

// What sets the two links apart; each module keeps one static record.
struct UDPFramedLink_Variant {
    const char *tag;          // log tag and task name: "UDPMulticast" or "UDPBroadcast"
    const char *errorName;    // first word of the error line: "UDPMulticast_State_Error"
    uint64_t retryMs;         // wait after an error
    uint8_t multicast;        // 1: SO_REUSEADDR and a group join; 0: SO_BROADCAST on both sockets
    StateMachineTask_Function taskFunction;  // the link's task step
};

// ---- life cycle -------------------------------------------------------------------

// Sets up the record: receiving address (any or 255.255.255.255) and
// destination (ipv4, host order) with the port, both sockets closed, hooks
// empty, no error, retryAt 0, the text copied, the task created, state Start.
// Returns 0; -2 out of memory or the task could not be created (nothing is
// left allocated).
[[nodiscard]] int UDPFramedLink_Initialize(UDPFramedLink *link, const UDPFramedLink_Variant *variant,
                                           const char *text, uint32_t ipv4, uint16_t port);

// Shuts down and closes both sockets, deletes the task and releases the text.
// Safe to call twice.
void UDPFramedLink_Dispose(UDPFramedLink *link);

// ---- stepping --------------------------------------------------------------------

// One step of the link at monotonic time now.
void UDPFramedLink_Work(UDPFramedLink *link, const UDPFramedLink_Variant *variant, uint64_t now);

// Hands a received body up: a cleared message whose body covers the bytes
// (written to their end, read from their start) goes to upper.MessageReceived
// for the time of the call. Returns what the hook returned; 0 without a hook
// or a link.
int UDPFramedLink_HandlePacket(UDPFramedLink *link, uint8_t *body, uint32_t length, uint64_t now);

// ---- queries -------------------------------------------------------------------------

// The largest body the layer above may produce: the answer of the link's own
// lower hook when its GetMaxSize is set, else 200. 0 without a link.
int UDPFramedLink_GetMaxSize(UDPFramedLink *link, ComMessage *message);

