// Counting, filtering and scaling blocks, each through the engine: tables of
// passes (inputs, time, expected outputs), their stored outputs across a
// reload of the application, and input that is not a number.

#include "Libs/Logics/Blocks/Counters/Counters.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

namespace {

using H = LogicHarness;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class CountersTest : public LogicTest {
protected:
    // Loads one block #1 of the type with the "constant" members given.
    void One(unsigned type, const std::string &constants = "")
    {
        document_ = H::Document(H::BlockObject(1, type, "\"constant\": {" + constants + "}"));
        ASSERT_EQ(0, h.Load(document_));
    }
    void Reload() { ASSERT_EQ(0, h.Reload(document_)); }
    double Stored()
    {
        json_t *o = H::StorageJson(H::Uuid(1));
        json_t *v = json_object_get(o, "output");
        const double d = json_is_number(v) ? json_number_value(v) : kNaN;
        json_decref(o);
        return d;
    }
    double Out(const char *name = "Output") { return *h.Dec(1, name); }
    std::string document_;
};

// ---- PulseCounter ---------------------------------------------------------------------------------

TEST_F(CountersTest, PulseCounterCountsRisingEdgesByFactorAndResets)
{
    One(706, R"("Factor": "0.5", "AutoResetAt": 2)");
    uint8_t &in = h.FeedBool(1, "Input");
    uint8_t &reset = h.FeedBool(1, "Reset");
    struct Row {
        uint8_t in, reset;
        double out;
    } rows[] = {
        {0, 0, 0.0}, {1, 0, 0.5}, {1, 0, 0.5},  // a held true counts once
        {0, 0, 0.5},                             // falling edges count nothing
        {1, 0, 1.0}, {0, 0, 1.0}, {0, 1, 0.0},   // reset clears
        {1, 1, 0.0},                             // a rise during the reset ...
        {1, 0, 0.5},                             // ... counts once after it
        {0, 0, 0.5}, {1, 0, 1.0}, {0, 0, 1.0}, {1, 0, 1.5}, {0, 0, 1.5},
        {1, 0, 0.0},                             // reaching AutoResetAt shows 0, never 2
    };
    double now = 100.0;
    for (const Row &r : rows) {
        in = r.in;
        reset = r.reset;
        h.Step(now += 0.1, -1);
        EXPECT_EQ(r.out, Out()) << "pass at " << now;
    }
}

TEST_F(CountersTest, PulseCounterDoesNothingWhileItsInputIsUnwired)
{
    H::WriteStorage(H::Uuid(1), R"({"output": 4})");
    One(706);
    h.FeedBool(1, "Reset") = 1;
    h.Step(100.0, 1);
    EXPECT_EQ(4.0, Out()) << "not even the reset acts";
}

// The three storing blocks start from the stored "output" and store their
// output again, so a reload of the application keeps it. A stored text is
// no number and gives 0.
TEST_F(CountersTest, StoringBlocksKeepTheirOutputAcrossAReload)
{
    {
        SCOPED_TRACE("PulseCounter");
        H::WriteStorage(H::Uuid(1), R"({"output": 3})");
        One(706);
        EXPECT_EQ(3.0, Out());
        uint8_t &in = h.FeedBool(1, "Input");
        in = 1;
        h.Step(100.0, -1);
        EXPECT_EQ(4.0, Out());
        h.Step(100.5, -1);  // the engine writes the file
        EXPECT_EQ(4.0, Stored());
        Reload();
        EXPECT_EQ(4.0, Out());
        h.Stop();
        h.Start();
    }
    {
        SCOPED_TRACE("InstantaneousCounter");
        H::WriteStorage(H::Uuid(1), R"({"output": 10})");
        One(712, R"("Timeframe": 10)");
        double &value = h.FeedDec(1, "Value");
        value = 1.0;
        h.Step(100.0, -1);
        h.Step(105.0, -1);
        EXPECT_EQ(10.5, Out());
        EXPECT_EQ(10.0, Stored()) << "stored only on a tick";
        h.Step(110.0, 1);
        EXPECT_EQ(11.0, Out());
        h.Step(110.5, -1);  // the engine writes the file
        EXPECT_EQ(11.0, Stored());
        Reload();
        EXPECT_EQ(11.0, Out());
        h.Stop();
        h.Start();
    }
    {
        SCOPED_TRACE("AnalogFilter");
        H::WriteStorage(H::Uuid(1), R"({"output": 20})");
        One(714, R"("StartupTime": 10)");
        double &in = h.FeedDec(1, "Input");
        in = 0.0;
        h.Step(100.0, 1);
        h.Step(109.0, 1);
        EXPECT_EQ(20.0, Out()) << "nothing is filtered during the start-up time";
        h.Step(110.0, 1);
        const double filtered = Out();
        EXPECT_LT(filtered, 20.0);
        h.Step(110.5, -1);
        EXPECT_DOUBLE_EQ(filtered, Stored());
        Reload();
        EXPECT_DOUBLE_EQ(filtered, Out());
        h.Stop();
        h.Start();
    }
    {
        SCOPED_TRACE("a text is no stored number");
        H::WriteStorage(H::Uuid(1), R"({"output": "5"})");
        One(706);
        EXPECT_EQ(0.0, Out());
    }
}

// ---- InstantaneousCounter -------------------------------------------------------------------------

TEST_F(CountersTest, InstantaneousCounterIntegratesTheRateOverItsTimeframe)
{
    One(712);  // Timeframe 3600
    double &value = h.FeedDec(1, "Value");
    uint8_t &enable = h.FeedBool(1, "Enable");
    uint8_t &reset = h.FeedBool(1, "Reset");
    value = 2.0;
    struct Row {
        double now;
        uint8_t enable, reset;
        double out;
    } rows[] = {
        {1000.0, 1, 0, 0.0},  // the first pass only notes the time
        {1000.0 + 1800, 1, 0, 1.0},
        {1000.0 + 2700, 0, 0, 1.0},  // disabled for a quarter hour ...
        {1000.0 + 3600, 0, 0, 1.0},  // ... and another
        {1000.0 + 5400, 1, 0, 2.0},  // the disabled half hour is never counted
        {1000.0 + 7200, 1, 1, 0.0},  // a reset after the sum
        {1000.0 + 9000, 1, 0, 1.0},
    };
    for (const Row &r : rows) {
        enable = r.enable;
        reset = r.reset;
        h.Step(r.now, -1);
        EXPECT_DOUBLE_EQ(r.out, Out()) << "at " << r.now;
    }
    // A wired factor replaces the constant one.
    h.FeedDec(1, "Factor") = 3.0;
    h.Step(1000.0 + 10800, -1);
    EXPECT_DOUBLE_EQ(4.0, Out());
}

TEST_F(CountersTest, InstantaneousCounterKeepsANonFiniteTotalOutOfItsStorage)
{
    One(712, R"("Timeframe": 1)");
    double &value = h.FeedDec(1, "Value");
    value = 1.0;
    h.Step(100.0, 1);
    h.Step(101.0, 1);
    h.Step(101.5, -1);
    EXPECT_EQ(1.0, Stored());
    double now = 101.5;
    int32_t tick = 1;
    for (double bad : {kNaN, kInf}) {
        value = bad;
        h.Step(now += 1.0, ++tick);
        h.Step(now += 0.5, -1);
        EXPECT_FALSE(std::isfinite(Out()));
        EXPECT_EQ(1.0, Stored()) << "the last finite total stays stored";
        h.FeedBool(1, "Reset") = 1;
        h.Step(now += 0.5, -1);
        EXPECT_EQ(0.0, Out()) << "a reset clears it";
        h.Unwire(1, LogicBlock_BOOL, "Reset");
        value = 1.0;
    }
}

// ---- Damper ---------------------------------------------------------------------------------------

TEST_F(CountersTest, DamperLimitsTheRateOfChange)
{
    One(709, R"("Span": 10, "Time": "60")");
    double &in = h.FeedDec(1, "Input");
    uint8_t &set = h.FeedBool(1, "Set");
    uint8_t &pause = h.FeedBool(1, "Pause");
    struct Row {
        double now, in;
        uint8_t set, pause;
        double out;
    } rows[] = {
        {100.0, 100.0, 0, 0, 0.0},  // the first pass notes the time
        {160.0, 100.0, 0, 0, 10.0},  {220.0, 100.0, 0, 0, 20.0},
        {280.0, 100.0, 0, 1, 20.0},  // paused: held, and the time is not counted
        {340.0, 100.0, 0, 0, 30.0},  {700.0, 100.0, 0, 0, 90.0},
        {1000.0, 100.0, 0, 0, 100.0},  // ends exactly at the input
        {1030.0, 0.0, 0, 0, 95.0},    // falls at the same rate
        {1031.0, -7.0, 1, 0, -7.0},   // Set: at once
        {1091.0, -7.0, 0, 0, -7.0},
    };
    for (const Row &r : rows) {
        in = r.in;
        set = r.set;
        pause = r.pause;
        h.Step(r.now, -1);
        EXPECT_DOUBLE_EQ(r.out, Out()) << "at " << r.now;
    }
    // Wired span and time replace the kept ones; a span of 0 follows at once.
    h.FeedDec(1, "Span") = 20.0;
    h.FeedDec(1, "Time") = 10.0;
    in = 0.0;
    h.Step(1092.0, -1);
    EXPECT_DOUBLE_EQ(-5.0, Out());
    h.FeedDec(1, "Span") = 0.0;
    in = 50.0;
    h.Step(1093.0, -1);
    EXPECT_DOUBLE_EQ(50.0, Out());
}

TEST_F(CountersTest, DamperGivesZeroForAnInputThatIsNoNumber)
{
    One(709);
    double &in = h.FeedDec(1, "Input");
    h.Step(100.0, -1);
    in = 0.5;
    h.Step(100.25, -1);
    EXPECT_DOUBLE_EQ(0.25, Out());
    for (double bad : {kNaN, kInf, -kInf}) {
        in = bad;
        h.Step(101.0, -1);
        const double out = Out();
        if (std::isnan(bad))
            EXPECT_EQ(0.0, out);
        else
            EXPECT_TRUE(std::isfinite(out)) << "limited towards " << bad;
    }
}

// ---- AnalogFilter ---------------------------------------------------------------------------------

// Each pass moves the output by 1 / (Strength + 1) of the deviation, where
// Strength is about Level, plus Aggression for deviations below Threshold.
// The time between passes is taken in thousandths of its seconds, so it
// barely changes the strength: the filter works per pass of the application,
// and a pass a minute later moves it almost as far as one a tenth later.
TEST_F(CountersTest, AnalogFilterSmoothsNoiseHarderThanStepsPerPass)
{
    One(714, R"("StartupTime": 0)");
    double &in = h.FeedDec(1, "Input");
    uint8_t &bypass = h.FeedBool(1, "Bypass");
    h.Step(100.0, -1);  // starts the filter
    h.Step(100.0, -1);  // first filtered pass: no time has passed
    struct Row {
        double dt, in;
        uint8_t bypass;
        double strength;
    } rows[] = {
        {0.0, 5.0, 0, 20.0},        // noise: Level + Aggression
        {0.1, 5.0, 0, 20.0 * 1.0001},
        {60.0, 5.0, 0, 20.0 * 1.06},  // a minute later: only 6 % stronger
        {0.1, 55.0, 0, 10.0 * 1.0001},  // a real change: Level only
        {0.1, -3.0, 1, -1.0},          // bypass: follows, strength unchanged
    };
    double now = 100.0;
    double previousStrength = 0.0;
    for (const Row &r : rows) {
        const double before = Out();
        in = r.in;
        bypass = r.bypass;
        h.Step(now += r.dt, -1);
        if (r.bypass) {
            EXPECT_EQ(r.in, Out());
            EXPECT_EQ(previousStrength, Out("Strength"));
            continue;
        }
        EXPECT_NEAR(r.strength, Out("Strength"), 1e-9);
        EXPECT_NEAR(before + (r.in - before) / (r.strength + 1.0), Out(), 1e-9) << "at " << now;
        previousStrength = Out("Strength");
    }
    // Wired tuning replaces the constants on every pass.
    bypass = 0;
    h.FeedDec(1, "Level") = 1.0;
    h.FeedDec(1, "Threshold") = 0.0;
    h.FeedDec(1, "Aggression") = 100.0;
    in = 1.0;
    h.Step(now, -1);
    EXPECT_DOUBLE_EQ(-1.0, Out()) << "strength 1 halves the deviation";
}

// ---- Average --------------------------------------------------------------------------------------

TEST_F(CountersTest, AverageMixesTwoValuesByPercent)
{
    struct Case {
        std::string constants;
        double in1, in2, percent;  // NaN: leave unwired
        double out;
    } cases[] = {
        {"", kNaN, kNaN, kNaN, 1.0},
        {R"("Input1": 10, "Input2": 20)", kNaN, kNaN, kNaN, 15.0},
        {R"("Percent": 25)", 8.0, 4.0, kNaN, 5.0},
        {"", 0.1, 7.0, 100.0, 0.1},  // exactly Input1
        {"", 0.1, 7.0, 0.0, 7.0},
        {"", 1.0, 3.0, 150.0, 0.0},  // outside 0..100 extrapolates
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.constants + " " + std::to_string(c.in1));
        One(711, c.constants);
        if (!std::isnan(c.in1))
            h.FeedDec(1, "Input1") = c.in1;
        if (!std::isnan(c.in2))
            h.FeedDec(1, "Input2") = c.in2;
        if (!std::isnan(c.percent))
            h.FeedDec(1, "Percent") = c.percent;
        h.Step(100.0, -1);
        EXPECT_DOUBLE_EQ(c.out, Out());
        h.Stop();
        h.Start();
    }
}

// ---- Dewpoint -------------------------------------------------------------------------------------

// The Magnus form with the Alduchov-Eskridge coefficients, computed here
// from their published values, then taken to single precision.
double MagnusDewPoint(double t, double rh)
{
    const float b = 17.625f, c = 243.04f;
    const double g = std::log(rh / 100.0) + b * t / (c + t);
    return c * g / (b - g);
}

TEST_F(CountersTest, DewpointFollowsTheMagnusForm)
{
    One(707);
    double &t = h.FeedDec(1, "Temperature");
    double &rh = h.FeedDec(1, "Humidity");
    struct Row {
        double t, rh;
    } rows[] = {{20.0, 50.0}, {20.0, 100.0}, {-10.0, 80.0}, {35.0, 5.0}, {25.0, 120.0}};
    for (const Row &r : rows) {
        t = r.t;
        rh = r.rh;
        h.Step(100.0, -1);
        EXPECT_NEAR(MagnusDewPoint(r.t, r.rh), Out(), 1e-12) << r.t << " " << r.rh;
    }
    t = 20.0;
    rh = 50.0;
    h.Step(100.0, -1);
    EXPECT_NEAR(9.26, Out(), 0.005);
    rh = 100.0;
    h.Step(100.0, -1);
    EXPECT_NEAR(20.0, Out(), 1e-9) << "saturated air is at its dew point";
    for (double none : {0.0, -5.0, kNaN}) {
        rh = none;
        h.Step(100.0, -1);
        EXPECT_EQ(0.0, Out()) << "a humidity that is not above 0 gives 0: " << none;
    }
    rh = 50.0;
    t = kNaN;
    h.Step(100.0, -1);
    EXPECT_TRUE(std::isnan(Out())) << "a temperature that is no number gives none";
}

TEST_F(CountersTest, DewpointWaitsForBothInputs)
{
    One(707);
    h.FeedDec(1, "Temperature") = 20.0;
    h.Step(100.0, -1);
    EXPECT_EQ(0.0, Out());
}

// ---- AnalogScaler ---------------------------------------------------------------------------------

TEST_F(CountersTest, AnalogScalerMapsThroughItsCurveAndSaturates)
{
    One(710, R"("Curve": "0>0;10>100")");
    double &in = h.FeedDec(1, "Input");
    struct Row {
        double in, out;
        uint8_t high, low;
    } rows[] = {
        {5.0, 50.0, 0, 0}, {10.0, 100.0, 0, 0}, {11.0, 100.0, 1, 0},
        {-1.0, 0.0, 0, 1}, {0.0, 0.0, 0, 0},    {kInf, 100.0, 1, 0},
        {-kInf, 0.0, 0, 1},
    };
    for (const Row &r : rows) {
        in = r.in;
        h.Step(100.0, -1);
        EXPECT_EQ(r.out, Out()) << r.in;
        EXPECT_EQ(r.high, *h.Bool(1, "SaturatedHigh")) << r.in;
        EXPECT_EQ(r.low, *h.Bool(1, "SaturatedLow")) << r.in;
        EXPECT_EQ(0, *h.Bool(1, "Error")) << r.in;
    }
    in = kNaN;
    h.Step(100.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Error")) << "an input that is no number lies nowhere on the curve";
    in = 5.0;
    h.Step(100.0, -1);
    EXPECT_EQ(0, *h.Bool(1, "Error"));
}

// Interior points against numpy.interp, with the points written out of order.
TEST_F(CountersTest, AnalogScalerInteriorPointsMatchNumpyInterp)
{
    if (!Test_PythonHas("numpy"))
        TEST_PEER_MISSING() << "python3-numpy is not installed";
    One(710, R"("Curve": "50>20;;0>0;100>100;-20>-5.5;")");
    std::vector<double> xs;
    for (double v = -19.5; v < 100.0; v += 3.7)
        xs.push_back(v);
    std::ostringstream program;
    program.precision(17);
    program << "import numpy\nfor v in numpy.interp([";
    for (double v : xs)
        program << v << ",";
    program << "], [-20, 0, 50, 100], [-5.5, 0, 20, 100]):\n    print(repr(float(v)))\n";
    int rc = -1;
    std::istringstream expected(Test_RunPython(program.str(), "", &rc));
    ASSERT_EQ(0, rc);
    double &in = h.FeedDec(1, "Input");
    for (double v : xs) {
        double want = 0.0;
        ASSERT_TRUE(expected >> want);
        in = v;
        h.Step(100.0, -1);
        EXPECT_NEAR(want, Out(), 1e-12) << v;
    }
}

TEST_F(CountersTest, AnalogScalerReportsAnUnusableCurve)
{
    for (const char *curve : {"0>0;0>5", "0 > 5", "", "0>0;x>1", "5", "nan>1;2>2", "0>inf", ";;"}) {
        SCOPED_TRACE(curve);
        One(710, std::string(R"("Curve": ")") + curve + "\"");
        h.FeedDec(1, "Input") = 1.0;
        h.Step(100.0, -1);
        EXPECT_EQ(1, *h.Bool(1, "Error"));
        EXPECT_EQ(0.0, Out());
        h.Stop();
        h.Start();
    }
    One(710, R"("Curve": 5)");
    h.FeedDec(1, "Input") = 1.0;
    h.Step(100.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Error")) << "a number is no curve text";
}

TEST(AnalogScalerCurve, PointsStaySortedAndRepeatsAreRefused)
{
    Logics_AnalogScaler s{};
    EXPECT_EQ(0, Logics_AnalogScaler_Parse(&s, "3>30;1>10;2>20"));
    EXPECT_EQ(1, Logics_AnalogScaler_AddPoint(&s, 2.0, 99.0));
    EXPECT_EQ(0, Logics_AnalogScaler_AddPoint(&s, 0.0, 0.0));
    std::vector<double> xs;
    for (const Logics_AnalogScalerPoint *p = s.points; p; p = p->next)
        xs.push_back(p->x);
    EXPECT_EQ((std::vector<double>{0, 1, 2, 3}), xs);
    const Logics_AnalogScalerPoint *lower = nullptr, *upper = nullptr;
    Logics_AnalogScaler_GetPoints(&s, 2.0, &lower, &upper);
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(1.0, lower->x);
    EXPECT_EQ(2.0, upper->x);
    EXPECT_EQ(1, Logics_AnalogScaler_Parse(&s, ""));
    EXPECT_EQ(nullptr, s.points) << "parsing empties the list first";
    EXPECT_EQ(2, Logics_AnalogScaler_Parse(&s, "1>1;1>2"));
    Logics_AnalogScaler_Clear(&s);
    EXPECT_EQ(nullptr, s.points);
}

// ---- SineWave -------------------------------------------------------------------------------------

TEST_F(CountersTest, SineWaveAdvancesItsPhaseWithTime)
{
    One(713);  // 1 Hz, amplitude 1, offset 1
    struct Row {
        double now;
        double phase;  // expected, in degrees
    } rows[] = {
        {100.4, 0.0},  // first pass: the last pass becomes 100 s, no output yet
        {100.5, 180.0}, {101.25, 90.0}, {101.375, 135.0}, {103.0, 0.0}, {103.125, 45.0}, {103.25, 90.0},
    };
    for (const Row &r : rows) {
        h.Step(r.now, -1);
        EXPECT_NEAR(r.phase, std::fabs(Out("Phase")), 1e-6) << r.now;
    }
    EXPECT_NEAR(1.0 + std::sin(M_PI / 2), Out(), 1e-9);

    // Sync: at once the offset, once per rising edge.
    uint8_t &sync = h.FeedBool(1, "Sync");
    sync = 1;
    h.Step(103.5, -1);
    EXPECT_NEAR(1.0, Out(), 1e-12);
    h.Step(103.75, -1);
    EXPECT_NEAR(2.0, Out(), 1e-9) << "a held sync does not sync again";
    // Pause holds; disable clears.
    uint8_t &pause = h.FeedBool(1, "Pause");
    pause = 1;
    h.Step(103.8, -1);
    EXPECT_NEAR(90.0, Out("Phase"), 1e-6);
    pause = 0;
    h.FeedDec(1, "Amplitude") = 3.0;
    h.FeedDec(1, "Offset") = 0.0;
    h.FeedDec(1, "Frequency") = 0.5;
    h.Step(104.8, -1);
    EXPECT_NEAR(270.0, Out("Phase"), 1e-6);
    EXPECT_NEAR(-3.0, Out(), 1e-9);
    h.FeedBool(1, "Enable") = 0;
    h.Step(105.0, -1);
    EXPECT_EQ(0.0, Out());
    EXPECT_EQ(0.0, Out("Phase"));
}

TEST(SineWaveGenerator, KeepsThePhaseBelowAFullTurnWithTheSignOfItsAdvance)
{
    struct Case {
        double frequency, elapsed, start, phase;
    } cases[] = {
        {1.0, 0.5, 0.0, 180.0}, {1.0, 2.25, 0.0, 90.0}, {-1.0, 0.25, 0.0, -90.0},
        {-1.0, 1.5, 0.0, -180.0}, {2.0, 0.125, 300.0, 30.0},
    };
    for (const Case &c : cases) {
        double phase = c.start;
        const double out = generate_sine_wave(2.0, c.frequency, 1.0, c.elapsed, &phase);
        EXPECT_NEAR(c.phase, phase, 1e-9);
        EXPECT_NEAR(1.0 + 2.0 * std::sin(c.phase * M_PI / 180.0), out, 1e-9);
    }
}

}  // namespace
