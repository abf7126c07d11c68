// SysfsGpio: lines exported and driven under the platform root, where the test
// plays the kernel: it makes the export file and the gpioN attribute files and
// reads what the module wrote. The kernel's late attribute files are the
// sleep hook creating them; a busy export is a wrapped attribute write.

#include "Libs/Linux/SysfsGpio.h"

#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestGpio.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Plays the kernel's part in a temporary sysfs tree and checks what the GPIO module writes,
// returns, waits for and logs. Hooks stand between the two: the fixture swaps the sleep for one
// that only records, and a test may also swap the attribute write for one that reports a busy
// export. The recorded sleeps and captured log lines are shared file-level state, so the fixture
// resets them before each test and puts the saved hooks back afterwards.
std::vector<std::string> &s_Lines = g_TestLog_TagLines;
VLog_Sink &s_Capture = g_TestLog_TagSink;





std::vector<uint32_t> s_Sleeps;
int s_CreateLineOnSleep = -1;  // the sleep after which the line's files appear
int s_LineToCreate = 0;
// Takes the place of the real sleep, so waiting costs no time and its length can be checked. The
// sleep is counted before the comparison: with s_CreateLineOnSleep at 3, the files appear during
// the third call. The idle value -1 never matches, as the count is at least 1 here.
void RecordSleep(uint32_t ms)
{
    s_Sleeps.push_back(ms);
    if ((int)s_Sleeps.size() == s_CreateLineOnSleep)
        TestGpio_MakeLine(s_LineToCreate);
}

// Holds the write hook found in SetUp, so that BusyExport can pass on the writes it does not
// refuse.
int (*s_RealWriteAttribute)(const char *, const char *) = nullptr;
// Refuses only the export file, as the kernel does for a line that is already exported. Direction
// and polarity writes still reach the real function, so their files can be checked.
int BusyExport(const char *path, const char *text)
{
    if (std::string(path) == TestGpio_Dir() + "/export")
        return -EBUSY;
    return s_RealWriteAttribute(path, text);
}

class SysfsGpioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removes what an earlier test left; a leftover gpioN directory would make a line look
        // exported already.
        fs::remove_all(TestGpio_Dir());
        fs::create_directories(TestGpio_Dir());
        ASSERT_TRUE(Test_WriteFile(TestGpio_Dir() + "/export", ""));
        ASSERT_TRUE(Test_WriteFile(TestGpio_Dir() + "/unexport", ""));
        // The hooks are saved before any is replaced, since TearDown restores this copy whole.
        saved = g_SysfsGpio_Hooks;
        s_RealWriteAttribute = saved.writeAttribute;
        g_SysfsGpio_Hooks.sleepMs = RecordSleep;
        // The module logs only the first failed read and write. Zeroing both marks lets a test see
        // its own first failure, whatever ran before it.
        g_SysfsGpio_Hooks.readFailureLogged = 0;
        g_SysfsGpio_Hooks.writeFailureLogged = 0;
        s_Sleeps.clear();
        s_CreateLineOnSleep = -1;
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        // Cleared last, so lines logged during the set-up do not count in the tests.
        s_Lines.clear();
    }
    void TearDown() override
    {
        g_SysfsGpio_Hooks = saved;
        VLog_Shutdown();
    }
    SysfsGpioHooks saved;
};

// ---- export --------------------------------------------------------------------

TEST_F(SysfsGpioTest, ExportWritesNumberDirectionAndPolarity)
{
    struct Row {
        const char *name;
        int gpio;
        int direction;
        int activeLow;
        const char *directionText;
        const char *activeLowText;
    };
    // Any non-zero number is normalized: direction 7 gives "out" and polarity 3 gives "1", not
    // "3".
    const Row rows[] = {
        {"button: input, active low", 24, 0, 1, "in", "1"},
        {"led: output, not inverted", 22, 1, 0, "out", "0"},
        {"any non-zero direction is out", 5, 7, 3, "out", "1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied for each row, so that the number read back comes from this row's export.
        ASSERT_TRUE(Test_WriteFile(TestGpio_Dir() + "/export", ""));
        TestGpio_MakeLine(row.gpio);
        EXPECT_EQ(SysfsGpio_Export(row.gpio, row.direction, row.activeLow), 0);
        EXPECT_EQ(Test_ReadFile(TestGpio_Dir() + "/export"), std::to_string(row.gpio));
        EXPECT_EQ(Test_ReadFile(TestGpio_File(row.gpio, "direction")), row.directionText);
        EXPECT_EQ(Test_ReadFile(TestGpio_File(row.gpio, "active_low")), row.activeLowText);
    }
    // The attribute files existed before the export, so the first direction write succeeds and no
    // wait is needed.
    EXPECT_TRUE(s_Sleeps.empty());
    EXPECT_TRUE(s_Lines.empty());
}

TEST_F(SysfsGpioTest, AlreadyExportedLineIsConfigured)
{
    TestGpio_MakeLine(24);
    // The line exists and its export answers -EBUSY. The module must take that as success, go on
    // to direction and polarity, and log nothing.
    g_SysfsGpio_Hooks.writeAttribute = BusyExport;
    EXPECT_EQ(SysfsGpio_Export(24, 0, 1), 0);
    EXPECT_EQ(Test_ReadFile(TestGpio_File(24, "direction")), "in");
    EXPECT_EQ(Test_ReadFile(TestGpio_File(24, "active_low")), "1");
    EXPECT_EQ(TestLog_CountTagLines("export failed"), 0);
}

TEST_F(SysfsGpioTest, DirectionWaitsForTheKernelToCreateTheLine)
{
    // The line's files appear after the third 10 ms sleep.
    s_CreateLineOnSleep = 3;
    // Attempts one to three fail, each followed by a sleep. The third sleep creates the files, and
    // the fourth attempt succeeds.
    s_LineToCreate = 18;
    EXPECT_EQ(SysfsGpio_Export(18, 1, 0), 0);
    EXPECT_EQ(s_Sleeps, (std::vector<uint32_t>{10, 10, 10}));
    EXPECT_EQ(Test_ReadFile(TestGpio_File(18, "direction")), "out");
    EXPECT_EQ(Test_ReadFile(TestGpio_File(18, "active_low")), "0");
}

TEST_F(SysfsGpioTest, DirectionGivesUpAfterTwentyAttempts)
{
    // Nothing creates gpio7, so the last attempt's error comes back. 19 sleeps of 10 ms make 190
    // ms, as no sleep follows the final attempt.
    EXPECT_EQ(SysfsGpio_Export(7, 1, 0), -ENOENT);
    // 20 attempts, a 10 ms sleep between two: under 200 ms in all.
    EXPECT_EQ(s_Sleeps.size(), 19u);
    EXPECT_EQ(TestLog_CountTagLines("SysfsGpio|gpio7: direction write failed errno=2"), 1);
}

TEST_F(SysfsGpioTest, ExportFailures)
{
    EXPECT_EQ(SysfsGpio_Export(-1, 1, 0), -EINVAL);

    // A line without polarity attribute.
    TestGpio_MakeLine(9);
    // Direction is still there and succeeds, so the failure can only come from the polarity write.
    // The empty sleep list checked at the end shows that this write is not retried.
    fs::remove(TestGpio_File(9, "active_low"));
    EXPECT_EQ(SysfsGpio_Export(9, 1, 0), -ENOENT);
    EXPECT_EQ(TestLog_CountTagLines("SysfsGpio|gpio9: active_low write failed errno=2"), 1);

    // No export file at all: no sysfs GPIO here. Not worth waiting for.
    fs::remove(TestGpio_Dir() + "/export");
    // The line's own files exist, which leaves the missing export file as the only cause of
    // failure. Direction must stay empty, because a failed export ends the call before it.
    TestGpio_MakeLine(10);
    EXPECT_EQ(SysfsGpio_Export(10, 1, 0), -ENOENT);
    EXPECT_EQ(TestLog_CountTagLines("SysfsGpio|gpio10: export failed errno=2"), 1);
    EXPECT_TRUE(s_Sleeps.empty());
    EXPECT_EQ(Test_ReadFile(TestGpio_File(10, "direction")), "");
}

// ---- value -----------------------------------------------------------------------

TEST_F(SysfsGpioTest, ValueIsReadAndWrittenAtOffsetZero)
{
    TestGpio_MakeLine(24, "0\n");
    int fd = SysfsGpio_Open(24);
    ASSERT_GE(fd, 0);

    struct Row {
        const char *content;
        int expected;
    };
    // The first character decides: '0' reads as 0, the other characters here as 1, with or without
    // a newline. An empty file gives -EIO, not a level.
    const Row rows[] = {{"0\n", 0}, {"1\n", 1}, {"0", 0}, {"1", 1}, {"x", 1}, {"", -EIO}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.content);
        ASSERT_TRUE(Test_WriteFile(TestGpio_File(24, "value"), row.content));
        EXPECT_EQ(SysfsGpio_Read(fd), row.expected);
        EXPECT_EQ(SysfsGpio_Read(fd), row.expected);  // always offset 0, never the file position
    }

    ASSERT_TRUE(Test_WriteFile(TestGpio_File(24, "value"), "0\n"));
    EXPECT_EQ(SysfsGpio_Write(fd, 1), 0);
    EXPECT_EQ(Test_ReadFile(TestGpio_File(24, "value")), "1\n");
    EXPECT_EQ(SysfsGpio_Write(fd, 0), 0);
    // The repeated write shows the offset: written at the file position, the second would leave
    // "0\n0\n" instead of "0\n".
    EXPECT_EQ(SysfsGpio_Write(fd, 0), 0);
    EXPECT_EQ(Test_ReadFile(TestGpio_File(24, "value")), "0\n");
    EXPECT_EQ(SysfsGpio_Write(fd, 5), 0);
    EXPECT_EQ(Test_ReadFile(TestGpio_File(24, "value")), "1\n");
    SysfsGpio_Close(fd);
    SysfsGpio_Close(-1);
}

TEST_F(SysfsGpioTest, BadDescriptorsAndMissingLines)
{
    EXPECT_EQ(SysfsGpio_Read(-1), -EBADF);
    EXPECT_EQ(SysfsGpio_Write(-3, 1), -EBADF);
    EXPECT_EQ(SysfsGpio_Open(-2), -EINVAL);
    EXPECT_EQ(SysfsGpio_Open(30), -ENOENT);
    EXPECT_EQ(TestLog_CountTagLines("SysfsGpio|gpio30: open value failed errno=2"), 1);
    // Bad descriptors are the caller's mistake, not a failing line: not logged.
    EXPECT_EQ(TestLog_CountTagLines("value read failed"), 0);
    EXPECT_EQ(TestLog_CountTagLines("value write failed"), 0);
}

TEST_F(SysfsGpioTest, OnlyTheFirstFailedReadAndWriteAreLogged)
{
    // A value that cannot be read or written at an offset: a FIFO.
    fs::create_directories(TestGpio_Dir() + "/gpio11");
    // Reads and writes at an offset fail with ESPIPE on a FIFO, which gives a descriptor that
    // opens but fails on both.
    ASSERT_EQ(mkfifo(TestGpio_File(11, "value").c_str(), 0600), 0);
    int fd = SysfsGpio_Open(11);
    ASSERT_GE(fd, 0);
    // Three rounds make six failures, yet only two lines may be logged. Reads and writes
    // alternate, so this also shows that a failed read does not silence the first failed write.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(SysfsGpio_Read(fd), -ESPIPE);
        EXPECT_EQ(SysfsGpio_Write(fd, i & 1), -ESPIPE);
    }
    const std::string read = "fd " + std::to_string(fd) + ": value read failed errno=" + std::to_string(ESPIPE) +
                             " (further read failures silenced)";
    const std::string write = "fd " + std::to_string(fd) + ": value write failed errno=" +
                              std::to_string(ESPIPE) + " (further write failures silenced)";
    EXPECT_EQ(TestLog_CountTagLines("SysfsGpio|" + read), 1);
    EXPECT_EQ(TestLog_CountTagLines("SysfsGpio|" + write), 1);
    EXPECT_EQ(s_Lines.size(), 2u);
    SysfsGpio_Close(fd);
}

}  // namespace
