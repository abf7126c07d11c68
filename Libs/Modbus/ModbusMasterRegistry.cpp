// ModbusMasterRegistry: the unit's master links.

#include "Libs/Modbus/ModbusMasterRegistry.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Keeps up to eight Modbus links in a fixed slot array and hands the same link to each caller that
// asks with the same key. Both public GetOrCreate functions build a key and an initializer and
// pass them to one template, which searches first and then fills the first free slot. The daemon
// path is copied in when the registry is initialized and given to each link started later. Callers
// receive borrowed pointers: the registry owns the links and frees them in Dispose. Nothing here
// locks, so calls have to be serialized.
ModbusMasterRegistry *g_ModbusMasterRegistry = nullptr;

namespace {

const char s_Tag[] = "ModbusMasterRegistry";

template <typename Init>
ModbusMaster *GetOrCreate(ModbusMasterRegistry *registry, const std::string &key, const char *failure, Init init)
{
    if (!registry)
        return nullptr;
    if (ModbusMaster *link = ModbusMasterRegistry_Find(registry, key.c_str()))
        return link;
    for (ModbusMaster *&slot : registry->links) {
        if (slot)
            continue;
        ModbusMaster *link = static_cast<ModbusMaster *>(wCalloc(1, sizeof(ModbusMaster)));
        if (!link)
            return nullptr;
        // A failed link is disposed before its memory is freed. Slot and count are still
        // untouched, so Find never meets a half-built link and a later call can try the key again.
        if (init(link) != 0) {
            ModbusMaster_Dispose(link);
            wFree(link);
            VLOG(VLOG_ERR, s_Tag, failure, key.c_str());
            return nullptr;
        }
        slot = link;
        registry->linkCount++;
        return link;
    }
    return nullptr;
}

}  // namespace

int ModbusMasterRegistry_InitializeGlobal(const char *daemonPath)
{
    // An existing registry keeps the daemon path it has; the argument is ignored then.
    if (g_ModbusMasterRegistry)
        return 1;
    auto *registry = static_cast<ModbusMasterRegistry *>(wCalloc(1, sizeof(ModbusMasterRegistry)));
    if (!registry)
        return -1;
    ModbusMasterRegistry_Initialize(registry, daemonPath);
    g_ModbusMasterRegistry = registry;
    return 0;
}

void ModbusMasterRegistry_Initialize(ModbusMasterRegistry *registry, const char *daemonPath)
{
    // Clearing drops the link pointers without freeing them, so a registry that holds links has to
    // go through Dispose first.
    memset(registry, 0, sizeof *registry);
    snprintf(registry->daemonPath, sizeof registry->daemonPath, "%s", daemonPath ? daemonPath : "");
}

void ModbusMasterRegistry_Dispose(ModbusMasterRegistry *registry)
{
    if (!registry)
        return;
    for (ModbusMaster *&link : registry->links) {
        if (!link)
            continue;
        ModbusMaster_Dispose(link);
        wFree(link);
        // With the slot emptied, a second Dispose finds nothing to free and the registry can be
        // filled again.
        link = nullptr;
    }
    registry->linkCount = 0;
}

void ModbusMasterRegistry_DisposeGlobal(void)
{
    if (!g_ModbusMasterRegistry)
        return;
    ModbusMasterRegistry_Dispose(g_ModbusMasterRegistry);
    wFree(g_ModbusMasterRegistry);
    g_ModbusMasterRegistry = nullptr;
}

ModbusMaster *ModbusMasterRegistry_Find(ModbusMasterRegistry *registry, const char *key)
{
    if (!registry || !key)
        return nullptr;
    for (ModbusMaster *link : registry->links)
        if (link && strcmp(link->name, key) == 0)
            return link;
    return nullptr;
}

ModbusMaster *ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry *registry, const char *serialPort, int baud,
                                               char parity, int dataBits, int stopBits)
{
    return GetOrCreate(registry, serialPort ? serialPort : "", "ModbusMasterRegistry: Failed to initialize master for %s",
                       [&](ModbusMaster *link) {
                           return ModbusMaster_Initialize(link, serialPort, baud, parity, dataBits, stopBits,
                                                          registry->daemonPath);
                       });
}

ModbusMaster *ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry *registry, const char *host, int port)
{
    // Host "plc" with port 502 gives the key "plc:502", which Find compares with the name stored
    // in the link.
    std::string key = std::string(host ? host : "") + ":" + std::to_string(port);
    return GetOrCreate(registry, key, "ModbusMasterRegistry: Failed to initialize TCP master for %s",
                       [&](ModbusMaster *link) { return ModbusMaster_InitializeTCP(link, host, port, registry->daemonPath); });
}
