// The hardware service end to end over a pty pair standing in for the
// microcontroller's USB line: the unit's own serial code, framing and
// session, with the microcontroller's side scripted by the Python peer. The
// task worker runs the hardware master's task, which works the link and the
// hardware object; the cloud network's device is one node of an in-memory pair.

#include "Libs/Hardware/HardwareService.h"

#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Scheduler.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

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

void NoSleep(unsigned) {}

class HardwareServiceTest : public ::testing::Test {
protected:
    int master = -1, slave = -1;
    std::string root;
    wcomtest::Pair pair;
    CloudClientNetwork network{};

    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        pair.Start();  // first: its teardown checks that everything after it was freed
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Scheduler_Initialize());
        network.alive = 1;
        network.device = pair.b.device;
        g_CloudNetwork = &network;
        ASSERT_EQ(0, Services_InitializeGlobal());
        root = Test_TempDir() + "/root";
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root + "/dev");
        Platform_SetRoot(root.c_str());
    }

    void TearDown() override
    {
        HardwareService_Dispose();
        Services_DisposeGlobal();
        g_CloudNetwork = nullptr;
        Scheduler_Dispose();
        StateMachineWorker_Dispose();  // frees the tasks deleted at the stop
        g_StateMachineWorker_Hooks = {};
        pair.Stop();
        Platform_SetRoot(nullptr);
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        VLog_Shutdown();
    }

    // A pty pair as the microcontroller's line: the unit opens the far end
    // as "/dev/ttyUSB4", the test reads and writes the near end raw.
    void OpenLine()
    {
        char name[256] = {};
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
        termios raw{};
        ASSERT_EQ(0, tcgetattr(master, &raw));
        cfmakeraw(&raw);
        ASSERT_EQ(0, tcsetattr(master, TCSANOW, &raw));
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        std::filesystem::create_symlink(name, root + "/dev/ttyUSB4");
    }

    // The service started on the line, its link up.
    void StartOnLine(uint64_t *now)
    {
        OpenLine();
        ASSERT_EQ(0, HardwareService_Initialize());
        ASSERT_EQ(0, HardwareService_Start(nullptr));
        *now = SystemMonotonicMS(nullptr);
        Pass(*now, 5);
        ASSERT_EQ(1, g_HardwareService->link.up);
    }

    // The hex of a record from the independent encoder.
    static std::string Record(const std::string &request)
    {
        std::string hex = Test_RunPython(std::string("import sys\nsys.path.insert(0, '") + VESK_SOURCE_DIR +
                                             "/tests/peers')\nimport mcu_records\nmcu_records.main()\n",
                                         request + "\n");
        while (!hex.empty() && hex.back() == '\n')
            hex.pop_back();
        return hex;
    }

    // The microcontroller sends the messages (the peer's JSON list).
    void Send(const std::string &messages)
    {
        std::string stream = Python("send", messages);
        std::vector<uint8_t> bytes = Test_FromHex(stream.substr(0, stream.find('\n')));
        ASSERT_FALSE(bytes.empty());
        ASSERT_EQ((ssize_t)bytes.size(), write(master, bytes.data(), bytes.size()));
    }

    // What the unit wrote since the last call, as the peer reads it (a new reference).
    json_t *Received(std::string *hex = nullptr)
    {
        std::string sent = ReadAll();
        if (hex)
            *hex = Test_ToHex(sent);
        return jansson_parse(Python("receive", Test_ToHex(sent)).c_str());
    }

    // Passes of the task worker, 10 ms apart.
    void Pass(uint64_t &now, int n)
    {
        for (int i = 0; i < n; i++) {
            now += 10;
            PlatformClock_SetMonotonic(now);
            (void)StateMachineWorker_Work(&now);
        }
    }

    std::string Python(const std::string &mode, const std::string &input)
    {
        return Test_RunPython("import sys\nsys.path.insert(0, '" + kPeers + "')\nsys.argv = ['', '" + mode +
                                  "']\nimport mcu_peer\nmcu_peer.main()\n",
                              input);
    }

    // One round of the fake bootloader: what the unit wrote goes to the
    // peer, its answers back onto the line. Returns what it saw and answered.
    json_t *Bootloader(const std::string &options)
    {
        std::string sent = ReadAll();
        std::string input = R"({"stream":")" + Test_ToHex(sent) + "\"" + options + "}";
        json_t *result = jansson_parse(Python("bootloader", input).c_str());
        EXPECT_TRUE(json_is_object(result));
        const char *reply = json_string_value(json_object_get(result, "reply"));
        std::vector<uint8_t> bytes = Test_FromHex(reply ? reply : "");
        if (!bytes.empty()) {
            EXPECT_EQ((ssize_t)bytes.size(), write(master, bytes.data(), bytes.size()));
        }
        return result;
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
    ASSERT_NE(nullptr, g_HardwareService->master.task);
    ASSERT_NE(nullptr, g_HardwareService->master.cloudSession);
    uint64_t now = SystemMonotonicMS(nullptr);
    Pass(now, 2000);  // 20 s: several connection attempts
    EXPECT_EQ(1, TestLog_CountTagLines("No I/O microcontroller line"));
    EXPECT_EQ(1, TestLog_CountTagLines("No display board line"));
    EXPECT_TRUE(std::filesystem::exists("hardware.dat"));
    EXPECT_EQ(0, HardwareService_Stop(nullptr));
    EXPECT_EQ(nullptr, g_Hardware);
    EXPECT_EQ(nullptr, g_HardwareService->master.task);
    EXPECT_EQ(1u, pair.b.device->sessions.count);  // the session "Hardware" went with the master
}

TEST_F(HardwareServiceTest, SettingsExchangeOverThePty)
{
    if (!Test_PythonHas("json"))
        TEST_PEER_MISSING() << "no Python 3";
    uint64_t now = 0;
    StartOnLine(&now);

    // A heartbeat and a "Device" request whose record is newer than the unit's.
    uint64_t later = g_Hardware->settings.saveTime + 1000;
    std::string record = Record("{\"kind\":\"device\",\"save_time\":" + std::to_string(later) +
                                ",\"count\":0,\"target\":5,\"release\":\"beta\"}");
    Send(R"([{"type":5,"method":"Heartbeat","id":1},{"type":8,"method":"Device","id":2,"payload":")" + record +
         R"("}])");
    Pass(now, 50);

    EXPECT_EQ(1u, g_Hardware->peerOnline);
    EXPECT_EQ(1u, g_Hardware->deviceSynced);
    EXPECT_STREQ("beta", g_Hardware->settings.firmwareRelease);
    std::string sent;
    json_t *messages = Received(&sent);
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
    EXPECT_TRUE(heartbeat) << sent;
    std::string lines;
    for (const auto &l : g_TestLog_TagLines)
        lines += l + "\n";
    EXPECT_TRUE(answer) << lines;
}

// The real-time clock as the microcontroller has it: its record and its time
// come over the line, the hourly check sets the system clock from it, and an
// NTP time far from it goes back to the microcontroller as the clock's value.
TEST_F(HardwareServiceTest, RealTimeClockOverTheLineAndNTPBackToIt)
{
    if (!Test_PythonHas("json"))
        TEST_PEER_MISSING() << "no Python 3";
    uint64_t now = 0;
    StartOnLine(&now);
    auto be64 = [](uint64_t v) {
        char text[17];
        snprintf(text, sizeof text, "%016llx", (unsigned long long)v);
        return std::string(text);
    };
    const uint64_t rtc = SystemTime_EarliestMS() + 86400000ull;
    const std::string device = Record("{\"kind\":\"device\",\"save_time\":" +
                                      std::to_string(g_Hardware->settings.saveTime + 1000) +
                                      ",\"count\":1,\"target\":1,\"release\":\"stable\"}");
    const std::string clock = Record(
        R"({"kind":"peripheral","save_time":1767225600000,"ptype":10,"pid":0,"direction":0,"configured":true,"enabled":true,"name":"INT/RTC","settings":{"kind":"rtc"}})");
    Send(R"([{"type":5,"method":"Heartbeat","id":1},{"type":8,"method":"Device","id":2,"payload":")" + device +
         R"("},{"type":8,"method":"Peripheral","id":3,"payload":"0000)" + clock +
         R"("},{"type":5,"id":4,"payload":"000004)" + be64(rtc) + R"("}])");
    Pass(now, 50);
    Peripheral *p = Hardware_SearchPeripheralByName(g_Hardware, "INT/RTC");
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(ComValue_Type_UI64, p->reported.type);

    // The hour is up and NTP fails: the clock's time becomes the system time.
    PlatformClock_SetWall(rtc + 60000);
    HardwareMaster_NTP_Callback(nullptr, now, 1, &g_HardwareService->master, 0);
    EXPECT_EQ(rtc, SystemTimeMS(nullptr));

    // NTP answers 30 s later than the clock: the clock gets the NTP time.
    (void)ReadAll();
    ComValue again{};
    again.type = ComValue_Type_UI64;
    again.size = 8;
    again.value.ui64 = rtc;  // the clock's next report
    (void)Peripheral_SetRemote(p, &again);
    const uint64_t ntp = rtc + 30000;
    HardwareMaster_NTP_Callback(nullptr, now, 0, &g_HardwareService->master, ntp);
    Pass(now, 50);
    json_t *messages = Received();
    ASSERT_TRUE(json_is_array(messages));
    bool sent = false;
    size_t i;
    json_t *m;
    json_array_foreach(messages, i, m) {
        const char *payload = json_string_value(json_object_get(m, "payload"));
        if (payload && std::string(payload) == "000004" + be64(ntp))
            sent = true;
    }
    jansson_free(messages);
    EXPECT_TRUE(sent);
}

TEST_F(HardwareServiceTest, FirmwareIsProgrammedThroughTheBootloaderOverThePty)
{
    if (!Test_PythonHas("json"))
        TEST_PEER_MISSING() << "no Python 3";
    uint64_t now = 0;
    StartOnLine(&now);
    if (HasFatalFailure())
        return;
    HalvoriaBootloaderClient *client = g_Hardware->bootloader;
    ASSERT_NE(nullptr, client);
    // A pinned target of 9: an install of 12 moves it along.
    g_Hardware->settings.firmwareTarget = 9;

    // The microcontroller sits in its bootloader.
    Send(R"([{"type":5,"heartbeat":{"mode":1,"model_id":3,"model":"IOX","fw":0}}])");
    HalvoriaBootloaderClient_HoldUpdates(client, 1);
    Pass(now, 5);
    ASSERT_STREQ("IOX", g_Hardware->info.modelName);
    ASSERT_EQ(HalvoriaBootloaderClient_State_Idle, client->state);

    std::string file = Test_RunPython("import sys, json\nsys.path.insert(0, '" + kPeers +
                                          "')\nimport qfw_file\nprint(qfw_file.build(json.loads(sys.stdin.read())).hex())\n",
                                      R"({"records":["0102","aabbcc","ff","00"],"version":12,"trailer":[7,8,9]})");
    std::vector<uint8_t> bytes = Test_FromHex(file.substr(0, file.find('\n')));
    ASSERT_TRUE(Test_WriteFile("fw12.qfw", std::string(bytes.begin(), bytes.end())));
    ASSERT_EQ(0, HalvoriaBootloaderClient_StartUpdateFromFile(client, "fw12.qfw", 12));

    std::vector<std::string> records;
    std::vector<std::string> methods;
    bool dropped = false;
    for (int round = 0; round < 200 && client->state != HalvoriaBootloaderClient_State_Restarting; round++) {
        Pass(now, 10);
        // The first "Programmed" is lost on the line.
        std::string options = (!dropped && !records.empty()) ? R"(,"drop":["Programmed"])" : "";
        json_t *seen = Bootloader(options);
        size_t i;
        json_t *r;
        json_array_foreach(json_object_get(seen, "requests"), i, r) {
            std::string method = json_string_value(json_object_get(r, "method"));
            EXPECT_EQ(1, json_integer_value(json_object_get(r, "highSpeed"))) << method;
            const char *function = json_string_value(json_object_get(r, "function"));
            EXPECT_EQ(method == "Reboot" ? "" : "HAL-BTL", std::string(function ? function : "")) << method;
            if (methods.empty() || methods.back() != method)
                methods.push_back(method);
            if (method == "Program") {
                records.push_back(json_string_value(json_object_get(r, "record")));
                if (!options.empty())
                    dropped = true;
            }
            if (method == "Verify") {
                json_t *t = json_object_get(r, "trailer");
                EXPECT_EQ(7, json_integer_value(json_array_get(t, 0)));
                EXPECT_EQ(9, json_integer_value(json_array_get(t, 2)));
            }
        }
        jansson_free(seen);
    }
    ASSERT_EQ(HalvoriaBootloaderClient_State_Restarting, client->state);
    EXPECT_EQ((std::vector<std::string>{"Erase", "Program", "Verify", "Reboot"}), methods);
    // Each record once, the one whose answer was lost twice.
    EXPECT_EQ((std::vector<std::string>{"0102", "aabbcc", "aabbcc", "ff", "00"}), records);
    EXPECT_GE(TestLog_CountTagLines("RETRY"), 1);
    EXPECT_EQ(12u, g_Hardware->settings.firmwareTarget);
    EXPECT_EQ(0u, g_Hardware->deviceSynced);

    // A bootloader that stalls: the next run ends in the time-out.
    Pass(now, 1600);
    ASSERT_EQ(HalvoriaBootloaderClient_State_Idle, client->state);
    ASSERT_EQ(0, HalvoriaBootloaderClient_StartUpdateFromFile(client, "fw12.qfw", 12));
    for (int round = 0; round < 20 && client->state != HalvoriaBootloaderClient_State_ERROR &&
                        client->state != HalvoriaBootloaderClient_State_ERRORWAIT;
         round++) {
        Pass(now, 100);
        jansson_free(Bootloader(R"(,"stall":true)"));
    }
    EXPECT_EQ(HalvoriaBootloaderClient_Error_Timeout, client->error);
}

}  // namespace
