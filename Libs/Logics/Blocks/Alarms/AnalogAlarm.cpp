// AnalogAlarm (1303): a limit alarm on a decimal input (see AlarmBlocks.h).
#include "Libs/Logics/Blocks/Alarms/AlarmBlocks.h"

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlockTypes.h"

namespace {

using T = Logics_AnalogAlarm;
// Raises a status when a decimal input has stayed at or beyond a limit for a delay, and drops it
// once the input has moved back by the differential. Initialize loads the constants, and Work lets
// wired inputs replace them before it compares. The state between runs is status and delayStart,
// where 0 means that no delay is running, so Work relies on a nonzero engine time.
const LogicBlockPort kInputs[] = {
    LOGIC_BLOCK_PORT(T, DEC, "Input", input),
    LOGIC_BLOCK_PORT(T, DEC, "Reference", referenceIn),
    LOGIC_BLOCK_PORT(T, DEC, "ReferenceShift", shiftIn),
    LOGIC_BLOCK_PORT(T, DEC, "Differential", differentialIn),
    LOGIC_BLOCK_PORT(T, DEC, "DelayTime", delayTimeIn),
    LOGIC_BLOCK_PORT(T, BOOL, "Disable", disable),
};
const LogicBlockPort kOutputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "Status", status),
    LOGIC_BLOCK_PORT(T, DEC, "TimeToAlarm", timeToAlarm),
};

void Clear(T *s)
{
    s->status = 0;
    s->timeToAlarm = 0;
    s->delayStart = 0;
}

}  // namespace

int Logics_AnalogAlarm_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kInputs, instance, type, name, slot);
}

int Logics_AnalogAlarm_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kOutputs, instance, type, name, out);
}

int Logics_AnalogAlarm_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    T *s = LogicBlockPort_Make<T>(block, instance, Logics_AnalogAlarm_GetInputPtr, Logics_AnalogAlarm_GetOutputPtr,
                                  Logics_AnalogAlarm_Work, Logics_AnalogAlarm_Dispose);
    if (!s)
        return -1;
    const double type = BlockValues_Constant(block, "Type", 0);
    // The range test keeps the cast defined and sends NaN or a negative number to 0, the high
    // limit. A type above 1 matches neither comparison in Work, so such a block raises no alarm.
    s->type = type >= 0 && type < 4294967296.0 ? (uint32_t)type : 0;
    s->reference = BlockValues_Constant(block, "Reference", 0);
    s->shift = BlockValues_Constant(block, "ReferenceShift", 0);
    s->differential = BlockValues_Constant(block, "Differential", 0);
    s->delayTime = BlockValues_Constant(block, "DelayTime", 0);
    return 0;
}

void Logics_AnalogAlarm_Work(void *instance, double now, int32_t)
{
    T *s = static_cast<T *>(instance);
    // Unwired, the block does nothing at all: the outputs keep their last values and Disable is
    // not looked at.
    if (!s->input)
        return;
    if (BlockValues_High(s->disable)) {
        Clear(s);
        return;
    }
    BlockValues_Follow(s->referenceIn, &s->reference);
    BlockValues_Follow(s->shiftIn, &s->shift);
    BlockValues_Follow(s->differentialIn, &s->differential);
    BlockValues_Follow(s->delayTimeIn, &s->delayTime);
    // With reference 20, shift 2 and differential 1 the limit is 22: a high alarm starts at 22 and
    // clears at 21, a low alarm starts at 22 and clears at 23.
    const double limit = s->reference + s->shift;
    const double x = LogicBlock_ReadDec(s->input, 0);
    if (s->status && ((s->type == 0 && x <= limit - s->differential) ||
                      (s->type == 1 && x >= limit + s->differential)))
        Clear(s);
    if (s->status)
        return;
    const bool condition = (s->type == 0 && x >= limit) || (s->type == 1 && x <= limit);
    // Leaving the limit even for one run discards the elapsed delay, so the condition must hold
    // without a break.
    if (!condition) {
        s->timeToAlarm = 0;
        s->delayStart = 0;
    } else if (s->delayStart == 0) {
        // With a delay of 10, a start at 100 shows 10, a run at 104 shows 6 and a run at 110
        // raises the status. The starting run never raises it, so even a delay of 0 takes two
        // runs.
        s->delayStart = now;
        s->timeToAlarm = s->delayTime;
    } else if (s->delayStart + s->delayTime <= now) {
        s->status = 1;
        s->timeToAlarm = 0;
    } else {
        s->timeToAlarm = s->delayStart + s->delayTime - now;
    }
}

void Logics_AnalogAlarm_Dispose(void *instance)
{
    BlockValues_Free(instance);
}
