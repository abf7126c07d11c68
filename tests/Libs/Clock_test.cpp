// Calendar arithmetic of the Clock module against Python's datetime and
// zoneinfo, and the module's own printing and scanning.

#include "Libs/Clock.h"

#include "Libs/Platform.h"
#include "tests/support/TestZone.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

namespace {

// The module keeps the zone it found and any pinned time between calls. Disposing on both sides of
// a test makes it look up the zone afresh and leaves nothing for the next one.
class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { Clock_DisposeGlobal(); }
    void TearDown() override { Clock_DisposeGlobal(); }
};

// An independent day count (days to civil date, eras of 400 years) to check
// day numbers beyond the years Python knows.
void CivilFromDays(int64_t z, int64_t *year, int *dayOfYear)
{
    // Moves day 0 to 1 March of year 0. Counting years from March puts the leap day at the very
    // end, so month starts do not depend on it.
    z += 719468;
    // C++ division truncates towards zero, so negative values are first lowered by 146096 to get
    // the floor: z = -1 gives era -1. Plain division would give era 0 and a negative day within
    // it.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term keeps the final day of an era
    // in its year: 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doyMarch = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March run in groups of five that total 153 days. Day 30 gives 152 / 153 = 0,
    // still March, and day 31 gives 157 / 153 = 1, April.
    const int64_t mp = (5 * doyMarch + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    const int64_t y = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Day of year from the March-based day: March 1 is day 59 (60 in a leap year).
    int64_t doy = doyMarch + 59 + (leap ? 1 : 0);
    // March to December take 306 days, so March-based day 306 is 1 January, day 0. The leap day
    // needs no correction this early in the year.
    if (month <= 2)
        doy = doyMarch - 306;
    *year = y;
    *dayOfYear = (int)doy;
}

// mode 0 prints in UTC, 1 in the process's zone with daylight saving and 2 in that zone's standard
// time. The return value is dropped, so a text over 255 characters would be cut silently.
std::string Print(double t, const char *format, int mode = 0)
{
    char text[256];
    Clock_Print(text, sizeof text, t, format, mode);
    return text;
}

// The zone is passed in, as hours west of UTC: 5 is New York and -10 is ten hours east.
std::string Print2(double t, const char *format, int8_t zone, int daylight)
{
    char text[256];
    Clock_Print2(text, sizeof text, t, format, zone, daylight);
    return text;
}

}  // namespace

// ---- day numbers ---------------------------------------------------------------------

TEST_F(ClockTest, DayNumbersKnownValues)
{
    struct Row {
        int32_t day;
        int32_t year;
        int32_t dayOfYear;
    };
    // Days of the year count from 0, so 29 February 2000 is 59 and 31 December of a leap year is
    // 365. The large values sit on both sides of a 400-year cycle of 146097 days, before and after
    // 1970.
    const Row rows[] = {
        {0, 1970, 0},        {364, 1970, 364},    {365, 1971, 0},      {10957, 2000, 0},
        {11016, 2000, 59},   {11322, 2000, 365},  {-1, 1969, 364},     {-365, 1969, 0},
        {-366, 1968, 365},   {24837, 2038, 0},    {146096, 2369, 364}, {146097, 2370, 0},
        {-146097, 1570, 0},  {-146098, 1569, 364},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.day);
        // -9 is in none of the rows, so an output that was not written shows up.
        int32_t doy = -9, year = -9;
        Clock_Epoch2YearDay(row.day, &doy, &year);
        EXPECT_EQ(year, row.year);
        EXPECT_EQ(doy, row.dayOfYear);
    }
}

// Every day from 1950 to 2120 and a sample of every year from 1 to 9999,
// against Python's calendar; month and day of month through Clock_PrintDate.
TEST_F(ClockTest, DayNumbersAgreeWithPythonFromYear1To9999)
{
    // The second range runs from 1 January of year 1 to the end of 9999. A step of 173 days, less
    // than half a year, lands in every year. tm_yday counts from 1, hence the subtraction.
    const char *program = R"PY(
import datetime
e = datetime.date(1970, 1, 1).toordinal()
days = list(range(-7305, 54789)) + list(range(-719162, 2932897, 173))
for n in days:
    d = datetime.date.fromordinal(e + n)
    print(n, d.year, d.timetuple().tm_yday - 1, d.month, d.day)
)PY";
    int code = -1;
    std::istringstream out(Test_RunPython(program, "", &code));
    ASSERT_EQ(code, 0);
    int32_t n = 0, year = 0, doy = 0, month = 0, day = 0;
    int count = 0;
    while (out >> n >> year >> doy >> month >> day) {
        int32_t gotDoy = -1, gotYear = -1;
        Clock_Epoch2YearDay(n, &gotDoy, &gotYear);
        ASSERT_EQ(gotYear, year) << n;
        ASSERT_EQ(gotDoy, doy) << n;
        // Checks the way back too: the day of the year gives the month, and with a last argument
        // of 1 Clock_NumDay turns month and day into the day of the year.
        ASSERT_EQ(Clock_MonthNum(doy, year), month) << n;
        ASSERT_EQ(Clock_NumDay(month, day, year, 1), doy) << n;
        int y = 0, m = 0, d = 0, h = -1, mi = -1, s = -1;
        // 45296.75 seconds is 12:34:56.75. The fraction must be dropped, before 1970 as well, so
        // the parts add up to 45296 again.
        Clock_PrintDate((double)n * 86400.0 + 45296.75, &y, &m, &d, &h, &mi, &s);
        ASSERT_EQ(y, year) << n;
        ASSERT_EQ(m, month) << n;
        ASSERT_EQ(d, day) << n;
        ASSERT_EQ(h * 3600 + mi * 60 + s, 45296) << n;
        count++;
    }
    // The ranges give 83205 days. Without this check, empty or cut output from Python would pass,
    // as the loop would just end early.
    EXPECT_GT(count, 80000);
}

TEST_F(ClockTest, DayNumbersToTheEndsOfThe32BitRange)
{
    const int32_t days[] = {INT32_MIN, INT32_MIN + 1, -146096 * 7 - 1, -2000000000,
                            -146097,   146097 * 3,    146097 * 3 - 1, 1999999999,
                            INT32_MAX - 1, INT32_MAX};
    // The reference counts in 64 bits, so its own shift of the day number cannot overflow at
    // INT32_MAX, where a 32-bit sum would.
    for (int32_t n : days) {
        SCOPED_TRACE(n);
        int64_t year = 0;
        int doy = 0;
        CivilFromDays(n, &year, &doy);
        int32_t gotDoy = -1, gotYear = -1;
        Clock_Epoch2YearDay(n, &gotDoy, &gotYear);
        EXPECT_EQ(gotYear, year);
        EXPECT_EQ(gotDoy, doy);
    }
}

TEST_F(ClockTest, MonthLengthsAndDaysOfYear)
{
    // With a last argument of 0 the result is the length of the month. 1900 and 2100 are not leap
    // years and 2000 is, by the century rule.
    EXPECT_EQ(Clock_NumDay(2, 1, 1900, 0), 28);
    EXPECT_EQ(Clock_NumDay(2, 1, 2000, 0), 29);
    EXPECT_EQ(Clock_NumDay(2, 1, 2100, 0), 28);
    EXPECT_EQ(Clock_NumDay(3, 1, 2023, 1), 59);
    EXPECT_EQ(Clock_NumDay(3, 1, 2024, 1), 60);
    // There is no month 0 or 13, and both uses of the function answer -1.
    EXPECT_EQ(Clock_NumDay(0, 1, 2024, 0), -1);
    EXPECT_EQ(Clock_NumDay(13, 1, 2024, 1), -1);
    const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12; m++)
        EXPECT_EQ(Clock_NumDay(m, 1, 2023, 0), lengths[m - 1]) << m;

    // 31 August and 1 September of a common year.
    EXPECT_EQ(Clock_MonthNum(242, 2023), 8);
    EXPECT_EQ(Clock_MonthNum(243, 2023), 9);
    // The leap day moves later dates on by one: in 2024 day 242 is 30 August and day 243 is 31
    // August, so both are in month 8.
    EXPECT_EQ(Clock_MonthNum(242, 2024), 8);
    EXPECT_EQ(Clock_MonthNum(243, 2024), 8);
}

TEST_F(ClockTest, PrintDateEdges)
{
    struct Row {
        const char *name;
        double t;
        int year, month, day, hour, minute, second;
    };
    // Times are rounded down and not towards zero: -0.5 is still 23:59:59 on 31 December 1969. The
    // time after 2038 is one second more than a signed 32-bit count can hold.
    const Row rows[] = {
        {"leap day, fraction dropped", 951782400.5, 2000, 2, 29, 0, 0, 0},
        {"one second before 1970", -1, 1969, 12, 31, 23, 59, 59},
        {"half a second before 1970", -0.5, 1969, 12, 31, 23, 59, 59},
        {"after 2038", 2147483648.0, 2038, 1, 19, 3, 14, 8},
        {"year 1", -62135596800.0, 1, 1, 1, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
        Clock_PrintDate(row.t, &y, &m, &d, &h, &mi, &s);
        EXPECT_EQ(y, row.year);
        EXPECT_EQ(m, row.month);
        EXPECT_EQ(d, row.day);
        EXPECT_EQ(h, row.hour);
        EXPECT_EQ(mi, row.minute);
        EXPECT_EQ(s, row.second);
    }
    // Times a 32-bit day number cannot hold stay at the limit; NaN is 1970.
    int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
    // A time that is not a number has no day to convert and falls back to day 0. The infinite one
    // is held at the largest 32-bit day number, a little under six million years on.
    Clock_PrintDate(NAN, &y, &m, &d, &h, &mi, &s);
    EXPECT_EQ(y, 1970);
    Clock_PrintDate(INFINITY, &y, &m, &d, &h, &mi, &s);
    EXPECT_GT(y, 5000000);
    // Outputs can be null when they are not wanted. Here just the year is asked for.
    Clock_PrintDate(-1e300, &y, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_LT(y, -5000000);
}

// ---- zones and daylight saving -----------------------------------------------------------

TEST_F(ClockTest, ProcessZoneIsFoundOnceAndKept)
{
    {
        ScopedTZ tz("Europe/Stockholm");
        // The result is in hours west of UTC, so Stockholm, one hour east, is -1.
        EXPECT_EQ(Clock_GetTimeZone(), -1);
    }
    // Back in UTC, and then in New York: the first answer stays.
    EXPECT_EQ(Clock_GetTimeZone(), -1);
    {
        // New York alone would be 5. The -1 shows that the lookup is not repeated when TZ changes;
        // Clock_DisposeGlobal is what makes it run again.
        ScopedTZ tz("America/New_York");
        EXPECT_EQ(Clock_GetTimeZone(), -1);
    }

    struct Row {
        const char *zone;
        int hours;
    };
    // These are standard-time offsets: Sydney is -10 although its summer time is eleven hours
    // ahead.
    const Row rows[] = {
        {"UTC", 0},
        {"America/New_York", 5},
        {"America/Los_Angeles", 8},
        {"Australia/Sydney", -10},
        {"Asia/Tokyo", -9},
        {"Pacific/Honolulu", 10},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.zone);
        ScopedTZ tz(row.zone);
        // Must come after TZ is set and before the lookup, or the zone of the row before would be
        // returned.
        Clock_DisposeGlobal();
        EXPECT_EQ(Clock_GetTimeZone(), row.hours);
    }
}

TEST_F(ClockTest, DaylightSavingWindowEnds)
{
    // 2005: first Sunday of April is 3 April, last Sunday of October 30 October.
    const double april3 = 1112486400;   // 2005-04-03T00:00:00Z
    const double october30 = 1130630400;  // 2005-10-30T00:00:00Z
    // Daylight saving starts at 02:00 standard time, which is 07:00 UTC in zone 5. That second is
    // already inside and the one before it is not.
    EXPECT_EQ(Clock_IsDaylightSaving2(april3 + 7 * 3600, 5), 1);
    EXPECT_EQ(Clock_IsDaylightSaving2(april3 + 7 * 3600 - 1, 5), 0);
    // It ends at 02:00 daylight time, one hour closer to UTC: 06:00. The end itself still counts
    // as inside, so the first second outside is one later.
    EXPECT_EQ(Clock_IsDaylightSaving2(october30 + 6 * 3600, 5), 1);
    EXPECT_EQ(Clock_IsDaylightSaving2(october30 + 6 * 3600 + 1, 5), 0);
    // Mid-winter and mid-summer, and a zone east of UTC.
    EXPECT_EQ(Clock_IsDaylightSaving2(1105000000, 5), 0);
    EXPECT_EQ(Clock_IsDaylightSaving2(1121000000, 5), 1);
    // For zone -1, 02:00 local is 01:00 UTC, so the same rule applies with the sign of the offset
    // turned.
    EXPECT_EQ(Clock_IsDaylightSaving2(april3 + 1 * 3600, -1), 1);
    EXPECT_EQ(Clock_IsDaylightSaving2(april3 + 1 * 3600 - 1, -1), 0);
}

// From 1987 to 2006 the US rule was the first Sunday of April to the last
// Sunday of October, which is the rule of this module: it must agree with
// tzdata for US zones in those years, hour by hour and at every change.
TEST_F(ClockTest, DaylightSavingAndLocalPrintAgreeWithZoneinfoForUsZones1987To2006)
{
    if (!Test_PythonHas("zoneinfo"))
        TEST_PEER_MISSING() << "Python's zoneinfo is missing";
    // Samples one hour in seven, just before its half hour. Seven and 24 share no factor, so the
    // samples move through all hours of the day. The seconds next to each change are added.
    const char *program = R"PY(
import datetime, zoneinfo
UTC = datetime.timezone.utc
for name, zone in (("America/New_York", 5), ("America/Los_Angeles", 8)):
    z = zoneinfo.ZoneInfo(name)
    for year in range(1987, 2007):
        t = int(datetime.datetime(year, 1, 1, tzinfo=UTC).timestamp())
        end = int(datetime.datetime(year + 1, 1, 1, tzinfo=UTC).timestamp())
        moments = []
        hour = 0
        a = datetime.datetime.fromtimestamp(t, UTC).astimezone(z).dst()
        while t < end:
            if hour % 7 == 0:
                moments.append(t + 1799)
            b = datetime.datetime.fromtimestamp(t + 3600, UTC).astimezone(z).dst()
            if a != b:
                # Changes fall on whole hours. The module counts the moment
                # daylight saving ends as still inside it, so that one moment
                # is left out.
                moments += [t + 3599, t + 3601] + ([t + 3600] if b else [])
            a = b
            t += 3600
            hour += 1
        for m in moments:
            d = datetime.datetime.fromtimestamp(m, UTC).astimezone(z)
            print(name, zone, m, 1 if d.dst() else 0, d.strftime("%Y-%m-%d %H:%M:%S"))
)PY";
    int code = -1;
    std::istringstream out(Test_RunPython(program, "", &code));
    ASSERT_EQ(code, 0);
    std::string name, date, time;
    int zone = 0, dst = 0;
    double t = 0;
    int count = 0;
    std::string current;
    ScopedTZ restore("UTC");  // puts UTC back however the loop ends
    while (out >> name >> zone >> t >> dst >> date >> time) {
        // The output is grouped by zone, so this runs once for each of the two. tzset makes the C
        // library read TZ again, and disposing makes the module do the same.
        if (name != current) {
            setenv("TZ", name.c_str(), 1);
            tzset();
            Clock_DisposeGlobal();
            current = name;
            ASSERT_EQ(Clock_GetTimeZone(), zone);
        }
        ASSERT_EQ(Clock_IsDaylightSaving2(t, (int8_t)zone), dst) << name << " " << (int64_t)t;
        // The same time is printed twice, through the process's zone here and with the zone given
        // below. Both have to give the local text from zoneinfo.
        ASSERT_EQ(Print(t, "%Y-%m-%d %H:%M:%S", 1), date + " " + time) << name << " " << (int64_t)t;
        ASSERT_EQ(Print2(t, "%Y-%m-%d %H:%M:%S", (int8_t)zone, 1), date + " " + time);
        count++;
    }
    // Twenty years in two zones give about 50000 samples, so output that stops early does not
    // pass.
    EXPECT_GT(count, 40000);
}

// ---- printing ----------------------------------------------------------------------------

// The conversions that mean the same as in strftime, against Python's
// strftime in UTC and in fixed zones without daylight saving.
TEST_F(ClockTest, PrintAgreesWithStrftime)
{
    // Conversions whose output differs from strftime, such as %D, %e, %U and %W, are left out and
    // have rows in PrintOwnConversions.
    const char *format = "%A|%a|%B|%b|%h|%H|%I|%M|%R|%S|%T|%Y|%d|%j|%m|%p|%r|%w|%y|%%|%n|%t|x";
    // The strides add 3607 seconds to whole days, so hour, minute and second change from one
    // moment to the next. repr keeps the newline written by %n from splitting a record in two.
    const char *program = R"PY(
import datetime, sys
UTC = datetime.timezone.utc
fmt = sys.stdin.readline().rstrip("\n")
e = datetime.datetime(1970, 1, 1, tzinfo=UTC)
moments = [-30610224000 + 86400 + (86400 * 61 + 3607) * k for k in range(0, 12000)]
moments += [-2208988800 + (86400 * 5 + 3607) * k for k in range(0, 14000)]
moments += [951782400 + 43200 * k + 1 for k in range(-10, 10)]
moments += [2147483647, 2147483648, 253402300799 - 86400]
for m in moments:
    for zone in (0, 5, -10):
        d = e + datetime.timedelta(seconds=m - zone * 3600)
        print(m, zone, repr(d.strftime(fmt)))
)PY";
    int code = -1;
    std::istringstream out(Test_RunPython(program, std::string(format) + "\n", &code));
    ASSERT_EQ(code, 0);
    std::string line;
    int count = 0;
    while (std::getline(out, line)) {
        std::istringstream fields(line);
        double t = 0;
        int zone = 0;
        fields >> t >> zone;
        std::string quoted;
        // The rest of the line begins with the blank after the zone, so the text is taken from its
        // third character, past the blank and the opening quote, and ends before the closing
        // quote.
        std::getline(fields, quoted);
        // repr of the text: ' ... ' with \n and \t escaped.
        std::string expected = quoted.substr(2, quoted.size() - 3);
        size_t at;
        // Turns the escapes made by repr back into characters. A plain search is enough because
        // the format contains no backslash of its own.
        while ((at = expected.find("\\n")) != std::string::npos)
            expected.replace(at, 2, "\n");
        while ((at = expected.find("\\t")) != std::string::npos)
            expected.replace(at, 2, "\t");
        const std::string got = zone == 0 ? Print(t, format, 0) : Print2(t, format, (int8_t)zone, 0);
        ASSERT_EQ(got, expected) << (int64_t)t << " zone " << zone;
        count++;
    }
    EXPECT_GT(count, 30000);
}

TEST_F(ClockTest, PrintOwnConversions)
{
    struct Row {
        const char *name;
        double t;
        const char *format;
        const char *text;
    };
    // %U steps on Sundays, so 7 January 2024 is week 02. %W steps on Mondays, so 2 January 2023
    // moves from 00 to 01. An unknown letter puts a message in the text and printing goes on after
    // it.
    const Row rows[] = {
        {"D has a four-digit year", 951782400, "%D", "02/29/2000"},
        {"E and G are blank-padded", 951782400 + 5 * 3600, "%E|%G", " 2| 5"},
        {"e is not padded", 951782400 + 5 * 3600, "%e", "29"},
        {"f keeps the fraction", 951782400 + 7.25, "%f", "07.25"},
        {"I at midnight and noon", 951782400, "%I %p|", "12 AM|"},
        {"Y is four digits", -59926608000.0, "%Y", "0071"},
        {"unknown conversion", 0, "%Q!", "unknown Q!"},
        {"a lone % at the end", 0, "ab%", "ab"},
        // 2023 began on a Sunday, 2024 on a Monday, 2025 on a Wednesday.
        {"U: 1 January 2023", 1672531200, "%U %W", "01 00"},
        {"U: 2 January 2023", 1672617600, "%U %W", "01 01"},
        {"U: 1 January 2024", 1704067200, "%U %W", "01 01"},
        {"U: 7 January 2024", 1704585600, "%U %W", "02 01"},
        {"W: 1 January 2025", 1735689600, "%U %W", "01 01"},
        {"W: 6 January 2025", 1736121600, "%U %W", "02 02"},
        {"v on a common day", 1704672000, "%v", "Monday"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Print(row.t, row.format), row.text);
    }
}

TEST_F(ClockTest, PrintHolidayNames)
{
    struct Row {
        int month, day;
        const char *text;
    };
    // 2024
    const Row rows[] = {
        {1, 1, "New Years Day"},     {1, 8, "Monday"},           {1, 15, "Martin Luther King Jr Day"},
        {1, 22, "Monday"},           {2, 19, "Presidents Day"},  {5, 20, "Monday"},
        {5, 27, "Memorial Day"},     {7, 4, "Independence Day"}, {9, 2, "Labor Day"},
        {9, 9, "Monday"},            {10, 7, "Monday"},          {10, 14, "Columbus Day"},
        {11, 11, "Veterans Day"},    {11, 21, "Thursday"},       {11, 28, "Thanksgiving Day"},
        {12, 25, "Christmas Day"},   {12, 26, "Thursday"},
    };
    // Movable holidays stand beside ordinary days of the same weekday: 15 January, the third
    // Monday, is named, while the 8th and 22nd give just "Monday". Noon keeps the time well inside
    // the date.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const double t = Clock_ScanDate(nullptr, 2024, row.month, row.day) + 12 * 3600;
        EXPECT_EQ(Print(t, "%v"), row.text);
    }
}

TEST_F(ClockTest, PrintCutsToTheBuffer)
{
    char text[8];
    memset(text, 'x', sizeof text);
    // Seven characters and the NUL fill the buffer. The result is what was stored, not the 16
    // characters of the full text that snprintf would report.
    EXPECT_EQ(Clock_Print(text, sizeof text, 951782400, "%Y-%m-%d %H:%M", 0), 7);
    EXPECT_STREQ(text, "2000-02");
    char one[1] = {'x'};
    // One byte has room for the NUL alone, which still counts as success with length 0.
    EXPECT_EQ(Clock_Print(one, sizeof one, 0, "%Y", 0), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(Clock_Print(nullptr, 8, 0, "%Y", 0), -1);
    EXPECT_EQ(Clock_Print(text, 0, 0, "%Y", 0), -1);
    EXPECT_EQ(Clock_Print(text, sizeof text, 0, nullptr, 0), -1);
    // text held "2000-02" until now. The call with the null format failed and still left an empty
    // string.
    EXPECT_STREQ(text, "");
}

TEST_F(ClockTest, PrintStandardTimeOnlyInTheProcessZone)
{
    ScopedTZ tz("America/New_York");
    // 2005-07-01T12:00:00Z is 08:00 EDT, 07:00 EST.
    EXPECT_EQ(Print(1120219200, "%H:%M", 1), "08:00");
    EXPECT_EQ(Print(1120219200, "%H:%M", 2), "07:00");
    EXPECT_EQ(Print(1120219200, "%H:%M", 0), "12:00");
}

// ---- names and scanning --------------------------------------------------------------------

TEST_F(ClockTest, ZoneAbbreviations)
{
    char text[8];
    struct Row {
        int8_t zone;
        int daylight;
        int result;
        const char *text;
    };
    // Zone 0 ignores the daylight flag. Zones outside 0 and 5 to 9 have no name here: the result
    // is -1 and the text is emptied.
    const Row rows[] = {
        {0, 0, 0, "UTC"}, {0, 1, 0, "UTC"}, {5, 0, 0, "EST"},  {5, 1, 0, "EDT"},
        {6, 1, 0, "CDT"}, {7, 0, 0, "MST"}, {8, 1, 0, "PDT"},  {9, 0, 0, "YST"},
        {9, 1, 0, "YDT"}, {4, 0, -1, ""},   {-1, 0, -1, ""},   {10, 1, -1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Clock_PrintZone2(text, row.zone, row.daylight), row.result);
        EXPECT_STREQ(text, row.text);
    }
    EXPECT_EQ(Clock_PrintZone2(nullptr, 5, 0), -1);

    struct Scan {
        const char *text;
        int result;
        int8_t zone;
        uint8_t daylight;
    };
    // Names must match whole and in capitals, so "est" and "ESTX" fail. A failed scan leaves both
    // outputs at 42, as they were.
    const Scan scans[] = {
        {"EST", 0, 5, 0}, {"EDT", 0, 5, 1}, {"CST", 0, 6, 0}, {"CDT", 0, 6, 1}, {"MST", 0, 7, 0},
        {"MDT", 0, 7, 1}, {"PST", 0, 8, 0}, {"PDT", 0, 8, 1}, {"YST", 0, 9, 0}, {"YDT", 0, 9, 1},
        {"GMT", 0, 0, 0}, {"UTC", 0, 0, 0}, {"Z", 0, 0, 0},   {"est", -1, 42, 42},
        {"CET", -1, 42, 42}, {"", -1, 42, 42}, {"ESTX", -1, 42, 42},
    };
    for (const Scan &scan : scans) {
        SCOPED_TRACE(scan.text);
        int8_t zone = 42;
        uint8_t daylight = 42;
        EXPECT_EQ(Clock_ScanZone2(scan.text, &zone, &daylight), scan.result);
        EXPECT_EQ(zone, scan.zone);
        EXPECT_EQ(daylight, scan.daylight);
    }
    EXPECT_EQ(Clock_ScanZone2(nullptr, nullptr, nullptr), -1);
    // The outputs are optional, so a caller can merely ask whether a name is known.
    EXPECT_EQ(Clock_ScanZone2("PDT", nullptr, nullptr), 0);
}

TEST_F(ClockTest, MonthNames)
{
    EXPECT_EQ(Clock_ScanMonth("JAN"), 1);
    EXPECT_EQ(Clock_ScanMonth("JANUARY"), 1);
    EXPECT_EQ(Clock_ScanMonth("SEP"), 9);
    EXPECT_EQ(Clock_ScanMonth("SEPTEMBER"), 9);
    EXPECT_EQ(Clock_ScanMonth("DECEMBER"), 12);
    EXPECT_EQ(Clock_ScanMonth("Jan"), -1);
    // Either the three-letter form or the full name is taken, not a length in between.
    EXPECT_EQ(Clock_ScanMonth("JANU"), -1);
    EXPECT_EQ(Clock_ScanMonth(""), -1);
    EXPECT_EQ(Clock_ScanMonth(nullptr), -1);

    char text[16];
    for (int m = 1; m <= 12; m++) {
        ASSERT_EQ(Clock_PrintMonth3(m, text), 0);
        // The short names are written in capitals and can be scanned back. The long ones are mixed
        // case, which Clock_ScanMonth refuses, so just their length is checked; "September" is the
        // longest with nine letters.
        EXPECT_EQ(Clock_ScanMonth(text), m);
        ASSERT_EQ(Clock_PrintMonth(m, text), 0);
        EXPECT_LE(strlen(text), 9u);
    }
    Clock_PrintMonth(9, text);
    EXPECT_STREQ(text, "September");
    Clock_PrintMonth3(2, text);
    EXPECT_STREQ(text, "FEB");
    EXPECT_EQ(Clock_PrintMonth(13, text), -1);
    // A month out of range clears the buffer, so the name printed before it is not mistaken for
    // the answer.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(Clock_PrintMonth3(0, text), -1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(Clock_PrintMonth(1, nullptr), -1);

    // The null entry ends the search, so a table passed to GetIndexFromStr must have one. Case
    // counts, and a failed search does not touch the index.
    const char *const table[] = {"Off", "On", "Auto", nullptr};
    int index = 7;
    EXPECT_EQ(GetIndexFromStr("Auto", table, &index), 2);
    EXPECT_EQ(index, 2);
    index = 7;
    EXPECT_EQ(GetIndexFromStr("auto", table, &index), -1);
    EXPECT_EQ(index, 7);
    EXPECT_EQ(GetIndexFromStr(nullptr, table, &index), -1);
    EXPECT_EQ(GetIndexFromStr("On", nullptr, &index), -1);
    EXPECT_EQ(GetIndexFromStr("Off", table, nullptr), 0);
}

TEST_F(ClockTest, ScanDateAgreesWithPython)
{
    const char *program = R"PY(
import datetime, calendar
for y in (1, 1600, 1899, 1900, 1969, 1970, 2000, 2023, 2024, 2038, 2100, 2400, 9999):
    for m in range(1, 13):
        for d in (1, 15, 28, calendar.monthrange(y, m)[1]):
            print(y, m, d, (datetime.date(y, m, d) - datetime.date(1970, 1, 1)).days * 86400)
)PY";
    int code = -1;
    std::istringstream out(Test_RunPython(program, "", &code));
    ASSERT_EQ(code, 0);
    int y = 0, m = 0, d = 0;
    double expected = 0;
    int count = 0;
    while (out >> y >> m >> d >> expected) {
        double t = -1;
        EXPECT_EQ(Clock_ScanDate(&t, y, m, d), expected) << y << "-" << m << "-" << d;
        EXPECT_EQ(t, expected);
        count++;
    }
    // An exact count, 624, so a date missing from Python's output fails too. The last day of the
    // month is one of the four tried, which brings in 29 February in leap years.
    EXPECT_EQ(count, 13 * 12 * 4);

    // Day 0 is the day before the 1st.
    EXPECT_EQ(Clock_ScanDate(nullptr, 2024, 3, 0), Clock_ScanDate(nullptr, 2024, 2, 29));
    EXPECT_EQ(Clock_ScanDate(nullptr, 2024, 1, 0), Clock_ScanDate(nullptr, 2023, 12, 31));

    struct Bad {
        int year, month, day;
    };
    const Bad bad[] = {{2023, 2, 29}, {2024, 2, 30}, {2024, 4, 31}, {2024, 1, 32},
                       {2024, 1, -1}, {2024, 0, 1},  {2024, 13, 1}, {1900, 2, 29}};
    for (const Bad &b : bad) {
        // Starts at -1 to show that a bad date writes 0. That is also the value of 1 January 1970,
        // so the result alone does not tell the two apart.
        double t = -1;
        EXPECT_EQ(Clock_ScanDate(&t, b.year, b.month, b.day), 0) << b.year << "-" << b.month << "-" << b.day;
        EXPECT_EQ(t, 0);
    }
}

TEST_F(ClockTest, ScanDateNumber)
{
    struct Row {
        const char *text;
        int result;
        double t;
    };
    // Four digits of year, then optional pairs for month, day, hour, minute and second, up to 14
    // digits; parts left out mean 1 January at midnight. "197001020304" is 2 January 03:04, or
    // 86400 + 10800 + 240 = 97440. An odd length, a non-digit or an impossible date is refused.
    const Row rows[] = {
        {"197001020304", 0, 97440},
        {"1970", 0, 0},
        {"2024", 0, 1704067200},
        {"202402", 0, 1706745600},
        {"20240229", 0, 1709164800},
        {"2024022913", 0, 1709164800 + 13 * 3600},
        {"20380119031408", 0, 2147483648.0},
        {"19700", 1, 0},
        {"197", 1, 0},
        {"", 1, 0},
        {"202402291300000", 1, 0},
        {"2024ab", 1, 0},
        {"2024-2", 1, 0},
        {"20230229", 1, 0},
        {"202413", 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        double t = -1;
        // The result separates a refused text from "1970", since both store 0.
        EXPECT_EQ(Clock_ScanDateNumber(&t, row.text), row.result);
        EXPECT_EQ(t, row.t);
    }
    double t = -1;
    EXPECT_EQ(Clock_ScanDateNumber(&t, nullptr), 1);
    EXPECT_EQ(t, 0);
}

// ---- the module's time -----------------------------------------------------------------------

TEST_F(ClockTest, PinnedTime)
{
    EXPECT_EQ(Clock_Seconds(), (double)(kTestWallStartMs / 1000));
    PlatformClock_Advance(2500);
    // 2500 ms adds two seconds: the running time is given in whole seconds, while a pinned time
    // keeps its fraction.
    EXPECT_EQ(Clock_Seconds(), (double)(kTestWallStartMs / 1000 + 2));

    double t = 5;
    // The second argument chooses the direction: 1 pins the time given and 0 reads back the pinned
    // one. The result tells whether a time is pinned afterwards.
    EXPECT_EQ(Clock_SetSeconds(&t, 0), 0);
    EXPECT_EQ(t, 5);  // nothing pinned: left alone

    double pin = 123.5;
    EXPECT_EQ(Clock_SetSeconds(&pin, 1), 1);
    EXPECT_EQ(Clock_Seconds(), 123.5);
    EXPECT_EQ(Clock_SetSeconds(&t, 0), 1);
    EXPECT_EQ(t, 123.5);
    // A null time changes nothing. It returns 1 because the earlier pin is still in force.
    EXPECT_EQ(Clock_SetSeconds(nullptr, 1), 1);
    EXPECT_EQ(Clock_Seconds(), 123.5);

    Clock_DisposeGlobal();
    EXPECT_EQ(Clock_SetSeconds(&t, 0), 0);
    // Once the pin is dropped the module follows the platform clock again, which did not move in
    // the meantime.
    EXPECT_EQ(Clock_Seconds(), (double)(kTestWallStartMs / 1000 + 2));
    EXPECT_GE(Clock_Clicks(), 0.0);
}
