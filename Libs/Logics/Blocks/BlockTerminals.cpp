// BlockTerminals: the table look-up and the instance maker of the simple
// block types.
#include "Libs/Logics/Blocks/BlockTerminals.h"

#include <cstring>

#include "Libs/WAllocator.h"

// Finds terminals by comparing type and name with each table row and adding the row's offset to
// the instance address; a miss or a null argument returns 0 and leaves *out untouched. The maker
// below it builds the zeroed instances those offsets refer to.
int BlockTerminals_Serve(void *instance, const BlockTerminal *table, size_t count, const char *type,
                         const char *name, void **out)
{
    if (!instance || !type || !name || !out)
        return 0;
    for (size_t i = 0; i < count; i++)
        if (strcmp(type, table[i].type) == 0 && strcmp(name, table[i].name) == 0) {
            *out = static_cast<char *>(instance) + table[i].offset;
            return 1;
        }
    return 0;
}

// The block pointer is written at offset 0, so an instance struct must have its LogicBlock pointer
// as first member. The caller stores the returned pointer in its own *instance.
void *BlockTerminals_NewInstance(LogicBlock *block, size_t size, LogicBlock_GetInputPtrFunction getInput,
                                 LogicBlock_GetOutputPtrFunction getOutput, LogicBlock_WorkFunction work,
                                 LogicBlock_DisposeFunction dispose)
{
    void *instance = WAllocator_Calloc(size);
    if (!instance)
        return nullptr;
    *static_cast<LogicBlock **>(instance) = block;
    block->GetInputPtr = getInput;
    block->GetOutputPtr = getOutput;
    block->Work = work;
    block->Dispose = dispose;
    return instance;
}
