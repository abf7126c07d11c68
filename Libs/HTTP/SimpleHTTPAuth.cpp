// SimpleHTTPAuth: Basic and Digest "Authorization" header values.
//
// Every text is formatted into a fixed area first; a text that does not fit
// refuses the header, because a cut credential or nonce would give a header
// that looks right and is computed from something else.

#include "Libs/HTTP/SimpleHTTPAuth.h"

#include "Libs/MD5.h"
#include "Libs/base64.h"
#include "Libs/sha256.h"

#include <bsd/stdlib.h>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kCredentialsArea = 160;
constexpr size_t kBase64Area = 256;
constexpr size_t kHashInputArea = 800;
constexpr size_t kRealmMax = 159;
constexpr size_t kNonceMax = 299;
constexpr size_t kQopMax = 47;
constexpr size_t kOpaqueMax = 299;
constexpr size_t kAlgorithmMax = 31;
constexpr size_t kClientNonceBytes = 8;  // 16 hex digits

// Room for the longest digest in hex (SHA-256) and its zero byte.
constexpr size_t kHexArea = 65;

enum DigestAlgorithm { Digest_MD5, Digest_SHA256 };

const char *OrEmpty(const char *text)
{
    return text ? text : "";
}

void ClearOut(char *out, size_t size)
{
    if (out && size > 0)
        out[0] = '\0';
}

// Finds a challenge parameter; *value and *length give its text in place.
// Returns 0, or -1 when absent or its quoted value is not closed.
int FindParam(const char *challenge, const char *name, const char **value, size_t *length)
{
    if (!challenge || !name || !*name)
        return -1;
    size_t nameLength = strlen(name);
    for (const char *at = strstr(challenge, name); at; at = strstr(at + 1, name)) {
        if (at != challenge && at[-1] != ' ' && at[-1] != ',')
            continue;
        const char *p = at + nameLength;
        while (*p == ' ')
            p++;
        if (*p != '=')
            continue;
        p++;
        while (*p == ' ')
            p++;
        if (*p == '"') {
            const char *end = strchr(p + 1, '"');
            if (!end)
                return -1;
            *value = p + 1;
            *length = (size_t)(end - p - 1);
        } else {
            *value = p;
            *length = strcspn(p, " ,\r\n");
        }
        return 0;
    }
    return -1;
}

// Reads an optional parameter into out (size bytes). Returns 1 found, 0
// absent, -1 longer than size - 1.
int ReadParam(const char *challenge, const char *name, char *out, size_t size)
{
    const char *value = nullptr;
    size_t length = 0;
    out[0] = '\0';
    if (FindParam(challenge, name, &value, &length) != 0)
        return 0;
    if (length >= size)
        return -1;
    memcpy(out, value, length);
    out[length] = '\0';
    return 1;
}

// True when the text can be written between the header's double quotes as it
// stands: no quote or backslash (nothing is escaped) and no control character
// (a line break would end the header).
bool FitsInQuotes(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p == '"' || *p == '\\' || *p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

bool EqualsIgnoringCase(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        char x = (*a >= 'a' && *a <= 'z') ? (char)(*a - 'a' + 'A') : *a;
        char y = (*b >= 'a' && *b <= 'z') ? (char)(*b - 'a' + 'A') : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

void ToHex(const uint8_t *bytes, size_t count, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

void HashHex(DigestAlgorithm algorithm, const char *text, char out[kHexArea])
{
    if (algorithm == Digest_MD5) {
        SimpleHTTPAuth_MD5Hex(text, out);
        return;
    }
    sha256_hash_context ctx;
    uint8_t digest[32];
    sha256_hash_init(&ctx);
    sha256_hash_update(&ctx, text, strlen(text));
    sha256_hash_final(&ctx, digest);
    ToHex(digest, sizeof digest, out);
}

// Accounts for a piece that snprintf wrote at *used. Returns false when it
// did not fit.
bool Advance(int written, size_t size, size_t *used)
{
    if (written < 0 || (size_t)written >= size - *used)
        return false;
    *used += (size_t)written;
    return true;
}

}  // namespace

// ---- Basic ------------------------------------------------------------------

int SimpleHTTPAuth_BuildBasic(const char *user, const char *password, char *out, size_t size)
{
    ClearOut(out, size);
    if (!out || size == 0)
        return -3;
    char credentials[kCredentialsArea];
    int n = snprintf(credentials, sizeof credentials, "%s:%s", OrEmpty(user), OrEmpty(password));
    if (n < 0 || (size_t)n >= sizeof credentials)
        return -2;
    char encoded[kBase64Area];
    if (base64_encode_s(credentials, (uint32_t)n, encoded, (int)sizeof encoded) < 0)
        return -1;
    int w = snprintf(out, size, "Basic %s", encoded);
    if (w < 0 || (size_t)w >= size) {
        out[0] = '\0';
        return -3;
    }
    return 0;
}

// ---- Digest -----------------------------------------------------------------

int SimpleHTTPAuth_BuildDigest(const char *user, const char *password, const char *method, const char *uri,
                               const char *challenge, uint32_t nonceCount, char *out, size_t size)
{
    // The client nonce is the client's own contribution to the response: it
    // must be one the server cannot predict from its challenge.
    uint8_t random[kClientNonceBytes];
    arc4random_buf(random, sizeof random);
    char clientNonce[2 * kClientNonceBytes + 1];
    ToHex(random, sizeof random, clientNonce);
    return SimpleHTTPAuth_BuildDigestEx(user, password, method, uri, challenge, nonceCount, clientNonce, out,
                                        size);
}

int SimpleHTTPAuth_BuildDigestEx(const char *user, const char *password, const char *method, const char *uri,
                                 const char *challenge, uint32_t nonceCount, const char *clientNonce,
                                 char *out, size_t size)
{
    ClearOut(out, size);
    if (!out || size == 0)
        return -6;
    if (!method || !uri)
        return -7;
    if (!challenge)
        return -1;
    user = OrEmpty(user);
    password = OrEmpty(password);

    const char *params = challenge;
    if (strncmp(params, "Digest", 6) == 0 || strncmp(params, "digest", 6) == 0) {
        const char *space = strchr(params, ' ');
        params = space ? space + 1 : params + strlen(params);
    }

    char realm[kRealmMax + 1], nonce[kNonceMax + 1], qop[kQopMax + 1], opaque[kOpaqueMax + 1],
        algorithm[kAlgorithmMax + 1];
    int r = ReadParam(params, "realm", realm, sizeof realm);
    if (r == 0)
        return -1;
    if (r < 0)
        return -3;
    r = ReadParam(params, "nonce", nonce, sizeof nonce);
    if (r == 0)
        return -2;
    if (r < 0)
        return -3;
    int hasQop = ReadParam(params, "qop", qop, sizeof qop);
    int hasOpaque = ReadParam(params, "opaque", opaque, sizeof opaque);
    int hasAlgorithm = ReadParam(params, "algorithm", algorithm, sizeof algorithm);
    if (hasQop < 0 || hasOpaque < 0 || hasAlgorithm < 0)
        return -3;
    if (hasQop && !clientNonce)
        return -7;

    // The header names the algorithm the server asked for, so the response
    // must be computed with that one.
    DigestAlgorithm hash = Digest_MD5;
    if (hasAlgorithm) {
        if (EqualsIgnoringCase(algorithm, "MD5"))
            hash = Digest_MD5;
        else if (EqualsIgnoringCase(algorithm, "SHA-256"))
            hash = Digest_SHA256;
        else
            return -5;
    }

    if (!FitsInQuotes(user) || !FitsInQuotes(realm) || !FitsInQuotes(nonce) || !FitsInQuotes(uri) ||
        (hasOpaque && !FitsInQuotes(opaque)) || (hasQop && !FitsInQuotes(clientNonce)))
        return -4;

    char nc[9];
    snprintf(nc, sizeof nc, "%08x", (unsigned)(nonceCount == 0 ? 1u : nonceCount));

    char text[kHashInputArea];
    char ha1[kHexArea], ha2[kHexArea], response[kHexArea];
    int n = snprintf(text, sizeof text, "%s:%s:%s", user, realm, password);
    if (n < 0 || (size_t)n >= sizeof text)
        return -3;
    HashHex(hash, text, ha1);
    n = snprintf(text, sizeof text, "%s:%s", method, uri);
    if (n < 0 || (size_t)n >= sizeof text)
        return -3;
    HashHex(hash, text, ha2);
    if (hasQop)
        n = snprintf(text, sizeof text, "%s:%s:%s:%s:auth:%s", ha1, nonce, nc, clientNonce, ha2);
    else
        n = snprintf(text, sizeof text, "%s:%s:%s", ha1, nonce, ha2);
    if (n < 0 || (size_t)n >= sizeof text)
        return -3;
    HashHex(hash, text, response);

    size_t used = 0;
    bool fits = Advance(snprintf(out, size,
                                 "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                                 user, realm, nonce, uri, response),
                        size, &used);
    if (fits && hasQop)
        fits = Advance(snprintf(out + used, size - used, ", qop=auth, nc=%s, cnonce=\"%s\"", nc, clientNonce),
                       size, &used);
    if (fits && hasOpaque)
        fits = Advance(snprintf(out + used, size - used, ", opaque=\"%s\"", opaque), size, &used);
    if (fits && hasAlgorithm)
        fits = Advance(snprintf(out + used, size - used, ", algorithm=%s", algorithm), size, &used);
    if (!fits) {
        out[0] = '\0';
        return -6;
    }
    return 0;
}

// ---- helpers ----------------------------------------------------------------

int SimpleHTTPAuth_DigestParam(const char *challenge, const char *name, char *out, size_t size)
{
    ClearOut(out, size);
    if (!out || size == 0)
        return -1;
    const char *value = nullptr;
    size_t length = 0;
    if (FindParam(challenge, name, &value, &length) != 0)
        return -1;
    if (length > size - 1)
        length = size - 1;
    memcpy(out, value, length);
    out[length] = '\0';
    return 0;
}

void SimpleHTTPAuth_MD5Hex(const char *text, char out[33])
{
    if (!out)
        return;
    out[0] = '\0';
    if (!text)
        return;
    const char *hex = MD5_HashToString(text, strlen(text));
    if (!hex || strlen(hex) != 32)
        return;
    memcpy(out, hex, 33);
}
