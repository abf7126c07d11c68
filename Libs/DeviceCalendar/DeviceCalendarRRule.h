// DeviceCalendarRRule: civil time of the device's zone and the recurrence
// rules of calendar events.
//
// Schedule layer. Days count in the proleptic Gregorian calendar from
// 1970-01-01 (day 0, a Thursday); local time is the process time zone as
// the platform's local-time conversion sees it. A wall time that the zone
// repeats reads as its earlier instant, one that the zone skips is moved
// forward by the gap. Rules are a subset of RFC 5545's RRULE (FREQ, INTERVAL,
// COUNT, UNTIL, WKST, BYDAY, BYMONTHDAY, BYMONTH, BYSETPOS) parsed into a
// fixed record and walked period by period with fixed limits: a walk
// allocates one buffer of 372 candidates and nothing else. Instants are
// epoch milliseconds unless a name says seconds.
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceCalendarEvent;

// ---- civil time ----------------------------------------------------------------------------

struct DeviceCalendarLocalParts {
    int64_t year;
    int32_t month;    // 0 = January .. 11
    int32_t day;      // 1 .. 31
    int32_t hour, minute, second;
    int32_t weekday;  // 0 = Sunday .. 6
};

// Days since 1970-01-01 of a date (month 1 to 12), and back (month 0 to 11);
// any day number.
int64_t DeviceCalendarRRule_DaysFromCivil(int64_t year, int64_t month, int64_t day);
void DeviceCalendarRRule_CivilFromDays(int64_t days, int64_t *year, int32_t *month, int32_t *day);
// Days of a date whose month (0-based) and day may be any integer: the month
// carries into the year by floor division, the day counts from the first
// (day 0 is the last day of the month before).
int64_t DeviceCalendarRRule_Days(int64_t year, int64_t month, int64_t day);
// Days in a month (0 to 11).
int32_t DeviceCalendarRRule_MonthLength(int64_t year, int32_t month);

// The zone's offset (local minus UTC) in seconds at an instant in seconds; 0
// where the platform cannot convert it. The same for the floor second of ms.
int64_t DeviceCalendarRRule_OffsetSeconds(int64_t instant);
int64_t DeviceCalendarRRule_LocalOffset(int64_t ms);
// Local wall seconds since 1970 to the instant in seconds (repeated hour:
// the earlier instant; skipped hour: forward by the gap).
int64_t DeviceCalendarRRule_WallToInstant(int64_t wall);
// The same fields read as UTC, as local wall time, and as a date-time of the
// device's own zone named by a TZID; ms. Fields roll over (month 0 to 11).
int64_t DeviceCalendarRRule_UtcInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                       int64_t second);
int64_t DeviceCalendarRRule_LocalInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                         int64_t second);
int64_t DeviceCalendarRRule_ZonedInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                         int64_t second);
// The local broken-down time of the floor second of ms.
void DeviceCalendarRRule_LocalParts(int64_t ms, DeviceCalendarLocalParts *parts);

// ---- rules ---------------------------------------------------------------------------------------

enum {
    DeviceCalendarRRule_Freq_None = 0,
    DeviceCalendarRRule_Freq_Daily = 1,
    DeviceCalendarRRule_Freq_Weekly = 2,
    DeviceCalendarRRule_Freq_Monthly = 3,
    DeviceCalendarRRule_Freq_Yearly = 4,
};

struct DeviceCalendarRRule {
    int32_t freq;
    int64_t interval;            // 1 .. 1000000000
    uint64_t count;              // 0 none, else 1 .. 1e15
    uint8_t hasUntil;
    int64_t until;
    uint8_t wkst;                // 0 = SU .. 6 = SA; default MO
    int32_t byDayCount;
    uint16_t byDayTimes[7];      // members naming each weekday (up to 400)
    uint16_t byDayOrdinals[7];   // bit (ordinal + 6); ordinal 0 = every such weekday
    uint8_t hasByMonthDay;
    uint32_t byMonthDayPlus;     // bit d: month day d
    uint32_t byMonthDayMinus;    // bit d: the d-th day from the end
    uint8_t hasByMonth;
    uint16_t byMonthTimes[12];   // members naming each month (up to 400)
    uint8_t hasBySetPos;
    uint8_t bySetPosPlus[46];    // bit p: position p (1 .. 366)
    uint8_t bySetPosMinus[46];   // bit p: position -p
};

extern const char *const DeviceCalendarRRule_Weekdays[7];  // "SU" .. "SA"

// One occurrence handed to an expansion's callback; lives for the call.
struct DeviceCalendarOccurrence {
    int64_t start, end;
    uint8_t recurring;           // of a rule or an override
    int64_t recurrenceId;        // its slot; 0 when not recurring
    uint8_t isOverride;
    uint8_t allDay;
    const DeviceCalendarEvent *event;  // the master or the override
};

// 1 when the instant is one of the event's EXDATEs (ascending), else 0.
int DeviceCalendarRRule_IsExdate(const DeviceCalendarEvent *event, int64_t instant);

// Returns 0 parsed; -1 invalid (the rule left all zero); -2 no rule or no text.
[[nodiscard]] int DeviceCalendarRRule_Parse(DeviceCalendarRRule *rule, const char *text, size_t length);

// The rule's instants from dtstart on, ascending, until the callback returns
// non-zero, COUNT, UNTIL or the limit (a period starting after it) stops it;
// without a rule (or FREQ) dtstart alone. Returns 0; -2 no callback; -3 out of
// memory.
int DeviceCalendarRRule_Walk(const DeviceCalendarRRule *rule, int64_t dtstart, int64_t limit,
                             int (*callback)(void *user, int64_t instant), void *user);

// The occurrences of a master event in [from, to): its rule's slots less its
// exclusions and the slots its overrides take, then the overrides of it.
// Returns 0 (also when the callback stopped it); -1 the event is an override;
// -2 no event, no callback, or a count without overrides; -3 from the walk.
int DeviceCalendarRRule_Expand(const DeviceCalendarEvent *event, const DeviceCalendarEvent *overrides,
                               size_t overrideCount, int64_t from, int64_t to,
                               int (*callback)(void *user, const DeviceCalendarOccurrence *occurrence), void *user);
