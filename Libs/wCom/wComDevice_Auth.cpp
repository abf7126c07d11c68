// wComDevice_Auth: stand-in for the authentication client's key unlock; the
// authentication client replaces it (delete this file and its header then).

#include "Libs/wCom/wComDevice_Auth.h"

#include "Libs/VLog/VLog.h"

static const char *const s_Tag = "Auth_Client";

ComKey *(*g_wComDevice_AuthStandIn_Key)(const char *keyId, int fetch) = nullptr;

ComKey *Auth_Client_AddAndUnlockKey(const char *keyId, int fetch)
{
    if (g_wComDevice_AuthStandIn_Key)
        return g_wComDevice_AuthStandIn_Key(keyId, fetch);
    if (VLog_ShouldLog(VLOG_WRN, s_Tag))
        VLog_Write(VLOG_WRN, s_Tag, __FILE__, __LINE__,
                   "Auth_Client_AddAndUnlockKey: the authentication client is not available (key %s)",
                   keyId ? keyId : "(null)");
    return nullptr;
}
