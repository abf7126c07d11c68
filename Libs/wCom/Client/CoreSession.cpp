// CoreSession: spawning from and unspawning to the core session.
#include "Libs/wCom/Client/CoreSession.h"

#include "Libs/VeskCoreRecord.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"

namespace {

// Looks the parent up on each call instead of keeping it, so both operations follow the current
// core session. It is null without one or after its disposal; spawning then returns -4 and
// unspawning does nothing.
wComSession *CoreParent(void)
{
    return g_VeskCore.session ? g_VeskCore.session->session : nullptr;
}

}  // namespace

int VeskCore_SpawnSession(const ComValue *name, const char *typeUuid, wComSession **holder)
{
    wComSession *parent = CoreParent();
    if (!parent)
        return -4;
    return wComSession_Spawn(parent, typeUuid, nullptr, name, nullptr, holder);
}

void VeskCore_UnSpawnSession(wComSession *session)
{
    wComSession *parent = CoreParent();
    if (!parent || !session)
        return;
    wComSession_Unspawn(parent, session);
}
