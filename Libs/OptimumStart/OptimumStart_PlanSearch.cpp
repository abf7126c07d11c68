// OptimumStart_PlanSearch: the building simulation and the searches of the
// planner (see OptimumStart_Plan.h). The simulation steps the linear
// two-node model by its exact solution over steps of at most 900 s, with
// the forecast weather at the middle of each step.
#include <algorithm>
#include <cmath>

#include "Libs/OptimumStart/OptimumStart_Plan.h"

namespace {

// Answers planning questions by running a two-temperature building model forward from a copy of
// the current state. The runs advance through Plan_Advance, which fetches the weather and calls
// OptimumStart_Plan_Step; Plan_Simulate heats from a chosen moment, while
// OptimumStart_Plan_CoastFrom runs unheated. The start and stop searches bisect over such runs,
// relying on a later start ending colder and a later stop ending warmer. OptimumStart_Plan_Margin
// reads the ring of past heat-up errors that OptimumStart_Plan_RecordHeatup fills. Times are
// seconds from the moment of the state, and this slot is the longest single step.
constexpr double kSlot = 900;

}  // namespace

// Solves dTi/dt = -B*Ti + k1*Tm + E and dTm/dt = k3*Ti - D*Tm + G for constant inputs: the
// distance from the equilibrium (I, J) is multiplied by a matrix exponential. The rates are per
// hour while dt is in seconds. A zero dt succeeds and leaves both temperatures alone.
int OptimumStart_Plan_Step(const OptimumStart_Rates *r, double *Ti, double *Tm, double demand, double To, double wind,
                           double solar, double dt)
{
    if (!r || !Ti || !Tm || !std::isfinite(*Ti) || !std::isfinite(*Tm) || !std::isfinite(To) || !(dt >= 0))
        return -1;
    if (dt == 0)
        return 0;
    const double u = OptimumStart_Model_Clamp01(demand), s = OptimumStart_Model_Clamp01(solar);
    const double v = std::isfinite(wind) && wind > 0 ? wind : 0;
    // Wind scales the loss rate; the floor of 0.1 keeps a negative wind coefficient from turning
    // the loss into a gain.
    const double f = std::fmax(1.0 + r->c_wind * v, 0.1);
    const double k1 = r->r_am, k3 = r->r_ma, k4 = r->r_mo;
    const double W = r->r_loss * f, B = k1 + W, D = k3 + k4;
    const double E = r->r_heat * u + W * To + r->c_sun * s + r->bias, G = k4 * To;
    // H is the product of the two decay rates. Unless it is positive there is no stable
    // equilibrium, and the division below would be meaningless.
    const double H = B * D - k1 * k3;
    if (!(H > 0))
        return -1;
    const double I = (D * E + k1 * G) / H, J = (k3 * E + B * G) / H;
    const double L = dt / 3600.0, tr = -B - D;
    const double P = std::sqrt(std::fmax(4 * k1 * k3 + (D - B) * (D - B), 0.0));
    double a11, a12, a21, a22;
    // With nearly equal roots the general formula would divide by almost zero, so the limit form
    // for a double root is used.
    if (P <= std::fabs(tr) * 1e-9) {
        const double root = tr / 2, e = std::exp(L * root);
        a11 = ((-B - root) * L + 1) * e;
        a12 = k1 * L * e;
        a21 = k3 * L * e;
        a22 = ((-D - root) * L + 1) * e;
    } else {
        // r2 adds two negative terms; r1 comes from the product of the roots, which avoids the
        // cancellation in tr + P. With B = D = 2 and k1 = k3 = 1, H = 3 and P = 2, so r2 = -3 and
        // r1 = -1.
        const double r2 = (tr - P) / 2, r1 = H / r2;
        const double e1 = std::exp(L * r1), e2 = std::exp(L * r2);
        const double p = (r1 * e2 - r2 * e1) / (r1 - r2), q = (e1 - e2) / (r1 - r2);
        a11 = -B * q + p;
        a12 = k1 * q;
        a21 = k3 * q;
        a22 = -D * q + p;
    }
    const double ti = (*Ti - I) * a11 + (*Tm - J) * a12 + I;
    const double tm = (*Ti - I) * a21 + (*Tm - J) * a22 + J;
    *Ti = ti;
    *Tm = tm;
    return std::isfinite(ti) && std::isfinite(tm) ? 0 : -1;
}

int Plan_Advance(const Plan_SimContext *c, double t, double dt, double demand, double *Ti, double *Tm)
{
    double weather[3];
    OptimumStart_Plan_WeatherAt(c->plan, c->epoch, t + dt / 2, weather);
    return OptimumStart_Plan_Step(&c->state->rates, Ti, Tm, demand, weather[0], weather[1], weather[2], dt);
}

// Returns the air temperature at end, or NaN when a step fails; in that case neither output
// pointer is written, so callers preset their variables. The reach time stays NaN if heating
// doesn't get there before end, and so does the probe value if the probe lies after end.
double Plan_Simulate(const Plan_SimContext *c, double heatStart, double end, double hold, double reach, double probe,
                     double *reachTime, double *probeTemperature)
{
    double Ti = c->state->Ti, Tm = c->state->Tm;
    double rt = NAN, pt = NAN;
    if (heatStart < 0)
        heatStart = 0;
    const bool probing = probeTemperature && std::isfinite(probe);
    if (heatStart == 0 && Ti >= reach)
        rt = 0;
    if (probing && probe <= 0)
        pt = Ti;
    for (double t = 0; t < end;) {
        double t2 = std::fmin(t + kSlot, end);
        // Steps are cut at the heating start and at the probe, so demand is constant within a step
        // and the probe falls exactly on a step's end. That makes the equality test on t2 below
        // reliable.
        if (heatStart > t && heatStart < t2)
            t2 = heatStart;
        if (probing && probe > t && probe < t2)
            t2 = probe;
        const bool heating = t >= heatStart;
        const double before = Ti;
        if (Plan_Advance(c, t, t2 - t, heating ? 1.0 : 0.0, &Ti, &Tm) != 0)
            return NAN;
        // Until the preheat begins, normal heating is taken to keep the air at the hold
        // temperature; the mass temperature is not raised with it.
        if (!heating && std::isfinite(hold))
            Ti = std::fmax(Ti, hold);
        if (heating && reachTime && std::isnan(rt) && Ti >= reach) {
            // The crossing is interpolated linearly inside the step: from 19.6 to 20.1 with reach
            // 19.8 gives 0.4, so a step from 900 to 1800 s reports 1260 s.
            const double fraction = Ti > before ? std::clamp((reach - before) / (Ti - before), 0.0, 1.0) : 1;
            rt = t + (t2 - t) * fraction;
        }
        if (probing && t2 == probe)
            pt = Ti;
        t = t2;
    }
    if (reachTime)
        *reachTime = rt;
    if (probeTemperature)
        *probeTemperature = pt;
    return Ti;
}

// Finds the latest start that still reaches the temperature at the deadline, moves it earlier by
// the margin, and simulates that start to fill the result. Returns -1 for unusable input or a
// failed search run, before out is touched.
int OptimumStart_Plan_LatestStart(const OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state,
                                  uint64_t epoch, const OptimumStart_PlanRequest *q, OptimumStart_PlanResult *out)
{
    if (!plan || !state || !q || !out || !std::isfinite(state->Ti) || !std::isfinite(state->Tm) ||
        !std::isfinite(q->deadline) || !std::isfinite(q->reach) || !(q->maxPreheat > 0))
        return -1;
    const Plan_SimContext c{plan, state, epoch};
    const double w = std::fmax(q->deadline, 0.0), es = std::fmax(w - q->maxPreheat, 0.0);
    const long I = (long)std::ceil(w / kSlot);
    // The small tolerance keeps rounding from pushing an earliest start that sits on a slot
    // boundary to the next slot.
    const long J = std::min((long)std::ceil(es / kSlot - 1e-9), I);
    auto start = [w](long k) { return std::fmin(kSlot * (double)k, w); };
    auto at = [&](double heatStart) { return Plan_Simulate(&c, heatStart, w, q->hold, q->reach, NAN, nullptr, nullptr); };

    double z;
    double M = at(start(J));
    if (!std::isfinite(M))
        return -1;
    // -1 marks that even the earliest start on the grid is too late for the deadline.
    if (M < q->reach) {
        z = -1;
    } else {
        double N = at(w);
        if (std::isfinite(N) && N >= q->reach) {
            z = w;
        } else {
            long lo = J, hi = I;
            // lo is a slot whose start is warm enough and hi one whose start is not, with M and N
            // their end temperatures.
            while (hi - lo > 1) {
                const long mid = (lo + hi) / 2;
                const double v = at(start(mid));
                if (!std::isfinite(v))
                    return -1;
                if (v >= q->reach) {
                    lo = mid;
                    M = v;
                } else {
                    hi = mid;
                    N = v;
                }
            }
            // Interpolates between the two slots: starts at 3600 and 4500 s ending at 20.3 and
            // 19.3 with reach 19.8 give 4050 s. Without a usable N the warm slot is taken.
            const double fraction = std::isfinite(N) && M > N ? std::clamp((M - q->reach) / (M - N), 0.0, 1.0) : 0;
            z = start(lo) + (start(hi) - start(lo)) * fraction;
        }
    }
    const double horizon = std::fmax(q->timeToOccupancy, w) + 86400;
    double margin = 0;
    if (std::isfinite(q->margin)) {
        margin = std::fmax(q->margin, 0.0);
    } else if (z >= 0) {
        double rt = NAN;
        (void)Plan_Simulate(&c, z, horizon, q->hold, q->reach, NAN, &rt, nullptr);
        // The learned margin scales with the heat-up time, so the start without margin has to be
        // simulated first.
        margin = std::fmax(OptimumStart_Plan_Margin(plan, state->ready, rt - z), 0.0);
    }
    double planned = es;
    if (z >= 0) {
        const double v = z - margin;
        planned = es <= v ? v : es;
    }
    double rt = NAN, pt = NAN;
    (void)Plan_Simulate(&c, planned, horizon, q->hold, q->reach, q->timeToOccupancy, &rt, &pt);
    // If the deadline can't be met, the earliest start is moved back by the delay, which may make
    // it negative: es = 0 and 1800 s late gives -1800.
    out->latestStart = z >= 0 ? z : es - (std::isfinite(rt) ? rt - w : 86400);
    out->plannedStart = planned;
    out->heatupDuration = std::isfinite(rt) ? rt - planned : NAN;
    out->reachTime = rt;
    out->expectedAtOccupancy = std::isfinite(rt) && rt <= q->timeToOccupancy ? q->reach : pt;
    out->horizon = horizon;
    out->late = !std::isfinite(rt) || (z < 0 && rt - w > 900) ? 1 : 0;
    return 0;
}

// Runs unheated to end, keeping the air at or above floor until floorEnd. The outputs are written
// only on success.
int OptimumStart_Plan_CoastFrom(const OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state,
                                uint64_t epoch, double floor, double floorEnd, double end, double *Ti, double *Tm)
{
    if (!plan || !state || !Ti || !Tm || !(end >= 0) || !std::isfinite(state->Ti) || !std::isfinite(state->Tm))
        return -1;
    const Plan_SimContext c{plan, state, epoch};
    const bool floored = std::isfinite(floor) && floorEnd > 0;
    double ti = state->Ti, tm = state->Tm;
    for (double t = 0; t < end;) {
        double t2 = std::fmin(t + kSlot, end);
        if (floored && floorEnd > t && floorEnd < t2)
            t2 = floorEnd;
        if (Plan_Advance(&c, t, t2 - t, 0.0, &ti, &tm) != 0)
            return -1;
        if (floored && t2 <= floorEnd)
            ti = std::fmax(ti, floor);
        t = t2;
    }
    *Ti = ti;
    *Tm = tm;
    return 0;
}

double OptimumStart_Plan_Coast(const OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state, uint64_t epoch,
                               double end)
{
    double ti, tm;
    return OptimumStart_Plan_CoastFrom(plan, state, epoch, NAN, 0, end, &ti, &tm) == 0 ? ti : NAN;
}

// Returns the earliest time at which heating may stop with the air still at R or above at T: 0 for
// now, -1 for failure or no useful stop.
double OptimumStart_Plan_StopTime(const OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state,
                                  uint64_t epoch, double floor, double T, double R)
{
    if (!std::isfinite(R) || !(T > 0))
        return -1;
    const double coast = OptimumStart_Plan_Coast(plan, state, epoch, T);
    if (std::isnan(coast))
        return -1;
    if (coast >= R)
        return 0;
    double lo = 0, hi = T;
    // hi holds a stop that is late enough, or the untested T, and lo one that is too early. For T
    // = 7200, eight halvings bring the gap to about 28 s.
    for (int round = 0; hi - lo > 30 && round < 24; round++) {
        const double x = (lo + hi) / 2;
        double ti, tm;
        if (OptimumStart_Plan_CoastFrom(plan, state, epoch, floor, x, T, &ti, &tm) != 0)
            return -1;
        if (R <= ti)
            hi = x;
        else
            lo = x;
    }
    return hi >= T - 30 ? -1 : hi;
}

double OptimumStart_Plan_Margin(const OptimumStart_Plan *plan, uint8_t modelReady, double duration)
{
    if (!plan || !plan->config.learnedMargin)
        return 0;
    if (!modelReady)
        return 3600;
    const int count = plan->ringCount;
    if (count < 5 || !std::isfinite(duration))
        return 1800;
    // Sorting a copy leaves the ring in recording order, which decides the entry overwritten next.
    float e[OptimumStart_RING];
    std::copy(plan->ring, plan->ring + count, e);
    std::sort(e, e + count);
    // Interpolated quantile of the relative errors. Five records at confidence 0.9 give x = 3.6;
    // with e[3] = 0.1 and e[4] = 0.2, q is 0.16, and a 7200 s heat-up gets 1152 s.
    const double x = (count - 1) * plan->config.confidence;
    const int i = (int)std::floor(x);
    const double q = i < count - 1 ? e[i] + (e[i + 1] - e[i]) * (x - i) : e[count - 1];
    return std::clamp(q * std::fmax(duration, 0.0), 0.0, 10800.0);
}

// Stores the relative error, so 3600 s planned and 4500 s taken gives 0.25. Plans under 30 minutes
// are skipped because a small divisor would inflate it. A full ring loses its oldest entry.
void OptimumStart_Plan_RecordHeatup(OptimumStart_Plan *plan, double planned, double actual)
{
    if (!plan || !std::isfinite(planned) || !std::isfinite(actual) || planned < 1800 || actual < 0)
        return;
    plan->ring[plan->ringNext] = (float)std::clamp((actual - planned) / planned, -1.0, 3.0);
    plan->ringNext = (uint8_t)((plan->ringNext + 1) % OptimumStart_RING);
    if (plan->ringCount < OptimumStart_RING)
        plan->ringCount++;
}
