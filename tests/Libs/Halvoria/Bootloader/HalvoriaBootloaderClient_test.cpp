// The bootloader client: the update decision from heartbeats, the file checks
// in their order against files written by an independent encoder (digests
// from md5sum), the programming loop with its resends, deadlines and attempt
// limit, the listing and the download from nginx on loopback with the cache,
// the built-in fallback, and names that must not reach a path or a URL.

#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tests/peers/http_Peers.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string kPeers = std::string(VESK_SOURCE_DIR) + "/tests/peers";

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A ".qfw" file from the independent writer (described by the JSON fields given).
std::vector<uint8_t> Qfw(const std::string &layout)
{
    return Test_FromHex(Trim(Test_RunPython(
        "import sys, json\nsys.path.insert(0, '" + kPeers + "')\nimport qfw_file\nprint(qfw_file.build(json.loads("
        "sys.stdin.read())).hex())\n",
        layout)));
}

// A bootloader heartbeat body from the peer's encoder.
std::vector<uint8_t> HeartbeatBody(const std::string &fields)
{
    return Test_FromHex(Trim(Test_RunPython("import sys, json\nsys.path.insert(0, '" + kPeers +
                                                "')\nimport mcu_peer\nprint(mcu_peer.heartbeat(json.loads("
                                                "sys.stdin.read())).hex())\n",
                                            fields)));
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    ASSERT_TRUE(Test_WriteFile(path, std::string(bytes.begin(), bytes.end())));
}

struct Sent {
    std::string method;
    std::vector<uint8_t> body;
    std::string function;
    uint8_t highSpeed = 0;
};

int RomLookupStub(void *user, const char *, uint8_t, uint8_t, char *path, uint32_t size, uint32_t *version)
{
    auto *file = static_cast<std::string *>(user);
    if (file->empty())
        return -3;
    snprintf(path, size, "%s", file->c_str());
    *version = 12;
    return 0;
}

class BootloaderClientTest : public ::testing::Test {
protected:
    HalvoriaBootloader_HWInfo info{};
    HalvoriaBootloaderClient *client = nullptr;
    uint64_t now = 0;
    std::string base = "http://127.0.0.1:9/fw";

    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        std::filesystem::remove_all("HW");
        now = SystemMonotonicMS(nullptr);
        Make();
    }

    void Make()
    {
        HalvoriaBootloaderClient_Dispose(client);
        client = nullptr;
        ASSERT_EQ(0, HalvoriaBootloaderClient_Initialize("HW", base.c_str(), nullptr, nullptr, &info, &client));
    }

    void TearDown() override
    {
        HalvoriaBootloaderClient_Dispose(client);
        HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; }, nullptr, 2000);
        StateMachineWorker_Dispose();
        VLog_Shutdown();
    }

    void Identity(uint8_t mode, uint32_t fw, uint32_t target, uint8_t beta = 0)
    {
        info = HalvoriaBootloader_HWInfo{};
        info.mode = mode;
        info.modelID = 3;
        strcpy(info.modelName, "IOX");
        info.beta = beta;
        info.fwVersion = fw;
        info.fwTarget = target;
        strcpy(info.releaseChannel, "stable");
    }

    void Receive(const char *method, const std::vector<uint8_t> &body = {})
    {
        ComMessage m;
        ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
        ASSERT_EQ(0, ComMessage_SetMethodString(&m, method));
        (void)ComValue_SetString(&m.function, "HAL-BTL", 0);
        (void)Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        EXPECT_EQ(0, HalvoriaBootloaderClient_MessageReceived(client, &m, now));
        ComMessage_Dispose(&m);
    }

    bool Next(Sent *out)
    {
        ComMessage m;
        EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
        bool got = HalvoriaBootloaderClient_NextMessage(client, &m, now) == 1;
        if (got && out) {
            out->method = m.method.type == ComValue_Type_STRING ? m.method.value.string : "";
            out->body.assign(m.body.memory, m.body.memory + m.body.written);
            out->function = m.function.type == ComValue_Type_STRING ? m.function.value.string : "";
            out->highSpeed = m.highSpeed;
        }
        ComMessage_Dispose(&m);
        return got;
    }

    void Step(uint64_t ms = 0)
    {
        now += ms;
        HalvoriaBootloaderClient_Work(client, now);
    }

    int State() const { return client->state; }

    // A fresh client for a microcontroller in mode, whose built-in lookup
    // finds rom (none when empty), asked for the latest firmware.
    void AskForTheLatest(uint8_t mode, std::string *rom)
    {
        Identity(mode, 0, 0);
        Make();
        HalvoriaBootloaderClient_SetRomLookup(client, RomLookupStub, rom);
        client->state = HalvoriaBootloaderClient_State_GetLatest;
        Step();
    }

    // Runs the task worker (the HTTP requests) until the state leaves `from`.
    bool RunWhile(int from, int budgetMs = 10000)
    {
        return HttpTest_RunUntil([&] { return State() != from; }, nullptr, budgetMs);
    }

    std::string GivenFile(const std::string &layout, const char *name = "given.qfw")
    {
        WriteBytes(name, Qfw(layout));
        return std::filesystem::absolute(name).string();
    }
};

TEST_F(BootloaderClientTest, HeartbeatsDecideWhetherAnUpdateStarts)
{
    struct Row {
        const char *name;
        const char *heartbeat;
        uint8_t hold;
        int expected;
    } rows[] = {
        {"application on its target", R"({"mode":2,"fw":9,"target":9})", 0, HalvoriaBootloaderClient_State_Idle},
        {"application following the latest", R"({"mode":2,"fw":9,"target":0})", 0,
         HalvoriaBootloaderClient_State_Starting},
        {"application on another target", R"({"mode":2,"fw":9,"target":12})", 0,
         HalvoriaBootloaderClient_State_Starting},
        {"application keeping its version", R"({"mode":2,"fw":9,"target":4294967295})", 0,
         HalvoriaBootloaderClient_State_Idle},
        {"application with updates off", R"({"mode":2,"fw":9,"target":1})", 0, HalvoriaBootloaderClient_State_Idle},
        {"bootloader is always served", R"({"mode":1,"fw":0})", 0, HalvoriaBootloaderClient_State_Starting},
        {"held updates start nothing", R"({"mode":1,"fw":0})", 1, HalvoriaBootloaderClient_State_Idle},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Identity(0, 0, 0);
        Make();
        HalvoriaBootloaderClient_HoldUpdates(client, row.hold);
        Receive("HeartBeat", HeartbeatBody(row.heartbeat));
        EXPECT_EQ(row.expected, State());
        EXPECT_STREQ("IOX", info.modelName);
        EXPECT_EQ(3, info.modelID);
        EXPECT_EQ(now, client->lastHeartbeat);
    }
    // In bootloader mode the release is "stable" whatever was there.
    strcpy(info.releaseChannel, "beta");
    Receive("Heartbeat", HeartbeatBody(R"({"mode":1,"fw":0})"));
    EXPECT_STREQ("stable", info.releaseChannel);
    // A mode above 3 is stored as 0.
    Receive("Heartbeat", HeartbeatBody(R"({"mode":7,"fw":0})"));
    EXPECT_EQ(0, info.mode);
}

TEST_F(BootloaderClientTest, FileChecksGiveTheFirstCodeThatApplies)
{
    struct Row {
        const char *name;
        const char *layout;
        uint8_t beta;
        int downloaded;
        int expected;
    } rows[] = {
        {"a good file", "{}", 0, 1, 0},
        {"the release of a given file is not compared", R"({"release":"other"})", 0, 0, 0},
        {"a downloaded file of another release", R"({"release":"other"})", 0, 1, -2},
        {"another model name", R"({"model":"IOY"})", 0, 1, -3},
        {"another model id", R"({"model_id":4})", 0, 1, -4},
        {"a production unit and a beta file", R"({"channel":"beta"})", 0, 1, -5},
        {"a beta unit and a production file", "{}", 1, 1, -6},
        {"a wrong digest", R"({"bad_digest":true})", 0, 1, -123},
        {"a length past the end", R"({"L":100000})", 0, 1, -123},
        {"version 0", R"({"version":0})", 0, 1, -1},
        {"no records", R"({"record_count":0})", 0, 1, -1},
        {"texts cut short", R"({"raw_header":"737461626c65"})", 0, 1, -1},
        {"the channel outranks a wrong digest", R"({"channel":"beta","bad_digest":true})", 0, 1, -5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Identity(2, 9, 0, row.beta);
        std::vector<uint8_t> file = Qfw(row.layout);
        HalvoriaBootloader_FileInfo fi{};
        EXPECT_EQ(row.expected, HalvoriaBootloader_CheckFile(file.data(), (uint32_t)file.size(), &info, row.downloaded, &fi));
    }
    // Short and empty inputs are refused without reading past them.
    for (uint32_t n : {0u, 10u, 19u, 20u, 33u}) {
        std::vector<uint8_t> file = Qfw("{}");
        EXPECT_EQ(-1, HalvoriaBootloader_CheckFile(file.data(), n, &info, 1, nullptr));
    }
}

TEST_F(BootloaderClientTest, AGivenFileIsProgrammedRecordByRecordWithResends)
{
    Identity(1, 0, 0);
    std::string path = GivenFile(R"({"records":["0102","aabbcc","ff"],"version":12,"trailer":[1,2,3]})");
    ASSERT_EQ(0, HalvoriaBootloaderClient_StartUpdateFromFile(client, path.c_str(), 12));
    Step();
    ASSERT_EQ(HalvoriaBootloaderClient_State_Erase, State());

    Sent s;
    ASSERT_TRUE(Next(&s));
    EXPECT_EQ("Erase", s.method);
    EXPECT_EQ("HAL-BTL", s.function);
    EXPECT_EQ(1, s.highSpeed);
    EXPECT_TRUE(s.body.empty());
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_Erasing, State());
    // Repeated every 500 ms until answered.
    now += 499;
    EXPECT_FALSE(Next(&s));
    now += 1;
    ASSERT_TRUE(Next(&s));
    EXPECT_EQ("Erase", s.method);
    Receive("Erased");
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_Program, State());
    EXPECT_EQ(1, client->programmingAttempts);

    const std::vector<std::vector<uint8_t>> records = {{1, 2}, {0xaa, 0xbb, 0xcc}, {0xff}};
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(Next(&s));
        ASSERT_EQ("Program", s.method);
        ASSERT_EQ(5 + records[i].size(), s.body.size());
        EXPECT_EQ(records[i].size(), s.body[4]);
        EXPECT_EQ(records[i], std::vector<uint8_t>(s.body.begin() + 5, s.body.end()));
        Step();
        EXPECT_EQ(HalvoriaBootloaderClient_State_Programing, State());
        if (i == 1) {
            // An unanswered record is sent again after 500 ms, the same bytes.
            std::vector<uint8_t> first = s.body;
            now += 500;
            ASSERT_TRUE(Next(&s));
            EXPECT_EQ(first, s.body);
            EXPECT_EQ(1, TestLog_CountTagLines("RETRY"));
        }
        // Each answer restarts the 15 s deadline: 14 s per record never times out.
        Step(14000);
        Receive("Programmed");
        Step();
        EXPECT_EQ(HalvoriaBootloaderClient_State_Program, State());
    }
    EXPECT_EQ(3u, client->recordsSent);
    EXPECT_FALSE(Next(&s));  // only the trailer is left: on to "Verify"
    Step();
    ASSERT_TRUE(Next(&s));
    EXPECT_EQ("Verify", s.method);
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 1, 0, 0, 0, 2, 0, 3}), s.body);
    Step();
    Receive("Verified");
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_Restart, State());
    EXPECT_EQ(12u, client->installedVersion);
    ASSERT_TRUE(Next(&s));
    EXPECT_EQ("Reboot", s.method);
    EXPECT_EQ("", s.function);  // only the destination
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_Restarting, State());
    Step(14999);
    EXPECT_EQ(HalvoriaBootloaderClient_State_Restarting, State());
    Step(1);
    EXPECT_EQ(HalvoriaBootloaderClient_State_Idle, State());
    EXPECT_EQ(nullptr, client->filePath);
}

TEST_F(BootloaderClientTest, AMissingAnswerEndsInTheTimeoutAndTheFifthAttemptHalts)
{
    Identity(1, 0, 0);
    std::string path = GivenFile("{}");
    Sent s;
    for (int attempt = 1; attempt <= 4; attempt++) {
        SCOPED_TRACE(attempt);
        client->state = HalvoriaBootloaderClient_State_Idle;
        ASSERT_EQ(0, HalvoriaBootloaderClient_StartUpdateFromFile(client, path.c_str(), 12));
        client->programmingAttempts = attempt - 1;  // the start clears them; a failed run does not
        Step();
        ASSERT_TRUE(Next(&s));
        Step();
        Receive("Erased");
        Step();
        ASSERT_EQ(HalvoriaBootloaderClient_State_Program, State());
        ASSERT_TRUE(Next(&s));
        Step();
        Step(14999);
        EXPECT_EQ(HalvoriaBootloaderClient_State_Programing, State());
        Step(1);
        EXPECT_EQ(HalvoriaBootloaderClient_State_ERROR, State());
        EXPECT_EQ(HalvoriaBootloaderClient_Error_Timeout, client->error);
        Step();
        EXPECT_EQ(HalvoriaBootloaderClient_State_ERRORWAIT, State());
        Step(14999);
        EXPECT_EQ(HalvoriaBootloaderClient_State_ERRORWAIT, State());
        Step(1);
        EXPECT_EQ(HalvoriaBootloaderClient_State_Idle, State());
    }
    EXPECT_EQ(4, TestLog_CountTagLines("HalvoriaBootloaderClient TIMEOUT!"));
    // The fifth InitProgram halts for good.
    client->state = HalvoriaBootloaderClient_State_InitProgram;
    client->programmingAttempts = 4;
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_SPRCHALT, State());
    Step(60000);
    EXPECT_EQ(HalvoriaBootloaderClient_State_SPRCHALT, State());
    EXPECT_FALSE(Next(&s));
}

TEST_F(BootloaderClientTest, AGivenFileThatDoesNotFitIsNotProgrammed)
{
    struct Row {
        const char *name;
        const char *layout;
        int check;
    } rows[] = {
        {"a wrong digest", R"({"bad_digest":true})", -123},
        {"another model", R"({"model":"IOY"})", -3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Identity(2, 9, 0);
        Make();
        std::string path = GivenFile(row.layout);
        ASSERT_EQ(0, HalvoriaBootloaderClient_StartUpdateFromFile(client, path.c_str(), 12));
        Step();
        EXPECT_EQ(HalvoriaBootloaderClient_State_ERROR, State());
        EXPECT_EQ(HalvoriaBootloaderClient_Error_DoesNotFit, client->error);
        EXPECT_EQ(row.check, client->lastCheck);
        EXPECT_TRUE(std::filesystem::exists(path));  // a given file is the caller's
    }
    // An unreadable path: error 19.
    Make();
    ASSERT_EQ(0, HalvoriaBootloaderClient_StartUpdateFromFile(client, "missing.qfw", 12));
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_Error_Unreadable, client->error);
    // The header's version wins over the one asked for.
    Make();
    std::string path = GivenFile(R"({"version":14})");
    ASSERT_EQ(0, HalvoriaBootloaderClient_StartUpdateFromFile(client, path.c_str(), 12));
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_Erase, State());
    EXPECT_EQ(14u, client->targetVersion);
    EXPECT_EQ(1, TestLog_CountTagLines("carries version 14, its name says 12; trusting the header"));
}

TEST_F(BootloaderClientTest, StartRequestsAreRefusedWhileHeldBusyOrDisabled)
{
    Identity(2, 9, 0);
    HalvoriaBootloaderClient_HoldUpdates(client, 1);
    EXPECT_EQ(-3, HalvoriaBootloaderClient_StartUpdate(client, 12));
    EXPECT_EQ(1, TestLog_CountTagLines("updates are held"));
    // A held client still programs a given file.
    std::string path = GivenFile("{}");
    EXPECT_EQ(0, HalvoriaBootloaderClient_StartUpdateFromFile(client, path.c_str(), 12));
    EXPECT_EQ(-3, HalvoriaBootloaderClient_StartUpdateFromFile(client, path.c_str(), 12));
    EXPECT_EQ(-3, HalvoriaBootloaderClient_EraseApp(client));
    EXPECT_EQ(1, TestLog_CountTagLines("StartUpdateFromFile: busy (state=Parse)"));
    HalvoriaBootloaderClient_HoldUpdates(client, 0);
    EXPECT_EQ(0, HalvoriaBootloaderClient_StartUpdate(client, 12));
    EXPECT_EQ(1, TestLog_CountTagLines("StartUpdate: busy (state=Parse), ignoring"));
    client->state = HalvoriaBootloaderClient_State_Idle;
    EXPECT_EQ(-4, HalvoriaBootloaderClient_StartUpdateFromFile(client, "", 12));
    client->disabled = 1;
    EXPECT_EQ(-2, HalvoriaBootloaderClient_StartUpdate(client, 12));
    EXPECT_EQ(-2, HalvoriaBootloaderClient_EraseApp(client));
    EXPECT_EQ(-1, HalvoriaBootloaderClient_StartUpdate(nullptr, 12));
}

TEST_F(BootloaderClientTest, AnEraseOnlyRunEndsOnErasedOrOnTheFirstBootloaderHeartbeat)
{
    for (bool byHeartbeat : {false, true}) {
        SCOPED_TRACE(byHeartbeat);
        Identity(2, 9, 9);
        Make();
        ASSERT_EQ(0, HalvoriaBootloaderClient_EraseApp(client));
        Sent s;
        ASSERT_TRUE(Next(&s));
        EXPECT_EQ("Erase", s.method);
        Step();
        if (byHeartbeat)
            Receive("HeartBeat", HeartbeatBody(R"({"mode":1,"fw":0})"));
        else
            Receive("Erased");
        Step();
        EXPECT_EQ(HalvoriaBootloaderClient_State_Idle, State());
        EXPECT_EQ(0, client->eraseOnly);
    }
}

TEST_F(BootloaderClientTest, UnsafeNamesReachNoPathAndNoURL)
{
    for (const char *name : {"../../etc", "a/b", ".hidden", "", "IOX name"})
        EXPECT_EQ(0, HalvoriaBootloader_SafeName(name)) << name;
    for (const char *name : {"IOX", "io-x_2.1", "stable"})
        EXPECT_EQ(1, HalvoriaBootloader_SafeName(name)) << name;

    // A file that a traversal would have removed stays where it is.
    ASSERT_TRUE(Test_WriteFile("outside_v3_stable_stable_12.qfw", "keep"));
    Identity(2, 9, 12);
    strcpy(info.modelName, "../outside");
    client->state = HalvoriaBootloaderClient_State_Starting;
    Step();
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_ERROR, State());
    EXPECT_EQ(HalvoriaBootloaderClient_Error_UnsafeName, client->error);
    EXPECT_TRUE(std::filesystem::exists("outside_v3_stable_stable_12.qfw"));

    // The same for a release from the cloud.
    Identity(2, 9, 0);
    strcpy(info.releaseChannel, "../../x");
    client->state = HalvoriaBootloaderClient_State_GetLatest;
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_ERROR, State());
    EXPECT_EQ(nullptr, HttpTest_RunningClient());
}

TEST_F(BootloaderClientTest, AnUnreachableServerFallsBackToTheBuiltInFileOnlyInBootloaderMode)
{
    base = "http://127.0.0.1:" + std::to_string(TcpTest_RefusingPort()) + "/fw";
    std::string rom = GivenFile("{}", "rom.qfw");
    for (uint8_t mode : {1, 2}) {
        SCOPED_TRACE(mode);
        AskForTheLatest(mode, &rom);
        ASSERT_EQ(HalvoriaBootloaderClient_State_GettingLatest, State());
        ASSERT_TRUE(RunWhile(HalvoriaBootloaderClient_State_GettingLatest));
        if (mode == 1) {
            EXPECT_EQ(HalvoriaBootloaderClient_State_Parse, State());
            EXPECT_STREQ(rom.c_str(), client->filePath);
            Step();
            EXPECT_EQ(HalvoriaBootloaderClient_State_Erase, State());
        } else {
            EXPECT_EQ(HalvoriaBootloaderClient_State_ERROR, State());
        }
    }
    EXPECT_EQ(1, TestLog_CountTagLines("programming the ROM firmware"));
    // Without a built-in file for the model it says so.
    std::string none;
    AskForTheLatest(1, &none);
    ASSERT_TRUE(RunWhile(HalvoriaBootloaderClient_State_GettingLatest));
    EXPECT_EQ(HalvoriaBootloaderClient_State_ERROR, State());
    EXPECT_EQ(1, TestLog_CountTagLines("no ROM firmware for IOX v3"));
}

// Without a firmware server nothing is fetched: a microcontroller without an
// application gets the built-in file, one with an application is left alone.
TEST_F(BootloaderClientTest, WithoutAFirmwareServerNothingIsFetched)
{
    base = "";
    std::string rom = GivenFile("{}", "rom.qfw");
    for (uint8_t mode : {1, 2}) {
        SCOPED_TRACE(mode);
        AskForTheLatest(mode, &rom);
        EXPECT_EQ(nullptr, HttpTest_RunningClient());
        EXPECT_EQ(mode == 1 ? HalvoriaBootloaderClient_State_Parse : HalvoriaBootloaderClient_State_ERROR, State());
    }
    EXPECT_EQ(2, TestLog_CountTagLines("No firmware server is set"));
}

// ---- against nginx ----------------------------------------------------------------------

class BootloaderServerTest : public BootloaderClientTest {
protected:
    HttpTestServer server;
    std::string folder;  // the release folder served for IOX v3 production stable

    void SetUp() override
    {
        if (HttpTest_Nginx().empty())
            TEST_PEER_MISSING() << "nginx (Debian package nginx) is needed";
        BootloaderClientTest::SetUp();
        std::string top = Test_TempDir() + "/nginx-firmware";
        std::filesystem::remove_all(top);
        ASSERT_TRUE(HttpTest_StartNginx(&server, top, "", "")) << "nginx did not start; see " << top;
        base = "http://127.0.0.1:" + std::to_string(server.port) + "/fw";
        folder = top + "/www/fw/IOX/v3/production/stable";
        std::filesystem::create_directories(folder);
        Make();
    }

    void TearDown() override
    {
        if (!client)
            return;
        BootloaderClientTest::TearDown();
        HttpTest_Stop(&server);
    }

    // The listing the server answers for "?json=true" (served as the folder's index).
    void Listing(const std::string &json) { ASSERT_TRUE(Test_WriteFile(folder + "/index.html", json)); }
    void Serve(uint32_t version, const std::string &layout)
    {
        WriteBytes(folder + "/" + std::to_string(version) + ".qfw", Qfw(layout));
    }
    std::string Cache(uint32_t version) { return "HW/IOX_v3_stable_stable_" + std::to_string(version) + ".qfw"; }
};

TEST_F(BootloaderServerTest, TheListingPicksTheHighestFileAndTheDownloadIsCached)
{
    Listing(R"({"list":[{"name":"3.qfw","dir":false},{"name":"12.qfw","dir":false},{"name":"x.qfw","dir":false},)"
            R"({"name":"20.qfw","dir":true},{"name":"30.bin","dir":false}]})");
    Serve(12, R"({"version":12})");
    Identity(2, 9, 0);
    Receive("HeartBeat", HeartbeatBody(R"({"mode":2,"fw":9,"target":0})"));
    ASSERT_EQ(HalvoriaBootloaderClient_State_Starting, State());
    Step();
    Step();
    ASSERT_EQ(HalvoriaBootloaderClient_State_GettingLatest, State());
    ASSERT_TRUE(RunWhile(HalvoriaBootloaderClient_State_GettingLatest));
    EXPECT_EQ(12u, client->targetVersion);
    EXPECT_EQ(12u, info.fwLatest);
    ASSERT_EQ(HalvoriaBootloaderClient_State_Parse, State());
    Step();  // no cache yet
    ASSERT_EQ(HalvoriaBootloaderClient_State_DownloadFirmware, State());
    Step();
    ASSERT_EQ(HalvoriaBootloaderClient_State_DownloadingFirmware, State());
    ASSERT_TRUE(RunWhile(HalvoriaBootloaderClient_State_DownloadingFirmware));
    ASSERT_EQ(HalvoriaBootloaderClient_State_Parse, State());
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_Erase, State());
    EXPECT_TRUE(std::filesystem::exists(Cache(12)));

    // Already on the latest: the listing changes nothing.
    Make();
    Identity(2, 12, 0);
    client->state = HalvoriaBootloaderClient_State_GetLatest;
    Step();
    ASSERT_TRUE(RunWhile(HalvoriaBootloaderClient_State_GettingLatest));
    EXPECT_EQ(HalvoriaBootloaderClient_State_Idle, State());

    // A listing without "list": error 6.
    Listing(R"({"files":[]})");
    client->state = HalvoriaBootloaderClient_State_GetLatest;
    Step();
    ASSERT_TRUE(RunWhile(HalvoriaBootloaderClient_State_GettingLatest));
    EXPECT_EQ(HalvoriaBootloaderClient_State_ERROR, State());
    EXPECT_EQ(HalvoriaBootloaderClient_Error_NoList, client->error);
}

TEST_F(BootloaderServerTest, ABadCacheIsFetchedAgainButABadDownloadWaitsAndIsBounded)
{
    Identity(2, 9, 12);
    // A damaged cached copy is removed and the good file downloaded.
    std::filesystem::create_directories("HW");
    WriteBytes(Cache(12), Qfw(R"({"version":12,"bad_digest":true})"));
    Serve(12, R"({"version":12})");
    client->state = HalvoriaBootloaderClient_State_Starting;
    Step();
    Step();
    ASSERT_EQ(HalvoriaBootloaderClient_State_DownloadFirmware, State());
    Step();
    ASSERT_TRUE(RunWhile(HalvoriaBootloaderClient_State_DownloadingFirmware));
    Step();
    EXPECT_EQ(HalvoriaBootloaderClient_State_Erase, State());

    // The server's own file is bad: no fetch again at once, the error wait
    // first, and after three such files no more fetches on its own.
    Serve(12, R"({"version":12,"bad_digest":true})");
    std::filesystem::remove(Cache(12));
    for (int round = 1; round <= HalvoriaBootloaderClient_MaxBadDownloads; round++) {
        SCOPED_TRACE(round);
        client->state = HalvoriaBootloaderClient_State_Idle;
        Receive("HeartBeat", HeartbeatBody(R"({"mode":2,"fw":9,"target":12})"));
        ASSERT_EQ(HalvoriaBootloaderClient_State_Starting, State());
        Step();
        Step();
        Step();
        ASSERT_EQ(HalvoriaBootloaderClient_State_DownloadingFirmware, State());
        ASSERT_TRUE(RunWhile(HalvoriaBootloaderClient_State_DownloadingFirmware));
        Step();
        EXPECT_EQ(HalvoriaBootloaderClient_State_ERROR, State());
        EXPECT_EQ(HalvoriaBootloaderClient_Error_DoesNotFit, client->error);
        EXPECT_FALSE(std::filesystem::exists(Cache(12)));
        Step();
        EXPECT_EQ(HalvoriaBootloaderClient_State_ERRORWAIT, State());
        Step(15000);
        Step();
    }
    EXPECT_EQ(HalvoriaBootloaderClient_State_Idle, State());
    Receive("HeartBeat", HeartbeatBody(R"({"mode":2,"fw":9,"target":12})"));
    EXPECT_EQ(HalvoriaBootloaderClient_State_Idle, State());
    // A start request tries again.
    EXPECT_EQ(0, HalvoriaBootloaderClient_StartUpdate(client, 12));
    EXPECT_EQ(HalvoriaBootloaderClient_State_Starting, State());
}

}  // namespace
