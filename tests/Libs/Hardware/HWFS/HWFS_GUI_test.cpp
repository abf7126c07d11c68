// The text shell of the settings file system: one session of commands with
// their results and log lines.

#include "Libs/Hardware/HWFS/HWFS_GUI.h"

#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/VLog/VLog.h"
#include "tests/Libs/Hardware/HWFS/HWFSTestSupport.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a fixed session of commands through the shell of the settings file system, on an image in
// memory, and compares the result and the last log line of each. The steps depend on one another:
// the open file, its offset and the current directory carry over from line to line, so the order
// cannot be changed freely. Afterwards it checks that the shell can be disposed twice and cannot
// be made without a root.
TEST(HWFSGUI, ASessionOfCommands)
{
    VLog_Shutdown();
    VLog_Initialize();
    VLog_AddSink(&g_TestLog_Sink);
    MemoryImage image;
    HardwareMemory memory;
    image.Bind(&memory);
    HWFS fs;
    ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
    HWFS_GUI gui;
    ASSERT_EQ(0, HWFS_NewGUI(&gui, &fs));
    EXPECT_EQ(1, HWFS_IsRoot(&fs, gui.directory));

    // The file gets nine bytes of text and three of 0x41, so a read of 100 stops at twelve; from
    // offset 4 three bytes give "wor". The 469 data blocks show as 468 free while the file holds
    // one, and as 469 once it is deleted.
    struct Step {
        const char *line;
        int result;
        const char *log;  // the last line logged, or none for nothing
    } steps[] = {
        {"", 0, nullptr},
        {"mkdir /conf", 0, nullptr},
        {"open /conf/a w", 0, nullptr},
        {"write \"two words\"", 0, nullptr},
        {"fill 0x41 3", 0, nullptr},
        {"open /conf/a r", 0, nullptr},
        {"read 100", 0, "INF HWFS 74776f20776f726473414141"},
        {"read 1", -1, "ERR HWFS error: End of file"},
        {"open /conf/a r", 0, nullptr},
        {"seek 4", 0, nullptr},
        {"read 3", 0, "INF HWFS 776f72"},
        {"write x", -1, "ERR HWFS error: Invalid operation"},
        {"open /conf/a nothing", -1, "ERR HWFS error: Invalid mode"},
        {"open /conf/abcdefghi w", -1, "ERR HWFS error: Name too long"},
        {"cd /conf", 0, nullptr},
        {"cd ..", 0, nullptr},
        {"cd /missing", -1, "ERR HWFS error: No such file or directory"},
        {"free", 0, "INF HWFS 468"},
        {"open /conf/a a", 0, nullptr},
        {"delete", 0, nullptr},
        {"free", 0, "INF HWFS 469"},
        {"close", 0, nullptr},
        {"mkdir", -1, "ERR HWFS error: Invalid operation"},
        {"ls", 0, nullptr},
        {"size", 0, nullptr},
        {"dance now", -1, "WRN HWFS Unknown command \"dance\""},
        {"format", 0, nullptr},
        {"open /conf/a r", -1, "ERR HWFS error: No such file or directory"},
        {"quit", 1, nullptr},
        {"q", 1, nullptr},
        {"exit", 1, nullptr},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.line);
        // Cleared before each command, so that a line left by an earlier step cannot pass for this
        // one and silence can be checked.
        g_TestLog_Lines.clear();
        EXPECT_EQ(s.result, HWFS_GUI_RunCommand(&gui, s.line));
        if (s.log) {
            ASSERT_FALSE(g_TestLog_Lines.empty());
            EXPECT_EQ(s.log, g_TestLog_Lines.back());
        } else {
            EXPECT_TRUE(g_TestLog_Lines.empty()) << g_TestLog_Lines.front();
        }
    }
    EXPECT_EQ(1, HWFS_IsRoot(&fs, gui.directory)) << "back at the root after the format";
    HWFS_GUI_Dispose(&gui);
    HWFS_GUI_Dispose(&gui);

    // Without a root to open there is no shell.
    HWFS broken = fs;
    broken.table[0].type = HWFS_TypeFree;
    HWFS_GUI none;
    EXPECT_EQ(-1, HWFS_NewGUI(&none, &broken));
    EXPECT_EQ(HWFS_ErrRoot, errno);
    HWFS_Dispose(&fs);
    VLog_Shutdown();
}

}  // namespace
