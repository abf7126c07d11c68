// BlockValues: how the timing and regulation blocks read their constants and
// inputs: a number constant with its default, a number input that replaces a
// kept value only with a number, and a truth input that counts only while
// wired and 1.
//
// Logic layer, under the block groups. Inline; no state.
#pragma once

#include <cmath>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

// The number constant (a JSON number or a wholly numeric text), else the
// fallback.
inline double BlockValues_Constant(LogicBlock *block, const char *name, double fallback)
{
    double v = fallback;
    (void)LogicBlock_GetConstant_WLDEC(block, name, &v);
    return v;
}

// A wired number input replaces the kept value; a value that is not a
// number (a failed producer) leaves the kept one. Unwired: unchanged.
inline void BlockValues_Follow(const void *slot, double *kept)
{
    if (!slot)
        return;
    const double v = LogicBlock_ReadDec(slot, *kept);
    if (std::isfinite(v))
        *kept = v;
}

// True while the input is wired and holds 1.
inline bool BlockValues_High(const void *slot)
{
    return slot && LogicBlock_ReadBool(slot, 0) == 1;
}

// Frees an instance that holds nothing else.
inline void BlockValues_Free(void *instance)
{
    WAllocator_Free(instance);
}
