// TimeSeriesMeta: the metadata document beside each series file.
//
// The uuid text names a file, and it may come from a remote request: only a
// text that is a uuid is taken, and in its canonical lower-case form, so the
// document always lies beside the series file of the same uuid and no text can
// lead the path out of the folder.

#include "Libs/TimeSeries/TimeSeriesMeta.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

const char s_Tag[] = "TimeSeriesMeta";

#define META_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// "TS/<uuid>.json" of a uuid text; false for a text that is not a uuid.
bool MetaPath(const char *text, std::string *path, std::string *canonical = nullptr)
{
    uuid id;
    // The null and empty tests come first because uuid_Parse and strlen both read the text. The
    // length test holds the accepted form to exactly 36 characters. The path is then built from
    // id.text rather than from the argument, so two spellings of one uuid reach the same document.
    if (!text || !*text || uuid_Parse(&id, text) != 0 || strlen(text) != 36)
        return false;
    *path = std::string(TimeSeries_Folder) + "/" + id.text + ".json";
    if (canonical)
        *canonical = id.text;
    return true;
}

bool Exists(const std::string &path)
{
    struct stat st;
    // Any failure of stat counts as missing, not just an absent file.
    return stat(Folder_GetFullPath(path.c_str()), &st) == 0;
}

// The stored object, or none when the file is missing, does not parse or
// holds no object.
json_t *Load(const std::string &path)
{
    // Recovery has to come before the existence test: a finished scratch copy whose document is
    // missing would otherwise be taken for no metadata, and its keys would be lost to the caller.
    File_RecoverTmp(path.c_str());
    if (!Exists(path))
        return nullptr;
    json_error_t error;
    json_t *doc = jansson_load_file(path.c_str(), 0, &error);
    if (!doc) {
        META_LOG(VLOG_ERR, "TimeSeriesMeta load(%s): %s", path.c_str(), error.text);
        return nullptr;
    }
    // Valid JSON of another kind, such as an array, is released and treated as no document,
    // without a log entry. Callers can therefore use the object functions on any result that is
    // not null.
    if (!json_is_object(doc)) {
        json_decref(doc);
        return nullptr;
    }
    return doc;
}

// The stored object or a new empty one; none only without memory.
json_t *LoadOrNew(const std::string &path)
{
    json_t *doc = Load(path);
    // The caller owns the reference in both cases and must release it with json_decref.
    return doc ? doc : json_object();
}

int DeleteFile(const std::string &path, const char *uuidText)
{
    if (!Exists(path))
        return 1;
    if (File_Remove(path.c_str()) != 0) {
        META_LOG(VLOG_ERR, "TimeSeriesMeta_Delete(%s): remove failed", uuidText);
        return -2;
    }
    // The removal is a change to the directory, so the directory is synced for it to survive a
    // power cut.
    File_SyncParentDirectory(Folder_GetFullPath(path.c_str()));
    return 0;
}

// Replaces the document; an object without keys deletes it instead.
int WriteObject(const std::string &path, const char *uuidText, json_t *doc)
{
    if (json_object_size(doc) == 0) {
        int r = DeleteFile(path, uuidText);
        // A file that is already absent is the state wanted here, so 1 becomes success.
        return r == 1 ? 0 : r;
    }
    if (Folder_Create(TimeSeries_Folder) < 0)
        return -2;
    char *text = json_dumps(doc, JSON_INDENT(4));
    if (!text)
        return -3;
    // The result is kept in r so that the dumped text can be freed once, before the branches
    // below. Of the failures only -6, the rename, gets its own code; the others all become -4.
    int r = File_WriteAtomicTmp(path.c_str(), text, (int)strlen(text));
    jansson_free_dump(text);
    if (r == -6) {
        META_LOG(VLOG_ERR, "TimeSeriesMeta_WriteObject(%s): rename failed", path.c_str());
        return -5;
    }
    if (r != 0) {
        META_LOG(VLOG_ERR, "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)",
                 path.c_str(), r);
        return -4;
    }
    return 0;
}

// Sets a text key, or removes it for an empty or missing text.
int PutText(json_t *doc, const char *key, const char *text)
{
    if (text && *text)
        return json_object_set_new(doc, key, json_string(text)) == 0 ? 0 : -3;
    json_object_del(doc, key);
    return 0;
}

// A WAllocator copy of a text.
char *Copy(const char *text)
{
    size_t n = strlen(text);
    char *copy = (char *)WAllocator_Alloc(n + 1);
    if (copy)
        memcpy(copy, text, n + 1);
    return copy;
}

// Removes one key; 1 when the document or the key is not there.
int ClearKey(const char *uuidText, const char *key)
{
    std::string path;
    if (!MetaPath(uuidText, &path))
        return -1;
    json_t *doc = Load(path);
    // json_object_get lends its result, so only doc is released. json_decref ignores null, which
    // lets one exit serve both a missing document and a missing key.
    if (!doc || !json_object_get(doc, key)) {
        json_decref(doc);
        return 1;
    }
    json_object_del(doc, key);
    // When the removed key was the last one, the object is now empty and WriteObject deletes the
    // file.
    int r = WriteObject(path, uuidText, doc);
    json_decref(doc);
    return r;
}

}  // namespace

// ---- name and description ---------------------------------------------------------

int TimeSeriesMeta_Set(const char *uuid, const char *name, const char *description)
{
    std::string path;
    if (!MetaPath(uuid, &path))
        return -1;
    json_t *doc = LoadOrNew(path);
    if (!doc)
        return -3;
    // Asked before the keys change, to tell two empty results apart. With no file and two empty
    // texts nothing is written and the result is 0; with a file that held only "name", clearing it
    // leaves 0 keys and WriteObject must still run to delete the file.
    bool hadFile = Exists(path);
    int r = PutText(doc, "name", name);
    if (r == 0)
        r = PutText(doc, "description", description);
    if (r == 0 && (hadFile || json_object_size(doc) > 0))
        r = WriteObject(path, uuid, doc);
    json_decref(doc);
    return r;
}

int TimeSeriesMeta_Get(const char *uuid, char **name, char **description)
{
    // Both outputs are cleared before anything can fail, so a caller may look at them whatever the
    // result.
    if (name)
        *name = nullptr;
    if (description)
        *description = nullptr;
    std::string path;
    if (!MetaPath(uuid, &path))
        return -1;
    File_RecoverTmp(path.c_str());
    if (!Exists(path))
        return 1;
    json_error_t error;
    // Loads directly instead of through Load, which gives null for a missing file and a broken one
    // alike; here they must stay apart as 1 and -2.
    json_t *doc = jansson_load_file(path.c_str(), 0, &error);
    if (!doc || !json_is_object(doc)) {
        META_LOG(VLOG_ERR, "TimeSeriesMeta_Get(%s): load failed: %s", uuid,
                 doc ? "not an object" : error.text);
        json_decref(doc);
        return -2;
    }
    int r = 0;
    // These texts belong to doc and are valid only until its json_decref, hence the copies. A
    // value that is not a string reads as null and counts as missing.
    const char *n = json_string_value(json_object_get(doc, "name"));
    const char *d = json_string_value(json_object_get(doc, "description"));
    if (name && n && !(*name = Copy(n)))
        r = -3;
    if (r == 0 && description && d && !(*description = Copy(d)))
        r = -3;
    // If the second copy fails, the first is taken back, so a failed call leaves the caller
    // nothing to free.
    if (r != 0 && name) {
        WAllocator_Free(*name);
        *name = nullptr;
    }
    json_decref(doc);
    return r;
}

int TimeSeriesMeta_Delete(const char *uuid)
{
    std::string path;
    if (!MetaPath(uuid, &path))
        return -1;
    return DeleteFile(path, uuid);
}

// ---- replay view --------------------------------------------------------------------

int TimeSeriesMeta_SetInsights(const char *uuid, double x, double y)
{
    std::string path;
    if (!MetaPath(uuid, &path))
        return -1;
    json_t *doc = LoadOrNew(path);
    // JSON has no NaN or infinity, so such a coordinate yields no object and the call ends with -3
    // before the file is touched.
    json_t *insights = json_pack("{s:f, s:f}", "x", x, "y", y);
    int r = doc && insights ? 0 : -3;
    if (r == 0) {
        r = json_object_set_new(doc, "insights", insights) == 0 ? 0 : -3;
        // The set call consumes the reference even when it fails. Clearing the pointer keeps the
        // json_decref below from releasing it twice, while an object never handed over, because
        // doc was null, is still freed there.
        insights = nullptr;
    }
    if (r == 0)
        r = WriteObject(path, uuid, doc);
    json_decref(insights);
    json_decref(doc);
    return r;
}

int TimeSeriesMeta_GetInsights(const char *uuid, double *x, double *y)
{
    if (x)
        *x = 0;
    if (y)
        *y = 0;
    std::string path;
    if (!MetaPath(uuid, &path))
        return -1;
    json_t *doc = Load(path);
    json_t *insights = doc ? json_object_get(doc, "insights") : nullptr;
    // One test covers a missing document, a missing key and a value of another type, since
    // json_is_object is false for null.
    if (!json_is_object(insights)) {
        json_decref(doc);
        return 1;
    }
    if (x)
        *x = json_number_value(json_object_get(insights, "x"));
    if (y)
        *y = json_number_value(json_object_get(insights, "y"));
    json_decref(doc);
    return 0;
}

int TimeSeriesMeta_ClearInsights(const char *uuid)
{
    return ClearKey(uuid, "insights");
}

int TimeSeriesMeta_SetVisual(const char *uuid, const char *visual)
{
    if (!visual || !*visual) {
        int r = TimeSeriesMeta_ClearVisual(uuid);
        // Clearing what is not there counts as success here, unlike in TimeSeriesMeta_ClearVisual;
        // other results, such as -1 for a bad uuid, pass through.
        return r == 1 ? 0 : r;
    }
    std::string path;
    if (!MetaPath(uuid, &path))
        return -1;
    json_t *doc = LoadOrNew(path);
    int r = doc ? PutText(doc, "visual", visual) : -3;
    if (r == 0)
        r = WriteObject(path, uuid, doc);
    json_decref(doc);
    return r;
}

int TimeSeriesMeta_GetVisual(const char *uuid, char **visual)
{
    if (!visual)
        return -1;
    *visual = nullptr;
    std::string path;
    if (!MetaPath(uuid, &path))
        return -1;
    json_t *doc = Load(path);
    const char *text = doc ? json_string_value(json_object_get(doc, "visual")) : nullptr;
    int r = 1;
    // The copy must be made before json_decref, because text points into the document.
    if (text && *text)
        r = (*visual = Copy(text)) ? 0 : -3;
    json_decref(doc);
    return r;
}

int TimeSeriesMeta_ClearVisual(const char *uuid)
{
    return ClearKey(uuid, "visual");
}

// ---- listing ------------------------------------------------------------------------

int TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateCallback callback, void *context)
{
    if (!callback)
        return -1;
    FolderListing listing;
    if (Folder_Open(&listing, TimeSeries_Folder) != 0) {
        Folder_Close(&listing);
        return -2;
    }
    // The advance sits in the loop header, so each continue below still moves on to the next item.
    for (; Folder_HasNext(&listing); Folder_Next(&listing)) {
        FolderItem item;
        if (Folder_ReadItem(&listing, &item) != 0 || item.isDirectory)
            continue;
        size_t n = strlen(item.name);
        // 36 characters of uuid and 5 of ".json" make 41. Testing the length first keeps item.name
        // + 36 inside the name, and it also leaves out scratch copies, whose ".json.tmp" names
        // have 45.
        if (n != 41 || strcmp(item.name + 36, ".json") != 0)
            continue;
        std::string id(item.name, 36);
        if (!Exists(std::string(TimeSeries_Folder) + "/" + id + ".ts"))
            continue;
        char *name = nullptr;
        char *description = nullptr;
        // A name that is not a uuid, or a document that does not read, is skipped without ending
        // the listing. The texts are freed right after the callback, so it must copy what it wants
        // to keep.
        if (TimeSeriesMeta_Get(id.c_str(), &name, &description) == 0)
            callback(id.c_str(), name, description, context);
        WAllocator_Free(name);
        WAllocator_Free(description);
    }
    Folder_Close(&listing);
    return 0;
}
