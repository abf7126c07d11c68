// Shared by the tests of the settings image: the prelude that imports the
// independent Python reader and writer (tests/peers/hwfs_image.py), and a
// settings image held in memory that behaves as the image file does (a read
// past the end fails, a write past it fills the gap with zeros and grows it),
// counts its operations, remembers the highest byte ever written, and fails
// the operations a test picks.
#pragma once

#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/crc.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

inline const std::string kHwfsPeer = "import sys, json\nsys.path.insert(0, '" VESK_SOURCE_DIR
                                     "/tests/peers')\nimport hwfs_image as h\n";

// A Python program's output without its line end.
inline std::string TrimLine(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

struct MemoryImage {
    std::vector<uint8_t> bytes;
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint64_t writtenEnd = 0;  // one past the highest byte written
    // Asked before each operation with its sequence number (counted from 0
    // separately for reads and writes); true fails it.
    std::function<bool(uint32_t n, uint32_t offset, uint32_t length)> failRead;
    std::function<bool(uint32_t n, uint32_t offset, uint32_t length)> failWrite;
    // Applied to the bytes after a write landed (a store that does not keep
    // what it is given).
    std::function<void(uint32_t offset, uint32_t length)> afterWrite;

    static int Read(void *user, uint32_t offset, void *buffer, uint32_t length)
    {
        MemoryImage *m = (MemoryImage *)user;
        uint32_t n = m->reads++;
        if (m->failRead && m->failRead(n, offset, length))
            return -1;
        if ((uint64_t)offset + length > m->bytes.size())
            return -1;
        memcpy(buffer, m->bytes.data() + offset, length);
        return 0;
    }
    static int Write(void *user, uint32_t offset, const void *data, uint32_t length)
    {
        MemoryImage *m = (MemoryImage *)user;
        uint32_t n = m->writes++;
        if (m->failWrite && m->failWrite(n, offset, length))
            return -1;
        uint64_t end = (uint64_t)offset + length;
        if (end > m->bytes.size())
            m->bytes.resize(end, 0);
        memcpy(m->bytes.data() + offset, data, length);
        if (end > m->writtenEnd)
            m->writtenEnd = end;
        if (m->afterWrite)
            m->afterWrite(offset, length);
        return 0;
    }
    void Bind(HardwareMemory *memory, uint32_t size = HardwareMemory_ImageSize)
    {
        HardwareMemory_Initialize(memory, this, size, Read, Write);
    }

    uint8_t *Block(uint32_t block) { return bytes.data() + block * HardwareMemory_BlockSize; }
    std::string BlockBytes(uint32_t block) const
    {
        return std::string((const char *)bytes.data() + block * HardwareMemory_BlockSize,
                           HardwareMemory_BlockSize);
    }
    // Writes a block with the given header and payload and a CRC that
    // matches, straight into the bytes.
    void PutBlock(uint32_t block, uint8_t flags, const std::vector<uint8_t> &payload,
                  uint16_t magic = HardwareMemory_Magic)
    {
        if ((block + 1) * HardwareMemory_BlockSize > bytes.size())
            bytes.resize((block + 1) * HardwareMemory_BlockSize, 0);
        uint8_t *b = Block(block);
        memset(b, 0, HardwareMemory_BlockSize);
        b[0] = (uint8_t)(magic >> 8);
        b[1] = (uint8_t)magic;
        b[2] = flags;
        if (!payload.empty())
            memcpy(b + 3, payload.data(), std::min<size_t>(payload.size(), HardwareMemory_PayloadSize));
        Reseal(block);
    }
    // Recomputes the CRC of a block after a test changed it.
    void Reseal(uint32_t block)
    {
        uint8_t *b = Block(block);
        uint16_t crc = crc16(HardwareMemory_CrcInitial, b, 62);
        b[62] = (uint8_t)(crc >> 8);
        b[63] = (uint8_t)crc;
    }
};
