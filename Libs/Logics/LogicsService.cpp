// LogicsService: registration of the service and of logic applications.
#include "Libs/Logics/LogicsService.h"

#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

// Connects the logic engine to the service registry and turns logic applications into virtual
// devices. One record, held in g_LogicsService, carries the registered service and the engine, and
// the life-cycle calls test that pointer to learn whether the service exists.
// LogicsService_Initialize must come first and LogicsService_Dispose last. Adding or removing an
// application goes through the virtual-device manager and the model's slots, so those two calls
// never touch the record themselves.
#define SERVICE_LOG(level, ...) VLOG(level, Logics_TAG, __VA_ARGS__)

LogicsService *g_LogicsService = nullptr;

namespace {

// The registry's context argument is ignored because the record is reached through
// g_LogicsService.
int StartCallback(void *)
{
    return LogicsService_Start();
}

int StopCallback(void *)
{
    return LogicsService_Stop();
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------------

int LogicsService_Initialize(void)
{
    // A repeated call changes nothing. This also holds after a -2 or -3 result, since the record
    // stays, so a new attempt needs LogicsService_Dispose first.
    if (g_LogicsService)
        return 1;
    // 1.
    LogicsService *record = static_cast<LogicsService *>(WAllocator_Calloc(sizeof(LogicsService)));
    if (!record)
        return -1;
    // Set before the registration, so that the record stays reachable for LogicsService_Dispose
    // when a later step fails.
    g_LogicsService = record;
    // 2.
    int r = Services_Register(LogicsService_UUID, LogicsService_NAME, LogicsService_ICON, 1,
                              &record->service);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, "Services_Register: Failed to initialize Service for %s. Errorocode: %i",
                    LogicsService_NAME, r);
        // LogicsService_Dispose unregisters only a non-null service, so a failed registration must
        // leave none here.
        record->service = nullptr;
        return -2;
    }
    // 3.
    record->service->context = record;
    // The slots can be filled only now, because Services_Register delivers the service object
    // through record->service.
    record->service->start = StartCallback;
    record->service->stop = StopCallback;
    // 4.
    r = Logics_Initialize(&record->engine);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, "Failed to initialize Logics! Errorcode: %i", r);
        record->engine = nullptr;
        return -3;
    }
    return 0;
}

int LogicsService_Start(void)
{
    return g_LogicsService ? 0 : -1;
}

int LogicsService_Stop(void)
{
    if (!g_LogicsService)
        return -1;
    Logics *engine = g_LogicsService->engine;
    // Cleared before the disposal, so that code running during it finds no engine in the record
    // rather than one half taken down.
    g_LogicsService->engine = nullptr;
    (void)Logics_Dispose(engine);
    return 0;
}

void LogicsService_Dispose(void)
{
    LogicsService *record = g_LogicsService;
    if (!record)
        return;
    (void)LogicsService_Stop();
    // The registry would otherwise keep a service whose context is gone. While
    // the registry is being disposed it frees the service itself (perhaps
    // already), so the record is only handed over, never read here.
    if (record->service)
        (void)Services_Unregister(record->service);
    record->service = nullptr;
    // Cleared only after LogicsService_Stop, which finds the engine through this pointer.
    g_LogicsService = nullptr;
    WAllocator_Free(record);
}

// ---- applications -------------------------------------------------------------------------

int LogicsService_RegisterLogic(const char *id, const char *name, json_t *document)
{
    // 1.
    if (!id || !name || !document)
        return -1;
    if (!uuid_Validate(id)) {
        SERVICE_LOG(VLOG_ERR, "LogicsService_RegisterLogic: the id \"%s\" is not a uuid", id);
        return -1;
    }
    json_t *description = json_object();
    if (!description)
        return -2;
    // 2.
    if (json_object_set_new(description, "id", json_string(id)) != 0 ||
        json_object_set_new(description, "name", json_string(name)) != 0 ||
        json_object_set(description, "data", document) != 0) {
        jansson_free(description);
        return -3;
    }
    // 3.
    int r = VirtualManager_CreateDevice(Logics_MODEL_NAME, description, nullptr);
    // Released before the result is checked, so that success and refusal both give up this
    // function's reference.
    jansson_free(description);
    // 4.
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, "VirtualManager_CreateDevice(%s/%s): %i", Logics_MODEL_NAME, id, r);
        return -4;
    }
    return 0;
}

// Runs the model's destroy slot before the device goes, because the slot is given the id text
// stored in the device. Its result is ignored and a missing slot is skipped, so the device is
// destroyed either way. A device of another model gives -2, like an unknown id.
int LogicsService_UnregisterLogic(const char *id)
{
    // 1.
    if (!id)
        return -1;
    uuid parsed;
    VirtualDevice *device = nullptr;
    if (!uuid_Validate(id) || uuid_Parse(&parsed, id) != 0 ||
        VirtualManager_GetDeviceByID(parsed.text, &device) != 0 || !device)
        return -2;
    // Only a logic application's device is this service's to remove.
    if (!device->model || !device->model->name || strcmp(device->model->name, Logics_MODEL_NAME) != 0)
        return -2;
    // 2.
    if (device->model->destroy)
        (void)device->model->destroy(device->model->context, device->id.text);
    // 3.
    int r = VirtualManager_DestroyDevice(&device, 0);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, "VirtualManager_DestroyDevice(%s): %i", id, r);
        return -3;
    }
    return 0;
}
