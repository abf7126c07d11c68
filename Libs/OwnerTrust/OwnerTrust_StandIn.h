// OwnerTrust_StandIn: what ownership and trust answers while the module is
// not in the tree, and the state through which tests make it answer.
//
// Every operation of OwnerTrust.h has a stand-in in OwnerTrust_StandIn.cpp.
// The first call that needs the module logs once per start of the core, at
// WRN under the tag "OwnerTrust", that it is not available; every stand-in
// answers from g_OwnerTrust_StandIn, which says "no ownership record" until a
// test fills it. The ownership module replaces this file.
#pragma once

#include <cstdint>

#include "Libs/OwnerTrust/OwnerTrust.h"

// Test hook: when set, answers OwnerTrust_AuthorizeMessage in place of the
// refusing stand-in. Tests set it and clear it in their teardown.
extern int (*g_OwnerTrust_AuthorizeHook)(const ComMessage *message, int scope);

// What the stand-ins answer. Tests fill it and call OwnerTrust_StandIn_Reset
// in their teardown; the ownership module replaces it.
struct OwnerTrust_StandInState {
    int state = -1;               // OwnerTrust_GetState: -1 no record, 0 unowned, 1 pending, 2 owned
    int ownerCount = 0;           // owners[0 .. ownerCount-1] are used
    OwnerTrust_Owner owners[4] = {};
    ComKey *pinned[4] = {};       // OwnerTrust_GetPinnedSignerKey per owner; not owned
    int grantCount = 0;           // recipients with a live share grant
    uint8_t grants[4][16] = {};
    char rights[1024] = {};       // OwnerTrust_GetRights ("" none)
    char shareMails[256] = {};    // OwnerTrust_Share_GetVerifiedMailList
    int verifyOwnerCert = -4;     // result of OwnerTrust_VerifyOwnerCert
    int resets = 0;               // calls of OwnerTrust_Reset
    int resetResult = 0;          // its result
    int rightsSetResult = -3;     // result of OwnerTrust_Rights_SetString; on 0 the text becomes rights
    const char *ownerCertMail = nullptr;  // mail of OwnerTrust_GetOwnerCert's record; none: no certificate
    int deniedCerts = 0;          // OwnerTrust_CloudSync_GetDeniedCerts
    int umOpen = 0;               // OwnerTrust_UM_IsOpen
    int umCloseReason = -1;       // reason of the last OwnerTrust_UM_Close; -1 none
    int resetsAtUmClose = -1;     // resets counted when the window was closed
};
extern OwnerTrust_StandInState g_OwnerTrust_StandIn;
// Restores the empty stand-in state.
void OwnerTrust_StandIn_Reset(void);

// Registers the stand-ins with the protocol layer (Libs/wCom/wComTrust.h), as
// OwnerTrust_Initialize does first; for tests that do not start the core.
void OwnerTrust_StandIn_Register(void);

