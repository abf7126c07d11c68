// LogicBlock: block records, their constants and their storage objects.
#include "Libs/Logics/LogicBlock.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/Logics/Logics.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Manages the record that stands between the engine and a block type's own instance.
// Initialization reads the identity from JSON, claims the storage file and then lets the type's
// constructor fill in the operations, which later calls forward to. Constants are borrowed from
// the document, while storage is one JSON object, loaded on first use and changed in memory.
// Setting a value only marks that object; LogicBlock_Work writes it on a later pass. Typed readers
// for both sources go through one template, so a failed read leaves the caller's default alone.
#define BLOCK_LOG(level, ...) VLOG(level, Logics_TAG, __VA_ARGS__)

namespace {

Logics *EngineOf(const LogicBlock *block)
{
    return block && block->owner ? block->owner->engine : nullptr;
}

// The storage object, loaded from the file when there is none yet; none
// when the block keeps no file or the file holds no JSON object.
json_t *Storage(LogicBlock *block)
{
    // Loading is put off until a value is asked for. A failed load leaves storage null, so the
    // next call tries the file again; a block without a file gets an object only when a value is
    // set.
    if (!block->storage && block->keepsFile) {
        json_t *loaded = Logic_GetBlockStorage(block->owner, block->uuid.text);
        if (json_is_object(loaded))
            block->storage = loaded;
        else
            jansson_free(loaded);
    }
    return block->storage;
}

// jansson_extend's boolean reader into a byte.
int ReadBool(const json_t *value, const char *, uint8_t *out)
{
    // The library reader writes an int, while blocks keep booleans in one byte. The unused name
    // parameter gives this function the same shape as the other readers, so ReadTyped can call it.
    int flag = 0;
    const int r = jansson_extend_getBoolValueByName(value, nullptr, &flag);
    if (r == 0)
        *out = (uint8_t)flag;
    return r;
}

// The storage look-up in the shape of LogicBlock_GetConstant: 1 found, else 0.
int FindStorage(LogicBlock *block, const char *key, json_t **out)
{
    // Turns both failure codes, -1 and -2, into 0, the "not found" answer ReadTyped expects from a
    // finder.
    return LogicBlock_GetStorageValue(block, key, out) == 0 ? 1 : 0;
}

// Looks the value up with find (its positive answer is the result) and reads
// it with the typed reader of jansson_extend; 0 with *out unchanged when
// either fails.
template <class Block, class T, class Reader>
int ReadTyped(int (*find)(Block *, const char *, json_t **), Block *block, const char *name, T *out,
              Reader read)
{
    json_t *value = nullptr;
    const int where = find(block, name, &value);
    // Reading into a local is what keeps *out unchanged on failure. The finder's result is tested
    // first, so the reader does not run without a value. A value found in "persistent" that does
    // not read as the type gives 0; the one in "constant" is not tried instead.
    T typed{};
    if (where <= 0 || read(value, nullptr, &typed) != 0)
        return 0;
    if (out)
        *out = typed;
    return where;
}

}  // namespace

// ---- registry and record ------------------------------------------------------------------

int LogicBlock_Initialize(Logic *owner, json_t *object, LogicBlock **out)
{
    if (out)
        *out = nullptr;
    // 1.
    LogicBlock *block = static_cast<LogicBlock *>(WAllocator_Calloc(sizeof(LogicBlock)));
    if (!block)
        return -1;
    block->owner = owner;
    block->block = object;
    block->input = json_object_get(object, "input");
    block->constant = json_object_get(object, "constant");
    block->persistent = json_object_get(object, "persistent");
    uuid_Clear(&block->uuid);
    // 2. A uuid text that does not parse would name the nil uuid's file, and
    // every such block would share it: such a block is refused.
    const char *uuidText = nullptr;
    // Nothing but the record is held at this point, neither claim nor storage nor instance, so
    // freeing the record is the whole cleanup.
    if (jansson_extend_getUIntValueByName(object, "id", &block->id) != 0 ||
        jansson_extend_getUIntValueByName(object, "type", &block->type) != 0 ||
        jansson_extend_getStringValueByName(object, "uuid", &uuidText) != 0 ||
        !uuid_Validate(uuidText) || uuid_Parse(&block->uuid, uuidText) != 0) {
        WAllocator_Free(block);
        return -2;
    }
    // 3. Storage cleared by the zeroed record; the file is claimed.
    Logics *engine = EngineOf(block);
    // Claimed before the constructor runs, because a constructor may read stored values and
    // Storage loads the file only when keepsFile is set.
    block->keepsFile = (uint8_t)Logics_ClaimStorage(engine, &block->uuid);
    if (engine && !block->keepsFile)
        BLOCK_LOG(VLOG_WRN, "LogicBlock_Initialize: block #%u has the uuid %s of another block; its storage is kept in memory only",
                  block->id, block->uuid.text);
    // 4.
    const LogicBlockType *type = LogicBlockType_Find(block->type);
    void *instance = nullptr;
    // On failure LogicBlock_Dispose gives back the claim and any storage the constructor loaded.
    // The instance is still null in the record, so the type's Dispose is not called and a failing
    // constructor has to free its own instance.
    if (!type || type->initialize(block, &instance) != 0) {
        LogicBlock_Dispose(block);
        return -2;
    }
    block->instance = instance;
    // 5.
    if (out)
        *out = block;
    return 0;
}

void LogicBlock_Work(LogicBlock *block, double now, int32_t tick)
{
    // 1. A failed write leaves both marks: a save-now write is tried on the
    // next pass, a dirty one at the next due time.
    if (block->storage && (block->saveNow || (block->dirty && block->nextSave <= now))) {
        // Set before the attempt, so a failing dirty write is held back for a whole interval too.
        block->nextSave = now + block->owner->storageInterval;
        // Without a file the marks are simply cleared, as the object in memory is all there is.
        if (!block->keepsFile || Logic_SetBlockStorage(block->owner, block->uuid.text, block->storage) == 0) {
            block->dirty = 0;
            block->saveNow = 0;
        }
    }
    // 2.
    if (block->rateDivisor > 0 && (tick < 0 || tick % block->rateDivisor != 0))
        return;
    // 3.
    if (block->Work && block->instance)
        block->Work(block->instance, now, tick);
}

int LogicBlock_GetOutput(LogicBlock *block, const char *type, const char *name, void **out)
{
    if (!block || !block->GetOutputPtr || !block->instance)
        return 0;
    return block->GetOutputPtr(block->instance, type, name, out);
}

int LogicBlock_GetInput(LogicBlock *block, const char *type, const char *name, void ***slot)
{
    if (!block || !block->GetInputPtr || !block->instance)
        return 0;
    return block->GetInputPtr(block->instance, type, name, slot);
}

void LogicBlock_Dispose(LogicBlock *block)
{
    if (!block)
        return;
    // The type goes first, while the record, its owner and its storage are still there for it to
    // use.
    if (block->Dispose && block->instance)
        block->Dispose(block->instance);
    block->instance = nullptr;
    // Only the holder gives the file back. A block that was refused the claim has the same uuid as
    // the one that holds it, and releasing here would drop that other block's claim.
    if (block->keepsFile)
        Logics_ReleaseStorage(EngineOf(block), &block->uuid);
    jansson_free(block->storage);
    WAllocator_Free(block);
}

// ---- constants ------------------------------------------------------------------------------

int LogicBlock_GetConstant(const LogicBlock *block, const char *name, json_t **out)
{
    if (!block || !name)
        return 0;
    // jansson returns null for a missing object as well as for a missing key, so neither section
    // needs its own test. With "Limit" 5 in "constant" and 8 in "persistent", the answer is 8 and
    // the result 2.
    json_t *value = json_object_get(block->persistent, name);
    int where = 2;
    if (!value) {
        value = json_object_get(block->constant, name);
        where = 1;
    }
    if (!value)
        return 0;
    if (out)
        *out = value;
    return where;
}

int LogicBlock_GetConstant_BOOL(const LogicBlock *block, const char *name, uint8_t *out)
{
    return ReadTyped(LogicBlock_GetConstant, block, name, out, ReadBool);
}

int LogicBlock_GetConstant_WLDEC(const LogicBlock *block, const char *name, double *out)
{
    return ReadTyped(LogicBlock_GetConstant, block, name, out, jansson_extend_getDblValueByName);
}

int LogicBlock_GetConstant_STRING(const LogicBlock *block, const char *name, const char **out)
{
    return ReadTyped(LogicBlock_GetConstant, block, name, out, jansson_extend_getStringValueByName);
}

int LogicBlock_GetConstant_ENUM(const LogicBlock *block, const char *name, uint32_t *out)
{
    return ReadTyped(LogicBlock_GetConstant, block, name, out, jansson_extend_getUIntValueByName);
}

// ---- storage --------------------------------------------------------------------------------

int LogicBlock_GetStorageValue(LogicBlock *block, const char *key, json_t **out)
{
    if (!block || !Storage(block))
        return -1;
    // A null key counts as not found, but only after the object was loaded; without an object the
    // answer is -1.
    json_t *value = key ? json_object_get(block->storage, key) : nullptr;
    if (!value)
        return -2;
    if (out)
        *out = value;
    return 0;
}

int LogicBlock_SetStorageValue(LogicBlock *block, const char *key, json_t *value, uint8_t atOnce)
{
    if (!block || !key) {
        // The caller has handed its reference over, so the early failures must release it here.
        jansson_free(value);
        return -1;
    }
    // Loading the file before starting an empty object keeps the other keys: a later write
    // replaces the whole file with this object.
    if (!Storage(block) && !(block->storage = json_object())) {
        jansson_free(value);
        return -1;
    }
    // json_object_set_new takes the reference even when it fails, so releasing the value here
    // would be one release too many. A null value also fails, and the marks stay as they were.
    if (json_object_set_new(block->storage, key, value) != 0)
        return -1;
    block->dirty = 1;
    block->saveNow = atOnce ? 1 : 0;
    return 0;
}

int LogicBlock_GetStorage_Bool(LogicBlock *block, const char *key, uint8_t *out)
{
    return ReadTyped(FindStorage, block, key, out, ReadBool);
}

int LogicBlock_GetStorage_WLDEC(LogicBlock *block, const char *key, double *out)
{
    return ReadTyped(FindStorage, block, key, out, jansson_extend_getDblValueByName);
}

int LogicBlock_SetStorage_WLDEC(LogicBlock *block, const char *key, double value, uint8_t atOnce)
{
    // json_real gives null for NaN and infinity, so such a value ends as -1 and what was stored
    // under the key remains.
    return LogicBlock_SetStorageValue(block, key, json_real(value), atOnce);
}
