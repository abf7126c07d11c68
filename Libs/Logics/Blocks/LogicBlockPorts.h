// LogicBlockPorts: the table-driven look-ups and the common creation step of
// block types whose inputs and outputs are fields of their instance.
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
#include <cstring>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

struct LogicBlockPort {
    const char *type;  // value type text
    const char *name;
    size_t offset;     // of the slot or value in the instance
};

#define LOGIC_BLOCK_PORT(T, kind, name, field) {LogicBlock_##kind, name, offsetof(T, field)}

// The address of the field of that type text and name, or none.
template <size_t N>
void *LogicBlockPort_Find(const LogicBlockPort (&ports)[N], void *instance, const char *type, const char *name)
{
    for (const LogicBlockPort &p : ports) {
        if (strcmp(p.type, type) == 0 && strcmp(p.name, name) == 0)
            return static_cast<char *>(instance) + p.offset;
    }
    return nullptr;
}

// An output look-up: 1 with *out set, or 0.
template <size_t N>
int LogicBlockPort_Serve(const LogicBlockPort (&ports)[N], void *instance, const char *type, const char *name,
                         void **out)
{
    void *at = LogicBlockPort_Find(ports, instance, type, name);
    if (!at)
        return 0;
    *out = at;
    return 1;
}

// An input look-up: 1 with *slot set, or 0.
template <size_t N>
int LogicBlockPort_Serve(const LogicBlockPort (&ports)[N], void *instance, const char *type, const char *name,
                         void ***slot)
{
    void *at = LogicBlockPort_Find(ports, instance, type, name);
    if (!at)
        return 0;
    *slot = static_cast<void **>(at);
    return 1;
}

// Allocates a zeroed instance T (its first field the block record), fills
// the record's four operations and hands the instance out. None when out of
// memory.
template <class T>
T *LogicBlockPort_Make(LogicBlock *block, void **instance, LogicBlock_GetInputPtrFunction in,
                       LogicBlock_GetOutputPtrFunction out, LogicBlock_WorkFunction work,
                       LogicBlock_DisposeFunction dispose)
{
    T *t = static_cast<T *>(WAllocator_Calloc(sizeof(T)));
    if (!t)
        return nullptr;
    t->block = block;
    block->GetInputPtr = in;
    block->GetOutputPtr = out;
    block->Work = work;
    block->Dispose = dispose;
    *instance = t;
    return t;
}
