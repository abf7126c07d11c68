// Auth_ClientKey: a key entry's objects, its "GetKey" schedule and the checks
// a received public key must pass before it replaces the key file.

#include "Libs/Auth/Auth_ClientKey.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/wCom/wComTrust.h"

// Keeps one cached key pair current by polling the authentication server and filtering what comes
// back. Auth_ClientKey_Work decides when a request is due and sends what WriteRequest tells about
// the keys held, passing the entry itself as the callback's user pointer. The answer comes in
// through Auth_ClientKet_GetKey_Callback, and AcceptAnswer lets it reach the key file after a
// chain of refusals; a successful save is followed by a reload of the key objects. The callback
// path updates state, lastRequest and saveFailures, which the next Work run reads to time its
// request.
#define KEY_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

static const char *const s_Tag = "Auth_Client";


namespace {

// Key types of the certificates the checks look at.
constexpr uint8_t kKeyTypeDevice = 1;
constexpr uint8_t kKeyTypeShare = 4;
// Room for the public DER of a 2048-bit key (270 bytes) with margin.
constexpr uint32_t kMaterialMax = 512;

void DeviceId(uuid *out)
{
    ComID_ToUUID(&g_VeskCore.deviceId, out);
}

// Gives null when the client or either link to its protocol session is missing, which makes
// Auth_ClientKey_Dispose fall back to the encrypted session.
wComSession *ProtocolSession(const Auth_Client *client)
{
    return client && client->session ? client->session->session : nullptr;
}

// The RSA public material of a record (PKCS #1 DER); 0 when there is none.
uint32_t PublicMaterial(const ComPublicKey *key, uint8_t out[kMaterialMax])
{
    uint32_t n = 0;
    const ComKey *k = key ? ComPublicKey_GetKey(key) : nullptr;
    // A missing key and a failed export both end as length 0, which CompareMaterial takes as
    // nothing to compare.
    if (!k || ComKey_ToBytes(k, ComKey_Export_Public, out, kMaterialMax, &n) != 0)
        return 0;
    return n;
}

// 1 equal, 0 different, -1 not comparable (either side has no material).
int CompareMaterial(const ComPublicKey *a, const ComPublicKey *b)
{
    uint8_t ma[kMaterialMax], mb[kMaterialMax];
    const uint32_t na = PublicMaterial(a, ma);
    const uint32_t nb = PublicMaterial(b, mb);
    // Both callers test for the result 1, so -1 counts like a different key: AcceptOwnKey refuses,
    // and the owner certificate guard in AcceptAnswer stays in force.
    if (na == 0 || nb == 0)
        return -1;
    // The lengths are compared first, so memcmp runs only over bytes that were filled in both
    // buffers.
    return na == nb && std::memcmp(ma, mb, na) == 0 ? 1 : 0;
}

bool SameUuid(const uuid &a, const uuid &b)
{
    return uuid_Compare(a.data, b.data) == 0;
}

// Writes the body of "GetKey".
bool WriteRequest(const Auth_ClientKey *key, Buffer *b)
{
    const bool pubValid = ComPublicKey_IsValid(key->publicKey) == 1;
    const bool privValid = pubValid && ComPrivateKey_IsValid(key->privateKey) == 1;
    // 0 means no valid public key, 1 a valid pair, 2 a public key alone. A private key without a
    // valid public key is reported as 0, because privValid depends on pubValid.
    const uint8_t holding = !pubValid ? 0 : privValid ? 1 : 2;
    // The order of the fields is the wire format. The body is 18 bytes for holding 0 (1 + 16 + 1),
    // 36 for holding 2 (two flags and one digest more) and 52 for holding 1 (two digests).
    if (Buffer_AddUInt8(b, 2) != 0 || Buffer_AddBuffer(b, key->keyId.data, 16) != 0 ||
        Buffer_AddUInt8(b, holding) != 0)
        return false;
    if (holding == 0)
        return true;
    const ComPublicKey *pub = key->publicKey;
    const uint8_t isSigned = pub->isSigned ? 1 : 0;
    const uint8_t selfSigned = pub->isSigned && SameUuid(pub->signer, pub->id) ? 1 : 0;
    if (Buffer_AddUInt8(b, isSigned) != 0 || Buffer_AddUInt8(b, selfSigned) != 0)
        return false;
    uint8_t digest[16];
    // The private digest goes before the public one, so the receiver needs the holding byte to
    // know which digest it reads first.
    if (holding == 1) {
        ComPrivateKey_GetHash(key->privateKey, digest);
        if (Buffer_AddBuffer(b, digest, 16) != 0)
            return false;
    }
    ComPublicKey_GetHash(pub, digest);
    return Buffer_AddBuffer(b, digest, 16) == 0;
}

// Rule 7: the unit's own key comes back only as the master-signed copy of
// the very key on disk.
bool AcceptOwnKey(ComPublicKey *received)
{
    const char *id = received->id.text;
    // A self-signed copy proves only that its sender holds that same key, so it is turned away
    // before any file is opened.
    if (!received->isSigned || SameUuid(received->signer, received->id)) {
        KEY_LOG(VLOG_WRN, "GetKey: refusing own key %s — not masterkey-signed", id);
        return false;
    }
    uuid masterId;
    uuid_Clear(&masterId);
    (void)ComPublicKey_GetMasterUUID(&masterId);
    ComPublicKey master;
    const int loaded = ComPublicKey_Initialize(&master, masterId.text, 0);
    bool ok = false;
    // The loop runs once; break leads each refusal to the single exit below, where the master
    // record is released.
    do {
        if (loaded != 1 || !ComPublicKey_IsValid(&master)) {
            KEY_LOG(VLOG_ERR, "GetKey: master public key (%s) unavailable (%i) — refusing own key", masterId.text,
                    loaded);
            break;
        }
        // Both the return value and the verified flag of the record must agree. The signer id
        // alone is just a claim inside the received data.
        if (ComPublicKey_Verify(received, ComPublicKey_GetKey(&master)) != 0 || !received->verified) {
            KEY_LOG(VLOG_WRN, "GetKey: refusing own key %s — signature does not verify against the baked root", id);
            break;
        }
        ComPublicKey local;
        // The comparison needs the device key as it is on disk. Without a usable local key nothing
        // can show that the received one is the same, so the copy is refused.
        const int own = ComPublicKey_Initialize(&local, id, kKeyTypeDevice);
        if (own != 1 || !ComPublicKey_IsValid(&local)) {
            KEY_LOG(VLOG_WRN, "GetKey: refusing own key %s — no local key to compare against", id);
            if (own >= 0)
                ComPublicKey_Dispose(&local);
            break;
        }
        // Only the RSA material is compared, not the whole record, since the accepted copy may
        // differ from the local one in its signature.
        const int same = CompareMaterial(received, &local);
        ComPublicKey_Dispose(&local);
        if (same != 1) {
            KEY_LOG(VLOG_WRN,
                    "GetKey: REFUSING own key %s — the RSA material differs from the key on disk (key "
                    "substitution, or a stale server copy)",
                    id);
            break;
        }
        ok = true;
    } while (false);
    if (loaded >= 0)
        ComPublicKey_Dispose(&master);
    return ok;
}

// Opens the master record into *master (disposed by the caller when the
// result is not negative).
int OpenMaster(ComPublicKey *master, uuid *masterId)
{
    uuid_Clear(masterId);
    (void)ComPublicKey_GetMasterUUID(masterId);
    return ComPublicKey_Initialize(master, masterId->text, 0);
}

// true when the signature of the record verifies against the key.
bool VerifiesWith(ComPublicKey *record, const ComPublicKey *signer)
{
    // The signer must itself be a valid key before its material is used. Callers establish
    // separately that the signer is one they accept.
    return ComPublicKey_IsValid(signer) == 1 && ComPublicKey_Verify(record, ComPublicKey_GetKey(signer)) == 0 &&
           record->verified;
}

// A key of another party is stored only when an authority vouches for it:
// the master key, or the server's own key on file, which itself must carry
// the master's signature. The file of every id is also the key that signed
// messages of that id are checked against: a copy nobody vouches for (or
// one that only claims a signature) must not become it.
bool SignedByAnAuthority(ComPublicKey *received)
{
    // Unsigned and self-signed records leave here, so the code below deals only with a record that
    // names another id as its signer.
    if (!received->isSigned || SameUuid(received->signer, received->id))
        return false;
    ComPublicKey master;
    uuid masterId;
    const int loaded = OpenMaster(&master, &masterId);
    bool ok = false;
    if (loaded == 1 && ComPublicKey_IsValid(&master) == 1) {
        uuid serverId;
        // The claimed signer id merely selects which key to verify with; the result still depends
        // on the signature. A signer that is neither the master nor the configured server leaves
        // ok false.
        if (SameUuid(received->signer, masterId)) {
            ok = VerifiesWith(received, &master);
        } else if (uuid_Parse(&serverId, Auth_Client_CONFIG_SERVERID ? Auth_Client_CONFIG_SERVERID : "") == 0 &&
                   SameUuid(received->signer, serverId)) {
            ComPublicKey server;
            const int own = ComPublicKey_Initialize(&server, serverId.text, 0);
            // The chain is checked from the top down: the server record on file must name the
            // master as signer and verify against it, and only then may the server's key vouch for
            // the received record. A server file that was replaced by a self-signed one fails at
            // the second or third test.
            ok = own == 1 && server.isSigned && SameUuid(server.signer, masterId) &&
                 VerifiesWith(&server, &master) && VerifiesWith(received, &server);
            if (own >= 0)
                ComPublicKey_Dispose(&server);
        }
    }
    if (loaded >= 0)
        ComPublicKey_Dispose(&master);
    return ok;
}

// The acceptance rules of a received public key; on success it is saved and
// the entry reloads it.
void AcceptAnswer(Auth_ClientKey *key, ComMessage *answer)
{
    // The body is read front to back and each read moves the position, so the reads must keep this
    // order even where a value is not used.
    Buffer *b = &answer->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0)
        return;
    if (version != 1 && version != 2) {
        KEY_LOG(VLOG_ERR, "Received unknown response version! > %u", (unsigned)version);
        return;
    }
    // A code other than 0 means there is no key to take, and the entry stays as it was.
    int8_t code = 0;
    if (Buffer_ReadInt8(b, &code) != 0 || code != 0)
        return;

    // The private key is read only to get past it.
    uint8_t hasPrivate = 1;
    if (version == 2 && Buffer_ReadUInt8(b, &hasPrivate) != 0)
        return;
    if (hasPrivate) {
        ComPrivateKey *skipped = nullptr;
        if (ComPrivateKey_InitializePtr(nullptr, 0, &skipped) < 0 || !skipped)
            return;
        // The key has a layout of its own, so parsing it into a throwaway object is how the read
        // position gets to the public key. The object is released before the result is looked at,
        // so a parse error leaks nothing.
        const int r = ComPrivateKey_FromBuffer(skipped, b);
        ComPrivateKey_DisposePtr(&skipped);
        if (r != 0)
            return;
    }
    if (version == 2) {
        uint8_t hasPublic = 0;
        if (Buffer_ReadUInt8(b, &hasPublic) != 0 || hasPublic == 0)
            return;
    }

    ComPublicKey received;
    if (ComPublicKey_Initialize(&received, nullptr, 0) < 0)
        return;
    // From here on every exit is a break, because received has to be disposed below. The order of
    // the checks matters: identity first, then no change, then the refusals, and the save last.
    do {
        if (ComPublicKey_FromBuffer(&received, b) != 0)
            break;
        const char *entryId = key->keyId.text;
        // The answer must be for the id this entry asked about; otherwise one entry could cause
        // another id's file to be written.
        if (!SameUuid(received.id, key->keyId)) {
            KEY_LOG(VLOG_WRN, "GetKey: received public key id %s != requested %s — discarding", received.id.text,
                    entryId);
            break;
        }
        ComPublicKey *current = key->publicKey;
        const bool currentValid = ComPublicKey_IsValid(current) == 1;
        if (currentValid) {
            uint8_t had[16], got[16];
            // An identical copy needs no save or reload, and so objects and pointers taken from
            // the entry stay valid in the usual case of an unchanged key.
            if (ComPublicKey_GetHash(current, had) == 0 && ComPublicKey_GetHash(&received, got) == 0 &&
                std::memcmp(had, got, 16) == 0)
                break;
        }
        uuid device;
        DeviceId(&device);
        // This guard looks at the record held now, not at the received one: a Share record of
        // version 3 or later signed by this device is kept whatever the new copy contains.
        if (current && current->keyType == kKeyTypeShare && current->version >= 3 &&
            SameUuid(current->signer, device)) {
            KEY_LOG(VLOG_WRN, "GetKey: refusing to overwrite the device-signed Share cert %s with the auth "
                              "server's copy",
                    entryId);
            break;
        }
        // The field tests come first, so the grant lookup and the certificate verification run
        // only for a candidate that needs them. A copy with the same RSA material passes this
        // guard, which lets a certificate be renewed around an unchanged key.
        if (currentValid && current->version >= 3 && current->isSigned && wComTrust_Key_IsOwnerType(current->keyType) == 1 &&
            wComTrust_IsOwnerUuid(key->keyId.data) != 1 && CompareMaterial(current, &received) != 1 &&
            wComTrust_Share_RecipientHasLiveGrant(key->keyId.data) == 1 && wComTrust_VerifyOwnerCert(current) == 0) {
            KEY_LOG(VLOG_WRN,
                    "GetKey: refusing to overwrite the root-signed identity cert %s, which authorizes a live "
                    "share, with a copy that carries a DIFFERENT key (PRD12)",
                    entryId);
            break;
        }
        // The unit's own id has the stricter rule: the master's signature and the same material as
        // on disk. That is why the authority check further down leaves this id out.
        if (SameUuid(received.id, device) && !AcceptOwnKey(&received))
            break;
        uuid serverId;
        if (uuid_Parse(&serverId, Auth_Client_CONFIG_SERVERID ? Auth_Client_CONFIG_SERVERID : "") == 0 &&
            SameUuid(key->keyId, serverId)) {
            KEY_LOG(VLOG_WRN, "GetKey: refusing to overwrite the pinned auth-server key %s via GetKey", entryId);
            break;
        }
        if (!SameUuid(received.id, device) && !SignedByAnAuthority(&received)) {
            KEY_LOG(VLOG_WRN, "GetKey: refusing key %s — signed neither by the masterkey nor by the auth server",
                    entryId);
            break;
        }
        const int saved = ComPublicKey_Save(&received);
        if (saved == 0) {
            // The reload replaces both key objects, so current points to a released object after
            // this call and must not be used again.
            key->saveFailures = 0;
            (void)Auth_ClientKey_Reload(key);
        } else {
            // The counter stops at 255 because the uint8_t would otherwise wrap to 0 and bring the
            // request period back to its shortest.
            if (key->saveFailures < 255)
                key->saveFailures++;
            KEY_LOG(VLOG_WRN, "ComPublicKey_Save: %i (failure %u in a row for %s)", saved,
                    (unsigned)key->saveFailures, entryId);
        }
    } while (false);
    ComPublicKey_Dispose(&received);
}

}  // namespace

// ---- life cycle ----------------------------------------------------------------------

int Auth_ClientKey_Initialize(Auth_ClientKey *key, Auth_Client *client, const char *keyId, int fetch)
{
    if (!key)
        return -1;
    // The flag is carried over the memset because InitializePtr sets it beforehand and Dispose
    // relies on it to free the record. A caller with its own record must therefore pass it in with
    // allocated at 0. Key objects the record still points to are not released here.
    const uint8_t allocated = key->allocated;
    std::memset(key, 0, sizeof *key);
    key->allocated = allocated;
    if (!keyId || uuid_Parse(&key->keyId, keyId) != 0) {
        uuid_Clear(&key->keyId);
        return -1;
    }
    if (ComPrivateKey_InitializePtr(key->keyId.text, 0, &key->privateKey) < 0 || !key->privateKey)
        return -1;
    if (ComPublicKey_InitializePtr(key->keyId.text, 0, &key->publicKey) < 0 || !key->publicKey) {
        // The private object is given back so that a failed set-up leaves nothing for the caller
        // to dispose; InitializePtr then frees just the record.
        ComPrivateKey_DisposePtr(&key->privateKey);
        return -2;
    }
    key->client = client;
    key->fetch = fetch;
    key->state = 0;
    key->basePeriod = Auth_ClientKey_BASE_PERIOD_MS;
    key->lastRequest = 0;
    key->saveFailures = 0;
    return 0;
}

int Auth_ClientKey_InitializePtr(Auth_Client *client, const char *keyId, int fetch, Auth_ClientKey **holder)
{
    if (!holder)
        return -1;
    *holder = nullptr;
    Auth_ClientKey *key = (Auth_ClientKey *)WAllocator_Calloc(sizeof(Auth_ClientKey));
    if (!key)
        return -1;
    key->allocated = 1;
    if (Auth_ClientKey_Initialize(key, client, keyId, fetch) != 0) {
        WAllocator_Free(key);
        return -2;
    }
    *holder = key;
    return 0;
}

void Auth_ClientKey_Dispose(Auth_ClientKey *key)
{
    if (!key)
        return;
    Auth_Client *client = key->client;
    if (client) {
        // Callbacks go first: the entry is their user pointer, and an event delivered after the
        // release would work on freed memory.
        wComSession *ps = ProtocolSession(client);
        if (ps)
            wComSession_RemoveCallbacks(ps, key);
        else if (client->encryptedSession)
            wComSession_RemoveCallbacks(client->encryptedSession, key);
    }
    ComPrivateKey_DisposePtr(&key->privateKey);
    ComPublicKey_DisposePtr(&key->publicKey);
    uuid_Clear(&key->keyId);
    key->client = nullptr;
    if (key->allocated)
        WAllocator_Free(key);
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey **holder)
{
    if (!holder || !*holder)
        return;
    Auth_ClientKey_Dispose(*holder);
    *holder = nullptr;
}

// ---- files -----------------------------------------------------------------------------

int Auth_ClientKey_Reload(Auth_ClientKey *key)
{
    if (!key)
        return -1;
    // Both new objects are made before either old one is released, so a failure on the way leaves
    // the entry with a complete pair.
    ComPrivateKey *priv = nullptr;
    ComPublicKey *pub = nullptr;
    if (ComPrivateKey_InitializePtr(key->keyId.text, 0, &priv) < 0 || !priv)
        return -1;
    if (ComPublicKey_InitializePtr(key->keyId.text, 0, &pub) < 0 || !pub) {
        ComPrivateKey_DisposePtr(&priv);
        return -1;
    }
    ComPrivateKey_DisposePtr(&key->privateKey);
    ComPublicKey_DisposePtr(&key->publicKey);
    key->privateKey = priv;
    key->publicKey = pub;
    return 0;
}

int Auth_ClientKey_Delete(Auth_ClientKey *key)
{
    if (!key)
        return -1;
    // Each path lives in the shared string buffer: copy it before the next.
    const std::string pub = ComPublicKey_GetPath(key->keyId.text);
    // A failed removal counts as an error only if the file still exists. The public file goes
    // first: -1 leaves the private file untouched, while -2 means the public one is already gone.
    // The objects in memory stay until a reload.
    if (File_Remove(pub.c_str()) != 0 && access(pub.c_str(), F_OK) == 0)
        return -1;
    const std::string priv = ComPrivateKey_GetPath(key->keyId.text);
    if (File_Remove(priv.c_str()) != 0 && access(priv.c_str(), F_OK) == 0)
        return -2;
    return 0;
}

// ---- the request schedule and its answer -----------------------------------------------

int Auth_ClientKey_Work(Auth_ClientKey *key, uint64_t now)
{
    if (!key || !key->client)
        return -1;
    Auth_Client *client = key->client;
    // An outstanding request blocks until its 30000 ms are over or the session is gone. After that
    // the entry is idle again, but the period test below still counts from the same lastRequest.
    if (key->state == 1) {
        if (client->encryptedSession && now < key->lastRequest + Auth_ClientKey_OUTSTANDING_MS)
            return 0;
        key->state = 0;
    }
    const uint32_t shift = key->saveFailures > Auth_ClientKey_MAX_SHIFT ? Auth_ClientKey_MAX_SHIFT : key->saveFailures;
    // Three failures give 60000 << 3 = 480000 ms. Six give 3840000 ms, which the cap cuts to
    // 3600000, and the limit on the shift keeps higher counts there.
    uint64_t period = key->basePeriod << shift;
    if (key->saveFailures > 0 && period > Auth_ClientKey_MAX_PERIOD_MS)
        period = Auth_ClientKey_MAX_PERIOD_MS;
    // No request yet: the first one leaves at once.
    if (key->lastRequest != 0 && now < key->lastRequest + period)
        return 0;
    wComSession *enc = client->encryptedSession;
    // Being offline leaves lastRequest alone, so a request that is already due goes out on the
    // first run with a session.
    if (!enc)
        return 0;
    // The time is noted before the attempt, so a failure to build or send also waits a full period
    // instead of repeating on each run.
    key->lastRequest = now;
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(enc, &enc->remote, ComMessage_Type_Request, "GetKey", -1, &m) != 0 || !m)
        return -2;
    if (!WriteRequest(key, &m->body) ||
        wComSession_SendMessage(enc, m, Auth_ClientKey_GETKEY_TIMEOUT_MS, Auth_ClientKey_GETKEY_TRIES,
                                Auth_ClientKet_GetKey_Callback, key) != 0) {
        // The message is destroyed here only when it was not sent.
        wComSession_DestroyMessage(enc, m);
        return -2;
    }
    key->state = 1;
    return 1;
}

int Auth_ClientKet_GetKey_Callback(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t now)
{
    Auth_ClientKey *key = (Auth_ClientKey *)user;
    if (!key)
        return 0;
    if (event == ComMessage_Event_RESPONSE && answer) {
        AcceptAnswer(key, answer);
    } else if (event == ComMessage_Event_REMOVED) {
        // Counting starts again from the end of the request, so the next period follows the answer
        // and any save failure it caused. RESPONSE alone leaves the entry outstanding.
        key->lastRequest = now;
        key->state = 0;
    }
    return 0;
}
