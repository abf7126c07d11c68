// HardwareMemory: the block store of the microcontroller's settings image.
//
// The image ("hardware.dat", a FileEEPROM of 0x8000 bytes) is divided into
// 64-byte blocks, each with the magic "VC", a flags byte and a CRC:
//     bytes 0-1   magic 0x56 0x43
//     byte  2     flags: 0x60 used, 0x40 cleared (free); 0x10 must not be
//                 read; below 0x40 the block was never formatted
//     bytes 3-61  59 payload bytes for the file system above (Libs/Hardware/HWFS/HWFS.h)
//     bytes 62-63 crc16 (Libs/crc.h) of bytes 0..61, initial value 1337, big-endian
// The initial value keeps only the six bits set in 1337 of the CRC, so about
// one random change of a block in 64 passes the check. Images that the
// microcontroller world already holds carry exactly this check, so it stays.
//
// The store owns no memory: it reads and writes through the two operations it
// is given, with one 64-byte working copy of a block that every operation
// shares (a payload pointer is valid until the next read or write of any
// block). Nothing here logs; every failure is a distinct negative result.
// Main loop only.
#pragma once

#include <cstdint>

struct FileEEPROM;

// Transfers exactly length bytes at offset; 0 when all were transferred, else
// non-zero.
typedef int (*HardwareMemory_Read)(void *user, uint32_t offset, void *buffer, uint32_t length);
typedef int (*HardwareMemory_Write)(void *user, uint32_t offset, const void *bytes, uint32_t length);
// Called while formatting with the blocks done so far (this one included).
typedef void (*HardwareMemory_Progress)(void *context, uint32_t done, uint32_t count);

constexpr uint32_t HardwareMemory_BlockSize = 64;
constexpr uint32_t HardwareMemory_PayloadOffset = 3;
constexpr uint32_t HardwareMemory_PayloadSize = 59;
constexpr uint16_t HardwareMemory_Magic = 0x5643;       // "VC"
constexpr uint16_t HardwareMemory_CrcInitial = 1337;
constexpr uint32_t HardwareMemory_ImageSize = 0x8000;   // "hardware.dat"

enum {
    HardwareMemory_FlagCleared = 0x40,  // formatted; alone: a free block
    HardwareMemory_FlagUsed = 0x60,     // formatted and in use
    HardwareMemory_FlagInUse = 0x20,
    HardwareMemory_FlagNoRead = 0x10,
};

// Results of the block operations.
enum {
    HardwareMemory_ErrRead = -1,        // the read operation failed
    HardwareMemory_ErrWrite = -2,       // the write operation failed
    HardwareMemory_ErrCrc = -3,         // the CRC does not match
    HardwareMemory_ErrUnformatted = -4, // flags below 0x40
    HardwareMemory_ErrMagic = -5,       // not "VC"
    HardwareMemory_ErrRange = -6,       // block number at or past the block count
    HardwareMemory_ErrFree = -7,        // a cleared block (flag 0x20 clear)
    HardwareMemory_ErrNoRead = -8,      // flag 0x10 set
    HardwareMemory_ErrReadBack = -10,   // written, but did not read back as written
};

struct HardwareMemory_Header {
    uint16_t magic;
    uint8_t flags;
};

struct HardwareMemory {
    void *user;                     // handed to read and write (the FileEEPROM)
    uint32_t size;                  // bytes of the array
    HardwareMemory_Read read;
    HardwareMemory_Write write;
    uint32_t blockCount;            // size / 64
    uint8_t block[HardwareMemory_BlockSize];  // the one working copy
    HardwareMemory_Header header;   // of the last header read
    HardwareMemory_Progress progress;  // none in this program
    void *progressContext;
};

// ---- life cycle -------------------------------------------------------------

// Stores the operations; block count = size / 64; no progress operation.
// Returns 0.
int HardwareMemory_Initialize(HardwareMemory *memory, void *user, uint32_t size,
                              HardwareMemory_Read read, HardwareMemory_Write write);

// Allocates (WAllocator) and initialises a record into *out. Returns 0; -1 out
// of memory (or no out).
[[nodiscard]] int HardwareMemory_InitializePtr(void *user, uint32_t size, HardwareMemory_Read read,
                                               HardwareMemory_Write write, HardwareMemory **out);

// Clears user, size, operations and block count. Safe twice.
void HardwareMemory_Dispose(HardwareMemory *memory);
// Dispose, free the record and clear *holder; none is ignored.
void HardwareMemory_DisposePtr(HardwareMemory **holder);

// ---- the image file ---------------------------------------------------------

// The two operations over a FileEEPROM (user): 0 when FileEEPROM_Read or
// FileEEPROM_Write transferred the whole length, -1 otherwise. A new, empty
// file makes every read fail; the file grows as blocks are written.
int HardwareMemory_FileRead(void *eeprom, uint32_t offset, void *buffer, uint32_t length);
int HardwareMemory_FileWrite(void *eeprom, uint32_t offset, const void *bytes, uint32_t length);

// ---- blocks -----------------------------------------------------------------

// Reads a block into the working copy and checks it, in this order: -6 block
// at or past the block count; -1 the read failed; -3 CRC mismatch; -5 wrong
// magic; -4 flags below 0x40; -8 flag 0x10 set; -7 flag 0x20 clear (a free
// block). 0 for a used block, with the payload (59 bytes in the working copy)
// in *payload when payload is given.
int HardwareMemory_ReadBlock(HardwareMemory *memory, uint32_t block, uint8_t **payload);

// Reads the 3-byte header of a block into the header copy, without CRC or
// magic checks. Returns the header copy, or none (errno set to -1) when the
// read failed or the block is out of range.
const HardwareMemory_Header *HardwareMemory_ReadBlockHeader(HardwareMemory *memory, uint32_t block);

// Zeroes the working copy and returns its payload, to be filled and written
// with HardwareMemory_WriteBlock.
uint8_t *HardwareMemory_GetWriteBuffer(HardwareMemory *memory);

// Completes the working copy as a used block (magic, flags 0x60, CRC), writes
// it and reads it back. Returns 0; -2 the write failed (or the block is out of
// range: nothing is written); -10 the block did not read back as written (the
// written bytes stay in the image).
int HardwareMemory_WriteBlock(HardwareMemory *memory, uint32_t block);

// Writes a cleared block (zero payload, flags 0x40, magic and CRC), without
// read-back. Returns 0, or -2.
int HardwareMemory_ClearBlock(HardwareMemory *memory, uint32_t block);

// Clears every block in order, calling the progress operation (when set) with
// the number of blocks done including this one. Returns 0.
int HardwareMemory_Format(HardwareMemory *memory);

// ---- free blocks ------------------------------------------------------------

// The first free block from start on: free means the header reads and has
// neither flag 0x10 nor 0x20 (magic and CRC are not looked at). The scan runs
// from start (0, or a start at or past the block count, means 1) to the last
// block, goes on at block 1 and ends where it began. Block 0 is never
// returned; 0 means none is free.
uint32_t HardwareMemory_GetFreeBlock(HardwareMemory *memory, uint32_t start);

// The number of free blocks among all blocks, block 0 included.
uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory *memory);
