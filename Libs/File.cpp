// File: file operations on the data volume.
//
// Paths are resolved into local buffers (the same rules as
// Folder_GetFullPath) so that an argument taken from the shared path buffer
// survives the resolution of a second one. Only the whole-file readers
// allocate; the digest reads in blocks on the stack.

#include "Libs/File.h"

#include "Libs/Folder.h"
#include "Libs/MD5.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/WStackRun.h"
#include "Libs/hex.h"

#include <bit>
#include <jansson.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char s_Tag[] = "File";

constexpr size_t kPathSize = 1024;
constexpr size_t kHashBlock = 8192;
constexpr size_t kCopyChunk = 4096;

#define FILE_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// Resolves path into out (kPathSize bytes): runs of "/" collapse, nothing
// else changes. A path longer than the shared buffer holds is refused rather
// than cut, since the cut text would name another file. Returns the length,
// or -1.
int Resolve(const char *path, char *out)
{
    if (!path)
        return -1;
    size_t n = strnlen(path, kPathSize);
    // strnlen stops at 1024, so 1023 characters is the longest path accepted, and it fits out
    // together with its zero byte.
    if (n >= kPathSize)
        return -1;
    char *o = out;
    for (const char *in = path; *in; in++) {
        // A slash is dropped when the last character written was one as well: "/a//b/" becomes
        // "/a/b/" with length 5. A trailing slash and dot elements stay as they are.
        if (*in == '/' && o > out && o[-1] == '/')
            continue;
        *o++ = *in;
    }
    *o = '\0';
    return (int)(o - out);
}

bool PathExists(const char *resolved)
{
    // lstat looks at the name itself, so a link whose target is gone still counts as existing.
    struct stat st;
    return lstat(resolved, &st) == 0;
}

// The open flags of an fopen mode; -1 for a mode fopen would refuse.
int OpenFlags(const char *mode)
{
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
    }
    bool update = false;
    for (const char *m = mode + 1; *m; m++) {
        if (*m == '+')
            update = true;
        else if (*m == 'x')
            flags |= O_EXCL;
        else if (*m == 'e')
            flags |= O_CLOEXEC;
    }
    // The access mode is settled last because a "+" may stand anywhere after the first letter:
    // "r+" and "rb+" both give O_RDWR. Letters not handled above, such as "b", add no flag.
    return flags | (update ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY);
}

FILE *OpenResolved(const char *resolved, const char *mode)
{
    WStackRun_GuardFilesystem("File_Open", resolved);
    if (File_Step(FileStep_Open, resolved) != 0)
        return nullptr;
    const int flags = OpenFlags(mode);
    // Plain reading goes to fopen, which follows links. A mode that OpenFlags does not know goes
    // there too, so that fopen refuses it with its own errno.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return fopen(resolved, mode);
    // A stored file is never written through a link at its name: the link
    // would have another file changed, or a dangling one its target made.
    if (File_ReplaceLink(resolved) < 0)
        return nullptr;
    // O_NOFOLLOW covers the time since File_ReplaceLink looked: a link that has appeared at the
    // name meanwhile makes the open fail instead of being followed.
    const int fd = open(resolved, flags | O_NOFOLLOW, 0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f)
        close(fd);
    return f;
}

// fread with its step announced: the count read, or -1 when the step
// failed (errno set).
long ReadStep(void *buffer, size_t length, FILE *handle)
{
    // A result of 0 may mean the end of the file or a read error, as with fread itself; the caller
    // tells them apart with ferror.
    if (File_Step(FileStep_Read, nullptr) != 0)
        return -1;
    return (long)fread(buffer, 1, length, handle);
}

int RenameResolved(const char *from, const char *to)
{
    WStackRun_GuardFilesystem("File_Rename", from);
    int r = File_Step(FileStep_Rename, to) == 0 ? rename(from, to) : -1;
    if (r != 0) {
        // errno is taken before logging, since the log call may change it.
        int err = errno;
        FILE_LOG(VLOG_ERR, "Rename failed: %s", strerror(err));
        errno = err;  // the caller may name the reason too
        return r < 0 ? r : -1;
    }
    return 0;
}

// fwrite with its step announced; the count written.
size_t WriteStep(FILE *handle, const void *data, size_t length)
{
    if (File_Step(FileStep_Write, nullptr) != 0)
        return 0;
    return fwrite(data, 1, length, handle);
}

int SyncFd(int fd, const char *path)
{
    if (File_Step(FileStep_Sync, path) != 0)
        return -1;
    return fsync(fd);
}

// Creates the scratch file anew with the mode; whatever stood at its name
// (a stale copy, a link that must not be followed) is removed first.
FILE *CreateScratch(const char *resolved, mode_t mode)
{
    WStackRun_GuardFilesystem("File_Open", resolved);
    // A missing file is the normal case here. Any other failure to remove the name ends the
    // attempt, and O_EXCL below then guarantees that the file opened is a newly created one.
    if (unlink(resolved) != 0 && errno != ENOENT)
        return nullptr;
    int fd = open(resolved, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    // The mode must hold whatever the process's umask says.
    if ((mode & 077) == 0)
        (void)fchmod(fd, mode);
    FILE *f = fdopen(fd, "wb");
    // The file already exists by now, so it is removed again and the errno of fdopen is put back
    // for the caller.
    if (!f) {
        int err = errno;
        close(fd);
        unlink(resolved);
        errno = err;
    }
    return f;
}

// Takes the name for a finished scratch copy without replacing anything
// there: a hard link, or a rename after a fresh look where the file system
// has no links. Returns 0, 1 when the name is taken, or -1 (errno set).
int TakeNameNoReplace(const char *scratch, const char *path)
{
    if (File_Step(FileStep_Rename, path) != 0)
        return -1;
    // link refuses an existing name in the same step that would create it, so no other process can
    // slip a file in between a test and the taking. The scratch name is then just a second name of
    // the same file and is dropped.
    if (link(scratch, path) == 0) {
        unlink(scratch);
        return 0;
    }
    if (errno == EEXIST)
        return 1;
    // These codes are taken to mean that hard links are not available here; any other error is a
    // real failure and ends the attempt.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return -1;
    struct stat st;
    if (lstat(path, &st) == 0)
        return 1;
    return rename(scratch, path) == 0 ? 0 : -1;
}

int RemoveResolved(const char *resolved)
{
    WStackRun_GuardFilesystem("File_Remove", resolved);
    return remove(resolved) == 0 ? 0 : -1;
}

int WriteBE(FILE *handle, uint64_t value, int bytes)
{
    if (!handle)
        return -1;
    // The highest byte goes first, whatever the byte order of the machine: value 0x0102 with 2
    // bytes is shifted by 8 and then by 0 and gives 01 02. The buffer limits bytes to 8.
    uint8_t b[8];
    for (int i = 0; i < bytes; i++)
        b[i] = (uint8_t)(value >> (8 * (bytes - 1 - i)));
    return WriteStep(handle, b, (size_t)bytes) == (size_t)bytes && !ferror(handle) ? bytes : -1;
}

int ReadBE(FILE *handle, uint64_t *value, int bytes)
{
    if (!handle || !value)
        return -1;
    uint8_t b[8];
    // A short read leaves the caller's value as it was, although the stream has moved on by the
    // bytes that were there.
    if (fread(b, 1, (size_t)bytes, handle) != (size_t)bytes)
        return -1;
    uint64_t v = 0;
    // The first byte read ends up highest: 01 02 gives 1, then (1 << 8) | 2 = 0x0102.
    for (int i = 0; i < bytes; i++)
        v = (v << 8) | b[i];
    *value = v;
    return bytes;
}

// Reads the whole stream from its start into a new block with room for a
// zero byte after the data. Returns the block and the byte count, or none.
char *ReadWhole(FILE *f, size_t *count)
{
    // File_GetSize also moves the stream back to its start, which the reading below depends on.
    // The upper limit keeps size + 1 from wrapping to 0.
    int64_t size = File_GetSize(f);
    if (size < 0 || (uint64_t)size >= (uint64_t)SIZE_MAX)
        return nullptr;
    char *block = (char *)WAllocator_Alloc((size_t)size + 1);
    if (!block)
        return nullptr;
    size_t got = 0;
    while (got < (size_t)size) {
        long n = ReadStep(block + got, (size_t)size - got, f);
        if (n < 0) {
            WAllocator_Free(block);
            return nullptr;
        }
        // The file may have become shorter since it was measured, or the read may have failed.
        // Both end the loop with fewer bytes in count, and the caller has to check ferror.
        if (n == 0)
            break;
        got += (size_t)n;
    }
    block[got] = '\0';
    *count = got;
    return block;
}

char *ReadText(const char *path, bool logFailure)
{
    FILE *f = nullptr;
    if (File_Open(&f, path, "r") != 0) {
        if (logFailure)
            FILE_LOG(VLOG_ERR, "Failed to open file: \"%s\"", path ? path : "");
        return nullptr;
    }
    size_t count = 0;
    char *text = ReadWhole(f, &count);
    // ReadWhole returns a block even after a read error, so a text that may be cut short is
    // dropped here. An empty file is no failure: it gives an empty string, which the caller frees.
    if (text && ferror(f)) {
        WAllocator_Free(text);
        text = nullptr;
    }
    fclose(f);
    return text;
}

// The steps after the scratch name is known; p and s are resolved paths,
// flags those of File_WriteAtomicTmpFlags.
int WriteThroughScratch(const char *p, const char *s, const void *data, int length, int flags = 0)
{
    // Results: 0 written, 1 the name is taken (File_Atomic_NoReplace), -2 no scratch file, -3
    // short write, -4 flush or close failed, -5 sync failed, -6 rename failed. The name p is
    // touched last, so until then a reader finds the old content, and the failures after the
    // scratch file was made remove it again.
    struct stat st;
    if ((flags & File_Atomic_NoReplace) && lstat(p, &st) == 0)
        return 1;
    // File_Atomic_OwnerOnly wins when both mode flags are given.
    const mode_t mode = (flags & File_Atomic_OwnerOnly) ? 0600 : (flags & File_Atomic_ReadByAll) ? 0644 : 0666;
    FILE *f = CreateScratch(s, mode);
    if (!f) {
        int err = errno;
        FILE_LOG(VLOG_ERR, "File_WriteAtomic: could not open \"%s\": %s", s, strerror(err));
        errno = err;
        return -2;
    }
    if (length > 0 && File_WriteAll(f, data, (uint32_t)length) != length) {
        FILE_LOG(VLOG_ERR, "File_WriteAtomic: short write to \"%s\"", s);
        fclose(f);
        RemoveResolved(s);
        return -3;
    }
    // The flush must come before the sync: fsync reaches only what has left the stream's own
    // buffer.
    if (fflush(f) != 0 || ferror(f)) {
        int err = errno;
        FILE_LOG(VLOG_ERR, "File_WriteAtomic: fflush(\"%s\") failed: %s", s, strerror(err));
        fclose(f);
        RemoveResolved(s);
        return -4;
    }
    // Syncing before the rename keeps a crash from leaving the final name on a file whose data had
    // not reached the disk.
    if (SyncFd(fileno(f), s) != 0) {
        int err = errno;
        FILE_LOG(VLOG_ERR, "File_WriteAtomic: fsync(\"%s\") failed: %s", s, strerror(err));
        fclose(f);
        RemoveResolved(s);
        return -5;
    }
    if (fclose(f) != 0) {
        RemoveResolved(s);
        return -4;
    }
    // The look at the start only saves the work when the name is taken already. Another writer may
    // have made the file since then, so the name is decided again here.
    if (flags & File_Atomic_NoReplace) {
        int taken = TakeNameNoReplace(s, p);
        if (taken != 0) {
            if (taken < 0) {
                int err = errno;
                FILE_LOG(VLOG_ERR, "Rename failed: %s", strerror(err));
            }
            RemoveResolved(s);
            return taken < 0 ? -6 : 1;
        }
    } else if (RenameResolved(s, p) != 0) {
        RemoveResolved(s);
        return -6;
    }
    // The result stays 0 even if the directory cannot be synced, as the new file is in place by
    // then.
    File_SyncParentDirectory(p);
    return 0;
}

// The default completeness check of File_RecoverTmp.
bool DefaultComplete(const char *scratch, void *)
{
    constexpr off_t kJsonCheckMax = 4 * 1024 * 1024;
    struct stat st;
    // A link, a directory or an empty file does not count as a complete copy.
    if (lstat(scratch, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    size_t n = strlen(scratch);
    const char ending[] = ".json.tmp";
    // Only the ending decides whether the content is examined: "a.json.tmp" is parsed below, while
    // a non-empty "a.dat.tmp" passes as complete without being read.
    if (n < sizeof ending - 1 || strcmp(scratch + n - (sizeof ending - 1), ending) != 0)
        return true;
    // A JSON copy above 4 MiB is not parsed and counts as incomplete, so File_RecoverTmpWith sets
    // it aside instead of promoting it.
    if (st.st_size > kJsonCheckMax)
        return false;
    json_error_t error;
    // With flags 0 jansson wants one whole object or array and nothing but white space after it,
    // so a document that was cut off fails to load.
    json_t *doc = json_load_file(scratch, 0, &error);
    bool whole = doc != nullptr;
    json_decref(doc);
    return whole;
}

}  // namespace

// ---- opening and positioning ----------------------------------------------------

int File_ReplaceLink(const char *resolved)
{
    // Returns 0 when there is nothing to do (no path, no such file, or not a link), 1 when a link
    // was removed, -1 when it could not be. The link's target is left alone, and creating the new
    // file is up to the caller.
    struct stat st;
    if (!resolved || lstat(resolved, &st) != 0 || !S_ISLNK(st.st_mode))
        return 0;
    if (unlink(resolved) != 0) {
        const int err = errno;
        FILE_LOG(VLOG_ERR, "%s is a link and could not be removed: %s", resolved, strerror(err));
        errno = err;
        return -1;
    }
    FILE_LOG(VLOG_WRN, "%s was a link — replaced by a file of its own", resolved);
    return 1;
}

int File_Open(FILE **handle, const char *path, const char *mode)
{
    if (!handle)
        return -1;
    *handle = nullptr;
    char p[kPathSize];
    if (!mode || Resolve(path, p) < 0)
        return -1;
    *handle = OpenResolved(p, mode);
    return *handle ? 0 : -1;
}

int File_Close(FILE *handle)
{
    if (!handle)
        return -1;
    // The stream is closed even when the flush failed, so the handle must not be used again after
    // either result. Bytes that could not be written show up as -1.
    int r = fflush(handle);
    if (fclose(handle) != 0)
        r = -1;
    return r == 0 ? 0 : -1;
}

int File_SetPosition(FILE *handle, uint64_t offset)
{
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (!handle || offset > (uint64_t)std::numeric_limits<off_t>::max())
        return -1;
    return fseeko(handle, (off_t)offset, SEEK_SET) == 0 ? 0 : -1;
}

int64_t File_GetSize(FILE *handle)
{
    // The size is the position of the end. The stream is left at its start, not where it was, and
    // ReadWhole and File_ReadAll rely on that.
    if (!handle || fseeko(handle, 0, SEEK_END) != 0)
        return -1;
    off_t end = ftello(handle);
    if (fseeko(handle, 0, SEEK_SET) != 0 || end < 0)
        return -1;
    return (int64_t)end;
}

// ---- reading ----------------------------------------------------------------

int File_Read(FILE *handle, void *buffer, uint32_t length)
{
    if (!handle || (!buffer && length > 0))
        return -1;
    if (length == 0)
        return 0;
    // The count is returned as an int, so a larger request is cut to what an int can hold.
    if (length > INT32_MAX)
        length = INT32_MAX;
    size_t n = fread(buffer, 1, length, handle);
    // Bytes that did arrive are reported as a short count, even when the end or an error stopped
    // the read.
    if (n > 0)
        return (int)n;
    // At the end of the file the result is 0 with errno set to -7. A request for 0 bytes also
    // returns 0 but leaves errno alone.
    if (feof(handle)) {
        errno = -7;
        return 0;
    }
    return -1;
}

int File_ReadAll(FILE *handle, void *buffer, uint32_t maximum)
{
    if (!buffer)
        return 1;
    int64_t size = File_GetSize(handle);
    if (size < 0)
        return -1;
    // An error flag left from earlier use would make a plain end of file look like a failed read
    // in the loop below.
    clearerr(handle);
    // The smaller of file and buffer decides: a file of 5000 bytes with a maximum of 4096 gives
    // 4096. No zero byte is added after the data.
    uint64_t want = (uint64_t)size < maximum ? (uint64_t)size : maximum;
    if (want > INT32_MAX)
        want = INT32_MAX;
    size_t got = 0;
    while (got < want) {
        long n = ReadStep((uint8_t *)buffer + got, (size_t)want - got, handle);
        if (n < 0)
            return -2;
        if (n == 0) {
            if (ferror(handle))
                return -2;
            break;
        }
        got += (size_t)n;
    }
    return (int)got;
}

void *File_ReadAllToHeap(const char *path, uint32_t maximum, uint32_t *size)
{
    if (size)
        *size = 0;
    FILE *f = nullptr;
    if (File_Open(&f, path, "rb") != 0)
        return nullptr;
    int64_t length = File_GetSize(f);
    // An empty file is refused as well as one above the maximum. This limit also ensures that the
    // count fits the 32-bit size returned at the end.
    if (length < 1 || (uint64_t)length > maximum) {
        fclose(f);
        return nullptr;
    }
    size_t count = 0;
    char *block = ReadWhole(f, &count);
    // ReadWhole measures the file again, so a file that changed its length in between, or was read
    // short, is caught by comparing the count with the first measurement. The block has a zero
    // byte after the data that size does not count.
    bool whole = block && !ferror(f) && count == (uint64_t)length;
    fclose(f);
    if (!whole) {
        WAllocator_Free(block);
        return nullptr;
    }
    if (size)
        *size = (uint32_t)count;
    return block;
}

char *File_ReadPathToString(const char *path)
{
    return ReadText(path, true);
}

char *File_LoadString(const char *path)
{
    return ReadText(path, false);
}

// ---- writing ----------------------------------------------------------------

int File_WriteAll(FILE *handle, const void *data, uint32_t length)
{
    if (!handle || (!data && length > 0) || length > INT32_MAX)
        return -1;
    size_t done = 0;
    // With length 0 the loop does not run and 0 is returned, which is why data may be null in that
    // case. Success otherwise returns the full length, so callers compare the result with what
    // they asked for.
    while (done < length) {
        size_t n = WriteStep(handle, (const uint8_t *)data + done, length - done);
        // A stream that failed part-way keeps taking bytes into its buffer
        // and drops them later, so its error flag, not the count, decides.
        if (n == 0 || ferror(handle))
            return -1;
        done += n;
    }
    return (int)length;
}

int File_WriteStringToPath(const char *path, const char *text, int append)
{
    if (!text)
        return -3;
    FILE *f = nullptr;
    // Any append value other than 1 empties the file on opening. The text goes straight into the
    // file, so a failed write can leave part of it; File_WriteAtomic avoids that.
    if (File_Open(&f, path, append == 1 ? "a" : "w") != 0)
        return -1;
    size_t len = strlen(text);
    int r = 0;
    if (len > INT32_MAX || File_WriteAll(f, text, (uint32_t)len) != (int)len)
        r = -2;
    if (fflush(f) != 0 || ferror(f))
        r = -2;
    // Data still in the stream's buffer may fail as late as the flush or the close, so both are
    // checked besides the write, and the close runs in either case.
    if (fclose(f) != 0)
        r = -2;
    return r;
}

// ---- typed values -------------------------------------------------------------

int File_WriteUInt8(FILE *handle, uint8_t value) { return WriteBE(handle, value, 1); }
int File_WriteUInt16(FILE *handle, uint16_t value) { return WriteBE(handle, value, 2); }
int File_WriteUInt32(FILE *handle, uint32_t value) { return WriteBE(handle, value, 4); }
int File_WriteUInt64(FILE *handle, uint64_t value) { return WriteBE(handle, value, 8); }
// Signed values travel as the unsigned pattern of the same width: an int16 of -2 is 0xFFFE and is
// stored as FF FE.
int File_WriteInt8(FILE *handle, int8_t value) { return WriteBE(handle, (uint8_t)value, 1); }
int File_WriteInt16(FILE *handle, int16_t value) { return WriteBE(handle, (uint16_t)value, 2); }
int File_WriteInt32(FILE *handle, int32_t value) { return WriteBE(handle, (uint32_t)value, 4); }
int File_WriteInt64(FILE *handle, int64_t value) { return WriteBE(handle, (uint64_t)value, 8); }
// Floating-point values are stored by their bits, not converted to a number: 1.0f is 0x3F800000
// and is stored as 3F 80 00 00.
int File_WriteFloat(FILE *handle, float value) { return WriteBE(handle, std::bit_cast<uint32_t>(value), 4); }
int File_WriteDouble(FILE *handle, double value) { return WriteBE(handle, std::bit_cast<uint64_t>(value), 8); }

namespace {
// U is the unsigned type as wide as T, since bit_cast needs equal sizes, and bytes must be that
// width too. For an int16 the bytes FF FE give 0xFFFE, which becomes -2. On failure the caller's
// value is unchanged.
template <typename T, typename U>
int ReadTyped(FILE *handle, T *value, int bytes)
{
    if (!value)
        return -1;
    uint64_t v = 0;
    if (ReadBE(handle, &v, bytes) < 0)
        return -1;
    *value = std::bit_cast<T>((U)v);
    return bytes;
}
}  // namespace

int File_ReadUInt8(FILE *handle, uint8_t *value) { return ReadTyped<uint8_t, uint8_t>(handle, value, 1); }
int File_ReadUInt16(FILE *handle, uint16_t *value) { return ReadTyped<uint16_t, uint16_t>(handle, value, 2); }
int File_ReadUInt32(FILE *handle, uint32_t *value) { return ReadTyped<uint32_t, uint32_t>(handle, value, 4); }
int File_ReadUInt64(FILE *handle, uint64_t *value) { return ReadTyped<uint64_t, uint64_t>(handle, value, 8); }
int File_ReadInt8(FILE *handle, int8_t *value) { return ReadTyped<int8_t, uint8_t>(handle, value, 1); }
int File_ReadInt16(FILE *handle, int16_t *value) { return ReadTyped<int16_t, uint16_t>(handle, value, 2); }
int File_ReadInt32(FILE *handle, int32_t *value) { return ReadTyped<int32_t, uint32_t>(handle, value, 4); }
int File_ReadInt64(FILE *handle, int64_t *value) { return ReadTyped<int64_t, uint64_t>(handle, value, 8); }
int File_ReadFloat(FILE *handle, float *value) { return ReadTyped<float, uint32_t>(handle, value, 4); }
int File_ReadDouble(FILE *handle, double *value) { return ReadTyped<double, uint64_t>(handle, value, 8); }

int File_WriteString(FILE *handle, const char *text)
{
    if (!handle || !text)
        return -1;
    // The final zero is written and counted: "abc" puts 4 bytes in the file and returns 4.
    size_t len = strlen(text) + 1;
    if (len > INT32_MAX)
        return -1;
    return WriteStep(handle, text, len) == len && !ferror(handle) ? (int)len : -1;
}

int File_ReadString(FILE *handle, char *buffer, uint32_t length)
{
    if (!handle || !buffer)
        return -1;
    if (length > INT32_MAX)
        length = INT32_MAX;
    // A fixed number of bytes is read, without stopping at a zero byte, so the caller must know
    // the stored length. The terminator goes after the bytes read, so buffer needs room for length
    // + 1 bytes.
    size_t n = fread(buffer, 1, length, handle);
    buffer[n] = '\0';
    return n > 0 ? (int)n : -1;
}

// ---- digests ------------------------------------------------------------------

int File_Hash(FILE *handle, const char *path, uint8_t digest[16])
{
    if (!digest || (!handle && !path))
        return -1;
    // An open handle is preferred and the path is then ignored. The whole file is hashed wherever
    // the handle stands, and its position is put back afterwards.
    FILE *f = handle;
    off_t restore = 0;
    if (f) {
        restore = ftello(f);
        if (restore < 0)
            return -3;
    } else if (File_Open(&f, path, "rb") != 0) {
        return -2;
    }
    int result = 0;
    if (fseeko(f, 0, SEEK_SET) != 0) {
        result = -3;
    } else {
        clearerr(f);
        MD5_Context ctx;
        MD5_Init(&ctx);
        uint8_t block[kHashBlock];
        size_t n;
        while ((n = fread(block, 1, sizeof block, f)) > 0)
            MD5_Update(&ctx, block, n);
        // The digest is filled in even after a read error, but then covers just part of the file;
        // it counts only when the result is 0.
        if (ferror(f))
            result = -5;
        MD5_Final(digest, &ctx);
    }
    // Reading to the end set the end-of-file flag, which is cleared for the caller who goes on
    // using the handle. A file opened here is closed instead.
    if (handle) {
        clearerr(f);
        fseeko(f, restore, SEEK_SET);
    } else {
        fclose(f);
    }
    return result;
}

int File_Validate(FILE *handle, const uint8_t *expected, const char *expectedHex)
{
    uint8_t digest[16];
    if (File_Hash(handle, nullptr, digest) != 0)
        return -1;
    uint8_t want[16];
    // The hex text wins when both forms are given, and it must yield exactly 16 bytes. Unusable
    // hex or no expected digest at all gives 1, the same as a mismatch, while -1 means the file
    // could not be hashed.
    if (expectedHex) {
        if (hex_parse(expectedHex, (uint32_t)strlen(expectedHex), want, sizeof want) != (int)sizeof want)
            return 1;
    } else if (expected) {
        memcpy(want, expected, sizeof want);
    } else {
        return 1;
    }
    return memcmp(digest, want, sizeof want) == 0 ? 0 : 1;
}

// ---- naming and removing ------------------------------------------------------

int File_Rename(const char *from, const char *to)
{
    char f[kPathSize];
    char t[kPathSize];
    if (Resolve(from, f) < 0 || Resolve(to, t) < 0) {
        // With both names given, the remaining reason for Resolve to fail is the length.
        FILE_LOG(VLOG_ERR, "Rename failed: %s", strerror(from && to ? ENAMETOOLONG : EINVAL));
        return -1;
    }
    return RenameResolved(f, t);
}

int File_Move(const char *from, const char *to)
{
    return File_Rename(from, to);
}

int File_Remove(const char *path)
{
    char p[kPathSize];
    if (Resolve(path, p) < 0)
        return -1;
    if (File_Step(FileStep_Remove, p) != 0)
        return -1;
    return RemoveResolved(p);
}

int File_Exist(const char *path)
{
    char p[kPathSize];
    struct stat st;
    // stat follows links, so a link whose target is gone gives 0 here, unlike in PathExists.
    return Resolve(path, p) >= 0 && stat(p, &st) == 0 ? 1 : 0;
}

int File_Copy(const char *from, const char *to)
{
    char f[kPathSize];
    char t[kPathSize];
    if (Resolve(from, f) < 0)
        return -1;
    if (Resolve(to, t) < 0)
        return -2;
    // The source is opened before the destination is moved away. When both names are the same
    // file, the open handle goes on reading the old content under its backup name.
    FILE *in = OpenResolved(f, "r");
    if (!in)
        return -1;

    // The previous destination is kept as the backup until the copy is whole.
    // Without a backup a failed copy would leave neither version, so a
    // destination that cannot be set aside is not touched.
    char backup[kPathSize + 4];
    // The 4 extra bytes hold ".tmp" after the longest resolved path: 1023 + 4 characters and the
    // zero byte make 1028.
    snprintf(backup, sizeof backup, "%s.tmp", t);
    bool backedUp = false;
    if (PathExists(t)) {
        if (RenameResolved(t, backup) != 0) {
            fclose(in);
            return -2;
        }
        backedUp = true;
    }

    // Results from here on: -2 the destination could not be opened, -3 writing failed, -4 reading
    // failed. A backup is put back in each of these cases.
    FILE *out = OpenResolved(t, "w");
    if (!out) {
        fclose(in);
        if (backedUp)
            RenameResolved(backup, t);
        return -2;
    }

    int result = 0;
    int64_t size = File_GetSize(in);
    if (size < 0)
        result = -4;
    // The amount is fixed by the size measured before copying: 10000 bytes go as 4096, 4096 and
    // 1808. Bytes added to the source meanwhile are not copied, and a source that became shorter
    // ends as a read failure.
    uint64_t left = size > 0 ? (uint64_t)size : 0;
    uint8_t chunk[kCopyChunk];
    while (result == 0 && left > 0) {
        size_t want = left < sizeof chunk ? (size_t)left : sizeof chunk;
        size_t n = fread(chunk, 1, want, in);
        if (n == 0) {
            FILE_LOG(VLOG_ERR, "Read from file \"%s\" failed! (%i)", f, (int)n);
            result = -4;
            break;
        }
        int w = File_WriteAll(out, chunk, (uint32_t)n);
        if (w != (int)n) {
            FILE_LOG(VLOG_ERR, "Write to file \"%s\" failed! (%i)", t, w);
            result = -3;
            break;
        }
        left -= n;
    }
    fclose(in);
    // The first failure keeps its code; the flush and the close set one only when the copy had
    // gone well so far.
    if ((fflush(out) != 0 || ferror(out)) && result == 0)
        result = -3;
    if (fclose(out) != 0 && result == 0)
        result = -3;

    if (result != 0) {
        FILE_LOG(VLOG_ERR, "File_Copy failed, attempting to remove incomplete destination file: \"%s\"", t);
        // Without a backup this removal is what keeps a partial file from passing for the copy.
        RemoveResolved(t);
        if (backedUp)
            RenameResolved(backup, t);
    }
    return result;
}

int File_Executable(const char *path)
{
    char p[kPathSize];
    if (Resolve(path, p) < 0)
        return -1;
    // The mode is set outright, not added to: the owner may read, write and run the file, and
    // group and others lose whatever rights they had.
    return chmod(p, 0700) == 0 ? 0 : -1;
}

// ---- atomic replacement ----------------------------------------------------------

int File_WriteAtomic(const char *path, const void *data, int length)
{
    if (!path || length < 0 || (!data && length > 0))
        return -1;
    // The longest path taken is 1019 characters, so that the ending ".tmp" and its zero byte still
    // fit the 1024-byte scratch name.
    size_t n = strnlen(path, 1020);
    if (n == 0 || n >= 1020)
        return -1;
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return -1;
    // The scratch copy sits beside the file, with the extension of the last
    // path element replaced.
    char s[kPathSize];
    // The dot is searched from the last slash on, so a dot in a folder name does not count:
    // "/a.d/b" gives "/a.d/b.tmp" and "/a/b.cfg" gives "/a/b.tmp".
    const char *slash = strrchr(p, '/');
    const char *dot = strrchr(slash ? slash : p, '.');
    size_t stem = dot ? (size_t)(dot - p) : strlen(p);
    memcpy(s, p, stem);
    memcpy(s + stem, ".tmp", 5);
    // A path that itself ends in ".tmp" would be its own scratch file, and CreateScratch would
    // delete it before the new content exists.
    if (strcmp(s, p) == 0)
        return -1;
    return WriteThroughScratch(p, s, data, length);
}

int File_WriteAtomicTmp(const char *path, const void *data, int length)
{
    return File_WriteAtomicTmpFlags(path, data, length, 0);
}

int File_WriteAtomicTmpFlags(const char *path, const void *data, int length, int flags)
{
    if (!path || length < 0 || (!data && length > 0))
        return -1;
    size_t n = strnlen(path, 1020);
    if (n == 0 || n >= 1020)
        return -1;
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return -1;
    char s[kPathSize];
    // The ending is added instead of replacing the extension: "b.json" is written through
    // "b.json.tmp", the name File_RecoverTmp looks for. The shortest result has 5 characters, one
    // of the path and four of the ending.
    int len = snprintf(s, sizeof s, "%s.tmp", p);
    if (len < 5 || len > 1023)
        return -1;
    return WriteThroughScratch(p, s, data, length, flags);
}

int File_OpenScratch(FILE **handle, const char *path)
{
    if (!handle)
        return -1;
    *handle = nullptr;
    // Any file already at this name is removed and a new one opened for writing. Syncing, closing
    // and renaming are left to the caller.
    char p[kPathSize];
    if (Resolve(path, p) <= 0) {
        errno = EINVAL;
        return -1;
    }
    *handle = CreateScratch(p, 0666);
    return *handle ? 0 : -1;
}

int File_SyncHandle(FILE *handle)
{
    if (!handle) {
        errno = EINVAL;
        return -1;
    }
    // Only bytes handed to the system can be synced, so the stream is flushed first. The step is
    // announced without a path, as a handle does not carry its name.
    if (fflush(handle) != 0)
        return -1;
    return SyncFd(fileno(handle), nullptr);
}

int File_RecoverTmp(const char *path)
{
    return File_RecoverTmpWith(path, nullptr, nullptr);
}

int File_RecoverTmpWith(const char *path, File_CompleteCheck complete, void *user)
{
    // Results: 1 promoted, 0 nothing to recover, -1 unusable path, -2 rename failed, -3 the
    // scratch copy is incomplete.
    if (!path)
        return -1;
    size_t n = strnlen(path, 1020);
    if (n == 0 || n > 1019)
        return -1;
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return -1;
    char s[kPathSize + 4];
    snprintf(s, sizeof s, "%s.tmp", p);
    // An existing file wins even if a scratch copy lies beside it, since that copy may come from a
    // write that never finished.
    if (PathExists(p) || !PathExists(s))
        return 0;
    if (!(complete ? complete : DefaultComplete)(s, user)) {
        // A copy that was cut short is not the document; it is kept for a
        // look, never promoted over the missing file.
        char aside[kPathSize + 16];
        if (File_SetAside(s, ".bad", aside, sizeof aside) == 0)
            FILE_LOG(VLOG_WRN, "File_RecoverTmp: the scratch copy of \"%s\" is incomplete — kept aside as \"%s\"",
                     p, aside);
        else
            FILE_LOG(VLOG_WRN, "File_RecoverTmp: the scratch copy of \"%s\" is incomplete — not promoted", p);
        return -3;
    }
    // The scratch copy now takes the missing name, the step the interrupted write did not reach.
    if (RenameResolved(s, p) != 0)
        return -2;
    File_SyncParentDirectory(p);
    FILE_LOG(VLOG_WRN, "File_RecoverTmp: \"%s\" was missing — promoted its complete scratch copy", p);
    return 1;
}

int File_SetAside(const char *path, const char *ending, char *chosen, size_t chosenSize)
{
    // chosen is emptied first, so it holds a name only when the result is 0.
    if (chosen && chosenSize > 0)
        chosen[0] = '\0';
    char p[kPathSize];
    if (!ending || Resolve(path, p) <= 0)
        return -1;
    if (!PathExists(p))
        return 1;
    constexpr int kMaxCopies = 1000;
    char aside[kPathSize];
    for (int i = 0; i < kMaxCopies; i++) {
        // The names tried are "x.bad", "x.bad.1" and so on up to "x.bad.999" for an ending of
        // ".bad". When all of them are taken the result is -2.
        int len = i == 0 ? snprintf(aside, sizeof aside, "%s%s", p, ending)
                         : snprintf(aside, sizeof aside, "%s%s.%d", p, ending, i);
        // A name that was cut could hit another file, so it is refused.
        if (len < 0 || (size_t)len >= sizeof aside)
            return -1;
        // rename would replace a file of that name, so a name in use is passed over and earlier
        // copies are kept.
        if (PathExists(aside))
            continue;
        if (RenameResolved(p, aside) != 0)
            return -3;
        File_SyncParentDirectory(aside);
        if (chosen && chosenSize > 0)
            snprintf(chosen, chosenSize, "%s", aside);
        return 0;
    }
    return -2;
}

// When set, this is asked before the announced file steps. 0 lets the step go ahead; any other
// answer makes it fail and becomes errno.
int (*g_File_StepHook)(FileStep step, const char *path) = nullptr;

int File_Step(FileStep step, const char *path)
{
    if (!g_File_StepHook)
        return 0;
    int err = g_File_StepHook(step, path);
    if (err != 0)
        errno = err;
    return err;
}

void File_SyncParentDirectory(const char *resolvedPath)
{
    if (!resolvedPath)
        return;
    char dir[kPathSize];
    // The folder is the part before the last slash: "/x/y" gives "/x", "/y" gives "/", and a bare
    // name gives ".".
    const char *slash = strrchr(resolvedPath, '/');
    if (!slash) {
        memcpy(dir, ".", 2);
    } else if (slash == resolvedPath) {
        memcpy(dir, "/", 2);
    } else {
        size_t len = (size_t)(slash - resolvedPath);
        if (len >= sizeof dir)
            return;
        memcpy(dir, resolvedPath, len);
        dir[len] = '\0';
    }
    // Syncing a file does not cover its entry in the folder, so the folder is synced separately
    // for a new name to survive a crash. This is a best effort: failures are not reported to the
    // caller.
    int fd = open(dir, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)SyncFd(fd, dir);
    close(fd);
}
