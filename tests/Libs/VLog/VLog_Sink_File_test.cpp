// VLog_Sink_File: batching by size, time and level, rotation, lost bytes and
// the files on the data volume. The manual clock drives the time-based flush.

#include "Libs/VLog/VLog_Sink_File.h"

#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog_Sink_RamRing.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const char s_Tag[] = "Test";
constexpr uint64_t kRotate = 1048576;

class VLog_Sink_File : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clean();
        VLog_Shutdown();
        VLog_Initialize();
        VLog_Sink_File_Initialize(VLOG_INF);
    }
    void TearDown() override
    {
        VLog_Shutdown();
        // Close the file and forget what is buffered before the next test.
        VLog_Sink_File_Initialize(VLOG_INF);
        VLog_Shutdown();
        Clean();
    }
    static void Clean()
    {
        std::error_code ec;
        fs::remove_all("N_cur.log", ec);
        fs::remove_all("N_prev.log", ec);
    }
    static std::string Cur() { return Test_ReadFile("N_cur.log"); }
    static uint64_t Size(const char *path)
    {
        std::error_code ec;
        uint64_t s = fs::file_size(path, ec);
        return ec ? 0 : s;
    }
    // An INF line whose file form (with its line feed) is exactly n bytes.
    static void LineOf(size_t n, char fill = 'x')
    {
        VLog_Record r{};
        r.wall = SystemTimeMS(nullptr);
        r.level = VLOG_INF;
        r.tag = s_Tag;
        r.text = "";
        char buf[256];
        size_t prefix = (size_t)VLog_FormatLine(&r, buf, sizeof buf);
        VLog_Write(VLOG_INF, s_Tag, nullptr, 0, "%s", std::string(n - 1 - prefix, fill).c_str());
    }
};

}  // namespace

TEST_F(VLog_Sink_File, InfoLinesWaitThirtySecondsForTheWork)
{
    PlatformClock_SetWall(1700000000123ull);
    VLog_Write(VLOG_INF, s_Tag, "a.cpp", 3, "first");
    VLog_Write(VLOG_DBG, s_Tag, "a.cpp", 4, "below the sink");
    PlatformClock_Advance(10000);
    VLog_Write(VLOG_INF, s_Tag, "a.cpp", 5, "second");
    EXPECT_FALSE(fs::exists("N_cur.log"));

    uint64_t first = kTestMonoStartMs;
    VLog_Sink_File_Work(first + 29999);
    EXPECT_FALSE(fs::exists("N_cur.log"));
    VLog_Sink_File_Work(first + 30000);
    EXPECT_EQ(Cur(),
              "{2023-11-14 22:13:20.123}{INF}{Test} first\n"
              "{2023-11-14 22:13:30.123}{INF}{Test} second\n");
    // Nothing buffered: the work does nothing.
    VLog_Sink_File_Work(first + 90000);
    EXPECT_EQ(Size("N_cur.log"), Cur().size());
}

TEST_F(VLog_Sink_File, ALineThirtySecondsAfterTheFirstFlushesTheBatch)
{
    VLog_Write(VLOG_INF, s_Tag, nullptr, 0, "one");
    PlatformClock_Advance(29999);
    VLog_Write(VLOG_INF, s_Tag, nullptr, 0, "two");
    EXPECT_FALSE(fs::exists("N_cur.log"));
    PlatformClock_Advance(1);
    VLog_Write(VLOG_INF, s_Tag, nullptr, 0, "three");
    std::string c = Cur();
    EXPECT_NE(c.find("} one\n"), std::string::npos);
    EXPECT_NE(c.find("} three\n"), std::string::npos);
}

TEST_F(VLog_Sink_File, ErrorLinesAreWrittenAtOnce)
{
    PlatformClock_SetWall(1700000000123ull);
    VLog_Write(VLOG_INF, s_Tag, "e.cpp", 1, "context");
    for (int i = 0; i < 3; i++) {
        VLog_Write(VLOG_ERR, s_Tag, "e.cpp", (unsigned)(10 + i), "Op: failed %d", i);
        std::string c = Cur();
        EXPECT_NE(c.find("{ERR}{Test} Op: failed " + std::to_string(i) + " (e.cpp:" + std::to_string(10 + i) + ")\n"),
                  std::string::npos)
            << c;
    }
    EXPECT_EQ(Cur().rfind("{2023-11-14 22:13:20.123}{INF}{Test} context\n", 0), 0u);
}

TEST_F(VLog_Sink_File, AFullBufferIsWrittenBeforeItOverflows)
{
    // Eight lines of 1000 bytes fit the 8192-byte buffer; the ninth flushes
    // the first eight.
    for (int i = 0; i < 8; i++)
        LineOf(1000);
    EXPECT_FALSE(fs::exists("N_cur.log"));
    LineOf(1000);
    EXPECT_EQ(Size("N_cur.log"), 8000u);
    VLog_FlushAll();
    EXPECT_EQ(Size("N_cur.log"), 9000u);
}

TEST_F(VLog_Sink_File, RotatesAtOneMebibyte)
{
    ASSERT_TRUE(Test_WriteFile("N_cur.log", std::string(kRotate - 6, 'o')));
    ASSERT_TRUE(Test_WriteFile("N_prev.log", "older"));
    LineOf(100);
    VLog_FlushAll();
    EXPECT_FALSE(fs::exists("N_cur.log"));
    EXPECT_EQ(Size("N_prev.log"), kRotate - 6 + 100);
    LineOf(50, 'n');
    VLog_FlushAll();
    EXPECT_EQ(Size("N_cur.log"), 50u);
    EXPECT_EQ(Size("N_prev.log"), kRotate - 6 + 100);
}

TEST_F(VLog_Sink_File, AFileFoundTooLargeIsRotatedBeforeWriting)
{
    ASSERT_TRUE(Test_WriteFile("N_cur.log", std::string(kRotate, 'o')));
    LineOf(100);
    VLog_FlushAll();
    EXPECT_EQ(Size("N_prev.log"), kRotate);
    EXPECT_EQ(Size("N_cur.log"), 100u);
}

TEST_F(VLog_Sink_File, LostBytesAreAnnouncedWhenWritingWorksAgain)
{
    // The log volume is unwritable while a folder stands where the file goes.
    fs::create_directories("N_cur.log/blocker");
    LineOf(1000);
    VLog_Sink_File_Work(kTestMonoStartMs + 30000);  // fails: the retry comes 30 s later
    VLog_Sink_File_Work(kTestMonoStartMs + 59999);
    for (int i = 0; i < 8; i++)
        LineOf(1000);  // the ninth line does not fit: the 8 buffered ones are lost
    EXPECT_EQ(VLog_Sink_File_DroppedCount(), 8000u);
    VLog_Write(VLOG_ERR, s_Tag, nullptr, 0, "still failing");  // ERR flush fails too, buffer kept
    EXPECT_EQ(VLog_Sink_File_DroppedCount(), 8000u);

    fs::remove_all("N_cur.log");
    VLog_Write(VLOG_ERR, s_Tag, nullptr, 0, "back");
    std::string c = Cur();
    EXPECT_EQ(c.rfind("--- VLog: ~8000 bytes of buffered log lines lost here ---\n", 0), 0u) << c.substr(0, 200);
    EXPECT_NE(c.find("} still failing\n"), std::string::npos);
    EXPECT_NE(c.find("} back\n"), std::string::npos);

    // Announced once only.
    VLog_Write(VLOG_ERR, s_Tag, nullptr, 0, "later");
    c = Cur();
    EXPECT_EQ(c.find("--- VLog:", 1), std::string::npos);
}

TEST_F(VLog_Sink_File, TheWorkRetriesEveryThirtySecondsWhileTheFileWillNotOpen)
{
    fs::create_directories("N_cur.log/blocker");
    LineOf(100);
    uint64_t t0 = kTestMonoStartMs;
    VLog_Sink_File_Work(t0 + 30000);  // fails; the pending time becomes t0 + 30000
    fs::remove_all("N_cur.log");
    VLog_Sink_File_Work(t0 + 59999);
    EXPECT_FALSE(fs::exists("N_cur.log"));
    VLog_Sink_File_Work(t0 + 60000);
    EXPECT_EQ(Size("N_cur.log"), 100u);
    // A pending time in the future (the clock given is older) is left alone.
    LineOf(100);
    VLog_Sink_File_Work(t0 - 1);
    EXPECT_EQ(Size("N_cur.log"), 100u);
}

TEST_F(VLog_Sink_File, AFileThatCannotRotateIsKeptAndThenEmptied)
{
    // A non-empty folder named like the previous file: the renames fail.
    fs::create_directories("N_prev.log/blocker");
    ASSERT_TRUE(Test_WriteFile("N_cur.log", std::string(kRotate, 'o')));
    LineOf(100);
    VLog_FlushAll();
    EXPECT_EQ(Size("N_cur.log"), kRotate + 100);  // kept, still appended to
    EXPECT_EQ(VLog_Sink_File_DroppedCount(), 0u);

    // Found at 2 MiB when it is opened again, the current file is emptied
    // (its bytes count as lost) and the batch starts it with the notice.
    ASSERT_TRUE(Test_WriteFile("N_cur.log", std::string(2 * kRotate, 'o')));
    LineOf(100, 'a');
    VLog_FlushAll();
    EXPECT_EQ(VLog_Sink_File_DroppedCount(), 2 * kRotate);
    std::string c = Cur();
    EXPECT_EQ(c, "--- VLog: ~2097152 bytes of buffered log lines lost here ---\n" +
                     c.substr(c.size() - 100));
    EXPECT_EQ(c.substr(c.size() - 4), "aaa\n");
    EXPECT_TRUE(fs::is_directory("N_prev.log/blocker"));
}

TEST_F(VLog_Sink_File, ReplayedLinesAreWrittenAsTheyStand)
{
    VLog_Sink_RamRing_Initialize(VLOG_TRC);
    PlatformClock_SetWall(1700000000123ull);
    VLog_Write(VLOG_DBG, s_Tag, nullptr, 0, "debug in the ring only");
    VLog_Write(VLOG_WRN, s_Tag, "w.c", 9, "warned");
    VLog_FlushAll();
    const std::string before = Cur();
    EXPECT_EQ(before, "{2023-11-14 22:13:20.123}{WRN}{Test} warned (w.c:9)\n");

    VLog_Sink_RamRing_Dump(&g_VLog_Sink_File, VLOG_TRC);
    VLog_FlushAll();
    EXPECT_EQ(Cur(), before +
                         "{2023-11-14 22:13:20.123}{DBG}{Test} debug in the ring only\n"
                         "{2023-11-14 22:13:20.123}{WRN}{Test} warned (w.c:9)\n");
}

TEST_F(VLog_Sink_File, InitializeKeepsWhatWasBuffered)
{
    VLog_Write(VLOG_INF, s_Tag, nullptr, 0, "buffered");
    VLog_Sink_File_Initialize(VLOG_WRN);
    EXPECT_NE(Cur().find("} buffered\n"), std::string::npos);
    EXPECT_EQ(g_VLog_Sink_File.minimumLevel, VLOG_WRN);
    EXPECT_STREQ(g_VLog_Sink_File.name, "file");
}
