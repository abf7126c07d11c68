// The wrap key files: the global "/etc/wrap.key" and the per-key fallbacks.

#include "Libs/wrap_key.h"

#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/File.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

namespace {

const char s_Tag[] = "wrap_key";

#define WRAPKEY_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

constexpr const char *kGlobalPath = "/etc/wrap.key";

std::string GlobalPath()
{
    return Platform_Path(kGlobalPath);
}

// The per-key files, in the order they are tried: "/etc/vesk/<keyId>.key"
// first, in the folder the upgrade keep list names, so that an upgrade keeps
// it; then "<keyId>.key" on the data volume, where older units and a unit
// whose /etc takes no new file keep it. None when there is no key id.
std::vector<std::string> NamedPaths(const char *keyId)
{
    if (!keyId || keyId[0] == '\0')
        return {};
    return {Platform_Path((std::string("/etc/vesk/") + keyId + ".key").c_str()), std::string(keyId) + ".key"};
}

// The file in use: the global one when anything stands at its name, else
// the first per-key one that is there. Returns 0 and its lstat, 1 when none
// is there (path: the last one looked at), or -1 (errno set) when the look
// itself failed.
int FindFile(const char *keyId, std::string *path, struct stat *st)
{
    *path = GlobalPath();
    if (lstat(path->c_str(), st) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    for (const std::string &named : NamedPaths(keyId)) {
        *path = named;
        if (lstat(path->c_str(), st) == 0)
            return 0;
        if (errno != ENOENT && errno != ENOTDIR)
            return -1;
    }
    return 1;
}

}  // namespace

int wrap_key_read(const char *keyId, uint8_t out[32])
{
    if (!out)
        return -3;
    std::string path;
    struct stat st;
    int found = FindFile(keyId, &path, &st);
    if (found == 1)
        return 1;
    if (found < 0) {
        WRAPKEY_LOG(VLOG_ERR, "Failed to open wrap key file \"%s\": %i", path.c_str(), errno);
        return -3;
    }
    // A folder, a link or a device in the key's place can never be the key.
    if (!S_ISREG(st.st_mode)) {
        WRAPKEY_LOG(VLOG_ERR, "Invalid wrap key file size for \"%s\": %i", path.c_str(), 0);
        return -2;
    }
    int fd = File_Step(FileStep_Open, path.c_str()) == 0 ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                                                         : -1;
    if (fd < 0) {
        // A passing failure (EIO, EACCES): the key may well be whole.
        WRAPKEY_LOG(VLOG_ERR, "Failed to open wrap key file \"%s\": %i", path.c_str(), errno);
        return -3;
    }
    if (fstat(fd, &st) != 0 || st.st_size != (off_t)wrap_key_Length) {
        long long size = fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
        close(fd);
        WRAPKEY_LOG(VLOG_ERR, "Invalid wrap key file size for \"%s\": %i", path.c_str(), (int)size);
        return -2;
    }
    if (st.st_mode & 077) {
        WRAPKEY_LOG(VLOG_WRN, "Wrap key file \"%s\" was open to others (mode %03o) — set back to 0600",
                    path.c_str(), (unsigned)(st.st_mode & 0777));
        (void)fchmod(fd, 0600);
    }
    uint8_t key[wrap_key_Length];
    uint32_t done = 0;
    while (done < wrap_key_Length) {
        ssize_t r = File_Step(FileStep_Read, path.c_str()) == 0 ? read(fd, key + done, wrap_key_Length - done)
                                                                : -1;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += (uint32_t)r;
    }
    close(fd);
    if (done != wrap_key_Length) {
        zeromem(key, sizeof(key));
        std::memset(out, 0, wrap_key_Length);
        WRAPKEY_LOG(VLOG_ERR, "Failed to read wrap key file \"%s\": %i", path.c_str(), (int)done);
        return -4;
    }
    std::memcpy(out, key, wrap_key_Length);
    zeromem(key, sizeof(key));
    return 0;
}

int wrap_key_set_aside(const char *keyId)
{
    std::string path;
    struct stat st;
    int found = FindFile(keyId, &path, &st);
    if (found != 0)
        return found == 1 ? 1 : -1;
    char aside[1100];
    if (File_SetAside(path.c_str(), ".bad", aside, sizeof aside) != 0) {
        WRAPKEY_LOG(VLOG_ERR, "Could not set the unusable wrap key \"%s\" aside", path.c_str());
        return -1;
    }
    WRAPKEY_LOG(VLOG_WRN, "Set the unusable wrap key aside as \"%s\"", aside);
    return 0;
}

int wrap_key_write(const char *keyId, const uint8_t key[32])
{
    if (!key)
        return -1;
    std::string path = GlobalPath();
    // Through a scratch copy that is synced before it takes the name: a crash
    // never leaves a global file that is there but not the whole key. The
    // name is taken only while free, so an existing global file stays.
    int r = File_WriteAtomicTmpFlags(path.c_str(), key, (int)wrap_key_Length,
                                     File_Atomic_OwnerOnly | File_Atomic_NoReplace);
    if (r == 1) {
        WRAPKEY_LOG(VLOG_WRN, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!",
                    path.c_str());
        return 1;
    }
    if (r == -2) {
        WRAPKEY_LOG(VLOG_WRN,
                    "Failed to create global wrap key file at \"%s\". Will attempt to create "
                    "device-specific file instead. Error: %i",
                    path.c_str(), errno);
        const std::vector<std::string> named = NamedPaths(keyId);
        r = -2;
        path.clear();
        for (size_t i = 0; i < named.size() && r == -2; i++) {
            path = named[i];
            r = File_WriteAtomicTmpFlags(path.c_str(), key, (int)wrap_key_Length, File_Atomic_OwnerOnly);
            if (r == -2 && i + 1 < named.size())
                WRAPKEY_LOG(VLOG_WRN, "Failed to create wrap key file \"%s\": %i — trying \"%s\"", path.c_str(),
                            errno, named[i + 1].c_str());
        }
        if (r == -2 || r == -1) {
            WRAPKEY_LOG(VLOG_ERR, "Failed to create wrap key file \"%s\": %i", path.c_str(),
                        path.empty() ? EINVAL : errno);
            return -1;
        }
        if (path == named.back())
            WRAPKEY_LOG(VLOG_WRN, "The wrap key is kept in \"%s\" on the data volume, which an upgrade of the "
                                  "system does not keep",
                        path.c_str());
    }
    if (r != 0) {
        WRAPKEY_LOG(VLOG_ERR, "Failed to write wrap key file \"%s\": %i", path.c_str(), r);
        return -2;
    }
    return 0;
}

int wrap_key_generate(const char *keyId, uint8_t out[32])
{
    if (!out)
        return -1;
    if (wrap_key_read(keyId, out) == 0)
        return 0;
    uint8_t key[wrap_key_Length];
    int r = s_read_ZPH_ChosenRandomFunc(key, sizeof(key));
    if (r != 0) {
        zeromem(key, sizeof(key));
        WRAPKEY_LOG(VLOG_ERR, "Failed to generate random wrap key: %i", r);
        return -1;
    }
    std::memcpy(out, key, wrap_key_Length);
    zeromem(key, sizeof(key));
    return 1;
}
