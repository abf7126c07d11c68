// Services: the service records, their configuration files and life cycle, the
// request gate of every service session and the registry g_Services with its
// own session. See Services.h.
#include "Libs/Services/Services.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTrust.h"

// Keeps a JSON settings file, a message session and a worker task for each service, and drives all
// of them from one registry. Registering a service loads or creates apps/<id>/config.json and
// opens its session; it starts nothing. The registry's own task compares each record's enabled
// flag with its running state once per pass and starts or stops the service to match. Requests on
// a service's session pass a gate, then read or merge its settings or go to its received callback,
// while the registry's session lists services and switches them. Services_InitializeGlobal has to
// succeed before Services_Register, and the registry owns each record it has listed.
Services *g_Services = nullptr;

namespace {

const char s_TagService[] = "Service";
const char s_TagServices[] = "Services";

// Used both for the pause between registry passes and for a service that reports no work, so a
// failed start or stop is tried again about a second later.
constexpr uint64_t s_IdleSleepMs = 1000;
// No service's settings come near this size; a larger file is not read.
constexpr off_t kConfigFileMax = 1024 * 1024;

#define SERVICE_LOG(level, tag, ...) VLOG(level, tag, __VA_ARGS__)

// The path is relative; callers turn it into a full one with Folder_GetFullPath. The folder part
// has to match the one Service_Initialize creates.
std::string ConfigPath(const Service *service)
{
    return std::string("apps/") + service->id.text + "/config.json";
}

// The target needs room for keep + 1 bytes. With keep 4, "Radio" becomes "Radi" plus the
// terminator; a null source gives the empty text.
void CopyCut(char *target, const char *source, size_t keep)
{
    if (!source)
        source = "";
    size_t n = strnlen(source, keep);
    memcpy(target, source, n);
    target[n] = '\0';
}

bool MethodIs(const ComMessage *message, const char *name)
{
    // The type is tested first because value.string is only meaningful for a STRING. The
    // comparison is exact, case included.
    return message->method.type == ComValue_Type_STRING &&
           strcmp(message->method.value.string, name) == 0;
}

json_t *DefaultConfig(uint8_t enabled)
{
    // Version 1 is the one version Service_LoadConfig accepts. The "o" format hands the new
    // object's reference over to the document, so it is not released here.
    return json_pack("{s:i, s:b, s:o}", "version", 1, "enabled", enabled ? 1 : 0, "app",
                     json_object());
}

// Merges patch into target: objects on both sides recurse, anything else
// replaces or adds the key. Returns 0, or -1 when a key could not be set.
int DeepMerge(json_t *target, json_t *patch)
{
    // Merging {"a":{"y":5},"b":null} into {"a":{"x":1,"y":2},"b":3} gives
    // {"a":{"x":1,"y":5},"b":null}: a null is stored and does not remove the key, and arrays are
    // replaced whole. A failure can leave target partly merged.
    const char *key;
    json_t *value;
    json_object_foreach(patch, key, value) {
        json_t *existing = json_object_get(target, key);
        if (json_is_object(existing) && json_is_object(value)) {
            if (DeepMerge(existing, value) != 0)
                return -1;
        } else if (json_object_set(target, key, value) != 0) {
            return -1;
        }
    }
    return 0;
}


}  // namespace

// ---- configuration file -------------------------------------------------------------------

int Service_ReadConfigFile(const char *path, json_t **out, char *why, size_t whySize)
{
    // Returns 0 with a document the caller must release, 1 when there is no file, -1 with the
    // reason in why, or -2 for missing arguments. Both outputs are cleared first, so they are
    // defined on every return.
    if (out)
        *out = nullptr;
    if (why && whySize)
        why[0] = '\0';
    if (!path || !out)
        return -2;
    auto reason = [&](const std::string &text) {
        if (why && whySize)
            snprintf(why, whySize, "%s", text.c_str());
        return -1;
    };
    struct stat st;
    // lstat looks at the link itself, so a link with a missing target is not mistaken for a first
    // start; it goes on to the open and is refused there. Errors other than ENOENT also go on, and
    // the open reports them.
    if (lstat(path, &st) != 0 && errno == ENOENT)
        return 1;
    // A non-zero File_Step counts as a failed open without making the call, and errno then
    // supplies the reason. The read below is guarded in the same way.
    int fd = File_Step(FileStep_Open, path) == 0 ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0)
        return reason(errno == ELOOP ? "a link stands in its place" : strerror(errno));
    std::string text, failure;
    // The check is made on the open descriptor, so it describes the very file that will be read
    // even if the path changes meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        failure = S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
    } else if (st.st_size > kConfigFileMax) {
        // A file of exactly 1048576 bytes is still read; one byte more ends here.
        failure = std::to_string((long long)st.st_size) + " bytes, more than any settings hold";
    } else {
        // The size is fixed at this point: bytes appended later are not read. An empty file skips
        // the loop and then fails in the parser, so it counts as unreadable, not as missing.
        text.resize((size_t)st.st_size);
        size_t got = 0;
        while (got < text.size()) {
            // A read may return less than was asked for. With 1000 bytes and a first read of 600,
            // the next one asks for 400 at offset 600.
            ssize_t n = File_Step(FileStep_Read, path) == 0 ? read(fd, text.data() + got, text.size() - got) : -1;
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the end came before the size measured above; without this case the loop
            // would never finish.
            if (n <= 0) {
                failure = n < 0 ? strerror(errno) : "the file shrank while it was read";
                break;
            }
            got += (size_t)n;
        }
    }
    // The failure is already held as text, so whatever close does to errno cannot change the
    // reported reason.
    close(fd);
    if (!failure.empty())
        return reason(failure);
    json_error_t error;
    // The length is passed along, so the text needs no terminator. With no flags set the parser
    // accepts an array as well as an object at the top, hence the extra check that follows.
    json_t *document = json_loadb(text.data(), text.size(), 0, &error);
    if (document && !json_is_object(document)) {
        // Borrows the parser's error text so that both kinds of bad document leave through the
        // same return.
        snprintf(error.text, sizeof error.text, "not a JSON object");
        json_decref(document);
        document = nullptr;
    }
    if (!document)
        return reason(error.text);
    *out = document;
    return 0;
}

int Service_LoadConfig(Service *service)
{
    // Returns 0 when everything was usable, 1 when only the enabled flag was not, -1 when nothing
    // could be loaded and -2 for a version other than 1. The old document goes first, so after a
    // negative result config is null, which Service_SaveConfig takes as a call for defaults.
    if (service->config) {
        json_decref(service->config);
        service->config = nullptr;
    }
    std::string path = Folder_GetFullPath(ConfigPath(service).c_str());
    // A save cut short before its rename leaves the whole document in the
    // scratch copy.
    File_RecoverTmp(path.c_str());
    json_t *document = nullptr;
    char why[256];
    const int read = Service_ReadConfigFile(path.c_str(), &document, why, sizeof why);
    if (read == 1) {
        // The first start of the service: its defaults are written next.
        SERVICE_LOG(VLOG_INF, s_TagService, "Service_LoadConfig(%s): No config.json yet, using the defaults",
                    service->id.text);
        return -1;
    }
    if (!document) {
        // Whatever stands there is kept for a look, and the service goes on
        // with its defaults instead of failing at every start.
        char aside[1100];
        // Moving the file away matters because Service_Initialize writes the defaults to this same
        // path right after this failure.
        if (File_SetAside(path.c_str(), ".bad", aside, sizeof aside) == 0)
            SERVICE_LOG(VLOG_ERR, s_TagService,
                        "Service_LoadConfig(%s): Failed to load config.json > %s — kept as \"%s\", using the defaults",
                        service->id.text, why, aside);
        else
            SERVICE_LOG(VLOG_ERR, s_TagService,
                        "Service_LoadConfig(%s): Failed to load config.json > %s — using the defaults",
                        service->id.text, why);
        return -1;
    }

    // A missing or non-numeric version is the first one; a real is truncated.
    int version = 1;
    json_t *v = json_object_get(document, "version");
    if (json_is_integer(v)) {
        json_int_t i = json_integer_value(v);
        // A value outside the int range becomes -1 and is refused as unknown; a plain cast could
        // wrap 4294967297 round to 1 and accept it.
        version = (i >= INT32_MIN && i <= INT32_MAX) ? static_cast<int>(i) : -1;
    } else if (json_is_real(v)) {
        double d = json_real_value(v);
        // Converting a double that does not fit an int is undefined, so the range is tested first.
        // 1.9 is cut to 1 and accepted, 2.0 is refused.
        version = (std::isfinite(d) && d > -2147483648.0 && d < 2147483648.0) ? static_cast<int>(d) : -1;
    }
    if (version != 1) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Service_LoadConfig(%s): Unknown version > %i",
                    service->id.text, version);
        json_decref(document);
        return -2;
    }

    // Without an "app" object no settings pass could ever succeed again, and
    // nothing else would add it back: start the service's settings empty.
    if (!json_is_object(json_object_get(document, "app"))) {
        SERVICE_LOG(VLOG_WRN, s_TagService, "Service_LoadConfig(%s): No app settings, starting empty",
                    service->id.text);
        json_object_set_new(document, "app", json_object());
    }
    // The document is attached before the flag is examined, because on a return of 1
    // Service_Initialize writes the corrected flag into service->config.
    service->config = document;

    json_t *enabled = json_object_get(document, "enabled");
    if (json_is_boolean(enabled)) {
        service->enabled = json_is_true(enabled) ? 1 : 0;
    } else if (json_is_number(enabled)) {
        // Numbers above zero enable the service, so 1 and 0.5 turn it on while 0 and -1 turn it
        // off.
        service->enabled = json_number_value(enabled) > 0 ? 1 : 0;
    } else {
        SERVICE_LOG(VLOG_WRN, s_TagService, "Service_LoadConfig(%s): No usable enabled flag, keeping %i",
                    service->id.text, service->enabled);
        // service->enabled still holds the default that Service_Initialize set before loading.
        return 1;
    }
    return 0;
}

int Service_SaveConfig(Service *service, uint8_t reset)
{
    if (reset || !service->config) {
        // The replacement is built before the old document is released, so running out of memory
        // here leaves the current settings in place.
        json_t *fresh = DefaultConfig(service->enabled);
        if (!fresh) {
            SERVICE_LOG(VLOG_ERR, s_TagService,
                        "Service_SaveConfig(%s): Failed to save config.json > Errorcode = %i",
                        service->id.text, -3);
            return -2;
        }
        if (service->config)
            json_decref(service->config);
        service->config = fresh;
    }
    std::string path = Folder_GetFullPath(ConfigPath(service).c_str());
    // Through a synced scratch copy renamed into place: a crash or a full
    // volume leaves the old file whole, and a link at its place is replaced,
    // never written through.
    char *text = json_dumps(service->config, JSON_INDENT(1));
    // A failed dump takes the same path as a failed write and leaves the file untouched. In both
    // cases service->config stays in memory, and Service_Initialize relies on that to go on
    // without a saved file.
    int r = text ? File_WriteAtomicTmp(path.c_str(), text, (int)strlen(text)) : -1;
    jansson_free_dump(text);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, s_TagService,
                    "Service_SaveConfig(%s): Failed to save config.json > Errorcode = %i",
                    service->id.text, r);
        return -2;
    }
    return 0;
}

json_t *Service_GetConfig(Service *service)
{
    // Gives the caller a reference of its own, to be released or passed on to Service_SetConfig.
    // It is the stored object, not a copy: an edit through it changes the live settings.
    if (!service || !service->config)
        return nullptr;
    json_t *app = json_object_get(service->config, "app");
    return app ? json_incref(app) : nullptr;
}

int Service_SetConfig(Service *service, json_t *settings)
{
    // Takes over the reference to settings on every path, errors included. Returns 0 when changed
    // and saved, 1 when nothing changed, and a negative code otherwise.
    if (!service->configure) {
        json_decref(settings);
        return -1;
    }
    json_t *current = service->config ? json_object_get(service->config, "app") : nullptr;
    // The old state is captured as text before configure runs, because settings may be the stored
    // object itself, as it is when Service_Start calls. If configure edited it in place, a later
    // comparison of objects would find no difference.
    char *before = json_is_object(current) ? json_dumps(current, JSON_COMPACT) : nullptr;
    if (!before) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Failed to dump old config for service %s!",
                    service->id.text);
        json_decref(settings);
        return -2;
    }
    if (!settings)
        settings = json_object();
    // The reference to settings passes to configure, and the object it returns belongs to this
    // function. What is stored is that result, which may differ from what was asked for.
    json_t *kept = service->configure(service->context, settings);
    if (!kept) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Failed to configure service %s!", service->id.text);
        jansson_free_dump(before);
        return -3;
    }
    char *after = json_dumps(kept, JSON_COMPACT);
    if (!after) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Failed to dump new config for service %s!",
                    service->id.text);
        jansson_free_dump(before);
        json_decref(kept);
        return -4;
    }
    // Texts are compared, so 1 and 1.0 count as different.
    bool same = strcmp(before, after) == 0;
    jansson_free_dump(before);
    jansson_free_dump(after);
    // Since every start comes through here, this return keeps an ordinary restart from rewriting
    // the file.
    if (same) {
        json_decref(kept);
        return 1;
    }
    // The reference to kept moves into the document. The new settings are in force in memory
    // before the save, so -5 means they apply now but did not reach the file.
    json_object_set_new(service->config, "app", kept);
    int r = Service_SaveConfig(service, 0);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Failed to save service config! Errorcode: %i", r);
        return -5;
    }
    return 0;
}

int Service_UpdateConfig(Service *service, json_t *patch)
{
    // The patch stays the caller's to release. Past this function's own errors the result is that
    // of Service_SetConfig, so -1 to -3 can come from either.
    if (!patch)
        return -1;
    json_t *current = service->config ? json_object_get(service->config, "app") : nullptr;
    // The merge works on a copy, so a configure callback that refuses the result leaves the stored
    // settings as they were. With none stored, the merge starts from an empty object.
    json_t *merged = current ? json_deep_copy(current) : json_object();
    if (!merged) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Service_UpdateConfig: Failed to copy the current config");
        return -2;
    }
    json_t *copy = json_deep_copy(patch);
    if (!copy) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Service_UpdateConfig: Failed to copy the incoming config");
        json_decref(merged);
        return -3;
    }
    // A patch that is not an object, such as an array, merges nothing, and the present settings go
    // through configure again.
    if (json_is_object(merged) && json_is_object(copy))
        DeepMerge(merged, copy);
    json_decref(copy);
    return Service_SetConfig(service, merged);
}

// ---- record life cycle ------------------------------------------------------------------------

int Service_Initialize(Service *service, const char *uuidText, const char *name,
                       const char *icon, uint8_t enabledByDefault)
{
    // This also clears every callback, so callers set them after initialising. A record that
    // already holds a task, session or document must be disposed first, or those pointers are
    // lost.
    memset(service, 0, sizeof *service);
    // The id has to parse because its text names the settings folder and its bytes name the
    // session channel.
    if (!uuidText || uuid_Parse(&service->id, uuidText) != 0)
        return -1;
    CopyCut(service->name, name, Service_NAME_LENGTH);
    CopyCut(service->icon, icon, Service_ICON_LENGTH);

    std::string folder = std::string("apps/") + service->id.text;
    int r = Folder_Create(folder.c_str());
    if (r < 0) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Initialize(%s): Failed to create folder > Errorcode = %i",
                    service->id.text, r);
        return -2;
    }
    // Set before loading, since the load keeps this value when the file has no usable flag and the
    // default document is built from it.
    service->enabled = enabledByDefault ? 1 : 0;

    r = Service_LoadConfig(service);
    if (r == 1) {
        // Only the flag is unusable: write the default flag back but keep the
        // service's settings.
        json_object_set_new(service->config, "enabled", json_boolean(service->enabled));
        r = Service_SaveConfig(service, 0);
    } else if (r != 0) {
        // Covers each negative load result; the reset writes a fresh document with an empty "app"
        // object.
        r = Service_SaveConfig(service, 1);
    }
    if (r != 0) {
        // The service still registers, on the settings it holds in memory:
        // a volume that refuses the file must not keep it from running.
        SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Initialize(%s): Failed to save config.json > Errorcode = %i",
                    service->id.text, r);
        // config is null here only when even the default document could not be built.
        if (!service->config)
            return -2;
    }

    ComValue channel;
    ComValue_Clear(&channel);
    channel.type = ComValue_Type_UUID;
    channel.size = 16;
    memcpy(channel.value.id, service->id.data, 16);
    // The channel is the raw 16-byte id. A failed spawn is logged and not fatal: the service can
    // still run, it just receives no requests.
    r = VeskCore_SpawnSession(&channel, Service_SESSION_TYPE, &service->session);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Initialize(%s): Failed to spawn session > Errorcode = %i",
                    service->id.text, r);
        service->session = nullptr;
    } else if (service->session) {
        // The session keeps a bare pointer to the record, so the record must not move or be freed
        // until Service_Dispose has cleared the handler.
        wComSession_SetJSONHandler(service->session, service, Service_MessageReceived);
    }
    return 0;
}

int Service_InitializePtr(const char *uuidText, const char *name, const char *icon,
                          uint8_t enabledByDefault, Service **out)
{
    // *out is written only on success.
    if (!out)
        return -1;
    Service *service = static_cast<Service *>(wCalloc(1, sizeof(Service)));
    if (!service)
        return -1;
    int r = Service_Initialize(service, uuidText, name, icon, enabledByDefault);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Service_InitializePtr: Failed to initialize Service. Errorocode: %i", r);
        // Freeing the bare record is enough, because each failing return of Service_Initialize
        // comes before a session is spawned and while config is null.
        wFree(service);
        return -2;
    }
    *out = service;
    return 0;
}

void Service_Dispose(Service *service)
{
    if (!service)
        return;
    // Releases what the record holds but not the record itself. A service that was not running
    // gives 1 here, which is no failure.
    if (Service_Stop(service) < 0) {
        SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Dispose(%s): Failed to stop service!",
                    service->id.text);
        // The record goes away all the same: its task must not run on it.
        if (service->task) {
            StateMachineWorker_DeleteTask(service->task);
            service->task = nullptr;
        }
    }
    if (service->session) {
        // The session would otherwise hand requests to a freed record.
        wComSession_SetJSONHandler(service->session, nullptr, nullptr);
        VeskCore_UnSpawnSession(service->session);
        service->session = nullptr;
    }
    if (service->config) {
        json_decref(service->config);
        service->config = nullptr;
    }
}

void Service_DisposePtr(Service **holder)
{
    if (!holder || !*holder)
        return;
    Service_Dispose(*holder);
    // The record is freed only after its task is deleted and its session handler is cleared, since
    // both of them point at it.
    wFree(*holder);
    *holder = nullptr;
}

// ---- running ------------------------------------------------------------------------------------

int Service_TaskFunc(StateMachineTask *task, uint64_t now)
{
    Service *service = static_cast<Service *>(task->context);
    // A result of 1 from work means there is nothing to do at present, and the task sleeps for a
    // second. With any other result it is not suspended and stays due to run.
    if (service && service->work && service->work(service->context, now) == 1)
        StateMachineWorker_SuspendTask(task, s_IdleSleepMs);
    return 0;
}

namespace {

// Creates the service's task. Returns 0, or -1 (logged) when it could not be
// made.
int CreateTask(Service *service)
{
    // The record becomes the task's context, which Service_TaskFunc reads back, so the task must
    // be deleted before the record is freed.
    service->task = StateMachineWorker_CreateTask(service, Service_TaskFunc, "Service", service->name);
    if (service->task)
        return 0;
    SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Work(%s): Failed to create task!", service->id.text);
    return -1;
}

}  // namespace

int Service_Start(Service *service)
{
    // Returns 0 when started, 1 when already running, -1 when the start callback failed and -2
    // when no task could be made. Settings are applied first, so the start callback already finds
    // them in force.
    if (service->running)
        return 1;
    // Service_SetConfig takes over the reference obtained here. Its result is ignored: a refused
    // or unchanged configuration does not prevent the start.
    Service_SetConfig(service, Service_GetConfig(service));
    if (service->start) {
        int r = service->start(service->context);
        if (r != 0) {
            SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Work(%s): Failed to start > Errorcode = %i",
                        service->id.text, r);
            // running stays 0, so the next registry pass tries again while the service is enabled.
            return -1;
        }
    }
    if (!service->task && CreateTask(service) != 0) {
        // The start callback has succeeded: count it as running so that the
        // stop callback undoes it. Should that fail too, the service stays
        // running and Service_Work makes its task later.
        service->running = 1;
        Service_Stop(service);
        return -2;
    }
    service->running = 1;
    return 0;
}

int Service_Stop(Service *service)
{
    // Returns 0 when stopped, 1 when it was not running and -1 when the stop callback refused.
    if (!service->running) {
        if (service->task) {
            StateMachineWorker_DeleteTask(service->task);
            service->task = nullptr;
        }
        return 1;
    }
    if (service->stop) {
        // The callback runs before the task is deleted, so that a refusal leaves the service
        // complete and still working.
        int r = service->stop(service->context);
        if (r != 0) {
            // Still running: it keeps its task, and the next stop tries again.
            SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Work(%s): Failed to stop > Errorcode = %i",
                        service->id.text, r);
            return -1;
        }
    }
    if (service->task) {
        StateMachineWorker_DeleteTask(service->task);
        service->task = nullptr;
    }
    service->running = 0;
    return 0;
}

void Service_Work(Service *service)
{
    // Brings running in line with enabled, one step per pass. Results are not needed: a failed
    // start or stop leaves the two flags unequal, and the next pass comes back to it.
    if (service->enabled && !service->running)
        Service_Start(service);
    else if (!service->enabled && service->running)
        Service_Stop(service);
    else if (service->running && !service->task)
        // A start whose task could not be made and whose undo failed: the
        // service runs, so its work must too.
        CreateTask(service);
}

int Service_Enable(Service *service)
{
    if (!service)
        return -1;
    if (!service->enabled) {
        // The flag is kept twice: in the record for Service_Work and in the document for the file.
        // Without a document, Service_SaveConfig builds one from the record's flag.
        service->enabled = 1;
        if (service->config)
            json_object_set_new(service->config, "enabled", json_true());
        int r = Service_SaveConfig(service, 0);
        if (r != 0) {
            SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Enable(%s): Failed to save config.json > Errorcode = %i",
                        service->id.text, r);
            // Leaves without starting, but enabled is already 1, so a listed service is still
            // started by the next registry pass.
            return -2;
        }
    }
    // Reached for a service that was already enabled too, so the call also retries a failed start
    // at once. The outcome of the start is not reported.
    if (!service->running)
        Service_Start(service);
    return 0;
}

int Service_Disable(Service *service)
{
    if (!service)
        return -1;
    if (service->enabled) {
        // Cleared before the stop, or the next registry pass would start the service again.
        service->enabled = 0;
        if (service->config)
            json_object_set_new(service->config, "enabled", json_false());
        int r = Service_SaveConfig(service, 0);
        if (r != 0) {
            SERVICE_LOG(VLOG_ERR, s_TagService, "Service_Disable(%s): Failed to save config.json > Errorcode = %i",
                        service->id.text, r);
            return -2;
        }
    }
    // A refused stop still returns 0 here; with enabled at 0 and running at 1, Service_Work keeps
    // trying.
    if (service->running)
        Service_Stop(service);
    return 0;
}

// ---- requests ---------------------------------------------------------------------------------

namespace {

// The settings as the service shows them: a copy it may edit, or the
// stored object itself.
json_t *ShownConfig(Service *service)
{
    json_t *settings = Service_GetConfig(service);
    if (!settings || !service->viewConfig)
        return settings;
    // viewConfig edits what it is given, so it gets a copy and its changes never reach the stored
    // settings. If the copy fails, the result is null instead of the unedited settings.
    json_t *copy = json_deep_copy(settings);
    json_decref(settings);
    if (copy)
        service->viewConfig(service->context, copy);
    return copy;
}

}  // namespace

int Service_MessageReceived(void *user, ComMessage *message, json_t *body, json_t **reply,
                            uint64_t now)
{
    Service *service = static_cast<Service *>(user);
    if (!service || !message || !reply)
        return -1;
    // This comes before the public method test, so even the public method has to arrive encrypted.
    if (!ComMessage_ArrivedDecrypted(message))
        return -1;
    // The public method skips only the authorisation. Any other method needs an authorised sender,
    // at owner level when ownerOnly is set.
    bool isPublic = service->publicMethod && MethodIs(message, service->publicMethod);
    if (!isPublic && wComTrust_AuthorizeMessage(message, service->ownerOnly ? 1 : 0) != 1)
        return -403;
    if (MethodIs(message, "read_config")) {
        *reply = ShownConfig(service);
        return 0;
    }
    if (MethodIs(message, "write_config")) {
        // With a checkConfigWrite callback the body is copied, so the callback can alter the patch
        // without touching the message's body. Otherwise an extra reference will do. Either way
        // patch is released below, and a missing body leaves it null.
        json_t *patch = body && service->checkConfigWrite ? json_deep_copy(body) : json_incref(body);
        if (body && !patch)
            return -1;
        // Runs before anything is merged, so a refusal changes nothing. It is also called when no
        // body came, with a null patch.
        if (service->checkConfigWrite && service->checkConfigWrite(service->context, message, patch) != 0) {
            json_decref(patch);
            return -403;
        }
        const int r = Service_UpdateConfig(service, patch);
        json_decref(patch);
        // A result of 1, nothing changed, counts as success. A null patch ends here as -1, as does
        // a failed save.
        if (r < 0)
            return -1;
        *reply = ShownConfig(service);
        return 0;
    }
    // A method nobody handles gives 0 with *reply untouched.
    if (!service->received)
        return 0;
    return service->received(service->context, message, body, reply, now);
}

// ---- the registry ---------------------------------------------------------------------------

int Services_InitializeGlobal(void)
{
    // Returns 1 when the registry already exists, -1 when out of memory, -2 when its task cannot
    // be made and 0 otherwise. A missing folder or session is only logged.
    if (g_Services)
        return 1;
    Services *registry = static_cast<Services *>(wCalloc(1, sizeof(Services)));
    if (!registry)
        return -1;
    int r = Folder_Create("apps");
    if (r < 0)
        SERVICE_LOG(VLOG_ERR, s_TagServices, "{Services} Failed to create folder apps > Errorcode = %i", r);
    LinkedList_Initialize(&registry->list);
    registry->task = StateMachineWorker_CreateTask(registry, Services_Work, "Services", nullptr);
    if (!registry->task) {
        SERVICE_LOG(VLOG_ERR, s_TagServices, "{Services} Failed to create task!");
        LinkedList_Dispose(&registry->list);
        wFree(registry);
        return -2;
    }
    // Published before the session is spawned, so a request that arrives early already finds the
    // registry.
    g_Services = registry;

    ComValue channel;
    r = ComValue_Parse("STRING(Services)", &channel);
    // The spawn needs a positive parse result. Without a session the registry still runs its
    // services.
    if (r > 0)
        r = VeskCore_SpawnSession(&channel, Services_SESSION_TYPE, &registry->session);
    if (r < 0) {
        SERVICE_LOG(VLOG_ERR, s_TagServices, "{Services} Failed to spawn session > Errorcode = %i", r);
        registry->session = nullptr;
    } else if (registry->session) {
        wComSession_SetJSONHandler(registry->session, registry, Services_JSONMessageReceived);
    }
    return 0;
}

void Services_DisposeGlobal(void)
{
    Services *registry = g_Services;
    if (!registry)
        return;
    // Makes Services_Unregister do nothing from here on. A stop callback that disposes its own
    // modules could otherwise remove and free records this loop is about to take.
    registry->disposing = 1;
    while (registry->list.count > 0) {
        // The last registered goes first, and each record leaves the list before its stop callback
        // runs, so a lookup made from there cannot find it.
        Service *service = static_cast<Service *>(LinkedList_RemoveLast(&registry->list));
        Service_DisposePtr(&service);
    }
    LinkedList_Dispose(&registry->list);
    if (registry->task)
        StateMachineWorker_DeleteTask(registry->task);
    if (registry->session) {
        wComSession_SetJSONHandler(registry->session, nullptr, nullptr);
        VeskCore_UnSpawnSession(registry->session);
    }
    wFree(registry);
    // Cleared last, so callbacks running during the loop above can still look up services that
    // remain.
    g_Services = nullptr;
}

int Services_Register(const char *uuidText, const char *name, const char *icon,
                      uint8_t enabledByDefault, Service **holder)
{
    // The enabled state in an existing settings file wins over enabledByDefault. Starting is left
    // to the registry's next pass, which gives the caller time to set the callbacks on the
    // returned record.
    if (!g_Services) {
        SERVICE_LOG(VLOG_ERR, s_TagServices, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", -3);
        return -1;
    }
    Service *service = nullptr;
    int r = Service_InitializePtr(uuidText, name, icon, enabledByDefault, &service);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, s_TagServices, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", r);
        return -1;
    }
    // From here the list owns the record; *holder is a borrowed pointer that is valid until the
    // service is unregistered or the registry is disposed.
    if (LinkedList_AddLast(&g_Services->list, service) != 0) {
        SERVICE_LOG(VLOG_ERR, s_TagServices, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", -1);
        Service_DisposePtr(&service);
        return -1;
    }
    if (holder)
        *holder = service;
    return 0;
}

int Services_Get(const char *uuidText, Service **out)
{
    if (!g_Services || !uuidText)
        return 1;
    // The text must match the stored id text exactly, case included. Should two records share an
    // id, the first registered is returned. When nothing matches, *out is left as it was.
    for (LinkedListNode *node = g_Services->list.first; node; node = node->next) {
        Service *service = static_cast<Service *>(node->item);
        if (strcmp(service->id.text, uuidText) == 0) {
            if (out)
                *out = service;
            return 0;
        }
    }
    return 1;
}

int Services_Unregister(Service *service)
{
    if (!g_Services || !service || g_Services->disposing)
        return 0;
    // The list is searched by pointer before the record is read, so unregistering a service that
    // is no longer listed does nothing.
    if (LinkedList_IndexOf(&g_Services->list, service) < 0)
        return 0;
    LinkedList_Remove(&g_Services->list, service);
    // Clears only the local copy of the pointer; the caller must drop its own.
    Service_DisposePtr(&service);
    return 0;
}

LinkedList *Services_GetList(void)
{
    // The list stays the registry's: callers may walk it but must not free it or keep it past
    // Services_DisposeGlobal.
    return g_Services ? &g_Services->list : nullptr;
}

int Services_Work(StateMachineTask *task, uint64_t)
{
    // By index: a start or stop step may unregister services (the controller's
    // stop step disposes other modules), which frees their list nodes.
    for (int32_t i = 0; g_Services && i < g_Services->list.count; i++) {
        Service *service = static_cast<Service *>(LinkedList_Get(&g_Services->list, i));
        if (service)
            Service_Work(service);
    }
    StateMachineWorker_SuspendTask(task, s_IdleSleepMs);
    return 0;
}

int Services_JSONMessageReceived(void *, ComMessage *message, json_t *body, json_t **reply,
                                 uint64_t)
{
    if (!message || !reply)
        return -403;
    // Discover and list need an authorised sender but not the owner; enable and disable are held
    // to more below.
    if (wComTrust_AuthorizeMessage(message, 0) != 1)
        return -403;
    if (message->method.type != ComValue_Type_STRING)
        return 0;
    if (MethodIs(message, "Discover")) {
        *reply = json_object();
        return 0;
    }
    if (MethodIs(message, "list")) {
        json_t *list = json_array();
        if (!list)
            return 0;
        if (g_Services) {
            for (LinkedListNode *node = g_Services->list.first; node; node = node->next) {
                Service *service = static_cast<Service *>(node->item);
                // json_pack copies the texts, so the reply does not depend on the records
                // afterwards. The append takes over the new entry's reference.
                json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:b}", "id", service->id.text,
                                                      "name", service->name, "icon", service->icon,
                                                      "enabled", service->enabled ? 1 : 0));
            }
        }
        *reply = list;
        return 0;
    }
    bool enable = MethodIs(message, "enable");
    // An unknown method gives 0 without a reply, before any owner check.
    if (!enable && !MethodIs(message, "disable"))
        return 0;

    // Switching a service (the controller's own included) off or on is owner
    // administration: it must arrive encrypted and come from the owner.
    if (!ComMessage_ArrivedDecrypted(message) || wComTrust_AuthorizeMessage(message, 1) != 1)
        return -403;
    // Jansson passes null through both calls, so a missing body, a missing id and an id that is
    // not a string all end in -1.
    const char *id = json_string_value(json_object_get(body, "id"));
    if (!id)
        return -1;
    Service *service = nullptr;
    if (Services_Get(id, &service) != 0)
        return -2;
    // Zero means the flag was saved, not that the service started or stopped, so the reply reports
    // enabled and makes no claim about running.
    int r = enable ? Service_Enable(service) : Service_Disable(service);
    if (r != 0) {
        SERVICE_LOG(VLOG_ERR, s_TagServices,
                    enable ? "{Services} Failed to enable service %s! Errorcode: %i"
                           : "{Services} Failed to disable service %s! Errorcode: %i",
                    service->id.text, r);
        return -3;
    }
    *reply = json_pack("{s:s, s:b}", "id", service->id.text, "enabled", service->enabled ? 1 : 0);
    return 0;
}
