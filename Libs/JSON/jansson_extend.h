// jansson_extend: typed getters by one key of a jansson object, with a result.
//
// The logic blocks and the services read their settings and message bodies
// with these. Unlike the path getters of Libs/JSON/JSON.h they take no default:
// they answer a result and touch the out value only on success. Values stay
// owned by their document.
//
// Common rules (object, key or none, out):
// - With a key, the value under that key of the object; when the object is
//   none or not an object, the key counts as missing. With no key, the object
//   itself is read.
// - Results: 0 with *out set; -2 no value under the key; -3 the object is none
//   (no key given) or the value has a type the getter cannot use. *out is left
//   unchanged on every failure. The string and array getters differ (below).
// - Reals read into integers as the integer they truncate to (low bits kept as
//   for an integer); no out-of-range conversion is undefined.
//
// Each getter has a sibling whose name ends in "_": it takes an array of
// objects and its count and tries them in order, skipping none entries, until
// one answers 0. Its result is that of the last attempt, or -1 when no object
// was tried.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

// ---- getters by key -------------------------------------------------------------

// An object only: the object.
int jansson_extend_getNodeByName(const json_t *object, const char *key, json_t **out);

// An integer: its low 32 bits as signed. A real: truncated to signed 32-bit.
int jansson_extend_getIntValueByName(const json_t *object, const char *key, int32_t *out);
int jansson_extend_getLngValueByName(const json_t *object, const char *key, long *out);

// An integer: its low 32 bits. A real: truncated to unsigned 32-bit.
int jansson_extend_getUIntValueByName(const json_t *object, const char *key, uint32_t *out);
int jansson_extend_getULngValueByName(const json_t *object, const char *key, unsigned long *out);

// An integer: all 64 bits. A real: truncated to unsigned 64-bit.
int jansson_extend_getUInt64ValueByName(const json_t *object, const char *key, uint64_t *out);

// An integer: converted. A real. A string: strtod of its text, which must be
// read to its end, else -4 (an empty text reads as 0.0).
int jansson_extend_getDblValueByName(const json_t *object, const char *key, double *out);

// An integer or a real, converted to single precision (beyond its range an
// infinity of the value's sign).
int jansson_extend_getFloatValueByName(const json_t *object, const char *key, float *out);

// true 1, false 0; an integer: 1 when above 0; a real: 1 when above 0.0.
int jansson_extend_getBoolValueByName(const json_t *object, const char *key, int *out);

// A string: its text, owned by the document. Here a none object and a value
// that is not a string give -1 (not -3); a missing key gives -2.
int jansson_extend_getStringValueByName(const json_t *object, const char *key, const char **out);

// An array: the array. A none object without a key, and a value that is not an
// array, give 0 with *out unchanged; only a missing key gives -2.
int jansson_extend_getArrayByName(const json_t *object, const char *key, json_t **out);

// 0 when the value under the key (the object itself with no key) has the
// jansson type; -2 when it has another type; -1 when there is no value.
int jansson_extend_check(const json_t *object, const char *key, json_type type);

// ---- the same over a list of objects ------------------------------------------------

int jansson_extend_getNodeByName_(const json_t *const *objects, uint32_t count, const char *key,
                                  json_t **out);
int jansson_extend_getIntValueByName_(const json_t *const *objects, uint32_t count,
                                      const char *key, int32_t *out);
int jansson_extend_getLngValueByName_(const json_t *const *objects, uint32_t count,
                                      const char *key, long *out);
int jansson_extend_getUIntValueByName_(const json_t *const *objects, uint32_t count,
                                       const char *key, uint32_t *out);
int jansson_extend_getULngValueByName_(const json_t *const *objects, uint32_t count,
                                       const char *key, unsigned long *out);
int jansson_extend_getUInt64ValueByName_(const json_t *const *objects, uint32_t count,
                                         const char *key, uint64_t *out);
int jansson_extend_getDblValueByName_(const json_t *const *objects, uint32_t count,
                                      const char *key, double *out);
int jansson_extend_getFloatValueByName_(const json_t *const *objects, uint32_t count,
                                        const char *key, float *out);
int jansson_extend_getBoolValueByName_(const json_t *const *objects, uint32_t count,
                                       const char *key, int *out);
int jansson_extend_getStringValueByName_(const json_t *const *objects, uint32_t count,
                                         const char *key, const char **out);
int jansson_extend_getArrayByName_(const json_t *const *objects, uint32_t count,
                                   const char *key, json_t **out);
