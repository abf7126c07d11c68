// WeatherBlock: the weather block (type 1601). It puts one forecast value
// (a variable with an aggregate, now or at a chosen time) and the
// precipitation probability on the outputs of a logic application, with the
// forecast's time and interval and flags for validity and error, and keeps
// its outputs in the block's storage so that they show their last values
// after a restart until the forecast is back.
//
// Logic layer, over the shared forecast module (Libs/Weather), which the
// block holds while it exists. Worked on the one-second tick. Constructor
// declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct LogicBlock;

struct Logics_Weather {
    LogicBlock *block;
    double *timeIn;              // "Time", epoch s
    double *displacementIn;      // "TimeDisplacement", s
    double output;               // "Output"
    double time;                 // "Time": the forecast's current time
    double interval;             // "Interval", s
    double probability;          // "Probability"
    uint8_t valid;               // "Valid"
    uint8_t error;               // "Error"
    uint32_t type;               // the variable, 0..10
    uint32_t mode;               // the aggregate, 0..4
    double displacement;         // "TimeDisplacement" constant
};

int Logics_Weather_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_Weather_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_Weather_Work(void *instance, double now, int32_t tick);
void Logics_Weather_Dispose(void *instance);
