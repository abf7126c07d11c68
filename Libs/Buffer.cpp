// Buffer: byte buffer with a write and a read cursor, the byte-order
// operations it is built on, and the bit accessors.
//
// Numbers are assembled from and split into bytes with shifts only, so the
// wire order is the same on the unit (big-endian MIPS) and on any test host.

#include "Libs/Buffer.h"

#include "Libs/MD5.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/stat.h>

// Bytes are kept in one block with a write cursor and a read cursor, and numbers are converted
// between host values and wire bytes. Throughout, writePtr equals memory plus written, and unread
// equals written minus the read offset, so a change to one of them must carry the others along.
// Number and block appends get space from MakeRoom, writes at an offset from Buffer_ValidateSize,
// and both end in Buffer_Expand, which moves the block. Pointers taken from the buffer before a
// growth are therefore invalid after it. The Memory and BitHelper functions work on plain memory
// and need no Buffer.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "FLOAT must be IEEE 754 single");
// Floating-point numbers travel as their raw bit patterns in 4 or 8 bytes, so both sizes and the
// format must hold at compile time.
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559, "DOUBLE must be IEEE 754 double");

namespace {

// Smallest growth of a buffer from Buffer_Allocate: a full one of 64 bytes that gets one more byte
// goes to 128.
constexpr uint32_t kDefaultGrowStep = 64;
// Files are read through a stack array of this size, so loading a large file needs no second heap
// block.
constexpr size_t kFilePiece = 255;

// Byte assembly, most significant first or last.
inline uint64_t LoadBE(const uint8_t *p, int width)
{
    // Earlier bytes are pushed up by 8 bits for every later one: the bytes 12 34 give 0x12, then
    // 0x1234.
    uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v = (v << 8) | p[i];
    return v;
}

// Walks from the last byte to the first, so the bytes 34 12 also give 0x1234.
inline uint64_t LoadLE(const uint8_t *p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Fills from the last place backwards and keeps just the low width bytes: 0x123456 with width 2 is
// stored as 34 56.
inline void StoreBE(uint64_t v, uint8_t *p, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        p[i] = (uint8_t)(v & 0xFFu);
        v >>= 8;
    }
}

inline void StoreLE(uint64_t v, uint8_t *p, int width)
{
    for (int i = 0; i < width; i++) {
        p[i] = (uint8_t)(v & 0xFFu);
        v >>= 8;
    }
}

// A buffer without memory has offset 0; the test avoids subtracting pointers that belong to no
// block.
inline uint32_t ReadOffset(const Buffer *b)
{
    return b->memory ? (uint32_t)(b->readPtr - b->memory) : 0;
}

// Room for k more bytes at the write cursor. An append grows by its own size
// (at least the step) even when part of it would have fitted, so that a run of
// small appends reallocates once per step rather than once per append.
// Returns 0; -1 no room and not growable; -2 growth failed.
int MakeRoom(Buffer *b, uint32_t k)
{
    // Written does not exceed capacity, so the subtraction cannot wrap, whereas written + k could.
    if (k <= b->capacity - b->written)
        return 0;
    if (!b->growable)
        return -1;
    // With capacity 100, 90 written and k = 20, the default step wins over k and the capacity
    // becomes 164.
    return Buffer_Expand(b, k) == 0 ? 0 : -2;
}

// Appends a fixed-width number straight at the write cursor.
int AddNumber(Buffer *b, uint64_t bits, int width)
{
    // Both failures of MakeRoom become -1 here, unlike Buffer_AddBuffer, which hands -1 and -2 on.
    if (!b || MakeRoom(b, (uint32_t)width) != 0)
        return -1;
    StoreBE(bits, b->writePtr, width);
    b->writePtr += width;
    b->written += (uint32_t)width;
    b->unread += (uint32_t)width;
    return 0;
}

// Overwrites a fixed-width number at an offset; the cursors stay.
int WriteNumber(Buffer *b, uint32_t offset, uint64_t bits, int width)
{
    if (!b || Buffer_ValidateSize(b, offset, (uint32_t)width) != 0)
        return -1;
    // The address is formed after the size check, because that check may have moved the memory.
    StoreBE(bits, b->memory + offset, width);
    return width;
}

// Consumes width bytes, or nothing when fewer are unread.
const uint8_t *TakeBytes(Buffer *b, uint32_t width)
{
    if (b->unread < width)
        return nullptr;
    // The result points into the buffer itself, so it has to be used before anything makes the
    // buffer grow.
    const uint8_t *p = b->readPtr;
    b->readPtr += width;
    b->unread -= width;
    return p;
}

// An unsigned integer of width bytes in the Buffer's read order.
int ReadInteger(Buffer *b, int width, uint64_t *bits)
{
    // On a shortage neither the cursor nor *bits changes, so the caller can retry once more data
    // has arrived.
    const uint8_t *p = TakeBytes(b, (uint32_t)width);
    if (!p)
        return 1;
    *bits = b->littleEndianReads ? LoadLE(p, width) : LoadBE(p, width);
    return 0;
}

// Copying the bytes is the defined way to see a float as an integer, where a pointer cast would
// break the aliasing rules; 1.0f gives 0x3F800000.
inline uint32_t FloatBits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

inline float BitsFloat(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// Same method for 8 bytes: 1.0 gives 0x3FF0000000000000.
inline uint64_t DoubleBits(double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    return u;
}

inline double BitsDouble(uint64_t u)
{
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

// Shared result of BitHelper_printfBits: the next call overwrites it, so two results cannot be
// used in one print statement, nor may two threads call it at once.
char s_bitsText[256];

}  // namespace

// ---- set-up and growth ---------------------------------------------------------

int Buffer_Allocate(Buffer *b, uint32_t size, uint8_t growable)
{
    if (!b)
        return -1;
    // The record is filled in even when the allocation fails: it is then an empty buffer of
    // capacity 0 that Buffer_Free accepts. Memory held from before is not released, so a buffer in
    // use must be freed first.
    uint8_t *memory = nullptr;
    int rc = 0;
    if (size > 0) {
        memory = (uint8_t *)WAllocator_Alloc(size);
        if (!memory) {
            rc = -1;
            size = 0;
        }
    }
    b->memory = memory;
    b->capacity = size;
    b->writePtr = memory;
    b->readPtr = memory;
    b->written = 0;
    b->unread = 0;
    // Set even for size 0, as Buffer_Expand refuses memory that is not owned; a growable buffer
    // may thus start empty and allocate at its first append.
    b->ownsMemory = 1;
    b->growable = growable ? 1 : 0;
    b->littleEndianReads = 0;
    b->growStep = kDefaultGrowStep;
    return rc;
}

int Buffer_Set(Buffer *b, void *memory, uint32_t size)
{
    if (!b || !memory)
        return -2;
    b->memory = (uint8_t *)memory;
    b->capacity = size;
    b->writePtr = b->memory;
    b->readPtr = b->memory;
    // Bytes already in the given memory do not count as data. To read them, the caller first
    // announces them with Buffer_ForwardWrite.
    b->written = 0;
    b->unread = 0;
    // Keeps Buffer_Free from releasing the caller's memory and Buffer_Expand from replacing it.
    b->ownsMemory = 0;
    b->growable = 0;
    b->littleEndianReads = 0;
    b->growStep = 0;
    return 0;
}

void Buffer_SetExandSize(Buffer *b, uint32_t step)
{
    // A step of 0 makes each growth exactly as large as requested.
    if (b)
        b->growStep = step;
}

void Buffer_Free(Buffer *b)
{
    if (!b)
        return;
    if (b->ownsMemory == 1)
        WAllocator_Free(b->memory);
    // Ownership, growth setting and step stay as they were, so a growable buffer can be filled
    // again after being freed.
    b->memory = nullptr;
    b->capacity = 0;
    b->writePtr = nullptr;
    b->readPtr = nullptr;
    b->written = 0;
    b->unread = 0;
}

void Buffer_Reset(Buffer *b)
{
    if (!b)
        return;
    // Memory and capacity are kept for reuse, and the old bytes stay in place until overwritten.
    b->writePtr = b->memory;
    b->readPtr = b->memory;
    b->written = 0;
    b->unread = 0;
}

void Buffer_ResetRead(Buffer *b)
{
    if (!b)
        return;
    // Rewinds to the first byte, so everything written can be read a second time.
    b->readPtr = b->memory;
    b->unread = b->written;
}

int Buffer_Expand(Buffer *b, uint32_t n)
{
    if (!b)
        return -1;
    // Ownership decides here, not the growable flag: a direct call also enlarges an owned buffer
    // that appends may not grow.
    if (b->ownsMemory != 1)
        return -2;
    // The argument is an amount to add, not a target size, and the step may raise it.
    uint32_t add = std::max(n, b->growStep);
    if (add == 0)
        return 0;
    // Refuses a new capacity that would wrap around 32 bits and come out smaller than the old one.
    if (add > UINT32_MAX - b->capacity)
        return -1;
    uint32_t capacity = b->capacity + add;
    // The new block is obtained before the old one is given up, so a failure leaves the buffer and
    // its data intact.
    uint8_t *fresh = (uint8_t *)WAllocator_Alloc(capacity);
    if (!fresh)
        return -1;
    // The whole old capacity is carried over, not just the written bytes:
    // bytes placed ahead of the write cursor (Buffer_Write* at an offset, or
    // filled before Buffer_ForwardWrite) must survive a later growth.
    if (b->memory && b->capacity > 0)
        memcpy(fresh, b->memory, b->capacity);
    // Has to be taken while readPtr still points into the old block.
    uint32_t readOffset = ReadOffset(b);
    WAllocator_Free(b->memory);
    b->memory = fresh;
    b->capacity = capacity;
    b->writePtr = fresh + b->written;
    b->readPtr = fresh + readOffset;
    return 0;
}

int Buffer_ExpandTo(Buffer *b, uint32_t size)
{
    if (!b)
        return -1;
    if (size <= b->capacity)
        return 0;
    // The step still applies, so the result may exceed the request: from 100 to 110 asks for 10
    // more and gets 164 with the default step.
    return Buffer_Expand(b, size - b->capacity);
}

int Buffer_ValidateSize(Buffer *b, uint32_t offset, uint32_t length)
{
    if (!b)
        return -1;
    // Added in 64 bits, since an offset of 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
    // seem to fit.
    uint64_t need = (uint64_t)offset + length;
    // The range is measured against the capacity, not the written count, so bytes may be placed
    // ahead of the write cursor; they become data once Buffer_ForwardWrite passes over them.
    if (need <= b->capacity)
        return 0;
    if (!b->growable || need > UINT32_MAX)
        return -1;
    return Buffer_Expand(b, (uint32_t)(need - b->capacity)) == 0 ? 0 : -1;
}

// ---- appending -------------------------------------------------------------------

int Buffer_AddUInt8(Buffer *b, uint8_t value)
{
    return AddNumber(b, value, 1);
}

int Buffer_AddUChar(Buffer *b, unsigned char value)
{
    return AddNumber(b, value, 1);
}

int Buffer_AddInt8(Buffer *b, int8_t value)
{
    // The cast through the unsigned type fixes the bit pattern: -1 is sent as FF.
    return AddNumber(b, (uint8_t)value, 1);
}

int Buffer_AddChar(Buffer *b, char value)
{
    return AddNumber(b, (uint8_t)value, 1);
}

int Buffer_AddBool(Buffer *b, uint8_t value)
{
    // Only the value 1 counts as true; 2 or 255 is stored as 0.
    return AddNumber(b, value == 1 ? 1 : 0, 1);
}

int Buffer_AddUInt16(Buffer *b, uint16_t value)
{
    return AddNumber(b, value, 2);
}

int Buffer_AddInt16(Buffer *b, int16_t value)
{
    // Two's complement, most significant byte first: -2 becomes FF FE.
    return AddNumber(b, (uint16_t)value, 2);
}

int Buffer_AddUInt32(Buffer *b, uint32_t value)
{
    return AddNumber(b, value, 4);
}

int Buffer_AddInt32(Buffer *b, int32_t value)
{
    return AddNumber(b, (uint32_t)value, 4);
}

int Buffer_AddUInt64(Buffer *b, uint64_t value)
{
    return AddNumber(b, value, 8);
}

int Buffer_AddInt64(Buffer *b, int64_t value)
{
    return AddNumber(b, (uint64_t)value, 8);
}

int Buffer_AddFloat(Buffer *b, float value)
{
    // Sent as its bit pattern, so 1.0f becomes 3F 80 00 00.
    return AddNumber(b, FloatBits(value), 4);
}

int Buffer_AddDouble(Buffer *b, double value)
{
    return AddNumber(b, DoubleBits(value), 8);
}

int Buffer_AddBuffer(Buffer *b, const void *bytes, uint32_t n)
{
    if (!b)
        return -1;
    // Tested before the pointer, so adding nothing succeeds even when no bytes are given.
    if (n == 0)
        return 0;
    if (!bytes)
        return -1;
    int rc = MakeRoom(b, n);
    if (rc != 0)
        return rc;
    // The source must lie outside this buffer: the areas may not overlap, and a growth just above
    // has already freed the old block.
    memcpy(b->writePtr, bytes, n);
    b->writePtr += n;
    b->written += n;
    b->unread += n;
    return 0;
}

int Buffer_AddString(Buffer *b, const char *text)
{
    if (!text)
        return -1;
    size_t length = strlen(text);
    // Leaves space for the terminator in the 32-bit count below.
    if (length >= UINT32_MAX)
        return -1;
    // The NUL is stored and counted, as Buffer_ReadString needs it to find the end: "AB" adds 3
    // bytes.
    return Buffer_AddBuffer(b, text, (uint32_t)length + 1);
}

int Buffer_AddBuffer_Debug(Buffer *b, const void *bytes, uint32_t n, const char *)
{
    // The last argument is ignored; the result is that of the plain call.
    return Buffer_AddBuffer(b, bytes, n);
}

int Buffer_AddString_Debug(Buffer *b, const char *text, const char *)
{
    return Buffer_AddString(b, text);
}

uint32_t Buffer_AddBufferFill(Buffer *b, const void *bytes, uint32_t n)
{
    if (!b || !bytes)
        return 0;
    // Takes what fits and does not grow even a growable buffer, so the caller must look at the
    // returned count to see whether something was left over.
    uint32_t count = std::min(n, b->capacity - b->written);
    if (count == 0)
        return 0;
    memcpy(b->writePtr, bytes, count);
    b->writePtr += count;
    b->written += count;
    b->unread += count;
    return count;
}

int Buffer_Addsprintf(Buffer *b, const char *format, ...)
{
    if (!b || !format)
        return -1;
    va_list args;
    va_list again;
    va_start(args, format);
    // The first formatting run uses up args, and a second run after a growth needs the arguments
    // from the start.
    va_copy(again, args);
    uint32_t room = b->capacity - b->written;
    // Tries the free space first. The return value is the full length of the text even when it was
    // cut, which tells how much to grow by. Arguments must not point into this buffer, as it is
    // written to and may move.
    int length = vsnprintf((char *)b->writePtr, room, format, args);
    va_end(args);
    int rc = 0;
    if (length < 0) {
        // The terminator needs a place too: with room for 10 bytes, a text of 9 characters fits
        // and one of 10 takes the growth path.
        rc = -1;
    } else if ((uint64_t)length + 1 > room) {
        if (!b->growable) {
            rc = -2;
        } else if (Buffer_Expand(b, (uint32_t)length + 1) != 0) {
            rc = -3;
        } else {
            // Growth changed both the capacity and writePtr, so the room is worked out again
            // before the second run.
            room = b->capacity - b->written;
            length = vsnprintf((char *)b->writePtr, room, format, again);
            if (length < 0 || (uint64_t)length + 1 > room)
                rc = -4;
        }
    }
    va_end(again);
    // On failure the cursors have not moved, so a cut text left in memory does not count as data.
    if (rc != 0)
        return rc;
    // The NUL stays in memory after the text but is not counted.
    b->writePtr += length;
    // As the terminator is uncounted, the next append overwrites it and successive calls form one
    // continuous text.
    b->written += (uint32_t)length;
    b->unread += (uint32_t)length;
    return length;
}

// ---- writing at an offset ---------------------------------------------------------

int Buffer_WriteUInt8(Buffer *b, uint32_t offset, uint8_t value)
{
    return WriteNumber(b, offset, value, 1);
}

int Buffer_WriteUChar(Buffer *b, uint32_t offset, unsigned char value)
{
    return WriteNumber(b, offset, value, 1);
}

int Buffer_WriteInt8(Buffer *b, uint32_t offset, int8_t value)
{
    return WriteNumber(b, offset, (uint8_t)value, 1);
}

int Buffer_WriteChar(Buffer *b, uint32_t offset, char value)
{
    return WriteNumber(b, offset, (uint8_t)value, 1);
}

int Buffer_WriteBool(Buffer *b, uint32_t offset, uint8_t value)
{
    // Same rule as Buffer_AddBool: any value but 1 is stored as 0.
    return WriteNumber(b, offset, value == 1 ? 1 : 0, 1);
}

int Buffer_WriteUInt16(Buffer *b, uint32_t offset, uint16_t value)
{
    return WriteNumber(b, offset, value, 2);
}

int Buffer_WriteInt16(Buffer *b, uint32_t offset, int16_t value)
{
    return WriteNumber(b, offset, (uint16_t)value, 2);
}

int Buffer_WriteUInt32(Buffer *b, uint32_t offset, uint32_t value)
{
    return WriteNumber(b, offset, value, 4);
}

int Buffer_WriteInt32(Buffer *b, uint32_t offset, int32_t value)
{
    return WriteNumber(b, offset, (uint32_t)value, 4);
}

int Buffer_WriteUInt64(Buffer *b, uint32_t offset, uint64_t value)
{
    return WriteNumber(b, offset, value, 8);
}

int Buffer_WriteInt64(Buffer *b, uint32_t offset, int64_t value)
{
    return WriteNumber(b, offset, (uint64_t)value, 8);
}

int Buffer_WriteFloat(Buffer *b, uint32_t offset, float value)
{
    return WriteNumber(b, offset, FloatBits(value), 4);
}

int Buffer_WriteDouble(Buffer *b, uint32_t offset, double value)
{
    return WriteNumber(b, offset, DoubleBits(value), 8);
}

int Buffer_WriteBuffer(Buffer *b, uint32_t offset, const void *bytes, uint32_t n)
{
    // The count is returned as an int with negative values for errors, which limits n to
    // INT32_MAX.
    if (!b || n > (uint32_t)INT32_MAX)
        return -1;
    if (n == 0)
        return 0;
    if (!bytes || Buffer_ValidateSize(b, offset, n) != 0)
        return -1;
    // The bytes may overlap the target inside this buffer, provided the range already fits; if the
    // check above had to grow, a source in the old block is gone.
    memmove(b->memory + offset, bytes, n);
    return (int)n;
}

int Buffer_WriteString(Buffer *b, uint32_t offset, const char *text)
{
    if (!text)
        return -1;
    size_t length = strlen(text);
    // With its NUL the text then takes at most INT32_MAX bytes, the limit of Buffer_WriteBuffer.
    if (length >= (size_t)INT32_MAX)
        return -1;
    return Buffer_WriteBuffer(b, offset, text, (uint32_t)length + 1);
}

// ---- reading -------------------------------------------------------------------------

int Buffer_ReadUInt8(Buffer *b, uint8_t *out)
{
    if (!b || !out)
        return 1;
    const uint8_t *p = TakeBytes(b, 1);
    if (!p)
        return 1;
    *out = *p;
    return 0;
}

int Buffer_ReadInt8(Buffer *b, int8_t *out)
{
    if (!b || !out)
        return 1;
    const uint8_t *p = TakeBytes(b, 1);
    if (!p)
        return 1;
    *out = (int8_t)*p;
    return 0;
}

int Buffer_ReadBool(Buffer *b, bool *out)
{
    if (!b || !out)
        return 1;
    const uint8_t *p = TakeBytes(b, 1);
    if (!p)
        return 1;
    *out = *p == 1;
    // Any byte but 1 reads as false, matching what Buffer_AddBool writes.
    return 0;
}

int Buffer_ReadUInt16(Buffer *b, uint16_t *out)
{
    uint64_t bits;
    // The pointers are tested before the read, so a bad call consumes nothing; on failure *out
    // keeps its value.
    if (!b || !out || ReadInteger(b, 2, &bits) != 0)
        return 1;
    *out = (uint16_t)bits;
    return 0;
}

int Buffer_ReadInt16(Buffer *b, int16_t *out)
{
    uint64_t bits;
    // The bits are narrowed to the unsigned type first and then reinterpreted, so FF FE gives -2
    // rather than 65534.
    if (!b || !out || ReadInteger(b, 2, &bits) != 0)
        return 1;
    *out = (int16_t)(uint16_t)bits;
    return 0;
}

int Buffer_ReadUInt32(Buffer *b, uint32_t *out)
{
    uint64_t bits;
    if (!b || !out || ReadInteger(b, 4, &bits) != 0)
        return 1;
    *out = (uint32_t)bits;
    return 0;
}

int Buffer_ReadInt32(Buffer *b, int32_t *out)
{
    uint64_t bits;
    if (!b || !out || ReadInteger(b, 4, &bits) != 0)
        return 1;
    *out = (int32_t)(uint32_t)bits;
    return 0;
}

int Buffer_ReadUInt64(Buffer *b, uint64_t *out)
{
    uint64_t bits;
    if (!b || !out || ReadInteger(b, 8, &bits) != 0)
        return 1;
    *out = bits;
    return 0;
}

int Buffer_ReadInt64(Buffer *b, int64_t *out)
{
    uint64_t bits;
    if (!b || !out || ReadInteger(b, 8, &bits) != 0)
        return 1;
    *out = (int64_t)bits;
    return 0;
}

int Buffer_ReadFloat(Buffer *b, float *out)
{
    uint64_t bits;
    // Goes through ReadInteger, so littleEndianReads applies to a float as it does to the
    // integers.
    if (!b || !out || ReadInteger(b, 4, &bits) != 0)
        return 1;
    *out = BitsFloat((uint32_t)bits);
    return 0;
}

int Buffer_ReadDouble(Buffer *b, double *out)
{
    if (!b || !out)
        return 1;
    // Takes the bytes directly and loads them most significant first, whatever littleEndianReads
    // says.
    const uint8_t *p = TakeBytes(b, 8);
    if (!p)
        return 1;
    *out = BitsDouble(LoadBE(p, 8));
    return 0;
}

uint32_t Buffer_ReadBuffer(Buffer *b, void *dest, uint32_t n)
{
    // The copying and the argument checks are left to the peek; its count is 0 for a missing
    // buffer, so the cursor lines below are not reached then.
    uint32_t count = Buffer_ReadBuffer_Peek(b, dest, n);
    if (count > 0) {
        b->readPtr += count;
        b->unread -= count;
    }
    return count;
}

uint32_t Buffer_ReadBuffer_Peek(Buffer *b, void *dest, uint32_t n)
{
    if (!b || !dest)
        return 0;
    // A short buffer gives fewer bytes instead of failing, unlike the number reads, which take all
    // or nothing.
    uint32_t count = std::min(n, b->unread);
    if (count > 0)
        memcpy(dest, b->readPtr, count);
    return count;
}

int Buffer_ReadString(Buffer *b, char **text)
{
    if (!b || !text) {
        if (text)
            *text = nullptr;
        return 1;
    }
    *text = nullptr;
    // The search stops at the end of the unread data, so an unterminated text cannot lead past it.
    const uint8_t *nul = b->unread ? (const uint8_t *)memchr(b->readPtr, 0, b->unread) : nullptr;
    if (!nul) {
        // Without a terminator the whole remainder is thrown away; a text that has arrived in part
        // cannot be completed by a later append.
        b->readPtr += b->unread;
        b->unread = 0;
        return 1;
    }
    // Includes the NUL: for "AB", NUL, "CD" it is 3, and the next read starts at C. The text
    // returned is not a copy and lasts only as long as these bytes stay in place.
    uint32_t taken = (uint32_t)(nul - b->readPtr) + 1;
    *text = (char *)b->readPtr;
    b->readPtr += taken;
    b->unread -= taken;
    return 0;
}

int Buffer_ReadStringBuffer(Buffer *b, char *dest, uint32_t size)
{
    if (!b || !dest)
        return 1;
    uint32_t copied = 0;
    // With size 3, "AB" and its NUL are read whole and return 0; "ABC" copies AB, returns 1 and
    // leaves C unread.
    while (b->unread > 0 && copied < size) {
        char c = (char)*b->readPtr;
        // The last place is kept for the terminator, which may as well be the
        // text's own NUL: a text that exactly fits is read whole.
        if (size - copied < 2 && c != 0)
            break;
        dest[copied++] = c;
        b->readPtr++;
        b->unread--;
        if (c == 0)
            return 0;
    }
    // The loop leaves a free place here whenever size is above 0, so a cut or unterminated text
    // still ends in a NUL.
    if (size > 0)
        dest[copied] = 0;
    return 1;
}

// ---- cursors and searching ---------------------------------------------------------

uint8_t *Buffer_GetReadPtr(Buffer *b)
{
    // Valid until the buffer grows or is freed; unread tells how many bytes may be read from it.
    return b ? b->readPtr : nullptr;
}

uint32_t Buffer_GetReadAddress(Buffer *b)
{
    return b ? ReadOffset(b) : 0;
}

uint32_t Buffer_GetWriteAddress(Buffer *b)
{
    return b ? b->written : 0;
}

int Buffer_SetReadPtr(Buffer *b, const uint8_t *address)
{
    if (!b)
        return -1;
    // Compared as integers: the address may lie outside the memory altogether.
    uintptr_t start = (uintptr_t)b->memory;
    uintptr_t at = (uintptr_t)address;
    if (at < start)
        return -1;
    // An address equal to the end of the data is accepted and leaves nothing unread.
    if (at - start > b->written)
        return -2;
    uint32_t offset = (uint32_t)(at - start);
    b->readPtr = b->memory + offset;
    b->unread = b->written - offset;
    return 0;
}

int Buffer_SetReadAddress(Buffer *b, uint32_t offset)
{
    if (!b)
        return -1;
    // Checked against the data, not the capacity, so the read cursor cannot enter bytes that were
    // not written.
    if (offset > b->written)
        return -2;
    b->readPtr = b->memory + offset;
    b->unread = b->written - offset;
    return 0;
}

int Buffer_ForwardRead(Buffer *b, uint32_t n)
{
    // Skips all n bytes or none.
    if (!b || b->unread < n)
        return 1;
    b->readPtr += n;
    b->unread -= n;
    return 0;
}

int Buffer_ReverseRead(Buffer *b, uint32_t n)
{
    if (!b)
        return 0;
    // Going back stops at the start instead of failing: from offset 3, a step of 5 moves back 3.
    n = std::min(n, ReadOffset(b));
    b->readPtr -= n;
    b->unread += n;
    return 0;
}

int Buffer_ForwardWrite(Buffer *b, uint32_t n)
{
    // Counts bytes that are already in memory, such as those filled in directly through writePtr.
    // It does not grow the buffer, so the space must exist beforehand.
    if (!b || n > b->capacity - b->written)
        return -1;
    b->writePtr += n;
    b->written += n;
    b->unread += n;
    return 0;
}

int Buffer_ReverseWrite(Buffer *b, uint32_t n)
{
    if (!b || n > b->written)
        return -1;
    b->writePtr -= n;
    b->written -= n;
    // Dropping bytes that were already read must not leave the read cursor
    // past the end of the data.
    if (ReadOffset(b) > b->written)
        b->readPtr = b->writePtr;
    // Computed afresh since either cursor may have moved: with 10 written and 8 read, dropping 5
    // puts both cursors at 5 and leaves 0 unread.
    b->unread = b->written - ReadOffset(b);
    return 0;
}

int Buffer_PushDataForward(Buffer *b, uint32_t n)
{
    if (!b)
        return -1;
    if (n == 0)
        return 0;
    int rc = MakeRoom(b, n);
    if (rc != 0)
        return rc;
    // Opens a gap of n zero bytes at the front, for instance for a header to be filled in with the
    // Buffer_Write functions. The areas overlap, hence memmove.
    if (b->written > 0)
        memmove(b->memory + n, b->memory, b->written);
    memset(b->memory, 0, n);
    b->writePtr += n;
    b->written += n;
    // The read cursor keeps its offset, so a buffer not read yet delivers the new zeroes first: 4
    // bytes of data and n = 2 give 6 unread.
    b->unread += n;
    return 0;
}

uint8_t *Buffer_FindString(Buffer *b, const char *text)
{
    // An empty text is treated as not found, although a search would match it at once.
    if (!b || !text || !*text || b->unread == 0)
        return nullptr;
    size_t length = strlen(text);
    if (length > b->unread)
        return nullptr;
    uint8_t *end = b->readPtr + b->unread;
    // Compares raw bytes, so NULs in the data do not stop the search; a result equal to end means
    // no match, and the cursor then stays put.
    uint8_t *found = std::search(b->readPtr, end, (const uint8_t *)text, (const uint8_t *)text + length);
    if (found == end)
        return nullptr;
    // Must come before readPtr is moved, as the skipped distance is measured from its old place.
    b->unread -= (uint32_t)(found - b->readPtr);
    b->readPtr = found;
    return found;
}

int Buffer_EndsWith(Buffer *b, const void *bytes, uint32_t n)
{
    if (n == 0)
        return 1;
    // Looks at everything written, including bytes already read.
    if (!b || !bytes || b->written < n)
        return 0;
    return memcmp(b->writePtr - n, bytes, n) == 0 ? 1 : 0;
}

void Buffer_GetHash(Buffer *b, uint8_t digest[16])
{
    if (!digest)
        return;
    MD5_Context ctx;
    MD5_Init(&ctx);
    // Hashes all written bytes wherever the read cursor stands; an empty or missing buffer yields
    // the MD5 of no data.
    if (b && b->written > 0)
        MD5_Update(&ctx, b->memory, b->written);
    MD5_Final(digest, &ctx);
}

// ---- files --------------------------------------------------------------------------------

int Buffer_ReadFromFile(Buffer *b, const char *path)
{
    if (!b || !path)
        return -1;
    // Read-only: reading a file needs no write access, and read-only files
    // must load as well as any other.
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    struct stat st;
    // Asks about the open file rather than the path, so the answer concerns the very file that
    // will be read; directories and devices are refused.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return -1;
    }
    int rc = 0;
    off_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0)
        size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0)
        rc = -3;
    uint64_t remaining = size > 0 ? (uint64_t)size : 0;
    uint8_t piece[kFilePiece];
    // Appends to what the buffer already holds and stops at the size measured above. A file that
    // has shrunk since then ends in -3, and the pieces added before a failure stay in the buffer.
    while (rc == 0 && remaining > 0) {
        size_t want = (size_t)std::min<uint64_t>(remaining, kFilePiece);
        size_t got = fread(piece, 1, want, f);
        if (got == 0 || Buffer_AddBuffer(b, piece, (uint32_t)got) != 0)
            rc = -3;
        else
            remaining -= got;
    }
    if (fclose(f) != 0)
        return -2;
    return rc;
}

int Buffer_WriteToFile(Buffer *b, const char *path)
{
    if (!b || !path)
        return -1;
    // Truncates an existing file at once, so a later failure leaves it empty or incomplete.
    FILE *f = fopen(path, "wb");
    if (!f)
        return -1;
    int rc = 0;
    // Starts at the beginning of the memory, so bytes already read are written as well; the read
    // cursor does not move.
    const uint8_t *p = b->memory;
    uint32_t left = b->written;
    while (left > 0) {
        size_t put = fwrite(p, 1, left, f);
        if (put == 0) {
            rc = -2;
            break;
        }
        p += put;
        left -= (uint32_t)put;
    }
    // Buffered bytes may reach the file only on closing, so a failure here counts as a failed
    // write.
    if (fclose(f) != 0)
        rc = -2;
    return rc;
}

// ---- debugging -------------------------------------------------------------------------------

void Buffer_Print(Buffer *b)
{
    if (b && b->memory)
        hex_printf(b->memory, b->written);
}

// ---- byte order --------------------------------------------------------------------------------

int Memory_ParseUInt8(const void *src, uint8_t *value)
{
    if (!src || !value)
        return 0;
    *value = *(const uint8_t *)src;
    return 1;
}

int Memory_ParseInt8(const void *src, int8_t *value)
{
    if (!src || !value)
        return 0;
    *value = (int8_t) * (const uint8_t *)src;
    return 1;
}

int Memory_UInt8ToBuffer(const uint8_t *value, void *dest)
{
    if (!value || !dest)
        return 0;
    *(uint8_t *)dest = *value;
    return 1;
}

int Memory_Int8ToBuffer(const int8_t *value, void *dest)
{
    if (!value || !dest)
        return 0;
    *(uint8_t *)dest = (uint8_t)*value;
    return 1;
}

// Load is pasted in front of the call, which is why a use can pass a cast such as
// (uint16_t)LoadBE. The source must hold Width bytes but needs no alignment, as it is read byte by
// byte.
#define VESK_MEMORY_PARSE(Name, Type, Width, Load)                 \
    int Name(const void *src, Type *value)                        \
    {                                                             \
        if (!src || !value)                                       \
            return 0;                                             \
        *value = (Type)Load((const uint8_t *)src, Width);         \
        return Width;                                             \
    }

// Returns the number of bytes stored, so a caller can advance by it; 0 means a missing pointer.
// For the 24-bit uses the top byte is dropped: 0x01234567 is stored as 23 45 67.
#define VESK_MEMORY_PUT(Name, Type, UType, Width, Store)          \
    int Name(const Type *value, void *dest)                       \
    {                                                             \
        if (!value || !dest)                                      \
            return 0;                                             \
        Store((UType)*value, (uint8_t *)dest, Width);             \
        return Width;                                             \
    }

// Signed results go through the unsigned type of the same width, so that the
// conversion is the two's-complement one.
VESK_MEMORY_PARSE(Memory_ParseUInt16, uint16_t, 2, LoadBE)
VESK_MEMORY_PARSE(Memory_ParseInt16, int16_t, 2, (uint16_t)LoadBE)
VESK_MEMORY_PUT(Memory_UInt16ToBuffer, uint16_t, uint16_t, 2, StoreBE)
VESK_MEMORY_PUT(Memory_Int16ToBuffer, int16_t, uint16_t, 2, StoreBE)
VESK_MEMORY_PARSE(Memory_ParseUInt16LE, uint16_t, 2, LoadLE)
VESK_MEMORY_PARSE(Memory_ParseInt16LE, int16_t, 2, (uint16_t)LoadLE)
VESK_MEMORY_PUT(Memory_UInt16ToBufferLE, uint16_t, uint16_t, 2, StoreLE)
VESK_MEMORY_PUT(Memory_Int16ToBufferLE, int16_t, uint16_t, 2, StoreLE)

VESK_MEMORY_PUT(Memory_UInt24ToBuffer, uint32_t, uint32_t, 3, StoreBE)
VESK_MEMORY_PUT(Memory_UInt24ToBufferLE, uint32_t, uint32_t, 3, StoreLE)

VESK_MEMORY_PARSE(Memory_ParseUInt32, uint32_t, 4, LoadBE)
VESK_MEMORY_PARSE(Memory_ParseInt32, int32_t, 4, (uint32_t)LoadBE)
VESK_MEMORY_PUT(Memory_UInt32ToBuffer, uint32_t, uint32_t, 4, StoreBE)
VESK_MEMORY_PUT(Memory_Int32ToBuffer, int32_t, uint32_t, 4, StoreBE)
VESK_MEMORY_PARSE(Memory_ParseUInt32LE, uint32_t, 4, LoadLE)
VESK_MEMORY_PARSE(Memory_ParseInt32LE, int32_t, 4, (uint32_t)LoadLE)
VESK_MEMORY_PUT(Memory_UInt32ToBufferLE, uint32_t, uint32_t, 4, StoreLE)
VESK_MEMORY_PUT(Memory_Int32ToBufferLE, int32_t, uint32_t, 4, StoreLE)

VESK_MEMORY_PARSE(Memory_ParseUInt64, uint64_t, 8, LoadBE)
VESK_MEMORY_PARSE(Memory_ParseInt64, int64_t, 8, LoadBE)
VESK_MEMORY_PUT(Memory_UInt64ToBuffer, uint64_t, uint64_t, 8, StoreBE)
VESK_MEMORY_PUT(Memory_Int64ToBuffer, int64_t, uint64_t, 8, StoreBE)
VESK_MEMORY_PARSE(Memory_ParseUInt64LE, uint64_t, 8, LoadLE)
VESK_MEMORY_PARSE(Memory_ParseInt64LE, int64_t, 8, LoadLE)
VESK_MEMORY_PUT(Memory_UInt64ToBufferLE, uint64_t, uint64_t, 8, StoreLE)
VESK_MEMORY_PUT(Memory_Int64ToBufferLE, int64_t, uint64_t, 8, StoreLE)

#undef VESK_MEMORY_PARSE
#undef VESK_MEMORY_PUT

int Memory_ParseFloat32(const void *src, float *value)
{
    if (!src || !value)
        return 0;
    *value = BitsFloat((uint32_t)LoadBE((const uint8_t *)src, 4));
    return 4;
}

int Memory_Float32ToBuffer(const float *value, void *dest)
{
    if (!value || !dest)
        return 0;
    StoreBE(FloatBits(*value), (uint8_t *)dest, 4);
    return 4;
}

int Memory_ParseRealFloat32LE(const void *src, float *value)
{
    if (!src || !value)
        return 0;
    *value = BitsFloat((uint32_t)LoadLE((const uint8_t *)src, 4));
    return 4;
}

int Memory_ParseDouble64(const void *src, double *value)
{
    if (!src || !value)
        return 0;
    *value = BitsDouble(LoadBE((const uint8_t *)src, 8));
    return 8;
}

int Memory_Double64ToBuffer(const double *value, void *dest)
{
    if (!value || !dest)
        return 0;
    StoreBE(DoubleBits(*value), (uint8_t *)dest, 8);
    return 8;
}

// ---- plain bytes -----------------------------------------------------------------------------------

uint32_t Memory_SetZero(void *dest, uint32_t n)
{
    return Memory_Set(dest, 0, n);
}

uint32_t Memory_Set(void *dest, uint8_t byte, uint32_t n)
{
    if (!dest || n == 0)
        return 0;
    memset(dest, byte, n);
    return n;
}

uint32_t Memory_Copy(void *dest, const void *src, uint32_t n)
{
    if (!dest || !src || n == 0)
        return 0;
    // Source and destination may overlap.
    memmove(dest, src, n);
    return n;
}

uint32_t Memory_CopyS(void *dest, uint32_t destOffset, const void *src, uint32_t srcOffset, uint32_t n)
{
    if (!dest || !src || n == 0)
        return 0;
    // Offsets are in bytes and are not checked against any size; both ranges must lie within the
    // caller's memory.
    memmove((uint8_t *)dest + destOffset, (const uint8_t *)src + srcOffset, n);
    return n;
}

int Memory_Find(const void *bytes, uint8_t value, uint32_t length)
{
    if (!bytes || length == 0)
        return -1;
    const void *hit = memchr(bytes, value, length);
    if (!hit)
        return -1;
    size_t index = (size_t)((const uint8_t *)hit - (const uint8_t *)bytes);
    // A hit beyond what an int can hold is reported as -1, just like no hit.
    return index <= (size_t)INT_MAX ? (int)index : -1;
}

// ---- bits ----------------------------------------------------------------------------------------------

int BitHelper_GetBit(uint32_t value, uint8_t bit)
{
    // Bit 0 is the least significant: 0x05 has bits 0 and 2 set. Shifting by 32 or more is
    // undefined, so such a bit reads as 0.
    return bit < 32 ? (int)((value >> bit) & 1u) : 0;
}

void BitHelper_SetBit(uint8_t *byte, uint8_t bit, uint8_t flag)
{
    if (!byte || bit >= 8)
        return;
    // Only a flag of 1 sets the bit; every other value clears it.
    if (flag == 1)
        *byte = (uint8_t)(*byte | (1u << bit));
    else
        *byte = (uint8_t)(*byte & ~(1u << bit));
}

int BitHelper_GetBit16(uint16_t value, uint8_t bit)
{
    return bit < 16 ? (int)((value >> bit) & 1u) : 0;
}

void BitHelper_SetBit16(uint16_t *value, uint8_t bit, uint8_t flag)
{
    if (!value || bit >= 16)
        return;
    if (flag == 1)
        *value = (uint16_t)(*value | (1u << bit));
    else
        *value = (uint16_t)(*value & ~(1u << bit));
}

int isLittleEndian(void)
{
    // Settled at compile time for the target; the shift-based loads and stores above do not depend
    // on it.
    return std::endian::native == std::endian::little ? 1 : 0;
}

const char *BitHelper_printfBits(const void *bytes, uint32_t count)
{
    // One place is kept for the terminator, so 255 bits fit: 31 whole bytes and 7 bits of the
    // next. Longer input is cut there.
    constexpr size_t kMaxBits = sizeof s_bitsText - 1;
    size_t used = 0;
    const uint8_t *p = (const uint8_t *)bytes;
    // Each byte is written lowest bit first, the reverse of the usual notation: 0x01 appears as
    // 10000000. Missing bytes give an empty text.
    for (uint32_t i = 0; p && i < count && used < kMaxBits; i++)
        for (int bit = 0; bit < 8 && used < kMaxBits; bit++)
            s_bitsText[used++] = ((p[i] >> bit) & 1u) ? '1' : '0';
    s_bitsText[used] = 0;
    return s_bitsText;
}
