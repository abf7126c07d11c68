// PID2: the PID controller of the regulator block (see PID2.h).
#include "Libs/Logics/Blocks/Regulation/PID2.h"

#include <cmath>

namespace {

// A NaN fails both comparisons and comes back unchanged, so callers have to keep it out.
double Clamp(double v, double lo, double hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// With direction 0 a positive error asks for more output: set point 21 and input 20 give 1, and
// direction 1 turns that into -1.
double Error(const PID2 *pid)
{
    const double e = *pid->setPoint - *pid->input;
    return pid->direction == 1 ? -e : e;
}

// Output units per unit of error: limits 0 to 100 and Xp 4 give 25. The limits are part of the
// gain, so moving them changes P as well.
double Gain(const PID2 *pid)
{
    return (pid->maximum - pid->minimum) / pid->Xp;
}

double Derivative(const PID2 *pid, double e)
{
    const double previous = pid->derivativePrimed ? pid->lastDerivativeError : e;
    return (e - previous) / pid->Ts * pid->Td;
}

}  // namespace

int PID2_init(PID2 *pid, double *input, double *output, double *setPoint, double Xp, double Ti, double Td,
              double integralErrLimit, double offset)
{
    *pid = PID2{};
    pid->input = input;
    pid->output = output;
    pid->setPoint = setPoint;
    pid->integralErrLimit = integralErrLimit;
    pid->offset = offset;
    pid->maximum = 100.0;
    pid->minimum = 0.0;
    pid->Ts = 1.0;
    // Has to stand before the tuning: a refused tuning writes nothing, and an Xp of 0 would make
    // Gain divide by 0.
    pid->Xp = 1.0;
    *output = Clamp(*output, 0.0, 100.0);
    PID2_tune(pid, Xp, Ti, Td);
    return 0;
}

void PID2_tune(PID2 *pid, double Xp, double Ti, double Td)
{
    // The negated comparisons catch NaN too, since every comparison with it is false. All three
    // values are checked before the first is stored, so a refused set never mixes with the old
    // one.
    if (!(Xp > 0.0) || !(Ti >= 0.0) || !(Td >= 0.0) || !std::isfinite(Xp) || !std::isfinite(Ti) ||
        !std::isfinite(Td))
        return;
    pid->Xp = Xp;
    pid->Ti = Ti;
    pid->Td = Td;
}

void PID2_limits(PID2 *pid, double minimum, double maximum)
{
    if (!(minimum < maximum))
        return;
    pid->minimum = minimum;
    pid->maximum = maximum;
    *pid->output = Clamp(*pid->output, minimum, maximum);
}

void PID2_setsampletime(PID2 *pid, double Ts)
{
    if (Ts > 0.0 && std::isfinite(Ts))
        pid->Ts = Ts;
}

void PID2_direction(PID2 *pid, int direction)
{
    pid->direction = direction;
}

int PID2_need_compute(PID2 *pid, double now)
{
    // After PID2_setOutput this branch delays the next computation by a full sample time: started
    // at 50 with Ts 1, it is due at 51.
    if (pid->lastCompute == 0.0) {
        pid->lastCompute = now;
        return 0;
    }
    return now - pid->lastCompute >= pid->Ts ? 1 : 0;
}

// Input and set point must be finite: a NaN sum falls through to the last branch and leaves the
// integral NaN for later computations.
int PID2_compute(PID2 *pid, double now)
{
    // 1.-5. The sum before the integral step; the integral itself grows only
    // through that step.
    const double e = Error(pid);
    const double K = Gain(pid);
    const double P = K * e;
    const double D = Derivative(pid, e);
    const double u = P + pid->integral + D + pid->offset;
    double integral = pid->integral;
    double out = u;
    pid->raw = u;
    pid->integralActive = 0;
    // With maximum 100, P 90 and integral 20 the sum is 110, so the integral drops to 10 and the
    // output leaves the limit as soon as P falls.
    if (u > pid->maximum) {
        // 6. Anti-windup: the parts add up to the limit.
        integral -= u - pid->maximum;
        pid->raw = pid->maximum;
        out = pid->maximum;
    } else if (u >= pid->minimum) {
        // 7.
        if (pid->Ti > 0.0) {
            const bool large = std::fabs(e) >= pid->integralErrLimit;
            // A limit of 0 makes every error large; the second test then keeps a zero error from
            // adding half of the previous one.
            if (large && e != 0.0) {
                integral = pid->integral + K / pid->Ti * (e + pid->lastIntegralError) * 0.5;
                out = P + integral + D + pid->offset;
                pid->integralActive = 1;
                // The step may not carry the output past a limit either.
                if (out > pid->maximum) {
                    integral -= out - pid->maximum;
                    out = pid->maximum;
                } else if (out < pid->minimum) {
                    integral += pid->minimum - out;
                    out = pid->minimum;
                }
            }
            // A small error stores 0, so the first step after a pause counts only half of its own
            // error.
            pid->lastIntegralError = large ? e : 0.0;
        }
    } else {
        // 8.
        integral += pid->minimum - u;
        pid->raw = pid->minimum;
        out = pid->minimum;
    }
    // 9.
    pid->lastCompute = now;
    pid->integral = integral;
    pid->lastDerivativeError = e;
    pid->derivativePrimed = 1;
    *pid->output = out;
    return 1;
}

void PID2_setOutput(PID2 *pid, double value)
{
    value = Clamp(value, pid->minimum, pid->maximum);
    const double e = Error(pid);
    const double P = Gain(pid) * e;
    const double D = Derivative(pid, e);
    // Value 40 with P 25, D 0 and offset 5 gives an integral of 10. lastDerivativeError is left
    // alone, so the same error yields the same D at the next computation and the sum meets the
    // value again.
    pid->integral = value - P - D - pid->offset;
    pid->lastCompute = 0.0;
    *pid->output = value;  // what the parts add up to
}
