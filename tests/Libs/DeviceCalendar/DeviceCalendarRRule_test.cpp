// ctest-labels: unit
// Civil time and recurrence rules: the day arithmetic, wall times at both
// daylight-saving changes, the rule parser, the walk and the expansion; and
// random rules over 400 days against libical's expansion (C,
// tests/peers/ical_peer.c) and python3-recurring-ical-events in Stockholm,
// New York and Lord Howe Island, with the cases where the unit differs by
// design in one table.

#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/WAllocator.h"
#include "tests/peers/ical_Peers.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace {

// Takes the month as 1 to 12 and hands it on as 0 to 11, the form DeviceCalendarRRule_LocalInstant
// wants. The result is in milliseconds and depends on the process time zone at the moment of the
// call, so a ScopedTZ must already be in force.
int64_t Local(int64_t y, int m, int d, int h = 0, int mi = 0)
{
    return DeviceCalendarRRule_LocalInstant(y, m - 1, d, h, mi, 0);
}

// The inverse of Local, for readable failures: milliseconds become wall time in the current zone
// plus the weekday code, so one instant gives different text under another ScopedTZ.
std::string Text(int64_t ms)
{
    DeviceCalendarLocalParts p;
    DeviceCalendarRRule_LocalParts(ms, &p);
    char s[40];
    // Parts carry a zero-based month, hence the + 1. A four-digit year gives 19 characters, such
    // as "2025-03-30 03:30 SU", well inside the buffer.
    std::snprintf(s, sizeof s, "%04lld-%02d-%02d %02d:%02d %s", (long long)p.year, p.month + 1, p.day, p.hour, p.minute,
                  DeviceCalendarRRule_Weekdays[p.weekday]);
    return s;
}

// Builds an event from bare property lines. Each line must bring its own CRLF, because END:VEVENT
// is appended directly. A parse failure is recorded without stopping the test, and the event is
// still returned.
DeviceCalendarEvent Event(const std::string &lines, const char *zone = "Europe/Stockholm")
{
    const std::string text = "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n";
    DeviceCalendarEvent e;
    EXPECT_EQ(0, DeviceCalendarIcs_Parse(&e, text.data(), text.size(), "k", zone)) << lines;
    return e;
}

// The expansion's callback: user must point to a vector of occurrences. Each occurrence is copied
// into it, and returning 0 lets the expansion go on to the next.
int Collect(void *user, const DeviceCalendarOccurrence *o)
{
    static_cast<std::vector<DeviceCalendarOccurrence> *>(user)->push_back(*o);
    return 0;
}

std::vector<DeviceCalendarOccurrence> Expand(const DeviceCalendarEvent &e, int64_t from, int64_t to,
                                             const std::vector<DeviceCalendarEvent> &overrides = {})
{
    std::vector<DeviceCalendarOccurrence> out;
    // Overrides go in as a pointer and a count, so an empty list becomes null with 0. A result
    // other than 0 fails the test here, which is why calls expected to be refused go to
    // DeviceCalendarRRule_Expand directly.
    EXPECT_EQ(0, DeviceCalendarRRule_Expand(&e, overrides.empty() ? nullptr : overrides.data(), overrides.size(), from,
                                            to, Collect, &out));
    return out;
}

// The first n occurrences' local texts from DTSTART on.
std::string First(const std::string &dtstart, const std::string &rule, int n, int64_t to = Local(2030, 1, 1))
{
    // The event starts at dtstart in the fixture's zone. The whole window from 1970 up to the end
    // is expanded before the list is cut, so a rule without COUNT or UNTIL is bounded by the
    // window alone.
    const DeviceCalendarEvent e = Event("DTSTART:" + dtstart + "\r\nRRULE:" + rule + "\r\n");
    std::string s;
    int k = 0;
    for (const DeviceCalendarOccurrence &o : Expand(e, 0, to)) {
        // Stops at occurrence n + 1. When the rule ends sooner the text simply holds fewer
        // entries, so a case with n = 9 and COUNT=3 also shows that no fourth occurrence follows.
        if (k++ == n)
            break;
        s += (s.empty() ? "" : ", ") + Text(o.start);
    }
    return s;
}

class RRuleTest : public ::testing::Test {
protected:
    // Remembers the allocator's live count so that TearDown can demand the same number. Nothing in
    // these tests releases an event, so a parse, walk or expansion that kept an allocation would
    // fail the test that caused it.
    void SetUp() override { live = g_WAllocator_Test.live; }
    void TearDown() override { EXPECT_EQ(live, g_WAllocator_Test.live); }
    // As a member it is in force before SetUp and until after TearDown. A ScopedTZ inside a test
    // body is nested within it and ends first.
    ScopedTZ zone{"Europe/Stockholm"};
    int32_t live = 0;
};

TEST_F(RRuleTest, CivilDaysAndWallTimes)
{
    EXPECT_EQ(0, DeviceCalendarRRule_DaysFromCivil(1970, 1, 1));
    // From 1970 to 2000 there are 30 * 365 days and 7 leap days, 10957 in all; January and the
    // leap February add 31 + 29, giving 11017.
    EXPECT_EQ(11017, DeviceCalendarRRule_DaysFromCivil(2000, 3, 1));
    EXPECT_EQ(-719468, DeviceCalendarRRule_DaysFromCivil(0, 3, 1));
    // Round trips on both sides of the epoch: -1 is 1969-12-31, 59 is 1970-03-01, 10957 is
    // 2000-01-01 and 2932896 is 9999-12-31. -800000 lies before March of year 0, so the year
    // itself is negative.
    for (int64_t d : {-800000ll, -1ll, 0ll, 59ll, 10957ll, 2932896ll}) {
        int64_t y;
        int32_t m, day;
        DeviceCalendarRRule_CivilFromDays(d, &y, &m, &day);
        // CivilFromDays gives a zero-based month while DaysFromCivil takes a one-based one;
        // without the + 1 the round trip would miss by a month.
        EXPECT_EQ(d, DeviceCalendarRRule_DaysFromCivil(y, m + 1, day));
    }
    // DeviceCalendarRRule_Days counts months from 0 and accepts values out of range: month 2 is
    // March, whose day 0 is the last of February, and month -1 of 2025 is December 2024.
    EXPECT_EQ(DeviceCalendarRRule_DaysFromCivil(2025, 2, 28), DeviceCalendarRRule_Days(2025, 2, 0)) << "day 0";
    EXPECT_EQ(DeviceCalendarRRule_DaysFromCivil(2024, 12, 1), DeviceCalendarRRule_Days(2025, -1, 1));
    // The month is zero-based here too, so 1 is February. 2100 divides by 100 but not by 400, so
    // it is no leap year.
    EXPECT_EQ(29, DeviceCalendarRRule_MonthLength(2024, 1));
    EXPECT_EQ(28, DeviceCalendarRRule_MonthLength(2100, 1));

    // The skipped hour moves forward by the gap; the repeated hour takes
    // its earlier instant.
    EXPECT_EQ("2025-03-30 03:30 SU", Text(Local(2025, 3, 30, 2, 30)));
    // 02:30 is read with the offset from before the change, +1 hour, which is 01:30 UTC; the clock
    // shows 03:30 at that instant.
    EXPECT_EQ(1743298200000, Local(2025, 3, 30, 2, 30));
    // 00:30 UTC, the first 02:30 of that night, still at +2 hours. The second 02:30 comes an hour
    // later, at 1761442200 seconds.
    EXPECT_EQ(1761438600000, Local(2025, 10, 26, 2, 30));
    // OffsetSeconds takes seconds, whereas LocalInstant returns milliseconds. These two instants
    // both read 02:30 on the clock and differ only in their offset.
    EXPECT_EQ(3600, DeviceCalendarRRule_OffsetSeconds(1761442200));
    EXPECT_EQ(7200, DeviceCalendarRRule_OffsetSeconds(1761438600));
    // Replaces Stockholm for the rest of the test. Lord Howe Island shifts by 30 minutes, so code
    // that assumed a gap of a whole hour would fail below.
    ScopedTZ howe("Australia/Lord_Howe");
    EXPECT_EQ(37800, DeviceCalendarRRule_OffsetSeconds(1750000000)) << "+10:30 in winter";
    EXPECT_EQ("2025-10-05 02:30 SU", Text(Local(2025, 10, 5, 2, 0))) << "half an hour skipped";
}

TEST_F(RRuleTest, ParsingTakesTheSubsetAndRefusesTheRest)
{
    // 0 means accepted and -1 refused. Spaces and lower case are allowed, and a part without "="
    // is passed over, while a known but unsupported part such as BYHOUR refuses the whole rule, as
    // does COUNT together with UNTIL. Negative values pass for BYMONTHDAY but not for BYMONTH, and
    // 0 is refused for BYMONTHDAY.
    struct Case {
        const char *text;
        int result;
    } cases[] = {
        {"FREQ=DAILY", 0}, {" freq = weekly ; byday = mo , we ", 0}, {"FREQ=MONTHLY;BYDAY=-1FR", 0},
        {"FREQ=YEARLY;BYMONTH=1,12;BYMONTHDAY=-1", 0}, {"FREQ=MONTHLY;BYSETPOS=-1;BYDAY=MO,TU,WE,TH,FR", 0},
        {"FREQ=DAILY;INTERVAL=0", -1}, {"FREQ=SECONDLY", -1}, {"INTERVAL=2", -1}, {"", -1}, {"   ", -1},
        {"FREQ=DAILY;BYHOUR=8", -1}, {"FREQ=DAILY;COUNT=3;UNTIL=20250101", -1}, {"FREQ=DAILY;WKST=XX", -1},
        {"FREQ=DAILY;BYMONTHDAY=32", -1}, {"FREQ=DAILY;BYMONTHDAY=0", -1}, {"FREQ=DAILY;BYMONTH=-1", -1},
        {"FREQ=WEEKLY;BYDAY=+MO", -1}, {"FREQ=WEEKLY;BYDAY=1XMO", -1}, {"FREQ=DAILY;UNTIL=2025", -1},
        {"FREQ=DAILY;X", 0}, {"FREQ=DAILY;COUNT=-2", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DeviceCalendarRRule r;
        EXPECT_EQ(c.result, DeviceCalendarRRule_Parse(&r, c.text, std::strlen(c.text)));
    }
    DeviceCalendarRRule r;
    const char *text = "FREQ=WEEKLY;INTERVAL=5000000000;COUNT=2x;BYDAY=8MO,MO,-2fr";
    ASSERT_EQ(0, DeviceCalendarRRule_Parse(&r, text, std::strlen(text)));
    // The interval is capped at 1000000000 rather than refused; 5000000000 would not even fit in
    // 32 bits.
    EXPECT_EQ(1000000000, r.interval);
    // Digits are read up to the first other character, so "2x" counts as 2.
    EXPECT_EQ(2u, r.count);
    // Index 1 is Monday. Both 8MO and the bare MO name it, so the day is counted twice.
    EXPECT_EQ(2, r.byDayTimes[1]);
    // An ordinal sits at bit ordinal + 6, which leaves room for negative ones: a bare MO is
    // ordinal 0 at bit 6, and ordinal 6 is bit 12. No month has a sixth Monday, so the capped
    // ordinal matches no day.
    EXPECT_EQ((1u << 12) | (1u << 6), r.byDayOrdinals[1]) << "8MO reads as ordinal 6";
    // -2 + 6 gives bit 4, under index 5 for Friday.
    EXPECT_EQ(1u << 4, r.byDayOrdinals[5]);
    // A null pointer gives -2, whereas an empty string, also of length 0, gives -1 in the table
    // above.
    EXPECT_EQ(-2, DeviceCalendarRRule_Parse(&r, nullptr, 0));
}

TEST_F(RRuleTest, TheWalkGivesTheRulesOccurrences)
{
    // Each rule is read in Stockholm time. In the WKST=SU case the first week runs from Sunday 5
    // to Saturday 11 January, the next is skipped, and 19 and 25 January follow. With weeks from
    // Monday, 5 January would close one week and the 11th would fall in the skipped one. The 8MO
    // case still has one occurrence, because DTSTART is given even when the rule never matches it.
    struct Case {
        const char *name, *dtstart, *rule;
        int n;
        const char *expected;
    } cases[] = {
        {"Mondays and Wednesdays across the spring change", "20250324T080000", "FREQ=WEEKLY;BYDAY=MO,WE", 4,
         "2025-03-24 08:00 MO, 2025-03-26 08:00 WE, 2025-03-31 08:00 MO, 2025-04-02 08:00 WE"},
        {"a DTSTART off its rule comes first and counts", "20250325T080000", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=3", 9,
         "2025-03-25 08:00 TU, 2025-03-26 08:00 WE, 2025-03-31 08:00 MO"},
        {"an UNTIL before DTSTART gives nothing", "20250325T080000", "FREQ=DAILY;UNTIL=20250301", 9, ""},
        {"monthly from the 31st skips short months", "20250131T090000", "FREQ=MONTHLY", 3,
         "2025-01-31 09:00 FR, 2025-03-31 09:00 MO, 2025-05-31 09:00 SA"},
        {"the last Friday", "20250131T180000", "FREQ=MONTHLY;BYDAY=-1FR", 3,
         "2025-01-31 18:00 FR, 2025-02-28 18:00 FR, 2025-03-28 18:00 FR"},
        {"the last weekday", "20250131T170000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", 3,
         "2025-01-31 17:00 FR, 2025-02-28 17:00 FR, 2025-03-31 17:00 MO"},
        {"yearly Mondays stay in DTSTART's month", "20250106T080000", "FREQ=YEARLY;BYDAY=MO", 6,
         "2025-01-06 08:00 MO, 2025-01-13 08:00 MO, 2025-01-20 08:00 MO, 2025-01-27 08:00 MO, 2026-01-05 08:00 MO, "
         "2026-01-12 08:00 MO"},
        {"8MO never matches", "20250106T080000", "FREQ=MONTHLY;BYDAY=8MO", 3, "2025-01-06 08:00 MO"},
        {"every other week, the week from Sunday", "20250105T100000", "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=SU,SA", 4,
         "2025-01-05 10:00 SU, 2025-01-11 10:00 SA, 2025-01-19 10:00 SU, 2025-01-25 10:00 SA"},
        {"the autumn change keeps the wall time", "20251024T023000", "FREQ=DAILY;COUNT=4", 4,
         "2025-10-24 02:30 FR, 2025-10-25 02:30 SA, 2025-10-26 02:30 SU, 2025-10-27 02:30 MO"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, First(c.dtstart, c.rule, c.n));
    }
}

TEST_F(RRuleTest, TheExpansionWindowOverridesAndExclusions)
{
    // Ten years of a daily rule: the day's occurrence, the slots before the
    // window passed over without being counted.
    DeviceCalendarEvent daily = Event("UID:d\r\nDTSTART:20150602T080000\r\nRRULE:FREQ=DAILY\r\n");
    // The window is exactly one day, with 3653 daily slots before it since 2 June 2015.
    std::vector<DeviceCalendarOccurrence> day = Expand(daily, Local(2025, 6, 2), Local(2025, 6, 3));
    ASSERT_EQ(1u, day.size());
    EXPECT_EQ("2025-06-02 08:00 MO", Text(day[0].start));
    EXPECT_EQ(1, day[0].recurring);
    // An occurrence that no override has moved carries its own start as its recurrence id.
    EXPECT_EQ(day[0].start, day[0].recurrenceId);
    // The event has neither DTEND nor DURATION, and a timed event then lasts one hour.
    EXPECT_EQ(3600000, day[0].end - day[0].start);
    // More than 20000 days before the window: nothing in it.
    DeviceCalendarEvent ancient = Event("UID:a\r\nDTSTART:19600101T080000\r\nRRULE:FREQ=DAILY\r\n");
    // From 1 January 1960 to the window are 23894 days, past the limit. The expansion still
    // returns 0, so the caller sees an empty result and not an error.
    EXPECT_TRUE(Expand(ancient, Local(2025, 6, 2), Local(2025, 6, 3)).empty());

    // An exclusion, two overrides of one slot (the last counts) and one of
    // an excluded slot.
    DeviceCalendarEvent weekly = Event("UID:w\r\nDTSTART:20250602T080000\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
                                       "EXDATE:20250609T080000\r\n");
    // An override applies when its UID matches and its RECURRENCE-ID names a slot of the series.
    // The slots are 2, 9, 16 and 23 June; the last entry names the 23rd but belongs to another
    // UID, so that slot keeps its 08:00.
    std::vector<DeviceCalendarEvent> overrides = {
        Event("UID:w\r\nRECURRENCE-ID:20250616T080000\r\nDTSTART:20250616T100000\r\n"),
        Event("UID:w\r\nRECURRENCE-ID:20250616T080000\r\nDTSTART:20250616T120000\r\n"),
        Event("UID:w\r\nRECURRENCE-ID:20250609T080000\r\nDTSTART:20250609T090000\r\n"),
        Event("UID:other\r\nRECURRENCE-ID:20250623T080000\r\nDTSTART:20250623T090000\r\n"),
    };
    std::string got;
    for (const DeviceCalendarOccurrence &o : Expand(weekly, Local(2025, 1, 1), Local(2026, 1, 1), overrides))
        got += Text(o.start) + (o.isOverride ? " override" : "") + "; ";
    // 9 June is excluded yet still uses up one of COUNT=4, so the series ends on the 23rd.
    // Overrides follow all the plain occurrences, so the output is not sorted by start.
    EXPECT_EQ("2025-06-02 08:00 MO; 2025-06-23 08:00 MO; 2025-06-16 12:00 MO override; ", got);
    // An event that has a RECURRENCE-ID is not a series and cannot be expanded itself. Collect
    // would write through the null user pointer, so this call and the next must return without
    // reporting an occurrence.
    EXPECT_EQ(-1, DeviceCalendarRRule_Expand(&overrides[0], nullptr, 0, 0, 1, Collect, nullptr));
    // A null override list is fine with count 0, as Expand relies on, but with count 2 it is a bad
    // argument.
    EXPECT_EQ(-2, DeviceCalendarRRule_Expand(&weekly, nullptr, 2, 0, 1, Collect, nullptr));

    // A single event overlapping the window's start; a zero-length one at it.
    DeviceCalendarEvent single = Event("UID:s\r\nDTSTART:20250602T080000\r\nDTEND:20250602T100000\r\n");
    // The event runs from 08:00 to 10:00. A window from 09:00 still meets it, while one from 10:00
    // does not, because the end is exclusive.
    EXPECT_EQ(1u, Expand(single, Local(2025, 6, 2, 9), Local(2025, 6, 3)).size());
    EXPECT_EQ(0u, Expand(single, Local(2025, 6, 2, 10), Local(2025, 6, 3)).size());
    DeviceCalendarEvent instant = Event("UID:i\r\nDTSTART:20250602T080000\r\nDURATION:PT0S\r\n");
    // Start and end both equal the window's start. The rule that drops an event ending there must
    // make an exception for zero length, or this one would never appear.
    EXPECT_EQ(1u, Expand(instant, Local(2025, 6, 2, 8), Local(2025, 6, 3)).size());
}

// ---- against libical and recurring-ical-events ----------------------------------------------------------

// A parsed answer, released with its holder.
struct Json {
    // Null when the text is not JSON. Jansson's getters then give null or size 0, so a bad answer
    // shows up at the size checks. Values fetched from it are borrowed and live only as long as
    // this holder.
    json_t *v;
    explicit Json(const std::string &text) : v(json_loads(text.c_str(), 0, nullptr)) {}
    ~Json() { json_decref(v); }
    // A copy would release the same reference twice.
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

// Runs the peer script under its __main__ name with a bare argv, passes the request along and
// returns what the run answers. The path is joined at compile time, so VESK_SOURCE_DIR must be a
// string literal.
std::string Check(const std::string &request)
{
    return Test_RunPython("import runpy,sys\nsys.argv=['x']\nrunpy.run_path('" VESK_SOURCE_DIR
                          "/tests/peers/ical_check.py', run_name='__main__')\n",
                          request);
}

// Reads a compact wall time such as 20250101T000000. The widths in the format split the digits,
// which have no separators. The instant follows the current zone.
int64_t WallMs(const char *wall)
{
    int y, mo, d, h, mi, s;
    std::sscanf(wall, "%4d%2d%2dT%2d%2d%2d", &y, &mo, &d, &h, &mi, &s);
    return DeviceCalendarRRule_LocalInstant(y, mo - 1, d, h, mi, s);
}

class RRuleZoneTest : public RRuleTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(RRuleZoneTest, RandomRulesExpandAsLibicalAndRecurringIcalEventsDo)
{
    if (!Test_PythonHas("recurring_ical_events"))
        TEST_PEER_MISSING() << "python3-recurring-ical-events is missing";
    std::string why;
    if (IcalPeer_Program(&why).empty())
        TEST_PEER_MISSING() << why;
    // Must come before the parsing, WallMs and Text below, which all have to use the zone that is
    // also named in the request.
    ScopedTZ here(GetParam());
    const Json generated(Check(R"({"mode":"random","seed":5,"count":300})"));
    json_t *cases = json_object_get(generated.v, "cases");
    ASSERT_EQ(300u, json_array_size(cases));
    // libical, one run over every file.
    std::vector<std::string> files;
    // The file number is the case's index, and the next loop relies on that to pair files[i] with
    // case i.
    for (size_t i = 0; i < json_array_size(cases); i++) {
        json_t *c = json_array_get(cases, i);
        const std::string path = Test_TempDir() + "/rule-" + std::to_string(i) + ".ics";
        ASSERT_TRUE(Test_WriteFile(path, json_string_value(json_object_get(c, "ics"))));
        files.push_back(path);
    }
    int failures = 0;
    for (size_t i = 0; i < json_array_size(cases) && failures < 10; i++) {
        json_t *c = json_array_get(cases, i);
        int code = -1;
        const std::string lib =
            IcalPeer_Run({"expand", json_string_value(json_object_get(c, "from")), json_string_value(json_object_get(c, "to")), files[i]}, &code);
        ASSERT_EQ(0, code);
        const Json line(lib);
        // Stores libical's list in the case, so the script receives it together with the rule.
        // json_object_set takes a reference of its own, which is needed because the holder of this
        // answer ends with the iteration.
        json_object_set(c, "libical", json_object_get(line.v, "occ"));
    }
    // The capital O adds a reference to cases. With a small o the json_decref below would release
    // the array that generated still owns and the later loops read.
    json_t *req = json_pack("{s:s,s:s,s:O}", "mode", "expand", "zone", GetParam(), "cases", cases);
    const std::string answer = Check(Test_Compact(req));
    json_decref(req);
    const Json parsed(answer);
    json_t *expanded = json_object_get(parsed.v, "cases");
    // The loop below reads both arrays by the same index, so their sizes must agree. The start of
    // the answer is shown because an answer that is no JSON counts as size 0.
    ASSERT_EQ(json_array_size(cases), json_array_size(expanded)) << answer.substr(0, 500);
    size_t occurrences = 0;
    // Ends once ten differences have been reported; one case can add two, one for each peer.
    for (size_t i = 0; i < json_array_size(cases) && failures < 10; i++) {
        json_t *c = json_array_get(cases, i), *x = json_array_get(expanded, i);
        const char *ics = json_string_value(json_object_get(c, "ics"));
        DeviceCalendarEvent e;
        ASSERT_EQ(0, DeviceCalendarIcs_Parse(&e, ics, std::strlen(ics), "k", GetParam()));
        // The parse can succeed while the rule is refused, so the rule is checked separately;
        // otherwise a refused rule would be reported as a difference in expansion.
        ASSERT_EQ(1, e.ruleValid) << ics;
        std::vector<int64_t> mine;
        for (const DeviceCalendarOccurrence &o : Expand(e, WallMs(json_string_value(json_object_get(c, "from"))),
                                                        WallMs(json_string_value(json_object_get(c, "to")))))
            mine.push_back(o.start);
        occurrences += mine.size();
        for (const char *peer : {"libical", "rie"}) {
            std::vector<int64_t> theirs;
            json_t *list = json_object_get(x, peer);
            for (size_t k = 0; k < json_array_size(list); k++)
                theirs.push_back(json_integer_value(json_array_get(list, k)));
            // Compares order and duplicates as well as the instants themselves.
            if (mine != theirs) {
                std::string a, b;
                for (int64_t t : mine)
                    a += Text(t) + ", ";
                for (int64_t t : theirs)
                    b += Text(t) + ", ";
                ADD_FAILURE() << peer << " differs for\n" << ics << "unit:  " << a.substr(0, 600) << "\n" << peer
                              << ": " << b.substr(0, 600);
                failures++;
            }
        }
    }
    // Guards against an empty success: if all three sides returned nothing, every comparison would
    // hold. 300 cases must average more than ten occurrences each.
    EXPECT_GT(occurrences, 3000u) << "the rules have occurrences to compare";
}

INSTANTIATE_TEST_SUITE_P(Zones, RRuleZoneTest,
                         ::testing::Values("Europe/Stockholm", "America/New_York", "Australia/Lord_Howe"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // GoogleTest allows no slash in a parameter name, so the zone cannot
                             // serve as its own. The index follows the order in Values; a fourth
                             // zone would need its own name here, or it would become a second
                             // LordHowe.
                             return std::string(info.index == 0 ? "Stockholm" : info.index == 1 ? "NewYork" : "LordHowe");
                         });

// Where the unit differs from the peers by design, and where the peers
// differ from each other, each case with what each one gives.
TEST_F(RRuleTest, TheDeliberateDifferencesFromThePeers)
{
    if (!Test_PythonHas("recurring_ical_events"))
        TEST_PEER_MISSING() << "python3-recurring-ical-events is missing";
    std::string why;
    if (IcalPeer_Program(&why).empty())
        TEST_PEER_MISSING() << why;
    // In the 20MO case the first Monday of 2025 is 6 January, and 19 weeks later is 19 May,
    // DTSTART itself. The unit and recurring-ical-events therefore show only that day, while
    // libical goes on to 18 May 2026.
    struct Case {
        const char *name;
        const char *lines;  // DTSTART and RRULE
        int n;
        const char *unit, *libical, *rie;
    } cases[] = {
        {"a DTSTART off its rule: the unit gives it first and counts it toward COUNT, libical leaves it out, "
         "recurring-ical-events adds it without counting it",
         "DTSTART:20250304T083000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=3\r\n", 9,
         "2025-03-04 08:30 TU, 2025-03-05 08:30 WE, 2025-03-10 08:30 MO",
         "2025-03-05 08:30 WE, 2025-03-10 08:30 MO, 2025-03-12 08:30 WE",
         "2025-03-04 08:30 TU, 2025-03-05 08:30 WE, 2025-03-10 08:30 MO, 2025-03-12 08:30 WE"},
        {"a yearly BYDAY without BYMONTH stays in DTSTART's month in the unit, and takes every such day of the year "
         "in both peers",
         "DTSTART:20250106T080000\r\nRRULE:FREQ=YEARLY;BYDAY=MO;COUNT=6\r\n", 6,
         "2025-01-06 08:00 MO, 2025-01-13 08:00 MO, 2025-01-20 08:00 MO, 2025-01-27 08:00 MO, 2026-01-05 08:00 MO, "
         "2026-01-12 08:00 MO",
         "2025-01-06 08:00 MO, 2025-01-13 08:00 MO, 2025-01-20 08:00 MO, 2025-01-27 08:00 MO, 2025-02-03 08:00 MO, "
         "2025-02-10 08:00 MO",
         "2025-01-06 08:00 MO, 2025-01-13 08:00 MO, 2025-01-20 08:00 MO, 2025-01-27 08:00 MO, 2025-02-03 08:00 MO, "
         "2025-02-10 08:00 MO"},
        {"an ordinal beyond five (here the 20th Monday of the year) never matches in the unit, nor in "
         "recurring-ical-events; libical takes the 20th Monday of each year",
         "DTSTART:20250519T080000\r\nRRULE:FREQ=YEARLY;BYDAY=20MO;COUNT=2\r\n", 2, "2025-05-19 08:00 MO",
         "2025-05-19 08:00 MO, 2026-05-18 08:00 MO", "2025-05-19 08:00 MO"},
        {"a yearly BYMONTHDAY without BYMONTH takes every month in the unit and recurring-ical-events; libical "
         "keeps DTSTART's month",
         "DTSTART:20250415T080000\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=15;COUNT=3\r\n", 3,
         "2025-04-15 08:00 TU, 2025-05-15 08:00 TH, 2025-06-15 08:00 SU",
         "2025-04-15 08:00 TU, 2026-04-15 08:00 WE, 2027-04-15 08:00 TH",
         "2025-04-15 08:00 TU, 2025-05-15 08:00 TH, 2025-06-15 08:00 SU"},
        {"a DTSTART in the skipped hour: the unit keeps the wall time DTSTART became (03:30), the peers the one "
         "written (02:30)",
         "DTSTART:20250330T023000\r\nRRULE:FREQ=DAILY;COUNT=2\r\n", 2, "2025-03-30 03:30 SU, 2025-03-31 03:30 MO",
         "2025-03-30 03:30 SU, 2025-03-31 02:30 MO", "2025-03-30 03:30 SU, 2025-03-31 02:30 MO"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All three read this same text. libical gets it as a file, so the event is wrapped in a
        // full calendar.
        const std::string ics = std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n") + c.lines +
                                "END:VEVENT\r\nEND:VCALENDAR\r\n";
        DeviceCalendarEvent e;
        ASSERT_EQ(0, DeviceCalendarIcs_Parse(&e, ics.data(), ics.size(), "k", "Europe/Stockholm"));
        std::string unit;
        int k = 0;
        // The unit's window opens in 1970 and the peers' in 2025. As each DTSTART lies in 2025 and
        // both windows close on 1 January 2028, they cover the same occurrences.
        for (const DeviceCalendarOccurrence &o : Expand(e, 0, Local(2028, 1, 1)))
            if (k++ < c.n)
                unit += (unit.empty() ? "" : ", ") + Text(o.start);
        EXPECT_EQ(c.unit, unit);
        // Each case overwrites the same file, which works because libical's run is over before the
        // next case begins.
        const std::string path = Test_TempDir() + "/difference.ics";
        ASSERT_TRUE(Test_WriteFile(path, ics));
        int code = -1;
        const Json lib(IcalPeer_Run({"expand", "20250101T000000", "20280101T000000", path}, &code));
        // The O adds a reference to the list, which lib still owns and releases at the end of the
        // iteration.
        json_t *one = json_pack("{s:s,s:s,s:s,s:O}", "ics", ics.c_str(), "from", "20250101T000000", "to",
                                "20280101T000000", "libical", json_object_get(lib.v, "occ"));
        // The small o hands one over to the request, so releasing req frees both and one needs no
        // release of its own.
        json_t *req = json_pack("{s:s,s:s,s:[o]}", "mode", "expand", "zone", "Europe/Stockholm", "cases", one);
        const Json answer(Check(Test_Compact(req)));
        json_decref(req);
        json_t *x = json_array_get(json_object_get(answer.v, "cases"), 0);
        for (const auto &[peer, expected] : {std::pair{"libical", c.libical}, std::pair{"rie", c.rie}}) {
            std::string got;
            json_t *list = json_object_get(x, peer);
            // Takes up to n + 1 entries, one more than expected, so that a peer giving an extra
            // occurrence fails the comparison instead of being cut to fit.
            for (size_t i = 0; i < json_array_size(list) && (int)i < c.n + 1; i++)
                got += (got.empty() ? "" : ", ") + Text(json_integer_value(json_array_get(list, i)));
            EXPECT_EQ(expected, got) << peer;
        }
    }
}

}  // namespace
