// VLog_Sink_Stdout: what reaches standard output, captured in a file.

#include "Libs/VLog/VLog_Sink_Stdout.h"

#include "Libs/Platform.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Points standard output at a file for the test's lifetime.
class VLog_Sink_Stdout : public ::testing::Test {
protected:
    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        // Whatever is still buffered belongs to the real output; without this flush it would end
        // up in the capture file.
        fflush(stdout);
        saved_ = dup(1);
        int fd = open("stdout.capture", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Descriptor 1 now refers to the file and keeps it open, so fd itself can be closed.
        dup2(fd, 1);
        close(fd);
    }
    void TearDown() override
    {
        Restore();
        VLog_Shutdown();
    }
    void Restore()
    {
        // Runs twice when a test calls Captured, once there and once in TearDown; the second call
        // finds -1 and does nothing.
        if (saved_ < 0)
            return;
        // Must come before descriptor 1 is switched back, or buffered lines would miss the file.
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::string Captured()
    {
        // Ends the capture, so call it after the last write under test.
        Restore();
        return Test_ReadFile("stdout.capture");
    }
    int saved_ = -1;
};

}  // namespace

TEST_F(VLog_Sink_Stdout, FormatsLinesAndEndsThemWithCrLf)
{
    VLog_Sink_Stdout_Initialize(VLOG_INF);
    EXPECT_EQ(g_VLog_Sink_Stdout.minimumLevel, VLOG_INF);
    EXPECT_STREQ(g_VLog_Sink_Stdout.name, "stdout");
    PlatformClock_SetWall(1700000000123ull);
    static const char tag[] = "File";
    VLog_Write(VLOG_WRN, tag, "Libs/File.cpp", 12, "File_Open: %s", "gone");
    VLog_Write(VLOG_DBG, tag, "Libs/File.cpp", 13, "below the sink's level");
    VLog_Write(VLOG_INF, tag, "Libs/File.cpp", 14, "ends already\r\n");
    // The DBG line is missing because the sink takes INF and above. The last text brought its own
    // CR LF and gets no second one.
    EXPECT_EQ(Captured(),
              "{2023-11-14 22:13:20.123}{WRN}{File} File_Open: gone (Libs/File.cpp:12)\r\n"
              "{2023-11-14 22:13:20.123}{INF}{File} ends already\r\n");
}

TEST_F(VLog_Sink_Stdout, PreformattedRecordsArePrintedAsTheyStand)
{
    // Only a full CR LF counts as a line end; a lone feed still gets both characters. The last
    // three rows are shorter than the two-character ending.
    struct Row {
        const char *text;
        const char *printed;
    } rows[] = {
        {"already formatted", "already formatted\r\n"},
        {"with its own end\r\n", "with its own end\r\n"},
        {"only a feed\n", "only a feed\n\r\n"},
        {"a", "a\r\n"},
        {"\n", "\n\r\n"},
        {"", "\r\n"},
    };
    std::string expected;
    for (const Row &r : rows) {
        VLog_Record rec{};
        rec.level = VLOG_INF;
        rec.text = r.text;
        rec.length = (uint16_t)strlen(r.text);
        // Calls the sink directly, with no tag or source in the record, so the text is printed
        // without a prefix.
        g_VLog_Sink_Stdout.write(&g_VLog_Sink_Stdout, &rec);
        expected += r.printed;
    }
    EXPECT_EQ(Captured(), expected);
}
