// wComKeys: the registered key store of the session layer and the answers of
// an empty slot.
#include "Libs/wCom/wComKeys.h"

namespace {

const wComKeys_Ops *s_Ops = nullptr;

}  // namespace

void wComKeys_Register(const wComKeys_Ops *ops)
{
    s_Ops = ops;
}

const wComKeys_Ops *wComKeys_Registered(void)
{
    return s_Ops;
}

int wComKeys_AddKey(const char *keyId, int fetch, wComKeys_Entry *entry)
{
    if (entry)
        *entry = wComKeys_Entry{};
    if (!s_Ops || !s_Ops->AddKey)
        return -1;
    wComKeys_Entry found{};
    const int r = s_Ops->AddKey(keyId, fetch, &found);
    if (r == 0 && entry)
        *entry = found;
    return r;
}

ComKey *wComKeys_AddAndUnlockKey(const char *keyId, int fetch)
{
    return s_Ops && s_Ops->AddAndUnlockKey ? s_Ops->AddAndUnlockKey(keyId, fetch) : nullptr;
}

int wComKeys_RequestServerKey(wComSession *session)
{
    return s_Ops && s_Ops->RequestServerKey ? s_Ops->RequestServerKey(session) : -1;
}
