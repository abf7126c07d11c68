// VeskCore_Modules: what the core does about the modules that are not in the
// tree yet (ownership and trust, Libs/OwnerTrust/OwnerTrust.h; the update
// manager, Libs/ota.h). Their stand-ins live beside their headers; each says
// once per start of the core that its module is missing.
#pragma once

// ---- life cycle --------------------------------------------------------------------

// Forgets which missing modules have been reported, so that every start of the
// core says once what this build runs without. Called first by VeskCore_Init.
void VeskCore_Modules_Initialize(void);
