// PredictiveOptimumStart (616): wired to a zone's occupancy times,
// setpoints, indoor and outdoor temperature and heat demand, it learns the
// building (OptimumStart_Model, kept in "POS/<block uuid>.pos") and tells
// the application when to start heating before an occupancy ("Optimize"),
// when heating may stop before its end ("EarlyStop"), whether the booked
// setpoint will be reached in time, and a status text. The planning is
// OptimumStart_Plan's; the block feeds model and planner once per tick,
// hands the planner the shared weather forecast through
// OptimumStart_WeatherForecast, and maps the planner's results onto its
// outputs.
//
// Logic layer, over Libs/OptimumStart and the shared weather module, which
// the block holds while it uses the forecast, wind or sun. Worked on the
// one-second tick. A rising edge on "Reset" forgets what was learned.
// Constructor declared in Libs/Logics/LogicBlockTypes.h. Log tag
// "PredictiveOptimumStart".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/OptimumStart/OptimumStart_Plan.h"
#include "Libs/wString.h"

struct LogicBlock;

struct Logics_PredictiveOptimumStart {
    LogicBlock *block;
    // Inputs.
    double *timeToNextIn, *timeToEndIn, *bookedSetpointIn, *indoorIn, *heatDemandIn, *outdoorIn,
        *currentSetpointIn, *heatPowerIn, *timeToFollowingIn;
    uint8_t *resetIn;
    // Outputs.
    uint8_t optimize, earlyStop, willReach, modelReady;
    double timeToStart, timeToStop, requiredTime, lateness, masonryTemp;
    wString status;
    // Constants.
    double heatupRate;
    uint32_t buildingType;
    double installedPower, readyBefore;
    uint8_t learnedMargin;
    double confidence, maxPauses, earlyStopDrop, minSwitchTime, maxPreheatTime;
    uint8_t useForecast, useWind, useSun;
    OptimumStart_Model *model;
    OptimumStart_Plan *plan;
    double location[2];  // latitude, longitude; NaN unknown
    uint8_t weatherTaken;
    uint8_t previousReset;
    double heldSetpoint;
    OptimumStart_PlanOutput output;
    char lastStatus[96];
};

int Logics_PredictiveOptimumStart_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_PredictiveOptimumStart_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_PredictiveOptimumStart_Work(void *instance, double now, int32_t tick);
void Logics_PredictiveOptimumStart_Dispose(void *instance);
// One tick at a monotonic time (ms) and a wall-clock time (s, 0 unknown).
void Logics_PredictiveOptimumStart_WorkAt(Logics_PredictiveOptimumStart *block, uint64_t now, uint64_t epoch);
// The planner's forecast callback: context the location (latitude,
// longitude), out temperature, wind, solar. 0 fresh, 1 stale, negative none.
int OptimumStart_WeatherForecast(void *location, uint64_t epoch, double *out);
// A duration of a status text: "%d min" or "%d h %d min".
void Logics_PredictiveOptimumStart_Duration(double seconds, char *out, size_t size);
