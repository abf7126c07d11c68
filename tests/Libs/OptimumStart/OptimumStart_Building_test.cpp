// ctest-labels: unit
// The predictive optimum-start block through the engine, fed tick by tick
// (one tick a minute) for three simulated weeks by a simulated building
// (tests/peers/building_sim.py: a two-node model with known rates, stepped
// with scipy's matrix exponential, a daily and weekly outdoor trace,
// weekday occupancy from 08:00 to 17:00 and the zone's thermostat, which
// heats while the block says Optimize or the zone is occupied). The block's
// readiness follows its learned time and full-demand runs; the learned
// building approaches the true one; and once ready, each morning's preheat
// has the zone at its setpoint when the occupancy begins, starting close to
// the latest start a brute-force search on the true model finds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Blocks/Timing/PredictiveOptimumStart.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

extern char **environ;

namespace {

using H = LogicHarness;

// The simulator as a child speaking JSON lines.
class Simulator {
public:
    explicit Simulator(const std::string &config)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = VESK_SOURCE_DIR "/tests/peers/building_sim.py";
        char *argv[] = {(char *)VESK_PYTHON, (char *)script.c_str(), nullptr};
        if (posix_spawn(&pid_, VESK_PYTHON, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        Send(config);
    }
    ~Simulator()
    {
        if (to_)
            fclose(to_);
        if (from_)
            fclose(from_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool Running() const { return pid_ > 0 && to_ && from_; }
    void Send(const std::string &line)
    {
        std::fputs((line + "\n").c_str(), to_);
        std::fflush(to_);
    }
    // The reply to a command (a new reference, or none).
    json_t *Ask(const std::string &command)
    {
        Send(command);
        std::string line;
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, from_)) {
            line += buffer;
            if (!line.empty() && line.back() == '\n')
                break;
        }
        return json_loads(line.c_str(), 0, nullptr);
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
};

double Num(const json_t *o, const char *key)
{
    return json_number_value(json_object_get(o, key));
}

class OptimumStartBuilding : public LogicTest {};

TEST_F(OptimumStartBuilding, LearnsTheBuildingAndHeatsItInTimeEachMorning)
{
    // The true building: heavier and better insulated than the installer's
    // guess ("Brick", 1 C/h).
    const double truth[8] = {1.2, 0.12, 0.08, 0.02, 12.0, 0, 0, 0.1};
    const uint64_t start = 1799020800;  // Monday 2027-01-04 00:00 UTC
    json_t *config = json_pack("{s:[f,f,f,f,f,f,f,f],s:I,s:i,s:f,s:f,s:f,s:f,s:f,s:f,s:i,s:[],s:{s:f,s:f,s:f}}",
                               "rates", truth[0], truth[1], truth[2], truth[3], truth[4], truth[5], truth[6], truth[7],
                               "start", (json_int_t)start, "step", 60, "Ti", 16.0, "Tm", 16.0, "setpoint", 21.0,
                               "setback", 16.0, "band", 0.1, "noise", 0.05, "seed", 7, "occupancy", "outdoor", "mean",
                               0.0, "daily", 4.0, "weekly", 3.0);
    json_t *occupancy = json_object_get(config, "occupancy");
    for (int day = 0; day < 5; day++)
        json_array_append_new(occupancy, json_pack("[i,i,i]", day, 8, 17));
    char *text = json_dumps(config, JSON_COMPACT);
    Simulator sim(text);
    jansson_free_dump(text);
    json_decref(config);
    ASSERT_TRUE(sim.Running());

    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(
                     1, 616,
                     R"("constant": {"UseForecast": false, "UseWind": false, "BuildingType": 1, "HeatupRate": 1.0})"))));
    auto *b = h.Instance<Logics_PredictiveOptimumStart>(1);
    double &toNext = h.FeedDec(1, "TimeToNext"), &toEnd = h.FeedDec(1, "TimeToEnd");
    double &booked = h.FeedDec(1, "BookedSetpoint"), &indoor = h.FeedDec(1, "IndoorTemp");
    double &demand = h.FeedDec(1, "HeatDemand"), &outdoor = h.FeedDec(1, "OutdoorTemp");
    double &current = h.FeedDec(1, "CurrentSetpoint"), &following = h.FeedDec(1, "TimeToFollowing");
    booked = 21;

    struct Morning {
        int day;
        double preheatAt;   // s before the occupancy; NAN none
        double brute;       // s before the occupancy the brute force would start
        double atDeadline;  // Ti an hour before the occupancy
        double atStart;     // Ti when the occupancy begins
    };
    std::vector<Morning> mornings;
    Morning morning{-1, NAN, NAN, NAN, NAN};
    int readyDay = -1;
    uint8_t wasOptimize = 0;
    double engine = 100;
    const int ticks = 21 * 1440;
    for (int tick = 0; tick < ticks; tick++) {
        json_t *s = sim.Ask(std::string("{\"optimize\": ") + (*h.Bool(1, "Optimize") ? "1" : "0") + "}");
        ASSERT_NE(nullptr, s) << "tick " << tick;
        const double t = Num(s, "t") - (double)start;
        toNext = Num(s, "timeToNext");
        toEnd = Num(s, "timeToEnd");
        following = Num(s, "timeToFollowing");
        indoor = Num(s, "indoor");
        demand = Num(s, "demand");
        outdoor = Num(s, "outdoor");
        current = Num(s, "setpoint");
        const double Ti = Num(s, "Ti");
        json_decref(s);
        engine += 60;
        h.Step(engine, tick + 1);

        // Readiness exactly when the model has learned for 72 h and run at
        // full demand for 30 minutes once.
        const OptimumStart_Model *m = b->model;
        ASSERT_EQ(m->learnedTime >= 259200 && m->fullDemandEpisodes >= 1, *h.Bool(1, "ModelReady") == 1)
            << "tick " << tick;
        if (readyDay < 0 && *h.Bool(1, "ModelReady"))
            readyDay = (int)(t / 86400);

        // Each weekday morning: at 01:00 the brute force on the true model,
        // then when the preheat began and where the zone stood.
        const int day = (int)(t / 86400);
        const double inDay = t - 86400.0 * day;
        if (day % 7 < 5 && std::fabs(inDay - 3600) < 30) {
            morning = {day, NAN, NAN, NAN, NAN};
            json_t *q = sim.Ask(R"({"latest": 3600})");
            ASSERT_NE(nullptr, q);
            if (Num(q, "latest") >= 0)
                morning.brute = 7 * 3600 - Num(q, "latest");  // before 08:00
            json_decref(q);
        }
        if (morning.day == day && std::isnan(morning.preheatAt) && !wasOptimize && *h.Bool(1, "Optimize") &&
            inDay < 8 * 3600)
            morning.preheatAt = 8 * 3600 - inDay;
        if (morning.day == day && std::fabs(inDay - 7 * 3600) < 30)
            morning.atDeadline = Ti;
        if (morning.day == day && std::fabs(inDay - 8 * 3600) < 30) {
            morning.atStart = Ti;
            mornings.push_back(morning);
        }
        wasOptimize = *h.Bool(1, "Optimize");
    }

    // Ready within the first week: five days of learning outside the
    // occupancy and its half hour after, and a full-power morning.
    EXPECT_GE(readyDay, 4);
    EXPECT_LE(readyDay, 7);

    // The learned building: the heating rate within a tenth of the truth,
    // and what the planner derives from the rates.
    OptimumStart_Params params;
    OptimumStart_Model_GetParams(b->model, &params);
    const OptimumStart_Rates &r = params.rates;
    OptimumStart_Diagnostics d;
    OptimumStart_Model_GetDiagnostics(b->model, &d);
    const double trueAir = 1.0 / (truth[0] + truth[1]);
    const double trueRate10 = truth[4] - 10 * truth[1] + truth[7];
    std::printf("learned r_am %.3f r_loss %.3f r_ma %.4f r_mo %.4f r_heat %.3f bias %.3f; air %.3f h (true %.3f), "
                "heat-up at 10 K %.3f K/h (true %.3f)\n",
                r.r_am, r.r_loss, r.r_ma, r.r_mo, r.r_heat, r.bias, d.airTimeConstant, trueAir, d.heatupRate10K,
                trueRate10);
    EXPECT_NEAR(truth[4], r.r_heat, 0.1 * truth[4]);
    EXPECT_NEAR(trueRate10, d.heatupRate10K, 0.1 * trueRate10);
    EXPECT_NEAR(trueAir, d.airTimeConstant, 0.1 * trueAir);

    // Every morning after the first ready week: the zone at its setpoint
    // (less the thermostat's 0.2 K) when the occupancy begins and within
    // 0.6 K of it an hour before; the preheat began at most a quarter of an
    // hour after the latest start the brute force finds on the true model
    // (its learned model is not the truth, and the search interpolates
    // within quarter-hour slots) and at most two hours before it (the
    // learned margin is at most one hour).
    int checked = 0;
    for (const Morning &m : mornings) {
        if (m.day < 7 || m.day <= readyDay)
            continue;
        SCOPED_TRACE("day " + std::to_string(m.day));
        std::printf("day %d: preheat %.0f min before, brute force %.0f min before, %.2f C at 07:00, %.2f C at 08:00\n",
                    m.day, m.preheatAt / 60, m.brute / 60, m.atDeadline, m.atStart);
        ASSERT_TRUE(std::isfinite(m.brute));
        ASSERT_TRUE(std::isfinite(m.preheatAt));
        EXPECT_GE(m.atStart, 20.8);
        EXPECT_GE(m.atDeadline, 20.4);
        EXPECT_GE(m.preheatAt, m.brute - 15 * 60);
        EXPECT_LE(m.preheatAt, m.brute + 2 * 3600);
        checked++;
    }
    EXPECT_EQ(10, checked);
}

}  // namespace
