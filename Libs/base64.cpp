// base64: encoding and decoding into caller buffers.

#include "Libs/base64.h"

#include <climits>
#include <cstddef>

namespace {

// Converts bytes to Base64 text and back in buffers the caller supplies, and swaps the characters
// that are awkward in a URL. The public functions check pointers and work out the output length
// first; Encode and Decode then write without limits of their own. A size of 0 or less, as the _w
// forms pass, switches the size check off, so the caller must provide enough room.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Index of a character in the alphabet, or -1.
int Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Number of leading characters that belong to the input (up to length).
uint32_t InputLength(const char *text, uint32_t length)
{
    uint32_t n = 0;
    // Padding, a line break or any other foreign character ends the input, which is why Decode
    // never meets a Value of -1.
    while (n < length && Value(static_cast<unsigned char>(text[n])) >= 0)
        n++;
    return n;
}

uint32_t DecodedLength(uint32_t chars)
{
    uint32_t bytes = (chars / 4) * 3;
    uint32_t rest = chars % 4;
    // Two leftover characters carry one byte and three carry two; a single one has only 6 bits and
    // gives none. Seven characters make 3 + 2 = 5 bytes.
    if (rest >= 2)
        bytes += rest - 1;
    return bytes;
}

// The padded length of count bytes, or -1 when it is beyond an int.
int64_t EncodedLength(uint32_t count)
{
    int64_t length = ((static_cast<int64_t>(count) + 2) / 3) * 4;
    // One below INT_MAX keeps room for the terminator within an int.
    return length > INT_MAX - 1 ? -1 : length;
}

int Encode(const unsigned char *in, uint32_t count, char *out)
{
    char *o = out;
    uint32_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Three bytes form 24 bits, read out as four 6-bit indexes: "Man" becomes "TWFu".
        uint32_t group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *o++ = kAlphabet[(group >> 18) & 0x3F];
        *o++ = kAlphabet[(group >> 12) & 0x3F];
        *o++ = kAlphabet[(group >> 6) & 0x3F];
        *o++ = kAlphabet[group & 0x3F];
    }
    uint32_t rest = count - i;
    // The missing bytes count as zero bits and are marked by padding: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    if (rest > 0) {
        uint32_t group = uint32_t(in[i]) << 16;
        if (rest == 2)
            group |= uint32_t(in[i + 1]) << 8;
        *o++ = kAlphabet[(group >> 18) & 0x3F];
        *o++ = kAlphabet[(group >> 12) & 0x3F];
        *o++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<int>(o - out);
}

int Decode(const char *text, uint32_t chars, unsigned char *out)
{
    unsigned char *o = out;
    uint32_t group = 0;
    int filled = 0;
    for (uint32_t i = 0; i < chars; i++) {
        group = (group << 6) | static_cast<uint32_t>(Value(static_cast<unsigned char>(text[i])));
        if (++filled == 4) {
            *o++ = static_cast<unsigned char>(group >> 16);
            *o++ = static_cast<unsigned char>(group >> 8);
            *o++ = static_cast<unsigned char>(group);
            group = 0;
            filled = 0;
        }
    }
    // Two characters hold 12 bits, of which the low 4 are dropped: "TQ" is 1232, and 1232 >> 4 is
    // 77, the letter M. Three hold 18 bits and drop 2.
    if (filled == 2) {
        *o++ = static_cast<unsigned char>(group >> 4);
    } else if (filled == 3) {
        *o++ = static_cast<unsigned char>(group >> 10);
        *o++ = static_cast<unsigned char>(group >> 2);
    }
    return static_cast<int>(o - out);
}

}  // namespace

// Counts padding but no terminator, and stops at UINT32_MAX instead of wrapping.
uint32_t base64_length(uint32_t n)
{
    uint64_t length = ((static_cast<uint64_t>(n) + 2) / 3) * 4;
    return length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
}

int base64_encode_s(const void *bytes, uint32_t count, char *text, int size)
{
    if (!text || (!bytes && count > 0))
        return -2;
    int64_t length = EncodedLength(count);
    // The terminator needs one more byte: 3 input bytes require a size of 5.
    if (length < 0 || (size > 0 && length + 1 > size))
        return -1;
    return Encode(static_cast<const unsigned char *>(bytes), count, text);
}

int base64_encode_w(const void *bytes, uint32_t count, char *text)
{
    return base64_encode_s(bytes, count, text, 0);
}

int base64_decode_s(const char *text, uint32_t length, void *bytes, int size)
{
    if (!bytes || (!text && length > 0))
        return -2;
    uint32_t chars = length > 0 ? InputLength(text, length) : 0;
    uint32_t decoded = DecodedLength(chars);
    // Decoded bytes get no terminator, so a size equal to the decoded length is enough.
    if (decoded > INT_MAX || (size > 0 && decoded > static_cast<uint32_t>(size)))
        return -1;
    return Decode(text, chars, static_cast<unsigned char *>(bytes));
}

int base64_decode_w(const char *text, uint32_t length, void *bytes)
{
    return base64_decode_s(text, length, bytes, 0);
}

int base64_is_base64(char c)
{
    return Value(static_cast<unsigned char>(c)) >= 0 ? 1 : 0;
}

int base64_findChar(char c)
{
    int v = Value(static_cast<unsigned char>(c));
    // A foreign character gives 0, the same as 'A'; base64_is_base64 tells them apart.
    return v < 0 ? 0 : v;
}

char *base64_escape_url(char *destination, const char *text)
{
    if (!destination || !text)
        return destination;
    size_t i = 0;
    for (; text[i] != '\0'; i++) {
        char c = text[i];
        // One character replaces one, so the length stays the same and destination may be text
        // itself.
        destination[i] = c == '+' ? '-' : c == '/' ? '.' : c == '=' ? '_' : c;
    }
    destination[i] = '\0';
    return destination;
}

char *base64_unescape_url(char *destination, const char *text)
{
    if (!destination || !text)
        return destination;
    size_t i = 0;
    for (; text[i] != '\0'; i++) {
        char c = text[i];
        // Exact inverse of the mapping in base64_escape_url; both must change together.
        destination[i] = c == '-' ? '+' : c == '.' ? '/' : c == '_' ? '=' : c;
    }
    destination[i] = '\0';
    return destination;
}
