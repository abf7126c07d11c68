// uuid: bytes with their text, random and name-based generation, parsing.

#include "Libs/uuid.h"

#include <cstring>

#include <mbedtls/sha1.h>

#include <uuid/uuid.h>

#include "Libs/MD5.h"
#include "Libs/hex.h"

namespace {

// Keeps a 16-byte identifier and its printable form in step, and creates, compares and parses such
// identifiers. Changes to the bytes mostly pass through uuid_Set, which copies them and then has
// uuid_Update rewrite the text. The generators first build their result in a local array, so a
// failure leaves the record alone. Parsing instead writes straight into the record while it reads,
// and its callers judge the result by the number of characters consumed and bytes stored.
constexpr char kDigits[] = "0123456789abcdef";

// A dash follows bytes 3, 5, 7 and 9 in the text form.
bool DashAfter(int byteIndex)
{
    return byteIndex == 3 || byteIndex == 5 || byteIndex == 7 || byteIndex == 9;
}

}  // namespace

int uuid_ToString(const void *bytes, char *text)
{
    if (!bytes || !text)
        return -1;
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    char *out = text;
    for (int i = 0; i < 16; i++) {
        *out++ = kDigits[in[i] >> 4];
        *out++ = kDigits[in[i] & 0x0F];
        // Four dashes join the 32 digits, so with the NUL exactly 37 bytes are written.
        if (DashAfter(i))
            *out++ = '-';
    }
    *out = '\0';
    return 0;
}

int uuid_ToStringEx(const void *bytes, char *text)
{
    if (!bytes || !text)
        return -1;
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    for (int i = 0; i < 16; i++) {
        text[2 * i] = kDigits[in[i] >> 4];
        text[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    text[32] = '\0';
    return 0;
}

void uuid_Update(uuid *u)
{
    if (u)
        uuid_ToString(u->data, u->text);
}

uint8_t *uuid_GetData(uuid *u)
{
    return u ? u->data : nullptr;
}

void uuid_Set(uuid *u, const void *bytes)
{
    if (!u || !bytes)
        return;
    // memmove allows the source to be this record's own bytes.
    std::memmove(u->data, bytes, sizeof u->data);
    uuid_Update(u);
}

void uuid_Copy(uuid *target, const uuid *source)
{
    // Passing the record as plain bytes works because data is its first member; placing a field
    // before it would break this. uuid_Set also handles a missing record.
    uuid_Set(target, source);
}

void uuid_SetData(uuid *u, const void *bytes, size_t length)
{
    if (!u || (!bytes && length > 0))
        return;
    if (length > sizeof u->data)
        length = sizeof u->data;
    // A length of 0 may come with no bytes at all, and then only the text is refreshed. A length
    // of 4 replaces the first four bytes and keeps the other twelve.
    if (length > 0)
        std::memmove(u->data, bytes, length);
    uuid_Update(u);
}

void uuid_Export(uint8_t target[16], const uuid *u)
{
    if (target && u)
        std::memmove(target, u->data, sizeof u->data);
}

void uuid_Clear(uuid *u)
{
    if (!u)
        return;
    std::memset(u->data, 0, sizeof u->data);
    uuid_Update(u);
}

int uuid_IsEmpty(const void *bytes)
{
    if (!bytes)
        return 1;
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    for (int i = 0; i < 16; i++) {
        if (in[i] != 0)
            return 0;
    }
    return 1;
}

int uuid_ValidateData(const void *bytes, size_t length)
{
    if (length != 16 || !bytes)
        return 0;
    return uuid_IsEmpty(bytes) ? 0 : 1;
}

int uuid_Compare(const void *a, const void *b)
{
    // A missing a against a given b yields 0 - 1 = -1, and two missing sides count as equal.
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (int i = 0; i < 16; i++) {
        if (x[i] != y[i])
            return static_cast<int>(x[i]) - static_cast<int>(y[i]);
    }
    return 0;
}

int uuid_Generate(uuid *u)
{
    if (!u)
        return -1;
    uuid_t fresh;
    uuid_generate_random(fresh);
    uuid_Set(u, fresh);
    return 0;
}

int uuid_GenerateHash(uuid *u, const char *name)
{
    if (!u || !name)
        return -1;
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, name, std::strlen(name));
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    // The digest is complete before the record changes, so name may be the record's own text.
    uuid_Set(u, digest);
    return 0;
}

int uuid_GenerateV5(uuid *u, const void *nameSpace, const void *data, int32_t length)
{
    if (!u || !nameSpace || length < 0 || (!data && length > 0))
        return -1;
    uint8_t digest[20];
    mbedtls_sha1_context ctx;
    mbedtls_sha1_init(&ctx);
    int r = mbedtls_sha1_starts_ret(&ctx);
    if (r == 0)
        r = mbedtls_sha1_update_ret(&ctx, static_cast<const unsigned char *>(nameSpace), 16);
    // Each step runs only while r is 0, so the first error is kept. Empty data skips this step,
    // and the hash then covers the namespace alone.
    if (r == 0 && length > 0)
        r = mbedtls_sha1_update_ret(&ctx, static_cast<const unsigned char *>(data),
                                    static_cast<size_t>(length));
    if (r == 0)
        r = mbedtls_sha1_finish_ret(&ctx, digest);
    // The context is released before r is examined, so the failure path frees it too.
    mbedtls_sha1_free(&ctx);
    if (r != 0)
        return -2;
    // The high four bits become version 5 and the low four stay: 0xAB turns into 0x5B. In byte 8
    // the top two bits become 10, so 0xFF turns into 0xBF. uuid_Set then takes the first 16 of the
    // 20 digest bytes.
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    uuid_Set(u, digest);
    return 0;
}

namespace {

// The reading step of uuid_Parse_; *count receives the number of bytes read.
int ParseBytes(uuid *u, const char *text, size_t length, int *count)
{
    *count = 0;
    if (!u || !text)
        return -4;
    if (length < 36)
        return -1;
    // One dash at any of the four places is enough to pass; the 36-character minimum above makes
    // these reads valid.
    if (text[8] != '-' && text[13] != '-' && text[18] != '-' && text[23] != '-')
        return -2;
    // Reading is bounded by the even part of the given length as well as by
    // the text's end, so a caller may hand a text that is not terminated.
    const size_t limit = length & ~static_cast<size_t>(1);
    size_t pos = 0;
    // After a skipped dash pos can be odd, so pos + 1 needs its own check: with length 36 and pos
    // 35 the pair's second character would lie outside.
    while (*count < 16 && pos < limit && pos + 1 < length && text[pos] != '\0' &&
           text[pos + 1] != '\0') {
        // A dash is skipped only where a pair would begin. Inside a pair, as in "a-", it counts as
        // a bad digit and ends the parse with -3.
        if (text[pos] == '-') {
            pos++;
            continue;
        }
        int high = hex_digit(text[pos]);
        int low = hex_digit(text[pos + 1]);
        if (high < 0 || low < 0)
            return -3;
        u->data[(*count)++] = static_cast<uint8_t>((high << 4) | low);
        pos += 2;
    }
    uuid_Update(u);
    return static_cast<int>(pos);
}

}  // namespace

int uuid_Parse_(uuid *u, const char *text, size_t length)
{
    int count;
    return ParseBytes(u, text, length, &count);
}

int uuid_Parse(uuid *u, const char *text)
{
    if (!text)
        return -4;
    // Extra dashes can make 36 characters hold fewer than 16 bytes; such a
    // text would leave stale bytes behind, so it is no uuid.
    int count;
    int consumed = ParseBytes(u, text, std::strlen(text), &count);
    // Both numbers are needed. Sixteen bytes with only three dashes consume 35 characters and are
    // refused, while the usual form consumes 32 + 4 = 36. A missing record gives -4 and so also
    // ends as 1.
    return consumed == 36 && count == 16 ? 0 : 1;
}

int uuid_ParseL(uuid *u, const char *text)
{
    if (!text)
        return -4;
    // Success here is a positive character count, unlike the 0 of uuid_Parse.
    return uuid_Parse_(u, text, std::strlen(text));
}

int uuid_tryParse(uuid *u, const char *text)
{
    return uuid_Parse(u, text) == 0 ? 1 : 0;
}

int uuid_Validate(const char *text)
{
    if (!text)
        return 0;
    for (int i = 0; i < 36; i++) {
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        // Each place must hold its exact kind of character, which is stricter than uuid_Parse.
        // Stopping at the first mismatch relies on hex_digit being negative for NUL, so that a
        // short text is not read past its end.
        if (dash ? text[i] != '-' : hex_digit(text[i]) < 0)
            return 0;
    }
    return text[36] == '\0' ? 1 : 0;
}
