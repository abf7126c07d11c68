// Clock: the module's own day counting, printing and scanning of dates.

#include "Libs/Clock.h"

#include "Libs/SystemTime.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/times.h>

namespace {

// Converts between seconds since 1970 and calendar dates with day arithmetic of its own, and
// prints and scans dates, zones and month names. Printing shifts the time by its zone, MomentOf
// splits it into a Moment through SplitTime, Clock_Epoch2YearDay, Clock_MonthNum and Clock_NumDay,
// and AppendConversion writes one format letter at a time. Scanning goes back through
// DaysBeforeYear and Clock_NumDay. Days of the year count from 0, and zones are whole hours west
// of UTC. The cached zone and the pinned time are shared statics without a lock;
// Clock_DisposeGlobal resets both.
constexpr int32_t kZoneUnknown = 9999;
constexpr int32_t kDaysPer400Years = 146097;

int32_t s_zone = kZoneUnknown;
double s_pinnedTime = 0;
uint8_t s_pinned = 0;

const char *const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char *const kMonth3[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char *const kMonthUpper[] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                   "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
const char *const kWeekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

struct ZoneName {
    int8_t zone;
    const char *standard;
    const char *daylight;
};
const ZoneName kZoneNames[] = {
    {0, "UTC", "UTC"}, {5, "EST", "EDT"}, {6, "CST", "CDT"},
    {7, "MST", "MDT"}, {8, "PST", "PDT"}, {9, "YST", "YDT"},
};

bool IsLeap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// C++ gives the remainder the sign of a, which would make weekdays before 1970 negative: -3 by 7
// becomes 4 here. b must be positive.
int64_t FloorMod(int64_t a, int64_t b)
{
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Days from 1970-01-01 to 1 January of the year.
int64_t DaysBeforeYear(int64_t year)
{
    // Leap days are counted over the full years before this one. For 1970, 1969 years give 718685
    // + 492 - 19 + 4 = 719162, so the result is 0.
    const int64_t y = year - 1;
    auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((b - 1 - a) / b); };
    const int64_t daysToYear = 365 * y + floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400);
    // 719162 days lie from 0001-01-01 to 1970-01-01.
    return daysToYear - 719162;
}

// Splits a time into a day number and the seconds of that day. A time that
// a 32-bit day number cannot hold is held at the limit; NaN counts as 0.
void SplitTime(double t, int32_t *day, double *secondsOfDay)
{
    if (std::isnan(t))
        t = 0;
    double d = std::floor(t / 86400.0);
    double rem;
    if (d < (double)INT32_MIN) {
        d = (double)INT32_MIN;
        rem = 0;
    } else if (d > (double)INT32_MAX) {
        d = (double)INT32_MAX;
        rem = 86399;
    } else {
        rem = t - d * 86400.0;
    }
    if (rem < 0)
        rem = 0;
    // Rounding can lift the rest to a full day: a time just below 0, such as -1e-20, gives day -1
    // and 86400.0. Held below that, the hour stays at most 23.
    if (rem >= 86400.0)
        rem = std::nextafter(86400.0, 0.0);
    *day = (int32_t)d;
    *secondsOfDay = rem;
}

// Everything the printer needs of one moment (already shifted into its zone).
struct Moment {
    int32_t dayNumber;
    int32_t year;
    int32_t dayOfYear;
    int month;
    int day;
    int weekday;       // 0 = Sunday
    int weekdayJan1;   // weekday of 1 January of the year
    int32_t secondsOfDay;
    double fraction;
};

Moment MomentOf(double t)
{
    Moment m = {};
    double rem = 0;
    SplitTime(t, &m.dayNumber, &rem);
    Clock_Epoch2YearDay(m.dayNumber, &m.dayOfYear, &m.year);
    m.month = Clock_MonthNum(m.dayOfYear, m.year);
    // With mode 1 Clock_NumDay gives the day of the year on which the month starts. Day 59 of 1972
    // is in February, which starts at 31, so it is the 29th.
    m.day = m.dayOfYear + 1 - Clock_NumDay(m.month, 1, m.year, 1);
    m.weekday = (int)FloorMod((int64_t)m.dayNumber + 4, 7);
    m.weekdayJan1 = (int)FloorMod((int64_t)m.dayNumber - m.dayOfYear + 4, 7);
    m.secondsOfDay = (int32_t)rem;
    m.fraction = rem - m.secondsOfDay;
    return m;
}

// The name of a US federal holiday on the date, or none.
const char *HolidayName(const Moment &m)
{
    const int nth = (m.day - 1) / 7 + 1;  // which such weekday of the month
    const bool lastOfMonth = m.day + 7 > Clock_NumDay(m.month, 1, m.year, 0);
    if (m.month == 1 && m.day == 1)
        return "New Years Day";
    if (m.month == 1 && m.weekday == 1 && nth == 3)
        return "Martin Luther King Jr Day";
    if (m.month == 2 && m.weekday == 1 && nth == 3)
        return "Presidents Day";
    if (m.month == 5 && m.weekday == 1 && lastOfMonth)
        return "Memorial Day";
    if (m.month == 7 && m.day == 4)
        return "Independence Day";
    if (m.month == 9 && m.weekday == 1 && nth == 1)
        return "Labor Day";
    if (m.month == 10 && m.weekday == 1 && nth == 2)
        return "Columbus Day";
    if (m.month == 11 && m.day == 11)
        return "Veterans Day";
    if (m.month == 11 && m.weekday == 4 && nth == 4)
        return "Thanksgiving Day";
    if (m.month == 12 && m.day == 25)
        return "Christmas Day";
    return nullptr;
}

void AppendF(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string &out, const char *format, ...)
{
    char text[64];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0)
        out.append(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

void AppendConversion(std::string &out, char c, const Moment &m)
{
    const int hour = m.secondsOfDay / 3600;
    const int minute = m.secondsOfDay % 3600 / 60;
    const int second = m.secondsOfDay % 60;
    switch (c) {
    case '%': out += '%'; break;
    case 'A': out += kWeekdayNames[m.weekday]; break;
    case 'a': out.append(kWeekdayNames[m.weekday], 3); break;
    case 'B': out += kMonthNames[m.month - 1]; break;
    case 'b':
    case 'h': out.append(kMonthNames[m.month - 1], 3); break;
    case 'D':
        AppendConversion(out, 'm', m);
        out += '/';
        AppendConversion(out, 'd', m);
        out += '/';
        AppendConversion(out, 'Y', m);
        break;
    // %E and %G are the month and the hour padded with a space, as in " 3". strftime gives both
    // letters other meanings, so its formats cannot be passed here unchanged.
    case 'E': AppendF(out, "%2d", m.month); break;
    case 'G': AppendF(out, "%2d", hour); break;
    case 'H': AppendF(out, "%02d", hour); break;
    // Midnight and noon leave 0 and print as 12; 13:05 is 47100 s, leaves 3900 and prints 01.
    case 'I': {
        const int h12 = m.secondsOfDay % 43200 / 3600;
        AppendF(out, "%02d", h12 == 0 ? 12 : h12);
        break;
    }
    case 'M': AppendF(out, "%02d", minute); break;
    case 'R': AppendF(out, "%02d:%02d", hour, minute); break;
    case 'S': AppendF(out, "%02d", second); break;
    case 'T': AppendF(out, "%02d:%02d:%02d", hour, minute, second); break;
    // Weeks start on Sunday, and 1 January is always in week 01. When it is a Wednesday (3),
    // Saturday the 4th gives 6 / 7 + 1 = 1 and Sunday the 5th 7 / 7 + 1 = 2.
    case 'U': AppendF(out, "%02d", (m.dayOfYear + m.weekdayJan1) / 7 + 1); break;
    case 'W': {
        const int first = (1 - m.weekdayJan1) % 7;
        if (m.dayOfYear < first)
            out += "00";
        else
            AppendF(out, "%02d", (m.dayOfYear - first) / 7 + 1);
        break;
    }
    case 'Y': AppendF(out, "%04ld", (long)m.year); break;
    case 'd': AppendF(out, "%02d", m.day); break;
    case 'e': AppendF(out, "%d", m.day); break;
    case 'f': AppendF(out, "%05.2f", second + m.fraction); break;
    case 'j': AppendF(out, "%03d", m.dayOfYear + 1); break;
    case 'm': AppendF(out, "%02d", m.month); break;
    case 'n': out += '\n'; break;
    case 't': out += '\t'; break;
    case 'p': out += m.secondsOfDay < 43200 ? "AM" : "PM"; break;
    case 'r':
        AppendConversion(out, 'I', m);
        AppendF(out, ":%02d:%02d ", minute, second);
        AppendConversion(out, 'p', m);
        break;
    case 'v': {
        const char *name = HolidayName(m);
        out += name ? name : kWeekdayNames[m.weekday];
        break;
    }
    case 'w': AppendF(out, "%d", m.weekday); break;
    case 'y': AppendF(out, "%02d", (int)FloorMod(m.year, 100)); break;
    default: AppendF(out, "unknown %c", c); break;
    }
}

// A text too long for the buffer is cut, and the result is the length kept, not the length needed.
int PrintShifted(char *buffer, size_t size, double shifted, const char *format)
{
    if (!buffer || size == 0)
        return -1;
    buffer[0] = '\0';
    if (!format)
        return -1;
    const Moment m = MomentOf(shifted);
    std::string out;
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // A lone '%' at the end of the format ends it.
        if (!p[1])
            break;
        AppendConversion(out, *++p, m);
    }
    const size_t n = out.size() < size ? out.size() : size - 1;
    memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
    return (int)n;
}

bool AllDigits(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

int DigitsAt(const char *text, size_t at, size_t count)
{
    int v = 0;
    for (size_t i = 0; i < count; i++)
        v = v * 10 + (text[at + i] - '0');
    return v;
}

bool IsValidDate(int year, int month, int day)
{
    if (month < 1 || month > 12 || day < 0 || day > 31)
        return false;
    return day <= Clock_NumDay(month, 1, year, 0);
}

}  // namespace

void Clock_DisposeGlobal(void)
{
    s_zone = kZoneUnknown;
    s_pinnedTime = 0;
    s_pinned = 0;
}

// Both results are optional. Day 789 walks past 1970 (424 left) and 1971 (59 left) and stops in
// 1972 at day 59, its 29 February.
void Clock_Epoch2YearDay(int32_t dayNumber, int32_t *dayOfYear, int32_t *year)
{
    int64_t n = dayNumber;
    int64_t y = 1970;
    if (n > kDaysPer400Years - 1 || n < -(kDaysPer400Years - 1)) {
        // Whole 400-year cycles first: the Gregorian calendar repeats after them.
        y = 1970 + 400 * (n / kDaysPer400Years);
        // Quotient and remainder both round toward 0, so a negative n stays negative and takes the
        // branch that walks back.
        n = n % kDaysPer400Years;
    }
    if (n >= 0) {
        // Starting at a leap year, 1461, 1096 and 731 days are four, three and two whole years,
        // because the three years after it are common ones. These jumps shorten the walk.
        while (n > 365) {
            if (!IsLeap(y)) {
                y += 1;
                n -= 365;
            } else if (n > 1460) {
                y += 4;
                n -= 1461;
            } else if (n >= 1096) {
                y += 3;
                n -= 1096;
            } else if (n <= 730) {
                y += 1;
                n -= 366;
            } else {
                y += 2;
                n -= 731;
            }
        }
        // Day 365 exists only in a leap year, as its 31 December; otherwise it is 1 January of the
        // next year.
        if (n == 365 && !IsLeap(y)) {
            y += 1;
            n = 0;
        }
    } else {
        while (n < -365) {
            if (!IsLeap(y - 1)) {
                y -= 1;
                n += 365;
            } else if (n < -1460) {
                y -= 4;
                n += 1461;
            } else if (n < -1095) {
                y -= 3;
                n += 1096;
            } else if (n < -730) {
                y -= 2;
                n += 731;
            } else {
                y -= 1;
                n += 366;
            }
        }
        // 0 is 1 January of y itself. Anything below lies in the year before: -1 becomes day 364
        // of 1969.
        if (n != 0) {
            y -= 1;
            n += IsLeap(y) ? 366 : 365;
        }
    }
    if (dayOfYear)
        *dayOfYear = (int32_t)n;
    if (year)
        *year = (int32_t)y;
}

int Clock_MonthNum(int dayOfYear, int year)
{
    if (dayOfYear < 31)
        return 1;
    // After this, 29 February shares day 58 with the 28th, and later days match those of a common
    // year.
    if (IsLeap(year))
        dayOfYear -= 1;
    if (dayOfYear < 59)
        return 2;
    if (dayOfYear < 90)
        return 3;
    // The formula below is one too high on 31 August alone.
    if (dayOfYear == 242)
        return 8;
    // 153 days are five months of 31, 30, 31, 30 and 31 days. Day 120, 1 May, gives 920 / 153 = 6,
    // and less 1 is 5.
    return (dayOfYear * 5 + 320) / 153 - 1;
}

// Answers two questions: with mode 1 the day of the year, from 0, of the given date; with another
// mode the length of the month, where day is ignored. Only the month is checked.
int Clock_NumDay(int month, int day, int year, int mode)
{
    if (month < 1 || month > 12)
        return -1;
    if (mode == 1) {
        if (month <= 2)
            return month * 31 + day - 32;
        // The division adds up the uneven month lengths: 1 March gives 612 / 5 = 122, then 122 -
        // 64 + 1 = 59 in a common year and 60 in a leap year.
        return (month + 1) * 153 / 5 + (IsLeap(year) ? -63 : -64) + day;
    }
    if (month == 1)
        return 31;
    if (month == 2)
        return IsLeap(year) ? 29 : 28;
    return (month - 3) % 5 % 2 == 1 ? 30 : 31;
}

void Clock_PrintDate(double t, int *year, int *month, int *day, int *hour, int *minute, int *second)
{
    const Moment m = MomentOf(t);
    if (year)
        *year = m.year;
    if (month)
        *month = m.month;
    if (day)
        *day = m.day;
    if (hour)
        *hour = m.secondsOfDay / 3600;
    if (minute)
        *minute = m.secondsOfDay % 3600 / 60;
    if (second)
        *second = m.secondsOfDay % 60;
}

int8_t Clock_GetTimeZone(void)
{
    if (s_zone == kZoneUnknown) {
        // Local midnight of 2 January 1970, read back in UTC, shows the offset: 05:00 on the 2nd
        // means 5, 23:00 on the 1st means 23 - 24 = -1. Taking the 2nd keeps the time positive for
        // zones east of UTC.
        struct tm local = {};
        local.tm_year = 70;
        local.tm_mon = 0;
        local.tm_mday = 2;
        local.tm_isdst = 0;
        const time_t t = mktime(&local);
        struct tm utc = {};
        int zone = 0;
        if (t != (time_t)-1 && gmtime_r(&t, &utc)) {
            zone = utc.tm_hour;
            if (utc.tm_mday != 2)
                zone -= 24;
        }
        // Kept until Clock_DisposeGlobal, so a change of the process zone is not seen before that;
        // a failed conversion is kept as 0.
        s_zone = zone;
    }
    return (int8_t)s_zone;
}

int Clock_IsDaylightSaving2(double t, int8_t zone)
{
    // The shift to the zone's standard time happens here, so callers must pass t unshifted, as
    // Clock_Print2 does.
    const double standard = t - (double)zone * 3600.0;
    int32_t day = 0;
    double secondsOfDay = 0;
    SplitTime(standard, &day, &secondsOfDay);
    int32_t dayOfYear = 0, year = 0;
    Clock_Epoch2YearDay(day, &dayOfYear, &year);
    const double sinceNewYear = (double)dayOfYear * 86400.0 + secondsOfDay;

    const int weekdayJan1 = (int)FloorMod((int64_t)day - dayOfYear + 4, 7);
    const int april1 = Clock_NumDay(4, 1, year, 1);
    const int october31 = Clock_NumDay(10, 31, year, 1);
    // In 2000, 1 January was a Saturday (6) and 1 April day 91: 97 % 7 = 6 asks for one more day,
    // 2 April. The outer % 7 keeps a 1 April that is itself a Sunday.
    const int firstSundayApril = april1 + (7 - (weekdayJan1 + april1) % 7) % 7;
    const int lastSundayOctober = october31 - (weekdayJan1 + october31) % 7;
    const double start = (double)firstSundayApril * 86400.0 + 7200.0;
    // Both limits are in standard time: 01:00 here is 02:00 on a clock still showing daylight
    // time.
    const double end = (double)lastSundayOctober * 86400.0 + 3600.0;
    return sinceNewYear >= start && sinceNewYear <= end ? 1 : 0;
}

int Clock_Print(char *buffer, size_t size, double t, const char *format, int mode)
{
    if (mode == 0)
        return PrintShifted(buffer, size, t, format);
    const int8_t zone = Clock_GetTimeZone();
    return Clock_Print2(buffer, size, t, format, zone, mode == 1);
}

int Clock_Print2(char *buffer, size_t size, double t, const char *format, int8_t zone,
                 int daylight)
{
    double shifted = t - (double)zone * 3600.0;
    if (daylight && Clock_IsDaylightSaving2(t, zone))
        shifted += 3600.0;
    return PrintShifted(buffer, size, shifted, format);
}

int Clock_PrintZone2(char *buffer, int8_t zone, int daylight)
{
    if (!buffer)
        return -1;
    for (const ZoneName &z : kZoneNames) {
        if (z.zone == zone) {
            // No size is passed, so the buffer must hold at least four bytes.
            strcpy(buffer, daylight ? z.daylight : z.standard);
            return 0;
        }
    }
    buffer[0] = '\0';
    return -1;
}

int Clock_ScanZone2(const char *text, int8_t *zone, uint8_t *daylight)
{
    if (!text)
        return -1;
    int8_t z = 0;
    uint8_t d = 0;
    bool found = false;
    if (!strcmp(text, "GMT") || !strcmp(text, "UTC") || !strcmp(text, "Z")) {
        found = true;
    } else {
        for (const ZoneName &n : kZoneNames) {
            if (n.zone == 0)
                continue;
            if (!strcmp(text, n.standard) || !strcmp(text, n.daylight)) {
                z = n.zone;
                d = !strcmp(text, n.daylight) ? 1 : 0;
                found = true;
                break;
            }
        }
    }
    // An unknown name leaves both outs as they were, while EDT gives 5 and 1.
    if (!found)
        return -1;
    if (zone)
        *zone = z;
    if (daylight)
        *daylight = d;
    return 0;
}

int Clock_ScanMonth(const char *text)
{
    if (!text)
        return -1;
    for (int i = 0; i < 12; i++)
        if (!strcmp(text, kMonth3[i]) || !strcmp(text, kMonthUpper[i]))
            return i + 1;
    return -1;
}

int Clock_PrintMonth3(int month, char *buffer)
{
    if (!buffer)
        return -1;
    if (month < 1 || month > 12) {
        buffer[0] = '\0';
        return -1;
    }
    strcpy(buffer, kMonth3[month - 1]);
    return 0;
}

int Clock_PrintMonth(int month, char *buffer)
{
    if (!buffer)
        return -1;
    if (month < 1 || month > 12) {
        buffer[0] = '\0';
        return -1;
    }
    // The longest name, September, needs ten bytes with its terminator.
    strcpy(buffer, kMonthNames[month - 1]);
    return 0;
}

double Clock_ScanDate(double *t, int year, int month, int day)
{
    double seconds = 0;
    if (IsValidDate(year, month, day)) {
        // For 1 March 2000, 10957 days before the year plus day 60 are 11017 days, or 951868800 s.
        const int64_t days = DaysBeforeYear(year) + Clock_NumDay(month, day, year, 1);
        seconds = (double)days * 86400.0;
    }
    if (t)
        *t = seconds;
    return seconds;
}

int Clock_ScanDateNumber(double *t, const char *digits)
{
    if (t)
        *t = 0;
    if (!digits)
        return 1;
    const size_t length = strlen(digits);
    // Pairs of digits after the year may be left off from the end: 200003 reads as 1 March 2000,
    // 00:00.
    if (length < 4 || length > 14 || length % 2 != 0 || !AllDigits(digits, length))
        return 1;
    const int year = DigitsAt(digits, 0, 4);
    const int month = length >= 6 ? DigitsAt(digits, 4, 2) : 1;
    const int day = length >= 8 ? DigitsAt(digits, 6, 2) : 1;
    const int hour = length >= 10 ? DigitsAt(digits, 8, 2) : 0;
    const int minute = length >= 12 ? DigitsAt(digits, 10, 2) : 0;
    const int second = length >= 14 ? DigitsAt(digits, 12, 2) : 0;
    // Clock_ScanDate answers 0 both for 1970-01-01 and for a date that does
    // not exist; only the first may go on.
    if (!IsValidDate(year, month, day))
        return 1;
    const double seconds = Clock_ScanDate(nullptr, year, month, day) + hour * 3600.0 +
                           minute * 60.0 + second;
    if (t)
        *t = seconds;
    return 0;
}

double Clock_Clicks(void)
{
    struct tms usage;
    if (times(&usage) == (clock_t)-1)
        return 0;
    // This is the CPU time the process has used, in clock ticks, not the time of day; it stands
    // still while the process sleeps.
    return (double)usage.tms_utime + (double)usage.tms_stime;
}

// With set, *t becomes the pinned time; without it, a pinned time is copied to *t. A null t only
// asks whether time is pinned. No call of this function lifts the pin; Clock_DisposeGlobal does.
uint8_t Clock_SetSeconds(double *t, int set)
{
    if (t) {
        if (set) {
            s_pinnedTime = *t;
            s_pinned = 1;
        } else if (s_pinned) {
            *t = s_pinnedTime;
        }
    }
    return s_pinned;
}

double Clock_Seconds(void)
{
    return s_pinned ? s_pinnedTime : (double)SystemTime();
}

int GetIndexFromStr(const char *text, const char *const *table, int *index)
{
    if (!text || !table)
        return -1;
    // The table must end with a null pointer, which stops the walk when nothing matches. The first
    // of equal entries wins, and without a match *index is not written.
    for (int i = 0; table[i]; i++) {
        if (!strcmp(text, table[i])) {
            if (index)
                *index = i;
            return i;
        }
    }
    return -1;
}
