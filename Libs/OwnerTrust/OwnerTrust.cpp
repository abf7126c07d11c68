// OwnerTrust: the ownership record, its owner list, the change rule that keeps
// RAM and the trust store in step, and the work step that retries what could
// not be saved.
#include "Libs/OwnerTrust/OwnerTrust.h"

#include "Libs/ComID.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComTrust.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

// Keeps the owners, their key and cert blobs, the shares, the rights and the module state in one
// global record, g, and carries changes through to the store. Adding, verifying, replacing or
// removing an owner takes a Snapshot, edits g and ends in Commit, which saves the record and frees
// what was dropped, or rolls back. A downgrade or a new module state stays in RAM even if its save
// fails. OwnerTrust_Initialize comes first: it registers the trust callbacks and adopts the stored
// record, and Open refuses changes while there is none to build on. OwnerTrust_Work then retries a
// failed adoption or save with growing pauses.
#define OT_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

const char OwnerTrust_Tag[] = "OwnerTrust";
OwnerTrustRecord g_OwnerTrust;

namespace {

OwnerTrustRecord &g = g_OwnerTrust;

constexpr char kCertFolder[] = "/etc/vesk/certs";
constexpr int kMaxPurge = 256;
// The pause doubles with each failure in a row: ScheduleRetry shifts this base left by
// failureCount - 1, so the first wait is 5000 ms and the seventh, the longest, is 5000 << 6 =
// 320000 ms.
constexpr uint64_t kRetryBaseMs = 5000;
constexpr uint8_t kMaxFailureCount = 7;

// ---- blobs ---------------------------------------------------------------------------

void FreeBlob(OwnerTrustBlob &blob)
{
    WAllocator_Free(blob.bytes);
    // Emptying the blob after the free lets FreeAll run again on the same record, as a reset
    // followed by a dispose does, without freeing the same bytes twice.
    blob = OwnerTrustBlob{};
}

// A heap copy of length bytes (an empty blob for 0). 0, or -1 out of memory.
int CopyBlob(OwnerTrustBlob *out, const uint8_t *bytes, uint16_t length)
{
    *out = OwnerTrustBlob{};
    // A null pointer with a non-zero length also gives an empty blob and success. SetRegion turns
    // that combination away before it gets here.
    if (length == 0 || !bytes)
        return 0;
    uint8_t *copy = static_cast<uint8_t *>(WAllocator_Alloc(length));
    if (!copy)
        return -1;
    std::memcpy(copy, bytes, length);
    *out = OwnerTrustBlob{copy, length};
    return 0;
}

// The key in its byte form, at most 1024 bytes. 0, or -5 (logged).
int KeyToBlob(const ComPublicKey *key, OwnerTrustBlob *out)
{
    *out = OwnerTrustBlob{};
    const uint32_t size = ComPublicKey_GetBytesSize(key) + 5;
    if (size > OwnerTrust_MaxKeyBlob) {
        OT_LOG(VLOG_ERR, "ComPublicKey_ToBuffer(%i): %i", (int)size, -5);
        return -5;
    }
    uint8_t *bytes = static_cast<uint8_t *>(WAllocator_Alloc(size));
    if (!bytes) {
        OT_LOG(VLOG_ERR, "ComPublicKey_ToBuffer(%i): %i", (int)size, -5);
        return -5;
    }
    // Goes in as the room in the buffer and comes back as the bytes written, which is the length
    // the blob keeps. The cast to 16 bits below loses nothing because size was checked against
    // OwnerTrust_MaxKeyBlob first.
    uint32_t length = size;
    const int r = ComPublicKey_ToBytes(key, bytes, &length);
    if (r < 0) {
        OT_LOG(VLOG_ERR, "ComPublicKey_ToBuffer(%i): %i", (int)size, r);
        WAllocator_Free(bytes);
        return -5;
    }
    *out = OwnerTrustBlob{bytes, (uint16_t)length};
    return 0;
}

// Parses a blob into a new key record for the caller.
int ParseBlob(const OwnerTrustBlob &blob, ComPublicKey **out)
{
    *out = nullptr;
    ComPublicKey *key = nullptr;
    if (ComPublicKey_InitializePtr(nullptr, 0, &key) < 0 || !key)
        return -3;
    uint32_t length = blob.length;
    const int r = ComPublicKey_FromBytes(key, blob.bytes, &length);
    if (r < 0) {
        OT_LOG(VLOG_ERR, "ComPublicKey_FromBytes: %i", r);
        // The half-made key is disposed here, so the caller has something to dispose of only when
        // the result is 0; on -3 and -4 *out stays null.
        ComPublicKey_DisposePtr(&key);
        return -4;
    }
    *out = key;
    return 0;
}

// Picks the blob that speaks for an owner: the cert of a verified owner that has one, otherwise
// the key. Further owners hold no cert, so for them it is the key blob, which SetVerifiedOwner
// overwrites with the cert. The result refers into the owner and lasts only until that owner
// changes.
const OwnerTrustBlob &AuthorisingBlob(const OwnerTrustOwner &o)
{
    return o.state == OwnerTrust_OwnerVerified && o.cert.bytes && o.cert.length ? o.cert : o.key;
}

// Reads the key type out of the blob itself; 0 when the blob cannot be read.
uint8_t KeyTypeOf(const OwnerTrustBlob &blob)
{
    OwnerTrustKeyInfo info;
    return OwnerTrust_Key_Peek(blob.bytes, blob.length, &info) == 0 ? info.keyType : 0;
}

// Tells only that a signature is present, not that it verifies; OwnerTrust_ClassifyKey does the
// checking.
bool Carries(const ComPublicKey *key)
{
    return key->signatureSize != 0;
}

// ---- snapshots -------------------------------------------------------------------------
// What a change may touch, taken before it: the blobs by pointer, not copies,
// so that undoing a change puts back exactly the bytes that were there.

struct Snapshot {
    // failureCount and the module state are not here: the changes that use a snapshot do not touch
    // the module state, and a failed save leaves failureCount alone, so there is nothing to put
    // back.
    uint8_t ownerCount;
    OwnerTrustOwner owners[OwnerTrust_MaxOwners];
    OwnerTrustBlob shares;
    OwnerTrustBlob rights;
    int persistError;
    uint64_t retryDue;
};

// Copies every owner slot, used or not, so that a later Restore also empties a slot the change had
// filled. From here until Commit or Rollback, blobs dropped from g must not be freed directly: the
// snapshot still points at them.
Snapshot Take()
{
    Snapshot s;
    s.ownerCount = g.ownerCount;
    std::copy(std::begin(g.owners), std::end(g.owners), std::begin(s.owners));
    s.shares = g.shares;
    s.rights = g.rights;
    s.persistError = g.persistError;
    s.retryDue = g.retryDue;
    return s;
}

// Every blob pointer the snapshot holds.
int BlobsOf(const Snapshot &s, uint8_t *out[2 * OwnerTrust_MaxOwners + 2])
{
    int n = 0;
    auto add = [&](uint8_t *p) {
        // Null pointers are skipped and a pointer held twice is listed once, so FreeNotIn cannot
        // free one block two times. The array fits the worst case: a key and a cert for each slot,
        // plus shares and rights.
        if (p && std::find(out, out + n, p) == out + n)
            out[n++] = p;
    };
    for (const OwnerTrustOwner &o : s.owners) {
        add(o.key.bytes);
        add(o.cert.bytes);
    }
    add(s.shares.bytes);
    add(s.rights.bytes);
    return n;
}

// Frees every blob of from that keep does not hold.
void FreeNotIn(const Snapshot &from, const Snapshot &keep)
{
    uint8_t *a[2 * OwnerTrust_MaxOwners + 2];
    uint8_t *b[2 * OwnerTrust_MaxOwners + 2];
    const int na = BlobsOf(from, a);
    const int nb = BlobsOf(keep, b);
    // Ownership is settled by comparing pointers, not contents. With before = {A, B} and now = {A,
    // C}, a commit calls this with from = before and frees B, while a rollback calls it with from
    // = now and frees C.
    for (int i = 0; i < na; i++)
        if (std::find(b, b + nb, a[i]) == b + nb)
            WAllocator_Free(a[i]);
}

// Rebuilds the summary of the first owner. viewKey and viewCert share the owner's pointers and own
// nothing, so they are never freed, and this must run after each change to the owners or they
// would point at freed bytes.
void RefreshView()
{
    g.viewState = OwnerTrust_GetState();
    if (g.ownerCount > 0) {
        uuid_Copy(&g.viewOwner, &g.owners[0].id);
        g.viewKey = g.owners[0].key;
        g.viewCert = g.owners[0].cert;
    } else {
        uuid_Clear(&g.viewOwner);
        g.viewKey = OwnerTrustBlob{};
        g.viewCert = OwnerTrustBlob{};
    }
}

// Puts the pointers back but frees nothing; Rollback frees the newer blobs beforehand, while g
// still names them.
void Restore(const Snapshot &s)
{
    g.ownerCount = s.ownerCount;
    std::copy(std::begin(s.owners), std::end(s.owners), std::begin(g.owners));
    g.shares = s.shares;
    g.rights = s.rights;
    g.persistError = s.persistError;
    g.retryDue = s.retryDue;
    RefreshView();
}

// Undoes everything since the snapshot and frees what the change made.
void Rollback(const Snapshot &before)
{
    // Must come before Restore: once the old pointers are back in g, nothing would name the blobs
    // the change made and they would leak.
    FreeNotIn(Take(), before);
    Restore(before);
}

// Restores the invariants: a verified first owner has a cert blob (a copy of
// its key when nothing else was given), a pending first owner and every
// further owner have none. 0, or -5 out of memory. Dropped blobs stay with
// the caller's snapshot.
int Normalise()
{
    if (g.ownerCount == 0)
        return 0;
    OwnerTrustOwner &first = g.owners[0];
    // Arises when the first owner is removed and a verified further owner moves up: it has only a
    // key blob, so the key is copied as its cert. A true copy is made because key and cert are
    // freed separately.
    if (first.state == OwnerTrust_OwnerVerified && !first.cert.bytes && first.key.bytes) {
        if (CopyBlob(&first.cert, first.key.bytes, first.key.length) != 0)
            return -5;
    } else if (first.state != OwnerTrust_OwnerVerified) {
        first.cert = OwnerTrustBlob{};
    }
    for (int i = 1; i < g.ownerCount; i++)
        g.owners[i].cert = OwnerTrustBlob{};
    return 0;
}

// ---- saving ----------------------------------------------------------------------------

void BuildStoreRecord(OwnerTrustStoreRecord *r)
{
    OwnerTrust_Store_RecordDefault(r);
    r->state = (uint8_t)OwnerTrust_GetState();
    r->ownerCount = g.ownerCount;
    if (g.ownerCount > 0) {
        const OwnerTrustOwner &first = g.owners[0];
        uuid_Copy(&r->firstOwnerId, &first.id);
        r->firstOwnerKey = {first.key.bytes, first.key.length};
        r->firstOwnerCert = {first.cert.bytes, first.cert.length};
        r->firstOwnerState = (uint8_t)first.state;
        const OwnerTrustBlob &auth = AuthorisingBlob(first);
        r->firstOwnerAuth = {auth.bytes, auth.length};
    }
    // Owner 1 goes to further[0], owner 2 to further[1], and so on. Only state and key are stored
    // for them, not the id, which Adopt reads back out of the key.
    for (int i = 1; i < g.ownerCount; i++)
        r->further[i - 1] = {(uint8_t)g.owners[i].state, {g.owners[i].key.bytes, g.owners[i].key.length}};
    std::memcpy(r->moduleState, g.moduleState, sizeof r->moduleState);
    r->shares = {g.shares.bytes, g.shares.length};
    r->rights = {g.rights.bytes, g.rights.length};
}

// Saves the whole record. A failure is remembered for the work step.
int SaveRecord()
{
    OwnerTrustStoreRecord record;
    BuildStoreRecord(&record);
    const int r = OwnerTrust_Store_Save(&record);
    if (r != 0) {
        g.persistError = r;
        // A retryDue of 0 with persistError set means due at once: the next OwnerTrust_Work call
        // tries again without waiting, and only if that fails does ScheduleRetry set a time.
        g.retryDue = 0;
    } else {
        // The whole record is written each time, so one good save also settles any earlier change
        // that had failed to save.
        g.persistError = 0;
        g.retryDue = 0;
        g.failureCount = 0;
    }
    return r;
}

// Cached authorisation results rest on the owners and shares in g, so they are dropped once a
// change to those has taken hold.
void DropCaches()
{
    OwnerTrust_Authorize_InvalidatePin();
    OwnerTrust_Share_Invalidate();
}

// Finishes a change applied since the snapshot: normalise, save, and on a
// failed save undo it. 0, -5 (normalisation), or notPersisted.
int Commit(const Snapshot &before, const char *operation, int notPersisted, bool dropCaches)
{
    if (Normalise() != 0) {
        Rollback(before);
        return -5;
    }
    RefreshView();
    const int r = SaveRecord();
    if (r != 0) {
        // Besides the data, this brings back the earlier persistError. The failed change is
        // therefore not retried later, since RAM no longer holds it, while an older unsaved
        // downgrade remains due.
        Rollback(before);
        if (std::strcmp(operation, "SetPendingOwner") == 0)
            OT_LOG(VLOG_ERR, "SetPendingOwner could not be persisted — rolled back");
        else
            OT_LOG(VLOG_ERR, "%s could not be persisted: %i — rolled back", operation, r);
        return notPersisted;
    }
    // Only now, with the save done, are the replaced blobs freed; until this point a rollback
    // could still have needed them.
    FreeNotIn(before, Take());
    if (dropCaches)
        DropCaches();
    return 0;
}

// Changes are taken only from a record that was loaded (or freshly made).
bool Open(const char *operation)
{
    if (g.initialised && g.closedError == 0)
        return true;
    OT_LOG(VLOG_WRN, "%s refused: %s", operation,
           g.initialised ? "the stored ownership record could not be adopted" : "the ownership record is not loaded");
    return false;
}

// Best effort: the file is a cached copy, so a failed removal does not undo the owner change that
// was already saved. The buffer takes the 36 characters of the id text and the end mark.
void DeleteCachedKeyFile(const uuid &id)
{
    char text[37];
    uuid_ToString(id.data, text);
    const std::string path = ComPublicKey_GetPath(text);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        (void)File_Remove(path.c_str());
}

void NotifyChange()
{
    OwnerTrust_Share_NotifyChange(nullptr, 0);
}

void FreeAll()
{
    // Walks all slots and not just the first ownerCount, because a failed Adopt may stop with some
    // slots filled and others not.
    for (OwnerTrustOwner &o : g.owners) {
        FreeBlob(o.key);
        FreeBlob(o.cert);
        o = OwnerTrustOwner{};
    }
    g.ownerCount = 0;
    FreeBlob(g.shares);
    FreeBlob(g.rights);
}

// ---- admission ---------------------------------------------------------------------------

// Admits a new owner (AddOwner's results).
int Admit(const ComPublicKey *key, bool pendingClaim)
{
    // Comes first because it also rejects a null or invalid key; the lines below read key->id
    // without a further check.
    const int admitted = OwnerTrust_AdmitKey(key, pendingClaim ? 1 : 0);
    if (admitted != 0)
        return admitted;
    if (g.ownerCount >= OwnerTrust_MaxOwners) {
        OT_LOG(VLOG_WRN, "AddOwner refused: the owner list is full (%i)", OwnerTrust_MaxOwners);
        return -7;
    }
    if (OwnerTrust_FindOwner(&key->id) >= 0) {
        OT_LOG(VLOG_WRN, "AddOwner refused: %s is already an owner", key->id.text);
        return -3;
    }
    int state = OwnerTrust_OwnerPending;
    // An unsigned key joins as Pending. A signed one joins only as Verified: if its signature does
    // not verify, it is refused with -6 rather than admitted as Pending.
    if (Carries(key)) {
        if (OwnerTrust_ClassifyKey(key, 0) != 1)
            return -6;
        state = OwnerTrust_OwnerVerified;
    }
    OwnerTrustBlob blob;
    if (KeyToBlob(key, &blob) != 0)
        return -5;
    // Taken after the last step that can fail on its own, so the refusals above leave g untouched.
    // The blob belongs to the new slot from then on, and Commit frees it if the save fails.
    const Snapshot before = Take();
    OwnerTrustOwner &o = g.owners[g.ownerCount];
    o = OwnerTrustOwner{};
    uuid_Copy(&o.id, &key->id);
    o.state = state;
    o.keyType = key->keyType;
    o.key = blob;
    g.ownerCount++;
    return Commit(before, pendingClaim ? "SetPendingOwner" : "AddOwner", -8, true);
}

// ---- loading -------------------------------------------------------------------------------

// Result of Adopt when no file is valid but a stored record is there.
constexpr int kDamaged = -10;

// Loads and adopts the newest stored record. 0 adopted; 1 no store at all;
// negative: a stored record could not be adopted (the RAM record is left
// empty).
int Adopt()
{
    OwnerTrustStoreRecord record;
    uint8_t *buffer = nullptr;
    const int loaded = OwnerTrust_Store_Load(&record, &buffer);
    if (loaded < 0) {
        OT_LOG(VLOG_ERR, "OwnerTrust_Store_Load: %i", loaded);
        return loaded;
    }
    // No valid file has two meanings: with no record stored at all the unit may start fresh, but
    // with one present it is damaged, and the caller must not overwrite it with an empty record.
    if (loaded == 1)
        return OwnerTrust_Store_RecordExists() ? kDamaged : 1;

    bool ok = true;
    // The stored count is cut to the number of slots, so the loops below stay inside g.owners.
    g.ownerCount = std::min<uint8_t>(record.ownerCount, OwnerTrust_MaxOwners);
    if (g.ownerCount > 0) {
        OwnerTrustOwner &first = g.owners[0];
        uuid_Copy(&first.id, &record.firstOwnerId);
        first.state = record.firstOwnerState;
        // A pending first owner keeps no cert.
        ok = CopyBlob(&first.key, record.firstOwnerKey.bytes, record.firstOwnerKey.length) == 0 &&
             (first.state != OwnerTrust_OwnerVerified ||
              CopyBlob(&first.cert, record.firstOwnerCert.bytes, record.firstOwnerCert.length) == 0);
    }
    for (int i = 1; ok && i < g.ownerCount; i++) {
        OwnerTrustOwner &o = g.owners[i];
        const OwnerTrustStoreOwner &stored = record.further[i - 1];
        o.state = stored.state;
        OwnerTrustKeyInfo info;
        if (OwnerTrust_Key_Peek(stored.key.bytes, stored.key.length, &info) == 0)
            uuid_Copy(&o.id, &info.id);
        else
            uuid_Clear(&o.id);
        ok = CopyBlob(&o.key, stored.key.bytes, stored.key.length) == 0;
    }
    ok = ok && CopyBlob(&g.shares, record.shares.bytes, record.shares.length) == 0 &&
         CopyBlob(&g.rights, record.rights.bytes, record.rights.length) == 0;
    // A verified owner of an old record may lack its cert copy.
    ok = ok && Normalise() == 0;
    if (ok) {
        // Runs after Normalise so that a cert copied in there is already in place when
        // AuthorisingBlob chooses between cert and key.
        for (int i = 0; i < g.ownerCount; i++)
            g.owners[i].keyType = KeyTypeOf(AuthorisingBlob(g.owners[i]));
        std::memcpy(g.moduleState, record.moduleState, sizeof g.moduleState);
        g.moduleStateValid = 1;
    }
    // Disposed on both paths, and only after the last copy has been made from the record.
    OwnerTrust_Store_DisposeBuffer(&buffer);
    if (!ok) {
        OT_LOG(VLOG_ERR, "Could not adopt the loaded record");
        // Leaves g as empty as it was before the attempt, so OwnerTrust_Work can simply call Adopt
        // again.
        FreeAll();
        std::memset(g.moduleState, 0, sizeof g.moduleState);
        g.moduleStateValid = 0;
        RefreshView();
        return -1;
    }
    RefreshView();
    return 0;
}

// No store at all: the fresh empty record. 0, or -2 when it could not be
// saved (the work step retries).
int Fresh()
{
    g.storeSequence = 0;
    g.moduleStateValid = 0;
    RefreshView();
    const int r = SaveRecord();
    if (r != 0) {
        OT_LOG(VLOG_ERR, "Could not persist the fresh record: %i — running Unowned from RAM", r);
        return -2;
    }
    return 0;
}

void ScheduleRetry(uint64_t nowMs)
{
    // The counter stops at kMaxFailureCount, which keeps the pause, and the shift, from growing
    // further. It is raised before use, so the shift is never negative.
    if (g.failureCount < kMaxFailureCount)
        g.failureCount++;
    g.retryDue = nowMs + (kRetryBaseMs << (g.failureCount - 1));
}

}  // namespace

// ---- life cycle and work --------------------------------------------------------------

namespace {

// What the protocol layer below asks of ownership and trust.
const wComTrust_Ops s_ProtocolTrust = {
    .AuthorizeMessage = OwnerTrust_AuthorizeMessage,                        // services, log stream
    .GetPinnedSignerKey = OwnerTrust_GetPinnedSignerKey,                    // signed messages
    .IsOwnerUuid = OwnerTrust_IsOwnerUuid,                                  // signed messages, key lookup
    .Key_IsOwnerType = OwnerTrust_Key_IsOwnerType,                          // key lookup
    .Share_RecipientHasLiveGrant = OwnerTrust_Share_RecipientHasLiveGrant,  // key lookup
    .VerifyOwnerCert = OwnerTrust_VerifyOwnerCert,                          // key lookup
};

}  // namespace

// Hands over a table with static storage, so the pointer stays good for the life of the program.
void OwnerTrust_Register(void)
{
    wComTrust_Register(&s_ProtocolTrust);
}

int OwnerTrust_Initialize(void)
{
    OwnerTrust_Register();
    // Clears what an earlier run left, so initialising twice leaks nothing. It zeroes the whole
    // record, which is why initialised is set after it.
    OwnerTrust_Dispose();
    uuid_Clear(&g.viewOwner);
    g.initialised = 1;
    const int adopted = Adopt();
    if (adopted == 0)
        return 0;
    if (adopted == 1)
        return Fresh();
    // A record is there that could not be taken in (damaged beyond recovery,
    // unreadable, or no memory to read it): running unowned would let anyone
    // in, and saving a fresh record would destroy what may still be
    // recovered. The unit refuses every request until a retry adopts it or
    // the unit is reset at the device.
    g.closedError = adopted;
    g.retryDue = 0;
    OT_LOG(VLOG_ERR,
           "The stored ownership record could not be adopted (%i) — refusing remote requests until it is "
           "recovered or the unit is reset",
           adopted);
    return -1;
}

// Returns the time the next attempt is due, or 0 when no wait has been set. A failed adoption is
// dealt with before a failed save, because saving first would overwrite the stored record that is
// still to be adopted.
uint64_t OwnerTrust_Work(uint64_t nowMs)
{
    if (!g.initialised)
        return 0;
    if (g.closedError != 0) {
        if (g.retryDue != 0 && nowMs < g.retryDue)
            return g.retryDue;
        const int adopted = Adopt();
        if (adopted < 0) {
            g.closedError = adopted;
            ScheduleRetry(nowMs);
            return g.retryDue;
        }
        g.closedError = 0;
        g.failureCount = 0;
        g.retryDue = 0;
        if (adopted == 1) {
            // The stored files are gone: the unit starts afresh.
            if (Fresh() != 0)
                return 0;
        } else {
            OT_LOG(VLOG_WRN, "The stored ownership record was adopted — remote requests are served again");
        }
        // Answers cached while the unit refused everything must not outlive the adoption.
        DropCaches();
        if (g.persistError == 0)
            return 0;
    }
    if (g.persistError == 0)
        return 0;
    if (g.retryDue != 0 && nowMs < g.retryDue)
        return g.retryDue;
    const int r = SaveRecord();
    if (r == 0)
        return 0;
    ScheduleRetry(nowMs);
    return g.retryDue;
}

void OwnerTrust_Dispose(void)
{
    FreeAll();
    OwnerTrust_Authorize_Dispose();
    // g is a reference, so sizeof g is the size of the whole record. This clears initialised,
    // after which Open refuses changes until the next OwnerTrust_Initialize, and wipes the view's
    // shared pointers.
    std::memset(&g, 0, sizeof g);
}

int OwnerTrust_Reset(void)
{
    // The store goes first: if it cannot be reset, the owners in RAM stay in force and the two
    // still agree. Once it succeeds, clearing closedError below lets changes in again.
    const int r = OwnerTrust_Store_Reset();
    if (r != 0)
        return r;
    FreeAll();
    std::memset(g.moduleState, 0, sizeof g.moduleState);
    g.moduleStateValid = 0;
    g.closedError = 0;
    g.persistError = 0;
    g.retryDue = 0;
    g.failureCount = 0;
    RefreshView();
    DropCaches();
    return 0;
}

// ---- queries ------------------------------------------------------------------------

int OwnerTrust_GetState(void)
{
    if (g.ownerCount == 0)
        return OwnerTrustState_Unowned;
    for (int i = 0; i < g.ownerCount; i++)
        if (g.owners[i].state == OwnerTrust_OwnerVerified)
            return OwnerTrustState_Owned;
    return OwnerTrustState_Pending;
}

// A pending owner counts too: with one pending owner this gives 1 while OwnerTrust_GetState gives
// Pending.
int OwnerTrust_IsOwned(void)
{
    return g.ownerCount != 0 ? 1 : 0;
}

int OwnerTrust_OwnerCount(void)
{
    return g.ownerCount;
}

int OwnerTrust_FindOwner(const uuid *id)
{
    if (!id || uuid_IsEmpty(id->data))
        return -1;
    for (int i = 0; i < g.ownerCount; i++)
        if (std::memcmp(g.owners[i].id.data, id->data, 16) == 0)
            return i;
    return -1;
}

int OwnerTrust_GetOwner(int index, OwnerTrustOwnerInfo *out)
{
    if (!out || index < 0 || index >= g.ownerCount)
        return -1;
    std::memset(out, 0, sizeof *out);
    const OwnerTrustOwner &o = g.owners[index];
    uuid_Copy(&out->id, &o.id);
    out->state = (uint8_t)o.state;
    out->keyType = o.keyType;
    const OwnerTrustBlob &blob = AuthorisingBlob(o);
    OwnerTrustKeyInfo info;
    // An unreadable blob leaves the mail empty from the memset above, and the call still succeeds.
    if (OwnerTrust_Key_Peek(blob.bytes, blob.length, &info) == 0)
        std::memcpy(out->mail, info.mail, sizeof out->mail);
    return 0;
}

// On 0 the caller receives a newly parsed key of its own, which later changes to the owners do not
// affect. For a verified first owner it comes from the cert, otherwise from the key.
int OwnerTrust_GetOwnerKey(int index, ComPublicKey **out)
{
    if (index < 0 || index >= g.ownerCount)
        return -1;
    if (!out)
        return -2;
    *out = nullptr;
    const OwnerTrustBlob &blob = AuthorisingBlob(g.owners[index]);
    if (!blob.bytes || blob.length == 0)
        return -1;
    return ParseBlob(blob, out);
}

int OwnerTrust_GetOwnerId(uuid *out)
{
    if (!out || g.ownerCount == 0)
        return -1;
    uuid_Copy(out, &g.owners[0].id);
    return 0;
}

namespace {

// Parses one of the first owner's blobs (-1 when there is none).
int ParseFirst(OwnerTrustBlob OwnerTrustOwner::*which, ComPublicKey **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    if (g.ownerCount == 0 || !(g.owners[0].*which).bytes)
        return -1;
    return ParseBlob(g.owners[0].*which, out);
}

}  // namespace

int OwnerTrust_GetOwnerCert(ComPublicKey **out)
{
    return ParseFirst(&OwnerTrustOwner::cert, out);
}

// Does not look at the state: the first owner's key blob is returned whether that owner is pending
// or verified.
int OwnerTrust_GetPendingKey(ComPublicKey **out)
{
    return ParseFirst(&OwnerTrustOwner::key, out);
}

// Lends a pointer into g, good only until the rights next change or are freed. The text has no end
// mark, since CopyBlob copies exactly length bytes, so the length must be used with it.
void OwnerTrust_GetRights(const char **text, uint16_t *length)
{
    const bool some = g.rights.bytes && g.rights.length;
    if (text)
        *text = some ? reinterpret_cast<const char *>(g.rights.bytes) : nullptr;
    if (length)
        *length = some ? g.rights.length : 0;
}

int OwnerTrust_GetModuleState(uint8_t out[OwnerTrust_ModuleStateSize])
{
    if (!out)
        return -1;
    std::memcpy(out, g.moduleState, OwnerTrust_ModuleStateSize);
    // The bytes are copied out in either case; 1 says they were loaded or set, 0 that they were
    // not.
    return g.moduleStateValid ? 1 : 0;
}

// ---- owner admission ------------------------------------------------------------------

int OwnerTrust_AdmitKey(const ComPublicKey *key, int pendingClaim)
{
    if (!key || ComPublicKey_IsValid(key) != 1 || uuid_IsEmpty(key->id.data))
        return -1;
    // A key without a type passes only as a pending claim; SetVerifiedOwner takes the type over
    // from the cert later, if that has one.
    if (key->keyType == OwnerTrustKeyType_None)
        return pendingClaim ? 0 : -4;
    if (OwnerTrust_Key_IsOwnerType(key->keyType) == 1)
        return 0;
    OT_LOG(VLOG_WRN, "Owner key refused: keyType %u is not owner-class (Owner/Account/Team)", (unsigned)key->keyType);
    return -4;
}

// Gives 1 for a signature that verifies. For one that does not, lenient decides: 0 lets the caller
// keep the owner as Pending, otherwise the result is -6. Both callers here ask only about keys
// that carry a signature.
int OwnerTrust_ClassifyKey(const ComPublicKey *key, int lenient)
{
    const int r = OwnerTrust_VerifyOwnerCert(key);
    if (r == 0)
        return 1;
    if (lenient) {
        OT_LOG(VLOG_WRN, "Owner key carries a signature that does not verify now (%i) — landing Pending", r);
        return 0;
    }
    OT_LOG(VLOG_WRN, "Owner key refused: it carries a signature that does not chain to the masterkey (%i)", r);
    return -6;
}

// ---- changes ----------------------------------------------------------------------------

int OwnerTrust_AddOwner(const ComPublicKey *key)
{
    if (!Open("AddOwner"))
        return -5;
    const int r = Admit(key, false);
    if (r == 0)
        NotifyChange();
    return r;
}

int OwnerTrust_SetPendingOwner(const ComPublicKey *key)
{
    if (!key)
        return -1;
    if (!Open("SetPendingOwner"))
        return -5;
    if (g.ownerCount != 0) {
        OT_LOG(VLOG_WRN, "SetPendingOwner refused: the device is already owned (state %i)", OwnerTrust_GetState());
        return -2;
    }
    if (Carries(key)) {
        OT_LOG(VLOG_WRN, "SetPendingOwner refused: the claimed key carries a signature");
        return -4;
    }
    const int r = Admit(key, true);
    // Translates Admit's results into this function's own codes: -8, not saved, becomes -6, and
    // the remaining refusals, such as a key type that is not owner-class, become -4.
    switch (r) {
    case 0:
    case -1:
    case -5:
        return r;
    case -8:
        return -6;
    default:
        return -4;
    }
}

int OwnerTrust_SetVerifiedOwner(const ComPublicKey *cert)
{
    if (!cert || ComPublicKey_IsValid(cert) != 1 || uuid_IsEmpty(cert->id.data))
        return -1;
    if (!Open("SetVerifiedOwner"))
        return -5;
    if (g.ownerCount == 0) {
        OT_LOG(VLOG_WRN, "SetVerifiedOwner refused: not pending (state %i)", 0);
        return -2;
    }
    if (!Carries(cert)) {
        OT_LOG(VLOG_WRN, "SetVerifiedOwner refused: the cert carries no signature");
        return -4;
    }
    const int i = OwnerTrust_FindOwner(&cert->id);
    if (i < 0) {
        OT_LOG(VLOG_WRN, "SetVerifiedOwner refused: the cert is for another identity");
        return -3;
    }
    if (g.owners[i].state != OwnerTrust_OwnerPending) {
        OT_LOG(VLOG_WRN, "SetVerifiedOwner refused: not pending (state %i)", g.owners[i].state);
        return -2;
    }
    OwnerTrustBlob blob;
    if (KeyToBlob(cert, &blob) != 0)
        return -5;
    const Snapshot before = Take();
    OwnerTrustOwner &o = g.owners[i];
    // The first owner keeps the claimed key and gains the cert beside it. A further owner has no
    // cert slot, as Normalise would empty it, so the cert takes the place of its key.
    if (i == 0)
        o.cert = blob;
    else
        o.key = blob;
    o.state = OwnerTrust_OwnerVerified;
    if (cert->keyType != 0)
        o.keyType = cert->keyType;
    return Commit(before, "SetVerifiedOwner", -6, true);
}

// Does not go through Commit: losing trust takes effect at once and is not rolled back when the
// save fails. The error is returned, but the owner is already Pending in RAM and OwnerTrust_Work
// keeps trying to save that.
int OwnerTrust_DowngradeOwner(const uuid *id)
{
    const int i = OwnerTrust_FindOwner(id);
    if (i < 0 || g.owners[i].state != OwnerTrust_OwnerVerified)
        return -1;
    if (!Open("DowngradeOwner"))
        return -5;
    // Needed although nothing is undone here: it holds the pointer to the cert that Normalise
    // drops, so that FreeNotIn can free it.
    const Snapshot before = Take();
    g.owners[i].state = OwnerTrust_OwnerPending;
    (void)Normalise();  // only drops the first owner's cert
    RefreshView();
    FreeNotIn(before, Take());
    DropCaches();
    const int r = SaveRecord();
    if (r != 0) {
        OT_LOG(VLOG_ERR, "Could not persist the downgrade of %s (%i) — running Pending from RAM", g.owners[i].id.text,
               r);
        return r;
    }
    return 0;
}

// Bit 1 of flags also clears shares and rights; bit 2 lets a signature that does not verify land
// as Pending instead of being refused. The owner keeps its place in the list, so replacing the
// first owner leaves the new key first.
int OwnerTrust_ReplaceOwnerKeyEx(const uuid *id, const ComPublicKey *key, int flags)
{
    if (!Open("ReplaceOwnerKey"))
        return -5;
    const int i = OwnerTrust_FindOwner(id);
    if (i < 0)
        return -1;
    const int admitted = OwnerTrust_AdmitKey(key, 0);
    if (admitted != 0)
        return admitted;
    const int other = OwnerTrust_FindOwner(&key->id);
    // Finding the same slot is allowed: that is a new key for the same identity.
    if (other >= 0 && other != i) {
        OT_LOG(VLOG_WRN, "ReplaceOwnerKey refused: %s is already another owner", key->id.text);
        return -3;
    }
    int state = OwnerTrust_OwnerPending;
    if (Carries(key)) {
        const int c = OwnerTrust_ClassifyKey(key, (flags & 2) ? 1 : 0);
        if (c < 0)
            return -6;
        if (c == 1)
            state = OwnerTrust_OwnerVerified;
    }
    OwnerTrustBlob blob;
    if (KeyToBlob(key, &blob) != 0)
        return -5;
    // Copied by value, because the slot is overwritten below and the old id is still needed to
    // find the cached key file.
    const uuid oldId = g.owners[i].id;
    const Snapshot before = Take();
    OwnerTrustOwner &o = g.owners[i];
    o = OwnerTrustOwner{};
    uuid_Copy(&o.id, &key->id);
    o.state = state;
    o.keyType = key->keyType;
    o.key = blob;
    if (flags & 1) {
        g.shares = OwnerTrustBlob{};
        g.rights = OwnerTrustBlob{};
    }
    const int r = Commit(before, "ReplaceOwnerKey", -8, true);
    if (r != 0)
        return r;
    DeleteCachedKeyFile(oldId);
    NotifyChange();
    return 0;
}

int OwnerTrust_ReplaceOwnerKey(const uuid *id, const ComPublicKey *key)
{
    return OwnerTrust_ReplaceOwnerKeyEx(id, key, 0);
}

int OwnerTrust_RemoveOwner(const uuid *id)
{
    if (!Open("RemoveOwner"))
        return -5;
    const int i = OwnerTrust_FindOwner(id);
    if (i < 0)
        return -1;
    const uuid removed = g.owners[i].id;
    const Snapshot before = Take();
    // Moves later owners down one place, blob pointers included. Removing index 0 of three puts 1
    // in 0 and 2 in 1, so the next owner becomes the first.
    for (int k = i; k + 1 < g.ownerCount; k++)
        g.owners[k] = g.owners[k + 1];
    g.ownerCount--;
    // The vacated slot must be emptied: it still holds pointers that either moved down or belong
    // to the removed owner. BlobsOf and FreeAll read every slot, so a leftover would keep a
    // dropped blob alive or be freed twice.
    g.owners[g.ownerCount] = OwnerTrustOwner{};
    if (g.ownerCount == 0) {
        g.shares = OwnerTrustBlob{};
        g.rights = OwnerTrustBlob{};
    }
    const int r = Commit(before, "RemoveOwner", -8, true);
    if (r != 0)
        return r;
    // With owners left, only the removed one's cached file goes; after the last one, all foreign
    // key files go. Either happens only once the removal is saved, so a rollback never finds its
    // files missing.
    if (g.ownerCount > 0)
        DeleteCachedKeyFile(removed);
    else
        (void)OwnerTrust_PurgeForeignCerts();
    NotifyChange();
    return 0;
}

namespace {

// Swaps one region of g for a copy and saves; length 0 clears it. The copy is made before the old
// bytes are freed, so the caller may pass a pointer into the current region, such as one from
// OwnerTrust_GetRights.
int SetRegion(OwnerTrustBlob &region, const uint8_t *bytes, uint16_t length, const char *operation)
{
    if (length != 0 && !bytes)
        return -1;
    if (!Open(operation))
        return -5;
    OwnerTrustBlob copy;
    if (CopyBlob(&copy, bytes, length) != 0)
        return -5;
    const OwnerTrustBlob old = region;
    const int persistError = g.persistError;
    const uint64_t retryDue = g.retryDue;
    region = copy;
    const int r = SaveRecord();
    if (r != 0) {
        // Undoes the swap by hand, as Rollback does for owners: the earlier persistError returns
        // too, so an older failed save stays due while this refused change is not retried.
        region = old;
        g.persistError = persistError;
        g.retryDue = retryDue;
        FreeBlob(copy);
        OT_LOG(VLOG_ERR, "%s could not be persisted: %i — rolled back", operation, r);
        return -6;
    }
    WAllocator_Free(old.bytes);
    return 0;
}

}  // namespace

int OwnerTrust_SetSharesRegion(const uint8_t *bytes, uint16_t length)
{
    return SetRegion(g.shares, bytes, length, "SetSharesRegion");
}

int OwnerTrust_SetRightsRegion(const char *text, uint16_t length)
{
    if (length != 0 && !text)
        return -1;
    if (length > OwnerTrust_MaxRights)
        return -2;
    return SetRegion(g.rights, reinterpret_cast<const uint8_t *>(text), length, "SetRightsRegion");
}

// Unlike the regions, a failed save is not undone: the new state stays in RAM, the store's error
// is returned, and OwnerTrust_Work saves it later.
int OwnerTrust_SetModuleState(const uint8_t state[OwnerTrust_ModuleStateSize])
{
    if (!state)
        return -1;
    if (!Open("SetModuleState"))
        return -5;
    std::memcpy(g.moduleState, state, OwnerTrust_ModuleStateSize);
    g.moduleStateValid = 1;
    return SaveRecord();
}

// ---- stray key files --------------------------------------------------------------------------

namespace {

// Kept: the device's own files (its id text, then '.' or the end of the
// name) and the commissioning files, compared ignoring case.
bool Kept(const char *name, const char *deviceId)
{
    const size_t n = std::strlen(deviceId);
    // The character after the id is tested so that a longer name is not taken for the device's
    // own: for an id "ab", "AB.key" and "ab" are kept, "abc.key" is not. Reading name[n] stays
    // within the string because the first n characters matched.
    if (strncasecmp(name, deviceId, n) == 0 && (name[n] == '.' || name[n] == '\0'))
        return true;
    return strncasecmp(name, "commissioning.", 14) == 0;
}

}  // namespace

int OwnerTrust_PurgeForeignCerts(void)
{
    const std::string deviceId = VeskCore_DeviceIdText();
    // Without an id nothing may be deleted: Kept would compare zero characters and then fail to
    // recognise the device's own files.
    if (deviceId.empty())
        return -1;
    const std::string folder = Platform_Path(kCertFolder);
    int deleted = 0;
    for (;;) {
        // The folder is listed afresh for each deletion, so no listing is open while a file in it
        // is removed. Each pass finds one file to delete, and the work ends when a pass finds
        // none.
        FolderListing listing;
        if (Folder_Open(&listing, folder.c_str()) != 0) {
            Folder_Close(&listing);
            return deleted != 0 ? deleted : -2;
        }
        std::string victim;
        for (; victim.empty() && Folder_HasNext(&listing); Folder_Next(&listing)) {
            FolderItem item;
            if (Folder_ReadItem(&listing, &item) != 0 || item.isDirectory)
                continue;
            if (!Kept(item.name, deviceId.c_str()))
                victim = item.path;
        }
        Folder_Close(&listing);
        if (victim.empty())
            return deleted;
        if (File_Remove(victim.c_str()) != 0) {
            // Stops instead of going on, because the next pass would pick the same file again and
            // never end. Files already deleted are reported as a count; -3 means not even the
            // first could be removed.
            OT_LOG(VLOG_WRN, "Reset: could not remove \"%s\"", victim.c_str());
            return deleted != 0 ? deleted : -3;
        }
        if (++deleted >= kMaxPurge) {
            OT_LOG(VLOG_WRN, "Reset: stopped after %i certs — more may remain in %s", deleted, folder.c_str());
            return kMaxPurge;
        }
    }
}
