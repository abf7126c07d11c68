// ctest-labels: server
// The booking engine against a booking system: tests/peers/booking_server.py
// over TLS from a test CA, reached by name through the unit's own DNS client
// and a local dnsmasq, checking every request's token with Python's hmac.
// A connected calendar is polled (names, then bookings, then bookings alone
// until the names are a day old), its booking files replaced in one commit;
// the calendars take turns with one request in flight; failures of every
// kind leave the calendar as it was and are retried after a minute, then
// after the poll interval; a sync asked during a request runs after it.

#include "Libs/BNS/BNSService.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Vesk_DNSClient.h"
#include "tests/Libs/BNS/BNSFixture.h"
#include "tests/peers/http_Peers.h"
#include "tests/peers/https_ByName.h"
#include "tests/support/TestPeer.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace bnstest;

constexpr const char kHost[] = "bas.vesk.test";
constexpr const char kB1[] = "b0000000-0000-4000-8000-000000000001";
constexpr const char kB2[] = "B0000000-0000-4000-8000-000000000002";  // the file name is in lower case
constexpr const char kB3[] = "b0000000-0000-4000-8000-000000000003";
constexpr const char kB4[] = "b0000000-0000-4000-8000-000000000004";

HttpsByName *s_Servers = nullptr;

std::string Seconds(uint64_t ms)
{
    return std::to_string(ms / 1000);
}

std::string BookingJson(const char *id, const char *resource, uint64_t start, uint64_t end, const std::string &more = "")
{
    return R"({"id":")" + std::string(id) + R"(","resource":")" + resource + R"(","start":)" + Seconds(start) +
           R"(,"end":)" + Seconds(end) + more + "}";
}

// The booking system the tests talk to: one customer with two rooms, two
// bookings in the window, one beyond it and one of another resource.
std::string System(const std::string &extraBookings = "")
{
    return R"({"customers":[{"id":")" + std::string(kCustomer) +
           R"(","name":"Hall","resources":[{"id":")" + kRoom1 + R"(","name":"Room 1"},{"id":")" + kRoom2 +
           R"(","name":"Room 2"}]}],"bookings":[)" +
           BookingJson(kB1, kRoom1, kWall + 3600000, kWall + 7200000, R"(,"title":"Choir","heat":2)") + "," +
           BookingJson(kB2, kRoom2, kWall + 10800000, kWall + 14400000) + "," +
           BookingJson(kB3, kRoom1, kWall + 10 * kDay, kWall + 10 * kDay + 3600000) + "," +
           BookingJson(kB4, "0e000000-0000-4000-8000-0000000000ff", kWall, kWall + 3600000) + extraBookings + "]}";
}

class BNSSyncTest : public BNSFixture {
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
        BNSFixture::SetUp();
        if (!s_Servers->Start(kHost, Test_TempDir() + "/bas-servers"))
            TEST_PEER_MISSING() << s_Servers->why;
        ASSERT_TRUE(s_Servers->Install());
    }
    void TearDown() override
    {
        BNSService_DropRequest();
        HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; }, nullptr, 3000);
        HttpTest_Stop(&server);
        for (json_t *r : requests)
            json_decref(r);
        requests.clear();
        Vesk_DNSClient_Dispose();
        BNSFixture::TearDown();
    }

    void StartServer(const std::string &script, const std::string &key = kClientKey)
    {
        scriptPath = Test_TempDir() + "/bas_script.json";
        keysPath = Test_TempDir() + "/bas_keys.json";
        ASSERT_TRUE(Test_WriteFile(scriptPath, script));
        ASSERT_TRUE(Test_WriteFile(keysPath, std::string("{\"") + kClientID + "\":\"" + key + "\"}"));
        std::string line;
        ASSERT_TRUE(DnsTestProcess_Start(&server.process, VESK_PYTHON,
                                         {"-u", VESK_SOURCE_DIR "/tests/peers/booking_server.py", scriptPath, "--tls",
                                          s_Servers->cert.cert, s_Servers->cert.key, "--keys", keysPath},
                                         Test_TempDir() + "/bas_server.log"));
        ASSERT_TRUE(DnsTestProcess_WaitLine(&server.process, "PORT ", 10000, &line));
        server.port = (uint16_t)std::stoi(line.substr(5));
        Configure(R"({"providers":[)" + Provider("rooms", Url()) + "]}");
    }
    std::string Url() const { return "https://" + std::string(kHost) + ":" + std::to_string(server.port) + "/api"; }
    void Script(const std::string &script) { ASSERT_TRUE(Test_WriteFile(scriptPath, script)); }

    // The requests the server saw so far, each with the envelope it carried
    // under "envelope".
    const std::vector<json_t *> &Requests(int waitMs = 50)
    {
        for (json_t *r : requests)
            json_decref(r);
        requests.clear();
        for (const std::string &l : HttpTest_Lines(&server, "REQUEST ", waitMs)) {
            json_t *r = json_loads(l.c_str() + 8, 0, nullptr);
            json_object_set_new(r, "envelope",
                                json_loads(json_string_value(json_object_get(r, "body")), 0, nullptr));
            requests.push_back(r);
        }
        return requests;
    }
    std::string Method(size_t i) { return json_string_value(json_object_get(Env(i), "method")); }
    json_t *Env(size_t i) { return json_object_get(Requests()[i], "envelope"); }

    // A tick, and the worker until its request (and a follow-up) ended.
    void SyncAt(uint64_t wall)
    {
        Tick(wall);
        Run();
        if (g_BNSService->pending) {
            Tick(wall + 1000);
            Run();
        }
    }
    void Run()
    {
        ASSERT_TRUE(HttpTest_RunUntil([] { return !g_BNSService->request.kind; }, HttpsByName_RealTime(), 15000));
    }
    bool Scratch(const DeviceCalendar *c)
    {
        for (const auto &e : fs::directory_iterator(c->dir))
            if (e.path().filename().string().rfind(".t", 0) == 0 || e.path().filename() == ".journal")
                return true;
        return false;
    }

    HttpTestServer server;
    std::string scriptPath, keysPath;
    std::vector<json_t *> requests;
};

TEST_F(BNSSyncTest, AConnectedCalendarIsPolledAndItsBookingsReplacedInOneCommit)
{
    StartServer(R"([{"bas":)" + System() + "}]");
    DeviceCalendar *c = Connect(kCal[0], kCustomer, {kRoom1, kRoom2});
    const uint64_t revision = c->revision;
    SyncAt(kWall);

    ASSERT_EQ(2u, Requests().size()) << c->lastError;
    EXPECT_EQ("GetCustomerData", Method(0));
    EXPECT_EQ("GetResourceData", Method(1));
    for (size_t i = 0; i < 2; i++) {
        json_t *r = Requests()[i];
        EXPECT_STREQ("ok", json_string_value(json_object_get(r, "token"))) << "the server's hmac agrees";
        EXPECT_STREQ("POST", json_string_value(json_object_get(r, "method")));
        EXPECT_STREQ("/api", json_string_value(json_object_get(r, "target")));
        EXPECT_STREQ("application/json",
                     json_string_value(json_object_get(json_object_get(r, "headers"), "content-type")));
        EXPECT_EQ(std::string::npos, std::string(json_string_value(json_object_get(r, "body"))).find(' '))
            << "compact JSON";
    }
    EXPECT_EQ(std::string(R"({"customers":[")") + kCustomer + "\"]}", Test_Compact(json_object_get(Env(0), "payload")));
    EXPECT_EQ(std::string(R"({"dateFormat":"epoch","end":)") + Seconds(kWall + 7 * kDay) + R"(,"resources":[")" +
                  kRoom1 + R"(",")" + kRoom2 + R"("],"start":)" + Seconds(kWall - 37800000) + "}",
              Test_Compact(json_object_get(Env(1), "payload")))
        << "the window starts at midnight (fetchFrom \"day\") and ends daysAhead later";
    EXPECT_EQ(Test_Compact(json_object_get(json_object_get(Env(0), "client"), "time")),
              Test_Compact(json_object_get(json_object_get(Env(1), "client"), "time")))
        << "the follow-up keeps the first request's time";

    EXPECT_EQ("bas-b0000000-0000-4000-8000-000000000001.ics bas-b0000000-0000-4000-8000-000000000002.ics", Files(c));
    EXPECT_EQ(revision + 1, c->revision) << "one commit";
    EXPECT_EQ(200, c->lastStatus);
    EXPECT_EQ(nullptr, c->lastError);
    EXPECT_EQ(kWall, c->synced);
    // Online for the engine's online time-out after the sync, then not.
    EXPECT_EQ(900000u, c->onlineTimeout);
    EXPECT_EQ(1, DeviceCalendar_IsOnline(c, kWall + 899999, 1));
    EXPECT_EQ(0, DeviceCalendar_IsOnline(c, kWall + 900000, 1));
    EXPECT_STREQ("Hall \xE2\x80\x93 Room 1, Room 2", c->name);
    std::string reply;
    ASSERT_EQ(0, Ask("list", "", &reply));
    EXPECT_NE(std::string::npos, reply.find(R"("customerName":"Hall")"));
    EXPECT_NE(std::string::npos, reply.find(R"("name":"Room 2"})"));
    EXPECT_NE(std::string::npos, reply.find(R"("online":)")) << reply;

    // Not due again before the poll interval.
    Tick(kWall + 2000);
    EXPECT_FALSE(BNSService_IsBusy());
    // The next poll asks for the bookings alone; nothing changed, nothing is written.
    SyncAt(kWall + 300000);
    ASSERT_EQ(3u, Requests().size());
    EXPECT_EQ("GetResourceData", Method(2));
    EXPECT_EQ(revision + 1, c->revision);
    EXPECT_EQ(kWall + 300000, c->synced);
    // A day after the names: they come first again.
    SyncAt(kWall + kDay + 1000);
    ASSERT_EQ(5u, Requests().size());
    EXPECT_EQ("GetCustomerData", Method(3));
    EXPECT_EQ("GetResourceData", Method(4));
    EXPECT_EQ(revision + 2, c->revision) << "the window moved on: the first bookings are over";
    EXPECT_EQ("", Files(c));
}

TEST_F(BNSSyncTest, FailuresLeaveTheCalendarAsItWasAndAreRetried)
{
    StartServer(R"([{"bas":)" + System() + "}]");
    // A reply cut short ends when the client has waited its time-out (the
    // peer's close reads as "nothing yet"): a few seconds, long enough for a
    // handshake on a loaded machine.
    Configure(R"({"requestTimeout":5000,"providers":[)" + Provider("rooms", Url()) + "]}");
    DeviceCalendar *c = Connect(kCal[0], kCustomer, {kRoom1, kRoom2});
    SyncAt(kWall);
    ASSERT_EQ(200, c->lastStatus);
    const std::string files = Files(c);
    const uint64_t revision = c->revision;
    const std::string big(5u << 20, ' ');
    struct Row {
        const char *name;
        std::string reply;
        int32_t status;
        std::string text;
        bool wrongKey;
    };
    const std::vector<Row> rows = {
        {"a 500 with an envelope", R"({"status":500,"body":"{\"status\":{\"code\":500,\"msg\":\"x\"}}"})", 500,
         "status 500: x", false},
        {"a 500 with a page", R"({"status":500,"body":"<html>down</html>"})", -1,
         "GetResourceData: transport error: Internal Server Error (HTTP 500)", false},
        {"a reply cut short", R"({"bas":)" + System() + R"(,"cut":120})", -1, "GetResourceData: transport error: ",
         false},
        {"no JSON", R"({"body":"<html>"})", -2, "GetResourceData: invalid response (-2)", false},
        {"a list that is no array", R"({"body":"{\"status\":{\"code\":200},\"payload\":{\"list\":5}}"})", -3,
         "GetResourceData: invalid booking list (-2)", false},
        {"a booking-system status", R"({"bas":)" + System() + R"(,"code":503,"msg":"maintenance"})", 503,
         "status 503: maintenance", false},
        {"a token of another key", R"({"bas":)" + System() + "}", 401, "status 401: bad token", true},
        {"5 MiB", R"({"body":")" + big + R"("})", -5, "GetResourceData: response above 4194304 bytes", false},
    };
    uint64_t wall = kWall + 300000;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Script("[" + row.reply + "]");
        ASSERT_TRUE(Test_WriteFile(keysPath, std::string("{\"") + kClientID + "\":\"" +
                                                 (row.wrongKey ? "00000000-0000-4000-8000-000000000000" : kClientKey) +
                                                 "\"}"));
        BookingLink *link = LinkOf(c);
        link->failCount = 0;
        link->retryAt = 0;
        SyncAt(wall);
        EXPECT_EQ(row.status, c->lastStatus);
        ASSERT_NE(nullptr, c->lastError);
        EXPECT_EQ(0u, std::string(c->lastError).rfind(row.text, 0)) << c->lastError;
        EXPECT_EQ(files, Files(c)) << "nothing half-replaced";
        EXPECT_EQ(revision, c->revision);
        EXPECT_FALSE(Scratch(c));
        EXPECT_EQ(1u, link->failCount);
        EXPECT_EQ(wall + 60000, link->retryAt) << "the first failure is retried after a minute";
        wall += 1000000;
    }
    // A second failure in a row waits the poll interval; a success resets.
    SyncAt(wall - 1000000 + 60000);
    EXPECT_EQ(2u, LinkOf(c)->failCount);
    EXPECT_EQ(wall - 1000000 + 60000 + 300000, LinkOf(c)->retryAt);
    Script(R"([{"bas":)" + System() + R"(,"code":299,"delay":0.3}])");
    SyncAt(wall);
    EXPECT_EQ(299, c->lastStatus) << "a slow reply in time, deprecated but successful: " << c->lastError;
    EXPECT_EQ(0u, LinkOf(c)->failCount);
    EXPECT_EQ(wall + 300000, LinkOf(c)->retryAt);
    EXPECT_EQ(1, TestLog_CountTagLines("GetResourceData: status 299 (deprecated) from the BAS"));
}

TEST_F(BNSSyncTest, ARequestPastItsDeadlineIsAbortedAndReportedOnce)
{
    // The default request time-out (20 s): the client's own time-out, on the
    // platform clock that follows real time, stays out of the way of a slow
    // handshake; the engine's deadline runs on the monotonic time it is given.
    StartServer(R"([{"hang":true}])");
    DeviceCalendar *c = Connect(kCal[0], kCustomer, {kRoom1});
    Tick(kWall);
    ASSERT_TRUE(HttpTest_RunUntil([&] { return HttpTest_Lines(&server, "REQUEST ", 0).size() > 0; },
                                  HttpsByName_RealTime(), 15000));
    const uint64_t started = g_BNSService->request.startMono;
    mono = started + 20000;  // the tick makes it requestTimeout + 1000 ms: still waiting
    Tick(kWall + 1000);
    EXPECT_TRUE(BNSService_IsBusy());
    mono = started + 21000;
    Tick(kWall + 2000);
    EXPECT_FALSE(BNSService_IsBusy());
    EXPECT_EQ(-1, c->lastStatus);
    EXPECT_STREQ("GetCustomerData: transport error: request deadline (HTTP 0)", c->lastError);
    EXPECT_EQ(kWall + 60000, LinkOf(c)->retryAt);
}

TEST_F(BNSSyncTest, CalendarsTakeTurnsWithOneRequestInFlight)
{
    const char *const customers[3] = {kCustomer, "0c000000-0000-4000-8000-000000000002",
                                      "0c000000-0000-4000-8000-000000000003"};
    std::string system = R"({"customers":[)";
    for (int i = 0; i < 3; i++)
        system += std::string(i ? "," : "") + R"({"id":")" + customers[i] + R"(","name":"C)" + std::to_string(i) +
                  R"(","resources":[]})";
    StartServer(R"([{"bas":)" + system + R"(],"bookings":[]}}])");
    DeviceCalendar *cals[3];
    for (int i = 0; i < 3; i++)
        cals[i] = Connect(kCal[i], customers[i], {kRoom1});
    // Every link is due: one request at a time, in turn.
    Tick(kWall);
    EXPECT_TRUE(BNSService_IsBusy());
    for (int i = 0; i < 3; i++)
        Tick(kWall);
    Run();
    EXPECT_EQ(1u, Requests().size()) << "ticks while a request runs start none";
    Tick(kWall + 1000);  // the follow-up
    Run();
    for (int i = 1; i < 3; i++)
        SyncAt(kWall + 2000 * i);
    ASSERT_EQ(6u, Requests().size());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(std::string("[\"") + customers[i] + "\"]",
                  Test_Compact(json_object_get(json_object_get(Env(2 * i), "payload"), "customers")));
        EXPECT_STREQ(("C" + std::to_string(i)).c_str(), cals[i]->name);
    }
    // The next round: X, then Y closes, then Z comes next.
    SyncAt(kWall + 400000);
    ASSERT_EQ(0, DeviceCalendarService_Close(cals[1]));
    SyncAt(kWall + 401000);
    ASSERT_EQ(8u, Requests().size());
    EXPECT_EQ(2u, g_BNSService->linkCount);
    EXPECT_EQ(kWall + 401000 + 300000, LinkOf(cals[2])->retryAt) << "Z went after X";
    EXPECT_EQ(kWall + 400000 + 300000, LinkOf(cals[0])->retryAt);
}

TEST_F(BNSSyncTest, ASyncAskedDuringTheNamesRunsAgainAfterTheFollowUp)
{
    StartServer(R"([{"bas":)" + System() + R"(,"delay":0.2}])");
    DeviceCalendar *c = Connect(kCal[0], kCustomer, {kRoom1, kRoom2});
    Tick(kWall);
    ASSERT_EQ(BNSRequest_Customer, g_BNSService->request.kind);
    std::string reply;
    ASSERT_EQ(0, Ask("sync", "{}", &reply));
    EXPECT_EQ(R"({"queued":0,"inFlight":1,"configured":true,"clockSet":true})", reply);
    Run();
    EXPECT_EQ(LinkOf(c), g_BNSService->pending);
    Tick(kWall + 1000);
    ASSERT_EQ(BNSRequest_Resources, g_BNSService->request.kind);
    Run();
    EXPECT_EQ(200, c->lastStatus);
    EXPECT_EQ(0u, LinkOf(c)->retryAt) << "due again at once";
    SyncAt(kWall + 2000);
    EXPECT_EQ(3u, Requests().size());
    EXPECT_EQ(kWall + 2000 + 300000, LinkOf(c)->retryAt);
}

TEST_F(BNSSyncTest, AConnectionChangedDuringARequestDiscardsItsResult)
{
    StartServer(R"([{"bas":)" + System() + R"(,"delay":0.3}])");
    DeviceCalendar *c = Connect(kCal[0], kCustomer, {kRoom1, kRoom2});
    BNSService_Reconcile();
    LinkOf(c)->namesAt = kWall;  // straight to the bookings
    Tick(kWall);
    ASSERT_EQ(BNSRequest_Resources, g_BNSService->request.kind);
    BasConnection b{};
    ASSERT_EQ(0, DeviceCalendar_GetBas(c, &b));
    b.resourceCount = 1;
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, &b));
    const uint64_t revision = c->revision;
    Run();
    EXPECT_EQ("", Files(c)) << "the reply for the old resources is thrown away";
    EXPECT_EQ(revision, c->revision);
    EXPECT_EQ(0, c->lastStatus);
    SyncAt(kWall + 1000);
    EXPECT_EQ("bas-b0000000-0000-4000-8000-000000000001.ics", Files(c)) << "the new connection's bookings";
}

}  // namespace
