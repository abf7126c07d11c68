// The push-button dimmer through the engine: short and long presses with
// their windows, the separate buttons, the set commands and the limits.

#include "Libs/Logics/Blocks/Staged/Dimmer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Libs/Logics/LogicBlock.h"
#include "tests/support/LogicHarness.h"

namespace {

using H = LogicHarness;

class DimmerTest : public LogicTest {
protected:
    void One(const std::string &constants = "")
    {
        ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 307, "\"constant\": {" + constants + "}"))));
    }
    double Level() { return *h.Dec(1, "Output"); }
};

struct Row {
    double now;
    uint8_t push;
    double level;
    double delay;  // the "Delay" output
    uint8_t active;
};

void Passes(LogicHarness &h, uint8_t &push, const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        push = r.push;
        h.Step(r.now, -1);
        EXPECT_NEAR(r.level, *h.Dec(1, "Output"), 1e-9) << "at " << r.now;
        EXPECT_NEAR(r.delay, *h.Dec(1, "Delay"), 1e-9) << "at " << r.now;
        EXPECT_EQ(r.active, *h.Bool(1, "Active")) << "at " << r.now;
    }
}

TEST_F(DimmerTest, AShortPressTogglesAfterItsWindowAndASecondOneTurnsTheDirection)
{
    One();
    uint8_t &push = h.FeedBool(1, "Push");
    Passes(h, push,
        {
            {10.0, 1, 0.0, 0.0, 0},   // the press starts
            {10.2, 1, 0.0, 0.8, 0},   // ... its second of waiting counts down
            {10.3, 0, 0.0, 0.0, 0},   // short: a window until 10.8
            {10.5, 0, 0.0, 0.3, 0},
            {10.9, 0, 10.0, 0.0, 1},  // toggled on: the remembered level, at first the minimum
            {20.0, 1, 10.0, 0.0, 1},  {20.1, 0, 10.0, 0.0, 1},
            {20.7, 0, 0.0, 0.0, 0},   // toggled off, remembering 10
            // Press, release, and press again within the window: no toggle,
            // the direction turns (down at creation, so now up) and the
            // held press dims up.
            {30.0, 1, 0.0, 0.0, 0},   {30.1, 0, 0.0, 0.0, 0},   {30.3, 1, 0.0, 0.0, 0},
            {31.3, 1, 0.0, 0.0, 0},   // long: the first fade step records the time
            {32.3, 1, 18.0, 0.0, 1},  // 90 over 5 s; from 0 the clamp starts at the minimum
            {33.3, 1, 36.0, 0.0, 1},
            {33.4, 0, 36.0, 0.0, 1},  // a long press does not toggle on release
        });
}

TEST_F(DimmerTest, AHeldPushDimsToTheEndRestsAndTurnsBack)
{
    One();
    uint8_t &push = h.FeedBool(1, "Push");
    double &input = h.FeedDec(1, "Input");
    uint8_t &set = h.FeedBool(1, "SetInput");
    input = 50.0;
    set = 1;
    h.Step(19.0, -1);
    set = 0;
    Passes(h, push,
        {
            {20.0, 1, 50.0, 0.0, 1},   {20.5, 1, 50.0, 0.5, 1},
            {21.0, 1, 50.0, 0.0, 1},   // long: the fade starts
            {22.0, 1, 32.0, 0.0, 1},   {23.0, 1, 14.0, 0.0, 1},
            {24.0, 1, 10.0, 0.0, 1},   // stops at the minimum
            {24.5, 1, 10.0, 1.0, 1},   // rests a second
            {25.0, 1, 10.0, 0.5, 1},   {25.5, 1, 10.0, 0.0, 1},  // turns up
            {26.0, 1, 10.0, 0.0, 1},   // records the time
            {27.0, 1, 28.0, 0.0, 1},
        });
    EXPECT_EQ(0, *h.Bool(1, "AtMin"));
}

TEST_F(DimmerTest, ButtonsAndSetCommands)
{
    One();
    uint8_t &up = h.FeedBool(1, "Up");
    uint8_t &down = h.FeedBool(1, "Down");
    uint8_t &toogle = h.FeedBool(1, "Toogle");
    h.FeedDec(1, "Input") = 42.0;
    toogle = 1;
    h.Step(9.0, -1);
    EXPECT_EQ(10.0, Level()) << "Toogle on its rising edge";
    toogle = 0;
    up = 1;
    h.Step(10.0, -1);
    h.Step(12.5, -1);
    EXPECT_NEAR(55.0, Level(), 1e-9) << "Up for 2.5 s, from the second pass";
    up = 0;
    h.Step(20.0, -1);
    h.Step(30.0, -1);
    h.Step(50.0, -1);
    up = 1;
    h.Step(51.0, -1);
    EXPECT_NEAR(55.0, Level(), 1e-9) << "a new press of Up starts without the time between";
    h.Step(60.0, -1);
    EXPECT_EQ(100.0, Level());
    EXPECT_EQ(1, *h.Bool(1, "AtMax"));
    up = 0;
    down = 1;
    h.Step(61.0, -1);
    h.Step(62.0, -1);
    EXPECT_NEAR(82.0, Level(), 1e-9);
    down = 0;

    struct Command {
        const char *name;
        double level;
    } commands[] = {{"SetMin", 10.0}, {"SetMax", 100.0}, {"SetOff", 0.0}, {"SetLast", 100.0}, {"HoldInput", 42.0}};
    // (Toogle switched off at 100 on the SetOff pass, so 100 is remembered.)
    for (const Command &c : commands) {
        uint8_t &on = h.FeedBool(1, c.name);
        on = 1;
        toogle = !toogle;
        h.Step(70.0, -1);
        EXPECT_EQ(c.level, Level()) << c.name << " wins over Toogle";
        on = 0;
        h.Unwire(1, LogicBlock_BOOL, c.name);
    }

    // TempInput: the input while it is true, then back.
    h.FeedBool(1, "SetMax") = 1;
    h.Step(80.0, -1);
    h.Unwire(1, LogicBlock_BOOL, "SetMax");
    uint8_t &temp = h.FeedBool(1, "TempInput");
    temp = 1;
    h.Step(81.0, -1);
    EXPECT_EQ(42.0, Level());
    temp = 0;
    h.Step(82.0, -1);
    EXPECT_EQ(100.0, Level());
}

TEST_F(DimmerTest, SetOffWinsOverThePushButtonOnEveryPass)
{
    One();
    uint8_t &push = h.FeedBool(1, "Push");
    h.FeedBool(1, "SetOff") = 1;
    for (double now = 10.0; now < 14.0; now += 0.25) {
        push = now < 10.3 || now > 12.0;
        h.Step(now, -1);
        EXPECT_EQ(0.0, Level()) << now;
        EXPECT_EQ(0, *h.Bool(1, "Active"));
    }
}

TEST_F(DimmerTest, LimitsFromConstantsAndInputs)
{
    struct Case {
        std::string constants;
        double maxIn, minIn;  // NaN: unwired
        double set;           // level set through SetInput
        double level;
        uint8_t atMax, atMin;
    } cases[] = {
        {R"("OffValue": 20, "MinValue": 10)", NAN, NAN, 15.0, 20.0, 0, 1},  // the minimum rises to the off value
        {"", NAN, NAN, 5.0, 10.0, 0, 1},
        {"", NAN, NAN, -5.0, 0.0, 0, 0},
        {"", 80.0, NAN, 95.0, 80.0, 1, 0},
        {"", 30.0, 50.0, 95.0, 50.0, 1, 1},  // a maximum below the minimum is raised to it
        {"", NAN, NAN, NAN, 0.0, 0, 0},      // no number: 0
        {"", NAN, NAN, INFINITY, 100.0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.constants + " " + std::to_string(c.set));
        One(c.constants);
        if (!std::isnan(c.maxIn))
            h.FeedDec(1, "MaxValue") = c.maxIn;
        if (!std::isnan(c.minIn))
            h.FeedDec(1, "MinValue") = c.minIn;
        h.FeedDec(1, "Input") = c.set;
        h.FeedBool(1, "SetInput") = 1;
        h.Step(10.0, -1);
        EXPECT_EQ(c.level, Level());
        EXPECT_EQ(c.atMax, *h.Bool(1, "AtMax"));
        EXPECT_EQ(c.atMin, *h.Bool(1, "AtMin"));
        h.Stop();
        h.Start();
    }
}

TEST_F(DimmerTest, ANegativeDelayMakesEveryPressLong)
{
    One(R"("Delay": -1)");
    uint8_t &push = h.FeedBool(1, "Push");
    h.FeedBool(1, "Toogle") = 1;
    h.Step(1.0, -1);  // on at the minimum
    h.Unwire(1, LogicBlock_BOOL, "Toogle");
    h.FeedDec(1, "Input") = 50.0;
    h.FeedBool(1, "SetInput") = 1;
    h.Step(1.5, -1);
    h.Unwire(1, LogicBlock_BOOL, "SetInput");
    Passes(h, push,
        {
            {2.0, 1, 50.0, 0.0, 1},  // the press starts
            {2.1, 1, 50.0, 0.0, 1},  // already long: records the fade time
            {2.6, 1, 41.0, 0.0, 1},
            {2.7, 0, 41.0, 0.0, 1},  {3.0, 0, 41.0, 0.0, 1},  {5.0, 0, 41.0, 0.0, 1},  // never toggles
        });
}

}  // namespace
