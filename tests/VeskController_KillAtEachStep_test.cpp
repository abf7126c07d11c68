// ctest-labels: unit
// The first start of a fresh unit, and the start after a whole first one,
// ended with SIGKILL at each of its writes, syncs and renames in turn (or
// with that one step failing with EIO or ENOSPC), then started again: whatever was stored whole at
// the moment of the kill (the wrap key, the device key pair, config.json's
// network id, the controller service's settings) is what the unit runs on
// after the restart, the restarted unit has a usable identity, and a further
// start changes nothing. Each start runs in a child process of its own, on a
// data volume and platform root of its own; the file helpers' step hook
// counts the steps and ends the child at the chosen one. New files that
// later subsystems write at start join the run by themselves.

#include "VeskController.h"

#include "Libs/Args.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "tests/support/TestCutSteps.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The unit's device id follows from this MAC (index 0).
const char kMac[] = "02:42:ac:11:00:21\n";
const char kDeviceId[] = "a3d1e733-0000-0000-0000-0242ac110021";

// ---- the child: one start of the unit ----------------------------------------------------

void NoSleep(unsigned) {}

// The device key as the running unit holds it, against its public file.
void ReportKey(json_t *report)
{
    ComKey *key = Auth_Client_AddAndUnlockKey(kDeviceId, 1);
    ComPublicKey *pub = nullptr;
    bool matches = false;
    if (key && ComPublicKey_InitializePtr(kDeviceId, 1, &pub) == 1) {
        uint8_t a[1024], b[1024];
        uint32_t la = 0, lb = 0;
        matches = ComKey_ToBytes(key, 1, a, sizeof a, &la) == 0 &&
                  ComKey_ToBytes(ComPublicKey_GetKey(pub), 1, b, sizeof b, &lb) == 0 && la == lb &&
                  memcmp(a, b, la) == 0;
    }
    ComPublicKey_DisposePtr(&pub);
    json_object_set_new(report, "unlocks", json_boolean(key != nullptr));
    json_object_set_new(report, "matchesPublic", json_boolean(matches));
}

// One start of the unit in dir: the controller's init, passes until its
// service runs, and the shutdown. Cut at step cutAt (0: never): killed, or
// with an error, that step fails. The steps go to stepsFd, the running
// unit's report to reportFd (-1: none).
[[noreturn]] void RunStart(const std::string &dir, int cutAt, int error, int stepsFd, int reportFd)
{
    if (chdir(dir.c_str()) != 0)
        _exit(10);
    Platform_SetRoot((dir + "/root").c_str());
    VLog_Shutdown();
    VLog_Initialize();
    char name[] = "VeskCore";
    char *argv[] = {name, nullptr};
    Args_Init(1, argv);
    g_StateMachineWorker_Hooks.sleep = NoSleep;
    TestCutSteps_Arm(cutAt, error, stepsFd);

    const int init = VeskController_Init(nullptr);
    for (int i = 0; i < 40 && g_VeskController.service && !g_VeskController.service->running; i++) {
        PlatformClock_Advance(100);
        VeskController_DaemonWork(nullptr);
    }
    const bool running = g_VeskController.service && g_VeskController.service->running;
    if (reportFd >= 0) {
        json_t *report = json_object();
        json_object_set_new(report, "network", json_string(ComValue_ToString(&g_VeskCore.networkId)));
        json_object_set_new(report, "running", json_boolean(running));
        ReportKey(report);
        char *text = json_dumps(report, JSON_COMPACT);
        dprintf(reportFd, "%s", text ? text : "{}");
        free(text);
        json_decref(report);
    }
    VeskController_Dispose(nullptr);
    _exit(init == 0 && running ? 0 : 3);
}

// ---- the parent ---------------------------------------------------------------------------

struct StartRun {
    int status = -1;
    std::string steps;   // one line per step: kind and path
    std::string report;  // the running unit's report
};


// Starts the unit in a child and waits for it.
StartRun Start(const std::string &dir, int cutAt, int error = 0)
{
    int steps[2], report[2];
    StartRun run;
    if (pipe(steps) != 0 || pipe(report) != 0)
        return run;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(steps[0]);
        close(report[0]);
        RunStart(dir, cutAt, error, steps[1], report[1]);
    }
    close(steps[1]);
    close(report[1]);
    // The steps are few; the report comes at the end.
    run.steps = TestCutSteps_ReadAll(steps[0]);
    run.report = TestCutSteps_ReadAll(report[0]);
    close(steps[0]);
    close(report[0]);
    if (pid > 0)
        waitpid(pid, &run.status, 0);
    return run;
}

bool KilledBySigkill(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool ExitedCleanly(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh unit: an empty data volume and a platform root with eth0's MAC.
std::string FreshUnit(const std::string &name)
{
    const std::string dir = Test_TempDir() + "/" + name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir + "/root/sys/class/net/eth0");
    EXPECT_TRUE(Test_WriteFile(dir + "/root/sys/class/net/eth0/address", kMac));
    return dir;
}

// Where the unit keeps what makes it itself.
struct Paths {
    std::string config, wrap, wrapNamed, priv, pub, service;
    explicit Paths(const std::string &dir)
        : config(dir + "/config.json"),
          wrap(dir + "/root/etc/wrap.key"),
          wrapNamed(dir + "/" + kDeviceId + ".key"),
          priv(dir + "/root/etc/vesk/certs/" + kDeviceId + ".private"),
          pub(dir + "/root/etc/vesk/certs/" + kDeviceId + ".public"),
          service(dir + "/apps/" + VeskController_SERVICE_UUID + "/config.json")
    {
    }
};

bool IsFile(const std::string &path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::string ReadIf(const std::string &path)
{
    return IsFile(path) ? Test_ReadFile(path) : "";
}

json_t *ParseObject(const std::string &text)
{
    json_error_t error;
    json_t *doc = json_loadb(text.data(), text.size(), 0, &error);
    if (doc && !json_is_object(doc)) {
        json_decref(doc);
        doc = nullptr;
    }
    return doc;
}

std::string Member(const std::string &text, const char *key)
{
    json_t *doc = ParseObject(text);
    json_t *v = json_object_get(doc, key);
    std::string out = json_is_string(v) ? json_string_value(v) : json_is_integer(v) ? std::to_string(json_integer_value(v)) : "";
    json_decref(doc);
    return out;
}

bool WholeKeyFile(const std::string &bytes)
{
    if (bytes.empty())
        return false;
    ComPrivateKey probe;
    memset(&probe, 0, sizeof probe);
    probe.lockType = ComPrivateKey_Lock_New;
    uint32_t length = (uint32_t)bytes.size();
    bool whole = ComPrivateKey_FromBytes(&probe, (const uint8_t *)bytes.data(), &length) >= 0;
    ComPrivateKey_Dispose(&probe);
    return whole;
}

// What was stored whole when the start was ended.
struct Stored {
    std::set<std::string> networks;  // of every complete config.json copy
    std::string wrap;                // a whole wrap key, or empty
    std::string priv;                // a whole private key file (or its scratch copy), or empty
    std::string service;             // a whole service configuration (or its scratch copy), or empty
};

Stored WhatIsStored(const Paths &p)
{
    Stored s;
    for (const char *end : {"", ".tmp", ".bak"}) {
        std::string network = Member(ReadIf(p.config + end), "network");
        if (!network.empty())
            s.networks.insert(network);
    }
    for (const std::string &w : {p.wrap, p.wrapNamed}) {
        std::string bytes = ReadIf(w);
        if (bytes.size() == 32) {
            s.wrap = bytes;
            break;
        }
    }
    for (const char *end : {"", ".tmp"}) {
        std::string bytes = ReadIf(p.priv + end);
        if (WholeKeyFile(bytes)) {
            s.priv = bytes;
            break;
        }
    }
    for (const char *end : {"", ".tmp"}) {
        std::string text = ReadIf(p.service + end);
        if (json_t *doc = ParseObject(text)) {
            json_decref(doc);
            s.service = text;
            break;
        }
    }
    return s;
}

// The files the unit runs on, byte for byte.
struct Files {
    std::string config, wrap, priv, pub, service;
    bool operator==(const Files &) const = default;
};

Files Read(const Paths &p)
{
    Files f;
    f.config = ReadIf(p.config);
    f.wrap = IsFile(p.wrap) ? ReadIf(p.wrap) : ReadIf(p.wrapNamed);
    f.priv = ReadIf(p.priv);
    f.pub = ReadIf(p.pub);
    f.service = ReadIf(p.service);
    return f;
}

// The restarted unit: a usable identity, stored, and nothing of what was
// stored whole before the kill given up.
void ExpectNothingLost(const Stored &before, const StartRun &restart, const Files &after)
{
    ASSERT_TRUE(ExitedCleanly(restart.status)) << "status " << restart.status;
    json_t *report = ParseObject(restart.report);
    ASSERT_NE(report, nullptr) << restart.report;
    const std::string network = json_string_value(json_object_get(report, "network"));
    EXPECT_TRUE(json_is_true(json_object_get(report, "running")));
    EXPECT_TRUE(json_is_true(json_object_get(report, "unlocks"))) << "the device key does not unlock";
    EXPECT_TRUE(json_is_true(json_object_get(report, "matchesPublic"))) << "the public file is not the key's";
    json_decref(report);

    EXPECT_EQ(network.rfind("UUID(", 0), 0u) << network;
    EXPECT_EQ(Member(after.config, "network"), network) << "the network id in use is stored";
    EXPECT_EQ(Member(after.config, "name"), "QTR05");
    EXPECT_EQ(Member(after.config, "area"), "4");
    for (const std::string &stored : before.networks)
        EXPECT_EQ(stored, network) << "a network id stored whole was given up";

    EXPECT_EQ(after.wrap.size(), 32u);
    if (!before.wrap.empty()) {
        EXPECT_EQ(after.wrap, before.wrap) << "a whole wrap key was replaced";
    }
    if (!before.wrap.empty() && !before.priv.empty()) {
        EXPECT_EQ(after.priv, before.priv) << "a whole device key was replaced";
    }

    json_t *service = ParseObject(after.service);
    ASSERT_NE(service, nullptr) << after.service;
    EXPECT_EQ(json_integer_value(json_object_get(service, "version")), 1);
    EXPECT_TRUE(json_is_true(json_object_get(service, "enabled")));
    json_decref(service);
    if (!before.service.empty()) {
        EXPECT_EQ(after.service, before.service);
    }
}

}  // namespace

// Each instance takes every shard-th step, so that the steps spread over
// test processes that run side by side; a cut is a kill, or an I/O error of
// that one step (the start then goes on).
struct Cut {
    const char *name;
    int error;
    int shard;
    bool secondStart = false;  // the cut falls in the start after a whole first one
};
constexpr int kShards = 4;

void PrintTo(const Cut &cut, std::ostream *os)
{
    *os << cut.name;
}

class VeskControllerKillAtEachStep : public ::testing::TestWithParam<Cut> {};

TEST_P(VeskControllerKillAtEachStep, NothingStoredWholeIsLostAndTheRestartedUnitIsItself)
{
    const Cut cut = GetParam();
    // One start to the end (after a whole first one, for a cut in the second
    // start): the steps it takes.
    const std::string counted = FreshUnit("count");
    if (cut.secondStart) {
        ASSERT_TRUE(ExitedCleanly(Start(counted, 0).status));
    }
    StartRun whole = Start(counted, 0);
    ASSERT_TRUE(ExitedCleanly(whole.status)) << "status " << whole.status;
    std::vector<std::string> steps;
    for (size_t at = 0, end; (end = whole.steps.find('\n', at)) != std::string::npos; at = end + 1)
        steps.push_back(whole.steps.substr(at, end - at));
    if (cut.secondStart) {
        ASSERT_GT(steps.size(), 0u) << "a second start writes nothing: nothing to cut";
    } else {
        ASSERT_GT(steps.size(), 10u) << whole.steps;
    }

    // The EEPROM image is written in place, hundreds of blocks when a first
    // start formats it; its own test cuts every one of them
    // (StoredWrites_KillAtEachStep_test). Here every other step is cut, and
    // of the image's only the first, the last and every 64th.
    std::vector<size_t> cuts;
    std::vector<size_t> image;
    for (size_t k = 1; k <= steps.size(); k++) {
        const std::string &step = steps[k - 1];
        if (step.size() >= 12 && step.compare(step.size() - 12, 12, "hardware.dat") == 0)
            image.push_back(k);
        else
            cuts.push_back(k);
    }
    for (size_t i = 0; i < image.size(); i++)
        if (i == 0 || i + 1 == image.size() || i % 64 == 0)
            cuts.push_back(image[i]);
    std::sort(cuts.begin(), cuts.end());

    for (size_t c = (size_t)cut.shard; c < cuts.size(); c += kShards) {
        const size_t k = cuts[c];
        SCOPED_TRACE("cut at step " + std::to_string(k) + " of " + std::to_string(steps.size()) + ": " +
                     steps[k - 1]);
        const std::string dir = FreshUnit("cut-" + std::to_string(k));
        const Paths paths(dir);
        if (cut.secondStart) {
            ASSERT_TRUE(ExitedCleanly(Start(dir, 0).status));
        }
        StartRun first = Start(dir, (int)k, cut.error);
        if (cut.error == 0) {
            ASSERT_TRUE(KilledBySigkill(first.status)) << "the start took other steps: status " << first.status;
        } else {
            // A failed step is reported and the start goes on, without a crash.
            ASSERT_TRUE(WIFEXITED(first.status) && (WEXITSTATUS(first.status) == 0 || WEXITSTATUS(first.status) == 3))
                << "status " << first.status;
        }
        const Stored before = WhatIsStored(paths);

        StartRun restart = Start(dir, 0);
        const Files after = Read(paths);
        ExpectNothingLost(before, restart, after);

        // A further start finds everything in place and changes nothing.
        StartRun again = Start(dir, 0);
        EXPECT_TRUE(ExitedCleanly(again.status));
        EXPECT_EQ(Member(again.report, "network"), Member(restart.report, "network"));
        EXPECT_TRUE(Read(paths) == after) << "the second start rewrote the identity";
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, VeskControllerKillAtEachStep,
                         ::testing::Values(Cut{"Kill0", 0, 0}, Cut{"Kill1", 0, 1}, Cut{"Kill2", 0, 2},
                                           Cut{"Kill3", 0, 3}, Cut{"Eio0", EIO, 0}, Cut{"Eio1", EIO, 1},
                                           Cut{"Eio2", EIO, 2}, Cut{"Eio3", EIO, 3}, Cut{"Nospc0", ENOSPC, 0},
                                           Cut{"Nospc1", ENOSPC, 1}, Cut{"Nospc2", ENOSPC, 2},
                                           Cut{"Nospc3", ENOSPC, 3}, Cut{"SecondKill0", 0, 0, true},
                                           Cut{"SecondKill1", 0, 1, true}, Cut{"SecondKill2", 0, 2, true},
                                           Cut{"SecondKill3", 0, 3, true}, Cut{"SecondNospc0", ENOSPC, 0, true},
                                           Cut{"SecondNospc1", ENOSPC, 1, true}, Cut{"SecondNospc2", ENOSPC, 2, true},
                                           Cut{"SecondNospc3", ENOSPC, 3, true}),
                         [](const ::testing::TestParamInfo<Cut> &info) { return std::string(info.param.name); });
