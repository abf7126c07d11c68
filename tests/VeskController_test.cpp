// The controller application: init with eth0's MAC, the controller service's
// start, work and stop steps in their order (with the subsystems this build
// lacks skipped by name), the push button's five presses, the default-route
// lookup and the software update's download and install. The unit's sysfs
// (GPIO lines, eth0's address) and "/proc/net/route" are files under the
// platform root; the update comes from a loopback HTTP peer.

#include "VeskController.h"

#include "Libs/Progress/Progress.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/BNS/BNSService.h"

#include "Libs/OwnerTrust/OwnerTrust.h"

#include "ControllerEnroll.h"
#include "FactoryReset.h"
#include "Libs/Args.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Linux/SysfsGpio.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "tests/peers/http_Peers.h"
#include "tests/support/TestGpio.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// References, not copies: clearing s_Lines empties the shared capture that TestLog_CountTagLines
// and TestLog_TagLineIndex search, so a test can clear it midway and count just what is logged
// afterwards.
std::vector<std::string> &s_Lines = g_TestLog_TagLines;
VLog_Sink &s_Capture = g_TestLog_TagSink;



std::string Root()
{
    return Platform_GetRoot();
}




// Writes the address file where sysfs would show it, under the platform root. The ASSERT inside
// ends this helper alone; the calling test goes on after a failed write.
void SetMac(const std::string &name, const std::string &text)
{
    fs::create_directories(Root() + "/sys/class/net/" + name);
    ASSERT_TRUE(Test_WriteFile(Root() + "/sys/class/net/" + name + "/address", text));
}

void NoSleepMs(uint32_t) {}
void NoSleepUs(unsigned) {}

int s_ResetAsked = 0;
// Installed as g_FactoryReset_Phases.moduleAllows. Returning 0 refuses, so a reset request is
// counted and then stopped before any later phase can erase something.
int CountingRefusal(void)
{
    s_ResetAsked++;
    return 0;
}

// Shared fixture: each test starts from an empty platform root, no saved configuration and fresh
// log capture. Time moves through PlatformClock_Advance, so button timing and restart delays are
// stepped rather than waited for.
class VeskControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These names and the apps folder are relative to the working directory, not to the
        // platform root, so wiping the root below would leave them for the next test to load.
        for (const char *name : {"config.json", "config.json.tmp", "config.json.bak", "config.json.corrupt"})
            std::remove(name);
        fs::remove_all("apps");
        // The wipe has to come before the GPIO and MAC files are made, since both live under the
        // root.
        fs::remove_all(Root());
        fs::create_directories(TestGpio_Dir());
        ASSERT_TRUE(Test_WriteFile(TestGpio_Dir() + "/export", ""));
        // 22, 18 and 23 are the LED lines and 24 is the button. They exist beforehand because the
        // export file is a plain file here: writing to it creates no line directory as the kernel
        // would.
        for (int gpio : {22, 18, 23, 24})
            TestGpio_MakeLine(gpio, "0\n");
        SetMac("eth0", "02:42:ac:11:00:09\n");
        // The whole hook table is saved before one entry is replaced, so TearDown can put every
        // entry back. The worker's sleep hook is not saved; TearDown resets it to null.
        savedGpio = g_SysfsGpio_Hooks;
        g_SysfsGpio_Hooks.sleepMs = NoSleepMs;
        g_StateMachineWorker_Hooks.sleep = NoSleepUs;
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        // The skipped steps are told at INF, below the unit's usual level.
        VLog_SetTagLevel(VeskController_Tag, VLOG_TRC);
        // Lets the tests count the factory reset's refusal line whatever the usual level of that
        // tag.
        VLog_SetTagLevel(FactoryReset_Tag, VLOG_TRC);
        s_Lines.clear();
        // A writable array, because argv holds char * and not const char *. The update tests use
        // the same name for the program file that is to be replaced.
        char name[] = "VeskController";
        char *argv[] = {name, nullptr};
        Args_Init(1, argv);
        s_ResetAsked = 0;
    }

    void TearDown() override
    {
        // A test that failed halfway can leave a request in flight. It is aborted and the worker
        // driven until no client runs, so that its callback cannot fire after the controller has
        // been disposed.
        if (SimpleHTTPClient *c = HttpTest_RunningClient()) {
            SimpleHTTPClient_Abort(c);
            HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; });
        }
        // Runs after every test, including those that never called Init and the one that has
        // already disposed the controller, so Dispose must tolerate both.
        VeskController_Dispose(nullptr);
        // Drops CountingRefusal and any other phase a test has set; the table is global and would
        // carry over into the next test.
        g_FactoryReset_Phases = {};
        g_SysfsGpio_Hooks = savedGpio;
        g_StateMachineWorker_Hooks.sleep = nullptr;
        Args_Dispose();
        // Logging goes down last, so that whatever the dispose steps log still has a logger to go
        // to.
        VLog_Shutdown();
    }

    // Main-loop passes with the clock moved stepMs before each.
    void Passes(int count, uint64_t stepMs)
    {
        for (int i = 0; i < count; i++) {
            // The clock moves before the work, so the first pass already sees stepMs gone by.
            // Passes(60, 100) therefore covers 6 simulated seconds, well past the 4000 ms restart
            // delay.
            PlatformClock_Advance(stepMs);
            VeskController_DaemonWork(nullptr);
        }
    }

    // Init, then passes until the registry has started the service.
    void InitAndStart()
    {
        ASSERT_EQ(VeskController_Init(nullptr), 0);
        ASSERT_NE(g_VeskController.service, nullptr);
        // The start does not happen within Init but on a later pass. The loop ends as soon as the
        // service runs and gives up after 40 passes of 100 ms, 4 simulated seconds.
        for (int i = 0; i < 40 && !g_VeskController.service->running; i++)
            Passes(1, 100);
        ASSERT_TRUE(g_VeskController.service->running);
    }

    // Presses the button count times (100 ms down, 100 ms up) and leaves it
    // alone for a second, polling every 10 ms as the main loop does.
    void PressSeries(int count)
    {
        for (int i = 0; i < count; i++) {
            // The value file is plain, so nothing inverts it the way the kernel does for an
            // active-low line. What is written is the value after inversion: 1 for pressed, 0 for
            // released.
            ASSERT_TRUE(Test_WriteFile(TestGpio_File(24, "value"), "1\n"));
            Passes(10, 10);
            ASSERT_TRUE(Test_WriteFile(TestGpio_File(24, "value"), "0\n"));
            Passes(10, 10);
        }
        // The quiet second ends the series, and only then is the count judged. Five presses take 5
        // x 200 ms plus 1000 ms, which is 200 passes of 10 ms.
        Passes(100, 10);
    }

    SysfsGpioHooks savedGpio;
};

// ---- init, start, stop ----------------------------------------------------------------------

TEST_F(VeskControllerTest, InitBringsUpTheCoreWithTheMacAndRegistersTheService)
{
    ASSERT_EQ(VeskController_Init(nullptr), 0);
    // The last twelve digits are the MAC that SetUp wrote for eth0: 02:42:ac:11:00:09 becomes
    // 0242ac110009. A change to that address must be made here as well.
    EXPECT_STREQ(ComID_ToString(&g_VeskCore.deviceId), "a3d1e733-0000-0000-0000-0242ac110009");

    Service *service = g_VeskController.service;
    ASSERT_NE(service, nullptr);
    Service *found = nullptr;
    ASSERT_EQ(Services_Get("b3c99a29-8a48-4cd1-8236-475447509b44", &found), 0);
    // The registry hands out the very object the controller holds, not a second one with the same
    // id.
    EXPECT_EQ(found, service);
    EXPECT_STREQ(service->name, "VeskController");
    EXPECT_STREQ(service->icon, "5881095");
    EXPECT_EQ(service->enabled, 1);
    EXPECT_EQ(service->start, VeskController_Start);
    EXPECT_EQ(service->work, VeskController_Work);
    EXPECT_EQ(service->stop, VeskController_Stop);
    EXPECT_EQ(service->configure, nullptr);
    EXPECT_EQ(service->received, nullptr);

    // What this build runs without is said once, by name.
    for (const char *line : {
             "VeskController|Init: installing VeskController_OTAStart as the update manager's start routine skipped",
         }) {
        SCOPED_TRACE(line);
        EXPECT_EQ(TestLog_CountTagLines(line), 1);
    }
    // The remote shell, the log stream and the progress session are here:
    // they are not skipped.
    EXPECT_EQ(TestLog_CountTagLines("Init: ProgressService_Start"), 0);
    EXPECT_EQ(TestLog_CountTagLines("Init: Bash_Init"), 0);
    EXPECT_EQ(TestLog_CountTagLines("Init: VLog_Sink_WCom_Start"), 0);
    // Nothing starts before the registry starts the service.
    EXPECT_EQ(TestLog_CountTagLines("VeskController|Start: "), 0);
}

TEST_F(VeskControllerTest, StartRunsEveryStepInOrderAndStopTakesThemDown)
{
    InitAndStart();

    // Skipped steps are named in the fixed order, each once.
    std::vector<std::string> skipped;
    // A step table ends at the entry with a null name. An entry with a null run is a step this
    // build lacks; it stays in the table so that it can be named in the log.
    for (const VeskController_Step *step = g_VeskController_StartSteps; step->name; step++)
        if (!step->run)
            skipped.push_back(step->name);
    // With fewer than two skipped steps the order check below would have nothing to compare.
    ASSERT_GE(skipped.size(), 2u);
    // The time-series registry comes first and is here.
    EXPECT_STREQ(g_VeskController_StartSteps[0].name, "TimeSeriesRegistry_Initialize");
    EXPECT_NE(g_TimeSeriesRegistry, nullptr);
    EXPECT_EQ(TestLog_CountTagLines("Start: TimeSeriesRegistry_Initialize skipped"), 0);
    // Starting at -1 lets the first skipped step sit at index 0. Each later index must be strictly
    // greater, which proves the order; a line that is not found cannot pass either.
    int last = -1;
    for (const std::string &name : skipped) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TestLog_CountTagLines("Start: " + name + " skipped — "), 1);
        int at = TestLog_TagLineIndex("Start: " + name + " skipped");
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_EQ(TestLog_CountTagLines("ControllerEnroll_Work skipped"), 0);
    // Enrollment is wired: the factory reset marks itself through it.
    EXPECT_EQ(g_FactoryReset_Phases.setResetInProgress, ControllerEnroll_SetResetInProgress);

    // The controller's own ownership module is registered and restored.
    ASSERT_NE(OwnerTrust_GetModule(), nullptr);
    EXPECT_EQ(OwnerTrust_Module_Capabilities(), 3);
    EXPECT_EQ(OwnerTrust_Module_IsRestored(), 1);

    // The steps that are here: the LEDs as dark outputs, the button as an
    // active-low input that the core polls.
    for (int gpio : {22, 18, 23}) {
        SCOPED_TRACE(gpio);
        EXPECT_EQ(Test_ReadFile(TestGpio_File(gpio, "direction")), "out");
        // Just the first character is compared, because the file was seeded with a newline after
        // the digit.
        EXPECT_EQ(Test_ReadFile(TestGpio_File(gpio, "value"))[0], '0');
    }
    EXPECT_EQ(Test_ReadFile(TestGpio_File(24, "direction")), "in");
    EXPECT_EQ(Test_ReadFile(TestGpio_File(24, "active_low")), "1");
    // The core keeps a pointer to the controller's own button, not a copy, so the controller has
    // to unregister it before the button is disposed.
    EXPECT_EQ(g_VeskCore.button, &g_VeskController.button);
    EXPECT_EQ(TestLog_CountTagLines("Button_InitiateLinux(gpio"), 0);
    EXPECT_EQ(TestLog_CountTagLines("VeskCore_RegisterButton failed"), 0);

    // The work step keeps running (every cycle); its skipped steps are not
    // named again.
    int missingWork = 0;
    // Counted from the table rather than written as a number, so the check still holds when a work
    // step is added to the build. The same count after 50 more passes shows that the skips are not
    // logged again.
    for (const VeskController_Step *step = g_VeskController_WorkSteps; step->name; step++)
        missingWork += step->run == nullptr;
    EXPECT_EQ(TestLog_CountTagLines("Work: "), missingWork);
    Passes(50, 100);
    EXPECT_EQ(TestLog_CountTagLines("Work: "), missingWork);

    // Stop (through the core's shutdown): enrollment first, the time-series
    // registry last (a series still held shows when it closed); the button is
    // no longer the core's.
    TimeSeries *held = nullptr;
    // Acquired as writer and deliberately not released. The registry reports a held series when it
    // shuts down, and that line, with writer=1 and readers=0, marks in the log the moment it
    // closed.
    ASSERT_EQ(TimeSeriesRegistry_Acquire("0b1d5c3e-7a2f-4c61-9e0d-5f3a2b1c4d6e", 1, &held), 1);
    // Removes the start lines, so the indices taken below refer to the stop alone.
    s_Lines.clear();
    VeskController_Dispose(nullptr);
    EXPECT_EQ(g_VeskController.service, nullptr);
    EXPECT_EQ(g_VeskCore.button, nullptr);
    EXPECT_EQ(g_TimeSeriesRegistry, nullptr);
    EXPECT_EQ(g_FactoryReset_Phases.setResetInProgress, nullptr) << "enrollment is disposed";
    int first = TestLog_TagLineIndex("Stop: McpService_Dispose skipped");
    int end = TestLog_TagLineIndex(
        "TimeSeriesRegistry|Dangling entry for 0b1d5c3e-7a2f-4c61-9e0d-5f3a2b1c4d6e at shutdown (writer=1, readers=0)");
    // Both marks must exist before they can serve as bounds; a negative index for a missing line
    // would make the comparisons below meaningless.
    ASSERT_GE(first, 0);
    ASSERT_GE(end, 0);
    EXPECT_LT(first, end);
    for (const VeskController_Step *step = g_VeskController_StopSteps; step->name; step++) {
        // A step that runs writes no skip line, so its place cannot be read from the log here.
        // EveryPhaseRunsItsStepsInTheUnitsOrder covers its place in the table.
        if (step->run)
            continue;
        int at = TestLog_TagLineIndex(std::string("Stop: ") + step->name + " skipped");
        // Equality is allowed because McpService_Dispose is itself one of the skipped steps and
        // gives the lower bound. A skipped step ahead of it in the table would fail here.
        EXPECT_GE(at, first) << step->name;
        EXPECT_LE(at, end) << step->name;
    }
    // The progress session is closed with the rest (a start now would be
    // a new one, not "already running").
    EXPECT_NE(1, ProgressService_Start());
    // The check above has opened a new session, which is closed again so that it does not reach
    // the next test.
    ProgressService_Dispose();
}

TEST_F(VeskControllerTest, ADisabledServiceStopsAndStartsAgainWhenEnabled)
{
    InitAndStart();
    Service *service = g_VeskController.service;
    ASSERT_NE(g_VirtualManager, nullptr);
    ASSERT_NE(g_LogicsService, nullptr);
    EXPECT_NE(g_LogicsService->engine, nullptr);
    // Disabling stops the service within the call: the checks follow with no main-loop pass in
    // between. Enabling below starts it in the same direct way.
    ASSERT_EQ(Service_Disable(service), 0);
    EXPECT_EQ(service->running, 0);
    EXPECT_EQ(g_VeskCore.button, nullptr);
    EXPECT_EQ(g_TimeSeriesRegistry, nullptr);
    EXPECT_EQ(g_VirtualManager, nullptr);
    EXPECT_EQ(g_LogicsService, nullptr);
    EXPECT_EQ(g_Alarms, nullptr);
    EXPECT_EQ(g_BNSService, nullptr);
    EXPECT_EQ(TestLog_CountTagLines("VeskController|Stop: McpService_Dispose skipped"), 1);

    // Without this the skip lines of the first start would still be in the capture, and the count
    // of one below would come out as two.
    s_Lines.clear();
    ASSERT_EQ(Service_Enable(service), 0);
    EXPECT_EQ(service->running, 1);
    EXPECT_EQ(g_VeskCore.button, &g_VeskController.button);
    EXPECT_NE(g_TimeSeriesRegistry, nullptr);
    ASSERT_NE(g_VirtualManager, nullptr);
    EXPECT_NE(g_VirtualManager->apiSession, nullptr);
    ASSERT_NE(g_LogicsService, nullptr);
    EXPECT_NE(g_LogicsService->engine, nullptr);
    EXPECT_NE(VirtualManager_GetModel("LOGIC"), nullptr);
    EXPECT_NE(g_Alarms, nullptr);
    EXPECT_NE(g_BNSService, nullptr);
    EXPECT_EQ(TestLog_CountTagLines("VeskController|Start: McpService_Initialize skipped"), 1);
    EXPECT_EQ(TestLog_CountTagLines("failed"), 0);
    // The button works again.
    g_FactoryReset_Phases.moduleAllows = CountingRefusal;
    // A full series through the GPIO file shows that the line is polled again after the restart,
    // which the registered pointer alone would not prove.
    PressSeries(5);
    EXPECT_EQ(s_ResetAsked, 1);
}

TEST_F(VeskControllerTest, EveryPhaseRunsItsStepsInTheUnitsOrder)
{
    using Names = std::vector<std::string>;
    // One row for each step table: its table as built, and the complete list of names it must hold
    // in that order.
    struct Phase {
        const char *name;
        const VeskController_Step *steps;
        Names expected;
    };
    // The lists include steps this build skips, so a step added, removed or moved in any table
    // must be changed here too. Start and stop are not exact mirrors, but the ends match: the
    // time-series registry is first up and last down, enrollment last up and first down.
    const Phase phases[] = {
        {"init", g_VeskController_InitSteps, {"Bash_Init", "VLog_Sink_WCom_Start", "ProgressService_Start"}},
        {"dispose", g_VeskController_DisposeSteps,
         {"Bash_Dispose", "ProgressService_Dispose", "Bundles_Dispose", "VLog_Sink_WCom_Dispose", "VeskCore_Dispose",
          "VLog_FlushAll"}},
        {"start", g_VeskController_StartSteps,
         {"TimeSeriesRegistry_Initialize", "Alarms_Initialize", "Replay_Initialize", "VirtualManager_Initialize",
          "HardwareService_Initialize", "McuInstall_Initialize", "DeviceCalendarService_Initialize",
          "BNSService_Initialize", "LogicsService_Initialize", "OledService_Initialize", "Bundles_Initialize",
          "SpotpriceService_Initialize", "WeatherService_Initialize", "MetricsService_Initialize",
          "ReportService_Initialize", "NotificationService_Initialize", "McpService_Initialize",
          "ModbusService_Initialize", "ShellyService_Initialize", "ControllerModule_Register", "StatusLed_Initiate",
          "Button_InitiateLinux", "Button_Attach", "VeskCore_RegisterButton", "ControllerEnroll_Initialize"}},
        {"work", g_VeskController_WorkSteps,
         {"ControllerEnroll_Work", "StatusLed_Work", "FactoryResetMcu_Work", "McuInstall_Work"}},
        {"stop", g_VeskController_StopSteps,
         {"ControllerEnroll_Dispose", "VeskCore_UnregisterButton", "Button_Dispose", "StatusLed_Dispose",
          "McpService_Dispose", "NotificationService_Dispose", "ReportService_Dispose", "MetricsService_Dispose",
          "WeatherService_Dispose", "SpotpriceService_Dispose", "OledService_Dispose", "LogicsService_Dispose",
          "wSchedulesV2_DisposeGlobal",
          "BNSService_Dispose", "DeviceCalendarService_Dispose", "ShellyService_Dispose", "VirtualManager_Dispose",
          "ModbusService_Dispose",
          "Alarms_Dispose", "TimeSeriesRegistry_Dispose"}},
    };
    for (const Phase &phase : phases) {
        SCOPED_TRACE(phase.name);
        Names names;
        for (const VeskController_Step *step = phase.steps; step->name; step++) {
            names.push_back(step->name);
            // A step this build cannot run says what is missing.
            if (!step->run) {
                // An ASSERT because the next line builds a std::string from the pointer, which is
                // undefined for null.
                ASSERT_NE(step->missing, nullptr) << step->name;
                EXPECT_NE(std::string(step->missing).find("not in this build"), std::string::npos) << step->name;
            }
        }
        // Comparing whole vectors catches a missing, extra or misplaced step in one check.
        EXPECT_EQ(names, phase.expected);
    }
}

TEST_F(VeskControllerTest, AMissingButtonLineIsLoggedAndTheRestStillStarts)
{
    // Both have to go: without its directory the line would need exporting, and without the export
    // file that request fails as well.
    fs::remove_all(TestGpio_Dir() + "/gpio24");
    fs::remove(TestGpio_Dir() + "/export");
    InitAndStart();
    EXPECT_EQ(TestLog_CountTagLines("VeskController|Button_InitiateLinux(gpio24) failed (-1) — the button will never fire and "
                         "UM can never open"),
              1);
    // The steps after it still ran: enrollment is wired.
    EXPECT_EQ(g_FactoryReset_Phases.setResetInProgress, ControllerEnroll_SetResetInProgress);
    // The button is registered with the core even though its line could not be set up; the failure
    // is logged and does not end the start sequence.
    EXPECT_EQ(g_VeskCore.button, &g_VeskController.button);
}

TEST_F(VeskControllerTest, AServiceThatCannotBeRegisteredLeavesTheCoreRunning)
{
    // The service's folder cannot be made: "apps" is a file.
    ASSERT_TRUE(Test_WriteFile("apps", "not a folder"));
    EXPECT_EQ(VeskController_Init(nullptr), -1);
    EXPECT_EQ(g_VeskController.service, nullptr);
    EXPECT_EQ(TestLog_CountTagLines("VeskController|Services_Register: Failed to initialize Service. Errorocode: -1"), 1);
    // Three simulated seconds of passes, to show that the core's main loop runs on without a
    // service and that no start step is reached later.
    Passes(30, 100);
    EXPECT_EQ(TestLog_CountTagLines("VeskController|Start: "), 0);
    EXPECT_NE(g_VeskCore.config, nullptr);
    // Tidies up on the normal way out; if an ASSERT ends the test earlier, the next SetUp removes
    // the file.
    fs::remove("apps");
}

// ---- the push button ----------------------------------------------------------------------------

TEST_F(VeskControllerTest, ExactlyFivePressesStartTheFactoryReset)
{
    g_FactoryReset_Phases.moduleAllows = CountingRefusal;
    InitAndStart();
    struct Row {
        int presses;
        int resets;
    };
    // Six presses must not fire at the fifth, and ten are not two fives: the count is judged once
    // the series is over. The closing five shows that the refused series before it left no count
    // behind.
    const Row rows[] = {{1, 0}, {4, 0}, {5, 1}, {6, 0}, {10, 0}, {5, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.presses);
        s_ResetAsked = 0;
        s_Lines.clear();
        PressSeries(row.presses);
        EXPECT_EQ(s_ResetAsked, row.resets);
        // The log is a second witness: each counted request also produces one refusal line, and
        // the other series produce none.
        EXPECT_EQ(TestLog_CountTagLines("FactoryReset|Factory reset refused by the module"), row.resets);
    }
}

TEST_F(VeskControllerTest, ButtonEventCountsOnlyFive)
{
    g_FactoryReset_Phases.moduleAllows = CountingRefusal;
    // Calls the handler directly, without Init or GPIO. Only the last value, 5, may ask for a
    // reset, so the total after all calls is 1; -5 shows that the sign matters. The handler
    // answers 0 either way.
    for (int presses : {0, 4, 6, -5, 5})
        EXPECT_EQ(VeskController_ButtonEvent(nullptr, presses, 100), 0);
    EXPECT_EQ(s_ResetAsked, 1);
}

// ---- the default route ------------------------------------------------------------------------

TEST_F(VeskControllerTest, DefaultRouteInterfaceIsTheFirstLineWithDestinationZero)
{
    const std::string heading =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // One routing table and the expected answer. The iface of a row whose result is -1 is not
    // compared, since the buffer is checked on success alone.
    struct Row {
        const char *name;
        const char *table;  // none: no file
        int result;
        const char *iface;
    };
    // The malformed row holds a name without columns, an empty line and a destination that is not
    // hexadecimal. Its last line lacks the trailing columns and is still accepted, so the name and
    // a zero destination are what count.
    const Row rows[] = {
        {"eth0 default", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         0, "eth0"},
        {"first default wins", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                               "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         0, "wlan0"},
        {"no default route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, ""},
        {"heading only", "", -1, ""},
        {"short and malformed lines are skipped", "eth1\n\nbr-lan\tzz000000\t0\n"
                                                   "wwan0\t00000000\t0\t0\n",
         0, "wwan0"},
        {"longest kernel name", "abcdefghijklmno\t00000000\t0\n", 0, "abcdefghijklmno"},
        {"no table", nullptr, -1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's table; otherwise the row without a table would read the one
        // before it.
        fs::remove_all(Root() + "/proc");
        if (row.table) {
            fs::create_directories(Root() + "/proc/net");
            ASSERT_TRUE(Test_WriteFile(Root() + "/proc/net/route", heading + row.table));
        }
        // Fifteen characters and the terminator, the kernel's limit for an interface name, which
        // the row with the longest name fills exactly. The x filling keeps a call that writes
        // nothing from passing as correct.
        char name[16];
        std::memset(name, 'x', sizeof name);
        EXPECT_EQ(get_default_route_interface(name), row.result);
        if (row.result == 0) {
            EXPECT_STREQ(name, row.iface);
        }
    }
    // A heading is never taken for a route, even one that reads as zero.
    fs::create_directories(Root() + "/proc/net");
    // The first line is skipped by position, not by content: this one would be a valid default
    // route for lo, yet the answer is -1.
    ASSERT_TRUE(Test_WriteFile(Root() + "/proc/net/route", "lo\t00000000\t0\n"));
    char name[16];
    EXPECT_EQ(get_default_route_interface(name), -1);
    EXPECT_EQ(get_default_route_interface(nullptr), -1);
}

TEST_F(VeskControllerTest, MacOfTheDefaultRoute)
{
    fs::create_directories(Root() + "/proc/net");
    // The route names br-lan while SetUp has given an address to eth0 alone. The first call must
    // therefore fail rather than fall back to eth0's address.
    ASSERT_TRUE(Test_WriteFile(Root() + "/proc/net/route",
                               "Iface\tDestination\tGateway\n"
                               "br-lan\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"));
    uint8_t mac[6] = {0};
    EXPECT_EQ(get_mac_default_route(mac), -1);  // the interface has no address
    SetMac("br-lan", "0a:0b:0c:0d:0e:0f\n");
    ASSERT_EQ(get_mac_default_route(mac), 0);
    const uint8_t expected[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
    EXPECT_EQ(get_mac_default_route(nullptr), -1);
}

// ---- software update -------------------------------------------------------------------------

class VeskControllerOTATest : public VeskControllerTest {
protected:
    // The base SetUp comes first because it wipes the platform root, which would take the tmp
    // folder with it. The log is cleared last, so the tests see nothing of what Init wrote.
    void SetUp() override
    {
        VeskControllerTest::SetUp();
        fs::create_directories(Root() + "/tmp");
        ASSERT_TRUE(Test_WriteFile("VeskController", "the running program\n"));
        ASSERT_TRUE(HttpTestCanned_Start(&server));
        ASSERT_EQ(VeskController_Init(nullptr), 0);
        s_Lines.clear();
    }
    // The base TearDown aborts a running download and disposes the controller first; removing the
    // program files earlier could let a late install write them again. fs::remove accepts a file
    // that is not there.
    void TearDown() override
    {
        VeskControllerTest::TearDown();
        fs::remove("VeskController");
        fs::remove("VeskController.tmp");
    }

    // Serves one reply and drives the worker until the request has ended.
    void Serve(const std::string &body)
    {
        // Content-Length is taken from the body, so the client can tell when the download is
        // complete.
        server.replies.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nContent-Type: application/octet-stream\r\n\r\n" + body,
                                  true});
        // The second function answers for the peer while the first is waited on. No running client
        // means the request has ended, whether well or badly, so the caller must check the outcome
        // itself.
        ASSERT_TRUE(HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; },
                                      [this] { HttpTestCanned_Serve(&server); }));
    }

    // The MD5 digest of a text, from Python's hashlib.
    static std::vector<uint8_t> Md5(const std::string &text)
    {
        // The digest is 32 hexadecimal digits followed by print's newline. Cutting at 32 drops the
        // newline and leaves 16 bytes; callers check that size before they pass the data on.
        std::string hex = Test_RunPython("import hashlib,sys\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\n",
                                         text);
        return Test_FromHex(hex.substr(0, 32));
    }

    HttpTestCanned server;
};

TEST_F(VeskControllerOTATest, AStartThatFailsIsLoggedAndAnswersMinusOne)
{
    const uint8_t md5[16] = {0};
    // An empty address, one without a scheme and one without a host: each must fail at once, with
    // one log line and no request left running.
    for (const char *url : {"", "nope", "http://"}) {
        SCOPED_TRACE(url);
        s_Lines.clear();
        EXPECT_EQ(VeskController_OTAStart(url, md5), -1);
        EXPECT_EQ(TestLog_CountTagLines("VeskController|VeskController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: "), 1);
    }
    EXPECT_EQ(VeskController_OTAStart(nullptr, md5), -1);
    EXPECT_EQ(HttpTest_RunningClient(), nullptr);

    // An address that does not fit is refused whole, never fetched cut.
    std::string url = HttpTestCanned_URL(&server, "/");
    // Pads the address to exactly 1024 characters, one over the limit. With a base of 23
    // characters, for example, 1001 letters are added.
    url += std::string(1024 - url.size(), 'a');
    s_Lines.clear();
    EXPECT_EQ(VeskController_OTAStart(url.c_str(), md5), -1);
    EXPECT_EQ(TestLog_CountTagLines("VeskController|VeskController_OTAStart: the image URL is too long (1024 characters, at "
                         "most 1023)"),
              1);
    EXPECT_EQ(HttpTest_RunningClient(), nullptr);
    // One character less fits, and goes out as it is.
    url.pop_back();
    ASSERT_EQ(VeskController_OTAStart(url.c_str(), md5), 0);
    ASSERT_NE(HttpTest_RunningClient(), nullptr);
    // A 404 ends the accepted request without delivering an image, so nothing is installed.
    server.replies.push_back({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true});
    ASSERT_TRUE(HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; },
                                  [this] { HttpTestCanned_Serve(&server); }));
    ASSERT_FALSE(server.conns.empty());
    // The path must be the slash and every padding letter, which shows that nothing was cut off.
    // rfind with position 0 can match only at the start, so it works as a starts-with test.
    EXPECT_EQ(server.conns[0].request.rfind("GET /" + std::string(url.size() - HttpTestCanned_URL(&server, "/").size(), 'a') +
                                                " HTTP/1.1\r\n",
                                            0),
              0u);
}

TEST_F(VeskControllerOTATest, ADownloadThatFailsItsDigestChangesNothing)
{
    const std::string image(50000, 'N');
    // A well-formed digest of a different text: the transfer itself succeeds and only the
    // comparison can fail.
    std::vector<uint8_t> wrong = Md5("another image");
    ASSERT_EQ(wrong.size(), 16u);
    ASSERT_EQ(VeskController_OTAStart(HttpTestCanned_URL(&server, "/software/VeskController").c_str(), wrong.data()),
              0);
    Serve(image);
    // The reply was a 200, yet a digest mismatch is reported through the same line as an HTTP
    // error.
    EXPECT_EQ(TestLog_CountTagLines("VeskController|OTA_CheckLatestCallback: HTTP error"), 1);
    EXPECT_EQ(Test_ReadFile("VeskController"), "the running program\n");
    // Zero means that no restart is scheduled. The 6 simulated seconds that follow outlast the 4
    // second delay, so a restart scheduled by mistake would show.
    EXPECT_EQ(g_VeskCore.restartDeadline, 0u);
    Passes(60, 100);
    EXPECT_EQ(g_VeskCore.restart, 0);
    // The request asked for the path it was given.
    ASSERT_FALSE(server.conns.empty());
    EXPECT_EQ(server.conns[0].request.rfind("GET /software/VeskController HTTP/1.1\r\n", 0), 0u);
}

TEST_F(VeskControllerOTATest, AGoodDownloadReplacesTheProgramAndRestartsFourSecondsLater)
{
    // Numbered lines make each block different, so a lost, repeated or swapped part of the
    // download would change the content.
    std::string image;
    for (int i = 0; i < 4000; i++)
        image += "program byte block " + std::to_string(i) + "\n";
    std::vector<uint8_t> md5 = Md5(image);
    ASSERT_EQ(md5.size(), 16u);
    ASSERT_EQ(VeskController_OTAStart(HttpTestCanned_URL(&server, "/image.bin").c_str(), md5.data()), 0);
    Serve(image);
    // Read straight after the request has ended. The exact comparison with restartDeadline below
    // holds because the clock has not moved since the callback set it.
    const uint64_t doneAt = SystemMonotonicMS(nullptr);

    EXPECT_EQ(TestLog_CountTagLines("HTTP error"), 0);
    EXPECT_EQ(Test_ReadFile(Root() + "/tmp/software.bin"), image);
    EXPECT_EQ(Test_ReadFile("VeskController"), image);
    struct stat st;
    ASSERT_EQ(stat("VeskController", &st), 0);
    // The owner's execute bit must be set on the installed file, or the restart could not run it.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(g_VeskCore.restartReason, 3);
    EXPECT_EQ(g_VeskCore.restartDeadline, doneAt + 4000);

    // The daemon's work callback asks for the restart once the delay is over.
    PlatformClock_Advance(3999 - (SystemMonotonicMS(nullptr) - doneAt));
    EXPECT_EQ(VeskController_DaemonWork(nullptr), 0);
    PlatformClock_Advance(1);
    EXPECT_EQ(VeskController_DaemonWork(nullptr), 2);
}

TEST_F(VeskControllerOTATest, AProgramFileThatCannotBePutInPlaceIsNotRestartedInto)
{
    // Done, but the downloaded file is gone: the running program stays, and
    // no restart is asked for.
    SimpleHTTPClient client{};
    // SetUp has made the tmp folder but no image in it, so the copy has no source. The string must
    // outlive the callback, because the client merely points into it.
    std::string gone = Root() + "/tmp/software.bin";
    client.filePath = gone.data();
    // Called directly with a finished event, since a real download would leave the file in place
    // and never reach this failure.
    VeskController_OTAStartCallback(nullptr, SimpleHTTPClient_Event_Done, &client);
    EXPECT_EQ(TestLog_CountTagLines("VeskController|VeskController_OTAStartCallback: File_Copy failed: -1"), 1);
    EXPECT_EQ(Test_ReadFile("VeskController"), "the running program\n");
    EXPECT_EQ(g_VeskCore.restartDeadline, 0u);
    Passes(60, 100);
    EXPECT_EQ(g_VeskCore.restart, 0);
}

TEST_F(VeskControllerOTATest, ProgressEventsAreIgnored)
{
    // A null client is passed with both events: progress must not look at it, and a finished event
    // without a client must return before it reads the file path.
    VeskController_OTAStartCallback(nullptr, SimpleHTTPClient_Event_Progress, nullptr);
    VeskController_OTAStartCallback(nullptr, SimpleHTTPClient_Event_Done, nullptr);
    EXPECT_TRUE(s_Lines.empty());
    EXPECT_EQ(g_VeskCore.restartDeadline, 0u);
    EXPECT_EQ(Test_ReadFile("VeskController"), "the running program\n");
}

}  // namespace
