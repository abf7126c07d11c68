// ModbusDaemon: the supervisor of one external Modbus daemon process.
//
// The unit does not speak Modbus itself. Each master link and each slave
// device starts one daemon program (its path is the Modbus service's setting),
// connects to the Unix stream socket the daemon listens on and exchanges
// length-prefixed frames with it: a type byte, a big-endian u16 length and
// the payload. The supervisor notices when the daemon dies and starts it again
// after a back-off of 2 s doubling to 60 s, reset by every connect. It runs in
// a task of its own on the main loop and never blocks, but for the short wait
// between SIGTERM and SIGKILL when a daemon is stopped.
//
// Devices layer. Socket files live in the unit's "/tmp" (through the platform
// layer), named from the port's last path component or from a checked host
// text. Log tag: "ModbusDaemon".
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct StateMachineTask;

enum ModbusDaemonKind {
    ModbusDaemonKind_MasterRTU = 0,
    ModbusDaemonKind_MasterTCP = 1,
    ModbusDaemonKind_SlaveRTU = 2,
    ModbusDaemonKind_SlaveTCP = 3,
};

enum ModbusDaemonState {
    ModbusDaemonState_Spawn = 0,
    ModbusDaemonState_Started = 1,
    ModbusDaemonState_Connecting = 2,
    ModbusDaemonState_Connected = 3,
    ModbusDaemonState_Dead = 4,
};

enum ModbusDaemonMsg : uint8_t {
    ModbusDaemonMsg_Subscribe = 1,
    ModbusDaemonMsg_Unsubscribe = 2,
    ModbusDaemonMsg_Write = 3,
    ModbusDaemonMsg_Value = 4,
    ModbusDaemonMsg_Error = 5,
    ModbusDaemonMsg_Status = 6,
    ModbusDaemonMsg_SetRegister = 7,
    ModbusDaemonMsg_SlaveWrite = 8,
};

constexpr size_t ModbusDaemon_NAME_SIZE = 64;
constexpr size_t ModbusDaemon_HOST_SIZE = 64;
constexpr size_t ModbusDaemon_PATH_SIZE = 256;
constexpr size_t ModbusDaemon_SOCKET_SIZE = 108;   // what a Unix socket address holds
constexpr size_t ModbusDaemon_BUFFER_SIZE = 4096;
constexpr size_t ModbusDaemon_HEADER_SIZE = 3;
constexpr uint64_t ModbusDaemon_BACKOFF_START_MS = 2000;
constexpr uint64_t ModbusDaemon_BACKOFF_MAX_MS = 60000;
constexpr uint64_t ModbusDaemon_RETRY_MS = 500;      // after a spawn and after a failed connect
constexpr unsigned ModbusDaemon_KILL_WAIT_MS = 50;   // between SIGTERM and SIGKILL

// Called once for every complete frame: header points at the 3 header bytes,
// payload at the length the header names (valid during the call only).
typedef void (*ModbusDaemon_FrameCallback)(const uint8_t *header, const uint8_t *payload, void *user);
// Called with 1 when the socket connects, with 0 when a connected daemon is lost.
typedef void (*ModbusDaemon_ReadyCallback)(int ready, void *user);

struct ModbusDaemon {
    int kind;                                    // ModbusDaemonKind
    char name[ModbusDaemon_NAME_SIZE];           // port path, "host:port" or "slave:host:port"
    int baud;
    char parity;
    int dataBits;
    int stopBits;
    char host[ModbusDaemon_HOST_SIZE];
    int port;
    int bitCount;
    int inputBitCount;
    int registerCount;
    int inputRegisterCount;
    char daemonPath[ModbusDaemon_PATH_SIZE];     // unit path of the program
    char serialPort[ModbusDaemon_PATH_SIZE];     // serial port path (kinds 0 and 2)
    char socketPath[ModbusDaemon_SOCKET_SIZE];   // resolved through the platform layer
    int state;                                   // ModbusDaemonState
    uint64_t backoff;                            // ms before the next restart
    int attempts;                                // restarts since the last connect
    int socket;                                  // -1 when none
    pid_t pid;                                   // -1 when none
    uint8_t buffer[ModbusDaemon_BUFFER_SIZE];
    size_t fill;
    StateMachineTask *task;
    ModbusDaemon_FrameCallback onFrame;
    ModbusDaemon_ReadyCallback onReady;
    void *user;
};

// ---- life cycle ------------------------------------------------------------

// Each initialises the record for one kind of daemon and creates its worker
// task ("ModbusDaemon", or "ModbusDaemon[slave]", with the name as sub-name);
// the daemon is started by that task. Texts are copied, cut to their sizes.
// Returns 0; -1 the task could not be created (ERR); -2 the port or host text
// cannot name a socket (characters other than letters, digits, '.', '-', '_'
// and ':', empty, or too long a socket path; ERR). Nothing is kept on failure.
[[nodiscard]] int ModbusDaemon_Initialize(ModbusDaemon *daemon, const char *serialPort, int baud, char parity,
                                          int dataBits, int stopBits, const char *daemonPath,
                                          ModbusDaemon_FrameCallback onFrame, ModbusDaemon_ReadyCallback onReady,
                                          void *user);
[[nodiscard]] int ModbusDaemon_InitializeTCP(ModbusDaemon *daemon, const char *host, int port, const char *daemonPath,
                                             ModbusDaemon_FrameCallback onFrame, ModbusDaemon_ReadyCallback onReady,
                                             void *user);
[[nodiscard]] int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon *daemon, const char *serialPort, int baud, char parity,
                                                  int dataBits, int stopBits, int bitCount, int inputBitCount,
                                                  int registerCount, int inputRegisterCount, const char *daemonPath,
                                                  ModbusDaemon_FrameCallback onFrame,
                                                  ModbusDaemon_ReadyCallback onReady, void *user);
[[nodiscard]] int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon *daemon, const char *host, int port, int bitCount,
                                                  int inputBitCount, int registerCount, int inputRegisterCount,
                                                  const char *daemonPath, ModbusDaemon_FrameCallback onFrame,
                                                  ModbusDaemon_ReadyCallback onReady, void *user);

// Closes the socket, stops the process, removes the socket file, deletes the
// task and sets the state to spawn. The ready callback is not called. Safe on
// a zeroed record and twice.
void ModbusDaemon_Dispose(ModbusDaemon *daemon);

// ---- work ------------------------------------------------------------------

// One step of the state machine (spawn, started, connecting, connected, dead).
void ModbusDaemon_Work(ModbusDaemon *daemon);

// Takes bytes as if they had been read from the socket (while connected):
// delivers every frame they complete, drops a full buffer without a frame.
// Returns the bytes taken. The read step uses the same framing.
size_t ModbusDaemon_Take(ModbusDaemon *daemon, const uint8_t *bytes, size_t length);

// 1 when connected with an open socket, else 0.
int ModbusDaemon_IsReady(const ModbusDaemon *daemon);

// ---- sending ---------------------------------------------------------------

// Sends the 3 header bytes, then the payload of the length the header names.
// Returns 0 sent (the header alone for length 0 or no payload); -1 not ready;
// -2 the header could not be sent whole; -3 the payload could not be sent
// whole. After -2 and -3 the daemon is treated as dead.
int ModbusDaemon_Send(ModbusDaemon *daemon, const uint8_t *header, const uint8_t *payload);

// Subscribe (10 payload bytes) and unsubscribe (6); the result is not reported.
void ModbusDaemon_SendSubscribe(ModbusDaemon *daemon, const uint8_t *payload);
void ModbusDaemon_SendUnsubscribe(ModbusDaemon *daemon, const uint8_t *payload);
// Write: slave id, function, address, count, count words; the length follows
// from the count (bytes 4 and 5). Returns the send result.
int ModbusDaemon_SendWrite(ModbusDaemon *daemon, const uint8_t *payload);
// Set-register: function, address, count, count words; the length follows
// from the count (bytes 3 and 4). Returns the send result.
int ModbusDaemon_SendSetRegister(ModbusDaemon *daemon, const uint8_t *payload);

// ---- helpers ---------------------------------------------------------------

// 1 when the text may name a socket file: 1 to 63 characters, each a letter,
// a digit, '.', '-', '_' or ':', and not "." or "..".
int ModbusDaemon_IsSocketNameSafe(const char *text);
