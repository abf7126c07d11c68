// The hardware service end to end over a pty pair standing in for the
// microcontroller's USB line: the unit's own serial code, framing and
// session, with the microcontroller's side scripted by the Python peer.

#include "Libs/Hardware/HardwareService.h"

#include "Libs/Hardware/Hardware.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string kPeers = std::string(VESK_SOURCE_DIR) + "/tests/peers";

class HardwareServiceTest : public ::testing::Test {
protected:
    int master = -1, slave = -1;
    std::string root;

    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Services_InitializeGlobal());
        root = Test_TempDir() + "/root";
        std::filesystem::create_directories(root + "/dev");
        Platform_SetRoot(root.c_str());
    }

    void TearDown() override
    {
        HardwareService_Dispose();
        Services_DisposeGlobal();
        StateMachineWorker_Dispose();
        Platform_SetRoot(nullptr);
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        VLog_Shutdown();
    }

    void Pass(uint64_t &now, int n)
    {
        for (int i = 0; i < n; i++) {
            now += 10;
            wComLink_Work(&g_HardwareService->link, now);
            Hardware_Work(g_Hardware, now);
        }
    }

    std::string Python(const std::string &mode, const std::string &input)
    {
        return Test_RunPython("import sys\nsys.path.insert(0, '" + kPeers + "')\nsys.argv = ['', '" + mode +
                                  "']\nimport mcu_peer\nmcu_peer.main()\n",
                              input);
    }

    std::string ReadAll()
    {
        std::string out;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, (size_t)n);
        }
        return out;
    }
};

TEST_F(HardwareServiceTest, WithoutTheLineTheServiceRunsAndSaysSoOnce)
{
    ASSERT_EQ(0, HardwareService_Initialize());
    ASSERT_EQ(0, HardwareService_Start(nullptr));
    ASSERT_NE(nullptr, g_Hardware);
    uint64_t now = SystemMonotonicMS(nullptr);
    Pass(now, 2000);  // 20 s: several connection attempts
    EXPECT_EQ(1, TestLog_CountTagLines("No I/O microcontroller line"));
    EXPECT_TRUE(std::filesystem::exists("hardware.dat"));
    EXPECT_EQ(0, HardwareService_Stop(nullptr));
    EXPECT_EQ(nullptr, g_Hardware);
}

TEST_F(HardwareServiceTest, SettingsExchangeOverThePty)
{
    if (!Test_PythonHas("json"))
        GTEST_SKIP() << "no Python 3";
    char name[256] = {};
    ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
    termios raw{};
    ASSERT_EQ(0, tcgetattr(master, &raw));
    cfmakeraw(&raw);
    ASSERT_EQ(0, tcsetattr(master, TCSANOW, &raw));
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::filesystem::create_symlink(name, root + "/dev/ttyUSB4");

    ASSERT_EQ(0, HardwareService_Initialize());
    ASSERT_EQ(0, HardwareService_Start(nullptr));
    uint64_t now = SystemMonotonicMS(nullptr);
    Pass(now, 5);
    ASSERT_EQ(1, g_HardwareService->link.up);

    // A heartbeat and a "Device" request whose record is newer than the unit's.
    uint64_t later = g_Hardware->settings.saveTime + 1000;
    std::string record = Test_RunPython(std::string("import sys\nsys.path.insert(0, '") + VESK_SOURCE_DIR +
                                            "/tests/peers')\nimport mcu_records\nmcu_records.main()\n",
                                        "{\"kind\":\"device\",\"save_time\":" + std::to_string(later) +
                                            ",\"count\":0,\"target\":5,\"release\":\"beta\"}\n");
    while (!record.empty() && record.back() == '\n')
        record.pop_back();
    std::string stream = Python("send", R"([{"type":5,"method":"Heartbeat","id":1},{"type":8,"method":"Device","id":2,"payload":")" +
                                            record + R"("}])");
    std::vector<uint8_t> bytes = Test_FromHex(stream.substr(0, stream.find('\n')));
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ((ssize_t)bytes.size(), write(master, bytes.data(), bytes.size()));
    Pass(now, 50);

    EXPECT_EQ(1u, g_Hardware->peerOnline);
    EXPECT_EQ(1u, g_Hardware->deviceSynced);
    EXPECT_STREQ("beta", g_Hardware->settings.firmwareRelease);
    std::string sent = ReadAll();
    json_t *messages = jansson_parse(Python("receive", Test_ToHex(sent)).c_str());
    ASSERT_TRUE(json_is_array(messages));
    bool heartbeat = false, answer = false;
    size_t i;
    json_t *m;
    json_array_foreach(messages, i, m) {
        const char *method = json_string_value(json_object_get(m, "method"));
        int type = (int)json_integer_value(json_object_get(m, "type"));
        if (type == 5 && method && std::string(method) == "Heartbeat")
            heartbeat = true;
        if (type == 9 && std::string(json_string_value(json_object_get(m, "payload"))) == "00")
            answer = true;
    }
    jansson_free(messages);
    EXPECT_TRUE(heartbeat) << Test_ToHex(sent);
    std::string lines;
    for (const auto &l : g_TestLog_TagLines)
        lines += l + "\n";
    EXPECT_TRUE(answer) << lines;
}

}  // namespace
