// ctest-labels: unit
// The old booking folders "bns/<uuid>": what the reader takes of
// "schedule.json", "bookings.json" and "customer.json"; their migration into
// calendar connections with the cached bookings, once (a second start
// changes nothing, folders of calendars connected already are left alone);
// the booking block's constants turned into a connection once; free-form
// resource lists.

#include "Libs/BNS/BNSSchedule.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Libs/BNS/BNSService.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "tests/Libs/BNS/BNSFixture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace bnstest;

// Checks how older booking data becomes calendar connections: a reader turns a folder into a
// BNSSchedule, a migration turns that into a connection with its cached bookings, and the
// constants of a block take a similar road without a folder. The engine migrates while it
// initializes, so a test writes its folders first and starts the engine itself. Results are then
// read from the calendar service, the files and the log. A step done twice must leave the calendar
// as the first run left it.
constexpr const char kFolder[] = "0b5e0000-0000-4000-8000-000000000001";

class BNSScheduleTest : public BNSFixture {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp reads it; otherwise the engine would look for old
        // folders before a test has written one. An engine that a test starts itself keeps the
        // service's task, which the base removes only from the one it starts.
        startEngine = false;
        BNSFixture::SetUp();
    }
    static void Write(const char *folder, const char *file, const std::string &text)
    {
        fs::create_directories(std::string("bns/") + folder);
        ASSERT_TRUE(Test_WriteFile(std::string("bns/") + folder + "/" + file, text));
    }
    // Customer and resources go into the text unescaped: resources must be JSON already, and a
    // customer may carry JSON escapes. The id is given apart from the folder so that a test can
    // make the two disagree.
    static std::string Settings(const char *id, const std::string &customer, const std::string &resources,
                                int days = 7)
    {
        return R"({"version":1,"id":")" + std::string(id) + R"(","customer":")" + customer + R"(","resources":)" +
               resources + R"(,"daysAhead":)" + std::to_string(days) + "}";
    }
    static std::string Rooms() { return std::string(R"([")") + kRoom1 + R"(",")" + kRoom2 + R"("])"; }
    // Times are milliseconds here, unlike the seconds of the booking protocol. Text in more has to
    // start with its own comma.
    static std::string Stored(const char *id, const char *resource, uint64_t start, uint64_t end,
                              const std::string &more = "")
    {
        return R"({"id":")" + std::string(id) + R"(","resource":")" + resource + R"(","start":)" +
               std::to_string(start) + R"(,"end":)" + std::to_string(end) + more + "}";
    }
    // The three files of a migratable folder.
    void Legacy(const char *folder)
    {
        Write(folder, "schedule.json", Settings(folder, kCustomer, Rooms(), 14));
        // The booking two hours ahead stands before the one that is one hour ahead, so the reader
        // has to sort, and the heat of 5000 has to come back as 1000.
        Write(folder, "bookings.json",
              R"({"version":1,"synced":)" + std::to_string(kWall) + R"(,"from":)" + std::to_string(kWall - kDay) +
                  R"(,"to":)" + std::to_string(kWall + 14 * kDay) + R"(,"list":[)" +
                  Stored("b0000000-0000-4000-8000-000000000002", kRoom2, kWall + 7200000, kWall + 9000000) + "," +
                  Stored("b0000000-0000-4000-8000-000000000001", kRoom1, kWall + 3600000, kWall + 5400000,
                         R"(,"heat":5000,"title":"Choir")") +
                  "]}");
        Write(folder, "customer.json",
              R"({"version":1,"fetched":1,"customer":{"id":")" + std::string(kCustomer) +
                  R"(","name":"Hall"},"resources":[{"id":")" + kRoom2 + R"(","name":"Stage"}]})");
    }
};

TEST_F(BNSScheduleTest, TheReaderTakesValidFilesAndSkipsTheRest)
{
    Legacy(kFolder);
    BNSSchedule *s = nullptr;
    ASSERT_EQ(0, BNSSchedule_Read(kFolder, &s));
    EXPECT_STREQ(kCustomer, s->customer);
    EXPECT_EQ(2u, s->resourceCount);
    EXPECT_EQ(14, s->daysAhead);
    EXPECT_TRUE(BNSSchedule_IsSyncable(s));
    ASSERT_TRUE(s->hasBookings);
    ASSERT_EQ(2u, s->bookings.count);
    EXPECT_EQ(kWall + 3600000, s->bookings.items[0].start) << "sorted on the start, times in ms";
    EXPECT_EQ(1000, s->bookings.items[0].heat) << "clamped without a word";
    EXPECT_STREQ("Choir", s->bookings.items[0].title);
    EXPECT_EQ(kWall - kDay, s->from);
    EXPECT_STREQ("Hall", s->customerName);
    // A resource without a name gives an empty text, not null, and the lookup ignores case.
    EXPECT_STREQ("", BNSSchedule_ResourceName(s, kRoom1));
    EXPECT_STREQ("Stage", BNSSchedule_ResourceName(s, "0E000000-0000-4000-8000-000000000002"));
    EXPECT_EQ(0, TestLog_CountTagLines("BNSSchedule|"));
    BNSSchedule_Dispose(s);

    const std::string upper = "0B5E0000-0000-4000-8000-000000000001";
    struct Row {
        const char *name;
        std::string settings;
        int result;
        const char *log;
    };
    // A settings file that breaks a rule fails the whole read with -3. The id must match the
    // folder's name exactly, so capitals fail although they are the same uuid; daysAhead runs from
    // 1 to 365, so 0 and 366 fail. An empty customer is read, but cannot be synced. A null log
    // means that the log is not checked.
    const std::vector<Row> rows = {
        {"id in capitals", Settings(upper.c_str(), kCustomer, Rooms()), -3, "schedule.json is invalid, ignored"},
        {"daysAhead 0", Settings(kFolder, kCustomer, Rooms(), 0), -3, "schedule.json is invalid, ignored"},
        {"daysAhead 366", Settings(kFolder, kCustomer, Rooms(), 366), -3, "schedule.json is invalid, ignored"},
        {"a resource that is no uuid", Settings(kFolder, kCustomer, R"(["room"])"), -3, "is invalid, ignored"},
        {"version 2", R"({"version":2})", -3, "not a version 1 file, ignored"},
        {"not JSON", "{", -3, nullptr},
        {"an empty customer", Settings(kFolder, "", Rooms()), 0, nullptr},
        {"a padded customer", Settings(kFolder, std::string(" \\t") + kCustomer + " ", Rooms()), 0, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_TestLog_TagLines.clear();
        Write(kFolder, "schedule.json", row.settings);
        s = nullptr;
        EXPECT_EQ(row.result, BNSSchedule_Read(kFolder, &s));
        if (row.log) {
            EXPECT_EQ(1, TestLog_CountTagLines(row.log));
        }
        if (s && std::string(row.name) == "an empty customer") {
            EXPECT_FALSE(BNSSchedule_IsSyncable(s));
        }
        BNSSchedule_Dispose(s);
    }
    EXPECT_EQ(-1, BNSSchedule_Read("not-a-uuid", &s));

    // Optional files that break their rules are ignored.
    Write(kFolder, "schedule.json", Settings(kFolder, kCustomer, Rooms()));
    Write(kFolder, "bookings.json", R"({"version":1,"synced":1,"to":2,"list":[]})");
    // The names belong to a customer ending in ff, not to the one in schedule.json, so they are
    // left out while the read itself still succeeds.
    Write(kFolder, "customer.json",
          R"({"version":1,"fetched":1,"customer":{"id":"0c000000-0000-4000-8000-0000000000ff","name":"Other"},"resources":[]})");
    g_TestLog_TagLines.clear();
    ASSERT_EQ(0, BNSSchedule_Read(kFolder, &s));
    EXPECT_FALSE(s->hasBookings) << "no \"from\": no cache";
    EXPECT_STREQ("", s->customerName);
    EXPECT_EQ(1, TestLog_CountTagLines(std::string(kFolder) + "/bookings.json is invalid, ignored"));
    EXPECT_EQ(1, TestLog_CountTagLines(std::string(kFolder) + "/customer.json is invalid or for another customer"));
    BNSSchedule_Dispose(s);
    // Stored bookings that break the rules are counted once.
    Write(kFolder, "bookings.json",
          R"({"version":1,"synced":1,"from":1,"to":2,"list":[)" +
              Stored("b0000000-0000-4000-8000-000000000001", kRoom1, 10, 5) + "," +
              Stored("b0000000-0000-4000-8000-000000000002", "0e000000-0000-4000-8000-0000000000ff", 1, 5) + "," +
              Stored("b0000000-0000-4000-8000-000000000003", kRoom1, 1, 5) + "," +
              Stored("B0000000-0000-4000-8000-000000000003", kRoom1, 1, 6) + "]}");
    // One of the four stays. The first ends at 5 before it starts at 10, the second names a
    // resource that the schedule does not have, and the fourth repeats the third's id in capitals.
    ASSERT_EQ(0, BNSSchedule_Read(kFolder, &s));
    EXPECT_EQ(1u, s->bookings.count);
    EXPECT_EQ(1, TestLog_CountTagLines(std::string(kFolder) + ": 3 stored bookings dropped by validation"));
    BNSSchedule_Dispose(s);
}

TEST_F(BNSScheduleTest, ResourceListsOfTheBlockConstants)
{
    char out[16][37];
    const std::string upper = "0E000000-0000-4000-8000-000000000001";
    // Commas, semicolons and white space separate the entries. The third is the first room in
    // capitals, so it counts as a duplicate and two are left.
    EXPECT_EQ(2u, BNSSchedule_ParseResources((std::string(kRoom1) + ", " + kRoom2 + ";" + upper).c_str(), out));
    EXPECT_STREQ(kRoom2, out[1]);
    EXPECT_EQ(1, TestLog_CountTagLines("Resources: 1 invalid or duplicate entries skipped"));
    std::string many;
    for (int i = 0; i < 18; i++)
        many += "0e000000-0000-4000-8000-0000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
    // 18 valid ids meet the 16 places of out, so two of them are only counted.
    EXPECT_EQ(16u, BNSSchedule_ParseResources(many.c_str(), out));
    EXPECT_EQ(1, TestLog_CountTagLines("Resources: more than 16 resources, 2 skipped"));
    EXPECT_EQ(0u, BNSSchedule_ParseResources(nullptr, out));
    EXPECT_EQ(0u, BNSSchedule_ParseResources(" room , hall ", out));
}

TEST_F(BNSScheduleTest, OldFoldersBecomeConnectionsOnceAndAreKept)
{
    Legacy(kFolder);
    // A folder whose calendar is connected already, one that is not
    // syncable, and things that are no schedule folders.
    Legacy(kCal[1]);
    // Connected to another customer than the one in the folder, so an overwrite by the migration
    // would show.
    DeviceCalendar *connected = Connect(kCal[1], "0c000000-0000-4000-8000-000000000009", {kRoom1});
    const uint64_t connectedRevision = connected->revision;
    // Neither this folder, whose customer is empty, nor the two entries below may raise the count
    // of migrated schedules above 1: a folder whose name is no uuid, and a plain file whose name
    // is one.
    Write(kCal[2], "schedule.json", Settings(kCal[2], "", Rooms()));
    Write("not-a-uuid", "schedule.json", Settings(kFolder, kCustomer, Rooms()));
    ASSERT_TRUE(Test_WriteFile("bns/0b5e0000-0000-4000-8000-0000000000ff", "a file"));

    ASSERT_EQ(0, BNSService_Initialize());
    EXPECT_EQ(1, TestLog_CountTagLines("1 BNS schedules migrated to device calendars (P14)"));
    EXPECT_EQ(1, TestLog_CountTagLines(std::string("bns/") + kFolder + " migrated to calendars/" + kFolder +
                                       " (P14): provider \"default\", 2 resources, 2 cached bookings as bas-*.ics"));
    EXPECT_EQ(connectedRevision, connected->revision);
    BasConnection b{};
    ASSERT_EQ(0, DeviceCalendar_GetBas(connected, &b));
    EXPECT_STREQ("0c000000-0000-4000-8000-000000000009", b.customer) << "left as it was";

    DeviceCalendar *c = nullptr;
    ASSERT_EQ(0, DeviceCalendarService_Open(kFolder, "Calendar", &c));
    ASSERT_EQ(0, DeviceCalendar_GetBas(c, &b));
    EXPECT_STREQ("default", b.provider);
    EXPECT_STREQ(kCustomer, b.customer);
    EXPECT_EQ(2u, b.resourceCount);
    EXPECT_EQ(14, b.daysAhead);
    EXPECT_EQ(kWall, b.synced);
    EXPECT_EQ("bas-b0000000-0000-4000-8000-000000000001.ics bas-b0000000-0000-4000-8000-000000000002.ics", Files(c));
    // The first room has no name in customer.json, so only the second appears after the dash.
    EXPECT_STREQ("Hall \xE2\x80\x93 Stage", c->name);
    EXPECT_TRUE(c->migrated);
    // Only the engine is stopped and started below; the calendar service keeps running, so c stays
    // valid and its revision can be compared.
    const uint64_t revision = c->revision;
    const std::string meta = Test_ReadFile(std::string("calendars/") + kFolder + "/calendar.json");
    EXPECT_TRUE(fs::exists(std::string("bns/") + kFolder + "/bookings.json")) << "the old folder is kept";

    // A second start changes nothing.
    BNSService_Dispose();
    g_TestLog_TagLines.clear();
    ASSERT_EQ(0, BNSService_Initialize());
    EXPECT_EQ(0, TestLog_CountTagLines("migrated"));
    EXPECT_EQ(revision, c->revision);
    EXPECT_EQ(meta, Test_ReadFile(std::string("calendars/") + kFolder + "/calendar.json"));
    EXPECT_EQ(0, BNSService_MigrateOne(kFolder));
    // Nor does a disconnected calendar come back from its old folder.
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, nullptr));
    EXPECT_EQ(0, BNSService_MigrateOne(kFolder));
    EXPECT_EQ(nullptr, c->bas);
}

TEST_F(BNSScheduleTest, BlockConstantsBecomeAConnectionOnce)
{
    // The engine has to run first, as it sets the hook through which the calendar part reaches the
    // migration.
    ASSERT_EQ(0, BNSService_Initialize());
    DeviceCalendar *c = nullptr;
    ASSERT_EQ(0, DeviceCalendarService_Open(kCal[0], "Calendar", &c));
    EXPECT_EQ(-1, BNSService_MigrateBlock(c, "customer", kRoom1, 7));
    EXPECT_EQ(1, TestLog_CountTagLines("block 802's Customer/Resources are not a valid connection"));
    EXPECT_EQ(-1, BNSService_MigrateBlock(c, kCustomer, "room 1", 7));
    EXPECT_EQ(-1, BNSService_MigrateBlock(nullptr, kCustomer, kRoom1, 7));
    EXPECT_EQ(nullptr, c->bas);

    struct Row {
        int32_t days, stored;
    };
    // The days are brought into 1 to 365 instead of being refused as in schedule.json: 0 becomes 1
    // and 400 becomes 365.
    for (const Row row : {Row{0, 1}, Row{400, 365}, Row{30, 30}}) {
        SCOPED_TRACE(row.days);
        // A calendar takes the constants once only, so from the second row on it is closed, its
        // folder removed and a new one opened; otherwise the days of the first row would stay.
        // Closing comes first so that no open calendar loses its folder.
        if (c->bas || c->migrated) {
            ASSERT_EQ(0, DeviceCalendarService_Close(c));
            std::error_code ec;
            fs::remove_all(std::string("calendars/") + kCal[0], ec);
            ASSERT_EQ(0, DeviceCalendarService_Open(kCal[0], "Calendar", &c));
        }
        // Through the calendar part's hook, as the booking block reaches it.
        EXPECT_EQ(0, DeviceCalendar_MigrateBlockConstants(c, (std::string(" ") + kCustomer + "\t").c_str(),
                                                          (std::string(kRoom1) + " " + kRoom2).c_str(), row.days));
        BasConnection b{};
        ASSERT_EQ(0, DeviceCalendar_GetBas(c, &b));
        EXPECT_EQ(row.stored, b.daysAhead);
        EXPECT_EQ(2u, b.resourceCount);
        EXPECT_STREQ("default", b.provider);
    }
    EXPECT_EQ(3, TestLog_CountTagLines("BAS connection created ONCE from block 802's"));
    // Changed by hand afterwards, the constants are not read again.
    BasConnection b{};
    ASSERT_EQ(0, DeviceCalendar_GetBas(c, &b));
    b.resourceCount = 1;
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, &b));
    // The constants now name the second room, yet the call returns 0 and the first room stays,
    // since the connection exists already.
    EXPECT_EQ(0, BNSService_MigrateBlock(c, kCustomer, kRoom2, 7));
    ASSERT_EQ(0, DeviceCalendar_GetBas(c, &b));
    EXPECT_STREQ(kRoom1, b.resources[0]);
}

}  // namespace
