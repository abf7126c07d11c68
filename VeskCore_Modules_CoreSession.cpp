// VeskCore_Modules_CoreSession: stand-ins for the core session methods. None does any work; each
// answers its operation's failure result. The module's own work deletes them.
#include "VeskCore_Modules_CoreSession.h"

// ---- core session methods ----------------------------------------------------------------------

int VeskCore_JSONMessageReceived(void *, ComMessage *, json_t *, json_t **reply, uint64_t)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CORE_METHODS, "VeskCore_JSONMessageReceived");
    if (reply)
        *reply = nullptr;
    return -1;
}

int VeskCore_HomeJSONMessageReceived(void *, ComMessage *, json_t *, json_t **reply, uint64_t)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CORE_METHODS, "VeskCore_HomeJSONMessageReceived");
    if (reply)
        *reply = nullptr;
    return 0;  // the home session answers nothing
}

int VeskCore_GetAlertMailList(char *area, int room)
{
    VeskCore_Modules_Missing(VESKCORE_MISSING_CORE_METHODS, "VeskCore_GetAlertMailList");
    if (!area || room <= 0)
        return -1;
    area[0] = '\0';
    return -2;
}
