// ctest-labels: unit
// The service "Calendar" as its handler meets requests after the service
// framework let them through: ids, reading in pages, commits with their
// refusals and repeated ids, transaction queries, names, connections,
// syncs and providers through a booking engine's hooks that the test plays,
// the 16-calendar limit and the transaction ids declared unknown that a
// closed calendar keeps.

#include "Libs/DeviceCalendar/DeviceCalendarService.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Kept in lower case because the handler refuses other spellings of an id, although
// DeviceCalendarService_Find accepts them.
constexpr const char kId[] = "c0ffee00-1111-4222-8333-444444444444";

// The pad length sets the size of the text, which is how the paging test controls how many files
// fit on a page. The frame with a one-letter uid takes 99 bytes, so a pad of 7900 gives 7999. The
// CRLFs mean the text has to go through Quoted before it can stand in a request body.
std::string Event(const std::string &uid, size_t pad = 0)
{
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20250602T080000Z\r\nX-PAD:" +
           std::string(pad, 'p') + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// What SyncHook returns. A sync request counts a 1 under inFlight and a 0 under queued. SetUp
// resets neither this nor s_Syncs, so another test using the hook has to set both itself.
int s_SyncAnswer = 0;
int s_Syncs = 0;
int SyncHook(DeviceCalendar *)
{
    s_Syncs++;
    return s_SyncAnswer;
}
// The second entry has an integer as its name, so the providers reply must drop it and keep only
// "rooms". The hook hands over a new reference and keeps no pointer to it.
json_t *ProvidersHook(void)
{
    return json_pack("[{s:s,s:s,s:s},{s:s,s:i}]", "id", "rooms", "name", "Rooms", "url", "https://rooms.example",
                     "id", "broken", "name", 3);
}

class CalendarServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an error code, remove_all reports trouble there instead of throwing. The folders
        // are relative to the working directory, and leftovers of an earlier test would change
        // revisions and known transaction ids.
        std::error_code ec;
        fs::remove_all("calendars", ec);
        fs::remove_all("apps", ec);
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Services_InitializeGlobal());
        // Taken after the worker and the services are up but before the calendar service starts,
        // so the comparison in TearDown covers just what the calendar service allocates.
        live = g_WAllocator_Test.live;
        ASSERT_EQ(0, DeviceCalendarService_Initialize());
        ASSERT_EQ(0, DeviceCalendarService_Open(kId, "Hall", &c));
    }
    void TearDown() override
    {
        // The hooks are globals, so a test that sets them must not leave them to the next one.
        g_DeviceCalendar_SyncHook = nullptr;
        g_DeviceCalendarService_ProvidersHook = nullptr;
        // Disposing must also release calendars that are still open, since the tests do not close
        // them all. The balance is read straight after it, before the services that were already
        // running at the first reading go down.
        DeviceCalendarService_Dispose();
        EXPECT_EQ(live, g_WAllocator_Test.live);
        Services_DisposeGlobal();
        StateMachineWorker_Dispose();
        VLog_Shutdown();
    }
    // The code, and the reply as compact text.
    int Ask(const char *method, const std::string &body, std::string *reply = nullptr)
    {
        ComMessage *m = nullptr;
        EXPECT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Request, 0, &m));
        // The handler chooses what to do by this name; one it does not know gives -3.
        EXPECT_EQ(0, ComValue_SetString(&m->method, method, 0));
        json_error_t e;
        // The parse result is not checked here, so a typing error in a body literal reaches the
        // handler as a null pointer. JSON_DECODE_ANY also lets a bare string or number through.
        json_t *b = json_loads(body.c_str(), JSON_DECODE_ANY, &e);
        json_t *r = nullptr;
        // The reply starts as null and belongs to Ask afterwards. json_decref accepts null, so a
        // refusal without a reply needs no special case.
        const int code = DeviceCalendarService_Received(g_DeviceCalendar, m, b, &r, 0);
        if (reply)
            *reply = Test_Compact(r);
        json_decref(r);
        json_decref(b);
        ComMessage_DisposePtr(&m);
        return code;
    }
    // Just the member, without braces, so that callers can add further members behind it.
    std::string Id() const { return std::string(R"("id":")") + kId + "\""; }
    // Lets jansson do the escaping: the result includes the quotes and has CRLF as escapes, ready
    // to be pasted into a body.
    static std::string Quoted(const std::string &text)
    {
        json_t *s = json_string(text.c_str());
        const std::string q = Test_Compact(s);
        json_decref(s);
        return q;
    }
    // Owned by the service, not by the fixture. A test that closes it has to store the newly
    // opened one here before using it again.
    DeviceCalendar *c = nullptr;
    int32_t live = 0;
};

TEST_F(CalendarServiceTest, IdsMethodsAndTheCalendarObject)
{
    std::string reply;
    EXPECT_EQ(-1, Ask("files", R"({"id":"C0FFEE00-1111-4222-8333-444444444444"})", &reply));
    EXPECT_EQ(R"({"error":"id is not a lower-case uuid"})", reply);
    EXPECT_EQ(c, DeviceCalendarService_Find("C0FFEE00-1111-4222-8333-444444444444")) << "the lookup itself ignores case";
    EXPECT_EQ(-1, Ask("files", "{}", &reply));
    EXPECT_EQ(R"({"error":"id required"})", reply);
    // A well-formed id that no open calendar has gives -2, as distinct from the -1 for a malformed
    // one.
    EXPECT_EQ(-2, Ask("files", R"({"id":"c0ffee00-1111-4222-8333-555555555555"})", &reply));
    EXPECT_EQ(-3, Ask("frobnicate", "{}", &reply));
    EXPECT_EQ(-1, Ask("files", "[1]", &reply));
    EXPECT_EQ(R"({"error":"the request must be an object"})", reply);
    EXPECT_EQ(0, Ask("calendars", "{}", &reply));
    EXPECT_EQ(std::string(R"([{"bas":null,"color":"#519500","count":0,"id":")") + kId +
                  R"(","name":"Hall","revision":0,"tz":null}])",
              reply);
    EXPECT_EQ(0, Ask("meta", "{" + Id() + R"(,"name":"Gym"})", &reply));
    EXPECT_NE(std::string::npos, reply.find(R"("name":"Gym")"));
    EXPECT_NE(std::string::npos, reply.find(R"("created":)"));
    // In the raw string \n is a JSON escape, so the handler receives a real newline inside the
    // name.
    EXPECT_EQ(-1, Ask("meta", "{" + Id() + R"(,"name":"a\nb"})", &reply));
    EXPECT_EQ(R"({"error":"name must be 1-128 bytes without control characters"})", reply);
    // Without a hook the list is simply empty, while connect and a sync of all calendars answer
    // -5.
    EXPECT_EQ(0, Ask("providers", "{}", &reply));
    EXPECT_EQ("[]", reply) << "no engine";
}

TEST_F(CalendarServiceTest, CommitsReadsAndTransactionIds)
{
    std::string reply;
    std::string ops;
    for (const char *n : {"a", "b", "c"})
        ops += std::string(ops.empty() ? "" : ",") + R"({"op":"put","name":")" + n + R"(.ics","ics":)" +
               Quoted(Event(n, 7900)) + "}";
    ASSERT_EQ(0, Ask("commit", "{" + Id() + R"(,"txid":"t:1","ops":[)" + ops + "]}", &reply)) << reply;
    json_t *first = json_loads(reply.c_str(), 0, nullptr);
    // Copied into a string before the document is released, because json_string_value points into
    // it. Later checks compare against this etag.
    const std::string etagA = json_string_value(json_object_get(json_object_get(first, "etags"), "a.ics"));
    json_decref(first);

    // Three files of about 8000 bytes: two in the first page.
    ASSERT_EQ(0, Ask("read", "{" + Id() + "}", &reply));
    json_t *page = json_loads(reply.c_str(), 0, nullptr);
    // Two texts make 15,998 bytes and a third would make 23,997, so the page closes after b.ics.
    EXPECT_EQ(2u, json_array_size(json_object_get(page, "files")));
    // "next" is the last name already delivered, not the first one missing. Handed back as "after"
    // it is exclusive, so the second page starts at c.ics.
    EXPECT_STREQ("b.ics", json_string_value(json_object_get(page, "next")));
    EXPECT_EQ(1, json_integer_value(json_object_get(page, "revision")));
    json_decref(page);
    ASSERT_EQ(0, Ask("read", "{" + Id() + R"(,"after":"b.ics"})", &reply));
    page = json_loads(reply.c_str(), 0, nullptr);
    EXPECT_EQ(1u, json_array_size(json_object_get(page, "files")));
    EXPECT_TRUE(json_is_null(json_object_get(page, "next")));
    json_decref(page);
    // A well-formed name that does not exist is left out without an error; a name with a path in
    // it is refused.
    EXPECT_EQ(0, Ask("read", "{" + Id() + R"(,"names":["zz.ics"]})", &reply));
    EXPECT_EQ(R"({"files":[],"next":null,"revision":1})", reply);
    EXPECT_EQ(-1, Ask("read", "{" + Id() + R"(,"names":["../x.ics"]})", &reply));

    // Refusals: an operation without a name, an etag that changed, a revision.
    EXPECT_EQ(-1, Ask("commit", "{" + Id() + R"(,"txid":"t:2","ops":[{"op":"remove","name":"a.ics"},)"
                                             R"({"op":"remove","name":"a.ics"},{"op":"remove","name":"a.ics"},{"op":"remove"}]})",
                      &reply));
    // The index counts from zero. The three removes of the same file before it are not what gets
    // reported: the malformed fourth operation is refused first.
    EXPECT_EQ(R"({"error":"name required","index":3})", reply);
    EXPECT_EQ(-409, Ask("commit", "{" + Id() + R"(,"txid":"t:2","ops":[{"op":"remove","name":"a.ics","ifMatch":"00000000-0"}]})",
                        &reply));
    // The etag in the reply is the current one, still that of the first commit, so the refused
    // requests before it changed nothing. "t:2" can be sent again because a refused commit does
    // not use up its id.
    EXPECT_EQ(R"x({"error":"the file has changed (ifMatch)","etag":")x" + etagA + R"(","index":0,"name":"a.ics"})", reply);
    EXPECT_EQ(-409, Ask("commit", "{" + Id() + R"(,"txid":"t:2","ifRevision":0,"ops":[{"op":"remove","name":"a.ics"}]})",
                        &reply));
    // The index is -1 because the refusal concerns the whole commit and no single operation. An
    // ifRevision of 0 is a real condition here, not the same as leaving it out.
    EXPECT_EQ(R"x({"error":"the calendar has changed (ifRevision)","index":-1,"revision":1})x", reply);

    // Changed since by another commit, then "t:1" repeated with other texts:
    // the earlier revision, and the etags the calendar holds, not the ones of
    // the repeated request.
    ASSERT_EQ(0, Ask("commit", "{" + Id() + R"(,"txid":"t:3","ops":[{"op":"remove","name":"c.ics"}]})", &reply));
    ASSERT_EQ(0, Ask("commit", "{" + Id() + R"(,"txid":"t:1","ops":[{"op":"put","name":"a.ics","ics":)" +
                                   Quoted(Event("a", 5)) + R"(},{"op":"put","name":"c.ics","ics":)" + Quoted(Event("c")) +
                                   "}]}",
                      &reply));
    // The calendar is at revision 2 by now, yet the reply gives 1, the revision "t:1" made. c.ics
    // is null because "t:3" removed it, and a.ics keeps its etag, so the repeated puts were not
    // applied.
    EXPECT_EQ(R"({"etags":{"a.ics":")" + etagA + R"(","c.ics":null},"revision":1,"txid":"t:1"})", reply);

    EXPECT_EQ(0, Ask("tx", "{" + Id() + R"(,"txid":"t:3"})", &reply));
    EXPECT_EQ(R"({"revision":2,"state":"committed"})", reply);
    // This query has an effect: answering "unknown" is a promise that the id will not be committed
    // later, which is why the commit below gets -10.
    EXPECT_EQ(0, Ask("tx", "{" + Id() + R"(,"txid":"never"})", &reply));
    EXPECT_EQ(R"({"state":"unknown"})", reply);
    // Closed and opened again, the calendar still refuses the id.
    ASSERT_EQ(0, DeviceCalendarService_Close(c));
    ASSERT_EQ(0, DeviceCalendarService_Open(kId, "Hall", &c));
    EXPECT_EQ(-10, Ask("commit", "{" + Id() + R"(,"txid":"never","ops":[{"op":"remove","name":"a.ics"}]})", &reply));
    EXPECT_EQ(-1, Ask("tx", "{" + Id() + R"(,"txid":"a b"})", &reply));
    EXPECT_EQ(R"({"error":"invalid txid"})", reply);
}

TEST_F(CalendarServiceTest, ConnectionsSyncsAndProvidersGoThroughTheEngine)
{
    std::string reply;
    // Left without its closing brace, so each case can append members or just close it.
    const std::string connect = "{" + Id() + R"(,"provider":"rooms","customer":"0c000000-0000-4000-8000-000000000001",)"
                                             R"("resources":["0e000000-0000-4000-8000-000000000001"])";
    EXPECT_EQ(-5, Ask("connect", connect + "}", &reply)) << "no engine";
    EXPECT_EQ(-5, Ask("sync", "{}", &reply));
    // With an id, the missing connection is found before the missing engine, hence -9 and not -5.
    EXPECT_EQ(-9, Ask("sync", "{" + Id() + "}", &reply)) << "not connected, checked first";
    g_DeviceCalendarService_ProvidersHook = ProvidersHook;
    g_DeviceCalendar_SyncHook = SyncHook;
    EXPECT_EQ(0, Ask("providers", "{}", &reply));
    EXPECT_EQ(R"([{"id":"rooms","name":"Rooms","url":"https://rooms.example"}])", reply);
    struct Bad {
        std::string body;
        int code;
        const char *error;
    } bad[] = {
        {"{" + Id() + R"(,"provider":"../x"})", -1, "provider must be a provider id"},
        {"{" + Id() + R"(,"provider":"other"})", -1, "unknown provider"},
        {connect + R"(,"daysAhead":0})", -1, "daysAhead must be an integer 1-365"},
        {"{" + Id() + R"(,"provider":"rooms","customer":"0c000000-0000-4000-8000-000000000001","resources":[)"
                      R"("0e000000-0000-4000-8000-000000000001","0E000000-0000-4000-8000-000000000001"]})",
         -1, "a resource is listed twice"},
    };
    // The last case writes the same resource once in lower and once in upper case, so duplicates
    // must be found without regard to case.
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.body);
        EXPECT_EQ(b.code, Ask("connect", b.body, &reply));
        EXPECT_EQ(std::string(R"({"error":")") + b.error + "\"}", reply);
    }
    // A null daysAhead counts as not given and becomes 7, whereas the 0 above was refused.
    ASSERT_EQ(0, Ask("connect", connect + R"(,"daysAhead":null})", &reply));
    EXPECT_NE(std::string::npos, reply.find(R"("daysAhead":7)")) << reply;
    EXPECT_NE(std::string::npos, reply.find(R"("online":false)"));
    // Exactly one call, so the refused connects above did not reach the engine.
    EXPECT_EQ(1, s_Syncs) << "a sync asked for at once";
    s_SyncAnswer = 1;
    EXPECT_EQ(0, Ask("sync", "{" + Id() + "}", &reply));
    EXPECT_EQ(R"({"inFlight":1,"queued":0})", reply);
    s_SyncAnswer = 0;
    // Without an id the request goes to the connected calendars, here the single one, and the
    // reply adds up their answers.
    EXPECT_EQ(0, Ask("sync", "{}", &reply));
    EXPECT_EQ(R"({"inFlight":0,"queued":1})", reply);
    EXPECT_EQ(0, Ask("disconnect", "{" + Id() + "}", &reply));
    EXPECT_NE(std::string::npos, reply.find(R"("bas":null)"));
}

TEST_F(CalendarServiceTest, SixteenCalendarsAtMost)
{
    // The fixture's calendar takes the first place, so the loop opens fifteen more.
    DeviceCalendar *opened[16] = {c};
    for (int i = 1; i < 16; i++) {
        char id[40];
        // The counter fills the last group of the uuid with leading zeros: 1 becomes 000000000001.
        // That makes 36 characters and the terminator.
        std::snprintf(id, sizeof id, "c0ffee00-1111-4222-8333-%012d", i);
        ASSERT_EQ(0, DeviceCalendarService_Open(id, nullptr, &opened[i]));
    }
    DeviceCalendar *more = nullptr;
    EXPECT_EQ(-3, DeviceCalendarService_Open("c0ffee00-1111-4222-8333-999999999999", nullptr, &more));
    EXPECT_EQ(-3, DeviceCalendarService_Open("c0ffee00-1111-4222-8333-999999999998", nullptr, &more));
    // Two refusals in a row write one line, so a caller that keeps trying does not flood the log.
    EXPECT_EQ(1, TestLog_CountTagLines("more than 16 calendars"));
    ASSERT_EQ(0, DeviceCalendarService_Close(opened[5]));
    EXPECT_EQ(-1, DeviceCalendarService_Close(opened[5]));
    EXPECT_EQ(0, DeviceCalendarService_Open("c0ffee00-1111-4222-8333-999999999999", nullptr, &more));
    EXPECT_EQ(-3, DeviceCalendarService_Open("c0ffee00-1111-4222-8333-999999999998", nullptr, &more));
    EXPECT_EQ(2, TestLog_CountTagLines("more than 16 calendars")) << "once again after a close";
    // All sixteen places are taken again, yet the answer is -1 and not -3: the id is checked
    // before the limit.
    EXPECT_EQ(-1, DeviceCalendarService_Open("not-a-uuid", nullptr, &more));
}

}  // namespace
