// Gates: one core for the three two-input gates, selected by the op byte,
// and the NOT gate; terminals are served from tables (BlockTerminals.h).
#include "Libs/Logics/Blocks/Boolean/Gates.h"

#include <cstddef>

#include "Libs/Logics/Blocks/BlockTerminals.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/WAllocator.h"

namespace {

enum : uint8_t { kAnd, kOr, kXor };

constexpr const char *B = LogicBlock_BOOL;

const BlockTerminal s_GateIn[] = {
    {B, "Input1", offsetof(Logics_Gate, input1)},
    {B, "Input2", offsetof(Logics_Gate, input2)},
};
const BlockTerminal s_GateOut[] = {{B, "Output", offsetof(Logics_Gate, output)}};
const BlockTerminal s_NotIn[] = {{B, "Input", offsetof(Logics_NOT, input)}};
const BlockTerminal s_NotOut[] = {{B, "Output", offsetof(Logics_NOT, output)}};

// Inversion of an input: 0 becomes 1, anything else 0.
uint8_t InvertInput(uint8_t v)
{
    return v == 0 ? 1 : 0;
}

void GateWork(void *instance)
{
    Logics_Gate *g = static_cast<Logics_Gate *>(instance);
    // An unwired input reads false before its inversion, so an unwired
    // inverted input counts as true.
    uint8_t a = LogicBlock_ReadBool(g->input1, 0);
    uint8_t b = LogicBlock_ReadBool(g->input2, 0);
    if (g->invertInput1)
        a = InvertInput(a);
    if (g->invertInput2)
        b = InvertInput(b);
    uint8_t r = 0;
    switch (g->op) {
    case kAnd:
        r = a == 1 && b == 1;
        break;
    case kOr:
        r = a == 1 || b == 1;
        break;
    default:
        r = a != b;  // the bytes themselves
        break;
    }
    g->output = g->invertOutput ? InvertInput(r) : r;
}

int GateInitialize(Logics_Gate *g, LogicBlock *block, uint8_t op, void **instance)
{
    if (!g)
        return -1;
    g->op = op;
    (void)LogicBlock_GetConstant_BOOL(block, "InvertInput1", &g->invertInput1);
    (void)LogicBlock_GetConstant_BOOL(block, "InvertInput2", &g->invertInput2);
    (void)LogicBlock_GetConstant_BOOL(block, "InvertOutput", &g->invertOutput);
    *instance = g;
    return 0;
}

}  // namespace

#define LOGICS_GATE(Name, op)                                                                  \
    BLOCK_TERMINALS_SERVE(Name, s_GateIn, s_GateOut)                                           \
    void Logics_##Name##_Work(void *instance, double, int32_t) { GateWork(instance); }         \
    void Logics_##Name##_Dispose(void *instance) { WAllocator_Free(instance); }                \
    int Logics_##Name##_Initialize(LogicBlock *block, void **instance)                         \
    {                                                                                          \
        return GateInitialize(BLOCK_TERMINALS_NEW(Logics_Gate, Name), block, op, instance);    \
    }

LOGICS_GATE(AND, kAnd)
LOGICS_GATE(OR, kOr)
LOGICS_GATE(XOR, kXor)

// ---- NOT ------------------------------------------------------------------------------------

BLOCK_TERMINALS_SERVE(NOT, s_NotIn, s_NotOut)

// An unwired input gives false, not true; any byte but 1 gives true.
void Logics_NOT_Work(void *instance, double, int32_t)
{
    Logics_NOT *n = static_cast<Logics_NOT *>(instance);
    n->output = n->input && LogicBlock_ReadBool(n->input, 0) != 1 ? 1 : 0;
}

void Logics_NOT_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_NOT_Initialize(LogicBlock *block, void **instance)
{
    Logics_NOT *n = BLOCK_TERMINALS_NEW(Logics_NOT, NOT);
    if (!n)
        return -1;
    *instance = n;
    return 0;
}
