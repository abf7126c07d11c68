// I2C_Serial: the serial bridge to the display board, which acts as an I2C
// master for the controller on its own serial line.
//
// The controller sends I2C write, read and register-read requests as short
// byte frames; the board answers with acknowledgements, read replies and
// unsolicited input events (rotary encoder, push button). One record per
// serial line: an 8-slot registry of I2C devices with their acknowledgement
// and read callbacks, a link state machine (open, flush, wait for the hello,
// running) with a keep-alive, and one event callback for link and input
// events. Hardware layer; it knows nothing of the panel above it. The serial
// port is reached through six transport slots that the creator fills, so a
// test can put a pty or a fake under it. Everything runs on the main loop:
// a priority task works the link, one received byte per pass.
#pragma once

#include <cstdint>

struct I2C_Serial;
struct Serial;
struct StateMachineTask;

// Transport operations; the first argument is the transport context.
typedef int (*I2C_Serial_OpenFn)(void *context);
typedef int (*I2C_Serial_ReadFn)(void *context, void *buffer, uint32_t size);  // bytes, 0 none, <0 error
typedef int (*I2C_Serial_WriteFn)(void *context, const void *data, uint32_t length);  // bytes written
typedef int (*I2C_Serial_CloseFn)(void *context);

// Link and input events: kind 0 drained (waiting for the hello), 1 hello
// (running), 2 closed in the restart state, 3 short transport write, 4 input
// with its code (0..8).
typedef void (*I2C_Serial_EventFn)(I2C_Serial *bridge, int kind, int code, void *user);
// Acknowledgement of the last write to a device: acknowledged 1, 0 not.
typedef void (*I2C_Serial_AckFn)(void *user, uint8_t address, uint8_t acknowledged);
// Read reply: data none and length 0 when the read failed or timed out.
typedef void (*I2C_Serial_ReadHandlerFn)(void *user, uint8_t address, const uint8_t *data, int length);

constexpr int I2C_Serial_SLOTS = 8;
constexpr int I2C_Serial_MAX_READ = 32;
constexpr int I2C_Serial_MAX_WRITE = 255;

enum I2C_Serial_LinkState {
    I2C_Serial_OPEN = 0,
    I2C_Serial_FLUSH = 1,
    I2C_Serial_WAIT_HELLO = 2,
    I2C_Serial_RUNNING = 3,
    I2C_Serial_RESTART = 4,
};

struct I2C_Serial_Slot {
    uint8_t used;
    uint8_t address;  // bit 0 always clear
    I2C_Serial_AckFn ack;
    void *ackUser;
    I2C_Serial_ReadHandlerFn read;
    void *readUser;
};

struct I2C_Serial {
    void *transport;                 // first argument of every transport operation
    I2C_Serial_OpenFn open;
    I2C_Serial_ReadFn read;
    I2C_Serial_WriteFn write;
    I2C_Serial_CloseFn close;
    I2C_Serial_CloseFn flushRX;      // set by the creator; never called here
    I2C_Serial_CloseFn flushTX;
    I2C_Serial_EventFn event;
    void *eventUser;
    int linkState;                   // I2C_Serial_LinkState
    uint8_t ready;                   // the board answered since the last transmission
    I2C_Serial_Slot slots[I2C_Serial_SLOTS];
    uint8_t lastWriteAddress;
    uint8_t writeAckPending;
    uint8_t readAddress;
    uint8_t readPending;
    int readCount;
    uint64_t readDeadline;           // monotonic ms
    int replyState;                  // 0 idle, 1 expecting the count byte, 2 receiving data
    int replyLength;
    int replyReceived;
    uint8_t reply[I2C_Serial_MAX_READ];
    uint64_t keepAliveDeadline;      // 0: re-arm on the next pass
    uint64_t nextRun;                // 0: no wait
    StateMachineTask *task;
};

// ---- life cycle ------------------------------------------------------------------

// Allocates a bridge in the open state with an empty registry and creates the
// priority task that runs I2C_Serial_Work. The caller fills the transport
// context and slots afterwards. Returns 0; -1 out of memory (nothing is left).
[[nodiscard]] int I2C_Serial_Initialize(I2C_Serial_EventFn event, void *eventUser, I2C_Serial **out);

// Fills the transport slots with the serial-port operations of Libs/Serial on
// the given port (the caller keeps owning the port).
void I2C_Serial_UseSerial(I2C_Serial *bridge, Serial *port);

// Deletes the task and frees the record; the line stays as the transport left it.
void I2C_Serial_Dispose(I2C_Serial *bridge);

// ---- device registry ----------------------------------------------------------------

// Sets the acknowledgement callback of the device (replacing it when the
// address is registered already). 0; -1 when the registry is full (logged).
int I2C_Serial_RegisterDevice(I2C_Serial *bridge, uint8_t address, I2C_Serial_AckFn ack, void *user);
// The same for the read handler. 0; -1 when the registry is full (logged).
int I2C_Serial_SetReadHandler(I2C_Serial *bridge, uint8_t address, I2C_Serial_ReadHandlerFn handler,
                              void *user);
void I2C_Serial_UnregisterDevice(I2C_Serial *bridge, uint8_t address);

// ---- requests ---------------------------------------------------------------------

// 1 when the board answered since the last transmission and nothing is awaited.
int I2C_Serial_Ready(void *bridge);
// Sends a write frame of length 0..255. 0 (also after a short transport
// write, reported as event 3); -1 when the link is not running, a read is
// pending or the length is too large.
int I2C_Serial_Write(void *bridge, uint8_t address, const uint8_t *data, int length);
// Sends a read (count 1..32) for a device with a read handler. 0; -1 when
// refused (link not running, bad count, something pending, no handler).
int I2C_Serial_Read(I2C_Serial *bridge, uint8_t address, int count);
int I2C_Serial_ReadFromReg(I2C_Serial *bridge, uint8_t address, uint8_t reg, int count);

// ---- polling ----------------------------------------------------------------------

// One step of the link state machine (the priority task's function).
int I2C_Serial_Work(StateMachineTask *task, uint64_t now);
// The same on a bridge directly (what the task calls).
void I2C_Serial_WorkBridge(I2C_Serial *bridge, uint64_t now);
