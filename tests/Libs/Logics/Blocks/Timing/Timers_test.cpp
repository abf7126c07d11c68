// Timer, pulser, PWM and minimum on/off blocks through the engine: one time
// line per timer mode, the timer against independent IEC 61131-3 TP, TON and
// TOF models with the intended differences named, pulse trains and
// modulation, and the wall-clock hold across restarts and clock steps.

#include "Libs/Logics/Blocks/Timing/Timers.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class TimersTest : public LogicTest {
protected:
    void One(unsigned type, const std::string &constants = "")
    {
        document_ = H::Document(H::BlockObject(1, type, "\"constant\": {" + constants + "}"));
        ASSERT_EQ(0, h.app() ? h.Reload(document_) : h.Load(document_));
    }
    void Reload() { ASSERT_EQ(0, h.Reload(document_)); }
    uint8_t B(const char *name) { return *h.Bool(1, name); }
    double D(const char *name) { return *h.Dec(1, name); }
    std::string document_;
};

// ---- Timer: one time line per mode ---------------------------------------------------------------

struct TimerPass {
    double now;
    int trigger;  // -1 leaves "Enabled" as it is
    int reset;    // -1 leaves "Reset" as it is
    int toggle;   // -1 leaves "Toggle" as it is
    uint8_t active;
    double remaining;
};

struct TimerLine {
    const char *name;
    unsigned mode;
    std::vector<TimerPass> passes;
};

const TimerLine kTimerLines[] = {
    {"1 retriggerable pulse, reset latch",
     1,
     {
         {10.0, 0, 0, 0, 0, 5.0},
         {11.0, 1, -1, -1, 1, 5.0},   // starts
         {12.0, 0, -1, -1, 1, 4.0},   // counts down
         {13.0, 1, -1, -1, 1, 5.0},   // a new rise restarts the pulse
         {14.0, 0, -1, -1, 1, 4.0},
         {18.5, 0, -1, -1, 0, 0.0},   // over
         {19.0, 0, -1, -1, 0, 5.0},   // idle, shows T
         {20.0, 1, -1, -1, 1, 5.0},
         {21.0, -1, 1, -1, 0, 5.0},   // reset: off and latched
         {22.0, -1, 0, -1, 0, 5.0},   // the trigger still high keeps the latch
         {23.0, 0, -1, -1, 0, 5.0},   // both low: latch cleared
         {24.0, 1, -1, -1, 1, 5.0},   // a new pulse
     }},
    {"1 a trigger held past the pulse gives one pulse",
     1,
     {
         {10.0, 1, -1, -1, 1, 5.0},
         {10.5, 1, -1, -1, 1, 5.0},   // held: the memory is set here, the pulse restarts
         {15.4, 1, -1, -1, 1, 0.1},
         {15.6, 1, -1, -1, 0, 0.0},
         {30.0, 1, -1, -1, 0, 0.0},   // still high: no second pulse
         {31.0, 0, -1, -1, 0, 0.0},   // the fall ends the cycle
         {32.0, 0, -1, -1, 0, 5.0},
     }},
    {"2 on-delay",
     2,
     {
         {10.0, 1, 0, 0, 0, 5.0},
         {13.0, 1, -1, -1, 0, 2.0},
         {14.0, 0, -1, -1, 0, 0.0},   // fell before T: 0 for one pass ...
         {14.5, 0, -1, -1, 0, 5.0},   // ... then T
         {20.0, 1, -1, -1, 0, 5.0},
         {25.0, 1, -1, -1, 0, 0.0},   // exactly T: not yet
         {25.5, 1, -1, -1, 1, 0.0},
         {26.0, -1, 1, -1, 0, 5.0},   // reset
         {27.0, -1, 0, -1, 0, 5.0},   // the trigger still high starts it again
         {32.5, -1, -1, -1, 1, 0.0},
         {33.0, 0, -1, -1, 0, 0.0},
     }},
    {"3 latching on-delay",
     3,
     {
         {10.0, 1, 0, 0, 0, 5.0},
         {12.0, 0, -1, -1, 0, 3.0},   // the fall does not stop it
         {15.5, 0, -1, -1, 1, 0.0},
         {40.0, 0, -1, -1, 1, 0.0},   // latched
         {41.0, -1, 1, -1, 0, 5.0},   // until reset
         {42.0, -1, 0, -1, 0, 5.0},
     }},
    {"4 off-delay",
     4,
     {
         {10.0, 0, 0, 0, 0, 5.0},
         {11.0, 1, -1, -1, 1, 5.0},
         {14.0, 1, -1, -1, 1, 5.0},   // shows T while the trigger is high
         {15.0, 0, -1, -1, 1, 4.0},   // measured from the last true pass
         {18.0, 0, -1, -1, 1, 1.0},
         {19.0, 0, -1, -1, 0, 0.0},
         {20.0, 0, -1, -1, 0, 0.0},   // running stays set: 0, not T
         {21.0, 1, -1, -1, 1, 5.0},
         {22.0, -1, 1, -1, 0, 5.0},   // reset
         {23.0, 0, 1, -1, 0, 5.0},
     }},
    {"5 minimum on",
     5,
     {
         {10.0, 0, 0, 0, 0, 5.0},
         {11.0, 1, -1, -1, 1, 5.0},
         {12.0, 0, -1, -1, 1, 4.0},   // held on
         {16.0, 0, -1, -1, 0, 0.0},
         {17.0, 1, -1, -1, 1, 5.0},
         {30.0, 1, -1, -1, 1, 0.0},   // stays on with the trigger
         {31.0, 0, -1, -1, 0, 0.0},
         {32.0, 0, 1, -1, 0, 5.0},    // reset has no effect
     }},
    {"6 minimum off",
     6,
     {
         {10.0, 1, 0, 0, 1, 5.0},
         {11.0, 0, -1, -1, 0, 5.0},   // off, the hold starts
         {12.0, 1, -1, -1, 0, 4.0},   // held off
         {16.0, 1, -1, -1, 1, 5.0},
         {17.0, 0, -1, -1, 0, 5.0},
         {23.0, 0, -1, -1, 0, 5.0},   // hold over, idle
         {24.0, 1, -1, -1, 1, 5.0},
     }},
    {"7 maximum on",
     7,
     {
         {10.0, 1, 0, 0, 1, 5.0},
         {14.0, 1, -1, -1, 1, 1.0},
         {15.5, 1, -1, -1, 0, 0.0},   // held longer than T: off
         {20.0, 1, -1, -1, 0, 0.0},   // no new cycle while high
         {21.0, 0, -1, -1, 0, 0.0},
         {22.0, 0, -1, -1, 0, 0.0},   // idle leaves remaining as it was
         {23.0, 1, -1, -1, 1, 5.0},
     }},
};

class TimerLineTest : public TimersTest, public ::testing::WithParamInterface<TimerLine> {};

TEST_P(TimerLineTest, FollowsItsTimeLine)
{
    const TimerLine &line = GetParam();
    One(601, "\"Type\": " + std::to_string(line.mode) + ", \"Time\": 5");
    uint8_t &trigger = h.FeedBool(1, "Enabled");
    uint8_t &reset = h.FeedBool(1, "Reset");
    uint8_t &toggle = h.FeedBool(1, "Toggle");
    for (const TimerPass &p : line.passes) {
        if (p.trigger >= 0)
            trigger = (uint8_t)p.trigger;
        if (p.reset >= 0)
            reset = (uint8_t)p.reset;
        if (p.toggle >= 0)
            toggle = (uint8_t)p.toggle;
        h.Step(p.now, -1);
        EXPECT_EQ(p.active, B("Active")) << "at " << p.now;
        EXPECT_NEAR(p.remaining, D("Time"), 1e-9) << "at " << p.now;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TimerLineTest, ::testing::ValuesIn(kTimerLines),
                         [](const ::testing::TestParamInfo<TimerLine> &i) {
                             std::string n;
                             for (const char *c = i.param.name; *c; ++c)
                                 n += std::isalnum((unsigned char)*c) ? *c : '_';
                             return n;
                         });

TEST_F(TimersTest, TimerUnwiredGivesOnePulseAfterTheStart)
{
    One(601, R"("Type": 1, "Time": "2")");
    std::vector<uint8_t> seen;
    for (double now = 100.0; now < 106.0; now += 0.5) {
        h.Step(now, -1);
        seen.push_back(B("Active"));
    }
    // The pulse counts from the second pass (the memory is set there).
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}), seen);
}

TEST_F(TimersTest, ToggleEndsAnActiveTimerInEveryModeAndStartsAPulseInModeOne)
{
    for (unsigned mode = 1; mode <= 7; ++mode) {
        SCOPED_TRACE(mode);
        One(601, "\"Type\": " + std::to_string(mode) + ", \"Time\": 5");
        uint8_t &trigger = h.FeedBool(1, "Enabled");
        uint8_t &toggle = h.FeedBool(1, "Toggle");
        trigger = 1;
        toggle = 0;
        h.Step(10.0, -1);
        h.Step(10.5, -1);
        const double end = mode == 2 || mode == 3 ? 16.0 : 11.0;  // on-delays become active
        h.Step(end, -1);
        ASSERT_EQ(1, B("Active"));
        toggle = 1;
        h.Step(end + 0.5, -1);
        EXPECT_EQ(0, B("Active"));
        EXPECT_EQ(0.0, D("Time"));
    }
    One(601, R"("Type": 1, "Time": 5)");
    uint8_t &trigger = h.FeedBool(1, "Enabled");
    uint8_t &toggle = h.FeedBool(1, "Toggle");
    trigger = 0;
    toggle = 1;
    h.Step(10.0, -1);
    EXPECT_EQ(1, B("Active"));  // the edge acts as a trigger
    toggle = 0;
    h.Step(11.0, -1);
    toggle = 1;
    h.Step(12.0, -1);
    EXPECT_EQ(0, B("Active"));  // a second edge during the pulse ends it
}

TEST_F(TimersTest, TimerTakesItsTimeInputButNotANumber)
{
    One(601, R"("Type": 2, "Time": 5)");
    double &time = h.FeedDec(1, "Time");
    time = 2.0;
    h.Step(10.0, -1);
    EXPECT_EQ(2.0, D("Time"));
    time = kNaN;  // a failed producer leaves the kept time
    h.Step(11.0, -1);
    EXPECT_EQ(1.0, D("Time"));
    h.Step(12.5, -1);
    EXPECT_EQ(1, B("Active"));
}

TEST_F(TimersTest, TimerModeOutsideTheRangeDoesNothing)
{
    One(601, R"("Type": 9)");
    h.Step(1.0, -1);
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ(0.0, D("Time"));
}

// ---- Timer beside IEC 61131-3 -----------------------------------------------------------------------
// Standard timers, written from the standard's description: TP a pulse of
// PT from a rising edge, not retriggered; TON true once the input has been
// true for PT; TOF true while the input is true and PT after it fell.

enum class Iec { TP, TON, TOF };

std::vector<uint8_t> IecRun(Iec kind, double pt, const std::vector<uint8_t> &in, double t0, double dt)
{
    std::vector<uint8_t> q(in.size());
    bool prev = false, pulse = false;
    double since = 0.0;  // TP: the rise; TON: the rise; TOF: the fall
    for (size_t i = 0; i < in.size(); ++i) {
        const double now = t0 + dt * (double)i;
        const bool x = in[i] != 0;
        switch (kind) {
        case Iec::TP:
            if (pulse && now - since >= pt)
                pulse = false;
            if (!pulse && x && !prev) {
                pulse = true;
                since = now;
            }
            q[i] = pulse;
            break;
        case Iec::TON:
            if (x && !prev)
                since = now;
            q[i] = x && now - since >= pt;
            break;
        case Iec::TOF:
            if (!x && prev)
                since = now;
            q[i] = x || (i > 0 && since > 0.0 && now - since < pt);
            break;
        }
        prev = x;
    }
    return q;
}

struct IecRow {
    const char *name;
    unsigned mode;
    Iec kind;
    const char *triggers;  // one character per pass of 0.25 s
    int passesLater;       // the intended difference, in passes of PT
};

// PT is 1.1 s, so no edge falls on a boundary where the strict and the
// non-strict comparisons of the two would part.
const IecRow kIecRows[] = {
    {"mode 1 is TP for one-pass triggers", 1, Iec::TP, "0100000000000100000000000000", 0},
    // A trigger held high sets the retrigger memory on its second pass and
    // restarts the pulse there: it ends one pass later than TP. (The memory
    // is cleared only by a low trigger during a pulse, so a later held
    // trigger that follows a pulse which ended high runs T exactly.)
    {"mode 1 held triggers run one pass longer", 1, Iec::TP, "0111111111111111000000000000", 1},
    {"mode 2 is TON", 2, Iec::TON, "0111111111000111000111111111", 0},
    // The off delay counts from the last pass that saw the trigger true,
    // not from the first that saw it false: it ends one pass earlier.
    {"mode 4 counts from the last true pass", 4, Iec::TOF, "0111100000000011100000000110", -1},
};

TEST_F(TimersTest, TimerModesBesideIecTimers)
{
    const double dt = 0.25, t0 = 50.0, pt = 1.1;
    for (const IecRow &row : kIecRows) {
        SCOPED_TRACE(row.name);
        One(601, "\"Type\": " + std::to_string(row.mode) + ", \"Time\": 1.1");
        uint8_t &trigger = h.FeedBool(1, "Enabled");
        std::vector<uint8_t> in, ours;
        for (const char *c = row.triggers; *c; ++c)
            in.push_back(*c == '1');
        for (size_t i = 0; i < in.size(); ++i) {
            trigger = in[i];
            h.Step(t0 + dt * (double)i, -1);
            ours.push_back(B("Active"));
        }
        EXPECT_EQ(IecRun(row.kind, pt + dt * row.passesLater, in, t0, dt), ours);
        if (row.passesLater != 0) {  // the difference is real
            EXPECT_NE(IecRun(row.kind, pt, in, t0, dt), ours);
        }
    }
}

TEST_F(TimersTest, ModeOneRetriggersWhereTpDoesNot)
{
    One(601, R"("Type": 1, "Time": 1.1)");
    uint8_t &trigger = h.FeedBool(1, "Enabled");
    const std::vector<uint8_t> in = {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> ours;
    for (size_t i = 0; i < in.size(); ++i) {
        trigger = in[i];
        h.Step(50.0 + 0.25 * (double)i, -1);
        ours.push_back(B("Active"));
    }
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}), ours);
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}), IecRun(Iec::TP, 1.1, in, 50.0, 0.25));
}

// ---- Pulser -------------------------------------------------------------------------------------

TEST_F(TimersTest, PulserRunsOnAndOffWithoutDrift)
{
    One(602, R"("OnPeriod": 2, "OffPeriod": "3")");
    struct Row {
        double now;
        uint8_t state;
        double toOn, toOff;
    } rows[] = {
        {10.0, 1, 0.0, 2.0}, {11.0, 1, 0.0, 1.0}, {12.3, 0, 3.0, 0.0},  // late pass: next from 12.0
        {14.0, 0, 1.0, 0.0}, {15.0, 1, 0.0, 2.0}, {17.0, 0, 3.0, 0.0}, {20.0, 1, 0.0, 2.0},
    };
    for (const Row &r : rows) {
        h.Step(r.now, -1);
        EXPECT_EQ(r.state, B("State")) << r.now;
        EXPECT_NEAR(r.toOn, D("TimeToOn"), 1e-9) << r.now;
        EXPECT_NEAR(r.toOff, D("TimeToOff"), 1e-9) << r.now;
    }
}

TEST_F(TimersTest, PulserEnableResetAndPeriodInputs)
{
    One(602, R"("OnPeriod": 10, "OffPeriod": 10)");
    uint8_t &enabled = h.FeedBool(1, "Enabled");
    uint8_t &reset = h.FeedBool(1, "Reset");
    double &on = h.FeedDec(1, "OnPeriod");
    enabled = 1;
    reset = 0;
    on = 10.0;
    h.Step(10.0, -1);
    h.Step(21.0, -1);
    EXPECT_EQ(0, B("State"));
    reset = 1;  // a rising reset starts an on phase at once
    h.Step(22.0, -1);
    EXPECT_EQ(1, B("State"));
    h.Step(23.0, -1);  // held reset: no new restart
    EXPECT_EQ(9.0, D("TimeToOff"));
    on = 4.0;  // shortened: the running phase is cut
    h.Step(24.0, -1);
    EXPECT_EQ(4.0, D("TimeToOff"));
    on = 0.0;  // floored at 0.001
    h.Step(24.5, -1);
    EXPECT_NEAR(0.001, D("TimeToOff"), 1e-12);
    h.Step(24.502, -1);
    EXPECT_EQ(0, B("State"));
    on = kNaN;  // not a number: the kept period stays
    h.Step(35.0, -1);
    EXPECT_EQ(1, B("State"));
    EXPECT_NEAR(0.001, D("TimeToOff"), 1e-9);
    enabled = 0;
    h.Step(36.0, -1);
    EXPECT_EQ(0, B("State"));
    EXPECT_EQ(0.0, D("TimeToOn"));
    EXPECT_EQ(0.0, D("TimeToOff"));
}

// ---- PWM ----------------------------------------------------------------------------------------

TEST_F(TimersTest, PwmPhaseLengthsFollowDutyAndMinWidth)
{
    struct Row {
        double duty, on, off;
    } rows[] = {{50.0, 120.0, 120.0}, {0.1, 1.0, 239.0}, {99.9, 239.0, 1.0}, {25.0, 60.0, 180.0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.duty);
        One(606, R"("StartMode": true)");
        double &duty = h.FeedDec(1, "Duty");
        duty = r.duty;
        h.Step(1000.0, -1);
        EXPECT_EQ(1, B("Output"));
        EXPECT_NEAR(r.on, D("TimeToNext"), 1e-9);
        h.Step(1000.0 + r.on, -1);  // the on phase ends
        EXPECT_EQ(0, B("Output"));
        h.Step(1000.0 + r.on + 0.5, -1);
        EXPECT_NEAR(r.off - 0.5, D("TimeToNext"), 1e-9);
        h.Step(1000.0 + r.on + r.off, -1);
        EXPECT_EQ(1, B("Output"));
    }
}

TEST_F(TimersTest, PwmLimitsUnwiredAndBadDuty)
{
    One(606, R"("Interval": 10)");
    h.Step(1.0, -1);  // unwired: nothing
    EXPECT_EQ(0, B("Output"));
    double &duty = h.FeedDec(1, "Duty");
    double &interval = h.FeedDec(1, "Interval");
    interval = 20.0;
    duty = 100.0;
    h.Step(2.0, -1);
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(0.0, D("TimeToNext"));
    duty = 50.0;  // StartMode false: off first, from the interval input
    h.Step(3.0, -1);
    EXPECT_EQ(0, B("Output"));
    EXPECT_EQ(10.0, D("TimeToNext"));
    interval = kNaN;  // falls back to the constant: off phase 5 s from its start
    h.Step(4.0, -1);
    EXPECT_EQ(4.0, D("TimeToNext"));
    duty = kNaN;  // a failed producer switches off
    h.Step(5.0, -1);
    EXPECT_EQ(0, B("Output"));
    EXPECT_EQ(0.0, D("TimeToNext"));
    duty = 50.0;
    interval = 0.0;  // no interval: both phases end on the pass after they begin
    h.Step(6.0, -1);  // the off phase of -1 s ends at once, the on phase is MinWidth
    EXPECT_EQ(1, B("Output"));
    h.Step(7.0, -1);
    EXPECT_EQ(0, B("Output"));
    h.Step(7.1, -1);
    EXPECT_EQ(1, B("Output"));
}

// ---- MinOnMinOff --------------------------------------------------------------------------------

class MinOnMinOffTest : public TimersTest {
protected:
    const double wall0 = (double)kTestWallStartMs / 1000.0;
    void Wall(double offset) { PlatformClock_SetWall((uint64_t)((wall0 + offset) * 1000.0)); }
    json_t *Stored(const char *key)
    {
        json_decref(stored_);
        stored_ = H::StorageJson(H::Uuid(1));
        return json_object_get(stored_, key);
    }
    void TearDown() override
    {
        json_decref(stored_);
        TimersTest::TearDown();
    }
    json_t *stored_ = nullptr;
};

TEST_F(MinOnMinOffTest, HoldsOnThenOffOnTheWallClock)
{
    One(614, R"("MinOn": 60, "MinOff": 30)");
    uint8_t &in = h.FeedBool(1, "Input");
    in = 0;
    Wall(0);
    h.Step(1.0, -1);  // the first pass only marks itself
    in = 1;
    // The monotonic time runs on at its own pace; only the wall clock counts.
    struct Row {
        double wall;
        uint8_t in, out, blocked;
        double time;
    } rows[] = {
        {0, 1, 1, 1, 60.0},  {10, 0, 1, 1, 50.0}, {59, 0, 1, 1, 1.0}, {60, 0, 1, 0, 0.0},
        {61, 0, 0, 1, 30.0}, {70, 1, 0, 1, 21.0}, {91, 1, 0, 0, 0.0}, {92, 1, 1, 1, 60.0},
    };
    double mono = 5.0;
    for (const Row &r : rows) {
        in = r.in;
        Wall(r.wall);
        h.Step(mono += 7.0, -1);
        EXPECT_EQ(r.out, B("Output")) << r.wall;
        EXPECT_EQ(r.blocked, B("Blocked")) << r.wall;
        EXPECT_NEAR(r.time, D("Time"), 1e-6) << r.wall;
    }
    h.Step(mono + 1.0, -1);  // the at-once write
    EXPECT_TRUE(json_is_true(Stored("currentOutput")));
    EXPECT_NEAR(wall0 + 152.0, json_number_value(Stored("nextTime")), 1e-3);
}

TEST_F(MinOnMinOffTest, AHoldOutlastsARestart)
{
    One(614, R"("MinOn": 600)");
    uint8_t *in = &h.FeedBool(1, "Input");
    *in = 0;
    Wall(0);
    h.Step(1.0, -1);
    *in = 1;
    h.Step(2.0, -1);
    h.Step(3.0, -1);  // written
    Reload();
    in = &h.FeedBool(1, "Input");
    *in = 0;
    EXPECT_EQ(1, B("Output"));  // back from storage at creation
    Wall(100);
    h.Step(1.0, -1);
    h.Step(2.0, -1);
    EXPECT_EQ(1, B("Output"));
    EXPECT_NEAR(500.0, D("Time"), 1e-6);
    Wall(600);
    h.Step(3.0, -1);
    h.Step(4.0, -1);
    EXPECT_EQ(0, B("Output"));
}

TEST_F(MinOnMinOffTest, AClockBehindTheStoredHoldNeverHoldsLongerThanTheHold)
{
    struct Row {
        const char *name;
        double wallAfterRestart;  // relative to the first start
    } rows[] = {
        {"not set yet after a restart (1970)", -wall0 + 12.0},
        {"stepped back a year", -365.0 * 86400.0},
        {"stepped back an hour", -3600.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        H::WriteStorage(H::Uuid(1), R"({"currentOutput": true, "nextTime": )" + std::to_string(wall0 + 30.0) + "}");
        One(614, R"("MinOn": 60)");
        uint8_t &in = h.FeedBool(1, "Input");
        in = 0;
        Wall(r.wallAfterRestart);
        h.Step(1.0, -1);
        h.Step(2.0, -1);
        EXPECT_EQ(1, B("Output"));
        EXPECT_NEAR(60.0, D("Time"), 1e-6);  // at most the hold, not years
        Wall(r.wallAfterRestart + 60.0);
        h.Step(3.0, -1);
        h.Step(4.0, -1);
        EXPECT_EQ(0, B("Output"));
        h.Step(5.0, -1);
        EXPECT_NEAR(wall0 + r.wallAfterRestart + 60.0 + 60.0, json_number_value(Stored("nextTime")), 1e-3);
    }
}

TEST_F(MinOnMinOffTest, UnwiredAndBadHoldTimes)
{
    H::WriteStorage(H::Uuid(1), R"({"currentOutput": true, "nextTime": 0})");
    One(614);
    EXPECT_EQ(1, B("Output"));
    h.Step(1.0, -1);  // unwired: false
    EXPECT_EQ(0, B("Output"));
    uint8_t &in = h.FeedBool(1, "Input");
    double &minOn = h.FeedDec(1, "MinOn");
    minOn = kNaN;  // no hold rather than a hold without end
    in = 1;
    Wall(0);
    h.Step(2.0, -1);
    h.Step(3.0, -1);
    EXPECT_EQ(1, B("Output"));
    EXPECT_EQ(0, B("Blocked"));
    in = 0;
    h.Step(4.0, -1);
    h.Step(5.0, -1);
    EXPECT_EQ(0, B("Output"));
    EXPECT_EQ(1, B("Blocked"));  // MinOff 60 from the constant's default
}

}  // namespace
