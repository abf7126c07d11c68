// AlarmDefinition: one supervised condition of the unit: title and
// description for people, a state computed from a condition tree (or set by
// its Alarm block when the definition is dynamic), a delay the state must
// hold before the alarm latches, the latch with its sign (acknowledgement),
// its blocking and a counter of latches since the last sign; with its JSON
// document.
//
// Planning layer. Times are monotonic milliseconds. The latch:
//   idle --state true, not blocked--> delaying --delay passed--> alarming
//   (counter + 1); an unsigned alarm stays latched whatever the state does;
//   a signed one clears when its state is false at an evaluation; blocking
//   only stops new delays. A negative delay counts as 0.
#pragma once

#include <cstdint>

#include "Libs/Alarms/AlarmCondition.h"

struct AlarmDefinition {
    char *id;
    uint8_t dynamic;
    uint8_t priority;
    uint16_t aid;           // 0-255
    char *title;
    char *description;
    uint32_t delay;         // ms
    uint32_t evalInterval;  // ms, 1000 by default
    uint8_t state;
    uint8_t alarming;
    uint8_t isSigned;
    uint8_t blocked;
    uint32_t counter;
    AlarmConditionGroup *conditions;
    uint64_t nextEval;      // run time only
    uint64_t delayStart;
    uint8_t delayRunning;
    uint8_t dirty;
};

// 0 with a new definition; -1 no document or out; -2 out of memory; -3 the
// id cannot be copied. Conditions that do not parse leave none.
int AlarmDefinition_Create(const json_t *document, AlarmDefinition **out);
void AlarmDefinition_Dispose(AlarmDefinition *definition);
void AlarmDefinition_Evaluate(AlarmDefinition *definition, uint64_t now);
void AlarmDefinition_SetState(AlarmDefinition *definition, uint8_t state);
// -1 none; -2 not alarming; 0 signed (counter 0).
int AlarmDefinition_Sign(AlarmDefinition *definition);
int AlarmDefinition_Unsign(AlarmDefinition *definition);
int AlarmDefinition_Block(AlarmDefinition *definition);
int AlarmDefinition_Unblock(AlarmDefinition *definition);
// -1 none; -2 dynamic; 0 updated (and dirty).
int AlarmDefinition_UpdateFromJSON(AlarmDefinition *definition, const json_t *document);
void AlarmDefinition_SetDelay(AlarmDefinition *definition, uint32_t ms);
uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition *definition, uint64_t now);
json_t *AlarmDefinition_ToJSON(const AlarmDefinition *definition);
json_t *AlarmDefinition_ToListJSON(const AlarmDefinition *definition);

const char *AlarmDefinition_GetID(const AlarmDefinition *definition);
int AlarmDefinition_IsDynamic(const AlarmDefinition *definition);
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition *definition);
int AlarmDefinition_IsDirty(const AlarmDefinition *definition);
void AlarmDefinition_ClearDirty(AlarmDefinition *definition);
int AlarmDefinition_IsAlarming(const AlarmDefinition *definition);
int AlarmDefinition_IsSigned(const AlarmDefinition *definition);
int AlarmDefinition_IsBlocked(const AlarmDefinition *definition);
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition *definition);
