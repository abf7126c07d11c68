// McuInstall: watches for the first-boot marker and programs the built-in
// firmware through the bootloader client, one bounded stage at a time.
#include "Libs/Hardware/McuInstall.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

// Runs a small state machine that programs the microcontroller when a marker file is found.
// McuInstall_Work advances it step by step: Watching looks for the marker, WaitModel waits for a
// model name and picks a file, Erasing waits for bootloader mode, Programming hands the file over
// and follows the client's state. Dispatch is the shared branch point that chooses between erasing
// and programming. All of it works on one global record, and updates are held from the moment the
// marker is seen until success or giving up.
McuInstall g_McuInstall = {};

namespace {

const char *s_Tag = "McuInstall";
const char *kFirmwareFolder = "/usr/lib/vesk/firmware";
const char *kMarker = "/etc/vesk/mcu-install";

#define MI_WRN(...) VLOG(VLOG_WRN, s_Tag, __VA_ARGS__)
#define MI_ERR(...) VLOG(VLOG_ERR, s_Tag, __VA_ARGS__)

McuInstall &S = g_McuInstall;

const char *Channel(uint8_t beta)
{
    return beta == 1 ? "beta" : "production";
}

std::string Folder()
{
    return Platform_Path(S.firmwareFolder);
}

std::string Marker()
{
    return Platform_Path(S.markerPath);
}

HalvoriaBootloaderClient *Client()
{
    return S.hardware ? S.hardware->bootloader : nullptr;
}

// Reads decimal digits into 32 bits. The limit is tested after each digit, so the 64-bit sum
// cannot wrap: 4294967295 passes and 4294967296 fails. On failure neither the cursor nor the
// output is changed.
bool ReadNumber(const char **p, uint32_t *out)
{
    const char *s = *p;
    uint64_t v = 0;
    if (*s < '0' || *s > '9')
        return false;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > 0xFFFFFFFFull)
            return false;
        s++;
    }
    *out = (uint32_t)v;
    *p = s;
    return true;
}

void Hold(uint8_t hold)
{
    HalvoriaBootloaderClient_HoldUpdates(Client(), hold);
}

// Ends this run's install: updates are released, and the gaveUp flag keeps Watching from looking
// at the marker again until the record is reset.
void GiveUp(const char *reason)
{
    MI_ERR("first-boot MCU install: %s; the marker %s stays, retried on the next boot", reason, S.markerPath);
    Hold(0);
    S.gaveUp = 1;
    S.state = McuInstall_State_Watching;
}

bool InBootloader()
{
    return S.hardware->info.mode == 1;
}

// Picks the next step from the mode reported now. In the bootloader it prepares a programming run,
// otherwise it sends an erase and waits. Retries come back here too, so a chip that left the
// bootloader after a failed run is erased again. The counters are not reset between the two, which
// bounds the whole install at three erases and three programming starts.
void Dispatch(uint64_t now)
{
    if (!InBootloader()) {
        if (S.eraseAttempts >= McuInstall_MaxAttempts) {
            GiveUp("the MCU application never reported the bootloader after Erase");
            return;
        }
        S.eraseAttempts++;
        S.state = McuInstall_State_Erasing;
        S.deadline = now + McuInstall_EraseWaitMS;
        (void)HalvoriaBootloaderClient_EraseApp(Client());
        return;
    }
    if (S.programmingAttempts >= McuInstall_MaxAttempts) {
        GiveUp("programming failed repeatedly");
        return;
    }
    S.state = McuInstall_State_Programming;
    S.deadline = now + McuInstall_ProgramWaitMS;
    S.started = 0;
    S.programmingSeen = 0;
}

// Mode 2 counts as reachable by the peer online flag, mode 1 by a client heartbeat no older than
// 10 s. A heartbeat time of 0 is taken as none received, and other modes are not reachable.
bool Reachable(uint64_t now)
{
    const Hardware *hw = S.hardware;
    if (hw->info.mode == 2)
        return hw->peerOnline != 0;
    if (hw->info.mode == 1) {
        const HalvoriaBootloaderClient *c = Client();
        return c && c->lastHeartbeat != 0 && now - c->lastHeartbeat <= McuInstall_BootloaderFreshMS;
    }
    return false;
}

void WaitModel(uint64_t now)
{
    const HalvoriaBootloader_HWInfo &info = S.hardware->info;
    if (info.modelName[0] && Reachable(now)) {
        int r = McuInstall_FindRomFile(info.modelName, info.modelID, info.beta, S.firmwarePath,
                                       sizeof S.firmwarePath, &S.firmwareVersion);
        if (r == 0) {
            Hold(1);
            Dispatch(now);
        } else {
            MI_ERR("first-boot MCU install: no ROM firmware for %s v%u (%s) in %s", info.modelName,
                   (unsigned)info.modelID, Channel(info.beta), S.firmwareFolder);
            GiveUp("no ROM firmware for this model");
        }
        return;
    }
    // A known model that is not reachable also ends here, so the deadline covers both waits.
    if (now >= S.deadline)
        GiveUp("the MCU never reported its model");
}

void Programming(uint64_t now)
{
    HalvoriaBootloaderClient *c = Client();
    if (!S.started) {
        // The client may still be busy with something else. It is given the file only when idle or
        // waiting after an error, and the attempt is counted then, so waiting costs none.
        if (c->state == HalvoriaBootloaderClient_State_Idle || c->state == HalvoriaBootloaderClient_State_ERRORWAIT) {
            S.programmingAttempts++;
            (void)HalvoriaBootloaderClient_StartUpdateFromFile(c, S.firmwarePath, S.firmwareVersion);
            S.started = 1;
        } else if (now >= S.deadline) {
            MI_ERR("first-boot MCU install: the bootloader client never became idle");
            GiveUp("bootloader client busy");
        }
        return;
    }
    // Remembered across passes, because the success test below needs proof that this run
    // programmed something and not just a version number that already matched.
    if (HalvoriaBootloaderClient_IsProgramming(c))
        S.programmingSeen = 1;
    const HalvoriaBootloader_HWInfo &info = S.hardware->info;
    if (S.programmingSeen && info.mode == 2 && info.fwVersion == S.firmwareVersion) {
        std::string marker = Marker();
        if (unlink(marker.c_str()) != 0)
            MI_ERR("first-boot MCU install: cannot remove %s", S.markerPath);
        Hold(0);
        MI_WRN("first-boot MCU install DONE: %s running (%u), %u s", info.modelName, (unsigned)S.firmwareVersion,
               (unsigned)((now - S.startTime) / 1000));
        S.state = McuInstall_State_Done;
        return;
    }
    // Idle counts as a failure in two cases: the client never got to programming, which also
    // catches a start that left it idle, or it did and the application came back with another
    // version. Idle after programming with no application yet is not a failure, so the wait goes
    // on until the deadline.
    bool idle = c->state == HalvoriaBootloaderClient_State_Idle;
    bool failed = c->state == HalvoriaBootloaderClient_State_ERROR || c->state == HalvoriaBootloaderClient_State_ERRORWAIT ||
                  c->state == HalvoriaBootloaderClient_State_SPRCHALT || (idle && !S.programmingSeen) ||
                  (idle && S.programmingSeen && info.mode == 2 && info.fwVersion != S.firmwareVersion);
    if (failed) {
        MI_ERR("first-boot MCU install: programming did not complete (client %s, error %i)",
               HalvoriaBootloaderClient_StateName(c->state), c->error);
        Dispatch(now);
        return;
    }
    if (now >= S.deadline) {
        MI_ERR("first-boot MCU install: programming timed out");
        Dispatch(now);
    }
}

void SetDefaults()
{
    snprintf(S.firmwareFolder, sizeof S.firmwareFolder, "%s", kFirmwareFolder);
    snprintf(S.markerPath, sizeof S.markerPath, "%s", kMarker);
}

}  // namespace

// ---- names and lookup -----------------------------------------------------------------------------

int McuInstall_ParseName(const char *name, char *model, uint32_t modelSize, uint8_t *modelID, char *channel,
                         uint32_t channelSize, uint32_t *version)
{
    if (!name)
        return 0;
    // The model is everything before the first "_v". For "AB_v2_beta_105.qfw" that gives model
    // "AB", id 2, channel "beta" and version 105; "AB_v2_105.qfw" gives an empty channel.
    const char *v = strstr(name, "_v");
    size_t n = v ? (size_t)(v - name) : 0;
    if (n < 1 || n > 63 || n >= modelSize)
        return 0;
    const char *p = v + 2;
    uint32_t id = 0, number = 0;
    char word[16] = {0};
    if (!ReadNumber(&p, &id) || *p++ != '_')
        return 0;
    if (*p >= 'a' && *p <= 'z') {
        size_t w = 0;
        while (p[w] >= 'a' && p[w] <= 'z')
            w++;
        if (w > 15 || p[w] != '_')
            return 0;
        memcpy(word, p, w);
        p += w + 1;
    }
    if (!ReadNumber(&p, &number) || strcmp(p, ".qfw") != 0)
        return 0;
    if (id < 1 || id > 255 || number == 0)
        return 0;
    // Outputs are written only after the whole name was accepted, so a refused name leaves them
    // alone.
    memcpy(model, name, n);
    model[n] = 0;
    *modelID = (uint8_t)id;
    snprintf(channel, channelSize, "%s", word);
    *version = number;
    return 1;
}

int McuInstall_FindRomFile(const char *modelName, uint8_t modelID, uint8_t beta, char *path, uint32_t pathSize,
                           uint32_t *version)
{
    if (!modelName || !modelName[0])
        return -1;
    if (!S.firmwareFolder[0])
        SetDefaults();
    const char *wanted = Channel(beta);
    std::string folder = Folder();
    FolderListing listing{};
    if (access(folder.c_str(), R_OK | X_OK) != 0 || Folder_Open(&listing, folder.c_str()) != 0) {
        Folder_Close(&listing);
        return -2;
    }
    int count = 0, bestScore = -1;
    uint32_t bestVersion = 0;
    std::string bestName;
    while (Folder_HasNext(&listing)) {
        FolderItem item;
        if (Folder_ReadItem(&listing, &item) == 0 && !item.isDirectory) {
            char model[64], channel[16];
            uint8_t id = 0;
            uint32_t v = 0;
            if (McuInstall_ParseName(item.name, model, sizeof model, &id, channel, sizeof channel, &v) &&
                strcmp(model, modelName) == 0 && id == modelID && (!channel[0] || strcmp(channel, wanted) == 0)) {
                // A file for the wanted channel beats one without a channel whatever their
                // versions: beta 105 wins over a plain 120. The version decides only between files
                // of equal score.
                int score = channel[0] ? 2 : 0;
                count++;
                if (score > bestScore || (score == bestScore && v > bestVersion)) {
                    bestScore = score;
                    bestVersion = v;
                    bestName = item.name;
                }
            }
        }
        Folder_Next(&listing);
    }
    Folder_Close(&listing);
    if (count == 0)
        return -3;
    if (count > 1)
        MI_WRN("%i ROM firmware files for %s v%u (%s) in %s (image build error), using %s", count, modelName,
               (unsigned)modelID, wanted, S.firmwareFolder, bestName.c_str());
    std::string full = folder + "/" + bestName;
    if (!path || full.size() >= pathSize)
        return -4;
    memcpy(path, full.c_str(), full.size() + 1);
    if (version)
        *version = bestVersion;
    return 0;
}

int McuInstall_RomLookup(void *, const char *modelName, uint8_t modelID, uint8_t beta, char *path, uint32_t pathSize,
                         uint32_t *version)
{
    return McuInstall_FindRomFile(modelName, modelID, beta, path, pathSize, version);
}

// ---- life cycle ---------------------------------------------------------------------------------------

void McuInstall_Initialize(Hardware *hardware)
{
    S = McuInstall{};
    SetDefaults();
    // With no object given, or with the global one, the record follows g_Hardware when that is
    // replaced; any other object stays bound.
    S.followGlobal = (!hardware || hardware == g_Hardware) ? 1 : 0;
    (void)McuInstall_Bind(hardware);
}

void McuInstall_Dispose(void)
{
    S = McuInstall{};
}

int McuInstall_Bind(Hardware *hardware)
{
    if (!hardware || !hardware->bootloader)
        return 0;
    S.hardware = hardware;
    HalvoriaBootloaderClient_SetRomLookup(hardware->bootloader, McuInstall_RomLookup, nullptr);
    return 1;
}

int McuInstall_GetState(void)
{
    return S.state;
}

void McuInstall_SetPaths(const char *firmwareFolder, const char *markerPath)
{
    // Defaults go in first, so an argument left out keeps its default even when this runs before
    // McuInstall_Initialize. That call puts the defaults back, so other paths have to be set after
    // it.
    if (!S.firmwareFolder[0])
        SetDefaults();
    if (firmwareFolder)
        snprintf(S.firmwareFolder, sizeof S.firmwareFolder, "%s", firmwareFolder);
    if (markerPath)
        snprintf(S.markerPath, sizeof S.markerPath, "%s", markerPath);
}

// ---- work step ------------------------------------------------------------------------------------------

void McuInstall_Work(uint64_t now)
{
    // The global hardware object may be made (and remade) after the start.
    if (S.followGlobal && S.hardware != g_Hardware)
        S.hardware = nullptr;
    if (!Client() && !McuInstall_Bind(S.followGlobal ? g_Hardware : S.hardware))
        return;
    switch (S.state) {
    case McuInstall_State_Watching:
        if (S.gaveUp || now < S.nextMarkerCheck)
            return;
        // The first check comes at once because nextMarkerCheck starts at 0; later ones are 60 s
        // apart.
        S.nextMarkerCheck = now + McuInstall_MarkerCheckMS;
        if (access(Marker().c_str(), F_OK) != 0)
            return;
        MI_WRN("first-boot MCU install requested (%s), waiting for the MCU", S.markerPath);
        Hold(1);
        S.state = McuInstall_State_WaitModel;
        S.deadline = now + McuInstall_ModelWaitMS;
        S.startTime = now;
        S.eraseAttempts = 0;
        S.programmingAttempts = 0;
        return;
    case McuInstall_State_WaitModel:
        WaitModel(now);
        return;
    case McuInstall_State_Erasing:
        // The reported mode decides, even past the deadline; a timeout only asks Dispatch for
        // another erase or for giving up.
        if (InBootloader()) {
            Dispatch(now);
        } else if (now >= S.deadline) {
            MI_ERR("first-boot MCU install: no bootloader-mode heartbeat within %u s of Erase",
                   (unsigned)(McuInstall_EraseWaitMS / 1000));
            Dispatch(now);
        }
        return;
    case McuInstall_State_Programming:
        Programming(now);
        return;
    default:
        return;
    }
}
