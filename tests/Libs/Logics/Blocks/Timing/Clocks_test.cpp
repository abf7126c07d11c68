// Clock and sun-time blocks through the engine. The sun times are checked
// against PyEphem (Debian's python3-ephem), an independent reference, at
// Stockholm in June, Svalbard in midwinter and midsummer, and San Francisco,
// where the local sunset falls on the next UTC day.

#include "Libs/Logics/Blocks/Timing/Clocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

namespace {

using H = LogicHarness;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Seconds since 1970 of a UTC date and time.
double At(int year, int month, int day, int hour, int minute = 0)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return (double)my_timegm64(&tm);
}

class ClocksTest : public LogicTest {
protected:
    void One(unsigned type, const std::string &constants = "")
    {
        const std::string doc = H::Document(H::BlockObject(1, type, "\"constant\": {" + constants + "}"));
        ASSERT_EQ(0, h.app() ? h.Reload(doc) : h.Load(doc));
    }
    void Wall(double seconds) { PlatformClock_SetWall((uint64_t)(seconds * 1000.0)); }
    uint8_t B(const char *name) { return *h.Bool(1, name); }
    double D(const char *name) { return *h.Dec(1, name); }
    // One Solar tick at that wall time.
    void Tick(double wall)
    {
        Wall(wall);
        ++tick_;
        h.Step(tick_ + 100.0, tick_);
    }
    int32_t tick_ = 0;
};

// ---- the clocks ---------------------------------------------------------------------------------

TEST_F(ClocksTest, ClocksShowWallMonotonicAndTheTimeSinceCreation)
{
    const std::string doc =
        H::Document(H::BlockObject(1, 603) + "," + H::BlockObject(2, 604) + "," + H::BlockObject(3, 612) + "," +
                    H::BlockObject(4, 613));
    const double mono0 = (double)SystemMonotonicMS(nullptr) / 1000.0;
    ASSERT_EQ(0, h.Load(doc));
    PlatformClock_SetWall(1800000000123ull);
    h.Step(mono0, -1);
    EXPECT_DOUBLE_EQ(1800000000.123, *h.Dec(1, "Time"));
    EXPECT_EQ(mono0, *h.Dec(2, "Monotonic"));
    EXPECT_EQ(mono0, *h.Dec(3, "Time"));
    EXPECT_NEAR(0.0, *h.Dec(4, "Time"), 1e-9);  // close to 0 at the first pass
    for (int i = 1; i <= 3; ++i) {
        h.Step(mono0 + i, i);
        EXPECT_NEAR((double)i, *h.Dec(4, "Time"), 1e-9);
        EXPECT_EQ(*h.Dec(2, "Monotonic"), *h.Dec(3, "Time"));
    }
    PlatformClock_SetWall(0);  // a clock that reads 0 shows 0
    h.Step(mono0 + 4, -1);
    EXPECT_EQ(0.0, *h.Dec(1, "Time"));
    void **slot = nullptr;
    void *out = nullptr;
    for (uint32_t id = 1; id <= 4; ++id)  // no inputs
        EXPECT_EQ(0, LogicBlock_GetInput(h.Block(id), "DEC", "Time", &slot));
    EXPECT_EQ(0, LogicBlock_GetOutput(h.Block(2), "DEC", "Time", &out));
    EXPECT_EQ(0, LogicBlock_GetOutput(h.Block(1), "BOOL", "Time", &out));
}

// ---- Solar against PyEphem ------------------------------------------------------------------------

// For each line "latitude longitude wall t" prints, in seconds since 1970
// (-1 for none), the sunrise and sunset inside t's UTC day, the first
// sunrise and sunset after the wall time, and 1 when the sun's upper limb
// is below the horizon at t, else 0. The horizon is the one of the usual
// sunrise tables: 34' of refraction, no atmosphere model.
const char *kEphemProgram = R"PY(
import ephem, sys
EPOCH = ephem.Date('1970/1/1')
def when(d): return (d - EPOCH) * 86400.0
def date(s): return ephem.Date(EPOCH + s / 86400.0)
for line in sys.stdin:
    lat, lon, wall, t = line.split()
    o = ephem.Observer()
    o.lat, o.lon = lat, lon
    o.pressure = 0
    o.horizon = '-0:34'
    t = float(t)
    day = t - t % 86400
    out = []
    for fn, start, limit in ((o.next_rising, day, day + 86400), (o.next_setting, day, day + 86400),
                             (o.next_rising, float(wall), None), (o.next_setting, float(wall), None)):
        try:
            at = when(fn(ephem.Sun(), start=date(start)))
            out.append(at if limit is None or at < limit else -1)
        except (ephem.AlwaysUpError, ephem.NeverUpError):
            out.append(-1)
    o.date = date(t)
    s = ephem.Sun(o)
    out.append(1 if s.alt + s.radius < ephem.degrees('-0:34') else 0)
    print(' '.join('%.0f' % v for v in out))
)PY";

struct SolarCase {
    const char *name;
    double latitude, longitude;
    double wall, t;  // t = wall unless the "Time" input is wired
};

TEST_F(ClocksTest, SolarAgreesWithPyEphemWithinTwoMinutes)
{
    if (!Test_PythonHas("ephem"))
        TEST_PEER_MISSING() << "Python module ephem is missing (Debian package python3-ephem)";
    const SolarCase cases[] = {
        {"Stockholm June, UTC midnight", 59.3, 18.1, At(2026, 6, 15, 0, 10), At(2026, 6, 15, 0, 10)},
        {"Stockholm June, noon", 59.3, 18.1, At(2026, 6, 15, 12), At(2026, 6, 15, 12)},
        {"Stockholm June, after sunset", 59.3, 18.1, At(2026, 6, 15, 21), At(2026, 6, 15, 21)},
        {"Svalbard midwinter", 78.0, 15.6, At(2026, 12, 21, 12), At(2026, 12, 21, 12)},
        {"Svalbard midsummer", 78.0, 15.6, At(2026, 6, 21, 0, 30), At(2026, 6, 21, 0, 30)},
        {"San Francisco afternoon", 37.8, -122.4, At(2026, 6, 15, 20), At(2026, 6, 15, 20)},
        {"San Francisco evening, next UTC day", 37.8, -122.4, At(2026, 6, 16, 2), At(2026, 6, 16, 2)},
        {"San Francisco night", 37.8, -122.4, At(2026, 6, 16, 8), At(2026, 6, 16, 8)},
        {"Stockholm, a week ahead", 59.3, 18.1, At(2026, 3, 1, 9), At(2026, 3, 8, 9)},
    };
    std::ostringstream in;
    in.precision(17);
    for (const SolarCase &c : cases)
        in << c.latitude << ' ' << c.longitude << ' ' << c.wall << ' ' << c.t << '\n';
    int rc = -1;
    std::istringstream ref(Test_RunPython(kEphemProgram, in.str(), &rc));
    ASSERT_EQ(0, rc);
    for (const SolarCase &c : cases) {
        SCOPED_TRACE(c.name);
        double rise = 0, set = 0, nextRise = 0, nextSet = 0, night = 0;
        ASSERT_TRUE(ref >> rise >> set >> nextRise >> nextSet >> night);
        One(609, "\"Latitude\": " + std::to_string(c.latitude) + ", \"Longitude\": " + std::to_string(c.longitude));
        if (c.t != c.wall)
            h.FeedDec(1, "Time") = c.t;
        Tick(c.wall);
        EXPECT_EQ(c.wall, D("SystemTime"));
        auto near = [](double ours, double theirs) {
            return theirs < 0 ? ours == -1.0 : std::fabs(ours - theirs) <= 120.0;
        };
        EXPECT_PRED2(near, D("TodaysSunrise"), rise);
        EXPECT_PRED2(near, D("TodaysSunset"), set);
        if (rise < 0 || set < 0) {
            // No event today: the next values are -1 too.
            EXPECT_EQ(-1.0, D("NextSunset"));
            EXPECT_EQ(-1.0, D("TimeToNextSunset"));
            EXPECT_EQ(-1.0, D("NextSunrise"));
        } else if (c.t == c.wall) {
            EXPECT_PRED2(near, D("NextSunrise"), nextRise);
            EXPECT_PRED2(near, D("NextSunset"), nextSet);
        }
        if (D("NextSunset") >= 0) {
            EXPECT_EQ(D("NextSunset") - c.wall, D("TimeToNextSunset"));  // measured from the wall clock
            EXPECT_EQ(D("NextSunrise") - c.wall, D("TimeToNextSunrise"));
            if (c.t == c.wall) {
                EXPECT_LT(D("TimeToNextSunset"), 86400.0 + 600.0);
            }
        }
        EXPECT_EQ(night, B("IsNight"));
        EXPECT_EQ(night ? 0 : 1, B("IsDay"));
    }
}

TEST_F(ClocksTest, SolarDatesFollowTheTimeInputAndTheNextEventsTheWallClock)
{
    One(609, R"("Latitude": 59.3, "Longitude": "18.1")");
    double &t = h.FeedDec(1, "Time");
    const double wall = At(2026, 6, 15, 12);
    t = At(2026, 6, 22, 12);
    Tick(wall);
    EXPECT_GE(D("TodaysSunset"), At(2026, 6, 22, 0));
    EXPECT_LT(D("TodaysSunset"), At(2026, 6, 23, 0));
    EXPECT_EQ(D("TodaysSunset"), D("NextSunset"));  // not before the wall clock
    EXPECT_EQ(D("TodaysSunset") - wall, D("TimeToNextSunset"));
    EXPECT_GT(D("TimeToNextSunset"), 7.0 * 86400.0);
    t = kNaN;  // not a number: the wall clock's day
    Tick(wall);
    EXPECT_LT(D("TodaysSunset"), At(2026, 6, 16, 0));
    t = 1e300;  // no date either
    Tick(wall);
    EXPECT_LT(D("TodaysSunset"), At(2026, 6, 16, 0));
}

TEST_F(ClocksTest, SolarOffsetsMoveTheMomentJudged)
{
    One(609, R"("Latitude": 59.3, "Longitude": 18.1, "IsDayOffset": -3600, "IsNightOffset": 1800)");
    Tick(At(2026, 3, 20, 12));
    const double sunset = D("TodaysSunset");
    ASSERT_GT(sunset, 0.0);
    Tick(sunset - 20 * 60);  // 20 minutes before sunset: night already by the offset
    EXPECT_EQ(1, B("IsNight"));
    EXPECT_EQ(1, B("IsDay"));
    Tick(sunset + 50 * 60);  // 50 minutes after: still day by the offset
    EXPECT_EQ(1, B("IsDay"));
    Tick(sunset + 70 * 60);
    EXPECT_EQ(0, B("IsDay"));
    // Offsets and the place from inputs on every tick.
    double &dayOffset = h.FeedDec(1, "IsDayOffset");
    double &latitude = h.FeedDec(1, "Latitude");
    dayOffset = 0.0;
    latitude = 59.3;
    Tick(sunset + 50 * 60);
    EXPECT_EQ(0, B("IsDay"));
    latitude = -78.0;  // midsummer in the south: a polar day
    Tick(At(2026, 12, 21, 12));
    EXPECT_EQ(-1.0, D("TodaysSunset"));
    EXPECT_EQ(1, B("IsDay"));  // polar day
}

TEST_F(ClocksTest, SolarWorksOnlyOnTicks)
{
    One(609, R"("Latitude": 59.3)");
    EXPECT_EQ(1, h.Block(1)->rateDivisor);
    Wall(At(2026, 6, 15, 12));
    h.Step(100.0, -1);
    EXPECT_EQ(0.0, D("SystemTime"));  // 0 until the first tick
    EXPECT_EQ(0.0, D("TodaysSunset"));
    h.Step(100.5, 1);
    EXPECT_EQ(At(2026, 6, 15, 12), D("SystemTime"));
}

}  // namespace
