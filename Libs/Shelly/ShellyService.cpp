// The Shelly service: mDNS browsing, the subnet sweep, identity probes, the
// result table, the model's scan callback and the devices' work.

#include "Libs/Shelly/ShellyService.h"

#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/Shelly/ShellyHttp.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// Finds Shelly devices on the unit's own private networks and drives the virtual devices bound to
// them. A scan takes its targets from mDNS, from addresses the caller names and from a sweep of
// the detected subnets. ShellyService_Work feeds them to a fixed set of probe slots that ask for
// "/shelly", and IdentityDone stores usable replies in the result table, which
// ShellyService_ModelScan and ShellyService_LookupIP read. All of this shares the one
// ShellyService behind g_ShellyService; new probes go out only from ShellyService_Work, so a scan
// stands still unless that is called repeatedly.
ShellyService *g_ShellyService = nullptr;
// A variable, so that another function can take the place of the socket opener; OpenMdns treats
// null like a failed open.
int (*g_ShellyService_OpenMdns)(Mdns_Browser *browser) = Mdns_Browser_OpenSocket;

namespace {

const char *const s_Tag = "ShellyService";

void Copy(char *out, size_t size, const char *text)
{
    snprintf(out, size, "%s", text ? text : "");
}

bool IsPrivate(uint32_t a)
{
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::string Dotted(uint32_t a)
{
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return text;
}

bool ParseDotted(const char *text, uint32_t *out)
{
    struct in_addr in {};
    if (text == nullptr || inet_pton(AF_INET, text, &in) != 1)
        return false;
    *out = ntohl(in.s_addr);
    return true;
}

bool Usable(const PlatformIPv4Address &a)
{
    // A zero netmask has to be refused: masking with it makes any two addresses look like the same
    // subnet in ShellyService_IsOwnSubnetAddress.
    return a.up && !a.loopback && !a.pointToPoint && a.netmask != 0;
}

// ---- the plan ------------------------------------------------------------------------

void AddTarget(ShellyService *s, const char *address)
{
    if (address == nullptr || address[0] == '\0' || s->targetCount >= ShellyService_TARGETS)
        return;
    // Duplicates are searched among the targets already probed as well, so CollectMdnsTargets can
    // offer the same entries at every work step without probing them again. When the table is
    // full, further addresses are dropped silently.
    for (int i = 0; i < s->targetCount; i++)
        if (strcmp(s->targets[i], address) == 0)
            return;
    Copy(s->targets[s->targetCount++], sizeof s->targets[0], address);
}

void DetectSubnets(ShellyService *s)
{
    std::vector<PlatformIPv4Address> list;
    if (Platform_ListIPv4Addresses(&list) != 0)
        return;
    for (const PlatformIPv4Address &a : list) {
        if (s->subnetCount >= ShellyService_SUBNETS)
            break;
        if (!Usable(a) || !IsPrivate(a.address))
            continue;
        // With a netmask shorter than /24 the sweep stays within the 256 addresses around the
        // unit's own, hosts 1 to 254.
        int first = 1, last = 254;
        if ((a.netmask >> 8) == 0xFFFFFFu) {
            unsigned host = a.address & 255, mask = a.netmask & 255;
            first = static_cast<int>((host & mask) + 1);
            last = static_cast<int>((host | (~mask & 255)) - 1);
            if (first > last)
                continue;
        }
        char prefix[16];
        snprintf(prefix, sizeof prefix, "%u.%u.%u.", a.address >> 24, (a.address >> 16) & 255, (a.address >> 8) & 255);
        bool known = false;
        // Two addresses of the unit in the same /24 have the same prefix; the range of the first
        // one listed is kept.
        for (int i = 0; i < s->subnetCount; i++)
            known = known || strcmp(s->subnets[i].prefix, prefix) == 0;
        if (known)
            continue;
        ShellySubnet &n = s->subnets[s->subnetCount++];
        Copy(n.prefix, sizeof n.prefix, prefix);
        n.nextHost = first;
        n.lastHost = last;
        n.ownHost = static_cast<int>(a.address & 255);
    }
}

// The sockets are opened once there is something to look for (a Shelly
// device or a scan), so a unit without Shelly devices stays off multicast.
void OpenMdns(ShellyService *s)
{
    if (s->mdnsOpen || s->mdnsTried)
        return;
    // Set before the attempt, so a failed open is not repeated and logged at every work step.
    // ShellyService_Start and ShellyService_Stop clear it.
    s->mdnsTried = 1;
    if (g_ShellyService_OpenMdns != nullptr && g_ShellyService_OpenMdns(&s->mdns) == 0)
        s->mdnsOpen = 1;
    else
        VLOG(VLOG_ERR, s_Tag, "Mdns_Browser_OpenSocket failed");
}

void SendQueries(ShellyService *s)
{
    if (!s->mdnsOpen)
        return;
    (void)Mdns_Browser_Query(&s->mdns, "_shelly._tcp.local");
    (void)Mdns_Browser_Query(&s->mdns, "_http._tcp.local");
}

bool ContainsShelly(const char *text)
{
    std::string lower;
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 can be in a plain char.
    for (const char *p = text; *p; p++)
        lower += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return lower.find("shelly") != std::string::npos;
}

void CollectMdnsTargets(ShellyService *s)
{
    for (int i = 0; i < Mdns_Browser_Count(&s->mdns); i++) {
        const Mdns_Browser_Entry *e = Mdns_Browser_Get(&s->mdns, i);
        // SendQueries also asks for "_http._tcp", so entries of other equipment turn up here; one
        // with "shelly" in neither its instance nor its host name is passed over.
        if (e == nullptr || !e->hasIPv4 || !(ContainsShelly(e->instance) || ContainsShelly(e->host)))
            continue;
        char address[16];
        snprintf(address, sizeof address, "%u.%u.%u.%u", e->ipv4[0], e->ipv4[1], e->ipv4[2], e->ipv4[3]);
        AddTarget(s, address);
    }
}

// The next address to probe into out; false when the plan is used up.
bool NextCandidate(ShellyService *s, char *out, size_t size)
{
    // Targets are looked at first on every call, so an mDNS answer that arrives in the middle of
    // the sweep is probed before the next swept host.
    if (s->targetNext < s->targetCount) {
        Copy(out, size, s->targets[s->targetNext++]);
        return true;
    }
    while (s->subnetCurrent < s->subnetCount) {
        ShellySubnet &n = s->subnets[s->subnetCurrent];
        // Steps over the unit's own address. If that is also the last host, nextHost now lies past
        // lastHost and the subnet ends just below.
        if (n.nextHost == n.ownHost)
            n.nextHost++;
        if (n.nextHost > n.lastHost) {
            s->subnetCurrent++;
            continue;
        }
        snprintf(out, size, "%s%d", n.prefix, n.nextHost++);
        return true;
    }
    return false;
}

bool SweepDone(const ShellyService *s)
{
    // A subnet counts as used up only when NextCandidate is asked again after handing out its last
    // host, since that call is what moves subnetCurrent on.
    return s->targetNext >= s->targetCount && s->subnetCurrent >= s->subnetCount;
}

// ---- probes --------------------------------------------------------------------------

void StoreResult(ShellyService *s, const char *address, const ShellyIdentity &id)
{
    // Rows are keyed by MAC, so a device that answers at a new address replaces its row instead of
    // getting a second one. A full table still updates known devices but takes no new ones.
    ShellyResult *r = nullptr;
    for (int i = 0; i < s->resultCount && r == nullptr; i++)
        if (strcasecmp(s->results[i].identity.mac, id.mac) == 0)
            r = &s->results[i];
    if (r == nullptr) {
        if (s->resultCount >= ShellyService_RESULTS)
            return;
        r = &s->results[s->resultCount++];
    }
    *r = ShellyResult{};
    Copy(r->address, sizeof r->address, address);
    r->identity = id;
    const json_t *entry = ShellyDescriptor_Match(&id);
    const char *name = entry ? JSON_getString(entry, "name", nullptr, nullptr) : nullptr;
    const char *image = entry ? JSON_getString(entry, "image", nullptr, nullptr) : nullptr;
    // A device without a catalog entry, or with one that lacks these texts, is still listed under
    // the generic name and image.
    Copy(r->name, sizeof r->name, name ? name : "Shelly");
    Copy(r->image, sizeof r->image, image ? image : "shelly_generic");
}

void IdentityDone(void *user, const ShellyHttpReply *reply)
{
    ShellyService *s = g_ShellyService;
    auto *slot = static_cast<ShellyProbeSlot *>(user);
    if (s == nullptr || slot < s->probes || slot >= s->probes + ShellyService_PROBE_SLOTS)
        return;
    ShellyIdentity id;
    // A reply without a MAC is not stored, because the MAC is the key of the result table.
    if (reply->ok && ShellyIdentity_Parse(reply->body, &id) == 0 && id.mac[0] != '\0')
        StoreResult(s, slot->address, id);
    // The slot is released after failures and timeouts too; a slot left busy would keep
    // probesInFlight above 0 and the scan would never end.
    slot->busy = 0;
    slot->address[0] = '\0';
    if (s->probesInFlight > 0)
        s->probesInFlight--;
}

void PumpProbe(ShellyService *s)
{
    while (s->probesInFlight < ShellyService_PROBE_SLOTS) {
        ShellyProbeSlot *slot = nullptr;
        for (ShellyProbeSlot &p : s->probes)
            if (!p.busy && slot == nullptr)
                slot = &p;
        char address[16];
        if (slot == nullptr || !NextCandidate(s, address, sizeof address))
            return;
        Copy(slot->address, sizeof slot->address, address);
        // The slot is taken before the request starts, because IdentityDone releases it and may
        // run during the start.
        slot->busy = 1;
        s->probesInFlight++;
        char url[64];
        snprintf(url, sizeof url, "http://%s/shelly", address);
        if (ShellyHttp_Get(url, ShellyService_PROBE_TIMEOUT_MS, 1, nullptr, nullptr, s, IdentityDone, slot) != 0) {
            // A request that never started gets no callback, so the slot is released here. The
            // address is used up, and the loop goes on with the next one.
            slot->busy = 0;
            s->probesInFlight--;
        }
    }
}

// ---- work ------------------------------------------------------------------------------

bool IsShellyDevice(const VirtualDevice *d)
{
    const char *model = JSON_getString(d->document, "model", "", nullptr);
    return strcmp(model, "SHELLY") == 0;
}

void AppendResult(const ShellyResult &r, json_t *devices)
{
    const ShellyIdentity &id = r.identity;
    // Generation 1 is identified by its "type", later ones by "app" or, when that is empty, by
    // "model".
    const char *model = id.gen == 1 ? id.type : (id.app[0] != '\0' ? id.app : id.model);
    json_t *o = json_object();
    json_object_set_new(o, "mac", json_string(id.mac));
    json_object_set_new(o, "gen", json_integer(id.gen));
    json_object_set_new(o, "model", json_string(model));
    json_object_set_new(o, "type", json_string(id.type));
    json_object_set_new(o, "app", json_string(id.app));
    json_object_set_new(o, "profile", json_string(id.profile));
    json_object_set_new(o, "name", json_string(r.name));
    json_object_set_new(o, "image", json_string(r.image));
    json_object_set_new(o, "ip", json_string(r.address));
    json_object_set_new(o, "vendor", json_string("SHELLY"));
    json_object_set_new(o, "auth", json_boolean(id.auth));
    // The *_new calls take over the references they are given, so neither the object nor its
    // values are released here.
    json_array_append_new(devices, o);
}

}  // namespace

// ---- identity ------------------------------------------------------------------------------

int ShellyIdentity_Parse(const char *text, ShellyIdentity *out)
{
    // The result is cleared before parsing, so after a failed parse the caller holds an empty
    // identity and no leftovers.
    if (out == nullptr)
        return -1;
    *out = ShellyIdentity{};
    json_t *o = text ? jansson_parse(text) : nullptr;
    if (o == nullptr)
        return -1;
    if (!json_is_object(o)) {
        jansson_free(o);
        return -1;
    }
    json_t *gen = json_object_get(o, "gen");
    // A reply without an integer "gen" counts as generation 1.
    out->gen = json_is_integer(gen) ? static_cast<int>(json_integer_value(gen)) : 1;
    Copy(out->type, sizeof out->type, JSON_getString(o, "type", "", nullptr));
    Copy(out->app, sizeof out->app, JSON_getString(o, "app", "", nullptr));
    Copy(out->model, sizeof out->model, JSON_getString(o, "model", "", nullptr));
    Copy(out->profile, sizeof out->profile, JSON_getString(o, "profile", "", nullptr));
    Copy(out->mac, sizeof out->mac, JSON_getString(o, "mac", "", nullptr));
    for (char *p = out->mac; *p; p++)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    json_t *auth = json_object_get(o, "auth");
    // "auth_en" is read only when "auth" is absent, and anything other than a JSON true gives 0.
    if (auth == nullptr)
        auth = json_object_get(o, "auth_en");
    out->auth = json_is_true(auth) ? 1 : 0;
    // Every text was copied into out before this point, so nothing refers to the parsed tree any
    // more.
    jansson_free(o);
    return 0;
}

// ---- life cycle ---------------------------------------------------------------------

int ShellyService_Initialize(void)
{
    if (g_ShellyService != nullptr)
        return 1;
    void *block = WAllocator_Calloc(sizeof(ShellyService));
    if (block == nullptr)
        return -1;
    auto *s = new (block) ShellyService{};
    Mdns_Browser_Init(&s->mdns);
    int r = Services_Register(ShellyService_UUID, "Shelly", "0000000", 1, &s->service);
    if (r != 0 || s->service == nullptr) {
        VLOG(VLOG_ERR, s_Tag, "Services_Register failed: %d", r);
        WAllocator_Free(s);
        return -2;
    }
    s->service->context = s;
    s->service->start = ShellyService_Start;
    s->service->stop = ShellyService_Stop;
    s->service->work = ShellyService_Work;
    // Published only after the registration succeeded, so a failed call leaves no service behind
    // and can be repeated.
    g_ShellyService = s;
    return 0;
}

void ShellyService_Dispose(void)
{
    ShellyService *s = g_ShellyService;
    if (s == nullptr)
        return;
    (void)ShellyService_Stop(s);
    // The probes are cancelled first, because their slots lie inside the block freed at the end.
    // The device contexts go next, and ShellyHttp_Dispose then cancels whatever request is left.
    ShellyHttp_CancelOwner(s);
    Shelly_DisposeAll();
    ShellyHttp_Dispose();
    // The registry may have freed the service already (the core disposes it
    // with every other); only a service still listed is touched.
    Service *listed = nullptr;
    if (s->service != nullptr && Services_Get(ShellyService_UUID, &listed) == 0 && listed == s->service) {
        s->service->context = nullptr;
        s->service->start = nullptr;
        s->service->stop = nullptr;
        s->service->work = nullptr;
        (void)Services_Unregister(s->service);
    }
    s->service = nullptr;
    g_ShellyService = nullptr;
    WAllocator_Free(s);
}

int ShellyService_Start(void *context)
{
    auto *s = static_cast<ShellyService *>(context);
    if (s == nullptr)
        return -1;
    if (s->started)
        return 0;
    if (ShellyDescriptor_Load() != 0)
        VLOG(VLOG_ERR, s_Tag, "ShellyDescriptor_Load failed (continuing with empty catalog)");
    if (VirtualModel *model = Shelly_Register()) {
        // The model hands this context back to ShellyService_ModelScan, which falls back to
        // g_ShellyService when it is null.
        model->context = s;
        model->scan = ShellyService_ModelScan;
    }
    // Starting opens no socket; it resets the mDNS state so that OpenMdns gets one new attempt
    // when a device or a scan needs it.
    Mdns_Browser_Init(&s->mdns);
    s->mdnsOpen = 0;
    s->mdnsTried = 0;
    s->started = 1;
    return 0;
}

// Closes mDNS and releases the catalog, but leaves running probes and the result table alone; the
// probes are cancelled in ShellyService_Dispose. A second stop does nothing and returns 0.
int ShellyService_Stop(void *context)
{
    auto *s = static_cast<ShellyService *>(context);
    if (s == nullptr)
        return -1;
    if (!s->started)
        return 0;
    if (s->mdnsOpen)
        Mdns_Browser_CloseSocket(&s->mdns);
    s->mdnsOpen = 0;
    s->mdnsTried = 0;
    ShellyDescriptor_Dispose();
    s->started = 0;
    return 0;
}

// ---- discovery ------------------------------------------------------------------------

void ShellyService_StartScan(ShellyService *s, uint64_t now, int automatic)
{
    if (s == nullptr)
        return;
    // While probes of an earlier scan are still out, the results and targets are kept and the new
    // scan adds to them. The subnet sweep starts over in either case.
    if (s->probesInFlight == 0) {
        s->resultCount = 0;
        s->targetCount = 0;
        s->targetNext = 0;
    }
    s->scanning = 1;
    s->automatic = automatic ? 1 : 0;
    // The earliest end of the scan, not a cutoff: ShellyService_Work also waits for the sweep and
    // the running probes.
    s->scanDeadline = now + ShellyService_SCAN_MS;
    s->lastScanQuery = now;
    s->subnetCount = 0;
    s->subnetCurrent = 0;
    DetectSubnets(s);
    // Before the service has started the scan opens no socket and relies on the sweep and on named
    // addresses.
    if (s->started)
        OpenMdns(s);
    SendQueries(s);
}

int ShellyService_IsOwnSubnetAddress(const char *address)
{
    uint32_t a = 0;
    if (!ParseDotted(address, &a) || !IsPrivate(a))
        return 0;
    std::vector<PlatformIPv4Address> list;
    if (Platform_ListIPv4Addresses(&list) != 0)
        return 0;
    for (const PlatformIPv4Address &i : list) {
        if (!Usable(i) || !IsPrivate(i.address) || a == i.address)
            continue;
        uint32_t host = a & ~i.netmask;
        if ((a & i.netmask) == (i.address & i.netmask) && host != 0 && host != ~i.netmask)
            return 1;
    }
    return 0;
}

// Meant to be called repeatedly: the first call starts a scan, each call returns the whole result
// table so far, and done becomes 1 once the scan is over. Addresses under "ips" join the targets
// at every call, where duplicates drop out.
int ShellyService_ModelScan(void *context, json_t *request, json_t *devices, uint8_t *done)
{
    auto *s = static_cast<ShellyService *>(context);
    if (s == nullptr)
        s = g_ShellyService;
    if (s == nullptr) {
        if (done)
            *done = 1;
        return 0;
    }
    uint64_t now = 0;
    (void)Platform_ReadMonotonicClock(&now);
    // finished marks a completed scan whose end has not been reported yet; without this test the
    // call that should deliver the final results would start a new scan and clear them.
    if (!s->scanning && !s->finished)
        ShellyService_StartScan(s, now, 0);
    size_t i;
    json_t *ip;
    json_array_foreach(json_object_get(request, "ips"), i, ip)
    {
        const char *text = json_string_value(ip);
        uint32_t a = 0;
        if (text == nullptr || text[0] == '\0')
            continue;
        // Only addresses of the unit's own private subnets, in their plain
        // form: the text goes into a URL.
        if (!ShellyService_IsOwnSubnetAddress(text) || !ParseDotted(text, &a)) {
            VLOG(VLOG_WRN, s_Tag, "scan: ignoring an address outside the unit's own subnets");
            continue;
        }
        AddTarget(s, Dotted(a).c_str());
    }
    if (devices != nullptr)
        for (int k = 0; k < s->resultCount; k++)
            AppendResult(s->results[k], devices);
    if (done)
        *done = s->scanning ? 0 : 1;
    // The end has now been reported, so the next call starts a new scan.
    if (!s->scanning && s->finished)
        s->finished = 0;
    return 0;
}

// Searches the table of the latest scan, ignoring the case of the MAC. Without a match it returns
// 0 and leaves out untouched. A scan that began with a cleared table finds a device only after it
// has answered again.
int ShellyService_LookupIP(const char *mac, char *out, size_t size)
{
    ShellyService *s = g_ShellyService;
    if (s == nullptr || mac == nullptr || mac[0] == '\0' || out == nullptr || size == 0)
        return 0;
    for (int i = 0; i < s->resultCount; i++) {
        const ShellyResult &r = s->results[i];
        if (strcasecmp(r.identity.mac, mac) == 0 && r.address[0] != '\0') {
            Copy(out, size, r.address);
            return 1;
        }
    }
    return 0;
}

// ---- work ---------------------------------------------------------------------------------

int ShellyService_Work(void *context, uint64_t now)
{
    auto *s = static_cast<ShellyService *>(context);
    if (s == nullptr)
        return 1;
    std::vector<ShellyDevice *> devices;
    bool anyDevice = false;
    if (g_VirtualManager != nullptr) {
        for (LinkedListNode *n = LinkedList_GetFirstNode(&g_VirtualManager->devices); n != nullptr; n = n->next) {
            auto *d = static_cast<VirtualDevice *>(n->item);
            if (d == nullptr || !IsShellyDevice(d))
                continue;
            anyDevice = true;
            if (ShellyDevice *sd = ShellyDevice_Of(d))
                devices.push_back(sd);
        }
    }
    // 1. mDNS, and the scan.
    if (anyDevice && s->started)
        OpenMdns(s);
    if (s->mdnsOpen) {
        (void)Mdns_Browser_Poll(&s->mdns);
        // The browser's clock runs in seconds while now is in milliseconds: 90500 becomes 90.
        Mdns_Browser_Tick(&s->mdns, static_cast<uint32_t>(now / 1000));
        if (s->scanning) {
            if (now - s->lastScanQuery >= ShellyService_SCAN_QUERY_MS) {
                s->lastScanQuery = now;
                SendQueries(s);
            }
        } else if (s->lastIdleQuery == 0 || now - s->lastIdleQuery >= ShellyService_IDLE_QUERY_MS) {
            // A lastIdleQuery of 0 means none was sent yet, so the first one goes out without
            // waiting for the interval.
            s->lastIdleQuery = now;
            SendQueries(s);
        }
    }
    if (s->scanning) {
        if (s->mdnsOpen)
            CollectMdnsTargets(s);
        PumpProbe(s);
        // All three conditions are needed: the deadline leaves time for late mDNS answers even
        // when the sweep is through, and the other two let a long sweep finish after the deadline.
        if (now >= s->scanDeadline && s->probesInFlight == 0 && SweepDone(s)) {
            s->scanning = 0;
            // An automatic scan has no caller to collect its end, so finished stays 0 and the next
            // ShellyService_ModelScan call starts a scan of its own.
            s->finished = s->automatic ? 0 : 1;
            s->automatic = 0;
        }
    }
    // 2. The devices.
    bool unresolved = false;
    for (ShellyDevice *sd : devices) {
        // Without an open mDNS socket the device gets no browser.
        ShellyDevice_Work(sd, s->mdnsOpen ? &s->mdns : nullptr, now);
        unresolved = unresolved || ShellyDevice_IsUnresolved(sd);
    }
    // 3. A device without an address asks for a scan, at most every 5 minutes.
    if (unresolved && !s->scanning && now >= s->nextAutomaticScan) {
        // The wait counts from the start of this scan, so a device that stays unresolved does not
        // cause one scan after another.
        s->nextAutomaticScan = now + ShellyService_AUTO_SCAN_MS;
        ShellyService_StartScan(s, now, 1);
    }
    // Returns 1 when there is nothing to look after, neither a Shelly device nor a running scan,
    // and 0 otherwise.
    return !anyDevice && !s->scanning ? 1 : 0;
}
