// ctest-labels: unit
// Week schedules: the schedule file and its step, the collection's session
// as the cloud meets it (answers read with jansson, files with Python's
// json), and the week-schedule block (type 801) through the real engine.
// The wall clock is the manual one, stepped by the test; the schedules'
// step runs with the task clock the test hands in.

#include "Libs/wScheduleV2/wSchedulesV2.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Blocks/Scheduling/AdvancedSchedule.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestJson.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestScheduleItems.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace fs = std::filesystem;

namespace {

using H = LogicHarness;

// The two schedule ids differ in their first group, so a mix-up shows at once in a failed
// comparison. Only kSchedule has its file and event log paths spelled out below.
constexpr const char kSchedule[] = "5c5c5c5c-1111-4222-8333-444444444444";
constexpr const char kOther[] = "6d6d6d6d-1111-4222-8333-444444444444";
constexpr const char kOwnerId[] = "0a0a0a0a-1111-4222-8333-444444444444";
// Both paths are relative to the working directory and lie in the "Schedules" directory that SetUp
// removes, so no test sees a file left by an earlier one.
const std::string kFile = std::string("Schedules/") + kSchedule + ".json";
const std::string kEvents = std::string("Schedules/") + kSchedule + ".events";

// The local epoch of a "YYYY-MM-DD HH:MM:SS" text in the test's zone.
uint64_t Local(const char *text)
{
    // The result is in seconds, so callers multiply by 1000 before they set the wall clock. A text
    // that does not parse fails the test but does not stop it.
    DateTime dt;
    EXPECT_EQ(0, DateTime_Parse(&dt, text)) << text;
    return dt.epoch;
}

// A daily item 08:00-17:00 (from 2025-01-01) naming outputs, with a value.
std::string Daily(const char *uuidText, const char *title, const char *outputs = R"(["Fan"])",
                  const char *times = R"([{"start": "08:00:00", "end": "17:00:00"}])", const char *more = "")
{
    // The pieces are pasted in as raw JSON: outputs and times must be whole arrays, and more must
    // end with a comma because "holidays" follows it directly, as in "endDate": "2025-06-04", with
    // its comma.
    return std::string(R"({"uuid": ")") + uuidText + R"(", "title": ")" + title +
           R"(", "description": "", "startDate": "2025-01-01", )" + more +
           R"("holidays": "ignore", "priority": 0, "outputs": )" + outputs +
           R"(, "value": {"enabled": true, "value": 21.5}, "excludes": {"range": [], "event": []},
              "repeat": {"type": "week", "every": 1, "days": ["all"], "time": )" + times + R"(, "range": []}})";
}
const char kItemA[] = "0000000a-0000-4000-8000-000000000001";
const char kItemB[] = "0000000b-0000-4000-8000-000000000002";

// Fixture that gives each test an empty directory, a fresh collection and a wall clock at 07:00 on
// Monday 2 June 2025. Tests drive a schedule directly with StepAt or talk to the collection as the
// cloud does with Ask.
class SchedulesTest : public LogicTest {
protected:
    static void SetUpTestSuite() { (void)AuthKeys_Private(kOwnerId); }
    void SetUp() override
    {
        LogicTest::SetUp();
        std::error_code ec;
        fs::remove_all("Schedules", ec);
        // The start is one hour before Daily's usual 08:00 run, which is where the 3600 seconds in
        // the tests come from. The clock is set before the collection exists, so nothing in it
        // sees another time first.
        PlatformClock_SetWall(Local("2025-06-02 07:00:00") * 1000);
        ASSERT_EQ(0, wSchedulesV2_InitializeGlobal());
        // c only borrows the global collection. A test that disposes of the global must fetch c
        // again before using it or Ask.
        c = g_wSchedulesV2;
        ASSERT_NE(nullptr, c);
    }
    void TearDown() override
    {
        // The collection goes before the harness is torn down, and the wall clock is put back last
        // so that later suites start from the usual time.
        wSchedulesV2_DisposeGlobal();
        LogicTest::TearDown();
        PlatformClock_SetWall(kTestWallStartMs);
    }

    // A request as the cloud sends it (decrypted unless told), its code and
    // reply.
    int Ask(const char *method, const std::string &body, std::string *reply = nullptr, bool decrypted = true)
    {
        // The message carries just the method name and the decrypted flag. No signer is ever set,
        // which is what the owner test relies on to be refused.
        ComMessage *m = nullptr;
        EXPECT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Request, 0, &m));
        EXPECT_EQ(0, ComValue_SetString(&m->method, method, 0));
        m->cryptography.AES_Decrypted = decrypted ? 1 : 0;
        json_error_t e;
        json_t *b = json_loads(body.c_str(), JSON_DECODE_ANY, &e);
        EXPECT_NE(nullptr, b) << body;
        // Stays null when the method gives no answer; Test_Compact then yields "none", the text
        // the tests compare with. json_decref accepts null, so no check is needed below.
        json_t *r = nullptr;
        const int code = wSchedulesV2_JSON_Received(c, m, b, &r, 0);
        if (reply)
            *reply = Test_Compact(r);
        // The reply belongs to the caller, so it is released here, after its text has been copied
        // out.
        json_decref(r);
        json_decref(b);
        ComMessage_DisposePtr(&m);
        return code;
    }
    // Expects 0, the code for a schedule opened by this call, whether new or from its file. One
    // that is already open gives 1, so call this once for each id in a test.
    wScheduleV2 *Open(const char *id = kSchedule, const char *name = "Hall")
    {
        wScheduleV2 *s = nullptr;
        EXPECT_EQ(0, wSchedulesV2_OpenOrCreate(c, id, name, nullptr, &s));
        return s;
    }
    // One step of the schedule with the wall clock at a local time (the
    // task clock a second on each time).
    void StepAt(wScheduleV2 *s, const char *when)
    {
        // The wall clock must move before the work call, since the step judges the items by it.
        // The task clock gains one second however far the wall jumps, even from one day to the
        // next.
        PlatformClock_SetWall(Local(when) * 1000);
        taskMs += 1000;
        wScheduleV2_Work(s, taskMs);
    }
    // The Python snippet finds the parsed file in d. What it prints comes back with the final
    // newline, and booleans read as Python writes them, such as False.
    static std::string File(const std::string &path, const char *python)
    {
        return Test_RunPython(std::string("import json\nd=json.load(open('") + path + "'))\n" + python);
    }

    // Being a member, the zone is in force before SetUp runs and until after TearDown, so Local is
    // right in both. In June the zone is two hours ahead of UTC: 07:00 local is 05:00 UTC.
    ScopedTZ zone{"Europe/Stockholm"};
    wSchedulesV2 *c = nullptr;
    uint64_t taskMs = 100000;
};

// ---- the file -----------------------------------------------------------------------------------

TEST_F(SchedulesTest, AScheduleIsWrittenAtOnceAndKeepsWhatItsFileSays)
{
    // The slots without an initializer are zeroed, so they are empty names. The file lists those
    // too, which is why eight entries are expected for two names.
    const char outputs[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1] = {"Fan", "Light"};
    wScheduleV2 *s = nullptr;
    ASSERT_EQ(0, wSchedulesV2_OpenOrCreate(c, kSchedule, "Hall", outputs, &s));
    EXPECT_EQ("2 Hall ['Fan', 'Light', '', '', '', '', '', ''] [] False\n",
              File(kFile, "print(d['version'], d['name'], d['outputs'], d['items'], d['value']['enabled'])"));
    wScheduleV2 *again = nullptr;
    // 1 means the schedule was already open: the same object comes back and the name "Other" is
    // not taken over.
    EXPECT_EQ(1, wSchedulesV2_OpenOrCreate(c, kSchedule, "Other", nullptr, &again));
    EXPECT_EQ(s, again);
    wSchedulesV2_RemoveSchedule(c, s);

    // The file's name and outputs hold over what the opener gives.
    ASSERT_EQ(0, wSchedulesV2_OpenOrCreate(c, kSchedule, "Renamed", nullptr, &s));
    EXPECT_STREQ("Hall", s->name);
    EXPECT_STREQ("Light", s->outputs[1].name);
    wSchedulesV2_RemoveSchedule(c, s);
    EXPECT_TRUE(fs::exists(kFile)) << "closing keeps the file";
}

// Three things the opener cannot use stand at the path in turn: a newer version, cut-off JSON and
// a directory. Each must give -1 and stay exactly as it was, or a user's schedule could be lost by
// opening it.
TEST_F(SchedulesTest, AFileOfAHigherVersionStaysShutAndUntouched)
{
    fs::create_directories("Schedules");
    const std::string v3 = std::string(R"({"version":3,"uuid":")") + kSchedule + R"(","name":"Future","items":[]})";
    ASSERT_TRUE(Test_WriteFile(kFile, v3));
    wScheduleV2 *s = nullptr;
    EXPECT_EQ(-1, wSchedulesV2_OpenOrCreate(c, kSchedule, "Hall", nullptr, &s));
    EXPECT_EQ(v3, Test_ReadFile(kFile));
    ASSERT_TRUE(Test_WriteFile(kFile, "{\"version\":2,"));
    EXPECT_EQ(-1, wSchedulesV2_OpenOrCreate(c, kSchedule, "Hall", nullptr, &s));
    // The count is one because the version 3 file is valid JSON and is refused for its version,
    // not by the parser.
    EXPECT_EQ(1, H::Logged("JSON error:"));
    EXPECT_EQ("{\"version\":2,", Test_ReadFile(kFile)) << "nor is a broken one replaced";
    // What stands at the path but cannot be read is not made anew either.
    fs::remove(kFile);
    // Making the inner directory turns the schedule's path itself into a directory that is not
    // empty, so it can be neither read as a file nor removed by a plain delete.
    fs::create_directories(kFile + "/inside");
    EXPECT_EQ(-1, wSchedulesV2_OpenOrCreate(c, kSchedule, "Hall", nullptr, &s));
    EXPECT_TRUE(fs::is_directory(kFile + "/inside"));
    // The failed opens leave no half-made schedule in the collection's list.
    EXPECT_EQ(0, c->schedules.count);
}

// Two of the three stored items are dropped, one for its repeated uuid and one for its missing
// start date, yet the file still opens and gives a single warning.
TEST_F(SchedulesTest, AFileWithTwoItemsOfOneUuidOpensWithTheFirstAndIsRewritten)
{
    fs::create_directories("Schedules");
    ASSERT_TRUE(Test_WriteFile(kFile, std::string(R"({"version":2,"uuid":")") + kSchedule +
                                          R"(","name":"Hall","value":{"enabled":true,"unit":"C","max":25,"min":18},)"
                                          R"("outputs":["Fan"],"items":[)" + Daily(kItemA, "first") + "," +
                                          Daily(kItemA, "second") + "," + R"({"title": "no start"}]})"));
    wScheduleV2 *s = Open();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, s->items.count);
    EXPECT_EQ(1, H::Logged("Warning! Found errors in wScheduleV2 \"Hall\"!"));
    // The test wrote max as 25 and reads back 25.0, so the file really was written again, not just
    // cleaned up in memory.
    EXPECT_EQ("1 first C 25.0\n", File(kFile, "print(len(d['items']), d['items'][0]['title'], d['value']['unit'],"
                                              " d['value']['max'])"));
}

// ---- the step ------------------------------------------------------------------------------------------

TEST_F(SchedulesTest, TheStepPicksTheFirstItemSetsOutputsAndLogsEachChangeOnce)
{
    // The order matters: Fan is output 1 and Light is output 2, so they are bits 1 and 2 of the
    // output mask checked below.
    const char outputs[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1] = {"Fan", "Light"};
    wScheduleV2 *s = nullptr;
    ASSERT_EQ(0, wSchedulesV2_OpenOrCreate(c, kSchedule, "Hall", outputs, &s));
    wScheduleV2Item *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, TestScheduleItems_Create(s, Daily(kItemA, "day", R"(["Fan"])"), &a));
    ASSERT_EQ(0, TestScheduleItems_Create(s, Daily(kItemB, "evening", R"(["Light", "Fan"])",
                                                   R"([{"start": "16:00:00", "end": "18:00:00"}])",
                                                   R"("endDate": "2025-06-04", )"),
                                          &b));
    StepAt(s, "2025-06-02 07:00:00");  // the first call only starts the clock
    EXPECT_EQ(0, s->hasItem);
    StepAt(s, "2025-06-02 07:00:00");
    // Item a starts at 08:00 and b at 16:00, so a is the one to show while neither runs.
    EXPECT_EQ(a, s->activeItem) << "the earliest start";
    EXPECT_EQ(1, s->hasItem);
    EXPECT_EQ(0, s->active);
    EXPECT_EQ(3600, s->secondsToStart);
    // From 07:00 to the end at 17:00 is ten hours. The end is counted for a coming item too, not
    // only for a running one.
    EXPECT_EQ(10 * 3600, s->secondsToEnd);
    // A coming item sets no outputs; the mask is built from running items only.
    EXPECT_EQ(0, s->outputMask);
    EXPECT_EQ(0, s->changed) << "saved";

    StepAt(s, "2025-06-02 16:30:00");
    EXPECT_EQ(1, s->active);
    EXPECT_EQ(0, s->secondsToStart);
    // Both items run at 16:30, but a started first and stays the active one: 17:00 less 16:30 is
    // 1800 seconds.
    EXPECT_EQ(1800, s->secondsToEnd);
    // a gives Fan, bit 1, and b gives Light and Fan, bits 2 and 1. Joined they make 3.
    EXPECT_EQ(3, s->outputMask) << "Fan from both, Light from the evening";
    StepAt(s, "2025-06-02 17:30:00");
    EXPECT_EQ(3, s->outputMask) << "only the evening runs, and it names both";
    EXPECT_EQ(b, s->activeItem) << "the day's next start is tomorrow";
    // The evening item's last day is the 3rd: it ends and leaves the schedule.
    StepAt(s, "2025-06-03 18:00:00");
    // b's endDate is 2025-06-04 and that day is not included, so its last run ends at 18:00 on the
    // 3rd, the very second of this step. The removal also reaches the file.
    EXPECT_EQ(1, s->items.count);
    EXPECT_EQ("1 day\n", File(kFile, "print(len(d['items']), d['items'][0]['title'])"));

    const std::string events = Test_ReadFile(kEvents);
    // A log line holds 1, the epoch second of the step, the event and the item's uuid, ended by CR
    // LF. The second is that of the step that noticed the change: a began at 08:00 but is logged
    // at 16:30, since no step ran in between.
    const std::string sec = std::to_string(Local("2025-06-02 16:30:00"));
    EXPECT_NE(std::string::npos, events.find("1," + sec + ",itemActivated," + kItemA + "\r\n")) << events;
    EXPECT_NE(std::string::npos, events.find("1," + sec + ",itemActivated," + kItemB + "\r\n")) << events;
    const std::string later = std::to_string(Local("2025-06-02 17:30:00"));
    EXPECT_NE(std::string::npos, events.find("1," + later + ",itemUnactivated," + kItemA + "\r\n"))
        << "the end of a run is logged in the step that finds the next one\n" << events;
    EXPECT_NE(std::string::npos, events.find(",itemEnded," + std::string(kItemB) + "\r\n")) << events;

    // Disabled: the status falls back to no item at the next step.
    s->disabled = 1;
    // Item a would be running at 09:00, so only the flag can explain the missing item. -1 marks a
    // time that does not exist, as 0 means now.
    StepAt(s, "2025-06-04 09:00:00");
    EXPECT_EQ(0, s->hasItem);
    EXPECT_EQ(-1, s->secondsToStart);
    EXPECT_EQ(-1, s->secondsToEnd);
}

// Here the schedules are not stepped by hand. The collection's own task must reach both, and at
// least twice, because a schedule's first step only starts its clock.
TEST_F(SchedulesTest, TheCollectionsTaskWorksEveryOpenSchedule)
{
    wScheduleV2 *s = Open(), *t = Open(kOther);
    ASSERT_EQ(0, TestScheduleItems_Create(s, Daily(kItemA, "a"), nullptr));
    ASSERT_EQ(0, TestScheduleItems_Create(t, Daily(kItemB, "b"), nullptr));
    PlatformClock_SetWall(Local("2025-06-02 09:00:00") * 1000);
    // The worker runs one normal task a pass.
    for (int i = 0; i < 30; i++) {
        // Thirty passes of 200 ms give six seconds of task time, room for the task to come round
        // several times between the worker's other tasks.
        PlatformClock_Advance(200);
        const uint64_t now = SystemMonotonicMS(nullptr);
        (void)StateMachineWorker_Work(&now);
    }
    EXPECT_EQ(1, s->active);
    EXPECT_EQ(1, t->active);
}

// ---- the session --------------------------------------------------------------------------------------

TEST_F(SchedulesTest, TheSessionRefusesWhatDidNotArriveDecryptedAndStrangers)
{
    std::string reply;
    // The flag is checked before the method: even the harmless "discover" gets -1 and no reply
    // when the message did not arrive decrypted.
    EXPECT_EQ(-1, Ask("discover", "{}", &reply, false));
    EXPECT_EQ("none", reply);
    EXPECT_EQ(0, Ask("discover", "{}", &reply)) << "an unowned unit admits anyone";
    EXPECT_EQ(R"({"name":"wSchedulesV2","version":2})", reply);
    // An unknown method is not an error. It gives 0 and no reply.
    EXPECT_EQ(0, Ask("nosuchmethod", "{}", &reply));
    EXPECT_EQ("none", reply);
    TrustOwners_Start();
    ASSERT_EQ(0, TrustOwners_AddPending(kOwnerId, "a@example.org"));
    EXPECT_EQ(-403, Ask("list", "{}", &reply)) << "nobody signed it";
    EXPECT_EQ("none", reply);
    // No schedule is open here, so a lookup would have given -2. Getting -403 shows that the owner
    // check comes before the uuid is looked up.
    EXPECT_EQ(-403, Ask("delete", std::string(R"({"uuid":")") + kSchedule + "\"}", &reply));
    TrustOwners_Stop();
}

TEST_F(SchedulesTest, CreateListReadDeleteAndCreateAgain)
{
    std::string reply;
    // The outputs hold two traps. The number 3 is skipped without leaving a gap, so Light becomes
    // the second output, and the 40-character name is cut to its first 32 characters, as the read
    // below shows.
    EXPECT_EQ(0, Ask("create", std::string(R"({"uuid":")") + kSchedule +
                                   R"(","name":"Gym","outputs":["Fan",3,"Light","0123456789012345678901234567890123456789"]})",
                     &reply));
    EXPECT_EQ(std::string(R"({"name":"Gym","uuid":")") + kSchedule + "\"}", reply);
    // A uuid that is not valid is replaced by a random one instead of being refused, and a missing
    // name becomes "Unnamed". The caller has to take the id from the reply.
    EXPECT_EQ(0, Ask("create", R"({"uuid":"not-a-uuid"})", &reply));
    json_t *made = json_loads(reply.c_str(), 0, nullptr);
    // The text is copied into a string of its own before the JSON that holds it is released.
    const std::string random = JSON_getString(made, "uuid", "", nullptr);
    json_decref(made);
    EXPECT_TRUE(uuid_Validate(random.c_str())) << reply;
    EXPECT_NE(std::string::npos, reply.find("\"name\":\"Unnamed\""));

    EXPECT_EQ(0, Ask("list", "{}", &reply));
    EXPECT_EQ(std::string(R"([{"name":"Gym","uuid":")") + kSchedule + R"("},{"name":"Unnamed","uuid":")" + random +
                  "\"}]",
              reply);
    // With "items" false the reply leaves the items out and keeps just the settings.
    EXPECT_EQ(0, Ask("read", std::string(R"({"uuid":")") + kSchedule + R"(","items":false})", &reply));
    EXPECT_EQ(std::string(R"({"name":"Gym","outputs":["Fan","Light","01234567890123456789012345678901","","","","",""],)"
                          R"("uuid":")") +
                  kSchedule + R"(","value":{"enabled":false,"max":0.0,"min":0.0,"unit":""},"version":2})",
              reply);
    EXPECT_EQ(-1, Ask("read", "{}", &reply));
    EXPECT_EQ("\"Missing uuid\"", reply);
    EXPECT_EQ(-2, Ask("read", std::string(R"({"uuid":")") + kOther + "\"}", &reply));
    EXPECT_EQ("\"Schedule not found\"", reply);

    // Delete closes the schedule and takes it off the list but leaves its file. That is why the
    // second delete gives -2 and the later create brings back "Gym" instead of "New".
    EXPECT_EQ(0, Ask("delete", std::string(R"({"uuid":")") + kSchedule + "\"}", &reply));
    EXPECT_EQ("{}", reply);
    EXPECT_EQ(0, Ask("list", "{}", &reply));
    EXPECT_EQ(std::string::npos, reply.find(kSchedule));
    EXPECT_TRUE(fs::exists(kFile));
    EXPECT_EQ(-2, Ask("delete", std::string(R"({"uuid":")") + kSchedule + "\"}", &reply));
    EXPECT_EQ(0, Ask("create", std::string(R"({"uuid":")") + kSchedule + R"(","name":"New"})", &reply));
    EXPECT_EQ(std::string(R"({"name":"Gym","uuid":")") + kSchedule + "\"}", reply) << "loaded from its file again";
}

// A write must take effect whole or not at all. One good write sets the state, then each refused
// one is checked against the file, the item list and the name.
TEST_F(SchedulesTest, WriteReplacesAllOrNothing)
{
    wScheduleV2 *s = Open();
    ASSERT_NE(nullptr, s);
    const std::string id = std::string(R"("uuid":")") + kSchedule + "\"";
    std::string reply;
    EXPECT_EQ(0, Ask("write", "{" + id + R"(,"version":2,"name":"Hall","value":{"enabled":true,"unit":"C","max":25,"min":17},"items":[)" +
                                 Daily(kItemA, "a") + "]}",
                     &reply));
    EXPECT_EQ("{}", reply);
    EXPECT_EQ("Hall 1 C 17.0\n", File(kFile, "print(d['name'], len(d['items']), d['value']['unit'], d['value']['min'])"));
    // The exact bytes are kept, so even a rewrite with the same meaning but another layout would
    // be noticed.
    const std::string before = Test_ReadFile(kFile);

    // In the two item cases the first item is good and the second is bad, so storing items one by
    // one would leave traces. The messages count items from 0: "item 1" is the second.
    struct Case {
        const char *name;
        std::string body;
        std::string reply;
    } refused[] = {
        {"an item without a start date", "{" + id + R"(,"version":2,"name":"Other","items":[)" + Daily(kItemB, "b") +
                                             R"(,{"title":"no start"}]})",
         "\"Failed to write schedule: item 1 is not a valid item\""},
        {"two items of one uuid", "{" + id + R"(,"version":2,"items":[)" + Daily(kItemB, "b") + "," +
                                      Daily(kItemB, "c") + "]}",
         "\"Failed to write schedule: item 1 repeats the uuid of an earlier item\""},
        {"version 1", "{" + id + R"(,"version":1,"name":"Other","items":[]})", "\"Failed to write schedule\""},
        {"no version", "{" + id + R"(,"name":"Other"})", "\"Failed to write schedule\""},
    };
    // Inside this loop c is the case and hides the fixture's collection. Ask is a member function
    // and still uses the collection.
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-3, Ask("write", c.body, &reply));
        EXPECT_EQ(c.reply, reply);
        EXPECT_EQ(before, Test_ReadFile(kFile)) << "the stored schedule stays as it was";
        ASSERT_EQ(1, s->items.count);
        EXPECT_STREQ("a", ((wScheduleV2Item *)s->items.first->item)->title.text);
        EXPECT_STREQ("Hall", s->name);
    }
    EXPECT_EQ(1, H::Logged("wSchedulesV2_ApplyWrite: CreateItem[1] failed: -2"));

    // Without "items" only the settings change, and equal ones write nothing.
    fs::remove(kFile);
    // The value object names only the unit. Enabled, max and min keep what they had, otherwise
    // this would count as a change and write the file.
    EXPECT_EQ(0, Ask("write", "{" + id + R"(,"version":2,"name":"Hall","value":{"unit":"C"}})", &reply));
    EXPECT_FALSE(fs::exists(kFile)) << "nothing changed, nothing written";
    EXPECT_EQ(0, Ask("write", "{" + id + R"(,"version":2,"name":"Gym"})", &reply));
    // The changed name brings the file back, still with its one item, as the request had no
    // "items" to replace it.
    EXPECT_EQ("Gym 1\n", File(kFile, "print(d['name'], len(d['items']))"));
    EXPECT_EQ(-1, Ask("write", R"({"version":2})", &reply));
    EXPECT_EQ(-2, Ask("write", std::string(R"({"uuid":")") + kOther + R"(","version":2})", &reply));
}

TEST_F(SchedulesTest, ItemEventsListsEachItemsOccurrences)
{
    wScheduleV2 *s = Open();
    ASSERT_EQ(0, TestScheduleItems_Create(s, Daily(kItemA, "a"), nullptr));
    ASSERT_EQ(0, TestScheduleItems_Create(s, Daily(kItemB, "b", R"([])", R"([{"start": "18:00:00", "end": "19:00:00"}])"),
                                          nullptr));
    const std::string id = std::string(R"("uuid":")") + kSchedule + "\"";
    std::string reply;
    // The range runs from the start of the 2nd to the start of the 3rd, so b's run at 18:00 on the
    // 3rd is outside it. Item a is left out because the request names b.
    EXPECT_EQ(0, Ask("item.events", "{" + id + R"(,"from":"2025-06-02","to":"2025-06-03","item":")" + kItemB + "\"}",
                     &reply));
    EXPECT_EQ(std::string(R"([{"events":[{"end":"2025-06-02 19:00:00","start":"2025-06-02 18:00:00"}],"title":"b","uuid":")") +
                  kItemB + "\"}]",
              reply);
    // Seven days would give seven runs of the first item. "max" cuts them to two, while the second
    // item is still listed.
    EXPECT_EQ(0, Ask("item.events", "{" + id + R"(,"from":"2025-06-02","to":"2025-06-09","max":2})", &reply));
    json_t *v = json_loads(reply.c_str(), 0, nullptr);
    EXPECT_EQ(2u, json_array_size(v));
    EXPECT_EQ(2u, json_array_size(json_object_get(json_array_get(v, 0), "events")));
    json_decref(v);
    // A date that cannot be read gives an empty list with code 0, unlike a missing one, which is
    // refused with -3.
    EXPECT_EQ(0, Ask("item.events", "{" + id + R"(,"from":"someday","to":"2025-06-09"})", &reply));
    EXPECT_EQ("[]", reply);
    EXPECT_EQ(-3, Ask("item.events", "{" + id + R"(,"from":"2025-06-02"})", &reply));
    EXPECT_EQ("\"Missing from/to\"", reply);
}

// ---- the block ------------------------------------------------------------------------------------------

std::string Block(unsigned id, const std::string &constants)
{
    return H::BlockObject(id, 801, "\"constant\": {" + constants + "}");
}
// A null name leaves "Name" out, which is not the same as an empty one: without the key the block
// falls back to "NoName", while "" gives the application's name alone.
std::string ScheduleBlock(unsigned id = 1, const char *name = nullptr, const char *uuidText = kSchedule)
{
    return Block(id, std::string(R"("UUID": ")") + uuidText + R"(", "Output1": "Fan", "Output2": "Light")" +
                         (name ? std::string(R"(, "Name": ")") + name + "\"" : ""));
}

TEST_F(SchedulesTest, TheBlockFollowsItsSchedulesActiveItem)
{
    ASSERT_EQ(0, h.Load(H::Document(ScheduleBlock())));
    // The reference stays tied to the block's input, so the assignment further down takes effect
    // at the next engine step.
    uint8_t &disabled = h.FeedBool(1, "Disabled");
    h.Step(1.0, 1);  // the collection is there: the schedule opens
    ASSERT_EQ(1, c->schedules.count);
    wScheduleV2 *s = (wScheduleV2 *)c->schedules.first->item;
    EXPECT_STREQ("App/NoName", s->name);
    EXPECT_STREQ("Light", s->outputs[1].name);
    ASSERT_EQ(0, TestScheduleItems_Create(s, Daily(kItemA, "Morning", R"(["Light", "Fan"])"), nullptr));

    // Two schedule steps are needed, as the first only starts its clock. The engine step comes
    // after them, because the block copies the status the schedule has already worked out.
    StepAt(s, "2025-06-02 07:00:00");
    StepAt(s, "2025-06-02 07:00:00");
    h.Step(2.0, 2);
    EXPECT_EQ(0, *h.Bool(1, "Active"));
    EXPECT_EQ(0.0, *h.Dec(1, "Value")) << "a coming item gives no value";
    EXPECT_EQ(3600.0, *h.Dec(1, "TimeToNext"));
    EXPECT_EQ((double)Local("2025-06-02 08:00:00"), *h.Dec(1, "NextStart"));
    EXPECT_EQ("Morning", h.Text(1, "NextTitle"));
    // Outputs are numbered from 1 in the schedule's own order. The item names Light first, and
    // Light is the schedule's second output, hence 2 even though the item also names Fan.
    EXPECT_EQ(2.0, *h.Dec(1, "NextOutput")) << "the item's first name that the schedule has";
    StepAt(s, "2025-06-02 07:00:01");
    h.Step(3.0, 3);
    EXPECT_EQ(3599.0, *h.Dec(1, "TimeToNext"));

    StepAt(s, "2025-06-02 08:00:00");
    h.Step(4.0, 4);
    EXPECT_EQ(1, *h.Bool(1, "Active"));
    EXPECT_EQ(21.5, *h.Dec(1, "Value"));
    EXPECT_EQ(0.0, *h.Dec(1, "TimeToNext"));
    // From 08:00 to 17:00 is nine hours, 32400 seconds.
    EXPECT_EQ(9 * 3600.0, *h.Dec(1, "TimeToEnd"));
    EXPECT_EQ(1, *h.Bool(1, "Output1"));
    EXPECT_EQ(1, *h.Bool(1, "Output2"));
    EXPECT_EQ(0, *h.Bool(1, "Output3"));

    disabled = 1;
    // Disabling takes three steps in this order: the block passes the flag to the schedule, the
    // schedule's own step drops its item, and the next engine step copies the empty status to the
    // outputs.
    h.Step(5.0, 5);
    StepAt(s, "2025-06-02 08:00:01");
    h.Step(6.0, 6);
    EXPECT_EQ(0, *h.Bool(1, "Active"));
    EXPECT_EQ(-1.0, *h.Dec(1, "TimeToNext"));
    EXPECT_EQ(-1.0, *h.Dec(1, "NextEnd"));
    EXPECT_EQ("", h.Text(1, "NextTitle"));
    EXPECT_EQ(0, *h.Bool(1, "Output1"));
}

TEST_F(SchedulesTest, BlocksShareAScheduleThatIsOpenAndTheLastOneClosesIt)
{
    // The cloud made the schedule before the applications came.
    std::string reply;
    ASSERT_EQ(0, Ask("create", std::string(R"({"uuid":")") + kSchedule + R"(","name":"Pool"})", &reply));
    ASSERT_EQ(0, h.Load(H::Document(ScheduleBlock(1), "First")));
    // The first application must be remembered here, since after the next load the harness's
    // default is the second one. Calls without an application mean the latest.
    Logic *first = h.app();
    ASSERT_EQ(0, h.Load(H::Document(ScheduleBlock(2), "Second")));
    h.Step(1.0, 1, first);
    h.Step(1.0, 1);
    ASSERT_EQ(1, c->schedules.count);
    wScheduleV2 *s = (wScheduleV2 *)c->schedules.first->item;
    // Only the two blocks count as holders; the cloud's create does not. While the count is above
    // zero, delete is refused with -3.
    EXPECT_EQ(2u, s->holders);
    EXPECT_EQ(0, H::Logged("Failed to initialize new wSchedulesV2"));

    EXPECT_EQ(-3, Ask("delete", std::string(R"({"uuid":")") + kSchedule + "\"}", &reply));
    EXPECT_EQ("\"Schedule in use\"", reply);

    // One application goes: the other's block keeps the schedule it reads.
    ASSERT_EQ(0, TestScheduleItems_Create(s, Daily(kItemA, "Swim"), nullptr));
    StepAt(s, "2025-06-02 09:00:00");
    StepAt(s, "2025-06-02 09:00:00");
    // The second application comes back with a block of another type in place of its schedule
    // block, so that block's hold is given up and the count falls from 2 to 1.
    ASSERT_EQ(0, h.Reload(H::Document(H::BlockObject(3, 708), "Second")));
    EXPECT_EQ(1u, s->holders);
    h.Step(2.0, 2, first);
    ASSERT_EQ(1, c->schedules.count);
    EXPECT_EQ("Swim", h.Text(1, "NextTitle", first));
    EXPECT_EQ(1, *h.Bool(1, "Active", first));
    EXPECT_EQ(-3, Ask("delete", std::string(R"({"uuid":")") + kSchedule + "\"}", &reply));
}

// One block has a text that is not a uuid and the other has none. Both must make neither a
// schedule nor a file, and three ticks show that each complaint is logged once and not at every
// tick.
TEST_F(SchedulesTest, ABlockWithoutAUuidStaysInertAndCreatesNothing)
{
    ASSERT_EQ(0, h.Load(H::Document(Block(1, R"("UUID": "hall")") + "," + Block(2, R"("Name": "x")"))));
    for (int tick = 1; tick <= 3; tick++)
        h.Step((double)tick, tick);
    EXPECT_EQ(0, c->schedules.count);
    EXPECT_FALSE(fs::exists("Schedules") && !fs::is_empty("Schedules"));
    EXPECT_EQ(1, H::Logged("\"UUID\" \"hall\" is not a uuid"));
    EXPECT_EQ(1, H::Logged("\"UUID\" \"\" is not a uuid"));
    EXPECT_EQ(-1.0, *h.Dec(1, "NextStart"));
}

// A block's name: the application's full name, a slash and "Name"; "Name"
// empty gives the full name alone. The collection comes at the first tick.
TEST_F(SchedulesTest, TheFirstTickMakesTheCollectionAndTheNextOpensTheSchedule)
{
    // SetUp has already made a collection. It is removed so that the blocks have to make their
    // own, and c must not be used until it is fetched again below.
    wSchedulesV2_DisposeGlobal();
    ASSERT_EQ(0, h.Load(H::Document(ScheduleBlock(1, "") + "," + ScheduleBlock(2, "Pool", kOther), "Site")));
    h.Step(1.0, 1);
    ASSERT_NE(nullptr, g_wSchedulesV2);
    c = g_wSchedulesV2;
    // In tick 1 the first block makes the collection and waits, while the second already finds it
    // and opens kOther. The first opens kSchedule in tick 2.
    EXPECT_EQ(1, c->schedules.count) << "the block after the one that made it opens at once";
    h.Step(2.0, 2);
    wScheduleV2 *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, wSchedulesV2_GetSchedule(c, kSchedule, &a));
    ASSERT_EQ(0, wSchedulesV2_GetSchedule(c, kOther, &b));
    EXPECT_STREQ("Site", a->name);
    EXPECT_STREQ("Site/Pool", b->name);
    // The collection goes before the application (the controller's order
    // is the other one): the blocks let go of nothing freed.
    wSchedulesV2_DisposeGlobal();
    // The blocks still exist when their collection is gone, so this step fails if one of them uses
    // a schedule it held before.
    h.Step(3.0, 3);
    // The earlier pointer refers to the collection just disposed of, so c takes whatever the
    // global holds now.
    c = g_wSchedulesV2;
}

}  // namespace
