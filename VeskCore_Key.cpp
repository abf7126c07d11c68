// VeskCore_Key: loads, checks and when needed replaces the unit's device key
// pair during the core's start-up.

#include "VeskCore_Key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/File.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wrap_key.h"
#include "VeskCore.h"

#define CORE_KEY_LOG(level, ...) VLOG(level, VeskCore_Tag, __VA_ARGS__)

namespace {

constexpr uint8_t kDeviceKeyType = 1;
constexpr int kSize2048 = 2;
constexpr int kLoadAttempts = 3;
// An attempt whose key did not unlock.
constexpr int kUnlockFailed = -100;
constexpr size_t kPathMax = 256;
// The key file could not be opened or read this time (EIO, EACCES): the
// stored key is kept, and the start is tried again later.
constexpr int kKeyUnreadable = -12;
// How often a start that could not read the stored key is tried again.
constexpr uint64_t kRetryMs = 30000;

StateMachineTask *s_Retry = nullptr;

bool Exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Load results that say nothing about the file's content: it did not open,
// memory ran out, or the read failed. The content may well be whole.
bool IsPassing(int loadCode)
{
    return loadCode == -1 || loadCode == -3 || loadCode == -4;
}

// What the start answered: a store that could not be read this time, to be
// tried again while the unit runs without its key.
bool WantsRetry(int result)
{
    return result == -1 || result == kKeyUnreadable;
}

int RetryStep(StateMachineTask *task, uint64_t)
{
    if (WantsRetry(VeskCore_InitializeKey())) {
        StateMachineWorker_SuspendTask(task, kRetryMs);
        return 0;
    }
    CORE_KEY_LOG(VLOG_WRN, "Device key is usable again");
    StateMachineWorker_DeleteTask(task);
    s_Retry = nullptr;
    return 0;
}

void ArmRetry(void)
{
    if (s_Retry)
        return;
    s_Retry = StateMachineWorker_CreateTask(nullptr, RetryStep, "VeskCore", "Key");
    if (s_Retry)
        StateMachineWorker_SuspendTask(s_Retry, kRetryMs);
}

// The public key of the private one, as a record of its own.
ComPublicKey *PublicOf(ComPrivateKey *priv)
{
    ComPublicKey *pub = nullptr;
    if (ComPublicKey_InitializePtr(nullptr, kDeviceKeyType, &pub) != 0)
        return nullptr;
    if (ComPrivateKey_ExportPublicKey(priv, pub) != 0) {
        ComPublicKey_DisposePtr(&pub);
        return nullptr;
    }
    (void)ComPublicKey_SetMail(pub, "");
    return pub;
}

bool SameKey(ComPublicKey *a, ComPublicKey *b)
{
    uint8_t da[1024], db[1024];
    uint32_t la = 0, lb = 0;
    return ComPublicKey_IsValid(a) && ComPublicKey_IsValid(b) &&
           ComKey_ToBytes(ComPublicKey_GetKey(a), 1, da, sizeof da, &la) == 0 &&
           ComKey_ToBytes(ComPublicKey_GetKey(b), 1, db, sizeof db, &lb) == 0 && la == lb &&
           std::memcmp(da, db, la) == 0;
}

// The stored private key is usable: its public file must hold its public
// key. A missing, damaged or foreign one is made again from the private key.
void EnsurePublicFile(const char *id, ComPrivateKey *priv)
{
    ComPublicKey *stored = nullptr;
    const int loaded = ComPublicKey_InitializePtr(id, kDeviceKeyType, &stored);
    ComPublicKey *own = PublicOf(priv);
    if (own && !(loaded == 1 && SameKey(stored, own))) {
        const std::string path = ComPublicKey_GetPath(id);
        if (loaded == 1)
            VeskCore_SetAsideKeyFile(path.c_str());
        const int r = ComPublicKey_Save(own);
        if (r == 0)
            CORE_KEY_LOG(VLOG_WRN, "Rebuilt the public key file \"%s\" from the private key", path.c_str());
        else
            CORE_KEY_LOG(VLOG_ERR, "ComPublicKey_Save failed with error code: %i", r);
    }
    ComPublicKey_DisposePtr(&own);
    ComPublicKey_DisposePtr(&stored);
}

}  // namespace

void VeskCore_DisposeKey(void)
{
    if (s_Retry)
        StateMachineWorker_DeleteTask(s_Retry);
    s_Retry = nullptr;
}

void VeskCore_SetAsideKeyFile(const char *path)
{
    if (!path || std::strlen(path) >= kPathMax)
        return;
    const std::string file = path;
    const std::string tmp = file + ".tmp";
    if (Exists(tmp.c_str()))
        (void)File_Remove(tmp.c_str());
    if (!Exists(file.c_str()))
        return;
    // Each copy keeps a name of its own: an earlier one may be the only copy
    // of a key that a passing failure made look unreadable.
    char aside[kPathMax + 16];
    if (File_SetAside(file.c_str(), ".bad", aside, sizeof aside) == 0) {
        CORE_KEY_LOG(VLOG_WRN, "Set the unreadable key aside as \"%s\"", aside);
    } else {
        CORE_KEY_LOG(VLOG_ERR, "Could not set \"%s\" aside; removing it", file.c_str());
        (void)File_Remove(file.c_str());
    }
}

void VeskCore_SetAsideKeyFiles(const char *keyId)
{
    if (!keyId)
        return;
    // Both paths come back in the shared string buffer: copy each first.
    const std::string priv = ComPrivateKey_GetPath(keyId);
    VeskCore_SetAsideKeyFile(priv.c_str());
    const std::string pub = ComPublicKey_GetPath(keyId);
    VeskCore_SetAsideKeyFile(pub.c_str());
}

int VeskCore_InitializeKey(void)
{
    uuid device;
    ComID_ToUUID(&g_VeskCore.deviceId, &device);
    const char *id = device.text;

    uint8_t wrapKey[wrap_key_Length];
    std::memset(wrapKey, 0, sizeof wrapKey);
    bool newWrapKey = false;
    ComPrivateKey *priv = nullptr;
    ComPublicKey *pub = nullptr;
    int result = 0;
    bool generate = false;

    // 1. The wrap key. One that can never be right (a file of the wrong
    // size, a folder or a link in its place) is set aside, and the unit
    // starts over as without one: a new wrap key and a new pair, the old key
    // files set aside as for a key that does not unlock.
    int read = wrap_key_read(id, wrapKey);
    if (read == -2 && wrap_key_set_aside(id) == 0)
        read = 1;
    if (read < 0) {
        CORE_KEY_LOG(VLOG_ERR, "Failed to get wrap key: %i", read);
        result = -1;
    } else if (read == 1) {
        if (wrap_key_generate(id, wrapKey) < 0) {
            CORE_KEY_LOG(VLOG_ERR, "Failed to get wrap key: %i", -1);
            result = -1;
        } else {
            newWrapKey = true;
            generate = true;
        }
    } else if (read > 1) {
        CORE_KEY_LOG(VLOG_WRN, "wrap_key_read returned unexpected value: %i", read);
        result = -11;
    } else {
        // 2. The stored key, at most three attempts.
        int code = 0;
        for (int attempt = 1; attempt <= kLoadAttempts; attempt++) {
            int r = ComPrivateKey_InitializePtr(id, kDeviceKeyType, &priv);
            if (r == 0) {
                // "Nothing loaded" also covers a key file that is there but
                // does not read: that one is an attempt that failed, with the
                // reader's code, so that it is set aside below instead of
                // being overwritten by the new pair.
                const std::string path = ComPrivateKey_GetPath(id);
                const int load = Exists(path.c_str()) && priv ? ComPrivateKey_LoadFromFile(priv, path.c_str()) : 0;
                ComPrivateKey_DisposePtr(&priv);
                if (load == 0) {
                    generate = true;
                    break;
                }
                r = load;
            }
            if (r == 1) {
                if (ComPrivateKey_SoftUnlock(priv)) {
                    if (priv->keySize == kSize2048) {
                        EnsurePublicFile(id, priv);
                        result = 0;
                        break;
                    }
                    CORE_KEY_LOG(VLOG_ERR, "Private key is not 2048 bits. Regenerating key pair.");
                    ComPrivateKey_DisposePtr(&priv);
                    VeskCore_SetAsideKeyFiles(id);
                    generate = true;
                    break;
                }
                ComPrivateKey_DisposePtr(&priv);
                code = kUnlockFailed;
                // The unlock reads the wrap key again; when that read fails
                // now, the key itself is not shown to be wrong.
                uint8_t again[wrap_key_Length];
                if (wrap_key_read(id, again) != 0)
                    code = -1;
                explicit_bzero(again, sizeof again);
            } else {
                code = r;
            }
            if (attempt < kLoadAttempts) {
                CORE_KEY_LOG(VLOG_WRN, "Device key did not load (%i), attempt %i of %i", code, attempt + 1,
                             kLoadAttempts);
                continue;
            }
            if (IsPassing(code)) {
                // Only content that reads whole and still does not parse or
                // unlock makes a new key; a file that cannot be read now is
                // kept, and the unit runs without its key until it can.
                CORE_KEY_LOG(VLOG_ERR, "Device key could not be read (%i) — keeping it and trying again later",
                             code);
                result = kKeyUnreadable;
                break;
            }
            if (code == kUnlockFailed)
                CORE_KEY_LOG(VLOG_ERR, "Failed to unlock private key. Wrong wrap key or corrupted key file.");
            else
                CORE_KEY_LOG(VLOG_ERR, "ComPrivateKey_InitializePtr failed with error code: %i", code);
            VeskCore_SetAsideKeyFiles(id);
            generate = true;
        }
    }

    // 3. A new pair, 4. stored and locked.
    while (generate) {
        generate = false;
        int r = ComPrivateKey_InitializePtr(id, kDeviceKeyType, &priv);
        if (r == 1 || (r == 0 && Exists(ComPrivateKey_GetPath(id)))) {
            // A key file that loads, or one that is there but does not read
            // (a damaged file, or one left without its wrap key), is kept
            // for examination instead of being overwritten.
            VeskCore_SetAsideKeyFiles(id);
        } else if (r != 0) {
            CORE_KEY_LOG(VLOG_ERR, "ComPrivateKey_Initialize failed with error code: %i", r);
            result = -3;
            break;
        }
        r = ComPrivateKey_Generate(priv, kSize2048, id, kDeviceKeyType);
        if (r != 0) {
            CORE_KEY_LOG(VLOG_ERR, "ComPrivateKey_Generate failed with error code: %i", r);
            result = -4;
            break;
        }
        r = ComPublicKey_InitializePtr(id, kDeviceKeyType, &pub);
        if (r != 0) {
            const std::string path = ComPublicKey_GetPath(id);
            (void)File_Remove(path.c_str());
            CORE_KEY_LOG(VLOG_ERR, "ComPublicKey_InitializePtr failed with error code: %i", r);
            // A record read from a stale file carries its signature and
            // signer: the new key goes into an empty record instead.
            ComPublicKey_DisposePtr(&pub);
            (void)ComPublicKey_InitializePtr(nullptr, kDeviceKeyType, &pub);
        }
        r = pub ? ComPrivateKey_ExportPublicKey(priv, pub) : -3;
        if (r != 0) {
            CORE_KEY_LOG(VLOG_ERR, "ComPrivateKey_ExportPublicKey failed with error code: %i", r);
            result = -6;
            break;
        }
        (void)ComPrivateKey_SetMail(priv, "");
        (void)ComPublicKey_SetMail(pub, "");
        r = ComPublicKey_Save(pub);
        if (r != 0) {
            CORE_KEY_LOG(VLOG_ERR, "ComPublicKey_Save failed with error code: %i", r);
            result = -8;
            break;
        }
        if (newWrapKey) {
            r = wrap_key_write(id, wrapKey);
            if (r < 0) {
                CORE_KEY_LOG(VLOG_ERR, "Failed to write wrap key: %i", r);
                result = -9;
                break;
            }
        }
        // Locked first: the private key file never holds the clear key.
        r = ComPrivateKey_Lock(priv);
        if (r == 0)
            r = ComPrivateKey_Save(priv);
        if (r != 0) {
            CORE_KEY_LOG(VLOG_ERR, "ComPrivateKey_Save failed with error code: %i", r);
            result = -10;
            break;
        }
        result = 0;
    }

    // 5. In every case.
    (void)Auth_Client_AddKey(id, 1, nullptr);
    explicit_bzero(wrapKey, sizeof wrapKey);
    ComPrivateKey_DisposePtr(&priv);
    ComPublicKey_DisposePtr(&pub);
    if (WantsRetry(result))
        ArmRetry();
    return result;
}
