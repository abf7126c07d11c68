// FileEEPROM: a byte array kept in a file.
//
// The stream is unbuffered: several handles share one file, and a read
// buffer would keep showing a handle what the file held when it last read,
// not what another handle has written since. Every operation positions
// explicitly, so the mix of reads and writes on one stream stays defined.

#include "Libs/FileEEPROM.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char s_Tag[] = "FileEEPROM";

// The longest path the shared path buffer holds whole; a longer one would be
// cut there and name another file.
constexpr size_t kMaxPath = 1023;

// Consecutive attempts without progress before a read or write gives up.
constexpr int kMaxStalls = 10;

// Zeros are written a block at a time; the stream is unbuffered, so the block
// is what reaches the operating system in one call.
constexpr size_t kZeroBlock = 4096;
const uint8_t s_Zeros[kZeroBlock] = {0};

#define EEPROM_LOG(...) VLOG(VLOG_ERR, s_Tag, __VA_ARGS__)

bool Seek(FILE *file, uint64_t offset)
{
    if (offset > (uint64_t)std::numeric_limits<off_t>::max())
        return false;
    return fseeko(file, (off_t)offset, SEEK_SET) == 0;
}

// The file's current length as the file system has it.
bool CurrentSize(FILE *file, uint64_t *size)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0)
        return false;
    *size = (uint64_t)st.st_size;
    return true;
}

// Writes count bytes of data (zeros when data is none) at the current
// position. Returns the bytes written; stops early after kMaxStalls writes in
// a row that made no progress.
uint64_t WriteAll(FILE *file, const uint8_t *data, uint64_t count, bool *stalled)
{
    uint64_t done = 0;
    int stalls = 0;
    *stalled = false;
    while (done < count) {
        size_t chunk = (size_t)std::min<uint64_t>(count - done, kZeroBlock);
        const void *from = data ? (const void *)(data + done) : (const void *)s_Zeros;
        size_t n = fwrite(from, 1, chunk, file);
        if (n == 0) {
            clearerr(file);
            if (++stalls >= kMaxStalls) {
                *stalled = true;
                break;
            }
            continue;
        }
        stalls = 0;
        done += n;
    }
    return done;
}

// Writes zeros over [from, to) without touching anything outside it.
bool FillZeros(FileEEPROM *eeprom, uint64_t from, uint64_t to)
{
    if (to <= from)
        return true;
    if (!Seek(eeprom->file, from))
        return false;
    bool stalled = false;
    uint64_t n = WriteAll(eeprom->file, nullptr, to - from, &stalled);
    eeprom->position = from + n;
    return n == to - from;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------

int FileEEPROM_Initialize(FileEEPROM *eeprom, const char *path)
{
    if (!eeprom)
        return -2;
    memset(eeprom, 0, sizeof *eeprom);
    if (!path)
        return -2;
    size_t n = strlen(path);
    eeprom->path = (char *)WAllocator_Alloc(n + 1);
    if (!eeprom->path)
        return -1;
    memcpy(eeprom->path, path, n + 1);
    int r = FileEEPROM_Open(eeprom);
    if (r < 0) {
        WAllocator_Free(eeprom->path);
        eeprom->path = nullptr;
        return -2;
    }
    return r;
}

int FileEEPROM_InitializePtr(const char *path, FileEEPROM **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    FileEEPROM *eeprom = (FileEEPROM *)WAllocator_Calloc(sizeof(FileEEPROM));
    if (!eeprom)
        return -1;
    int r = FileEEPROM_Initialize(eeprom, path);
    if (r < 0) {
        FileEEPROM_Dispose(eeprom);
        WAllocator_Free(eeprom);
        return r == -1 ? -1 : -2;
    }
    *out = eeprom;
    return r;
}

void FileEEPROM_Dispose(FileEEPROM *eeprom)
{
    if (!eeprom)
        return;
    FileEEPROM_Close(eeprom);
    WAllocator_Free(eeprom->path);
    eeprom->path = nullptr;
}

void FileEEPROM_DisposePtr(FileEEPROM **holder)
{
    if (!holder || !*holder)
        return;
    FileEEPROM_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- opening and closing -----------------------------------------------------------

int FileEEPROM_Open(FileEEPROM *eeprom)
{
    if (!eeprom)
        return -1;
    if (eeprom->file)
        return 0;
    const char *given = eeprom->path ? eeprom->path : "";
    bool tooLong = strlen(given) > kMaxPath;
    char resolved[kMaxPath + 1];
    strcpy(resolved, Folder_GetFullPath(given));

    // One open that creates a missing file and keeps an existing one: trying
    // "r+b" and then "w+b" would truncate a file that another handle created
    // in between.
    // A link at the name is replaced, never followed: the image would land
    // in whatever file it points at.
    int fd = tooLong || !*resolved || File_ReplaceLink(resolved) < 0
                 ? -1
                 : open(resolved, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *file = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        EEPROM_LOG("Failed to open %s", resolved);
        return -1;
    }
    setvbuf(file, nullptr, _IONBF, 0);
    uint64_t size = 0;
    if (!CurrentSize(file, &size)) {
        fclose(file);
        EEPROM_LOG("Failed to open %s", resolved);
        return -1;
    }
    eeprom->file = file;
    eeprom->size = size;
    eeprom->position = 0;
    return size == 0 ? 1 : 0;
}

void FileEEPROM_Flush(FileEEPROM *eeprom)
{
    if (!eeprom || !eeprom->file)
        return;
    fflush(eeprom->file);
    if (File_Step(FileStep_Sync, eeprom->path) == 0)
        fsync(fileno(eeprom->file));
}

void FileEEPROM_Close(FileEEPROM *eeprom)
{
    if (!eeprom || !eeprom->file)
        return;
    FileEEPROM_Flush(eeprom);
    fclose(eeprom->file);
    eeprom->file = nullptr;
}

// ---- reading and writing -----------------------------------------------------------

void FileEEPROM_SetPosition(FileEEPROM *eeprom, uint32_t offset)
{
    if (!eeprom || !eeprom->file)
        return;
    if (Seek(eeprom->file, offset))
        eeprom->position = offset;
}

int FileEEPROM_Read(FileEEPROM *eeprom, uint32_t offset, void *buffer, uint32_t length)
{
    if (!eeprom || !eeprom->file || (!buffer && length > 0))
        return -1;
    if (length > (uint32_t)INT32_MAX)
        return -5;
    if (length > 0)
        memset(buffer, 0, length);

    if (offset >= eeprom->size) {
        uint64_t now = 0;
        if (!CurrentSize(eeprom->file, &now) || offset >= now)
            return -2;
        eeprom->size = now;
    }
    uint64_t want = length;
    if ((uint64_t)offset + want > eeprom->size)
        want = eeprom->size - offset;

    if (!Seek(eeprom->file, offset))
        return -4;
    eeprom->position = offset;
    uint8_t *to = (uint8_t *)buffer;
    uint64_t got = 0;
    int stalls = 0;
    while (got < want) {
        size_t n = fread(to + got, 1, (size_t)(want - got), eeprom->file);
        if (n > 0) {
            got += n;
            stalls = 0;
            continue;
        }
        if (feof(eeprom->file))
            break;
        clearerr(eeprom->file);
        if (++stalls >= kMaxStalls) {
            eeprom->position = offset + got;
            return -3;
        }
    }
    clearerr(eeprom->file);
    eeprom->position = offset + got;
    return (int)got;
}

int FileEEPROM_Write(FileEEPROM *eeprom, uint32_t offset, const void *data, uint32_t length)
{
    if (!eeprom || !eeprom->file) {
        EEPROM_LOG("FileEEPROM_Write failed: File not opened!");
        return -1;
    }
    if (length > (uint32_t)INT32_MAX)
        return -3;
    // Announced like every write of a stored file, so that a test can cut it.
    if (File_Step(FileStep_Write, eeprom->path) != 0)
        return -2;

    if (offset > eeprom->size) {
        // What this handle knows may be behind the file: fill only the real
        // gap, so bytes another handle wrote there stay as they are.
        uint64_t now = 0;
        if (CurrentSize(eeprom->file, &now) && now > eeprom->size)
            eeprom->size = now;
        if (offset > eeprom->size) {
            if (!FillZeros(eeprom, eeprom->size, offset))
                return -2;
            eeprom->size = offset;
        }
    }

    if (!Seek(eeprom->file, offset))
        return -2;
    eeprom->position = offset;
    bool stalled = false;
    uint64_t written = WriteAll(eeprom->file, (const uint8_t *)data, length, &stalled);
    uint64_t end = (uint64_t)offset + written;
    eeprom->position = end;
    if (end > eeprom->size)
        eeprom->size = end;
    fflush(eeprom->file);
    if (stalled)
        return -2;
    return (int)written;
}

int FileEEPROM_Format(FileEEPROM *eeprom, uint32_t offset, uint32_t length)
{
    if (!eeprom || !eeprom->file)
        return -1;
    uint64_t end = (uint64_t)offset + length;
    if (!FillZeros(eeprom, offset, end))
        return -2;
    eeprom->size = end;
    FileEEPROM_Flush(eeprom);

    uint64_t now = 0;
    if (CurrentSize(eeprom->file, &now) && now > end) {
        if (end > (uint64_t)std::numeric_limits<off_t>::max() ||
            ftruncate(fileno(eeprom->file), (off_t)end) != 0) {
            EEPROM_LOG("FileEEPROM_Format: ftruncate(%s, %" PRIu64 ") failed",
                       Folder_GetFullPath(eeprom->path ? eeprom->path : ""), end);
            return -3;
        }
    }
    return 0;
}
