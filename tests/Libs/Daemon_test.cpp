// The daemon module in one process: its log, names, signal words and
// dispositions. The supervision itself is tested with real processes in
// DaemonProcess_test.cpp.

#include "Libs/Args.h"
#include "Libs/Daemon.h"
#include "Libs/Platform.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the daemon module's functions directly inside the test process, without forking, and checks
// what they leave in the log file, the process name, the signal dispositions and g_Daemon. The
// tests share that one global, so the fixture zeroes it before each test and restores it
// afterwards. Each test then sets just the configuration fields or flags it needs, calls the
// module and reads the result back. Log stamps come from a test clock that moves when a test
// advances it, which makes exact text comparison possible.
extern char **environ;

// ---- in-process tests -----------------------------------------------------------

namespace {

// Keeps the global daemon state and the dispositions of its signals as they
// were before the test.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = g_Daemon;
        memset(&g_Daemon, 0, sizeof g_Daemon);
        for (size_t i = 0; i < kSignals.size(); i++)
            sigaction(kSignals[i], nullptr, &savedActions[i]);
    }
    // Dispositions go back first, so that no handler installed by a test can still write a signal
    // word into the restored g_Daemon.
    void TearDown() override
    {
        for (size_t i = 0; i < kSignals.size(); i++)
            sigaction(kSignals[i], &savedActions[i], nullptr);
        g_Daemon = saved;
    }

    const std::vector<int> kSignals = {SIGUSR1, SIGUSR2, SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 2};
    Daemon saved {};
    // One slot per entry of kSignals, matched by index; a signal added there needs a larger array
    // here.
    struct sigaction savedActions[5] {};
};

TEST_F(DaemonTest, LogAppendsOneStampedLinePerMessage)
{
    g_Daemon.config.logPath = "daemon-unit.log";
    Daemon_Log("%sHealth(%d): Started", "VeskCore", 42);
    // The stamp drops the fraction: 61500 ms after 00:00:00 is logged as 00:01:01, while the
    // monotonic clock keeps all 61500 ms.
    PlatformClock_Advance(61500);
    Daemon_Log("second");
    EXPECT_EQ(Test_ReadFile("daemon-unit.log"),
              "2026-01-01 00:00:00 - VeskCoreHealth(42): Started\r\n"
              "2026-01-01 00:01:01 - second\r\n");
    EXPECT_EQ(Daemon_MonotonicMS(), kTestMonoStartMs + 61500);
}

TEST_F(DaemonTest, LogCutsLongMessagesAndNeedsAPath)
{
    g_Daemon.config.logPath = "daemon-long.log";
    std::string longText(5000, 'x');
    Daemon_Log("%s", longText.c_str());
    std::string line = Test_ReadFile("daemon-long.log");
    // The limit of 4000 applies to the message alone; the 22 characters of stamp and separator and
    // the closing CR LF come on top.
    EXPECT_EQ(line, "2026-01-01 00:00:00 - " + std::string(4000, 'x') + "\r\n");

    // No path: no file; a path that cannot be opened: nothing, no failure.
    g_Daemon.config.logPath = nullptr;
    Daemon_Log("lost");
    g_Daemon.config.logPath = "no-such-folder/daemon.log";
    Daemon_Log("lost");
    EXPECT_EQ(access("no-such-folder", F_OK), -1);
    EXPECT_EQ(Test_ReadFile("daemon-long.log"), line);
}

TEST_F(DaemonTest, NamesAndProcessNames)
{
    std::string original = Test_ReadFile("/proc/self/comm");
    ASSERT_FALSE(original.empty());
    // The kernel ends comm with a newline, which must not become part of the name restored at the
    // end.
    original.pop_back();

    EXPECT_STREQ(Daemon_Name(), "Daemon");
    Daemon_SetProcessName("Health");
    EXPECT_EQ(Test_ReadFile("/proc/self/comm"), "DaemonHealth\n");

    g_Daemon.config.name = "VeskCore";
    EXPECT_STREQ(Daemon_Name(), "VeskCore");
    Daemon_SetProcessName(nullptr);
    EXPECT_EQ(Test_ReadFile("/proc/self/comm"), "VeskCore\n");
    Daemon_SetProcessName("Health");
    EXPECT_EQ(Test_ReadFile("/proc/self/comm"), "VeskCoreHealth\n");

    // The system keeps 15 characters of a process name.
    g_Daemon.config.name = "ControllerUnit";
    // "ControllerUnit" has 14 characters, so just the "H" of the suffix still fits.
    Daemon_SetProcessName("Health");
    EXPECT_EQ(Test_ReadFile("/proc/self/comm"), "ControllerUnitH\n");

    prctl(PR_SET_NAME, original.c_str(), 0, 0, 0);
}

TEST_F(DaemonTest, EachSignalSetsItsOwnWord)
{
    struct Row {
        const char *name;
        int signal;
        int kick, restart, stopSupervisor, stopWorker;
    };
    const Row rows[] = {
        {"SIGUSR1 kicks", SIGUSR1, 1, 0, 0, 0},
        {"SIGRTMIN restarts", SIGRTMIN, 0, 1, 0, 0},
        {"SIGRTMIN+1 stops the supervisor", SIGRTMIN + 1, 0, 0, 1, 0},
        {"SIGRTMIN+2 stops the worker", SIGRTMIN + 2, 0, 0, 0, 1},
        {"SIGUSR2 does nothing", SIGUSR2, 0, 0, 0, 0},
        {"SIGRTMIN+3 does nothing", SIGRTMIN + 3, 0, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_Daemon.kickSignal = 0;
        g_Daemon.restartSignal = 0;
        g_Daemon.stopSupervisorSignal = 0;
        g_Daemon.stopWorkerSignal = 0;
        // Called as a plain function, not raised: SIGUSR2 and SIGRTMIN+3 have no handler here, and
        // their default action would end the test process.
        Daemon_Signal(row.signal);
        EXPECT_EQ(g_Daemon.kickSignal, row.kick);
        EXPECT_EQ(g_Daemon.restartSignal, row.restart);
        EXPECT_EQ(g_Daemon.stopSupervisorSignal, row.stopSupervisor);
        EXPECT_EQ(g_Daemon.stopWorkerSignal, row.stopWorker);
        // The handler only records the request; these two state flags must stay untouched by it.
        EXPECT_EQ(g_Daemon.workerStop, 0);
        EXPECT_EQ(g_Daemon.restart, 0);
    }
}

TEST_F(DaemonTest, InstallHandlerAndIgnore)
{
    ASSERT_EQ(Daemon_InstallHandler(SIGUSR1, Daemon_Signal), 0);
    struct sigaction action {};
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, Daemon_Signal);
    EXPECT_NE(action.sa_flags & SA_RESTART, 0);
    EXPECT_TRUE(sigisemptyset(&action.sa_mask));
    // A signal raised by a thread for itself is handled before raise returns, so the word can be
    // checked at once.
    raise(SIGUSR1);
    EXPECT_EQ(g_Daemon.kickSignal, 1);

    // The ignore disposition: the signal neither ends the process nor sets a word.
    g_Daemon.kickSignal = 0;
    ASSERT_EQ(Daemon_InstallHandler(SIGUSR1, nullptr), 0);
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
    raise(SIGUSR1);
    EXPECT_EQ(g_Daemon.kickSignal, 0);

    // The system refuses to change the disposition of SIGKILL, which makes this a dependable
    // failure case.
    EXPECT_EQ(Daemon_InstallHandler(SIGKILL, nullptr), -1);
}

int s_disposeCalls = 0;
void CountDispose(void *context)
{
    EXPECT_EQ(context, &s_disposeCalls);
    s_disposeCalls++;
}

TEST_F(DaemonTest, DisposeOnlyWhereInitRan)
{
    s_disposeCalls = 0;
    g_Daemon.config.context = &s_disposeCalls;
    g_Daemon.config.onDispose = CountDispose;

    // A supervisor, also one whose every fork failed (supervisor flag 0).
    Daemon_Dispose();
    g_Daemon.supervisor = 1;
    Daemon_Dispose();
    EXPECT_EQ(s_disposeCalls, 0);

    // A worker that ran init: once, however often it is asked.
    g_Daemon.supervisor = 0;
    // This flag, not the supervisor flag alone, marks that init ran; the first Daemon_Dispose
    // clears it, so the second call finds nothing to do.
    g_Daemon.disposePending = 1;
    Daemon_Dispose();
    Daemon_Dispose();
    EXPECT_EQ(s_disposeCalls, 1);

    // Without a callback the pending flag must still be cleared.
    g_Daemon.config.onDispose = nullptr;
    g_Daemon.disposePending = 1;
    Daemon_Dispose();
    EXPECT_EQ(g_Daemon.disposePending, 0);
}

TEST_F(DaemonTest, InitWithoutConfiguration)
{
    EXPECT_EQ(Daemon_Init(nullptr), -2);
}

}  // namespace
