// JSON: path getters, deep merge, dotted paths and document files over jansson.
// Called from every module on the main loop; the path getters allocate
// nothing (each segment goes through g_StringBuffer).

#include "Libs/JSON/JSON.h"

#include "Libs/Folder.h"
#include "Libs/JSON/JSONNumber.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char g_jansson_EmptyString[1] = "";

namespace {

constexpr size_t kMaxSegment = sizeof(g_StringBuffer) - 1;
// Folder_GetFullPath cuts a longer path, which would then name another file.
constexpr size_t kMaxFilePath = 1023;

// The resolved form of a document path, or none when it has none.
const char *ResolveFilePath(const char *path)
{
    if (!path || strlen(path) > kMaxFilePath)
        return nullptr;
    return Folder_GetFullPath(path);
}

// Where a text lies inside g_StringBuffer: the number of its bytes up to the
// terminator (or up to the buffer's end when it has none there), or -1 when it
// does not start inside the buffer. Compared as addresses, since the text and
// the buffer are unrelated objects in general.
long ScratchSpan(const char *text)
{
    const uintptr_t start = (uintptr_t)g_StringBuffer;
    const uintptr_t end = start + sizeof(g_StringBuffer);
    const uintptr_t p = (uintptr_t)text;
    if (!text || p < start || p >= end)
        return -1;
    return (long)strnlen(text, (size_t)(end - p));
}

// The path lookup itself; path must not lie in g_StringBuffer.
json_t *Lookup(const json_t *current, const char *path)
{
    while (current) {
        // A flat key spelled like the whole remaining path wins.
        json_t *flat = json_object_get(current, path);
        if (flat)
            return flat;
        if (*path == '/')
            path++;
        const char *slash = strchr(path, '/');
        if (!slash)
            return json_object_get(current, path);
        const size_t length = (size_t)(slash - path);
        if (length == 0 || length > kMaxSegment)
            return nullptr;
        memcpy(g_StringBuffer, path, length);
        g_StringBuffer[length] = '\0';
        current = json_object_get(current, g_StringBuffer);
        path = slash + 1;
    }
    return nullptr;
}

// A path that lives in g_StringBuffer would have its segments copied over its
// own bytes (an overlapping copy); the lookup then runs on a copy of it.
json_t *LookupFromCopy(const json_t *value, const char *path, long span)
{
    char copy[sizeof(g_StringBuffer)];
    memcpy(copy, path, (size_t)span);
    copy[span < (long)sizeof(copy) ? span : (long)sizeof(copy) - 1] = '\0';
    return Lookup(value, copy);
}

json_t *Find(const json_t *value, const char *path)
{
    if (!value || !path)
        return nullptr;
    const long span = ScratchSpan(path);
    if (span >= 0)
        return LookupFromCopy(value, path, span);
    return Lookup(value, path);
}

// Reports the outcome through error when the caller gave a place for it.
void SetError(int32_t *error, int32_t code)
{
    if (error)
        *error = code;
}

// Looks the path up and sets error to -1 when nothing is there; the getter
// then decides whether the type is usable.
json_t *FindOrMiss(const json_t *value, const char *path, int32_t *error)
{
    json_t *found = Find(value, path);
    SetError(error, found ? 0 : -1);
    return found;
}

// JSON_getString for a default that lives in g_StringBuffer: the segment
// copies of the lookup overwrite it, so its bytes are saved first and put
// back when the default is what the caller gets. (A path in the buffer is
// copied by Find before the first segment is written, even when it shares
// bytes with the default.)
const char *GetStringKeepingDefault(const json_t *value, const char *path, const char *def,
                                    long span, int32_t *error)
{
    char saved[sizeof(g_StringBuffer)];
    const size_t room = sizeof(g_StringBuffer) - (size_t)(def - g_StringBuffer);
    const size_t count = (size_t)span < room ? (size_t)span + 1 : room;  // with its NUL
    memcpy(saved, def, count);
    json_t *found = FindOrMiss(value, path, error);
    if (found && json_is_string(found))
        return json_string_value(found);
    if (found)
        SetError(error, -2);
    memcpy(const_cast<char *>(def), saved, count);  // def points into g_StringBuffer
    return def;
}

// Deep merge; the recursion depth is that of the source document.
int Merge(json_t *source, json_t *destination)
{
    const char *key;
    json_t *value;
    json_object_foreach(source, key, value) {
        json_t *target = json_object_get(destination, key);
        if (json_is_object(value) && json_is_object(target)) {
            const int r = Merge(value, target);
            if (r != 0)
                return r;
            continue;
        }
        if (json_object_set(destination, key, value) != 0)
            return -2;
    }
    return 0;
}

// An array index as atoi reads it, kept within range for any text.
long long ReadIndex(const char *segment)
{
    return strtoll(segment, nullptr, 10);
}

void FillOpenError(json_error_t *error, const char *source, enum json_error_code code,
                   const char *text)
{
    if (!error)
        return;
    error->line = -1;
    error->column = -1;
    error->position = 0;
    // As jansson does: a source too long for its field keeps its end.
    const size_t length = source ? strlen(source) : 0;
    if (length < sizeof(error->source)) {
        snprintf(error->source, sizeof(error->source), "%s", source ? source : "");
    } else {
        const size_t keep = sizeof(error->source) - 4;
        memcpy(error->source, "...", 3);
        memcpy(error->source + 3, source + length - keep, keep);
        error->source[sizeof(error->source) - 1] = '\0';
    }
    const size_t textRoom = sizeof(error->text) - 1;
    const size_t textLength = text ? strnlen(text, textRoom - 1) : 0;
    if (textLength)
        memcpy(error->text, text, textLength);
    error->text[textLength] = '\0';
    error->text[sizeof(error->text) - 1] = (char)code;
}

}  // namespace

// ---- allocation hooks -------------------------------------------------------

void *Jansson_config_malloc(size_t size)
{
    return WAllocator_Alloc(size);
}

void Jansson_config_free(void *block)
{
    WAllocator_Free(block);
}

// ---- path getters -----------------------------------------------------------

json_t *JSON_getObject(const json_t *value, const char *path)
{
    return Find(value, path);
}

const char *JSON_getString(const json_t *value, const char *path, const char *def,
                           int32_t *error)
{
    const long span = ScratchSpan(def);
    if (span >= 0)
        return GetStringKeepingDefault(value, path, def, span, error);
    json_t *found = FindOrMiss(value, path, error);
    if (!found)
        return def;
    if (!json_is_string(found)) {
        SetError(error, -2);
        return def;
    }
    return json_string_value(found);
}

int32_t JSON_getInt(const json_t *value, const char *path, int32_t def, int32_t *error)
{
    json_t *found = FindOrMiss(value, path, error);
    if (!found)
        return def;
    if (json_is_integer(found))
        return (int32_t)(uint32_t)(uint64_t)json_integer_value(found);
    if (json_is_real(found))
        return (int32_t)(uint32_t)JSONNumber_TruncateReal(json_real_value(found));
    if (json_is_string(found))
        return JSONNumber_ParseLong32(json_string_value(found), nullptr);
    SetError(error, -2);
    return def;
}

uint8_t JSON_getUInt8(const json_t *value, const char *path, uint8_t def, int32_t *error)
{
    json_t *found = FindOrMiss(value, path, error);
    if (!found)
        return def;
    if (json_is_integer(found))
        return (uint8_t)(uint64_t)json_integer_value(found);
    SetError(error, -2);
    return def;
}

uint32_t JSON_getUInt32(const json_t *value, const char *path, uint32_t def, int32_t *error)
{
    json_t *found = FindOrMiss(value, path, error);
    if (!found)
        return def;
    if (json_is_integer(found))
        return (uint32_t)(uint64_t)json_integer_value(found);
    SetError(error, -2);
    return def;
}

uint64_t JSON_getUInt64(const json_t *value, const char *path, uint64_t def, int32_t *error)
{
    json_t *found = FindOrMiss(value, path, error);
    if (!found)
        return def;
    if (json_is_integer(found))
        return (uint64_t)json_integer_value(found);
    SetError(error, -2);
    return def;
}

double JSON_getDouble(const json_t *value, const char *path, double def, int32_t *error)
{
    json_t *found = FindOrMiss(value, path, error);
    if (!found)
        return def;
    if (json_is_real(found))
        return json_real_value(found);
    if (json_is_integer(found))
        return (double)json_integer_value(found);
    if (json_is_string(found))
        return atof(json_string_value(found));
    SetError(error, -2);
    return def;
}

int JSON_getBool(const json_t *value, const char *path, int def, int32_t *error)
{
    json_t *found = FindOrMiss(value, path, error);
    if (!found)
        return def;
    if (json_is_true(found))
        return 1;
    if (json_is_false(found))
        return 0;
    SetError(error, -2);
    return def;
}

json_t *JSON_getArray(const json_t *value, const char *path, json_t *def, int32_t *error)
{
    json_t *found = FindOrMiss(value, path, error);
    if (!found)
        return def;
    if (json_is_array(found))
        return found;
    SetError(error, -2);
    return def;
}

// ---- path getters without an error result -----------------------------------

const char *jansson_loadString(const json_t *value, const char *path, const char *def)
{
    return JSON_getString(value, path, def, nullptr);
}

int32_t jansson_loadInt(const json_t *value, const char *path, int32_t def)
{
    return JSON_getInt(value, path, def, nullptr);
}

uint32_t jansson_loadUInt(const json_t *value, const char *path, uint32_t def)
{
    return (uint32_t)JSON_getInt(value, path, (int32_t)def, nullptr);
}

int jansson_loadBool(const json_t *value, const char *path, int def)
{
    return JSON_getBool(value, path, def, nullptr);
}

json_t *jansson_loadArray(const json_t *value, const char *path, json_t *def)
{
    return JSON_getArray(value, path, def, nullptr);
}

json_t *jansson_loadObject(const json_t *value, const char *path, json_t *def)
{
    json_t *found = JSON_getObject(value, path);
    return found ? found : def;
}

float jansson_loadFloat(const json_t *value, const char *path, float def)
{
    return JSONNumber_ToFloat(JSON_getDouble(value, path, (double)def, nullptr));
}

// ---- merging and walking ----------------------------------------------------

int JSON_update(json_t *source, json_t *destination)
{
    if (!json_is_object(source) || !json_is_object(destination))
        return -1;
    return Merge(source, destination);
}

int jansson_update(json_t *source, json_t *destination)
{
    return JSON_update(source, destination);
}

json_t *jansson_getPath(const json_t *value, const char *path)
{
    if (!value || !path)
        return nullptr;
    json_t *current = const_cast<json_t *>(value);
    if (*path == '\0')
        return current;
    try {
        std::string segment;
        const char *p = path;
        for (;;) {
            const char *dot = strchr(p, '.');
            const size_t length = dot ? (size_t)(dot - p) : strlen(p);
            segment.assign(p, length);
            if (json_is_object(current)) {
                current = json_object_get(current, segment.c_str());
            } else if (json_is_array(current)) {
                const long long index = ReadIndex(segment.c_str());
                if (index < 0 || (unsigned long long)index >= json_array_size(current))
                    return nullptr;
                current = json_array_get(current, (size_t)index);
            } else {
                return nullptr;
            }
            if (!current)
                return nullptr;
            if (!dot)
                return current;
            p = dot + 1;
        }
    } catch (...) {
        return nullptr;
    }
}

// ---- values -----------------------------------------------------------------

json_t *jansson_parse(const char *text)
{
    if (!text)
        return nullptr;
    return json_loads(text, 0, nullptr);
}

void jansson_free(json_t *value)
{
    // json_decref ignores none and the static true, false and null.
    json_decref(value);
}

void jansson_free_dump(char *text)
{
    if (!text)
        return;
    json_malloc_t allocate = nullptr;
    json_free_t release = nullptr;
    json_get_alloc_funcs(&allocate, &release);
    if (release)
        release(text);
}

const char *jansson_readString(const json_t *object, const char *key)
{
    const char *text = js_getString(object, key);
    return text ? text : g_jansson_EmptyString;
}

const char *js_getString(const json_t *object, const char *key)
{
    if (!object || !key)
        return nullptr;
    return json_string_value(json_object_get(object, key));
}

// ---- files ------------------------------------------------------------------

int jansson_dump_file(const json_t *value, const char *path, size_t flags)
{
    // Opening with "w" empties the file; a value that cannot be dumped must
    // not cost the caller the old content. A dry run sizes the dump without
    // allocating and fails exactly where the real dump would.
    if (!value || !path || json_dumpb(value, nullptr, 0, flags) == 0)
        return -1;
    const char *resolved = ResolveFilePath(path);
    if (!resolved)
        return -1;
    FILE *file = fopen(resolved, "w");
    if (!file)
        return -1;
    const int result = json_dumpf(value, file, flags);
    if (fclose(file) != 0)
        return -2;
    return result == 0 ? 0 : -1;
}

json_t *jansson_load_file(const char *path, size_t flags, json_error_t *error)
{
    const char *resolved = ResolveFilePath(path);
    if (!resolved) {
        FillOpenError(error, "<unknown>", json_error_invalid_argument, "wrong arguments");
        return nullptr;
    }
    FILE *file = fopen(resolved, "rb");
    if (!file) {
        char text[JSON_ERROR_TEXT_LENGTH];
        snprintf(text, sizeof(text), "unable to open %s: %s", resolved, strerror(errno));
        FillOpenError(error, resolved, json_error_cannot_open_file, text);
        return nullptr;
    }
    json_t *loaded = json_loadf(file, flags, error);
    fclose(file);
    return loaded;
}
