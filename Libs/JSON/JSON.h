// JSON: the program's layer over the jansson library.
//
// Configuration files, service settings, stored definitions and message bodies
// are jansson values. This module reads typed values out of them by a
// slash-separated path with a default and an error result ("timezone/TZ"),
// merges one object deeply into another, walks dotted paths that may index
// arrays ("list.1.name"), and loads and dumps documents on the data volume
// (paths resolved by Folder_GetFullPath). It owns no documents: every value it
// returns belongs to the document it came from. The typed getters by a single
// key live in jansson_extend, the getters over json-parser trees in json_extend.
//
// Memory: jansson allocates through WAllocator once the core has handed it
// Jansson_config_malloc and Jansson_config_free at start-up:
//     json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
//
// The path lookup copies each path segment into the shared g_StringBuffer
// (Libs/wString.h), so a text that another module left there is overwritten by
// the next path lookup. A path or a default text that itself lives in
// g_StringBuffer is still read correctly: the lookup works from a copy of the
// path, and a default from the buffer is put back before it is returned.
// Everything runs on the main loop; nothing here is re-entrant.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

// ---- allocation hooks -------------------------------------------------------

// jansson's allocation pair: forward to WAllocator_Alloc and WAllocator_Free.
// The core hands them to json_set_alloc_funcs before it creates any value.
void *Jansson_config_malloc(size_t size);
void Jansson_config_free(void *block);

// ---- path getters -----------------------------------------------------------
// A path is a list of keys separated by "/"; one "/" at the start of a segment
// is skipped, so "/a/b" and "a//b" read like "a/b". At each level the whole
// remaining path is first tried as one key, so a flat key that contains "/"
// wins over the nested path. Array elements cannot be addressed. A segment
// holds at most 4095 characters.
//
// error (may be none) receives 0 when a value of a usable type was found, -1
// when there is nothing at the path, -2 when the value there has a type the
// getter cannot use. On -1 and -2 the getter returns its default.

// The value at the path, of any type, or none (also for no value or no path).
json_t *JSON_getObject(const json_t *value, const char *path);

// A string: its text, owned by the document. Otherwise the default text.
const char *JSON_getString(const json_t *value, const char *path, const char *def,
                           int32_t *error);

// An integer: its low 32 bits as signed. A real: truncated toward zero (a real
// reads as the integer it truncates to). A string: its leading decimal number
// (0 when there is none; a number beyond 32 bits stops at INT32_MIN or
// INT32_MAX). Otherwise the default.
int32_t JSON_getInt(const json_t *value, const char *path, int32_t def, int32_t *error);

// An integer only: its low 8 bits. Otherwise the default.
uint8_t JSON_getUInt8(const json_t *value, const char *path, uint8_t def, int32_t *error);

// An integer only: its low 32 bits as unsigned. Otherwise the default.
uint32_t JSON_getUInt32(const json_t *value, const char *path, uint32_t def, int32_t *error);

// An integer only: all 64 bits as unsigned. Otherwise the default.
uint64_t JSON_getUInt64(const json_t *value, const char *path, uint64_t def, int32_t *error);

// A real: its value. An integer: converted. A string: its leading decimal
// number (atof, 0.0 when there is none). Otherwise the default.
double JSON_getDouble(const json_t *value, const char *path, double def, int32_t *error);

// true: 1; false: 0. Any other type gives the default.
int JSON_getBool(const json_t *value, const char *path, int def, int32_t *error);

// An array: the array, owned by the document. Otherwise the default.
json_t *JSON_getArray(const json_t *value, const char *path, json_t *def, int32_t *error);

// ---- path getters without an error result -----------------------------------

// JSON_getString, JSON_getInt (also for the unsigned form), JSON_getBool and
// JSON_getArray without an error result.
const char *jansson_loadString(const json_t *value, const char *path, const char *def);
int32_t jansson_loadInt(const json_t *value, const char *path, int32_t def);
uint32_t jansson_loadUInt(const json_t *value, const char *path, uint32_t def);
int jansson_loadBool(const json_t *value, const char *path, int def);
json_t *jansson_loadArray(const json_t *value, const char *path, json_t *def);
// JSON_getObject, or the default when nothing is at the path.
json_t *jansson_loadObject(const json_t *value, const char *path, json_t *def);
// JSON_getDouble with the default widened, narrowed to single precision (a
// value beyond the single-precision range becomes an infinity of its sign).
float jansson_loadFloat(const json_t *value, const char *path, float def);

// ---- merging and walking ----------------------------------------------------

// Deep merge of source into destination, key by key in jansson's iteration
// order: where both hold an object under the same key the two are merged
// recursively; every other source value replaces what the destination holds
// under that key. Values are shared, not copied (their reference count rises),
// so a later change through one document is seen in the other.
// Returns 0; -1 when either is none or not an object; -2 when memory ran out
// while putting a value (the keys merged before it stay merged).
int JSON_update(json_t *source, json_t *destination);
// The same merge under the name the core and the services use.
int jansson_update(json_t *source, json_t *destination);

// The value at a dotted path such as "list.1.name": an object is entered by
// the segment as key, an array by the segment read as a decimal index (atoi:
// text that is not a number reads as 0) within the array. Any other value, a
// missing key or an index out of range gives none; so do no value and no
// path. An empty path gives the value itself.
json_t *jansson_getPath(const json_t *value, const char *path);

// ---- values -----------------------------------------------------------------

// Parses a JSON text (no parser flags, no error details). Returns the new
// value, which the caller releases with jansson_free; none on any failure.
json_t *jansson_parse(const char *text);

// Releases one reference; the value is deleted with its last reference. None
// and values that are not reference counted (true, false, null) are ignored.
void jansson_free(json_t *value);

// Frees a text made by json_dumps with the allocator jansson was given (the
// core hands it WAllocator's pair). None is ignored.
void jansson_free_dump(char *text);

// A shared empty text, returned by jansson_readString when there is no text.
extern const char g_jansson_EmptyString[1];

// The text under the key, or g_jansson_EmptyString when the object is none,
// the key is missing or its value is not a string.
const char *jansson_readString(const json_t *object, const char *key);

// The text under the key, or none.
const char *js_getString(const json_t *object, const char *key);

// ---- files ------------------------------------------------------------------
// Paths are resolved with Folder_GetFullPath: relative paths lie on the data
// volume, absolute paths stay as they are. Nothing is written through a
// temporary copy here; callers that need atomic replacement use File_WriteAtomic.
// A path longer than 1023 characters is refused rather than cut, since the cut
// path would name another file.

// Writes the library's dump of the value (with jansson's dump flags) over the
// file, opened with "w". A value that cannot be dumped (none, a cycle, a bare
// scalar without JSON_ENCODE_ANY) is refused before the file is opened, so the
// old content is kept.
// Returns 0; -1 when the value cannot be dumped, the path is missing or too
// long, the file cannot be opened or the dump failed while writing; -2 when
// closing the file failed.
int jansson_dump_file(const json_t *value, const char *path, size_t flags);

// Parses the file (opened with "rb") with jansson's stream loader and the given
// load flags. Returns the new value, which the caller releases with
// jansson_free, or none. error (may be none) is filled as jansson fills it; a
// file that cannot be opened gives the text "unable to open <resolved path>:
// <system error text>", a missing or too long path "wrong arguments".
json_t *jansson_load_file(const char *path, size_t flags, json_error_t *error);
