// SensorCurve: curve files, the registry of loaded curves and the lookup.

#include "Libs/Hardware/SensorCurve.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns raw sensor readings into physical values by interpolating in tables parsed from JSON
// files. A lookup by name first searches the array of loaded curves, then the names that failed,
// and reads the file only when neither has it. A new curve fills the slot just past the count and
// becomes visible when the count rises. Loading and installing share one parser, so both apply the
// same checks. Callers keep pointers into the fixed array, so slots are not moved and a
// reinstalled curve is rewritten in its own slot.
const char s_Tag[] = "SensorCurve";
const char s_Folder[] = "sensors";
const char s_DefaultMeasurement[] = "Ohm";

#define CURVE_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// Entries below the count each own their readings block. The slot at the count may be written by a
// load, but no search sees it until the count is raised.
SensorCurve s_Curves[SensorCurve_MaxCurves];
int s_CurveCount = 0;
char s_Failed[SensorCurve_MaxFailed][SensorCurve_NameLength + 1];
int s_FailedCount = 0;

// "sensors/<name>.json"; the name is safe, so it fits.
void CurvePath(const char *name, char *path, size_t size)
{
    // The longest accepted name gives 8 + 24 + 5 characters plus the NUL, 38 bytes, so the
    // callers' 64-byte buffers do not cut it.
    snprintf(path, size, "%s/%s.json", s_Folder, name);
}

void CopyText(char *to, size_t size, const char *from)
{
    snprintf(to, size, "%s", from ? from : "");
}

void FreeCurve(SensorCurve *curve)
{
    WAllocator_Free(curve->values);
    // Zeroing also drops the freed pointer, so a lookup through a pointer still held to this slot
    // finds no readings and returns the raw value.
    memset(curve, 0, sizeof *curve);
}

void ClearFailed(void)
{
    // Resetting the count is enough, because the searches stop there and later failures overwrite
    // the old text.
    s_FailedCount = 0;
}

bool HasFailed(const char *name)
{
    for (int i = 0; i < s_FailedCount; i++) {
        if (strcmp(s_Failed[i], name) == 0)
            return true;
    }
    return false;
}

SensorCurve *FindLoaded(const char *name)
{
    for (int i = 0; i < s_CurveCount; i++) {
        if (strcmp(s_Curves[i].name, name) == 0)
            return &s_Curves[i];
    }
    return nullptr;
}

// Reads a curve object into *out (which owns its readings afterwards).
// Returns 0; -2 "start", "step" or "values" missing or of the wrong kind;
// -3 a count outside 2..65535; -4 out of memory.
int Parse(const char *name, const json_t *object, SensorCurve *out)
{
    // Overwrites the pointer without freeing it, so the caller must pass a record that owns no
    // readings. On every failure the pointer is still null and there is nothing to release.
    memset(out, 0, sizeof *out);
    const json_t *start = json_object_get(object, "start");
    const json_t *step = json_object_get(object, "step");
    const json_t *values = json_object_get(object, "values");
    if (!json_is_number(start) || !json_is_number(step) || !json_is_array(values)) {
        CURVE_LOG(VLOG_ERR, "SensorCurve: '%s' missing/invalid start/step/values", name);
        return -2;
    }
    size_t count = json_array_size(values);
    if (count < (size_t)SensorCurve_MinValues || count > (size_t)SensorCurve_MaxValues) {
        CURVE_LOG(VLOG_ERR, "SensorCurve: '%s' has invalid value count %zu", name, count);
        return -3;
    }
    out->values = (float *)WAllocator_Alloc(count * sizeof(float));
    if (!out->values)
        return -4;
    for (size_t i = 0; i < count; i++) {
        const json_t *v = json_array_get(values, i);
        // An element that is not a number becomes 0 and keeps its position, so the readings after
        // it still match their steps.
        out->values[i] = json_is_number(v) ? (float)json_number_value(v) : 0.0f;
    }
    // The cast loses nothing, as the count was limited to 65535 above.
    out->count = (uint16_t)count;
    out->start = (float)json_number_value(start);
    out->step = (float)json_number_value(step);
    CopyText(out->name, sizeof out->name, name);
    const json_t *measurement = json_object_get(object, "measurement");
    CopyText(out->measurement, sizeof out->measurement,
             json_is_string(measurement) ? json_string_value(measurement) : s_DefaultMeasurement);
    return 0;
}

// Loads "sensors/<name>.json". Returns 0; -1 the file does not read or parse
// (logged); the result of Parse.
int Load(const char *name, SensorCurve *out)
{
    char path[64];
    CurvePath(name, path, sizeof path);
    json_error_t error;
    json_t *object = jansson_load_file(path, 0, &error);
    if (!object) {
        CURVE_LOG(VLOG_WRN, "SensorCurve: load %s failed: %s", path, error.text);
        return -1;
    }
    int r = Parse(name, object, out);
    // The parser has copied the numbers and texts it needs, so the document can go whatever the
    // result.
    jansson_free(object);
    return r;
}

bool WriteCurveFile(const char *path, const json_t *curve)
{
    if (Folder_Create(s_Folder) < 0)
        return false;
    char *text = json_dumps(curve, JSON_INDENT(2));
    if (!text)
        return false;
    int r = File_WriteAtomic(path, text, (int)strlen(text));
    jansson_free_dump(text);
    return r == 0;
}

}  // namespace

int SensorCurve_IsSafeName(const char *name)
{
    if (!name || !*name || strlen(name) > (size_t)SensorCurve_NameLength)
        return 0;
    if (strchr(name, '/') || strchr(name, '\\'))
        return 0;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    return 1;
}

SensorCurve *SensorCurve_GetByName(const char *name)
{
    if (!SensorCurve_IsSafeName(name))
        return nullptr;
    if (SensorCurve *loaded = FindLoaded(name))
        return loaded;
    if (HasFailed(name))
        return nullptr;
    // Checked before the file is touched, so a name refused for lack of room does not join the
    // failed list.
    if (s_CurveCount >= SensorCurve_MaxCurves) {
        CURVE_LOG(VLOG_WRN, "SensorCurve: registry full (%d), cannot load '%s'", s_CurveCount, name);
        return nullptr;
    }
    SensorCurve *slot = &s_Curves[s_CurveCount];
    if (Load(name, slot) != 0) {
        // Once the list is full, further failing names are not remembered and their files are read
        // again on each request.
        if (s_FailedCount < SensorCurve_MaxFailed)
            CopyText(s_Failed[s_FailedCount++], sizeof s_Failed[0], name);
        return nullptr;
    }
    s_CurveCount++;
    return slot;
}

float SensorCurve_Lookup(const SensorCurve *curve, float reading)
{
    if (!curve || !curve->values || curve->count < SensorCurve_MinValues)
        return reading;
    const float *r = curve->values;
    const int n = curve->count;
    const double s = curve->start, d = curve->step;
    const double last = s + (n - 1) * d;
    // The two end readings decide whether the table falls or rises, and so which end each clamp
    // belongs to.
    if (r[0] > r[n - 1]) {
        if (reading >= r[0])
            return (float)s;
        if (reading <= r[n - 1])
            return (float)last;
    } else {
        if (reading <= r[0])
            return (float)s;
        if (reading >= r[n - 1])
            return (float)last;
    }
    // With start 0, step 10 and readings 100, 80, 50, a reading of 65 misses the pair 100 and 80
    // but lies between 80 and 50. The fraction is (65 - 80) / (50 - 80) = 0.5, so the result is 0
    // + 1 * 10 + 10 * 0.5 = 15.
    for (int i = 0; i < n - 1; i++) {
        float lo = r[i] < r[i + 1] ? r[i] : r[i + 1];
        float hi = r[i] < r[i + 1] ? r[i + 1] : r[i];
        if (!(reading >= lo && reading <= hi))
            continue;  // also for a reading that is not a number
        // Equal neighbours would divide zero by zero, so the fraction is set to 0.
        double f = r[i + 1] == r[i] ? 0.0 : ((double)reading - r[i]) / ((double)r[i + 1] - r[i]);
        return (float)(s + i * d + d * f);
    }
    // A number strictly between the end readings has an enclosing pair, so what arrives here is a
    // reading that is not a number.
    return (float)last;
}

json_t *SensorCurve_ListJSON(void)
{
    ClearFailed();
    json_t *list = json_array();
    if (!list || !Folder_Exists(s_Folder))
        return list;
    FolderListing listing;
    if (Folder_Open(&listing, s_Folder) == 0) {
        for (; Folder_HasNext(&listing); Folder_Next(&listing)) {
            FolderItem item;
            if (Folder_ReadItem(&listing, &item) != 0)
                continue;
            size_t length = strlen(item.name);
            // Six characters is the shortest name with something before ".json"; the test also
            // keeps the subtraction from going below zero.
            if (length < 6 || strcmp(item.name + length - 5, ".json") != 0)
                continue;
            char path[sizeof s_Folder + sizeof item.name + 1];
            snprintf(path, sizeof path, "%s/%s", s_Folder, item.name);
            json_error_t error;
            json_t *object = jansson_load_file(path, 0, &error);
            if (!object) {
                CURVE_LOG(VLOG_WRN, "SensorCurve: list skip %s: %s", path, error.text);
                continue;
            }
            char stem[SensorCurve_NameLength + 1];
            snprintf(stem, sizeof stem, "%.*s", (int)(length - 5), item.name);
            const json_t *display = json_object_get(object, "name");
            const json_t *measurement = json_object_get(object, "measurement");
            // The file's stem is given as "name" because lookups take that; the "name" inside the
            // file is only for display. The strings are copied into the new entry, so the document
            // can be freed afterwards.
            json_array_append_new(
                list, json_pack("{s:s, s:s, s:s}", "name", stem, "display",
                                json_is_string(display) ? json_string_value(display) : stem,
                                "measurement",
                                json_is_string(measurement) ? json_string_value(measurement)
                                                            : s_DefaultMeasurement));
            jansson_free(object);
        }
    }
    Folder_Close(&listing);
    return list;
}

int SensorCurve_Install(const char *name, const json_t *curve)
{
    if (!SensorCurve_IsSafeName(name)) {
        CURVE_LOG(VLOG_ERR, "SensorCurve_Install: unsafe name '%s'", name ? name : "(null)");
        return -1;
    }
    if (!json_is_object(curve)) {
        CURVE_LOG(VLOG_ERR, "SensorCurve_Install: '%s' curve is not an object", name);
        return -2;
    }
    SensorCurve parsed;
    // Parsing before writing keeps a refused curve from replacing the existing file.
    int r = Parse(name, curve, &parsed);
    if (r != 0) {
        CURVE_LOG(VLOG_ERR, "SensorCurve_Install: '%s' failed validation (%d)", name, r);
        return -3;
    }
    char path[64];
    CurvePath(name, path, sizeof path);
    if (!WriteCurveFile(path, curve)) {
        CURVE_LOG(VLOG_ERR, "SensorCurve_Install: write %s failed", path);
        FreeCurve(&parsed);
        return -4;
    }
    // Only after the write succeeds does the loaded curve change. The old readings are freed, then
    // the struct copy hands the new block to the slot, so it must not be freed through the local
    // record as well.
    if (SensorCurve *loaded = FindLoaded(name)) {
        FreeCurve(loaded);
        *loaded = parsed;
    } else {
        // A curve not yet in use is not registered here; the first request for it reads the new
        // file.
        FreeCurve(&parsed);
    }
    ClearFailed();
    return 0;
}

int SensorCurve_Delete(const char *name)
{
    if (!SensorCurve_IsSafeName(name)) {
        CURVE_LOG(VLOG_ERR, "SensorCurve_Delete: unsafe name '%s'", name ? name : "(null)");
        return -1;
    }
    char path[64];
    CurvePath(name, path, sizeof path);
    if (File_Remove(path) != 0) {
        CURVE_LOG(VLOG_WRN, "SensorCurve_Delete: remove %s failed", path);
        return -2;
    }
    ClearFailed();
    return 0;
}

void SensorCurve_Dispose(void)
{
    for (int i = 0; i < s_CurveCount; i++)
        FreeCurve(&s_Curves[i]);
    // Slots are filled again from the first one, so a pointer kept from before may later refer to
    // a different curve.
    s_CurveCount = 0;
    ClearFailed();
}

int SensorCurve_LoadedCount(void)
{
    return s_CurveCount;
}

int SensorCurve_FailedCount(void)
{
    return s_FailedCount;
}
