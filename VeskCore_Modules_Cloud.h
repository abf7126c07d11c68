// VeskCore_Modules_Cloud: stand-ins for the cloud client, until that module lands.
// A module that lands deletes its stand-ins here (and in VeskCore_Modules_Cloud.cpp) and
// this header includes the module's own header instead.
#pragma once

#include "VeskCore_Modules.h"

// ---- cloud client ------------------------------------------------------------------------

extern CloudClient *g_CloudClient;
extern CloudClientNetwork *g_CloudNetwork;
// 0 created; 1 exists; -1 it could not be created.
int CloudClient_InitializeGlobal(const char *host, uint16_t port, const ComValue *deviceId);
void CloudClient_DisposeGlobal(void);
// 0 found (stored in the holder); 1 none; -1 no client.
int CloudClient_GetNetwork(CloudClient *client, const ComValue *networkId,
                           CloudClientNetwork **holder);
// 0 created and stored; -1 no client; -2 the network could not be created.
int CloudClient_NewNetwork(CloudClient *client, const ComValue *networkId,
                           CloudClientNetwork **holder);
// Removes, disposes and frees the network in the holder and clears the holder.
void CloudClient_RemoveNetwork(CloudClient *client, CloudClientNetwork **holder);
// 0; -1 the document cannot be dumped.
int CloudClient_CentralData_Updated(CloudClient *client);
// The link watchdog; authUp is 1 when the authentication client is online.
void CloudClient_CheckLink(CloudClient *client, int authUp, uint64_t now);
// -1 no cloud client; 1 exists; 0 created; -2 it could not be created.
int CloudClientNetwork_InitializeGlobal(const ComValue *networkId);
void CloudClientNetwork_DisposeGlobal(void);
// 0 opened and stored; -1 it could not be opened.
int CloudClientNetwork_OpenSession(CloudClientNetwork *network, const ComValue *function,
                                   const ComValue *channel, const ComValue *remote,
                                   CloudClientSession **holder);
// Sets the protocol session's received-message user and JSON handler and
// clears its two other hooks.
void CloudClientSession_OnMessage(CloudClientSession *session, void *user,
                                  wComSession_JSONMessageReceived handler);


// ---- fields of the cloud client's records ----------------------------------------------

// The cloud client's central data document, or none.
json_t *VeskCore_Modules_CentralData(CloudClient *client);
// The protocol session of a cloud session, or none.
wComSession *VeskCore_Modules_ProtocolSession(CloudClientSession *session);
// Sets whether the device of a cloud network answers "Discover" and "Sign".
void VeskCore_Modules_SetAnswerDeviceMethods(CloudClientNetwork *network, uint8_t answer);
