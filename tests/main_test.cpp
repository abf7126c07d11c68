// ctest-labels: process
// The program itself: console mode on a pty, daemon mode as real processes.
//
// Runs the VeskCore program built next to this test binary in a folder of its
// own, with the platform root under the test's folder and the cloud router
// pointed at a closed loopback port. The test process is the subreaper of all
// it starts, and its teardown kills and reaps whatever is left.

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class MainProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = '\0';
        program = std::filesystem::path(exe).parent_path() / "VeskCore";
        if (access(program.c_str(), X_OK) != 0)
            GTEST_SKIP() << "the VeskCore program is not built next to the tests (" << program << ")";
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        token = std::to_string(getpid()) + "-" + info->name();
        unit = Test_TempDir() + "/unit-" + info->name();
        std::filesystem::create_directories(unit);
    }

    void TearDown() override
    {
        if (master >= 0)
            close(master);
        if (token.empty())
            return;
        WaitFor(
            [&] {
                std::vector<pid_t> pids = Started();
                for (pid_t pid : pids)
                    kill(pid, SIGKILL);
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                return pids.empty();
            },
            10000);
        EXPECT_TRUE(Started().empty()) << "processes of the program survived the test";
        for (const auto &entry : std::filesystem::directory_iterator(Test_TempDir())) {
            if (entry.path().filename().string().rfind("sanitizer-" + token, 0) == 0)
                ADD_FAILURE() << "sanitizer report of the program:\n" << Test_ReadFile(entry.path());
        }
    }

    // Arguments and environment of one run of the program.
    void Prepare(const std::vector<std::string> &arguments)
    {
        args = {program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        env = Test_ChildEnvironment(Test_TempDir() + "/sanitizer-" + token);
        env.push_back("VESK_ROOT=" + Test_TempDir() + "/root");
        // The controller takes its identity from eth0's address.
        std::filesystem::create_directories(Test_TempDir() + "/root/sys/class/net/eth0");
        Test_WriteFile(Test_TempDir() + "/root/sys/class/net/eth0/address", "02:00:00:00:00:01\n");
        env.push_back("VESK_TEST_PROGRAM_TOKEN=" + token);
        argv.clear();
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        envp.clear();
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    [[noreturn]] void ExecInUnit()
    {
        if (chdir(unit.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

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

    // Exit code; -1 not ended within ms; -2 ended by a signal.
    static int WaitExit(pid_t pid, int ms, const std::function<void()> &meanwhile = nullptr)
    {
        int status = 0;
        bool done = WaitFor(
            [&] {
                if (meanwhile)
                    meanwhile();
                return waitpid(pid, &status, WNOHANG) == pid;
            },
            ms);
        if (!done)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

    // Reads what the program wrote to the terminal so far (it would block on a
    // full terminal otherwise).
    void Drain()
    {
        char buffer[4096];
        pollfd p = {master, POLLIN, 0};
        while (master >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            output.append(buffer, (size_t)n);
        }
    }

    struct Proc {
        pid_t pid;
        pid_t ppid;
        std::string comm;
    };

    static bool ReadProc(pid_t pid, Proc *out)
    {
        std::string stat = Test_ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            return false;
        char state;
        int ppid;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z')
            return false;
        *out = {pid, (pid_t)ppid, stat.substr(open + 1, close - open - 1)};
        return true;
    }

    // Every live process of this test's runs (found by the token in its environment).
    std::vector<pid_t> Started()
    {
        return Test_ProcessesWithEnv("VESK_TEST_PROGRAM_TOKEN=" + token);
    }

    // The live process of this test's runs with that name and parent (0: any).
    pid_t FindProcess(const std::string &comm, pid_t parent)
    {
        for (pid_t pid : Started()) {
            Proc p;
            if (ReadProc(pid, &p) && p.comm == comm && (parent == 0 || p.ppid == parent))
                return pid;
        }
        return 0;
    }

    std::string program;
    std::string token;
    std::string unit;
    std::vector<std::string> args, env;
    std::vector<char *> argv, envp;
    int master = -1;
    std::string output;
};

// The program under test reaches nothing outside loopback.
const std::vector<std::string> kLoopbackRouter = {"rp-router=127.0.0.1", "rp-router-port=9",
                                                  "dns-server=127.0.0.1:9"};

TEST_F(MainProgram, ConsoleQuitsOnQWithExitCodeZero)
{
    Prepare(kLoopbackRouter);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0)
        ExecInUnit();

    // Once the console prints, the loop is running; then the key.
    ASSERT_TRUE(WaitFor([&] { Drain(); return !output.empty(); }, 20000));
    ASSERT_EQ(write(master, "q", 1), 1);
    // Without a restart pending there is no second start: the process ends.
    EXPECT_EQ(WaitExit(pid, 20000, [&] { Drain(); }), 0) << output;
}

TEST_F(MainProgram, DaemonModeRunsSupervisorAndWorkerUntilStopped)
{
    std::vector<std::string> arguments = kLoopbackRouter;
    arguments.push_back("daemon");
    Prepare(arguments);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        int out = open("/dev/null", O_WRONLY);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        ExecInUnit();
    }
    EXPECT_EQ(WaitExit(starter, 20000), 0) << "the starter ends with code 0";

    // Handed to the test as subreaper once the starter has gone.
    pid_t supervisor = 0, worker = 0;
    ASSERT_TRUE(WaitFor([&] { return (supervisor = FindProcess("VeskCoreHealth", getpid())) != 0; }, 10000));
    ASSERT_TRUE(WaitFor([&] { return (worker = FindProcess("VeskCore", supervisor)) != 0; }, 10000));

    // The service script's stop.
    ASSERT_EQ(kill(supervisor, SIGRTMIN + 1), 0);
    EXPECT_EQ(WaitExit(supervisor, 15000), 0);
    EXPECT_TRUE(WaitFor([&] { Proc p; return !ReadProc(worker, &p); }, 5000));
    EXPECT_TRUE(Started().empty());
}

}  // namespace
