// hex: printing into the shared buffer and parsing into caller buffers.

#include "Libs/hex.h"

#include "Libs/wString.h"


namespace {

// Indexed by a value of 0 to 15, which a shift by 4 or a mask with 0x0F gives for any byte, so no
// lookup needs a range check.
constexpr char kDigits[] = "0123456789abcdef";


// Walks at most limit characters (stopping at the terminator as well).
int Parse(const char *text, uint32_t limit, unsigned char *out, uint32_t maximum,
          bool skipDash, int *consumed)
{
    uint32_t i = 0;
    uint32_t count = 0;
    // The limit is tested before the character is read, so a text without a terminator is not read
    // beyond limit.
    while (count < maximum && i < limit && text[i] != '\0') {
        // Separators are skipped only in front of a pair: "12:34" gives two bytes, while "1:23"
        // fails because ":" is then taken as the low digit.
        if (text[i] == ':' || (skipDash && text[i] == '-')) {
            i++;
            continue;
        }
        // A lone last character ends the walk without an error and is not counted: "abc" gives one
        // byte and a consumed count of 2.
        if (i + 1 >= limit || text[i + 1] == '\0')
            break;
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        // Bytes of earlier pairs stay in out when a later pair fails.
        if (high < 0 || low < 0)
            return -1;
        out[count++] = static_cast<unsigned char>((high << 4) | low);
        i += 2;
    }
    if (consumed)
        *consumed = static_cast<int>(i);
    return static_cast<int>(count);
}

}  // namespace

const char *hex_toString(const void *bytes, uint32_t count)
{
    // Halving the size instead of doubling count keeps the test free of 32-bit overflow, and the
    // strict bound leaves room for the terminator.
    if (count >= sizeof(g_StringBuffer) / 2 || (!bytes && count > 0))
        return nullptr;
    const unsigned char *in = static_cast<const unsigned char *>(bytes);
    for (uint32_t i = 0; i < count; i++) {
        g_StringBuffer[2 * i] = kDigits[in[i] >> 4];
        g_StringBuffer[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    g_StringBuffer[2 * count] = '\0';
    return g_StringBuffer;
}

void hex_printf(const void *, uint32_t)
{
}

void hex_printf2(const char *, const void *, uint32_t)
{
}

void hex_printf_ex(const void *, uint32_t)
{
}

int hex_parse_string(const char *text, void *bytes, uint32_t maximum, int *consumed)
{
    if (!text || !bytes)
        return -2;
    // UINT32_MAX stands for no length limit, so the terminator or maximum ends the walk.
    return Parse(text, UINT32_MAX, static_cast<unsigned char *>(bytes), maximum, false, consumed);
}

int hex_parse(const char *text, uint32_t length, void *bytes, uint32_t maximum)
{
    if (!text || !bytes)
        return -2;
    return Parse(text, length, static_cast<unsigned char *>(bytes), maximum, false, nullptr);
}

int hex_parse_ex(const char *text, uint32_t length, void *bytes, uint32_t maximum)
{
    if (!text || !bytes)
        return -2;
    return Parse(text, length, static_cast<unsigned char *>(bytes), maximum, true, nullptr);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
