// KeyRecordBytes: the envelope of the key and certificate records, and the
// bounded big-endian reader and writer their bodies are read and written
// with.
#pragma once

#include "Libs/Buffer.h"
#include "Libs/crc.h"

#include <cstdint>
#include <cstring>

namespace KeyRecordBytes {

// Bounded big-endian reader over one record body; once a read runs past the
// end, ok is false and every later read gives 0.
struct Reader {
    const uint8_t *p;
    uint32_t size;
    uint32_t pos;
    bool ok;

    const uint8_t *Take(uint32_t n)
    {
        if (!ok || n > size - pos) {
            ok = false;
            return nullptr;
        }
        const uint8_t *at = p + pos;
        pos += n;
        return at;
    }
    uint8_t U8()
    {
        const uint8_t *at = Take(1);
        return at ? at[0] : 0;
    }
    uint16_t U16()
    {
        uint16_t v = 0;
        if (const uint8_t *at = Take(2))
            Memory_ParseUInt16(at, &v);
        return v;
    }
    uint32_t U32()
    {
        uint32_t v = 0;
        if (const uint8_t *at = Take(4))
            Memory_ParseUInt32(at, &v);
        return v;
    }
    uint64_t U64()
    {
        uint64_t v = 0;
        if (const uint8_t *at = Take(8))
            Memory_ParseUInt64(at, &v);
        return v;
    }
};

// Appends big-endian numbers and bytes to an area whose room was checked.
struct Writer {
    uint8_t *p;
    uint32_t pos;

    void U8(uint8_t v) { p[pos++] = v; }
    void U16(uint16_t v) { pos += (uint32_t)Memory_UInt16ToBuffer(&v, p + pos); }
    void U32(uint32_t v) { pos += (uint32_t)Memory_UInt32ToBuffer(&v, p + pos); }
    void U64(uint64_t v) { pos += (uint32_t)Memory_UInt64ToBuffer(&v, p + pos); }
    void Bytes(const void *b, uint32_t n)
    {
        if (n > 0)
            std::memcpy(p + pos, b, n);
        pos += n;
    }
};

// The envelope of a record: a version byte, the body's length n (u16), the
// n bytes of the body, and the CRC-16 of the body with the record kind's
// seed. A record on a stream is n + 5 bytes long.
constexpr uint32_t EnvelopeBytes = 5;

// Checks the envelope at bytes (available of them) and reads its version
// and body length. 0; -1 fewer than 5 bytes; -2 a version outside 1..3;
// -3 the body runs past what is available; -4 the CRC does not match.
inline int OpenEnvelope(const uint8_t *bytes, uint32_t available, uint16_t seed, uint8_t *version, uint16_t *n)
{
    if (available < EnvelopeBytes)
        return -1;
    *version = bytes[0];
    if (*version < 1 || *version > 3)
        return -2;
    Memory_ParseUInt16(bytes + 1, n);
    if ((uint32_t)*n + EnvelopeBytes > available)
        return -3;
    uint16_t stored = 0;
    Memory_ParseUInt16(bytes + 3 + *n, &stored);
    return crc16(seed, bytes + 3, *n) == stored ? 0 : -4;
}

// A writer placed at the body of a record about to be written to out.
inline Writer BeginEnvelope(uint8_t *out)
{
    return Writer{out, 3};
}

// Closes the record the writer holds: its version, the length of the body
// written and the body's CRC. Returns the record's length.
inline uint32_t SealEnvelope(Writer *w, uint8_t version, uint16_t seed)
{
    const uint16_t n = (uint16_t)(w->pos - 3);
    w->p[0] = version;
    (void)Memory_UInt16ToBuffer(&n, w->p + 1);
    w->U16(crc16(seed, w->p + 3, n));
    return w->pos;
}

}  // namespace KeyRecordBytes
