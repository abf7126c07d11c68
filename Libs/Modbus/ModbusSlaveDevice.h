// ModbusSlaveDevice: a device of the model "MBS" whose data says
// "type": "slave": the unit answers remote Modbus masters through a daemon of
// its own (serial port or TCP listening address).
//
// Input points (direction 0) are published as register values in the
// daemon's tables; registers a remote master writes become the current value
// of output points (direction 1), as any value that comes from the field.
// Devices layer. Log tag "ModbusSlaveDevice".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusPoint.h"

struct VirtualDevice;
struct VirtualModel;

struct ModbusSlaveDevice {
    int kind;                     // ModbusDeviceKind_Slave
    VirtualDevice *device;
    ModbusDaemon daemon;
    uint8_t online;
    ModbusPoint points[ModbusDevice_POINTS];
    int pointCount;
};

// 0; -1 no memory; -2 failed (step codes -1 no endpoint, -2 the Modbus
// service has not started, -3 the daemon could not be initialised).
int ModbusSlaveDevice_Create(VirtualModel *model, void *context, json_t *data, VirtualDevice *device);
// Stops the device's daemon and frees the context; 0, or -1 for an unknown device.
int ModbusSlaveDevice_Destroy(void *context, const char *deviceUuid);
// Publishes new input-point values; 1 nothing failed (or not ready), 0 a
// register could not be sent.
int ModbusSlaveDevice_Work(ModbusSlaveDevice *dev);
