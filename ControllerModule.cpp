// ControllerModule: the template of the controller's module and its hooks.
#include "ControllerModule.h"

#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "VeskCore.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

// The module names the build's hardware type, the same the core reports.
static_assert(std::string_view(VESKCORE_DEVICE_TYPE) == std::string_view(VeskCore_HARDWARE_TYPE));

namespace {

// The one piece of state here: ControllerModule_Restore sets it, ControllerModule_Dispose clears
// it, and ControllerModule_Save never looks at it.
uint8_t s_Restored;

// The module's messages go to standard output, as the registry's do.
__attribute__((format(printf, 1, 2))) void Print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Flushed at once, so a message does not wait in the buffer when standard output is a pipe or
    // a file.
    std::fflush(stdout);
}

// The context can stay null because the hooks ignore that argument.
const OwnerTrust_Module kTemplate = {
    .deviceType = {},  // set from VESKCORE_DEVICE_TYPE at registration
    .permissive = 1,
    .admit = ControllerModule_Admit,
    .resetAllowed = ControllerModule_ResetAllowed,
    .context = nullptr,
    .multiOwner = 1,
    .alwaysOpen = 0,
};

}  // namespace

int ControllerModule_Register(void)
{
    OwnerTrust_Module module = kTemplate;
    // The static_assert above only compares two texts; whether they form a uuid is first known
    // here, before anything is registered.
    if (uuid_Parse(&module.deviceType, VESKCORE_DEVICE_TYPE) != 0) {
        Print("❌ ControllerModule: VESKCORE_DEVICE_TYPE is not a uuid — module NOT registered\n");
        return -1;
    }
    int r = OwnerTrust_RegisterModule(&module);
    if (r != 0) {
        Print("❌ ControllerModule: OwnerTrust_RegisterModule failed (%i) — UnsafeMode will never open and "
              "enrollment is impossible (PP §18.7)\n",
              r);
        return -2;
    }
    // Runs only after the registration succeeded, so -3 means a registered module without
    // persistence hooks.
    r = OwnerTrust_Module_SetPersistence(ControllerModule_Save, ControllerModule_Restore);
    if (r != 0) {
        Print("❌ ControllerModule: OwnerTrust_Module_SetPersistence failed (%i) — UnsafeMode will never arm "
              "(PP §8.2(4))\n",
              r);
        return -3;
    }
    return 0;
}

int ControllerModule_Admit(void *)
{
    return 1;
}

// VeskController_FactoryReset goes on only when the consent is exactly 1.
int ControllerModule_ResetAllowed(void *)
{
    return 1;
}

int ControllerModule_Save(void *, uint8_t *buffer, int room)
{
    // Also keeps a negative room from turning into a huge size in the cast below.
    if (!buffer || room < 1)
        return -1;
    // With a room of 8 the buffer becomes 1 and seven zeros, with no stale bytes left behind.
    std::memset(buffer, 0, (size_t)room);
    buffer[0] = 1;
    return 1;
}

// Neither the bytes nor the valid argument is examined, so any call sets the mark.
void ControllerModule_Restore(void *, const uint8_t *, int)
{
    s_Restored = 1;
}

int ControllerModule_IsRestored(void)
{
    return s_Restored;
}

void ControllerModule_Dispose(void)
{
    s_Restored = 0;
}
