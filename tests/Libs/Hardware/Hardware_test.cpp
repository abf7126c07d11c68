// The I/O microcontroller object: first start on an empty image, the
// "Device" exchange in both directions, the heartbeat boundary and the link
// pause, the value sender, peripherals created from the microcontroller's
// records with their points on the device "IO", the EEPROM reset through its
// outcomes, the model handlers, and bad input from the line.

#include "Libs/Hardware/Hardware.h"

#include "Libs/ComID.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "tests/Libs/Hardware/HardwareImage.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <jansson.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string kRecordsPeer = std::string("import sys\nsys.path.insert(0, '") + VESK_SOURCE_DIR +
                                 "/tests/peers')\nimport mcu_records\nmcu_records.main()\n";

std::vector<uint8_t> Py(const std::string &request)
{
    std::string hex = Test_RunPython(kRecordsPeer, request + "\n");
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    return Test_FromHex(hex);
}

std::string DeviceRequest(uint64_t saveTime, int count, int64_t target, const char *release)
{
    return "{\"kind\":\"device\",\"save_time\":" + std::to_string(saveTime) + ",\"count\":" + std::to_string(count) +
           ",\"target\":" + std::to_string(target) + ",\"release\":\"" + release + "\"}";
}

class HardwareTest : public vdtest::VirtualFixture {
protected:
    HardwareImage image;
    HWFS &fs = image.fs;
    wComLink &link = image.link;
    Hardware &hw = image.hw;
    uint64_t now = 0;

    void SetUp() override
    {
        vdtest::VirtualFixture::SetUp();
        SensorCurve_Dispose();
        now = SystemMonotonicMS(nullptr);
        image.Start();
    }

    void TearDown() override
    {
        image.Stop();
        SensorCurve_Dispose();
        vdtest::VirtualFixture::TearDown();
    }

    // Hands a message from the microcontroller to the object.
    int Receive(uint32_t type, const char *method, const std::vector<uint8_t> &body)
    {
        ComMessage m;
        EXPECT_EQ(0, ComMessage_Initialize(&m, type, -1));
        if (method) {
            EXPECT_EQ(0, ComMessage_SetMethodString(&m, method));
        }
        (void)Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        m.time = now;
        int r = Hardware_MessageReceived(&hw, &m, now);
        ComMessage_Dispose(&m);
        return r;
    }

    // The next message the stack would put on the link, as (method, body).
    bool Next(std::string *method, std::vector<uint8_t> *body, uint32_t *type = nullptr)
    {
        ComMessage frame;
        EXPECT_EQ(0, ComMessage_Initialize(&frame, ComMessage_Type_UnAck, -1));
        bool got = wComTransport_NextMessage(&hw.transport, &frame, now) == 1;
        if (got) {
            *method = frame.method.type == ComValue_Type_STRING ? frame.method.value.string : "";
            body->assign(frame.body.memory, frame.body.memory + frame.body.written);
            if (type)
                *type = frame.type;
        }
        ComMessage_Dispose(&frame);
        return got;
    }

    // Drains the queue and returns the reply codes seen (first body byte).
    std::vector<int> ReplyCodes()
    {
        std::vector<int> codes;
        std::string method;
        std::vector<uint8_t> body;
        uint32_t type = 0;
        for (int i = 0; i < 8 && Next(&method, &body, &type); i++)
            if (type == ComMessage_Type_Response && !body.empty())
                codes.push_back((int8_t)body[0]);
        return codes;
    }

    std::vector<uint8_t> FileBytes(const char *path)
    {
        int h = HWFS_Open(&fs, path, "r");
        if (h < 0)
            return {};
        std::vector<uint8_t> bytes(HWFS_GetSize(&fs, h));
        if (!bytes.empty()) {
            EXPECT_EQ((int)bytes.size(), HWFS_Read(&fs, h, bytes.data(), (uint32_t)bytes.size()));
        }
        HWFS_Close(&fs, h);
        return bytes;
    }

    void Heartbeat() { EXPECT_EQ(1, Receive(ComMessage_Type_UnAck, "Heartbeat", {})); }

    void Advance(uint64_t ms)
    {
        now += ms;
        Hardware_Work(&hw, now);
    }
};

TEST_F(HardwareTest, FirstStartOnAnEmptyImageWritesTheDefaultRecord)
{
    uint64_t wall = SystemTimeMS(nullptr);
    EXPECT_EQ(Py(DeviceRequest(wall, 0, 4294967295, "stable")), FileBytes("device"));
    EXPECT_EQ(0, hw.peripherals.count);
    EXPECT_EQ(0u, hw.deviceSynced);
    ASSERT_NE(nullptr, hw.virtualDevice);
    json_t *data = json_object_get(hw.virtualDevice->document, "data");
    EXPECT_EQ(4294967295, json_integer_value(json_object_get(json_object_get(data, "hardware"), "fwTarget")));
}

// The device "IO" is the unit: it carries the unit's device id, so that a
// restart finds its file again instead of adding one. The files an earlier
// start left under the link's ids give way to one: the newest becomes the
// unit's own.
TEST_F(HardwareTest, TheDeviceIOIsTheUnitItselfAcrossRestarts)
{
    constexpr const char *kUnit = "a3d1e733-0000-0000-0000-0242ac110042";
    image.Stop();
    ASSERT_EQ(1, ComID_Parse(kUnit, &g_VeskCore.deviceId));
    const std::string folder = VirtualManager_GetFolder();
    const std::string older = folder + "/11111111-2222-4333-8444-555555555555.IO";
    const std::string newer = folder + "/99999999-2222-4333-8444-555555555555.IO";
    const std::string own = folder + "/" + kUnit + ".IO";
    // Only the two earlier files: the one the fixture's start left under the
    // link's id could carry the same time stamp as the newer one where the
    // file system keeps coarse times.
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".IO")
            std::filesystem::remove(entry.path());
    ASSERT_TRUE(Test_WriteFile(older, "{\"connections\": []}"));
    ASSERT_TRUE(Test_WriteFile(newer, "{\"connections\": [], \"newest\": true}"));
    std::filesystem::last_write_time(older, std::filesystem::last_write_time(newer) - std::chrono::hours(1));

    image.Start();
    ASSERT_NE(nullptr, hw.virtualDevice);
    EXPECT_STREQ(kUnit, hw.virtualDevice->id.text);
    EXPECT_EQ("{\"connections\": [], \"newest\": true}", Test_ReadFile(own));
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_FALSE(std::filesystem::exists(newer));
    auto ioFiles = [&] {
        int n = 0;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            n += entry.path().extension() == ".IO";
        return n;
    };
    for (int start = 0; start < 2; start++) {
        image.Stop();
        image.Start();
        ASSERT_NE(nullptr, hw.virtualDevice);
        EXPECT_STREQ(kUnit, hw.virtualDevice->id.text);
        EXPECT_EQ(1, ioFiles());
    }

    // A damaged file of its own is said so, kept aside and written anew.
    image.Stop();
    ASSERT_TRUE(Test_WriteFile(own, "{\"connections\": ["));
    g_TestLog_TagLines.clear();
    image.Start();
    EXPECT_EQ("{\"connections\": [", Test_ReadFile(own + ".bad"));
    EXPECT_EQ(1, TestLog_CountTagLines("The device file " + own + " is damaged ("));
    json_t *rewritten = json_load_file(own.c_str(), 0, nullptr);
    EXPECT_TRUE(json_is_object(rewritten)) << Test_ReadFile(own);
    json_decref(rewritten);
    ComID_Clear(&g_VeskCore.deviceId);
}

TEST_F(HardwareTest, DeviceExchangeFromTheMicrocontroller)
{
    const uint64_t local = hw.settings.saveTime;
    struct Row {
        const char *name;
        uint64_t peerSave;
        int expectedCode;
        bool adopted;
    };
    const Row rows[] = {
        {"older peer: local record goes back", local - 1, 2, false},
        {"equal: in step", local, 1, false},
        {"newer peer: adopted", local + 5, 0, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        hw.deviceSynced = 0;
        ASSERT_EQ(1, Receive(ComMessage_Type_Request, "Device", Py(DeviceRequest(row.peerSave, 0, 7, "beta"))));
        EXPECT_EQ(std::vector<int>{row.expectedCode}, ReplyCodes());
        EXPECT_EQ(row.expectedCode != 2, hw.deviceSynced == 1);
        EXPECT_EQ(row.adopted, std::string("beta") == hw.settings.firmwareRelease);
    }
    // A record that does not parse answers -2.
    ASSERT_EQ(1, Receive(ComMessage_Type_Request, "Device", {4, 0, 0}));
    EXPECT_EQ(std::vector<int>{-2}, ReplyCodes());
}

TEST_F(HardwareTest, ALocalRecordWithSaveTimeZeroAlwaysTakesThePeersRecord)
{
    // After an EEPROM reset both sides may hold save time 0: equal times must
    // not leave the stale local record marked in step.
    Hardware_EraseConfig(&hw);
    ASSERT_EQ(0u, hw.settings.saveTime);
    ASSERT_EQ(1, Receive(ComMessage_Type_Request, "Device", Py(DeviceRequest(0, 2, 0, "stable"))));
    EXPECT_EQ(std::vector<int>{0}, ReplyCodes());
    EXPECT_EQ(1u, hw.deviceSynced);
    EXPECT_EQ(2, hw.peripherals.count);
    // Save time 0 and target 0 (before the year 2000): keep the running firmware.
    EXPECT_EQ(0xFFFFFFFFu, hw.settings.firmwareTarget);
}

TEST_F(HardwareTest, PeripheralRecordFromTheWireMakesItsPointWithTheSameFlags)
{
    ASSERT_EQ(1, Receive(ComMessage_Type_Request, "Device", Py(DeviceRequest(hw.settings.saveTime + 1, 2, 1, "stable"))));
    ReplyCodes();
    ASSERT_EQ(2, hw.peripherals.count);
    std::vector<uint8_t> body = {0, 1};  // index 1
    std::vector<uint8_t> record = Py(
        R"({"kind":"peripheral","save_time":1767225600000,"ptype":5,"pid":0,"direction":1,"configured":false,"enabled":true,"name":"Supply","settings":{"kind":"analog_input","sensor":"Linear","unit":5,"lin":[0,10,0,100]}})");
    body.insert(body.end(), record.begin(), record.end());
    ASSERT_EQ(1, Receive(ComMessage_Type_Request, "Peripheral", body));
    EXPECT_EQ(std::vector<int>{0}, ReplyCodes());
    Peripheral *p = Hardware_GetPeripheral(&hw, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(2, p->syncState);
    ASSERT_NE(nullptr, p->point);
    EXPECT_STREQ("Supply", p->point->name);
    EXPECT_STREQ("°C", p->point->unit);
    // The stored file is the wire record.
    EXPECT_EQ(record, FileBytes("/PIO/1.pio"));
    // Renaming through the model replaces the point.
    json_t *data = jansson_parse(R"({"peripherals":[{"index":1,"name":"Return"},{"index":9,"name":"none"}]})");
    EXPECT_EQ(0, Hardware_CreateHandle(nullptr, &hw, data, nullptr));
    jansson_free(data);
    ASSERT_NE(nullptr, p->point);
    EXPECT_STREQ("Return", p->point->name);
    EXPECT_EQ(0, p->syncState);
    // The reported value of the input reaches the point, converted.
    std::vector<uint8_t> value = {0, 1, ComValue_Type_FLOAT, 0x40, 0xA0, 0, 0};  // 5.0
    EXPECT_EQ(1, Receive(ComMessage_Type_UnAck, nullptr, value));
    hw.deviceSynced = 1;
    hw.syncTimerStarted = 1;
    p->syncState = 2;
    Hardware_Work(&hw, now);
    ComValue out{};
    EXPECT_EQ(0, VirtualPoint_PeekValue(p->point, &out));
    EXPECT_FLOAT_EQ(50.f, ComValue_ToFloat(&out));
}

TEST_F(HardwareTest, HeartbeatBoundaryAndLinkPause)
{
    Heartbeat();
    Advance(2999);
    EXPECT_EQ(1u, hw.peerOnline);
    EXPECT_EQ(0u, link.sendPaused);
    Heartbeat();
    Advance(2999);
    EXPECT_EQ(1u, hw.peerOnline);
    Advance(1);  // 3000 ms since the last heartbeat
    EXPECT_EQ(0u, hw.peerOnline);
    EXPECT_EQ(1u, link.sendPaused);
    Advance(5000);
    EXPECT_EQ(1u, link.sendPaused);
    link.completeFrames++;  // any good frame ends the pause
    Advance(1);
    EXPECT_EQ(0u, link.sendPaused);
}

TEST_F(HardwareTest, ValueSenderRoundRobinAndRepeat)
{
    ASSERT_EQ(1, Receive(ComMessage_Type_Request, "Device", Py(DeviceRequest(hw.settings.saveTime + 1, 3, 1, "stable"))));
    ReplyCodes();
    ASSERT_EQ(3, hw.peripherals.count);
    auto collect = [&]() {
        std::vector<int> sent;
        ComMessage m;
        EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
        for (int i = 0; i < 12; i++)
            if (Hardware_NextMessage(&hw, &m, now) == 1)
                sent.push_back(m.body.memory[1]);
        ComMessage_Dispose(&m);
        return sent;
    };
    EXPECT_EQ((std::vector<int>{0, 1, 2}), collect());
    now += 9999;
    EXPECT_TRUE(collect().empty());
    ComValue v{};
    ComValue_SetFloat(&v, 1.f, 1);
    EXPECT_EQ(0, Peripheral_SetValue(Hardware_GetPeripheral(&hw, 1), &v));
    EXPECT_EQ(std::vector<int>{1}, collect());  // a change goes out at once
    now += 1;
    EXPECT_EQ((std::vector<int>{0, 2}), collect());  // the ten-second repeat
}

TEST_F(HardwareTest, EEPROMResetOutcomes)
{
    // Offline at the request: fails at once.
    EXPECT_EQ(-2, Hardware_Reset(&hw, nullptr));
    EXPECT_EQ(Hardware_Erase_Failed, hw.eraseState);
    EXPECT_EQ(1, hw.eraseError);

    struct Row {
        const char *name;
        int silentAfter;  // ms after the send when the peer stops, -1 never
        int backAfter;    // ms after going silent when it returns, -1 never
        int resync;
        int state;
        int error;
    };
    const Row rows[] = {
        {"never goes offline", -1, -1, 1, Hardware_Erase_Failed, 4},
        {"never comes back", 500, -1, 1, Hardware_Erase_Failed, 5},
        {"back without re-sync", 500, 20000, 0, Hardware_Erase_Done, 0},
        {"back, re-sync never finishes", 500, 20000, 1, Hardware_Erase_Failed, 6},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Heartbeat();
        Advance(1);
        ASSERT_EQ(0, Hardware_ResetEx(&hw, row.resync));
        EXPECT_EQ(0, Hardware_ResetEx(&hw, row.resync));  // already running
        uint64_t start = now, silentAt = 0;
        bool silent = false;
        for (int step = 0; step < 800000 && (hw.eraseState != Hardware_Erase_Failed && hw.eraseState != Hardware_Erase_Done);
             step += 100) {
            uint64_t t = now - start;
            if (!silent && (row.silentAfter < 0 || t < 300 + (uint64_t)row.silentAfter)) {
                Heartbeat();
            } else if (!silent) {
                silent = true;
                silentAt = now;
            } else if (row.backAfter >= 0 && now - silentAt >= (uint64_t)row.backAfter) {
                Heartbeat();
            }
            Advance(100);
        }
        EXPECT_EQ(row.state, hw.eraseState);
        EXPECT_EQ(row.error, hw.eraseError);
        // Let the microcontroller fall silent between rows.
        Advance(4000);
    }
    json_t *status = Hardware_ResetStatus(&hw);
    EXPECT_STREQ("Failed", json_string_value(json_object_get(status, "stateStr")));
    jansson_free(status);
}

TEST_F(HardwareTest, FirmwareStartPinsTheTargetAndStartsTheBootloaderClient)
{
    ASSERT_NE(nullptr, hw.bootloader);
    json_t *request = jansson_parse(R"({"version":12})");
    EXPECT_EQ(0, Hardware_FirmwareStart(&hw, nullptr, request));
    EXPECT_EQ(12u, hw.settings.firmwareTarget);
    EXPECT_EQ(0u, hw.deviceSynced);
    EXPECT_EQ(HalvoriaBootloaderClient_State_Starting, hw.bootloader->state);
    EXPECT_EQ(12u, hw.bootloader->targetVersion);

    // A client whose updates are held refuses, and the caller hears it.
    HalvoriaBootloaderClient_HoldUpdates(hw.bootloader, 1);
    EXPECT_EQ(-3, Hardware_FirmwareStart(&hw, nullptr, request));
    HalvoriaBootloaderClient_HoldUpdates(hw.bootloader, 0);

    // Without a client nothing carries the update out.
    HalvoriaBootloaderClient_Dispose(hw.bootloader);
    hw.bootloader = nullptr;
    EXPECT_EQ(-2, Hardware_FirmwareStart(&hw, nullptr, request));
    jansson_free(request);
}

TEST_F(HardwareTest, TheTargetFollowsTheFirmwareThatRuns)
{
    ASSERT_NE(nullptr, hw.bootloader);
    struct Row {
        const char *name;
        uint32_t target;
        uint32_t installed;
        uint32_t expected;
    } rows[] = {
        {"keep the running version: it becomes the target", 0xFFFFFFFFu, 0, 7},
        {"a pinned target moves with an installed file", 9, 12, 12},
        {"following the latest stays so", 0, 12, 0},
        {"updates off stay off", 1, 12, 1},
        {"a pinned target without an install stays", 9, 0, 9},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        hw.settings.firmwareTarget = row.target;
        hw.info.mode = 2;
        hw.info.fwVersion = 7;
        hw.bootloader->installedVersion = row.installed;
        hw.deviceSynced = 1;
        Advance(10);
        EXPECT_EQ(row.expected, hw.settings.firmwareTarget);
        // A change is mirrored, saved and marked for the next exchange.
        if (row.expected != row.target) {
            EXPECT_EQ(row.expected, hw.info.fwTarget);
        }
        EXPECT_EQ(row.expected == row.target ? 1u : 0u, hw.deviceSynced);
        EXPECT_EQ(0u, hw.bootloader->installedVersion);
    }
    // The last change (the install of 12) was saved.
    hw.settings.firmwareTarget = 0;
    ASSERT_EQ(0, Hardware_Load(&hw));
    EXPECT_EQ(12u, hw.settings.firmwareTarget);
}

TEST_F(HardwareTest, ModelTargetKeepsRunningFirmwareForBothSpellings)
{
    for (const char *text : {R"({"hardware":{"fwTarget":-1}})", R"({"hardware":{"fwTarget":4294967295}})"}) {
        SCOPED_TRACE(text);
        json_t *data = jansson_parse(text);
        EXPECT_EQ(0, Hardware_CreateHandle(nullptr, &hw, data, nullptr));
        jansson_free(data);
        json_t *handle = Hardware_GetHandle(&hw);
        EXPECT_EQ(4294967295, json_integer_value(json_object_get(json_object_get(handle, "hardware"), "fwTarget")));
        jansson_free(handle);
    }
}

TEST_F(HardwareTest, BadInputFromTheLineIsIgnored)
{
    ASSERT_EQ(1, Receive(ComMessage_Type_Request, "Device", Py(DeviceRequest(hw.settings.saveTime + 1, 1, 1, "stable"))));
    ReplyCodes();
    ASSERT_EQ(1, hw.peripherals.count);
    Peripheral *p = Hardware_GetPeripheral(&hw, 0);
    std::vector<std::vector<uint8_t>> values = {
        {},                                  // empty
        {0},                                 // cut index
        {0, 0},                              // no value
        {0, 0, 77, 1, 2},                    // unknown value type
        {0, 0, ComValue_Type_UI32, 1},       // cut number
        {0, 0, ComValue_Type_BUFFER, 200},   // count past its limit
        {0x12, 0x34, ComValue_Type_BOOL, 1}, // unknown index
    };
    for (const auto &body : values)
        EXPECT_EQ(0, Receive(ComMessage_Type_UnAck, nullptr, body)) << Test_ToHex(body);
    EXPECT_EQ(0u, p->hasReported);
    // Peripheral records cut at every length, and for an unknown index.
    std::vector<uint8_t> record = Py(
        R"({"kind":"peripheral","save_time":1767225600000,"ptype":2,"pid":0,"direction":1,"configured":true,"enabled":true,"name":"x","settings":{"kind":"digital"}})");
    for (size_t n = 0; n < record.size(); n++) {
        std::vector<uint8_t> body = {0, 0};
        body.insert(body.end(), record.begin(), record.begin() + n);
        (void)Receive(ComMessage_Type_Request, "Peripheral", body);
    }
    std::vector<uint8_t> unknown = {0, 5};
    unknown.insert(unknown.end(), record.begin(), record.end());
    EXPECT_EQ(0, Receive(ComMessage_Type_Request, "Peripheral", unknown));
    EXPECT_EQ(1, Receive(ComMessage_Type_UnAck, "Firmware", {}));
    EXPECT_EQ(1, Receive(ComMessage_Type_UnAck, "Firmware", {9}));
    EXPECT_EQ(0, Receive(ComMessage_Type_UnAck, "Whatever", {1, 2, 3}));
    ReplyCodes();
}

}  // namespace
