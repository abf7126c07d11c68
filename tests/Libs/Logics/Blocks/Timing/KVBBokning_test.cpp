// The booking-server block: the kept booking shown from coming to running to
// over on the test clocks, the heat-code table, the reply table, and the
// exchange with a scripted booking server on loopback
// (tests/peers/booking_server.py): the request's body, URL and headers, reply
// forms, a reply slower than the time-out, one request in flight at most and
// a block released while its request runs.

#include "Libs/Logics/Blocks/Timing/KVBBokning.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <string>
#include <vector>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "tests/peers/http_Peers.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;

// Drives one block, id 1 of type 608, on clocks the tests move by hand, then compares its outputs
// and kept fields with worked-out values. Replies reach it in two ways: Take hands JSON text
// straight to the reply parser, while StartServer and TickUntilAnswered send a real request
// through the HTTP client to a Python process that answers from a script. Either way the outputs
// follow at the next Tick. A block must be loaded before K() or Take is used, and the server must
// be started before ServerConstants, which reads its port.
class KVBBokningTest : public LogicTest {
protected:
    void SetUp() override
    {
        LogicTest::SetUp();
        // Comes after the base set-up, so the flag is 1 when the test body runs, whatever the base
        // leaves in it.
        g_SystemTimeMS_IsSet = 1;
    }
    void TearDown() override
    {
        // Let a request still running end before the harness goes.
        HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; }, nullptr, 3000);
        // The server goes only after the wait above, so a request still running has up to 3 s to
        // end against a live peer.
        HttpTest_Stop(&server_);
        for (json_t *r : requests_)
            json_decref(r);
        requests_.clear();
        LogicTest::TearDown();
    }
    // The constants are pasted between the braces, so an empty string gives an empty object.
    // ASSERT_EQ leaves only this helper: after a failed load the calling test still goes on. Tests
    // that load in a loop remove and dispose the former application first.
    void LoadBlock(const std::string &constants)
    {
        ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 608, "\"constant\": {" + constants + "}"))));
    }
    // Looks the instance up on each call instead of keeping a pointer, because the looping tests
    // release the block and load another.
    Logics_KVBBokning *K() { return h.Instance<Logics_KVBBokning>(1); }
    uint32_t Wall() { return SystemTime(); }
    // One tick: both clocks a second on, one pass with the next tick number.
    void Tick(uint64_t ms = 1000)
    {
        // The clock moves first, so the pass sees the new time. A larger ms still makes one pass
        // with one tick number: Tick(3600 * 1000) jumps an hour with no ticks in between.
        PlatformClock_Advance(ms);
        h.Step((double)SystemMonotonicMS(nullptr) / 1000.0, ++tick_);
    }
    // Goes past the HTTP client and changes the kept booking at once. The result is 0 for a
    // booking taken, 1 for no booking and negative for a reply that is refused.
    int Take(const std::string &reply) { return Logics_KVBBokning_TakeReply(K(), reply.data(), reply.size()); }
    std::string Booking(uint32_t start, uint32_t end, const std::string &more = "")
    {
        // The extra fields go in just before the closing brace, so they must begin with their own
        // comma, as in ", \"heat\": 24".
        return "{\"success\": 0, \"start\": " + std::to_string(start) + ", \"end\": " + std::to_string(end) + more +
               "}";
    }

    // ---- the scripted server ----
    void StartServer(const std::string &script)
    {
        script_ = Test_TempDir() + "/booking_script.json";
        ASSERT_TRUE(Test_WriteFile(script_, script));
        std::string line;
        // The -u switch keeps Python's output unbuffered, so the PORT line arrives as soon as it
        // is printed rather than when a buffer fills.
        ASSERT_TRUE(DnsTestProcess_Start(&server_.process, VESK_PYTHON,
                                         {"-u", VESK_SOURCE_DIR "/tests/peers/booking_server.py", script_},
                                         Test_TempDir() + "/booking_server.log"));
        ASSERT_TRUE(DnsTestProcess_WaitLine(&server_.process, "PORT ", 10000, &line));
        // Skips the five characters of "PORT ", so "PORT 40123" gives 40123. The port is known
        // only from here on.
        server_.port = (uint16_t)std::stoi(line.substr(5));
    }
    std::string ServerConstants(const std::string &url = "api/next", const std::string &uuid = "sched-1")
    {
        // URL and UUID are pasted into JSON as they are, so a quote inside them must already be
        // escaped by the caller.
        return "\"Address\": \"127.0.0.1\", \"Port\": " + std::to_string(server_.port) + ", \"URL\": \"" + url +
               "\", \"UUID\": \"" + uuid + "\"";
    }
    // The requests the server saw so far, parsed.
    std::vector<json_t *> Requests(int waitMs = 50)
    {
        // Each call drops the former objects and parses every request line again, so the result
        // counts from the server's start. The returned pointers are borrowed and die at the next
        // call; a test must not keep them across it.
        for (json_t *r : requests_)
            json_decref(r);
        requests_.clear();
        for (const std::string &l : HttpTest_Lines(&server_, "REQUEST ", waitMs))
            requests_.push_back(json_loads(l.c_str() + 8, 0, nullptr));
        return requests_;
    }
    // Ticks (and worker passes) until the request is answered.
    bool TickUntilAnswered(int budgetMs = 10000)
    {
        // This one tick is expected to start the request. If it starts none, the condition below
        // can hold at once and the result is still true, so callers also check the requests or the
        // outputs.
        Tick();
        return HttpTest_RunUntil([&] { return !K()->inFlight && HttpTest_RunningClient() == nullptr; }, nullptr,
                                 budgetMs);
    }
    int32_t tick_ = 0;
    HttpTestServer server_;
    std::string script_;
    // Holds the references json_loads returns; they are released by the next Requests call or by
    // TearDown.
    std::vector<json_t *> requests_;
};

// ---- the shown state ---------------------------------------------------------------------------

TEST_F(KVBBokningTest, StartsWithoutBookingAndWorksOncePerTick)
{
    LoadBlock("");
    EXPECT_EQ(h.Block(1)->rateDivisor, 1);
    // Loading alone leaves the outputs at zero and empty. The values for "no booking", 4294967295
    // (the largest uint32_t) and the title, are written by the first tick.
    EXPECT_EQ(*h.Bool(1, "HasBooking"), 0);
    EXPECT_EQ(*h.Dec(1, "TimeToStart"), 0);
    EXPECT_EQ(h.Text(1, "NextTitle"), "");
    Tick();
    EXPECT_EQ(*h.Dec(1, "TimeToStart"), 4294967295.0);
    EXPECT_EQ(*h.Dec(1, "TimeToEnd"), 4294967295.0);
    EXPECT_EQ(h.Text(1, "NextTitle"), "Ingen bokning");
    EXPECT_EQ(h.Text(1, "InfoText"), "");
}

TEST_F(KVBBokningTest, AKeptBookingWalksFromComingToRunningToOver)
{
    LoadBlock("");
    double &high = h.FeedDec(1, "SetpHigh");
    double &low = h.FeedDec(1, "SetpLow");
    high = 21;
    low = 16;
    const uint32_t now = Wall();
    // The reply is taken at now but shown one tick later, so now + 3601 reads as 3600 and now +
    // 7201 as 7200. Heat -1 selects "SetpLow", 16.
    ASSERT_EQ(0, Take(Booking(now + 3601, now + 7201, ", \"title\": \"\", \"heat\": -1")));
    Tick();  // a second later: an hour ahead
    EXPECT_EQ(*h.Bool(1, "HasBooking"), 1);
    EXPECT_EQ(*h.Bool(1, "Active"), 0);
    EXPECT_EQ(h.Text(1, "NextTitle"), "Extern bokning");
    EXPECT_EQ(*h.Dec(1, "TimeToStart"), 3600);
    EXPECT_EQ(*h.Dec(1, "TimeToEnd"), 7200);
    EXPECT_EQ(h.Text(1, "InfoText"), "Bokad om: 1h 0m 0s");
    EXPECT_EQ(*h.Dec(1, "NextSetpoint"), 16);

    Tick(3600 * 1000);  // the start is this second: still coming
    EXPECT_EQ(*h.Bool(1, "Active"), 0);
    EXPECT_EQ(*h.Dec(1, "TimeToStart"), 0);
    EXPECT_EQ(h.Text(1, "InfoText"), "Bokad om: 0s");

    low = 10;  // while running the setpoint stays the one chosen before
    // The clock is now at now + 3602: one second past the start makes the booking active, and 7201
    // - 3602 leaves 3599 s, shown as 59m 59s.
    Tick();
    EXPECT_EQ(*h.Bool(1, "HasBooking"), 1);
    EXPECT_EQ(*h.Bool(1, "Active"), 1);
    EXPECT_EQ(*h.Dec(1, "TimeToStart"), 0);
    EXPECT_EQ(*h.Dec(1, "TimeToEnd"), 3599);
    EXPECT_EQ(h.Text(1, "InfoText"), "Avslutas om 59m 59s");
    EXPECT_EQ(*h.Dec(1, "NextSetpoint"), 16);

    Tick(3599 * 1000);  // the end is this second: still running
    EXPECT_EQ(*h.Bool(1, "Active"), 1);
    EXPECT_EQ(*h.Dec(1, "TimeToEnd"), 0);

    Tick();  // over
    EXPECT_EQ(*h.Bool(1, "HasBooking"), 0);
    EXPECT_EQ(*h.Bool(1, "Active"), 0);
    EXPECT_EQ(*h.Dec(1, "TimeToStart"), 4294967295.0);
    EXPECT_EQ(h.Text(1, "NextTitle"), "Ingen bokning");
    EXPECT_EQ(h.Text(1, "InfoText"), "");
    // A booking that runs out by the clock puts the setpoint back to "SetpHigh" and empties the
    // text; a withdrawn one, in the next test, leaves both.
    EXPECT_EQ(*h.Dec(1, "NextSetpoint"), 21);
}

TEST_F(KVBBokningTest, DurationsWithDaysAndAWithdrawnBooking)
{
    LoadBlock("");
    h.FeedDec(1, "SetpHigh") = 20;
    const uint32_t now = Wall();
    // The last + 1 is used up by the tick before the check, leaving 86400 + 7200 + 180 + 4 s,
    // which is 1d 2h 3m 4s.
    ASSERT_EQ(0, Take(Booking(now + 86400 + 7200 + 180 + 4 + 1, now + 200000, ", \"title\": \"Bastu\", \"heat\": 24")));
    Tick();
    EXPECT_EQ(h.Text(1, "InfoText"), "Bokad om: 1d 2h 3m 4s");
    EXPECT_EQ(h.Text(1, "NextTitle"), "Bastu");
    EXPECT_EQ(*h.Dec(1, "NextSetpoint"), 24);
    // Withdrawn: only the booking goes; the setpoint and the text stay.
    EXPECT_EQ(1, Take("{\"success\": 1}"));
    Tick();
    EXPECT_EQ(*h.Bool(1, "HasBooking"), 0);
    EXPECT_EQ(h.Text(1, "NextTitle"), "Ingen bokning");
    EXPECT_EQ(*h.Dec(1, "NextSetpoint"), 24);
    EXPECT_EQ(h.Text(1, "InfoText"), "Bokad om: 1d 2h 3m 4s");
}

TEST_F(KVBBokningTest, HeatCodeSelectsTheSetpoint)
{
    constexpr int kUnwired = -1000;
    // A positive heat is the setpoint itself, held down to "SetpMax" if that is wired: 23 gives 21
    // with a maximum of 21, but 23 without one. Zero and codes without a wired input of their own
    // fall back to "SetpHigh". Codes -4 to -8 pick "Setpoint1" to "Setpoint5". With "SetpHigh"
    // unwired the output keeps its 0, even for heat 23.
    struct Row {
        int heat;
        double high;  // kUnwired: "SetpHigh" unconnected
        std::vector<std::pair<const char *, double>> inputs;
        double expected;
    } rows[] = {
        {23, 20, {{"SetpMax", 21}}, 21},
        {23, 20, {}, 23},
        {19, 20, {{"SetpMax", 21}}, 19},
        {0, 20, {{"SetpLow", 16}}, 20},
        {-1, 20, {{"SetpLow", 16}}, 16},
        {-1, 20, {}, 20},
        {-2, 20, {{"SetpLow", 16}}, 20},
        {-3, 20, {}, 20},
        {-3, 20, {{"SetpClean", 12}}, 12},
        {-4, 20, {{"Setpoint1", 1}, {"Setpoint5", 5}}, 1},
        {-5, 20, {{"Setpoint2", 2}}, 2},
        {-6, 20, {{"Setpoint3", 3}}, 3},
        {-7, 20, {{"Setpoint4", 4}}, 4},
        {-8, 20, {{"Setpoint5", 5}, {"Setpoint1", 1}}, 5},
        {-9, 20, {{"Setpoint5", 5}}, 20},
        {-1, kUnwired, {{"SetpLow", 16}}, 0},  // no "SetpHigh": kept
        {23, kUnwired, {}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("heat " + std::to_string(row.heat));
        LoadBlock("");
        if (row.high != kUnwired)
            h.FeedDec(1, "SetpHigh") = row.high;
        for (const auto &[name, value] : row.inputs)
            h.FeedDec(1, name) = value;
        const uint32_t now = Wall();
        // The start lies 100 s ahead so that the booking is still coming at the tick; once it
        // runs, the setpoint is no longer chosen anew.
        ASSERT_EQ(0, Take(Booking(now + 100, now + 200, ", \"heat\": " + std::to_string(row.heat))));
        Tick();
        EXPECT_EQ(*h.Dec(1, "NextSetpoint"), row.expected);
        Logic *app = h.app();
        // The next row needs a block with only its own inputs wired, so this one leaves the engine
        // and is then disposed.
        ASSERT_EQ(0, Logics_RemoveApplication(h.engine(), app));
        Logic_Dispose(app);
    }
}

TEST_F(KVBBokningTest, RepliesChangeTheKeptBookingByTheirForm)
{
    LoadBlock("");
    const uint32_t t = Wall();
    // The rows run in order on one block, so each expects what earlier rows left: the refused
    // replies still show "Möte" and 22. A reply that is taken without "heat" sets it to 0, while
    // one without "title" keeps the old title. Reals lose their fraction, so an end of t + 40.7
    // becomes t + 40 and a success of 0.5 counts as 0.
    struct Row {
        const char *name;
        std::string reply;
        int result;
        uint32_t start, end;
        const char *title;
        int32_t heat;
        const char *logged;
    } rows[] = {
        {"a booking", Booking(t + 10, t + 20, ", \"title\": \"Möte\", \"heat\": 22"), 0, t + 10, t + 20, "Möte", 22,
         nullptr},
        {"not JSON", "<html>busy</html>", -1, t + 10, t + 20, "Möte", 22, "KVBBokning|JSON error: "},
        {"no success", "{\"start\": 1}", -2, t + 10, t + 20, "Möte", 22, nullptr},
        {"success not a number", "{\"success\": \"yes\"}", -2, t + 10, t + 20, "Möte", 22, nullptr},
        {"server error", "{\"success\": 7, \"start\": 5}", -3, t + 10, t + 20, "Möte", 22,
         "KVBBokning|Logics_KVBBokning: Failed to fetch data. Server responded with error: 7"},
        {"no start: times kept, title and heat change", "{\"success\": 0, \"title\": \"Yoga\", \"end\": 99}", 0,
         t + 10, t + 20, "Yoga", 0, nullptr},
        {"numbers as texts and a real", "{\"success\": \"0\", \"start\": \"" + std::to_string(t + 30) +
                                            "\", \"end\": " + std::to_string(t + 40) + ".7, \"heat\": \"-3\"}",
         0, t + 30, t + 40, "Yoga", -3, nullptr},
        {"a title that is no text is not taken", "{\"success\": 0.5, \"title\": 5}", 0, t + 30, t + 40, "Yoga", 0,
         nullptr},
        {"no booking", "{\"success\": 1, \"start\": 1, \"end\": 2}", 1, KVBBokning_NONE, KVBBokning_NONE,
         "Ingen bokning", 0, nullptr},
        {"empty title with times", Booking(t + 50, t + 60, ", \"title\": \"\""), 0, t + 50, t + 60, "Extern bokning",
         0, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that the count of 1 below belongs to this reply alone.
        H::ClearLog();
        EXPECT_EQ(row.result, Take(row.reply));
        EXPECT_EQ(K()->start, row.start);
        EXPECT_EQ(K()->end, row.end);
        EXPECT_STREQ(K()->title.text, row.title);
        EXPECT_EQ(K()->heat, row.heat);
        if (row.logged) {
            EXPECT_EQ(1, H::Logged(row.logged));
        }
    }
    // Without a "title" a kept title stays, also on a new booking.
    ASSERT_EQ(0, Take(Booking(t + 70, t + 80)));
    EXPECT_STREQ(K()->title.text, "Extern bokning");
    // Withdrawing writes "Ingen bokning" into the kept title itself, which is why the untitled
    // booking after it shows that text.
    ASSERT_EQ(1, Take("{\"success\": 1}"));
    ASSERT_EQ(0, Take(Booking(t + 70, t + 80)));
    EXPECT_STREQ(K()->title.text, "Ingen bokning");
}

// ---- the booking server ----------------------------------------------------------------------------

TEST_F(KVBBokningTest, AsksTheServerWithTheRequestItsURLFormsGive)
{
    StartServer("[{\"status\": 200, \"body\": \"{\\\"success\\\": 1}\"}]");
    struct Row {
        const char *url;
        const char *target;
    } rows[] = {{"api/next", "/api/next"}, {"/api/next", "/api/next"}, {"", "/"}};
    size_t seen = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        // The quotes are escaped once for the document, so the block holds 0b8f "x" and must
        // escape them again in the request body. The interval is given as text and must still
        // count as 60.
        LoadBlock(ServerConstants(row.url, "0b8f \\\"x\\\"") + ", \"UpdateInterval\": \"60\"");
        Tick();  // a second after creation: not yet
        EXPECT_EQ(K()->inFlight, 0);
        ASSERT_TRUE(TickUntilAnswered());
        std::vector<json_t *> requests = Requests();
        ASSERT_EQ(requests.size(), seen + 1);
        json_t *r = requests.back();
        ++seen;
        EXPECT_STREQ(json_string_value(json_object_get(r, "method")), "POST");
        EXPECT_STREQ(json_string_value(json_object_get(r, "target")), row.target);
        const std::string body = "{\"method\":\"getNext\",\"uuid\":\"0b8f \\\"x\\\"\"}";
        EXPECT_EQ(json_string_value(json_object_get(r, "body")), body);
        json_t *headers = json_object_get(r, "headers");
        // Exactly Host and Content-Length: any header the client adds fails here.
        EXPECT_EQ(json_object_size(headers), 2u);
        EXPECT_EQ(json_string_value(json_object_get(headers, "host")), std::string("127.0.0.1"));
        EXPECT_EQ(json_string_value(json_object_get(headers, "content-length")), std::to_string(body.size()));
        EXPECT_EQ(h.Text(1, "NextTitle"), "Ingen bokning");

        // The next request follows the update interval.
        Tick(59 * 1000);
        // The interval runs from the tick that sent the request: 59 s later nothing is sent, and
        // at 60 s the next request starts.
        EXPECT_EQ(K()->inFlight, 0);
        Tick();
        EXPECT_EQ(K()->inFlight, 1);
        ASSERT_TRUE(HttpTest_RunUntil([&] { return !K()->inFlight && !HttpTest_RunningClient(); }));
        // Counts the second request without reading it. The first row thus leaves seen at 2, and
        // the second row expects 3 in the list.
        ++seen;
        Logic *app = h.app();
        ASSERT_EQ(0, Logics_RemoveApplication(h.engine(), app));
        Logic_Dispose(app);
    }
}

TEST_F(KVBBokningTest, ServerRepliesOfEveryForm)
{
    const uint32_t t = SystemTime();
    // This text becomes a JSON string inside the script's own JSON, so its quotes need a backslash
    // that survives the C++ literal. The start is an hour ahead, so the booking stays a coming one
    // through all the steps.
    const std::string booking = "{\\\"success\\\": 0, \\\"title\\\": \\\"Dans\\\", \\\"start\\\": " +
                                std::to_string(t + 3600) + ", \\\"end\\\": " + std::to_string(t + 7200) + "}";
    // One reply is used per request, in order: the first gives the booking, and the other four
    // match the rows of steps.
    StartServer("[{\"status\": 200, \"body\": \"" + booking + "\"}, {\"status\": 200, \"body\": \"not json\"}, "
                "{\"status\": 500, \"body\": \"{\\\"success\\\": 1}\"}, {\"status\": 200, \"body\": \"{\\\"success\\\": 3}\"}, "
                "{\"status\": 200, \"body\": \"{\\\"success\\\": 1}\"}]");
    LoadBlock(ServerConstants() + ", \"UpdateInterval\": 20");
    Tick();
    ASSERT_TRUE(TickUntilAnswered());
    Tick();
    EXPECT_EQ(h.Text(1, "NextTitle"), "Dans");
    EXPECT_EQ(*h.Bool(1, "HasBooking"), 1);

    struct Step {
        const char *name;
        const char *logged;
        uint8_t hasBooking;
    } steps[] = {
        {"a reply that is not JSON: logged, the booking stays", "KVBBokning|JSON error: ", 1},
        // The client ends a reply outside 2xx with an error: its body is not read.
        {"a status 500 carrying no booking", nullptr, 1},
        {"a server error code: logged, the booking stays",
         "KVBBokning|Logics_KVBBokning: Failed to fetch data. Server responded with error: 3", 1},
        {"no booking", nullptr, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        H::ClearLog();
        // Lands the next request on the 20 s interval: one second went by in the tick after the
        // last answer, 18 pass here, and TickUntilAnswered adds the last one.
        Tick(18 * 1000);
        ASSERT_TRUE(TickUntilAnswered());
        Tick();
        if (step.logged) {
            EXPECT_EQ(1, H::Logged(step.logged));
        }
        EXPECT_EQ(*h.Bool(1, "HasBooking"), step.hasBooking);
    }
    // The first request and one per step, so no failed reply caused an extra request.
    EXPECT_EQ(Requests().size(), 5u);
}

TEST_F(KVBBokningTest, ASlowServerTimesOutAndOnlyOneRequestIsInFlight)
{
    StartServer("[{\"hang\": true}, {\"status\": 200, \"body\": \"{\\\"success\\\": 1}\"}]");
    LoadBlock(ServerConstants() + ", \"UpdateInterval\": 5");
    Tick();
    Tick();
    ASSERT_EQ(K()->inFlight, 1);
    ASSERT_TRUE(HttpTest_RunUntil([&] { return Requests(0).size() == 1; }));
    // The poll times come while the request hangs: no second request, the
    // poll time moves 10 s on each time.
    for (int i = 0; i < 15; i++) {
        // Fifteen seconds are longer than the 5 s interval but shorter than the 20 s time-out, so
        // polls come due while the first request still hangs.
        Tick();
        (void)StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(K()->inFlight, 1);
    EXPECT_EQ(Requests(100).size(), 1u);
    EXPECT_GE(K()->nextPoll, SystemMonotonic() + 1);
    EXPECT_LE(K()->nextPoll, SystemMonotonic() + 10);

    // 20 s without progress end it with an error; the next poll asks again.
    PlatformClock_Advance(20001);
    // No tick is made here: inFlight must clear as the client ends the request, without the block
    // being stepped.
    ASSERT_TRUE(HttpTest_RunUntil([&] { return !K()->inFlight; }));
    EXPECT_EQ(h.Text(1, "NextTitle"), "Ingen bokning");
    // Eleven ticks outlast the at most 10 s to the next poll; the loop stops once a request has
    // started.
    for (int i = 0; i < 11 && !K()->inFlight; i++)
        Tick();
    EXPECT_EQ(K()->inFlight, 1);
    ASSERT_TRUE(HttpTest_RunUntil([&] { return !K()->inFlight && !HttpTest_RunningClient(); }));
    EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(KVBBokningTest, MissingScheduleOrServerAsksNothing)
{
    LoadBlock("\"Address\": \"127.0.0.1\", \"UpdateInterval\": 30");
    Tick();
    Tick();
    EXPECT_EQ(1, H::Logged("KVBBokning|Warning! No Schedule-UUID set for Logics_KVBBokning!"));
    EXPECT_EQ(K()->inFlight, 0);
    // With an interval of 30 s, 29 s add no warning and the tick after them brings the second. The
    // log is not cleared, so the count goes from 1 to 2.
    Tick(29 * 1000);
    EXPECT_EQ(1, H::Logged("No Schedule-UUID"));  // once per update interval
    Tick();
    EXPECT_EQ(2, H::Logged("No Schedule-UUID"));
}

TEST_F(KVBBokningTest, ABlockReleasedMidRequestNeverSeesItsReply)
{
    struct Row {
        const char *name;
        std::string script;
    } rows[] = {
        {"a reply still to come", "[{\"status\": 200, \"delay\": 0.3, \"body\": \"{\\\"success\\\": 1}\"}]"},
        {"a server that hangs", "[{\"hang\": true}]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Ends the former row's server before its record is overwritten. The new server counts its
        // requests from zero, which the wait for exactly one below depends on.
        HttpTest_Stop(&server_);
        server_ = HttpTestServer();
        StartServer(row.script);
        LoadBlock(ServerConstants());
        Tick();
        Tick();
        ASSERT_EQ(K()->inFlight, 1);
        ASSERT_NE(HttpTest_RunningClient(), nullptr);
        // Let the request reach the server, then release the block.
        ASSERT_TRUE(HttpTest_RunUntil([&] { return Requests(0).size() == 1; }));
        Logic *app = h.app();
        ASSERT_EQ(0, Logics_RemoveApplication(h.engine(), app));
        Logic_Dispose(app);
        // The client lets go on its next pass without a callback: under
        // AddressSanitizer a reply reaching the released block would show.
        ASSERT_TRUE(HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; }, nullptr, 3000));
        // Goes well past both the 0.3 s delay and the 20 s time-out, and the passes after it give
        // any late callback a chance to run.
        PlatformClock_Advance(30000);
        for (int i = 0; i < 5; i++)
            (void)StateMachineWorker_Work(nullptr);
    }
}

}  // namespace
