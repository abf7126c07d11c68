// Sun: the solar model behind sunrise, sunset and the night test.

#include "Libs/Sun.h"

#include "Libs/Clock.h"
#include "Libs/SystemTime.h"

#include <cmath>
#include <ctime>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kJ2000 = 946728000.0;           // 2000-01-01T12:00:00Z
constexpr double kSecondsPerCentury = 3155673600.0;  // 36525 days
constexpr double kDayInCenturies = 1.0 / 36524.0;
constexpr double kHoursPerCentury = 876576.0;     // 24 x 36524
constexpr double kSettled = 0.0016666666666666668;  // 6 seconds in hours
constexpr double kNoRise = 0;
constexpr double kNoSet = 180;

double Wrap360(double angle)
{
    angle = std::fmod(angle, 360.0);
    return angle < 0 ? angle + 360.0 : angle;
}

bool Usable(double latitude, double longitude)
{
    return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90.0 &&
           std::fabs(longitude) <= 180.0;
}

}  // namespace

double radian(double degrees)
{
    return degrees * kPi / 180.0;
}

double degree(double radians)
{
    return radians * 180.0 / kPi;
}

int64_t AbsTime(int year, int month, int day, int hour, int minute)
{
    struct tm parts = {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    return my_timegm64(&parts);
}

double CalcTime(double T, double latitude, double longitude, int event, double guess)
{
    double prev = guess;
    double time = guess;
    for (int i = 0; i < 10; i++) {
        const double L = Wrap360(280.46 + 35999.7856376 * T);
        const double M = Wrap360(357.528 + 35998.0653572 * T);
        const double lambda = L + 1.915 * std::sin(radian(M)) + 0.02 * std::sin(radian(2 * M));
        const double eps = 23.439 - 0.0146096 * T;
        const double y = std::pow(std::tan(radian(eps) / 2), 2);
        const double RA = lambda - degree(y * std::sin(radian(2 * lambda))) +
                          degree(0.5 * y * y * std::sin(radian(4 * lambda)));
        const double E = L - RA;
        const double decl = std::asin(std::sin(radian(eps)) * std::sin(radian(lambda)));
        const double R = 1.00014 - 0.01671 * std::cos(radian(M)) - 0.00014 * std::cos(radian(2 * M));
        const double h0 = -(0.2666 / R + 0.5666666666666667);
        const double cosH = std::sin(radian(h0)) / (std::cos(decl) * std::cos(radian(latitude))) -
                            std::tan(decl) * std::tan(radian(latitude));
        if (cosH >= 1)
            return kNoRise;
        if (cosH <= -1)
            return kNoSet;
        const double H = degree(std::acos(cosH));
        if (H == 0)
            return kNoRise;
        time = event == 1 ? 12 - (E + longitude + H) / 15 : 12 - (E + longitude - H) / 15;
        T += (time - prev) / kHoursPerCentury;
        if (std::fabs(time - prev) < kSettled)
            break;
        prev = time;
    }
    return time;
}

namespace {

// RiseSet, also telling why there is no event: *driftEdge is set to 0 or 24
// when the result is 1 or 2 only because the event drifted just outside
// the UTC day (before its start or after its end) while the days on both
// sides have one, and to -1 otherwise.
int FindEvent(int year, int month, int day, double latitude, double longitude, double *eventTime,
              int event, double offset, double *driftEdge)
{
    *driftEdge = -1;
    if (!Usable(latitude, longitude) || !std::isfinite(offset))
        return -1;
    const double guess = 12 - longitude / 15;
    const double T = ((double)AbsTime(year, month, day, (int)guess, 0) - kJ2000) / kSecondsPerCentury;
    double t = CalcTime(T, latitude, longitude, event, guess);
    if (t == kNoRise)
        return 2;
    if (std::fabs(t) == kNoSet) {
        // No event by the hour angle today: yesterday's may run into today.
        const double t2 = CalcTime(T - kDayInCenturies, latitude, longitude, event, guess);
        if (t2 == kNoRise)
            return 2;
        if (std::fabs(t2) == kNoSet || offset + t2 < 24)
            return 1;
        *eventTime = offset + t2 - 24;
        return 0;
    }
    const double u = offset + t;
    if (u > 24) {
        t = CalcTime(T - kDayInCenturies, latitude, longitude, event, guess);
        if (t == kNoRise)
            return 2;
        if (std::fabs(t) == kNoSet)
            return 1;
        if (offset + t < 24) {
            *driftEdge = 24;
            return event == 1 ? 1 : 2;
        }
    } else if (u < 0) {
        t = CalcTime(T + kDayInCenturies, latitude, longitude, event, guess);
        // Tomorrow the sun may not come up at all; that is no event at
        // 00:00 today either.
        if (t == kNoRise)
            return 2;
        if (offset + t > 0) {
            if (std::fabs(t) != kNoSet)
                *driftEdge = 0;
            return event == 1 ? 1 : 2;
        }
    }
    double hours = std::fmod(offset + t, 24.0);
    if (hours < 0)
        hours += 24.0;
    *eventTime = hours;
    return 0;
}

}  // namespace

int RiseSet(int year, int month, int day, double latitude, double longitude, double *eventTime,
            int event, double offset)
{
    double hours = 0, driftEdge = -1;
    const int r = FindEvent(year, month, day, latitude, longitude, &hours, event, offset, &driftEdge);
    if (r == 0 && eventTime)
        *eventTime = hours;
    return r;
}

int sunTime(int year, int month, int day, double latitude, double longitude, int event,
            int *hour, int *minute, int *second)
{
    double hours = 0;
    const int r = RiseSet(year, month, day, latitude, longitude, &hours, event, 0);
    int h = 0, m = 0, s = 0;
    int result = r;
    if (r == 1)
        result = 2;
    else if (r == 2)
        result = 1;
    else if (r == 0) {
        const int32_t total = (int32_t)(hours * 3600);
        h = total / 3600;
        if (h == 24)
            h = 0;
        m = total % 3600 / 60;
        s = total % 60;
    }
    if (hour)
        *hour = h;
    if (minute)
        *minute = m;
    if (second)
        *second = s;
    return result;
}

int isNightPeriod(double t, double latitude, double longitude)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    Clock_PrintDate(t, &year, &month, &day, &hour, &minute, &second);

    // An event that drifted across midnight UTC counts at that end of the
    // day: the UTC day has no such event, but the sun still rises and sets
    // around it, so a whole day of night (or of daylight) would be wrong.
    double rise = 0, set = 0, edge = -1;
    int r = FindEvent(year, month, day, latitude, longitude, &rise, 1, 0, &edge);
    if (r == -1)
        return 0;
    if (r != 0 && edge >= 0)
        rise = edge;
    else if (r == 1)
        return 0;
    else if (r == 2)
        return 1;
    r = FindEvent(year, month, day, latitude, longitude, &set, 0, 0, &edge);
    if (r == -1)
        return 0;
    if (r != 0 && edge >= 0)
        set = edge;
    else if (r == 1)
        return 0;
    else if (r == 2)
        return 1;

    const double now = hour + minute / 60.0 + second / 3600.0;
    if (rise < set)
        return now < rise || now >= set ? 1 : 0;
    // The UTC day begins in daylight (far east or west): night lies between
    // the sunset and the next sunrise within the same day.
    return now >= set && now < rise ? 1 : 0;
}
