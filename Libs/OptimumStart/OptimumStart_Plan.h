// OptimumStart_Plan: the optimum-start planner of one heated zone. On top
// of the learning model (OptimumStart_Model) it decides, once per logic
// tick, when heating must start so that the zone reaches its booked
// setpoint a set time before the next occupancy, and when heating may stop
// before an occupancy ends.
//
//   OptimumStart_Plan.cpp        the record, its block in the model file
//                                ("POSP"), the snapshot of the model, the
//                                hourly forecast table with its learned
//                                bias and short-term offset, the sun;
//   OptimumStart_PlanSearch.cpp  the building simulation (the exact
//                                solution of the linear two-node model),
//                                the latest-start search, coasting, the
//                                early-stop bisection and the learned
//                                margin;
//   OptimumStart_PlanWork.cpp    the work step: modes idle, preheat and
//                                early stop with their switching rules.
//
// Planning layer. Temperatures in C; durations in seconds unless named;
// monotonic times in ms; wall-clock times in epoch seconds (0: the clock is
// not set). The record is one allocation of the block; no allocation in
// the work. The forecast reaches the planner only through its callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/OptimumStart/OptimumStart_Model.h"

// (context, epoch s, out: outdoor, wind m/s, solar 0..1); negative: no
// forecast for that time. The outs are preset to NaN.
typedef int (*OptimumStart_ForecastFn)(void *context, uint64_t epoch, double *out);

struct OptimumStart_PlanConfig {
    double readyBefore;      // s
    uint8_t learnedMargin;
    double confidence;       // 0.5..0.99
    double minSwitchTime;    // s
    double maxPreheatHours;  // 1..72
    double earlyStopDrop;    // C; 0 no early stop
    int32_t maxPauses;       // 0..255
    uint8_t useForecast;
    uint8_t inputFlags;      // bit 0 wind, bit 1 sun
    OptimumStart_ForecastFn forecast;
    void *forecastContext;
};

struct OptimumStart_PlanResult {
    double latestStart;     // s from now; negative: not reachable in time
    double plannedStart;    // s
    double heatupDuration;  // s, NaN not reached
    double reachTime;       // s from now, NaN not reached
    double expectedAtOccupancy;
    double horizon;         // s
    uint8_t late;
};

struct OptimumStart_PlanRequest {
    double deadline;        // s from now
    double timeToOccupancy; // s
    double reach;           // C
    double hold;            // C, NaN none
    double maxPreheat;      // s
    double margin;          // s, NaN: learned
};

constexpr int OptimumStart_TABLE_HOURS = 100;
constexpr int OptimumStart_RING = 20;
constexpr int OptimumStart_PLAN_BLOCK = 288;

struct OptimumStart_Plan {
    OptimumStart_PlanConfig config;
    float hourlyBias[24];
    float hourlyWeight[24];
    float ring[OptimumStart_RING];
    uint8_t ringCount, ringNext;
    uint32_t pauseCounter;
    int32_t mode;  // 0 idle, 1 preheat, 2 early stop
    uint8_t modeChanged;
    uint64_t modeChangeTime;
    uint8_t planValid;
    uint64_t planTime;
    double replanInterval;
    OptimumStart_PlanResult result;
    double appliedMargin, appliedMarginAtStart;
    double target;  // ms
    uint8_t earlyStopPlanned, pausesThisCycle, heatReached, ready;
    double remainingAtEarlyStop;
    int32_t pausesSinceStart, modeChanges;
    uint8_t lastOptimize, lastEarlyStop, outputsChanged;
    uint64_t outputsChangeTime;
    uint8_t earlyStopActive, wasOccupied, willReach;
    double latenessAtStart;  // min
    double lateness;         // min
    double requiredTime;     // s
    uint8_t stopPlanned;
    uint64_t stopPlanTime;
    double plannedStopOffset;
    uint8_t measuring;
    uint64_t preheatStartTime;
    double plannedHeatupAtStart;
    uint8_t biasTimeValid;
    uint64_t lastBiasUpdate;
    double offset;
    uint64_t offsetTime;
    uint8_t forecastRefreshed;
    uint64_t forecastRefreshTime;
    uint64_t tableStart;
    int32_t tableCount;
    float tableOutdoor[OptimumStart_TABLE_HOURS], tableWind[OptimumStart_TABLE_HOURS],
        tableSolar[OptimumStart_TABLE_HOURS];
    double currentOutdoor, currentWind, currentSolar;
    uint8_t noForecast;
};

struct OptimumStart_PlanModelState {
    OptimumStart_Rates rates;
    double Ti, Tm;
    double lastOutdoor, lastWind, lastSolar;
    uint8_t ready;
};

struct OptimumStart_PlanInput {
    uint64_t now;
    uint64_t epoch;
    double indoor;
    double outdoor;  // measured, NaN none
    uint8_t outdoorMeasured;
    double bookedSetpoint;
    double currentSetpoint;
    double timeToNext, timeToEnd;
    double heatDemand;  // percent
    uint8_t inputsComplete;
    double timeToFollowing;
};

struct OptimumStart_PlanOutput {
    double demand;
    int32_t mode;
    uint8_t preheat, earlyStopMode;
    uint8_t ready;
    uint8_t late;
    uint8_t modelReady;
    uint8_t stateInvalid;
    uint8_t noForecast;
    double timeToStart;
    double heatupDuration;
    double lateness;  // min
    double expectedAtOccupancy;
    double appliedMargin;
    double remainingAtEarlyStop;
    double masonryTemp;
    double masonryTimeConstant, heatupRate10K;
    int32_t pausesSinceStart, modeChanges;
    uint8_t optimize, earlyStop, willReach, occupied, occupancyUnknown, upcoming;
    double timeToStop;
    double requiredTime;
    double latenessAtStart;  // min
};

// ---- the record and its file block ------------------------------------------------------------------
void OptimumStart_Plan_DefaultConfig(OptimumStart_PlanConfig *config);
int OptimumStart_Plan_Initialize(OptimumStart_Plan *plan, const OptimumStart_PlanConfig *config);
void OptimumStart_Plan_ResetLearned(OptimumStart_Plan *plan);
void OptimumStart_Plan_Extension(OptimumStart_Plan *plan, OptimumStart_ExtensionOps *ops);
int Plan_ExtSize(void *plan);
int Plan_ExtWrite(void *plan, uint8_t *buffer, size_t length);
int Plan_ExtRead(void *plan, const uint8_t *buffer, size_t length);

// ---- the model and the weather ----------------------------------------------------------------------
void OptimumStart_Plan_StateFromModel(const OptimumStart_Model *model, OptimumStart_PlanModelState *out);
void OptimumStart_Plan_RefreshForecast(OptimumStart_Plan *plan, uint64_t now, uint64_t epoch,
                                       const OptimumStart_PlanModelState *snapshot, double measured,
                                       uint8_t measuredFlag);
int Plan_TableAt(const OptimumStart_Plan *plan, double time, double *temperature, double *wind, double *solar);
void OptimumStart_Plan_UpdateBias(OptimumStart_Plan *plan, uint64_t now, uint64_t epoch, double measured,
                                  uint8_t measuredFlag);
void OptimumStart_Plan_WeatherAt(const OptimumStart_Plan *plan, uint64_t epoch, double offset, double *out);
double OptimumStart_SunElevation(double latitude, double longitude, uint64_t epoch);

// ---- simulation and search --------------------------------------------------------------------------
struct Plan_SimContext {
    const OptimumStart_Plan *plan;
    const OptimumStart_PlanModelState *state;
    uint64_t epoch;
};

int OptimumStart_Plan_Step(const OptimumStart_Rates *rates, double *Ti, double *Tm, double demand, double To,
                           double wind, double solar, double dt);
int Plan_Advance(const Plan_SimContext *context, double t, double dt, double demand, double *Ti, double *Tm);
double Plan_Simulate(const Plan_SimContext *context, double heatStart, double end, double hold, double reach,
                     double probe, double *reachTime, double *probeTemperature);
int OptimumStart_Plan_LatestStart(const OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state,
                                  uint64_t epoch, const OptimumStart_PlanRequest *request,
                                  OptimumStart_PlanResult *result);
int OptimumStart_Plan_CoastFrom(const OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state,
                                uint64_t epoch, double floor, double floorEnd, double end, double *Ti, double *Tm);
double OptimumStart_Plan_Coast(const OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state,
                               uint64_t epoch, double end);
double OptimumStart_Plan_StopTime(const OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state,
                                  uint64_t epoch, double floor, double timeToEnd, double required);
double OptimumStart_Plan_Margin(const OptimumStart_Plan *plan, uint8_t modelReady, double duration);
void OptimumStart_Plan_RecordHeatup(OptimumStart_Plan *plan, double planned, double actual);

// ---- the work step ----------------------------------------------------------------------------------
int OptimumStart_Plan_Work(OptimumStart_Plan *plan, const OptimumStart_Model *model,
                           const OptimumStart_PlanInput *input, OptimumStart_PlanOutput *output);
int OptimumStart_Plan_WorkState(OptimumStart_Plan *plan, const OptimumStart_PlanModelState *state,
                                const OptimumStart_PlanInput *input, OptimumStart_PlanOutput *output);
void Plan_SetMode(OptimumStart_Plan *plan, int32_t mode, uint64_t now);
