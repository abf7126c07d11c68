// The hardware I/O blocks in applications of the logic engine, over a
// hardware object driven directly: binding and exclusive ownership, the
// values they write and read, the analog input's sensor types, the RGB
// value's 16 bytes as they go to the microcontroller, and the release at
// dispose.

#include "Libs/Hardware/HardwareBlocks.h"

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "tests/Libs/Hardware/HardwareImage.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using H = LogicHarness;

// One peripheral to set up; StartHardware copies these fields into the header of the peripheral at
// the same position in its list.
struct Channel {
    uint8_t type, id, direction;
    const char *name;
};

// Runs documents of logic blocks against a hardware object without a microcontroller.
// StartHardware makes the peripherals and publishes the object in g_Hardware, Step runs the
// blocks, and Report plays the microcontroller's answer. A peripheral keeps two values apart: the
// one a block writes to it, and the reported one that blocks read back. Blocks bind during a pass
// and not at load, so a test may start the hardware before or after loading its document.
class HardwareBlocksTest : public LogicDeviceTest {
protected:
    HardwareImage image;
    Hardware &hw = image.hw;

    void SetUp() override
    {
        LogicDeviceTest::SetUp();
        ASSERT_EQ(0, HardwareBlocks_Initialize());
        // Sensor curves are held globally, so curves left by an earlier test are dropped before
        // this one starts.
        SensorCurve_Dispose();
    }

    void TearDown() override
    {
        // There is no application if a test ended before its load. The disabled document disposes
        // the blocks while their peripherals still exist, so they can give up ownership.
        if (h.app()) {
            // The blocks go before the hardware object, which goes before the manager.
            EXPECT_EQ(0, h.Reload(R"({"version": 3, "enabled": false})"));
        }
        StopHardware();
        SensorCurve_Dispose();
        HardwareBlocks_Dispose();
        LogicDeviceTest::TearDown();
    }

    // The hardware object with the channels as peripherals 0, 1, ...
    void StartHardware(const std::vector<Channel> &channels)
    {
        image.Start();
        // A failed ASSERT inside Start returns from Start only, so success is checked here before
        // the object is used.
        ASSERT_TRUE(image.started);
        g_Hardware = &hw;
        // The count has to be set first, because the configuring call makes the peripherals that
        // are fetched by index below.
        hw.settings.peripheralCount = (uint16_t)channels.size();
        ASSERT_EQ(0, Hardware_ConfigurePeripherals(&hw));
        for (size_t i = 0; i < channels.size(); i++) {
            Peripheral *p = Hardware_GetPeripheral(&hw, (uint16_t)i);
            ASSERT_NE(nullptr, p);
            ASSERT_EQ(0, Peripheral_SetupType(p, channels[i].type, nullptr));
            p->header.type = channels[i].type;
            p->header.id = channels[i].id;
            p->header.direction = channels[i].direction;
            snprintf(p->header.name, sizeof p->header.name, "%s", channels[i].name);
        }
    }

    void StopHardware()
    {
        // Cleared before the object goes, so that a later pass finds no hardware instead of a
        // disposed one.
        g_Hardware = nullptr;
        image.Stop();
    }

    Peripheral *P(uint16_t index) { return Hardware_GetPeripheral(&hw, index); }

    // Sets what the microcontroller is supposed to have reported; the value a block has written
    // stays as it is.
    static void Report(Peripheral *p, const ComValue &v) { (void)Peripheral_SetRemote(p, &v); }
    static ComValue Bool(bool b)
    {
        ComValue v{};
        v.type = ComValue_Type_BOOL;
        v.size = 1;
        v.value.boolean = b ? 1 : 0;
        return v;
    }
    static ComValue Float(float f)
    {
        ComValue v{};
        ComValue_SetFloat(&v, f, 1);
        return v;
    }
};

// The second field is the id that a block's Channel constant selects: Channel 3 finds this input
// wherever it stands in the list.
const Channel kDigitalIn = {Peripheral_Type_DigitalInput, 3, Peripheral_Direction_MRSW, "DI3"};
const Channel kAnalogIn = {Peripheral_Type_AnalogInput, 1, Peripheral_Direction_MRSW, "AI1"};
const Channel kDigitalOut = {Peripheral_Type_DigitalOutput, 2, Peripheral_Direction_MWSR, "DO2"};
const Channel kAnalogOut = {Peripheral_Type_AnalogOutput, 0, Peripheral_Direction_MWSR, "AO0"};
const Channel kLogo = {Peripheral_Type_RGB, 0, Peripheral_Direction_MWSR, "INT/Logo"};
const Channel kA5V = {Peripheral_Type_DigitalInternal, 5, Peripheral_Direction_MWSR, "INT/A5V_OUT_ENABLE"};

TEST_F(HardwareBlocksTest, WithoutTheHardwareEveryBlockShowsError)
{
    // The block types are 101 digital input, 102 analog input, 103 digital output, 104 analog
    // output, 105 RGB and 106 internal output. The RGB block gets the id 6, which the loop over
    // Error and Overriden leaves out.
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 101, R"("constant":{"Channel":3})") + "," +
                                    H::BlockObject(2, 102) + "," + H::BlockObject(3, 103) + "," +
                                    H::BlockObject(4, 104) + "," + H::BlockObject(5, 106) + "," +
                                    H::BlockObject(6, 105))));
    ASSERT_EQ(6, h.app()->blocks.count);
    h.Step(0.0, 1);
    for (uint32_t id = 1; id <= 5; id++) {
        SCOPED_TRACE(id);
        EXPECT_EQ(1, *h.Bool(id, "Error"));
        EXPECT_EQ(0, *h.Bool(id, "Overriden"));
    }
    EXPECT_EQ(0, *h.Bool(1, "Output"));
    EXPECT_EQ(0.0, *h.Dec(2, "Raw"));
    // Slots are served by exact name and type only.
    void *out = nullptr;
    LogicBlock *b = h.Block(1);
    // Here 0 means that no such output was served, unlike the calls in which 0 is success.
    EXPECT_EQ(0, LogicBlock_GetOutput(b, "DEC", "Output", &out));
    EXPECT_EQ(0, LogicBlock_GetOutput(b, "BOOL", "output", &out));
    EXPECT_EQ(0, LogicBlock_GetOutput(h.Block(6), "BOOL", "Activate", &out));
}

TEST_F(HardwareBlocksTest, DigitalInputReadsTheReportedValueAndOwnsItsPeripheral)
{
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 101, R"("constant":{"Channel":259})"))));  // low 8 bits: 3
    StartHardware({kAnalogIn});
    h.Step(0.0, 1);
    EXPECT_EQ(1, *h.Bool(1, "Error"));  // no such peripheral yet
    StopHardware();
    StartHardware({kAnalogIn, kDigitalIn});
    Peripheral *p = P(1);
    // Being bound is not enough to clear Error: the owner is set in this pass, but there is no
    // value to show yet.
    h.Step(0.1, -1);
    EXPECT_EQ(h.Instance(1), p->owner);  // found on a later pass
    EXPECT_EQ(1, *h.Bool(1, "Error"));   // nothing reported yet
    Report(p, Bool(true));
    h.Step(0.2, -1);
    EXPECT_EQ(1, *h.Bool(1, "Output"));
    EXPECT_EQ(0, *h.Bool(1, "Error"));
    Report(p, Float(1.f));  // a value of the wrong type
    h.Step(0.3, -1);
    // The last good value is not kept: a report of the wrong type sets Output to 0 together with
    // the error.
    EXPECT_EQ(0, *h.Bool(1, "Output"));
    EXPECT_EQ(1, *h.Bool(1, "Error"));
    // The peripheral goes away under the block: forgotten, no crash, found again.
    StopHardware();
    h.Step(0.4, -1);
    EXPECT_EQ(1, *h.Bool(1, "Error"));
    StartHardware({kAnalogIn, kDigitalIn});
    h.Step(0.5, -1);
    // The peripheral is fetched again because the pointer from before belonged to the hardware
    // object that was stopped.
    EXPECT_EQ(h.Instance(1), P(1)->owner);
}

TEST_F(HardwareBlocksTest, TwoOutputsOnOneChannelOnlyTheFirstBinds)
{
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 103, R"("constant":{"Channel":2})") + "," +
                                    H::BlockObject(2, 103, R"("constant":{"Channel":2})"))));
    StartHardware({kDigitalOut});
    Peripheral *p = P(0);
    // The two blocks ask for opposite values, so a 1 in the peripheral shows that the second block
    // did not write to it.
    h.FeedBool(1, "Input") = 1;
    h.FeedBool(2, "Input") = 0;
    // Several passes show that the first owner keeps the peripheral and that the two blocks do not
    // take turns.
    for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass);
        h.Step(pass * 0.1, pass ? -1 : 1);
        EXPECT_EQ(h.Instance(1), p->owner);
        EXPECT_EQ(1, *h.Bool(2, "Error"));
        EXPECT_EQ(0, *h.Bool(2, "Feedback"));
    }
    ASSERT_EQ(ComValue_Type_BOOL, p->value.type);
    EXPECT_EQ(1, p->value.value.boolean);
    EXPECT_EQ(1, *h.Bool(1, "Error"));  // no feedback from the microcontroller yet
    Report(p, Bool(true));
    h.Step(1.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Feedback"));
    EXPECT_EQ(0, *h.Bool(1, "Error"));
    // Disposing the bound block releases the peripheral; the second one takes it.
    ASSERT_EQ(0, h.Reload(H::Document(H::BlockObject(2, 103, R"("constant":{"Channel":2})"))));
    // The reload alone frees the peripheral; the waiting block takes it in the next pass.
    EXPECT_EQ(nullptr, p->owner);
    h.FeedBool(2, "Input") = 0;
    h.Step(2.0, 2);
    EXPECT_EQ(h.Instance(2), p->owner);
    EXPECT_EQ(0, p->value.value.boolean);
}

TEST_F(HardwareBlocksTest, AnalogOutputWritesAFloatAndReadsItsFeedback)
{
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 104))));
    StartHardware({kAnalogOut});
    Peripheral *p = P(0);
    h.Step(0.0, 1);  // unwired: 0
    ASSERT_EQ(ComValue_Type_FLOAT, p->value.type);
    EXPECT_EQ(0.f, p->value.value.f);
    // 7.25 can be held exactly as a float, so the exact comparison below is valid after the
    // conversion from double.
    h.FeedDec(1, "Input") = 7.25;
    h.Step(0.1, -1);
    EXPECT_EQ(7.25f, p->value.value.f);
    EXPECT_EQ(1, *h.Bool(1, "Error"));
    // The report differs from the written 7.25 on purpose: Feedback must show what came back, not
    // an echo of the input.
    Report(p, Float(7.0f));
    h.Step(0.2, -1);
    EXPECT_EQ(7.0, *h.Dec(1, "Feedback"));
    EXPECT_EQ(0, *h.Bool(1, "Error"));
}

TEST_F(HardwareBlocksTest, AnalogInputSensorTypesSetTheMeasurementAndConvert)
{
    // For each sensor type: the raw report, the output expected from it and the measurement
    // setting the block must put into the peripheral. Type 5 multiplies by 5, so 10 gives 50, and
    // type 6 by 10, so 10 gives 100; the other rows pass the raw value through.
    struct Row {
        unsigned sensorType;
        float raw;
        double output;
        uint8_t measurement;
    };
    const Row rows[] = {
        {0, 10.f, 10.0, 0}, {1, 1500.f, 1500.0, 1}, {2, 12.f, 12.0, 2},
        {3, 1100.f, 1100.0, 1},  // no curve "PT1000" can be loaded: the raw value
        {4, 3.f, 3.0, 1},  {5, 10.f, 50.0, 0},    {6, 10.f, 100.0, 0},
        {7, 900.f, 900.0, 1}, {21, 2.f, 2.0, 0}, {22, 2.f, 2.0, 0},  // 22 and above read as 0
    };
    StartHardware({kAnalogIn});
    Peripheral *p = P(0);
    auto *settings = static_cast<Peripheral_AnalogInputSettings *>(p->settings);
    ASSERT_NE(nullptr, settings);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sensorType);
        // The 9 is in none of the rows, and sync state and save time also get values the block
        // must change, so the checks below cannot pass on leftovers of the previous row.
        settings->measurement = 9;
        p->syncState = 2;
        p->header.saveTime = 1;
        const std::string document = H::Document(H::BlockObject(
            1, 102, R"("constant":{"Channel":1,"SensorType":)" + std::to_string(row.sensorType) + "}"));
        // The first row finds no application and loads one; later rows reload it.
        ASSERT_EQ(0, h.app() ? h.Reload(document) : h.Load(document));
        h.Step(0.0, 1);
        EXPECT_EQ(row.measurement, settings->measurement);
        EXPECT_EQ(0, p->syncState);  // marked for the exchange
        EXPECT_GT(p->header.saveTime, 1u);
        EXPECT_EQ(1, *h.Bool(1, "Error"));
        Report(p, Float(row.raw));
        h.Step(0.1, -1);
        EXPECT_DOUBLE_EQ(row.output, *h.Dec(1, "Output"));
        EXPECT_DOUBLE_EQ((double)row.raw, *h.Dec(1, "Raw"));
        EXPECT_EQ(0, *h.Bool(1, "Error"));
        // The peripheral lives through all rows, so its report is cleared; otherwise the next row
        // would find a value where it expects the error.
        ComValue_Clear(&p->reported);
        ASSERT_EQ(0, h.Reload(R"({"version": 3, "enabled": false})"));
        EXPECT_EQ(nullptr, p->owner);  // released at dispose
    }
}

TEST_F(HardwareBlocksTest, RGBValueGoesOutAsSixteenBytes)
{
    // A colour needs the # and six hex digits, in either case. LED2 lacks the # and LED4 is one
    // digit short, so both come out as black.
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(
        1, 105, R"("constant":{"Channel":0,"Effect":3,"Color_LED1":"#ff8000","Color_LED2":"ff8000","Color_LED3":"#0A0b0C","Color_LED4":"#12345"})"))));
    StartHardware({kLogo});
    Peripheral *p = P(0);
    h.FeedDec(1, "Speed") = 75;       // clamped to 60: 60000
    h.FeedDec(1, "Brightness") = 50;  // 127
    h.Step(0.0, 1);
    ASSERT_EQ(ComValue_Type_BUFFER, p->value.type);
    ASSERT_EQ(16, p->value.size);
    // One byte for the effect, two for the speed with the high byte first, one for the brightness
    // and three for each of four colours: 16 bytes. The speed is 60 times 1000, 0xea60; the
    // brightness is half of 255, cut from 127.5 to 127, 0x7f.
    const std::string expected = "03" "ea60" "7f" "ff8000" "000000" "0a0b0c" "000000";
    EXPECT_EQ(expected, Test_ToHex(p->value.value.buffer, 16));
    // As the value message carries it to the microcontroller: index, BUFFER, count, bytes.
    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
    int filled = 0;
    // A result of 1 means that the message was filled; any other result is tried again, three
    // tries in all.
    for (int i = 0; i < 3 && filled != 1; i++)  // the sender starts over after the list changed
        filled = Hardware_NextMessage(&hw, &m, SystemMonotonicMS(nullptr));
    ASSERT_EQ(1, filled);
    EXPECT_EQ("0000" "0d" "10" + expected, Test_ToHex(m.body.memory, m.body.written));
    ComMessage_Dispose(&m);
    // A colour input replaces its constant; not active: all zero.
    ASSERT_EQ(0, wString_Set(&h.FeedText(1, "Color_LED2"), "#00ff00"));
    h.Step(0.1, -1);
    EXPECT_EQ("03" "ea60" "7f" "ff8000" "00ff00" "0a0b0c" "000000", Test_ToHex(p->value.value.buffer, 16));
    // Until here Activate was not fed and the block counted as active. Switched off, it still
    // writes a buffer of 16 bytes, so the LEDs are told to go dark.
    h.FeedBool(1, "Activate") = 0;
    h.Step(0.2, -1);
    EXPECT_EQ(std::string(32, '0'), Test_ToHex(p->value.value.buffer, 16));
}

TEST_F(HardwareBlocksTest, InternalOutputOnlyOnChannelOne)
{
    // Block 1 has no Channel constant and takes the output by default; block 2 asks for channel 2
    // and gets an error, whatever the peripheral's own id.
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 106) + "," +
                                    H::BlockObject(2, 106, R"("constant":{"Channel":2})"))));
    StartHardware({kA5V});
    Peripheral *p = P(0);
    h.FeedBool(1, "Input") = 1;
    h.Step(0.0, 1);
    EXPECT_EQ(h.Instance(1), p->owner);
    EXPECT_EQ(1, p->value.value.boolean);
    EXPECT_EQ(1, *h.Bool(2, "Error"));
    Report(p, Bool(true));
    h.Step(0.1, -1);
    EXPECT_EQ(1, *h.Bool(1, "Feedback"));
    EXPECT_EQ(0, *h.Bool(1, "Error"));
}

}  // namespace
