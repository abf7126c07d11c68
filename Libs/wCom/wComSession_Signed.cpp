// wComSession_Signed: the signature prefix on sending and on receipt, the
// "PubKey" service and the "Sign" challenge of a session's remote.

#include "Libs/wCom/wComSession_Signed.h"

#include <cstring>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComKeys.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Encrypt.h"
#include "Libs/wCom/wComTrust.h"

// Signs outgoing bodies, checks the signature on incoming ones, hands out the unit's public key
// and challenges the remote to prove who it is. Sending signs the payload and then puts signer id,
// length byte and signature in front of it; receiving takes them off in the same order and
// verifies what remains. The challenge runs in two halves that meet in the session record:
// wComSession_ValidateRemote stores a nonce and sets the state to Pending, and the callback
// verifies the answer against that nonce and settles the state. Both checks look up a key through
// ClientKeyOf, except for owners, whose pinned key is used.
#define SESSION_LOG(level, ...) VLOG(level, wComSession_LogTag, __VA_ARGS__)
// For what a peer can make happen again and again.
#define SESSION_LOG_LIMITED(level, ...) VLOG_LIMITED(level, wComSession_LogTag, __VA_ARGS__)

namespace {

constexpr uint32_t kSignerLength = 16;
constexpr uint8_t kVersion = 1;

// The key the authentication client holds for an id, or none. No entry
// answers none silently; an entry without a key is logged.
ComKey *ClientKeyOf(const char *idText)
{
    wComKeys_Entry entry{};
    if (wComKeys_AddKey(idText, 1, &entry) != 0)
        return nullptr;
    ComKey *key = entry.publicKey ? ComPublicKey_GetKey(entry.publicKey) : nullptr;
    if (!key)
        SESSION_LOG_LIMITED(VLOG_ERR, "Failed to get rsaKey from ComPublicKey!");
    return key;
}

// Called before the length moves the read cursor. A length byte of 0 arrives here as 256, a byte
// of 128 as 128.
bool Accepted(uint32_t length)
{
    return length == ComKey_Sign_Size_Value[1] || length == ComKey_Sign_Size_Value[2];
}

}  // namespace

// ---- sending ------------------------------------------------------------------------------

int wComSession_SendSignedMessage(wComSession *session, ComPrivateKey *key, ComMessage *message,
                                  uint64_t timeout, int32_t tries, ComMessage_Callback callback,
                                  void *user)
{
    // The key is checked before the session and the message, so -1 and -2 win over -5 when several
    // arguments are unusable.
    if (!key)
        return -1;
    ComKey *rsa = ComPrivateKey_SoftUnlock(key);
    if (!rsa)
        return -2;
    if (!session || !message)
        return -5;
    Buffer *b = &message->body;
    uint8_t signature[wComSession_SIGNATURE_AREA];
    // Goes in as the room in the signature area and is used afterwards as the size of the
    // signature made.
    uint32_t length = sizeof signature;
    // Signing must come before the prefix is pushed: the receiver verifies the bytes behind the
    // prefix, so the signature may not cover it.
    int r = ComKey_CreateSignature(rsa, Buffer_GetReadPtr(b), b->unread, signature, &length);
    if (r != 0) {
        SESSION_LOG(VLOG_ERR, "ComKey_CreateSignature(%i): size = %i", r, (int)length);
        return -3;
    }
    // With a 256-byte signature this is 16 + 1 + 256 = 273 bytes, with a 128-byte one 145.
    const uint32_t prefix = kSignerLength + 1 + length;
    // Once this has made room, the id goes to offsets 0 to 15, the length byte to 16 and the
    // signature to 17 onwards. A length of 256 is written as 0.
    r = Buffer_PushDataForward(b, prefix);
    if (r != 0) {
        SESSION_LOG(VLOG_ERR, "Buffer_PushDataForward(%u): %i", (unsigned)prefix, r);
        return -4;
    }
    (void)Buffer_WriteBuffer(b, 0, key->id.data, kSignerLength);
    (void)Buffer_WriteUInt8(b, kSignerLength, (uint8_t)(length & 0xFF));
    (void)Buffer_WriteBuffer(b, kSignerLength + 1, signature, length);
    message->cryptography.RSA_Signed = 1;
    // By now the body has its prefix. After a failure here the message must not be passed in
    // again, since a second call would sign the first prefix as if it were payload.
    r = wComSession_SendMessage(session, message, timeout, tries, callback, user);
    if (r != 0) {
        SESSION_LOG(VLOG_ERR, "wComSession_SendMessage: %i", r);
        return -5;
    }
    return 0;
}

// ---- receiving ----------------------------------------------------------------------------

int wComSession_Signed_ReceiveSignature(wComSession *, ComMessage *message, bool copy)
{
    Buffer *b = &message->body;
    uint8_t signer[kSignerLength];
    // Checked up front because the result of the read below is ignored.
    if (b->unread < kSignerLength) {
        SESSION_LOG_LIMITED(VLOG_ERR, "Failed to read signature id data from message!");
        return -1;
    }
    (void)Buffer_ReadBuffer(b, signer, kSignerLength);
    uint8_t lengthByte = 0;
    if (Buffer_ReadUInt8(b, &lengthByte) != 0) {
        SESSION_LOG_LIMITED(VLOG_ERR, "Failed to read signature size from message!");
        return -1;
    }
    const uint32_t length = lengthByte == 0 ? 256 : lengthByte;
    if (!Accepted(length)) {
        SESSION_LOG_LIMITED(VLOG_ERR, "Invalid signature size: %i", (int)length);
        return -1;
    }
    // Without this check the verification would read beyond the received bytes.
    if (b->unread < length) {
        SESSION_LOG_LIMITED(VLOG_ERR, "Failed to read signature from message!");
        return -1;
    }
    // Points into the body, so it is taken before the cursor steps over the signature. Of 300
    // unread bytes with a 256-byte signature, 300 - 16 - 1 - 256 = 27 are left as payload.
    const uint8_t *signature = Buffer_GetReadPtr(b);
    (void)Buffer_ForwardRead(b, length);
    const uint8_t *payload = Buffer_GetReadPtr(b);
    const uint32_t payloadLength = b->unread;

    uuid id;
    uuid_Set(&id, signer);
    bool valid = false;
    // A pinned key decides alone: when it does not verify, the client's key is not tried. An owner
    // without a pinned key stays unvalidated without a lookup.
    if (ComKey *pinned = wComTrust_GetPinnedSignerKey(&id)) {
        // An owner is known by the pinned key alone.
        const int r = ComKey_VerifySignature(pinned, payload, payloadLength, signature, length);
        if (r == 0)
            valid = true;
        else
            SESSION_LOG_LIMITED(VLOG_WRN, "Owner signature failed against the pinned key: %i", r);
    } else if (wComTrust_IsOwnerUuid(signer)) {
        SESSION_LOG_LIMITED(VLOG_ERR,
                    "Owner %s has no pinned key — refusing to resolve the owner identity from "
                    "certs/ (OwnerTrust §4.3)",
                    id.text);
    } else if (ComKey *key = ClientKeyOf(id.text)) {
        valid = ComKey_VerifySignature(key, payload, payloadLength, signature, length) == 0;
    }

    if (valid) {
        std::memcpy(message->cryptography.signer, signer, kSignerLength);
        message->cryptography.RSA_Validated = 1;
    } else if (copy) {
        message->cryptography.RSA_Signed = 0;
    }
    // Also returned when the signature did not verify or no key was found, so callers must look at
    // RSA_Validated and not at this result.
    return 0;
}

int wComSession_Signed_ReceivePubKey(wComSession *session, ComMessage *message)
{
    if (message->type != ComMessage_Type_ServiceRequest)
        return 0;
    uint8_t version = 0;
    // A request of another version, or to a device without a uuid, gets no answer at all.
    if (Buffer_ReadUInt8(&message->body, &version) != 0 || version != kVersion ||
        !session->device || session->device->deviceID.type != ComValue_Type_UUID)
        return 0;
    ComMessage *answer = nullptr;
    if (wComSession_CreateResponseMessage(session, -1, message, &answer) != 0 || !answer)
        return 0;
    char id[37];
    (void)uuid_ToString(session->device->deviceID.value.id, id);
    ComPublicKey *record = nullptr;
    const int loaded = ComPublicKey_InitializePtr(id, 0, &record);
    bool ok = Buffer_AddUInt8(&answer->body, kVersion) == 0;
    bool withRecord = false;
    if (ok && loaded == 1 && record && ComPublicKey_IsValid(record)) {
        // Marks the end of the version byte, so that a failed record can be taken back together
        // with its status 0. If the body stood at 1 and grew to 40, 39 bytes are dropped and
        // status 1 follows the version.
        const uint32_t before = answer->body.written;
        withRecord = Buffer_AddInt8(&answer->body, 0) == 0 &&
                     ComPublicKey_ToBuffer(record, &answer->body, nullptr) == 0;
        if (!withRecord) {
            // Answered as a unit without a record rather than with half of one.
            (void)Buffer_ReverseWrite(&answer->body, answer->body.written - before);
        }
    }
    if (ok && !withRecord)
        ok = Buffer_AddInt8(&answer->body, 1) == 0;
    // Depends on the pointer and not on the load result, so a record that was found invalid is
    // released too.
    if (record)
        ComPublicKey_DisposePtr(&record);
    if (!ok || wComSession_SendMessage(session, answer, wComSession_SERVICE_TIMEOUT_MS, 1, nullptr,
                                       nullptr) != 0)
        wComSession_DestroyMessage(session, answer);
    return 0;
}

// ---- validating the remote ---------------------------------------------------------------------

int wComSession_ValidateRemote(wComSession *session, int force, uint64_t timeout)
{
    if (!session)
        return wComSession_Validation_Failed;
    // A pending challenge is returned even with force, because a new nonce would overwrite the one
    // its answer is verified against.
    if (session->validationState != wComSession_Validation_None) {
        if (!force || session->validationState == wComSession_Validation_Pending)
            return session->validationState;
        session->validationState = wComSession_Validation_None;
    }
    if (session->remote.type == ComValue_Type_NONE) {
        session->validationState = wComSession_Validation_Failed;
        return session->validationState;
    }
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(session, &session->remote, ComMessage_Type_ServiceRequest, "Sign",
                                  -1, &m) != 0 ||
        !m) {
        session->validationState = wComSession_Validation_Failed;
        return session->validationState;
    }
    (void)s_read_ZPH_ChosenRandomFunc(session->validationNonce, sizeof session->validationNonce);
    if (Buffer_AddUInt8(&m->body, kVersion) != 0 ||
        Buffer_AddUInt8(&m->body, (uint8_t)wComSession_VALIDATION_NONCE_LENGTH) != 0 ||
        Buffer_AddBuffer(&m->body, session->validationNonce, wComSession_VALIDATION_NONCE_LENGTH) !=
            0) {
        // The state is still None here and after a failed send, so the next call tries again
        // without force. The failures above record Failed, which stays until force is set.
        wComSession_DestroyMessage(session, m);
        return wComSession_Validation_Failed;
    }
    if ((timeout >> 32) == 0 && timeout < 1000)
        timeout = 1000;
    // 5500 ms gives 5 tries; 300 ms was raised to 1000 and gives 1.
    const auto tries = (int32_t)((uint32_t)(timeout & 0xFFFFFFFFu) / 1000u);
    if (wComSession_SendMessage(session, m, timeout, tries, wComSession_ValidateRemote_Callback,
                                session) != 0) {
        (void)ComMessage_RemoveCallback(m, session);
        // The callback is taken off first; otherwise the REMOVED event of this message could mark
        // a later, pending challenge as failed.
        wComSession_DestroyMessage(session, m);
        return wComSession_Validation_Failed;
    }
    session->validationState = wComSession_Validation_Pending;
    return session->validationState;
}

int wComSession_ValidateRemote_Callback(void *user, uint32_t event, ComMessage *, ComMessage *answer,
                                        uint64_t)
{
    auto *s = (wComSession *)user;
    if (!s)
        return 0;
    if (event == ComMessage_Event_REMOVED) {
        // REMOVED also follows a settled challenge, whose result must survive it.
        if (s->validationState == wComSession_Validation_Pending)
            s->validationState = wComSession_Validation_Failed;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || !answer ||
        s->validationState != wComSession_Validation_Pending)
        return 0;
    Buffer *b = &answer->body;
    int8_t status = 0;
    // Like the other early returns below, this leaves the state Pending; the REMOVED event at the
    // message's end then turns it into Failed.
    if (Buffer_ReadInt8(b, &status) != 0)
        return 0;
    if (status != 0) {
        SESSION_LOG(VLOG_ERR, "Failed to validate remote! Remote response error: %i", (int)status);
        s->validationState = wComSession_Validation_Failed;
        return 0;
    }
    // The length modulo 256, as in a signature prefix: 0 stands for the 256
    // bytes of a 2048-bit key.
    uint8_t lengthByte = 0;
    if (Buffer_ReadUInt8(b, &lengthByte) != 0)
        return 0;
    const uint32_t length = lengthByte == 0 ? 256 : lengthByte;
    if (b->unread < length)
        return 0;
    if (s->remote.type != ComValue_Type_UUID)
        return 0;
    char remote[37];
    (void)uuid_ToString(s->remote.value.id, remote);
    ComKey *key = ClientKeyOf(remote);
    if (!key)
        return 0;
    // The nonce comes from the session and not from the answer, so a signature made for an earlier
    // challenge does not verify.
    if (ComKey_VerifySignature(key, s->validationNonce, wComSession_VALIDATION_NONCE_LENGTH,
                               Buffer_GetReadPtr(b), length) == 0) {
        // Set before the event is raised, so that hooks find the new state. The other outcomes
        // raise no event here.
        s->validationState = wComSession_Validation_Validated;
        (void)EventHooks_NewEvent(&s->events, wComSession_Event_Changed, s);
    } else {
        s->validationState = wComSession_Validation_Invalid;
    }
    return 0;
}
