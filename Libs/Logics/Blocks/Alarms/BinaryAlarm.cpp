// BinaryAlarm (305): rising edges counted within a window (see AlarmBlocks.h).
#include "Libs/Logics/Blocks/Alarms/AlarmBlocks.h"

#include <cmath>

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlockTypes.h"

namespace {

using T = Logics_BinaryAlarm;
// Counts rising edges of a truth input inside a time window and latches when the count is reached.
// Work handles reset first, then an existing latch, then the opening of a window, and looks at the
// input last; each earlier case ends the run. Once set, the latch holds until Reset is high.
const LogicBlockPort kInputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "Input", input),
    LOGIC_BLOCK_PORT(T, BOOL, "Reset", reset),
    LOGIC_BLOCK_PORT(T, DEC, "LatchTime", latchTimeIn),
    LOGIC_BLOCK_PORT(T, DEC, "LatchCount", latchCountIn),
};
const LogicBlockPort kOutputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "Status", status),
    LOGIC_BLOCK_PORT(T, BOOL, "Latch", latch),
    LOGIC_BLOCK_PORT(T, DEC, "LatchTimer", latchTimer),
    LOGIC_BLOCK_PORT(T, DEC, "LatchCounter", latchCounter),
};

}  // namespace

int Logics_BinaryAlarm_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kInputs, instance, type, name, slot);
}

int Logics_BinaryAlarm_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kOutputs, instance, type, name, out);
}

int Logics_BinaryAlarm_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    T *s = LogicBlockPort_Make<T>(block, instance, Logics_BinaryAlarm_GetInputPtr, Logics_BinaryAlarm_GetOutputPtr,
                                  Logics_BinaryAlarm_Work, Logics_BinaryAlarm_Dispose);
    if (!s)
        return -1;
    s->latchTime = BlockValues_Constant(block, "LatchTime", 0);
    s->latchCount = BlockValues_Constant(block, "LatchCount", 0);
    return 0;
}

void Logics_BinaryAlarm_Work(void *instance, double now, int32_t)
{
    T *s = static_cast<T *>(instance);
    // Reset comes before the check for a wired input, so it works without one. lastInput is kept,
    // so an input that stays high through the reset is not counted as a new edge.
    if (BlockValues_High(s->reset)) {
        s->status = s->latch = 0;
        s->latchTimer = s->latchCounter = 0;
        s->windowStart = 0;
        return;
    }
    if (!s->input)
        return;
    // A wired input replaces the constant for this run only; the constant itself is kept.
    const double time = s->latchTimeIn ? LogicBlock_ReadDec(s->latchTimeIn, 0) : s->latchTime;
    const double count = s->latchCountIn ? LogicBlock_ReadDec(s->latchCountIn, 0) : s->latchCount;
    if (s->latch) {
        s->status = 1;
        s->latchTimer = time;
        // The latched counter shows one more than the limit: with a count of 3 it reads 4 until
        // the reset.
        s->latchCounter = count + 1;
        return;
    }
    // A time of 0 or less means no window: edges then add up until the latch or a reset. With time
    // 10 a window opened at 100 ends at 110, and the run at or after 110 opens the next one with
    // the counter at 0.
    if (time > 0 && (s->windowStart == 0 || s->windowStart + time <= now)) {
        // A new window: this run counts nothing, an edge in it counts next.
        s->windowStart = now;
        s->latchCounter = 0;
        s->latchTimer = std::floor(time);
        return;
    }
    const uint8_t in = LogicBlock_ReadBool(s->input, 0) ? 1 : 0;
    // lastInput was not touched by the run that opened the window, which is why an edge during
    // that run is still seen here. A count of 0 latches on the first edge.
    if (in && !s->lastInput) {
        s->latchCounter += 1;
        if (s->latchCounter >= count)
            s->latch = 1;
    }
    s->lastInput = in;
    s->status = s->latch ? 1 : in;
    // Rounded down to whole seconds: a window from 100 with time 10 shows 6 at 103.2.
    s->latchTimer = time > 0 ? std::floor(s->windowStart + time - now) : 0;
}

void Logics_BinaryAlarm_Dispose(void *instance)
{
    BlockValues_Free(instance);
}
