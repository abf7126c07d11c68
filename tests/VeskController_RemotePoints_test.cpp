// ctest-labels: process
// Remote points between real controllers: two and three units, each a child
// process of its own (this binary again, as a peer: the controller's real
// initialisation and main loop on real clocks kept as an offset), linked over
// loopback to an independent Python router written from the wire format
// (tests/peers/rpoint_relay.py), which answers each unit's heartbeat and
// relays the units' messages to each other (those without a destination to
// every other unit). The units run with the remote-points test options: lab
// devices connected across units and driven, a pulled connection dropped,
// pings, twenty malformed variants and a forged "get" answer. Every unit has
// its device key and a device certificate signed by the test master, and
// holds the certificates of the others. Each unit ends on its own clock after
// a fixed run, reporting what its lab device saw; the test reads that and the
// unit's log.

#include <gtest/gtest.h>
#include <jansson.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Args.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "VeskController.h"
#include "VeskCore.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/tcp_LoopbackPeer.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const char kNetwork[] = "UUID(6e657477-6f72-4b00-8000-000000000042)";

struct UnitSpec {
    std::string name;  // folder and lab name
    std::string mac;   // 02:42:ac:11:00:xx
    std::vector<std::string> options;
};

std::string UnitId(const std::string &mac)
{
    std::string hex;
    for (char c : mac)
        if (c != ':')
            hex += c;
    return "a3d1e733-0000-0000-0000-" + hex;
}

// The lab point's current value text, or "".
std::string LabValue(const char *lab, const char *point)
{
    uuid id;
    RemotePoints_LabDeviceID(lab, &id);
    VirtualDevice *d = nullptr;
    VirtualPoint *p = nullptr;
    ComValue v{};
    if (VirtualManager_GetDeviceByID(id.text, &d) != 0 || VirtualDevice_GetPoint(d, point, &p) != 0 ||
        VirtualPoint_PeekValue(p, &v) != 0)
        return "";
    return ComValue_ToString(&v);
}

}  // namespace

// The unit: argv[1] its folder (data volume; its root is "root" inside),
// argv[2] the router port, argv[3] its run in ms, argv[4] its lab name, then
// its options as "name=value".
int Test_PeerMain(int argc, char **argv)
{
    if (argc < 5 || chdir(argv[1]) != 0)
        return 2;
    Platform_SetRoot((fs::path(argv[1]) / "root").c_str());
    setenv("TZ", "UTC", 1);
    tzset();
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    Platform_SetClockKind(PlatformClock_Offset);
    g_VeskCore_DefaultResolverAddress = 0x7F000001u;
    g_VeskCore_DefaultResolverPort = 9;
    // The master of the test that made the certificates.
    const std::string master = Test_ReadFile("../master.record");
    if (master.empty() || ComPublicKey_SetMasterRecord((const uint8_t *)master.data(), (uint32_t)master.size()) != 0)
        return 4;

    VLog_Initialize();
    VLog_Sink_File_Initialize(VLOG_INF);
    const std::string port = std::string("rp-router-port=") + argv[2];
    std::vector<char *> args = {argv[0], (char *)"rp-router=127.0.0.1", (char *)port.c_str(),
                                (char *)"dns-server=127.0.0.1:9"};
    for (int i = 5; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    Args_Init((int)args.size() - 1, args.data());
    if (VeskController_Init(nullptr) != 0)
        return 3;

    const uint64_t runMs = std::strtoull(argv[3], nullptr, 10);
    const char *lab = argv[4];
    const uint64_t start = SystemMonotonicMS(nullptr);
    json_t *inputs = json_array();   // every new value of the lab's "I"
    json_t *pulses = json_array();   // the value of "P" whenever it changes
    std::string lastI, lastP;
    for (uint64_t now = start; now - start < runMs; now = SystemMonotonicMS(nullptr)) {
        (void)VeskCore_Work();
        const std::string i = LabValue(lab, "I");
        if (i != lastI) {
            json_array_append_new(inputs, json_string(i.c_str()));
            lastI = i;
        }
        const std::string p = LabValue(lab, "P");
        if (p != lastP) {
            json_array_append_new(pulses, json_string(p.c_str()));
            lastP = p;
        }
    }
    json_t *result = json_pack("{s:o, s:o, s:s}", "I", inputs, "P", pulses, "O", LabValue(lab, "O").c_str());
    char *text = json_dumps(result, JSON_SORT_KEYS);
    Test_WriteFile("result.json", text ? text : "{}");
    Jansson_config_free(text);
    json_decref(result);
    VLog_FlushAll();
    VeskController_Dispose(nullptr);
    VLog_FlushAll();
    Args_Dispose();
    VLog_Shutdown();
    return 0;
}

namespace {

class VeskControllerRemotePoints : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (int i = 1; i <= 3; i++)
            (void)AuthKeys_Private(UnitId(Mac(i)), 2);
    }
    static std::string Mac(int i) { return "02:42:ac:11:00:0" + std::to_string(i); }

    void SetUp() override
    {
        program = Test_SelfProgram();
        ASSERT_FALSE(program.empty());
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        token = std::to_string(getpid()) + "-" + info->name();
        base = Test_TempDir() + "/" + info->name();
    }

    void TearDown() override
    {
        Platform_SetRoot((fs::path(Test_TempDir()) / "root").c_str());
        Test_ExpectNoSanitizerReports("sanitizer-" + token, "a unit");
        for (json_t *r : results)
            json_decref(r);
    }

    std::string Folder(const UnitSpec &u) const { return base + "/" + u.name; }

    // Every unit's folder: eth0's address, config.json on the shared network,
    // its device key and the master-signed certificates of all units.
    void Prepare(const std::vector<UnitSpec> &units)
    {
        AuthKeys_InstallMaster();
        for (const UnitSpec &u : units) {
            const std::string root = Folder(u) + "/root";
            fs::create_directories(root + "/sys/class/net/eth0");
            ASSERT_TRUE(Test_WriteFile(root + "/sys/class/net/eth0/address", u.mac + "\n"));
            json_t *config = json_pack("{s:i, s:s, s:s, s:s, s:i}", "version", 1, "id", UnitId(u.mac).c_str(),
                                       "network", kNetwork, "name", u.name.c_str(), "area", 4);
            char *text = json_dumps(config, JSON_INDENT(2));
            ASSERT_TRUE(Test_WriteFile(Folder(u) + "/config.json", text));
            Jansson_config_free(text);
            json_decref(config);
            Platform_SetRoot(root.c_str());
            fs::create_directories(Platform_Path("/etc/vesk/certs"));
            AuthKeys_WritePrivate(UnitId(u.mac), 2);  // the core keeps 2048-bit device keys
            for (const UnitSpec &other : units)
                AuthKeys_WritePublic({UnitId(other.mac), "", AuthKeys_MASTER_ID, "", 3, 1, 2, ""});
        }
        Platform_SetRoot((fs::path(Test_TempDir()) / "root").c_str());
        uint32_t length = 0;
        const uint8_t *master = ComPublicKey_GetMasterRecord(&length);
        ASSERT_TRUE(Test_WriteFile(base + "/master.record", std::string((const char *)master, length)));
    }

    // Runs the units for runMs each behind the relay, then reads their results.
    void Run(const std::vector<UnitSpec> &units, uint64_t runMs)
    {
        Prepare(units);
        TcpTestListener listening;
        ASSERT_TRUE(TcpTest_Listen(&listening));
        const int listener = listening.fd;
        const std::string port = std::to_string(listening.port);

        std::vector<pid_t> children;
        for (const UnitSpec &u : units) {
            std::vector<std::string> env = Test_ChildEnvironment(Test_Cat({Test_TempDir(), "/sanitizer-", token}));
            env.push_back("VESK_TEST_PEER=rpoints");
            std::vector<std::string> args = {program, Folder(u), port, std::to_string(runMs), u.name};
            for (const std::string &o : u.options)
                args.push_back(o);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(listener);
                Test_Exec(args, env);
            }
            children.push_back(child);
        }
        const std::string script = std::string(VESK_SOURCE_DIR) + "/tests/peers/rpoint_relay.py";
        router = Test_RunPython("import runpy, sys\nsys.argv = ['" + script + "', '" + std::to_string(listener) +
                                "', '" + std::to_string(units.size()) +
                                "']\nrunpy.run_path(sys.argv[0], run_name='__main__')\n");
        TcpTest_Close(&listening);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unit status " << status;
        }
        for (const UnitSpec &u : units) {
            json_error_t e;
            json_t *r = json_load_file((Folder(u) + "/result.json").c_str(), 0, &e);
            EXPECT_NE(nullptr, r) << u.name << " left no result";
            results.push_back(r ? r : json_object());
            logs.push_back(Test_ReadFile(Folder(u) + "/N_cur.log"));
        }
        std::printf("[ rpoints  ] router %s\n", router.c_str());
    }

    std::vector<std::string> Values(size_t unit, const char *key) const
    {
        std::vector<std::string> out;
        size_t i;
        json_t *v;
        json_array_foreach(json_object_get(results[unit], key), i, v)
            out.push_back(json_string_value(v));
        return out;
    }
    int LogCount(size_t unit, const std::string &piece) const
    {
        int n = 0;
        const std::string &log = logs[unit];
        for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1))
            n++;
        return n;
    }
    // The numbers of the I32 values, in order.
    static std::vector<long> Counts(const std::vector<std::string> &values)
    {
        std::vector<long> out;
        for (const std::string &v : values)
            if (v.rfind("I32(", 0) == 0)
                out.push_back(std::strtol(v.c_str() + 4, nullptr, 10));
        return out;
    }
    static std::string Join(const std::vector<std::string> &values)
    {
        std::string s;
        for (const std::string &v : values)
            s += v + " ";
        return s;
    }

    std::string program, token, base, router;
    std::vector<json_t *> results;
    std::vector<std::string> logs;
};

TEST_F(VeskControllerRemotePoints, APushedPointFollowsItsSourceOnTheOtherUnitEverySecond)
{
    Run({{"lab1", Mac(1), {"rp-dev=lab1", "rp-connect=lab2", "rp-drive=1"}},
         {"lab2", Mac(2), {"rp-dev=lab2", "rp-watch=1"}}},
        14000);
    // The lab is ready 3 s after start, the first announce goes at 2 s and
    // a value can only be pushed once the device is resolved: most of the
    // ten or so counts driven arrive, in order (a value that waited is
    // replaced by a newer one, so a busy machine may skip one).
    const std::vector<long> counts = Counts(Values(1, "I"));
    ASSERT_GE(counts.size(), 6u) << Join(Values(1, "I")) << "\n" << logs[0] << "\n" << logs[1];
    for (size_t i = 1; i < counts.size(); i++)
        EXPECT_LT(counts[i - 1], counts[i]) << Join(Values(1, "I"));
    const std::vector<long> driven = Counts({json_string_value(json_object_get(results[0], "O"))});
    ASSERT_EQ(1u, driven.size());
    EXPECT_GE(counts.back(), driven[0] - 1) << "the last count arrives within a second";
    // The pulse point takes the odd counts as pulses.
    const std::vector<std::string> pulses = Values(1, "P");
    EXPECT_GE(std::count(pulses.begin(), pulses.end(), "BOOL(True)"), 3) << Join(pulses);
    EXPECT_EQ(0, LogCount(1, "not signed by a device")) << logs[1];
}

TEST_F(VeskControllerRemotePoints, APulledPointFollowsUntilItIsDroppedAndItsSourceGoesStale)
{
    Run({{"lab1", Mac(1), {"rp-dev=lab1", "rp-connect-pull=lab2", "rp-pull-drop=8", "rp-watch=1"}},
         {"lab2", Mac(2), {"rp-dev=lab2", "rp-drive=1"}}},
        24000);
    const std::vector<long> counts = Counts(Values(0, "I"));
    ASSERT_GE(counts.size(), 3u) << Join(Values(0, "I")) << "\n" << logs[0];
    for (size_t i = 1; i < counts.size(); i++)
        EXPECT_LT(counts[i - 1], counts[i]);
    const long last = Counts({json_string_value(json_object_get(results[1], "O"))})[0];
    EXPECT_LE(counts.back() + 5, last) << "the pulled point stopped following";
    EXPECT_EQ(1, LogCount(0, "stale (no value for")) << logs[0];
}

TEST_F(VeskControllerRemotePoints, MalformedTrafficAndAForgedEchoLeaveThreeUnitsWorking)
{
    const std::string b = UnitId(Mac(2));
    Run({{"lab1", Mac(1), {"rp-fuzz=" + b, "rp-ping=not-a-uuid"}},
         {"lab2", Mac(2), {"rp-dev=lab2", "rp-drive=1", "rp-evil-echo=1", "rp-watch=1"}},
         {"lab3", Mac(3),
          {"rp-dev=lab3", "rp-connect=lab2", "rp-connect-pull=lab2", "rp-drive=1", "rp-watch=1", "rp-ping=" + b}}},
        14000);
    // The pull from the forging unit still takes the values: the asker
    // matches the answer by its own request.
    EXPECT_GE(Counts(Values(2, "I")).size(), 3u) << Join(Values(2, "I")) << "\n" << logs[2];
    // The third unit's pushes reach the unit under fuzz, and its pings are
    // answered.
    EXPECT_GE(Counts(Values(1, "I")).size(), 5u) << Join(Values(1, "I")) << "\n" << logs[1];
    // The first ping may go before the other unit is linked; the rest are
    // answered.
    EXPECT_LE(LogCount(2, "rpoint ping timed out"), 1) << logs[2];
    EXPECT_EQ(0, LogCount(2, "rpoint response without pong"));
    // The malformed sets name no point of the unit: dropped without a word.
    EXPECT_EQ(0, LogCount(1, "bad value for")) << logs[1];
    EXPECT_GE(LogCount(0, "rp-ping argument \"not-a-uuid\" is not a uuid"), 2);
}

}  // namespace
