// McuInstall: the first-boot install of the I/O microcontroller's firmware
// from the files built into the system image.
//
// Hardware layer. A marker file ("/etc/vesk/mcu-install") asks for the
// microcontroller to be programmed from the built-in folder
// ("/usr/lib/vesk/firmware"); both are unit paths resolved through the
// platform layer. The install waits for the microcontroller's model, picks
// the best built-in file, brings the microcontroller into its bootloader
// (erasing the application), hands the file to the bootloader client and
// removes the marker once the new version runs. Every stage has a deadline
// and an attempt limit; on failure the marker stays for the next start. The
// same file lookup serves the bootloader client's fallback and the factory
// reset. One module-wide record, stepped by McuInstall_Work from the
// controller's work step. Log tag "McuInstall". Main loop only.
#pragma once

#include <cstdint>

struct Hardware;

enum McuInstall_State {
    McuInstall_State_Watching = 0,
    McuInstall_State_WaitModel = 1,
    McuInstall_State_Erasing = 2,
    McuInstall_State_Programming = 3,
    McuInstall_State_Done = 4,
};

constexpr uint64_t McuInstall_MarkerCheckMS = 60000;
constexpr uint64_t McuInstall_ModelWaitMS = 300000;
constexpr uint64_t McuInstall_EraseWaitMS = 30000;
constexpr uint64_t McuInstall_ProgramWaitMS = 900000;
constexpr uint64_t McuInstall_BootloaderFreshMS = 10000;
constexpr int McuInstall_MaxAttempts = 3;

struct McuInstall {
    int state;
    Hardware *hardware;  // bound: set once it has a bootloader client
    uint8_t gaveUp;
    uint64_t nextMarkerCheck;
    uint64_t deadline;
    uint64_t startTime;
    int eraseAttempts;
    int programmingAttempts;
    uint8_t started;
    uint8_t programmingSeen;
    char firmwarePath[512];
    uint32_t firmwareVersion;
    char firmwareFolder[256];
    char markerPath[256];
    uint8_t followGlobal;  // no hardware object was given: g_Hardware is used, whichever it is now
};

extern McuInstall g_McuInstall;

// State 0, no deadlines, not given up, default paths; then binds.
void McuInstall_Initialize(Hardware *hardware);
// Clears the record (tests).
void McuInstall_Dispose(void);
// 1 when the hardware has a bootloader client, whose built-in lookup then
// points here; 0 otherwise.
int McuInstall_Bind(Hardware *hardware);
void McuInstall_Work(uint64_t now);
int McuInstall_GetState(void);
// Replaces the default unit paths (none keeps one).
void McuInstall_SetPaths(const char *firmwareFolder, const char *markerPath);

// The best built-in file for a model: 0 found (path = folder "/" name, and
// its version); -1 empty model name; -2 the folder cannot be opened; -3 no
// matching file; -4 the path does not fit.
int McuInstall_FindRomFile(const char *modelName, uint8_t modelID, uint8_t beta, char *path, uint32_t pathSize,
                           uint32_t *version);
// The same, in the bootloader client's lookup form.
int McuInstall_RomLookup(void *user, const char *modelName, uint8_t modelID, uint8_t beta, char *path,
                         uint32_t pathSize, uint32_t *version);

// Reads a built-in file name: 1 with model, id, channel ("" for none) and
// version when it has one of the two forms, else 0.
int McuInstall_ParseName(const char *name, char *model, uint32_t modelSize, uint8_t *modelID, char *channel,
                         uint32_t channelSize, uint32_t *version);
