// Alarm (502): a logic application's window onto one alarm of the store
// (see AlarmBlocks.h).
#include "Libs/Logics/Blocks/Alarms/AlarmBlocks.h"

#include <jansson.h>

#include <cmath>

#include "Libs/Alarms/Alarms.h"
#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlockTypes.h"

namespace {

using T = Logics_Alarm;
// Mirrors one alarm of the store into a logic application. Initialize registers a definition under
// the block's uuid, each Work run pushes the wired inputs to the store and then reads status and
// remaining delay back into the output fields, and Dispose removes the definition. The uuid ties
// the instance to its alarm, while lastSign and lastBlock remember the previous truth inputs so
// that signing and blocking follow changes.
const LogicBlockPort kInputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "State", stateIn),
    LOGIC_BLOCK_PORT(T, BOOL, "Sign", signIn),
    LOGIC_BLOCK_PORT(T, BOOL, "Block", blockIn),
    LOGIC_BLOCK_PORT(T, DEC, "Delay", delayIn),
};
const LogicBlockPort kOutputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "Active", active),   LOGIC_BLOCK_PORT(T, BOOL, "Signed", isSigned),
    LOGIC_BLOCK_PORT(T, BOOL, "Blocked", blocked), LOGIC_BLOCK_PORT(T, DEC, "Counter", counter),
    LOGIC_BLOCK_PORT(T, DEC, "Delay", delay),
};

// Milliseconds as the store keeps them: a negative or failed value is 0.
uint32_t Milliseconds(double ms)
{
    // The negated test also catches NaN, and the cap below keeps the cast within 32 bits: 1500.7
    // gives 1500, -5 gives 0 and 5e9 gives 4294967295.
    if (!(ms > 0))
        return 0;
    return ms >= 4294967295.0 ? 4294967295u : (uint32_t)ms;
}

const char *Id(const T *s)
{
    return s->block->uuid.text;
}

// Follows a wired truth input: the operation matching its new value when it
// changed.
void Edge(const uint8_t *slot, uint8_t *last, const char *id, int (*on)(const char *), int (*off)(const char *))
{
    if (!slot)
        return;
    // The value is compared with the last input, not with the store: inputs 0, 1, 1, 0 call on
    // once and off once, so a steady input does not undo a change made to the alarm elsewhere.
    const uint8_t v = LogicBlock_ReadBool(slot, 0) ? 1 : 0;
    if (v == *last)
        return;
    *last = v;
    (void)(v ? on(id) : off(id));
}

}  // namespace

int Logics_Alarm_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kInputs, instance, type, name, slot);
}

int Logics_Alarm_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kOutputs, instance, type, name, out);
}

int Logics_Alarm_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    T *s = LogicBlockPort_Make<T>(block, instance, Logics_Alarm_GetInputPtr, Logics_Alarm_GetOutputPtr,
                                  Logics_Alarm_Work, Logics_Alarm_Dispose);
    if (!s)
        return -1;
    if (wString_Initialize(&s->title, 32) != 0 || wString_Initialize(&s->description, 32) != 0) {
        wString_Dispose(&s->title);
        BlockValues_Free(s);
        *instance = nullptr;
        return -1;
    }
    const char *text = nullptr;
    if (LogicBlock_GetConstant_STRING(block, "Title", &text) && text)
        (void)wString_Set(&s->title, text);
    if (LogicBlock_GetConstant_STRING(block, "Description", &text) && text)
        (void)wString_Set(&s->description, text);
    s->delayConstant = BlockValues_Constant(block, "Delay", 0);
    json_t *doc = json_pack("{s:s s:b s:s s:s s:I}", "id", Id(s), "dynamic", 1, "title", s->title.text,
                            "description", s->description.text, "delay",
                            (json_int_t)Milliseconds(s->delayConstant));
    (void)Alarms_CreateDefinition(doc);
    json_decref(doc);
    return 0;
}

void Logics_Alarm_Work(void *instance, double now, int32_t)
{
    T *s = static_cast<T *>(instance);
    const char *id = Id(s);
    // The delay goes in before the state, so a state raised in this run meets the new delay.
    // Unwired, the delay given in the definition is left alone.
    if (s->delayIn)
        (void)Alarms_SetDelay(id, Milliseconds(LogicBlock_ReadDec(s->delayIn, 0)));
    if (s->stateIn)
        (void)Alarms_SetState(id, LogicBlock_ReadBool(s->stateIn, 0) ? 1 : 0);
    Edge(s->signIn, &s->lastSign, id, Alarms_Sign, Alarms_Unsign);
    Edge(s->blockIn, &s->lastBlock, id, Alarms_Block, Alarms_Unblock);
    uint8_t alarming = 0, isSigned = 0, blocked = 0;
    uint32_t counter = 0;
    // Read after the inputs were pushed, so the outputs show this run's effect. A failed read
    // shows as an inactive alarm with counter 0.
    if (Alarms_GetStatus(id, &alarming, &isSigned, &blocked, &counter) != 0)
        alarming = isSigned = blocked = 0, counter = 0;
    s->active = alarming;
    s->isSigned = isSigned;
    s->blocked = blocked;
    s->counter = counter;
    uint64_t remaining = 0;
    // The engine's seconds become milliseconds, 12.5 giving 12500; a negative time counts as 0
    // because the unsigned cast could not hold it.
    const uint64_t ms = now > 0 ? (uint64_t)(now * 1000.0) : 0;
    if (Alarms_GetRemainingDelay(id, ms, &remaining) != 0)
        remaining = 0;
    s->delay = (double)remaining;
}

// The id is read through the instance's block record, so that record must still exist here and the
// definition must go before the instance is freed.
void Logics_Alarm_Dispose(void *instance)
{
    T *s = static_cast<T *>(instance);
    if (!s)
        return;
    (void)Alarms_RemoveDefinition(Id(s));
    wString_Dispose(&s->title);
    wString_Dispose(&s->description);
    BlockValues_Free(s);
}
