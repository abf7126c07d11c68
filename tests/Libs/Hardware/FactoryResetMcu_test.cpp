// The microcontroller's part of a factory reset: the EEPROM reset, the erase
// of the application where built-in firmware exists, every early hand-over,
// the deadlines, and the finish step called once. The finish step is a
// counter here: no test runs the reset script.

#include "Libs/Hardware/FactoryResetMcu.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/McuInstall.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Takes the microcontroller phase of a factory reset through its states with a clock that moves in
// Work alone. The tests play the other side by hand: they set the erase state in the hardware
// record or feed a bootloader heartbeat to the client, and the next pass reacts to it. A phase
// ends in two passes, first the hand-over with its logged reason, then the finished state with the
// call of the finish step. Phase, hardware record and call counter outlive a single run, so a test
// that starts a second phase has to put them back first.
int s_Finished = 0;

void Finish(void)
{
    s_Finished++;
}

class FactoryResetMcuTest : public ::testing::Test {
protected:
    std::string root;
    Hardware hw{};
    uint64_t now = 0;

    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        s_Finished = 0;
        root = Test_TempDir() + "/reset-root";
        // The firmware directory is made anew and left empty, so a test starts on a unit without
        // built-in firmware unless it calls Rom.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root + "/usr/lib/vesk/firmware");
        Platform_SetRoot(root.c_str());
        McuInstall_Initialize(nullptr);
        std::filesystem::remove_all("HW");
        // The client is given the address of hw.info, the same record the tests change, so hw has
        // to outlive the client. TearDown disposes the client while the fixture still stands.
        ASSERT_EQ(0, HalvoriaBootloaderClient_Initialize("HW", "http://127.0.0.1:9/fw", nullptr, nullptr, &hw.info,
                                                         &hw.bootloader));
        hw.info.mode = 2;
        hw.info.modelID = 3;
        strcpy(hw.info.modelName, "IOX");
        hw.peerOnline = 1;
        // From here on the time moves through Work alone, so deadlines can be hit to the
        // millisecond without waiting.
        now = SystemMonotonicMS(nullptr) + 1000000;
    }

    void TearDown() override
    {
        FactoryResetMcu_Dispose();
        McuInstall_Dispose();
        HalvoriaBootloaderClient_Dispose(hw.bootloader);
        Platform_SetRoot(nullptr);
        VLog_Shutdown();
    }

    // The content is a dummy. What makes the file count is its place and its name, whose IOX and
    // v3 match the model name and model ID set in SetUp.
    void Rom() { ASSERT_TRUE(Test_WriteFile(root + "/usr/lib/vesk/firmware/IOX_v3_12.qfw", "x")); }

    void Work(uint64_t ms = 0)
    {
        now += ms;
        FactoryResetMcu_Work(now);
    }

    // The bootloader reports itself after the erase.
    void BootloaderHeartbeat()
    {
        // The body is read by position, so the order of the fields matters: three bytes, the name,
        // six bytes. The 3 and "IOX" repeat the model of the fixture.
        ComMessage m;
        ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
        ASSERT_EQ(0, ComMessage_SetMethodString(&m, "HeartBeat"));
        for (uint8_t b : {1, 1, 3})
            (void)Buffer_AddUInt8(&m.body, b);
        (void)Buffer_AddString(&m.body, "IOX");
        for (uint8_t b : {1, 0, 0, 0, 0, 0})
            (void)Buffer_AddUInt8(&m.body, b);
        (void)HalvoriaBootloaderClient_MessageReceived(hw.bootloader, &m, now);
        ComMessage_Dispose(&m);
    }

    void ExpectHandOver(const char *reason)
    {
        // Expects the phase to stand at the hand-over already, with the finish step not yet
        // called. One more pass calls it, and a pass a minute later must not call it again. A
        // caller that runs several phases has to clear the log and the counter in between, as both
        // are checked for exact numbers.
        EXPECT_EQ(FactoryResetMcu_State_HandOver, FactoryResetMcu_GetState());
        EXPECT_EQ(1, TestLog_CountTagLines(std::string("FactoryReset|Factory reset: MCU phase over (") + reason +
                                           "), handing over to the storage/OS reset"));
        EXPECT_EQ(0, s_Finished);
        Work();
        EXPECT_EQ(FactoryResetMcu_State_Finished, FactoryResetMcu_GetState());
        Work(60000);
        EXPECT_EQ(1, s_Finished);
        EXPECT_EQ(0, FactoryResetMcu_Active());
    }
};

TEST_F(FactoryResetMcuTest, EarlyHandOvers)
{
    struct Row {
        const char *name;
        bool hardware;
        uint8_t online;
        uint8_t mode;
        int clientState;
        const char *reason;
    } rows[] = {
        {"no hardware", false, 1, 2, 0, "no hardware"},
        {"offline", true, 0, 2, 0, "MCU offline, nothing to reset"},
        {"updating", true, 1, 2, HalvoriaBootloaderClient_State_Programing, "firmware update in progress"},
        {"in the bootloader", true, 1, 1, 0, "MCU already in its bootloader"},
    };
    // The rows share one fixture, so all that a phase reads or leaves behind is set again. The
    // hold is cleared so that the check below proves that this start set it.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_TestLog_TagLines.clear();
        s_Finished = 0;
        hw.peerOnline = row.online;
        hw.info.mode = row.mode;
        hw.bootloader->state = row.clientState;
        hw.bootloader->hold = 0;
        FactoryResetMcu_Start(row.hardware ? &hw : nullptr, now, Finish);
        EXPECT_EQ(Hardware_Erase_Idle, hw.eraseState);  // no EEPROM reset asked
        if (row.hardware) {
            // The client is put on hold even when the phase ends at once, as long as there is
            // hardware to hold.
            EXPECT_EQ(1, hw.bootloader->hold);
        }
        ExpectHandOver(row.reason);
    }
}

TEST_F(FactoryResetMcuTest, WithoutBuiltInFirmwareOnlyTheEepromIsReset)
{
    FactoryResetMcu_Start(&hw, now, Finish);
    EXPECT_EQ(1, TestLog_CountTagLines("Factory reset: no ROM firmware for IOX v3 (production) on this unit, the MCU "
                                       "application is kept (EEPROM reset only)"));
    EXPECT_EQ(FactoryResetMcu_State_EepromReset, FactoryResetMcu_GetState());
    EXPECT_EQ(Hardware_Erase_Sent, hw.eraseState);
    EXPECT_EQ(0, hw.resyncRequested);
    Work(1000);
    EXPECT_EQ(FactoryResetMcu_State_EepromReset, FactoryResetMcu_GetState());
    // Stands in for the unit's answer. Until it is set the phase stays where it is, as the pass
    // after 1000 ms has just shown.
    hw.eraseState = Hardware_Erase_Done;
    Work();
    ExpectHandOver("application kept");
    // The client was not asked for anything: without firmware to put back, the application has to
    // stay.
    EXPECT_EQ(HalvoriaBootloaderClient_State_Idle, hw.bootloader->state);
}

TEST_F(FactoryResetMcuTest, WithBuiltInFirmwareTheApplicationIsErased)
{
    Rom();
    FactoryResetMcu_Start(&hw, now, Finish);
    ASSERT_EQ(FactoryResetMcu_State_EepromReset, FactoryResetMcu_GetState());
    // A failed EEPROM reset is logged and the phase goes on.
    hw.eraseState = Hardware_Erase_Failed;
    hw.eraseError = 4;
    Work();
    EXPECT_EQ(1, TestLog_CountTagLines("Factory reset: EEPROM reset failed (MCU did not restart"));
    ASSERT_EQ(FactoryResetMcu_State_AppErase, FactoryResetMcu_GetState());
    Work();  // the erase is asked on the next pass
    EXPECT_EQ(1, g_FactoryResetMcu.eraseRequested);
    EXPECT_EQ(HalvoriaBootloaderClient_State_Erase, hw.bootloader->state);
    // The client must stop after the erase and not go on to program an image.
    EXPECT_EQ(1, hw.bootloader->eraseOnly);
    Work(1000);
    // The message changes what the client knows; the phase notices it in the pass that follows.
    BootloaderHeartbeat();
    Work();
    EXPECT_EQ(1, TestLog_CountTagLines("Factory reset: MCU application erased, the MCU is in its bootloader"));
    ExpectHandOver("done");
}

TEST_F(FactoryResetMcuTest, DeadlinesEndThePhase)
{
    // The application never reports the bootloader: 30 s after the EEPROM reset ended.
    Rom();
    FactoryResetMcu_Start(&hw, now, Finish);
    // The EEPROM reset takes 50 s here, so that a 30 s limit counted from the start would already
    // be over. The erase still gets its full 30 s: 29999 ms are within it and one more ends the
    // phase.
    Work(50000);
    hw.eraseState = Hardware_Erase_Done;
    Work();
    ASSERT_EQ(FactoryResetMcu_State_AppErase, FactoryResetMcu_GetState());
    Work(29999);
    EXPECT_EQ(FactoryResetMcu_State_AppErase, FactoryResetMcu_GetState());
    Work(1);
    ExpectHandOver("no bootloader-mode heartbeat after Erase");

    // An EEPROM reset that never ends: the 180 s ceiling.
    g_TestLog_TagLines.clear();
    // A second phase in the same test: the counter, the erase state and the client are put back,
    // since the first phase left them at its end.
    s_Finished = 0;
    hw.eraseState = Hardware_Erase_Idle;
    hw.bootloader->state = HalvoriaBootloaderClient_State_Idle;
    FactoryResetMcu_Start(&hw, now, Finish);
    ASSERT_EQ(FactoryResetMcu_State_EepromReset, FactoryResetMcu_GetState());
    // With the erase state left alone the phase cannot move on, so the limit for the whole phase
    // decides: it holds at 179999 ms and ends at 180000.
    Work(179999);
    EXPECT_EQ(FactoryResetMcu_State_EepromReset, FactoryResetMcu_GetState());
    Work(1);
    ExpectHandOver("ceiling reached during the EEPROM reset");
}

TEST_F(FactoryResetMcuTest, ASecondStartWhileRunningIsIgnored)
{
    FactoryResetMcu_Start(&hw, now, Finish);
    ASSERT_EQ(1, FactoryResetMcu_Active());
    FactoryResetMcu_Start(&hw, now, Finish);
    EXPECT_EQ(1, TestLog_CountTagLines("Factory reset: MCU phase already running (state 1), ignoring"));
    EXPECT_EQ(FactoryResetMcu_State_EepromReset, FactoryResetMcu_GetState());
    hw.eraseState = Hardware_Erase_Done;
    // The first pass sees the finished reset and hands over, the second calls the finish step. One
    // call in all shows that the ignored start did not add another.
    Work();
    Work();
    EXPECT_EQ(FactoryResetMcu_State_Finished, FactoryResetMcu_GetState());
    EXPECT_EQ(1, s_Finished);
    // After the end a new start runs again.
    hw.eraseState = Hardware_Erase_Idle;
    FactoryResetMcu_Start(&hw, now, Finish);
    EXPECT_EQ(FactoryResetMcu_State_EepromReset, FactoryResetMcu_GetState());
}

}  // namespace
