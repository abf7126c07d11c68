// MD5: the message digest of RFC 1321, for file and content fingerprints,
// download checks, name-derived uuids and HTTP Digest authentication.
//
// The digest is incremental (Init, any number of Updates, Final) over a
// context that the caller owns, usually on its stack. The file operations
// read a file in 8192-byte pieces from its start; relative paths are relative
// to the working directory (the data volume), absolute paths are used as
// given. Texts come back in the shared g_StringBuffer and stay valid only
// until its next user.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_Context {
    uint64_t count;       // bytes fed so far
    uint32_t state[4];    // A, B, C, D
    uint8_t buffer[64];   // the partial block, count % 64 bytes of it used
};

// ---- incremental digest -------------------------------------------------------

// Starts an MD5 computation.
void MD5_Init(MD5_Context *ctx);

// Feeds length bytes; any number of calls. Bytes may be none only when
// length is 0.
void MD5_Update(MD5_Context *ctx, const void *bytes, size_t length);

// Writes the 16-byte digest and wipes the context to zeros (start again with
// MD5_Init to reuse it).
void MD5_Final(uint8_t digest[16], MD5_Context *ctx);

// ---- texts and files --------------------------------------------------------

// The MD5 of length bytes as 32 lower-case hex digits in g_StringBuffer.
// Returns the text, or none when bytes is none with a non-zero length.
const char *MD5_HashToString(const void *bytes, size_t length);

// The MD5 of a file's content as 32 lower-case hex digits in g_StringBuffer;
// 32 zeros when the file cannot be read. Always returns the text.
const char *MD5_HashFileToString(const char *path);

// Compares the digests of two files byte by byte: negative, 0 when equal, or
// positive. A file that cannot be read counts as the all-zero digest, so two
// unreadable files compare equal.
int MD5_CompareFiles(const char *pathA, const char *pathB);

// Checks a file against an expected 16-byte digest.
// Returns 1 the file's digest equals it; 0 it differs; 255 the file cannot be
// hashed or no expected digest is given.
int MD5_ValidateFile(const char *path, const uint8_t expected[16]);
