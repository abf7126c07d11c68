// ctest-labels: unit
// The spot-price blocks through the real engine, over prices stored from
// the price peer's days (Python's zoneinfo) in Europe/Stockholm: the price
// block's types, its spans computed once per change, and its refusals; the
// displacement signal; the selector's cheapest quarters, its maps, its next
// switching times, a day without prices, and the day the clocks go back,
// whose quarters are found by the time elapsed since midnight.

#include "Libs/Logics/Blocks/Energy/SpotpriceBlocks.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace {

using H = LogicHarness;

// A day of the peer with the quarters' prices (SEK) set by a function of
// the quarter's number.
template <class F>
std::string Day(const std::string &date, F price)
{
    int code = -1;
    const std::string out = Test_RunPython(
        "import runpy, sys\nsys.argv = ['price_server.py', '--print', '" + date +
            "', '1']\nrunpy.run_path('" VESK_SOURCE_DIR "/tests/peers/price_server.py', run_name='__main__')\n",
        "", &code);
    json_error_t e;
    json_t *list = json_loads(out.c_str(), 0, &e);
    for (size_t i = 0; i < json_array_size(list); i++)
        json_object_set_new(json_array_get(list, i), "SEK_per_kWh", json_real(price((int)i)));
    char *text = json_dumps(list, JSON_COMPACT);
    std::string s = text ? text : "";
    jansson_free_dump(text);
    json_decref(list);
    return s;
}

uint64_t Ms(const char *text)
{
    uint64_t ms = 0;
    EXPECT_EQ(0, Spotprice_ParseTime(text, &ms)) << text;
    return ms;
}

class SpotpriceBlocksTest : public LogicTest {
protected:
    void SetUp() override
    {
        LogicTest::SetUp();
        std::error_code ec;
        std::filesystem::remove_all("TS", ec);
        ASSERT_EQ(0, TimeSeriesRegistry_Initialize());
        applied = g_VeskCore.timezoneApplied;
        g_VeskCore.timezoneApplied = 1;
        saved = g_VeskCore.config;
        g_VeskCore.config = json_loads(R"({"area":1,"spotprice":{"server":"https://127.0.0.1:1"}})", 0, nullptr);
    }
    void TearDown() override
    {
        Spotprice_DisposeGlobal(this);  // the blocks' hold ends with the engine
        h.Stop();
        json_decref(g_VeskCore.config);
        g_VeskCore.config = saved;
        g_VeskCore.timezoneApplied = applied;
        TimeSeriesRegistry_Dispose();
        LogicTest::TearDown();
    }
    void Wall(const char *time)
    {
        const uint64_t ms = Ms(time);
        (void)SetSystemTimeMS(&ms);
    }
    // The module held by the test, with prices stored.
    void Prices(const std::string &reply)
    {
        if (!g_Spotprice) {
            ASSERT_EQ(0, Spotprice_InitializeGlobal(this));
        }
        ASSERT_GT(Spotprice_StoreReply(g_Spotprice, reply.data(), (uint32_t)reply.size()), 0);
        Spotprice_Update(g_Spotprice);
    }
    unsigned Load(unsigned type, const std::string &constants = "")
    {
        ++next;
        EXPECT_EQ(0, h.Load(H::Document(H::BlockObject(next, type, "\"constant\": {" + constants + "}"))));
        return next;
    }
    unsigned next = 0;
    uint8_t applied = 0;
    json_t *saved = nullptr;
    ScopedTZ zone{"Europe/Stockholm"};
};

TEST_F(SpotpriceBlocksTest, ThePriceBlockFollowsItsTypeOrItsSpan)
{
    Wall("2026-07-01T10:07:00+02:00");
    Prices(Day("2026-07-01", [](int n) { return 1.0 + n / 1000.0; }));  // 100.0 .. 109.5 öre
    Prices(Day("2026-07-02", [](int n) { return 2.0 - n / 1000.0; }));  // 200.0 .. 190.5 öre
    struct Row {
        int type;
        double price;
        const char *time;  // or none
    };
    const Row rows[] = {
        {0, 104.0, nullptr},                       // the current price
        {5, 100.0, "2026-07-01T00:00:00+02:00"},   // today's minimum
        {8, 109.5, "2026-07-01T23:45:00+02:00"},   // today's maximum
        {1, 104.0, "2026-07-01T10:00:00+02:00"},   // forward minimum, from this hour on
        {4, 200.0, "2026-07-02T00:00:00+02:00"},   // forward maximum
        {16, 104.0, "2026-07-01T10:00:00+02:00"},  // the month's maximum, until now
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type);
        const unsigned b = Load(1401, "\"Type\": " + std::to_string(row.type));
        h.Step(1, 1);
        EXPECT_EQ(0, *h.Bool(b, "Error"));
        EXPECT_NEAR(row.price, *h.Dec(b, "Price"), 1e-4);
        const double time = row.time ? (double)(Ms(row.time) / 1000) : 0;
        EXPECT_EQ(time, *h.Dec(b, "Time"));
        EXPECT_EQ(row.time ? time - (double)(Ms("2026-07-01T10:07:00+02:00") / 1000) : 0, *h.Dec(b, "TimeToPrice"));
    }
    // A type input out of range is the current price.
    const unsigned typed = Load(1401, "\"Type\": 5");
    double &type = h.FeedDec(typed, "Type");
    for (double t : {17.0, -1.0}) {
        type = t;
        h.Step(2, 2);
        EXPECT_NEAR(104.0, *h.Dec(typed, "Price"), 1e-4) << t;
    }
    // A span: computed once per change of its inputs.
    const unsigned spanned = Load(1401, "\"Type\": 1");
    double &start = h.FeedDec(spanned, "StartTime");
    double &end = h.FeedDec(spanned, "EndTime");
    start = (double)(Ms("2026-07-01T06:20:00+02:00") / 1000);  // from 06:00
    end = (double)(Ms("2026-07-01T08:00:00+02:00") / 1000);
    h.Step(3, 3);
    EXPECT_EQ(0, *h.Bool(spanned, "Error"));
    EXPECT_NEAR(102.4, *h.Dec(spanned, "Price"), 1e-4);
    EXPECT_EQ((double)(Ms("2026-07-01T06:00:00+02:00") / 1000), *h.Dec(spanned, "Time"));
    Prices(Day("2026-07-01", [](int n) { return n == 25 ? 0.5 : 1.0 + n / 1000.0; }));
    h.Step(4, 4);
    EXPECT_NEAR(102.4, *h.Dec(spanned, "Price"), 1e-4) << "the span is not computed again";
    end += 1;  // the same hour: still no change
    h.Step(5, 5);
    EXPECT_NEAR(102.4, *h.Dec(spanned, "Price"), 1e-4);
    end += 3600;
    h.Step(6, 6);
    EXPECT_NEAR(50.0, *h.Dec(spanned, "Price"), 1e-4) << "a new span sees the new price";
    h.FeedDec(spanned, "Type") = 7;
    h.Step(7, 7);
    EXPECT_EQ(0, *h.Dec(spanned, "Price"));
    EXPECT_EQ(1, *h.Bool(spanned, "Error")) << "type 7 has no span statistic";
}

TEST_F(SpotpriceBlocksTest, TheDisplacementSignalsHowMuchToShift)
{
    Wall("2026-07-01T10:07:00+02:00");
    Prices(Day("2026-07-01", [](int n) { return n == 4 ? 0.5 : n == 60 ? 1.5 : n == 40 ? 1.25 : 1.0; }));
    const unsigned b = Load(1402);
    h.Step(1, 1);
    EXPECT_EQ(0, *h.Bool(b, "Error"));
    EXPECT_NEAR(-50, *h.Dec(b, "Value"), 1e-4);
    EXPECT_NEAR(50, *h.Dec(b, "Lower"), 1e-4);
    EXPECT_EQ(0, *h.Dec(b, "Higher"));
}

TEST_F(SpotpriceBlocksTest, TheSelectorSwitchesOnDuringTheCheapestQuarters)
{
    Wall("2026-07-01T10:07:00+02:00");
    // The cheapest quarters of today are numbers 41 .. 45 (10:15 to 11:30).
    Prices(Day("2026-07-01", [](int n) { return n >= 41 && n <= 45 ? 0.5 + n / 1000.0 : 1.0 + n / 1000.0; }));
    const unsigned b = Load(1403, "\"Quarters\": 5, \"DefaultState\": true");
    h.Step(1, 1);
    const std::string map = h.Text(b, "MapToday");
    ASSERT_EQ(96u, map.size());
    EXPECT_EQ(5, std::count(map.begin(), map.end(), '1'));
    EXPECT_EQ(std::string(5, '1'), map.substr(41, 5));
    EXPECT_EQ(std::string(96, '?'), h.Text(b, "MapTomorrow"));
    EXPECT_EQ(0, *h.Bool(b, "Output")) << "10:07 is not among them; DefaultState never shows";
    EXPECT_EQ((double)(Ms("2026-07-01T10:15:00+02:00") / 1000), *h.Dec(b, "NextOn"));
    EXPECT_EQ(480, *h.Dec(b, "TimeToNextOn"));
    EXPECT_EQ(0, *h.Dec(b, "TimeToNextOff"));
    h.FeedDec(b, "Time") = (double)(Ms("2026-07-01T10:20:00+02:00") / 1000);
    h.Step(2, 2);
    EXPECT_EQ(1, *h.Bool(b, "Output"));
    EXPECT_EQ((double)(Ms("2026-07-01T11:30:00+02:00") / 1000), *h.Dec(b, "NextOff"));
    h.FeedDec(b, "Quarters") = 100;
    h.Step(3, 3);
    EXPECT_EQ(std::string(96, '1'), h.Text(b, "MapToday")) << "clamped to 96: every priced quarter";

    // A day without prices: no quarter on, the current one off.
    const unsigned empty = Load(1403);
    h.FeedDec(empty, "Time") = (double)(Ms("2026-07-05T10:07:00+02:00") / 1000);
    h.Step(4, 4);
    EXPECT_EQ(std::string(96, '?'), h.Text(empty, "MapToday"));
    EXPECT_EQ(0, *h.Bool(empty, "Output"));
    EXPECT_EQ((double)(Ms("2026-07-05T10:00:00+02:00") / 1000), *h.Dec(empty, "NextOff"));
    EXPECT_EQ(0, *h.Dec(empty, "TimeToNextOff"));
    EXPECT_EQ(-1, *h.Dec(empty, "NextOn"));
    EXPECT_EQ(-1, *h.Dec(empty, "TimeToNextOn"));
}

TEST_F(SpotpriceBlocksTest, OnTheDayTheClocksGoBackTheQuarterIsFoundByElapsedTime)
{
    Wall("2026-10-25T12:00:00+01:00");
    // Cheapest: numbers 12 .. 16, the second 02:00 to 03:15 (+01:00).
    Prices(Day("2026-10-25", [](int n) { return n >= 12 && n <= 16 ? 0.5 : 1.0 + n / 1000.0; }));
    const unsigned b = Load(1403, "\"Quarters\": 5");
    struct Row {
        const char *time;
        uint8_t on;
    };
    for (const Row &row : {Row{"2026-10-25T02:15:00+02:00", 0}, Row{"2026-10-25T02:15:00+01:00", 1},
                           Row{"2026-10-25T03:10:00+01:00", 1}, Row{"2026-10-25T03:20:00+01:00", 0}}) {
        SCOPED_TRACE(row.time);
        h.FeedDec(b, "Time") = (double)(Ms(row.time) / 1000);
        h.Step(1, 1);
        EXPECT_EQ(row.on, *h.Bool(b, "Output"));
    }
}

}  // namespace
