// Counters: the blocks that process measured values over time: the pulse
// counter (706), the dew point (707), the damper (709), the analog scaler
// (710), the average (711), the instantaneous counter (712), the sine wave
// (713) and the analog filter (714).
//
// Logic layer. All run on every pass of their application. The pulse
// counter, the instantaneous counter and the analog filter restore their
// "Output" from the storage key "output" at creation and write it back
// without asking for an immediate save (only when it differs from what the
// storage holds), so the engine writes the file with its periodic save.
// Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct LogicBlock;

// ---- analog scaler curve ----------------------------------------------------------------------

struct Logics_AnalogScalerPoint {
    double x;
    double y;
    Logics_AnalogScalerPoint *next;  // the point with the next larger x
};

struct Logics_AnalogScaler {
    LogicBlock *block;
    void *input;                      // "Input" slot
    double output;                    // "Output"
    uint8_t error;                    // "Error"
    uint8_t saturatedHigh;            // "SaturatedHigh"
    uint8_t saturatedLow;             // "SaturatedLow"
    uint8_t curveBad;                 // the curve is unusable
    Logics_AnalogScalerPoint *points; // sorted by x, no two equal x
};

// Reads the curve text ("x>y" points separated by ";", empty pieces
// skipped) into the point list, emptied first. Returns 0 good, 1 empty text,
// 2 a piece that is not two finite numbers, a repeated x or a point that
// could not be allocated.
int Logics_AnalogScaler_Parse(Logics_AnalogScaler *s, const char *curve);
// Inserts the point in x order. Returns 0 done, 1 the x is already present,
// -1 out of memory.
int Logics_AnalogScaler_AddPoint(Logics_AnalogScaler *s, double x, double y);
// The neighbours of v: *lower the last point with x < v, *upper the first with
// x >= v (none when there is no such point).
void Logics_AnalogScaler_GetPoints(const Logics_AnalogScaler *s, double v, const Logics_AnalogScalerPoint **lower,
                                   const Logics_AnalogScalerPoint **upper);
// Empties the point list.
void Logics_AnalogScaler_Clear(Logics_AnalogScaler *s);

// ---- sine wave --------------------------------------------------------------------------------

// Advances *phase (degrees, kept in (-360, 360) with the sign of fmod) by
// frequency x 360 x elapsed and returns offset + amplitude x sin(phase).
double generate_sine_wave(double amplitude, double frequency, double offset, double elapsed, double *phase);
