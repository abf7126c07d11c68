// ctest-labels: unit
// The predictive optimum-start block (616) through the real engine: missing
// inputs, the heat power in place of the demand, its constants and their
// fallbacks, Reset on its rising edge only, the status texts and their
// durations, its model file kept per block uuid, and the shared weather
// module feeding model and planner (a forecast body of the forecast peer).

#include "Libs/Logics/Blocks/Timing/PredictiveOptimumStart.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/Weather/Weather.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using H = LogicHarness;
using Block = Logics_PredictiveOptimumStart;

// Leaves the "constant" object open on purpose: Load() appends further members and the closing
// brace. A member given again later takes effect over the one here, which is how a case switches
// UseWind back on.
const char kNoWeather[] = R"("constant": {"UseForecast": false, "UseWind": false)";

// Runs one block of type 616 as block 1. Tests write its inputs through references, run passes
// with Tick() and then read both the outputs and the block's own model and plan.
class PredictiveOptimumStartTest : public LogicTest {
protected:
    // Model files outlive an engine, so the POS directory is removed first, or a block could start
    // from what an earlier test learned. The error code overload keeps a missing directory from
    // throwing. The configuration put in place has no location; a test that needs one replaces it.
    void SetUp() override
    {
        LogicTest::SetUp();
        std::error_code ec;
        fs::remove_all("POS", ec);
        saved = g_VeskCore.config;
        g_VeskCore.config = json_loads(R"({"weather": {"server": "https://127.0.0.1:1"}})", 0, nullptr);
    }
    // The engine stops before the configuration is released, so no block still runs on freed JSON.
    // The decref takes whatever configuration is current, including one a test put in place, and
    // the saved pointer then returns to its owner.
    void TearDown() override
    {
        h.Stop();
        json_decref(g_VeskCore.config);
        g_VeskCore.config = saved;
        LogicTest::TearDown();
    }
    // Block 1 with the constants (JSON members, without braces).
    int Load(const std::string &constants = "", const std::string &more = "")
    {
        // With constants "ReadyBefore": 600 and a "persistent" object in more, this gives
        // "constant": {"UseForecast": false, "UseWind": false, "ReadyBefore": 600}, "persistent":
        // {...}. Empty arguments add no comma, which would break the JSON.
        const std::string members =
            std::string(kNoWeather) + (constants.empty() ? "" : ", " + constants) + "}" + (more.empty() ? "" : ", " + more);
        return h.Load(H::Document(H::BlockObject(1, 616, members)));
    }
    Block *B() { return h.Instance<Block>(1); }
    // A complete set of required inputs, times in seconds: occupied from 10 h to 12 h ahead at 21
    // degrees. The values stay as written while Tick() moves time on, so the booking keeps its
    // distance until a test changes it.
    void Feed(double indoor = 18)
    {
        h.FeedDec(1, "TimeToNext") = 10 * 3600;
        h.FeedDec(1, "TimeToEnd") = 12 * 3600;
        h.FeedDec(1, "BookedSetpoint") = 21;
        h.FeedDec(1, "IndoorTemp") = indoor;
        h.FeedDec(1, "HeatDemand") = 0;
    }
    // One pass per simulated minute, with a tick number that rises by one each time. Limits in
    // seconds therefore translate to passes: 900 s is 15 of them.
    void Tick()
    {
        h.Step(now, tick++);
        now += 60;
    }
    json_t *saved = nullptr;
    double now = 1000;
    int32_t tick = 1;
};

// Inputs are wired in steps to show which one the status names. With nothing wired it is
// TimeToNext; later one input at a time is absent.
TEST_F(PredictiveOptimumStartTest, MissingInputsAreNamedAndLeaveTheModelAlone)
{
    ASSERT_EQ(0, Load());
    EXPECT_EQ("Starting", h.Text(1, "Status"));
    EXPECT_EQ(-1, *h.Dec(1, "TimeToStart"));
    Tick();
    EXPECT_EQ("Missing input: TimeToNext", h.Text(1, "Status"));
    h.FeedDec(1, "TimeToNext") = 3600;
    h.FeedDec(1, "TimeToEnd") = 7200;
    h.FeedDec(1, "BookedSetpoint") = 21;
    h.FeedDec(1, "HeatDemand") = 0;
    Tick();
    EXPECT_EQ("Missing input: IndoorTemp", h.Text(1, "Status"));
    EXPECT_EQ(-1, *h.Dec(1, "TimeToStart"));
    EXPECT_EQ(-1, *h.Dec(1, "RequiredTime"));
    EXPECT_EQ(0, *h.Bool(1, "Optimize"));
    // The model must not start on a pass with an input missing, since its starting masonry
    // temperature comes from the indoor temperature, as the 18 below shows.
    EXPECT_EQ(0, B()->model->started);
    h.FeedDec(1, "IndoorTemp") = NAN;  // wired, but not a number
    Tick();
    EXPECT_EQ("Missing input: IndoorTemp", h.Text(1, "Status"));
    EXPECT_EQ(0, B()->model->started);
    h.FeedDec(1, "IndoorTemp") = 18;
    Tick();
    EXPECT_EQ(1, B()->model->started);
    EXPECT_EQ(18, *h.Dec(1, "MasonryTemp"));
    // rfind with position 0 can match only at the start of the text, so this checks that the
    // status does not begin with "Missing".
    EXPECT_NE(0, h.Text(1, "Status").rfind("Missing", 0));
    // A later missing input keeps the model's masonry temperature.
    h.Unwire(1, "DEC", "HeatDemand");
    Tick();
    EXPECT_EQ("Missing input: HeatDemand", h.Text(1, "Status"));
    EXPECT_EQ(18, *h.Dec(1, "MasonryTemp"));
    EXPECT_EQ(0, *h.Dec(1, "Lateness"));
}

// With 25 installed, a heat power of 12.5 is half, so the 80 % demand is overruled by 0.5. With 0
// installed no share can be formed and the demand counts as 0.8. The model holds a fraction, the
// output a percentage.
TEST_F(PredictiveOptimumStartTest, HeatPowerReplacesTheDemandWhenThePowerIsKnown)
{
    for (double installed : {25.0, 0.0}) {
        SCOPED_TRACE(installed);
        ASSERT_EQ(0, Load(R"("InstalledPower": )" + std::to_string(installed)));
        Feed();
        h.FeedDec(1, "HeatDemand") = 80;
        h.FeedDec(1, "HeatPower") = 12.5;
        Tick();
        Tick();
        EXPECT_EQ(installed > 0 ? 0.5 : 0.8, B()->model->lastDemand);
        EXPECT_EQ(installed > 0 ? 50 : 80, B()->output.demand);
        h.Stop();
        h.Start();
    }
}

// Each row loads the block with its constants and inspects the result without running a pass, so
// the values must be settled at creation. The MaxPauses rows show rounding (2.5 gives 3), limits
// of 0 and 255, and 0 for a text.
TEST_F(PredictiveOptimumStartTest, ConstantsFallBackToTheirDefaults)
{
    struct {
        std::string constants;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // block as its argument.
        void (*check)(Block *b);
    } cases[] = {
        {"", [](Block *b) {
             EXPECT_EQ(0.4, b->heatupRate);
             EXPECT_EQ(0u, b->buildingType);
             EXPECT_EQ(3600, b->plan->config.readyBefore);
             EXPECT_EQ(0.9, b->plan->config.confidence);
             EXPECT_EQ(48, b->plan->config.maxPreheatHours);
             EXPECT_EQ(900, b->plan->config.minSwitchTime);
             EXPECT_EQ(0, b->plan->config.inputFlags);  // wind and sun off in these tests
             EXPECT_EQ(1, b->plan->config.learnedMargin);
             EXPECT_EQ(0, b->model->termMask);
         }},
        {R"("BuildingType": 5)", [](Block *b) {
             // 5 is not accepted as a building type and becomes 0, both in the block and in what
             // the model is given.
             EXPECT_EQ(0u, b->buildingType);
             EXPECT_EQ(0, b->model->installer.buildingType);
         }},
        {R"("BuildingType": 2)", [](Block *b) { EXPECT_EQ(2, b->model->installer.buildingType); }},
        {R"("MaxPauses": 2.5)", [](Block *b) { EXPECT_EQ(3, b->plan->config.maxPauses); }},
        {R"("MaxPauses": -4)", [](Block *b) { EXPECT_EQ(0, b->plan->config.maxPauses); }},
        {R"("MaxPauses": 300)", [](Block *b) { EXPECT_EQ(255, b->plan->config.maxPauses); }},
        {R"("MaxPauses": "many")", [](Block *b) { EXPECT_EQ(0, b->plan->config.maxPauses); }},
        {R"("Confidence": 60, "MaxPreheatTime": 7200, "ReadyBefore": 600)", [](Block *b) {
             // Units change on the way in: 60 % becomes 0.6 and 7200 s becomes 2 h, while
             // ReadyBefore stays in seconds.
             EXPECT_EQ(0.6, b->plan->config.confidence);
             EXPECT_EQ(2, b->plan->config.maxPreheatHours);
             EXPECT_EQ(600, b->plan->config.readyBefore);
         }},
        {R"("UseWind": true, "UseForecast": false)", [](Block *b) {
             // Wind alone sets bit 1 of the mask. The weather module is taken for it even with the
             // forecast off.
             EXPECT_EQ(1, b->model->termMask);
             EXPECT_EQ(1, b->weatherTaken);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.constants);
        ASSERT_EQ(0, Load(c.constants));
        c.check(B());
        // Each case needs an engine without the previous block before the next Load().
        h.Stop();
        h.Start();
    }
    // "persistent" wins over "constant".
    ASSERT_EQ(0, Load(R"("ReadyBefore": 600)", R"("persistent": {"ReadyBefore": 1200})"));
    EXPECT_EQ(1200, B()->plan->config.readyBefore);
    h.Stop();
    h.Start();
    // An unusable heat-up rate is said once and replaced by 1 C/h.
    ASSERT_EQ(0, Load(R"("HeatupRate": 0)"));
    EXPECT_EQ(1, H::Logged("PredictiveOptimumStart|HeatupRate 0.000 is not usable, 1.0 C/h is used"));
    // The expected rate comes from the same defaults function with 1.0 given outright, so the test
    // proves the replacement without fixing a number that the defaults may change.
    OptimumStart_Rates used, expected;
    (void)OptimumStart_Defaults_Rates(&B()->model->installer, &used);
    const OptimumStart_Installer one{0, 1.0, 0};
    ASSERT_EQ(0, OptimumStart_Defaults_Rates(&one, &expected));
    EXPECT_EQ(expected.r_heat, used.r_heat);
}

TEST_F(PredictiveOptimumStartTest, ResetActsOnItsRisingEdgeOnly)
{
    ASSERT_EQ(0, Load());
    Feed();
    uint8_t &reset = h.FeedBool(1, "Reset");
    Tick();
    ASSERT_EQ(1, B()->model->started);
    // Plants values that a reset would clear to 0, so a 3 or 9 left standing shows that none took
    // place.
    auto mark = [&] {
        B()->plan->ringCount = 3;
        B()->model->updates = 9;
    };
    mark();
    reset = 1;
    Tick();
    EXPECT_EQ(0, B()->plan->ringCount);
    EXPECT_EQ(0u, B()->model->updates);
    for (int i = 0; i < 20; i++) {
        mark();
        Tick();  // held: no further reset
        EXPECT_EQ(3, B()->plan->ringCount);
    }
    // The fall must not reset either: the 3 from the last mark() stays. It does arm the input, so
    // the next rise clears again.
    reset = 0;
    Tick();
    EXPECT_EQ(3, B()->plan->ringCount);
    reset = 1;
    Tick();
    EXPECT_EQ(0, B()->plan->ringCount);
}

// Part minutes round up: 61 s is 2 min, and 3599 s is 60 min, shown as 1 h 0 min. Negative and NaN
// give 0 min. The cap of 99 999 minutes is 1666 * 60 + 39, which 5999940 s meets exactly.
TEST(PredictiveOptimumStartDuration, Texts)
{
    struct {
        double seconds;
        const char *text;
    } cases[] = {
        {59, "1 min"},       {60, "1 min"},   {61, "2 min"},   {3599, "1 h 0 min"},  {3600, "1 h 0 min"},
        {3661, "1 h 2 min"}, {0, "0 min"},    {-5, "0 min"},   {NAN, "0 min"},
        // 166 667 minutes, at the 99 999-minute cap.
        {10000000, "1666 h 39 min"}, {5999940, "1666 h 39 min"}, {1e12, "1666 h 39 min"},
    };
    for (const auto &c : cases) {
        char text[32];
        Logics_PredictiveOptimumStart_Duration(c.seconds, text, sizeof text);
        EXPECT_STREQ(c.text, text) << c.seconds;
    }
}

TEST_F(PredictiveOptimumStartTest, StatusTexts)
{
    ASSERT_EQ(0, Load());
    Feed();
    Tick();
    const std::string upcoming = h.Text(1, "Status");
    EXPECT_TRUE(upcoming.rfind("Learning, start in ", 0) == 0 || upcoming.rfind("Start in ", 0) == 0) << upcoming;
    EXPECT_EQ(0, *h.Bool(1, "ModelReady"));
    // Occupancy began a minute ago and has an hour left, so heating is wanted now.
    h.FeedDec(1, "TimeToNext") = -60;
    h.FeedDec(1, "TimeToEnd") = 3600;
    Tick();
    EXPECT_EQ("Booked", h.Text(1, "Status"));
    EXPECT_EQ(1, *h.Bool(1, "Optimize"));
    EXPECT_EQ(0, *h.Dec(1, "TimeToStart"));
    // A wired TimeToNext that is NaN has its own status, unlike an indoor temperature of NaN,
    // which counts as missing.
    h.FeedDec(1, "TimeToNext") = NAN;
    Tick();
    EXPECT_EQ("Occupancy unknown", h.Text(1, "Status"));
    h.FeedDec(1, "TimeToNext") = 40 * 86400;
    h.FeedDec(1, "TimeToEnd") = 40 * 86400 + 3600;
    Tick();
    EXPECT_EQ("Learning", h.Text(1, "Status"));
    EXPECT_EQ(-1, *h.Dec(1, "TimeToStart"));
    // Three days of learned time and one full-demand episode make the model ready. The booking is
    // still 40 days off, so only the text changes, from "Learning" to "No booking".
    B()->model->learnedTime = 259200;
    B()->model->fullDemandEpisodes = 1;
    Tick();
    EXPECT_EQ("No booking", h.Text(1, "Status"));
    EXPECT_EQ(1, *h.Bool(1, "ModelReady"));
    // A zone that cannot be warm in time.
    h.FeedDec(1, "IndoorTemp") = 5;
    // 16 degrees are to be gained in half an hour; at the default 0.4 C/h that would take about 40
    // h.
    h.FeedDec(1, "TimeToNext") = 1800;
    h.FeedDec(1, "TimeToEnd") = 7200;
    Tick();
    // Optimize went off with the occupancy less than the switch time ago.
    EXPECT_EQ(0, *h.Bool(1, "Optimize"));
    EXPECT_EQ(0, h.Text(1, "Status").rfind("Start in 0 min, late by ", 0)) << h.Text(1, "Status");
    // The default switch time of 900 s holds Optimize off for up to 15 passes; 20 leave room and
    // still end the loop if it stays off.
    for (int i = 0; i < 20 && !*h.Bool(1, "Optimize"); i++) {
        h.FeedDec(1, "TimeToNext") = 1800;
        Tick();
    }
    EXPECT_EQ(1, *h.Bool(1, "Optimize"));
    EXPECT_EQ(0, *h.Bool(1, "WillReach"));
    EXPECT_GT(*h.Dec(1, "Lateness"), 0);
    char late[32];
    // The expected text is built from the Lateness output, so status and output must agree.
    Logics_PredictiveOptimumStart_Duration(*h.Dec(1, "Lateness"), late, sizeof late);
    EXPECT_EQ(std::string("Late by ") + late, h.Text(1, "Status"));
}

TEST_F(PredictiveOptimumStartTest, TheModelFileFollowsTheBlock)
{
    const std::string doc = H::Document(H::BlockObject(1, 616, std::string(kNoWeather) + "}"));
    ASSERT_EQ(0, h.Load(doc));
    Feed();
    h.FeedDec(1, "OutdoorTemp") = 2;  // without one nothing is learned
    for (int i = 0; i < 10; i++)
        Tick();
    ASSERT_EQ(1, B()->model->dirty) << std::hex << B()->model->lastStatus;
    const std::string path = "POS/" + H::Uuid(1) + ".pos";
    // Ten minutes of learning have only marked the model dirty; the file appears when the block is
    // disposed.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(0, h.Reload(doc));  // the old block is disposed: saved
    EXPECT_TRUE(fs::exists(path));
    // B() now finds the new instance. Its updates can only come from the file, as it has not run a
    // pass yet.
    EXPECT_EQ(1, B()->model->loaded);
    EXPECT_GT(B()->model->updates, 0u);
}

TEST_F(PredictiveOptimumStartTest, TheWeatherModuleFeedsModelAndPlanner)
{
    // Replaces the configuration before loading, because the block takes its location when it is
    // created. TearDown() releases this one.
    json_decref(g_VeskCore.config);
    g_VeskCore.config = json_loads(
        R"({"location": {"lat": 59.33, "lon": 18.07}, "weather": {"server": "https://127.0.0.1:1"}})", 0, nullptr);
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 616, R"("constant": {"UseSun": true})"))));
    Block *b = B();
    ASSERT_EQ(1, b->weatherTaken);
    EXPECT_EQ(59.33, b->location[0]);
    // Wind is on by default and sun is asked for, so both bits are set: 1 + 2.
    EXPECT_EQ(3, b->model->termMask);
    // A forecast from the peer: temperature h, wind 600 + h, cloud 900 + h
    // at hour h (cloud above 100 % counts as overcast).
    const uint64_t epoch = 1800000000;
    int code = -1;
    const std::string body = Test_RunPython(
        "import runpy, sys\nsys.argv = ['forecast_server.py', '--print', '{\"time\": " + std::to_string(epoch) +
            ", \"hours\": 75}']\nrunpy.run_path('" VESK_SOURCE_DIR
            "/tests/peers/forecast_server.py', run_name='__main__')\n",
        "", &code);
    ASSERT_EQ(0, code) << body;
    uint64_t next = 0;
    // The body goes straight into the parser, so the shared weather state is filled without a
    // request to the server.
    ASSERT_EQ(0, Weather_Parse(body.c_str(), epoch, &next));
    Feed();
    // Passing both clocks explicitly puts the pass at the forecast's own time.
    Logics_PredictiveOptimumStart_WorkAt(b, 100000, epoch);
    // The current conditions are those of hour -1: temperature -1 and wind 600 - 1. They differ
    // from hour 0 of the table, so mixing up the two sources would show.
    EXPECT_EQ(-1.0, b->model->lastOutdoor);  // the current temperature
    EXPECT_EQ(599, b->model->lastWind);
    // The table begins on a full hour. This epoch is exactly 500 000 hours, so start equals epoch
    // and index i is hour i.
    const uint64_t start = epoch - epoch % 3600;
    ASSERT_EQ(start, b->plan->tableStart);
    EXPECT_GT(b->plan->tableCount, 60);
    for (int i = 0; i < 24; i++) {
        const int hour = (int)((start + 3600u * i - b->plan->tableStart) / 3600);
        EXPECT_EQ((float)(hour), b->plan->tableOutdoor[i]) << i;
        EXPECT_EQ((float)(600 + hour), b->plan->tableWind[i]) << i;
        // The cover of 900 % and more is limited to 1.0 before the solar value is formed.
        // Temperature and wind are whole numbers that a float holds exactly; this one is computed,
        // so it is compared with a tolerance.
        EXPECT_FLOAT_EQ((float)OptimumStart_SolarProxy(1.0, OptimumStart_SunElevation(59.33, 18.07, start + 3600u * i)),
                        b->plan->tableSolar[i])
            << i;
    }
    // The callback answers for one time too.
    double out[3];
    EXPECT_GE(OptimumStart_WeatherForecast(b->location, start + 7200, out), 0);
    EXPECT_EQ(2, out[0]);
    EXPECT_EQ(602, out[1]);
    // Without a location the sun's height is unknown: the call still succeeds, but the solar value
    // is NaN.
    double none[3];
    EXPECT_GE(OptimumStart_WeatherForecast(nullptr, start + 7200, none), 0);
    EXPECT_TRUE(std::isnan(none[2]));
}

// The configuration from SetUp() has no location. The block still loads, warns once and keeps NaN
// as its coordinates.
TEST_F(PredictiveOptimumStartTest, UseSunWithoutALocationWarns)
{
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 616, R"("constant": {"UseSun": true, "UseForecast": false})"))));
    EXPECT_EQ(1, H::Logged("PredictiveOptimumStart|UseSun: no location in the configuration, no solar gain"));
    EXPECT_TRUE(std::isnan(B()->location[0]));
    Feed();
    Logics_PredictiveOptimumStart_WorkAt(B(), 100000, 1800000000);
    // The NaN must not reach the model, where it would spread through the arithmetic; the gain is
    // a plain 0.
    EXPECT_EQ(0, B()->model->lastSolar);
}

}  // namespace
