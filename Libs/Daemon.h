// Daemon: the controller's self-supervision in three processes.
//
// Daemon_Init turns the program into a detached supervisor: the starter forks
// and exits, its child leaves the terminal's session and becomes the
// supervisor (process name + "Health"), which forks the worker. The worker
// runs the caller's init callback once and then its work callback in a loop,
// and proves it is alive by sending SIGUSR1 to the supervisor every 1000 ms.
// The supervisor runs a one-second cycle: a worker silent for the timeout is
// killed and forked again; SIGRTMIN (restart) and SIGRTMIN+1 (stop) stop the
// worker gracefully and make Daemon_Init return to main, which re-executes
// the program or ends it. Signal handlers only set words; every reaction
// happens in the two loops. The supervisor's cycle and the waits of a
// graceful stop are real one-second sleeps: the supervisor runs no main loop.
//
// Process-level messages go to the configured log file only (appended, one
// line per message), since the supervisor's standard streams are /dev/null.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

typedef int (*DaemonInitCallback)(void *context);
typedef int (*DaemonWorkCallback)(void *context);
typedef void (*DaemonDisposeCallback)(void *context);

// Filled by the caller and copied by Daemon_Init. The texts are not copied:
// they must stay valid while the daemon runs.
struct DaemonConfig {
    const char *name;                 // worker's process name; none: "Daemon" in messages
    void *context;                    // handed to the three callbacks
    const char *logPath;              // file for daemon messages, or none for no messages
    uint64_t timeout;                 // ms without a sign of life; 0 means 20000
    DaemonInitCallback onInit;        // negative aborts the worker's start; none succeeds
    DaemonWorkCallback onWork;        // 1 stop, 2 restart, else continue; none continues
    DaemonDisposeCallback onDispose;  // may be none
};

// The one daemon state (g_Daemon).
struct Daemon {
    DaemonConfig config;     // the copied configuration (timeout already defaulted)
    uint8_t workerStop;      // ends the worker's loop
    uint8_t childRunning;    // supervisor: a worker is expected to be alive
    uint8_t supervisor;      // 1 in the supervisor once it has forked a worker, 0 in the worker
    uint8_t stopSupervisor;  // a stop of the program was asked for
    uint8_t restart;         // a restart of the program was asked for
    uint8_t disposePending;  // this process ran the init callback and not yet dispose
    uint64_t deadline;       // monotonic ms at which the supervisor gives up on the worker
    pid_t workerPid;         // supervisor: the worker it forked, 0 when there is none
    // Written by Daemon_Signal, read and cleared by the loops.
    volatile sig_atomic_t kickSignal;            // SIGUSR1
    volatile sig_atomic_t restartSignal;         // SIGRTMIN
    volatile sig_atomic_t stopSupervisorSignal;  // SIGRTMIN+1
    volatile sig_atomic_t stopWorkerSignal;      // SIGRTMIN+2
};

extern Daemon g_Daemon;

// The supervisor's timeout when the configuration gives 0.
constexpr uint64_t Daemon_DEFAULT_TIMEOUT_MS = 20000;

// ---- life cycle ------------------------------------------------------------

// Runs the starter, the supervisor and (in the forked worker) the worker.
// Returns only in the supervisor or on an early failure:
//   1  restart the program (execute the program file again);
//   2  stop the program;
//  -1  the starter's fork or the supervisor's setsid failed;
//  -2  no configuration given.
// The starter exits with code 0 inside this call, and so does every worker.
[[nodiscard]] int Daemon_Init(const DaemonConfig *config);

// In a worker whose init callback has run: runs the dispose callback with the
// context, once. In the supervisor (which never ran init): does nothing.
void Daemon_Dispose(void);

// ---- helpers ---------------------------------------------------------------

// The configured name, or "Daemon" when none is configured.
const char *Daemon_Name(void);

// Sets the process name (as /proc/self/comm shows it) to the name followed by
// suffix (none: no suffix), cut to 15 characters.
void Daemon_SetProcessName(const char *suffix);

// Installs handler (none: the ignore disposition) for one signal, with an
// empty mask and SA_RESTART. Returns 0; -1 when the system refused.
int Daemon_InstallHandler(int signal, void (*handler)(int));

// The signal handler: SIGUSR1 sets the kick word, SIGRTMIN the restart word,
// SIGRTMIN+1 the stop-supervisor word, SIGRTMIN+2 the stop-worker word; any
// other signal does nothing.
void Daemon_Signal(int signal);

// Milliseconds of the monotonic clock.
uint64_t Daemon_MonotonicMS(void);

// With a log path configured, appends "YYYY-MM-DD hh:mm:ss - message\r\n"
// (UTC; the message cut to 4000 characters), opening and closing the file for
// this one line. Without a log path, or when the file cannot be opened,
// nothing is written.
void Daemon_Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
