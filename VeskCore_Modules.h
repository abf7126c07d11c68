// VeskCore_Modules: the core's calls into modules that are not in the tree yet.
//
// The core's start-up, work pass and shutdown reach modules that are not
// built yet: the authentication client, the device key, ownership and trust,
// the cloud client and its sessions, the update manager and the core session
// methods. Every operation the core needs from such a module is declared here
// (in the module's own part, VeskCore_Modules_<Module>.h) with the name and
// signature that module will have, and the matching .cpp holds a stand-in. A stand-in does no work: the first call into a
// missing module logs once per start of the core, at WRN under that module's
// tag, that it is not available, and every stand-in answers its operation's
// failure result (or none, or nothing). When a module arrives, its stand-ins
// are deleted and the declarations move to the module's header.
//
// The few fields the core reads in those modules' records are reached through
// the VeskCore_Modules_* accessors; they go when the records exist.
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

// The missing modules, for VeskCore_Modules_Missing.
enum VeskCore_MissingModule {
    VESKCORE_MISSING_AUTH,          // the authentication-server client
    VESKCORE_MISSING_KEY,           // the device key
    VESKCORE_MISSING_TRUST,         // ownership and trust
    VESKCORE_MISSING_CLOUD,         // the cloud client
    VESKCORE_MISSING_CORE_METHODS,  // the core session methods
    VESKCORE_MISSING_OTA,           // the update manager
};

// Says once per module and start of the core, at WRN under the module's tag,
// that the module is missing, naming the first operation that needed it.
void VeskCore_Modules_Missing(VeskCore_MissingModule module, const char *operation);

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

// ---- update manager --------------------------------------------------------------------------------

// 0 created; 1 exists; -1 failure.
int OTA_Initialize(void);

// The stand-ins of each missing module, one file each, so that a module that
// lands replaces only its own.
#include "VeskCore_Modules_Auth.h"
#include "VeskCore_Modules_Cloud.h"
#include "VeskCore_Modules_CoreSession.h"
