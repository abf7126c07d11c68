/*
 * Installs signed zip archives from a folder on the data volume and keeps a list of those
 * installed. Bundles_Initialize makes the manager in g_Bundles, loads the master key and passes
 * the folder's archives to Bundles_ProcessFile. That function checks the archive's totals, then
 * the publisher key, the manifest signature and the hashes of listed members, before it registers
 * fonts, logics and pages. Pages wait in a stash until the archive has been walked, since a page
 * may name a logic stored after it. Bundles_SeedFactoryDefault puts a built-in archive into the
 * same folder, so it has to run before Bundles_Initialize to be picked up in the same run.
 */
#include "Libs/Bundles/Bundles.h"

#include <jansson.h>
#include <unzip.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Halvoria/Oled/OledService.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"
#include "Libs/sha256.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"

// Null until Manager() allocates it, and null again after Bundles_Dispose. The functions below
// read and change it without taking a lock.
Bundles *g_Bundles = nullptr;

namespace {

const char s_Tag[] = "Bundles";
#define BUNDLE_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// ---- the archive -------------------------------------------------------------------

// An archive member in memory, NUL-terminated beyond its size.
struct Member {
    // Owned by the Member and freed by its destructor. Pass a Member by pointer or reference: a
    // copy would free the same bytes twice.
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    ~Member() { WAllocator_Free(bytes); }
};

// The size of a file on the data volume; -1 when it does not open.
int64_t SizeOf(const char *path)
{
    FILE *f = nullptr;
    if (File_Open(&f, path, "rb") != 0)
        return -1;
    const int64_t size = File_GetSize(f);
    File_Close(f);
    return size;
}

unzFile OpenZip(const char *path)
{
    // minizip opens the file itself, so it needs the full path and not the volume path that the
    // File_ functions take. The caller closes the result with unzClose.
    const char *full = Folder_GetFullPath(path);
    return full ? unzOpen64(full) : nullptr;
}

// Reads the current member whole: at most max bytes inflated, whatever the
// archive declares, and only when the member's CRC holds. 0; -1 it does not
// read whole or fails its CRC; -2 out of memory; -3 it is larger than max.
int ReadCurrent(unzFile zip, uint32_t max, Member *out)
{
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return -1;
    // The declared size is tested before the allocation, so an oversized member costs no memory.
    if (info.uncompressed_size > max)
        return -3;
    const uint32_t size = (uint32_t)info.uncompressed_size;
    // The extra byte holds the final NUL and also keeps the request above zero for an empty
    // member.
    auto *bytes = (uint8_t *)WAllocator_Alloc((size_t)size + 1);
    if (!bytes)
        return -2;
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        WAllocator_Free(bytes);
        return -1;
    }
    uint32_t got = 0;
    // Starts at 1 so that an empty member, for which the loop does not run, still passes the r >=
    // 0 test below.
    int r = 1;
    // A read may return fewer bytes than asked. The loop ends when the buffer is full, when the
    // data stops early (0) or on an error (negative); the last two fail the test for whole.
    while (got < size && (r = unzReadCurrentFile(zip, bytes + got, size - got)) > 0)
        got += (uint32_t)r;
    // Nothing may follow the declared size.
    uint8_t extra;
    const bool whole = got == size && r >= 0 && unzReadCurrentFile(zip, &extra, 1) == 0;
    // minizip reports a CRC mismatch when the member is closed, and only once its data has been
    // read to the end. The close is also needed after a failed read, to release the open member.
    const bool crc = unzCloseCurrentFile(zip) == UNZ_OK;
    if (!whole || !crc) {
        WAllocator_Free(bytes);
        return -1;
    }
    bytes[size] = 0;
    // Whatever the Member held before is released here, so it can be filled again. On the failing
    // paths above, out keeps its old contents.
    WAllocator_Free(out->bytes);
    out->bytes = bytes;
    out->size = size;
    return 0;
}

// A fixed member by its exact name. 0; 1 missing; -1 too large or damaged;
// -2 out of memory.
int ReadNamed(unzFile zip, const char *name, uint32_t max, Member *out)
{
    // The 1 asks minizip for a case-sensitive match, so "Manifest.json" does not stand in for
    // "manifest.json".
    if (unzLocateFile(zip, name, 1) != UNZ_OK)
        return 1;
    const int r = ReadCurrent(zip, max, out);
    return r == -3 ? -1 : r;
}

// The SHA-256 of the current member, read in pieces: at most max bytes
// inflated, and only when its CRC holds. 0; -1 it does not read whole or
// fails its CRC; -3 it is larger than max.
int HashCurrent(unzFile zip, uint32_t max, char hex[65])
{
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return -1;
    if (info.uncompressed_size > max)
        return -3;
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return -1;
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    // The hash is fed from this fixed buffer, so the memory needed stays the same whatever the
    // member's size, unlike in ReadCurrent.
    uint8_t piece[4096];
    uint64_t total = 0;
    int r;
    while ((r = unzReadCurrentFile(zip, piece, sizeof piece)) > 0) {
        total += (uint64_t)r;
        // Leaving the loop here keeps r above 0, which makes whole false, so a stream longer than
        // declared is refused like a short one.
        if (total > info.uncompressed_size)
            break;
        sha256_hash_update(&ctx, piece, (size_t)r);
    }
    const bool whole = r == 0 && total == info.uncompressed_size;
    const bool crc = unzCloseCurrentFile(zip) == UNZ_OK;
    if (!whole || !crc)
        return -1;
    uint8_t digest[32];
    sha256_hash_final(&ctx, digest);
    // 32 digest bytes give 64 hex digits, plus the NUL: 65. The text is copied into the caller's
    // buffer, which is written only on success.
    std::snprintf(hex, 65, "%s", hex_toString(digest, sizeof digest));
    return 0;
}

// Whether the central directory holds as many entries as it says, each no
// larger compressed than the archive, stored ones as large as they say, and
// all of them together no larger than the archive.
bool AddsUp(unzFile zip, const char *path)
{
    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK)
        return false;
    const int64_t archive = SizeOf(path);
    if (archive < 0)
        return false;
    // The sum catches what the test of single entries lets through: in an archive of 1000 bytes,
    // two entries of 600 compressed bytes each pass alone, but together they claim 1200.
    uint64_t entries = 0, compressed = 0;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return false;
        if (info.compressed_size > (uint64_t)archive ||
            (info.compression_method == 0 && info.compressed_size != info.uncompressed_size))
            return false;
        compressed += info.compressed_size;
        entries++;
    }
    // The walk ends the same way at the last entry and on a read error. Comparing the count with
    // the directory's own number tells a full walk from one that broke off.
    return entries == global.number_entry && compressed <= (uint64_t)archive;
}

// ---- the bundle record ---------------------------------------------------------------

char *Copy(const char *text)
{
    // A missing text becomes an empty one, so a null result means a failed allocation and nothing
    // else. MakeBundle relies on that.
    return strdup_(text ? text : "");
}

// Releases the record and all it owns, including one that MakeBundle filled only in part. It
// unregisters nothing: for a bundle whose parts are registered, use
// Bundles_UnregisterLogicsAndRemove.
void FreeBundle(Bundle *b)
{
    if (!b)
        return;
    for (char *text : {b->id, b->name, b->version, b->description, b->entry, b->path})
        WAllocator_Free(text);
    for (int32_t i = 0; i < b->authorCount; i++)
        WAllocator_Free(b->authors[i]);
    WAllocator_Free(b->authors);
    while (char *id = (char *)LinkedList_RemoveFirst(&b->logicIds))
        WAllocator_Free(id);
    LinkedList_Dispose(&b->logicIds);
    // The icon is a file as well as a path: the file is deleted from the volume along with the
    // record.
    if (b->iconPath) {
        (void)File_Remove(b->iconPath);
        WAllocator_Free(b->iconPath);
    }
    WAllocator_Free(b);
}

// The authors that are non-empty texts; none on a failed copy (logged).
void CopyAuthors(Bundle *b, json_t *authors)
{
    if (!json_is_array(authors) || json_array_size(authors) == 0)
        return;
    const size_t n = json_array_size(authors);
    // Room for all n entries, though some may be passed over: ["A", "", 5, "B"] gets four slots,
    // and authorCount ends at 2. Read no further than authorCount, since the remaining slots are
    // not set.
    b->authors = (char **)WAllocator_Alloc(n * sizeof(char *));
    if (!b->authors) {
        BUNDLE_LOG(VLOG_ERR, "authors: allocation failed for %zu entries — bundle keeps no authors", n);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        const char *text = json_string_value(json_array_get(authors, i));
        if (!text || !*text)
            continue;
        char *copy = strdup_(text);
        if (!copy) {
            BUNDLE_LOG(VLOG_ERR, "authors: strdup_ failed at entry %zu — bundle keeps no authors", i);
            // authorCount is the number of copies made so far, so this frees exactly those. The
            // pointer and count are then reset, so that FreeBundle does not free them again.
            for (int32_t k = 0; k < b->authorCount; k++)
                WAllocator_Free(b->authors[k]);
            WAllocator_Free(b->authors);
            b->authors = nullptr;
            b->authorCount = 0;
            return;
        }
        b->authors[b->authorCount++] = copy;
    }
}

// Builds the record from copies, so it outlives the manifest it was read from. Null means out of
// memory; a missing field gives an empty text, and the caller has to reject an empty id itself.
Bundle *MakeBundle(json_t *manifest, const char *path)
{
    auto *b = (Bundle *)WAllocator_Alloc(sizeof(Bundle));
    if (!b)
        return nullptr;
    // Zeroed before any field is set, because FreeBundle may be called on the half-filled record
    // and must find null pointers and a count of 0.
    std::memset(b, 0, sizeof *b);
    LinkedList_Initialize(&b->logicIds);
    b->id = Copy(jansson_readString(manifest, "uuid"));
    b->name = Copy(jansson_readString(manifest, "name"));
    b->version = Copy(jansson_readString(manifest, "version"));
    b->description = Copy(jansson_readString(manifest, "description"));
    b->entry = Copy(jansson_readString(manifest, "entry"));
    b->path = Copy(path);
    // Only the JSON literal true turns this on; 1 or "true" in the manifest count as off.
    b->autostart = json_is_true(json_object_get(manifest, "autostart")) ? 1 : 0;
    if (!b->id || !b->name || !b->version || !b->description || !b->entry || !b->path) {
        FreeBundle(b);
        return nullptr;
    }
    // Kept out of the check above: failing to copy the authors leaves a usable bundle without
    // authors.
    CopyAuthors(b, json_object_get(manifest, "authors"));
    return b;
}

// ---- members ---------------------------------------------------------------------------

// Reads the current member and checks it against the manifest's hash. 0 with
// the bytes; -1 logged and to be skipped.
int ReadListed(unzFile zip, const char *bundlePath, json_t *files, const char *member, const char *kind,
               Member *out)
{
    // Looked up before the member is inflated, so an unlisted one costs no reading. An entry that
    // has a path but no sha256 text counts as unlisted too.
    const char *expected = Bundles_LookupManifestHash(files, member);
    if (!expected) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": %s file \"%s\" not listed in manifest", bundlePath, kind, member);
        return -1;
    }
    const uint32_t bound = Bundles_MemberBound(member);
    const int r = ReadCurrent(zip, bound, out);
    if (r == -3) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": \"%s\" is larger than %u bytes, skipped", bundlePath, member,
                   (unsigned)bound);
        return -1;
    }
    if (r != 0) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": failed to extract \"%s\"", bundlePath, member);
        return -1;
    }
    char got[65];
    Bundles_Sha256Hex(out->bytes, out->size, got);
    // Hex digits compare without regard to case, so the manifest may write them either way. On a
    // mismatch the refused bytes are already in out, so a caller must go by the return value and
    // not by out.
    if (strcasecmp(got, expected) != 0) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": sha256 mismatch for \"%s\" (expected %s, got %s)", bundlePath, member,
                   expected, got);
        return -1;
    }
    return 0;
}

// The caller owns the returned document and releases it with jansson_free. Null means the text did
// not parse, which has been logged.
json_t *ParseMember(const char *bundlePath, const char *member, const Member &m)
{
    json_error_t error;
    json_t *doc = json_loadb((const char *)m.bytes, m.size, 0, &error);
    if (!doc)
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": failed to parse \"%s\" as JSON at line %i: %s", bundlePath, member,
                   error.line, error.text);
    return doc;
}

void InstallFont(unzFile zip, Bundle *b, json_t *files, const char *member)
{
    Member m;
    if (ReadListed(zip, b->path, files, member, ".font", &m) != 0)
        return;
    // The font is registered under its file name without folder and ending: "fonts/Big.font"
    // becomes "Big".
    char name[256];
    if (!Bundles_AssetNameFromPath(member, name, sizeof name)) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": .font \"%s\" yields an empty name", b->path, member);
        return;
    }
    // The bytes belong to m, which frees them when this function returns.
    if (OledService_RegisterFont(b->id, name, m.bytes, m.size) != 0)
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": failed to register font \"%s\"", b->path, member);
}

// Keeps a page for later instead of registering it. Its points are resolved once InstallMembers is
// done and the map of logic names is complete.
void StashPage(unzFile zip, Bundle *b, json_t *files, const char *member, json_t *stash)
{
    Member m;
    if (ReadListed(zip, b->path, files, member, ".oled", &m) != 0)
        return;
    json_t *page = ParseMember(b->path, member, m);
    if (!page)
        return;
    const char *id = json_string_value(json_object_get(page, "id"));
    if (!id || !*id)
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": page \"%s\" missing required id", b->path, member);
    else if (json_array_append(stash, page) != 0)
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": failed to stash page \"%s\" for deferred registration", b->path,
                   member);
    // json_array_append took its own reference, so this drops just the local one and a stashed
    // page lives on in the stash.
    jansson_free(page);
}

// Registers one logic application and notes it in two places: its id in the bundle's logicIds, for
// unregistering later, and its file name in logicMap, for resolving page points.
void InstallLogic(unzFile zip, Bundle *b, json_t *files, const char *member, json_t *logicMap)
{
    Member m;
    if (ReadListed(zip, b->path, files, member, ".logic", &m) != 0)
        return;
    json_t *doc = ParseMember(b->path, member, m);
    if (!doc)
        return;
    char asset[256];
    const bool hasAsset = Bundles_AssetNameFromPath(member, asset, sizeof asset);
    const char *id = json_string_value(json_object_get(doc, "id"));
    const char *name = json_string_value(json_object_get(doc, "name"));
    // The file name stands in for a missing name: "logic/pump.logic" without one is registered as
    // "pump". The pointer may lead into doc or into asset, and both last until the registration is
    // done.
    if (!name || !*name)
        name = hasAsset ? asset : nullptr;
    if (!id || !*id) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": logic \"%s\" missing required id", b->path, member);
    } else if (!name) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": logic \"%s\" has empty name and unusable filename", b->path, member);
    } else if (LogicsService_RegisterLogic(id, name, doc) != 0) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": failed to register \"%s\"", b->path, member);
    } else {
        // id points into doc, which is released below, so the list gets a copy of its own.
        char *copy = strdup_(id);
        if (!copy || LinkedList_AddLast(&b->logicIds, copy) != 0)
            WAllocator_Free(copy);
        // The first logic in archive order keeps a file name. If "a/pump.logic" and "b/pump.logic"
        // are both present, both are registered, but the points that start with "pump." go to the
        // one from a.
        if (hasAsset && !json_object_get(logicMap, asset))
            json_object_set_new(logicMap, asset, json_string(id));
    }
    jansson_free(doc);
}

// A page's points named by a logic application's file name become the
// application's id; points named by a device id stay.
void ResolvePoints(const Bundle *b, json_t *page, json_t *logicMap)
{
    // A page without an elements array passes through unchanged, because the loop then finds
    // nothing to walk.
    json_t *elements = json_object_get(page, "elements");
    size_t i;
    json_t *element;
    json_array_foreach(elements, i, element) {
        const char *point = json_string_value(json_object_get(element, "point"));
        if (!point || !*point)
            continue;
        const char *dot = std::strchr(point, '.');
        const size_t deviceLength = dot ? (size_t)(dot - point) : std::strlen(point);
        // A uuid has 36 characters, so a longer prefix cannot be one and would not fit the buffer
        // with its NUL. For "pump.speed" the prefix is "pump", which is no uuid, so the search
        // below takes over.
        if (deviceLength < 37) {
            char device[37];
            std::memcpy(device, point, deviceLength);
            device[deviceLength] = 0;
            if (uuid_Validate(device))
                continue;
        }
        const size_t length = std::strlen(point);
        const char *best = nullptr;
        size_t bestLength = 0;
        const char *key;
        json_t *value;
        json_object_foreach(logicMap, key, value) {
            const size_t k = std::strlen(key);
            // The longest matching name wins, because file names may contain dots themselves. With
            // the keys "pump" and "pump.v2", the point "pump.v2.speed" matches both, and the
            // second wins by 7 characters to 4. At least one character must follow the dot, so a
            // bare "pump." matches nothing.
            if (length > k + 1 && (!best || k > bestLength) && std::strncmp(point, key, k) == 0 && point[k] == '.') {
                best = json_string_value(value);
                bestLength = k;
            }
        }
        if (!best) {
            BUNDLE_LOG(VLOG_WRN,
                       "bundle %s: .oled point '%s' — no .logic named matching its prefix in this bundle; value will "
                       "render placeholder",
                       b->id, point);
            continue;
        }
        // The id, a dot, what follows the matched name and its dot, and the NUL. For "pump.speed"
        // and an id of 36 characters that is 36 + 1 + 5 + 1 = 43.
        const size_t n = std::strlen(best) + 1 + (length - bestLength - 1) + 1;
        char *text = (char *)WAllocator_Alloc(n);
        if (!text) {
            BUNDLE_LOG(VLOG_ERR, "bundle %s: OOM resolving .oled point '%s'", b->id, point);
            continue;
        }
        std::snprintf(text, n, "%s.%s", best, point + bestLength + 1);
        // json_string makes its own copy, so the buffer can go at once. Replacing the value
        // releases the old string that point refers to, so point must not be read after this line.
        json_object_set_new(element, "point", json_string(text));
        WAllocator_Free(text);
    }
}

// The current member's path, NUL-terminated. A path longer than the
// buffer is no member the unit takes (logged when bundlePath is given).
constexpr size_t kNameMax = 1024;
bool MemberName(unzFile zip, char (&member)[kNameMax], const char *bundlePath)
{
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    // The first call fetched just the length. A path of 1023 bytes still fits with its NUL; one of
    // 1024 is refused whole, since a cut path could lose its ending or match another entry of the
    // manifest.
    if (info.size_filename >= kNameMax) {
        if (bundlePath)
            BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": a member path of %u bytes is too long, skipped", bundlePath,
                       (unsigned)info.size_filename);
        return false;
    }
    if (unzGetCurrentFileInfo64(zip, &info, member, kNameMax, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    // minizip leaves the NUL to the caller when a name fills the buffer, so it is set here in any
    // case.
    member[info.size_filename] = 0;
    return true;
}

// A member that the bundle may carry, by the end of its path: its kind
// (".font", ".oled", ".logic"), or none.
const char *KindOf(const char *member)
{
    // Matches without regard to case and returns one of these three literals, so the result needs
    // no freeing and its second character tells the kinds apart.
    for (const char *kind : {".font", ".oled", ".logic"})
        if (Bundles_EndsWithCI(member, kind))
            return kind;
    return nullptr;
}

// Before anything is registered: every listed member of a kind the bundle
// installs must read whole and match its signed hash. 0; -17 one does not
// (logged).
int CheckListed(unzFile zip, const char *path, json_t *files)
{
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        char member[kNameMax];
        // Passing no bundle path keeps this pass silent about overlong paths; InstallMembers walks
        // the same members and logs them once.
        if (!MemberName(zip, member, nullptr))
            continue;
        const size_t n = std::strlen(member);
        // An entry ending in a slash is a folder and has no content to check.
        if (n == 0 || member[n - 1] == '/' || !KindOf(member))
            continue;
        const char *expected = Bundles_LookupManifestHash(files, member);
        // An unlisted member does not stop the bundle: it is left out later, when ReadListed logs
        // it.
        if (!expected)
            continue;
        char got[65];
        // Each member checked here is inflated a second time when it is installed. The extra pass
        // is what allows a bundle to be refused as a whole, before any part of it has been
        // registered.
        const int h = HashCurrent(zip, Bundles_MemberBound(member), got);
        if (h == -3)
            continue;  // skipped when installing, with its line
        if (h != 0) {
            BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": \"%s\" is damaged; nothing of the bundle is installed", path,
                       member);
            return -17;
        }
        if (strcasecmp(got, expected) != 0) {
            BUNDLE_LOG(VLOG_ERR,
                       "bundle \"%s\": sha256 mismatch for \"%s\" (expected %s, got %s); nothing of the bundle is "
                       "installed",
                       path, member, expected, got);
            return -17;
        }
    }
    return 0;
}

// Every member in archive order, by its ending.
void InstallMembers(unzFile zip, Bundle *b, json_t *files, json_t *logicMap, json_t *stash)
{
    // A member that fails is logged and passed over, and the walk goes on; nothing is reported
    // back to the caller.
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        char member[kNameMax];
        if (!MemberName(zip, member, b->path))
            continue;
        const size_t n = std::strlen(member);
        if (n == 0 || member[n - 1] == '/')
            continue;
        const char *kind = KindOf(member);
        if (!kind)
            continue;
        // The letter after the dot picks the installer: f for ".font", o for ".oled", and what is
        // left is ".logic". A new kind in KindOf would land in the last branch unless it gets a
        // test of its own.
        if (kind[1] == 'f')
            InstallFont(zip, b, files, member);
        else if (kind[1] == 'o')
            StashPage(zip, b, files, member, stash);
        else
            InstallLogic(zip, b, files, member, logicMap);
    }
}

// The key, manifest and signature checks of an opened bundle. 0 with the
// parsed manifest; else its code (logged).
int CheckSigned(unzFile zip, const char *path, const ComPublicKey *master, json_t **manifest)
{
    // Holders for the three fixed members; their bytes are freed on every way out of this
    // function.
    Member key, text, signature;
    // One row per fixed member: its name, its size limit, where it goes and the code to return
    // without it.
    struct Fixed {
        const char *name;
        uint32_t max;
        Member *into;
        int missing;
    };
    const Fixed fixed[] = {{"publickey.cpk", Bundles_KEY_MAX, &key, -3},
                           {"manifest.json", Bundles_MANIFEST_MAX, &text, -4},
                           {"signature.bin", Bundles_SIGNATURE_MAX, &signature, -5}};
    for (const Fixed &f : fixed) {
        const int r = ReadNamed(zip, f.name, f.max, f.into);
        if (r == -2)
            return -13;
        if (r == -1)
            BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": %s is damaged or larger than %u bytes", path, f.name,
                       (unsigned)f.max);
        if (r != 0) {
            BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": missing %s", path, f.name);
            return f.missing;
        }
    }
    ComPublicKey publisher;
    if (ComPublicKey_Initialize(&publisher, nullptr, 0) < 0) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": ComPublicKey_Initialize failed", path);
        return -6;
    }
    // The checks form a chain: the master key vouches for the publisher key, the publisher key for
    // the manifest, and the manifest's hashes for the members. The first failure sets the code,
    // and the later tests are then not run. The key's kind is tested ahead of its signature, so a
    // device, owner or share key is refused even if the master key signed it.
    int result = 0;
    uint32_t used = key.size;
    const int parsed = ComPublicKey_FromBytes(&publisher, key.bytes, &used);
    if (parsed < 0) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": ComPublicKey_FromBytes failed: %i", path, parsed);
        result = -7;
    } else if (publisher.keyType == OwnerTrustKeyType_Device || publisher.keyType == OwnerTrustKeyType_Owner ||
               publisher.keyType == OwnerTrustKeyType_Share) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": publisher key is a %s key, which publishes no bundles", path,
                   publisher.keyType == OwnerTrustKeyType_Device  ? "device"
                   : publisher.keyType == OwnerTrustKeyType_Owner ? "owner"
                                                                  : "share recipient's");
        result = -18;
    } else if (!publisher.isSigned) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": publisher key is not signed by the VeskSystem master key", path);
        result = -8;
    } else if (ComPublicKey_Verify(&publisher, master->key) != 0 || !publisher.verified) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": publisher key failed verification against VeskSystem master key", path);
        result = -9;
    } else if (ComKey_VerifySignature(publisher.key, text.bytes, text.size, signature.bytes, signature.size) != 0) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": manifest.json signature verification failed", path);
        result = -10;
    }
    // The key is done with once the manifest's signature has been tested, and this one call serves
    // success and failure alike.
    ComPublicKey_Dispose(&publisher);
    if (result != 0)
        return result;
    // The manifest is parsed only now, after its signature held, so no field of an unsigned text
    // is ever looked at.
    json_error_t error;
    *manifest = json_loadb((const char *)text.bytes, text.size, 0, &error);
    if (!*manifest) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": manifest.json parse failed at line %i: %s", path, error.line, error.text);
        return -11;
    }
    if (!json_is_array(json_object_get(*manifest, "files"))) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": manifest.json missing files[]", path);
        // Bundles_ProcessFile releases the manifest on its way out, so the pointer is cleared
        // after the free to keep it from being released twice.
        jansson_free(*manifest);
        *manifest = nullptr;
        return -12;
    }
    return 0;
}

// Installs every "*.bundle" file of the folder, in listing order.
void ScanFolder(const ComPublicKey *master)
{
    FolderListing listing;
    if (Folder_Open(&listing, Bundles_FOLDER) != 0) {
        BUNDLE_LOG(VLOG_ERR, "tinydir_open failed for \"%s\"", Bundles_FOLDER);
        Folder_Close(&listing);
        return;
    }
    // A bundle that is refused does not hold up the next one. When two files carry the same id,
    // the one listed first is installed and the other gets -15.
    for (; Folder_HasNext(&listing); Folder_Next(&listing)) {
        FolderItem item;
        // (An entry whose path or name does not fit the item is skipped.)
        if (Folder_ReadItem(&listing, &item) != 0 || item.isDirectory || !Bundles_EndsWithCI(item.name, ".bundle"))
            continue;
        (void)Bundles_ProcessFile(item.path, master, nullptr);
    }
    Folder_Close(&listing);
}

// The manager, made bare (nothing installed) when there is none yet.
Bundles *Manager()
{
    // Bundles_ProcessFile calls this too, so a bundle can be installed before Bundles_Initialize
    // has run.
    if (!g_Bundles) {
        g_Bundles = (Bundles *)WAllocator_Alloc(sizeof(Bundles));
        if (!g_Bundles)
            return nullptr;
        std::memset(g_Bundles, 0, sizeof *g_Bundles);
        LinkedList_Initialize(&g_Bundles->bundles);
    }
    return g_Bundles;
}

// Notes which factory bundle was seeded, and at which version. Bundles_SeedFactoryDefault reads
// this first, so a seeded bundle whose file was deleted later is not put back until a newer
// version comes along.
int WriteMarker(const char *uuidText, const char *version)
{
    json_t *marker = json_pack("{ssss}", "uuid", uuidText, "version", version);
    char *text = marker ? json_dumps(marker, JSON_INDENT(2)) : nullptr;
    jansson_free(marker);
    if (!text)
        return -1;
    const int r = File_WriteAtomicTmp(Bundles_FACTORY_MARKER, text, (int)std::strlen(text));
    // The text was allocated by jansson and goes back through the matching function, not through
    // WAllocator_Free.
    jansson_free_dump(text);
    return r;
}

}  // namespace

// ---- installing -------------------------------------------------------------------------

int Bundles_ProcessFile(const char *path, const ComPublicKey *master, Bundle **out)
{
    // Cleared first, so that the caller finds null after any failure, including the early returns.
    if (out)
        *out = nullptr;
    // Without a master key nothing can be verified, so the archive is not even opened.
    if (!master || !master->key)
        return -1;
    unzFile zip = OpenZip(path);
    if (!zip) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": mz_zip_reader_init_file failed", path);
        return -2;
    }
    if (!AddsUp(zip, path)) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": the archive's entries do not add up", path);
        unzClose(zip);
        return -2;
    }
    json_t *logicMap = json_object();
    json_t *stash = json_array();
    json_t *manifest = nullptr;
    Bundle *b = nullptr;
    // From here on, each step runs only while result is 0. This leads all outcomes to the one
    // cleanup at the end.
    int result = logicMap && stash ? CheckSigned(zip, path, master, &manifest) : -13;
    if (result == 0 && !(b = MakeBundle(manifest, path)))
        result = -13;
    if (result == 0 && !*b->id) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": manifest missing required uuid", path);
        result = -14;
    }
    if (result == 0 && !uuid_Validate(b->id)) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": manifest uuid is not a uuid", path);
        result = -16;
    }
    if (result == 0) {
        // Ids are kept in lower case because Bundles_FindByID compares them exactly. Without this,
        // the same uuid in capitals would pass the duplicate test below and be installed twice.
        for (char *c = b->id; *c; c++)
            *c = (char)std::tolower((unsigned char)*c);
    }
    // An installed bundle is not updated in place: the old one has to be taken out before a new
    // version with the same id can go in.
    if (result == 0 && Bundles_FindByID(b->id)) {
        BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": id %s already installed", path, b->id);
        result = -15;
    }
    if (result == 0)
        result = CheckListed(zip, path, json_object_get(manifest, "files"));
    // Made sure of before anything is registered, because the bundle must have a list to go into
    // once its parts are live.
    if (result == 0 && !Manager())
        result = -13;
    if (result == 0) {
        InstallMembers(zip, b, json_object_get(manifest, "files"), logicMap, stash);
        size_t i;
        json_t *page;
        // By now the archive has been walked, so logicMap also holds the logics that came after
        // the pages. A page that fails to register is logged and the bundle stays installed
        // without it.
        json_array_foreach(stash, i, page) {
            ResolvePoints(b, page, logicMap);
            if (OledService_RegisterPage(b->id, page) != 0)
                BUNDLE_LOG(VLOG_ERR, "bundle \"%s\": failed to register deferred page #%zu", path, i);
        }
        // On success the list owns b. On failure the parts just registered are taken back and b is
        // freed with them, so b must be null before the FreeBundle call below.
        if (LinkedList_AddLast(&g_Bundles->bundles, b) != 0) {
            Bundles_UnregisterLogicsAndRemove(b);
            b = nullptr;
            result = -13;
        }
    }
    if (result != 0) {
        FreeBundle(b);
        b = nullptr;
    }
    // The caller gets a borrowed pointer: the bundle stays owned by the manager's list.
    if (out)
        *out = b;
    jansson_free(manifest);
    jansson_free(logicMap);
    jansson_free(stash);
    unzClose(zip);
    return result;
}

// Returns 0 when the archive was put into the bundles folder, 1 when the same or a newer version
// was already dealt with, and a negative code on failure. It only places the file; checking and
// installing are left to Bundles_ProcessFile.
int Bundles_SeedFactoryDefault(const uint8_t *bytes, uint32_t size)
{
    if (!bytes || size == 0)
        return -1;
    for (const char *folder : {Bundles_FOLDER, Bundles_STAGING}) {
        if (!Folder_Exists(folder) && Folder_Create(folder) != 0) {
            BUNDLE_LOG(VLOG_ERR, "factory default: cannot create \"%s\"", folder);
            return folder == Bundles_FOLDER ? -2 : -3;
        }
    }
    const char *staged = Bundles_FACTORY_STAGED;
    FILE *f = nullptr;
    if (File_OpenScratch(&f, staged) != 0) {
        BUNDLE_LOG(VLOG_ERR, "factory default: cannot open \"%s\" for writing", staged);
        return -4;
    }
    uint32_t written = 0;
    while (written < size) {
        // Written in pieces of at most 512 bytes: 1300 bytes go out as 512, 512 and 276.
        const uint32_t piece = size - written < 512 ? size - written : 512;
        if (File_WriteAll(f, bytes + written, piece) != (int)piece)
            break;
        written += piece;
    }
    const bool synced = written == size && File_SyncHandle(f) == 0;
    // The close stands first in the test so that it happens even after a failed write, and before
    // the file is removed. A close that fails counts as a failed write, since data may be lost at
    // that point.
    if (File_Close(f) != 0 || !synced) {
        BUNDLE_LOG(VLOG_ERR, "factory default: wrote %i of %u bytes to \"%s\"", (int)written, (unsigned)size, staged);
        (void)File_Remove(staged);
        return -5;
    }
    // These sizes are the limits Bundles_PeekManifestIdentity writes up to; smaller buffers would
    // be overrun.
    char id[64], version[32];
    const int peek = Bundles_PeekManifestIdentity(staged, id, version);
    if (peek != 0) {
        // Gathers the first bytes of the file and of the source for the log. If they differ, the
        // volume altered the data; if they agree, the source was no readable bundle to begin with.
        uint8_t head[4] = {0, 0, 0, 0};
        int got = 0;
        FILE *g = nullptr;
        if (File_Open(&g, staged, "rb") == 0) {
            got = (int)fread(head, 1, sizeof head, g);
            File_Close(g);
        }
        uint8_t blob[4] = {0, 0, 0, 0};
        std::memcpy(blob, bytes, size < 4 ? size : 4);
        BUNDLE_LOG(VLOG_ERR,
                   "factory default: no readable manifest (peek=%i). Staged file starts %02X %02X %02X %02X (%i bytes "
                   "read), embedded blob starts %02X %02X %02X %02X, wrote %i of %u. A zip must start 50 4B 03 04.",
                   peek, head[0], head[1], head[2], head[3], got, blob[0], blob[1], blob[2], blob[3], (int)written,
                   (unsigned)size);
        (void)File_Remove(staged);
        return -6;
    }
    // The id becomes a file name below, so only a uuid, which can hold no slash or dots, may go
    // further.
    if (!uuid_Validate(id)) {
        BUNDLE_LOG(VLOG_ERR, "factory default: manifest uuid \"%s\" is not a uuid", id);
        (void)File_Remove(staged);
        return -8;
    }
    // In lower case, the same bundle gets the same file name and the same marker text, however its
    // manifest spells the uuid.
    for (char *c = id; *c; c++)
        *c = (char)std::tolower((unsigned char)*c);
    json_t *marker = jansson_load_file(Bundles_FACTORY_MARKER, 0, nullptr);
    // Same bundle at the same or a newer version. With 1.2.0 in the marker and 1.10.0 offered, the
    // comparison gives -1 and the seed goes ahead.
    const bool seeded = marker && std::strcmp(jansson_readString(marker, "uuid"), id) == 0 &&
                        Bundles_CompareVersions(jansson_readString(marker, "version"), version) >= 0;
    jansson_free(marker);
    if (seeded) {
        (void)File_Remove(staged);
        return 1;
    }
    char target[128];
    std::snprintf(target, sizeof target, "%s/%s.bundle", Bundles_FOLDER, id);
    char installedId[64], installed[32];
    // The marker is missing or older, but the folder already has this bundle at the same version
    // or above. The file is kept, and the marker takes the installed version, so that the next run
    // stops at the marker.
    if (SizeOf(target) > 0 && Bundles_PeekManifestIdentity(target, installedId, installed) == 0 &&
        Bundles_CompareVersions(installed, version) >= 0) {
        (void)File_Remove(staged);
        if (WriteMarker(id, installed) != 0)
            BUNDLE_LOG(VLOG_WRN, "factory default: could not write \"%s\" — the seed will run again next boot",
                       Bundles_FACTORY_MARKER);
        return 1;
    }
    // The staged copy replaces the installed one in one rename: a cut leaves
    // the one or the other, never neither.
    if (File_Rename(staged, target) != 0) {
        BUNDLE_LOG(VLOG_ERR, "factory default: File_Move(\"%s\" -> \"%s\") failed", staged, target);
        (void)File_Remove(staged);
        return -7;
    }
    // Done ahead of the marker, so that the marker does not vouch for a rename that has yet to
    // reach the volume.
    File_SyncParentDirectory(Folder_GetFullPath(target));
    // A failure here is no error: the next run finds the target at the same version, writes the
    // marker there and returns 1.
    if (WriteMarker(id, version) != 0)
        BUNDLE_LOG(VLOG_WRN, "factory default: could not write \"%s\" — the seed will run again next boot",
                   Bundles_FACTORY_MARKER);
    return 0;
}

// ---- life cycle ----------------------------------------------------------------------

int Bundles_Initialize(void)
{
    // An existing manager counts as initialized, even one made by Bundles_ProcessFile: the folder
    // is then not scanned and no session is started. Call this first if both are wanted.
    if (g_Bundles)
        return 1;
    if (!Manager())
        return -1;

    uuid masterId;
    (void)ComPublicKey_GetMasterUUID(&masterId);
    ComPublicKey *master = nullptr;
    const int r = ComPublicKey_InitializePtr(masterId.text, 0, &master);
    // Without a valid master key the scan is left out, but the session is still started and the
    // result is still 0.
    if (r < 1 || !master || !ComPublicKey_IsValid(master)) {
        BUNDLE_LOG(VLOG_ERR, "Master public key (%s) unavailable (result=%i) — .bundle ingest disabled this boot",
                   masterId.text, r);
    } else {
        if (!Folder_Exists(Bundles_FOLDER) && Folder_Create(Bundles_FOLDER) != 0)
            BUNDLE_LOG(VLOG_ERR, "Failed to create bundles folder \"%s\"", Bundles_FOLDER);
        ScanFolder(master);
    }
    // The key serves the scan alone and is not kept, so a later call of Bundles_ProcessFile must
    // bring its own.
    ComPublicKey_DisposePtr(&master);

    ComValue name{};
    (void)ComValue_SetString(&name, Bundles_SESSION_NAME, 0);
    const int spawned = VeskCore_SpawnSession(&name, Bundles_SESSION_TYPE, &g_Bundles->session);
    if (spawned != 0 || !g_Bundles->session) {
        BUNDLE_LOG(VLOG_ERR, "VeskCore_SpawnSession(%s): %i", Bundles_SESSION_NAME, spawned);
        // Bundles work without the session, so this is no failure. The null tells Bundles_Dispose
        // that there is no session to take down.
        g_Bundles->session = nullptr;
    } else {
        wComSession_SetJSONHandler(g_Bundles->session, g_Bundles, Bundles_JSONMessageReceived);
    }
    return 0;
}

int Bundles_JSONMessageReceived(void *, ComMessage *message, json_t *, json_t **, uint64_t)
{
    // A message that did not arrive decrypted ends here, before its method or its sender's rights
    // are looked at.
    if (!ComMessage_ArrivedDecrypted(message))
        return -1;
    if (message->method.type != ComValue_Type_STRING)
        return 0;
    // Only a result of exactly 1 counts as authorized; any other value is answered with -403.
    if (OwnerTrust_AuthorizeMessage(message, 0) != 1)
        return -403;
    return 0;
}


void Bundles_Dispose(void)
{
    if (!g_Bundles)
        return;
    // The session goes first, because its handler was given g_Bundles as context and must not be
    // left with freed memory.
    if (g_Bundles->session)
        VeskCore_UnSpawnSession(g_Bundles->session);
    while (Bundle *b = (Bundle *)LinkedList_RemoveFirst(&g_Bundles->bundles))
        FreeBundle(b);
    LinkedList_Dispose(&g_Bundles->bundles);
    WAllocator_Free(g_Bundles);
    g_Bundles = nullptr;
}

// ---- queries and helpers -----------------------------------------------------------------

uint32_t Bundles_MemberBound(const char *path)
{
    // An ending not named here gives 0, and with that as its limit ReadCurrent refuses any member
    // that is not empty.
    if (Bundles_EndsWithCI(path, ".logic"))
        return Bundles_LOGIC_MAX;
    if (Bundles_EndsWithCI(path, ".oled"))
        return Bundles_PAGE_MAX;
    if (Bundles_EndsWithCI(path, ".font"))
        return Bundles_FONT_MAX;
    if (Bundles_EndsWithCI(path, ".svg"))
        return Bundles_ICON_MAX;
    return 0;
}

Bundle *Bundles_FindByID(const char *id)
{
    // The comparison is exact and stored ids are in lower case, so the caller must pass lower case
    // too. The result still belongs to the list.
    if (!g_Bundles || !id)
        return nullptr;
    for (LinkedListNode *n = g_Bundles->bundles.first; n; n = n->next) {
        auto *b = (Bundle *)n->item;
        if (std::strcmp(b->id, id) == 0)
            return b;
    }
    return nullptr;
}

// Takes a bundle out of the running system and frees it, so the pointer is dead afterwards. It
// also serves for a bundle that never got into the list, as when Bundles_ProcessFile fails to add
// it: the result of the list removal is ignored.
void Bundles_UnregisterLogicsAndRemove(Bundle *bundle)
{
    if (!bundle)
        return;
    (void)OledService_UnregisterBundle(bundle->id);
    for (LinkedListNode *n = bundle->logicIds.first; n; n = n->next)
        (void)LogicsService_UnregisterLogic((const char *)n->item);
    if (g_Bundles)
        (void)LinkedList_Remove(&g_Bundles->bundles, bundle);
    // Comes last, because the calls above still read the bundle's id and its logicIds.
    FreeBundle(bundle);
}

int Bundles_EndsWithCI(const char *text, const char *suffix)
{
    if (!text || !suffix)
        return 0;
    const size_t n = std::strlen(text), k = std::strlen(suffix);
    // The length test must come first: with a text shorter than the suffix, text + n - k would
    // point before its start.
    return n >= k && strcasecmp(text + n - k, suffix) == 0 ? 1 : 0;
}

int Bundles_AssetNameFromPath(const char *path, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = 0;
    if (!path)
        return 0;
    const char *slash = std::strrchr(path, '/');
    // "logic/pump.v2.logic" gives "pump.v2": just the last ending is cut off. ".font" and "fonts/"
    // leave nothing and return 0. A name too long for the buffer is shortened before its ending is
    // looked for.
    std::snprintf(buffer, size, "%s", slash ? slash + 1 : path);
    if (char *dot = std::strrchr(buffer, '.'))
        *dot = 0;
    return buffer[0] ? 1 : 0;
}

// Compares up to three numbers, not texts, so 1.10.0 is above 1.9.9. Parts that are missing or
// unreadable count as 0: "1.2" equals "1.2.0", and a null equals "0.0.0". What follows the third
// number is ignored, so "1.2.3-beta" equals "1.2.3".
int Bundles_CompareVersions(const char *a, const char *b)
{
    int x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
    if (a)
        (void)std::sscanf(a, "%d.%d.%d", &x[0], &x[1], &x[2]);
    if (b)
        (void)std::sscanf(b, "%d.%d.%d", &y[0], &y[1], &y[2]);
    for (int i = 0; i < 3; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// Reads what the manifest says of itself, without checking signature or hashes; that is left to
// Bundles_ProcessFile. uuidText must hold 64 bytes and version 32, and longer values are cut to
// fit. Either may be null when it is not wanted.
int Bundles_PeekManifestIdentity(const char *path, char *uuidText, char *version)
{
    if (!path)
        return -1;
    unzFile zip = OpenZip(path);
    if (!zip)
        return -2;
    Member text;
    const int r = ReadNamed(zip, "manifest.json", Bundles_MANIFEST_MAX, &text);
    // The text has its own memory, so the archive can be closed before the result is looked at,
    // and no return below has to do it.
    unzClose(zip);
    if (r != 0)
        return -3;
    json_t *manifest = json_loadb((const char *)text.bytes, text.size, 0, nullptr);
    if (!manifest)
        return -4;
    const char *id = jansson_readString(manifest, "uuid");
    int result = -5;
    if (*id) {
        if (uuidText)
            std::snprintf(uuidText, 64, "%s", id);
        if (version)
            std::snprintf(version, 32, "%s", jansson_readString(manifest, "version"));
        result = 0;
    }
    jansson_free(manifest);
    return result;
}

// The path must match exactly, including case, and the first entry with it decides, even if it has
// no sha256. The result points into files, so it is valid only as long as that document is.
const char *Bundles_LookupManifestHash(json_t *files, const char *memberPath)
{
    if (!memberPath)
        return nullptr;
    size_t i;
    json_t *file;
    json_array_foreach(files, i, file) {
        const char *p = json_string_value(json_object_get(file, "path"));
        if (p && std::strcmp(p, memberPath) == 0)
            return json_string_value(json_object_get(file, "sha256"));
    }
    return nullptr;
}

// The buffer must hold 65 bytes: 64 hex digits and the NUL.
void Bundles_Sha256Hex(const uint8_t *bytes, size_t length, char *buffer)
{
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    sha256_hash_update(&ctx, bytes, length);
    uint8_t digest[32];
    sha256_hash_final(&ctx, digest);
    std::snprintf(buffer, 65, "%s", hex_toString(digest, sizeof digest));
}
