// OwnerTrust_CloudSync: the owner and share cycles of "GetPublicKey", the
// promotion of pending owners and the re-check of stored owner certificates.
#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"

#include <cstring>
#include <vector>

// Fetches public key certificates from the authentication server and uses them to promote pending
// owners and confirm share recipients' mail. Data moves in two steps: Reply only stages the
// received bytes in the shared state, and the next OwnerTrust_CloudSync_Work pass parses and
// applies them before it plans new requests. The owner and share cycles keep their own timers and
// cursors but share one in-flight flag, so one waits while the other's request is out.
// OwnerTrust_CloudSync_BootVerify works the other way, moving verified owners back to pending when
// their stored certificate fails, and Work repeats it if the check had to wait for the clock.
#define SYNC_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

namespace {

// Zero is the idle value of each field, which lets Dispose reset the module by assigning an empty
// Sync.
struct Sync {
    uint64_t nextOwnerPoll;   // 0: no owner cycle scheduled
    int ownerCursor;
    uint64_t nextSharePoll;   // 0: no share cycle scheduled
    int shareCursor;
    // The recipient last asked about; a share reply that names another id is dropped.
    uuid polledShare;
    uint8_t inFlight;
    std::vector<uint8_t> staged;  // 1 to 1024 bytes, or empty
    uint8_t stagedShare;
    // Set when a stored certificate could not be judged yet; Work then calls BootVerify again once
    // the system time is set.
    uint8_t bootDeferred;
    uint32_t denied;
};
Sync s;

// User values of the reply callback.
int s_OwnerRequest, s_ShareRequest;

wComSession *AuthSession()
{
    if (!g_AuthClient || !g_AuthClient->session)
        return nullptr;
    return g_AuthClient->session->session;
}

// The answer body is a version byte (1), a result byte (0 for success) and the key record. A body
// of 302 bytes starting 1, 0 therefore stages 300 bytes.
int Reply(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    // Frees the request slot when the message is removed, which also covers a request that ended
    // without an answer.
    if (event == ComMessage_Event_REMOVED) {
        s.inFlight = 0;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || !answer)
        return 0;
    // Released before the body is parsed, so a malformed or refused answer does not hold up later
    // polls.
    s.inFlight = 0;
    Buffer *b = &answer->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0)
        return 0;
    if (version != 1) {
        SYNC_LOG(VLOG_WRN, "GetPublicKey: unknown response version %u", (unsigned)version);
        return 0;
    }
    uint8_t result = 0;
    if (Buffer_ReadUInt8(b, &result) != 0 || result != 0)
        return 0;
    const uint32_t n = Buffer_GetWriteAddress(b) - Buffer_GetReadAddress(b);
    if (n < 1 || n > 1024) {
        SYNC_LOG(VLOG_WRN, "GetPublicKey: refusing a %u byte payload", (unsigned)n);
        return 0;
    }
    std::vector<uint8_t> key(n);
    if (Buffer_ReadBuffer(b, key.data(), n) != n)
        return 0;
    s.staged.swap(key);
    // The user pointer given to Send is the only thing that tells a share reply from an owner
    // reply.
    s.stagedShare = user == &s_ShareRequest ? 1 : 0;
    return 0;
}

// Sends "GetPublicKey" for the id: true when it is on its way.
bool Send(const uuid &id, bool share)
{
    wComSession *session = AuthSession();
    if (!session)
        return false;
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "GetPublicKey", -1, &m) != 0 || !m)
        return false;
    // The request body is 17 bytes, a version byte and the 16-byte id. If filling or sending
    // fails, the message still belongs to this function and is destroyed here.
    if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddBuffer(&m->body, id.data, 16) != 0 ||
        wComSession_SendMessage(session, m, OwnerTrust_CloudSync_TimeoutMs, OwnerTrust_CloudSync_Tries, Reply,
                                share ? &s_ShareRequest : &s_OwnerRequest) != 0) {
        wComSession_DestroyMessage(session, m);
        return false;
    }
    s.inFlight = 1;
    return true;
}

void Deny(const uuid &id, bool mismatch)
{
    s.denied++;
    if (mismatch)
        SYNC_LOG(VLOG_WRN,
                 "Refused a masterkey-signed cert for %s: it does not match the pending key of that owner "
                 "(deniedCerts=%u)",
                 id.text, (unsigned)s.denied);
    else
        SYNC_LOG(VLOG_WRN, "Refused a masterkey-signed cert for %s: this device is owned by other identities (deniedCerts=%u)",
                 id.text, (unsigned)s.denied);
}

void ApplyStaged()
{
    if (s.staged.empty())
        return;
    std::vector<uint8_t> bytes;
    // Swapping the bytes out first empties the stage whatever the outcome below, so a reply is
    // applied once at most.
    bytes.swap(s.staged);
    const bool share = s.stagedShare == 1;
    s.stagedShare = 0;
    ComPublicKey key;
    if (ComPublicKey_Initialize(&key, nullptr, 0) < 0)
        return;
    const int r = OwnerTrust_Key_FromBlob(&key, bytes.data(), (uint32_t)bytes.size());
    if (r != 0) {
        SYNC_LOG(VLOG_WRN, "GetPublicKey: could not parse the returned key (%i)", r);
    } else if (!share) {
        (void)OwnerTrust_PromotePendingWithCert(&key);
    } else if (uuid_Compare(&key.id, &s.polledShare) == 0) {
        (void)OwnerTrust_Share_StoreMailCert(&key);
    } else {
        SYNC_LOG(VLOG_WRN, "GetPublicKey: share reply names %s, asked for %s — dropped", key.id.text,
                 s.polledShare.text);
    }
    ComPublicKey_Dispose(&key);
}

bool HasPendingOwner()
{
    for (int i = 0; i < g_OwnerTrust.ownerCount; i++)
        if (g_OwnerTrust.owners[i].state == OwnerTrust_OwnerPending)
            return true;
    return false;
}

// The next pending owner from the cursor on (the cursor moves past it); -1 none.
int NextPending()
{
    for (int i = s.ownerCursor; i < g_OwnerTrust.ownerCount; i++)
        if (g_OwnerTrust.owners[i].state == OwnerTrust_OwnerPending) {
            // The cursor moves on at selection, before the request is sent, so the next poll
            // starts with the owner after this one.
            s.ownerCursor = i + 1;
            return i;
        }
    return -1;
}

// Example: owners 0 and 2 are pending and first seen at 1000 ms. Owner 0 is asked at 31000;
// another pending owner follows, so owner 2 is asked at 41000. None is left then, the cursor
// returns to 0 and the next round starts at 941000.
void OwnerCycle(uint64_t now)
{
    if (!HasPendingOwner()) {
        s.nextOwnerPoll = 0;
        s.ownerCursor = 0;
        return;
    }
    if (s.nextOwnerPoll == 0)
        s.nextOwnerPoll = now + OwnerTrust_CloudSync_FirstMs;
    if (now < s.nextOwnerPoll)
        return;
    const int owner = NextPending();
    if (owner < 0) {
        s.ownerCursor = 0;
        s.nextOwnerPoll = now + OwnerTrust_CloudSync_RestMs;
        return;
    }
    const uuid id = g_OwnerTrust.owners[owner].id;
    if (!Send(id, false)) {
        s.nextOwnerPoll = now + OwnerTrust_CloudSync_RestMs;
        return;
    }
    bool more = false;
    // Looks ahead from the moved cursor to choose between the short gap and the long rest.
    for (int i = s.ownerCursor; i < g_OwnerTrust.ownerCount && !more; i++)
        more = g_OwnerTrust.owners[i].state == OwnerTrust_OwnerPending;
    if (more) {
        s.nextOwnerPoll = now + OwnerTrust_CloudSync_NextMs;
    } else {
        s.ownerCursor = 0;
        s.nextOwnerPoll = now + OwnerTrust_CloudSync_RestMs;
    }
}

void ShareCycle(uint64_t now, int state)
{
    // Clearing the timer means that a unit which becomes owned again waits the first delay anew.
    if (state != OwnerTrustState_Owned) {
        s.nextSharePoll = 0;
        return;
    }
    if (s.nextSharePoll == 0)
        s.nextSharePoll = now + OwnerTrust_CloudSync_FirstMs;
    // OwnerCycle runs earlier in the same pass and may just have sent a request, so the flag has
    // to be tested again here.
    if (now < s.nextSharePoll || s.inFlight)
        return;
    uuid next;
    uuid_Clear(&next);
    if (OwnerTrust_Share_NextUnverifiedMail(&s.shareCursor, &next) == 1) {
        s.polledShare = next;
        // A request that could not be sent puts the cycle to rest instead of trying again after
        // the short gap.
        s.nextSharePoll = now + (Send(next, true) ? OwnerTrust_CloudSync_NextMs : OwnerTrust_CloudSync_RestMs);
    } else {
        s.shareCursor = 0;
        s.nextSharePoll = now + OwnerTrust_CloudSync_RestMs;
    }
}

// Zero means "not scheduled", so a plain minimum would be wrong: 0 and 5000 give 5000, and 0 and 0
// give 0.
uint64_t Earlier(uint64_t a, uint64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

}  // namespace

uint64_t OwnerTrust_CloudSync_Work(uint64_t now)
{
    if (s.bootDeferred && OwnerTrust_GetState() == OwnerTrustState_Owned && g_SystemTimeMS_IsSet)
        (void)OwnerTrust_CloudSync_BootVerify();
    // Applied before the state is read, since a promotion can change the state and the cycles
    // below should see the new one.
    ApplyStaged();
    const int state = OwnerTrust_GetState();
    if (state == OwnerTrustState_Unowned) {
        s.nextOwnerPoll = 0;
        s.nextSharePoll = 0;
        s.ownerCursor = 0;
        return 0;
    }
    // Without a session the timers are cleared, so polling begins with the first delay once a
    // session is back. The in-flight flag is cleared too, or a request lost with the session could
    // block both cycles.
    if (!AuthSession()) {
        s.nextOwnerPoll = 0;
        s.nextSharePoll = 0;
        s.inFlight = 0;
        return 0;
    }
    if (s.inFlight)
        return 0;
    OwnerCycle(now);
    ShareCycle(now, state);
    return Earlier(s.nextOwnerPoll, s.nextSharePoll);
}

// The checks run from the certificate itself to the stored record: master-key chain, known owner,
// still pending, same key as the pending one. Nothing is written until they have passed.
int OwnerTrust_PromotePendingWithCert(const ComPublicKey *cert)
{
    if (!cert)
        return -2;
    if (OwnerTrust_GetState() == OwnerTrustState_Unowned)
        return -1;
    const int chain = OwnerTrust_VerifyOwnerCert(cert);
    if (chain != 0) {
        // Code -9 is not logged; BootVerify likewise treats it as "cannot be judged yet" and not
        // as a failed certificate.
        if (chain != -9)
            SYNC_LOG(VLOG_WRN, "Owner cert rejected by the masterkey chain check: %i", chain);
        return -2;
    }
    const int index = OwnerTrust_FindOwner(&cert->id);
    if (index < 0) {
        Deny(cert->id, false);
        return -3;
    }
    // A certificate arriving again for an owner already verified changes nothing and is not
    // counted as denied.
    if (g_OwnerTrust.owners[index].state != OwnerTrust_OwnerPending)
        return -1;
    ComPublicKey *pending = nullptr;
    const int read = OwnerTrust_GetOwnerKey(index, &pending);
    if (read != 0 || !pending) {
        SYNC_LOG(VLOG_ERR, "Pending owner %s has no readable pending key (%i) — refusing to promote", cert->id.text,
                 read);
        ComPublicKey_DisposePtr(&pending);
        return -3;
    }
    // A valid master signature and the right id are not enough: the certificate must also carry
    // the key this owner enrolled with.
    const int matches = OwnerTrust_CertMatchesPending(cert, pending);
    ComPublicKey_DisposePtr(&pending);
    if (matches != 1) {
        Deny(cert->id, true);
        return -3;
    }
    const int r = OwnerTrust_SetVerifiedOwner(cert);
    // The owner is still pending after a failed write, so a later owner cycle asks the server
    // again.
    if (r != 0) {
        SYNC_LOG(VLOG_ERR, "Could not persist the verified owner (%i) — staying Pending, will retry", r);
        return -4;
    }
    // Promotion switches the authorising blob from the owner's key to its cert, so keys parsed
    // before are dropped.
    OwnerTrust_Authorize_InvalidatePin();
    OwnerTrust_Share_NotifyChange(nullptr, 0);
    return 0;
}

int OwnerTrust_CloudSync_BootVerify(void)
{
    if (OwnerTrust_GetState() != OwnerTrustState_Owned)
        return 0;
    bool downgraded = false, deferred = false;
    // Walk by uuid: a downgrade does not reorder the list, but read the ids first.
    std::vector<uuid> verified;
    for (int i = 0; i < g_OwnerTrust.ownerCount; i++)
        if (g_OwnerTrust.owners[i].state == OwnerTrust_OwnerVerified)
            verified.push_back(g_OwnerTrust.owners[i].id);
    for (const uuid &id : verified) {
        // The index is looked up afresh for each id, because a downgrade in an earlier round
        // changes the owner list's records.
        const int index = OwnerTrust_FindOwner(&id);
        if (index < 0)
            continue;
        ComPublicKey *key = nullptr;
        const int read = OwnerTrust_GetOwnerKey(index, &key);
        if (read != 0 || !key) {
            SYNC_LOG(VLOG_ERR, "Verified owner %s with no readable owner cert (%i) — downgrading to Pending", id.text,
                     read);
            ComPublicKey_DisposePtr(&key);
            (void)OwnerTrust_DowngradeOwner(&id);
            downgraded = true;
            continue;
        }
        const int r = OwnerTrust_VerifyOwnerCert(key);
        ComPublicKey_DisposePtr(&key);
        if (r == 0)
            continue;
        // A certificate that cannot be judged yet leaves its owner verified; only a definite
        // failure downgrades.
        if (r == -9) {
            deferred = true;
            continue;
        }
        SYNC_LOG(VLOG_WRN,
                 "STORED OWNER CERT FOR %s FAILED RE-VERIFICATION AGAINST THE MASTERKEY (%i) — downgrading that owner "
                 "to Pending",
                 id.text, r);
        (void)OwnerTrust_DowngradeOwner(&id);
        downgraded = true;
    }
    OwnerTrust_Authorize_InvalidatePin();
    if (downgraded) {
        s.bootDeferred = 0;
        bool pendingKey = false;
        // Looks for a pending owner that still has key bytes. Without one there is nothing a
        // fetched certificate could be matched against, so no promotion could succeed.
        for (int i = 0; i < g_OwnerTrust.ownerCount && !pendingKey; i++)
            pendingKey = g_OwnerTrust.owners[i].state == OwnerTrust_OwnerPending && g_OwnerTrust.owners[i].key.bytes &&
                         g_OwnerTrust.owners[i].key.length > 0;
        if (g_OwnerTrust.ownerCount > 0 && !pendingKey)
            SYNC_LOG(VLOG_ERR,
                     "Downgraded but no pending key remains — the device is unusable remotely until a factory reset "
                     "(PP §13)");
        return -1;
    }
    if (deferred) {
        s.bootDeferred = 1;
        return -2;
    }
    s.bootDeferred = 0;
    return 1;
}

int OwnerTrust_CloudSync_GetDeniedCerts(void)
{
    return (int)s.denied;
}

// A resting share cycle may have up to 900 s left. With the timer at 0, the next ShareCycle in an
// owned unit schedules a poll 30 s ahead, starting from the first recipient.
void OwnerTrust_CloudSync_KickShareSync(void)
{
    s.shareCursor = 0;
    s.nextSharePoll = 0;
}

void OwnerTrust_CloudSync_Dispose(void)
{
    s = Sync{};
}
