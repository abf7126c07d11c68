// ctest-labels: unit
// The alarm blocks through the real engine: the analog limit alarm with its
// shift, hysteresis and delay; the binary alarm counting edges in a window;
// the mould-risk block whose risk never rises; and the Alarm block driving
// its dynamic alarm in the store (state, delay, sign and block edges), whose
// latch, sign and counter survive a reload of the application in the
// alarm's file.

#include "Libs/Logics/Blocks/Alarms/AlarmBlocks.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Alarms/Alarms.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;

class AlarmBlocksTest : public LogicTest {
protected:
    void SetUp() override
    {
        LogicTest::SetUp();
        std::error_code ec;
        std::filesystem::remove_all("alarms", ec);
        ASSERT_EQ(0, Alarms_Initialize());
    }
    void TearDown() override
    {
        Alarms_Dispose();
        LogicTest::TearDown();
    }
    // Each in an application of its own (the harness keeps the earlier
    // ones); the block's number is next, and names it in the calls below.
    void Load(unsigned type, const std::string &constants)
    {
        ++next;
        ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(next, type, "\"constant\": {" + constants + "}"))));
    }
    unsigned next = 0;
};

TEST_F(AlarmBlocksTest, AnalogAlarmsAlarmBeyondTheirLimitAfterTheDelay)
{
    struct Step {
        double now, input;
        uint8_t status;
        double timeToAlarm;
    };
    struct Case {
        const char *name;
        int type;
        double delay;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"high limit",
         0,
         10,
         {{100, 21.9, 0, 0}, {101, 22, 0, 10}, {105, 22.5, 0, 6}, {111, 22, 1, 0}, {112, 21.5, 1, 0}, {113, 21, 0, 0}}},
        {"low limit", 1, 10, {{100, 22.1, 0, 0}, {101, 22, 0, 10}, {111, 20, 1, 0}, {112, 22.9, 1, 0}, {113, 23, 0, 0}}},
        {"another type never alarms", 2, 0, {{100, 100, 0, 0}, {101, -100, 0, 0}, {102, 100, 0, 0}}},
        {"no delay: the run after", 0, 0, {{100, 30, 0, 0}, {101, 30, 1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Load(1303, "\"Type\": " + std::to_string(c.type) +
                       ", \"Reference\": 20, \"ReferenceShift\": 2, \"Differential\": 1, \"DelayTime\": " +
                       std::to_string(c.delay));
        double &input = h.FeedDec(next, "Input");
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.now);
            input = s.input;
            h.Step(s.now, -1);
            EXPECT_EQ(s.status, *h.Bool(next, "Status"));
            EXPECT_DOUBLE_EQ(s.timeToAlarm, *h.Dec(next, "TimeToAlarm"));
        }
        // Disabled: cleared at once.
        h.FeedBool(next, "Disable") = 1;
        h.Step(200, -1);
        EXPECT_EQ(0, *h.Bool(next, "Status"));
    }
    // Without a wired input nothing changes; a wired reference moves the limit.
    Load(1303, "\"Reference\": 20");
    h.Step(1, -1);
    EXPECT_EQ(0, *h.Bool(next, "Status"));
    h.FeedDec(next, "Input") = 25;
    h.FeedDec(next, "Reference") = 30;
    h.Step(2, -1);
    h.Step(3, -1);
    EXPECT_EQ(0, *h.Bool(next, "Status"));
}

TEST_F(AlarmBlocksTest, BinaryAlarmsCountEdgesInTheirWindow)
{
    Load(305, "\"LatchTime\": 60, \"LatchCount\": 3");
    uint8_t &in = h.FeedBool(next, "Input");
    double t = 1000;
    h.Step(t, -1);  // opens the window
    EXPECT_DOUBLE_EQ(60, *h.Dec(next, "LatchTimer"));
    for (int edge = 0; edge < 3; edge++) {
        in = 1;
        h.Step(t += 1, -1);
        in = 0;
        h.Step(t += 1, -1);
    }
    EXPECT_EQ(1, *h.Bool(next, "Latch"));
    h.Step(t += 1, -1);
    EXPECT_EQ(1, *h.Bool(next, "Status"));
    EXPECT_DOUBLE_EQ(4, *h.Dec(next, "LatchCounter"));
    EXPECT_DOUBLE_EQ(60, *h.Dec(next, "LatchTimer"));
    h.FeedBool(next, "Reset") = 1;
    h.Step(t += 1, -1);
    EXPECT_EQ(0, *h.Bool(next, "Latch"));
    EXPECT_DOUBLE_EQ(0, *h.Dec(next, "LatchCounter"));

    // Two edges, then the window closes: counting starts again.
    Load(305, "\"LatchTime\": 10, \"LatchCount\": 3");
    uint8_t &again = h.FeedBool(next, "Input");
    h.Step(t = 2000, -1);
    for (int edge = 0; edge < 2; edge++) {
        again = 1;
        h.Step(t += 1, -1);
        again = 0;
        h.Step(t += 1, -1);
    }
    EXPECT_DOUBLE_EQ(2, *h.Dec(next, "LatchCounter"));
    EXPECT_DOUBLE_EQ(6, *h.Dec(next, "LatchTimer"));
    h.Step(t = 2010, -1);  // a new window
    EXPECT_DOUBLE_EQ(0, *h.Dec(next, "LatchCounter"));
    again = 1;
    h.Step(t += 1, -1);
    EXPECT_EQ(0, *h.Bool(next, "Latch"));
    EXPECT_EQ(1, *h.Bool(next, "Status")) << "the input while not latched";

    // A count of 0 or 1 latches on the first counted edge; no window.
    for (const char *count : {"0", "1"}) {
        SCOPED_TRACE(count);
        Load(305, std::string("\"LatchCount\": ") + count);
        uint8_t &x = h.FeedBool(next, "Input");
        h.Step(1, -1);
        EXPECT_EQ(0, *h.Bool(next, "Latch"));
        x = 1;
        h.Step(2, -1);
        EXPECT_EQ(1, *h.Bool(next, "Latch"));
        EXPECT_DOUBLE_EQ(0, *h.Dec(next, "LatchTimer"));
    }
}

TEST_F(AlarmBlocksTest, MoldRiskNeverRisesAndSwitchesOnItsThreshold)
{
    struct Case {
        const char *name;
        std::string constants;
        bool humidity;
        uint8_t trigger;
    };
    const std::vector<Case> cases = {
        {"defaults", "", true, 0},
        {"a threshold below 0", "\"TrigThreshold\": -1", true, 1},
        {"no humidity", "\"TrigThreshold\": -1", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Load(1304, c.constants);
        h.FeedDec(next, "Temperature") = 25;
        if (c.humidity)
            h.FeedDec(next, "Humidity") = 95;
        ASSERT_EQ(h.Output(next, "BOOL", "Trigger"), h.Output(next, "BOOL", "AnyName")) << "one trigger output";
        for (double now = 10; now < 15; now += 1)
            h.Step(now, -1);
        EXPECT_EQ(c.trigger, *h.Bool(next, "Trigger"));
        EXPECT_DOUBLE_EQ(0, *h.Dec(next, "Risk"));
        EXPECT_DOUBLE_EQ(0, *h.Dec(next, "Cumulative"));
    }
    EXPECT_EQ(0, Logics_MoldRisk_CalculateRisk(30, 100, 20, 60));
}

TEST_F(AlarmBlocksTest, TheAlarmBlockDrivesItsAlarmWhichSurvivesAReload)
{
    const std::string doc =
        H::Document(H::BlockObject(1, 502, R"("constant": {"Title": "Freezer", "Description": "Too warm", "Delay": 3000})"));
    ASSERT_EQ(0, h.Load(doc));
    const std::string id = H::Uuid(1);
    AlarmDefinition *d = Alarms_FindDefinition(id.c_str());
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(d->dynamic);
    EXPECT_STREQ("Freezer", d->title);
    EXPECT_EQ(3000u, d->delay);

    uint8_t &state = h.FeedBool(1, "State");
    uint8_t &sign = h.FeedBool(1, "Sign");
    // The sign input is true from the first run: one refused sign.
    sign = 1;
    state = 1;
    h.Step(100.0, -1);
    Alarms_TaskFunc(nullptr, 100000);  // the delay starts
    h.Step(101.0, -1);
    EXPECT_DOUBLE_EQ(2000, *h.Dec(1, "Delay")) << "the delay left, in ms";
    EXPECT_EQ(0, *h.Bool(1, "Active"));
    Alarms_TaskFunc(nullptr, 103000);
    h.Step(103.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Active"));
    EXPECT_EQ(0, *h.Bool(1, "Signed")) << "the early sign was refused and is not repeated";
    EXPECT_DOUBLE_EQ(1, *h.Dec(1, "Counter"));
    EXPECT_DOUBLE_EQ(0, *h.Dec(1, "Delay"));
    sign = 0;
    h.Step(104.0, -1);
    sign = 1;
    h.Step(105.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Signed"));
    EXPECT_DOUBLE_EQ(0, *h.Dec(1, "Counter"));
    h.FeedBool(1, "Block") = 1;
    h.Step(106.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Blocked"));

    // A reload (or a restart) finds the alarm as it was, with the block's
    // current constants.
    const std::string reloaded =
        H::Document(H::BlockObject(1, 502, R"("constant": {"Title": "Freezer 2", "Delay": -5})"));
    ASSERT_EQ(0, h.Reload(reloaded));
    d = Alarms_FindDefinition(id.c_str());
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(d->alarming);
    EXPECT_TRUE(d->isSigned);
    EXPECT_TRUE(d->blocked);
    EXPECT_STREQ("Freezer 2", d->title);
    EXPECT_EQ(0u, d->delay) << "a negative delay is 0";
    h.Step(200.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Active"));
    EXPECT_EQ(1, *h.Bool(1, "Signed"));
    // A wired delay input wins, and a negative one counts as 0.
    h.FeedDec(1, "Delay") = -100;
    h.Step(201.0, -1);
    EXPECT_EQ(0u, d->delay);
    h.FeedDec(1, "Delay") = 1500.7;
    h.Step(202.0, -1);
    EXPECT_EQ(1500u, d->delay);
    // Signed and false: the store clears it.
    h.FeedBool(1, "State") = 0;
    h.Step(203.0, -1);
    Alarms_TaskFunc(nullptr, 203000);
    h.Step(204.0, -1);
    EXPECT_EQ(0, *h.Bool(1, "Active"));
}

}  // namespace
