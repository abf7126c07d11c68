// DataLink: link framing of the cloud client's TCP link.
//
// The same frames as wComLink (Libs/wCom/wComLink.h), with a connection state
// machine of its own over a byte carrier (the TCP client) reached through the
// DataLinkCarrier record: it connects, reads and writes without blocking,
// sends keep-alive frames, and after any failure goes Timeout or Error
// (100 ms) -> Disconnect -> Disconnected (1000 ms) -> Idle -> Connecting.
// Above it sits the network layer, reached through the upper hook record.
// Stepped by the cloud client's task with DataLink_Work; frames are built in
// place in two fixed frame buffers. Log tag: "DataLink".
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComLink.h"

// 5 head bytes, at most 500 body bytes and the body CRC.
constexpr uint32_t DataLink_FRAME_BYTES = 507;

// The byte stream under a DataLink. Connect: 0 connected (nothing is read or
// written before), 1 refused (go to Disconnect), 2 in progress (asked again
// in 100 ms; still in progress 6000 ms after the first ask: Timeout), 3
// error. Read and Write: byte counts, <= 0 none. Work is called after every
// state step.
struct DataLinkCarrier {
    void *user;
    wComLink_ConnectFn Connect;
    wComLink_ReadFn Read;
    wComLink_WriteFn Write;
    void *reserved;
    void (*Work)(void *user, uint64_t now);
    wComLink_DisconnectFn Disconnect;
};

enum DataLink_State : uint32_t {
    DataLink_State_Idle = 0,
    DataLink_State_Connecting = 1,
    DataLink_State_Connected = 2,
    DataLink_State_NothingToDo = 3,
    DataLink_State_Disconnect = 4,
    DataLink_State_Disconnected = 5,
    DataLink_State_Timeout = 6,
    DataLink_State_Error = 7,
};

enum DataLink_ReadState : uint32_t {
    DataLink_ReadState_Idle = 0,
    DataLink_ReadState_Preamble = 1,
    DataLink_ReadState_Header = 2,
    DataLink_ReadState_Body = 3,
    DataLink_ReadState_CRC = 4,
    DataLink_ReadState_CRCFailed = 5,
};

// A frame being received or sent. The message's body is laid over bytes: the
// frame is built and received in place, and the record must not be copied.
struct DataLinkFrame {
    uint8_t kind;
    uint16_t length;  // body length
    uint8_t bytes[DataLink_FRAME_BYTES];
    ComMessage message;
};

struct DataLink {
    DataLinkCarrier carrier;
    uint32_t state;              // DataLink_State
    uint32_t previousState;
    uint32_t readState;          // DataLink_ReadState
    uint32_t previousReadState;
    uint8_t readingEnabled;      // 1 at creation
    uint8_t dataReadThisPass;
    wComUpperInterface upper;    // the network layer above
    uint64_t waitUntil;          // 0 = none
    uint64_t receiveDeadline;
    uint64_t keepAliveDeadline;
    uint64_t lastWriteProgress;
    DataLinkFrame rx;
    DataLinkFrame tx;
    uint8_t peerHelloReceived;
    uint8_t helloAnswerReceived;
};

// ---- life cycle -------------------------------------------------------------------

// Zeroes the link: state Idle, reading enabled, both frames reset, hello
// flags clear. Returns 0; -1 no link.
int DataLink_Initialize(DataLink *link);

// Allocates and initializes a link; *out receives it (DataLink_DisposePtr).
// Returns 0; -1 out of memory or no out.
[[nodiscard]] int DataLink_InitializePtr(DataLink **out);

// Copies the carrier's seven slots (none empties them). A carrier without
// Connect puts the link straight into Connected. Returns 0; -1 no link.
int DataLink_Setup(DataLink *link, const DataLinkCarrier *carrier);

// Calls the carrier's Disconnect, clears every deadline, the state and read
// state, resets both frames and empties the carrier record. Safe to call
// twice (the second call has no carrier left to disconnect).
void DataLink_Dispose(DataLink *link);
// Disposes and frees the link and clears the holder.
void DataLink_DisposePtr(DataLink **holder);

// ---- stepping --------------------------------------------------------------------

// One step of the state machine, then the carrier's Work. Nothing happens
// (not even the carrier's Work) while a wait deadline has not yet come.
void DataLink_Work(DataLink *link, uint64_t now);

// When connecting or connected: drops the wait and goes to Disconnect, which
// leads to a new connection. Otherwise nothing.
void DataLink_Reconnect(DataLink *link);

// The steps of DataLink_Work by state; each returns the next state.
uint32_t DataLink_Work_Idle(DataLink *link, uint64_t now);
uint32_t DataLink_Work_Connecting(DataLink *link, uint64_t now);
uint32_t DataLink_Work_Connected(DataLink *link, uint64_t now);
uint32_t DataLink_Work_Disconnect(DataLink *link, uint64_t now);
uint32_t DataLink_Work_Disconnected(DataLink *link, uint64_t now);
uint32_t DataLink_Work_Timeout(DataLink *link, uint64_t now);
uint32_t DataLink_Work_Error(DataLink *link, uint64_t now);

// Parts of the connected step. Read: up to 507 bytes through the receiver.
// Write: up to 200 pending bytes; asks for the next frame when none are
// pending; returns Timeout after 6000 ms without write progress, else
// Connected. NextOutgoing: builds the next data or keep-alive frame.
void DataLink_Work_Connected_Read(DataLink *link, uint64_t now);
uint32_t DataLink_Work_Connected_Write(DataLink *link, uint64_t now);
void DataLink_Work_Connected_NextOutgoing(DataLink *link, uint64_t now);

// Acts on the complete frame in the receive frame: refreshes the receive
// deadline; a data frame with a body goes to the upper MessageReceived, its
// read cursor on the first body byte and exactly the body bytes unread.
void DataLink_HandleIncommingPacket(DataLink *link, uint64_t now);

// ---- frames and texts ----------------------------------------------------------------

// Kind and length 0, the frame bytes zeroed, the frame's message cleared with
// proto WCOM and its body laid over the frame bytes.
void DataLink_ResetMessageBuffer(DataLinkFrame *frame);

// "Idle", "Connecting", "Connected", "NothingToDo", "Disconnect",
// "Disconnected", "Timeout", "Error"; "Unknown" for other values.
const char *DataLink_StateToString(uint32_t state);
// "Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"; "Unknown" else.
const char *DataLink_ReadStateToString(uint32_t state);
