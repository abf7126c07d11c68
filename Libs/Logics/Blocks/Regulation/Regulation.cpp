// Regulation: thermostat and PID regulator blocks (see Regulation.h).
#include "Libs/Logics/Blocks/Regulation/Regulation.h"

#include <cmath>

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"

namespace {

// A wired value that is a number; 0 while unwired or not a number.
bool Wired(const void *slot, double *value)
{
    if (!slot)
        return false;
    *value = LogicBlock_ReadDec(slot, 0.0);
    // Infinity is refused as well. By now *value has been overwritten, so callers read into a
    // scratch variable and copy it to their field only on true.
    return std::isfinite(*value);
}

// ---- Thermostat ---------------------------------------------------------------------------------

const LogicBlockPort kThermostatIn[] = {
    LOGIC_BLOCK_PORT(Logics_Thermostat, DEC, "Temperature", temperature),
    LOGIC_BLOCK_PORT(Logics_Thermostat, DEC, "SetPoint", setPointIn),
    LOGIC_BLOCK_PORT(Logics_Thermostat, DEC, "Hysteresis", hysteresisIn),
};
const LogicBlockPort kThermostatOut[] = {
    LOGIC_BLOCK_PORT(Logics_Thermostat, BOOL, "Active", active),
    LOGIC_BLOCK_PORT(Logics_Thermostat, BOOL, "Error", error),
};

}  // namespace

BLOCK_TERMINALS_SERVE(Thermostat, kThermostatIn, kThermostatOut)

void Logics_Thermostat_Work(void *instance, double, int32_t)
{
    // While "Temperature" is unwired, both outputs keep what the last pass left.
    Logics_Thermostat *t = static_cast<Logics_Thermostat *>(instance);
    // 1., 2.
    if (!t->temperature)
        return;
    const double T = LogicBlock_ReadDec(t->temperature, 0.0);
    // A NaN would fail every comparison below and leave a running output on; here it is switched
    // off.
    if (std::isnan(T)) {
        t->active = 0;
        t->error = 1;
        return;
    }
    // 3. A wired set point or hysteresis that is not a number keeps the last.
    t->error = 0;
    double v = 0.0;
    if (Wired(t->setPointIn, &v))
        t->setPoint = v;
    if (Wired(t->hysteresisIn, &v))
        t->hysteresis = v;
    // 4. Between the bounds the output keeps its value.
    const double low = t->setPoint - t->hysteresis, high = t->setPoint + t->hysteresis;
    // Heating with set point 20 and hysteresis 2 switches on at 18 or below and off at 22 or
    // above; at 20 the previous state stays. With hysteresis 0 both bounds coincide, and a
    // temperature exactly on them switches on, because that test comes first.
    if (!t->cooling) {
        if (T <= low)
            t->active = 1;
        else if (T >= high)
            t->active = 0;
    } else {
        // Cooling mirrors this: on at 22 or above, off at 18 or below.
        if (T >= high)
            t->active = 1;
        else if (T <= low)
            t->active = 0;
    }
}

void Logics_Thermostat_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_Thermostat_Initialize(LogicBlock *block, void **instance)
{
    Logics_Thermostat *t = BLOCK_TERMINALS_NEW(Logics_Thermostat, Thermostat);
    if (!t)
        return -1;
    *instance = t;
    t->setPoint = BlockValues_Constant(block, "SetPoint", 20.0);
    t->hysteresis = BlockValues_Constant(block, "Hysteresis", 2.0);
    // Only a JSON boolean counts here.
    json_t *c = nullptr;
    t->cooling = LogicBlock_GetConstant(block, "Cooling", &c) && json_is_true(c) ? 1 : 0;
    return 0;
}

// ---- PIDRegulator -------------------------------------------------------------------------------

namespace {

// Dead zone, damping, offset, sample time, direction and the integral error limit have no terminal
// here; they are read once at initialisation and stay fixed for the life of the block.
const LogicBlockPort kPIDIn[] = {
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Temperature", temperature),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "SetPoint", setPointIn),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Proportional", proportionalIn),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Integral", integralIn),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Derivative", derivativeIn),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "LowLimit", lowLimitIn),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "HighLimit", highLimitIn),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, BOOL, "Pilot", pilot),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Position", position),
};
const LogicBlockPort kPIDOut[] = {
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Output", output),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Undamped", undamped),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Raw", raw),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, DEC, "Error", error),
    LOGIC_BLOCK_PORT(Logics_PIDRegulator, BOOL, "IntegralActive", integralActive),
};

// An integral time of 0 or below means no integral step; the controller
// refuses negative times, so it is handed 0.
double IntegralTime(double Ti)
{
    // Handing over -5 unchanged would make PID2_tune refuse the whole set, so a new band or
    // derivative time would be lost with it.
    return Ti > 0.0 ? Ti : 0.0;
}

// The block's fields keep the requested values even when the controller refuses them: a
// "Proportional" of 0 is stored here, while the controller goes on with its last accepted tuning.
void Tune(Logics_PIDRegulator *r)
{
    PID2_tune(&r->pid, r->proportional, IntegralTime(r->integral), r->derivative);
}

// Moves the damped value toward the controller's output by at most the
// damping rate for the time since the last damped pass.
void Damp(Logics_PIDRegulator *r, double now)
{
    // The first damped pass has no earlier time and a clock that steps back gives no positive
    // difference; both count as 0 seconds, so the value does not ramp on that pass.
    const double dt = now - r->lastDamping > 0.0 && r->lastDamping > 0.0 ? now - r->lastDamping : 0.0;
    r->lastDamping = now;
    // The fields may hold a low limit above the high one, a pair the controller refuses, so the
    // bounds are put in order here.
    const double lo = std::fmin(r->lowLimit, r->highLimit), hi = std::fmax(r->lowLimit, r->highLimit);
    // The damped value starts at 0; with a low limit of 20 this lifts it to 20 at once instead of
    // ramping through forbidden values.
    r->damped = std::fmin(std::fmax(r->damped, lo), hi);
    const double step = dt * r->dampingRate;
    const double gap = r->pidOutput - r->damped;
    // Landing exactly on the target keeps the value from overshooting and swinging around it. With
    // a rate of 1 per second, 2 seconds and a gap of 50, the other branch moves it by 2.
    if (std::fabs(gap) <= step)
        r->damped = r->pidOutput;
    else
        r->damped += gap > 0.0 ? step : -step;
    // Only the output is cut, 12.349 to 12.34. The damped value keeps its full precision,
    // otherwise steps below 0.01 would be lost on each pass and a slow ramp would never advance.
    r->output = std::trunc(r->damped * 100.0) / 100.0;
}

}  // namespace

BLOCK_TERMINALS_SERVE(PIDRegulator, kPIDIn, kPIDOut)

void Logics_PIDRegulator_Work(void *instance, double now, int32_t)
{
    Logics_PIDRegulator *r = static_cast<Logics_PIDRegulator *>(instance);
    // 1.
    if (!r->temperature) {
        // Only these two are reset. The controller keeps its integral and sample clock, so it
        // resumes from them once the input is wired again.
        r->output = 0.0;
        r->error = 0.0;
    } else {
        // 2.
        r->measured = LogicBlock_ReadDec(r->temperature, 0.0);
        double v = 0.0;
        // The controller reads this field through its address, so storing the value is enough and
        // no controller call is needed.
        if (Wired(r->setPointIn, &v))
            r->setPoint = v;
        // Guards both ways into the controller, since PID2_compute and PID2_setOutput each derive
        // the integral from the error.
        const bool usable = std::isfinite(r->measured) && std::isfinite(r->setPoint);
        // 3., 4. Tuning and limit inputs that are not numbers are ignored.
        bool retune = false, limits = false;
        if (Wired(r->proportionalIn, &v) && v != r->proportional) {
            r->proportional = v;
            retune = true;
        }
        if (Wired(r->integralIn, &v) && v != r->integral) {
            r->integral = v;
            retune = true;
        }
        // Zero and negative values are ignored and the last derivative time stays, in line with
        // the fallback to 1 at initialisation.
        if (Wired(r->derivativeIn, &v) && v > 0.0 && v != r->derivative) {
            r->derivative = v;
            retune = true;
        }
        if (Wired(r->lowLimitIn, &v) && v != r->lowLimit) {
            r->lowLimit = v;
            limits = true;
        }
        if (Wired(r->highLimitIn, &v) && v != r->highLimit) {
            r->highLimit = v;
            limits = true;
        }
        // A refused pair stays in the fields, so limits may arrive one at a time: going from 0 and
        // 100 to 200 and 300, a low limit of 200 alone is refused, and the later 300 makes both
        // valid.
        if (limits)
            PID2_limits(&r->pid, r->lowLimit, r->highLimit);
        if (limits || retune)
            Tune(r);
        // 5. The pilot imposes the output on every pass it is on.
        const bool piloted = r->pilot && r->position && LogicBlock_ReadBool(r->pilot, 0) == 1;
        if (piloted) {
            // Without a usable error the integral cannot be matched to the position, so only the
            // output is written, within the controller's limits. A position that is not finite
            // changes nothing and the output holds.
            const double position = LogicBlock_ReadDec(r->position, 0.0);
            if (std::isfinite(position) && usable)
                PID2_setOutput(&r->pid, position);
            else if (std::isfinite(position))
                r->pidOutput = std::fmin(std::fmax(position, r->pid.minimum), r->pid.maximum);
        } else if (usable) {
            // 6. Inside the dead zone the sample clock is not consulted.
            if (!r->computedOnce) {
                // The first computation waits for neither dead zone nor sample time, so the output
                // comes from the controller on the first usable pass.
                PID2_compute(&r->pid, now);
                r->computedOnce = 1;
            } else if (std::fabs(r->measured - r->setPoint) > r->deadZone && PID2_need_compute(&r->pid, now)) {
                // With set point 20 and dead zone 0.5, a reading of 20.4 never gets here and the
                // output holds. The time since the last computation keeps growing meanwhile, so
                // leaving the zone can compute at once.
                PID2_compute(&r->pid, now);
            }
        }
        // 7.
        r->undamped = r->pidOutput;
        r->integralActive = r->pid.integralActive;
        // 8.
        if (piloted) {
            // The pilot bypasses damping. The damped value follows it, so that a later ramp starts
            // from the imposed position and not from an older one.
            r->output = r->pidOutput;
            r->damped = r->pidOutput;
        } else if (!(r->damping > 0.0)) {
            // Undamped output is passed on in full precision, without the cut to two decimals.
            r->output = r->pidOutput;
        } else {
            Damp(r, now);
        }
        // 9.
        r->error = r->measured - r->setPoint;
    }
    // 10., 11.
    if (std::isnan(r->output))
        r->output = 0.0;
    if (std::isnan(r->undamped))
        r->undamped = 0.0;
    r->raw = r->pid.raw;
}

void Logics_PIDRegulator_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_PIDRegulator_Initialize(LogicBlock *block, void **instance)
{
    Logics_PIDRegulator *r = BLOCK_TERMINALS_NEW(Logics_PIDRegulator, PIDRegulator);
    if (!r)
        return -1;
    *instance = r;
    r->setPoint = BlockValues_Constant(block, "SetPoint", 20.0);
    r->proportional = BlockValues_Constant(block, "Proportional", 1.0);
    r->integral = BlockValues_Constant(block, "Integral", 1200.0);
    r->derivative = BlockValues_Constant(block, "Derivative", 1.0);
    if (!(r->derivative > 0.0))
        r->derivative = 1.0;
    r->lowLimit = BlockValues_Constant(block, "LowLimit", 0.0);
    r->highLimit = BlockValues_Constant(block, "HighLimit", 100.0);
    r->integralErrLimit = BlockValues_Constant(block, "IntegrErrLimit", 0.0);
    r->offset = BlockValues_Constant(block, "Offset", 0.0);
    r->sampleTime = BlockValues_Constant(block, "SampleTime", 1.0);
    r->deadZone = BlockValues_Constant(block, "DeadZone", 0.0);
    r->damping = BlockValues_Constant(block, "Damping", 100.0);
    (void)LogicBlock_GetConstant_ENUM(block, "Direction", &r->direction);
    // The controller keeps addresses of fields inside this instance, so the instance must not be
    // moved or copied while in use.
    PID2_init(&r->pid, &r->measured, &r->pidOutput, &r->setPoint, r->proportional, IntegralTime(r->integral),
              r->derivative, r->integralErrLimit, r->offset);
    // Direction, limits and sample time have to follow PID2_init, which resets the whole
    // controller. A direction other than 1 counts as 0.
    PID2_direction(&r->pid, r->direction == 1 ? 1 : 0);
    PID2_limits(&r->pid, r->lowLimit, r->highLimit);
    PID2_setsampletime(&r->pid, r->sampleTime);
    const double span = std::fabs(r->highLimit - r->lowLimit);
    // "Damping" is the time in seconds for the full range: limits 0 to 100 and 50 give 2 units per
    // second. Equal limits get 1, since a rate of 0 would freeze the damped value.
    r->dampingRate = r->damping > 0.0 && span > 0.0 ? span / r->damping : 1.0;
    return 0;
}
