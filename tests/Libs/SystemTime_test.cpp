// The system clocks: reads through the manual clock, setting the clock, the
// duration and epoch texts, and the UTC broken-down time conversion.

#include "Libs/SystemTime.h"

#include "Libs/Platform.h"
#include "Libs/wString.h"
#include "tests/support/TestZone.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Takes the date as it is written and stores what struct tm holds: years since 1900 and months
// from 0. Nothing is range-checked, and the conversion table below relies on that: Tm(2023, 13, 1)
// gives tm_mon 12, and Tm(2024, 0, 1) gives tm_mon -1.
struct tm Tm(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    // Fields without a parameter, such as tm_isdst, tm_wday and tm_yday, stay 0 instead of holding
    // stack garbage.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// The set flag is a global that outlives a test, and SetSystemTimeMS and SystemTime_CheckPeerTime
// both work with it, so it is cleared on both sides of each test. The fixture does not touch the
// manual clock: a test that needs another wall time sets it itself.
class SystemTimeTest : public ::testing::Test {
protected:
    void SetUp() override { g_SystemTimeMS_IsSet = 0; }
    void TearDown() override { g_SystemTimeMS_IsSet = 0; }
};

}  // namespace

// ---- reading ---------------------------------------------------------------------

TEST_F(SystemTimeTest, ReadsFollowTheManualClock)
{
    // Starts at a value the clock does not hold, so a call that returned the time without storing
    // it would be noticed.
    uint64_t out = 1;
    EXPECT_EQ(SystemTimeMS(&out), kTestWallStartMs);
    EXPECT_EQ(out, kTestWallStartMs);
    EXPECT_EQ(SystemTimeMS(nullptr), kTestWallStartMs);
    EXPECT_EQ(SystemMonotonicMS(&out), kTestMonoStartMs);
    EXPECT_EQ(out, kTestMonoStartMs);
    EXPECT_EQ(SystemTime(), (uint32_t)(kTestWallStartMs / 1000));
    EXPECT_EQ(SystemMonotonic(), (uint32_t)(kTestMonoStartMs / 1000));

    // One millisecond short of two seconds: truncation gives one more second, rounding would give
    // two. The whole-second expectations below hold only while both start constants are multiples
    // of 1000 ms.
    PlatformClock_Advance(1999);
    EXPECT_EQ(SystemTimeMS(nullptr), kTestWallStartMs + 1999);
    EXPECT_EQ(SystemMonotonicMS(nullptr), kTestMonoStartMs + 1999);
    // Whole seconds are truncated, not rounded.
    EXPECT_EQ(SystemTime(), (uint32_t)(kTestWallStartMs / 1000 + 1));
    EXPECT_EQ(SystemMonotonic(), (uint32_t)(kTestMonoStartMs / 1000 + 1));

    // After 2038 the whole seconds still fit the unsigned 32-bit form.
    PlatformClock_SetWall(4102444800123ull);  // 2100-01-01T00:00:00.123Z
    // The value lies above INT32_MAX (2147483647) but below UINT32_MAX (4294967295), so passing it
    // through a signed 32-bit type would break it. The 123 ms are dropped.
    EXPECT_EQ(SystemTime(), 4102444800u);
}

// ---- setting ---------------------------------------------------------------------

TEST_F(SystemTimeTest, SetWithinOneSecondLeavesTheClockAlone)
{
    struct Row {
        const char *name;
        int64_t delta;  // new time minus the clock
        // 1 means the clock was close enough and was left alone, 0 that it was stepped.
        int result;
    };
    // The limit is exclusive: a difference of 999 ms is tolerated in either direction, and 1000 ms
    // already causes a step.
    const Row rows[] = {
        {"999 ms ahead", 999, 1},   {"999 ms behind", -999, 1}, {"same time", 0, 1},
        {"1000 ms ahead", 1000, 0}, {"1000 ms behind", -1000, 0}, {"a year ahead", 31536000000, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A row that steps the clock would otherwise move the starting point of the next one. The
        // step record is cleared after the wall time is put back, so that it covers only the call
        // under test.
        PlatformClock_SetWall(kTestWallStartMs);
        g_PlatformClockSteps = {0, 0, 0};
        g_SystemTimeMS_IsSet = 0;
        // The sum is formed in signed arithmetic because delta may be negative; the result goes
        // back to the unsigned type that the call takes.
        const uint64_t wanted = (uint64_t)((int64_t)kTestWallStartMs + row.delta);
        EXPECT_EQ(SetSystemTimeMS(&wanted), row.result);
        // The flag is raised even when no step was made: a time within a second of the clock
        // confirms it.
        EXPECT_EQ(g_SystemTimeMS_IsSet, 1);
        if (row.result == 1) {
            EXPECT_EQ(g_PlatformClockSteps.count, 0u);
            // The clock keeps its own reading, not the wanted one, so a difference of up to 999 ms
            // remains after a result of 1.
            EXPECT_EQ(SystemTimeMS(nullptr), kTestWallStartMs);
        } else {
            EXPECT_EQ(g_PlatformClockSteps.count, 1u);
            EXPECT_EQ(g_PlatformClockSteps.lastMs, wanted);
            EXPECT_EQ(SystemTimeMS(nullptr), wanted);
        }
    }
}

TEST_F(SystemTimeTest, ZeroOrNoTimeStepsTo1970AndNeverMarksTheClock)
{
    const uint64_t zero = 0;
    EXPECT_EQ(SetSystemTimeMS(&zero), 0);
    EXPECT_EQ(SystemTimeMS(nullptr), 0u);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);

    // Without this the clock would still stand at 1970 from the first call, and the second would
    // answer 1 without a step.
    PlatformClock_SetWall(kTestWallStartMs);
    EXPECT_EQ(SetSystemTimeMS(nullptr), 0);
    EXPECT_EQ(SystemTimeMS(nullptr), 0u);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
    // One step for the pointer to zero and one for the null pointer: both take the same path.
    EXPECT_EQ(g_PlatformClockSteps.count, 2u);

    // Already within a second of 1970: left alone, still not marked.
    PlatformClock_SetWall(500);
    EXPECT_EQ(SetSystemTimeMS(nullptr), 1);
    EXPECT_EQ(SystemTimeMS(nullptr), 500u);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
}

TEST_F(SystemTimeTest, RefusedStepChangesNeitherClockNorFlag)
{
    const uint64_t wanted = kTestWallStartMs + 60000;
    // Refuses one step only, which is why the same request succeeds further down without resetting
    // anything.
    g_PlatformClockSteps.refuseNext = 1;
    EXPECT_EQ(SetSystemTimeMS(&wanted), -1);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
    EXPECT_EQ(SystemTimeMS(nullptr), kTestWallStartMs);

    EXPECT_EQ(SetSystemTimeMS(&wanted), 0);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 1);

    // Once set, the flag survives a later refusal.
    const uint64_t later = wanted + 3600000;
    // The new time must differ from the clock by at least a second, here an hour, or the call
    // would return 1 before it ever tried the refused step.
    g_PlatformClockSteps.refuseNext = 1;
    EXPECT_EQ(SetSystemTimeMS(&later), -1);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 1);
    EXPECT_EQ(SystemTimeMS(nullptr), wanted);
}

// ---- texts -----------------------------------------------------------------------

// ---- times that peers offer ------------------------------------------------------

// The range: from the sources' own time to what time_t and a four-digit year
// hold; Python's datetime knows the last four-digit instant.
TEST_F(SystemTimeTest, PeerTimesAreTakenInTheSaneRangeAndSmallStepsOnly)
{
    const std::string last = Test_RunPython(
        "import datetime\n"
        "t = datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=datetime.timezone.utc)\n"
        "print(int(t.timestamp() * 1000))\n");
    // Parsing stops at the newline that print adds. Output without a number would give 0 and fail
    // the comparison below.
    const uint64_t lastFourDigit = std::strtoull(last.c_str(), nullptr, 10);
    // With a 32-bit time_t the limit is the last millisecond of its last second: 2147483647 s and
    // 999 ms.
    EXPECT_EQ(SystemTime_LatestMS(), sizeof(time_t) >= 8 ? lastFourDigit : 2147483647999ull);
    // The sources are at least as young as this code (late 2026).
    EXPECT_GE(SystemTime_EarliestMS(), 1798329600000ull);

    // A day above the lowest accepted time leaves room for the rows that step back. This needs a
    // step limit shorter than a day: otherwise "a millisecond further back" would fall below the
    // range and answer -1 instead of -3.
    const uint64_t wall = SystemTime_EarliestMS() + 86400000;
    const uint64_t step = SystemTime_PEER_STEP_MS;
    struct Row {
        const char *name;
        uint8_t set;
        uint64_t offered;
        // 0 accepts the time; -1 is below the range, -2 above it, and -3 too far from a clock that
        // has been set.
        int result;
    } rows[] = {
        {"the earliest", 0, SystemTime_EarliestMS(), 0},
        {"before it", 0, SystemTime_EarliestMS() - 1, -1},
        {"zero", 0, 0, -1},
        {"the latest", 0, SystemTime_LatestMS(), 0},
        {"after it", 0, SystemTime_LatestMS() + 1, -2},
        {"-1 ms", 0, UINT64_MAX, -2},
        {"far from a clock not yet set", 0, wall + 3650ull * 86400000, 0},
        {"the longest step ahead of a set clock", 1, wall + step, 0},
        {"the longest step back", 1, wall - step, 0},
        {"a millisecond further ahead", 1, wall + step + 1, -3},
        {"a millisecond further back", 1, wall - step - 1, -3},
        {"before the earliest, even near a set clock", 1, SystemTime_EarliestMS() - 1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // For that row the clock stands just 1 ms from the offered time, so the step limit cannot
        // be what refuses it. The name is compared as a std::string because comparing two char
        // pointers would compare addresses.
        PlatformClock_SetWall(row.name == std::string("before the earliest, even near a set clock")
                                  ? SystemTime_EarliestMS()
                                  : wall);
        // The distance limit applies only when the flag is set; with 0, a time ten years ahead is
        // accepted.
        g_SystemTimeMS_IsSet = row.set;
        EXPECT_EQ(SystemTime_CheckPeerTime(row.offered), row.result);
    }
}

TEST_F(SystemTimeTest, DurationTextIsAppended)
{
    struct Row {
        uint32_t seconds;
        const char *text;
    };
    // The largest nonzero unit comes first and the smaller ones follow even when zero: 86700 s is
    // one day and 300 s, hence "1d 0h 5m 0s". In the last row 49710 days leave 23295 s, which is 6
    // h 28 m 15 s.
    const Row rows[] = {
        {0, "0s"},
        {59, "59s"},
        {60, "1m 0s"},
        {3599, "59m 59s"},
        {3600, "1h 0m 0s"},
        {86399, "23h 59m 59s"},
        {86400, "1d 0h 0m 0s"},
        {86400 + 300, "1d 0h 5m 0s"},
        {86461, "1d 0h 1m 1s"},
        {UINT32_MAX, "49710d 6h 28m 15s"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        wString s = {};
        ASSERT_EQ(wString_Initialize(&s, 4), 0);
        ASSERT_EQ(wString_Put(&s, "up "), 0);
        EXPECT_EQ(time_PrintFromSeconds(&s, row.seconds), 0);
        EXPECT_EQ(std::string(s.text), std::string("up ") + row.text);
        wString_Dispose(&s);
    }
    EXPECT_EQ(time_PrintFromSeconds(nullptr, 5), -3);
}

TEST_F(SystemTimeTest, EpochTextInUtcAndBuffers)
{
    EXPECT_STREQ(ms_time_to_string(nullptr, 1999, 1, nullptr, 0), "1970-01-01 00:00:01");
    // Without a buffer the text lands in this shared one, so a later call of that kind overwrites
    // it. Callers that keep a text must pass their own buffer.
    EXPECT_EQ(ms_time_to_string(nullptr, 1999, 1, nullptr, 0), g_TimeBuffer);

    char mine[32];
    EXPECT_EQ(ms_time_to_string("%d.%m.%Y", 951782400000ull, 1, mine, sizeof mine), mine);
    EXPECT_STREQ(mine, "29.02.2000");

    // After 2038 (time_t is 64-bit here; a 32-bit one would give the empty text).
    ms_time_to_string(nullptr, 4102444799999ull, 1, mine, sizeof mine);
    if (sizeof(time_t) >= 8)
        EXPECT_STREQ(mine, "2099-12-31 23:59:59");
    else
        EXPECT_STREQ(mine, "");

    // A text that does not fit leaves the empty text, never stale bytes.
    char small[8];
    // The default text needs 19 characters and a terminator. Filling the buffer first proves that
    // the empty text was written and was not there by chance.
    memset(small, 'x', sizeof small);
    EXPECT_EQ(ms_time_to_string(nullptr, 0, 1, small, sizeof small), small);
    EXPECT_STREQ(small, "");
    // Exactly room for the text and its terminator.
    char exact[11];
    EXPECT_STREQ(ms_time_to_string("%Y-%m-%d", 0, 1, exact, sizeof exact), "1970-01-01");

    // A buffer of size 0 is not written at all.
    char untouched[4] = {'a', 'b', 'c', 0};
    // The caller's pointer comes back even though nothing was written, so the return value does
    // not show whether there is a text.
    EXPECT_EQ(ms_time_to_string(nullptr, 0, 1, untouched, 0), untouched);
    EXPECT_STREQ(untouched, "abc");
}

// Local texts agree with Python's zoneinfo on both sides of every change of
// daylight saving, in both hemispheres, before and after 2038.
TEST_F(SystemTimeTest, EpochTextInLocalTimeAgreesWithZoneinfo)
{
    if (!Test_PythonHas("zoneinfo"))
        TEST_PEER_MISSING() << "Python's zoneinfo is missing";
    // Walks each year hour by hour and compares UTC offsets. Where two neighbouring hours differ,
    // it halves the interval until hi is the first second with the new offset, then samples an
    // hour and a second around it, where local times are skipped or repeated.
    const char *program = R"PY(
import datetime, zoneinfo
UTC = datetime.timezone.utc
def offset(z, t):
    return datetime.datetime.fromtimestamp(t, UTC).astimezone(z).utcoffset()
for name in ("Europe/Stockholm", "America/New_York", "Australia/Sydney"):
    z = zoneinfo.ZoneInfo(name)
    for year in (1999, 2024, 2037, 2039, 2046, 2099):
        t = int(datetime.datetime(year, 1, 1, tzinfo=UTC).timestamp())
        end = int(datetime.datetime(year + 1, 1, 1, tzinfo=UTC).timestamp())
        moments = [t, t + 86400 * 59 + 43200]  # 1 January, 29 February or 1 March
        while t < end:
            n = t + 3600
            if offset(z, n) != offset(z, t):
                lo, hi = t, n
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if offset(z, mid) == offset(z, t): lo = mid
                    else: hi = mid
                moments += [hi - 3601, hi - 1, hi, hi + 1, hi + 3600]
            t = n
        for m in moments:
            d = datetime.datetime.fromtimestamp(m, UTC).astimezone(z)
            print(name, m, d.strftime("%Y-%m-%d %H:%M:%S %Z %z"))
)PY";
    int code = -1;
    const std::string out = Test_RunPython(program, "", &code);
    ASSERT_EQ(code, 0);
    std::istringstream lines(out);
    std::string zone;
    int64_t seconds = 0;
    int count = 0;
    while (lines >> zone >> seconds) {
        std::string expected;
        std::getline(lines, expected);
        // Reading the seconds stops before the separating space, so getline delivers it as the
        // first character of the expected text.
        expected.erase(0, 1);
        ScopedTZ tz(zone.c_str());
        char text[64];
        // The added 999 ms must be dropped. At the last second before a change, rounding up would
        // already show the new offset.
        ms_time_to_string("%Y-%m-%d %H:%M:%S %Z %z", (uint64_t)seconds * 1000 + 999, 0, text,
                          sizeof text);
        EXPECT_EQ(std::string(text), expected) << zone << " " << seconds;
        count++;
    }
    // Two changes a year in each zone, five moments around each.
    EXPECT_GE(count, 3 * 6 * (2 + 2 * 5));
}

// ---- UTC broken-down time to seconds -----------------------------------------------

TEST_F(SystemTimeTest, TimegmKnownValues)
{
    struct Row {
        const char *name;
        struct tm tm;
        int64_t seconds;
    };
    // Negative months need division that rounds down: tm_mon -13 is two years back and month 11,
    // so 2025 becomes December 2023. C's own division truncates to -1 with remainder -1.
    const Row rows[] = {
        {"epoch", Tm(1970, 1, 1), 0},
        {"leap day 2000", Tm(2000, 2, 29), 951782400},
        {"day 0 is the last of the month before", Tm(2000, 3, 0), 951782400},
        {"day 0 of January", Tm(2024, 1, 0), 1703980800},
        {"hour 24 carries", Tm(1999, 12, 31, 24), 946684800},
        {"negative seconds borrow", Tm(1970, 1, 1, 0, 0, -1), -1},
        {"month 12 is January of the next year", Tm(2023, 13, 1), 1704067200},
        {"month 13 is February of the next year", Tm(2023, 14, 1), 1706745600},
        {"month 24 is January two years on", Tm(2022, 25, 1), 1704067200},
        {"month -1 is December of the year before", Tm(2024, 0, 1), 1701388800},
        {"month -13", Tm(2025, -12, 1), 1701388800},
        {"last 32-bit second", Tm(2038, 1, 19, 3, 14, 7), 2147483647},
        {"first second after it", Tm(2038, 1, 19, 3, 14, 8), 2147483648},
        {"2100 is not a leap year", Tm(2100, 3, 1), 4107542400},
        {"year 0 January (a leap year)", Tm(0, 1, 1), -62167219200},
        {"year 0 March", Tm(0, 3, 1), -62162035200},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(my_timegm64(&row.tm), row.seconds);
        // The 32-bit form saturates instead of wrapping: 2147483648 becomes 2147483647, and the
        // year 0 rows become INT32_MIN.
        const int64_t clamped = row.seconds > INT32_MAX   ? INT32_MAX
                                : row.seconds < INT32_MIN ? INT32_MIN
                                                          : row.seconds;
        EXPECT_EQ(my_timegm(&row.tm), clamped);
    }
    // No input gives the same answer as the epoch itself, so a caller cannot tell the two apart
    // from the result.
    EXPECT_EQ(my_timegm64(nullptr), 0);
    EXPECT_EQ(my_timegm(nullptr), 0);
}

TEST_F(SystemTimeTest, TimegmDoesNotDependOnTheProcessZone)
{
    const struct tm t = Tm(2024, 7, 1, 12);
    // Taken before the zone changes. Sydney is ten hours ahead in July, so a conversion through
    // local time would differ by 36000 s. The fixed value at the end also catches two results that
    // agree but are both wrong.
    const int64_t utc = my_timegm64(&t);
    ScopedTZ tz("Australia/Sydney");
    EXPECT_EQ(my_timegm64(&t), utc);
    EXPECT_EQ(utc, 1719835200);
}

// Against Python's calendar.timegm, with fields out of range (Python takes
// day, hour, minute and second out of range; the month is carried there by
// hand), from year 1 to 9999.
TEST_F(SystemTimeTest, TimegmAgreesWithPython)
{
    std::vector<struct tm> cases;
    std::string input;
    // A fixed seed gives the same cases on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](int lo, int hi) {
        // Unsigned overflow wraps by definition, which the generator needs. The low 8 bits are
        // shifted out because they repeat with short periods, and the + 1 makes both bounds
        // inclusive: next(0, 11) has 12 outcomes.
        seed = seed * 1103515245u + 12345u;
        return lo + (int)((seed >> 8) % (uint32_t)(hi - lo + 1));
    };
    for (int i = 0; i < 3000; i++) {
        struct tm t = {};
        t.tm_year = next(1 - 1900 + 1, 9998 - 1900 - 1);
        // The differing divisors mix out-of-range fields alone and together: at i = 0 all five are
        // out of their usual range at once, at i = 1 none is. Ordinary days stop at 28, which
        // exists in each month.
        t.tm_mon = i % 4 == 0 ? next(-30, 40) : next(0, 11);
        t.tm_mday = i % 3 == 0 ? next(-400, 400) : next(1, 28);
        t.tm_hour = i % 5 == 0 ? next(-100, 100) : next(0, 23);
        t.tm_min = i % 7 == 0 ? next(-5000, 5000) : next(0, 59);
        t.tm_sec = i % 2 == 0 ? next(-100000, 100000) : next(0, 60);
        cases.push_back(t);
        input += std::to_string(t.tm_year) + " " + std::to_string(t.tm_mon) + " " +
                 std::to_string(t.tm_mday) + " " + std::to_string(t.tm_hour) + " " +
                 std::to_string(t.tm_min) + " " + std::to_string(t.tm_sec) + "\n";
    }
    const char *program = R"PY(
import calendar, sys
for line in sys.stdin:
    y, mon, d, h, mi, s = map(int, line.split())
    carry, mon = divmod(mon, 12)
    print(calendar.timegm((y + 1900 + carry, mon + 1, d, h, mi, s, 0, 0, 0)))
)PY";
    int code = -1;
    std::istringstream out(Test_RunPython(program, input, &code));
    ASSERT_EQ(code, 0);
    for (const struct tm &t : cases) {
        int64_t expected = 0;
        // Answers are matched to cases by order alone, so the test stops at the first missing one.
        ASSERT_TRUE(out >> expected);
        EXPECT_EQ(my_timegm64(&t), expected)
            << t.tm_year << " " << t.tm_mon << " " << t.tm_mday << " " << t.tm_hour << " "
            << t.tm_min << " " << t.tm_sec;
    }
}
