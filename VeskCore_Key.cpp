// VeskCore_Key: loads, checks and when needed replaces the unit's device key
// pair during the core's start-up.

#include "VeskCore_Key.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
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

bool Exists(const char *path)
{
    return access(path, F_OK) == 0;
}

}  // namespace

void VeskCore_SetAsideKeyFile(const char *path)
{
    if (!path || std::strlen(path) >= kPathMax)
        return;
    const std::string file = path;
    const std::string tmp = file + ".tmp";
    const std::string bad = file + ".bad";
    if (Exists(tmp.c_str()))
        (void)File_Remove(tmp.c_str());
    if (!Exists(file.c_str()))
        return;
    if (Exists(bad.c_str()))
        (void)File_Remove(bad.c_str());
    if (File_Rename(file.c_str(), bad.c_str()) == 0) {
        CORE_KEY_LOG(VLOG_WRN, "Set the unreadable key aside as \"%s\"", bad.c_str());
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

    // 1. The wrap key.
    const int read = wrap_key_read(id, wrapKey);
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
            } else {
                code = r;
            }
            if (attempt < kLoadAttempts) {
                CORE_KEY_LOG(VLOG_WRN, "Device key did not load (%i), attempt %i of %i", code, attempt + 1,
                             kLoadAttempts);
                continue;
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
    return result;
}
