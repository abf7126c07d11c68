// ModbusSlaveDevice: the unit as a Modbus slave.

#include "Libs/Modbus/ModbusSlaveDevice.h"

#include <cstdio>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

namespace {

// Runs a unit as a Modbus slave through a daemon. ModbusSlaveDevice_Create allocates the context,
// starts the daemon on a TCP address or serial port and then makes the points. Values of
// direction-0 points go out one register at a time, from OnReady when the daemon comes up and from
// ModbusSlaveDevice_Work afterwards. Frames come back through OnFrame, which updates the online
// flag or hands written registers to the points. The daemon's callbacks hold the context as their
// user pointer, so ModbusSlaveDevice_Destroy disposes the daemon before it frees the context.
const char s_Tag[] = "ModbusSlaveDevice";
#define MSD_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// High byte first, as Modbus sends registers: the bytes 0x01 0xF6 give 256 + 246 = 502.
uint16_t Get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// Carries device and point through the one user pointer that SetRegister gets. It lives on
// Publish's stack, so it is good only for the length of that call.
struct Publishing {
    ModbusSlaveDevice *dev;
    const ModbusPoint *mp;
};

// Sets one register of the daemon's map (count 1).
int SetRegister(void *user, const ModbusRegister &reg, uint16_t word)
{
    const Publishing *p = static_cast<const Publishing *>(user);
    // Function, address, count and word, the 16-bit fields high byte first; OnSlaveWrite reads the
    // same layout. Address 300 with word 5 gives 0x01 0x2C, then 0 1, then 0 5 after the function
    // byte.
    uint8_t payload[7] = {reg.function, (uint8_t)(reg.address >> 8), (uint8_t)reg.address, 0, 1,
                          (uint8_t)(word >> 8), (uint8_t)word};
    const int s = ModbusDaemon_SendSetRegister(&p->dev->daemon, payload);
    if (s != 0) {
        MSD_LOG(VLOG_ERR, "ModbusSlaveDevice: SendSetRegister failed for '%s' addr=%d: %d", p->mp->point->name,
                reg.address, s);
        // The daemon's own code goes only to the log; the caller sees just -1.
        return -1;
    }
    return 0;
}

// Sends the point's value register by register; 0 when all went.
int Publish(ModbusSlaveDevice *dev, ModbusPoint &mp, const ComValue &value)
{
    Publishing p{dev, &mp};
    return ModbusPoint_SendWords(&mp, &value, SetRegister, &p) == 0 ? 0 : -1;
}

// Fills the daemon's tables as soon as it is ready, without waiting for the next Work. Readiness
// alone does not set online: only a status frame in OnFrame does.
void OnReady(int ready, void *user)
{
    auto *dev = static_cast<ModbusSlaveDevice *>(user);
    if (!ready) {
        dev->online = 0;
        return;
    }
    for (int p = 0; p < dev->pointCount; p++) {
        ModbusPoint &mp = dev->points[p];
        if (mp.point->direction != 0)
            continue;
        ComValue value;
        (void)VirtualPoint_GetValue(mp.point, &value);
        // One failed send ends the pass, since the remaining points would go to the same daemon.
        if (Publish(dev, mp, value) != 0 || !ModbusDaemon_IsReady(&dev->daemon))
            return;
    }
}

void OnSlaveWrite(ModbusSlaveDevice *dev, const uint8_t *payload, size_t length)
{
    // Function, start and count take 5 bytes. The check also keeps length - 5 below from wrapping,
    // as both are unsigned.
    if (length < 5)
        return;
    uint8_t function = payload[0];
    uint16_t start = Get16(payload + 1);
    size_t count = Get16(payload + 3);
    // A payload of 9 bytes holds (9 - 5) / 2 = 2 words, so a stated count of 10 is cut to 2.
    if (count > (length - 5) / 2)
        count = (length - 5) / 2;  // never past the payload
    // A value from the field is the point's current value; a register of an
    // input point keeps the word and nothing more.
    ModbusPoint_TakeWords(dev->points, dev->pointCount, function, start, payload + 5, count, true,
                          [](ModbusPoint *mp, int r) { MSD_LOG(VLOG_ERR, "ReceivedValue failed for '%s': %d", mp->point->name, r); });
}

void OnFrame(const uint8_t *header, const uint8_t *payload, void *user)
{
    auto *dev = static_cast<ModbusSlaveDevice *>(user);
    // Byte 0 is the message type, bytes 1 and 2 the payload length, high byte first: 0x01 0x04
    // means 260 bytes.
    size_t length = ((size_t)header[1] << 8) | header[2];
    printf("ModbusSlaveDevice: Received message type %d\n", header[0]);
    if (header[0] == ModbusDaemonMsg_Status) {
        // The online flag changes only when both bytes are there and the first is 0; other status
        // frames leave it as it was.
        if (length >= 2 && payload[0] == 0)
            dev->online = payload[1] == 1;
    } else if (header[0] == ModbusDaemonMsg_SlaveWrite) {
        OnSlaveWrite(dev, payload, length);
    } else {
        MSD_LOG(VLOG_WRN, "(%s): Unexpected message type %d", dev->daemon.name, header[0]);
    }
}

// The step goes only to the log; the result is -2 for each of them. It is used before modelObject
// is set, so the device never points at the freed context.
int Fail(ModbusSlaveDevice *dev, int step)
{
    MSD_LOG(VLOG_ERR, "ModbusSlaveDevice_Create: _Initialize failed: %d", step);
    wFree(dev);
    return -2;
}

}  // namespace

int ModbusSlaveDevice_Create(VirtualModel *, void *, json_t *data, VirtualDevice *device)
{
    // Zeroed memory gives pointCount 0, so a callback that comes before the points are made finds
    // none to work on.
    auto *dev = static_cast<ModbusSlaveDevice *>(wCalloc(1, sizeof(ModbusSlaveDevice)));
    if (!dev)
        return -1;
    dev->kind = ModbusDeviceKind_Slave;
    dev->device = device;
    // 0 is a valid descriptor, so the zeroed fields need -1 to mean that there is no socket or
    // process yet.
    dev->daemon.socket = -1;
    dev->daemon.pid = -1;
    const char *bind = JSON_getString(data, "tcp_bind", nullptr, nullptr);
    const char *port = JSON_getString(data, "port", nullptr, nullptr);
    // One endpoint is enough; when both are given, tcp_bind wins below and the serial port is
    // ignored.
    if (!bind && !port)
        return Fail(dev, -1);
    if (!g_ModbusMasterRegistry)
        return Fail(dev, -2);
    const char *path = g_ModbusMasterRegistry->daemonPath;
    int bits = JSON_getInt(data, "nb_bits", 0, nullptr);
    int inputBits = JSON_getInt(data, "nb_input_bits", 0, nullptr);
    int registers = JSON_getInt(data, "nb_registers", 100, nullptr);
    int inputRegisters = JSON_getInt(data, "nb_input_registers", 0, nullptr);
    int r;
    if (bind) {
        r = ModbusDaemon_InitializeSlaveTCP(&dev->daemon, bind, JSON_getInt(data, "tcp_port", 502, nullptr), bits,
                                            inputBits, registers, inputRegisters, path, OnFrame, OnReady, dev);
    } else {
        const char *parity = JSON_getString(data, "parity", "N", nullptr);
        r = ModbusDaemon_InitializeSlaveRTU(&dev->daemon, port, JSON_getInt(data, "baud", 9600, nullptr),
                                            parity[0] ? parity[0] : 'N', JSON_getInt(data, "data_bits", 8, nullptr),
                                            JSON_getInt(data, "stop_bits", 1, nullptr), bits, inputBits, registers,
                                            inputRegisters, path, OnFrame, OnReady, dev);
    }
    if (r != 0) {
        MSD_LOG(VLOG_ERR, "ModbusSlaveDevice: Failed to initialize daemon: %d", r);
        return Fail(dev, -3);
    }

    // The points come after the last step that can fail, so no failure path has points to undo.
    dev->pointCount = ModbusPoint_CreateAll(device, json_object_get(data, "points"), dev->points,
                                            ModbusDeviceKind_Slave);
    device->modelObject = dev;
    return 0;
}

int ModbusSlaveDevice_Destroy(void *, const char *deviceUuid)
{
    VirtualDevice *device = nullptr;
    if (VirtualManager_GetDeviceByID(deviceUuid, &device) != 0 || !device)
        return -1;
    auto *dev = static_cast<ModbusSlaveDevice *>(device->modelObject);
    // A device without a context counts as already destroyed, so a second call returns 0.
    if (!dev)
        return 0;
    ModbusDaemon_Dispose(&dev->daemon);
    device->modelObject = nullptr;
    wFree(dev);
    return 0;
}

int ModbusSlaveDevice_Work(ModbusSlaveDevice *dev)
{
    if (!dev || !ModbusDaemon_IsReady(&dev->daemon))
        return 1;
    int result = 1;
    for (int p = 0; p < dev->pointCount; p++) {
        ModbusPoint &mp = dev->points[p];
        if (mp.point->direction != 0)
            continue;
        ComValue value;
        if (VirtualPoint_GetValue(mp.point, &value) != 0)
            continue;
        // A failed send is remembered in the result, but the other points still get their turn as
        // long as the daemon stays ready.
        if (Publish(dev, mp, value) != 0)
            result = 0;
        if (!ModbusDaemon_IsReady(&dev->daemon))
            break;
    }
    return result;
}
