// VeskController: the application on top of the core, as main runs it.
//
// The three callbacks that main hands to the supervisor (or runs itself in the
// console): init migrates storage, reads eth0's MAC, brings the core up and
// registers the controller's own service "VeskController"; work runs one pass
// of the main loop and answers whether a restart is due; dispose takes it all
// down again. The service's start step brings up the services of every other
// subsystem, its work step polls enrollment, the status LEDs and the
// microcontroller, and its stop step takes them down in reverse. The
// controller owns the unit's push button (five presses start the factory
// reset, FactoryReset.h) and the status LEDs, and it downloads and installs a
// new program file for the update manager.
//
// Start, work and stop run as tables of steps in their fixed order. A step
// whose subsystem is not in this build has no routine: it is skipped with one
// INF line naming what is missing, and its slot is filled when the subsystem
// lands. Log tag: "VeskController". One thread; nothing here blocks except the
// short "chmod" of an installed program file.
#pragma once

#include <cstdint>

#include "Libs/Button.h"
#include "VeskCore.h"

struct Service;
struct SimpleHTTPClient;

// ---- the controller and its service ---------------------------------------------------

constexpr const char VeskController_SERVICE_UUID[] = "b3c99a29-8a48-4cd1-8236-475447509b44";
constexpr const char VeskController_SERVICE_NAME[] = "VeskController";
constexpr const char VeskController_SERVICE_ICON[] = "5881095";

// The unit's status LED lines (channels 0, 1, 2) and its push button.
constexpr int VeskController_LED_GPIO0 = 22;
constexpr int VeskController_LED_GPIO1 = 18;
constexpr int VeskController_LED_GPIO2 = 23;
constexpr int VeskController_BUTTON_GPIO = 24;
constexpr uint64_t VeskController_BUTTON_TIMEOUT_MS = 500;
// Presses in one series that start the factory reset.
constexpr int VeskController_RESET_PRESSES = 5;

// Where a software update is downloaded to, how long the download may stall,
// and the program file it replaces in the data volume.
constexpr const char VeskController_OTA_FILE[] = "/tmp/software.bin";
constexpr uint64_t VeskController_OTA_TIMEOUT_MS = 30000;
constexpr const char VeskController_PROGRAM_FILE[] = "VeskController";
// The restart that runs the new program file: delay and reason.
constexpr uint64_t VeskController_OTA_RESTART_MS = 4000;
constexpr int VeskController_OTA_RESTART_REASON = 3;

struct VeskController {
    Service *service;  // the controller's service (owned by the registry), or none
    Button button;     // the unit's push button
};

extern VeskController g_VeskController;

// The controller's log tag (per-tag levels match it by identity).
extern const char VeskController_Tag[];

// ---- steps ------------------------------------------------------------------------------

// One step of the init, start, work or stop sequence. A step without a routine
// belongs to a subsystem that is not in this build: it is skipped and logged
// at INF as "<phase>: <name> skipped — <missing>".
struct VeskController_Step {
    const char *name;              // the operation the step runs
    int (*run)(uint64_t now);      // none while its subsystem is missing; the result is not used
    const char *missing;           // what the build lacks ("... are not in this build")
};

// The sequences, in their order; each ends with an entry whose name is none.
extern const VeskController_Step g_VeskController_InitSteps[];
extern const VeskController_Step g_VeskController_DisposeSteps[];
extern const VeskController_Step g_VeskController_StartSteps[];
extern const VeskController_Step g_VeskController_WorkSteps[];
extern const VeskController_Step g_VeskController_StopSteps[];

// ---- the process's callbacks ---------------------------------------------------------------

// Migrates stored files, reads eth0's MAC, initialises the core with it,
// starts the remote shell, the cloud log stream and the progress service,
// registers the controller's service and sets its callbacks. context: unused.
// Without a readable eth0 MAC address it logs at ERR "Failed to get MAC from
// eth0." and ends the process with exit code 1.
// Returns 0; -1 the service could not be registered (logged at ERR; the core
// keeps running without the controller's service).
int VeskController_Init(void *context);

// One pass of the core's work (VeskCore_Work). context: unused.
// Returns 2 when the core's restart flag is set after the pass (the daemon's
// worker then asks for a restart), else 0.
int VeskController_DaemonWork(void *context);

// Ends the remote shell, the progress service and the cloud log stream,
// disposes the core (whose registry runs the service's stop step) and flushes
// the log. context: unused. Safe after a failed init and safe to call twice.
void VeskController_Dispose(void *context);

// ---- the service's steps ---------------------------------------------------------------------

// The start step: every subsystem's services, the controller module, the
// status LEDs, the push button and enrollment. context: unused. Returns 0.
int VeskController_Start(void *context);

// The work step: enrollment, status LEDs, the microcontroller's factory reset
// and firmware install. context: unused. Returns 0 (run again every cycle).
int VeskController_Work(void *context, uint64_t now);

// The stop step: enrollment, push button and LEDs first, the time-series
// registry last. context: unused. Returns 0.
int VeskController_Stop(void *context);

// The push button's handler: a series of exactly five presses starts the
// factory reset; every other series is ignored. Returns 0.
int VeskController_ButtonEvent(void *context, int presses, uint64_t durationMs);

// ---- software update --------------------------------------------------------------------------

// Starts the download of a new program file from url (at most 1023
// characters) to "/tmp/software.bin", checked against the expected MD5 digest.
// The update manager calls it as its start routine.
// Returns 0 the download started; -1 it could not be started (logged at ERR
// "VeskController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i"), or the
// URL is longer than 1023 characters (logged at ERR; nothing is fetched).
int VeskController_OTAStart(const char *url, const uint8_t md5[16]);

// The download's event handler. Done: copies the file to "VeskController" in
// the data volume, runs "chmod +x VeskController" and asks for a restart in
// 4000 ms (reason 3); a copy that fails is logged at ERR and changes nothing.
// Error: logs at ERR "OTA_CheckLatestCallback: HTTP error". Progress: ignored.
void VeskController_OTAStartCallback(void *user, int event, SimpleHTTPClient *client);

// ---- network interfaces ------------------------------------------------------------------------
// get_mac_address (the hardware address of an interface) is declared in
// VeskCore.h beside the core's other interface helpers.

// The interface of the default route: the first line of "/proc/net/route"
// (after its heading) whose destination, read as hexadecimal, is 0.
//   out: 16 bytes; receives the name (at most 15 characters and a NUL).
// Returns 0 found; -1 no such line, the table could not be read, or no out.
int get_default_route_interface(char out[16]);

// The hardware address of the default route's interface.
// Returns 0 with out filled; -1 no default route or no address.
int get_mac_default_route(uint8_t out[6]);
