// ctest-labels: unit;process
// The factory reset: the controller module's consent, the clearing of
// ownership, the hand-over to the microcontroller phase (or straight on to
// the script without it) and the detached launcher. The launcher runs only
// harmless scripts under the platform root, with the root's "/bin/sh" linked
// to the machine's shell; the built-in script is checked with "sh -n" and
// shellcheck, never run.

#include "FactoryReset.h"

#include "ControllerModule.h"

#include "Libs/ComID.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/Linux/SysfsGpio.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "VeskCore.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char kUnitId[] = "a3d1e733-0000-0000-0000-0242ac110007";
const char kOwnerId[] = "0a0e0e00-0000-4000-8000-000000000001";

std::vector<std::string> &s_Lines = g_TestLog_TagLines;
VLog_Sink &s_Capture = g_TestLog_TagSink;



std::string Root()
{
    return Platform_GetRoot();
}

std::string Script()
{
    return Root() + "/tmp/vesk-factory-reset.sh";
}

std::string Fifo()
{
    return Root() + "/tmp/report.fifo";
}

void NoSleepMs(uint32_t) {}

// What the phases of other subsystems saw.
struct Seen {
    int asked = 0;
    int answer = 1;
    int inProgress = 0;
    int mcuStarts = 0;
    void *hardware = nullptr;
    uint64_t now = 0;
    FactoryReset_DoneCallback done = nullptr;
    int ownersAtInProgress = -1;  // owners in the record when the reset was marked in progress
};
Seen s_Seen;

int Allows(void)
{
    s_Seen.asked++;
    return s_Seen.answer;
}

// What the enrollment window's listener saw when it was closed.
struct WindowClose {
    int reason = -1;
    int owners = -1;
};
WindowClose s_WindowClose;

void RecordWindow(int open, int reason, void *)
{
    if (open)
        return;
    s_WindowClose.reason = reason;
    s_WindowClose.owners = OwnerTrust_OwnerCount();
}

void InProgress(void)
{
    s_Seen.inProgress++;
    s_Seen.ownersAtInProgress = OwnerTrust_OwnerCount();
}

void McuStart(void *hardware, uint64_t now, FactoryReset_DoneCallback done)
{
    s_Seen.mcuStarts++;
    s_Seen.hardware = hardware;
    s_Seen.now = now;
    s_Seen.done = done;
}

// A script that reports, through a FIFO, its pid, its session, its parent and
// the targets of its open descriptors, and marks that it ran.
std::string ReportingScript()
{
    return "#!/bin/sh\n"
           "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
           "ppid=$(cut -d' ' -f4 /proc/$$/stat)\n"
           "fds=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | tr '\\n' ' ')\n"
           "echo ran >'" + Root() + "/tmp/ran'\n"
           "printf 'pid=%s sid=%s ppid=%s fds=%s\\n' \"$$\" \"$sid\" \"$ppid\" \"$fds\" >'" + Fifo() + "'\n";
}

class FactoryResetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::remove_all(Root());
        fs::create_directories(Root() + "/tmp");
        fs::create_directories(Root() + "/bin");
        fs::create_directories(Root() + "/dev");
        fs::create_directories(Root() + "/etc/vesk");
        // The shell of the root is the machine's; "/dev/null" a plain file.
        fs::create_symlink("/bin/sh", Root() + "/bin/sh");
        ASSERT_TRUE(Test_WriteFile(Root() + "/dev/null", ""));
        MakeLeds();
        saved = g_SysfsGpio_Hooks;
        g_SysfsGpio_Hooks.sleepMs = NoSleepMs;
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        VLog_SetTagLevel(FactoryReset_Tag, VLOG_TRC);
        s_Lines.clear();
        s_Seen = Seen{};
        s_WindowClose = WindowClose{};
        OwnerTrust_UM_SetListener(RecordWindow, nullptr);
        script = ReportingScript();
        g_FactoryReset_ScriptOverride = script.c_str();
        // A unit with one owner, known to the device by its id.
        ASSERT_EQ(ComID_Parse(kUnitId, &g_VeskCore.deviceId), 1);
        TrustOwners_Start();
        ASSERT_EQ(TrustOwners_AddPending(kOwnerId), 0);
    }

    void TearDown() override
    {
        if (fifoFd >= 0)
            close(fifoFd);
        StatusLed_Dispose();
        g_FactoryReset_Phases = {};
        OwnerTrust_UM_Dispose();
        OwnerTrust_Module_Dispose();
        ControllerModule_Dispose();
        g_FactoryReset_ScriptOverride = nullptr;
        g_SysfsGpio_Hooks = saved;
        TrustOwners_Stop();
        ComID_Clear(&g_VeskCore.deviceId);
        VLog_Shutdown();
    }

    void MakeLeds()
    {
        const std::string gpio = Root() + "/sys/class/gpio";
        fs::create_directories(gpio);
        ASSERT_TRUE(Test_WriteFile(gpio + "/export", ""));
        for (int line : {22, 18, 23}) {
            const std::string dir = gpio + "/gpio" + std::to_string(line);
            fs::create_directories(dir);
            ASSERT_TRUE(Test_WriteFile(dir + "/direction", ""));
            ASSERT_TRUE(Test_WriteFile(dir + "/active_low", ""));
            ASSERT_TRUE(Test_WriteFile(dir + "/value", "0"));
        }
    }

    static std::string Led(int gpio)
    {
        return Test_ReadFile(Root() + "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value").substr(0, 1);
    }

    // The read end of the script's report FIFO, open before the script runs.
    void OpenFifo()
    {
        ASSERT_EQ(mkfifo(Fifo().c_str(), 0600), 0);
        fifoFd = open(Fifo().c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fifoFd, 0);
    }

    // The script's report line (bounded wait on the FIFO, not a sleep).
    std::string ReadReport(int timeoutMs = 10000)
    {
        std::string text;
        for (int waited = 0; waited < timeoutMs && text.find('\n') == std::string::npos; waited += 100) {
            pollfd p = {fifoFd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(fifoFd, buf, sizeof buf);
                if (n > 0)
                    text.append(buf, (size_t)n);
            }
        }
        return text;
    }

    // The value of "key=" in a report (up to the next space).
    static std::string Field(const std::string &report, const std::string &key)
    {
        size_t at = report.find(key + "=");
        if (at == std::string::npos)
            return "";
        at += key.size() + 1;
        return report.substr(at, report.find_first_of(" \n", at) - at);
    }

    SysfsGpioHooks saved;
    std::string script;
    int fifoFd = -1;
};

// ---- consent -------------------------------------------------------------------------------

TEST_F(FactoryResetTest, AModuleThatSaysNoRefusesAndOnlyTheLedChanges)
{
    ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    ASSERT_TRUE(Test_WriteFile(Root() + "/etc/vesk/owner.trust.bak", "copy"));
    g_FactoryReset_Phases = {Allows, InProgress, McuStart, nullptr};
    s_Seen.answer = 0;

    EXPECT_EQ(VeskController_FactoryReset(nullptr, 5, 120), -1);
    EXPECT_EQ(s_Seen.asked, 1);
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|Factory reset refused by the module"), 1);
    // Nothing is cleared, nothing handed over, no script.
    EXPECT_EQ(s_Seen.inProgress, 0);
    EXPECT_EQ(s_Seen.mcuStarts, 0);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);
    EXPECT_TRUE(fs::exists(Root() + "/etc/vesk/owner.trust.bak"));
    EXPECT_FALSE(fs::exists(Script()));

    // LED channel 0 (gpio22) blinks at 5 Hz: 100 ms on, 100 ms off.
    std::string levels;
    for (int i = 0; i < 8; i++) {
        PlatformClock_Advance(100);
        StatusLed_Work(SystemMonotonicMS(nullptr));
        levels += Led(22);
    }
    EXPECT_TRUE(levels == "10101010" || levels == "01010101") << levels;
    EXPECT_EQ(Led(18), "0");
    EXPECT_EQ(Led(23), "0");
}

TEST_F(FactoryResetTest, OnlyAnAnswerOfOneAllows)
{
    for (int answer : {0, 2, -1}) {
        SCOPED_TRACE(answer);
        s_Lines.clear();
        g_FactoryReset_Phases = {Allows, InProgress, McuStart, nullptr};
        s_Seen = Seen{};
        s_Seen.answer = answer;
        EXPECT_EQ(VeskController_FactoryReset(nullptr, 0, 0), -1);
        EXPECT_EQ(TestLog_CountTagLines("Factory reset refused by the module"), 1);
        EXPECT_EQ(s_Seen.mcuStarts, 0);
    }
}

TEST_F(FactoryResetTest, WithoutARegisteredModuleNothingIsReset)
{
    // No module is registered: nobody can consent.
    EXPECT_EQ(VeskController_FactoryReset(nullptr, 5, 0), -1);
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|Factory reset refused by the module"), 1);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);
    EXPECT_FALSE(fs::exists(Script()));
}

TEST_F(FactoryResetTest, TheRegisteredControllerModuleIsAskedForConsent)
{
    ASSERT_EQ(ControllerModule_Register(), 0);
    int hardware = 0;
    g_FactoryReset_Phases = {nullptr, InProgress, McuStart, &hardware};
    EXPECT_EQ(VeskController_FactoryReset(nullptr, 5, 0), 0);
    EXPECT_EQ(TestLog_CountTagLines("Factory reset refused by the module"), 0);
    EXPECT_EQ(s_Seen.inProgress, 1);
    EXPECT_EQ(s_Seen.mcuStarts, 1);
}

// ---- clearing ownership and the hand-over ----------------------------------------------------

TEST_F(FactoryResetTest, ConsentClearsTrustAndHandsOverToTheMicrocontroller)
{
    // The store cannot take the empty record: a folder stands where its
    // primary file goes, so the scratch record is never promoted (-7).
    fs::remove(Root() + "/etc/vesk/owner.trust");
    fs::create_directories(Root() + "/etc/vesk/owner.trust/in-the-way");
    ASSERT_TRUE(Test_WriteFile(Root() + "/etc/vesk/owner.trust.bak", "copy"));
    ASSERT_TRUE(Test_WriteFile(Root() + "/etc/vesk/owner.trust.tmp", "scratch"));
    int hardware = 0;
    g_FactoryReset_Phases = {Allows, InProgress, McuStart, &hardware};
    // The controller's multi-owner module lets the window open on an owned unit.
    ASSERT_EQ(ControllerModule_Register(), 0);
    ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);

    EXPECT_EQ(VeskController_FactoryReset(nullptr, 5, 0), 0);
    EXPECT_EQ(s_Seen.inProgress, 1);
    EXPECT_EQ(s_Seen.ownersAtInProgress, 1);  // marked before anything is cleared
    // An open enrollment window is closed (reason 2) before trust is reset.
    EXPECT_EQ(s_WindowClose.reason, 2);
    EXPECT_EQ(s_WindowClose.owners, 1);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|OwnerTrust_Reset: -7 — enrollment may need one power cycle"), 1);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);  // a reset that is not saved changes nothing
    // The store's copies go; the store itself is the trust module's business.
    EXPECT_FALSE(fs::exists(Root() + "/etc/vesk/owner.trust.bak"));
    EXPECT_FALSE(fs::exists(Root() + "/etc/vesk/owner.trust.tmp"));
    EXPECT_TRUE(fs::exists(Root() + "/etc/vesk/owner.trust"));
    // The unit has no certificate folder to purge.
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|Factory reset: cert purge failed (-2) — a previous owner's share certs may "
                         "remain"),
              1);

    // The microcontroller phase has the hardware object, now and the finish.
    ASSERT_EQ(s_Seen.mcuStarts, 1);
    EXPECT_EQ(s_Seen.hardware, &hardware);
    EXPECT_EQ(s_Seen.now, SystemMonotonicMS(nullptr));
    EXPECT_EQ(s_Seen.done, VeskController_FactoryReset_Finish);
    // Nothing is started before it calls back.
    EXPECT_FALSE(fs::exists(Script()));
    EXPECT_EQ(TestLog_CountTagLines("handing over"), 0);

    OpenFifo();
    s_Seen.done();
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|Factory reset: handing over to the embedded reset script (/tmp)"), 1);
    EXPECT_NE(ReadReport().find("pid="), std::string::npos);
    EXPECT_EQ(TestLog_CountTagLines("could not be started"), 0);
}

TEST_F(FactoryResetTest, WithoutTheMicrocontrollerPhaseTheScriptFollowsAtOnce)
{
    g_FactoryReset_Phases = {Allows, nullptr, nullptr, nullptr};
    OpenFifo();
    EXPECT_EQ(VeskController_FactoryReset(nullptr, 5, 0), 0);
    // Ownership is gone from RAM and from the store.
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
    OwnerTrust_Dispose();
    EXPECT_EQ(OwnerTrust_Initialize(), 0);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|Factory reset: ControllerEnroll_SetResetInProgress skipped"), 1);
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|Factory reset: FactoryResetMcu_Start skipped — local hardware, display and "
                         "microcontroller are not in this build"),
              1);
    int trust = TestLog_TagLineIndex("cert purge failed");
    int skip = TestLog_TagLineIndex("FactoryResetMcu_Start skipped");
    int handover = TestLog_TagLineIndex("handing over to the embedded reset script");
    EXPECT_LT(trust, skip);
    EXPECT_LT(skip, handover);
    EXPECT_NE(ReadReport().find("pid="), std::string::npos);
    // No enrollment window was open: none is closed.
    EXPECT_EQ(s_WindowClose.reason, -1);
}

TEST_F(FactoryResetTest, AScriptThatCannotStartIsLoggedAndTheControllerGoesOn)
{
    g_FactoryReset_Phases = {Allows, nullptr, nullptr, nullptr};
    fs::remove(Root() + "/bin/sh");
    EXPECT_EQ(VeskController_FactoryReset(nullptr, 5, 0), 0);
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|Factory reset: the reset script could not be started (-3)"), 1);
    // A new request starts over.
    fs::create_symlink("/bin/sh", Root() + "/bin/sh");
    OpenFifo();
    s_Lines.clear();
    EXPECT_EQ(VeskController_FactoryReset(nullptr, 5, 0), 0);
    EXPECT_EQ(TestLog_CountTagLines("could not be started"), 0);
    EXPECT_NE(ReadReport().find("pid="), std::string::npos);
}

// ---- the launcher ------------------------------------------------------------------------------

TEST_F(FactoryResetTest, TheScriptRunsDetachedWithCleanDescriptors)
{
    // A descriptor the controller holds open must not reach the script.
    int leak = open("leak-check", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(leak, 0);
    OpenFifo();
    EXPECT_EQ(VeskController_FactoryReset_RunScript(), 0);
    close(leak);
    std::string report = ReadReport();
    ASSERT_NE(report.find("pid="), std::string::npos) << report;

    // Its own session, not the test's; reparented away from the test.
    const std::string pid = Field(report, "pid");
    const std::string sid = Field(report, "sid");
    EXPECT_NE(sid, std::to_string(getsid(0)));
    EXPECT_NE(sid, pid);  // the launcher child leads the session, the script does not
    EXPECT_NE(Field(report, "ppid"), std::to_string(getpid()));
    // Standard streams on the root's "/dev/null"; nothing of the test's.
    size_t fds = report.find("fds=");
    ASSERT_NE(fds, std::string::npos);
    const std::string targets = report.substr(fds);
    EXPECT_NE(targets.find(Root() + "/dev/null"), std::string::npos) << targets;
    EXPECT_EQ(targets.find("leak-check"), std::string::npos) << targets;
    EXPECT_EQ(targets.find("report.fifo"), std::string::npos) << targets;

    // The file holds the text, mode 0700.
    struct stat st;
    ASSERT_EQ(lstat(Script().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Test_ReadFile(Script()), script);
    EXPECT_EQ(Test_ReadFile(Root() + "/tmp/ran"), "ran\n");
}

TEST_F(FactoryResetTest, APlantedLinkIsNeverFollowed)
{
    ASSERT_TRUE(Test_WriteFile("victim", "keep me\n"));
    ASSERT_EQ(chmod("victim", 0644), 0);
    fs::create_symlink(fs::absolute("victim"), Script());
    OpenFifo();
    EXPECT_EQ(VeskController_FactoryReset_RunScript(), 0);
    EXPECT_NE(ReadReport().find("pid="), std::string::npos);
    EXPECT_EQ(Test_ReadFile("victim"), "keep me\n");
    struct stat st;
    ASSERT_EQ(stat("victim", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(lstat(Script().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // An old script of an earlier attempt is replaced, not appended to.
    ASSERT_TRUE(Test_WriteFile(Script(), std::string(100000, '#') + "\n"));
    ASSERT_EQ(unlink(Fifo().c_str()), 0);
    close(fifoFd);
    fifoFd = -1;
    OpenFifo();
    EXPECT_EQ(VeskController_FactoryReset_RunScript(), 0);
    EXPECT_NE(ReadReport().find("pid="), std::string::npos);
    EXPECT_EQ(Test_ReadFile(Script()), script);
}

TEST_F(FactoryResetTest, FailuresOfTheLauncher)
{
    struct Row {
        const char *name;
        std::function<void()> arrange;
        int result;
        const char *line;
    };
    const Row rows[] = {
        {"/tmp is not writable", [] { fs::remove_all(Root() + "/tmp"); }, -1,
         "FactoryReset|cannot create /tmp/vesk-factory-reset.sh: errno=2"},
        {"/tmp is a file", [] {
             fs::remove_all(Root() + "/tmp");
             Test_WriteFile(Root() + "/tmp", "");
         },
         -1, "FactoryReset|cannot create /tmp/vesk-factory-reset.sh: errno=20"},
        {"no shell", [] { fs::remove(Root() + "/bin/sh"); }, -3,
         "FactoryReset|exec /bin/sh /tmp/vesk-factory-reset.sh failed: errno=2"},
        {"the shell is not executable", [] {
             fs::remove(Root() + "/bin/sh");
             Test_WriteFile(Root() + "/bin/sh", "not a program");
             chmod((Root() + "/bin/sh").c_str(), 0600);
         },
         -3, "FactoryReset|exec /bin/sh /tmp/vesk-factory-reset.sh failed: errno=13"},
        {"no /dev/null", [] { fs::remove(Root() + "/dev/null"); }, -3,
         "FactoryReset|exec /bin/sh /tmp/vesk-factory-reset.sh failed: errno=2"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.arrange();
        EXPECT_EQ(VeskController_FactoryReset_RunScript(), row.result);
        EXPECT_EQ(TestLog_CountTagLines(row.line), 1);
        EXPECT_FALSE(fs::exists(Root() + "/tmp/ran"));
        TearDown();
    }
}

TEST_F(FactoryResetTest, TheBuiltInScriptIsNeverRunUnderAPlatformRoot)
{
    g_FactoryReset_ScriptOverride = nullptr;
    EXPECT_EQ(VeskController_FactoryReset_RunScript(), -3);
    EXPECT_EQ(TestLog_CountTagLines("FactoryReset|the built-in reset script acts on the machine itself and is not run under a "
                         "platform root"),
              1);
    EXPECT_FALSE(fs::exists(Script()));
}

// ---- the built-in script -----------------------------------------------------------------------

class FactoryResetScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = Test_TempDir() + "/reset-script.sh";
        ASSERT_TRUE(Test_WriteFile(path, FactoryReset_ScriptText()));
    }
    std::string path;
};

int RunCommand(const std::string &command, std::string *output)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FactoryResetScriptTest, ParsesAsAPosixShellScript)
{
    std::string output;
    EXPECT_EQ(RunCommand("/bin/sh -n '" + path + "'", &output), 0) << output;
}

TEST_F(FactoryResetScriptTest, PassesShellcheck)
{
    if (access("/usr/bin/shellcheck", X_OK) != 0)
        TEST_PEER_MISSING() << "shellcheck is not installed (/usr/bin/shellcheck)";
    std::string output;
    EXPECT_EQ(RunCommand("/usr/bin/shellcheck -s sh '" + path + "'", &output), 0) << output;
}

TEST_F(FactoryResetScriptTest, NamesTheUnitsPathsAndCommands)
{
    const std::string text = FactoryReset_ScriptText();
    EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
    // It leaves the card before anything else, and keeps its archive private.
    size_t cd = text.find("cd / ");
    ASSERT_NE(cd, std::string::npos);
    EXPECT_LT(cd, text.find("umask 077"));
    for (const char *part : {
             "etc/vesk etc/wrap.key etc/sysupgrade.conf usr/bin/UpdateSoftware usr/bin/UpdateOS",
             "/tmp/vesk-factory-keep.tgz", "logger -t vesk-factory-reset", "vesk-factory-reset: ", "/dev/console",
             "/sys/class/gpio/export", "tar czf", "/etc/init.d/VeskController stop", "pgrep VeskCore",
             "killall -s SIGKILL VeskCoreHealth VeskController", "fuser -km", "umount -l",
             "mkfs.ext4 -F -L Vesk", "mkfs.ext4 -F -F -L Vesk", "/dev/sda1", "mount -t ext4",
             "/usr/bin/VeskController", "lost+found", "jffs2reset -y", "/overlay/sysupgrade.tgz", "reboot",
             "keep set saved (", "keep set NOT saved, the OS overlay will not be reset", "stopping controller",
             "formatting ", "mkfs: ", "card formatted, shipped binary restored",
             " (the card is left as it is, firstRun.sh retries on the next boot)", "resetting the OS overlay",
             "overlay reset, keep set staged for the next boot",
             "keep set could NOT be staged, the identity will be lost",
             "jffs2reset failed, OS settings are left as they are", "done, rebooting",
         }) {
        SCOPED_TRACE(part);
        EXPECT_NE(text.find(part), std::string::npos);
    }
    // The order of the big steps.
    std::vector<size_t> order = {text.find("tar czf"), text.find("/etc/init.d/VeskController stop"),
                                 text.find("fuser -km"), text.find("mkfs.ext4 -F -L Vesk"),
                                 text.find("jffs2reset -y"), text.rfind("reboot")};
    for (size_t i = 1; i < order.size(); i++)
        EXPECT_LT(order[i - 1], order[i]) << i;
}

}  // namespace
