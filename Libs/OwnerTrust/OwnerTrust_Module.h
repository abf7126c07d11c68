// OwnerTrust_Module: the one product module that states the ownership rules
// of this unit.
//
// At start the product registers exactly one module record: whether it admits
// enrollments, whether several owners may share the unit, whether the
// enrollment window may stay open, whether a factory reset is allowed. The
// enrollment window, the enrollment protocol, the core's reports, the factory
// console and the controller's factory reset ask it. The module may keep 64
// bytes of its own state in the ownership record (OwnerTrust_SetModuleState),
// handed back to it when it sets its persistence hooks.
//
// Trust layer. Registration reports on standard output, not the log: lines
// beginning "❌ " (refused) or "✅ " (registered). Main-loop thread only.
#pragma once

#include <cstdint>

#include "Libs/uuid.h"

// The device type a module must name: this build's hardware type.
constexpr const char VESKCORE_DEVICE_TYPE[] = "a3d1e733-06cb-4741-8570-15393e262402";

// Ownership capability bits, as the core reports them.
enum {
    OwnerTrust_Capability_MultiOwner = 1,                // "multiOwner"
    OwnerTrust_Capability_OwnerAddOverSession = 2,       // "ownerAddOverSession"
    OwnerTrust_Capability_ResetRequiredForNewOwner = 4,  // "resetRequiredForNewOwner"
    OwnerTrust_Capability_Transfer = 8,                  // "transfer" (never set)
};

// The module record, fields in this order.
struct OwnerTrust_Module {
    uuid deviceType;                     // must be VESKCORE_DEVICE_TYPE
    uint8_t permissive;                  // 1: admission is permissive (required by multiOwner)
    int (*admit)(void *context);         // mandatory; 1 admits an enrollment
    int (*resetAllowed)(void *context);  // mandatory; 1 allows a factory reset
    void *context;                       // handed to both and to the persistence hooks
    uint8_t multiOwner;                  // 1: several owners, added over the enrollment session
    uint8_t alwaysOpen;                  // 1: the window opens by itself (requires multiOwner)
};

// Persistence hooks: save writes the module's state into a 64-byte area
// (room 64) and returns the bytes used; restore takes the stored state and
// whether it is valid.
typedef int (*OwnerTrust_ModuleSave)(void *context, uint8_t *buffer, int room);
typedef void (*OwnerTrust_ModuleRestore)(void *context, const uint8_t *state, int valid);

// ---- registration ---------------------------------------------------------------------------

// Registers a copy of the record (printed on standard output either way).
//   0   registered
//   -1  no record, or admit or resetAllowed missing
//   -2  a module is already registered (the first stays)
//   -3  deviceType is not VESKCORE_DEVICE_TYPE
//   -4  multiOwner without permissive
//   -5  alwaysOpen without multiOwner
int OwnerTrust_RegisterModule(const OwnerTrust_Module *module);

// The registered record, or none.
const OwnerTrust_Module *OwnerTrust_GetModule(void);

// 1 only when a module is registered and its flag is 1.
int OwnerTrust_Module_MultiOwner(void);
int OwnerTrust_Module_AlwaysOpen(void);

// 3 (multiOwner, ownerAddOverSession) for a multi-owner module; 4
// (resetRequiredForNewOwner) for any other registration and for none.
int OwnerTrust_Module_Capabilities(void);

// 1 when a module is registered and its resetAllowed answers 1, else 0.
int OwnerTrust_Module_ResetAllowed(void);

// ---- persistence ------------------------------------------------------------------------------

// Sets the hooks, reads the module state from the ownership record and calls
// the restore hook at once with it and its valid flag; the module is then
// restored.
//   0   set and restored
//   -1  no module, or a hook missing
//   -2  the module state could not be read
int OwnerTrust_Module_SetPersistence(OwnerTrust_ModuleSave save, OwnerTrust_ModuleRestore restore);

// 1 once the persistence hooks were set and the restore hook called.
int OwnerTrust_Module_IsRestored(void);

// Asks the save hook for the state (64 zeroed bytes, room 64) and stores it
// in the ownership record.
//   the store's result  (0 stored)
//   -1  no module or no save hook
//   -2  the hook reports more than 64 bytes, or a negative count
int OwnerTrust_Module_StateChanged(void);

// ---- the boot check ---------------------------------------------------------------------------

// Called on every pass of the enrollment window's work step with the
// monotonic time: once 10000 ms have passed since the first call, prints the
// warning when no module is registered, once.
void OwnerTrust_Module_BootCheck(uint64_t nowMs);

// ---- life cycle (tests) -----------------------------------------------------------------------

// Forgets the registration, the hooks and the boot check. A unit registers
// once per process; tests start each case clean with this.
void OwnerTrust_Module_Dispose(void);
