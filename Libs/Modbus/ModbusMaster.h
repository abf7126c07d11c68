// ModbusMaster: one master link (a serial port, or a TCP host and port) with
// its own daemon, shared by up to 32 master devices.
//
// The link's daemon polls what the attached devices subscribe; its frames go
// to the device named by the payload's slave id, and every (re)connect makes
// all attached devices subscribe again. Devices layer. Log tag "ModbusMaster".
#pragma once

#include <cstdint>

#include "Libs/Modbus/ModbusDaemon.h"

struct ModbusMasterDevice;

constexpr int ModbusMaster_SLAVES = 32;

struct ModbusMaster {
    char name[64];            // the port path, or "host:port"
    int baud;
    char parity;
    int dataBits;
    int stopBits;
    char host[64];
    int port;
    ModbusDaemon daemon;
    ModbusMasterDevice *slaves[ModbusMaster_SLAVES];
    int slaveCount;
};

// Clear the link, set its name and settings and initialise its daemon.
// Return the daemon's initialisation result (0 success).
[[nodiscard]] int ModbusMaster_Initialize(ModbusMaster *link, const char *serialPort, int baud, char parity,
                                          int dataBits, int stopBits, const char *daemonPath);
[[nodiscard]] int ModbusMaster_InitializeTCP(ModbusMaster *link, const char *host, int port, const char *daemonPath);
// Disposes the daemon (stops it) and empties the slave slots.
void ModbusMaster_Dispose(ModbusMaster *link);

// 0 attached in the first free slot; -1 when 32 devices are attached.
int ModbusMaster_AddSlave(ModbusMaster *link, ModbusMasterDevice *device);
void ModbusMaster_RemoveSlave(ModbusMaster *link, ModbusMasterDevice *device);
// The first attached device with that slave id, or none.
ModbusMasterDevice *ModbusMaster_FindSlave(ModbusMaster *link, uint8_t slaveId);

void ModbusMaster_Subscribe(ModbusMaster *link, const uint8_t *payload);
void ModbusMaster_Unsubscribe(ModbusMaster *link, const uint8_t *payload);
int ModbusMaster_Write(ModbusMaster *link, const uint8_t *payload);
int ModbusMaster_IsReady(const ModbusMaster *link);
