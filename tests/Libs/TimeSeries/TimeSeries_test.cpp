// Time-series files: the layout checked both ways against the independent
// Python reader and writer (tests/peers/timeseries.py), growing series and
// rings, BOOL bit packing, the older headers, the write results and reading
// modes, and the faults: a bad header set aside rather than deleted, a series
// never started, a slot before the start, and a series started before the
// wall clock was set.

#include "Libs/TimeSeries/TimeSeries.h"

#include "Libs/ComValue.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "tests/peers/timeseries_Peer.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char kId[] = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
const uint64_t T0 = kTestWallStartMs;  // a whole day: a multiple of every interval used

// The path is relative to the working directory, and the id goes into the name in the spelling
// given, hyphens included. The peer and the file checks use it to reach the same file that the
// unit opens.
std::string PathOf(const std::string &id)
{
    return "TS/" + id + ".ts";
}

// A uuid text that differs from kId in its last digits.
std::string IdNumber(int n)
{
    // 36 characters of uuid text and the terminator. The number is padded to twelve hex digits, so
    // n = 100 ends in 000000000064.
    char text[37];
    snprintf(text, sizeof text, "6f1c2d3e-4a5b-4c6d-8e7f-%012x", n);
    return text;
}

// Failures are reported with EXPECT because a gtest ASSERT returns without a value and cannot
// stand in a function that returns one. A text that does not parse therefore fails the test, but
// the caller still gets a value back.
ComValue V(const char *text)
{
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

// The result is a borrowed reference into answer: it must not be released, and it is gone once
// answer is released.
json_t *Samples(json_t *answer)
{
    return json_object_get(answer, "samples");
}

// jansson gives 0 for a field that is absent or not an integer, so an expected 0 also matches a
// missing field.
json_int_t HeaderInt(json_t *answer, const char *field)
{
    return json_integer_value(json_object_get(json_object_get(answer, "header"), field));
}

// Gives compact JSON text, strings with their quotes, so that whole sample lists can be compared
// as one string. The value stays with its owner; callers pass borrowed references and release the
// answer afterwards.
std::string Dump(json_t *value)
{
    return TimeSeriesPeer_Dump(value);
}

// Series opened through Open or Growing are owned by the fixture: a test that stops at a failed
// ASSERT still has them disposed in the teardown. A test that wants one closed earlier must go
// through Close, which takes it off the list first.
class TimeSeriesTest : public TimeSeriesFolderTest {
protected:
    void SetUp() override
    {
        TimeSeriesFolderTest::SetUp();
        // Tests run as if the wall clock had already been set. The test of a series started before
        // that clears the flag itself.
        g_SystemTimeMS_IsSet = 1;
    }
    void TearDown() override
    {
        // The loop hands over the address of its own copy of the pointer, so the list keeps the
        // old pointers until clear drops them. This comes before the base teardown, which then
        // finds no series of this list still open.
        for (TimeSeries *s : open)
            TimeSeries_DisposePtr(&s);
        open.clear();
        g_SystemTimeMS_IsSet = 0;
        TimeSeriesFolderTest::TearDown();
    }
    // Opens a series and keeps it for the teardown.
    TimeSeries *Open(const std::string &id, int expected, int create = 1)
    {
        // The expected results are 1 for a series that has yet to be started and 0 for an existing
        // file with a valid header. With create 0, a missing file also gives 1 but is not created.
        // The pointer can be null after a failure, so callers check it before use.
        TimeSeries *s = nullptr;
        EXPECT_EQ(expected, TimeSeries_InitializePtrEx(id.c_str(), create, &s)) << id;
        if (s)
            open.push_back(s);
        return s;
    }
    void Close(TimeSeries *s)
    {
        for (size_t i = 0; i < open.size(); i++)
            if (open[i] == s) {
                // Taken off the list before the dispose; otherwise the teardown would dispose the
                // same series a second time.
                open.erase(open.begin() + (long)i);
                break;
            }
        // s is this function's own copy, so the caller's variable still holds the old pointer and
        // has to be assigned again before it is used.
        TimeSeries_DisposePtr(&s);
    }
    // A started growing series.
    TimeSeries *Growing(const std::string &id, uint64_t interval, uint8_t type)
    {
        // Expecting 1 means the id must not have a started file in the folder yet.
        TimeSeries *s = Open(id, 1);
        if (s) {
            EXPECT_EQ(0, TimeSeries_Create(s, T0, interval, type));
        }
        return s;
    }
    // The time is passed by value, so the slot time that TimeSeries_SetValue writes back is
    // dropped here. Tests that check that time call TimeSeries_SetValue directly.
    int Set(TimeSeries *s, uint64_t t, const ComValue &v, int overwrite = 1)
    {
        return TimeSeries_SetValue(s, &t, &v, overwrite);
    }
    std::vector<TimeSeries *> open;
};

// ---- the layout, against the independent reader and writer ----------------------------

TEST_F(TimeSeriesTest, AGrowingSeriesReadsTheSameInThePeerAndGapsReadEmpty)
{
    // The peer's CRC is the published CRC-16/X-25 (check value of "123456789"),
    // and so is ours.
    json_t *crc = TimeSeriesPeer_Ask(json_pack("{s:s, s:s}", "op", "crc", "hex", "313233343536373839"));
    // The same nine characters go through both implementations. If either one used another seed or
    // polynomial, the header checks further down would prove nothing about the format.
    EXPECT_EQ(0x906E, json_integer_value(json_object_get(crc, "crc")));
    json_decref(crc);
    EXPECT_EQ(0x906E, crc16(0xFFFF, "123456789", 9));

    TimeSeries *s = Open(kId, 1);
    ASSERT_NE(s, nullptr);
    // The start lies 12345 ms into a 60000 ms interval, and T0 is a multiple of 60000, so cutting
    // it down gives T0 itself.
    ASSERT_EQ(0, TimeSeries_Create(s, T0 + 12345, 60000, ComValue_Type_FLOAT));
    EXPECT_EQ(T0, s->header.start) << "the start is cut down to the interval";
    ASSERT_EQ(0, TimeSeries_SetUnit(s, "°C"));

    // 180500 ms after the start lies in slot 3, which begins at 180000; the write must hand that
    // slot time back.
    uint64_t t = T0 + 3 * 60000 + 500;
    ComValue v = V("FLOAT(22.25)");
    EXPECT_EQ(0, TimeSeries_SetValue(s, &t, &v, 0));
    EXPECT_EQ(T0 + 3 * 60000, t) << "the time becomes the sample's own";
    // Slot 0 is written after slot 3: samples of a group may arrive out of time order.
    EXPECT_EQ(0, Set(s, T0, V("FLOAT(21.5)")));
    // 100 whole groups beyond the last one.
    const uint64_t far = T0 + (101 * 8 + 1) * 60000ull;
    // far is slot 809, the second slot of group 101. Groups 1 to 100 come into being without a
    // sample. The end is that of the last whole group, 102 * 8 intervals after the start, not the
    // time of the last sample.
    EXPECT_EQ(0, Set(s, far, V("FLOAT(-4)")));
    EXPECT_EQ(T0 + 102 * 8 * 60000ull, TimeSeries_GetEndTime(s));

    // The gap reads as empty: exact finds nothing, at-or-before walks back.
    ComValue got;
    // Slot 400, the first of group 50, in the middle of the gap. The failed exact read must leave
    // the time alone, since the same variable is the starting point of the next read, which walks
    // back to slot 3.
    uint64_t at = T0 + 50 * 8 * 60000ull;
    EXPECT_EQ(-3, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_Exact));
    EXPECT_EQ(0, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_AtOrBefore));
    EXPECT_EQ(T0 + 3 * 60000, at);
    EXPECT_FLOAT_EQ(22.25f, got.value.f);

    // The series is still open here, so the peer reads what the writes alone have put into the
    // file, without help from a close.
    json_t *answer = TimeSeriesPeer_Read(PathOf(kId));
    json_t *h = json_object_get(answer, "header");
    EXPECT_EQ(3, HeaderInt(answer, "version"));
    // The header holds the uuid as 16 bytes, which the peer prints as hex without hyphens.
    EXPECT_EQ("\"6f1c2d3e4a5b4c6d8e7f901a2b3c4d5e\"", Dump(json_object_get(h, "id")));
    EXPECT_EQ((json_int_t)T0, HeaderInt(answer, "start"));
    EXPECT_EQ(60000, HeaderInt(answer, "interval"));
    EXPECT_EQ(0, HeaderInt(answer, "capacity"));
    EXPECT_EQ(0, HeaderInt(answer, "head"));
    // The number is written out, not taken from the enum: it is part of the file format, and
    // renumbering the enum would make existing files unreadable.
    EXPECT_EQ(10, HeaderInt(answer, "type"));
    EXPECT_EQ("\"°C\"", Dump(json_object_get(h, "unit")));
    EXPECT_TRUE(json_is_true(json_object_get(h, "crc_ok")));
    EXPECT_EQ((json_int_t)TimeSeries_GetEndTime(s), HeaderInt(answer, "end_computed"));
    // Samples come back in time order although slot 0 was written after slot 3.
    char expected[200];
    snprintf(expected, sizeof expected, "[[%llu,21.5],[%llu,22.25],[%llu,-4.0]]", (unsigned long long)T0,
             (unsigned long long)(T0 + 180000), (unsigned long long)far);
    EXPECT_EQ(expected, Dump(Samples(answer)));
    json_t *groups = json_object_get(answer, "groups");
    ASSERT_EQ(102u, json_array_size(groups));
    for (size_t g = 1; g <= 100; g++) {
        json_t *group = json_array_get(groups, g);
        EXPECT_EQ(0, json_integer_value(json_object_get(group, "valid"))) << g;
        // 64 hex digits are 32 bytes, the eight 4-byte floats of one group. The gap has to be zero
        // bytes with no valid bit set.
        EXPECT_EQ(std::string(64, '0'), json_string_value(json_object_get(group, "values"))) << g;
    }
    json_decref(answer);

    // Reopened, the end follows from the file.
    uint64_t end = TimeSeries_GetEndTime(s);
    // The end is taken before the close, as the old object is gone afterwards, and is compared
    // with what the reopened file gives.
    Close(s);
    s = Open(kId, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(end, TimeSeries_GetEndTime(s));
    EXPECT_STREQ("°C", s->header.unit);
}

// Each type is checked in both directions, because a layout error made the same way in the unit's
// reader and writer would cancel out in a round trip through the unit alone.
TEST_F(TimeSeriesTest, EveryTypeRoundTripsWithThePeerBothWays)
{
    // Which pointers are set selects how the value is made: with text it is parsed, with only json
    // it is the 17-byte buffer, and with neither it is the 128-character string.
    struct Row {
        const char *text;  // ComValue text form, or none for a hand-made value
        const char *json;  // the value as the peer gives it
    };
    std::vector<Row> rows = {
        {"UI8(200)", "200"},
        {"UI16(513)", "513"},
        {"UI32(4000000000)", "4000000000"},
        {"UI64(1234567890123)", "1234567890123"},
        {"I8(-5)", "-5"},
        {"I16(-300)", "-300"},
        {"I32(-70000)", "-70000"},
        {"I64(-1234567890123)", "-1234567890123"},
        {"BOOL(true)", "true"},
        {"FLOAT(21.5)", "21.5"},
        {"DOUBLE(-0.125)", "-0.125"},
        {"STRING(hello world)", "\"hello world\""},
        {nullptr, "\"0102030405000000000000000000000000\""},  // BUFFER, 17 bytes
        {"UUID(6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e)", "\"6f1c2d3e4a5b4c6d8e7f901a2b3c4d5e\""},
        {"E48ID(0a1b2c3d4e5f)", "\"0a1b2c3d4e5f\""},
        {"MAC(0a1b2c3d4e5f)", "\"0a1b2c3d4e5f\""},
        {"IP(192.168.1.10)", "\"c0a8010a\""},
        {nullptr, nullptr},  // STRING of 128 characters: a slot without terminator
    };
    const std::string longText(128, 'x');
    std::vector<ComValue> values;
    for (const Row &row : rows) {
        ComValue v;
        ComValue_Clear(&v);
        if (row.text) {
            v = V(row.text);
        } else if (row.json) {
            v.type = ComValue_Type_BUFFER;
            v.size = 17;
            // Five bytes are set and the other twelve rely on ComValue_Clear having zeroed them,
            // which gives the 34 hex digits expected in the table.
            for (int i = 0; i < 5; i++)
                v.value.buffer[i] = (uint8_t)(i + 1);
        } else {
            ASSERT_EQ(0, ComValue_SetString(&v, longText.c_str(), 0));
        }
        values.push_back(v);
    }
    const std::string longJson = "\"" + longText + "\"";

    // The unit writes slot 2; the peer writes slots 5 and 9 of a second series.
    json_t *requests = json_array();
    // All rows go to the peer in one call. Each row adds a read and then a write, so the answer to
    // the read of row i stands at index 2 * i. The order of the two appends must not change
    // without that index.
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(ComValue_Type_ToString(values[i].type));
        // The unit's series use the numbers from 0 and the peer's those from 100, so the two sets
        // stay apart as long as the table has fewer than 100 rows.
        TimeSeries *s = Growing(IdNumber((int)i), 1000, values[i].type);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(0, Set(s, T0 + 2000, values[i]));
        json_array_append_new(requests, json_pack("{s:s, s:s}", "op", "read", "path",
                                                  PathOf(IdNumber((int)i)).c_str()));
        // The expected text is often a bare number or string, which jansson refuses at top level
        // unless JSON_DECODE_ANY is given.
        json_t *value = json_loads(rows[i].json ? rows[i].json : longJson.c_str(), JSON_DECODE_ANY, nullptr);
        // One value goes into two samples: the format O takes a new reference and o gives away the
        // one held here, so the counts balance. The slots 5 and 9 lie in the first and second
        // group, which also tests the distance between groups.
        json_t *samples = json_pack("[[I, O], [I, o]]", (json_int_t)(T0 + 5000), value,
                                    (json_int_t)(T0 + 9000), value);
        json_array_append_new(requests,
                              json_pack("{s:s, s:s, s:{s:I, s:I, s:i}, s:o}", "op", "write", "path",
                                        PathOf(IdNumber(100 + (int)i)).c_str(), "header", "start",
                                        (json_int_t)T0, "interval", (json_int_t)1000, "type",
                                        (int)values[i].type, "samples", samples));
    }
    json_t *answers = TimeSeriesPeer_Run(requests);
    json_decref(requests);
    ASSERT_NE(answers, nullptr);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(ComValue_Type_ToString(values[i].type));
        json_t *read = json_array_get(answers, 2 * i);
        std::string json = rows[i].json ? rows[i].json : longJson;
        EXPECT_EQ("[[" + std::to_string(T0 + 2000) + "," + json + "]]", Dump(Samples(read)));

        // Expecting 0 shows that the unit accepts a header it did not write itself.
        TimeSeries *s = Open(IdNumber(100 + (int)i), 0);
        ASSERT_NE(s, nullptr);
        for (uint64_t t : {T0 + 5000, T0 + 9000}) {
            ComValue got;
            uint64_t at = t;
            ASSERT_EQ(0, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_Exact)) << t;
            // The type is checked on its own, so that the result does not depend on how
            // ComValue_Compare treats two values of different types.
            EXPECT_EQ(values[i].type, got.type);
            EXPECT_EQ(0, ComValue_Compare(&values[i], &got)) << ComValue_ToString(&got);
        }
    }
    json_decref(answers);
}

TEST_F(TimeSeriesTest, BoolSlotsShareOneByteAndAReusedGroupStartsFromZero)
{
    TimeSeries *s = Growing(kId, 1000, ComValue_Type_BOOL);
    ASSERT_NE(s, nullptr);
    for (auto [slot, value] : std::vector<std::pair<int, const char *>>{
             {0, "BOOL(true)"}, {2, "BOOL(true)"}, {5, "BOOL(false)"}, {7, "BOOL(true)"}})
        ASSERT_EQ(0, Set(s, T0 + slot * 1000ull, V(value)));
    // Rewriting slot 2 keeps the bits of the other seven.
    ASSERT_EQ(0, Set(s, T0 + 2000, V("BOOL(false)")));
    json_t *answer = TimeSeriesPeer_Read(PathOf(kId));
    json_t *group = json_array_get(json_object_get(answer, "groups"), 0);
    // Slot n is bit n, counted from the lowest. Slots 0 and 7 are true, which gives 0x01 + 0x80 =
    // 0x81.
    EXPECT_STREQ("81", json_string_value(json_object_get(group, "values")));
    // Slots 0, 2, 5 and 7 were written: 1 + 4 + 32 + 128 = 0xA5. Slots 2 and 5 are valid although
    // their value bits are 0, and this byte is what tells a stored false from an empty slot.
    EXPECT_EQ(0xA5, json_integer_value(json_object_get(group, "valid")));
    EXPECT_EQ(0, json_integer_value(json_object_get(group, "spare")));
    json_decref(answer);
    for (auto [slot, value] : std::vector<std::pair<int, int>>{{0, 1}, {2, 0}, {5, 0}, {7, 1}}) {
        ComValue got;
        uint64_t at = T0 + slot * 1000ull;
        ASSERT_EQ(0, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_Exact)) << slot;
        EXPECT_EQ(value, got.value.boolean) << slot;
    }

    // A ring of one group: the next lap reuses it. The values byte still holds
    // the old lap's bits, but with no valid sample left the new bit is written
    // into a zero byte.
    ASSERT_EQ(0, TimeSeries_SetCircular(s, 8, T0));
    // Slots 0 and 7 held true before the series became a ring. Writing true again gives 0 and not
    // 1, the result for an equal sample, so the change to a ring has emptied the slots.
    for (int slot = 0; slot < 8; slot++)
        ASSERT_EQ(0, Set(s, T0 + slot * 1000ull, V("BOOL(true)")));
    // Slot 11 is slot 3 of group 1, and in a ring of one group that group lands on the same bytes
    // as group 0.
    ASSERT_EQ(0, Set(s, T0 + 11000, V("BOOL(true)")));
    answer = TimeSeriesPeer_Read(PathOf(kId));
    group = json_array_get(json_object_get(answer, "groups"), 0);
    // Only bit 3 is left. With the old lap's bits carried over, the byte would be 0xFF.
    EXPECT_STREQ("08", json_string_value(json_object_get(group, "values")));
    EXPECT_EQ(0x08, json_integer_value(json_object_get(group, "valid")));
    EXPECT_EQ("[[" + std::to_string(T0 + 11000) + ",true]]", Dump(Samples(answer)));
    json_decref(answer);
}

TEST_F(TimeSeriesTest, OlderHeadersOpenAndKeepTheirVersionUntilRestarted)
{
    // Version 0 has no documented layout; it is read with the older 52-byte
    // header, like versions 1 and 2.
    for (int version : {0, 1, 2}) {
        SCOPED_TRACE(version);
        const std::string id = IdNumber(version);
        TimeSeriesPeer_Write(PathOf(id),
                             json_pack("{s:i, s:I, s:I, s:I, s:i, s:s}", "version", version, "start",
                                       (json_int_t)T0, "end", (json_int_t)(T0 + 16000), "interval",
                                       (json_int_t)1000, "type", (int)ComValue_Type_UI16, "unit", "kWh"),
                             json_pack("[[I, i], [I, i]]", (json_int_t)(T0 + 1000), 7, (json_int_t)(T0 + 9000), 9));
        TimeSeries *s = Open(id, 0);
        ASSERT_NE(s, nullptr);
        // The older header is 16 bytes shorter than the 68 bytes of version 3. Taking the wrong
        // size would shift every group, so the read of slot 9 below checks the offset as well.
        EXPECT_EQ(52u, s->headerSize);
        EXPECT_EQ(version, s->header.version);
        EXPECT_STREQ("kWh", s->header.unit);
        EXPECT_EQ(T0 + 16000, TimeSeries_GetEndTime(s));
        ComValue got;
        // 500 ms into slot 9: an exact read accepts a time anywhere inside the slot.
        uint64_t at = T0 + 9500;
        ASSERT_EQ(0, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_Exact));
        EXPECT_EQ(9, got.value.ui16);

        // Slot 10 lies in the second group, which already exists, so the end of the series does
        // not move.
        ASSERT_EQ(0, Set(s, T0 + 10000, V("UI16(10)")));
        // Changing the unit rewrites the header. It has to be written in the old layout with a CRC
        // to match, or the samples behind it would be overwritten or the file refused.
        ASSERT_EQ(0, TimeSeries_SetUnit(s, "W"));
        json_t *answer = TimeSeriesPeer_Read(PathOf(id));
        EXPECT_EQ(version, HeaderInt(answer, "version"));
        EXPECT_TRUE(json_is_true(json_object_get(json_object_get(answer, "header"), "crc_ok")));
        EXPECT_EQ("\"W\"", Dump(json_object_get(json_object_get(answer, "header"), "unit")));
        EXPECT_EQ("[[" + std::to_string(T0 + 1000) + ",7],[" + std::to_string(T0 + 9000) + ",9],[" +
                      std::to_string(T0 + 10000) + ",10]]",
                  Dump(Samples(answer)));
        json_decref(answer);

        // Restarting makes it a version-3 file.
        ASSERT_EQ(0, TimeSeries_Create(s, T0, 1000, ComValue_Type_UI16));
        EXPECT_EQ(68u, s->headerSize);
        answer = TimeSeriesPeer_Read(PathOf(id));
        EXPECT_EQ(3, HeaderInt(answer, "version"));
        EXPECT_EQ("[]", Dump(Samples(answer)));
        json_decref(answer);
    }
}

// ---- rings ------------------------------------------------------------------------

TEST_F(TimeSeriesTest, ARingKeepsItsNewestGroupsAndJumpsAheadClearingOneLapAtMost)
{
    TimeSeries *s = Growing(kId, 1000, ComValue_Type_I32);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(0, TimeSeries_SetCircular(s, 10, T0));
    EXPECT_EQ(16u, s->header.capacity) << "raised to whole groups";
    // 17 samples are one more than the ring holds: 0 to 15 fill both groups, and 16 opens group 2
    // at the position of group 0.
    for (int i = 0; i < 17; i++) {
        char text[32];
        snprintf(text, sizeof text, "I32(%d)", i);
        ASSERT_EQ(0, Set(s, T0 + i * 1000ull, V(text))) << i;
    }
    // Sample 16 reused the oldest group: samples 0..7 are gone.
    EXPECT_EQ(1u, s->header.head);
    EXPECT_EQ(T0 + 8000, s->header.start);
    EXPECT_EQ(T0 + 24000, s->header.end);
    json_t *answer = TimeSeriesPeer_Read(PathOf(kId));
    EXPECT_EQ(16, HeaderInt(answer, "capacity"));
    EXPECT_EQ(1, HeaderInt(answer, "head"));
    std::string expected = "[";
    for (int i = 8; i <= 16; i++)
        expected += (i > 8 ? ",[" : "[") + std::to_string(T0 + i * 1000ull) + "," + std::to_string(i) + "]";
    EXPECT_EQ(expected + "]", Dump(Samples(answer)));
    json_decref(answer);

    ComValue got;
    uint64_t at = T0 + 3000;
    // The same time gives -3 for a write and -4 for a read; the result codes of the two functions
    // are separate sets.
    EXPECT_EQ(-3, Set(s, at, V("I32(3)"))) << "before the ring's start";
    EXPECT_EQ(-4, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_Exact));
    // The end is exclusive: the newest slot is 23, at T0 + 23000.
    at = T0 + 24000;
    EXPECT_EQ(-2, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_Exact)) << "past the ring";
    // The read begins at slot 23 and walks back over the empty slots to 16, the last one written.
    at = T0 + 100000;
    EXPECT_EQ(0, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_AtOrBefore));
    EXPECT_EQ(T0 + 16000, at) << "at or after the end reads the newest slot";
    EXPECT_EQ(16, got.value.i32);

    // Two whole rings past the end: of the five groups coming into use only
    // the last two are visited, and only the new sample is left.
    const uint64_t ahead = T0 + 24000 + 2 * 16000;
    // The new time is slot 56, the first of group 7. The ring then keeps groups 6 and 7, hence
    // head 6 and a span from T0 + 48000 to T0 + 64000.
    ASSERT_EQ(0, Set(s, ahead, V("I32(99)")));
    EXPECT_EQ(6u, s->header.head);
    EXPECT_EQ(T0 + 48000, s->header.start);
    EXPECT_EQ(T0 + 64000, s->header.end);
    answer = TimeSeriesPeer_Read(PathOf(kId));
    EXPECT_EQ("[[" + std::to_string(ahead) + ",99]]", Dump(Samples(answer)));
    json_t *groups = json_object_get(answer, "groups");
    ASSERT_EQ(2u, json_array_size(groups));
    // Group 6 lies at position 0 and was cleared; group 7 lies at position 1 and has its first
    // slot valid, bit 0.
    EXPECT_EQ(0, json_integer_value(json_object_get(json_array_get(groups, 0), "valid")));
    EXPECT_EQ(1, json_integer_value(json_object_get(json_array_get(groups, 1), "valid")));
    json_decref(answer);
}

TEST_F(TimeSeriesTest, ARingWrittenByThePeerReadsAcrossItsWrapAndAdvances)
{
    // Origin T0, head 5 of two groups: group 5 lies at position 1, group 6 at 0.
    const uint64_t start = T0 + 5 * 8000;
    TimeSeriesPeer_Write(PathOf(kId),
                         json_pack("{s:I, s:I, s:I, s:I, s:I, s:i}", "start", (json_int_t)start, "end",
                                   (json_int_t)(start + 16000), "interval", (json_int_t)1000, "capacity",
                                   (json_int_t)16, "head", (json_int_t)5, "type", (int)ComValue_Type_DOUBLE),
                         json_pack("[[I, f], [I, f]]", (json_int_t)(start + 1000), 1.5, (json_int_t)(start + 12000),
                                   -2.25));
    TimeSeries *s = Open(kId, 0);
    ASSERT_NE(s, nullptr);
    // The earlier sample is in group 5 at position 1 and the later one in group 6 at position 0,
    // so time order and file order are opposite here. A reader that ignored head would swap them.
    for (auto [t, value] : std::vector<std::pair<uint64_t, double>>{{start + 1000, 1.5}, {start + 12000, -2.25}}) {
        ComValue got;
        uint64_t at = t;
        ASSERT_EQ(0, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_Exact));
        EXPECT_DOUBLE_EQ(value, got.value.d);
    }
    // One more group: group 7 takes position 1, dropping group 5.
    ASSERT_EQ(0, Set(s, start + 16000, V("DOUBLE(3)")));
    json_t *answer = TimeSeriesPeer_Read(PathOf(kId));
    EXPECT_EQ(6, HeaderInt(answer, "head"));
    EXPECT_EQ("[[" + std::to_string(start + 12000) + ",-2.25],[" + std::to_string(start + 16000) + ",3.0]]",
              Dump(Samples(answer)));
    json_decref(answer);
}

// ---- writing and reading --------------------------------------------------------------

TEST_F(TimeSeriesTest, WriteResultsForEqualKeptReplacedAndMismatchedValues)
{
    TimeSeries *s = Growing(kId, 1000, ComValue_Type_FLOAT);
    ASSERT_NE(s, nullptr);
    // The rows build on one another: each starts from the value the row before left in the slot.
    struct Row {
        const char *value;
        int overwrite;
        int result;
        float stored;
    };
    // An equal value gives 1 whatever the overwrite flag: the sample is there.
    const Row rows[] = {
        {"FLOAT(20)", 0, 0, 20.0f},      {"FLOAT(20)", 0, 1, 20.0f},  {"FLOAT(20.004)", 1, 1, 20.0f},
        {"FLOAT(25)", 0, 2, 20.0f},      {"DOUBLE(25)", 1, 0, 25.0f}, {"UI8(1)", 1, -1, 25.0f},
        {"DOUBLE(25.001)", 0, 1, 25.0f},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        // Inside slot 1, so the row also shows whether the time was cut down to the slot.
        uint64_t t = T0 + 1500;
        ComValue v = V(row.value);
        EXPECT_EQ(row.result, TimeSeries_SetValue(s, &t, &v, row.overwrite));
        // The time is moved to the slot for results 0, 1 and 2 alike, even where nothing was
        // written; a refused value leaves it as the caller gave it.
        EXPECT_EQ(row.result < 0 ? T0 + 1500 : T0 + 1000, t);
        ComValue got;
        uint64_t at = T0 + 1000;
        ASSERT_EQ(0, TimeSeries_GetValue(s, &at, &got, TimeSeries_Mode_Exact));
        EXPECT_EQ(ComValue_Type_FLOAT, got.type);
        // 20.004 and 25.001 count as equal to 20 and 25, so the stored value stays as it was, even
        // with the overwrite flag set.
        EXPECT_FLOAT_EQ(row.stored, got.value.f);
    }
    // A FLOAT into a DOUBLE series is converted too.
    TimeSeries *d = Growing(IdNumber(1), 1000, ComValue_Type_DOUBLE);
    EXPECT_EQ(0, Set(d, T0, V("FLOAT(1.5)")));
    EXPECT_EQ(-1, Set(d, T0, V("I32(1)")));
}

TEST_F(TimeSeriesTest, ReadingModesBudgetsAndBounds)
{
    TimeSeries *s = Growing(kId, 1000, ComValue_Type_UI8);
    ASSERT_NE(s, nullptr);
    for (int slot : {2, 5, 20})
        ASSERT_EQ(0, Set(s, T0 + slot * 1000ull, V(("UI8(" + std::to_string(slot) + ")").c_str())));
    // Slot 20 lies in group 2, slots 16 to 23, so three slots after the newest sample exist but
    // are empty.
    ASSERT_EQ(T0 + 24000, TimeSeries_GetEndTime(s));

    struct Row {
        const char *name;
        // Signed, because two rows ask for a time before the start.
        int64_t time;  // ms from T0
        int mode;
        // 0 sets no limit on the slots visited.
        uint32_t budget;
        int result;
        int64_t timeAfter;  // ms from T0
        uint32_t count;
        int value;
    };
    // The count is the number of slots looked at: from slot 4 the walk visits 4, 3 and 2, and from
    // far past the end it visits 23, 22, 21 and 20. With a budget of 3 from slot 19 it visits 19,
    // 18 and 17 and returns 1 with the time at slot 16, the next to look at, so a caller can go on
    // from there.
    const Row rows[] = {
        // An exact read counts only the sample it finds.
        {"exact, never written", 3000, 0, 0, -3, 3000, 0, -1},
        {"exact, inside the slot", 5999, 0, 0, 0, 5000, 1, 5},
        {"at or before walks back", 4000, 1, 0, 0, 2000, 3, 2},
        {"at or before past the start", 1000, 1, 0, -4, 1000, 2, -1},
        {"before the start", -1, 1, 0, -4, -1, 0, -1},
        {"exact before the start", -1, 0, 0, -4, -1, 0, -1},
        {"budget spent", 19000, 1, 3, 1, 16000, 3, -1},
        {"far past the end starts at the newest slot", 10000000, 1, 0, 0, 20000, 4, 20},
        {"exact past the end of the file", 1000000, 0, 0, -3, 1000000, 0, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A negative offset is converted to unsigned and wraps, which gives the intended T0 - 1.
        uint64_t t = T0 + row.time;
        ComValue got;
        ComValue_Clear(&got);
        // A value no row expects, so a call that returned early without setting the count would
        // show.
        uint32_t count = 99;
        EXPECT_EQ(row.result, TimeSeries_GetValueBudgeted(s, &t, &got, row.mode, row.budget, &count));
        EXPECT_EQ(T0 + row.timeAfter, t);
        EXPECT_EQ(row.count, count);
        // -1 marks the rows that find no sample and so have no value to compare.
        if (row.value >= 0) {
            EXPECT_EQ(row.value, got.value.ui8);
        }
    }
}

// ---- faults -------------------------------------------------------------------------

TEST_F(TimeSeriesTest, ABadHeaderIsSetAsideWithItsBytesAndTheSeriesStartsAnew)
{
    struct Row {
        const char *name;
        json_t *header;  // for the peer, or none for raw bytes
        std::string raw;
    };
    // Each row breaks one rule of the header. Capacity 12 is not a multiple of the 8 slots in a
    // group. For the ring origin, start 8000 less head 2 * 8 slots * 1000 ms gives -8000, which an
    // unsigned time cannot hold.
    std::vector<Row> rows = {
        {"crc mismatch", json_pack("{s:I, s:I, s:i, s:i}", "start", (json_int_t)T0, "interval", (json_int_t)1000,
                                   "type", 3, "crc", 1234), ""},
        {"version above 3", json_pack("{s:i, s:I, s:I, s:i}", "version", 4, "start", (json_int_t)T0, "interval",
                                      (json_int_t)1000, "type", 3), ""},
        {"interval 0", json_pack("{s:I, s:I, s:i}", "start", (json_int_t)T0, "interval", (json_int_t)0, "type", 3),
         ""},
        {"ring of no whole group", json_pack("{s:I, s:I, s:I, s:i}", "start", (json_int_t)T0, "interval",
                                             (json_int_t)1000, "capacity", (json_int_t)12, "type", 3), ""},
        {"ring origin before 1970", json_pack("{s:I, s:I, s:I, s:I, s:I, s:i}", "start", (json_int_t)8000, "end",
                                              (json_int_t)8000, "interval", (json_int_t)1000, "capacity",
                                              (json_int_t)16, "head", (json_int_t)2, "type", 3), ""},
        {"too short", nullptr, std::string("\x03\x11\x22\x33", 4)},
    };
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        const std::string id = IdNumber((int)i);
        fs::create_directories("TS");
        if (rows[i].header)
            TimeSeriesPeer_Write(PathOf(id), rows[i].header, nullptr);
        else
            ASSERT_TRUE(Test_WriteFile(PathOf(id), rows[i].raw));
        // Read before the series is opened, as opening it moves the file away.
        const std::string bytes = Test_ReadFile(PathOf(id));
        ASSERT_FALSE(bytes.empty());
        // The log lines are counted per row, so those of the row before must go first.
        g_TestLog_TagLines.clear();
        TimeSeries series;
        // The object is a local one, not opened through the fixture, so each Initialize here is
        // paired with its own Dispose, also after it has failed.
        EXPECT_EQ(-4, TimeSeries_Initialize(&series, id.c_str()));
        TimeSeries_Dispose(&series);
        EXPECT_FALSE(fs::exists(PathOf(id)));
        EXPECT_EQ(bytes, Test_ReadFile(PathOf(id) + ".bad")) << "nothing is lost";
        EXPECT_EQ(1, TestLog_CountTagLines("TimeSeries|TimeSeries: bad header in " + PathOf(id)));
        if (i == 0) {
            // The stored and the computed CRC are both named.
            EXPECT_EQ(1, TestLog_CountTagLines(" != 1234"));
            EXPECT_EQ(1, TestLog_CountTagLines("TimeSeries|crc error: "));
            // A second bad file does not replace the first one set aside.
            ASSERT_TRUE(Test_WriteFile(PathOf(id), bytes));
            // The name with .bad is already taken by the first file, so this one must get a number
            // instead of overwriting it.
            EXPECT_EQ(-4, TimeSeries_Initialize(&series, id.c_str()));
            TimeSeries_Dispose(&series);
            EXPECT_EQ(bytes, Test_ReadFile(PathOf(id) + ".1.bad"));
        }
        EXPECT_NE(Open(id, 1), nullptr) << "the next open starts a new file";
    }

    // A header area of zero bytes is a start cut short before its header was
    // written: the series is new, nothing is set aside.
    const std::string id = IdNumber(50);
    // 90 bytes are more than the 68 of a header, so this is not the case of a file that is too
    // short: the zero bytes decide.
    ASSERT_TRUE(Test_WriteFile(PathOf(id), std::string(90, '\0')));
    EXPECT_NE(Open(id, 1), nullptr);
    EXPECT_FALSE(fs::exists(PathOf(id) + ".bad"));
}

TEST_F(TimeSeriesTest, ASeriesNeverStartedAnswersWithoutDividingByZero)
{
    TimeSeries *s = Open(kId, 1);
    ASSERT_NE(s, nullptr);
    // The interval is the divisor when a time is turned into a slot, so the calls below must check
    // for 0 before they compute anything.
    EXPECT_EQ(0u, s->header.interval);
    ComValue got;
    ComValue_Clear(&got);
    uint64_t t = T0;
    // The result is -3 and not the -1 of a value with the wrong type.
    EXPECT_EQ(-3, Set(s, T0, V("NONE()")));
    EXPECT_EQ(-3, TimeSeries_SetValue(s, nullptr, &got, 1));
    EXPECT_EQ(-3, TimeSeries_GetValue(s, &t, &got, TimeSeries_Mode_Exact));
    EXPECT_EQ(-3, TimeSeries_GetValue(s, &t, &got, TimeSeries_Mode_AtOrBefore));
    // Without an interval there is no slot boundary to wait for; the answer is one second on, so a
    // caller that sleeps until then does not spin.
    EXPECT_EQ(kTestMonoStartMs + 1000, TimeSeries_GetNextMonTime(s, kTestMonoStartMs));
    EXPECT_EQ(0u, TimeSeries_GetEndTime(s));
    EXPECT_EQ(-1, TimeSeries_SetCircular(s, 16, 0));
    EXPECT_EQ(-1, TimeSeries_Create(s, T0, 0, ComValue_Type_UI8));
}

TEST_F(TimeSeriesTest, AReaderOpenCreatesNoFileAndNoFolder)
{
    TimeSeries *s = Open(kId, 1, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(fs::exists("TS"));
    ComValue got;
    uint64_t t = T0;
    EXPECT_EQ(-3, TimeSeries_GetValue(s, &t, &got, TimeSeries_Mode_AtOrBefore));
    // A write through a series opened without a file is refused and does not create the file
    // either.
    EXPECT_EQ(-3, Set(s, T0, V("NONE()")));
    EXPECT_FALSE(fs::exists("TS"));
    // An existing file opens for a reader as for anyone.
    Close(s);
    // Growing expects a new series, which confirms once more that the reader left no file behind.
    TimeSeries *w = Growing(kId, 1000, ComValue_Type_UI8);
    ASSERT_EQ(0, Set(w, T0, V("UI8(4)")));
    // The writer is still open: two separate objects work on one file, and the reader sees the
    // sample without the writer closing.
    s = Open(kId, 0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(0, TimeSeries_GetValue(s, &t, &got, TimeSeries_Mode_Exact));
    EXPECT_EQ(4, got.value.ui8);
}

TEST_F(TimeSeriesTest, TimesBeforeTheStartNeitherUnderflowNorPlaceASample)
{
    TimeSeries *s = Growing(kId, 60000, ComValue_Type_UI8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(-3, Set(s, T0 - 1, V("UI8(1)")));
    // The file is still just its header: the refused write added no group.
    EXPECT_EQ(68u, fs::file_size(PathOf(kId)));
    ComValue got;
    uint64_t t = T0 - 1;
    EXPECT_EQ(-4, TimeSeries_GetValue(s, &t, &got, TimeSeries_Mode_Exact));

    // The next slot boundary on the monotonic clock; before the start, the
    // next multiple of the interval, so that a corrected clock is seen soon.
    struct Row {
        int64_t wall;  // ms from T0
        uint64_t wait;
    };
    // On a boundary the wait is a whole interval, not 0. At 90000 the next boundary is 120000,
    // 30000 away. At -90000 the next multiple of the interval is -60000, also 30000 away, although
    // the series starts only at 0.
    for (const Row &row : {Row{0, 60000}, Row{90000, 30000}, Row{-1000, 1000}, Row{-90000, 30000}}) {
        SCOPED_TRACE(row.wall);
        PlatformClock_SetWall(T0 + row.wall);
        EXPECT_EQ(kTestMonoStartMs + row.wait, TimeSeries_GetNextMonTime(s, kTestMonoStartMs));
    }
}

TEST_F(TimeSeriesTest, ASeriesStartedBeforeTheClockIsSetTakesItsStartFromItsFirstSample)
{
    // The clock of a unit that has just booted: 1970 plus the uptime.
    g_SystemTimeMS_IsSet = 0;
    PlatformClock_SetWall(123456);
    TimeSeries *s = Open(kId, 1);
    ASSERT_NE(s, nullptr);
    // A start of 0 asks for the present time, which is not known yet.
    ASSERT_EQ(0, TimeSeries_Create(s, 0, 60000, ComValue_Type_FLOAT));
    EXPECT_EQ(0u, s->header.start) << "the start stays open";
    uint64_t t = 0;
    ComValue v = V("FLOAT(20)");
    EXPECT_EQ(-3, TimeSeries_SetValue(s, &t, &v, 1)) << "no sample at an unknown now";
    // The open start survives a restart.
    Close(s);
    s = Open(kId, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(0u, s->header.start);

    const uint64_t now = T0 + 90000;
    // The clock goes through the function a real time source would call, and the flag is not
    // touched by hand.
    ASSERT_EQ(0, SetSystemTimeMS(&now));
    // 0 asks for the present time again. At T0 + 90000 with a 60000 ms interval that is the slot
    // beginning at T0 + 60000, which also becomes the start.
    t = 0;
    ASSERT_EQ(0, TimeSeries_SetValue(s, &t, &v, 1));
    EXPECT_EQ(T0 + 60000, t);
    EXPECT_EQ(T0 + 60000, s->header.start);
    // 68 bytes of header and one FLOAT group: eight 4-byte values, the valid byte and the spare
    // byte. A start left near 1970 would need groups for all the time since.
    EXPECT_EQ(68u + 34u, fs::file_size(PathOf(kId))) << "one group, not decades of them";
    EXPECT_EQ(kTestMonoStartMs + 30000, TimeSeries_GetNextMonTime(s, kTestMonoStartMs));
    json_t *answer = TimeSeriesPeer_Read(PathOf(kId));
    // The start must be in the file too, not just in memory, or a reopened series would place its
    // samples differently.
    EXPECT_EQ((json_int_t)(T0 + 60000), HeaderInt(answer, "start"));
    json_decref(answer);
}

// ---- files -------------------------------------------------------------------------

TEST_F(TimeSeriesTest, DeleteRemovesTheFileAndItsMetadata)
{
    TimeSeries *s = Growing(kId, 1000, ComValue_Type_UI8);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Boiler", nullptr));
    ASSERT_TRUE(fs::exists(std::string("TS/") + kId + ".json"));
    EXPECT_EQ(0, TimeSeries_Delete(s));
    EXPECT_FALSE(fs::exists(PathOf(kId)));
    EXPECT_FALSE(fs::exists(std::string("TS/") + kId + ".json"));
    // The object outlives its file, so a second delete can be tried; it finds nothing to remove,
    // and that is logged. The teardown still disposes the object.
    EXPECT_EQ(-1, TimeSeries_Delete(s));
    EXPECT_EQ(1, TestLog_CountTagLines("TimeSeries|TimeSeries Failed to remove file " + PathOf(kId)));
}

TEST_F(TimeSeriesTest, ExportResamplesWithTheNearestEarlierSample)
{
    TimeSeries *s = Growing(kId, 1000, ComValue_Type_UI16);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(0, TimeSeries_SetUnit(s, "Pa"));
    for (int slot : {0, 1, 5})
        ASSERT_EQ(0, Set(s, T0 + slot * 1000ull, V(("UI16(" + std::to_string(100 + slot) + ")").c_str())));
    TimeSeries *target = Open(IdNumber(1), 1);
    // The target has been opened but not started: the export sets its start, interval, type and
    // unit. Its start, T0 + 500, is cut down to a multiple of the new interval of 2000.
    ASSERT_EQ(0, TimeSeries_Export(s, T0 + 500, T0 + 100000, 2000, target));
    EXPECT_EQ(T0, target->header.start);
    EXPECT_STREQ("Pa", target->header.unit);
    // Target slot 2 stands for T0 + 4000, where the source has nothing, so it takes source slot 1.
    // Slot 3 stands for T0 + 6000 and takes source slot 5.
    for (auto [slot, value] : std::vector<std::pair<int, int>>{{0, 100}, {1, 101}, {2, 101}, {3, 105}}) {
        ComValue got;
        uint64_t at = T0 + slot * 2000ull;
        ASSERT_EQ(0, TimeSeries_GetValue(target, &at, &got, TimeSeries_Mode_Exact)) << slot;
        EXPECT_EQ(value, got.value.ui16) << slot;
    }
    // The source ends at T0 + 8000, so four target slots are filled although the range asked for
    // goes to T0 + 100000. They fit in one group, which ends 8 * 2000 ms after the start.
    EXPECT_EQ(T0 + 16000, TimeSeries_GetEndTime(target)) << "nothing past the source's end";

    // The header as exported is the file's own first bytes.
    ASSERT_EQ(0, TimeSeries_WriteHeader(s));
    Buffer b{};
    // Starts with 16 bytes, fewer than the 68 of the header, so the export has to cope with a
    // buffer that is too small at first.
    ASSERT_EQ(0, Buffer_Allocate(&b, 16, 1));
    ASSERT_EQ(0, TimeSeries_ExportHeaderToBuffer(s, &b));
    EXPECT_EQ(Test_ReadFile(PathOf(kId)).substr(0, 68), std::string((const char *)b.memory, b.written));
    Buffer_Free(&b);
    // One byte less than the smallest header, the 52 bytes of the older versions.
    uint8_t small[51];
    EXPECT_EQ(-1, TimeSeries_WriteHeaderToMemory(s, small, sizeof small));
}

}  // namespace
