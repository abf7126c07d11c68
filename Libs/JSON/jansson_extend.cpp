// jansson_extend: typed getters by one key, each a selection step followed by
// a conversion that either accepts the value's type or refuses it.

#include "Libs/JSON/jansson_extend.h"

#include "Libs/JSON/JSONNumber.h"

namespace {

// The value that a getter reads: the one under the key, or the object itself
// when no key is given. 0 with *value set; -2 missing; -3 no object to read.
int Select(const json_t *object, const char *key, json_t **value)
{
    // With a key, a null object and a value that is not an object both end as -2, so -3 can only
    // come from a call without a key.
    if (key) {
        // json_object_get lends its reference: nothing here takes a count, so the value lives only
        // as long as the document that holds it.
        json_t *found = json_is_object(object) ? json_object_get(object, key) : nullptr;
        if (!found)
            return -2;
        *value = found;
        return 0;
    }
    // The const is cast away below only so that the object itself can leave through the same
    // pointer type as a member; no getter here writes through it.
    if (!object)
        return -3;
    *value = const_cast<json_t *>(object);
    return 0;
}

// A number as the 64-bit pattern an integer getter keeps the low bits of.
bool IntegerBits(const json_t *value, uint64_t *bits)
{
    // The cast keeps the two's complement pattern: -1 becomes 64 one bits, whose low half then
    // reads as -1 signed or 4294967295 unsigned.
    if (json_is_integer(value)) {
        *bits = (uint64_t)json_integer_value(value);
        return true;
    }
    // A plain cast of a real beyond the integer range would be undefined in C++, so the truncation
    // is left to JSONNumber_TruncateReal.
    if (json_is_real(value)) {
        *bits = JSONNumber_TruncateReal(json_real_value(value));
        return true;
    }
    // Strings, booleans and JSON null end here, so true does not read as 1 through an integer
    // getter.
    return false;
}

// A null out is allowed and turns a getter into a probe: the value is still selected and
// converted, and 0 says that it would have been stored. T is deduced from both arguments, so
// callers cast the value to the exact out type.
template <typename T>
int Store(T *out, T v)
{
    if (out)
        *out = v;
    return 0;
}

// Reads one integer getter: Convert turns the 64-bit pattern into the out type.
template <typename T, typename Convert>
int GetInteger(const json_t *object, const char *key, T *out, Convert convert)
{
    // The selection and the type check both come before Store, which is what leaves *out unchanged
    // on each failure.
    json_t *value = nullptr;
    const int r = Select(object, key, &value);
    if (r != 0)
        return r;
    uint64_t bits = 0;
    if (!IntegerBits(value, &bits))
        return -3;
    return Store(out, convert(bits));
}

// The sibling over a list: the first object that answers 0 ends the search.
template <typename T, typename Getter>
int FirstOf(const json_t *const *objects, uint32_t count, const char *key, T *out, Getter get)
{
    // This -1 survives when the list is null, the count is 0 or every entry is null.
    int result = -1;
    if (!objects)
        return result;
    for (uint32_t i = 0; i < count; i++) {
        // Without this skip a null entry would answer like a failed object and replace the result
        // of a real one before it.
        if (!objects[i])
            continue;
        // Each attempt overwrites the last result: if the first object gives -3 and the second -2,
        // the caller sees -2.
        result = get(objects[i], key, out);
        if (result == 0)
            break;
    }
    return result;
}

}  // namespace

// ---- getters by key -------------------------------------------------------------

int jansson_extend_getNodeByName(const json_t *object, const char *key, json_t **out)
{
    json_t *value = nullptr;
    const int r = Select(object, key, &value);
    if (r != 0)
        return r;
    // A JSON null under the key is a present value of the wrong type, so it gives -3, not -2.
    if (!json_is_object(value))
        return -3;
    return Store(out, value);
}

int jansson_extend_getIntValueByName(const json_t *object, const char *key, int32_t *out)
{
    // The value wraps and is not limited: 4294967301 reads as 5, and 4294967295 as -1.
    return GetInteger(object, key, out, [](uint64_t b) { return (int32_t)(uint32_t)b; });
}

int jansson_extend_getLngValueByName(const json_t *object, const char *key, long *out)
{
    // Going through int32_t extends the sign where long has 64 bits, so 4294967295 gives -1
    // whatever the width of long.
    return GetInteger(object, key, out, [](uint64_t b) { return (long)(int32_t)(uint32_t)b; });
}

int jansson_extend_getUIntValueByName(const json_t *object, const char *key, uint32_t *out)
{
    return GetInteger(object, key, out, [](uint64_t b) { return (uint32_t)b; });
}

int jansson_extend_getULngValueByName(const json_t *object, const char *key, unsigned long *out)
{
    // Going through uint32_t clears the upper half where long has 64 bits: -1 gives 4294967295 on
    // either width.
    return GetInteger(object, key, out, [](uint64_t b) { return (unsigned long)(uint32_t)b; });
}

int jansson_extend_getUInt64ValueByName(const json_t *object, const char *key, uint64_t *out)
{
    // No narrowing here: -1 comes out as 18446744073709551615.
    return GetInteger(object, key, out, [](uint64_t b) { return b; });
}

int jansson_extend_getDblValueByName(const json_t *object, const char *key, double *out)
{
    json_t *value = nullptr;
    const int r = Select(object, key, &value);
    if (r != 0)
        return r;
    // A double holds integers exactly only up to 2^53; a larger one may be rounded.
    if (json_is_integer(value))
        return Store(out, (double)json_integer_value(value));
    if (json_is_real(value))
        return Store(out, json_real_value(value));
    // Numeric text is accepted here only; the integer, float and boolean getters of this group
    // answer -3 for a string.
    if (json_is_string(value)) {
        // Parsing into a local keeps *out untouched when the text is refused.
        double d = 0.0;
        if (JSONNumber_ParseDoubleWhole(json_string_value(value), json_string_length(value), &d) != 0)
            return -4;
        return Store(out, d);
    }
    return -3;
}

int jansson_extend_getFloatValueByName(const json_t *object, const char *key, float *out)
{
    json_t *value = nullptr;
    const int r = Select(object, key, &value);
    if (r != 0)
        return r;
    // The text "5" is refused with -3 here, although the double getter reads it as 5.0.
    if (!json_is_number(value))
        return -3;
    return Store(out, JSONNumber_ToFloat(json_number_value(value)));
}

int jansson_extend_getBoolValueByName(const json_t *object, const char *key, int *out)
{
    json_t *value = nullptr;
    const int r = Select(object, key, &value);
    if (r != 0)
        return r;
    if (json_is_boolean(value))
        return Store(out, json_is_true(value) ? 1 : 0);
    // The test is "above 0", not "other than 0": -1 gives 0.
    if (json_is_integer(value))
        return Store(out, json_integer_value(value) > 0 ? 1 : 0);
    // The real is compared without truncation, so 0.5 gives 1 although the integer getters read it
    // as 0.
    if (json_is_real(value))
        return Store(out, json_real_value(value) > 0.0 ? 1 : 0);
    return -3;
}

int jansson_extend_getStringValueByName(const json_t *object, const char *key, const char **out)
{
    // This must come before Select, which would answer -2 for a null object with a key and -3
    // without one.
    if (!object)
        return -1;
    json_t *value = nullptr;
    const int r = Select(object, key, &value);
    if (r != 0)
        return r;
    if (!json_is_string(value))
        return -1;
    return Store(out, json_string_value(value));
}

int jansson_extend_getArrayByName(const json_t *object, const char *key, json_t **out)
{
    json_t *value = nullptr;
    const int r = Select(object, key, &value);
    if (r == -2)
        return -2;
    // At this point r can only be 0 or -3, the latter for a null object without a key. Since 0 is
    // also the answer for a refused value, a caller can tell the cases apart only by presetting
    // *out.
    if (r != 0 || !json_is_array(value))
        return 0;
    return Store(out, value);
}

int jansson_extend_check(const json_t *object, const char *key, json_type type)
{
    json_t *value = nullptr;
    // Both failures of Select fold into -1, because -2 here means "another type" and not "missing"
    // as in the getters.
    if (Select(object, key, &value) != 0)
        return -1;
    // jansson has separate types for true and false, and for integer and real, so a check for
    // JSON_TRUE on a false value gives -2.
    return json_typeof(value) == type ? 0 : -2;
}

// ---- the same over a list of objects ------------------------------------------------

int jansson_extend_getNodeByName_(const json_t *const *objects, uint32_t count, const char *key,
                                  json_t **out)
{
    return FirstOf(objects, count, key, out, jansson_extend_getNodeByName);
}

int jansson_extend_getIntValueByName_(const json_t *const *objects, uint32_t count,
                                      const char *key, int32_t *out)
{
    return FirstOf(objects, count, key, out, jansson_extend_getIntValueByName);
}

int jansson_extend_getLngValueByName_(const json_t *const *objects, uint32_t count,
                                      const char *key, long *out)
{
    return FirstOf(objects, count, key, out, jansson_extend_getLngValueByName);
}

int jansson_extend_getUIntValueByName_(const json_t *const *objects, uint32_t count,
                                       const char *key, uint32_t *out)
{
    return FirstOf(objects, count, key, out, jansson_extend_getUIntValueByName);
}

int jansson_extend_getULngValueByName_(const json_t *const *objects, uint32_t count,
                                       const char *key, unsigned long *out)
{
    return FirstOf(objects, count, key, out, jansson_extend_getULngValueByName);
}

int jansson_extend_getUInt64ValueByName_(const json_t *const *objects, uint32_t count,
                                         const char *key, uint64_t *out)
{
    return FirstOf(objects, count, key, out, jansson_extend_getUInt64ValueByName);
}

int jansson_extend_getDblValueByName_(const json_t *const *objects, uint32_t count,
                                      const char *key, double *out)
{
    // Text that does not parse (-4) does not stop the search; a later object may still supply the
    // number.
    return FirstOf(objects, count, key, out, jansson_extend_getDblValueByName);
}

int jansson_extend_getFloatValueByName_(const json_t *const *objects, uint32_t count,
                                        const char *key, float *out)
{
    return FirstOf(objects, count, key, out, jansson_extend_getFloatValueByName);
}

int jansson_extend_getBoolValueByName_(const json_t *const *objects, uint32_t count,
                                       const char *key, int *out)
{
    // The result code ends the search, not the value: a false in the first object wins over a true
    // in the second.
    return FirstOf(objects, count, key, out, jansson_extend_getBoolValueByName);
}

int jansson_extend_getStringValueByName_(const json_t *const *objects, uint32_t count,
                                         const char *key, const char **out)
{
    return FirstOf(objects, count, key, out, jansson_extend_getStringValueByName);
}

int jansson_extend_getArrayByName_(const json_t *const *objects, uint32_t count,
                                   const char *key, json_t **out)
{
    // The array getter answers 0 for a value of another type too, so with a key the search ends at
    // the first object that has the key, even if *out was not set there.
    return FirstOf(objects, count, key, out, jansson_extend_getArrayByName);
}
