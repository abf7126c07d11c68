// VeskCore_Modules_Auth: stand-ins for the authentication-server client and the device key, until that module lands.
// A module that lands deletes its stand-ins here (and in VeskCore_Modules_Auth.cpp) and
// this header includes the module's own header instead.
#pragma once

#include "VeskCore_Modules.h"

// ---- authentication-server client ---------------------------------------------------

extern Auth_Client *g_AuthClient;
// 0 created or there; -1 out of memory; -2 initialisation failed.
int Auth_Client_InitializeGlobal(void);
void Auth_Client_DisposeGlobal(void);

// ---- device key -----------------------------------------------------------------------

// Makes sure a usable device key pair exists: 0; negative failures (-1 the
// wrap key could not be read, ... -11).
int VeskCore_InitializeKey(void);


// 1 when the authentication client has its encrypted session to the server.
int VeskCore_Modules_AuthClientOnline(void);
