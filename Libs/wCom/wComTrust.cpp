// wComTrust: the registered answers of ownership and trust, and the refusal
// of an empty slot.
#include "Libs/wCom/wComTrust.h"

namespace {

// Holds the single record through which the callers below reach their operations. Each caller
// tests the record and its own slot on every call, so a partly filled record works and a missing
// operation yields that caller's fixed answer.
const wComTrust_Ops *s_Ops = nullptr;

}  // namespace

void wComTrust_Register(const wComTrust_Ops *ops)
{
    s_Ops = ops;
}

const wComTrust_Ops *wComTrust_Registered(void)
{
    return s_Ops;
}

int wComTrust_AuthorizeMessage(const ComMessage *message, int scope)
{
    return s_Ops && s_Ops->AuthorizeMessage ? s_Ops->AuthorizeMessage(message, scope) : 0;
}

ComKey *wComTrust_GetPinnedSignerKey(const uuid *signer)
{
    return s_Ops && s_Ops->GetPinnedSignerKey ? s_Ops->GetPinnedSignerKey(signer) : nullptr;
}

// With no operation to ask, the answer is 1, because here it is "owner" that restricts.
int wComTrust_IsOwnerUuid(const uint8_t *id)
{
    return s_Ops && s_Ops->IsOwnerUuid ? s_Ops->IsOwnerUuid(id) : 1;
}

int wComTrust_Key_IsOwnerType(uint8_t keyType)
{
    return s_Ops && s_Ops->Key_IsOwnerType ? s_Ops->Key_IsOwnerType(keyType) : 0;
}

int wComTrust_Share_RecipientHasLiveGrant(const uint8_t *id)
{
    return s_Ops && s_Ops->Share_RecipientHasLiveGrant ? s_Ops->Share_RecipientHasLiveGrant(id) : 0;
}

int wComTrust_VerifyOwnerCert(const ComPublicKey *cert)
{
    return s_Ops && s_Ops->VerifyOwnerCert ? s_Ops->VerifyOwnerCert(cert) : -1;
}
