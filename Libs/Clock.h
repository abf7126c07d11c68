// Clock: calendar arithmetic on floating-point seconds since 1970.
//
// The module counts days itself instead of asking the system's conversions:
// day numbers to year, day of year, month and day; dates to seconds; month
// lengths; a daylight-saving test after the North American rule of the first
// Sunday of April to the last Sunday of October; date printing with its own
// conversions (names of US federal holidays included); and scanning of dates,
// month names and zone abbreviations. Only Clock_GetTimeZone asks the system
// (for the process time zone, once). Times are UTC unless a zone is given; a
// zone is whole hours west of UTC (5 for US Eastern, -1 for Central Europe).
// The sun calculations use Clock_PrintDate.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- module state -------------------------------------------------------------

// Forgets the cached process zone and the pinned time, as at process start.
void Clock_DisposeGlobal(void);

// ---- day numbers and months -------------------------------------------------------

// The year and 0-based day of year that contain a day number (days since
// 1970-01-01, negative before it), in the proleptic Gregorian calendar.
// Either out may be none.
void Clock_Epoch2YearDay(int32_t dayNumber, int32_t *dayOfYear, int32_t *year);

// The month (1 to 12) that holds a 0-based day of year (0 to 365) of the year.
int Clock_MonthNum(int dayOfYear, int year);

// mode 1: the 0-based day of year of the date (month 1 to 12, day of month);
// any other mode: the number of days in that month of the year.
// -1 when the month is outside 1 to 12.
int Clock_NumDay(int month, int day, int year, int mode);

// Breaks a time (seconds since 1970, fractions allowed) into its UTC calendar
// fields; fractions of a second are dropped. Any out may be none. A time
// beyond the reach of a 32-bit day number is held at that limit.
void Clock_PrintDate(double t, int *year, int *month, int *day, int *hour, int *minute, int *second);

// ---- zones and daylight saving ---------------------------------------------------

// The process time zone in whole hours west of UTC, from its standard offset
// on 1970-01-02. Found at the first call and kept: later changes of the
// process zone are not seen (until Clock_DisposeGlobal).
int8_t Clock_GetTimeZone(void);

// 1 when the time, in the zone's standard time, lies from 02:00 on the first
// Sunday of April to 01:00 on the last Sunday of October of its year, both
// ends included; else 0.
int Clock_IsDaylightSaving2(double t, int8_t zone);

// ---- printing ---------------------------------------------------------------------

// Formats a time with the module's own conversions (%A %a %B %b %h %D %E %G
// %H %I %M %R %S %T %U %W %Y %d %e %f %j %m %n %t %p %r %v %w %y %%; any other
// gives "unknown %c"). The text is cut to fit the buffer with its terminator.
//   mode 0: UTC; 1: the process zone with daylight saving; any other value:
//   the process zone, standard time only.
// Returns the length of the text in the buffer; -1 when the buffer (or its
// size) or the format is missing (the buffer is then empty when it can be).
int Clock_Print(char *buffer, size_t size, double t, const char *format, int mode);

// As Clock_Print in the given zone; with daylight on, an hour is added when
// Clock_IsDaylightSaving2 says so.
int Clock_Print2(char *buffer, size_t size, double t, const char *format, int8_t zone,
                 int daylight);

// The zone's abbreviation ("UTC"; "EST"/"EDT" for 5 to "YST"/"YDT" for 9,
// the second form with daylight on) into a buffer of at least 4 bytes.
// Returns 0; -1 for a zone not in the table (empty text) or no buffer.
int Clock_PrintZone2(char *buffer, int8_t zone, int daylight);

// Reads an upper-case zone abbreviation: "EST" to "YDT" (daylight 1 for the
// D forms), "GMT", "UTC" and "Z" (zone 0, daylight 0). Either out may be none.
// Returns 0; -1 for any other text (outs unchanged).
int Clock_ScanZone2(const char *text, int8_t *zone, uint8_t *daylight);

// ---- months -----------------------------------------------------------------------

// 1 to 12 for "JAN" or "JANUARY" to "DEC" or "DECEMBER" (exact, upper case);
// -1 otherwise.
int Clock_ScanMonth(const char *text);

// Copies "JAN" to "DEC" (4 bytes with the terminator) into the buffer.
// Returns 0; -1 for a month outside 1 to 12 (empty text) or no buffer.
int Clock_PrintMonth3(int month, char *buffer);

// Copies "January" to "December" (at most 10 bytes with the terminator).
// Returns 0; -1 for a month outside 1 to 12 (empty text) or no buffer.
int Clock_PrintMonth(int month, char *buffer);

// ---- scanning dates ---------------------------------------------------------------

// Seconds of 00:00 UTC of a date, also stored through t when given. Day 0
// is the last day of the month before. 0 for a month outside 1 to 12 or a day
// outside 0 to 31 or beyond the month's length.
double Clock_ScanDate(double *t, int year, int month, int day);

// Reads a text of digits YYYY[MM[DD[hh[mm[ss]]]]] as a UTC time; a missing
// month or day is 1, a missing hour, minute or second 0. The text is not
// changed.
// Returns 0 with the time in *t; 1 with *t = 0 when the text is none, not
// 4, 6, 8, 10, 12 or 14 digits, or names a month or day that does not exist.
int Clock_ScanDateNumber(double *t, const char *digits);

// ---- the process's time -------------------------------------------------------------

// Processor time used by the process, in system clock ticks.
double Clock_Clicks(void);

// set on: pins *t as the module's time. set off: writes the pinned time to
// *t when one is pinned. A missing t changes nothing.
// Returns 1 when a time is pinned, else 0.
uint8_t Clock_SetSeconds(double *t, int set);

// The pinned time, or else the wall clock in whole seconds.
double Clock_Seconds(void);

// ---- tables ---------------------------------------------------------------------

// The index of the first entry of a table (ended by none) equal to text, also
// stored through index when given; -1 when text or table is none or no entry
// matches (index unchanged).
int GetIndexFromStr(const char *text, const char *const *table, int *index);
