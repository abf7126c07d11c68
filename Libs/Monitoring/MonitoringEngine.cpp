// MonitoringEngine: the engine design of metrics, reports and notifications
// (see MonitoringEngine.h).
#include "Libs/Monitoring/MonitoringEngine.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/CalendarInterval.h"
#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

// Keeps the definitions of one kind in a list and reaches into them only through the kind's
// function table. MonitoringEngine_Initialize loads the JSON files, finds or makes the device and
// gives the definitions their points; MonitoringEngine_Work then visits the list each pass and
// retries missing points. MonitoringEngine_HandleMessage answers requests and keeps list, files
// and points in step: a new or changed definition is loaded and saved before the list is touched.
// The model's callbacks find the engine through the model's context and set or clear its device,
// without which no point can be made.
#define ENGINE_LOG(e, ...) VLOG(VLOG_ERR, (e)->kind->tag, __VA_ARGS__)

namespace {

// Stores the reply and passes the result through, so a handler can answer and return in one
// statement.
int Reply(json_t **reply, json_t *value, int result)
{
    *reply = value;
    return result;
}

// The result defaults to 0 because a refused request has still been answered: the failure is in
// the reply's "ok". Only a missing or unknown method gives a negative result.
int MakeError(json_t **reply, const char *text, int result = 0)
{
    return Reply(reply, json_pack("{s:b, s:s}", "ok", 0, "error", text), result);
}

int MakeOK(json_t **reply, const char *text)
{
    return Reply(reply, json_pack("{s:b, s:s}", "ok", 1, "message", text), 0);
}

// Clears the slots without destroying the points, for when the device they belonged to is gone or
// replaced. A pointer left behind would count as a made point in MonitoringEngine_EnsurePoint.
void ForgetPoints(MonitoringEngine *e)
{
    for (LinkedListNode *n = e->definitions.first; n; n = n->next)
        for (int i = 0; i < e->kind->pointCount; i++)
            *e->kind->pointSlot(n->item, i) = nullptr;
}

// An empty or null name is replaced by the id, so two unnamed definitions still get different
// points. With the format "metrics/%s/live" the name "flow" gives "metrics/flow/live".
void PointName(const MonitoringEngine *e, void *d, int index, char *out, size_t size)
{
    const char *name = e->kind->name(d);
    char text[256];
    std::snprintf(text, sizeof text, e->kind->points[index].format, name && *name ? name : e->kind->id(d));
    // The smaller of the kind's limit and the buffer's room wins: a nameLimit of 63 with a
    // 256-byte buffer cuts a 70-byte name to 63 bytes. The size must be at least 1, or size - 1
    // wraps.
    const size_t limit = e->kind->nameLimit < size - 1 ? e->kind->nameLimit : size - 1;
    std::snprintf(out, size, "%.*s", (int)limit, text);
}

int EnsureNamedPoint(MonitoringEngine *e, const char *name, const MonitoringPointForm &form, const char *unit,
                     VirtualPoint **out)
{
    // json_pack fails on a null string, which is why the caller passes "" when there is no unit.
    json_t *doc = json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", name, "direction", form.direction, "type", form.type,
                            "value", form.value, "unit", unit);
    if (!doc)
        return -1;
    if (form.pulse) {
        json_object_set_new(doc, "pulse", json_string(form.pulse));
        json_object_set_new(doc, "default", json_string(form.value));
    }
    const int r = VirtualDevice_CreatePoint(e->device, doc, out);  // takes the document
    if (r != 0) {
        // The slot is emptied on failure so that MonitoringEngine_Work sees the point as missing
        // and tries again.
        ENGINE_LOG(e, "Failed to create point '%s' (%i)", name, r);
        *out = nullptr;
    }
    return r;
}

int DeviceCreate(VirtualModel *, void *context, json_t *, VirtualDevice *device)
{
    auto *e = static_cast<MonitoringEngine *>(context);
    // The context is null once the engine has been disposed, while the model and its callbacks
    // live on.
    if (!e || !device)
        return -1;
    e->device = device;
    // This must come before the loop: MonitoringEngine_EnsurePoint skips filled slots, so old
    // pointers would keep the new device from getting its points.
    ForgetPoints(e);
    for (LinkedListNode *n = e->definitions.first; n; n = n->next)
        (void)MonitoringEngine_EnsurePoint(e, n->item);
    return 0;
}

json_t *DeviceGet(void *context)
{
    auto *e = static_cast<MonitoringEngine *>(context);
    return e ? json_pack("{s:s}", "description", e->kind->deviceDescription) : json_object();
}

// Until DeviceCreate sets a device again, MonitoringEngine_EnsurePoint returns -2 and makes
// nothing.
int DeviceDestroy(void *context, const char *)
{
    auto *e = static_cast<MonitoringEngine *>(context);
    if (e) {
        ForgetPoints(e);
        e->device = nullptr;
    }
    return 0;
}

// A file that cannot be read or parsed is logged and skipped, so one bad definition does not keep
// the others from loading.
void LoadAll(MonitoringEngine *e)
{
    const char *folder = e->kind->folder;
    FolderListing l;
    if (Folder_Open(&l, folder) != 0) {
        ENGINE_LOG(e, "%s: Failed to open folder '%s'", e->kind->tag, folder);
        Folder_Close(&l);
        return;
    }
    for (; Folder_HasNext(&l); Folder_Next(&l)) {
        FolderItem item;
        if (Folder_ReadItem(&l, &item) != 0 || item.isDirectory)
            continue;
        const char *dot = std::strrchr(item.name, '.');
        // Only the last extension counts: "a.b.json" is loaded, "a.json.bak" is not.
        if (!dot || std::strcmp(dot, ".json") != 0)
            continue;
        char path[512];
        std::snprintf(path, sizeof path, "%s/%s", folder, item.name);
        json_error_t error;
        json_t *doc = jansson_load_file(path, 0, &error);
        if (!doc) {
            ENGINE_LOG(e, "%s: Failed to load %s \xE2\x80\x94 %s", e->kind->tag, path, error.text);
            continue;
        }
        void *d = nullptr;
        const int r = e->kind->load(doc, &d);
        if (r != 0)
            ENGINE_LOG(e, "%s: Failed to parse %s (err=%i)", e->kind->tag, path, r);
        else
            (void)LinkedList_AddLast(&e->definitions, d);
        // Drops this function's reference whether or not the load worked; a definition that keeps
        // the document must hold a reference of its own.
        json_decref(doc);
    }
    Folder_Close(&l);
}

// A failure here is only logged. The engine then runs without a device: definitions are still
// worked on, but they have no points.
void SetUpDevice(MonitoringEngine *e)
{
    const MonitoringKind *k = e->kind;
    auto warn = [e] { ENGINE_LOG(e, "%s: Warning \xE2\x80\x94 failed to set up VirtualDevice", e->kind->tag); };
    if (!g_VirtualManager) {
        warn();
        return;
    }
    e->model = VirtualManager_GetModel(k->model);
    // The model may be left from an engine disposed earlier, which cleared its context; setting it
    // again leads the callbacks to this engine.
    if (e->model) {
        e->model->context = e;
    } else if (!(e->model = VirtualManager_RegisterModel(e, "device", k->model, k->modelDescription))) {
        ENGINE_LOG(e, "%s: VirtualManager_RegisterModel failed", k->tag);
        warn();
        return;
    }
    e->model->create = DeviceCreate;
    e->model->get = DeviceGet;
    e->model->destroy = DeviceDestroy;
    // A uuid is 36 characters of text and the final zero.
    char id[37];
    MonitoringEngine_DeviceId(k, id);
    VirtualDevice *device = nullptr;
    // The id is the same at each start, so an existing device is taken over and not made twice.
    if (VirtualManager_GetDeviceByID(id, &device) == 0 && device) {
        e->device = device;
        return;
    }
    // The "o" format hands the two empty objects over to doc, so they need no release of their
    // own.
    json_t *doc = json_pack("{s:s, s:s, s:s, s:o, s:o}", "id", id, "name", k->deviceName, "model", k->model, "data",
                            json_object(), "values", json_object());
    if (!doc) {
        ENGINE_LOG(e, "%s: Failed to build device JSON", k->tag);
        warn();
        return;
    }
    const int r = VirtualManager_CreateDevice(k->model, doc, &device);
    // Unlike VirtualDevice_CreatePoint, this call leaves the document with the caller.
    json_decref(doc);
    if (r < 0 || !device) {
        ENGINE_LOG(e, "%s: VirtualManager_CreateDevice failed (%i)", k->tag, r);
        warn();
        return;
    }
    e->device = device;
}

// The message's own method goes before the one in the body. The jansson getters return null for a
// null or non-object body, so the body needs no check. The text is borrowed from the message or
// the body and must not be freed.
const char *MethodOf(ComMessage *message, json_t *body)
{
    if (message->method.type == ComValue_Type_STRING && message->method.value.string[0])
        return message->method.value.string;
    return json_string_value(json_object_get(body, "method"));
}

// Unlinks first, because dispose frees the record too; d is invalid afterwards.
void Remove(MonitoringEngine *e, void *d)
{
    (void)LinkedList_Remove(&e->definitions, d);
    e->kind->dispose(d);
}

int HandleList(MonitoringEngine *e, json_t *body, json_t **reply)
{
    // Only a JSON true asks for whole documents; 1 or "true" gives the summaries.
    const bool full = json_is_true(json_object_get(body, "definitions"));
    json_t *list = json_array();
    for (LinkedListNode *n = e->definitions.first; n; n = n->next) {
        if (full) {
            // The document still belongs to the definition, so json_array_append adds a reference.
            // A summary is made for this reply, and json_array_append_new takes it over.
            if (json_t *doc = e->kind->document(n->item))
                json_array_append(list, doc);
        } else if (json_t *summary = e->kind->summary(n->item)) {
            json_array_append_new(list, summary);
        }
    }
    return Reply(reply, list, 0);
}

// The definition a body names, or an error reply.
void *Named(MonitoringEngine *e, json_t *body, json_t **reply, int *result)
{
    // False for a null body as well. Each failure here has already filled the reply, so callers
    // only return the result.
    if (!json_is_object(body)) {
        *result = MakeError(reply, "Missing request body");
        return nullptr;
    }
    const char *id = json_string_value(json_object_get(body, "id"));
    if (!id) {
        *result = MakeError(reply, "Missing 'id'");
        return nullptr;
    }
    void *d = MonitoringEngine_Find(e, id);
    if (!d)
        *result = MakeError(reply, e->kind->notFound);
    return d;
}

int HandleCreate(MonitoringEngine *e, json_t *body, json_t **reply)
{
    const MonitoringKind *k = e->kind;
    if (!json_is_object(body))
        return MakeError(reply, "Missing request body");
    // The definition may be nested under "definition" or be the body itself.
    json_t *source = json_object_get(body, "definition");
    if (!json_is_object(source))
        source = body;
    // The id is written into the document below, so a copy keeps the request's body unchanged.
    json_t *copy = json_deep_copy(source);
    if (!copy)
        return MakeError(reply, "Failed to copy definition");
    uuid id;
    const char *given = json_string_value(json_object_get(copy, "id"));
    // A valid uuid from the caller is kept if no definition has it yet; a missing or malformed one
    // is replaced by a new uuid, not refused.
    if (given && uuid_tryParse(&id, given) == 1) {
        if (MonitoringEngine_Find(e, id.text)) {
            json_decref(copy);
            return MakeError(reply, k->exists);
        }
    } else {
        (void)uuid_Generate(&id);
    }
    json_object_set_new(copy, "id", json_string(id.text));
    void *d = nullptr;
    const int loaded = k->load(copy, &d);
    json_decref(copy);
    if (loaded != 0) {
        if (k->logLoadFailure)
            ENGINE_LOG(e, "%s (err=%i)", k->initFailed, loaded);
        return MakeError(reply, k->initFailed);
    }
    // Runs before the save, so that what it changes in the definition can still reach the file.
    if (k->created)
        k->created(d);
    // The definition is not in the list yet, so disposing it is all the undoing needed here.
    if (k->save(d) != 0) {
        k->dispose(d);
        return MakeError(reply, k->saveFailed);
    }
    (void)LinkedList_AddLast(&e->definitions, d);
    (void)MonitoringEngine_EnsurePoint(e, d);
    // Missing points do not fail the request: the definition is saved and listed, and
    // MonitoringEngine_Work tries them again.
    return Reply(reply, json_pack("{s:b, s:s}", "ok", 1, "id", k->id(d)), 0);
}

// Builds a second definition from the stored document plus the changes and swaps it in only after
// load and save have worked; until then the old one stays in the list and goes on working.
int HandleUpdate(MonitoringEngine *e, json_t *body, json_t **reply)
{
    const MonitoringKind *k = e->kind;
    int result = 0;
    void *old = Named(e, body, reply, &result);
    if (!old)
        return result;
    // The stored document belongs to the old definition, so the changes go into a deep copy.
    json_t *stored = k->document(old);
    json_t *copy = stored ? json_deep_copy(stored) : json_object();
    if (!copy)
        return MakeError(reply, "Failed to copy old definition");
    const char *key;
    json_t *value;
    // Keys merge at the top level only: a nested object in the body replaces the stored one whole.
    // Keys the body leaves out keep their stored values.
    json_object_foreach(body, key, value)
    {
        if (std::strcmp(key, "id") != 0 && std::strcmp(key, "method") != 0)
            json_object_set(copy, key, value);
    }
    json_object_set_new(copy, "id", json_string(json_string_value(json_object_get(body, "id"))));
    void *d = nullptr;
    const int r = k->load(copy, &d);
    json_decref(copy);
    if (r != 0)
        return MakeError(reply, k->updateFailed);
    if (k->save(d) != 0) {
        k->dispose(d);
        return MakeError(reply, k->saveFailed);
    }
    // Point names are built from the definition's name, so a rename from "a" to "b" must destroy
    // the points of "a". With the name unchanged they stay on the device, and
    // MonitoringEngine_EnsurePoint finds them by name for the new definition.
    const char *a = k->name(old), *b = k->name(d);
    if ((a == nullptr) != (b == nullptr) || (a && b && std::strcmp(a, b) != 0))
        MonitoringEngine_RemovePoint(e, old);
    // The old record is freed here, so the name comparison and the point removal must come first.
    // The new one goes to the end of the list.
    Remove(e, old);
    (void)LinkedList_AddLast(&e->definitions, d);
    (void)MonitoringEngine_EnsurePoint(e, d);
    return MakeOK(reply, "Updated");
}

int HandleDelete(MonitoringEngine *e, json_t *body, json_t **reply)
{
    int result = 0;
    void *d = Named(e, body, reply, &result);
    if (!d)
        return result;
    char path[512];
    // Named has matched this id to a listed definition before it becomes part of a path.
    std::snprintf(path, sizeof path, "%s/%s.json", e->kind->folder, json_string_value(json_object_get(body, "id")));
    // "Deleted" only once the file is gone: a file left behind would bring
    // the definition back at the next start.
    if (File_Exist(path) && (File_Remove(path) != 0 || File_Exist(path)))
        return MakeError(reply, e->kind->deleteFailed);
    // Points and output go before Remove, since both steps still need the definition that Remove
    // frees.
    MonitoringEngine_RemovePoint(e, d);
    if (e->kind->deleteOutput)
        (void)e->kind->deleteOutput(d);
    Remove(e, d);
    return MakeOK(reply, "Deleted");
}

}  // namespace

// The id is a hash of a constant seed, so it comes out the same at each start. The caller's buffer
// must hold 37 bytes.
void MonitoringEngine_DeviceId(const MonitoringKind *kind, char *out)
{
    uuid id;
    (void)uuid_GenerateHash(&id, kind->deviceSeed);
    std::snprintf(out, 37, "%s", id.text);
}

// A null engine or id starts the loop at null and so finds nothing. Ids are compared exactly,
// including upper and lower case.
void *MonitoringEngine_Find(MonitoringEngine *e, const char *id)
{
    for (LinkedListNode *n = e && id ? e->definitions.first : nullptr; n; n = n->next)
        if (std::strcmp(e->kind->id(n->item), id) == 0)
            return n->item;
    return nullptr;
}

int MonitoringEngine_Initialize(const MonitoringKind *kind, MonitoringEngine **out)
{
    if (!out || !kind)
        return -1;
    auto *e = static_cast<MonitoringEngine *>(WAllocator_Calloc(sizeof(MonitoringEngine)));
    if (!e)
        return -2;
    e->kind = kind;
    LinkedList_Initialize(&e->definitions);
    // A failed creation is accepted when the folder is there anyway. The kind's own folder is
    // required, whereas a missing extra folder below is only logged.
    if (Folder_CreateRecursive(kind->folder) != 0 && Folder_Exists(kind->folder) != 1) {
        ENGINE_LOG(e, "%s: Failed to create folder '%s'", kind->tag, kind->folder);
        LinkedList_Dispose(&e->definitions);
        WAllocator_Free(e);
        return -3;
    }
    if (kind->extraFolder && Folder_CreateRecursive(kind->extraFolder) != 0 && Folder_Exists(kind->extraFolder) != 1)
        ENGINE_LOG(e, "%s: Failed to create folder '%s'", kind->tag, kind->extraFolder);
    // Definitions are loaded before the device is set up, so a DeviceCreate call during the setup
    // already finds them in the list.
    LoadAll(e);
    SetUpDevice(e);
    // DeviceCreate does not run for a device that was merely found, so the points are ensured
    // here. After a new device this is harmless, as filled slots are skipped.
    if (e->device)
        for (LinkedListNode *n = e->definitions.first; n; n = n->next)
            (void)MonitoringEngine_EnsurePoint(e, n->item);
    *out = e;
    return 0;
}

void MonitoringEngine_SyncAll(MonitoringEngine *e)
{
    for (LinkedListNode *n = e && e->kind->sync ? e->definitions.first : nullptr; n; n = n->next)
        e->kind->sync(n->item);
}

void MonitoringEngine_Dispose(MonitoringEngine *e)
{
    if (!e)
        return;
    // Must come before the loop below, which frees the definitions.
    if (e->kind->syncOnDispose)
        MonitoringEngine_SyncAll(e);
    while (void *d = LinkedList_RemoveFirst(&e->definitions))
        e->kind->dispose(d);
    LinkedList_Dispose(&e->definitions);
    // The model outlives the engine: it must not reach it any more.
    if (e->model && VirtualManager_GetModel(e->kind->model) == e->model && e->model->context == e)
        e->model->context = nullptr;
    WAllocator_Free(e);
}

void MonitoringEngine_Work(MonitoringEngine *e, uint64_t now)
{
    if (!e)
        return;
    const int32_t n = (int32_t)e->definitions.count;
    // Besides saving work, this keeps the remainder by n below from dividing by zero.
    if (n <= 0)
        return;
    int32_t budget = MonitoringEngine_BUDGET;
    // Moves the start by one each pass so that no definition has first claim on the budget for
    // good. With three definitions and rotation 0, the next passes run 1, 2, 0, then 2, 0, 1, then
    // 0, 1, 2.
    if (++e->rotation >= n)
        e->rotation = 0;
    for (int32_t i = 0; i < n; i++) {
        void *d = LinkedList_Get(&e->definitions, (e->rotation + i) % n);
        if (!d)
            continue;
        bool missing = false;
        for (int p = 0; p < e->kind->pointCount; p++)
            missing |= *e->kind->pointSlot(d, p) == nullptr;
        // A point that could not be made earlier is tried again on each pass until its slot is
        // filled.
        if (missing && e->device)
            (void)MonitoringEngine_EnsurePoint(e, d);
        // The definitions draw on one budget through the pointer. Work is called even when it is
        // used up, so the kind's work must check it.
        e->kind->work(d, now, &budget);
    }
}

int MonitoringEngine_EnsurePoint(MonitoringEngine *e, void *d)
{
    if (!e || !d)
        return -1;
    int result = 0;
    if (!e->device) {
        result = -2;
    } else {
        // Stops at the first point that fails, so the result names that one; later slots may stay
        // empty until the next try.
        for (int i = 0; i < e->kind->pointCount && result == 0; i++) {
            char name[256];
            PointName(e, d, i, name, sizeof name);
            if (!name[0]) {
                result = -3;
                break;
            }
            VirtualPoint **slot = e->kind->pointSlot(d, i);
            // A filled slot is kept. Otherwise a point already on the device under this name is
            // taken over with its value, and only a missing one is made.
            if (*slot || (VirtualDevice_GetPoint(e->device, name, slot) == 0 && *slot))
                continue;
            const MonitoringPointForm &form = e->kind->points[i];
            const char *unit = form.definitionUnit && e->kind->unit ? e->kind->unit(d) : "";
            if (EnsureNamedPoint(e, name, form, unit ? unit : "", slot) != 0) {
                // Index 0 gives -4 and index 1 gives -5.
                result = -4 - i;
            } else if (form.pulse) {
                // A new pulse point starts at its default, received too.
                ComValue start{};
                (void)ComValue_Parse(form.value, &start);
                ComValue_Assign(&(*slot)->value, &start);
                ComValue_Assign(&(*slot)->received, &start);
            }
        }
    }
    // Runs after a failure or without a device too, so the kind's publish must cope with empty
    // slots.
    if (e->kind->publish)
        e->kind->publish(d);
    return result;
}

void MonitoringEngine_RemovePoint(MonitoringEngine *e, void *d)
{
    if (!e || !d)
        return;
    for (int i = 0; i < e->kind->pointCount; i++) {
        VirtualPoint **slot = e->kind->pointSlot(d, i);
        // Without a device there is nothing to destroy the point on, so the slot is only cleared.
        if (e->device && *slot)
            (void)VirtualDevice_DestroyPoint(e->device, slot);
        *slot = nullptr;
    }
}

int MonitoringEngine_HandleMessage(MonitoringEngine *e, ComMessage *message, json_t *body, json_t **reply)
{
    if (!e || !message || !reply)
        return -1;
    const char *method = MethodOf(message, body);
    if (!method)
        return MakeError(reply, "Missing 'method'", -2);
    if (std::strcmp(method, "list") == 0)
        return HandleList(e, body, reply);
    if (std::strcmp(method, "get") == 0) {
        int result = 0;
        void *d = Named(e, body, reply, &result);
        // When Named finds nothing it has already set the error reply, so only its result is
        // passed on.
        return d ? Reply(reply, e->kind->details(d, body), 0) : result;
    }
    if (std::strcmp(method, "create") == 0)
        return HandleCreate(e, body, reply);
    if (std::strcmp(method, "update") == 0)
        return HandleUpdate(e, body, reply);
    if (std::strcmp(method, "delete") == 0)
        return HandleDelete(e, body, reply);
    return MakeError(reply, "Unknown method", -3);
}

// ---- shared by the definitions ------------------------------------------------------------------------

int MonitoringTrigger_Poll(MonitoringTrigger *t, VirtualPoint *p, uint64_t wall)
{
    if (!t || !p)
        return 0;
    // A point that has received nothing yet counts as off.
    const bool on = p->received.type != ComValue_Type_NONE && ComValue_ToDouble(&p->received) != 0;
    int accepted = 0;
    // Last and seen hold the previous poll, so a value that stays true gives one edge. lastTime
    // moves only on accepted edges: after one at 5000, an edge at 5900 is dropped and one at 6000
    // is taken. If the clock was set back, lastTime is above wall; the test for that avoids an
    // unsigned wrap and accepts the edge.
    if (on && (!t->seen || !t->last)) {
        // Within a second of the last one it is the same trigger.
        if (!(t->lastTime && t->lastTime <= wall && wall - t->lastTime < 1000)) {
            t->lastTime = wall;
            accepted = 1;
        }
    }
    // Last becomes 0 along with the reset, so the next true write is a new edge even if no poll
    // saw a false in between. A connected point keeps its value and must go false by itself first.
    if (on && !VirtualPoint_IsConnected(p, nullptr)) {
        ComValue off{};
        off.type = ComValue_Type_BOOL;
        off.size = 1;
        ComValue_Assign(&p->received, &off);
        t->last = 0;
    } else {
        t->last = on;
    }
    t->seen = 1;
    return accepted;
}

json_t *Monitoring_TimeValue(uint64_t ms, bool dateAtMidnight)
{
    if (g_VeskCore.timezoneApplied) {
        const time_t seconds = (time_t)(ms / 1000);
        struct tm tm{};
        char text[32];
        if (localtime_r(&seconds, &tm)) {
            // Milliseconds count as well: 00:00:00.500 gets the long form, which then leaves out
            // the half second.
            const bool midnight = dateAtMidnight && tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0 && ms % 1000 == 0;
            if (strftime(text, sizeof text, midnight ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &tm) > 0)
                return json_string(text);
        }
    }
    // Also reached when the conversion to local time or the formatting fails.
    return json_integer((json_int_t)ms);
}

uint64_t Monitoring_ReadStartTime(json_t *doc, uint32_t kind, int64_t period)
{
    const json_t *start = json_object_get(doc, "startTime");
    uint64_t ms = 0;
    // Text that does not parse is treated like a missing start time, not reported as an error.
    if (json_is_string(start)) {
        if (DateTimeMS_ParseLocalToEpoch(json_string_value(start), &ms) != 0)
            ms = 0;
    } else if (json_is_integer(start) && json_integer_value(start) > 0) {
        ms = (uint64_t)json_integer_value(start);
    }
    // Returns before the write-back, so an absent or unreadable "startTime" stays in the document
    // as it was.
    if (ms == 0)
        return 0;
    ms = CalendarInterval_AlignStart(kind, period, ms);
    // The document gets the aligned time, so what is saved later agrees with the value returned
    // here.
    json_object_set_new(doc, "startTime", Monitoring_TimeValue(ms, true));
    return ms;
}
