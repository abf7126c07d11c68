// ModbusMasterDevice: a device of the model "MBS" whose data says
// "type": "master": the unit polls a remote slave through a shared link.
//
// Output points (direction 1) take what the slave's registers hold, combined
// by their map; input points (direction 0) are split into words and written
// to the slave when they change. A point's seed value is not written: only a
// value that changed, or was written, after the device was made goes out.
// Devices layer. Log tag "ModbusMasterDevice".
#pragma once

#include "Libs/VLog/VLogLimit.h"

#include <jansson.h>

#include <cstdint>

#include "Libs/Modbus/ModbusPoint.h"

struct ModbusMaster;
struct VirtualDevice;
struct VirtualModel;

struct ModbusMasterDevice {
    int kind;                                   // ModbusDeviceKind_Master
    VirtualDevice *device;
    uint8_t slaveId;
    ModbusMaster *link;
    ModbusPoint points[ModbusDevice_POINTS];
    int pointCount;
    uint8_t pending[ModbusDevice_POINTS];       // input points waiting to be written
    uint8_t online;
    // The errors a field device repeats at every poll are logged at most once
    // a second per kind, with the count held back: time-outs, exceptions,
    // damaged answers (CRC, length, unit), and the rest.
    VLogLimit errorLimits[4];
};

// ---- the model "MBS" ------------------------------------------------------------

// Registers the model "MBS" ("device", "Modbus Device") with MBS_Create and
// MBS_Destroy. Returns 0; -1 registration failed (ERR).
int MBS_Register(void);
// By the data's "type": "master" or "slave"; -2 another text, -1 no "type".
int MBS_Create(VirtualModel *model, void *context, json_t *data, VirtualDevice *device);
// Tears the device's context down as the kind it was made as; -1 unknown device.
int MBS_Destroy(void *context, const char *deviceUuid);

// ---- master devices ---------------------------------------------------------------

// 0; -1 no memory; -2 failed (step codes -2 no endpoint, -3 no link, -4 link full).
int ModbusMasterDevice_Create(VirtualModel *model, void *context, json_t *data, VirtualDevice *device);
// Unsubscribes, leaves the link, frees the context; 0, or -1 for an unknown device.
int ModbusMasterDevice_Destroy(void *context, const char *deviceUuid);
// Subscriptions of all output points, one per contiguous run (nothing when
// the link is not ready).
void ModbusMasterDevice_Subscribe(ModbusMasterDevice *dev);
void ModbusMasterDevice_OnValue(ModbusMasterDevice *dev, const uint8_t *payload, size_t length);
void ModbusMasterDevice_OnError(ModbusMasterDevice *dev, const uint8_t *payload, size_t length);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice *dev, const uint8_t *payload, size_t length);
// Writes pending input-point values; 1 nothing left pending (or not ready),
// 0 a write failed.
int ModbusMasterDevice_Work(ModbusMasterDevice *dev);
