// ctest-labels: unit
// The optimum-start learning model: its integrations beside scipy's
// solve_ivp (tests/peers/building_model.py); the installer's defaults, which
// heat the zone 10 K in 10 / heat-up-rate hours; and its step, fed by a
// simulated zone: the status bits, pacing, gaps, jumps, demand, occupancy,
// the outlier sequence, rejection and recovery, relearning after a lasting
// misfit, and readiness.

#include "Libs/OptimumStart/OptimumStart_Model.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "Libs/OptimumStart/OptimumStart_Plan.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace {

// Checks the model first as plain functions and then as a stateful step. The equation test draws
// random zones, has a Python peer integrate them, and compares two C integrators with the answers,
// case by case. The defaults tests rebuild expected values from a table. The remaining tests share
// a fixture that keeps a simulated zone, a millisecond clock and the model: Advance moves the zone
// and the clock, then hands the model a reading. A step with a valid indoor temperature has to
// start the model before its predictions, updates and counters mean anything.
struct Integration {
    OptimumStart_Rates rates;
    double Ti, Tm, demand, To, wind, solar, dt;
};

// Sends one JSON object per line to the peer and reads one reply per line, so pair i belongs to
// case i. If the output ends early the loop stops and the result is shorter; callers must compare
// the sizes before indexing.
std::vector<std::pair<double, double>> SolveIvp(const std::vector<Integration> &cases)
{
    std::string input;
    for (const Integration &c : cases) {
        // The rates are walked as an array from r_am, which relies on eight consecutive doubles in
        // the struct. A field inserted or reordered there changes what the peer receives without a
        // compile error.
        const double *r = &c.rates.r_am;
        json_t *rates = json_array();
        for (int i = 0; i < 8; i++)
            json_array_append_new(rates, json_real(r[i]));
        // The "o" format hands the reference to the rates array over to the new object, so the
        // single json_decref of line below frees both. An extra decref of rates would free it
        // twice.
        json_t *line = json_pack("{s:o,s:f,s:f,s:f,s:f,s:f,s:f,s:f}", "rates", rates, "Ti", c.Ti, "Tm", c.Tm, "demand",
                                 c.demand, "To", c.To, "wind", c.wind, "solar", c.solar, "dt", c.dt);
        char *text = json_dumps(line, JSON_COMPACT);
        input += std::string(text) + "\n";
        jansson_free_dump(text);
        json_decref(line);
    }
    int code = -1;
    const std::string out = Test_RunPython("import runpy\nrunpy.run_path('" VESK_SOURCE_DIR
                                           "/tests/peers/building_model.py', run_name='__main__')\n",
                                           input, &code);
    // EXPECT is needed here because a fatal ASSERT can't be used in a function that returns a
    // value. The peer's output is attached so that a Python traceback shows in the failure.
    EXPECT_EQ(0, code) << out;
    std::vector<std::pair<double, double>> result;
    size_t at = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos)
            break;
        // A reply that doesn't parse gives null, which jansson's getters turn into 0.0. It still
        // takes up a pair, so later replies stay matched to their cases and the bad one shows up
        // in the comparison.
        json_t *reply = json_loads(out.substr(at, end - at).c_str(), 0, nullptr);
        at = end + 1;
        result.emplace_back(json_number_value(json_object_get(reply, "Ti")),
                            json_number_value(json_object_get(reply, "Tm")));
        json_decref(reply);
    }
    EXPECT_EQ(cases.size(), result.size());
    return result;
}

TEST(OptimumStartModelEquations, IntegrationsAgreeWithSolveIvp)
{
    // The fixed seed repeats the same draws on each run, so a failing case number can be looked at
    // again. Adding or reordering a draw below changes the cases that follow it.
    std::mt19937_64 random(616);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Integration> cases;
    for (int c = 0; c < 40; c++) {
        Integration k{};
        // The first four rates are drawn evenly in their logarithm, so slow and fast zones are
        // both well represented: r_am runs from exp(-3), about 0.05, to exp(1), about 2.7.
        k.rates = {std::exp(-3 + 4 * unit(random)), std::exp(-5 + 4 * unit(random)), std::exp(-8 + 7 * unit(random)),
                   std::exp(-9 + 8 * unit(random)), 0.5 + 10 * unit(random),  0.1 * unit(random) - 0.02,
                   3 * unit(random),                2 * unit(random) - 1};
        k.Ti = 30 * unit(random) - 5;
        k.Tm = 30 * unit(random) - 5;
        k.demand = unit(random);
        k.To = 40 * unit(random) - 25;
        k.wind = 15 * unit(random);
        k.solar = unit(random);
        // Cases 0, 10, 20 and 30 get a step of no length, which must return the starting
        // temperatures; the others last between 60 and 7260 s.
        k.dt = c % 10 == 0 ? 0 : 60 + 7200 * unit(random);
        cases.push_back(k);
    }
    // Equal eigenvalues: the planner's step takes its repeated-root form.
    cases.push_back({{1e-12, 1.0, 1e-12, 1.0, 4.0, 0, 0, 0}, 12, 8, 1.0, -3, 0, 0, 5400});
    const auto reference = SolveIvp(cases);
    // Fatal, because the loop below indexes reference by case number and a short reply would be
    // read past its end.
    ASSERT_EQ(cases.size(), reference.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Integration &k = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        // The learner's prediction: Heun over sub-steps of at most 60 s,
        // whose second-order error stays within 2 mK on these rates.
        double ti = k.Ti, tm = k.Tm;
        ASSERT_EQ(0, OptimumStart_Propagate(&k.rates, &ti, &tm, k.demand * 100, k.To, k.wind, k.solar, k.dt));
        EXPECT_NEAR(reference[i].first, ti, 2e-3);
        EXPECT_NEAR(reference[i].second, tm, 2e-3);
        // The planner's exact step.
        ti = k.Ti;
        tm = k.Tm;
        // Both integrators overwrite ti and tm, hence the fresh start from the case's values. This
        // one takes the demand as a fraction where Propagate took a percentage: 0.4 here is 40
        // there.
        ASSERT_EQ(0, OptimumStart_Plan_Step(&k.rates, &ti, &tm, k.demand, k.To, k.wind, k.solar, k.dt));
        EXPECT_NEAR(reference[i].first, ti, 1e-7);
        EXPECT_NEAR(reference[i].second, tm, 1e-7);
    }
}

TEST(OptimumStartModelEquations, PropagateRefusesWhatItCannotIntegrate)
{
    OptimumStart_Rates r;
    // The -1 reports that there was no usable installer, but r is filled all the same, and the
    // calls below depend on those rates.
    EXPECT_EQ(-1, OptimumStart_Defaults_Rates(nullptr, &r));  // no installer: the fallbacks
    // The NaN sits in a variable because it is passed both by value, as the outdoor temperature,
    // and by address, as the zone's.
    double ti = 20, tm = 20, nan = NAN;
    EXPECT_EQ(-1, OptimumStart_Propagate(&r, &ti, &tm, 50, nan, 0, 0, 60));
    EXPECT_EQ(-1, OptimumStart_Propagate(&r, &ti, &tm, 50, 0, 0, 0, -1));
    EXPECT_EQ(-1, OptimumStart_Propagate(&r, &nan, &tm, 50, 0, 0, 0, 60));
    EXPECT_EQ(-1, OptimumStart_Propagate(nullptr, &ti, &tm, 50, 0, 0, 0, 60));
    // More than 4096 sub-steps.
    EXPECT_EQ(-1, OptimumStart_Propagate(&r, &ti, &tm, 50, 0, 0, 0, 60.0 * 4097));
    // Refused calls must leave the caller's temperature as it was.
    EXPECT_EQ(20, ti);

    // The count rounds up and is at least one: 61 s at 60 s gives 2, 7200 s at 900 s gives 8, and
    // 0 s still gives 1. The limit itself is allowed: 4096 minutes pass, one second more is
    // refused with -1.
    struct {
        double dt, largest, wind;
        int32_t steps;
    } counts[] = {
        {0, 60, 0, 1},   {59, 60, 0, 1},     {61, 60, 0, 2},       {7200, 900, 0, 8},
        {-1, 60, 0, -1}, {NAN, 60, 0, -1},   {60.0 * 4096, 60, 0, 4096}, {60.0 * 4096 + 1, 60, 0, -1},
    };
    for (const auto &c : counts)
        EXPECT_EQ(c.steps, OptimumStart_SubStepCount(&r, c.wind, c.dt, c.largest)) << c.dt;
    // Fast rates ask for more steps than the sub-step length does.
    const OptimumStart_Rates fast{20, 5, 1, 1, 10, 0, 0, 0};
    // By length alone 3600 s at 900 s would take 4 sub-steps; these rates raise it to 54, or about
    // 67 s each.
    EXPECT_EQ(54, OptimumStart_SubStepCount(&fast, 0, 3600, 900));
}

TEST(OptimumStartDefaults, InstallerRatesHeatTheZoneTenKelvinInTheirHeatUpTime)
{
    // Each bad field is replaced on its own and the call returns -1: a heat-up rate that is zero,
    // negative or NaN becomes 1.0, and an unknown type becomes 0. The row -2 with type 2 therefore
    // keeps its type, and 0.4 with type 7 keeps its rate.
    struct {
        double heatup;
        int32_t type;
        int result;
        double usedHeatup;
        int usedType;
    } cases[] = {
        {0.4, 0, 0, 0.4, 0},  {1.0, 1, 0, 1.0, 1}, {2.5, 2, 0, 2.5, 2},   {0.05, 3, 0, 0.05, 3},
        {0, 1, -1, 1.0, 1},   {-2, 2, -1, 1.0, 2}, {NAN, 0, -1, 1.0, 0},  {0.4, 7, -1, 0.4, 0},
        {0.4, -1, -1, 0.4, 0}, {100, 0, 0, 100, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.heatup) + " type " + std::to_string(c.type));
        const OptimumStart_Installer in{0, c.heatup, c.type};
        OptimumStart_Rates r, expected;
        EXPECT_EQ(c.result, OptimumStart_Defaults_Rates(&in, &r));
        // The replacement values, given as a valid installer, must produce the same rates byte for
        // byte, which shows that a refused input still ends in a complete set of defaults.
        const OptimumStart_Installer used{0, c.usedHeatup, c.usedType};
        ASSERT_EQ(0, OptimumStart_Defaults_Rates(&used, &expected));
        EXPECT_EQ(0, std::memcmp(&r, &expected, sizeof r));
        const OptimumStart_Building *b = OptimumStart_Defaults_Building((uint32_t)c.usedType);
        EXPECT_EQ(b->cWind, r.c_wind);
        EXPECT_EQ(b->cSun, r.c_sun);
        EXPECT_EQ(0, r.bias);
        // Full heat from rest at an outdoor 0 C for the (clamped) heat-up time.
        const double hours = std::fmin(std::fmax(10.0 / c.usedHeatup, 0.25), 240.0);
        double ti = 0, tm = 0;
        ASSERT_EQ(0, OptimumStart_Plan_Step(&r, &ti, &tm, 1.0, 0, 0, 0, hours * 3600));
        EXPECT_NEAR(10.0, ti, 1e-6);
    }
    // Types 0 to 3 have a building entry; the first index after them gives null, so callers must
    // check the type before using the result.
    EXPECT_EQ(nullptr, OptimumStart_Defaults_Building(4));
    EXPECT_STREQ("Modern", OptimumStart_Defaults_Building(3)->name);
    EXPECT_TRUE(std::isnan(OptimumStart_Defaults_RateFromReference(0, 1)));
    EXPECT_TRUE(std::isnan(OptimumStart_Defaults_RateFromReference(2, NAN)));
    EXPECT_EQ(0.25, OptimumStart_Defaults_RateFromReference(4, 1));
}

TEST(OptimumStartDefaults, SolarProxy)
{
    // The values follow sin(elevation) * (1 - 0.75 * cloud^3.4): a clear sky at 30 degrees gives
    // 0.5, full cloud overhead 0.25. Unknown cloud counts as clear, cloud above 1 is clamped to 1,
    // and an elevation below the horizon or unknown gives 0.
    struct {
        double cloud, elevation, value;
    } cases[] = {
        {1.0, 90, 0.25}, {0, 30, 0.5}, {0.5, -5, 0}, {1.0, -5, 0}, {0, 0, 0},
        {NAN, 90, 1.0},  {2.0, 90, 0.25}, {0, NAN, 0}, {0.5, 90, 1 - 0.75 * std::pow(0.5, 3.4)},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(c.value, OptimumStart_SolarProxy(c.cloud, c.elevation), 1e-12) << c.cloud << " " << c.elevation;
}

// ---- the step ---------------------------------------------------------------------------------------

// A zone whose truth is the installer's defaults, stepped with the model.
class ModelStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before the log starts, so that anything set up from here on must be released again
        // by TearDown.
        live = g_WAllocator_Test.live;
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        // The captured lines are global and outlive a test; left in place, they would be added to
        // the counts that later tests make.
        g_TestLog_TagLines.clear();
        Init(0);
    }
    void TearDown() override
    {
        // The log goes down before the count is compared, otherwise memory it still holds would
        // look like a leak.
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    // Gives the model and the simulated zone the same rates, so a misfit in a test comes from what
    // that test adds. It resets the zone's temperatures but not the clock, the outdoor
    // temperature, the heating or the captured log lines, which matters to tests that call it
    // again.
    void Init(uint8_t mask)
    {
        const OptimumStart_Installer in{0, 0.4, 0};
        ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &in, mask, nullptr));
        ASSERT_EQ(0, OptimumStart_Defaults_Rates(&in, &truth));
        Ti = Tm = 15;
    }
    OptimumStart_ModelInput In(double indoor, double demand = 0)
    {
        OptimumStart_ModelInput in{};
        in.now = now;
        // The clock is in milliseconds and the epoch in seconds; both advance together from a
        // fixed start.
        in.epoch = 1800000000 + now / 1000;
        in.indoor = indoor;
        in.outdoor = outdoor;
        in.outdoorUsable = 1;
        in.wind = 2;
        in.solar = 0;
        in.weatherFresh = 1;
        in.heatDemand = demand;
        // The next occupancy is a day away and lasts 4000 s less than two hours short of nothing
        // special to the model: with these defaults the zone is unoccupied and learning isn't
        // paused.
        in.timeToNext = 86400;
        in.timeToEnd = 90000;
        return in;
    }
    // Advances the zone (heated at the demand of the step before) and the
    // clock by seconds and steps the model with the zone's temperature.
    int Advance(double seconds, double demand = 0, double offset = 0)
    {
        EXPECT_EQ(0, OptimumStart_Plan_Step(&truth, &Ti, &Tm, heating / 100, outdoor, 0, 0, seconds));
        // Stored after the zone has moved, so a demand heats the interval that follows it. The
        // model integrates demand the same way; setting it earlier would make the zone and the
        // model disagree by one step.
        heating = demand;
        now += (uint64_t)(seconds * 1000);
        // The offset falsifies the reading and leaves the zone alone, so it acts as a sensor error
        // that is gone at the next call without one.
        OptimumStart_ModelInput in = In(Ti + offset, demand);
        return OptimumStart_Model_Step(&m, &in);
    }
    // The matrix is packed row by row with the current n as its row length, and n changes with the
    // term mask, so a fixed row length would read the wrong element.
    double P(uint32_t i, uint32_t j) const { return m.filter.P[i * m.filter.n + j]; }

    uint64_t live = 0;
    OptimumStart_Model m;
    OptimumStart_Rates truth;
    double Ti = 15, Tm = 15, outdoor = 0, heating = 0;
    uint64_t now = 1000000;
};

TEST_F(ModelStep, StartsOnTheFirstValidIndoorTemperatureAndPredictsAtMostOnceAMinute)
{
    OptimumStart_ModelInput in = In(NAN);
    EXPECT_EQ(OptimumStart_NoIndoor, OptimumStart_Model_Step(&m, &in));
    in = In(75);  // outside -40..60
    EXPECT_EQ(OptimumStart_NoIndoor, OptimumStart_Model_Step(&m, &in));
    EXPECT_EQ(0, m.started);
    in = In(15);
    EXPECT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    EXPECT_EQ(15, m.filter.x[0]);
    EXPECT_EQ(15, m.filter.x[1]);
    // The starting variance is 0.15 K squared, the same value as the measurement variance r[0].
    // Tests below look for it again wherever the indoor temperature is reset.
    EXPECT_EQ(0.0225, P(0, 0));
    EXPECT_EQ(8u, m.filter.n);  // no wind, no sun

    // 30 s later only the demand is integrated; the same time again too.
    EXPECT_EQ(OptimumStart_NoPrediction, Advance(30, 50));
    EXPECT_EQ(OptimumStart_NoPrediction, Advance(0, 50));
    EXPECT_DOUBLE_EQ(30 * 0.0, m.demandIntegral);  // the demand before was 0
    EXPECT_EQ(OptimumStart_NoPrediction, Advance(20, 50));
    // These 20 s count at the 50 % read by the step before: 20 * 0.5 = 10. The 10 s that follow
    // complete 30 + 0 + 20 + 10 = 60 s, and a prediction is due.
    EXPECT_DOUBLE_EQ(20 * 0.5, m.demandIntegral);
    const int status = Advance(10, 50);
    EXPECT_EQ(OptimumStart_Predicted, status & 0xff & ~(OptimumStart_Updated | OptimumStart_Learned));
    EXPECT_TRUE(status & OptimumStart_Updated) << std::hex << status;
    EXPECT_TRUE(status & OptimumStart_Learned) << std::hex << status;
    // The prediction uses up the integral; if it were kept, the same heat would count again a
    // minute later.
    EXPECT_EQ(0, m.demandIntegral);
    EXPECT_EQ(60.0, m.learnedTime);
    EXPECT_EQ(1u, m.updates);
    EXPECT_EQ((uint32_t)status, m.lastStatus);
}

TEST_F(ModelStep, TermMaskPlacesWindSunAndBias)
{
    // Bit 0 adds wind and bit 1 sun, placed from index 7 on in that order, with -1 for an absent
    // term. Bias comes last, so n is its index plus one: mask 3 gives 7, 8, 9 and n = 10. Higher
    // bits are dropped.
    struct {
        uint8_t mask;
        int32_t wind, solar, bias;
        uint32_t n;
    } cases[] = {{0, -1, -1, 7, 8}, {1, 7, -1, 8, 9}, {2, -1, 7, 8, 9}, {3, 7, 8, 9, 10}, {0xff, 7, 8, 9, 10}};
    for (const auto &c : cases) {
        Init(c.mask);
        EXPECT_EQ(c.wind, m.windIndex);
        EXPECT_EQ(c.solar, m.solarIndex);
        EXPECT_EQ(c.bias, m.biasIndex);
        EXPECT_EQ(c.n, m.filter.n);
        EXPECT_EQ(c.mask & 3, m.termMask);
    }
    // With a wind term, a forecast that is not fresh stops learning.
    Init(1);
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    // The clock must move before In is called, since In copies it. A full minute is needed for a
    // prediction to be due.
    now += 60000;
    in = In(15);
    in.weatherFresh = 0;
    const int status = OptimumStart_Model_Step(&m, &in);
    EXPECT_TRUE(status & OptimumStart_WeatherStale);
    EXPECT_FALSE(status & OptimumStart_Learned);
    EXPECT_EQ(0, m.learnedTime);
}

TEST_F(ModelStep, GapsResetTheIndoorTemperatureAndInflateTheVariances)
{
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    for (int i = 0; i < 5; i++)
        Advance(60);
    // Two hours: one prediction with 900-s sub-steps, Ti from the measurement.
    int status = Advance(7200);
    // Predicted comes without Updated: after a gap the reading replaces the indoor temperature and
    // isn't weighed against the prediction. 7200 s at 900 s make the 8 sub-steps.
    EXPECT_EQ(OptimumStart_Gap | OptimumStart_Predicted, status);
    EXPECT_EQ(8, m.subSteps);
    EXPECT_EQ(Ti, m.filter.x[0]);
    EXPECT_EQ(0.0225, P(0, 0));
    EXPECT_EQ(1u, m.gaps);
    EXPECT_EQ(1, m.dirty);

    // Eight days: no prediction, 8 days of process noise and the largest
    // masonry inflation.
    double before[10];
    // Kept because the gap adds to the variances, so the checks below need the values from before
    // it. The largest filter has ten states.
    for (uint32_t i = 0; i < m.filter.n; i++)
        before[i] = P(i, i);
    const double x1 = m.filter.x[1];
    status = Advance(8 * 86400);
    // The status still carries Predicted here, although the masonry temperature checked next
    // hasn't moved.
    EXPECT_EQ(OptimumStart_Gap | OptimumStart_Predicted, status);
    EXPECT_EQ(x1, m.filter.x[1]);
    // The addition is 9.0, a standard deviation of 3 K. The parameters instead grow by their own q
    // per second over 691200 s.
    EXPECT_DOUBLE_EQ(before[1] + 9.0, P(1, 1));
    for (uint32_t i = 2; i < m.filter.n; i++)
        EXPECT_DOUBLE_EQ(before[i] + 8 * 86400 * m.filter.q[i], P(i, i)) << i;
    EXPECT_EQ(2u, m.gaps);
}

TEST_F(ModelStep, JumpsAreNotUsed)
{
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    Advance(60);
    const double last = m.lastIndoor;
    // 6 K within one minute.
    int status = Advance(60, 0, 6.0);
    EXPECT_TRUE(status & OptimumStart_NoIndoor) << std::hex << status;
    EXPECT_FALSE(status & OptimumStart_Updated);
    // The refused reading must not become the reference, or the next normal one would look like a
    // jump back.
    EXPECT_EQ(last, m.lastIndoor);
    // An outdoor temperature that jumps 10 K in a minute is held at the last
    // one, and nothing is learned from that step.
    outdoor = 10;
    status = Advance(60);
    EXPECT_TRUE(status & OptimumStart_OutdoorHeld) << std::hex << status;
    EXPECT_FALSE(status & OptimumStart_Learned);
    EXPECT_EQ(0, m.lastOutdoor);
    // Not measured and not fresh: used, but not learned from.
    outdoor = 0.5;
    // Stepped by hand because Advance can't mark the outdoor temperature unusable. Half a degree
    // from the held 0 C is a small enough change to be taken over.
    now += 60000;
    in = In(Ti);
    in.outdoorUsable = 0;
    status = OptimumStart_Model_Step(&m, &in);
    EXPECT_TRUE(status & OptimumStart_OutdoorUnknown);
    EXPECT_FALSE(status & OptimumStart_Learned);
    EXPECT_EQ(0.5, m.lastOutdoor);
}

TEST_F(ModelStep, DemandOutsideAPercentageIsClampedWithOneWarning)
{
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    // The values go from above the range to below it and back, so lastDemand has to change each
    // time: 1.0, 0.0, 1.0.
    for (double demand : {150.0, -5.0, 150.0}) {
        now += 1000;
        in = In(15, demand);
        EXPECT_TRUE(OptimumStart_Model_Step(&m, &in) & OptimumStart_DemandBad);
        EXPECT_EQ(demand > 0 ? 1.0 : 0.0, m.lastDemand);
    }
    now += 1000;
    in = In(15, NAN);
    EXPECT_TRUE(OptimumStart_Model_Step(&m, &in) & OptimumStart_DemandBad);
    // NaN can't be clamped to either end; after the 150 before it, lastDemand stays at 1.0.
    EXPECT_EQ(1.0, m.lastDemand);
    EXPECT_EQ(1, TestLog_CountTagLines("OptimumStart|Heat demand 150.000 is not a percentage 0..100"));
    // The wider text would also match warnings for -5 or NaN, so a count of one shows that the
    // later bad values logged none.
    EXPECT_EQ(1, TestLog_CountTagLines("is not a percentage"));
}

TEST_F(ModelStep, OccupancyPausesLearningForThirtyMinutesAfter)
{
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    auto step = [&](double toNext, double toEnd) {
        now += 60000;  // the zone stands still
        in = In(Ti);
        in.timeToNext = toNext;
        in.timeToEnd = toEnd;
        return OptimumStart_Model_Step(&m, &in);
    };
    int status = step(-600, 1800);
    EXPECT_EQ(OptimumStart_Paused | OptimumStart_Predicted | OptimumStart_Updated, status & 0xff) << std::hex << status;
    EXPECT_FALSE(status & OptimumStart_Learned);
    // While paused, the indoor temperature still follows the measurement; the masonry temperature
    // and the parameters are frozen.
    EXPECT_EQ(0, m.filter.frozen[0]);
    EXPECT_EQ(1, m.filter.frozen[1]);
    for (uint32_t i = 2; i < m.filter.n; i++)
        EXPECT_EQ(1, m.filter.frozen[i]);
    EXPECT_EQ(now + 1800000, m.pauseUntil);
    // Unknown occupancy counts as occupied.
    status = step(NAN, 1800);
    EXPECT_TRUE(status & OptimumStart_OccupancyUnknown);
    EXPECT_TRUE(status & OptimumStart_Paused);
    // Taken after the step with unknown occupancy, which moved the end of the pause on by another
    // minute.
    const uint64_t until = m.pauseUntil;
    // Over: still paused until 30 minutes after it was last seen.
    int learned = 0;
    for (int i = 0; i < 40; i++) {
        status = step(86400, 90000);
        if (status & OptimumStart_Learned) {
            EXPECT_GE(now, until);
            learned++;
        } else {
            EXPECT_LT(now, until);
        }
    }
    // Steps 1 to 29 fall before the end of the pause, and step 30 lands exactly on it and learns.
    // Steps 30 to 40 make 11.
    EXPECT_EQ(11, learned);
}

TEST_F(ModelStep, FourOutliersInARowResetTheIndoorTemperature)
{
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    for (int i = 0; i < 30; i++)
        Advance(60);
    // An error of 3 K in a minute gets past the jump check that stops 6 K, so it is the outlier
    // test that answers here. The fourth in a row carries the reset as well.
    const int expected[] = {OptimumStart_Outlier, OptimumStart_Outlier, OptimumStart_Outlier,
                            OptimumStart_Outlier | OptimumStart_OutlierReset};
    for (int e : expected) {
        const int status = Advance(60, 0, 3.0);  // 3 K off: far beyond four sigma
        EXPECT_EQ(e, status & (OptimumStart_Outlier | OptimumStart_OutlierReset)) << std::hex << status;
        EXPECT_FALSE(status & OptimumStart_Updated);
    }
    // The reset takes over the reading with its offset, not the zone's true temperature. The total
    // of outliers stays at 4 while the streak starts again from 0.
    EXPECT_EQ(Ti + 3.0, m.filter.x[0]);
    EXPECT_EQ(0.0225, P(0, 0));
    EXPECT_EQ(4u, m.outliers);
    EXPECT_EQ(0u, m.outlierStreak);
}

TEST_F(ModelStep, RejectedUpdatesRecoverTheLastGoodStateThenColdStart)
{
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    // Two clean 12-hour windows make a last good state.
    for (int i = 0; i < 24 * 60 + 5; i++)
        Advance(60, i % 180 < 60 ? 100 : 0);
    // The 1445 steps cover both windows with 5 minutes to spare. Without a valid good state the
    // third rejection below would cold-start, as the end of this test shows.
    ASSERT_EQ(1, m.good.valid);
    // A NaN measurement variance makes each update fail until r[0] is set again. The first two
    // failures return a negative status, and the third triggers the recovery.
    auto poison = [&] { m.filter.r[0] = NAN; };
    poison();
    EXPECT_GT(0, Advance(60));
    EXPECT_GT(0, Advance(60));
    EXPECT_EQ(2, TestLog_CountTagLines("OptimumStart|Update rejected ("));
    int status = Advance(60);
    EXPECT_TRUE(status & OptimumStart_Restored) << std::hex << status;
    EXPECT_EQ(1, TestLog_CountTagLines("OptimumStart|Filter rejected steps: restored the last good state ("));
    EXPECT_EQ(1u, m.recoveries);
    EXPECT_EQ(1, m.started);
    // Again within a day: a cold start.
    m.filter.r[0] = 0.0225;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(Advance(60) & OptimumStart_Updated);  // the restored state runs on
    poison();
    Advance(60);
    Advance(60);
    status = Advance(60);
    EXPECT_TRUE(status & OptimumStart_ColdStarted) << std::hex << status;
    EXPECT_EQ(1, TestLog_CountTagLines(
                     "Filter rejected steps and recovered less than a day ago: cold start from installer parameters"));
    // A cold start leaves the model stopped until a valid reading arrives. It isn't counted as a
    // recovery, so that counter stays at 1, and it puts r[0] back, which ends the rejections.
    EXPECT_EQ(0, m.started);
    EXPECT_EQ(1u, m.coldStarts);
    EXPECT_EQ(1u, m.recoveries);
    EXPECT_EQ(0u, m.updates);
    EXPECT_EQ(0.0225, m.filter.r[0]);
    // The next valid measurement starts it again.
    EXPECT_TRUE(Advance(60) & OptimumStart_Started);

    // Without a good state the first recovery cold-starts.
    Init(0);
    in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    poison();
    Advance(60);
    Advance(60);
    EXPECT_TRUE(Advance(60) & OptimumStart_ColdStarted);
    // The captured lines run on across the second Init, so this looks for wording that the earlier
    // cold start didn't log.
    EXPECT_EQ(1, TestLog_CountTagLines("Filter rejected steps and no good state to restore"));
}

TEST_F(ModelStep, LastingMisfitRaisesTheParameterVariances)
{
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    int relearned = 0;
    double hours = 0;
    for (int i = 0; i < 60 * 60 && !relearned; i++) {
        // The error changes sign each minute and averages to zero, so the misfit lasts, where a
        // steady offset could be learned as a bias.
        const int status = Advance(60, 0, i % 2 ? 2.0 : -2.0);
        if (status & OptimumStart_Relearn) {
            relearned = 1;
            hours = (double)(i + 1) / 60;
        }
    }
    // The mean square passes 6 after at least 85 steps (25 - 24 (1 - a)^k
    // with a = 1 - exp(-60/21600), at the largest normalised innovation);
    // then 48 hours must pass.
    ASSERT_EQ(1, relearned);
    // The 85 steps are 360 * ln(24 / 19), about 84.1, rounded up. With the 48 hours that gives
    // about 49.4 h at the earliest.
    EXPECT_GE(hours, 48.0 + 85.0 / 60);
    EXPECT_LT(hours, 51.0);
    EXPECT_EQ(1u, m.relearns);
    // The floors are standard deviations squared: 0.1 for the bias and 0.3 for the other
    // parameters. States 0 and 1 are temperatures and are left out.
    for (uint32_t i = 2; i < m.filter.n; i++)
        EXPECT_GE(P(i, i), (int32_t)i == m.biasIndex ? 0.01 : 0.09) << i;
    EXPECT_EQ(1, TestLog_CountTagLines("Persistent misfit for 48 h: parameter variances raised to relearn"));
}

TEST_F(ModelStep, ReadyAfterSeventyTwoHoursOfLearningWithAFullDemandRun)
{
    OptimumStart_ModelInput in = In(15);
    ASSERT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&m, &in));
    // 72 h of learning, none at full demand: not ready.
    for (int i = 0; i < 72 * 60; i++)
        Advance(60, i % 240 < 20 ? 60 : 0);
    // 4320 steps of 60 s come to exactly 259200 s, so a single step without learning would fail
    // this.
    EXPECT_GE(m.learnedTime, 259200);
    EXPECT_EQ(0u, m.fullDemandEpisodes);
    EXPECT_EQ(0, OptimumStart_Model_IsReady(&m));
    // 29 minutes at full demand are no episode; 30 are. A demand counts
    // for the minute after the step that reads it.
    for (int i = 0; i < 30; i++)
        Advance(60, i < 29 ? 100 : 0);
    Advance(60, 0);
    EXPECT_EQ(0u, m.fullDemandEpisodes);
    // 95 % already counts as full demand. The first of these steps only begins the run, so 30
    // steps hold 29 minutes, and the one after the loop completes the episode.
    for (int i = 0; i < 30; i++)
        Advance(60, 95);
    EXPECT_EQ(0u, m.fullDemandEpisodes);
    Advance(60, 95);
    EXPECT_EQ(1u, m.fullDemandEpisodes);
    EXPECT_EQ(1, OptimumStart_Model_IsReady(&m));
    for (int i = 0; i < 60; i++)
        Advance(60, 100);
    // The demand went from 95 to 100 without a break, so the run that was already counted goes on.
    EXPECT_EQ(1u, m.fullDemandEpisodes);  // one run counts once
    OptimumStart_Diagnostics d;
    OptimumStart_Model_GetDiagnostics(&m, &d);
    EXPECT_EQ(1u, d.ready);
    EXPECT_NEAR(m.learnedTime / 3600, d.learnedHours, 1e-12);
    EXPECT_TRUE(std::isnan(d.heatCapacity));  // no installed power
    EXPECT_EQ(m.updates, d.updates);
}

}  // namespace
