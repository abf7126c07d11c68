// OwnerTrust_Store: the trust store's format, its atomic write through a
// scratch copy and a backup, and the recovery of the newest valid record.
#include "Libs/OwnerTrust/OwnerTrust_Store.h"

#include "Libs/Buffer.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

// Turns an ownership record into checked bytes and keeps it on disk as a primary, a backup and a
// scratch file. Saving stamps a copy with the next sequence, sizes it, serialises it into a block
// of that size, writes and syncs the scratch file, then promotes it by two renames. Loading reads
// all three files, keeps the valid record with the highest sequence and repairs the primary if
// another file won. Both directions share the g_OwnerTrust sequence, so a load has to adopt the
// stored sequence before anything is saved. Reader and writer also share the further-owner check,
// so neither accepts a blob the other refuses.
#define STORE_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

namespace {

constexpr char kPrimary[] = "/etc/vesk/owner.trust";
constexpr char kBackup[] = "/etc/vesk/owner.trust.bak";
constexpr char kScratch[] = "/etc/vesk/owner.trust.tmp";
constexpr char kFolder[] = "/etc/vesk";

constexpr uint8_t kMagic[4] = {'O', 'T', 'R', '1'};
constexpr uint16_t kCrcInitial = 0x5A5A;
constexpr uint32_t kModuleStateSize = 64;
constexpr uint32_t kMaxBlob = 1024;
// Bytes of a further owner's entry before its blob.
constexpr uint32_t kOwnerEntryHead = 4;

uint16_t BE16(const uint8_t *p)
{
    uint16_t v = 0;
    Memory_ParseUInt16(p, &v);
    return v;
}

// Big-endian writer over a sized area; ok turns false when a write would pass
// its end.
struct Writer {
    // Invariant: at never exceeds room, so room - at cannot wrap. Once ok is false all later
    // writes do nothing, which lets the serialiser write every field and test the outcome once at
    // the end.
    uint8_t *out;
    uint32_t room;
    uint32_t at;
    bool ok;

    void Bytes(const void *bytes, uint32_t n)
    {
        if (!ok || n > room - at) {
            ok = false;
            return;
        }
        if (n)
            std::memcpy(out + at, bytes, n);
        at += n;
    }
    void U8(uint8_t v) { Bytes(&v, 1); }
    void U16(uint16_t v)
    {
        const uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
        Bytes(b, 2);
    }
    void U64(uint64_t v)
    {
        uint8_t b[8];
        for (int i = 0; i < 8; i++)
            b[i] = (uint8_t)(v >> (56 - 8 * i));
        Bytes(b, 8);
    }
    void Span(const OwnerTrustSpan &s) { Bytes(s.bytes, s.length); }
};

// Header size of a format version.
uint32_t HeaderSize(int version)
{
    // Version 2 adds the two-byte rights length to version 1's 40 bytes; version 3 adds the owner
    // count and a reserved byte, giving 44.
    return version == 1 ? 40 : version == 2 ? 42 : 44;
}

uint32_t FurtherCount(uint8_t ownerCount)
{
    // The first owner lives in the record's own fields, so 3 owners mean 2 further entries. The
    // test for counts of 0 keeps the subtraction from wrapping.
    return ownerCount > 1 ? (uint32_t)ownerCount - 1 : 0;
}

// The checks every further owner's blob must pass, in the reader and in the
// writer. ids holds the ids seen so far (the first owner's first), count of
// them; the blob's id is appended.
int CheckFurtherBlob(const OwnerTrustSpan &key, uuid *ids, int count)
{
    // The id used for the duplicate check comes out of the blob itself, so the entry needs no id
    // field. The caller must leave room in ids for one more element at index count.
    OwnerTrustKeyInfo info;
    if (OwnerTrust_Key_Peek(key.bytes, key.length, &info) != 0)
        return -24;
    if (info.version < 3 || OwnerTrust_Key_IsOwnerType(info.keyType) != 1 || uuid_IsEmpty(info.id.data))
        return -25;
    for (int i = 0; i < count; i++)
        if (uuid_Compare(ids[i].data, info.id.data) == 0)
            return -26;
    uuid_Copy(&ids[count], &info.id);
    return 0;
}

bool IsFileNotFolder(const char *path)
{
    struct stat st;
    // lstat does not follow links, so a link at the path counts as a file even when its target is
    // missing or is a folder. A failed lstat counts as nothing there.
    return lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// Writes the scratch file from scratch (whatever stood there is replaced, a
// link never followed): all bytes, flush, sync, close. 0, or the failing
// step (-1 open, -2 short write, -3 flush or close, -4 sync).
int WriteScratch(const uint8_t *bytes, uint32_t n)
{
    const std::string path = OwnerTrust_Store_ScratchPath();
    (void)Folder_Create(Platform_Path(kFolder).c_str());
    FILE *f = nullptr;
    if (File_OpenScratch(&f, path.c_str()) != 0) {
        // errno is copied at once because the calls made while logging may change it.
        const int err = errno;
        STORE_LOG(VLOG_ERR, "Could not open \"%s\" for writing: %s", path.c_str(), strerror(err));
        return -1;
    }
    if (File_WriteAll(f, bytes, n) != (int)n) {
        STORE_LOG(VLOG_ERR, "Short write to \"%s\"", path.c_str());
        fclose(f);
        return -2;
    }
    // Bytes still held in the stdio buffer are unknown to the kernel, so they have to be flushed
    // before the sync can cover them.
    if (fflush(f) != 0) {
        const int err = errno;
        STORE_LOG(VLOG_ERR, "fflush(\"%s\") failed: %s", path.c_str(), strerror(err));
        fclose(f);
        return -3;
    }
    if (File_SyncHandle(f) != 0) {
        const int err = errno;
        STORE_LOG(VLOG_ERR, "fsync(\"%s\") failed: %s", path.c_str(), strerror(err));
        fclose(f);
        return -4;
    }
    // Closing can still report an error, so the file counts as written only after this succeeds.
    // The handle is gone either way and must not be closed again.
    if (fclose(f) != 0) {
        const int err = errno;
        STORE_LOG(VLOG_ERR, "fflush(\"%s\") failed: %s", path.c_str(), strerror(err));
        return -3;
    }
    return 0;
}

void RemoveScratch()
{
    const std::string path = OwnerTrust_Store_ScratchPath();
    // A folder standing at the scratch path is left alone, and a failed removal is ignored.
    if (IsFileNotFolder(path.c_str()))
        (void)File_Remove(path.c_str());
}

// Reads one candidate file into a new block: 1 read (*bytes, *size set), 0
// skipped (missing, a size out of range, a short read), -1 out of memory.
int ReadCandidate(const char *path, uint8_t **bytes, uint32_t *size)
{
    *bytes = nullptr;
    FILE *f = nullptr;
    if (File_Open(&f, path, "rb") != 0)
        return 0;
    const int64_t n = File_GetSize(f);
    // The comparison is signed, so a negative size is skipped as well. The limits also bound the
    // allocation below to 16384 bytes.
    if (n < (int64_t)OwnerTrust_Store_MinSize || n > (int64_t)OwnerTrust_Store_MaxSize) {
        fclose(f);
        return 0;
    }
    uint8_t *b = static_cast<uint8_t *>(WAllocator_Alloc((size_t)n));
    if (!b) {
        fclose(f);
        return -1;
    }
    const int got = File_ReadAll(f, b, (uint32_t)n);
    fclose(f);
    if (got != (int)n) {
        WAllocator_Free(b);
        return 0;
    }
    *bytes = b;
    *size = (uint32_t)n;
    return 1;
}

}  // namespace

// ---- paths ---------------------------------------------------------------------------

const char *OwnerTrust_Store_Path(void)
{
    // The static string keeps the text valid after the return. Each path function has its own, so
    // the three results can be held together, but callers that need a path for longer copy it into
    // a std::string.
    static std::string s;
    s = Platform_Path(kPrimary);
    return s.c_str();
}

const char *OwnerTrust_Store_BackupPath(void)
{
    static std::string s;
    s = Platform_Path(kBackup);
    return s.c_str();
}

const char *OwnerTrust_Store_ScratchPath(void)
{
    static std::string s;
    s = Platform_Path(kScratch);
    return s.c_str();
}

int OwnerTrust_Store_RecordExists(void)
{
    return IsFileNotFolder(OwnerTrust_Store_Path()) || IsFileNotFolder(OwnerTrust_Store_BackupPath()) ? 1 : 0;
}

// ---- the format ----------------------------------------------------------------------

void OwnerTrust_Store_RecordDefault(OwnerTrustStoreRecord *record)
{
    if (!record)
        return;
    std::memset(record, 0, sizeof *record);
    uuid_Clear(&record->firstOwnerId);
}

int OwnerTrust_Store_VersionFor(const OwnerTrustStoreRecord *record)
{
    if (!record)
        return 2;
    if (record->ownerCount >= 2)
        return 3;
    // A certificate, when present, is the blob that authorises the first owner, so its key type
    // decides the version; the plain key is used only without one.
    const OwnerTrustSpan &blob = record->firstOwnerCert.length ? record->firstOwnerCert : record->firstOwnerKey;
    OwnerTrustKeyInfo info;
    if (!blob.bytes || blob.length == 0 || OwnerTrust_Key_Peek(blob.bytes, blob.length, &info) != 0)
        return 2;
    // A single plain Owner key therefore stays in version 2, and so does a blob that cannot be
    // read: this choice reports no error.
    return info.version >= 3 && info.keyType != OwnerTrustKeyType_None && info.keyType != OwnerTrustKeyType_Owner
               ? 3
               : 2;
}

int OwnerTrust_Store_ValidateOwners(const OwnerTrustStoreRecord *record)
{
    // The count has to be checked first, because it bounds the loop over further and the writes
    // into ids. The record itself must not be null here.
    if (record->ownerCount > OwnerTrust_MaxOwners)
        return -20;
    if (record->ownerCount > 0 && record->state == 0)
        return -21;
    uuid ids[OwnerTrust_MaxOwners];
    // Seeding the list with the first owner's id makes a further owner that repeats it fail with
    // -26, just like a repeat among the further owners.
    uuid_Copy(&ids[0], &record->firstOwnerId);
    const uint32_t further = FurtherCount(record->ownerCount);
    for (uint32_t i = 0; i < further; i++) {
        const OwnerTrustStoreOwner &o = record->further[i];
        if (o.state != 1 && o.state != 2)
            return -22;
        if (!o.key.bytes || o.key.length < 1 || o.key.length > kMaxBlob)
            return -23;
        // i + 1 ids are filled at this point. With three owners, the first pass compares against
        // ids[0] and stores ids[1], and the second compares against both and stores ids[2].
        const int r = CheckFurtherBlob(o.key, ids, (int)i + 1);
        if (r != 0)
            return r;
    }
    return 0;
}

int OwnerTrust_Store_RecordSize(const OwnerTrustStoreRecord *record)
{
    if (!record)
        return -1;
    if (record->firstOwnerKey.length > kMaxBlob)
        return -2;
    if (record->firstOwnerCert.length > kMaxBlob)
        return -3;
    if (record->rights.length > OwnerTrust_MaxRights)
        return -5;
    const int owners = OwnerTrust_Store_ValidateOwners(record);
    if (owners != 0)
        return owners;
    const int version = OwnerTrust_Store_VersionFor(record);
    // The closing 2 is the check value. An empty record takes 42 + 64 + 2 = 108 bytes; two owners
    // with a 100-byte first key, no certificate and a 200-byte further blob take 44 + 100 + 64 + 2
    // + 4 + 200 = 414.
    uint32_t size = HeaderSize(version) + record->firstOwnerKey.length + record->firstOwnerCert.length +
                    kModuleStateSize + record->shares.length + record->rights.length + 2;
    if (version == 3)
        for (uint32_t i = 0; i < FurtherCount(record->ownerCount); i++)
            size += kOwnerEntryHead + record->further[i].key.length;
    // Only the shares can push a record past this cap: with all other parts at their largest, 3182
    // bytes plus 7 entries of 1028 make 10378, which leaves 6006 for shares.
    if (size > OwnerTrust_Store_MaxSize)
        return -4;
    return (int)size;
}

int OwnerTrust_Store_Serialize(const OwnerTrustStoreRecord *record, uint8_t *out, uint32_t room)
{
    if (!record || !out)
        return -1;
    const int size = OwnerTrust_Store_RecordSize(record);
    if (size < 0)
        return -2;
    if ((uint32_t)size > room)
        return -3;
    if (record->state > 2)
        return -4;
    // An empty span may have a null pointer, but a length without bytes would make the writer copy
    // from null.
    auto missing = [](const OwnerTrustSpan &s) { return s.length != 0 && !s.bytes; };
    if (missing(record->firstOwnerKey) || missing(record->firstOwnerCert) || missing(record->shares) ||
        missing(record->rights))
        return -5;
    const uint32_t further = FurtherCount(record->ownerCount);
    for (uint32_t i = 0; i < further; i++)
        if (missing(record->further[i].key))
            return -5;

    const int version = OwnerTrust_Store_VersionFor(record);
    // The writer is limited to the computed size, not to the room offered, so a disagreement
    // between the size calculation and the writes below ends in -6 and not in extra bytes.
    Writer w{out, (uint32_t)size, 0, true};
    w.Bytes(kMagic, 4);
    w.U8((uint8_t)version);
    w.U8(record->state);
    w.U16(0);
    w.U64(record->sequence);
    w.Bytes(record->firstOwnerId.data, 16);
    w.U16(record->firstOwnerKey.length);
    w.U16(record->firstOwnerCert.length);
    w.U16((uint16_t)kModuleStateSize);
    w.U16(record->shares.length);
    w.U16(record->rights.length);
    if (version == 3) {
        // The reader refuses a count of 0 together with a state other than 0, so a record that has
        // a state but no count is written as having one owner.
        const uint8_t count = record->ownerCount == 0 && record->state != 0 ? 1 : record->ownerCount;
        w.U8(count);
        w.U8(0);
    }
    // The order of these parts must match the order in which the reader takes them, since only
    // their lengths are stored, not their offsets.
    w.Span(record->firstOwnerKey);
    w.Span(record->firstOwnerCert);
    w.Bytes(record->moduleState, kModuleStateSize);
    w.Span(record->shares);
    w.Span(record->rights);
    if (version == 3) {
        for (uint32_t i = 0; i < further; i++) {
            w.U8(0);
            w.U8(record->further[i].state);
            w.U16(record->further[i].key.length);
            w.Span(record->further[i].key);
        }
    }
    // The check value is added only when exactly its two bytes remain. Otherwise the position
    // stays off the expected size and the next test reports it.
    if (w.ok && w.at + 2 == (uint32_t)size)
        w.U16(crc16(kCrcInitial, out + 4, w.at - 4));
    if (!w.ok || w.at != (uint32_t)size) {
        STORE_LOG(VLOG_ERR, "Serialize length mismatch: %i vs %i", (int)w.at, size);
        return -6;
    }
    return size;
}

int OwnerTrust_Store_Deserialize(OwnerTrustStoreRecord *record, const uint8_t *bytes, uint32_t size)
{
    if (!record || !bytes)
        return -1;
    if (size < OwnerTrust_Store_MinSize || size > OwnerTrust_Store_MaxSize)
        return -2;
    if (std::memcmp(bytes, kMagic, 4) != 0)
        return -3;
    const int version = bytes[4];
    if (version < 1 || version > 3)
        return -4;
    const uint8_t state = bytes[5];
    if (state > 2)
        return -5;
    // The smallest file, 42 bytes, is a version 1 header of 40 plus the check value. A version 2
    // file of that size passes the size limits but fails the length sum, which needs at least 44.
    const uint32_t header = HeaderSize(version);
    // A version-3 header needs its owner count; a file too short to hold it
    // cannot add up either.
    if (version == 3 && size < header + 2)
        return -8;
    uint8_t count = 0;
    if (version == 3) {
        count = bytes[42];
        if (count > OwnerTrust_MaxOwners)
            return -12;
        // Owners and state must appear together: a count without a state is refused, and so is a
        // state without a count.
        if ((count == 0) != (state == 0))
            return -13;
    }
    const uint32_t a = BE16(bytes + 32);
    const uint32_t b = BE16(bytes + 34);
    const uint32_t m = BE16(bytes + 36);
    const uint32_t s = BE16(bytes + 38);
    // Version 1 has no rights length; there, offset 40 already belongs to the data after the
    // header.
    const uint32_t r = version >= 2 ? BE16(bytes + 40) : 0;
    if (m > kModuleStateSize)
        return -6;
    if (a > kMaxBlob || b > kMaxBlob)
        return -7;
    if (r > OwnerTrust_MaxRights)
        return -10;
    const uint32_t fixed = header + a + b + m + s + r + 2;
    // Versions 1 and 2 must match the file size exactly. Version 3 may have further owners after
    // the fixed parts, so this is only a lower bound, and the exact match is tested after the
    // entries are read.
    if (version < 3 ? fixed != size : fixed > size)
        return -8;
    // The sum skips the 4 magic bytes, compared separately above, and the 2 bytes of the check
    // value, hence size - 6. For a 42-byte file it covers offsets 4 to 39.
    if (crc16(kCrcInitial, bytes + 4, size - 6) != BE16(bytes + size - 2))
        return -9;

    // The result is built in a local record and copied out at the very end, so a refused file
    // leaves the caller's record untouched.
    OwnerTrustStoreRecord out;
    OwnerTrust_Store_RecordDefault(&out);
    out.state = state;
    Memory_ParseUInt64(bytes + 8, &out.sequence);
    uuid_Set(&out.firstOwnerId, bytes + 16);
    uint32_t at = header;
    auto take = [&](uint32_t n) {
        // Spans point into the input without copying, so the record is valid only as long as those
        // bytes are. An empty part gets a null pointer.
        OwnerTrustSpan span{n ? bytes + at : nullptr, (uint16_t)n};
        at += n;
        return span;
    };
    out.firstOwnerKey = take(a);
    out.firstOwnerCert = take(b);
    // A stored module state shorter than 64 bytes leaves the rest zero, because the record was
    // cleared beforehand.
    std::memcpy(out.moduleState, bytes + at, m);
    at += m;
    out.shares = take(s);
    out.rights = take(r);

    if (version < 3) {
        // The older formats carry no owner count, so one owner is derived from any state other
        // than 0, and that owner takes over the state.
        out.ownerCount = state != 0 ? 1 : 0;
        out.firstOwnerState = state;
    } else {
        out.ownerCount = count;
        out.firstOwnerState = b ? 2 : 1;
        const uint32_t end = size - 2;
        if (count > 0) {
            if (a == 0 && b == 0)
                return -14;
            if (uuid_IsEmpty(out.firstOwnerId.data))
                return -15;
        }
        uuid ids[OwnerTrust_MaxOwners];
        uuid_Copy(&ids[0], &out.firstOwnerId);
        bool anyVerified = b != 0;
        for (uint32_t i = 0; i < FurtherCount(count); i++) {
            // at cannot be past end here: the lower bound on the file size ensures it before the
            // first entry, and the two remainder checks keep it so for later ones. The subtraction
            // therefore does not wrap.
            if (end - at < kOwnerEntryHead)
                return -16;
            if (bytes[at] != 0)
                return -17;
            const uint8_t ownerState = bytes[at + 1];
            if (ownerState != 1 && ownerState != 2)
                return -18;
            const uint32_t length = BE16(bytes + at + 2);
            if (length < 1 || length > kMaxBlob)
                return -19;
            at += kOwnerEntryHead;
            if (end - at < length)
                return -16;
            OwnerTrustStoreOwner &o = out.further[i];
            o.state = ownerState;
            o.key = take(length);
            const int c = CheckFurtherBlob(o.key, ids, (int)i + 1);
            if (c != 0)
                return c;
            anyVerified = anyVerified || ownerState == 2;
        }
        if (at != end)
            return -8;
        // The stored state has to agree with the owners: one verified owner is enough for 2. A
        // first owner with only a key and a second one marked verified give 2, while two pending
        // owners give 1.
        const uint8_t derived = count == 0 ? 0 : anyVerified ? 2 : out.firstOwnerState;
        if (state != derived)
            return -13;
    }
    // This repeats one of the two spans above and points at the same bytes.
    out.firstOwnerAuth = b ? out.firstOwnerCert : out.firstOwnerKey;
    *record = out;
    return 0;
}

void OwnerTrust_Store_DisposeBuffer(uint8_t **buffer)
{
    if (!buffer || !*buffer)
        return;
    WAllocator_Free(*buffer);
    *buffer = nullptr;
}

// ---- files -------------------------------------------------------------------------

int OwnerTrust_Store_PromoteTmp(void)
{
    // Expects a complete, synced scratch file and does not check its contents. Between the two
    // renames the old record is the backup and the new one is still the scratch file, so a load
    // after an interruption there finds both and takes the higher sequence.
    const std::string primary = OwnerTrust_Store_Path();
    const std::string backup = OwnerTrust_Store_BackupPath();
    const std::string scratch = OwnerTrust_Store_ScratchPath();
    // Without a primary the existing backup stays as it is, since there is nothing newer to put in
    // its place.
    if (IsFileNotFolder(primary.c_str())) {
        (void)File_Remove(backup.c_str());
        if (File_Rename(primary.c_str(), backup.c_str()) != 0) {
            const int err = errno;
            STORE_LOG(VLOG_ERR, "Could not demote the primary record: %s", strerror(err));
            return -6;
        }
    }
    if (File_Rename(scratch.c_str(), primary.c_str()) != 0) {
        const int err = errno;
        STORE_LOG(VLOG_ERR, "Could not promote the scratch record: %s", strerror(err));
        return -7;
    }
    File_SyncParentDirectory(primary.c_str());
    return 0;
}

int OwnerTrust_Store_Save(const OwnerTrustStoreRecord *record)
{
    if (!record)
        return -1;
    // A shallow copy: its spans still point at the caller's bytes, which must stay valid until
    // serialising is done. Only the sequence differs, and the caller's own sequence value is
    // ignored.
    OwnerTrustStoreRecord next = *record;
    next.sequence = g_OwnerTrust.storeSequence + 1;
    const int size = OwnerTrust_Store_RecordSize(&next);
    if (size < 0) {
        STORE_LOG(VLOG_ERR, "Record refused by the size caps: %i", size);
        return -2;
    }
    uint8_t *bytes = static_cast<uint8_t *>(WAllocator_Alloc((size_t)size));
    if (!bytes)
        return -3;
    const int n = OwnerTrust_Store_Serialize(&next, bytes, (uint32_t)size);
    if (n < 0) {
        STORE_LOG(VLOG_ERR, "OwnerTrust_Store_Serialize: %i", n);
        WAllocator_Free(bytes);
        return -4;
    }
    const int written = WriteScratch(bytes, (uint32_t)n);
    WAllocator_Free(bytes);
    if (written != 0) {
        STORE_LOG(VLOG_ERR, "Could not write the scratch record: %i", written);
        RemoveScratch();
        return -5;
    }
    const int promoted = OwnerTrust_Store_PromoteTmp();
    if (promoted != 0) {
        // The caller undoes the change; a complete scratch copy left behind
        // would bring it back at the next start.
        RemoveScratch();
        return promoted;
    }
    // The shared sequence advances only after the promotion, so a failed save uses the same number
    // again next time.
    g_OwnerTrust.storeSequence = next.sequence;
    g_OwnerTrust.persistError = 0;
    return 0;
}

int OwnerTrust_Store_Reset(void)
{
    // An empty record is saved instead of deleting files. The previous record may remain as the
    // backup, but its lower sequence loses to the empty one at the next load.
    OwnerTrustStoreRecord empty;
    OwnerTrust_Store_RecordDefault(&empty);
    const int r = OwnerTrust_Store_Save(&empty);
    if (r != 0)
        STORE_LOG(VLOG_ERR, "Reset could not be persisted: %i", r);
    return r;
}

int OwnerTrust_Store_Load(OwnerTrustStoreRecord *record, uint8_t **buffer)
{
    if (!record || !buffer)
        return -1;
    *buffer = nullptr;
    OwnerTrust_Store_RecordDefault(record);
    const std::string paths[3] = {OwnerTrust_Store_Path(), OwnerTrust_Store_BackupPath(),
                                  OwnerTrust_Store_ScratchPath()};
    int chosen = -1;
    uint8_t *chosenBytes = nullptr;
    OwnerTrustStoreRecord chosenRecord;
    OwnerTrust_Store_RecordDefault(&chosenRecord);
    for (int i = 0; i < 3; i++) {
        uint8_t *bytes = nullptr;
        uint32_t size = 0;
        const int got = ReadCandidate(paths[i].c_str(), &bytes, &size);
        // Running out of memory is not treated like a missing file: the unread candidate might be
        // the newest, and choosing without it could bring back an older record.
        if (got < 0) {
            const bool first = chosen < 0;
            WAllocator_Free(chosenBytes);
            return first ? -2 : -3;
        }
        if (got == 0)
            continue;
        OwnerTrustStoreRecord candidate;
        const int d = OwnerTrust_Store_Deserialize(&candidate, bytes, size);
        if (d != 0) {
            STORE_LOG(VLOG_WRN, "Discarding \"%s\": invalid record (%i)", paths[i].c_str(), d);
            WAllocator_Free(bytes);
            continue;
        }
        // Equal sequences keep the earlier path, so the primary wins a tie. With primary 7, backup
        // 6 and a complete scratch 8, the scratch wins; if that scratch is cut short and fails its
        // checks, the primary stays chosen.
        if (chosen < 0 || candidate.sequence > chosenRecord.sequence) {
            WAllocator_Free(chosenBytes);
            chosen = i;
            chosenBytes = bytes;
            chosenRecord = candidate;
        } else {
            WAllocator_Free(bytes);
        }
    }
    if (chosen < 0)
        return 1;

    // This has to come before the repair below, because saving numbers the record from it: a
    // backup recovered at sequence 7 is written again as 8.
    g_OwnerTrust.storeSequence = chosenRecord.sequence;
    bool keepScratch = false;
    if (chosen != 0) {
        STORE_LOG(VLOG_WRN, "Recovering the store from \"%s\" (sequence %llu)", paths[chosen].c_str(),
                  (unsigned long long)chosenRecord.sequence);
        int healed;
        // The winning scratch file is already complete, so it is only renamed. Saving would first
        // overwrite the very file that holds the newest record.
        if (chosen == 2) {
            healed = OwnerTrust_Store_PromoteTmp();
            // If the promotion fails, the scratch file still holds the newest record and must
            // survive for a later start.
            keepScratch = healed != 0;
        } else {
            healed = OwnerTrust_Store_Save(&chosenRecord);
            // The rewritten file carries a new number, so the returned record is brought into line
            // with it.
            if (healed == 0)
                chosenRecord.sequence = g_OwnerTrust.storeSequence;
        }
        // A failed repair does not fail the load: the record in memory is valid and is still
        // returned with 0, while the error is kept in g_OwnerTrust.
        if (healed != 0) {
            STORE_LOG(VLOG_ERR, "Self-heal failed: %i — scheduling a retry", healed);
            g_OwnerTrust.persistError = healed;
            g_OwnerTrust.retryDue = 0;
        }
    }
    // Removes a scratch file that lost the choice or was invalid. After a successful promotion it
    // has already been renamed away and there is nothing to remove.
    if (!keepScratch)
        RemoveScratch();
    *record = chosenRecord;
    *buffer = chosenBytes;
    return 0;
}
