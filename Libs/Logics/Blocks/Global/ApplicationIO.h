// ApplicationIO: the application input and output blocks, which connect a
// logic application to the points of its virtual device and to the page
// that contains it.
//
// Logic layer. Six blocks, each holding one value of one kind: BooleanInput
// (type 2), BooleanOutput (3), DecimalInput (4), DecimalOutput (5),
// StringInput (6) and StringOutput (7). With a "Scope" of 3 to 5, in an
// application that has a device, an input block makes an input point and an
// output block an output point of that device: the input block follows its
// point (a value written to the point reaches the block's "Output" on its
// next pass), the output block gives its point every value its "Input"
// brings. Scopes 0 and 2 make no point: the block is a terminal that an
// inline-page block (InlinePage.h) offers, by its constant "Name", to the
// application around the page, or a plain holder of a value. Scope 1 on an
// input block serves, in place of its own value, the value of the output
// block of the same kind whose uuid equals the block's "link". Scope 6 and
// above, or one that is not a number, counts as 0.
//
// Constants: "Scope", "Name" (default "NoName"), "Description",
// "ExposeToMCP", "LogInterval" (seconds, 0 not logged), "Value" (inputs: the
// point's initial value), "Pulse" (BooleanInput: a pulse point), "Unit"
// (DecimalInput and DecimalOutput). Every block works on every pass and keeps
// no storage. Log tags: the block names, for the link.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/uuid.h"
#include "Libs/wString.h"

struct LogicBlock;
struct VirtualPoint;

// The value of a terminal; the field of its kind is the one in use.
struct Logics_TerminalValue {
    uint8_t boolean;  // BOOL: 1 true, 0 false
    double number;    // DEC
    wString text;     // STRING; initialised for the string blocks only
};

// BooleanInput, DecimalInput and StringInput.
struct Logics_ApplicationInput {
    LogicBlock *block;
    void *input;                 // wired by an inline page to a producer around it, or none
    Logics_TerminalValue value;  // the block's "Output"
    uint8_t error;               // the link could not be resolved: the block stands still
    uint32_t scope;              // 0 to 5
    LogicBlock *linked;          // the resolved link target, or none
    struct uuid link;            // from "link"; all zero without one
    VirtualPoint *point;         // the block's input point, or none
    uint8_t kind;                // Logics_Terminal_*
};

// BooleanOutput, DecimalOutput and StringOutput.
struct Logics_ApplicationOutput {
    LogicBlock *block;
    void *input;                 // "Input", or none
    Logics_TerminalValue value;  // the last value taken from "Input"; served as "Value"
    uint32_t scope;              // 0 to 5
    VirtualPoint *point;         // the block's output point, or none
    uint8_t kind;                // Logics_Terminal_*
};

typedef Logics_ApplicationInput Logics_BooleanInput;
typedef Logics_ApplicationInput Logics_DecimalInput;
typedef Logics_ApplicationInput Logics_StringInput;
typedef Logics_ApplicationOutput Logics_BooleanOutput;
typedef Logics_ApplicationOutput Logics_DecimalOutput;
typedef Logics_ApplicationOutput Logics_StringOutput;

enum : uint8_t {
    Logics_Terminal_Bool = 0,
    Logics_Terminal_Dec = 1,
    Logics_Terminal_Text = 2,
};

// Type ids of the terminals of each kind (the table in LogicBlockTypes.h).
uint32_t Logics_Terminal_InputType(uint8_t kind);
uint32_t Logics_Terminal_OutputType(uint8_t kind);
// The kind of a value type text ("BOOL", "DEC", "STRING"); -1 for any other.
int Logics_Terminal_KindOf(const char *type);
// The address of the value of the kind inside a terminal's value.
void *Logics_Terminal_ValueAddress(Logics_TerminalValue *value, uint8_t kind);

// The definition of the point a terminal block of the kind makes (output 1
// for the output blocks), built from its constants: a new object for
// VirtualDevice_CreatePoint, or none without memory.
json_t *Logics_Terminal_PointDefinition(const LogicBlock *block, uint8_t kind, uint8_t output);

// ---- the blocks' operations (constructors in LogicBlockTypes.h) ------------------------------
// Constructors return 0, or -1 without memory; a point that cannot be made is
// no failure (the block then has none).

int Logics_BooleanInput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_BooleanInput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_BooleanInput_Work(void *instance, double now, int32_t tick);
void Logics_BooleanInput_Dispose(void *instance);

int Logics_DecimalInput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_DecimalInput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_DecimalInput_Work(void *instance, double now, int32_t tick);
void Logics_DecimalInput_Dispose(void *instance);

int Logics_StringInput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_StringInput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_StringInput_Work(void *instance, double now, int32_t tick);
void Logics_StringInput_Dispose(void *instance);

int Logics_BooleanOutput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_BooleanOutput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_BooleanOutput_Work(void *instance, double now, int32_t tick);
void Logics_BooleanOutput_Dispose(void *instance);

int Logics_DecimalOutput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_DecimalOutput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_DecimalOutput_Work(void *instance, double now, int32_t tick);
void Logics_DecimalOutput_Dispose(void *instance);

int Logics_StringOutput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_StringOutput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_StringOutput_Work(void *instance, double now, int32_t tick);
void Logics_StringOutput_Dispose(void *instance);
