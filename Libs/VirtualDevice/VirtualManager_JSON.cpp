// VirtualManager_JSON: authorisation, activity and the dispatch of the points
// API methods.

#include "Libs/VirtualDevice/VirtualManager_JSON.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/ProcessStore.h"
#include "Libs/VirtualDevice/VirtualManager.h"

namespace {

const char s_Tag[] = "VirtualManager";

#define API_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// Lower-case hex without padding or prefix: 255 gives "ff" and 0 gives "0". Eight digits and the
// terminator are the longest result for 32 bits, so the buffer cannot overflow. Heartbeat compares
// these texts as they are, so changing the format here changes what clients have to send back.
std::string HexText(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// A null body, a missing key and a value that is not a string all come back as null, so callers
// need one test for all three. The text belongs to the JSON object and is valid only while that
// object lives.
const char *Str(json_t *body, const char *key)
{
    return json_string_value(json_object_get(body, key));
}

json_t *Message(const char *text)
{
    return json_string(text);
}

// Drops every secret key from the object and the objects below it.
void RemoveSecrets(json_t *value)
{
    if (json_is_object(value)) {
        const char *key;
        json_t *item;
        void *tmp;
        // The safe form of the loop is needed because the body deletes the entry it stands on; it
        // fetches the next position into tmp beforehand.
        json_object_foreach_safe(value, tmp, key, item) {
            // A secret key goes with its whole value, whatever the type. Only values that stay are
            // searched further.
            if (VirtualManager_IsSecretKey(key))
                json_object_del(value, key);
            else
                RemoveSecrets(item);
        }
    } else if (json_is_array(value)) {
        size_t i;
        json_t *item;
        json_array_foreach(value, i, item) RemoveSecrets(item);
    }
}

// Builds a new array that the caller owns. Both callers hand it to json_pack with "o", which takes
// over the reference, so they must not release it themselves.
json_t *PointsArray(VirtualDevice *d)
{
    json_t *points = json_array();
    for (LinkedListNode *n = d->points.first; n; n = n->next)
        json_array_append_new(points, VirtualPoint_GetData((VirtualPoint *)n->item));
    return points;
}

// The result points into the device's document or is def itself, so it must not be freed or kept
// after the document changes. A value that is not a string also gives def.
const char *DocText(VirtualDevice *d, const char *key, const char *def)
{
    const char *s = Str(d->document, key);
    return s ? s : def;
}

json_t *DeviceObject(VirtualDevice *d)
{
    // The model text comes from the document first, then from the attached model, and is empty
    // when neither gives one, so a device without a model can still be described.
    return json_pack("{ssssssssso}", "id", DocText(d, "id", ""), "type", DocText(d, "type", "device"),
                     "model", DocText(d, "model", d->model ? d->model->name : ""), "name",
                     DocText(d, "name", "No name!"), "points", PointsArray(d));
}

std::string ValueText(const ComValue &v)
{
    return ComValue_ToString(&v);
}

json_t *SettingsCopy(VirtualPoint *p)
{
    // The point keeps its own settings object and the reply gets a deep copy, so releasing or
    // editing the reply cannot reach the point. A point without settings is reported as an empty
    // object, not as a missing key.
    json_t *s = VirtualPoint_GetSettings(p);
    return s ? json_deep_copy(s) : json_object();
}

// ---- methods ------------------------------------------------------------------------------

int List(VirtualManager *m, json_t **data)
{
    json_t *devices = json_array();
    for (LinkedListNode *n = m->devices.first; n; n = n->next) {
        VirtualDevice *d = (VirtualDevice *)n->item;
        // The temporary strings from HexText live until the end of this statement and json_pack
        // copies them, so passing c_str() is enough here.
        json_array_append_new(devices,
                              json_pack("{ssssssssss}", "id", DocText(d, "id", ""), "type",
                                        DocText(d, "type", "device"), "model", d->model ? d->model->name : "",
                                        "name", DocText(d, "name", "No name!"), "pointHash",
                                        HexText(VirtualDevice_GetHash(d)).c_str()));
    }
    *data = json_pack("{ssssso}", "hash", HexText(VirtualManager_GetHash()).c_str(), "pointsHash",
                      HexText(VirtualManager_GetCombinedPointsHash()).c_str(), "devices", devices);
    return 0;
}

int Heartbeat(VirtualManager *m, json_t *body, json_t **data, uint64_t now)
{
    // Stamped before the hashes are compared, so a client with outdated hashes still counts as
    // having sent a heartbeat.
    m->heartbeatTime = now;
    std::string hash = HexText(VirtualManager_GetHash());
    std::string pointsHash = HexText(VirtualManager_GetCombinedPointsHash());
    const char *h = Str(body, "hash");
    const char *ph = Str(body, "pointsHash");
    // The comparison is on text and needs both keys. With a manager hash of 0x1a2b, "1a2b"
    // matches, while "1A2B", "01a2b" or a missing key gives false. The reply carries the current
    // hashes either way, so the client can see which one differs.
    bool match = h && ph && hash == h && pointsHash == ph;
    *data = json_pack("{sisssssssb}", "version", 1, "status", "alive", "hash", hash.c_str(), "pointsHash",
                      pointsHash.c_str(), "match", match);
    return 0;
}

// The "get" command walks every device and each of its points into one flat list. The "id" in an
// entry is the device's id, so it repeats for all points of one device. Another command gives an
// empty list and still 0; only a missing command is an error.
int Points(VirtualManager *m, json_t *body, json_t **data)
{
    const char *cmd = Str(body, "cmd");
    if (!cmd) {
        *data = json_object();
        return -1;
    }
    json_t *list = json_array();
    if (std::strcmp(cmd, "get") == 0) {
        for (LinkedListNode *n = m->devices.first; n; n = n->next) {
            VirtualDevice *d = (VirtualDevice *)n->item;
            for (LinkedListNode *q = d->points.first; q; q = q->next)
                json_array_append_new(list, json_pack("{ssss}", "id", DocText(d, "id", ""), "name",
                                                      ((VirtualPoint *)q->item)->name));
        }
    }
    *data = list;
    return 0;
}

// Puts the error text in the reply and passes the code through, so a caller can set both in one
// return statement.
int Fail(json_t **data, int code, const char *text)
{
    *data = Message(text);
    return code;
}

int Point(json_t *body, json_t **data)
{
    const char *cmd = Str(body, "cmd");
    if (!cmd) {
        *data = json_object();
        return -1;
    }
    const char *id = Str(body, "id");
    // This command is handled before the address is split because its "id" names a device alone,
    // while the commands below expect the address of a point.
    if (std::strcmp(cmd, "list") == 0) {
        VirtualDevice *d = nullptr;
        if (!id)
            return Fail(data, -1, "Device id missing!");
        if (VirtualManager_GetDeviceByID(id, &d) != 0)
            return Fail(data, -2, "Device not found!");
        *data = json_pack("{ssso}", "hash", HexText(VirtualDevice_GetHash(d)).c_str(), "points", PointsArray(d));
        return 0;
    }
    uuid device;
    const char *pointName = nullptr;
    // The split only checks the form of the address here; the lookup below takes the full id text
    // again.
    if (!id || PointAddress_Split(id, &device, &pointName) != 0) {
        *data = json_object();
        return -1;
    }
    VirtualPoint *p = nullptr;
    // The result -3 means that the device itself is unknown. Both kinds of miss are answered with
    // -2, so only the text tells the client which part of the address was wrong.
    int found = VirtualManager_GetPoint(id, &p);
    if (found == -3)
        return Fail(data, -2, "Device not found!");
    if (found != 0 || !p)
        return Fail(data, -2, "Point not found!");

    if (std::strcmp(cmd, "get") == 0) {
        *data = json_pack("{ssso}", "value", ValueText(p->value).c_str(), "settings", SettingsCopy(p));
        return 0;
    }
    if (std::strcmp(cmd, "write") == 0) {
        json_t *value = json_object_get(body, "value");
        if (!value)
            return Fail(data, -1, "Value missing!");
        ComValue v{};
        // A result of zero counts as a failure too, not just a negative one. A value that parses
        // but has no type is refused separately below with -2, since a write needs something to
        // write.
        if (ComValue_ParseJSON(body, "value", &v) <= 0)
            return Fail(data, -1, "Invalid value!");
        if (v.type == ComValue_Type_NONE)
            return Fail(data, -2, "Invalid value!");
        if (VirtualPoint_WriteValue(p, &v) != 0)
            return Fail(data, 1, "Failed to write value!");
        *data = json_pack("{ss}", "value", ValueText(p->received).c_str());
        return 0;
    }
    // From here on only "set" and "pulse" are left, and they share the path below. They differ in
    // how strict they are: "set" refuses a bad value, "pulse" goes on without it.
    bool set = std::strcmp(cmd, "set") == 0;
    if (!set && std::strcmp(cmd, "pulse") != 0)
        return Fail(data, -3, "Unknown command!");

    // The checks down to the -5 return come before anything is applied, so a "set" with good
    // settings but a bad value leaves the point untouched.
    json_t *settings = json_object_get(body, "settings");
    if (settings && !json_is_object(settings))
        return Fail(data, -7, "Settings must be an object!");
    json_t *valueText = json_object_get(body, "value");
    ComValue v{};
    bool parsed = false;
    // Only a string is parsed. For "set", {"value": 5} is refused with -6 and {"value": "5"} goes
    // to the parser. For "pulse", a number or a string that does not parse is ignored and the
    // pulse carries no value.
    if (json_is_string(valueText)) {
        parsed = ComValue_ParseJSON(body, "value", &v) > 0;
        if (set && !parsed)
            return Fail(data, -6, "Invalid value!");
    } else if (valueText && set) {
        return Fail(data, -6, "Invalid value!");
    }
    // A "set" may carry a value, settings or both, but not neither. A "pulse" needs none of them.
    if (set && !valueText && !settings)
        return Fail(data, -5, "Value missing!");
    // Settings go in before the value is delivered. If delivering the value then fails, nothing
    // here takes the settings back.
    if (settings) {
        if (VirtualPoint_SetSettings(p, settings) != 0)
            return Fail(data, -8, "Failed to set settings!");
        VirtualDevice_InvalidateHash(p->device);
    }
    int r = 0;
    // A parsed value with a type is delivered as it is. A pulse without a usable value, or a "set"
    // whose value parsed to no type, delivers null. A "set" with settings only matches neither
    // branch, so the point receives nothing and r stays 0.
    if (parsed && v.type != ComValue_Type_NONE)
        r = VirtualPoint_ReceivedValue(p, &v);
    else if (!set || valueText)
        r = VirtualPoint_ReceivedValue(p, nullptr);
    // Both 0 and 1 count as success here; any other result becomes reply code 1.
    if (r != 0 && r != 1)
        return Fail(data, 1, "Failed to set value!");
    *data = json_pack("{ssso}", "value", ValueText(p->received).c_str(), "settings", SettingsCopy(p));
    return 0;
}

int Connect(const char *method, json_t *body, json_t **data, bool connect)
{
    (void)data;
    const char *src = Str(body, "src");
    const char *dst = Str(body, "dst");
    // Missing or malformed addresses and an unknown source device are answered with 0 and no data;
    // only the connect or disconnect call itself can produce another code.
    if (!src || !dst)
        return 0;
    uuid a, b;
    if (!uuid_tryParse(&a, src) || !uuid_tryParse(&b, dst)) {
        API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: %s > uuid_tryParse failed", method);
        return 0;
    }
    VirtualDevice *d = nullptr;
    const char *pointName = nullptr;
    // The source must name a point as well as a device, because the connection is stored under the
    // source device's point name. The destination is passed on as its full text.
    if (PointAddress_Split(src, &a, &pointName) != 0 || !pointName || !*pointName)
        return 0;
    // A uuid in text form takes 36 characters (32 hex digits and 4 hyphens), so this cuts the
    // device id off the front of the point address. The string constructor reads 36 characters
    // without looking for the terminator, so this must stay after the address checks.
    if (VirtualManager_GetDeviceByID(std::string(src, 36).c_str(), &d) != 0)
        return 0;
    int r = connect ? VirtualDevice_ConnectPoint(d, pointName, dst) : VirtualDevice_DisconnectPoint(d, pointName, dst);
    // The device's hash is dropped only when the wiring really changed. The reply object is set in
    // both cases.
    if (r == 0)
        VirtualDevice_InvalidateHash(d);
    *data = json_object();
    return r;
}

int Model(VirtualManager *m, json_t *body, json_t **data)
{
    const char *cmd = Str(body, "cmd");
    if (!cmd) {
        *data = json_object();
        return -1;
    }
    if (std::strcmp(cmd, "list") == 0) {
        json_t *list = json_array();
        for (LinkedListNode *n = m->models.first; n; n = n->next) {
            VirtualModel *model = (VirtualModel *)n->item;
            json_array_append_new(list, json_pack("{ssssss}", "type", model->type, "model", model->name, "name",
                                                  model->description));
        }
        *data = list;
        return 0;
    }
    // The error returns from here on set no data; the entry function has already put null there,
    // so the client gets the code alone.
    if (std::strcmp(cmd, "get") != 0)
        return -3;
    const char *name = Str(body, "model");
    if (!name)
        return -1;
    VirtualModel *model = VirtualManager_GetModel(name);
    if (!model)
        return -2;
    json_t *result = json_pack("{ssssss}", "type", model->type, "model", model->name, "name", model->description);
    // The get slot is optional and may also return nothing; in both cases the reply simply has no
    // "data" key.
    if (model->get) {
        if (json_t *modelData = model->get(model->context)) {
            // The model hands over a new reference, so it is stripped in place and then given to
            // the reply. Stripping has to come before it is attached and sent.
            RemoveSecrets(modelData);
            json_object_set_new(result, "data", modelData);
        }
    }
    *data = result;
    return 0;
}

int Create(json_t *body, json_t **data)
{
    const char *modelName = Str(body, "model");
    if (!modelName)
        return -1;
    // The model is looked up here as well as by name in the create call, so that an unknown model
    // (-2) and one that cannot create devices (-3) get their own codes.
    VirtualModel *model = VirtualManager_GetModel(modelName);
    if (!model)
        return -2;
    if (!model->create)
        return -3;
    // Only the presence of "data" is tested, not its type; judging the content is left to the
    // create call.
    if (!json_object_get(body, "data"))
        return -4;
    // The body is only borrowed, so the device's document is built from a deep copy. The reference
    // held here is released whatever the outcome; json_decref accepts null, which covers a failed
    // copy.
    json_t *document = json_deep_copy(body);
    VirtualDevice *d = nullptr;
    int r = document ? VirtualManager_CreateDevice(modelName, document, &d) : -1;
    json_decref(document);
    if (r != 0 || !d) {
        API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: create > VirtualManager_CreateDevice failed: %i", r);
        return -5;
    }
    // The set of devices has changed, so the cached manager hash must go, or clients comparing
    // hashes would not notice the new device.
    VirtualManager_InvalidateHash();
    *data = DeviceObject(d);
    return 0;
}

// The device named by "id": 0 with *out; -1 no "id"; -2 no such device.
int FindDevice(json_t *body, VirtualDevice **out)
{
    const char *id = Str(body, "id");
    if (!id)
        return -1;
    return VirtualManager_GetDeviceByID(id, out) == 0 ? 0 : -2;
}

// A copy of new data that keeps each stored secret the new data leaves out.
json_t *WithStoredSecrets(VirtualDevice *d, json_t *data)
{
    json_t *copy = json_deep_copy(data);
    json_t *stored = VirtualDevice_GetData(d);
    if (json_is_object(copy) && json_is_object(stored)) {
        const char *key;
        json_t *value;
        json_object_foreach(stored, key, value) {
            // With {"host": "a", "auth_pass": "x"} stored and {"host": "b"} sent, the result is
            // {"host": "b", "auth_pass": "x"}. A secret key that is present wins even when its
            // value is empty or null, so a client can still clear it. This matters because "get"
            // hides the secret, and a client sending back what it read would otherwise erase it.
            if (VirtualManager_IsSecretKey(key) && !json_object_get(copy, key))
                json_object_set(copy, key, value);
        }
    }
    json_decref(stored);
    return copy;
}

// Every method here first needs a known device, even the status ones that ask the model as a
// whole. Failures return before data is set, so the reply then carries only a code.
int DeviceMethod(const char *method, json_t *body, json_t **data)
{
    VirtualDevice *d = nullptr;
    if (int r = FindDevice(body, &d); r != 0)
        return r;
    VirtualModel *model = d->model;
    const char *id = DocText(d, "id", "");

    if (std::strcmp(method, "get") == 0) {
        const char *type = Str(body, "type");
        // With type "device" the reply describes the device and its points from its document.
        // Without it, the reply is the device's own model data, with the secrets removed.
        if (type && std::strcmp(type, "device") == 0) {
            *data = json_pack("{ssssssssso}", "id", id, "type", DocText(d, "type", "device"), "model",
                              DocText(d, "model", ""), "name", DocText(d, "name", "No name!"), "points",
                              PointsArray(d));
            return 0;
        }
        json_t *result = VirtualDevice_GetData(d);
        if (!result)
            return -3;
        RemoveSecrets(result);
        *data = result;
        return 0;
    }
    if (std::strcmp(method, "set") == 0) {
        // Both "data" and "bindings" are optional and are applied in this order. When the bindings
        // fail, the data set before them is not undone here.
        if (json_t *newData = json_object_get(body, "data")) {
            json_t *merged = WithStoredSecrets(d, newData);
            int r = VirtualDevice_SetData(d, merged);
            json_decref(merged);
            if (r != 0) {
                API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: set > VirtualDevice_SetData failed: %i", r);
                return -4;
            }
        }
        if (json_t *bindings = json_object_get(body, "bindings")) {
            int r = json_is_object(bindings) ? VirtualDevice_SetBindings(d, bindings) : -2;
            if (r != 0) {
                API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: set > VirtualDevice_SetBindings failed: %i", r);
                return -4;
            }
        }
        *data = json_object();
        return 0;
    }
    if (std::strcmp(method, "commit") == 0) {
        if (int r = VirtualDevice_CommitData(d); r != 0) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: commit > VirtualDevice_CommitData failed: %i", r);
            return -4;
        }
        // A commit can change the device as well as its points, so both the manager's hash and the
        // device's own are dropped.
        VirtualManager_InvalidateHash();
        VirtualDevice_InvalidateHash(d);
        *data = json_object();
        return 0;
    }
    if (std::strcmp(method, "reset") == 0) {
        if (!model->reset) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: reset > model has no reset handler");
            return -5;
        }
        if (int r = model->reset(model->context, id); r != 0) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: reset > reset failed: %i", r);
            return -4;
        }
        *data = json_object();
        return 0;
    }
    if (std::strcmp(method, "resetStatus") == 0 || std::strcmp(method, "firmwareStatus") == 0) {
        // Only "resetStatus" and "firmwareStatus" reach this line, so the first letter is enough
        // to pick the slot.
        VirtualModel_Status status = method[0] == 'r' ? model->resetStatus : model->firmwareStatus;
        if (!status) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: %s > model has no handler", method);
            return -5;
        }
        json_t *result = status(model->context);
        if (!result) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: %s > no status", method);
            return -4;
        }
        *data = result;
        return 0;
    }
    if (std::strcmp(method, "firmwareStart") == 0) {
        if (!model->firmwareStart) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: firmwareStart > model has no handler");
            return -5;
        }
        if (int r = model->firmwareStart(model->context, id, body); r != 0) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: firmwareStart > failed: %i", r);
            return -4;
        }
        *data = json_object();
        return 0;
    }
    if (std::strcmp(method, "installSensor") == 0 || std::strcmp(method, "deleteSensor") == 0) {
        bool install = method[0] == 'i';
        // Only the slot for the requested action is tested, so a model may support installing
        // without deleting, or the reverse.
        if (install ? !model->sensorInstall : !model->sensorDelete) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: %s > model has no handler", method);
            return -5;
        }
        const char *name = Str(body, "name");
        json_t *curve = json_object_get(body, "curve");
        // A curve is required for installing only; deleting needs just the name.
        if (!name || (install && !json_is_object(curve)))
            return -3;
        // The name becomes a file name below the model's folder.
        if (!VirtualManager_IsSafeSensorName(name)) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: %s > unsafe name", method);
            return -3;
        }
        int r = install ? model->sensorInstall(model->context, name, curve) : model->sensorDelete(model->context, name);
        if (r != 0) {
            API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: %s > failed: %i", method, r);
            return -4;
        }
        *data = json_object();
        return 0;
    }
    // "delete"
    if (model->destroy)
        (void)model->destroy(model->context, id);
    // The model's destroy runs first, while the device and the id text inside its document still
    // exist. Its result is ignored, so a model that fails to tear down does not keep the device
    // from being removed.
    if (int r = VirtualManager_DestroyDevice(&d, 1); r != 0) {
        API_LOG(VLOG_ERR, "VirtualManager_JSON_Received: delete > VirtualManager_DestroyDevice failed: %i", r);
        return -3;
    }
    VirtualManager_InvalidateHash();
    *data = json_object();
    return 0;
}

bool IsOneOf(const char *method, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (std::strcmp(n, method) == 0)
            return true;
    return false;
}

}  // namespace

bool VirtualManager_IsSecretKey(const char *key)
{
    // The match is exact and case-sensitive. Both hiding secrets in replies and keeping stored
    // ones on "set" depend on this test, so a new secret key has to be added here.
    return key && std::strcmp(key, "auth_pass") == 0;
}

int VirtualManager_IsSafeSensorName(const char *name)
{
    if (!name)
        return 0;
    size_t n = std::strlen(name);
    // A name of 24 characters passes and one of 25 does not. Only the whole names "." and ".." are
    // refused for their dots, since those name directories; "a..b" passes.
    if (n == 0 || n >= 25 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return 0;
    return std::strchr(name, '/') || std::strchr(name, '\\') ? 0 : 1;
}

// A request passes through fixed steps: the unit's own "value" messages are dropped, the sender is
// authorised, activity is noted, and then the method name picks a handler. The handler's result is
// the reply code. Data starts as null, so handlers need to set it only when they have something to
// return.
int VirtualManager_JSON_Received(void *manager, ComMessage *message, json_t *body, json_t **data, uint64_t now)
{
    *data = nullptr;
    VirtualManager *m = (VirtualManager *)manager;
    bool isString = message && message->method.type == ComValue_Type_STRING;
    std::string method = isString ? ComValue_ToString_ex(&message->method) : "";
    // 1. The unit's own update messages come back on this session.
    if (isString && method == "value")
        return 0;
    // 2. and 3.
    if (!m || !message || OwnerTrust_AuthorizeMessage(message, 0) != 1)
        return -403;
    // Noted only after authorisation, so neither refused requests nor the unit's own "value"
    // messages keep a client active.
    m->activityTime = now;
    // 4.
    if (!isString)
        return 0;
    // Points into the local string, which outlives every handler call below.
    const char *name = method.c_str();
    if (!json_is_object(body))
        body = nullptr;  // every key then counts as missing

    if (method == "list")
        return List(m, data);
    if (method == "heartbeat")
        return Heartbeat(m, body, data, now);
    if (method == "points")
        return Points(m, body, data);
    if (method == "point")
        return Point(body, data);
    if (method == "connect" || method == "disconnect")
        return Connect(name, body, data, method == "connect");
    if (method == "model")
        return Model(m, body, data);
    if (method == "create")
        return Create(body, data);
    // DeviceMethod treats any name it does not recognise as "delete". A name added to this list
    // without its own branch there would remove the device.
    if (IsOneOf(name, {"get", "set", "commit", "reset", "resetStatus", "firmwareStatus", "firmwareStart",
                       "installSensor", "deleteSensor", "delete"}))
        return DeviceMethod(name, body, data);
    if (method == "scan") {
        *data = VirtualManager_Scan(body);
        return 0;
    }
    if (method == "processList")
        return ProcessStore_List(body, data);
    if (method == "processGet")
        return ProcessStore_Get(body, data);
    if (method == "processSave")
        return ProcessStore_Save(body, data);
    if (method == "processDelete")
        return ProcessStore_Delete(body, data);
    // An unknown method is not an error: it is answered with 0 and no data.
    return 0;
}
