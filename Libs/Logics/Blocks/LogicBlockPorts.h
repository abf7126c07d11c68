// LogicBlockPorts: the port-table spelling of BlockTerminals for block types
// whose inputs and outputs are fields of their instance; the look-ups and the
// instance maker are BlockTerminals' own.
//
// Logic layer. A type lists its inputs and outputs as (type text, name,
// field offset) rows; the look-ups compare both texts exactly and hand out
// the field's address. The instance's first field is its block record.
//
//   const LogicBlockPort kIn[] = {LOGIC_BLOCK_PORT(Mine, BOOL, "Input", input)};
//   int Logics_Mine_GetInputPtr(void *i, const char *type, const char *name, void ***slot)
//   {
//       return LogicBlockPort_Serve(kIn, i, type, name, slot);
//   }
#pragma once

#include <cstddef>

#include "Libs/Logics/Blocks/BlockTerminals.h"
#include "Libs/Logics/LogicBlock.h"

using LogicBlockPort = BlockTerminal;

#define LOGIC_BLOCK_PORT(T, kind, name, field) {LogicBlock_##kind, name, offsetof(T, field)}

// An output look-up: 1 with *out set, or 0.
template <size_t N>
int LogicBlockPort_Serve(const LogicBlockPort (&ports)[N], void *instance, const char *type, const char *name,
                         void **out)
{
    return BlockTerminals_Serve(instance, ports, type, name, out);
}

// An input look-up: 1 with *slot set, or 0.
template <size_t N>
int LogicBlockPort_Serve(const LogicBlockPort (&ports)[N], void *instance, const char *type, const char *name,
                         void ***slot)
{
    return BlockTerminals_ServeSlot(instance, ports, type, name, slot);
}

// A zeroed instance T (its first field the block record) with the record's
// four operations filled, handed out in *instance. None when out of memory.
template <class T>
T *LogicBlockPort_Make(LogicBlock *block, void **instance, LogicBlock_GetInputPtrFunction in,
                       LogicBlock_GetOutputPtrFunction out, LogicBlock_WorkFunction work,
                       LogicBlock_DisposeFunction dispose)
{
    T *t = static_cast<T *>(BlockTerminals_NewInstance(block, sizeof(T), in, out, work, dispose));
    if (t)
        *instance = t;
    return t;
}
