// Logics: the logic engine, owner of every loaded logic application.
//
// Logic layer. The engine registers the device model "LOGIC" with the
// virtual-device manager, so that each top-level logic application is a
// virtual device of that model whose points are made by the application's
// input and output blocks; the manager calls the model's create slot with the
// ".logic" document to load an application and its destroy slot to dispose
// it. The engine keeps the folder of block storage files ("storage"), the
// list of loaded applications in load order, the uuids whose storage files
// live blocks hold, and, when the unit has a cloud network, the session
// "Logics" with its one request "Commit". It does no periodic work of its
// own: every application runs in a task of its own (Logic.h). Log tag:
// "Logics". One thread.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/wString.h"

struct ComMessage;
struct Logic;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct wComSession;
struct uuid;
struct LogicsStorageClaims;

// ---- settings -----------------------------------------------------------------------------

constexpr const char Logics_TAG[] = "Logics";
constexpr const char Logics_MODEL_NAME[] = "LOGIC";
constexpr const char Logics_MODEL_TYPE[] = "process";
constexpr const char Logics_MODEL_DESCRIPTION[] = "Logic application";
constexpr const char Logics_STORAGE_FOLDER[] = "storage";
constexpr const char Logics_SESSION_NAME[] = "Logics";
constexpr const char Logics_SESSION_TYPE[] = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";

// ---- the record ---------------------------------------------------------------------------

struct Logics {
    wString storageFolder;         // "storage", relative to the data volume
    wComSession *session;          // the session "Logics", or none
    StateMachineTask *task;        // "Logics/Logics"; does nothing
    LinkedList applications;       // Logic, in load order; owned
    VirtualModel *model;           // the model "LOGIC" as registered, or none
    LogicsStorageClaims *claims;   // uuids whose storage file a live block holds
};

// ---- life cycle ---------------------------------------------------------------------------

// Creates the engine: registers the model "LOGIC" (a manager that refuses is
// no failure), creates the storage folder, spawns the session when the cloud
// network has its protocol device, and creates the task.
// Returns 0 with *out set; -1 out of memory (or no out); -4 the storage folder
// cannot be created; -5 the session cannot be spawned (ERR "Failed to
// initialize session for Logics!"); -6 the task cannot be created. A failure
// undoes every step before it (the model is unregistered again).
[[nodiscard]] int Logics_Initialize(Logics **out);

// Deletes the task, disposes every application in list order (the device of a
// top-level application is destroyed with it, its files kept), detaches and
// closes the session, unregisters the model and frees the engine.
// Returns 0 (also for none).
int Logics_Dispose(Logics *engine);

// ---- applications -------------------------------------------------------------------------

// Loads an application of the device from its ".logic" document
// (Logic_Initialize with no parent and no name) and appends it to the list.
// Returns 0 (*out set when given); -1 the application could not be created.
int Logics_LoadApplication(Logics *engine, VirtualDevice *device, json_t *document, Logic **out);

// The first application whose uuid text equals the text exactly, or none.
Logic *Logics_GetApplication(Logics *engine, const char *uuidText);

// Takes the application out of the list without disposing it. Returns 0.
int Logics_RemoveApplication(Logics *engine, Logic *application);

// ---- block storage files ------------------------------------------------------------------------

// Claims the storage file of the uuid for one live block.
// Returns 1 claimed; 0 another live block holds it (or no engine or uuid).
int Logics_ClaimStorage(Logics *engine, const uuid *id);
// Gives a claimed storage file back.
void Logics_ReleaseStorage(Logics *engine, const uuid *id);

// ---- model callbacks ----------------------------------------------------------------------

// create: loads the application from the device description's "data" object
// and stores it as the device's model object. Returns 0, or -1.
int Logics_CreateHandle(VirtualModel *model, void *engine, json_t *data, VirtualDevice *device);
// get: a new object {"version": 6}.
json_t *Logics_GetHandle(void *engine);
// destroy: takes the application of the device with that uuid text out of
// the list and disposes it (an application without a device is found by its
// own uuid). Returns 0; 1 when there is none.
int Logics_DestroyHandle(void *engine, const char *deviceUuid);

// ---- remote request -----------------------------------------------------------------------

// The session's JSON handler: "Commit" with {"version": 1, "uuid": text},
// authorised at scope 0 (-403 otherwise). Replies -1 "Unknown request
// version!", -2 "No uuid in request!", -3 "Failed to find app!", -4 "Failed to
// commit .save file!" (the data is the text as a JSON string); nothing is
// changed. Any other method, or a method that is not a STRING, gives 0 and no
// reply.
int Logics_JSONMessageReceived(void *engine, ComMessage *message, json_t *body, json_t **reply,
                               uint64_t now);
