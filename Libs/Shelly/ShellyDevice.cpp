// Shelly devices: their legs and points, address upkeep by MAC, identity
// checks, polls and control requests.

#include "Libs/Shelly/ShellyDevice.h"

#include "Libs/JSON/JSON.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const char *const s_Tag = "ShellyDevice";

// This list is also the test for validity: completions receive bare pointers that may outlive
// their context, and a pointer is trusted only while it is found here.
std::vector<ShellyDevice *> s_Devices;  // every live context

void Copy(char *out, size_t size, const char *text)
{
    snprintf(out, size, "%s", text ? text : "");
}

std::string Lower(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++)
        out += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return out;
}

// Compares addresses only and never reads through d, so it may be given a null or already freed
// pointer.
bool Known(const ShellyDevice *d)
{
    return std::find(s_Devices.begin(), s_Devices.end(), d) != s_Devices.end();
}

// The context is still the one of a live virtual device: replies for a
// device that went away are dropped.
bool Alive(ShellyDevice *d)
{
    // Membership has to be tested first, because the lookup below reads d->deviceId. After it,
    // both directions of the link must agree, so a new virtual device that took over the same ID
    // does not receive the old one's replies.
    if (!Known(d))
        return false;
    VirtualDevice *v = nullptr;
    return VirtualManager_GetDeviceByID(d->deviceId, &v) == 0 && v == d->device && v->modelObject == d;
}

ShellyDevice *LegOwner(ShellyLeg *leg)
{
    // Legs are stored inside their context, so the address range alone identifies the owner.
    // Reading leg->device instead would touch freed memory when the device has gone.
    for (ShellyDevice *d : s_Devices)
        if (leg >= d->legs && leg < d->legs + d->legCount)
            return d;
    return nullptr;
}

void Failed(ShellyDevice *d)
{
    // Ending the address's freshness makes the next ShellyDevice_Work look it up again, while the
    // old address stays in use if nothing is found. The counter makes ShellyDevice_IsUnresolved
    // report the device once it reaches ShellyDevice_FAILURES.
    d->freshUntil = 0;
    d->failures++;
}

void StoreAddress(ShellyDevice *d, const char *address, uint64_t now)
{
    // The comparison must be made before the copy overwrites the old text. Finding the same
    // address again only extends its freshness; the failure count and the verified flag keep their
    // state.
    bool differs = strcmp(d->address, address) != 0;
    Copy(d->address, sizeof d->address, address);
    d->freshUntil = now + ShellyDevice_FRESH_MS;
    if (!differs)
        return;
    d->failures = 0;
    d->verified = 0;
    // A device with a password is checked at once: its credentials wait
    // until the new address has shown the device's MAC.
    d->nextVerification = d->authenticate ? now : now + ShellyDevice_VERIFY_MS;
    // The new address is written to the device's settings, from which Shelly_Create reads "ip", so
    // a later start can begin with it.
    json_t *data = json_object_get(d->device->document, "data");
    if (json_is_object(data)) {
        json_object_set_new(data, "ip", json_string(d->address));
        (void)VirtualDevice_SaveFile(d->device, VirtualDevice_Save_Settings);
    }
}

bool LookupMdns(ShellyDevice *d, const Mdns_Browser *b, char *out, size_t size)
{
    // An empty MAC must be refused, because searching for an empty string succeeds in every host
    // name and the first entry would be taken.
    if (b == nullptr || d->mac[0] == '\0')
        return false;
    std::string mac = Lower(d->mac);
    // Names may carry the full MAC or just its last six characters. With "A8032ABCDEF0" both
    // "a8032abcdef0" and "bcdef0" are searched for, in lower case on both sides. The first entry
    // that has an IPv4 address and contains either one wins.
    std::string tail = mac.size() > 6 ? mac.substr(mac.size() - 6) : mac;
    for (int i = 0; i < Mdns_Browser_Count(b); i++) {
        const Mdns_Browser_Entry *e = Mdns_Browser_Get(b, i);
        if (e == nullptr || !e->hasIPv4)
            continue;
        std::string host = Lower(e->host), instance = Lower(e->instance);
        if (host.find(mac) != std::string::npos || host.find(tail) != std::string::npos ||
            instance.find(mac) != std::string::npos || instance.find(tail) != std::string::npos) {
            snprintf(out, size, "%u.%u.%u.%u", e->ipv4[0], e->ipv4[1], e->ipv4[2], e->ipv4[3]);
            return true;
        }
    }
    return false;
}

// ---- completions ------------------------------------------------------------------------

void VerifyDone(void *user, const ShellyHttpReply *reply)
{
    auto *d = static_cast<ShellyDevice *>(user);
    if (!Alive(d))
        return;
    if (!reply->ok) {
        Failed(d);
        return;
    }
    ShellyIdentity id;
    if (ShellyIdentity_Parse(reply->body, &id) != 0 || id.mac[0] == '\0')
        return;
    if (d->mac[0] == '\0' || strcasecmp(id.mac, d->mac) != 0) {
        VLOG(VLOG_WRN, s_Tag, "%s now answers for mac=%s, expected mac=%s — dropping address and rescanning",
             d->address, id.mac, d->mac);
        // With the address empty, the next work step looks it up regardless of freshness, and
        // nothing is sent until one is found. Clearing verified holds back a device with
        // credentials until a new check succeeds.
        d->address[0] = '\0';
        d->freshUntil = 0;
        d->verified = 0;
        return;
    }
    d->failures = 0;
    d->verified = 1;
}

void PollDone(void *user, const ShellyHttpReply *reply)
{
    // The leg pointer may be stale, so it is only compared until LegOwner and Alive have both
    // accepted it.
    auto *leg = static_cast<ShellyLeg *>(user);
    ShellyDevice *d = LegOwner(leg);
    if (d == nullptr || !Alive(d))
        return;
    if (!reply->ok) {
        Failed(d);
        return;
    }
    // A successful HTTP reply proves the device reachable, so the count is reset even if the body
    // then turns out not to be JSON.
    d->failures = 0;
    json_t *body = jansson_parse(reply->body);
    if (body == nullptr)
        return;
    ComValue v{};
    // When the path is missing or the value does not parse, the point keeps its last value.
    if (ShellyDescriptor_ExtractValue(body, leg->path, leg->type, &v) == 0)
        (void)VirtualPoint_SetValue(leg->point, &v);
    jansson_free(body);
}

void ControlDone(void *user, const ShellyHttpReply *reply)
{
    // Only reachability is recorded here. The state that results from a command reaches its point
    // through the poll legs, not through this reply.
    auto *leg = static_cast<ShellyLeg *>(user);
    ShellyDevice *d = LegOwner(leg);
    if (d == nullptr || !Alive(d))
        return;
    if (!reply->ok)
        Failed(d);
    else
        d->failures = 0;
}

void Request(ShellyDevice *d, const char *path, ShellyHttp_Callback callback, void *user, int withCredentials)
{
    char url[512];
    snprintf(url, sizeof url, "http://%s%s", d->address, path);
    if (ShellyDevice_HttpGet(d, url, callback, user, withCredentials) != 0)
        Failed(d);
}

// Cancels the context's requests, takes it off its virtual device when that
// still holds it, and frees it.
void FreeContext(ShellyDevice *d)
{
    // The virtual device is looked up by ID instead of through d->device, which may already be
    // gone. Its link is cleared only if it still points here, so a successor's context is left
    // alone.
    VirtualDevice *v = nullptr;
    if (VirtualManager_GetDeviceByID(d->deviceId, &v) == 0 && v->modelObject == d)
        v->modelObject = nullptr;
    // Requests carry d or one of its legs as user data, so they are cancelled before the memory is
    // released.
    ShellyHttp_CancelOwner(d);
    s_Devices.erase(std::remove(s_Devices.begin(), s_Devices.end(), d), s_Devices.end());
    memset(d->password, 0, sizeof d->password);
    // The context was built with placement new in WAllocator memory, so the destructor is called
    // by hand and the block goes back to the same allocator; delete would not fit.
    d->~ShellyDevice();
    WAllocator_Free(d);
}

}  // namespace

// ---- the model ------------------------------------------------------------------------

VirtualModel *Shelly_Register(void)
{
    // An already registered model is reused, so calling this again only sets the two callbacks
    // once more.
    VirtualModel *model = VirtualManager_GetModel("SHELLY");
    if (model == nullptr)
        model = VirtualManager_RegisterModel(nullptr, "device", "SHELLY", "Shelly Device");
    if (model == nullptr) {
        VLOG(VLOG_ERR, s_Tag, "Shelly_Register: RegisterModel failed");
        return nullptr;
    }
    model->create = Shelly_Create;
    model->destroy = Shelly_Destroy;
    return model;
}

int Shelly_Create(VirtualModel *, void *, json_t *data, VirtualDevice *device)
{
    if (device == nullptr)
        return -1;
    void *block = WAllocator_Calloc(sizeof(ShellyDevice));
    if (block == nullptr)
        return -1;
    auto *d = new (block) ShellyDevice{};
    // Growing the list can throw. The exception is caught here so that the block is freed and the
    // caller sees an ordinary -1.
    try {
        s_Devices.push_back(d);
    } catch (...) {
        WAllocator_Free(block);
        return -1;
    }
    d->device = device;
    // The ID is copied because Alive, FreeContext and Shelly_Destroy need it at times when the
    // virtual device may no longer exist.
    Copy(d->deviceId, sizeof d->deviceId, device->id.text);
    // 1. MAC, generation, stored address, credentials.
    char mac[13];
    Copy(mac, sizeof mac, JSON_getString(data, "mac", "", nullptr));
    for (char *p = mac; *p; p++)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    Copy(d->mac, sizeof d->mac, mac);
    json_t *gen = json_object_get(data, "gen");
    d->gen = json_is_integer(gen) ? static_cast<int>(json_integer_value(gen)) : 1;
    const char *ip = JSON_getString(data, "ip", "", nullptr);
    struct in_addr in {};
    // Only a plain IPv4 address: the text goes into every request's URL.
    if (ip[0] != '\0' && strlen(ip) <= 15 && inet_pton(AF_INET, ip, &in) == 1)
        Copy(d->address, sizeof d->address, ip);
    Copy(d->username, sizeof d->username, JSON_getString(data, "auth_user", "", nullptr));
    Copy(d->password, sizeof d->password, JSON_getString(data, "auth_pass", "", nullptr));
    // The user name alone decides whether credentials are used; an empty password is still sent
    // with it.
    d->authenticate = d->username[0] != '\0';
    // 2. The catalog entry.
    ShellyIdentity id{};
    id.gen = d->gen;
    Copy(id.type, sizeof id.type, JSON_getString(data, "type", "", nullptr));
    Copy(id.app, sizeof id.app, JSON_getString(data, "app", "", nullptr));
    Copy(id.model, sizeof id.model, JSON_getString(data, "model", "", nullptr));
    Copy(id.profile, sizeof id.profile, JSON_getString(data, "profile", "", nullptr));
    const json_t *entry = ShellyDescriptor_Match(&id);
    const char *image = JSON_getString(entry, "image", nullptr, nullptr);
    if (image != nullptr && json_is_object(data))
        json_object_set_new(data, "image", json_string(image));
    // 3. and 4. The legs and their points.
    size_t i;
    json_t *def;
    json_array_foreach(json_object_get(entry, "points"), i, def)
    {
        const char *name = JSON_getString(def, "name", nullptr, nullptr);
        if (name == nullptr)
            continue;
        // A definition with both parts yields two legs and two points. "relay0" with "out" and
        // "in" becomes a control point "relay0" and a polled point "relay0_state"; with "in" alone
        // the polled point is simply "relay0". A leg that cannot be added is skipped and the rest
        // are still created.
        bool out = json_object_get(def, "out") != nullptr, in2 = json_object_get(def, "in") != nullptr;
        if (out)
            (void)ShellyDevice_AddLeg(d, name, 1, def);
        if (in2) {
            std::string pollName = out ? std::string(name) + "_state" : name;
            (void)ShellyDevice_AddLeg(d, pollName.c_str(), 0, def);
        }
    }
    // 5. The first work step looks the address up.
    device->modelObject = d;
    return 0;
}

int Shelly_Destroy(void *, const char *deviceId)
{
    if (deviceId == nullptr)
        return -1;
    for (ShellyDevice *d : s_Devices) {
        if (strcmp(d->deviceId, deviceId) != 0)
            continue;
        // FreeContext erases d from the list this loop walks, which invalidates the iteration, so
        // the function has to return straight away.
        FreeContext(d);
        return 0;
    }
    return -1;
}

void Shelly_DisposeAll(void)
{
    // Each FreeContext removes its own entry from the list, which is what ends this loop. The swap
    // afterwards also gives back the vector's storage, which clear would keep.
    while (!s_Devices.empty())
        FreeContext(s_Devices.back());
    std::vector<ShellyDevice *>().swap(s_Devices);
}

ShellyDevice *ShellyDevice_Of(VirtualDevice *device)
{
    if (device == nullptr)
        return nullptr;
    auto *d = static_cast<ShellyDevice *>(device->modelObject);
    // Known runs before d is read, because modelObject may be null or belong to a device of
    // another model.
    return Known(d) && d->device == device ? d : nullptr;
}

int ShellyDevice_AddLeg(ShellyDevice *device, const char *name, int control, const json_t *definition)
{
    if (device == nullptr || name == nullptr || definition == nullptr || device->legCount >= ShellyDevice_LEGS)
        return -1;
    const json_t *part = json_object_get(definition, control ? "out" : "in");
    // The next free slot is filled in place but counted only once its point exists. After a
    // failure the slot stays outside legCount, so no loop sees it, and the next call resets and
    // reuses it.
    ShellyLeg &leg = device->legs[device->legCount];
    leg = ShellyLeg{};
    leg.device = device;
    leg.control = control ? 1 : 0;
    json_t *type = json_object_get(part, "type");
    leg.type = json_is_integer(type) ? static_cast<int>(json_integer_value(type)) : ComValue_Type_BOOL;
    if (control) {
        Copy(leg.set, sizeof leg.set, JSON_getString(part, "set", "", nullptr));
    } else {
        Copy(leg.poll, sizeof leg.poll, JSON_getString(part, "poll", "", nullptr));
        Copy(leg.path, sizeof leg.path, JSON_getString(part, "path", "", nullptr));
        json_t *interval = json_object_get(part, "interval");
        leg.interval = json_is_integer(interval) ? static_cast<int>(json_integer_value(interval)) : 2000;
    }
    json_t *pointDef = json_object();
    json_object_set_new(pointDef, "name", json_string(name));
    json_object_set_new(pointDef, "direction", json_integer(control ? 0 : 1));
    json_object_set_new(pointDef, "type", json_integer(leg.type));
    VirtualPoint *point = nullptr;
    if (VirtualDevice_CreatePoint(device->device, pointDef, &point) != 0 || point == nullptr) {
        VLOG(VLOG_ERR, s_Tag, "Shelly_Create: CreatePoint(%s) failed", name);
        return -2;
    }
    leg.point = point;
    device->legCount++;
    return 0;
}

// ---- work -----------------------------------------------------------------------------

int ShellyDevice_HttpGet(ShellyDevice *device, const char *url, ShellyHttp_Callback callback, void *user,
                         int withCredentials)
{
    if (device == nullptr)
        return -1;
    // Credentials go out only if the caller asks for them and the device has a user name. The
    // device is passed on as the request's owner, which is what FreeContext later cancels by.
    bool auth = withCredentials && device->authenticate;
    return ShellyHttp_Get(url, ShellyDevice_TIMEOUT_MS, 0, auth ? device->username : nullptr,
                          auth ? device->password : nullptr, device, callback, user);
}

int ShellyDevice_IsUnresolved(const ShellyDevice *device)
{
    if (device == nullptr)
        return 0;
    return device->address[0] == '\0' || device->failures >= ShellyDevice_FAILURES;
}

// One step settles the address first, then the identity, and only then polls and sends commands.
// Each stage can end the step, so later ones may assume a usable address and, for a device with
// credentials, a confirmed one.
void ShellyDevice_Work(ShellyDevice *d, const Mdns_Browser *browser, uint64_t now)
{
    if (d == nullptr)
        return;
    // The value a control point starts with is the device's state as last
    // known, not a command: it is taken once and not sent.
    for (int i = 0; i < d->legCount; i++) {
        ShellyLeg &leg = d->legs[i];
        if (leg.control && !leg.primed) {
            (void)VirtualPoint_GetValue(leg.point, nullptr);
            leg.primed = 1;
        }
    }
    // 1. to 3. The address.
    if (d->address[0] == '\0' || now >= d->freshUntil) {
        char found[16] = "";
        if (LookupMdns(d, browser, found, sizeof found) ||
            (d->mac[0] != '\0' && ShellyService_LookupIP(d->mac, found, sizeof found) == 1)) {
            StoreAddress(d, found, now);
        } else if (d->address[0] == '\0') {
            if (now >= d->nextWarning) {
                d->nextWarning = now + ShellyDevice_WARN_MS;
                VLOG(VLOG_WRN, s_Tag,
                     "mac=%s has no known IP (mDNS miss, no scan result) — commands and polls are being skipped",
                     d->mac);
            }
            return;
        }
    }
    // 4. The identity check (never with credentials).
    if (now >= d->nextVerification) {
        // The next check is scheduled before the request is made, so a device that fails to answer
        // is not asked again on every step.
        d->nextVerification = now + ShellyDevice_VERIFY_MS;
        Request(d, "/shelly", VerifyDone, d, 0);
        // VerifyDone empties the address when another MAC answers. If that has happened by the
        // time Request returns, there is nowhere to send the rest.
        if (d->address[0] == '\0')
            return;
    }
    // A device with a password talks only to an address that showed its MAC.
    if (d->authenticate && !d->verified)
        return;
    // 5. Polls and controls.
    for (int i = 0; i < d->legCount; i++) {
        ShellyLeg &leg = d->legs[i];
        if (!leg.control) {
            if (leg.poll[0] != '\0' && now >= leg.nextPoll) {
                // The time is counted from this step, not from the previous due time, so a late
                // step does not cause a burst of catch-up polls. With an interval of 2000, a poll
                // at 10000 is next due at 12000.
                leg.nextPoll = now + static_cast<uint64_t>(leg.interval);
                Request(d, leg.poll, PollDone, &leg, 1);
            }
            continue;
        }
        ComValue v{};
        if (leg.set[0] == '\0')
            continue;
        // The due mark outlasts this step, so a value that arrives before the point is live is
        // remembered and sent in a later step.
        if (VirtualPoint_GetValue(leg.point, &v) == 0)
            leg.due = 1;
        // Only a value computed or given since start goes out: one a source
        // started with waits until the source has its own.
        if (!leg.due || !leg.point->live)
            continue;
        // Cleared before the attempt, so each value is tried once: neither a command that is too
        // long nor a failed request is repeated.
        leg.due = 0;
        // A command that does not fit is not sent cut short: the cut could
        // drop the part that names the channel.
        char path[1024];
        (void)ShellyDescriptor_FormatURL(path, sizeof path, leg.set, &v);
        // The buffer is much larger than the limit so that excess length shows. Even a result cut
        // by ShellyDescriptor_FormatURL would be 1023 characters long and be refused here.
        if (strlen(path) > 255) {
            VLOG(VLOG_WRN, s_Tag, "mac=%s: the command for %s is too long, not sent", d->mac, leg.point->name);
            continue;
        }
        Request(d, path, ControlDone, &leg, 1);
    }
}
