// VeskCore_Modules_Auth: stand-ins for the authentication-server client and the device key. None does any work; each
// answers its operation's failure result. The module's own work deletes them.
#include "VeskCore_Modules_Auth.h"

// ---- authentication-server client --------------------------------------------------

Auth_Client *g_AuthClient = nullptr;

int Auth_Client_InitializeGlobal(void)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_AUTH, "Auth_Client_InitializeGlobal");
    return -2;
}

void Auth_Client_DisposeGlobal(void) {}

// ---- device key ----------------------------------------------------------------------

int VeskCore_InitializeKey(void)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_KEY, "VeskCore_InitializeKey");
    return -1;
}


int VeskCore_Modules_AuthClientOnline(void)
{
    return 0;
}
