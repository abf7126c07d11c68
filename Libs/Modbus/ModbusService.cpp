// ModbusService: the service "Modbus".

#include "Libs/Modbus/ModbusService.h"

#include <cstdio>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

// Ties the Modbus devices to the service framework through four callbacks. Configure checks and
// stores the daemon path, Start creates the link registry with it and registers the device model,
// Work walks the device list and runs each master or slave, and Stop destroys the device contexts
// and then the links. Initialize has to come first, since it allocates the record that the
// callbacks receive as their context. Dispose frees that record and whatever links remain.
ModbusService *g_ModbusService = nullptr;

namespace {

const char s_Tag[] = "ModbusService";
#define MSV_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)
const char kProgramFolder[] = "/usr/bin/";
const char kProgramPrefix[] = "ModbusDaemon";

// Has to hold before modelObject is cast, because the context layout expected here belongs to this
// model alone.
bool IsMBS(const VirtualDevice *device)
{
    return device && device->model && device->model->name && strcmp(device->model->name, "MBS") == 0;
}

}  // namespace

// Requires the folder prefix, then the program name prefix, then checks the name character by
// character. As '/' is not in the permitted set, "/usr/bin/ModbusDaemon-2" passes while
// "/usr/bin/ModbusDaemon/x" is refused. The limit of 255 makes the path fit the 256-byte buffers
// uncut.
int ModbusService_IsDaemonPathAllowed(const char *path)
{
    if (!path || strncmp(path, kProgramFolder, sizeof kProgramFolder - 1) != 0)
        return 0;
    const char *name = path + sizeof kProgramFolder - 1;
    if (strncmp(name, kProgramPrefix, sizeof kProgramPrefix - 1) != 0 || strlen(path) > 255)
        return 0;
    for (const char *c = name; *c; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
              *c == '-' || *c == '_'))
            return 0;
    return 1;
}

int ModbusService_Initialize(void)
{
    if (g_ModbusService)
        return 1;
    auto *record = static_cast<ModbusService *>(wCalloc(1, sizeof(ModbusService)));
    if (!record)
        return -1;
    snprintf(record->daemonPath, sizeof record->daemonPath, "%s", ModbusService_DEFAULT_DAEMON);
    Service *service = nullptr;
    int r = Services_Register(ModbusService_UUID, "Modbus", "5881095", 1, &service);
    if (r != 0 || !service) {
        MSV_LOG(VLOG_ERR, "ModbusService: Services_Register failed: %d", r);
        wFree(record);
        return -2;
    }
    // The callbacks are attached and the global published only after registration succeeded; the
    // failure branch can therefore simply free the record.
    record->service = service;
    service->context = record;
    service->configure = ModbusService_Configure;
    service->start = ModbusService_Start;
    service->work = ModbusService_Work;
    service->stop = ModbusService_Stop;
    g_ModbusService = record;
    return 0;
}

void ModbusService_Dispose(void)
{
    if (!g_ModbusService)
        return;
    // The service registry owns the Service, so the pointer is used only while the UUID is still
    // registered. Clearing the context keeps the callbacks from receiving the freed record.
    if (g_ModbusService->service && Services_Get(ModbusService_UUID, nullptr) == 0)
        g_ModbusService->service->context = nullptr;
    ModbusMasterRegistry_DisposeGlobal();
    wFree(g_ModbusService);
    g_ModbusService = nullptr;
}

// Takes over the reference to settings and returns a new object holding the path in force, so a
// refused path is not handed back. A changed path reaches the link registry when Start next
// creates one; a registry that already exists keeps its copy.
json_t *ModbusService_Configure(void *context, json_t *settings)
{
    auto *record = static_cast<ModbusService *>(context);
    const char *path = JSON_getString(settings, "daemon_path", ModbusService_DEFAULT_DAEMON, nullptr);
    if (record) {
        if (ModbusService_IsDaemonPathAllowed(path))
            snprintf(record->daemonPath, sizeof record->daemonPath, "%s", path);
        else
            MSV_LOG(VLOG_ERR, "ModbusService: daemon_path '%s' refused: not a Modbus daemon in %s; keeping %s", path,
                    kProgramFolder, record->daemonPath);
    }
    json_t *kept = json_pack("{s:s}", "daemon_path", record ? record->daemonPath : ModbusService_DEFAULT_DAEMON);
    // Released last, because path may point into settings and is used until the log call above.
    json_decref(settings);
    return kept;
}

int ModbusService_Start(void *context)
{
    auto *record = static_cast<ModbusService *>(context);
    int r = ModbusMasterRegistry_InitializeGlobal(record ? record->daemonPath : ModbusService_DEFAULT_DAEMON);
    // Result 1 means the registry is there already, which lets Start be called again.
    if (r != 0 && r != 1) {
        MSV_LOG(VLOG_ERR, "ModbusService: ModbusMasterRegistry_InitializeGlobal failed: %d", r);
        return -1;
    }
    if (!VirtualManager_GetModel("MBS"))
        (void)MBS_Register();
    return 0;
}

int ModbusService_Work(void *, uint64_t)
{
    if (!g_VirtualManager)
        return 1;
    int result = 1;
    for (LinkedListNode *node = g_VirtualManager->devices.first; node; node = node->next) {
        auto *device = static_cast<VirtualDevice *>(node->item);
        if (!IsMBS(device) || !device->modelObject)
            continue;
        const char *type = JSON_getString(device->document, "data/type", "", nullptr);
        // The kind is the first field of both context types, so it can be read before the real
        // type is known.
        const int kind = *static_cast<const int *>(device->modelObject);
        int r = 1;
        // The document's type and the kind the context was made as must agree. If the document now
        // says "slave" but the context is a master, the device is skipped rather than cast to the
        // wrong struct.
        if (strcmp(type, "master") == 0 && kind == ModbusDeviceKind_Master)
            r = ModbusMasterDevice_Work(static_cast<ModbusMasterDevice *>(device->modelObject));
        else if (strcmp(type, "slave") == 0 && kind == ModbusDeviceKind_Slave)
            r = ModbusSlaveDevice_Work(static_cast<ModbusSlaveDevice *>(device->modelObject));
        // 1 stands for nothing done; a single device with another result, failures included, makes
        // the whole pass return 0.
        if (r != 1)
            result = 0;
    }
    return result;
}

int ModbusService_Stop(void *)
{
    if (g_VirtualManager) {
        for (LinkedListNode *node = g_VirtualManager->devices.first; node; node = node->next) {
            auto *device = static_cast<VirtualDevice *>(node->item);
            if (!IsMBS(device) || !device->modelObject)
                continue;
            // The context's own kind decides here, not the document, so the matching destroy
            // function runs even if the document has changed.
            if (*static_cast<const int *>(device->modelObject) == ModbusDeviceKind_Slave)
                ModbusSlaveDevice_Destroy(nullptr, device->id.text);
            else
                ModbusMasterDevice_Destroy(nullptr, device->id.text);
            // Work and a repeated Stop skip devices without a context, so neither touches the
            // destroyed one.
            device->modelObject = nullptr;
        }
    }
    // The links go after the device contexts, so none is freed while the loop above is still
    // destroying devices.
    ModbusMasterRegistry_DisposeGlobal();
    return 0;
}
