// JSONHash: the fixed text form of a JSON value (compact, sorted keys, ASCII
// escapes, shortest reals) and its CRC-32.

#include "Libs/JSON/JSONHash.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Libs/crc.h"

namespace {

// jansson refuses deeper documents when it parses; the same bound stops a
// cycle built by hand.
constexpr int kMaxDepth = 2048;

void AppendEscape(std::string *out, uint32_t unit)
{
    char seq[8];
    std::snprintf(seq, sizeof seq, "\\u%04x", (unsigned)unit);
    out->append(seq);
}

// Decodes one UTF-8 sequence at text[i]; 0 when it is not a valid one
// (overlong, surrogate, above U+10FFFF or cut short).
size_t DecodeUtf8(const unsigned char *text, size_t length, size_t i, uint32_t *cp)
{
    const unsigned char c = text[i];
    size_t n;
    uint32_t v;
    if (c < 0x80)
        return *cp = c, 1;
    if ((c & 0xE0) == 0xC0)
        n = 2, v = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, v = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, v = c & 0x07;
    else
        return 0;
    // Checked before the continuation bytes are read, so a lead byte near the end of the text
    // cannot cause a read past length.
    if (i + n > length)
        return 0;
    for (size_t k = 1; k < n; k++) {
        if ((text[i + k] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (text[i + k] & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the sequence length. C0 80, for example, decodes to 0 with n = 2, which
    // is below 0x80, so it is refused as overlong.
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

void AppendString(std::string *out, const char *text, size_t length)
{
    const unsigned char *p = (const unsigned char *)text;
    out->push_back('"');
    for (size_t i = 0; i < length;) {
        uint32_t cp = 0;
        size_t n = DecodeUtf8(p, length, i, &cp);
        if (n == 0) {
            // A byte that is no character: the replacement character, as a
            // decoder that replaces errors reads it.
            cp = 0xFFFD;
            n = 1;
        }
        // The position moves on before the switch because the short escapes leave it with
        // continue, which goes straight to the next loop test.
        i += n;
        switch (cp) {
        case '"': out->append("\\\""); continue;
        case '\\': out->append("\\\\"); continue;
        case '\b': out->append("\\b"); continue;
        case '\f': out->append("\\f"); continue;
        case '\n': out->append("\\n"); continue;
        case '\r': out->append("\\r"); continue;
        case '\t': out->append("\\t"); continue;
        default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out->push_back((char)cp);
        } else if (cp > 0xFFFF) {
            cp -= 0x10000;
            AppendEscape(out, 0xD800 | (cp >> 10));
            AppendEscape(out, 0xDC00 | (cp & 0x3FF));
        } else {
            AppendEscape(out, cp);
        }
    }
    out->push_back('"');
}

// Writes one value and recurses into members and elements. The first failure is passed straight
// up, so the brackets opened so far stay unclosed in out.
int Dump(const json_t *value, std::string *out, int depth)
{
    // The root has depth 0, so a value at depth 2048 is still written and its children are
    // refused.
    if (depth > kMaxDepth)
        return -2;
    switch (json_typeof(value)) {
    case JSON_OBJECT: {
        // Holds borrowed key pointers, which stay valid only while the object is left unchanged.
        std::vector<const char *> keys;
        keys.reserve(json_object_size(value));
        const char *key;
        json_t *member;
        json_object_foreach(const_cast<json_t *>(value), key, member)
            keys.push_back(key);
        // strcmp compares bytes as unsigned, so keys with non-ASCII characters sort after ASCII
        // ones even where char is signed.
        std::sort(keys.begin(), keys.end(),
                  [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
        out->push_back('{');
        for (size_t i = 0; i < keys.size(); i++) {
            if (i)
                out->push_back(',');
            AppendString(out, keys[i], std::strlen(keys[i]));
            out->push_back(':');
            int r = Dump(json_object_get(value, keys[i]), out, depth + 1);
            if (r != 0)
                return r;
        }
        out->push_back('}');
        return 0;
    }
    case JSON_ARRAY: {
        out->push_back('[');
        for (size_t i = 0; i < json_array_size(value); i++) {
            if (i)
                out->push_back(',');
            int r = Dump(json_array_get(value, i), out, depth + 1);
            if (r != 0)
                return r;
        }
        out->push_back(']');
        return 0;
    }
    case JSON_STRING:
        AppendString(out, json_string_value(value), json_string_length(value));
        return 0;
    case JSON_INTEGER: {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%lld", (long long)json_integer_value(value));
        out->append(digits);
        return 0;
    }
    case JSON_REAL:
        // A failed real is turned into -2, since -1 is kept for a missing value or out.
        return JSONHash_AppendReal(json_real_value(value), out) == 0 ? 0 : -2;
    case JSON_TRUE:
        out->append("true");
        return 0;
    case JSON_FALSE:
        out->append("false");
        return 0;
    case JSON_NULL:
        out->append("null");
        return 0;
    }
    return -2;
}

}  // namespace

int JSONHash_AppendReal(double value, std::string *out)
{
    if (!out || !std::isfinite(value))
        return -1;
    // The shortest digits that read back as this double, in scientific form:
    // "[-]d[.ddd]e(+|-)XX".
    char text[64];
    // to_chars writes no terminator, but the digit loop and atoi below need one, so it is added at
    // r.ptr.
    std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    if (r.ec != std::errc())
        return -1;
    *r.ptr = '\0';
    const char *p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    std::string digits;
    // Gathers the significant digits without the point: "1.235e+02" gives "1235", with exponent 2
    // read next.
    while (*p && *p != 'e') {
        if (*p != '.')
            digits.push_back(*p);
        p++;
    }
    int exponent = *p == 'e' ? std::atoi(p + 1) : 0;
    // The sign is taken from the text, not from a comparison with zero, so negative zero comes out
    // as "-0.0".
    if (negative)
        out->push_back('-');
    const int count = (int)digits.size();
    // 0.0001 has exponent -4 and stays fixed, while 0.00001 becomes "1e-05" and 1e16 becomes
    // "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out->push_back(digits[0]);
        if (count > 1) {
            out->push_back('.');
            out->append(digits, 1, std::string::npos);
        }
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out->append(tail);
        return 0;
    }
    // Fixed notation: the point sits after exponent + 1 digits.
    const int point = exponent + 1;
    // With digits "12" and exponent -4, point is -3, so three zeros follow "0." and the result is
    // 0.00012.
    if (point <= 0) {
        out->append("0.");
        out->append((size_t)-point, '0');
        out->append(digits);
    } else if (point < count) {
        // Digits "1235" with point 3 are split into "123.5".
        out->append(digits, 0, (size_t)point);
        out->push_back('.');
        out->append(digits, (size_t)point, std::string::npos);
    } else {
        // Digits "15" with point 4 need two zeros of padding and become "1500.0".
        out->append(digits);
        out->append((size_t)(point - count), '0');
        out->append(".0");
    }
    return 0;
}

int JSONHash_Dump(const json_t *value, std::string *out)
{
    if (!value || !out)
        return -1;
    return Dump(value, out, 0);
}

int JSONHash_Crc32(const json_t *value, uint32_t *hash)
{
    std::string text;
    int r = JSONHash_Dump(value, &text);
    if (r != 0)
        return r;
    // A caller may pass no hash just to learn whether the value has a text form.
    if (hash)
        *hash = crc32(0u, (const void *)text.data(), (uint32_t)text.size());
    return 0;
}
