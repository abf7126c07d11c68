// ctest-labels: process
// Self-supervision: starter, supervisor and worker as real processes.
//
// The process tests start this test binary again as a peer (VESK_TEST_PEER
// names the peer's behaviour), which runs a small program around Daemon_Init
// the way main does, with short time-outs. They watch it through its daemon
// log file, /proc and exit codes. The test process makes itself the subreaper
// of everything it starts, so that every starter, supervisor and worker ends
// as its descendant, and its teardown kills and reaps them all.

#include "Libs/Args.h"
#include "Libs/Daemon.h"
#include "Libs/Platform.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// ---- the peer program --------------------------------------------------------

namespace {

const char *Peer_Mode(void)
{
    const char *mode = getenv("VESK_TEST_PEER");
    return mode ? mode : "";
}

// The argument list as the worker sees it, "name=value" joined by spaces.
std::string Peer_Arguments(void)
{
    std::string out;
    for (LinkedListNode *n = g_Args.list.first; n; n = n->next) {
        auto *e = static_cast<const ArgsEntry *>(n->item);
        if (!out.empty())
            out += " ";
        out += std::string(e->name) + "=" + e->value;
    }
    return out;
}

int Peer_Init(void *)
{
    Daemon_Log("peer init %d args [%s]", (int)getpid(), Peer_Arguments().c_str());
    return strcmp(Peer_Mode(), "failinit") == 0 ? -1 : 0;
}

int Peer_Work(void *)
{
    if (strcmp(Peer_Mode(), "hang") == 0) {
        // A worker stuck in one call: no more signs of life, and deaf to the
        // supervisor's stop signal.
        Daemon_Log("peer hang %d", (int)getpid());
        for (;;)
            pause();
    }
    if (strcmp(Peer_Mode(), "restart") == 0 && access("restart.done", F_OK) != 0) {
        Test_WriteFile("restart.done", "1");
        Daemon_Log("peer restart request %d", (int)getpid());
        return 2;
    }
    // The work of one pass; keeps the peer from spinning a processor.
    timespec pass = {0, 10 * 1000 * 1000};
    nanosleep(&pass, nullptr);
    return 0;
}

void Peer_Dispose(void *)
{
    Daemon_Log("peer dispose %d", (int)getpid());
}

}  // namespace

int Test_PeerMain(int argc, char **argv)
{
    Platform_InitializeFromEnvironment();
    Args_Init(argc, argv);
    const char *timeout = getenv("VESK_TEST_PEER_TIMEOUT");

    DaemonConfig config = {};
    config.name = "VeskCore";
    config.logPath = "daemon.log";
    config.timeout = timeout ? strtoull(timeout, nullptr, 10) : 0;
    config.onInit = Peer_Init;
    config.onWork = Peer_Work;
    config.onDispose = Peer_Dispose;

    int result = Daemon_Init(&config);
    if (result < 0) {
        Args_Dispose();
        return 1;
    }
    Daemon_Dispose();
    if (result == 1) {
        execv(argv[0], argv);
        Daemon_Log("execv failed, falling back to exit");
    }
    Args_Dispose();
    return 0;
}

namespace {

// ---- process tests ----------------------------------------------------------------

// One log line: its time (seconds since 1970) and its message.
struct LogLine {
    int64_t time;
    std::string text;
};

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        token = std::to_string(getpid()) + "-" + info->name();
        for (char &c : token)
            if (c == '/')
                c = '-';
        unlink("daemon.log");
        unlink("restart.done");
        unlink("peer.out");
    }

    void TearDown() override
    {
        KillEverything();
        ReportSanitizerLogs();
    }

    // Starts the peer's starter process; returns its pid.
    pid_t Start(const char *mode, uint64_t timeoutMs, const std::vector<std::string> &arguments)
    {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return -1;
        exe[n] = '\0';

        std::vector<std::string> args = {exe};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = Test_ChildEnvironment(Test_TempDir() + "/sanitizer");
        env.push_back(std::string("VESK_TEST_PEER=") + mode);
        env.push_back("VESK_TEST_PEER_TIMEOUT=" + std::to_string(timeoutMs));
        env.push_back("VESK_TEST_PEER_TOKEN=" + token);
        env.push_back("VESK_ROOT=" + Test_TempDir() + "/root");

        int out = open("peer.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = fork();
        if (pid == 0) {
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            Test_Exec(args, env);
        }
        if (out >= 0)
            close(out);
        return pid;
    }

    // Polls a condition every 20 ms for at most ms milliseconds.
    static bool WaitFor(const std::function<bool()> &condition, int ms)
    {
        for (int waited = 0;; waited += 20) {
            if (condition())
                return true;
            if (waited >= ms)
                return false;
            timespec step = {0, 20 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
    }

    // The exit code of a child (or a descendant handed to us as subreaper);
    // -1 when it has not ended within ms, -2 when it ended by a signal.
    static int WaitExit(pid_t pid, int ms)
    {
        int status = 0;
        bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
        if (!done)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

    static std::vector<LogLine> Log()
    {
        std::vector<LogLine> lines;
        std::string text = Test_ReadFile("daemon.log");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos)
                break;  // a line still being written
            std::string line = text.substr(start, end - start);
            start = end + 2;
            tm t {};
            if (line.size() < 22 || !strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &t) ||
                line.compare(19, 3, " - ") != 0) {
                ADD_FAILURE() << "malformed daemon log line: " << line;
                continue;
            }
            lines.push_back({(int64_t)timegm(&t), line.substr(22)});
        }
        return lines;
    }

    // Index of the first line at or after from that contains text, -1 if none.
    static int Find(const std::vector<LogLine> &log, const std::string &text, int from = 0)
    {
        if (from < 0)
            return -1;  // an earlier step was not found either
        for (int i = from; i < (int)log.size(); i++)
            if (log[i].text.find(text) != std::string::npos)
                return i;
        return -1;
    }

    static int Count(const std::vector<LogLine> &log, const std::string &text)
    {
        int n = 0;
        for (const LogLine &line : log)
            n += line.text.find(text) != std::string::npos;
        return n;
    }

    // The numbers that a pattern's first group catches, in log order.
    static std::vector<int> Numbers(const std::vector<LogLine> &log, const std::string &pattern)
    {
        std::vector<int> out;
        std::regex re(pattern);
        for (const LogLine &line : log) {
            std::smatch m;
            if (std::regex_search(line.text, m, re))
                out.push_back(std::stoi(m[1].str()));
        }
        return out;
    }

    bool LogHas(const std::string &text, int times = 1)
    {
        return Count(Log(), text) >= times;
    }

    // Alive and not a zombie.
    static bool Alive(pid_t pid)
    {
        std::string stat = Test_ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    }

    static std::string Comm(pid_t pid)
    {
        return Test_ReadFile("/proc/" + std::to_string(pid) + "/comm");
    }

    // The session id of a process, -1 when unknown.
    static int Session(pid_t pid)
    {
        std::string stat = Test_ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            return -1;
        char state;
        int ppid, pgrp, session;
        if (sscanf(stat.c_str() + paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4)
            return -1;
        return session;
    }

    // Every process that carries this test's token in its environment.
    std::vector<pid_t> Peers()
    {
        return Test_ProcessesWithEnv("VESK_TEST_PEER_TOKEN=" + token);
    }

    // Kills every peer process and reaps whatever comes to us, until none is left.
    void KillEverything()
    {
        WaitFor(
            [&] {
                std::vector<pid_t> pids = Peers();
                for (pid_t pid : pids)
                    kill(pid, SIGKILL);
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                return pids.empty();
            },
            10000);
        EXPECT_TRUE(Peers().empty()) << "peer processes survived the test";
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // A sanitizer finding in a starter, supervisor or worker fails the test
    // that ran it (their own standard streams are /dev/null).
    void ReportSanitizerLogs()
    {
        DIR *dir = opendir(Test_TempDir().c_str());
        if (!dir)
            return;
        while (dirent *entry = readdir(dir)) {
            if (strncmp(entry->d_name, "sanitizer.", 10) != 0)
                continue;
            std::string path = Test_TempDir() + "/" + entry->d_name;
            ADD_FAILURE() << "sanitizer report of a peer process:\n" << Test_ReadFile(path);
            unlink(path.c_str());
        }
        closedir(dir);
    }

    // Waits for the starter to end and for the first worker's start; fills
    // the supervisor's and the worker's pids.
    void StartedOnce(pid_t starter, pid_t *supervisor, pid_t *worker)
    {
        ASSERT_GT(starter, 0);
        EXPECT_EQ(WaitExit(starter, 10000), 0) << "the starter ends with code 0";
        ASSERT_TRUE(WaitFor([&] { return LogHas("peer init"); }, 10000)) << Test_ReadFile("peer.out");
        std::vector<LogLine> log = Log();
        std::vector<int> supervisors = Numbers(log, R"(^VeskCoreHealth\((\d+)\): Started$)");
        std::vector<int> workers = Numbers(log, R"(Started a new child process (\d+)$)");
        ASSERT_EQ(supervisors.size(), 1u);
        ASSERT_GE(workers.size(), 1u);
        *supervisor = supervisors[0];
        *worker = workers[0];
    }

    std::string token;
};

const std::vector<std::string> kArguments = {"rp-router=peer.example:4443", "mode:fast", "daemon"};

TEST_F(DaemonProcess, StarterDetachesAndSIGRTMIN1EndsTheProgram)
{
    pid_t starter = Start("steady", 3000, kArguments);
    pid_t supervisor = 0, worker = 0;
    ASSERT_NO_FATAL_FAILURE(StartedOnce(starter, &supervisor, &worker));
    EXPECT_NE(supervisor, starter);

    std::vector<LogLine> log = Log();
    int starting = Find(log, "Starting VeskCore in daemon mode...");
    EXPECT_EQ(starting, 0);
    EXPECT_GT(Find(log, "VeskCore starter process: A child pid is forked, shutting down"), starting);
    std::string self = "VeskCoreHealth(" + std::to_string(supervisor) + "): ";
    EXPECT_GE(Find(log, "VeskCore(" + std::to_string(worker) + "): Started. ppid " +
                            std::to_string(supervisor)), 0);

    // Names, and a session of the supervisor's own that the worker shares.
    EXPECT_EQ(Comm(supervisor), "VeskCoreHealth\n");
    EXPECT_EQ(Comm(worker), "VeskCore\n");
    EXPECT_EQ(Session(supervisor), supervisor);
    EXPECT_EQ(Session(worker), supervisor);

    // The service script's stop: the worker ends gracefully, then the supervisor.
    ASSERT_EQ(kill(supervisor, SIGRTMIN + 1), 0);
    EXPECT_EQ(WaitExit(supervisor, 15000), 0);
    EXPECT_TRUE(WaitFor([&] { return !Alive(worker); }, 5000));

    log = Log();
    std::string w = "VeskCore(" + std::to_string(worker) + "): ";
    int requested = Find(log, "Stop health requested");
    int shutting = Find(log, self + "shutting down pid " + std::to_string(worker), requested);
    int received = Find(log, w + "Stop signal received", shutting);
    int disposed = Find(log, "peer dispose " + std::to_string(worker), received);
    int exiting = Find(log, w + "Exiting", disposed);
    int exited = Find(log, self + "Kill/shutdown detected! Exiting application", exiting);
    EXPECT_GE(requested, 0);
    EXPECT_GE(shutting, 0);
    EXPECT_GE(received, 0);
    EXPECT_GE(disposed, 0);
    EXPECT_GE(exiting, 0);
    EXPECT_GE(exited, 0);
    EXPECT_EQ(Count(log, "did not exit gracefully"), 0);
    EXPECT_EQ(Count(log, "Child signal timeout!"), 0);
    EXPECT_EQ(Count(log, "Started a new child process"), 1);
}

TEST_F(DaemonProcess, KicksKeepTheWorkerAliveAndSIGRTMIN2ReplacesIt)
{
    pid_t starter = Start("steady", 3000, kArguments);
    pid_t supervisor = 0, worker = 0;
    ASSERT_NO_FATAL_FAILURE(StartedOnce(starter, &supervisor, &worker));

    // Longer than the time-out: the worker's signs of life keep it.
    EXPECT_FALSE(WaitFor([&] { return LogHas("Child signal timeout!"); }, 4500));
    EXPECT_TRUE(Alive(worker));

    // SIGRTMIN+2 at the supervisor: the worker is killed and a new one started
    // in the same cycle.
    ASSERT_EQ(kill(supervisor, SIGRTMIN + 2), 0);
    ASSERT_TRUE(WaitFor([&] { return LogHas("peer init", 2); }, 10000));
    std::vector<LogLine> log = Log();
    std::vector<int> workers = Numbers(log, R"(Started a new child process (\d+)$)");
    ASSERT_EQ(workers.size(), 2u);
    EXPECT_NE(workers[1], worker);
    std::string self = "VeskCoreHealth(" + std::to_string(supervisor) + "): ";
    int requested = Find(log, "Stop thread requested");
    int killing = Find(log, self + "killing pid " + std::to_string(worker), requested);
    int started = Find(log, self + "Started a new child process " + std::to_string(workers[1]),
                       killing);
    EXPECT_GE(requested, 0);
    EXPECT_GE(killing, 0);
    EXPECT_GE(started, 0);
    if (killing >= 0 && started >= 0) {
        EXPECT_LE(log[started].time - log[killing].time, 1);
    }
    EXPECT_EQ(Count(log, "Child signal timeout!"), 0);
    EXPECT_EQ(Count(log, "peer dispose " + std::to_string(worker)), 0);
    EXPECT_FALSE(Alive(worker));
    EXPECT_EQ(Comm(workers[1]), "VeskCore\n");
}

// A worker that falls silent, stuck in its work or failing its init, is
// killed after the time-out and replaced at once.
class DaemonSilentWorker : public DaemonProcess, public ::testing::WithParamInterface<const char *> {
};

TEST_P(DaemonSilentWorker, IsKilledAndReplaced)
{
    const std::string mode = GetParam();
    pid_t starter = Start(mode.c_str(), 2000, kArguments);
    pid_t supervisor = 0, first = 0;
    ASSERT_NO_FATAL_FAILURE(StartedOnce(starter, &supervisor, &first));

    ASSERT_TRUE(WaitFor([&] { return LogHas("peer init", 2); }, 15000));
    std::vector<LogLine> log = Log();
    std::vector<int> workers = Numbers(log, R"(Started a new child process (\d+)$)");
    ASSERT_GE(workers.size(), 2u);
    pid_t second = workers[1];
    EXPECT_NE(second, first);

    std::string self = "VeskCoreHealth(" + std::to_string(supervisor) + "): ";
    std::string w = "VeskCore(" + std::to_string(first) + "): ";
    int began = Find(log, self + "Started a new child process " + std::to_string(first));
    if (mode == "hang") {
        EXPECT_GE(Find(log, "peer hang " + std::to_string(first), began), 0);
        EXPECT_EQ(Count(log, w + "Exiting"), 0);
    } else {
        int failed = Find(log, w + "onInit failed (-1) — aborting daemon startup", began);
        EXPECT_GE(failed, 0);
        // It ends without one sign of life; the supervisor sees only silence.
        EXPECT_GE(Find(log, w + "Exiting", failed), 0);
    }
    int timeout = Find(log, self + "Child signal timeout!", began);
    int killing = Find(log, self + "killing pid " + std::to_string(first), timeout);
    int replaced = Find(log, self + "Started a new child process " + std::to_string(second), killing);
    ASSERT_GE(began, 0);
    ASSERT_GE(timeout, 0);
    ASSERT_GE(killing, 0);
    ASSERT_GE(replaced, 0);
    // Not before the time-out of two seconds (stamps are whole seconds).
    EXPECT_GE(log[killing].time - log[began].time, 1);
    EXPECT_LE(log[replaced].time - log[killing].time, 1);
    // No other line of the supervisor comes between the kill and the new worker.
    for (int i = killing + 1; i < replaced; i++)
        EXPECT_EQ(log[i].text.find(self), std::string::npos) << log[i].text;
    EXPECT_EQ(Count(log, "shutting down pid"), 0);

    EXPECT_FALSE(Alive(first));
    EXPECT_EQ(Comm(second), "VeskCore\n");
    EXPECT_EQ(Comm(supervisor), "VeskCoreHealth\n");
}

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonSilentWorker, ::testing::Values("hang", "failinit"));

TEST_F(DaemonProcess, GracefulStopEscalatesToSIGKILLAfterFiveWaits)
{
    // Time-out 0: the default of 20000 ms, far beyond this test.
    pid_t starter = Start("hang", 0, kArguments);
    pid_t supervisor = 0, worker = 0;
    ASSERT_NO_FATAL_FAILURE(StartedOnce(starter, &supervisor, &worker));
    ASSERT_TRUE(WaitFor([&] { return LogHas("peer hang"); }, 5000));

    ASSERT_EQ(kill(supervisor, SIGRTMIN + 1), 0);
    EXPECT_EQ(WaitExit(supervisor, 15000), 0);

    std::vector<LogLine> log = Log();
    std::string self = "VeskCoreHealth(" + std::to_string(supervisor) + "): ";
    std::string pid = std::to_string(worker);
    int shutting = Find(log, self + "shutting down pid " + pid);
    int escalated = Find(log, self + "child " + pid + " did not exit gracefully, sending SIGKILL",
                         shutting);
    int exited = Find(log, self + "Kill/shutdown detected! Exiting application", escalated);
    ASSERT_GE(shutting, 0);
    ASSERT_GE(escalated, 0);
    EXPECT_GE(exited, 0);
    // Five waits of one second (stamps are whole seconds).
    int64_t waited = log[escalated].time - log[shutting].time;
    EXPECT_GE(waited, 4);
    EXPECT_LE(waited, 7);
    EXPECT_EQ(Count(log, "VeskCore(" + pid + "): Exiting"), 0);
    EXPECT_EQ(Count(log, "Child signal timeout!"), 0);
    EXPECT_FALSE(Alive(worker));
}

TEST_F(DaemonProcess, RestartRequestReexecutesWithTheSameArguments)
{
    pid_t starter = Start("restart", 3000, kArguments);
    pid_t supervisor = 0, worker = 0;
    ASSERT_NO_FATAL_FAILURE(StartedOnce(starter, &supervisor, &worker));

    ASSERT_TRUE(WaitFor([&] { return LogHas("peer init", 2); }, 20000)) << Test_ReadFile("daemon.log");
    // The old supervisor executed the program again: as the new starter it ended with 0.
    EXPECT_EQ(WaitExit(supervisor, 10000), 0);

    std::vector<LogLine> log = Log();
    std::string self = "VeskCoreHealth(" + std::to_string(supervisor) + "): ";
    std::string w = std::to_string(worker);
    int asked = Find(log, "VeskCore(" + w + "): Work requested restart");
    int requested = Find(log, "Restart health requested", asked);
    int shutting = Find(log, self + "shutting down pid " + w, requested);
    // The worker stops by itself a second after asking, so its dispose may
    // come before or after the supervisor's "shutting down" line; both come
    // before the supervisor, having seen it exit, restarts.
    int disposed = Find(log, "peer dispose " + w, requested);
    int restarting = Find(log, self + "Restarting health process",
                          shutting < 0 || disposed < 0 ? -1 : std::max(shutting, disposed));
    int starting = Find(log, "Starting VeskCore in daemon mode...", restarting);
    EXPECT_GE(asked, 0);
    EXPECT_GE(requested, 0);
    EXPECT_GE(shutting, 0);
    EXPECT_GE(disposed, 0);
    EXPECT_GE(restarting, 0);
    EXPECT_GE(starting, 0);
    EXPECT_EQ(Count(log, "did not exit gracefully"), 0);
    EXPECT_EQ(Count(log, "execv failed"), 0);

    std::vector<int> supervisors = Numbers(log, R"(^VeskCoreHealth\((\d+)\): Started$)");
    ASSERT_EQ(supervisors.size(), 2u);
    EXPECT_NE(supervisors[1], supervisor);
    EXPECT_TRUE(Alive(supervisors[1]));
    EXPECT_EQ(Comm(supervisors[1]), "VeskCoreHealth\n");

    // Both workers saw the same command line, values included.
    std::vector<std::string> seen;
    std::regex re(R"(^peer init \d+ args \[(.*)\]$)");
    for (const LogLine &line : log) {
        std::smatch m;
        if (std::regex_search(line.text, m, re))
            seen.push_back(m[1].str());
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0].find(" rp-router=peer.example:4443 mode=fast daemon="), std::string::npos)
        << seen[0];
}

}  // namespace
