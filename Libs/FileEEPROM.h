// FileEEPROM: a byte array kept in a file, read and written at byte offsets
// the way a serial EEPROM is, growing with zeros as it is written.
//
// The hardware service keeps its EEPROM image in one and every time-series
// file is opened through one, often by several handles at once (one writer,
// many readers): a handle never cuts or zeroes bytes that another handle
// wrote, except by an explicit FileEEPROM_Format, and reads see what other
// handles flushed. The path is resolved with Folder_GetFullPath on each use,
// so relative paths lie on the data volume (the working directory); a caller
// that names one of the unit's absolute paths resolves it with Platform_Path.
//
// Offsets and lengths are unsigned 32-bit; positions and sizes are computed in
// 64 bits, so an offset near 4 GiB plus a length never wraps. Writes are
// flushed to the operating system; FileEEPROM_Flush adds the fsync. The record
// owns its path copy (WAllocator) and its stream. Failures are logged at ERR
// under the tag "FileEEPROM".
#pragma once

#include <cstdint>
#include <cstdio>

struct FileEEPROM {
    char *path;         // owned copy of the path as given
    uint64_t size;      // array length as far as this record knows it
    FILE *file;         // the open backing file, or none
    uint64_t position;  // the last position set
};

// ---- life cycle ---------------------------------------------------------------

// Zeroes the record, copies the path and opens the file (FileEEPROM_Open).
// Returns 0 an existing non-empty file; 1 a new or empty file; -1 out of
// memory; -2 the file cannot be opened or created (or no path is given). On a
// failure nothing is kept and FileEEPROM_Dispose is still safe.
[[nodiscard]] int FileEEPROM_Initialize(FileEEPROM *eeprom, const char *path);

// Allocates a record (WAllocator) and initialises it; *out receives it.
// Returns the result of FileEEPROM_Initialize (0 or 1); -1 out of memory (or
// out is none); -2 initialisation failed. On a failure *out is none.
[[nodiscard]] int FileEEPROM_InitializePtr(const char *path, FileEEPROM **out);

// Closes the file and frees the path. Safe to call twice.
void FileEEPROM_Dispose(FileEEPROM *eeprom);

// FileEEPROM_Dispose, then frees the record and clears *holder; none is
// ignored.
void FileEEPROM_DisposePtr(FileEEPROM **holder);

// ---- opening and closing -----------------------------------------------------------

// Opens the backing file read-write, creating it when it is missing (an
// existing file is never truncated), and takes the size from its end.
// Returns 0 already open, or opened with a non-empty file; 1 the file is
// empty or new; -1 it can be neither opened nor created, or its path is over
// 1023 characters (logged "Failed to open %s" with the resolved path).
int FileEEPROM_Open(FileEEPROM *eeprom);

// FileEEPROM_Flush, then closes the file. The size stays as it was known.
void FileEEPROM_Close(FileEEPROM *eeprom);

// fflush and fsync of the backing file; nothing when not open.
void FileEEPROM_Flush(FileEEPROM *eeprom);

// ---- reading and writing -----------------------------------------------------------

// Moves the file position to offset; nothing when not open.
void FileEEPROM_SetPosition(FileEEPROM *eeprom, uint32_t offset);

// Reads length bytes at offset into buffer, which is first zero-filled over
// its whole length. An offset at or past the known size asks the file system
// for the current size first (another handle may have grown the file); a
// range that passes the size is cut at it, so the rest of the buffer stays
// zero.
// Returns the number of bytes read; -1 not open (or no buffer with a non-zero
// length); -2 offset at or past the end; -3 no progress after 10 tries in a
// row; -4 the file cannot be positioned or read; -5 length above INT32_MAX
// (nothing read).
int FileEEPROM_Read(FileEEPROM *eeprom, uint32_t offset, void *buffer, uint32_t length);

// Writes length bytes of data at offset, or zeros when data is none. A gap
// between the file's end and offset is filled with zeros first; bytes that
// lie in the file already, whoever wrote them, are never touched outside
// [offset, offset + length). Raises the size to offset + the bytes written
// and flushes (no fsync).
// Returns the number of bytes written; -1 not open (logged "FileEEPROM_Write
// failed: File not opened!"); -2 no progress after 10 tries in a row (or the
// gap could not be filled, or the announced step failed: File_Step); -3
// length above INT32_MAX (nothing written).
int FileEEPROM_Write(FileEEPROM *eeprom, uint32_t offset, const void *data, uint32_t length);

// Writes zeros over [offset, offset + length) in 64-byte chunks, sets the
// size to offset + length, flushes and syncs, and truncates a longer file to
// that size (whichever handle wrote the part beyond).
// Returns 0; -1 not open; -2 a write failed; -3 truncation failed (logged
// "FileEEPROM_Format: ftruncate(%s, %u) failed" with the path and the size).
int FileEEPROM_Format(FileEEPROM *eeprom, uint32_t offset, uint32_t length);
