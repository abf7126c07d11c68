// Alarms: the alarm store and its session (see Alarms.h).
#include "Libs/Alarms/Alarms.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "Libs/wCom/wComSession.h"

// Keeps all alarm definitions in one list behind g_Alarms and moves them between files, evaluation
// and callers. Start-up reads the folder into the list; from then on a worker task evaluates the
// definitions that are due and writes the changed ones. Session requests and the block's
// operations find a definition by its id and change it in place. A change travels to disk through
// two flags: dirty on the definition says what to write, savePending on the store tells the task
// to look. Alarms_Initialize has to run first, since without the store the other operations fail
// or do nothing.
#define ALARMS_LOG(level, ...) VLOG(level, "Alarms", __VA_ARGS__)

// Null before Alarms_Initialize and after Alarms_Dispose; the block's operations return -1 while
// it is.
Alarms *g_Alarms = nullptr;

namespace {

const char kFolder[] = "alarms";
const char kEnding[] = ".alarm";

// "alarms/<id>.alarm"; false when the id cannot name a file.
bool PathOf(const char *id, char (&path)[256])
{
    // The longest valid id gives 7 + 128 + 6 = 141 characters, well inside the buffer; the length
    // test matters only if the limits change.
    return Alarms_IsValidID(id) && std::snprintf(path, sizeof path, "%s/%s%s", kFolder, id, kEnding) < 256;
}

bool EndsWith(const std::string &name, const char *ending)
{
    const size_t n = std::strlen(ending);
    // The name must be longer than the ending, so a file called just ".alarm", which would have an
    // empty id, is passed over.
    return name.size() > n && name.compare(name.size() - n, n, ending) == 0;
}

// Sets a file that cannot be used aside, with one log line.
void SetAside(const char *path, const char *why)
{
    char chosen[300] = {};
    const int r = File_SetAside(path, ".bad", chosen, sizeof chosen);
    ALARMS_LOG(VLOG_ERR, "%s %s: %s", path, why,
               r == 0 ? (std::string("set aside as ") + chosen).c_str() : "could not be set aside");
}

// Takes ownership of the definition: either the list holds it afterwards or it is freed here.
void Append(AlarmDefinition *d)
{
    if (LinkedList_AddLast(&g_Alarms->definitions, d) != 0)
        AlarmDefinition_Dispose(d);
}

// Reads one file of the folder: its document with its id (from the file's
// name when it has none), or none (a damaged file is set aside; a dynamic
// one waits for its block).
json_t *ReadFile(const std::string &name)
{
    const std::string path = std::string(kFolder) + "/" + name;
    json_error_t e;
    json_t *doc = jansson_load_file(path.c_str(), 0, &e);
    // Covers a file that does not parse, where doc is null, as well as valid JSON of another kind
    // such as an array; json_decref accepts null.
    if (!json_is_object(doc)) {
        json_decref(doc);
        SetAside(path.c_str(), "is no alarm document");
        return nullptr;
    }
    if (json_is_true(json_object_get(doc, "dynamic"))) {
        json_decref(doc);
        return nullptr;
    }
    // "pump.alarm" without an id becomes "pump". An id that is present but not a string is left
    // alone, and Load then refuses it.
    if (!json_object_get(doc, "id"))
        json_object_set_new(doc, "id", json_string(name.substr(0, name.rfind('.')).c_str()));
    return doc;
}

// The first document to bring an id wins and later ones are only logged, so the order of the calls
// decides which file is used. A refused file stays where it is.
void Load(const std::string &name, const json_t *doc)
{
    const std::string path = std::string(kFolder) + "/" + name;
    const char *id = json_string_value(json_object_get(doc, "id"));
    if (!Alarms_IsValidID(id)) {
        ALARMS_LOG(VLOG_ERR, "%s: the id is not a file name, not loaded", path.c_str());
    } else if (Alarms_FindDefinition(id)) {
        ALARMS_LOG(VLOG_ERR, "%s: the id %s is held by another file already, not loaded", path.c_str(), id);
    } else {
        AlarmDefinition *d = nullptr;
        if (AlarmDefinition_Create(doc, &d) == 0)
            Append(d);
    }
}

// Leaves the dirty flag to the caller, which clears it only when this returns true. A failure to
// build the document or its text counts as a failed write and leaves the file untouched.
bool Save(AlarmDefinition *d)
{
    char path[256];
    if (!PathOf(d->id, path))
        return false;
    json_t *doc = AlarmDefinition_ToJSON(d);
    char *text = doc ? json_dumps(doc, JSON_INDENT(1)) : nullptr;
    json_decref(doc);
    const int r = text ? File_WriteAtomicTmp(path, text, (int)std::strlen(text)) : -1;
    jansson_free_dump(text);
    return r == 0;
}

// ---- requests ---------------------------------------------------------------------------------

int Reply(json_t **reply, json_t *value, int code)
{
    *reply = value;
    return code;
}

int Fail(json_t **reply, const char *text)
{
    return Reply(reply, json_string(text), -1);
}

// For requests that already marked their definition dirty; savePending makes the task write it at
// its next save.
int Ok(json_t **reply)
{
    g_Alarms->savePending = 1;
    return Reply(reply, json_pack("{s:b}", "ok", 1), 0);
}

// The file goes first because its path is built from the definition's id, which is freed below.
// Once out of the list the definition is no longer reached by a save, so a pending change cannot
// write the file anew.
int Delete(AlarmDefinition *d, json_t **reply)
{
    if (d->dynamic)
        return Fail(reply, "Dynamic definitions cannot be deleted");
    char path[256];
    if (PathOf(d->id, path) && File_Exist(path) && File_Remove(path) != 0)
        ALARMS_LOG(VLOG_ERR, "Alarms: Failed to delete %s", path);
    LinkedList_Remove(&g_Alarms->definitions, d);
    AlarmDefinition_Dispose(d);
    return Reply(reply, json_pack("{s:b}", "ok", 1), 0);
}

}  // namespace

// The id becomes part of a path. No slash or backslash passes, and refusing a leading dot rules
// out "." and "..", so "../x" fails while "pump-1.a" is accepted.
int Alarms_IsValidID(const char *id)
{
    const size_t n = id ? std::strlen(id) : 0;
    if (n < 1 || n > Alarms_MAX_ID || id[0] == '.')
        return 0;
    for (size_t i = 0; i < n; i++) {
        const char c = id[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return 0;
    }
    return 1;
}

// Compares exactly, upper and lower case apart. The list keeps ownership, so the result is good
// only until the definition is removed or deleted.
AlarmDefinition *Alarms_FindDefinition(const char *id)
{
    for (LinkedListNode *n = g_Alarms && id ? g_Alarms->definitions.first : nullptr; n; n = n->next) {
        auto *d = (AlarmDefinition *)n->item;
        if (std::strcmp(d->id, id) == 0)
            return d;
    }
    return nullptr;
}

int Alarms_LoadFromDisk(void)
{
    FolderListing listing;
    if (!g_Alarms || Folder_Open(&listing, kFolder) != 0)
        return -1;
    // All names are collected and the listing closed before a file is read, because reading can
    // set files aside and so change the folder being walked.
    std::vector<std::string> names;
    for (; Folder_HasNext(&listing); Folder_Next(&listing)) {
        FolderItem item;
        if (Folder_ReadItem(&listing, &item) == 0 && !item.isDirectory)
            names.push_back(item.name);
    }
    Folder_Close(&listing);
    std::vector<std::pair<std::string, json_t *>> docs;
    for (const std::string &name : names)
        if (EndsWith(name, kEnding))
            if (json_t *doc = ReadFile(name))
                docs.emplace_back(name, doc);
    // A first write cut before its rename leaves only the scratch copy (so
    // does a damaged file set aside above).
    for (const std::string &name : names)
        if (EndsWith(name, ".alarm.tmp")) {
            // Cutting the four characters of ".tmp" turns "a.alarm.tmp" into "a.alarm".
            const std::string base = name.substr(0, name.size() - 4);
            if (File_RecoverTmp((std::string(kFolder) + "/" + base).c_str()) == 1)
                if (json_t *doc = ReadFile(base))
                    docs.emplace_back(base, doc);
        }
    // A file named by its id holds it before any other file that names it.
    for (int pass = 0; pass < 2; pass++)
        for (const auto &[name, doc] : docs) {
            const char *id = json_string_value(json_object_get(doc, "id"));
            // If a.alarm and b.alarm both hold the id "b", b.alarm is its own file and loads in
            // pass 0; a.alarm follows in pass 1 and is refused. A document without a string id
            // also waits for pass 1, where Load logs it.
            const bool own = id && name == std::string(id) + kEnding;
            if (own == (pass == 0))
                Load(name, doc);
        }
    for (auto &entry : docs)
        json_decref(entry.second);
    return 0;
}

void Alarms_SaveDirtyDefinitions(void)
{
    for (LinkedListNode *n = g_Alarms ? g_Alarms->definitions.first : nullptr; n; n = n->next) {
        auto *d = (AlarmDefinition *)n->item;
        if (!d->dirty || !d->id)
            continue;
        // Dirty until written: the next save tries again.
        if (Save(d))
            d->dirty = 0;
        else
            ALARMS_LOG(VLOG_ERR, "Alarms: Failed to save definition %s", d->id);
    }
}

// Two rates run on one clock: the tick limits how often the list is walked, while each
// definition's nextEval decides whether it is due. A new definition has nextEval 0 and so is
// evaluated at the first tick after it is added.
int Alarms_TaskFunc(StateMachineTask *, uint64_t now)
{
    Alarms *a = g_Alarms;
    if (!a || now < a->nextTick)
        return 0;
    a->nextTick = now + Alarms_TICK_MS;
    for (LinkedListNode *n = a->definitions.first; n; n = n->next) {
        auto *d = (AlarmDefinition *)n->item;
        if (d->nextEval > now)
            continue;
        AlarmDefinition_Evaluate(d, now);
        if (d->dirty)
            a->savePending = 1;
    }
    // nextSave starts at 0, so the first change is written at once; a change made just after a
    // save at 20000 waits until 25000.
    if (a->savePending && now >= a->nextSave) {
        Alarms_SaveDirtyDefinitions();
        a->savePending = 0;
        // A definition that could not be written is still dirty and raises the flag again, which
        // brings the retry after the next save interval.
        for (LinkedListNode *n = a->definitions.first; n && !a->savePending; n = n->next)
            a->savePending = ((AlarmDefinition *)n->item)->dirty;
        a->nextSave = now + Alarms_SAVE_MS;
    }
    return 0;
}

int Alarms_Initialize(void)
{
    if (g_Alarms)
        return 1;
    auto *a = (Alarms *)WAllocator_Calloc(sizeof(Alarms));
    if (!a)
        return -1;
    LinkedList_Initialize(&a->definitions);
    // Published before loading, because finding and appending definitions go through g_Alarms.
    g_Alarms = a;
    if (Folder_CreateRecursive(kFolder) < 0)
        ALARMS_LOG(VLOG_ERR, "could not create the folder %s", kFolder);
    (void)Alarms_LoadFromDisk();
    ComValue name{};
    const int parsed = ComValue_Parse(Alarms_SESSION_NAME, &name);
    if (parsed < 0)
        VLOG(VLOG_ERR, "ComValue", "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i",
             Alarms_SESSION_NAME, parsed);
    // Without a session the alarms still load, evaluate and save; only requests from outside are
    // lost.
    if (VeskCore_SpawnSession(parsed < 0 ? nullptr : &name, Alarms_SESSION_TYPE, &a->session) == 0 && a->session)
        wComSession_SetJSONHandler(a->session, a, Alarms_JSONMessageReceived);
    else
        a->session = nullptr;
    a->task = StateMachineWorker_CreateTask(a, Alarms_TaskFunc, "Alarms", nullptr);
    // Without the task nothing would be evaluated or saved, so this failure undoes the whole
    // start.
    if (!a->task) {
        Alarms_Dispose();
        return -1;
    }
    return 0;
}

void Alarms_Dispose(void)
{
    Alarms *a = g_Alarms;
    if (!a)
        return;
    // Has to come before the list is emptied, and while g_Alarms is still set, as saving walks the
    // list through it.
    Alarms_SaveDirtyDefinitions();
    while (auto *d = (AlarmDefinition *)LinkedList_RemoveFirst(&a->definitions))
        AlarmDefinition_Dispose(d);
    LinkedList_Dispose(&a->definitions);
    if (a->task)
        StateMachineWorker_DeleteTask(a->task);
    if (a->session) {
        // The handler is detached before the session is given up and before the store it was
        // registered with is freed.
        wComSession_SetJSONHandler(a->session, nullptr, nullptr);
        VeskCore_UnSpawnSession(a->session);
    }
    WAllocator_Free(a);
    g_Alarms = nullptr;
}

// Checks run from the message to the definition: decryption, authorisation, method, id. Up to and
// including an unknown method a refusal returns its code without setting a reply; from the id on,
// each failure carries a text with -1.
int Alarms_JSONMessageReceived(void *, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    if (!message || !ComMessage_ArrivedDecrypted(message))
        return -1;
    if (OwnerTrust_AuthorizeMessage(message, 0) != 1)
        return -403;
    if (message->method.type != ComValue_Type_STRING || !reply || !g_Alarms)
        return -1;
    const char *method = message->method.value.string;
    if (std::strcmp(method, "list") == 0) {
        json_t *list = json_array();
        // json_array_append_new takes over each new entry, so only the list itself is handed to
        // the caller.
        for (LinkedListNode *n = g_Alarms->definitions.first; list && n; n = n->next)
            json_array_append_new(list, AlarmDefinition_ToListJSON((AlarmDefinition *)n->item));
        return Reply(reply, list, 0);
    }
    static const char *const kMethods[] = {"read", "write", "delete", "sign", "unsign", "block", "unblock"};
    bool known = false;
    for (const char *m : kMethods)
        known |= std::strcmp(method, m) == 0;
    // Decided before the id is looked at, so an unknown method gets no "Missing id" reply.
    if (!known)
        return -1;
    const char *id = json_string_value(json_object_get(body, "id"));
    if (!id)
        return Fail(reply, "Missing id");
    AlarmDefinition *d = Alarms_FindDefinition(id);
    if (!d)
        return Fail(reply, "Definition not found");
    if (std::strcmp(method, "read") == 0)
        return Reply(reply, AlarmDefinition_ToJSON(d), 0);
    if (std::strcmp(method, "write") == 0) {
        // Both arguments are known to be non-null here, so the only possible failure is a dynamic
        // definition, as the text says.
        if (AlarmDefinition_UpdateFromJSON(d, body) != 0)
            return Fail(reply, "Dynamic definitions are read-only");
        g_Alarms->savePending = 1;
        return Reply(reply, AlarmDefinition_ToJSON(d), 0);
    }
    if (std::strcmp(method, "delete") == 0)
        return Delete(d, reply);
    if (std::strcmp(method, "sign") == 0) {
        if (AlarmDefinition_Sign(d) != 0)
            return Fail(reply, "Cannot sign: alarm is not active");
        return Ok(reply);
    }
    // The method check above leaves only unsign, block and unblock at this point, which is why the
    // last branch needs no comparison.
    if (std::strcmp(method, "unsign") == 0)
        (void)AlarmDefinition_Unsign(d);
    else if (std::strcmp(method, "block") == 0)
        (void)AlarmDefinition_Block(d);
    else
        (void)AlarmDefinition_Unblock(d);
    return Ok(reply);
}

// ---- the Alarm block's operations -------------------------------------------------------------

int Alarms_CreateDefinition(const json_t *document)
{
    if (!g_Alarms)
        return -1;
    if (!document)
        return -2;
    const char *id = json_string_value(json_object_get(document, "id"));
    if (!id || !Alarms_IsValidID(id))
        return -3;
    if (Alarms_FindDefinition(id))
        return -4;
    json_t *merged = nullptr;
    char path[256];
    // A dynamic definition that existed before has left its file behind. When that loads and
    // JSON_update succeeds, the definition is built from the stored document; otherwise the
    // block's own document is used alone.
    if (json_is_true(json_object_get(document, "dynamic")) && PathOf(id, path) && File_Exist(path)) {
        json_error_t e;
        json_t *stored = jansson_load_file(path, 0, &e);
        if (json_is_object(stored) && JSON_update((json_t *)document, stored) == 0)
            merged = stored;
        else
            json_decref(stored);
    }
    AlarmDefinition *d = nullptr;
    const int r = AlarmDefinition_Create(merged ? merged : document, &d);
    json_decref(merged);
    if (r != 0)
        return -5;
    if (LinkedList_AddLast(&g_Alarms->definitions, d) != 0) {
        AlarmDefinition_Dispose(d);
        return -5;
    }
    return 0;
}

// Only unlinks and frees the definition. Keeping the file is what lets Alarms_CreateDefinition
// pick up the stored values when the block returns.
int Alarms_RemoveDefinition(const char *id)
{
    if (!g_Alarms)
        return -1;
    if (!id)
        return -2;
    AlarmDefinition *d = Alarms_FindDefinition(id);
    if (!d)
        return -3;
    if (!d->dynamic)
        return -4;
    // What the block changed reaches its file before the definition goes.
    if (d->dirty && !Save(d))
        ALARMS_LOG(VLOG_ERR, "Alarms: Failed to save definition %s", d->id);
    LinkedList_Remove(&g_Alarms->definitions, d);
    AlarmDefinition_Dispose(d);
    return 0;
}

namespace {

// The definition of an id for the block's operations: -1 no store, -2 not
// found.
int Find(const char *id, AlarmDefinition **out)
{
    if (!g_Alarms)
        return -1;
    *out = Alarms_FindDefinition(id);
    return *out ? 0 : -2;
}

// Shared path of the four operations without further arguments. A save is requested only on
// success, so signing an alarm that is not active returns -2 and writes nothing.
int Operation(const char *id, int (*op)(AlarmDefinition *))
{
    AlarmDefinition *d = nullptr;
    if (const int r = Find(id, &d))
        return r;
    const int r = op(d);
    if (r == 0)
        g_Alarms->savePending = 1;
    return r;
}

}  // namespace

// Tells a null id (-2) from an unknown one (-3), where Find returns -2 for both. The state acts at
// the next evaluation; a static definition with conditions overwrites it then.
int Alarms_SetState(const char *id, uint8_t state)
{
    if (!g_Alarms)
        return -1;
    if (!id)
        return -2;
    AlarmDefinition *d = Alarms_FindDefinition(id);
    if (!d)
        return -3;
    AlarmDefinition_SetState(d, state);
    return 0;
}

int Alarms_Sign(const char *id)
{
    return Operation(id, AlarmDefinition_Sign);
}
int Alarms_Unsign(const char *id)
{
    return Operation(id, AlarmDefinition_Unsign);
}
int Alarms_Block(const char *id)
{
    return Operation(id, AlarmDefinition_Block);
}
int Alarms_Unblock(const char *id)
{
    return Operation(id, AlarmDefinition_Unblock);
}

// Changes the delay in memory only: the definition is not marked dirty and no save is requested.
int Alarms_SetDelay(const char *id, uint32_t ms)
{
    AlarmDefinition *d = nullptr;
    if (const int r = Find(id, &d))
        return r;
    AlarmDefinition_SetDelay(d, ms);
    return 0;
}

// Each output may be null when the caller does not need it; on an error none is written.
int Alarms_GetStatus(const char *id, uint8_t *alarming, uint8_t *isSigned, uint8_t *blocked, uint32_t *counter)
{
    AlarmDefinition *d = nullptr;
    if (const int r = Find(id, &d))
        return r;
    if (alarming)
        *alarming = d->alarming;
    if (isSigned)
        *isSigned = d->isSigned;
    if (blocked)
        *blocked = d->blocked;
    if (counter)
        *counter = d->counter;
    return 0;
}

int Alarms_GetRemainingDelay(const char *id, uint64_t now, uint64_t *remaining)
{
    AlarmDefinition *d = nullptr;
    if (const int r = Find(id, &d))
        return r;
    if (remaining)
        *remaining = AlarmDefinition_GetRemainingDelay(d, now);
    return 0;
}
