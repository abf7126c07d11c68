// AdvancedSchedule: the week-schedule block (see AdvancedSchedule.h).
#include "Libs/Logics/Blocks/Scheduling/AdvancedSchedule.h"

#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"

namespace {

const char s_Tag[] = "AdvancedSchedule";

using T = Logics_AdvancedSchedule;
const LogicBlockPort kInputs[] = {LOGIC_BLOCK_PORT(T, BOOL, "Disabled", disabledIn)};
const LogicBlockPort kOutputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "Active", active),        LOGIC_BLOCK_PORT(T, DEC, "Value", value),
    LOGIC_BLOCK_PORT(T, DEC, "TimeToNext", timeToNext), LOGIC_BLOCK_PORT(T, DEC, "TimeToEnd", timeToEnd),
    LOGIC_BLOCK_PORT(T, DEC, "NextStart", nextStart),   LOGIC_BLOCK_PORT(T, DEC, "NextEnd", nextEnd),
    LOGIC_BLOCK_PORT(T, STRING, "NextTitle", nextTitle), LOGIC_BLOCK_PORT(T, DEC, "NextOutput", nextOutput),
    LOGIC_BLOCK_PORT(T, BOOL, "Output1", output[0]),    LOGIC_BLOCK_PORT(T, BOOL, "Output2", output[1]),
    LOGIC_BLOCK_PORT(T, BOOL, "Output3", output[2]),    LOGIC_BLOCK_PORT(T, BOOL, "Output4", output[3]),
    LOGIC_BLOCK_PORT(T, BOOL, "Output5", output[4]),    LOGIC_BLOCK_PORT(T, BOOL, "Output6", output[5]),
    LOGIC_BLOCK_PORT(T, BOOL, "Output7", output[6]),    LOGIC_BLOCK_PORT(T, BOOL, "Output8", output[7]),
};

// Puts the outputs in the state for "nothing planned": the times become -1, which cannot be
// mistaken for 0 seconds left. Needs nextTitle to be initialised already.
void NoItem(T *s)
{
    s->active = 0;
    s->value = 0;
    s->timeToNext = s->timeToEnd = s->nextStart = s->nextEnd = -1;
    if (s->nextTitle.length)
        (void)wString_Clear(&s->nextTitle);
    s->nextOutput = 0;
    std::memset(s->output, 0, sizeof s->output);
}

// The block's schedule while it is still open in the collection.
wScheduleV2 *Held(T *s)
{
    // The pointer is only looked up by address, never followed, so a schedule closed elsewhere is
    // not touched. Forgetting it makes the next working pass open the schedule again.
    if (s->schedule && (!g_wSchedulesV2 || LinkedList_IndexOf(&g_wSchedulesV2->schedules, s->schedule) < 0))
        s->schedule = nullptr;
    return s->schedule;
}

void Open(T *s)
{
    // Stays in use when the constant is missing. Application "Home" and name "Heating" give
    // "Home/Heating"; an empty name leaves just "Home". Anything beyond 1023 characters is cut.
    const char *name = "NoName";
    (void)LogicBlock_GetConstant_STRING(s->block, "Name", &name);
    const char *app = s->block->owner ? Logic_GetFullName(s->block->owner) : "";
    char full[1024];
    if (name && *name)
        std::snprintf(full, sizeof full, "%s/%s", app ? app : "", name);
    else
        std::snprintf(full, sizeof full, "%s", app ? app : "");
    wScheduleV2 *schedule = nullptr;
    const int r = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, s->uuid.text, full, s->outputNames, &schedule);
    if (r != 0 && r != 1) {
        VLOG(VLOG_ERR, s_Tag, "Failed to initialize new wSchedulesV2! Errorcode: %i", r);
        // Final for this instance: Work returns at its first test from now on, so the opening is
        // not retried and the message is not logged on every pass.
        s->failed = 1;
        return;
    }
    // Counted only after a successful opening, once for each; Dispose answers it with
    // wSchedulesV2_Release.
    schedule->holders++;
    s->schedule = schedule;
}

}  // namespace

int Logics_AdvancedSchedule_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kInputs, instance, type, name, slot);
}

int Logics_AdvancedSchedule_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kOutputs, instance, type, name, out);
}

int Logics_AdvancedSchedule_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    T *s = LogicBlockPort_Make<T>(block, instance, Logics_AdvancedSchedule_GetInputPtr,
                                  Logics_AdvancedSchedule_GetOutputPtr, Logics_AdvancedSchedule_Work,
                                  Logics_AdvancedSchedule_Dispose);
    if (!s)
        return -1;
    if (wString_Initialize(&s->nextTitle, 32) != 0 || wString_Initialize(&s->uuid, 40) != 0 ||
        wString_Initialize(&s->unit, 8) != 0) {
        // Dispose frees the instance, so *instance is cleared afterwards to leave the caller no
        // pointer to freed memory.
        Logics_AdvancedSchedule_Dispose(s);
        *instance = nullptr;
        return -1;
    }
    const char *text = nullptr;
    if (LogicBlock_GetConstant_STRING(block, "UUID", &text))
        (void)wString_Set(&s->uuid, text);
    (void)LogicBlock_GetConstant_WLDEC(block, "MaxLength", &s->maxLength);
    (void)LogicBlock_GetConstant_BOOL(block, "ValueEnabled", &s->valueEnabled);
    if (LogicBlock_GetConstant_STRING(block, "ValueUnit", &text))
        (void)wString_Set(&s->unit, text);
    (void)LogicBlock_GetConstant_WLDEC(block, "ValueMin", &s->valueMin);
    (void)LogicBlock_GetConstant_WLDEC(block, "ValueMax", &s->valueMax);
    for (int i = 0; i < wScheduleV2_OUTPUTS; i++) {
        char key[16];
        // Index 0 reads "Output1", the same numbering as the output terminals. A name too long for
        // its slot is cut.
        std::snprintf(key, sizeof key, "Output%d", i + 1);
        if (LogicBlock_GetConstant_STRING(block, key, &text))
            std::snprintf(s->outputNames[i], sizeof s->outputNames[i], "%s", text);
    }
    // Comes after the strings are set up, and gives wired blocks defined values before the first
    // working pass.
    NoItem(s);
    // A block that names no schedule would make a new one on every load.
    if (!uuid_Validate(s->uuid.text)) {
        // Initialisation still returns 0, so the block loads with its terminals and shows the
        // empty state; only the flag keeps Work from opening a schedule.
        VLOG(VLOG_ERR, s_Tag, "\"UUID\" \"%s\" is not a uuid: the block stays inert", s->uuid.text);
        s->failed = 1;
    }
    block->rateDivisor = 1;
    return 0;
}

void Logics_AdvancedSchedule_Work(void *instance, double, int32_t)
{
    // Each pass takes one step at most: set up the collection, open the schedule, or read it. A
    // fresh block may therefore need three passes before its outputs show the schedule.
    T *s = static_cast<T *>(instance);
    if (s->failed)
        return;
    if (!g_wSchedulesV2) {
        // Without the collection the old pointer has no owner left, so it is dropped, not
        // released.
        s->schedule = nullptr;
        (void)wSchedulesV2_InitializeGlobal();
        return;
    }
    wScheduleV2 *schedule = Held(s);
    if (!schedule) {
        Open(s);
        return;
    }
    // While wired, the input overwrites the schedule's own flag on every pass; unwired, the flag
    // stays as others set it.
    if (s->disabledIn)
        schedule->disabled = *s->disabledIn ? 1 : 0;
    s->active = schedule->active;
    s->timeToNext = (double)schedule->secondsToStart;
    s->timeToEnd = (double)schedule->secondsToEnd;
    const wScheduleV2Item *item = schedule->activeItem;
    // Also replaces the three outputs written just above, so no countdown remains visible without
    // an item.
    if (!schedule->hasItem || !item) {
        NoItem(s);
        return;
    }
    // An item that has not started yet shows its times and title, but its value counts as 0 until
    // the schedule is active.
    s->value = schedule->active && item->valueEnabled ? item->value : 0;
    s->nextOutput = 0;
    // The item's order decides, not the schedule's: an item listing "Pump" then "Fan", with "Fan"
    // as output 1 and "Pump" as output 2, gives 2. A nonzero result ends both loops, and 0 means
    // no name matched. Unnamed schedule outputs are skipped, so an empty name cannot match them.
    for (LinkedListNode *n = item->outputs.first; n && s->nextOutput == 0; n = n->next) {
        const char *want = ((const wScheduleV2Item_Output *)n->item)->name;
        for (int i = 0; i < wScheduleV2_OUTPUTS && s->nextOutput == 0; i++)
            if (schedule->outputs[i].name[0] && std::strcmp(schedule->outputs[i].name, want) == 0)
                s->nextOutput = i + 1;
    }
    s->nextStart = (double)item->currentStart.epoch;
    s->nextEnd = (double)item->currentEnd.epoch;
    // The comparison avoids rewriting an unchanged title on every pass.
    if (std::strcmp(s->nextTitle.text, item->title.text) != 0)
        (void)wString_Set(&s->nextTitle, item->title.text);
    // Bit 0 belongs to "Output1": a mask of 5 turns on outputs 1 and 3.
    for (int i = 0; i < wScheduleV2_OUTPUTS; i++)
        s->output[i] = (schedule->outputMask >> i) & 1;
}

void Logics_AdvancedSchedule_Dispose(void *instance)
{
    T *s = static_cast<T *>(instance);
    if (!s)
        return;
    // Held returns null when the collection or the schedule is already gone, so nothing is
    // released twice or through a stale pointer.
    if (Held(s))
        wSchedulesV2_Release(g_wSchedulesV2, s->schedule);
    // The strings are members of the instance and have to be disposed before its memory is freed.
    wString_Dispose(&s->nextTitle);
    wString_Dispose(&s->uuid);
    wString_Dispose(&s->unit);
    WAllocator_Free(s);
}
