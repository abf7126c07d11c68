// VeskCore_Modules_Cloud: stand-ins for the cloud client. None does any work; each
// answers its operation's failure result. The module's own work deletes them.
#include "VeskCore_Modules_Cloud.h"

#include "Libs/Bridge/BridgeHandler.h"

// ---- cloud client ------------------------------------------------------------------------

CloudClient *g_CloudClient = nullptr;
CloudClientNetwork *g_CloudNetwork = nullptr;

int CloudClient_InitializeGlobal(const char *, uint16_t, const ComValue *)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CLOUD, "CloudClient_InitializeGlobal");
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
    VeskCore_Modules_Missing(VESKCORE_MISSING_CLOUD, "CloudClient_GetNetwork");
    return -1;
}

int CloudClient_NewNetwork(CloudClient *, const ComValue *, CloudClientNetwork **)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CLOUD, "CloudClient_NewNetwork");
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
    VeskCore_Modules_Missing(VESKCORE_MISSING_CLOUD, "CloudClient_CentralData_Updated");
    return -1;
}

void CloudClient_CheckLink(CloudClient *, int, uint64_t)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CLOUD, "CloudClient_CheckLink");
}

int CloudClientNetwork_InitializeGlobal(const ComValue *)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CLOUD, "CloudClientNetwork_InitializeGlobal");
    return -1;
}

void CloudClientNetwork_DisposeGlobal(void) {}

int CloudClientNetwork_OpenSession(CloudClientNetwork *, const ComValue *, const ComValue *,
                                   const ComValue *, CloudClientSession **)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CLOUD, "CloudClientNetwork_OpenSession");
    return -1;
}

void CloudClientSession_OnMessage(CloudClientSession *, void *, wComSession_JSONMessageReceived)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CLOUD, "CloudClientSession_OnMessage");
}


// ---- fields of the cloud client's records ----------------------------------------------

json_t *VeskCore_Modules_CentralData(CloudClient *)
{
    return nullptr;
}

wComSession *VeskCore_Modules_ProtocolSession(CloudClientSession *)
{
    return nullptr;
}

void VeskCore_Modules_SetAnswerDeviceMethods(CloudClientNetwork *, uint8_t) {}
