// PID2: a small PID controller with a proportional band, integral and
// derivative times, output limits with anti-windup, direction, sample time
// and a bumpless way to impose the output.
//
// Logic layer, used by the PID regulator block. The controller reads the
// measured value and the set point through addresses and writes its output
// through a third, all owned by the caller. Times are seconds.
//
// The integral grows only through its integral step (K / Ti times the mean of
// this and the previous error); with Ti 0 or below, or an error below the
// integral error limit, it holds. After the step the output stays within the
// limits, the integral giving up what would pass them. The derivative acts on
// the change of the error since the previous computation; the first
// computation after initialisation takes its error as that previous one, so
// it does not kick.
#pragma once

#include <cstdint>

struct PID2 {
    double *input;             // the measured value
    double *output;            // where the controller writes its output
    double *setPoint;          // the set point
    double raw;                // last sum before the integral step, the limit when limited
    double Xp;                 // proportional band, in units of the measured value
    double Ti;                 // integral time; 0 or below: no integral step
    double Td;                 // derivative time
    double maximum;            // 100 at start
    double minimum;            // 0 at start
    double integralErrLimit;   // the integral step needs an error of at least this size
    double offset;             // added to the output
    double integral;           // the integral term
    double lastIntegralError;  // previous integration error
    double lastDerivativeError;
    double lastCompute;        // 0: the sample clock is stopped
    double Ts;                 // sample time, 1 at start
    int direction;             // 1: reverse
    uint8_t integralActive;    // the last computation made an integral step
    uint8_t derivativePrimed;  // lastDerivativeError holds a real error
};

// Sets the addresses, the limit and offset, clears the integral, the
// previous errors and the sample clock, sets the limits 0 to 100, sample
// time 1, direction 0, clamps the value at the output address into 0 to 100
// and tunes with Xp, Ti and Td (a refused tuning leaves Xp 1, Ti 0, Td 0).
// Returns 0.
int PID2_init(PID2 *pid, double *input, double *output, double *setPoint, double Xp, double Ti, double Td,
              double integralErrLimit, double offset);

// Takes the three values, unless any of them is negative or not a number,
// or Xp is 0 (a band of 0 has no gain); then nothing changes.
void PID2_tune(PID2 *pid, double Xp, double Ti, double Td);

// Only when minimum < maximum: takes both and clamps the value at the output
// address into them.
void PID2_limits(PID2 *pid, double minimum, double maximum);

// A sample time of 0 or below, or not a number, is refused (the derivative
// divides by it).
void PID2_setsampletime(PID2 *pid, double Ts);
void PID2_direction(PID2 *pid, int direction);

// 1 when a computation is due (now - last >= Ts). With the sample clock
// stopped it starts at now and the answer is 0.
int PID2_need_compute(PID2 *pid, double now);

// One computation at now; returns 1.
int PID2_compute(PID2 *pid, double now);

// Imposes the value (clamped into the limits) without a bump: the integral is
// set so that the parts add up to it, the sample clock stops, and the value
// is written to the output address.
void PID2_setOutput(PID2 *pid, double value);
