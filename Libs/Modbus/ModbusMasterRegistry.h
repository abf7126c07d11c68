// ModbusMasterRegistry: the master links of the unit (at most 8), keyed by
// port path or "host:port", and the daemon path every link is started with.
// One instance, g_ModbusMasterRegistry, made by the Modbus service at its
// start. Devices layer. Log tag "ModbusMasterRegistry".
#pragma once

#include "Libs/Modbus/ModbusMaster.h"

constexpr int ModbusMasterRegistry_LINKS = 8;

struct ModbusMasterRegistry {
    ModbusMaster *links[ModbusMasterRegistry_LINKS];
    int linkCount;
    char daemonPath[256];
};

extern ModbusMasterRegistry *g_ModbusMasterRegistry;

// 1 when it exists already; 0 made; -1 out of memory.
int ModbusMasterRegistry_InitializeGlobal(const char *daemonPath);
// Empty, with the daemon path copied (at most 255 characters).
void ModbusMasterRegistry_Initialize(ModbusMasterRegistry *registry, const char *daemonPath);
// Disposes and frees every link (their daemons stop); the global one also
// frees the registry. Safe without one.
void ModbusMasterRegistry_Dispose(ModbusMasterRegistry *registry);
void ModbusMasterRegistry_DisposeGlobal(void);

// The link whose name equals the key exactly, or none.
ModbusMaster *ModbusMasterRegistry_Find(ModbusMasterRegistry *registry, const char *key);
// The link of the port (shared as it is, whatever settings are asked for), or
// a new one in the first free slot; none when 8 links exist or it fails.
ModbusMaster *ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry *registry, const char *serialPort, int baud,
                                               char parity, int dataBits, int stopBits);
ModbusMaster *ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry *registry, const char *host, int port);
