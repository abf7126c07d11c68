// Storage_Migrate: copies identity files from the data card to the root file
// system, once, before anything else of the controller reads them.

#include "Storage_Migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "VeskCore.h"

namespace {

const char s_Tag[] = "Storage";

const char kCardFolder[] = "/mnt/Vesk";
const char kCardCerts[] = "/mnt/Vesk/certs";
const char kVeskFolder[] = "/etc/vesk";
const char kCertsFolder[] = "/etc/vesk/certs";
const char kWrapKey[] = "/etc/wrap.key";
const char kKeepList[] = "/etc/sysupgrade.conf";

// The scratch name of a copy in progress. Not ".tmp": a torn "owner.trust.tmp"
// would be promoted by the trust store's recovery as if it were complete.
const char kScratchEnding[] = ".part";

constexpr size_t kPiece = 1024;
constexpr size_t kKeepLineRoom = 512;   // 511 characters a line
constexpr size_t kAppendRoom = 600;     // one line of at most 599 characters
constexpr size_t kKeepListMax = 64 * 1024;

void LogErrno(int level, const char *format, const char *path, int error)
{
    VLOG(level, s_Tag, format, path, error);
}

int IsDirectory(const std::string &resolved)
{
    struct stat st;
    return stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// Writes all of data, repeating interrupted and partial writes.
int WriteFully(int fd, const char *data, size_t length)
{
    if (File_Step(FileStep_Write, nullptr) != 0)
        return -1;
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

// The device id text as the core forms it, with the number field 0.
std::string DeviceIdText(const uint8_t mac[6])
{
    uuid hw;
    uuid_Clear(&hw);
    uuid_Parse(&hw, VeskCore_HARDWARE_TYPE);
    uint8_t bytes[16];
    uuid_Export(bytes, &hw);
    ComID id;
    ComID_Clear(&id);
    std::memcpy(id.prefix, bytes, 4);
    std::memcpy(id.mac, mac, 6);
    return std::string(ComID_ToString(&id));
}

// Copies every visible regular file of the card's certificate folder that is
// absent here.
void CopyCertificates(void)
{
    std::string folder = Platform_Path(kCardCerts);
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        int error = errno;
        VLOG(VLOG_ERR, s_Tag, "migrate: opendir %s failed errno=%d", kCardCerts, error);
        return;
    }
    // Names first: the copies must not run while the listing is open on a
    // folder they might change.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string &name : names) {
        std::string source = std::string(kCardCerts) + "/" + name;
        if (!Migrate_FileExists(source.c_str()))
            continue;
        std::string destination = std::string(kCertsFolder) + "/" + name;
        Migrate_CopyIfAbsent(source.c_str(), destination.c_str());
    }
}

}  // namespace

// ---- the migration -----------------------------------------------------------------

int Storage_Migrate_Run(void)
{
    // 1. The new home of the key and certificate files.
    if (Folder_Create(Platform_Path(kCertsFolder).c_str()) < 0) {
        VLOG(VLOG_ERR, s_Tag,
             "migrate: cannot create /etc/vesk/certs — flash not writable? Skipping file migration");
    } else {
        // 2. The device id names the wrap key and the device's key files.
        uint8_t mac[6];
        if (get_mac_address("eth0", mac) != 0) {
            VLOG(VLOG_ERR, s_Tag,
                 "migrate: no MAC on eth0 — skipping the uuid-named files (wrap key, cert check)");
        } else {
            // 3. Wrap key and, unless the device's key is here already, the certificates.
            std::string id = DeviceIdText(mac);
            std::string cardKey = std::string(kCardFolder) + "/" + id + ".key";
            Migrate_CopyIfAbsent(cardKey.c_str(), kWrapKey);
            std::string privateKey = std::string(kCertsFolder) + "/" + id + ".private";
            if (!Migrate_FileExists(privateKey.c_str()) && IsDirectory(Platform_Path(kCardCerts)))
                CopyCertificates();
        }

        // 4. The ownership record and its copies.
        for (const char *name : {"owner.trust", "owner.trust.bak", "owner.trust.tmp"}) {
            std::string source = std::string(kCardFolder) + "/" + name;
            std::string destination = std::string(kVeskFolder) + "/" + name;
            Migrate_CopyIfAbsent(source.c_str(), destination.c_str());
        }

        // 5. New directory entries must survive a power loss too.
        Migrate_SyncDir(kCertsFolder);
        Migrate_SyncDir(kVeskFolder);
        Migrate_SyncDir("/etc");
    }

    // 6. The operating system's upgrade keeps what the keep list names.
    Migrate_EnsureConfLine("/etc/vesk/");
    Migrate_EnsureConfLine(kWrapKey);
    return 0;
}

// ---- steps -------------------------------------------------------------------------

int Migrate_FileExists(const char *path)
{
    if (!path)
        return 0;
    struct stat st;
    return stat(Platform_Path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int Migrate_CopyIfAbsent(const char *source, const char *destination)
{
    if (!source || !destination)
        return 1;
    if (Migrate_FileExists(destination) || !Migrate_FileExists(source))
        return 1;
    int r = Migrate_CopyFile(source, destination);
    if (r != 0)
        VLOG(VLOG_ERR, s_Tag,
             "migrate: copy %s -> %s FAILED (SD copy left in place, will retry next start)", source,
             destination);
    return r;
}

int Migrate_CopyFile(const char *source, const char *destination)
{
    if (!source || !destination)
        return -1;
    std::string from = Platform_Path(source);
    std::string to = Platform_Path(destination);
    std::string scratch = to + kScratchEnding;

    int in;
    do {
        in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) {
        LogErrno(VLOG_ERR, "migrate: open %s failed errno=%d", source, errno);
        return -1;
    }
    int out;
    do {
        out = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (out < 0 && errno == EINTR);
    if (out < 0) {
        LogErrno(VLOG_ERR, "migrate: create %s failed errno=%d", destination, errno);
        close(in);
        return -2;
    }

    int result = 0;
    char piece[kPiece];
    for (;;) {
        ssize_t n = read(in, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LogErrno(VLOG_ERR, "migrate: read %s failed errno=%d", source, errno);
            result = -3;
            break;
        }
        if (n == 0)
            break;
        if (WriteFully(out, piece, (size_t)n) != 0) {
            LogErrno(VLOG_ERR, "migrate: write %s failed errno=%d", destination, errno);
            result = -4;
            break;
        }
    }
    close(in);
    if (result == 0 && (File_Step(FileStep_Sync, scratch.c_str()) != 0 || fsync(out) != 0)) {
        LogErrno(VLOG_ERR, "migrate: fsync %s failed errno=%d", destination, errno);
        result = -5;
    }
    if (close(out) != 0 && result == 0) {
        // A close that fails can mean data that never reached the medium.
        LogErrno(VLOG_ERR, "migrate: write %s failed errno=%d", destination, errno);
        result = -4;
    }
    if (result == 0 && (File_Step(FileStep_Rename, to.c_str()) != 0 || rename(scratch.c_str(), to.c_str()) != 0)) {
        LogErrno(VLOG_ERR, "migrate: create %s failed errno=%d", destination, errno);
        result = -2;
    }
    if (result != 0)
        unlink(scratch.c_str());
    return result;
}

int Migrate_SyncDir(const char *folder)
{
    if (!folder)
        return -1;
    std::string path = Platform_Path(folder);
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        LogErrno(VLOG_WRN, "migrate: fsync dir %s: open failed errno=%d", folder, errno);
        return -1;
    }
    int result = 0;
    if (File_Step(FileStep_Sync, path.c_str()) != 0 || fsync(fd) != 0) {
        LogErrno(VLOG_WRN, "migrate: fsync dir %s failed errno=%d", folder, errno);
        result = -2;
    }
    close(fd);
    return result;
}

int Migrate_EnsureConfLine(const char *line)
{
    if (!line)
        return -2;
    std::string path = Platform_Path(kKeepList);

    // 1. Already listed? A missing file counts as ending with a line feed. The
    // list is read without following a link at its name: what a link points
    // at is not the unit's keep list and must not be copied into it.
    std::string text;
    if (File_Step(FileStep_Open, path.c_str()) == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr) {
            char piece[kPiece];
            size_t n;
            while (text.size() <= kKeepListMax && (n = std::fread(piece, 1, sizeof piece, f)) > 0)
                text.append(piece, n);
            std::fclose(f);
        } else if (fd >= 0) {
            close(fd);
        } else if (errno == ELOOP) {
            VLOG(VLOG_WRN, s_Tag, "migrate: %s is a link — it is replaced by a keep list of its own", kKeepList);
        }
    }
    if (text.size() > kKeepListMax) {
        LogErrno(VLOG_ERR, "migrate: append to %s failed errno=%d", kKeepList, EFBIG);
        return -2;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const size_t stop = end == std::string::npos ? text.size() : end;
        std::string entry = text.substr(at, std::min(stop - at, kKeepLineRoom - 1));
        while (!entry.empty() && std::strchr(" \t\r", entry.back()))
            entry.pop_back();
        const size_t first = entry.find_first_not_of(" \t");
        if (first != std::string::npos && entry.compare(first, std::string::npos, line) == 0)
            return 0;
        at = end == std::string::npos ? text.size() : end + 1;
    }
    const bool endsWithLineFeed = text.empty() || text.back() == '\n';

    // 2. The list is replaced whole through a scratch copy, so that a cut
    // between two writes never leaves it partial.
    char entry[kAppendRoom];
    int length = std::snprintf(entry, sizeof entry, "%s%s\n", endsWithLineFeed ? "" : "\n", line);
    if (length < 0 || (size_t)length >= sizeof entry) {
        LogErrno(VLOG_ERR, "migrate: append to %s failed errno=%d", kKeepList, ENAMETOOLONG);
        return -2;
    }
    text.append(entry, (size_t)length);
    const int written = File_WriteAtomicTmpFlags(path.c_str(), text.data(), (int)text.size(), File_Atomic_ReadByAll);
    if (written == -2) {
        LogErrno(VLOG_ERR, "migrate: open %s for append failed errno=%d", kKeepList, errno);
        return -1;
    }
    if (written != 0) {
        LogErrno(VLOG_ERR, "migrate: append to %s failed errno=%d", kKeepList, errno ? errno : EIO);
        return -2;
    }
    return 0;
}
