// RemotePoints: the "rpoint" protocol between the units of one network; its
// work step runs at the end of every virtual-device manager turn.

#include "Libs/VirtualDevice/RemotePoints.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/Random.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComKeys.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Signed.h"

// Lets this unit write to, and read from, points hosted on other units, and answers the same
// requests from them. RemotePoints_Resolve maps a device to its peer from the entries table or
// sends a "resolve" query; the signed "resolved" answer fills that table through TakeInList, and
// PumpSends and PumpGets then address the peer. Peer messages enter through
// RemotePoints_JSON_Received, while answers to and removals of the unit's own messages enter
// through RemotePoints_MessageEvent. All tables live in the one object behind this pointer, so
// RemotePoints_Initialize must succeed before anything is exchanged.
RemotePoints *g_RemotePoints = nullptr;

namespace {

const char s_Tag[] = "RemotePoints";
// Used both to label outgoing messages and to filter incoming ones, so both ends must agree on it.
const char s_Method[] = "rpoint";

#define RP_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// ---- small helpers ---------------------------------------------------------------------------

bool Due(uint64_t now, uint64_t at)
{
    // The signed difference keeps the comparison right across a counter wrap. With now 5 and at 10
    // it is -5, so not due; equal times are due.
    return (int64_t)(now - at) >= 0;
}

bool IsUuidValue(const ComValue &v)
{
    return v.type == ComValue_Type_UUID;
}

std::string IdText(const uint8_t *id)
{
    // 36 characters of uuid text plus the terminator.
    char text[37];
    (void)uuid_ToString(id, text);
    return text;
}

ComValue UuidValue(const uint8_t *id)
{
    ComValue v{};
    v.type = ComValue_Type_UUID;
    v.size = 16;
    std::memcpy(v.value.id, id, 16);
    return v;
}

const ComValue *OwnId(void)
{
    // The result points into the session's device and is borrowed. It is none while there is no
    // module, session or device, or while the device id is not a uuid, and callers must cope with
    // that.
    RemotePoints *rp = g_RemotePoints;
    if (!rp || !rp->session || !rp->session->device)
        return nullptr;
    const ComValue *id = &rp->session->device->deviceID;
    return IsUuidValue(*id) ? id : nullptr;
}

// An address "<device uuid>.<point>", read without logging (peers send them).
bool SplitAddress(const char *address, uuid *device, const char **point)
{
    if (!address)
        return false;
    const size_t length = std::strlen(address);
    // 38 is the shortest address: 36 characters of uuid, the dot at index 36 and at least one
    // character of point name.
    if (length > RemotePoints_ADDRESS_TEXT || length < 38 || address[36] != '.')
        return false;
    if (uuid_Parse(device, address) != 0)
        return false;
    if (point)
        *point = address + 37;
    return true;
}

// A value text a peer sent: at most 160 characters, a type from 1 to 17.
bool ParseValue(const char *text, ComValue *out)
{
    if (!text || std::strlen(text) > RemotePoints_VALUE_TEXT)
        return false;
    // Parsed into a local first, so *out keeps its old content when the text is refused.
    ComValue v{};
    if (ComValue_Parse(text, &v) <= 0 || v.type < ComValue_Type_UI8 || v.type > ComValue_Type_IP)
        return false;
    *out = v;
    return true;
}

bool IsLocalDevice(const char *uuidText)
{
    return VirtualManager_GetDeviceByID(uuidText, nullptr) == 0;
}

// The local point of an address, or none.
VirtualPoint *LocalPoint(const char *address)
{
    uuid device;
    const char *name = nullptr;
    if (!SplitAddress(address, &device, &name))
        return nullptr;
    VirtualDevice *d = nullptr;
    // The lookup uses the text form that parsing produced rather than the characters the peer
    // sent.
    if (VirtualManager_GetDeviceByID(device.text, &d) != 0 || !d)
        return nullptr;
    VirtualPoint *p = nullptr;
    return VirtualDevice_GetPoint(d, name, &p) == 0 ? p : nullptr;
}

json_t *Body(const char *cmd)
{
    // The caller owns the result. None comes back only when the object cannot be made, and
    // RemotePoints_SendBody accepts none, so the two can be chained without a check between.
    json_t *b = json_object();
    if (!b)
        return nullptr;
    json_object_set_new(b, "v", json_integer(1));
    json_object_set_new(b, "cmd", json_string(cmd));
    return b;
}

const char *String(json_t *object, const char *key)
{
    // Jansson returns none for a missing object, a missing key or a value that is not a string, so
    // callers need one check for all three. The text belongs to the object and dies with it.
    return json_string_value(json_object_get(object, key));
}

// ---- tables ------------------------------------------------------------------------------------

// A full table never refuses new work: a free slot, else the one whose key
// (a time of last use) is oldest.
template <typename Slot, size_t N, typename Key>
Slot *FreeOrOldest(Slot (&table)[N], Key key)
{
    // The returned slot may still hold another item, so the caller must clear it before filling
    // it. On equal keys the earlier slot wins.
    Slot *oldest = &table[0];
    for (Slot &slot : table) {
        if (!slot.used)
            return &slot;
        if (key(slot) < key(*oldest))
            oldest = &slot;
    }
    return oldest;
}

// The slot of an address (sends and sources), made when there is none;
// *made tells which.
template <typename Slot, size_t N, typename Key>
Slot *AddressSlot(Slot (&table)[N], const char *address, const uuid &device, Key key, bool *made)
{
    *made = false;
    // Searching before allocating keeps one slot per address, so repeated calls for one point
    // cannot fill the table. The match is on the exact text, letter case included.
    for (Slot &slot : table)
        if (slot.used && std::strcmp(slot.address, address) == 0)
            return &slot;
    Slot *slot = FreeOrOldest(table, key);
    *slot = Slot{};
    slot->used = 1;
    uuid_Copy(&slot->device, &device);
    std::snprintf(slot->address, sizeof slot->address, "%s", address);
    *made = true;
    return slot;
}

RemotePointsEntry *FindEntry(RemotePoints *rp, const uint8_t *device)
{
    for (RemotePointsEntry &e : rp->entries)
        if (e.used && std::memcmp(e.device.data, device, 16) == 0)
            return &e;
    return nullptr;
}

void RemoveEntriesOf(RemotePoints *rp, const uint8_t *peer)
{
    for (RemotePointsEntry &e : rp->entries)
        if (e.used && std::memcmp(e.peer, peer, 16) == 0)
            e = RemotePointsEntry{};
}

// A known peer is never pushed out by a newcomer: a full table gives up the
// unauthenticated peer heard from longest ago, and refuses when every peer
// is authenticated.
RemotePointsPeer *FindOrAllocatePeer(RemotePoints *rp, const uint8_t *id)
{
    // The lookup comes first so that a known peer keeps its rate, hash and in-flight state.
    if (RemotePointsPeer *p = RemotePoints_FindPeer(id))
        return p;
    RemotePointsPeer *slot = nullptr;
    for (RemotePointsPeer &p : rp->peers)
        if (!p.used) {
            slot = &p;
            break;
        }
    if (!slot) {
        for (RemotePointsPeer &p : rp->peers)
            if (!p.authenticated && (!slot || p.lastHeard < slot->lastHeard))
                slot = &p;
        if (!slot)
            return nullptr;
        // Routes to the evicted peer go with it. This must run before the slot is cleared, because
        // it reads the id from the slot.
        RemoveEntriesOf(rp, slot->id);
    }
    *slot = RemotePointsPeer{};
    // Everything else starts at zero: not authenticated, no hash known, nothing in flight and no
    // sync pending.
    slot->used = 1;
    std::memcpy(slot->id, id, 16);
    return slot;
}

void ForgetPeer(RemotePoints *rp, RemotePointsPeer *p)
{
    // Must come before the reset, which wipes the id that the comparison reads.
    RemoveEntriesOf(rp, p->id);
    *p = RemotePointsPeer{};
}

RemotePointsQuery *FindQuery(RemotePoints *rp, const uint8_t *device)
{
    for (RemotePointsQuery &q : rp->queries)
        if (q.used && std::memcmp(q.device.data, device, 16) == 0)
            return &q;
    return nullptr;
}

// The query takes a rest after an unanswered (or unhelpful) attempt.
void BackOff(RemotePointsQuery *q, uint64_t now)
{
    // RemotePoints_Resolve has already counted the attempt. After the first the pause is 1000 ms
    // and after the second 2000 ms; the third starts the negative period instead, with the count
    // back at 0.
    q->inFlight = 0;
    if (q->attempts >= 3) {
        RP_LOG(VLOG_WRN, "RemotePoints: %s unresolved after %d queries, negative-cached for %llus", q->device.text, 3,
               (unsigned long long)(RemotePoints_NEGATIVE_MS / 1000));
        // While this time lies ahead, RemotePoints_Resolve reports the device as pending without
        // sending anything.
        q->negativeUntil = now + RemotePoints_NEGATIVE_MS;
        q->attempts = 0;
        q->nextRetry = 0;
    } else {
        q->nextRetry = now + 1000ull * q->attempts;
    }
}

// ---- signing ------------------------------------------------------------------------------------

// The unit's device key record, unlocked, or none.
ComPrivateKey *OwnKey(void)
{
    // The record is borrowed from the key store, so callers do not release it. None covers every
    // failure alike: no own id, no record, no private part, or a key that does not unlock.
    const ComValue *own = OwnId();
    if (!own)
        return nullptr;
    wComKeys_Entry entry{};
    if (wComKeys_AddKey(IdText(own->value.id).c_str(), 0, &entry) != 0 || !entry.privateKey ||
        !ComPrivateKey_SoftUnlock(entry.privateKey))
        return nullptr;
    return entry.privateKey;
}

int Send(RemotePoints *rp, ComMessage *m, uint64_t timeout, int sign)
{
    // Without a device key a message meant to be signed still goes out, unsigned; the receiving
    // OnSet drops an unsigned "set".
    ComPrivateKey *key = sign ? OwnKey() : nullptr;
    const int r = key ? wComSession_SendSignedMessage(rp->session, key, m, timeout, 1, RemotePoints_MessageEvent, rp)
                      : wComSession_SendMessage(rp->session, m, timeout, 1, RemotePoints_MessageEvent, rp);
    // A message that was not accepted is destroyed here, so callers must not touch it after this
    // function returns, whatever the result.
    if (r != 0)
        wComSession_DestroyMessage(rp->session, m);
    return r;
}

// Answers a request with the reply object as a message of its own, signed.
// Without a device key the answer goes out through the session (unsigned).
void AnswerSigned(RemotePoints *rp, ComMessage *request, json_t *data, json_t **reply, uint64_t now)
{
    // Takes over the data object on every path: it is handed to the reply, released, or placed
    // inside the answer.
    ComPrivateKey *key = OwnKey();
    if (!key) {
        *reply = data;
        return;
    }
    // One window is shared by all requesters, because it limits the signing work of this unit and
    // not the traffic of one peer.
    if (rp->signCount == 0 || now - rp->signWindowStart >= RemotePoints_RATE_WINDOW_MS) {
        rp->signWindowStart = now;
        rp->signCount = 0;
    }
    if (rp->signCount >= RemotePoints_SIGNED_ANSWERS) {
        // Over the limit nothing is answered at all. The asker sees an unanswered request and
        // tries again after its own pause.
        json_decref(data);
        return;
    }
    rp->signCount++;
    json_t *answer = json_object();
    json_object_set_new(answer, "code", json_integer(0));
    // Jansson releases the value even when the target object is none, so the data does not leak if
    // the answer could not be made.
    json_object_set_new(answer, "data", data);
    ComMessage *response = nullptr;
    const int r = answer ? wComSession_CreateReponseJSONMessage(rp->session, answer, request, &response) : -1;
    json_decref(answer);
    if (r != 0 || !response)
        return;
    // No callback is given, so answers never reach RemotePoints_MessageEvent and do not count as
    // in flight for any peer.
    if (wComSession_SendSignedMessage(rp->session, key, response, 2000, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(rp->session, response);
}

// ---- receiving ------------------------------------------------------------------------------------

// The incoming limit: 64 a second per peer, and 64 a second shared by all
// senders that are not in the peer table.
bool WithinRate(RemotePoints *rp, const uint8_t *sender, uint64_t now)
{
    RemotePointsPeer *p = RemotePoints_FindPeer(sender);
    // The references pick whose counters are used. Senders outside the table share one pair, so a
    // crowd of unknown ids gets one allowance together and not one each.
    uint64_t &start = p ? p->rateStart : rp->strangerWindowStart;
    uint16_t &count = p ? p->rateCount : rp->strangerCount;
    // A fixed window that opens with its first message. With the limit at 64, the 65th message
    // inside the same window is refused, and refused messages do not prolong the window.
    if (count == 0 || now - start >= RemotePoints_RATE_WINDOW_MS) {
        start = now;
        count = 0;
    }
    if (count >= RemotePoints_RATE_LIMIT)
        return false;
    count++;
    return true;
}

// Takes in a peer's device list from a signed "resolved".
void TakeInList(RemotePoints *rp, const uint8_t *peerId, json_t *data, uint64_t now)
{
    // The caller must have authenticated the sender already; this function trusts the list and
    // only checks the form of each id.
    RemotePointsPeer *p = FindOrAllocatePeer(rp, peerId);
    if (!p) {
        VLOG_LIMITED(VLOG_WRN, s_Tag, "RemotePoints: no peer slot for %s, its device list is not taken",
                     IdText(peerId).c_str());
        return;
    }
    // From here on the peer can no longer be evicted by FindOrAllocatePeer; only expiry or
    // RemotePoints_Invalidate removes it.
    p->authenticated = 1;
    // Mark and sweep: the peer's current entries are marked, listed ones are rewritten without the
    // mark, and what is still marked at the end is dropped. If the peer had A and B and now lists
    // A and C, A is renewed, C is added and B goes. A missing or empty list drops them all.
    for (RemotePointsEntry &e : rp->entries)
        e.mark = e.used && std::memcmp(e.peer, peerId, 16) == 0;
    size_t i;
    json_t *item;
    json_array_foreach(json_object_get(data, "ids"), i, item) {
        const char *text = json_string_value(item);
        uuid device;
        // A device that exists on this unit is never routed to a peer, whatever the peer lists.
        // Malformed ids are skipped one by one and do not spoil the rest.
        if (!text || std::strlen(text) != 36 || uuid_Parse(&device, text) != 0 || IsLocalDevice(device.text))
            continue;
        // An entry that belongs to another peer is taken over, so the latest signed list decides
        // where a device lives.
        RemotePointsEntry *e = FindEntry(rp, device.data);
        if (!e)
            e = FreeOrOldest(rp->entries, [](const RemotePointsEntry &x) { return x.lastSeen; });
        *e = RemotePointsEntry{};
        e->used = 1;
        uuid_Copy(&e->device, &device);
        std::memcpy(e->peer, peerId, 16);
        e->lastSeen = now;
        // The device is found, so its query, with any pause or negative period, is cleared.
        // Callers holding a pointer to a query must therefore not rely on its content after this
        // function.
        if (RemotePointsQuery *q = FindQuery(rp, device.data))
            *q = RemotePointsQuery{};
    }
    for (RemotePointsEntry &e : rp->entries)
        if (e.used && e.mark)
            e = RemotePointsEntry{};
    p->lastHeard = now;
    const char *hash = String(data, "hash");
    if (hash && *hash) {
        // Keeping the hash that came with the list lets OnAnnounce skip a new sync for as long as
        // the peer announces the same value.
        p->hash = (uint32_t)std::strtoul(hash, nullptr, 16);
        p->hashKnown = 1;
    }
}

void StartSync(RemotePointsPeer *p, uint64_t now)
{
    uint16_t id = 0;
    // Without an "id" the peer is asked for its list as such. The shared send releases the body on
    // failure too, so nothing is left to free here.
    if (RemotePoints_SendBody(p->id, ComMessage_Type_Request, Body("resolve"), 5000, 0, &id) != 0) {
        p->nextSync = now + RemotePoints_SYNC_BACKOFF_MS;
        return;
    }
    p->syncInFlight = 1;
    p->syncMessage = id;
    // Balanced by the REMOVED event in RemotePoints_MessageEvent, which lowers the count again.
    p->inFlight++;
    p->lastSend = now;
}

void OnAnnounce(RemotePoints *rp, const uint8_t *sender, json_t *body, uint64_t now)
{
    // An announcement adds no devices. It keeps known entries alive and may trigger a sync, whose
    // signed answer is what changes the table.
    RemotePointsPeer *p = FindOrAllocatePeer(rp, sender);
    if (!p)
        return;
    p->lastHeard = now;
    for (RemotePointsEntry &e : rp->entries)
        if (e.used && std::memcmp(e.peer, sender, 16) == 0)
            e.lastSeen = now;
    const char *hash = String(body, "hash");
    const uint32_t value = hash ? (uint32_t)std::strtoul(hash, nullptr, 16) : 0;
    // An equal hash means the list held here is current. Without a hash, or before the first list
    // was taken in, the sync goes ahead.
    if (hash && p->hashKnown && value == p->hash)
        return;
    // One sync at a time per peer, and none before the pause after a failed one has passed.
    if (!p->syncInFlight && Due(now, p->nextSync))
        StartSync(p, now);
}

json_t *ResolvedData(const char *askedId)
{
    json_t *data = Body("resolved");
    if (!data)
        return nullptr;
    // The asked id is only echoed; the list is complete either way, so one answer also settles
    // other devices of this unit.
    if (askedId)
        json_object_set_new(data, "id", json_string(askedId));
    json_t *ids = json_array();
    uint32_t count = 0;
    if (g_VirtualManager)
        for (LinkedListNode *n = g_VirtualManager->devices.first; n; n = n->next) {
            json_array_append_new(ids, json_string(((VirtualDevice *)n->item)->id.text));
            count++;
        }
    json_object_set_new(data, "ids", ids);
    // Eight hexadecimal digits and the terminator; the receiver reads the text back in base 16.
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", (unsigned)VirtualManager_GetHash());
    json_object_set_new(data, "hash", json_string(hash));
    json_object_set_new(data, "count", json_integer(count));
    return data;
}

void OnSet(RemotePoints *rp, ComMessage *message, json_t *body, uint64_t now)
{
    const char *dst = String(body, "dst");
    json_t *value = json_object_get(body, "value");
    if (!dst || !value)
        return;
    // Looked up before the signature is checked, so a "set" for a point this unit does not have
    // costs no key work and no log line.
    VirtualPoint *point = LocalPoint(dst);
    if (!point)
        return;
    const std::string sender = IdText(message->src.value.id);
    if (!RemotePoints_IsAuthenticated(message)) {
        VLOG_LIMITED(VLOG_WRN, s_Tag, "RemotePoints: set from %s for %s is not signed by a device, dropped",
                     sender.c_str(), dst);
        return;
    }
    ComValue v{};
    if (!ParseValue(json_string_value(value), &v)) {
        // The log has its own interval for the whole module; zero means nothing was logged yet.
        // The value is dropped whether or not a line is written.
        if (rp->badValueLogTime == 0 || now - rp->badValueLogTime >= RemotePoints_BAD_VALUE_LOG_MS) {
            rp->badValueLogTime = now;
            RP_LOG(VLOG_WRN, "RemotePoints: set from %s: bad value for %s, dropped", sender.c_str(), dst);
        }
        return;
    }
    (void)VirtualPoint_ReceivedValue(point, &v);
}

json_t *OnGet(json_t *body)
{
    // Each failure returns none, which leaves the request without a reply; the asker's source then
    // ages until it is stale.
    const char *src = String(body, "src");
    VirtualPoint *point = src ? LocalPoint(src) : nullptr;
    if (!point)
        return nullptr;
    ComValue v{};
    if (VirtualPoint_PeekValue(point, &v) != 0)
        return nullptr;
    const std::string text = ComValue_ToString(&v);
    // The receiver refuses longer texts in ParseValue, so such a value is not sent.
    if (text.size() > RemotePoints_VALUE_TEXT)
        return nullptr;
    json_t *answer = Body("value");
    if (!answer)
        return nullptr;
    // The asker matches the answer by message id, and OnValueAnswer does not read this field.
    json_object_set_new(answer, "src",
                        json_string(RemotePoints_LabEvilEcho() ? "ffffffff-ffff-4fff-8fff-ffffffffffff.X" : src));
    json_object_set_new(answer, "value", json_string(text.c_str()));
    return answer;
}

// ---- answers to the module's own requests ------------------------------------------------------

// The answer's "data", after the signature prefix (when there is one) is
// checked; the caller releases it.
json_t *AnswerData(RemotePoints *rp, ComMessage *answer, json_t **whole)
{
    *whole = nullptr;
    // The signature comes before the JSON text, so it must be taken off before the body is read.
    // If that fails, *whole stays none.
    if (answer->cryptography.RSA_Signed && !answer->cryptography.RSA_Validated &&
        wComSession_Signed_ReceiveSignature(rp->session, answer, false) != 0)
        return nullptr;
    *whole = ComMessage_ReadJSON(answer);
    // The result is borrowed from *whole. The caller releases *whole, not the data, and must do so
    // only after its last use of the data.
    json_t *data = json_object_get(*whole, "data");
    return json_is_object(data) ? data : nullptr;
}

void OnValueAnswer(RemotePointsSource *s, json_t *data, uint64_t now)
{
    ComValue v{};
    const char *cmd = String(data, "cmd");
    // An answer that cannot be used leaves the previous value and its time alone, so that value
    // simply ages.
    if (!cmd || std::strcmp(cmd, "value") != 0 || !ParseValue(String(data, "value"), &v))
        return;
    s->value = v;
    s->hasValue = 1;
    // Freshness counts from arrival here, not from when the peer measured. Clearing the stale mark
    // also lets a later gap be reported again.
    s->valueAt = now;
    s->stale = 0;
}

// A signed "resolved" from the unit that answered; true when it was taken in.
bool OnResolvedAnswer(RemotePoints *rp, ComMessage *answer, json_t *data, uint64_t now)
{
    const char *cmd = String(data, "cmd");
    if (!cmd || std::strcmp(cmd, "resolved") != 0 || !IsUuidValue(answer->src))
        return false;
    // An unsigned list reports false, so a sync stays in flight until its message is removed and
    // then pauses, as if it had not been answered.
    if (!RemotePoints_IsAuthenticated(answer)) {
        VLOG_LIMITED(VLOG_WRN, s_Tag, "RemotePoints: device list from %s is not signed by a device, ignored",
                     IdText(answer->src.value.id).c_str());
        return false;
    }
    TakeInList(rp, answer->src.value.id, data, now);
    return true;
}

// ---- the pump -----------------------------------------------------------------------------------

bool PeerReady(const RemotePointsPeer *p, uint64_t now)
{
    // Sends, gets and syncs share these two counters. A last send time of zero means nothing was
    // sent yet, so no gap applies.
    return p->inFlight < RemotePoints_PEER_IN_FLIGHT && (p->lastSend == 0 || now - p->lastSend >= RemotePoints_PEER_GAP_MS);
}

void PumpSends(RemotePoints *rp, uint64_t now)
{
    for (RemotePointsSend &s : rp->sends) {
        if (!s.used)
            continue;
        uint8_t peerId[16];
        const int r = RemotePoints_Resolve(s.device.text, peerId);
        // 1 means the query is still open: the value stays queued for a later turn. A negative
        // result cannot improve by waiting, so the slot is freed.
        if (r == 1)
            continue;
        if (r < 0) {
            s = RemotePointsSend{};
            continue;
        }
        RemotePointsPeer *p = FindOrAllocatePeer(rp, peerId);
        // A busy peer only delays its own sends; the loop goes on to slots for other peers.
        if (!p || !PeerReady(p, now))
            continue;
        json_t *body = Body("set");
        if (!body)
            return;
        json_object_set_new(body, "dst", json_string(s.address));
        json_object_set_new(body, "value", json_string(s.value));
        // On failure the slot is kept and tried again on the next turn.
        if (RemotePoints_SendBody(peerId, ComMessage_Type_UnAck, body, 0, 1, nullptr) != 0)
            continue;
        p->inFlight++;
        p->lastSend = now;
        // The slot is freed once the session accepts the message. Delivery is not tracked for
        // sends, but the peer's in-flight count stays raised until the REMOVED event.
        s = RemotePointsSend{};
    }
}

void PumpGets(RemotePoints *rp, uint64_t now)
{
    for (RemotePointsSource &s : rp->sources) {
        // One get at a time per source. The interval runs from the last get that was really sent,
        // so a failed send can be retried on the next turn.
        if (!s.used || s.getInFlight || (s.lastGet != 0 && now - s.lastGet < RemotePoints_GET_EVERY_MS))
            continue;
        // Only for a point that still pulls: a source nobody asks for goes
        // stale and is freed instead of being kept fresh to no end.
        if (now - s.lastUsed > RemotePoints_GET_EVERY_MS)
            continue;
        uint8_t peerId[16];
        // Pending and failed lookups are both skipped; calling again on each turn is also what
        // drives the query's retries.
        if (RemotePoints_Resolve(s.device.text, peerId) != 0)
            continue;
        RemotePointsPeer *p = FindOrAllocatePeer(rp, peerId);
        if (!p || !PeerReady(p, now))
            continue;
        json_t *body = Body("get");
        if (!body)
            return;
        json_object_set_new(body, "src", json_string(s.address));
        uint16_t id = 0;
        if (RemotePoints_SendBody(peerId, ComMessage_Type_Request, body, 1500, 0, &id) != 0)
            continue;
        s.getInFlight = 1;
        s.getMessage = id;
        s.lastGet = now;
        p->inFlight++;
        p->lastSend = now;
    }
}

// ---- announcing and housekeeping -----------------------------------------------------------------

void Announce(RemotePoints *rp, uint64_t now)
{
    // Zero means not scheduled yet, so the first announcement comes about two seconds after the
    // first work step.
    if (rp->nextAnnounce == 0)
        rp->nextAnnounce = now + 2000;
    if (rp->localChange) {
        rp->localChange = 0;
        // A change only ever brings the announcement forward. At now 10000 a plan for 60000 moves
        // to 11000, while a second change at 10500 leaves it there, since 11500 would be later. A
        // burst of changes thus cannot keep postponing it.
        if ((int64_t)(rp->nextAnnounce - (now + 1000)) > 0)
            rp->nextAnnounce = now + 1000;
    }
    if (!Due(now, rp->nextAnnounce))
        return;
    json_t *body = Body("announce");
    if (body) {
        char hash[9];
        std::snprintf(hash, sizeof hash, "%08x", (unsigned)VirtualManager_GetHash());
        json_object_set_new(body, "hash", json_string(hash));
        json_object_set_new(body, "count", json_integer(g_VirtualManager ? g_VirtualManager->devices.count : 0));
    }
    // The random part, up to about ten seconds, keeps units that started together from announcing
    // in step. A failed attempt is repeated after five seconds.
    if (body && RemotePoints_SendBody(nullptr, ComMessage_Type_UnAck, body, 0, 0, nullptr) == 0)
        rp->nextAnnounce = now + RemotePoints_ANNOUNCE_MS + getRandomUInt16(0, 9999);
    else
        rp->nextAnnounce = now + 5000;
}

void Housekeeping(RemotePoints *rp, uint64_t now)
{
    for (RemotePointsPeer &p : rp->peers)
        if (p.used && now - p.lastHeard > RemotePoints_PEER_EXPIRY_MS)
            ForgetPeer(rp, &p);
    // Needed besides the peer pass, because an entry can go unconfirmed while its peer is still
    // heard from.
    for (RemotePointsEntry &e : rp->entries)
        if (e.used && now - e.lastSeen > RemotePoints_PEER_EXPIRY_MS)
            e = RemotePointsEntry{};
    for (RemotePointsSource &s : rp->sources) {
        if (!s.used)
            continue;
        // The stale mark makes the warning appear once per gap and not on each housekeeping pass.
        if (s.hasValue && !s.stale && now - s.valueAt > RemotePoints_FRESH_MS) {
            s.stale = 1;
            RP_LOG(VLOG_WRN,
                   "RemotePoints: source %s stale (no value for %llus), points hold their last committed value",
                   s.address, (unsigned long long)((now - s.valueAt) / 1000));
        }
        // A value that came after the last use is first told stale, so a
        // source its point let go of always says so once.
        if (now - s.lastUsed > RemotePoints_FRESH_MS && (!s.hasValue || s.stale))
            s = RemotePointsSource{};
    }
    // A query in its negative period is kept even when idle, because freeing it would forget that
    // period and let the next lookup ask at once.
    for (RemotePointsQuery &q : rp->queries)
        if (q.used && !q.inFlight && now - q.lastUsed > RemotePoints_QUERY_IDLE_MS &&
            (q.negativeUntil == 0 || Due(now, q.negativeUntil)))
            q = RemotePointsQuery{};
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------

void RemotePoints_Install(void)
{
    // Only fills the manager's table of calls; the module object itself is made in
    // RemotePoints_Initialize.
    g_VirtualManager_RemotePoints.initialize = RemotePoints_Initialize;
    g_VirtualManager_RemotePoints.dispose = RemotePoints_Dispose;
    g_VirtualManager_RemotePoints.work = RemotePoints_Work;
    g_VirtualManager_RemotePoints.send = RemotePoints_Send;
    g_VirtualManager_RemotePoints.getCached = RemotePoints_GetCached;
    g_VirtualManager_RemotePoints.notifyLocalChange = RemotePoints_NotifyLocalChange;
}

int RemotePoints_Initialize(wComSession *session)
{
    if (!session)
        return -1;
    // A second call starts afresh: the old object is freed and its callbacks are removed before
    // the new one is made.
    RemotePoints_Dispose();
    // Zeroed memory is the valid starting state: every slot is unused, and the times that treat
    // zero as "never" or "not scheduled" start that way.
    RemotePoints *rp = (RemotePoints *)WAllocator_Calloc(sizeof(RemotePoints));
    if (!rp) {
        RP_LOG(VLOG_ERR, "RemotePoints: out of memory (%u bytes), module disabled", (unsigned)sizeof(RemotePoints));
        return -2;
    }
    rp->session = session;
    rp->test.resolveResult = -1000;
    // The session hands this pointer back with each message, and the receivers compare it with
    // g_RemotePoints before using anything.
    session->upper.user = rp;
    session->upper.JSONMessageReceived = RemotePoints_JSON_Received;
    g_RemotePoints = rp;
    return 0;
}

void RemotePoints_Dispose(void)
{
    RemotePoints *rp = g_RemotePoints;
    if (!rp)
        return;
    RemotePoints_LabDispose();
    if (rp->session) {
        // Must happen before the object is freed, since messages still under way carry a pointer
        // to it.
        wComSession_RemoveCallbacks(rp->session, rp);
        // Cleared only while the session still points at this object, so a handler installed by
        // someone else since then stays in place.
        if (rp->session->upper.user == rp) {
            rp->session->upper.JSONMessageReceived = nullptr;
            rp->session->upper.user = nullptr;
        }
    }
    g_RemotePoints = nullptr;
    WAllocator_Free(rp);
}

// ---- work and the manager's calls ----------------------------------------------------------

void RemotePoints_Work(uint64_t now)
{
    RemotePoints *rp = g_RemotePoints;
    if (!rp)
        return;
    Announce(rp, now);
    // Sends run before gets, so when a peer has room for just one more message, a waiting write
    // takes it ahead of a read.
    PumpSends(rp, now);
    PumpGets(rp, now);
    const bool perSecond = rp->nextHousekeeping == 0 || Due(now, rp->nextHousekeeping);
    if (perSecond) {
        rp->nextHousekeeping = now + 1000;
        Housekeeping(rp, now);
    }
    RemotePoints_LabWork(now, perSecond);
}

int RemotePoints_Send(const char *address, const ComValue *value)
{
    // A result of 0 means the value was accepted, not that it arrived; resolving and sending may
    // take later turns.
    if (!address || !value)
        return -1;
    RemotePoints *rp = g_RemotePoints;
    if (!rp)
        return -2;
    uuid device;
    const char *point = nullptr;
    if (VirtualManager_ParseDestination("RemotePoints_Send", address, &device, &point) != 0)
        return -3;
    if (!*point || std::strlen(address) > RemotePoints_ADDRESS_TEXT) {
        VLOG(VLOG_ERR, "VirtualManager",
             "%s: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"%s\"",
             "RemotePoints_Send", address);
        return -3;
    }
    const std::string text = ComValue_ToString(value);
    // Longer than any receiver accepts, so nothing is queued, yet the call still returns 0.
    if (text.size() > RemotePoints_VALUE_TEXT)
        return 0;
    const uint64_t now = SystemMonotonicMS(nullptr);
    bool made = false;
    // A value still waiting for the same address is overwritten, so only the newest one goes out.
    // The queue time stays that of the first, which keeps the slot's age honest when a full table
    // has to give one up.
    RemotePointsSend *slot =
        AddressSlot(rp->sends, address, device, [](const RemotePointsSend &x) { return x.queuedAt; }, &made);
    if (made)
        slot->queuedAt = now;
    std::snprintf(slot->value, sizeof slot->value, "%s", text.c_str());
    // Tried at once, so a value for a known and idle peer does not wait for the next manager turn.
    PumpSends(rp, now);
    return 0;
}

int RemotePoints_GetCached(const char *address, ComValue *out)
{
    if (!address || !out)
        return -1;
    RemotePoints *rp = g_RemotePoints;
    uuid device;
    // The address is checked before the module, so a malformed one gives -2 even when the module
    // is not running.
    if (!SplitAddress(address, &device, nullptr))
        return -2;
    if (!rp)
        return -100;
    const uint64_t now = SystemMonotonicMS(nullptr);
    bool made = false;
    // Asking is what registers the source. The first call returns -100, a later PumpGets fetches
    // the value, and further calls keep the source in use.
    RemotePointsSource *slot =
        AddressSlot(rp->sources, address, device, [](const RemotePointsSource &x) { return x.lastUsed; }, &made);
    slot->lastUsed = now;
    // Too old a value is withheld here even before housekeeping has marked it stale.
    if (!slot->hasValue || now - slot->valueAt >= RemotePoints_FRESH_MS)
        return -100;
    *out = slot->value;
    return 0;
}

int RemotePoints_Resolve(const char *deviceUuid, uint8_t *peer)
{
    if (!deviceUuid)
        return -1;
    RemotePoints *rp = g_RemotePoints;
    if (!rp)
        return -2;
    uuid device;
    if (std::strlen(deviceUuid) != 36 || uuid_Parse(&device, deviceUuid) != 0)
        return -3;
    // 0 with the peer when known, 1 while pending or resting, negative when the lookup cannot be
    // made at all.
    if (RemotePointsEntry *e = FindEntry(rp, device.data)) {
        if (peer)
            std::memcpy(peer, e->peer, 16);
        return 0;
    }
    const uint64_t now = SystemMonotonicMS(nullptr);
    RemotePointsQuery *q = FindQuery(rp, device.data);
    if (!q) {
        q = FreeOrOldest(rp->queries, [](const RemotePointsQuery &x) { return x.lastUsed; });
        // With a full table whose oldest query is still awaiting its answer, nothing is replaced;
        // the caller gets "pending" and can ask again.
        if (q->used && q->inFlight)
            return 1;
        *q = RemotePointsQuery{};
        q->used = 1;
        uuid_Copy(&q->device, &device);
    }
    // Updated on each lookup, also during a pause, so housekeeping does not free a query that is
    // still wanted.
    q->lastUsed = now;
    if (q->negativeUntil != 0) {
        if (!Due(now, q->negativeUntil))
            return 1;
        // The negative period is over, so the device gets a full new round of attempts.
        q->negativeUntil = 0;
        q->attempts = 0;
        q->nextRetry = 0;
    }
    if (q->inFlight || (q->nextRetry != 0 && !Due(now, q->nextRetry)))
        return 1;
    json_t *body = Body("resolve");
    if (body)
        json_object_set_new(body, "id", json_string(device.text));
    uint16_t id = 0;
    // Sent without a destination, since the host is not known. A unit that does not have the
    // device stays silent, so answers come from those that do.
    if (body && RemotePoints_SendBody(nullptr, ComMessage_Type_Request, body, 3000, 0, &id) == 0) {
        q->inFlight = 1;
        q->message = id;
        q->attempts++;
    } else {
        // A query that never left does not count as an attempt and so brings the negative period
        // no closer.
        q->nextRetry = now + 1000;
    }
    return 1;
}

void RemotePoints_NotifyLocalChange(void)
{
    // Only leaves a note; Announce picks it up in the next work step, so many changes in one turn
    // cost one announcement.
    if (g_RemotePoints)
        g_RemotePoints->localChange = 1;
}

void RemotePoints_Invalidate(const uint8_t *peer)
{
    if (!g_RemotePoints || !peer)
        return;
    if (RemotePointsPeer *p = RemotePoints_FindPeer(peer))
        ForgetPeer(g_RemotePoints, p);
    else
        RemoveEntriesOf(g_RemotePoints, peer);
}

// ---- receiving ------------------------------------------------------------------------------------

int RemotePoints_JSON_Received(void *user, ComMessage *message, json_t *body, json_t **reply, uint64_t now)
{
    RemotePoints *rp = g_RemotePoints;
    if (!rp || user != rp || !message)
        return 0;
    if (message->method.type != ComValue_Type_STRING || std::strcmp(message->method.value.string, s_Method) != 0)
        return 0;
    // 1. The unit's own messages come back from the network.
    const ComValue *own = OwnId();
    if (own && ComValue_Compare(&message->src, own) == 0)
        return 0;
    // 2. Only units of this network, speaking a version this unit knows.
    const wComDevice *device = rp->session->device;
    if (!IsUuidValue(message->src) || !device || !IsUuidValue(device->networkID) ||
        ComValue_Compare(&message->network, &device->networkID) != 0 || !json_is_object(body))
        return 0;
    // A missing version is accepted; one that is present must be the integer 0 or 1.
    json_t *version = json_object_get(body, "v");
    if (version && (!json_is_integer(version) || json_integer_value(version) < 0 || json_integer_value(version) > 1))
        return 0;
    // 3. The incoming limit.
    const uint8_t *sender = message->src.value.id;
    // Counted before the command is read, so unknown and malformed commands use up the allowance
    // too.
    if (!WithinRate(rp, sender, now))
        return 0;
    // 4. The command.
    const char *cmd = String(body, "cmd");
    if (!cmd)
        return 0;
    const bool request = message->type == ComMessage_Type_Request;
    if (std::strcmp(cmd, "ping") == 0) {
        if (request) {
            json_t *pong = Body("pong");
            json_object_set_new(pong, "id", json_string(own ? IdText(own->value.id).c_str() : ""));
            *reply = pong;
        }
    } else if (std::strcmp(cmd, "set") == 0) {
        OnSet(rp, message, body, now);
    } else if (std::strcmp(cmd, "get") == 0) {
        if (request)
            *reply = OnGet(body);
    } else if (std::strcmp(cmd, "announce") == 0) {
        OnAnnounce(rp, sender, body, now);
    } else if (std::strcmp(cmd, "resolve") == 0) {
        json_t *idValue = json_object_get(body, "id");
        const char *id = json_string_value(idValue);
        // A missing or empty id asks for the list as such. An id of another type, or of a device
        // not on this unit, gets no answer, which is what keeps a query sent to everyone from
        // being answered by everyone.
        if (idValue && (!id || (*id && !IsLocalDevice(id))))
            return 0;
        if (request)
            AnswerSigned(rp, message, ResolvedData(id && *id ? id : nullptr), reply, now);
    }
    return 0;
}

int RemotePoints_MessageEvent(void *user, uint32_t event, ComMessage *message, ComMessage *answer, uint64_t now)
{
    RemotePoints *rp = g_RemotePoints;
    if (!rp || user != rp || !message)
        return 0;
    const uint16_t id = message->id.value.ui16;
    // The peer is the unit the message was sent to. Queries sent without a destination have none,
    // so the peer branches below do not apply to them.
    RemotePointsPeer *peer = IsUuidValue(message->dst) ? RemotePoints_FindPeer(message->dst.value.id) : nullptr;

    if (event == ComMessage_Event_RESPONSE && answer) {
        // Handled on its own, before the body is read, because the test code takes the raw answer.
        if (rp->test.pingInFlight && rp->test.pingMessage == id) {
            rp->test.pingInFlight = 0;
            RemotePoints_LabPingEvent(event, answer);
            return 0;
        }
        json_t *whole = nullptr;
        json_t *data = AnswerData(rp, answer, &whole);
        int result = 0;
        if (data) {
            // Message id and answering unit must both match, so a value counts only when it comes
            // from the unit that was asked.
            for (RemotePointsSource &s : rp->sources)
                if (s.used && s.getInFlight && s.getMessage == id && peer &&
                    ComValue_Compare(&answer->src, &message->dst) == 0)
                    OnValueAnswer(&s, data, now);
            if (peer && peer->syncInFlight && peer->syncMessage == id &&
                ComValue_Compare(&answer->src, &message->dst) == 0 && OnResolvedAnswer(rp, answer, data, now)) {
                peer = RemotePoints_FindPeer(message->dst.value.id);
                // Clearing the flag on success also keeps the later REMOVED event from imposing
                // the pause meant for unanswered syncs.
                if (peer)
                    peer->syncInFlight = 0;
            }
            for (RemotePointsQuery &q : rp->queries) {
                if (!q.used || !q.inFlight || q.message != id)
                    continue;
                // Copied first, because taking in the list clears the query slot of each device it
                // finds.
                uuid asked;
                q.inFlight = 0;
                uuid_Copy(&asked, &q.device);
                (void)OnResolvedAnswer(rp, answer, data, now);
                // The table decides, not the answer itself: a signed list that lacks the asked
                // device leaves no entry, so the query backs off like an unanswered one.
                if (FindEntry(rp, asked.data))
                    result = 1;  // this query has what it wanted
                else if (RemotePointsQuery *still = FindQuery(rp, asked.data))
                    BackOff(still, now);
                break;
            }
        }
        json_decref(whole);
        return result;
    }
    if (event == ComMessage_Event_REMOVED) {
        // This is where each counted message gives its place back. The check against zero matters
        // because the slot may have been cleared and reused while the message was under way.
        if (peer && peer->inFlight > 0)
            peer->inFlight--;
        if (peer && peer->syncInFlight && peer->syncMessage == id) {
            peer->syncInFlight = 0;
            peer->nextSync = now + RemotePoints_SYNC_BACKOFF_MS;
        }
        // Cleared here for answered and unanswered gets alike, so the next get waits until the
        // previous message is gone.
        for (RemotePointsSource &s : rp->sources)
            if (s.used && s.getInFlight && s.getMessage == id)
                s.getInFlight = 0;
        // A query that was answered is no longer in flight, so only unanswered ones reach this
        // pause.
        for (RemotePointsQuery &q : rp->queries)
            if (q.used && q.inFlight && q.message == id)
                BackOff(&q, now);
        if (rp->test.pingInFlight && rp->test.pingMessage == id) {
            rp->test.pingInFlight = 0;
            RemotePoints_LabPingEvent(event, nullptr);
        }
    }
    return 0;
}

// ---- queries and the shared send ----------------------------------------------------------

int RemotePoints_IsAuthenticated(const ComMessage *message)
{
    // A valid signature is not enough: the signer must also be the unit named as source, or one
    // unit could speak for another.
    if (!message || !message->cryptography.RSA_Validated || !IsUuidValue(message->src) ||
        std::memcmp(message->cryptography.signer, message->src.value.id, 16) != 0)
        return 0;
    // The key that verified the signature must be a device certificate of
    // the master's, for this very sender.
    wComKeys_Entry entry{};
    if (wComKeys_AddKey(IdText(message->src.value.id).c_str(), 1, &entry) != 0 || !entry.publicKey ||
        std::memcmp(entry.publicKey->id.data, message->src.value.id, 16) != 0)
        return 0;
    return OwnerTrust_VerifyDeviceCert(entry.publicKey) == 0 ? 1 : 0;
}

RemotePointsPeer *RemotePoints_FindPeer(const uint8_t *id)
{
    if (!g_RemotePoints || !id)
        return nullptr;
    // The result points into the table and holds only until that slot is cleared or given to
    // another peer.
    for (RemotePointsPeer &p : g_RemotePoints->peers)
        if (p.used && std::memcmp(p.id, id, 16) == 0)
            return &p;
    return nullptr;
}

int RemotePoints_SendBody(const uint8_t *peer, uint32_t type, json_t *body, uint64_t timeout, int sign,
                          uint16_t *messageId)
{
    RemotePoints *rp = g_RemotePoints;
    // Takes over the body on every path, so callers must not release or reuse it. Negative
    // results: -1 no body, -2 no module, -3 message not made, -4 not sent.
    if (!body)
        return -1;
    if (!rp) {
        json_decref(body);
        return -2;
    }
    ComValue dst{};
    if (peer)
        dst = UuidValue(peer);
    ComMessage *m = nullptr;
    const int r = wComSession_CreateJSONMessage(rp->session, peer ? &dst : nullptr, type, s_Method, body, &m);
    json_decref(body);
    if (r != 0 || !m)
        return -3;
    // Read before sending, because a failed send destroys the message. Callers keep this id to
    // match later events, and get it only on success.
    const uint16_t id = m->id.value.ui16;
    if (Send(rp, m, timeout, sign) != 0)
        return -4;
    if (messageId)
        *messageId = id;
    return 0;
}
