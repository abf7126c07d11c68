// Optimum start: one logic tick of 20 predictive optimum-start zones (the
// model's step and the planner's work, each planner made to search again on
// every tick, as it does once a minute during a preheat), and the extended
// Kalman filter's prediction and update of a 10-element state beside the
// numpy model of the same equations (tests/peers/ekf_model.py) on the same
// matrices.

#include "Libs/OptimumStart/OptimumStart_Plan.h"
#include "Libs/OptimumStart/Predict_EKF.h"

#include "bench/BenchPeers.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One simulated room with its own model and planner. The output of one tick is kept because its
// optimize flag decides the heating in the next. The vector value-initialises its zones, so that
// flag starts at 0.
struct Zone {
    OptimumStart_Model model;
    OptimumStart_Plan plan;
    OptimumStart_PlanOutput out;
    double Ti = 17, Tm = 16;
};

// Builds the model's input from the room as it stands and the heating the planner last asked for.
OptimumStart_ModelInput Input(const Zone &z, uint64_t now)
{
    OptimumStart_ModelInput in{};
    in.now = now;
    in.indoor = z.Ti;
    in.outdoor = -2;
    in.outdoorUsable = 1;
    in.weatherFresh = 1;
    in.heatDemand = z.out.optimize ? 100 : 0;
    // Seconds until six hours into the simulated day, negative once that has passed, until the day
    // wraps. At now = 1000 this is 21,599 s, and the end nine hours later is 53,999 s away.
    in.timeToNext = 6 * 3600 - (double)(now % 86400000) / 1000;
    in.timeToEnd = in.timeToNext + 9 * 3600;
    return in;
}

void BM_OptimumStart_TickOf20Zones(benchmark::State &state)
{
    std::vector<Zone> zones(20);
    // The rates that drive the simulated rooms. The models are not given them and see only the
    // resulting temperatures and heat demand.
    const OptimumStart_Rates truth{1.0, 0.1, 0.06, 0.02, 10, 0, 0, 0};
    uint64_t now = 1000;
    for (size_t i = 0; i < zones.size(); i++) {
        // Spreads the settings over the zones, the second from 0.5 to 2.4 and the third through 0
        // to 3, so that the twenty do not all do identical work.
        const OptimumStart_Installer installer{0, 0.5 + 0.1 * (double)i, (int32_t)(i % 4)};
        (void)OptimumStart_Model_Initialize(&zones[i].model, &installer, 0, nullptr);
        (void)OptimumStart_Plan_Initialize(&zones[i].plan, nullptr);
    }
    // The order matters: the room moves first, under the previous tick's heating decision, then
    // the model learns from the new temperature, and the planner runs last on the updated model.
    // The step of 60 and the 60,000 ms added to now both stand for one minute and must change
    // together.
    auto tick = [&](bool replan) {
        for (Zone &z : zones) {
            (void)OptimumStart_Plan_Step(&truth, &z.Ti, &z.Tm, z.out.optimize ? 1 : 0, -2, 0, 0, 60);
            const OptimumStart_ModelInput in = Input(z, now);
            (void)OptimumStart_Model_Step(&z.model, &in);
            if (replan)
                z.plan.planValid = 0;
            // Takes its times and heat demand from the model's input, so both work from the same
            // moment.
            OptimumStart_PlanInput p{};
            p.now = now;
            p.indoor = z.Ti;
            p.outdoor = -2;
            p.outdoorMeasured = 1;
            p.bookedSetpoint = 21;
            p.currentSetpoint = 16;
            p.timeToNext = in.timeToNext;
            p.timeToEnd = in.timeToEnd;
            p.heatDemand = in.heatDemand;
            p.inputsComplete = 1;
            p.timeToFollowing = NAN;
            (void)OptimumStart_Plan_Work(&z.plan, &z.model, &p, &z.out);
        }
        now += 60000;
    };
    // These 4,320 untimed ticks end at now = 259,201,000, again one second into a day, so timing
    // begins 21,599 s before the booked start.
    for (int i = 0; i < 3 * 1440; i++)  // three days of learning first
        tick(false);
    // Simulated time runs on through the timed ticks, so each iteration works on a later minute
    // and the result is an average over those.
    for (auto _ : state)
        tick(true);
    state.counters["zones"] = (double)zones.size();
}
BENCHMARK(BM_OptimumStart_TickOf20Zones)->Unit(benchmark::kMicrosecond);

// The system of the numpy model: f = x + dt (A x + B u) + 0.01 sin x, h = C x.
struct System {
    // Must agree with the array sizes below: A holds n rows of n values, one row after another.
    uint32_t n = 10;
    double A[100], B[10], C[10];
};

// The filter's transition callback; context is the System and input points to a single double.
// Each out[i] reads the whole of x, so out must not overlap x.
void F(void *context, const double *x, const void *input, double dt, double *out)
{
    const System *s = static_cast<const System *>(context);
    const double u = *static_cast<const double *>(input);
    for (uint32_t i = 0; i < s->n; i++) {
        double ax = 0;
        for (uint32_t j = 0; j < s->n; j++)
            ax += s->A[i * s->n + j] * x[j];
        out[i] = x[i] + dt * (ax + s->B[i] * u) + 0.01 * std::sin(x[i]);
    }
}

// The measurement callback: one value, the sum of C times x, which is why the filter is set up
// with one measurement.
void Hm(void *context, const double *x, double *out)
{
    const System *s = static_cast<const System *>(context);
    out[0] = 0;
    for (uint32_t i = 0; i < s->n; i++)
        out[0] += s->C[i] * x[i];
}

// Writes a Python list literal. Seventeen significant digits let Python read back exactly the same
// doubles.
std::string List(const double *v, size_t n)
{
    std::ostringstream o;
    o.precision(17);
    o << "[";
    for (size_t i = 0; i < n; i++)
        o << (i ? "," : "") << v[i];
    o << "]";
    return o.str();
}

void BM_OptimumStart_FilterPredictAndUpdate(benchmark::State &state)
{
    System sys;
    // The fixed seed gives the same system on each run, so results can be compared.
    std::mt19937_64 random(10);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (double &a : sys.A)
        a = 0.1 * unit(random);
    for (uint32_t i = 0; i < 10; i++) {
        sys.B[i] = unit(random);
        sys.C[i] = unit(random);
    }
    // The filter calls F and Hm with &sys, so sys has to outlive it.
    Predict_EKF start;
    (void)Predict_EKF_Initialize(&start, 10, 1, F, Hm, &sys);
    for (uint32_t i = 0; i < 10; i++) {
        start.x[i] = unit(random);
        // The diagonal of a 10 by 10 matrix stored by rows; element 3 is at index 33.
        start.P[i * 10 + i] = 1.0;
        start.q[i] = 0.01;
    }
    start.r[0] = 0.1;
    // These values, and the 0.1 in start.r, are repeated as literals in the Python text below;
    // change both together.
    const double u = 0.5, dt = 0.5, z = 0.3;
    Predict_EKF e;
    for (auto _ : state) {
        // Starting afresh keeps every iteration on the same step, where a continued filter would
        // drift to other values. The copy is part of the measured time.
        e = start;
        benchmark::DoNotOptimize(Predict_EKF_Predict(&e, &u, dt));
        benchmark::DoNotOptimize(Predict_EKF_Update(&e, &z));
    }
    // The same step through numpy (its Jacobians are analytic; ours are
    // numerical, n + 1 evaluations of f).
    std::ostringstream rows;
    rows.precision(17);
    rows << "[";
    for (uint32_t i = 0; i < 10; i++)
        rows << (i ? "," : "") << List(sys.A + 10 * i, 10);
    rows << "]";
    std::ostringstream P;
    P << "[";
    for (uint32_t i = 0; i < 10; i++)
        P << (i ? "," : "") << List(start.P + 10 * i, 10);
    P << "]";
    // A Python dict literal with single quotes throughout, as it is placed inside a double-quoted
    // shell argument.
    const std::string c = "{'n': 10, 'm': 1, 'A': " + rows.str() + ", 'B': " + List(sys.B, 10) + ", 'C': [" +
                          List(sys.C, 10) + "], 'q': " + List(start.q, 10) + ", 'r': [0.1], 'x': " +
                          List(start.x, 10) + ", 'P': " + P.str() +
                          ", 'u': 0.5, 'dt': 0.5, 'z': [0.3], 'frozen': [False] * 10, 'maxStep': [0] * 10, "
                          "'lower': [0] * 10, 'upper': [0] * 10}";
    // Loading the model and building the dict happen before the clock starts. The printed figure
    // is the mean of 2,000 steps in microseconds: 0.5 s in total would print 250.
    const std::string us = bench_peers::Output(
        "/usr/bin/python3 -c \"import runpy, time; m = runpy.run_path('" VESK_SOURCE_DIR
        "/tests/peers/ekf_model.py'); c = " + c +
        "; t = time.perf_counter(); [m['step'](c) for _ in range(2000)]; print((time.perf_counter() - t) / 2000 * 1e6)\"");
    // Text without a leading number becomes 0, so a zero here means that numpy gave no result.
    state.counters["numpy_us"] = std::atof(us.c_str());
}
BENCHMARK(BM_OptimumStart_FilterPredictAndUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
