// wString: the growable text of the whole program.
//
// A wString is a plain record embedded in its owner. It keeps a NUL-terminated
// text in memory from WAllocator, grows in whole steps fixed when it is
// created, formats printf-style text onto its end, reads and writes whole
// files within a time limit, reads a file line by line, and offers the text
// conversions the program needs (JSON-safe escaping and filtering, base64 in
// both directions, ISO 8859-1 to UTF-8). Everything runs on the main loop; no
// operation locks, and the file operations block for at most their limit.
//
// Invariants: length == size <= capacity; text[length] == 0; text, str and
// data always point at the same memory; the bytes after the text up to the end
// of the memory are zero after growth and after wString_Clear.
//
// g_StringBuffer is the program's shared 4096-byte scratch text: operations
// that return a text without owning memory for it write it there. A text in it
// stays valid only until the next user writes it.
#pragma once

#include <cstdint>
#include <cstdio>

extern char g_StringBuffer[4096];

// Encoding tags of a wString.
enum {
    wString_Encoding_UTF8 = 0,      // set at creation
    wString_Encoding_ISO8859_1 = 1,
};

struct wString {
    char *text;         // owned memory of capacity + 1 bytes, NUL-terminated
    char *str;          // same memory as text
    char *data;         // same memory as text
    uint32_t capacity;  // usable bytes without the terminator
    uint32_t growStep;  // the capacity given at creation; growth is a multiple of it
    uint32_t length;    // bytes of text
    uint32_t size;      // always equal to length
    FILE *file;         // the file open for wString_ReadLine, or none
    uint32_t encoding;  // wString_Encoding_UTF8 or wString_Encoding_ISO8859_1
};

// ---- creation, content and growth -----------------------------------------

// Creates an empty string with zeroed memory of capacity + 1 bytes; the
// capacity is also the growth step.
// Returns 0; -1 when out of memory; -2 when no string is given or the capacity
// is 0. On failure the record is left empty (text none), so that
// wString_Dispose is still safe on it.
[[nodiscard]] int wString_Initialize(wString *s, uint32_t capacity);

// Frees the memory and sets text to none. Safe to call twice and on a record
// that was zero-filled. Does not close a file opened with wString_OpenFile.
void wString_Dispose(wString *s);

// Makes room for n bytes about to be added: nothing happens while the free
// room is at least n + 2; otherwise the capacity grows by the smallest
// multiple of the growth step above n.
// Returns 0, or -1 when out of memory (the string is unchanged).
int wString_ExtendBuffer(wString *s, uint32_t n);

// Appends count bytes (count 0: up to the NUL of the bytes).
// Returns 0 (also when bytes is none: nothing is appended), or -1 when out of
// memory (the string is unchanged).
int wString_Append(wString *s, const void *bytes, uint32_t count);

// Appends a NUL-terminated text; none appends nothing.
// Returns 0, or -1 when out of memory.
int wString_Put(wString *s, const char *text);

// Appends the text of another string (which may be the same string).
// Returns 0, or -1 when out of memory.
int wString_Concat(wString *s, const wString *other);

// Replaces the text. A text of none leaves the string unchanged.
// Returns 0, or -1 when out of memory (the old text is kept).
int wString_Set(wString *s, const char *text);

// Replaces the text by count bytes (count 0: up to the NUL of the bytes).
// Returns 0 (none leaves the string unchanged), or -1 when out of memory (the
// old text is kept).
int wString_SetBuffer(wString *s, const void *bytes, uint32_t count);

// Zero-fills the whole memory and empties the text; the capacity is kept.
// Returns 0.
int wString_Clear(wString *s);

// Removes the first (TrimStart) or last (TrimEnd) count bytes, at most all.
// Returns 0.
int wString_TrimStart(wString *s, uint32_t count);
int wString_TrimEnd(wString *s, uint32_t count);

// Appends printf-style formatted text; the whole text is always appended,
// growing the string when needed.
// Returns 0; -1 when out of memory; -2 on a formatting error (nothing is
// appended in either failure).
int wString_sprintf(wString *s, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- searching and comparing ----------------------------------------------

// Index of the first occurrence of the byte within the text, or -1.
int wString_FindChar(const wString *s, char c);

// 1 + the number of positions at which the separator occurs in the text
// (overlapping occurrences count). An empty or missing separator gives 1.
int wString_SplitCount(const wString *s, const char *separator);

// Byte comparison of the whole texts: negative, 0 or positive, as strcmp.
int wString_Compare(const wString *s, const char *text);

// 0 when the first strlen(text) characters of the string equal the text
// ignoring ASCII case; else the 1-based position of the first difference.
int wString_CaseCompare(const wString *s, const char *text);

// 1 when the text occurs in the string, else 0.
int wString_Contains(const wString *s, const char *text);

// 1 when the string is at least as long as the text and begins (ends) with
// it, else 0.
int wString_StartsWith(const wString *s, const char *text);
int wString_EndsWith(const wString *s, const char *text);

// Finds the JavaScript assignment ` var <name> = "<value>";` (the blank before
// "var" may also be a tab or a line feed) and sets the value into out.
// Returns 0 with the value in out; 1 when not found; -1 when out of memory.
int wString_GetJSStringValue(const wString *s, const char *name, wString *out);

// Finds ` var <name> = <number>;` and reads the number as decimal (atoi).
// Returns 0 with the number in *out; 1 when not found (*out unchanged).
int wString_GetJSIntValue(const wString *s, const char *name, int *out);

// ---- editing ----------------------------------------------------------------

// Replaces occurrences of the byte from by to.
//   which > 0: only the which-th occurrence; its index, or -1 when there are
//              fewer (nothing changes);
//   which = 0: all of them; how many were replaced;
//   which < 0: only the last; its index, or -1 when there is none.
int wString_ReplaceChar(wString *s, char from, char to, int which);

// Replaces every occurrence of search by replacement, scanning from the start
// without overlaps. An empty or missing search text changes nothing.
// Returns the number of replacements, or -1 when out of memory (the string is
// unchanged).
int wString_ReplaceAll(wString *s, const char *search, const char *replacement);

// Splits the text at each occurrence of the separator. *out receives a new
// array (WAllocator memory) of one initialised string per part; the caller
// disposes every string and frees the array with WAllocator_Free. Two
// separators in a row, or a separator at an end, give an empty part.
// Returns the number of parts; -1 when out of memory; -2 when a part cannot
// be created (nothing is returned through out in either failure).
int wString_Split(const wString *s, const char *separator, wString **out);

// Escapes the text for use inside a JSON string: backspace, tab, line feed,
// form feed, carriage return, '"', '/' and '\' become a backslash and b, t, n,
// f, r, '"', '/' or '\'; every other byte is kept.
// Returns 0, or -1 when out of memory (the string is unchanged).
int wString_ToJSONSafe(wString *s);

// Keeps only the bytes of a fixed set of printable characters (ASCII without
// '"', '\', '^' and '`', plus the UTF-8 bytes of °, Å, Ä, Ö, å, ä and ö).
// Returns the number of bytes removed.
int wString_RemoveJSONUnsafe(wString *s);

// Case mapping in place with toLowerCase / toUpperCase (knows Å, Ä and Ö).
// Returns the number of characters changed.
int wString_toLower(wString *s);
int wString_toUpper(wString *s);

// Appends the padded base64 text of count bytes.
// Returns 0, or -1 when out of memory.
int wString_AppendAsBase64(wString *s, const void *bytes, uint32_t count);

// Appends the bytes decoded from a base64 text of the given length (decoding
// stops at the first '=' or character outside the alphabet).
// Returns 0, or -1 when out of memory.
int wString_AppendBase64(wString *s, const char *text, uint32_t length);

// Converts the text to the target encoding. Only ISO 8859-1 to UTF-8 is done:
// every byte of 0x80 or above becomes two bytes.
// Returns 0 when converted (the tag is then UTF-8); 1 when there is nothing
// to convert (any other pair of tag and target); -1 when out of memory (the
// string is unchanged).
int wString_ConvertEncoding(wString *s, uint32_t target);

// ---- files ------------------------------------------------------------------
// Relative paths are relative to the working directory (the data volume);
// absolute paths are used as they are. A time limit is in whole seconds of the
// monotonic clock; 0 means 5 seconds.

// Writes the text over the file (truncating it).
// Returns 0; -2 cannot open; -3 write error or no progress; -4 time limit
// passed (the part written so far stays in the file).
int wString_SaveToFile(const wString *s, const char *path, uint32_t timeLimit);

// As wString_SaveToFile, appending to the end of the file.
int wString_AppendToFile(const wString *s, const char *path, uint32_t timeLimit);

// As wString_SaveToFile for the path "<folder>/<name>"; -2 also when the path
// does not fit in 2048 bytes.
int wString_SaveToFilename(const wString *s, const char *folder, const char *name,
                           uint32_t timeLimit);

// Reads the whole file into the string, which must be empty.
// Returns 0; -1 cannot open; -2 the file is empty or memory runs out; -3 read
// error or no progress; -4 time limit passed (the part read so far stays in
// the string); -5 the string is not empty (nothing is read).
int wString_ReadFromFile(wString *s, const char *path, uint32_t timeLimit);

// As wString_ReadFromFile for the path "<folder>/<name>"; -1 also when the
// path does not fit in 2048 bytes.
int wString_ReadFromFilename(wString *s, const char *folder, const char *name,
                             uint32_t timeLimit);

// Opens a file (read-only) for wString_ReadLine.
// Returns 0; -1 cannot open; 1 a file is already open (nothing changes).
int wString_OpenFile(wString *s, const char *path);

// Appends the next line of the open file without its line end (CR, LF, CR LF
// or LF CR).
// Returns the number of bytes appended; -1 at the end of the file (bytes read
// before it stay appended); -2 on a read error; -3 when no file is open; -4
// when out of memory.
int wString_ReadLine(wString *s);

// Closes the file opened with wString_OpenFile.
// Returns 0, or 1 when no file is open.
int wString_CloseFile(wString *s);
