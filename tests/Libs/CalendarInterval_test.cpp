// ctest-labels: unit
// Calendar intervals: parsing, fixed slots in UTC, and the local day, week,
// month and year slots with their labels beside Python's zoneinfo
// (tests/peers/calendar_slots.py) and GNU date, around both daylight-saving
// changes of Europe/Stockholm, in America/Santiago (whose changes fall at
// midnight) and in a zone half an hour off the hour (IST-5:30 beside
// Asia/Kolkata); every next boundary is later than the time it is asked for.

#include "Libs/CalendarInterval.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/VLog/VLog.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace {

TEST(CalendarIntervalParse, Table)
{
    VLog_Initialize();
    VLog_AddSink(&g_TestLog_TagSink);
    g_TestLog_TagLines.clear();
    // A refused value gives kind 0 and period 0 as well as its error code. Unknown strings give -3
    // and unusable types -4, while a negative number is accepted as it stands.
    struct {
        const char *json;  // nullptr: no value
        int result;
        uint32_t kind;
        int64_t period;
    } cases[] = {
        {nullptr, 0, 0, 0},          {"\"daily\"", 0, 1, 0},   {"\"weekly\"", 0, 2, 0}, {"\"monthly\"", 0, 3, 0},
        {"\"yearly\"", 0, 4, 0},     {"\"Weekly\"", -3, 0, 0}, {"\"hourly\"", -3, 0, 0}, {"3600000", 0, 0, 3600000},
        {"-5", 0, 0, -5},            {"2.5", -4, 0, 0},        {"true", -4, 0, 0},      {"null", -4, 0, 0},
        {"[1]", -4, 0, 0},           {"{}", -4, 0, 0},
    };
    for (const auto &c : cases) {
        // Without JSON_DECODE_ANY jansson takes just an array or object at the top level. The bare
        // strings and numbers would load as null and be tested as "no value".
        json_t *v = c.json ? json_loads(c.json, JSON_DECODE_ANY, nullptr) : nullptr;
        // 99 is no expected result, so a call that leaves an output unwritten fails the
        // comparison.
        uint32_t kind = 99;
        int64_t period = 99;
        EXPECT_EQ(c.result, CalendarInterval_Parse(v, &kind, &period)) << (c.json ? c.json : "none");
        EXPECT_EQ(c.kind, kind);
        EXPECT_EQ(c.period, period);
        json_decref(v);
    }
    EXPECT_EQ(1, TestLog_CountTagLines("CalendarInterval|CalendarInterval_Parse: Unknown interval string 'Weekly'"));
    EXPECT_EQ(-1, CalendarInterval_Parse(nullptr, nullptr, nullptr));
    VLog_Shutdown();
    // The loop goes one past the last kind, where the name must be "unknown".
    const char *names[] = {"fixed", "daily", "weekly", "monthly", "yearly", "unknown"};
    for (uint32_t k = 0; k < 6; k++)
        EXPECT_STREQ(names[k], CalendarInterval_TypeName(k));
}

TEST(CalendarIntervalFixed, AlignedInUtcWhateverTheZone)
{
    // POSIX zone strings count west of UTC as positive, so this one is five and a half hours east.
    const ScopedTZ tz("IST-5:30");
    const uint64_t t = 1741176450000;  // 2025-03-05 12:07:30 UTC
    // 900000 ms is 15 minutes, so 12:07:30 belongs to the slot that starts at 12:00:00 UTC. The
    // next boundary is counted from the time itself, giving 12:22:30 and not 12:15:00.
    EXPECT_EQ(1741176000000u, CalendarInterval_AlignStart(0, 900000, t));
    EXPECT_EQ(t + 900000, CalendarInterval_NextBoundary(0, 900000, t));
    // With no period, or with an unknown kind such as 9, there is no slot to align to and the time
    // comes back unchanged.
    EXPECT_EQ(t, CalendarInterval_AlignStart(0, 0, t));
    EXPECT_EQ(t, CalendarInterval_AlignStart(9, 0, t));
    EXPECT_EQ(t + 5, CalendarInterval_NextBoundary(9, 5, t));
    char label[32];
    // The label shows the given time in local time, not the slot's start: 12:07 UTC is 17:37 here,
    // while the slot began at 17:30.
    CalendarInterval_Label(0, 900000, t, label, sizeof label);
    EXPECT_STREQ("2025-03-05 17:37", label);
    char small[6];
    CalendarInterval_Label(1, 0, t, small, sizeof small);
    EXPECT_STREQ("5 Mar", small);  // cut, and ended with a NUL at its last byte
    // These two have nothing to compare. A zero size or a null buffer must simply return without
    // writing.
    CalendarInterval_Label(1, 0, t, small, 0);
    CalendarInterval_Label(1, 0, t, nullptr, 10);
}

struct Zone {
    const char *c;       // the zone the unit runs in
    const char *python;  // the same zone for zoneinfo
    std::vector<uint64_t> changes;  // daylight-saving changes (epoch s) to probe around
};

TEST(CalendarIntervalZones, SlotsAndLabelsAgreeWithZoneinfo)
{
    // India has no daylight saving, so its single entry, midnight UTC on 5 March 2025, merely
    // gives the probes a centre. Its local midnights fall at 18:30 UTC.
    const Zone zones[] = {
        {"Europe/Stockholm", "Europe/Stockholm", {1743296400, 1761440400, 1711846800, 1729990800}},
        {"America/Santiago", "America/Santiago", {1743908400, 1757217600, 1712458800, 1725768000}},
        {"IST-5:30", "Asia/Kolkata", {1741132800}},
    };
    // A fixed seed gives the same times on each run, so a mismatch can be repeated.
    std::mt19937_64 random(7101);
    for (const Zone &z : zones) {
        SCOPED_TRACE(z.c);
        // Around a change, 193 half-hour steps cover two days either way, tried on the step, one
        // second after it and one second before the next: 579 times. Stockholm's four changes give
        // 2316, and 300 random ones follow.
        std::vector<uint64_t> times;
        for (uint64_t change : z.changes)
            for (int64_t d = -48 * 3600; d <= 48 * 3600; d += 1800)
                for (int64_t jitter : {0, 1, 1799})
                    times.push_back((uint64_t)((int64_t)change + d + jitter) * 1000);
        // Spread over the years from 1990 up to 2036, with random milliseconds that aligning has
        // to drop.
        for (int i = 0; i < 300; i++)
            times.push_back((631152000 + random() % (2082758400 - 631152000)) * 1000 + random() % 1000);
        // The whole list goes to one Python process. Its answers are matched to the times by order
        // alone, one JSON line for a line of input.
        std::string input;
        for (uint64_t t : times)
            input += std::string(z.python) + " " + std::to_string(t) + "\n";
        int code = -1;
        const std::string out = Test_RunPython("import runpy\nrunpy.run_path('" VESK_SOURCE_DIR
                                               "/tests/peers/calendar_slots.py', run_name='__main__')\n",
                                               input, &code);
        ASSERT_EQ(0, code) << out;
        const ScopedTZ tz(z.c);
        std::istringstream lines(out);
        std::string line;
        int mismatches = 0;
        for (uint64_t t : times) {
            ASSERT_TRUE(std::getline(lines, line));
            json_t *ref = json_loads(line.c_str(), 0, nullptr);
            ASSERT_NE(nullptr, ref);
            const char *kinds[] = {"daily", "weekly", "monthly", "yearly"};
            for (uint32_t k = 1; k <= 4; k++) {
                // A borrowed reference that lives inside ref, so it is not released here. Its
                // entries are the start, the next boundary and the label.
                const json_t *r = json_object_get(ref, kinds[k - 1]);
                const uint64_t start = (uint64_t)json_integer_value(json_array_get(r, 0));
                const uint64_t next = (uint64_t)json_integer_value(json_array_get(r, 1));
                const uint64_t gotStart = CalendarInterval_AlignStart(k, 0, t);
                const uint64_t gotNext = CalendarInterval_NextBoundary(k, 0, t);
                char label[64];
                CalendarInterval_Label(k, 0, t, label, sizeof label);
                // Checked apart from the reference values. The next boundary has to be strictly
                // later, or a caller stepping from boundary to boundary would stand still.
                EXPECT_GT(gotNext, t) << kinds[k - 1] << " " << t;
                EXPECT_LE(gotStart, t) << kinds[k - 1] << " " << t;
                if (gotStart != start || gotNext != next || label != std::string(json_string_value(json_array_get(r, 2)))) {
                    // Details are printed for the first ten mismatches, while the count goes on
                    // and fails the zone at the end.
                    if (mismatches++ < 10)
                        ADD_FAILURE() << kinds[k - 1] << " at " << t << ": start " << gotStart << " (zoneinfo " << start
                                      << "), next " << gotNext << " (" << next << "), label '" << label << "' ('"
                                      << json_string_value(json_array_get(r, 2)) << "')";
                }
            }
            char label[64];
            CalendarInterval_Label(0, 900000, t, label, sizeof label);
            EXPECT_STREQ(json_string_value(json_object_get(ref, "fixed")), label);
            json_decref(ref);
        }
        EXPECT_EQ(0, mismatches);
    }
}

TEST(CalendarIntervalZones, LabelsAgreeWithGnuDate)
{
    // The IST time is 18:40 UTC on 31 December 2025, already 00:10 on 1 January there, so the year
    // must be 2026. %V goes with %G because the last days of December can belong to the next
    // year's week 01.
    struct {
        const char *zone;
        uint64_t seconds;
        uint32_t kind;
        const char *format;
    } cases[] = {
        {"Europe/Stockholm", 1741132800, 1, "%e %B %Y"},   // 5 March 2025
        {"Europe/Stockholm", 1741132800, 2, "Week %V %G"}, // Week 10 2025
        {"Europe/Stockholm", 1735603200, 2, "Week %V %G"}, // 31 December 2024: Week 01 2025
        {"America/Santiago", 1757217600, 3, "%B %Y"},
        {"IST-5:30", 1767206400, 4, "%Y"},
    };
    for (const auto &c : cases) {
        int code = -1;
        // LC_ALL=C keeps the month names English. GNU date pads %e with a blank, " 5 March 2025",
        // and strip() removes it to match the label.
        const std::string program = "import os, subprocess\nprint(subprocess.run(['date', '-d', '@" +
                                    std::to_string(c.seconds) + "', '+" + c.format +
                                    "'], env={'TZ': '" + c.zone + "', 'LC_ALL': 'C'}, capture_output=True, "
                                    "text=True).stdout.strip())\n";
        std::string gnu = Test_RunPython(program, "", &code);
        ASSERT_EQ(0, code);
        while (!gnu.empty() && (gnu.back() == '\n' || gnu.back() == '\r'))
            gnu.pop_back();
        const ScopedTZ tz(c.zone);
        char label[64];
        CalendarInterval_Label(c.kind, 0, c.seconds * 1000, label, sizeof label);
        EXPECT_EQ(gnu, label) << c.zone << " " << c.seconds;
    }
    const ScopedTZ tz("Europe/Stockholm");
    char label[64];
    CalendarInterval_Label(1, 0, 1741132800000, label, sizeof label);
    EXPECT_STREQ("5 March 2025", label);
    CalendarInterval_Label(2, 0, 1735603200000, label, sizeof label);
    EXPECT_STREQ("Week 01 2025", label);
    // A Sunday aligns to the Monday six days before; a Monday midnight to
    // itself; the weekly boundary from a Wednesday is seven days on.
    const uint64_t monday = 1740956400000;  // Monday 3 March 2025 00:00 CET
    // Six days and one hour after Monday midnight is Sunday 01:00, still in the same week.
    EXPECT_EQ(monday, CalendarInterval_AlignStart(2, 0, monday + 6 * 86400000 + 3600000));
    EXPECT_EQ(monday, CalendarInterval_AlignStart(2, 0, monday));
    // Wednesday 00:00:05 gives the following Wednesday at 00:00: the five seconds are dropped, and
    // the boundary is not moved to a Monday. No clock change falls in these days, so plain
    // multiples of 86400000 are exact.
    EXPECT_EQ(monday + 9 * 86400000, CalendarInterval_NextBoundary(2, 0, monday + 2 * 86400000 + 5000));
}

}  // namespace
