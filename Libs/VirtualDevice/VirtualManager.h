// VirtualManager: the registry of device models and of the virtual devices
// made from them (one instance, g_VirtualManager).
//
// Modules register their device models here; one second after a model
// registers, its stored device files are loaded from the folder "virtual".
// The manager resolves point addresses ("<device uuid>.<point name>"), routes
// a pushed value to the point it names and answers pulls from it (handing
// both to remote points when the device is on another controller), keeps the
// hashes by which a client sees whether its copy of the device and point lists
// is current, and reports point values to the cloud through a fixed ring of
// 256 updates, merged by point, while a points API client is active. Its task
// "VirtualManager" runs every device's work (and through it every point's),
// then the update pump and remote points.
//
// The manager opens two sessions at start: the remote-points session on the
// cloud network's device and the points API session spawned from the core
// session; at its end it detaches itself from both (no handler or message
// callback is left pointing at it) and closes them. The points API handler
// (VirtualManager_JSON) and remote points are modules of their own that join
// through the seams below; until remote points do, remote addresses answer
// "not available".
//
// Subsystem layer (devices and points). Times are monotonic ms unless said
// otherwise. One thread. Log tag: "VirtualManager".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/VirtualDevice/PointAddress.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualModel.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

struct ComMessage;
struct StateMachineTask;
struct wComSession;

// ---- settings ---------------------------------------------------------------------------

constexpr const char VirtualManager_FOLDER[] = "virtual";
// Session types of the remote-points session and of the points API session;
// both sessions have the function / name STRING(VirtualDevice).
constexpr const char VirtualManager_REMOTE_SESSION_TYPE[] = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";
constexpr const char VirtualManager_API_SESSION_TYPE[] = "7374f867-4d7e-4414-8ac9-11c5ff4b213c";
constexpr const char VirtualManager_SESSION_NAME[] = "VirtualDevice";

constexpr uint64_t VirtualManager_LOAD_DELAY_MS = 1000;        // model registered -> files loaded
constexpr uint64_t VirtualManager_HEARTBEAT_MS = 30000;        // a heartbeat stays live this long
constexpr uint64_t VirtualManager_ACTIVITY_MS = 15000;         // a client stays active this long
constexpr uint32_t VirtualManager_QUEUE_SIZE = 256;            // cloud updates pending at most
constexpr uint32_t VirtualManager_IN_FLIGHT = 4;               // update messages unconfirmed at most
constexpr uint64_t VirtualManager_SEND_GAP_MS = 10;            // between two update messages
constexpr uint32_t VirtualManager_UPDATE_TEXT = 127;           // characters of a key or value text

// ---- records ------------------------------------------------------------------------------

// One pending cloud update: the point's address and its value's text form.
struct VirtualManagerUpdate {
    char key[VirtualManager_UPDATE_TEXT + 1];
    char value[VirtualManager_UPDATE_TEXT + 1];
};

struct VirtualManager {
    char *folder;                   // "virtual"; owned
    wComSession *remoteSession;     // the remote-points session, or none
    wComSession *apiSession;        // the points API session, or none
    StateMachineTask *task;         // "VirtualManager"
    LinkedList models;              // VirtualModel, registration order
    LinkedList devices;             // VirtualDevice, creation order
    uint64_t heartbeatTime;         // of the last "heartbeat" request; 0 none live
    uint64_t activityTime;          // of the last authorised points API request; 0 none
    uint32_t hash;                  // cached device-list hash
    uint8_t hashDirty;              // recompute at the next VirtualManager_GetHash
    VirtualManagerUpdate queue[VirtualManager_QUEUE_SIZE];
    uint32_t readIndex;             // 0..255
    uint32_t writeIndex;            // 0..255
    uint32_t count;                 // 0..256 queued
    uint32_t inFlight;              // update messages sent and not yet removed
    uint64_t lastSendTime;          // of the last update message
};

// The manager, or none before VirtualManager_Initialize and after
// VirtualManager_Dispose.
extern VirtualManager *g_VirtualManager;

// ---- seams for the modules that join later ----------------------------------------------------

// The points API handler: the received-JSON hook that the manager installs on
// its API session, with the manager as user. VirtualManager_JSON_Received
// unless a test puts another in; the manager reads it at
// VirtualManager_Initialize.
typedef int (*VirtualManager_JSONHandler)(void *manager, ComMessage *message, json_t *body,
                                          json_t **reply, uint64_t now);
extern VirtualManager_JSONHandler g_VirtualManager_JSONReceived;

// Remote points, the module that carries values to and from points of other
// controllers of the network. An empty slot answers as that module does when
// it is not running: initialize and dispose do nothing, send gives -2 and
// getCached -100 (no value known).
struct VirtualManagerRemotePoints {
    int (*initialize)(wComSession *session);                // 0 started
    void (*dispose)(void);
    void (*work)(uint64_t now);
    int (*send)(const char *address, const ComValue *value);  // 0 queued
    int (*getCached)(const char *address, ComValue *out);     // 0 fresh value, -100 none yet
    void (*notifyLocalChange)(void);
};
extern VirtualManagerRemotePoints g_VirtualManager_RemotePoints;

// ---- life cycle --------------------------------------------------------------------------

// Creates the manager: the remote-points session and remote points, the API
// session, the folder "virtual", the process store's folder (a failure there
// is only logged), the model "process" (no callbacks) and the task
// "VirtualManager".
// Returns 0 created; 1 already created; -1 out of memory, no cloud network
// device, or the remote-points session or remote points failed to start; -2
// spawning the API session failed; -3 no memory for the folder text; -4
// creating the folder failed (ERR "Failed to create folder: %s"). A failure
// undoes the steps before it, so a later call can try again.
int VirtualManager_Initialize(void);

// Stops remote points, disposes every device (their files stay, nothing is
// saved, no model's destroy is called), unregisters every model, deletes the
// task, detaches and closes both sessions and frees the manager. Safe when
// there is no manager.
void VirtualManager_Dispose(void);

// ---- models -------------------------------------------------------------------------------

// Registers a model (texts copied, flag and slots zero) and arms a one-shot
// timer of 1000 ms that loads its device files. A name already registered is
// not refused; lookups find the first.
// Returns the model (owned by the manager); none without a manager, without a
// name, or out of memory.
VirtualModel *VirtualManager_RegisterModel(void *context, const char *type, const char *name,
                                           const char *description);

// Cancels the model's load timer, takes it off the list and frees it. Its
// devices are not touched.
void VirtualManager_UnregisterModel(VirtualModel *model);

// The first model of that name, or none.
VirtualModel *VirtualManager_GetModel(const char *name);

// ---- devices ------------------------------------------------------------------------------

// Makes a device of the named model from the document (the caller keeps its
// reference; the device takes its own). Sets the document's "type"; a
// document without a uuid "id" gets a random one.
// Returns 0 new device; 1 a device with that id (or, without an id, that
// name) exists and is given out instead; -1 no such model (or no manager or
// document); -2 neither a uuid "id" nor a non-empty "name"; -3 making the
// device failed (ERR "VirtualDevice_InitializePtr failed with error code: %d").
int VirtualManager_CreateDevice(const char *modelName, json_t *document, VirtualDevice **out);

// Takes the device in the holder off the list, frees it and clears the
// holder; with deleteFile 1 its files are removed first.
// Returns 0; -1 no holder or no device; -2 removing the device file failed
// (ERR "VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error
// code: %d"; the device stays).
int VirtualManager_DestroyDevice(VirtualDevice **holder, int deleteFile);

// Returns 0 found (*out set when given); 1 none. Exact on the uuid text.
int VirtualManager_GetDeviceByID(const char *uuidText, VirtualDevice **out);
// Returns 0 found; 1 none: the first device whose "name" equals the text.
int VirtualManager_GetDeviceByName(const char *name, VirtualDevice **out);

// ---- addresses and routing ---------------------------------------------------------------------

// Splits an address; failures are logged at ERR beginning with caller.
// Returns 0; -1 no address; -4 no '.'; -5 the part before it is no uuid.
int VirtualManager_ParseDestination(const char *caller, const char *address, uuid *device,
                                    const char **pointName);

// Returns 0 found (*out set when given); -1 the address does not parse; -2
// the device has no such point (ERR); -3 no such device on this unit.
int VirtualManager_GetPoint(const char *address, VirtualPoint **out);

// Offers a value pushed by source to the point at the address.
// Returns 0 delivered (taken, unchanged or ignored) or handed to remote
// points, also for no address; -2 the address does not parse; -3 the point
// refused the value (ERR); -4 the device has no such point; -5 the device is
// not on this unit and remote points did not take the value.
int VirtualManager_TransmitPoint(VirtualPoint *source, const char *address, const ComValue *value);

// Copies the current value of the point at the address.
// Returns 0; -1 no out; -2 the address does not parse or the device has no
// such point (ERR "VirtualManager_ReceivePoint: VirtualDevice_GetPoint
// failed"); for a device not on this unit, remote points' answer (0 a fresh
// cached value, -100 none known). *live (when given) becomes whether the
// value is live (VirtualPoint::live); another unit's value always is.
int VirtualManager_ReceivePoint(const char *address, ComValue *out, uint8_t *live = nullptr);

// ---- the cloud update queue ----------------------------------------------------------------------

// Queues the point's value for the cloud (key "<device uuid>.<name>", value
// text ComValue_ToString) and runs the pump.
// Returns 0; -1 or -2 as VirtualManager_EnqueueUpdate.
int VirtualManager_PointUpdate(VirtualPoint *point, const ComValue *value);

// Queues an update, replacing the text of a queued update of the same key.
// Returns 0 queued or merged; -1 no manager, key or text; -2 the queue holds
// 256 updates.
int VirtualManager_EnqueueUpdate(const char *key, const char *valueText);

// Sends queued updates as the clock allows; empties the queue when no points
// API client has been active for 15000 ms. Returns 0.
int VirtualManager_PumpUpdates(void);

// The event callback of every update message: REMOVED frees its in-flight
// place and runs the pump. Returns 0.
int VirtualManager_PointUpdateCallback(void *user, uint32_t event, ComMessage *message,
                                       ComMessage *answer, uint64_t now);

// 1 while a heartbeat came within the last 30000 ms (exactly 30000 ms old is
// still live), else 0.
int VirtualManager_IsHeartbeatLive(uint64_t now);

// ---- work ----------------------------------------------------------------------------------

// One turn: heartbeat timeout, every device's work, the update pump, remote
// points.
void VirtualManager_Work(uint64_t now);
// The task function; its context is the manager. Returns 0 (never suspends).
int VirtualManager_TaskWork(StateMachineTask *task, uint64_t now);

// ---- scan and hashes ---------------------------------------------------------------------------

// Asks every model with a scan slot; a new object {"done": bool, "devices":
// array}, or none without memory.
json_t *VirtualManager_Scan(json_t *request);

// The device-list hash (cached until dirty); 0 without a manager.
uint32_t VirtualManager_GetHash(void);
// Marks the device-list hash dirty and tells remote points.
void VirtualManager_InvalidateHash(void);
// The CRC-32 over every device's point-list hash written as "%x", in device
// order.
uint32_t VirtualManager_GetCombinedPointsHash(void);

// ---- loading device files ---------------------------------------------------------------------

// The load timer's work for the model: VirtualManager_LoadDevices.
void VirtualManager_LoadDevicesSchduler(VirtualModel *model);
// Loads every file "virtual/<uuid>.<model name>" of the model; nothing for a
// model that keeps its data or has no create slot. Failures are logged per
// file (ERR "VirtualManager_LoadDevices(%s): %i"). Returns 0.
int VirtualManager_LoadDevices(VirtualModel *model);
// Loads one device file.
// Returns 0; -1 it does not parse (ERR "Failed to load virtual device data
// from file: %s"); -2 making the device failed, also when one with that id
// exists (ERR); -4 the model has no create slot; -5 the file has no "data"
// (ERR "Data object missing in device file: %s").
int VirtualManager_LoadDevice(VirtualModel *model, const char *uuidText);

// The folder of device files ("virtual" also without a manager).
const char *VirtualManager_GetFolder(void);
