// AdvancedSchedule: the week-schedule block (type 801). It opens the week
// schedule named by its "UUID" constant, feeds its "Disabled" input to the
// schedule, and offers the schedule's state: whether an item runs, the
// seconds to its start and end, its start and end instants, title and
// value, and the eight schedule outputs.
//
// Logic layer, over the schedule layer (Libs/wScheduleV2). Worked on the
// one-second tick. A block whose "UUID" is not a uuid stays inert (one log
// line) and creates nothing; a schedule that is open already (another block,
// or the cloud's "create") is shared, and the last block that holds it
// closes it. Constructor declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/wString.h"

struct LogicBlock;

struct Logics_AdvancedSchedule {
    LogicBlock *block;
    uint8_t *disabledIn;       // "Disabled" (BOOL), or none while unwired
    uint8_t active;            // "Active"
    double value;              // "Value"
    double timeToNext;         // "TimeToNext"
    double timeToEnd;          // "TimeToEnd"
    double nextStart;          // "NextStart"
    double nextEnd;            // "NextEnd"
    wString nextTitle;         // "NextTitle"
    double nextOutput;         // "NextOutput"
    uint8_t output[wScheduleV2_OUTPUTS];  // "Output1" .. "Output8"
    wString uuid;              // the "UUID" constant ("" when missing)
    double maxLength;          // kept; no effect
    uint8_t valueEnabled;      // kept; no effect
    wString unit;              // kept; no effect
    double valueMin, valueMax; // kept; no effect
    char outputNames[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1];
    wScheduleV2 *schedule;     // held while open
    uint8_t failed;            // does nothing more
};

int Logics_AdvancedSchedule_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_AdvancedSchedule_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_AdvancedSchedule_Work(void *instance, double now, int32_t tick);
void Logics_AdvancedSchedule_Dispose(void *instance);
