// json_extend: the small json-parser library, with its memory from WAllocator,
// and typed getters by one member name over its value trees.
//
// The week schedules and the booking-server block read their documents and
// replies with json-parser rather than jansson. A tree made by
// json_extend_parse is freed with json_extend_free (never with the library's
// own json_value_free, which would hand WAllocator memory to the C heap).
// Values the getters return are owned by the tree.
//
// Common rules of the getters (value, key, out):
// - 0 with *out set; -3 the value is none; -1 the value is not an object; -2 no
//   member of that name (the first member whose name equals the key, byte for
//   byte, is taken); -3 the member has a type the getter cannot use; -4 a text
//   that does not read as the getter needs.
// - json_extend_getNodeByName and json_extend_getStringValueByName first set
//   *out to none (when the value is not none); the others leave *out unchanged
//   on every failure.
// - Texts must be read to their end; an empty text reads as 0. Numbers in texts
//   read as the unit's 32-bit strtol and strtoul give them (a number beyond 32
//   bits stops at the limit). Doubles read into integers as the integer they
//   truncate to.
//
// Each getter has a sibling whose name ends in "_" over an array of values: it
// tries them in order, skipping none entries, until one answers 0; its result
// is that of the last attempt, or -1 when no value was tried.
#pragma once

#include <json-parser/json.h>

#include <cstddef>
#include <cstdint>

// ---- parsing ----------------------------------------------------------------

// Parses length bytes of JSON text with WAllocator memory. error (may be none;
// json_error_max bytes) receives the parser's message on failure.
// Returns the new tree, which the caller frees with json_extend_free; none
// when the text is none or does not parse.
json_value *json_extend_parse(const char *text, size_t length, char *error);

// Frees a tree made by json_extend_parse; none is ignored.
void json_extend_free(json_value *value);

// ---- getters by member name -------------------------------------------------------

// Any member value.
int json_extend_getNodeByName(const json_value *value, const char *key, const json_value **out);

// An integer: its low 32 bits. A double: truncated to signed 32-bit. A string:
// strtol base 10 of the whole text.
int json_extend_getIntValueByName(const json_value *value, const char *key, int32_t *out);
int json_extend_getLngValueByName(const json_value *value, const char *key, long *out);

// An integer: its low 32 bits. A double: truncated to unsigned 32-bit. A
// string: strtoul base 10 of the whole text.
int json_extend_getUIntValueByName(const json_value *value, const char *key, uint32_t *out);
int json_extend_getULngValueByName(const json_value *value, const char *key, unsigned long *out);

// An integer: all 64 bits. A double: truncated to unsigned 64-bit. A string:
// strtoul base 10 of the whole text (at most 32 bits).
int json_extend_getUInt64ValueByName(const json_value *value, const char *key, uint64_t *out);

// An integer: converted. A double. A string: strtod of the whole text.
int json_extend_getDblValueByName(const json_value *value, const char *key, double *out);

// As the double getter, narrowed to single precision (beyond its range an
// infinity of the value's sign).
int json_extend_getFloatValueByName(const json_value *value, const char *key, float *out);

// A boolean. An integer: 1 when above 0. A double: 1 when above 0.0. A string:
// "True" or "true" 1, "False" or "false" 0, any other text -4.
int json_extend_getBoolValueByName(const json_value *value, const char *key, int *out);

// A string: its text, owned by the tree.
int json_extend_getStringValueByName(const json_value *value, const char *key, const char **out);

// An array: the array value.
int json_extend_getArrayByName(const json_value *value, const char *key, const json_value **out);

// ---- the same over a list of values ---------------------------------------------------

int json_extend_getNodeByName_(const json_value *const *values, uint32_t count, const char *key,
                               const json_value **out);
int json_extend_getIntValueByName_(const json_value *const *values, uint32_t count,
                                   const char *key, int32_t *out);
int json_extend_getLngValueByName_(const json_value *const *values, uint32_t count,
                                   const char *key, long *out);
int json_extend_getUIntValueByName_(const json_value *const *values, uint32_t count,
                                    const char *key, uint32_t *out);
int json_extend_getULngValueByName_(const json_value *const *values, uint32_t count,
                                    const char *key, unsigned long *out);
int json_extend_getUInt64ValueByName_(const json_value *const *values, uint32_t count,
                                      const char *key, uint64_t *out);
int json_extend_getDblValueByName_(const json_value *const *values, uint32_t count,
                                   const char *key, double *out);
int json_extend_getFloatValueByName_(const json_value *const *values, uint32_t count,
                                     const char *key, float *out);
int json_extend_getBoolValueByName_(const json_value *const *values, uint32_t count,
                                    const char *key, int *out);
int json_extend_getStringValueByName_(const json_value *const *values, uint32_t count,
                                      const char *key, const char **out);
int json_extend_getArrayByName_(const json_value *const *values, uint32_t count,
                                const char *key, const json_value **out);
