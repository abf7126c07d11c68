// SimpleHTTPAuth: the value of an HTTP "Authorization" header for the HTTP
// client, in the Basic form (RFC 7617) and the Digest form (RFC 7616, with
// "qop=auth" as in RFC 2617).
//
// The HTTP client sends a Basic header up front for a GET configured for it,
// and builds either form for its one retry after a 401 reply, from the
// reply's "www-authenticate" challenge. These are pure text builders: no state
// between calls, nothing allocated, nothing logged (the texts carry
// credentials). A header is either built whole or not at all: a value too long
// for its area, a value that cannot be written inside the header's quotes, or
// an output area too small gives an error and an empty output, never a cut
// header. Digest is computed with the algorithm the header names: MD5 (also
// when the challenge names none) or SHA-256; any other algorithm is refused.
// A missing user name or password is taken as the empty text.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Basic ------------------------------------------------------------------

// Writes "Basic " and the base64 of "user:password" into out.
// Returns 0; -1 the base64 encoding failed; -2 "user:password" is longer than
// 159 characters; -3 no output area, or it is too small for the header. On a
// failure out holds the empty text (when there is room for it).
[[nodiscard]] int SimpleHTTPAuth_BuildBasic(const char *user, const char *password, char *out,
                                            size_t size);

// ---- Digest -----------------------------------------------------------------

// SimpleHTTPAuth_BuildDigestEx with a new random client nonce of 16 lower-case
// hex digits (from the system's random source).
// Returns the result of SimpleHTTPAuth_BuildDigestEx.
[[nodiscard]] int SimpleHTTPAuth_BuildDigest(const char *user, const char *password, const char *method,
                                             const char *uri, const char *challenge, uint32_t nonceCount,
                                             char *out, size_t size);

// Builds the Digest header answering a challenge ("Digest realm=..., nonce=...",
// with or without the leading "Digest"/"digest") for a request of method
// to uri:
//   Digest username="..", realm="..", nonce="..", uri="..", response=".."
// followed, when the challenge has them, by ", qop=auth, nc=%08x,
// cnonce=\"..\"" (for any qop the challenge offers), ", opaque=\"..\"" and
// ", algorithm=<the challenge's value>". A nonce count of 0 counts as 1.
// Returns 0;
//   -1 the challenge has no realm (or there is no challenge);
//   -2 it has no nonce;
//   -3 a value is too long: realm over 159, nonce over 299, qop over 47,
//      opaque over 299, algorithm over 31 characters, or a text to hash over
//      799 characters;
//   -4 a value cannot stand inside the header's quotes: the user name, realm,
//      nonce, URI, opaque value or client nonce holds a double quote, a
//      backslash or a control character (a line break among them);
//   -5 the challenge names an algorithm other than MD5 or SHA-256 (the
//      "-sess" forms included);
//   -6 no output area, or it is too small for the header;
//   -7 no method, URI, or (with a qop) client nonce.
// On a failure out holds the empty text (when there is room for it).
[[nodiscard]] int SimpleHTTPAuth_BuildDigestEx(const char *user, const char *password, const char *method,
                                               const char *uri, const char *challenge, uint32_t nonceCount,
                                               const char *clientNonce, char *out, size_t size);

// ---- helpers ----------------------------------------------------------------

// Copies the value of the challenge parameter name into out, cut to size - 1
// characters. A name counts only at the start of the challenge or after a
// space or a comma, and when "=" follows it after any spaces (so "nonce" is
// not found inside "cnonce"). A quoted value runs to the next double quote
// (no escapes); an unquoted one to the first space, comma, CR, LF or the end.
// Returns 0; -1 the parameter is absent, its quoted value is not closed, or
// there is no challenge, name or output area (out is then the empty text
// when there is room).
int SimpleHTTPAuth_DigestParam(const char *challenge, const char *name, char *out, size_t size);

// The MD5 of the text as 32 lower-case hex digits and a zero byte; the empty
// text when there is no text to hash.
void SimpleHTTPAuth_MD5Hex(const char *text, char out[33]);
