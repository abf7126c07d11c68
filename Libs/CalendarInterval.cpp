// CalendarInterval: fixed and calendar slots (see CalendarInterval.h).
#include "Libs/CalendarInterval.h"

#include <cstring>
#include <ctime>

#include "Libs/VLog/VLog.h"

namespace {

// Turns interval definitions into a kind and a period, and computes slot starts, next boundaries
// and labels from them. Fixed slots are plain arithmetic on milliseconds; calendar slots go
// through the process's local time, where Local breaks a time down and DayStart builds the start
// of a date. For a fixed or weekly interval a time needs aligning before the step to the next
// boundary, because that step counts from the time it is given. No state is kept between calls.
bool Local(uint64_t t, struct tm *out)
{
    const time_t seconds = (time_t)(t / 1000);
    return localtime_r(&seconds, out) != nullptr;
}

// Orders dates without real day counts: 13 and 32 exceed the largest month index and day, so no
// field spills into the next. 31 March 2024 gives 51679 and 1 April 51681.
int DateKey(const struct tm &tm)
{
    return (tm.tm_year * 13 + tm.tm_mon) * 32 + tm.tm_mday;
}

// The first instant of a local date (day and month may overflow), in ms.
// mktime may place a midnight that the zone skips before the date (in the
// day before): such a result moves forward to the first instant of the
// date, in the half hours the zone's changes use.
uint64_t DayStart(int year, int month, int day)
{
    struct tm tm{};
    tm.tm_year = year;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    time_t wanted = mktime(&tm);  // normalises the date in tm
    if (wanted == (time_t)-1)
        return 0;
    const int key = DateKey(tm);
    struct tm got{};
    for (int i = 0; i < 8 && localtime_r(&wanted, &got) && DateKey(got) < key; i++)
        wanted += 1800 - (wanted % 1800 + 1800) % 1800;
    // Dates before 1970 end at 0, because the result is unsigned.
    return wanted > 0 ? (uint64_t)wanted * 1000 : 0;
}

uint64_t CalendarStart(uint32_t kind, const struct tm &tm)
{
    switch (kind) {
    case CalendarInterval_Daily:
        return DayStart(tm.tm_year, tm.tm_mon, tm.tm_mday);
    case CalendarInterval_Weekly:
        // Days back to Monday: Sunday (0) gives 6, Monday 0, Wednesday 2. A day below 1 is rolled
        // into the month before by mktime.
        return DayStart(tm.tm_year, tm.tm_mon, tm.tm_mday - (tm.tm_wday + 6) % 7);
    case CalendarInterval_Monthly:
        return DayStart(tm.tm_year, tm.tm_mon, 1);
    default:
        return DayStart(tm.tm_year, 0, 1);
    }
}

}  // namespace

int CalendarInterval_Parse(const json_t *value, uint32_t *kind, int64_t *period)
{
    if (!kind || !period)
        return -1;
    *kind = CalendarInterval_Fixed;
    *period = 0;
    if (!value)
        return 0;
    if (json_is_integer(value)) {
        *period = (int64_t)json_integer_value(value);
        return 0;
    }
    if (!json_is_string(value))
        return -4;
    const char *text = json_string_value(value);
    if (!text)
        return -2;
    static const char *const kNames[] = {"daily", "weekly", "monthly", "yearly"};
    for (uint32_t i = 0; i < 4; i++)
        if (std::strcmp(text, kNames[i]) == 0) {
            *kind = i + 1;
            return 0;
        }
    VLOG(VLOG_ERR, "CalendarInterval", "CalendarInterval_Parse: Unknown interval string '%s'", text);
    return -3;
}

uint64_t CalendarInterval_NextBoundary(uint32_t kind, int64_t period, uint64_t t)
{
    // The period is added to t as it is: with 60000, a t of 90000 gives 150000, while its aligned
    // start 60000 gives 120000.
    if (kind == CalendarInterval_Fixed || kind > CalendarInterval_Yearly)
        return t + (uint64_t)period;
    struct tm tm{};
    if (!Local(t, &tm))
        return t + 86400000;
    // Later than t whatever the conversion makes of the date: one more
    // period when it is not.
    uint64_t next = 0;
    for (int k = 1; k <= 3 && next <= t; k++) {
        switch (kind) {
        case CalendarInterval_Daily:
            next = DayStart(tm.tm_year, tm.tm_mon, tm.tm_mday + k);
            break;
        case CalendarInterval_Weekly:
            // Seven days from t's own date, so t must lie on a Monday for the result to be one.
            next = DayStart(tm.tm_year, tm.tm_mon, tm.tm_mday + 7 * k);
            break;
        case CalendarInterval_Monthly:
            next = DayStart(tm.tm_year, tm.tm_mon + k, 1);
            break;
        default:
            next = DayStart(tm.tm_year + k, 0, 1);
            break;
        }
    }
    return next > t ? next : t + 86400000;
}

uint64_t CalendarInterval_AlignStart(uint32_t kind, int64_t period, uint64_t t)
{
    // A period of 0 would divide by zero, so t is then its own start. Otherwise 100000 with a
    // period of 60000 gives 60000.
    if (kind == CalendarInterval_Fixed)
        return period == 0 ? t : t - t % (uint64_t)period;
    if (kind > CalendarInterval_Yearly)
        return t;
    struct tm tm{};
    if (!Local(t, &tm))
        return t;
    const uint64_t start = CalendarStart(kind, tm);
    return start <= t ? start : t;
}

const char *CalendarInterval_TypeName(uint32_t kind)
{
    static const char *const kNames[] = {"fixed", "daily", "weekly", "monthly", "yearly"};
    return kind <= CalendarInterval_Yearly ? kNames[kind] : "unknown";
}

void CalendarInterval_Label(uint32_t kind, int64_t, uint64_t t, char *buffer, int size)
{
    if (!buffer || size <= 0)
        return;
    buffer[0] = 0;
    struct tm tm{};
    if (!Local(t, &tm))
        return;
    // %V and %G belong together as the ISO week and its year: 30 December 2024 is in Week 01 2025.
    const char *format = "%Y-%m-%d %H:%M";
    if (kind == CalendarInterval_Daily)
        format = "%e %B %Y";
    else if (kind == CalendarInterval_Weekly)
        format = "Week %V %G";
    else if (kind == CalendarInterval_Monthly)
        format = "%B %Y";
    else if (kind == CalendarInterval_Yearly)
        format = "%Y";
    char text[128];
    if (strftime(text, sizeof text, format, &tm) == 0)
        text[0] = 0;
    // %e pads a one-digit day with a space, which the label drops.
    const char *from = text[0] == ' ' ? text + 1 : text;
    std::strncpy(buffer, from, (size_t)size);
    // strncpy writes no terminator when the text fills the buffer.
    buffer[size - 1] = 0;
}
