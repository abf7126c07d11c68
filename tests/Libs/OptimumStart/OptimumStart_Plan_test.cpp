// ctest-labels: unit
// The optimum-start planner's pieces: its configuration, its "POSP" block,
// the forecast table with its learned hourly bias and short-term offset,
// the sun's elevation beside python3-ephem, the exact step, the latest-start
// search beside a brute-force scan of start times on the same simulation,
// lateness, coasting, the early-stop bisection and the learned margin.

#include "Libs/OptimumStart/OptimumStart_Plan.h"

#include "Libs/OptimumStart/OptimumStart_Bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

OptimumStart_Plan Plain(double outdoor = 0)
{
    OptimumStart_Plan p;
    EXPECT_EQ(0, OptimumStart_Plan_Initialize(&p, nullptr));
    p.currentOutdoor = outdoor;
    return p;
}

OptimumStart_PlanModelState Zone(double Ti, double Tm, uint8_t ready = 1)
{
    OptimumStart_PlanModelState s{};
    s.rates = {0.6, 0.05, 0.02, 0.004, 4.0, 0, 0, 0};
    s.Ti = Ti;
    s.Tm = Tm;
    s.ready = ready;
    return s;
}

TEST(OptimumStartPlanConfig, InitializeClampsTheConfiguration)
{
    OptimumStart_PlanConfig c;
    OptimumStart_Plan_DefaultConfig(&c);
    c.readyBefore = -1;
    c.confidence = 2;
    c.minSwitchTime = NAN;
    c.maxPreheatHours = 100;
    c.earlyStopDrop = -3;
    c.maxPauses = 300;
    c.inputFlags = 0xff;
    OptimumStart_Plan p;
    ASSERT_EQ(0, OptimumStart_Plan_Initialize(&p, &c));
    EXPECT_EQ(3600, p.config.readyBefore);
    EXPECT_EQ(0.99, p.config.confidence);
    EXPECT_EQ(900, p.config.minSwitchTime);
    EXPECT_EQ(72, p.config.maxPreheatHours);
    EXPECT_EQ(0, p.config.earlyStopDrop);
    EXPECT_EQ(255, p.config.maxPauses);
    EXPECT_EQ(3, p.config.inputFlags);
    c.confidence = NAN;
    c.maxPreheatHours = 0.2;
    c.maxPauses = -4;
    ASSERT_EQ(0, OptimumStart_Plan_Initialize(&p, &c));
    EXPECT_EQ(0.9, p.config.confidence);
    EXPECT_EQ(1, p.config.maxPreheatHours);
    EXPECT_EQ(0, p.config.maxPauses);
    c.confidence = 0.1;
    c.maxPreheatHours = NAN;
    ASSERT_EQ(0, OptimumStart_Plan_Initialize(&p, &c));
    EXPECT_EQ(0.5, p.config.confidence);
    EXPECT_EQ(48, p.config.maxPreheatHours);
    // The record's own starting values.
    ASSERT_EQ(0, OptimumStart_Plan_Initialize(&p, nullptr));
    EXPECT_EQ(60, p.replanInterval);
    EXPECT_TRUE(std::isnan(p.currentOutdoor));
    EXPECT_TRUE(std::isnan(p.requiredTime));
    EXPECT_EQ(-1, p.plannedStopOffset);
    EXPECT_EQ(-1, OptimumStart_Plan_Initialize(nullptr, nullptr));
}

// ---- "POSP" -----------------------------------------------------------------------------------------

TEST(OptimumStartPlanBlock, RefusedAsAWholeUnlessEveryCheckPasses)
{
    OptimumStart_Plan p = Plain();
    for (int h = 0; h < 24; h++) {
        p.hourlyBias[h] = (float)(h - 12) / 2;
        p.hourlyWeight[h] = 100.0f * (float)h;
    }
    for (int i = 0; i < 20; i++)
        p.ring[i] = 0.01f * (float)i;
    p.ringCount = 20;
    p.ringNext = 19;
    p.pauseCounter = 77;
    uint8_t good[288];
    ASSERT_EQ(0, Plan_ExtWrite(&p, good, sizeof good));
    EXPECT_EQ(288, Plan_ExtSize(&p));
    EXPECT_EQ(0, std::memcmp(good, "POSP\x01\x00\x00\x00", 8));
    EXPECT_EQ(0, good[282] | good[283]);
    EXPECT_EQ(-1, Plan_ExtWrite(&p, good, 287));

    struct {
        const char *name;
        void (*change)(uint8_t *b);
        bool accepted;
    } cases[] = {
        {"as written", [](uint8_t *) {}, true},
        {"bytes 6, 7, 282, 283", [](uint8_t *b) { b[6] = b[7] = b[282] = b[283] = 0xee; }, true},
        {"bias of exactly 10", [](uint8_t *b) { OptimumStart_PutFloat(b + 8, 10); }, true},
        {"ring count 21", [](uint8_t *b) { b[280] = 21; }, false},
        {"ring index 20", [](uint8_t *b) { b[281] = 20; }, false},
        {"bias 10.5", [](uint8_t *b) { OptimumStart_PutFloat(b + 8 + 4 * 23, 10.5f); }, false},
        {"bias -10.5", [](uint8_t *b) { OptimumStart_PutFloat(b + 8, -10.5f); }, false},
        {"negative weight", [](uint8_t *b) { OptimumStart_PutFloat(b + 104 + 4 * 5, -1); }, false},
        {"NaN weight", [](uint8_t *b) { OptimumStart_PutFloat(b + 104, NAN); }, false},
        {"NaN ring entry", [](uint8_t *b) { OptimumStart_PutFloat(b + 200 + 4 * 19, NAN); }, false},
        {"infinite bias", [](uint8_t *b) { OptimumStart_PutFloat(b + 8, INFINITY); }, false},
        {"magic", [](uint8_t *b) { b[3] = 'Q'; }, false},
        {"version 2", [](uint8_t *b) { b[4] = 2; }, false},
        {"byte 5", [](uint8_t *b) { b[5] = 1; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t b[288];
        std::memcpy(b, good, sizeof b);
        c.change(b);
        OptimumStart_Plan q = Plain();
        q.hourlyBias[3] = 1.5f;  // tells whether anything was copied
        EXPECT_EQ(c.accepted ? 0 : -1, Plan_ExtRead(&q, b, sizeof b));
        if (c.accepted) {
            EXPECT_EQ(77u, q.pauseCounter);
            EXPECT_EQ(20, q.ringCount);
            EXPECT_EQ(19, q.ringNext);
            EXPECT_EQ(0, std::memcmp(p.hourlyWeight, q.hourlyWeight, sizeof q.hourlyWeight));
        } else {
            EXPECT_EQ(1.5f, q.hourlyBias[3]);
            EXPECT_EQ(0u, q.pauseCounter);
            EXPECT_EQ(0, q.ringCount);
        }
    }
    OptimumStart_Plan q = Plain();
    EXPECT_EQ(-1, Plan_ExtRead(&q, good, 287));
    EXPECT_EQ(-1, Plan_ExtRead(nullptr, good, 288));
    // ResetLearned clears the tables only.
    p.mode = 1;
    OptimumStart_Plan_ResetLearned(&p);
    EXPECT_EQ(0, p.ringCount);
    EXPECT_EQ(0u, p.pauseCounter);
    EXPECT_EQ(0, p.hourlyBias[0]);
    EXPECT_EQ(1, p.mode);
}

// ---- the forecast -----------------------------------------------------------------------------------

struct Forecast {
    int failAt = 1000;        // the first hour without a forecast
    double nanAt = 1e9;       // the first hour with a NaN temperature
    std::vector<uint64_t> asked;
    // Hours counted from the first one asked for.
    static int Call(void *context, uint64_t epoch, double *out)
    {
        Forecast *f = static_cast<Forecast *>(context);
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
        const int hour = f->asked.empty() ? 0 : (int)((epoch - f->asked[0]) / 3600);
        f->asked.push_back(epoch);
        if (hour >= f->failAt)
            return -3;
        out[0] = hour >= f->nanAt ? NAN : 5.0 + hour;
        out[1] = hour == 2 ? -1.0 : 0.5 * hour;  // hour 2: not usable
        out[2] = hour == 3 ? 7.0 : (hour == 4 ? NAN : 0.1);
        return hour > 50 ? 1 : 0;
    }
};

OptimumStart_Plan WithForecast(Forecast &f)
{
    OptimumStart_PlanConfig c;
    OptimumStart_Plan_DefaultConfig(&c);
    c.forecast = Forecast::Call;
    c.forecastContext = &f;
    c.inputFlags = 3;
    OptimumStart_Plan p;
    EXPECT_EQ(0, OptimumStart_Plan_Initialize(&p, &c));
    return p;
}

constexpr uint64_t kEpoch = 1800000000 + 1234;  // within an hour, not at its start

TEST(OptimumStartForecast, TheTableHoldsTheHoursTheCallbackAnswers)
{
    const uint64_t start = kEpoch - kEpoch % 3600;
    struct {
        int failAt;
        double nanAt;
        int count;
    } cases[] = {{0, 1e9, 0}, {37, 1e9, 37}, {1000, 1e9, 100}, {1000, 12, 12}};
    for (const auto &c : cases) {
        Forecast f;
        f.failAt = c.failAt;
        f.nanAt = c.nanAt;
        OptimumStart_Plan p = WithForecast(f);
        OptimumStart_PlanModelState s = Zone(20, 20);
        s.lastOutdoor = 3;
        s.lastWind = 4;
        OptimumStart_Plan_RefreshForecast(&p, 5000, kEpoch, &s, NAN, 0);
        EXPECT_EQ(c.count, p.tableCount);
        EXPECT_EQ(c.count ? start : 0, p.tableStart);
        EXPECT_EQ((size_t)std::min(c.count + 1, 100), f.asked.size());
        EXPECT_EQ(start, f.asked[0]);
        EXPECT_EQ(3, p.currentOutdoor);  // nothing measured: the model's last
        EXPECT_EQ(4, p.currentWind);
        EXPECT_EQ(0, p.noForecast);
        EXPECT_EQ(1, p.forecastRefreshed);
        EXPECT_EQ(5000u, p.forecastRefreshTime);
        if (c.count >= 5) {
            EXPECT_EQ(4.0f, p.tableWind[2]);  // the current wind for an unusable one
            EXPECT_EQ(1.0f, p.tableSolar[3]);
            EXPECT_EQ(0.0f, p.tableSolar[4]);
        }
    }
    // Switched off, or without a clock: no table; nothing known at all
    // gives the no-forecast flag.
    Forecast f;
    OptimumStart_Plan p = WithForecast(f);
    OptimumStart_Plan_RefreshForecast(&p, 0, 0, nullptr, NAN, 0);
    EXPECT_EQ(0, p.tableCount);
    EXPECT_TRUE(f.asked.empty());
    EXPECT_EQ(1, p.noForecast);
    p.config.useForecast = 0;
    OptimumStart_Plan_RefreshForecast(&p, 0, kEpoch, nullptr, 2.0, 1);
    EXPECT_TRUE(f.asked.empty());
    EXPECT_EQ(2.0, p.currentOutdoor);
    EXPECT_EQ(0, p.noForecast);
}

TEST(OptimumStartForecast, LookupsInterpolateAndHoldTheEnds)
{
    Forecast f;
    f.failAt = 10;
    OptimumStart_Plan p = WithForecast(f);
    OptimumStart_Plan_RefreshForecast(&p, 0, kEpoch, nullptr, NAN, 0);
    const double start = (double)p.tableStart;
    double t, w, s;
    ASSERT_EQ(1, Plan_TableAt(&p, start - 7200, &t, &w, &s));
    EXPECT_EQ(5, t);  // before the start: the first entry
    ASSERT_EQ(1, Plan_TableAt(&p, start + 5400, &t, &w, &s));
    EXPECT_DOUBLE_EQ(6.5, t);
    EXPECT_DOUBLE_EQ(0.25, w);  // hour 2's wind was not usable: the current 0
    ASSERT_EQ(1, Plan_TableAt(&p, start + 3600 * 9 + 1800, &t, &w, &s));
    EXPECT_EQ(14, t);  // after the last entry: the last
    ASSERT_EQ(1, Plan_TableAt(&p, start + 3600 * 400, &t, nullptr, nullptr));
    EXPECT_EQ(14, t);
    OptimumStart_Plan empty = Plain();
    EXPECT_EQ(0, Plan_TableAt(&empty, start, &t, &w, &s));

    // Weather at a time: the table, wind and sun only when asked for.
    double out[3];
    OptimumStart_Plan_WeatherAt(&p, (uint64_t)start, 5400, out);
    EXPECT_DOUBLE_EQ(6.5, out[0]);
    EXPECT_DOUBLE_EQ(0.25, out[1]);
    p.config.inputFlags = 0;
    OptimumStart_Plan_WeatherAt(&p, (uint64_t)start, 5400, out);
    EXPECT_EQ(0, out[1]);
    EXPECT_EQ(0, out[2]);
    // No table: the current values, and 0 C as a last resort.
    OptimumStart_Plan_WeatherAt(&empty, (uint64_t)start, 0, out);
    EXPECT_EQ(0, out[0]);
    empty.currentOutdoor = -7;
    OptimumStart_Plan_WeatherAt(&empty, (uint64_t)start, 0, out);
    EXPECT_EQ(-7, out[0]);
}

TEST(OptimumStartForecast, HourlyBiasAndOffsetCorrectTheForecast)
{
    Forecast f;
    f.failAt = 30;
    OptimumStart_Plan p = WithForecast(f);
    OptimumStart_Plan_RefreshForecast(&p, 0, kEpoch, nullptr, NAN, 0);
    const int hour = (int)(kEpoch / 3600 % 24);
    double raw;
    ASSERT_EQ(1, Plan_TableAt(&p, (double)kEpoch, &raw, nullptr, nullptr));

    // Measured 2 K above the table: the first update has dt 60.
    uint64_t now = 1000000;
    OptimumStart_Plan_UpdateBias(&p, now, kEpoch, raw + 2, 1);
    EXPECT_FLOAT_EQ(2.0f, p.hourlyBias[hour]);  // 60 / min(60, 25200) of the error
    EXPECT_EQ(60.0f, p.hourlyWeight[hour]);
    // 30 s later nothing changes; after an hour's gap dt is 900.
    OptimumStart_Plan_UpdateBias(&p, now + 30000, kEpoch + 30, raw, 1);
    EXPECT_EQ(60.0f, p.hourlyWeight[hour]);
    OptimumStart_Plan_UpdateBias(&p, now + 3600000, kEpoch, raw, 1);
    EXPECT_EQ(960.0f, p.hourlyWeight[hour]);
    EXPECT_FLOAT_EQ((float)(2.0 + (0 - 2.0) * 900 / 960), p.hourlyBias[hour]);
    // Not measured, a clock going back, an error above 10 K, a time past
    // the table: nothing learned (the last of these does not even count).
    OptimumStart_Plan_UpdateBias(&p, now + 7200000, kEpoch, raw + 3, 0);
    OptimumStart_Plan_UpdateBias(&p, now, kEpoch, raw + 3, 1);
    EXPECT_EQ(960.0f, p.hourlyWeight[hour]);
    OptimumStart_Plan_UpdateBias(&p, now + 7200000, kEpoch, raw + 11, 1);
    EXPECT_EQ(960.0f, p.hourlyWeight[hour]);
    EXPECT_EQ(now + 7200000, p.lastBiasUpdate);
    OptimumStart_Plan_UpdateBias(&p, now + 9000000, p.tableStart + 3600 * 31, 0, 1);
    EXPECT_EQ(now + 7200000, p.lastBiasUpdate);

    // The bias counts once an hour's weight reaches an hour.
    double out[3];
    OptimumStart_Plan_WeatherAt(&p, kEpoch, 0, out);
    EXPECT_DOUBLE_EQ(raw, out[0]);
    p.hourlyWeight[hour] = 3600;
    OptimumStart_Plan_WeatherAt(&p, kEpoch, 0, out);
    EXPECT_DOUBLE_EQ(raw + p.hourlyBias[hour], out[0]);

    // A measurement at the refresh sets an offset that fades over 3 h.
    p.hourlyWeight[hour] = 0;
    OptimumStart_Plan_RefreshForecast(&p, 0, kEpoch, nullptr, raw + 1.5, 1);
    EXPECT_DOUBLE_EQ(1.5, p.offset);
    EXPECT_EQ(kEpoch, p.offsetTime);
    double later;
    ASSERT_EQ(1, Plan_TableAt(&p, (double)kEpoch + 10800, &later, nullptr, nullptr));
    OptimumStart_Plan_WeatherAt(&p, kEpoch, 10800, out);
    EXPECT_NEAR(later + 1.5 * std::exp(-1.0), out[0], 1e-12);
    // An offset above 10 K is not believed.
    OptimumStart_Plan_RefreshForecast(&p, 0, kEpoch, nullptr, raw + 12, 1);
    EXPECT_EQ(0, p.offsetTime);
}

TEST(OptimumStartSun, ElevationAgreesWithEphem)
{
    std::mt19937_64 random(44);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Place {
        double lat, lon;
        uint64_t epoch;
    };
    std::vector<Place> places = {{0, 0, 946728000}, {59.33, 18.07, 1782043200}, {-33.9, 151.2, 1798761600}};
    for (int i = 0; i < 40; i++)
        places.push_back({180 * unit(random) - 90, 360 * unit(random) - 180,
                          (uint64_t)(946684800 + unit(random) * 40 * 365.25 * 86400)});
    std::ostringstream program;
    program.precision(17);
    program << "import ephem, math\nsun = ephem.Sun()\n";
    for (const Place &p : places)
        program << "o = ephem.Observer(); o.lat = str(" << p.lat << "); o.lon = str(" << p.lon
                << "); o.pressure = 0; o.elevation = 0\n"
                << "o.date = ephem.Date('1970/1/1') + " << p.epoch << " / 86400.0\nsun.compute(o)\n"
                << "print(repr(math.degrees(float(sun.alt))))\n";
    int code = -1;
    const std::string out = Test_RunPython(program.str(), "", &code);
    ASSERT_EQ(0, code) << out;
    std::istringstream lines(out);
    for (const Place &p : places) {
        double reference = NAN;
        lines >> reference;
        SCOPED_TRACE(std::to_string(p.lat) + " " + std::to_string(p.lon) + " " + std::to_string(p.epoch));
        // The low-precision position is good to a few hundredths of a
        // degree; the observer's parallax adds up to 0.003.
        EXPECT_NEAR(reference, OptimumStart_SunElevation(p.lat, p.lon, p.epoch), 0.05);
    }
    // 2000-01-01 12:00 UTC on (0, 0): the sun near the zenith minus the
    // declination of about -23 degrees.
    EXPECT_NEAR(67.0, OptimumStart_SunElevation(0, 0, 946728000), 0.5);
    EXPECT_TRUE(std::isnan(OptimumStart_SunElevation(NAN, 0, 946728000)));
    EXPECT_TRUE(std::isnan(OptimumStart_SunElevation(10, INFINITY, 946728000)));
}

// ---- simulation and search --------------------------------------------------------------------------

TEST(OptimumStartStep, EdgesOfTheExactStep)
{
    const OptimumStart_PlanModelState s = Zone(18, 15);
    double ti = 18, tm = 15;
    EXPECT_EQ(0, OptimumStart_Plan_Step(&s.rates, &ti, &tm, 1, 0, 0, 0, 0));
    EXPECT_EQ(18, ti);
    EXPECT_EQ(15, tm);
    EXPECT_EQ(-1, OptimumStart_Plan_Step(&s.rates, &ti, &tm, 1, 0, 0, 0, -1));
    EXPECT_EQ(-1, OptimumStart_Plan_Step(&s.rates, &ti, &tm, 1, NAN, 0, 0, 60));
    const OptimumStart_Rates degenerate{0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(-1, OptimumStart_Plan_Step(&degenerate, &ti, &tm, 1, 0, 0, 0, 60));
    // A demand or sun that is not a number counts as 0, beyond 1 as 1.
    double a = 18, b = 15, c = 18, d = 15;
    ASSERT_EQ(0, OptimumStart_Plan_Step(&s.rates, &a, &b, NAN, 0, NAN, NAN, 3600));
    ASSERT_EQ(0, OptimumStart_Plan_Step(&s.rates, &c, &d, 0, 0, 0, 0, 3600));
    EXPECT_EQ(a, c);
    ASSERT_EQ(0, OptimumStart_Plan_Step(&s.rates, &a, &b, 5, 0, 0, 0, 3600));
    ASSERT_EQ(0, OptimumStart_Plan_Step(&s.rates, &c, &d, 1, 0, 0, 0, 3600));
    EXPECT_EQ(a, c);
}

// The latest start found by a scan of whole minutes on the same simulation.
double BruteForce(const OptimumStart_Plan &p, const OptimumStart_PlanModelState &s, const OptimumStart_PlanRequest &q)
{
    const Plan_SimContext c{&p, &s, 0};
    const double w = std::fmax(q.deadline, 0);
    for (double t = w; t >= 0; t -= 60)
        if (Plan_Simulate(&c, t, w, q.hold, q.reach, NAN, nullptr, nullptr) >= q.reach)
            return t;
    return -1;
}

TEST(OptimumStartSearch, LatestStartAgreesWithABruteForceScan)
{
    std::mt19937_64 random(616);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int searched = 0;
    for (int i = 0; i < 40; i++) {
        OptimumStart_Plan p = Plain(-5 + 10 * unit(random));
        OptimumStart_PlanModelState s = Zone(12 + 6 * unit(random), 12 + 6 * unit(random));
        s.rates.r_am = 0.2 + unit(random);
        s.rates.r_loss = 0.02 + 0.1 * unit(random);
        s.rates.r_heat = 3 + 5 * unit(random);
        const double toOccupancy = 3600 * (3 + 20 * unit(random));
        // Without a hold temperature, which heats for free and makes a later
        // start sometimes the warmer one.
        const OptimumStart_PlanRequest q{toOccupancy - 3600, toOccupancy, 20.8, NAN, 48 * 3600.0, 0};
        OptimumStart_PlanResult r;
        ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&p, &s, 0, &q, &r));
        const double brute = BruteForce(p, s, q);
        SCOPED_TRACE("case " + std::to_string(i) + " brute " + std::to_string(brute));
        if (brute < 0) {
            EXPECT_LT(r.latestStart, 0);
            EXPECT_EQ(1, r.late || r.reachTime <= std::fmax(q.deadline, 0) + 900);
            continue;
        }
        if (brute >= std::fmax(q.deadline, 0)) {
            EXPECT_EQ(std::fmax(q.deadline, 0), r.latestStart);  // no preheat needed
            continue;
        }
        // Linear interpolation inside a 15-minute slot: within a few
        // minutes of the scan.
        EXPECT_NEAR(brute, r.latestStart, 300);
        EXPECT_EQ(r.latestStart, r.plannedStart);  // the given margin is 0
        // Reached by the deadline (a warm masonry that cools may make the
        // zone cross the reach temperature earlier and sink back to it).
        EXPECT_LE(r.reachTime, q.deadline + 300);
        EXPECT_EQ(0, r.late);
        EXPECT_EQ(q.reach, r.expectedAtOccupancy);
        EXPECT_EQ(std::fmax(toOccupancy, q.deadline) + 86400, r.horizon);
        EXPECT_DOUBLE_EQ(r.reachTime - r.plannedStart, r.heatupDuration);
        searched++;
    }
    EXPECT_GE(searched, 15);
}

TEST(OptimumStartSearch, EdgesOfTheLatestStart)
{
    OptimumStart_Plan p = Plain(0);
    OptimumStart_PlanResult r;
    // A deadline of 0 with the zone at the reach temperature.
    OptimumStart_PlanModelState warm = Zone(21, 21);
    OptimumStart_PlanRequest q{0, 3600, 20.8, NAN, 48 * 3600.0, NAN};
    ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&p, &warm, 0, &q, &r));
    EXPECT_EQ(0, r.latestStart);
    EXPECT_EQ(0, r.reachTime);
    EXPECT_EQ(0, r.late);
    // Refusals.
    q.maxPreheat = 0;
    EXPECT_EQ(-1, OptimumStart_Plan_LatestStart(&p, &warm, 0, &q, &r));
    q.maxPreheat = 3600;
    q.deadline = NAN;
    EXPECT_EQ(-1, OptimumStart_Plan_LatestStart(&p, &warm, 0, &q, &r));
    OptimumStart_PlanModelState bad = Zone(NAN, 20);
    q.deadline = 100;
    EXPECT_EQ(-1, OptimumStart_Plan_LatestStart(&p, &bad, 0, &q, &r));
    OptimumStart_PlanModelState broken = Zone(15, 15);
    broken.rates = {0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(-1, OptimumStart_Plan_LatestStart(&p, &broken, 0, &q, &r));

    // A cold zone that even the longest preheat cannot warm by the deadline:
    // heating from the earliest start, late by how much the reach time
    // passes the deadline, and only late beyond 900 s.
    const OptimumStart_PlanModelState cold = Zone(10, 17);
    const Plan_SimContext c{&p, &cold, 0};
    double reach = NAN;
    (void)Plan_Simulate(&c, 0, 86400 * 3, NAN, 20.8, NAN, &reach, nullptr);
    ASSERT_TRUE(std::isfinite(reach));
    for (double after : {600.0, 901.0}) {
        const double deadline = reach - after;
        q = {deadline, deadline + 3600, 20.8, NAN, deadline + 7200, NAN};  // the earliest start is 0
        ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&p, &cold, 0, &q, &r));
        EXPECT_LT(r.latestStart, 0);
        EXPECT_EQ(0, r.plannedStart);
        EXPECT_NEAR(-after, r.latestStart, 1e-6);
        EXPECT_NEAR(reach, r.reachTime, 1e-6);
        EXPECT_EQ(after > 900 ? 1 : 0, r.late) << after;
    }
    // A shorter longest preheat makes the earliest start positive; the
    // latest-start field is then that minus the lateness and may be positive.
    q = {reach + 20000, reach + 23600, 20.8, NAN, reach - 4000, NAN};
    ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&p, &cold, 0, &q, &r));
    const double es = q.deadline - q.maxPreheat;
    EXPECT_EQ(es, r.plannedStart);
    EXPECT_NEAR(es - (r.reachTime - q.deadline), r.latestStart, 1e-6);
    EXPECT_GT(r.latestStart, 0);
    // Never reached within the horizon.
    OptimumStart_PlanModelState weak = Zone(10, 10);
    weak.rates.r_heat = 0.1;
    q = {7200, 10800, 20.8, NAN, 7200, NAN};
    ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&p, &weak, 0, &q, &r));
    EXPECT_EQ(1, r.late);
    EXPECT_TRUE(std::isnan(r.reachTime));
    EXPECT_TRUE(std::isnan(r.heatupDuration));
    EXPECT_EQ(0 - 86400, r.latestStart);
    EXPECT_LT(r.expectedAtOccupancy, 20.8);
}

TEST(OptimumStartSearch, TheHoldTemperatureKeepsTheZoneWarmBeforeTheStart)
{
    OptimumStart_Plan p = Plain(-5);
    const OptimumStart_PlanModelState s = Zone(14, 14);
    const Plan_SimContext c{&p, &s, 0};
    double reachTime = NAN, probe = NAN;
    // Held at 17 C until the heating starts at 2 h.
    const double end = Plan_Simulate(&c, 7200, 7200, 17, 20.8, 3600, &reachTime, &probe);
    EXPECT_EQ(17, end);
    EXPECT_EQ(17, probe);
    EXPECT_TRUE(std::isnan(reachTime));
    // Without a hold the zone cools.
    EXPECT_LT(Plan_Simulate(&c, 7200, 7200, NAN, 20.8, NAN, nullptr, nullptr), 14);
    // A probe at 0 is the start; a zone already warm reaches at 0.
    const OptimumStart_PlanModelState warm = Zone(21, 20);
    const Plan_SimContext w{&p, &warm, 0};
    (void)Plan_Simulate(&w, 0, 3600, NAN, 20.8, 0, &reachTime, &probe);
    EXPECT_EQ(0, reachTime);
    EXPECT_EQ(21, probe);
}

TEST(OptimumStartSearch, CoastingAndTheEarlyStop)
{
    OptimumStart_Plan p = Plain(0);
    const OptimumStart_PlanModelState s = Zone(21, 19);
    // A floor holds the zone until its end.
    double ti, tm;
    ASSERT_EQ(0, OptimumStart_Plan_CoastFrom(&p, &s, 0, 21, 5400, 5400, &ti, &tm));
    EXPECT_EQ(21, ti);
    ASSERT_EQ(0, OptimumStart_Plan_CoastFrom(&p, &s, 0, NAN, 5400, 5400, &ti, &tm));
    EXPECT_LT(ti, 21);
    EXPECT_EQ(ti, OptimumStart_Plan_Coast(&p, &s, 0, 5400));
    EXPECT_EQ(-1, OptimumStart_Plan_CoastFrom(&p, &s, 0, NAN, 0, -1, &ti, &tm));
    EXPECT_TRUE(std::isnan(OptimumStart_Plan_Coast(&p, nullptr, 0, 100)));

    // Coasting for the whole 4 h keeps 19 C: stop now.
    EXPECT_EQ(0, OptimumStart_Plan_StopTime(&p, &s, 0, 21, 4 * 3600, OptimumStart_Plan_Coast(&p, &s, 0, 4 * 3600)));
    // Requiring more than the floor: never.
    EXPECT_EQ(-1, OptimumStart_Plan_StopTime(&p, &s, 0, 21, 4 * 3600, 21.5));
    // 20 s to the end: nothing to gain.
    EXPECT_EQ(-1, OptimumStart_Plan_StopTime(&p, &s, 0, 21, 20, 20.999999));
    EXPECT_EQ(-1, OptimumStart_Plan_StopTime(&p, &s, 0, 21, 0, 20));
    EXPECT_EQ(-1, OptimumStart_Plan_StopTime(&p, &s, 0, 21, 3600, NAN));
    // In between: held until the stop, the zone still ends at the required
    // temperature, and stopping 30 s earlier would not.
    const double T = 4 * 3600, R = 20.5;
    const double stop = OptimumStart_Plan_StopTime(&p, &s, 0, 21, T, R);
    ASSERT_GT(stop, 0);
    ASSERT_EQ(0, OptimumStart_Plan_CoastFrom(&p, &s, 0, 21, stop, T, &ti, &tm));
    EXPECT_GE(ti, R);
    ASSERT_EQ(0, OptimumStart_Plan_CoastFrom(&p, &s, 0, 21, stop - 30, T, &ti, &tm));
    EXPECT_LT(ti, R);
}

TEST(OptimumStartMargin, LearnedFromThePastHeatUps)
{
    OptimumStart_Plan p = Plain();
    EXPECT_EQ(3600, OptimumStart_Plan_Margin(&p, 0, 7200));
    for (double e : {-0.1, 0.0, 0.1, 0.2})
        OptimumStart_Plan_RecordHeatup(&p, 10000, 10000 * (1 + e));
    EXPECT_EQ(1800, OptimumStart_Plan_Margin(&p, 1, 7200));  // four errors
    OptimumStart_Plan_RecordHeatup(&p, 10000, 13000);
    EXPECT_EQ(1800, OptimumStart_Plan_Margin(&p, 1, NAN));
    // {-0.1, 0, 0.1, 0.2, 0.3} at 0.9: x = 3.6, q = 0.26.
    EXPECT_NEAR(1872, OptimumStart_Plan_Margin(&p, 1, 7200), 1e-3);
    EXPECT_NEAR(10800, OptimumStart_Plan_Margin(&p, 1, 1e6), 1e-9);
    p.config.learnedMargin = 0;
    EXPECT_EQ(0, OptimumStart_Plan_Margin(&p, 1, 7200));
    EXPECT_EQ(0, OptimumStart_Plan_Margin(nullptr, 1, 7200));

    // Recording: ignored below 30 minutes planned, for a negative actual or
    // a number that is none; clamped to -1..3; the ring keeps the last 20.
    OptimumStart_Plan q = Plain();
    OptimumStart_Plan_RecordHeatup(&q, 1799, 3000);
    OptimumStart_Plan_RecordHeatup(&q, 3600, -1);
    OptimumStart_Plan_RecordHeatup(&q, NAN, 3600);
    EXPECT_EQ(0, q.ringCount);
    OptimumStart_Plan_RecordHeatup(&q, 1800, 1800 * 10);
    EXPECT_EQ(3.0f, q.ring[0]);
    for (int i = 0; i < 22; i++)
        OptimumStart_Plan_RecordHeatup(&q, 3600, 0);
    EXPECT_EQ(20, q.ringCount);
    EXPECT_EQ(3, q.ringNext);
    EXPECT_EQ(-1.0f, q.ring[0]);
}

}  // namespace
