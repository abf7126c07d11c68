// wScheduleV2: one week schedule, its file, its event log and its step.
#include "Libs/wScheduleV2/wScheduleV2.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/json_extend.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

// Keeps a week schedule in memory in step with its JSON file and works out once a second which
// item counts and which outputs are on. Opening sets defaults, loads the file over them and saves
// again when the file was missing or needed repair. Edits, whether a whole document or a single
// item, end in the changed flag, which a successful save clears and a failed one leaves set, so
// the periodic step tries again. The schedule owns its linked items; its status holds a bare
// pointer to one of them, which must be cleared before that item is freed.
const char *const wScheduleV2_EventStr[7] = {"unknown",         "itemAdded", "itemEdited", "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

namespace {

const char s_Tag[] = "wScheduleV2";
#define SCHEDULE_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

constexpr uint32_t kReadLimitS = 20;
constexpr uint32_t kAppendLimitS = 2;

// Copies before freeing, so without memory the old text stays and the field never becomes null;
// text may also point into the string being replaced.
void SetText(char **owned, const char *text)
{
    char *copy = strdup_(text ? text : "");
    if (!copy)
        return;
    WAllocator_Free(*owned);
    *owned = copy;
}

// The -1 in both counters means there is no item to count for, as distinct from 0, which the step
// uses for a start or end already reached.
void ClearStatus(wScheduleV2 *s)
{
    s->hasItem = 0;
    s->active = 0;
    s->activeItem = nullptr;
    s->secondsToStart = -1;
    s->secondsToEnd = -1;
}

// Cuts longer names to wScheduleV2_OUTPUT_NAME characters and ends them with a zero; out must have
// room for one more than that.
void CopyName(char *out, const char *name)
{
    std::snprintf(out, wScheduleV2_OUTPUT_NAME + 1, "%s", name ? name : "");
}

// Applies a "value" object; true when anything changed. Numbers that JSON
// cannot write back (infinities, NaN) are not taken.
bool ApplyValue(wScheduleV2 *s, const json_value *value)
{
    if (!value || value->type != json_object)
        return false;
    bool changed = false;
    int enabled = 0;
    // Members that are absent or of the wrong kind leave the field as it is, so a partial value
    // object changes just what it names. The flag is reduced to 0 or 1 before comparing, so that
    // another nonzero number is not taken for a change.
    if (json_extend_getBoolValueByName(value, "enabled", &enabled) == 0 && (enabled ? 1 : 0) != s->valueEnabled) {
        s->valueEnabled = enabled ? 1 : 0;
        changed = true;
    }
    const char *unit = nullptr;
    if (json_extend_getStringValueByName(value, "unit", &unit) == 0 && std::strcmp(unit, s->unit ? s->unit : "") != 0) {
        SetText(&s->unit, unit);
        changed = true;
    }
    double v = 0;
    if (json_extend_getDblValueByName(value, "max", &v) == 0 && std::isfinite(v) && v != s->max) {
        s->max = v;
        changed = true;
    }
    if (json_extend_getDblValueByName(value, "min", &v) == 0 && std::isfinite(v) && v != s->min) {
        s->min = v;
        changed = true;
    }
    return changed;
}

const json_value *ValueMember(const json_value *doc)
{
    const json_value *v = nullptr;
    return json_extend_getNodeByName(doc, "value", &v) == 0 ? v : nullptr;
}

// Takes each item off the list before freeing it and leaves the list empty but usable, so a failed
// load can call it and the later dispose still works.
void DisposeItems(wScheduleV2 *s)
{
    while (auto *item = (wScheduleV2Item *)LinkedList_RemoveFirst(&s->items))
        wScheduleV2Item_Dispose(item);
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------

int wScheduleV2_Initialize(wSchedulesV2 *collection, const char *uuidText, const char *name,
                           const char outputs[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1], wScheduleV2 **out)
{
    if (out)
        *out = nullptr;
    auto *s = (wScheduleV2 *)WAllocator_Calloc(sizeof(wScheduleV2));
    if (!s)
        return -1;
    s->collection = collection;
    LinkedList_Initialize(&s->items);
    // A missing or unparsable id gets a random one. The id must be settled before the path is
    // built from it.
    if (!uuidText || uuid_Parse(&s->id, uuidText) != 0)
        (void)uuid_Generate(&s->id);
    char path[64];
    std::snprintf(path, sizeof path, "Schedules/%s.json", s->id.text);
    s->path = strdup_(path);
    // These defaults must stand before the load, which compares the stored name with the current
    // one and keeps the defaults for members the file lacks.
    s->name = strdup_(name && *name ? name : "New schedule");
    s->unit = strdup_("");
    if (!s->path || !s->name || !s->unit) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    for (int i = 0; i < wScheduleV2_OUTPUTS; i++)
        CopyName(s->outputs[i].name, outputs ? outputs[i] : "");
    ClearStatus(s);

    int r = wScheduleV2_Load(s);
    // A missing file is created from the defaults, and a repaired document is written back at
    // once. If that save fails the schedule is not opened, so the caller gets no schedule without
    // its file.
    if (r == wScheduleV2_Load_Missing || r == wScheduleV2_Load_Rewrite)
        r = wScheduleV2_Save(s) == 0 ? 0 : -2;
    if (r != 0) {
        wScheduleV2_Dispose(s);
        return r == -1 ? -1 : -2;
    }
    // Without out nobody could own the schedule, so it is freed again; the call has then still
    // checked or created the file.
    if (out)
        *out = s;
    else
        wScheduleV2_Dispose(s);
    return 0;
}

void wScheduleV2_Dispose(wScheduleV2 *schedule)
{
    if (!schedule)
        return;
    DisposeItems(schedule);
    LinkedList_Dispose(&schedule->items);
    WAllocator_Free(schedule->path);
    WAllocator_Free(schedule->name);
    WAllocator_Free(schedule->unit);
    WAllocator_Free(schedule);
}

// ---- the file -------------------------------------------------------------------------------------

int wScheduleV2_Load(wScheduleV2 *schedule)
{
    if (!schedule)
        return -1;
    // Only a file that is not there or holds nothing is made anew: one that
    // cannot be read now is left for a later open.
    struct stat st {};
    if (stat(Folder_GetFullPath(schedule->path), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode) && st.st_size == 0)
        return wScheduleV2_Load_Missing;
    // A stat that failed for another reason than a missing file also ends here: st was zeroed, so
    // its mode is not that of a regular file. The file is thus reported as unreadable and not
    // overwritten with defaults.
    if (!S_ISREG(st.st_mode)) {
        SCHEDULE_LOG(VLOG_ERR, "\"%s\" is not a file", schedule->path);
        return wScheduleV2_Load_Unreadable;
    }
    wString text;
    if (wString_Initialize(&text, 1024) != 0)
        return -1;
    const int read = wString_ReadFromFile(&text, schedule->path, kReadLimitS);
    if (read != 0 || text.length == 0) {
        wString_Dispose(&text);
        SCHEDULE_LOG(VLOG_ERR, "\"%s\" cannot be read: %i", schedule->path, read);
        return read == -2 ? wScheduleV2_Load_OutOfMemory : wScheduleV2_Load_Unreadable;
    }
    char error[json_error_max] = "";
    json_value *doc = json_extend_parse(text.text, text.length, error);
    wString_Dispose(&text);
    if (!doc || doc->type != json_object) {
        SCHEDULE_LOG(VLOG_ERR, "JSON error: %s", doc ? "not an object" : error);
        json_extend_free(doc);
        return wScheduleV2_Load_Unreadable;
    }
    // A document without a version counts as current and an older one is accepted. A newer one is
    // refused before any field is taken over, because a rewrite would lose whatever this code does
    // not know.
    int32_t version = wScheduleV2_VERSION;
    (void)json_extend_getIntValueByName(doc, "version", &version);
    if (version > wScheduleV2_VERSION) {
        SCHEDULE_LOG(VLOG_ERR, "\"%s\" is of version %i: not opened", schedule->path, version);
        json_extend_free(doc);
        return wScheduleV2_Load_Unreadable;
    }
    // Gathers every reason to write the file back: a foreign or missing uuid, a name that was
    // absent or differs from the one given at opening, missing arrays, and items that were
    // repaired or dropped.
    bool rewrite = false;
    // The file is named by the schedule's uuid: that stays its identity.
    const char *text_ = nullptr;
    uuid stored;
    if (json_extend_getStringValueByName(doc, "uuid", &text_) != 0 || uuid_Parse(&stored, text_) != 0 ||
        uuid_Compare(stored.data, schedule->id.data) != 0)
        rewrite = true;
    // The stored name wins over the one passed at opening. A document without a name gets the
    // default, even if the opener supplied one.
    if (json_extend_getStringValueByName(doc, "name", &text_) == 0) {
        if (std::strcmp(text_, schedule->name) != 0) {
            SetText(&schedule->name, text_);
            rewrite = true;
        }
    } else {
        SetText(&schedule->name, "New schedule");
        rewrite = true;
    }
    (void)ApplyValue(schedule, ValueMember(doc));
    const json_value *outputs = nullptr;
    if (json_extend_getArrayByName(doc, "outputs", &outputs) == 0) {
        // Emptied first, so a shorter array or an entry that is not a string leaves an empty name
        // instead of the opener's. With two strings in the file, the outputs from index 2 on end
        // up empty.
        for (int i = 0; i < wScheduleV2_OUTPUTS; i++)
            schedule->outputs[i].name[0] = 0;
        for (unsigned i = 0; i < outputs->u.array.length && i < wScheduleV2_OUTPUTS; i++) {
            const json_value *v = outputs->u.array.values[i];
            if (v->type == json_string)
                CopyName(schedule->outputs[i].name, v->u.string.ptr);
        }
    } else {
        rewrite = true;
    }
    const json_value *items = nullptr;
    if (json_extend_getArrayByName(doc, "items", &items) == 0) {
        bool warned = false;
        for (unsigned i = 0; i < items->u.array.length; i++) {
            int reason = 0;
            wScheduleV2Item *item = nullptr;
            const int r = wScheduleV2_CreateItem(schedule, items->u.array.values[i], &item, 1, &reason);
            // An item that is dirty straight after being built differs from what the file holds,
            // so the file must be written again.
            if (r == 0 && item->dirty) {
                rewrite = true;
            } else if (r != 0) {
                // Running out of memory must not pass for a bad item. Bad and duplicate items are
                // skipped and the rewrite then drops them from the file; doing that for want of
                // memory would erase good items, so the whole load is given up instead.
                if (r == -1 && reason == -1) {
                    json_extend_free(doc);
                    DisposeItems(schedule);
                    return wScheduleV2_Load_OutOfMemory;
                }
                if (!warned)
                    SCHEDULE_LOG(VLOG_ERR, "Warning! Found errors in wScheduleV2 \"%s\"!", schedule->name);
                warned = true;
                rewrite = true;
            }
        }
    } else {
        rewrite = true;
    }
    json_extend_free(doc);
    return rewrite ? wScheduleV2_Load_Rewrite : 0;
}

// Appends the document to s. Results are gathered with OR, so a failure does not stop the writing
// but still makes the call return -1; the text in s is then incomplete and must not be used.
// Without withItems there is no items member, and wScheduleV2_ApplyWrite given such a text keeps
// the items it has.
int wScheduleV2_GetData(const wScheduleV2 *schedule, uint8_t withItems, wString *s)
{
    if (!schedule || !s)
        return -1;
    int r = wString_sprintf(s, "{\"version\":%i,\"uuid\":\"%s\",\"name\":", wScheduleV2_VERSION, schedule->id.text);
    r |= wScheduleV2Item_PutString(s, schedule->name);
    r |= wString_sprintf(s, ",\"value\":{\"enabled\":%s,\"unit\":", schedule->valueEnabled ? "true" : "false");
    r |= wScheduleV2Item_PutString(s, schedule->unit);
    // Limits are stored with four decimals: 21.5 becomes 21.5000, and 0.00004 becomes 0.0000 and
    // is read back as 0.
    r |= wString_sprintf(s, ",\"max\":%2.4lf,\"min\":%2.4lf},\"outputs\":[", schedule->max, schedule->min);
    for (int i = 0; i < wScheduleV2_OUTPUTS; i++)
        r |= wScheduleV2Item_PutString(s, schedule->outputs[i].name) | wString_Put(s, i + 1 < wScheduleV2_OUTPUTS ? "," : "");
    r |= wString_Put(s, "]");
    if (withItems) {
        r |= wString_Put(s, ",\"items\":[");
        for (LinkedListNode *n = schedule->items.first; n; n = n->next)
            r |= wScheduleV2Item_Write((const wScheduleV2Item *)n->item, s) | wString_Put(s, n->next ? "," : "");
        r |= wString_Put(s, "]");
    }
    r |= wString_Put(s, "}");
    return r == 0 ? 0 : -1;
}

// Builds the full text first and then replaces the file in one step, so a failure while building
// never touches the file.
int wScheduleV2_Save(wScheduleV2 *schedule)
{
    if (!schedule)
        return -1;
    wString text;
    if (wString_Initialize(&text, 1024) != 0)
        return -1;
    if (wScheduleV2_GetData(schedule, 1, &text) != 0) {
        wString_Dispose(&text);
        return -1;
    }
    const int w = File_WriteAtomic(schedule->path, text.text, (int)text.length);
    wString_Dispose(&text);
    if (w != 0) {
        SCHEDULE_LOG(VLOG_ERR, "saving \"%s\" failed: %i", schedule->path, w);
        // Keeps the work owed: the next pass of wScheduleV2_Work sees the flag and saves again.
        schedule->changed = 1;
        return -3;
    }
    // Cleared only after the file is written. An item left dirty would set changed again on the
    // next pass and cause a save every second.
    schedule->changed = 0;
    for (LinkedListNode *n = schedule->items.first; n; n = n->next)
        ((wScheduleV2Item *)n->item)->dirty = 0;
    return 0;
}

// Updates the name and the value object and saves when something differed. Returns 0 saved, 1
// nothing to change, -2 version missing or not the current one, -3 no schedule or the save failed.
// Unlike the load, it demands the exact version, and it ignores uuid, outputs and items.
int wScheduleV2_SetData(wScheduleV2 *schedule, const json_value *document)
{
    if (!schedule)
        return -3;
    int32_t version = 0;
    if (json_extend_getIntValueByName(document, "version", &version) != 0 || version != wScheduleV2_VERSION)
        return -2;
    bool changed = false;
    const char *name = nullptr;
    if (json_extend_getStringValueByName(document, "name", &name) == 0 && std::strcmp(name, schedule->name) != 0) {
        SetText(&schedule->name, name);
        changed = true;
    }
    changed |= ApplyValue(schedule, ValueMember(document));
    if (!changed)
        return 1;
    return wScheduleV2_Save(schedule) == 0 ? 0 : -3;
}

// Works in stages: parse, build all new items aside, apply name and value, then swap the items. A
// bad item is therefore found before the schedule is touched, and badItem and reason tell which
// one and why.
int wScheduleV2_ApplyWrite(wScheduleV2 *schedule, const char *text, size_t length, uint32_t *badItem, int *reason)
{
    if (!schedule)
        return -1;
    json_value *doc = json_extend_parse(text, length, nullptr);
    if (!doc || doc->type != json_object) {
        json_extend_free(doc);
        return -1;
    }
    const json_value *items = nullptr;
    // A document without an items array leaves the present items alone, while an empty array
    // removes them all.
    const bool replace = json_extend_getArrayByName(doc, "items", &items) == 0;
    std::vector<wScheduleV2Item *> made;
    // Until they are linked into the schedule, the new items belong to this call, so each failure
    // before the swap has to free them here.
    auto drop = [&made] {
        for (wScheduleV2Item *item : made)
            wScheduleV2Item_Dispose(item);
        made.clear();
    };
    int result = 0;
    for (unsigned i = 0; replace && i < items->u.array.length && result == 0; i++) {
        wScheduleV2Item *item = nullptr;
        int r = wScheduleV2Item_Initialize(schedule, items->u.array.values[i], &item);
        for (const wScheduleV2Item *other : made)
            if (r >= 0 && uuid_Compare(other->id.data, item->id.data) == 0)
                r = 1, wScheduleV2Item_Dispose(item), item = nullptr;
        if (!item) {
            SCHEDULE_LOG(VLOG_ERR, "wSchedulesV2_ApplyWrite: CreateItem[%u] failed: %i", i, r);
            if (badItem)
                *badItem = i;
            if (reason)
                *reason = r;
            result = -4;
            break;
        }
        made.push_back(item);
    }
    if (result == 0) {
        const int set = wScheduleV2_SetData(schedule, doc);
        // A result of 1, nothing to change, counts as success, since the items may still have to
        // be replaced.
        result = set == -2 ? -2 : set == -3 ? -3 : 0;
    }
    json_extend_free(doc);
    if (result != 0) {
        drop();
        return result;
    }
    if (replace) {
        while (auto *old = (wScheduleV2Item *)LinkedList_GetFirst(&schedule->items)) {
            // Unlinks the item, which moves the loop on, and clears the status that may point to
            // it; only then may it be freed.
            wScheduleV2_RemoveItem(schedule, old, 0);
            wScheduleV2Item_Dispose(old);
        }
        for (size_t i = 0; i < made.size(); i++) {
            made[i]->dirty = 1;
            if (LinkedList_AddLast(&schedule->items, made[i]) != 0) {
                // Items before i already belong to the list; those from i on are still owned here
                // and must be freed. The changed flag then makes the next pass save the shortened
                // list.
                for (size_t j = i; j < made.size(); j++)
                    wScheduleV2Item_Dispose(made[j]);
                schedule->changed = 1;
                return -3;
            }
        }
        schedule->changed = 1;
    }
    // When name or value changed, wScheduleV2_SetData has saved already, still with the old items,
    // so a swap needs this second save. Without an items array the flag is normally clear by now
    // and nothing is written twice.
    return schedule->changed && wScheduleV2_Save(schedule) != 0 ? -3 : 0;
}

// ---- items ----------------------------------------------------------------------------------------

int wScheduleV2_CreateItem(wScheduleV2 *schedule, const json_value *json, wScheduleV2Item **out, uint8_t loading,
                           int *reason)
{
    if (out)
        *out = nullptr;
    if (reason)
        *reason = 0;
    if (!schedule)
        return -1;
    wScheduleV2Item *item = nullptr;
    const int r = wScheduleV2Item_Initialize(schedule, json, &item);
    if (r < 0) {
        if (reason)
            *reason = r;
        return -1;
    }
    wScheduleV2Item *existing = nullptr;
    if (wScheduleV2_GetItem(schedule, item->id.text, &existing) == 0) {
        wScheduleV2Item_Dispose(item);
        if (out)
            *out = existing;
        return 1;
    }
    if (LinkedList_AddLast(&schedule->items, item) != 0) {
        wScheduleV2Item_Dispose(item);
        if (reason)
            *reason = -1;
        return -1;
    }
    // While loading, the flags stay as the item's own set-up left them; otherwise every load would
    // look like an edit and rewrite the file.
    if (!loading) {
        item->dirty = 1;
        schedule->changed = 1;
    }
    if (out)
        *out = item;
    return 0;
}

// Only unlinks; the caller owns the item afterwards and must free it. The status is cleared
// whichever item goes, because activeItem might point to it, and the next pass fills it in again.
void wScheduleV2_RemoveItem(wScheduleV2 *schedule, wScheduleV2Item *item, uint8_t loading)
{
    if (!schedule || !item)
        return;
    ClearStatus(schedule);
    (void)LinkedList_Remove(&schedule->items, item);
    if (!loading)
        schedule->changed = 1;
}

// Compares the parsed ids and not the texts. A text that does not parse is answered like an
// unknown id, with 1.
int wScheduleV2_GetItem(const wScheduleV2 *schedule, const char *uuidText, wScheduleV2Item **out)
{
    uuid id;
    if (!schedule || !uuidText || uuid_Parse(&id, uuidText) != 0)
        return 1;
    for (LinkedListNode *n = schedule->items.first; n; n = n->next) {
        auto *item = (wScheduleV2Item *)n->item;
        if (uuid_Compare(item->id.data, id.data) == 0) {
            if (out)
                *out = item;
            return 0;
        }
    }
    return 1;
}

// ---- work ----------------------------------------------------------------------------------------------

void wScheduleV2_SetOutputName(wScheduleV2 *schedule, const char *name, uint8_t flag)
{
    for (int i = 0; schedule && i < wScheduleV2_OUTPUTS; i++)
        if (!name || std::strcmp(schedule->outputs[i].name, name) == 0)
            schedule->outputs[i].flag = flag;
}

int wScheduleV2_WriteEvent(wScheduleV2 *schedule, const wScheduleV2Item *item, int32_t event)
{
    if (!schedule)
        return -1;
    wString line;
    if (wString_Initialize(&line, 96) != 0)
        return -1;
    // The event number is the index into the names, so both must keep the same order; numbers
    // outside 0 to 6 are logged as unknown. Event 3 without an item gives a line of 1, the time in
    // seconds, itemActivated and NULL.
    const char *name = event >= 0 && event < 7 ? wScheduleV2_EventStr[event] : wScheduleV2_EventStr[0];
    (void)wString_sprintf(&line, "%i,%u,%s,%s\r\n", 1, (unsigned)(SystemTimeMS(nullptr) / 1000), name,
                          item ? item->id.text : "NULL");
    char path[64];
    std::snprintf(path, sizeof path, "Schedules/%s.events", schedule->id.text);
    const int r = wString_AppendToFile(&line, path, kAppendLimitS);
    wString_Dispose(&line);
    return r;
}

// Uses two clocks: now only paces the passes, while the wall clock in seconds is compared with the
// items' start and end.
void wScheduleV2_Work(wScheduleV2 *schedule, uint64_t now)
{
    if (!schedule)
        return;
    // The first call only sets the pace: called at 5000, it does nothing before 6000.
    if (schedule->nextWork == 0) {
        schedule->nextWork = now + 1000;
        return;
    }
    if (now < schedule->nextWork)
        return;
    // nextWork is not moved while disabled, so the first call after enabling works at once.
    if (schedule->disabled) {
        ClearStatus(schedule);
        return;
    }
    // Counted from now and not from the planned time, so a late call does not cause a burst of
    // passes to catch up.
    schedule->nextWork = now + 1000;
    // Flags are rebuilt from nothing on each pass, so an output goes off as soon as no active item
    // names it.
    wScheduleV2_SetOutputName(schedule, nullptr, 0);
    schedule->activeItem = nullptr;
    const uint64_t t = SystemTimeMS(nullptr) / 1000;
    for (LinkedListNode *n = schedule->items.first, *next = nullptr; n; n = next) {
        // Read ahead, because an ended item is unlinked and freed in this round, and its node must
        // not be used after that.
        next = n->next;
        auto *item = (wScheduleV2Item *)n->item;
        wScheduleV2Item_Work(item, t, now);
        if (item->state == wScheduleV2Item_State_Unactive || item->state == wScheduleV2Item_State_Active) {
            // The earliest start wins, and on a tie the item listed first. Outputs do not depend
            // on this choice: every active item switches its own.
            if (!schedule->activeItem || item->currentStart.epoch < schedule->activeItem->currentStart.epoch)
                schedule->activeItem = item;
            if (item->state == wScheduleV2Item_State_Active)
                for (LinkedListNode *o = item->outputs.first; o; o = o->next)
                    wScheduleV2_SetOutputName(schedule, ((wScheduleV2Item_Output *)o->item)->name, 1);
        } else if (item->state == wScheduleV2Item_State_Ended) {
            // Removing an item clears the status, including the choice made so far in this pass,
            // so that choice is kept aside and put back. It cannot be the ended item, since only
            // unactive and active ones are chosen.
            wScheduleV2Item *active = schedule->activeItem;
            wScheduleV2_RemoveItem(schedule, item, 0);
            schedule->activeItem = active;
            wScheduleV2Item_Dispose(item);
            continue;
        }
        if (item->dirty)
            schedule->changed = 1;
    }
    schedule->outputMask = 0;
    // Bit i stands for output i: with outputs 0 and 2 on, the mask is 5. The cast to 8 bits leaves
    // room for indexes 0 to 7.
    for (int i = 0; i < wScheduleV2_OUTPUTS; i++)
        if (schedule->outputs[i].flag)
            schedule->outputMask |= (uint8_t)(1u << i);
    if (const wScheduleV2Item *a = schedule->activeItem) {
        schedule->hasItem = 1;
        const uint64_t start = a->currentStart.epoch, end = a->currentEnd.epoch;
        // The start belongs to the span and the end does not. With start 1000 and end 1600, time
        // 940 gives inactive, 60 to start and 660 to end; 1200 gives active, 0 and 400; 1600 gives
        // inactive, 0 and 0.
        schedule->active = t >= start;
        schedule->secondsToStart = t < start ? (int64_t)(start - t) : 0;
        if (t < end) {
            schedule->secondsToEnd = (int64_t)(end - t);
        } else {
            schedule->secondsToEnd = 0;
            schedule->active = 0;
        }
    } else {
        ClearStatus(schedule);
    }
    // Saves once per pass, after all items have run, so several changed items cost one write. The
    // result can be ignored because a failed write leaves the flag set for the next pass.
    if (schedule->changed)
        (void)wScheduleV2_Save(schedule);
}
