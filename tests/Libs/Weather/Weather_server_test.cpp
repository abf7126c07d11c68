// ctest-labels: server
// The forecast module against a forecast server (tests/peers/
// forecast_server.py) over TLS from a test CA, reached by name through the
// unit's own DNS client and a local dnsmasq: the query as the server decodes
// it (the zone percent-encoded on the way), the forecast stored, a failed or
// unusable reply flagged while the last forecast stays, and a module given
// up while its request is in flight.

#include "Libs/Weather/Weather.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/peers/http_Peers.h"
#include "tests/peers/https_ByName.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestPeer.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs the module end to end against a server process that answers from a JSON list of scripted
// replies. StartServer writes the script, starts the process, points the global configuration at
// it by name and creates the module; Poll then fetches once, and the results are read from
// g_Weather and from the request lines the server prints. StartServer must therefore come before
// Poll, Script and LastQuery. The name and certificate helpers in s_Servers are shared by the
// suite, while server, configuration and module belong to one test.
constexpr const char kHost[] = "forecast.vesk.test";
HttpsByName *s_Servers = nullptr;

class WeatherServerTest : public ::testing::Test {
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
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        if (!s_Servers->Start(kHost, Test_TempDir() + "/forecast-servers"))
            TEST_PEER_MISSING() << s_Servers->why;
        ASSERT_TRUE(s_Servers->Install());
        savedConfig = g_VeskCore.config;
        // Ten minutes into the current hour: 15:47 becomes 15:10. The forecast time wall - 100
        // then lies in the same hour, and 50 minutes remain before the hour changes under a
        // running test.
        wall = (SystemTimeMS(nullptr) / 1000 / 3600) * 3600 + 600;
        const uint64_t ms = wall * 1000;
        (void)SetSystemTimeMS(&ms);
    }
    void TearDown() override
    {
        // The module is given up first, then a client still running gets up to 3000 ms to end
        // before the server, the configuration and the worker it relies on go away.
        Weather_DisposeGlobal(this);
        HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; }, nullptr, 3000);
        HttpTest_Stop(&server);
        json_decref(g_VeskCore.config);
        g_VeskCore.config = savedConfig;
        Vesk_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        VLog_Shutdown();
    }
    void StartServer(const std::string &script, const std::string &region = "Etc/GMT+1")
    {
        scriptPath = Test_TempDir() + "/forecast_script.json";
        ASSERT_TRUE(Test_WriteFile(scriptPath, script));
        std::string line;
        ASSERT_TRUE(DnsTestProcess_Start(&server.process, VESK_PYTHON,
                                         {"-u", VESK_SOURCE_DIR "/tests/peers/forecast_server.py", scriptPath, "--tls",
                                          s_Servers->cert.cert, s_Servers->cert.key},
                                         Test_TempDir() + "/forecast_server.log"));
        // The port is known only from this line: "PORT 40123" gives 40123 after its first five
        // characters.
        ASSERT_TRUE(DnsTestProcess_WaitLine(&server.process, "PORT ", 10000, &line));
        server.port = (uint16_t)std::stoi(line.substr(5));
        // The URL carries the host name, not an address, so that each fetch has to resolve it and
        // match it to the certificate.
        const std::string config = R"({"location":{"lat":59.3293,"lon":18.0686},"timezone":{"region":")" + region +
                                   R"("},"weather":{"server":"https://)" + kHost + ":" + std::to_string(server.port) +
                                   "\"}}";
        g_VeskCore.config = json_loads(config.c_str(), 0, nullptr);
        ASSERT_EQ(0, Weather_InitializeGlobal(this));
    }
    // Overwrites the file the running server was started with; later polls get the new replies
    // without a restart.
    void Script(const std::string &script) { ASSERT_TRUE(Test_WriteFile(scriptPath, script)); }
    // One polling run and the worker until its reply came.
    void Poll()
    {
        // The task's work function is called directly, so no due time has to pass. It must leave
        // busy set, and busy clears once the reply has been handled, good or bad.
        ASSERT_EQ(0, Weather_Work(g_Weather->task, 0));
        ASSERT_TRUE(g_Weather->busy);
        ASSERT_TRUE(HttpTest_RunUntil([] { return !g_Weather->busy; }, HttpsByName_RealTime(), 15000));
    }
    // Returns the decoded query of the newest request, or null if none was printed. The result is
    // borrowed from last and dies at the next call.
    json_t *LastQuery()
    {
        const auto lines = HttpTest_Lines(&server, "REQUEST ", 50);
        json_decref(last);
        last = lines.empty() ? nullptr : json_loads(lines.back().c_str() + 8, 0, nullptr);
        return json_object_get(last, "query");
    }
    // The offset of -3600 fits the default region: signs in Etc names are reversed, so Etc/GMT+1
    // is one hour behind UTC.
    std::string Forecast(uint64_t time, int hours = 168)
    {
        return R"({"forecast":{"time":)" + std::to_string(time) + R"(,"interval":900,"hours":)" +
               std::to_string(hours) + R"(,"offset":-3600}})";
    }
    ~WeatherServerTest() override { json_decref(last); }

    HttpTestServer server;
    std::string scriptPath;
    json_t *savedConfig = nullptr;
    json_t *last = nullptr;
    uint64_t wall = 0;
};

TEST_F(WeatherServerTest, TheForecastIsFetchedByNameWithTheZoneEncoded)
{
    StartServer("[" + Forecast(wall - 100) + "]");
    Poll();
    json_t *q = LastQuery();
    ASSERT_NE(nullptr, q);
    // A bare plus in a query decodes to a space, which would arrive as "Etc/GMT 1".
    EXPECT_STREQ("Etc/GMT+1", json_string_value(json_object_get(q, "timezone"))) << "the plus sign survives";
    EXPECT_STREQ("59.3293", json_string_value(json_object_get(q, "latitude")));
    EXPECT_STREQ("18.0686", json_string_value(json_object_get(q, "longitude")));
    EXPECT_STREQ("3", json_string_value(json_object_get(q, "forecast_days")));
    EXPECT_STREQ("unixtime", json_string_value(json_object_get(q, "timeformat")));
    EXPECT_NE(std::string::npos,
              std::string(json_string_value(json_object_get(q, "hourly"))).find("precipitation_probability"));
    EXPECT_EQ(0, g_Weather->error);
    EXPECT_EQ(75, g_Weather->count);
    EXPECT_EQ(-3600, g_Weather->utcOffset);
    float v = 0;
    EXPECT_EQ(0, Weather_GetValueAt(0, Weather_Hour, 0, &v));
    EXPECT_FLOAT_EQ(-1, v);
    // Variable 9 at hour 3 is 9 * 100 + 3 = 903; the time asked for is ten minutes into that slot.
    EXPECT_EQ(0, Weather_GetValueAt(9, Weather_Hour, wall + 3 * 3600, &v));
    EXPECT_FLOAT_EQ(903, v);
    EXPECT_EQ(1, Weather_IsFresh());
}

TEST_F(WeatherServerTest, FailedRepliesAreFlaggedAndTheLastForecastStays)
{
    StartServer("[" + Forecast(wall - 100) + "]", "Europe/Stock holm");
    Poll();
    EXPECT_STREQ("auto", json_string_value(json_object_get(LastQuery(), "timezone")))
        << "a region that is no zone name";
    struct Row {
        const char *name;
        std::string reply;
        const char *log;  // or none
    };
    const Row rows[] = {
        {"a 500", R"({"status":500,"body":"<html>down</html>"})", "Weather_Callback: Fetch failed: "},
        {"no JSON", R"({"body":"<html>"})", nullptr},
        {"no hourly times", R"({"body":"{\"current\":{\"time\":5},\"hourly\":{\"time\":[]}}"})",
         "Weather_Parse: Response is missing 'hourly/time'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that the count of 1 below belongs to this reply alone.
        g_TestLog_TagLines.clear();
        Script(std::string("[") + row.reply + "]");
        Poll();
        EXPECT_EQ(1, Weather_HasError());
        if (row.log) {
            EXPECT_EQ(1, TestLog_CountTagLines(row.log));
        }
        EXPECT_EQ(wall - 100, Weather_GetTime()) << "the forecast before it stays";
    }
    // The newer good reply has to clear the flag that the failed ones left set.
    Script("[" + Forecast(wall) + "]");
    Poll();
    EXPECT_EQ(0, Weather_HasError());
}

TEST_F(WeatherServerTest, AModuleGivenUpDuringItsRequestHearsNothingMore)
{
    StartServer(R"([{"hang":true}])");
    ASSERT_EQ(0, Weather_Work(g_Weather->task, 0));
    // Waits until the server has printed the request, so that the module is given up with the
    // request truly sent and, as the server hangs, unanswered.
    ASSERT_TRUE(HttpTest_RunUntil([&] { return HttpTest_Lines(&server, "REQUEST ", 0).size() > 0; },
                                  HttpsByName_RealTime(), 10000));
    ASSERT_TRUE(g_Weather->busy);
    Weather_DisposeGlobal(this);
    EXPECT_EQ(nullptr, g_Weather);
    HttpTest_Stop(&server);  // the connection ends: a late event would reach freed memory
    EXPECT_TRUE(HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; }, HttpsByName_RealTime(), 5000));
}

}  // namespace
