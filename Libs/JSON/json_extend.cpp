// json_extend: json-parser routed to WAllocator, and getters by member name.

#include "Libs/JSON/json_extend.h"

#include "Libs/JSON/JSONNumber.h"
#include "Libs/WAllocator.h"

#include <cstring>

namespace {

// json-parser sets zero when it counts on the block being cleared, so the flag has to be honoured.
// The last parameter is the library's user data, which nothing here uses.
void *ParserAlloc(size_t size, int zero, void *)
{
    return zero ? WAllocator_Calloc(size) : WAllocator_Alloc(size);
}

void ParserFree(void *block, void *)
{
    WAllocator_Free(block);
}

// The one settings record of both parse and free, so a tree always goes back
// to the allocator it came from.
json_settings ParserSettings(void)
{
    json_settings settings;
    // Clearing the record first gives the fields not set below a defined value: no memory limit,
    // no optional syntax and null user data.
    memset(&settings, 0, sizeof settings);
    settings.mem_alloc = ParserAlloc;
    settings.mem_free = ParserFree;
    return settings;
}

// The member that a getter reads. 0 with *member set; -3 no value; -1 not an
// object; -2 no member of that name.
int FindMember(const json_value *value, const char *key, const json_value **member)
{
    if (!value)
        return -3;
    if (value->type != json_object)
        return -1;
    // A null key is not a way to read the value itself, as it is in the jansson getters; it counts
    // as a name that is not there.
    if (!key)
        return -2;
    const size_t length = strlen(key);
    // A linear scan in document order, so the first duplicate wins: {"a":1,"a":2} reads as 1 for
    // "a".
    for (unsigned int i = 0; i < value->u.object.length; i++) {
        const json_object_entry &entry = value->u.object.values[i];
        // Names are compared with their length: a name may hold a NUL.
        if (entry.name_length == length && memcmp(entry.name, key, length) == 0) {
            *member = entry.value;
            return 0;
        }
    }
    return -2;
}

// A null out skips only the write. Get has already run the conversion by then, so text that cannot
// be read still gives -4.
template <typename T>
int Store(T *out, T v)
{
    if (out)
        *out = v;
    return 0;
}

// Both number getters and the string parsers take the whole text or nothing.
bool WholeText(const json_value *member, const char *end)
{
    // The parsers report where they stopped, and that must be the end given by the stored length.
    // For "12x" they stop after 2 of 3 bytes, so the text is refused; a NUL inside the text is
    // caught the same way.
    return end == member->u.string.ptr + member->u.string.length;
}

// A signed 32-bit reading of a member: 0 with *v; -3 unusable type; -4 text.
int ReadSigned32(const json_value *member, int32_t *v)
{
    switch (member->type) {
    // Integers wrap to their low 32 bits: 4294967295 reads as -1 and 4294967296 as 0.
    case json_integer:
        *v = (int32_t)(uint32_t)(uint64_t)member->u.integer;
        return 0;
    case json_double:
        *v = (int32_t)(uint32_t)JSONNumber_TruncateReal(member->u.dbl);
        return 0;
    // Text is limited where an integer wraps: the string "4294967296" gives 2147483647, the
    // integer 4294967296 gives 0.
    case json_string: {
        const char *end = nullptr;
        const int32_t parsed = JSONNumber_ParseLong32(member->u.string.ptr, &end);
        if (!WholeText(member, end))
            return -4;
        *v = parsed;
        return 0;
    }
    default:
        return -3;
    }
}

// An unsigned reading; wide selects all 64 bits of an integer or a double.
int ReadUnsigned(const json_value *member, bool wide, uint64_t *v)
{
    switch (member->type) {
    // A negative integer keeps its bit pattern: -1 stays 18446744073709551615 when wide, and the
    // narrowing below makes it 4294967295 otherwise.
    case json_integer:
        *v = (uint64_t)member->u.integer;
        break;
    case json_double:
        *v = JSONNumber_TruncateReal(member->u.dbl);
        break;
    // Text is parsed as 32 bits even for a wide reading, so it never exceeds 4294967295; that is
    // why this case returns directly and skips the narrowing.
    case json_string: {
        const char *end = nullptr;
        const uint32_t parsed = JSONNumber_ParseULong32(member->u.string.ptr, &end);
        if (!WholeText(member, end))
            return -4;
        *v = parsed;
        return 0;
    }
    default:
        return -3;
    }
    // Only the integer and double cases arrive here; both hold a 64-bit pattern that is cut to its
    // low half unless wide is set.
    if (!wide)
        *v = (uint32_t)*v;
    return 0;
}

int ReadDouble(const json_value *member, double *v)
{
    switch (member->type) {
    case json_integer:
        *v = (double)member->u.integer;
        return 0;
    case json_double:
        *v = member->u.dbl;
        return 0;
    case json_string:
        // Whatever failure the parser reports becomes -4, which keeps unreadable text apart from
        // an unusable type (-3).
        return JSONNumber_ParseDoubleWhole(member->u.string.ptr, member->u.string.length, v) == 0
                   ? 0
                   : -4;
    default:
        return -3;
    }
}

// The member must already be known to be a string, since u is a union and its string part means
// nothing for other types. The comparison is exact in case and length, so "TRUE" and "true " do
// not match "true".
bool TextIs(const json_value *member, const char *text)
{
    const size_t length = strlen(text);
    return member->u.string.length == length && memcmp(member->u.string.ptr, text, length) == 0;
}

// Finds the member and applies a reading that answers 0, -3 or -4.
template <typename T, typename Read>
int Get(const json_value *value, const char *key, T *out, Read read)
{
    const json_value *member = nullptr;
    const int r = FindMember(value, key, &member);
    if (r != 0)
        return r;
    // The reading goes into a local, not into *out. Some of the readers passed in assign *v even
    // when they fail; that value ends here and is dropped with the error return.
    T v{};
    const int rr = read(member, &v);
    if (rr != 0)
        return rr;
    return Store(out, v);
}

template <typename T, typename Getter>
int FirstOf(const json_value *const *values, uint32_t count, const char *key, T *out, Getter get)
{
    // Stays -1 only if no entry was tried: a null list, a count of 0 or nothing but null entries.
    int result = -1;
    if (!values)
        return result;
    for (uint32_t i = 0; i < count; i++) {
        // A null entry would make the getter answer -3 and hide the result of an earlier real
        // attempt.
        if (!values[i])
            continue;
        result = get(values[i], key, out);
        // Any failure, -4 for unreadable text included, moves on to the next value; only the last
        // one is reported.
        if (result == 0)
            break;
    }
    return result;
}

}  // namespace

// ---- parsing ----------------------------------------------------------------

json_value *json_extend_parse(const char *text, size_t length, char *error)
{
    // Stands in when the caller wants no message, so the parser is handed a buffer of
    // json_error_max bytes either way. A caller's own buffer must be at least that large.
    char local[json_error_max];
    char *message = error ? error : local;
    // Cleared before the check of text, so a null text returns null with an empty message and not
    // with stale bytes.
    message[0] = '\0';
    if (!text)
        return nullptr;
    json_settings settings = ParserSettings();
    return json_parse_ex(&settings, text, length, message);
}

// Takes the root that json_extend_parse returned. A node obtained from a getter still belongs to
// its tree; freeing it here would leave its parent pointing at released memory.
void json_extend_free(json_value *value)
{
    if (!value)
        return;
    // The settings are built again and not kept from the parse; they match because both calls use
    // ParserSettings.
    json_settings settings = ParserSettings();
    json_value_free_ex(&settings, value);
}

// ---- getters by member name -------------------------------------------------------

int json_extend_getNodeByName(const json_value *value, const char *key, const json_value **out)
{
    // Clearing first means that a missing member or a value that is not an object leaves null in
    // *out. With a null value *out is not touched.
    if (value && out)
        *out = nullptr;
    // The reading accepts every type, so a member holding JSON null succeeds and yields its node,
    // not a null pointer.
    return Get(value, key, out, [](const json_value *m, const json_value **v) {
        *v = m;
        return 0;
    });
}

int json_extend_getIntValueByName(const json_value *value, const char *key, int32_t *out)
{
    return Get(value, key, out, ReadSigned32);
}

int json_extend_getLngValueByName(const json_value *value, const char *key, long *out)
{
    // The 32-bit reading is widened with its sign, so 4294967295 gives -1 even where long has 64
    // bits.
    return Get(value, key, out, [](const json_value *m, long *v) {
        // Starts at 0 because the assignment below runs even when the reading fails and leaves s
        // unset.
        int32_t s = 0;
        const int r = ReadSigned32(m, &s);
        *v = s;
        return r;
    });
}

int json_extend_getUIntValueByName(const json_value *value, const char *key, uint32_t *out)
{
    return Get(value, key, out, [](const json_value *m, uint32_t *v) {
        uint64_t u = 0;
        const int r = ReadUnsigned(m, false, &u);
        *v = (uint32_t)u;
        return r;
    });
}

int json_extend_getULngValueByName(const json_value *value, const char *key, unsigned long *out)
{
    // The value is widened without a sign: -1 gives 4294967295 whether long has 32 or 64 bits.
    return Get(value, key, out, [](const json_value *m, unsigned long *v) {
        uint64_t u = 0;
        const int r = ReadUnsigned(m, false, &u);
        *v = (unsigned long)(uint32_t)u;
        return r;
    });
}

int json_extend_getUInt64ValueByName(const json_value *value, const char *key, uint64_t *out)
{
    // Wide keeps all 64 bits of an integer or a double, while text still stops at 4294967295.
    return Get(value, key, out,
               [](const json_value *m, uint64_t *v) { return ReadUnsigned(m, true, v); });
}

int json_extend_getDblValueByName(const json_value *value, const char *key, double *out)
{
    return Get(value, key, out, ReadDouble);
}

int json_extend_getFloatValueByName(const json_value *value, const char *key, float *out)
{
    // Reading as a double first gives this getter the same accepted types and texts as the double
    // getter; only the last step narrows. On failure d is still 0.0, and Get drops the result.
    return Get(value, key, out, [](const json_value *m, float *v) {
        double d = 0.0;
        const int r = ReadDouble(m, &d);
        *v = JSONNumber_ToFloat(d);
        return r;
    });
}

int json_extend_getBoolValueByName(const json_value *value, const char *key, int *out)
{
    return Get(value, key, out, [](const json_value *m, int *v) {
        switch (m->type) {
        case json_boolean:
            *v = m->u.boolean ? 1 : 0;
            return 0;
        // Numbers count as true only above zero, so -5 gives 0, as does -0.5 in the double case.
        case json_integer:
            *v = m->u.integer > 0 ? 1 : 0;
            return 0;
        case json_double:
            *v = m->u.dbl > 0.0 ? 1 : 0;
            return 0;
        // Only these four spellings are known. Numeric text is not read as a number here: "1"
        // gives -4, although the integer 1 gives 1.
        case json_string:
            if (TextIs(m, "True") || TextIs(m, "true")) {
                *v = 1;
                return 0;
            }
            if (TextIs(m, "False") || TextIs(m, "false")) {
                *v = 0;
                return 0;
            }
            return -4;
        // JSON null, objects and arrays end here.
        default:
            return -3;
        }
    });
}

int json_extend_getStringValueByName(const json_value *value, const char *key, const char **out)
{
    // Cleared before the search, so a missing member or one that is not a string leaves null, not
    // an older pointer.
    if (value && out)
        *out = nullptr;
    return Get(value, key, out, [](const json_value *m, const char **v) {
        // The text is lent by the tree and must not be used after json_extend_free. Its length is
        // not passed on, so a reader that stops at NUL sees only the part before an embedded one.
        if (m->type != json_string)
            return -3;
        *v = m->u.string.ptr;
        return 0;
    });
}

int json_extend_getArrayByName(const json_value *value, const char *key, const json_value **out)
{
    return Get(value, key, out, [](const json_value *m, const json_value **v) {
        // A value of another type is a failure here, unlike in the jansson array getter, which
        // answers 0 for it.
        if (m->type != json_array)
            return -3;
        *v = m;
        return 0;
    });
}

// ---- the same over a list of values ---------------------------------------------------

int json_extend_getNodeByName_(const json_value *const *values, uint32_t count, const char *key,
                               const json_value **out)
{
    // The node getter accepts any type, so the first value that has the member ends the search,
    // even if the member is JSON null.
    return FirstOf(values, count, key, out, json_extend_getNodeByName);
}

int json_extend_getIntValueByName_(const json_value *const *values, uint32_t count,
                                   const char *key, int32_t *out)
{
    return FirstOf(values, count, key, out, json_extend_getIntValueByName);
}

int json_extend_getLngValueByName_(const json_value *const *values, uint32_t count,
                                   const char *key, long *out)
{
    return FirstOf(values, count, key, out, json_extend_getLngValueByName);
}

int json_extend_getUIntValueByName_(const json_value *const *values, uint32_t count,
                                    const char *key, uint32_t *out)
{
    return FirstOf(values, count, key, out, json_extend_getUIntValueByName);
}

int json_extend_getULngValueByName_(const json_value *const *values, uint32_t count,
                                    const char *key, unsigned long *out)
{
    return FirstOf(values, count, key, out, json_extend_getULngValueByName);
}

int json_extend_getUInt64ValueByName_(const json_value *const *values, uint32_t count,
                                      const char *key, uint64_t *out)
{
    return FirstOf(values, count, key, out, json_extend_getUInt64ValueByName);
}

int json_extend_getDblValueByName_(const json_value *const *values, uint32_t count,
                                   const char *key, double *out)
{
    return FirstOf(values, count, key, out, json_extend_getDblValueByName);
}

int json_extend_getFloatValueByName_(const json_value *const *values, uint32_t count,
                                     const char *key, float *out)
{
    return FirstOf(values, count, key, out, json_extend_getFloatValueByName);
}

int json_extend_getBoolValueByName_(const json_value *const *values, uint32_t count,
                                    const char *key, int *out)
{
    // A readable false ends the search with 0 just as a true does; text such as "yes" gives -4 and
    // lets the next value try.
    return FirstOf(values, count, key, out, json_extend_getBoolValueByName);
}

int json_extend_getStringValueByName_(const json_value *const *values, uint32_t count,
                                      const char *key, const char **out)
{
    // Each failed attempt sets *out to null again, so when at least one value was tried and none
    // succeeded, the caller is left with null.
    return FirstOf(values, count, key, out, json_extend_getStringValueByName);
}

int json_extend_getArrayByName_(const json_value *const *values, uint32_t count,
                                const char *key, const json_value **out)
{
    // A member that is not an array gives -3, so the search goes on to a later value that has a
    // real array under the name.
    return FirstOf(values, count, key, out, json_extend_getArrayByName);
}
