// VeskCore_Modules_Cloud: the core's view of the cloud client. The module is
// in the tree (Libs/wCom/Client); what is left here are the accessors of the
// few record fields the core reads.
#pragma once

#include "VeskCore_Modules.h"

#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"

// ---- fields of the cloud client's records ----------------------------------------------

// The cloud client's central data document, or none.
json_t *VeskCore_Modules_CentralData(CloudClient *client);
// The protocol session of a cloud session, or none.
wComSession *VeskCore_Modules_ProtocolSession(CloudClientSession *session);
// Sets whether the device of a cloud network answers "Discover" and "Sign".
void VeskCore_Modules_SetAnswerDeviceMethods(CloudClientNetwork *network, uint8_t answer);
