// Shared set-up of the fuzz targets: a private data volume, a manual clock,
// a logger that formats every line and keeps none, and a reader that takes
// an input apart. Header only; every target includes it.
//
// The data volume is a fresh temporary folder made once per process, with
// the platform root at "root" inside it, so a target that writes files never
// touches the machine's own and runs beside others. The folder is removed
// when the process ends normally.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Times the manual clock starts at (2026-01-01T00:00:00Z, and a monotonic
// time well past zero).
constexpr uint64_t kFuzzWallStartMs = 1767225600000ull;
constexpr uint64_t kFuzzMonoStartMs = 5000000ull;

// A failed check of a target: a crash that libFuzzer reports with the input.
#define FUZZ_CHECK(condition)      \
    do {                           \
        if (!(condition))          \
            __builtin_trap();      \
    } while (0)

namespace fuzzsupport {

inline std::string &Folder()
{
    static std::string folder;
    return folder;
}

inline int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

inline void RemoveFolder()
{
    if (!Folder().empty())
        (void)nftw(Folder().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Every line is formatted as a sink would, so that the texts a reader logs
// about its input are built too, and then dropped.
inline void DropLine(VLog_Sink *, const VLog_Record *record)
{
    char line[1024];
    (void)VLog_FormatLine(record, line, sizeof line);
    // VESK_FUZZ_LOG=1 shows them, for a look at what an input does.
    static const bool show = getenv("VESK_FUZZ_LOG") != nullptr;
    if (show)
        fprintf(stderr, "%s\n", line);
}

inline VLog_Sink &Sink()
{
    static VLog_Sink sink = {"fuzz", VLOG_TRC, DropLine, nullptr, nullptr};
    return sink;
}

}  // namespace fuzzsupport

// Once per process: the data volume, the platform root, the manual clock,
// UTC as local time (unless a zone is named), JSON values in WAllocator
// memory, the logger at TRC and the task worker. Later calls do nothing. The
// working directory stays where it was (libFuzzer's corpus and artifact
// paths may be relative to it); FuzzVolume steps into the data volume.
inline void Fuzz_Initialize(const char *timeZone = "UTC")
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // A memory file system where there is one: the loaders sync what they
    // write, and syncs on a disk would set the pace.
    const char *base = getenv("TMPDIR");
    if (!base || !*base)
        base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/vesk-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("vesk fuzz: temporary folder");
        abort();
    }
    fuzzsupport::Folder() = pattern;
    atexit(fuzzsupport::RemoveFolder);
    (void)mkdir((pattern + "/root").c_str(), 0700);
    Platform_SetRoot((pattern + "/root").c_str());
    Platform_SetClockKind(PlatformClock_Manual, kFuzzWallStartMs, kFuzzMonoStartMs);
    setenv("TZ", timeZone, 1);
    tzset();
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    (void)VLog_Initialize();
    VLog_AddSink(&fuzzsupport::Sink());
    VLog_SetGlobalLevel(VLOG_TRC);
    // Passes of the task worker never wait.
    g_StateMachineWorker_Hooks.sleep = [](unsigned) {};
    (void)StateMachineWorker_Initialize();
}

// The data volume (the process's temporary folder) as the working directory
// for the life of the record, as the unit's loaders expect it; the previous
// working directory comes back afterwards.
struct FuzzVolume {
    int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FuzzVolume()
    {
        if (previous < 0 || chdir(fuzzsupport::Folder().c_str()) != 0)
            abort();
    }
    ~FuzzVolume()
    {
        if (fchdir(previous) != 0)
            abort();
        close(previous);
    }
    FuzzVolume(const FuzzVolume &) = delete;
    FuzzVolume &operator=(const FuzzVolume &) = delete;
};

// Removes everything in the data volume but the platform root, so that no
// file an input left (a copy set aside, a scratch file) meets the next one.
inline void Fuzz_ClearVolume()
{
    DIR *dir = opendir(fuzzsupport::Folder().c_str());
    if (!dir)
        return;
    while (struct dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "root")
            continue;
        (void)nftw((fuzzsupport::Folder() + "/" + name).c_str(), fuzzsupport::RemoveEntry, 16,
                   FTW_DEPTH | FTW_PHYS);
    }
    closedir(dir);
}

// Writes a whole file (relative paths land in the data volume); false when
// it could not be written.
inline bool Fuzz_WriteFile(const char *path, const void *data, size_t size)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Reads an input front to back; past its end every read gives zeros and an
// empty piece, so a target never needs to check lengths.
struct FuzzReader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    FuzzReader(const uint8_t *d, size_t n) : data(d), size(n) {}

    size_t Left() const { return size - pos; }
    bool Empty() const { return pos >= size; }

    uint8_t U8() { return pos < size ? data[pos++] : 0; }
    uint16_t U16()
    {
        uint16_t high = U8();
        return (uint16_t)(high << 8 | U8());
    }
    uint32_t U32()
    {
        uint32_t high = U16();
        return high << 16 | U16();
    }

    // The next n bytes (fewer at the end); *got receives how many.
    const uint8_t *Take(size_t n, size_t *got)
    {
        if (n > Left())
            n = Left();
        const uint8_t *at = data + pos;
        pos += n;
        *got = n;
        return at;
    }

    // A piece led by a 16-bit length, cut at the end of the input.
    std::string Piece()
    {
        size_t got = 0;
        const uint8_t *at = Take(U16(), &got);
        return std::string((const char *)at, got);
    }

    // Everything that is left.
    std::string Rest()
    {
        size_t got = 0;
        const uint8_t *at = Take(Left(), &got);
        return std::string((const char *)at, got);
    }
};

// Counts the WAllocator blocks of one input: every block an input made must
// be given back by the time the input is done (state that outlives an input
// is what makes a target's results depend on earlier inputs, and memory
// grow without bound).
// Tasks deleted during the input are freed by the worker's next passes, one
// per pass, so the check first gives the worker the passes it needs.
struct FuzzBlocks {
    int32_t atStart = g_WAllocator_Test.live;
    void Check() const
    {
        uint64_t now = 0;
        (void)Platform_ReadMonotonicClock(&now);
        for (int pass = 0; pass < 4096 && g_WAllocator_Test.live != atStart; pass++)
            (void)StateMachineWorker_Work(&now);
        FUZZ_CHECK(g_WAllocator_Test.live == atStart);
    }
};
