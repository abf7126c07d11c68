// VeskCore_Modules_Auth: the core's view of the authentication-server client
// and the device key. Both modules are in the tree; this part only gathers
// their headers for the core and keeps the one accessor the core reads.
#pragma once

#include "Libs/Auth/Auth_Client.h"
#include "VeskCore_Key.h"
#include "VeskCore_Modules.h"

// 1 when the authentication client has its encrypted session to the server.
int VeskCore_Modules_AuthClientOnline(void);
