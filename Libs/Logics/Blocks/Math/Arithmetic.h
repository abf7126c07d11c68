// Arithmetic: the number blocks of the block library that compute and pick.
//
// Logic layer. Math (type 701) applies one of ten operations ("Type" 0 to
// 9: + - x /, remainder, abs, floor, ceil, sin, cos) to its operands and
// flags a NaN result on "Error"; the division and the remainder give 0 when
// an operand is 0. If (702) compares two numbers ("Type" 0 to 4: = > < >=
// <=). Span (703) maps "Input" onto the line through (X1, Y1) and (X2, Y2)
// without extrapolating. Min (704) and Max (705) choose between two
// weighted operands; ties and NaN choose operand 2. Constant (708) offers
// its "Value" text as a truth value, a number and a text, and never works.
// Operands come from the wired inputs, else from the constants of the same
// names (a wired input replaces the kept operand on every pass). No block
// keeps storage. Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

#include "Libs/wString.h"

struct LogicBlock;

struct Logics_Math {
    LogicBlock *block;
    void *input1;   // "Input1" (DEC) or none
    void *input2;   // "Input2" (DEC) or none
    uint32_t type;  // the operation
    double a;       // the constant "Input1", then the input's last value
    double b;
    double output;
    uint8_t error;  // the output is NaN
};

struct Logics_If {
    LogicBlock *block;
    void *input1;
    void *input2;
    uint32_t type;  // the comparison; above 4 the output holds
    double a;
    double b;
    uint8_t output;
};

struct Logics_Span {
    LogicBlock *block;
    void *input;  // "Input": nothing happens while unwired
    void *x1;     // "X1", "X2", "Y1", "Y2": replace the kept points while wired
    void *x2;
    void *y1;
    void *y2;
    double pointX1;
    double pointX2;
    double pointY1;
    double pointY2;
    uint8_t y1Clamp;  // below X1: Y1 (else the input itself)
    uint8_t y2Clamp;  // above X2: Y2 (else the input itself)
    double output;
};

// Min and Max.
struct Logics_MinMax {
    LogicBlock *block;
    void *input1;
    void *input2;
    double constant1;  // operands of unwired inputs (1.0 each)
    double constant2;
    double factor1;    // weights (1.0 each)
    double factor2;
    double output;
    uint8_t selected;  // 1: operand 2 chosen
    uint8_t max;       // set by the constructor: Max, else Min
};

typedef Logics_MinMax Logics_Min;
typedef Logics_MinMax Logics_Max;

struct Logics_Constant {
    LogicBlock *block;
    uint8_t boolean;  // "Boolean"
    double decimal;   // "Decimal"
    wString text;     // "String"
};

// ---- operations (constructors in LogicBlockTypes.h; 0, or -1 without memory) -----------------

#define LOGICS_ARITHMETIC_OPERATIONS(Name)                                                           \
    int Logics_##Name##_GetInputPtr(void *instance, const char *type, const char *name, void ***slot); \
    int Logics_##Name##_GetOutputPtr(void *instance, const char *type, const char *name, void **out);  \
    void Logics_##Name##_Dispose(void *instance);

LOGICS_ARITHMETIC_OPERATIONS(Math)
LOGICS_ARITHMETIC_OPERATIONS(If)
LOGICS_ARITHMETIC_OPERATIONS(Span)
LOGICS_ARITHMETIC_OPERATIONS(Min)
LOGICS_ARITHMETIC_OPERATIONS(Max)
LOGICS_ARITHMETIC_OPERATIONS(Constant)

#undef LOGICS_ARITHMETIC_OPERATIONS

void Logics_Math_Work(void *instance, double now, int32_t tick);
void Logics_If_Work(void *instance, double now, int32_t tick);
void Logics_Span_Work(void *instance, double now, int32_t tick);
void Logics_Min_Work(void *instance, double now, int32_t tick);
void Logics_Max_Work(void *instance, double now, int32_t tick);
// Constant has no work step.
