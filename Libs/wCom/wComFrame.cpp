// wComFrame: where the fields of a link frame are, their CRCs checked and
// written.
#include "Libs/wCom/wComFrame.h"

#include "Libs/crc.h"

namespace {

constexpr uint16_t kCrcInitial = 0xFFFF;

// High byte first, so the bytes 0x01 0x2C give 300; p needs no alignment.
uint16_t ReadU16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

void PutU16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

}  // namespace

bool wComFrame_IsKind(uint8_t byte)
{
    return byte == wComFrame_KIND_DATA || (byte >= wComFrame_KIND_KEEPALIVE && byte <= wComFrame_KIND_HELLO_ANSWER);
}

// A kind byte can also occur inside a body, so a hit is only a candidate until wComFrame_CheckHead
// passes.
uint32_t wComFrame_Hunt(const uint8_t *bytes, uint32_t n)
{
    uint32_t i = 0;
    while (i < n && !wComFrame_IsKind(bytes[i]))
        i++;
    return i;
}

uint16_t wComFrame_BodyLength(const uint8_t *frame)
{
    return ReadU16(frame + 1);
}

// Both values are handed out on a mismatch too, so that a caller can log them.
int wComFrame_CheckHead(const uint8_t *frame, uint16_t *stored, uint16_t *computed)
{
    const uint16_t in = ReadU16(frame + 3);
    const uint16_t calc = crc16(kCrcInitial, frame, 3);
    if (stored)
        *stored = in;
    if (computed)
        *computed = calc;
    return in == calc ? 1 : 0;
}

int wComFrame_CheckBody(const uint8_t *frame, uint16_t n)
{
    // An empty body has no CRC behind it, so nothing past the head is read.
    if (n == 0)
        return 1;
    const uint8_t *body = frame + wComFrame_HEAD_SIZE;
    return ReadU16(body + n) == crc16(kCrcInitial, body, n) ? 1 : 0;
}

uint32_t wComFrame_Size(uint16_t n)
{
    return n == 0 ? wComFrame_HEAD_SIZE : wComFrame_HEAD_SIZE + n + wComFrame_CRC_SIZE;
}

uint32_t wComFrame_Seal(uint8_t *frame, uint8_t kind, uint16_t n)
{
    frame[0] = kind;
    PutU16(frame + 1, n);
    // The CRC covers kind and length, so both have to be written first. A 10-byte body gives 17
    // bytes in all, an empty one 5.
    PutU16(frame + 3, crc16(kCrcInitial, frame, 3));
    if (n > 0)
        PutU16(frame + wComFrame_HEAD_SIZE + n, crc16(kCrcInitial, frame + wComFrame_HEAD_SIZE, n));
    return wComFrame_Size(n);
}
