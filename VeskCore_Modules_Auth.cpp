// VeskCore_Modules_Auth: the accessor of the authentication client's state
// that the core passes to the cloud client's link watchdog.
#include "VeskCore_Modules_Auth.h"

int VeskCore_Modules_AuthClientOnline(void)
{
    return g_AuthClient && g_AuthClient->encryptedSession ? 1 : 0;
}
