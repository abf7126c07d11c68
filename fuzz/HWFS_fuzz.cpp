// Arbitrary bytes as the settings image "hardware.dat": the bytes go into a
// temporary file, which is mounted through the image file's block store; then
// every entry of the table is opened by its path and read to its end, and
// every file is appended to once. Each input runs twice: as it is, and with
// the CRC of every block made to match, so that the file system itself (not
// only the block check) meets what the input holds. Whatever the image held, the file must not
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
#include "Libs/crc.h"

#include <vector>

namespace {

std::string s_Path;

void RemoveImage(void)
{
    unlink(s_Path.c_str());
}

// One scratch file for the whole run, in the temporary folder, removed at
// the end.
const char *ImagePath(void)
{
    if (s_Path.empty()) {
        const char *dir = getenv("TMPDIR");
        s_Path = std::string(dir && *dir ? dir : "/tmp") + "/HWFS_fuzz." + std::to_string(getpid()) + ".dat";
        atexit(RemoveImage);
    }
    return s_Path.c_str();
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

void MountAndWalk(const uint8_t *data, size_t size)
{
    const char *path = ImagePath();
    FILE *f = fopen(path, "wb");
    if (!f)
        return;
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        fclose(f);
        return;
    }
    fclose(f);

    FileEEPROM file;
    if (FileEEPROM_Initialize(&file, path) < 0)
        return;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MountAndWalk(data, size);
    std::vector<uint8_t> sealed(data, data + size);
    for (size_t at = 0; at + HardwareMemory_BlockSize <= size; at += HardwareMemory_BlockSize) {
        uint16_t crc = crc16(HardwareMemory_CrcInitial, &sealed[at], HardwareMemory_BlockSize - 2);
        sealed[at + 62] = (uint8_t)(crc >> 8);
        sealed[at + 63] = (uint8_t)crc;
    }
    MountAndWalk(sealed.data(), sealed.size());
    return 0;
}
