// OwnerTrust_StandIn: what the parts of ownership and trust that are not in
// this build answer, and the state through which tests steer those answers.
//
// The ownership record, the trust store, rights lists, the authorisation,
// certificate chains and key intake, attestation, the module registry, the
// passcode and verifiers, enrollment and the factory console are real (OwnerTrust.h);
// shares and the cloud synchronisation are not. Their
// operations (declared in OwnerTrust.h) live in OwnerTrust_StandIn.cpp: the
// first call that needs a missing part logs once per start of the core, at
// WRN under the tag "OwnerTrust", that it is not available, and each answers
// from g_OwnerTrust_StandIn, which holds no grants and no share mails
// unless a test fills it. Each part's own work replaces its stand-ins
// here.
#pragma once

#include <cstdint>

#include "Libs/OwnerTrust/OwnerTrust.h"

// What the stand-ins answer. Tests fill it and call OwnerTrust_StandIn_Reset
// in their teardown.
struct OwnerTrust_StandInState {
    int deniedCerts = 0;          // OwnerTrust_CloudSync_GetDeniedCerts
};
extern OwnerTrust_StandInState g_OwnerTrust_StandIn;
// Restores the empty stand-in state.
void OwnerTrust_StandIn_Reset(void);
