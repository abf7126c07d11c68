// LogicsService: the service "Logics", entry point of the logic subsystem.
//
// Logic layer. The service registers with the service registry, owns the one
// logic engine (Logics.h) and offers the two calls through which content
// bundles add and remove logic applications: each application becomes a
// virtual device of the model "LOGIC", made and destroyed through the
// virtual-device manager, which loads and disposes the application through
// the model's slots. The controller's start step creates the service, its
// stop step disposes it. Log tag: "Logics". One thread.
#pragma once

#include <jansson.h>

struct Logics;
struct Service;

constexpr const char LogicsService_UUID[] = "b999e320-d113-4907-9ba5-3da944334b15";
constexpr const char LogicsService_NAME[] = "Logics";
constexpr const char LogicsService_ICON[] = "3132438";

struct LogicsService {
    Service *service;  // the registered service (owned by the registry), or none
    Logics *engine;    // the engine, or none after stop
};

// The service, or none before LogicsService_Initialize and after
// LogicsService_Dispose.
extern LogicsService *g_LogicsService;

// ---- life cycle ---------------------------------------------------------------------------

// Creates the service record, registers the service (start and stop
// callbacks only) and creates the engine.
// Returns 0; 1 the service exists already; -1 out of memory; -2 the
// registration failed (ERR "Services_Register: Failed to initialize Service
// for %s. Errorocode: %i"); -3 the engine could not be created (ERR "Failed to
// initialize Logics! Errorcode: %i"). On -2 and -3 the record stays, without
// an engine: registrations then fail at the device manager.
int LogicsService_Initialize(void);

// The start callback: 0 when the record exists, else -1.
int LogicsService_Start(void);

// The stop callback: disposes the engine with every application. Returns 0,
// or -1 without a record.
int LogicsService_Stop(void);

// Runs the stop step, takes the service out of the registry, frees the record
// and clears g_LogicsService. Nothing without a record.
void LogicsService_Dispose(void);

// ---- applications -------------------------------------------------------------------------

// Makes a device of the model "LOGIC" {"id": id, "name": name, "data":
// document}, which loads the application. The caller keeps its reference to
// the document.
// Returns 0; -1 an argument is missing, or the id is not a uuid text; -2 out
// of memory; -3 the device description could not be built; -4 the device
// manager refused, also when a device with that id exists already (ERR
// "VirtualManager_CreateDevice(%s/%s): %i" with "LOGIC", the id and its
// result).
int LogicsService_RegisterLogic(const char *id, const char *name, json_t *document);

// Disposes the application of the device with that id and destroys the
// device, keeping its files.
// Returns 0; -1 no id; -2 no device with that id; -3 the device could not be
// destroyed (ERR "VirtualManager_DestroyDevice(%s): %i").
int LogicsService_UnregisterLogic(const char *id);
