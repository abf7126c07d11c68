// BridgeHandler: the owner of the message buses, above all the main bus.
//
// The core creates the handler at start-up, before the cloud client; the
// handler creates the main bus "MainBus", whose transport carries one device
// per cloud network and whose interface "Cloud" the cloud client adds. A
// normal task of the task worker ("BridgeHandler") works every bus in turn
// with the other normal tasks, so messages leave a bus's transport at the
// pace of that task, one per bus work. The cloud client's disposal disposes
// the handler.
//
// Ownership: the handler owns every bus in its list and its task. Memory comes
// from WAllocator. Log tag: "BridgeHandler".
#pragma once

#include <cstdint>

#include "Libs/Bridge/Bridge.h"
#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"

struct BridgeHandler {
    ComValue name;           // STRING "MainBus"
    Bridge *mainBus;         // created at initialisation, named like the handler
    StateMachineTask *task;  // normal task "BridgeHandler" running BridgeHandler_TaskWork
    LinkedList buses;        // Bridge pointers in creation order
};

// The one handler, none before BridgeHandler_Initialize and after
// BridgeHandler_Dispose.
extern BridgeHandler *g_BusHandler;

// ---- life cycle ---------------------------------------------------------------------

// Creates g_BusHandler named STRING "MainBus" with its task and the main bus.
// Returns 0 created; 1 it exists already; -1 out of memory (nothing is left).
int BridgeHandler_Initialize(void);

// Disposes and frees every bus, deletes the task, frees the handler and clears
// g_BusHandler. Returns 0 (also when there is no handler).
int BridgeHandler_Dispose(void);

// ---- buses ---------------------------------------------------------------------------

// The first bus whose name equals the given one (ComValue_Compare).
// Returns 0 with *out set (when out is given); 1 none (also without handler).
int BridgeHandler_GetBus(const ComValue *name, Bridge **out);

// The bus of that name, created and listed when there is none.
// Returns 1 it existed; 0 created; -1 it could not be created (or there is no
// handler); -2 it could not be listed (logged at ERR "FAILED7!", the bus is
// disposed and freed). *out (when given) receives the bus on 0 and 1.
int BridgeHandler_GetOrCreateBus(const ComValue *name, Bridge **out);

// Removes the bus from the list, disposes and frees it. None does nothing.
void BridgeHandler_DestroyBus(Bridge *bus);

// The list of buses (Bridge pointers), none without handler.
LinkedList *BridgeHandler_GetList(void);

// ---- polling -------------------------------------------------------------------------

// Works every bus in list order (Bridge_Work).
void BridgeHandler_Work(uint64_t now);

// The handler's task function: BridgeHandler_Work. Returns 0.
int BridgeHandler_TaskWork(StateMachineTask *task, uint64_t now);
