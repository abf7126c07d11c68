// ModbusService: the service "Modbus". It holds the daemon program's path,
// makes the master-link registry and registers the model "MBS" when it
// starts, runs the work of every Modbus device, and tears them all down when
// it stops.
//
// The daemon path is a unit path ("/usr/bin/ModbusDaemon" by default,
// resolved through the platform layer when a daemon starts). Since a remote
// "write_config" reaches the same setting, only a Modbus daemon program in
// the unit's program folder is accepted ("/usr/bin/ModbusDaemon..."); any
// other path is refused and the one in use kept. Devices layer. Log tag
// "ModbusService".
#pragma once

#include <jansson.h>

#include <cstdint>

struct Service;

constexpr const char ModbusService_UUID[] = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";
constexpr const char ModbusService_DEFAULT_DAEMON[] = "/usr/bin/ModbusDaemon";

struct ModbusService {
    Service *service;
    char daemonPath[256];
};

extern ModbusService *g_ModbusService;

// 1 exists already; 0 registered; -1 no memory; -2 registration failed.
int ModbusService_Initialize(void);
// Frees the record (the registry owns and frees the Service).
void ModbusService_Dispose(void);

// The service callbacks, for tests.
json_t *ModbusService_Configure(void *context, json_t *settings);
int ModbusService_Start(void *context);
int ModbusService_Work(void *context, uint64_t now);
int ModbusService_Stop(void *context);

// 1 when the path may be run as the daemon: the default, or a program whose
// name begins with "ModbusDaemon" directly in "/usr/bin" (letters, digits,
// '.', '-' and '_' only).
int ModbusService_IsDaemonPathAllowed(const char *path);
