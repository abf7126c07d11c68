// ctest-labels: unit
// The optimum-start planner's work step on a simulated zone that heats
// while Optimize is on (and holds its setpoint while occupied, unless in an
// early stop): every transition of its state table as one table, then the
// occupancy cycle, the planning horizon, pauses, the early stop's
// conditions and the refusal.

#include "Libs/OptimumStart/OptimumStart_Plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

struct Zone {
    OptimumStart_Plan p;
    OptimumStart_PlanModelState s{};
    OptimumStart_PlanInput in{};
    OptimumStart_PlanOutput out{};
    uint64_t now = 50000000;

    explicit Zone(const std::function<void(OptimumStart_PlanConfig &)> &configure = nullptr)
    {
        OptimumStart_PlanConfig c;
        OptimumStart_Plan_DefaultConfig(&c);
        c.useForecast = 0;
        if (configure)
            configure(c);
        EXPECT_EQ(0, OptimumStart_Plan_Initialize(&p, &c));
        s.rates = {0.6, 0.05, 0.02, 0.004, 8.0, 0, 0, 0};
        s.Ti = s.Tm = 15;
        s.lastOutdoor = 0;
        s.ready = 1;
        in.bookedSetpoint = 21;
        in.currentSetpoint = NAN;
        in.outdoor = NAN;
        in.timeToNext = 10 * 3600;
        in.timeToEnd = 12 * 3600;
        in.timeToFollowing = NAN;
        in.inputsComplete = 1;
    }
    void Pass()
    {
        in.now = now;
        in.indoor = s.Ti;
        ASSERT_EQ(0, OptimumStart_Plan_WorkState(&p, &s, &in, &out));
    }
    // The zone for seconds with the heating the outputs ask for, then a pass.
    void Tick(double seconds = 60)
    {
        const bool heat = out.optimize && !out.earlyStop && s.Ti < in.bookedSetpoint;
        ASSERT_EQ(0, OptimumStart_Plan_Step(&s.rates, &s.Ti, &s.Tm, heat ? 1 : 0, 0, 0, 0, seconds));
        if (out.occupied && !out.earlyStop)
            s.Ti = std::fmin(s.Ti, in.bookedSetpoint);
        now += (uint64_t)(seconds * 1000);
        in.timeToNext -= seconds;
        in.timeToEnd -= seconds;
        if (std::isfinite(in.timeToFollowing))
            in.timeToFollowing -= seconds;
        Pass();
    }
    // Ticks until the condition holds (at most the count); true when it did.
    bool Until(const std::function<bool()> &condition, int count = 100000, double seconds = 60)
    {
        for (int i = 0; i < count; i++) {
            if (condition())
                return true;
            Tick(seconds);
        }
        return condition();
    }
};

// Into a preheat that the plan asked for.
void ToPreheat(Zone &z)
{
    z.Pass();
    ASSERT_TRUE(z.Until([&] { return z.out.mode == 1; }));
    EXPECT_EQ(1, z.out.optimize);
    EXPECT_EQ(0, z.out.timeToStart);
    EXPECT_EQ(100, z.out.demand);
}

// A well insulated zone: coasting keeps it warm for hours.
void Insulated(Zone &z, double Ti, double Tm)
{
    z.s.rates.r_loss = 0.01;
    z.s.Ti = Ti;
    z.s.Tm = Tm;
}

// Into an early stop at the start of an occupancy of three hours.
void ToEarlyStop(Zone &z)
{
    Insulated(z, 21, 21);
    z.in.timeToNext = -600;
    z.in.timeToEnd = 3 * 3600;
    z.Pass();
    ASSERT_EQ(2, z.out.mode);
}

void EarlyStopDrop(OptimumStart_PlanConfig &c)
{
    c.earlyStopDrop = 1.0;
}

TEST(OptimumStartWork, StateTable)
{
    struct Row {
        const char *name;
        std::function<void(OptimumStart_PlanConfig &)> configure;
        std::function<void(Zone &)> run;  // from the row's mode through its event
        int32_t to;
    };
    const Row rows[] = {
        {"idle to preheat: due, the zone below reach, switching allowed", nullptr,
         [](Zone &z) {
             z.Pass();
             EXPECT_EQ(0, z.out.mode);
             const double start = z.out.timeToStart;
             EXPECT_GT(start, 0);
             const uint64_t planned = z.now + (uint64_t)(start * 1000);
             ToPreheat(z);
             EXPECT_NEAR((double)planned, (double)z.now, 60000 + 1);
             EXPECT_EQ(1, z.p.measuring);
             EXPECT_EQ(1, z.out.ready);
         },
         1},
        {"preheat to idle: the zone reaches, the heat-up is recorded", nullptr,
         [](Zone &z) {
             ToPreheat(z);
             ASSERT_TRUE(z.Until([&] { return z.out.mode == 0; }));
             EXPECT_GE(z.s.Ti, 20.8);
             EXPECT_EQ(1, z.p.heatReached);
             EXPECT_EQ(1, z.p.ringCount);
             EXPECT_EQ(1, z.out.optimize);  // the comfort phase has begun
             EXPECT_EQ(1, z.out.willReach);
         },
         0},
        {"preheat to idle: the occupancy began below reach, late", nullptr,
         [](Zone &z) {
             z.s.rates.r_heat = 2.5;  // not enough for 21 C by the deadline
             ToPreheat(z);
             EXPECT_EQ(1, z.out.late);
             EXPECT_EQ(0, z.p.measuring);  // a late plan is not measured
             ASSERT_TRUE(z.Until([&] { return z.in.timeToNext <= 0; }));
             EXPECT_EQ(0, z.out.mode);
             EXPECT_EQ(0, z.p.ringCount);
             EXPECT_EQ(1, z.out.optimize);  // occupied
             EXPECT_EQ(0, z.out.willReach);
             EXPECT_GT(z.out.latenessAtStart, 0);
         },
         0},
        {"preheat to idle: a 30-minute pause still reaches in time",
         [](OptimumStart_PlanConfig &c) { c.maxPauses = 1; },
         [](Zone &z) {
             z.s.rates.r_heat = 1.8;  // planned for a weak heating
             ToPreheat(z);
             z.s.rates.r_heat = 12;  // that turns out strong
             ASSERT_TRUE(z.Until([&] { return z.out.mode == 0; }, 100));
             EXPECT_LT(z.s.Ti, 20.8);
             EXPECT_EQ(1, z.out.pausesSinceStart);
             EXPECT_EQ(1u, z.p.pauseCounter);
             EXPECT_EQ(0, z.p.planValid);
             EXPECT_EQ(0, z.out.optimize);
             EXPECT_GE(z.now - z.p.preheatStartTime, 900000u);  // not before the switch time
         },
         0},
        {"idle to early stop: coasting keeps the booked setpoint minus the drop", EarlyStopDrop,
         [](Zone &z) {
             ToEarlyStop(z);
             EXPECT_EQ(1, z.out.earlyStop);
             EXPECT_EQ(0, z.out.demand);
             EXPECT_EQ(0, z.out.timeToStop);
             EXPECT_EQ(3 * 3600, z.out.remainingAtEarlyStop);
         },
         2},
        {"early stop to idle: the zone cools below the limit", EarlyStopDrop,
         [](Zone &z) {
             ToEarlyStop(z);
             z.Tick(600);
             z.s.Ti = 19.6;  // 21 - 1 - 0.3 - 0.1
             z.Tick(60);
             EXPECT_EQ(2, z.out.mode);  // not within the switch time
             z.s.Ti = 19.6;
             z.Tick(300);
             EXPECT_EQ(0, z.out.earlyStop);
         },
         0},
        {"early stop to idle: the occupancy ended", EarlyStopDrop,
         [](Zone &z) {
             ToEarlyStop(z);
             z.Tick(900);
             z.in.timeToNext = 5 * 86400;
             z.in.timeToEnd = 5 * 86400 + 7200;
             z.Tick(60);
             EXPECT_EQ(0, z.out.occupied);
             EXPECT_EQ(0, z.out.optimize);
         },
         0},
        {"any to idle: a temperature that is no number", nullptr,
         [](Zone &z) {
             ToPreheat(z);
             z.s.Tm = NAN;
             z.Pass();
             EXPECT_EQ(1, z.out.stateInvalid);
             EXPECT_EQ(0, z.out.optimize);
             EXPECT_EQ(0, z.out.earlyStop);
             EXPECT_TRUE(std::isnan(z.out.requiredTime));
         },
         0},
        {"any to idle: an input missing", EarlyStopDrop,
         [](Zone &z) {
             ToEarlyStop(z);
             z.in.inputsComplete = 0;
             z.Pass();
             EXPECT_EQ(0, z.out.stateInvalid);
             EXPECT_EQ(0, z.out.earlyStop);
             EXPECT_EQ(0, z.out.optimize);
             EXPECT_EQ(0, z.out.demand);
         },
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Zone z(row.configure);
        row.run(z);
        EXPECT_EQ(row.to, z.out.mode);
        EXPECT_EQ(row.to, z.p.mode);
        EXPECT_EQ(row.to == 1, z.out.preheat);
        EXPECT_EQ(row.to == 2, z.out.earlyStopMode);
    }
}

TEST(OptimumStartWork, SwitchingWaitsForTheMinimumSwitchTime)
{
    // A preheat that reaches its target five minutes after it started stays
    // on until 900 s after the change.
    Zone z;
    z.s.Ti = z.s.Tm = 20.4;
    z.in.timeToNext = 3 * 3600;
    z.s.rates.r_heat = 40;
    ToPreheat(z);
    const uint64_t started = z.now;
    ASSERT_TRUE(z.Until([&] { return z.s.Ti >= 20.8; }));
    EXPECT_LT(z.now - started, 300000u);
    ASSERT_TRUE(z.Until([&] { return z.out.mode == 0; }));
    EXPECT_GE(z.now - started, 900000u);
    EXPECT_LE(z.now - started, 960000u);
    EXPECT_EQ(2, z.out.modeChanges);
}

TEST(OptimumStartWork, TheOccupancyCycle)
{
    // Moving the occupancy by 20 minutes keeps the plan; by 31 a new cycle.
    Zone z;
    z.Pass();
    z.Tick();
    ASSERT_EQ(1, z.p.planValid);
    const double target = z.p.target;
    const uint64_t planned = z.p.planTime;
    z.in.timeToNext += 1200;
    z.Tick();
    EXPECT_EQ(target, z.p.target);
    EXPECT_EQ(planned, z.p.planTime);
    z.in.timeToNext += 1860 - 1200 + 1200;  // 31 minutes from the first target
    z.Pass();
    EXPECT_NE(target, z.p.target);
    EXPECT_EQ(z.now, z.p.planTime);  // planned anew

    // Forty days away: not upcoming, nothing planned.
    Zone far;
    far.in.timeToNext = 40 * 86400;
    far.in.timeToEnd = 40 * 86400 + 3600;
    far.Pass();
    EXPECT_EQ(0, far.out.upcoming);
    EXPECT_EQ(0, far.p.planValid);
    EXPECT_TRUE(std::isnan(far.out.timeToStart));
    EXPECT_EQ(1, far.out.willReach);

    // With 48 h of preheat and an hour of readiness nothing is planned
    // while the occupancy is more than 54 h away; the time to start shows
    // the time to it minus 49 h.
    Zone early;
    early.in.timeToNext = 60 * 3600;
    early.in.timeToEnd = 62 * 3600;
    early.Pass();
    EXPECT_EQ(1, early.out.upcoming);
    EXPECT_EQ(0, early.p.planValid);
    EXPECT_EQ(11 * 3600, early.out.timeToStart);
    early.in.timeToNext = 54 * 3600 - 60;
    early.Pass();
    EXPECT_EQ(1, early.p.planValid);

    // Resetting the learned tables during a preheat leaves the mode.
    Zone reset;
    ToPreheat(reset);
    OptimumStart_Plan_ResetLearned(&reset.p);
    reset.Tick();
    EXPECT_EQ(1, reset.out.mode);
}

TEST(OptimumStartWork, PausesPerCycle)
{
    // The snapshot's heating is weak while idle and strong once a preheat
    // runs, so every preheat could pause; the configuration limits how often.
    for (int pauses : {0, 1, 2, 5}) {
        SCOPED_TRACE(pauses);
        Zone z([pauses](OptimumStart_PlanConfig &c) { c.maxPauses = pauses; });
        z.in.timeToNext = 30 * 3600;
        z.in.timeToEnd = 32 * 3600;
        z.s.rates.r_heat = 1.8;
        ToPreheat(z);
        z.Until([&] {
            z.s.rates.r_heat = z.out.mode == 1 && z.now - z.p.preheatStartTime >= 60000 ? 12 : 1.8;
            return z.in.timeToNext <= 0;
        });
        if (pauses < 5) {
            EXPECT_EQ(pauses, z.out.pausesSinceStart);
        } else {
            EXPECT_GT(z.out.pausesSinceStart, 2);
            EXPECT_LE(z.out.pausesSinceStart, 5);
        }
        EXPECT_EQ((uint32_t)z.out.pausesSinceStart, z.p.pauseCounter);
    }
}

TEST(OptimumStartWork, EarlyStopOnlyWhenItIsWorthIt)
{
    struct {
        const char *name;
        double drop, timeToEnd, following;
        bool early;
    } cases[] = {
        {"worth it", 1.0, 3 * 3600, NAN, true},
        {"ends more than a day from now", 1.0, 86400 + 60, NAN, false},
        {"no drop allowed", 0, 3 * 3600, NAN, false},
        {"the next occupancy must heat right after", 1.0, 3 * 3600, 3 * 3600 + 3600 + 1800, false},
        {"the next occupancy is far", 1.0, 3 * 3600, 3 * 3600 + 5 * 86400, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Zone z([&](OptimumStart_PlanConfig &config) { config.earlyStopDrop = c.drop; });
        Insulated(z, 21, 21);
        z.s.rates.r_heat = 0.8;  // the next occupancy needs a long preheat
        z.in.timeToNext = -600;
        z.in.timeToEnd = c.timeToEnd;
        z.in.timeToFollowing = c.following;
        z.Pass();
        EXPECT_EQ(c.early ? 2 : 0, z.out.mode);
        EXPECT_EQ(c.early, z.out.earlyStop);
        if (c.drop > 0 && c.timeToEnd <= 86400 && !c.early) {
            EXPECT_EQ(-1, z.p.plannedStopOffset);  // heating continues
            EXPECT_EQ(-1, z.out.timeToStop);
        }
    }
    // A zone that would cool too far plans a later stop and shows the time
    // to it.
    Zone z(EarlyStopDrop);
    Insulated(z, 21, 20);
    z.in.timeToNext = -600;
    z.in.timeToEnd = 6 * 3600;
    z.Pass();
    EXPECT_EQ(0, z.out.mode);
    ASSERT_GT(z.p.plannedStopOffset, 0);
    EXPECT_EQ(z.p.plannedStopOffset, z.out.timeToStop);
    const double before = z.out.timeToStop;
    z.Tick(30);
    EXPECT_NEAR(before - 30, z.out.timeToStop, 1e-6);  // the same plan, 30 s on
    z.Tick(600);
    EXPECT_NEAR(before - 630, z.out.timeToStop, 120);  // planned again
}

TEST(OptimumStartWork, RefusalsAndNullArguments)
{
    Zone z;
    for (int which = 0; which < 5; which++) {
        Zone r;
        r.Pass();
        if (which == 0)
            r.in.bookedSetpoint = NAN;
        else if (which == 1)
            r.s.Ti = NAN;
        else if (which == 2)
            r.s.Tm = INFINITY;
        else if (which == 3)
            r.in.inputsComplete = 0;
        r.in.now = r.now;
        r.in.indoor = which == 4 ? NAN : r.s.Ti;
        ASSERT_EQ(0, OptimumStart_Plan_WorkState(&r.p, &r.s, &r.in, &r.out));
        EXPECT_EQ(which == 3 ? 0 : 1, r.out.stateInvalid) << which;
        EXPECT_EQ(0, r.out.mode);
        EXPECT_EQ(0, r.out.optimize);
        EXPECT_EQ(0, r.p.planValid);
        EXPECT_EQ(-1, r.out.timeToStop);
    }
    EXPECT_EQ(-1, OptimumStart_Plan_WorkState(nullptr, &z.s, &z.in, &z.out));
    EXPECT_EQ(-1, OptimumStart_Plan_WorkState(&z.p, nullptr, &z.in, &z.out));
    EXPECT_EQ(-1, OptimumStart_Plan_Work(&z.p, nullptr, &z.in, &z.out));
    // Unknown occupancy: nothing occupied, nothing upcoming.
    z.in.timeToNext = NAN;
    z.Pass();
    EXPECT_EQ(1, z.out.occupancyUnknown);
    EXPECT_EQ(0, z.out.upcoming);
    EXPECT_EQ(0, z.out.optimize);
}

}  // namespace
