// AlarmDefinition: definitions and their latch (see AlarmDefinition.h).
#include "Libs/Alarms/AlarmDefinition.h"

#include <jansson.h>

#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"

namespace {

// Members of another JSON type than the document's count as absent.
void ReadBool(const json_t *document, const char *key, uint8_t *out)
{
    const json_t *v = json_object_get(document, key);
    // Anything but true or false leaves *out as it was, so a default or an earlier value survives
    // a partial document.
    if (json_is_boolean(v))
        *out = json_is_true(v) ? 1 : 0;
}

// Leaves *out alone and returns false unless the member is a JSON integer; a real such as 5.0 does
// not count.
bool ReadInt(const json_t *document, const char *key, json_int_t *out)
{
    const json_t *v = json_object_get(document, key);
    if (!json_is_integer(v))
        return false;
    *out = json_integer_value(v);
    return true;
}

// Each member is optional, which lets creation and update share this. The latch flags and the
// counter are read back too, so a stored alarm comes back latched; a running delay is not in the
// document and starts afresh.
void ReadNumbers(AlarmDefinition *d, const json_t *document)
{
    json_int_t v = 0;
    if (ReadInt(document, "priority", &v))
        d->priority = (uint8_t)v;
    if (ReadInt(document, "aid", &v))
        d->aid = (uint8_t)v;
    // A negative delay would read as some fifty days.
    if (ReadInt(document, "delay", &v))
        d->delay = v < 0 ? 0 : (uint32_t)v;
    if (ReadInt(document, "eval_interval", &v))
        d->evalInterval = (uint32_t)v;
    if (ReadInt(document, "counter", &v))
        d->counter = (uint32_t)v;
    ReadBool(document, "state", &d->state);
    ReadBool(document, "alarming", &d->alarming);
    ReadBool(document, "signed", &d->isSigned);
    ReadBool(document, "blocked", &d->blocked);
}

// False means only that the copy failed; a missing or non-string value keeps the old text. The
// copy is made before the old text is freed, so a failure leaves the field usable.
bool SetText(char **field, const json_t *value)
{
    const char *text = json_string_value(value);
    if (!text)
        return true;
    char *copy = strdup_(text);
    if (!copy)
        return false;
    WAllocator_Free(*field);
    *field = copy;
    return true;
}

}  // namespace

int AlarmDefinition_Create(const json_t *document, AlarmDefinition **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!document)
        return -1;
    auto *d = (AlarmDefinition *)WAllocator_Calloc(sizeof(AlarmDefinition));
    if (!d)
        return -2;
    d->evalInterval = 1000;
    const char *id = json_string_value(json_object_get(document, "id"));
    // Declared outside the if because id points into its text until the copy below is made.
    uuid generated;
    if (!id) {
        uuid_Generate(&generated);
        id = generated.text;
    }
    if (!(d->id = strdup_(id))) {
        WAllocator_Free(d);
        return -3;
    }
    // Both texts start as empty strings, not null, because json_pack in the JSON writers fails on
    // a null string.
    d->title = strdup_("");
    d->description = strdup_("");
    if (!d->title || !d->description || !SetText(&d->title, json_object_get(document, "title")) ||
        !SetText(&d->description, json_object_get(document, "description"))) {
        AlarmDefinition_Dispose(d);
        return -2;
    }
    // Read here and not in ReadNumbers, so an update cannot change whether a definition is
    // dynamic.
    ReadBool(document, "dynamic", &d->dynamic);
    ReadNumbers(d, document);
    const json_t *conditions = json_object_get(document, "conditions");
    if (json_is_object(conditions))
        (void)AlarmConditionGroup_Create(conditions, &d->conditions);
    *out = d;
    return 0;
}

// Frees what the definition owns but does not unlink it; a caller that keeps it in a list takes it
// out first.
void AlarmDefinition_Dispose(AlarmDefinition *d)
{
    if (!d)
        return;
    WAllocator_Free(d->id);
    WAllocator_Free(d->title);
    WAllocator_Free(d->description);
    AlarmConditionGroup_Dispose(d->conditions);
    WAllocator_Free(d);
}

// One call moves the latch by at most one step. With a delay of 5000 and an interval of 1000, a
// state first seen true at 10000 starts the delay, the calls at 11000 to 14000 change nothing, and
// the call at 15000 latches. Only latching and clearing set dirty here, so a mere change of state
// causes no file write.
void AlarmDefinition_Evaluate(AlarmDefinition *d, uint64_t now)
{
    if (!d)
        return;
    if (!d->dynamic && d->conditions)
        d->state = (uint8_t)AlarmConditionGroup_Evaluate(d->conditions);
    if (d->alarming) {
        if (!d->state) {
            d->delayRunning = 0;
            // The sign goes together with the alarm, so the next latch starts unsigned.
            if (d->isSigned) {
                d->alarming = 0;
                d->isSigned = 0;
                d->dirty = 1;
            }
        }
    } else if (d->state) {
        if (d->blocked) {
            // Blocking drops a running delay, so after unblocking the full delay has to pass
            // again.
            d->delayRunning = 0;
        } else if (d->delayRunning) {
            if (now >= d->delayStart + d->delay) {
                d->alarming = 1;
                d->delayRunning = 0;
                d->counter++;
                d->dirty = 1;
            }
        } else {
            // Latching is left to a later call, so even a delay of 0 takes two evaluations.
            d->delayStart = now;
            d->delayRunning = 1;
        }
    } else {
        d->delayRunning = 0;
    }
    d->nextEval = now + d->evalInterval;
}

void AlarmDefinition_SetState(AlarmDefinition *d, uint8_t state)
{
    if (d)
        d->state = state ? 1 : 0;
}

int AlarmDefinition_Sign(AlarmDefinition *d)
{
    if (!d)
        return -1;
    if (!d->alarming)
        return -2;
    d->isSigned = 1;
    d->counter = 0;
    d->dirty = 1;
    return 0;
}

namespace {

int SetFlag(AlarmDefinition *d, uint8_t AlarmDefinition::*flag, uint8_t value)
{
    if (!d)
        return -1;
    d->*flag = value;
    d->dirty = 1;
    return 0;
}

}  // namespace

int AlarmDefinition_Unsign(AlarmDefinition *d)
{
    return SetFlag(d, &AlarmDefinition::isSigned, 0);
}

int AlarmDefinition_Block(AlarmDefinition *d)
{
    return SetFlag(d, &AlarmDefinition::blocked, 1);
}

int AlarmDefinition_Unblock(AlarmDefinition *d)
{
    return SetFlag(d, &AlarmDefinition::blocked, 0);
}

int AlarmDefinition_UpdateFromJSON(AlarmDefinition *d, const json_t *document)
{
    if (!d || !document)
        return -1;
    if (d->dynamic)
        return -2;
    (void)SetText(&d->title, json_object_get(document, "title"));
    (void)SetText(&d->description, json_object_get(document, "description"));
    ReadNumbers(d, document);
    const json_t *conditions = json_object_get(document, "conditions");
    if (json_is_object(conditions)) {
        AlarmConditionGroup_Dispose(d->conditions);
        // Cleared so that conditions that fail to parse leave no pointer to the freed tree.
        d->conditions = nullptr;
        (void)AlarmConditionGroup_Create(conditions, &d->conditions);
    }
    d->dirty = 1;
    return 0;
}

// The end of a delay is worked out from this field at each use, so a running delay follows the
// change: for one started at 1000, going from 5000 to 2000 moves the end from 6000 to 3000.
void AlarmDefinition_SetDelay(AlarmDefinition *d, uint32_t ms)
{
    if (d)
        d->delay = ms;
}

uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition *d, uint64_t now)
{
    if (!d || !d->delayRunning)
        return 0;
    const uint64_t end = d->delayStart + d->delay;
    // The subtraction is unsigned and would wrap once the end has passed, which happens between
    // the end and the evaluation that latches.
    return end > now ? end - now : 0;
}

json_t *AlarmDefinition_ToJSON(const AlarmDefinition *d)
{
    if (!d)
        return nullptr;
    json_t *o = json_pack("{s:s s:b s:i s:i s:s s:s s:I s:I s:b s:b s:b s:b s:I}", "id", d->id, "dynamic",
                          d->dynamic, "priority", (int)d->priority, "aid", (int)d->aid, "title", d->title,
                          "description", d->description, "delay", (json_int_t)d->delay, "eval_interval",
                          (json_int_t)d->evalInterval, "state", d->state, "alarming", d->alarming, "signed",
                          d->isSigned, "blocked", d->blocked, "counter", (json_int_t)d->counter);
    if (o && d->conditions) {
        json_t *c = AlarmConditionGroup_ToJSON(d->conditions);
        // json_object_set_new takes over c even when it fails, so only o is released.
        if (!c || json_object_set_new(o, "conditions", c) != 0) {
            json_decref(o);
            return nullptr;
        }
    }
    return o;
}

json_t *AlarmDefinition_ToListJSON(const AlarmDefinition *d)
{
    if (!d)
        return nullptr;
    return json_pack("{s:s s:i s:i s:s s:b s:b s:b s:i}", "id", d->id, "priority", (int)d->priority, "aid",
                     (int)d->aid, "title", d->title, "alarming", d->alarming, "signed", d->isSigned, "blocked",
                     d->blocked, "counter", (int)d->counter);
}

const char *AlarmDefinition_GetID(const AlarmDefinition *d)
{
    return d ? d->id : nullptr;
}
int AlarmDefinition_IsDynamic(const AlarmDefinition *d)
{
    return d ? d->dynamic : 0;
}
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition *d)
{
    return d ? d->nextEval : 0;
}
int AlarmDefinition_IsDirty(const AlarmDefinition *d)
{
    return d ? d->dirty : 0;
}
void AlarmDefinition_ClearDirty(AlarmDefinition *d)
{
    if (d)
        d->dirty = 0;
}
int AlarmDefinition_IsAlarming(const AlarmDefinition *d)
{
    return d ? d->alarming : 0;
}
int AlarmDefinition_IsSigned(const AlarmDefinition *d)
{
    return d ? d->isSigned : 0;
}
int AlarmDefinition_IsBlocked(const AlarmDefinition *d)
{
    return d ? d->blocked : 0;
}
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition *d)
{
    return d ? d->counter : 0;
}
