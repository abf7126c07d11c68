// wSchedulesV2: the collection of open week schedules and its session.
#include "Libs/wScheduleV2/wSchedulesV2.h"

#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "Libs/wCom/wComSession.h"

// Holds the open week schedules in one list, works them from a single task and answers the
// session's JSON requests on them. A request passes the decryption and ownership checks, is
// matched to a handler by method name, and the handler finds its schedule by uuid, fills the reply
// and returns a code. Blocks share the same schedules through a holder count that decides when one
// is closed. The pointer here stays null until wSchedulesV2_InitializeGlobal succeeds and is null
// again after wSchedulesV2_DisposeGlobal.
wSchedulesV2 *g_wSchedulesV2 = nullptr;

namespace {

const char s_Tag[] = "wSchedulesV2";
#define SCHEDULES_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

constexpr int32_t kDefaultMaxEvents = 200;

// The next node is read after the schedule has worked, so wScheduleV2_Work must not take its own
// schedule off this list.
int Work(StateMachineTask *task, uint64_t now)
{
    auto *c = (wSchedulesV2 *)task->context;
    for (LinkedListNode *n = c->schedules.first; n; n = n->next)
        wScheduleV2_Work((wScheduleV2 *)n->item, now);
    return 0;
}

// Takes down a collection that may be half built, as Initialize calls it from its failure paths.
// The session and the task go first because both reach the schedules through c; emptying the list
// before them would leave them working on freed memory.
void DisposeCollection(wSchedulesV2 *c)
{
    if (c->session)
        VeskCore_UnSpawnSession(c->session);
    if (c->task)
        StateMachineWorker_DeleteTask(c->task);
    while (auto *s = (wScheduleV2 *)LinkedList_RemoveFirst(&c->schedules))
        wScheduleV2_Dispose(s);
    LinkedList_Dispose(&c->schedules);
    WAllocator_Free(c);
}

int Initialize(wSchedulesV2 **out)
{
    // The session and task pointers must start as null, since DisposeCollection tests them when an
    // early step fails.
    auto *c = (wSchedulesV2 *)WAllocator_Calloc(sizeof(wSchedulesV2));
    if (!c)
        return -1;
    LinkedList_Initialize(&c->schedules);
    c->task = StateMachineWorker_CreateTask(c, Work, "wSchedulesV2", nullptr);
    if (!c->task) {
        DisposeCollection(c);
        return -2;
    }
    if (Folder_Create("Schedules") < 0) {
        DisposeCollection(c);
        return -3;
    }
    ComValue name{};
    (void)ComValue_Parse(wSchedulesV2_SESSION_NAME, &name);
    const int spawned = VeskCore_SpawnSession(&name, wSchedulesV2_SESSION_TYPE, &c->session);
    if (spawned == -4) {
        // Schedules are local control: they run without the cloud's entry.
        c->session = nullptr;
        SCHEDULES_LOG(VLOG_WRN, "no core session: schedules run without their cloud session");
    } else if (spawned != 0 || !c->session) {
        SCHEDULES_LOG(VLOG_ERR, "wSchedulesV2_Initialize: VeskCore_SpawnSession failed: %i", spawned);
        // Cleared so that DisposeCollection does not unspawn a session that was never made.
        c->session = nullptr;
        DisposeCollection(c);
        return -4;
    } else {
        // Registered last, when the list, the task and the folder exist, because requests use the
        // collection from here on.
        wComSession_SetJSONHandler(c->session, c, wSchedulesV2_JSON_Received);
    }
    *out = c;
    return 0;
}

// ---- requests -----------------------------------------------------------------------------------

json_t *Error(json_t **reply, const char *text)
{
    *reply = json_string(text);
    return *reply;
}

const char *String(const json_t *request, const char *key)
{
    const char *text = nullptr;
    return jansson_extend_getStringValueByName(request, key, &text) == 0 ? text : nullptr;
}

// Parses by length, so the text needs no terminator. Malformed text gives null; otherwise the
// caller owns the new document.
json_t *Parsed(const wString &text)
{
    json_error_t e;
    return json_loadb(text.text, text.length, 0, &e);
}

int List(wSchedulesV2 *c, json_t **reply)
{
    json_t *list = json_array();
    for (LinkedListNode *n = c->schedules.first; n; n = n->next) {
        const auto *s = (const wScheduleV2 *)n->item;
        json_array_append_new(list, json_pack("{s:s,s:s}", "uuid", s->id.text, "name", s->name));
    }
    *reply = list;
    return 0;
}

// The schedule a request names: 0 with it; else the error replied.
int Named(wSchedulesV2 *c, const json_t *request, json_t **reply, wScheduleV2 **out)
{
    // The two failures here use -1 and -2, and the handlers pass them on unchanged; their own
    // failures therefore start at -3.
    const char *id = String(request, "uuid");
    if (!id) {
        Error(reply, "Missing uuid");
        return -1;
    }
    if (wSchedulesV2_GetSchedule(c, id, out) != 0) {
        Error(reply, "Schedule not found");
        return -2;
    }
    return 0;
}

int Read(wSchedulesV2 *c, const json_t *request, json_t **reply)
{
    wScheduleV2 *s = nullptr;
    if (const int r = Named(c, request, reply, &s))
        return r;
    // Items are included unless the request turns them off.
    int items = 1;
    (void)jansson_extend_getBoolValueByName(request, "items", &items);
    wString text;
    json_t *doc = nullptr;
    if (wString_Initialize(&text, 1024) == 0 && wScheduleV2_GetData(s, items ? 1 : 0, &text) == 0)
        doc = Parsed(text);
    // Runs on failure too: wString_Initialize resets the text before it can fail, so there is at
    // worst a null pointer to free. The parsed document keeps its own copies of the strings.
    wString_Dispose(&text);
    if (!doc) {
        Error(reply, "Failed to read schedule");
        return -3;
    }
    *reply = doc;
    return 0;
}

int Create(wSchedulesV2 *c, const json_t *request, json_t **reply)
{
    const char *name = String(request, "name");
    // Zeroed, so outputs the request does not name stay empty strings.
    char outputs[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1] = {};
    json_t *list = nullptr;
    if (jansson_extend_getArrayByName(request, "outputs", &list) == 0) {
        // i walks the request while n counts the names taken, so entries that are not strings
        // leave no gap: ["A", 5, "B"] fills outputs 0 and 1. A name that is too long is cut to
        // wScheduleV2_OUTPUT_NAME bytes.
        for (size_t i = 0, n = 0; i < json_array_size(list) && n < wScheduleV2_OUTPUTS; i++)
            if (const char *name = json_string_value(json_array_get(list, i)))
                std::snprintf(outputs[n++], sizeof outputs[0], "%s", name);
    }
    wScheduleV2 *s = nullptr;
    const int r = wSchedulesV2_OpenOrCreate(c, String(request, "uuid"), name ? name : "Unnamed", outputs, &s);
    // A result of 1, already open, is accepted: creating an existing uuid saves that schedule
    // again and replies with its present name.
    if (r < 0 || !s || wScheduleV2_Save(s) != 0) {
        Error(reply, "Failed to create schedule");
        return -1;
    }
    *reply = json_pack("{s:s,s:s}", "uuid", s->id.text, "name", s->name);
    return 0;
}

// Name, value settings and (when given) every item, all or nothing: an
// item that cannot be made refuses the whole write, naming it.
int Write(wSchedulesV2 *c, const json_t *request, json_t **reply)
{
    wScheduleV2 *s = nullptr;
    if (const int r = Named(c, request, reply, &s))
        return r;
    // Items are read as the schedule files are: with the small parser.
    char *text = json_dumps(request, JSON_COMPACT);
    uint32_t bad = 0;
    int reason = 0;
    // A request that cannot be dumped gives -1 and ends in the general error below; only -4
    // carries an item number and a reason.
    const int r = text ? wScheduleV2_ApplyWrite(s, text, std::strlen(text), &bad, &reason) : -1;
    jansson_free_dump(text);
    if (r == -4) {
        // The longest message is 31 characters, a number of up to 10 digits, a blank and 35 more:
        // 77 and the terminator, which fits.
        char message[96];
        std::snprintf(message, sizeof message, "Failed to write schedule: item %u %s", bad,
                      reason == 1 ? "repeats the uuid of an earlier item" : "is not a valid item");
        Error(reply, message);
        return -3;
    }
    if (r != 0) {
        Error(reply, "Failed to write schedule");
        return -3;
    }
    *reply = json_object();
    return 0;
}

int Delete(wSchedulesV2 *c, const json_t *request, json_t **reply)
{
    wScheduleV2 *s = nullptr;
    if (const int r = Named(c, request, reply, &s))
        return r;
    // wSchedulesV2_RemoveSchedule disposes without looking at the holders, so this test is what
    // keeps a block's pointer valid.
    if (s->holders > 0) {
        Error(reply, "Schedule in use");
        return -3;
    }
    wSchedulesV2_RemoveSchedule(c, s);
    *reply = json_object();
    return 0;
}

// Without "item" each item of the schedule is asked; with it, only the one whose uuid matches.
int ItemEvents(wSchedulesV2 *c, const json_t *request, json_t **reply)
{
    wScheduleV2 *s = nullptr;
    if (const int r = Named(c, request, reply, &s))
        return r;
    const char *from = String(request, "from"), *to = String(request, "to");
    if (!from || !to) {
        Error(reply, "Missing from/to");
        return -3;
    }
    // The limit counts per item, not over the whole reply: three items may give up to 600
    // occurrences by default.
    int32_t max = kDefaultMaxEvents;
    (void)jansson_extend_getIntValueByName(request, "max", &max);
    const char *only = String(request, "item");
    uuid wanted;
    const bool one = only && uuid_Parse(&wanted, only) == 0;
    json_t *list = json_array();
    for (LinkedListNode *n = s->items.first; n; n = n->next) {
        auto *item = (wScheduleV2Item *)n->item;
        // An "item" that is no valid uuid leaves one false and skips everything, so the reply is
        // an empty array, not an error.
        if (only && (!one || uuid_Compare(item->id.data, wanted.data) != 0))
            continue;
        // Times that cannot be parsed also give null, so the item is left out of the reply.
        json_t *events = wScheduleV2Item_GetEvents(item, from, to, max, 0);
        if (!events)
            continue;
        // The "o" format hands the reference to events over to the new object, so it is not
        // released here.
        json_array_append_new(list,
                              json_pack("{s:s,s:s,s:o}", "uuid", item->id.text, "title", item->title.text, "events", events));
    }
    *reply = list;
    return 0;
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------------

int wSchedulesV2_InitializeGlobal(void)
{
    if (g_wSchedulesV2)
        return 1;
    wSchedulesV2 *c = nullptr;
    const int r = Initialize(&c);
    // Published only when complete, so others find either null or a working collection.
    if (r == 0)
        g_wSchedulesV2 = c;
    return r;
}

void wSchedulesV2_DisposeGlobal(void)
{
    if (!g_wSchedulesV2)
        return;
    DisposeCollection(g_wSchedulesV2);
    // Cleared so that a second call does nothing and a later wSchedulesV2_InitializeGlobal builds
    // anew.
    g_wSchedulesV2 = nullptr;
}

// ---- schedules ---------------------------------------------------------------------------------------

int wSchedulesV2_GetSchedule(wSchedulesV2 *collection, const char *uuidText, wScheduleV2 **out)
{
    uuid id;
    // The parsed bytes are compared, not the texts. When nothing is found, *out is left as it was.
    if (!collection || !uuidText || uuid_Parse(&id, uuidText) != 0)
        return 1;
    for (LinkedListNode *n = collection->schedules.first; n; n = n->next) {
        auto *s = (wScheduleV2 *)n->item;
        if (uuid_Compare(s->id.data, id.data) == 0) {
            if (out)
                *out = s;
            return 0;
        }
    }
    return 1;
}

int wSchedulesV2_OpenOrCreate(wSchedulesV2 *collection, const char *uuidText, const char *name,
                              const char outputs[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1], wScheduleV2 **out)
{
    if (out)
        *out = nullptr;
    if (!collection)
        return -1;
    // Looked up first so that a uuid has one open object, shared by its users. A null or malformed
    // uuid counts as not open and goes on to wScheduleV2_Initialize. The holder count is not
    // changed in this function.
    if (wSchedulesV2_GetSchedule(collection, uuidText, out) == 0)
        return 1;
    wScheduleV2 *s = nullptr;
    if (wScheduleV2_Initialize(collection, uuidText, name, outputs, &s) != 0)
        return -1;
    if (LinkedList_AddLast(&collection->schedules, s) != 0) {
        // The list did not take the schedule, so nothing else would dispose it.
        wScheduleV2_Dispose(s);
        return -1;
    }
    if (out)
        *out = s;
    return 0;
}

void wSchedulesV2_RemoveSchedule(wSchedulesV2 *collection, wScheduleV2 *schedule)
{
    if (!collection || !schedule)
        return;
    // Disposed only if the list gave it up; a pointer that is not in this collection is left
    // alone.
    if (LinkedList_Remove(&collection->schedules, schedule))
        wScheduleV2_Dispose(schedule);
}

void wSchedulesV2_Release(wSchedulesV2 *collection, wScheduleV2 *schedule)
{
    // The list is asked before the schedule is read, since it may have been disposed already.
    if (!collection || !schedule || LinkedList_IndexOf(&collection->schedules, schedule) < 0)
        return;
    if (schedule->holders > 0)
        schedule->holders--;
    // Two holders drop to one and the schedule stays open; one drops to zero and it closes. A
    // count already at zero closes it as well.
    if (schedule->holders == 0)
        wSchedulesV2_RemoveSchedule(collection, schedule);
}

// ---- the session ----------------------------------------------------------------------------------------

int wSchedulesV2_JSON_Received(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    auto *c = (wSchedulesV2 *)context;
    if (!message || !ComMessage_ArrivedDecrypted(message))
        return -1;
    if (message->method.type != ComValue_Type_STRING || !c || !reply)
        return 0;
    // Checked before the method is looked at, so even "discover" needs an admitted sender, and
    // *reply stays unset on refusal.
    if (OwnerTrust_AuthorizeMessage(message, 0) != 1)
        return -403;
    const char *method = message->method.value.string;
    if (std::strcmp(method, "discover") == 0) {
        *reply = json_pack("{s:s,s:i}", "name", "wSchedulesV2", "version", wScheduleV2_VERSION);
        return 0;
    }
    if (std::strcmp(method, "list") == 0)
        return List(c, reply);
    using Handler = int (*)(wSchedulesV2 *, const json_t *, json_t **);
    // A new method needs an entry here and a handler of this signature; "list" stands apart
    // because it takes no request body.
    static const struct {
        const char *name;
        Handler handle;
    } kMethods[] = {
        {"read", Read}, {"create", Create}, {"write", Write}, {"delete", Delete}, {"item.events", ItemEvents},
    };
    for (const auto &m : kMethods) {
        if (std::strcmp(method, m.name) != 0)
            continue;
        // Handlers get an object or null, never another JSON type, and so must cope with a null
        // request.
        return m.handle(c, json_is_object(body) ? body : nullptr, reply);
    }
    return 0;
}
