// Gates: the boolean gates of the block library, AND (type 201), OR (202),
// XOR (203) and NOT (204).
//
// Logic layer. Each gate works on every pass and keeps no storage. The
// two-input gates read "Input1" and "Input2" (an unwired input reads false),
// may invert either input ("InvertInput1", "InvertInput2", applied after the
// unwired rule) and their result ("InvertOutput"). NOT gives true only for a
// wired input that is not true. True is the byte 1; any other byte is false.
// Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct LogicBlock;

// AND, OR and XOR.
struct Logics_Gate {
    LogicBlock *block;
    void *input1;  // "Input1" (BOOL) or none
    void *input2;  // "Input2" (BOOL) or none
    uint8_t output;
    uint8_t invertInput1;
    uint8_t invertInput2;
    uint8_t invertOutput;
    uint8_t op;  // which gate; set by the constructor
};

typedef Logics_Gate Logics_AND;
typedef Logics_Gate Logics_OR;
typedef Logics_Gate Logics_XOR;

struct Logics_NOT {
    LogicBlock *block;
    void *input;  // "Input" (BOOL) or none
    uint8_t output;
};

// ---- operations (constructors in LogicBlockTypes.h; 0, or -1 without memory) -----------------

int Logics_AND_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_AND_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_AND_Work(void *instance, double now, int32_t tick);
void Logics_AND_Dispose(void *instance);

int Logics_OR_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_OR_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_OR_Work(void *instance, double now, int32_t tick);
void Logics_OR_Dispose(void *instance);

int Logics_XOR_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_XOR_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_XOR_Work(void *instance, double now, int32_t tick);
void Logics_XOR_Dispose(void *instance);

int Logics_NOT_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_NOT_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_NOT_Work(void *instance, double now, int32_t tick);
void Logics_NOT_Dispose(void *instance);
