// Block store of the settings image: the order of the block checks and their
// results, writes that read back, the free-block scan with its wrap, format,
// the image file adapters, blocks checked against the independent Python
// encoder (tests/peers/hwfs_image.py), and how often the compatible CRC lets
// a corrupted block through.

#include "Libs/Hardware/HWFS/HardwareMemory.h"

#include "Libs/FileEEPROM.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "tests/Libs/Hardware/HWFS/HWFSTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Every test starts from an in-memory image of zeros with the block store bound to it. Tests reach
// a block in two ways: through the store's functions, or by changing the image bytes and the hooks
// failRead, failWrite and afterWrite behind the store's back. A block is 64 bytes: two magic
// bytes, a flags byte, 59 payload bytes and a two-byte CRC. The store has one block buffer,
// memory.block, which writes are built in and read payloads point into, so a payload has to be
// used before the next call.
class HardwareMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The size has to be set before Bind; 32768 bytes in blocks of 64 give the 512 blocks the
        // tests count on.
        image.bytes.assign(HardwareMemory_ImageSize, 0);
        image.Bind(&memory);
    }
    // Used blocks with a recognisable payload.
    void Use(uint32_t block)
    {
        // The buffer is fetched before each write because this call zeroes it, header and CRC
        // bytes included; WriteBlock then stores what was put into it. A failed ASSERT below
        // leaves this helper only, not the test that called it.
        uint8_t *p = HardwareMemory_GetWriteBuffer(&memory);
        p[0] = (uint8_t)block;
        ASSERT_EQ(0, HardwareMemory_WriteBlock(&memory, block));
    }
    MemoryImage image;
    HardwareMemory memory;
};

TEST_F(HardwareMemoryTest, ZeroImageFailsEveryCheckAndIsAllFree)
{
    EXPECT_EQ(512u, memory.blockCount);
    for (uint32_t b = 0; b < memory.blockCount; b++) {
        int r = HardwareMemory_ReadBlock(&memory, b, nullptr);
        // Which of the two errors comes up depends on whether the CRC over 62 zero bytes happens
        // to be zero, so both are accepted.
        EXPECT_TRUE(r == HardwareMemory_ErrCrc || r == HardwareMemory_ErrMagic) << b << ": " << r;
    }
    // Counting looks at the flags alone: zero flags have no in-use bit, so blocks that fail every
    // read still count as free.
    EXPECT_EQ(512u, HardwareMemory_CountFreeBlocks(&memory));
    // Block 0 is in the count above but is not handed out, so the first offer is block 1.
    EXPECT_EQ(1u, HardwareMemory_GetFreeBlock(&memory, 0));
}

// Each row breaks the block in one or more ways; the first failing check of
// the order CRC, magic, formatted, no-read, in use gives the result.
TEST_F(HardwareMemoryTest, ChecksRunInOrder)
{
    // The flag bits used here are 0x40 formatted, 0x20 in use and 0x10 no-read; 0x80 is ignored,
    // as 0xE0 reads like 0x60. Most failing rows break a later check too, which pins the order:
    // 0x50 is both no-read and not in use and gives the no-read error, and 0x3F has the in-use bit
    // but lacks 0x40, so it counts as unformatted.
    struct Row {
        const char *name;
        uint16_t magic;
        uint8_t flags;
        bool breakCrc;
        int expected;
    } rows[] = {
        {"used", HardwareMemory_Magic, 0x60, false, 0},
        {"used with a high bit", HardwareMemory_Magic, 0xE0, false, 0},
        {"cleared", HardwareMemory_Magic, 0x40, false, HardwareMemory_ErrFree},
        {"no-read used", HardwareMemory_Magic, 0x70, false, HardwareMemory_ErrNoRead},
        {"no-read cleared", HardwareMemory_Magic, 0x50, false, HardwareMemory_ErrNoRead},
        {"never formatted", HardwareMemory_Magic, 0x3F, false, HardwareMemory_ErrUnformatted},
        {"never formatted with no-read", HardwareMemory_Magic, 0x30, false, HardwareMemory_ErrUnformatted},
        {"wrong magic", 0x5644, 0x10, false, HardwareMemory_ErrMagic},
        {"CRC first of all", 0x0000, 0x00, true, HardwareMemory_ErrCrc},
        {"CRC on a good block", HardwareMemory_Magic, 0x60, true, HardwareMemory_ErrCrc},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The block is written anew for each row, so a CRC bit flipped for one row does not carry
        // over to the next.
        image.PutBlock(7, row.flags, {1, 2, 3}, row.magic);
        if (row.breakCrc)
            image.Block(7)[63] ^= 0x01;
        uint8_t *payload = nullptr;
        EXPECT_EQ(row.expected, HardwareMemory_ReadBlock(&memory, 7, &payload));
        if (row.expected == 0) {
            // The payload is not a copy: it points three bytes into the store's own buffer, just
            // past magic and flags.
            ASSERT_EQ(memory.block + 3, payload);
            EXPECT_EQ(2, payload[1]);
        }
        // The header is filled in even when the read fails, here also for the rows with a broken
        // CRC, so its contents alone do not prove a good block.
        EXPECT_EQ(row.flags, memory.header.flags);
    }

    EXPECT_EQ(HardwareMemory_ErrRange, HardwareMemory_ReadBlock(&memory, 512, nullptr));
    image.failRead = [](uint32_t, uint32_t, uint32_t) { return true; };
    EXPECT_EQ(HardwareMemory_ErrRead, HardwareMemory_ReadBlock(&memory, 7, nullptr));
    // Cleared first, so that the -1 below must come from this call. A null header means either a
    // failed read or a block out of range.
    errno = 0;
    EXPECT_EQ(nullptr, HardwareMemory_ReadBlockHeader(&memory, 7));
    EXPECT_EQ(-1, errno);
    image.failRead = nullptr;
    EXPECT_EQ(nullptr, HardwareMemory_ReadBlockHeader(&memory, 512));
}

TEST_F(HardwareMemoryTest, WrittenBlockMatchesTheIndependentEncoder)
{
    if (!Test_PythonHas("json"))
        TEST_PEER_MISSING() << "no Python 3";
    uint8_t *p = HardwareMemory_GetWriteBuffer(&memory);
    // A payload of the full 59 bytes makes every position of the block count in the comparison
    // with the Python encoder.
    std::vector<uint8_t> payload = Test_ByteVector(HardwareMemory_PayloadSize, 9);
    memcpy(p, payload.data(), payload.size());
    ASSERT_EQ(0, HardwareMemory_WriteBlock(&memory, 300));
    std::string expected = TrimLine(Test_RunPython(kHwfsPeer + "h.main(['', 'block', '0x60', '" +
                                               Test_ToHex(payload) + "'])\n"));
    EXPECT_EQ(expected, Test_ToHex(image.BlockBytes(300)));
    ASSERT_EQ(0, HardwareMemory_ClearBlock(&memory, 301));
    EXPECT_EQ(TrimLine(Test_RunPython(kHwfsPeer + "h.main(['', 'block', '0x40', ''])\n")),
              Test_ToHex(image.BlockBytes(301)));
    // The golden cleared block: "VC", 0x40, zeros, CRC 0x0009.
    EXPECT_EQ("564340" + std::string(118, '0') + "0009", Test_ToHex(image.BlockBytes(301)));

    // The Python reader's results for the same blocks.
    Test_WriteFile("blocks.bin", image.BlockBytes(300) + image.BlockBytes(301));
    // The file holds block 300 followed by block 301, so the first result is for the used block
    // and the second for the cleared one.
    EXPECT_EQ("0 -7", TrimLine(Test_RunPython(
                          kHwfsPeer + "d = open('blocks.bin', 'rb').read()\n"
                                  "print(h.check_block(d[:64])[0], h.check_block(d[64:])[0])\n")));
}

TEST_F(HardwareMemoryTest, GetWriteBufferZeroesTheWholeBlock)
{
    // A pattern other than zero is needed here, since a buffer that was already zero would pass
    // without the call doing anything.
    memset(memory.block, 0xAA, sizeof memory.block);
    uint8_t *p = HardwareMemory_GetWriteBuffer(&memory);
    EXPECT_EQ(memory.block + 3, p);
    for (uint8_t byte : memory.block)
        EXPECT_EQ(0, byte);
}

TEST_F(HardwareMemoryTest, WriteFailuresAndReadBack)
{
    // The write itself fails: nothing lands.
    image.failWrite = [](uint32_t, uint32_t, uint32_t) { return true; };
    HardwareMemory_GetWriteBuffer(&memory)[0] = 5;
    EXPECT_EQ(HardwareMemory_ErrWrite, HardwareMemory_WriteBlock(&memory, 10));
    EXPECT_EQ(HardwareMemory_ErrWrite, HardwareMemory_ClearBlock(&memory, 10));
    image.failWrite = nullptr;

    // A store that changes a bit of what it keeps: the read-back catches it,
    // and the bytes stay as they landed.
    image.afterWrite = [this](uint32_t offset, uint32_t) { image.bytes[offset + 20] ^= 0x04; };
    HardwareMemory_GetWriteBuffer(&memory)[0] = 5;
    EXPECT_EQ(HardwareMemory_ErrReadBack, HardwareMemory_WriteBlock(&memory, 10));
    // The first magic byte is there, which shows that a failed read-back does not undo the write.
    // The block is left damaged, and the next read reports it by its CRC.
    EXPECT_EQ(0x56, image.Block(10)[0]);
    EXPECT_EQ(HardwareMemory_ErrCrc, HardwareMemory_ReadBlock(&memory, 10, nullptr));
    image.afterWrite = nullptr;

    // A read-back that cannot read.
    image.failRead = [](uint32_t, uint32_t, uint32_t) { return true; };
    // An unreadable block and a differing one give the same result, so a caller cannot tell from
    // it whether the bytes landed.
    EXPECT_EQ(HardwareMemory_ErrReadBack, HardwareMemory_WriteBlock(&memory, 11));
    image.failRead = nullptr;

    // Past the last block nothing is written at all.
    uint32_t writes = image.writes;
    EXPECT_EQ(HardwareMemory_ErrWrite, HardwareMemory_WriteBlock(&memory, 512));
    EXPECT_EQ(HardwareMemory_ErrWrite, HardwareMemory_ClearBlock(&memory, 512));
    EXPECT_EQ(writes, image.writes);
    EXPECT_EQ(HardwareMemory_ImageSize, image.bytes.size());
}

TEST_F(HardwareMemoryTest, FlippingAnyByteOfAUsedBlockFailsTheCrc)
{
    HardwareMemory_GetWriteBuffer(&memory);
    // 59 bytes fill the payload exactly. The result holds for this block and this change, not for
    // any data: the next test measures how often a changed byte does pass.
    memcpy(memory.block + 3, Test_ByteVector(59, 4).data(), 59);
    ASSERT_EQ(0, HardwareMemory_WriteBlock(&memory, 20));
    for (int i = 0; i < 64; i++) {
        SCOPED_TRACE(i);
        image.Block(20)[i] ^= 0xFF;
        EXPECT_EQ(HardwareMemory_ErrCrc, HardwareMemory_ReadBlock(&memory, 20, nullptr));
        // The same XOR a second time restores the byte, so each round has exactly one wrong byte;
        // the read after the loop confirms that the block is whole again.
        image.Block(20)[i] ^= 0xFF;
    }
    EXPECT_EQ(0, HardwareMemory_ReadBlock(&memory, 20, nullptr));
}

// The initial value 1337 keeps six bits of the CRC, so a changed block whose
// CRC bytes stay as they were passes once in about 64 times. Kept for the
// images already in the field; this measures it.
TEST_F(HardwareMemoryTest, CompatibleCrcPassesAboutOneCorruptionIn64)
{
    const int trials = 20000;
    // Builds random blocks, takes the CRC, changes the block without updating the CRC, and returns
    // the share of changes that go unnoticed. The generator starts from the same fixed number on
    // each call, so the rates repeat from run to run; that number must not be zero, or the shifts
    // and XORs would give zeros for ever.
    auto passRate = [&](uint16_t initial, bool wholePayload) {
        uint32_t x = 12345;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        int passed = 0;
        for (int t = 0; t < trials; t++) {
            uint8_t block[64];
            for (uint8_t &b : block)
                b = (uint8_t)next();
            block[0] = 0x56, block[1] = 0x43, block[2] = 0x60;
            uint16_t crc = crc16(initial, block, 62);
            if (wholePayload) {
                for (int i = 3; i < 62; i++)
                    block[i] = (uint8_t)next();
            } else {
                // The position is 0 to 61, so the CRC bytes are left alone, and the XOR value is 1
                // to 255, so the byte really changes.
                int at = (int)(next() % 62);
                block[at] = (uint8_t)(block[at] ^ (1 + next() % 255));
            }
            // ReadBlock takes no initial value, so the compatible CRC is tested through the store
            // and any other by calling crc16 directly.
            if (initial == HardwareMemory_CrcInitial) {
                memcpy(image.Block(30), block, 64);
                // The CRC taken before the change is stored with its high byte first.
                image.Block(30)[62] = (uint8_t)(crc >> 8);
                image.Block(30)[63] = (uint8_t)crc;
                int r = HardwareMemory_ReadBlock(&memory, 30, nullptr);
                // The changed byte may be in the magic or the flags, which gives another error
                // after the CRC has passed, so anything but a CRC error counts as a pass.
                passed += r != HardwareMemory_ErrCrc;
            } else {
                passed += crc16(initial, block, 62) == crc;
            }
        }
        return (double)passed / trials;
    };
    double oneByte = passRate(HardwareMemory_CrcInitial, false);
    double payload = passRate(HardwareMemory_CrcInitial, true);
    double fullCrc = passRate(0xFFFF, true);
    RecordProperty("one_byte_pass_rate", std::to_string(oneByte));
    RecordProperty("payload_pass_rate", std::to_string(payload));
    printf("corruptions passing the block CRC: one changed byte %.4f, new payload %.4f "
           "(a full CRC-16: %.5f); 1/64 = %.4f\n",
           oneByte, payload, fullCrc, 1.0 / 64);
    // 1/64 = 0.0156; four standard deviations of 20000 trials is 0.0035.
    EXPECT_NEAR(1.0 / 64, oneByte, 0.0035);
    EXPECT_NEAR(1.0 / 64, payload, 0.0035);
    // A full 16-bit CRC would miss about one in 65536, less than one block in this run; the limit
    // allows up to 19.
    EXPECT_LT(fullCrc, 0.001);
}

// Which blocks are used decides the scan; the rows give the free blocks of an
// otherwise used image.
TEST_F(HardwareMemoryTest, FreeBlockScanWrapsAndNeverOffersBlockZero)
{
    // In each pair the first number is where the scan starts and the second the block it must
    // give, with 0 for none. The scan runs from the start to block 511 and then from block 1 up:
    // with 100 and 300 free, a start of 301 finds nothing to the end and wraps to 100. A start
    // past the last block is accepted and scans from the beginning.
    struct Row {
        const char *name;
        std::vector<uint32_t> free;
        std::vector<std::pair<uint32_t, uint32_t>> startAndFound;
    } rows[] = {
        {"none free", {}, {{0, 0}, {1, 0}, {200, 0}, {511, 0}, {512, 0}, {99999, 0}}},
        {"only block 0", {0}, {{0, 0}, {200, 0}}},
        {"after the start first", {100, 300}, {{200, 300}, {300, 300}, {301, 100}, {0, 100}, {512, 100}}},
        {"wraps to below the start", {100}, {{200, 100}, {511, 100}, {100, 100}}},
        {"the last block", {511}, {{511, 511}, {1, 511}, {0, 511}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (uint32_t b = 0; b < 512; b++)
            image.PutBlock(b, 0x60, {});
        for (uint32_t b : row.free)
            image.PutBlock(b, 0x40, {});
        for (auto [start, found] : row.startAndFound)
            EXPECT_EQ(found, HardwareMemory_GetFreeBlock(&memory, start)) << "from " << start;
        // The count includes block 0, so the row with only block 0 free counts one although the
        // scan offers none.
        EXPECT_EQ(row.free.size(), HardwareMemory_CountFreeBlocks(&memory));
    }

    // Only the flags count: a block with a bad CRC or magic but flags 0x40 is
    // free; one marked no-read is not; nor is one whose header cannot be read.
    for (uint32_t b = 0; b < 512; b++)
        image.PutBlock(b, 0x60, {});
    image.PutBlock(40, 0x50, {});
    image.PutBlock(41, 0x40, {}, 0x1234);
    image.Block(41)[63] ^= 1;
    EXPECT_EQ(41u, HardwareMemory_GetFreeBlock(&memory, 2));
    // Only the read that begins at byte 2624, the start of block 41, fails. With that block passed
    // over and block 40 marked no-read, nothing is left to offer.
    image.failRead = [](uint32_t, uint32_t offset, uint32_t) { return offset == 41 * 64; };
    EXPECT_EQ(0u, HardwareMemory_GetFreeBlock(&memory, 2));
}

TEST_F(HardwareMemoryTest, FormatClearsEveryBlockWithProgress)
{
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    // The list is reached through the context pointer, which the store hands back as the first
    // argument.
    memory.progress = [](void *context, uint32_t done, uint32_t count) {
        ((std::vector<std::pair<uint32_t, uint32_t>> *)context)->push_back({done, count});
    };
    memory.progressContext = &calls;
    // One used block before the format shows that used blocks are cleared too.
    Use(5);
    ASSERT_EQ(0, HardwareMemory_Format(&memory));
    ASSERT_EQ(512u, calls.size());
    // The first number counts finished blocks, so it runs from 1 to 512 and not from 0.
    EXPECT_EQ(std::make_pair(1u, 512u), calls.front());
    EXPECT_EQ(std::make_pair(512u, 512u), calls.back());
    for (uint32_t b = 0; b < 512; b++)
        EXPECT_EQ(HardwareMemory_ErrFree, HardwareMemory_ReadBlock(&memory, b, nullptr)) << b;
    EXPECT_EQ(512u, HardwareMemory_CountFreeBlocks(&memory));
    Use(5);
    Use(6);
    EXPECT_EQ(510u, HardwareMemory_CountFreeBlocks(&memory));
    EXPECT_EQ(7u, HardwareMemory_GetFreeBlock(&memory, 5));
}

// The image file through the two adapters: a new file reads nothing, and
// formatting makes it 0x8000 bytes.
TEST(HardwareMemoryFile, NewFileFailsReadsUntilFormatted)
{
    // A file left by an earlier run could already hold readable blocks.
    std::filesystem::remove("hardware.dat");
    FileEEPROM file;
    ASSERT_EQ(1, FileEEPROM_Initialize(&file, "hardware.dat"));
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &file, HardwareMemory_ImageSize, HardwareMemory_FileRead,
                              HardwareMemory_FileWrite);
    EXPECT_EQ(HardwareMemory_ErrRead, HardwareMemory_ReadBlock(&memory, 0, nullptr));
    EXPECT_EQ(nullptr, HardwareMemory_ReadBlockHeader(&memory, 3));
    // No header can be read, so no block is taken as free; a new file has to be formatted before
    // it can be allocated from.
    EXPECT_EQ(0u, HardwareMemory_GetFreeBlock(&memory, 0));
    ASSERT_EQ(0, HardwareMemory_Format(&memory));
    EXPECT_EQ(HardwareMemory_ImageSize, std::filesystem::file_size("hardware.dat"));
    HardwareMemory_GetWriteBuffer(&memory)[0] = 42;
    // The last block ends exactly at byte 32768, so this write must leave the file size as it was.
    EXPECT_EQ(0, HardwareMemory_WriteBlock(&memory, 511));
    uint8_t *payload = nullptr;
    EXPECT_EQ(0, HardwareMemory_ReadBlock(&memory, 511, &payload));
    EXPECT_EQ(42, payload[0]);
    EXPECT_EQ(HardwareMemory_ImageSize, std::filesystem::file_size("hardware.dat"));
    FileEEPROM_Dispose(&file);
}

TEST(HardwareMemoryLifeCycle, PtrPairAndDisposeTwice)
{
    int32_t live = g_WAllocator_Test.live;
    MemoryImage image;
    HardwareMemory *memory = nullptr;
    // 0x1000 bytes in blocks of 64 give 64 blocks.
    ASSERT_EQ(0, HardwareMemory_InitializePtr(&image, 0x1000, MemoryImage::Read, MemoryImage::Write, &memory));
    EXPECT_EQ(64u, memory->blockCount);
    EXPECT_EQ(nullptr, memory->progress);
    // Makes the next allocation fail, so the call below must return -1 and leave its output null.
    g_WAllocator_Test.failIn = 0;
    HardwareMemory *none = nullptr;
    EXPECT_EQ(-1, HardwareMemory_InitializePtr(&image, 0x1000, MemoryImage::Read, MemoryImage::Write, &none));
    EXPECT_EQ(nullptr, none);
    HardwareMemory_Dispose(memory);
    HardwareMemory_Dispose(memory);
    // Dispose sets the block count to zero but keeps the struct itself, so a later read fails the
    // range check instead of using the old image.
    EXPECT_EQ(0u, memory->blockCount);
    EXPECT_EQ(HardwareMemory_ErrRange, HardwareMemory_ReadBlock(memory, 0, nullptr));
    HardwareMemory_DisposePtr(&memory);
    // The first call set the pointer to null, which is what makes this second one harmless.
    HardwareMemory_DisposePtr(&memory);
    EXPECT_EQ(nullptr, memory);
    EXPECT_EQ(live, g_WAllocator_Test.live);
}

}  // namespace
