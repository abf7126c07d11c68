// ctest-labels: process
// The unit under hostile and heavy traffic from its cloud link, end to end.
//
// Each test starts the unit in a child process of its own (this binary again,
// as a peer: the controller's real initialisation and main loop on the
// manual clock, 20 ms a pass, with the log file on its data folder) and
// links it over loopback to an independent Python router written from the
// wire format (tests/peers/wcom_hostile_peer.py), which keeps the unit's
// heartbeat answered and runs one hostile scenario. The run is bounded by
// what the router sends, not by time. Afterwards the router checks that the
// link is still its first one, that heartbeats still come and that a
// well-formed request is answered; the unit reports its memory (from
// /proc/self/status, the peak reset at the idle point through clear_refs),
// its log growth, the longest silence of its heartbeat and whether its
// watchdog forced a reconnect.

#include <gtest/gtest.h>
#include <jansson.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Args.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/VLog/VLog_Sink_RamRing.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/TCP/Socket.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComSegmentReceiver.h"
#include "VeskController.h"
#include "VeskCore.h"
#include "tests/peers/auth_Server.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The unit's MAC and the device id the core makes of it.
const char kMac[] = "02:42:ac:11:00:07";
const char kUnitId[] = "a3d1e733-0000-0000-0000-0242ac110007";

// How much the unit's memory may grow over its idle figure, whatever one peer
// sends: "a few MB". The sanitizers' shadow memory and redzones come on top of
// what the unit itself holds, and the bound holds with them.
constexpr long kMemoryBoundKB = 4096;
// How much the log may grow in one run: a line of each kind a second at most,
// over runs of a few dozen seconds on the unit's clock.
constexpr long kLogBoundBytes = 64 * 1024;
// The heartbeat goes every 10 s; an answer may come later when it waits
// behind a flood in the router's stream, but well before the watchdog's 30 s
// of silence.
constexpr long kHeartbeatGapMs = 20000;
// The unit's loop goes through all its normal tasks 50 times a second (its
// task worker's throttle): one pass runs every priority task and one normal
// task, so a pass takes 20 ms divided by the number of normal tasks.
constexpr uint64_t kCycleMs = 20;

// ---- the unit, in the child --------------------------------------------------------------

long StatusKB(const char *field)
{
    const std::string status = Test_ReadFile("/proc/self/status");
    const size_t at = status.find(field);
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
}

long LogBytes()
{
    std::error_code ec;
    long n = 0;
    for (const char *f : {"N_cur.log", "N_prev.log"})
        if (fs::exists(f, ec))
            n += (long)fs::file_size(f, ec);
    return n;
}

void NoSleep(unsigned) {}

}  // namespace

// The unit: argv[1] data folder, argv[2] router port, argv[3] the read end of
// the parent's stop pipe, argv[4] the wall clock to start at.
int Test_PeerMain(int argc, char **argv)
{
    if (argc < 5 || chdir(argv[1]) != 0)
        return 2;
    const std::string folder = argv[1];
    const int stop = std::atoi(argv[3]);
    Platform_SetRoot((fs::path(folder).parent_path() / "root").c_str());
    setenv("TZ", "UTC", 1);
    tzset();
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    Platform_SetClockKind(PlatformClock_Manual, std::strtoull(argv[4], nullptr, 10), kTestMonoStartMs);
    g_VeskCore_DefaultResolverAddress = 0x7F000001u;
    g_VeskCore_DefaultResolverPort = 9;
    g_StateMachineWorker_Hooks.sleep = NoSleep;

    VLog_Initialize();
    VLog_Sink_RamRing_Initialize(VLOG_TRC);
    VLog_Sink_File_Initialize(VLOG_INF);
    VLog_Sink_WCom_Initialize(VLOG_TRC);
    const std::string port = std::string("rp-router-port=") + argv[2];
    char *args[] = {argv[0], (char *)"rp-router=127.0.0.1", (char *)port.c_str(),
                    (char *)"dns-server=127.0.0.1:9", nullptr};
    Args_Init(4, args);
    if (VeskController_Init(nullptr) != 0)
        return 3;

    bool idle = false;
    long idleKB = 0, logIdle = 0;
    uint64_t idleAt = 0, lastReply = 0, longestGap = 0, heardAt = 0;
    uint32_t mostTransfers = 0, mostHeld = 0;
    double longestPassMs = 0;
    uint64_t passes = 0;
    const uint32_t normalTasks = g_StateMachineWorker.tasks.count > 0 ? (uint32_t)g_StateMachineWorker.tasks.count : 1;
    const uint64_t passMs = kCycleMs / normalTasks > 0 ? kCycleMs / normalTasks : 1;
    for (; passes < 3000000; passes++) {
        PlatformClock_Advance(passMs);
        const auto start = std::chrono::steady_clock::now();
        const uint64_t now = VeskCore_Work();
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (idle && took > longestPassMs)
            longestPassMs = took;
        const uint64_t reply = g_CloudClient ? g_CloudClient->lastServerReply : 0;
        if (!idle && reply != 0) {
            // The first heartbeat is answered: what the unit holds now is its
            // idle figure, and the peak counts from here.
            idle = true;
            idleAt = now;
            VLog_FlushAll();
            logIdle = LogBytes();
            Test_WriteFile("/proc/self/clear_refs", "5");
            idleKB = StatusKB("VmRSS:");
        }
        if (wComSegmentReceiver_OpenTransfers() > mostTransfers)
            mostTransfers = wComSegmentReceiver_OpenTransfers();
        if (wComSegmentReceiver_HeldBytes() > mostHeld)
            mostHeld = wComSegmentReceiver_HeldBytes();
        if (idle && reply != lastReply) {
            if (lastReply != 0 && reply - lastReply > longestGap)
                longestGap = reply - lastReply;
            lastReply = reply;
        }
        // The router answers in real time, the unit runs on its own clock:
        // when the unit has heard nothing on its link for 2.5 s of its clock
        // (it has sent a frame since, a keep-alive at least, which a router
        // answers), it waits for the router's next bytes (10 s of real time
        // at most) before it goes on. So its clock never outruns a router
        // that keeps up, and only a router that falls silent looks silent.
        DataLink *link = g_CloudClient ? g_CloudClient->link : nullptr;
        if (!link || link->state != DataLink_State_Connected || link->dataReadThisPass) {
            heardAt = now;
        } else if (now - heardAt >= 2500) {
            Socket *socket = g_CloudClient->tcp ? g_CloudClient->tcp->socket : nullptr;
            if (socket && socket->fd >= 0) {
                pollfd wait = {socket->fd, POLLIN, 0};
                (void)poll(&wait, 1, 10000);
            }
            heardAt = now;
        }
        pollfd p = {stop, POLLIN, 0};
        if (poll(&p, 1, 0) == 1)
            break;
    }
    const uint64_t end = SystemMonotonicMS(nullptr);
    if (idle && end - lastReply > longestGap)
        longestGap = end - lastReply;
    VLog_FlushAll();
    json_t *result = json_pack(
        "{s:b, s:I, s:I, s:I, s:I, s:I, s:I, s:I, s:I, s:I, s:I, s:I, s:I, s:f, s:I, s:I, s:I}", "idle", idle, "idleKB",
        (json_int_t)idleKB, "peakKB", (json_int_t)StatusKB("VmHWM:"), "logIdle", (json_int_t)logIdle, "logEnd",
        (json_int_t)LogBytes(), "longestGapMs", (json_int_t)longestGap, "forcedReconnects",
        (json_int_t)(g_CloudClient ? g_CloudClient->forcedReconnects : 999), "wallSteps",
        (json_int_t)g_PlatformClockSteps.count, "lastStepMs", (json_int_t)g_PlatformClockSteps.lastMs, "passes",
        (json_int_t)passes, "runMs", (json_int_t)(end - idleAt), "openTransfers",
        (json_int_t)wComSegmentReceiver_OpenTransfers(), "heldBytes",
        (json_int_t)wComSegmentReceiver_HeldBytes(), "longestPassMs", longestPassMs, "passMs", (json_int_t)passMs,
        "mostTransfers", (json_int_t)mostTransfers, "mostHeldBytes", (json_int_t)mostHeld);
    char *text = json_dumps(result, JSON_SORT_KEYS);
    Test_WriteFile("result.json", text ? text : "{}");
    Jansson_config_free(text);
    json_decref(result);
    VeskController_Dispose(nullptr);
    Args_Dispose();
    VLog_Shutdown();
    return 0;
}

namespace {

// ---- the test's side ---------------------------------------------------------------------

class VeskControllerHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { AuthKeys_Private(kUnitId, 2); }

    void SetUp() override
    {
        program = Test_SelfProgram();
        ASSERT_FALSE(program.empty());
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        token = std::to_string(getpid()) + "-" + info->name();
        unit = Test_TempDir() + "/unit-" + info->name();
        fs::create_directories(unit);
        // The unit's identity: eth0's address and its 2048-bit device key.
        fs::create_directories(Test_TempDir() + "/root/sys/class/net/eth0");
        ASSERT_TRUE(Test_WriteFile(Test_TempDir() + "/root/sys/class/net/eth0/address", std::string(kMac) + "\n"));
        fs::create_directories(Platform_Path("/etc"));
        AuthKeys_WritePrivate(kUnitId, 2);
        AuthKeys_Record record;
        record.id = kUnitId;
        record.sizeCode = 2;
        AuthKeys_WritePublic(record);
        wallStart = SystemTime_EarliestMS() + 86400000;
    }

    void TearDown() override
    {
        Test_ExpectNoSanitizerReports("sanitizer-" + token, "the unit");
    }

    // The unit's public key, DER, in hex: the router checks signatures with it.
    static std::string UnitKeyHex()
    {
        uint8_t der[600];
        uint32_t n = 0;
        EXPECT_EQ(0, ComKey_ToBytes(AuthKeys_Private(kUnitId, 2)->unlocked, ComKey_Export_Public, der, sizeof der, &n));
        return Test_ToHex(der, n);
    }

    // Starts the unit, runs the scenario against it, stops the unit. peer
    // and unitResult receive what each side saw (the caller decrefs).
    void Run(const std::string &scenario, const std::string &options = "{}")
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(listener, (sockaddr *)&address, sizeof address));
        ASSERT_EQ(0, listen(listener, 4));
        socklen_t length = sizeof address;
        ASSERT_EQ(0, getsockname(listener, (sockaddr *)&address, &length));
        int pipeFds[2];
        ASSERT_EQ(0, pipe(pipeFds));

        const std::string port = std::to_string(ntohs(address.sin_port));
        const std::string stop = std::to_string(pipeFds[0]);
        const std::string wall = std::to_string(wallStart);
        // A small quarantine, so that the sanitizer's held-back memory does
        // not pass for the unit's.
        std::vector<std::string> env = Test_ChildEnvironment(
            Test_TempDir() + "/sanitizer-" + token, "quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
        env.push_back("VESK_TEST_PEER=hostile");
        const std::vector<std::string> args = {program, unit, port, stop, wall};

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(listener);
            close(pipeFds[1]);
            Test_Exec(args, env);
        }
        close(pipeFds[0]);

        // The router inherits the listening socket through the shell.
        const std::string script = std::string(VESK_SOURCE_DIR) + "/tests/peers/wcom_hostile_peer.py";
        const std::string text = Test_RunPython("import runpy, sys\nsys.argv = ['" + script + "', '" + scenario +
                                                    "', '" + std::to_string(listener) + "']\nrunpy.run_path(sys.argv[0], run_name='__main__')\n",
                                                options);
        close(listener);
        close(pipeFds[1]);  // the unit stops at its next pass
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unit status " << status;

        json_error_t e;
        peer = json_loads(text.c_str(), 0, &e);
        ASSERT_NE(peer, nullptr) << "the router printed: " << text;
        unitResult = json_load_file((unit + "/result.json").c_str(), 0, &e);
        ASSERT_NE(unitResult, nullptr) << "the unit left no result";
        const std::string log = Test_ReadFile(unit + "/N_cur.log");
        logText = log;
        std::printf("[ hostile  ] %s: router %s\n[ hostile  ] unit %s\n", scenario.c_str(), text.c_str(),
                    Compact(unitResult).c_str());
    }

    static std::string Compact(json_t *v)
    {
        char *t = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS);
        std::string s = t ? t : "";
        Jansson_config_free(t);
        return s;
    }
    long Unit(const char *key) const { return (long)json_integer_value(json_object_get(unitResult, key)); }
    long Peer(const char *key) const { return (long)json_integer_value(json_object_get(peer, key)); }
    std::string PeerText(const char *path) const
    {
        return JSON_getString(peer, path, "<none>", nullptr);
    }
    int LogCount(const std::string &piece) const
    {
        int n = 0;
        for (size_t at = logText.find(piece); at != std::string::npos; at = logText.find(piece, at + 1))
            n++;
        return n;
    }

    // What must hold after every run.
    void ExpectTheUnitCarriedOn()
    {
        EXPECT_EQ(json_object_get(peer, "error"), nullptr) << PeerText("error");
        EXPECT_TRUE(json_is_true(json_object_get(peer, "probe_answered"))) << "a request after the run is answered";
        EXPECT_EQ(1, Peer("accepted")) << "the first link carried the whole run";
        EXPECT_TRUE(json_is_true(json_object_get(unitResult, "idle")));
        EXPECT_EQ(0, Unit("forcedReconnects"));
        EXPECT_LE(Unit("longestGapMs"), kHeartbeatGapMs) << "the heartbeat went on";
        EXPECT_LE(Unit("peakKB") - Unit("idleKB"), kMemoryBoundKB) << "memory above the idle figure";
        EXPECT_LE(Unit("logEnd") - Unit("logIdle"), kLogBoundBytes) << "log growth";
        // A loose bound only: a message that held the loop for seconds (an
        // inflated bomb did, for 16.8 s) shows here; timings are benchmarks'.
        EXPECT_LT(json_number_value(json_object_get(unitResult, "longestPassMs")), 3000.0);
    }

    void TearDownRun()
    {
        json_decref(peer);
        json_decref(unitResult);
        peer = unitResult = nullptr;
    }

    std::string program, token, unit, logText;
    uint64_t wallStart = 0;
    json_t *peer = nullptr;
    json_t *unitResult = nullptr;
};

}  // namespace

TEST_F(VeskControllerHostile, ASecondOfRandomBytes)
{
    Run("garbage");
    ExpectTheUnitCarriedOn();
    TearDownRun();
}

TEST_F(VeskControllerHostile, AThousandFramesWithABadHeadCRC)
{
    Run("bad_head_crc");
    ExpectTheUnitCarriedOn();
    EXPECT_LE(LogCount("DataLink Header CRC Failed!"), 1 + Unit("runMs") / 1000);
    TearDownRun();
}

TEST_F(VeskControllerHostile, MalformedNetworkHeadersOfEveryKind)
{
    Run("bad_headers");
    ExpectTheUnitCarriedOn();
    TearDownRun();
}

TEST_F(VeskControllerHostile, TwoThousandSegmentOpeningsAnnouncingUpToAMebibyte)
{
    Run("segment_opens");
    ExpectTheUnitCarriedOn();
    json_t *openings = json_object_get(peer, "openings");
    // Never more than the unit's bound of transfers at once, nor more bytes
    // in them; the other openings are denied, or dropped unanswered once the
    // answers to this peer fill their share of the queue (a transfer that
    // has timed out makes room for a later one).
    EXPECT_LE(Unit("mostTransfers"), (long)wComSegmentReceiver_TRANSFERS);
    EXPECT_LE(Unit("mostHeldBytes"), (long)wComSegmentReceiver_BYTES);
    EXPECT_GT(json_integer_value(json_object_get(openings, "denied")), 0);
    EXPECT_GT(json_integer_value(json_object_get(openings, "denied")) +
                  json_integer_value(json_object_get(openings, "other")),
              2000 - 4 * (long)wComSegmentReceiver_TRANSFERS);
    TearDownRun();
}

TEST_F(VeskControllerHostile, CompressedBombs)
{
    Run("bombs");
    ExpectTheUnitCarriedOn();
    json_t *bombs = json_object_get(peer, "bombs");
    auto outcome = [&](const char *name) {
        const char *text = json_string_value(json_array_get(json_object_get(bombs, name), 1));
        return std::string(text ? text : "<none>");
    };
    // Too large for the largest body: refused at the opening (TooLarge).
    EXPECT_EQ("denied 2", outcome("100 KiB to 100 MiB"));
    EXPECT_EQ("denied 2", outcome("1 MB to 1 GiB"));
    // Within it: taken, and refused once its text passes the largest body.
    EXPECT_EQ("accepted", outcome("64 KiB to 64 MiB, declared 64 KiB"));
    EXPECT_EQ("accepted", outcome("64 KiB to 64 MiB, declared 64 MiB"));
    EXPECT_GE(LogCount("Decompression failed! Code: -5") + LogCount("JSON body of 67108872 bytes is larger"), 1);
    TearDownRun();
}

TEST_F(VeskControllerHostile, WideJSONBodies)
{
    Run("many_keys");
    ExpectTheUnitCarriedOn();
    json_t *wide = json_object_get(peer, "wide");
    const char *key;
    json_t *value;
    json_object_foreach(wide, key, value) {
        SCOPED_TRACE(key);
        EXPECT_STREQ(std::string(key).find("478 KB") == 0 ? "denied 2" : "accepted", json_string_value(value));
    }
    TearDownRun();
}

TEST_F(VeskControllerHostile, ABurstOfTenThousandDiscovers)
{
    Run("burst");
    ExpectTheUnitCarriedOn();
    EXPECT_GT(Peer("answered"), 0);
    TearDownRun();
}

TEST_F(VeskControllerHostile, TwoThousandDiscoversAtTheRateTheUnitServes)
{
    Run("paced");
    ExpectTheUnitCarriedOn();
    EXPECT_EQ(2000, Peer("sent"));
    EXPECT_EQ(2000, Peer("answered"));
    std::printf("[ hostile  ] served %ld answers in %ld ms of the unit's clock\n", Peer("answered"), Unit("runMs"));
    TearDownRun();
}

// Four new requests for every answer: the flood keeps pace with the unit
// at four times what it serves, for the whole run, and the unit's own
// heartbeat goes on through it.
TEST_F(VeskControllerHostile, TwoThousandDiscoversAtFourTimesTheRateTheUnitServes)
{
    Run("overload");
    ExpectTheUnitCarriedOn();
    EXPECT_EQ(2000, Peer("sent"));
    EXPECT_GT(Peer("answered"), 2000 / 8);
    TearDownRun();
}

TEST_F(VeskControllerHostile, AFloodOfSignRequests)
{
    Run("sign_flood", "{\"unit_key\": \"" + UnitKeyHex() + "\"}");
    ExpectTheUnitCarriedOn();
    EXPECT_EQ(Peer("probes_sent"), Peer("probes_answered")) << "Discover probes among the Signs";
    // One a second of the unit's clock at most; the rest get no answer.
    EXPECT_LE(Peer("signed"), 1 + Unit("runMs") / 1000);
    EXPECT_GE(Peer("signed"), 1);
    EXPECT_EQ(0, Peer("busy"));
    EXPECT_EQ(Peer("signed"), Peer("signatures_verified")) << "each answer carries the whole 256-byte signature";
    EXPECT_EQ("[[258,0]]", Compact(json_object_get(peer, "sign_layouts")));
    TearDownRun();
}

TEST_F(VeskControllerHostile, UTCBroadcastsOfTimesNoClockCanHold)
{
    const uint64_t sane = wallStart + 3600000;
    Run("utc", "{\"now_ms\": " + std::to_string(sane) + "}");
    ExpectTheUnitCarriedOn();
    // The sane time set the unit's clock, which then took a two-minute step
    // and refused one of two hours; none of the others moved it.
    EXPECT_EQ(2, Unit("wallSteps"));
    EXPECT_EQ((long)(sane + 120000), Unit("lastStepMs"));
    EXPECT_GE(LogCount("UTC broadcast of "), 2);
    TearDownRun();
}

TEST_F(VeskControllerHostile, AnswersWhoseIdsNoSegmentedTransferCanCarry)
{
    Run("long_ids");
    ExpectTheUnitCarriedOn();
    EXPECT_EQ(0, LogCount("wComSegmentSender error!"));
    const int refused = LogCount("is too long for a segmented transfer");
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 1 + Unit("runMs") / 1000);
    TearDownRun();
}
