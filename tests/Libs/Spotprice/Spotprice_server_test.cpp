// ctest-labels: server
// The spot-price module against a price server (tests/peers/price_server.py,
// days made with Python's zoneinfo) over TLS from a test CA, reached by name
// through the unit's own DNS client and a local dnsmasq: the path of a
// polled day, its prices stored, a refused day leaving the rest as it was,
// and the module given up while its requests are outstanding.

#include "Libs/Spotprice/Spotprice.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/peers/http_Peers.h"
#include "tests/peers/https_ByName.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace {

// The same name goes to the DNS and certificate setup in SetUp and into the configured URL in
// StartServer; the two must agree for the module to reach the server.
constexpr const char kHost[] = "prices.vesk.test";
HttpsByName *s_Servers = nullptr;

// Each test first calls StartServer with a script of replies, which also creates the module, and
// then drives the worker with HttpTest_RunUntil until the requests have got where the test wants
// them.
class SpotpriceServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_Servers = new HttpsByName; }
    static void TearDownTestSuite()
    {
        s_Servers->Stop();
        delete s_Servers;
        s_Servers = nullptr;
    }
    void SetUp() override
    {
        std::error_code ec;
        std::filesystem::remove_all("TS", ec);
        VLog_Initialize();
        // The sink collects the log lines that the tests count, so lines left by an earlier test
        // are cleared here.
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, TimeSeriesRegistry_Initialize());
        if (!s_Servers->Start(kHost, Test_TempDir() + "/price-servers"))
            TEST_PEER_MISSING() << s_Servers->why;
        ASSERT_TRUE(s_Servers->Install());
        applied = g_VeskCore.timezoneApplied;
        g_VeskCore.timezoneApplied = 1;
        saved = g_VeskCore.config;
        uint64_t ms = 0;
        // Noon on the day after the autumn clock change: the first day polled is yesterday, with
        // its 25 hours, and the next one is today.
        ASSERT_EQ(0, Spotprice_ParseTime("2026-10-26T12:00:00+01:00", &ms));
        (void)SetSystemTimeMS(&ms);
    }
    void TearDown() override
    {
        // A test may already have disposed of the module itself, so this call can come when
        // g_Spotprice is null.
        Spotprice_DisposeGlobal(this);
        // The clients need the worker, the DNS client and the log to finish, so they are run to
        // their end before any of these is taken down. A timeout here does not fail the test.
        HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; }, nullptr, 3000);
        HttpTest_Stop(&server);
        json_decref(g_VeskCore.config);
        g_VeskCore.config = saved;
        g_VeskCore.timezoneApplied = applied;
        Vesk_DNSClient_Dispose();
        TimeSeriesRegistry_Dispose();
        StateMachineWorker_Dispose();
        VLog_Shutdown();
    }
    void StartServer(const std::string &script)
    {
        const std::string path = Test_TempDir() + "/price_script.json";
        ASSERT_TRUE(Test_WriteFile(path, script));
        std::string line;
        // With -u Python does not buffer its output; otherwise the PORT line could stay in the
        // pipe's buffer while WaitLine waits for it.
        ASSERT_TRUE(DnsTestProcess_Start(&server.process, VESK_PYTHON,
                                         {"-u", VESK_SOURCE_DIR "/tests/peers/price_server.py", path, "--tls",
                                          s_Servers->cert.cert, s_Servers->cert.key},
                                         Test_TempDir() + "/price_server.log"));
        ASSERT_TRUE(DnsTestProcess_WaitLine(&server.process, "PORT ", 10000, &line));
        // Skips the five characters of "PORT ", so "PORT 40123" gives 40123. The config can be
        // built only now, because the server announces its port after starting.
        server.port = (uint16_t)std::stoi(line.substr(5));
        g_VeskCore.config = json_loads(("{\"area\":3,\"spotprice\":{\"server\":\"https://" + std::string(kHost) + ":" +
                                        std::to_string(server.port) + "\"}}")
                                           .c_str(),
                                       0, nullptr);
        ASSERT_EQ(0, Spotprice_InitializeGlobal(this));
    }
    // A client pointer that is set stands for a request still under way, so the tests wait for all
    // the poll slots and the backfill's client to become null.
    bool Outstanding() const
    {
        for (SimpleHTTPClient *p : g_Spotprice->polls)
            if (p)
                return true;
        return g_Spotprice->backfillClient != nullptr;
    }
    float At(const char *time)
    {
        DateTimeMS dt{};
        EXPECT_EQ(0, Spotprice_ParseTime(time, &dt.epochMs));
        // -1 stands for "no price", which differs clearly from the prices near 300 that the tests
        // expect.
        float v = -1;
        return SpotpriceServer_GetValue(g_Spotprice, &dt, &v) == 0 ? v : -1;
    }
    HttpTestServer server;
    uint8_t applied = 0;
    json_t *saved = nullptr;
    ScopedTZ zone{"Europe/Stockholm"};
};

TEST_F(SpotpriceServerTest, APolledDayIsFetchedByNameAndStored)
{
    // The replies are used in order: the first poll gets the day's prices, the second gets the
    // 404.
    StartServer(R"([{"prices":true},{"status":404,"body":"no prices yet"}])");
    DateTimeMS day;
    uint64_t ms = 0;
    ASSERT_EQ(0, Spotprice_ParseTime("2026-10-25T12:00:00+01:00", &ms));
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&day, ms));
    ASSERT_EQ(0, SpotpriceServer_Poll(g_Spotprice, &day));
    ASSERT_TRUE(HttpTest_RunUntil([&] { return !Outstanding(); }, HttpsByName_RealTime(), 15000));
    const auto requests = HttpTest_Lines(&server, "REQUEST ", 50);
    ASSERT_EQ(1u, requests.size());
    // The path is made of the local date and the area: 25 October 2026 with area 3 gives
    // 2026/10-25_SE3.json.
    EXPECT_NE(std::string::npos, requests[0].find(R"("target": "/api/v1/prices/2026/10-25_SE3.json")"));
    // The prices rise by 0.1 öre a quarter from 300.0. The first 02:00 is quarter 8, giving 300.8,
    // and the second comes an hour later as quarter 12, giving 301.2.
    EXPECT_FLOAT_EQ(301.2f, At("2026-10-25T02:00:00+01:00")) << "the second 02:00";
    EXPECT_FLOAT_EQ(300.8f, At("2026-10-25T02:00:00+02:00")) << "the first 02:00";

    // The next day is refused: what was stored stays.
    ASSERT_EQ(0, DateTimeMS_AddDays(&day, 1));
    ASSERT_EQ(0, SpotpriceServer_Poll(g_Spotprice, &day));
    ASSERT_TRUE(HttpTest_RunUntil([&] { return !Outstanding(); }, HttpsByName_RealTime(), 15000));
    EXPECT_EQ(1, TestLog_CountTagLines("Spotprice_Callback: Error fetching spotprice! Errorcode: 404"));
    EXPECT_FLOAT_EQ(301.2f, At("2026-10-25T02:00:00+01:00"));
}

TEST_F(SpotpriceServerTest, TheModuleGivenUpWithItsRequestsOutstandingHearsNothingMore)
{
    // The server takes the requests but does not answer, so both are still open when the module
    // goes.
    StartServer(R"([{"hang":true}])");
    DateTimeMS day;
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&day, SystemTimeMS(nullptr)));
    ASSERT_EQ(0, SpotpriceServer_Poll(g_Spotprice, &day));
    ASSERT_EQ(0, Spotprice_RequestDay(g_Spotprice, &day, 1));
    // Waiting until both requests have reached the server makes sure that the module is disposed
    // of in the middle of the exchanges and not before they have begun.
    ASSERT_TRUE(HttpTest_RunUntil([&] { return HttpTest_Lines(&server, "REQUEST ", 0).size() >= 2; },
                                  HttpsByName_RealTime(), 10000));
    Spotprice_DisposeGlobal(this);
    EXPECT_EQ(nullptr, g_Spotprice);
    HttpTest_Stop(&server);  // the connections end: a late event would reach freed memory
    EXPECT_TRUE(HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; }, HttpsByName_RealTime(), 5000));
}

}  // namespace
