// PredictiveOptimumStart: the predictive optimum-start block (see
// PredictiveOptimumStart.h).
#include "Libs/Logics/Blocks/Timing/PredictiveOptimumStart.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/Weather/Weather.h"

#define POS_LOG(level, ...) VLOG(level, "PredictiveOptimumStart", __VA_ARGS__)

namespace {

using T = Logics_PredictiveOptimumStart;

// Each row ties a terminal name and type to a field of the block. A slot stays null while its
// input is unwired, so the readers below test the pointer first.
const LogicBlockPort kInputs[] = {
    LOGIC_BLOCK_PORT(T, DEC, "TimeToNext", timeToNextIn),
    LOGIC_BLOCK_PORT(T, DEC, "TimeToEnd", timeToEndIn),
    LOGIC_BLOCK_PORT(T, DEC, "BookedSetpoint", bookedSetpointIn),
    LOGIC_BLOCK_PORT(T, DEC, "IndoorTemp", indoorIn),
    LOGIC_BLOCK_PORT(T, DEC, "HeatDemand", heatDemandIn),
    LOGIC_BLOCK_PORT(T, DEC, "OutdoorTemp", outdoorIn),
    LOGIC_BLOCK_PORT(T, DEC, "CurrentSetpoint", currentSetpointIn),
    LOGIC_BLOCK_PORT(T, DEC, "HeatPower", heatPowerIn),
    LOGIC_BLOCK_PORT(T, DEC, "TimeToFollowing", timeToFollowingIn),
    LOGIC_BLOCK_PORT(T, BOOL, "Reset", resetIn),
};

const LogicBlockPort kOutputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "Optimize", optimize),
    LOGIC_BLOCK_PORT(T, BOOL, "EarlyStop", earlyStop),
    LOGIC_BLOCK_PORT(T, BOOL, "WillReach", willReach),
    LOGIC_BLOCK_PORT(T, BOOL, "ModelReady", modelReady),
    LOGIC_BLOCK_PORT(T, DEC, "TimeToStart", timeToStart),
    LOGIC_BLOCK_PORT(T, DEC, "TimeToStop", timeToStop),
    LOGIC_BLOCK_PORT(T, DEC, "RequiredTime", requiredTime),
    LOGIC_BLOCK_PORT(T, DEC, "Lateness", lateness),
    LOGIC_BLOCK_PORT(T, DEC, "MasonryTemp", masonryTemp),
    LOGIC_BLOCK_PORT(T, STRING, "Status", status),
};

uint8_t Flag(LogicBlock *block, const char *name, uint8_t fallback)
{
    // The fallback goes in before the lookup, whose result is ignored, so a constant that is not
    // found needs no branch of its own.
    uint8_t v = fallback;
    (void)LogicBlock_GetConstant_BOOL(block, name, &v);
    return v;
}

bool Finite(const double *slot)
{
    // Unwired, NaN and infinite inputs all count as missing, which lets callers fall back in one
    // test.
    return slot && std::isfinite(*slot);
}

void SetStatus(T *s, const char *text)
{
    // The kept text holds at most 95 characters, so only that many are compared; a longer text
    // that was cut still counts as unchanged. The output string is touched only on a change.
    if (std::strncmp(s->lastStatus, text, sizeof s->lastStatus - 1) == 0)
        return;
    std::snprintf(s->lastStatus, sizeof s->lastStatus, "%s", text);
    (void)wString_Set(&s->status, s->lastStatus);
}

void ClearOutputs(T *s)
{
    s->optimize = s->earlyStop = s->willReach = s->modelReady = 0;
    // -1 stands for "no such time", as 0 is a real value here: TimeToStart is 0 while preheating.
    // MasonryTemp is left out because the callers set it themselves.
    s->timeToStart = s->timeToStop = s->requiredTime = -1;
    s->lateness = 0;
}

void Release(T *s)
{
    // This also runs on a half-built block, through Fail. The flag tells whether the weather
    // module is held, and the model may be null, or still zeroed memory when the plan's allocation
    // failed.
    if (s->weatherTaken)
        Weather_DisposeGlobal(s);
    s->weatherTaken = 0;
    if (s->model)
        OptimumStart_Model_Dispose(s->model);
    WAllocator_Free(s->model);
    WAllocator_Free(s->plan);
    s->model = nullptr;
    s->plan = nullptr;
    wString_Dispose(&s->status);
}

// The weather value now, NaN when the lookup fails; *fresh the lookup's
// freshness.
double WeatherNow(int variable, bool *fresh)
{
    float v = 0;
    const int r = Weather_GetValue(variable, Weather_Hour, &v);
    if (fresh)
        *fresh = r == 0;
    // A positive result is a stale value, which is still returned; callers that care look at the
    // freshness.
    return r >= 0 ? (double)v : NAN;
}

void Plan(T *s, const OptimumStart_PlanInput *input)
{
    (void)OptimumStart_Plan_Work(s->plan, s->model, input, &s->output);
}

// Undoes a failed Initialize. The caller's pointer is cleared too, so it does not keep the address
// of the freed block.
int Fail(T *s, void **instance)
{
    Release(s);
    WAllocator_Free(s);
    *instance = nullptr;
    return -1;
}

}  // namespace

// ---- status texts -----------------------------------------------------------------------------------

void Logics_PredictiveOptimumStart_Duration(double seconds, char *out, size_t size)
{
    // Minutes are rounded up, so a wait is not shown shorter than it is: 61 s gives "2 min" and
    // 3661 s gives "1 h 2 min". Negative and NaN durations give "0 min".
    double minutes = seconds > 0 ? std::ceil(seconds / 60.0) : 0;
    // The cap keeps the cast to int in range. An infinite duration ends as 99999 minutes, "1666 h
    // 39 min".
    if (!(minutes < 99999))
        minutes = 99999;
    const int m = (int)minutes;
    if (m < 60)
        std::snprintf(out, size, "%d min", m);
    else
        std::snprintf(out, size, "%d h %d min", m / 60, m % 60);
}

// ---- the forecast -----------------------------------------------------------------------------------

int OptimumStart_WeatherForecast(void *location, uint64_t epoch, double *out)
{
    float temperature = 0;
    const int r = Weather_GetValueAt(0, Weather_Hour, epoch, &temperature);
    // Without a temperature the forecast is useless, so the call ends here and the output array
    // stays untouched. Missing wind or cloud merely gives NaN in its place.
    if (r < 0 || !out)
        return r;
    out[0] = temperature;
    float wind = 0, cloud = 0;
    out[1] = Weather_GetValueAt(6, Weather_Hour, epoch, &wind) >= 0 ? (double)wind : NAN;
    out[2] = NAN;
    // The location is read as two doubles, latitude first. The cloud value is divided by 100 for
    // the solar proxy, so 25 becomes 0.25.
    if (location && Weather_GetValueAt(9, Weather_Hour, epoch, &cloud) >= 0) {
        const double *at = static_cast<const double *>(location);
        out[2] = OptimumStart_SolarProxy(cloud / 100.0, OptimumStart_SunElevation(at[0], at[1], epoch));
    }
    // The freshness reported is the temperature's alone; stale wind or cloud does not change it.
    return r;
}

// ---- the block --------------------------------------------------------------------------------------

int Logics_PredictiveOptimumStart_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kInputs, instance, type, name, slot);
}

int Logics_PredictiveOptimumStart_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kOutputs, instance, type, name, out);
}

int Logics_PredictiveOptimumStart_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    // The remaining steps depend on their order: constants are read first, the plan is set up from
    // them, and the model comes after the plan because it takes the plan's extension. The weather
    // is taken last, so no failure return follows it.
    T *s = LogicBlockPort_Make<T>(block, instance, Logics_PredictiveOptimumStart_GetInputPtr,
                                  Logics_PredictiveOptimumStart_GetOutputPtr, Logics_PredictiveOptimumStart_Work,
                                  Logics_PredictiveOptimumStart_Dispose);
    if (!s)
        return -1;
    s->heatupRate = BlockValues_Constant(block, "HeatupRate", 0.4);
    const double type = BlockValues_Constant(block, "BuildingType", 0);
    // The range is tested before the cast, since casting a negative or NaN value to unsigned is
    // undefined. 3.7 becomes 3, while 4, -1 and NaN become 0.
    s->buildingType = type >= 0 && type < 4 ? (uint32_t)type : 0;
    s->installedPower = BlockValues_Constant(block, "InstalledPower", 0);
    s->readyBefore = BlockValues_Constant(block, "ReadyBefore", 3600);
    s->learnedMargin = Flag(block, "LearnedMargin", 1);
    s->confidence = BlockValues_Constant(block, "Confidence", 90);
    s->maxPauses = BlockValues_Constant(block, "MaxPauses", 0);
    s->earlyStopDrop = BlockValues_Constant(block, "EarlyStopDrop", 0);
    s->minSwitchTime = BlockValues_Constant(block, "MinSwitchTime", 900);
    s->maxPreheatTime = BlockValues_Constant(block, "MaxPreheatTime", 172800);
    s->useForecast = Flag(block, "UseForecast", 1);
    s->useWind = Flag(block, "UseWind", 1);
    s->useSun = Flag(block, "UseSun", 0);

    ClearOutputs(s);
    s->masonryTemp = 0;
    if (wString_Initialize(&s->status, 64) != 0)
        return Fail(s, instance);
    SetStatus(s, "Starting");
    block->rateDivisor = 1;
    s->location[0] = s->location[1] = NAN;
    // NaN until a finite setpoint has been read, so a preheat that begins before that hands the
    // planner an unknown setpoint.
    s->heldSetpoint = NAN;
    if (s->useSun) {
        double lat, lon;
        if (Weather_ConfiguredLocation(&lat, &lon)) {
            s->location[0] = lat;
            s->location[1] = lon;
        }
        if (std::isnan(s->location[0]))
            POS_LOG(VLOG_WRN, "UseSun: no location in the configuration, no solar gain");
    }

    s->model = static_cast<OptimumStart_Model *>(WAllocator_Calloc(sizeof(OptimumStart_Model)));
    s->plan = static_cast<OptimumStart_Plan *>(WAllocator_Calloc(sizeof(OptimumStart_Plan)));
    if (!s->model || !s->plan) {
        POS_LOG(VLOG_ERR, "out of memory (%u B)", (unsigned)(sizeof(OptimumStart_Model) + sizeof(OptimumStart_Plan)));
        return Fail(s, instance);
    }

    OptimumStart_PlanConfig config;
    OptimumStart_Plan_DefaultConfig(&config);
    config.readyBefore = s->readyBefore;
    config.learnedMargin = s->learnedMargin;
    // The constants use percent and seconds, the planner a fraction and hours: the default 90
    // becomes 0.9, and below 172800 s becomes 48 h.
    config.confidence = s->confidence / 100.0;
    config.minSwitchTime = s->minSwitchTime;
    config.maxPreheatHours = s->maxPreheatTime / 3600.0;
    config.earlyStopDrop = s->earlyStopDrop;
    // Rounded to the nearest whole number and clamped while still a double, so the cast cannot
    // overflow: 2.5 gives 3, 300 gives 255, -4 gives 0, and a value that is not finite gives 0.
    const double pauses = std::isfinite(s->maxPauses) ? std::floor(s->maxPauses + 0.5) : 0;
    config.maxPauses = pauses < 0 ? 0 : (pauses > 255 ? 255 : (int32_t)pauses);
    config.useForecast = s->useForecast;
    // Bit 0 stands for wind and bit 1 for sun, so both give 3. The model receives the same mask
    // below, which keeps the two in agreement about the inputs used.
    config.inputFlags = (uint8_t)((s->useWind ? 1 : 0) | (s->useSun ? 2 : 0));
    config.forecast = OptimumStart_WeatherForecast;
    // The context is the address of the block's own array, not a copy. It stays valid because
    // Release frees the plan before the block itself is freed.
    config.forecastContext = s->location;
    (void)OptimumStart_Plan_Initialize(s->plan, &config);

    const OptimumStart_Installer installer{s->installedPower, s->heatupRate, (int32_t)s->buildingType};
    if (!std::isfinite(s->heatupRate) || s->heatupRate <= 0)
        POS_LOG(VLOG_WRN, "HeatupRate %.3f is not usable, %.1f C/h is used", s->heatupRate, 1.0);
    char path[128];
    // The file name comes from the block's uuid. If no path can be formed, the model is given a
    // null path and the block carries on.
    const bool persisted = OptimumStart_Model_PathForBlock(path, sizeof path, block->uuid.text) == 0;
    OptimumStart_ExtensionOps ops;
    // The plan fills these operations for the model, so it has to be initialized before this and
    // before the model.
    OptimumStart_Plan_Extension(s->plan, &ops);
    (void)OptimumStart_Model_InitializeEx(s->model, &installer, config.inputFlags, persisted ? path : nullptr, &ops);

    if (s->useForecast || s->useWind || s->useSun) {
        // A failure here is not fatal. The flag then stays 0, so the tick reads no current weather
        // and Release gives nothing back.
        const int r = Weather_InitializeGlobal(s);
        if (r == 0)
            s->weatherTaken = 1;
        else
            POS_LOG(VLOG_WRN, "Weather_InitializeGlobal: %i, planning without weather", r);
    }
    s->output = OptimumStart_PlanOutput{};
    return 0;
}

void Logics_PredictiveOptimumStart_Work(void *instance, double now, int32_t)
{
    T *s = static_cast<T *>(instance);
    if (!s)
        return;
    // An unset system clock is passed on as 0, the mark for an unknown time. The monotonic time
    // turns from seconds into milliseconds, 12.5 into 12500, and a negative or NaN one becomes 0.
    const uint64_t epoch = g_SystemTimeMS_IsSet == 1 ? (uint64_t)SystemTime() : 0;
    Logics_PredictiveOptimumStart_WorkAt(s, now > 0 ? (uint64_t)(now * 1000.0) : 0, epoch);
}

void Logics_PredictiveOptimumStart_WorkAt(T *s, uint64_t now, uint64_t epoch)
{
    const bool reset = BlockValues_High(s->resetIn);
    // Only the change from low to high counts, so a Reset input held high clears once. Model and
    // planner are cleared together, so neither keeps learning that the other has lost.
    if (reset && !s->previousReset) {
        (void)OptimumStart_Model_Reset(s->model);
        OptimumStart_Plan_ResetLearned(s->plan);
    }
    s->previousReset = reset;

    // The two occupancy times only have to be wired: a NaN in them is passed on to the planner.
    // The other three must also be finite, because the model and the planner calculate with them.
    const struct {
        const double *slot;
        const char *name;
        bool finite;
    } required[] = {
        {s->timeToNextIn, "TimeToNext", false}, {s->timeToEndIn, "TimeToEnd", false},
        {s->bookedSetpointIn, "BookedSetpoint", true}, {s->indoorIn, "IndoorTemp", true},
        {s->heatDemandIn, "HeatDemand", true},
    };
    for (const auto &r : required) {
        if (r.slot && (!r.finite || std::isfinite(*r.slot)))
            continue;
        // The planner still gets its tick with the current clocks, all measurements NaN and
        // inputsComplete left at 0. The model is not stepped, so it learns nothing from a gap. The
        // outputs are cleared after the call, which makes them independent of the plan's result.
        OptimumStart_PlanInput input{};
        input.now = now;
        input.epoch = epoch;
        input.indoor = input.outdoor = input.bookedSetpoint = input.currentSetpoint = NAN;
        input.timeToNext = input.timeToEnd = input.timeToFollowing = NAN;
        Plan(s, &input);
        ClearOutputs(s);
        // The model's last estimate is still shown; if it has not started, the output keeps its
        // former value.
        if (s->model->started && std::isfinite(s->model->filter.x[1]))
            s->masonryTemp = s->model->filter.x[1];
        char text[96];
        std::snprintf(text, sizeof text, "Missing input: %s", r.name);
        SetStatus(s, text);
        return;
    }
    const double timeToNext = *s->timeToNextIn, timeToEnd = *s->timeToEndIn, booked = *s->bookedSetpointIn,
                 indoor = *s->indoorIn;
    double demand = *s->heatDemandIn;
    // Measured power takes precedence over the demand signal once the installed power is known.
    // With 12 installed, a power of 3 gives 25 %, and 15 is limited to 100 %.
    if (Finite(s->heatPowerIn) && s->installedPower > 0) {
        demand = *s->heatPowerIn / s->installedPower * 100.0;
        demand = demand < 0 ? 0 : (demand > 100 ? 100 : demand);
    }

    double outdoor = NAN;
    // These two differ: measured is set only for a finite wired sensor, usable also for fresh
    // weather data. A wired sensor that reads NaN falls back to the weather as well.
    uint8_t measured = 0, usable = 0;
    if (Finite(s->outdoorIn)) {
        outdoor = *s->outdoorIn;
        measured = usable = 1;
    } else if (s->weatherTaken) {
        bool fresh = false;
        outdoor = WeatherNow(0, &fresh);
        usable = fresh && Weather_IsFresh() == 1;
    }
    // Without wind and sun there is no weather input that could be stale, so the flag stays 1.
    uint8_t weatherFresh = 1;
    if (s->useWind || s->useSun)
        weatherFresh = s->weatherTaken && Weather_IsFresh() == 1;
    const double wind = s->useWind && s->weatherTaken ? WeatherNow(6, nullptr) : NAN;
    double solar = NAN;
    // The sun's height depends on date and time, so an unset clock leaves the solar value at NaN.
    if (s->useSun && s->weatherTaken && epoch != 0) {
        const double cloud = WeatherNow(9, nullptr);
        if (std::isfinite(cloud))
            solar = OptimumStart_SolarProxy(cloud / 100.0, OptimumStart_SunElevation(s->location[0], s->location[1], epoch));
    }

    // The fields are filled by position, so their order must follow the struct. The model is
    // stepped before planning, so the plan builds on this tick's measurements.
    const OptimumStart_ModelInput step{now,          epoch,  indoor, outdoor,    usable,    wind,
                                       solar,        weatherFresh,   demand,     timeToNext, timeToEnd};
    (void)OptimumStart_Model_Step(s->model, &step);

    double current;
    if (s->currentSetpointIn) {
        // Here optimize is still the last tick's result. While it is on, the application may
        // already have raised the live setpoint, so the last finite value from before the preheat
        // is used instead.
        if (s->optimize) {
            current = s->heldSetpoint;
        } else {
            current = *s->currentSetpointIn;
            if (std::isfinite(current))
                s->heldSetpoint = current;
        }
    } else {
        // With no setpoint wired, the indoor temperature stands in for it, except during a
        // preheat, when it is rising and says nothing about the resting level.
        current = s->optimize ? NAN : indoor;
    }

    OptimumStart_PlanInput input{};
    input.now = now;
    input.epoch = epoch;
    input.indoor = indoor;
    // A weather value is not passed off as a sensor reading: the planner gets NaN here, though the
    // model has used the value above.
    input.outdoor = measured ? outdoor : NAN;
    input.outdoorMeasured = measured;
    input.bookedSetpoint = booked;
    input.currentSetpoint = current;
    input.timeToNext = timeToNext;
    input.timeToEnd = timeToEnd;
    input.heatDemand = demand;
    input.inputsComplete = 1;
    input.timeToFollowing = s->timeToFollowingIn ? *s->timeToFollowingIn : NAN;
    Plan(s, &input);

    const OptimumStart_PlanOutput &o = s->output;
    s->optimize = o.optimize;
    s->earlyStop = o.earlyStop;
    s->willReach = o.willReach;
    s->modelReady = o.modelReady;
    // A running preheat shows 0, and -1 means that no start lies ahead.
    if (s->optimize)
        s->timeToStart = 0;
    else
        s->timeToStart = o.upcoming && std::isfinite(o.timeToStart) ? o.timeToStart : -1;
    s->timeToStop = std::isfinite(o.timeToStop) ? o.timeToStop : -1;
    s->requiredTime = std::isfinite(o.requiredTime) ? o.requiredTime : -1;
    // The planner's lateness is multiplied by 60 because the output and the status text take
    // seconds: 2.5 becomes 150 s, shown as "3 min". During an occupancy the lateness at its start
    // is shown; before one, a start that will be reached in time gives 0.
    if (o.occupied)
        s->lateness = o.latenessAtStart * 60;
    else
        s->lateness = !s->willReach && std::isfinite(o.lateness) ? o.lateness * 60 : 0;
    s->masonryTemp = std::isfinite(o.masonryTemp) ? o.masonryTemp : indoor;

    // The first matching case wins, so the order matters: an unknown or running occupancy hides
    // the planning texts, and a preheat hides the waiting ones. The tests for a start time of at
    // least 0 keep the -1 mark from being shown as "0 min".
    char text[96], a[32], b[32];
    Logics_PredictiveOptimumStart_Duration(s->timeToStart, a, sizeof a);
    Logics_PredictiveOptimumStart_Duration(s->lateness, b, sizeof b);
    if (o.occupancyUnknown)
        std::snprintf(text, sizeof text, "Occupancy unknown");
    else if (o.occupied && s->earlyStop)
        std::snprintf(text, sizeof text, "Early stop");
    else if (o.occupied)
        std::snprintf(text, sizeof text, "Booked");
    else if (s->optimize && s->willReach)
        std::snprintf(text, sizeof text, "Optimizing");
    else if (s->optimize)
        std::snprintf(text, sizeof text, "Late by %s", b);
    else if (o.upcoming && s->timeToStart >= 0 && !s->willReach)
        std::snprintf(text, sizeof text, "Start in %s, late by %s", a, b);
    else if (o.upcoming && s->timeToStart >= 0 && s->modelReady)
        std::snprintf(text, sizeof text, "Start in %s", a);
    else if (o.upcoming && s->timeToStart >= 0)
        std::snprintf(text, sizeof text, "Learning, start in %s", a);
    else if (s->modelReady)
        std::snprintf(text, sizeof text, "No booking");
    else
        std::snprintf(text, sizeof text, "Learning");
    SetStatus(s, text);
}

void Logics_PredictiveOptimumStart_Dispose(void *instance)
{
    T *s = static_cast<T *>(instance);
    if (!s)
        return;
    // Release reads the block's fields, so it must come before the block is freed.
    Release(s);
    WAllocator_Free(s);
}
