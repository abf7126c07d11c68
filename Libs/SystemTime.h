// SystemTime: the wall and monotonic clocks of the whole program.
//
// Every module reads time here, as unsigned 64-bit milliseconds (wall clock:
// since 1970-01-01T00:00:00Z; monotonic: since an arbitrary start, never
// stepped) or as unsigned 32-bit whole seconds. The clocks come from the clock
// source of Libs/Platform.h, so a test drives them by hand. The wall clock is
// set only through SetSystemTimeMS, which also keeps g_SystemTimeMS_IsSet: the
// one sign the rest of the system trusts that the clock holds a real time.
// A few small helpers complete the module: a duration as text, an epoch time
// as text, and a UTC broken-down time to seconds that ignores the process zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct wString;

// 1 once SetSystemTimeMS has been given a non-zero time (stepped or not);
// 0 at start; never cleared.
extern uint8_t g_SystemTimeMS_IsSet;

// Shared 64-byte text buffer of ms_time_to_string (when it is given no buffer)
// and of seconds_to_string; a text in it lasts until the next use by either.
extern char g_TimeBuffer[64];

// ---- reading the clocks -----------------------------------------------------

// The wall clock in milliseconds since 1970-01-01T00:00:00Z, also stored
// through out when given. 0 when the clock cannot be read.
uint64_t SystemTimeMS(uint64_t *out);

// The monotonic clock in milliseconds, also stored through out when given.
// 0 when the clock cannot be read.
uint64_t SystemMonotonicMS(uint64_t *out);

// Whole seconds of SystemTimeMS (truncated).
uint32_t SystemTime(void);

// Whole seconds of SystemMonotonicMS (truncated).
uint32_t SystemMonotonic(void);

// ---- setting the wall clock ---------------------------------------------------

// Sets the wall clock to *ms (milliseconds since 1970; none counts as 0).
// A clock that is already less than 1000 ms away is left alone. A non-zero
// time marks the clock as set (g_SystemTimeMS_IsSet) whether or not it was
// stepped; a time of 0 is applied like any other but never marks it.
// Returns 1: already within one second, left alone;
//         0: the clock was set;
//        -1: the operating system refused (clock and flag unchanged).
int SetSystemTimeMS(const uint64_t *ms);

// ---- times that peers offer --------------------------------------------------
// Any peer can send the unit a time (the device protocol's "UTC" broadcast;
// logic blocks that receive broadcasts); one rule decides for all of them
// whether it may set the wall clock.

// The earliest wall time the program takes as true: when its sources were
// made (the build passes it in; no clock reading before it can be right).
uint64_t SystemTime_EarliestMS(void);

// The latest wall time the program takes: what the system clock (time_t in
// whole seconds) and the four-digit years of the logger's and the dates'
// texts can hold, whichever ends first (9999-12-31T23:59:59.999Z, or
// 2038-01-19T03:14:07.999Z with a 32-bit time_t).
uint64_t SystemTime_LatestMS(void);

// How far one offered time may step a clock that is set already. The board's
// clock drifts by 100 ppm at worst, 4.3 minutes in a month without NTP, and
// NTP sets the clock whatever it holds; a peer's time only corrects drift, so
// that no peer can move a set clock by more than this in one step.
constexpr uint64_t SystemTime_PEER_STEP_MS = 5u * 60u * 1000u;

// Judges a wall time offered by a peer against the clock now. While the
// clock has never been set (g_SystemTimeMS_IsSet 0) there is nothing better
// to go by, and any time in the sane range is taken.
// Returns 0 the offer may set the clock (SetSystemTimeMS); -1 it is before
// SystemTime_EarliestMS; -2 it is after SystemTime_LatestMS; -3 the clock is
// set and the offer is more than SystemTime_PEER_STEP_MS away from it.
int SystemTime_CheckPeerTime(uint64_t offeredMs);

// ---- text -----------------------------------------------------------------------

// Appends a duration to s as "1d 2h 3m 4s", dropping the leading units that
// are zero ("0s", "5m 0s", "1h 0m 0s").
// Returns 0; -1 out of memory; -2 formatting error (nothing appended in
// either case); -3 no string given.
int time_PrintFromSeconds(wString *s, uint32_t seconds);

// Formats an epoch time (milliseconds; the remainder of a second is dropped)
// with strftime.
//   format: strftime format, none for "%Y-%m-%d %H:%M:%S";
//   zone:   1 = UTC, any other value = the process time zone;
//   buffer, size: the caller's buffer, or none for g_TimeBuffer (64 bytes).
// Returns the buffer that holds the text. The text is empty when it does not
// fit, or when the time cannot be broken down on this system. With a caller's
// buffer of size 0 nothing is written.
char *ms_time_to_string(const char *format, uint64_t ms, uint8_t zone, char *buffer, size_t size);

// ---- UTC broken-down time to seconds ------------------------------------------

// Seconds since 1970 of a UTC broken-down time (tm_year, tm_mon, tm_mday,
// tm_hour, tm_min, tm_sec; the other fields are ignored). Fields out of range
// carry over arithmetically (day 0 is the last day of the month before, month
// 12 is January of the next year). Independent of the process time zone and
// of the width of time_t. 0 when no time is given.
int64_t my_timegm64(const struct tm *tm);

// my_timegm64 as signed 32-bit seconds. Times outside the 32-bit range
// (before 1901-12-13T20:45:52Z or after 2038-01-19T03:14:07Z) are clamped
// to INT32_MIN or INT32_MAX; use my_timegm64 for them.
int32_t my_timegm(const struct tm *tm);
