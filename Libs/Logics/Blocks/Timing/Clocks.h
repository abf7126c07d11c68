// Clocks: blocks that bring time into a logic application: the wall clock
// (type 603), the engine's monotonic time (604, and 612 as the time since
// the system started), the time since the application was created (613), and
// the sun times of a place (609): today's and the next sunrise and sunset,
// the seconds until them, and whether it is night or day.
//
// Logic layer. The clocks work on every pass; Solar only on the one-second
// tick (rate divisor 1). Days are UTC days; the sun computations are those of
// Libs/Sun.h. Nothing is stored.
// Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct LogicBlock;

// SystemTime, SystemMonotonic, TimeSinceBoot and TimeSinceStart: one "DEC"
// output each.
struct Logics_Clock {
    LogicBlock *block;
    double value;    // the output
    double created;  // TimeSinceStart: monotonic seconds at creation
};

struct Logics_Solar {
    LogicBlock *block;
    void *timeIn;           // "Time" (DEC): seconds since 1970 to compute for
    void *latitudeIn;       // "Latitude" (DEC)
    void *longitudeIn;      // "Longitude" (DEC)
    void *nightOffsetIn;    // "IsNightOffset" (DEC)
    void *dayOffsetIn;      // "IsDayOffset" (DEC)
    double latitude;        // degrees, north positive
    double longitude;       // degrees, east positive
    double nightOffset;     // seconds added before "IsNight" is judged
    double dayOffset;       // seconds added before "IsDay" is judged
    double systemTime;      // "SystemTime": whole seconds
    double todaysSunset;    // seconds since 1970; -1 none that day
    double nextSunset;
    double timeToNextSunset;
    double todaysSunrise;
    double nextSunrise;
    double timeToNextSunrise;
    uint8_t isNight;
    uint8_t isDay;
};
