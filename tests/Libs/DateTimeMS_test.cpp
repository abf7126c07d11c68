// Tests of DateTimeMS: epoch, UTC and local calendar time of one moment.
//
// Local times are checked against Python's zoneinfo in several zones, across
// the skipped and the repeated hour of daylight saving.

#include "Libs/DateTimeMS.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One zone east of UTC, one west, and one south of the equator, where spring comes in October. The
// sign of the offset and the order of the two yearly changes both vary between them.
const char *const kZones[] = {"Europe/Stockholm", "America/New_York", "Australia/Sydney"};

// CaptureWrite appends here and SetUp empties the list. Nothing empties it within a test, so
// Logged also finds lines from earlier steps of the same test.
std::vector<std::string> s_logLines;

void CaptureWrite(VLog_Sink *, const VLog_Record *record)
{
    // The level's name, a space and the text form one line, the shape Logged is asked for ("ERR
    // DateTimeMS_SetTM: ..."). The text is copied, so the line does not depend on the record's
    // lifetime.
    s_logLines.push_back(std::string(VLog_LevelString(record->level)) + " " + record->text);
}

// Static storage keeps the pointer given to VLog_AddSink in SetUp valid until VLog_Shutdown in
// TearDown.
VLog_Sink s_captureSink = {"capture", VLOG_TRC, CaptureWrite, nullptr, nullptr};

// A signed 32-bit time_t ends at second 2147483647, in January 2038. Tests that go past it ask
// here whether to skip the case or to expect a refusal.
bool Has64BitTime()
{
    return sizeof(time_t) >= 8;
}

// Runs a Python program over input lines and returns its output lines.
std::vector<std::string> Python(const std::string &program, const std::string &input)
{
    // Starts at -1 so that a run which never reports an exit code fails the check below.
    int exitCode = -1;
    const std::string out = Test_RunPython(program, input, &exitCode);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failure the lines still go back, so callers check their number before indexing.
    EXPECT_EQ(exitCode, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Python's view of an instant: "zone ms" in, the local and the UTC text with
// milliseconds, weekday (Sunday 0), day of year (0 based) and dst flag out.
const char kPythonInstant[] = R"(
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
for line in sys.stdin:
    zone, ms = line.split()
    ms = int(ms)
    u = datetime.fromtimestamp(ms // 1000, timezone.utc)
    d = u.astimezone(ZoneInfo(zone))
    f = lambda x: x.strftime("%Y-%m-%d %H:%M:%S") + ".%03d" % (ms % 1000)
    print("%s|%s|%d|%d|%d" % (f(d), f(u), (d.weekday() + 1) % 7,
                              d.timetuple().tm_yday - 1, 1 if d.dst() else 0))
)";

// Python's epoch seconds of a local wall time: "zone y m d H M S" in (a day
// past the end of the month carries into the next), the instants of the
// first (fold 0) and the second (fold 1) reading out.
const char kPythonLocal[] = R"(
import sys
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo
for line in sys.stdin:
    zone, y, m, d, H, M, S = line.split()
    day = date(int(y), int(m), 1) + timedelta(days=int(d) - 1)
    z = ZoneInfo(zone)
    t = [datetime(day.year, day.month, day.day, int(H), int(M), int(S), tzinfo=z, fold=f)
         for f in (0, 1)]
    print(int(t[0].timestamp()), int(t[1].timestamp()))
)";

// The day may run past the end of the month. AddDaysKeepsTheWallTimeAcrossTransitions builds 32
// March, which both kPythonLocal and DateTimeMS_New carry into 1 April.
struct LocalTime {
    const char *zone;
    int y, m, d, hh, mm, ss;
};

std::string LocalLine(const LocalTime &t)
{
    // Large enough for the 16-character zone names used here, six ints of at most 11 characters
    // with their spaces, the newline and the terminator: 90 bytes.
    char line[128];
    snprintf(line, sizeof line, "%s %d %d %d %d %d %d\n", t.zone, t.y, t.m, t.d, t.hh, t.mm, t.ss);
    return line;
}

// The two readings Python gives a local wall time (equal unless the time
// falls in a skipped or a repeated hour).
std::vector<std::pair<int64_t, int64_t>> PythonLocal(const std::vector<LocalTime> &times)
{
    // All times go to one Python run, one per line, so the answers come back in the same order and
    // out[i] belongs to times[i].
    std::string input;
    for (const LocalTime &t : times)
        input += LocalLine(t);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const std::string &line : Python(kPythonLocal, input)) {
        // Zeros stand in for whatever sscanf fails to read, so a malformed line gives a wrong but
        // defined pair.
        long long a = 0;
        long long b = 0;
        EXPECT_EQ(sscanf(line.c_str(), "%lld %lld", &a, &b), 2);
        out.emplace_back(a, b);
    }
    EXPECT_EQ(out.size(), times.size());
    // The size check above does not stop the test. Padding with zero pairs keeps expected[i] in
    // bounds for callers that loop over their own list.
    out.resize(times.size());
    return out;
}

// The transitions of 2024: spring (skipped hour) and autumn (repeated hour)
// in local wall time, with a time inside the changing hour.
struct Transition {
    const char *zone;
    int springMonth, springDay, autumnMonth, autumnDay;
    // The hour itself is named, not the moment of the change.
    int springHour, autumnHour;  // a wall hour that is skipped / repeated
};
// New York goes back from 02:00 to 01:00, so its repeated hour is 1; the other two go back from
// 03:00 to 02:00 and repeat hour 2. Sydney's spring change comes later in the year than its autumn
// change.
const Transition kTransitions[] = {
    {"Europe/Stockholm", 3, 31, 10, 27, 2, 2},
    {"America/New_York", 3, 10, 11, 3, 2, 1},
    {"Australia/Sydney", 10, 6, 4, 7, 2, 2},
};

// Compares the whole record byte by byte. A text emptied by its first byte alone would not pass,
// because the rest of its array counts too.
bool IsZero(const DateTimeMS &dt)
{
    const DateTimeMS zero{};
    return memcmp(&dt, &zero, sizeof dt) == 0;
}

// Gives a test a known start: zone flag set, process zone UTC, empty log with the capturing sink
// attached. Tests that need another zone or an unset flag change these themselves, and TearDown
// puts them back.
class DateTimeMSTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // While this flag is 0, DateTimeMS_SetEpoch answers -1, and so does what builds on it, as
        // BeforeTheTimeZoneIsApplied shows.
        g_VeskCore.timezoneApplied = 1;
        UseZone("UTC");
        // Emptied before the sink is attached, so no line of the previous test can satisfy Logged.
        s_logLines.clear();
        VLog_Initialize();
        VLog_AddSink(&s_captureSink);
    }

    void TearDown() override
    {
        VLog_Shutdown();
        g_VeskCore.timezoneApplied = 0;
        // TZ belongs to the whole process, so a zone left set here would reach code that runs
        // after this test.
        UseZone("UTC");
    }

    static void UseZone(const char *tz)
    {
        // Changing the environment is not enough: the C library reads TZ into its own state in
        // tzset, and localtime_r is not required to do that by itself.
        setenv("TZ", tz, 1);
        tzset();
    }

    static bool Logged(const std::string &line)
    {
        // The whole line must match, level included. A changed wording or another inner error code
        // in a message therefore fails the test.
        for (const std::string &l : s_logLines)
            if (l == line)
                return true;
        return false;
    }
};

}  // namespace

TEST_F(DateTimeMSTest, SetEpochFillsBothZones)
{
    DateTimeMS dt;
    // 1999 ms is 1 s and 999 ms. The full texts carry the milliseconds, while the separate time
    // texts stop at the seconds.
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1999), 0);
    EXPECT_STREQ(dt.utcText, "1970-01-01 00:00:01.999");
    EXPECT_STREQ(dt.utcDate, "1970-01-01");
    EXPECT_STREQ(dt.utcTime, "00:00:01");
    EXPECT_STREQ(dt.localText, "1970-01-01 00:00:01.999");
    EXPECT_EQ(dt.epochMs, 1999u);
    // 1 January 1970 was a Thursday, which is 4 when Sunday is 0.
    EXPECT_EQ(dt.utcTm.tm_wday, 4);

    UseZone("America/New_York");
    // The same record is filled again under the new zone. At five hours behind UTC the local half
    // falls on the day before, in 1969, which is allowed because the epoch itself is not negative.
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1999), 0);
    EXPECT_STREQ(dt.localText, "1969-12-31 19:00:01.999");
    EXPECT_STREQ(dt.localDate, "1969-12-31");
    EXPECT_STREQ(dt.localTime, "19:00:01");
    EXPECT_STREQ(dt.utcText, "1970-01-01 00:00:01.999");
}

// Instants around the transitions, at the 32-bit limit, on leap days and at
// the end of year 9999, in every zone, as Python's zoneinfo sees them.
TEST_F(DateTimeMSTest, SetEpochMatchesZoneinfo)
{
    // The last instant lies 12 hours before the end of 9999 in UTC, so Sydney, 11 hours ahead in
    // December, still has a four-digit year. The transition instants added below carry 7 ms, which
    // tests the zero padding to ".007".
    std::vector<uint64_t> instants = {0, 1999, 951782400000ull, 1709622489123ull,
                                      2147483647000ull, 2147483648000ull, 4107542400500ull,
                                      13574563200000ull, 253402257599999ull};
    // Each 2024 transition, one second and half an hour either side.
    for (const uint64_t t : {1711846800ull, 1729990800ull, 1710054000ull, 1730613600ull,
                             1728144000ull, 1712419200ull})
        for (const int64_t d : {-1800, -1, 0, 1, 1800})
            instants.push_back((uint64_t)((int64_t)t + d) * 1000 + 7);
    std::string input;
    std::vector<std::pair<const char *, uint64_t>> cases;
    for (const char *zone : kZones)
        for (const uint64_t ms : instants) {
            // Skipping before both appends keeps cases and the input lines paired. The division
            // drops the milliseconds, so 2147483647.999 would still be accepted.
            if (!Has64BitTime() && ms / 1000 > 2147483647u)
                continue;
            cases.emplace_back(zone, ms);
            input += std::string(zone) + " " + std::to_string(ms) + "\n";
        }
    const std::vector<std::string> expected = Python(kPythonInstant, input);
    // ASSERT, because expected[i] is read below for every case.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].first) + " " + std::to_string(cases[i].second));
        UseZone(cases[i].first);
        DateTimeMS dt;
        ASSERT_EQ(DateTimeMS_SetEpoch(&dt, cases[i].second), 0);
        char line[512];
        // The same layout that kPythonInstant prints, so one string comparison covers both texts,
        // the weekday, the day of year and the summer time flag. C promises only a positive
        // tm_isdst for summer time, hence the reduction to 0 or 1.
        snprintf(line, sizeof line, "%s|%s|%d|%d|%d", dt.localText, dt.utcText, dt.localTm.tm_wday,
                 dt.localTm.tm_yday, dt.localTm.tm_isdst > 0 ? 1 : 0);
        EXPECT_EQ(line, expected[i]);
        // The short texts must be slices of the full one: characters 0 to 9 are the date, 11 to 18
        // the time, and the rest is the milliseconds.
        EXPECT_EQ(std::string(dt.localDate), std::string(dt.localText, 10));
        EXPECT_EQ(std::string(dt.localTime), std::string(dt.localText + 11, 8));
        EXPECT_EQ(std::string(dt.utcDate), std::string(dt.utcText, 10));
        EXPECT_EQ(std::string(dt.utcTime), std::string(dt.utcText + 11, 8));
    }
}

// The unit's default zone string follows the same rules as Europe/Stockholm.
TEST_F(DateTimeMSTest, PosixZoneString)
{
    // The last second before and the first second after each change of 2024. In spring the local
    // clock goes from 01:59:59 to 03:00:00, in autumn from 02:59:59 to 02:00:00.
    for (const uint64_t s : {1711846799ull, 1711846800ull, 1729990799ull, 1729990800ull}) {
        UseZone("Europe/Stockholm");
        DateTimeMS a;
        ASSERT_EQ(DateTimeMS_SetEpoch(&a, s * 1000), 0);
        // In POSIX strings a negative offset lies east of UTC, so CET-1 is one hour ahead. M3.5.0
        // is the last Sunday of March, and each change is given in the local time that holds just
        // before it.
        UseZone("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
        DateTimeMS b;
        ASSERT_EQ(DateTimeMS_SetEpoch(&b, s * 1000), 0);
        EXPECT_STREQ(a.localText, b.localText);
    }
}

TEST_F(DateTimeMSTest, InstantsTheRecordCannotHold)
{
    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1000), 0);
    // A copy of a valid record. The refused calls below must leave dt byte for byte equal to it.
    const DateTimeMS before = dt;
    if (Has64BitTime()) {
        // The last millisecond the four-digit year allows. It is accepted because the local zone
        // is still UTC here.
        ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 253402300799999ull), 0);
        EXPECT_STREQ(dt.utcText, "9999-12-31 23:59:59.999");
        // The accepted call above changed dt, so it is put back before the refusals are compared.
        dt = before;
        // Year 10000 does not fit the four-digit texts, in either zone.
        EXPECT_EQ(DateTimeMS_SetEpoch(&dt, 253402300800000ull), -2);
        UseZone("Australia/Sydney");
        // The instant accepted under UTC is refused here: the UTC half still fits, but in Sydney
        // it is already 1 January 10000.
        EXPECT_EQ(DateTimeMS_SetEpoch(&dt, 253402300799999ull), -2);
    } else {
        EXPECT_EQ(DateTimeMS_SetEpoch(&dt, 2147483648000ull), -2);
    }
    EXPECT_EQ(DateTimeMS_SetEpoch(&dt, UINT64_MAX), -2);
    // One comparison covers every refusal since the record was last known, so none of them may
    // have written even a part of it.
    EXPECT_EQ(memcmp(&dt, &before, sizeof dt), 0);
    EXPECT_EQ(DateTimeMS_SetEpoch(nullptr, 0), -3);
}

TEST_F(DateTimeMSTest, BeforeTheTimeZoneIsApplied)
{
    DateTimeMS dt;
    // Filled while the flag is still set, so that there is an old time which a refused call could
    // wrongly leave standing or damage.
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1709622489123ull), 0);
    const DateTimeMS before = dt;
    g_VeskCore.timezoneApplied = 0;

    EXPECT_EQ(DateTimeMS_SetEpoch(&dt, 1000), -1);
    EXPECT_EQ(DateTimeMS_AddSeconds(&dt, 1), -1);
    EXPECT_EQ(DateTimeMS_AddDays(&dt, 1), -1);
    // A field of -1 keeps its value, and the last argument chooses UTC (1) or local time (0).
    // DateTimeMS_Set answers -1 for each failure tested in this file; the inner code appears only
    // in the log line.
    EXPECT_EQ(DateTimeMS_Set(&dt, 2020, -1, -1, -1, -1, -1, 1), -1);
    EXPECT_EQ(memcmp(&dt, &before, sizeof dt), 0);
    EXPECT_TRUE(Logged("ERR DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: -1"));

    // Holds text beforehand to show that a failed format empties the buffer, so a caller that
    // ignores the result prints nothing stale.
    char buffer[32] = "junk";
    EXPECT_EQ(DateTimeMS_FormatLocalDateTime(1000, buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "");

    // Clear reports the failure, yet the record is all zero afterwards. It does not keep the old
    // time as the Set and Add calls do.
    EXPECT_EQ(DateTimeMS_Clear(&dt), -1);
    EXPECT_TRUE(IsZero(dt));
    // Refilled before the next call, since IsZero would otherwise pass on what Clear left behind.
    dt = before;
    DateTimeMS_Now(&dt);
    EXPECT_TRUE(IsZero(dt));  // no old time passes for the present one
    dt = before;
    EXPECT_EQ(DateTimeMS_New(&dt, 2024, 1, 1, 0, 0, 0, 1), -1);
    EXPECT_TRUE(IsZero(dt));

    // Parsing does not wait for the zone.
    EXPECT_EQ(DateTimeMS_Parse(&dt, "2024-03-05 07:08:09", 1), 0);
    // The text has no milliseconds, so the epoch ends in 000 where the record before had 123.
    EXPECT_EQ(dt.epochMs, 1709622489000u);
}

TEST_F(DateTimeMSTest, NowAndClear)
{
    DateTimeMS dt;
    DateTimeMS_Now(&dt);
    // The wall clock is the test's own and starts at a fixed moment, so the present time can be
    // compared exactly.
    EXPECT_EQ(dt.epochMs, kTestWallStartMs);
    EXPECT_STREQ(dt.utcText, "2026-01-01 00:00:00.000");
    EXPECT_EQ(DateTimeMS_Clear(&dt), 0);
    EXPECT_EQ(dt.epochMs, 0u);
    // With the zone applied, a cleared record is the epoch with its texts filled in, not a block
    // of zero bytes.
    EXPECT_STREQ(dt.utcText, "1970-01-01 00:00:00.000");
    EXPECT_EQ(DateTimeMS_Clear(nullptr), -3);
}

TEST_F(DateTimeMSTest, SetChangesTheGivenFields)
{
    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1709622489123ull), 0);  // 2024-03-05 07:08:09.123
    // Zero is a value and -1 means keep, so only the seconds are named here. The milliseconds are
    // dropped as well: .123 becomes .000.
    ASSERT_EQ(DateTimeMS_Set(&dt, -1, -1, -1, -1, -1, 0, 0), 0);
    EXPECT_STREQ(dt.localText, "2024-03-05 07:08:00.000");

    // Fields out of range carry instead of failing. In the 2023 row 61 s is 1 min 1 s, 61 + 1 min
    // is 1 h 2 min, and 25 + 1 h is 02:00 the next day: 2023-03-06 02:02:01.
    struct Row {
        int32_t y, mo, d, h, mi, s;
        uint8_t zone;
        const char *expected;  // utcText
    } rows[] = {
        {-1, 2, 30, -1, -1, -1, 1, "2024-03-01 07:08:00.000"},  // day 30 of February carries
        {-1, 13, -1, -1, -1, -1, 1, "2025-01-05 07:08:00.000"},  // month 13 is next January
        {-1, -1, 0, -1, -1, -1, 1, "2024-02-29 07:08:00.000"},   // day 0: last of the month before
        {2023, -1, -1, 25, 61, 61, 1, "2023-03-06 02:02:01.000"},
        {2040, 1, 1, 0, 0, 0, 1, "2040-01-01 00:00:00.000"},   // past the 32-bit limit
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.expected);
        if (!Has64BitTime() && row.y >= 2038)
            continue;
        // Every row starts again from 2024-03-05 07:08:00, so the fields it keeps do not depend on
        // the row before.
        ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1709622480000ull), 0);
        ASSERT_EQ(DateTimeMS_Set(&dt, row.y, row.mo, row.d, row.h, row.mi, row.s, row.zone), 0);
        EXPECT_STREQ(dt.utcText, row.expected);
    }
    if (Has64BitTime()) {
        ASSERT_EQ(DateTimeMS_Set(&dt, 2040, 1, 1, 0, 0, 0, 1), 0);
        EXPECT_EQ(dt.epochMs, 2208988800000ull);
    }

    // Before 1970: logged and clamped to the epoch.
    ASSERT_EQ(DateTimeMS_Set(&dt, 1960, 1, 1, 0, 0, 0, 1), 0);
    // The call succeeds although the date was lost; the warning in the log is the one sign of it
    // checked here.
    EXPECT_EQ(dt.epochMs, 0u);
    // From 1960 to 1970 there are 3653 days, three of them leap days, and 3653 times 86400 is
    // 315619200.
    EXPECT_TRUE(Logged("WRN SetTM: Non-positive epoch (-315619200), clamping to 0"));

    // Beyond year 9999: refused, record unchanged.
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1709622480000ull), 0);
    const DateTimeMS before = dt;
    // Too late a date is refused, where too early a one is clamped. The caller sees -1, and the -2
    // from DateTimeMS_SetEpoch is in the log.
    EXPECT_EQ(DateTimeMS_Set(&dt, 10000, 1, 1, 0, 0, 0, 1), -1);
    EXPECT_EQ(memcmp(&dt, &before, sizeof dt), 0);
    EXPECT_TRUE(Logged("ERR DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: -2"));
    EXPECT_EQ(DateTimeMS_Set(nullptr, 1, 1, 1, 1, 1, 1, 1), -1);
}

// A local wall time in the skipped or the repeated hour gets one of the two
// readings Python gives it, and its UTC half matches that reading.
TEST_F(DateTimeMSTest, SetAndParseLocalTimesAroundTransitions)
{
    std::vector<LocalTime> times;
    for (const Transition &t : kTransitions) {
        // Minutes 0 and 59 are the edges of the changing hour, where a wrong boundary would show
        // first.
        for (int minute : {0, 30, 59}) {
            times.push_back({t.zone, 2024, t.springMonth, t.springDay, t.springHour, minute, 15});
            times.push_back({t.zone, 2024, t.autumnMonth, t.autumnDay, t.autumnHour, minute, 15});
        }
        // Two hours on, the wall time is outside the changing hour and has one reading. Here the
        // checks below are exact.
        times.push_back({t.zone, 2024, t.springMonth, t.springDay, t.springHour + 2, 0, 0});
        times.push_back({t.zone, 2024, t.autumnMonth, t.autumnDay, t.autumnHour + 2, 0, 0});
        times.push_back({t.zone, 2024, t.springMonth, t.springDay, 0, 0, 0});
    }
    const auto expected = PythonLocal(times);
    for (size_t i = 0; i < times.size(); ++i) {
        const LocalTime &t = times[i];
        SCOPED_TRACE(LocalLine(t));
        UseZone(t.zone);
        // Python answers in seconds. On 31 March, 02:30:15 in Stockholm does not exist: fold 0
        // applies the winter offset and gives 01:30:15 UTC, fold 1 the summer offset and gives
        // 00:30:15 UTC.
        const int64_t fold0 = expected[i].first * 1000;
        const int64_t fold1 = expected[i].second * 1000;

        DateTimeMS set;
        ASSERT_EQ(DateTimeMS_New(&set, t.y, t.m, t.d, t.hh, t.mm, t.ss, 0), 0);
        // Either reading is accepted, so the test does not fix which one the unit picks. Outside
        // the changing hours both are the same number.
        EXPECT_TRUE((int64_t)set.epochMs == fold0 || (int64_t)set.epochMs == fold1);

        char text[32];
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.y, t.m, t.d, t.hh, t.mm, t.ss);
        DateTimeMS parsed;
        ASSERT_EQ(DateTimeMS_Parse(&parsed, text, 0), 0);
        EXPECT_TRUE((int64_t)parsed.epochMs == fold0 || (int64_t)parsed.epochMs == fold1);
        EXPECT_STREQ(parsed.localText, text);  // the half read keeps its text

        DateTimeMS check;
        ASSERT_EQ(DateTimeMS_SetEpoch(&check, parsed.epochMs), 0);
        // The UTC text must belong to the epoch that was stored. Parsed texts have no
        // milliseconds, so the first 19 characters are compared.
        EXPECT_EQ(std::string(parsed.utcText), std::string(check.utcText, 19));
        // A skipped 02:30 keeps its text, but the broken-down hour must be one that exists: 3 by
        // the first reading, 1 by the second.
        EXPECT_EQ(parsed.localTm.tm_hour, check.localTm.tm_hour);  // normalised

        uint64_t epoch = 0;
        ASSERT_EQ(DateTimeMS_ParseLocalToEpoch(text, &epoch), 0);
        // Both parsers have to choose the same reading, or a time stored through one would differ
        // by an hour from the other.
        EXPECT_EQ(epoch, parsed.epochMs);
    }
}

// A day later keeps the wall time of day, also on days of 23 and 25 hours;
// 24 hours later does not. Checked in every zone against Python.
TEST_F(DateTimeMSTest, AddDaysKeepsTheWallTimeAcrossTransitions)
{
    std::vector<LocalTime> times;
    for (const Transition &t : kTransitions)
        for (int month : {t.springMonth, t.autumnMonth}) {
            // The offsets below may lead to day 0 or past the month's end in general; here they
            // reach 32 March at the most, which carries.
            const int day = month == t.springMonth ? t.springDay : t.autumnDay;
            for (int offset : {-1, 0, 1})
                for (int hour : {0, 12})
                    times.push_back({t.zone, 2024, month, day + offset, hour, 0, 0});
        }
    const auto expected = PythonLocal(times);
    // times come in groups of (day before, day, day after) for each hour.
    for (size_t i = 0; i + 4 < times.size(); i += 6) {
        // h selects midnight or noon. Six entries belong to one change, ordered by day and then
        // hour, so i + h is the day before, i + 2 + h the day of the change and i + 4 + h the day
        // after.
        for (size_t h = 0; h < 2; ++h) {
            const LocalTime &start = times[i + h];
            SCOPED_TRACE(LocalLine(start));
            UseZone(start.zone);
            DateTimeMS dt;
            ASSERT_EQ(DateTimeMS_New(&dt, start.y, start.m, start.d, start.hh, 0, 0, 0), 0);
            // Midnight and noon lie outside the changing hours, so the first reading is the only
            // one and can be demanded exactly.
            ASSERT_EQ((int64_t)dt.epochMs, expected[i + h].first * 1000);
            const DateTimeMS first = dt;
            ASSERT_EQ(DateTimeMS_AddDays(&dt, 1), 0);
            EXPECT_EQ((int64_t)dt.epochMs, expected[i + 2 + h].first * 1000);
            ASSERT_EQ(DateTimeMS_AddDays(&dt, 1), 0);
            EXPECT_EQ((int64_t)dt.epochMs, expected[i + 4 + h].first * 1000);
            ASSERT_EQ(DateTimeMS_AddDays(&dt, -2), 0);
            EXPECT_EQ(dt.epochMs, first.epochMs);
            // dt is back at its first value here. Hours count elapsed time, so the expected sum
            // ignores the change of the clocks that the day steps had to follow.
            ASSERT_EQ(DateTimeMS_AddHours(&dt, 48), 0);
            EXPECT_EQ(dt.epochMs, first.epochMs + 48 * 3600000ull);
        }
    }

    UseZone("Europe/Stockholm");
    DateTimeMS a;
    ASSERT_EQ(DateTimeMS_New(&a, 2024, 3, 31, 0, 0, 0, 0), 0);
    DateTimeMS b = a;
    ASSERT_EQ(DateTimeMS_AddDays(&b, 1), 0);
    EXPECT_STREQ(b.localText, "2024-04-01 00:00:00.000");
    // Diff is the second record minus the first. Midnight to midnight across the spring change is
    // 23 hours.
    EXPECT_EQ(DateTimeMS_Diff(&a, &b), 23 * 3600000);
    b = a;
    ASSERT_EQ(DateTimeMS_AddHours(&b, 24), 0);
    // 24 elapsed hours on a day of 23 end one hour into the next day.
    EXPECT_STREQ(b.localText, "2024-04-01 01:00:00.000");
    EXPECT_EQ(DateTimeMS_Diff(&b, &a), -24 * 3600000);
}

TEST_F(DateTimeMSTest, AddDaysAndMonths)
{
    UseZone("Europe/Stockholm");
    // Months are added to the month field and the date then carries, with no clamping to the
    // month's end. 31 January plus a month is 31 February: 2 March after 29 days, 3 March after
    // 28. Likewise, March minus 13 is month -10, February of the year before.
    struct Row {
        const char *name;
        int32_t y, m, d;
        bool months;
        // The count is 64 bits wide but its low 32 bits decide: 2^32 + 1 moves one day, -(2^32)
        // none.
        int64_t count;
        const char *expected;  // localDate
    } rows[] = {
        {"back across the month and the transition", 2024, 4, 5, false, -10, "2024-03-26"},
        {"back to day 0", 2024, 4, 5, false, -5, "2024-03-31"},
        {"only the low 32 bits count", 2024, 4, 5, false, (1ll << 32) + 1, "2024-04-06"},
        {"low 32 bits zero", 2024, 4, 5, false, -(1ll << 32), "2024-04-05"},
        {"a year of days", 2024, 1, 1, false, 366, "2025-01-01"},
        {"31 January + 1 month, leap year", 2024, 1, 31, true, 1, "2024-03-02"},
        {"31 January + 1 month", 2023, 1, 31, true, 1, "2023-03-03"},
        {"December + 1 month", 2024, 12, 15, true, 1, "2025-01-15"},
        {"back 13 months", 2024, 3, 15, true, -13, "2023-02-15"},
        {"back 3 months to month 0", 2024, 3, 15, true, -3, "2023-12-15"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DateTimeMS dt;
        // 13:45:10 is far from any changing hour, so the time text must come through every row
        // unchanged.
        ASSERT_EQ(DateTimeMS_New(&dt, row.y, row.m, row.d, 13, 45, 10, 0), 0);
        ASSERT_EQ(row.months ? DateTimeMS_AddMonths(&dt, row.count) : DateTimeMS_AddDays(&dt, row.count), 0);
        EXPECT_STREQ(dt.localDate, row.expected);
        EXPECT_STREQ(dt.localTime, "13:45:10");
    }

    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_New(&dt, 2024, 4, 5, 0, 0, 0, 0), 0);
    const DateTimeMS before = dt;
    EXPECT_EQ(DateTimeMS_AddDays(&dt, INT32_MAX), -1);  // the day field cannot hold it
    EXPECT_EQ(memcmp(&dt, &before, sizeof dt), 0);
    EXPECT_EQ(DateTimeMS_AddDays(nullptr, 1), -1);
    // The day and month steps answer -1 for a null record, as DateTimeMS_Set does, where the
    // second, minute and hour steps answer -3.
    EXPECT_EQ(DateTimeMS_AddMonths(nullptr, 1), -1);
}

TEST_F(DateTimeMSTest, AddSecondsMinutesHours)
{
    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1709622489123ull), 0);
    // These steps move the millisecond count itself, so .123 survives, unlike in DateTimeMS_Set.
    ASSERT_EQ(DateTimeMS_AddSeconds(&dt, 51), 0);
    EXPECT_STREQ(dt.utcText, "2024-03-05 07:09:00.123");
    ASSERT_EQ(DateTimeMS_AddMinutes(&dt, -9), 0);
    EXPECT_STREQ(dt.utcText, "2024-03-05 07:00:00.123");
    ASSERT_EQ(DateTimeMS_AddHours(&dt, -7), 0);
    EXPECT_STREQ(dt.utcText, "2024-03-05 00:00:00.123");

    // Before 1970 or past the range of the count: refused, record unchanged.
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 500), 0);
    const DateTimeMS before = dt;
    // 500 ms minus one second is negative. The step is refused here, not clamped to the epoch.
    EXPECT_EQ(DateTimeMS_AddSeconds(&dt, -1), -2);
    // This many hours overflows 64 bits when turned into milliseconds, so the range has to be
    // checked before the multiplication.
    EXPECT_EQ(DateTimeMS_AddHours(&dt, INT64_MAX), -2);
    EXPECT_EQ(DateTimeMS_AddMinutes(&dt, INT64_MIN), -2);
    EXPECT_EQ(memcmp(&dt, &before, sizeof dt), 0);
    EXPECT_EQ(DateTimeMS_AddSeconds(nullptr, 1), -3);

    DateTimeMS a;
    DateTimeMS b;
    ASSERT_EQ(DateTimeMS_SetEpoch(&a, 1000), 0);
    ASSERT_EQ(DateTimeMS_SetEpoch(&b, 500), 0);
    // 500 minus 1000 gives -500: the result is signed although the epochs are unsigned.
    EXPECT_EQ(DateTimeMS_Diff(&a, &b), -500);
    EXPECT_EQ(DateTimeMS_Diff(&b, &a), 500);
    // A null record gives 0, the same answer as two equal times.
    EXPECT_EQ(DateTimeMS_Diff(nullptr, &a), 0);
}

TEST_F(DateTimeMSTest, ParseFixedForms)
{
    // In these rows the error code follows the length of the text: 19 or 16 characters give -2, 10
    // give -3, 8 give -4, and other lengths -1. A time alone counts on 1970-01-01, so 07:08:09 is
    // 25689 s.
    struct Row {
        const char *text;
        uint8_t zone;
        int result;
        uint64_t epochMs;
        const char *utcText;
        const char *localText;
    } rows[] = {
        {"2024-03-05 07:08:09", 1, 0, 1709622489000ull, "2024-03-05 07:08:09", "2024-03-05 07:08:09"},
        {"2024-03-05 07:08", 0, 0, 1709622480000ull, "2024-03-05 07:08:00", "2024-03-05 07:08"},
        {"2024-03-05", 1, 0, 1709596800000ull, "2024-03-05 00:00:00", "2024-03-05 00:00:00"},
        {"07:08:09", 1, 0, 25689000ull, "1970-01-01 07:08:09", "1970-01-01 07:08:09"},
        {"2024-3-005", 1, 0, 1709596800000ull, "2024-3-005 00:00:00", "2024-03-05 00:00:00"},
        {"2024-13-01", 1, 0, 1735689600000ull, "2024-13-01 00:00:00", "2025-01-01 00:00:00"},
        {"1969-12-31", 1, 0, 0, "1969-12-31 00:00:00", "1969-12-31 00:00:00"},  // epoch cannot hold it
        {"24-1-1", 1, -1, 0, "", ""},
        {"", 1, -1, 0, "", ""},
        {"2024-03-05 07:08:09Z", 1, -1, 0, "", ""},
        {"2024-03-05 07:08:0x", 1, -2, 0, "", ""},
        {"2024-03-05T07:08:09", 1, -2, 0, "", ""},
        {"2024-03-05 07-08", 1, -2, 0, "", ""},
        {"2024-3-5 0007:08:09", 1, -2, 0, "", ""},  // the date is not the first ten characters
        {"2024-03-05 07:08:", 1, -1, 0, "", ""},
        {"2024-03-05 07::8", 0, -2, 0, "", ""},
        {"2024-03-0x", 1, -3, 0, "", ""},
        {"2024/03/05", 1, -3, 0, "", ""},
        {"+024-03-05", 1, -3, 0, "", ""},
        {"2024-03-5 ", 1, -3, 0, "", ""},
        {"ab:cd:ef", 1, -4, 0, "", ""},
        {"07-08-09", 0, -4, 0, "", ""},
        {"07:08:-9", 0, -4, 0, "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        DateTimeMS dt;
        ASSERT_EQ(DateTimeMS_Parse(&dt, row.text, row.zone), row.result);
        // After a refusal dt is not looked at, since it was never given a value before the call.
        if (row.result != 0)
            continue;
        EXPECT_EQ(dt.epochMs, row.epochMs);
        // The half named by the zone argument keeps the text as it was typed, even 2024-3-005. The
        // other half is written from the computed time.
        EXPECT_STREQ(dt.utcText, row.utcText);
        EXPECT_STREQ(dt.localText, row.localText);
    }

    // The half read keeps its texts, its broken-down time is normalised.
    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_Parse(&dt, "2024-13-01", 1), 0);
    EXPECT_STREQ(dt.utcDate, "2024-13-01");
    EXPECT_STREQ(dt.utcTime, "00:00:00");
    // tm_year counts from 1900 and tm_mon from 0, so month 13 of 2024 has become January 2025,
    // whose first day was a Wednesday.
    EXPECT_EQ(dt.utcTm.tm_year, 125);
    EXPECT_EQ(dt.utcTm.tm_mon, 0);
    EXPECT_EQ(dt.utcTm.tm_wday, 3);
    EXPECT_STREQ(dt.localDate, "2025-01-01");

    EXPECT_EQ(DateTimeMS_Parse(nullptr, "2024-03-05", 1), -1);
    EXPECT_EQ(DateTimeMS_Parse(&dt, nullptr, 1), -1);
}

TEST_F(DateTimeMSTest, ParseInOtherZones)
{
    UseZone("Europe/Stockholm");
    DateTimeMS dt;
    // In the skipped hour: five characters of time text, seconds 0.
    ASSERT_EQ(DateTimeMS_Parse(&dt, "2024-03-31 02:30", 0), 0);
    EXPECT_STREQ(dt.localTime, "02:30");
    EXPECT_STREQ(dt.localText, "2024-03-31 02:30");
    EXPECT_EQ(dt.localTm.tm_sec, 0);
    // Whichever reading is taken for the skipped time, the instant must lie on a whole minute.
    EXPECT_EQ(dt.epochMs % 60000, 0u);

    // A time alone on 1970-01-01 east of UTC lies before the epoch: both
    // halves are right, the epoch is 0, and the epoch parse refuses it.
    ASSERT_EQ(DateTimeMS_Parse(&dt, "00:30:00", 0), 0);
    EXPECT_STREQ(dt.utcText, "1969-12-31 23:30:00");
    EXPECT_EQ(dt.epochMs, 0u);
    // A marker value: a refused parse must leave the caller's epoch as it was.
    uint64_t epoch = 12345;
    EXPECT_EQ(DateTimeMS_ParseLocalToEpoch("00:30:00", &epoch), -7);
    EXPECT_EQ(epoch, 12345u);
    // 01:30 at one hour ahead of UTC is 00:30 UTC, 1800 s after the epoch and the first of these
    // times that can be held.
    ASSERT_EQ(DateTimeMS_ParseLocalToEpoch("01:30:00", &epoch), 0);
    EXPECT_EQ(epoch, 1800000u);
    EXPECT_EQ(DateTimeMS_ParseLocalToEpoch("1:30", &epoch), -1);
    EXPECT_EQ(DateTimeMS_ParseLocalToEpoch(nullptr, &epoch), -1);
    EXPECT_EQ(DateTimeMS_ParseLocalToEpoch("01:30:00", nullptr), -1);

    // The other half would need a five-digit year.
    UseZone("Australia/Sydney");
    EXPECT_EQ(DateTimeMS_Parse(&dt, "9999-12-31 23:00:00", 1), -6);
    UseZone("America/New_York");
    // -6 above is for a local half that cannot be written, -5 here for the UTC half: 23:00 in New
    // York is 04:00 UTC on 1 January 10000.
    EXPECT_EQ(DateTimeMS_Parse(&dt, "9999-12-31 23:00:00", 0), -5);
    if (Has64BitTime()) {
        ASSERT_EQ(DateTimeMS_Parse(&dt, "9999-12-31 18:00:00", 0), 0);
        EXPECT_STREQ(dt.utcText, "9999-12-31 23:00:00");
    }
}

TEST_F(DateTimeMSTest, ParseCustom)
{
    UseZone("Europe/Stockholm");
    DateTimeMS dt;
    // The zone suffix is not read: 13:00 local time.
    ASSERT_EQ(DateTimeMS_ParseCustom(&dt, "2024-05-01T13:00:00+02:00", 0, "%Y-%m-%dT%H:%M:%S"), 0);
    // The custom parser sets the time through DateTimeMS_SetTM, so its texts end in milliseconds,
    // unlike those of DateTimeMS_Parse.
    EXPECT_STREQ(dt.localText, "2024-05-01 13:00:00.000");
    EXPECT_STREQ(dt.utcText, "2024-05-01 11:00:00.000");

    // Fields the format does not name count as -1.
    ASSERT_EQ(DateTimeMS_ParseCustom(&dt, "2024-05-01 13:00", 1, "%Y-%m-%d %H:%M"), 0);
    // Seconds of -1 carry backwards: 13:00:-1 is 12:59:59.
    EXPECT_STREQ(dt.utcText, "2024-05-01 12:59:59.000");
    ASSERT_EQ(DateTimeMS_ParseCustom(&dt, "Wed, 01 may 2024", 1, "%a, %d %b %Y"), 0);
    // Hour, minute and second all count as -1, so midnight of 1 May loses 1 h, 1 min and 1 s and
    // becomes 22:58:59 the day before. The month name matched in lower case.
    EXPECT_STREQ(dt.utcText, "2024-04-30 22:58:59.000");

    // No match: the record is untouched.
    const DateTimeMS before = dt;
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "2024/05/01", 0, "%Y-%m-%d"), -1);
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt, nullptr, 0, "%Y"), -1);
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "2024", 0, nullptr), -1);
    EXPECT_EQ(DateTimeMS_ParseCustom(nullptr, "2024", 0, "%Y"), -1);
    EXPECT_EQ(memcmp(&dt, &before, sizeof dt), 0);

    // A time that cannot be set.
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "10000-01-02", 1, "%Y-%m-%d"), -2);  // 10000-01-01 22:58:59
    // The -1 in the log is the inner result. The caller gets -2, which separates a time that
    // cannot be set from a text that does not match (-1).
    EXPECT_TRUE(Logged("ERR DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: -1"));
    g_VeskCore.timezoneApplied = 0;
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "2024-05-01", 1, "%Y-%m-%d"), -2);
}

TEST_F(DateTimeMSTest, FormatLocalTexts)
{
    UseZone("Europe/Stockholm");
    const uint64_t midnight = 1711839600000ull;  // 2024-03-31 00:00:00 local
    char buffer[32];
    // Ten characters need an eleventh byte for the terminator; in the same way the 19 characters
    // further down need 20.
    EXPECT_EQ(DateTimeMS_FormatLocalDate(midnight, buffer, 10), -1);
    ASSERT_EQ(DateTimeMS_FormatLocalDate(midnight, buffer, 11), 0);
    EXPECT_STREQ(buffer, "2024-03-31");

    EXPECT_EQ(DateTimeMS_FormatLocalDateTime(midnight, buffer, 19), -1);
    ASSERT_EQ(DateTimeMS_FormatLocalDateTime(midnight, buffer, 20), 0);
    EXPECT_STREQ(buffer, "2024-03-31 00:00:00");

    // The date stands alone when the local time of day is 00:00:00, which is judged in the
    // device's zone and not in UTC.
    ASSERT_EQ(DateTimeMS_FormatLocalDateOrDateTime(midnight, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "2024-03-31");
    ASSERT_EQ(DateTimeMS_FormatLocalDateOrDateTime(midnight + 1000, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "2024-03-31 00:00:01");
    // Milliseconds past midnight still show the date alone.
    ASSERT_EQ(DateTimeMS_FormatLocalDateOrDateTime(midnight + 999, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "2024-03-31");
    // The date alone would fit in 19 bytes, but room for the long form is demanded whatever the
    // time.
    EXPECT_EQ(DateTimeMS_FormatLocalDateOrDateTime(midnight, buffer, 19), -1);
    EXPECT_EQ(DateTimeMS_FormatLocalDate(midnight, nullptr, 11), -1);

    strcpy(buffer, "junk");
    // -2 is what DateTimeMS_SetEpoch answers for this instant. The buffer is emptied, so the old
    // text does not pass for a date.
    EXPECT_EQ(DateTimeMS_FormatLocalDate(UINT64_MAX, buffer, sizeof buffer), -2);
    EXPECT_STREQ(buffer, "");
}
