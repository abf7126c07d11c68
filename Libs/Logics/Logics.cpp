// Logics: the engine, the model "LOGIC" and the "Commit" request.
#include "Libs/Logics/Logics.h"

#include <cstring>
#include <new>
#include <unordered_set>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/Logic.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "Libs/wCom/wComSession.h"

// Runs the logic engine: it starts and stops it, keeps the list of loaded applications and answers
// the remote "Commit" request. Applications arrive through the model's create callback, which
// loads one and ties it to its device, and leave through the destroy callback or when the engine
// is disposed. The engine record is passed as context to the model, the session and the task, so
// each of these is detached before the record is freed. Blocks also share the engine's set of
// claimed uuids, which keeps two of them off the same storage file.
#define LOGICS_LOG(level, ...) VLOG(level, Logics_TAG, __VA_ARGS__)

namespace {

// The 16 bytes of a uuid as two integers, so that a set can compare and hash it cheaply.
struct UuidKey {
    uint64_t high;
    uint64_t low;
    bool operator==(const UuidKey &other) const { return high == other.high && low == other.low; }
};

struct UuidKeyHash {
    // The product wraps at 64 bits by design. Without the multiplication, every uuid with equal
    // halves would hash to 0. Collisions cost only time, as equality compares both halves.
    size_t operator()(const UuidKey &k) const { return (size_t)(k.high * 0x9E3779B97F4A7C15ull ^ k.low); }
};

UuidKey KeyOf(const uuid *id)
{
    UuidKey k{0, 0};
    // The first byte ends up highest: data[0] = 0x12 and data[1] = 0x34 make high start with
    // 0x1234. Bytes 8 to 15 fill low in the same way, so the key does not depend on the machine's
    // byte order.
    for (int i = 0; i < 8; i++) {
        k.high = (k.high << 8) | id->data[i];
        k.low = (k.low << 8) | id->data[8 + i];
    }
    return k;
}

}  // namespace

// Held by pointer because the engine record is zeroed raw memory in which no constructor runs; the
// set needs a real new and delete.
struct LogicsStorageClaims {
    std::unordered_set<UuidKey, UuidKeyHash> held;
};

namespace {

int NoWork(StateMachineTask *, uint64_t)
{
    return 0;
}

// Gives the session back with nothing of the engine left in it.
void CloseSession(Logics *engine)
{
    if (!engine->session)
        return;
    // The handler goes first, so that no request can reach an engine that is about to be freed.
    wComSession_SetJSONHandler(engine->session, nullptr, nullptr);
    VeskCore_UnSpawnSession(engine->session);
    engine->session = nullptr;
}

// The model is the manager's; it may have been freed with the manager.
void UnregisterModel(Logics *engine)
{
    // The list is searched for the pointer value, so a model that may be gone is not dereferenced.
    if (engine->model && g_VirtualManager &&
        LinkedList_IndexOf(&g_VirtualManager->models, engine->model) >= 0)
        VirtualManager_UnregisterModel(engine->model);
    engine->model = nullptr;
}

// Disposes the application; the device of a top-level one goes with it when
// the manager still holds it, so no device is left with a model object that
// is gone.
void DisposeApplication(Logic *app)
{
    VirtualDevice *device = app->device;
    VirtualDevice *listed = nullptr;
    if (device && (VirtualManager_GetDeviceByID(device->id.text, &listed) != 0 || listed != device))
        device = app->device = nullptr;  // gone with the manager: its points went with it
    if (device)
        device->modelObject = nullptr;
    // The application goes before its device. The local pointer is still needed afterwards, when
    // app can no longer be read.
    Logic_Dispose(app);
    if (device)
        (void)VirtualManager_DestroyDevice(&device, 0);
}

// Also cleans up after a failed start, when later fields are still zero. It neither deletes the
// task nor disposes applications, so the caller must have done both; the claims have to outlast
// the applications, whose blocks may still release theirs.
void FreeEngine(Logics *engine)
{
    UnregisterModel(engine);
    CloseSession(engine);
    wString_Dispose(&engine->storageFolder);
    LinkedList_Dispose(&engine->applications);
    delete engine->claims;
    WAllocator_Free(engine);
}

json_t *ReplyText(const char *text)
{
    // A new reference, which passes to the receiver of the reply.
    return json_string(text);
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------------

int Logics_Initialize(Logics **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    // 1.
    Logics *engine = static_cast<Logics *>(WAllocator_Calloc(sizeof(Logics)));
    if (!engine)
        return -1;
    engine->claims = new (std::nothrow) LogicsStorageClaims;
    if (!engine->claims) {
        WAllocator_Free(engine);
        return -1;
    }
    // 2.
    engine->model = VirtualManager_RegisterModel(engine, Logics_MODEL_TYPE, Logics_MODEL_NAME,
                                                 Logics_MODEL_DESCRIPTION);
    // Without a model the engine still starts, but no callback can then load applications through
    // the manager.
    if (engine->model) {
        engine->model->keepsData = 1;
        engine->model->create = Logics_CreateHandle;
        engine->model->get = Logics_GetHandle;
        engine->model->destroy = Logics_DestroyHandle;
    }
    // 3.
    if (wString_Initialize(&engine->storageFolder, 64) != 0 ||
        wString_Set(&engine->storageFolder, Logics_STORAGE_FOLDER) != 0) {
        FreeEngine(engine);
        return -1;
    }
    // Only a negative result counts as failure.
    if (Folder_Create(engine->storageFolder.text) < 0) {
        FreeEngine(engine);
        return -4;
    }
    // 4.
    if (g_CloudNetwork && g_CloudNetwork->device) {
        ComValue name{};
        (void)ComValue_SetString(&name, Logics_SESSION_NAME, 0);
        if (VeskCore_SpawnSession(&name, Logics_SESSION_TYPE, &engine->session) != 0 || !engine->session) {
            LOGICS_LOG(VLOG_ERR, "Failed to initialize session for Logics!");
            // FreeEngine closes any session that is set, so a pointer left by a failed spawn must
            // not remain.
            engine->session = nullptr;
            FreeEngine(engine);
            return -5;
        }
        wComSession_SetJSONHandler(engine->session, engine, Logics_JSONMessageReceived);
    }
    // 5.
    (void)LinkedList_Initialize(&engine->applications);
    // Created last because FreeEngine does not delete a task; no later step can fail and leave one
    // behind.
    engine->task = StateMachineWorker_CreateTask(engine, NoWork, "Logics", "Logics");
    if (!engine->task) {
        FreeEngine(engine);
        return -6;
    }
    *out = engine;
    return 0;
}

int Logics_Dispose(Logics *engine)
{
    if (!engine)
        return 0;
    // Stops the worker from holding the engine before anything is taken apart.
    if (engine->task)
        StateMachineWorker_DeleteTask(engine->task);
    engine->task = nullptr;
    // Each application leaves the list before it is disposed, so a destroy callback arriving
    // meanwhile does not find it again. The loop ends when the list is empty.
    while (Logic *app = static_cast<Logic *>(LinkedList_RemoveFirst(&engine->applications)))
        DisposeApplication(app);
    FreeEngine(engine);
    return 0;
}

// ---- applications -------------------------------------------------------------------------

int Logics_LoadApplication(Logics *engine, VirtualDevice *device, json_t *document, Logic **out)
{
    if (out)
        *out = nullptr;
    if (!engine)
        return -1;
    Logic *app = nullptr;
    if (Logic_Initialize(engine, device, document, nullptr, nullptr, &app) != 0)
        return -1;
    // An application that cannot be listed would have no owner, so it is disposed here.
    if (LinkedList_AddLast(&engine->applications, app) != 0) {
        Logic_Dispose(app);
        return -1;
    }
    if (out)
        *out = app;
    return 0;
}

Logic *Logics_GetApplication(Logics *engine, const char *uuidText)
{
    if (!engine || !uuidText)
        return nullptr;
    // The comparison is case-sensitive, and with equal uuids the one loaded first wins.
    for (LinkedListNode *n = engine->applications.first; n; n = n->next) {
        Logic *app = static_cast<Logic *>(n->item);
        if (strcmp(app->uuid.text, uuidText) == 0)
            return app;
    }
    return nullptr;
}

int Logics_RemoveApplication(Logics *engine, Logic *app)
{
    // Ownership moves to the caller, who has to dispose the application. One that is not in the
    // list gives 0 as well.
    if (engine && app)
        (void)LinkedList_Remove(&engine->applications, app);
    return 0;
}

// ---- block storage files ------------------------------------------------------------------------

int Logics_ClaimStorage(Logics *engine, const uuid *id)
{
    if (!engine || !engine->claims || !id)
        return 0;
    try {
        // insert tells whether the key was new: the first claim of a uuid gives 1, a second gives
        // 0, and after a release it gives 1 again.
        return engine->claims->held.insert(KeyOf(id)).second ? 1 : 0;
    } catch (...) {
        // Running out of memory counts as not claimed, so no exception reaches the block.
        return 0;
    }
}

void Logics_ReleaseStorage(Logics *engine, const uuid *id)
{
    if (engine && engine->claims && id)
        engine->claims->held.erase(KeyOf(id));
}

// ---- model callbacks ----------------------------------------------------------------------

int Logics_CreateHandle(VirtualModel *, void *context, json_t *data, VirtualDevice *device)
{
    Logics *engine = static_cast<Logics *>(context);
    Logic *app = nullptr;
    if (Logics_LoadApplication(engine, device, data, &app) != 0)
        return -1;
    // Set only once loading has succeeded; both removal paths clear this link again.
    if (device)
        device->modelObject = app;
    return 0;
}

json_t *Logics_GetHandle(void *)
{
    return json_pack("{s:i}", "version", 6);
}

int Logics_DestroyHandle(void *context, const char *deviceUuid)
{
    Logics *engine = static_cast<Logics *>(context);
    if (!engine || !deviceUuid)
        return 1;
    Logic *found = nullptr;
    for (LinkedListNode *n = engine->applications.first; n && !found; n = n->next) {
        Logic *app = static_cast<Logic *>(n->item);
        // With a device, only the device's id counts, even if the application's own uuid would
        // match.
        if (app->device ? strcmp(app->device->id.text, deviceUuid) == 0
                        : strcmp(app->uuid.text, deviceUuid) == 0)
            found = app;
    }
    if (!found)
        return 1;
    (void)Logics_RemoveApplication(engine, found);
    // The link is cleared only if it still points to this application. The device itself is left
    // standing, unlike in DisposeApplication.
    if (found->device && found->device->modelObject == found)
        found->device->modelObject = nullptr;
    Logic_Dispose(found);
    return 0;
}

// ---- remote request -----------------------------------------------------------------------

int Logics_JSONMessageReceived(void *context, ComMessage *message, json_t *body, json_t **reply,
                               uint64_t)
{
    Logics *engine = static_cast<Logics *>(context);
    // 1.
    if (!message || message->method.type != ComValue_Type_STRING ||
        strcmp(message->method.value.string, "Commit") != 0)
        return 0;
    // 2.
    if (OwnerTrust_AuthorizeMessage(message, 0) != 1)
        return -403;
    // 3.
    if (JSON_getInt(body, "version", 0, nullptr) != 1) {
        *reply = ReplyText("Unknown request version!");
        // The checks stop at the first failure, so version 2 without a uuid gets -1, not -2. A
        // missing version reads as 0 and is refused here too.
        return -1;
    }
    // 4.
    const char *id = nullptr;
    if (jansson_extend_getStringValueByName(body, "uuid", &id) != 0) {
        *reply = ReplyText("No uuid in request!");
        return -2;
    }
    // 5. Nothing is written either way.
    if (!Logics_GetApplication(engine, id)) {
        *reply = ReplyText("Failed to find app!");
        return -3;
    }
    *reply = ReplyText("Failed to commit .save file!");
    return -4;
}
