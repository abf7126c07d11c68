// OptimumStart_Model: the learning model of one zone (see OptimumStart_Model.h).
#include "Libs/OptimumStart/OptimumStart_Model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Libs/VLog/VLog.h"

#define OS_LOG(level, ...) VLOG(level, "OptimumStart", __VA_ARGS__)

// Indexed by the installer's buildingType, with columns in the order of OptimumStart_Building.
// Wood and Modern differ only in the last column, so both start from the same rates.
const OptimumStart_Building g_OptimumStart_Buildings[4] = {
    {"Stone", 6.88, 0.0894, 0.122, 0.168, 0.0816, 0.301, 0.5, 0.37},
    {"Brick", 10.0, 0.0435, 0.152, 0.298, 0.0852, 0.14, 1.07, 0.35},
    {"Wood", 19.2, 0.46, 0.495, 1.65, 0.0791, 0.301, 0.5, 1.1},
    {"Modern", 19.2, 0.46, 0.495, 1.65, 0.0791, 0.301, 0.5, 0.53},
};

namespace {

constexpr double kMeasureVariance = 0.0225;  // (0.15 K)^2
// Milliseconds, because it is added to now; kWindowSeconds below is in seconds, because it is
// compared with a sum of dt.
constexpr uint64_t kPauseMs = 1800000;
constexpr double kWindowSeconds = 43200;
constexpr uint64_t kDayMs = 86400000;

bool TempValid(double t)
{
    return std::isfinite(t) && t >= -40 && t <= 60;
}

// More than 5 K per minute since the time of the earlier value.
bool Jumped(double value, double before, uint64_t beforeTime, uint64_t now)
{
    // Without an earlier value there is nothing to compare with, so the new one passes.
    if (!std::isfinite(before))
        return false;
    // A clock that has not advanced allows no change at all. Since Step leaves the earlier value
    // and its time alone on a refusal, the allowance grows: a lasting shift of 20 K is refused at
    // first and accepted once 4 minutes have passed.
    const double minutes = now > beforeTime ? (double)(now - beforeTime) / 60000.0 : 0.0;
    return std::fabs(value - before) > 5.0 * minutes;
}

// P is packed with n as its row length, not OptimumStart_MAX_N: with n = 8, element (1,1) is at
// index 9.
double &Cov(OptimumStart_Model *m, uint32_t i, uint32_t j)
{
    return m->filter.P[i * m->filter.n + j];
}

// The filter's state function. Parameters are carried over unchanged and only the two temperatures
// move. The rates come from the x passed in, not from filter.x, so the result follows whatever
// state the filter asks about.
void Transition(void *context, const double *x, const void *input, double dt, double *out)
{
    const OptimumStart_Model *m = static_cast<const OptimumStart_Model *>(context);
    // Must come before the integration, which takes its starting temperatures from out[0] and
    // out[1].
    std::memcpy(out, x, sizeof(double) * m->filter.n);
    OptimumStart_Rates rates;
    OptimumStart_Model_RatesOf(m, x, &rates);
    OptimumStart_Integrate(&rates, static_cast<const OptimumStart_Forcing *>(input), dt,
                           m->subSteps > 0 ? m->subSteps : 1, &out[0], &out[1]);
}

void Measure(void *, const double *x, double *out)
{
    out[0] = x[0];
}

// Copies just the first n and n x n values, so a snapshot fits only a filter with the same n. It
// does not check the bounds itself.
void Snapshot(OptimumStart_Model *m, uint64_t now, OptimumStart_Snapshot *s)
{
    s->valid = 1;
    s->time = now;
    std::memcpy(s->x, m->filter.x, sizeof(double) * m->filter.n);
    std::memcpy(s->P, m->filter.P, sizeof(double) * m->filter.n * m->filter.n);
}

// Widens the uncertainty for time that passed without measurements. Callers pass parameters =
// false when a prediction already covered that time. The negated test also turns away NaN.
void InflateForTime(OptimumStart_Model *m, double seconds, bool parameters)
{
    if (!(seconds > 0))
        return;
    // Masonry variance grows by 0.05 K^2 per hour, at most 9 per call, which is reached after 180
    // hours.
    Cov(m, 1, 1) += std::fmin(seconds * 0.05 / 3600.0, 9.0);
    if (parameters)
        for (uint32_t i = 2; i < m->filter.n; i++)
            Cov(m, i, i) += seconds * m->filter.q[i];
}

// The sub-step count is worked out once from the current state and stored before the filter runs,
// because Transition reads it from the model. Returns -4 when no usable count exists, otherwise
// the filter's own code.
int Predict(OptimumStart_Model *m, const OptimumStart_Forcing *forcing, double dt, double largest)
{
    OptimumStart_Rates rates;
    OptimumStart_Model_RatesOf(m, m->filter.x, &rates);
    const int32_t steps = OptimumStart_SubStepCount(&rates, forcing->wind, dt, largest);
    if (steps < 0)
        return -4;
    m->subSteps = steps;
    return Predict_EKF_Predict(&m->filter, forcing, dt);
}

// Falls back to the good snapshot, or to the installer's parameters when there is none or when the
// previous recovery was under a day ago. After the cold start m->started is 0, so the next valid
// indoor reading goes through Start again.
uint32_t Recover(OptimumStart_Model *m, uint64_t now, const char *reason)
{
    const bool recent = m->lastRecovery != 0 && now < m->lastRecovery + kDayMs;
    // Zero means "never recovered", so a recovery at time 0 is stored as 1.
    m->lastRecovery = now ? now : 1;
    if (!m->good.valid || recent) {
        m->coldStarts++;
        OptimumStart_Model_ColdStart(m);
        // Set after the cold start, which clears the flag.
        m->dirty = 1;
        OS_LOG(VLOG_ERR, "Filter %s and %s: cold start from installer parameters", reason,
               recent ? "recovered less than a day ago" : "no good state to restore");
        return OptimumStart_ColdStarted;
    }
    const uint32_t n = m->filter.n;
    std::memcpy(m->filter.x, m->good.x, sizeof(double) * n);
    std::memcpy(m->filter.P, m->good.P, sizeof(double) * n * n);
    // The snapshot describes an earlier moment, so its variances are widened by its age before it
    // is used.
    const double age = now > m->good.time ? (double)(now - m->good.time) / 1000.0 : 0.0;
    InflateForTime(m, age, true);
    if (std::isfinite(m->lastIndoor))
        (void)Predict_EKF_ResetElement(&m->filter, 0, m->lastIndoor, kMeasureVariance);
    // The neutral values of the misfit averages: normalised errors of a well-fitting filter have
    // mean 0 and mean square about 1.
    m->misfitMeanSquare = 1.0;
    m->misfitMean = 0;
    m->misfitTime = 0;
    m->good.valid = m->pending.valid = 0;
    m->windowTime = 0;
    m->windowSteps = m->windowOutliers = 0;
    m->windowFlagged = 0;
    m->rejectionsInRow = 0;
    // The restored state becomes the new good one, stamped with now. Its variances already contain
    // the ageing, so a later restore adds only the time since this point.
    Snapshot(m, now, &m->good);
    m->recoveries++;
    m->outlierStreak = 0;
    m->fullDemandTime = 0;
    m->dirty = 1;
    OS_LOG(VLOG_WRN, "Filter %s: restored the last good state (%.1f h old)", reason, age / 3600.0);
    return OptimumStart_Restored;
}

// A negative code while fewer than three in a row; then the recovery's bits.
int Rejected(OptimumStart_Model *m, uint64_t now, int code, const char *reason)
{
    // Set before a possible recovery, which clears it again; otherwise it keeps this window from
    // promoting the pending state.
    m->windowFlagged = 1;
    // Callers tell the two outcomes apart by sign, so code must be negative. The count restarts
    // after an accepted update, an outlier or a missing indoor value.
    if (++m->rejectionsInRow < 3) {
        OS_LOG(VLOG_WRN, "%s rejected (%i)", reason, code);
        return code;
    }
    return (int)Recover(m, now, "rejected steps");
}

// Promotes states in two stages. The state at the end of one window is only pending; it becomes
// good after a further window passes without flags and with few outliers. A slowly developing
// fault thus has at least 12 hours to show before the state can serve as a fallback.
void Window(OptimumStart_Model *m, uint64_t now, double dt, bool outlier, bool flagged)
{
    m->windowTime += dt;
    m->windowSteps++;
    m->windowOutliers += outlier ? 1 : 0;
    if (flagged)
        m->windowFlagged = 1;
    if (m->windowTime < kWindowSeconds)
        return;
    const bool inBounds = Predict_EKF_InBounds(&m->filter) == 1;
    // A flagged window promotes nothing: the pending state is replaced by the current one, which
    // has to prove itself over the next window.
    if (m->windowFlagged) {
        if (inBounds)
            Snapshot(m, now, &m->pending);
        else
            m->pending.valid = 0;
    } else if (inBounds) {
        // With 720 steps of one minute, up to 72 outliers are tolerated. The promotion must
        // precede the new snapshot, which overwrites pending.
        if (m->pending.valid && m->windowOutliers <= 0.1 * m->windowSteps)
            m->good = m->pending;
        Snapshot(m, now, &m->pending);
    } else {
        m->pending.valid = 0;
    }
    // Every finished window starts the counts afresh, whatever its outcome.
    m->windowTime = 0;
    m->windowSteps = m->windowOutliers = 0;
    m->windowFlagged = 0;
}

// Step 6: the first valid measurement starts the filter.
int Start(OptimumStart_Model *m, const OptimumStart_ModelInput *in, int status, double demand, bool occupied,
          bool outdoorValid)
{
    const uint64_t now = in->now;
    // A loaded state keeps its masonry temperature and parameters, widened by the time since the
    // save. That age needs the wall clock; if either time is unknown or the clock went back, one
    // day is assumed.
    if (m->loaded) {
        const double age = in->epoch != 0 && m->savedEpoch != 0 && in->epoch >= m->savedEpoch
                               ? (double)(in->epoch - m->savedEpoch)
                               : 86400.0;
        (void)Predict_EKF_ResetElement(&m->filter, 0, in->indoor, kMeasureVariance);
        InflateForTime(m, age, true);
    } else {
        (void)Predict_EKF_ResetElement(&m->filter, 0, in->indoor, kMeasureVariance);
        // Nothing is known of the masonry on a cold start, so it is taken to be as warm as the
        // air; its variance of 9 allows for 3 K of error.
        m->filter.x[1] = in->indoor;
    }
    m->started = 1;
    m->lastDemand = demand;
    m->lastPredictionTime = m->lastDemandTime = now;
    m->demandIntegral = 0;
    m->lastIndoor = in->indoor;
    m->lastIndoorTime = now;
    // NaN marks "no outdoor value yet": the jump test then accepts the next reading whatever it
    // is.
    m->lastOutdoor = outdoorValid ? in->outdoor : NAN;
    m->lastOutdoorTime = now;
    m->lastWind = std::isfinite(in->wind) && in->wind >= 0 ? in->wind : 0;
    m->lastSolar = OptimumStart_Model_Clamp01(in->solar);
    m->occupancy = occupied ? 1 : 0;
    if (occupied)
        m->pauseUntil = now + kPauseMs;
    // Only a state from the file is good at once. After a cold start there is no fallback until
    // Window has promoted one.
    if (m->loaded && Predict_EKF_InBounds(&m->filter) == 1)
        Snapshot(m, now, &m->good);
    // The first start begins the hourly save interval. Later cold starts leave the timer running,
    // so repeated restarts of the filter cannot keep postponing the save.
    if (!m->saveTimerSet) {
        m->lastSave = now;
        m->saveTimerSet = 1;
    }
    status |= OptimumStart_Started;
    m->lastStatus = (uint32_t)status;
    return status;
}

// Ticks that return without this, such as those less than a minute after the last prediction,
// leave lastStatus as it was.
int Keep(OptimumStart_Model *m, int status)
{
    m->lastStatus = (uint32_t)status;
    return status;
}

}  // namespace

// ---- rates and integration ------------------------------------------------------------------------

void OptimumStart_Model_RatesOf(const OptimumStart_Model *m, const double *x, OptimumStart_Rates *out)
{
    // Elements 2 to 6 hold logarithms, so the rates come out positive whatever the filter does to
    // them. Absent wind or solar terms read as 0.
    out->r_am = std::exp(x[2]);
    out->r_loss = std::exp(x[3]);
    out->r_ma = std::exp(x[4]);
    out->r_mo = std::exp(x[5]);
    out->r_heat = std::exp(x[6]);
    out->c_wind = m->windIndex >= 0 ? x[m->windIndex] : 0;
    out->c_sun = m->solarIndex >= 0 ? x[m->solarIndex] : 0;
    out->bias = x[m->biasIndex];
}

// Heun's method: each sub-step averages the slope at its start with the slope at a trial end
// point. The forcing is held constant over the whole of dt.
void OptimumStart_Integrate(const OptimumStart_Rates *r, const OptimumStart_Forcing *f, double dt, int32_t steps,
                            double *Ti, double *Tm)
{
    if (steps < 1)
        steps = 1;
    // dt is in seconds and the rates are per hour: 60 s in one step gives h = 1/60.
    const double h = dt / steps / 3600.0;
    // The floor keeps a negative wind coefficient from turning the loss around.
    // OptimumStart_SubStepCount uses the same expression and must stay in line with it.
    const double L = r->r_loss * std::fmax(1.0 + r->c_wind * f->wind, 0.1);
    const double c = r->r_heat * f->demand + r->c_sun * f->solar + r->bias;
    const double To = f->outdoor;
    double ti = *Ti, tm = *Tm;
    for (int32_t k = 0; k < steps; k++) {
        const double k1i = r->r_am * (tm - ti) + L * (To - ti) + c;
        const double k1m = r->r_ma * (ti - tm) + r->r_mo * (To - tm);
        // Both trial values are formed from the old temperatures before either is changed, since
        // the nodes depend on each other.
        const double pi = ti + h * k1i, pm = tm + h * k1m;
        const double k2i = r->r_am * (pm - pi) + L * (To - pi) + c;
        const double k2m = r->r_ma * (pi - pm) + r->r_mo * (To - pm);
        ti += h / 2 * (k1i + k2i);
        tm += h / 2 * (k1m + k2m);
    }
    *Ti = ti;
    *Tm = tm;
}

int32_t OptimumStart_SubStepCount(const OptimumStart_Rates *r, double wind, double dt, double largest)
{
    // The sum of the decay rates is an upper limit for the faster of the two modes, so it can
    // stand in for it when choosing the step.
    const double sum = r->r_loss * std::fmax(1.0 + r->c_wind * wind, 0.1) + r->r_am + r->r_ma + r->r_mo;
    if (!std::isfinite(sum) || !std::isfinite(dt) || dt < 0 || !(largest > 0))
        return -1;
    // The larger of two counts: one keeps a sub-step within largest seconds, the other keeps step
    // times rate at or below 0.5, well inside the stable range of Heun's method. For dt = 60,
    // largest = 60 and a sum of 40 per hour, the second gives ceil(1.33) = 2.
    const double n = std::fmax(std::ceil(dt / largest), std::ceil(2.0 * (dt / 3600.0) * sum));
    // Bounds the work of one call; longer spans are refused, not integrated more coarsely.
    if (!(n <= 4096))
        return -1;
    return n < 1 ? 1 : (int32_t)n;
}

// On -1 the temperatures are left untouched. Unusable demand, wind or sun count as 0, while a
// missing outdoor temperature is an error.
int OptimumStart_Propagate(const OptimumStart_Rates *rates, double *Ti, double *Tm, double demandPercent,
                           double outdoor, double wind, double solar, double dt)
{
    if (!rates || !Ti || !Tm || !std::isfinite(*Ti) || !std::isfinite(*Tm) || !std::isfinite(outdoor) ||
        !std::isfinite(dt) || dt < 0)
        return -1;
    const OptimumStart_Forcing f{OptimumStart_Model_Clamp01(demandPercent / 100.0), outdoor,
                                 std::isfinite(wind) && wind >= 0 ? wind : 0.0, OptimumStart_Model_Clamp01(solar)};
    // With sub-steps of at most 60 s and the limit of 4096, spans beyond about 68 hours are
    // refused.
    const int32_t steps = OptimumStart_SubStepCount(rates, f.wind, dt, 60.0);
    if (steps < 0)
        return -1;
    OptimumStart_Integrate(rates, &f, dt, steps, Ti, Tm);
    return 0;
}

// Sine of the sun's height, reduced by cloud to no less than a quarter. At 30 degrees a clear sky
// gives 0.5 and full cloud 0.125. An unknown cloud value clamps to 0 and so counts as clear.
double OptimumStart_SolarProxy(double cloud, double elevation)
{
    if (!std::isfinite(elevation) || elevation <= 0)
        return 0;
    return OptimumStart_Model_Clamp01((1.0 - 0.75 * std::pow(OptimumStart_Model_Clamp01(cloud), 3.4)) * std::sin(elevation * M_PI / 180.0));
}

// ---- defaults ---------------------------------------------------------------------------------------

const OptimumStart_Building *OptimumStart_Defaults_Building(uint32_t type)
{
    // The argument is unsigned, so a negative building type cast by the caller becomes a large
    // number and also gives nullptr.
    return type <= 3 ? &g_OptimumStart_Buildings[type] : nullptr;
}

// Rise of the air after the given hours when both nodes start at outdoor temperature and the
// heating adds 1 K/h. Uses classical fourth-order Runge-Kutta with steps of at most a minute.
// r_heat is not read, so it may still be unset.
double OptimumStart_Defaults_StepResponse(const OptimumStart_Rates *r, double hours)
{
    double steps = std::ceil(hours * 60.0);
    if (!(steps >= 1))
        steps = 1;
    const double h = hours / steps;
    auto slope = [r](double ti, double tm, double &di, double &dm) {
        di = r->r_am * (tm - ti) - r->r_loss * ti + 1.0;
        dm = r->r_ma * (ti - tm) - r->r_mo * tm;
    };
    double ti = 0, tm = 0;
    for (double k = 0; k < steps; k++) {
        double a1, b1, a2, b2, a3, b3, a4, b4;
        slope(ti, tm, a1, b1);
        slope(ti + h / 2 * a1, tm + h / 2 * b1, a2, b2);
        slope(ti + h / 2 * a2, tm + h / 2 * b2, a3, b3);
        slope(ti + h * a3, tm + h * b3, a4, b4);
        ti += h / 6 * (a1 + 2 * a2 + 2 * a3 + a4);
        tm += h / 6 * (b1 + 2 * b2 + 2 * b3 + b4);
    }
    return ti;
}

// Bad parameters are replaced one by one, so a usable value survives a bad neighbour. The rates
// are written in either case.
int OptimumStart_Defaults_Rates(const OptimumStart_Installer *installer, OptimumStart_Rates *out)
{
    int result = 0;
    double heatup = installer ? installer->heatupRate : NAN;
    if (!std::isfinite(heatup) || heatup <= 0) {
        heatup = 1.0;
        result = -1;
    }
    uint32_t type = 0;
    if (installer && installer->buildingType >= 0 && installer->buildingType <= 3)
        type = (uint32_t)installer->buildingType;
    else
        result = -1;
    const OptimumStart_Building &b = g_OptimumStart_Buildings[type];
    OptimumStart_Rates r{};
    // H is the time for a 10 K rise, kept between a quarter of an hour and ten days. Stone at 2
    // K/h gives H = 5 and tau = max(1.25, 6.88) = 6.88, hence r_loss = 0.0894 / 6.88 = 0.0130 and
    // r_am = 0.1324.
    const double H = std::clamp(10.0 / heatup, 0.25, 240.0);
    const double tau = std::fmax(H * 0.25, b.airFloor), e = 1.0 / tau;
    r.r_loss = b.lossShare * e;
    r.r_am = e - r.r_loss;
    // Based on the building's airFloor, not tau, so the masonry rates do not change with the
    // heat-up rate.
    r.r_ma = (1.0 - b.lossShare) / b.airFloor * b.capacityRatio;
    r.r_mo = b.masonryLossRatio * r.r_ma;
    // The model is linear in r_heat, so dividing 10 K by the response to 1 K/h gives the value
    // that reaches 10 K after H hours. Needs the four rates above to be set first.
    r.r_heat = 10.0 / OptimumStart_Defaults_StepResponse(&r, H);
    r.c_wind = b.cWind;
    r.c_sun = b.cSun;
    r.bias = 0;
    if (out)
        *out = r;
    return result;
}

// Plain ratio, for example 10 over a reference of 4 gives 2.5; NaN unless both are finite and
// positive.
double OptimumStart_Defaults_RateFromReference(double reference, double value)
{
    if (!std::isfinite(reference) || !std::isfinite(value) || reference <= 0 || value <= 0)
        return NAN;
    return value / reference;
}

// ---- cold start -------------------------------------------------------------------------------------

void OptimumStart_Model_ColdStart(OptimumStart_Model *m)
{
    // The layout is air, masonry, five log-rates, then wind and solar if enabled, and bias last.
    // Mask 3 gives wind 7, solar 8, bias 9 and n = 10, which is exactly OptimumStart_MAX_N; mask 2
    // alone gives solar 7, bias 8 and n = 9.
    m->windIndex = (m->termMask & 1) ? 7 : -1;
    m->solarIndex = (m->termMask & 2) ? (m->windIndex >= 0 ? 8 : 7) : -1;
    m->biasIndex = 7 + ((m->termMask & 1) ? 1 : 0) + ((m->termMask & 2) ? 1 : 0);
    const uint32_t n = (uint32_t)m->biasIndex + 1;
    (void)Predict_EKF_Initialize(&m->filter, n, 1, Transition, Measure, m);
    OptimumStart_Rates rates;
    if (OptimumStart_Defaults_Rates(&m->installer, &rates) != 0)
        OS_LOG(VLOG_WRN, "Installer parameters not usable, starting from Stone / %.1f C/h", 1.0);
    const OptimumStart_Building *type = OptimumStart_Defaults_Building((uint32_t)m->installer.buildingType);
    double b = type ? type->deviation : 1.1;
    if (!std::isfinite(b) || b <= 0)
        b = 1.1;
    struct Row {
        double value, lower, upper, step, variance, noise;
    };
    // In the order RatesOf reads elements 2 to 6. Values and limits are logarithms, so an upper
    // limit of 0.0 means a rate of 1 per hour. A deviation of 0.5 means a factor of about 1.65
    // either way.
    const Row logRates[5] = {
        {std::log(rates.r_am), std::log(0.01), std::log(20.0), 0.05, b * b, 1e-11},
        {std::log(rates.r_loss), std::log(0.001), std::log(5.0), 0.05, b * b, 1e-11},
        {std::log(rates.r_ma), std::log(1e-5), 0.0, 0.05, b * b, 1e-11},
        {std::log(rates.r_mo), std::log(1e-6), 0.0, 0.05, b * b, 1e-11},
        {std::log(rates.r_heat), std::log(0.05), std::log(60.0), 0.05, 1.21, 1e-11},
    };
    // Clamps the start value into its own limits, so an extreme installer setting cannot begin out
    // of bounds. Only the diagonal of P is written, addressed through filter.n.
    auto set = [m](uint32_t i, const Row &row) {
        m->filter.x[i] = std::clamp(row.value, row.lower, row.upper);
        m->filter.lower[i] = row.lower;
        m->filter.upper[i] = row.upper;
        m->filter.maxStep[i] = row.step;
        m->filter.P[i * m->filter.n + i] = row.variance;
        m->filter.q[i] = row.noise;
    };
    set(0, {10.0, -60, 80, 0, kMeasureVariance, 1e-6});
    set(1, {10.0, -60, 80, 0, 9.0, 1e-9});
    for (uint32_t i = 0; i < 5; i++)
        set(2 + i, logRates[i]);
    if (m->windIndex >= 0)
        set((uint32_t)m->windIndex, {rates.c_wind, -0.02, 0.5, 0.005, 0.0025, 1e-14});
    if (m->solarIndex >= 0)
        set((uint32_t)m->solarIndex, {rates.c_sun, -1, 30, 0.1, 1.0, 1e-11});
    set((uint32_t)m->biasIndex, {rates.bias, -3, 3, 0.02, 0.09, 1e-11});
    m->filter.r[0] = kMeasureVariance;

    // The next valid indoor reading must pass through Start, which replaces the placeholder
    // temperatures of 10 degrees. lastRecovery, the recovery and cold-start counts and the save
    // timer are deliberately absent below: they have to outlast a cold start.
    m->started = 0;
    m->demandIntegral = 0;
    m->lastIndoor = NAN;
    m->lastOutdoor = NAN;
    m->lastWind = m->lastSolar = 0;
    m->occupancy = 0;
    m->pauseUntil = 0;
    m->outlierStreak = 0;
    m->fullDemandTime = 0;
    m->fullDemandLatch = 0;
    m->subSteps = 1;
    m->good.valid = m->pending.valid = 0;
    m->windowTime = 0;
    m->windowSteps = m->windowOutliers = 0;
    m->windowFlagged = 0;
    m->rejectionsInRow = 0;
    m->misfitMean = 0;
    m->misfitMeanSquare = 1.0;
    m->misfitTime = 0;
    m->learnedTime = 0;
    m->limitedUpdates = m->boundHits = m->relearns = 0;
    m->updates = m->outliers = m->fullDemandEpisodes = m->gaps = 0;
    m->savedEpoch = 0;
    m->dirty = 0;
    m->loaded = 0;
}

// ---- the step ---------------------------------------------------------------------------------------

int OptimumStart_Model_Step(OptimumStart_Model *m, const OptimumStart_ModelInput *in)
{
    if (!m || !in)
        return -1;
    // The context points at the record itself, so it is set on each step to stay right even if the
    // record has been moved.
    m->filter.context = m;
    if (in->epoch != 0)
        m->lastEpoch = in->epoch;
    const uint64_t now = in->now;
    int status = 0;

    bool occupied;
    // Unknown occupancy is treated as occupied, which pauses learning instead of learning from a
    // possibly disturbed room.
    if (std::isnan(in->timeToNext) || std::isnan(in->timeToEnd)) {
        status |= OptimumStart_OccupancyUnknown;
        occupied = true;
    } else {
        occupied = in->timeToNext <= 0 && in->timeToEnd > 0;
    }

    double demand;
    // Out-of-range values are still used: 150 becomes 1 and -5 becomes 0. NaN and infinity hold
    // the previous demand, or 0 before the start. The warning is logged once only.
    if (std::isfinite(in->heatDemand) && in->heatDemand >= 0 && in->heatDemand <= 100) {
        demand = OptimumStart_Model_Clamp01(in->heatDemand / 100.0);
    } else {
        status |= OptimumStart_DemandBad;
        if (!m->demandWarned) {
            m->demandWarned = 1;
            OS_LOG(VLOG_WRN, "Heat demand %.3f is not a percentage 0..100 (clamped, NaN holds the previous)",
                   in->heatDemand);
        }
        demand = std::isfinite(in->heatDemand) ? OptimumStart_Model_Clamp01(in->heatDemand / 100.0) : (m->started ? m->lastDemand : 0);
    }

    const bool indoorValid = TempValid(in->indoor);
    // Two outdoor flags: outdoorTemp means a plausible value, outdoorValid also that it did not
    // jump. The gap branch uses the first, since a large change is normal after a long pause.
    const bool outdoorTemp = TempValid(in->outdoor);
    bool outdoorValid = outdoorTemp;

    if (!m->started) {
        if (!indoorValid)
            return status | OptimumStart_NoIndoor;
        return Start(m, in, status, demand, occupied, outdoorValid);
    }
    if (outdoorValid && Jumped(in->outdoor, m->lastOutdoor, m->lastOutdoorTime, now))
        outdoorValid = false;
    // Checked before anything is computed from the state; a recovery uses up this tick.
    if (Predict_EKF_InBounds(&m->filter) != 1) {
        status |= (int)Recover(m, now, "state not usable");
        return Keep(m, status);
    }

    // Demand is integrated between predictions.
    if (now <= m->lastDemandTime) {
        m->lastDemand = demand;
        return status | OptimumStart_NoPrediction;
    }
    // The previous demand held until now, so it is integrated before being replaced. Half demand
    // for 30 s and then full demand for 30 s give 45, a mean of 0.75 over the minute.
    m->demandIntegral += (double)(now - m->lastDemandTime) * m->lastDemand / 1000.0;
    m->lastDemandTime = now;
    m->lastDemand = demand;

    if (occupied)
        m->pauseUntil = now + kPauseMs;
    // Collected over all ticks since the last prediction, so even a brief occupied moment pauses
    // the whole interval.
    m->occupancy |= occupied ? 1 : 0;
    const double dt = (double)(now - m->lastPredictionTime) / 1000.0;
    if (dt < 60)
        return status | OptimumStart_NoPrediction;
    const bool paused = m->occupancy || now < m->pauseUntil;
    status |= paused ? (OptimumStart_Paused | OptimumStart_Predicted) : OptimumStart_Predicted;
    // Paused also freezes the masonry temperature later on; frozen alone holds only the
    // parameters.
    bool frozen = paused;
    m->occupancy = occupied ? 1 : 0;

    const double windNow = std::isfinite(in->wind) && in->wind >= 0 ? in->wind : m->lastWind;
    const double solarNow = std::isfinite(in->solar) ? OptimumStart_Model_Clamp01(in->solar) : m->lastSolar;

    // After more than an hour without a prediction the tick bridges the gap and learns nothing
    // from it.
    if (dt > 3600) {
        const double outdoorNow = outdoorTemp ? in->outdoor : m->lastOutdoor;
        const double outdoorBefore = std::isfinite(m->lastOutdoor) ? m->lastOutdoor : outdoorNow;
        bool predicted = false;
        // Up to seven days are predicted, in sub-steps of at most 900 s (672 for the full week,
        // unless the rates demand more). Beyond that, or with no outdoor value, only the
        // uncertainty grows.
        if (dt <= 604800 && std::isfinite(outdoorNow) && std::isfinite(outdoorBefore)) {
            const OptimumStart_Forcing f{OptimumStart_Model_Clamp01(m->demandIntegral / dt), (outdoorNow + outdoorBefore) / 2,
                                         (windNow + m->lastWind) / 2, (solarNow + m->lastSolar) / 2};
            predicted = Predict(m, &f, dt, 900.0) == 0;
        }
        InflateForTime(m, dt, !predicted);
        if (indoorValid)
            (void)Predict_EKF_ResetElement(&m->filter, 0, in->indoor, kMeasureVariance);
        else
            Cov(m, 0, 0) += 1.0;
        // The time and the demand integral always restart together, because the mean demand is
        // their quotient.
        m->lastPredictionTime = now;
        m->demandIntegral = 0;
        if (indoorValid) {
            m->lastIndoor = in->indoor;
            m->lastIndoorTime = now;
        }
        if (outdoorTemp) {
            m->lastOutdoor = in->outdoor;
            m->lastOutdoorTime = now;
        }
        m->lastSolar = solarNow;
        m->lastWind = windNow;
        m->gaps++;
        m->outlierStreak = 0;
        m->fullDemandTime = 0;
        m->dirty = 1;
        status |= OptimumStart_Gap;
        if (Predict_EKF_InBounds(&m->filter) != 1)
            status |= (int)Recover(m, now, "left the bounds in a gap");
        OptimumStart_Model_SaveIfDue(m, now);
        return Keep(m, status);
    }

    double outdoorNow, outdoorBefore;
    if (!outdoorValid) {
        status |= OptimumStart_OutdoorHeld;
        // No outdoor value has ever been accepted, so there is nothing to hold. The interval is
        // dropped, otherwise it would be added to the next prediction.
        if (!std::isfinite(m->lastOutdoor)) {
            m->lastPredictionTime = now;
            m->demandIntegral = 0;
            return Keep(m, status);
        }
        outdoorNow = outdoorBefore = m->lastOutdoor;
        frozen = true;
    } else {
        outdoorNow = in->outdoor;
        outdoorBefore = std::isfinite(m->lastOutdoor) ? m->lastOutdoor : in->outdoor;
    }
    // Mean demand over the interval; for the weather, the average of its values at both ends.
    const OptimumStart_Forcing f{OptimumStart_Model_Clamp01(m->demandIntegral / dt), (outdoorNow + outdoorBefore) / 2,
                                 (windNow + m->lastWind) / 2, (solarNow + m->lastSolar) / 2};
    if (!in->outdoorUsable) {
        status |= OptimumStart_OutdoorUnknown;
        frozen = true;
    }
    if (!in->weatherFresh && (m->termMask & 3)) {
        status |= OptimumStart_WeatherStale;
        frozen = true;
    }
    // The air temperature stays free so that it keeps following the measurement even while the
    // rest is held.
    m->filter.frozen[0] = 0;
    m->filter.frozen[1] = paused ? 1 : 0;
    for (uint32_t i = 2; i < m->filter.n; i++)
        m->filter.frozen[i] = frozen ? 1 : 0;

    const int predicted = Predict(m, &f, dt, 60.0);
    // People and their heat are not in the model, so the predicted air temperature is trusted less
    // while paused: 0.006 K^2 more per minute.
    if (predicted == 0 && paused)
        Cov(m, 0, 0) += dt * 1e-4;
    // Advanced even when the prediction failed, so the same interval is not tried again.
    m->lastPredictionTime = now;
    m->demandIntegral = 0;
    if (outdoorValid) {
        m->lastOutdoor = in->outdoor;
        m->lastOutdoorTime = now;
    }
    m->lastWind = windNow;
    m->lastSolar = solarNow;
    if (predicted != 0) {
        const int r = Rejected(m, now, predicted, "Predict");
        if (r < 0)
            return r;
        status |= r;
        OptimumStart_Model_SaveIfDue(m, now);
        return Keep(m, status);
    }

    m->dirty = 1;
    if (Predict_EKF_InBounds(&m->filter) != 1) {
        status |= (int)Recover(m, now, "left the bounds");
        // After a restore the step goes on to use the measurement; after a cold start it has to
        // wait for Start.
        if (!m->started)
            return Keep(m, status);
    }
    // The state stays at its prediction. lastIndoor is kept too, so the jump allowance widens with
    // time until a lasting change is accepted.
    if (!indoorValid || Jumped(in->indoor, m->lastIndoor, m->lastIndoorTime, now)) {
        m->rejectionsInRow = 0;
        OptimumStart_Model_SaveIfDue(m, now);
        return Keep(m, status | OptimumStart_NoIndoor);
    }
    m->lastIndoor = in->indoor;
    m->lastIndoorTime = now;

    const double z = in->indoor;
    const int innovated = Predict_EKF_Innovate(&m->filter, &z);
    // Fit is judged only while the parameters are free to learn; frozen steps leave the averages
    // and misfitTime unchanged.
    if (innovated == 0 && !frozen && m->filter.s[0] > 0) {
        // Error in units of its expected deviation, limited to 5 so that a single outlier adds no
        // more than 25 to the squared average.
        const double e = std::clamp(m->filter.y[0] / std::sqrt(m->filter.s[0]), -5.0, 5.0);
        // Averaging with a time constant of 6 hours, independent of the step length: a 60 s step
        // weighs about 0.0028.
        const double alpha = 1.0 - std::exp(-dt / 21600.0);
        m->misfitMean += (e - m->misfitMean) * alpha;
        m->misfitMeanSquare += (e * e - m->misfitMeanSquare) * alpha;
        // The first test catches errors that are too large, the second errors that keep one sign.
        // A single step within both limits restarts the two-day count.
        if (m->misfitMeanSquare > 6.0 || std::fabs(m->misfitMean) > 0.8)
            m->misfitTime += dt;
        else
            m->misfitTime = 0;
        if (m->misfitTime >= 172800) {
            for (uint32_t i = 2; i < m->filter.n; i++) {
                // Smallest deviations to reopen learning with; 0.3 on a log-rate is roughly 35
                // percent. Taking the maximum means a variance is never lowered here.
                const double least = (int32_t)i == m->windIndex ? 0.02 : ((int32_t)i == m->biasIndex ? 0.1 : 0.3);
                Cov(m, i, i) = std::fmax(Cov(m, i, i), least * least);
            }
            Cov(m, 1, 1) += 0.25;
            m->relearns++;
            m->misfitMean = 0;
            m->misfitMeanSquare = 1.0;
            m->misfitTime = 0;
            OS_LOG(VLOG_WRN, "Persistent misfit for %.0f h: parameter variances raised to relearn", 48.0);
            status |= OptimumStart_Relearn;
        }
    }

    if (innovated == 0 && Predict_EKF_IsOutlier(&m->filter, 4.0)) {
        m->fullDemandTime = 0;
        m->outliers++;
        m->outlierStreak++;
        m->rejectionsInRow = 0;
        // Three outliers in a row are skipped. The fourth is taken as a real change, and the air
        // temperature is set to the reading.
        if (m->outlierStreak < 4) {
            status |= OptimumStart_Outlier;
        } else {
            (void)Predict_EKF_ResetElement(&m->filter, 0, z, kMeasureVariance);
            status |= OptimumStart_Outlier | OptimumStart_OutlierReset;
            m->outlierStreak = 0;
        }
        Window(m, now, dt, true, false);
        OptimumStart_Model_SaveIfDue(m, now);
        return Keep(m, status);
    }

    m->outlierStreak = 0;
    const int updated = Predict_EKF_Update(&m->filter, &z);
    if (updated != 0) {
        const int r = Rejected(m, now, updated, "Update");
        if (r < 0)
            return r;
        status |= r;
        OptimumStart_Model_SaveIfDue(m, now);
        return Keep(m, status);
    }
    m->updates++;
    m->rejectionsInRow = 0;
    // A scaled-down step and a touched bound both count as limited, but only the bound also flags
    // the window, which then cannot promote a good state.
    const bool hit = m->filter.lastLimited > 0;
    if (m->filter.lastScale < 1 || hit) {
        m->limitedUpdates++;
        if (hit)
            m->boundHits++;
        status |= OptimumStart_Limited | OptimumStart_Updated;
    } else {
        status |= OptimumStart_Updated;
    }
    if (Predict_EKF_InBounds(&m->filter) != 1)
        status |= (int)Recover(m, now, "left the bounds");
    if (frozen) {
        m->fullDemandTime = 0;
        m->fullDemandLatch = 0;
    } else {
        m->learnedTime += dt;
        status |= OptimumStart_Learned;
        // An episode is 30 minutes at 90 percent or more. The latch counts a long run once; it
        // clears when demand drops or learning freezes.
        if (f.demand >= 0.9) {
            m->fullDemandTime += dt;
            if (m->fullDemandTime >= 1800 && !m->fullDemandLatch) {
                m->fullDemandEpisodes++;
                m->fullDemandLatch = 1;
            }
        } else {
            m->fullDemandTime = 0;
            m->fullDemandLatch = 0;
        }
    }
    Window(m, now, dt, false, hit);
    OptimumStart_Model_SaveIfDue(m, now);
    return Keep(m, status);
}

// ---- reading ----------------------------------------------------------------------------------------

void OptimumStart_Model_MarkDirty(OptimumStart_Model *m)
{
    if (m)
        m->dirty = 1;
}

int OptimumStart_Model_IsReady(const OptimumStart_Model *m)
{
    // 72 hours of learning are not enough alone: r_heat shows itself properly only under strong
    // heating, hence the full-demand episode.
    return m && m->learnedTime >= 259200 && m->fullDemandEpisodes >= 1 ? 1 : 0;
}

void OptimumStart_Model_GetParams(const OptimumStart_Model *m, OptimumStart_Params *out)
{
    if (!m || !out)
        return;
    OptimumStart_Model_RatesOf(m, m->filter.x, &out->rates);
    const uint32_t n = m->filter.n;
    // Rounding can leave a variance slightly below zero, which would make the root NaN. An absent
    // term, index -1, gives 0.
    auto sd = [m, n](int32_t i) { return i >= 0 ? std::sqrt(std::fmax(m->filter.P[i * n + i], 0.0)) : 0.0; };
    for (int32_t i = 0; i < 5; i++)
        out->deviation[i] = sd(2 + i);
    out->deviation[5] = sd(m->windIndex);
    out->deviation[6] = sd(m->solarIndex);
    out->deviation[7] = sd(m->biasIndex);
}

void OptimumStart_Model_GetDiagnostics(const OptimumStart_Model *m, OptimumStart_Diagnostics *out)
{
    if (!m || !out)
        return;
    OptimumStart_Rates r;
    OptimumStart_Model_RatesOf(m, m->filter.x, &r);
    const double power = m->installer.installedPower;
    // Power divided by K/h: 10 kW heating at 2 K/h means 5 kWh per K.
    out->heatCapacity = std::isfinite(power) && power > 0 ? power / r.r_heat : NAN;
    out->airTimeConstant = 1.0 / (r.r_am + r.r_loss);
    out->masonryTimeConstant = 1.0 / (r.r_ma + r.r_mo);
    // Full demand with air and masonry both 10 K above outdoor, without wind or sun; the exchange
    // between the nodes is then zero.
    out->heatupRate10K = r.r_heat - 10.0 * r.r_loss + r.bias;
    // The steady state at full demand, without wind or sun. The second term of the divisor is the
    // loss through the masonry, two paths in series.
    out->largestRise = (r.r_heat + r.bias) / (r.r_loss + r.r_am * r.r_mo / (r.r_ma + r.r_mo));
    out->windEffect = 100.0 * r.c_wind;
    out->learnedHours = m->learnedTime / 3600.0;
    out->updates = m->updates;
    out->outliers = m->outliers;
    out->fullDemandEpisodes = m->fullDemandEpisodes;
    out->gaps = m->gaps;
    out->limitedUpdates = m->limitedUpdates;
    out->boundHits = m->boundHits;
    out->relearns = m->relearns;
    out->recoveries = m->recoveries;
    out->coldStarts = m->coldStarts;
    out->ready = (uint32_t)OptimumStart_Model_IsReady(m);
}

void OptimumStart_Model_GetState(const OptimumStart_Model *m, double *Ti, double *Tm)
{
    if (!m)
        return;
    if (Ti)
        *Ti = m->filter.x[0];
    if (Tm)
        *Tm = m->filter.x[1];
}

void OptimumStart_Model_SaveIfDue(OptimumStart_Model *m, uint64_t now)
{
    // At most one save an hour, and only when something changed and a path is set.
    if (!m->path[0] || !m->dirty || now < m->lastSave + 3600000)
        return;
    // Set before the attempt, whose result is ignored, so a failing write is not repeated on every
    // step but waits another hour.
    m->lastSave = now;
    (void)OptimumStart_Model_Save(m);
}
