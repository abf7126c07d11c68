// File: reads, writes, typed values, digests, copies and the atomic
// replacement, on the test's own data volume. Byte layouts and digests are
// checked against Python's struct and hashlib.

#include "Libs/File.h"

#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/WStackRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Collects every log line as "LVL tag text".
std::vector<std::string> &s_Lines = g_TestLog_Lines;
// Both names are references to shared objects of the test support, so clearing s_Lines empties the
// list every check reads. SetUp has to register the sink again for each test, because the log is
// shut down in between.
VLog_Sink &s_Capture = g_TestLog_Sink;

// The whole line must match, level and tag included. A message that ends in a system error text
// that may vary has to be compared by its beginning, as the fflush case further down does.
bool Logged(const std::string &line)
{
    for (const std::string &l : s_Lines)
        if (l == line)
            return true;
    return false;
}

// Serves as the failure message of log checks, so a mismatch shows what was really logged.
std::string Join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// Gives each test a folder of its own and a freshly started log. The folder is a relative path, so
// a test must not change the working directory, and expected log lines hold the same relative
// paths.
class File : public ::testing::Test {
protected:
    // The order matters: the log is shut down before it is started, so nothing from an earlier
    // test stays registered, the sink is added to the new log, and the lines are cleared last, so
    // messages from the start itself do not upset checks for an empty log.
    void SetUp() override
    {
        // For the test ReadAll this gives "fl_ReadAll". Test names are unique within the fixture,
        // so two of its tests never share a folder.
        base = std::string("fl_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Leftovers of a run that was killed before TearDown would otherwise break checks that a
        // file does not exist.
        fs::remove_all(base);
        fs::create_directories(base);
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        s_Lines.clear();
    }
    void TearDown() override
    {
        VLog_Shutdown();
        // With an error code the removal does not throw, so trouble while cleaning up does not
        // turn a passed test into a failed one.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    // P("") yields the folder with its trailing slash, which the tests of path length use as the
    // starting piece to fill up.
    std::string P(const std::string &rel) const { return base + "/" + rel; }

    // Python's md5 of a file, as 32 hex digits.
    static std::string PythonMd5(const std::string &path)
    {
        // The path is pasted into a Python literal in single quotes, so it must contain neither
        // quotes nor backslashes. The empty end= suppresses the newline, which lets the result be
        // compared directly.
        return Test_RunPython("import hashlib\nprint(hashlib.md5(open('" + path +
                              "','rb').read()).hexdigest(),end='')\n");
    }

    static std::string Hex(const uint8_t *d, size_t n)
    {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; i++) {
            // The high half goes first, as in Python's hex(): 0xA5 gives 10 and 5, so "a5".
            s += digits[d[i] >> 4];
            s += digits[d[i] & 15];
        }
        return s;
    }

    std::string base;
};

// Writes are made to fail past a byte limit of the process (root ignores
// file modes, not this limit).
class FileSizeLimit {
public:
    // The limit holds for the whole process, not for one file, so objects of this class live in
    // small blocks around a single call. The checks that read files back and look at the log come
    // after the block.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Once it is ignored, a write at the limit fails with
        // an error instead, which is what the code under test has to handle.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
        // process could not raise it again in the destructor.
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        // The limit is lifted before the signal handler returns, so there is no moment in which a
        // write could hit the low limit with the default, deadly action in place.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    struct rlimit saved_;
    sighandler_t oldHandler_;
};

}  // namespace

// ---- opening, sizes, reads ------------------------------------------------------

TEST_F(File, OpenCloseAndSize)
{
    ASSERT_TRUE(Test_WriteFile(P("a.bin"), "0123456789"));
    // Starting from a pointer that is not null proves that a failed File_Open clears it; a
    // variable that was null already would show nothing.
    FILE *f = reinterpret_cast<FILE *>(1);
    EXPECT_EQ(File_Open(&f, P("missing").c_str(), "rb"), -1);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(File_Open(&f, nullptr, "rb"), -1);
    EXPECT_EQ(File_Open(&f, P("a.bin").c_str(), nullptr), -1);

    // The doubled slash checks that a path which is not in its simplest form still opens the same
    // file.
    ASSERT_EQ(File_Open(&f, (base + "//a.bin").c_str(), "rb"), 0);
    ASSERT_EQ(File_SetPosition(f, 7), 0);
    EXPECT_EQ(File_GetSize(f), 10);
    // The size leaves the position at the start.
    char c = 0;
    EXPECT_EQ(File_Read(f, &c, 1), 1);
    EXPECT_EQ(c, '0');
    EXPECT_EQ(File_Close(f), 0);
    EXPECT_EQ(File_Close(nullptr), -1);
    EXPECT_EQ(File_GetSize(nullptr), -1);
}

TEST_F(File, OpenCountsUseInsideMarkedStackSections)
{
    ASSERT_TRUE(Test_WriteFile(P("g"), "g"));
    // Only the difference counts, since other tests may have raised this global counter before.
    uint32_t before = g_WStackRun_HostViolations;
    // Raising the depth by hand pretends that the code runs inside a marked section. Opening and
    // removing count one use each, and closing adds none, hence before + 2.
    g_WStackRun_HostDepth++;
    FILE *f = nullptr;
    EXPECT_EQ(File_Open(&f, P("g").c_str(), "r"), 0);
    File_Close(f);
    EXPECT_EQ(File_Remove(P("g").c_str()), 0);
    // The depth is global and must be put back. The checks in between are EXPECT rather than
    // ASSERT, so a failing one cannot return early and leave it raised.
    g_WStackRun_HostDepth--;
    EXPECT_EQ(g_WStackRun_HostViolations, before + 2);
}

TEST_F(File, ReadTellsTheEndFromAFailure)
{
    ASSERT_TRUE(Test_WriteFile(P("r"), "abc"));
    FILE *f = nullptr;
    ASSERT_EQ(File_Open(&f, P("r").c_str(), "rb"), 0);
    char buf[8];
    // Fewer bytes than asked for is a normal result: 3 of 8 are delivered, and only the next call
    // reports the end.
    EXPECT_EQ(File_Read(f, buf, 8), 3);
    // Cleared first, so that the -7 can only come from the call that follows. A result of 0
    // together with errno -7 is how the end of the file is told from an error.
    errno = 0;
    EXPECT_EQ(File_Read(f, buf, 8), 0);
    EXPECT_EQ(errno, -7);
    File_Close(f);
    EXPECT_EQ(File_Read(nullptr, buf, 8), -1);

    // A stream opened for writing only cannot be read: an error, not the end.
    ASSERT_EQ(File_Open(&f, P("w").c_str(), "wb"), 0);
    errno = 0;
    EXPECT_EQ(File_Read(f, buf, 8), -1);
    EXPECT_NE(errno, -7);
    File_Close(f);
}

TEST_F(File, ReadAll)
{
    ASSERT_TRUE(Test_WriteFile(P("ra"), "hello world"));
    ASSERT_TRUE(Test_WriteFile(P("empty"), ""));
    FILE *f = nullptr;
    char buf[32] = {};
    ASSERT_EQ(File_Open(&f, P("ra").c_str(), "rb"), 0);
    File_SetPosition(f, 6);
    EXPECT_EQ(File_ReadAll(f, buf, sizeof buf), 11);  // from the start, whatever the position
    EXPECT_EQ(std::string(buf, 11), "hello world");
    // A buffer smaller than the file is filled and no more: 5 of the 11 bytes, without an error.
    EXPECT_EQ(File_ReadAll(f, buf, 5), 5);
    EXPECT_EQ(File_ReadAll(f, nullptr, 5), 1);
    File_Close(f);
    ASSERT_EQ(File_Open(&f, P("empty").c_str(), "rb"), 0);
    EXPECT_EQ(File_ReadAll(f, buf, sizeof buf), 0);
    File_Close(f);
    EXPECT_EQ(File_ReadAll(nullptr, buf, sizeof buf), -1);
    // Write-only: the size is there, the bytes cannot be read.
    ASSERT_EQ(File_Open(&f, P("ra").c_str(), "ab"), 0);
    // Append mode keeps the 11 bytes, so the reading is really attempted. Opening with "wb" would
    // have emptied the file, and an empty file gives 0 as checked above.
    EXPECT_EQ(File_ReadAll(f, buf, sizeof buf), -2);
    File_Close(f);
}

TEST_F(File, ReadAllToHeapTakesOnlyWholeFilesWithinTheMaximum)
{
    ASSERT_TRUE(Test_WriteFile(P("empty"), ""));
    ASSERT_TRUE(Test_WriteFile(P("ten"), "0123456789"));
    // A value that no file here has, so the 0 below shows that the function itself reset the size
    // when it returned null.
    uint32_t size = 99;
    EXPECT_EQ(File_ReadAllToHeap(P("empty").c_str(), 100, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // A file above the maximum is refused, not cut: ten bytes fail with a maximum of 9 and succeed
    // below with exactly 10.
    EXPECT_EQ(File_ReadAllToHeap(P("ten").c_str(), 9, &size), nullptr);
    EXPECT_EQ(File_ReadAllToHeap(P("missing").c_str(), 100, &size), nullptr);
    EXPECT_EQ(File_ReadAllToHeap(nullptr, 100, &size), nullptr);

    char *data = static_cast<char *>(File_ReadAllToHeap(P("ten").c_str(), 10, &size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(data, "0123456789");  // a zero byte follows the data
    // The caller owns the block and must give it back through WAllocator_Free.
    WAllocator_Free(data);
    // The size pointer may be left out.
    data = static_cast<char *>(File_ReadAllToHeap(P("ten").c_str(), 10, nullptr));
    ASSERT_NE(data, nullptr);
    WAllocator_Free(data);
}

TEST_F(File, ReadPathToStringAndLoadString)
{
    // The distinct ending would be missing or misplaced if the last piece of a long file were
    // lost.
    std::string text = std::string(9000, 'x') + "end";
    ASSERT_TRUE(Test_WriteFile(P("t.txt"), text));
    ASSERT_TRUE(Test_WriteFile(P("e.txt"), ""));
    char *s = File_ReadPathToString(P("t.txt").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), text);
    WAllocator_Free(s);
    // An empty file gives an empty string that must be freed, unlike File_ReadAllToHeap, which
    // answers null for it. Here null means only that reading failed.
    s = File_LoadString(P("e.txt").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    WAllocator_Free(s);

    EXPECT_EQ(File_LoadString(P("missing").c_str()), nullptr);
    // This has to stand before the next call: File_LoadString is silent about a missing file,
    // while File_ReadPathToString logs an error for it.
    EXPECT_TRUE(s_Lines.empty());
    EXPECT_EQ(File_ReadPathToString(P("missing").c_str()), nullptr);
    EXPECT_TRUE(Logged("ERR File Failed to open file: \"" + P("missing") + "\"")) << Join(s_Lines);
}

// ---- writes ---------------------------------------------------------------------

TEST_F(File, WriteAllAndStringToPath)
{
    FILE *f = nullptr;
    ASSERT_EQ(File_Open(&f, P("wa").c_str(), "wb"), 0);
    std::string big(100000, 'q');
    EXPECT_EQ(File_WriteAll(f, big.data(), (uint32_t)big.size()), 100000);
    // A null pointer is accepted as long as nothing is to be written from it; with a length of 3
    // it is an error.
    EXPECT_EQ(File_WriteAll(f, nullptr, 0), 0);
    EXPECT_EQ(File_WriteAll(f, nullptr, 3), -1);
    EXPECT_EQ(File_WriteAll(nullptr, "x", 1), -1);
    File_Close(f);
    EXPECT_EQ(Test_ReadFile(P("wa")), big);

    // The last argument chooses between replacing (0) and appending (1), so the file goes from
    // "one" to "onetwo" and then to "three".
    EXPECT_EQ(File_WriteStringToPath(P("s").c_str(), "one", 0), 0);
    EXPECT_EQ(File_WriteStringToPath(P("s").c_str(), "two", 1), 0);
    EXPECT_EQ(Test_ReadFile(P("s")), "onetwo");
    EXPECT_EQ(File_WriteStringToPath(P("s").c_str(), "three", 0), 0);
    EXPECT_EQ(Test_ReadFile(P("s")), "three");
    // The text is checked before the file is opened for writing, since the old content survives
    // the refused call.
    EXPECT_EQ(File_WriteStringToPath(P("s").c_str(), nullptr, 0), -3);
    EXPECT_EQ(Test_ReadFile(P("s")), "three");
    fs::create_directories(P("dir"));
    EXPECT_EQ(File_WriteStringToPath(P("dir").c_str(), "x", 0), -1);
    {
        FileSizeLimit limit(2);
        // Seven characters against a limit of two bytes: the file opens, so the failure is
        // reported as -2 and not as the -1 of a file that cannot be opened.
        EXPECT_EQ(File_WriteStringToPath(P("lim").c_str(), "toolong", 0), -2);
    }
}

TEST_F(File, TypedValuesAreBigEndianAsPythonPacksThem)
{
    FILE *f = nullptr;
    ASSERT_EQ(File_Open(&f, P("typed.bin").c_str(), "wb"), 0);
    // Each writer returns the number of bytes it wrote. Negative values go out in two's
    // complement, so -300 is 0xFED4 and becomes the bytes fe d4.
    EXPECT_EQ(File_WriteUInt8(f, 0xA5), 1);
    EXPECT_EQ(File_WriteUInt16(f, 0x1234), 2);
    EXPECT_EQ(File_WriteUInt32(f, 0xDEADBEEF), 4);
    EXPECT_EQ(File_WriteUInt64(f, 0x0102030405060708ull), 8);
    EXPECT_EQ(File_WriteInt8(f, -2), 1);
    EXPECT_EQ(File_WriteInt16(f, -300), 2);
    EXPECT_EQ(File_WriteInt32(f, -70000), 4);
    EXPECT_EQ(File_WriteInt64(f, -5000000000ll), 8);
    EXPECT_EQ(File_WriteFloat(f, 1.5f), 4);
    EXPECT_EQ(File_WriteDouble(f, -0.1), 8);
    // The terminating zero is written too, so "hi" counts as 3 bytes.
    EXPECT_EQ(File_WriteString(f, "hi"), 3);
    File_Close(f);

    // The '>' asks for big-endian order and also for no padding, so the packed values take 42
    // bytes and the string 3 more, 45 in all. With native packing, alignment gaps would make the
    // comparison fail.
    std::string expected = Test_RunPython(
        "import struct,sys\n"
        "b=struct.pack('>BHIQbhiqfd',0xA5,0x1234,0xDEADBEEF,0x0102030405060708,-2,-300,-70000,"
        "-5000000000,1.5,-0.1)+b'hi\\0'\n"
        "print(b.hex(),end='')\n");
    std::string got = Test_ReadFile(P("typed.bin"));
    EXPECT_EQ(Hex(reinterpret_cast<const uint8_t *>(got.data()), got.size()), expected);

    ASSERT_EQ(File_Open(&f, P("typed.bin").c_str(), "rb"), 0);
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float fl;
    double db;
    char str[8];
    // The file holds no types or lengths, so the values must be read in the very order in which
    // they were written; one wrong width would shift all that follow.
    EXPECT_EQ(File_ReadUInt8(f, &u8), 1);
    EXPECT_EQ(File_ReadUInt16(f, &u16), 2);
    EXPECT_EQ(File_ReadUInt32(f, &u32), 4);
    EXPECT_EQ(File_ReadUInt64(f, &u64), 8);
    EXPECT_EQ(File_ReadInt8(f, &i8), 1);
    EXPECT_EQ(File_ReadInt16(f, &i16), 2);
    EXPECT_EQ(File_ReadInt32(f, &i32), 4);
    EXPECT_EQ(File_ReadInt64(f, &i64), 8);
    EXPECT_EQ(File_ReadFloat(f, &fl), 4);
    EXPECT_EQ(File_ReadDouble(f, &db), 8);
    // The returned 3 includes the terminating zero, matching what File_WriteString reported.
    EXPECT_EQ(File_ReadString(f, str, 7), 3);
    EXPECT_EQ(u8, 0xA5);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_EQ(i8, -2);
    EXPECT_EQ(i16, -300);
    EXPECT_EQ(i32, -70000);
    EXPECT_EQ(i64, -5000000000ll);
    // Exact comparison is right for floating point here, because the same bits are written and
    // read with no arithmetic between.
    EXPECT_EQ(fl, 1.5f);
    EXPECT_EQ(db, -0.1);
    EXPECT_EQ(std::string(str, 3), std::string("hi\0", 3));
    // At the end: nothing there.
    EXPECT_EQ(File_ReadUInt32(f, &u32), -1);
    EXPECT_EQ(File_ReadString(f, str, 7), -1);
    // Even a failed read leaves a terminated, empty string, so the "hi" of the earlier read does
    // not linger in the buffer.
    EXPECT_EQ(str[0], '\0');
    EXPECT_EQ(File_ReadUInt8(f, nullptr), -1);
    EXPECT_EQ(File_ReadString(f, nullptr, 7), -1);
    File_Close(f);
    EXPECT_EQ(File_WriteString(nullptr, "x"), -1);
    EXPECT_EQ(File_WriteUInt16(nullptr, 1), -1);
}

TEST_F(File, TypedReadOfAPartialValueFails)
{
    ASSERT_TRUE(Test_WriteFile(P("short"), std::string("\x01\x02\x03", 3)));
    FILE *f = nullptr;
    ASSERT_EQ(File_Open(&f, P("short").c_str(), "rb"), 0);
    uint32_t v = 7;
    // Three bytes are there and four are needed. The call fails and v keeps its 7, so a caller
    // never sees a value built from a part of the bytes.
    EXPECT_EQ(File_ReadUInt32(f, &v), -1);
    EXPECT_EQ(v, 7u);
    File_Close(f);
}

// ---- digests --------------------------------------------------------------------

TEST_F(File, HashMatchesPythonAcrossBlockBoundaries)
{
    // The sizes sit just below, at and just above 8192, where reading in blocks could lose or
    // repeat a byte, along with an empty file, a single byte and 20000 bytes, which is no multiple
    // of 8192.
    for (size_t size : {0u, 1u, 8191u, 8192u, 8193u, 20000u}) {
        SCOPED_TRACE(size);
        std::string content;
        // The step of 31 is odd, so the bytes (7, 38, 69 and so on) run through all 256 values
        // before they repeat, zero bytes included.
        for (size_t i = 0; i < size; i++)
            content += (char)(i * 31 + 7);
        std::string path = P("h" + std::to_string(size));
        ASSERT_TRUE(Test_WriteFile(path, content));
        uint8_t d[16];
        ASSERT_EQ(File_Hash(nullptr, path.c_str(), d), 0);
        EXPECT_EQ(Hex(d, 16), PythonMd5(path));
    }
}

TEST_F(File, HashOfAHandleRestoresItsPosition)
{
    ASSERT_TRUE(Test_WriteFile(P("mid"), std::string(20000, 'm')));
    FILE *f = nullptr;
    ASSERT_EQ(File_Open(&f, P("mid").c_str(), "rb"), 0);
    ASSERT_EQ(File_SetPosition(f, 12345), 0);
    uint8_t d[16];
    // The digest covers the whole file although the position is at 12345, and the position is put
    // back afterwards. The path is not looked at when a handle is given: no such file exists, yet
    // the call succeeds.
    ASSERT_EQ(File_Hash(f, "ignored-when-a-handle-is-given", d), 0);
    EXPECT_EQ(Hex(d, 16), PythonMd5(P("mid")));
    EXPECT_EQ(ftello(f), 12345);
    File_Close(f);
}

TEST_F(File, HashFailures)
{
    uint8_t d[16];
    EXPECT_EQ(File_Hash(nullptr, nullptr, d), -1);
    EXPECT_EQ(File_Hash(nullptr, P("missing").c_str(), d), -2);
    FILE *f = nullptr;
    ASSERT_EQ(File_Open(&f, P("wo").c_str(), "wb"), 0);
    File_WriteUInt32(f, 1);
    // The stream is open for writing only, so the failure comes from reading and has a code apart
    // from a missing file (-2) and from no source at all (-1).
    EXPECT_EQ(File_Hash(f, nullptr, d), -5);
    File_Close(f);
}

TEST_F(File, Validate)
{
    ASSERT_TRUE(Test_WriteFile(P("v"), "abc"));
    // RFC 1321: MD5("abc").
    const char *hex = "900150983cd24fb0d6963f7d28e17f72";
    const uint8_t digest[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    uint8_t other[16] = {};
    FILE *f = nullptr;
    ASSERT_EQ(File_Open(&f, P("v").c_str(), "rb"), 0);
    // 0 means a match, 1 a mismatch and -1 that there was no file to check. The same handle serves
    // all these calls, so each must digest the file from its start.
    EXPECT_EQ(File_Validate(f, digest, nullptr), 0);
    EXPECT_EQ(File_Validate(f, other, nullptr), 1);
    EXPECT_EQ(File_Validate(f, other, hex), 0);  // the text wins when given
    // Upper-case digits are accepted, and with the text given the binary digest may be null.
    EXPECT_EQ(File_Validate(f, nullptr, "900150983CD24FB0D6963F7D28E17F72"), 0);
    // A malformed text counts as a mismatch. It does not fall back to the binary digest, which
    // would have matched here and in the next call.
    EXPECT_EQ(File_Validate(f, digest, "900150983cd24fb0"), 1);  // too short
    EXPECT_EQ(File_Validate(f, digest, "zz0150983cd24fb0d6963f7d28e17f72"), 1);
    // With nothing to compare against, the answer is a mismatch and not a success.
    EXPECT_EQ(File_Validate(f, nullptr, nullptr), 1);
    File_Close(f);
    EXPECT_EQ(File_Validate(nullptr, digest, nullptr), -1);
}

// ---- renames, removal, copies -----------------------------------------------------

TEST_F(File, RenameRemoveAndExecutable)
{
    ASSERT_TRUE(Test_WriteFile(P("from"), "x"));
    EXPECT_EQ(File_Rename((base + "//from").c_str(), P("to").c_str()), 0);
    EXPECT_EQ(Test_ReadFile(P("to")), "x");
    EXPECT_EQ(File_Move(P("to").c_str(), P("moved").c_str()), 0);
    EXPECT_EQ(Test_ReadFile(P("moved")), "x");
    EXPECT_TRUE(s_Lines.empty());
    // The source was renamed away above, so the system reports that it does not exist. This is
    // also the first call here that may log.
    EXPECT_EQ(File_Rename(P("from").c_str(), P("to").c_str()), -1);
    EXPECT_TRUE(Logged("ERR File Rename failed: No such file or directory")) << Join(s_Lines);

    EXPECT_EQ(File_Executable(P("moved").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(P("moved").c_str(), &st), 0);
    // The mode is set to exactly read, write and execute for the owner, so rights for group and
    // others are gone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(File_Executable(P("missing").c_str()), -1);

    EXPECT_EQ(File_Remove(P("moved").c_str()), 0);
    EXPECT_FALSE(fs::exists(P("moved")));
    EXPECT_EQ(File_Remove(P("moved").c_str()), -1);
    EXPECT_EQ(File_Remove(nullptr), -1);
}

TEST_F(File, OperationsAcceptTheSharedBufferAsArgument)
{
    // Either argument may be the very buffer Folder_GetFullPath answered in.
    ASSERT_TRUE(Test_WriteFile(P("src"), "payload"));
    // If File_Rename resolved its first path into the shared buffer before saving the second, the
    // destination would be overwritten and the file renamed to itself. The next rename has the
    // shared buffer on the other side.
    EXPECT_EQ(File_Rename(P("src").c_str(), Folder_GetFullPath((base + "//dst").c_str())), 0);
    EXPECT_EQ(Test_ReadFile(P("dst")), "payload");
    EXPECT_EQ(File_Rename(Folder_GetFullPath(P("dst").c_str()), P("src").c_str()), 0);
    EXPECT_EQ(File_Copy(P("src").c_str(), Folder_GetFullPath((base + "//copy").c_str())), 0);
    EXPECT_EQ(Test_ReadFile(P("copy")), "payload");
    EXPECT_EQ(File_WriteAtomic(Folder_GetFullPath((base + "//atomic.json").c_str()), "{}", 2), 0);
    EXPECT_EQ(Test_ReadFile(P("atomic.json")), "{}");
    FILE *f = nullptr;
    EXPECT_EQ(File_Open(&f, Folder_GetFullPath(P("copy").c_str()), "rb"), 0);
    File_Close(f);
}

TEST_F(File, PathsTooLongToResolveAreRefusedNotCut)
{
    // Cut to 1023 characters the path would name another file, which an
    // operation must not touch.
    std::string stem = P("");
    // Fills the name so that the whole path has 1023 characters. With "/child" it has 1029, and
    // cutting it to 1023 would give longPath again.
    std::string longPath = stem + std::string(1023 - stem.size(), 'n');
    ASSERT_EQ(longPath.size(), 1023u);
    std::string longer = longPath + "/child";
    EXPECT_EQ(File_Remove(longer.c_str()), -1);
    FILE *f = nullptr;
    // The mode "w" makes this the harmful case, as opening a wrongly cut name would create or
    // empty that other file.
    EXPECT_EQ(File_Open(&f, longer.c_str(), "w"), -1);
    EXPECT_EQ(File_Rename(longer.c_str(), P("x").c_str()), -1);
}

TEST_F(File, CopyKeepsThePreviousDestinationAsBackup)
{
    ASSERT_TRUE(Test_WriteFile(P("a"), "new content"));
    ASSERT_TRUE(Test_WriteFile(P("b"), "old content"));
    EXPECT_EQ(File_Copy(P("a").c_str(), P("b").c_str()), 0);
    EXPECT_EQ(Test_ReadFile(P("b")), "new content");
    // The backup takes the destination's full name plus ".tmp" and stays after a successful copy.
    EXPECT_EQ(Test_ReadFile(P("b.tmp")), "old content");

    // A new destination: nothing to back up, nothing to complain about.
    s_Lines.clear();
    ASSERT_TRUE(Test_WriteFile(P("empty"), ""));
    // An empty source has no blocks to write, yet the destination must still come into being.
    EXPECT_EQ(File_Copy(P("empty").c_str(), P("fresh").c_str()), 0);
    EXPECT_TRUE(fs::exists(P("fresh")));
    EXPECT_EQ(Test_ReadFile(P("fresh")), "");
    EXPECT_FALSE(fs::exists(P("fresh.tmp")));
    EXPECT_TRUE(s_Lines.empty()) << Join(s_Lines);

    std::string big(50000, 'z');
    ASSERT_TRUE(Test_WriteFile(P("big"), big));
    EXPECT_EQ(File_Copy(P("big").c_str(), P("big2").c_str()), 0);
    EXPECT_EQ(Test_ReadFile(P("big2")), big);
}

TEST_F(File, CopyFailuresLeaveTheOldDestination)
{
    ASSERT_TRUE(Test_WriteFile(P("dest"), "old"));
    // The source is opened before the destination is moved aside, so a missing source changes
    // nothing.
    EXPECT_EQ(File_Copy(P("missing").c_str(), P("dest").c_str()), -1);
    EXPECT_EQ(Test_ReadFile(P("dest")), "old");

    ASSERT_TRUE(Test_WriteFile(P("src"), "data"));
    EXPECT_EQ(File_Copy(P("src").c_str(), P("nofolder/dest").c_str()), -2);

    // A source that opens but cannot be read (a folder).
    fs::create_directories(P("srcdir"));
    // On Linux fopen opens a folder for reading and only the read fails. By then the destination
    // has been set aside, so the backup must return to its place, which is why no dest.tmp
    // remains.
    EXPECT_EQ(File_Copy(P("srcdir").c_str(), P("dest").c_str()), -4);
    EXPECT_EQ(Test_ReadFile(P("dest")), "old");
    EXPECT_FALSE(fs::exists(P("dest.tmp")));

    // Writes fail past the limit: the old destination comes back.
    ASSERT_TRUE(Test_WriteFile(P("large"), std::string(20000, 'L')));
    {
        FileSizeLimit limit(1000);
        // The copy gets as far as 1000 of 20000 bytes. The incomplete destination is removed first
        // and then the backup is renamed back.
        EXPECT_EQ(File_Copy(P("large").c_str(), P("dest").c_str()), -3);
    }
    EXPECT_EQ(Test_ReadFile(P("dest")), "old");
    EXPECT_TRUE(Logged("ERR File File_Copy failed, attempting to remove incomplete destination file: \"" +
                       P("dest") + "\""))
        << Join(s_Lines);

    // No room to set the old destination aside: it is not touched at all.
    fs::create_directories(P("dest.tmp/occupied"));
    // A file cannot be renamed onto a folder, so the backup step itself fails and the copy stops
    // before it opens the destination.
    EXPECT_EQ(File_Copy(P("src").c_str(), P("dest").c_str()), -2);
    EXPECT_EQ(Test_ReadFile(P("dest")), "old");
}

// ---- atomic replacement ----------------------------------------------------------

TEST_F(File, WriteAtomicScratchNames)
{
    // The scratch name swaps the last extension for ".tmp", or adds it when the name has none. The
    // dot in "data.d" belongs to a folder and must not count, and "a.b.c" loses only its last
    // part.
    struct Row {
        const char *path;
        const char *scratch;
    } rows[] = {
        {"config.json", "config.tmp"},
        {"data.d/file", "data.d/file.tmp"},
        {"noext", "noext.tmp"},
        {"a.b.c", "a.b.tmp"},
    };
    fs::create_directories(P("data.d"));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string path = P(r.path);
        std::string scratch = P(r.scratch);
        // A stale scratch copy is replaced, never left behind.
        ASSERT_TRUE(Test_WriteFile(scratch, "stale"));
        EXPECT_EQ(File_WriteAtomic(path.c_str(), "content", 7), 0);
        EXPECT_EQ(Test_ReadFile(path), "content");
        EXPECT_FALSE(fs::exists(scratch));
    }
    // Empty content is valid and replaces the seven bytes from the loop, so it must not be
    // mistaken for a missing argument.
    EXPECT_EQ(File_WriteAtomic(P("config.json").c_str(), "", 0), 0);
    EXPECT_TRUE(fs::exists(P("config.json")));
    EXPECT_EQ(fs::file_size(P("config.json")), 0u);
    EXPECT_EQ(File_WriteAtomic(P("nulldata").c_str(), nullptr, 0), 0);
    EXPECT_TRUE(s_Lines.empty()) << Join(s_Lines);
}

TEST_F(File, WriteAtomicRefusesBadArguments)
{
    // 1019 characters in folders of 200-character names.
    std::string p1019 = P("");
    // Each round adds 201 characters. The loop ends with a length from 818 to 1018, which leaves 1
    // to 201 for the file name, short enough for usual file systems.
    while (p1019.size() + 201 < 1019) {
        p1019 += std::string(200, 'k') + "/";
        fs::create_directories(p1019);
    }
    p1019 += std::string(1019 - p1019.size(), 'f');
    ASSERT_EQ(p1019.size(), 1019u);
    std::string p1020 = p1019 + "k";
    // A name that already ends in ".tmp" would be its own scratch copy, so it is refused. At 1019
    // characters the added ".tmp" makes 1023, the longest path accepted; one more is too many.
    for (const std::string &p : {P("x.tmp"), P(".tmp"), std::string(), p1020}) {
        SCOPED_TRACE(p.size());
        EXPECT_EQ(File_WriteAtomic(p.c_str(), "d", 1), -1);
    }
    EXPECT_EQ(File_WriteAtomic(p1019.c_str(), "d", 1), 0);
    EXPECT_EQ(File_WriteAtomic(nullptr, "d", 1), -1);
    EXPECT_EQ(File_WriteAtomic(P("ok").c_str(), "d", -1), -1);
    EXPECT_EQ(File_WriteAtomic(P("ok").c_str(), nullptr, 1), -1);
    // The arguments are checked before anything is created, so a refused call leaves no file.
    EXPECT_FALSE(fs::exists(P("ok")));
    EXPECT_EQ(File_WriteAtomicTmp(p1020.c_str(), "d", 1), -1);
    EXPECT_EQ(File_WriteAtomicTmp("", "d", 1), -1);
    EXPECT_EQ(File_WriteAtomicTmp(P("ok").c_str(), "d", -1), -1);
}

// Every step of the replacement made to fail in turn: the old file stays
// whole and no scratch copy is left.
TEST_F(File, WriteAtomicFailureAtEachStepKeepsTheOldFile)
{
    const std::string path = P("config.json");
    const std::string scratch = P("config.tmp");
    const std::string old = "{\"version\":1}";

    // Scratch copy cannot be opened: a folder is in its place.
    ASSERT_TRUE(Test_WriteFile(path, old));
    fs::create_directories(scratch);
    EXPECT_EQ(File_WriteAtomic(path.c_str(), "new", 3), -2);
    EXPECT_EQ(Test_ReadFile(path), old);
    EXPECT_TRUE(Logged("ERR File File_WriteAtomic: could not open \"" + scratch + "\": Is a directory"))
        << Join(s_Lines);
    // The folder must go before the next steps, which need the scratch name free to reach their
    // own failures.
    fs::remove(scratch);

    // Short write: the data runs past the byte limit.
    std::string big(100000, 'B');
    {
        FileSizeLimit limit(1000);
        // 100000 bytes do not fit into the stream's buffer, so the limit is met during the write
        // itself and reported as -3, not at the later flush.
        EXPECT_EQ(File_WriteAtomic(path.c_str(), big.data(), (int)big.size()), -3);
    }
    EXPECT_EQ(Test_ReadFile(path), old);
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_TRUE(Logged("ERR File File_WriteAtomic: short write to \"" + scratch + "\"")) << Join(s_Lines);

    // The data fits the stream's buffer, so the failure comes at fflush.
    {
        FileSizeLimit limit(4);
        EXPECT_EQ(File_WriteAtomic(path.c_str(), "0123456789", 10), -4);
    }
    EXPECT_EQ(Test_ReadFile(path), old);
    EXPECT_FALSE(fs::exists(scratch));
    bool flushLogged = false;
    // Finding the text at position 0 is a prefix test; the system's error text after it is left
    // open.
    for (const std::string &l : s_Lines)
        flushLogged |= l.rfind("ERR File File_WriteAtomic: fflush(\"" + scratch + "\") failed: ", 0) == 0;
    EXPECT_TRUE(flushLogged) << Join(s_Lines);

    // Rename refused: a non-empty folder stands at the target. It is left as
    // it was, and the scratch copy goes.
    const std::string target = P("settings.json");
    fs::create_directories(target + "/inner");
    EXPECT_EQ(File_WriteAtomic(target.c_str(), "new", 3), -6);
    EXPECT_TRUE(fs::is_directory(target + "/inner"));
    EXPECT_FALSE(fs::exists(P("settings.tmp")));

    // The folder of the file is missing.
    EXPECT_EQ(File_WriteAtomic(P("nofolder/x.json").c_str(), "new", 3), -2);

    // And with nothing in the way the new content arrives.
    EXPECT_EQ(File_WriteAtomic(path.c_str(), "new", 3), 0);
    EXPECT_EQ(Test_ReadFile(path), "new");
}

TEST_F(File, WriteAtomicTmpAndRecovery)
{
    const std::string path = P("model.pos");
    // File_WriteAtomicTmp adds ".tmp" to the full name, where File_WriteAtomic would use
    // "model.tmp". File_RecoverTmp looks for this longer name, so the two belong together.
    const std::string scratch = P("model.pos.tmp");

    EXPECT_EQ(File_WriteAtomicTmp(path.c_str(), "v1", 2), 0);
    EXPECT_EQ(Test_ReadFile(path), "v1");
    EXPECT_FALSE(fs::exists(scratch));

    // Failures leave the old content, as with File_WriteAtomic.
    fs::create_directories(scratch);
    EXPECT_EQ(File_WriteAtomicTmp(path.c_str(), "v2", 2), -2);
    EXPECT_EQ(Test_ReadFile(path), "v1");
    fs::remove(scratch);
    {
        FileSizeLimit limit(1);
        EXPECT_EQ(File_WriteAtomicTmp(path.c_str(), "v2v2", 4), -4);
    }
    EXPECT_EQ(Test_ReadFile(path), "v1");
    EXPECT_FALSE(fs::exists(scratch));

    // Nothing to recover.
    EXPECT_EQ(File_RecoverTmp(path.c_str()), 0);
    EXPECT_EQ(File_RecoverTmp(P("never").c_str()), 0);

    // Both present: the file wins and both stay.
    ASSERT_TRUE(Test_WriteFile(scratch, "v2"));
    // The scratch copy is not preferred even though its content differs; as long as the file
    // exists, recovery changes nothing.
    EXPECT_EQ(File_RecoverTmp(path.c_str()), 0);
    EXPECT_EQ(Test_ReadFile(path), "v1");
    EXPECT_EQ(Test_ReadFile(scratch), "v2");

    // Only the scratch copy survived: it is promoted.
    fs::remove(path);
    s_Lines.clear();
    // The path is given with a doubled slash, but the log line expected below has the simple form,
    // so the message is built from the resolved path.
    EXPECT_EQ(File_RecoverTmp((base + "//model.pos").c_str()), 1);
    EXPECT_EQ(Test_ReadFile(path), "v2");
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_TRUE(Logged("WRN File File_RecoverTmp: \"" + path +
                       "\" was missing — promoted its complete scratch copy"))
        << Join(s_Lines);

    EXPECT_EQ(File_RecoverTmp(nullptr), -1);
    EXPECT_EQ(File_RecoverTmp(""), -1);
    // With ".tmp" added the name would reach 1024 characters, one more than fits.
    EXPECT_EQ(File_RecoverTmp(std::string(1020, 'r').c_str()), -1);
}

// A scratch copy cut short by a crash is never promoted over the missing
// file: it is kept aside with a warning, and the caller loads nothing rather
// than a part of a document.
TEST_F(File, RecoverTmpPromotesOnlyCompleteCopies)
{
    struct Row {
        const char *name;
        const char *file;      // the missing file
        const char *scratch;   // what its scratch copy holds; none: a folder
        int result;
    };
    // The check depends on the file's name: for ".json" the copy must hold exactly one whole
    // document, while for "model.pos" any content will do, but not none. So "v2" passes there,
    // although it is not JSON.
    const Row rows[] = {
        {"empty", "model.pos", "", -3},
        {"binary, whole", "model.pos", "v2", 1},
        {"JSON cut short", "settings.json", "{\"version\": 1, \"na", -3},
        {"JSON, whole", "settings.json", "{\"version\": 1}", 1},
        {"JSON, two documents", "settings.json", "{} {}", -3},
        {"a folder", "model.pos", nullptr, -3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from an empty folder makes each copy set aside end in plain ".bad"; one left by
        // an earlier row would push the next to a numbered name.
        fs::remove_all(base);
        fs::create_directories(base);
        const std::string path = P(row.file), scratch = path + ".tmp";
        if (row.scratch) {
            ASSERT_TRUE(Test_WriteFile(scratch, row.scratch));
        } else {
            fs::create_directories(scratch + "/inner");
        }
        s_Lines.clear();
        EXPECT_EQ(File_RecoverTmp(path.c_str()), row.result);
        // The scratch name is free afterwards in either case, whether the copy was promoted or set
        // aside.
        EXPECT_FALSE(fs::exists(scratch));
        if (row.result == 1) {
            EXPECT_EQ(Test_ReadFile(path), row.scratch);
            continue;
        }
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::exists(scratch + ".bad"));
        if (row.scratch) {
            EXPECT_EQ(Test_ReadFile(scratch + ".bad"), row.scratch);
        }
        EXPECT_TRUE(Logged("WRN File File_RecoverTmp: the scratch copy of \"" + path +
                           "\" is incomplete — kept aside as \"" + scratch + ".bad\""))
            << Join(s_Lines);
    }

    // The caller's own check decides for its format; a second copy set aside
    // does not replace the first.
    const std::string path = P("key.private"), scratch = path + ".tmp";
    int asked = 0;
    // The function captures nothing and counts through the user pointer, which shows that
    // File_RecoverTmpWith hands that pointer on unchanged.
    auto refuse = [](const char *, void *user) {
        ++*static_cast<int *>(user);
        return false;
    };
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(Test_WriteFile(scratch, "copy" + std::to_string(i)));
        EXPECT_EQ(File_RecoverTmpWith(path.c_str(), refuse, &asked), -3);
    }
    // One question per recovery, so the check is neither skipped nor repeated.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(Test_ReadFile(scratch + ".bad"), "copy0");
    EXPECT_EQ(Test_ReadFile(scratch + ".bad.1"), "copy1");
    ASSERT_TRUE(Test_WriteFile(scratch, "good"));
    EXPECT_EQ(File_RecoverTmpWith(path.c_str(), [](const char *, void *) { return true; }, nullptr), 1);
    EXPECT_EQ(Test_ReadFile(path), "good");
}

TEST_F(File, SetAsideNeverReplacesAnEarlierCopy)
{
    const std::string path = P("unit.key");
    char chosen[1100];
    // With nothing at the path the answer is 1, not an error, and the name buffer is emptied so
    // that it holds no stale text.
    EXPECT_EQ(File_SetAside(path.c_str(), ".bad", chosen, sizeof chosen), 1);
    EXPECT_STREQ(chosen, "");
    const std::vector<std::string> names = {path + ".bad", path + ".bad.1", path + ".bad.2"};
    for (size_t i = 0; i < names.size(); i++) {
        ASSERT_TRUE(Test_WriteFile(path, "generation " + std::to_string(i)));
        ASSERT_EQ(File_SetAside(path.c_str(), ".bad", chosen, sizeof chosen), 0);
        EXPECT_EQ(std::string(chosen), names[i]);
        EXPECT_FALSE(fs::exists(path));
    }
    // Checked only after all three moves, because a later one could have overwritten an earlier
    // copy.
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(Test_ReadFile(names[i]), "generation " + std::to_string(i));

    // A folder and a dangling link are set aside as they are.
    fs::create_directories(path + "/inner");
    ASSERT_EQ(File_SetAside(path.c_str(), ".bad", nullptr, 0), 0);
    EXPECT_TRUE(fs::is_directory(path + ".bad.3/inner"));
    fs::create_symlink("nowhere", path);
    // The link's target does not exist, so a test that followed the link would find nothing to set
    // aside. The link itself has to be looked at and renamed. The name buffer is optional, as this
    // call shows.
    ASSERT_EQ(File_SetAside(path.c_str(), ".bad", nullptr, 0), 0);
    EXPECT_TRUE(fs::is_symlink(path + ".bad.4"));
    EXPECT_EQ(File_SetAside(nullptr, ".bad", nullptr, 0), -1);
    EXPECT_EQ(File_SetAside(path.c_str(), nullptr, nullptr, 0), -1);
}

// A link at the file's place, or at its scratch copy's, is replaced and never
// written through: the file it points at keeps its content.
TEST_F(File, AtomicWritesReplaceLinksInsteadOfFollowingThem)
{
    const std::string victim = P("victim"), path = P("settings.json");
    ASSERT_TRUE(Test_WriteFile(victim, "precious"));
    for (const std::string &link : {path, path + ".tmp"}) {
        SCOPED_TRACE(link);
        // Removing a link deletes the link and not its target, so the victim survives this
        // clean-up between the rounds.
        fs::remove(path);
        fs::remove(path + ".tmp");
        // A relative target would be resolved from the folder of the link, not from the working
        // directory, and the link would dangle instead of pointing at the victim.
        fs::create_symlink(fs::absolute(victim), link);
        ASSERT_EQ(File_WriteAtomicTmp(path.c_str(), "{}", 2), 0);
        EXPECT_EQ(Test_ReadFile(victim), "precious");
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(Test_ReadFile(path), "{}");
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
}

TEST_F(File, AtomicWriteFlags)
{
    const std::string path = P("wrap.key");
    // Owner-only whatever the umask lets through.
    mode_t saved = umask(0);
    EXPECT_EQ(File_WriteAtomicTmpFlags(path.c_str(), "k1", 2, File_Atomic_OwnerOnly | File_Atomic_NoReplace), 0);
    // The mask belongs to the whole process and is put back before any check could leave the test.
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Test_ReadFile(path), "k1");

    // Whatever stands at the name is kept: a file, a dangling link.
    EXPECT_EQ(File_WriteAtomicTmpFlags(path.c_str(), "k2", 2, File_Atomic_NoReplace), 1);
    EXPECT_EQ(Test_ReadFile(path), "k1");
    fs::remove(path);
    fs::create_symlink("nowhere", path);
    // The link points nowhere, yet its name is taken, so the call answers 1. The check must look
    // at the name itself rather than at what it leads to.
    EXPECT_EQ(File_WriteAtomicTmpFlags(path.c_str(), "k2", 2, File_Atomic_NoReplace), 1);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Every write, sync and rename of an atomic replacement is announced, in its
// order; one that fails (whatever the error) leaves the old file whole and no
// scratch copy behind.
TEST_F(File, StepsOfAnAtomicWriteAreAnnouncedAndEachCanFail)
{
    // Static variables can be used in the hook without a capture. They live on between calls, so
    // each round has to set them anew.
    static std::vector<FileStep> s_Steps;
    static size_t s_FailAt = 0;
    static int s_Error = 0;
    // Each step is recorded first and then judged: the hook returns 0 to let it go on, or an error
    // number to make it fail. Steps count from 1, so s_FailAt = 0 never matches and the first run
    // goes through.
    g_File_StepHook = [](FileStep step, const char *) {
        s_Steps.push_back(step);
        return s_Steps.size() == s_FailAt ? s_Error : 0;
    };
    const std::string path = P("model.pos");
    ASSERT_TRUE(Test_WriteFile(path, "old"));
    s_FailAt = 0;
    s_Steps.clear();
    ASSERT_EQ(File_WriteAtomicTmp(path.c_str(), "new!", 4), 0);
    // The data is synced before the rename, so that after a crash the name does not lead to
    // content that never reached the disk. The second sync is for the folder, which holds the new
    // name.
    const std::vector<FileStep> expected = {FileStep_Write, FileStep_Sync, FileStep_Rename, FileStep_Sync};
    EXPECT_EQ(s_Steps, expected);

    struct Row {
        size_t step;
        int error;
        int result;
    };
    // The folder's sync comes after the rename: its failure no longer matters.
    const Row rows[] = {{1, ENOSPC, -3}, {1, EIO, -3}, {2, EIO, -5}, {3, EIO, -6}, {3, ENOSPC, -6}, {4, EIO, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.step) + " " + strerror(row.error));
        ASSERT_TRUE(Test_WriteFile(path, "old"));
        // The hook takes the length of this list as the step number, so without clearing it the
        // chosen step would not be hit.
        s_Steps.clear();
        s_FailAt = row.step;
        s_Error = row.error;
        EXPECT_EQ(File_WriteAtomicTmp(path.c_str(), "new!", 4), row.result);
        // Failures in steps 1 to 3 leave "old". In step 4 the rename is already done, so the call
        // reports success and the new content stands.
        EXPECT_EQ(Test_ReadFile(path), row.result == 0 ? "new!" : "old");
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
    // The hook is global and would otherwise go on recording the writes of later tests.
    g_File_StepHook = nullptr;
}

TEST_F(File, SyncParentDirectoryAcceptsEveryForm)
{
    // Failures are ignored; each form must simply not crash.
    File_SyncParentDirectory("plain");
    // The only slash is the first character, so the parent is the root and must not come out as an
    // empty path. The name before it has no slash at all, and the null below no text.
    File_SyncParentDirectory("/rootlevel");
    File_SyncParentDirectory((base + "/x").c_str());
    File_SyncParentDirectory("no/such/folder/x");
    File_SyncParentDirectory(nullptr);
}
