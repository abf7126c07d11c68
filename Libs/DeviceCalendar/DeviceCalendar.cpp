// DeviceCalendar: names, keys and etags, the metadata, the index, opening,
// reading and naming a calendar (see DeviceCalendar.h).
#include "Libs/DeviceCalendar/DeviceCalendar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"

// The code keeps one device calendar as a directory under calendars/, holding calendar.json and
// the .ics files, with a sorted index of names, checksums and sizes in memory. The name checks
// decide which files enter the index, and DeviceCalendar_CompareNames gives the order that lookup,
// insertion and override counting rely on. Opening runs in a fixed order: create the directory,
// recover it, load or rebuild the metadata, then scan the files. Later reads go through an index
// position and correct the entry when the file has changed; renaming settles outstanding work
// first and then rewrites calendar.json.
#define CAL_LOG(level, ...) VLOG(level, "DeviceCalendar", __VA_ARGS__)

// ---- names and keys ---------------------------------------------------------------------------------

namespace {

// Leaves out '~' on purpose: that character separates a key from its override stamp in file names,
// so it may not occur in a key.
bool KeyChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool IsKey(const char *t, size_t n)
{
    // The limit of 120 leaves room for the longest suffix: 120 + '~' + a 16-character stamp +
    // ".ics" is 141, the maximum in HasIcs. Refusing a leading dot also rules out "." and "..".
    if (n < 1 || n > 120 || t[0] == '.')
        return false;
    for (size_t i = 0; i < n; i++)
        if (!KeyChar(t[i]))
            return false;
    return true;
}

// True for n = 0, so callers check the length themselves.
bool Digits(const char *t, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

bool HasIcs(const char *name, size_t n)
{
    // The length test comes first, so a null name passed with n = 0 is never read. At least one
    // character must precede the suffix.
    return n >= 5 && n <= 141 && std::memcmp(name + n - 4, ".ics", 4) == 0;
}

// Decodes one strict UTF-8 sequence; its length, or 0 when invalid.
size_t Utf8At(const unsigned char *s, size_t n, uint32_t *cp)
{
    // Reads s[0] without looking at n, so the caller must have at least one byte left.
    const unsigned char c = s[0];
    size_t len;
    uint32_t v;
    if (c < 0x80)
        return *cp = c, 1;
    // Starting at C2 excludes C0 and C1, which could only begin overlong forms of ASCII
    // characters.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, v = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, v = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, v = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the text is invalid, and the bytes beyond it are not read.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        v = (v << 6) | (s[i] & 0x3F);
    }
    // Rejects what the lead byte alone cannot: overlong forms (E0 80 80 decodes to 0), values
    // above U+10FFFF and the UTF-16 surrogates. Each character thus has exactly one accepted
    // spelling.
    if ((len == 3 && v < 0x800) || (len == 4 && v < 0x10000) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

}  // namespace

// Walks the text one sequence at a time with Utf8At and stops at the first invalid one. Empty text
// is valid even with a null pointer, and a zero byte inside the length counts as an ordinary
// character.
int DeviceCalendar_IsUtf8(const char *bytes, size_t length)
{
    if (!bytes && length)
        return 0;
    const auto *s = (const unsigned char *)bytes;
    for (size_t i = 0; i < length;) {
        uint32_t cp;
        const size_t k = Utf8At(s + i, length - i, &cp);
        if (!k)
            return 0;
        i += k;
    }
    return 1;
}

int DeviceCalendar_IsUUID(const char *t)
{
    return uuid_Validate(t);
}

int DeviceCalendar_IsDisplayName(const char *t)
{
    if (!t)
        return 0;
    const size_t n = std::strlen(t);
    // The limit counts bytes, not characters: 64 two-byte letters already fill it.
    if (n < 1 || n > 128 || !DeviceCalendar_IsUtf8(t, n))
        return 0;
    // Comparing as unsigned keeps the bytes of multi-byte characters, 0x80 and above, from being
    // taken for control characters.
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)t[i] < 0x20 || (unsigned char)t[i] == 0x7F)
            return 0;
    return 1;
}

int DeviceCalendar_IsTxID(const char *t)
{
    const size_t n = t ? std::strlen(t) : 0;
    if (n < 1 || n > 64)
        return 0;
    // A colon is allowed here in addition to the key characters.
    for (size_t i = 0; i < n; i++)
        if (!KeyChar(t[i]) && t[i] != ':')
            return 0;
    return 1;
}

int DeviceCalendar_IsProviderID(const char *t)
{
    const size_t n = t ? std::strlen(t) : 0;
    if (n < 1 || n > 64)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!KeyChar(t[i]))
            return 0;
    return 1;
}

// The prefix is matched in lower case only and must be followed by at least one character, so
// "bas-.ics" fails. IsKey refuses '~', so such a name never carries an override stamp.
int DeviceCalendar_IsBasName(const char *name)
{
    const size_t n = name ? std::strlen(name) : 0;
    if (!HasIcs(name, n) || std::strncmp(name, "bas-", 4) != 0)
        return 0;
    const size_t stem = n - 4;
    return stem > 4 && IsKey(name, stem) ? 1 : 0;
}

// Splits a name into key and optional stamp. Returns 0 when it is a local name, -1 when it is
// malformed and -2 when it is well formed but begins with the reserved "bas-". The outputs are
// optional and are written only on success.
int DeviceCalendar_CheckLocalName(const char *name, size_t *keyLength, int *override)
{
    const size_t n = name ? std::strlen(name) : 0;
    if (!HasIcs(name, n))
        return -1;
    const size_t stem = n - 4;
    // The first '~' ends the key. A second one would fall into the stamp and fail the digit tests
    // there.
    const char *tilde = (const char *)std::memchr(name, '~', stem);
    const size_t key = tilde ? (size_t)(tilde - name) : stem;
    if (!IsKey(name, key))
        return -1;
    if (tilde) {
        const char *stamp = tilde + 1;
        const size_t sn = stem - key - 1;
        // Accepts "20240131" or "20240131T090000Z". Only the shape is checked, so digits that name
        // no real date pass as well.
        const bool date = sn == 8 && Digits(stamp, 8);
        const bool time = sn == 16 && Digits(stamp, 8) && stamp[8] == 'T' && Digits(stamp + 9, 6) && stamp[15] == 'Z';
        if (!date && !time)
            return -1;
    }
    // The prefix is reserved in any letter case, unlike in DeviceCalendar_IsBasName. "BAS-a.ics"
    // is therefore neither a bas name nor a local one and stays out of the index.
    if (strncmpi(name, "bas-", 4) == 0 && key >= 4)
        return -2;
    if (keyLength)
        *keyLength = key;
    if (override)
        *override = tilde ? 1 : 0;
    return 0;
}

int DeviceCalendar_IsIndexName(const char *name)
{
    return DeviceCalendar_IsBasName(name) || DeviceCalendar_CheckLocalName(name, nullptr, nullptr) == 0;
}

// Turns a UID into a file key: a UID that is already a valid key is used as it is, any other
// becomes 'x' and 16 hex digits. The buffer needs 121 bytes, and it holds an empty string after a
// failure.
int DeviceCalendar_FileKeyFor(const char *uid, size_t length, char *key)
{
    if (!key)
        return -1;
    key[0] = 0;
    if (!uid || !DeviceCalendar_IsUtf8(uid, length))
        return -1;
    // A UID in the very form of a hashed key is hashed as well, so that no
    // literal key can take the file of another UID's hash.
    const bool hashedForm = length == 17 && uid[0] == 'x' && std::all_of(uid + 1, uid + 17, [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    });
    // The literal key keeps its letter case and is copied by length, since uid need not end in a
    // zero byte.
    if (IsKey(uid, length) && !hashedForm) {
        std::memcpy(key, uid, length);
        key[length] = 0;
        return 0;
    }
    if (length == 0)
        return -1;
    // Two independent 32-bit hashes run side by side, wrapping on overflow. The constants and the
    // order of operations determine file names, so changing them would make files already stored
    // under hashed keys unfindable.
    uint32_t a = 2166136261u, b = 0x5ad1e806u;
    auto unit = [&](uint32_t u) {
        a = (a ^ u) * 16777619u;
        b = (b ^ u) * 0x5bd1e995u;
    };
    const auto *s = (const unsigned char *)uid;
    for (size_t i = 0; i < length;) {
        uint32_t cp = 0;
        // The text was validated above, so Utf8At cannot return 0 here and the loop moves forward
        // each time.
        i += Utf8At(s + i, length - i, &cp);
        if (cp >= 0x10000) {
            // Characters above U+FFFF are hashed as their two UTF-16 units: U+1F600 leaves 0xF600,
            // which gives 0xD83D and 0xDE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    std::snprintf(key, 121, "x%08x%08x", a, b);
    return 0;
}

// Total order of the index. Names are compared without ".ics" and with '~' below every key
// character, so "a.ics" is followed directly by "a~20240131.ics" and only then by "a-b.ics".
// DeviceCalendar_OverrideCount depends on this adjacency.
int DeviceCalendar_CompareNames(const char *a, const char *b)
{
    auto stem = [](const char *n) {
        const size_t k = std::strlen(n);
        return k >= 4 && std::memcmp(n + k - 4, ".ics", 4) == 0 ? k - 4 : k;
    };
    const size_t na = stem(a), nb = stem(b);
    for (size_t i = 0; i < na && i < nb; i++) {
        unsigned ca = (unsigned char)a[i], cb = (unsigned char)b[i];
        if (ca == '~')
            ca = 1;
        if (cb == '~')
            cb = 1;
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (na != nb)
        return na < nb ? -1 : 1;
    // Reached when the stems compare equal, for instance "a" and "a.ics"; the full comparison
    // keeps different names from counting as the same.
    return std::strcmp(a, b);
}

void DeviceCalendar_Etag(uint32_t crc, uint32_t length, char *etag)
{
    // The longest result is 8 hex digits, a dash, 10 decimal digits and the end, exactly the 20
    // bytes that the buffer must have. Checksum 0xAB with length 12 gives "000000ab-12".
    std::snprintf(etag, 20, "%08lx-%lu", (unsigned long)crc, (unsigned long)length);
}

void DeviceCalendar_EtagOf(const void *bytes, uint32_t length, char *etag)
{
    DeviceCalendar_Etag(crc32(0, bytes, length), length, etag);
}

// ---- paths and files -----------------------------------------------------------------------------------

int DeviceCalendar_PathIn(const char *dir, const char *name, char *out)
{
    const int n = std::snprintf(out, 256, "%s/%s", dir, name);
    // A path that does not fit is emptied and refused, since a truncated one could name a
    // different file.
    if (n < 0 || n >= 256) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int DeviceCalendar_Path(const DeviceCalendar *calendar, const char *name, char *out)
{
    return DeviceCalendar_PathIn(calendar->dir, name, out);
}

int DeviceCalendar_DirOf(const char *uuidText, char *out)
{
    out[0] = 0;
    if (!DeviceCalendar_IsUUID(uuidText))
        return -1;
    char id[37];
    // Lower-cases A to F so that both spellings of a UUID lead to the same directory. The 37th
    // character copied is the terminating zero.
    for (int i = 0; i < 37; i++)
        id[i] = (char)(uuidText[i] >= 'A' && uuidText[i] <= 'F' ? uuidText[i] - 'A' + 'a' : uuidText[i]);
    return std::snprintf(out, 256, "calendars/%s", id) < 256 ? 0 : -1;
}

int DeviceCalendar_ReadAll(const char *path, uint32_t limit, char **bytes, uint32_t *length)
{
    *bytes = nullptr;
    *length = 0;
    // Reads a whole file into a buffer that the caller releases with WAllocator_Free. On failure
    // the outputs stay null and 0. A file that cannot be opened, measured or read completely is
    // reported as Missing.
    FILE *f = nullptr;
    if (File_Open(&f, path, "rb") != 0)
        return DeviceCalendar_Missing;
    if (std::fseek(f, 0, SEEK_END) != 0) {
        File_Close(f);
        return DeviceCalendar_Missing;
    }
    const long size = std::ftell(f);
    std::rewind(f);
    if (size < 0) {
        File_Close(f);
        return DeviceCalendar_Missing;
    }
    // Checked before allocating, so an oversized file costs no memory; it also guarantees that the
    // size fits the 32-bit length.
    if ((unsigned long)size > limit) {
        File_Close(f);
        return DeviceCalendar_TooLarge;
    }
    // The extra byte holds a terminating zero that is not counted in the length. An empty file
    // therefore still yields a valid buffer.
    char *buf = (char *)WAllocator_Alloc((size_t)size + 1);
    if (!buf) {
        File_Close(f);
        return DeviceCalendar_OutOfMemory;
    }
    const size_t got = size ? std::fread(buf, 1, (size_t)size, f) : 0;
    File_Close(f);
    if (got != (size_t)size) {
        WAllocator_Free(buf);
        return DeviceCalendar_Missing;
    }
    buf[size] = 0;
    *bytes = buf;
    *length = (uint32_t)size;
    return 0;
}

// ---- the metadata ---------------------------------------------------------------------------------------

char *DeviceCalendar_MetaText(const DeviceCalendar *c, uint64_t revision, const char *txid, const json_t *bas)
{
    // Builds the text from the revision, transaction and bas passed in and leaves the calendar
    // unchanged, so a caller can write a future state before adopting it in memory.
    json_t *o = json_object();
    json_t *txids = json_array();
    if (!o || !txids) {
        json_decref(o);
        json_decref(txids);
        return nullptr;
    }
    // When a transaction is to be added to a full list, the oldest entry is left out, so the file
    // never holds more than the maximum.
    const uint32_t skip = txid && c->txidCount >= DeviceCalendar_MAX_TXIDS ? 1 : 0;
    for (uint32_t i = skip; i < c->txidCount; i++)
        json_array_append_new(txids, json_pack("{s:s,s:I}", "txid", c->txids[i].txid, "revision",
                                               (json_int_t)c->txids[i].revision));
    if (txid)
        json_array_append_new(txids, json_pack("{s:s,s:I}", "txid", txid, "revision", (json_int_t)revision));
    json_object_set_new(o, "version", json_integer(1));
    json_object_set_new(o, "id", json_string(c->id));
    json_object_set_new(o, "name", json_string(c->name ? c->name : "Calendar"));
    json_object_set_new(o, "created", json_integer((json_int_t)c->created));
    json_object_set_new(o, "revision", json_integer((json_int_t)revision));
    // A copy, because releasing the object below would otherwise also release the caller's
    // reference to bas.
    json_object_set_new(o, "bas", bas ? json_deep_copy(bas) : json_null());
    json_object_set_new(o, "txids", txids);
    json_object_set_new(o, "userName", json_boolean(c->userName));
    json_object_set_new(o, "migrated", json_boolean(c->migrated));
    char *text = json_dumps(o, JSON_INDENT(1));
    json_decref(o);
    if (!text)
        return nullptr;
    // The dump belongs to the JSON library's allocator; the text is copied so that callers can
    // release it with WAllocator_Free.
    char *owned = strdup_(text);
    jansson_free_dump(text);
    return owned;
}

// Writes the current state without adding a transaction. An overlong path and a failed write are
// both reported as Storage.
int DeviceCalendar_SaveMeta(DeviceCalendar *c)
{
    char *text = DeviceCalendar_MetaText(c, c->revision, nullptr, c->bas);
    if (!text)
        return DeviceCalendar_OutOfMemory;
    char path[256];
    const int r = DeviceCalendar_Path(c, "calendar.json", path) == 0
                      ? File_WriteAtomic(path, text, (int)std::strlen(text))
                      : -1;
    WAllocator_Free(text);
    return r == 0 ? 0 : DeviceCalendar_Storage;
}

// Only an object with version 1 and a non-negative revision is accepted; otherwise the result is
// Corrupt and no field has been changed. Other bad fields fall back to defaults instead of failing
// the load.
int DeviceCalendar_LoadMeta(DeviceCalendar *c)
{
    char path[256];
    if (DeviceCalendar_Path(c, "calendar.json", path) != 0)
        return DeviceCalendar_Missing;
    char *bytes = nullptr;
    uint32_t length = 0;
    const int r = DeviceCalendar_ReadAll(path, DeviceCalendar_MAX_META, &bytes, &length);
    // A file over the limit counts as corrupt, so DeviceCalendar_Open moves it aside and rebuilds
    // the metadata.
    if (r == DeviceCalendar_TooLarge)
        return DeviceCalendar_Corrupt;
    if (r != 0)
        return r;
    json_error_t e;
    json_t *o = json_loadb(bytes, length, 0, &e);
    WAllocator_Free(bytes);
    // The lookups accept the null that a failed parse leaves in o, so the single test below covers
    // bad syntax as well as bad content.
    json_t *version = json_object_get(o, "version"), *revision = json_object_get(o, "revision");
    if (!json_is_object(o) || !json_is_integer(version) || json_integer_value(version) != 1 ||
        !json_is_integer(revision) || json_integer_value(revision) < 0) {
        json_decref(o);
        return DeviceCalendar_Corrupt;
    }
    const char *id = json_string_value(json_object_get(o, "id"));
    // A differing id is only logged. c->id, taken from the directory name, stays in force and is
    // what the next save writes.
    if (!id || strcmpi(id, c->id) != 0)
        CAL_LOG(VLOG_WRN, "%s: calendar.json names another id, corrected", c->id);
    c->revision = (uint64_t)json_integer_value(revision);
    json_t *created = json_object_get(o, "created");
    c->created = json_is_integer(created) && json_integer_value(created) >= 0 ? (uint64_t)json_integer_value(created) : 0;
    const char *name = json_string_value(json_object_get(o, "name"));
    if (!DeviceCalendar_IsDisplayName(name)) {
        name = "Calendar";
        CAL_LOG(VLOG_WRN, "%s: calendar.json has no valid name, using \"%s\"", c->id, name);
    }
    // The name may point into the parsed object, so it must be copied before that object is
    // released.
    char *copy = strdup_(name);
    if (!copy) {
        json_decref(o);
        return DeviceCalendar_OutOfMemory;
    }
    WAllocator_Free(c->name);
    c->name = copy;
    json_decref(c->bas);
    json_t *bas = json_object_get(o, "bas");
    // Anything but an object, including the null written for no connection, leaves the calendar
    // without bas.
    c->bas = json_is_object(bas) ? json_deep_copy(bas) : nullptr;
    c->basGeneration = DeviceCalendar_NextBasGeneration();
    json_t *synced = json_object_get(bas, "synced");
    c->synced = json_is_integer(synced) && json_integer_value(synced) > 0 ? (uint64_t)json_integer_value(synced) : 0;
    // An invalid connection is logged but kept in memory, so a later save writes it back rather
    // than dropping it.
    if (c->bas && DeviceCalendar_BasFromJSON(c->bas, nullptr) != 0)
        CAL_LOG(VLOG_WRN, "%s: calendar.json has an invalid bas connection, it is not synced", c->id);
    c->userName = json_is_true(json_object_get(o, "userName"));
    c->migrated = json_is_true(json_object_get(o, "migrated"));
    c->txidCount = 0;
    json_t *txids = json_object_get(o, "txids");
    const size_t total = json_array_size(txids);
    // Starts at the newest entries that fit. At most DeviceCalendar_MAX_TXIDS are visited, so the
    // fixed array cannot overflow; invalid ones are skipped and not replaced by older ones.
    for (size_t i = total > DeviceCalendar_MAX_TXIDS ? total - DeviceCalendar_MAX_TXIDS : 0; i < total; i++) {
        json_t *t = json_array_get(txids, i);
        const char *txid = json_string_value(json_object_get(t, "txid"));
        json_t *rev = json_object_get(t, "revision");
        if (!DeviceCalendar_IsTxID(txid) || !json_is_integer(rev) || json_integer_value(rev) < 0)
            continue;
        DeviceCalendarTxid &slot = c->txids[c->txidCount++];
        std::snprintf(slot.txid, sizeof slot.txid, "%s", txid);
        slot.revision = (uint64_t)json_integer_value(rev);
    }
    json_decref(o);
    return 0;
}

// ---- the index ------------------------------------------------------------------------------------------

void DeviceCalendar_ClearIndex(DeviceCalendar *c)
{
    // Frees the names but keeps the array and its capacity for the next scan.
    for (uint32_t i = 0; i < c->indexCount; i++)
        WAllocator_Free(c->index[i].name);
    c->indexCount = 0;
}

// Makes room for more entries without changing the count. Capacity starts at 16 and doubles: 16
// entries plus 1 gives 32. Growing moves the array, so pointers to entries do not survive this
// call; on failure the old array stays intact.
int DeviceCalendar_Reserve(DeviceCalendar *c, uint32_t more)
{
    const uint32_t need = c->indexCount + more;
    if (need <= c->indexCapacity)
        return 0;
    uint32_t capacity = c->indexCapacity ? c->indexCapacity : 16;
    while (capacity < need)
        capacity *= 2;
    auto *grown = (DeviceCalendarIndexEntry *)WAllocator_Alloc(sizeof(DeviceCalendarIndexEntry) * capacity);
    if (!grown)
        return DeviceCalendar_OutOfMemory;
    if (c->indexCount)
        std::memcpy(grown, c->index, sizeof(DeviceCalendarIndexEntry) * c->indexCount);
    WAllocator_Free(c->index);
    c->index = grown;
    c->indexCapacity = capacity;
    return 0;
}

namespace {

// Position of the first entry not below name, or the count when there is none. The index must be
// sorted.
int32_t LowerBound(const DeviceCalendar *c, const char *name)
{
    int32_t lo = 0, hi = (int32_t)c->indexCount;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (DeviceCalendar_CompareNames(c->index[mid].name, name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Takes over the pointer without copying and derives both flags from the name: source marks a bas
// file, override a name with a stamp.
DeviceCalendarIndexEntry Entry(char *name, uint32_t crc, uint32_t size)
{
    return {name, crc, size, (uint8_t)(DeviceCalendar_IsBasName(name) ? 1 : 0),
            (uint8_t)(std::strchr(name, '~') ? 1 : 0)};
}

}  // namespace

int32_t DeviceCalendar_Find(const DeviceCalendar *c, const char *name)
{
    if (!c || !name)
        return -1;
    const int32_t at = LowerBound(c, name);
    // LowerBound may stop at a neighbour of a name that is not there, so the exact comparison
    // decides.
    return at < (int32_t)c->indexCount && std::strcmp(c->index[at].name, name) == 0 ? at : -1;
}

// Inserts or updates in sorted position and takes ownership of ownedName either way. It cannot
// report failure and does not grow the array: the caller must have called DeviceCalendar_Reserve
// before. Both name arguments must hold the same text.
void DeviceCalendar_IndexPut(DeviceCalendar *c, const char *name, char *ownedName, uint32_t crc, uint32_t size)
{
    const int32_t at = LowerBound(c, name);
    if (at < (int32_t)c->indexCount && std::strcmp(c->index[at].name, name) == 0) {
        c->index[at].crc = crc;
        c->index[at].size = size;
        // The entry keeps its existing name, so the new copy is not needed.
        WAllocator_Free(ownedName);
        return;
    }
    std::memmove(c->index + at + 1, c->index + at, sizeof(DeviceCalendarIndexEntry) * (c->indexCount - (uint32_t)at));
    c->index[at] = Entry(ownedName, crc, size);
    c->indexCount++;
}

// Closes the gap so that the order holds; positions after the removed one shift down by one. A
// position outside the index is ignored.
void DeviceCalendar_IndexRemove(DeviceCalendar *c, int32_t position)
{
    if (position < 0 || (uint32_t)position >= c->indexCount)
        return;
    WAllocator_Free(c->index[position].name);
    std::memmove(c->index + position, c->index + position + 1,
                 sizeof(DeviceCalendarIndexEntry) * (c->indexCount - (uint32_t)position - 1));
    c->indexCount--;
}

// Rebuilds the index from the directory, reading each accepted file once for its checksum and
// size. Unreadable or oversized files are logged and left out, while running out of memory ends
// the scan with an error.
int DeviceCalendar_Scan(DeviceCalendar *c)
{
    DeviceCalendar_ClearIndex(c);
    // Raised even if the scan fails later, since the old entries are already gone.
    c->indexGeneration++;
    FolderListing listing;
    if (Folder_Open(&listing, c->dir) != 0) {
        Folder_Close(&listing);
        return DeviceCalendar_Storage;
    }
    uint32_t leftOut = 0;
    int r = 0;
    for (; r == 0 && Folder_HasNext(&listing); Folder_Next(&listing)) {
        FolderItem item;
        if (Folder_ReadItem(&listing, &item) != 0 || item.isDirectory)
            continue;
        const char *name = item.name;
        if (DeviceCalendar_IsIndexName(name)) {
            // Files beyond the limit are counted for one summary warning instead of one line each.
            if (c->indexCount >= DeviceCalendar_MAX_FILES) {
                leftOut++;
                continue;
            }
            char path[256];
            char *bytes = nullptr;
            uint32_t length = 0;
            const int read = DeviceCalendar_Path(c, name, path) == 0
                                 ? DeviceCalendar_ReadAll(path, DeviceCalendar_MAX_FILE, &bytes, &length)
                                 : DeviceCalendar_Missing;
            if (read == DeviceCalendar_OutOfMemory) {
                r = read;
                break;
            }
            if (read != 0) {
                CAL_LOG(VLOG_WRN, "%s: \"%s\" is unreadable or larger than %d bytes, ignored", c->id, name,
                        (int)DeviceCalendar_MAX_FILE);
                continue;
            }
            const uint32_t crc = crc32(0, bytes, length);
            WAllocator_Free(bytes);
            char *owned = strdup_(name);
            if (!owned || DeviceCalendar_Reserve(c, 1) != 0) {
                WAllocator_Free(owned);
                r = DeviceCalendar_OutOfMemory;
                break;
            }
            // Appended in directory order; the sort after the loop establishes the order that
            // LowerBound needs.
            c->index[c->indexCount++] = Entry(owned, crc, length);
        } else if (std::strcmp(name, "calendar.json") != 0 && std::strcmp(name, "calendar.corrupt") != 0) {
            CAL_LOG(VLOG_WRN, "%s: \"%s\" is not a calendar file name, ignored", c->id, name);
        }
    }
    Folder_Close(&listing);
    if (r != 0)
        return r;
    if (leftOut)
        CAL_LOG(VLOG_WRN, "%s: more than %d files, %u not indexed", c->id, (int)DeviceCalendar_MAX_FILES, leftOut);
    std::sort(c->index, c->index + c->indexCount, [](const DeviceCalendarIndexEntry &a, const DeviceCalendarIndexEntry &b) {
        return DeviceCalendar_CompareNames(a.name, b.name) < 0;
    });
    return 0;
}

// ---- opening ---------------------------------------------------------------------------------------------

int DeviceCalendar_Open(const char *uuidText, const char *defaultName, uint64_t created, DeviceCalendar **out)
{
    if (out)
        *out = nullptr;
    // Zeroed memory matters here: loading and DeviceCalendar_Dispose release fields that may not
    // have been set yet.
    auto *c = (DeviceCalendar *)WAllocator_Calloc(sizeof(DeviceCalendar));
    if (!c)
        return DeviceCalendar_OutOfMemory;
    if (!out || DeviceCalendar_DirOf(uuidText, c->dir) != 0) {
        WAllocator_Free(c);
        return DeviceCalendar_BadArgument;
    }
    // Takes the id from the directory path, where DeviceCalendar_DirOf has already lower-cased it.
    std::memcpy(c->id, c->dir + std::strlen("calendars/"), 36);
    c->id[36] = 0;
    int r = 0;
    if (Folder_Create(c->dir) < 0) {
        CAL_LOG(VLOG_ERR, "could not create %s", c->dir);
        r = DeviceCalendar_Storage;
    }
    // Recovery must precede loading and scanning, so that both see the directory as recovery
    // leaves it.
    if (r == 0)
        r = DeviceCalendar_RecoverDir(c->dir);
    if (r == 0) {
        const int meta = DeviceCalendar_LoadMeta(c);
        // Missing or corrupt metadata is replaced by fresh defaults and saved at once; any other
        // failure ends the opening.
        if (meta == DeviceCalendar_Missing || meta == DeviceCalendar_Corrupt) {
            c->revision = 0;
            if (meta == DeviceCalendar_Corrupt) {
                char from[256], to[256];
                (void)DeviceCalendar_Path(c, "calendar.json", from);
                (void)DeviceCalendar_Path(c, "calendar.corrupt", to);
                (void)File_Rename(from, to);
                // A rebuilt calendar does not restart at 0 as a new one does: created =
                // 1700000000000 gives revision 1700000000, while values below 2000000 give 1.
                c->revision = created / 1000 >= 2000 ? created / 1000 : 1;
                CAL_LOG(VLOG_ERR, "%s: calendar.json unreadable, rebuilt (revision %llu)", c->id,
                        (unsigned long long)c->revision);
            }
            c->created = created;
            c->txidCount = 0;
            json_decref(c->bas);
            c->bas = nullptr;
            c->basGeneration = DeviceCalendar_NextBasGeneration();
            c->userName = c->migrated = 0;
            c->synced = 0;
            WAllocator_Free(c->name);
            c->name = strdup_(DeviceCalendar_IsDisplayName(defaultName) ? defaultName : "Calendar");
            r = c->name ? DeviceCalendar_SaveMeta(c) : DeviceCalendar_OutOfMemory;
        } else {
            r = meta;
        }
    }
    if (r == 0)
        r = DeviceCalendar_Scan(c);
    if (r != 0) {
        DeviceCalendar_Dispose(c);
        // Callers see only OutOfMemory or Storage from this point; the finer codes of the steps
        // above are folded together.
        return r == DeviceCalendar_OutOfMemory ? DeviceCalendar_OutOfMemory : DeviceCalendar_Storage;
    }
    *out = c;
    return 0;
}

// Accepts null and a calendar whose opening stopped halfway.
void DeviceCalendar_Dispose(DeviceCalendar *c)
{
    if (!c)
        return;
    DeviceCalendarState_FreeCache(c);
    DeviceCalendar_ClearIndex(c);
    WAllocator_Free(c->index);
    WAllocator_Free(c->name);
    WAllocator_Free(c->lastError);
    json_decref(c->bas);
    WAllocator_Free(c);
}

// ---- reading --------------------------------------------------------------------------------------------

int DeviceCalendar_ReadFile(DeviceCalendar *c, int32_t position, char **bytes, uint32_t *length)
{
    if (!c || !bytes || !length)
        return DeviceCalendar_BadArgument;
    *bytes = nullptr;
    *length = 0;
    // Remembered before settling, which may change the flag.
    const bool reload = c->reloadNeeded;
    if (c->pendingJournal || c->reloadNeeded) {
        const int s = DeviceCalendar_Settle(c, 0);
        if (s != 0)
            return s;
        // Even after a successful settle the call fails if a reload was due, because the caller
        // chose its position from the index before it. The caller has to look the file up again.
        if (reload)
            return DeviceCalendar_Storage;
    }
    if (position < 0 || (uint32_t)position >= c->indexCount)
        return position < 0 ? DeviceCalendar_BadArgument : DeviceCalendar_Storage;
    DeviceCalendarIndexEntry &e = c->index[position];
    char path[256];
    if (DeviceCalendar_Path(c, e.name, path) != 0)
        return DeviceCalendar_BadArgument;
    const int r = DeviceCalendar_ReadAll(path, DeviceCalendar_MAX_FILE, bytes, length);
    // An indexed file that cannot be read is a storage error to the caller, not a missing entry.
    if (r != 0)
        return r == DeviceCalendar_Missing ? DeviceCalendar_Storage : r;
    const uint32_t crc = crc32(0, *bytes, *length);
    // The bytes on disk win over the index. Only checksum and size change, so the entry keeps its
    // place in the order.
    if (crc != e.crc || *length != e.size) {
        CAL_LOG(VLOG_WRN, "%s: %s changed on disk, index corrected", c->id, e.name);
        e.crc = crc;
        e.size = *length;
    }
    return 0;
}

// Reads the file through DeviceCalendar_ReadFile, passes its bytes and the key from its name to
// the parser, and returns the parser's result unchanged.
int DeviceCalendar_ParseFile(DeviceCalendar *c, int32_t position, const char *zoneName, DeviceCalendarEvent *event)
{
    if (!event)
        return DeviceCalendar_BadArgument;
    char *bytes = nullptr;
    uint32_t length = 0;
    const int r = DeviceCalendar_ReadFile(c, position, &bytes, &length);
    if (r != 0)
        return r;
    const char *name = c->index[position].name;
    char key[141];
    // "abc~20240131.ics" stops at 3, giving "abc". Without a '~' the count is the full length, so
    // "abc.ics" goes from 7 to 3 by dropping the suffix.
    size_t k = std::strcspn(name, "~");
    const size_t n = std::strlen(name);
    if (k == n)
        k = n - 4;
    std::memcpy(key, name, k);
    key[k] = 0;
    const int p = DeviceCalendarIcs_Parse(event, bytes, length, key, zoneName);
    WAllocator_Free(bytes);
    return p;
}

// Counts the overrides that belong to the base file at position. Gives 0 for a bas file, for an
// override itself and for a position outside the index.
int32_t DeviceCalendar_OverrideCount(const DeviceCalendar *c, int32_t position)
{
    if (!c || position < 0 || (uint32_t)position >= c->indexCount)
        return 0;
    const DeviceCalendarIndexEntry &base = c->index[position];
    if (base.source || base.override)
        return 0;
    const size_t k = std::strlen(base.name) - 4;
    int32_t n = 0;
    for (uint32_t i = (uint32_t)position + 1; i < c->indexCount; i++) {
        const char *name = c->index[i].name;
        // Overrides follow their base without a gap, so the first other name ends the count. The
        // '~' test keeps "ab.ics" from counting for "a.ics".
        if (std::strncmp(name, base.name, k) != 0 || name[k] != '~')
            break;
        n++;
    }
    return n;
}

// ---- naming ---------------------------------------------------------------------------------------------------

namespace {

// Shared by both setters. Returns 0 when the name is in force, 1 when an automatic name gives way
// to one set by the user, and otherwise an error with the old name kept.
int Rename(DeviceCalendar *c, const char *name, bool user)
{
    if (!c || !DeviceCalendar_IsDisplayName(name))
        return DeviceCalendar_BadArgument;
    if (!user && c->userName)
        return 1;
    // A user who confirms the current automatic name still causes a save, because userName has to
    // be set to protect it from later automatic names.
    if (c->name && std::strcmp(c->name, name) == 0 && (!user || c->userName))
        return 0;
    // Outstanding work is settled before anything is changed, so a failure here leaves name and
    // flag untouched.
    const int s = DeviceCalendar_Settle(c, 1);
    if (s != 0)
        return s;
    char *copy = strdup_(name);
    if (!copy)
        return DeviceCalendar_OutOfMemory;
    // The old name is kept until the save succeeds, so that memory and calendar.json do not drift
    // apart when writing fails.
    char *previous = c->name;
    const uint8_t previousUser = c->userName;
    c->name = copy;
    if (user)
        c->userName = 1;
    const int r = DeviceCalendar_SaveMeta(c);
    if (r != 0) {
        c->name = previous;
        c->userName = previousUser;
        WAllocator_Free(copy);
        return r;
    }
    WAllocator_Free(previous);
    return 0;
}

}  // namespace

int DeviceCalendar_SetName(DeviceCalendar *calendar, const char *name)
{
    return Rename(calendar, name, true);
}

int DeviceCalendar_SetAutoName(DeviceCalendar *calendar, const char *name)
{
    return Rename(calendar, name, false);
}
