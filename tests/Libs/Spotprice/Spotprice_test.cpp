// ctest-labels: unit
// The spot-price module without a server: price times read with their UTC
// offsets; the days of both clock changes (92 and 100 quarters, made by the
// price peer with Python's zoneinfo) stored at their instants, also by a
// unit in another zone; the statistics and the queries of the blocks; an
// area change that clears the old area's prices; the backfill's choice of
// days; the clock test.

#include "Libs/Spotprice/Spotprice.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "Libs/JSON/JSON.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace {

// The price peer's reply of a local day in Stockholm.
std::string Day(const std::string &date, int area)
{
    int code = -1;
    // Running the script under the name __main__ with its own sys.argv makes it act as if started
    // from the command line: Day("2026-10-25", 3) stands for price_server.py --print 2026-10-25 3.
    const std::string out = Test_RunPython(
        "import runpy, sys\nsys.argv = ['price_server.py', '--print', '" + date + "', '" + std::to_string(area) +
            "']\nrunpy.run_path('" VESK_SOURCE_DIR "/tests/peers/price_server.py', run_name='__main__')\n",
        "", &code);
    return out;
}

// Turns a time with an offset into UTC milliseconds, so "2026-07-01T10:00:00+02:00" and
// "2026-07-01T08:00:00Z" give the same number. A text that cannot be parsed fails the test but
// does not stop it.
uint64_t Utc(const char *text)
{
    uint64_t ms = 0;
    EXPECT_EQ(0, Spotprice_ParseTime(text, &ms)) << text;
    return ms;
}

class SpotpriceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ec;
        std::filesystem::remove_all("TS", ec);
        // Taken before anything is initialized and compared as the last step of TearDown, so an
        // allocation that the module, the worker or the registry leaves behind fails the test.
        live = g_WAllocator_Test.live;
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, TimeSeriesRegistry_Initialize());
        applied = g_VeskCore.timezoneApplied;
        g_VeskCore.timezoneApplied = 1;
        saved = g_VeskCore.config;
        g_VeskCore.config = json_loads(R"({"area":3,"spotprice":{"server":"https://127.0.0.1:1"}})", 0, nullptr);
    }
    void TearDown() override
    {
        Spotprice_DisposeGlobal(this);
        json_decref(g_VeskCore.config);
        g_VeskCore.config = saved;
        g_VeskCore.timezoneApplied = applied;
        TimeSeriesRegistry_Dispose();
        // Deleted tasks are only marked and are freed at their next turn, so the worker gets a few
        // passes before it is disposed of.
        for (int i = 0; i < 8; i++)
            StateMachineWorker_Work(nullptr);
        StateMachineWorker_Dispose();
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    // The wall clock is set before the module is created, so that the module starts at the test's
    // time. Tests set their zone before calling this.
    void Start(const char *wallUtc)
    {
        const uint64_t ms = Utc(wallUtc);
        (void)SetSystemTimeMS(&ms);
        ASSERT_EQ(0, Spotprice_InitializeGlobal(this));
        ASSERT_NE(nullptr, g_Spotprice->series);
    }
    float At(const char *time)
    {
        DateTimeMS dt{};
        dt.epochMs = Utc(time);
        // NAN stands for "no price" and compares equal to nothing, so a missing price fails every
        // EXPECT_FLOAT_EQ.
        float v = NAN;
        return SpotpriceServer_GetValue(g_Spotprice, &dt, &v) == 0 ? v : NAN;
    }
    // Returns how many prices were stored, which lets the tests check a whole day by its count.
    int Store(const std::string &reply)
    {
        return Spotprice_StoreReply(g_Spotprice, reply.data(), (uint32_t)reply.size());
    }
    int32_t live = 0;
    uint8_t applied = 0;
    json_t *saved = nullptr;
};

TEST_F(SpotpriceTest, PriceTimesAreReadWithTheirOffsets)
{
    ScopedTZ zone("Europe/Stockholm");
    struct Row {
        const char *text;
        uint64_t ms;  // 0: refused
    };
    // The first two rows are the two 02:00 of the autumn change, 3600000 ms apart. A time without
    // an offset is read in the local zone, here 10:00 UTC. Refused are a space in place of the T,
    // an incomplete offset, month 13 and trailing text.
    const Row rows[] = {
        {"2026-10-25T02:00:00+02:00", 1792886400000ull}, {"2026-10-25T02:00:00+01:00", 1792890000000ull},
        {"2026-10-25T00:00:00Z", 1792886400000ull},      {"2026-07-01T12:00:00-04:30", 1782923400000ull},
        {"2026-07-01T12:00:00", 1782900000000ull},       {"2026-07-01 12:00:00", 0},
        {"2026-07-01T12:00:00+2", 0},                    {"2026-13-01T00:00:00Z", 0},
        {"2026-07-01T12:00:00Zjunk", 0},
    };
    for (const Row &row : rows) {
        uint64_t ms = 0;
        EXPECT_EQ(row.ms ? 0 : -1, Spotprice_ParseTime(row.text, &ms)) << row.text;
        if (row.ms) {
            EXPECT_EQ(row.ms, ms) << row.text;
        }
    }
}

TEST_F(SpotpriceTest, BothClockChangesStoreEveryQuarterAtItsInstantInAnyZone)
{
    // The instants come from the offsets in the reply, so a unit in New York must store and find
    // the Stockholm day just as one in Stockholm does.
    for (const char *unitZone : {"Europe/Stockholm", "America/New_York"}) {
        SCOPED_TRACE(unitZone);
        ScopedTZ zone(unitZone);
        Start("2026-10-26T12:00:00Z");
        // 25 hours of four quarters make 100 prices, numbered 0 to 99 and rising by 0.1 from
        // 300.0, so the last one, at 23:45, is 309.9.
        EXPECT_EQ(100, Store(Day("2026-10-25", 3))) << "the 25-hour day";
        EXPECT_FLOAT_EQ(300.8f, At("2026-10-25T02:00:00+02:00")) << "the first 02:00";
        EXPECT_FLOAT_EQ(301.2f, At("2026-10-25T02:00:00+01:00")) << "the second 02:00 does not overwrite it";
        EXPECT_FLOAT_EQ(309.9f, At("2026-10-25T23:45:00+01:00"));
        EXPECT_EQ(0, Store(Day("2026-03-29", 3))) << "a day before the ring is dropped silently";
        EXPECT_EQ(0, TestLog_CountTagLines("Failed to insert"));
        Spotprice_DisposeGlobal(this);
        // The stored series is removed before the next zone's turn; otherwise the first zone's
        // prices could satisfy the second zone's checks.
        std::filesystem::remove_all("TS");
    }
}

TEST_F(SpotpriceTest, TheSpringDayHasItsNinetyTwoQuarters)
{
    ScopedTZ zone("Europe/Stockholm");
    Start("2026-03-30T10:00:00Z");
    // 23 hours of four quarters make 92 prices. 01:45 is quarter 7, and 03:00 follows directly as
    // quarter 8, since the hour from 02:00 does not exist that day.
    EXPECT_EQ(92, Store(Day("2026-03-29", 2)));
    EXPECT_FLOAT_EQ(200.8f, At("2026-03-29T03:00:00+02:00")) << "03:00 follows 01:45";
    EXPECT_FLOAT_EQ(200.7f, At("2026-03-29T01:45:00+01:00"));
    // The first element has a time but no price, the second a price but no time. Only the second
    // logs a parse failure, with an empty text.
    EXPECT_EQ(0, Store("[{\"time_start\":\"2026-03-29T05:00:00+02:00\"},{\"SEK_per_kWh\":1}]"))
        << "elements without a price or a time are skipped";
    EXPECT_EQ(1, TestLog_CountTagLines("Failed to parse time \"\""));
    // A reply that is not JSON counts as zero prices stored rather than as a negative result; only
    // the log tells the two apart.
    EXPECT_EQ(0, Store("not json"));
    EXPECT_EQ(1, TestLog_CountTagLines("Spotprice_Callback: Failed to parse JSON response."));
}

TEST_F(SpotpriceTest, StatisticsAndTheQueriesOfTheBlocks)
{
    ScopedTZ zone("Europe/Stockholm");
    Start("2026-07-01T08:07:00Z");  // 10:07 local
    // No prices: the no-data values.
    Spotprice_Update(g_Spotprice);
    // The two no-data values differ in kind: the minimum is a large number, the average is not a
    // number. Code that shows the statistics has to recognize both.
    EXPECT_EQ(9999999.0f, g_Spotprice->today.min);
    EXPECT_TRUE(std::isnan(g_Spotprice->today.avg));
    ASSERT_EQ(96, Store(Day("2026-07-01", 1)));
    Spotprice_Update(g_Spotprice);
    EXPECT_FLOAT_EQ(104.0f, g_Spotprice->current) << "the quarter of 10:00 local is number 40";
    EXPECT_FLOAT_EQ(100.0f, g_Spotprice->today.min);
    EXPECT_FLOAT_EQ(109.5f, g_Spotprice->today.max);
    // The prices are evenly spaced, so the average is the middle between the lowest and the
    // highest: (100.0 + 109.5) / 2 = 104.75.
    EXPECT_FLOAT_EQ(104.75f, g_Spotprice->today.avg);
    EXPECT_FLOAT_EQ(104.75f, g_Spotprice->today.mid);
    EXPECT_EQ(Utc("2026-07-01T00:00:00+02:00"), g_Spotprice->today.minTime.epochMs);
    // The day's lowest price, 100.0, is at midnight and already past, so it must not appear in the
    // forward minimum.
    EXPECT_FLOAT_EQ(104.0f, g_Spotprice->forward.min) << "from the start of the local hour";
    EXPECT_FLOAT_EQ(100.0f, g_Spotprice->month.min);

    SpotpriceQuarter q[8];
    DateTimeMS from{};
    from.epochMs = Utc("2026-07-01T23:20:00+02:00");
    // 23:20 is taken back to 23:00, so q[0] to q[3] are the last four quarters of today and q[4]
    // to q[7] the first hour of tomorrow, which has no prices.
    ASSERT_EQ(0, SpotpriceServer_Getvalues(g_Spotprice, &from, q, 8));
    EXPECT_EQ(Utc("2026-07-01T23:00:00+02:00"), q[0].start.epochMs) << "from the start of the local hour";
    EXPECT_EQ(SpotpriceQuarter_Present, q[3].flags);
    EXPECT_EQ(0, q[4].flags) << "tomorrow has no prices yet";
    // With 0 and 1 the highest price comes first, here that of 23:45, quarter 95. With 1 and 0
    // below, the quarter of 23:00 is first again.
    SpotpriceServer_Sortvalues(q, 8, 0, 1);
    EXPECT_FLOAT_EQ(109.5f, q[0].price);
    EXPECT_EQ(0, q[7].flags) << "missing prices last, also descending";
    SpotpriceServer_Sortvalues(q, 8, 1, 0);
    EXPECT_EQ(Utc("2026-07-01T23:00:00+02:00"), q[0].start.epochMs);

    SpotpriceStats span{};
    DateTimeMS a{}, b{};
    a.epochMs = Utc("2026-07-01T06:00:00+02:00");
    b.epochMs = Utc("2026-07-01T08:00:00+02:00");
    // The end is not part of the span: 06:00 is quarter 24 with 102.4, and the last one counted is
    // 07:45, quarter 31, with 103.1. Including 08:00 would give 103.2.
    EXPECT_EQ(0, SpotpriceServer_GetSpanStats(g_Spotprice, &a, &b, &span));
    EXPECT_FLOAT_EQ(102.4f, span.min);
    EXPECT_FLOAT_EQ(103.1f, span.max);
    EXPECT_EQ(-1, SpotpriceServer_GetSpanStats(g_Spotprice, &a, nullptr, &span)) << "an empty span";
    DateTimeMS later{};
    later.epochMs = Utc("2026-07-02T12:00:00+02:00");
    EXPECT_EQ(-1, SpotpriceServer_GetValue(g_Spotprice, &later, nullptr));
}

TEST_F(SpotpriceTest, AnAreaChangeClearsTheOldAreasPrices)
{
    ScopedTZ zone("Europe/Stockholm");
    Start("2026-07-01T08:07:00Z");
    // The update task's function is called directly, so the area is read at a known point of the
    // test without worker passes.
    Spotprice_UpdateWork(g_Spotprice->updateTask, 0);
    EXPECT_EQ(3, g_Spotprice->area);
    EXPECT_EQ(0, g_Spotprice->restart) << "the first area read is no change";
    ASSERT_EQ(96, Store(Day("2026-07-01", 3)));
    ASSERT_EQ(96, Store(Day("2026-06-30", 3)));
    json_object_set_new(g_VeskCore.config, "area", json_integer(2));
    // The changed area clears both stored days, not just today's, and sets restart.
    Spotprice_UpdateWork(g_Spotprice->updateTask, 0);
    EXPECT_EQ(2, g_Spotprice->area);
    EXPECT_EQ(1, g_Spotprice->restart);
    EXPECT_TRUE(std::isnan(At("2026-06-30T12:00:00+02:00"))) << "no price of SE3 stays under SE2";
    EXPECT_EQ(2, TestLog_CountTagLines("Spotprice: Change in area-code detected! Forcing a poll..."))
        << "the first area read is announced too";
    ASSERT_EQ(96, Store(Day("2026-07-01", 2)));
    // Noon is quarter 48, so under area 2 it has 200.0 + 4.8 = 204.8.
    EXPECT_FLOAT_EQ(204.8f, At("2026-07-01T12:00:00+02:00"));
    json_object_set_new(g_VeskCore.config, "area", json_integer(7));
    // With the known area set to zero the request has to take it from the config, where it finds 7
    // and refuses.
    g_Spotprice->area = 0;
    DateTimeMS day{};
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&day, Utc("2026-07-01T12:00:00Z")));
    EXPECT_EQ(-1, Spotprice_RequestDay(g_Spotprice, &day, 0));
    EXPECT_EQ(1, TestLog_CountTagLines("Spotprice: Invalid area (7)"));
}

TEST_F(SpotpriceTest, TheBackfillAsksForDaysWithFewerThanNinetyTwoPrices)
{
    ScopedTZ zone("Europe/Stockholm");
    Start("2026-07-01T08:07:00Z");
    g_Spotprice->area = 3;
    // Every day of the ring complete but 2026-06-29, which lacks five.
    for (const char *date : {"2026-06-27", "2026-06-28", "2026-06-30"})
        ASSERT_EQ(96, Store(Day(date, 3)));
    json_error_t e;
    json_t *partial = json_loads(Day("2026-06-29", 3).c_str(), 0, &e);
    // Removing index 20 five times takes out the quarters 20 to 24, as the later elements move
    // down each time. 91 prices are left, one fewer than the shortest complete day has.
    for (int i = 0; i < 5; i++)
        json_array_remove(partial, 20);
    char *text = json_dumps(partial, 0);
    ASSERT_EQ(91, Store(text));
    jansson_free_dump(text);
    json_decref(partial);
    g_Spotprice->cursor = Utc("2026-06-27T00:00:00+02:00");
    // One run passes over the complete 27th and 28th, requests the 29th and leaves the cursor on
    // the 30th, the day to look at next.
    Spotprice_BackfillWork(g_Spotprice->backfillTask, 0);
    ASSERT_NE(nullptr, g_Spotprice->backfillClient) << "a request for the incomplete day";
    EXPECT_EQ(Utc("2026-06-30T00:00:00+02:00"), g_Spotprice->cursor);
    uint64_t one = 0, two = 0;
    EXPECT_EQ(1, Spotprice_ClockValid(&one));
    // The limit itself counts as valid: one millisecond below 1600000000000 is refused, the exact
    // value is accepted.
    const uint64_t early = 1599999999999ull, edge = 1600000000000ull;
    (void)SetSystemTimeMS(&early);
    EXPECT_EQ(0, Spotprice_ClockValid(&two));
    (void)SetSystemTimeMS(&one);  // more than a second away, so that the next step is taken
    (void)SetSystemTimeMS(&edge);
    EXPECT_EQ(1, Spotprice_ClockValid(&two));
    EXPECT_EQ(edge, two);
}

}  // namespace
