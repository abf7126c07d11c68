// ProcessStore: validation, revisions, tombstones and the bounded folder of
// process documents.

#include "Libs/VirtualDevice/ProcessStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

// Keeps process documents as JSON files, one per id, and lets revisions decide which write wins.
// Save and Delete check the request, have PrepareWrite report what is stored under the id, and
// stop with the stored revision when the request is not newer. A write that adds a file first
// passes MakeRoom, which gives up old tombstones to keep the folder within ProcessStore_MAX_FILES.
// A tombstone is a small document that keeps the revision of a deleted process, so that an older
// save cannot bring it back. Nothing is cached between calls: the folder is the only state, and it
// is read afresh each time.
const char s_Tag[] = "ProcessStore";

#define STORE_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

namespace fs = std::filesystem;

// The id becomes a file name unchanged, so callers pass only ids that ProcessStore_IsValidId
// accepted; these hold no '/' and no '.'. The path is handed as it is to the File_ functions,
// while std::filesystem calls need it through Folder_GetFullPath.
std::string DocumentPath(const char *id)
{
    return std::string(ProcessStore_FOLDER) + "/" + id + ".json";
}

// Nothing here writes under this name; PrepareWrite and ProcessStore_Initialize use it to find and
// remove what an interrupted save left.
std::string ScratchPath(const char *id)
{
    return std::string(ProcessStore_FOLDER) + "/" + id + ".tmp";
}

// A stored document: 1 to 8192 bytes of a JSON object, or none.
json_t *LoadDocument(const std::string &path)
{
    uint32_t size = 0;
    // The limit is one byte above the largest valid document, so a file of exactly
    // ProcessStore_MAX_BYTES still fits under it and the size test below refuses anything longer.
    char *text = (char *)File_ReadAllToHeap(path.c_str(), ProcessStore_MAX_BYTES + 1, &size);
    if (!text)
        return nullptr;
    json_t *doc = nullptr;
    if (size >= 1 && size <= ProcessStore_MAX_BYTES) {
        json_error_t error;
        doc = json_loadb(text, size, 0, &error);
        // Only an object is a document; an array that parses well is released here and reported as
        // none. The caller owns the reference that is returned.
        if (doc && !json_is_object(doc)) {
            json_decref(doc);
            doc = nullptr;
        }
    }
    WAllocator_Free(text);
    return doc;
}

bool IsTombstone(const json_t *doc)
{
    return json_is_true(json_object_get(doc, "deleted"));
}

// Gives 0 for a missing document or a "rev" that is no integer. Valid revisions start at 1, so a
// damaged file never blocks a newer write.
json_int_t StoredRev(const json_t *doc)
{
    json_t *rev = json_object_get(doc, "rev");
    return json_is_integer(rev) ? json_integer_value(rev) : 0;
}

bool IsStoreFileName(const std::string &name)
{
    // 36 characters of id and 5 of ".json" make 41. The length is tested first because compare and
    // substr at position 36 would throw on a shorter name.
    return name.size() == 41 && name.compare(36, 5, ".json") == 0 &&
           ProcessStore_IsValidId(name.substr(0, 36).c_str());
}

// The store files in folder order; false when the folder cannot be listed.
bool ListStoreFiles(std::vector<std::string> *ids)
{
    std::error_code ec;
    fs::directory_iterator it(Folder_GetFullPath(ProcessStore_FOLDER), ec);
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        // The type error is left unread: is_directory then gives false and the entry is judged by
        // its name alone.
        std::error_code typeError;
        if (it->is_directory(typeError))
            continue;
        std::string name = it->path().filename().string();
        if (IsStoreFileName(name))
            ids->push_back(name.substr(0, 36));
    }
    return true;
}

json_t *RevObject(json_int_t rev)
{
    return json_pack("{sI}", "rev", (json_int_t)rev);
}

json_t *FieldObject(const char *field)
{
    return json_pack("{ss}", "field", field);
}

// The length is counted in UTF-8 bytes, not characters: a name of 40 two-byte letters is 80 long
// and fails a limit of 64. A missing value (null) fails as well.
bool IsText(const json_t *v, size_t min, size_t max)
{
    if (!json_is_string(v))
        return false;
    size_t n = json_string_length(v);
    return n >= min && n <= max;
}

bool IsIntIn(const json_t *v, json_int_t min, json_int_t max)
{
    return json_is_integer(v) && json_integer_value(v) >= min && json_integer_value(v) <= max;
}

bool IsOneOf(const char *key, std::initializer_list<const char *> keys)
{
    for (const char *k : keys)
        if (std::strcmp(k, key) == 0)
            return true;
    return false;
}

// Builds the path reported to the sender, for example "blocks[3].row", or "blocks[3]" without a
// key.
std::string Indexed(const char *array, size_t index, const char *key = nullptr)
{
    std::string s = std::string(array) + "[" + std::to_string(index) + "]";
    if (key)
        s += std::string(".") + key;
    return s;
}

// The path of the first invalid field of a process document, or "" when it
// is valid (the id is checked before).
std::string FirstInvalidField(json_t *p)
{
    const char *key;
    json_t *value;
    // Keys are checked before values, so an extra key is reported ahead of a missing field.
    // "deleted" is not in the list, which keeps a save from storing a tombstone.
    json_object_foreach(p, key, value) {
        if (!IsOneOf(key, {"v", "id", "name", "rev", "controllers", "blocks", "connections"}))
            return key;
    }
    if (!IsIntIn(json_object_get(p, "v"), 1, 1))
        return "v";
    if (!IsText(json_object_get(p, "name"), 1, 64))
        return "name";
    if (!IsIntIn(json_object_get(p, "rev"), 1, 2147483647))
        return "rev";

    // An absent "controllers" is accepted, but a JSON null is not: it is a value that is no array.
    if (json_t *controllers = json_object_get(p, "controllers")) {
        if (!json_is_array(controllers) || json_array_size(controllers) > 64)
            return "controllers";
        for (size_t i = 0; i < json_array_size(controllers); i++)
            if (!IsText(json_array_get(controllers, i), 1, 36))
                return Indexed("controllers", i);
    }

    // Unlike "controllers" and "connections", "blocks" must be present, though it may be empty.
    json_t *blocks = json_object_get(p, "blocks");
    if (!json_is_array(blocks) || json_array_size(blocks) > 64)
        return "blocks";
    for (size_t i = 0; i < json_array_size(blocks); i++) {
        json_t *b = json_array_get(blocks, i);
        if (!json_is_object(b))
            return Indexed("blocks", i);
        const char *kind = json_string_value(json_object_get(b, "kind"));
        bool logic = kind && std::strcmp(kind, "logic") == 0;
        // The kind has to be settled first, as it decides which keys the block may hold: a "logic"
        // block with a "point" fails at "blocks[i].point".
        if (!kind || !(logic || std::strcmp(kind, "event") == 0 || std::strcmp(kind, "action") == 0))
            return Indexed("blocks", i, "kind");
        json_object_foreach(b, key, value) {
            bool allowed = logic ? IsOneOf(key, {"kind", "device", "step", "row"})
                                 : IsOneOf(key, {"kind", "point", "row"});
            if (!allowed)
                return Indexed("blocks", i, key);
        }
        if (logic) {
            if (!IsText(json_object_get(b, "device"), 1, 96))
                return Indexed("blocks", i, "device");
            if (!IsIntIn(json_object_get(b, "step"), 0, 63))
                return Indexed("blocks", i, "step");
        } else if (!IsText(json_object_get(b, "point"), 1, 96)) {
            return Indexed("blocks", i, "point");
        }
        if (!IsIntIn(json_object_get(b, "row"), 0, 4095))
            return Indexed("blocks", i, "row");
    }

    if (json_t *connections = json_object_get(p, "connections")) {
        if (!json_is_array(connections) || json_array_size(connections) > 128)
            return "connections";
        for (size_t i = 0; i < json_array_size(connections); i++) {
            json_t *c = json_array_get(connections, i);
            if (!json_is_object(c))
                return Indexed("connections", i);
            json_object_foreach(c, key, value) {
                if (!IsOneOf(key, {"src", "dst"}))
                    return Indexed("connections", i, key);
            }
            for (const char *k : {"src", "dst"})
                if (!IsText(json_object_get(c, k), 1, 96))
                    return Indexed("connections", i, k);
            // Compares with the connections already checked and reports the later one of a pair.
            // Both ends must match, so one "src" may lead to several "dst". With at most 128
            // connections this is at most 8128 comparisons.
            for (size_t j = 0; j < i; j++) {
                json_t *e = json_array_get(connections, j);
                if (json_equal(json_object_get(e, "src"), json_object_get(c, "src")) &&
                    json_equal(json_object_get(e, "dst"), json_object_get(c, "dst")))
                    return Indexed("connections", i);
            }
        }
    }
    return "";
}

// What is stored under an id before a write. When exists is true and rev is 0, the file is there
// but has no usable revision, so any valid revision replaces it.
struct Prepared {
    bool exists = false;
    json_int_t rev = 0;
};

// Clears a scratch file left by an interrupted write and notes what is stored.
Prepared PrepareWrite(const char *id)
{
    std::string scratch = ScratchPath(id);
    std::error_code ec;
    if (fs::exists(Folder_GetFullPath(scratch.c_str()), ec)) {
        STORE_LOG(VLOG_WRN, "Removing a stray %s", scratch.c_str());
        (void)File_Remove(scratch.c_str());
    }
    Prepared p;
    std::string path = DocumentPath(id);
    p.exists = fs::exists(Folder_GetFullPath(path.c_str()), ec);
    if (p.exists) {
        // The document may be none here; StoredRev then gives 0 and json_decref accepts null.
        json_t *doc = LoadDocument(path);
        p.rev = StoredRev(doc);
        json_decref(doc);
    }
    return p;
}

// Removes the oldest tombstones until a new file fits. 0; -5 full; -6 the
// folder cannot be listed.
int MakeRoom(void)
{
    std::vector<std::string> ids;
    if (!ListStoreFiles(&ids))
        return -6;
    // Tombstones and unreadable files count towards the limit too. One place must be free, so a
    // folder with exactly ProcessStore_MAX_FILES files has to lose one.
    if (ids.size() < ProcessStore_MAX_FILES)
        return 0;
    struct Tombstone {
        fs::file_time_type mtime;
        std::string id;
    };
    std::vector<Tombstone> tombstones;
    for (const std::string &id : ids) {
        if (tombstones.size() >= ProcessStore_MAX_FILES)
            break;
        std::string path = DocumentPath(id.c_str());
        json_t *doc = LoadDocument(path);
        // Only documents that can be read and are marked deleted may be given up; an unreadable
        // file stays, since it may have been a live process.
        bool tomb = doc && IsTombstone(doc);
        json_decref(doc);
        std::error_code ec;
        if (!tomb)
            continue;
        fs::file_time_type mtime = fs::last_write_time(Folder_GetFullPath(path.c_str()), ec);
        if (!ec)
            tombstones.push_back({mtime, id});
    }
    std::sort(tombstones.begin(), tombstones.end(), [](const Tombstone &a, const Tombstone &b) {
        // Equal times are ordered by id, so the choice does not depend on the folder order.
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.id < b.id;
    });
    size_t remaining = ids.size();
    for (const Tombstone &t : tombstones) {
        if (remaining < ProcessStore_MAX_FILES)
            break;
        // A tombstone that cannot be removed is not counted, and the loop goes on to the next
        // oldest. Once a tombstone is gone its revision is forgotten, and a save of that id is
        // accepted with any valid revision.
        if (File_Remove(DocumentPath(t.id.c_str()).c_str()) == 0)
            remaining--;
    }
    return remaining < ProcessStore_MAX_FILES ? 0 : -5;
}

int WriteDocument(const char *id, const std::string &text)
{
    std::string path = DocumentPath(id);
    int r = File_WriteAtomic(path.c_str(), text.data(), (int)text.size());
    if (r != 0) {
        STORE_LOG(VLOG_ERR, "Could not write %s: %i", path.c_str(), r);
        return -6;
    }
    return 0;
}

// The compact text of a document in its key order; false when it cannot be
// dumped.
bool DumpDocument(const json_t *doc, std::string *text)
{
    char *dump = json_dumps(doc, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (!dump)
        return false;
    *text = dump;
    // The dump belongs to jansson and is released its way, not with WAllocator_Free as the file
    // text in LoadDocument is.
    jansson_free_dump(dump);
    return true;
}

}  // namespace

// Accepts lower-case hexadecimal only, in groups of 8-4-4-4-12. An upper-case uuid is refused, so
// one id cannot appear under two spellings and thus two files.
int ProcessStore_IsValidId(const char *text)
{
    if (!text || std::strlen(text) != 36)
        return 0;
    for (int i = 0; i < 36; i++) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return 0;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return 0;
        }
    }
    return 1;
}

int ProcessStore_Initialize(void)
{
    (void)Folder_Create("virtual");
    if (Folder_Create(ProcessStore_FOLDER) < 0) {
        STORE_LOG(VLOG_ERR, "Failed to create folder: %s", ProcessStore_FOLDER);
        return -1;
    }
    // A scratch copy left by a cut before its rename is never taken: the
    // document it was to replace is still whole. It would otherwise stay
    // until that process is saved again.
    std::error_code ec;
    // The ids are collected first and the files removed afterwards, because it is unspecified
    // whether a running directory iterator notices changes to its folder.
    std::vector<std::string> scratch;
    for (fs::directory_iterator it(Folder_GetFullPath(ProcessStore_FOLDER), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == 40 && name.compare(36, 4, ".tmp") == 0 &&
            ProcessStore_IsValidId(name.substr(0, 36).c_str()))
            scratch.push_back(name.substr(0, 36));
    }
    for (const std::string &id : scratch) {
        const std::string path = ScratchPath(id.c_str());
        if (File_Remove(path.c_str()) == 0)
            STORE_LOG(VLOG_WRN, "Removed the scratch copy %s left by an interrupted save", path.c_str());
    }
    return 0;
}

// Tombstones are listed with "deleted" in place of "name", so the caller learns of deletions and
// their revisions. When the folder cannot be opened the list is empty and the result is still 0.
int ProcessStore_List(json_t *, json_t **out)
{
    *out = nullptr;
    json_t *list = json_array();
    std::vector<std::string> ids;
    (void)ListStoreFiles(&ids);
    for (const std::string &id : ids) {
        std::string path = DocumentPath(id.c_str());
        json_t *doc = LoadDocument(path);
        if (!doc) {
            STORE_LOG(VLOG_WRN, "processList: %s is unreadable, skipped", path.c_str());
            continue;
        }
        json_t *entry = json_pack("{sssI}", "id", id.c_str(), "rev", (json_int_t)StoredRev(doc));
        if (IsTombstone(doc))
            json_object_set_new(entry, "deleted", json_true());
        else
            json_object_set_new(entry, "name", json_string(jansson_readString(doc, "name")));
        json_array_append_new(list, entry);
        json_decref(doc);
    }
    *out = json_pack("{so}", "processes", list);
    return 0;
}

// A tombstone is returned like any other document with result 0; the caller has to look at
// "deleted". The caller owns the document in out.
int ProcessStore_Get(json_t *body, json_t **out)
{
    *out = nullptr;
    const char *id = json_string_value(json_object_get(body, "id"));
    if (!ProcessStore_IsValidId(id))
        return -1;
    json_t *doc = LoadDocument(DocumentPath(id));
    if (!doc)
        return -2;
    *out = doc;
    return 0;
}

// Returns 0 stored, 1 the stored revision is as new or newer, -1 bad id, -3 invalid field, -4 too
// large, -5 folder full, -6 folder or file error. out carries the revision for 0 and 1 and the
// field for -3.
int ProcessStore_Save(json_t *body, json_t **out)
{
    *out = nullptr;
    json_t *p = json_object_get(body, "process");
    if (!json_is_object(p)) {
        STORE_LOG(VLOG_WRN, "processSave %s: invalid field \"%s\"", "", "process");
        *out = FieldObject("process");
        return -3;
    }
    const char *id = json_string_value(json_object_get(p, "id"));
    if (!ProcessStore_IsValidId(id))
        return -1;
    std::string field = FirstInvalidField(p);
    if (!field.empty()) {
        STORE_LOG(VLOG_WRN, "processSave %s: invalid field \"%.47s\"", id, field.c_str());
        *out = FieldObject(field.c_str());
        return -3;
    }
    json_int_t rev = json_integer_value(json_object_get(p, "rev"));

    Prepared prepared = PrepareWrite(id);
    // An equal revision is refused too: with 5 stored, a save of 5 returns 1 and {"rev":5}, while
    // 6 goes on. A tombstone counts the same, so a process deleted at 7 returns only with 8 or
    // more.
    if (prepared.exists && prepared.rev >= rev) {
        *out = RevObject(prepared.rev);
        return 1;
    }
    std::string text;
    if (!DumpDocument(p, &text))
        return -6;
    // The compact text is measured, not the request as it was sent, because that is what
    // LoadDocument reads back under the same limit. The test comes before MakeRoom so that a
    // refused document costs no tombstone.
    if (text.size() > ProcessStore_MAX_BYTES)
        return -4;
    // Replacing a file adds none, so only a new id needs room.
    if (!prepared.exists)
        if (int r = MakeRoom(); r != 0)
            return r;
    if (int r = WriteDocument(id, text); r != 0)
        return r;
    *out = RevObject(rev);
    return 0;
}

int ProcessStore_Delete(json_t *body, json_t **out)
{
    *out = nullptr;
    const char *id = json_string_value(json_object_get(body, "id"));
    if (!ProcessStore_IsValidId(id))
        return -1;
    json_t *revValue = json_object_get(body, "rev");
    if (!IsIntIn(revValue, 1, 2147483647)) {
        *out = FieldObject("rev");
        return -3;
    }
    json_t *tombstone = json_object_get(body, "tombstone");
    // The choice must be explicit: a missing "tombstone" is an invalid field, not a false.
    if (!json_is_boolean(tombstone)) {
        *out = FieldObject("tombstone");
        return -3;
    }
    json_int_t rev = json_integer_value(revValue);

    Prepared prepared = PrepareWrite(id);
    // A delete needs a higher revision than the stored one, just as a save does: a process at 5 is
    // deleted with 6 or more.
    if (prepared.exists && prepared.rev >= rev) {
        *out = RevObject(prepared.rev);
        return 1;
    }
    if (json_is_true(tombstone)) {
        // An unknown id gets a tombstone as well, so a save with the same or a lower revision that
        // arrives later is refused.
        if (!prepared.exists)
            if (int r = MakeRoom(); r != 0)
                return r;
        json_t *doc = json_pack("{sisssIsb}", "v", 1, "id", id, "rev", (json_int_t)rev, "deleted", 1);
        std::string text;
        bool dumped = DumpDocument(doc, &text);
        json_decref(doc);
        if (!dumped)
            return -6;
        if (int r = WriteDocument(id, text); r != 0)
            return r;
    } else if (prepared.exists && File_Remove(DocumentPath(id).c_str()) != 0) {
        // Without a tombstone the file simply goes and no revision is remembered; an id that is
        // not stored skips the removal and counts as deleted.
        return -6;
    }
    *out = json_object();
    return 0;
}
