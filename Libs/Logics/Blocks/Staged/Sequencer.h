// Sequencer: the staged output blocks. Sequencer (type 310) switches up to
// six stages on thresholds of one demand value, with minimum on and off
// times and shared delays between switch-ons and between switch-offs;
// BinarySequencer (306) drives up to four binary-weighted stages (1, 2, 4
// and 8 parts) whose sum approximates a percentage.
//
// Logic layer. Both work on every pass and keep no storage. The binary
// sequencer switches every stage off for a demand below 0 or one that is no
// number. Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct LogicBlock;

constexpr int Logics_Sequencer_Stages = 6;

struct Logics_Sequencer {
    LogicBlock *block;
    void *enable;
    void *input;
    uint8_t enabled;
    uint8_t stage[Logics_Sequencer_Stages];
    double stageCount;
    double minOn, minOff, stageDelayOn, stageDelayOff;
    double on[Logics_Sequencer_Stages];
    double off[Logics_Sequencer_Stages];
    double nextOn, nextOff;  // shared by all stages; 0 at creation
    uint8_t mode[Logics_Sequencer_Stages];
    double holdUntil[Logics_Sequencer_Stages];
};

// The mode of a stage with these thresholds: 1 rising (ON > OFF), 2 falling
// (ON < OFF), 0 unused (equal).
uint8_t Logics_Sequencer_GetMode(double on, double off);
// One stage's step with the demand x at now.
void Logics_Sequencer_SetState(Logics_Sequencer *s, int stage, double x, double now);
