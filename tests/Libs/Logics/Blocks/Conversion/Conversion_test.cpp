// Conversion blocks through the engine: duration texts, conversion between
// the value types, formatted times against date(1) and tzdata, the memory
// block across a reload, and text joining.

#include "Libs/Logics/Blocks/Conversion/Conversion.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/wString.h"
#include "tests/support/TestZone.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;

// Each test loads a document holding a single block, writes to that block's inputs through
// references the harness hands out, steps the engine by hand and reads the outputs by name. A
// written input shows in an output only after a step, so every check follows one. The fixture
// carries the document, the clock and the tick number, so the steps within a test build on each
// other. A step with tick -1 is a pass without a tick, which separates blocks that act on any pass
// from those that wait for a tick.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ConversionTest : public LogicTest {
protected:
    // The constants are the inside of a JSON object, without its braces. A failed ASSERT leaves
    // only this helper, so the calling test runs on after it.
    void One(unsigned type, const std::string &constants = "")
    {
        document_ = H::Document(H::BlockObject(1, type, "\"constant\": {" + constants + "}"));
        ASSERT_EQ(0, h.Load(document_));
    }
    // Loads the text kept by the latest One again, so a One must have come before.
    void Reload() { ASSERT_EQ(0, h.Reload(document_)); }
    // Table tests call this after each case, so inputs wired for one row do not carry over into
    // the next One.
    void Restart()
    {
        h.Stop();
        h.Start();
    }
    std::string document_;
    // Raised before use, so the first Tick passes 1.
    int32_t tick_ = 0;
    double now_ = 100.0;
    // One pass on the next tick.
    void Tick() { h.Step(now_ += 1.0, ++tick_); }
};

// ---- SecondsToString ------------------------------------------------------------------------------

TEST_F(ConversionTest, SecondsToStringWritesADurationOnTicks)
{
    One(501);
    double &in = h.FeedDec(1, "Input");
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit. Leading units that are zero are left out,
    // but zeros after the first shown unit stay. Fractions are cut, not rounded. 4294967295 is the
    // largest unsigned 32-bit number, and longer durations stay at its text.
    struct Row {
        double in;
        const char *text;
    } rows[] = {
        {90061.0, "1d 1h 1m 1s"}, {86400.0, "1d 0h 0m 0s"}, {3600.0, "1h 0m 0s"}, {61.0, "1m 1s"},
        {59.9, "59s"},            {0.0, "0s"},
        // No negative durations: below 0, and what is no number, show 0s.
        {-5.0, "0s"},             {kNaN, "0s"},
        {4294967295.0, "49710d 6h 28m 15s"}, {1e12, "49710d 6h 28m 15s"}, {kInf, "49710d 6h 28m 15s"},
    };
    // The order matters at the end: the last row leaves the longest text in the output, and the
    // check after the loop expects to find it still there.
    for (const Row &r : rows) {
        in = r.in;
        Tick();
        EXPECT_EQ(r.text, h.Text(1, "Output")) << r.in;
    }
    in = 5.0;
    // Had this pass counted as a tick, the output would read 5s.
    h.Step(now_ += 0.5, -1);
    EXPECT_EQ("49710d 6h 28m 15s", h.Text(1, "Output")) << "only on ticks";
}

// ---- Converter ------------------------------------------------------------------------------------

TEST_F(ConversionTest, ConverterTurnsEachSourceIntoAllThreeTypes)
{
    // A decimal is true from 1 upwards, so 0.999 and -2.5 are false. A text is true only as "true"
    // or "TRUE"; "2e3" gives 2000 as a decimal and still false. Number texts may have leading
    // spaces and a trailing unit, and the text output repeats its source unchanged.
    struct Case {
        const char *source;  // "Boolean", "Decimal" or "String"
        double decimal;
        const char *text;
        uint8_t outBool;
        double outDec;
        const char *outText;
    } cases[] = {
        {"Boolean", 1, "", 1, 1.0, "true"},
        {"Boolean", 0, "", 0, 0.0, "false"},
        {"Decimal", 3.14159, "", 1, 3.14159, "3.1416"},
        {"Decimal", 0.999, "", 0, 0.999, "0.9990"},
        {"Decimal", 1.0, "", 1, 1.0, "1.0000"},
        {"Decimal", -2.5, "", 0, -2.5, "-2.5000"},
        {"String", 0, "TRUE", 1, 1.0, "TRUE"},
        {"String", 0, "true", 1, 1.0, "true"},
        {"String", 0, "tRue", 0, 0.0, "tRue"},
        {"String", 0, "yes", 0, 0.0, "yes"},
        {"String", 0, "2e3", 0, 2000.0, "2e3"},
        {"String", 0, "  12.5 kW", 0, 12.5, "  12.5 kW"},
        {"String", 0, "", 0, 0.0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.text + " " + std::to_string(c.decimal));
        One(503);
        // Only the source under test is fed, because a wired source earlier in the order would win
        // over it.
        if (c.source[0] == 'B')
            h.FeedBool(1, "Boolean") = (uint8_t)c.decimal;
        else if (c.source[0] == 'D')
            h.FeedDec(1, "Decimal") = c.decimal;
        else
            wString_Set(&h.FeedText(1, "String"), c.text);
        h.Step(now_, -1);
        EXPECT_EQ(c.outBool, *h.Bool(1, "Boolean"));
        EXPECT_EQ(c.outDec, *h.Dec(1, "Decimal"));
        EXPECT_EQ(c.outText, h.Text(1, "String"));
        Restart();
    }
}

TEST_F(ConversionTest, ConverterFollowsOnlyTheFirstWiredSource)
{
    One(503);
    // Both sources are wired from here on, so the 7.0 must stay without effect until the Boolean
    // is unwired.
    uint8_t &b = h.FeedBool(1, "Boolean");
    double &d = h.FeedDec(1, "Decimal");
    d = 7.0;
    h.Step(now_, -1);
    EXPECT_EQ("false", h.Text(1, "String")) << "the first pass converts even a false";
    EXPECT_EQ(0.0, *h.Dec(1, "Decimal"));
    b = 1;
    h.Step(now_, -1);
    EXPECT_EQ(1.0, *h.Dec(1, "Decimal"));
    h.Unwire(1, LogicBlock_BOOL, "Boolean");
    h.Step(now_, -1);
    EXPECT_EQ("7.0000", h.Text(1, "String")) << "unwired, the next source takes over";
    // NaN fails the comparison with 1, so the Boolean is false while the decimal passes the NaN
    // on.
    d = kNaN;
    h.Step(now_, -1);
    EXPECT_EQ(0, *h.Bool(1, "Boolean"));
    EXPECT_TRUE(std::isnan(*h.Dec(1, "Decimal")));
}

// ---- TimeToString ---------------------------------------------------------------------------------

// What date(1) prints for the time in the zone (the format without its +).
std::string DateSays(long long t, const char *zone, const char *format)
{
    // The script reads zone, time and format as three lines, so none of them may contain a line
    // break. The zone is set only in the environment of date, and check=True turns a failing date
    // into a failing script.
    const std::string program = "import os, subprocess, sys\n"
                                "a = sys.stdin.read().split('\\n')\n"
                                "env = dict(os.environ, TZ=a[0])\n"
                                "r = subprocess.run(['date', '-d', '@' + a[1], '+' + a[2]], env=env, "
                                "capture_output=True, text=True, check=True)\n"
                                "sys.stdout.write(r.stdout.rstrip('\\n'))\n";
    // Starts as a failure, so an exit code that is never filled in cannot pass for success.
    int rc = -1;
    std::string out = Test_RunPython(program, std::string(zone) + "\n" + std::to_string(t) + "\n" + format, &rc);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(0, rc);
    return out;
}

TEST_F(ConversionTest, TimeToStringFormatsTheTimeInputLikeDate)
{
    // The weekday and the day of the year catch a wrong date shift: 1767225600 is midnight on 1
    // January in UTC, but 19:00 on day 365 of the year before in New York.
    const char *format = "%Y-%m-%d %H:%M:%S %a %j";
    struct Row {
        double time;
        bool wide;  // needs a 64-bit time_t
    } rows[] = {
        {1767225600.0, false},
        {1751364000.75, false},  // summer time; the fraction is dropped
        {-86399.5, false},       // truncated towards zero: 1969-12-31 00:00:01
        {2147483648.0, true},    // past 2038
        {4102444800.0, true},    // 2100
        {1767225600123.0, true}, // milliseconds by mistake: a far year, no overflow
    };
    One(504, std::string(R"("Format": ")") + format + "\"");
    double &time = h.FeedDec(1, "Time");
    uint8_t &utc = h.FeedBool(1, "UTC");
    for (const char *zone : {"UTC", "Europe/Stockholm", "America/New_York"}) {
        // Sets the zone the block sees as local; date gets its own through DateSays.
        ScopedTZ tz(zone);
        for (const Row &r : rows) {
            if (r.wide && sizeof(time_t) < 8)
                continue;
            time = r.time;
            // With UTC on, the expected text is the same in all three zones.
            for (uint8_t u : {0, 1}) {
                utc = u;
                Tick();
                // Truncation, not floor: -86399.5 becomes -86399, where floor would give a second
                // earlier.
                const long long t = (long long)std::trunc(r.time);
                EXPECT_EQ(DateSays(t, u ? "UTC" : zone, format), h.Text(1, "String"))
                    << zone << " " << r.time << " utc " << int(u);
            }
        }
    }
}

TEST_F(ConversionTest, TimeToStringUsesTheClockItsFormatAndKeepsItsTextOnBadTimes)
{
    One(504, R"("UTC": true)");
    Tick();
    EXPECT_EQ("", h.Text(1, "String")) << "an empty format gives an empty text";
    wString &format = h.FeedText(1, "Format");
    wString_Set(&format, "%Y-%m-%dT%H:%M");
    Tick();
    // Time is still unwired here. The format ends at minutes, so seconds are not compared.
    EXPECT_EQ(DateSays(kTestWallStartMs / 1000, "UTC", "%Y-%m-%dT%H:%M"), h.Text(1, "String")) << "the wall clock";
    h.Unwire(1, LogicBlock_STRING, "Format");
    double &time = h.FeedDec(1, "Time");
    time = 0.0;
    Tick();
    EXPECT_EQ("1970-01-01T00:00", h.Text(1, "String")) << "the last format received is kept";
    // 1e300 is finite but far beyond a 64-bit time, so a check for finite input alone would not
    // catch it.
    for (double bad : {kNaN, kInf, -kInf, 1e300}) {
        time = bad;
        Tick();
        EXPECT_EQ("1970-01-01T00:00", h.Text(1, "String")) << bad;
    }
    // A text longer than its buffer shows as empty.
    time = 0.0;
    // The format has no percent sign, so it expands to its own 1100 characters. The time is valid
    // again, since a bad one would keep the old text instead of emptying it.
    wString_Set(&h.FeedText(1, "Format"), std::string(1100, 'x').c_str());
    Tick();
    EXPECT_EQ("", h.Text(1, "String"));
}

// ---- Memory ---------------------------------------------------------------------------------------

TEST_F(ConversionTest, MemoryHoldsItsValueAndKeepsItAcrossAReload)
{
    // Must be written before the load, which is when the block takes up its stored value.
    H::WriteStorage(H::Uuid(1), R"({"value": 2.5})");
    One(505);
    EXPECT_EQ(2.5, *h.Dec(1, "Value")) << "restored before the input is first taken";
    double &in = h.FeedDec(1, "Value");
    // Unwired, Store lets each input through. Wired, it lets the input through only while true, so
    // 8.0 is refused and 7.0 stays. Infinity and NaN are held like other values and are kept out
    // of the storage only.
    struct Row {
        double in;
        int store;  // -1 unwired
        double out;
    } rows[] = {
        {7.0, -1, 7.0}, {8.0, 0, 7.0}, {9.0, 1, 9.0}, {kInf, 1, kInf}, {4.0, -1, 4.0}, {kNaN, -1, kNaN},
    };
    for (const Row &r : rows) {
        in = r.in;
        if (r.store < 0)
            h.Unwire(1, LogicBlock_BOOL, "Store");
        else
            h.FeedBool(1, "Store") = (uint8_t)r.store;
        h.Step(now_ += 1.0, -1);
        if (std::isnan(r.out))
            EXPECT_TRUE(std::isnan(*h.Dec(1, "Value")));
        else
            EXPECT_EQ(r.out, *h.Dec(1, "Value")) << r.in;
    }
    // The input is still NaN in this pass, so the 4.0 found below comes from the row before it.
    h.Step(now_ += 61.0, -1);  // the periodic save writes the last finite value
    json_t *stored = H::StorageJson(H::Uuid(1));
    EXPECT_EQ(4.0, json_number_value(json_object_get(stored, "value")));
    // Releases the whole document; the "value" member was only borrowed from it and needs no
    // release of its own.
    json_decref(stored);
    // The output was NaN until now, so 4.0 can only come from the storage.
    Reload();
    EXPECT_EQ(4.0, *h.Dec(1, "Value"));
}

// ---- StringConcat ---------------------------------------------------------------------------------

TEST_F(ConversionTest, StringConcatJoinsInputsOrConstants)
{
    // A wired input replaces its constant: "12" wins over "x". A null pointer leaves the input
    // unwired, whereas "" wires an empty text.
    struct Case {
        std::string constants;
        const char *in1;  // none: unwired
        const char *in2;
        const char *out;
    } cases[] = {
        {R"("Input2": "kWh")", nullptr, nullptr, "kWh"},
        {R"("Input1": "T=", "Input2": 5)", nullptr, nullptr, "T="},  // a number is no text
        {R"("Input1": "x")", "12", " C", "12 C"},
        {R"("Input2": "!")", "", nullptr, "!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.constants);
        One(506, c.constants);
        if (c.in1)
            wString_Set(&h.FeedText(1, "Input1"), c.in1);
        if (c.in2)
            wString_Set(&h.FeedText(1, "Input2"), c.in2);
        Tick();
        EXPECT_EQ(c.out, h.Text(1, "Output"));
        Restart();
    }
}

}  // namespace
