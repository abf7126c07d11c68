// Arithmetic: Math, If, Span, Min, Max and Constant, each serving its
// terminals from a table of rows (BlockTerminals.h).
#include "Libs/Logics/Blocks/Math/Arithmetic.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/BlockTerminals.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/WAllocator.h"

namespace {

// Short names for the type texts, to keep the table rows below readable.
constexpr const char *B = LogicBlock_BOOL;
constexpr const char *D = LogicBlock_DEC;
constexpr const char *S = LogicBlock_STRING;

// Rows of an input table point at the fields that hold a wired address, rows of an output table at
// the values themselves.
const BlockTerminal s_MathIn[] = {
    {D, "Input1", offsetof(Logics_Math, input1)},
    {D, "Input2", offsetof(Logics_Math, input2)},
};
const BlockTerminal s_MathOut[] = {
    {D, "Output", offsetof(Logics_Math, output)},
    {B, "Error", offsetof(Logics_Math, error)},
};

const BlockTerminal s_IfIn[] = {
    {D, "Input1", offsetof(Logics_If, input1)},
    {D, "Input2", offsetof(Logics_If, input2)},
};
const BlockTerminal s_IfOut[] = {{B, "Output", offsetof(Logics_If, output)}};

const BlockTerminal s_SpanIn[] = {
    {D, "Input", offsetof(Logics_Span, input)}, {D, "X1", offsetof(Logics_Span, x1)},
    {D, "X2", offsetof(Logics_Span, x2)},       {D, "Y1", offsetof(Logics_Span, y1)},
    {D, "Y2", offsetof(Logics_Span, y2)},
};
const BlockTerminal s_SpanOut[] = {{D, "Output", offsetof(Logics_Span, output)}};

// Min and Max share these two tables because both use the Logics_MinMax record.
const BlockTerminal s_MinMaxIn[] = {
    {D, "Input1", offsetof(Logics_MinMax, input1)},
    {D, "Input2", offsetof(Logics_MinMax, input2)},
};
const BlockTerminal s_MinMaxOut[] = {
    {D, "Output", offsetof(Logics_MinMax, output)},
    {B, "Selected", offsetof(Logics_MinMax, selected)},
};

// One constant text is offered in three readings, one for each value type.
const BlockTerminal s_ConstantOut[] = {
    {B, "Boolean", offsetof(Logics_Constant, boolean)},
    {D, "Decimal", offsetof(Logics_Constant, decimal)},
    {S, "String", offsetof(Logics_Constant, text)},
};

// The two operands of Math and If: the constants, replaced by wired inputs.
void ReadOperands(LogicBlock *block, double *a, double *b)
{
    (void)LogicBlock_GetConstant_WLDEC(block, "Input1", a);
    (void)LogicBlock_GetConstant_WLDEC(block, "Input2", b);
}

// An unknown type gives back the value passed as unchanged; Math passes its last output, which
// therefore stands. Types 5 to 9 use the first operand alone.
double Compute(uint32_t type, double a, double b, double unchanged)
{
    switch (type) {
    case 0:
        return a + b;
    case 1:
        return a - b;
    case 2:
        return a * b;
    case 3:
        // A zero on either side gives 0, so 5 / 0 is 0 and not infinity, and Math reports no error
        // for it.
        return a != 0 && b != 0 ? a / b : 0;
    case 4:
        // The remainder takes the sign of the first operand: -7 and 3 give -1.
        return a != 0 && b != 0 ? std::fmod(a, b) : 0;
    case 5:
        return std::fabs(a);
    case 6:
        return std::floor(a);
    case 7:
        return std::ceil(a);
    case 8:
        // The angle is in radians, here and for the cosine.
        return std::sin(a);
    case 9:
        return std::cos(a);
    default:
        return unchanged;
    }
}

void MinMaxWork(Logics_MinMax *m)
{
    // The factors apply to wired values and constants alike. For Min with inputs 4 and 5 and
    // factors 2 and 1, a is 8 and b is 5, so the output is 5 and "Selected" is 1. The constants
    // are not overwritten by what is read.
    const double a = m->factor1 * LogicBlock_ReadDec(m->input1, m->constant1);
    const double b = m->factor2 * LogicBlock_ReadDec(m->input2, m->constant2);
    // The comparison is strict, so equal operands select the second one, and so does a NaN on
    // either side.
    const bool first = m->max ? a > b : a < b;
    m->output = first ? a : b;
    m->selected = first ? 0 : 1;
}

// Takes the new record straight from the allocation, so the check for none here serves both
// constructors.
int MinMaxInitialize(Logics_MinMax *m, LogicBlock *block, uint8_t max, void **instance)
{
    if (!m)
        return -1;
    m->max = max;
    // The defaults must be set before the constants are read, since the results of those reads are
    // ignored.
    m->constant1 = m->constant2 = m->factor1 = m->factor2 = 1.0;
    (void)LogicBlock_GetConstant_WLDEC(block, "Input1", &m->constant1);
    (void)LogicBlock_GetConstant_WLDEC(block, "Input2", &m->constant2);
    (void)LogicBlock_GetConstant_WLDEC(block, "Factor1", &m->factor1);
    (void)LogicBlock_GetConstant_WLDEC(block, "Factor2", &m->factor2);
    *instance = m;
    return 0;
}

}  // namespace

BLOCK_TERMINALS_SERVE(Math, s_MathIn, s_MathOut)
BLOCK_TERMINALS_SERVE(If, s_IfIn, s_IfOut)
BLOCK_TERMINALS_SERVE(Span, s_SpanIn, s_SpanOut)
BLOCK_TERMINALS_SERVE(Min, s_MinMaxIn, s_MinMaxOut)
BLOCK_TERMINALS_SERVE(Max, s_MinMaxIn, s_MinMaxOut)

// ---- Math -----------------------------------------------------------------------------------

void Logics_Math_Work(void *instance, double, int32_t)
{
    Logics_Math *m = static_cast<Logics_Math *>(instance);
    // Each operand is stored back and serves as the next fallback. With constant 3 and a wired 7,
    // a becomes 7 and stays 7 if the input is later unwired; the constant does not return.
    m->a = LogicBlock_ReadDec(m->input1, m->a);
    m->b = LogicBlock_ReadDec(m->input2, m->b);
    m->output = Compute(m->type, m->a, m->b, m->output);
    // Only NaN counts as an error, for example the sine of an infinite operand; an infinite output
    // leaves the flag at 0.
    m->error = std::isnan(m->output) ? 1 : 0;
}

void Logics_Math_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_Math_Initialize(LogicBlock *block, void **instance)
{
    Logics_Math *m = BLOCK_TERMINALS_NEW(Logics_Math, Math);
    if (!m)
        return -1;
    (void)LogicBlock_GetConstant_ENUM(block, "Type", &m->type);
    // The constants are only the starting operands; Work replaces them with wired values.
    ReadOperands(block, &m->a, &m->b);
    *instance = m;
    return 0;
}

// ---- If -------------------------------------------------------------------------------------

void Logics_If_Work(void *instance, double, int32_t)
{
    Logics_If *c = static_cast<Logics_If *>(instance);
    // As in Math, the value read is kept and becomes the fallback for the next pass.
    c->a = LogicBlock_ReadDec(c->input1, c->a);
    c->b = LogicBlock_ReadDec(c->input2, c->b);
    switch (c->type) {
    case 0:
        // An exact comparison of doubles: 0.1 + 0.2 does not equal 0.3. With a NaN operand all
        // five comparisons give 0.
        c->output = c->a == c->b;
        break;
    case 1:
        c->output = c->a > c->b;
        break;
    case 2:
        c->output = c->a < c->b;
        break;
    case 3:
        c->output = c->a >= c->b;
        break;
    case 4:
        c->output = c->a <= c->b;
        break;
    // An unknown type leaves the output as it was.
    default:
        break;
    }
}

void Logics_If_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_If_Initialize(LogicBlock *block, void **instance)
{
    Logics_If *c = BLOCK_TERMINALS_NEW(Logics_If, If);
    if (!c)
        return -1;
    (void)LogicBlock_GetConstant_ENUM(block, "Type", &c->type);
    ReadOperands(block, &c->a, &c->b);
    *instance = c;
    return 0;
}

// ---- Span -----------------------------------------------------------------------------------

void Logics_Span_Work(void *instance, double, int32_t)
{
    Logics_Span *s = static_cast<Logics_Span *>(instance);
    // Without a wired "Input" the output holds its value, and the end points are not refreshed
    // either.
    if (!s->input)
        return;
    // The end points can be wired too; the last value read is kept as the fallback, in place of
    // the constant.
    s->pointX1 = LogicBlock_ReadDec(s->x1, s->pointX1);
    s->pointX2 = LogicBlock_ReadDec(s->x2, s->pointX2);
    s->pointY1 = LogicBlock_ReadDec(s->y1, s->pointY1);
    s->pointY2 = LogicBlock_ReadDec(s->y2, s->pointY2);
    const double v = LogicBlock_ReadDec(s->input, 0);
    // With X 0 to 10 and Y 20 to 40, an input of 2.5 gives 20 * 2.5 / 10 + 20 = 25. An input of 12
    // gives 40 when Y2 is clamped, and 12 itself when it is not. The test for equal X values keeps
    // the last branch from dividing by zero.
    const double x1 = s->pointX1, x2 = s->pointX2, y1 = s->pointY1, y2 = s->pointY2;
    // No extrapolation: outside the range (and on a range of one point)
    // the output is the end value or the input itself. With X1 above X2 the
    // two ends alone decide.
    if (v < x1)
        s->output = s->y1Clamp ? y1 : v;
    else if (v > x2)
        s->output = s->y2Clamp ? y2 : v;
    else if (x2 - x1 == 0)
        s->output = s->y1Clamp ? y1 : v;
    else
        s->output = (y2 - y1) * (v - x1) / (x2 - x1) + y1;
}

void Logics_Span_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_Span_Initialize(LogicBlock *block, void **instance)
{
    Logics_Span *s = BLOCK_TERMINALS_NEW(Logics_Span, Span);
    if (!s)
        return -1;
    (void)LogicBlock_GetConstant_WLDEC(block, "X1", &s->pointX1);
    (void)LogicBlock_GetConstant_WLDEC(block, "X2", &s->pointX2);
    (void)LogicBlock_GetConstant_WLDEC(block, "Y1", &s->pointY1);
    (void)LogicBlock_GetConstant_WLDEC(block, "Y2", &s->pointY2);
    // Both ends are clamped unless a constant says otherwise, so this has to precede the two
    // reads.
    s->y1Clamp = s->y2Clamp = 1;
    (void)LogicBlock_GetConstant_BOOL(block, "Y1Clamp", &s->y1Clamp);
    (void)LogicBlock_GetConstant_BOOL(block, "Y2Clamp", &s->y2Clamp);
    *instance = s;
    return 0;
}

// ---- Min and Max ----------------------------------------------------------------------------

void Logics_Min_Work(void *instance, double, int32_t)
{
    // Min and Max run the same step; the max flag set by the constructor decides the direction of
    // the comparison.
    MinMaxWork(static_cast<Logics_MinMax *>(instance));
}

void Logics_Max_Work(void *instance, double, int32_t)
{
    MinMaxWork(static_cast<Logics_MinMax *>(instance));
}

void Logics_Min_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

void Logics_Max_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_Min_Initialize(LogicBlock *block, void **instance)
{
    return MinMaxInitialize(BLOCK_TERMINALS_NEW(Logics_MinMax, Min), block, 0, instance);
}

int Logics_Max_Initialize(LogicBlock *block, void **instance)
{
    return MinMaxInitialize(BLOCK_TERMINALS_NEW(Logics_MinMax, Max), block, 1, instance);
}

// ---- Constant -------------------------------------------------------------------------------

int Logics_Constant_GetInputPtr(void *, const char *, const char *, void ***)
{
    // The block has no inputs, so no name can be wired.
    return 0;
}

int Logics_Constant_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return BlockTerminals_Serve(instance, s_ConstantOut, type, name, out);
}

void Logics_Constant_Dispose(void *instance)
{
    // The constructor also calls this when preparing the text fails, so it has to cope with a text
    // that was not fully set up. The text goes before the record that contains it.
    Logics_Constant *c = static_cast<Logics_Constant *>(instance);
    wString_Dispose(&c->text);
    WAllocator_Free(c);
}

// The outputs are set here once; the block has no work step.
int Logics_Constant_Initialize(LogicBlock *block, void **instance)
{
    Logics_Constant *c = static_cast<Logics_Constant *>(BlockTerminals_NewInstance(
        block, sizeof(Logics_Constant), Logics_Constant_GetInputPtr, Logics_Constant_GetOutputPtr, nullptr,
        Logics_Constant_Dispose));
    if (!c)
        return -1;
    const char *value = "";
    (void)LogicBlock_GetConstant_STRING(block, "Value", &value);
    // The text is initialised before it is set, and a failure of either step gives up the whole
    // block, with *instance left untouched.
    if (wString_Initialize(&c->text, 16) != 0 || wString_Set(&c->text, value) != 0) {
        Logics_Constant_Dispose(c);
        return -1;
    }
    // Only these three spellings are true; "1" and "tRUE" give 0.
    c->boolean = strcmp(value, "true") == 0 || strcmp(value, "True") == 0 || strcmp(value, "TRUE") == 0;
    // sscanf takes a leading number and ignores what follows: "21.5 C" gives 21.5, while "true"
    // gives 0.
    if (sscanf(value, "%lf", &c->decimal) != 1)
        c->decimal = 0;
    *instance = c;
    return 0;
}
