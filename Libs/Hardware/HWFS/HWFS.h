// HWFS: the small file system of the settings image, on the block store of
// Libs/Hardware/HWFS/HardwareMemory.h (512 blocks of 59 payload bytes).
//
// It keeps the microcontroller's "device" record and the peripheral records
// "/PIO/%u.pio". Layout (block payloads, big-endian):
//     block 0        start block: u8 version 1, u32 magic "VESK"
//     blocks 1..42   the table: entry i at block 1 + i / 3, offset (i % 3) * 17:
//                    u8 type (0 free, 1 directory, 2 file), u16 parent,
//                    u16 first block (0 none), 8 name bytes NUL-padded,
//                    u32 size; entry 0 is the root "/" with parent 0
//     blocks 43..    data blocks: u8 kind 3, u16 next block (0 last), 56 data
//                    bytes; byte o of a file lies in its (o / 56)-th block
// The table (126 entries) is held in memory; only the table block of a
// changed entry is written. 16 handles; names of up to 8 characters.
//
// Mounting checks what it reads: a bad start block reformats the image; a
// table block that does not read loses only its three entries; a lost root
// is made again, entries that no directory reaches any more are freed, and
// data blocks that no file reaches are cleared. Every data block number is
// checked to lie among the data blocks, and every walk along a chain is
// bounded, so a damaged image neither hangs a call nor sends a write to the
// start block or the table.
//
// Every operation reports failure as a negative result and leaves an error
// code of the table below (HWFS_Error_String) in errno. Nothing is logged.
// Main loop only; texts of HWFS_GetName, HWFS_GetPath and HWFS_GetParentPath
// are valid until the next such call.
#pragma once

#include <cstdint>

struct HardwareMemory;

constexpr int HWFS_EntryCount = 126;
constexpr int HWFS_HandleCount = 16;
constexpr uint32_t HWFS_NameLength = 8;
constexpr uint32_t HWFS_EntrySize = 17;
constexpr uint32_t HWFS_FirstTableBlock = 1;
constexpr uint32_t HWFS_TableBlocks = 42;
constexpr uint32_t HWFS_FirstDataBlock = 43;
constexpr uint32_t HWFS_DataSize = 56;
constexpr uint8_t HWFS_Version = 1;
constexpr uint32_t HWFS_Magic = 0x5645534Bu;  // "VESK"
constexpr uint8_t HWFS_DataKind = 3;

enum HWFS_EntryType : uint8_t {
    HWFS_TypeFree = 0,
    HWFS_TypeDirectory = 1,
    HWFS_TypeFile = 2,
};

// Error codes; the index into HWFS_Error_String.
enum HWFS_ErrorCode {
    HWFS_OK = 0,
    HWFS_ErrGeneral = 1,
    HWFS_ErrOutOfTable = 2,
    HWFS_ErrNoEntry = 3,
    HWFS_ErrNoSpace = 4,
    HWFS_ErrNameTooLong = 5,
    HWFS_ErrMode = 6,
    HWFS_ErrPath = 7,
    HWFS_ErrParent = 8,
    HWFS_ErrNoMemory = 9,
    HWFS_ErrWrite = 10,
    HWFS_ErrRead = 11,
    HWFS_ErrVersion = 12,
    HWFS_ErrSanity = 13,
    HWFS_ErrAlreadyOpen = 14,
    HWFS_ErrOperation = 15,
    HWFS_ErrBlockType = 16,
    HWFS_ErrEnd = 17,
    HWFS_ErrStart = 18,
    HWFS_ErrRoot = 19,
    HWFS_ErrTooMany = 20,
    HWFS_ErrIndex = 21,
    HWFS_ErrorCount = 22,
};

extern const char *const HWFS_Error_String[HWFS_ErrorCount];

struct HWFS_Entry {
    uint8_t type;         // HWFS_EntryType
    uint16_t parent;      // entry index of the parent directory
    uint16_t firstBlock;  // first data block, 0 none
    char name[HWFS_NameLength + 1];
    uint32_t size;        // bytes of a file
};

struct HWFS_Handle {
    int16_t entry;        // -1 free
    uint8_t directory;    // opened with "d"
    uint8_t writable;     // opened with "w" or "a"
    uint32_t offset;
};

struct HWFS {
    HardwareMemory *memory;
    uint8_t version;      // as read from the start block
    uint32_t magic;
    HWFS_Entry table[HWFS_EntryCount];
    HWFS_Handle handles[HWFS_HandleCount];
};

// Receives path and name results (256 characters and the NUL).
extern char g_HWFS_Buffer[257];

// ---- life cycle -------------------------------------------------------------

// Mounts the image of the store: clears the record and the handles, reads the
// start block (a read failure, a version other than 1 or another magic sets
// code 1, 12 or 13 and formats), reads the table (a table block that does not
// read is written back empty at once), then repairs what it found: a root
// that is not a directory named "/" under parent 0 is made again, entries of
// an unknown type, with a parent out of range or that no directory reaches
// are freed, a chain that loops, runs into another file's blocks or goes on
// past what the size needs is cut there (a file that starts in another's
// blocks becomes empty), and used data
// blocks that no file's chain reaches are cleared (not when a block could not
// be read at all, so that a passing read failure costs no data). Returns 0,
// or -1 when formatting failed.
[[nodiscard]] int HWFS_Initialize(HWFS *fs, HardwareMemory *memory);

// Allocates (WAllocator) and mounts into *out. Returns 0; -1 out of memory
// (code 9) or the mount failed (the record is freed then).
[[nodiscard]] int HWFS_InitializePtr(HardwareMemory *memory, HWFS **out);

// Forgets the store and every handle. Safe twice.
void HWFS_Dispose(HWFS *fs);
void HWFS_DisposePtr(HWFS **holder);

// Clears every block, writes the start block (its result is not looked at),
// clears the table and writes its 42 blocks, and makes the root. Every handle
// is closed. Returns 0; -1 (code 10) when a table block did not write.
int HWFS_Format(HWFS *fs);

// ---- files ------------------------------------------------------------------

// Opens a path; the mode is a text of letters: "w" write from an empty file,
// "a" append, "r" read, "d" a directory ("w" or "a" make it writable). A
// writable open of a missing path creates it (a directory with "d"), and the
// components before it as directories. The highest-numbered free handle is
// taken. A file opened "w" loses its blocks and gets one empty data block.
// Returns the handle 0..15, or -1: code 6 none of the letters; 3 missing; 15
// "d" on a file or a file mode on a directory; 14 a second writable open of
// one entry; 20 no free handle; 4 no free block for "w"; 10 a write failed.
int HWFS_Open(HWFS *fs, const char *path, const char *mode);

// Frees a handle (a free one too). Returns 0; -1 code 21 for a handle outside
// 0..15.
int HWFS_Close(HWFS *fs, int handle);

// Reads up to count bytes at the handle's offset, never past the size, and
// advances the offset by what it copied. Returns the bytes copied; fewer than
// asked when the file is shorter, or when its chain ends early or a block is
// damaged (code 16 or 11 then); -1 with code 15 for a directory or writable
// handle, 17 at or past the end, 11 or 16 when nothing could be read.
int HWFS_Read(HWFS *fs, int handle, void *buffer, uint32_t count);

// Writes count bytes at the handle's offset (always the end of the file),
// adding data blocks as needed, and only then raises and stores the size, so
// a failure leaves the file as it was. Returns 0; -1 with code 15 not a
// writable file handle, 4 no free block, 10 a write failed, 11 or 16 the
// chain is damaged.
int HWFS_Write(HWFS *fs, int handle, const void *bytes, uint32_t count);

// Writes count copies of a byte in pieces of at most 56. 0 or -1 as HWFS_Write.
int HWFS_Fill(HWFS *fs, int handle, uint8_t byte, uint32_t count);

// Moves the offset forward. Returns 0 (code 0) when offset + forward is at
// most the size; else the offset becomes the size and -1 with code 17; -1
// code 15 for a directory handle.
int HWFS_Seek(HWFS *fs, int handle, uint32_t forward);

// Deletes the handle's entry and closes every handle on it: a file (which
// must be open writable, else code 15) loses its blocks; a directory frees
// its entry only (its children are freed at the next mount); the root cannot
// be deleted (code 15). Returns 0; -1 (code 10) when the table block did not
// write.
int HWFS_Delete(HWFS *fs, int handle);

// Finds the path, making every missing component a directory. Returns 0; -1
// as HWFS_TableFindPath, or code 15 when the path names a file.
int HWFS_MakeDir(HWFS *fs, const char *path);

// ---- queries ----------------------------------------------------------------
// A handle outside 0..15 or not open gives 0 (or "") and code 21.

uint32_t HWFS_GetSize(HWFS *fs, int handle);
uint32_t HWFS_GetOffset(HWFS *fs, int handle);
uint16_t HWFS_GetStartBlock(HWFS *fs, int handle);
// 1 when the handle's entry is the root.
int HWFS_IsRoot(HWFS *fs, int handle);
// The entry's name, its full path ("/", "/a", "/a/b"; cut at 256
// characters) and the path of its parent, in g_HWFS_Buffer.
const char *HWFS_GetName(HWFS *fs, int handle);
const char *HWFS_GetPath(HWFS *fs, int handle);
const char *HWFS_GetParentPath(HWFS *fs, int handle);

// The text of an error code; "General error" for a value outside the table.
const char *HWFS_ErrorText(int code);

// ---- the table --------------------------------------------------------------

// Walks a path from the root (start is not used: every path begins at the
// root; empty components are skipped). Returns the entry index; "/" is 0.
// -1: code 7 no path or an empty one; 5 a component over 8 characters;
// without create, 3 a missing component; with create a missing component is
// made, as a directory when a "/" follows it, else as a directory when
// leafIsDirectory is 1 and as a file otherwise (its failure's code).
int HWFS_TableFindPath(HWFS *fs, int start, const char *path, int create, int leafIsDirectory);

// The first entry in use with that parent and name (never the parent itself),
// or -1.
int HWFS_TableFindName(HWFS *fs, int parent, const char *name);

// Makes an entry in the first free slot after the root: type, parent, first
// block 0, the name, size 0; writes its table block. Returns its index; -1
// code 8 the parent is not a directory in use; -2 code 5 a name of 9 or more
// characters (code 7 for an empty name or one with "/"); -3 code 2 no free
// entry; -4 code 10 the table block did not write (the entry stays free).
int HWFS_Make(HWFS *fs, int parent, const char *name, int isDirectory);
