// VeskCore_Modules: stand-ins for the modules the core calls that are not in
// the tree yet. None of them does any work; each answers its failure result.
// A module's own work deletes its stand-ins from this file.
#include "VeskCore_Modules.h"

#include "VeskCore.h"

#include "Libs/Bridge/BridgeHandler.h"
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

MissingModule *const s_All[] = {&s_Auth, &s_Key, &s_Trust,
                                 &s_Cloud, &s_CoreMethods, &s_OTA};

// Says once per module and start of the core that it is missing, naming the first
// operation that needed it, so the console shows what this build runs without.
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

// ---- authentication-server client --------------------------------------------------

Auth_Client *g_AuthClient = nullptr;

int Auth_Client_InitializeGlobal(void)
{
    Missing(s_Auth, "Auth_Client_InitializeGlobal");
    return -2;
}

void Auth_Client_DisposeGlobal(void) {}

// ---- device key ----------------------------------------------------------------------

int VeskCore_InitializeKey(void)
{
    Missing(s_Key, "VeskCore_InitializeKey");
    return -1;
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

// ---- cloud client ------------------------------------------------------------------------

CloudClient *g_CloudClient = nullptr;
CloudClientNetwork *g_CloudNetwork = nullptr;

int CloudClient_InitializeGlobal(const char *, uint16_t, const ComValue *)
{
    Missing(s_Cloud, "CloudClient_InitializeGlobal");
    return -1;
}

// The cloud client owns the bus handler's life from start-up on: disposing
// the client disposes the handler.
void CloudClient_DisposeGlobal(void)
{
    BridgeHandler_Dispose();
}

int CloudClient_GetNetwork(CloudClient *, const ComValue *, CloudClientNetwork **)
{
    Missing(s_Cloud, "CloudClient_GetNetwork");
    return -1;
}

int CloudClient_NewNetwork(CloudClient *, const ComValue *, CloudClientNetwork **)
{
    Missing(s_Cloud, "CloudClient_NewNetwork");
    return -1;
}

void CloudClient_RemoveNetwork(CloudClient *, CloudClientNetwork **holder)
{
    // Nothing can have been created, but the caller's holder must not keep a
    // pointer it believes was released.
    if (holder)
        *holder = nullptr;
}

int CloudClient_CentralData_Updated(CloudClient *)
{
    Missing(s_Cloud, "CloudClient_CentralData_Updated");
    return -1;
}

void CloudClient_CheckLink(CloudClient *, int, uint64_t)
{
    Missing(s_Cloud, "CloudClient_CheckLink");
}

int CloudClientNetwork_InitializeGlobal(const ComValue *)
{
    Missing(s_Cloud, "CloudClientNetwork_InitializeGlobal");
    return -1;
}

void CloudClientNetwork_DisposeGlobal(void) {}

int CloudClientNetwork_OpenSession(CloudClientNetwork *, const ComValue *, const ComValue *,
                                   const ComValue *, CloudClientSession **)
{
    Missing(s_Cloud, "CloudClientNetwork_OpenSession");
    return -1;
}

void CloudClientSession_OnMessage(CloudClientSession *, void *, wComSession_JSONMessageReceived)
{
    Missing(s_Cloud, "CloudClientSession_OnMessage");
}

// ---- core session methods ----------------------------------------------------------------------

int VeskCore_JSONMessageReceived(void *, ComMessage *, json_t *, json_t **reply, uint64_t)
{
    Missing(s_CoreMethods, "VeskCore_JSONMessageReceived");
    if (reply)
        *reply = nullptr;
    return -1;
}

int VeskCore_HomeJSONMessageReceived(void *, ComMessage *, json_t *, json_t **reply, uint64_t)
{
    Missing(s_CoreMethods, "VeskCore_HomeJSONMessageReceived");
    if (reply)
        *reply = nullptr;
    return 0;  // the home session answers nothing
}

int VeskCore_GetAlertMailList(char *area, int room)
{
    Missing(s_CoreMethods, "VeskCore_GetAlertMailList");
    if (!area || room <= 0)
        return -1;
    area[0] = '\0';
    return -2;
}

// ---- update manager --------------------------------------------------------------------------------

int OTA_Initialize(void)
{
    Missing(s_OTA, "OTA_Initialize");
    return -1;
}

// ---- fields of the missing records -------------------------------------------------------------------

int VeskCore_Modules_AuthClientOnline(void)
{
    return 0;
}

json_t *VeskCore_Modules_CentralData(CloudClient *)
{
    return nullptr;
}

wComSession *VeskCore_Modules_ProtocolSession(CloudClientSession *)
{
    return nullptr;
}

void VeskCore_Modules_SetAnswerDeviceMethods(CloudClientNetwork *, uint8_t) {}
