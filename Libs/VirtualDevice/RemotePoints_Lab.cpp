// RemotePoints_Lab: the command-line test options of remote points ("rp-..."):
// a lab device whose points connect across units and are driven, pings,
// forced resolution, malformed traffic and a forged answer. Without the
// options nothing here runs.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Args.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualManager.h"

namespace {

const char s_Tag[] = "RemotePoints";
const char s_LabModel[] = "RPLAB";

#define LAB_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// An absent option and an empty one both give "", so callers can parse or compare the text without
// a null check, and Given is false for both.
const char *Option(const char *name)
{
    const char *v = Args_Read(name);
    return v ? v : "";
}

bool Given(const char *name)
{
    return *Option(name) != '\0';
}

// N seconds of an option in ms; 5000 when the value is 0 or not a number.
uint64_t Seconds(const char *name)
{
    // strtoul stops at the first character that is not a digit, so "3" gives 3000 and "2.5" gives
    // 2000.
    const unsigned long n = std::strtoul(Option(name), nullptr, 10);
    return n == 0 ? 5000 : (uint64_t)n * 1000;
}

// The difference is taken as a signed number, so the test also holds across a wrap of the counter.
// With now 1000 and at 1500 it is -500, not due; equal times are due.
bool Due(uint64_t now, uint64_t at)
{
    return (int64_t)(now - at) >= 0;
}

// The device is looked up by its id on each call and no pointer is kept between work steps, so a
// device that is gone shows up as null.
VirtualDevice *LabDevice(void)
{
    uuid id;
    RemotePoints_LabDeviceID(Option("rp-dev"), &id);
    VirtualDevice *d = nullptr;
    return VirtualManager_GetDeviceByID(id.text, &d) == 0 ? d : nullptr;
}

// The caller owns the returned object; json_object_set_new takes over the values put into it.
json_t *Point(const char *name, int direction, int type)
{
    json_t *p = json_object();
    json_object_set_new(p, "name", json_string(name));
    json_object_set_new(p, "direction", json_integer(direction));
    json_object_set_new(p, "type", json_integer(type));
    return p;
}

// Direction 1 marks the points that Drive writes (O, PO), direction 0 those that Watch reads (I,
// P). The nested arrays and objects are handed over to the document, so one json_decref by the
// caller releases all of it.
json_t *LabDocument(const uuid &id, const char *name)
{
    json_t *points = json_array();
    json_array_append_new(points, Point("O", 1, ComValue_Type_I32));
    json_array_append_new(points, Point("I", 0, ComValue_Type_I32));
    json_array_append_new(points, Point("PO", 1, ComValue_Type_BOOL));
    json_t *pulse = Point("P", 0, ComValue_Type_BOOL);
    json_object_set_new(pulse, "pulse", json_string("BOOL(True)"));
    json_object_set_new(pulse, "default", json_string("BOOL(False)"));
    json_array_append_new(points, pulse);
    json_t *data = json_object();
    json_object_set_new(data, "points", points);
    json_t *doc = json_object();
    json_object_set_new(doc, "id", json_string(id.text));
    json_object_set_new(doc, "name", json_string(name));
    json_object_set_new(doc, "model", json_string(s_LabModel));
    json_object_set_new(doc, "data", data);
    return doc;
}

// Gives an empty text when the option has no value. A lab name such as "b" becomes the uuid hashed
// from "rp-lab-b", followed by ".I" for the point I.
std::string Address(const char *peerOption, const char *point)
{
    uuid peer;
    if (RemotePoints_LabPeerID(Option(peerOption), &peer) != 0)
        return "";
    return std::string(peer.text) + "." + point;
}

void LabReady(RemotePointsTest &t, VirtualDevice *lab)
{
    t.labReady = 1;
    if (Given("rp-connect")) {
        (void)VirtualDevice_ConnectPoint(lab, "O", Address("rp-connect", "I").c_str());
        (void)VirtualDevice_ConnectPoint(lab, "PO", Address("rp-connect", "P").c_str());
    }
    if (Given("rp-connect-pull"))
        (void)VirtualDevice_ConnectPoint(lab, "I", Address("rp-connect-pull", "O").c_str());
}

void LabStep(RemotePointsTest &t, uint64_t now)
{
    // Either flag ends the setup for good: given up after a failure, ready after LabReady.
    if (t.labGivenUp || t.labReady)
        return;
    if (!t.labRegistered) {
        VirtualModel *model = VirtualManager_GetModel(s_LabModel);
        if (!model)
            model = VirtualManager_RegisterModel(nullptr, "device", s_LabModel, "RemotePoints lab device");
        if (!model) {
            t.labGivenUp = 1;
            return;
        }
        // Set on a model that was found as well as on a new one, and before the later step that
        // creates the device.
        model->create = RemotePoints_LabModelCreate;
        t.labModel = model;
        t.labRegistered = 1;
        // The device is created no sooner than 2000 ms after the model was registered, in a later
        // call.
        t.labNextStep = now + 2000;
        return;
    }
    if (!Due(now, t.labNextStep))
        return;
    VirtualDevice *lab = LabDevice();
    // A device that already exists under this id is used as it is; the document is built only when
    // there is none.
    if (!lab) {
        uuid id;
        RemotePoints_LabDeviceID(Option("rp-dev"), &id);
        json_t *doc = LabDocument(id, Option("rp-dev"));
        const int r = VirtualManager_CreateDevice(s_LabModel, doc, &lab);
        json_decref(doc);
        // A result that is not negative but brings no device counts as a failure too.
        if (r < 0 || !lab) {
            LAB_LOG(VLOG_WRN, "RemotePoints: rp-dev: VirtualManager_CreateDevice failed (%d)", r);
            t.labGivenUp = 1;
            return;
        }
    }
    LabReady(t, lab);
}

// Does nothing when the point is missing or the text does not parse.
void SetLab(VirtualDevice *lab, const char *point, const char *text)
{
    VirtualPoint *p = nullptr;
    ComValue v{};
    if (VirtualDevice_GetPoint(lab, point, &p) == 0 && ComValue_Parse(text, &v) > 0)
        (void)VirtualPoint_SetValue(p, &v);
}

void Drive(RemotePointsTest &t, VirtualDevice *lab, uint64_t now)
{
    // Zero means not driven yet, so the first call drives at once.
    if (t.nextDrive != 0 && !Due(now, t.nextDrive))
        return;
    // Counted from now and not from the previous due time, so a late step causes no burst of
    // catch-up writes.
    t.nextDrive = now + Seconds("rp-drive");
    // Counted before use: the first drive writes I32(1) and True, the second I32(2) and False, so
    // both outputs change with each drive.
    t.driveCount++;
    char text[32];
    std::snprintf(text, sizeof text, "I32(%u)", (unsigned)t.driveCount);
    SetLab(lab, "O", text);
    SetLab(lab, "PO", t.driveCount % 2 ? "BOOL(True)" : "BOOL(False)");
}

void PullDrop(RemotePointsTest &t, VirtualDevice *lab, uint64_t now)
{
    if (t.pullDropped)
        return;
    // The first call only starts the clock, so the delay counts from the time the lab device is
    // ready. With rp-pull-drop 10 and a first call at 4000, the disconnect is due at 14000.
    if (t.pullDropTime == 0) {
        t.pullDropTime = now + Seconds("rp-pull-drop");
        return;
    }
    if (!Due(now, t.pullDropTime))
        return;
    t.pullDropped = 1;
    (void)VirtualDevice_DisconnectPoint(lab, "I", Address("rp-connect-pull", "O").c_str());
}

void Ping(RemotePointsTest &t, uint64_t now)
{
    if (t.pingTime != 0 && !Due(now, t.pingTime))
        return;
    // Set before the argument is checked, so a bad argument is logged every five seconds and not
    // every second.
    t.pingTime = now + 5000;
    const char *value = Option("rp-ping");
    uuid peer;
    // Only a uuid is taken here; a lab name, which rp-connect accepts, is refused.
    if (!uuid_Validate(value) || uuid_Parse(&peer, value) != 0) {
        LAB_LOG(VLOG_WRN, "RemotePoints: rp-ping argument \"%s\" is not a uuid", value);
        return;
    }
    json_t *body = json_object();
    json_object_set_new(body, "v", json_integer(1));
    json_object_set_new(body, "cmd", json_string("ping"));
    uint16_t id = 0;
    // The body is consumed by the call whatever the result. The timeout of 3000 is shorter than
    // the 5000 between pings, so one ping is over before the next goes out.
    if (RemotePoints_SendBody(peer.data, ComMessage_Type_Request, body, 3000, 0, &id) == 0) {
        t.pingInFlight = 1;
        t.pingMessage = id;
    }
}

json_t *Cmd(const char *cmd, int version = 1)
{
    json_t *b = json_object();
    json_object_set_new(b, "v", json_integer(version));
    // A null command leaves the key out altogether, which variants 16 and 17 need.
    if (cmd)
        json_object_set_new(b, "cmd", json_string(cmd));
    return b;
}

// Takes over the value and returns the same object, so that calls can be nested.
json_t *With(json_t *b, const char *key, json_t *value)
{
    json_object_set_new(b, key, value);
    return b;
}

// The malformed variant n (0..19); *request set for those sent as requests.
json_t *FuzzVariant(uint32_t n, bool *request)
{
    // A well-formed address, so that in variants 5 to 7 only the value is wrong: a number instead
    // of a text, an unknown type, and a text that is too long.
    const char deadO[] = "deadbeef-0000-0000-0000-000000000000.O";
    *request = false;
    switch (n) {
    case 0: return Cmd("set");
    case 1: return With(With(Cmd("set"), "dst", json_integer(42)), "value", json_string("I32(1)"));
    case 2: return With(With(Cmd("set"), "dst", json_string("notauuid")), "value", json_string("I32(1)"));
    case 3: return With(With(Cmd("set"), "dst", json_string("xyz.point")), "value", json_string("I32(1)"));
    case 4: return With(With(Cmd("set"), "dst", json_string(deadO)), "value", json_string("I32(1)"));
    case 5: return With(With(Cmd("set"), "dst", json_string(deadO)), "value", json_integer(7));
    case 6: return With(With(Cmd("set"), "dst", json_string(deadO)), "value", json_string("GARBAGE(x)"));
    case 7:
        // 299 characters exceed the 160 of RemotePoints_VALUE_TEXT. json_string copies the text,
        // so the temporary string may go away afterwards.
        return With(With(Cmd("set"), "dst", json_string(deadO)), "value", json_string(std::string(299, 'A').c_str()));
    case 8: *request = true; return Cmd("get");
    case 9: *request = true; return With(Cmd("get"), "src", json_string("junk"));
    case 10: *request = true; return With(Cmd("get"), "src", json_string(deadO));
    case 11: *request = true; return With(Cmd("resolve"), "id", json_string("not-a-uuid"));
    case 12: return Cmd("announce");
    case 13: return With(Cmd("announce"), "hash", json_integer(12345));
    case 14: return Cmd("frobnicate");
    case 15: return Cmd("announce", 9999);
    case 16: return Cmd(nullptr);
    case 17: return With(Cmd(nullptr), "cmd", json_integer(5));
    // An array at the top level instead of an object: the words are there, but no key can be
    // looked up.
    case 18: {
        json_t *a = json_array();
        json_array_append_new(a, json_string("cmd"));
        json_array_append_new(a, json_string("set"));
        return a;
    }
    // Reached by 19, as the caller reduces its counter modulo 20. The ids are no uuids, and the
    // hash is a text where variant 13 has a number.
    default: {
        json_t *ids = json_array();
        for (const char *s : {"a", "b", "c"})
            json_array_append_new(ids, json_string(s));
        return With(With(Cmd("resolved"), "ids", ids), "hash", json_string("deadbeef"));
    }
    }
}

void Fuzz(RemotePointsTest &t, uint64_t now)
{
    if (t.fuzzTime != 0 && !Due(now, t.fuzzTime))
        return;
    // Thirty messages per 100 ms make up to 300 a second, well above the RemotePoints_RATE_LIMIT
    // of 64 per window.
    t.fuzzTime = now + 100;
    uuid peer;
    if (uuid_Parse(&peer, Option("rp-fuzz")) != 0)
        return;
    for (int i = 0; i < 30; i++) {
        bool request = false;
        // The counter runs on between rounds: the first sends variants 0 to 19 and 0 to 9, the
        // second goes on at 10, so two rounds send each variant three times.
        json_t *body = FuzzVariant(t.fuzzCounter++ % 20, &request);
        (void)RemotePoints_SendBody(peer.data, request ? ComMessage_Type_Request : ComMessage_Type_UnAck, body,
                                    request ? 500 : 0, 0, nullptr);
    }
}

// The values are dropped; only the act of reading matters here.
void Watch(VirtualDevice *lab)
{
    for (const char *name : {"I", "P"}) {
        VirtualPoint *p = nullptr;
        if (VirtualDevice_GetPoint(lab, name, &p) == 0)
            (void)VirtualPoint_GetValue(p, nullptr);
    }
}

}  // namespace

// The id depends on the name alone, so a unit can work out the id of another unit's lab device
// without asking for it. A null name counts as empty.
void RemotePoints_LabDeviceID(const char *name, uuid *out)
{
    const std::string text = std::string("rp-lab-") + (name ? name : "");
    (void)uuid_GenerateHash(out, text.c_str());
}

int RemotePoints_LabPeerID(const char *value, uuid *out)
{
    if (!value || !*value || !out)
        return -1;
    // A text that passes the check but fails to parse falls through and is hashed like a name.
    if (uuid_Validate(value) && uuid_Parse(out, value) == 0)
        return 0;
    RemotePoints_LabDeviceID(value, out);
    return 0;
}

int RemotePoints_LabModelCreate(VirtualModel *, void *, json_t *data, VirtualDevice *device)
{
    size_t i;
    json_t *definition;
    // Without data or "points" the loop does not run, since jansson treats a null array as empty.
    // Each point gets a deep copy, independent of the document the caller releases.
    json_array_foreach(json_object_get(data, "points"), i, definition) {
        if (VirtualDevice_CreatePoint(device, json_deep_copy(definition), nullptr) != 0)
            LAB_LOG(VLOG_WRN, "RemotePoints: rp-dev: point %d failed", (int)i);
    }
    // A point that failed is only logged; the device is still created with the others.
    return 0;
}

void RemotePoints_LabWork(uint64_t now, int perSecond)
{
    RemotePoints *rp = g_RemotePoints;
    if (!rp)
        return;
    RemotePointsTest &t = rp->test;
    const bool lab = Given("rp-dev");
    if (perSecond) {
        if (lab)
            LabStep(t, now);
        // Looked up after LabStep, so the step that makes the lab ready can already drive it.
        VirtualDevice *device = lab && t.labReady ? LabDevice() : nullptr;
        if (device && Given("rp-drive"))
            Drive(t, device, now);
        if (device && Given("rp-pull-drop") && Given("rp-connect-pull"))
            PullDrop(t, device, now);
        if (Given("rp-ping"))
            Ping(t, now);
        if (Given("rp-resolve"))
            t.resolveResult = RemotePoints_Resolve(Option("rp-resolve"), nullptr);
    }
    // From here on the work runs on every step and not just once a second; Fuzz keeps its own
    // pace.
    t.watch = Given("rp-watch");
    if (lab && t.labReady && t.watch)
        if (VirtualDevice *device = LabDevice())
            Watch(device);
    if (Given("rp-fuzz"))
        Fuzz(t, now);
}

int RemotePoints_LabEvilEcho(void)
{
    return Given("rp-evil-echo") ? 1 : 0;
}

void RemotePoints_LabDispose(void)
{
    // The model "RPLAB" and its device stay with the manager, which disposes
    // them with the rest; a new start finds the model and takes it again.
    if (g_RemotePoints)
        g_RemotePoints->test.labModel = nullptr;
}

void RemotePoints_LabPingEvent(uint32_t event, ComMessage *answer)
{
    if (event != ComMessage_Event_RESPONSE || !answer) {
        LAB_LOG(VLOG_WRN, "RemotePoints: rpoint ping timed out");
        return;
    }
    // The parsed tree is owned here, and cmd points into it, so json_decref has to come after the
    // last use of cmd.
    json_t *whole = ComMessage_ReadJSON(answer);
    if (!whole) {
        LAB_LOG(VLOG_WRN, "RemotePoints: rpoint response was not JSON");
        return;
    }
    // The jansson getters accept null and wrong types, so a missing "data" or a "cmd" that is no
    // text ends as a null cmd.
    const char *cmd = json_string_value(json_object_get(json_object_get(whole, "data"), "cmd"));
    if (!cmd || std::strcmp(cmd, "pong") != 0)
        LAB_LOG(VLOG_WRN, "RemotePoints: rpoint response without pong (cmd \"%s\")", cmd ? cmd : "");
    json_decref(whole);
}
