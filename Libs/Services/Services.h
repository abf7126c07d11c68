// Services: the service framework and the service registry g_Services.
//
// A service is a module the cloud can list, switch on and off, configure and
// send requests to. Each has a Service record (owned by the registry), a
// configuration file "apps/<uuid>/config.json" ({"version", "enabled",
// "app"}), a cloud session spawned from the core session, and a task on the
// task worker that runs its work callback while it is running. The registry's
// own task brings every service's running state in line with its wanted state
// once a second; the registry's session "STRING(Services)" lists, enables and
// disables services. Every request on a service session passes through
// Service_MessageReceived (decryption check, authorisation, the generic
// "read_config"/"write_config") before it reaches the service's own handler.
// Everything runs on the main-loop thread. Log tags: "Service" (a record's
// operations) and "Services" (the registry).
//
// Protocol layer: the sessions and requests are the device protocol's, the
// sessions are spawned from the core session (Libs/wCom/Client/CoreSession.h)
// and requests are authorised by what ownership and trust registered
// (Libs/wCom/wComTrust.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/uuid.h"

struct wComSession;

// Session type uuids of a service session and of the registry's session.
constexpr const char Service_SESSION_TYPE[] = "2e52ee94-b3e4-409e-9985-c25f4537de63";
constexpr const char Services_SESSION_TYPE[] = "ad12608c-d1be-4e02-bdfc-3ba71151f3c6";

constexpr int Service_NAME_LENGTH = 64;  // characters kept of a name
constexpr int Service_ICON_LENGTH = 16;  // characters kept of an icon text

// 0 = started; anything else = failure.
typedef int (*Service_StartCallback)(void *context);
// Takes over settings; returns the settings to keep (the same or a new
// object), or none on failure.
typedef json_t *(*Service_ConfigureCallback)(void *context, json_t *settings);
// The service's own request handler: the body is borrowed, *reply (empty on
// entry) receives a new reference the session layer takes over; the result
// becomes the reply's "code".
typedef int (*Service_ReceivedCallback)(void *context, ComMessage *message, json_t *body,
                                        json_t **reply, uint64_t now);
// What "read_config" and "write_config" show of the settings: edits the
// copy it is given (to hide secrets).
typedef void (*Service_ViewConfigCallback)(void *context, json_t *settings);
// Decides a "write_config" before it is applied: 0 allowed, -403 refused.
// The patch is a copy the callback may edit.
typedef int (*Service_CheckConfigWriteCallback)(void *context, ComMessage *message, json_t *patch);
// Periodic work; 1 = nothing more to do for a second.
typedef int (*Service_WorkCallback)(void *context, uint64_t now);
// 0 = stopped; anything else keeps the service running.
typedef int (*Service_StopCallback)(void *context);

struct Service {
    uuid id;                                  // identity; its text names the folder
    char name[Service_NAME_LENGTH + 1];       // display name and the task's sub-name
    char icon[Service_ICON_LENGTH + 1];       // icon text for the app ("0000000": none)
    json_t *config;                           // {"version", "enabled", "app"}, owned
    wComSession *session;                     // the service's cloud session, or none
    uint8_t enabled;                          // wanted state, persisted as "enabled"
    uint8_t running;                          // started and not yet stopped
    uint8_t ownerOnly;                        // 1: requests need the owner scope
    const char *publicMethod;                 // served without authorisation, or none
    void *context;                            // handed to every callback
    Service_StartCallback start;
    Service_ConfigureCallback configure;
    Service_ReceivedCallback received;
    Service_WorkCallback work;
    Service_StopCallback stop;
    Service_ViewConfigCallback viewConfig;              // none: the settings as stored
    Service_CheckConfigWriteCallback checkConfigWrite;  // none: every authorised write
    StateMachineTask *task;                   // task "Service/<name>", or none
};

struct Services {
    StateMachineTask *task;  // task "Services"
    wComSession *session;    // the registry's session, or none
    LinkedList list;         // Service records in registration order
    uint8_t disposing;       // set while Services_DisposeGlobal runs
};

extern Services *g_Services;

// ---- the registry ----------------------------------------------------------------------

// Creates the registry: folder "apps", an empty list, the task "Services" and
// the registry's session.
// Returns 0 created (also when the session could not be spawned); 1 it exists
// already; -1 out of memory; -2 the task could not be created (nothing kept).
int Services_InitializeGlobal(void);

// Disposes and frees every service, the most recently registered first, then
// the list, the task, the session and the registry. Safe without a registry.
void Services_DisposeGlobal(void);

// Creates and lists a service (see Service_Initialize); *holder (may be none)
// receives the record, which the registry owns. The caller fills the
// callbacks, context and public method afterwards.
// Returns 0; -1 the record could not be created, or there is no registry
// (logged).
int Services_Register(const char *uuidText, const char *name, const char *icon,
                      uint8_t enabledByDefault, Service **holder);

// Finds the first service whose uuid text equals uuidText exactly.
// Returns 0 found (*out set when given); 1 not found.
int Services_Get(const char *uuidText, Service **out);

// Removes the service from the list, disposes and frees it. Does nothing while
// the registry is being disposed (the disposal loop frees it).
// Returns 0.
int Services_Unregister(Service *service);

// The registry's list of Service records, or none without a registry.
LinkedList *Services_GetList(void);

// The registry task: Service_Work for every service, then a 1000 ms sleep.
int Services_Work(StateMachineTask *task, uint64_t now);

// The registry session's JSON request handler: "Discover", "list", "enable",
// "disable". Returns 0, -1 bad "id", -2 unknown service, -3 the change failed,
// -403 unauthorised (enable and disable also need an encrypted request).
int Services_JSONMessageReceived(void *user, ComMessage *message, json_t *body, json_t **reply,
                                 uint64_t now);

// ---- one service -------------------------------------------------------------------------

// Allocates and initialises a service into *out.
// Returns 0; -1 out of memory or no out; -2 initialisation failed (logged,
// nothing kept).
int Service_InitializePtr(const char *uuidText, const char *name, const char *icon,
                          uint8_t enabledByDefault, Service **out);

// Sets up the record: uuid, name, icon, folder "apps/<uuid>", the loaded (or
// rewritten) configuration file and the session (a session that cannot be
// spawned is logged; the service then has none). A configuration file that
// cannot be rewritten is logged, and the service runs on the defaults it
// holds in memory.
// Returns 0; -1 the uuid text does not parse; -2 the folder could not be
// made, or no default document (out of memory).
int Service_Initialize(Service *service, const char *uuidText, const char *name,
                       const char *icon, uint8_t enabledByDefault);

// Stops the service, unspawns its session and releases its configuration.
void Service_Dispose(Service *service);
// Service_Dispose, then frees the record and clears the holder.
void Service_DisposePtr(Service **holder);

// Loads "apps/<uuid>/config.json" into the record, after promoting a whole
// scratch copy left by a save cut short (File_RecoverTmp). A link at the
// file's place is not followed, and a file above 1 MiB is not read.
// Returns 0 loaded; 1 loaded but "enabled" missing or not usable (the flag
// kept, logged at WRN); -1 no file (logged at INF: the first start), or
// something there that cannot be used: a folder, a link, a file that does
// not open, read or parse, or is too large (logged once at ERR and set aside
// as "config.json.bad", or ".bad.N"); -2 unknown version (no document held).
// A document without an "app" object gets an empty one (logged at WRN).
int Service_LoadConfig(Service *service);

// Reads one service configuration file as Service_LoadConfig does, without
// following a link at its place and without reading a file above 1 MiB.
//   out: the document, a JSON object (the caller releases it), or none.
//   why, whySize: receive the reason when the file cannot be used (may be
//                 none).
// Returns 0 read; 1 there is no file; -1 what is there cannot be used (a
// folder, a link, a file that does not open, read or parse, is no object or
// is too large); -2 no path or no out.
int Service_ReadConfigFile(const char *path, json_t **out, char *why, size_t whySize);

// Writes the held document (with reset 1, or when none is held, the default
// {"version": 1, "enabled": <flag>, "app": {}} first) through a synced
// scratch copy ("config.json.tmp") renamed into place, so the file is either
// the old or the new one, and a link at its place is replaced.
// Returns 0 written; -2 the write failed.
int Service_SaveConfig(Service *service, uint8_t reset);

// A new reference to the "app" object, or none.
json_t *Service_GetConfig(Service *service);

// Hands the settings (taken over; none: an empty object) to the configure
// callback and stores and saves what it returns when that differs.
// Returns 0 changed and saved; 1 unchanged; -1 no configure callback; -2 the
// current settings could not be serialised; -3 the configure callback failed;
// -4 the new settings could not be serialised; -5 the save failed.
int Service_SetConfig(Service *service, json_t *settings);

// Deep-merges the patch (borrowed) into a copy of the current settings and
// applies the result with Service_SetConfig.
// Returns -1 no patch; -2, -3 a copy failed; else Service_SetConfig's result.
int Service_UpdateConfig(Service *service, json_t *patch);

// Applies the stored settings, calls the start callback and creates the task.
// Returns 0 started; 1 already running; -1 the start callback failed; -2 the
// task could not be created (the service is stopped again; when its stop
// callback fails it stays running and Service_Work makes the task).
int Service_Start(Service *service);

// Calls the stop callback and deletes the task.
// Returns 0 stopped; 1 was not running; -1 the stop callback failed (the
// service keeps running and keeps its task).
int Service_Stop(Service *service);

// Starts an enabled service that is not running, stops a running one that is
// not enabled, and gives a running service that has lost its task a new one.
void Service_Work(Service *service);

// Sets the wanted state, saves it and starts (or stops) the service.
// Returns 0; -1 no service; -2 the file could not be saved (the flag is set in
// memory all the same).
int Service_Enable(Service *service);
int Service_Disable(Service *service);

// The service task: runs the work callback; a result of 1 sleeps the task for
// 1000 ms.
int Service_TaskFunc(StateMachineTask *task, uint64_t now);

// The JSON request handler of every service session (user: the Service).
// Returns -1 not decrypted (or a failed "write_config"); -403 unauthorised
// (also a write the service's check refuses); 0 for "read_config" and
// "write_config" (reply: the settings as the service shows them); else the
// service's received callback's result, or 0 without one.
int Service_MessageReceived(void *user, ComMessage *message, json_t *body, json_t **reply,
                            uint64_t now);
