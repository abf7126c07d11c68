// CRC-16 and CRC-32 over tables built at compile time, eight bytes per step
// (slicing-by-8), the same values as one table lookup per byte. On processors
// with a carry-less multiply a run of sixteen bytes or more is folded sixteen
// bytes at a time instead (crc_x86) into eight, and one step of the tables
// finishes it.

#include "Libs/crc.h"

#include <array>

#include "Libs/CpuFeatures.h"
#include "Libs/crc_x86.h"

namespace {

// Slicing: table k gives the CRC of a byte followed by k zero bytes, so that
// eight bytes are folded into the register with eight independent lookups
// instead of eight dependent ones. Bytes are read one by one, so the result
// does not depend on the machine's byte order or alignment.
constexpr unsigned kSlices = 8;

template <typename T>
constexpr std::array<std::array<T, 256>, kSlices> SlicedTables(T polynomial)
{
    std::array<std::array<T, 256>, kSlices> tables{};
    for (unsigned i = 0; i < 256; i++) {
        T r = (T)i;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1) ? (T)((r >> 1) ^ polynomial) : (T)(r >> 1);
        tables[0][i] = r;
    }
    for (unsigned k = 1; k < kSlices; k++)
        for (unsigned i = 0; i < 256; i++)
            tables[k][i] = (T)((tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF]);
    return tables;
}

constexpr auto kCrc16Tables = SlicedTables<uint16_t>(0x8408);
constexpr auto kCrc32Tables = SlicedTables<uint32_t>(0xEDB88320u);

static_assert(kCrc16Tables[0][1] == 0x1189 && kCrc16Tables[0][255] == 0x0F78, "CRC-16/X-25 table");
static_assert(kCrc32Tables[0][1] == 0x77073096u && kCrc32Tables[0][255] == 0x2D02EF8Du, "CRC-32 table");

// One step of the sliced tables over eight bytes, byte(j) giving byte j:
// the register is XORed into the first bytes, and the eight lookups do not
// wait for each other.
template <typename T, typename Byte>
T SliceStep(const std::array<std::array<T, 256>, kSlices> &t, T reg, Byte byte)
{
    constexpr unsigned kWidth = sizeof(T);
    T next = 0;
    for (unsigned j = 0; j < kSlices; j++) {
        uint8_t x = byte(j);
        if (j < kWidth)
            x = (uint8_t)(x ^ (uint8_t)(reg >> (8 * j)));
        next = (T)(next ^ t[kSlices - 1 - j][x]);
    }
    return next;
}

// The reflected register run over length bytes: eight at a time through the
// sliced tables, the rest one table lookup each.
template <typename T>
T Reflected(const std::array<std::array<T, 256>, kSlices> &t, T reg, const uint8_t *p, uint32_t length)
{
    while (length >= kSlices) {
        reg = SliceStep(t, reg, [p](unsigned j) { return p[j]; });
        p += kSlices;
        length -= kSlices;
    }
    for (uint32_t i = 0; i < length; i++)
        reg = (T)((reg >> 8) ^ t[0][(reg ^ p[i]) & 0xFF]);
    return reg;
}

// x^k mod G for the polynomial G of the given width (its terms below x^width
// in the usual order), bit-reflected into 64 bits: the coefficient of x^d in
// bit 63 - d.
constexpr uint64_t FoldConstant(uint32_t polynomial, unsigned width, unsigned k)
{
    uint64_t v = 1;
    for (unsigned i = 0; i < k; i++) {
        v <<= 1;
        if ((v >> width) & 1)
            v ^= (1ull << width) | polynomial;
    }
    uint64_t reflected = 0;
    for (unsigned d = 0; d < width; d++)
        if ((v >> d) & 1)
            reflected |= 1ull << (63 - d);
    return reflected;
}

constexpr crc_x86_Keys FoldKeys(uint32_t polynomial, unsigned width)
{
    return {FoldConstant(polynomial, width, 191), FoldConstant(polynomial, width, 127),
            FoldConstant(polynomial, width, 575), FoldConstant(polynomial, width, 511),
            FoldConstant(polynomial, width, 63)};
}
constexpr crc_x86_Keys kCrc16Fold = FoldKeys(0x1021, 16);
constexpr crc_x86_Keys kCrc32Fold = FoldKeys(0x04C11DB7u, 32);
// A run this long is folded where the processor can.
constexpr uint32_t kFoldFrom = 16;

template <typename T>
T Register(const std::array<std::array<T, 256>, kSlices> &t, const crc_x86_Keys &fold, T reg,
           const uint8_t *p, uint32_t length)
{
    if (length >= kFoldFrom && crc_x86_Built() && CpuFeatures_Has(CpuFeature_CarrylessMultiply)) {
        // The eight bytes left, from a zero register, taken from the number
        // rather than from memory.
        const uint64_t folded = crc_x86_Fold(fold, reg, p, length);
        return SliceStep(t, (T)0, [folded](unsigned j) { return (uint8_t)(folded >> (8 * j)); });
    }
    return Reflected(t, reg, p, length);
}

}  // namespace

uint16_t crc16(uint16_t initial, const void *bytes, uint32_t length)
{
    uint16_t reg = initial;
    if (bytes)
        reg = Register(kCrc16Tables, kCrc16Fold, reg, (const uint8_t *)bytes, length);
    return (uint16_t)(~reg & initial);
}

uint16_t crc16_no_table(uint16_t initial, const void *bytes, uint32_t length)
{
    uint16_t reg = initial;
    const uint8_t *p = (const uint8_t *)bytes;
    if (!p)
        return reg;
    for (uint32_t i = 0; i < length; i++) {
        reg ^= (uint16_t)(p[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            reg = (reg & 0x8000) ? (uint16_t)((reg << 1) ^ 0x1021) : (uint16_t)(reg << 1);
    }
    return reg;
}

uint32_t crc32(uint32_t previous, const void *bytes, uint32_t length)
{
    uint32_t reg = ~previous;
    if (bytes)
        reg = Register(kCrc32Tables, kCrc32Fold, reg, (const uint8_t *)bytes, length);
    return ~reg;
}
