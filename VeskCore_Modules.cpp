// VeskCore_Modules: stand-ins for the modules the core calls that are not in
// the tree yet. None of them does any work; each answers its failure result.
// A module's own work deletes its stand-ins from this file.
#include "VeskCore_Modules.h"

#include "VeskCore.h"

#include "Libs/VLog/VLog.h"

namespace {

// One missing module: its log tag and whether it has been reported.
struct MissingModule {
    const char *tag;
    const char *what;
    bool reported;
};

MissingModule s_Auth = {"Auth_Client", "the authentication-server client", false};
MissingModule s_Key = {VeskCore_Tag, "the device key", false};
MissingModule s_Trust = {"OwnerTrust", "ownership and trust", false};
MissingModule s_Cloud = {"CloudClient", "the cloud client", false};
MissingModule s_CoreMethods = {VeskCore_Tag, "the core session methods", false};
MissingModule s_OTA = {"OTA", "the update manager", false};

// In the order of VeskCore_MissingModule.
MissingModule *const s_All[] = {&s_Auth, &s_Key, &s_Trust,
                                 &s_Cloud, &s_CoreMethods, &s_OTA};

// The console shows once what this build runs without.
void Missing(MissingModule &module, const char *operation)
{
    if (module.reported)
        return;
    module.reported = true;
    if (VLog_ShouldLog(VLOG_WRN, module.tag))
        VLog_Write(VLOG_WRN, module.tag, __FILE__, __LINE__,
                   "%s: %s is not available in this build", operation, module.what);
}

}  // namespace

void VeskCore_Modules_Initialize(void)
{
    for (MissingModule *module : s_All)
        module->reported = false;
}

void VeskCore_Modules_Missing(VeskCore_MissingModule module, const char *operation)
{
    Missing(*s_All[module], operation);
}

// ---- ownership and trust ---------------------------------------------------------------

int OwnerTrust_Initialize(void)
{
    Missing(s_Trust, "OwnerTrust_Initialize");
    return -1;
}

int OwnerTrust_CloudSync_BootVerify(void)
{
    Missing(s_Trust, "OwnerTrust_CloudSync_BootVerify");
    return 0;  // not owned: there is no ownership record without the module
}

int OwnerTrust_Attest_Initialize(void)
{
    Missing(s_Trust, "OwnerTrust_Attest_Initialize");
    return -1;
}

void OwnerTrust_Factory_Initialize(void)
{
    Missing(s_Trust, "OwnerTrust_Factory_Initialize");
}

int OwnerTrust_Share_Initialize(void)
{
    Missing(s_Trust, "OwnerTrust_Share_Initialize");
    return -1;
}

void OwnerTrust_Work(uint64_t)
{
    Missing(s_Trust, "OwnerTrust_Work");
}

void OwnerTrust_CloudSync_Work(uint64_t)
{
    Missing(s_Trust, "OwnerTrust_CloudSync_Work");
}

void OwnerTrust_UM_Work(uint64_t)
{
    Missing(s_Trust, "OwnerTrust_UM_Work");
}

int OwnerTrust_UM_ButtonTrampoline(void *, int, uint64_t)
{
    Missing(s_Trust, "OwnerTrust_UM_ButtonTrampoline");
    return -1;
}

int (*g_OwnerTrust_AuthorizeHook)(const ComMessage *message, int scope) = nullptr;

int OwnerTrust_AuthorizeMessage(const ComMessage *message, int scope)
{
    if (g_OwnerTrust_AuthorizeHook)
        return g_OwnerTrust_AuthorizeHook(message, scope);
    Missing(s_Trust, "OwnerTrust_AuthorizeMessage");
    return 0;
}

// ---- update manager --------------------------------------------------------------------------------

int OTA_Initialize(void)
{
    Missing(s_OTA, "OTA_Initialize");
    return -1;
}
