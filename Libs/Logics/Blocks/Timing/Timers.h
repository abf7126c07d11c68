// Timers: the blocks that shape boolean signals in time: the timer in seven
// modes (type 601), the free-running pulse train (602), the slow pulse-width
// modulator (606) and the minimum on and off hold (614).
//
// Logic layer. All four work on every pass of their application. The timer,
// the pulser and the modulator count the engine's monotonic seconds and keep
// nothing across restarts. MinOnMinOff counts the wall clock and keeps its
// output and the end of its hold in block storage ("currentOutput",
// "nextTime"), so a hold outlasts a restart; a hold is never longer than its
// own length from the clock's present reading, so a clock that is not set
// yet or was stepped back cannot hold the output for longer than that.
// Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct LogicBlock;

struct Logics_Timer {
    LogicBlock *block;
    void *enabled;       // "Enabled" (BOOL): the trigger; unwired counts as true
    void *reset;         // "Reset" (BOOL)
    void *toggle;        // "Toggle" (BOOL)
    void *timeIn;        // "Time" (DEC): replaces the kept time
    uint32_t mode;       // "Type", 1 to 7
    double time;         // the kept time T in seconds
    uint8_t active;      // "Active"
    double remaining;    // "Time"
    uint8_t running;     // a timing cycle is under way
    uint8_t resetLatch;  // mode 1: a reset waits for "Reset" and the trigger to fall
    uint8_t retrigger;   // mode 1: the trigger was seen high during this pulse
    uint8_t toggleSeen;  // "Toggle" was seen high
    double start;        // engine seconds at which the cycle started
};

// One pass of each mode with the trigger of this pass and the engine time.
void Logics_Timer_Internal_Work_RetrigPulse(Logics_Timer *t, uint8_t trigger, double now);  // 1
void Logics_Timer_Internal_Work_OnDelay(Logics_Timer *t, uint8_t trigger, double now);      // 2, 3
void Logics_Timer_Internal_Work_OffDelay(Logics_Timer *t, uint8_t trigger, double now);     // 4
void Logics_Timer_Internal_Work_MinOn(Logics_Timer *t, uint8_t trigger, double now);        // 5
void Logics_Timer_Internal_Work_MinOff(Logics_Timer *t, uint8_t trigger, double now);       // 6
void Logics_Timer_Internal_Work_MaxOn(Logics_Timer *t, uint8_t trigger, double now);        // 7

struct Logics_Pulser {
    LogicBlock *block;
    void *enabled;      // "Enabled" (BOOL)
    void *reset;        // "Reset" (BOOL)
    void *onIn;         // "OnPeriod" (DEC)
    void *offIn;        // "OffPeriod" (DEC)
    double onPeriod;    // seconds, at least 0.001
    double offPeriod;   // seconds, at least 0.001
    uint8_t state;      // "State"
    double timeToOn;    // "TimeToOn"
    double timeToOff;   // "TimeToOff"
    uint8_t started;    // the train has begun
    double nextSwitch;  // engine seconds of the next switch; 0 none yet
    uint8_t resetSeen;  // "Reset" was seen high
};

struct Logics_PWM {
    LogicBlock *block;
    void *duty;          // "Duty" (DEC), percent
    void *intervalIn;    // "Interval" (DEC)
    double interval;     // "Interval" constant, seconds (240)
    double minWidth;     // "MinWidth", seconds (1)
    uint8_t startMode;   // "StartMode": the first phase is on
    uint8_t output;      // "Output"
    double timeToNext;   // "TimeToNext"
    double phaseStart;   // engine seconds the phase began; below 0 not running
};

struct Logics_MinOnMinOff {
    LogicBlock *block;
    void *input;         // "Input" (BOOL)
    void *minOnIn;       // "MinOn" (DEC)
    void *minOffIn;      // "MinOff" (DEC)
    double minOn;        // seconds (60)
    double minOff;       // seconds (60)
    uint8_t output;      // "Output"
    uint8_t blocked;     // "Blocked"
    double time;         // "Time": seconds left of the hold
    uint8_t firstDone;   // the first wired pass has been seen
    double holdEnd;      // wall seconds since 1970; 0 no hold
};
