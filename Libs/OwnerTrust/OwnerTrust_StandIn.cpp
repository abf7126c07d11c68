// OwnerTrust_StandIn: stand-ins for the parts of ownership and trust that are
// not in this build. None of them does any work; each answers its failure
// result, "none", or what a test put into g_OwnerTrust_StandIn.
#include "Libs/OwnerTrust/OwnerTrust_StandIn.h"

#include "Libs/MissingModule.h"
#include "Libs/uuid.h"

#include <cstring>

namespace {

MissingModule s_Trust = {"OwnerTrust", "this part of ownership and trust", 0};

void Report(const char *operation)
{
    MissingModule_Report(&s_Trust, operation);
}

}  // namespace

OwnerTrust_StandInState g_OwnerTrust_StandIn;

void OwnerTrust_StandIn_Reset(void)
{
    g_OwnerTrust_StandIn = OwnerTrust_StandInState{};
}

// ---- cloud synchronisation ----------------------------------------------------------------

int OwnerTrust_CloudSync_BootVerify(void)
{
    Report("OwnerTrust_CloudSync_BootVerify");
    // Nothing is re-verified: owners stay as stored.
    return OwnerTrust_GetState() == OwnerTrustState_Unowned ? 0 : -2;
}

void OwnerTrust_CloudSync_Work(uint64_t)
{
}

void OwnerTrust_CloudSync_KickShareSync(void)
{
}

int OwnerTrust_CloudSync_GetDeniedCerts(void)
{
    return g_OwnerTrust_StandIn.deniedCerts;
}

// ---- shares ---------------------------------------------------------------------------------

int OwnerTrust_Share_Initialize(void)
{
    Report("OwnerTrust_Share_Initialize");
    return -1;
}

