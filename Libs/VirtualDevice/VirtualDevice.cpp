// VirtualDevice: a device's document, points and files, its save policy, and
// commits of new model data with their rollback.

#include "Libs/VirtualDevice/VirtualDevice.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/JSONHash.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/PointAddress.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

namespace {

const char s_Tag[] = "VirtualDevice";

#define DEVICE_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// Keeps the higher of two save levels, so a weaker change cannot hide a stronger one that is still
// waiting: with 4 pending, raising to 2 leaves 4. Going back to 0 is left to a successful
// VirtualDevice_SaveFile.
void Raise(uint8_t *level, uint8_t to)
{
    if (*level < to)
        *level = to;
}

// Any stat failure counts as "not there", so a path that cannot be looked up for want of
// permission reads as missing too.
bool Exists(const std::string &path)
{
    struct stat st;
    return stat(Folder_GetFullPath(path.c_str()), &st) == 0;
}

// Replaces the file with the value's text (indentation 1) through a scratch
// copy that is created readable by the owner only. Returns 0, or negative.
int WritePrivate(const std::string &path, const json_t *value)
{
    char *text = json_dumps(value, JSON_INDENT(1));
    if (!text)
        return -1;
    // The mask belongs to the whole process, so it is narrowed just around the write and put back
    // straight after. With 077 a file asked for as 0666 is created as 0600.
    const mode_t previous = umask(077);
    int r = File_WriteAtomic(path.c_str(), text, (int)std::strlen(text));
    umask(previous);
    jansson_free_dump(text);
    // After a failed write the mode is not touched, since the path may still hold the previous
    // file.
    if (r != 0)
        return r;
    // A scratch copy left by another program with a wider mode keeps it
    // through the rename.
    (void)chmod(Folder_GetFullPath(path.c_str()), 0600);
    return 0;
}

// The scratch copy both files of the device are written through.
std::string ScratchPath(const VirtualDevice *d)
{
    return std::string(VirtualManager_GetFolder()) + "/" + d->id.text + ".tmp";
}

// A removal that fails is logged and not reported, so callers carry on with their own result.
void RemoveIfThere(const std::string &path)
{
    if (Exists(path) && File_Remove(path.c_str()) != 0)
        DEVICE_LOG(VLOG_WRN, "VirtualDevice: could not remove %s", path.c_str());
}

// The point's value text as JSON: the received value of an input point, the
// current value of an output point; bytes that are no UTF-8 become '?'.
json_t *StoredValue(const VirtualPoint *p)
{
    const ComValue *v = p->direction == 0 ? &p->received : &p->value;
    // The text is copied because the UTF-8 repair works in place. Without the repair json_string
    // would refuse a malformed text and return null, and the entry would lose its "value". Text
    // longer than the buffer is cut by snprintf.
    char text[ComValue_StringMax + 64];
    std::snprintf(text, sizeof text, "%s", ComValue_ToString(v));
    strMakeValidUtf8(text, std::strlen(text));
    return json_string(text);
}

// Writes every point's value, settings and connections into the document
// (new "values", emptied "connections"), as the file will hold them.
void NoteState(VirtualDevice *d)
{
    // The live points are the source and the document the copy: "values" and "connections" are
    // rebuilt from the list, so stored entries of a point that is not in the list at this moment
    // are not carried over.
    json_t *connections = json_object_get(d->document, "connections");
    if (!json_is_array(connections)) {
        connections = json_array();
        json_object_set_new(d->document, "connections", connections);
    }
    // The array is emptied in place and stays owned by the document; the local pointer is
    // borrowed.
    json_array_clear(connections);
    json_t *values = json_object();
    for (LinkedListNode *n = d->points.first; n; n = n->next) {
        const VirtualPoint *p = (const VirtualPoint *)n->item;
        json_t *entry = json_object();
        json_object_set_new(entry, "value", StoredValue(p));
        // Deep-copied, so a later change inside the point's settings does not alter the document
        // before the next pass through here.
        json_object_set_new(entry, "settings", p->settings ? json_deep_copy(p->settings) : json_object());
        // Entries are keyed by name, so of two points with the same name the later one in the list
        // supplies the stored entry.
        json_object_set_new(values, p->name, entry);
        for (const char *c : p->connections) {
            // Unused connection slots are null and are skipped. A point "temp" connected to "abc"
            // is stored as "temp>abc", the form ApplyStoredConnections splits again.
            if (!c)
                continue;
            std::string text = std::string(p->name) + ">" + c;
            json_array_append_new(connections, json_string(text.c_str()));
        }
    }
    // This releases the previous "values" object, so seed texts borrowed from it by
    // VirtualDevice_CreatePoint must not be held across a call.
    json_object_set_new(d->document, "values", values);
    // The document and the device share one bindings object and hold a reference each. Cleared
    // bindings remove the key, so the file does not bring them back at the next load.
    if (d->bindings)
        json_object_set(d->document, "bindings", d->bindings);
    else
        json_object_del(d->document, "bindings");
}

// Connects the point to every stored connection that names it.
int ApplyStoredConnections(VirtualDevice *d, VirtualPoint *only)
{
    json_t *connections = json_object_get(d->document, "connections");
    if (!json_is_array(connections))
        return 0;
    int made = 0;
    size_t i;
    json_t *entry;
    json_array_foreach(connections, i, entry) {
        std::string_view name;
        const char *address = nullptr;
        if (!json_is_string(entry) || PointAddress_SplitConnection(json_string_value(entry), &name, &address) != 0)
            continue;
        for (LinkedListNode *n = d->points.first; n; n = n->next) {
            VirtualPoint *p = (VirtualPoint *)n->item;
            // With a filter the search runs past other points of the same name until it reaches
            // the wanted one; without one the first match takes the connection.
            if ((only && p != only) || name != p->name)
                continue;
            // Results other than 0 are not counted, but they still end the search for this entry.
            if (VirtualPoint_Connect(p, address) == 0)
                made++;
            break;
        }
    }
    return made;
}

// Takes down every point; the device's level keeps what they had pending.
void ClearPoints(VirtualDevice *d)
{
    while (VirtualPoint *p = (VirtualPoint *)LinkedList_RemoveFirst(&d->points)) {
        // A disposed point takes its pending level with it, so the level moves to the device
        // first. With the device at 0 and points at 2 and 4 the device ends at 4, and the next
        // work pass still saves.
        Raise(&d->saveLevel, p->saveLevel);
        VirtualPoint_DisposePtr(&p);
    }
}

// Runs the model's create on a device without points.
int Create(VirtualDevice *d, json_t *data)
{
    // The model's create adds its points to the list, so leftovers of an earlier or half-finished
    // create would appear beside the new ones. The callers check that the model has a create
    // function.
    ClearPoints(d);
    VirtualDevice_InvalidateHash(d);
    return d->model->create(d->model, d->model->context, data, d);
}

int Destroy(VirtualDevice *d)
{
    // The model is told the uuid text, not the record, so it has to find its own object by that.
    // The points stay in the list until Create or ClearPoints takes them down.
    return d->model->destroy(d->model->context, d->id.text);
}

}  // namespace

// ---- paths ------------------------------------------------------------------------------

std::string VirtualDevice_FilePath(const VirtualDevice *device)
{
    // The model's name is part of the path: under another name the device looks for a different
    // file, finds none and starts a new one.
    if (!device || !device->model)
        return "";
    return std::string(VirtualManager_GetFolder()) + "/" + device->id.text + "." +
           (device->model->name ? device->model->name : "");
}

// Independent of the model, so the pending edits are found under the id alone. A model must not be
// named "save", since both paths would then be the same.
std::string VirtualDevice_SavePath(const VirtualDevice *device)
{
    if (!device)
        return "";
    return std::string(VirtualManager_GetFolder()) + "/" + device->id.text + ".save";
}

// ---- life cycle --------------------------------------------------------------------

int VirtualDevice_Initialize(VirtualDevice *device, VirtualModel *model, json_t *document)
{
    if (!device)
        return -4;
    // The old content is overwritten, not released, so the record must not hold a live device. The
    // zeroes also make VirtualDevice_Dispose harmless after an early failure.
    std::memset(device, 0, sizeof *device);
    const char *id = jansson_readString(document, "id");
    // Checked before a reference is taken, so this exit has nothing to undo.
    if (!model || !json_is_object(document) || !uuid_Validate(id))
        return -4;

    // 1. The document, its bindings and the id.
    device->model = model;
    device->document = json_incref(document);
    json_t *bindings = json_object_get(document, "bindings");
    device->bindings = bindings ? json_incref(bindings) : nullptr;
    LinkedList_Initialize(&device->points);
    device->pointsHashDirty = 1;
    (void)uuid_Parse(&device->id, id);

    // 2. and 3. What the file holds wins; without a file one is written now.
    if (VirtualDevice_LoadFile(device) != 0) {
        // This write comes before the model has made points, so the new file starts with empty
        // "values" and "connections".
        int r = VirtualDevice_SaveFile(device, VirtualDevice_Save_Settings);
        if (r != 0) {
            DEVICE_LOG(VLOG_ERR, "VirtualDevice_SaveFile failed with error code: %d", r);
            VirtualDevice_Dispose(device);
            return -2;
        }
    }

    // 4. The model's runtime object and points.
    if (model->create) {
        // Runs last because VirtualDevice_CreatePoint seeds value, settings and connections from
        // the document, which must already hold what the file had. The "data" passed is borrowed
        // from the document.
        int r = model->create(model, model->context, json_object_get(device->document, "data"), device);
        if (r != 0) {
            DEVICE_LOG(VLOG_ERR, "VirtualDevice_Initialize: create > _Model->create failed: %i", r);
            // Also disposes the points a failing create had already added.
            VirtualDevice_Dispose(device);
            return -3;
        }
    }
    return 0;
}

int VirtualDevice_InitializePtr(VirtualModel *model, json_t *document, VirtualDevice **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    VirtualDevice *d = (VirtualDevice *)WAllocator_Calloc(sizeof(VirtualDevice));
    if (!d)
        return -1;
    int r = VirtualDevice_Initialize(d, model, document);
    if (r != 0) {
        DEVICE_LOG(VLOG_ERR, "VirtualDevice_InitializePtr failed with error code: %d", r);
        // Freeing the record is enough here: a failed VirtualDevice_Initialize has either disposed
        // its content or taken none.
        WAllocator_Free(d);
        return -2;
    }
    *out = d;
    return 0;
}

void VirtualDevice_Dispose(VirtualDevice *device)
{
    if (!device)
        return;
    // Unlike ClearPoints this drops the points' pending levels, so a caller that wants them kept
    // saves first.
    while (VirtualPoint *p = (VirtualPoint *)LinkedList_RemoveFirst(&device->points))
        VirtualPoint_DisposePtr(&p);
    LinkedList_Dispose(&device->points);
    jansson_free(device->bindings);
    // Cleared pointers let a second call pass without releasing the same reference twice.
    device->bindings = nullptr;
    jansson_free(device->document);
    device->document = nullptr;
}

void VirtualDevice_DisposePtr(VirtualDevice **holder)
{
    if (!holder || !*holder)
        return;
    VirtualDevice_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- files ---------------------------------------------------------------------------

int VirtualDevice_LoadFile(VirtualDevice *device)
{
    if (!device || !device->document)
        return 1;
    const std::string path = VirtualDevice_FilePath(device);
    json_error_t error;
    json_t *file = jansson_load_file(path.c_str(), 0, &error);
    // A missing file, a parse error and valid JSON of another kind all end here, because
    // json_is_object is false for null.
    if (!json_is_object(file)) {
        // Both texts outlive the release below: one is a literal, the other sits in the local
        // error record.
        const char *why = file ? "not an object" : error.text;
        jansson_free(file);
        // A file that is there but holds no device is kept for examination
        // under another name before a new one is written.
        if (Exists(path)) {
            char aside[1100];
            if (File_SetAside(path.c_str(), ".bad", aside, sizeof aside) == 0)
                DEVICE_LOG(VLOG_WRN, "The device file %s is damaged (%s) — set aside as %s, a new one is written",
                           path.c_str(), why, aside);
            else
                DEVICE_LOG(VLOG_ERR, "The device file %s is damaged (%s) and could not be set aside", path.c_str(),
                           why);
        }
        // The result is 1 whether or not setting aside worked, and VirtualDevice_Initialize then
        // writes a new file at the path.
        return 1;
    }
    // Three keys are taken from the file. "data", "name" and the rest stay as the caller's
    // document has them, even if the file differs.
    json_t *connections = json_object_get(file, "connections");
    if (json_is_array(connections))
        json_object_set(device->document, "connections", connections);
    json_t *values = json_object_get(file, "values");
    if (values)
        json_object_set(device->document, "values", values);
    json_t *bindings = json_object_get(file, "bindings");
    if (bindings) {
        // The device's own pointer must follow the document's: NoteState writes device->bindings
        // back at each save, so a stale pointer would replace the loaded bindings with the old
        // ones.
        json_object_set(device->document, "bindings", bindings);
        jansson_free(device->bindings);
        device->bindings = json_incref(bindings);
    }
    jansson_free(file);
    return 0;
}

int VirtualDevice_SaveFile(VirtualDevice *device, int level)
{
    // The level does not change what is written. It matters when the write fails, as the level
    // left pending.
    if (level < 1 || level > 5)
        return -1;
    if (!device || !device->document)
        return -2;
    NoteState(device);

    // A model that keeps its data itself has none in the file.
    json_t *written = device->document;
    if (device->model && device->model->keepsData) {
        // A shallow copy is enough: deleting "data" from it leaves the document's key alone, and
        // the other values are shared rather than duplicated.
        written = json_copy(device->document);
        if (!written)
            return -3;
        json_object_del(written, "data");
    }
    int r = WritePrivate(VirtualDevice_FilePath(device), written);
    if (written != device->document)
        jansson_free(written);
    if (r != 0) {
        // Keeps a directly requested save alive: after a failed save from
        // VirtualDevice_SetBindings, level 5 stays pending and the next work pass tries again. The
        // points keep their own levels too.
        Raise(&device->saveLevel, (uint8_t)level);
        return -3;
    }
    // Cleared after the write has succeeded, since NoteState has put the state of these points
    // into the file.
    for (LinkedListNode *n = device->points.first; n; n = n->next)
        ((VirtualPoint *)n->item)->saveLevel = 0;
    device->saveLevel = 0;
    // Restarts the wait for value changes, whatever level caused this save.
    device->lastSaveTime = SystemMonotonicMS(nullptr);
    return 0;
}

int VirtualDevice_Delete(VirtualDevice *device)
{
    if (!device)
        return -1;
    const std::string path = VirtualDevice_FilePath(device);
    // A failure here stops before the other two files are touched, so the device's files stay
    // together for another attempt.
    if (Exists(path) && File_Remove(path.c_str()) != 0) {
        DEVICE_LOG(VLOG_ERR, "VirtualDevice_Delete: Failed to remove file %s with error code: %d", path.c_str(), -1);
        return -1;
    }
    // Uncommitted data and a scratch copy belong to the device too: nothing
    // of it is left to be found by a later device of the same id.
    RemoveIfThere(VirtualDevice_SavePath(device));
    RemoveIfThere(ScratchPath(device));
    return 0;
}

// ---- work ------------------------------------------------------------------------------

void VirtualDevice_Work(VirtualDevice *device, uint64_t now)
{
    if (!device)
        return;
    // A device loaded from its file has lastSaveTime 0, which would make the first value change
    // look long overdue. Starting the wait at the first pass gives it the full ten minutes.
    if (!device->workStarted) {
        device->workStarted = 1;
        device->lastSaveTime = now;
    }
    // A local maximum over the device and its points. The points keep their own levels until a
    // save succeeds.
    uint8_t level = device->saveLevel;
    for (LinkedListNode *n = device->points.first; n;) {
        LinkedListNode *next = n->next;
        VirtualPoint *p = (VirtualPoint *)n->item;
        VirtualPoint_Work(p, now);
        Raise(&level, p->saveLevel);
        n = next;
    }
    if (level == VirtualDevice_Save_None)
        return;
    // Level 2 at 300000 ms after the last save waits, at 600000 ms it is written; level 3 and
    // above do not wait. now must come from the clock behind lastSaveTime, as the unsigned
    // difference wraps to a huge number if now is earlier. A failed save leaves lastSaveTime
    // alone, so the next pass retries.
    if (level <= VirtualDevice_Save_Received && now - device->lastSaveTime < VirtualDevice_VALUE_SAVE_MS)
        return;
    (void)VirtualDevice_SaveFile(device, level);
}

// ---- data and commits -----------------------------------------------------------------------

json_t *VirtualDevice_GetData(VirtualDevice *device)
{
    if (!device || !device->document)
        return nullptr;
    const std::string save = VirtualDevice_SavePath(device);
    // Pending edits hide the committed data, so a reader sees the last edit before it is in
    // effect.
    if (Exists(save)) {
        json_t *pending = jansson_load_file(save.c_str(), 0, nullptr);
        if (json_is_object(pending)) {
            // The flag goes into the returned object and not into the file, replacing a "commited"
            // key the stored edit may contain.
            json_object_set_new(pending, "commited", json_false());
            return pending;
        }
        jansson_free(pending);
        DEVICE_LOG(VLOG_ERR, "VirtualDevice_GetData: Failed to load save file for device %s, deleting save file",
                   device->id.text);
        // Once the unreadable file is gone the call goes on with the committed data, and later
        // calls do not meet it again.
        RemoveIfThere(save);
    }
    json_t *data = json_object_get(device->document, "data");
    if (!data)
        return nullptr;
    // A deep copy lets the caller edit the result and add the flag without changing the document.
    json_t *copy = json_deep_copy(data);
    if (!copy) {
        DEVICE_LOG(VLOG_ERR, "VirtualDevice_GetData: Failed to copy data for device %s", device->id.text);
        return nullptr;
    }
    // Data that is not an object has no place for the flag and is returned without it.
    if (json_is_object(copy))
        json_object_set_new(copy, "commited", json_true());
    return copy;
}

int VirtualDevice_SetData(VirtualDevice *device, json_t *data)
{
    if (!device || !json_is_object(data))
        return -1;
    // Replaces earlier pending data as a whole, with no merging. The document and the running
    // model stay as they are until VirtualDevice_CommitData.
    return WritePrivate(VirtualDevice_SavePath(device), data) == 0 ? 0 : -1;
}

int VirtualDevice_CommitData(VirtualDevice *device)
{
    if (!device || !device->document)
        return -1;
    VirtualModel *model = device->model;
    const std::string save = VirtualDevice_SavePath(device);

    // 1. and 2. The uncommitted data.
    if (!Exists(save))
        return -1;
    // This call owns fresh: the exits before the document takes it have to release it.
    json_t *fresh = jansson_load_file(save.c_str(), 0, nullptr);
    if (!json_is_object(fresh)) {
        jansson_free(fresh);
        DEVICE_LOG(VLOG_ERR, "VirtualDevice_CommitData: Failed to load save file for device %s", device->id.text);
        RemoveIfThere(save);
        return -2;
    }

    // The points' values and connections go into the document first: the
    // rebuilt points are seeded from there.
    if (device->points.count > 0)
        NoteState(device);

    // 3. The model lets go of the device.
    if (model->destroy) {
        // A model that refuses to let go ends the commit with the document, the points and the
        // pending file still in place.
        int r = Destroy(device);
        if (r != 0) {
            DEVICE_LOG(VLOG_ERR, "VirtualDevice_CommitData: Model destroy function failed for device %s with error code: %d",
                       device->id.text, r);
            jansson_free(fresh);
            return -3;
        }
    }

    // 4. The model on the new data, else back on the old.
    json_t *old = json_object_get(device->document, "data");
    if (model->create) {
        // The new data is not in the document yet, so a failing create needs no document change
        // undone. The new points are seeded from the values noted above, which is how values and
        // connections outlive a rebuild.
        int r = Create(device, fresh);
        if (r != 0) {
            DEVICE_LOG(VLOG_ERR, "VirtualDevice_CommitData: Model create failed for device %s with error code: %d",
                       device->id.text, r);
            if (old) {
                // Create first removes points the failed attempt left behind. If this create fails
                // as well, that is logged and the result stays -4.
                int back = Create(device, old);
                if (back != 0)
                    DEVICE_LOG(VLOG_ERR, "VirtualDevice_CommitData: Restore create also failed for device %s with error code: %d",
                               device->id.text, back);
            } else {
                // Without earlier data there is nothing to rebuild from, so the half-made points
                // are just removed.
                ClearPoints(device);
            }
            jansson_free(fresh);
            return -4;
        }
    }

    // 5. The new data in the document and the file.
    if (old)
        json_incref(old);
    // Replacing the key drops the document's reference to the old data, which lives on for a
    // rollback through the reference just taken. The document now owns fresh, so the paths below
    // do not release it.
    json_object_set_new(device->document, "data", fresh);
    int r = VirtualDevice_SaveFile(device, VirtualDevice_Save_Settings);
    if (r != 0) {
        DEVICE_LOG(VLOG_ERR, "VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: %d", r);
        // The model lets go of the new data before the document does.
        if (model->destroy) {
            // A failure is logged and the rollback goes on, because the document still has to
            // return to the old data.
            int back = Destroy(device);
            if (back != 0)
                DEVICE_LOG(VLOG_ERR, "VirtualDevice_CommitData: Rollback destroy failed for device %s with error code: %d",
                           device->id.text, back);
        }
        // Either branch releases the new data, so fresh must not be used after this.
        if (old)
            json_object_set(device->document, "data", old);
        else
            json_object_del(device->document, "data");
        if (model->create) {
            if (old) {
                // Runs after the document has the old data back, so the model is rebuilt against a
                // matching document.
                int back = Create(device, old);
                if (back != 0)
                    DEVICE_LOG(VLOG_ERR, "VirtualDevice_CommitData: Rollback create failed for device %s with error code: %d",
                               device->id.text, back);
            } else {
                ClearPoints(device);
            }
        }
        // Gives up the extra reference; the document holds its own again.
        jansson_free(old);
        return -5;
    }

    // 6. Done: the uncommitted data is used up.
    jansson_free(old);
    // Removed after the device file has been written: an interruption between the two leaves the
    // pending data, and the commit can be repeated. If the removal fails the commit still counts
    // as done, but VirtualDevice_GetData goes on reporting the leftover as uncommitted.
    RemoveIfThere(save);
    return 0;
}

int VirtualDevice_SetBindings(VirtualDevice *device, json_t *bindings)
{
    if (!device)
        return -2;
    jansson_free(device->bindings);
    device->bindings = bindings ? json_incref(bindings) : nullptr;
    // NoteState carries the new bindings into the document during this save. If writing fails they
    // still apply in memory.
    return VirtualDevice_SaveFile(device, VirtualDevice_Save_Settings);
}

json_t *VirtualDevice_GetBindings(const VirtualDevice *device)
{
    return device ? device->bindings : nullptr;
}

// ---- points ----------------------------------------------------------------------------

int VirtualDevice_CreatePoint(VirtualDevice *device, json_t *definition, VirtualPoint **out)
{
    if (out)
        *out = nullptr;
    json_t *nameValue = json_object_get(definition, "name");
    if (!device || !json_is_string(nameValue)) {
        // The definition belongs to this function from the start, so it is released even when the
        // arguments are refused.
        jansson_free(definition);
        return -1;
    }
    // The stored value and settings of a point of that name.
    const char *name = json_string_value(nameValue);
    // Both seeds stay null for a point with nothing stored, and they are borrowed from the
    // document.
    const char *seedValue = nullptr;
    json_t *seedSettings = nullptr;
    json_t *values = json_object_get(device->document, "values");
    json_t *entry = json_is_object(values) ? json_object_get(values, name) : nullptr;
    // The stored entry is either an object, such as {"value": "21.5", "settings": {}}, or a bare
    // string such as "21.5", which carries no settings.
    if (json_is_object(entry)) {
        json_t *v = json_object_get(entry, "value");
        if (json_is_string(v))
            seedValue = json_string_value(v);
        json_t *s = json_object_get(entry, "settings");
        if (json_is_object(s))
            seedSettings = s;
    } else if (json_is_string(entry)) {
        // The older form: rewritten in the object form at the next pass.
        seedValue = json_string_value(entry);
        Raise(&device->saveLevel, VirtualDevice_Save_Settings);
    } else if (entry) {
        DEVICE_LOG(VLOG_WRN, "VirtualDevice_CreatePoint: Unexpected entry type for point %s", name);
    }

    // The seeds live in the document, which the point does not change.
    VirtualPoint *point = nullptr;
    // The definition is handed over here and the failure branch does not release it. name points
    // into it and is therefore not used after this call.
    int r = VirtualPoint_InitializePtr(device, definition, seedValue, seedSettings, &point);
    if (r != 0) {
        DEVICE_LOG(VLOG_ERR, "VirtualPoint_InitializePtr failed with error code: %d", r);
        return -2;
    }
    if (LinkedList_AddLast(&device->points, point) != 0) {
        // The point is not in the list at this stage, so nothing else would dispose it.
        VirtualPoint_DisposePtr(&point);
        return -2;
    }
    (void)ApplyStoredConnections(device, point);
    if (out)
        *out = point;
    return 0;
}

int VirtualDevice_DestroyPoint(VirtualDevice *device, VirtualPoint **holder)
{
    if (!device || !holder || !*holder)
        return -1;
    (void)LinkedList_Remove(&device->points, *holder);
    // Taken off the list first, since the list would otherwise keep a pointer to freed memory. The
    // removal's result is ignored, so the point has to belong to this device.
    VirtualPoint_DisposePtr(holder);
    return 0;
}

int VirtualDevice_GetPoint(VirtualDevice *device, const char *nameOrConnection, VirtualPoint **out)
{
    if (!device || !nameOrConnection)
        return 1;
    // Starts as the whole text, so a plain name is compared as it stands, while "temp>abc" is
    // narrowed to "temp".
    std::string_view name = nameOrConnection;
    (void)PointAddress_SplitConnection(nameOrConnection, &name, nullptr);
    for (LinkedListNode *n = device->points.first; n; n = n->next) {
        VirtualPoint *p = (VirtualPoint *)n->item;
        if (p->name && name == p->name) {
            if (out)
                *out = p;
            return 0;
        }
    }
    return 1;
}

int VirtualDevice_ConnectPoint(VirtualDevice *device, const char *pointName, const char *address)
{
    VirtualPoint *p = nullptr;
    // The lookup also covers a null device, and it accepts a connection text in place of the name.
    if (!pointName || VirtualDevice_GetPoint(device, pointName, &p) != 0)
        return -1;
    return VirtualPoint_Connect(p, address);
}

int VirtualDevice_DisconnectPoint(VirtualDevice *device, const char *pointName, const char *address)
{
    VirtualPoint *p = nullptr;
    if (!pointName || VirtualDevice_GetPoint(device, pointName, &p) != 0)
        return -1;
    return VirtualPoint_Disconnect(p, address);
}

int VirtualDevice_ConnectPoints(VirtualDevice *device)
{
    // VirtualDevice_CreatePoint already does this for the point it makes; this form goes over the
    // whole list again.
    return device ? ApplyStoredConnections(device, nullptr) : 0;
}

// ---- routing (to the manager) ---------------------------------------------------------------

int VirtualDevice_TransmitPoint(VirtualPoint *point, const char *address, const ComValue *value)
{
    return VirtualManager_TransmitPoint(point, address, value);
}

// The point is not needed: what is received depends on the address alone.
int VirtualDevice_ReceivePoint(VirtualPoint *, const char *address, ComValue *out, uint8_t *live)
{
    return VirtualManager_ReceivePoint(address, out, live);
}

int VirtualDevice_PointUpdate(VirtualPoint *point, const ComValue *value)
{
    return VirtualManager_PointUpdate(point, value);
}

// ---- hashes ----------------------------------------------------------------------------

uint32_t VirtualDevice_GetHash(VirtualDevice *device)
{
    if (!device)
        return 0;
    // A change to a field that enters the list below shows up here after
    // VirtualDevice_InvalidateHash has been called.
    if (!device->pointsHashDirty)
        return device->pointsHash;
    json_t *list = json_array();
    for (LinkedListNode *n = device->points.first; n && list; n = n->next) {
        const VirtualPoint *p = (const VirtualPoint *)n->item;
        json_t *o = json_object();
        json_object_set_new(o, "name", json_string(p->name ? p->name : ""));
        json_object_set_new(o, "direction", json_integer(p->direction));
        // The type enters the hash and the value does not, so ordinary value changes leave it
        // alone. The list is an array, so the order of the points counts.
        json_object_set_new(o, "type", json_integer(p->value.type));
        json_object_set_new(o, "unit", json_string(p->unit ? p->unit : ""));
        json_object_set_new(o, "description", json_string(p->description ? p->description : ""));
        json_object_set_new(o, "mcp", json_boolean(p->mcp));
        json_object_set_new(o, "isPulse", json_boolean(p->pulse.type != ComValue_Type_NONE));
        json_object_set_new(o, "settings", p->settings ? json_deep_copy(p->settings) : json_object());
        json_t *connections = json_array();
        for (const char *c : p->connections)
            if (c)
                json_array_append_new(connections, json_string(c));
        json_object_set_new(o, "connections", connections);
        json_array_append_new(list, o);
    }
    uint32_t hash = 0;
    // If the list or the checksum cannot be made, the dirty mark stays and the previous hash is
    // returned; the next call tries again.
    if (list && JSONHash_Crc32(list, &hash) == 0) {
        device->pointsHash = hash;
        device->pointsHashDirty = 0;
    }
    jansson_free(list);
    return device->pointsHash;
}

void VirtualDevice_InvalidateHash(VirtualDevice *device)
{
    // Just sets the mark, so a series of changes costs one computation at the next
    // VirtualDevice_GetHash.
    if (device)
        device->pointsHashDirty = 1;
}
