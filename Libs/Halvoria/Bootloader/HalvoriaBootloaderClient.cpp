// HalvoriaBootloaderClient: finds, checks and programs the I/O
// microcontroller's firmware through its bootloader, one request at a time,
// from the hardware object's work step.
#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/MD5.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

// Runs a firmware update as a state machine; these names are indexed by the state's number, so
// their order must match the enum. A request or a heartbeat leaves Idle, Work advances the local
// steps and watches deadlines, NextMessage sends the request a state stands for, and the
// microcontroller's reply in MessageReceived moves on to the next. HTTP events end the two waiting
// states. A run goes from lookup through file check, erase, record by record programming and
// verification to restart. Failures pass through ERROR and a wait before Idle.
const char *const HalvoriaBootloaderClient_State_Str[19] = {
    "Idle",     "GetLatest",   "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",    "Erasing",     "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart",  "Restarting",  "ERROR",         "ERRORWAIT", "SPRCHALT",
};

namespace {

const char *s_Tag = "HalvoriaBootloaderClient";
#define BTL_WRN(...) VLOG(VLOG_WRN, s_Tag, __VA_ARGS__)
#define BTL_ERR(...) VLOG(VLOG_ERR, s_Tag, __VA_ARGS__)

using Client = HalvoriaBootloaderClient;

// HTTP events may come after the client is gone; they reach only live clients.
std::set<Client *> s_Live;

// ERRORWAIT counts as free, so a request can cut the wait after a failure short. SPRCHALT counts
// as busy.
bool Busy(const Client *c)
{
    return c->state != HalvoriaBootloaderClient_State_Idle && c->state != HalvoriaBootloaderClient_State_ERRORWAIT;
}

// The same channel has two words: files for a non-beta unit are under production on the server but
// carry stable in the cache name.
const char *ChannelWord(const HalvoriaBootloader_HWInfo *info, bool cache)
{
    if (info->beta == 1)
        return "beta";
    return cache ? "stable" : "production";
}

// Frees the old text before copying, so text must not point into *field. Null, empty text and a
// failed copy all leave the field null.
void SetText(char **field, const char *text)
{
    WAllocator_Free(*field);
    *field = (text && text[0]) ? strdup_(text) : nullptr;
}

bool HasFilePath(const Client *c)
{
    return c->filePath && c->filePath[0];
}

// Forgets the file and the erase-only wish at the end of a run. A path left behind would make the
// next start program that file again instead of asking for a version.
void ClearRun(Client *c)
{
    SetText(&c->filePath, nullptr);
    c->eraseOnly = 0;
}

// Error 0 keeps the code already stored, for failures that bring no code of their own. The state
// is only marked here; the next work pass logs it and starts the wait.
void Fail(Client *c, int error)
{
    if (error)
        c->error = error;
    c->state = HalvoriaBootloaderClient_State_ERROR;
}

// Both names come from heartbeats and become parts of a file path and a URL, so a character such
// as a slash would point elsewhere. The callers test this before they build either.
bool NamesSafe(Client *c)
{
    if (HalvoriaBootloader_SafeName(c->info->modelName) && HalvoriaBootloader_SafeName(c->info->releaseChannel))
        return true;
    BTL_ERR("Cannot update firmware! Model name or release is not a safe file name");
    return false;
}

// Folder HW, model M1, ID 3, no beta, release stable and version 12 give
// HW/M1_v3_stable_stable_12.qfw. The version is part of the name, so copies of different versions
// stand side by side.
std::string CachePath(const Client *c)
{
    char path[2048];
    snprintf(path, sizeof path, "%s/%s_v%u_%s_%s_%u.qfw", c->cacheFolder, c->info->modelName,
             (unsigned)c->info->modelID, ChannelWord(c->info, true), c->info->releaseChannel,
             (unsigned)c->targetVersion);
    return path;
}

std::string FolderURL(const Client *c)
{
    char url[2048];
    snprintf(url, sizeof url, "%s/%s/v%u/%s/%s/", c->baseURL ? c->baseURL : "", c->info->modelName,
             (unsigned)c->info->modelID, ChannelWord(c->info, false), c->info->releaseChannel);
    return url;
}

// The built-in firmware, only for a microcontroller without an application.
bool TryRom(Client *c)
{
    // True means the state is already Parse and the caller must leave it; false means the client
    // is unchanged and the caller fails the run.
    if (!c->romLookup || c->info->mode != 1)
        return false;
    char path[512] = {0};
    uint32_t version = 0;
    if (c->romLookup(c->romLookupUser, c->info->modelName, c->info->modelID, c->info->beta, path, sizeof path,
                     &version) != 0) {
        BTL_WRN("MCU in bootloader, server unreachable and no ROM firmware for %s v%u", c->info->modelName,
                (unsigned)c->info->modelID);
        return false;
    }
    BTL_WRN("MCU in bootloader and the server is unreachable: programming the ROM firmware %s (%u)", path,
            (unsigned)version);
    // With filePath set, the parse step treats the ROM file as a given one: the release name is
    // not compared and the file is not deleted when it does not fit.
    SetText(&c->filePath, path);
    c->targetVersion = version;
    c->error = 0;
    c->programmingAttempts = 0;
    c->state = HalvoriaBootloaderClient_State_Parse;
    return true;
}

// Compares the pointer with the live set and does not follow it, since the client behind it may
// already be freed.
Client *LiveClient(void *user)
{
    auto *c = static_cast<Client *>(user);
    return s_Live.count(c) ? c : nullptr;
}

void OnListing(void *user, int event, SimpleHTTPClient *http)
{
    Client *c = LiveClient(user);
    // A reply that comes after a timeout has moved the state on must not start a run.
    if (!c || c->state != HalvoriaBootloaderClient_State_GettingLatest)
        return;
    if (event == SimpleHTTPClient_Event_Error) {
        BTL_ERR("Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error");
        if (!TryRom(c))
            Fail(c, 0);
        return;
    }
    if (event != SimpleHTTPClient_Event_Done)
        return;
    const char *body = reinterpret_cast<const char *>(Buffer_GetReadPtr(&http->response));
    json_error_t err;
    // The body is handed over as a NUL-terminated text.
    json_t *root = body ? json_loads(body, 0, &err) : nullptr;
    if (!root) {
        BTL_ERR("HalvoriaBootloaderClient_GetLatest_Callback: Failed to parse JSON response.");
        if (!TryRom(c))
            Fail(c, 0);
        return;
    }
    json_t *list = json_object_get(root, "list");
    if (!json_is_array(list)) {
        json_decref(root);
        Fail(c, HalvoriaBootloaderClient_Error_NoList);
        return;
    }
    uint32_t best = 0;
    size_t i;
    json_t *entry;
    json_array_foreach(list, i, entry)
    {
        const char *name = json_string_value(json_object_get(entry, "name"));
        json_t *dir = json_object_get(entry, "dir");
        if (!name || json_is_true(dir))
            continue;
        size_t n = strlen(name);
        if (n <= 4 || strcmp(name + n - 4, ".qfw") != 0)
            continue;
        char *end = nullptr;
        unsigned long v = strtoul(name, &end, 10);
        // strtoul would accept leading spaces or a sign and stops at the first non-digit, so both
        // the first character and the end point are tested. 120.qfw counts as 120, while 12a.qfw
        // stops at the a and is skipped. The last test keeps out values that best cannot hold.
        if (end != name + n - 4 || name[0] < '0' || name[0] > '9' || v > 0xFFFFFFFFul)
            continue;
        if (v > best)
            best = (uint32_t)v;
    }
    json_decref(root);
    if (best == 0) {
        BTL_ERR("Failed to fetch latest firmware! Didnt find an update greater than zero.");
        c->state = HalvoriaBootloaderClient_State_Idle;
        return;
    }
    c->targetVersion = best;
    c->info->fwLatest = best;
    // In bootloader mode the newest version is programmed without a comparison. A running
    // application is updated only when no target is set and the newest version differs from its
    // own, even if lower: 12 running and 11 newest also goes to Parse. Otherwise the number is
    // only recorded. Parse comes before any download, because the cache may already hold the file.
    if (c->info->mode == 1)
        c->state = HalvoriaBootloaderClient_State_Parse;
    else if (c->info->fwTarget != 0 || best == c->info->fwVersion)
        c->state = HalvoriaBootloaderClient_State_Idle;
    else
        c->state = HalvoriaBootloaderClient_State_Parse;
}

void OnDownload(void *user, int event, SimpleHTTPClient *)
{
    Client *c = LiveClient(user);
    if (!c || c->state != HalvoriaBootloaderClient_State_DownloadingFirmware)
        return;
    if (event == SimpleHTTPClient_Event_Done) {
        // Tells the parse step that the file is new from the server, so a failed check counts
        // against that version and does not lead to another fetch at once.
        c->downloaded = 1;
        c->state = HalvoriaBootloaderClient_State_Parse;
    } else if (event == SimpleHTTPClient_Event_Error) {
        if (!TryRom(c)) {
            BTL_ERR("HalvoriaBootloaderClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error");
            Fail(c, 0);
        }
    }
}

void StateGetLatest(Client *c)
{
    if (c->info->fwTarget == 1 || c->info->fwTarget == 0xFFFFFFFFu) {
        c->state = HalvoriaBootloaderClient_State_Idle;
        return;
    }
    if (!c->info->modelName[0]) {
        BTL_ERR("Cannot update firmware! No model name set!");
        c->state = HalvoriaBootloaderClient_State_Idle;
        return;
    }
    if (!NamesSafe(c)) {
        Fail(c, HalvoriaBootloaderClient_Error_UnsafeName);
        return;
    }
    if (!c->baseURL || !c->baseURL[0]) {
        BTL_WRN("No firmware server is set (firmware-server): only the cache and the built-in files are used");
        if (!TryRom(c))
            Fail(c, 0);
        return;
    }
    SimpleHTTPClient_Config config{};
    snprintf(config.url, sizeof config.url, "%s?json=true", FolderURL(c).c_str());
    config.timeoutMs = HalvoriaBootloaderClient_HttpTimeoutMS;
    config.onEvent = OnListing;
    config.user = c;
    int r = SimpleHTTPClient_GET(&config);
    if (r != 0) {
        BTL_ERR("HalvoriaBootloaderClient_GetLatest: SimpleHTTPClient_GET failed: %i", r);
        if (!TryRom(c))
            Fail(c, 0);
        return;
    }
    c->state = HalvoriaBootloaderClient_State_GettingLatest;
}

void StateDownload(Client *c)
{
    if (!c->targetVersion) {
        BTL_ERR("Cannot update firmware! Unknown target version!");
        Fail(c, HalvoriaBootloaderClient_Error_NoTarget);
        return;
    }
    if (!NamesSafe(c)) {
        Fail(c, HalvoriaBootloaderClient_Error_UnsafeName);
        return;
    }
    std::string path = CachePath(c);
    // Tested before the old file is removed, because an over-long path would be cut silently when
    // it is copied into the request.
    if (path.size() >= 1024) {
        BTL_ERR("HalvoriaBootloaderClient_DownloadFirmware: QWF path too long (%u bytes)", (unsigned)path.size());
        Fail(c, HalvoriaBootloaderClient_Error_PathTooLong);
        return;
    }
    // The old file goes first: the download writes only a good reply there.
    (void)File_Remove(path.c_str());
    SimpleHTTPClient_Config config{};
    snprintf(config.url, sizeof config.url, "%s%u.qfw", FolderURL(c).c_str(), (unsigned)c->targetVersion);
    snprintf(config.filePath, sizeof config.filePath, "%s", path.c_str());
    config.timeoutMs = HalvoriaBootloaderClient_HttpTimeoutMS;
    config.onEvent = OnDownload;
    config.user = c;
    int r = SimpleHTTPClient_DOWNLOAD(&config);
    if (r != 0) {
        BTL_ERR("HalvoriaBootloaderClient_DownloadFirmware: SimpleHTTPClient_GET failed: %i", r);
        Fail(c, 0);
        return;
    }
    c->state = HalvoriaBootloaderClient_State_DownloadingFirmware;
}

void StateParse(Client *c)
{
    // There are two sources: a given or ROM file, which is never deleted here and whose header
    // sets the version, or the cache copy of targetVersion, which has to match the release as well
    // and is deleted when it fails.
    const bool given = HasFilePath(c);
    std::string path;
    if (given) {
        path = c->filePath;
    } else {
        if (!NamesSafe(c)) {
            Fail(c, HalvoriaBootloaderClient_Error_UnsafeName);
            return;
        }
        path = CachePath(c);
    }
    const bool downloaded = c->downloaded;
    // Used up at once, so that a later pass over the cache does not count as a fresh download.
    c->downloaded = 0;
    uint32_t size = 0;
    auto *bytes = static_cast<uint8_t *>(File_ReadAllToHeap(path.c_str(), 64u * 1024u * 1024u, &size));
    int check = -1;
    HalvoriaBootloader_FileInfo fi{};
    if (bytes)
        check = HalvoriaBootloader_CheckFile(bytes, size, c->info, given ? 0 : 1, &fi);
    c->lastCheck = bytes ? check : 0;
    if (given) {
        if (!bytes) {
            BTL_ERR("HalvoriaBootloaderClient_State_Parse: cannot read %s (%i)", path.c_str(), -1);
            Fail(c, HalvoriaBootloaderClient_Error_Unreadable);
            return;
        }
        // Anything but -1 means the header could be read, so its version is adopted even when a
        // later check refuses the file.
        if (check != -1) {
            if (fi.version && c->targetVersion && fi.version != c->targetVersion)
                BTL_WRN("Firmware file %s carries version %u, its name says %u; trusting the header", path.c_str(),
                        (unsigned)fi.version, (unsigned)c->targetVersion);
            if (fi.version)
                c->targetVersion = fi.version;
        }
        if (check != 0) {
            BTL_ERR("Firmware file %s does not fit this MCU (%i); not programming it", path.c_str(), check);
            WAllocator_Free(bytes);
            Fail(c, HalvoriaBootloaderClient_Error_DoesNotFit);
            return;
        }
    } else if (!bytes || check != 0) {
        WAllocator_Free(bytes);
        (void)File_Remove(path.c_str());
        if (!downloaded) {
            // A stale or damaged cache copy: fetch the file.
            c->state = HalvoriaBootloaderClient_State_DownloadFirmware;
            return;
        }
        // A fresh download that fails its checks is fetched again only after
        // the error wait, and not at all after several failures in a row.
        if (c->badVersion != c->targetVersion) {
            c->badVersion = c->targetVersion;
            c->badDownloads = 0;
        }
        c->badDownloads++;
        BTL_ERR("Firmware file %u.qfw from the server does not fit this MCU (%i); fetch %i of %i", (unsigned)c->targetVersion,
                check, c->badDownloads, HalvoriaBootloaderClient_MaxBadDownloads);
        Fail(c, HalvoriaBootloaderClient_Error_DoesNotFit);
        return;
    }
    // The whole file goes in, and the read position is then set to the first record. The last 10
    // bytes are the trailer, which is why SendProgram stops at 10 unread bytes.
    Buffer_Reset(&c->firmware);
    if (Buffer_AddBuffer(&c->firmware, bytes, size) != 0) {
        WAllocator_Free(bytes);
        Fail(c, HalvoriaBootloaderClient_Error_Unreadable);
        return;
    }
    WAllocator_Free(bytes);
    (void)Buffer_SetReadAddress(&c->firmware, fi.recordsOffset);
    c->recordsTotal = fi.records;
    c->recordsSent = 0;
    c->trailerA = fi.trailerA;
    c->trailerB = fi.trailerB;
    c->trailerC = fi.trailerC;
    c->badDownloads = 0;
    c->resendTime = 0;
    c->state = HalvoriaBootloaderClient_State_Erase;
}

bool BadDownloadsExhausted(const Client *c, uint32_t version)
{
    return c->badVersion == version && c->badDownloads >= HalvoriaBootloaderClient_MaxBadDownloads;
}

void StateStarting(Client *c)
{
    // A file run comes before the hold test, so a hold stops only runs that look for a version.
    if (HasFilePath(c)) {
        c->state = HalvoriaBootloaderClient_State_Parse;
        return;
    }
    if (c->hold) {
        c->state = HalvoriaBootloaderClient_State_Idle;
        return;
    }
    uint32_t t = c->info->fwTarget;
    if (t == 0xFFFFFFFFu || t == 0 || t == 1) {
        c->state = HalvoriaBootloaderClient_State_GetLatest;
        return;
    }
    c->targetVersion = t;
    c->state = HalvoriaBootloaderClient_State_Parse;
}

uint32_t ReadBE32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Reads a NUL-terminated text at *pos (within end) into out; false when the
// text does not end before end.
bool ReadText(const uint8_t *bytes, uint32_t end, uint32_t *pos, char *out, size_t size)
{
    // Needs *pos <= end, or the unsigned length would wrap. Since the terminator lies before end,
    // the new position is at most end again, so calls can follow one another.
    const void *nul = memchr(bytes + *pos, 0, end - *pos);
    if (!nul)
        return false;
    size_t n = (size_t)(static_cast<const uint8_t *>(nul) - (bytes + *pos));
    // A text longer than out is cut, while *pos still moves by its full length: 70 characters in a
    // 64-byte field keep 63 and advance 71.
    snprintf(out, size, "%.*s", (int)n, reinterpret_cast<const char *>(bytes + *pos));
    *pos += (uint32_t)n + 1;
    return true;
}

}  // namespace

// ---- checks ---------------------------------------------------------------------------------------

int HalvoriaBootloader_SafeName(const char *text)
{
    // A leading dot is refused so that neither .. nor a hidden name gets through.
    if (!text || !text[0] || text[0] == '.')
        return 0;
    size_t n = 0;
    for (const char *p = text; *p; p++, n++) {
        char ch = *p;
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_' || ch == '.';
        // n is the index, so the 64th character fails and 63 are the limit. Slashes, spaces and
        // non-ASCII bytes fail the first test.
        if (!ok || n >= 63)
            return 0;
    }
    return 1;
}

int HalvoriaBootloader_CheckFile(const uint8_t *bytes, uint32_t length, const HalvoriaBootloader_HWInfo *info,
                                 int downloaded, HalvoriaBootloader_FileInfo *out)
{
    HalvoriaBootloader_FileInfo fi{};
    bool digestOk = false;
    // The file starts with a 16-byte MD5 and a big-endian length, and the digest covers that many
    // bytes from offset 20. Testing for 20 first keeps length - 20 from wrapping; a 100-byte file
    // can claim at most 80.
    if (bytes && length >= 20) {
        uint32_t l = ReadBE32(bytes + 16);
        if (l <= length - 20) {
            MD5_Context ctx;
            uint8_t digest[16];
            MD5_Init(&ctx);
            MD5_Update(&ctx, bytes + 20, l);
            MD5_Final(digest, &ctx);
            digestOk = memcmp(digest, bytes, 16) == 0;
        }
    }
    if (!digestOk)
        BTL_ERR("HalvoriaBootloaderClient: Hash error!");

    // The header ends where the trailer begins.
    bool header = bytes && length >= 24 + 10;
    // The trailer takes the last 10 bytes, so a 100-byte file has its header and records within
    // the first 90. The smallest length, 34, leaves end at 24, equal to pos, where ReadText finds
    // no text and the header is refused.
    uint32_t end = header ? length - 10 : 0;
    uint32_t pos = 24;
    char other[64];
    header = header && ReadText(bytes, end, &pos, fi.release, sizeof fi.release) &&
             ReadText(bytes, end, &pos, fi.modelName, sizeof fi.modelName) &&
             ReadText(bytes, end, &pos, other, sizeof other) && pos + 5 <= end;
    if (header) {
        fi.modelID = bytes[pos];
        fi.version = ReadBE32(bytes + pos + 1);
        pos += 5;
        header = ReadText(bytes, end, &pos, fi.channel, sizeof fi.channel) && pos + 4 <= end;
    }
    if (header) {
        fi.records = ReadBE32(bytes + pos);
        pos += 4;
        fi.recordsOffset = pos;
        fi.trailerA = ReadBE32(bytes + end);
        fi.trailerB = ReadBE32(bytes + end + 4);
        fi.trailerC = (uint16_t)((bytes[end + 8] << 8) | bytes[end + 9]);
    }
    // Written on failure too, because the parse step takes the version from a file that was
    // readable but did not fit.
    if (out)
        *out = fi;
    if (!header || fi.modelID == 0 || fi.version == 0 || fi.records == 0) {
        BTL_ERR("Failed to read data from update file!");
        return -1;
    }
    // The order decides which code is given when several things differ: the channel first, then
    // ID, model name and release. The digest comes last, so -123 means the header fits but the
    // bytes do not match their hash.
    if (info->beta == 1 && strcmp(fi.channel, "beta") != 0)
        return -6;
    if (info->beta == 0 && strcmp(fi.channel, "production") != 0)
        return -5;
    if (fi.modelID != info->modelID)
        return -4;
    if (strcmp(fi.modelName, info->modelName) != 0)
        return -3;
    if (downloaded && strcmp(fi.release, info->releaseChannel) != 0)
        return -2;
    if (!digestOk)
        return -123;
    return 0;
}

// ---- life cycle ---------------------------------------------------------------------------------------

int HalvoriaBootloaderClient_Initialize(const char *cacheFolder, const char *baseURL, wComSession *session,
                                        const ComValue *destination, HalvoriaBootloader_HWInfo *info,
                                        HalvoriaBootloaderClient **out)
{
    if (!out || !info)
        return -1;
    *out = nullptr;
    // The failure paths below hand a half-built client to Dispose, which then finds null rather
    // than random pointers.
    auto *c = static_cast<Client *>(WAllocator_Calloc(sizeof(Client)));
    if (!c)
        return -1;
    c->cacheFolder = strdup_(cacheFolder && cacheFolder[0] ? cacheFolder : "HW");
    c->baseURL = strdup_(baseURL ? baseURL : "");
    if (!c->cacheFolder || !c->baseURL || Buffer_Allocate(&c->firmware, 1024, 1) != 0) {
        HalvoriaBootloaderClient_Dispose(c);
        return -1;
    }
    if (Folder_Create(c->cacheFolder) < 0) {
        HalvoriaBootloaderClient_Dispose(c);
        return -2;
    }
    c->session = session;
    // Kept as a pointer and written by heartbeats, so the caller's record must outlive the client;
    // Dispose does not free it.
    c->info = info;
    if (destination)
        c->destination = *destination;
    (void)ComValue_SetString(&c->function, "HAL-BTL", 0);
    (void)ComValue_SetString(&c->channel, "BTL", 0);
    c->state = HalvoriaBootloaderClient_State_Idle;
    s_Live.insert(c);
    *out = c;
    return 0;
}

void HalvoriaBootloaderClient_Dispose(HalvoriaBootloaderClient *client)
{
    if (!client)
        return;
    // Done first, so that an HTTP event still to come finds no live client.
    s_Live.erase(client);
    Buffer_Free(&client->firmware);
    WAllocator_Free(client->filePath);
    WAllocator_Free(client->cacheFolder);
    WAllocator_Free(client->baseURL);
    WAllocator_Free(client);
}

// ---- requests ----------------------------------------------------------------------------------------

int HalvoriaBootloaderClient_StartUpdate(HalvoriaBootloaderClient *c, uint32_t version)
{
    if (!c)
        return -1;
    if (c->disabled)
        return -2;
    if (c->hold) {
        BTL_WRN("HalvoriaBootloaderClient_StartUpdate: updates are held (factory reset / first-boot install), ignoring");
        return -3;
    }
    if (version > 1)
        c->targetVersion = version;
    // A run in progress is answered with 0, unlike the file and erase requests, which return -3
    // when busy.
    if (Busy(c)) {
        BTL_WRN("HalvoriaBootloaderClient_StartUpdate: busy (state=%s), ignoring", HalvoriaBootloaderClient_StateName(c->state));
        return 0;
    }
    c->error = 0;
    // An explicit request lifts the stop on a version whose downloads failed too often.
    c->badDownloads = 0;
    c->state = HalvoriaBootloaderClient_State_Starting;
    return 0;
}

int HalvoriaBootloaderClient_EraseApp(HalvoriaBootloaderClient *c)
{
    if (!c)
        return -1;
    if (c->disabled)
        return -2;
    if (Busy(c)) {
        BTL_WRN("HalvoriaBootloaderClient_EraseApp: busy (state=%s)", HalvoriaBootloaderClient_StateName(c->state));
        return -3;
    }
    BTL_WRN("HalvoriaBootloaderClient_EraseApp: erasing the MCU application, the MCU will stay in its bootloader");
    SetText(&c->filePath, nullptr);
    // Makes the Erased reply, or a heartbeat in bootloader mode, end the run in Idle instead of
    // going on to program.
    c->eraseOnly = 1;
    c->error = 0;
    c->resendTime = 0;
    c->state = HalvoriaBootloaderClient_State_Erase;
    return 0;
}

int HalvoriaBootloaderClient_StartUpdateFromFile(HalvoriaBootloaderClient *c, const char *path, uint32_t version)
{
    if (!c)
        return -1;
    if (c->disabled)
        return -2;
    if (Busy(c)) {
        BTL_WRN("HalvoriaBootloaderClient_StartUpdateFromFile: busy (state=%s)", HalvoriaBootloaderClient_StateName(c->state));
        return -3;
    }
    if (!path || !path[0])
        return -4;
    SetText(&c->filePath, path);
    // SetText leaves null when the copy could not be made; without this test the parse step would
    // look for a cache file instead.
    if (!c->filePath)
        return -5;
    c->targetVersion = version;
    c->eraseOnly = 0;
    c->error = 0;
    c->programmingAttempts = 0;
    c->state = HalvoriaBootloaderClient_State_Parse;
    return 0;
}

void HalvoriaBootloaderClient_HoldUpdates(HalvoriaBootloaderClient *c, uint8_t hold)
{
    if (c)
        c->hold = hold ? 1 : 0;
}

void HalvoriaBootloaderClient_SetRomLookup(HalvoriaBootloaderClient *c, HalvoriaBootloaderClient_RomLookup lookup,
                                           void *user)
{
    if (!c)
        return;
    c->romLookup = lookup;
    c->romLookupUser = user;
}

const char *HalvoriaBootloaderClient_StateName(int state)
{
    return state >= 0 && state < 19 ? HalvoriaBootloaderClient_State_Str[state] : "?";
}

int HalvoriaBootloaderClient_IsProgramming(const HalvoriaBootloaderClient *c)
{
    return c && c->state >= HalvoriaBootloaderClient_State_Erase && c->state <= HalvoriaBootloaderClient_State_Restarting;
}

// ---- work step -------------------------------------------------------------------------------------------

namespace {

// The deadline moves only when the state differs from the one last seen. A state that stays keeps
// its old deadline, which is how a missing reply is noticed.
void NoteState(Client *c, uint64_t now)
{
    if (c->state != c->previousState) {
        c->previousState = c->state;
        c->stateDeadline = now + HalvoriaBootloaderClient_StateTimeoutMS;
    }
}

void WorkState(Client *c, uint64_t now)
{
    switch (c->state) {
    case HalvoriaBootloaderClient_State_Idle:
    case HalvoriaBootloaderClient_State_SPRCHALT:
        return;
    case HalvoriaBootloaderClient_State_GetLatest:
        StateGetLatest(c);
        return;
    case HalvoriaBootloaderClient_State_Starting:
        StateStarting(c);
        return;
    case HalvoriaBootloaderClient_State_DownloadFirmware:
        if (BadDownloadsExhausted(c, c->targetVersion)) {
            BTL_ERR("Firmware %u failed its checks %i times in a row; not fetching it again until asked",
                    (unsigned)c->targetVersion, c->badDownloads);
            Fail(c, HalvoriaBootloaderClient_Error_DoesNotFit);
            return;
        }
        StateDownload(c);
        return;
    case HalvoriaBootloaderClient_State_Parse:
        StateParse(c);
        return;
    case HalvoriaBootloaderClient_State_InitProgram:
        // Each pass after an erase counts as an attempt, and Verified sets the count back to 0. So
        // the limit is reached by runs that do not verify; the client then halts rather than erase
        // again and again.
        if (c->programmingAttempts < HalvoriaBootloaderClient_MaxProgramAttempts) {
            c->programmingAttempts++;
            c->progress = 0;
            c->recordsSent = 0;
            c->resendTime = 0;
            c->state = HalvoriaBootloaderClient_State_Program;
        } else {
            c->state = HalvoriaBootloaderClient_State_SPRCHALT;
        }
        return;
    case HalvoriaBootloaderClient_State_Restarting:
        // No reply is awaited here. Reboot is repeated until the deadline, and reaching it is the
        // normal end, not a timeout error.
        if (now >= c->stateDeadline) {
            ClearRun(c);
            c->state = HalvoriaBootloaderClient_State_Idle;
        }
        return;
    case HalvoriaBootloaderClient_State_ERROR:
        BTL_ERR("HalvoriaBootloaderClient_State_Error: %i", c->error);
        ClearRun(c);
        c->state = HalvoriaBootloaderClient_State_ERRORWAIT;
        return;
    case HalvoriaBootloaderClient_State_ERRORWAIT:
        if (now >= c->stateDeadline)
            c->state = HalvoriaBootloaderClient_State_Idle;
        return;
    // States that wait for a reply or an HTTP event, and those whose request is still to be sent,
    // end here when nothing moves them in time.
    default:
        if (now >= c->stateDeadline) {
            BTL_WRN("HalvoriaBootloaderClient TIMEOUT!");
            Fail(c, HalvoriaBootloaderClient_Error_Timeout);
        }
        return;
    }
}

}  // namespace

void HalvoriaBootloaderClient_Work(HalvoriaBootloaderClient *c, uint64_t now)
{
    if (!c || c->disabled)
        return;
    // A state entered here or since the last pass has its deadline from now.
    NoteState(c, now);
    WorkState(c, now);
    NoteState(c, now);
}

// ---- incoming --------------------------------------------------------------------------------------------

namespace {

bool MethodIs(const ComMessage *m, const char *name)
{
    // The type is tested first, because value.string is meant to be read only for that type.
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.value.string, name) == 0;
}

void Heartbeat(Client *c, ComMessage *m, uint64_t now)
{
    Buffer *b = &m->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1)
        return;
    HalvoriaBootloader_HWInfo *info = c->info;
    // These fields are read into locals first, so a message that ends early among them changes
    // nothing in the shared record.
    uint8_t mode = 0, id = 0, hw = 0, beta = 0;
    uint32_t fw = 0;
    char name[33] = {0};
    if (Buffer_ReadUInt8(b, &mode) != 0 || Buffer_ReadUInt8(b, &id) != 0)
        return;
    (void)Buffer_ReadStringBuffer(b, name, sizeof name);
    if (Buffer_ReadUInt8(b, &hw) != 0 || Buffer_ReadUInt8(b, &beta) != 0 || Buffer_ReadUInt32(b, &fw) != 0)
        return;
    info->mode = mode > 3 ? 0 : mode;
    info->modelID = id;
    memcpy(info->modelName, name, sizeof info->modelName);
    info->hwVersion = hw;
    info->beta = beta == 1 ? 1 : 0;
    info->fwVersion = fw;
    // Target and release are read only in mode 2. In other modes the release falls back to stable
    // and fwTarget keeps its last value, so a bootloader heartbeat can still act on it.
    if (info->mode == 2) {
        uint32_t target = 0;
        char release[HalvoriaBootloader_ReleaseLength + 1] = {0};
        if (Buffer_ReadUInt32(b, &target) == 0) {
            info->fwTarget = target;
            (void)Buffer_ReadStringBuffer(b, release, sizeof release);
            memcpy(info->releaseChannel, release, sizeof info->releaseChannel);
        }
    } else {
        snprintf(info->releaseChannel, sizeof info->releaseChannel, "%s", "stable");
    }
    c->lastHeartbeat = now;

    if (c->eraseOnly && info->mode == 1) {
        ClearRun(c);
        c->state = HalvoriaBootloaderClient_State_Idle;
        return;
    }
    // Bootloader mode skips this test, since there is no running version to keep. Otherwise
    // targets 1 and 0xFFFFFFFF and a target equal to the running version stop here: 12 wanted and
    // 12 running returns, 12 wanted and 10 running goes on. Target 0 goes on to look up the
    // newest.
    if (c->eraseOnly || info->mode != 1) {
        uint32_t t = info->fwTarget;
        if (t == 0xFFFFFFFFu || t == 0 || t == 1) {
            if (t != 0)
                return;
        } else if (t == info->fwVersion) {
            return;
        }
    }
    // Starts only from Idle, so heartbeats during the error wait do not cut it short.
    if (c->state == HalvoriaBootloaderClient_State_Idle && !c->hold) {
        // A version whose downloads keep failing their checks is not fetched
        // again on every heartbeat.
        uint32_t wanted = (info->fwTarget > 1 && info->fwTarget != 0xFFFFFFFFu) ? info->fwTarget : info->fwLatest;
        if (wanted && BadDownloadsExhausted(c, wanted))
            return;
        c->state = HalvoriaBootloaderClient_State_Starting;
    }
}

}  // namespace

int HalvoriaBootloaderClient_MessageReceived(HalvoriaBootloaderClient *c, ComMessage *m, uint64_t now)
{
    if (!c || !m || c->disabled)
        return 0;
    if (MethodIs(m, "Heartbeat") || MethodIs(m, "HeartBeat")) {
        Heartbeat(c, m, now);
    } else if (MethodIs(m, "Erased")) {
        // Requests are repeated, so a reply can come twice; the state test drops the second.
        if (c->state == HalvoriaBootloaderClient_State_Erasing) {
            if (c->eraseOnly) {
                ClearRun(c);
                c->state = HalvoriaBootloaderClient_State_Idle;
            } else {
                c->state = HalvoriaBootloaderClient_State_InitProgram;
            }
        }
    } else if (MethodIs(m, "Programmed")) {
        if (c->state == HalvoriaBootloaderClient_State_Programing) {
            uint8_t n = 0;
            // The record is consumed only now. Until this reply the read position stays on its
            // length byte, so a retry sends the same record. A length of 16 moves on by 17 bytes.
            if (Buffer_ReadUInt8(&c->firmware, &n) != 0 || Buffer_ForwardRead(&c->firmware, n) != 0) {
                Fail(c, HalvoriaBootloaderClient_Error_Answered);
                return 0;
            }
            c->recordsSent++;
            // Renewed by hand, since Program and Programing can alternate between two work passes
            // and NoteState would then see no change.
            c->stateDeadline = now + HalvoriaBootloaderClient_StateTimeoutMS;
            c->state = HalvoriaBootloaderClient_State_Program;
            c->resendTime = 0;
            printf("\rUpdating firmware %2.2f%%...", (double)c->progress);
            fflush(stdout);
        }
    } else if (MethodIs(m, "Verified")) {
        if (c->state == HalvoriaBootloaderClient_State_Veryfing) {
            c->programmingAttempts = 0;
            c->resendTime = 0;
            if (HasFilePath(c))
                c->installedVersion = c->targetVersion;
            c->state = HalvoriaBootloaderClient_State_Restart;
        }
    }
    return 0;
}

// ---- outgoing ----------------------------------------------------------------------------------------------

namespace {

bool Prepare(Client *c, ComMessage *m, const char *method, bool session)
{
    m->dst = c->destination;
    if (session) {
        m->function = c->function;
        m->channel = c->channel;
    }
    m->highSpeed = 1;
    Buffer_Reset(&m->body);
    return ComMessage_SetMethodString(m, method) == 0;
}

// A request goes out on entry to its state and again every 500 ms.
bool Due(Client *c, uint64_t now)
{
    // 0 means send at once. A send at 1000 allows the next at 1500. The time is set before the
    // message is built, so a failed build also waits for the next turn.
    if (c->resendTime && now < c->resendTime)
        return false;
    c->resendTime = now + HalvoriaBootloaderClient_ResendMS;
    return true;
}

int SendProgram(Client *c, ComMessage *m, bool retry)
{
    Buffer *fw = &c->firmware;
    // Only the 10-byte trailer is left, so all records are confirmed. Nothing is sent now; Verify
    // goes out on a later call.
    if (fw->unread <= 10) {
        c->resendTime = 0;
        c->state = HalvoriaBootloaderClient_State_Verify;
        return 0;
    }
    uint8_t *start = Buffer_GetReadPtr(fw);
    if (!start) {
        Fail(c, HalvoriaBootloaderClient_Error_NoLength);
        return 0;
    }
    uint8_t n = start[0];
    // More than 10 bytes are unread here, so the subtraction cannot wrap. 12 unread bytes leave 11
    // for data, so a length of 16 is refused.
    if (fw->unread - 1 < n) {
        Fail(c, HalvoriaBootloaderClient_Error_ShortRecord);
        return 0;
    }
    if (retry)
        BTL_WRN("RETRY");
    c->progress = c->recordsTotal ? (float)c->recordsSent / (float)c->recordsTotal * 100.0f : 0.0f;
    if (!Prepare(c, m, "Program", true) || Buffer_AddFloat(&m->body, c->progress) != 0 ||
        Buffer_AddUInt8(&m->body, n) != 0 || Buffer_AddBuffer(&m->body, start + 1, n) != 0)
        return 0;
    c->state = HalvoriaBootloaderClient_State_Programing;
    return 1;
}

}  // namespace

int HalvoriaBootloaderClient_NextMessage(HalvoriaBootloaderClient *c, ComMessage *m, uint64_t now)
{
    if (!c || !m || c->disabled)
        return 0;
    switch (c->state) {
    // Both states run the same code: the first sends at once, the second repeats until the reply
    // comes.
    case HalvoriaBootloaderClient_State_Erase:
    case HalvoriaBootloaderClient_State_Erasing:
        if (!Due(c, now) || !Prepare(c, m, "Erase", true))
            return 0;
        c->state = HalvoriaBootloaderClient_State_Erasing;
        return 1;
    case HalvoriaBootloaderClient_State_Program:
        if (c->firmware.unread > 10 && !Due(c, now))
            return 0;
        return SendProgram(c, m, false);
    case HalvoriaBootloaderClient_State_Programing:
        if (!Due(c, now))
            return 0;
        return SendProgram(c, m, true);
    case HalvoriaBootloaderClient_State_Verify:
    case HalvoriaBootloaderClient_State_Veryfing:
        // The three trailer values were taken from the file at parsing; they are sent in the
        // file's order and widths of 4, 4 and 2 bytes.
        if (!Due(c, now) || !Prepare(c, m, "Verify", true) || Buffer_AddUInt32(&m->body, c->trailerA) != 0 ||
            Buffer_AddUInt32(&m->body, c->trailerB) != 0 || Buffer_AddUInt16(&m->body, c->trailerC) != 0)
            return 0;
        c->state = HalvoriaBootloaderClient_State_Veryfing;
        return 1;
    case HalvoriaBootloaderClient_State_Restart:
    case HalvoriaBootloaderClient_State_Restarting:
        // Sent again on each interval until the deadline in the work step ends the state.
        if (!Due(c, now) || !Prepare(c, m, "Reboot", false))
            return 0;
        c->state = HalvoriaBootloaderClient_State_Restarting;
        return 1;
    default:
        return 0;
    }
}

// ---- hardware info ------------------------------------------------------------------------------------------

void HalvoriaBootloader_HWInfo_Clear(HalvoriaBootloader_HWInfo *info)
{
    if (info)
        *info = HalvoriaBootloader_HWInfo{};
}

void HalvoriaBootloader_HWInfo_Print(const HalvoriaBootloader_HWInfo *)
{
}
