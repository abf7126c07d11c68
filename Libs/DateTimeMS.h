// DateTimeMS: one moment in calendar terms, with milliseconds.
//
// A plain record that holds the same instant as epoch milliseconds, as UTC
// broken-down time and as local broken-down time (the process time zone),
// each with ready texts of date and time, of the date alone and of the time
// alone. Callers keep it on the stack; it owns no memory. The texts come from
// the locale-free formatter of Libs/my_time.h.
//
// Local time means nothing until the core has applied the configured time
// zone (g_VeskCore.timezoneApplied): until then every operation that starts
// from epoch milliseconds refuses with -1 and leaves its record as it was.
// The parse operations work in both phases with whatever zone is in force.
//
// Texts hold four-digit years: instants after 9999-12-31 (in either zone) are
// refused. The unit's time_t is 64-bit; where it is 32-bit, instants after
// 2038-01-19 cannot be broken down and are refused the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct DateTimeMS {
    char utcText[128];   // "%Y-%m-%d %H:%M:%S" and ".%03u" of the milliseconds
    char utcDate[11];    // "%Y-%m-%d"
    char utcTime[9];     // "%H:%M:%S"
    struct tm utcTm;     // the same instant, UTC
    char localText[128];
    char localDate[11];
    char localTime[9];
    struct tm localTm;   // the same instant, process time zone
    uint64_t epochMs;    // milliseconds since 1970-01-01T00:00:00Z
};

// ---- filling from epoch milliseconds ---------------------------------------------

// Clears the record and fills it from epoch milliseconds.
// Returns 0;
//        -1 the time zone has not been applied yet (record unchanged);
//        -2 the instant cannot be held: beyond year 9999 in either zone, or
//           beyond what this system's time_t can break down (record unchanged);
//        -3 no record.
int DateTimeMS_SetEpoch(DateTimeMS *dt, uint64_t epochMs);

// Clears the record, then DateTimeMS_SetEpoch with 0; returns that result
// (on failure the record stays all zero). -3 with no record.
int DateTimeMS_Clear(DateTimeMS *dt);

// Fills the record from the wall clock (SystemTimeMS). When the record cannot
// be filled (time zone not applied yet) it is left all zero, so that it never
// shows an old time as the present one.
void DateTimeMS_Now(DateTimeMS *dt);

// ---- calendar fields ------------------------------------------------------------

// Changes the given fields of the zone's broken-down time and renormalises;
// a negative argument keeps its field. Fields out of range carry over (day 32
// is the first of the next month, month 13 January of the next year). A time
// before 1970 is logged and clamped to 1970-01-01T00:00:00Z.
//   month: 1 to 12; zone: 1 = the values are UTC, 0 = local time (daylight
//   saving decided by the system).
// Returns 0; -1 when the record cannot be filled (logged; record unchanged)
// or when there is no record.
int DateTimeMS_Set(DateTimeMS *dt, int32_t year, int32_t month, int32_t day, int32_t hour,
                   int32_t minute, int32_t second, uint8_t zone);

// As DateTimeMS_Set on a record cleared to zero first, so a negative argument
// means 0 in that field (year 1900, January, day 0, hour 0, ...). Results as
// DateTimeMS_Set; on failure the record is left all zero.
int DateTimeMS_New(DateTimeMS *dt, int32_t year, int32_t month, int32_t day, int32_t hour,
                   int32_t minute, int32_t second, uint8_t zone);

// ---- arithmetic -------------------------------------------------------------------

// Moves the instant by a count of seconds, minutes or hours (exact elapsed
// time, so a day across a daylight-saving change is not 24 hours of wall
// time). Returns the result of DateTimeMS_SetEpoch; -2 also when the moved
// instant would lie before 1970 or beyond the epoch range (record unchanged);
// -3 no record.
int DateTimeMS_AddSeconds(DateTimeMS *dt, int64_t count);
int DateTimeMS_AddMinutes(DateTimeMS *dt, int64_t count);
int DateTimeMS_AddHours(DateTimeMS *dt, int64_t count);

// Moves the local date by a count of days (the low 32 bits of count, signed);
// the local wall time of day stays the same across daylight-saving changes.
// Returns 0; -1 when the record cannot be filled or there is no record
// (record unchanged).
int DateTimeMS_AddDays(DateTimeMS *dt, int64_t count);

// Moves the local month by a count of months (the low 32 bits, signed); day
// of month and time of day stay and are renormalised (31 January plus one
// month gives 2 or 3 March). Results as DateTimeMS_AddDays.
int DateTimeMS_AddMonths(DateTimeMS *dt, int64_t count);

// epochMs of b minus that of a, in milliseconds; 0 when either is none.
int64_t DateTimeMS_Diff(const DateTimeMS *a, const DateTimeMS *b);

// ---- parsing ------------------------------------------------------------------------

// Reads one of four fixed forms into the half named by zone (UTC when zone is
// not 0, local when it is 0) and fills the other half and epochMs:
//   "YYYY-MM-DD HH:MM:SS" (19 characters), "YYYY-MM-DD HH:MM" (16),
//   "YYYY-MM-DD" (10, midnight), "HH:MM:SS" (8, on 1970-01-01).
// Every field is one or more decimal digits (no sign, no blank); the date
// fills exactly the first ten characters and the time follows the blank
// after it, and nothing may follow the last field. Fields out of range carry over into epochMs and
// the other half, while the half that was read keeps its texts as written.
// An instant before 1970 (a time alone on 1970-01-01 east of UTC, for one)
// keeps both halves and gets epochMs 0 (logged). Independent of whether the
// time zone has been applied.
// Returns 0;
//        -1 any other length, or no record or text;
//        -2 a 19- or 16-character text is not of its form;
//        -3 a 10-character text is not a date;
//        -4 an 8-character text is not a time;
//        -5 a local text could not be converted to UTC;
//        -6 a UTC text could not be converted to local time.
// After a negative result the record may hold partly filled fields.
int DateTimeMS_Parse(DateTimeMS *dt, const char *text, uint8_t zone);

// The epoch milliseconds of a local date and time in one of the forms of
// DateTimeMS_Parse. Returns 0 with *out set; -1 when text or out is none;
// -7 when the local time lies before 1970-01-01T00:00:00Z; otherwise the
// result of DateTimeMS_Parse (*out unchanged on every failure).
int DateTimeMS_ParseLocalToEpoch(const char *text, uint64_t *out);

// Reads text by a my_strptime format (Libs/my_time.h) and sets the record
// from the fields read, in the given zone. Fields the format does not name
// count as -1 (a format without seconds gives one second before the full
// minute). Text after the last element of the format is ignored.
// Returns 0; -1 the text does not match the format (record untouched; also
// for a missing argument); -2 the time read cannot be set (logged; the
// record is then cleared as by DateTimeMS_Clear).
int DateTimeMS_ParseCustom(DateTimeMS *dt, const char *text, uint8_t zone, const char *format);

// ---- local texts of an epoch time --------------------------------------------------

// Writes the local date "YYYY-MM-DD" of epochMs into buffer.
// Returns 0; -1 when buffer is none or size is 10 or less; otherwise the
// buffer is emptied first and a failure of DateTimeMS_SetEpoch is returned
// with the buffer left empty.
int DateTimeMS_FormatLocalDate(uint64_t epochMs, char *buffer, size_t size);

// Writes the local "YYYY-MM-DD HH:MM:SS" of epochMs; as above with a size of
// at least 20.
int DateTimeMS_FormatLocalDateTime(uint64_t epochMs, char *buffer, size_t size);

// As DateTimeMS_FormatLocalDateTime, but a local midnight (time exactly
// "00:00:00") is written as the date alone.
int DateTimeMS_FormatLocalDateOrDateTime(uint64_t epochMs, char *buffer, size_t size);
