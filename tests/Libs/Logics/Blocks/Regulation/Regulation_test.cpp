// Thermostat and PID regulator through the engine, against hand-computed
// tables: the band and gain, the integral step, anti-windup at both limits,
// the bumpless return from the pilot, dead zone, damping and the two-decimal
// truncation, and inputs that are not numbers.

#include "Libs/Logics/Blocks/Regulation/Regulation.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class RegulationTest : public LogicTest {
protected:
    void One(unsigned type, const std::string &constants = "")
    {
        const std::string doc = H::Document(H::BlockObject(1, type, "\"constant\": {" + constants + "}"));
        ASSERT_EQ(0, h.app() ? h.Reload(doc) : h.Load(doc));
    }
    uint8_t B(const char *name) { return *h.Bool(1, name); }
    double D(const char *name) { return *h.Dec(1, name); }
    const PID2 &Pid() { return h.Instance<Logics_PIDRegulator>(1)->pid; }
};

// ---- Thermostat ---------------------------------------------------------------------------------

TEST_F(RegulationTest, ThermostatSwitchesAtTheBandEdges)
{
    struct Row {
        double t;
        uint8_t heating, cooling;
    } rows[] = {
        {20.0, 0, 0}, {17.9, 1, 0}, {18.0, 1, 0}, {21.9, 1, 0}, {22.0, 0, 1},
        {18.1, 0, 1}, {18.0, 1, 0}, {20.0, 1, 0},
    };
    for (int cooling = 0; cooling <= 1; ++cooling) {
        One(1001, cooling ? R"("Cooling": true)" : R"("Cooling": 1)");  // only a boolean counts
        double &t = h.FeedDec(1, "Temperature");
        for (const Row &r : rows) {
            t = r.t;
            h.Step(1.0, -1);
            EXPECT_EQ(cooling ? r.cooling : r.heating, B("Active")) << r.t << " cooling " << cooling;
        }
    }
}

TEST_F(RegulationTest, ThermostatNotANumberIsAnErrorUntilTheNextReading)
{
    One(1001, R"("SetPoint": "21", "Hysteresis": 1)");
    h.Step(1.0, -1);  // unwired: nothing
    EXPECT_EQ(0, B("Error"));
    double &t = h.FeedDec(1, "Temperature");
    double &sp = h.FeedDec(1, "SetPoint");
    sp = 21.0;
    t = 19.0;
    h.Step(2.0, -1);
    EXPECT_EQ(1, B("Active"));
    t = kNaN;
    h.Step(3.0, -1);
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ(1, B("Error"));
    t = 21.0;  // inside the band: follows it from false
    h.Step(4.0, -1);
    EXPECT_EQ(0, B("Error"));
    EXPECT_EQ(0, B("Active"));
    sp = kNaN;  // a set point that is not a number keeps the last
    t = 19.9;
    h.Step(5.0, -1);
    EXPECT_EQ(1, B("Active"));
}

// ---- PID ----------------------------------------------------------------------------------------
// With band Xp and limits 0..100 the gain is K = 100 / Xp; each integral
// step adds K / Ti x (e + previous e) / 2.

class PidTest : public RegulationTest {
protected:
    void Load(const std::string &constants)
    {
        One(1003, constants);
        t_ = &h.FeedDec(1, "Temperature");
    }
    double Run(double now, double measured)
    {
        *t_ = measured;
        h.Step(now, -1);
        return D("Undamped");
    }
    double *t_ = nullptr;
};

TEST_F(PidTest, ProportionalAndIntegralSteps)
{
    Load(R"("Damping": 0)");
    // e 0.5: P = 100 x 0.5 = 50; no derivative kick on the first computation.
    EXPECT_DOUBLE_EQ(50.0 + 1.0 / 48.0, Run(10.0, 19.5));
    EXPECT_EQ(50.0, D("Raw"));
    EXPECT_EQ(1, B("IntegralActive"));
    EXPECT_DOUBLE_EQ(-0.5, D("Error"));
    EXPECT_DOUBLE_EQ(50.0 + 1.0 / 48.0, Run(10.5, 19.5));  // not due yet
    EXPECT_DOUBLE_EQ(50.0 + 1.0 / 48.0 + 1.0 / 24.0, Run(11.0, 19.5));
    EXPECT_DOUBLE_EQ(50.0 + 1.0 / 48.0 + 2.0 / 24.0, Run(12.0, 19.5));
    EXPECT_DOUBLE_EQ(D("Undamped"), D("Output"));  // no damping
}

TEST_F(PidTest, NoIntegralStepMeansNoCreep)
{
    // Without an integral step the output holds at P: it does not grow by the
    // sample time times the error on every computation.
    struct Row {
        const char *name;
        const char *constants;
    } rows[] = {
        {"integral time 0", R"("Damping": 0, "Integral": 0, "Proportional": 10)"},
        {"integral time negative", R"("Damping": 0, "Integral": -5, "Proportional": 10)"},
        {"error below the limit", R"("Damping": 0, "IntegrErrLimit": 2, "Proportional": 10)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Load(r.constants);
        for (int i = 0; i < 10; ++i)
            EXPECT_DOUBLE_EQ(10.0, Run(10.0 + i, 19.0));
        EXPECT_EQ(0, B("IntegralActive"));
        EXPECT_EQ(0.0, Pid().integral);
    }
}

TEST_F(PidTest, AntiWindupHoldsTheSumAtBothLimits)
{
    Load(R"("Damping": 0)");
    // e 1.3: P = 130 > 100: output 100, integral 0 - 30, so the parts add to 100.
    EXPECT_DOUBLE_EQ(100.0, Run(10.0, 18.7));
    EXPECT_NEAR(-30.0, Pid().integral, 1e-9);
    EXPECT_EQ(100.0, D("Raw"));
    // u = 130 - 30 = 100 is in range and the integral step would add 13/240:
    // the output stays at the limit and the integral gives that back.
    EXPECT_DOUBLE_EQ(100.0, Run(11.0, 18.7));
    EXPECT_NEAR(-30.0, Pid().integral, 1e-9);
    EXPECT_EQ(1, B("IntegralActive"));
    // e -0.05: P -5, D = (-0.05 - 1.3) x 1: u = -36.35 < 0: output 0, and
    // the integral -30 + 36.35.
    EXPECT_DOUBLE_EQ(0.0, Run(12.0, 20.05));
    EXPECT_NEAR(6.35, Pid().integral, 1e-9);
    EXPECT_EQ(0.0, D("Raw"));

    Load(R"("Damping": 0, "LowLimit": 10, "HighLimit": 60)");
    // K = 50; e -1: P -50 < 10: output 10, integral 60.
    EXPECT_DOUBLE_EQ(10.0, Run(10.0, 21.0));
    EXPECT_DOUBLE_EQ(60.0, Pid().integral);
    // u = -50 + 60 = 10 in range; the step (-50/1200) would go below: held.
    EXPECT_DOUBLE_EQ(10.0, Run(11.0, 21.0));
    EXPECT_DOUBLE_EQ(60.0, Pid().integral);
}

TEST_F(PidTest, PilotImposesAndReturnsWithoutABump)
{
    Load(R"("Damping": 100)");
    uint8_t &pilot = h.FeedBool(1, "Pilot");
    double &position = h.FeedDec(1, "Position");
    pilot = 1;
    position = 40.0;
    for (double now = 10.0; now < 13.0; now += 1.0) {
        EXPECT_EQ(40.0, Run(now, 19.5));
        EXPECT_EQ(40.0, D("Output"));
    }
    position = 140.0;  // clamped into the limits
    EXPECT_EQ(100.0, Run(13.0, 19.5));
    position = 40.0;
    EXPECT_EQ(40.0, Run(14.0, 19.5));
    pilot = 0;
    // First computation after the pilot: P 50 with the integral -10 set by
    // the pilot, then one integral step.
    EXPECT_DOUBLE_EQ(40.0 + 1.0 / 48.0, Run(15.0, 19.5));
    EXPECT_EQ(40.0, D("Output"));  // damping starts from the imposed value
    EXPECT_DOUBLE_EQ(40.0 + 1.0 / 48.0 + 1.0 / 24.0, Run(16.0, 19.5));
    EXPECT_EQ(40.06, D("Output"));
}

TEST_F(PidTest, DerivativeOfZeroActsAsOne)
{
    for (const char *td : {"0", "-2", "1", "3"}) {
        SCOPED_TRACE(td);
        Load(std::string(R"("Damping": 0, "Integral": 0, "Proportional": 10, "Derivative": )") + td);
        EXPECT_DOUBLE_EQ(10.0, Run(10.0, 19.0));
        const double Td = td[0] == '3' ? 3.0 : 1.0;
        EXPECT_DOUBLE_EQ(20.0 + Td, Run(11.0, 18.0));  // D = (2 - 1) / 1 x Td
    }
}

TEST_F(PidTest, DirectionReversesTheError)
{
    Load(R"("Damping": 0, "Integral": 0, "Proportional": 10, "Direction": 1)");
    EXPECT_DOUBLE_EQ(10.0, Run(10.0, 21.0));
    EXPECT_DOUBLE_EQ(1.0, D("Error"));  // measured - set point, not turned
}

TEST_F(PidTest, DeadZoneHoldsTheOutput)
{
    Load(R"("Damping": 0, "Proportional": 10, "DeadZone": 0.5)");
    const double first = 10.0 + 1.0 / 240.0;
    EXPECT_DOUBLE_EQ(first, Run(10.0, 19.0));
    for (double now = 11.0; now < 15.0; now += 1.0)
        EXPECT_DOUBLE_EQ(first, Run(now, 20.3));
    EXPECT_NEAR(0.3, D("Error"), 1e-12);
    // Out of the zone: e -0.6, P -6, D -1.6: below the limit.
    EXPECT_EQ(0.0, Run(15.0, 20.6));
    EXPECT_NEAR(7.6, Pid().integral, 1e-12);  // 1/240 + (0 - u)
}

TEST_F(PidTest, DampingLimitsTheRateAndTruncatesToTwoDecimals)
{
    Load(R"("Damping": 100)");  // range 100 over 100 s: 1 per second
    struct Row {
        double now, output;
    } rows[] = {{10.0, 0.0}, {11.0, 1.0}, {12.0, 2.0}, {13.5, 3.5}, {14.0, 4.0}};
    for (const Row &r : rows) {
        Run(r.now, 10.0);  // undamped 100
        EXPECT_EQ(100.0, D("Undamped"));
        EXPECT_DOUBLE_EQ(r.output, D("Output")) << r.now;
    }
    struct Trunc {
        const char *constants;
        double output;
    } truncs[] = {
        {R"("Damping": 1, "Integral": 0, "Offset": 12.345)", 12.34},
        {R"("Damping": 1, "Integral": 0, "Offset": -12.345, "LowLimit": -50)", -12.34},
    };
    for (const Trunc &t : truncs) {
        Load(t.constants);
        Run(10.0, 20.0);
        Run(11.0, 20.0);
        EXPECT_EQ(t.output, D("Output")) << t.constants;
    }
}

TEST_F(PidTest, InputsThatAreNotNumbersLeaveTheIntegralIntact)
{
    Load(R"("Damping": 0, "SampleTime": 0)");  // a sample time of 0 is refused: 1 s
    double &sp = h.FeedDec(1, "SetPoint");
    double &xp = h.FeedDec(1, "Proportional");
    sp = 20.0;
    xp = 1.0;
    const double first = 50.0 + 1.0 / 48.0;
    EXPECT_DOUBLE_EQ(first, Run(10.0, 19.5));
    EXPECT_DOUBLE_EQ(first, Run(10.5, 19.5));
    EXPECT_DOUBLE_EQ(first, Run(11.0, kNaN));  // holds, and stays a number
    EXPECT_DOUBLE_EQ(first, D("Output"));
    sp = kNaN;  // keeps the last set point
    EXPECT_DOUBLE_EQ(first + 1.0 / 24.0, Run(12.0, 19.5));
    sp = 20.0;
    xp = kNaN;  // ignored
    EXPECT_DOUBLE_EQ(first + 2.0 / 24.0, Run(13.0, 19.5));
    xp = 0.0;  // a band of 0 has no gain: refused
    EXPECT_DOUBLE_EQ(first + 3.0 / 24.0, Run(14.0, 19.5));
    h.Unwire(1, "DEC", "Temperature");
    h.Step(11.0, -1);
    EXPECT_EQ(0.0, D("Output"));
    EXPECT_EQ(0.0, D("Error"));
}

}  // namespace
