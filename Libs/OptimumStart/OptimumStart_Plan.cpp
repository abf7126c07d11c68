// OptimumStart_Plan: the planner record, its file block, the model snapshot,
// the forecast table and the sun (see OptimumStart_Plan.h).
#include "Libs/OptimumStart/OptimumStart_Plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Libs/OptimumStart/OptimumStart_Bytes.h"

namespace {

// Turns an hourly outdoor forecast into the weather the planner reckons with, and keeps the
// planner's learned data in the model file. RefreshForecast fills the table from the callback and
// measures how far the forecast is off right now; Plan_TableAt interpolates in it. UpdateBias
// compares measurements with the table and learns an error for each hour of the day, and WeatherAt
// adds that bias and the fading offset to the table's value. RefreshForecast must therefore run
// before the other two have a table to work with. The sun's elevation is computed on its own,
// without the record.
constexpr float kWeightCap = 25200;

void PutFloats(uint8_t *p, const float *v, int count)
{
    for (int i = 0; i < count; i++)
        OptimumStart_PutFloat(p + 4 * i, v[i]);
}

void GetFloats(const uint8_t *p, float *v, int count)
{
    for (int i = 0; i < count; i++)
        v[i] = OptimumStart_GetFloat(p + 4 * i);
}

// Hour of the UTC day: 90000 s is hour 25 of the epoch, so 1. Negative times and NaN fail the
// comparison and give 0, which avoids an undefined conversion to unsigned.
int HourOf(double epoch)
{
    return epoch >= 0 ? (int)((uint64_t)epoch / 3600 % 24) : 0;
}

}  // namespace

// ---- the record -------------------------------------------------------------------------------------

void OptimumStart_Plan_DefaultConfig(OptimumStart_PlanConfig *c)
{
    if (!c)
        return;
    *c = OptimumStart_PlanConfig{};
    c->readyBefore = 3600;
    c->learnedMargin = 1;
    c->confidence = 0.9;
    c->minSwitchTime = 900;
    c->maxPreheatHours = 48;
    c->earlyStopDrop = 0;
    c->maxPauses = 0;
    // Has no effect until a forecast callback is set, since the reset above leaves that pointer
    // null.
    c->useForecast = 1;
    c->inputFlags = 0;
}

// Settings that are not finite fall back to the defaults, while finite ones out of range are
// mostly pulled to the nearest limit: a confidence of NaN becomes 0.9, one of 0.3 becomes 0.5.
int OptimumStart_Plan_Initialize(OptimumStart_Plan *p, const OptimumStart_PlanConfig *config)
{
    if (!p)
        return -1;
    std::memset(p, 0, sizeof *p);
    if (config)
        p->config = *config;
    else
        OptimumStart_Plan_DefaultConfig(&p->config);
    OptimumStart_PlanConfig &c = p->config;
    if (!std::isfinite(c.readyBefore) || c.readyBefore < 0)
        c.readyBefore = 3600;
    if (!std::isfinite(c.confidence))
        c.confidence = 0.9;
    // The finite test has to come first, because std::clamp passes NaN through unchanged.
    c.confidence = std::clamp(c.confidence, 0.5, 0.99);
    if (!std::isfinite(c.minSwitchTime) || c.minSwitchTime < 0)
        c.minSwitchTime = 900;
    if (!std::isfinite(c.maxPreheatHours))
        c.maxPreheatHours = 48;
    c.maxPreheatHours = std::clamp(c.maxPreheatHours, 1.0, 72.0);
    if (!std::isfinite(c.earlyStopDrop) || c.earlyStopDrop < 0)
        c.earlyStopDrop = 0;
    if (c.maxPauses < 0)
        c.maxPauses = 0;
    if (c.maxPauses > 255)
        c.maxPauses = 255;
    c.inputFlags &= 3;
    OptimumStart_Plan_ResetLearned(p);
    p->mode = 0;
    p->replanInterval = 60;
    // NaN marks "no value"; the zero left by memset would read as a real 0 C.
    p->currentOutdoor = NAN;
    p->requiredTime = NAN;
    p->currentWind = 0;
    p->plannedStopOffset = -1;
    p->currentSolar = 0;
    p->remainingAtEarlyStop = 0;
    return 0;
}

// Clears only what was learned. The configuration, the mode, the current plan and the forecast
// table stay.
void OptimumStart_Plan_ResetLearned(OptimumStart_Plan *p)
{
    if (!p)
        return;
    std::memset(p->hourlyBias, 0, sizeof p->hourlyBias);
    std::memset(p->hourlyWeight, 0, sizeof p->hourlyWeight);
    std::memset(p->ring, 0, sizeof p->ring);
    p->ringCount = p->ringNext = 0;
    p->pauseCounter = 0;
}

// ---- "POSP" -----------------------------------------------------------------------------------------

int Plan_ExtSize(void *)
{
    return OptimumStart_PLAN_BLOCK;
}

int Plan_ExtWrite(void *plan, uint8_t *b, size_t length)
{
    const OptimumStart_Plan *p = static_cast<const OptimumStart_Plan *>(plan);
    if (!p || !b || length != OptimumStart_PLAN_BLOCK)
        return -1;
    // Zeroes the reserved bytes too; Plan_ExtRead refuses a block whose byte 5 is not zero.
    std::memset(b, 0, length);
    std::memcpy(b, "POSP", 4);
    b[4] = 1;
    // 24 floats take 96 bytes, hence the offsets 8, 104 and 200. The 20 ring values end at 280,
    // and the counter at 284 fills the block up to 288.
    PutFloats(b + 8, p->hourlyBias, 24);
    PutFloats(b + 104, p->hourlyWeight, 24);
    PutFloats(b + 200, p->ring, OptimumStart_RING);
    b[280] = p->ringCount;
    b[281] = p->ringNext;
    OptimumStart_Put32(b + 284, p->pauseCounter);
    return 0;
}

int Plan_ExtRead(void *plan, const uint8_t *b, size_t length)
{
    OptimumStart_Plan *p = static_cast<OptimumStart_Plan *>(plan);
    // The count may equal the ring's size when the ring is full, but the next position is an index
    // and must stay below it.
    if (!p || !b || length != OptimumStart_PLAN_BLOCK || std::memcmp(b, "POSP", 4) != 0 || b[4] != 1 || b[5] != 0 ||
        b[280] > OptimumStart_RING || b[281] >= OptimumStart_RING)
        return -1;
    // Decoded into locals first and copied only after every value has passed, so a refused block
    // leaves the plan unchanged.
    float bias[24], weight[24], ring[OptimumStart_RING];
    GetFloats(b + 8, bias, 24);
    GetFloats(b + 104, weight, 24);
    GetFloats(b + 200, ring, OptimumStart_RING);
    // The limit of 10 matches UpdateBias, which averages only errors of at most 10 C.
    for (int i = 0; i < 24; i++)
        if (!std::isfinite(bias[i]) || std::fabs(bias[i]) > 10 || !std::isfinite(weight[i]) || weight[i] < 0)
            return -1;
    for (float e : ring)
        if (!std::isfinite(e))
            return -1;
    std::memcpy(p->hourlyBias, bias, sizeof bias);
    std::memcpy(p->hourlyWeight, weight, sizeof weight);
    std::memcpy(p->ring, ring, sizeof ring);
    p->ringCount = b[280];
    p->ringNext = b[281];
    p->pauseCounter = OptimumStart_Get32(b + 284);
    return 0;
}

// The callbacks keep the plan's address, so the plan must outlive the model's last save.
// Initialize the plan before the model is loaded with these callbacks, since initializing it later
// would wipe the data just read.
void OptimumStart_Plan_Extension(OptimumStart_Plan *p, OptimumStart_ExtensionOps *ops)
{
    if (!ops)
        return;
    ops->context = p;
    ops->size = Plan_ExtSize;
    ops->write = Plan_ExtWrite;
    ops->read = Plan_ExtRead;
}

// ---- the model --------------------------------------------------------------------------------------

void OptimumStart_Plan_StateFromModel(const OptimumStart_Model *model, OptimumStart_PlanModelState *out)
{
    if (!model || !out)
        return;
    out->ready = (uint8_t)OptimumStart_Model_IsReady(model);
    // Until the model is ready the rates come from the installer's parameters; temperatures and
    // last weather come from the model in both cases.
    if (out->ready) {
        OptimumStart_Params params;
        OptimumStart_Model_GetParams(model, &params);
        out->rates = params.rates;
    } else {
        (void)OptimumStart_Defaults_Rates(&model->installer, &out->rates);
    }
    OptimumStart_Model_GetState(model, &out->Ti, &out->Tm);
    out->lastOutdoor = model->lastOutdoor;
    out->lastWind = model->lastWind;
    out->lastSolar = model->lastSolar;
}

// ---- the forecast -----------------------------------------------------------------------------------

void OptimumStart_Plan_RefreshForecast(OptimumStart_Plan *p, uint64_t now, uint64_t epoch,
                                       const OptimumStart_PlanModelState *s, double measured, uint8_t measuredFlag)
{
    if (!p)
        return;
    const bool haveMeasure = measuredFlag && std::isfinite(measured);
    // A flagged, finite measurement wins, then the model's last outdoor value; without either it
    // is NaN.
    p->currentOutdoor = haveMeasure ? measured : (s ? s->lastOutdoor : NAN);
    p->currentWind = s && std::isfinite(s->lastWind) ? std::fmax(s->lastWind, 0.0) : 0.0;
    p->currentSolar = 0;
    // The old table is dropped before the fetch, so a failing callback leaves no table instead of
    // outdated hours. A start of 0 means "no table" to Plan_TableAt.
    p->tableStart = 0;
    p->tableCount = 0;
    p->offset = 0;
    p->offsetTime = 0;
    if (p->config.useForecast && p->config.forecast && epoch != 0) {
        // Rounds down to the full hour, 7500 becoming 7200, so that entry i stands for start +
        // 3600 * i.
        const uint64_t start = epoch - epoch % 3600;
        int count = 0;
        for (; count < OptimumStart_TABLE_HOURS; count++) {
            double out[3] = {NAN, NAN, NAN};
            // The first hour without a temperature ends the table. It thus has no gaps, and
            // interpolation can rely on neighbouring entries.
            if (p->config.forecast(p->config.forecastContext, start + 3600u * (uint64_t)count, out) < 0 ||
                !std::isfinite(out[0]))
                break;
            p->tableOutdoor[count] = (float)out[0];
            p->tableWind[count] = (float)(std::isfinite(out[1]) && out[1] >= 0 ? out[1] : p->currentWind);
            p->tableSolar[count] = (float)OptimumStart_Model_Clamp01(out[2]);
        }
        p->tableCount = count;
        if (count >= 1)
            p->tableStart = start;
    }
    double T;
    if (haveMeasure && epoch != 0 && Plan_TableAt(p, (double)epoch, &T, nullptr, nullptr)) {
        const int h = HourOf((double)epoch);
        // A bias counts only after an hour's worth of observation; WeatherAt uses the same
        // threshold. With a forecast of 5, a trusted bias of 1 and a measured 7.5, the offset is
        // 1.5.
        const double expected = T + (p->hourlyWeight[h] >= 3600 ? p->hourlyBias[h] : 0);
        const double offset = measured - expected;
        // A larger gap is not taken as a forecast error; offset and offsetTime then stay 0.
        if (std::fabs(offset) <= 10) {
            p->offset = offset;
            p->offsetTime = epoch;
        }
    }
    p->noForecast = p->tableCount == 0 && !std::isfinite(p->currentOutdoor);
    p->forecastRefreshed = 1;
    p->forecastRefreshTime = now;
}

int Plan_TableAt(const OptimumStart_Plan *p, double time, double *temperature, double *wind, double *solar)
{
    if (!p || p->tableStart == 0 || p->tableCount == 0)
        return 0;
    double x = (time - (double)p->tableStart) / 3600.0;
    // Written as a negation so that NaN also ends up at the table's start, like times before it.
    if (!(x >= 0))
        x = 0;
    double T, W, S;
    // Half an hour after the start x is 0.5, giving the mean of entries 0 and 1. The strict
    // comparison keeps i + 1 inside the table; later times hold the last entry.
    if (x < p->tableCount - 1) {
        const int i = (int)std::floor(x);
        const double f = x - i;
        T = p->tableOutdoor[i] + (p->tableOutdoor[i + 1] - p->tableOutdoor[i]) * f;
        W = p->tableWind[i] + (p->tableWind[i + 1] - p->tableWind[i]) * f;
        S = p->tableSolar[i] + (p->tableSolar[i + 1] - p->tableSolar[i]) * f;
    } else {
        const int i = p->tableCount - 1;
        T = p->tableOutdoor[i];
        W = p->tableWind[i];
        S = p->tableSolar[i];
    }
    if (temperature)
        *temperature = T;
    if (wind)
        *wind = W;
    if (solar)
        *solar = S;
    return 1;
}

// Keeps a time-weighted mean of measured minus forecast for each hour of the day.
void OptimumStart_Plan_UpdateBias(OptimumStart_Plan *p, uint64_t now, uint64_t epoch, double measured,
                                  uint8_t measuredFlag)
{
    if (!p || !measuredFlag || !std::isfinite(measured) || epoch == 0)
        return;
    // The first sample has no predecessor to measure from and counts as one minute.
    double dt = 60;
    if (p->biasTimeValid) {
        // The monotonic time is in ms, so this admits at most one sample a minute.
        if (now < p->lastBiasUpdate || now - p->lastBiasUpdate < 60000)
            return;
        // Capped at 15 minutes so that one sample after a long pause does not count for the whole
        // pause.
        dt = std::fmin((double)(now - p->lastBiasUpdate) / 1000.0, 900.0);
    }
    double T;
    // More than an hour past the last entry Plan_TableAt would only repeat that entry, so nothing
    // is learned there. Returning before the timestamp is set lets the next call try again.
    if (!Plan_TableAt(p, (double)epoch, &T, nullptr, nullptr) ||
        epoch > p->tableStart + 3600u * (uint64_t)p->tableCount)
        return;
    p->lastBiasUpdate = now;
    p->biasTimeValid = 1;
    // Taken against the raw table value; including the learned bias would make it learn only its
    // own remainder.
    const double error = measured - T;
    if (std::fabs(error) > 10)
        return;
    const int h = HourOf((double)epoch);
    const double w = p->hourlyWeight[h] + dt;
    // At weight 0 the first error is taken whole. At weight 3600 with bias 1, error 2 and dt 60,
    // the step is 60 / 3660, giving about 1.016. The cap of 25200 s, seven hours of samples, stops
    // the steps from shrinking further, so the bias keeps following changes.
    p->hourlyBias[h] = (float)(p->hourlyBias[h] + (error - p->hourlyBias[h]) * dt / std::fmin(w, kWeightCap));
    p->hourlyWeight[h] = (float)std::fmin(w, kWeightCap);
}

void OptimumStart_Plan_WeatherAt(const OptimumStart_Plan *p, uint64_t epoch, double offset, double *out)
{
    if (!p || !out)
        return;
    const double t = (double)epoch + offset;
    double T = NAN, W = NAN, S = NAN;
    if (epoch != 0 && Plan_TableAt(p, t, &T, &W, &S)) {
        const int h = HourOf(t);
        if (p->hourlyWeight[h] >= 3600)
            T += p->hourlyBias[h];
        // The offset fades with a time constant of three hours: 2 C becomes about 0.74 C after
        // 10800 s. Times before the measurement are left out, as the exponential would enlarge the
        // offset there.
        if (p->offsetTime != 0 && (double)p->offsetTime <= t)
            T += p->offset * std::exp(-(t - (double)p->offsetTime) / 10800.0);
    }
    // Ends in 0 as a last resort, so the caller gets a finite temperature even without forecast or
    // measurement.
    if (!std::isfinite(T))
        T = std::isfinite(p->currentOutdoor) ? p->currentOutdoor : 0;
    if (!std::isfinite(W) || W < 0)
        W = p->currentWind;
    if (!std::isfinite(S))
        S = p->currentSolar;
    out[0] = T;
    // An input that is switched off reads as 0, whatever the table holds.
    out[1] = (p->config.inputFlags & 1) ? W : 0;
    out[2] = (p->config.inputFlags & 2) ? S : 0;
}

// ---- the sun ----------------------------------------------------------------------------------------

double OptimumStart_SunElevation(double latitude, double longitude, uint64_t epoch)
{
    if (!std::isfinite(latitude) || !std::isfinite(longitude))
        return NAN;
    const double rad = M_PI / 180.0;
    // Days since noon UTC on 1 January 2000, the epoch to which the constants below refer.
    const double d = (double)epoch / 86400.0 - 10957.5;
    const double g = std::fmod(357.529 + 0.98560028 * d, 360.0);
    const double q = std::fmod(280.459 + 0.98564736 * d, 360.0);
    // The sun's ecliptic longitude in degrees: mean longitude q corrected for the orbit's
    // eccentricity through the mean anomaly g.
    const double L = q + 1.915 * std::sin(g * rad) + 0.020 * std::sin(2 * g * rad);
    const double e = 23.439 - 0.00000036 * d;
    const double ra = std::atan2(std::cos(e * rad) * std::sin(L * rad), std::cos(L * rad));
    const double dec = std::asin(std::sin(e * rad) * std::sin(L * rad));
    const double gmst = std::fmod(18.697374558 + 24.06570982441908 * d, 24.0);
    // The hour angle in radians. Sidereal time is in hours, 15 degrees each, and longitude counts
    // positive to the east.
    const double H = (15.0 * gmst + longitude) * rad - ra;
    // Rounding can push the sum just past 1, where asin would return NaN.
    const double s = std::clamp(std::cos(latitude * rad) * std::cos(dec) * std::cos(H) + std::sin(latitude * rad) * std::sin(dec),
                                  -1.0, 1.0);
    // In degrees, negative while the sun is below the horizon.
    return std::asin(s) / rad;
}
