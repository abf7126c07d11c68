// Logic: loading, wiring and running one logic application.
#include "Libs/Logics/Logic.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Turns a JSON document into a running graph of blocks and drives it pass by pass.
// Logic_Initialize checks the header, builds the block records, indexes them by number and only
// then wires them, because an element may name a block that stands later. Wiring stores addresses
// of producers' values in consumers' slots, so a pass moves data without copying it through the
// application. A top-level application gets a task whose step works out the tick and runs the
// list; a page gets none. The blocks borrow JSON objects from the application's document, so
// teardown disposes blocks before the document.
#define LOGIC_LOG(level, ...) VLOG(level, Logics_TAG, __VA_ARGS__)

// Block numbers in ascending order, each with the first block that has it.
struct LogicBlockIndex {
    // The pointers are borrowed: the records belong to the application's block list, and the index
    // must not outlive or free them.
    std::vector<std::pair<uint32_t, LogicBlock *>> byId;
};

namespace {

// Read's answer when the name could not be stored.
constexpr int kNoMemory = -100;

// The header of the document (the failures are the Logic_READ_* codes).
int Read(Logic *app)
{
    json_t *doc = app->document;
    if (!json_is_object(doc))
        return Logic_READ_NO_DOCUMENT;
    if (JSON_getInt(doc, "version", 0, nullptr) != Logic_VERSION)
        return Logic_READ_VERSION;
    if (app->parent) {
        // A page has no timing of its own. Its blocks read storageInterval through their owner, so
        // the parent's value has to be copied here, before they are built.
        app->tickPeriod = app->parent->tickPeriod;
        app->storageInterval = app->parent->storageInterval;
    } else {
        // The device manager knows the device by the same "id": an
        // application under another uuid could not be found when its device
        // goes, so a device's application must have a uuid of its own.
        const char *id = jansson_readString(doc, "id");
        // The branch is empty because the condition does the work: uuid_Parse writes straight into
        // app->uuid. The else branches run only when the text is refused: a device's application
        // then fails, while one without a device gets a generated uuid.
        if (uuid_Validate(id) && uuid_Parse(&app->uuid, id) == 0) {
        } else if (app->device) {
            return Logic_READ_NO_ID;
        } else {
            (void)uuid_Generate(&app->uuid);
        }
    }
    // Must be read before the "block" test below, which applies only to enabled documents.
    app->enabled = (uint8_t)JSON_getBool(doc, "enabled", 1, nullptr);
    const char *name = nullptr;
    if (jansson_extend_getStringValueByName(doc, "name", &name) == 0) {
        // Replaces the name Logic_Initialize stored from its caller. A page passed "Pump" whose
        // document says "Mixer" becomes "Mixer"; without a readable "name" it stays "Pump", and
        // only an empty one becomes "NoName!".
        if (wString_Set(&app->name, name) != 0)
            return kNoMemory;
    } else if (app->name.length == 0) {
        if (wString_Set(&app->name, "NoName!") != 0)
            return kNoMemory;
    }
    if (app->enabled && !json_is_array(json_object_get(doc, "block")))
        return Logic_READ_NO_BLOCKS;
    return 0;
}

// Builds every block of "block" in order; a block that cannot be built is
// left out.
void ReadBlocks(Logic *app)
{
    size_t i;
    json_t *object;
    // A disabled document may lack "block"; jansson reports size 0 for anything that is not an
    // array, so the loop then does nothing. While it runs there is no index yet, so a constructor
    // that calls Logic_GetBlock walks the list and finds only blocks built earlier.
    json_array_foreach(json_object_get(app->document, "block"), i, object) {
        LogicBlock *block = nullptr;
        if (LogicBlock_Initialize(app, object, &block) != 0)
            continue;
        // A record that did not get into the list has no owner to free it later, so it is disposed
        // here, which also gives back its storage claim.
        if (LinkedList_AddLast(&app->blocks, block) != 0)
            LogicBlock_Dispose(block);
    }
}

// The index of block numbers; without memory for it look-ups walk the list.
void BuildIndex(Logic *app)
{
    // Failure is not an error: app->index stays null and Logic_GetBlock falls back to the list
    // with the same result.
    LogicBlockIndex *index = new (std::nothrow) LogicBlockIndex;
    if (!index)
        return;
    try {
        // Reserving the full count keeps emplace_back from reallocating. The catch covers a failed
        // allocation, so that no exception leaves the loader.
        index->byId.reserve((size_t)app->blocks.count);
        for (LinkedListNode *n = app->blocks.first; n; n = n->next) {
            LogicBlock *b = static_cast<LogicBlock *>(n->item);
            index->byId.emplace_back(b->id, b);
        }
    } catch (...) {
        delete index;
        return;
    }
    // Stable, so that of equal numbers the first block of the document stays first.
    std::stable_sort(index->byId.begin(), index->byId.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // Published only once sorted, since the binary search relies on ascending numbers. Blocks
    // numbered 7, 3, 7 give 3, 7, 7, with the earlier 7 in front.
    app->index = index;
}

// One wiring element of the consumer's "input".
void Connect(Logic *app, LogicBlock *consumer, json_t *element)
{
    const char *type = nullptr, *name = nullptr, *output = nullptr;
    uint32_t producerId = 0;
    // The reads stop at the first failure, and nothing has been wired by then. The one "type" text
    // is passed to both ends, so consumer and producer must each serve their name under that same
    // type.
    if (jansson_extend_getStringValueByName(element, "type", &type) != 0 ||
        jansson_extend_getStringValueByName(element, "name", &name) != 0 ||
        jansson_extend_getStringValueByName(element, "output", &output) != 0 ||
        jansson_extend_getUIntValueByName(element, "block", &producerId) != 0)
        return;
    LogicBlock *producer = Logic_GetBlock(app, producerId);
    if (!producer)
        return;
    // The slot is the address of a pointer inside the consumer's instance; writing through it is
    // what makes the connection.
    void **slot = nullptr;
    if (LogicBlock_GetInput(consumer, type, name, &slot) != 1 || !slot) {
        LOGIC_LOG(VLOG_ERR, "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)",
                  output, producer->id, name, consumer->id);
        return;
    }
    void *value = nullptr;
    // Only the address is stored, so the consumer sees each later change of the value without
    // being wired again. When several elements name the same input, the last one to get this far
    // decides, even if its output is not served and the slot is cleared.
    if (LogicBlock_GetOutput(producer, type, output, &value) == 1 && value) {
        *slot = value;
        return;
    }
    LOGIC_LOG(VLOG_ERR, "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)",
              output, producer->id, name, consumer->id);
    *slot = nullptr;
}

char *CopyText(const char *text)
{
    // The copy takes n + 1 bytes so that the terminating zero goes with it.
    size_t n = strlen(text);
    char *copy = static_cast<char *>(WAllocator_Alloc(n + 1));
    if (copy)
        memcpy(copy, text, n + 1);
    return copy;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------------

int Logic_Initialize(Logics *engine, VirtualDevice *device, json_t *document, Logic *parent,
                     const char *name, Logic **out)
{
    // Cleared first, so every failure return leaves the caller with a null pointer.
    if (out)
        *out = nullptr;
    // 1.
    Logic *app = static_cast<Logic *>(WAllocator_Calloc(sizeof(Logic)));
    if (!app)
        return -1;
    // 2.
    app->engine = engine;
    app->device = device;
    app->parent = parent;
    // An own reference keeps the document alive for the blocks, which hold borrowed pointers into
    // it, whatever the caller does with its reference.
    app->document = json_incref(document);
    app->tickNumber = 0;
    app->tickPeriod = Logic_TICK_PERIOD;
    app->nextTick = 0.0;
    app->storageInterval = Logic_STORAGE_INTERVAL;
    app->enabled = parent ? 1 : 0;
    uuid_Clear(&app->uuid);
    if (wString_Initialize(&app->name, 16) != 0 || wString_Set(&app->name, name ? name : "") != 0) {
        Logic_Dispose(app);
        return -1;
    }
    // 3., 4.
    int r = Read(app);
    if (r == kNoMemory) {
        Logic_Dispose(app);
        return -1;
    }
    if (r < 0) {
        LOGIC_LOG(VLOG_ERR, "Failed to read Logics application! Errorcode: %i", r);
        Logic_Dispose(app);
        return -3;
    }
    // 5., 6.
    ReadBlocks(app);
    BuildIndex(app);
    Logic_ConnectBlocks(app);
    // 7.
    if (!parent) {
        // Created last, so the task's context is a fully wired application. Pages are skipped
        // because their parent's pass runs them.
        app->task = StateMachineWorker_CreateTask(app, Logic_TaskWork, "Logic", app->uuid.text);
        if (!app->task) {
            Logic_Dispose(app);
            return -6;
        }
    }
    // 8.
    if (out)
        *out = app;
    return 0;
}

void Logic_Dispose(Logic *app)
{
    if (!app)
        return;
    // Blocks go first: their records point into the document, and each one reaches the engine
    // through its owner to give back its storage file.
    while (LogicBlock *block = static_cast<LogicBlock *>(LinkedList_RemoveFirst(&app->blocks)))
        LogicBlock_Dispose(block);
    LinkedList_Dispose(&app->blocks);
    delete app->index;
    app->index = nullptr;
    jansson_free(app->document);
    app->document = nullptr;
    if (app->task)
        StateMachineWorker_DeleteTask(app->task);
    app->task = nullptr;
    wString_Dispose(&app->name);
    WAllocator_Free(app->fullName);
    WAllocator_Free(app);
}

// ---- running ------------------------------------------------------------------------------

int Logic_TaskWork(StateMachineTask *task, uint64_t now)
{
    Logic *app = static_cast<Logic *>(task->context);
    if (!app)
        return 0;
    const double seconds = (double)now / 1000.0;
    // The tick is worked out once, before the pass starts, so every block of the pass gets the
    // same number. A time of 12500 ms becomes 12.5 s here.
    Logic_Work(app, seconds, Logic_NextTick(app, seconds));
    return 0;
}

int32_t Logic_NextTick(Logic *app, double now)
{
    if (app->nextTick > now)
        return -1;
    // Counted from now, not from the old due time, so missed periods are not made up. With period
    // 1.0, a pass at 12.3 ticks and sets 13.3; if the next pass comes only at 16.0, it yields a
    // single tick and sets 17.0.
    app->nextTick = now + app->tickPeriod;
    return ++app->tickNumber;
}

void Logic_Work(Logic *app, double now, int32_t tick)
{
    for (LinkedListNode *n = app->blocks.first; n; n = n->next)
        LogicBlock_Work(static_cast<LogicBlock *>(n->item), now, tick);
}

void Logic_ConnectBlocks(Logic *app)
{
    for (LinkedListNode *n = app->blocks.first; n; n = n->next) {
        LogicBlock *consumer = static_cast<LogicBlock *>(n->item);
        size_t i;
        json_t *element;
        // A block without an "input" array has size 0 for jansson and is passed over.
        json_array_foreach(consumer->input, i, element)
            Connect(app, consumer, element);
    }
}

// ---- look-ups -----------------------------------------------------------------------------

const char *Logic_GetFullName(Logic *app)
{
    if (!app)
        return "";
    if (!app->fullName) {
        const char *own = app->name.text ? app->name.text : "";
        if (app->parent) {
            // Recursion climbs to the top-level application, and each level keeps its own result.
            // "Main" around "Pump" gives "Main/Pump": 4 + 1 + 4 characters, 10 bytes with the
            // terminator.
            const char *above = Logic_GetFullName(app->parent);
            size_t n = strlen(above) + 1 + strlen(own);
            app->fullName = static_cast<char *>(WAllocator_Alloc(n + 1));
            if (app->fullName)
                snprintf(app->fullName, n + 1, "%s/%s", above, own);
        } else {
            app->fullName = CopyText(own);
        }
        // Without memory the bare name is returned and nothing is kept, so the next call tries
        // again.
        if (!app->fullName)
            return own;
    }
    return app->fullName;
}

LogicBlock *Logic_GetBlock(Logic *app, uint32_t id)
{
    if (!app)
        return nullptr;
    if (app->index) {
        const auto &byId = app->index->byId;
        auto at = std::lower_bound(byId.begin(), byId.end(), id,
                                   [](const auto &entry, uint32_t v) { return entry.first < v; });
        // lower_bound stops at the first entry not below id, which may be a larger number or the
        // end; both mean there is no such block.
        return at != byId.end() && at->first == id ? at->second : nullptr;
    }
    for (LinkedListNode *n = app->blocks.first; n; n = n->next)
        if (static_cast<LogicBlock *>(n->item)->id == id)
            return static_cast<LogicBlock *>(n->item);
    return nullptr;
}

LogicBlock *Logic_GetBlockByUUID(Logic *app, const char *uuidText)
{
    if (!app || !uuidText)
        return nullptr;
    for (LinkedListNode *n = app->blocks.first; n; n = n->next) {
        LogicBlock *b = static_cast<LogicBlock *>(n->item);
        // A plain text comparison: the caller's spelling, including letter case, must match the
        // text held in the record.
        if (strcmp(b->uuid.text, uuidText) == 0)
            return b;
    }
    return nullptr;
}

void *Logic_GetBlockByTypeAndName(Logic *app, uint32_t type, const char *name)
{
    if (!app || !name)
        return nullptr;
    for (LinkedListNode *n = app->blocks.first; n; n = n->next) {
        LogicBlock *b = static_cast<LogicBlock *>(n->item);
        // The result is an untyped instance pointer, so the type test is what lets a caller cast
        // it to that type's record.
        if (b->type != type)
            continue;
        json_t *value = nullptr;
        // The look-up prefers "persistent" over "constant", and the value may be any JSON kind, so
        // it is checked to be a string before strcmp.
        if (LogicBlock_GetConstant(b, "Name", &value) && json_is_string(value) &&
            strcmp(json_string_value(value), name) == 0)
            return b->instance;
    }
    return nullptr;
}

// ---- block storage files ------------------------------------------------------------------

const char *Logic_GetBlockStoragePath(Logic *app, const char *uuidText, char *path, size_t size)
{
    const char *folder = app && app->engine && app->engine->storageFolder.text
                             ? app->engine->storageFolder.text
                             : Logics_STORAGE_FOLDER;
    snprintf(path, size, "%s/%s.json", folder, uuidText ? uuidText : "");
    return path;
}

json_t *Logic_GetBlockStorage(Logic *app, const char *uuidText)
{
    char path[256];
    return jansson_load_file(Logic_GetBlockStoragePath(app, uuidText, path, sizeof path), 0, nullptr);
}

int Logic_SetBlockStorage(Logic *app, const char *uuidText, const json_t *value)
{
    // The text is made before the file is touched, so a value that cannot be dumped leaves the old
    // file as it was. Without a flag for bare values, json_dumps accepts only objects and arrays.
    char *text = value ? json_dumps(value, JSON_INDENT(1)) : nullptr;
    if (!text)
        return -1;
    char path[256];
    int r = File_WriteAtomic(Logic_GetBlockStoragePath(app, uuidText, path, sizeof path), text,
                             (int)strlen(text));
    // Freed whether or not the write succeeded.
    jansson_free_dump(text);
    return r == 0 ? 0 : -1;
}
