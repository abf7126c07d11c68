// Tests of the locale-free time formatter and parser.

#include "Libs/my_time.h"

#include "Libs/SystemTime.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A broken-down UTC time of a valid date with weekday and day of year filled
// in, computed without time_t so that it holds beyond 2038 everywhere.
struct tm UtcTm(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // The copy keeps the time of day and only moves to 1 January, so for dates from 1970 on the
    // two day counts differ by whole days. 5 March 2024 gives 31 + 29 + 4 = 64, counted from 0.
    struct tm jan1 = t;
    jan1.tm_mon = 0;
    jan1.tm_mday = 1;
    const int64_t days = my_timegm64(&t) / 86400;
    // The second modulo keeps the result within 0 to 6 even for a negative day count. 2024-03-05
    // is day 19787, and (4 + 19787) % 7 is 2, a Tuesday.
    t.tm_wday = (int)(((4 + days) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    t.tm_yday = (int)(days - my_timegm64(&jan1) / 86400);
    return t;
}

std::string Format(const char *format, const struct tm &tm, size_t size = 256)
{
    // Filled with x so that the formatter has to write the terminator itself; a zeroed buffer
    // would hide a missing one.
    std::vector<char> buffer(size, 'x');
    const size_t n = my_strftime(buffer.data(), buffer.size(), format, &tm);
    // The returned length leaves out the terminator. A text that does not fit gives 0 and an empty
    // buffer, so it would come back from here as an empty string.
    EXPECT_EQ(n, strlen(buffer.data()));
    return std::string(buffer.data());
}

}  // namespace

TEST(my_time, FormatsEachConversion)
{
    // Single-digit fields show the padding: %d pads the day with a zero, %e with a blank.
    const struct tm t = UtcTm(2024, 3, 5, 7, 8, 9);      // a Tuesday
    // Hour 0 has to print as 12 AM, and Sunday is 7 for %u but 0 for %w.
    const struct tm midnight = UtcTm(2024, 3, 3, 0, 0, 0);  // a Sunday
    // The last day of a leap year has tm_yday 365, which %j prints as 366 because it counts from
    // 1. Hour 23 covers the PM side.
    const struct tm evening = UtcTm(2024, 12, 31, 23, 59, 58);
    struct Row {
        const char *format;
        const struct tm *tm;
        // An unknown conversion is copied as it stands, the modifiers E and O are skipped, and a
        // percent sign or modifier ending the format leaves a plain "%". The zone conversions
        // print nothing.
        const char *expected;
    } rows[] = {
        {"%Y-%m-%d %H:%M:%S", &t, "2024-03-05 07:08:09"},
        {"%a %A %b %h %B", &t, "Tue Tuesday Mar Mar March"},
        {"%c", &t, "Tue Mar  5 07:08:09 2024"},
        {"%C %y %D %x %F", &t, "20 24 03/05/24 03/05/24 2024-03-05"},
        {"[%e] [%d]", &t, "[ 5] [05]"},
        {"%I %p %r", &midnight, "12 AM 12:00:00 AM"},
        {"%I %p %r", &evening, "11 PM 11:59:58 PM"},
        {"%u %w", &midnight, "7 0"},
        {"%u %w", &t, "2 2"},
        {"%j %j", &evening, "366 366"},
        {"%R %T %X", &t, "07:08 07:08:09 07:08:09"},
        {"a%nb%tc%%", &t, "a\nb\tc%"},
        {"[%z%Z]", &t, "[]"},
        {"%Q %Ey %Od %EY", &t, "%Q 24 05 2024"},
        {"100%", &t, "100%"},
        {"%E", &t, "%"},
        {"", &t, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.format);
        EXPECT_EQ(Format(row.format, *row.tm), row.expected);
    }
}

TEST(my_time, WeekNumbers)
{
    struct Row {
        int year, month, day;
        // %V and %G follow ISO weeks, which start on Monday and belong to the year holding their
        // Thursday. %U starts week 1 at the first Sunday and %W at the first Monday, with 00
        // before that. Hence Sunday 2021-01-03 is ISO week 53 of 2020, yet 01 for %U and 00 for
        // %W.
        const char *expected;  // "%G %g %V %U %W"
    } rows[] = {
        {2021, 1, 3, "2020 20 53 01 00"},   // Sunday: last ISO week of 2020
        {2024, 12, 30, "2025 25 01 52 53"}, // Monday: first ISO week of 2025
        {2023, 1, 1, "2022 22 52 01 00"},   // 1 January on a Sunday: %U is 01
        {2024, 1, 1, "2024 24 01 00 01"},   // 1 January on a Monday: %W is 01
        {2026, 1, 1, "2026 26 01 00 00"},   // a Thursday: week 1
        {2020, 12, 31, "2020 20 53 52 52"}, // 2020 has 53 weeks (leap, starts Wednesday)
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(Format("%G %g %V %U %W", UtcTm(row.year, row.month, row.day)), row.expected);
    }
}

// Python's strftime in the C locale and its ISO calendar are an independent
// reader of every conversion, over every day of 130 years.
TEST(my_time, MatchesPythonOverManyYears)
{
    const char *format = "%a %A %b %B %C %d %e %H %I %j %m %M %p %S %u %U %w %W %y %Y %c %D %F %r %R %T";
    std::ostringstream input;
    std::ostringstream ours;
    std::vector<char> buffer(256);
    // Starting a week before the epoch brings negative time values into the comparison.
    const time_t start = 0 - 7 * 86400;  // 1969-12-25
    // To 2100-01-08, or to the end of 2037 where time_t is 32-bit.
    const time_t end = sizeof(time_t) >= 8 ? (time_t)(4102444800LL + 7 * 86400) : (time_t)2145916800;
    int i = 0;
    for (time_t day = start; day < end; day += 86400, ++i) {
        // Moves the time of day along with the date without leaving the day, since the largest
        // offset is 23:59:59. Day 25, for example, is taken at 01:55:25.
        const time_t t = day + (i % 24) * 3600 + (i * 7 % 60) * 60 + (i * 13 % 60);
        struct tm tm {};
        gmtime_r(&t, &tm);
        input << (long long)t << "\n";
        ASSERT_GT(my_strftime(buffer.data(), buffer.size(), format, &tm), 0u);
        ours << buffer.data() << "|";
        // Kept apart from the long format because the reference takes these three from isocalendar
        // and not from strftime; the "|" joins both halves in the same way on both sides.
        ASSERT_GT(my_strftime(buffer.data(), buffer.size(), "%G %g %V", &tm), 0u);
        ours << buffer.data() << "\n";
    }
    // The format is pasted into a Python string literal, so it must hold no double quote or
    // backslash.
    const std::string program = std::string(R"(
import sys, locale
from datetime import datetime, timezone
locale.setlocale(locale.LC_TIME, "C")
fmt = ")") + format + R"("
out = []
for line in sys.stdin:
    d = datetime.fromtimestamp(int(line), timezone.utc)
    y, w, _ = d.isocalendar()
    out.append("%s|%04d %02d %02d" % (d.strftime(fmt), y, y % 100, w))
print("\n".join(out))
)";
    int exitCode = -1;
    const std::string reference = Test_RunPython(program, input.str(), &exitCode);
    ASSERT_EQ(exitCode, 0);
    std::istringstream a(ours.str());
    std::istringstream b(reference);
    std::string lineA;
    std::string lineB;
    int compared = 0;
    while (std::getline(a, lineA)) {
        // A reference with too few lines fails here instead of comparing against a stale line.
        ASSERT_TRUE((bool)std::getline(b, lineB));
        ASSERT_EQ(lineA, lineB) << "line " << compared;
        ++compared;
    }
    // One line per day: this catches output of ours that was lost or split, which the loop alone
    // would not notice.
    EXPECT_EQ(compared, i);
}

TEST(my_time, FittingIsAllOrNothing)
{
    const struct tm t = UtcTm(2024, 3, 5, 7, 8, 9);
    char buffer[128];
    // The text has 19 characters and needs 20 bytes with its terminator, so below size 19 fails
    // and size 20 succeeds.
    EXPECT_EQ(my_strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &t), 19u);
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(my_strftime(buffer, 19, "%Y-%m-%d %H:%M:%S", &t), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(buffer[19], 'x');  // nothing beyond the given size was touched
    EXPECT_EQ(my_strftime(buffer, 20, "%Y-%m-%d %H:%M:%S", &t), 19u);
    EXPECT_STREQ(buffer, "2024-03-05 07:08:09");

    // A composite that runs out of room mid-way leaves no partial text.
    EXPECT_EQ(my_strftime(buffer, 10, "%c", &t), 0u);
    EXPECT_STREQ(buffer, "");
    // A number needs its whole padded width.
    EXPECT_EQ(my_strftime(buffer, 4, "%j", &t), 3u);
    EXPECT_EQ(my_strftime(buffer, 3, "%j", &t), 0u);
    // Here 0 is the true length of an empty text, so the return value alone does not tell it from
    // a failure.
    EXPECT_EQ(my_strftime(buffer, 1, "", &t), 0u);

    // Size 0 writes nothing at all.
    buffer[0] = 'x';
    EXPECT_EQ(my_strftime(buffer, 0, "%Y", &t), 0u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(my_strftime(nullptr, 10, "%Y", &t), 0u);
    // The buffer still begins with the x set above, so the empty text checked next must come from
    // this call: a null format still terminates the buffer.
    EXPECT_EQ(my_strftime(buffer, sizeof buffer, nullptr, &t), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(my_strftime(buffer, sizeof buffer, "%Y", nullptr), 0u);
}

TEST(my_time, FieldsOutOfTheOrdinaryRange)
{
    struct tm t = UtcTm(2024, 3, 5, 7, 8, 9);
    t.tm_year = 12345 - 1900;  // more digits than the width: written whole
    t.tm_wday = 9;             // no such weekday or month: no read past the tables
    t.tm_mon = -1;
    // Each bad name index prints one question mark and the call still succeeds; it does not give
    // up the whole text.
    EXPECT_EQ(Format("%Y %a %A %b %B", t), "12345 ? ? ? ?");
    t.tm_mday = 123;
    EXPECT_EQ(Format("%d|%e", t), "123|123");
}

TEST(my_time, ParsesNumbersAndNames)
{
    struct Row {
        const char *name;
        const char *text;
        const char *format;
        int consumed;  // -1: no match
        // In the order second, minute, hour, day, month, year, weekday. A field the format did not
        // reach keeps its starting value, but fields read before a mismatch stay set: "12:3"
        // against "%H:%M:%S" returns null with hour 12 and minute 3 filled in.
        my_tm expected;
    } rows[] = {
        {"short fields", "2024-5-1", "%Y-%m-%d", 8, {-1, -1, -1, 1, 4, 124, 0}},
        {"all numbers", "2024-05-01 13:07:09", "%Y-%m-%d %H:%M:%S", 19, {9, 7, 13, 1, 4, 124, 0}},
        {"no width limit", "20240501", "%Y%m%d", -1, {-1, -1, -1, -1, -1, 20240501 - 1900, 0}},
        {"trailing text is left", "13:00:00+02:00", "%H:%M:%S", 8, {0, 0, 13, -1, -1, -1, 0}},
        {"two-digit year 68", "68", "%y", 2, {-1, -1, -1, -1, -1, 168, 0}},
        {"two-digit year 69", "69", "%y", 2, {-1, -1, -1, -1, -1, 69, 0}},
        {"%e like %d", "7", "%e", 1, {-1, -1, -1, 7, -1, -1, 0}},
        {"month name any case", "01 mAY 2024", "%d %b %Y", 11, {-1, -1, -1, 1, 4, 124, 0}},
        {"full name leaves its tail", "January", "%B", 3, {-1, -1, -1, -1, 0, -1, 0}},
        {"full name matched by the format", "December 5", "%Bember %d", 10, {-1, -1, -1, 5, 11, -1, 0}},
        {"weekday", "sat", "%a", 3, {-1, -1, -1, -1, -1, -1, 6}},
        {"no month name: nothing consumed", "Mai 3", "%b %d", -1, {-1, -1, -1, -1, -1, -1, 0}},
        {"name at the end of the text", "Ja", "%b", 0, {-1, -1, -1, -1, -1, -1, 0}},
        {"percent", "50%", "%d%%", 3, {-1, -1, -1, 50, -1, -1, 0}},
        {"blank matches only a blank", "2024 5", "%Y-%m", -1, {-1, -1, -1, -1, -1, 124, 0}},
        {"no sign", "-5", "%d", -1, {-1, -1, -1, -1, -1, -1, 0}},
        {"no leading blank", " 5", "%d", -1, {-1, -1, -1, -1, -1, -1, 0}},
        {"number too large", "2147483648", "%S", -1, {-1, -1, -1, -1, -1, -1, 0}},
        {"largest number", "2147483647", "%S", 10, {2147483647, -1, -1, -1, -1, -1, 0}},
        {"unknown conversion", "5", "%Q", -1, {-1, -1, -1, -1, -1, -1, 0}},
        {"modifiers are not known", "5", "%Ed", -1, {-1, -1, -1, -1, -1, -1, 0}},
        {"percent ending the format", "5", "%d%", -1, {-1, -1, -1, 5, -1, -1, 0}},
        {"text shorter than the format", "12:3", "%H:%M:%S", -1, {-1, 3, 12, -1, -1, -1, 0}},
        {"empty format", "abc", "", 0, {-1, -1, -1, -1, -1, -1, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The weekday starts at 0 and the others at -1, matching the untouched fields in the rows.
        my_tm fields{-1, -1, -1, -1, -1, -1, 0};
        const char *end = my_strptime(row.text, row.format, &fields);
        // A match that consumed nothing returns the start of the text, not null, so 0 and -1 are
        // different outcomes.
        if (row.consumed < 0)
            EXPECT_EQ(end, nullptr);
        else
            EXPECT_EQ(end, row.text + row.consumed);
        EXPECT_EQ(fields.tm_sec, row.expected.tm_sec);
        EXPECT_EQ(fields.tm_min, row.expected.tm_min);
        EXPECT_EQ(fields.tm_hour, row.expected.tm_hour);
        EXPECT_EQ(fields.tm_mday, row.expected.tm_mday);
        EXPECT_EQ(fields.tm_mon, row.expected.tm_mon);
        EXPECT_EQ(fields.tm_year, row.expected.tm_year);
        EXPECT_EQ(fields.tm_wday, row.expected.tm_wday);
    }
    my_tm fields{};
    EXPECT_EQ(my_strptime(nullptr, "%d", &fields), nullptr);
    EXPECT_EQ(my_strptime("1", nullptr, &fields), nullptr);
    EXPECT_EQ(my_strptime("1", "%d", nullptr), nullptr);
}

// What the formatter writes, the parser reads back.
TEST(my_time, ParserReadsTheFormattersText)
{
    const char *format = "%a, %d %b %Y %H:%M:%S";
    for (int year : {1970, 1999, 2000, 2024, 2038, 2068, 2099}) {
        for (int month = 1; month <= 12; ++month) {
            // 28 - month runs from 27 down to 16, a valid day in every month, and the time fields
            // stay in range too: December gives the 16th at 12:24:36.
            const struct tm t = UtcTm(year, month, 28 - month, month, 2 * month, 3 * month);
            const std::string text = Format(format, t);
            SCOPED_TRACE(text);
            // The weekday starts at -1 here, so a Sunday, which is 0, passes only if the parser
            // really stored it.
            my_tm fields{-1, -1, -1, -1, -1, -1, -1};
            const char *end = my_strptime(text.c_str(), format, &fields);
            ASSERT_NE(end, nullptr);
            // Reaching the terminator shows that the whole text was read, not just a matching
            // front part.
            EXPECT_EQ(*end, '\0');
            EXPECT_EQ(fields.tm_year, t.tm_year);
            EXPECT_EQ(fields.tm_mon, t.tm_mon);
            EXPECT_EQ(fields.tm_mday, t.tm_mday);
            EXPECT_EQ(fields.tm_hour, t.tm_hour);
            EXPECT_EQ(fields.tm_min, t.tm_min);
            EXPECT_EQ(fields.tm_sec, t.tm_sec);
            EXPECT_EQ(fields.tm_wday, t.tm_wday);
        }
    }
}
