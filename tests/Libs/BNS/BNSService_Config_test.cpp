// ctest-labels: unit
// The service "BNS" without a booking system: settings with their older
// single-system form, clamps and provider rules; what "read_config" shows and
// who may change the providers through "write_config"; the methods
// "status", "list" and "sync"; the four hooks; the link table as calendars
// open, change and close; the default name offered from the names.

#include "Libs/BNS/BNSService.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "tests/Libs/BNS/BNSFixture.h"

namespace {

using namespace bnstest;

// Drives the running engine from outside: settings go in through the service framework, calendars
// are connected through the calendar service, and the outcome is read from g_BNSService, the
// replies and the log. The engine keeps a table of links, one for each connected open calendar,
// which BNSService_Reconcile brings up to date and a tick uses to pick the next request. Nothing
// here runs the worker between ticks, so a request that a tick starts stays in flight until it is
// dropped by hand, by a changed provider or by stopping the service.
class BNSConfigTest : public BNSFixture {};

// Both sides of a comparison pass through here, so that the order of keys does not matter; the
// order of a list still does.
std::string Sorted(const std::string &compact)
{
    json_error_t e;
    json_t *j = json_loads(compact.c_str(), 0, &e);
    char *t = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS);
    std::string s = t ? t : "";
    jansson_free_dump(t);
    json_decref(j);
    return s;
}

TEST_F(BNSConfigTest, SettingsAreCompletedClampedAndTheOldFormBecomesAProvider)
{
    const std::string key = kClientKey;
    struct Row {
        const char *name;
        std::string settings;
        std::string stored;  // keys sorted
        uint32_t providers;
    };
    // The rows run one after another on the same service, and each shows the complete settings: a
    // provider from the row before is gone when the next one does not name it. Too small and too
    // large numbers are moved to the limit (5000 to 10000, 900000 to 600000), but -1 and the text
    // "5" are no usable numbers and give the defaults 900000 and 20000. A client id equal to the
    // default, in capitals too, is not stored.
    const std::vector<Row> rows = {
        {"old url and key", R"({"url":"https://bas.example/api","clientKey":")" + key + "\"}",
         R"({"fetchFrom":"day","onlineTimeout":900000,"pollInterval":300000,"providers":[{"clientKey":")" + key +
             R"(","id":"default","name":"Default","url":"https://bas.example/api"}],"requestTimeout":20000})",
         1},
        {"old default client id in capitals adds none",
         R"({"url":"https://bas.example/api","clientKey":")" + key + R"(","clientID":"7C26AF92-1764-9A1A-0259-F59D06D25F9A"})",
         R"({"fetchFrom":"day","onlineTimeout":900000,"pollInterval":300000,"providers":[{"clientKey":")" + key +
             R"(","id":"default","name":"Default","url":"https://bas.example/api"}],"requestTimeout":20000})",
         1},
        {"old keys empty", R"({"url":"","clientKey":"","clientID":""})",
         R"({"fetchFrom":"day","onlineTimeout":900000,"pollInterval":300000,"providers":[],"requestTimeout":20000})", 0},
        {"clamps", R"({"pollInterval":5000,"requestTimeout":900000,"onlineTimeout":-1})",
         R"({"fetchFrom":"day","onlineTimeout":900000,"pollInterval":10000,"providers":[],"requestTimeout":600000})", 0},
        {"a text time-out", R"({"requestTimeout":"5","fetchFrom":"week-1w"})",
         R"({"fetchFrom":"week-1w","onlineTimeout":900000,"pollInterval":300000,"providers":[],"requestTimeout":20000})",
         0},
        {"an invalid fetchFrom stays stored", R"({"fetchFrom":"yesterday"})",
         R"({"fetchFrom":"yesterday","onlineTimeout":900000,"pollInterval":300000,"providers":[],"requestTimeout":20000})",
         0},
        {"not an object", R"([1])",
         R"({"fetchFrom":"day","onlineTimeout":900000,"pollInterval":300000,"providers":[],"requestTimeout":20000})", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Sorted(row.stored), Sorted(Configure(row.settings)));
        EXPECT_EQ(row.providers, g_BNSService->providerCount);
        EXPECT_EQ(row.providers > 0, g_BNSService->configured);
    }
    EXPECT_STREQ("day", g_BNSService->fetchFrom) << "an invalid fetchFrom is used as day";
    // The log is not cleared between the rows, so each count covers the whole table.
    EXPECT_EQ(1, TestLog_CountTagLines("config: fetchFrom is invalid, using \"day\""));
    EXPECT_EQ(1, TestLog_CountTagLines("config: \"pollInterval\" below 10000 ms, clamped"));
    EXPECT_EQ(1, TestLog_CountTagLines("config: \"requestTimeout\" above 600000 ms, clamped"));
    EXPECT_EQ(1, TestLog_CountTagLines("config: \"onlineTimeout\" is not a non-negative integer, using 900000"));
    EXPECT_EQ(1, TestLog_CountTagLines("config: \"app\" is not an object, reset to the defaults"));

    // An old provider is dropped when "default" exists already.
    Configure(R"({"providers":[)" + Provider("default", "https://a.example") + R"(],"url":"https://b.example","clientKey":")" +
              key + "\"}");
    // The list wins over the old form: its provider stays with its own url, since the one made
    // from the old keys would need the same id "default".
    EXPECT_EQ(1u, g_BNSService->providerCount);
    EXPECT_STREQ("https://a.example", g_BNSService->providers[0].url);
    EXPECT_EQ(1, TestLog_CountTagLines("a provider \"default\" exists already"));
}

TEST_F(BNSConfigTest, ProvidersFollowTheirRulesInOrder)
{
    std::string list;
    // Providers are numbered from 0, so with room for eight the ninth, p8, is reported as #8.
    for (int i = 0; i < 9; i++)
        list += (i ? "," : "") + Provider("p" + std::to_string(i), "https://bas.example/" + std::to_string(i));
    Configure(R"({"providers":[)" + list + "]}");
    EXPECT_EQ(8u, g_BNSService->providerCount);
    EXPECT_EQ(1, TestLog_CountTagLines("config: provider #8 is not used: more than 8 providers"));

    g_TestLog_TagLines.clear();
    // Eleven elements, of which #1, #2 and #8 are used. The numbers in the log are places in this
    // list and count the skipped elements too. An empty clientID stands for the default, while one
    // that is no uuid, as in #10, costs the provider its place.
    const std::string providers =
        "[5," + Provider("Rooms", "https://a.example") + "," + Provider("rooms", "https://b.example") + "," +
        Provider("rooms", "https://c.example") + "," + Provider("bad id", "https://d.example") + "," +
        Provider("ftp", "ftp://e.example") + "," + Provider("bare", "http://") + "," +
        Provider("space", "https://f.example/a b") + "," + Provider("empty", "https://g.example", R"(,"clientID":"")") +
        R"(,{"id":"nokey","url":"https://h.example","clientKey":"secret"})" + "," +
        Provider("badclient", "https://i.example", R"(,"clientID":"client")") + "]";
    Configure(R"({"providers":)" + providers + "}");
    ASSERT_EQ(3u, g_BNSService->providerCount);
    EXPECT_STREQ("Rooms", g_BNSService->providers[0].id) << "ids that differ in case are two providers";
    EXPECT_STREQ("rooms", g_BNSService->providers[1].id);
    EXPECT_STREQ("https://b.example", g_BNSService->providers[1].url) << "the first of an id wins";
    EXPECT_STREQ("empty", g_BNSService->providers[2].id);
    EXPECT_STREQ(BNSService_DEFAULT_CLIENT_ID, g_BNSService->providers[2].clientID);
    EXPECT_STREQ("empty", g_BNSService->providers[2].name) << "no name: the id";
    for (const char *line : {"provider #0 is not used: not an object", "provider #3 is not used: the id is used twice",
                             "provider #4 is not used: id is not [A-Za-z0-9._-]{1,64}",
                             "provider #5 is not used: url is not an http(s) url",
                             "provider #6 is not used: url is not an http(s) url",
                             "provider #7 is not used: url is not an http(s) url",
                             "provider #9 is not used: clientKey is not a uuid",
                             "provider #10 is not used: clientID is not a uuid"})
        EXPECT_EQ(1, TestLog_CountTagLines(line)) << line;
    json_t *stored = Service_GetConfig(g_BNSService->service);
    EXPECT_EQ(11u, json_array_size(json_object_get(stored, "providers"))) << "skipped elements stay stored";
    json_decref(stored);
}

TEST_F(BNSConfigTest, PlainHttpWorksAndIsWarnedOncePerProvider)
{
    const std::string plain = R"({"providers":[)" + Provider("rooms", "http://bas.example/api") + "]}";
    Configure(plain);
    // The same provider with the same url, only another interval: the count of 1 below covers both
    // calls, so this one must not warn.
    Configure(R"({"pollInterval":20000,"providers":[)" + Provider("rooms", "http://bas.example/api") + "]}");
    EXPECT_EQ(1u, g_BNSService->providerCount);
    EXPECT_EQ(1, TestLog_CountTagLines("provider \"rooms\" is reached over plain http"));
    Configure(R"({"providers":[)" + Provider("rooms", "http://other.example/api") + "]}");
    EXPECT_EQ(2, TestLog_CountTagLines("provider \"rooms\" is reached over plain http")) << "a new url warns again";
    Configure(R"({"providers":[)" + Provider("rooms", "https://other.example/api") + "]}");
    EXPECT_EQ(2, TestLog_CountTagLines("reached over plain http"));
}

// What "read_config" and "write_config" answer, and who may write what.
int s_Scope1 = 0;
// Scope 0 is granted to everyone; the rest depends on s_Scope1, which a test sets to play the
// owner or another user.
int Authorize(const ComMessage *, int scope)
{
    return scope == 0 || s_Scope1;
}

// Goes in through Service_MessageReceived and not, like Ask, straight to the engine, since reading
// and writing the settings pass through the framework. The message is marked as decrypted. It lies
// on the stack, so only its method text has to be released.
int Framework(const char *method, const std::string &body, std::string *reply)
{
    ComMessage m{};
    ComValue_SetString(&m.method, method, 0);
    m.cryptography.AES_Decrypted = 1;
    json_error_t e;
    json_t *b = body.empty() ? nullptr : json_loads(body.c_str(), 0, &e);
    json_t *r = nullptr;
    const int code = Service_MessageReceived(g_BNSService->service, &m, b, &r, 0);
    *reply = Test_Compact(r, "null");
    json_decref(r);
    json_decref(b);
    ComValue_Clear(&m.method);
    return code;
}

TEST_F(BNSConfigTest, ClientKeysAreNeverShownAndOnlyOwnersChangeTheProviders)
{
    g_OwnerTrust_AuthorizeHook = Authorize;
    s_Scope1 = 0;
    Configure(R"({"providers":[)" + Provider("rooms", "https://a.example") + "]}");
    std::string shown;
    ASSERT_EQ(0, Framework("read_config", "", &shown));
    EXPECT_EQ(std::string::npos, shown.find(kClientKey));
    EXPECT_NE(std::string::npos, shown.find(R"x("clientKey":"(hidden)")x"));

    std::string reply;
    // A user without the owner's scope: the intervals, yes; the providers, no.
    EXPECT_EQ(0, Framework("write_config", R"({"pollInterval":60000})", &reply));
    EXPECT_EQ(60000u, g_BNSService->pollInterval);
    EXPECT_EQ(std::string::npos, reply.find(kClientKey));
    // The hidden text stands where the key would be, as in a reply of "read_config". Without the
    // owner's scope the change of url is refused as a whole with -403 and the provider stays where
    // it was.
    const std::string moved = R"x({"providers":[{"id":"rooms","url":"https://evil.example","clientKey":"(hidden)"}]})x";
    EXPECT_EQ(-403, Framework("write_config", moved, &reply));
    EXPECT_EQ("null", reply);
    // The old form would make a provider too, so it needs the same scope.
    EXPECT_EQ(-403, Framework("write_config", R"({"url":"https://evil.example"})", &reply));
    EXPECT_STREQ("https://a.example", g_BNSService->providers[0].url);
    // The shown settings written back change nothing and keep the key.
    json_error_t e;
    json_t *view = json_loads(shown.c_str(), 0, &e);
    // The scope is still missing here. The providers come back as they were shown, which counts as
    // no change, and the new interval proves that the write was carried out.
    json_object_set_new(view, "pollInterval", json_integer(30000));
    char *back = json_dumps(view, JSON_COMPACT);
    json_decref(view);
    EXPECT_EQ(0, Framework("write_config", back, &reply));
    jansson_free_dump(back);
    EXPECT_EQ(30000u, g_BNSService->pollInterval);
    EXPECT_STREQ(kClientKey, g_BNSService->providers[0].clientKey);
    // The owner moves the provider, keeping the hidden key.
    s_Scope1 = 1;
    // The hidden text is replaced by the key stored for the provider with the id "rooms", although
    // its url changes in the same write.
    EXPECT_EQ(0, Framework("write_config", moved, &reply));
    EXPECT_STREQ("https://evil.example", g_BNSService->providers[0].url);
    EXPECT_STREQ(kClientKey, g_BNSService->providers[0].clientKey);
    const std::string file = Test_ReadFile(std::string("apps/") + BNSService_UUID + "/config.json");
    EXPECT_NE(std::string::npos, file.find(kClientKey)) << "the key stays stored";
}

TEST_F(BNSConfigTest, MethodsAnswerStatusListAndSync)
{
    std::string reply;
    EXPECT_EQ(-3, Ask("frobnicate", "{}", &reply));
    EXPECT_EQ(R"({"error":"unknown method"})", reply);
    EXPECT_EQ(-1, Ask("status", "[1]", &reply));
    EXPECT_EQ(R"({"error":"the request must be an object"})", reply);
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(0, Ask("status", "", &reply));
    EXPECT_EQ(R"({"configured":false,"clockSet":false,"busy":false,"providers":0,"calendars":0})", reply);
    g_SystemTimeMS_IsSet = 1;

    Configure(R"({"providers":[)" + Provider("rooms", "https://bas.vesk.test/api") + "]}");
    DeviceCalendar *a = Connect(kCal[0], kCustomer, {kRoom1, kRoom2});
    Connect(kCal[1], kCustomer, {kRoom1});
    Connect(kCal[2], kCustomer, {kRoom2}, 30);
    EXPECT_EQ(0, Ask("status", "{}", &reply));
    EXPECT_EQ(R"({"configured":true,"clockSet":true,"busy":false,"providers":1,"calendars":3})", reply);
    EXPECT_EQ(0, Ask("list", "", &reply));
    // Only the first element is compared. The cut is made where the second calendar's object
    // starts; the + 1 keeps the closing brace of the first.
    EXPECT_EQ(std::string(R"([{"id":")") + kCal[0] + R"(","provider":"rooms","customer":")" + kCustomer +
                  R"(","customerName":"","resources":[{"id":")" + kRoom1 + R"(","name":""},{"id":")" + kRoom2 +
                  R"(","name":""}],"daysAhead":7,"synced":0,"online":false,"lastStatus":0,"lastError":""})",
              reply.substr(0, reply.find("},{\"id\":\"" + std::string(kCal[1])) + 1));

    EXPECT_EQ(-1, Ask("sync", R"({"id":5})", &reply));
    EXPECT_EQ(R"({"error":"id is not a uuid"})", reply);
    EXPECT_EQ(-2, Ask("sync", R"({"id":"c0ffee00-0000-4000-8000-0000000000ff"})", &reply));
    EXPECT_EQ(R"({"error":"no connected open calendar with that id"})", reply);
    EXPECT_EQ(0, Ask("sync", "{}", &reply));
    EXPECT_EQ(R"({"queued":3,"inFlight":0,"configured":true,"clockSet":true})", reply);
    // One request on its way (the worker does not run it here).
    Tick(kWall);
    ASSERT_TRUE(BNSService_IsBusy());
    EXPECT_EQ(a, g_BNSService->request.link->calendar);
    EXPECT_EQ(0, Ask("sync", "{}", &reply));
    // The calendar whose request is on its way is not queued again, so the three are counted as 2
    // and 1. Naming it by id, in capitals too, queues nothing for the same reason.
    EXPECT_EQ(R"({"queued":2,"inFlight":1,"configured":true,"clockSet":true})", reply);
    EXPECT_EQ(0, Ask("sync", std::string(R"({"id":")") + "C0FFEE00-0000-4000-8000-00000000000A" + "\"}", &reply));
    EXPECT_EQ(R"({"queued":0,"inFlight":1,"configured":true,"clockSet":true})", reply);
    // 1 says that a request for the calendar is in flight, 0 that it waits for its turn.
    EXPECT_EQ(1, BNSService_RequestSync(a));
    EXPECT_EQ(0, BNSService_RequestSync(DeviceCalendarService_Find(kCal[1])));
    EXPECT_EQ(-1, BNSService_RequestSync(nullptr));
    // The calendar service reaches the engine through its hooks.
    EXPECT_EQ(1, DeviceCalendar_RequestSync(a));
    json_t *providers = BNSService_ProvidersJSON();
    // The list carries no key and no client id; the name falls back to the id. The caller owns the
    // returned list.
    EXPECT_EQ(R"([{"id":"rooms","name":"rooms","url":"https://bas.vesk.test/api"}])", Test_Compact(providers));
    json_decref(providers);
    EXPECT_EQ(900000u, BNSService_OnlineTimeout());
    EXPECT_EQ(900000u, a->onlineTimeout);
    // Starting the service leaves the request in flight alone; the disabling below drops it and
    // makes the time-out 0.
    ASSERT_EQ(0, Service_Start(g_BNSService->service));
    EXPECT_TRUE(BNSService_IsBusy());
    ASSERT_EQ(0, Service_Disable(g_BNSService->service));
    EXPECT_EQ(0u, BNSService_OnlineTimeout());
    EXPECT_FALSE(BNSService_IsBusy()) << "stopping the service drops the request";
}

TEST_F(BNSConfigTest, LinksFollowTheCalendarsAndTheirConnections)
{
    Configure(R"({"providers":[)" + Provider("rooms", "https://bas.vesk.test/api") + "]}");
    DeviceCalendar *a = Connect(kCal[0], kCustomer, {kRoom1, kRoom2});
    DeviceCalendar *b = Connect(kCal[1], kCustomer, {kRoom1}, 7, "elsewhere");
    // b gets a link although its provider does not exist: the connection alone decides that, and
    // the provider is judged later, by a tick.
    BNSService_Reconcile();
    ASSERT_EQ(2u, g_BNSService->linkCount);
    BookingLink *link = LinkOf(a);
    // Set by hand as if the names had been fetched and the next try was five minutes away (300000
    // ms). The link takes over the text, and the engine releases it when the names go.
    link->namesAt = kWall;
    link->customerName = BNSProtocol_StrdupBounded("Hall", 128);
    link->retryAt = kWall + 300000;
    const int32_t generation = a->basGeneration;

    // Only daysAhead changes: the names stay, the link is due now.
    BasConnection c{};
    ASSERT_EQ(0, DeviceCalendar_GetBas(a, &c));
    c.daysAhead = 14;
    ASSERT_EQ(0, DeviceCalendar_SetBas(a, &c));
    EXPECT_NE(generation, a->basGeneration);
    BNSService_Reconcile();
    EXPECT_EQ(kWall, link->namesAt);
    EXPECT_EQ(0u, link->retryAt);
    EXPECT_EQ(14, link->connection.daysAhead);
    // Another customer: the names go, and the next request asks for them.
    link->retryAt = kWall + 300000;
    std::snprintf(c.customer, sizeof c.customer, "%s", "0c000000-0000-4000-8000-000000000002");
    ASSERT_EQ(0, DeviceCalendar_SetBas(a, &c));
    BNSService_Reconcile();
    EXPECT_EQ(0u, link->namesAt);
    EXPECT_EQ(nullptr, link->customerName);
    EXPECT_EQ(0u, link->retryAt);

    // A provider that is not configured: status -6, logged once, no request.
    Tick(kWall);
    EXPECT_EQ(a, g_BNSService->request.link->calendar);
    // The request for a is dropped and its link put off by a day, which leaves b as the only one
    // that is due in the three ticks below.
    BNSService_DropRequest();
    g_TestLog_TagLines.clear();
    LinkOf(a)->retryAt = kWall + kDay;
    for (int i = 0; i < 3; i++)
        Tick(kWall + 1000 * i);
    EXPECT_FALSE(BNSService_IsBusy());
    EXPECT_EQ(-6, b->lastStatus);
    EXPECT_STREQ("the provider \"elsewhere\" is not configured", b->lastError);
    EXPECT_EQ(1, TestLog_CountTagLines(std::string("calendar ") + kCal[1] + ": the provider \"elsewhere\" is not "
                                                                              "configured; not synced"));

    // Closing a calendar, or taking its connection away, removes its link.
    ASSERT_EQ(0, DeviceCalendar_SetBas(b, nullptr));
    BNSService_Reconcile();
    EXPECT_EQ(1u, g_BNSService->linkCount);
    ASSERT_EQ(0, DeviceCalendarService_Close(a));
    BNSService_Reconcile();
    EXPECT_EQ(0u, g_BNSService->linkCount);
    // Before the wall clock is set nothing is sent.
    Connect(kCal[2], kCustomer, {kRoom1});
    // The tick still brings the links up to date, as the count of 1 shows; it just sends nothing.
    // The next SetUp sets the flag again.
    g_SystemTimeMS_IsSet = 0;
    Tick(kWall);
    EXPECT_FALSE(BNSService_IsBusy());
    EXPECT_EQ(1u, g_BNSService->linkCount);
}

TEST_F(BNSConfigTest, ChangingOnlyTheIntervalsKeepsTheRequestInFlight)
{
    const std::string one = R"({"providers":[)" + Provider("rooms", "https://bas.vesk.test/api") + "]}";
    Configure(one);
    Connect(kCal[0], kCustomer, {kRoom1});
    Tick(kWall);
    ASSERT_TRUE(BNSService_IsBusy());
    // The provider list is the same as before, so the request in flight still fits it. The next
    // call changes the url: a request made for the old one is dropped, and the link is due at
    // once.
    Configure(R"({"pollInterval":60000,"providers":[)" + Provider("rooms", "https://bas.vesk.test/api") + "]}");
    EXPECT_TRUE(BNSService_IsBusy());
    Configure(R"({"pollInterval":60000,"providers":[)" + Provider("rooms", "https://bas2.vesk.test/api") + "]}");
    EXPECT_FALSE(BNSService_IsBusy());
    EXPECT_EQ(0u, g_BNSService->links[0]->retryAt);
}

TEST_F(BNSConfigTest, TheDefaultNameJoinsCustomerAndResourceNames)
{
    DeviceCalendar *c = nullptr;
    ASSERT_EQ(0, DeviceCalendarService_Open(kCal[0], "Calendar", &c));
    const std::string longName(120, 'x');
    struct Row {
        const char *customer;
        std::vector<const char *> resources;
        std::string name;
    };
    // Empty names are left out together with their comma or dash. Control characters and a broken
    // UTF-8 start byte vanish without a space in their place, and a comma and space at the end are
    // trimmed. The long name is cut at 128 bytes: 120 for the x's, 5 for the dash with its two
    // spaces and 3 for "Roo".
    const std::vector<Row> rows = {
        {"Hall", {"Room 1", "Room 2"}, "Hall \xE2\x80\x93 Room 1, Room 2"},
        {"Hall", {"", ""}, "Hall"},
        {"", {"Room 1", "", "Room 3"}, "Room 1, Room 3"},
        {"Ha\nll", {"Room\x7F 1"}, "Hall \xE2\x80\x93 Room 1"},
        {"Caf\xC3", {"Room"}, "Caf \xE2\x80\x93 Room"},
        {longName.c_str(), {"Room 1"}, longName + " \xE2\x80\x93 Roo"},
        {"Hall ,", {}, "Hall"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // All rows use one calendar, so a name offered earlier is replaced by the next offer,
        // until the user sets one.
        BNSService_AutoName(c, row.customer, row.resources.data(), (uint32_t)row.resources.size());
        EXPECT_EQ(row.name, c->name);
    }
    ASSERT_EQ(0, DeviceCalendar_SetName(c, "Mine"));
    BNSService_AutoName(c, "Hall", nullptr, 0);
    EXPECT_STREQ("Mine", c->name) << "a name the user gave stays";
}

}  // namespace
