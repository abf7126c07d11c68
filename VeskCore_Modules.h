// VeskCore_Modules: the core's calls into modules that are not in the tree yet.
//
// The core's start-up, work pass and shutdown reach modules that are not
// built yet: the authentication client, the device key, ownership and trust,
// the cloud client and its sessions, the update manager and the core session
// methods. Every operation the core needs from such a module is declared here
// with the name and signature that module will have, and VeskCore_Modules.cpp
// holds a stand-in for it. A stand-in does no work: the first call into a
// missing module logs once per start of the core, at WRN under that module's
// tag, that it is not available, and every stand-in answers its operation's
// failure result (or none, or nothing). When a module arrives, its stand-ins
// are deleted from VeskCore_Modules.cpp and the declarations move to the
// module's header.
//
// The few fields the core reads in those modules' records are reached through
// the VeskCore_Modules_* accessors at the end; they go when the records exist.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/ComValue.h"

// Records of the missing modules; only pointers to them pass through the core.
struct ComMessage;          // a protocol message
struct wComSession;         // a protocol session
struct CloudClient;         // the cloud router link
struct CloudClientNetwork;  // a cloud network
struct CloudClientSession;  // a session on a cloud network
struct Auth_Client;         // the authentication-server client
struct Button;              // the push button
struct EventHooks;

// The JSON request hook of a session: user, request, parsed body (borrowed),
// out reply (ownership passes to the session), now. Returns the reply code.
typedef int (*wComSession_JSONMessageReceived)(void *user, ComMessage *message, json_t *body,
                                              json_t **reply, uint64_t now);

// ---- life cycle --------------------------------------------------------------------

// Forgets which missing modules have been reported, so that every start of the
// core says once what this build runs without. Called first by VeskCore_Init.
void VeskCore_Modules_Initialize(void);

// ---- authentication-server client ---------------------------------------------------

extern Auth_Client *g_AuthClient;
// 0 created or there; -1 out of memory; -2 initialisation failed.
int Auth_Client_InitializeGlobal(void);
void Auth_Client_DisposeGlobal(void);

// ---- device key -----------------------------------------------------------------------

// Makes sure a usable device key pair exists: 0; negative failures (-1 the
// wrap key could not be read, ... -11).
int VeskCore_InitializeKey(void);

// ---- ownership and trust ---------------------------------------------------------------

int OwnerTrust_Initialize(void);
// 1 all verified; 0 not owned; -1 something was downgraded; -2 deferred.
int OwnerTrust_CloudSync_BootVerify(void);
// 0, or the attestation check's error.
int OwnerTrust_Attest_Initialize(void);
void OwnerTrust_Factory_Initialize(void);
// 1 exists already; else the spawn result (0 success).
int OwnerTrust_Share_Initialize(void);
void OwnerTrust_Work(uint64_t now);
void OwnerTrust_CloudSync_Work(uint64_t now);
void OwnerTrust_UM_Work(uint64_t now);
// The button handler the core attaches: passes the press series to the
// enrollment window. 0 or the open attempt's result.
int OwnerTrust_UM_ButtonTrampoline(void *context, int presses, uint64_t durationMs);
// Whether the message's validated signer may act at the scope (0 ordinary
// use, 1 owner administration). Returns 1 allowed, else 0. Without the
// ownership module nothing is ever allowed.
int OwnerTrust_AuthorizeMessage(const ComMessage *message, int scope);
// Test hook: when set, answers OwnerTrust_AuthorizeMessage in place of the
// refusing stand-in. Tests set it and clear it in their teardown.
extern int (*g_OwnerTrust_AuthorizeHook)(const ComMessage *message, int scope);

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

// ---- core session methods ----------------------------------------------------------------------

// The core session's and the home session's JSON request hooks.
int VeskCore_JSONMessageReceived(void *context, ComMessage *request, json_t *body, json_t **reply,
                                 uint64_t now);
int VeskCore_HomeJSONMessageReceived(void *context, ComMessage *request, json_t *body,
                                     json_t **reply, uint64_t now);
// The alert mail list: the number of addresses; -1 no area or no room; -2 it
// does not fit (area emptied).
int VeskCore_GetAlertMailList(char *area, int room);

// ---- update manager --------------------------------------------------------------------------------

// 0 created; 1 exists; -1 failure.
int OTA_Initialize(void);

// ---- fields of the missing records -------------------------------------------------------------------

// 1 when the authentication client has its encrypted session to the server.
int VeskCore_Modules_AuthClientOnline(void);
// The cloud client's central data document, or none.
json_t *VeskCore_Modules_CentralData(CloudClient *client);
// The protocol session of a cloud session, or none.
wComSession *VeskCore_Modules_ProtocolSession(CloudClientSession *session);
// Sets whether the device of a cloud network answers "Discover" and "Sign".
void VeskCore_Modules_SetAnswerDeviceMethods(CloudClientNetwork *network, uint8_t answer);
