// File: file operations on the data volume.
//
// Every path is resolved by Folder_GetFullPath first (Libs/Folder.h), so data
// paths are relative to the working directory and absolute paths pass as they
// are. Open files are standard I/O streams. Beside plain reads and writes the
// module offers big-endian typed values, whole-file readers (the only
// operations that allocate, through WAllocator), the MD5 of a file, copying,
// and the atomic replacement of a file through a scratch copy:
//   File_WriteAtomic     scratch name = the path with its extension replaced by
//                        ".tmp" ("config.json" -> "config.tmp");
//   File_WriteAtomicTmp  scratch name = the path followed by ".tmp"
//                        ("model.pos" -> "model.pos.tmp"); a reader runs
//                        File_RecoverTmp before it loads such a file.
// The old file stays whole until the scratch copy, flushed and synced, is
// renamed over it, so a reader sees either the old or the new content.
//
// One thread; nothing here is re-entrant (the shared path buffer). Failures
// are logged at ERR under the tag "File".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- opening and positioning ----------------------------------------------------

// Opens the resolved path with an fopen mode. Returns 0 and the handle in
// *handle; -1 (and none in *handle) when it does not open or an argument is
// missing.
[[nodiscard]] int File_Open(FILE **handle, const char *path, const char *mode);

// Flushes and closes. Returns 0; -1 when the flush or close failed or there is
// no handle.
int File_Close(FILE *handle);

// A mode that writes ("w", "a", "r+", ...) never follows a link at the path:
// File_Open removes such a link first (File_ReplaceLink) and makes or opens
// a file of its own there.

// Removes a symbolic link at an already resolved path, logging the path at
// WRN, so that a file of the unit's own can be made there. Returns 1 a link
// was removed; 0 no link there (nothing done); -1 it could not be removed
// (logged at ERR, errno set).
int File_ReplaceLink(const char *resolved);

// Seeks to an absolute byte offset. Returns 0, or -1.
int File_SetPosition(FILE *handle, uint64_t offset);

// The file's size in bytes, with the position left at the start; -1 when it
// cannot be taken (no handle, a stream that cannot seek).
int64_t File_GetSize(FILE *handle);

// ---- reading ----------------------------------------------------------------

// Reads up to length bytes at the current position. Returns the count read;
// 0 with errno set to -7 when nothing was read because the end of the file was
// reached (so that a caller can tell the end from a failure); -1 on an error.
int File_Read(FILE *handle, void *buffer, uint32_t length);

// Reads from the start at most maximum bytes. Returns the count read (0 for an
// empty file; a read that yields nothing ends the reading, so a file that
// shrank gives what was there); 1 when no buffer is given; -1 when the size
// cannot be taken; -2 on a read error.
int File_ReadAll(FILE *handle, void *buffer, uint32_t maximum);

// The whole file in a new WAllocator block when its size is 1 to maximum
// bytes; its size goes to *size (may be none). A zero byte follows the data
// (not counted in the size). None otherwise, also when not every byte could
// be read. The caller frees the block with WAllocator_Free.
void *File_ReadAllToHeap(const char *path, uint32_t maximum, uint32_t *size);

// The whole file ("r") as a new NUL-terminated text (WAllocator; the caller
// frees it), or none. A file that does not open is logged
// "Failed to open file: \"%s\"".
char *File_ReadPathToString(const char *path);

// As File_ReadPathToString, without the log line.
char *File_LoadString(const char *path);

// ---- writing ----------------------------------------------------------------

// Writes until all is written. Returns length; -1 when a write makes no
// progress, for no handle, for no data with a non-zero length, or for a length
// above INT32_MAX.
int File_WriteAll(FILE *handle, const void *data, uint32_t length);

// Writes the text, without its NUL, to the path: appended when append is 1,
// else the file is replaced in place ("w"). Returns 0; -1 the file did not
// open; -2 a short write; -3 no text.
int File_WriteStringToPath(const char *path, const char *text, int append);

// ---- typed values, big-endian -------------------------------------------------
// Integers in network byte order, float and double as big-endian IEEE 754.
// Writes return the byte count (1, 2, 4 or 8), or -1; reads return the byte
// count, or -1 when the bytes are not there (or an argument is missing).

int File_WriteUInt8(FILE *handle, uint8_t value);
int File_WriteUInt16(FILE *handle, uint16_t value);
int File_WriteUInt32(FILE *handle, uint32_t value);
int File_WriteUInt64(FILE *handle, uint64_t value);
int File_WriteInt8(FILE *handle, int8_t value);
int File_WriteInt16(FILE *handle, int16_t value);
int File_WriteInt32(FILE *handle, int32_t value);
int File_WriteInt64(FILE *handle, int64_t value);
int File_WriteFloat(FILE *handle, float value);
int File_WriteDouble(FILE *handle, double value);

int File_ReadUInt8(FILE *handle, uint8_t *value);
int File_ReadUInt16(FILE *handle, uint16_t *value);
int File_ReadUInt32(FILE *handle, uint32_t *value);
int File_ReadUInt64(FILE *handle, uint64_t *value);
int File_ReadInt8(FILE *handle, int8_t *value);
int File_ReadInt16(FILE *handle, int16_t *value);
int File_ReadInt32(FILE *handle, int32_t *value);
int File_ReadInt64(FILE *handle, int64_t *value);
int File_ReadFloat(FILE *handle, float *value);
int File_ReadDouble(FILE *handle, double *value);

// Writes the text with its NUL. Returns its length + 1; -1 on a short write or
// for no text.
int File_WriteString(FILE *handle, const char *text);

// Reads up to length bytes and puts a NUL after them (the buffer holds
// length + 1 bytes). Returns the count; -1 when nothing was read or there is
// no buffer.
int File_ReadString(FILE *handle, char *buffer, uint32_t length);

// ---- digests ------------------------------------------------------------------

// The MD5 of the whole file, read from the start in 8192-byte blocks: of the
// open handle when one is given (its position is restored afterwards), else
// of the path (opened "rb"). Returns 0 and the digest; -1 neither handle nor
// path (or no digest buffer); -2 the path does not open; -3 cannot seek to
// the start; -5 read error.
int File_Hash(FILE *handle, const char *path, uint8_t digest[16]);

// Checks the file's MD5 against an expected 16-byte digest, or against
// expectedHex (32 hex digits, used when given; a text that does not give 16
// bytes counts as a mismatch). Returns 0 equal; 1 different (also when no
// expected value is given); -1 the hash failed.
int File_Validate(FILE *handle, const uint8_t *expected, const char *expectedHex);

// ---- naming and removing ------------------------------------------------------

// Renames (both paths resolved). Returns 0, or the negative result of the
// rename (-1), logged "Rename failed: %s" with the system's error text;
// errno still holds the reason afterwards.
int File_Rename(const char *from, const char *to);
int File_Move(const char *from, const char *to);

// Removes a file. Returns 0, or -1.
int File_Remove(const char *path);
// 1 when the path names an existing file or folder (links are followed), else 0.
int File_Exist(const char *path);

// Copies a file. An existing destination is first renamed to its backup name
// (its resolved path followed by ".tmp"), which keeps the previous content
// after a successful copy and is put back after a failed one. Returns 0;
// -1 the source does not open; -2 the destination does not open; -3 a write
// failed; -4 a read failed.
int File_Copy(const char *from, const char *to);

// Sets the mode to 0700. Returns 0, or -1.
int File_Executable(const char *path);

// ---- atomic replacement ----------------------------------------------------------

// Replaces the file at path with length bytes of data through its scratch
// copy (extension replaced by ".tmp"): write, fflush, fsync, close, rename
// over the path, fsync of the folder. After any failure the scratch copy is
// removed and the old file is untouched.
// Returns 0; -1 bad arguments (no path, a negative length, no data with a
// non-zero length, a path of 0 or 1020 or more characters, a path whose
// scratch name is itself, i.e. one ending in ".tmp"); -2 the scratch copy did
// not open; -3 short write; -4 fflush or close failed; -5 fsync failed;
// -6 the rename failed.
int File_WriteAtomic(const char *path, const void *data, int length);

// As File_WriteAtomic with the scratch name "<path>.tmp"; also -1 when that
// name would be shorter than 5 or longer than 1023 characters.
int File_WriteAtomicTmp(const char *path, const void *data, int length);

// Flags of File_WriteAtomicTmpFlags.
enum {
    File_Atomic_OwnerOnly = 1,  // the file is created with mode 0600
    File_Atomic_NoReplace = 2,  // an existing file (or link, or folder) is kept
    File_Atomic_ReadByAll = 4,  // the file is created with mode 0644
};

// As File_WriteAtomicTmp, with flags. With File_Atomic_NoReplace the scratch
// copy takes the path only when nothing is there, without replacing what
// appeared meanwhile. Returns the results of File_WriteAtomicTmp; 1 (nothing
// written) when File_Atomic_NoReplace finds the path taken.
int File_WriteAtomicTmpFlags(const char *path, const void *data, int length, int flags);

// Opens a new scratch file for writing ("wb"): whatever stands at the path is
// removed first (a link is removed, never followed) and the file is created
// anew. Returns 0 and the stream; -1 (errno set, none in *handle) when the
// old entry cannot be removed (a folder: EISDIR) or the file not created.
[[nodiscard]] int File_OpenScratch(FILE **handle, const char *path);

// Forces a stream's data to the medium: fflush, then fsync. Returns 0, or -1
// with errno set.
int File_SyncHandle(FILE *handle);

// Whether a scratch copy is complete: given its resolved path, answers true
// to let it be promoted.
typedef bool (*File_CompleteCheck)(const char *scratchPath, void *user);

// Promotes the scratch copy ("<path>.tmp") left by File_WriteAtomicTmp when
// the file itself is missing, so that a write interrupted before its rename
// does not lose the document; as File_RecoverTmpWith with the default check:
// a scratch copy is complete when it is a regular file that is not empty
// and, for a path ending in ".json", when it holds one JSON document.
int File_RecoverTmp(const char *path);

// As File_RecoverTmp with the caller's completeness check (none: the
// default). A scratch copy that is not complete is never promoted: it is
// kept aside as "<path>.tmp.bad" (File_SetAside) with a warning. Returns 1
// promoted (logged at WRN); 0 nothing to do (the file exists, or there is no
// scratch copy; both are then left alone); -1 no path, or a path of 0 or more
// than 1019 characters; -2 the rename failed; -3 the scratch copy was not
// complete.
int File_RecoverTmpWith(const char *path, File_CompleteCheck complete, void *user);

// Sets the entry at path (a file, a link or a folder) aside under the first
// free name of "<path><ending>", "<path><ending>.1", "<path><ending>.2", ...,
// so that copies set aside never replace each other. chosen (may be none)
// receives the name used. Returns 0 set aside; 1 nothing at the path; -1 bad
// arguments or a name too long; -2 no free name; -3 the rename failed
// (logged by File_Rename).
int File_SetAside(const char *path, const char *ending, char *chosen, size_t chosenSize);

// ---- steps on the medium ------------------------------------------------------------
// Every write, fsync and rename that these helpers make is announced first,
// and so is every one that a module making its own (Storage_Migrate, the
// configuration writers) makes through File_Step; so are the opens and reads
// of stored files. A test hooks in here to count the steps of a start, to end
// the process at one of them, or to make one fail with an error of its
// choice.

enum FileStep {
    FileStep_Write = 1,   // data handed to the system for a file
    FileStep_Sync = 2,    // fsync of a file or a folder
    FileStep_Rename = 3,  // a rename (or the link that takes a name)
    FileStep_Open = 4,    // opening a stored file (changes nothing)
    FileStep_Read = 5,    // reading one (changes nothing)
    FileStep_Remove = 6,  // a file removed (File_Remove)
};

// None by default. Called with the step and the resolved path before the
// step; answers 0 to let it run, or an errno value that it then fails with.
extern int (*g_File_StepHook)(FileStep step, const char *path);

// Announces a step. Returns 0 to go on; otherwise the errno value the step
// must fail with (errno is set to it).
int File_Step(FileStep step, const char *path);

// Syncs the folder that holds an already resolved path (the text up to the
// last "/"; "/" when that is the first character; "." when there is none), so
// a rename in it is durable. Failures are ignored.
void File_SyncParentDirectory(const char *resolvedPath);
