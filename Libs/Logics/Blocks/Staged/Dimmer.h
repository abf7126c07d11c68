// Dimmer: the push-button dimmer block (type 307).
//
// Logic layer. One push button switches on and off with a short press and
// dims while held (a second press within half the "Delay" after a short one
// turns the direction instead of toggling); "Toogle", "Up" and "Down" act as
// separate buttons, the Set* inputs force a level while true and
// "TempInput" sets a level for as long as it is true. The level moves over
// the span from minimum to maximum in "Speed" seconds and is kept within
// off value, minimum and maximum. Works on every pass; keeps no storage.
// The constructor is declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct LogicBlock;

struct Logics_Dimmer {
    LogicBlock *block;
    // input slots
    void *push, *toogle, *up, *down, *setMax, *setMin, *setLast, *setOff;
    void *setInput, *holdInput, *tempInput, *input, *maxValueIn, *minValueIn, *speedIn;
    // outputs
    double output;
    uint8_t active, atMax, atMin;
    double delayOut;
    // effective values of the pass
    double maxValue, minValue, offValue, speed, delay;
    // constants
    double constMax, constMin, constOff, constSpeed, constDelay;
    uint8_t directionDown;  // 1 down, 0 up
    double pressDeadline;  // 0 none
    double windowEnd;      // 0 none
    double waitEnd;        // 0 none
    double lastFade;       // 0 none
    double remembered;
    uint8_t toogleLatch, upLatch, downLatch, setInputLatch;
    uint8_t temporary;
};

int Logics_Dimmer_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_Dimmer_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_Dimmer_Work(void *instance, double now, int32_t tick);
void Logics_Dimmer_Dispose(void *instance);

// The steps of a pass, in the order Work calls them.
void Logics_Dimmer_WorkPush(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkToggle(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkUp(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkDown(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkSetMax(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkSetMin(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkSetLast(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkSetOff(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkSetInput(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkHoldInput(Logics_Dimmer *d, double now);
void Logics_Dimmer_WorkTempInput(Logics_Dimmer *d, double now);
// Moves the level by the span over the time since the last fade, down or
// up; the first step after the fade time was cleared only records the time.
void Logics_Dimmer_Fade(Logics_Dimmer *d, uint8_t down, double now);
