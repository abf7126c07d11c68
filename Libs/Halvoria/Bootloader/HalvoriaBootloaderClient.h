// HalvoriaBootloaderClient: the controller's side of the I/O microcontroller's
// bootloader.
//
// Hardware layer. One client, owned by the hardware object, which works it
// from its own work step, hands it every message whose function is "HAL-BTL"
// and asks it first whenever the link can send. The client learns the
// microcontroller's identity from its heartbeats (into the hardware info
// record it is given), finds the wanted firmware (the firmware server's
// listing and files, a cache in the folder "HW" on the data volume, or a
// built-in file through the ROM lookup), checks the ".qfw" file and programs
// it record by record: "Erase", "Program" per record, "Verify", "Reboot".
// Each request is repeated every 500 ms until answered; a state lasts at most
// 15000 ms. The firmware server and the HTTP client belong to others; the
// client only starts requests and takes their events. Log tag
// "HalvoriaBootloaderClient". Main loop only.
//
// The ".qfw" format carries an MD5 of its own body and no signature: the MD5
// proves integrity, not origin. Files are therefore fetched over HTTPS
// (checked against the CA bundle) whenever the server's address is https.
#pragma once

#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"

struct ComMessage;
struct wComSession;

// Length of a release channel's name ("stable", "beta", ...).
constexpr uint32_t HalvoriaBootloader_ReleaseLength = 16;

// The microcontroller's identity (filled by the bootloader client's heartbeats).
struct HalvoriaBootloader_HWInfo {
    uint8_t mode;  // 1 bootloader, 2 application
    uint8_t modelID;
    char modelName[33];
    uint8_t hwVersion;
    uint8_t beta;
    uint32_t fwVersion;
    uint32_t fwTarget;
    uint32_t fwLatest;
    char releaseChannel[HalvoriaBootloader_ReleaseLength + 1];
};

// Finds a built-in firmware file for a model: 0 found (path and version
// filled), non-zero not found.
typedef int (*HalvoriaBootloaderClient_RomLookup)(void *user, const char *modelName, uint8_t modelID, uint8_t beta,
                                                  char *path, uint32_t pathSize, uint32_t *version);

enum HalvoriaBootloaderClient_State {
    HalvoriaBootloaderClient_State_Idle = 0,
    HalvoriaBootloaderClient_State_GetLatest = 1,
    HalvoriaBootloaderClient_State_GettingLatest = 2,
    HalvoriaBootloaderClient_State_Starting = 3,
    HalvoriaBootloaderClient_State_DownloadFirmware = 4,
    HalvoriaBootloaderClient_State_DownloadingFirmware = 5,
    HalvoriaBootloaderClient_State_Parse = 6,
    HalvoriaBootloaderClient_State_Erase = 7,
    HalvoriaBootloaderClient_State_Erasing = 8,
    HalvoriaBootloaderClient_State_InitProgram = 9,
    HalvoriaBootloaderClient_State_Program = 10,
    HalvoriaBootloaderClient_State_Programing = 11,
    HalvoriaBootloaderClient_State_Verify = 12,
    HalvoriaBootloaderClient_State_Veryfing = 13,
    HalvoriaBootloaderClient_State_Restart = 14,
    HalvoriaBootloaderClient_State_Restarting = 15,
    HalvoriaBootloaderClient_State_ERROR = 16,
    HalvoriaBootloaderClient_State_ERRORWAIT = 17,
    HalvoriaBootloaderClient_State_SPRCHALT = 18,
};

extern const char *const HalvoriaBootloaderClient_State_Str[19];

// Error codes kept in the client (start operations clear them).
enum {
    HalvoriaBootloaderClient_Error_Timeout = 5,         // a state ran past its deadline
    HalvoriaBootloaderClient_Error_NoList = 6,          // the listing had no "list" array
    HalvoriaBootloaderClient_Error_Answered = 14,       // the record answered by "Programmed" was unreadable
    HalvoriaBootloaderClient_Error_NoLength = 15,       // a record's length byte is missing
    HalvoriaBootloaderClient_Error_ShortRecord = 16,    // a record is shorter than its length
    HalvoriaBootloaderClient_Error_NoTarget = 17,       // no target version to download
    HalvoriaBootloaderClient_Error_PathTooLong = 18,    // the cache path does not fit
    HalvoriaBootloaderClient_Error_Unreadable = 19,     // a given file cannot be read
    HalvoriaBootloaderClient_Error_DoesNotFit = 20,     // a given or freshly downloaded file fails its checks
    HalvoriaBootloaderClient_Error_UnsafeName = 21,     // model name or release unfit for a path or URL
};

constexpr uint64_t HalvoriaBootloaderClient_StateTimeoutMS = 15000;
constexpr uint64_t HalvoriaBootloaderClient_ResendMS = 500;
constexpr uint32_t HalvoriaBootloaderClient_HttpTimeoutMS = 5000;
constexpr int HalvoriaBootloaderClient_MaxProgramAttempts = 4;
// Downloads of one version that may fail their checks in a row before the
// client stops fetching it on its own (a start request clears the count).
constexpr int HalvoriaBootloaderClient_MaxBadDownloads = 3;

struct HalvoriaBootloaderClient {
    uint8_t disabled;
    uint8_t hold;
    uint8_t eraseOnly;
    char *filePath;                          // owned; none or "" = cache and server
    HalvoriaBootloaderClient_RomLookup romLookup;
    void *romLookupUser;
    int state;
    int previousState;
    wComSession *session;
    ComValue destination;                    // NONE
    ComValue function;                       // STRING("HAL-BTL")
    ComValue channel;                        // STRING("BTL")
    char *cacheFolder;                       // owned, "HW"
    char *baseURL;                           // owned
    Buffer firmware;
    uint32_t recordsTotal;
    uint32_t recordsSent;
    float progress;
    int programmingAttempts;
    HalvoriaBootloader_HWInfo *info;
    uint64_t resendTime;
    uint64_t stateDeadline;
    uint64_t lastHeartbeat;
    uint32_t targetVersion;
    int error;
    // Kept beside the fields above:
    uint32_t trailerA;                       // the file's trailer, sent in "Verify"
    uint32_t trailerB;
    uint16_t trailerC;
    uint8_t downloaded;                      // the file in the cache was fetched by this run
    uint32_t badVersion;                     // version whose downloads failed their checks
    int badDownloads;                        // how many in a row
    uint32_t installedVersion;               // set when a given file was verified; the owner clears it
    int lastCheck;                           // check code of the last file looked at
};

// ---- life cycle ----------------------------------------------------------------------

// Creates the client: state Idle, firmware buffer of 1024 bytes that grows,
// the cache folder created on the data volume. session and info are borrowed.
// Returns 0; -1 out of memory; -2 the cache folder cannot be created.
[[nodiscard]] int HalvoriaBootloaderClient_Initialize(const char *cacheFolder, const char *baseURL,
                                                      wComSession *session, const ComValue *destination,
                                                      HalvoriaBootloader_HWInfo *info,
                                                      HalvoriaBootloaderClient **out);
// Frees buffer, texts and record; a pending HTTP request reports to nobody.
// None is ignored.
void HalvoriaBootloaderClient_Dispose(HalvoriaBootloaderClient *client);

// ---- stepping and messages ---------------------------------------------------------------

void HalvoriaBootloaderClient_Work(HalvoriaBootloaderClient *client, uint64_t now);
// Takes a "HAL-BTL" message. Returns 0.
int HalvoriaBootloaderClient_MessageReceived(HalvoriaBootloaderClient *client, ComMessage *message, uint64_t now);
// 1 when it filled the message to send, else 0.
int HalvoriaBootloaderClient_NextMessage(HalvoriaBootloaderClient *client, ComMessage *message, uint64_t now);

// ---- requests --------------------------------------------------------------------------

// -1 no client; -2 disabled; -3 held; else 0 (a busy client logs and ignores).
int HalvoriaBootloaderClient_StartUpdate(HalvoriaBootloaderClient *client, uint32_t version);
// -1 no client; -2 disabled; -3 busy; 0 the erase runs.
int HalvoriaBootloaderClient_EraseApp(HalvoriaBootloaderClient *client);
// -1 no client; -2 disabled; -3 busy; -4 empty path; -5 out of memory; 0 the file is parsed next.
int HalvoriaBootloaderClient_StartUpdateFromFile(HalvoriaBootloaderClient *client, const char *path,
                                                 uint32_t version);
void HalvoriaBootloaderClient_HoldUpdates(HalvoriaBootloaderClient *client, uint8_t hold);
void HalvoriaBootloaderClient_SetRomLookup(HalvoriaBootloaderClient *client, HalvoriaBootloaderClient_RomLookup lookup,
                                           void *user);

// ---- queries ---------------------------------------------------------------------------------

// The state's name ("?" outside the table).
const char *HalvoriaBootloaderClient_StateName(int state);
// 1 while the state is one of Erase to Restarting (the link carries nothing else).
int HalvoriaBootloaderClient_IsProgramming(const HalvoriaBootloaderClient *client);

// Checks a firmware file held in bytes against the identity in info.
// downloaded: 1 for a cached or downloaded file (its release must match).
// Returns the check code: 0 fits; -1 header incomplete; -6/-5 channel; -4
// model id; -3 model name; -2 release; -123 digest. version, records and the
// trailer are filled when the header could be read; offset is where the
// records start.
struct HalvoriaBootloader_FileInfo {
    uint32_t version;
    uint32_t records;
    uint32_t recordsOffset;
    uint32_t trailerA;
    uint32_t trailerB;
    uint16_t trailerC;
    uint8_t modelID;
    char release[64];
    char modelName[64];
    char channel[16];
};
int HalvoriaBootloader_CheckFile(const uint8_t *bytes, uint32_t length, const HalvoriaBootloader_HWInfo *info,
                                 int downloaded, HalvoriaBootloader_FileInfo *out);

// 1 when text is usable as one component of a path or URL: 1 to 63 characters
// of A-Z, a-z, 0-9, '-', '_' and '.', not starting with '.'.
int HalvoriaBootloader_SafeName(const char *text);

// ---- hardware info --------------------------------------------------------------------------

void HalvoriaBootloader_HWInfo_Clear(HalvoriaBootloader_HWInfo *info);
void HalvoriaBootloader_HWInfo_Print(const HalvoriaBootloader_HWInfo *info);
