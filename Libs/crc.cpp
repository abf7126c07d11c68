// CRC-16 and CRC-32, one table lookup per byte over tables built at compile
// time.

#include "Libs/crc.h"

#include <array>

namespace {

template <typename T>
constexpr std::array<T, 256> ReflectedTable(T polynomial)
{
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        T r = (T)i;
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1) ? (T)((r >> 1) ^ polynomial) : (T)(r >> 1);
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = ReflectedTable<uint16_t>(0x8408);
constexpr std::array<uint32_t, 256> kCrc32Table = ReflectedTable<uint32_t>(0xEDB88320u);

static_assert(kCrc16Table[1] == 0x1189 && kCrc16Table[255] == 0x0F78, "CRC-16/X-25 table");
static_assert(kCrc32Table[1] == 0x77073096u && kCrc32Table[255] == 0x2D02EF8Du, "CRC-32 table");

}  // namespace

uint16_t crc16(uint16_t initial, const void *bytes, uint32_t length)
{
    uint16_t reg = initial;
    const uint8_t *p = (const uint8_t *)bytes;
    if (p) {
        for (uint32_t i = 0; i < length; i++)
            reg = (uint16_t)((reg >> 8) ^ kCrc16Table[(reg ^ p[i]) & 0xFF]);
    }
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
    const uint8_t *p = (const uint8_t *)bytes;
    if (p) {
        for (uint32_t i = 0; i < length; i++)
            reg = (reg >> 8) ^ kCrc32Table[(reg ^ p[i]) & 0xFF];
    }
    return ~reg;
}
