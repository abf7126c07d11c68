// ctest-labels: process
// Time series in real processes: a writer interrupted, terminated or hung up
// flushes its series and ends by the same signal; a handler another module set
// first stays in place; and a writer killed (SIGKILL) at arbitrary points of
// its appends leaves every series with every sample of its completed appends.
//
// The peers are this test binary started again with VESK_TEST_PEER naming
// their behaviour; they report progress as lines on a pipe.

#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include "Libs/ComValue.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/WAllocator.h"
#include "tests/peers/timeseries_Peer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const uint64_t T0 = kTestWallStartMs;
const char kHeld[] = "5e0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
const char kGrowing[] = "5e0c1a2b-3c4d-4e5f-8a6b-000000000001";
const char kRing[] = "5e0c1a2b-3c4d-4e5f-8a6b-000000000002";
const char kText[] = "5e0c1a2b-3c4d-4e5f-8a6b-000000000003";
constexpr int kHeldSamples = 20;

// ---- the samples every writer writes -----------------------------------------------

ComValue GrowingValue(int i)
{
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_FLOAT;
    v.value.f = (float)i * 0.5f;
    return v;
}

ComValue RingValue(int i)
{
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BOOL;
    v.value.boolean = i % 3 == 0;
    return v;
}

ComValue TextValue(int i)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetString(&v, ("sample " + std::to_string(i)).c_str(), 0);
    return v;
}

void Say(const std::string &line)
{
    std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) != (ssize_t)text.size())
        _exit(5);
}

// Acquires a series as its writer and starts it when it is new.
TimeSeries *Writer(const char *id, uint8_t type, uint64_t ring)
{
    TimeSeries *s = nullptr;
    int r = TimeSeriesRegistry_Acquire(id, 1, &s);
    if (r == 1) {
        if (TimeSeries_Create(s, T0, 1000, type) != 0 || (ring && TimeSeries_SetCircular(s, ring, T0) != 0))
            _exit(3);
    } else if (r != 0) {
        _exit(4);
    }
    return s;
}

void OnTerm(int)
{
    _exit(42);
}

// "hold": writes its samples, says "ready" and waits for a signal.
int PeerHold(void)
{
    if (getenv("VESK_TEST_PEER_FOREIGN"))
        signal(SIGTERM, OnTerm);
    if (TimeSeriesRegistry_Initialize() != 0)
        return 2;
    TimeSeries *s = Writer(kHeld, ComValue_Type_FLOAT, 0);
    for (int i = 0; i < kHeldSamples; i++) {
        uint64_t t = T0 + i * 1000ull;
        ComValue v = GrowingValue(i);
        if (TimeSeries_SetValue(s, &t, &v, 1) < 0)
            return 3;
    }
    struct sigaction action;
    sigaction(SIGINT, nullptr, &action);
    Say(action.sa_handler == TimeSeriesRegistry_SignalHandler ? "ready" : "no handler");
    for (;;)
        pause();
}

// "append": appends to three series from the index given, saying each
// completed index, until it is killed.
int PeerAppend(int first)
{
    TimeSeries *growing = Writer(kGrowing, ComValue_Type_FLOAT, 0);
    TimeSeries *ring = Writer(kRing, ComValue_Type_BOOL, 16);
    TimeSeries *text = Writer(kText, ComValue_Type_STRING, 0);
    Say("opened");
    for (int i = first; i < first + 100000; i++) {
        const std::pair<TimeSeries *, ComValue> samples[] = {
            {growing, GrowingValue(i)}, {ring, RingValue(i)}, {text, TextValue(i)}};
        for (const auto &[series, value] : samples) {
            uint64_t t = T0 + i * 1000ull;
            if (TimeSeries_SetValue(series, &t, &value, 1) < 0)
                return 3;
        }
        Say(std::to_string(i));
    }
    return 0;
}

}  // namespace

int Test_PeerMain(int argc, char **argv)
{
    const char *mode = getenv("VESK_TEST_PEER");
    if (argc < 2 || chdir(argv[1]) != 0)
        return 2;
    g_SystemTimeMS_IsSet = 1;
    if (strcmp(mode, "hold") == 0)
        return PeerHold();
    if (strcmp(mode, "append") == 0 && argc >= 3)
        return PeerAppend(atoi(argv[2]));
    return 2;
}

namespace {

struct Peer {
    pid_t pid = -1;
    int out = -1;  // the peer's standard output
    std::string pending;
};

// Starts this binary as a peer in the working directory.
Peer StartPeer(const char *mode, const std::vector<std::string> &arguments,
               const std::vector<std::string> &extraEnv = {})
{
    Peer peer;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return peer;
    exe[n] = '\0';
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return peer;
    std::vector<std::string> args = {exe, cwd};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env;
    std::string sanitizer = "log_path=" + Test_TempDir() + "/sanitizer";
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "VESK_", 5) != 0)
            env.push_back(*e);
    env.push_back(std::string("VESK_TEST_PEER=") + mode);
    env.push_back("ASAN_OPTIONS=" + sanitizer);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    int fds[2];
    if (pipe(fds) != 0)
        return peer;
    int err = open("peer.err", O_WRONLY | O_CREAT | O_APPEND, 0644);
    peer.pid = fork();
    if (peer.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        close(fds[0]);
        Test_Exec(args, env);
    }
    if (err >= 0)
        close(err);
    close(fds[1]);
    peer.out = fds[0];
    return peer;
}

// The peer's next line; "" when it ended or said nothing for 30 s.
std::string NextLine(Peer &peer)
{
    for (;;) {
        size_t end = peer.pending.find('\n');
        if (end != std::string::npos) {
            std::string line = peer.pending.substr(0, end);
            peer.pending.erase(0, end + 1);
            return line;
        }
        pollfd p = {peer.out, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            return "";
        char buffer[4096];
        ssize_t n = read(peer.out, buffer, sizeof buffer);
        if (n <= 0)
            return "";
        peer.pending.append(buffer, (size_t)n);
    }
}

// Waits for the peer's end; its wait status.
int Reap(Peer &peer)
{
    int status = 0;
    waitpid(peer.pid, &status, 0);
    close(peer.out);
    return status;
}

class TimeSeriesProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all("TS");
        liveBefore = g_WAllocator_Test.live;
    }
    void TearDown() override { EXPECT_EQ(liveBefore, g_WAllocator_Test.live); }
    int32_t liveBefore = 0;
};

}  // namespace

TEST_F(TimeSeriesProcessTest, InterruptTerminateAndHangUpFlushAndEndTheProcessBySignal)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::filesystem::remove_all("TS");
        Peer peer = StartPeer("hold", {});
        ASSERT_GT(peer.pid, 0);
        ASSERT_EQ("ready", NextLine(peer)) << "the handler is installed";
        ASSERT_EQ(0, kill(peer.pid, sig));
        int status = Reap(peer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(sig, WTERMSIG(status)) << "re-raised with the default action";

        json_t *answer = TimeSeriesPeer_Read(std::string("TS/") + kHeld + ".ts");
        EXPECT_EQ((size_t)kHeldSamples, json_array_size(json_object_get(answer, "samples")));
        json_decref(answer);
    }
}

TEST_F(TimeSeriesProcessTest, AHandlerAnotherModuleSetFirstStaysInPlace)
{
    Peer peer = StartPeer("hold", {}, {"VESK_TEST_PEER_FOREIGN=1"});
    ASSERT_GT(peer.pid, 0);
    ASSERT_EQ("ready", NextLine(peer)) << "SIGINT still gets the flush handler";
    ASSERT_EQ(0, kill(peer.pid, SIGTERM));
    int status = Reap(peer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(42, WEXITSTATUS(status)) << "the other module's handler ran";
}

TEST_F(TimeSeriesProcessTest, AKilledWriterKeepsEverySampleOfItsCompletedAppends)
{
    // Each round kills the writer right after its k-th completed append (0:
    // right after it opened the series), so the kill lands somewhere in the
    // next one: in a value, a spare or a valid byte, or a ring's header.
    const int rounds[] = {0, 1, 2, 3, 5, 8, 1, 13, 4, 7, 0, 21, 2, 9, 6, 34, 1, 3, 11, 0, 17, 5, 2, 8, 30, 1, 4};
    int next = 0;
    for (size_t round = 0; round < sizeof rounds / sizeof rounds[0]; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int k = rounds[round];
        Peer peer = StartPeer("append", {std::to_string(next)});
        ASSERT_GT(peer.pid, 0);
        ASSERT_EQ("opened", NextLine(peer));
        int last = next - 1;
        for (int i = 0; i < k; i++) {
            std::string line = NextLine(peer);
            ASSERT_EQ(std::to_string(next + i), line);
            last = next + i;
        }
        kill(peer.pid, SIGKILL);
        int status = Reap(peer);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        struct Check {
            const char *id;
            ComValue (*value)(int);
        };
        for (const Check &c : {Check{kGrowing, GrowingValue}, Check{kRing, RingValue}, Check{kText, TextValue}}) {
            SCOPED_TRACE(c.id);
            TimeSeries s;
            ASSERT_EQ(0, TimeSeries_Initialize(&s, c.id)) << "the header is whole";
            int from = (int)((s.header.start - T0) / 1000);
            if (last >= 0) {
                EXPECT_LE(from, last / 8 * 8) << "a ring keeps the group of its newest sample";
            }
            // An append that opens a new group of the ring empties the oldest
            // group before the header moves past it: those samples were
            // leaving anyway.
            if (c.id == kRing && (last + 1) % 8 == 0)
                from = std::max(from, last / 8 * 8);
            for (int i = from; i <= last + 1; i++) {
                uint64_t t = T0 + i * 1000ull;
                ComValue got;
                int r = TimeSeries_GetValue(&s, &t, &got, TimeSeries_Mode_Exact);
                ComValue want = c.value(i);
                if (i <= last) {
                    ASSERT_EQ(0, r) << "sample " << i;
                } else if (r != 0) {
                    continue;  // the append in flight may or may not have landed
                }
                EXPECT_EQ(0, ComValue_Compare(&want, &got)) << "sample " << i;
            }
            TimeSeries_Dispose(&s);
        }
        next = last + 1;
    }

    // The independent reader agrees on the growing series.
    json_t *answer = TimeSeriesPeer_Read(std::string("TS/") + kGrowing + ".ts");
    json_t *samples = json_object_get(answer, "samples");
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(answer, "header"), "crc_ok")));
    ASSERT_GE(json_array_size(samples), (size_t)next);
    for (int i = 0; i < next; i++)
        EXPECT_DOUBLE_EQ(i * 0.5, json_real_value(json_array_get(json_array_get(samples, i), 1))) << i;
    json_decref(answer);
}
