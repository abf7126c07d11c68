// MetricsEngine and MetricsService (see MetricsEngine.h).
#include "Libs/Metrics/MetricsEngine.h"

#include <cstdio>
#include <cstring>

#include "Libs/CalendarInterval.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

#define ME_LOG(...) VLOG(VLOG_ERR, "MetricsEngine", __VA_ARGS__)
#define MS_LOG(...) VLOG(VLOG_ERR, "MetricsService", __VA_ARGS__)

MetricsService *g_MetricsService = nullptr;

namespace {

const char kModel[] = "metrics";

int Reply(json_t **reply, json_t *value, int result)
{
    *reply = value;
    return result;
}

int MakeError(json_t **reply, const char *text, int result = 0)
{
    return Reply(reply, json_pack("{s:b, s:s}", "ok", 0, "error", text), result);
}

int MakeOK(json_t **reply, const char *text)
{
    return Reply(reply, json_pack("{s:b, s:s}", "ok", 1, "message", text), 0);
}

MetricsDefinition *MetricsEngine_FindByID(MetricsEngine *e, const char *id)
{
    for (LinkedListNode *n = e->definitions.first; n; n = n->next) {
        auto *d = static_cast<MetricsDefinition *>(n->item);
        if (std::strcmp(d->id.text, id) == 0)
            return d;
    }
    return nullptr;
}

void ForgetPoints(MetricsEngine *e)
{
    for (LinkedListNode *n = e->definitions.first; n; n = n->next) {
        auto *d = static_cast<MetricsDefinition *>(n->item);
        d->livePoint = d->triggerPoint = nullptr;
    }
}

int MetricsEngine_EnsureNamedPoint(MetricsEngine *e, const char *name, int direction, int type, const char *value,
                                   const char *unit, const char *pulse, VirtualPoint **out)
{
    json_t *doc = json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", name, "direction", direction, "type", type, "value",
                            value, "unit", unit);
    if (!doc)
        return -1;
    if (pulse) {
        json_object_set_new(doc, "pulse", json_string(pulse));
        json_object_set_new(doc, "default", json_string(value));
    }
    const int r = VirtualDevice_CreatePoint(e->device, doc, out);  // takes the document
    if (r != 0) {
        ME_LOG("Failed to create point '%s' (%i)", name, r);
        *out = nullptr;
    }
    return r;
}

int MetricsEngine_DeviceCreate(VirtualModel *, void *context, json_t *, VirtualDevice *device)
{
    auto *e = static_cast<MetricsEngine *>(context);
    if (!e || !device)
        return -1;
    e->device = device;
    ForgetPoints(e);
    for (LinkedListNode *n = e->definitions.first; n; n = n->next)
        (void)MetricsEngine_EnsurePoint(e, static_cast<MetricsDefinition *>(n->item));
    return 0;
}

json_t *MetricsEngine_DeviceGet(void *)
{
    return json_pack("{s:s}", "description", "Auto-generated Metrics device");
}

int MetricsEngine_DeviceDestroy(void *context, const char *)
{
    auto *e = static_cast<MetricsEngine *>(context);
    if (e) {
        ForgetPoints(e);
        e->device = nullptr;
    }
    return 0;
}

void MetricsEngine_LoadAll(MetricsEngine *e)
{
    FolderListing l;
    if (Folder_Open(&l, MetricsEngine_FOLDER) != 0) {
        ME_LOG("MetricsEngine: Failed to open folder '%s'", MetricsEngine_FOLDER);
        Folder_Close(&l);
        return;
    }
    for (; Folder_HasNext(&l); Folder_Next(&l)) {
        FolderItem item;
        if (Folder_ReadItem(&l, &item) != 0 || item.isDirectory)
            continue;
        const char *dot = std::strrchr(item.name, '.');
        if (!dot || std::strcmp(dot, ".json") != 0)
            continue;
        char path[512];
        std::snprintf(path, sizeof path, "%s/%s", MetricsEngine_FOLDER, item.name);
        json_error_t error;
        json_t *doc = jansson_load_file(path, 0, &error);
        if (!doc) {
            ME_LOG("MetricsEngine: Failed to load %s \xE2\x80\x94 %s", path, error.text);
            continue;
        }
        MetricsDefinition *d = nullptr;
        const int r = MetricsDefinition_InitializePtr(doc, &d);
        if (r != 0) {
            ME_LOG("MetricsEngine: Failed to parse %s (err=%i)", path, r);
        } else {
            (void)LinkedList_AddLast(&e->definitions, d);
        }
        json_decref(doc);
    }
    Folder_Close(&l);
}

void SetUpDevice(MetricsEngine *e)
{
    static const char kWarning[] = "MetricsEngine: Warning \xE2\x80\x94 failed to set up VirtualDevice";
    if (!g_VirtualManager) {
        ME_LOG(kWarning);
        return;
    }
    e->model = VirtualManager_GetModel(kModel);
    if (e->model) {
        e->model->context = e;
    } else if (!(e->model = VirtualManager_RegisterModel(e, "device", kModel, "Metrics"))) {
        ME_LOG("MetricsEngine: VirtualManager_RegisterModel failed");
        ME_LOG(kWarning);
        return;
    }
    e->model->create = MetricsEngine_DeviceCreate;
    e->model->get = MetricsEngine_DeviceGet;
    e->model->destroy = MetricsEngine_DeviceDestroy;
    char id[37];
    MetricsEngine_DeviceId(id);
    VirtualDevice *device = nullptr;
    if (VirtualManager_GetDeviceByID(id, &device) == 0 && device) {
        e->device = device;
        return;
    }
    json_t *doc = json_pack("{s:s, s:s, s:s, s:o, s:o}", "id", id, "name", "Metrics", "model", kModel, "data",
                            json_object(), "values", json_object());
    if (!doc) {
        ME_LOG("MetricsEngine: Failed to build device JSON");
        ME_LOG(kWarning);
        return;
    }
    const int r = VirtualManager_CreateDevice(kModel, doc, &device);
    json_decref(doc);
    if (r < 0 || !device) {
        ME_LOG("MetricsEngine: VirtualManager_CreateDevice failed (%i)", r);
        ME_LOG(kWarning);
        return;
    }
    e->device = device;
}

const char *MethodOf(ComMessage *message, json_t *body)
{
    if (message->method.type == ComValue_Type_STRING && message->method.value.string[0])
        return message->method.value.string;
    return json_string_value(json_object_get(body, "method"));
}

int HandleList(MetricsEngine *e, json_t *body, json_t **reply)
{
    const bool full = json_is_true(json_object_get(body, "definitions"));
    json_t *list = json_array();
    for (LinkedListNode *n = e->definitions.first; n; n = n->next) {
        auto *d = static_cast<MetricsDefinition *>(n->item);
        if (full) {
            if (d->document)
                json_array_append(list, d->document);
        } else if (json_t *summary = MetricsDefinition_ToSummaryJSON(d)) {
            json_array_append_new(list, summary);
        }
    }
    return Reply(reply, list, 0);
}

int HandleGet(MetricsEngine *e, json_t *body, json_t **reply)
{
    if (!body)
        return MakeError(reply, "Missing request body");
    const char *id = json_string_value(json_object_get(body, "id"));
    if (!id)
        return MakeError(reply, "Missing 'id'");
    MetricsDefinition *d = MetricsEngine_FindByID(e, id);
    if (!d)
        return MakeError(reply, "Metric not found");
    json_int_t count = 100;
    if (const json_t *h = json_object_get(body, "history"); json_is_integer(h))
        count = json_integer_value(h);
    count = count < 0 ? 0 : (count > 10000 ? 10000 : count);
    return Reply(reply, MetricsDefinition_ToDetailsJSON(d, (int)count), 0);
}

int HandleCreate(MetricsEngine *e, json_t *body, json_t **reply)
{
    if (!json_is_object(body))
        return MakeError(reply, "Missing request body");
    json_t *source = json_object_get(body, "definition");
    if (!json_is_object(source))
        source = body;
    json_t *copy = json_deep_copy(source);
    if (!copy)
        return MakeError(reply, "Failed to copy definition");
    uuid id;
    const char *given = json_string_value(json_object_get(copy, "id"));
    if (given && uuid_tryParse(&id, given) == 1) {
        if (MetricsEngine_FindByID(e, id.text)) {
            json_decref(copy);
            return MakeError(reply, "A metric with this id already exists");
        }
    } else {
        (void)uuid_Generate(&id);
    }
    json_object_set_new(copy, "id", json_string(id.text));
    MetricsDefinition *d = nullptr;
    const int loaded = MetricsDefinition_InitializePtr(copy, &d);
    json_decref(copy);
    if (loaded != 0) {
        ME_LOG("Failed to initialize metric (err=%i)", loaded);
        return MakeError(reply, "Failed to initialize metric");
    }
    if (!d->startTime) {
        d->startTime = MetricsDefinition_AlignSlotStart(d, SystemTimeMS(nullptr));
        json_object_set_new(d->document, "startTime", MetricsDefinition_TimeValue(d->startTime));
    }
    if (MetricsDefinition_Save(d) != 0) {
        MetricsDefinition_DisposePtr(&d);
        return MakeError(reply, "Failed to save metric file");
    }
    (void)LinkedList_AddLast(&e->definitions, d);
    (void)MetricsEngine_EnsurePoint(e, d);
    return Reply(reply, json_pack("{s:b, s:s}", "ok", 1, "id", d->id.text), 0);
}

int HandleUpdate(MetricsEngine *e, json_t *body, json_t **reply)
{
    if (!json_is_object(body))
        return MakeError(reply, "Missing request body");
    const char *id = json_string_value(json_object_get(body, "id"));
    if (!id)
        return MakeError(reply, "Missing 'id'");
    MetricsDefinition *old = MetricsEngine_FindByID(e, id);
    if (!old)
        return MakeError(reply, "Metric not found");
    json_t *copy = old->document ? json_deep_copy(old->document) : json_object();
    if (!copy)
        return MakeError(reply, "Failed to copy old definition");
    const char *key;
    json_t *value;
    json_object_foreach(body, key, value)
    {
        if (std::strcmp(key, "id") != 0 && std::strcmp(key, "method") != 0)
            json_object_set(copy, key, value);
    }
    json_object_set_new(copy, "id", json_string(id));
    MetricsDefinition *d = nullptr;
    const int r = MetricsDefinition_InitializePtr(copy, &d);
    json_decref(copy);
    if (r != 0)
        return MakeError(reply, "Failed to initialize updated metric");
    if (MetricsDefinition_Save(d) != 0) {
        MetricsDefinition_DisposePtr(&d);
        return MakeError(reply, "Failed to save metric file");
    }
    const bool renamed = (old->name == nullptr) != (d->name == nullptr) ||
                         (old->name && d->name && std::strcmp(old->name, d->name) != 0);
    if (renamed)
        MetricsEngine_RemovePoint(e, old);
    (void)LinkedList_Remove(&e->definitions, old);
    MetricsDefinition_DisposePtr(&old);
    (void)LinkedList_AddLast(&e->definitions, d);
    (void)MetricsEngine_EnsurePoint(e, d);
    return MakeOK(reply, "Updated");
}

int MetricsEngine_HandleDelete(MetricsEngine *e, json_t *body, json_t **reply)
{
    if (!json_is_object(body))
        return MakeError(reply, "Missing request body");
    const char *id = json_string_value(json_object_get(body, "id"));
    if (!id)
        return MakeError(reply, "Missing 'id'");
    MetricsDefinition *d = MetricsEngine_FindByID(e, id);
    if (!d)
        return MakeError(reply, "Metric not found");
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s.json", MetricsEngine_FOLDER, id);
    // "Deleted" only once the file is gone: a file left behind would bring
    // the metric back at the next start.
    if (File_Exist(path) && (File_Remove(path) != 0 || File_Exist(path)))
        return MakeError(reply, "Failed to delete metric file");
    MetricsEngine_RemovePoint(e, d);
    (void)MetricsDefinition_DeleteOutput(d);
    (void)LinkedList_Remove(&e->definitions, d);
    MetricsDefinition_DisposePtr(&d);
    return MakeOK(reply, "Deleted");
}

}  // namespace

void MetricsEngine_DeviceId(char *out)
{
    uuid id;
    (void)uuid_GenerateHash(&id, "metrics-device");
    std::snprintf(out, 37, "%s", id.text);
}

int MetricsEngine_Initialize(MetricsEngine **out)
{
    if (!out)
        return -1;
    auto *e = static_cast<MetricsEngine *>(WAllocator_Calloc(sizeof(MetricsEngine)));
    if (!e)
        return -2;
    LinkedList_Initialize(&e->definitions);
    if (Folder_CreateRecursive(MetricsEngine_FOLDER) != 0 && Folder_Exists(MetricsEngine_FOLDER) != 1) {
        ME_LOG("MetricsEngine: Failed to create folder '%s'", MetricsEngine_FOLDER);
        LinkedList_Dispose(&e->definitions);
        WAllocator_Free(e);
        return -3;
    }
    MetricsEngine_LoadAll(e);
    SetUpDevice(e);
    if (e->device)
        for (LinkedListNode *n = e->definitions.first; n; n = n->next)
            (void)MetricsEngine_EnsurePoint(e, static_cast<MetricsDefinition *>(n->item));
    *out = e;
    return 0;
}

void MetricsEngine_SyncAll(MetricsEngine *e)
{
    for (LinkedListNode *n = e ? e->definitions.first : nullptr; n; n = n->next)
        MetricsDefinition_Sync(static_cast<MetricsDefinition *>(n->item));
}

void MetricsEngine_Dispose(MetricsEngine *e)
{
    if (!e)
        return;
    MetricsEngine_SyncAll(e);
    while (auto *d = static_cast<MetricsDefinition *>(LinkedList_RemoveFirst(&e->definitions)))
        MetricsDefinition_DisposePtr(&d);
    LinkedList_Dispose(&e->definitions);
    // The model outlives the engine: it must not reach it any more.
    if (e->model && VirtualManager_GetModel(kModel) == e->model && e->model->context == e)
        e->model->context = nullptr;
    WAllocator_Free(e);
}

void MetricsEngine_Work(MetricsEngine *e, uint64_t now)
{
    if (!e)
        return;
    const int32_t n = (int32_t)e->definitions.count;
    if (n <= 0)
        return;
    int32_t budget = MetricsEngine_BUDGET;
    if (++e->rotation >= n)
        e->rotation = 0;
    for (int32_t i = 0; i < n; i++) {
        auto *d = static_cast<MetricsDefinition *>(LinkedList_Get(&e->definitions, (e->rotation + i) % n));
        if (!d)
            continue;
        if ((!d->livePoint || !d->triggerPoint) && e->device)
            (void)MetricsEngine_EnsurePoint(e, d);
        MetricsDefinition_Work(d, now, &budget);
    }
}

int MetricsEngine_EnsurePoint(MetricsEngine *e, MetricsDefinition *d)
{
    if (!e || !d)
        return -1;
    int result = 0;
    char live[128], trigger[128];
    MetricsDefinition_LivePointName(d, live, sizeof live);
    MetricsDefinition_TriggerPointName(d, trigger, sizeof trigger);
    if (!e->device) {
        result = -2;
    } else if (!live[0] || !trigger[0]) {
        result = -3;
    } else {
        if (!d->livePoint && (VirtualDevice_GetPoint(e->device, live, &d->livePoint) != 0 || !d->livePoint) &&
            MetricsEngine_EnsureNamedPoint(e, live, 1, ComValue_Type_DOUBLE, "DOUBLE(0.00)", d->unit, nullptr,
                                           &d->livePoint) != 0)
            result = -4;
        if (!d->triggerPoint && (VirtualDevice_GetPoint(e->device, trigger, &d->triggerPoint) != 0 || !d->triggerPoint)) {
            if (MetricsEngine_EnsureNamedPoint(e, trigger, 0, ComValue_Type_BOOL, "BOOL(False)", "", "BOOL(True)",
                                               &d->triggerPoint) != 0) {
                result = result ? result : -5;
            } else {
                ComValue off{};
                off.type = ComValue_Type_BOOL;
                off.size = 1;
                ComValue_Assign(&d->triggerPoint->value, &off);
                ComValue_Assign(&d->triggerPoint->received, &off);
            }
        }
    }
    MetricsDefinition_PublishValue(d);
    return result;
}

void MetricsEngine_RemovePoint(MetricsEngine *e, MetricsDefinition *d)
{
    if (!e || !d)
        return;
    if (e->device) {
        if (d->livePoint)
            (void)VirtualDevice_DestroyPoint(e->device, &d->livePoint);
        if (d->triggerPoint)
            (void)VirtualDevice_DestroyPoint(e->device, &d->triggerPoint);
    }
    d->livePoint = d->triggerPoint = nullptr;
}

int MetricsEngine_HandleMessage(MetricsEngine *e, ComMessage *message, json_t *body, json_t **reply)
{
    if (!e || !message || !reply)
        return -1;
    const char *method = MethodOf(message, body);
    if (!method)
        return MakeError(reply, "Missing 'method'", -2);
    if (std::strcmp(method, "list") == 0)
        return HandleList(e, body, reply);
    if (std::strcmp(method, "get") == 0)
        return HandleGet(e, body, reply);
    if (std::strcmp(method, "create") == 0)
        return HandleCreate(e, body, reply);
    if (std::strcmp(method, "update") == 0)
        return HandleUpdate(e, body, reply);
    if (std::strcmp(method, "delete") == 0)
        return MetricsEngine_HandleDelete(e, body, reply);
    return MakeError(reply, "Unknown method", -3);
}

// ---- the service ------------------------------------------------------------------------------------

int MetricsService_Start(void *context)
{
    auto *s = static_cast<MetricsService *>(context);
    if (!s)
        return -1;
    const int r = MetricsEngine_Initialize(&s->engine);
    if (r != 0 || !s->engine) {
        MS_LOG("MetricsService: MetricsEngine_Initialize failed: %i", r);
        s->engine = nullptr;
        return -2;
    }
    return 0;
}

int MetricsService_Stop(void *context)
{
    auto *s = static_cast<MetricsService *>(context);
    if (!s)
        return -1;
    MetricsEngine_SyncAll(s->engine);
    MetricsEngine_Dispose(s->engine);
    s->engine = nullptr;
    return 0;
}

int MetricsService_Work(void *context, uint64_t now)
{
    auto *s = static_cast<MetricsService *>(context);
    if (s && s->engine)
        MetricsEngine_Work(s->engine, now);
    return 0;
}

int MetricsService_Received(void *context, ComMessage *message, json_t *body, json_t **reply)
{
    auto *s = static_cast<MetricsService *>(context);
    if (!s || !s->engine)
        return -1;
    return MetricsEngine_HandleMessage(s->engine, message, body, reply);
}

namespace {

int Received(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    return MetricsService_Received(context, message, body, reply);
}

}  // namespace

int MetricsService_Initialize(void)
{
    if (g_MetricsService)
        return 0;
    auto *s = static_cast<MetricsService *>(WAllocator_Calloc(sizeof(MetricsService)));
    if (!s)
        return -1;
    const int r = Services_Register(MetricsService_UUID, "Metrics", "0000000", 0, &s->service);
    if (r != 0 || !s->service) {
        MS_LOG("MetricsService: Services_Register failed: %i", r);
        WAllocator_Free(s);
        return -2;
    }
    s->service->context = s;
    s->service->start = MetricsService_Start;
    s->service->stop = MetricsService_Stop;
    s->service->work = MetricsService_Work;
    s->service->received = Received;
    g_MetricsService = s;
    return 0;
}

void MetricsService_Dispose(void)
{
    MetricsService *s = g_MetricsService;
    if (!s)
        return;
    if (s->service && Services_Get(MetricsService_UUID, nullptr) == 0)
        (void)Services_Unregister(s->service);  // stops it
    if (s->engine) {
        MetricsEngine_SyncAll(s->engine);
        MetricsEngine_Dispose(s->engine);
        s->engine = nullptr;
    }
    WAllocator_Free(s);
    g_MetricsService = nullptr;
}
