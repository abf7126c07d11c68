// ctest-labels: unit
// The calendar booking block (type 802) through the real engine: it opens
// the calendar of its uuid through the service "Calendar" and follows its
// control state: bookings committed to the calendar, setpoints through its
// inputs, protection, title and online, the legacy constants handed once to
// a booking engine the test plays, the Sync input's rising edge.

#include "Libs/Logics/Blocks/Scheduling/BNSSchedule.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using H = LogicHarness;

int s_Syncs = 0;
// The comma expression counts the call and still yields 0, so the block sees a hook that succeeded
// and the tests can compare how often it was called.
int Sync(DeviceCalendar *)
{
    return s_Syncs++, 0;
}
// One entry per handover in call order, so a comparison with the whole list checks the values and
// also that no handover happened twice.
std::vector<int> s_Days;
std::string s_Customer;
int Migrate(DeviceCalendar *, const char *customer, const char *, int32_t days)
{
    // The assignment copies the text, so the test can compare it after the pass that called the
    // hook has ended.
    s_Customer = customer;
    s_Days.push_back(days);
    return 0;
}

constexpr int64_t kNow = 1748851200000;  // 2025-06-02 08:00:00Z

class BookingBlockTest : public LogicTest {
protected:
    void SetUp() override
    {
        LogicTest::SetUp();
        // With an error code, remove_all reports a failure there instead of throwing, and the
        // result is ignored on purpose: a leftover that cannot be removed does not stop the setup.
        std::error_code ec;
        fs::remove_all("calendars", ec);
        fs::remove_all("apps", ec);
        PlatformClock_SetWall(kNow);
        // The flag is global to the process. Its old value is kept here and put back in TearDown,
        // so that a test running later finds it as it was.
        clockWasSet = g_SystemTimeMS_IsSet;
        g_SystemTimeMS_IsSet = 1;
        s_Syncs = 0;
        s_Days.clear();
    }
    void TearDown() override
    {
        // The hooks are globals too and would otherwise keep pointing at this file's functions
        // during other tests.
        g_DeviceCalendar_SyncHook = nullptr;
        g_DeviceCalendar_MigrateHook = nullptr;
        // The service goes before the engine: the blocks then have nothing
        // left to close.
        DeviceCalendarService_Dispose();
        Services_DisposeGlobal();
        g_SystemTimeMS_IsSet = clockWasSet;
        PlatformClock_SetWall(kTestWallStartMs);
        LogicTest::TearDown();
    }
    void StartService()
    {
        // The service table has to exist before the calendar service is initialized. A failing
        // ASSERT leaves just this helper, and the calling test goes on.
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, DeviceCalendarService_Initialize());
    }
    // Commits events (name, lines) to the open calendar of the block's id.
    void Book(const std::vector<std::pair<std::string, std::string>> &events)
    {
        // The calendar is open once the block has run a pass, so a test calls Tick before its
        // first Book.
        DeviceCalendar *c = DeviceCalendarService_Find(H::Uuid(1).c_str());
        ASSERT_NE(nullptr, c);
        std::vector<DeviceCalendarOp> ops;
        for (const auto &[name, lines] : events) {
            names.push_back(name);
            // Cuts the four characters of ".ics", so "a.ics" gets the UID "a". Every name passed
            // in must carry that ending.
            const std::string uid = name.substr(0, name.size() - 4);
            texts.push_back("BEGIN:VEVENT\r\nUID:" + uid + "\r\n" + lines + "END:VEVENT\r\n");
            // The operation keeps raw pointers into names and texts. Both are deques because
            // push_back there leaves existing elements where they are; in a vector, growth could
            // move the strings and leave earlier operations pointing at freed memory.
            ops.push_back({DeviceCalendarOp_Put, names.back().c_str(), texts.back().data(), (uint32_t)texts.back().size(),
                           nullptr});
        }
        DeviceCalendarCommitResult r;
        // The counter gives each commit an id of its own: "t1", "t2" and so on.
        ASSERT_EQ(0, DeviceCalendar_Commit(c, ops.data(), (uint32_t)ops.size(), ("t" + std::to_string(++tx)).c_str(), 0,
                                           0, nullptr, &r))
            << (r.message ? r.message : "");
    }
    // Advances the engine's time by one second per pass, the first pass being at 1. Wall time is
    // set separately through PlatformClock_SetWall, which is what moves the bookings closer.
    int32_t Tick() { return h.Pass(++seconds); }
    std::deque<std::string> names, texts;
    int tx = 0;
    double seconds = 0;
    uint8_t clockWasSet = 0;
};

const std::string kBlock = H::Document(H::BlockObject(1, 802, R"("constant": {"Name": "Hall 1", "Customer": "c1", "Resources": "r1", "DaysAhead": 7.5})"));

TEST_F(BookingBlockTest, WithoutTheServiceTheOutputsAreUnbooked)
{
    ASSERT_EQ(0, h.Load(kBlock));
    h.FeedDec(1, "SetpUnbooked") = 17;
    Tick();
    EXPECT_EQ(0, *h.Bool(1, "Active"));
    // -1 stands for no booking in both times, since 0 is a real answer: TTNB is 0 while a booking
    // runs.
    EXPECT_EQ(-1.0, *h.Dec(1, "TTNB"));
    EXPECT_EQ(-1.0, *h.Dec(1, "TTEND"));
    EXPECT_EQ(17.0, *h.Dec(1, "Value"));
    EXPECT_EQ(1, *h.Bool(1, "Protection"));
    EXPECT_EQ(0, *h.Bool(1, "Online"));
}

TEST_F(BookingBlockTest, TheBlockFollowsItsCalendar)
{
    StartService();
    g_DeviceCalendar_MigrateHook = Migrate;
    ASSERT_EQ(0, h.Load(kBlock));
    // The references stay tied to the wired inputs, so the later assignments change what the block
    // reads on its next pass.
    double &booked = h.FeedDec(1, "SetpBooked");
    double &max = h.FeedDec(1, "SetpMax");
    h.FeedDec(1, "SetpUnbooked") = 16;
    booked = 20;
    max = 22;
    Tick();
    DeviceCalendar *c = DeviceCalendarService_Find(H::Uuid(1).c_str());
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("Hall 1", c->name);
    EXPECT_EQ((std::vector<int>{8}), s_Days) << "7.5 rounds to 8, handed over once";
    EXPECT_EQ("c1", s_Customer);
    EXPECT_EQ(1, *h.Bool(1, "Online")) << "no booking connection";

    // Both bookings start an hour after kNow. The first lasts until 11:00 and brings its own heat
    // 21; the second ends at 10:00 and brings none, so it counts with SetpBooked, 20.
    Book({{"a.ics", "DTSTART:20250602T090000Z\r\nDTEND:20250602T110000Z\r\nX-VESK-HEAT:21\r\nSUMMARY:Warm\r\n"},
          {"b.ics", "DTSTART:20250602T090000Z\r\nDTEND:20250602T100000Z\r\nSUMMARY:Plain\r\n"}});
    Tick();
    EXPECT_EQ(0, *h.Bool(1, "Active"));
    EXPECT_NEAR(3600.0, *h.Dec(1, "TTNB"), 2.0);
    // The end is that of the longer booking, 11:00, three hours after 08:00.
    EXPECT_NEAR(3 * 3600.0, *h.Dec(1, "TTEND"), 2.0);
    EXPECT_EQ(21.0, *h.Dec(1, "Value"));
    EXPECT_EQ("Warm", h.Text(1, "Title"));
    // The maximum limits the heat a booking brings along, not SetpBooked: 21 becomes 19 while the
    // plain booking stays at 20, so value and title change over to the plain one.
    max = 19;
    Tick();
    EXPECT_EQ(20.0, *h.Dec(1, "Value")) << "21 held to 19 is below the booked 20";
    EXPECT_EQ("Plain", h.Text(1, "Title"));

    // A booking's end is exclusive: the plain one ends at exactly 10:00 and no longer counts. What
    // remains is 21 held to 19, with an hour to go.
    PlatformClock_SetWall(kNow + 2 * 3600000);  // 10:00: only a runs
    Tick();
    EXPECT_EQ(1, *h.Bool(1, "Active"));
    EXPECT_EQ(0.0, *h.Dec(1, "TTNB"));
    EXPECT_NEAR(3600.0, *h.Dec(1, "TTEND"), 2.0);
    EXPECT_EQ(19.0, *h.Dec(1, "Value"));

    uint8_t &disabled = h.FeedBool(1, "Disabled");
    // The booking still runs at this moment, so the outputs below show that Disabled overrides it
    // and brings back SetpUnbooked.
    disabled = 1;
    Tick();
    EXPECT_EQ(0, *h.Bool(1, "Active"));
    EXPECT_EQ(16.0, *h.Dec(1, "Value"));
    EXPECT_EQ("", h.Text(1, "Title"));
    EXPECT_EQ(1, *h.Bool(1, "Online")) << "Online still follows the calendar";

    // The application goes: its block closes the calendar.
    ASSERT_EQ(0, h.Reload(H::Document(H::BlockObject(2, 708))));
    EXPECT_EQ(nullptr, DeviceCalendarService_Find(H::Uuid(1).c_str()));
}

TEST_F(BookingBlockTest, CleaningProtectionAndSync)
{
    StartService();
    g_DeviceCalendar_SyncHook = Sync;
    ASSERT_EQ(0, h.Load(kBlock));
    h.FeedDec(1, "SetpUnbooked") = 15;
    Tick();
    // Both bookings already run at 08:00, one with heat -3 and one with -1. These negative heats
    // are codes and not temperatures, as the expected values below show.
    Book({{"clean.ics", "DTSTART:20250602T073000Z\r\nDTEND:20250602T090000Z\r\nX-VESK-HEAT:-3\r\n"},
          {"open.ics", "DTSTART:20250602T074500Z\r\nDTEND:20250602T083000Z\r\nX-VESK-HEAT:-1\r\n"}});
    Tick();
    EXPECT_EQ(1, *h.Bool(1, "Active"));
    EXPECT_EQ(0, *h.Bool(1, "Protection")) << "a running booking with heat -1";
    EXPECT_EQ(15.0, *h.Dec(1, "Value")) << "-3 without SetpClean nor SetpBooked: the unbooked setpoint";
    h.FeedDec(1, "SetpBooked") = 19;
    Tick();
    EXPECT_EQ(19.0, *h.Dec(1, "Value")) << "-3 without SetpClean: the booked setpoint";
    h.FeedDec(1, "SetpClean") = 12;
    Tick();
    EXPECT_EQ(15.0, *h.Dec(1, "Value")) << "the higher of clean 12 and unbooked 15";

    // Sync needs a connection and a rising edge.
    DeviceCalendar *c = DeviceCalendarService_Find(H::Uuid(1).c_str());
    BasConnection bas{};
    std::snprintf(bas.provider, sizeof bas.provider, "rooms");
    std::snprintf(bas.customer, sizeof bas.customer, "0c000000-0000-4000-8000-000000000001");
    // 37 is the 36 characters of a uuid's text plus the terminating zero.
    std::snprintf(bas.resources[0], 37, "0e000000-0000-4000-8000-000000000001");
    bas.resourceCount = 1;
    bas.daysAhead = 7;
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, &bas));
    uint8_t &sync = h.FeedBool(1, "Sync");
    sync = 1;
    for (int i = 0; i < 3; i++)
        Tick();
    EXPECT_EQ(1, s_Syncs);
    // A pass with the input false is needed in between; without it the block would see no second
    // edge.
    sync = 0;
    Tick();
    sync = 1;
    Tick();
    EXPECT_EQ(2, s_Syncs);
    EXPECT_EQ(0, *h.Bool(1, "Online")) << "connected, never synced";
}

TEST_F(BookingBlockTest, DaysAheadIsHandedOverWithinItsRange)
{
    StartService();
    g_DeviceCalendar_MigrateHook = Migrate;
    // The values are pasted into the document as raw JSON, so the last one is a text and not a
    // number. It gives 7, while 0 is raised to 1, 400 is cut to 365 and 7.4 is rounded down to 7.
    const char *values[] = {"0", "400", "7.4", "\"x\""};
    bool loaded = false;
    for (const char *v : values) {
        std::error_code ec;
        // Each round starts without the calendar folder of the round before, and the list at the
        // end expects one handover per value.
        fs::remove_all("calendars", ec);
        const std::string doc = H::Document(H::BlockObject(1, 802, std::string(R"("constant": {"Customer": "c1", "Resources": "r1", "DaysAhead": )") + v + "}"));
        ASSERT_EQ(0, loaded ? h.Reload(doc) : h.Load(doc));
        loaded = true;
        Tick();
    }
    EXPECT_EQ((std::vector<int>{1, 365, 7, 7}), s_Days);
}

}  // namespace
