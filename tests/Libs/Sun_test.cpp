// Sunrise, sunset and the night test, checked against PyEphem (Debian's
// python3-ephem) as an independent reference, plus the polar and date-line
// cases.

#include "Libs/Sun.h"

#include "Libs/Clock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Place {
    const char *name;
    double latitude;
    double longitude;
};

double DayStart(int year, int month, int day)
{
    return (double)AbsTime(year, month, day, 0, 0);
}

// Asks PyEphem about a list of "latitude longitude year month day event
// result hour minute second" lines (the module's answers) and prints one line
// for each, followed by 1 when the day lies within three days of a change
// between polar day or night and ordinary days (where a low-precision model
// may be a day early or late), else 0:
//   "diff N": our event lies N seconds from PyEphem's nearest event of that
//             kind (999999 when there is none);
//   "edge N": we found no event, PyEphem has one N seconds from the nearer
//             end of the UTC day (events drift across midnight UTC);
//   "state none|up|down": we found no event and PyEphem has none that UTC
//             day either; up or down when the sun stays above or below.
const char *kEphemProgram = R"PY(
import datetime, ephem, sys
def observer(lat, lon):
    o = ephem.Observer()
    o.lat, o.lon = str(lat), str(lon)
    o.pressure = 0
    o.horizon = '-0:34'
    return o
def in_day(o, day, rising):
    start = ephem.Date(day)
    fn = o.next_rising if rising else o.next_setting
    try:
        t = fn(ephem.Sun(), start=start)
    except ephem.AlwaysUpError:
        return 'up', None
    except ephem.NeverUpError:
        return 'down', None
    if t - start < 1:
        return 'event', (t - start) * 86400
    return 'none', None
for line in sys.stdin:
    lat, lon, y, m, d, ev, r, hh, mm, ss = line.split()
    rising = ev == '1'
    o = observer(float(lat), float(lon))
    day = datetime.datetime(int(y), int(m), int(d))
    here, at = in_day(o, day, rising)
    polar = lambda k: k in ('up', 'down')
    near = 0
    for k in (-3, -2, -1, 1, 2, 3):
        there = in_day(o, day + datetime.timedelta(days=k), rising)[0]
        if polar(there) != polar(here) or (polar(here) and there != here):
            near = 1
    if r == '0':
        ours = ephem.Date(day + datetime.timedelta(hours=int(hh), minutes=int(mm), seconds=int(ss)))
        best = 999999
        # Searches start an hour away: from closer by, PyEphem may skip to
        # the neighbouring day's event.
        if rising:
            tries = ((o.previous_rising, ours + ephem.hour), (o.next_rising, ours - ephem.hour))
        else:
            tries = ((o.previous_setting, ours + ephem.hour), (o.next_setting, ours - ephem.hour))
        for fn, start in tries:
            try:
                best = min(best, abs(fn(ephem.Sun(), start=start) - ours) * 86400)
            except (ephem.AlwaysUpError, ephem.NeverUpError):
                pass
        print('diff', round(best), near)
    elif here == 'event':
        print('edge', round(min(at, 86400 - at)), near)
    else:
        print('state', here, near)
)PY";

}  // namespace

TEST(Sun, StockholmSolsticesToTheMinute)
{
    struct Row {
        int month, day, event, hour, minute;
    };
    const Row rows[] = {
        {6, 21, 1, 1, 31}, {6, 21, 0, 20, 8}, {12, 21, 1, 7, 43}, {12, 21, 0, 13, 48}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.month) + "/" + std::to_string(row.event));
        int h = -1, m = -1, s = -1;
        EXPECT_EQ(sunTime(2024, row.month, row.day, 59.33, 18.07, row.event, &h, &m, &s), 0);
        EXPECT_EQ(h, row.hour);
        EXPECT_EQ(m, row.minute);
    }
}

// Many places and dates, 2024 and 2041 (after 2038), each event within a
// minute of PyEphem's; polar days and nights as PyEphem sees them.
TEST(Sun, AgreesWithPyEphemWithinAMinute)
{
    if (!Test_PythonHas("ephem"))
        TEST_PEER_MISSING() << "Python module ephem is missing (Debian package python3-ephem)";
    const Place places[] = {
        {"Stockholm", 59.33, 18.07},     {"Sydney", -33.87, 151.21},
        {"New York", 40.71, -74.0},      {"Quito", -0.18, -78.47},
        {"Gulf of Guinea", 0, 0},        {"Honolulu", 21.3, -157.8},
        {"Reykjavik", 64.15, -21.94},    {"Near the date line east", 35, 179.5},
        {"Near the date line west", -15, -179.5}, {"Ushuaia", -54.8, -68.3},
        {"Tromso", 69.65, 18.96},        {"Longyearbyen", 78.22, 15.65},
        {"McMurdo", -77.85, 166.67},
    };
    std::string input;
    std::vector<std::string> labels;
    for (const Place &p : places) {
        for (int year : {2024, 2041}) {
            for (double t = DayStart(year, 1, 3); t < DayStart(year + 1, 1, 1); t += 86400 * 9) {
                int y, mo, d;
                Clock_PrintDate(t, &y, &mo, &d, nullptr, nullptr, nullptr);
                for (int event : {1, 0}) {
                    int h = 0, m = 0, s = 0;
                    const int r = sunTime(y, mo, d, p.latitude, p.longitude, event, &h, &m, &s);
                    ASSERT_GE(r, 0);
                    std::ostringstream line;
                    line << p.latitude << " " << p.longitude << " " << y << " " << mo << " " << d
                         << " " << event << " " << r << " " << h << " " << m << " " << s;
                    input += line.str() + "\n";
                    labels.push_back(std::string(p.name) + ": " + line.str());
                }
            }
        }
    }
    int code = -1;
    std::istringstream out(Test_RunPython(kEphemProgram, input, &code));
    ASSERT_EQ(code, 0);
    int compared = 0, polar = 0;
    for (const std::string &label : labels) {
        std::string kind, value;
        int near = 0;
        ASSERT_TRUE(out >> kind >> value >> near) << label;
        std::istringstream ours(label.substr(label.find(": ") + 2));
        double lat, lon;
        int y, mo, d, event, r;
        ours >> lat >> lon >> y >> mo >> d >> event >> r;
        if (near)
            continue;
        if (kind == "diff") {
            EXPECT_LE(std::stoi(value), 60) << label;
            compared++;
        } else if (kind == "edge") {
            EXPECT_LE(std::stoi(value), 60) << label;
        } else if (value == "up" || value == "down") {
            // 1: the sun stays below the horizon; 2: it stays above.
            EXPECT_EQ(value, r == 1 ? "down" : "up") << label;
            polar++;
        } else {
            EXPECT_EQ(value, "none") << label;
        }
    }
    EXPECT_GT(compared, 1500);
    EXPECT_GT(polar, 50);
}

// Night or day through whole days at many places, against the sun's
// altitude from PyEphem (night: the upper limb below 34 arc minutes under
// the horizon). Moments when the sun is within a quarter degree of that line
// are left out: there the two models may differ by up to a minute. The days
// include every day on which an event drifts across midnight UTC, so that
// one UTC day has none.
TEST(Sun, NightAgreesWithPyEphemAllDay)
{
    if (!Test_PythonHas("ephem"))
        TEST_PEER_MISSING() << "Python module ephem is missing (Debian package python3-ephem)";
    const Place places[] = {
        {"New York", 40.71, -74.0},          {"Stockholm", 59.33, 18.07},
        {"Sydney", -33.87, 151.21},          {"Honolulu", 21.3, -157.8},
        {"Near the date line east", 35, 179.5}, {"Near the date line west", -15, -179.5},
        {"Central Asia", 40, 90},            {"Tromso", 69.65, 18.96},
        {"Chicago", 41.88, -87.63},          {"Denver", 39.74, -104.99},
        {"Novosibirsk", 55.0, 82.9},         {"Dhaka", 23.8, 90.4},
    };
    std::string input;
    std::vector<std::string> labels;
    int driftDays = 0;
    for (const Place &p : places) {
        for (double start = DayStart(2041, 1, 1); start < DayStart(2042, 1, 1); start += 86400) {
            int y, mo, d;
            Clock_PrintDate(start, &y, &mo, &d, nullptr, nullptr, nullptr);
            const bool drift = std::fabs(p.latitude) < 60 &&
                               (sunTime(y, mo, d, p.latitude, p.longitude, 1, nullptr, nullptr, nullptr) != 0 ||
                                sunTime(y, mo, d, p.latitude, p.longitude, 0, nullptr, nullptr, nullptr) != 0);
            if (!drift && (int64_t)(start / 86400) % 11 != 0)
                continue;
            driftDays += drift ? 1 : 0;
            for (double t = start + 17; t < start + 86400; t += 47 * 60) {
                std::ostringstream line;
                line.precision(12);
                line << p.latitude << " " << p.longitude << " " << t << " "
                     << isNightPeriod(t, p.latitude, p.longitude);
                input += line.str() + "\n";
                labels.push_back(std::string(p.name) + (drift ? " (drift day): " : ": ") + line.str());
            }
        }
    }
    const char *program = R"PY(
import ephem, math, sys
line_deg = -34 / 60
for line in sys.stdin:
    lat, lon, t, night = line.split()
    o = ephem.Observer()
    o.lat, o.lon = lat, lon
    o.pressure = 0
    o.date = ephem.Date(float(t) / 86400 + 25567.5)  # seconds since 1970 to Dublin Julian days
    sun = ephem.Sun(o)
    limb = math.degrees(sun.alt + sun.radius)
    if abs(limb - line_deg) < 0.25:
        print('skip')
    else:
        print(1 if limb < line_deg else 0)
)PY";
    int code = -1;
    std::istringstream out(Test_RunPython(program, input, &code));
    ASSERT_EQ(code, 0);
    int compared = 0;
    for (const std::string &label : labels) {
        std::string expected;
        ASSERT_TRUE(out >> expected) << label;
        if (expected == "skip")
            continue;
        EXPECT_EQ(label.back(), expected[0]) << label << " (PyEphem: " << expected << ")";
        compared++;
    }
    EXPECT_GE(driftDays, 5);
    EXPECT_GT(compared, 10000);
}

TEST(Sun, PolarDayAndNight)
{
    struct Row {
        const char *name;
        double latitude, longitude;
        int month, day;
        int result;  // of sunTime for both events
        int night;   // isNightPeriod all day
    };
    const Row rows[] = {
        {"78 N in December", 78, 15, 12, 15, 1, 1},
        {"78 N in June", 78, 15, 6, 15, 2, 0},
        {"78 S in June", -78, 166, 6, 15, 1, 1},
        {"78 S in December", -78, 166, 12, 15, 2, 0},
        {"north pole in June", 90, 0, 6, 21, 2, 0},
        {"south pole in June", -90, 0, 6, 21, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (int event : {1, 0}) {
            int h = -1, m = -1, s = -1;
            EXPECT_EQ(sunTime(2024, row.month, row.day, row.latitude, row.longitude, event, &h, &m, &s),
                      row.result);
            EXPECT_EQ(h, 0);
            EXPECT_EQ(m, 0);
            EXPECT_EQ(s, 0);
        }
        const double start = DayStart(2024, row.month, row.day);
        for (int hour = 0; hour < 24; hour += 3)
            EXPECT_EQ(isNightPeriod(start + hour * 3600 + 1234.5, row.latitude, row.longitude), row.night)
                << hour;
    }
}

// The night begins at the first whole second at or after sunset and ends
// at the first whole second at or after sunrise; fractions are dropped.
TEST(Sun, NightTurnsAtTheWholeSecondOfTheEvents)
{
    const double lat = 59.33, lon = 18.07;
    double rise = 0, set = 0;
    ASSERT_EQ(RiseSet(2024, 3, 20, lat, lon, &rise, 1, 0), 0);
    ASSERT_EQ(RiseSet(2024, 3, 20, lat, lon, &set, 0, 0), 0);
    ASSERT_LT(rise, set);
    const double day = DayStart(2024, 3, 20);
    const double riseSecond = std::ceil(rise * 3600);
    const double setSecond = std::ceil(set * 3600);

    EXPECT_EQ(isNightPeriod(day, lat, lon), 1);
    EXPECT_EQ(isNightPeriod(day + riseSecond - 1, lat, lon), 1);
    EXPECT_EQ(isNightPeriod(day + riseSecond - 0.01, lat, lon), 1);
    EXPECT_EQ(isNightPeriod(day + riseSecond, lat, lon), 0);
    EXPECT_EQ(isNightPeriod(day + 12 * 3600, lat, lon), 0);
    EXPECT_EQ(isNightPeriod(day + setSecond - 1, lat, lon), 0);
    EXPECT_EQ(isNightPeriod(day + setSecond - 0.01, lat, lon), 0);
    EXPECT_EQ(isNightPeriod(day + setSecond, lat, lon), 1);
    EXPECT_EQ(isNightPeriod(day + 86399.9, lat, lon), 1);
}

// Near 180 degrees east local noon is about 00:00 UTC: the UTC day begins in
// daylight, the sun sets, and rises again before the day ends.
TEST(Sun, NearTheDateLineTheUtcDayBeginsInDaylight)
{
    const double lat = 35, lon = 179.5;
    double rise = 0, set = 0;
    ASSERT_EQ(RiseSet(2024, 3, 20, lat, lon, &rise, 1, 0), 0);
    ASSERT_EQ(RiseSet(2024, 3, 20, lat, lon, &set, 0, 0), 0);
    ASSERT_GT(rise, set);
    const double day = DayStart(2024, 3, 20);
    EXPECT_EQ(isNightPeriod(day + 60, lat, lon), 0);
    EXPECT_EQ(isNightPeriod(day + std::ceil(set * 3600) - 1, lat, lon), 0);
    EXPECT_EQ(isNightPeriod(day + std::ceil(set * 3600), lat, lon), 1);
    EXPECT_EQ(isNightPeriod(day + (set + rise) / 2 * 3600, lat, lon), 1);
    EXPECT_EQ(isNightPeriod(day + std::ceil(rise * 3600), lat, lon), 0);
    EXPECT_EQ(isNightPeriod(day + 86399, lat, lon), 0);
}

// At 72 N, 179 E the last sunrise before the polar night falls late on
// 15 November UTC. On 16 November there is none: the next day's model has
// the sun below the horizon, and that must not turn into a sunrise at 00:00.
TEST(Sun, NoSunriseIsNotASunriseAtMidnight)
{
    int h = -1, m = -1, s = -1;
    EXPECT_EQ(sunTime(2024, 11, 15, 72, 179, 1, &h, &m, &s), 0);
    EXPECT_EQ(h, 23);
    EXPECT_EQ(sunTime(2024, 11, 16, 72, 179, 1, &h, &m, &s), 1);
    EXPECT_EQ(h * 3600 + m * 60 + s, 0);
    double rise = -1;
    EXPECT_EQ(RiseSet(2024, 11, 16, 72, 179, &rise, 1, 0), 2);
    EXPECT_EQ(rise, -1);

    if (!Test_PythonHas("ephem"))
        TEST_PEER_MISSING() << "Python module ephem is missing (Debian package python3-ephem)";
    int code = -1;
    const std::string out = Test_RunPython(R"PY(
import datetime, ephem
o = ephem.Observer(); o.lat, o.lon = '72', '179'; o.pressure = 0; o.horizon = '-0:34'
start = ephem.Date(datetime.datetime(2024, 11, 16))
try:
    t = o.next_rising(ephem.Sun(), start=start)
    print('rises' if t - start < 1 else 'none')
except ephem.NeverUpError:
    print('none')
)PY",
                                           "", &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(out, "none\n");
}

TEST(Sun, UnusablePlaces)
{
    const double bad[][2] = {{NAN, 18}, {59, NAN}, {INFINITY, 0}, {90.5, 0}, {-91, 0}, {0, INFINITY}, {0, 180.5}, {0, -1e300}};
    for (const auto &p : bad) {
        SCOPED_TRACE(std::to_string(p[0]) + " " + std::to_string(p[1]));
        int h = -1, m = -1, s = -1;
        EXPECT_EQ(sunTime(2024, 6, 1, p[0], p[1], 1, &h, &m, &s), -1);
        EXPECT_EQ(h + m + s, 0);
        double t = -1;
        EXPECT_EQ(RiseSet(2024, 6, 1, p[0], p[1], &t, 0, 0), -1);
        EXPECT_EQ(t, -1);
        EXPECT_EQ(isNightPeriod(1717243200, p[0], p[1]), 0);
    }
    double t = -1;
    EXPECT_EQ(RiseSet(2024, 6, 1, 59, 18, &t, 0, NAN), -1);
    // Outs may be none.
    EXPECT_EQ(sunTime(2024, 6, 1, 59.33, 18.07, 1, nullptr, nullptr, nullptr), 0);
}

TEST(Sun, HelpersAndOffset)
{
    EXPECT_EQ(AbsTime(2000, 1, 1, 12, 0), 946728000);
    EXPECT_EQ(AbsTime(2023, 12, 31, 24, 0), 1704067200);
    EXPECT_EQ(AbsTime(2041, 3, 1, 0, 0), 2245708800);
    EXPECT_DOUBLE_EQ(radian(180), M_PI);
    EXPECT_DOUBLE_EQ(degree(M_PI / 2), 90);
    EXPECT_NEAR(degree(radian(123.456)), 123.456, 1e-12);

    // An offset moves the event by that many hours, within 0 to 24.
    double utc = 0, shifted = 0;
    ASSERT_EQ(RiseSet(2024, 3, 20, 59.33, 18.07, &utc, 1, 0), 0);
    ASSERT_EQ(RiseSet(2024, 3, 20, 59.33, 18.07, &shifted, 1, 1), 0);
    EXPECT_NEAR(shifted, utc + 1, 1e-9);

    // CalcTime's polar answers.
    const double T = ((double)AbsTime(2024, 12, 15, 11, 0) - 946728000.0) / 3155673600.0;
    EXPECT_EQ(CalcTime(T, 78, 15, 1, 11), 0);
    EXPECT_EQ(CalcTime(T, -78, 15, 1, 11), 180);
}

// NOAA's solar calculator algorithm (the formulas of its General Solar
// Position spreadsheet), written out in Python from the published equations:
// for each line "latitude longitude year month day event" it prints the
// event in seconds of the UTC day (sunrise 1, sunset 0; the sun's centre at
// 90.833 degrees from the zenith), iterated at the event. The event inside
// the UTC day may belong to the local date before or after (far from
// Greenwich): the three are tried. "none" when no event falls in the day.
const char *kNoaaProgram = R"PY(
import math, sys
def event(lat, lon, jd0, rising):
    minutes = 720.0
    for _ in range(3):
        T = (jd0 + minutes / 1440.0 - 2451545.0) / 36525.0
        L0 = (280.46646 + T * (36000.76983 + T * 0.0003032)) % 360.0
        M = 357.52911 + T * (35999.05029 - 0.0001537 * T)
        e = 0.016708634 - T * (0.000042037 + 0.0000001267 * T)
        Mr = math.radians(M)
        C = (math.sin(Mr) * (1.914602 - T * (0.004817 + 0.000014 * T)) +
             math.sin(2 * Mr) * (0.019993 - 0.000101 * T) + math.sin(3 * Mr) * 0.000289)
        omega = math.radians(125.04 - 1934.136 * T)
        lam = math.radians(L0 + C - 0.00569 - 0.00478 * math.sin(omega))
        eps0 = 23 + (26 + (21.448 - T * (46.815 + T * (0.00059 - T * 0.001813))) / 60) / 60
        eps = math.radians(eps0 + 0.00256 * math.cos(omega))
        decl = math.asin(math.sin(eps) * math.sin(lam))
        y = math.tan(eps / 2) ** 2
        L0r = math.radians(L0)
        eqt = 4 * math.degrees(y * math.sin(2 * L0r) - 2 * e * math.sin(Mr)
                               + 4 * e * y * math.sin(Mr) * math.cos(2 * L0r)
                               - 0.5 * y * y * math.sin(4 * L0r) - 1.25 * e * e * math.sin(2 * Mr))
        latr = math.radians(lat)
        c = (math.cos(math.radians(90.833)) / (math.cos(latr) * math.cos(decl))
             - math.tan(latr) * math.tan(decl))
        if abs(c) > 1:
            return None
        ha = math.degrees(math.acos(c))
        noon = 720 - 4 * lon - eqt
        minutes = noon - 4 * ha if rising else noon + 4 * ha
    return minutes
for line in sys.stdin:
    lat, lon, y, m, d, ev = line.split()
    y, m, d = int(y), int(m), int(d)
    a = (14 - m) // 12
    yy, mm = y + 4800 - a, m + 12 * a - 3
    jd0 = d + (153 * mm + 2) // 5 + 365 * yy + yy // 4 - yy // 100 + yy // 400 - 32045 - 0.5
    found = None
    for k in (-1, 0, 1):
        t = event(float(lat), float(lon), jd0 + k, ev == '1')
        if t is not None and 0 <= t + 1440 * k < 1440:
            found = t + 1440 * k
    print('none' if found is None else '%.0f' % (found * 60))
)PY";

// Every tenth day of 2026 at places away from the polar circles: each event
// that both find inside the UTC day within a minute of NOAA's.
TEST(Sun, AgreesWithNoaasAlgorithmWithinAMinute)
{
    const Place places[] = {
        {"Stockholm", 59.3, 18.1},        {"San Francisco", 37.8, -122.4}, {"Sydney", -33.87, 151.21},
        {"Quito", -0.18, -78.47},         {"Tokyo", 35.68, 139.69},        {"Cape Town", -33.92, 18.42},
        {"Anchorage", 61.2, -149.9},      {"Near the date line", -15, -179.5},
    };
    std::string input;
    std::vector<int> ours;
    for (const Place &p : places) {
        for (double t = DayStart(2026, 1, 1); t < DayStart(2027, 1, 1); t += 86400 * 10) {
            int y, mo, d;
            Clock_PrintDate(t, &y, &mo, &d, nullptr, nullptr, nullptr);
            for (int event : {1, 0}) {
                int h = 0, m = 0, s = 0;
                const int r = sunTime(y, mo, d, p.latitude, p.longitude, event, &h, &m, &s);
                ours.push_back(r == 0 ? h * 3600 + m * 60 + s : -1);
                std::ostringstream line;
                line << p.latitude << " " << p.longitude << " " << y << " " << mo << " " << d << " " << event;
                input += line.str() + "\n";
            }
        }
    }
    int code = -1;
    std::istringstream out(Test_RunPython(kNoaaProgram, input, &code));
    ASSERT_EQ(code, 0);
    std::istringstream lines(input);
    int compared = 0;
    for (int mine : ours) {
        std::string theirs, label;
        ASSERT_TRUE(out >> theirs);
        std::getline(lines, label);
        if (theirs == "none" || mine < 0)
            continue;  // near midnight UTC the two may place an event on neighbouring days
        const int diff = std::abs(mine - std::stoi(theirs));
        EXPECT_LE(std::min(diff, 86400 - diff), 60) << label;
        compared++;
    }
    EXPECT_GT(compared, 560);
}
