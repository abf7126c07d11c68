// OwnerTrust_Authorize: the decision table of remote requests, its rate-limited
// denial log, and the pinned signer keys of the owners.
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/ComValue.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Rights.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"

#include <cstdio>
#include <cstring>

// Decides whether a request's signer may act at a scope, and caches the parsed RSA key used to
// check an owner's signatures. A message enters at OwnerTrust_AuthorizeMessage, which takes the
// signer only from a validated signature, passes it to the state-based decision in
// OwnerTrust_Authorize and logs a refusal. The key cache has one slot per owner index, and the
// stored blob bytes decide whether a slot is still current. Code that changes the owner list must
// call OwnerTrust_Authorize_InvalidatePin, after which keys handed out earlier must not be used.
#define AUTH_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

int (*g_OwnerTrust_AuthorizeHook)(const ComMessage *message, int scope) = nullptr;

namespace {

// One owner's parsed key and the blob bytes it was parsed from; slot i
// belongs to owner index i.
struct Pin {
    ComPublicKey *key;
    uint8_t *bytes;
    uint16_t length;
};
Pin s_Pins[OwnerTrust_MaxOwners];

// The denial log: one line a second at most, the next one counting the
// denials that were not written.
VLogLimit s_Denials;

// Resetting the slot to an empty Pin makes the next lookup miss and parse the stored blob again.
void DropPin(Pin &pin)
{
    ComPublicKey_DisposePtr(&pin.key);
    WAllocator_Free(pin.bytes);
    pin = Pin{};
}

// The owner's authorising blob: its cert when verified and it has one, else
// its key.
const OwnerTrustBlob &AuthorisingBlob(const OwnerTrustOwner &o)
{
    // A pending owner is judged by its key even if a cert is present, because only the verified
    // state lets the cert count.
    return o.state == OwnerTrust_OwnerVerified && o.cert.bytes && o.cert.length ? o.cert : o.key;
}

bool IsVerifiedOwner(const uuid *id)
{
    const int i = OwnerTrust_FindOwner(id);
    return i >= 0 && g_OwnerTrust.owners[i].state == OwnerTrust_OwnerVerified;
}

void LogDenial(const ComMessage *message, const uuid &signer, bool validated, int scope)
{
    uint32_t held = 0;
    // With five denials inside one second the first is written and four are held; the next line
    // written then ends in "(+4 denials suppressed)".
    if (!VLogLimit_Pass(&s_Denials, SystemMonotonicMS(nullptr), &held))
        return;
    // The method may be a value other than a string; its type name is printed then, as the string
    // member would not be the active one.
    const char *method = message->method.type == ComValue_Type_STRING ? message->method.value.string
                                                                       : ComValue_Type_ToString(message->method.type);
    char suppressed[40] = "";
    if (held)
        std::snprintf(suppressed, sizeof suppressed, " (+%u denials suppressed)", (unsigned)held);
    AUTH_LOG(VLOG_WRN, "Denied: signer %s, scope %i, ownership state %i, method %s, src %s%s%s",
             validated ? signer.text : "(unsigned)", scope, OwnerTrust_GetState(), method,
             ComValue_ToString(&message->src), validated ? "" : " — the request carried no validated signature",
             suppressed);
}

}  // namespace

int OwnerTrust_IsOwner(const uuid *id)
{
    return OwnerTrust_FindOwner(id) >= 0 ? 1 : 0;
}

int OwnerTrust_IsOwnerUuid(const uint8_t *id)
{
    if (!id)
        return 0;
    uuid u;
    uuid_Set(&u, id);
    return OwnerTrust_IsOwner(&u);
}

int OwnerTrust_Share_Authorizes(const uuid *id, int scope)
{
    // Shares reach ordinary use only, so another scope is refused before the share list is
    // consulted.
    if (scope != 0 || !id || uuid_IsEmpty(id->data))
        return 0;
    return OwnerTrust_Share_ResolveForAuthorize(id, scope) == 1 ? 1 : 0;
}

// The closed-record test has to come before the state switch: a state of Unowned would otherwise
// admit anyone at scope 0.
int OwnerTrust_Authorize(const uuid *signer, int scope)
{
    // A stored record that could not be adopted: nobody is known, so nobody
    // is let in until it is adopted or the unit is reset at the device.
    if (g_OwnerTrust.closedError != 0)
        return 0;
    if (scope < 0 || scope >= 3)
        return 0;
    const int state = OwnerTrust_GetState();
    switch (state) {
    case OwnerTrustState_Unowned:
        return scope == 0 ? 1 : 0;
    case OwnerTrustState_Pending:
        if (scope != 0)
            return 0;
        // Share grants are left out here; they count only once the unit is owned.
        return OwnerTrust_IsOwner(signer) || OwnerTrust_Rights_Authorizes(signer, 0) ? 1 : 0;
    case OwnerTrustState_Owned:
        // In an owned unit with owner A verified and owner B still pending, B gets 1 at scope 0
        // but 0 at scopes 1 and 2, while A gets 1 at each of them.
        if (scope != 0)
            return IsVerifiedOwner(signer) ? 1 : 0;
        return OwnerTrust_IsOwner(signer) || OwnerTrust_Share_Authorizes(signer, 0) ||
                       OwnerTrust_Rights_Authorizes(signer, 0)
                   ? 1
                   : 0;
    default:
        AUTH_LOG(VLOG_ERR, "Authorize: unknown ownership state %i — denying", state);
        return 0;
    }
}

int OwnerTrust_AuthorizeMessage(const ComMessage *message, int scope)
{
    // The hook is asked before the null check, so a test hook can be handed a null message.
    if (g_OwnerTrust_AuthorizeHook)
        return g_OwnerTrust_AuthorizeHook(message, scope);
    if (!message)
        return 0;
    uuid signer;
    // The signer stays nil unless the signature was validated, so an identity merely claimed in
    // the message never reaches the decision. Such a request can still pass at scope 0 while the
    // unit is unowned.
    uuid_Clear(&signer);
    const bool validated = message->cryptography.RSA_Validated == 1;
    if (validated)
        uuid_Set(&signer, message->cryptography.signer);
    if (OwnerTrust_Authorize(&signer, scope) == 1)
        return 1;
    LogDenial(message, signer, validated, scope);
    return 0;
}

ComKey *OwnerTrust_GetPinnedSignerKey(const uuid *signer)
{
    const int i = OwnerTrust_FindOwner(signer);
    if (i < 0)
        return nullptr;
    const OwnerTrustBlob &blob = AuthorisingBlob(g_OwnerTrust.owners[i]);
    if (!blob.bytes || blob.length == 0) {
        AUTH_LOG(VLOG_ERR, "The owner has no pinned key material — signatures cannot be verified");
        return nullptr;
    }
    Pin &pin = s_Pins[i];
    // Comparing the bytes, not just the index, catches both a replaced blob and a slot whose index
    // now belongs to another owner.
    if (pin.key && pin.length == blob.length && std::memcmp(pin.bytes, blob.bytes, blob.length) == 0)
        return ComPublicKey_GetKey(pin.key);
    // The old key goes before the new parse, so a failure below leaves an empty slot and not a
    // stale key.
    DropPin(pin);
    ComPublicKey *key = nullptr;
    const int r = OwnerTrust_GetOwnerKey(i, &key);
    if (r != 0) {
        AUTH_LOG(VLOG_ERR, "Could not parse the stored owner key for pinning: %i", r);
        return nullptr;
    }
    if (!ComPublicKey_IsValid(key)) {
        AUTH_LOG(VLOG_ERR, "The stored owner key carries no RSA key");
        ComPublicKey_DisposePtr(&key);
        return nullptr;
    }
    uint8_t *bytes = static_cast<uint8_t *>(WAllocator_Alloc(blob.length));
    if (!bytes) {
        ComPublicKey_DisposePtr(&key);
        return nullptr;
    }
    std::memcpy(bytes, blob.bytes, blob.length);
    // The slot takes over both the parsed key and the copied bytes; DropPin frees them together.
    // The caller only borrows the returned key.
    pin = Pin{key, bytes, blob.length};
    return ComPublicKey_GetKey(key);
}

void OwnerTrust_Authorize_InvalidatePin(void)
{
    for (Pin &pin : s_Pins)
        DropPin(pin);
}

void OwnerTrust_Authorize_Dispose(void)
{
    OwnerTrust_Authorize_InvalidatePin();
    VLogLimit_Reset(&s_Denials);
}
