// HWFS: entries in a table of blocks, files as chains of data blocks.
//
// The block store has one working copy of a block, which every block
// operation overwrites, so this module copies what it reads out of it at once
// and composes what it writes in records of its own.

#include "Libs/Hardware/HWFS/HWFS.h"

#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

const char *const HWFS_Error_String[HWFS_ErrorCount] = {
    "OK",
    "General error",
    "Out of table",
    "No such file or directory",
    "Out of space",
    "Name too long",
    "Invalid mode",
    "Invalid path",
    "Invalid parent",
    "Out of memory",
    "IO write error",
    "IO read error",
    "Unknown block version",
    "Wrong sanity bytes",
    "File already open",
    "Invalid operation",
    "Invalid block type",
    "End of file",
    "Start of file",
    "Root not found",
    "Too many files",
    "Index out of range",
};

char g_HWFS_Buffer[257];

namespace {

struct DataBlock {
    uint16_t next;
    uint8_t data[HWFS_DataSize];
};

// Sets the error code and gives the result, so a failure reads as one line.
int Fail(int code, int result = -1)
{
    errno = code;
    return result;
}

uint16_t Get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t Get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void Put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void Put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// The blocks a chain may use: the data blocks that a 16-bit number reaches.
uint32_t DataEnd(const HWFS *fs)
{
    return std::min<uint32_t>(fs->memory->blockCount, 0x10000u);
}

bool IsDataBlock(const HWFS *fs, uint32_t block)
{
    return block >= HWFS_FirstDataBlock && block < DataEnd(fs);
}

// ---- data blocks ------------------------------------------------------------

// Reads a data block. Returns 0; a code: 16 not a data block number or not of
// kind 3, 11 it does not read. *status gets the store's result.
int ReadData(HWFS *fs, uint32_t block, DataBlock *out, int *status = nullptr)
{
    if (status)
        *status = 0;
    if (!IsDataBlock(fs, block))
        return HWFS_ErrBlockType;
    uint8_t *p = nullptr;
    int r = HardwareMemory_ReadBlock(fs->memory, block, &p);
    if (status)
        *status = r;
    if (r != 0)
        return HWFS_ErrRead;
    if (p[0] != HWFS_DataKind)
        return HWFS_ErrBlockType;
    out->next = Get16(p + 1);
    memcpy(out->data, p + 3, HWFS_DataSize);
    return 0;
}

bool WriteData(HWFS *fs, uint32_t block, const DataBlock &d)
{
    uint8_t *p = HardwareMemory_GetWriteBuffer(fs->memory);
    p[0] = HWFS_DataKind;
    Put16(p + 1, d.next);
    memcpy(p + 3, d.data, HWFS_DataSize);
    return HardwareMemory_WriteBlock(fs->memory, block) == 0;
}

// A free data block from start on, or 0. The store's search also offers the
// start block and the table when their flags say free; they are never data.
uint32_t FindFree(HWFS *fs, uint32_t start)
{
    uint32_t b = HardwareMemory_GetFreeBlock(fs->memory, start);
    if (b != 0 && b < HWFS_FirstDataBlock)
        b = HardwareMemory_GetFreeBlock(fs->memory, HWFS_FirstDataBlock);
    return IsDataBlock(fs, b) ? b : 0;
}

// A new empty data block found from start on. Returns its number, or 0 with
// the code set (4 none free, 10 it did not write).
uint32_t NewDataBlock(HWFS *fs, uint32_t start)
{
    uint32_t b = FindFree(fs, start);
    if (b == 0)
        return (uint32_t)Fail(HWFS_ErrNoSpace, 0);
    DataBlock empty{};
    if (!WriteData(fs, b, empty))
        return (uint32_t)Fail(HWFS_ErrWrite, 0);
    return b;
}

// Clears a chain from its first block. A block that is not a data block of
// this chain ends it: one that cannot be told apart (a read that failed
// outright, a number outside the data blocks) is left alone, a damaged one is
// cleared with the rest, so that a damaged file can still be rewritten or
// deleted. Bounded by the block count, so a looping chain ends too.
void ClearChain(HWFS *fs, uint32_t block)
{
    for (uint32_t n = 0; block != 0 && IsDataBlock(fs, block) && n < DataEnd(fs); n++) {
        uint8_t *p = nullptr;
        int r = HardwareMemory_ReadBlock(fs->memory, block, &p);
        if (r == HardwareMemory_ErrRead)
            return;
        uint32_t next = r == 0 && p[0] == HWFS_DataKind ? Get16(p + 1) : 0;
        HardwareMemory_ClearBlock(fs->memory, block);
        block = next;
    }
}

// ---- the table --------------------------------------------------------------

uint32_t TableBlockOf(int entry)
{
    return HWFS_FirstTableBlock + (uint32_t)entry / 3;
}

void PutEntry(uint8_t *p, const HWFS_Entry &e)
{
    p[0] = e.type;
    Put16(p + 1, e.parent);
    Put16(p + 3, e.firstBlock);
    memcpy(p + 5, e.name, HWFS_NameLength);  // NUL-padded in memory
    Put32(p + 13, e.size);
}

void GetEntry(const uint8_t *p, HWFS_Entry *e)
{
    memset(e, 0, sizeof *e);
    e->type = p[0];
    e->parent = Get16(p + 1);
    e->firstBlock = Get16(p + 3);
    memcpy(e->name, p + 5, HWFS_NameLength);
    e->size = Get32(p + 13);
}

bool WriteTableBlock(HWFS *fs, uint32_t block)
{
    uint8_t *p = HardwareMemory_GetWriteBuffer(fs->memory);
    int first = (int)(block - HWFS_FirstTableBlock) * 3;
    for (int k = 0; k < 3; k++)
        PutEntry(p + k * HWFS_EntrySize, fs->table[first + k]);
    return HardwareMemory_WriteBlock(fs->memory, block) == 0;
}

bool WriteEntry(HWFS *fs, int entry)
{
    return WriteTableBlock(fs, TableBlockOf(entry));
}

void SetName(HWFS_Entry *e, const char *name, size_t length)
{
    memset(e->name, 0, sizeof e->name);
    memcpy(e->name, name, std::min<size_t>(length, HWFS_NameLength));
}

void MakeRoot(HWFS_Entry *root)
{
    memset(root, 0, sizeof *root);
    root->type = HWFS_TypeDirectory;
    SetName(root, "/", 1);
}

bool SameEntry(const HWFS_Entry &a, const HWFS_Entry &b)
{
    return a.type == b.type && a.parent == b.parent && a.firstBlock == b.firstBlock &&
           memcmp(a.name, b.name, sizeof a.name) == 0 && a.size == b.size;
}

bool IsDirectory(const HWFS *fs, int entry)
{
    return entry >= 0 && entry < HWFS_EntryCount && fs->table[entry].type == HWFS_TypeDirectory;
}

// ---- handles ----------------------------------------------------------------

// The open handle, or none with code 21.
HWFS_Handle *OpenHandle(HWFS *fs, int handle)
{
    if (!fs || handle < 0 || handle >= HWFS_HandleCount || fs->handles[handle].entry < 0) {
        errno = HWFS_ErrIndex;
        return nullptr;
    }
    return &fs->handles[handle];
}

void FreeHandle(HWFS_Handle *h)
{
    h->entry = -1;
    h->directory = 0;
    h->writable = 0;
    h->offset = 0;
}

void CloseAll(HWFS *fs)
{
    for (HWFS_Handle &h : fs->handles)
        FreeHandle(&h);
}

// The path of an entry into g_HWFS_Buffer: "/" and the names from the top
// down. The walk up is bounded, so a damaged parent chain cannot loop.
const char *PathOf(HWFS *fs, int entry)
{
    int chain[HWFS_EntryCount];
    int n = 0;
    while (entry > 0 && entry < HWFS_EntryCount && n < HWFS_EntryCount) {
        chain[n++] = entry;
        entry = fs->table[entry].parent;
    }
    size_t at = 0;
    const size_t room = sizeof g_HWFS_Buffer - 1;
    g_HWFS_Buffer[at++] = '/';
    for (int i = n - 1; i >= 0; i--) {
        const char *name = fs->table[chain[i]].name;
        for (size_t k = 0; name[k] && at < room; k++)
            g_HWFS_Buffer[at++] = name[k];
        if (i > 0 && at < room)
            g_HWFS_Buffer[at++] = '/';
    }
    g_HWFS_Buffer[at] = 0;
    return g_HWFS_Buffer;
}

// ---- mounting ---------------------------------------------------------------

bool ReadStart(HWFS *fs)
{
    uint8_t *p = nullptr;
    if (HardwareMemory_ReadBlock(fs->memory, 0, &p) != 0)
        return Fail(HWFS_ErrGeneral, 0);
    fs->version = p[0];
    fs->magic = Get32(p + 1);
    if (fs->version != HWFS_Version)
        return Fail(HWFS_ErrVersion, 0);
    if (fs->magic != HWFS_Magic)
        return Fail(HWFS_ErrSanity, 0);
    return true;
}

void LoadTable(HWFS *fs)
{
    for (uint32_t b = HWFS_FirstTableBlock; b < HWFS_FirstTableBlock + HWFS_TableBlocks; b++) {
        uint8_t *p = nullptr;
        int first = (int)(b - HWFS_FirstTableBlock) * 3;
        if (HardwareMemory_ReadBlock(fs->memory, b, &p) == 0) {
            for (int k = 0; k < 3; k++)
                GetEntry(p + k * HWFS_EntrySize, &fs->table[first + k]);
        } else {
            // Its three entries are lost; they stay free and so does the block.
            WriteTableBlock(fs, b);
        }
    }
}

// Frees entries that cannot be used and makes the root again when it is
// lost; writes the table blocks that changed.
void RepairTable(HWFS *fs)
{
    bool dirty[HWFS_TableBlocks] = {};
    auto drop = [&](int i) {
        memset(&fs->table[i], 0, sizeof fs->table[i]);
        dirty[i / 3] = true;
    };
    for (int i = 0; i < HWFS_EntryCount; i++) {
        HWFS_Entry &e = fs->table[i];
        if (e.type == HWFS_TypeFree) {
            memset(&e, 0, sizeof e);  // in memory only: what a free entry held is of no use
            continue;
        }
        if (e.type > HWFS_TypeFile || e.parent >= HWFS_EntryCount)
            drop(i);
    }
    HWFS_Entry root;
    MakeRoot(&root);
    if (!SameEntry(root, fs->table[0])) {
        fs->table[0] = root;
        dirty[0] = true;
    }
    // An entry is kept when its parents lead to the root through directories.
    bool reached[HWFS_EntryCount] = {};
    reached[0] = true;
    for (bool more = true; more;) {
        more = false;
        for (int i = 1; i < HWFS_EntryCount; i++) {
            const HWFS_Entry &e = fs->table[i];
            if (reached[i] || e.type == HWFS_TypeFree || e.parent == i)
                continue;
            if (reached[e.parent] && fs->table[e.parent].type == HWFS_TypeDirectory) {
                reached[i] = true;
                more = true;
            }
        }
    }
    for (int i = 1; i < HWFS_EntryCount; i++) {
        if (!reached[i] && fs->table[i].type != HWFS_TypeFree)
            drop(i);
    }
    for (uint32_t k = 0; k < HWFS_TableBlocks; k++) {
        if (dirty[k])
            WriteTableBlock(fs, HWFS_FirstTableBlock + k);
    }
}

// Clears the used data blocks that no file's chain reaches: the blocks of
// entries that were lost, and blocks left behind by a write that failed
// half-way. A chain that loops, runs into another file's or goes on past
// what the file's size needs is cut there. Nothing is cleared when a block
// could not be read at all.
void SweepBlocks(HWFS *fs)
{
    uint32_t end = DataEnd(fs);
    if (end <= HWFS_FirstDataBlock)
        return;
    std::unique_ptr<uint8_t[]> marked(new (std::nothrow) uint8_t[end]());
    if (!marked)
        return;
    for (int i = 0; i < HWFS_EntryCount; i++) {
        HWFS_Entry &e = fs->table[i];
        if (e.type != HWFS_TypeFile || !IsDataBlock(fs, e.firstBlock))
            continue;
        if (marked[e.firstBlock]) {
            // Another file's blocks: as it stands, a write to either file
            // would change the other. This one starts again empty.
            e.firstBlock = 0;
            e.size = 0;
            WriteEntry(fs, i);
            continue;
        }
        // The blocks the size needs; an empty file keeps the one it was given.
        const uint64_t needed = std::max<uint64_t>(1, ((uint64_t)e.size + HWFS_DataSize - 1) / HWFS_DataSize);
        uint64_t count = 0;
        for (uint32_t block = e.firstBlock;;) {
            DataBlock d;
            int status = 0;
            if (ReadData(fs, block, &d, &status) != 0) {
                if (status == HardwareMemory_ErrRead)
                    return;
                break;  // a damaged block ends the file; reads report it
            }
            marked[block] = 1;
            count++;
            if (d.next == 0)
                break;
            // Past what the size covers (a write that failed half-way), a
            // loop, or a chain running into another file's: the chain ends
            // here, so the file reads as short as it really is.
            if (count >= needed || (IsDataBlock(fs, d.next) && marked[d.next])) {
                d.next = 0;
                WriteData(fs, block, d);
                break;
            }
            if (!IsDataBlock(fs, d.next))
                break;
            block = d.next;
        }
    }
    for (uint32_t b = HWFS_FirstDataBlock; b < end; b++) {
        if (marked[b])
            continue;
        const HardwareMemory_Header *h = HardwareMemory_ReadBlockHeader(fs->memory, b);
        if (h && (h->flags & HardwareMemory_FlagInUse))
            HardwareMemory_ClearBlock(fs->memory, b);
    }
}

}  // namespace

// ---- life cycle -------------------------------------------------------------

int HWFS_Initialize(HWFS *fs, HardwareMemory *memory)
{
    memset(fs, 0, sizeof *fs);
    CloseAll(fs);
    fs->memory = memory;
    if (!memory)
        return Fail(HWFS_ErrGeneral);
    if (!ReadStart(fs)) {
        int r = HWFS_Format(fs);
        return r == 0 ? 0 : -1;
    }
    LoadTable(fs);
    RepairTable(fs);
    SweepBlocks(fs);
    return 0;
}

int HWFS_InitializePtr(HardwareMemory *memory, HWFS **out)
{
    if (!out)
        return Fail(HWFS_ErrGeneral);
    *out = (HWFS *)WAllocator_Alloc(sizeof(HWFS));
    if (!*out)
        return Fail(HWFS_ErrNoMemory);
    if (HWFS_Initialize(*out, memory) != 0) {
        int code = errno;
        WAllocator_Free(*out);
        *out = nullptr;
        return Fail(code);
    }
    return 0;
}

void HWFS_Dispose(HWFS *fs)
{
    if (!fs)
        return;
    fs->memory = nullptr;
    CloseAll(fs);
}

void HWFS_DisposePtr(HWFS **holder)
{
    if (!holder || !*holder)
        return;
    HWFS_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

int HWFS_Format(HWFS *fs)
{
    HardwareMemory_Format(fs->memory);
    CloseAll(fs);
    fs->version = HWFS_Version;
    fs->magic = HWFS_Magic;
    uint8_t *p = HardwareMemory_GetWriteBuffer(fs->memory);
    p[0] = fs->version;
    Put32(p + 1, fs->magic);
    HardwareMemory_WriteBlock(fs->memory, 0);
    memset(fs->table, 0, sizeof fs->table);
    for (uint32_t b = HWFS_FirstTableBlock; b < HWFS_FirstTableBlock + HWFS_TableBlocks; b++) {
        if (!WriteTableBlock(fs, b))
            return Fail(HWFS_ErrWrite);
    }
    MakeRoot(&fs->table[0]);
    if (!WriteEntry(fs, 0))
        return Fail(HWFS_ErrWrite);
    return 0;
}

// ---- the table --------------------------------------------------------------

int HWFS_TableFindName(HWFS *fs, int parent, const char *name)
{
    if (!fs || !name)
        return -1;
    for (int i = 0; i < HWFS_EntryCount; i++) {
        const HWFS_Entry &e = fs->table[i];
        if (i != parent && e.type != HWFS_TypeFree && e.parent == parent &&
            strncmp(e.name, name, HWFS_NameLength + 1) == 0)
            return i;
    }
    return -1;
}

int HWFS_Make(HWFS *fs, int parent, const char *name, int isDirectory)
{
    if (!IsDirectory(fs, parent))
        return Fail(HWFS_ErrParent, -1);
    if (!name || !*name || strchr(name, '/'))
        return Fail(HWFS_ErrPath, -2);
    size_t length = strlen(name);
    if (length > HWFS_NameLength)
        return Fail(HWFS_ErrNameTooLong, -2);
    // Never the root's slot: a second entry 0 would be its own parent.
    for (int i = 1; i < HWFS_EntryCount; i++) {
        HWFS_Entry &e = fs->table[i];
        if (e.type != HWFS_TypeFree)
            continue;
        memset(&e, 0, sizeof e);
        e.type = isDirectory ? HWFS_TypeDirectory : HWFS_TypeFile;
        e.parent = (uint16_t)parent;
        SetName(&e, name, length);
        if (!WriteEntry(fs, i)) {
            memset(&e, 0, sizeof e);
            return Fail(HWFS_ErrWrite, -4);
        }
        return i;
    }
    return Fail(HWFS_ErrOutOfTable, -3);
}

int HWFS_TableFindPath(HWFS *fs, int start, const char *path, int create, int leafIsDirectory)
{
    (void)start;
    if (!fs || !path || !*path)
        return Fail(HWFS_ErrPath);
    // Every component is checked before anything is made.
    for (const char *p = path; *p;) {
        size_t n = strcspn(p, "/");
        if (n > HWFS_NameLength)
            return Fail(HWFS_ErrNameTooLong);
        p += n;
        while (*p == '/')
            p++;
    }
    int current = 0;
    char name[HWFS_NameLength + 1];
    for (const char *p = path; *p;) {
        while (*p == '/')
            p++;
        size_t n = strcspn(p, "/");
        if (n == 0)
            break;
        memcpy(name, p, n);
        name[n] = 0;
        bool slashFollows = p[n] == '/';
        p += n;
        int found = HWFS_TableFindName(fs, current, name);
        if (found < 0) {
            if (!create)
                return Fail(HWFS_ErrNoEntry);
            found = HWFS_Make(fs, current, name, slashFollows || leafIsDirectory);
            if (found < 0)
                return -1;
        }
        current = found;
    }
    return current;
}

// ---- files ------------------------------------------------------------------

int HWFS_Open(HWFS *fs, const char *path, const char *mode)
{
    if (!fs || !fs->memory)
        return Fail(HWFS_ErrGeneral);
    if (!mode)
        return Fail(HWFS_ErrMode);
    bool w = strchr(mode, 'w'), a = strchr(mode, 'a'), r = strchr(mode, 'r'), d = strchr(mode, 'd');
    if (!w && !a && !r && !d)
        return Fail(HWFS_ErrMode);
    bool writable = w || a;
    int entry = HWFS_TableFindPath(fs, 0, path, 0, 0);
    if (entry < 0 && writable && errno == HWFS_ErrNoEntry)
        entry = HWFS_TableFindPath(fs, 0, path, 1, d ? 1 : 0);
    if (entry < 0)
        return -1;
    if ((fs->table[entry].type == HWFS_TypeDirectory) != d)
        return Fail(HWFS_ErrOperation);

    int slot = -1;
    for (int i = HWFS_HandleCount - 1; i >= 0; i--) {
        const HWFS_Handle &h = fs->handles[i];
        if (h.entry < 0) {
            if (slot < 0)
                slot = i;
        } else if (h.entry == entry && h.writable && writable) {
            return Fail(HWFS_ErrAlreadyOpen);
        }
    }
    if (slot < 0)
        return Fail(HWFS_ErrTooMany);
    HWFS_Handle &h = fs->handles[slot];
    h.entry = (int16_t)entry;
    h.directory = d;
    h.writable = writable;
    h.offset = 0;

    HWFS_Entry &e = fs->table[entry];
    if (!d && w) {
        ClearChain(fs, e.firstBlock);
        e.firstBlock = 0;
        e.size = 0;
        uint32_t b = NewDataBlock(fs, 1);
        if (b != 0)
            e.firstBlock = (uint16_t)b;
        // Stored either way, so the table never names the cleared chain.
        bool stored = WriteEntry(fs, entry);
        if (b == 0 || !stored) {
            int code = b == 0 ? errno : HWFS_ErrWrite;
            FreeHandle(&h);
            return Fail(code);
        }
    }
    h.offset = a ? e.size : 0;
    return slot;
}

int HWFS_Close(HWFS *fs, int handle)
{
    if (!fs || handle < 0 || handle >= HWFS_HandleCount)
        return Fail(HWFS_ErrIndex);
    FreeHandle(&fs->handles[handle]);
    return 0;
}

int HWFS_Read(HWFS *fs, int handle, void *buffer, uint32_t count)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    if (!h)
        return -1;
    if (h->directory || h->writable || (!buffer && count > 0))
        return Fail(HWFS_ErrOperation);
    const HWFS_Entry &e = fs->table[h->entry];
    if (h->offset >= e.size)
        return Fail(HWFS_ErrEnd);
    uint32_t want = std::min(count, e.size - h->offset);
    if (want == 0)
        return 0;

    // Every step reads another block, and no chain is longer than the image.
    const uint32_t limit = DataEnd(fs);
    uint32_t steps = h->offset / HWFS_DataSize;
    if (steps >= limit)
        return Fail(HWFS_ErrBlockType);
    uint32_t block = e.firstBlock;
    DataBlock d;
    for (uint32_t i = 0; i < steps; i++) {
        int code = ReadData(fs, block, &d);
        if (code != 0)
            return Fail(code);
        if (d.next == 0)
            return Fail(HWFS_ErrBlockType);
        block = d.next;
    }
    uint8_t *to = (uint8_t *)buffer;
    uint32_t position = h->offset % HWFS_DataSize;
    uint32_t copied = 0;
    int code = 0;
    for (uint32_t visited = 0; copied < want; visited++) {
        if (visited >= limit) {
            code = HWFS_ErrBlockType;
            break;
        }
        code = ReadData(fs, block, &d);
        if (code != 0)
            break;
        uint32_t piece = std::min(want - copied, HWFS_DataSize - position);
        memcpy(to + copied, d.data + position, piece);
        copied += piece;
        position = 0;
        if (copied < want && d.next == 0) {
            code = HWFS_ErrBlockType;  // the chain ends before the size
            break;
        }
        block = d.next;
    }
    h->offset += copied;
    if (copied == 0)
        return Fail(code);
    if (code != 0)
        errno = code;
    return (int)copied;
}

int HWFS_Write(HWFS *fs, int handle, const void *bytes, uint32_t count)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    if (!h)
        return -1;
    if (h->directory || !h->writable || (!bytes && count > 0))
        return Fail(HWFS_ErrOperation);
    if (count == 0)
        return 0;
    HWFS_Entry &e = fs->table[h->entry];
    const uint32_t limit = DataEnd(fs);
    uint64_t end = (uint64_t)h->offset + count;
    if (end > UINT32_MAX || h->offset / HWFS_DataSize >= limit)
        return Fail(HWFS_ErrNoSpace);

    if (e.firstBlock == 0) {
        // A file made by an append has no block yet.
        uint32_t b = NewDataBlock(fs, 1);
        if (b == 0)
            return -1;
        e.firstBlock = (uint16_t)b;
        if (!WriteEntry(fs, h->entry)) {
            e.firstBlock = 0;
            HardwareMemory_ClearBlock(fs->memory, b);
            return Fail(HWFS_ErrWrite);
        }
    }

    // To the block that holds the offset, adding blocks where the chain ends.
    uint32_t block = e.firstBlock;
    DataBlock d;
    for (uint32_t i = 0; i < h->offset / HWFS_DataSize; i++) {
        int code = ReadData(fs, block, &d);
        if (code != 0)
            return Fail(code);
        if (d.next == 0) {
            uint32_t b = NewDataBlock(fs, block + 1);
            if (b == 0)
                return -1;
            d.next = (uint16_t)b;
            if (!WriteData(fs, block, d))
                return Fail(HWFS_ErrWrite);
        }
        block = d.next;
    }

    // The data, block by block; a new block is linked only once it is there.
    const uint8_t *from = (const uint8_t *)bytes;
    uint32_t position = h->offset % HWFS_DataSize;
    uint32_t written = 0;
    for (uint32_t visited = 0; written < count; visited++) {
        if (visited >= limit)
            return Fail(HWFS_ErrBlockType);
        int code = ReadData(fs, block, &d);
        if (code != 0)
            return Fail(code);
        uint32_t piece = std::min(count - written, HWFS_DataSize - position);
        if (d.next == 0 && count - written > piece) {
            uint32_t b = NewDataBlock(fs, block + 1);
            if (b == 0)
                return -1;
            d.next = (uint16_t)b;
        }
        memcpy(d.data + position, from + written, piece);
        if (!WriteData(fs, block, d))
            return Fail(HWFS_ErrWrite);
        written += piece;
        position = 0;
        block = d.next;
    }

    // Only now does the size cover the new bytes.
    if (end > e.size) {
        uint32_t old = e.size;
        e.size = (uint32_t)end;
        if (!WriteEntry(fs, h->entry)) {
            e.size = old;
            return Fail(HWFS_ErrWrite);
        }
    }
    h->offset = (uint32_t)end;
    return 0;
}

int HWFS_Fill(HWFS *fs, int handle, uint8_t byte, uint32_t count)
{
    uint8_t piece[HWFS_DataSize];
    memset(piece, byte, sizeof piece);
    while (count > 0) {
        uint32_t n = std::min<uint32_t>(count, HWFS_DataSize);
        if (HWFS_Write(fs, handle, piece, n) != 0)
            return -1;
        count -= n;
    }
    return 0;
}

int HWFS_Seek(HWFS *fs, int handle, uint32_t forward)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    if (!h)
        return -1;
    if (h->directory)
        return Fail(HWFS_ErrOperation);
    uint32_t size = fs->table[h->entry].size;
    if ((uint64_t)h->offset + forward <= size) {
        h->offset += forward;
        errno = HWFS_OK;
        return 0;
    }
    h->offset = size;
    return Fail(HWFS_ErrEnd);
}

int HWFS_Delete(HWFS *fs, int handle)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    if (!h)
        return -1;
    int entry = h->entry;
    if (entry == 0 || (!h->directory && !h->writable))
        return Fail(HWFS_ErrOperation);
    HWFS_Entry &e = fs->table[entry];
    if (!h->directory)
        ClearChain(fs, e.firstBlock);
    memset(&e, 0, sizeof e);
    // Every handle on it goes: a stale writable one would write into the
    // entry's next owner, or keep it from being opened.
    for (HWFS_Handle &other : fs->handles) {
        if (other.entry == entry)
            FreeHandle(&other);
    }
    if (!WriteEntry(fs, entry))
        return Fail(HWFS_ErrWrite);
    return 0;
}

int HWFS_MakeDir(HWFS *fs, const char *path)
{
    int entry = HWFS_TableFindPath(fs, 0, path, 1, 1);
    if (entry < 0)
        return -1;
    if (fs->table[entry].type != HWFS_TypeDirectory)
        return Fail(HWFS_ErrOperation);
    return 0;
}

// ---- queries ----------------------------------------------------------------

uint32_t HWFS_GetSize(HWFS *fs, int handle)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    return h ? fs->table[h->entry].size : 0;
}

uint32_t HWFS_GetOffset(HWFS *fs, int handle)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    return h ? h->offset : 0;
}

uint16_t HWFS_GetStartBlock(HWFS *fs, int handle)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    return h ? fs->table[h->entry].firstBlock : 0;
}

int HWFS_IsRoot(HWFS *fs, int handle)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    return h && h->entry == 0 ? 1 : 0;
}

const char *HWFS_GetName(HWFS *fs, int handle)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    strncpy(g_HWFS_Buffer, h ? fs->table[h->entry].name : "", sizeof g_HWFS_Buffer - 1);
    g_HWFS_Buffer[sizeof g_HWFS_Buffer - 1] = 0;
    return g_HWFS_Buffer;
}

const char *HWFS_GetPath(HWFS *fs, int handle)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    if (!h) {
        g_HWFS_Buffer[0] = 0;
        return g_HWFS_Buffer;
    }
    return PathOf(fs, h->entry);
}

const char *HWFS_GetParentPath(HWFS *fs, int handle)
{
    HWFS_Handle *h = OpenHandle(fs, handle);
    if (!h) {
        g_HWFS_Buffer[0] = 0;
        return g_HWFS_Buffer;
    }
    return PathOf(fs, h->entry == 0 ? 0 : fs->table[h->entry].parent);
}

const char *HWFS_ErrorText(int code)
{
    return code >= 0 && code < HWFS_ErrorCount ? HWFS_Error_String[code] : HWFS_Error_String[HWFS_ErrGeneral];
}
