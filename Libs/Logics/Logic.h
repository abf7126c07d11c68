// Logic: one logic application, a loaded ".logic" document of typed function
// blocks wired output to input.
//
// Logic layer. A top-level application belongs to a virtual device of the
// model "LOGIC" (Logics.h) and runs as a normal task of the task worker
// ("Logic/<uuid>"); a nested application, a page, belongs to an inline-page
// block of another application, has no device and no task, and is run by
// that block inside its parent's pass. Loading builds every block through the
// type registry (LogicBlock.h), leaving out those that cannot be built, and
// wires them: each input slot receives the address of its producer's value,
// so a pass reads inputs without look-ups. A pass runs every block once in
// document order; a producer that stands later in the document is therefore
// seen one pass late. The tick falls once per period (1 s) on the first pass
// at or after its due time and is handed to every block as its number
// (1, 2, 3, ...), -1 on the passes between.
//
// Rewiring (an inline page loaded or disposed) resolves every element again,
// so no input keeps the address of a value that is gone. One thread.
//
// The ".logic" document:
//   "version" 3 (an integer; a real is truncated, a numeric text converted);
//   "id" the application's uuid text (a top-level application with a device
//        must have one); "enabled" (default true; a disabled document needs
//        no "block", and its blocks, when it has any, still run); "name"
//        (default "NoName!"); "block" the array of block objects in run
//        order, each with "id", "type", "uuid", "input" (wiring objects
//        {"type", "name", "output", "block"}), "constant", "persistent" and
//        the keys of its type.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

struct LogicBlock;
struct LogicBlockIndex;
struct Logics;
struct StateMachineTask;
struct VirtualDevice;

constexpr int32_t Logic_VERSION = 3;
constexpr double Logic_TICK_PERIOD = 1.0;        // seconds
constexpr double Logic_STORAGE_INTERVAL = 60.0;  // seconds between two writes of one block's storage

// Header failures of a document (inside "Failed to read Logics application!
// Errorcode: %i").
constexpr int Logic_READ_NO_DOCUMENT = -1;
constexpr int Logic_READ_VERSION = -2;
constexpr int Logic_READ_NO_BLOCKS = -4;
constexpr int Logic_READ_NO_ID = -5;  // a device's application without a uuid "id"

struct Logic {
    Logics *engine;             // the engine; a page has its parent's
    VirtualDevice *device;      // the application's device, or none (pages)
    Logic *parent;              // the application around a page, or none
    struct uuid uuid;           // from "id"; all zero for a page
    json_t *document;           // one reference held
    int32_t tickNumber;         // 0 at load; the first tick is 1
    double tickPeriod;          // seconds, 1.0
    double nextTick;            // monotonic seconds; 0 at load
    double storageInterval;     // seconds, 60.0
    uint8_t enabled;            // the document's "enabled"
    wString name;
    char *fullName;             // built on first use and kept; owned
    StateMachineTask *task;     // top level only
    LinkedList blocks;          // LogicBlock, document order; owned
    LogicBlockIndex *index;     // block numbers to blocks, first one wins
};

// ---- life cycle ---------------------------------------------------------------------------

// Loads an application: reads the header, builds and wires the blocks, and
// for a top-level application (no parent) creates its task.
//   device: the application's device, or none;
//   parent, name: for a page, the application around it and the page's name
//                 (the document's "name" replaces it when it has one).
// Returns 0 with *out set (out may be none only when the caller finds the
// application otherwise, as through its task); -1 out of memory; -3 the
// document was refused (ERR "Failed to read Logics application! Errorcode:
// %i" with Logic_READ_*); -6 the task could not be created. Nothing is left
// behind on failure.
[[nodiscard]] int Logic_Initialize(Logics *engine, VirtualDevice *device, json_t *document,
                                   Logic *parent, const char *name, Logic **out);

// Disposes every block from first to last (their unwritten storage changes
// are lost), releases the document, deletes the task and frees the record.
// None is ignored.
void Logic_Dispose(Logic *application);

// ---- running ------------------------------------------------------------------------------

// The task step of a top-level application: now in monotonic milliseconds.
// Returns 0.
int Logic_TaskWork(StateMachineTask *task, uint64_t now);

// The tick argument of a pass at now (seconds): when the next tick is due it
// moves one period past now and the tick number grows by one, which is
// returned; otherwise -1.
int32_t Logic_NextTick(Logic *application, double now);

// Runs every block once, in document order, with (now, tick).
void Logic_Work(Logic *application, double now, int32_t tick);

// Wires every block's inputs from scratch, element by element in document
// order. An element missing a key, or naming no block, is skipped silently;
// an input the consumer does not serve is logged at ERR ending in
// "(GetInput returned False)"; an output the producer does not serve is
// logged ending in "(GetOutput returned False)" and leaves the input unwired.
void Logic_ConnectBlocks(Logic *application);

// ---- look-ups -----------------------------------------------------------------------------

// The name, or for a page the parent's full name, "/" and the name; built on
// the first call and kept.
const char *Logic_GetFullName(Logic *application);

// The first block with that number, or none.
LogicBlock *Logic_GetBlock(Logic *application, uint32_t id);
// The first block whose uuid text equals the text, or none.
LogicBlock *Logic_GetBlockByUUID(Logic *application, const char *uuidText);
// The instance of the first block of the type whose constant "Name" is a text
// equal to the name, or none.
void *Logic_GetBlockByTypeAndName(Logic *application, uint32_t type, const char *name);

// ---- block storage files ------------------------------------------------------------------

// The path "<storage folder>/<uuid text>.json".
const char *Logic_GetBlockStoragePath(Logic *application, const char *uuidText, char *path,
                                      size_t size);

// The parsed storage file of the block with that uuid text (a new reference
// the caller releases), or none when it is missing or does not parse.
json_t *Logic_GetBlockStorage(Logic *application, const char *uuidText);

// Replaces the storage file with the object, indented by one space, through a
// scratch copy, so a power cut leaves the old or the new file.
// Returns 0; -1 the value cannot be dumped or the file cannot be written.
int Logic_SetBlockStorage(Logic *application, const char *uuidText, const json_t *value);
