// Staging: blocks that drive equipment over time: the multi-stage sequencer
// (type 610) with up to eight timed stages and a pause between them, the
// three-point actuator positioner (607) that models its actuator's position
// from the running time of an increase and a decrease contact, and the
// running-time counter (611).
//
// Logic layer. All three work on every pass and count the engine's
// monotonic seconds. The counter keeps its count in block storage ("time")
// when "Persistent" is true, written with the periodic storage save.
// Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct LogicBlock;

constexpr int kMultiStageStages = 8;

struct Logics_MultiStage {
    LogicBlock *block;
    void *enabled;                            // "Enabled" (BOOL)
    void *pause;                              // "Pause" (BOOL)
    void *nextStage;                          // "NextStage" (BOOL)
    void *inhibit;                            // "Inhibit" (BOOL)
    void *forceStage;                         // "ForceStage" (DEC)
    void *stageTimeIn[kMultiStageStages];     // "Stage%iTime" (DEC)
    double delay;                             // "Delay", seconds (1)
    double stageTime[kMultiStageStages];      // kept stage times (10 each)
    uint8_t active;                           // "Active"
    double currentStage;                      // "CurrentStage"
    double timeToNext;                        // "TimeToNext"
    uint8_t stage[kMultiStageStages];         // "Stage%i"
    int index;                                // current stage 0 to 7, -1 none
    double stageEnd;                          // 0: not started
    double delayEnd;                          // 0: no pause running
    double lastPass;
    uint8_t nextSeen;                         // "NextStage" was seen high
};

struct Logics_IncreaseDecrease {
    LogicBlock *block;
    void *input;          // "Input" (DEC): the wanted position
    void *disable;        // "Disable" (BOOL)
    double time;          // running time from Min to Max (120)
    double max;           // 100
    double min;           // 0
    double edges;         // 0.2
    double deadZone;      // 0.2
    double position;      // "Position"
    uint8_t increase;     // "Increase"
    uint8_t decrease;     // "Decrease"
    double startup;       // "Startup": seconds left of the run towards Min
    double lastPass;      // 0 none
    uint8_t moving;
    double startupEnd;    // 0 not begun, > 0 running until then, -1 done
};

struct Logics_TimeCounter {
    LogicBlock *block;
    void *active;         // "Active" (BOOL)
    void *reset;          // "Reset" (BOOL)
    uint8_t persistent;   // "Persistent" (true)
    double time;          // "Time": counted seconds
    double lastPass;      // 0 none
};
