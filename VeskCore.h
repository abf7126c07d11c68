// VeskCore: the one core object of the controller (g_VeskCore).
//
// VeskCore_Init brings up, in a fixed order, what every service relies on:
// the task worker and the timer list, the DNS and NTP clients, the master
// key (the record of "/etc/vesk/master.public" when valid, else the built-in
// one), the configuration, the authentication client, the device key, ownership and
// trust, the message bus, the cloud client with the core session and the home
// network, the service registry and the update manager. VeskCore_Work is the
// body of the main loop: one pass of the task worker, then the core's polled
// duties (trust, the button, the log file flush, the cloud link check, the
// delayed cloud data push, the restart deadline and, once, the time zone).
// VeskCore_Dispose takes it all down again in reverse dependence.
//
// Other modules read some fields directly: the device id, the network id, the
// configuration document, the core session, the restart flag and the time
// zone flag; the record itself is in Libs/VeskCoreRecord.h so that the layers
// below the core can read it. The configuration file itself is
// VeskCore_Config's business; the modules that are not in the tree yet answer
// through their stand-ins (VeskCore_Modules).
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/EventHooks.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "VeskCore_Modules.h"

// ---- settings ------------------------------------------------------------------

// The controller's hardware type; its first four bytes are the device id's
// prefix, its last six the MAC used when none is known.
constexpr const char *VeskCore_HARDWARE_TYPE = "a3d1e733-06cb-4741-8570-15393e262402";
// The installed software version, as the cloud and the update manager see it.
constexpr uint32_t VeskCore_SOFTWARE_VERSION = 132397;
// The resolver the DNS client asks (IPv4, host order) and its port, when the
// command line names none ("dns-server=A.B.C.D" or "dns-server=A.B.C.D:PORT").
constexpr uint32_t VeskCore_DNS_SERVER = 0x01010101u;  // 1.1.1.1
constexpr uint16_t VeskCore_DNS_PORT = 53;
// The resolver in force when the command line names none; tests point it at
// loopback so that no test ever asks an outside resolver.
extern uint32_t g_VeskCore_DefaultResolverAddress;
extern uint16_t g_VeskCore_DefaultResolverPort;
// The maker's cloud router, used when the command line names none.
constexpr const char *VeskCore_CLOUD_ROUTER_HOST = "router.vesk.cloud";
constexpr uint16_t VeskCore_CLOUD_ROUTER_PORT = 8080;
// The time zone rule in force when the configuration gives none.
constexpr const char *VeskCore_DEFAULT_TZ = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
// How long after start the unit's data is pushed to the cloud a second time.
constexpr uint64_t VeskCore_CLOUD_DATA_DELAY_MS = 30000;

// The record (struct VeskCore, g_VeskCore), its events and the core's log
// tag are in Libs/VeskCoreRecord.h.

// ---- life cycle ------------------------------------------------------------------

// Brings the core up (order in VeskCore.cpp). mac: the six bytes of the
// unit's MAC address, or none to use the last six bytes of the hardware type.
// Steps whose module fails or is missing are logged and skipped; the core then
// runs without them (no cloud client, no core session, no home network).
// Returns 0 always.
int VeskCore_Init(const uint8_t *mac);

// One pass of the main loop: the task worker, then the core's duties.
// Returns the monotonic milliseconds of the pass (the task worker's now;
// 0 once the worker is disposed).
uint64_t VeskCore_Work(void);

// Takes the core down in reverse dependence, releases the configuration and
// puts the built-in master record back.
// Safe after a failed or missing VeskCore_Init and safe to call twice.
void VeskCore_Dispose(void);

// ---- restart ---------------------------------------------------------------------

// Asks for a restart delayMs from now (monotonic) with a reason code; a later
// call replaces the deadline of an earlier one. Once the deadline has passed,
// a work pass sets the restart flag. A request cannot be withdrawn.
void VeskCore_Reboot(uint64_t delayMs, int reason);

// ---- sessions ----------------------------------------------------------------------

// VeskCore_SpawnSession and VeskCore_UnSpawnSession: Libs/wCom/Client/CoreSession.h.

// Event hook of the core session. Event 0 (a peer opened an encrypted
// sub-session) is raised as core event 1 with the same data.
// Returns -1 when the core's listeners answer 3 (the sub-session is refused),
// else 0.
int VeskCore_SessionEvent(EventHooks *hooks, int32_t event, EventHook *hook, void *data);

// Event hook of the home session. Returns 0 for every event.
int VeskCore_HomeSessionEvent(EventHooks *hooks, int32_t event, EventHook *hook, void *data);

// ---- push button -------------------------------------------------------------------

// Registers the push button whose work the core runs every pass and attaches
// the enrollment window's trampoline to it (no context).
// Returns 0; -1 no button; -2 a button is already registered.
int VeskCore_RegisterButton(Button *button);

// Detaches the trampoline and forgets the button.
// Returns 0; -1 no button; -2 it is not the registered one.
int VeskCore_UnregisterButton(Button *button);

// ---- cloud data ----------------------------------------------------------------------

// Fills the cloud client's data document (when a client and its document
// exist) and announces it to the cloud.
void VeskCore_UpdateCloudClientData(void);

// Writes the unit's data into a cloud data document: "network", "name",
// "location" (a copy, only when the configuration holds an object), "mail",
// "software", "localIPs" (only when not empty) and "publicIP".
//   localIPs: the comma-separated address list, or none.
// Returns 0; -1 no document or not an object.
int VeskCore_FillCloudData(json_t *document, const char *localIPs);

// Collects the unit's IPv4 addresses, every interface but "lo", as numeric
// text joined with "," (at most room - 1 characters; an address that does not
// fit is left out).
// Returns the number of addresses; -1 no area or no room; -2 the interfaces
// could not be listed (the area is then empty).
int VeskCore_CollectLocalAddresses(char *out, size_t room);

// Marks the delayed cloud data push as done, so that it no longer happens.
void VeskCore_CheckOTA(void);

// ---- cloud router ------------------------------------------------------------------

// The cloud router's host and port: the command-line values "rp-router" and
// "rp-router-port" (a decimal number cut to 16 bits), or the maker's router
// and 8080 when they are empty. The host stays valid as long as the argument
// list does.
void VeskCore_GetCloudRouter(const char **host, uint16_t *port);

// ---- network interfaces ------------------------------------------------------------

// The hardware address of a network interface (name cut to 15 characters):
// through a datagram socket and SIOCGIFHWADDR, or, when a platform root is
// set, from "/sys/class/net/<name>/address" under that root.
// Returns 0 with out filled; -1 no such address (out unchanged).
int get_mac_address(const char *name, uint8_t out[6]);

// ---- factory reset -------------------------------------------------------------------

// Removes every file and folder under the working directory (the data volume).
// Returns 0.
int VoskCore_FactoryReset(void);

// ---- placeholders --------------------------------------------------------------------

// Routines of the core library that stand where another platform does work:
// the software I2C driver calls the first around its critical sections.
void g_VC_PlaceHolder_Function_VOID(void);
char g_VC_PlaceHolder_Function_CHAR(void);
int g_VC_PlaceHolder_Function_INT(void);

// The configuration file operations (VeskCore_ReadConfig and kin).
#include "VeskCore_Config.h"

