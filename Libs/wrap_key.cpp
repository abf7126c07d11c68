// The wrap key files: the global "/etc/wrap.key" and the per-key fallback.

#include "Libs/wrap_key.h"

#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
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

// "<keyId>.key" on the data volume; "" when there is no key id.
std::string NamedPath(const char *keyId)
{
    if (!keyId || keyId[0] == '\0')
        return "";
    return std::string(keyId) + ".key";
}

bool Exists(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// The size of a file as its open handle sees it; 0 when it does not open.
long long OpenedSize(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    long long size = fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
    close(fd);
    return size;
}

// Writes all 32 bytes; the number written, or -1.
int WriteAll(int fd, const uint8_t *key)
{
    uint32_t done = 0;
    while (done < wrap_key_Length) {
        ssize_t w = write(fd, key + done, wrap_key_Length - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (uint32_t)w;
    }
    return (int)done;
}

}  // namespace

int wrap_key_read(const char *keyId, uint8_t out[32])
{
    if (!out)
        return -3;
    std::string path = GlobalPath();
    if (!Exists(path)) {
        path = NamedPath(keyId);
        if (!Exists(path))
            return 1;
    }
    long long size = OpenedSize(path);
    if (size != (long long)wrap_key_Length) {
        WRAPKEY_LOG(VLOG_ERR, "Invalid wrap key file size for \"%s\": %i", path.c_str(), (int)size);
        return -2;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        WRAPKEY_LOG(VLOG_ERR, "Failed to open wrap key file \"%s\": %i", path.c_str(), errno);
        return -3;
    }
    uint8_t key[wrap_key_Length];
    uint32_t done = 0;
    while (done < wrap_key_Length) {
        ssize_t r = read(fd, key + done, wrap_key_Length - done);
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

int wrap_key_write(const char *keyId, const uint8_t key[32])
{
    if (!key)
        return -1;
    std::string path = GlobalPath();
    if (Exists(path)) {
        WRAPKEY_LOG(VLOG_WRN, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!",
                    path.c_str());
        return 1;
    }
    // O_EXCL: a global file that appeared meanwhile is still never replaced.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        WRAPKEY_LOG(VLOG_WRN,
                    "Failed to create global wrap key file at \"%s\". Will attempt to create "
                    "device-specific file instead. Error: %i",
                    path.c_str(), errno);
        path = NamedPath(keyId);
        fd = path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            WRAPKEY_LOG(VLOG_ERR, "Failed to create wrap key file \"%s\": %i", path.c_str(), errno);
            return -1;
        }
        // An existing per-key file keeps its old mode through O_TRUNC.
        (void)fchmod(fd, 0600);
    }
    int written = WriteAll(fd, key);
    if (written == (int)wrap_key_Length)
        (void)fsync(fd);
    close(fd);
    if (written != (int)wrap_key_Length) {
        WRAPKEY_LOG(VLOG_ERR, "Failed to write wrap key file \"%s\": %i", path.c_str(), written);
        // A short global file would block every later write for good.
        unlink(path.c_str());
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
