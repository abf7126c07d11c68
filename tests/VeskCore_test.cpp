// Tests of the core object: start-up, work passes on the manual clock, the
// restart deadline, the time zone, shutdown and a second start in one process.

#include "VeskCore.h"
#include "Libs/Button.h"

#include "Libs/Args.h"
#include "Libs/ComID.h"
#include "Libs/EventHooks.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The same six bytes come back as the last twelve digits of the expected device id,
// "0242ac110007", so changing them means changing those strings too.
const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x07};

// Every log line, so a test can see what the core said.
std::vector<std::string> &s_Lines = g_TestLog_TagLines;
// Both names are references to the shared test log, not copies, so clearing s_Lines empties the
// list that the sink fills.
VLog_Sink &s_Capture = g_TestLog_TagSink;


// The stored configuration with every copy the loader could fall back to.
void RemoveConfigFiles()
{
    // All four names have to go, because one leftover copy could bring back the settings of an
    // earlier test or table row. A file that is not there makes std::remove fail, and that result
    // is ignored on purpose. The names are relative, so they refer to the current directory.
    for (const char *name : {"config.json", "config.json.tmp", "config.json.bak", "config.json.corrupt"})
        std::remove(name);
}

std::string Root()
{
    return Platform_GetRoot();
}

// A fresh data volume and command line for every test; the core is disposed
// and the process's time zone put back afterwards.
class VeskCoreTest : public ::testing::Test {
protected:
    // The order matters: the log is started before the sink is added, and the captured lines are
    // cleared last so that counts begin with the test itself. SetUp does not start the core,
    // because many tests first write a config.json or choose a command line that VeskCore_Init has
    // to see.
    void SetUp() override
    {
        RemoveConfigFiles();
        fs::create_directories(Root());
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        s_Lines.clear();
        SetArgs({});
        // Time in these tests comes from the manual clock, so a real sleep in the throttled worker
        // would only slow the run down.
        g_StateMachineWorker_Hooks.sleep = NoSleep;
    }

    // The core goes first, while the arguments and the log it was started with still exist. Many
    // tests have already disposed the core by then, so this relies on a repeated VeskCore_Dispose
    // doing nothing.
    void TearDown() override
    {
        VeskCore_Dispose();
        g_StateMachineWorker_Hooks.sleep = nullptr;
        Args_Dispose();
        VLog_Shutdown();
        // The first work pass changes TZ for the whole process. Setting the variable is not enough
        // on its own: tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // The command line the core reads its cloud router from.
    void SetArgs(std::vector<std::string> args)
    {
        // The old arguments are released before m_args is overwritten, since the assignment
        // destroys the strings that the previous argv pointed into.
        Args_Dispose();
        m_args = {"VeskCore"};
        m_args.insert(m_args.end(), args.begin(), args.end());
        m_argv.clear();
        // Pointers are taken only once m_args is complete; adding a string later could move the
        // others and leave these pointers dangling.
        for (std::string &a : m_args)
            m_argv.push_back(a.data());
        // The closing null follows the argv convention and is not counted. With one extra argument
        // argc is 2, while m_argv holds three entries.
        m_argv.push_back(nullptr);
        Args_Init((int)m_args.size(), m_argv.data());
    }

    // It is static so that it can be assigned to the worker's hook as a plain function pointer,
    // without an object.
    static void NoSleep(unsigned) {}

    // m_argv points into these strings, so both live in the fixture and last until TearDown has
    // called Args_Dispose.
    std::vector<std::string> m_args;
    std::vector<char *> m_argv;
};

// ---- start-up -------------------------------------------------------------------------------

TEST_F(VeskCoreTest, InitBuildsTheDeviceIdFromTheHardwareTypeIndexAndMac)
{
    // The index has to be in the file before the start, because Init builds the id from it: index
    // 7 becomes the second group, "0007", and kMac fills the last group.
    ASSERT_TRUE(Test_WriteFile("config.json",
                               R"J({"version": 1, "index": 7, "network": "UUID(11111111-2222-3333-4444-555555555555)"})J"));
    EXPECT_EQ(VeskCore_Init(kMac), 0);
    EXPECT_STREQ(ComID_ToString(&g_VeskCore.deviceId), "a3d1e733-0007-0000-0000-0242ac110007");

    // The configuration is loaded and names the unit by its device id.
    ASSERT_NE(g_VeskCore.config, nullptr);
    // The file written above has no "id" member, so this value can only have been put into the
    // loaded configuration by Init.
    EXPECT_STREQ(JSON_getString(g_VeskCore.config, "id", "", nullptr), "a3d1e733-0007-0000-0000-0242ac110007");
    EXPECT_EQ(g_VeskCore.networkId.type, ComValue_Type_UUID);
    EXPECT_STREQ(ComValue_ToString(&g_VeskCore.networkId), "UUID(11111111-2222-3333-4444-555555555555)");
    VeskCore_Dispose();

    // Without a MAC the last six bytes of the hardware type stand in.
    RemoveConfigFiles();
    // Removing the files also removed the index 7, so the second group falls back to "0000". The
    // first group stays the same as in the first half.
    EXPECT_EQ(VeskCore_Init(nullptr), 0);
    EXPECT_STREQ(ComID_ToString(&g_VeskCore.deviceId), "a3d1e733-0000-0000-0000-15393e262402");
}

TEST_F(VeskCoreTest, InitPreparesTheVolumeAndStartsInAClearState)
{
    EXPECT_EQ(VeskCore_Init(kMac), 0);
    EXPECT_TRUE(fs::is_directory("tmp"));
    // The unit's certificate folder is one of its absolute paths: under the root.
    EXPECT_TRUE(fs::is_directory(Root() + "/etc/vesk/certs"));
    // SetUp removed every stored copy, so a config.json found here was written by Init from its
    // defaults.
    EXPECT_TRUE(fs::exists("config.json"));

    EXPECT_EQ(g_VeskCore.restart, 0);
    // Zero means that no restart is pending; it is not a point in time.
    EXPECT_EQ(g_VeskCore.restartDeadline, 0u);
    EXPECT_EQ(g_VeskCore.timezoneApplied, 0);
    EXPECT_EQ(g_VeskCore.cloudDataPushed, 0);
    // The push time is an absolute reading of the monotonic clock, 30000 ms after the start, not a
    // remaining delay.
    EXPECT_EQ(g_VeskCore.cloudDataPushTime, kTestMonoStartMs + 30000);
    // The core session is open on the unit's network, and the home network joined.
    EXPECT_NE(g_VeskCore.session, nullptr);
    EXPECT_NE(g_VeskCore.homeNetwork, nullptr);
    EXPECT_EQ(g_VeskCore.publicAddress, 0u);

    // The loop is throttled towards 50 cycles a second.
    const StateMachineWorkerThrottle &t = g_StateMachineWorker.throttle;
    EXPECT_EQ(t.enabled, 1);
    EXPECT_EQ(t.target, 50);
    EXPECT_EQ(t.tolerance, 5);
    EXPECT_EQ(t.step, 10);
    EXPECT_EQ(t.period, 1000u);
    EXPECT_EQ(t.sleepUs, 100u);
}

TEST_F(VeskCoreTest, MissingModulesAreReportedOnceAndTheCoreStillRuns)
{
    EXPECT_EQ(VeskCore_Init(kMac), 0);
    // Fifty passes of 1000 ms cover 50 seconds, so the cloud push due at 30 seconds falls inside
    // the run and anything it reports is counted as well.
    for (int i = 0; i < 50; i++) {
        PlatformClock_Advance(1000);
        VeskCore_Work();
    }
    struct Row {
        const char *tag;
        const char *operation;
    };
    const Row rows[] = {
        {"OTA|", "OTA_Initialize"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.operation);
        // The text searched for is "OTA|OTA_Initialize: ". Together with the two counts below it
        // shows that this is the one missing-module report and also the only line under the OTA
        // tag.
        EXPECT_EQ(TestLog_CountTagLines(std::string(row.tag) + row.operation + ": "), 1);
    }
    // Each missing module is reported once, however often it is called.
    EXPECT_EQ(TestLog_CountTagLines("is not available in this build"), 1);
    EXPECT_EQ(TestLog_CountTagLines("OTA|"), 1);
    // The unit has its device key, but its public key file is not signed by
    // the master: it runs on without attestation, and says so once.
    EXPECT_EQ(TestLog_CountTagLines("OwnerTrust|❌ OwnerTrust: device attestation cert missing/invalid (-4) — unit is "
                                    "outside PP §15 assurance"),
              1);
    // The home network is joined without a failure.
    EXPECT_EQ(TestLog_CountTagLines("VeskCore_HomeNetwork_Join"), 0);
    EXPECT_EQ(TestLog_CountTagLines("Home network"), 0);
}

TEST_F(VeskCoreTest, MacAddressIsReadFromTheRootsSysfs)
{
    struct Row {
        const char *name;
        const char *content;  // none: no file
        int result;
        uint8_t mac[6];
    };
    const Row rows[] = {
        {"plain", "02:42:ac:11:00:02\n", 0, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
        {"upper case, no line end", "DE:AD:BE:EF:00:01", 0, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}},
        {"no file", nullptr, -1, {0}},
        {"empty", "", -1, {0}},
        {"too short", "02:42:ac:11:00\n", -1, {0}},
        {"not hex", "zz:42:ac:11:00:02\n", -1, {0}},
        {"trailing junk", "02:42:ac:11:00:02x\n", -1, {0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The whole tree is removed before each row. Otherwise the "no file" row would find the
        // address left by the row before it and succeed.
        fs::remove_all(Root() + "/sys");
        if (row.content) {
            fs::create_directories(Root() + "/sys/class/net/eth0");
            ASSERT_TRUE(Test_WriteFile(Root() + "/sys/class/net/eth0/address", row.content));
        }
        // The nines are a marker that differs from the first byte of every row's input. The "too
        // short" and "trailing junk" rows begin with a valid 02, so a parser that stored bytes
        // while still reading would leave 2 in mac[0] and be caught below.
        uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(get_mac_address("eth0", mac), row.result);
        if (row.result == 0) {
            EXPECT_EQ(std::memcmp(mac, row.mac, 6), 0);
        } else {
            EXPECT_EQ(mac[0], 9);  // untouched on failure
        }
    }
    fs::remove_all(Root() + "/sys");

    // Interface names are cut to 15 characters, as the kernel's are.
    fs::create_directories(Root() + "/sys/class/net/abcdefghijklmno");
    ASSERT_TRUE(Test_WriteFile(Root() + "/sys/class/net/abcdefghijklmno/address", "00:11:22:33:44:55\n"));
    uint8_t mac[6];
    // The name passed has 26 letters while the folder carries just the first 15,
    // "abcdefghijklmno". The call can find the file only if it cuts the name before building the
    // path.
    EXPECT_EQ(get_mac_address("abcdefghijklmnopqrstuvwxyz", mac), 0);
    EXPECT_EQ(mac[5], 0x55);
    EXPECT_EQ(get_mac_address(nullptr, mac), -1);
    fs::remove_all(Root() + "/sys");
}

TEST_F(VeskCoreTest, CloudRouterComesFromTheCommandLine)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *host;
        uint16_t port;
    };
    // Both "=" and ":" separate a name from its value, and an empty value counts as not given.
    // Host and port fall back independently of each other. A port above 65535 is cut rather than
    // refused: 70000 & 0xffff gives 4464.
    const Row rows[] = {
        {"defaults", {}, VeskCore_CLOUD_ROUTER_HOST, 8080},
        {"port given", {"rp-router-port=9000"}, VeskCore_CLOUD_ROUTER_HOST, 9000},
        {"host given", {"rp-router:router.test"}, "router.test", 8080},
        {"both", {"rp-router=127.0.0.1", "rp-router-port:12345"}, "127.0.0.1", 12345},
        {"empty values", {"rp-router=", "rp-router-port="}, VeskCore_CLOUD_ROUTER_HOST, 8080},
        {"port cut to 16 bits", {"rp-router-port=70000"}, VeskCore_CLOUD_ROUTER_HOST, 70000 & 0xffff},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetArgs(row.args);
        const char *host = nullptr;
        uint16_t port = 0;
        // The core is not started in this test, so the answer has to come from the command line
        // and the built-in defaults alone. The null host and zero port set above make sure that
        // the call itself fills in the defaults.
        VeskCore_GetCloudRouter(&host, &port);
        ASSERT_NE(host, nullptr);
        EXPECT_STREQ(host, row.host);
        EXPECT_EQ(port, row.port);
    }
}

TEST_F(VeskCoreTest, ResolverComesFromTheCommandLine)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        uint32_t address;
        uint16_t port;
    };
    const Row rows[] = {
        {"default (loopback in tests)", {}, 0x7F000001u, 9},
        {"address", {"dns-server=127.0.0.53"}, 0x7F000035u, 9},
        {"address and port", {"dns-server=127.0.0.2:5353"}, 0x7F000002u, 5353},
        {"not an address", {"dns-server=resolver.example"}, 0x7F000001u, 9},
        {"octet out of range", {"dns-server=127.0.0.256"}, 0x7F000001u, 9},
        {"port zero", {"dns-server=127.0.0.2:0"}, 0x7F000001u, 9},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetArgs(row.args);
        // The resolver is looked at after a full start, so each row needs its own Init with the
        // new arguments and a Dispose before the next one.
        ASSERT_EQ(VeskCore_Init(kMac), 0);
        ASSERT_NE(g_Vesk_DNSClient, nullptr);
        EXPECT_EQ(g_Vesk_DNSClient->serverAddress, row.address);
        EXPECT_EQ(g_Vesk_DNSClient->serverPort, row.port);
        VeskCore_Dispose();
    }
}

// ---- work pass ------------------------------------------------------------------------------

TEST_F(VeskCoreTest, WorkReturnsTheTimeOfThePass)
{
    VeskCore_Init(kMac);
    EXPECT_EQ(VeskCore_Work(), kTestMonoStartMs);
    PlatformClock_Advance(1234);
    EXPECT_EQ(VeskCore_Work(), kTestMonoStartMs + 1234);
}

TEST_F(VeskCoreTest, CloudDataIsPushedOnce30SecondsAfterStart)
{
    VeskCore_Init(kMac);
    PlatformClock_Advance(29999);
    VeskCore_Work();
    EXPECT_EQ(g_VeskCore.cloudDataPushed, 0);
    // One more millisecond reaches exactly 30000, so the limit itself already counts as due.
    PlatformClock_Advance(1);
    VeskCore_Work();
    EXPECT_EQ(g_VeskCore.cloudDataPushed, 1);
    VeskCore_Dispose();

    // VeskCore_CheckOTA takes the delayed push off the list.
    VeskCore_Init(kMac);
    // The clock stands still and no pass runs in this half, so the flag can only come from this
    // call.
    VeskCore_CheckOTA();
    EXPECT_EQ(g_VeskCore.cloudDataPushed, 1);
}

// ---- restart --------------------------------------------------------------------------------

TEST_F(VeskCoreTest, RestartFlagIsSetOnTheFirstPassAtOrAfterTheDeadline)
{
    // Each step moves the clock, then makes the request if there is one, then runs a pass. A
    // request is therefore visible to the pass of its own step, which is why the zero-delay row
    // expects the flag at once.
    struct Step {
        uint64_t advance;  // ms before the step
        bool request;      // VeskCore_Reboot in this step, before the pass
        uint64_t delay;
        int reason;
        uint8_t restart;   // the flag after the pass
    };
    struct Row {
        const char *name;
        std::vector<Step> steps;
        int reason;  // the reason kept at the end
    };
    // In the third row the first request sets the deadline to 4000 ms after the start. At 2000 ms
    // the second moves it to 7000, so the passes at 4000 and 6999 leave the flag clear and the one
    // at 7000 sets it. Reason 6 has replaced 3. The last step of the first row shows that the flag
    // stays set on later passes.
    const Row rows[] = {
        {"4000 ms", {{0, true, 4000, 3, 0}, {3999, false, 0, 0, 0}, {1, false, 0, 0, 1}, {10000, false, 0, 0, 1}}, 3},
        {"a late pass still sees it", {{0, true, 4000, 3, 0}, {60000, false, 0, 0, 1}}, 3},
        {"a second request moves the deadline",
         {{0, true, 4000, 3, 0}, {2000, true, 5000, 6, 0}, {2000, false, 0, 0, 0}, {2999, false, 0, 0, 0},
          {1, false, 0, 0, 1}},
         6},
        {"no request, no restart", {{0, false, 0, 0, 0}, {100000, false, 0, 0, 0}}, 0},
        {"a zero delay restarts on the next pass", {{0, true, 0, 1, 1}}, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Rows move the clock by different amounts, so it is put back before each Init and the
        // deadlines count from the same start.
        PlatformClock_SetMonotonic(kTestMonoStartMs);
        VeskCore_Init(kMac);
        for (const Step &s : row.steps) {
            PlatformClock_Advance(s.advance);
            if (s.request)
                VeskCore_Reboot(s.delay, s.reason);
            VeskCore_Work();
            EXPECT_EQ(g_VeskCore.restart, s.restart);
        }
        EXPECT_EQ(g_VeskCore.restartReason, row.reason);
        VeskCore_Dispose();
    }
}

TEST_F(VeskCoreTest, RestartDeadlineNeitherVanishesNorWraps)
{
    // At monotonic 0 a zero delay would make the deadline 0, which means none.
    PlatformClock_SetMonotonic(0);
    VeskCore_Init(kMac);
    VeskCore_Reboot(0, 1);
    // One millisecond is enough for a deadline of 1 to be reached as well as one of 0. The test
    // asks that the request is not lost, not which of the two values is stored.
    PlatformClock_Advance(1);
    VeskCore_Work();
    EXPECT_EQ(g_VeskCore.restart, 1);
    VeskCore_Dispose();

    // A huge delay must not wrap around into the past.
    PlatformClock_SetMonotonic(kTestMonoStartMs);
    VeskCore_Init(kMac);
    // Added without a check, this delay would wrap to the start time minus 11, which has already
    // passed, and the unit would restart at once. The sum is held at UINT64_MAX instead.
    VeskCore_Reboot(UINT64_MAX - 10, 2);
    EXPECT_EQ(g_VeskCore.restartDeadline, UINT64_MAX);
    PlatformClock_Advance(100000);
    VeskCore_Work();
    EXPECT_EQ(g_VeskCore.restart, 0);
}

// ---- time zone ------------------------------------------------------------------------------

// Local hour of a UTC instant under the process's time zone.
int LocalHour(time_t t)
{
    // localtime_r need not read TZ again by itself, so the hour shows whether the new rule has
    // been taken up through tzset, not just whether the variable was changed.
    struct tm tm;
    localtime_r(&t, &tm);
    return tm.tm_hour;
}

TEST_F(VeskCoreTest, TimeZoneIsAppliedOnTheFirstPass)
{
    // Two dates are needed to check the summer time part of a rule. Noon UTC is 13 in January and
    // 14 in July under the default rule, while a fixed offset would give the same hour for both.
    const time_t january = 1767268800;  // 2026-01-01T12:00:00Z
    const time_t july = 1782907200;     // 2026-07-01T12:00:00Z
    struct Row {
        const char *name;
        const char *config;  // none: no file
        const char *tz;
        int januaryHour;
        int julyHour;
    };
    // A missing or non-text TZ falls back to the default rule without stopping the start. In the
    // configured rule "-2" means two hours ahead of UTC, as POSIX counts the offset westwards, so
    // noon UTC becomes 14 in winter and 15 in summer.
    const Row rows[] = {
        {"default rule", nullptr, VeskCore_DEFAULT_TZ, 13, 14},
        {"no TZ in the object", R"J({"timezone": {"region": "FI"}})J", VeskCore_DEFAULT_TZ, 13, 14},
        {"configured rule", R"J({"timezone": {"TZ": "EET-2EEST,M3.5.0/3,M10.5.0/4"}})J",
         "EET-2EEST,M3.5.0/3,M10.5.0/4", 14, 15},
        {"not a text", R"J({"timezone": {"TZ": 5}})J", VeskCore_DEFAULT_TZ, 13, 14},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Init leaves a config.json behind, so without this the rows that expect defaults could
        // read the settings of the row before.
        RemoveConfigFiles();
        if (row.config) {
            ASSERT_TRUE(Test_WriteFile("config.json", row.config));
        }
        // The previous row's pass changed the zone of the whole process. Without this reset the
        // check for hour 12 before the first pass would fail from the second row on.
        setenv("TZ", "UTC", 1);
        tzset();
        VeskCore_Init(kMac);
        EXPECT_EQ(g_VeskCore.timezoneApplied, 0);
        EXPECT_EQ(LocalHour(january), 12);  // not before the first pass

        VeskCore_Work();
        EXPECT_EQ(g_VeskCore.timezoneApplied, 1);
        ASSERT_NE(getenv("TZ"), nullptr);
        EXPECT_STREQ(getenv("TZ"), row.tz);
        EXPECT_EQ(LocalHour(january), row.januaryHour);
        EXPECT_EQ(LocalHour(july), row.julyHour);
        VeskCore_Dispose();
    }
}

TEST_F(VeskCoreTest, TimeZoneIsAppliedOnlyOnce)
{
    VeskCore_Init(kMac);
    VeskCore_Work();
    ASSERT_STREQ(getenv("TZ"), VeskCore_DEFAULT_TZ);

    // A rule that arrives later is the "Write" method's business, not the loop's.
    json_t *patch = json_pack("{s:{s:s}}", "timezone", "TZ", "UTC0");
    ASSERT_EQ(VeskCore_UpdateConfig(patch), 0);
    json_decref(patch);
    for (int i = 0; i < 5; i++) {
        PlatformClock_Advance(1000);
        VeskCore_Work();
    }
    EXPECT_STREQ(getenv("TZ"), VeskCore_DEFAULT_TZ);
}

// ---- shutdown and a second start ----------------------------------------------------------------

int TaskRuns = 0;
// The count is kept in a global, which the test sets to zero before each stretch it wants to
// measure.
int CountingTask(StateMachineTask *, uint64_t)
{
    TaskRuns++;
    return 0;
}

TEST_F(VeskCoreTest, InitWorkDisposeAndInitAgainInOneProcess)
{
    // The baseline is taken before the first Init, so every round must return to the same number.
    // A leak of even one block per start would fail in the first round.
    const int32_t before = g_WAllocator_Test.live;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(VeskCore_Init(kMac), 0);
        TaskRuns = 0;
        ASSERT_NE(StateMachineWorker_CreateTask(nullptr, CountingTask, "counting", nullptr), nullptr);
        uint64_t last = 0;
        // A hundred passes of 500 ms make 50 seconds, enough to get past the cloud push at 30
        // seconds in every round.
        for (int i = 0; i < 100; i++) {
            PlatformClock_Advance(500);
            last = VeskCore_Work();
        }
        EXPECT_GT(last, 0u);
        EXPECT_GT(TaskRuns, 0);  // the worker really runs in the core's pass
        EXPECT_EQ(g_VeskCore.cloudDataPushed, 1);
        EXPECT_EQ(g_VeskCore.timezoneApplied, 1);

        VeskCore_Dispose();
        EXPECT_EQ(g_VeskCore.config, nullptr);
        // Nothing of the core is left allocated.
        EXPECT_EQ(g_WAllocator_Test.live, before);
        // A pass after shutdown runs nothing and does not fall over.
        TaskRuns = 0;
        // After shutdown the pass returns 0 instead of the clock's time. The test does not remove
        // the counting task itself, so a count that stays at 0 shows that Dispose stopped it.
        EXPECT_EQ(VeskCore_Work(), 0u);
        EXPECT_EQ(TaskRuns, 0);
        VeskCore_Dispose();  // twice is harmless
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The stored configuration survives the restarts: the network id stays.
    VeskCore_Init(kMac);
    // The text is copied into a string because the core it belongs to is disposed before the
    // comparison. The test gave no network of its own, so finding the same id after the next Init
    // means that it was read back from the stored file.
    std::string network = ComValue_ToString(&g_VeskCore.networkId);
    VeskCore_Dispose();
    VeskCore_Init(kMac);
    EXPECT_EQ(network, ComValue_ToString(&g_VeskCore.networkId));
}

TEST_F(VeskCoreTest, DisposeWithoutInitIsHarmless)
{
    VeskCore_Dispose();
    VeskCore_Dispose();
    EXPECT_EQ(g_VeskCore.config, nullptr);
}

// ---- push button ------------------------------------------------------------------------------

TEST_F(VeskCoreTest, OneButtonAtATime)
{
    Button first, second;
    ASSERT_EQ(Button_Initiate(&first, 1, 500), 0);
    ASSERT_EQ(Button_Initiate(&second, 2, 500), 0);
    Button *a = &first;
    Button *b = &second;
    VeskCore_Init(kMac);

    // The results tell the cases apart: -1 for a null button, -2 when the slot does not allow the
    // request. Registering fails with -2 while any button is held, even the same one.
    // Unregistering gives -2 for a button that is not the current one and leaves the current one
    // in place.
    EXPECT_EQ(VeskCore_RegisterButton(nullptr), -1);
    EXPECT_EQ(VeskCore_RegisterButton(a), 0);
    EXPECT_EQ(g_VeskCore.button, a);
    EXPECT_EQ(VeskCore_RegisterButton(b), -2);
    EXPECT_EQ(VeskCore_RegisterButton(a), -2);
    EXPECT_EQ(VeskCore_UnregisterButton(nullptr), -1);
    EXPECT_EQ(VeskCore_UnregisterButton(b), -2);
    EXPECT_EQ(g_VeskCore.button, a);
    EXPECT_EQ(VeskCore_UnregisterButton(a), 0);
    EXPECT_EQ(g_VeskCore.button, nullptr);
    EXPECT_EQ(VeskCore_UnregisterButton(a), -2);
    EXPECT_EQ(VeskCore_RegisterButton(b), 0);
    // The core holds a pointer to the caller's button, not a copy. The button is therefore
    // unregistered before it is disposed and before the local variable goes out of scope.
    EXPECT_EQ(VeskCore_UnregisterButton(b), 0);
    Button_Dispose(a);
    Button_Dispose(b);
}

// ---- sessions -------------------------------------------------------------------------------------

TEST_F(VeskCoreTest, NoCoreSessionMeansNoSpawn)
{
    // Before the core starts there is no core session to spawn from.
    ComValue name;
    ASSERT_GT(ComValue_Parse("STRING(Services)", &name), 0);
    wComSession *child = nullptr;
    // A failed spawn leaves the output pointer null, so both calls below pass null and check that
    // closing a session that does not exist is tolerated.
    EXPECT_NE(VeskCore_SpawnSession(&name, "ad12608c-d1be-4e02-bdfc-3ba71151f3c6", &child), 0);
    EXPECT_EQ(child, nullptr);
    VeskCore_UnSpawnSession(child);
    VeskCore_UnSpawnSession(nullptr);
}

int s_HookAnswer = 0;
int s_HookCalls = 0;
void *s_HookData = nullptr;
// It records the call and the data pointer, and returns whatever answer the current table row has
// set.
int CoreListener(EventHooks *, int32_t, EventHook *, void *data)
{
    s_HookCalls++;
    s_HookData = data;
    return s_HookAnswer;
}

TEST_F(VeskCoreTest, EncryptedSpawnIsOfferedToTheCoresListeners)
{
    VeskCore_Init(kMac);
    ASSERT_NE(EventHooks_HookEvent(&g_VeskCore.events, VeskCore_Event_EncryptedSpawn, nullptr, CoreListener),
              nullptr);
    int token = 0;
    struct Row {
        const char *name;
        int32_t sessionEvent;
        int answer;
        int result;
        int calls;
    };
    // Session event 0 is the one passed on to the listeners, and an answer of exactly 3 refuses
    // the spawn; every other answer in the table, negative ones included, accepts it. The last two
    // rows keep the answer at 3, so an event passed on by mistake would show in both the result
    // and the call count.
    const Row rows[] = {
        {"refused with 3", 0, 3, -1, 1},
        {"other answers accept", 0, 2, 0, 1},
        {"negative answers accept too", 0, -5, 0, 1},
        {"no answer", 0, 0, 0, 1},
        {"other session events pass by", 2, 3, 0, 0},
        {"disposal passes by", 8, 3, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_HookAnswer = row.answer;
        s_HookCalls = 0;
        s_HookData = nullptr;
        EXPECT_EQ(VeskCore_SessionEvent(nullptr, row.sessionEvent, nullptr, &token), row.result);
        EXPECT_EQ(s_HookCalls, row.calls);
        if (row.calls) {
            // Comparing addresses shows that the listener gets the caller's own data pointer, not
            // a copy of what it points to.
            EXPECT_EQ(s_HookData, &token);
        }
    }
    // The listener is still hooked and still set to answer 3 from the last row, yet the home
    // session's handler returns 0 even for event 0.
    for (int32_t event : {0, 1, 2, 8})
        EXPECT_EQ(VeskCore_HomeSessionEvent(nullptr, event, nullptr, &token), 0);
}

// ---- cloud data --------------------------------------------------------------------------------------

TEST_F(VeskCoreTest, CloudDataDocument)
{
    ASSERT_TRUE(Test_WriteFile("config.json", R"J({"version": 1, "name": "Boiler room",
        "network": "UUID(11111111-2222-3333-4444-555555555555)", "location": {"lat": 60.2, "lon": 24.9}})J"));
    VeskCore_Init(kMac);
    json_t *doc = json_object();
    EXPECT_EQ(VeskCore_FillCloudData(doc, ""), 0);

    EXPECT_STREQ(JSON_getString(doc, "network", "", nullptr), "UUID(11111111-2222-3333-4444-555555555555)");
    EXPECT_STREQ(JSON_getString(doc, "name", "?", nullptr), "Boiler room");
    EXPECT_DOUBLE_EQ(JSON_getDouble(doc, "location/lat", 0, nullptr), 60.2);
    // The fallback "?" separates an absent member from an empty one: the configuration has no
    // mail, but the document must still carry it as an empty text.
    EXPECT_STREQ(JSON_getString(doc, "mail", "?", nullptr), "");
    EXPECT_EQ(JSON_getInt(doc, "software", 0, nullptr), 132397);
    int32_t error = 0;
    // The fallback is -1 and the error is checked too, so the 0 has to be a number really stored
    // in the document and not the result of a failed lookup.
    EXPECT_EQ(JSON_getInt(doc, "publicIP", -1, &error), 0);
    EXPECT_EQ(error, 0);
    // No address besides "lo": no "localIPs" at all.
    EXPECT_EQ(json_object_get(doc, "localIPs"), nullptr);
    // The location is a copy: the document does not share the configuration's.
    EXPECT_NE(json_object_get(doc, "location"), JSON_getObject(g_VeskCore.config, "location"));

    // A later fill drops what the unit no longer has.
    EXPECT_EQ(VeskCore_FillCloudData(doc, "10.0.0.2,192.168.1.20"), 0);
    EXPECT_STREQ(JSON_getString(doc, "localIPs", "", nullptr), "10.0.0.2,192.168.1.20");
    // A JSON null in the patch takes the location out of the configuration. The same document is
    // then filled again, so the old "location" and "localIPs" must be actively removed, not just
    // left unwritten.
    json_t *patch = json_pack("{s:n}", "location");
    ASSERT_EQ(VeskCore_UpdateConfig(patch), 0);
    json_decref(patch);
    EXPECT_EQ(VeskCore_FillCloudData(doc, nullptr), 0);
    EXPECT_EQ(json_object_get(doc, "location"), nullptr);
    EXPECT_EQ(json_object_get(doc, "localIPs"), nullptr);

    // Exactly these members, as the cloud expects them.
    std::set<std::string> keys;
    const char *key;
    json_t *value;
    json_object_foreach(doc, key, value) keys.insert(key);
    // Comparing the whole set catches an extra member as well as a missing one, whatever their
    // order.
    EXPECT_EQ(keys, (std::set<std::string>{"network", "name", "mail", "software", "publicIP"}));

    EXPECT_EQ(VeskCore_FillCloudData(nullptr, ""), -1);
    json_t *array = json_array();
    EXPECT_EQ(VeskCore_FillCloudData(array, ""), -1);
    json_decref(array);
    json_decref(doc);
}

TEST_F(VeskCoreTest, LocalAddressesMatchTheKernelsList)
{
    char list[1024];
    int count = VeskCore_CollectLocalAddresses(list, sizeof list);
    ASSERT_GE(count, 0);
    std::set<std::string> ours;
    std::stringstream ss(list);
    for (std::string item; std::getline(ss, item, ',');)
        ours.insert(item);
    // The set drops duplicates, so equal sizes also mean that no address is listed twice. With no
    // addresses the text is empty, the loop adds nothing, and both sides are 0.
    EXPECT_EQ((int)ours.size(), count);

    // Python asks the kernel for each interface's primary IPv4 address.
    const char *program = R"(
import socket, fcntl, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _, name in socket.if_nameindex():
    if name == 'lo':
        continue
    try:
        r = fcntl.ioctl(s.fileno(), 0x8915, struct.pack('256s', name.encode()[:15]))
    except OSError:
        continue
    print(socket.inet_ntoa(r[20:24]))
)";
    int code = -1;
    // The script skips "lo" and any interface for which the request fails, such as one without an
    // IPv4 address. It reads the four address bytes at offset 20 of the reply, after the 16-byte
    // name and the family and port fields.
    std::string out = Test_RunPython(program, "", &code);
    ASSERT_EQ(code, 0);
    std::stringstream py(out);
    for (std::string line; std::getline(py, line);) {
        if (!line.empty()) {
            // The check goes one way only. An interface can have several addresses while the
            // script prints one for each, so the core's list may be longer.
            EXPECT_TRUE(ours.count(line)) << line << " missing from \"" << list << "\"";
        }
    }

    // Room is respected; what does not fit is left out.
    char tiny[1];
    // One byte has room for the terminator alone, so the count is 0 and the text is empty. That is
    // a valid result, unlike the null buffer and the zero size below, which return -1.
    EXPECT_EQ(VeskCore_CollectLocalAddresses(tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(VeskCore_CollectLocalAddresses(nullptr, 16), -1);
    EXPECT_EQ(VeskCore_CollectLocalAddresses(list, 0), -1);
}

// ---- factory reset and placeholders ---------------------------------------------------------------------

TEST_F(VeskCoreTest, FactoryResetEmptiesTheDataVolume)
{
    // Starting and stopping the core fills the volume with real files, and the reset then runs
    // with the core closed. The nested folders added below check that the reset clears whole trees
    // and not just the top level.
    VeskCore_Init(kMac);
    VeskCore_Dispose();
    fs::create_directories("apps/some/deep");
    ASSERT_TRUE(Test_WriteFile("apps/some/deep/config.json", "{}"));
    // Without this the later check for an empty volume could pass simply because nothing had been
    // there.
    ASSERT_TRUE(fs::exists("config.json"));

    EXPECT_EQ(VoskCore_FactoryReset(), 0);
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
    EXPECT_EQ(fs::current_path(), fs::path(Test_TempDir()));  // the volume itself stays
    // The root folder is created again in case it lay inside the emptied volume.
    fs::create_directories(Root());
}

TEST_F(VeskCoreTest, Placeholders)
{
    // This one returns nothing, so the check is simply that the call comes back.
    g_VC_PlaceHolder_Function_VOID();
    EXPECT_EQ(g_VC_PlaceHolder_Function_CHAR(), 0);
    EXPECT_EQ(g_VC_PlaceHolder_Function_INT(), 0);
}

}  // namespace
