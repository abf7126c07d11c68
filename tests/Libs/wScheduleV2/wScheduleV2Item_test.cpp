// ctest-labels: unit
// Week-schedule items: the calendar record, reading and writing an item,
// the occurrence at an instant, the listing between two times, and both
// against an independent model (tests/peers/wschedule_model.py) that works
// in Python's zoneinfo with Debian's tzdata: Stockholm, the unit's default
// POSIX rule, and Lord Howe Island with its half-hour daylight shift, over
// the spring and autumn changes and a few thousand random items.

#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestScheduleItems.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace {

constexpr const char kStockholm[] = "Europe/Stockholm";
// The commas matter beyond the rule itself: ZoneRequest takes a zone text with a comma for a POSIX
// rule and one without for a zone name.
constexpr const char kDefaultRule[] = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
constexpr const char kLordHowe[] = "Australia/Lord_Howe";

// An item read from JSON text (no schedule: its events go nowhere).
struct Item {
    wScheduleV2Item *item = nullptr;
    // Starts at a value that no test expects, so a result that was never set cannot pass for a
    // real one.
    int result = -9;
    explicit Item(const std::string &json) { result = TestScheduleItems_Make(nullptr, json, &item); }
    // A refused text leaves item null, so disposal also runs for items that were never made.
    ~Item() { wScheduleV2Item_Dispose(item); }
    // A copy would dispose the same item a second time, so copying is ruled out.
    Item(const Item &) = delete;
    Item &operator=(const Item &) = delete;
};

// Reads the text in the process's current time zone, so the same text gives another epoch once a
// different ScopedTZ is in force. A text that does not parse is recorded as a failure, but the
// test goes on.
uint64_t Local(const char *text)
{
    DateTime dt;
    EXPECT_EQ(0, DateTime_Parse(&dt, text)) << text;
    return dt.epoch;
}

// Not a strict inverse of Local: in Stockholm 1761442200 shows as 2025-10-26 02:30:00, while Local
// reads that text as 1761438600, the first of the two 02:30s.
std::string Text(uint64_t epoch)
{
    DateTime dt;
    (void)DateTime_SetEpoch(&dt, epoch);
    return dt.localText;
}

// "state start end" of the occurrence at a local time.
std::string At(wScheduleV2Item *item, const char *when)
{
    wScheduleV2Item_Occurrence o;
    wScheduleV2Item_Process(item, Local(when), &o);
    // An ended item has no occurrence to show, so only the start's raw epoch is given, which the
    // tests expect to be 4294967295. The end is left out and so is not checked by callers of At.
    if (o.state == wScheduleV2Item_State_Ended)
        return std::string("Ended ") + std::to_string(o.start.epoch);
    return std::string(wScheduleV2Item_StateStr[o.state]) + " " + o.start.localText + " " + o.end.localText;
}

std::string Listed(wScheduleV2Item *item, const char *from, const char *to, int max = 0)
{
    // The list belongs to the caller and is released here. When a bound cannot be parsed there is
    // no list, and the text becomes "none", which differs from "[]" for a valid span with no
    // occurrences.
    json_t *list = wScheduleV2Item_GetEvents(item, from, to, max, 0);
    std::string s = Test_Compact(list);
    json_decref(list);
    return s;
}

// A week item: days, windows and month-day ranges as JSON texts.
std::string Week(const std::string &days, const std::string &times, const std::string &more = "",
                 const std::string &ranges = "[]")
{
    // The text in more is spliced in between two members, so it must be empty or hold whole
    // members with a trailing comma. Without "excludes" in it the item still reads, but with
    // result 1 instead of 0 and marked dirty.
    return R"({"uuid": "00000000-0000-4000-8000-000000000001", "title": "T", "description": "",
               "startDate": "2025-01-01", "holidays": "ignore", "priority": 0, "outputs": ["A"],
               "value": {"enabled": true, "value": 2}, )" +
           more + R"("repeat": {"type": "week", "every": 1, "days": )" + days + R"(, "time": )" + times +
           R"(, "range": )" + ranges + "}}";
}
const char kWorkHours[] = R"([{"start": "08:00:00", "end": "17:00:00"}])";
const char kEveryDay[] = R"(["all"])";

class ItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counted before VLog_Initialize and compared after VLog_Shutdown, so logging's own start
        // and stop lie inside the measured span. Items local to a test body are already disposed
        // when TearDown compares, so a difference means something was not given back.
        live = g_WAllocator_Test.live;
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        // The captured lines are global and would carry over from an earlier test, upsetting the
        // exact count that the listing test makes.
        g_TestLog_TagLines.clear();
    }
    void TearDown() override
    {
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live) << "blocks left allocated";
    }
    int32_t live = 0;
    // As a member it is set before SetUp and lasts past TearDown, so every test here begins in
    // Stockholm time. ZoneTest bodies put another zone on top of it.
    ScopedTZ zone{kStockholm};
};

// ---- the calendar record ------------------------------------------------------------------------

TEST_F(ItemTest, DateTimeReadsItsFourFormsAndRefusesTheRest)
{
    // The refusal codes tell what was wrong: -1 for a text in none of the four forms, -2 for a
    // character that should be a digit, -3 for a month or day out of range, -4 for an hour or
    // minute out of range. A time alone is placed on 1970-01-01.
    struct Case {
        const char *text;
        int result;
        const char *local;
    } cases[] = {
        {"2025-06-02 09:15:30", 0, "2025-06-02 09:15:30"},
        {"2025-06-02 09:15", 0, "2025-06-02 09:15:00"},
        {"2025-06-02", 0, "2025-06-02 00:00:00"},
        {"08:00:00", 0, "1970-01-01 08:00:00"},
        {"2025-6-02", -1, nullptr},
        {"", -1, nullptr},
        {"2025-06-x1", -2, nullptr},
        {"2025-06-02 09:1x:30", -2, nullptr},
        {"2025-13-02", -3, nullptr},
        {"2025-06-00", -3, nullptr},
        {"2025-06-02 24:00", -4, nullptr},
        {"08:60:00", -4, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DateTime dt;
        EXPECT_EQ(c.result, DateTime_Parse(&dt, c.text));
        // Refused texts have no expected local text, and the record's content after a refusal is
        // not checked.
        if (c.local) {
            EXPECT_STREQ(c.local, dt.localText);
        }
    }
    DateTime dt;
    ASSERT_EQ(0, DateTime_Parse(&dt, "2025-01-31"));
    // February 2025 has 28 days, so 28 days after January 31 is February 28 and the 29th lands on
    // March 1.
    ASSERT_EQ(0, DateTime_AddDays(&dt, 29));
    EXPECT_STREQ("2025-03-01 00:00:00", dt.localText) << "carried over into March";
    // A field given as -1 keeps its value, here the year, minute and second. February 30 is two
    // days past the 28th, which makes it March 2.
    ASSERT_EQ(0, DateTime_Set(&dt, -1, 2, 30, 8, -1, -1));
    EXPECT_STREQ("2025-03-02 08:00:00", dt.localText) << "February 30 renormalised";
}

// The C library's mktime answers an hour that happens twice from what it
// converted before; the record gives one answer whatever came first.
TEST_F(ItemTest, DaylightSavingChangesReadTheSameWhateverWasConvertedBefore)
{
    // The three primers leave the C library in summer time, in winter time and just after the
    // autumn change, the states that could sway its next answer.
    for (const char *before : {"2025-07-01 12:00:00", "2025-01-01 12:00:00", "2025-10-26 03:30:00"}) {
        SCOPED_TRACE(before);
        (void)Local(before);
        // Stockholm is two hours ahead of UTC at the first 02:30, so this is 00:30 UTC; the second
        // 02:30 is 3600 seconds later.
        EXPECT_EQ(1761438600u, Local("2025-10-26 02:30:00")) << "the first 02:30, still summer time";
        (void)Local(before);
        // Clocks go from 02:00 to 03:00 that night, so 02:30 never shows. Read at the winter
        // offset of one hour it is 01:30 UTC, an instant that local clocks show as 03:30.
        EXPECT_EQ(1743298200u, Local("2025-03-30 02:30:00")) << "a skipped time at the winter offset";
    }
    DateTime dt;
    // An epoch is never ambiguous, so the later 02:30 can be held and shown even though parsing
    // its text gives the earlier one. The UTC text tells the two apart.
    ASSERT_EQ(0, DateTime_SetEpoch(&dt, 1761442200));
    EXPECT_STREQ("2025-10-26 02:30:00", dt.localText) << "the second 02:30 shows as such";
    EXPECT_STREQ("2025-10-26 01:30:00", dt.utcText);
}

// ---- reading and writing -----------------------------------------------------------------------------

TEST_F(ItemTest, ReadingDefaultsWhatIsMissingAndRefusesOnlyWithoutAStartDate)
{
    // Result 0 means everything was read as given, 1 that something was defaulted or dropped, and
    // -2 that no item was made. Names are matched exactly: "Tue" goes for its capital, and October
    // is "okt", so "oct" takes its whole range with it.
    struct Case {
        const char *name;
        std::string json;
        int result;
    } cases[] = {
        {"clean", Week(kEveryDay, kWorkHours, R"("excludes": {"range": [], "event": []}, )"), 0},
        {"no excludes", Week(kEveryDay, kWorkHours), 1},
        {"no start date", R"({"title": "x", "repeat": {"type": "once"}})", -2},
        {"unreadable start date", R"({"startDate": "2025-02-30x"})", -2},
        {"not an object", "[1, 2]", -2},
        {"a day name dropped", Week(R"(["mon", "Tue", 3])", kWorkHours, R"("excludes": {"range": [], "event": []}, )"), 1},
        {"okt reads", Week(kEveryDay, kWorkHours, R"("excludes": {"range": [], "event": []}, )",
                           R"([{"start": "okt,3", "end": "nov,1"}])"), 0},
        {"oct is dropped", Week(kEveryDay, kWorkHours, R"("excludes": {"range": [], "event": []}, )",
                                R"([{"start": "oct,3", "end": "nov,1"}])"), 1},
        {"an infinite value", R"({"uuid": "00000000-0000-4000-8000-000000000001", "title": "T", "description": "",
            "startDate": "2025-01-01", "holidays": "ignore", "priority": 0, "outputs": [],
            "value": {"enabled": true, "value": 1e999}, "excludes": {"range": [], "event": []},
            "repeat": {"type": "unknown"}})", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Item i(c.json);
        EXPECT_EQ(c.result, i.result);
        // An item exists exactly when the result is not negative, so the dirty flag below is
        // looked at only for items that were made. It follows result 1, marking an item whose
        // content no longer matches the text it came from.
        EXPECT_EQ(c.result >= 0, i.item != nullptr);
        if (i.item) {
            EXPECT_EQ(c.result == 1, i.item->dirty != 0);
        }
    }
    // Only the start date is required, so this text shows the default of each other field.
    Item bare(R"({"startDate": "2025-04-01 13:45"})");
    ASSERT_EQ(1, bare.result);
    EXPECT_STREQ("No title", bare.item->title.text);
    EXPECT_TRUE(uuid_Validate(bare.item->id.text)) << "a new random uuid";
    EXPECT_STREQ("2025-04-01 00:00:00", bare.item->startDate.localText) << "the time of day is dropped";
    EXPECT_EQ(0u, bare.item->endDate.epoch);
    EXPECT_EQ(0, bare.item->valueEnabled);
    Item oct(Week(kEveryDay, kWorkHours, "", R"([{"start": "okt,3", "end": "dec,1"}, {"start": "oct,3", "end": "dec,1"}])"));
    ASSERT_NE(nullptr, oct.item);
    ASSERT_EQ(1, oct.item->week->ranges.count);
    // The list holds untyped items, so the cast must match what the ranges list stores. Of the two
    // ranges only the "okt" one is left, and its month is 10 because months count from 1.
    auto *md = (wScheduleV2Item_MonthDays *)oct.item->week->ranges.first->item;
    EXPECT_EQ(10, md->startMonth);
    EXPECT_EQ(3, md->startDay);
}

// What the unit writes reads back the same, parses in Python's json, and
// escapes every text it holds.
TEST_F(ItemTest, AWrittenItemParsesAndReadsBackTheSame)
{
    // The values are chosen so that writing must change or escape them: quotes, a control
    // character and a newline in the texts, an empty output name, days out of week order, and
    // times given in several forms.
    const std::string json = R"({"uuid": "0a0a0a0a-1111-4222-8333-444444444444", "title": "Hall \"A\"\u0001\\",
        "description": "line\nbreak", "external": true, "startDate": "2025-02-03", "endDate": "2025-12-31",
        "holidays": "only", "priority": -3, "outputs": ["Fan", "", "Light"],
        "value": {"enabled": true, "value": 21.5},
        "excludes": {"range": [{"start": "2025-04-01", "end": "2025-04-08"}],
                     "event": [{"start": "2025-02-05 08:00:00"},
                               {"start": "2025-02-07 08:00:00", "move": "2025-02-08 10:00", "end": "2025-02-08 12:00"}]},
        "repeat": {"type": "week", "every": 2, "days": ["wed", "fri", "mon"],
                   "time": [{"start": "08:00:00", "end": "12:00:00"}, {"start": "13:00", "end": "1970-01-01 17:00"}],
                   "range": [{"start": "feb,1", "end": "okt,31"}]}})";
    Item first(json);
    ASSERT_NE(nullptr, first.item);
    wString out;
    ASSERT_EQ(0, wString_Initialize(&out, 256));
    ASSERT_EQ(0, wScheduleV2Item_Write(first.item, &out));
    // Copied out before the wString is disposed, since the text is used again for Python and for
    // the second item.
    const std::string written = out.text;
    wString_Dispose(&out);
    EXPECT_NE(std::string::npos, written.find("\r\n\t\"title\": \"Hall \\\"A\\\"\\u0001\\\\\","));

    // A separate parser checks the text, so an escaping error that this code both writes and
    // accepts would still show.
    const std::string python = Test_RunPython(
        "import json,sys\nd=json.load(sys.stdin)\nprint(d['title']=='Hall \"A\"\\x01\\\\', d['external'],"
        " d['repeat']['days'], d['value']['value'], d['excludes']['event'][1]['move'], d['endDate'],"
        " d['repeat']['range'][0]['end'], d['outputs'])",
        written);
    // The written form is normalised: days in week order, the moved start with its seconds filled
    // in, the end date without a time, and the empty output name gone.
    EXPECT_EQ("True True ['mon', 'wed', 'fri'] 21.5 2025-02-08 10:00:00 2025-12-31 okt,31 ['Fan', 'Light']\n",
              python);

    Item second(written);
    // Stricter than merely reading: 0 means the written text lacked nothing and nothing in it was
    // dropped.
    ASSERT_EQ(0, second.result) << written;
    wString again;
    ASSERT_EQ(0, wString_Initialize(&again, 256));
    ASSERT_EQ(0, wScheduleV2Item_Write(second.item, &again));
    // Writing is stable after the first pass. Any value that was still being normalised would make
    // the second text differ.
    EXPECT_EQ(written, again.text);
    wString_Dispose(&again);

    // An item without an end date writes the local date of instant 0, which
    // reads back as an end that is never reached.
    Item open(R"({"startDate": "2025-01-01", "repeat": {"type": "week", "days": ["all"],
                  "time": [{"start": "08:00:00", "end": "09:00:00"}], "range": []}})");
    wString o;
    ASSERT_EQ(0, wString_Initialize(&o, 256));
    ASSERT_EQ(0, wScheduleV2Item_Write(open.item, &o));
    EXPECT_NE(std::string::npos, std::string(o.text).find("\"endDate\": \"1970-01-01\""));
    Item reread(o.text);
    wString_Dispose(&o);
    ASSERT_NE(nullptr, reread.item);
    // Midnight on 1970-01-01 in Stockholm is 3600 seconds before instant 0. In the unsigned epoch
    // that wraps to 2^64 - 3600, so a plain comparison finds each real time earlier than the end.
    // This rests on a zone ahead of UTC.
    EXPECT_GT(reread.item->endDate.epoch, (uint64_t)1 << 63) << "before 1970 locally: past every real time";
    EXPECT_EQ("Active 2030-05-06 08:00:00 2030-05-06 09:00:00", At(reread.item, "2030-05-06 08:30:00"));
}

// ---- evaluation: the cases users meet ------------------------------------------------------------------

TEST_F(ItemTest, WeekItemsFollowDaysWindowsRangesAndTheEndDate)
{
    // June 2, 2025 is a Monday. The end of a window is exclusive: at 10:00:00 sharp Monday's
    // occurrence is over and the answer is already Wednesday's.
    Item monWed(Week(R"(["mon", "wed"])", R"([{"start": "08:00:00", "end": "10:00:00"}])"));
    EXPECT_EQ("Active 2025-06-02 08:00:00 2025-06-02 10:00:00", At(monWed.item, "2025-06-02 09:00:00"));
    EXPECT_EQ("Unactive 2025-06-04 08:00:00 2025-06-04 10:00:00", At(monWed.item, "2025-06-02 10:00:00"));

    // The excluded range covers December 24, 25 and 26; its end day is free again. The answer is
    // the same from before the range and from inside it, because excluded days are stepped over.
    Item christmas(Week(kEveryDay, kWorkHours, R"("excludes": {"range": [{"start": "2025-12-24", "end": "2025-12-27"}]}, )"));
    EXPECT_EQ("Unactive 2025-12-27 08:00:00 2025-12-27 17:00:00", At(christmas.item, "2025-12-23 20:00:00"));
    EXPECT_EQ("Unactive 2025-12-27 08:00:00 2025-12-27 17:00:00", At(christmas.item, "2025-12-25 09:00:00"));

    // The end date is exclusive for week items: with June 30 given, June 29 has the last
    // occurrence. One second after 16:59:59 nothing is left and the item has ended.
    Item ending(Week(kEveryDay, kWorkHours, R"("endDate": "2025-06-30", )"));
    EXPECT_EQ("Active 2025-06-29 08:00:00 2025-06-29 17:00:00", At(ending.item, "2025-06-29 16:59:59"));
    EXPECT_EQ("Ended 4294967295", At(ending.item, "2025-06-29 17:00:00")) << "the end date's own day has none";

    // A window whose end is not after its start ends before it begins: it
    // is listed, but never runs.
    Item night(Week(kEveryDay, R"([{"start": "22:00:00", "end": "02:00:00"}])"));
    // Both times are placed on the same date, so the end comes 20 hours before the start and no
    // instant lies within. By 23:00 on June 2 that day's window is passed over and June 3 is next.
    EXPECT_EQ("Unactive 2025-06-03 22:00:00 2025-06-03 02:00:00", At(night.item, "2025-06-02 23:00:00"));

    // An empty day list means no day, not every day, so the item has ended from the outset.
    Item noDays(Week("[]", kWorkHours));
    EXPECT_EQ("Ended 4294967295", At(noDays.item, "2025-06-29 12:00:00"));
    // A month-day range cannot wrap the year end: this one never matches.
    Item wrapped(Week(kEveryDay, kWorkHours, "", R"([{"start": "dec,1", "end": "feb,1"}])"));
    EXPECT_EQ("Ended 4294967295", At(wrapped.item, "2025-06-29 12:00:00"));
    // A range across a month end, its end day exclusive.
    Item monthEnd(Week(kEveryDay, kWorkHours, "", R"([{"start": "jan,30", "end": "feb,2"}])"));
    // At 17:00 on February 1 the last window of this year's range has just closed, and February 2
    // is outside it. The search therefore has to reach almost a year ahead, to January 30, 2026.
    EXPECT_EQ("Unactive 2026-01-30 08:00:00 2026-01-30 17:00:00", At(monthEnd.item, "2025-02-01 17:00:00"));
    EXPECT_EQ("Active 2026-02-01 08:00:00 2026-02-01 17:00:00", At(monthEnd.item, "2026-02-01 12:00:00"));
}

TEST_F(ItemTest, OnceItemsRunFromTheirStartDayToTheirEndDayAroundExcludedRanges)
{
    // A once item is a single stretch from the start date at the start time to the end date at the
    // end time. Unlike for week items, the end date's own day counts. The text is left open so
    // that each case can add its excluded ranges and the closing braces.
    const std::string once = R"({"startDate": "2025-05-01", "endDate": "2025-05-03",
        "repeat": {"type": "once", "time": {"start": "08:00:00", "end": "17:00:00"}}, "excludes": {"range": )";
    // A range that does not touch the stretch leaves it whole.
    Item far(once + R"([{"start": "2025-12-24", "end": "2025-12-25"}]}})");
    EXPECT_EQ("Unactive 2025-05-01 08:00:00 2025-05-03 17:00:00", At(far.item, "2025-04-30 12:00:00"));
    EXPECT_EQ("Active 2025-05-01 08:00:00 2025-05-03 17:00:00", At(far.item, "2025-05-02 03:00:00"))
        << "through both nights";
    EXPECT_EQ("Ended 4294967295", At(far.item, "2025-05-03 17:00:00"));

    // A range inside the stretch splits it in two: May 1 08:00 to May 2 00:00, and May 2 12:00 to
    // May 3 17:00. At 06:00 on May 2, inside the range, the answer is the second part, not yet
    // active.
    Item paused(once + R"([{"start": "2025-05-02", "end": "2025-05-02 12:00"}]}})");
    EXPECT_EQ("Unactive 2025-05-01 08:00:00 2025-05-02 00:00:00", At(paused.item, "2025-04-30 12:00:00"));
    EXPECT_EQ("Active 2025-05-01 08:00:00 2025-05-02 00:00:00", At(paused.item, "2025-05-01 23:00:00"));
    EXPECT_EQ("Unactive 2025-05-02 12:00:00 2025-05-03 17:00:00", At(paused.item, "2025-05-02 06:00:00"));
    EXPECT_EQ("Active 2025-05-02 12:00:00 2025-05-03 17:00:00", At(paused.item, "2025-05-02 13:00:00"));
}

TEST_F(ItemTest, ExcludedAndMovedOccurrencesAndListingsThatNeverWrite)
{
    // Excluded events are matched by the occurrence's original start. With only a start the
    // occurrence is cancelled; with "move" and "end" it takes place at those times instead.
    Item i(Week(kEveryDay, kWorkHours, R"("excludes": {"event": [{"start": "2025-06-03 08:00:00"},
        {"start": "2025-06-05 08:00:00", "move": "2025-06-05 10:00:00", "end": "2025-06-05 11:00:00"}]}, )"));
    ASSERT_NE(nullptr, i.item);
    EXPECT_EQ("Unactive 2025-06-04 08:00:00 2025-06-04 17:00:00", At(i.item, "2025-06-02 18:00:00"));
    EXPECT_EQ("Unactive 2025-06-05 10:00:00 2025-06-05 11:00:00", At(i.item, "2025-06-04 18:00:00"));
    // June 3 is missing because it is cancelled, and June 5 appears at its moved times. The upper
    // bound is midnight at the start of June 7, so that day's window is not listed.
    EXPECT_EQ(R"([{"end":"2025-06-02 17:00:00","start":"2025-06-02 08:00:00"},)"
              R"({"end":"2025-06-04 17:00:00","start":"2025-06-04 08:00:00"},)"
              R"({"end":"2025-06-05 11:00:00","start":"2025-06-05 10:00:00"},)"
              R"({"end":"2025-06-06 17:00:00","start":"2025-06-06 08:00:00"}])",
              Listed(i.item, "2025-06-02", "2025-06-07"));
    EXPECT_EQ(2, i.item->excludeEvents.count) << "a listing of past occurrences leaves their exclusions";
    EXPECT_EQ(0, i.item->dirty);

    // The work step prunes what is over: the cancelled occurrence once its
    // window has ended, the moved one when the window and the moved
    // occurrence both have.
    wScheduleV2Item_Work(i.item, Local("2025-06-04 18:00:00"), 1000);
    // June 3's window closed at 17:00 that day, so its entry goes; the one for June 5 is still
    // ahead and stays. Dropping an entry changes the item, which is why it becomes dirty.
    EXPECT_EQ(1, i.item->excludeEvents.count);
    EXPECT_EQ(1, i.item->dirty);
    // Put back before each further work step, so that the step starts from this state and not from
    // the one the previous call left.
    i.item->state = wScheduleV2Item_State_Calculating;
    wScheduleV2Item_Work(i.item, Local("2025-06-05 11:00:00"), 2000);
    // The moved occurrence is over at 11:00, but without its entry the original 08:00 to 17:00
    // window would count again and the item would turn active for the rest of the day.
    EXPECT_EQ(1, i.item->excludeEvents.count) << "its window runs until 17:00";
    i.item->state = wScheduleV2Item_State_Calculating;
    wScheduleV2Item_Work(i.item, Local("2025-06-05 17:00:00"), 3000);
    EXPECT_EQ(0, i.item->excludeEvents.count);

    Item daily(Week(kEveryDay, kWorkHours));
    json_t *two = wScheduleV2Item_GetEvents(daily.item, "2025-06-02", "2025-07-01", 2, 0);
    EXPECT_EQ(2u, json_array_size(two));
    json_decref(two);
    // A maximum of 0 sets no limit of the caller's own. The span holds 730 days with one
    // occurrence each, so the result shows the built-in cap.
    json_t *all = wScheduleV2Item_GetEvents(daily.item, "2025-01-01", "2027-01-01", 0, 0);
    EXPECT_EQ(365u, json_array_size(all)) << "at most 365";
    json_decref(all);
    // A bound that cannot be parsed gives no list at all and one log line, whereas bounds in
    // reverse order are valid and give an empty list.
    EXPECT_EQ("none", Listed(daily.item, "2025-06-02x", "2025-07-01"));
    EXPECT_EQ(1, TestLog_CountTagLines("Failed to parse start date time: 2025-06-02x"));
    EXPECT_EQ("[]", Listed(daily.item, "2025-07-01", "2025-06-02"));
}

// ---- against the model ---------------------------------------------------------------------------------

std::string ModelPath()
{
    // The two literals are joined at compile time, so VESK_SOURCE_DIR has to expand to a string
    // literal.
    return VESK_SOURCE_DIR "/tests/peers/wschedule_model.py";
}

// Sends the request to the model on standard input and parses what it prints. The caller owns the
// result. On bad output it is null, with the failure already recorded; the comparison then finds
// no cases and adds none of its own.
json_t *RunModel(const std::string &request)
{
    int code = -1;
    // run_path does not use the name __main__ by itself, so it is passed in for the script to run
    // as if started directly.
    const std::string out = Test_RunPython("import runpy\nrunpy.run_path('" + ModelPath() + "', run_name='__main__')\n",
                                           request, &code);
    EXPECT_EQ(0, code) << out.substr(0, 2000);
    json_error_t e;
    json_t *v = json_loads(out.c_str(), 0, &e);
    EXPECT_NE(nullptr, v) << e.text;
    return v;
}

// A rule becomes {"posix": "CET-1CEST-2,..."} and a name a plain JSON string such as
// "Europe/Stockholm", so the model can tell which kind it was given.
std::string ZoneRequest(const char *zone)
{
    return std::strchr(zone, ',') ? std::string(R"({"posix": ")") + zone + "\"}" : std::string("\"") + zone + "\"";
}

// Every case of the model's answer evaluated by the unit: the item read (or
// refused), its occurrence at each moment, its listings. Returns the number
// of mismatches, each added as a failure with its case.
int CompareWithModel(json_t *answer, int maxFailures = 10)
{
    int failures = 0;
    json_t *cases = json_object_get(answer, "cases");
    // The limit is checked only between cases, so one case with many wrong moments can take the
    // count past maxFailures.
    for (size_t n = 0; n < json_array_size(cases) && failures < maxFailures; n++) {
        json_t *c = json_array_get(cases, n);
        const std::string itemText = Test_Compact(json_object_get(c, "item"));
        Item unit(itemText);
        const bool valid = json_is_true(json_object_get(c, "valid"));
        // Reading must agree before anything else is compared: an item that only one side accepts
        // has no counterpart to evaluate.
        if ((unit.item != nullptr) != valid) {
            ADD_FAILURE() << "read " << unit.result << " model valid " << valid << "\n" << itemText;
            failures++;
            continue;
        }
        // Both sides refused the item, which is agreement, and there is nothing to evaluate.
        if (!unit.item)
            continue;
        json_t *moments = json_object_get(c, "moments"), *expected = json_object_get(c, "process");
        for (size_t m = 0; m < json_array_size(moments); m++) {
            const uint64_t t = (uint64_t)json_integer_value(json_array_get(moments, m));
            wScheduleV2Item_Occurrence o;
            wScheduleV2Item_Process(unit.item, t, &o);
            json_t *e = json_array_get(expected, m);
            // Each expected answer is [state, start, end] with the state as a number, so the order
            // of the unit's state enum is shared with the model script and cannot change on one
            // side alone.
            const int state = (int)json_integer_value(json_array_get(e, 0));
            const uint64_t start = (uint64_t)json_integer_value(json_array_get(e, 1));
            const uint64_t end = (uint64_t)json_integer_value(json_array_get(e, 2));
            if (o.state != state || o.start.epoch != start || o.end.epoch != end) {
                ADD_FAILURE() << "at " << t << " (" << Text(t) << "): unit " << o.state << " " << o.start.localText
                              << " .. " << o.end.localText << ", model " << state << " " << Text(start) << " .. "
                              << Text(end) << "\n"
                              << itemText;
                failures++;
            }
        }
        json_t *lists = json_object_get(c, "lists"), *listed = json_object_get(c, "listed");
        for (size_t l = 0; l < json_array_size(lists); l++) {
            json_t *q = json_array_get(lists, l);
            // Each query is [from, to, max], handed to the unit as the model used it.
            json_t *got = wScheduleV2Item_GetEvents(unit.item, json_string_value(json_array_get(q, 0)),
                                                    json_string_value(json_array_get(q, 1)),
                                                    (int32_t)json_integer_value(json_array_get(q, 2)), 0);
            // The model lists [start, end] pairs; the unit {"start", "end"} objects.
            json_t *pairs = got ? json_array() : json_null();
            // Without a list from the unit the pairs stay JSON null and can equal only a null from
            // the model, so a refused query is not mistaken for an empty listing.
            for (size_t k = 0; got && k < json_array_size(got); k++) {
                json_t *o = json_array_get(got, k);
                // The "O" format takes a new reference to each text, so the pairs and the unit's
                // list can both be released below; the append takes over the new pair.
                json_array_append_new(pairs, json_pack("[OO]", json_object_get(o, "start"), json_object_get(o, "end")));
            }
            const std::string mine = Test_Compact(pairs), theirs = Test_Compact(json_array_get(listed, l));
            json_decref(pairs);
            json_decref(got);
            if (mine != theirs) {
                ADD_FAILURE() << "listing " << Test_Compact(q) << "\nunit  " << mine << "\nmodel " << theirs << "\n"
                              << itemText;
                failures++;
            }
        }
    }
    return failures;
}

// Inherits the log capture and the leak check from ItemTest, so each zone's run is also checked
// for blocks left allocated.
class ZoneTest : public ItemTest, public ::testing::WithParamInterface<const char *> {};

// Items at the night hours of both changes, one that spans midnight and a
// range across a month end, listed between two times as zoneinfo has them.
TEST_P(ZoneTest, ChangesOfDaylightSavingMidnightAndMonthEndsAsZoneinfoHasThem)
{
    // Has to come before any Local call: the moments below are converted in this process's zone
    // and must mean the same instants to the model.
    ScopedTZ here(GetParam());
    // In Stockholm 02:15 and 02:30 do not exist on the spring night and happen twice in autumn, so
    // windows both end and start on a doubtful time.
    const std::string night = R"([{"start": "01:45:00", "end": "02:15:00"}, {"start": "02:30:00", "end": "03:30:00"}])";
    // The dates cover both sets of changes: March 30 and October 26 for Stockholm, April 6 and
    // October 5 for Lord Howe. There clocks go back from 02:00 to 01:30 in April, so the once item
    // ending at 01:45 ends on a time that occurs twice.
    const std::string items[] = {
        Week(kEveryDay, night),
        Week(R"(["sun"])", R"([{"start": "02:00:00", "end": "04:00:00"}])", "", R"([{"start": "mar,1", "end": "apr,30"}, {"start": "sep,20", "end": "nov,10"}])"),
        Week(kEveryDay, kWorkHours, "", R"([{"start": "jan,28", "end": "feb,3"}, {"start": "apr,29", "end": "may,2"}])"),
        R"({"startDate": "2025-10-25", "endDate": "2025-10-27", "repeat": {"type": "once", "time": {"start": "22:00:00", "end": "02:30:00"}}})",
        R"({"startDate": "2025-03-29", "endDate": "2025-03-30", "repeat": {"type": "once", "time": {"start": "23:30:00", "end": "02:30:00"}}})",
        R"({"startDate": "2025-04-05", "endDate": "2025-04-06", "repeat": {"type": "once", "time": {"start": "20:00:00", "end": "01:45:00"}}})",
        R"({"startDate": "2025-01-31", "endDate": "2025-02-01", "repeat": {"type": "once", "time": {"start": "22:00:00", "end": "06:00:00"}}})",
    };
    std::string cases;
    for (const std::string &item : items) {
        cases += std::string(cases.empty() ? "" : ",") + R"({"item": )" + item + R"(, "moments": [)";
        // The texts are local times, so each zone gets its own epochs for them. The comma is left
        // out after the last text by comparing with it, so adding a moment at the end means
        // changing that comparison too.
        for (const char *t : {"2025-03-30 01:00:00", "2025-03-30 02:20:00", "2025-04-06 01:50:00", "2025-10-05 02:20:00",
                              "2025-10-26 02:40:00", "2025-10-26 02:10:00", "2025-01-31 23:00:00", "2025-02-01 05:59:59"})
            cases += std::to_string(Local(t)) + (std::strcmp(t, "2025-02-01 05:59:59") ? "," : "");
        // The spans surround the month ends and the changes of both zones, so a wrong offset or a
        // lost day shows as a differing pair.
        cases += R"(], "lists": [["2025-01-25 00:00:00", "2025-02-05", 0], ["2025-03-27", "2025-04-08", 0],
                    ["2025-09-30", "2025-10-08", 0], ["2025-10-24", "2025-10-28", 0], ["2025-04-27", "2025-05-03", 0]]})";
    }
    json_t *answer = RunModel(R"({"tz": )" + ZoneRequest(GetParam()) + R"(, "cases": [)" + cases + "]}");
    EXPECT_EQ(0, CompareWithModel(answer));
    json_decref(answer);
}

// A few thousand random items and moments (in all three zones), read,
// evaluated and listed as the model does it.
TEST_P(ZoneTest, RandomItemsAgreeWithTheModel)
{
    ScopedTZ here(GetParam());
    // The model makes up the items, moments and listings itself. The fixed seed asks for the same
    // set on every run, so a mismatch can be reproduced; three zones of 700 make 2100 items.
    json_t *answer = RunModel(R"({"tz": )" + ZoneRequest(GetParam()) + R"(, "seed": 7, "count": 700})");
    // An empty or short answer would otherwise pass, since no cases means no mismatches.
    ASSERT_EQ(700u, json_array_size(json_object_get(answer, "cases")));
    EXPECT_EQ(0, CompareWithModel(answer));
    json_decref(answer);
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest, ::testing::Values(kStockholm, kDefaultRule, kLordHowe),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may not hold the slashes and commas of the zone texts,
                             // so they are named by position; the order here must follow the order
                             // of the values above.
                             return std::string(info.index == 0 ? "Stockholm" : info.index == 1 ? "DefaultRule" : "LordHowe");
                         });

}  // namespace
