// ModbusDaemon: starts one Modbus daemon, connects to its socket, frames what
// it says and starts it again when it dies.

#include "Libs/Modbus/ModbusDaemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"

namespace {

// Keeps one child process per record running and talks to it over a Unix stream socket. A worker
// task calls ModbusDaemon_Work, which takes one step of a state machine: spawn, started,
// connecting, connected, and dead after a failure, from where it spawns again after a growing
// delay. Received bytes collect in the record's buffer, and each complete frame goes to the frame
// callback; outgoing messages get a header and leave through ModbusDaemon_Send. An initialisation
// must succeed before any other call, and both callbacks may run inside Work, Take or a send.
const char s_Tag[] = "ModbusDaemon";
#define MBD_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// Cuts text that is too long and always terminates it; null becomes the empty string.
void CopyCut(char *out, size_t size, const char *text)
{
    snprintf(out, size, "%s", text ? text : "");
}

// "/dev/ttyUSB0" gives "ttyUSB0". A path ending in a slash gives an empty name, which Finish
// refuses.
const char *LastComponent(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int TaskFunction(StateMachineTask *task, uint64_t)
{
    ModbusDaemon_Work(static_cast<ModbusDaemon *>(task->context));
    return 0;
}

// The common part of the four initialisations: the record is filled by the
// caller's kind-specific part in between.
void Begin(ModbusDaemon *daemon, int kind, const char *daemonPath, ModbusDaemon_FrameCallback onFrame,
           ModbusDaemon_ReadyCallback onReady, void *user)
{
    memset(daemon, 0, sizeof *daemon);
    daemon->kind = kind;
    // 0 is a valid descriptor, so "none" has to be -1 for the tests in CloseSocket and IsReady.
    daemon->socket = -1;
    daemon->pid = -1;
    daemon->state = ModbusDaemonState_Spawn;
    daemon->backoff = ModbusDaemon_BACKOFF_START_MS;
    daemon->parity = 'N';
    CopyCut(daemon->daemonPath, sizeof daemon->daemonPath, daemonPath);
    daemon->onFrame = onFrame;
    daemon->onReady = onReady;
    daemon->user = user;
}

// The port's path doubles as the record's name in the log.
void SetSerial(ModbusDaemon *daemon, const char *serialPort, int baud, char parity, int dataBits, int stopBits)
{
    CopyCut(daemon->name, sizeof daemon->name, serialPort);
    CopyCut(daemon->serialPort, sizeof daemon->serialPort, serialPort);
    daemon->baud = baud;
    daemon->parity = parity;
    daemon->dataBits = dataBits;
    daemon->stopBits = stopBits;
}

// Socket path from the checked name part, then the task.
int Finish(ModbusDaemon *daemon, const char *socketName, const char *format, const char *taskName)
{
    // The name becomes part of a path that is later unlinked, so it is checked before it is put
    // in.
    if (!ModbusDaemon_IsSocketNameSafe(socketName)) {
        MBD_LOG(VLOG_ERR, "ModbusDaemon(%s): '%s' cannot name a socket", daemon->name, socketName ? socketName : "");
        daemon->socket = -1;
        return -2;
    }
    char unitPath[160];
    // The port is passed for serial kinds too, whose format has no place for it; printf ignores
    // surplus arguments. Host "plc" and port 502 give "/tmp/modbus_master_plc_502.sock".
    snprintf(unitPath, sizeof unitPath, format, socketName, daemon->port);
    std::string resolved = Platform_Path(unitPath);
    // A cut path would name another file, so one that does not fit is refused.
    if (resolved.empty() || resolved.size() >= sizeof daemon->socketPath) {
        MBD_LOG(VLOG_ERR, "ModbusDaemon(%s): socket path too long: %s", daemon->name, resolved.c_str());
        return -2;
    }
    CopyCut(daemon->socketPath, sizeof daemon->socketPath, resolved.c_str());
    // Created last: after any earlier failure the record has no task, and Dispose then leaves it
    // alone.
    daemon->task = StateMachineWorker_CreateTask(daemon, TaskFunction, taskName, daemon->name);
    if (!daemon->task) {
        MBD_LOG(VLOG_ERR, "ModbusDaemon(%s): Failed to create StateMachineWorker task", daemon->name);
        return -1;
    }
    return 0;
}

void Suspend(ModbusDaemon *daemon, uint64_t ms)
{
    if (daemon->task)
        StateMachineWorker_SuspendTask(daemon->task, ms);
}

// A partly received frame is dropped too, because the next connection begins with a fresh header.
void CloseSocket(ModbusDaemon *daemon)
{
    if (daemon->socket >= 0)
        close(daemon->socket);
    daemon->socket = -1;
    daemon->fill = 0;
}

// Asks without waiting, and by the same call reaps a daemon that has exited. After that pid is -1,
// so no signal goes to a number the system may have given to another process.
int ProcessAlive(ModbusDaemon *daemon)
{
    if (daemon->pid <= 0)
        return 0;
    int status = 0;
    pid_t r = waitpid(daemon->pid, &status, WNOHANG);
    if (r == 0)
        return 1;
    daemon->pid = -1;  // exited, or the wait failed: either way it is gone for us
    return 0;
}

// Asks the daemon to end, gives it a fixed time and then kills it; the caller is blocked for that
// time. The test for a positive pid matters, since kill with 0 or -1 would reach a whole group of
// processes.
void StopProcess(ModbusDaemon *daemon)
{
    if (daemon->pid > 0) {
        kill(daemon->pid, SIGTERM);
        usleep(ModbusDaemon_KILL_WAIT_MS * 1000);
        kill(daemon->pid, SIGKILL);
        // SIGKILL cannot be ignored, so this wait ends at once; reaping here
        // keeps a killed daemon from lingering as a zombie.
        int status = 0;
        // A signal may interrupt the wait; without another try the child would stay unreaped.
        while (waitpid(daemon->pid, &status, 0) < 0 && errno == EINTR) {
        }
        daemon->pid = -1;
    }
    // Also done when the process has already gone, since its socket file outlives it.
    if (daemon->socketPath[0])
        unlink(daemon->socketPath);
}

// The one way into the dead state, from any failure. It leaves neither socket nor process behind,
// so the next spawn starts from nothing.
void EnterDead(ModbusDaemon *daemon)
{
    // Taken before the state changes: the owner hears "not ready" only if it was told "ready"
    // before, so the two reports stay paired.
    int wasConnected = daemon->state == ModbusDaemonState_Connected;
    CloseSocket(daemon);
    StopProcess(daemon);
    // Set before the callback, so that a send from inside it is turned away by IsReady and does
    // not come back here.
    daemon->state = ModbusDaemonState_Dead;
    if (wasConnected && daemon->onReady)
        daemon->onReady(0, daemon->user);
    // The callback may have disposed the record; Suspend then finds no task and does nothing.
    Suspend(daemon, daemon->backoff);
    MBD_LOG(VLOG_WRN, "ModbusDaemon(%s): Dead. Restarting in %llums (attempt %d)", daemon->name,
            (unsigned long long)daemon->backoff, daemon->attempts + 1);
    // Doubled only after use: the first wait is the start value, then twice and four times that,
    // up to the maximum. Connect sets it back.
    daemon->backoff *= 2;
    if (daemon->backoff > ModbusDaemon_BACKOFF_MAX_MS)
        daemon->backoff = ModbusDaemon_BACKOFF_MAX_MS;
    daemon->attempts++;
}

void AddNumber(std::vector<std::string> &args, int n)
{
    args.push_back(std::to_string(n));
}

// The arguments are positional. A TCP slave gets: program, --slave, --tcp, host, port, the four
// table sizes, socket path. The sizes go to slaves only, and the socket path comes last for every
// kind.
std::vector<std::string> CommandLine(const ModbusDaemon *daemon, const std::string &program)
{
    std::vector<std::string> args{program};
    switch (daemon->kind) {
    case ModbusDaemonKind_MasterRTU:
    case ModbusDaemonKind_SlaveRTU:
        args.push_back(daemon->kind == ModbusDaemonKind_MasterRTU ? "--master" : "--slave");
        args.push_back(daemon->serialPort);
        AddNumber(args, daemon->baud);
        args.push_back(std::string(1, daemon->parity));
        AddNumber(args, daemon->dataBits);
        AddNumber(args, daemon->stopBits);
        break;
    default:
        args.push_back(daemon->kind == ModbusDaemonKind_MasterTCP ? "--master" : "--slave");
        args.push_back("--tcp");
        args.push_back(daemon->host);
        AddNumber(args, daemon->port);
        break;
    }
    if (daemon->kind == ModbusDaemonKind_SlaveRTU || daemon->kind == ModbusDaemonKind_SlaveTCP) {
        AddNumber(args, daemon->bitCount);
        AddNumber(args, daemon->inputBitCount);
        AddNumber(args, daemon->registerCount);
        AddNumber(args, daemon->inputRegisterCount);
    }
    args.push_back(daemon->socketPath);
    return args;
}

// Between fork and exec: no descriptor of the unit reaches the daemon, the
// signal state is the default one, and a failed exec ends the child with
// _exit so that nothing of the unit's (buffers, atexit handlers) runs twice.
[[noreturn]] void RunChild(const char *program, char *const argv[])
{
#ifdef SYS_close_range
    // Closes everything from 3 upwards in one call and keeps the standard streams. Where the
    // kernel refuses the call, the loop below does the same one by one.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        // The limit may be unknown (-1); 1024 is used then.
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 ? max : 1024); fd++)
            close((int)fd);
    }
    // The signal mask and ignored signals survive exec, so without this the daemon could start
    // deaf to the SIGTERM that StopProcess sends.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    // Returns only on failure.
    execv(program, argv);
    char line[400];
    int n = snprintf(line, sizeof line, "ModbusDaemon: execl(%s) failed: %s\n", program, strerror(errno));
    // snprintf reports the uncut length: a message of 450 characters holds just 399 in the buffer,
    // and no more than that may be written.
    if (n > 0)
        (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    _exit(1);
}

void Spawn(ModbusDaemon *daemon)
{
    // A socket file left by an earlier run would make the daemon's bind fail.
    unlink(daemon->socketPath);
    std::string program = Platform_Path(daemon->daemonPath);
    std::vector<std::string> args = CommandLine(daemon, program);
    // These pointers lead into the strings of args, which must stay unchanged until exec. All of
    // it is built before fork, because allocating in the child of a threaded process can hang on a
    // lock another thread held.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0)
        RunChild(program.c_str(), argv.data());
    if (pid < 0) {
        MBD_LOG(VLOG_ERR, "ModbusDaemon(%s): fork() failed: %s", daemon->name, strerror(errno));
        // pid is still -1 here, so only the socket file is cleaned up before the delay.
        EnterDead(daemon);
        return;
    }
    daemon->pid = pid;
    daemon->state = ModbusDaemonState_Started;
    // Gives the daemon time to create its socket, or to fail early, before Work looks at it.
    Suspend(daemon, ModbusDaemon_RETRY_MS);
}

// A refused connection is no failure while the process lives, as it may not be listening yet; the
// state stays and the attempt is repeated. Only the death of the process ends this.
void Connect(ModbusDaemon *daemon)
{
    if (!ProcessAlive(daemon)) {
        EnterDead(daemon);
        return;
    }
    // Non-blocking, because Read goes on until nothing is left and must not stall the worker.
    // Close-on-exec keeps the descriptor out of other programs the unit starts.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, daemon->socketPath, strlen(daemon->socketPath) + 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            daemon->socket = fd;
            daemon->state = ModbusDaemonState_Connected;
            daemon->fill = 0;
            // Reset only by a connection, so a daemon that starts but dies before accepting one
            // still waits longer each time.
            daemon->backoff = ModbusDaemon_BACKOFF_START_MS;
            daemon->attempts = 0;
            // Reported last, when the state is complete, so the callback can already send.
            if (daemon->onReady)
                daemon->onReady(1, daemon->user);
            return;
        }
        close(fd);
    }
    Suspend(daemon, ModbusDaemon_RETRY_MS);
}

// Hands every complete frame at the front of the buffer over, in order.
void Deliver(ModbusDaemon *daemon)
{
    size_t at = 0;
    while (daemon->fill - at >= ModbusDaemon_HEADER_SIZE) {
        const uint8_t *header = daemon->buffer + at;
        // The payload length is big-endian in bytes 1 and 2: 0x01 and 0x04 make 260.
        size_t length = ((size_t)header[1] << 8) | header[2];
        // The frame is still incomplete; it stays in the buffer until more bytes arrive.
        if (daemon->fill - at < ModbusDaemon_HEADER_SIZE + length)
            break;
        // Both pointers lead into the receive buffer and hold only during the call; the move below
        // overwrites them.
        if (daemon->onFrame)
            daemon->onFrame(header, header + ModbusDaemon_HEADER_SIZE, daemon->user);
        at += ModbusDaemon_HEADER_SIZE + length;
        // Losing the connection has set fill to 0, so fill - at below would wrap round to a huge
        // size.
        if (daemon->state != ModbusDaemonState_Connected)
            return;  // the callback disposed or lost the daemon
    }
    if (at > 0) {
        // Moved once after all frames: with 50 bytes held and 42 delivered, the remaining 8 go to
        // the front, where the next header is expected.
        memmove(daemon->buffer, daemon->buffer + at, daemon->fill - at);
        daemon->fill -= at;
    }
}

// No frame can complete in a full buffer (it announces more than the buffer
// holds): drop it and pick up with what comes next. True when it dropped.
bool DropWhenFull(ModbusDaemon *daemon)
{
    // Meant to run after Deliver has taken out every complete frame; only then does a full buffer
    // prove that none can complete.
    if (daemon->fill < sizeof daemon->buffer)
        return false;
    MBD_LOG(VLOG_WRN, "ModbusDaemon(%s): receive buffer full without a frame, %zu bytes dropped", daemon->name,
            daemon->fill);
    daemon->fill = 0;
    return true;
}

// Reads until the socket is empty, handing frames over after every piece so that the buffer has
// room again.
void Read(ModbusDaemon *daemon)
{
    if (!ProcessAlive(daemon) || daemon->socket < 0) {
        EnterDead(daemon);
        return;
    }
    for (;;) {
        // With no room left recv would be asked for 0 bytes, and its answer 0 would look like a
        // closed connection. What the socket still holds waits for the next run.
        if (DropWhenFull(daemon))
            return;
        ssize_t n = recv(daemon->socket, daemon->buffer + daemon->fill, sizeof daemon->buffer - daemon->fill, 0);
        if (n > 0) {
            daemon->fill += (size_t)n;
            Deliver(daemon);
            // A callback may have closed the socket, so the loop must not use it again.
            if (daemon->state != ModbusDaemonState_Connected)
                return;
            continue;
        }
        if (n == 0) {
            // The daemon closed its end; the process is stopped and started afresh.
            EnterDead(daemon);
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        MBD_LOG(VLOG_ERR, "ModbusDaemon(%s): recv() error: %s", daemon->name, strerror(errno));
        EnterDead(daemon);
        return;
    }
}

// Goes on after a partial send. MSG_NOSIGNAL turns a vanished peer into an error, where SIGPIPE
// could end the whole unit. After -1 part of the bytes may already be out.
int SendAll(int fd, const uint8_t *bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

// Builds the header, whose length field has 16 bits; a longer payload is refused with -1 and
// nothing is sent. A length of 260 is written as 1 and 4. The result pointer may be null.
void SendTyped(ModbusDaemon *daemon, uint8_t type, size_t length, const uint8_t *payload, int *result)
{
    if (length > 0xFFFF) {
        if (result)
            *result = -1;
        return;
    }
    uint8_t header[ModbusDaemon_HEADER_SIZE] = {type, (uint8_t)(length >> 8), (uint8_t)length};
    int r = ModbusDaemon_Send(daemon, header, payload);
    if (result)
        *result = r;
}

}  // namespace

// Accepts ASCII letters, digits, ".", "-", "_" and ":", the last as found in IPv6 hosts. With "/"
// excluded and "." and ".." refused, the name stays a single path component: "ttyUSB0" passes,
// "a/b" does not.
int ModbusDaemon_IsSocketNameSafe(const char *text)
{
    if (!text)
        return 0;
    size_t n = strlen(text);
    if (n == 0 || n >= ModbusDaemon_HOST_SIZE || strcmp(text, ".") == 0 || strcmp(text, "..") == 0)
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || c == ':';
        if (!ok)
            return 0;
    }
    return 1;
}

// 0; -1 when the task cannot be created; -2 when the port gives no usable socket path. Ports with
// the same last component get the same socket path, so they cannot be used side by side.
int ModbusDaemon_Initialize(ModbusDaemon *daemon, const char *serialPort, int baud, char parity, int dataBits,
                            int stopBits, const char *daemonPath, ModbusDaemon_FrameCallback onFrame,
                            ModbusDaemon_ReadyCallback onReady, void *user)
{
    Begin(daemon, ModbusDaemonKind_MasterRTU, daemonPath, onFrame, onReady, user);
    SetSerial(daemon, serialPort, baud, parity, dataBits, stopBits);
    return Finish(daemon, LastComponent(daemon->serialPort), "/tmp/modbus_master_%s.sock", "ModbusDaemon");
}

int ModbusDaemon_InitializeTCP(ModbusDaemon *daemon, const char *host, int port, const char *daemonPath,
                               ModbusDaemon_FrameCallback onFrame, ModbusDaemon_ReadyCallback onReady, void *user)
{
    Begin(daemon, ModbusDaemonKind_MasterTCP, daemonPath, onFrame, onReady, user);
    CopyCut(daemon->host, sizeof daemon->host, host);
    daemon->port = port;
    // Built from the copy, which is an empty string where the caller's host is null.
    CopyCut(daemon->name, sizeof daemon->name, (std::string(daemon->host) + ":" + std::to_string(port)).c_str());
    // Gets the caller's host and not the copy, so an overlong one is refused instead of cut. The
    // port in the path keeps two connections to one host apart.
    return Finish(daemon, host, "/tmp/modbus_master_%s_%d.sock", "ModbusDaemon");
}

// The socket path differs from the master's for the same port, so neither removes the other's
// socket. The four sizes are handed to the daemon on its command line.
int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon *daemon, const char *serialPort, int baud, char parity,
                                    int dataBits, int stopBits, int bitCount, int inputBitCount, int registerCount,
                                    int inputRegisterCount, const char *daemonPath,
                                    ModbusDaemon_FrameCallback onFrame, ModbusDaemon_ReadyCallback onReady,
                                    void *user)
{
    Begin(daemon, ModbusDaemonKind_SlaveRTU, daemonPath, onFrame, onReady, user);
    SetSerial(daemon, serialPort, baud, parity, dataBits, stopBits);
    daemon->bitCount = bitCount;
    daemon->inputBitCount = inputBitCount;
    daemon->registerCount = registerCount;
    daemon->inputRegisterCount = inputRegisterCount;
    return Finish(daemon, LastComponent(daemon->serialPort), "/tmp/modbus_slave_%s.sock", "ModbusDaemon[slave]");
}

int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon *daemon, const char *host, int port, int bitCount,
                                    int inputBitCount, int registerCount, int inputRegisterCount,
                                    const char *daemonPath, ModbusDaemon_FrameCallback onFrame,
                                    ModbusDaemon_ReadyCallback onReady, void *user)
{
    Begin(daemon, ModbusDaemonKind_SlaveTCP, daemonPath, onFrame, onReady, user);
    CopyCut(daemon->host, sizeof daemon->host, host);
    daemon->port = port;
    // The prefix tells this record from a master for the same host and port in the log.
    CopyCut(daemon->name, sizeof daemon->name,
            (std::string("slave:") + daemon->host + ":" + std::to_string(port)).c_str());
    daemon->bitCount = bitCount;
    daemon->inputBitCount = inputBitCount;
    daemon->registerCount = registerCount;
    daemon->inputRegisterCount = inputRegisterCount;
    return Finish(daemon, host, "/tmp/modbus_slave_%s_%d.sock", "ModbusDaemon[slave]");
}

void ModbusDaemon_Dispose(ModbusDaemon *daemon)
{
    // Only an initialised record has a task, and only it can hold a socket or
    // a process (a zeroed one holds descriptor 0, which is not its own).
    if (!daemon || !daemon->task)
        return;
    // Done directly and not through EnterDead: the ready callback is not called and no restart is
    // planned.
    CloseSocket(daemon);
    StopProcess(daemon);
    if (daemon->task)
        StateMachineWorker_DeleteTask(daemon->task);
    daemon->task = nullptr;
    // No longer connected, which is how Deliver, Read and Take notice that a callback disposed the
    // record.
    daemon->state = ModbusDaemonState_Spawn;
}

// Takes one step per call; the delays between steps come from suspending the task.
void ModbusDaemon_Work(ModbusDaemon *daemon)
{
    switch (daemon->state) {
    case ModbusDaemonState_Spawn:
        Spawn(daemon);
        break;
    case ModbusDaemonState_Started:
        if (ProcessAlive(daemon))
            daemon->state = ModbusDaemonState_Connecting;
        else
            EnterDead(daemon);
        break;
    case ModbusDaemonState_Connecting:
        Connect(daemon);
        break;
    case ModbusDaemonState_Connected:
        Read(daemon);
        break;
    default:
        // Reached from the dead state, once the delay set in EnterDead is over.
        daemon->state = ModbusDaemonState_Spawn;
        break;
    }
}

// Feeds bytes through the same buffer and framing as Read, for input that does not come from the
// socket. Returns how many were taken: fewer than given if a callback ended the connection, and 0
// when not connected.
size_t ModbusDaemon_Take(ModbusDaemon *daemon, const uint8_t *bytes, size_t length)
{
    size_t taken = 0;
    while (taken < length && daemon->state == ModbusDaemonState_Connected) {
        (void)DropWhenFull(daemon);
        // Dropping a full buffer first leaves room for at least one byte, so every round makes
        // progress.
        size_t n = std::min(length - taken, sizeof daemon->buffer - daemon->fill);
        memcpy(daemon->buffer + daemon->fill, bytes + taken, n);
        daemon->fill += n;
        taken += n;
        Deliver(daemon);
    }
    return taken;
}

int ModbusDaemon_IsReady(const ModbusDaemon *daemon)
{
    return daemon && daemon->state == ModbusDaemonState_Connected && daemon->socket >= 0;
}

// Returns 0, -1 when not connected or without a header, -2 or -3 when the header or the payload
// failed. After either failure the stream may end in the middle of a frame and cannot be
// continued, so the daemon is restarted; that includes the wait in StopProcess.
int ModbusDaemon_Send(ModbusDaemon *daemon, const uint8_t *header, const uint8_t *payload)
{
    if (!ModbusDaemon_IsReady(daemon) || !header)
        return -1;
    if (SendAll(daemon->socket, header, ModbusDaemon_HEADER_SIZE) != 0) {
        // Logged before EnterDead, whose system calls may change errno.
        MBD_LOG(VLOG_ERR, "ModbusDaemon(%s): send header failed: %s", daemon->name, strerror(errno));
        EnterDead(daemon);
        return -2;
    }
    // The size comes from the header alone, so the payload must hold at least that many bytes.
    size_t length = ((size_t)header[1] << 8) | header[2];
    if (length == 0 || !payload)
        return 0;
    if (SendAll(daemon->socket, payload, length) != 0) {
        MBD_LOG(VLOG_ERR, "ModbusDaemon(%s): send payload failed: %s", daemon->name, strerror(errno));
        EnterDead(daemon);
        return -3;
    }
    return 0;
}

// The payload must hold 10 bytes. The result is dropped; a broken connection shows through the
// ready callback.
void ModbusDaemon_SendSubscribe(ModbusDaemon *daemon, const uint8_t *payload)
{
    SendTyped(daemon, ModbusDaemonMsg_Subscribe, 10, payload, nullptr);
}

void ModbusDaemon_SendUnsubscribe(ModbusDaemon *daemon, const uint8_t *payload)
{
    SendTyped(daemon, ModbusDaemonMsg_Unsubscribe, 6, payload, nullptr);
}

// The payload is 16-bit words: three in front, the third being the count, then that many values. A
// count of 2 gives (2 + 3) * 2 = 10 bytes. Counts above 32764 exceed the length field and return
// -1.
int ModbusDaemon_SendWrite(ModbusDaemon *daemon, const uint8_t *payload)
{
    if (!payload)
        return -1;
    size_t count = ((size_t)payload[4] << 8) | payload[5];
    int r = -1;
    SendTyped(daemon, ModbusDaemonMsg_Write, (count + 3) * 2, payload, &r);
    return r;
}

// Here 5 bytes come first, with the count in bytes 3 and 4, then two bytes per value: a count of 2
// gives 9 bytes. The largest count that fits is 32765, which makes exactly 65535.
int ModbusDaemon_SendSetRegister(ModbusDaemon *daemon, const uint8_t *payload)
{
    if (!payload)
        return -1;
    size_t count = ((size_t)payload[3] << 8) | payload[4];
    int r = -1;
    SendTyped(daemon, ModbusDaemonMsg_SetRegister, count * 2 + 5, payload, &r);
    return r;
}
