// ctest-labels: unit
// The forecast module without a server: replies read with their clamps and
// caps, the next run (signed, so that a stale reply retries in a minute),
// lookups with their codes and freshness, the query with its zone
// percent-encoded, the users that hold the module, and the weather block
// through the engine with its storage across a restart.

#include "Libs/Weather/Weather.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cfloat>
#include <string>

#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Blocks/Energy/WeatherBlock.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace {

// Feeds the parser replies built in memory and reads them back through the lookups, with no fetch
// involved. Reply numbers its values so that a result tells where it came from: 203 is variable 2
// at hour 3. The tests set the wall clock themselves, because the next run, the meaning of "now"
// and freshness all depend on it. WeatherTest holds the module as one user and compares live
// allocations at teardown; the block test reaches the same global module through the logic engine.
constexpr uint64_t kT = 1782900000;  // 2026-07-01 10:00 UTC

// A reply like the server's: hour h of variable i holds i * 100 + h, the
// current value i * 100 - 1; probabilities h, current 42.
std::string Reply(uint64_t time, int interval, int hours, uint64_t start, int offset = 0, bool gaps = false)
{
    // The position in this list is the variable number used by the lookups, 0 to 10, so the order
    // must not change. Probability is kept apart because it has lookups of its own.
    static const char *const kNames[] = {"temperature_2m", "apparent_temperature", "relative_humidity_2m",
                                         "pressure_msl", "rain", "snowfall", "wind_speed_10m",
                                         "wind_direction_10m", "visibility", "cloud_cover", "uv_index"};
    json_t *current = json_pack("{s:I,s:i,s:i}", "time", (json_int_t)time, "interval", interval,
                                "precipitation_probability", 42);
    json_t *hourly = json_object();
    json_t *times = json_array(), *probability = json_array();
    for (int h = 0; h < hours; h++) {
        json_array_append_new(times, json_integer((json_int_t)(start + 3600 * (uint64_t)h)));
        // The remainder keeps the probability within 0 to 100; hour 101 starts again at 0.
        json_array_append_new(probability, json_integer(h % 101));
    }
    json_object_set_new(hourly, "time", times);
    json_object_set_new(hourly, "precipitation_probability", probability);
    for (int i = 0; i < 11; i++) {
        json_object_set_new(current, kNames[i], json_integer(i * 100 - 1));
        json_t *a = json_array();
        for (int h = 0; h < hours; h++)
            json_array_append_new(a, gaps && i == 9 ? json_string("n/a") : json_integer(i * 100 + h));
        json_object_set_new(hourly, kNames[i], a);
    }
    // The "o" format takes over the references to current and hourly, so releasing root frees the
    // whole tree.
    json_t *root = json_pack("{s:o,s:o,s:i}", "current", current, "hourly", hourly, "utc_offset_seconds", offset);
    char *text = json_dumps(root, JSON_COMPACT);
    std::string s = text;
    jansson_free_dump(text);
    json_decref(root);
    return s;
}

class WeatherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before anything is set up and compared after everything is disposed, so a block the
        // module leaves behind fails the test.
        live = g_WAllocator_Test.live;
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Weather_InitializeGlobal(this));
        SetWall(kT + 100);
    }
    void TearDown() override
    {
        Weather_DisposeGlobal(this);
        EXPECT_EQ(nullptr, g_Weather);
        StateMachineWorker_Dispose();
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    static void SetWall(uint64_t seconds)
    {
        const uint64_t ms = seconds * 1000;
        (void)SetSystemTimeMS(&ms);
    }
    // Parses at the current wall clock, checks the return code and gives back the seconds until
    // the next run.
    uint64_t Parse(const std::string &body, int expect = 0)
    {
        uint64_t next = 0;
        EXPECT_EQ(expect, Weather_Parse(body.c_str(), SystemTimeMS(nullptr) / 1000, &next));
        return next;
    }
    int32_t live = 0;
};

TEST_F(WeatherTest, RepliesAreReadWithTheirClampsCapsAndNextRun)
{
    // The next forecast is due at kT + 900, which is 800 s after the clock's kT + 100; the module
    // waits 15 s more, giving 815.
    EXPECT_EQ(815u, Parse(Reply(kT, 900, 168, kT)));
    EXPECT_EQ(75, g_Weather->count) << "168 hours keep the first 75";
    EXPECT_EQ(kT + 74 * 3600, g_Weather->hourTimes[74]);
    EXPECT_FLOAT_EQ(99, g_Weather->current[1]);
    EXPECT_FLOAT_EQ(203, g_Weather->hourValues[2][3]);
    EXPECT_EQ(kT, Weather_GetTime());
    // The interval is held between 60 and 3600 s: 30 is raised to 60 and 7200 lowered to 3600.
    Parse(Reply(kT, 30, 3, kT));
    EXPECT_EQ(60u, Weather_GetInterval());
    Parse(Reply(kT, 7200, 3, kT));
    EXPECT_EQ(3600u, Weather_GetInterval());
    SetWall(kT + 2000);
    EXPECT_EQ(60u, Parse(Reply(kT, 900, 3, kT))) << "due already: a minute";
    // A reply far older than now: the due moment lies in the past.
    SetWall(kT + 1000000);
    // The due moment is 999100 s in the past. An unsigned difference would wrap to an enormous
    // wait instead of falling to the one-minute minimum.
    EXPECT_EQ(60u, Parse(Reply(kT, 900, 3, kT)));
    SetWall(kT + 100);

    // Bodies that are valid JSON but lack a usable time give -2 and one log line. A time that is
    // zero, negative or beyond range counts as missing. Text that is no JSON gives -1, and both
    // cases retry after 60 s.
    struct Row {
        std::string body;
        const char *log;
    };
    const Row rows[] = {
        {R"({"hourly":{"time":[1]}})", "Weather_Parse: Response is missing 'current'/'hourly'"},
        {R"({"current":{"time":0},"hourly":{"time":[1]}})", "Weather_Parse: Response is missing 'current/time'"},
        {R"({"current":{"time":5},"hourly":{"time":[]}})", "Weather_Parse: Response is missing 'hourly/time'"},
        {R"({"current":{"time":-3534451200},"hourly":{"time":[1]}})", "Weather_Parse: Response is missing 'current/time'"},
        {R"({"current":{"time":1e300},"hourly":{"time":[1]}})", "Weather_Parse: Response is missing 'current/time'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body);
        g_TestLog_TagLines.clear();
        EXPECT_EQ(60u, Parse(row.body, -2));
        EXPECT_EQ(1, TestLog_CountTagLines(row.log));
    }
    EXPECT_EQ(60u, Parse("not json", -1));
    EXPECT_EQ(kT, Weather_GetTime()) << "the last good forecast stays";
    // Times and values beyond their ranges are no times and the largest values.
    Parse(R"({"utc_offset_seconds":9223372036854775807,"current":{"time":1782900000,"temperature_2m":1e300},)"
          R"("hourly":{"time":[1e300,-5,1782900000],"temperature_2m":[1,2,-1e300]}})");
    // Unusable times become 0 but keep their slots, so the third value still lines up with the
    // third time. The offset falls back to 0 when out of range, whereas values are clamped to the
    // largest float of their sign.
    EXPECT_EQ(0u, g_Weather->hourTimes[0]);
    EXPECT_EQ(0u, g_Weather->hourTimes[1]);
    EXPECT_EQ(0, g_Weather->utcOffset);
    EXPECT_EQ(FLT_MAX, g_Weather->current[0]);
    EXPECT_EQ(-FLT_MAX, g_Weather->hourValues[0][2]);
}

TEST_F(WeatherTest, LookupsAnswerWithTheirCodesAndFreshness)
{
    float v = -1;
    EXPECT_EQ(-3, Weather_GetValueAt(0, Weather_DayMax, 0, &v)) << "no forecast yet";
    Parse(Reply(kT, 900, 48, kT, 7200, true));
    // Variable 11 is one past the last, and 5 is no valid mode; both give -2, unlike the -3 for
    // missing data.
    EXPECT_EQ(-2, Weather_GetValueAt(11, 0, 0, &v));
    EXPECT_EQ(-2, Weather_GetValueAt(0, 5, 0, &v));
    EXPECT_EQ(0, Weather_GetValueAt(0, Weather_Hour, 0, &v));
    EXPECT_FLOAT_EQ(-1, v) << "now: the current value";
    EXPECT_EQ(0, Weather_GetValueAt(0, Weather_Hour, kT + 1800, &v));
    EXPECT_FLOAT_EQ(-1, v) << "a time in the current hour: the current value too";
    // Ten seconds into slot 5, so variable 0 gives 0 * 100 + 5.
    EXPECT_EQ(0, Weather_GetValueAt(0, Weather_Hour, kT + 5 * 3600 + 10, &v));
    EXPECT_FLOAT_EQ(5, v);
    EXPECT_EQ(-4, Weather_GetValueAt(0, Weather_Hour, kT - 60, &v)) << "before the first slot";
    // The last slot is hour 47, so this time is just past the end. It is refused even though its
    // local day still holds hours 36 to 47.
    EXPECT_EQ(-4, Weather_GetValueAt(0, Weather_DayMax, kT + 48 * 3600, &v));
    EXPECT_EQ(-3, Weather_GetValueAt(9, Weather_DayMax, 0, &v)) << "a day of invalid entries";
    // Days in the forecast's zone (UTC+2): kT is 12:00 local, so today
    // holds the forecast's first 12 hours.
    const int todayHours = 12;
    // Hours 0 to 11 hold 200 to 211: maximum 211, minimum 200, mean 205.5. The current value of
    // 199 takes no part, or it would be the minimum.
    EXPECT_EQ(0, Weather_GetValueAt(2, Weather_DayMax, 0, &v));
    EXPECT_FLOAT_EQ(200 + todayHours - 1, v);
    EXPECT_EQ(0, Weather_GetValueAt(2, Weather_DayMin, 0, &v));
    EXPECT_FLOAT_EQ(200, v);
    EXPECT_EQ(0, Weather_GetValueAt(2, Weather_DayAvg, 0, &v));
    EXPECT_FLOAT_EQ(205.5f, v);
    // Tomorrow is hours 12 to 35, that is 212 to 235, which add up to 5364.
    EXPECT_EQ(0, Weather_GetValueAt(2, Weather_DaySum, kT + 24 * 3600, &v));
    float expected = 0;
    for (int h = todayHours; h < todayHours + 24; h++)
        expected += (float)(200 + h);
    EXPECT_FLOAT_EQ(expected, v) << "tomorrow's sum";
    // Today's probabilities are 0 to 11; adding them would give 66, which is no percentage.
    EXPECT_EQ(0, Weather_GetProbabilityAt(Weather_DaySum, 0, &v));
    EXPECT_FLOAT_EQ((float)(todayHours - 1), v) << "the day's maximum, not its sum";
    EXPECT_EQ(0, Weather_GetProbability(Weather_Hour, &v));
    EXPECT_FLOAT_EQ(42, v);
    EXPECT_EQ(1, Weather_IsFresh());
    // The forecast is now 1861 s old, more than two of its 900 s intervals.
    SetWall(kT + 2 * 900 + 61);
    EXPECT_EQ(0, Weather_IsFresh());
    EXPECT_EQ(1, Weather_GetValueAt(0, Weather_Hour, 0, &v)) << "stale";
    // The output pointer may be null when only the code is wanted.
    EXPECT_EQ(1, Weather_GetValueAt(0, Weather_Hour, 0, nullptr));
}

TEST_F(WeatherTest, TheQueryEncodesTheZoneAndTheModuleLivesWithItsUsers)
{
    char q[700];
    ASSERT_EQ(0, Weather_Query(59.3293, 18.0686, "Etc/GMT+1", q, sizeof q));
    const std::string query = q;
    EXPECT_NE(std::string::npos, query.find("latitude=59.3293&longitude=18.0686&current=temperature_2m,"));
    EXPECT_NE(std::string::npos, query.find("&forecast_days=3&timezone=Etc/GMT%2B1&timeformat=unixtime&wind_speed_unit=ms"));
    ASSERT_EQ(0, Weather_Query(1, 2, "Europe/Stockholm", q, sizeof q));
    EXPECT_NE(std::string::npos, std::string(q).find("timezone=Europe/Stockholm&"));

    // Users: the same one twice must leave twice.
    int other = 0;
    EXPECT_EQ(-1, Weather_InitializeGlobal(nullptr));
    ASSERT_EQ(0, Weather_InitializeGlobal(&other));
    ASSERT_EQ(0, Weather_InitializeGlobal(&other));
    Weather_DisposeGlobal(&other);
    Weather_DisposeGlobal(&other);
    // Both holds of the other user are gone, and the fixture's own hold from SetUp keeps the
    // module alive until the next call.
    ASSERT_NE(nullptr, g_Weather);
    Weather_DisposeGlobal(this);
    EXPECT_EQ(nullptr, g_Weather);
    float v;
    // Without a module the lookup gives -1, and the interval falls back to 900.
    EXPECT_EQ(-1, Weather_GetValueAt(0, 0, 0, &v));
    EXPECT_EQ(900u, Weather_GetInterval());
    EXPECT_EQ(0, Weather_IsFresh());
    // Takes the fixture's hold again, so that TearDown finds the state SetUp left.
    ASSERT_EQ(0, Weather_InitializeGlobal(this));
}

class WeatherBlockTest : public LogicTest {};

TEST_F(WeatherBlockTest, TheBlockShowsTheForecastAndKeepsItsOutputsAcrossARestart)
{
    const uint64_t wall = kT + 100;
    const uint64_t ms = wall * 1000;
    (void)SetSystemTimeMS(&ms);
    const std::string doc = LogicHarness::Document(
        LogicHarness::BlockObject(1, 1601, R"("constant": {"Type": 2, "Mode": 0, "TimeDisplacement": 86400})"));
    ASSERT_EQ(0, h.Load(doc));
    ASSERT_NE(nullptr, g_Weather);
    EXPECT_DOUBLE_EQ(900, *h.Dec(1, "Interval"));
    h.Step(1, 1);
    EXPECT_EQ(0, *h.Bool(1, "Error")) << "no forecast and no error yet: as stored (none)";
    EXPECT_EQ(0, *h.Bool(1, "Valid"));
    uint64_t next = 0;
    // Puts the forecast straight into the global module; the block picks it up at its next step.
    ASSERT_EQ(0, Weather_Parse(Reply(kT, 900, 72, kT).c_str(), wall, &next));
    h.Step(2, 2);
    EXPECT_EQ(1, *h.Bool(1, "Valid"));
    EXPECT_EQ(0, *h.Bool(1, "Error"));
    // Now plus 86400 s falls in slot 24, so variable 2 gives 2 * 100 + 24 = 224, and the
    // probability there is 24.
    EXPECT_DOUBLE_EQ(224, *h.Dec(1, "Output")) << "the same hour tomorrow";
    EXPECT_DOUBLE_EQ(24, *h.Dec(1, "Probability"));
    EXPECT_DOUBLE_EQ((double)kT, *h.Dec(1, "Time"));
    h.Step(100, -1);  // the storage is written at its next due time

    // A restart before the forecast is back: the stored outputs show.
    ASSERT_EQ(0, h.Reload(doc));
    EXPECT_DOUBLE_EQ(224, *h.Dec(1, "Output"));
    EXPECT_DOUBLE_EQ((double)kT, *h.Dec(1, "Time"));
    h.Step(1, 1);
    // The restart dropped the forecast, so Valid is 0 while the restored Output stays at 224.
    EXPECT_EQ(0, *h.Bool(1, "Valid"));
    EXPECT_EQ(0, *h.Bool(1, "Error")) << "kept until the module has a forecast or an error";
    EXPECT_DOUBLE_EQ(224, *h.Dec(1, "Output"));
    EXPECT_DOUBLE_EQ(900, *h.Dec(1, "Interval"));

    // A wired time of 0 with no displacement looks up now.
    ASSERT_EQ(0, h.Load(LogicHarness::Document(LogicHarness::BlockObject(2, 1601, R"("constant": {"Type": 2})"))));
    ASSERT_EQ(0, Weather_Parse(Reply(kT, 900, 72, kT).c_str(), wall, &next));
    h.FeedDec(2, "Time") = 0;
    h.Step(1, 1);
    // Time 0 means now, so this is the current value, 2 * 100 - 1.
    EXPECT_DOUBLE_EQ(199, *h.Dec(2, "Output"));
    // Only a sum of exactly 0 means now; 7200 is taken as a real time long before the first slot.
    h.FeedDec(2, "TimeDisplacement") = 7200;
    h.Step(2, 2);
    EXPECT_DOUBLE_EQ(199, *h.Dec(2, "Output")) << "0 + 7200 s is the epoch's third hour, outside: kept";
    EXPECT_EQ(0, *h.Bool(2, "Valid"));
    // "Mode" 5: every lookup refused, the forecast's time still followed.
    ASSERT_EQ(0, h.Load(LogicHarness::Document(LogicHarness::BlockObject(3, 1601, R"("constant": {"Mode": 5})"))));
    h.Step(3, 3);
    EXPECT_EQ(0, *h.Bool(3, "Valid"));
    // Nothing was parsed after this load, so the time comes from the forecast the module already
    // holds.
    EXPECT_DOUBLE_EQ((double)kT, *h.Dec(3, "Time"));
    h.Step(4, 4);

}

}  // namespace
