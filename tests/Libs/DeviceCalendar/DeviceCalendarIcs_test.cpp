// ctest-labels: unit
// Calendar event files: the text rules, the reader's forms, limits and
// results, the writer's escaping and folding, and both against outside
// readers and writers: python3-icalendar and libical (tests/peers/ical_peer.c)
// read the files the unit writes, and the unit reads the files icalendar
// writes as icalendar itself does.

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/WAllocator.h"
#include "tests/peers/ical_Peers.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace {

// Serves both as the zone handed to the reader and as the process zone through ScopedTZ, so the
// two agree in every test.
constexpr const char kZone[] = "Europe/Stockholm";

// An event file around the VEVENT's lines (CR LF ends).
std::string Ics(const std::vector<std::string> &lines)
{
    // Neither UID nor DTSTART is added here. A case that leaves them out is testing how the reader
    // treats their absence.
    std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n";
    for (const std::string &l : lines)
        s += l + "\r\n";
    return s + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

int Parse(DeviceCalendarEvent &e, const std::string &text, const char *fallback = "file-key", const char *zone = kZone)
{
    // The size goes along with the pointer, so a NUL inside the text reaches the reader instead of
    // ending it.
    return DeviceCalendarIcs_Parse(&e, text.data(), text.size(), fallback, zone);
}

bool AllZero(const DeviceCalendarEvent &e)
{
    // Looks at the record as raw bytes, the unused tails of its texts included, so it passes only
    // when everything was cleared.
    const auto *b = (const unsigned char *)&e;
    for (size_t i = 0; i < sizeof e; i++)
        if (b[i])
            return false;
    return true;
}

// Local ms of a wall time in the test's zone, through Python's zoneinfo
// (fold=0), so that the reader's conversions meet an outside one.
int64_t Zoneinfo(const char *wall, int fold = 0)
{
    // fold chooses between the two readings of a repeated hour. For a skipped hour, fold 0 applies
    // the offset from before the change.
    const std::string out = Test_RunPython(
        "from datetime import datetime\nfrom zoneinfo import ZoneInfo\n"
        "d=datetime.strptime('" + std::string(wall) + "','%Y%m%dT%H%M%S').replace(tzinfo=ZoneInfo('" + kZone +
        "'),fold=" + std::to_string(fold) + ")\nprint(int(d.timestamp()*1000))");
    // stoll throws when Python printed no number, which fails the test instead of comparing
    // against a made-up value.
    return std::stoll(out);
}

// Checks around every test that the count of live allocations returns to where it began.
class IcsTest : public ::testing::Test {
protected:
    void SetUp() override { live = g_WAllocator_Test.live; }
    void TearDown() override { EXPECT_EQ(live, g_WAllocator_Test.live); }
    // A member, so the zone is set before SetUp runs and restored after TearDown.
    ScopedTZ zone{kZone};
    int32_t live = 0;
};

// ---- text rules ----------------------------------------------------------------------------------

TEST_F(IcsTest, TrimAndKeywordsFollowTheirCharacterSets)
{
    struct TrimCase {
        const char *text, *kept;
    } trims[] = {
        {" \t\r\nX\x0b\x0c", "X"},
        {"\xC2\xA0X\xE3\x80\x80", "X"},                         // no-break space, ideographic space
        {"\xEF\xBB\xBF\xE2\x80\xAF" "a b\xE2\x81\x9F\xE2\x80\xA8", "a b"},  // BOM, narrow nbsp .. line separator
        {"\xE1\x9A\x80\xE2\x80\x8A" "x" "\xE2\x80\x80", "x"},
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},               // a zero-width space is no white space
    };
    for (const TrimCase &c : trims) {
        // Trim moves the pointer and shortens the length in place without touching the bytes. The
        // result is therefore read with both, not as a C string.
        const char *t = c.text;
        size_t n = std::strlen(t);
        DeviceCalendarIcs_Trim(&t, &n);
        EXPECT_EQ(std::string(c.kept), std::string(t, n));
    }
    // Some letters grow in upper case: sharp s becomes SS and the ffi ligature FFI, so FF is a
    // prefix of it but not the whole. The literals are split where the next letter is a hex digit,
    // which would otherwise join the escape before it.
    struct KeywordCase {
        const char *text, *keyword;
        int whole, prefix;
    } keys[] = {
        {"dtstart", "DTSTART", 1, 1},
        {"DT\xC5\xBFTART", "DTSTART", 1, 1},        // long s
        {"STRA\xC3\x9F" "E", "STRASSE", 1, 1},      // sharp s
        {"\xEF\xAC\x81LE", "FILE", 1, 1},           // fi ligature
        {"\xC4\xB1" "d", "ID", 1, 1},               // dotless i
        {"\xEF\xAC\x83", "FF", 0, 1},               // ffi: the keyword ends inside the expansion
        {"begin:vevent", "BEGIN:", 0, 1},
        {"B\xC3\xA9GIN", "BEGIN", 0, 0},            // any other letter above ASCII fails
        {"DTSTAR", "DTSTART", 0, 0},
    };
    for (const KeywordCase &k : keys) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(k.whole, DeviceCalendarIcs_UpperEquals(k.text, std::strlen(k.text), k.keyword));
        // The last argument of 1 asks for a prefix match. DTSTAR fails even so, because the text
        // must cover the whole keyword.
        EXPECT_EQ(k.prefix, DeviceCalendarIcs_UpperCompare(k.text, std::strlen(k.text), k.keyword, 1));
    }
}

// ---- reading ----------------------------------------------------------------------------------------

TEST_F(IcsTest, EveryStartFormAndItsEnd)
{
    // Without a usable end, a timed event lasts one hour and an all-day event runs to the next
    // local midnight. A negative duration or an end before the start counts as unusable, but a
    // duration of zero is kept. A foreign TZID is flagged and its wall time is taken as the
    // device's own.
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        int form;
        // The all-day week across the autumn change ends at local midnight and so lasts 169 hours,
        // not 168. In the skipped-hour case 02:30 means the instant shown as 03:30, and the end
        // comes one hour after it.
        int64_t start, end;
        uint8_t allDay;
        // The missing UID is left out of this value, because none of the cases has one and the
        // comparison below masks that flag.
        uint32_t flags;
        const char *tzid;
    } cases[] = {
        {"floating", {"DTSTART:20250602T080000"}, DeviceCalendarIcs_Time_Floating, Zoneinfo("20250602T080000"),
         Zoneinfo("20250602T090000"), 0, 0, ""},
        {"utc", {"DTSTART:20250602T080000Z", "DTEND:20250602T083000Z"}, DeviceCalendarIcs_Time_Utc, 1748851200000,
         1748853000000, 0, 0, ""},
        {"a date without VALUE=DATE", {"DTSTART:20250602"}, DeviceCalendarIcs_Time_Floating,
         Zoneinfo("20250602T000000"), Zoneinfo("20250602T010000"), 0, 0, ""},
        {"all day", {"DTSTART;VALUE=DATE:20250602"}, DeviceCalendarIcs_Time_Date, Zoneinfo("20250602T000000"),
         Zoneinfo("20250603T000000"), 1, 0, ""},
        {"device zone, quoted, another case", {"DTSTART;TZID=\"europe/stockholm\":20250602T080000"},
         DeviceCalendarIcs_Time_DeviceZone, Zoneinfo("20250602T080000"), Zoneinfo("20250602T090000"), 0, 0,
         "europe/stockholm"},
        {"another zone", {"DTSTART;TZID=America/New_York:20250602T080000"}, DeviceCalendarIcs_Time_OtherZone,
         Zoneinfo("20250602T080000"), Zoneinfo("20250602T090000"), 0, DeviceCalendarIcs_Flag_ForeignTzid,
         "America/New_York"},
        {"a quoted TZID holding a colon", {"DTSTART;TZID=\"Odd:Zone\";X-A=1:20250602T080000"},
         DeviceCalendarIcs_Time_OtherZone, Zoneinfo("20250602T080000"), Zoneinfo("20250602T090000"), 0,
         DeviceCalendarIcs_Flag_ForeignTzid, "Odd:Zone"},
        {"duration of zero", {"DTSTART:20250602T080000Z", "DURATION:PT0S"}, DeviceCalendarIcs_Time_Utc,
         1748851200000, 1748851200000, 0, 0, ""},
        {"duration of minus an hour", {"DTSTART:20250602T080000Z", "DURATION:-PT1H"}, DeviceCalendarIcs_Time_Utc,
         1748851200000, 1748854800000, 0, 0, ""},
        {"duration P1W2DT3H4M5S", {"DTSTART:20250602T080000Z", "duration:p1w2dt3h4m5s"},
         DeviceCalendarIcs_Time_Utc, 1748851200000, 1748851200000 + ((9 * 24 + 3) * 3600 + 4 * 60 + 5) * 1000ll, 0,
         0, ""},
        {"a week, all day, across the autumn change", {"DTSTART;VALUE=DATE:20251022", "DURATION:P1W"},
         DeviceCalendarIcs_Time_Date, Zoneinfo("20251022T000000"), Zoneinfo("20251029T000000"), 1, 0, ""},
        {"an end before the start", {"DTSTART:20250602T080000Z", "DTEND:20250602T070000Z"},
         DeviceCalendarIcs_Time_Utc, 1748851200000, 1748854800000, 0, 0, ""},
        {"a skipped hour, zoned and local", {"DTSTART;TZID=Europe/Stockholm:20250330T023000"},
         DeviceCalendarIcs_Time_DeviceZone, Zoneinfo("20250330T023000"), Zoneinfo("20250330T033000") + 3600000, 0, 0,
         "Europe/Stockholm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceCalendarEvent e;
        ASSERT_EQ(0, Parse(e, Ics(c.lines)));
        EXPECT_EQ(c.form, e.startForm);
        EXPECT_EQ(c.start, e.start);
        EXPECT_EQ(c.end, e.end);
        EXPECT_EQ(c.allDay, e.allDay);
        // Masks one flag only, so any other unexpected flag still fails the case.
        EXPECT_EQ(c.flags, e.flags & ~(uint32_t)DeviceCalendarIcs_Flag_UidMissing);
        EXPECT_STREQ(c.tzid, e.tzid);
    }
    // The repeated hour: local wall time takes the earlier instant, a TZID
    // of the device's zone the later one.
    DeviceCalendarEvent e;
    ASSERT_EQ(0, Parse(e, Ics({"DTSTART:20251026T023000", "RECURRENCE-ID;TZID=Europe/Stockholm:20251026T023000"})));
    // 02:30 comes twice that night, at 00:30 UTC and at 01:30 UTC. The two checks must differ by
    // exactly one hour.
    EXPECT_EQ(Zoneinfo("20251026T023000", 0), e.start);
    EXPECT_EQ(Zoneinfo("20251026T023000", 1), e.recurrenceId);
    // The presence of RECURRENCE-ID is what marks the event as an override of one occurrence.
    EXPECT_EQ(1, e.isOverride);
}

TEST_F(IcsTest, ResultsLeaveTheRecordClearedAndEachLimitHolds)
{
    // -5 covers both a missing and an unreadable DTSTART. A UID that is too long or holds a NUL is
    // refused with -6, whereas a long summary is cut and accepted. The NUL case gives its length
    // of 7, since the literal would otherwise end at the NUL.
    struct Case {
        const char *name;
        std::string text;
        int result;
    } cases[] = {
        {"too long", std::string(8193, ' '), -2},
        {"no VEVENT", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", -4},
        {"no END:VEVENT", "BEGIN:VEVENT\r\nDTSTART:20250602T080000Z\r\n", -4},
        {"no DTSTART", Ics({"UID:x"}), -5},
        {"a lower-case z", Ics({"DTSTART:20250602T080000z"}), -5},
        {"a UID of 256 bytes", Ics({"UID:" + std::string(256, 'u'), "DTSTART:20250602T080000Z"}), -6},
        {"a UID with a NUL", Ics({std::string("UID:a\0b", 7), "DTSTART:20250602T080000Z"}), -6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceCalendarEvent e;
        // Filled with a non-zero pattern, so the check below proves that the reader cleared the
        // record and did not merely leave it alone.
        std::memset(&e, 0x5a, sizeof e);
        EXPECT_EQ(c.result, Parse(e, c.text));
        EXPECT_TRUE(AllZero(e));
    }
    EXPECT_EQ(-1, DeviceCalendarIcs_Parse(nullptr, "x", 1, nullptr, nullptr));
    DeviceCalendarEvent e;
    EXPECT_EQ(-1, DeviceCalendarIcs_Parse(&e, nullptr, 0, nullptr, nullptr));

    // The first VEVENT only; nested components and other properties skipped;
    // folded lines, lone CRs, the DTSTART spelled with a long s.
    const std::string two = "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nDTSTART:19700101T000000\r\nEND:VTIMEZONE\r\n"
                            "BEGIN:VEVENT\r\nUID:fir\r\n st\rDT\xC5\xBFTART:20250602T080000Z\r\n"
                            "BEGIN:VALARM\r\nBEGIN:X-INNER\r\nSUMMARY:inner\r\nEND:X-INNER\r\nSUMMARY:alarm\r\n"
                            "END:VALARM\r\nSUMMARY:Fi\r\n\trst\r\nX-OTHER;A=\"x:y\":z\r\nno colon here\r\nEND:VEVENT\r\n"
                            "BEGIN:VEVENT\r\nUID:second\r\nDTSTART:20260101T000000Z\r\nEND:VEVENT\r\n";
    ASSERT_EQ(0, Parse(e, two));
    // The line break and the one space or tab after it are the fold and vanish, so "fir" and "st"
    // join without a gap.
    EXPECT_STREQ("first", e.uid);
    EXPECT_STREQ("First", e.summary);
    // The time comes from the VEVENT, not from the DTSTART of the VTIMEZONE before it, and the
    // second event has no effect.
    EXPECT_EQ(1748851200000, e.start);
    EXPECT_EQ(0u, e.flags);

    // A missing UID takes the fallback.
    ASSERT_EQ(0, Parse(e, Ics({"DTSTART:20250602T080000Z"}), "the-key"));
    EXPECT_STREQ("the-key", e.uid);
    // The flag tells a caller that the UID is borrowed from the fallback and was not in the file.
    EXPECT_EQ((uint32_t)DeviceCalendarIcs_Flag_UidMissing, e.flags);
}

TEST_F(IcsTest, ExclusionsSummaryHeatAndSource)
{
    // RRULE must stay at index 2, because it is erased by position further down.
    std::vector<std::string> lines = {"UID:x", "DTSTART:20250101T080000Z", "RRULE:FREQ=DAILY"};
    // i counts down so that the dates arrive in falling order and the reader has to sort them.
    // Every one of the 35 lines repeats 1 March, so the list also holds duplicates.
    for (int i = 69; i >= 0; i -= 2)
        lines.push_back("EXDATE:202501" + std::string(i / 2 + 1 < 10 ? "0" : "") + std::to_string(i / 2 + 1) +
                        "T080000Z,20250301T080000Z");
    // The unreadable value in the middle is passed over and does not end the list: 2 April after
    // it is still found.
    lines.push_back("EXDATE;VALUE=DATE:20250401,bad,20250402");
    DeviceCalendarEvent e;
    ASSERT_EQ(0, Parse(e, Ics(lines)));
    // Fewer than 64 different dates were given, so repeated dates are kept and count towards the
    // limit.
    EXPECT_EQ(64, e.exdateCount) << "70 given plus two dates";
    EXPECT_TRUE(e.flags & DeviceCalendarIcs_Flag_ExdatesDropped);
    // Less or equal, because duplicates stand side by side after sorting.
    for (int i = 1; i < e.exdateCount; i++)
        EXPECT_LE(e.exdates[i - 1], e.exdates[i]);
    // An exclusion given as a date counts as local midnight of that day. Being the latest, it also
    // shows that the early dates are the ones dropped.
    EXPECT_EQ(Zoneinfo("20250402T000000"), e.exdates[63]) << "the latest are kept";
    // Takes out the RRULE alone; the exclusions stay in the text.
    lines.erase(lines.begin() + 2);
    ASSERT_EQ(0, Parse(e, Ics(lines)));
    EXPECT_EQ(0, e.exdateCount) << "no rule, no exclusions";
    EXPECT_EQ(0u, e.flags & DeviceCalendarIcs_Flag_ExdatesDropped);

    // Halves round away from zero: 21.5 gives 22 and -2.5 gives -3. Values outside -1000 to 1000
    // are clamped and flagged, and text that is no number gives 0 with its own flag.
    struct Heat {
        const char *value;
        int32_t heat;
        uint32_t flags;
    } heats[] = {
        {"21.5", 22, 0}, {"-2.5", -3, 0}, {"21.49", 21, 0}, {"+7", 7, 0}, {"1500", 1000, DeviceCalendarIcs_Flag_HeatClamped},
        {"-99999999999999", -1000, DeviceCalendarIcs_Flag_HeatClamped}, {"5.", 0, DeviceCalendarIcs_Flag_HeatInvalid},
        {"warm", 0, DeviceCalendarIcs_Flag_HeatInvalid}, {"", 0, DeviceCalendarIcs_Flag_HeatInvalid},
    };
    for (const Heat &h : heats) {
        SCOPED_TRACE(h.value);
        ASSERT_EQ(0, Parse(e, Ics({"UID:x", "DTSTART:20250101T080000Z", std::string("X-VESK-HEAT: ") + h.value})));
        EXPECT_EQ(h.heat, e.heat);
        // The UID is given here, so the flags can be compared whole.
        EXPECT_EQ(h.flags, e.flags);
    }
    ASSERT_EQ(0, Parse(e, Ics({"UID:x", "DTSTART:20250101T080000Z", "X-VESK-SOURCE: bas ",
                               "SUMMARY:a\\,b\\;c\\\\d\\ne\\Nf\\"})));
    // " bas " counts as BAS: the value is trimmed and its case ignored.
    EXPECT_EQ(1, e.fromBas);
    // Both \n and \N become a line break, and a lone backslash at the end stays as it is.
    EXPECT_STREQ("a,b;c\\d\ne\nf\\", e.summary);
    // 127 ASCII bytes and a two-byte letter: the cut may not split it.
    ASSERT_EQ(0, Parse(e, Ics({"UID:x", "DTSTART:20250101T080000Z", "SUMMARY:" + std::string(127, 'a') + "\xC3\xA5zz"})));
    // 127 letters and the two-byte å make 129 bytes, one more than the 128 that fit. The letter
    // goes as a whole, leaving 127.
    EXPECT_EQ(127u, std::strlen(e.summary));
    EXPECT_TRUE(e.flags & DeviceCalendarIcs_Flag_SummaryCut);
    // A rule text of 300 bytes is kept cut; the rule is read whole.
    const std::string rule = "FREQ=WEEKLY;BYDAY=" + std::string(280, ' ') + "MO";
    ASSERT_EQ(0, Parse(e, Ics({"UID:x", "DTSTART:20250106T080000Z", "RRULE:" + rule})));
    EXPECT_EQ(255u, std::strlen(e.ruleText));
    EXPECT_TRUE(e.flags & DeviceCalendarIcs_Flag_RuleTextCut);
    // The weekday stands in the last 2 of the 300 bytes, past the 255 that are kept, so a valid
    // rule proves that it was read from the full text.
    EXPECT_EQ(1, e.ruleValid);
    ASSERT_EQ(0, Parse(e, Ics({"UID:x", "DTSTART:20250106T080000Z", "RRULE:FREQ=HOURLY"})));
    // hasRule and ruleValid are separate, so an event whose rule is not supported can be told from
    // one that does not repeat.
    EXPECT_EQ(1, e.hasRule);
    EXPECT_EQ(0, e.ruleValid);
    EXPECT_EQ((uint32_t)DeviceCalendarIcs_Flag_RuleUnsupported, e.flags);
}

// ---- writing ----------------------------------------------------------------------------------------------

std::string Written(const DeviceCalendarIcsWriteEvent &w, size_t capacity = 4096, int *result = nullptr)
{
    // At least one byte, so data() can be read even when the capacity is 0. The x filling shows
    // whether the writer really put an empty text there.
    std::vector<char> out(capacity ? capacity : 1, 'x');
    // A marker: the writer has to set the length on failure too, to 0, as the check below demands.
    size_t length = 99;
    const int r = DeviceCalendarIcs_Write(&w, out.data(), capacity, &length);
    if (result)
        *result = r;
    EXPECT_EQ(r == 0 ? std::strlen(out.data()) : 0u, length);
    // For a buffer that is too small (-2) the text is returned, as it must be empty. Other
    // failures give the word instead, since the buffer is not read for them.
    return r == 0 || r == -2 ? std::string(out.data()) : "refused";
}

TEST_F(IcsTest, TheWriterEscapesFoldsAndRefuses)
{
    // Holds every character that needs escaping. The CR LF pair must come out as a single \n.
    const DeviceCalendarIcsProperty extra[] = {{"X-VESK-ROOM", "Hall 1, east; \\ wing\r\nnext"}};
    DeviceCalendarIcsWriteEvent w{"booking-1", 1748840000000, 1748851200000, 1748854800000, "a,b;c\\d", 21, 1, extra, 1};
    // The whole file is compared, so the order of the lines is fixed too, with the extra property
    // last. The stamp is 11200 s before the start: 08:00:00 minus 3:06:40 is 04:53:20.
    EXPECT_EQ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quib//VeskCore DeviceCalendar//EN\r\nCALSCALE:GREGORIAN\r\n"
              "BEGIN:VEVENT\r\nUID:booking-1\r\nDTSTAMP:20250602T045320Z\r\nDTSTART:20250602T080000Z\r\n"
              "DTEND:20250602T090000Z\r\nSUMMARY:a\\,b\\;c\\\\d\r\nX-VESK-SOURCE:BAS\r\nX-VESK-HEAT:21\r\n"
              "X-VESK-ROOM:Hall 1\\, east\\; \\\\ wing\\nnext\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
              Written(w));

    // 100 ASCII characters: 75 octets, then a line that begins with a space.
    const std::string hundred(100, 'h');
    w = {"u", 0, 1000, 2000, hundred.c_str(), 0, 0, nullptr, 0};
    const std::string text = Written(w);
    const size_t at = text.find("SUMMARY:");
    // "SUMMARY:" takes 8 octets, so 67 letters fill the first line to 75 and 33 follow. The 5
    // further octets are the CR LF and space of the fold and the closing CR LF.
    EXPECT_EQ("SUMMARY:" + hundred.substr(0, 67) + "\r\n " + hundred.substr(67) + "\r\n", text.substr(at, 8 + 100 + 5));
    // Two-byte letters never split across a fold.
    std::string letters;
    for (int i = 0; i < 60; i++)
        letters += "\xC3\xA5";
    // The event holds a pointer, so letters must stay unchanged until Written returns.
    w.summary = letters.c_str();
    const std::string folded = Written(w);
    // After "SUMMARY:" 67 octets remain, an odd number, so a fold at exactly 75 would cut a letter
    // in two. A byte of the form 10xxxxxx right after the fold would show that.
    for (size_t p = 0; (p = folded.find("\r\n ", p)) != std::string::npos; p += 3)
        EXPECT_NE(0x80, (unsigned char)folded[p + 3] & 0xC0) << "a continuation byte after a fold at " << p;
    // Measures every line without its CR LF. The space that opens a continued line counts towards
    // the 75.
    for (size_t start = 0, end; (end = folded.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 75u);

    static const DeviceCalendarIcsProperty kLowerName[] = {{"x-a", "v"}};
    // Each event has one fault and is otherwise writable. The two time limits are exact: the first
    // millisecond of the year 10000 and the last one before the year 1.
    struct Refused {
        const char *name;
        DeviceCalendarIcsWriteEvent event;
    } refused[] = {
        {"end equal to start", {"u", 0, 1000, 1000, nullptr, 0, 0, nullptr, 0}},
        {"a uid ending in a space", {"u ", 0, 1000, 2000, nullptr, 0, 0, nullptr, 0}},
        {"a uid with a control byte", {"u\x01", 0, 1000, 2000, nullptr, 0, 0, nullptr, 0}},
        {"an end in the year 10000", {"u", 0, 1000, 253402300800000, nullptr, 0, 0, nullptr, 0}},
        {"properties counted, none given", {"u", 0, 1000, 2000, nullptr, 0, 0, nullptr, 1}},
        {"a property name in lower case", {"u", 0, 1000, 2000, nullptr, 0, 0, kLowerName, 1}},
        {"a start before the year 1", {"u", 0, -62135596800001, 2000, nullptr, 0, 0, nullptr, 0}},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        int result = 0;
        // 4096 bytes are ample, so the refusal comes from the event and not from the buffer.
        EXPECT_EQ("refused", Written(r.event, 4096, &result));
        EXPECT_EQ(-1, result);
    }
    // One byte too small: -2 and the empty text.
    w = {"u", 0, 1000, 2000, "s", 0, 0, nullptr, 0};
    // The text and its terminator. With one byte less the text would fit but not be ended, and
    // that already counts as too small.
    const size_t need = Written(w).size() + 1;
    int result = 0;
    EXPECT_EQ("", Written(w, need - 1, &result));
    EXPECT_EQ(-2, result);
    EXPECT_NE("", Written(w, need, &result));
    EXPECT_EQ(0, result);

    // Before 1970 the writer writes the proleptic UTC time, which reads back.
    w = {"old", -86400000, -86399000, -86398000, nullptr, 0, 0, nullptr, 0};
    const std::string old = Written(w);
    // -86399000 ms is one second after midnight on 31 December 1969. Dividing towards zero would
    // give a wrong day or time for such negative values.
    EXPECT_NE(std::string::npos, old.find("DTSTART:19691231T000001Z\r\n"));
    DeviceCalendarEvent e;
    ASSERT_EQ(0, Parse(e, old));
    EXPECT_EQ(-86399000, e.start);
    EXPECT_EQ(-86398000, e.end);
}

// ---- against the outside readers and writers --------------------------------------------------------

TEST_F(IcsTest, FilesTheUnitWritesReadTheSameInIcalendarAndLibical)
{
    // Both outside readers are needed, so the test stops before writing anything if one of them is
    // absent.
    if (!Test_PythonHas("icalendar"))
        TEST_PEER_MISSING() << "python3-icalendar is missing";
    std::string why;
    if (IcalPeer_Program(&why).empty())
        TEST_PEER_MISSING() << why;
    // Long enough to be folded, with letters above ASCII, all the escaped characters and a line
    // break, so unfolding and unescaping are both tested in the other readers.
    const std::string summary = "Styrelsemöte; kaffe, kaka \\ " + std::string(80, 'x') + "\nrad två";
    const DeviceCalendarIcsProperty extra[] = {{"X-VESK-ROOM", "Sal 1, öst"}};
    // The second event has no summary, no source and a negative heat, and lasts exactly one day.
    const DeviceCalendarIcsWriteEvent events[] = {
        {"b-1", 1748840000000, 1748851200000, 1748854800000, summary.c_str(), 21, 1, extra, 1},
        {"b-2@example.org", 1767225600000, 1767225600000, 1767312000000, nullptr, -3, 0, nullptr, 0},
    };
    std::string texts = "[";
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(events); i++) {
        char out[4096];
        size_t n = 0;
        ASSERT_EQ(0, DeviceCalendarIcs_Write(&events[i], out, sizeof out, &n));
        // The libical program reads files, while the Python script gets the same texts inside its
        // JSON request.
        const std::string path = Test_TempDir() + "/written-" + std::to_string(i) + ".ics";
        ASSERT_TRUE(Test_WriteFile(path, std::string(out, n)));
        files.push_back(path);
        // jansson does the quoting, so the CR LF pairs and backslashes of the file survive inside
        // the JSON array.
        json_t *s = json_string(out);
        texts += (i ? "," : "") + Test_Compact(s);
        json_decref(s);
    }
    texts += "]";
    // The script runs under the name __main__, so it behaves as if started from the command line
    // and takes its request from standard input.
    const std::string py = Test_RunPython("import runpy,sys\nsys.argv=['x']\nrunpy.run_path('" VESK_SOURCE_DIR
                                          "/tests/peers/ical_check.py', run_name='__main__')\n",
                                          std::string(R"({"mode":"read","zone":")") + kZone + R"(","texts":)" + texts + "}");
    json_t *read = json_loads(py.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, read) << py;
    std::vector<std::string> args = {"parse"};
    args.insert(args.end(), files.begin(), files.end());
    int code = -1;
    const std::string lib = IcalPeer_Run(args, &code);
    ASSERT_EQ(0, code) << lib;
    // Offset into the program's output, which holds one JSON object per line in the order of the
    // files.
    size_t line = 0;
    for (size_t i = 0; i < std::size(events); i++) {
        SCOPED_TRACE(events[i].uid);
        // A borrowed reference, valid until read is released at the end. The object l below is
        // owned and released in every round.
        json_t *ev = json_array_get(json_object_get(read, "events"), i);
        EXPECT_EQ(events[i].uid, std::string(json_string_value(json_object_get(ev, "uid"))));
        EXPECT_EQ(events[i].start, json_integer_value(json_object_get(ev, "start")));
        EXPECT_EQ(events[i].end, json_integer_value(json_object_get(ev, "end")));
        // An event without a summary must read back as an empty text, not as a missing value.
        EXPECT_EQ(events[i].summary ? events[i].summary : "", std::string(json_string_value(json_object_get(ev, "summary"))));
        const size_t next = lib.find('\n', line);
        json_t *l = json_loads(lib.substr(line, next - line).c_str(), 0, nullptr);
        line = next + 1;
        ASSERT_NE(nullptr, l);
        EXPECT_EQ(events[i].uid, std::string(json_string_value(json_object_get(l, "uid"))));
        // 16 characters such as 20250602T080000Z and the terminator.
        char start[17], end[17];
        DeviceCalendarIcs_FormatUtc(events[i].start, start);
        DeviceCalendarIcs_FormatUtc(events[i].end, end);
        // The program reports the wall time without the Z and tells UTC by a separate flag, so the
        // first 15 characters are compared here and the flag on its own.
        EXPECT_EQ(std::string(start, 15), json_string_value(json_object_get(json_object_get(l, "start"), "wall")));
        EXPECT_EQ(std::string(end, 15), json_string_value(json_object_get(json_object_get(l, "end"), "wall")));
        EXPECT_TRUE(json_is_true(json_object_get(json_object_get(l, "start"), "utc")));
        EXPECT_EQ(events[i].summary ? events[i].summary : "", std::string(json_string_value(json_object_get(l, "summary"))));
        EXPECT_EQ(std::to_string(events[i].heat), json_string_value(json_object_get(l, "heat")));
        EXPECT_EQ(events[i].fromBas ? "BAS" : "", std::string(json_string_value(json_object_get(l, "source"))));
        json_decref(l);
    }
    json_decref(read);
}

TEST_F(IcsTest, FilesIcalendarWritesReadAsIcalendarReadsThem)
{
    if (!Test_PythonHas("icalendar"))
        TEST_PEER_MISSING() << "python3-icalendar is missing";
    const std::string run = "import runpy,sys\nsys.argv=['x']\nrunpy.run_path('" VESK_SOURCE_DIR
                            "/tests/peers/ical_check.py', run_name='__main__')\n";
    json_t *written = json_loads(Test_RunPython(run, std::string(R"({"mode":"write","zone":")") + kZone + "\"}").c_str(), 0, nullptr);
    json_t *texts = json_object_get(written, "texts");
    // jansson gives size 0 for a null array, so a failed write run ends the test here. The bound
    // also keeps the loop below from passing on an empty list.
    ASSERT_GE(json_array_size(texts), 7u);
    // The O format takes a further reference to texts, so releasing req leaves the array that
    // written owns intact.
    json_t *req = json_pack("{s:s,s:s,s:O}", "mode", "read", "zone", kZone, "texts", texts);
    json_t *read = json_loads(Test_RunPython(run, Test_Compact(req)).c_str(), 0, nullptr);
    json_decref(req);
    ASSERT_NE(nullptr, read);
    for (size_t i = 0; i < json_array_size(texts); i++) {
        const char *text = json_string_value(json_array_get(texts, i));
        json_t *want = json_array_get(json_object_get(read, "events"), i);
        SCOPED_TRACE(text);
        DeviceCalendarEvent e;
        ASSERT_EQ(0, Parse(e, text));
        EXPECT_STREQ(json_string_value(json_object_get(want, "uid")), e.uid);
        EXPECT_EQ(json_integer_value(json_object_get(want, "start")), e.start);
        // icalendar reports no end when the file gives none. The unit fills in its default
        // instead: one hour, or a day for an all-day event.
        if (json_is_integer(json_object_get(want, "end")))
            EXPECT_EQ(json_integer_value(json_object_get(want, "end")), e.end);
        else
            EXPECT_EQ(e.start + (e.allDay ? 86400000 : 3600000), e.end) << "no end given: the unit's default";
        EXPECT_EQ(json_is_true(json_object_get(want, "allDay")), e.allDay == 1);
        const std::string summary = json_string_value(json_object_get(want, "summary"));
        // The unit may keep fewer than 128 bytes when a letter would be split, so only as much of
        // icalendar's summary is compared as the unit kept. The next check ties the cut flag to
        // the full length.
        EXPECT_EQ(summary.substr(0, 128).substr(0, std::strlen(e.summary)), e.summary);
        EXPECT_EQ(summary.size() > 128, (e.flags & DeviceCalendarIcs_Flag_SummaryCut) != 0);
        EXPECT_EQ(std::string(json_string_value(json_object_get(want, "rrule"))).empty(), e.hasRule == 0);
        // Every rule in these files must be one the unit supports, so having a rule and having a
        // valid one go together.
        EXPECT_EQ(e.hasRule, e.ruleValid);
        json_t *ex = json_object_get(want, "exdates");
        // ASSERT, because the loop below indexes both lists by the unit's count. The order must
        // agree as well as the values.
        ASSERT_EQ(json_array_size(ex), (size_t)e.exdateCount);
        for (int k = 0; k < e.exdateCount; k++)
            EXPECT_EQ(json_integer_value(json_array_get(ex, (size_t)k)), e.exdates[k]);
    }
    // texts and want are borrowed from these two objects, so they are released only after the last
    // comparison.
    json_decref(read);
    json_decref(written);
}

}  // namespace
