// Regulation: the two-point thermostat with hysteresis (type 1001) and the
// PID regulator (1003) on the PID2 controller, with a dead zone, a pilot
// input that imposes the output, and damping that limits how fast the
// output moves.
//
// Logic layer. Both work on every pass of their application and keep no
// storage. A measured value or set point that is not a number stops the
// regulator's computations (the output holds and the integral is kept), so
// one failed reading cannot spoil the integral for good.
// Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

#include "Libs/Logics/Blocks/Regulation/PID2.h"

struct LogicBlock;

struct Logics_Thermostat {
    LogicBlock *block;
    void *temperature;  // "Temperature" (DEC)
    void *setPointIn;   // "SetPoint" (DEC)
    void *hysteresisIn; // "Hysteresis" (DEC)
    uint8_t active;     // "Active"
    uint8_t error;      // "Error": the measured value is not a number
    double setPoint;    // 20
    double hysteresis;  // 2: half the width of the band
    uint8_t cooling;
};

struct Logics_PIDRegulator {
    LogicBlock *block;
    void *temperature;   // "Temperature"
    void *setPointIn;    // "SetPoint"
    void *proportionalIn;
    void *integralIn;
    void *derivativeIn;
    void *lowLimitIn;
    void *highLimitIn;
    void *pilot;         // "Pilot" (BOOL)
    void *position;      // "Position"
    double output;       // "Output": damped, two decimals
    double undamped;     // "Undamped"
    double raw;          // "Raw"
    double error;        // "Error": measured value - set point
    uint8_t integralActive;
    double setPoint;
    double proportional;
    double integral;
    double derivative;
    double lowLimit;
    double highLimit;
    double integralErrLimit;
    double offset;
    double sampleTime;
    double deadZone;
    double damping;
    uint32_t direction;
    double measured;     // the controller reads this copy
    double pidOutput;    // the controller writes here
    uint8_t computedOnce;
    PID2 pid;
    double damped;       // 0 at creation
    double lastDamping;  // 0
    double dampingRate;  // output units per second
};
