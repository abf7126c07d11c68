// Buffer: the byte buffer of every byte-level exchange (protocol frames and
// bodies, key records, microcontroller messages, firmware files, HTTP).
//
// A Buffer appends at a write cursor and consumes at a read cursor. It either
// owns its memory (from WAllocator, optionally growing on demand) or wraps
// memory that its caller owns and never grows. Numbers go in and out
// big-endian, FLOAT and DOUBLE as big-endian IEEE 754.
//
// Beside it sit the Memory_* operations, which put and take one number at a
// byte address in either byte order (the Buffer, the file operations and the
// codecs build on them), and the BitHelper_* bit accessors. Everything here is
// single-threaded, allocates only through WAllocator and blocks only in the
// two file operations.
#pragma once

#include <cstddef>
#include <cstdint>

// The record is owned by its user (usually embedded in a larger record); the
// memory belongs to the Buffer only when ownsMemory is 1. A zero-filled record
// is a valid empty Buffer with no memory that refuses every append.
// Invariant: memory <= readPtr <= writePtr <= memory + capacity.
struct Buffer {
    uint8_t *memory;             // first byte of the memory, or none
    uint32_t capacity;           // bytes of memory
    uint8_t *writePtr;           // next byte to write: memory + written
    uint8_t *readPtr;            // next byte to read
    uint32_t written;            // bytes written since the last reset
    uint32_t unread;             // memory + written - readPtr
    uint8_t ownsMemory;          // 1: allocated here, freed and replaced by growth
    uint8_t growable;            // non-zero: appends may grow the memory
    uint32_t littleEndianReads;  // non-zero: 16/32/64-bit integer and FLOAT reads take little-endian order
    uint32_t growStep;           // least number of bytes added by one growth
};

// ---- set-up and growth ---------------------------------------------------------

// Allocates size bytes of owned memory (none for 0 bytes), empty, growth step
// 64, growable when growable is non-zero, little-endian reads off. Owned
// memory the record held before is not freed: call Buffer_Free first.
// Returns 0; -1 out of memory (the Buffer then has no memory, capacity 0).
[[nodiscard]] int Buffer_Allocate(Buffer *b, uint32_t size, uint8_t growable);

// Wraps size bytes of the caller's memory: not owned, never grows, step 0,
// little-endian reads off, empty. The memory stays the caller's; owned
// memory the record held before is not freed.
// Returns 0; -2 when no memory is given (nothing changed).
int Buffer_Set(Buffer *b, void *memory, uint32_t size);

// Sets the least number of bytes one growth adds.
void Buffer_SetExandSize(Buffer *b, uint32_t step);

// Frees owned memory and leaves the Buffer with no memory, capacity 0 and
// nothing written. Safe to call twice. A growable owned Buffer grows from
// nothing on its next append; wrapped memory is only let go.
void Buffer_Free(Buffer *b);

// Empties the Buffer: both cursors at the start, written and unread 0.
void Buffer_Reset(Buffer *b);

// Moves the read cursor back to the start: every written byte is unread again.
void Buffer_ResetRead(Buffer *b);

// Grows owned memory by max(n, growth step) bytes, keeping its bytes and both
// cursors' offsets. Returns 0 (also when there is nothing to add); -1 out of
// memory or the capacity would pass 4 GiB (nothing changed); -2 the memory is
// not owned.
[[nodiscard]] int Buffer_Expand(Buffer *b, uint32_t n);

// Grows to at least size bytes by the missing count.
// Returns 0 when already large enough, else the result of Buffer_Expand.
[[nodiscard]] int Buffer_ExpandTo(Buffer *b, uint32_t size);

// Makes sure offset + length bytes fit the capacity, growing a growable
// Buffer by the missing count. Returns 0; -1 when they do not fit and the
// Buffer cannot grow or growth failed.
[[nodiscard]] int Buffer_ValidateSize(Buffer *b, uint32_t offset, uint32_t length);

// ---- appending at the write cursor -----------------------------------------------
// An append that does not fit grows a growable Buffer by its own size (at
// least the growth step); any other Buffer refuses it and keeps its content,
// cursors and counts. Appended bytes count as written and unread.
// Each returns 0; -1 no room or growth failed (also when b is none).

int Buffer_AddUInt8(Buffer *b, uint8_t value);
int Buffer_AddUChar(Buffer *b, unsigned char value);
int Buffer_AddInt8(Buffer *b, int8_t value);
int Buffer_AddChar(Buffer *b, char value);
// Appends 1 when value is 1, else 0.
int Buffer_AddBool(Buffer *b, uint8_t value);
int Buffer_AddUInt16(Buffer *b, uint16_t value);
int Buffer_AddInt16(Buffer *b, int16_t value);
int Buffer_AddUInt32(Buffer *b, uint32_t value);
int Buffer_AddInt32(Buffer *b, int32_t value);
int Buffer_AddUInt64(Buffer *b, uint64_t value);
int Buffer_AddInt64(Buffer *b, int64_t value);
int Buffer_AddFloat(Buffer *b, float value);
int Buffer_AddDouble(Buffer *b, double value);

// Appends n bytes copied from bytes.
// Returns 0 (also for n = 0); -1 no room and not growable, or b or bytes is
// none with n > 0; -2 growth failed.
int Buffer_AddBuffer(Buffer *b, const void *bytes, uint32_t n);

// Appends a text and its NUL. Results as Buffer_AddBuffer (-1 for no text).
int Buffer_AddString(Buffer *b, const char *text);

// The same as Buffer_AddBuffer and Buffer_AddString; tag names the caller for
// debugging and has no effect.
int Buffer_AddBuffer_Debug(Buffer *b, const void *bytes, uint32_t n, const char *tag);
int Buffer_AddString_Debug(Buffer *b, const char *text, const char *tag);

// Appends the first min(n, capacity - written) bytes, never growing.
// Returns the count appended (0 when b or bytes is none).
uint32_t Buffer_AddBufferFill(Buffer *b, const void *bytes, uint32_t n);

// Appends printf-formatted text. A NUL is stored after the text but not
// counted, so the whole content can be read as one text.
// Returns the characters appended; -1 format error (or no b or format);
// -2 no room and not growable (nothing counted); -3 growth failed;
// -4 format error on the second attempt.
int Buffer_Addsprintf(Buffer *b, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Buffer_AddComValue and Buffer_AddComID are appended by the ComValue and
// ComID modules.

// ---- writing at an offset from the start of the memory --------------------------
// These overwrite bytes without moving either cursor or changing the counts.
// When offset + width exceeds the capacity a growable Buffer grows
// (Buffer_ValidateSize); any other refuses with -1 and changes nothing.
// Each returns the width written, or -1.

int Buffer_WriteUInt8(Buffer *b, uint32_t offset, uint8_t value);
int Buffer_WriteUChar(Buffer *b, uint32_t offset, unsigned char value);
int Buffer_WriteInt8(Buffer *b, uint32_t offset, int8_t value);
int Buffer_WriteChar(Buffer *b, uint32_t offset, char value);
// Writes 1 when value is 1, else 0.
int Buffer_WriteBool(Buffer *b, uint32_t offset, uint8_t value);
int Buffer_WriteUInt16(Buffer *b, uint32_t offset, uint16_t value);
int Buffer_WriteInt16(Buffer *b, uint32_t offset, int16_t value);
int Buffer_WriteUInt32(Buffer *b, uint32_t offset, uint32_t value);
int Buffer_WriteInt32(Buffer *b, uint32_t offset, int32_t value);
int Buffer_WriteUInt64(Buffer *b, uint32_t offset, uint64_t value);
int Buffer_WriteInt64(Buffer *b, uint32_t offset, int64_t value);
int Buffer_WriteFloat(Buffer *b, uint32_t offset, float value);
int Buffer_WriteDouble(Buffer *b, uint32_t offset, double value);
// Writes n bytes: n, or -1 (also for no bytes with n > 0, or n above INT32_MAX).
int Buffer_WriteBuffer(Buffer *b, uint32_t offset, const void *bytes, uint32_t n);
// Writes a text and its NUL: its length + 1, or -1.
int Buffer_WriteString(Buffer *b, uint32_t offset, const char *text);

// ---- reading at the read cursor ------------------------------------------------------
// A fixed-width read consumes nothing when fewer bytes are unread than its
// width. Each returns 0, or 1 when too few bytes are unread (also when b or
// out is none; *out is then unchanged). With littleEndianReads set, the 16-,
// 32- and 64-bit integer reads and Buffer_ReadFloat take little-endian order.

[[nodiscard]] int Buffer_ReadUInt8(Buffer *b, uint8_t *out);
[[nodiscard]] int Buffer_ReadInt8(Buffer *b, int8_t *out);
// True only when the byte is 1.
[[nodiscard]] int Buffer_ReadBool(Buffer *b, bool *out);
[[nodiscard]] int Buffer_ReadUInt16(Buffer *b, uint16_t *out);
[[nodiscard]] int Buffer_ReadInt16(Buffer *b, int16_t *out);
[[nodiscard]] int Buffer_ReadUInt32(Buffer *b, uint32_t *out);
[[nodiscard]] int Buffer_ReadInt32(Buffer *b, int32_t *out);
[[nodiscard]] int Buffer_ReadUInt64(Buffer *b, uint64_t *out);
[[nodiscard]] int Buffer_ReadInt64(Buffer *b, int64_t *out);
[[nodiscard]] int Buffer_ReadFloat(Buffer *b, float *out);
// Always big-endian, whatever littleEndianReads says.
[[nodiscard]] int Buffer_ReadDouble(Buffer *b, double *out);

// Copies up to n unread bytes into dest and consumes them.
// Returns the count copied, min(n, unread) (0 when b or dest is none).
uint32_t Buffer_ReadBuffer(Buffer *b, void *dest, uint32_t n);

// As Buffer_ReadBuffer without consuming anything.
uint32_t Buffer_ReadBuffer_Peek(Buffer *b, void *dest, uint32_t n);

// Takes a NUL-terminated text in place. *text points into the Buffer's memory
// and stays valid until the Buffer is changed, grown or freed.
// Returns 0 with *text set and the text and its NUL consumed; 1 with *text
// none when no NUL is among the unread bytes (all of them are then consumed)
// or when b or text is none (nothing consumed).
[[nodiscard]] int Buffer_ReadString(Buffer *b, char **text);

// Copies a NUL-terminated text into dest (size bytes), stopping after the
// NUL. Returns 0 when the whole text and its NUL were copied; 1 when the text
// was cut or the data ended before a NUL: dest is then terminated (when size
// is at least 1) and the rest of the text stays unread.
[[nodiscard]] int Buffer_ReadStringBuffer(Buffer *b, char *dest, uint32_t size);

// Buffer_ReadComValue, Buffer_LoadFromBuffer and Buffer_ReadComID are
// appended by the ComValue and ComID modules.

// ---- cursors and searching -----------------------------------------------------------

// The read cursor.
uint8_t *Buffer_GetReadPtr(Buffer *b);
// The read cursor's offset from the start.
uint32_t Buffer_GetReadAddress(Buffer *b);
// The write cursor's offset from the start, i.e. the written count.
uint32_t Buffer_GetWriteAddress(Buffer *b);

// Moves the read cursor to an address within the written bytes; unread
// becomes the bytes from there to the write cursor.
// Returns 0; -1 before the start; -2 beyond the written bytes (nothing changed).
int Buffer_SetReadPtr(Buffer *b, const uint8_t *address);

// Moves the read cursor to start + offset; unread becomes written - offset.
// Returns 0; -2 when offset exceeds the written count (nothing changed).
int Buffer_SetReadAddress(Buffer *b, uint32_t offset);

// Skips n unread bytes. Returns 0, or 1 when fewer are unread (nothing skipped).
int Buffer_ForwardRead(Buffer *b, uint32_t n);

// Moves the read cursor back n bytes, at most to the start, making them
// unread again. Returns 0.
int Buffer_ReverseRead(Buffer *b, uint32_t n);

// Counts n more bytes as written and unread after the caller filled them at
// the write cursor. Returns 0, or -1 when written + n would exceed the capacity.
int Buffer_ForwardWrite(Buffer *b, uint32_t n);

// Drops the last n written bytes, typically a NUL appended after data that is
// still unread. A read cursor past the new end is pulled back to it.
// Returns 0, or -1 when fewer than n bytes are written (nothing changed).
int Buffer_ReverseWrite(Buffer *b, uint32_t n);

// Makes room for n bytes in front: shifts the written bytes n places toward
// the end and zero-fills the first n; written, unread and the write cursor
// grow by n, the read cursor keeps its offset.
// Returns 0; -1 no room and not growable; -2 growth failed.
int Buffer_PushDataForward(Buffer *b, uint32_t n);

// Searches the unread bytes for the characters of text (without its NUL),
// including a match that ends at the last unread byte. At the first match the
// read cursor moves to its first byte.
// Returns the address of the match; none when absent or text is empty
// (cursor unchanged).
uint8_t *Buffer_FindString(Buffer *b, const char *text);

// Returns 1 when at least n bytes are written and the last n equal bytes
// (always 1 for n = 0), else 0.
int Buffer_EndsWith(Buffer *b, const void *bytes, uint32_t n);

// Writes the MD5 of all written bytes into digest (nothing when digest is none).
void Buffer_GetHash(Buffer *b, uint8_t digest[16]);

// ---- files ------------------------------------------------------------------------------
// Both take the path unchanged: it is not resolved under the platform root.

// Appends the whole file to what the Buffer holds (it is not reset first).
// Returns 0; -1 the file cannot be opened or is not a regular file; -2
// closing failed; -3 a read returned nothing or an append failed (the pieces
// read before stay appended).
[[nodiscard]] int Buffer_ReadFromFile(Buffer *b, const char *path);

// Creates or truncates the file and writes every written byte.
// Returns 0; -1 the file cannot be opened; -2 a write made no progress or
// closing failed.
[[nodiscard]] int Buffer_WriteToFile(Buffer *b, const char *path);

// ---- debugging ---------------------------------------------------------------------------

// Hands the written bytes to the hex dump (which prints nothing in this system).
void Buffer_Print(Buffer *b);

// ---- byte order ----------------------------------------------------------------------------
// Parse operations take the source bytes first and the value second; put
// operations take the value by address first and the destination bytes
// second. Each returns the number of bytes covered (0 when a pointer is none).

int Memory_ParseUInt8(const void *src, uint8_t *value);
int Memory_ParseInt8(const void *src, int8_t *value);
int Memory_UInt8ToBuffer(const uint8_t *value, void *dest);
int Memory_Int8ToBuffer(const int8_t *value, void *dest);

int Memory_ParseUInt16(const void *src, uint16_t *value);
int Memory_ParseInt16(const void *src, int16_t *value);
int Memory_UInt16ToBuffer(const uint16_t *value, void *dest);
int Memory_Int16ToBuffer(const int16_t *value, void *dest);
int Memory_ParseUInt16LE(const void *src, uint16_t *value);
int Memory_ParseInt16LE(const void *src, int16_t *value);
int Memory_UInt16ToBufferLE(const uint16_t *value, void *dest);
int Memory_Int16ToBufferLE(const int16_t *value, void *dest);

// The low 24 bits of the value.
int Memory_UInt24ToBuffer(const uint32_t *value, void *dest);
int Memory_UInt24ToBufferLE(const uint32_t *value, void *dest);

int Memory_ParseUInt32(const void *src, uint32_t *value);
int Memory_ParseInt32(const void *src, int32_t *value);
int Memory_UInt32ToBuffer(const uint32_t *value, void *dest);
int Memory_Int32ToBuffer(const int32_t *value, void *dest);
int Memory_ParseUInt32LE(const void *src, uint32_t *value);
int Memory_ParseInt32LE(const void *src, int32_t *value);
int Memory_UInt32ToBufferLE(const uint32_t *value, void *dest);
int Memory_Int32ToBufferLE(const int32_t *value, void *dest);

int Memory_ParseUInt64(const void *src, uint64_t *value);
int Memory_ParseInt64(const void *src, int64_t *value);
int Memory_UInt64ToBuffer(const uint64_t *value, void *dest);
int Memory_Int64ToBuffer(const int64_t *value, void *dest);
int Memory_ParseUInt64LE(const void *src, uint64_t *value);
int Memory_ParseInt64LE(const void *src, int64_t *value);
int Memory_UInt64ToBufferLE(const uint64_t *value, void *dest);
int Memory_Int64ToBufferLE(const int64_t *value, void *dest);

// IEEE 754 single precision, big-endian and little-endian.
int Memory_ParseFloat32(const void *src, float *value);
int Memory_Float32ToBuffer(const float *value, void *dest);
int Memory_ParseRealFloat32LE(const void *src, float *value);

// IEEE 754 double precision, big-endian.
int Memory_ParseDouble64(const void *src, double *value);
int Memory_Double64ToBuffer(const double *value, void *dest);

// ---- plain bytes ----------------------------------------------------------------------------

// Zeroes n bytes. Returns n.
uint32_t Memory_SetZero(void *dest, uint32_t n);
// Fills n bytes with byte. Returns n.
uint32_t Memory_Set(void *dest, uint8_t byte, uint32_t n);
// Copies n bytes; the areas may overlap. Returns n.
uint32_t Memory_Copy(void *dest, const void *src, uint32_t n);
// Copies n bytes from src + srcOffset to dest + destOffset; the areas may
// overlap. Returns n.
uint32_t Memory_CopyS(void *dest, uint32_t destOffset, const void *src, uint32_t srcOffset, uint32_t n);
// The index of the first of length bytes equal to value, or -1.
int Memory_Find(const void *bytes, uint8_t value, uint32_t length);

// ---- bits -------------------------------------------------------------------------------------

// Bit number bit (0..31) of value: 0 or 1 (0 for 32 and above).
int BitHelper_GetBit(uint32_t value, uint8_t bit);
// Sets (flag 1) or clears (any other flag) bit number bit (0..7) of *byte;
// a bit number of 8 or more changes nothing.
void BitHelper_SetBit(uint8_t *byte, uint8_t bit, uint8_t flag);
// Bit number bit (0..15) of value: 0 or 1 (0 for 16 and above).
int BitHelper_GetBit16(uint16_t value, uint8_t bit);
// Sets (flag 1) or clears (any other flag) bit number bit (0..15) of *value;
// a bit number of 16 or more changes nothing.
void BitHelper_SetBit16(uint16_t *value, uint8_t bit, uint8_t flag);

// 1 when the host stores the least significant byte of a number first, else 0.
int isLittleEndian(void);

// Debugging: the bits of count bytes as '1' and '0', least significant bit of
// each byte first, at most 255 characters. Nothing is printed; the text is
// returned in a buffer of this module, valid until the next call.
const char *BitHelper_printfBits(const void *bytes, uint32_t count);
