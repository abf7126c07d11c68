// ModbusMasterDevice: master devices of the model "MBS" and the model itself.

#include "Libs/Modbus/ModbusMasterDevice.h"

#include <cstring>
#include <string>

#include "Libs/JSON/JSON.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

namespace {

// Creates and destroys devices of the model, choosing master or slave code by type, and runs the
// master ones. Creating a master device finds its shared link, builds its points and attaches it;
// subscriptions go out at once if the link is ready, otherwise when it connects. Incoming value
// frames then feed the output points, while the work function sends changed input points as
// single-register writes. The online flag follows values, statuses and time-outs. Destroying
// detaches the device from the link before its memory is freed.
const char s_Tag[] = "ModbusMasterDevice";
#define MBD_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// The one error code that takes a device offline.
constexpr uint8_t kTimedOut = 145;

// High byte first, as the daemon's payloads expect: 0x1234 is stored as 0x12, 0x34.
void Put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

uint16_t Get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// One subscription (with interval) or unsubscription per contiguous run of
// the point's registers, else one per register.
void SendSubscriptions(ModbusMasterDevice *dev, const ModbusPoint &mp, bool subscribe, bool warn)
{
    // Slave id, function, address (2 bytes), count (2) and interval (4). An unsubscribe sends only
    // the first 6 bytes, so the interval filled in below has no effect there.
    uint8_t payload[10];
    auto send = [&](uint8_t function, uint16_t address, uint16_t count) {
        payload[0] = dev->slaveId;
        payload[1] = function;
        Put16(payload + 2, address);
        Put16(payload + 4, count);
        uint32_t interval = (uint32_t)mp.pollInterval;
        payload[6] = (uint8_t)(interval >> 24);
        payload[7] = (uint8_t)(interval >> 16);
        payload[8] = (uint8_t)(interval >> 8);
        payload[9] = (uint8_t)interval;
        if (subscribe)
            ModbusMaster_Subscribe(dev->link, payload);
        else
            ModbusMaster_Unsubscribe(dev->link, payload);
    };
    // Registers 100 and 101 with the same function go out as one request with address 100 and
    // count 2; 100 and 105 need two requests with count 1. Subscribing and unsubscribing split a
    // point the same way, so each unsubscribe matches an earlier subscribe.
    if (ModbusPoint_IsContiguous(&mp)) {
        send(mp.registers[0].function, mp.registers[0].address, (uint16_t)mp.registerCount);
        return;
    }
    if (warn)
        MBD_LOG(VLOG_WRN, "Point '%s' has non-contiguous or mixed-fc registers — falling back to per-register subscribe",
                mp.point->name);
    for (int i = 0; i < mp.registerCount; i++)
        send(mp.registers[i].function, mp.registers[i].address, 1);
}

// The step reaches only the log; the caller gets -2 for each of them. It frees the context without
// detaching it, so it may be used only while the context is in no link slot and not yet in
// modelObject.
int Fail(ModbusMasterDevice *dev, int step)
{
    MBD_LOG(VLOG_ERR, "ModbusMasterDevice_Create: _Initialize failed: %d", step);
    wFree(dev);
    return -2;
}

// Null means either an unknown device or one without a context. The caller tells them apart by the
// device pointer, which is left untouched when the lookup fails and so must start as null.
ModbusMasterDevice *ContextOf(const char *deviceUuid, VirtualDevice **device)
{
    VirtualDevice *d = nullptr;
    if (VirtualManager_GetDeviceByID(deviceUuid, &d) != 0 || !d)
        return nullptr;
    if (device)
        *device = d;
    return static_cast<ModbusMasterDevice *>(d->modelObject);
}

}  // namespace

// ---- the model -----------------------------------------------------------------------

int MBS_Register(void)
{
    VirtualModel *model = VirtualManager_RegisterModel(nullptr, "device", "MBS", "Modbus Device");
    if (!model) {
        VLOG(VLOG_ERR, "MBS", "MBS_Register: VirtualManager_RegisterModel failed");
        return -1;
    }
    // Both callbacks choose between master and slave themselves, which lets one model serve the
    // two kinds.
    model->create = MBS_Create;
    model->destroy = MBS_Destroy;
    return 0;
}

int MBS_Create(VirtualModel *model, void *context, json_t *data, VirtualDevice *device)
{
    const char *type = JSON_getString(data, "type", nullptr, nullptr);
    if (!type) {
        VLOG(VLOG_ERR, "MBS", "MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')");
        return -1;
    }
    // The comparison is exact, so "Master" ends in -2 like any unknown text.
    if (strcmp(type, "master") == 0)
        return ModbusMasterDevice_Create(model, context, data, device);
    if (strcmp(type, "slave") == 0)
        return ModbusSlaveDevice_Create(model, context, data, device);
    VLOG(VLOG_ERR, "MBS", "MBS_Create: unknown type '%s' (expected 'master' or 'slave')", type);
    return -2;
}

int MBS_Destroy(void *context, const char *deviceUuid)
{
    VirtualDevice *device = nullptr;
    if (VirtualManager_GetDeviceByID(deviceUuid, &device) != 0 || !device)
        return -1;
    // The kind the context was made as, not that of the data present now (a
    // rolled-back commit destroys a context made from other data).
    const int *kind = static_cast<const int *>(device->modelObject);
    // The context is read as a bare int before its type is known, so the kind must stay the first
    // member of the context structures. A null context takes the master path, which returns 0 with
    // nothing to free.
    if (kind && *kind == ModbusDeviceKind_Slave)
        return ModbusSlaveDevice_Destroy(context, deviceUuid);
    return ModbusMasterDevice_Destroy(context, deviceUuid);
}

// ---- master devices --------------------------------------------------------------------

int ModbusMasterDevice_Create(VirtualModel *, void *, json_t *data, VirtualDevice *device)
{
    // Zeroed memory matters: no point is pending and the device is offline until the slave is
    // heard from.
    auto *dev = static_cast<ModbusMasterDevice *>(wCalloc(1, sizeof(ModbusMasterDevice)));
    if (!dev)
        return -1;
    dev->kind = ModbusDeviceKind_Master;
    dev->device = device;
    // When both are given, the TCP host wins and the serial port is ignored.
    const char *tcpHost = JSON_getString(data, "tcp_host", nullptr, nullptr);
    const char *port = JSON_getString(data, "port", nullptr, nullptr);
    if (!tcpHost && !port)
        return Fail(dev, -2);
    dev->slaveId = (uint8_t)JSON_getInt(data, "slave_id", 1, nullptr);

    if (tcpHost) {
        dev->link = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, tcpHost,
                                                        JSON_getInt(data, "tcp_port", 502, nullptr));
    } else {
        const char *parity = JSON_getString(data, "parity", "N", nullptr);
        // Only the first character of the parity text counts, with 'N' standing in when there is
        // none.
        dev->link = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, port, JSON_getInt(data, "baud", 9600, nullptr),
                                                     parity[0] ? parity[0] : 'N', JSON_getInt(data, "data_bits", 8, nullptr),
                                                     JSON_getInt(data, "stop_bits", 1, nullptr));
    }
    if (!dev->link) {
        MBD_LOG(VLOG_ERR, "Failed to get/create master for %s", tcpHost ? tcpHost : port);
        return Fail(dev, -3);
    }

    // The points must exist before the device is attached and subscribes, since both subscriptions
    // and incoming values walk them.
    dev->pointCount = ModbusPoint_CreateAll(device, json_object_get(data, "points"), dev->points,
                                            ModbusDeviceKind_Master);

    // Attaching is the last step that can fail, so a context freed by Fail is never left in a
    // slot.
    int r = ModbusMaster_AddSlave(dev->link, dev);
    if (r != 0) {
        MBD_LOG(VLOG_ERR, "ModbusMasterDevice: ModbusMaster_AddSlave failed: %d", r);
        return Fail(dev, -4);
    }
    device->modelObject = dev;
    // A link that is already connected gives no ready call until its next reconnect, so a device
    // joining late has to subscribe by itself.
    if (ModbusMaster_IsReady(dev->link))
        ModbusMasterDevice_Subscribe(dev);
    return 0;
}

int ModbusMasterDevice_Destroy(void *, const char *deviceUuid)
{
    VirtualDevice *device = nullptr;
    ModbusMasterDevice *dev = ContextOf(deviceUuid, &device);
    if (!device)
        return -1;
    // A known device without a context counts as already destroyed.
    if (!dev)
        return 0;
    if (dev->link) {
        if (ModbusMaster_IsReady(dev->link))
            for (int i = 0; i < dev->pointCount; i++)
                if (dev->points[i].point->direction == 1)
                    SendSubscriptions(dev, dev->points[i], false, false);
        // Detach before freeing, or the link would deliver its next frame or ready call to freed
        // memory.
        ModbusMaster_RemoveSlave(dev->link, dev);
    }
    // Cleared so that a second destroy finds no context and returns 0.
    device->modelObject = nullptr;
    wFree(dev);
    return 0;
}

void ModbusMasterDevice_Subscribe(ModbusMasterDevice *dev)
{
    if (!dev || !ModbusMaster_IsReady(dev->link))
        return;
    // Only output points are polled; input points are written from the work function instead.
    for (int i = 0; i < dev->pointCount; i++)
        if (dev->points[i].point->direction == 1)
            SendSubscriptions(dev, dev->points[i], true, true);
}

void ModbusMasterDevice_OnValue(ModbusMasterDevice *dev, const uint8_t *payload, size_t length)
{
    // Slave id, function, start address and count take 6 bytes. The check also keeps the unsigned
    // length - 6 below from wrapping.
    if (length < 6)
        return;
    uint8_t function = payload[1];
    uint16_t start = Get16(payload + 2);
    size_t count = Get16(payload + 4);
    // A payload of 10 bytes has room for (10 - 6) / 2 = 2 words, so a count of 5 is cut to 2.
    if (count > (length - 6) / 2)
        count = (length - 6) / 2;  // never past the payload
    ModbusPoint_TakeWords(dev->points, dev->pointCount, function, start, payload + 6, count, false,
                          [](ModbusPoint *mp, int r) { MBD_LOG(VLOG_ERR, "SetValue failed for '%s': %d", mp->point->name, r); });
    // Any value frame with a full head proves the slave answers, even if it holds no words or a
    // point refused its value.
    dev->online = 1;
}

void ModbusMasterDevice_OnError(ModbusMasterDevice *dev, const uint8_t *payload, size_t length)
{
    if (length < 5)
        return;
    const uint8_t code = payload[4];
    // Picks the log limiter, so a flood of one kind does not hide another: 145 gives 0, code 2
    // gives 1, code 13 gives 2, and codes such as 0 or 40 give 3.
    const int kind = code == kTimedOut ? 0 : code >= 1 && code <= 11 ? 1 : code >= 12 && code <= 17 ? 2 : 3;
    VLogLimit_Write(&dev->errorLimits[kind], VLOG_ERR, s_Tag, __FILE__, __LINE__,
                    "Error slave_id=%d fc=%d addr=%d code=%d", payload[0], payload[1], Get16(payload + 2), code);
    // Other codes leave the flag as it was.
    if (code == kTimedOut)
        dev->online = 0;
}

void ModbusMasterDevice_OnStatus(ModbusMasterDevice *dev, const uint8_t *payload, size_t length)
{
    if (length < 2)
        return;
    // Any status other than 1 means offline.
    dev->online = payload[1] == 1;
}

namespace {

// Writes one word of an input point to its register: a coil (5) for a coil
// map, a single register (6) for a holding register map.
int WriteRegister(void *user, const ModbusRegister &reg, uint16_t word)
{
    ModbusMasterDevice *dev = static_cast<ModbusMasterDevice *>(user);
    uint8_t function = reg.function;
    if (function == 1)
        function = 5;
    else if (function == 3)
        function = 6;
    // Bytes 4 and 5 hold the count 1, from which the daemon layer derives the length. Slave 3,
    // holding register 16 and word 500 give 3, 6, 0, 16, 0, 1, 1, 244.
    uint8_t payload[8] = {dev->slaveId, function, 0, 0, 0, 1, 0, 0};
    Put16(payload + 2, reg.address);
    Put16(payload + 6, word);
    const int w = ModbusMaster_Write(dev->link, payload);
    if (w != 0)
        MBD_LOG(VLOG_ERR, "Write failed slave_id=%d addr=%d: %d", dev->slaveId, reg.address, w);
    return w;
}

}  // namespace

int ModbusMasterDevice_Work(ModbusMasterDevice *dev)
{
    if (!dev || !ModbusMaster_IsReady(dev->link))
        return 1;
    // Turns 0 only when a write fails; a point still waiting for a live value does not change it.
    int result = 1;
    for (int p = 0; p < dev->pointCount; p++) {
        ModbusPoint &mp = dev->points[p];
        if (mp.point->direction != 0)
            continue;
        // The flag outlasts this pass, so a change seen before the value is live, or whose write
        // failed, is tried again on a later call.
        if (VirtualPoint_GetValue(mp.point, nullptr) == 0)
            dev->pending[p] = 1;
        // Only a value computed or given since start goes out: one a source
        // started with waits until the source has its own.
        if (!dev->pending[p] || !mp.point->live)
            continue;
        // The value is read at the moment of sending, so a retry sends the present one rather than
        // the one that set the flag.
        ComValue value;
        (void)VirtualPoint_PeekValue(mp.point, &value);
        if (ModbusPoint_SendWords(&mp, &value, WriteRegister, dev) == 0)
            dev->pending[p] = 0;
        else
            result = 0;
        // A send that breaks off makes the daemon count as dead. Going on would only fail and log
        // for each further point; those already marked stay pending until the link is back.
        if (!ModbusMaster_IsReady(dev->link))
            break;
    }
    return result;
}
