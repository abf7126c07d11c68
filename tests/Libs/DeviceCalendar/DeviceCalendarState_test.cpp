// ctest-labels: unit
// The control state of a calendar: running and next bookings, chains, picks
// and heat codes, protection, all-day events over both changes of daylight
// saving, overrides and exclusions, when it is computed again, a failing
// computation, the online test and the colour. Local times are checked
// against Python's zoneinfo with Debian's tzdata.

#include "Libs/DeviceCalendar/DeviceCalendarState.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Libs/File.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace fs = std::filesystem;

namespace {

// Also the name of the calendar's folder under "calendars", into which one test writes a file
// directly.
constexpr const char kId[] = "c0ffee00-1111-4222-8333-444444444444";
// Used both as the process's TZ and as the region name passed to the calendar, two inputs that are
// watched separately.
constexpr const char kZone[] = "Europe/Stockholm";

// Epoch ms of local wall times ("YYYYMMDDTHHMMSS") by Python's zoneinfo
// (fold=0), all asked in one run.
std::map<std::string, int64_t> Zoneinfo(const std::vector<std::string> &walls, const char *zone = kZone)
{
    std::string list;
    for (const std::string &w : walls)
        list += "'" + w + "',";
    // Python prints one line per wall time: the 15 characters of the time, a space, then the
    // milliseconds. fold=0 picks the first of two equal wall times when the clock is put back.
    const std::string out = Test_RunPython(
        "from datetime import datetime\nfrom zoneinfo import ZoneInfo\nfor w in [" + list +
        "]:\n print(w, int(datetime.strptime(w,'%Y%m%dT%H%M%S').replace(tzinfo=ZoneInfo('" + zone +
        "'),fold=0).timestamp()*1000))\n");
    // Look-ups with [] give 0 for a wall time that was not asked for, so each time a test uses
    // must be in its list.
    std::map<std::string, int64_t> m;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        // The key is characters 0 to 14 and the number starts at 16, after the space.
        m[line.substr(0, 15)] = std::stoll(line.substr(16));
    }
    return m;
}

// The lines are inserted as they are, so each has to bring its own CRLF; otherwise END:VEVENT
// would run into the last property.
std::string Event(const std::string &uid, const std::string &lines)
{
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class StateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before the log and the calendar start, so TearDown compares only after both have
        // been shut down.
        live = g_WAllocator_Test.live;
        std::error_code ec;
        fs::remove_all("calendars", ec);
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, DeviceCalendar_Open(kId, "Hall", 1750000000000, &c));
    }
    void TearDown() override
    {
        // Taken away first, so that a test which stops early does not leave file operations
        // failing for the disposal and for later tests.
        g_File_StepHook = nullptr;
        DeviceCalendar_Dispose(c);
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    // Puts the files (name, text) in one commit.
    void Put(const std::vector<std::pair<std::string, std::string>> &files)
    {
        std::vector<DeviceCalendarOp> ops;
        for (const auto &[name, text] : files) {
            // The operations hold bare pointers into these strings. A deque does not move its
            // elements when one is appended; a vector could, and short strings keep their
            // characters inside the object, so earlier pointers would dangle.
            names.push_back(name);
            texts.push_back(text);
            ops.push_back({DeviceCalendarOp_Put, names.back().c_str(), texts.back().data(),
                           (uint32_t)texts.back().size(), nullptr});
        }
        DeviceCalendarCommitResult r;
        // Each call gets a fresh id, "t1", "t2" and so on, because a repeated one stands for the
        // earlier commit and would not apply the new files.
        ASSERT_EQ(0, DeviceCalendar_Commit(c, ops.data(), (uint32_t)ops.size(), ("t" + std::to_string(++tx)).c_str(), 0,
                                           0, kZone, &r))
            << (r.message ? r.message : "") << " at " << r.index;
    }
    // Asks with a valid clock and the usual region, and expects success. Tests of failures or
    // other arguments call DeviceCalendar_GetState directly.
    CalendarControlState At(int64_t now)
    {
        CalendarControlState s;
        EXPECT_EQ(0, DeviceCalendar_GetState(c, (uint64_t)now, 1, kZone, &s));
        return s;
    }
    ScopedTZ zone{kZone};
    DeviceCalendar *c = nullptr;
    std::deque<std::string> names, texts;
    int tx = 0;
    int32_t live = 0;
};

TEST_F(StateTest, RunningAndNextBookingsTheirChainAndPicks)
{
    auto t = Zoneinfo({"20250602T070000", "20250602T080000", "20250602T090000", "20250602T100000", "20250602T120000",
                       "20250603T080000"});
    // b starts at the moment a ends, which is what links them into a chain. c, d and e share one
    // start and differ in heat, so they show which events are picked.
    Put({{"a.ics", Event("a", "DTSTART:20250602T080000\r\nDTEND:20250602T100000\r\nSUMMARY:Gym\r\nX-VESK-HEAT:21\r\n")},
         {"b.ics", Event("b", "DTSTART:20250602T100000\r\nDTEND:20250602T120000\r\nX-VESK-HEAT:-3\r\n")},
         {"c.ics", Event("c", "DTSTART:20250603T080000\r\nX-VESK-HEAT:-7\r\n")},
         {"d.ics", Event("d", "DTSTART:20250603T080000\r\nX-VESK-HEAT:-2\r\n")},
         {"e.ics", Event("e", "DTSTART:20250603T080000\r\nSUMMARY:Other\r\n")}});
    CalendarControlState s = At(t["20250602T090000"]);
    EXPECT_EQ(CalendarControl_Running, s.kind);
    EXPECT_EQ(1, s.active);
    EXPECT_EQ(t["20250602T080000"], s.start);
    EXPECT_EQ(t["20250602T120000"], s.end) << "the chain runs on through b";
    // From 09:00 to the end of the chain at 12:00, not to the end of a at 10:00.
    EXPECT_EQ(3 * 3600000, s.msToEnd);
    // The chain extends the end, but only the booking running now is a pick; b is not.
    ASSERT_EQ(1, s.pickCount);
    EXPECT_STREQ("Gym", s.picks[0].title);
    EXPECT_EQ(21, s.picks[0].code);

    s = At(t["20250602T070000"]);
    EXPECT_EQ(CalendarControl_Next, s.kind);
    EXPECT_EQ(t["20250602T080000"], s.start);
    // The chain is followed for a coming booking as well: a starts it at 08:00 and b ends it at
    // 12:00.
    EXPECT_EQ(t["20250602T120000"], s.end);
    EXPECT_EQ(3600000, s.msToStart);

    // After both: the next day's two events (heat -2 left out) in file order.
    s = At(t["20250602T120000"]);
    // The end is exclusive: at 12:00 sharp b no longer runs.
    EXPECT_EQ(CalendarControl_Next, s.kind);
    ASSERT_EQ(2, s.pickCount);
    EXPECT_EQ(0, s.picks[0].code) << "heat -7 reads as 0";
    // The pick keeps the raw heat next to the code derived from it, so -7 is still visible where
    // the code is 0.
    EXPECT_EQ(-7, s.picks[0].heat);
    EXPECT_STREQ("Other", s.picks[1].title);
    EXPECT_EQ(1, s.protection);
}

TEST_F(StateTest, ProtectionAllDayEventsOverridesAndExclusions)
{
    auto t = Zoneinfo({"20250602T080000", "20250602T090000", "20250330T000000", "20250331T000000", "20250330T120000",
                       "20251026T000000", "20251026T233000", "20251027T000000", "20250609T080000", "20250609T100000",
                       "20250616T090000", "20250616T110000", "20250623T090000", "20250623T120000"});
    // p switches protection off through its heat. The two all-day events cover the days on which
    // the clock changes: 30 March 2025 has 23 hours and 26 October 2025 has 25.
    Put({{"p.ics", Event("p", "DTSTART:20250602T080000\r\nDTEND:20250602T100000\r\nX-VESK-HEAT:-1\r\n")},
         {"spring.ics", Event("spring", "DTSTART;VALUE=DATE:20250330\r\nDTEND;VALUE=DATE:20250331\r\n")},
         {"autumn.ics", Event("autumn", "DTSTART;VALUE=DATE:20251020\r\nRRULE:FREQ=DAILY;COUNT=10\r\n")}});
    EXPECT_EQ(0, At(t["20250602T090000"]).protection) << "a running booking with heat -1";
    // One minute before the start protection is still on: heat -1 acts only while the booking
    // runs.
    EXPECT_EQ(1, At(t["20250602T080000"] - 60000).protection) << "the same booking ahead";

    CalendarControlState s = At(t["20250330T120000"]);
    EXPECT_EQ(CalendarControl_Running, s.kind);
    EXPECT_EQ(t["20250330T000000"], s.start);
    EXPECT_EQ(t["20250331T000000"], s.end) << "a 23-hour day ends at local midnight";
    // 82,800,000 ms. Adding a fixed 24 hours to the start would end the day at 01:00 on the 31st.
    EXPECT_EQ(23 * 3600000, s.end - s.start);

    // In the last hour of the 25-hour day the day's occurrence still runs.
    s = At(t["20251026T233000"]);
    // 23:30 is 24.5 hours after that day's midnight, so an occurrence 24 hours long would already
    // be over.
    EXPECT_EQ(CalendarControl_Running, s.kind);
    ASSERT_EQ(1, s.pickCount);
    // 26 October is the seventh of the ten daily occurrences; the pick carries the bounds of this
    // single day.
    EXPECT_EQ(t["20251026T000000"], s.picks[0].start);
    EXPECT_EQ(t["20251027T000000"], s.picks[0].end);

    // A weekly master: an override on an excluded slot is not taken; of two
    // overrides of one slot the later file counts.
    Put({{"w.ics", Event("w", "DTSTART:20250609T080000\r\nDTEND:20250609T100000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
                              "EXDATE:20250616T080000\r\nX-VESK-HEAT:-2\r\n")},
         {"w~20250616T060000Z.ics", Event("w", "RECURRENCE-ID:20250616T080000\r\nDTSTART:20250616T090000\r\n"
                                               "DTEND:20250616T110000\r\nSUMMARY:moved\r\n")},
         {"w~20250623.ics", Event("w", "RECURRENCE-ID:20250623T080000\r\nDTSTART:20250623T090000\r\nSUMMARY:first\r\n")},
         {"w~20250623T060000Z.ics",
          Event("w", "RECURRENCE-ID:20250623T080000\r\nDTSTART:20250623T100000\r\nDTEND:20250623T120000\r\nSUMMARY:second\r\n")}});
    // The slot of 9 June has just ended. That of the 16th is excluded, and its override "moved"
    // falls with it. For the 23rd "w~20250623T060000Z.ics" sorts after "w~20250623.ics", because
    // '.' comes before 'T', so "second" counts.
    s = At(t["20250609T100000"]);
    EXPECT_EQ(CalendarControl_Next, s.kind);
    ASSERT_EQ(1, s.pickCount) << "the master's own slots have heat -2; only overrides count";
    EXPECT_STREQ("second", s.picks[0].title);
    // The end comes from the override that won, not from the master's two hours.
    EXPECT_EQ(t["20250623T120000"], s.end);
}

TEST_F(StateTest, ItIsComputedAgainOnlyWhenSomethingChanged)
{
    const int64_t now = Zoneinfo({"20250602T080000"})["20250602T080000"];
    CalendarControlState s = At(now);
    EXPECT_EQ(CalendarControl_None, s.kind);
    EXPECT_EQ(1, s.protection);
    EXPECT_EQ(1, s.online) << "no booking connection";
    (void)At(now + 1000);
    (void)At(now + 3599000);
    // One computation serves three calls, the last of them one second short of an hour.
    EXPECT_EQ(1, DeviceCalendarState_Computations(c));
    (void)At(now + 3600000);
    EXPECT_EQ(2, DeviceCalendarState_Computations(c)) << "at the latest after an hour";
    (void)At(now + 1000);
    EXPECT_EQ(3, DeviceCalendarState_Computations(c)) << "the clock went back";
    {
        // The region name passed stays the same here; only the process's TZ differs, and that
        // alone makes the state stale. The old TZ returns at the end of the block.
        ScopedTZ other("America/New_York");
        (void)At(now + 2000);
        EXPECT_EQ(4, DeviceCalendarState_Computations(c)) << "another zone";
    }
    CalendarControlState t;
    EXPECT_EQ(0, DeviceCalendar_GetState(c, (uint64_t)now + 3000, 1, "Europe/Berlin", &t));
    EXPECT_EQ(5, DeviceCalendarState_Computations(c)) << "another region name";
    Put({{"a.ics", Event("a", "DTSTART:20250602T090000\r\n")}});
    EXPECT_EQ(CalendarControl_Next, At(now + 4000).kind) << "a commit";
    // The commit and the return to the usual region name both call for a new state, and one
    // computation covers them.
    EXPECT_EQ(6, DeviceCalendarState_Computations(c));
    // The next start is a change: computed again then, not before.
    (void)At(now + 3599999);
    // One millisecond before the booking starts the kept state still holds.
    EXPECT_EQ(6, DeviceCalendarState_Computations(c));
    const CalendarControlState running = At(now + 3600000);
    // The last computation was at now + 4000, so it is only 3,596,000 ms old. The start of the
    // booking causes this one, not the hourly limit.
    EXPECT_EQ(7, DeviceCalendarState_Computations(c));
    EXPECT_EQ(CalendarControl_Running, running.kind) << running.start - now;
    // Without a clock: the empty state, not even online.
    EXPECT_EQ(0, DeviceCalendar_GetState(c, 1, 0, kZone, &t));
    EXPECT_EQ(0, t.online);
}

// Only removals fail; the 0 lets other file steps go ahead.
int FailRemoves(FileStep step, const char *)
{
    return step == FileStep_Remove ? EIO : 0;
}

TEST_F(StateTest, AFailingComputationKeepsTheLastStateAndIsRetriedAfterTenSeconds)
{
    const int64_t now = Zoneinfo({"20250602T080000"})["20250602T080000"];
    Put({{"a.ics", Event("a", "DTSTART:20250602T090000\r\n")}});
    ASSERT_EQ(CalendarControl_Next, At(now).kind);
    // An interrupted commit that cannot be finished.
    ASSERT_TRUE(Test_WriteFile(std::string("calendars/") + kId + "/.t9", "x"));
    // Together with the file above this makes the calendar believe a commit was interrupted, so
    // the next computation has to finish it first, and for that the file must be removed.
    c->pendingJournal = 1;
    // Without this the state computed at now would still be valid, and the failure would not be
    // reached.
    DeviceCalendarState_Invalidate(c);
    g_File_StepHook = FailRemoves;
    CalendarControlState s;
    // The caller gets -4, while the log line carries the -7 of the computation itself.
    EXPECT_EQ(-4, DeviceCalendar_GetState(c, (uint64_t)now + 1000, 1, kZone, &s));
    EXPECT_EQ(CalendarControl_Next, s.kind) << "the previous state";
    EXPECT_EQ(3600000 - 1000, s.msToStart) << "with its times brought up to now";
    // During the pause the kept state is handed out with 0, so only a call that really tries
    // reports the failure. The 2 counts the first success and the failed attempt.
    EXPECT_EQ(0, DeviceCalendar_GetState(c, (uint64_t)now + 9000, 1, kZone, &s));
    EXPECT_EQ(2, DeviceCalendarState_Computations(c)) << "not retried within 10 s";
    // Exactly 10 s after the failure at now + 1000, so the pause is over at its limit.
    EXPECT_EQ(-4, DeviceCalendar_GetState(c, (uint64_t)now + 11000, 1, kZone, &s));
    EXPECT_EQ(3, DeviceCalendarState_Computations(c));
    // Two attempts have failed by now, but the line is written once.
    EXPECT_EQ(1, TestLog_CountTagLines("the control state could not be computed (-7), the previous state kept, retried in 10 s"));
    g_File_StepHook = nullptr;
    // Again 10 s after the last failure. With removals working, this attempt finishes the
    // interrupted commit and takes its file away.
    EXPECT_EQ(0, DeviceCalendar_GetState(c, (uint64_t)now + 21000, 1, kZone, &s));
    EXPECT_FALSE(fs::exists(std::string("calendars/") + kId + "/.t9"));
}

TEST_F(StateTest, OnlineSyncMigrationAndColour)
{
    // Without a connection there is nothing to be offline from, so it reads as online, while a
    // request for a sync is refused.
    EXPECT_EQ(1, DeviceCalendar_IsOnline(c, 5000, 1));
    EXPECT_EQ(-2, DeviceCalendar_RequestSync(c));
    BasConnection bas{};
    std::snprintf(bas.provider, sizeof bas.provider, "rooms");
    std::snprintf(bas.customer, sizeof bas.customer, "0c000000-0000-4000-8000-000000000001");
    // 37 bytes hold the 36 characters of a uuid and the terminator.
    std::snprintf(bas.resources[0], 37, "0e000000-0000-4000-8000-000000000001");
    bas.resourceCount = 1;
    bas.daysAhead = 7;
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, &bas));
    EXPECT_EQ(0, DeviceCalendar_IsOnline(c, 5000, 1)) << "never synced";
    // The sync time and the time-out are set directly, since no engine runs here to do it.
    c->synced = 4000;
    EXPECT_EQ(0, DeviceCalendar_IsOnline(c, 5000, 1)) << "no engine: no time-out";
    c->onlineTimeout = 2000;
    EXPECT_EQ(1, DeviceCalendar_IsOnline(c, 5000, 1));
    // The limit is exclusive: synced at 4000 with a time-out of 2000, the calendar is online at
    // 5000 and no longer at 6000.
    EXPECT_EQ(0, DeviceCalendar_IsOnline(c, 6000, 1));
    EXPECT_EQ(0, DeviceCalendar_IsOnline(c, 3000, 1)) << "synced after now";
    EXPECT_EQ(-3, DeviceCalendar_RequestSync(c)) << "no booking engine";
    EXPECT_EQ(0, DeviceCalendar_MigrateBlockConstants(c, "x", "y", 7)) << "a connection already";

    // The expected colours fit a hue in degrees from the first four hex digits: 0000 is 0, red;
    // 003c is 60, yellow; 00b4 is 180, cyan. The last uuid is one character short.
    struct Colour {
        const char *uuid, *colour;
        int result;
    } colours[] = {
        {"0000aaaa-0000-4000-8000-000000000000", "#950000", 0},
        {"00b4aaaa-0000-4000-8000-000000000000", "#009595", 0},
        {"003cAAAA-0000-4000-8000-000000000000", "#959500", 0},
        {"0000aaaa-0000-4000-8000-00000000000", "", -1},
    };
    for (const Colour &k : colours) {
        SCOPED_TRACE(k.uuid);
        // Filled beforehand so that the refused uuid shows the function empties the buffer. Eight
        // bytes take "#", six digits and the terminator.
        char out[8] = "x";
        EXPECT_EQ(k.result, DeviceCalendarColor_FromUUID(k.uuid, out));
        EXPECT_STREQ(k.colour, out);
    }
}

}  // namespace
