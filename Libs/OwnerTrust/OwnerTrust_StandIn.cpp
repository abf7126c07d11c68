// OwnerTrust_StandIn: stand-ins for ownership and trust while the module is
// not in the tree. None of them does any work; each answers its failure
// result, or what a test put into g_OwnerTrust_StandIn.
#include "Libs/OwnerTrust/OwnerTrust_StandIn.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/MissingModule.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComTrust.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

MissingModule s_Trust = {.tag = "OwnerTrust", .what = "ownership and trust", .reportedIn = 0};

void Report(const char *operation)
{
    MissingModule_Report(&s_Trust, operation);
}

}  // namespace

// ---- ownership and trust ---------------------------------------------------------------

namespace {

// What the protocol layer below asks of ownership and trust.
const wComTrust_Ops s_ProtocolTrust = {
    .AuthorizeMessage = OwnerTrust_AuthorizeMessage,                        // services, log stream
    .GetPinnedSignerKey = OwnerTrust_GetPinnedSignerKey,                    // signed messages
    .IsOwnerUuid = OwnerTrust_IsOwnerUuid,                                  // signed messages, key lookup
    .Key_IsOwnerType = OwnerTrust_Key_IsOwnerType,                          // key lookup
    .Share_RecipientHasLiveGrant = OwnerTrust_Share_RecipientHasLiveGrant,  // key lookup
    .VerifyOwnerCert = OwnerTrust_VerifyOwnerCert,                          // key lookup
};

}  // namespace

void OwnerTrust_StandIn_Register(void)
{
    wComTrust_Register(&s_ProtocolTrust);
}

int OwnerTrust_Initialize(void)
{
    OwnerTrust_StandIn_Register();
    Report("OwnerTrust_Initialize");
    return -1;
}

int OwnerTrust_CloudSync_BootVerify(void)
{
    Report("OwnerTrust_CloudSync_BootVerify");
    return 0;  // not owned: there is no ownership record without the module
}

int OwnerTrust_Attest_Initialize(void)
{
    Report("OwnerTrust_Attest_Initialize");
    return -1;
}

void OwnerTrust_Factory_Initialize(void)
{
    Report("OwnerTrust_Factory_Initialize");
}

int OwnerTrust_Share_Initialize(void)
{
    Report("OwnerTrust_Share_Initialize");
    return -1;
}

void OwnerTrust_Work(uint64_t)
{
    Report("OwnerTrust_Work");
}

void OwnerTrust_CloudSync_Work(uint64_t)
{
    Report("OwnerTrust_CloudSync_Work");
}

void OwnerTrust_UM_Work(uint64_t)
{
    Report("OwnerTrust_UM_Work");
}

int OwnerTrust_UM_ButtonTrampoline(void *, int, uint64_t)
{
    Report("OwnerTrust_UM_ButtonTrampoline");
    return -1;
}

int (*g_OwnerTrust_AuthorizeHook)(const ComMessage *message, int scope) = nullptr;

int OwnerTrust_AuthorizeMessage(const ComMessage *message, int scope)
{
    if (g_OwnerTrust_AuthorizeHook)
        return g_OwnerTrust_AuthorizeHook(message, scope);
    Report("OwnerTrust_AuthorizeMessage");
    return 0;
}

OwnerTrust_StandInState g_OwnerTrust_StandIn;

void OwnerTrust_StandIn_Reset(void)
{
    g_OwnerTrust_StandIn = OwnerTrust_StandInState{};
}

namespace {

int OwnerIndex(const uint8_t *id)
{
    if (!id || uuid_IsEmpty(id))
        return -1;
    const OwnerTrust_StandInState &t = g_OwnerTrust_StandIn;
    for (int i = 0; i < t.ownerCount && i < 4; i++)
        if (std::memcmp(t.owners[i].id, id, 16) == 0)
            return i;
    return -1;
}

}  // namespace

int OwnerTrust_GetState(void)
{
    Report("OwnerTrust_GetState");
    return g_OwnerTrust_StandIn.state;
}

int OwnerTrust_OwnerCount(void)
{
    return std::clamp(g_OwnerTrust_StandIn.ownerCount, 0, 4);
}

int OwnerTrust_GetOwner(int index, OwnerTrust_Owner *out)
{
    if (!out || index < 0 || index >= OwnerTrust_OwnerCount())
        return -1;
    *out = g_OwnerTrust_StandIn.owners[index];
    return 0;
}

int OwnerTrust_GetOwnerId(uuid *out)
{
    if (!out || OwnerTrust_OwnerCount() == 0)
        return -1;
    uuid_Set(out, g_OwnerTrust_StandIn.owners[0].id);
    return 0;
}

int OwnerTrust_IsOwnerUuid(const uint8_t *id)
{
    return OwnerIndex(id) >= 0 ? 1 : 0;
}

int OwnerTrust_Key_IsOwnerType(uint8_t keyType)
{
    return (keyType == 2 || keyType == 3 || keyType == 5) ? 1 : 0;
}

ComKey *OwnerTrust_GetPinnedSignerKey(const uuid *signer)
{
    int i = signer ? OwnerIndex(signer->data) : -1;
    return i >= 0 ? g_OwnerTrust_StandIn.pinned[i] : nullptr;
}

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t *id)
{
    if (!id || uuid_IsEmpty(id))
        return 0;
    const OwnerTrust_StandInState &t = g_OwnerTrust_StandIn;
    for (int i = 0; i < t.grantCount && i < 4; i++)
        if (std::memcmp(t.grants[i], id, 16) == 0)
            return 1;
    return 0;
}

int OwnerTrust_VerifyOwnerCert(const ComPublicKey *)
{
    return g_OwnerTrust_StandIn.verifyOwnerCert;
}

void OwnerTrust_GetRights(const char **text, uint16_t *length)
{
    const char *rights = g_OwnerTrust_StandIn.rights;
    if (text)
        *text = rights[0] ? rights : nullptr;
    if (length)
        *length = rights[0] ? (uint16_t)(std::strlen(rights) + 1) : 0;
}

int OwnerTrust_Rights_SetString(const char *text)
{
    Report("OwnerTrust_Rights_SetString");
    // Without the trust store nothing can be persisted (-3) unless a test says otherwise.
    const int result = g_OwnerTrust_StandIn.rightsSetResult;
    if (result == 0)
        std::snprintf(g_OwnerTrust_StandIn.rights, sizeof g_OwnerTrust_StandIn.rights, "%s", text ? text : "");
    return result;
}

int OwnerTrust_GetOwnerCert(ComPublicKey **out)
{
    Report("OwnerTrust_GetOwnerCert");
    if (!out || !g_OwnerTrust_StandIn.ownerCertMail)
        return -1;
    *out = nullptr;
    if (ComPublicKey_InitializePtr(nullptr, 0, out) != 0)
        return -1;
    if (ComPublicKey_SetMail(*out, g_OwnerTrust_StandIn.ownerCertMail) != 0) {
        ComPublicKey_DisposePtr(out);
        return -1;
    }
    return 0;
}

int OwnerTrust_CloudSync_GetDeniedCerts(void)
{
    return g_OwnerTrust_StandIn.deniedCerts;
}

int OwnerTrust_Share_GetVerifiedMailList(char *area, int room)
{
    if (!area || room <= 0)
        return -1;
    size_t n = std::strlen(g_OwnerTrust_StandIn.shareMails);
    if (n + 1 > (size_t)room) {
        area[0] = '\0';
        return -2;
    }
    std::memcpy(area, g_OwnerTrust_StandIn.shareMails, n + 1);
    return 0;
}

int OwnerTrust_Reset(void)
{
    Report("OwnerTrust_Reset");
    g_OwnerTrust_StandIn.resets++;
    return g_OwnerTrust_StandIn.resetResult;
}

int OwnerTrust_PurgeForeignCerts(void)
{
    Report("OwnerTrust_PurgeForeignCerts");
    return -2;
}

int OwnerTrust_UM_IsOpen(void)
{
    return g_OwnerTrust_StandIn.umOpen;
}

void OwnerTrust_UM_Close(int reason)
{
    g_OwnerTrust_StandIn.umCloseReason = reason;
    g_OwnerTrust_StandIn.resetsAtUmClose = g_OwnerTrust_StandIn.resets;
    g_OwnerTrust_StandIn.umOpen = 0;
}

int OwnerTrust_Module_Capabilities(void)
{
    return 0;
}
