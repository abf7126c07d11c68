// VirtualDevice: one instance of a device model, with its document, its
// points and its files.
//
// A device holds its JSON document ("id", "name", "type", "model", "data",
// "values", "connections", "bindings"), the list of its points (VirtualPoint)
// and the model's own per-device object. It persists itself in its device file
// "virtual/<uuid>.<model name>"; configuration edits made through the points
// API wait beside it in "virtual/<uuid>.save" until a commit makes them the
// device's "data", rebuilding the model's runtime object and rolling back
// when anything fails (the rebuild contract is in VirtualModel.h). Both files
// are replaced atomically (a scratch copy, synced, renamed over the file) and
// readable by the controller's user only, since a model's data can hold
// credentials; a power cut leaves either the old or the new file.
//
// The device decides when to write its file from the highest pending save
// level (VirtualDevice_SaveLevel): value changes at most every 10 minutes,
// everything else on the next work pass. Log tag: "VirtualDevice". One thread.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/VirtualDevice/VirtualModel.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

// Save levels: the highest pending one decides when the file is written.
enum VirtualDevice_SaveLevel : uint8_t {
    VirtualDevice_Save_None = 0,
    VirtualDevice_Save_Produced = 1,    // a producer gave a point a new value
    VirtualDevice_Save_Received = 2,    // a point took a received value
    VirtualDevice_Save_Written = 3,     // a point took a value written through the points API
    VirtualDevice_Save_Connection = 4,  // a connection was added or removed
    VirtualDevice_Save_Settings = 5,    // settings or bindings changed, or an old-form value was read
};

// How long value changes (levels 1 and 2) wait before they are saved, ms.
constexpr uint64_t VirtualDevice_VALUE_SAVE_MS = 600000;

struct VirtualDevice {
    VirtualModel *model;
    json_t *document;           // one reference held
    uuid id;                    // from the document's "id"
    json_t *bindings;           // one reference held, or none
    uint8_t saveLevel;          // the highest pending VirtualDevice_SaveLevel
    uint64_t lastSaveTime;      // monotonic ms of the last successful save
    uint8_t workStarted;        // the first work pass has run
    LinkedList points;          // VirtualPoint, creation order
    uint32_t pointsHash;        // cached point-list hash
    uint8_t pointsHashDirty;    // recompute at the next VirtualDevice_GetHash
    void *modelObject;          // the model's own object, stored by its create
};

// ---- life cycle --------------------------------------------------------------------

// Allocates and makes a device of the model from the document (the device
// takes its own reference; the caller keeps its one).
// Returns 0 with *out set; -1 out of memory (or no out); -2 making it failed
// (ERR "VirtualDevice_InitializePtr failed with error code: %d"; nothing is
// kept).
int VirtualDevice_InitializePtr(VirtualModel *model, json_t *document, VirtualDevice **out);

// Makes a device in a record the caller owns: takes the document, reads the
// device file over it ("connections", "values", "bindings"), writes the file
// at once when there was none, then runs the model's create.
// Returns 0; -1 out of memory; -2 the device file was missing and writing it
// failed (ERR "VirtualDevice_SaveFile failed with error code: %d"); -3 the
// model's create failed (ERR "VirtualDevice_Initialize: create >
// _Model->create failed: %i"); -4 no model, no document or no uuid "id".
// On failure the record is disposed again.
int VirtualDevice_Initialize(VirtualDevice *device, VirtualModel *model, json_t *document);

// Disposes every point and drops the bindings and the document. Nothing is
// saved and the model's destroy is not called. Safe on a zeroed record and
// twice.
void VirtualDevice_Dispose(VirtualDevice *device);
// VirtualDevice_Dispose, then frees the record and clears the holder.
void VirtualDevice_DisposePtr(VirtualDevice **holder);

// ---- files ---------------------------------------------------------------------------

// Reads the device file and copies its "connections" (an array), "values"
// and "bindings" into the document.
// Returns 0 loaded; 1 no readable device file.
int VirtualDevice_LoadFile(VirtualDevice *device);

// Writes the device file with every point's value, settings and connections.
// Returns 0 (every save level cleared); -1 level outside 1..5; -2 no
// document; -3 writing failed (every level stays pending).
int VirtualDevice_SaveFile(VirtualDevice *device, int level);

// Removes the device file, its uncommitted data and any scratch copy left by
// an interrupted write. A device file that is already gone counts as removed.
// Returns 0; -1 removing the device file failed (ERR "VirtualDevice_Delete:
// Failed to remove file %s with error code: %d").
int VirtualDevice_Delete(VirtualDevice *device);

// ---- work ------------------------------------------------------------------------------

// Every point's work, then the save policy (now: monotonic ms).
void VirtualDevice_Work(VirtualDevice *device, uint64_t now);

// ---- data and commits -----------------------------------------------------------------------

// The uncommitted data with "commited": false, or else a deep copy of "data"
// with "commited": true; a new object the caller releases, or none (no data).
// An uncommitted-data file that does not parse is removed (ERR).
json_t *VirtualDevice_GetData(VirtualDevice *device);

// Stores the object as the uncommitted data.
// Returns 0; -1 writing the file failed (or no device or object).
int VirtualDevice_SetData(VirtualDevice *device, json_t *data);

// Makes the uncommitted data the device's "data": destroy, rebuild with the
// new data, save; any failure rebuilds the model from the old data.
// Returns 0 (the uncommitted-data file removed); -1 no uncommitted data; -2
// it does not parse (the file is removed); -3 the model's destroy failed; -4
// the model's create failed on the new data; -5 writing the device file
// failed and the commit was rolled back. The file stays on -3, -4 and -5.
int VirtualDevice_CommitData(VirtualDevice *device);

// Replaces the bindings (none clears them) and saves at level 5.
// Returns the save result; -2 also for no device.
int VirtualDevice_SetBindings(VirtualDevice *device, json_t *bindings);
// The bindings object (borrowed), or none.
json_t *VirtualDevice_GetBindings(const VirtualDevice *device);

// ---- points ----------------------------------------------------------------------------

// Makes a point from the definition, seeded from the document's "values",
// appends it and applies its stored connections. The definition's reference
// is taken over on every path.
// Returns 0 with *out set (out may be none); -1 the definition has no string
// "name" (or no device); -2 making the point failed (ERR
// "VirtualPoint_InitializePtr failed with error code: %d").
int VirtualDevice_CreatePoint(VirtualDevice *device, json_t *definition, VirtualPoint **out);

// Removes the point from the list and disposes it, clearing the holder.
// Returns 0; -1 no device, holder or point.
int VirtualDevice_DestroyPoint(VirtualDevice *device, VirtualPoint **holder);

// Finds a point by its name, or by a stored connection text
// "<name>><address>" (the part before the first '>'). Exact comparison; the
// first in creation order.
// Returns 0 found (*out set when given); 1 none.
int VirtualDevice_GetPoint(VirtualDevice *device, const char *nameOrConnection, VirtualPoint **out);

// Connects or disconnects a point of the device by name.
// Returns the point's result (0, 1, -1, ...), or -1 when there is no such point.
int VirtualDevice_ConnectPoint(VirtualDevice *device, const char *pointName, const char *address);
int VirtualDevice_DisconnectPoint(VirtualDevice *device, const char *pointName, const char *address);

// Applies every stored connection of the document's "connections" whose point
// exists. Returns the number of connections newly made.
int VirtualDevice_ConnectPoints(VirtualDevice *device);

// ---- routing (to the manager) ---------------------------------------------------------------

int VirtualDevice_TransmitPoint(VirtualPoint *point, const char *address, const ComValue *value);
int VirtualDevice_ReceivePoint(VirtualPoint *point, const char *address, ComValue *out, uint8_t *live = nullptr);
int VirtualDevice_PointUpdate(VirtualPoint *point, const ComValue *value);

// ---- hashes ----------------------------------------------------------------------------

// The point-list hash (cached until marked dirty); 0 for no device.
uint32_t VirtualDevice_GetHash(VirtualDevice *device);
// Marks the point-list hash dirty; nothing for no device.
void VirtualDevice_InvalidateHash(VirtualDevice *device);

// ---- paths ------------------------------------------------------------------------------

// The device file's path and the uncommitted-data file's path.
std::string VirtualDevice_FilePath(const VirtualDevice *device);
std::string VirtualDevice_SavePath(const VirtualDevice *device);
