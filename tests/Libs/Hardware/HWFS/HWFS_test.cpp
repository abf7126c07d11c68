// The file system of the settings image: the image the unit writes read by
// the independent Python reader (tests/peers/hwfs_image.py) and an image the
// Python side wrote read by the unit, golden blocks, chains of data blocks,
// the limits of names, entries and handles, mounting damaged images, and
// writes and reads that fail half-way.

#include "Libs/Hardware/HWFS/HWFS.h"

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "tests/Libs/Hardware/HWFS/HWFSTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks the file system on an image in memory that the tests can inspect and damage byte by byte,
// and against a Python reader and writer of the same format. Most tests mount, put files, change
// the image behind the file system's back, remount and look at what is left. Two measures recur:
// the number of free blocks, which shows lost or doubly used ones, and the chain of a file read
// straight from the bytes. Failures are told by a negative result with the reason in errno, so
// errno has to be looked at before the next call changes it.
std::string Pattern(size_t n, uint32_t seed)
{
    return Test_Bytes(n, seed);
}

// Reads the link from the raw bytes: after the three header bytes comes the kind of the block at
// byte 3, then the number of the next block, high byte first. 0 ends a chain, as block 0 is the
// start block.
uint16_t NextOf(const MemoryImage &image, uint32_t block)
{
    const uint8_t *b = image.bytes.data() + block * 64;
    return (uint16_t)(b[4] << 8 | b[5]);
}

class HWFSTest : public ::testing::Test {
protected:
    // Binds the image without mounting it, since some tests fill it first.
    void SetUp() override { image.Bind(&memory); }
    void TearDown() override { HWFS_Dispose(&fs); }

    void Mount() { ASSERT_EQ(0, HWFS_Initialize(&fs, &memory)); }
    // Throws away the table in memory and reads it from the image again, so what is checked
    // afterwards is what was really stored, after the repairs of a mount.
    void Remount()
    {
        HWFS_Dispose(&fs);
        Mount();
    }
    // Replaces the file if it exists, and makes the directories on the way if they are missing.
    void Put(const char *path, const std::string &data)
    {
        int h = HWFS_Open(&fs, path, "w");
        ASSERT_GE(h, 0) << path << ": " << HWFS_ErrorText(errno);
        ASSERT_EQ(0, HWFS_Write(&fs, h, data.data(), (uint32_t)data.size())) << HWFS_ErrorText(errno);
        HWFS_Close(&fs, h);
    }
    // The file's bytes as a reader gets them; "<missing>" when it does not
    // open, and what a short read gave otherwise.
    std::string Get(const char *path)
    {
        int h = HWFS_Open(&fs, path, "r");
        if (h < 0)
            return "<missing>";
        // The size comes from the table, not from the blocks, so a damaged chain can give fewer
        // bytes than this; the string is then cut to what was read. A failed read gives an empty
        // string, which differs from "<missing>".
        std::string s(HWFS_GetSize(&fs, h), '\0');
        int n = s.empty() ? 0 : HWFS_Read(&fs, h, s.data(), (uint32_t)s.size());
        HWFS_Close(&fs, h);
        s.resize(n < 0 ? 0 : (size_t)n);
        return s;
    }
    std::vector<uint32_t> Chain(const char *path)
    {
        int h = HWFS_Open(&fs, path, "r");
        std::vector<uint32_t> chain;
        if (h < 0)
            return chain;
        // Follows the links in the image itself, independent of the reading code under test. The
        // limit is above the 512 blocks of an image, so a loop in a chain ends the walk without
        // cutting a sound one.
        for (uint32_t b = HWFS_GetStartBlock(&fs, h); b != 0 && chain.size() < 600; b = NextOf(image, b))
            chain.push_back(b);
        HWFS_Close(&fs, h);
        return chain;
    }
    uint32_t Free() { return HardwareMemory_CountFreeBlocks(&memory); }
    // Counts the root too, so a fresh image has one entry in use.
    int EntriesInUse()
    {
        int n = 0;
        for (const HWFS_Entry &e : fs.table)
            n += e.type != HWFS_TypeFree;
        return n;
    }

    MemoryImage image;
    HardwareMemory memory;
    HWFS fs;
};

// ---- a fresh image ----------------------------------------------------------

TEST_F(HWFSTest, FreshImageIsFormattedAndTheFirstFileGetsOneBlock)
{
    Mount();
    EXPECT_EQ(HardwareMemory_ImageSize, image.bytes.size());
    EXPECT_EQ(1, EntriesInUse());
    errno = 0;
    EXPECT_EQ(-1, HWFS_Open(&fs, "device", "r"));
    EXPECT_EQ(HWFS_ErrNoEntry, errno);

    int h = HWFS_Open(&fs, "device", "w");
    // Handles are given out from the highest of the sixteen down.
    EXPECT_EQ(15, h);
    EXPECT_EQ(0u, HWFS_GetSize(&fs, h));
    EXPECT_EQ(0u, HWFS_GetOffset(&fs, h));
    // Block 0 is the start block and blocks 1 to 42 hold the table, so 43 is the first one for
    // data. Opening for writing takes it at once, before a byte is written.
    EXPECT_EQ(43, HWFS_GetStartBlock(&fs, h));
    EXPECT_EQ(3, image.Block(43)[3]);
    EXPECT_EQ(0, NextOf(image, 43));
    EXPECT_EQ(0, HWFS_IsRoot(&fs, h));
    EXPECT_STREQ("device", HWFS_GetName(&fs, h));
    EXPECT_STREQ("/device", HWFS_GetPath(&fs, h));
    EXPECT_STREQ("/", HWFS_GetParentPath(&fs, h));

    int root = HWFS_Open(&fs, "/", "d");
    EXPECT_EQ(14, root);
    EXPECT_EQ(1, HWFS_IsRoot(&fs, root));
    EXPECT_STREQ("/", HWFS_GetPath(&fs, root));
    EXPECT_STREQ("/", HWFS_GetName(&fs, root));
    EXPECT_STREQ("Index out of range", HWFS_ErrorText(HWFS_ErrIndex));
    // Numbers outside the list of codes get the general text, whether too low or too high.
    EXPECT_STREQ("General error", HWFS_ErrorText(-1));
    EXPECT_STREQ("General error", HWFS_ErrorText(22));
}

// ---- against the independent reader and writer -------------------------------

TEST_F(HWFSTest, ImageTheUnitWroteMatchesGoldenBlocksAndThePythonReader)
{
    if (!Test_PythonHas("json"))
        TEST_PEER_MISSING() << "no Python 3";
    std::filesystem::remove("hardware.dat");
    FileEEPROM file;
    ASSERT_EQ(1, FileEEPROM_Initialize(&file, "hardware.dat"));
    // Replaces the binding made in SetUp: this test writes through the image file, so that Python
    // can open the result.
    HardwareMemory_Initialize(&memory, &file, HardwareMemory_ImageSize, HardwareMemory_FileRead,
                              HardwareMemory_FileWrite);
    Mount();
    std::string device = Pattern(100, 1), pio = Pattern(20, 2);
    Put("device", device);
    Put("/PIO/1.pio", pio);
    FileEEPROM_Dispose(&file);
    // The bytes of the file are copied into the memory image just to use its block helpers; the
    // file system no longer writes anywhere.
    image.bytes.clear();
    std::string bytes = Test_ReadFile("hardware.dat");
    ASSERT_EQ(HardwareMemory_ImageSize, bytes.size());
    image.bytes.assign(bytes.begin(), bytes.end());

    // The start block: version 1, "VESK", CRC 0x0411.
    EXPECT_EQ("564360015645534b" + std::string(108, '0') + "0411", Test_ToHex(image.BlockBytes(0)));
    EXPECT_EQ(TrimLine(Test_RunPython(kHwfsPeer + "h.main(['', 'start'])\n")), Test_ToHex(image.BlockBytes(0)));

    // The table: the root, "device" (entry 1, blocks 43 and 44), the
    // directory "PIO" (2) and "1.pio" inside it (3, block 45).
    const std::string entries =
        R"([[1,0,0,"/",0],[2,0,43,"device",100],[1,0,0,"PIO",0],[2,2,45,"1.pio",20]])";
    // A table block holds three entries: block 1 the root, "device" and "PIO", block 2 "1.pio",
    // and block 3 none, which shows how an empty one is stored.
    for (int b = 1; b <= 3; b++) {
        SCOPED_TRACE(b);
        EXPECT_EQ(TrimLine(Test_RunPython(kHwfsPeer + "h.main(['', 'table', '" + std::to_string(b) + "'])\n", entries)),
                  Test_ToHex(image.BlockBytes(b)));
    }
    // The data chain of "device" and the one block of "1.pio".
    auto data = [&](int next, const std::string &bytes) {
        return TrimLine(Test_RunPython(kHwfsPeer + "h.main(['', 'data', '" + std::to_string(next) + "', '" +
                                   Test_ToHex(bytes) + "'])\n"));
    };
    // A block has 64 bytes: 3 of header, 2 of CRC, 1 for the kind and 2 for the link leave 56 for
    // data. The 100 bytes of "device" therefore split into 56 and 44.
    EXPECT_EQ(data(44, device.substr(0, 56)), Test_ToHex(image.BlockBytes(43)));
    EXPECT_EQ(data(0, device.substr(56)), Test_ToHex(image.BlockBytes(44)));
    EXPECT_EQ(data(0, pio), Test_ToHex(image.BlockBytes(45)));

    // The reader lists the files and extracts their bytes.
    std::string listing = Test_RunPython(kHwfsPeer + "h.main(['', 'list', 'hardware.dat'])\n");
    json_t *doc = jansson_parse(listing.c_str());
    ASSERT_NE(nullptr, doc) << listing;
    json_t *files = json_object_get(doc, "files");
    ASSERT_EQ(3u, json_array_size(files));
    std::set<std::string> seen;
    for (size_t i = 0; i < json_array_size(files); i++) {
        json_t *f = json_array_get(files, i);
        std::string path = jansson_readString(f, "path");
        seen.insert(path);
        if (path == "/device") {
            EXPECT_EQ(Test_ToHex(device), jansson_readString(f, "data"));
        } else if (path == "/PIO/1.pio") {
            EXPECT_EQ(Test_ToHex(pio), jansson_readString(f, "data"));
        }
    }
    EXPECT_EQ((std::set<std::string>{"/device", "/PIO", "/PIO/1.pio"}), seen);
    json_t *blocks = json_object_get(doc, "blocks");
    // The start block, 42 table blocks and 3 data blocks are in use, which leaves 466 of 512.
    EXPECT_EQ(46, json_integer_value(json_object_get(blocks, "used")));
    EXPECT_EQ(466, json_integer_value(json_object_get(blocks, "cleared")));
    jansson_free(doc);
}

TEST_F(HWFSTest, UnitReadsAndExtendsAnImageThePythonSideWrote)
{
    if (!Test_PythonHas("json"))
        TEST_PEER_MISSING() << "no Python 3";
    // The sizes sit on both sides of the 56-byte limit of a block, once for one block and once for
    // two, where a reader and a writer are most likely to disagree.
    const size_t sizes[] = {0, 1, 55, 56, 57, 112, 113, 400};
    std::string layout = R"({"dirs": ["/PIO", "/empty"], "files": [)";
    for (size_t i = 0; i < std::size(sizes); i++) {
        layout += std::string(i ? "," : "") + R"({"path": "/a/b/f)" + std::to_string(sizes[i]) +
                R"(", "data": ")" + Test_ToHex(Pattern(sizes[i], (uint32_t)i)) + "\"}";
    }
    layout += R"(, {"path": "device", "data": ")" + Test_ToHex(Pattern(90, 77)) + "\"}]}";
    int code = -1;
    Test_RunPython(kHwfsPeer + "h.main(['', 'build', 'py.dat'])\n", layout, &code);
    ASSERT_EQ(0, code);
    std::string bytes = Test_ReadFile("py.dat");
    ASSERT_EQ(HardwareMemory_ImageSize, bytes.size());
    image.bytes.assign(bytes.begin(), bytes.end());

    Mount();
    EXPECT_EQ(0u, image.writes) << "mounting a sound image writes nothing";
    for (size_t i = 0; i < std::size(sizes); i++) {
        std::string path = "/a/b/f" + std::to_string(sizes[i]);
        EXPECT_EQ(Pattern(sizes[i], (uint32_t)i), Get(path.c_str())) << path;
    }
    EXPECT_EQ(Pattern(90, 77), Get("device"));
    int d = HWFS_Open(&fs, "/empty", "d");
    EXPECT_GE(d, 0);
    HWFS_Close(&fs, d);

    // Appended by the unit, read by the Python side.
    int h = HWFS_Open(&fs, "/a/b/f57", "a");
    ASSERT_GE(h, 0);
    std::string more = Pattern(70, 99);
    ASSERT_EQ(0, HWFS_Write(&fs, h, more.data(), (uint32_t)more.size()));
    HWFS_Close(&fs, h);
    Test_WriteFile("py.dat", std::string(image.bytes.begin(), image.bytes.end()));
    std::string out = TrimLine(Test_RunPython(
        kHwfsPeer + "l = h.Reader(open('py.dat', 'rb').read()).listing()\n"
                "print([f['data'] for f in l['files'] if f['path'] == '/a/b/f57'][0])\n"));
    // Seed 4 is the position of 57 in the list of sizes, from which the file was made.
    EXPECT_EQ(Test_ToHex(Pattern(57, 4) + more), out);
}

// ---- chains -----------------------------------------------------------------

TEST_F(HWFSTest, FilesOfEverySizeChainTheirBlocks)
{
    Mount();
    const uint32_t fresh = Free();
    for (size_t n : {0, 1, 55, 56, 57, 111, 112, 113, 500}) {
        SCOPED_TRACE(n);
        std::string data = Pattern(n, (uint32_t)n);
        Put("f", data);
        std::vector<uint32_t> chain = Chain("f");
        // Rounds up to whole blocks, 57 bytes giving 112 / 56 = 2, with the exception that an
        // empty file keeps one block.
        EXPECT_EQ(std::max<size_t>(1, (n + 55) / 56), chain.size());
        EXPECT_EQ(0, NextOf(image, chain.back()));
        EXPECT_EQ(data, Get("f"));
        // The file was written over in each round, so a chain that was not released would make the
        // free count fall below this.
        EXPECT_EQ(fresh - chain.size(), Free()) << "the old chain was given back";

        // The same bytes in pieces of 7 give the same file.
        int h = HWFS_Open(&fs, "g", "w");
        // Eight pieces of 7 fill a block exactly, so pieces end on the block limit as well as
        // within a block.
        for (size_t at = 0; at < n; at += 7) {
            std::string piece = data.substr(at, 7);
            ASSERT_EQ(0, HWFS_Write(&fs, h, piece.data(), (uint32_t)piece.size()));
        }
        HWFS_Close(&fs, h);
        EXPECT_EQ(data, Get("g"));
        EXPECT_EQ(chain.size(), Chain("g").size());
        // Deleting needs a handle that may write; one opened with "r" is refused.
        ASSERT_EQ(0, HWFS_Delete(&fs, HWFS_Open(&fs, "g", "a")));
    }
    int h = HWFS_Open(&fs, "fill", "w");
    // 130 bytes are two full blocks and 18 bytes in a third.
    ASSERT_EQ(0, HWFS_Fill(&fs, h, 0xAB, 130));
    HWFS_Close(&fs, h);
    EXPECT_EQ(std::string(130, '\xAB'), Get("fill"));
    EXPECT_EQ(3u, Chain("fill").size());
}

TEST_F(HWFSTest, AppendContinuesAtTheSizeAndOneWriterAtATime)
{
    Mount();
    Put("log", "hello");
    int w = HWFS_Open(&fs, "log", "a");
    ASSERT_GE(w, 0);
    EXPECT_EQ(5u, HWFS_GetOffset(&fs, w));
    errno = 0;
    EXPECT_EQ(-1, HWFS_Open(&fs, "log", "w"));
    EXPECT_EQ(HWFS_ErrAlreadyOpen, errno);
    EXPECT_EQ(-1, HWFS_Open(&fs, "log", "a"));
    // Readers are allowed beside the one writer. This handle was opened while the file had 5 bytes
    // and still reads all 11, so the size is taken at the read and not at the open.
    int r = HWFS_Open(&fs, "log", "r");
    ASSERT_GE(r, 0);
    ASSERT_EQ(0, HWFS_Write(&fs, w, " world", 6));
    char buffer[32] = {};
    EXPECT_EQ(11, HWFS_Read(&fs, r, buffer, sizeof buffer));
    EXPECT_STREQ("hello world", buffer);
    HWFS_Close(&fs, w);
    HWFS_Close(&fs, r);

    // A file made by an append writes like any other.
    int a = HWFS_Open(&fs, "/new/app", "a");
    ASSERT_GE(a, 0);
    // Unlike "w", an append takes no block when it makes the file. The first write has to allocate
    // it.
    EXPECT_EQ(0, HWFS_GetStartBlock(&fs, a));
    ASSERT_EQ(0, HWFS_Write(&fs, a, "abc", 3));
    EXPECT_NE(0, HWFS_GetStartBlock(&fs, a));
    HWFS_Close(&fs, a);
    EXPECT_EQ("abc", Get("/new/app"));
}

TEST_F(HWFSTest, ModesAndHandlesRefuseWhatTheyCannotDo)
{
    Mount();
    Put("file", "data");
    ASSERT_EQ(0, HWFS_MakeDir(&fs, "/dir"));
    struct Row {
        const char *path;
        const char *mode;
        int code;
    } rows[] = {
        {"file", "x", HWFS_ErrMode},          {"file", "", HWFS_ErrMode},
        {"file", nullptr, HWFS_ErrMode},      {"file", "d", HWFS_ErrOperation},
        {"/dir", "r", HWFS_ErrOperation},     {"/", "w", HWFS_ErrOperation},
        {"missing", "r", HWFS_ErrNoEntry},    {"missing", "d", HWFS_ErrNoEntry},
        {"", "w", HWFS_ErrPath},              {nullptr, "w", HWFS_ErrPath},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.path ? row.path : "(none)") + " " + (row.mode ? row.mode : "(none)"));
        errno = 0;
        EXPECT_EQ(-1, HWFS_Open(&fs, row.path, row.mode));
        EXPECT_EQ(row.code, errno);
    }

    int r = HWFS_Open(&fs, "file", "r");
    int w = HWFS_Open(&fs, "other", "w");
    int d = HWFS_Open(&fs, "/dir", "d");
    char buffer[8];
    errno = 0;
    EXPECT_EQ(-1, HWFS_Write(&fs, r, "x", 1));
    EXPECT_EQ(HWFS_ErrOperation, errno);
    EXPECT_EQ(-1, HWFS_Read(&fs, w, buffer, 1));
    EXPECT_EQ(-1, HWFS_Read(&fs, d, buffer, 1));
    EXPECT_EQ(-1, HWFS_Write(&fs, d, "x", 1));
    EXPECT_EQ(-1, HWFS_Seek(&fs, d, 0));
    EXPECT_EQ(HWFS_ErrOperation, errno);
    // The valid handles are 0 to 15, so 16 is the first one beyond. The getters cannot report an
    // error by a negative value and give 0 or an empty string.
    for (int bad : {-1, 16, 1000}) {
        errno = 0;
        EXPECT_EQ(-1, HWFS_Close(&fs, bad));
        EXPECT_EQ(HWFS_ErrIndex, errno);
        EXPECT_EQ(-1, HWFS_Read(&fs, bad, buffer, 1));
        EXPECT_EQ(0u, HWFS_GetSize(&fs, bad));
        EXPECT_STREQ("", HWFS_GetPath(&fs, bad));
    }
    // Closing a free handle in range counts as success, while reading through it is an index
    // error.
    EXPECT_EQ(0, HWFS_Close(&fs, 3));  // a free handle
    EXPECT_EQ(-1, HWFS_Read(&fs, 3, buffer, 1));
    EXPECT_EQ(HWFS_ErrIndex, errno);
}

// ---- limits -----------------------------------------------------------------

TEST_F(HWFSTest, NamesOfEightCharactersAndNoMore)
{
    Mount();
    Put("abcdefgh", "8");
    EXPECT_EQ("8", Get("abcdefgh"));
    int before = EntriesInUse();
    // The long name stands first, in the middle or last. For the paths under "/ok" the whole path
    // has to be checked before anything is made, or the directory would be left behind.
    for (const char *path : {"abcdefghi", "/abcdefghi/x", "/ok/abcdefghi", "/ok//abcdefghi/"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(-1, HWFS_Open(&fs, path, "w"));
        EXPECT_EQ(HWFS_ErrNameTooLong, errno);
        EXPECT_EQ(-1, HWFS_MakeDir(&fs, path));
    }
    EXPECT_EQ(before, EntriesInUse()) << "nothing made for a path that cannot be made whole";
    // The results tell the causes apart: -2 for a bad name, -1 for a bad parent and, in the next
    // test, -3 for a full table.
    EXPECT_EQ(-2, HWFS_Make(&fs, 0, "abcdefghi", 0));
    EXPECT_EQ(HWFS_ErrNameTooLong, errno);
    EXPECT_EQ(-2, HWFS_Make(&fs, 0, "", 0));
    EXPECT_EQ(-1, HWFS_Make(&fs, -1, "a", 0));
    EXPECT_EQ(HWFS_ErrParent, errno);
    EXPECT_EQ(-1, HWFS_Make(&fs, HWFS_TableFindName(&fs, 0, "abcdefgh"), "a", 0)) << "a file is no parent";
    // The entries run from 0 to 125, so 126 is no parent.
    EXPECT_EQ(-1, HWFS_Make(&fs, 126, "a", 0));
}

TEST_F(HWFSTest, TheTableHolds126EntriesWithTheRoot)
{
    Mount();
    int made = 0, r;
    char name[9];
    // The comma expression writes the name before the call uses it. The loop ends at the first
    // result that is not a new entry, and r keeps that result for the check below.
    while ((r = HWFS_Make(&fs, 0, (snprintf(name, sizeof name, "e%d", made), name), 0)) > 0)
        made++;
    EXPECT_EQ(125, made);
    EXPECT_EQ(-3, r);
    EXPECT_EQ(HWFS_ErrOutOfTable, errno);
    EXPECT_EQ(-1, HWFS_Open(&fs, "one", "w"));
    EXPECT_EQ(HWFS_ErrOutOfTable, errno);
    Remount();
    EXPECT_EQ(126, EntriesInUse());
    // The root has entry 0 and "e0" entry 1, so "e124" sits in the last one, and a mount must read
    // that one too.
    EXPECT_EQ(125, HWFS_TableFindName(&fs, 0, "e124"));
}

TEST_F(HWFSTest, SixteenHandlesFromTheTopDown)
{
    Mount();
    Put("f", "x");
    for (int i = 15; i >= 0; i--)
        EXPECT_EQ(i, HWFS_Open(&fs, "f", "r"));
    errno = 0;
    EXPECT_EQ(-1, HWFS_Open(&fs, "f", "r"));
    EXPECT_EQ(HWFS_ErrTooMany, errno);
    // With all others taken, the next open has to find just this one.
    HWFS_Close(&fs, 7);
    EXPECT_EQ(7, HWFS_Open(&fs, "f", "r"));
}

TEST_F(HWFSTest, SeekStopsAtTheSize)
{
    Mount();
    Put("f", Pattern(100, 5));
    int h = HWFS_Open(&fs, "f", "r");
    // The distance counts from the current offset. Standing exactly at the size is allowed, so 40
    // and 60 succeed on 100 bytes and one more fails with the offset at the end. errno is set to
    // 99 before each step to show that a success sets it as well.
    struct Step {
        uint32_t forward;
        int result;
        uint32_t offset;
        int code;
    } steps[] = {
        {40, 0, 40, HWFS_OK},  {60, 0, 100, HWFS_OK},  {1, -1, 100, HWFS_ErrEnd},
        {0, 0, 100, HWFS_OK},
    };
    for (const Step &s : steps) {
        errno = 99;
        EXPECT_EQ(s.result, HWFS_Seek(&fs, h, s.forward)) << s.forward;
        EXPECT_EQ(s.offset, HWFS_GetOffset(&fs, h));
        EXPECT_EQ(s.code, errno);
    }
    char c;
    EXPECT_EQ(-1, HWFS_Read(&fs, h, &c, 1));
    EXPECT_EQ(HWFS_ErrEnd, errno);
    int g = HWFS_Open(&fs, "f", "r");
    ASSERT_EQ(0, HWFS_Seek(&fs, g, 50));
    // In 32 bits 50 + 4294967295 wraps round to 49, which would look like a valid offset. The seek
    // must fail and stop at the size.
    EXPECT_EQ(-1, HWFS_Seek(&fs, g, UINT32_MAX));
    EXPECT_EQ(100u, HWFS_GetOffset(&fs, g));
}

// ---- deleting ---------------------------------------------------------------

TEST_F(HWFSTest, DeleteGivesBlocksBackAndKeepsTheRoot)
{
    Mount();
    const uint32_t fresh = Free();
    Put("a", Pattern(200, 3));
    int r = HWFS_Open(&fs, "a", "r");
    errno = 0;
    EXPECT_EQ(-1, HWFS_Delete(&fs, r));
    EXPECT_EQ(HWFS_ErrOperation, errno);
    // The reader's handle is left open on purpose, to see what becomes of it when another handle
    // deletes the file.
    int w = HWFS_Open(&fs, "a", "a");
    ASSERT_EQ(0, HWFS_Delete(&fs, w));
    EXPECT_EQ("<missing>", Get("a"));
    EXPECT_EQ(fresh, Free());
    char c;
    EXPECT_EQ(-1, HWFS_Read(&fs, r, &c, 1)) << "the reader's handle went with the file";
    EXPECT_EQ(HWFS_ErrIndex, errno);

    int root = HWFS_Open(&fs, "/", "d");
    EXPECT_EQ(-1, HWFS_Delete(&fs, root));
    EXPECT_EQ(HWFS_ErrOperation, errno);
    EXPECT_EQ(HWFS_TypeDirectory, fs.table[0].type);

    // A directory goes alone; what was in it is freed at the next mount.
    Put("/d/x", Pattern(100, 4));
    int d = HWFS_Open(&fs, "/d", "d");
    ASSERT_EQ(0, HWFS_Delete(&fs, d));
    EXPECT_EQ("<missing>", Get("/d/x"));
    // The 100 bytes of "x" take two blocks. They stay in use although no path leads to them, until
    // the mount drops entries whose parent is gone.
    EXPECT_EQ(fresh - 2, Free());
    Remount();
    EXPECT_EQ(fresh, Free());
    EXPECT_EQ(1, EntriesInUse());
}

TEST_F(HWFSTest, PathsAndNames)
{
    Mount();
    Put("/a/b/c", "x");
    int h = HWFS_Open(&fs, "//a///b/c", "r");
    ASSERT_GE(h, 0);
    EXPECT_STREQ("/a/b/c", HWFS_GetPath(&fs, h));
    EXPECT_STREQ("c", HWFS_GetName(&fs, h));
    EXPECT_STREQ("/a/b", HWFS_GetParentPath(&fs, h));
    int d = HWFS_Open(&fs, "/a/", "d");
    EXPECT_STREQ("/a", HWFS_GetPath(&fs, d));
    EXPECT_STREQ("/", HWFS_GetParentPath(&fs, d));
    EXPECT_EQ(0, HWFS_TableFindPath(&fs, 0, "/", 0, 0));
    EXPECT_EQ(0, HWFS_TableFindPath(&fs, 0, "///", 0, 0));
    EXPECT_EQ(0, HWFS_MakeDir(&fs, "/m/n/o"));
    // Making a directory that exists is a success, so callers need not look first. A file in its
    // place is an error.
    EXPECT_EQ(0, HWFS_MakeDir(&fs, "/m/n/o"));
    EXPECT_GE(HWFS_Open(&fs, "/m/n/o", "d"), 0);
    EXPECT_EQ(-1, HWFS_MakeDir(&fs, "/a/b/c"));
    EXPECT_EQ(HWFS_ErrOperation, errno);
    EXPECT_EQ(-1, HWFS_Open(&fs, "/a/b/c/d", "w")) << "nothing is made inside a file";
    EXPECT_EQ(HWFS_ErrParent, errno);
}

// ---- damaged images ---------------------------------------------------------

TEST_F(HWFSTest, BadStartBlockReformats)
{
    // The first two rows renew the CRC, so the version and the magic themselves have to be judged.
    // The third leaves the CRC wrong, and the last is a well-formed block with a flag that marks
    // it as cleared.
    struct Row {
        const char *name;
        void (*damage)(MemoryImage &);
    } rows[] = {
        {"version 2", [](MemoryImage &m) { m.Block(0)[3] = 2; m.Reseal(0); }},
        {"other magic", [](MemoryImage &m) { m.Block(0)[7] = 'X'; m.Reseal(0); }},
        {"one flipped byte", [](MemoryImage &m) { m.Block(0)[5] ^= 0xFF; }},
        {"cleared", [](MemoryImage &m) { m.PutBlock(0, 0x40, {1, 'V', 'E', 'S', 'K'}); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        image.bytes.clear();
        Mount();
        Put("device", "keep");
        std::string start = image.BlockBytes(0);
        row.damage(image);
        Remount();
        EXPECT_EQ("<missing>", Get("device"));
        // Formatting has to give the same start block again, byte for byte.
        EXPECT_EQ(start, image.BlockBytes(0));
        EXPECT_EQ(HWFS_Version, fs.version);
        EXPECT_EQ(HWFS_Magic, fs.magic);
        EXPECT_EQ(512u - 43u, Free());
    }
}

TEST_F(HWFSTest, BadTableBlockLosesOnlyItsEntriesAndTheirBlocks)
{
    Mount();
    const uint32_t fresh = Free();
    for (int i = 1; i <= 7; i++)
        Put(("f" + std::to_string(i)).c_str(), Pattern(60, (uint32_t)i));
    // Confirms that the files took the entries in order, as the damage below is aimed at a table
    // block and not at names.
    ASSERT_EQ(3, HWFS_TableFindName(&fs, 0, "f3"));
    image.Block(2)[10] ^= 0xFF;  // entries 3, 4 and 5
    Remount();
    for (int i = 1; i <= 7; i++) {
        std::string name = "f" + std::to_string(i);
        SCOPED_TRACE(name);
        EXPECT_EQ(i >= 3 && i <= 5 ? "<missing>" : Pattern(60, (uint32_t)i), Get(name.c_str()));
    }
    uint8_t *payload = nullptr;
    ASSERT_EQ(0, HardwareMemory_ReadBlock(&memory, 2, &payload));
    // The mount does not just skip the damaged block but writes it anew as three free entries, so
    // that it can be read and used again.
    EXPECT_EQ(std::string(59, '\0'), std::string((char *)payload, 59));
    // Four of the seven files survive, with two blocks each for their 60 bytes.
    EXPECT_EQ(fresh - 4 * 2, Free()) << "the lost files' blocks are free again";
    // A new file takes the first free entry, which lies in the repaired block.
    Put("g", "new");
    EXPECT_EQ(3, HWFS_TableFindName(&fs, 0, "g"));
}

TEST_F(HWFSTest, LostRootIsMadeAgainAndNothingBecomesItsOwnParent)
{
    Mount();
    const uint32_t fresh = Free();
    Put("/PIO/x", Pattern(120, 1));  // PIO entry 1, x entry 2: both in block 1 with the root
    Put("/y", "why");
    image.Block(1)[30] ^= 0xFF;
    Remount();
    EXPECT_EQ(HWFS_TypeDirectory, fs.table[0].type);
    EXPECT_STREQ("/", fs.table[0].name);
    EXPECT_EQ("why", Get("/y"));
    // "/y" has entry 3, which lies in the second table block, so it survives with its one block.
    EXPECT_EQ(fresh - 1, Free()) << "the three blocks of /PIO/x were freed";

    // Both names are the same in different directories and have to end up in different entries.
    // They reuse the numbers freed by the repair, where a stale parent number could point an entry
    // at itself.
    Put("/x", "top");
    Put("/PIO/x", "nested");
    EXPECT_EQ("top", Get("/x"));
    EXPECT_EQ("nested", Get("/PIO/x"));
    int top = HWFS_TableFindPath(&fs, 0, "/x", 0, 0);
    int nested = HWFS_TableFindPath(&fs, 0, "/PIO/x", 0, 0);
    EXPECT_GT(top, 0);
    EXPECT_GT(nested, 0);
    EXPECT_NE(top, nested);
    for (int i = 1; i < HWFS_EntryCount; i++)
        EXPECT_TRUE(fs.table[i].type == HWFS_TypeFree || fs.table[i].parent != i) << i;
}

// ---- reads and writes that meet damage --------------------------------------

TEST_F(HWFSTest, ReadGivesWhatItCopiedAndNeverPassesTheSize)
{
    Mount();
    std::string data = Pattern(200, 8);
    Put("f", data);
    char buffer[1000];
    int h = HWFS_Open(&fs, "f", "r");
    EXPECT_EQ(200, HWFS_Read(&fs, h, buffer, sizeof buffer));
    EXPECT_EQ(-1, HWFS_Read(&fs, h, buffer, sizeof buffer));
    EXPECT_EQ(HWFS_ErrEnd, errno);
    HWFS_Close(&fs, h);

    std::vector<uint32_t> chain = Chain("f");
    ASSERT_EQ(4u, chain.size());
    // The next block 0x0258 is 600, beyond the 512 of the image. Two rows renew the CRC so that
    // the bad link is what the reader meets; the damaged block keeps its wrong CRC.
    struct Row {
        const char *name;
        void (*damage)(MemoryImage &, uint32_t block);
        int code;
    } rows[] = {
        {"chain ends early", [](MemoryImage &m, uint32_t b) { m.Block(b)[4] = 0, m.Block(b)[5] = 0, m.Reseal(b); },
         HWFS_ErrBlockType},
        {"damaged block", [](MemoryImage &m, uint32_t b) { m.Block(b)[40] ^= 0xFF; }, HWFS_ErrRead},
        {"next points past the image", [](MemoryImage &m, uint32_t b) { m.Block(b)[4] = 0x02, m.Block(b)[5] = 0x58, m.Reseal(b); },
         HWFS_ErrBlockType},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Writes the file again to get a sound chain after the damage of the row before. The
        // blocks may be others than before, so the chain is looked up again.
        Put("f", data);
        chain = Chain("f");
        // Two blocks read: the second one's link is broken, or the third
        // block is damaged.
        row.damage(image, row.code == HWFS_ErrRead ? chain[2] : chain[1]);
        // Two blocks of 56 bytes. A read that meets damage later on returns what it has copied and
        // leaves the cause in errno.
        const size_t good = 112;
        for (int pass = 0; pass < 2; pass++) {
            h = HWFS_Open(&fs, "f", "r");
            errno = 0;
            EXPECT_EQ((int)good, HWFS_Read(&fs, h, buffer, 200));
            EXPECT_EQ(row.code, errno);
            EXPECT_EQ(data.substr(0, good), std::string(buffer, good));
            EXPECT_EQ(good, HWFS_GetOffset(&fs, h));
            // The offset now stands at the damage, so nothing can be copied and the read fails
            // outright.
            EXPECT_EQ(-1, HWFS_Read(&fs, h, buffer, 200));
            HWFS_Close(&fs, h);
            h = HWFS_Open(&fs, "f", "r");
            // Offset 150 lies in the third block (112 to 167), behind the break. The seek checks
            // the size alone and succeeds; the read has to fail.
            ASSERT_EQ(0, HWFS_Seek(&fs, h, 150));
            EXPECT_EQ(-1, HWFS_Read(&fs, h, buffer, 10));
            HWFS_Close(&fs, h);
            Remount();  // the same after a mount
        }
    }
}

// A write that fails at any of its block writes leaves the file as it was,
// in memory and in the image, and the blocks it took come back at the next
// mount.
TEST_F(HWFSTest, FailedWriteLeavesTheOldFile)
{
    const std::string old = Pattern(50, 1), more = Pattern(150, 2);
    bool succeeded = false;
    // Lets write number k of the append fail, with k going up from 0 until the append gets
    // through. This covers each block write it makes without knowing how many there are; the limit
    // of 40 stops a loop that would not end.
    for (uint32_t k = 0; !succeeded && k < 40; k++) {
        SCOPED_TRACE(k);
        image.bytes.clear();
        image.failWrite = nullptr;
        Mount();
        Put("f", old);
        const uint32_t free = Free();
        int h = HWFS_Open(&fs, "f", "a");
        uint32_t base = image.writes;
        // The counter of the image runs on from the format and the first file, so the write to
        // fail is counted from its value just before the append.
        image.failWrite = [base, k](uint32_t n, uint32_t, uint32_t) { return n == base + k; };
        int r = HWFS_Write(&fs, h, more.data(), (uint32_t)more.size());
        image.failWrite = nullptr;
        if (r == 0) {
            succeeded = true;
            EXPECT_EQ(old + more, Get("f"));
            continue;
        }
        EXPECT_EQ(50u, HWFS_GetSize(&fs, h));
        // The offset must go back together with the size, or a further write through this handle
        // would start beyond the end.
        EXPECT_EQ(50u, HWFS_GetOffset(&fs, h));
        HWFS_Close(&fs, h);
        EXPECT_EQ(old, Get("f"));
        Remount();
        EXPECT_EQ(old, Get("f"));
        EXPECT_EQ(free, Free());
    }
    EXPECT_TRUE(succeeded);
}

TEST_F(HWFSTest, DamagedFileCanBeRewrittenAndDeleted)
{
    Mount();
    const uint32_t fresh = Free();
    Put("f", Pattern(100, 1));
    uint32_t first = Chain("f")[0];
    image.Block(first)[30] ^= 0xFF;
    // The open succeeds, since the table is sound; the read of the first block fails, which gives
    // an empty string with the cause in errno.
    EXPECT_EQ("", Get("f"));
    EXPECT_EQ(HWFS_ErrRead, errno);
    Put("f", "fresh");
    EXPECT_EQ("fresh", Get("f"));
    // The link to the second old block was in the damaged one and could not be followed, so that
    // block stays in use beside the new one. The mount finds that no file owns it and frees it.
    EXPECT_EQ(fresh - 2, Free()) << "the block after the damaged one is not known yet";
    Remount();
    EXPECT_EQ("fresh", Get("f"));
    EXPECT_EQ(fresh - 1, Free());

    image.Block(Chain("f")[0])[30] ^= 0xFF;
    int h = HWFS_Open(&fs, "f", "a");
    ASSERT_GE(h, 0);
    // An append has to read the last block to fill it up, so damage there stops it. Deleting must
    // still work, or the entry could not be got rid of.
    EXPECT_EQ(-1, HWFS_Write(&fs, h, "x", 1));
    EXPECT_EQ(HWFS_ErrRead, errno);
    ASSERT_EQ(0, HWFS_Delete(&fs, h));
    EXPECT_EQ("<missing>", Get("f"));
    EXPECT_EQ(fresh, Free());
}

// ---- bad input --------------------------------------------------------------

// Opens, reads, appends to and deletes every entry of the table, then checks
// what must hold whatever the image held: the tree leads to the root, the
// table blocks hold the table, and nothing was written past the image.
void Exercise(HWFS &fs, MemoryImage &image, uint64_t sizeBefore)
{
    for (int i = 0; i < HWFS_EntryCount; i++) {
        if (fs.table[i].type == HWFS_TypeFree)
            continue;
        std::string path;
        // Builds the path from the entry up to the root by putting each name in front. The count
        // ends the walk if the parents form a loop; the root gives an empty path, which is turned
        // into "/".
        for (int e = i, n = 0; e != 0 && n < HWFS_EntryCount; e = fs.table[e].parent, n++)
            path = "/" + std::string(fs.table[e].name) + path;
        if (path.empty())
            path = "/";
        bool dir = fs.table[i].type == HWFS_TypeDirectory;
        int h = HWFS_Open(&fs, path.c_str(), dir ? "d" : "r");
        if (h >= 0 && !dir) {
            char buffer[4096];
            // 20 reads of 4096 bytes are more than an image holds, so the limit matters only for a
            // reader that does not come to an end.
            for (int n = 0; n < 20 && HWFS_Read(&fs, h, buffer, sizeof buffer) > 0; n++) {
            }
        }
        HWFS_Close(&fs, h);
        if (!dir) {
            h = HWFS_Open(&fs, path.c_str(), "a");
            if (h >= 0) {
                HWFS_Write(&fs, h, "appended", 8);
                // Deletes some of the files and keeps the rest, so that later appends work with
                // blocks that were just given back.
                if (i % 4 == 1)
                    HWFS_Delete(&fs, h);
            }
            HWFS_Close(&fs, h);
        }
    }
    EXPECT_LE(image.writtenEnd, HardwareMemory_ImageSize);
    // An image that was longer before may keep its length but not grow; a shorter one may grow up
    // to the normal size.
    EXPECT_LE(image.bytes.size(), std::max<uint64_t>(sizeBefore, HardwareMemory_ImageSize));
    EXPECT_EQ(HWFS_TypeDirectory, fs.table[0].type);
    for (int i = 1; i < HWFS_EntryCount; i++) {
        if (fs.table[i].type == HWFS_TypeFree)
            continue;
        int e = i, n = 0;
        // More steps than there are entries mean a loop. e is then not 0 and the check below
        // fails.
        while (e != 0 && n++ < HWFS_EntryCount)
            e = fs.table[e].parent;
        EXPECT_EQ(0, e) << "entry " << i << " does not lead to the root";
    }
    for (uint32_t b = HWFS_FirstTableBlock; b < HWFS_FirstTableBlock + HWFS_TableBlocks; b++) {
        // The image may be shorter than the table, in which case there is nothing stored to
        // compare.
        if ((b + 1) * 64 > image.bytes.size())
            break;
        const uint8_t *p = image.bytes.data() + b * 64 + 3;
        for (int k = 0; k < 3; k++) {
            // Table block b holds the entries from (b - 1) * 3 on, 17 bytes each, with the type
            // first: entry 4 is the second one of block 2.
            const HWFS_Entry &e = fs.table[(b - 1) * 3 + k];
            if (e.type != HWFS_TypeFree) {
                EXPECT_EQ(e.type, p[k * 17]) << "table block " << b;
            }
        }
    }
}

TEST_F(HWFSTest, ImagesOfEverySizeMount)
{
    Mount();
    Put("device", Pattern(100, 1));
    Put("/PIO/1.pio", Pattern(30, 2));
    Put("/PIO/2.pio", Pattern(300, 3));
    std::vector<uint8_t> good = image.bytes;
    // Goes byte by byte from an empty image to 128 bytes beyond the normal size, so the cut also
    // falls inside the start block, the table and the data.
    for (uint32_t n = 0; n <= HardwareMemory_ImageSize + 0x80; n++) {
        SCOPED_TRACE(n);
        // Takes the first n bytes of the sound image, and zeros for the part beyond its end.
        image.bytes.assign(good.begin(), good.begin() + std::min<size_t>(n, good.size()));
        image.bytes.resize(n, 0);
        image.writtenEnd = 0;
        HWFS_Dispose(&fs);
        ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
        Exercise(fs, image, n);
        // Stops at the first size that fails, as the sizes after it would probably repeat the same
        // messages thousands of times.
        if (HasFailure())
            break;
    }
}

// Random payloads with valid checks in the table and data blocks, so that
// the file system itself meets the nonsense.
TEST_F(HWFSTest, RandomBlocksWithValidChecks)
{
    Mount();
    for (int i = 0; i < 20; i++)
        Put(("/d" + std::to_string(i % 3) + "/f" + std::to_string(i)).c_str(), Pattern(20 + i * 13, (uint32_t)i));
    std::vector<uint8_t> good = image.bytes;
    for (uint32_t seed = 1; seed <= 150; seed++) {
        SCOPED_TRACE(seed);
        image.bytes = good;
        // 40 rounds use at most 61 bytes each, 2440 in all, so 4000 are enough. The seed makes a
        // failing case repeatable.
        std::vector<uint8_t> r = Test_ByteVector(4000, seed);
        size_t at = 0;
        for (int k = 0; k < 40; k++) {
            uint32_t block = 1 + r[at++] % 80;  // the table and the first data blocks
            std::vector<uint8_t> payload(r.begin() + at, r.begin() + at + 59);
            at += 59;
            if (seed % 3 == 0)
                payload[0] %= 4;  // plausible types and kinds
            // PutBlock renews the CRC, so the nonsense gets past the block layer. Odd seeds keep
            // the flags at 0x60; even ones vary two of the flag bits.
            image.PutBlock(block, (seed & 1) ? 0x60 : (uint8_t)(0x40 | (r[at++] & 0x30)), payload);
        }
        image.writtenEnd = 0;
        HWFS_Dispose(&fs);
        // A mount has to succeed on any of these contents, by repairing the table or by
        // formatting.
        ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
        Exercise(fs, image, image.bytes.size());
        if (HasFailure())
            break;
    }
}

// Entries and chains made to break the rules one at a time.
TEST_F(HWFSTest, CraftedTablesAndChainsAreRepairedAtMount)
{
    // Writes an entry in its stored form, numbers with the high byte first: type, parent, first
    // block and, at byte 13, the size. Bytes 5 to 12 are the name and stay as they are, so the
    // tests can still ask for the entry by name.
    auto setEntry = [](MemoryImage &m, int entry, uint8_t type, uint16_t parent, uint16_t first, uint32_t size) {
        uint32_t b = 1 + entry / 3;
        uint8_t *p = m.Block(b) + 3 + (entry % 3) * 17;
        p[0] = type;
        p[1] = (uint8_t)(parent >> 8), p[2] = (uint8_t)parent;
        p[3] = (uint8_t)(first >> 8), p[4] = (uint8_t)first;
        p[13] = (uint8_t)(size >> 24), p[14] = (uint8_t)(size >> 16), p[15] = (uint8_t)(size >> 8), p[16] = (uint8_t)size;
        m.Reseal(b);
    };
    auto setNext = [](MemoryImage &m, uint32_t block, uint16_t next) {
        m.Block(block)[4] = (uint8_t)(next >> 8), m.Block(block)[5] = (uint8_t)next;
        m.Reseal(block);
    };
    // Where a chain is cut, a size beyond its blocks is cut too: three blocks give 168 bytes, so
    // the 150 of "a" are followed by 18 zeros, and two blocks give 112, the 60 of "d/b" and 52
    // zeros. Of two files that claim a block, the entry with the lower number keeps it.
    struct Row {
        const char *name;
        std::function<void(MemoryImage &)> damage;
        std::vector<std::pair<const char *, std::string>> expect;  // path and what reads
    };
    const std::string a = Pattern(150, 1), b = Pattern(60, 2);
    // Entries: a 1 (blocks 43, 44, 45), d 2, d/b 3 (46, 47), c 4 (48).
    std::vector<Row> rows = {
        {"a chain that loops", [&](MemoryImage &m) { setNext(m, 45, 43); setEntry(m, 1, 2, 0, 43, 100000); },
         {{"a", a + std::string(18, '\0')}}},
        {"a chain into another file", [&](MemoryImage &m) { setNext(m, 47, 44); setEntry(m, 3, 2, 2, 46, 200); },
         {{"a", a}, {"d/b", b + std::string(52, '\0')}}},
        {"a file starting in another's blocks", [&](MemoryImage &m) { setEntry(m, 3, 2, 2, 44, 60); },
         {{"a", a}, {"d/b", ""}}},
        {"a chain past the image", [&](MemoryImage &m) { setNext(m, 43, 0xFFFF); },
         {{"a", a.substr(0, 56)}, {"c", "c"}}},
        {"a chain into the table", [&](MemoryImage &m) { setNext(m, 43, 5); },
         {{"a", a.substr(0, 56)}, {"c", "c"}}},
        {"a first block in the table", [&](MemoryImage &m) { setEntry(m, 4, 2, 0, 7, 1); },
         {{"a", a}, {"c", ""}}},
        {"an entry that is its own parent", [&](MemoryImage &m) { setEntry(m, 4, 2, 4, 48, 1); },
         {{"a", a}, {"c", "<missing>"}}},
        {"a parent out of range", [&](MemoryImage &m) { setEntry(m, 4, 2, 300, 48, 1); },
         {{"c", "<missing>"}}},
        {"a file as parent", [&](MemoryImage &m) { setEntry(m, 3, 2, 1, 46, 60); },
         {{"a", a}, {"d/b", "<missing>"}}},
        {"an unknown type", [&](MemoryImage &m) { setEntry(m, 2, 7, 0, 0, 0); },
         {{"a", a}, {"d/b", "<missing>"}}},
        {"a directory loop", [&](MemoryImage &m) { setEntry(m, 2, 1, 3, 0, 0); setEntry(m, 3, 1, 2, 0, 0); },
         {{"a", a}, {"d/b", "<missing>"}}},
        {"the root as a file", [&](MemoryImage &m) { setEntry(m, 0, 2, 0, 48, 1); },
         {{"a", a}, {"d/b", b}}},
        {"the root under another", [&](MemoryImage &m) { setEntry(m, 0, 1, 2, 0, 0); },
         {{"a", a}, {"d/b", b}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        image.bytes.clear();
        Mount();
        Put("a", a);
        Put("d/b", b);
        Put("c", "c");
        // The rows name blocks by number, so the layout has to be exactly this before the damage
        // is done. A new image for each row sees to that.
        ASSERT_EQ((std::vector<uint32_t>{43, 44, 45}), Chain("a"));
        ASSERT_EQ((std::vector<uint32_t>{46, 47}), Chain("d/b"));
        row.damage(image);
        Remount();
        // Read before Exercise runs, because that appends to the files and deletes some.
        for (auto &[path, content] : row.expect)
            EXPECT_EQ(content, Get(path)) << path;
        image.writtenEnd = 0;
        Exercise(fs, image, image.bytes.size());
        // Appending to every file wrote nothing into the table but entries.
        for (uint32_t t = 1; t <= 42; t++) {
            uint8_t *p = nullptr;
            EXPECT_EQ(0, HardwareMemory_ReadBlock(&memory, t, &p)) << t;
            // A file whose chain led into the table would have its data written there by the
            // append, and the block would then carry the kind of a data block.
            EXPECT_NE(HWFS_DataKind, p ? p[0] : 0) << t;
        }
    }
}

TEST(HWFSLifeCycle, PtrPairAndMountFailures)
{
    int32_t live = g_WAllocator_Test.live;
    MemoryImage image;
    HardwareMemory memory;
    image.Bind(&memory);
    HWFS *fs = nullptr;
    ASSERT_EQ(0, HWFS_InitializePtr(&memory, &fs));
    EXPECT_GE(HWFS_Open(fs, "x", "w"), 0);
    HWFS_DisposePtr(&fs);
    // The first call sets the pointer to null, and the second has to accept that.
    HWFS_DisposePtr(&fs);
    EXPECT_EQ(nullptr, fs);

    // Makes the next allocation fail, which is the one for the file system itself.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(-1, HWFS_InitializePtr(&memory, &fs));
    EXPECT_EQ(HWFS_ErrNoMemory, errno);

    // A store that writes nothing cannot be formatted.
    MemoryImage broken;
    broken.failWrite = [](uint32_t, uint32_t, uint32_t) { return true; };
    HardwareMemory none;
    broken.Bind(&none);
    HWFS plain;
    EXPECT_EQ(-1, HWFS_Initialize(&plain, &none));
    EXPECT_EQ(-1, HWFS_InitializePtr(&none, &fs));
    // A failed mount must free what was allocated and hand out no pointer, which the count at the
    // end confirms.
    EXPECT_EQ(nullptr, fs);
    // Nor can a store too small for the table.
    MemoryImage small;
    HardwareMemory tiny;
    // 40 blocks are fewer than the 43 that the start block and the table need.
    small.Bind(&tiny, 40 * 64);
    EXPECT_EQ(-1, HWFS_Initialize(&plain, &tiny));
    // Disposing after a failed mount, and doing it twice, must be harmless. Opening a file
    // afterwards fails like any other open.
    HWFS_Dispose(&plain);
    HWFS_Dispose(&plain);
    EXPECT_EQ(-1, HWFS_Open(&plain, "x", "r"));
    EXPECT_EQ(live, g_WAllocator_Test.live);
}

}  // namespace
