// Folder: path resolution and folder operations of the data volume.
//
// Resolution keeps relative paths relative to the working directory (the data
// volume) and collapses runs of "/". Operations copy their arguments before
// they resolve anything, so an argument that lives in the shared buffer is
// never overwritten by the operation's own resolution.

#include "Libs/Folder.h"

#include "Libs/File.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WStackRun.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char s_Tag[] = "Folder";

constexpr size_t kPathSize = 1024;   // the shared buffer and every resolved path
constexpr size_t kListSize = 4096;   // listing and item paths

char s_FullPath[kPathSize];

void CollapseSlashes(char *p)
{
    char *out = p;
    for (const char *in = p; *in; in++) {
        if (*in == '/' && out > p && out[-1] == '/')
            continue;
        *out++ = *in;
    }
    *out = '\0';
}

// Resolves path into out (kPathSize bytes) the way Folder_GetFullPath does,
// without touching the shared buffer, which may hold the caller's argument.
// A path that the shared buffer would cut is refused, since the cut text
// names another file. Returns the length, or -1.
int Resolve(const char *path, char *out)
{
    if (!path)
        return -1;
    size_t n = strnlen(path, kPathSize);
    if (n >= kPathSize)
        return -1;
    memmove(out, path, n + 1);
    CollapseSlashes(out);
    return (int)strlen(out);
}

void StripTrailingSlashes(char *p)
{
    size_t n = strlen(p);
    while (n > 1 && p[n - 1] == '/')
        p[--n] = '\0';
}

bool IsDotEntry(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes everything inside the folder named in buf (len characters; buf has
// kListSize bytes and is restored before returning). Links are removed, never
// followed, so nothing outside the folder is touched.
int RemoveContents(char *buf, size_t len)
{
    DIR *d = opendir(buf);
    if (!d)
        return 0;
    int result = 0;
    while (struct dirent *e = readdir(d)) {
        if (IsDotEntry(e->d_name))
            continue;
        size_t n = strlen(e->d_name);
        if (len + 1 + n >= kListSize) {
            result = -2;
            break;
        }
        buf[len] = '/';
        memcpy(buf + len + 1, e->d_name, n + 1);
        struct stat st;
        if (lstat(buf, &st) == 0 && S_ISDIR(st.st_mode)) {
            if (RemoveContents(buf, len + 1 + n) != 0 || rmdir(buf) != 0)
                result = -1;
        } else {
            WStackRun_GuardFilesystem("File_Remove", buf);
            if (unlink(buf) != 0)
                result = -2;
        }
        buf[len] = '\0';
        if (result != 0)
            break;
    }
    closedir(d);
    return result;
}

// Copies the entries of the folder src into the existing folder dst (both
// kPathSize buffers holding slen / dlen characters, restored on return).
int CopyContents(char *src, size_t slen, char *dst, size_t dlen)
{
    DIR *d = opendir(src);
    if (!d)
        return -2;
    int result = 0;
    while (struct dirent *e = readdir(d)) {
        if (IsDotEntry(e->d_name))
            continue;
        size_t n = strlen(e->d_name);
        if (slen + 1 + n >= kPathSize || dlen + 1 + n >= kPathSize) {
            result = -1;
            break;
        }
        src[slen] = '/';
        memcpy(src + slen + 1, e->d_name, n + 1);
        dst[dlen] = '/';
        memcpy(dst + dlen + 1, e->d_name, n + 1);
        struct stat st;
        if (stat(src, &st) != 0) {
            result = -3;
        } else if (S_ISDIR(st.st_mode)) {
            if (Folder_Create(dst) != 0)
                result = -1;
            else if (CopyContents(src, slen + 1 + n, dst, dlen + 1 + n) != 0)
                result = -2;
        } else if (S_ISREG(st.st_mode)) {
            if (File_Copy(src, dst) != 0)
                result = -3;
        }
        // Pipes, sockets and devices are not copied: opening one could block.
        src[slen] = '\0';
        dst[dlen] = '\0';
        if (result != 0)
            break;
    }
    closedir(d);
    return result;
}

}  // namespace

const char *Folder_GetFullPath(const char *path)
{
    if (!path)
        return s_FullPath;
    size_t n = strnlen(path, kPathSize - 1);
    // The path may lie in the shared buffer itself.
    memmove(s_FullPath, path, n);
    s_FullPath[n] = '\0';
    CollapseSlashes(s_FullPath);
    return s_FullPath;
}

void Folder_RemoveDoubleSlashes(void)
{
    CollapseSlashes(s_FullPath);
}

int Folder_Create(const char *path)
{
    if (!path || path[0] == '\0' || strnlen(path, kPathSize) >= kPathSize)
        return -1;
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return -1;
    WStackRun_GuardFilesystem("Folder_Create", p);
    StripTrailingSlashes(p);
    for (size_t i = 1; p[i]; i++) {
        if (p[i] != '/' && p[i] != '\\')
            continue;
        char c = p[i];
        p[i] = '\0';
        if (mkdir(p, 0777) != 0 && errno != EEXIST) {
            int err = errno;
            VLOG(VLOG_ERR, s_Tag, "mkdir(%s) failed: %i", p, err);
            return -1;
        }
        p[i] = c;
    }
    if (mkdir(p, 0777) == 0)
        return 0;
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (stat(p, &st) == 0 && S_ISDIR(st.st_mode))
            return 1;
    }
    VLOG(VLOG_ERR, s_Tag, "mkdir(%s) failed: %i", p, err);
    return -1;
}

int Folder_CreateRecursive(const char *path)
{
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return -1;
    for (size_t i = 1; p[i]; i++) {
        if (p[i] != '/')
            continue;
        p[i] = '\0';
        (void)Folder_Create(p);
        p[i] = '/';
    }
    (void)Folder_Create(p);
    return 0;
}

int Folder_Exists(const char *path)
{
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return 0;
    DIR *d = opendir(p);
    if (!d)
        return 0;
    closedir(d);
    return 1;
}

int Folder_isEmpty(const char *path)
{
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return 1;
    DIR *d = opendir(p);
    if (!d)
        return 1;
    int empty = 1;
    while (struct dirent *e = readdir(d)) {
        if (!IsDotEntry(e->d_name)) {
            empty = 0;
            break;
        }
    }
    closedir(d);
    return empty;
}

int Folder_Move(const char *from, const char *to)
{
    if (!from || !to)
        return -1;
    return rename(from, to) == 0 ? 0 : -1;
}

int Folder_Rename(const char *from, const char *to)
{
    return Folder_Move(from, to);
}

int Folder_RemoveAll(const char *path)
{
    char p[kListSize];
    if (Resolve(path, p) <= 0)
        return 0;
    StripTrailingSlashes(p);
    return RemoveContents(p, strlen(p));
}

int Folder_Remove(const char *path)
{
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return -2;
    int r = Folder_RemoveAll(p);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", p, r);
        return -1;
    }
    return rmdir(p) == 0 ? 0 : -2;
}

int Folder_Copy(const char *from, const char *to)
{
    char src[kPathSize];
    char dst[kPathSize];
    char toCopy[kPathSize];
    // Copy the destination away first: resolving the source may overwrite
    // the shared buffer that it came from.
    if (!to || strnlen(to, kPathSize) >= kPathSize)
        return -1;
    memcpy(toCopy, to, strlen(to) + 1);
    if (Resolve(from, src) <= 0 || !Folder_Exists(src))
        return -4;
    if (Resolve(toCopy, dst) <= 0)
        return -1;
    StripTrailingSlashes(src);
    StripTrailingSlashes(dst);
    if (Folder_Create(dst) < 0)
        return -1;
    return CopyContents(src, strlen(src), dst, strlen(dst));
}

int Folder_Open(FolderListing *listing, const char *path)
{
    if (!listing)
        return -1;
    listing->path[0] = '\0';
    listing->dir = nullptr;
    listing->entry = nullptr;
    if (!path || path[0] == '\0' || strnlen(path, kListSize) >= kListSize)
        return -1;
    char p[kPathSize];
    if (Resolve(path, p) <= 0)
        return -1;
    memcpy(listing->path, p, strlen(p) + 1);
    listing->dir = opendir(p);
    if (!listing->dir)
        return -1;
    listing->entry = readdir(listing->dir);
    return 0;
}

int Folder_HasNext(const FolderListing *listing)
{
    return listing && listing->dir && listing->entry ? 1 : 0;
}

int Folder_ReadItem(const FolderListing *listing, FolderItem *item)
{
    if (!item || !Folder_HasNext(listing))
        return -1;
    const char *name = listing->entry->d_name;
    size_t n = strlen(name);
    if (n >= sizeof item->name)
        return -1;
    size_t base = strlen(listing->path);
    // An absolute listing keeps its absolute item paths; the root "/" gets no
    // second separator.
    const char *sep = (base > 0 && listing->path[base - 1] == '/') ? "" : "/";
    int len = snprintf(item->path, sizeof item->path, "%s%s%s", listing->path, sep, name);
    if (len < 0 || (size_t)len >= sizeof item->path)
        return -1;
    memcpy(item->name, name, n + 1);
    const char *dot = strrchr(item->name, '.');
    const char *ext = dot ? dot + 1 : "";
    memcpy(item->extension, ext, strlen(ext) + 1);
    struct stat st;
    if (stat(item->path, &st) != 0)
        return -1;
    item->isFile = S_ISREG(st.st_mode) ? 1 : 0;
    item->isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
    return 0;
}

void Folder_Next(FolderListing *listing)
{
    if (!listing)
        return;
    listing->entry = listing->dir ? readdir(listing->dir) : nullptr;
}

void Folder_Close(FolderListing *listing)
{
    if (!listing)
        return;
    if (listing->dir)
        closedir(listing->dir);
    listing->dir = nullptr;
    listing->entry = nullptr;
}
