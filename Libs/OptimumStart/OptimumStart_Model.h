// OptimumStart_Model: the learning model of one heated zone behind the
// predictive optimum-start block. Two nodes (indoor air Ti and masonry Tm),
// rates per hour, estimated online by the extended Kalman filter
// (Predict_EKF) in logarithmic form so that they stay positive:
//
//   dTi/dt = r_am (Tm - Ti) + r_loss max(1 + c_wind wind, 0.1) (To - Ti)
//            + r_heat demand + c_sun solar + bias
//   dTm/dt = r_ma (Ti - Tm) + r_mo (To - Tm)
//
// Stepped once per logic tick, it predicts at most once a minute (demand is
// integrated in between), refuses jumps, pauses learning while the zone is
// occupied and for 30 minutes after, gates outliers at four sigma, keeps a
// last good state to fall back to, relearns after two days of poor fit and
// cold-starts from the installer's parameters and a table of building
// types. It survives restarts through its file "POS/<block uuid>.pos"
// (OptimumStart_ModelFile.cpp), which also carries the planner's tables.
//
// Planning layer. One fixed record, no allocation. Log tag "OptimumStart".
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "Libs/OptimumStart/Predict_EKF.h"

struct OptimumStart_Rates {
    double r_am;    // air from masonry
    double r_loss;  // air to outdoor
    double r_ma;    // masonry from air
    double r_mo;    // masonry to outdoor
    double r_heat;  // K/h at full demand
    double c_wind;  // relative increase of the loss per m/s
    double c_sun;   // K/h at solar value 1
    double bias;    // K/h
};

struct OptimumStart_Forcing {
    double demand;   // 0..1
    double outdoor;  // C
    double wind;     // m/s
    double solar;    // 0..1
};

struct OptimumStart_Installer {
    double installedPower;  // 0 unknown
    double heatupRate;      // C per hour
    int32_t buildingType;   // 0..3
};

struct OptimumStart_Building {
    const char *name;
    double airFloor;          // air time constant floor, hours
    double lossShare;
    double capacityRatio;
    double masonryLossRatio;
    double cWind, cSun;
    double deviation;         // initial deviation of the log-rates
    double eighth;            // kept with the table, read by nothing
};

extern const OptimumStart_Building g_OptimumStart_Buildings[4];

constexpr uint32_t OptimumStart_MAX_N = 10;

struct OptimumStart_Snapshot {
    uint8_t valid;
    uint64_t time;  // ms
    double x[OptimumStart_MAX_N];
    double P[OptimumStart_MAX_N * OptimumStart_MAX_N];  // n x n packed
};

// The planner's block in the model file.
struct OptimumStart_ExtensionOps {
    void *context;
    int (*size)(void *context);  // the length; negative: none
    int (*write)(void *context, uint8_t *destination, size_t length);
    int (*read)(void *context, const uint8_t *source, size_t length);
};

struct OptimumStart_Model {
    Predict_EKF filter;  // its context is the model
    uint8_t termMask;    // bit 0 wind, bit 1 solar
    int32_t windIndex, solarIndex;  // -1 absent
    int32_t biasIndex;
    OptimumStart_Installer installer;
    char path[128];  // empty: no file
    OptimumStart_ExtensionOps extension;
    uint8_t started;
    uint64_t lastPredictionTime;
    uint64_t lastDemandTime;
    double lastDemand;
    double demandIntegral;
    double lastIndoor;
    uint64_t lastIndoorTime;
    double lastOutdoor;
    double lastWind, lastSolar;
    uint64_t lastOutdoorTime;
    uint8_t occupancy;
    uint64_t pauseUntil;
    uint32_t outlierStreak;
    double fullDemandTime;
    uint8_t fullDemandLatch;
    int32_t subSteps;
    OptimumStart_Snapshot good, pending;
    double windowTime;
    uint32_t windowSteps, windowOutliers;
    uint8_t windowFlagged;
    uint32_t rejectionsInRow;
    uint64_t lastRecovery;
    double misfitMean, misfitMeanSquare;
    double misfitTime;
    uint32_t limitedUpdates, boundHits, relearns, recoveries, coldStarts;
    uint8_t demandWarned;
    uint64_t lastEpoch;
    uint64_t savedEpoch;
    double learnedTime;
    uint32_t updates, outliers, fullDemandEpisodes, gaps;
    uint8_t dirty;
    uint8_t loaded;
    uint8_t saveTimerSet;
    uint64_t lastSave;
    uint32_t lastStatus;
};

struct OptimumStart_Params {
    OptimumStart_Rates rates;
    // Deviations of ln r_am, ln r_loss, ln r_ma, ln r_mo, ln r_heat, c_wind,
    // c_sun (0 when absent), bias.
    double deviation[8];
};

struct OptimumStart_Diagnostics {
    double heatCapacity;         // installed power / r_heat; NaN unknown
    double airTimeConstant;      // h
    double masonryTimeConstant;  // h
    double heatupRate10K;        // K/h
    double largestRise;          // K above outdoor
    double windEffect;           // % per m/s
    double learnedHours;
    uint32_t updates, outliers, fullDemandEpisodes, gaps, limitedUpdates, boundHits, relearns, recoveries,
        coldStarts;
    uint32_t ready;
};

struct OptimumStart_ModelInput {
    uint64_t now;    // ms, monotonic
    uint64_t epoch;  // wall-clock s, 0 unknown
    double indoor, outdoor;
    uint8_t outdoorUsable;  // measured, or a fresh forecast value
    double wind, solar;     // NaN unknown
    uint8_t weatherFresh;
    double heatDemand;      // percent
    double timeToNext, timeToEnd;  // s
};

enum {
    OptimumStart_Predicted = 0x1,
    OptimumStart_Updated = 0x2,
    OptimumStart_Learned = 0x4,
    OptimumStart_NoPrediction = 0x8,
    OptimumStart_Started = 0x10,
    OptimumStart_Paused = 0x20,
    OptimumStart_NoIndoor = 0x40,
    OptimumStart_OutdoorHeld = 0x80,
    OptimumStart_Gap = 0x100,
    OptimumStart_Outlier = 0x200,
    OptimumStart_OutlierReset = 0x400,
    OptimumStart_WeatherStale = 0x800,
    OptimumStart_OutdoorUnknown = 0x1000,
    OptimumStart_OccupancyUnknown = 0x2000,
    OptimumStart_DemandBad = 0x4000,
    OptimumStart_Limited = 0x8000,
    OptimumStart_Restored = 0x10000,
    OptimumStart_ColdStarted = 0x20000,
    OptimumStart_Relearn = 0x40000,
};

// 1 loaded from the file, 0 cold start, -1 bad arguments or a path over 127
// characters.
int OptimumStart_Model_InitializeEx(OptimumStart_Model *model, const OptimumStart_Installer *installer,
                                    uint8_t termMask, const char *path, const OptimumStart_ExtensionOps *extension);
int OptimumStart_Model_Initialize(OptimumStart_Model *model, const OptimumStart_Installer *installer,
                                  uint8_t termMask, const char *path);
// Status bits; -1 without model or input; the negative code of a rejected
// prediction or update (status not kept).
int OptimumStart_Model_Step(OptimumStart_Model *model, const OptimumStart_ModelInput *input);
// Deletes the file and its scratch copy, then cold start. 0, -1.
int OptimumStart_Model_Reset(OptimumStart_Model *model);
// Saves when dirty; the record stays the caller's.
void OptimumStart_Model_Dispose(OptimumStart_Model *model);
void OptimumStart_Model_MarkDirty(OptimumStart_Model *model);
int OptimumStart_Model_IsReady(const OptimumStart_Model *model);
void OptimumStart_Model_GetParams(const OptimumStart_Model *model, OptimumStart_Params *out);
void OptimumStart_Model_GetDiagnostics(const OptimumStart_Model *model, OptimumStart_Diagnostics *out);
void OptimumStart_Model_GetState(const OptimumStart_Model *model, double *Ti, double *Tm);
// 0 saved (or no path); -1; -2 out of memory; -3 write failed; -4 state out
// of bounds.
int OptimumStart_Model_Save(OptimumStart_Model *model);
// "POS/<uuid>.pos": 0, or -1 (no buffer or text, no room).
int OptimumStart_Model_PathForBlock(char *buffer, int size, const char *uuid);

// Integrates the model over dt seconds with sub-steps of at most 60 s. 0, -1.
int OptimumStart_Propagate(const OptimumStart_Rates *rates, double *Ti, double *Tm, double demandPercent,
                           double outdoor, double wind, double solar, double dt);
double OptimumStart_SolarProxy(double cloud, double elevationDegrees);
const OptimumStart_Building *OptimumStart_Defaults_Building(uint32_t type);
// 0; -1 the parameters are not usable (the fallback rates are written).
int OptimumStart_Defaults_Rates(const OptimumStart_Installer *installer, OptimumStart_Rates *out);
double OptimumStart_Defaults_StepResponse(const OptimumStart_Rates *rates, double hours);
double OptimumStart_Defaults_RateFromReference(double reference, double value);

// NaN, infinite or negative values give 0, values above 1 give 1.
inline double OptimumStart_Model_Clamp01(double v)
{
    if (!std::isfinite(v) || v < 0)
        return 0;
    return v > 1 ? 1 : v;
}

// The pieces the file and the tests share.
void OptimumStart_Integrate(const OptimumStart_Rates *rates, const OptimumStart_Forcing *forcing, double dt,
                            int32_t steps, double *Ti, double *Tm);
int32_t OptimumStart_SubStepCount(const OptimumStart_Rates *rates, double wind, double dt, double largest);
void OptimumStart_Model_RatesOf(const OptimumStart_Model *model, const double *x, OptimumStart_Rates *out);
void OptimumStart_Model_ColdStart(OptimumStart_Model *model);
void OptimumStart_Model_SaveIfDue(OptimumStart_Model *model, uint64_t now);
