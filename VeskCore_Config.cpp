// VeskCore_Config: loading, repairing, migrating and writing "config.json".
//
// The load and the write are the only places that touch the four files; the
// setters build a changed copy, write it, and put the previous document back
// when the write fails, so the core never holds settings that the caller was
// told were not kept.

#include "VeskCore_Config.h"

#include "VeskCore.h"

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const s_Tag = VeskCore_Tag;

const char kConfigPath[] = "config.json";
const char kTmpPath[] = "config.json.tmp";
const char kBakPath[] = "config.json.bak";
const char kCorruptPath[] = "config.json.corrupt";

// Set by a load that found a stored file it could not read: the defaults then
// live in memory only, and nothing may replace the stored file this boot.
bool s_StoreLocked = false;
// Set while "config.json" holds a damaged document that could not be set
// aside: the next write replaces it instead of demoting it over the backup.
bool s_PrimaryDamaged = false;

// No configuration comes near this size; a larger file is not read.
constexpr off_t kConfigFileMax = 256 * 1024;

#define CONFIG_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// Replaces the core's document by one the caller already holds a reference
// to (the reference passes to the core).
void AdoptDocument(json_t *document)
{
    json_t *old = g_VeskCore.config;
    g_VeskCore.config = document;
    jansson_free(old);
}

// The previous "config.json" is moved aside only when it is a regular file: a
// folder in its place is not a document, and a link (dangling or not) is not
// the unit's copy; moving either would turn ".bak" into one and lose the good
// backup. A link is replaced by the new file.
bool IsStoredFile(const char *path)
{
    struct stat st;
    if (lstat(Folder_GetFullPath(path), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        CONFIG_LOG(VLOG_WRN, "\"%s\" is a link — it is replaced and not kept as the backup", path);
    return S_ISREG(st.st_mode);
}

json_t *SoftwareDefault(void)
{
    return json_pack("{s:i s:s}", "version", (int)VeskCore_SOFTWARE_VERSION, "channel", "stable");
}

// Writes the document through the scratch copy and the backup.
int Persist(json_t *document)
{
    FILE *f = nullptr;
    // Made anew: a stale copy (or a link) at the scratch name is replaced.
    if (File_OpenScratch(&f, kTmpPath) != 0) {
        int err = errno;
        CONFIG_LOG(VLOG_ERR,
                   "Could not open \"%s\" for writing: %s — settings will not persist. Is the volume "
                   "mounted?",
                   kTmpPath, strerror(err));
        return -2;
    }
    bool failed = false;
    int r = File_Step(FileStep_Write, kTmpPath) == 0 ? json_dumpf(document, f, JSON_INDENT(1)) : -1;
    if (r != 0) {
        CONFIG_LOG(VLOG_ERR, "Could not serialize the config to \"%s\" (%i)", kTmpPath, r);
        failed = true;
    } else if (fflush(f) != 0 || ferror(f)) {
        int err = errno;
        CONFIG_LOG(VLOG_ERR, "fflush(\"%s\") failed: %s", kTmpPath, strerror(err));
        failed = true;
    } else if (File_SyncHandle(f) != 0) {
        int err = errno;
        CONFIG_LOG(VLOG_ERR, "fsync(\"%s\") failed: %s", kTmpPath, strerror(err));
        failed = true;
    }
    if (fclose(f) != 0)
        failed = true;
    if (failed) {
        CONFIG_LOG(VLOG_ERR, "Settings will not persist; the stored config is untouched");
        File_Remove(kTmpPath);
        return -2;
    }

    // A damaged config.json is no backup: it is replaced, and the backup
    // that the load may have recovered from stays.
    if (IsStoredFile(kConfigPath) && !s_PrimaryDamaged) {
        File_Remove(kBakPath);
        if (File_Rename(kConfigPath, kBakPath) != 0) {
            CONFIG_LOG(VLOG_ERR, "Could not demote \"%s\" — settings will not persist", kConfigPath);
            File_Remove(kTmpPath);
            return -2;
        }
    }
    if (File_Rename(kTmpPath, kConfigPath) != 0) {
        // The complete scratch copy stays: the next load takes it.
        CONFIG_LOG(VLOG_ERR, "Could not promote \"%s\" — recovery picks it up on the next boot",
                   kTmpPath);
        return -2;
    }
    // The renames are durable only once the folder itself is synced.
    File_SyncParentDirectory(Folder_GetFullPath(kConfigPath));
    s_PrimaryDamaged = false;
    return 0;
}

// Sets a damaged "config.json" aside as "config.json.corrupt" (replacing an
// older one). Returns true when it was moved.
bool SetAsideDamaged(void)
{
    File_Remove(kCorruptPath);
    if (File_Rename(kConfigPath, kCorruptPath) == 0)
        return true;
    s_PrimaryDamaged = true;
    return false;
}

// What each setting must be, and what takes the place of a value of another
// type. A value read from a damaged or hand-edited file never reaches the
// unit's identity (the device id's number) or its other settings.
enum class Want { Integer, Text, Object, ObjectOrNull, Number, Index };

struct Setting {
    const char *path;      // slash path from the document's top
    Want want;
    json_t *(*fallback)(void);  // none: the member is removed
};

const Setting kSettings[] = {
    {"version", Want::Integer, [] { return json_integer(1); }},
    {"index", Want::Index, nullptr},
    {"name", Want::Text, [] { return json_string("QTR05"); }},
    {"location", Want::ObjectOrNull, [] { return json_null(); }},
    {"location/lat", Want::Number, nullptr},
    {"location/lon", Want::Number, nullptr},
    {"area", Want::Integer, [] { return json_integer(4); }},
    {"software", Want::Object, nullptr},
    {"software/version", Want::Integer, [] { return json_integer((json_int_t)VeskCore_SOFTWARE_VERSION); }},
    {"software/channel", Want::Text, [] { return json_string("stable"); }},
    {"timezone", Want::Object, nullptr},
    {"timezone/TZ", Want::Text, nullptr},
    {"timezone/region", Want::Text, nullptr},
};

bool Fits(const json_t *value, Want want)
{
    switch (want) {
    case Want::Integer: return json_is_integer(value);
    case Want::Text: return json_is_string(value);
    case Want::Object: return json_is_object(value);
    case Want::ObjectOrNull: return json_is_object(value) || json_is_null(value);
    case Want::Number: return json_is_number(value);
    case Want::Index:
        return json_is_integer(value) && json_integer_value(value) >= 0 && json_integer_value(value) <= 0xFFFF;
    }
    return false;
}

// Replaces every value of the wrong type by its default (or removes it, so
// that its reader's default applies), with a warning naming the key.
// Returns true when the document changed.
bool ReplaceWrongTypes(json_t *doc)
{
    bool changed = false;
    for (const Setting &setting : kSettings) {
        const char *slash = strchr(setting.path, '/');
        json_t *parent = doc;
        const char *key = setting.path;
        if (slash) {
            std::string top(setting.path, (size_t)(slash - setting.path));
            parent = json_object_get(doc, top.c_str());
            key = slash + 1;
            if (!json_is_object(parent))
                continue;
        }
        json_t *value = json_object_get(parent, key);
        if (!value || Fits(value, setting.want))
            continue;
        CONFIG_LOG(VLOG_WRN, "Warning! \"%s\" in config.json is not a value of its kind — using its default",
                   setting.path);
        if (setting.fallback)
            json_object_set_new(parent, key, setting.fallback());
        else
            json_object_del(parent, key);
        changed = true;
    }
    return changed;
}

// The core's document, loaded first when there is none.
json_t *CoreDocument(void)
{
    if (!g_VeskCore.config)
        VeskCore_LoadConfig();
    return g_VeskCore.config;
}

// Brings the document into the form this program reads, and takes the core's
// device number, network id and log level from it. Returns true when the
// document changed.
bool ApplyDocument(json_t *doc)
{
    VeskCore &core = g_VeskCore;
    bool changed = ReplaceWrongTypes(doc);

    // The index is the device id's number, so it comes before the id check.
    core.deviceId.number = (uint16_t)JSON_getInt(doc, "index", 0, nullptr);
    char deviceText[37];
    snprintf(deviceText, sizeof deviceText, "%s", ComID_ToString(&core.deviceId));
    if (strcmp(JSON_getString(doc, "id", "", nullptr), deviceText) != 0) {
        CONFIG_LOG(VLOG_WRN, "Warning! Device ID in config.json does not match the current device ID!");
        json_object_set_new(doc, "id", json_string(deviceText));
        changed = true;
    }

    int parsed = ComValue_Parse(JSON_getString(doc, "network", nullptr, nullptr), &core.networkId);
    if (parsed <= 0)
        CONFIG_LOG(VLOG_WRN, "Warning! Not a valid network id! (%i)", parsed);

    if (json_object_del(doc, "mail") == 0)
        changed = true;
    if (json_object_get(doc, "firmware")) {
        json_object_set_new(doc, "software", SoftwareDefault());
        json_object_del(doc, "firmware");
        changed = true;
    } else if (!json_object_get(doc, "software")) {
        json_object_set_new(doc, "software", SoftwareDefault());
        changed = true;
    }

    int level = VLOG_WRN;
    json_t *log = json_object_get(doc, "log");
    int named = -1;
    if (json_is_object(log))
        named = VLog_LevelFromString(json_string_value(json_object_get(log, "level")), &level);
    if (named != 0 || level >= VLOG_OFF) {
        level = VLOG_WRN;
        json_object_set_new(doc, "log", json_pack("{s:s}", "level", VLog_LevelString(VLOG_WRN)));
        changed = true;
    }
    int floor = VLog_GetCompileLevel();
    VLog_SetGlobalLevel(level > floor ? level : floor);
    return changed;
}

}  // namespace

// ---- files ------------------------------------------------------------------

int VeskCore_LoadConfigFile(const char *path, json_t **out)
{
    if (out)
        *out = nullptr;
    if (!path || !out)
        return -3;
    FILE *f = nullptr;
    errno = 0;
    if (File_Open(&f, path, "r") != 0) {
        int err = errno ? errno : EINVAL;
        if (err == ENOENT)
            return 1;
        CONFIG_LOG(VLOG_ERR, "Could not open \"%s\": %s — NOT treating it as absent", path,
                   strerror(err));
        return -2;
    }
    // A folder opens for reading but gives no bytes; it is not a damaged
    // document to be set aside.
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        st.st_size = 0;
    else if (S_ISDIR(st.st_mode)) {
        fclose(f);
        CONFIG_LOG(VLOG_ERR, "Could not open \"%s\": %s — NOT treating it as absent", path,
                   strerror(EISDIR));
        return -2;
    }
    if (st.st_size > kConfigFileMax) {
        fclose(f);
        CONFIG_LOG(VLOG_ERR, "\"%s\" exists but does not parse: %lld bytes, more than any config holds (line %i)",
                   path, (long long)st.st_size, 0);
        return -1;
    }
    json_error_t error;
    json_t *doc = json_loadf(f, 0, &error);
    fclose(f);
    if (doc && !json_is_object(doc)) {
        jansson_free(doc);
        doc = nullptr;
        snprintf(error.text, sizeof error.text, "not a JSON object");
        error.line = 1;
    }
    if (!doc) {
        CONFIG_LOG(VLOG_ERR, "\"%s\" exists but does not parse: %s (line %i)", path, error.text,
                   error.line);
        return -1;
    }
    *out = doc;
    return 0;
}

json_t *VeskCore_DefaultConfig(void)
{
    VeskCore &core = g_VeskCore;
    if (core.networkId.type != ComValue_Type_UUID) {
        uuid fresh;
        char text[48];
        if (uuid_Generate(&fresh) == 0) {
            snprintf(text, sizeof text, "UUID(%s)", fresh.text);
            ComValue_Parse(text, &core.networkId);
        }
    }
    char deviceText[37];
    snprintf(deviceText, sizeof deviceText, "%s", ComID_ToString(&core.deviceId));
    char networkText[64];
    snprintf(networkText, sizeof networkText, "%s", ComValue_ToString(&core.networkId));
    return json_pack("{ s:i s:s s:s s:s s:o s:i }", "version", 1, "id", deviceText, "network",
                     networkText, "name", "QTR05", "location", json_null(), "area", 4);
}

// ---- loading and reading ----------------------------------------------------

int VeskCore_LoadConfig(void)
{
    AdoptDocument(nullptr);
    s_StoreLocked = false;
    s_PrimaryDamaged = false;

    json_t *doc = nullptr;
    int primary = VeskCore_LoadConfigFile(kConfigPath, &doc);
    int scratch = 1;
    int backup = 1;
    if (!doc)
        scratch = VeskCore_LoadConfigFile(kTmpPath, &doc);
    if (!doc)
        backup = VeskCore_LoadConfigFile(kBakPath, &doc);

    bool writable = true;
    bool changed = false;
    if (doc && primary == 0) {
        // Left by a write that did not get to its rename; config.json is newer.
        File_Remove(kTmpPath);
    } else if (doc && primary == -2) {
        // config.json is there but could not be read this time: it may well
        // hold the newest settings, so nothing replaces or demotes it.
        CONFIG_LOG(VLOG_ERR,
                   "Recovered the config from a fallback copy (primary was unreadable) — running on it this "
                   "boot, stored config left untouched");
        writable = false;
        s_StoreLocked = true;
    } else if (doc) {
        CONFIG_LOG(VLOG_ERR,
                   "Recovered the config from a fallback copy (primary was %s) — rewriting the primary",
                   primary == 1 ? "missing" : "damaged");
        // The damaged file keeps a name of its own, and the backup stays.
        if (primary == -1 && SetAsideDamaged())
            CONFIG_LOG(VLOG_WRN, "Kept the damaged config as \"%s\"", kCorruptPath);
        if (scratch == 0) {
            // The scratch copy is the only copy of the newest settings: it
            // takes the name by a rename, never by being written again.
            if (File_Rename(kTmpPath, kConfigPath) == 0) {
                File_SyncParentDirectory(Folder_GetFullPath(kConfigPath));
                s_PrimaryDamaged = false;
            } else {
                CONFIG_LOG(VLOG_ERR, "Could not promote \"%s\" — running on it this boot", kTmpPath);
                writable = false;
                s_StoreLocked = true;
            }
        } else {
            changed = true;
        }
    } else if (primary == -2 || backup == -2) {
        CONFIG_LOG(VLOG_ERR,
                   "Config unreadable this boot — running on RAM defaults, stored config left untouched");
        writable = false;
        s_StoreLocked = true;
    } else if (primary == -1) {
        if (SetAsideDamaged())
            CONFIG_LOG(VLOG_ERR,
                       "Config damaged with no usable backup — preserved as \"%s\", regenerating (NEW "
                       "network id)",
                       kCorruptPath);
        else
            CONFIG_LOG(VLOG_ERR,
                       "Config damaged with no usable backup, quarantine rename failed — regenerating (NEW "
                       "network id)");
    }

    if (doc) {
        AdoptDocument(doc);
    } else if (writable) {
        // Makes the default document (with a new network id) and stores it.
        VeskCore_WriteConfig(nullptr);
    } else {
        AdoptDocument(VeskCore_DefaultConfig());
    }
    if (!g_VeskCore.config)
        return -1;

    changed |= ApplyDocument(g_VeskCore.config);
    if (changed && writable)
        VeskCore_WriteConfig(nullptr);
    return 0;
}

int VeskCore_ReadConfig(json_t **out)
{
    json_t *doc = CoreDocument();
    if (out)
        *out = doc ? json_incref(doc) : nullptr;
    return 0;
}

// ---- writing ----------------------------------------------------------------

int VeskCore_WriteConfig(json_t *document)
{
    if (document) {
        if (!json_is_object(document))
            return -1;
        AdoptDocument(json_incref(document));
    } else if (!g_VeskCore.config) {
        // The lock belongs to the in-memory defaults of a load; once the core
        // has let go of its document it no longer applies.
        s_StoreLocked = false;
        AdoptDocument(VeskCore_DefaultConfig());
        if (!g_VeskCore.config)
            return -1;
    }
    if (s_StoreLocked) {
        CONFIG_LOG(VLOG_ERR, "Settings will not persist; the stored config is untouched");
        return -2;
    }
    return Persist(g_VeskCore.config);
}

int VeskCore_UpdateConfig(json_t *patch)
{
    if (!patch || !json_is_object(patch))
        return -1;
    json_t *current = CoreDocument();
    if (!current)
        return -1;
    json_t *copy = json_deep_copy(current);
    if (!copy)
        return -3;
    if (jansson_update(patch, copy) != 0) {
        jansson_free(copy);
        return -3;
    }
    int r = VeskCore_WriteConfig(copy);
    jansson_free(copy);
    return r;
}

// ---- settings with their own operations -------------------------------------

int VeskCore_SetLogLevel(int level)
{
    if (level < VLog_GetCompileLevel() || level > VLOG_FTL)
        return -1;
    json_t *current = CoreDocument();
    json_t *copy = current ? json_deep_copy(current) : nullptr;
    if (!copy)
        return -3;
    if (json_object_set_new(copy, "log", json_pack("{s:s}", "level", VLog_LevelString(level))) != 0) {
        jansson_free(copy);
        return -3;
    }
    json_t *previous = json_incref(current);
    int r = VeskCore_WriteConfig(copy);
    jansson_free(copy);
    if (r != 0) {
        CONFIG_LOG(VLOG_WRN, "Log level not persisted (%i) — keeping the current level", r);
        AdoptDocument(previous);
        return r;
    }
    jansson_free(previous);
    VLog_SetGlobalLevel(level);
    return 0;
}

int VeskCore_SetNetworkId(const void *id)
{
    if (!id || uuid_IsEmpty(id))
        return -1;
    char text[48];
    char hex[37];
    uuid_ToString(id, hex);
    snprintf(text, sizeof text, "UUID(%s)", hex);
    ComValue network;
    ComValue_Clear(&network);
    if (ComValue_Parse(text, &network) <= 0)
        return -1;

    json_t *current = CoreDocument();
    json_t *copy = current ? json_deep_copy(current) : nullptr;
    if (!copy)
        return -3;
    if (json_object_set_new(copy, "network", json_string(text)) != 0) {
        jansson_free(copy);
        return -3;
    }
    json_t *previous = json_incref(current);
    int r = VeskCore_WriteConfig(copy);
    jansson_free(copy);
    if (r != 0) {
        CONFIG_LOG(VLOG_WRN, "Network change not persisted (%i) — keeping the current network", r);
        AdoptDocument(previous);
        return r;
    }
    jansson_free(previous);
    g_VeskCore.networkId = network;
    return 0;
}
