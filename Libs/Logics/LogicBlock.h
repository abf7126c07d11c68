// LogicBlock: the record of one function block of a logic application, the
// registry that builds it from its object in the ".logic" document, its
// constants and its storage file.
//
// Logic layer. The engine holds every block in a LogicBlock record; the block
// type fills in four operations and keeps its own instance behind them. A
// type's constructor is found by type id in the one constant table of types
// (Libs/Logics/LogicBlockTypes.h). Values travel by address: an output is a
// value inside the producer's instance, an input is a slot inside the
// consumer's instance that holds the address of a producer's value (none
// while unwired), filled once by the application's wiring (Logic.h).
//
// A block keeps values across restarts in one JSON object, its storage, in
// the file "storage/<uuid>.json" of the engine's storage folder. The record
// decides when the object is written: on the next pass when asked for at
// once, otherwise at most once per storage interval of its application
// (60 s), the first write on the next pass after the first change. Files are
// replaced atomically. No two live blocks of one engine share a storage file:
// a block whose uuid another live block already holds keeps its storage in
// memory only (logged at WRN).
//
// One thread: operations run from the application's pass or its wiring.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/uuid.h"
#include "Libs/wString.h"

struct Logic;
struct LogicBlock;

// ---- value types --------------------------------------------------------------------------
// Wiring joins an input and an output of equal type text.

constexpr const char LogicBlock_BOOL[] = "BOOL";                  // one byte, 1 true, 0 false
constexpr const char LogicBlock_DEC[] = "DEC";                    // a double
constexpr const char LogicBlock_STRING[] = "STRING";              // a wString
constexpr const char LogicBlock_NETWORK_LINE[] = "NETWORK_LINE";  // a network line record
constexpr const char LogicBlock_CARRIER_LINE[] = "CARRIER_LINE";  // a carrier record

// ---- operations a block type fills in ---------------------------------------------------------

// Serves the address of the output of that type text and name (both compared
// exactly) in *out. Returns 1 served, 0 not.
typedef int (*LogicBlock_GetOutputPtrFunction)(void *instance, const char *type, const char *name,
                                               void **out);
// Serves the address of the input slot of that type text and name in *slot;
// the wiring stores a producer's value address (or none) in the slot.
// Returns 1 served, 0 not.
typedef int (*LogicBlock_GetInputPtrFunction)(void *instance, const char *type, const char *name,
                                              void ***slot);
// One step. now: the application's monotonic time in seconds; tick: the tick
// number (1, 2, 3, ...) on a pass on which the one-second tick fell, else -1.
typedef void (*LogicBlock_WorkFunction)(void *instance, double now, int32_t tick);
// Releases what the instance holds and frees it.
typedef void (*LogicBlock_DisposeFunction)(void *instance);

// A type's constructor: allocates the instance (its first field is the block
// record), fills the operations, reads constants and storage, clears its
// input slots, sets its outputs' initial values and, when it differs from 0,
// the rate divisor, then hands the instance out. Returns 0, or a negative
// value (out of memory, or the type cannot work here); the registry then
// drops the block.
typedef int (*LogicBlock_Constructor)(LogicBlock *block, void **instance);

// ---- the record ---------------------------------------------------------------------------

struct LogicBlock {
    uint8_t dirty;           // the storage object changed and is not written yet
    uint8_t saveNow;         // write the storage object on the next pass
    Logic *owner;            // the application
    json_t *block;           // the block's object in the document (borrowed)
    json_t *input;           // its "input" array, or none (borrowed)
    json_t *constant;        // its "constant" object, or none (borrowed)
    json_t *persistent;      // its "persistent" object, or none (borrowed)
    json_t *storage;         // the storage object, or none; one reference owned
    double nextSave;         // seconds; the earliest write of a dirty object; 0 at creation
    struct uuid uuid;        // from "uuid"; names the storage file
    uint32_t id;             // from "id": the block number used by wiring
    uint32_t type;           // from "type": the type id
    int32_t rateDivisor;     // 0 every pass; N > 0 only on ticks that are multiples of N
    void *instance;          // the type's own record; opaque to the engine
    LogicBlock_GetOutputPtrFunction GetOutputPtr;
    LogicBlock_GetInputPtrFunction GetInputPtr;
    LogicBlock_WorkFunction Work;
    LogicBlock_DisposeFunction Dispose;
    uint8_t keepsFile;       // 1 while this block holds its uuid's storage file
};

// ---- registry and record ------------------------------------------------------------------

// Builds a block of the owner from its document object: reads "id" and
// "type" (unsigned integers) and "uuid" (a uuid text of 36 characters), takes
// "input", "constant" and "persistent", claims the uuid's storage file and
// calls the type's constructor.
// Returns 0 with *out set (out may be none; the owner then has to keep the
// record some other way); -1 out of memory; -2 "id", "type" or "uuid" missing,
// a "uuid" that is not a uuid text, an unknown type id, or the constructor
// failed. Nothing is logged here; a block whose storage file another block
// holds is logged at WRN and kept without a file.
[[nodiscard]] int LogicBlock_Initialize(Logic *owner, json_t *object, LogicBlock **out);

// The per-pass step: the storage write when due, the rate-divisor test, then
// the type's Work.
void LogicBlock_Work(LogicBlock *block, double now, int32_t tick);

// The type's GetOutputPtr and GetInputPtr; 0 when the operation or the
// instance is missing.
int LogicBlock_GetOutput(LogicBlock *block, const char *type, const char *name, void **out);
int LogicBlock_GetInput(LogicBlock *block, const char *type, const char *name, void ***slot);

// Calls the type's Dispose with the instance (when both exist), gives the
// storage file back, releases the storage object (a change not written yet is
// lost) and frees the record. None is ignored.
void LogicBlock_Dispose(LogicBlock *block);

// ---- reading inputs -------------------------------------------------------------------------
// The producer's value behind a slot, or the given value while unwired.

inline uint8_t LogicBlock_ReadBool(const void *slot, uint8_t unwired)
{
    return slot ? *static_cast<const uint8_t *>(slot) : unwired;
}
inline double LogicBlock_ReadDec(const void *slot, double unwired)
{
    return slot ? *static_cast<const double *>(slot) : unwired;
}
inline const char *LogicBlock_ReadText(const void *slot, const char *unwired)
{
    const wString *s = static_cast<const wString *>(slot);
    return s ? (s->text ? s->text : "") : unwired;
}

// ---- constants ------------------------------------------------------------------------------

// Looks the name up in "persistent", then in "constant"; *out (may be none)
// receives the value, borrowed from the document.
// Returns 2 found in "persistent"; 1 found in "constant"; 0 neither.
int LogicBlock_GetConstant(const LogicBlock *block, const char *name, json_t **out);

// Typed look-ups: the result of LogicBlock_GetConstant (2 or 1) when the value
// exists and reads as the type, else 0 with *out unchanged (the block keeps
// its default).
//   BOOL:   true, false, an integer or a real (true above 0);
//   WLDEC:  a real, an integer or a wholly numeric text;
//   STRING: a text (borrowed from the document);
//   ENUM:   an integer or a real (truncated), as unsigned 32 bits.
int LogicBlock_GetConstant_BOOL(const LogicBlock *block, const char *name, uint8_t *out);
int LogicBlock_GetConstant_WLDEC(const LogicBlock *block, const char *name, double *out);
int LogicBlock_GetConstant_STRING(const LogicBlock *block, const char *name, const char **out);
int LogicBlock_GetConstant_ENUM(const LogicBlock *block, const char *name, uint32_t *out);

// ---- storage --------------------------------------------------------------------------------

// The value under the key of the block's storage object; *out (may be none)
// receives it, borrowed from the object. Without an object the file is loaded
// (again on every call until it loads; a file that does not hold a JSON
// object counts as missing).
// Returns 0 found; -1 no storage object and no loadable file; -2 no such key.
int LogicBlock_GetStorageValue(LogicBlock *block, const char *key, json_t **out);

// Puts the value under the key (the block takes the value's reference, also
// on failure), loading the file first or starting an empty object. Marks the
// object dirty; atOnce 1 asks for the write on the next pass, 0 for the next
// due time: the flag of the last call before the next pass decides.
// Returns 0; -1 no block or key, or the key cannot be set.
int LogicBlock_SetStorageValue(LogicBlock *block, const char *key, json_t *value, uint8_t atOnce);

// Typed storage look-ups with the rules of the constants above: 1 found and
// readable, else 0 with *out unchanged.
int LogicBlock_GetStorage_Bool(LogicBlock *block, const char *key, uint8_t *out);
int LogicBlock_GetStorage_WLDEC(LogicBlock *block, const char *key, double *out);
// Stores a real; the result of LogicBlock_SetStorageValue.
int LogicBlock_SetStorage_WLDEC(LogicBlock *block, const char *key, double value, uint8_t atOnce);
