// VeskCore_Modules_CoreSession: stand-ins for the core session methods, until that module lands.
// A module that lands deletes its stand-ins here (and in VeskCore_Modules_CoreSession.cpp) and
// this header includes the module's own header instead.
#pragma once

#include "VeskCore_Modules.h"

// ---- core session methods ----------------------------------------------------------------------

// The core session's and the home session's JSON request hooks.
int VeskCore_JSONMessageReceived(void *context, ComMessage *request, json_t *body, json_t **reply,
                                 uint64_t now);
int VeskCore_HomeJSONMessageReceived(void *context, ComMessage *request, json_t *body,
                                     json_t **reply, uint64_t now);
// The alert mail list: the number of addresses; -1 no area or no room; -2 it
// does not fit (area emptied).
int VeskCore_GetAlertMailList(char *area, int room);
