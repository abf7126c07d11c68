// VirtualModel: the record of one device model (Modbus devices, Shelly
// devices, logic applications, the I/O controller, ...).
//
// The virtual-device manager allocates a model at registration
// (VirtualManager_RegisterModel) with its texts, the keeps-data flag and every
// callback slot zero; the registering module then fills the slots it
// supports. An empty slot means the model does not support the operation, and
// every caller tests the slot first. Every callback except create gets the
// model's context as its first argument.
//
// The contract of create and destroy, the same for every model: the device
// owns its points. Before create runs again on a device that already has a
// model object (a commit of new data, its restore or its rollback), destroy
// has been called and the device has taken down every point it still held,
// after noting each point's value and connections in its document. So create
// always starts from a device without points, makes each point once (with
// VirtualDevice_CreatePoint, which seeds it from the noted values), and
// destroy only has to free what the model made besides the points.
#pragma once

#include <jansson.h>

#include <cstdint>

struct VirtualDevice;
struct VirtualModel;

// Builds the model's runtime object for a device from the document's "data"
// (borrowed, may be none) and stores it in the device's model object; it
// makes the device's points. 0 success, anything else failure.
typedef int (*VirtualModel_Create)(VirtualModel *model, void *context, json_t *data, VirtualDevice *device);
// Model-level data (a new reference), or none.
typedef json_t *(*VirtualModel_Get)(void *context);
// Tears down the model's runtime object of the device with that uuid text;
// 0 success.
typedef int (*VirtualModel_Destroy)(void *context, const char *deviceUuid);
// Resets the device with that id text; 0 success.
typedef int (*VirtualModel_Reset)(void *context, const char *deviceId);
// A status object (a new reference: reset progress, firmware status), or none.
typedef json_t *(*VirtualModel_Status)(void *context);
// Appends discovered devices to the array; leaves *done at 1 when the scan is
// complete, sets it to 0 while it is still scanning. The result is not used.
typedef int (*VirtualModel_Scan)(void *context, json_t *request, json_t *devices, uint8_t *done);
// Installs a sensor curve under the name; 0 success.
typedef int (*VirtualModel_SensorInstall)(void *context, const char *name, json_t *curve);
// Deletes the sensor curve of that name; 0 success.
typedef int (*VirtualModel_SensorDelete)(void *context, const char *name);
// Starts a firmware update of the device with that id text; 0 success.
typedef int (*VirtualModel_FirmwareStart)(void *context, const char *deviceId, json_t *request);

struct VirtualModel {
    void *context;                            // the registering module's object
    char *type;                               // "device" or "process"; owned
    char *name;                               // "MBS", "LOGIC", ...; also the device files' ending; owned
    char *description;                        // human-readable name; owned
    uint8_t keepsData;                        // 1: devices are not loaded from files, no "data" in them
    VirtualModel_Create create;               // builds a device's runtime object and points
    VirtualModel_Get get;                     // model-level data
    VirtualModel_Destroy destroy;             // tears down a device's runtime object
    VirtualModel_Reset reset;                 // resets a device
    VirtualModel_Status resetStatus;          // progress of a reset
    VirtualModel_Scan scan;                   // discovers devices
    VirtualModel_SensorInstall sensorInstall; // installs a sensor curve
    VirtualModel_SensorDelete sensorDelete;   // deletes a sensor curve
    VirtualModel_Status firmwareStatus;       // firmware update status
    VirtualModel_FirmwareStart firmwareStart; // starts a firmware update
};
