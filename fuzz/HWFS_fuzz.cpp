// Arbitrary bytes as the settings image "hardware.dat": the bytes go into a
// temporary file, which is mounted through the image file's block store; then
// every entry of the table is opened by its path and read to its end, and
// every file is appended to once. Whatever the image held, the file must not
// grow past the image size (or past what it was, when it was longer), and
// every table entry in use must lead to the root. The sanitizers turn any
// access outside the buffers into a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"

namespace {

// One scratch file for the whole run, in the temporary folder.
const char *ImagePath(void)
{
    static std::string path;
    if (path.empty()) {
        const char *dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/HWFS_fuzz." + std::to_string(getpid()) + ".dat";
    }
    return path.c_str();
}

std::string PathOf(const HWFS &fs, int entry)
{
    std::string path;
    for (int n = 0; entry != 0 && n < HWFS_EntryCount; n++) {
        path = "/" + std::string(fs.table[entry].name) + path;
        entry = fs.table[entry].parent;
    }
    return path.empty() ? "/" : path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = ImagePath();
    FILE *f = fopen(path, "wb");
    if (!f)
        return 0;
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        fclose(f);
        return 0;
    }
    fclose(f);

    FileEEPROM file;
    if (FileEEPROM_Initialize(&file, path) < 0)
        return 0;
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &file, HardwareMemory_ImageSize, HardwareMemory_FileRead,
                              HardwareMemory_FileWrite);
    static HWFS fs;
    if (HWFS_Initialize(&fs, &memory) == 0) {
        for (int i = 0; i < HWFS_EntryCount; i++) {
            const HWFS_Entry &e = fs.table[i];
            if (e.type == HWFS_TypeFree)
                continue;
            int up = i;
            for (int n = 0; up != 0 && n <= HWFS_EntryCount; n++)
                up = fs.table[up].parent;
            if (up != 0)
                __builtin_trap();  // an entry the mount left outside the tree
            std::string p = PathOf(fs, i);
            bool dir = e.type == HWFS_TypeDirectory;
            int h = HWFS_Open(&fs, p.c_str(), dir ? "d" : "r");
            if (h >= 0 && !dir) {
                uint8_t buffer[1024];
                for (int n = 0; n < 64; n++) {
                    int got = HWFS_Read(&fs, h, buffer, sizeof buffer);
                    if (got <= 0)
                        break;
                    if ((size_t)got > sizeof buffer)
                        __builtin_trap();
                }
                HWFS_GetPath(&fs, h);
                HWFS_GetParentPath(&fs, h);
            }
            HWFS_Close(&fs, h);
            if (!dir) {
                h = HWFS_Open(&fs, p.c_str(), "a");
                if (h >= 0)
                    HWFS_Write(&fs, h, "appended", 8);
                HWFS_Close(&fs, h);
            }
        }
    }
    HWFS_Dispose(&fs);
    FileEEPROM_Dispose(&file);

    struct stat st;
    if (stat(path, &st) == 0) {
        uint64_t limit = size > HardwareMemory_ImageSize ? size : HardwareMemory_ImageSize;
        if ((uint64_t)st.st_size > limit)
            __builtin_trap();  // something was written outside the image
    }
    return 0;
}
