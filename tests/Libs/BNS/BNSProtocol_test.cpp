// ctest-labels: unit
// The booking-system protocol: the request envelope and its token (checked
// with Python's hmac), responses and their status, booking lists with their
// cap, duplicates, heat rules and bounded texts, epoch-seconds values, and
// the "fetchFrom" window start in local time.

#include "Libs/BNS/BNSProtocol.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace {

// Calls the protocol functions directly, without the engine: JSON goes in as text or as a jansson
// tree, and the tests compare the built envelope, the parsed values, the return codes and the log
// lines. Expected tokens come from a separate Python run, expected window starts from the
// local-time parser. The log lines collect in one global list, so a count is only good if the list
// was cleared first. The fixture compares the live allocations at the end, so each result has to
// be released.
constexpr const char kClient[] = "0c11e000-1111-4222-8333-444444444444";
constexpr const char kKey[] = "0ee00000-1111-4222-8333-555555555555";
// The last digit is a capital A, while BookingJson writes the same resource with a small one, so
// the tests that use both need matching that ignores case.
constexpr const char kRes[] = "0e000000-0000-4000-8000-00000000000A";

class BNSProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        live = g_WAllocator_Test.live;
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
    }
    void TearDown() override
    {
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    int32_t live = 0;
};

// The token is an HMAC-SHA1 keyed with the key's text, dashes included, over time, client id and
// method joined without separators: here "1700000000", the client id, then "GetResourceData".
TEST_F(BNSProtocolTest, RequestsCarryTheTokenPythonsHmacComputes)
{
    json_t *payload = json_pack("{s:[s]}", "customers", kClient);
    json_t *request = BNSProtocol_BuildRequest("GetResourceData", kClient, kKey, 1700000000, payload);
    json_decref(payload);
    ASSERT_NE(nullptr, request);
    const std::string expected = Test_RunPython(
        std::string("import hmac,hashlib\nprint(hmac.new(b'") + kKey + "', b'1700000000" + kClient +
        "GetResourceData', hashlib.sha1).hexdigest())");
    char *text = json_dumps(request, JSON_COMPACT);
    // The whole text is compared, so the order of the keys counts too. The cut to 40 characters
    // drops the line end that Python prints.
    EXPECT_EQ(std::string(R"({"method":"GetResourceData","client":{"api":"1.1.13","id":")") + kClient +
                  R"(","time":1700000000,"token":")" + expected.substr(0, 40) + R"("},"payload":{"customers":[")" +
                  kClient + R"("]}})",
              text);
    jansson_free_dump(text);
    json_decref(request);

    json_t *empty = BNSProtocol_BuildRequest("GetCustomerData", kClient, kKey, 1, json_null());
    EXPECT_EQ("{}", Test_Compact(json_object_get(empty, "payload")));
    json_decref(empty);
    EXPECT_EQ(nullptr, BNSProtocol_BuildRequest("GetCustomerData", kClient, "not-a-key", 1, nullptr));
    EXPECT_EQ(nullptr, BNSProtocol_BuildRequest("", kClient, kKey, 1, nullptr));
    EXPECT_EQ(nullptr, BNSProtocol_BuildRequest("GetCustomerData", kClient, kKey, 32503680001ull, nullptr));
    char token[41];
    EXPECT_EQ(-2, BNSProtocol_Token("", kClient, "m", 1, token));
    EXPECT_EQ(-3, BNSProtocol_Token(kKey, kClient, std::string(120, 'm').c_str(), 1, token));
}

TEST_F(BNSProtocolTest, ResponsesAndTheirStatus)
{
    // -2 is text that is no JSON object, -3 a status that is no object, -4 a code that is no
    // integer or lies out of range. A missing msg comes back as an empty text, not as null.
    struct Case {
        const char *text;
        int result, code;
        const char *msg;
    } cases[] = {
        {R"({"status":{"code":299},"payload":{"list":[]}})", 0, 299, ""},
        {R"({"status":{"code":200,"msg":"ok"}})", 0, 200, "ok"},
        {R"({"status":{"code":10000}})", -4, 0, nullptr},
        {R"({"status":{"code":-1}})", -4, 0, nullptr},
        {R"({"status":{"code":"200"}})", -4, 0, nullptr},
        {R"({"status":[]})", -3, 0, nullptr},
        {R"([1])", -2, 0, nullptr},
        {R"({"status":)", -2, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int code = 0;
        char *msg = nullptr;
        json_t *payload = nullptr;
        EXPECT_EQ(c.result, BNSProtocol_ParseResponse(c.text, &code, &msg, &payload));
        if (c.result == 0) {
            EXPECT_EQ(c.code, code);
            EXPECT_STREQ(c.msg, msg);
        }
        WAllocator_Free(msg);
        json_decref(payload);
    }
    EXPECT_EQ(1, BNSProtocol_IsSuccess(299));
    EXPECT_EQ(0, BNSProtocol_IsSuccess(203));
    // The x's alone are one byte more than 4 MiB (4194304), so the text is refused for its length
    // although it is valid JSON with a good status.
    const std::string huge = "{\"status\":{\"code\":200},\"x\":\"" + std::string(4194305, 'x') + "\"}";
    int code = 0;
    EXPECT_EQ(-2, BNSProtocol_ParseResponse(huge.c_str(), &code, nullptr, nullptr));
}

// The id carries a space in front and an escaped tab behind, so each booking also tests trimming.
// Booking 1 starts at 1750000060 and ends at 1750000090, in seconds. heat and start go in as raw
// JSON, so a text value needs its own quotes.
std::string BookingJson(int i, const std::string &heat = "0", const std::string &start = "")
{
    char id[40];
    std::snprintf(id, sizeof id, "b0000000-0000-4000-8000-%012d", i);
    return std::string(R"({"id":" )") + id + R"(\t","resource":"0e000000-0000-4000-8000-00000000000a","start":)" +
           (start.empty() ? std::to_string(1750000000 + i * 60) : start) + R"(,"end":)" +
           std::to_string(1750000000 + i * 60 + 30) + R"(,"heat":)" + heat + "}";
}

TEST_F(BNSProtocolTest, BookingListsKeepTheEarliestValidOnes)
{
    const char *resources[] = {kRes};
    std::string list;
    // The list runs from the latest start to the earliest, so keeping the first 512 entries as
    // they come would fail: the 88 to drop (600 - 512) stand at its front.
    for (int i = 599; i >= 0; i--)
        list += std::string(list.empty() ? "" : ",") + BookingJson(i);
    json_t *payload = json_loads(("{\"list\":[" + list + "]}").c_str(), 0, nullptr);
    BookingList bookings;
    ASSERT_EQ(0, BNSProtocol_ParseBookings(payload, resources, 1, &bookings));
    json_decref(payload);
    ASSERT_EQ(512u, bookings.count);
    EXPECT_EQ(1750000000000u, bookings.items[0].start);
    EXPECT_STREQ(kRes, bookings.items[0].resource) << "the requested spelling";
    for (uint32_t i = 1; i < bookings.count; i++)
        EXPECT_LE(bookings.items[i - 1].start, bookings.items[i].start);
    EXPECT_EQ(1, TestLog_CountTagLines("booking cap 512 reached: 88 bookings with the latest starts dropped"));
    BNSProtocol_BookingList_Dispose(&bookings);

    // Halves round away from zero, 2.5 to 3 and -2.5 to -3. 999.4 stays 999, while 999.7 rounds to
    // 1000 and is already reported as clamped. An unknown code such as -5 is kept in the booking.
    // Where the warning is null the log is not checked.
    struct Heat {
        const char *json;
        int32_t heat;
        const char *warning;
    } heats[] = {
        {"2.5", 3, nullptr},          {"-2.5", -3, nullptr},
        {"999.4", 999, nullptr},      {"999.7", 1000, "heat out of range, clamped to 1000"},
        {"1000.4", 1000, "heat out of range, clamped to 1000"}, {"\"20\"", 0, "heat missing or not a number, using 0"},
        {"-5", -5, "unknown heat code -5, controlled as 0"},    {"-1001", -1000, "heat out of range, clamped to -1000"},
    };
    for (const Heat &h : heats) {
        SCOPED_TRACE(h.json);
        g_TestLog_TagLines.clear();
        json_t *p = json_loads(("{\"list\":[" + BookingJson(1, h.json) + "]}").c_str(), 0, nullptr);
        ASSERT_EQ(0, BNSProtocol_ParseBookings(p, resources, 1, &bookings));
        json_decref(p);
        ASSERT_EQ(1u, bookings.count);
        EXPECT_EQ(h.heat, bookings.items[0].heat);
        if (h.warning) {
            EXPECT_EQ(1, TestLog_CountTagLines(h.warning));
        }
        BNSProtocol_BookingList_Dispose(&bookings);
    }

    // Duplicates in another case, text starts, bad entries, a bounded title.
    std::string title = std::string(254, 't') + "\xE2\x82\xAC" + "tail";  // the euro sign crosses byte 256
    // Four of the eight entries survive: 1, 2, 3 and 7. The second repeats id 1 in capitals, 4 has
    // a plus sign in its start, 5 names a resource that was not asked for and 6 ends when it
    // starts. The duplicate has the earlier start, 1, so it is the place in the list that decides
    // which one stays.
    std::string entries = BookingJson(1) + "," +
                          R"({"id":"B0000000-0000-4000-8000-000000000001","resource":")" + kRes +
                          R"(","start":1,"end":2},)" + BookingJson(2, "0", "\"1750000120\"") + "," +
                          BookingJson(3, "0", "\"01750000180\"") + "," + BookingJson(4, "0", "\"+1750000240\"") + "," +
                          R"({"id":"b0000000-0000-4000-8000-000000000005","resource":"0e000000-0000-4000-8000-000000000099","start":1,"end":2},)" +
                          R"({"id":"b0000000-0000-4000-8000-000000000006","resource":")" + kRes +
                          R"(","start":5,"end":5},)" + R"({"id":"b0000000-0000-4000-8000-000000000007","resource":")" +
                          kRes + R"(","start":7,"end":8,"title":")" + title + "\"}";
    json_t *p = json_loads(("{\"list\":[" + entries + "]}").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(0, BNSProtocol_ParseBookings(p, resources, 1, &bookings));
    json_decref(p);
    ASSERT_EQ(4u, bookings.count);
    EXPECT_STREQ("b0000000-0000-4000-8000-000000000007", bookings.items[0].id) << "the earliest start first";
    EXPECT_EQ(254u, std::strlen(bookings.items[0].title)) << "cut before the character that crosses 256 bytes";
    EXPECT_EQ(1750000060000u, bookings.items[1].start) << "the first of two ids that differ in case";
    EXPECT_EQ(1750000120000u, bookings.items[2].start);
    EXPECT_EQ(1750000180000u, bookings.items[3].start);
    BNSProtocol_BookingList_Dispose(&bookings);
    json_t *array = json_array();
    // Nothing is disposed after this, so a refused payload must leave no memory in the list.
    EXPECT_EQ(-2, BNSProtocol_ParseBookings(array, resources, 1, &bookings)) << "a payload that is no object";
    json_decref(array);
}

TEST_F(BNSProtocolTest, FetchFromStartsTheWindowInLocalTime)
{
    ScopedTZ zone("Europe/Stockholm");
    // Day, week and month need an applied zone, so the flag is set here and put back at the end
    // for the tests that follow.
    const uint8_t applied = g_VeskCore.timezoneApplied;
    g_VeskCore.timezoneApplied = 1;
    uint64_t now = 0;
    ASSERT_EQ(0, DateTimeMS_ParseLocalToEpoch("2027-03-02 10:30:00", &now));  // a Tuesday
    auto local = [](const char *text) {
        uint64_t t = 0;
        EXPECT_EQ(0, DateTimeMS_ParseLocalToEpoch(text, &t)) << text;
        return t;
    };
    // From Tuesday 2 March a week starts on Monday 1 March, so "week-2d" is 27 February. "day+1d"
    // would be 3 March and is held back to now. 99999 weeks reach back before the epoch and stop
    // at 0, while an offset of 100000 is an error. An error still gives a usable start, today's
    // midnight.
    struct Case {
        const char *text;
        int result;
        uint64_t from;
    } cases[] = {
        {"now", 0, now},
        {"now-90m", 0, now - 90 * 60000},
        {"day", 0, local("2027-03-02")},
        {"day-3d", 0, local("2027-02-27")},
        {"week", 0, local("2027-03-01")},
        {"week-2d", 0, local("2027-02-27")},
        {"week-1w", 0, local("2027-02-22")},
        {"month", 0, local("2027-03-01")},
        {"month+2h", 0, local("2027-03-01 02:00:00")},
        {"day+1d", 0, now},
        {"day+100000d", -1, local("2027-03-02")},
        {"dayx", -1, local("2027-03-02")},
        {"", -1, local("2027-03-02")},
        {"now-99999w", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Not 0, so that the row expecting 0 fails if the value is never written.
        uint64_t from = 1;
        EXPECT_EQ(c.result, BNSProtocol_ParseFetchFrom(c.text, now, &from));
        EXPECT_EQ(c.from, from);
    }
    EXPECT_EQ(3, TestLog_CountTagLines("is invalid, using \"day\""));
    g_VeskCore.timezoneApplied = 0;
    uint64_t from = 0;
    EXPECT_EQ(-3, BNSProtocol_ParseFetchFrom("week", now, &from));
    EXPECT_EQ(now, from);
    EXPECT_EQ(0, BNSProtocol_ParseFetchFrom("now-1h", now, &from)) << "now needs no local time";
    g_VeskCore.timezoneApplied = applied;
}

}  // namespace
