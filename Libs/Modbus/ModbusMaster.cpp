// ModbusMaster: one master link and its daemon.

#include "Libs/Modbus/ModbusMaster.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/VLog/VLog.h"

namespace {

// Ties one daemon to the devices sharing its line. The daemon calls back into the two handlers
// here: a connect makes every attached device subscribe, a loss marks them offline, and each
// value, error or status frame goes to the device whose slave id is in the first payload byte.
// Requests from devices take the other way, straight through to the daemon's send functions. A
// link must be initialised before devices attach, and it holds only borrowed pointers to them.
const char s_Tag[] = "ModbusMaster";
#define MBM_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// A connect can mean a newly started process that knows no subscriptions, so all devices send
// theirs again. It does not set them online; that waits for a value or status frame.
void OnReady(int ready, void *user)
{
    ModbusMaster *link = static_cast<ModbusMaster *>(user);
    if (ready) {
        for (ModbusMasterDevice *dev : link->slaves)
            if (dev)
                ModbusMasterDevice_Subscribe(dev);
        return;
    }
    MBM_LOG(VLOG_WRN, "ModbusMaster(%s): Daemon lost — notifying %d slave(s)", link->name, link->slaveCount);
    for (ModbusMasterDevice *dev : link->slaves)
        if (dev)
            dev->online = 0;
}

void OnFrame(const uint8_t *header, const uint8_t *payload, void *user)
{
    ModbusMaster *link = static_cast<ModbusMaster *>(user);
    // The length is big-endian: header bytes 4, 1, 2 give type 4 and 1 * 256 + 2 = 258 payload
    // bytes.
    size_t length = ((size_t)header[1] << 8) | header[2];
    uint8_t type = header[0];
    if (type != ModbusDaemonMsg_Value && type != ModbusDaemonMsg_Error && type != ModbusDaemonMsg_Status) {
        MBM_LOG(VLOG_ERR, "ModbusMaster(%s): Unknown message type %d", link->name, type);
        return;
    }
    // An empty payload carries no slave id, so it must be dropped before payload[0] is read.
    if (length < 1)
        return;
    ModbusMasterDevice *dev = ModbusMaster_FindSlave(link, payload[0]);
    if (type == ModbusDaemonMsg_Value) {
        if (!dev) {
            MBM_LOG(VLOG_ERR, "ModbusMaster(%s): Value for unknown slave_id=%d", link->name, payload[0]);
            return;
        }
        // Only values for an unknown slave are logged; its errors and statuses are dropped
        // silently by the branches below.
        ModbusMasterDevice_OnValue(dev, payload, length);
    } else if (dev && type == ModbusDaemonMsg_Error) {
        ModbusMasterDevice_OnError(dev, payload, length);
    } else if (dev) {
        ModbusMasterDevice_OnStatus(dev, payload, length);
    }
}

void Clear(ModbusMaster *link, const char *name)
{
    memset(link, 0, sizeof *link);
    snprintf(link->name, sizeof link->name, "%s", name);
    // Zero is a valid descriptor, so after the memset both fields need -1, the record's mark for
    // none.
    link->daemon.socket = -1;
    link->daemon.pid = -1;
}

}  // namespace

int ModbusMaster_Initialize(ModbusMaster *link, const char *serialPort, int baud, char parity, int dataBits,
                            int stopBits, const char *daemonPath)
{
    Clear(link, serialPort ? serialPort : "");
    link->baud = baud;
    link->parity = parity;
    link->dataBits = dataBits;
    link->stopBits = stopBits;
    // The link's address is handed over as the callbacks' user pointer, so the link must stay at
    // that address as long as its daemon exists.
    return ModbusDaemon_Initialize(&link->daemon, serialPort, baud, parity, dataBits, stopBits, daemonPath, OnFrame,
                                   OnReady, link);
}

int ModbusMaster_InitializeTCP(ModbusMaster *link, const char *host, int port, const char *daemonPath)
{
    // Host "plc" and port 502 give the name "plc:502", cut to 63 characters when stored.
    std::string key = std::string(host ? host : "") + ":" + std::to_string(port);
    Clear(link, key.c_str());
    snprintf(link->host, sizeof link->host, "%s", host ? host : "");
    link->port = port;
    return ModbusDaemon_InitializeTCP(&link->daemon, host, port, daemonPath, OnFrame, OnReady, link);
}

void ModbusMaster_Dispose(ModbusMaster *link)
{
    if (!link)
        return;
    // The daemon goes first, so no frame can arrive for slots being emptied. The devices
    // themselves are not freed here.
    ModbusDaemon_Dispose(&link->daemon);
    memset(link->slaves, 0, sizeof link->slaves);
    link->slaveCount = 0;
}

int ModbusMaster_AddSlave(ModbusMaster *link, ModbusMasterDevice *device)
{
    for (ModbusMasterDevice *&slot : link->slaves) {
        if (!slot) {
            slot = device;
            link->slaveCount++;
            return 0;
        }
    }
    return -1;
}

void ModbusMaster_RemoveSlave(ModbusMaster *link, ModbusMasterDevice *device)
{
    // The slot becomes a gap that the next attach reuses; nothing moves up, so every walk over the
    // slots has to skip null entries.
    for (ModbusMasterDevice *&slot : link->slaves) {
        if (slot == device) {
            slot = nullptr;
            link->slaveCount--;
            return;
        }
    }
}

ModbusMasterDevice *ModbusMaster_FindSlave(ModbusMaster *link, uint8_t slaveId)
{
    for (ModbusMasterDevice *dev : link->slaves)
        if (dev && dev->slaveId == slaveId)
            return dev;
    return nullptr;
}

void ModbusMaster_Subscribe(ModbusMaster *link, const uint8_t *payload)
{
    ModbusDaemon_SendSubscribe(&link->daemon, payload);
}

void ModbusMaster_Unsubscribe(ModbusMaster *link, const uint8_t *payload)
{
    ModbusDaemon_SendUnsubscribe(&link->daemon, payload);
}

int ModbusMaster_Write(ModbusMaster *link, const uint8_t *payload)
{
    // Unlike the subscriptions, the result is passed back, so the device can keep a failed value
    // pending.
    return ModbusDaemon_SendWrite(&link->daemon, payload);
}

int ModbusMaster_IsReady(const ModbusMaster *link)
{
    return link ? ModbusDaemon_IsReady(&link->daemon) : 0;
}
