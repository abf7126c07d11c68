// Sun: sunrise, sunset and the night test for the solar logic.
//
// A low-precision solar model in Julian centuries since J2000.0 gives the
// sun's mean longitude, anomaly, declination and the equation of time; the
// time of an event is iterated until it settles. The event is the moment the
// sun's upper limb crosses the horizon, refraction included. Times are UTC
// hours of the UTC day; the caller converts to local time. Polar days and
// nights are results, not errors. Latitude and longitude are degrees, north
// and east positive. Calendar fields come from Clock_PrintDate.
#pragma once

#include <cstdint>

// ---- what the solar logic calls ------------------------------------------------------

// The UTC time of sunrise (event 1) or sunset (event 0) on a UTC date (month
// 1 to 12).
// Returns 0 with the time in hour, minute and second;
//         1 or 2 when there is no such event that UTC day: 1 when the sun
//           stays below the horizon (polar night), 2 when it stays above
//           (polar day); an event that drifts across midnight UTC (so that
//           one UTC day has none) also gives 1 or 2;
//        -1 latitude or longitude is not a number, |latitude| > 90 or
//           |longitude| > 180.
// On any result but 0, hour, minute and second are 0. Any out may be none.
int sunTime(int year, int month, int day, double latitude, double longitude, int event,
            int *hour, int *minute, int *second);

// 1 when the moment (seconds since 1970; fractions are dropped) lies in the
// night of its UTC day, else 0 (also for an unusable latitude or longitude).
// Night begins at the first whole second at or after sunset and ends at the
// first whole second at or after sunrise. On a UTC day that has no sunrise or
// no sunset only because the event drifted across midnight UTC, the event
// counts at that end of the day; a polar day or night holds all day.
int isNightPeriod(double t, double latitude, double longitude);

// ---- the model ----------------------------------------------------------------------------

// The event time in hours of the UTC day (0 up to 24) of sunrise (event 1) or
// sunset (event 0); offset is added to the hours (0 for UTC).
// Returns 0 with *eventTime; 1 when there is none and the sun stays above
// the horizon; 2 when there is none and it stays below (an event that drifts
// across midnight UTC also gives 1 or 2); -1 for an unusable latitude,
// longitude or offset (see sunTime). *eventTime is written only with 0.
int RiseSet(int year, int month, int day, double latitude, double longitude, double *eventTime,
            int event, double offset);

// One event from the model at T (Julian centuries since J2000.0), iterated
// from a first guess (UTC hours) until it moves by less than 6 seconds, at
// most 10 times. Returns the event time in UTC hours (not brought into 0 to
// 24), 0 when the sun stays below the horizon, or 180 when it stays above.
double CalcTime(double T, double latitude, double longitude, int event, double guess);

// Seconds since 1970 of a UTC date (month 1 to 12) and time; fields out of
// range carry over.
int64_t AbsTime(int year, int month, int day, int hour, int minute);

// Degrees to radians and back.
double radian(double degrees);
double degree(double radians);
