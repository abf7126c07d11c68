// BlockTerminals: what the simple block types share: serving their inputs and
// outputs from a table of (type text, name, offset) rows, and making an
// instance with its block record's operations filled.
//
// Logic layer, under the block groups. Names and type texts are compared
// exactly (case-sensitive), as wiring expects.
#pragma once

#include <cstddef>

#include "Libs/Logics/LogicBlock.h"

// One input slot or output value of an instance.
struct BlockTerminal {
    const char *type;  // value type text ("BOOL", "DEC", "STRING")
    const char *name;
    size_t offset;     // of the slot or value inside the instance
};

// The address of the row of that type text and name inside the instance in
// *out. Returns 1 served, 0 no such row.
int BlockTerminals_Serve(void *instance, const BlockTerminal *table, size_t count, const char *type,
                         const char *name, void **out);

template <size_t N>
int BlockTerminals_Serve(void *instance, const BlockTerminal (&table)[N], const char *type, const char *name,
                         void **out)
{
    return BlockTerminals_Serve(instance, table, N, type, name, out);
}

// The same for input slots: *slot receives the slot's address.
template <size_t N>
int BlockTerminals_ServeSlot(void *instance, const BlockTerminal (&table)[N], const char *type, const char *name,
                             void ***slot)
{
    void *at = nullptr;
    if (!BlockTerminals_Serve(instance, table, N, type, name, &at))
        return 0;
    *slot = static_cast<void **>(at);
    return 1;
}

// A zeroed instance of the size whose first field is the block record,
// which gets the operations (work may be none: the engine then never runs
// the block). Returns the instance, or none without memory (the record is
// then unchanged).
void *BlockTerminals_NewInstance(LogicBlock *block, size_t size, LogicBlock_GetInputPtrFunction getInput,
                                 LogicBlock_GetOutputPtrFunction getOutput, LogicBlock_WorkFunction work,
                                 LogicBlock_DisposeFunction dispose);

// The instance of a block type named Name, with its Logics_<Name>_ operations.
#define BLOCK_TERMINALS_NEW(T, Name)                                                                   \
    static_cast<T *>(BlockTerminals_NewInstance(block, sizeof(T), Logics_##Name##_GetInputPtr,         \
                                                Logics_##Name##_GetOutputPtr, Logics_##Name##_Work,    \
                                                Logics_##Name##_Dispose))

// Logics_<Name>_GetInputPtr and _GetOutputPtr served from the two tables.
#define BLOCK_TERMINALS_SERVE(Name, inputs, outputs)                                                 \
    int Logics_##Name##_GetInputPtr(void *instance, const char *type, const char *name, void ***slot) \
    {                                                                                                \
        return BlockTerminals_ServeSlot(instance, inputs, type, name, slot);                         \
    }                                                                                                \
    int Logics_##Name##_GetOutputPtr(void *instance, const char *type, const char *name, void **out) \
    {                                                                                                \
        return BlockTerminals_Serve(instance, outputs, type, name, out);                             \
    }
