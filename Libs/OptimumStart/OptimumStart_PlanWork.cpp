// OptimumStart_PlanWork: the planner's work step (see OptimumStart_Plan.h).
//
// Each pass prepares (demand, occupancy, switching permissions, a new cycle
// when the occupancy moved by more than 30 minutes), runs the current mode
// (idle: plan the latest start and start the preheat when due; preheat: end
// it when the zone is warm or the occupancy began, or pause it when a
// 30-minute pause still reaches in time; early stop: end it when the zone
// cools too far or the occupancy ended), plans an early stop during an
// occupancy, and fills the outputs. Every mode change goes through
// Plan_SetMode, whose time the minimum switch time is measured against; so
// is every change of Optimize or EarlyStop.
#include <cmath>

#include "Libs/OptimumStart/OptimumStart_Plan.h"

namespace {

// Decides on each pass whether to preheat, stop early or leave the heating demand as given.
// OptimumStart_Plan_Work builds the model state and calls OptimumStart_Plan_WorkState, which
// derives the facts of the pass into a Pass and lets the handler of the current mode choose the
// next step; a small loop then follows the steps to Final. Lasting state lives in
// OptimumStart_Plan, whose result times count from planTime and so must be reduced by the plan's
// age. Clock values are milliseconds, durations seconds. This constant stands for an age or start
// time beyond reach.
constexpr double kNever = 1e18;

// Steps of the loop in OptimumStart_Plan_WorkState. Handlers return the step to continue with, and
// the transitions only lead forward to Final, so the loop ends.
enum Next { AfterMode, PlanOutputs, Closing, OccupancyStart, Final, NoPreheat };

// Allowed unless a change is recorded less than the minimum switch time ago
// (a clock that went backwards allows it).
bool Allowed(uint8_t changed, uint64_t when, uint64_t now, double minSwitch)
{
    // The test for a backward clock must come before the subtraction, which would wrap around in
    // unsigned arithmetic.
    return !changed || now < when || (double)(now - when) >= minSwitch * 1000.0;
}

// Turns zero, negative values and NaN into NaN, the mark for an unknown duration.
double Positive(double v)
{
    return v > 0 ? v : NAN;
}

// Facts and borrowed pointers for one pass, rebuilt on each call. mayChangeMode follows the last
// mode change and mayToggle the last output change; canSwitch needs both.
struct Pass {
    OptimumStart_Plan *p;
    const OptimumStart_PlanModelState *s;
    const OptimumStart_PlanInput *in;
    OptimumStart_PlanOutput *out;
    uint64_t now;
    bool unknown, occupied, upcoming;
    bool mayChangeMode, mayToggle, canSwitch;
    double reach, hold, sincePlan;
    OptimumStart_PlanRequest request;
};

// Stores a result as the valid plan, dated now. It doesn't reset sincePlan in the pass, so a
// caller that goes on using the age must do that itself.
void Replanned(Pass &x, const OptimumStart_PlanResult &r)
{
    x.p->result = r;
    x.p->planValid = 1;
    x.p->planTime = x.now;
}

// Keeps or renews the plan, then starts the preheat once its start time has come. Without an
// upcoming occupancy it hands over to the early-stop planning.
Next Idle(Pass &x)
{
    OptimumStart_Plan *p = x.p;
    if (!x.upcoming)
        return NoPreheat;
    const OptimumStart_PlanRequest &q = x.request;
    // No simulation is run until five hours before the earliest permitted start. With a deadline
    // in 50000 s and a maximum preheat of 28800 s, 3200 s of slack remain and the reported time to
    // start is 21200 s.
    const double slack = q.deadline - q.maxPreheat - 18000;
    enum { Keep, Replan, TooEarly } decision;
    if (slack > 0)
        decision = TooEarly;
    else if (p->planValid && x.sincePlan < p->replanInterval && p->result.plannedStart > x.sincePlan)
        decision = Keep;
    else
        decision = x.sincePlan >= 60 ? Replan : Keep;
    if (decision == TooEarly) {
        p->planValid = 0;
        x.out->timeToStart = q.deadline - q.maxPreheat;
        p->requiredTime = NAN;
        return Closing;
    }
    if (decision == Replan) {
        OptimumStart_PlanResult r;
        if (OptimumStart_Plan_LatestStart(p, x.s, x.in->epoch, &q, &r) == 0) {
            Replanned(x, r);
            // The margin really gained, which is smaller than the requested one when the maximum
            // preheat time cut the start short.
            const double gained = r.latestStart - r.plannedStart;
            p->appliedMargin = gained > 0 && !r.late ? gained : 0;
            // Planning gets more frequent as the start approaches: a start in 4000 s is replanned
            // after 500 s, within limits of one and 15 minutes.
            p->replanInterval = std::fmin(std::fmax(r.plannedStart / 8, 60.0), 900.0);
            x.sincePlan = 0;
        }
    }
    const double rem = p->planValid ? p->result.plannedStart - x.sincePlan : kNever;
    const bool wasOn = p->lastOptimize;
    // If Optimize is still on and the start is nearer than the minimum switch time, preheating
    // starts now, since switching off and on again would not fit in between.
    const bool due = rem <= 0 || (wasOn && p->config.minSwitchTime >= rem);
    // Optimize would stay on, so no output change is involved and its minimum switch time need not
    // hold up the start.
    if (wasOn)
        x.mayToggle = true;
    // The zone was already heated up in this cycle. Optimize stays on until the occupancy, and a
    // second preheat is not started.
    if (p->heatReached) {
        p->ready = 1;
        return AfterMode;
    }
    if (!p->planValid) {
        p->requiredTime = NAN;
        return Closing;
    }
    if (!due)
        return PlanOutputs;
    // Both the model's air temperature and the measured one must be below the target, so neither
    // alone can start a preheat.
    if (x.s->Ti < x.reach && x.in->indoor < x.reach) {
        if (x.mayChangeMode && x.mayToggle) {
            Plan_SetMode(p, 1, x.now);
            p->ready = 1;
            // Margin and heat-up time are frozen here, because plans made during the preheat
            // overwrite the result but must not change what this start is judged by.
            p->appliedMarginAtStart = p->appliedMargin;
            p->preheatStartTime = x.now;
            p->plannedHeatupAtStart = p->result.heatupDuration;
            p->requiredTime = std::isfinite(p->result.heatupDuration)
                                  ? p->result.heatupDuration
                                  : Positive(p->result.horizon - p->result.plannedStart);
            // The heat-up is measured only if it follows a fresh plan that was in time and starts
            // when due; a start brought forward by the switch time would distort the learned
            // error.
            p->measuring = !p->result.late && x.sincePlan < 90 && rem <= 0;
        }
    } else if (x.in->indoor >= x.reach) {
        // The zone is warm already, so Optimize goes on without a preheat.
        if (x.mayToggle)
            p->ready = 1;
    }
    return PlanOutputs;
}

// Ends, pauses or continues a running preheat. Where a switch is not yet permitted the mode stays,
// and the same test is made again on the next pass.
Next Preheat(Pass &x)
{
    OptimumStart_Plan *p = x.p;
    const double elapsed = x.now > p->preheatStartTime ? (double)(x.now - p->preheatStartTime) / 1000.0 : 0.0;
    if (x.in->indoor >= x.reach) {
        if (x.canSwitch) {
            if (p->measuring)
                OptimumStart_Plan_RecordHeatup(p, p->plannedHeatupAtStart, elapsed);
            p->measuring = 0;
            p->heatReached = 1;
            Plan_SetMode(p, 0, x.now);
        }
        return AfterMode;
    }
    if (!x.upcoming) {
        if (x.canSwitch) {
            // The occupancy began before the zone was warm. The elapsed time is then a lower bound
            // of the true heat-up time, which tells something only once it exceeds the plan.
            if (p->measuring && x.occupied && elapsed > p->plannedHeatupAtStart)
                OptimumStart_Plan_RecordHeatup(p, p->plannedHeatupAtStart, elapsed);
            p->measuring = 0;
            Plan_SetMode(p, 0, x.now);
        }
        return AfterMode;
    }
    if (x.sincePlan >= 60) {
        OptimumStart_PlanRequest q = x.request;
        // During a preheat the plan is made without a hold temperature and without margin, so it
        // gives the bare latest start from the present state.
        q.hold = NAN;
        q.margin = 0;
        OptimumStart_PlanResult r;
        if (OptimumStart_Plan_LatestStart(p, x.s, x.in->epoch, &q, &r) == 0) {
            Replanned(x, r);
            const double e = q.deadline - p->appliedMarginAtStart;
            const Plan_SimContext c{p, x.s, x.in->epoch};
            // Tries a 30-minute pause by heating from 1800 s on. If the deadline less the margin
            // is no later than that, the run has no heated step, the reach time stays NaN and no
            // pause follows.
            double reachTime = NAN;
            (void)Plan_Simulate(&c, 1800, std::fmax(e, 1800.0), NAN, x.reach, NAN, &reachTime, nullptr);
            if (std::isfinite(reachTime) && reachTime <= e && x.canSwitch &&
                p->pausesThisCycle < p->config.maxPauses) {
                p->pausesThisCycle++;
                p->pausesSinceStart++;
                p->pauseCounter++;
                // An interrupted heat-up can't be compared with its plan, so measuring ends.
                // Dropping the plan makes the next idle pass calculate a new start.
                p->measuring = p->ready = p->planValid = 0;
                Plan_SetMode(p, 0, x.now);
            }
        }
    }
    return AfterMode;
}

// Looks for the moment when heating can stop during an occupancy so that the zone cools by no more
// than the permitted drop at its end. Outside an occupancy it only clears the early-stop state.
Next EarlyStopPlanning(Pass &x)
{
    OptimumStart_Plan *p = x.p;
    const OptimumStart_PlanInput *in = x.in;
    if (!x.occupied) {
        x.out->lateness = 0;
        p->lateness = 0;
        p->requiredTime = NAN;
        p->earlyStopActive = p->stopPlanned = 0;
        return Final;
    }
    const OptimumStart_PlanConfig &c = p->config;
    if (x.unknown || !(c.earlyStopDrop > 0) || p->earlyStopPlanned || !(in->timeToEnd <= 86400) || x.sincePlan < 60)
        return OccupancyStart;
    // The plan's time stamp also limits this planning to once a minute. kNever as start keeps the
    // outputs from announcing a preheat.
    p->planValid = 1;
    p->planTime = x.now;
    p->result.plannedStart = kNever;
    const double R = in->bookedSetpoint - c.earlyStopDrop;
    bool continues = false;
    // If the next occupancy follows so closely that its preheat would begin within the minimum
    // switch time after this one ends, heating should run through and no early stop is made.
    if (std::isfinite(in->timeToFollowing) && in->timeToFollowing > in->timeToEnd) {
        OptimumStart_PlanModelState after = *x.s;
        if (OptimumStart_Plan_CoastFrom(p, x.s, in->epoch, NAN, 0, in->timeToEnd, &after.Ti, &after.Tm) == 0) {
            const double gap = in->timeToFollowing - in->timeToEnd;
            // Times count from the end of this occupancy: an end in 3600 s and a following start
            // in 9000 s give a gap of 5400 s. The state and the epoch are moved to that end too.
            const OptimumStart_PlanRequest q{gap - c.readyBefore, gap, x.reach, x.hold, c.maxPreheatHours * 3600, NAN};
            const uint64_t epoch = in->epoch ? in->epoch + (uint64_t)in->timeToEnd : 0;
            OptimumStart_PlanResult r;
            if (OptimumStart_Plan_LatestStart(p, &after, epoch, &q, &r) == 0 && r.plannedStart <= c.minSwitchTime)
                continues = true;
        }
    }
    const double coastTi = OptimumStart_Plan_Coast(p, x.s, in->epoch, in->timeToEnd);
    // The offset counts from stopPlanTime; -1 means that no stop is planned.
    p->plannedStopOffset =
        continues ? -1 : OptimumStart_Plan_StopTime(p, x.s, in->epoch, in->bookedSetpoint, in->timeToEnd, R);
    p->stopPlanned = 1;
    p->stopPlanTime = x.now;
    // The stop begins now if the simulation can coast from here to the end and the measured
    // temperature has not already fallen below the limit.
    if (!continues && std::isfinite(coastTi) && coastTi >= R && in->indoor >= R && x.canSwitch) {
        Plan_SetMode(p, 2, x.now);
        // Stays set until a new cycle begins, so a stop that had to be ended is not repeated in
        // the same occupancy.
        p->earlyStopPlanned = 1;
        p->earlyStopActive = 1;
        p->remainingAtEarlyStop = in->timeToEnd;
    }
    return OccupancyStart;
}

void Outputs(Pass &x)
{
    OptimumStart_Plan *p = x.p;
    OptimumStart_PlanOutput *out = x.out;
    // The age is taken from planTime again because a plan made in this pass may have moved it.
    const double sinceP = x.now >= p->planTime ? (double)(x.now - p->planTime) / 1000.0 : 0.0;
    const bool preheat = p->mode == 1;
    out->timeToStart = preheat ? 0 : std::fmax(p->result.plannedStart - sinceP, 0.0);
    out->heatupDuration = preheat ? p->plannedHeatupAtStart : p->result.heatupDuration;
    out->late = p->result.late;
    double lateness = 0;
    if (p->result.late) {
        // Lateness is in minutes; a target not reached within the horizon counts as a full day.
        // The reach time counts from the plan and the deadline from now, hence the added age: 9000
        // s against 6000 s with a plan 120 s old gives 48 minutes.
        if (!std::isfinite(p->result.reachTime))
            lateness = 1440;
        else if (p->result.reachTime - (x.request.deadline + sinceP) > 0)
            lateness = (p->result.reachTime - (x.request.deadline + sinceP)) / 60;
    }
    out->lateness = lateness;
    p->lateness = lateness;
    out->expectedAtOccupancy = p->result.expectedAtOccupancy;
    out->appliedMargin = preheat ? p->appliedMarginAtStart : p->appliedMargin;
    if (!preheat && !p->ready)
        p->requiredTime = std::isfinite(p->result.heatupDuration) ? p->result.heatupDuration
                                                                  : Positive(p->result.horizon - p->result.plannedStart);
}

// Derives Optimize and EarlyStop, and dates a change of either for the minimum switch time. It
// must follow the OccupancyStart step, which still needs the old wasOccupied.
void FinalOutputs(Pass &x)
{
    OptimumStart_Plan *p = x.p;
    OptimumStart_PlanOutput *out = x.out;
    p->wasOccupied = x.occupied;
    const uint8_t optimize = p->ready || x.occupied, earlyStop = x.occupied && p->earlyStopActive;
    if (optimize != p->lastOptimize || earlyStop != p->lastEarlyStop) {
        p->outputsChangeTime = x.now;
        p->outputsChanged = 1;
    }
    p->lastOptimize = optimize;
    p->lastEarlyStop = earlyStop;
    out->optimize = optimize;
    out->earlyStop = earlyStop;
    out->occupied = x.occupied;
    out->occupancyUnknown = x.unknown;
    out->upcoming = x.upcoming;
    if (x.occupied) {
        out->willReach = p->willReach;
        out->latenessAtStart = p->willReach ? 0 : p->latenessAtStart;
    } else if (x.upcoming && p->planValid) {
        out->willReach = !p->result.late;
        out->latenessAtStart = 0;
    } else {
        out->willReach = 1;
        out->latenessAtStart = 0;
    }
    out->requiredTime = x.upcoming || x.occupied ? p->requiredTime : NAN;
    // Outside these cases the time to stop keeps the preset -1.
    if (x.occupied && !x.unknown && p->config.earlyStopDrop > 0) {
        if (earlyStop)
            out->timeToStop = 0;
        else if (p->stopPlanned && p->plannedStopOffset >= 0 && !p->earlyStopPlanned)
            out->timeToStop = std::fmax(
                p->plannedStopOffset - (x.now >= p->stopPlanTime ? (double)(x.now - p->stopPlanTime) / 1000.0 : 0.0),
                0.0);
    }
    out->ready = p->ready;
}

// Step 7 of the outputs, on every path.
void Always(const OptimumStart_Plan *p, OptimumStart_PlanOutput *out)
{
    out->mode = p->mode;
    out->preheat = p->mode == 1;
    out->earlyStopMode = p->mode == 2;
    // In mode 0 the demand stays the one taken from the input.
    if (p->mode == 1)
        out->demand = 100;
    else if (p->mode == 2)
        out->demand = 0;
    out->pausesSinceStart = p->pausesSinceStart;
    out->modeChanges = p->modeChanges;
    out->remainingAtEarlyStop = p->remainingAtEarlyStop;
    out->noForecast = p->noForecast;
}

}  // namespace

// Setting the mode already in force does nothing, so repeated calls don't restart the minimum
// switch time or raise the counter.
void Plan_SetMode(OptimumStart_Plan *p, int32_t mode, uint64_t now)
{
    if (!p || p->mode == mode)
        return;
    p->mode = mode;
    p->modeChanged = 1;
    p->modeChangeTime = now;
    p->modeChanges++;
}

// Returns -1 for a null argument, otherwise 0, even when the inputs are unusable; that case shows
// in stateInvalid or in mode 0.
int OptimumStart_Plan_WorkState(OptimumStart_Plan *p, const OptimumStart_PlanModelState *s,
                                const OptimumStart_PlanInput *in, OptimumStart_PlanOutput *out)
{
    if (!p || !s || !in || !out)
        return -1;
    Pass x{};
    x.p = p;
    x.s = s;
    x.in = in;
    x.out = out;
    x.now = in->now;
    const uint64_t now = in->now;

    *out = OptimumStart_PlanOutput{};
    out->demand = std::isfinite(in->heatDemand) && in->heatDemand >= 0 ? std::fmin(in->heatDemand, 100.0) : 0;
    out->timeToStart = out->heatupDuration = out->expectedAtOccupancy = NAN;
    out->timeToStop = -1;
    out->requiredTime = NAN;
    out->modelReady = s->ready;

    x.unknown = !std::isfinite(in->timeToNext) || !std::isfinite(in->timeToEnd);
    const bool stateOk = std::isfinite(in->indoor) && std::isfinite(in->bookedSetpoint) && std::isfinite(s->Ti) &&
                         std::isfinite(s->Tm);
    // Without usable inputs the mode and both outputs are dropped at once, regardless of the
    // minimum switch time. The cycle's target and pause count remain, so the cycle can go on when
    // the inputs return.
    if (!in->inputsComplete || !stateOk) {
        Plan_SetMode(p, 0, now);
        p->measuring = p->planValid = p->ready = 0;
        p->requiredTime = NAN;
        if (p->lastOptimize || p->lastEarlyStop) {
            p->outputsChangeTime = now;
            p->outputsChanged = 1;
        }
        p->earlyStopActive = p->wasOccupied = p->stopPlanned = 0;
        p->lastOptimize = p->lastEarlyStop = 0;
        out->stateInvalid = !stateOk;
        out->ready = 0;
        Always(p, out);
        return 0;
    }

    const uint8_t measured = in->outdoorMeasured && std::isfinite(in->outdoor);
    OptimumStart_Plan_UpdateBias(p, now, in->epoch, in->outdoor, measured);
    // Due on the first pass, after the clock went backwards and then every 15 minutes.
    if (!p->forecastRefreshed || now < p->forecastRefreshTime || now - p->forecastRefreshTime >= 900000)
        OptimumStart_Plan_RefreshForecast(p, now, in->epoch, s, in->outdoor, measured);

    // With unknown times both flags stay false, so Optimize is withdrawn. A start 30 days or more
    // away does not count as upcoming.
    if (!x.unknown) {
        x.occupied = in->timeToNext <= 0 && in->timeToEnd > 0;
        x.upcoming = in->timeToNext > 0 && in->timeToNext < 2592000;
    }
    const double minSwitch = p->config.minSwitchTime;
    x.mayChangeMode = Allowed(p->modeChanged, p->modeChangeTime, now, minSwitch);
    x.mayToggle = Allowed(p->outputsChanged, p->outputsChangeTime, now, minSwitch);
    x.canSwitch = x.mayChangeMode && x.mayToggle;
    x.reach = in->bookedSetpoint - 0.2;
    x.hold = std::isfinite(in->currentSetpoint) ? in->currentSetpoint : NAN;

    if (x.upcoming) {
        const double target = (double)now + 1000.0 * in->timeToNext;
        // The target is stored only when a cycle begins, so small shifts add up: two moves of 20
        // minutes in the same direction start a new cycle at the second.
        if (p->target <= 0 || std::fabs(p->target - target) > 1800000) {
            p->target = target;
            p->planValid = 0;
            p->remainingAtEarlyStop = 0;
            p->earlyStopPlanned = p->pausesThisCycle = p->heatReached = p->earlyStopActive = 0;
            // A running preheat keeps Optimize on although its occupancy was moved.
            if (p->mode != 1)
                p->ready = 0;
        }
    } else if (!x.occupied) {
        p->ready = 0;
    }
    // Must follow the cycle check, which may have just invalidated the plan.
    x.sincePlan = p->planValid && now >= p->planTime ? (double)(now - p->planTime) / 1000.0 : kNever;
    x.request = {in->timeToNext - p->config.readyBefore, in->timeToNext, x.reach, x.hold,
                 p->config.maxPreheatHours * 3600, NAN};

    Next next;
    if (p->mode == 2) {
        if (!x.occupied) {
            if (x.canSwitch)
                Plan_SetMode(p, 0, now);
            // Blocks the start of a preheat in the pass that ends the early stop, so one pass
            // makes at most one of these mode changes.
            x.mayChangeMode = x.canSwitch = false;
            next = Idle(x);
        } else {
            // The extra 0.3 below the permitted drop keeps small fluctuations from ending the
            // stop: with a setpoint of 21 and a drop of 1 it ends below 19.7.
            if (in->indoor < in->bookedSetpoint - p->config.earlyStopDrop - 0.3 && x.canSwitch) {
                Plan_SetMode(p, 0, now);
                p->earlyStopActive = p->stopPlanned = 0;
            }
            next = AfterMode;
        }
    } else if (p->mode == 1) {
        next = Preheat(x);
    } else {
        next = Idle(x);
    }

    for (;;) {
        switch (next) {
        case AfterMode:
            if (x.upcoming) {
                if (p->planValid) {
                    next = PlanOutputs;
                } else {
                    p->requiredTime = NAN;
                    next = Closing;
                }
            } else if (x.occupied) {
                next = OccupancyStart;
            } else {
                out->lateness = 0;
                p->lateness = 0;
                p->requiredTime = NAN;
                p->earlyStopActive = p->stopPlanned = 0;
                next = Final;
            }
            continue;
        case NoPreheat:
            next = EarlyStopPlanning(x);
            continue;
        case PlanOutputs:
            Outputs(x);
            next = Closing;
            continue;
        case Closing:
            if (!x.occupied) {
                p->earlyStopActive = p->stopPlanned = 0;
                next = Final;
            } else {
                next = OccupancyStart;
            }
            continue;
        case OccupancyStart:
            // First pass of an occupancy: whether the zone is within one degree, and otherwise the
            // last planned lateness, is recorded for the rest of it.
            if (!p->wasOccupied) {
                p->willReach = in->indoor >= in->bookedSetpoint - 1;
                p->latenessAtStart = p->willReach ? 0 : p->lateness;
            }
            next = Final;
            continue;
        case Final:
            break;
        }
        break;
    }
    FinalOutputs(x);
    Always(p, out);
    return 0;
}

int OptimumStart_Plan_Work(OptimumStart_Plan *plan, const OptimumStart_Model *model,
                           const OptimumStart_PlanInput *input, OptimumStart_PlanOutput *output)
{
    if (!plan || !model || !input || !output)
        return -1;
    OptimumStart_PlanModelState s;
    OptimumStart_Plan_StateFromModel(model, &s);
    // A model that has not started has no temperatures of its own yet, so air and mass both begin
    // at the measured value.
    if (!model->started)
        s.Ti = s.Tm = input->indoor;
    const int r = OptimumStart_Plan_WorkState(plan, &s, input, output);
    OptimumStart_Diagnostics d;
    OptimumStart_Model_GetDiagnostics(model, &d);
    // Filled after the work step, which resets the whole output at its beginning.
    output->masonryTemp = s.Tm;
    output->masonryTimeConstant = d.masonryTimeConstant;
    output->heatupRate10K = d.heatupRate10K;
    return r;
}
