// FileEEPROM: byte arrays in files on the test's data volume, alone and with
// several handles on one file, and offsets beyond the 32-bit range of sizes.

#include "Libs/FileEEPROM.h"

#include "Libs/File.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> &s_Lines = g_TestLog_Lines;
VLog_Sink &s_Capture = g_TestLog_Sink;

class FileEEPROMTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        name = std::string("ee_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".dat";
        fs::remove(name);
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        s_Lines.clear();
        liveBefore = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        VLog_Shutdown();
        std::error_code ec;
        fs::remove(name, ec);
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }
    std::string name;
    int32_t liveBefore = 0;
};

TEST_F(FileEEPROMTest, InitializeCreatesOrOpensWithoutTruncating)
{
    FileEEPROM e;
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 1);
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(e.size, 0u);
    EXPECT_STREQ(e.path, name.c_str());
    EXPECT_EQ(FileEEPROM_Open(&e), 0);  // already open
    FileEEPROM_Dispose(&e);
    FileEEPROM_Dispose(&e);

    ASSERT_TRUE(Test_WriteFile(name, std::string(100, 'x')));
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 0);
    EXPECT_EQ(e.size, 100u);
    FileEEPROM_Dispose(&e);
    EXPECT_EQ(Test_ReadFile(name), std::string(100, 'x'));

    ASSERT_TRUE(Test_WriteFile(name, ""));
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 1);
    FileEEPROM_Dispose(&e);
}

// The image is never written through a link at its name: a link to another
// file would have that file overwritten, a dangling one its target made. The
// link is replaced by an image of its own, and said so with its path; the
// same holds for every file the unit opens for writing.
TEST_F(FileEEPROMTest, ALinkAtTheNameIsReplacedNeverFollowed)
{
    ASSERT_TRUE(Test_WriteFile("other.txt", "someone else's"));
    fs::create_symlink("other.txt", name);
    FileEEPROM e;
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 1) << "a new, empty image";
    EXPECT_EQ(FileEEPROM_Write(&e, 0, "image", 5), 5);
    FileEEPROM_Dispose(&e);
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ(Test_ReadFile(name), "image");
    EXPECT_EQ(Test_ReadFile("other.txt"), "someone else's");
    EXPECT_TRUE(std::any_of(s_Lines.begin(), s_Lines.end(), [&](const std::string &l) {
        return l.find(name + " was a link") != std::string::npos;
    }));

    fs::remove(name);
    fs::create_symlink("missing.txt", name);
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 1);
    FileEEPROM_Dispose(&e);
    EXPECT_FALSE(fs::exists("missing.txt"));
    EXPECT_FALSE(fs::is_symlink(name));

    // File_Open in a writing mode replaces a link the same way; reading follows it.
    fs::remove(name);
    fs::create_symlink("other.txt", name);
    FILE *f = nullptr;
    ASSERT_EQ(0, File_Open(&f, name.c_str(), "rb"));
    File_Close(f);
    EXPECT_TRUE(fs::is_symlink(name)) << "a read leaves the link";
    for (const char *mode : {"wb", "ab"}) {
        SCOPED_TRACE(mode);
        fs::remove(name);
        fs::create_symlink("other.txt", name);
        ASSERT_EQ(0, File_Open(&f, name.c_str(), mode));
        EXPECT_EQ(1, File_WriteAll(f, "x", 1));
        File_Close(f);
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(Test_ReadFile(name), "x");
        EXPECT_EQ(Test_ReadFile("other.txt"), "someone else's");
    }
    // Updating a file that is only a link finds no file of the unit's own.
    fs::remove(name);
    fs::create_symlink("other.txt", name);
    EXPECT_EQ(-1, File_Open(&f, name.c_str(), "r+b"));
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(Test_ReadFile("other.txt"), "someone else's");
    fs::remove("other.txt");
}

TEST_F(FileEEPROMTest, WritePastTheEndGrowsWithZeros)
{
    FileEEPROM e;
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 1);
    ASSERT_EQ(FileEEPROM_Write(&e, 10, "ABCD", 4), 4);
    EXPECT_EQ(e.size, 14u);
    EXPECT_EQ(Test_ReadFile(name), std::string(10, '\0') + "ABCD");

    // Reading across the end is cut there; the rest of the buffer is zeroed.
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(FileEEPROM_Read(&e, 10, buf, 8), 4);
    EXPECT_EQ(memcmp(buf, "ABCD\0\0\0\0", 8), 0);
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(FileEEPROM_Read(&e, 14, buf, 8), -2);
    EXPECT_EQ(FileEEPROM_Read(&e, 0xFFFFFFFFu, buf, 8), -2);
    EXPECT_EQ(memcmp(buf, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(FileEEPROM_Read(&e, 2, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "\0\0\0\0", 4), 0);

    // Overwriting inside, and zeros without data.
    ASSERT_EQ(FileEEPROM_Write(&e, 11, "z", 1), 1);
    EXPECT_EQ(e.size, 14u);
    ASSERT_EQ(FileEEPROM_Write(&e, 0, nullptr, 100), 100);
    EXPECT_GE(e.size, 100u);
    EXPECT_EQ(Test_ReadFile(name), std::string(100, '\0'));
    FileEEPROM_Dispose(&e);
}

TEST_F(FileEEPROMTest, FormatZeroesTheRangeAndCutsALongerFile)
{
    ASSERT_TRUE(Test_WriteFile(name, std::string(200, 'q')));
    FileEEPROM e;
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 0);
    ASSERT_EQ(FileEEPROM_Format(&e, 0, 68), 0);
    EXPECT_EQ(e.size, 68u);
    EXPECT_EQ(Test_ReadFile(name), std::string(68, '\0'));

    // A range past the end grows the file; the bytes before it stay.
    ASSERT_EQ(FileEEPROM_Write(&e, 0, "head", 4), 4);
    ASSERT_EQ(FileEEPROM_Format(&e, 100, 28), 0);
    EXPECT_EQ(e.size, 128u);
    EXPECT_EQ(Test_ReadFile(name), "head" + std::string(124, '\0'));
    FileEEPROM_Dispose(&e);
}

TEST_F(FileEEPROMTest, ClosedRecordRefusesEveryOperation)
{
    FileEEPROM e;
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 1);
    FileEEPROM_Close(&e);
    FileEEPROM_Close(&e);
    uint8_t buf[4];
    EXPECT_EQ(FileEEPROM_Read(&e, 0, buf, 4), -1);
    EXPECT_EQ(FileEEPROM_Format(&e, 0, 4), -1);
    s_Lines.clear();
    EXPECT_EQ(FileEEPROM_Write(&e, 0, "x", 1), -1);
    ASSERT_EQ(s_Lines.size(), 1u);
    EXPECT_EQ(s_Lines[0], "ERR FileEEPROM FileEEPROM_Write failed: File not opened!");
    FileEEPROM_SetPosition(&e, 3);
    FileEEPROM_Flush(&e);

    // Opened again, the record goes on with the file as it is now.
    ASSERT_EQ(FileEEPROM_Open(&e), 1);
    EXPECT_EQ(FileEEPROM_Write(&e, 0, "x", 1), 1);
    FileEEPROM_Dispose(&e);
}

TEST_F(FileEEPROMTest, AnotherHandlesBytesAreSeenAndNeverCut)
{
    // Both handles open an empty file, as a time-series writer and reader do.
    FileEEPROM writer, other;
    ASSERT_EQ(FileEEPROM_Initialize(&writer, name.c_str()), 1);
    ASSERT_EQ(FileEEPROM_Initialize(&other, name.c_str()), 1);

    std::string block(100, 'w');
    ASSERT_EQ(FileEEPROM_Write(&writer, 0, block.data(), 100), 100);

    // The other handle still believes the array is empty: a read past its
    // size asks the file, and sees the writer's bytes.
    char buf[8] = {0};
    EXPECT_EQ(FileEEPROM_Read(&other, 20, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "wwww");

    // A later change by the writer shows on the next read (no stale buffer).
    ASSERT_EQ(FileEEPROM_Write(&writer, 20, "NEW!", 4), 4);
    EXPECT_EQ(FileEEPROM_Read(&other, 20, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "NEW!");

    // A third handle that last looked when the file was empty writes past
    // that size: only its own range changes.
    FileEEPROM late;
    ASSERT_EQ(FileEEPROM_Initialize(&late, name.c_str()), 0);
    ASSERT_EQ(FileEEPROM_Write(&writer, 100, "tail", 4), 4);
    late.size = 0;  // as if it had been opened before anything was written
    ASSERT_EQ(FileEEPROM_Write(&late, 50, "LATE", 4), 4);
    std::string expected = block + "tail";
    expected.replace(20, 4, "NEW!");
    expected.replace(50, 4, "LATE");
    EXPECT_EQ(Test_ReadFile(name), expected);
    EXPECT_EQ(late.size, 104u);

    FileEEPROM_Dispose(&late);
    FileEEPROM_Dispose(&other);
    FileEEPROM_Dispose(&writer);
}

TEST_F(FileEEPROMTest, OffsetsNearFourGiBDoNotWrap)
{
    // A sparse file just under 4 GiB; the file system stores no data for it.
    const uint64_t start = 0xFFFFFF80ull;
    ASSERT_TRUE(Test_WriteFile(name, ""));
    std::error_code ec;
    fs::resize_file(name, start, ec);
    if (ec)
        GTEST_SKIP() << "the test's file system holds no sparse 4 GiB file: " << ec.message();

    FileEEPROM e;
    ASSERT_EQ(FileEEPROM_Initialize(&e, name.c_str()), 0);
    EXPECT_EQ(e.size, start);

    // 0xFFFFFF00 + 0x200 wraps in 32 bits; the read is cut at the end instead.
    std::vector<uint8_t> buf(0x200, 0xEE);
    EXPECT_EQ(FileEEPROM_Read(&e, 0xFFFFFF00u, buf.data(), 0x200), 0x80);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 0x200);

    // A write across the 4 GiB mark: the size goes past 32 bits.
    const char data[33] = "0123456789abcdefghijklmnopqrstuv";
    ASSERT_EQ(FileEEPROM_Write(&e, 0xFFFFFFF0u, data, 32), 32);
    EXPECT_EQ(e.size, 0x100000010ull);
    EXPECT_EQ(fs::file_size(name), 0x100000010ull);
    char back[16];
    EXPECT_EQ(FileEEPROM_Read(&e, 0xFFFFFFF8u, back, 16), 16);
    EXPECT_EQ(memcmp(back, data + 8, 16), 0);
    FileEEPROM_Dispose(&e);
}

TEST_F(FileEEPROMTest, RelativePathsLieOnTheDataVolume)
{
    FileEEPROM e;
    ASSERT_EQ(FileEEPROM_Initialize(&e, "hardware.dat"), 1);
    ASSERT_EQ(FileEEPROM_Write(&e, 0, "hw", 2), 2);
    FileEEPROM_Dispose(&e);
    EXPECT_EQ(Test_ReadFile(Test_TempDir() + "/hardware.dat"), "hw");
    fs::remove("hardware.dat");
}

TEST_F(FileEEPROMTest, PathsThatCannotBeOpenedAreRefused)
{
    fs::create_directories("ee_folder");
    const std::string longName = std::string(1100, 'a');
    struct Row {
        const char *name;
        const char *path;
        const char *logged;  // none: no line
    };
    const Row rows[] = {
        {"missing folder", "no/such/folder.dat", "ERR FileEEPROM Failed to open no/such/folder.dat"},
        {"a folder", "ee_folder", "ERR FileEEPROM Failed to open ee_folder"},
        {"empty path", "", "ERR FileEEPROM Failed to open "},
        {"too long for the path buffer", longName.c_str(), nullptr},
        {"no path", nullptr, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_Lines.clear();
        FileEEPROM e;
        EXPECT_EQ(FileEEPROM_Initialize(&e, row.path), -2);
        EXPECT_EQ(e.file, nullptr);
        EXPECT_EQ(e.path, nullptr);
        if (row.logged) {
            ASSERT_EQ(s_Lines.size(), 1u);
            EXPECT_EQ(s_Lines[0], row.logged);
        }
        FileEEPROM_Dispose(&e);
    }
    // The long path was not opened under its first 1023 characters either.
    EXPECT_FALSE(fs::exists(longName.substr(0, 200)));
    fs::remove("ee_folder");
}

TEST_F(FileEEPROMTest, HeapRecordAndOutOfMemory)
{
    FileEEPROM *e = nullptr;
    ASSERT_EQ(FileEEPROM_InitializePtr(name.c_str(), &e), 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(FileEEPROM_Write(e, 0, "ab", 2), 2);
    FileEEPROM_DisposePtr(&e);
    EXPECT_EQ(e, nullptr);
    FileEEPROM_DisposePtr(&e);
    FileEEPROM_DisposePtr(nullptr);

    ASSERT_EQ(FileEEPROM_InitializePtr(name.c_str(), &e), 0);
    FileEEPROM_DisposePtr(&e);

    FileEEPROM sentinel;
    for (int failIn = 0; failIn < 2; failIn++) {
        SCOPED_TRACE(failIn);
        e = &sentinel;
        g_WAllocator_Test.failIn = failIn;
        EXPECT_EQ(FileEEPROM_InitializePtr(name.c_str(), &e), -1);
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }
    e = &sentinel;
    EXPECT_EQ(FileEEPROM_InitializePtr("no/such/folder.dat", &e), -2);
    EXPECT_EQ(e, nullptr);

    FileEEPROM plain;
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(FileEEPROM_Initialize(&plain, name.c_str()), -1);
    g_WAllocator_Test.failIn = -1;
    FileEEPROM_Dispose(&plain);
}

}  // namespace
