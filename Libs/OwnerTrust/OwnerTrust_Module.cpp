// OwnerTrust_Module: the registry of the one product module, its persistence
// hooks and the boot check that warns when nothing registered.
#include "Libs/OwnerTrust/OwnerTrust_Module.h"

#include "Libs/OwnerTrust/OwnerTrust.h"

#include <cstdio>
#include <cstring>

namespace {

// Keeps one registry record that all functions here share. Registration comes first: it checks the
// rules and copies the module in, and until then the persistence calls return -1 and the flag
// queries 0. Setting the hooks hands the stored state to the module at once; later changes flow
// the other way, through the save hook into the ownership record. The boot check runs beside this,
// driven by repeated calls with a clock.
constexpr uint64_t kBootCheckDelayMs = 10000;

struct Registry {
    OwnerTrust_Module module;
    uint8_t registered;
    OwnerTrust_ModuleSave save;
    OwnerTrust_ModuleRestore restore;
    uint8_t restored;
    uint64_t bootCheckSince;  // monotonic ms of the first boot check; 0 none yet
    uint8_t bootCheckDone;
};
Registry s_Registry;

void Print(const char *line)
{
    std::printf("%s\n", line);
    // Flushed so that the line appears at once even when standard output is a buffered pipe or
    // file.
    std::fflush(stdout);
}

}  // namespace

// ---- registration ---------------------------------------------------------------------------

int OwnerTrust_RegisterModule(const OwnerTrust_Module *module)
{
    if (!module || !module->admit || !module->resetAllowed) {
        Print("❌ OwnerTrust: module registration refused — admit/resetAllowed are mandatory (PP §8.4)");
        return -1;
    }
    if (s_Registry.registered) {
        Print("❌ OwnerTrust: module registration refused — a module is already registered");
        return -2;
    }
    uuid type;
    if (uuid_Parse(&type, VESKCORE_DEVICE_TYPE) != 0) {
        Print("❌ OwnerTrust: module registration refused — VESKCORE_DEVICE_TYPE is not a uuid");
        return -3;
    }
    // Compares the binary ids, so a module has to fill the data bytes of its uuid and not just the
    // text.
    if (std::memcmp(type.data, module->deviceType.data, sizeof type.data) != 0) {
        Print("❌ OwnerTrust: module registration refused — deviceType does not match this build (PP §18.7)");
        return -3;
    }
    // Flags count only when exactly 1, here and in the queries; any other value reads as off.
    if (module->multiOwner == 1 && module->permissive != 1) {
        Print("❌ OwnerTrust: module registration refused — multiOwner requires permissive (C8, ZizavAdaduDA PRD01)");
        return -4;
    }
    if (module->alwaysOpen == 1 && module->multiOwner != 1) {
        Print("❌ OwnerTrust: module registration refused — alwaysOpen requires multiOwner (C9, PP §8.1-A2)");
        return -5;
    }
    // A shallow copy: the caller's record may go away, but the context and the hooks' code must
    // outlive the registration.
    s_Registry.module = *module;
    s_Registry.registered = 1;
    std::printf("✅ OwnerTrust: module registered for type %s%s%s%s\n", VESKCORE_DEVICE_TYPE,
                module->permissive == 1 ? " — PERMISSIVE admission (PP §8.4 explicit)" : "",
                module->multiOwner == 1 ? " — MULTI-OWNER session UM (ZizavAdaduDA D4)" : "",
                module->alwaysOpen == 1 ? " — ALWAYS-OPEN UM, passcode is the only gate (PP §8.1-A2)" : "");
    std::fflush(stdout);
    return 0;
}

const OwnerTrust_Module *OwnerTrust_GetModule(void)
{
    return s_Registry.registered ? &s_Registry.module : nullptr;
}

int OwnerTrust_Module_MultiOwner(void)
{
    return s_Registry.registered && s_Registry.module.multiOwner == 1 ? 1 : 0;
}

int OwnerTrust_Module_AlwaysOpen(void)
{
    return s_Registry.registered && s_Registry.module.alwaysOpen == 1 ? 1 : 0;
}

int OwnerTrust_Module_Capabilities(void)
{
    return OwnerTrust_Module_MultiOwner()
               ? OwnerTrust_Capability_MultiOwner | OwnerTrust_Capability_OwnerAddOverSession
               : OwnerTrust_Capability_ResetRequiredForNewOwner;
}

int OwnerTrust_Module_ResetAllowed(void)
{
    const OwnerTrust_Module *m = OwnerTrust_GetModule();
    // The hook is asked on each call, so its answer may change while the unit runs.
    return m && m->resetAllowed(m->context) == 1 ? 1 : 0;
}

// ---- persistence ------------------------------------------------------------------------------

int OwnerTrust_Module_SetPersistence(OwnerTrust_ModuleSave save, OwnerTrust_ModuleRestore restore)
{
    if (!s_Registry.registered || !save || !restore)
        return -1;
    uint8_t state[OwnerTrust_ModuleStateSize];
    const int valid = OwnerTrust_GetModuleState(state);
    // Only a negative value is a read failure. With 0 the restore hook still runs, so it must test
    // the flag before using the bytes.
    if (valid < 0)
        return -2;
    // Stored before the restore hook runs, so a hook that reports a state change from inside it
    // already finds its save hook.
    s_Registry.save = save;
    s_Registry.restore = restore;
    restore(s_Registry.module.context, state, valid);
    s_Registry.restored = 1;
    return 0;
}

int OwnerTrust_Module_IsRestored(void)
{
    return s_Registry.restored;
}

int OwnerTrust_Module_StateChanged(void)
{
    if (!s_Registry.registered || !s_Registry.save)
        return -1;
    // Zeroed because the whole area is stored whatever count the hook returns; bytes it leaves
    // alone are kept as 0.
    uint8_t state[OwnerTrust_ModuleStateSize] = {};
    const int used = s_Registry.save(s_Registry.module.context, state, OwnerTrust_ModuleStateSize);
    if (used < 0 || used > OwnerTrust_ModuleStateSize)
        return -2;
    return OwnerTrust_SetModuleState(state);
}

// ---- the boot check ---------------------------------------------------------------------------

void OwnerTrust_Module_BootCheck(uint64_t nowMs)
{
    if (s_Registry.bootCheckDone)
        return;
    if (s_Registry.bootCheckSince == 0) {
        // Zero marks a check that has not begun, so a clock reading of 0 is stored as 1.
        s_Registry.bootCheckSince = nowMs == 0 ? 1 : nowMs;
        return;
    }
    // After a first call at 5000 ms, a call at 14999 returns here and one at 15000 goes on.
    if (nowMs - s_Registry.bootCheckSince < kBootCheckDelayMs)
        return;
    // Set whether or not a module is registered, so the registry is examined only once.
    s_Registry.bootCheckDone = 1;
    if (!s_Registry.registered)
        Print("❌ OwnerTrust: NO MODULE REGISTERED — UnsafeMode permanently closed, enrollment impossible (PP §18.7)");
}

// ---- life cycle -------------------------------------------------------------------------------

void OwnerTrust_Module_Dispose(void)
{
    // Clears the record in place, so a pointer obtained earlier from GetModule then shows an empty
    // module.
    s_Registry = Registry{};
}
