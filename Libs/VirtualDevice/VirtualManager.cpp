// VirtualManager: models and devices, address routing, the cloud update ring
// and the device-list hashes; its task works every device.

#include "Libs/VirtualDevice/VirtualManager.h"

#include "Libs/VirtualDevice/ProcessStore.h"
#include "Libs/VirtualDevice/VirtualManager_JSON.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/JSONHash.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/strlib.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/Client/CoreSession.h"

// Keeps one global registry of device models and live devices, and moves point values between
// local devices, remote points and the cloud. Addresses are split into a device id and a point
// name; a device not listed here is handed to the remote-points hooks. Value changes destined for
// the cloud go into a ring that merges by key and is drained one message at a time, by new
// updates, by removed messages and by the task. Creating or destroying a device marks the cached
// list hash stale. Initialization must come first, because the other functions reach the state
// through the global pointer.
VirtualManager *g_VirtualManager = nullptr;
VirtualManager_JSONHandler g_VirtualManager_JSONReceived = VirtualManager_JSON_Received;
VirtualManagerRemotePoints g_VirtualManager_RemotePoints = {};

namespace {

const char s_Tag[] = "VirtualManager";

#define MANAGER_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// ---- remote points, through the seam ---------------------------------------------------------

int RemoteSend(const char *address, const ComValue *value)
{
    // The -2 of an empty slot is only seen inside this file: VirtualManager_TransmitPoint turns a
    // nonzero answer into -5.
    return g_VirtualManager_RemotePoints.send ? g_VirtualManager_RemotePoints.send(address, value) : -2;
}

int RemoteGetCached(const char *address, ComValue *out)
{
    // Unlike the send result, this code goes to the caller of VirtualManager_ReceivePoint
    // unchanged, so -100 has to keep meaning that no value is known.
    return g_VirtualManager_RemotePoints.getCached ? g_VirtualManager_RemotePoints.getCached(address, out)
                                                   : -100;
}

void RemoteNotify(void)
{
    if (g_VirtualManager_RemotePoints.notifyLocalChange)
        g_VirtualManager_RemotePoints.notifyLocalChange();
}

// ---- helpers ------------------------------------------------------------------------------

void CopyCut(char *target, const char *text)
{
    // The target must hold 128 bytes: up to 127 bytes of text and the terminator that snprintf
    // adds. The cut counts bytes, not characters, so it can fall inside a multi-byte UTF-8
    // character.
    std::snprintf(target, VirtualManager_UPDATE_TEXT + 1, "%s", text);
}

// Also takes a model whose text copies partly failed. It touches neither the list nor the
// scheduler, so the caller removes the model from both first.
void FreeModel(VirtualModel *m)
{
    WAllocator_Free(m->type);
    WAllocator_Free(m->name);
    WAllocator_Free(m->description);
    WAllocator_Free(m);
}

// The context is the model itself, which is also the key its timer is removed by. Whoever frees a
// model must therefore call Scheduler_Remove first, or the timer would fire on freed memory.
int LoadTimer(void *context, uint64_t, uint64_t, uint64_t)
{
    VirtualManager_LoadDevicesSchduler((VirtualModel *)context);
    return 0;
}

// Closes what the manager opened towards the cloud. Nothing is left that
// could call into a manager that is gone: the handler and the callbacks of
// update messages still queued go first.
void CloseSessions(VirtualManager *m)
{
    if (m->apiSession) {
        // The update messages were sent with the manager as callback user, so the same pointer
        // picks out the callbacks to drop.
        wComSession_RemoveCallbacks(m->apiSession, m);
        m->apiSession->upper.JSONMessageReceived = nullptr;
        m->apiSession->upper.user = nullptr;
        VeskCore_UnSpawnSession(m->apiSession);
        m->apiSession = nullptr;
    }
    if (m->remoteSession) {
        // Only a session still listed on the cloud network's device is ours
        // to close; one that went with its network is gone already.
        wComDevice *device = g_CloudNetwork ? g_CloudNetwork->device : nullptr;
        if (device && LinkedList_IndexOf(&device->sessions, m->remoteSession) >= 0)
            wComDevice_DestroySession(device, m->remoteSession);
        m->remoteSession = nullptr;
    }
}

// Undoes a start that failed at some step.
int FailStart(VirtualManager *m, int code)
{
    // A remote session exists only once the start got past creating it, so remote points are not
    // disposed when that very step failed. They are disposed when their own initialize reported an
    // error.
    if (g_VirtualManager_RemotePoints.dispose && m->remoteSession)
        g_VirtualManager_RemotePoints.dispose();
    CloseSessions(m);
    // The list holds at most the manager's own model here. Its load timer is already armed if only
    // the task failed to start, hence the Scheduler_Remove before the free.
    while (VirtualModel *model = (VirtualModel *)LinkedList_RemoveFirst(&m->models)) {
        (void)Scheduler_Remove(model);
        FreeModel(model);
    }
    WAllocator_Free(m->folder);
    WAllocator_Free(m);
    // Clearing the global lets a later VirtualManager_Initialize start afresh; otherwise it would
    // answer 1, already created.
    g_VirtualManager = nullptr;
    return code;
}

// Sends at most one queued update per call. An entry leaves the ring only after the send
// succeeded, so a failed attempt leaves it at the read position for the next pump.
void PumpUpdates(VirtualManager *m, uint64_t now)
{
    // 1. Nobody is listening: nothing is kept for later.
    if (m->activityTime == 0 || now - m->activityTime > VirtualManager_ACTIVITY_MS) {
        // The in-flight count is left alone on purpose of the accounting: messages already sent
        // still report their removal and lower it then.
        m->readIndex = m->writeIndex = m->count = 0;
        return;
    }
    // 2. One message per pump, 10 ms apart, at most four unconfirmed.
    if (m->count == 0 || m->inFlight >= VirtualManager_IN_FLIGHT ||
        (m->lastSendTime != 0 && now - m->lastSendTime < VirtualManager_SEND_GAP_MS))
        return;
    // A reference into the ring, not a copy, so the entry must stay in place until the message has
    // been built from it.
    const VirtualManagerUpdate &entry = m->queue[m->readIndex];
    // No check is needed before the two sets: jansson releases the new value and returns an error
    // when the object is null. The missing body is caught below and becomes r = -1.
    json_t *body = json_object();
    json_object_set_new(body, "src", json_string(entry.key));
    json_object_set_new(body, "value", json_string(entry.value));
    ComMessage *message = nullptr;
    int r = body ? wComSession_CreateJSONMessage(m->apiSession, nullptr, ComMessage_Type_UnAck, "value", body,
                                                 &message)
                 : -1;
    jansson_free(body);
    if (r != 0 || !message) {
        MANAGER_LOG(VLOG_ERR, "VirtualManager_PumpUpdates: wComSession_CreateJSONMessage failed for %s", entry.key);
        return;
    }
    r = wComSession_SendMessage(m->apiSession, message, 0, 1, VirtualManager_PointUpdateCallback, m);
    if (r != 0) {
        // A message that was not accepted for sending still belongs to this function and is
        // destroyed here.
        wComSession_DestroyMessage(m->apiSession, message);
        MANAGER_LOG(VLOG_ERR, "VirtualManager_PumpUpdates: wComSession_SendMessage failed with error code: %d", r);
        return;
    }
    // Counted only for an accepted message; VirtualManager_PointUpdateCallback gives the place
    // back on REMOVED. With a last send at 1000 ms, a pump at 1009 ms waits and one at 1010 ms may
    // send.
    m->inFlight++;
    m->lastSendTime = now;
    // The modulo wraps the index, so after slot 255 comes slot 0.
    m->readIndex = (m->readIndex + 1) % VirtualManager_QUEUE_SIZE;
    m->count--;
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------

int VirtualManager_Initialize(void)
{
    // 1. and 2.
    if (g_VirtualManager)
        return 1;
    // Zeroed memory is the valid start state: a time of 0 means none, the ring is empty and the
    // sessions and task are absent, which the undo path relies on.
    VirtualManager *m = (VirtualManager *)WAllocator_Calloc(sizeof(VirtualManager));
    if (!m)
        return -1;
    // Published before the remaining steps because VirtualManager_RegisterModel finds the manager
    // through the global and would return null without it.
    g_VirtualManager = m;
    LinkedList_Initialize(&m->models);
    LinkedList_Initialize(&m->devices);

    // 3. The remote-points session on the cloud network's device.
    ComValue name;
    // The same name value serves both sessions, the remote-points one here and the API one further
    // down.
    ComValue_Clear(&name);
    (void)ComValue_SetString(&name, VirtualManager_SESSION_NAME, 0);
    ComValue channel;
    ComValue_SetUInt8(&channel, 0);
    wComDevice *cloud = g_CloudNetwork ? g_CloudNetwork->device : nullptr;
    if (!cloud || wComDevice_CreateSession(cloud, VirtualManager_REMOTE_SESSION_TYPE, &name, &channel, nullptr,
                                           &m->remoteSession) != 0 || !m->remoteSession) {
        // Set to null so that FailStart neither disposes remote points nor tries to close a
        // session that was not created.
        m->remoteSession = nullptr;
        return FailStart(m, -1);
    }
    if (g_VirtualManager_RemotePoints.initialize && g_VirtualManager_RemotePoints.initialize(m->remoteSession) != 0)
        return FailStart(m, -1);

    // 4. The points API session.
    if (VeskCore_SpawnSession(&name, VirtualManager_API_SESSION_TYPE, &m->apiSession) != 0 || !m->apiSession) {
        m->apiSession = nullptr;
        return FailStart(m, -2);
    }
    m->apiSession->upper.user = m;
    // The hook is read at this moment only. Changing g_VirtualManager_JSONReceived later has no
    // effect on the session already open, and the user pointer is in place before the handler.
    m->apiSession->upper.JSONMessageReceived = g_VirtualManager_JSONReceived;

    // 5. The folder of device files.
    m->folder = strdup_(VirtualManager_FOLDER);
    if (!m->folder)
        return FailStart(m, -3);
    // Only a negative result counts as a failure.
    if (Folder_Create(m->folder) < 0) {
        MANAGER_LOG(VLOG_ERR, "Failed to create folder: %s", m->folder);
        return FailStart(m, -4);
    }

    // 6. The process store's folder; a failure is logged there and the
    // manager runs on without it.
    (void)ProcessStore_Initialize();

    // 7. Clean state (the record came zeroed); the hash is due.
    m->hashDirty = 1;

    // 8. The manager's own model, listed and never loaded.
    if (!VirtualManager_RegisterModel(m, "process", "process", "Process controller"))
        return FailStart(m, -1);

    // 9. The task.
    m->task = StateMachineWorker_CreateTask(m, VirtualManager_TaskWork, "VirtualManager", nullptr);
    if (!m->task)
        return FailStart(m, -1);
    return 0;
}

void VirtualManager_Dispose(void)
{
    VirtualManager *m = g_VirtualManager;
    if (!m)
        return;
    // Remote points stop while their session and the local devices still exist.
    if (g_VirtualManager_RemotePoints.dispose)
        g_VirtualManager_RemotePoints.dispose();
    WAllocator_Free(m->folder);
    m->folder = nullptr;
    // Devices go before models because a device keeps a pointer to its model.
    while (VirtualDevice *d = (VirtualDevice *)LinkedList_RemoveFirst(&m->devices))
        VirtualDevice_DisposePtr(&d);
    // The global must still be set here: VirtualManager_UnregisterModel takes a model off the list
    // only through it, and this loop ends only when the list count reaches zero.
    while (!(m->models.count == 0))
        VirtualManager_UnregisterModel((VirtualModel *)LinkedList_GetFirst(&m->models));
    if (m->task)
        StateMachineWorker_DeleteTask(m->task);
    m->task = nullptr;
    // The global is still valid while the sessions close, and the API callbacks are removed first,
    // so closing cannot start another pump through them.
    CloseSessions(m);
    LinkedList_Dispose(&m->models);
    LinkedList_Dispose(&m->devices);
    g_VirtualManager = nullptr;
    WAllocator_Free(m);
}

// ---- models -------------------------------------------------------------------------------

VirtualModel *VirtualManager_RegisterModel(void *context, const char *type, const char *name,
                                           const char *description)
{
    VirtualManager *m = g_VirtualManager;
    if (!m || !name)
        return nullptr;
    // Zeroed, so create, scan and the other slots are empty on return and the caller fills in the
    // ones it supports.
    VirtualModel *model = (VirtualModel *)WAllocator_Calloc(sizeof(VirtualModel));
    if (!model)
        return nullptr;
    model->context = context;
    // A missing type becomes "device" and a missing description an empty text, so later code can
    // use these fields without null checks. Only the name is mandatory.
    model->type = strdup_(type ? type : "device");
    model->name = strdup_(name);
    model->description = strdup_(description ? description : "");
    if (!model->type || !model->name || !model->description || LinkedList_AddLast(&m->models, model) != 0) {
        FreeModel(model);
        return nullptr;
    }
    // The timer runs once, after 1000 ms, with the model as its key. The delay leaves the caller
    // time to set the create slot; if it is still empty when the timer fires, no files are loaded.
    if (!Scheduler_New(model, LoadTimer, VirtualManager_LOAD_DELAY_MS, 0)) {
        (void)LinkedList_Remove(&m->models, model);
        FreeModel(model);
        return nullptr;
    }
    return model;
}

// Works without a manager too: the timer is cancelled and the memory freed, only the list step is
// skipped.
void VirtualManager_UnregisterModel(VirtualModel *model)
{
    VirtualManager *m = g_VirtualManager;
    if (!model)
        return;
    (void)Scheduler_Remove(model);
    if (m)
        (void)LinkedList_Remove(&m->models, model);
    FreeModel(model);
}

VirtualModel *VirtualManager_GetModel(const char *name)
{
    VirtualManager *m = g_VirtualManager;
    if (!m || !name)
        return nullptr;
    // Names compare exactly, including case. A second model registered under the same name stays
    // hidden behind the first until that one is unregistered.
    for (LinkedListNode *n = m->models.first; n; n = n->next) {
        VirtualModel *model = (VirtualModel *)n->item;
        if (std::strcmp(model->name, name) == 0)
            return model;
    }
    return nullptr;
}

// ---- devices ------------------------------------------------------------------------------

int VirtualManager_CreateDevice(const char *modelName, json_t *document, VirtualDevice **out)
{
    // Cleared before the first check, so a failed call leaves the caller with null and not with an
    // old pointer.
    if (out)
        *out = nullptr;
    VirtualManager *m = g_VirtualManager;
    // 1.
    VirtualModel *model = VirtualManager_GetModel(modelName);
    if (!m || !model || !json_is_object(document))
        return -1;
    // 2.
    json_object_set_new(document, "type", json_string(model->type));
    // 3. The device is found by its id, or, without one, by its name.
    VirtualDevice *found = nullptr;
    const char *id = jansson_readString(document, "id");
    uuid parsed;
    // The lookup uses the parsed text, not the document's own, because
    // VirtualManager_GetDeviceByID compares uuid texts exactly.
    if (uuid_Validate(id) && uuid_Parse(&parsed, id) == 0) {
        (void)VirtualManager_GetDeviceByID(parsed.text, &found);
    } else {
        const char *name = jansson_readString(document, "name");
        if (!name[0])
            return -2;
        (void)uuid_Generate(&parsed);
        // The new id goes into the document before the device is built from it. For a document
        // with only the name "Pump", a random id is stored and the search then runs by name, as no
        // device could match a fresh id.
        json_object_set_new(document, "id", json_string(parsed.text));
        (void)VirtualManager_GetDeviceByName(name, &found);
    }
    // 4.
    if (found) {
        // The existing device is handed out as it is; nothing from the new document is merged into
        // it. The 1 lets callers tell this from a new device.
        if (out)
            *out = found;
        return 1;
    }
    // 5.
    VirtualDevice *device = nullptr;
    int r = VirtualDevice_InitializePtr(model, document, &device);
    if (r != 0) {
        MANAGER_LOG(VLOG_ERR, "VirtualDevice_InitializePtr failed with error code: %d", r);
        return -3;
    }
    if (LinkedList_AddLast(&m->devices, device) != 0) {
        // A device that could not be listed would be unreachable, so it is disposed and the caller
        // gets the same code as for a failed construction.
        VirtualDevice_DisposePtr(&device);
        return -3;
    }
    VirtualManager_InvalidateHash();
    if (out)
        *out = device;
    return 0;
}

int VirtualManager_DestroyDevice(VirtualDevice **holder, int deleteFile)
{
    if (!holder || !*holder)
        return -1;
    // Only the exact value 1 deletes files; another nonzero value just drops the device from
    // memory.
    if (deleteFile == 1) {
        // Deleting comes first because it is the step that can fail. At that point the device is
        // still listed and the holder still set, so the call can be repeated.
        int r = VirtualDevice_Delete(*holder);
        if (r != 0) {
            MANAGER_LOG(VLOG_ERR, "VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error code: %d", r);
            return -2;
        }
    }
    if (g_VirtualManager)
        (void)LinkedList_Remove(&g_VirtualManager->devices, *holder);
    // Freed only after it left the list, so that no list walk can reach a disposed device.
    VirtualDevice_DisposePtr(holder);
    VirtualManager_InvalidateHash();
    return 0;
}

int VirtualManager_GetDeviceByID(const char *uuidText, VirtualDevice **out)
{
    VirtualManager *m = g_VirtualManager;
    if (!m || !uuidText)
        return 1;
    for (LinkedListNode *n = m->devices.first; n; n = n->next) {
        VirtualDevice *d = (VirtualDevice *)n->item;
        // A plain text comparison: the same uuid in another spelling does not match. Callers here
        // pass the text produced by the uuid or address parser.
        if (std::strcmp(d->id.text, uuidText) == 0) {
            if (out)
                *out = d;
            return 0;
        }
    }
    return 1;
}

int VirtualManager_GetDeviceByName(const char *name, VirtualDevice **out)
{
    VirtualManager *m = g_VirtualManager;
    if (!m || !name)
        return 1;
    for (LinkedListNode *n = m->devices.first; n; n = n->next) {
        VirtualDevice *d = (VirtualDevice *)n->item;
        // The name is read from the document at lookup time, so a changed name counts at once.
        // Names need not be unique; creation order decides.
        if (std::strcmp(jansson_readString(d->document, "name"), name) == 0) {
            if (out)
                *out = d;
            return 0;
        }
    }
    return 1;
}

// ---- addresses and routing ---------------------------------------------------------------------

int VirtualManager_ParseDestination(const char *caller, const char *address, uuid *device,
                                    const char **pointName)
{
    // Only -4 and -5 are logged. A null address gives -1 silently, which also keeps null out of
    // the "%s" arguments.
    int r = PointAddress_Split(address, device, pointName);
    if (r == -4)
        MANAGER_LOG(VLOG_ERR, "%s: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"%s\"",
                    caller ? caller : "", address);
    else if (r == -5)
        MANAGER_LOG(VLOG_ERR, "%s: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"%s\"",
                    caller ? caller : "", address);
    return r;
}

int VirtualManager_GetPoint(const char *address, VirtualPoint **out)
{
    uuid id;
    const char *name = nullptr;
    if (VirtualManager_ParseDestination("VirtualManager_GetPoint", address, &id, &name) != 0)
        return -1;
    VirtualDevice *device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0)
        return -3;
    int r = VirtualDevice_GetPoint(device, name, out);
    if (r != 0) {
        MANAGER_LOG(VLOG_ERR, "VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", address, r);
        return -2;
    }
    return 0;
}

int VirtualManager_TransmitPoint(VirtualPoint *source, const char *address, const ComValue *value)
{
    // No address means there is nowhere to deliver to, which counts as success.
    if (!address)
        return 0;
    uuid id;
    const char *name = nullptr;
    if (VirtualManager_ParseDestination("VirtualManager_TransmitPoint", address, &id, &name) != 0)
        return -2;
    VirtualDevice *device = nullptr;
    // An id not in the local list is taken as belonging to another controller, and the full
    // address text is passed on.
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0)
        return RemoteSend(address, value) == 0 ? 0 : -5;
    VirtualPoint *point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0)
        return -4;
    // The live flag travels with the value: the target gets the source's flag, and a push without
    // a source point counts as live. Only negative results are failures; a positive one still
    // yields 0.
    int r = VirtualPoint_OfferValue(point, value, source ? source->live : 1);
    if (r < 0) {
        MANAGER_LOG(VLOG_ERR, "VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: %i", r);
        return -3;
    }
    return 0;
}

int VirtualManager_ReceivePoint(const char *address, ComValue *out, uint8_t *live)
{
    // Set up front because the remote branch returns without touching it, so remote values are
    // reported as live. Only a local point overwrites it at the end.
    if (live)
        *live = 1;
    if (!out)
        return -1;
    uuid id;
    const char *name = nullptr;
    if (VirtualManager_ParseDestination("VirtualManager_ReceivePoint", address, &id, &name) != 0)
        return -2;
    VirtualDevice *device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0)
        return RemoteGetCached(address, out);
    VirtualPoint *point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) {
        MANAGER_LOG(VLOG_ERR, "VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed");
        return -2;
    }
    *out = point->value;
    if (live)
        *live = point->live;
    return 0;
}

// ---- the cloud update queue ----------------------------------------------------------------------

int VirtualManager_PointUpdate(VirtualPoint *point, const ComValue *value)
{
    // The device is needed for its id, the first half of the key.
    if (!point || !value || !point->device)
        return -1;
    char key[VirtualManager_UPDATE_TEXT + 1];
    // The uuid and the dot take 37 of the 127 bytes, which leaves 90 for the point name before the
    // key is cut.
    std::snprintf(key, sizeof key, "%s.%s", point->device->id.text, point->name ? point->name : "");
    char text[VirtualManager_UPDATE_TEXT + 1];
    CopyCut(text, ComValue_ToString(value));
    // Repairs a character the cut may have split: after 126 ASCII bytes, a two-byte character
    // keeps only its first byte. This matters because json_string returns null for invalid UTF-8,
    // and the message would then lack its value.
    strMakeValidUtf8(text, std::strlen(text));
    // Pumping right after queueing lets the value leave at once if the gap and the in-flight limit
    // allow, without waiting for the task's next turn.
    int r = VirtualManager_EnqueueUpdate(key, text);
    if (r == 0)
        (void)VirtualManager_PumpUpdates();
    return r;
}

int VirtualManager_EnqueueUpdate(const char *key, const char *valueText)
{
    VirtualManager *m = g_VirtualManager;
    if (!m || !key || !valueText)
        return -1;
    // Compared as stored: cut to the same length.
    char cut[VirtualManager_UPDATE_TEXT + 1];
    CopyCut(cut, key);
    // Walks the occupied slots only, oldest first: i counts entries while at wraps. With a read
    // index of 250 and 10 entries it visits 250 to 255 and then 0 to 3, and the next write goes to
    // slot 4.
    for (uint32_t i = 0, at = m->readIndex; i < m->count; i++, at = (at + 1) % VirtualManager_QUEUE_SIZE) {
        if (std::strcmp(m->queue[at].key, cut) == 0) {
            // The new value takes over the old one's place in the queue, so a fast-changing point
            // uses one slot and only its latest value is sent.
            CopyCut(m->queue[at].value, valueText);
            return 0;
        }
    }
    // Tested after the merge search, so a full ring still accepts new values for keys it holds.
    // The count is what tells full from empty, as both indices are equal in either case.
    if (m->count >= VirtualManager_QUEUE_SIZE)
        return -2;
    CopyCut(m->queue[m->writeIndex].key, cut);
    CopyCut(m->queue[m->writeIndex].value, valueText);
    m->writeIndex = (m->writeIndex + 1) % VirtualManager_QUEUE_SIZE;
    m->count++;
    return 0;
}

int VirtualManager_PumpUpdates(void)
{
    if (g_VirtualManager)
        PumpUpdates(g_VirtualManager, SystemMonotonicMS(nullptr));
    return 0;
}

int VirtualManager_PointUpdateCallback(void *user, uint32_t event, ComMessage *, ComMessage *, uint64_t now)
{
    VirtualManager *m = (VirtualManager *)user;
    // Other events leave the place occupied. A user pointer that is not the current manager is
    // ignored before anything is read from it.
    if (event != ComMessage_Event_REMOVED || !m || m != g_VirtualManager)
        return 0;
    // The count is unsigned, so going below zero would wrap to a huge number and block sending for
    // good.
    if (m->inFlight > 0)
        m->inFlight--;
    // The freed place is offered to the next queued update at once; the send gap still applies.
    PumpUpdates(m, now);
    return 0;
}

int VirtualManager_IsHeartbeatLive(uint64_t now)
{
    VirtualManager *m = g_VirtualManager;
    return m && m->heartbeatTime != 0 && now - m->heartbeatTime <= VirtualManager_HEARTBEAT_MS;
}

// ---- work ----------------------------------------------------------------------------------

void VirtualManager_Work(uint64_t now)
{
    VirtualManager *m = g_VirtualManager;
    if (!m)
        return;
    // 1. A heartbeat that lapsed is said once and forgotten.
    if (m->heartbeatTime != 0 && now - m->heartbeatTime > VirtualManager_HEARTBEAT_MS) {
        MANAGER_LOG(VLOG_WRN, "VirtualManager_Work: Heartbeat timeout");
        // Zero means no heartbeat is known, so the warning is not repeated on later turns until a
        // new one arrives.
        m->heartbeatTime = 0;
    }
    // 2. Every device, and its points.
    for (LinkedListNode *n = m->devices.first; n;) {
        // Taken before the work call, so the walk can go on even if the device is removed from the
        // list while it works.
        LinkedListNode *next = n->next;
        VirtualDevice_Work((VirtualDevice *)n->item, now);
        n = next;
    }
    // 3. and 4.
    PumpUpdates(m, now);
    if (g_VirtualManager_RemotePoints.work)
        g_VirtualManager_RemotePoints.work(now);
}

int VirtualManager_TaskWork(StateMachineTask *task, uint64_t now)
{
    // A task whose context is not the current manager does nothing. With no manager at all,
    // VirtualManager_Work returns by itself.
    if (task && task->context == g_VirtualManager)
        VirtualManager_Work(now);
    return 0;
}

// ---- scan and hashes ---------------------------------------------------------------------------

json_t *VirtualManager_Scan(json_t *request)
{
    json_t *devices = json_array();
    if (!devices)
        return nullptr;
    bool done = true;
    if (g_VirtualManager) {
        for (LinkedListNode *n = g_VirtualManager->models.first; n; n = n->next) {
            VirtualModel *model = (VirtualModel *)n->item;
            if (!model->scan)
                continue;
            // Preset to 1, so a model that does not write the flag counts as finished. A single
            // model reporting 0 makes the overall "done" false.
            uint8_t finished = 1;
            (void)model->scan(model->context, request, devices, &finished);
            if (finished == 0)
                done = false;
        }
    }
    json_t *result = json_object();
    if (!result) {
        jansson_free(devices);
        return nullptr;
    }
    json_object_set_new(result, "done", json_boolean(done));
    // The set hands the array over to the result, so it is freed separately only on the path where
    // no result object could be made.
    json_object_set_new(result, "devices", devices);
    return result;
}

uint32_t VirtualManager_GetHash(void)
{
    VirtualManager *m = g_VirtualManager;
    if (!m)
        return 0;
    if (!m->hashDirty)
        return m->hash;
    json_t *list = json_array();
    // The hash covers id, type, model and name of the devices in list order. Changing one of these
    // in a document shows only after VirtualManager_InvalidateHash.
    for (LinkedListNode *n = m->devices.first; n && list; n = n->next) {
        VirtualDevice *d = (VirtualDevice *)n->item;
        json_t *o = json_object();
        json_object_set_new(o, "id", json_string(d->id.text));
        json_object_set_new(o, "type", json_string(JSON_getString(d->document, "type", "device", nullptr)));
        json_object_set_new(o, "model", json_string(d->model && d->model->name ? d->model->name : ""));
        json_object_set_new(o, "name", json_string(JSON_getString(d->document, "name", "", nullptr)));
        json_array_append_new(list, o);
    }
    uint32_t hash = 0;
    // The dirty flag is cleared only on success. After a failure the previous hash is returned and
    // the next call computes again.
    if (list && JSONHash_Crc32(list, &hash) == 0) {
        m->hash = hash;
        m->hashDirty = 0;
    }
    jansson_free(list);
    return m->hash;
}

void VirtualManager_InvalidateHash(void)
{
    if (g_VirtualManager)
        g_VirtualManager->hashDirty = 1;
    // Sent even when no manager exists; the empty-slot check is in RemoteNotify.
    RemoteNotify();
}

uint32_t VirtualManager_GetCombinedPointsHash(void)
{
    uint32_t hash = 0;
    if (!g_VirtualManager)
        return hash;
    for (LinkedListNode *n = g_VirtualManager->devices.first; n; n = n->next) {
        // Eight hex digits at most and the terminator, so 16 bytes are enough.
        char text[16];
        int length = std::snprintf(text, sizeof text, "%x", (unsigned)VirtualDevice_GetHash((VirtualDevice *)n->item));
        // Each CRC continues from the one before, so device order matters and no devices give 0.
        // The text has no leading zeros: 0x0000ab12 adds the four bytes "ab12".
        hash = crc32(hash, (const void *)text, (uint32_t)length);
    }
    return hash;
}

// ---- loading device files ---------------------------------------------------------------------

void VirtualManager_LoadDevicesSchduler(VirtualModel *model)
{
    (void)VirtualManager_LoadDevices(model);
}

int VirtualManager_LoadDevices(VirtualModel *model)
{
    // 1.
    if (!model || model->keepsData || !model->create)
        return 0;
    // 2. Files "<uuid>.<model name>" of the folder.
    const std::string folder = VirtualManager_GetFolder();
    FolderListing listing;
    if (Folder_Open(&listing, folder.c_str()) == 0) {
        for (; Folder_HasNext(&listing); Folder_Next(&listing)) {
            FolderItem item;
            // Unreadable entries and directories are passed over without ending the scan.
            if (Folder_ReadItem(&listing, &item) != 0 || item.isDirectory)
                continue;
            // "<uuid>.<model name>": the uuid and nothing else before the ending.
            if (std::strlen(item.name) < 37 || item.name[36] != '.' || std::strcmp(item.extension, model->name) != 0)
                continue;
            // Characters 0 to 35 are the uuid and 36 is the dot, so the head needs 37 bytes with
            // its terminator.
            char head[37];
            std::memcpy(head, item.name, 36);
            head[36] = '\0';
            uuid id;
            if (!uuid_Validate(head) || uuid_Parse(&id, head) != 0)
                continue;
            // 3. and 4.
            int r = VirtualManager_LoadDevice(model, id.text);
            // A bad file is logged and the loop goes on, so the remaining devices still load.
            if (r != 0) {
                std::string path = folder + "/" + id.text + "." + model->name;
                MANAGER_LOG(VLOG_ERR, "VirtualManager_LoadDevices(%s): %i", path.c_str(), r);
            }
        }
    }
    Folder_Close(&listing);
    return 0;
}

int VirtualManager_LoadDevice(VirtualModel *model, const char *uuidText)
{
    if (!model || !uuidText)
        return -1;
    const std::string path = std::string(VirtualManager_GetFolder()) + "/" + uuidText + "." + model->name;
    json_t *document = jansson_load_file(path.c_str(), 0, nullptr);
    // json_is_object is false for null as well, so a missing file, a parse error and a non-object
    // root share this branch.
    if (!json_is_object(document)) {
        jansson_free(document);
        MANAGER_LOG(VLOG_ERR, "Failed to load virtual device data from file: %s", path.c_str());
        return -1;
    }
    // Only the presence of "data" is checked here, not its type or content.
    if (!json_object_get(document, "data")) {
        jansson_free(document);
        MANAGER_LOG(VLOG_ERR, "Data object missing in device file: %s", path.c_str());
        return -5;
    }
    if (!model->create) {
        jansson_free(document);
        return -4;
    }
    int r = VirtualManager_CreateDevice(model->name, document, nullptr);
    // Drops this function's own reference whether or not a device was made.
    jansson_free(document);
    // The result 1, a device that already exists, counts as a failure too: the file's content was
    // not applied.
    if (r != 0) {
        MANAGER_LOG(VLOG_ERR, "VirtualManager_LoadDevice: VirtualManager_CreateDevice(%s) failed with error code: %d",
                    path.c_str(), r);
        return -2;
    }
    return 0;
}

const char *VirtualManager_GetFolder(void)
{
    // The constant stands in while the manager has no folder text, so callers can build paths
    // without a null check.
    return g_VirtualManager && g_VirtualManager->folder ? g_VirtualManager->folder : VirtualManager_FOLDER;
}
