// Switching: blocks that turn buttons, selections and modes into values.
//
// Logic layer. ToggleSwitch (type 301) toggles its state on a press that
// lasts at least "MinTime" seconds and is released before the next toggle;
// DecimalSelector (302) and StringSelector (303) pick one of two values by
// "Select"; Inverter (304) inverts a wired input and holds while unwired;
// OnOff (308) is set by "On", cleared by "Off" and toggled by each rising
// "Trigger"; 16Bitstate (309) shows sixteen bits as a text of "0" and "1"
// separated by commas; Hand0Auto (311) chooses hand, off or auto from
// overrides, selections and what is left unwired. All work on every pass.
// ToggleSwitch and OnOff keep their state in block storage under "output"
// (a JSON boolean), written with the block's ordinary storage rule.
// Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

#include "Libs/wString.h"

struct LogicBlock;

struct Logics_ToggleSwitch {
    LogicBlock *block;
    void *input;           // "Input" (BOOL) or none
    uint8_t output;        // state, inverted by InvertOutput
    double minTime;        // seconds a press must last ("MinTime", 0.1)
    uint8_t invertInput;
    uint8_t invertOutput;
    uint8_t latch;         // set after a toggle until the input is released
    double pending;        // when the held press toggles; 0 no press pending
    uint8_t state;         // the switch state, stored as "output"
};

struct Logics_DecimalSelector {
    LogicBlock *block;
    void *select;  // "Select" (BOOL)
    void *input1;  // "Input1" (DEC)
    void *input2;  // "Input2" (DEC)
    double output;
    double value1;  // the constant "Input1", then the last value the input gave
    double value2;
};

struct Logics_StringSelector {
    LogicBlock *block;
    void *select;  // "Select" (BOOL)
    void *input1;  // "Input1" (STRING)
    void *input2;  // "Input2" (STRING)
    wString output;
    wString text1;  // the constant "Input1"
    wString text2;  // the constant "Input2"
};

struct Logics_Inverter {
    LogicBlock *block;
    void *input;
    uint8_t output;
};

struct Logics_OnOff {
    LogicBlock *block;
    void *on;
    void *off;
    void *trigger;
    uint8_t output;  // stored as "output"
    uint8_t latch;   // set while "Trigger" stays true
};

struct Logics_16Bitstate {
    LogicBlock *block;
    void *bits[16];  // "Bit1" to "Bit16"
    wString output;  // "1" or "0" per bit from Bit1, comma-separated
    uint16_t word;   // the last word shown
};

struct Logics_Hand0Auto {
    LogicBlock *block;
    void *handInput;
    void *offInput;
    void *autoInput;
    void *handOverride;
    void *offOverride;
    void *autoOverride;
    void *overrideValue;  // DEC
    uint8_t hand;
    uint8_t off;
    uint8_t autoMode;     // "Auto"
    uint8_t overriden;    // "Overriden": an override decided
    double value;         // "Value": 0 hand, 1 off, 2 auto, or the override number
};

// ---- operations (constructors in LogicBlockTypes.h; 0, or -1 without memory) -----------------

#define LOGICS_SWITCHING_OPERATIONS(Name)                                                            \
    int Logics_##Name##_GetInputPtr(void *instance, const char *type, const char *name, void ***slot); \
    int Logics_##Name##_GetOutputPtr(void *instance, const char *type, const char *name, void **out);  \
    void Logics_##Name##_Work(void *instance, double now, int32_t tick);                              \
    void Logics_##Name##_Dispose(void *instance);

LOGICS_SWITCHING_OPERATIONS(ToggleSwitch)
LOGICS_SWITCHING_OPERATIONS(DecimalSelector)
LOGICS_SWITCHING_OPERATIONS(StringSelector)
LOGICS_SWITCHING_OPERATIONS(Inverter)
LOGICS_SWITCHING_OPERATIONS(OnOff)
LOGICS_SWITCHING_OPERATIONS(16Bitstate)
LOGICS_SWITCHING_OPERATIONS(Hand0Auto)

#undef LOGICS_SWITCHING_OPERATIONS
