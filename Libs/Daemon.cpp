// Daemon: the controller's self-supervision in three processes.
//
// The starter ends at once; the supervisor loops once per second until it
// returns to main; every worker ends with exit(0) inside Daemon_Init.
#include "Libs/Daemon.h"

#include "Libs/Platform.h"
#include "Libs/SystemTime.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

Daemon g_Daemon;

// Longest message of one daemon log line.
static constexpr size_t kLogMessageMax = 4000;
// Waits of one second that a worker gets to end after a graceful stop.
static constexpr int kGracefulWaits = 5;

// ---- helpers ---------------------------------------------------------------

const char *Daemon_Name(void)
{
    return g_Daemon.config.name ? g_Daemon.config.name : "Daemon";
}

void Daemon_SetProcessName(const char *suffix)
{
    char name[16];
    snprintf(name, sizeof name, "%s%s", Daemon_Name(), suffix ? suffix : "");
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

int Daemon_InstallHandler(int signal, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler ? handler : SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}

void Daemon_Signal(int signal)
{
    if (signal == SIGUSR1)
        g_Daemon.kickSignal = 1;
    else if (signal == SIGRTMIN)
        g_Daemon.restartSignal = 1;
    else if (signal == SIGRTMIN + 1)
        g_Daemon.stopSupervisorSignal = 1;
    else if (signal == SIGRTMIN + 2)
        g_Daemon.stopWorkerSignal = 1;
}

uint64_t Daemon_MonotonicMS(void)
{
    return SystemMonotonicMS(nullptr);
}

void Daemon_Log(const char *format, ...)
{
    if (!g_Daemon.config.logPath || !format)
        return;
    char message[kLogMessageMax + 1];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (length < 0)
        message[0] = '\0';
    char stamp[32];
    ms_time_to_string("%Y-%m-%d %H:%M:%S", SystemTimeMS(nullptr), 1, stamp, sizeof stamp);
    FILE *file = fopen(g_Daemon.config.logPath, "a");
    if (!file)
        return;
    fprintf(file, "%s - %s\r\n", stamp, message);
    fclose(file);
}

// A whole second, resumed after every signal: the supervisor is kicked every
// second, and a plain sleep would end at each kick.
static void Daemon_SleepSecond(void)
{
    timespec wait = {1, 0};
    timespec left;
    while (nanosleep(&wait, &left) != 0 && errno == EINTR)
        wait = left;
}

// The unit's "/dev/null" under the platform root; a root of a local run has
// no device there, and reading the real one is harmless.
static int Daemon_OpenNull(int flags)
{
    std::string path = Platform_Path("/dev/null");
    int fd = open(path.c_str(), flags);
    if (fd < 0 && path != "/dev/null")
        fd = open("/dev/null", flags);
    return fd;
}

// Points the standard streams at /dev/null. The descriptors are replaced with
// dup2 so that a failed open leaves the old stream in place instead of a free
// slot 0, 1 or 2 that the next socket or file would take.
static void Daemon_NullStreams(void)
{
    fflush(stdout);
    fflush(stderr);
    int in = Daemon_OpenNull(O_RDONLY);
    if (in >= 0 && in != STDIN_FILENO) {
        dup2(in, STDIN_FILENO);
        close(in);
    }
    int out = Daemon_OpenNull(O_WRONLY | O_APPEND);
    if (out >= 0) {
        if (out != STDOUT_FILENO)
            dup2(out, STDOUT_FILENO);
        if (out != STDERR_FILENO)
            dup2(out, STDERR_FILENO);
        if (out > STDERR_FILENO)
            close(out);
    }
    clearerr(stdin);
}

// Signals that neither the supervisor nor the worker may be stopped or ended
// by (terminal, hang-up, termination, broken pipe, timers, user signals).
static void Daemon_IgnoreCommonSignals(void)
{
    static const int ignored[] = {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP,
                                  SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2};
    for (int signal : ignored)
        Daemon_InstallHandler(signal, nullptr);
}

// Waits for the worker; an interrupted wait is tried again.
static void Daemon_Reap(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// ---- worker ----------------------------------------------------------------

[[noreturn]] static void Daemon_RunWorker(void)
{
    Daemon &d = g_Daemon;
    d.supervisor = 0;
    d.workerPid = 0;
    Daemon_SetProcessName(nullptr);
    Daemon_Log("%s(%d): Started. ppid %d", Daemon_Name(), (int)getpid(), (int)getppid());
    Daemon_NullStreams();

    Daemon_IgnoreCommonSignals();
    Daemon_InstallHandler(SIGRTMIN, nullptr);
    Daemon_InstallHandler(SIGRTMIN + 1, nullptr);
    Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);

    d.disposePending = 1;
    if (d.config.onInit) {
        int result = d.config.onInit(d.config.context);
        if (result < 0) {
            Daemon_Log("%s(%d): onInit failed (%d) — aborting daemon startup", Daemon_Name(),
                       (int)getpid(), result);
            d.workerStop = 1;
        }
    }

    d.childRunning = 1;
    pid_t parent = getppid();
    uint64_t nextKick = 0;

    while (!d.workerStop) {
        if (d.stopWorkerSignal) {
            d.stopWorkerSignal = 0;
            d.workerStop = 1;
            Daemon_Log("%s(%d): Stop signal received", Daemon_Name(), (int)getpid());
            break;
        }
        uint64_t now = Daemon_MonotonicMS();
        if (now >= nextKick) {
            nextKick = now + 1000;
            kill(parent, SIGUSR1);
        }
        int result = d.config.onWork ? d.config.onWork(d.config.context) : 0;
        if (result == 1) {
            Daemon_Log("%s(%d): Work requested stop", Daemon_Name(), (int)getpid());
            d.workerStop = 1;
        } else if (result == 2) {
            Daemon_Log("%s(%d): Work requested restart", Daemon_Name(), (int)getpid());
            kill(parent, SIGRTMIN);
            Daemon_SleepSecond();
            d.workerStop = 1;
        }
    }

    d.childRunning = 0;
    Daemon_Dispose();
    Daemon_Log("%s(%d): Exiting", Daemon_Name(), (int)getpid());
    exit(0);
}

// ---- supervisor --------------------------------------------------------------

// Step 10 of a cycle: a new worker, with a fresh deadline.
static void Daemon_StartWorker(void)
{
    Daemon &d = g_Daemon;
    d.deadline = Daemon_MonotonicMS() + d.config.timeout;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        Daemon_Log("%sHealth(%d): Failed to fork a new daemon!", Daemon_Name(), (int)getpid());
        return;
    }
    if (pid == 0)
        Daemon_RunWorker();
    d.workerPid = pid;
    d.childRunning = 1;
    d.supervisor = 1;
    Daemon_Log("%sHealth(%d): Started a new child process %d", Daemon_Name(), (int)getpid(),
               (int)pid);
}

// Ends the worker: gracefully (SIGRTMIN+2, then five one-second waits before
// SIGKILL) when the program stops or restarts, at once with SIGKILL otherwise.
static void Daemon_EndWorker(void)
{
    Daemon &d = g_Daemon;
    pid_t pid = d.workerPid;
    int self = (int)getpid();
    if (d.stopSupervisor || d.restart) {
        Daemon_Log("%sHealth(%d): shutting down pid %i", Daemon_Name(), self, (int)pid);
        kill(pid, SIGRTMIN + 2);
        bool exited = false;
        for (int i = 0; i < kGracefulWaits && !exited; i++) {
            Daemon_SleepSecond();
            int status;
            pid_t r = waitpid(pid, &status, WNOHANG);
            exited = r == pid || (r < 0 && errno == ECHILD);
        }
        if (!exited) {
            Daemon_Log("%sHealth(%d): child %d did not exit gracefully, sending SIGKILL",
                       Daemon_Name(), self, (int)pid);
            kill(pid, SIGKILL);
            Daemon_Reap(pid);
        }
    } else {
        Daemon_Log("%sHealth(%d): killing pid %i", Daemon_Name(), self, (int)pid);
        kill(pid, SIGKILL);
        Daemon_Reap(pid);
    }
    d.workerPid = 0;
    d.childRunning = 0;
}

// The supervisor's one-second cycle. Returns 1 (restart) or 2 (stop).
static int Daemon_Supervise(void)
{
    Daemon &d = g_Daemon;
    for (;;) {
        uint64_t now = Daemon_MonotonicMS();
        int self = (int)getpid();

        if (d.kickSignal) {
            d.kickSignal = 0;
            d.deadline = Daemon_MonotonicMS() + d.config.timeout;
        }
        if (d.stopSupervisorSignal) {
            d.stopSupervisorSignal = 0;
            d.stopSupervisor = 1;
            Daemon_Log("Stop health requested");
        }
        if (d.stopWorkerSignal) {
            d.childRunning = 0;
            d.stopWorkerSignal = 0;
            Daemon_Log("Stop thread requested");
        }
        if (d.restartSignal) {
            d.restartSignal = 0;
            d.restart = 1;
            Daemon_Log("Restart health requested");
        }

        bool hasWorker = d.workerPid > 0;
        bool endWorker = false;
        if (d.restart || d.stopSupervisor) {
            if (d.restart && !hasWorker) {
                d.restart = 0;
                Daemon_Log("%sHealth(%d): Restarting health process", Daemon_Name(), self);
                return 1;
            }
            if (hasWorker) {
                if (now >= d.deadline)
                    Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), self);
                endWorker = true;
            }
        } else if (now < d.deadline) {
            if (d.childRunning) {
                Daemon_SleepSecond();
                continue;
            }
            endWorker = hasWorker;
        } else if (hasWorker) {
            Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), self);
            endWorker = true;
        }

        if (endWorker) {
            Daemon_EndWorker();
            if (d.restart) {
                d.restart = 0;
                Daemon_Log("%sHealth(%d): Restarting health process", Daemon_Name(), self);
                return 1;
            }
        }
        if (d.stopSupervisor) {
            Daemon_Log("%sHealth(%d): Kill/shutdown detected! Exiting application", Daemon_Name(),
                       self);
            return 2;
        }
        Daemon_StartWorker();
        Daemon_SleepSecond();
    }
}

// ---- life cycle ------------------------------------------------------------

int Daemon_Init(const DaemonConfig *config)
{
    if (!config)
        return -2;
    Daemon &d = g_Daemon;
    d.config = *config;
    if (d.config.timeout == 0)
        d.config.timeout = Daemon_DEFAULT_TIMEOUT_MS;

    Daemon_IgnoreCommonSignals();
    Daemon_InstallHandler(SIGUSR1, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN + 1, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);

    d.workerStop = 0;
    d.childRunning = 0;
    d.supervisor = 0;
    d.stopSupervisor = 0;
    d.restart = 0;
    d.disposePending = 0;
    d.deadline = 0;
    d.workerPid = 0;
    d.kickSignal = 0;
    d.restartSignal = 0;
    d.stopSupervisorSignal = 0;
    d.stopWorkerSignal = 0;
    Daemon_Log("Starting %s in daemon mode...", Daemon_Name());

    // Output still buffered here would otherwise be written twice, once by
    // each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        Daemon_Log("%s starter process: Failed to fork!", Daemon_Name());
        return -1;
    }
    if (pid > 0) {
        Daemon_Log("%s starter process: A child pid is forked, shutting down", Daemon_Name());
        exit(0);
    }

    if (setsid() < 0) {
        Daemon_Log("%sHealth(%d): setsid() failed!", Daemon_Name(), (int)getpid());
        return -1;
    }
    Daemon_NullStreams();
    Daemon_SetProcessName("Health");
    Daemon_Log("%sHealth(%d): Started", Daemon_Name(), (int)getpid());
    return Daemon_Supervise();
}

void Daemon_Dispose(void)
{
    // The supervisor never ran the init callback (not even when all its forks
    // failed and supervisor is still 0), so it has nothing to dispose.
    if (!g_Daemon.disposePending)
        return;
    g_Daemon.disposePending = 0;
    if (g_Daemon.config.onDispose)
        g_Daemon.config.onDispose(g_Daemon.config.context);
}
