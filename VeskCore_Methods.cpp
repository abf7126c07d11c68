// VeskCore_Methods: the core session's methods, the home network's "Network"
// and the alert mail list. Requests arrive from the session layer already
// decrypted and, where signed, with the signer recorded; who may do what is
// ownership and trust's answer.
#include "VeskCore_Methods.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/LinkedList.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"
#include "VeskCore.h"

namespace {

const char *const s_Tag = VeskCore_Tag;

// Room of the shares' part of the alert mail list.
constexpr int kShareMailRoom = 640;
// Room of the owner certificate's mail address (64 characters and the NUL).
constexpr int kOwnerMailRoom = 65;

// The members of the configuration that make the unit what it is: its network
// (a new one moves the unit), and its number and id (a new number gives the
// unit another device id at the next start).
const char *const kIdentityKeys[] = {"network", "index", "id"};
// Members a "Write" never stores: they belong to ownership and trust.
const char *const kNeverStored[] = {"users", "owner", "rights"};

bool MethodIs(const ComMessage *m, const char *name)
{
    return m->method.type == ComValue_Type_STRING &&
           std::strncmp(m->method.value.string, name, sizeof m->method.value.string) == 0;
}

bool Allowed(const ComMessage *request, int scope)
{
    return OwnerTrust_AuthorizeMessage(request, scope) == 1;
}

// The configuration's text at the path, or the default.
std::string ConfigText(const char *path, const char *def)
{
    const char *text = JSON_getString(g_VeskCore.config, path, def, nullptr);
    return text ? text : def;
}

const char *StateText(int state)
{
    return state == 2 ? "verified" : state == 1 ? "pending" : "unowned";
}

// This build has no update manager, so the unit offers no updates of its own.
bool UpdateManagerPresent()
{
    return false;
}

// ---- "Discover" ------------------------------------------------------------------------------

// {"state", "owner", "deniedCerts", "owners", "capabilities"}. The owners'
// mail addresses are personal data: only a caller whom ownership and trust
// lets in at scope 0 gets them; everybody else sees empty texts, so the form
// of the answer does not change.
json_t *Ownership(const ComMessage *request)
{
    const int count = OwnerTrust_OwnerCount();
    const bool showMail = count > 0 && Allowed(request, 0);

    uuid owner;
    uuid_Clear(&owner);
    const bool hasOwner = OwnerTrust_GetOwnerId(&owner) == 0;

    json_t *owners = json_array();
    if (!owners)
        return nullptr;
    for (int i = 0; i < count; i++) {
        OwnerTrustOwnerInfo o{};
        if (OwnerTrust_GetOwner(i, &o) != 0)
            continue;
        char idText[37];
        uuid_ToString(o.id.data, idText);
        o.mail[sizeof o.mail - 1] = '\0';
        json_array_append_new(owners, json_pack("{s:s s:s s:i s:s}", "uuid", idText, "mail",
                                                showMail ? o.mail : "", "keyType", (int)o.keyType,
                                                "state", o.state == 2 ? "verified" : "pending"));
    }

    const int caps = OwnerTrust_Module_Capabilities();
    json_t *capabilities =
        json_pack("{s:i s:b s:b s:b s:b}", "v", 1, "multiOwner", (caps & 1) != 0, "ownerAddOverSession",
                  (caps & 2) != 0, "resetRequiredForNewOwner", (caps & 4) != 0, "transfer", (caps & 8) != 0);

    // Without the cloud synchronisation of ownership nothing has been refused.
    const int deniedCerts = OwnerTrust_CloudSync_GetDeniedCerts();
    return json_pack("{s:s s:s s:i s:o s:o*}", "state", StateText(OwnerTrust_GetState()), "owner",
                     hasOwner ? owner.text : "", "deniedCerts", deniedCerts, "owners", owners,
                     "capabilities", capabilities);
}

int Discover(const ComMessage *request, json_t **reply)
{
    const std::string name = ConfigText("name", "No name");
    const json_t *location = JSON_getObject(g_VeskCore.config, "location");
    json_t *answer = json_pack("{s:s s:s}", "name", name.c_str(), "location",
                               json_is_string(location) ? json_string_value(location) : "");
    if (answer) {
        json_t *ownership = Ownership(request);
        if (ownership)
            json_object_set_new(answer, "ownership", ownership);
    }
    *reply = answer;
    return 0;
}

// ---- "Hardware" ------------------------------------------------------------------------------

int Hardware(json_t **reply)
{
    const std::string name = ConfigText("name", "Vesk Device");
    const std::string channel = ConfigText("software/channel", "stable");
    *reply = json_pack("{s:s s:{s:s s:i s:b} s:{s:i s:b s:s s:s} s:{s:b s:b}}", "name", name.c_str(),
                       "hardware", "type", VeskCore_HARDWARE_TYPE, "revision", 1, "pro", 0,
                       "software", "version", (int)VeskCore_SOFTWARE_VERSION, "ota",
                       UpdateManagerPresent(), "channel", channel.c_str(), "tree", "software",
                       "connection", "cloud", Auth_Client_IsOnline() == 1, "wifi", 0);
    return 0;
}

// ---- "Read" ----------------------------------------------------------------------------------

// The settings of every registered service that has settings, in
// registration order. Settings of an owner-only service are the owner's
// business and go only to a caller allowed at scope 1.
json_t *ServicesData(const ComMessage *request)
{
    LinkedList *list = Services_GetList();
    if (!list)
        return nullptr;
    json_t *data = json_array();
    if (!data)
        return nullptr;
    int ownerScope = -1;  // asked once, when an owner-only service comes up
    for (LinkedListNode *node = list->first; node; node = node->next) {
        Service *service = (Service *)node->item;
        if (!service)
            continue;
        if (service->ownerOnly) {
            if (ownerScope < 0)
                ownerScope = Allowed(request, 1) ? 1 : 0;
            if (!ownerScope)
                continue;
        }
        json_t *settings = Service_GetConfig(service);
        if (!settings)
            continue;
        json_array_append_new(data, json_pack("{s:s s:o}", "type", service->id.text, "config", settings));
    }
    return data;
}

int Read(const ComMessage *request, json_t **reply)
{
    if (!Allowed(request, 0))
        return VeskCore_Methods_UNAUTHORIZED;
    json_t *config = nullptr;
    VeskCore_ReadConfig(&config);
    json_t *copy = config ? json_copy(config) : nullptr;
    jansson_free(config);
    if (!copy)
        return -1;
    // The services' settings hold their credentials: like the services' own
    // sessions, the core hands them out only inside an encrypted sub-session,
    // never in plain over the cloud link.
    if (request->cryptography.AES_Decrypted) {
        if (json_t *data = ServicesData(request))
            json_object_set_new(copy, "services_data", data);
    }
    *reply = copy;
    return 0;
}

// ---- "Write" ---------------------------------------------------------------------------------

// The first identity member the body would change, or none.
const char *IdentityChange(const json_t *body, const json_t *current)
{
    for (const char *key : kIdentityKeys) {
        const json_t *wanted = json_object_get(body, key);
        if (wanted && !json_equal(wanted, json_object_get(current, key)))
            return key;
    }
    return nullptr;
}

// Hands each service its settings from "services_data". A service that
// refuses them does not stop the others nor the core part.
void WriteServices(const ComMessage *request, const json_t *services)
{
    int ownerScope = -1;
    for (size_t i = 0;; i++) {
        json_t *element = json_array_get(services, i);
        if (!element)
            break;
        json_t *type = json_object_get(element, "type");
        json_t *settings = json_object_get(element, "config");
        if (!json_is_string(type) || !json_is_object(settings))
            continue;
        Service *service = nullptr;
        if (Services_Get(json_string_value(type), &service) != 0 || !service)
            continue;
        if (service->ownerOnly) {
            if (ownerScope < 0)
                ownerScope = Allowed(request, 1) ? 1 : 0;
            if (!ownerScope) {
                VLOG(VLOG_WRN, s_Tag, "Write: refused config for owner-gated service %s", service->id.text);
                continue;
            }
        }
        const int r = Service_SetConfig(service, json_incref(settings));
        if (r < 0)
            VLOG(VLOG_ERR, s_Tag, "Failed to set config for service %s: %i", service->id.text, r);
    }
}

int Write(const ComMessage *request, json_t *body, json_t **reply)
{
    if (!Allowed(request, 0))
        return VeskCore_Methods_UNAUTHORIZED;
    if (!json_is_object(body)) {
        *reply = json_string("The body is not an object");
        return VeskCore_Methods_BAD_BODY;
    }
    json_t *services = json_object_get(body, "services_data");
    if (services && !json_is_array(services)) {
        *reply = json_string("services_data is not an array");
        return VeskCore_Methods_BAD_BODY;
    }

    // Everything is checked before anything is applied, so that a refused
    // request leaves the unit as it was.
    json_t *before = nullptr;
    VeskCore_ReadConfig(&before);
    if (const char *key = IdentityChange(body, before)) {
        if (!Allowed(request, 1)) {
            VLOG(VLOG_WRN, s_Tag, "Write: refused change of \"%s\" by a caller who is no owner", key);
            jansson_free(before);
            return VeskCore_Methods_UNAUTHORIZED;
        }
    }

    // The core part: the body without what is stored elsewhere or never.
    json_t *core = json_copy(body);
    if (!core) {
        jansson_free(before);
        *reply = json_string("VeskCore_WriteConfig failed");
        return -3;
    }
    json_object_del(core, "services_data");
    for (const char *key : kNeverStored)
        json_object_del(core, key);
    // Measured without making the text (a size of 0 means it cannot be dumped).
    const size_t size = json_dumpb(core, nullptr, 0, JSON_COMPACT);
    if (size == 0 || size > VeskCore_Methods_WRITE_MAX) {
        json_decref(core);
        jansson_free(before);
        *reply = json_string(size ? "The settings are too large" : "The settings cannot be stored");
        return size ? VeskCore_Methods_TOO_LARGE : VeskCore_Methods_BAD_BODY;
    }

    if (services)
        WriteServices(request, services);

    const int r = VeskCore_UpdateConfig(core);
    json_decref(core);
    if (r != 0) {
        // What could not be stored must not stay in force either: after a
        // failed write the unit keeps running on what is on its volume.
        if (before && g_VeskCore.config != before) {
            json_t *failed = g_VeskCore.config;
            g_VeskCore.config = before;
            before = nullptr;
            jansson_free(failed);
        }
        jansson_free(before);
        *reply = json_string("VeskCore_WriteConfig failed");
        return r;
    }
    jansson_free(before);

    int32_t error = 0;
    const char *tz = JSON_getString(body, "timezone/TZ", nullptr, &error);
    if (error == 0 && tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

    json_t *stored = nullptr;
    VeskCore_ReadConfig(&stored);
    if (!stored)
        return -1;
    *reply = stored;
    return 0;
}

// ---- "GetRights" and "SetRights" ---------------------------------------------------------------

// {"result": 0, "rights": the stored text}; the empty text when none is
// stored or the stored one is not terminated where its length says.
json_t *RightsReply()
{
    const char *text = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&text, &length);
    const bool usable = text && length != 0 && text[length - 1] == '\0';
    return json_pack("{s:i s:s}", "result", 0, "rights", usable ? text : "");
}

int GetRights(const ComMessage *request, json_t **reply)
{
    if (!Allowed(request, 1))
        return VeskCore_Methods_UNAUTHORIZED;
    *reply = RightsReply();
    return 0;
}

int SetRights(const ComMessage *request, json_t *body, json_t **reply)
{
    if (!Allowed(request, 1))
        return VeskCore_Methods_UNAUTHORIZED;
    // A rights member of the wrong type must not read as "no rights": that
    // would wipe the unit's access list.
    if (!json_is_object(body)) {
        *reply = json_string("The body is not an object");
        return VeskCore_Methods_BAD_BODY;
    }
    const json_t *rights = json_object_get(body, "rights");
    if (rights && !json_is_string(rights) && !json_is_null(rights)) {
        *reply = json_string("rights is not a text");
        return VeskCore_Methods_BAD_BODY;
    }
    const int r = OwnerTrust_Rights_SetString(json_is_string(rights) ? json_string_value(rights) : "");
    if (r == 0) {
        *reply = RightsReply();
        return 0;
    }
    VLOG(VLOG_WRN, s_Tag, "SetRights: %i", r);
    const char *error = r == -1 ? "malformed" : r == -2 ? "too_large" : "persist_failed";
    *reply = json_pack("{s:i s:s}", "result", r, "error", error);
    return 0;
}

// ---- home network ------------------------------------------------------------------------------

// The device id as a UUID value: the home network's id.
bool HomeNetworkId(ComValue *out)
{
    ComValue_Clear(out);
    return ComID_ToComValue(&g_VeskCore.deviceId, out) > 0 && out->type == ComValue_Type_UUID;
}

// The peer-opened sub-session the request came through, or none.
wComSession *LiveSpawn(wComSession *home, const ComMessage *request)
{
    for (LinkedListNode *node = home->peerSessions.first; node; node = node->next) {
        wComSession *sub = (wComSession *)node->item;
        if (!sub || sub->release || sub->encryptionState != wComSession_Encryption_Keyed)
            continue;
        if (ComValue_Compare(&sub->function, &request->function) == 0 &&
            ComValue_Compare(&sub->remote, &request->src) == 0)
            return sub;
    }
    return nullptr;
}

}  // namespace

// ---- core session --------------------------------------------------------------------------------

int VeskCore_JSONMessageReceived(void *, ComMessage *request, json_t *body, json_t **reply, uint64_t)
{
    json_t *unused = nullptr;
    json_t **out = reply ? reply : &unused;
    *out = nullptr;
    if (!request || request->method.type != ComValue_Type_STRING)
        return -1;

    int r;
    if (MethodIs(request, "Discover"))
        r = Discover(request, out);
    else if (MethodIs(request, "Hardware"))
        r = Hardware(out);
    else if (MethodIs(request, "Read"))
        r = Read(request, out);
    else if (MethodIs(request, "Write"))
        r = Write(request, body, out);
    else if (MethodIs(request, "GetRights"))
        r = GetRights(request, out);
    else if (MethodIs(request, "SetRights"))
        r = SetRights(request, body, out);
    else {
        *out = json_string("Unknown method");
        r = -1;
    }
    if (!reply)
        json_decref(unused);
    return r;
}

// ---- home network ----------------------------------------------------------------------------------

int VeskCore_HomeNetwork_Gate(const ComMessage *request)
{
    if (!request)
        return 1;
    ComValue home;
    if (!HomeNetworkId(&home) || request->network.type != ComValue_Type_UUID ||
        ComValue_Compare(&request->network, &home) != 0)
        return 1;
    if (!request->cryptography.AES_Decrypted)
        return 1;
    if (!Allowed(request, 0))
        return 2;
    if (!MethodIs(request, "Network"))
        return 3;
    return 0;
}

int VeskCore_HomeJSONMessageReceived(void *context, ComMessage *request, json_t *, json_t **reply,
                                     uint64_t)
{
    if (reply)
        *reply = nullptr;
    wComSession *home = (wComSession *)context;
    switch (VeskCore_HomeNetwork_Gate(request)) {
    case 0: {
        json_t *data;
        if (g_VeskCore.networkId.type == ComValue_Type_UUID)
            data = json_pack("{s:s}", "network", ComValue_ToString(&g_VeskCore.networkId));
        else
            data = json_pack("{s:n}", "network");
        VeskCore_HomeNetwork_Reply(home, request, 0, data);
        break;
    }
    case 2:
        VeskCore_HomeNetwork_Reply(home, request, VeskCore_Methods_UNAUTHORIZED, nullptr);
        break;
    case 3:
        VeskCore_HomeNetwork_Reply(home, request, -1, json_string("Unknown method"));
        break;
    default:
        break;  // not for the home network: dropped without an answer
    }
    return 0;
}

int VeskCore_HomeNetwork_Reply(wComSession *home, const ComMessage *request, int code, json_t *data)
{
    if (!home || !request || request->type != ComMessage_Type_Request ||
        !request->cryptography.AES_Decrypted) {
        json_decref(data);
        return 1;
    }
    // The answer goes back the way the request came, encrypted; the home
    // session itself would send it in plain.
    wComSession *sub = LiveSpawn(home, request);
    if (!sub) {
        VLOG_LIMITED(VLOG_WRN, s_Tag, "Home network: no live encrypted spawn for %s — reply not sent",
             ComValue_ToString(&request->src));
        json_decref(data);
        return -1;
    }
    json_t *answer = json_pack("{s:i}", "code", code);
    if (answer && data && json_object_set_new(answer, "data", data) != 0) {
        json_decref(answer);  // set_new has released the data
        answer = nullptr;
    } else if (!answer) {
        json_decref(data);
    }
    ComMessage *response = nullptr;
    int r = answer ? wComSession_CreateReponseJSONMessage(sub, answer, request, &response) : -1;
    json_decref(answer);
    if (r != 0 || !response) {
        VLOG_LIMITED(VLOG_ERR, s_Tag, "Home network: failed to create the reply: %i", r != 0 ? r : -1);
        return -2;
    }
    r = wComSession_SendMessage(sub, response, wComSession_REPLY_TIMEOUT_MS, 1, nullptr, nullptr);
    if (r != 0) {
        VLOG_LIMITED(VLOG_ERR, s_Tag, "Home network: failed to send the reply: %i", r);
        wComSession_DestroyMessage(sub, response);
        return -3;
    }
    return 0;
}

// ---- alert mail list ---------------------------------------------------------------------------------

namespace {

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether one of the list's entries is the address (see the header).
bool ListHolds(const std::string &list, const std::string &mail)
{
    size_t mailLength = 0;
    while (mailLength < mail.size() && !Blank(mail[mailLength]))
        mailLength++;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        size_t from = start;
        while (from < end && Blank(list[from]))
            from++;
        if (end - from == mailLength && strncasecmp(list.c_str() + from, mail.c_str(), mailLength) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The verified owner's address from the owner certificate; empty without one.
void OwnerCertMail(char *out, int room)
{
    if (room <= 0)
        return;
    out[0] = '\0';
    ComPublicKey *cert = nullptr;
    if (OwnerTrust_GetOwnerCert(&cert) == 0 && cert)
        std::snprintf(out, (size_t)room, "%s", cert->mail);
    ComPublicKey_DisposePtr(&cert);
}

}  // namespace

int VeskCore_AlertMailList_Join(const char *list, const char *mail, char *area, int room)
{
    if (!area || room <= 0)
        return -1;
    area[0] = '\0';
    const std::string shares = list ? list : "";
    const std::string owner = mail ? mail : "";
    std::string text;
    if (owner.empty())
        text = shares;
    else if (shares.empty())
        text = owner;
    else if (ListHolds(shares, owner))
        text = shares;
    else
        text = shares + ";" + owner;
    if (text.size() + 1 > (size_t)room)
        return -2;
    std::memcpy(area, text.c_str(), text.size() + 1);
    if (text.empty())
        return 0;
    int count = 1;
    for (char c : text)
        count += c == ';';
    return count;
}

int VeskCore_GetAlertMailList(char *area, int room)
{
    if (!area || room <= 0)
        return -1;
    area[0] = '\0';
    char shares[kShareMailRoom];
    if (OwnerTrust_Share_GetVerifiedMailList(shares, (int)sizeof shares) != 0)
        shares[0] = '\0';
    shares[sizeof shares - 1] = '\0';
    char owner[kOwnerMailRoom] = "";
    if (OwnerTrust_GetState() == 2)
        OwnerCertMail(owner, (int)sizeof owner);
    return VeskCore_AlertMailList_Join(shares, owner, area, room);
}
