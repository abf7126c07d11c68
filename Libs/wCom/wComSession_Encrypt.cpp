// wComSession_Encrypt: the asking and the answering side of encrypted
// sub-sessions, the AES body of keyed sub-sessions and the decryption of
// received messages and responses.

#include "Libs/wCom/wComSession_Encrypt.h"

#include <cstring>

#include <tomcrypt.h>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/ZPH_AESEncryption.h"
#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/sha256.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComKeys.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Signed.h"

// Runs both ends of encrypted sub-sessions on the shared wComSession record, with encryptionState
// deciding which step may act. On the asking side, wComSession_Encrypt only marks the wish,
// wComSession_Encrypt_Work later lets Attempt send the wrapped key, and
// wComSession_Encrypt_Callback builds a keyed sub-session from that same key once the remote
// accepts. On the answering side, ReceiveEncrypt opens the matching sub-session and puts it in
// peerSessions, where repeated requests, releases and outgoing replies look it up. Received bodies
// go through Decrypt, which yields a separate plain copy, while outgoing bodies are replaced in
// place by wComSession_Encrypt_EncryptBody.
#define SESSION_LOG(level, ...) VLOG(level, wComSession_LogTag, __VA_ARGS__)
// For what a peer can make happen again and again.
#define SESSION_LOG_LIMITED(level, ...) VLOG_LIMITED(level, wComSession_LogTag, __VA_ARGS__)

namespace {

constexpr uint8_t kRecordVersion = 1;
// 3 + 32 + 1 + 16 = 52 bytes: the key starts at offset 3, the nonce length sits at 35 and the
// nonce starts at 36. Attempt fills the record by these offsets and ReceiveEncrypt reads it in the
// same order.
constexpr uint32_t kRecordLength = 3 + wComSession_KEY_LENGTH + 1 + wComSession_NONCE_LENGTH;
// Bytes of the key hash an "EncryptRelease" carries, and the most it may carry.
constexpr uint32_t kReleaseHashLength = 16;
// Equals the size of a full SHA-256 digest, so a hash of permitted length fits the local buffer
// and can be compared without reading past the digest.
constexpr uint32_t kHashMax = 32;

// "Encrypt" answer statuses.
constexpr int8_t kAccepted = 0;
// The asking side's callback has a separate branch and event for this status; the negative ones
// are logged and left to the removal of the request.
constexpr int8_t kRefusedSignature = 1;
constexpr int8_t kBadKeyLength = -1;
constexpr int8_t kShortKey = -2;
constexpr int8_t kNoSubSession = -3;
constexpr int8_t kRefusedByHook = -4;

bool IsUuid(const ComValue &v)
{
    return v.type == ComValue_Type_UUID;
}

bool Equal(const ComValue &a, const ComValue &b)
{
    return ComValue_Compare(&a, &b) == 0;
}

// The type is checked before the string is read, and the comparison is bounded by the size of the
// field, so a name that fills it without a terminator is not read past its end.
bool MethodIs(const ComMessage *m, const char *name)
{
    return m->method.type == ComValue_Type_STRING &&
           std::strncmp(m->method.value.string, name, sizeof m->method.value.string) == 0;
}

// An empty type id becomes a null text, which is how both callers tell wComDevice_CreateSession
// that the session has no type.
const char *TypeText(const wComSession *s)
{
    return uuid_IsEmpty(s->type.data) ? nullptr : s->type.text;
}

void KeyHash(const uint8_t key[32], uint8_t digest[32])
{
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    sha256_hash_update(&ctx, key, wComSession_KEY_LENGTH);
    sha256_hash_final(&ctx, digest);
    // The hash context has had the key passed through it, so it is wiped before the stack is
    // reused.
    zeromem(&ctx, sizeof ctx);
}

// Flags a sub-session for its next work step. Until then it hears nothing:
// its hooks lead to a session or an owner that may be gone by then.
void Release(wComSession *sub)
{
    sub->release = 1;
    sub->upper = {};
}

// The peer-opened sub-session leaves the list at its next work step.
void ReleasePeerSession(wComSession *s, wComSession *sub)
{
    // The order matters to listeners: when PeerReleased is raised, the sub-session is already
    // flagged, cut off from its hooks and out of the list.
    Release(sub);
    (void)LinkedList_Remove(&s->peerSessions, sub);
    (void)EventHooks_NewEvent(&s->events, wComSession_Event_PeerReleased, sub);
}

// What a peer-opened sub-session hears, once decrypted, goes to the session
// the peer sent "Encrypt" to.
int PeerSubSessionReceived(void *user, ComMessage *message, uint64_t now)
{
    return wComSession_MessageReceived((wComSession *)user, message, now);
}

// ---- decryption -------------------------------------------------------------------------------

enum class Cipher { RSA, AES };

// Each failure path disposes the copy, and *out stays null until the plain body is complete, so a
// caller owns something only when the result is 0.
int Decrypt(wComSession *s, ComMessage *m, Cipher cipher, ComMessage **out)
{
    *out = nullptr;
    ComMessage *copy = nullptr;
    // A copy of an empty body still gets an area, so that the cipher calls
    // always have one to write to.
    const uint32_t capacity = m->body.written > 0 ? m->body.written : 1;
    // The plain text of either cipher is no longer than its ciphertext, so the written length of
    // the received body is room enough. A body of 48 bytes, 16 of IV and 32 sealed, yields at most
    // 31 plain bytes.
    if (ComMessage_InitializePtr(m->type, (int32_t)capacity, &copy) != 0)
        return -1;
    ComMessage_Set(copy, m);
    copy->state = m->state;
    copy->time = m->time;
    Buffer *in = &m->body;
    Buffer *body = &copy->body;

    if (cipher == Cipher::RSA) {
        ComKey *key = nullptr;
        // The private key is looked up under the device's own UUID; without a device or a UUID the
        // key stays null and the result is -2.
        if (s->device && IsUuid(s->device->deviceID)) {
            char id[37];
            (void)uuid_ToString(s->device->deviceID.value.id, id);
            key = wComKeys_AddAndUnlockKey(id, 0);
        }
        if (!key) {
            SESSION_LOG_LIMITED(VLOG_ERR, "Failed to SoftUnlock private key!");
            ComMessage_DisposePtr(&copy);
            return -2;
        }
        // Goes in as the size of the output area and comes back as the number of plain bytes,
        // which then moves the write position.
        uint32_t length = body->capacity;
        const int r = ComKey_Decrypt(key, Buffer_GetReadPtr(in), in->unread, body->memory, &length);
        if (r != 0) {
            SESSION_LOG_LIMITED(VLOG_ERR, "ComKey_Decrypt(%i): %i", r, (int)length);
            ComMessage_DisposePtr(&copy);
            return -3;
        }
        (void)Buffer_ForwardWrite(body, length);
        copy->cryptography.RSA_Encrypted = 0;
        copy->cryptography.RSA_Decrypted = 1;
        *out = copy;
        return 0;
    }

    // The cipher record holds a usable key only in the Keyed state, which
    // wComSession_SetEncryptionKey sets after copying the key.
    if (s->encryptionState != wComSession_Encryption_Keyed) {
        ComMessage_DisposePtr(&copy);
        return -4;
    }
    // The IV travels in front of the ciphertext. With 15 unread bytes this gives -5; with exactly
    // 16 the sealed part has length 0 and the cipher call decides.
    if (in->unread < wComSession_IV_LENGTH) {
        ComMessage_DisposePtr(&copy);
        return -5;
    }
    // A body that does not decrypt leaves the session's record and the
    // message as they were: the response callbacks still get it as it came.
    ZPH_AESKey record = s->cipher;
    std::memcpy(record.iv, Buffer_GetReadPtr(in), wComSession_IV_LENGTH);
    const uint8_t *sealed = Buffer_GetReadPtr(in) + wComSession_IV_LENGTH;
    const uint32_t sealedLength = in->unread - wComSession_IV_LENGTH;
    uint32_t length = body->capacity;
    const int r = ZPH_AESCipher_Decrypt(&s->aes, &record, sealed, sealedLength, body->memory, &length);
    if (r != 0) {
        SESSION_LOG_LIMITED(VLOG_ERR, "ZPH_AESEncryption_QuickDecrypt(%i): %i", r, (int)length);
        ZPH_AESKey_Clear(&record);
        ComMessage_DisposePtr(&copy);
        return -6;
    }
    // Only the IV goes back to the session, because the key in the working record is the same one.
    // The record is then wiped, as it is a second copy of that key.
    std::memcpy(s->cipher.iv, record.iv, wComSession_IV_LENGTH);
    ZPH_AESKey_Clear(&record);
    (void)Buffer_ForwardRead(in, in->unread);
    (void)Buffer_ForwardWrite(body, length);
    copy->cryptography.AES_Encrypted = 0;
    copy->cryptography.AES_Decrypted = 1;
    *out = copy;
    return 0;
}

bool NeedsDecryption(const ComMessage *m)
{
    // A message is decrypted at most once: if both encrypted flags are set and RSA has already
    // been undone, it counts as finished and the AES flag is not acted on.
    const ComMessage_Cryptography &c = m->cryptography;
    return (c.RSA_Encrypted || c.AES_Encrypted) && !c.RSA_Decrypted && !c.AES_Decrypted;
}

// ---- the asking side ---------------------------------------------------------------------------

// Builds and sends "Encrypt" once the remote's public key is known.
void Attempt(wComSession *s, uint64_t now)
{
    // 36 characters of UUID text and the terminator. The session's remote is known to be a UUID
    // here, since wComSession_Encrypt refuses to start otherwise.
    char remote[37];
    (void)uuid_ToString(s->remote.value.id, remote);
    wComKeys_Entry entry{};
    if (wComKeys_AddKey(remote, 1, &entry) != 0 || !entry.publicKey)
        return;  // tried again on the next work step
    // An entry can exist before its key is usable. In that case the key is requested and the next
    // attempt waits 5000 ms, so with now = 20000 nothing is tried before 25000. The state stays
    // Wanted.
    ComKey *remoteKey = ComPublicKey_GetKey(entry.publicKey);
    if (!ComPublicKey_IsValid(entry.publicKey) || !remoteKey) {
        // The file appears once the authentication client has fetched it.
        s->nextEncryptionAttempt = now + wComSession_ENCRYPT_KEYWAIT_MS;
        (void)wComKeys_RequestServerKey(s);
        return;
    }

    // Set before anything below can fail, so that every later exit also waits the 8000 ms instead
    // of trying again on each work step.
    s->nextEncryptionAttempt = now + wComSession_ENCRYPT_RETRY_MS;
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(s, &s->remote, ComMessage_Type_ServiceRequest, "Encrypt", -1,
                                  &m) != 0 ||
        !m) {
        SESSION_LOG(VLOG_ERR, "Failed to create message for encrypting session!");
        return;
    }
    // The same key is offered again until an attempt succeeds or the
    // sub-session expires, so that a repeated request finds its sub-session.
    if (!s->keyReady) {
        (void)s_read_ZPH_ChosenRandomFunc(s->offeredKey, sizeof s->offeredKey);
        s->offeredKeyLength = wComSession_KEY_LENGTH;
        s->keyReady = 1;
    }
    // Origin 1 marks a nonce this session drew itself, 2 one copied from a peer's request, and 0
    // none. The nonce outlives the key: expiry clears keyReady but not nonceOrigin, so a new key
    // goes out under the old nonce.
    if (s->nonceOrigin != 1) {
        (void)s_read_ZPH_ChosenRandomFunc(s->nonce, sizeof s->nonce);
        s->nonceOrigin = 1;
    }
    uint8_t record[kRecordLength];
    // ReceiveEncrypt checks both version bytes and ignores the request without an answer if either
    // differs, so both must be written.
    record[0] = kRecordVersion;
    record[1] = kRecordVersion;
    record[2] = (uint8_t)wComSession_KEY_LENGTH;
    std::memcpy(record + 3, s->offeredKey, wComSession_KEY_LENGTH);
    record[3 + wComSession_KEY_LENGTH] = (uint8_t)wComSession_NONCE_LENGTH;
    std::memcpy(record + 4 + wComSession_KEY_LENGTH, s->nonce, wComSession_NONCE_LENGTH);
    uint8_t sealed[wComSession_RSA_AREA];
    uint32_t sealedLength = sizeof sealed;
    const int r = ComKey_Encrypt(remoteKey, record, sizeof record, sealed, &sealedLength);
    // The record holds the key in the clear. It is wiped before the result is examined, so the
    // failure path does not leave it behind either.
    zeromem(record, sizeof record);
    if (r != 0) {
        SESSION_LOG(VLOG_ERR, "ComKey_Encrypt: %i", r);
        wComSession_DestroyMessage(s, m);
        return;
    }
    if (Buffer_AddBuffer(&m->body, sealed, sealedLength) != 0) {
        wComSession_DestroyMessage(s, m);
        return;
    }
    m->cryptography.RSA_Encrypted = 1;
    // The callback accepts a response only in this state, so it has to be set before the message
    // is sent. It also keeps the work step, which acts on Wanted, from sending a second request
    // while this one is out.
    s->encryptionState = wComSession_Encryption_Sent;

    // Signed with the unit's own key when it is at hand.
    ComPrivateKey *own = nullptr;
    // Signing is optional: without a device UUID or an unlocked private key the request goes out
    // unsigned, with one transmission instead of up to four.
    if (s->device && IsUuid(s->device->deviceID)) {
        char id[37];
        (void)uuid_ToString(s->device->deviceID.value.id, id);
        wComKeys_Entry ownEntry{};
        if (wComKeys_AddKey(id, 0, &ownEntry) == 0 && ownEntry.privateKey &&
            ComPrivateKey_SoftUnlock(ownEntry.privateKey))
            own = ownEntry.privateKey;
    }
    int sent;
    if (own)
        sent = wComSession_SendSignedMessage(s, own, m, wComSession_ENCRYPT_TIMEOUT_MS,
                                             wComSession_ENCRYPT_SIGNED_TRIES,
                                             wComSession_Encrypt_Callback, s);
    else
        sent = wComSession_SendMessage(s, m, wComSession_ENCRYPT_TIMEOUT_MS, 1,
                                       wComSession_Encrypt_Callback, s);
    if (sent != 0) {
        // The callback goes with the message: its removal must not count as
        // a failed attempt a second time.
        (void)ComMessage_RemoveCallback(m, s);
        // The session returns to Wanted with nextEncryptionAttempt already set, so the same key
        // and nonce are offered again after the retry interval.
        s->encryptionState = wComSession_Encryption_Wanted;
        wComSession_DestroyMessage(s, m);
    }
}

// ---- the answering side -------------------------------------------------------------------------

void Answer(wComSession *s, ComMessage *request, int8_t status, const ComValue *id, int8_t merged)
{
    // Builds the status byte and, where given, the session id; the hooks' result follows only for
    // status -4. The answer is destroyed here unless it was built completely and sent. Failures
    // are not reported to the caller, so the asker then simply gets no answer.
    ComMessage *answer = nullptr;
    if (wComSession_CreateResponseMessage(s, -1, request, &answer) != 0 || !answer)
        return;
    bool ok = Buffer_AddInt8(&answer->body, status) == 0;
    if (ok && id)
        ok = Buffer_AddComValue(&answer->body, id) == 0;
    if (ok && status == kRefusedByHook)
        ok = Buffer_AddInt8(&answer->body, merged) == 0;
    if (!ok || wComSession_SendMessage(s, answer, wComSession_SERVICE_TIMEOUT_MS, 1, nullptr,
                                       nullptr) != 0)
        wComSession_DestroyMessage(s, answer);
}

// Reads the key record of an "Encrypt"; the body is wiped afterwards, since
// it holds the key in the clear.
int ReceiveEncrypt(wComSession *s, ComMessage *m, uint64_t now)
{
    if (!m->cryptography.RSA_Decrypted) {
        // The print goes with its line: a flood of plain requests prints once
        // a second too.
        static VLogLimit s_Plain;
        if (VLogLimit_Pass(&s_Plain, now, nullptr)) {
            SESSION_LOG(VLOG_WRN, "Warning! Received non RSA encrypted message!");
            ComMessage_Print("wComSession_MessageReceived", m);
        }
        return 0;
    }
    if (m->type != ComMessage_Type_ServiceRequest)
        return 0;
    // Only a signature that is present and did not validate is refused here; a request without one
    // goes on.
    if (m->cryptography.RSA_Signed && !m->cryptography.RSA_Validated) {
        Answer(s, m, kRefusedSignature, nullptr, 0);
        return 1;
    }

    Buffer *b = &m->body;
    uint8_t key[wComSession_KEY_LENGTH];
    uint8_t nonce[wComSession_NONCE_LENGTH];
    bool hasNonce = false;
    int8_t status = kAccepted;
    {
        uint8_t v1 = 0, v2 = 0, keyLength = 0;
        if (Buffer_ReadUInt8(b, &v1) != 0 || Buffer_ReadUInt8(b, &v2) != 0 ||
            v1 != kRecordVersion || v2 != kRecordVersion)
            return 0;
        // The two length errors are told apart for the asker: a length byte other than 32 gives
        // -1, while a correct byte followed by, say, 20 bytes gives -2. In both cases the local
        // key is never filled.
        if (Buffer_ReadUInt8(b, &keyLength) != 0 || keyLength != wComSession_KEY_LENGTH)
            status = kBadKeyLength;
        else if (b->unread < wComSession_KEY_LENGTH)
            status = kShortKey;
        else {
            (void)Buffer_ReadBuffer(b, key, wComSession_KEY_LENGTH);
            uint8_t nonceLength = 0;
            // The nonce is optional. Its length byte is only peeked at, and consumed when 17 bytes
            // are there (the length and 16 of nonce); otherwise the request is handled as one
            // without a nonce.
            if (b->unread > 0 && Buffer_ReadBuffer_Peek(b, &nonceLength, 1) == 1 &&
                nonceLength == wComSession_NONCE_LENGTH &&
                b->unread >= 1 + wComSession_NONCE_LENGTH) {
                (void)Buffer_ForwardRead(b, 1);
                (void)Buffer_ReadBuffer(b, nonce, wComSession_NONCE_LENGTH);
                hasNonce = true;
            }
        }
        // Clears everything written, including the bytes already read, and not just the unread
        // rest. The local key copy has to be wiped separately on each path below.
        if (b->memory)
            zeromem(b->memory, b->written);
    }
    if (status != kAccepted) {
        Answer(s, m, status, nullptr, 0);
        return 1;
    }

    // A repeated request (same source, nonce and key) finds its sub-session.
    if (hasNonce) {
        for (LinkedListNode *node = s->peerSessions.first; node; node = node->next) {
            auto *sub = (wComSession *)node->item;
            // The key is compared too, because an asker reuses its nonce after expiry. An equal
            // nonce with a new key must open a new sub-session, or the two ends would hold
            // different keys.
            if (sub->nonceOrigin == 2 && Equal(sub->remote, m->src) &&
                std::memcmp(sub->nonce, nonce, sizeof nonce) == 0 &&
                sub->encryptionState == wComSession_Encryption_Keyed &&
                std::memcmp(sub->cipher.key, key, sizeof key) == 0) {
                // The peer is evidently still interested, so the lifetime starts again. The answer
                // carries the existing id and no second sub-session is opened.
                sub->expiry = now + wComSession_EXPIRY_MS;
                zeromem(key, sizeof key);
                Answer(s, m, kAccepted, &sub->function, 0);
                return 0;
            }
        }
    }

    // This fresh id is sent to the asker, and is what a later release or reply is matched against
    // as the sub-session's function.
    uuid sessionId;
    (void)uuid_Generate(&sessionId);
    ComValue id{};
    id.type = ComValue_Type_UUID;
    id.size = 16;
    std::memcpy(id.value.id, sessionId.data, 16);
    wComSession *sub = nullptr;
    if (!s->device ||
        wComDevice_CreateSession(s->device, TypeText(s), &id, nullptr, &m->src, &sub) != 0 ||
        !sub) {
        zeromem(key, sizeof key);
        Answer(s, m, kNoSubSession, nullptr, 0);
        return 1;
    }
    (void)wComSession_SetEncryptionKey(sub, key);
    zeromem(key, sizeof key);
    // Origin 2 makes the sub-session findable by nonce, for repeated requests and for releases
    // that lost the id. Without a nonce the field is cleared and both searches pass it over.
    if (hasNonce) {
        std::memcpy(sub->nonce, nonce, sizeof nonce);
        sub->nonceOrigin = 2;
    } else {
        std::memset(sub->nonce, 0, sizeof sub->nonce);
        sub->nonceOrigin = 0;
    }
    // The hooks can veto with a negative result. They are asked before the sub-session is listed
    // or answered, so a veto needs no more undoing than destroying it.
    const int merged = EventHooks_NewEvent(&s->events, wComSession_Event_PeerOpened, sub);
    if (merged < 0) {
        wComDevice_DestroySession(s->device, sub);
        // The status field is a signed byte, so results below its range are clamped: -300 is sent
        // as -128 and -5 as it is.
        Answer(s, m, kRefusedByHook, nullptr, (int8_t)(merged < -128 ? -128 : merged));
        return 1;
    }
    sub->upper = {
        .reserved = 0,
        .user = s,                                  // the session that answered
        .NextMessage = nullptr,
        .MessageReceived = PeerSubSessionReceived,  // decrypted messages go to it
        .JSONMessageReceived = nullptr,
    };
    sub->expiry = now + wComSession_EXPIRY_MS;
    // Without a place in the list, the sub-session could not be found for a release or a reply, so
    // it is destroyed and the request refused.
    if (LinkedList_AddLast(&s->peerSessions, sub) != 0) {
        wComDevice_DestroySession(s->device, sub);
        Answer(s, m, kNoSubSession, nullptr, 0);
        return 1;
    }
    // Sent last, when the sub-session is keyed, hooked and listed, so it is ready for whatever the
    // peer sends on receiving the id. If this answer is lost, a repeated request with a nonce gets
    // the same id.
    Answer(s, m, kAccepted, &id, 0);
    return 0;
}

// Tries the session id first and falls back to the nonce. Requests that are malformed or match
// nothing are ignored, and no answer is sent in either case.
void ReceiveRelease(wComSession *s, ComMessage *m)
{
    if (m->type != ComMessage_Type_ServiceRequest)
        return;
    Buffer *b = &m->body;
    uint8_t version = 0;
    ComValue id{};
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1 || Buffer_ReadComValue(b, &id) != 0)
        return;
    for (LinkedListNode *node = s->peerSessions.first; node; node = node->next) {
        auto *sub = (wComSession *)node->item;
        if (Equal(sub->remote, m->src) && Equal(sub->function, id)) {
            // The function returns right after the removal, because the list node being visited
            // must not be used to continue the walk.
            ReleasePeerSession(s, sub);
            return;
        }
    }

    // A sub-session whose id the asker lost is found by its nonce.
    uint8_t nonceLength = 0;
    uint8_t nonce[wComSession_NONCE_LENGTH];
    if (Buffer_ReadUInt8(b, &nonceLength) != 0 || nonceLength != wComSession_NONCE_LENGTH ||
        Buffer_ReadBuffer(b, nonce, sizeof nonce) != sizeof nonce)
        return;
    uint8_t hashLength = 0;
    uint8_t hash[kHashMax];
    // A hash that is absent, empty, longer than 32 bytes or cut short counts as none, and the
    // source and nonce then decide alone.
    if (Buffer_ReadUInt8(b, &hashLength) != 0 || hashLength == 0 || hashLength > kHashMax ||
        hashLength > b->unread)
        hashLength = 0;
    else
        (void)Buffer_ReadBuffer(b, hash, hashLength);
    for (LinkedListNode *node = s->peerSessions.first; node; node = node->next) {
        auto *sub = (wComSession *)node->item;
        if (sub->nonceOrigin != 2 || !Equal(sub->remote, m->src) ||
            std::memcmp(sub->nonce, nonce, sizeof nonce) != 0)
            continue;
        // Only the bytes sent are compared, 16 from wComSession_SendEncryptRelease. The hash
        // separates sub-sessions that share a nonce but were opened with different keys.
        if (hashLength > 0) {
            uint8_t digest[32];
            KeyHash(sub->cipher.key, digest);
            if (std::memcmp(digest, hash, hashLength) != 0)
                continue;
        }
        ReleasePeerSession(s, sub);
        return;
    }
}

}  // namespace

// ---- asking for encryption ------------------------------------------------------------

int wComSession_Encrypt(wComSession *session)
{
    if (!session)
        return -3;
    if (session->encryptionState != wComSession_Encryption_Plain)
        return 1;
    if (!IsUuid(session->remote)) {
        SESSION_LOG(VLOG_ERR, "Cannot create encryped session! RemoteID is not a UUID: %s",
                    ComValue_ToString(&session->remote));
        return -3;
    }
    // Nothing is sent from here. An attempt time of 0 makes the next work step try at once, and
    // clearing keyReady makes that attempt draw a new key.
    session->encryptionState = wComSession_Encryption_Wanted;
    session->nextEncryptionAttempt = 0;
    session->keyReady = 0;
    return 0;
}

int wComSession_SetEncryptionKey(wComSession *session, const uint8_t key[32])
{
    if (!session || !key || session->encryptionState != wComSession_Encryption_Plain)
        return -1;
    // The key is in place before the state changes and before the event is raised, since hooks and
    // the other steps take Keyed to mean that the cipher record can be used.
    std::memcpy(session->cipher.key, key, wComSession_KEY_LENGTH);
    session->cipher.keyLength = wComSession_KEY_LENGTH;
    session->encryptionState = wComSession_Encryption_Keyed;
    session->nextKeepAlive = 0;
    (void)EventHooks_NewEvent(&session->events, wComSession_Event_Encrypted, session);
    return 0;
}

int wComSession_Encrypt_Callback(void *user, uint32_t event, ComMessage *, ComMessage *answer,
                                 uint64_t now)
{
    auto *s = (wComSession *)user;
    if (!s)
        return 0;
    if (event == ComMessage_Event_RESPONSE) {
        // A response that arrives when no request is pending, for example after the state has
        // moved on, must not replace the current sub-session.
        if (s->encryptionState != wComSession_Encryption_Sent || !answer)
            return 0;
        int8_t status = 0;
        if (Buffer_ReadInt8(&answer->body, &status) != 0)
            return 0;  // ends with the request's removal like any failed attempt
        if (status == kRefusedSignature) {
            s->encryptionState = wComSession_Encryption_Plain;
            (void)EventHooks_NewEvent(&s->events, wComSession_Event_EncryptRefused, s);
            return 0;
        }
        // The state stays Sent here and in the failures below; the REMOVED event later turns it
        // back to Wanted.
        if (status != kAccepted) {
            SESSION_LOG(VLOG_ERR, "Failed to encrypt session! Remote returned errorcode: %i",
                        (int)status);
            return 0;
        }
        ComValue id{};
        if (Buffer_ReadComValue(&answer->body, &id) != 0 || id.type == ComValue_Type_NONE) {
            SESSION_LOG(VLOG_ERR,
                        "Failed to encrypt session! Failed to read sessionID from response.");
            return 0;
        }
        // An earlier sub-session is only flagged, not destroyed, and disposes itself in its own
        // work step.
        if (s->encryptedSession) {
            Release(s->encryptedSession);
            s->encryptedSession = nullptr;
        }
        wComSession *sub = nullptr;
        // The sub-session's remote is the address that answered. If creation fails, the offered
        // key is kept, so the next request can find the sub-session the remote has already opened.
        if (!s->device ||
            wComDevice_CreateSession(s->device, TypeText(s), &id, nullptr, &answer->src, &sub) !=
                0 ||
            !sub) {
            SESSION_LOG(VLOG_ERR, "Failed to encrypt session! Failed to create a new session.");
            return 0;
        }
        (void)wComSession_SetEncryptionKey(sub, s->offeredKey);
        // With the same hooks as the asking session, whoever listens there also hears what arrives
        // through the sub-session.
        sub->upper = s->upper;
        sub->expiry = now + wComSession_EXPIRY_MS;
        s->encryptedSession = sub;
        s->encryptionState = wComSession_Encryption_Encrypted;
        (void)EventHooks_NewEvent(&s->events, wComSession_Event_Encrypted, sub);
        return 0;
    }
    // A timeout is only logged. The state changes on REMOVED, so one failed request is counted
    // once.
    if (event == ComMessage_Event_TIMEOUT) {
        if (s->encryptionState != wComSession_Encryption_Encrypted)
            SESSION_LOG(VLOG_ERR, "Failed to establish encrypted session to %s: Timeout",
                        ComValue_ToString(&s->remote));
        return 0;
    }
    if (event == ComMessage_Event_REMOVED) {
        // After a success the request is removed as well, and that must not reset the state.
        if (s->encryptionState != wComSession_Encryption_Encrypted) {
            SESSION_LOG(VLOG_ERR, "Failed to establish encrypted session to %s",
                        ComValue_ToString(&s->remote));
            s->encryptionState = wComSession_Encryption_Wanted;
            (void)EventHooks_NewEvent(&s->events, wComSession_Event_EncryptFailed, s);
        }
    }
    return 0;
}

void wComSession_SendEncryptRelease(wComSession *session, wComSession *sub)
{
    if (!session || !sub || !session->device || !IsUuid(session->remote))
        return;
    ComMessage *m = nullptr;
    // The message is created through the device and not through the session, so protocol,
    // destination, function and channel have to be filled in by hand.
    if (wComDevice_CreateMessage(session->device, ComMessage_Type_ServiceRequest, -1, &m) != 0 ||
        !m)
        return;
    m->proto = ComMessage_ProtoType_WCOM;
    m->dst = session->remote;
    m->function = session->function;
    m->channel = session->channel;
    bool ok = ComMessage_SetMethodString(m, "EncryptRelease") == 0 &&
              Buffer_AddUInt8(&m->body, 1) == 0 && Buffer_AddComValue(&m->body, &sub->function) == 0;
    // The nonce lets the peer find the sub-session when the id does not match. With the hash this
    // adds 1 + 16 + 1 + 16 = 34 bytes after the id; without a nonce of its own the session writes
    // a single 0.
    if (ok && session->nonceOrigin == 1) {
        ok = Buffer_AddUInt8(&m->body, (uint8_t)wComSession_NONCE_LENGTH) == 0 &&
             Buffer_AddBuffer(&m->body, session->nonce, wComSession_NONCE_LENGTH) == 0;
        if (ok && sub->encryptionState == wComSession_Encryption_Keyed) {
            uint8_t digest[32];
            KeyHash(sub->cipher.key, digest);
            ok = Buffer_AddUInt8(&m->body, (uint8_t)kReleaseHashLength) == 0 &&
                 Buffer_AddBuffer(&m->body, digest, kReleaseHashLength) == 0;
        } else if (ok) {
            ok = Buffer_AddUInt8(&m->body, 0) == 0;
        }
    } else if (ok) {
        ok = Buffer_AddUInt8(&m->body, 0) == 0;
    }
    // The message is destroyed here only if it was not built completely or could not be sent.
    if (!ok || wComDevice_SendMessage(session->device, m, wComSession_SERVICE_TIMEOUT_MS, 1) != 0)
        wComDevice_DestroyMessage(session->device, m);
}

// ---- decryption ------------------------------------------------------------------------

int wComSession_DecryptMessage(wComSession *session, ComMessage *message, ComMessage **plain)
{
    if (plain)
        *plain = nullptr;
    if (!session || !message || !plain)
        return -1;
    if (!NeedsDecryption(message))
        return 1;
    return Decrypt(session, message, message->cryptography.RSA_Encrypted ? Cipher::RSA : Cipher::AES,
                   plain);
}

int wComSession_EncryptedMessageCallback(void *user, uint32_t event, ComMessage *request,
                                         ComMessage *answer, uint64_t now)
{
    auto *sub = (wComSession *)user;
    if (event != ComMessage_Event_RESPONSE || !sub || !answer)
        return 0;
    ComMessage *plain = nullptr;
    const int r = wComSession_DecryptMessage(sub, answer, &plain);
    // The response was not encrypted, or is the plain copy coming round again; 0 leaves it to the
    // other callbacks.
    if (r == 1)
        return 0;
    if (r != 0) {
        SESSION_LOG_LIMITED(VLOG_ERR, "ComMessage_Event_DECRYPTION_ERROR: %i", r);
        ComMessage_Print("wComSession_EncryptedMessageCallback", answer);
        return 0;
    }
    // An expiry of 0 means no time limit and must stay 0. Otherwise a response that decrypts
    // proves the sub-session is alive and extends it.
    if (sub->expiry != 0)
        sub->expiry = now + wComSession_EXPIRY_MS;
    // The request's callbacks see the plain copy; this callback, met again
    // on the way, finds nothing left to decrypt and passes.
    const int result = ComMessage_EventCallback(request, ComMessage_Event_RESPONSE, plain, now);
    // The plain copy lives only as long as the callbacks run, so none of them may keep a pointer
    // to it.
    ComMessage_DisposePtr(&plain);
    return result != 0 ? result : 1;
}

// ---- the session layer's steps -----------------------------------------------------------

int wComSession_Encrypt_ReceiveAES(wComSession *session, ComMessage *message, ComMessage **plain,
                                   uint64_t now)
{
    *plain = nullptr;
    const int r = Decrypt(session, message, Cipher::AES, plain);
    if (r != 0) {
        SESSION_LOG_LIMITED(VLOG_ERR, "wComSession_DecryptMessage(AES): %i", r);
        return -1;
    }
    if (session->expiry != 0)
        session->expiry = now + wComSession_EXPIRY_MS;
    return 0;
}

int wComSession_Encrypt_ReceiveRSA(wComSession *session, ComMessage *message, ComMessage **plain)
{
    *plain = nullptr;
    const int r = Decrypt(session, message, Cipher::RSA, plain);
    if (r != 0) {
        SESSION_LOG_LIMITED(VLOG_ERR, "wComSession_DecryptMessage(RSA): %i", r);
        return -1;
    }
    return 0;
}

int wComSession_Encrypt_ReceiveMethod(wComSession *session, ComMessage *message, uint64_t now)
{
    // The whole name is compared, so "EncryptRelease" does not match here and reaches the second
    // test.
    if (MethodIs(message, "Encrypt"))
        return ReceiveEncrypt(session, message, now);
    if (MethodIs(message, "EncryptRelease"))
        ReceiveRelease(session, message);
    return 0;
}

int wComSession_Encrypt_EncryptBody(wComSession *session, ComMessage *message)
{
    Buffer *b = &message->body;
    (void)s_read_ZPH_ChosenRandomFunc(session->cipher.iv, sizeof session->cipher.iv);
    // An empty body is replaced by 15 random bytes, which padding turns into exactly one 16-byte
    // block.
    uint8_t filler[wComSession_EMPTY_BODY_LENGTH];
    const uint8_t *plain = b->memory;
    uint32_t length = b->written;
    if (length == 0) {
        (void)s_read_ZPH_ChosenRandomFunc(filler, sizeof filler);
        plain = filler;
        length = sizeof filler;
    }
    // PKCS #7 adds between 1 and 16 bytes: 15 become 16, and 32 become 48, the worst case that the
    // extra 16 bytes cover.
    const uint32_t room = length + 16;
    // The ciphertext needs an area of its own, because the plain text is usually still in the
    // body's memory and the body must survive a failure.
    auto *sealed = (uint8_t *)WAllocator_Alloc(room);
    if (!sealed)
        return -1;
    uint32_t sealedLength = room;
    const int r = ZPH_AESCipher_Encrypt(&session->aes, &session->cipher, plain, length, sealed,
                                        &sealedLength);
    if (r != 0) {
        SESSION_LOG(VLOG_ERR, "ZPH_AESEncryption_QuickEncrypt: %i", r);
        WAllocator_Free(sealed);
        return -6;
    }
    // A 100-byte body is padded to 112 and needs 128 with the IV. This is checked before the
    // reset, as the plain body is gone afterwards.
    const uint32_t total = wComSession_IV_LENGTH + sealedLength;
    // A body that cannot hold the result is left as it was.
    if (!b->growable && b->capacity < total) {
        WAllocator_Free(sealed);
        return -7;
    }
    Buffer_Reset(b);
    const bool ok = Buffer_AddBuffer(b, session->cipher.iv, wComSession_IV_LENGTH) == 0 &&
                    Buffer_AddBuffer(b, sealed, sealedLength) == 0;
    WAllocator_Free(sealed);
    if (!ok)
        return -7;
    message->cryptography.AES_Encrypted = 1;
    // Only a Request expects a response that may come back encrypted, so only it gets the callback
    // that decrypts it.
    if (message->type == ComMessage_Type_Request)
        (void)ComMessage_SetCallback(message, wComSession_EncryptedMessageCallback, session);
    return 0;
}

void wComSession_Encrypt_Work(wComSession *session, uint64_t now)
{
    wComSession *own = session->encryptedSession;
    if (own && own->expiry != 0 && now >= own->expiry) {
        SESSION_LOG(VLOG_WRN, "EncryptedSession %s timeout", ComValue_ToString(&own->function));
        // The notice is built from the sub-session's id and key, so it goes out before the
        // sub-session is given up.
        wComSession_SendEncryptRelease(session, own);
        Release(own);
        session->encryptedSession = nullptr;
        session->encryptionState = wComSession_Encryption_Wanted;
        // The next request must offer a fresh key instead of the expired one. The attempt time is
        // now + 1000, so the check below does not fire in this same step.
        session->keyReady = 0;
        session->nextEncryptionAttempt = now + wComSession_ENCRYPT_RESTART_MS;
        (void)EventHooks_NewEvent(&session->events, wComSession_Event_Expired, session);
    }
    if (session->encryptionState == wComSession_Encryption_Wanted &&
        now >= session->nextEncryptionAttempt)
        Attempt(session, now);
}

wComSession *wComSession_Encrypt_ReplySession(wComSession *session, const ComMessage *response)
{
    // A child answers what its parent handed down from the sub-session.
    for (wComSession *s = session; s; s = s->parent) {
        for (LinkedListNode *node = s->peerSessions.first; node; node = node->next) {
            auto *sub = (wComSession *)node->item;
            // Flagged sub-sessions are passed over, as they are about to dispose themselves.
            // Function and remote must both match, since one session can serve several peers.
            if (!sub->release && sub->encryptionState == wComSession_Encryption_Keyed &&
                Equal(sub->function, response->function) && Equal(sub->remote, response->dst))
                return sub;
        }
    }
    return nullptr;
}
