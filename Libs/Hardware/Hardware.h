// Hardware: the I/O microcontroller as seen from the controller.
//
// Hardware layer. One object (g_Hardware) owns a device-protocol stack of its
// own (network, transport, device, session) over the framing link that the
// hardware service builds on the serial line, the settings record "Device"
// and its exchange with the microcontroller, the list of peripherals, the
// value traffic, the heartbeat watch with the link pause, and the EEPROM
// reset state machine. It registers the device model "IO" and keeps the
// device "IO" whose points mirror the enabled peripherals. The link, the file
// system and the virtual-device manager belong to others. Stepped by
// Hardware_Work from the hardware master's task with the monotonic clock.
// Log tag "Hardware". Main loop only.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"

struct HWFS;
struct HalvoriaBootloaderClient;
struct Peripheral;
struct VirtualDevice;
struct VirtualModel;
struct wComSession;

constexpr uint8_t Hardware_SettingsVersion = 4;
constexpr uint32_t Hardware_SettingsBytes = 32;
constexpr uint32_t Hardware_ReleaseLength = HalvoriaBootloader_ReleaseLength;
constexpr uint64_t Hardware_HeartbeatTimeoutMS = 3000;
constexpr uint64_t Hardware_ValueRepeatMS = 10000;
constexpr const char *Hardware_DeviceTypeUUID = "a3d1e733-06cb-4741-8570-15393e262402";
constexpr int Hardware_Revision = 1;

struct Hardware_Settings {
    uint8_t version;
    uint64_t saveTime;  // epoch ms of the last local change; 0 = never (after an EEPROM reset)
    uint16_t peripheralCount;
    uint32_t firmwareTarget;  // 0xFFFFFFFF = keep the running version
    char firmwareRelease[Hardware_ReleaseLength + 1];
};


enum Hardware_EraseState {
    Hardware_Erase_Idle = 0,
    Hardware_Erase_Sent = 1,
    Hardware_Erase_Rebooting = 2,
    Hardware_Erase_Syncing = 3,
    Hardware_Erase_Done = 4,
    Hardware_Erase_Failed = 5,
};

struct Hardware {
    int role;  // 1 master
    HWFS *fs;
    Hardware_Settings settings;
    uint8_t deviceSynced;
    int eraseState;
    int eraseError;
    uint64_t eraseDeadline;
    uint8_t eraseRequestPending;
    uint64_t eraseSendTime;
    uint8_t resyncRequested;
    uint8_t syncTimerStarted;
    uint8_t linkPaused;
    uint32_t framesAtPause;
    uint64_t nextDeviceSync;
    uint64_t nextHeartbeat;
    uint64_t lastHeartbeat;
    uint8_t peerOnline;
    wComLink *link;
    wComNetwork network;
    wComTransport transport;
    wComDevice *device;
    wComSession *session;
    Peripheral *inFlight;
    LinkedList peripherals;  // Peripheral pointers
    uint8_t peripheralsChanged;
    LinkedListNode *sendCursor;
    HalvoriaBootloader_HWInfo info;
    HalvoriaBootloaderClient *bootloader;  // none when it could not be made
    VirtualModel *model;
    VirtualDevice *virtualDevice;
};

extern Hardware *g_Hardware;

extern const char *const Hardware_EraseState_Str[6];
extern const char *const Hardware_EraseError_Str[7];

// ---- life cycle ----------------------------------------------------------------------

// Builds the object (see the module comment); link may be none (no traffic).
// Returns 0; -1 the settings record could not be saved on a first start or
// the stack could not be made (everything undone).
[[nodiscard]] int Hardware_Initialize(Hardware *hardware, int role, wComLink *link, HWFS *fs);
// 0 created, 1 g_Hardware exists, -1 failure.
int Hardware_InitializeGlobal(int role, wComLink *link, HWFS *fs);
// 0; -1 out of memory; -2 Hardware_Initialize failed.
[[nodiscard]] int Hardware_InitializePtr(int role, wComLink *link, HWFS *fs, Hardware **out);
// Disposes the peripherals (last first), unregisters the model "IO", tears
// down the stack. Safe twice.
void Hardware_Dispose(Hardware *hardware);
void Hardware_DisposePtr(Hardware **holder);
void Hardware_DisposeGlobal(void);

// ---- stepping and hooks ----------------------------------------------------------------

void Hardware_Work(Hardware *hardware, uint64_t now);
// 1 when the message was filled, 0 nothing to send.
int Hardware_NextMessage(void *hardware, ComMessage *message, uint64_t now);
// Routing of everything the microcontroller sends.
int Hardware_MessageReceived(void *hardware, ComMessage *message, uint64_t now);

// The firmware base address: the firmware server followed by
// "/devices/<device type>/hw<revision>/firmware". The firmware server is the
// command-line setting "firmware-server" (scheme, host and optional port, no
// path). There is none by default: the address is then "", and the unit
// fetches no firmware and uses its cache and built-in files only. Files are
// fetched over HTTPS whenever the address is https.
std::string Hardware_FirmwareBaseURL(void);

// ---- settings record ----------------------------------------------------------------------

// Appends the 32-byte record. 0 or -1.
int Hardware_WriteSettings(const Hardware_Settings *settings, Buffer *out);
// Reads a 32-byte record; 0, -1 short, -2 a version other than 4.
int Hardware_ReadSettings(Buffer *in, Hardware_Settings *out);
// Whether a peer's record replaces the local one: a later save time, or a
// local save time of 0 (reset or never changed), which always defers to the
// peer.
bool Hardware_PeerRecordWins(uint64_t localSaveTime, uint64_t peerSaveTime);
// stamp 1: the save time becomes the wall clock now. 0, -2 cannot open, -3 write failed.
int Hardware_Save(Hardware *hardware, const char *label, int stamp);
// 0; -1 cannot open; -2 short read; -3 bad record.
int Hardware_Load(Hardware *hardware);
void Hardware_AdoptPeerSettings(Hardware *hardware, const Hardware_Settings *peer);
// 0; -1 a peripheral could not be made; -2 it could not be listed.
int Hardware_ConfigurePeripherals(Hardware *hardware);
void Hardware_RefreshVirtualData(Hardware *hardware);

// ---- peripherals ----------------------------------------------------------------------------

Peripheral *Hardware_GetPeripheral(Hardware *hardware, uint16_t index);
Peripheral *Hardware_SearchPeripheral(Hardware *hardware, uint8_t type, uint8_t id, uint8_t direction);
Peripheral *Hardware_SearchPeripheralByName(Hardware *hardware, const char *name);
// 1 index already listed; else the list's append result (0).
int Hardware_RegisterPeripheral(Hardware *hardware, Peripheral *peripheral);
// 0 removed, 1 not listed.
int Hardware_UnregisterPeripheral(Hardware *hardware, Peripheral *peripheral);

// ---- device model "IO" ----------------------------------------------------------------------

json_t *Hardware_GetHandle(void *hardware);
// 0 applied; -1 the settings record or a peripheral could not be saved.
int Hardware_CreateHandle(VirtualModel *model, void *hardware, json_t *data, VirtualDevice *device);
int Hardware_DestroyHandle(void *hardware, const char *deviceUuid);
json_t *Hardware_ResetStatus(void *hardware);
json_t *Hardware_FirmwareStatus(void *hardware);
// 0 requested; -1 the settings could not be saved; -2 no bootloader client to
// run it; -3 the client refused (disabled, or its updates are held).
int Hardware_FirmwareStart(void *hardware, const char *deviceId, json_t *request);
int Hardware_SensorInstall(void *hardware, const char *name, json_t *curve);
int Hardware_SensorDelete(void *hardware, const char *name);

// ---- EEPROM reset ---------------------------------------------------------------------------

// 0 accepted or already running; -1 a firmware update runs; -2 the
// microcontroller is offline.
int Hardware_ResetEx(Hardware *hardware, int resync);
int Hardware_Reset(void *hardware, const char *deviceId);
int Hardware_ResetNoSync(Hardware *hardware);
void Hardware_EraseConfig(Hardware *hardware);
