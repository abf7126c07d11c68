// HardwareMemory: 64-byte checked blocks over a byte array.

#include "Libs/Hardware/HWFS/HardwareMemory.h"

#include "Libs/FileEEPROM.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

#include <cerrno>
#include <cstring>

namespace {

// One number serves twice: it is the index of the first CRC byte and the count of bytes the CRC
// covers, so header and payload are checked but the CRC bytes are not.
constexpr uint32_t kCrcOffset = HardwareMemory_BlockSize - 2;

uint32_t OffsetOf(uint32_t block)
{
    return block * HardwareMemory_BlockSize;
}

uint16_t BlockCrc(const uint8_t *block)
{
    return crc16(HardwareMemory_CrcInitial, block, kCrcOffset);
}

// Fills in magic, flags and CRC around the payload of the working copy and
// writes it.
int Seal(HardwareMemory *memory, uint32_t block, uint8_t flags)
{
    // After HardwareMemory_Dispose the block count is 0, so this test also refuses every block of
    // a disposed store.
    if (!memory->write || block >= memory->blockCount)
        return HardwareMemory_ErrWrite;
    uint8_t *b = memory->block;
    b[0] = (uint8_t)(HardwareMemory_Magic >> 8);
    b[1] = (uint8_t)(HardwareMemory_Magic & 0xFF);
    b[2] = flags;
    // The CRC covers magic and flags, so it is taken after both are in place; a byte changed later
    // would make the block fail its check.
    uint16_t crc = BlockCrc(b);
    b[kCrcOffset] = (uint8_t)(crc >> 8);
    b[kCrcOffset + 1] = (uint8_t)(crc & 0xFF);
    if (memory->write(memory->user, OffsetOf(block), b, HardwareMemory_BlockSize) != 0)
        return HardwareMemory_ErrWrite;
    return 0;
}

bool IsFree(HardwareMemory *memory, uint32_t block)
{
    // Three bytes are read into the header copy and the working copy is left alone. Flags 0x40 &
    // 0x30 give 0, free; 0x60 & 0x30 give 0x20, not free. A header that cannot be read counts as
    // not free.
    const HardwareMemory_Header *h = HardwareMemory_ReadBlockHeader(memory, block);
    return h && !(h->flags & (HardwareMemory_FlagNoRead | HardwareMemory_FlagInUse));
}

}  // namespace

// ---- life cycle -------------------------------------------------------------

int HardwareMemory_Initialize(HardwareMemory *memory, void *user, uint32_t size,
                              HardwareMemory_Read read, HardwareMemory_Write write)
{
    memset(memory, 0, sizeof *memory);
    memory->user = user;
    memory->size = size;
    memory->read = read;
    memory->write = write;
    // Bytes past the last whole block are left out: 0x8000 bytes give 512 blocks, 100 bytes give
    // 1.
    memory->blockCount = size / HardwareMemory_BlockSize;
    return 0;
}

int HardwareMemory_InitializePtr(void *user, uint32_t size, HardwareMemory_Read read,
                                 HardwareMemory_Write write, HardwareMemory **out)
{
    if (!out)
        return -1;
    *out = (HardwareMemory *)WAllocator_Alloc(sizeof(HardwareMemory));
    if (!*out)
        return -1;
    return HardwareMemory_Initialize(*out, user, size, read, write);
}

void HardwareMemory_Dispose(HardwareMemory *memory)
{
    if (!memory)
        return;
    memory->user = nullptr;
    memory->size = 0;
    memory->read = nullptr;
    memory->write = nullptr;
    memory->blockCount = 0;
}

void HardwareMemory_DisposePtr(HardwareMemory **holder)
{
    if (!holder || !*holder)
        return;
    HardwareMemory_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- the image file ---------------------------------------------------------

int HardwareMemory_FileRead(void *eeprom, uint32_t offset, void *buffer, uint32_t length)
{
    int n = FileEEPROM_Read((FileEEPROM *)eeprom, offset, buffer, length);
    // The sign is tested before the cast, because -1 as unsigned would be a huge length. A short
    // transfer counts as a failure.
    return n >= 0 && (uint32_t)n == length ? 0 : -1;
}

int HardwareMemory_FileWrite(void *eeprom, uint32_t offset, const void *bytes, uint32_t length)
{
    int n = FileEEPROM_Write((FileEEPROM *)eeprom, offset, bytes, length);
    return n >= 0 && (uint32_t)n == length ? 0 : -1;
}

// ---- blocks -----------------------------------------------------------------

int HardwareMemory_ReadBlock(HardwareMemory *memory, uint32_t block, uint8_t **payload)
{
    if (block >= memory->blockCount)
        return HardwareMemory_ErrRange;
    uint8_t *b = memory->block;
    // This replaces the working copy even when a later check fails, so a payload being filled for
    // a write is lost.
    if (!memory->read || memory->read(memory->user, OffsetOf(block), b, HardwareMemory_BlockSize) != 0)
        return HardwareMemory_ErrRead;
    // The header copy is set before the checks, so after a failed check it still shows what the
    // block held.
    memory->header.magic = (uint16_t)(b[0] << 8 | b[1]);
    memory->header.flags = b[2];
    if (BlockCrc(b) != (uint16_t)(b[kCrcOffset] << 8 | b[kCrcOffset + 1]))
        return HardwareMemory_ErrCrc;
    if (memory->header.magic != HardwareMemory_Magic)
        return HardwareMemory_ErrMagic;
    uint8_t flags = memory->header.flags;
    if (flags < HardwareMemory_FlagCleared)
        return HardwareMemory_ErrUnformatted;
    if (flags & HardwareMemory_FlagNoRead)
        return HardwareMemory_ErrNoRead;
    if (!(flags & HardwareMemory_FlagInUse))
        return HardwareMemory_ErrFree;
    if (payload)
        *payload = b + HardwareMemory_PayloadOffset;
    return 0;
}

const HardwareMemory_Header *HardwareMemory_ReadBlockHeader(HardwareMemory *memory, uint32_t block)
{
    // A local buffer keeps the working copy intact, so a search for a free block may run between
    // HardwareMemory_GetWriteBuffer and HardwareMemory_WriteBlock.
    uint8_t h[3];
    if (block >= memory->blockCount || !memory->read ||
        memory->read(memory->user, OffsetOf(block), h, sizeof h) != 0) {
        errno = -1;
        return nullptr;
    }
    memory->header.magic = (uint16_t)(h[0] << 8 | h[1]);
    memory->header.flags = h[2];
    return &memory->header;
}

uint8_t *HardwareMemory_GetWriteBuffer(HardwareMemory *memory)
{
    // Without the zeroing, a payload shorter than 59 bytes would be followed by bytes of the block
    // handled before.
    memset(memory->block, 0, sizeof memory->block);
    return memory->block + HardwareMemory_PayloadOffset;
}

int HardwareMemory_WriteBlock(HardwareMemory *memory, uint32_t block)
{
    int r = Seal(memory, block, HardwareMemory_FlagUsed);
    if (r != 0)
        return r;
    // The read-back goes into the same working copy, so the bytes sent are kept here for the
    // comparison.
    uint8_t written[HardwareMemory_BlockSize];
    memcpy(written, memory->block, sizeof written);
    if (HardwareMemory_ReadBlock(memory, block, nullptr) != 0 ||
        memcmp(written, memory->block, sizeof written) != 0)
        return HardwareMemory_ErrReadBack;
    return 0;
}

int HardwareMemory_ClearBlock(HardwareMemory *memory, uint32_t block)
{
    HardwareMemory_GetWriteBuffer(memory);
    return Seal(memory, block, HardwareMemory_FlagCleared);
}

int HardwareMemory_Format(HardwareMemory *memory)
{
    for (uint32_t block = 0; block < memory->blockCount; block++) {
        if (memory->progress)
            memory->progress(memory->progressContext, block + 1, memory->blockCount);
        HardwareMemory_ClearBlock(memory, block);
    }
    return 0;
}

// ---- free blocks ------------------------------------------------------------

uint32_t HardwareMemory_GetFreeBlock(HardwareMemory *memory, uint32_t start)
{
    uint32_t count = memory->blockCount;
    // With fewer than two blocks there is none besides block 0, and the start value 1 below would
    // be out of range.
    if (count < 2)
        return 0;
    if (start == 0 || start >= count)
        start = 1;
    // The start now lies in 1..count-1, so the wrapping scan comes back to it and ends. With 4
    // blocks and start 3 it looks at 3, 1, 2 and stops.
    uint32_t block = start;
    do {
        if (IsFree(memory, block))
            return block;
        block = block + 1 < count ? block + 1 : 1;
    } while (block != start);
    return 0;
}

uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory *memory)
{
    uint32_t n = 0;
    for (uint32_t block = 0; block < memory->blockCount; block++)
        n += IsFree(memory, block);
    return n;
}
