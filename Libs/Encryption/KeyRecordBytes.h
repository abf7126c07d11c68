// KeyRecordBytes: the bounded big-endian reader and writer that the key and
// certificate record formats are read and written with.
#pragma once

#include "Libs/Buffer.h"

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

}  // namespace KeyRecordBytes
