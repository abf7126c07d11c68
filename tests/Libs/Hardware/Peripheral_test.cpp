// Peripheral records and settings: golden bytes from the independent Python
// encoder for every type and version, refused and truncated records, the JSON
// forms with their defaults, the analog-input conversions, the digital-input
// timing and ownership.

#include "Libs/Hardware/Peripheral.h"

#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The peer folder goes in at position 0 of sys.path, so the mcu_records found there wins over a
// module of the same name further down the path.
const std::string kRecordsPeer = std::string("import sys\nsys.path.insert(0, '") + VESK_SOURCE_DIR +
                                 "/tests/peers')\nimport mcu_records\nmcu_records.main()\n";

// Strips line ends from the tail alone and leaves spaces as they are: "0a1b\r\n" becomes "0a1b".
// The hex from Written carries no line end, so an untrimmed golden string could not equal it.
std::string Trim(std::string s)
{
    // The empty test has to come first, since back() on an empty string is undefined; a text made
    // of line ends alone comes out empty.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Returns one record as hex text. Tests either turn it into bytes with Test_FromHex or compare it
// directly with the hex that Written produces.
std::string PythonRecord(const std::string &request)
{
    return Trim(Test_RunPython(kRecordsPeer, request + "\n"));
}

// A Buffer with memory of its own for one scope, released even when a failed ASSERT returns early.
// Parsed, in contrast, points its Buffer at the caller's bytes and so frees nothing of it.
struct Owned {
    Buffer b{};
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    Owned() { EXPECT_EQ(0, Buffer_Allocate(&b, 256, 1)); }
    ~Owned() { Buffer_Free(&b); }
};

// A peripheral read from bytes, disposed at the end of the scope.
struct Parsed {
    Peripheral p{};
    // -9 marks a step that did not run. After a refused header, apply keeps it, so a test that
    // asks for apply == 0 also catches a bad header.
    int header = -9, apply = -9;
    // Reads in two steps from one Buffer: the header first, then the settings from where the
    // header ended. The bytes may be a temporary vector, because it lives until the constructor
    // has finished.
    explicit Parsed(const std::vector<uint8_t> &bytes)
    {
        // The destructor disposes the settings even when the header is refused, so the peripheral
        // is put in a defined state before anything is read.
        Peripheral_Clear(&p, nullptr, 0, 1);
        Buffer in{};
        Buffer_Set(&in, const_cast<uint8_t *>(bytes.data()), (uint32_t)bytes.size());
        // The write pointer and both counts are set to the end by hand, so that the whole vector
        // counts as data that has been written and not yet read.
        in.writePtr = in.memory + bytes.size();
        in.written = in.unread = (uint32_t)bytes.size();
        Peripheral_Header h{};
        header = Peripheral_ReadHeader(&in, &h);
        if (header == 0)
            apply = Peripheral_ApplyRecord(&p, &h, &in);
    }
    ~Parsed() { Peripheral_DisposeSettings(&p); }
    // Writes the peripheral back as it now stands, defaults included, and returns hex of the bytes
    // written, not of the whole 256-byte buffer.
    std::string Written() const
    {
        Owned out;
        EXPECT_EQ(0, Peripheral_WriteRecord(&p.header, p.settings, &out.b));
        return Test_ToHex(out.b.memory, out.b.written);
    }
};

class PeripheralTest : public ::testing::Test {};

// Reading a golden record and writing it again has to give the same hex, which ties field order,
// widths and values to the peer in both directions.
TEST_F(PeripheralTest, RecordsOfEveryTypeMatchTheIndependentEncoderBothWays)
{
    struct Row {
        const char *name;
        const char *request;  // for the Python encoder
    };
    // The rows include the largest values of the integer fields: max_off is 2^64 - 1 and the last
    // filter number 2^32 - 1. The fractions, 1.5 and 2.5, are exact in binary, so passing through
    // a float cannot change their bytes.
    const Row rows[] = {
        {"none", R"({"kind":"peripheral","save_time":1,"ptype":0,"pid":0,"direction":0,"configured":false,"enabled":false,"name":""})"},
        {"digital input", R"({"kind":"peripheral","save_time":1767225600000,"ptype":2,"pid":3,"direction":1,"configured":true,"enabled":true,"name":"DI 3","log_interval":60000,"settings":{"kind":"digital","inverted":true,"min_on":5000,"max_on":10000,"min_off":1,"max_off":18446744073709551615}})"},
        {"digital output", R"({"kind":"peripheral","save_time":2,"ptype":3,"pid":1,"direction":2,"configured":true,"enabled":false,"name":"Relay","settings":{"kind":"digital"}})"},
        {"analog input", R"({"kind":"peripheral","save_time":3,"ptype":5,"pid":0,"direction":1,"configured":true,"enabled":true,"name":"AI","settings":{"kind":"analog_input","measurement":1,"sensor":"PT1000","unit":5,"lin":[1.5,2.5,-3.0,400.0],"filt":[1,2,4294967295]}})"},
        {"analog output", R"({"kind":"peripheral","save_time":4,"ptype":6,"pid":2,"direction":2,"configured":false,"enabled":true,"name":"AO","settings":{"kind":"analog_output","conversion":1,"unit":7,"lin":[0.0,100.0,0.0,10.0],"filt":[5,6,7]}})"},
        {"rgb", R"({"kind":"peripheral","save_time":5,"ptype":9,"pid":0,"direction":2,"configured":true,"enabled":true,"name":"LED","settings":{"kind":"rgb"}})"},
        {"rtc", R"({"kind":"peripheral","save_time":6,"ptype":10,"pid":0,"direction":0,"configured":true,"enabled":true,"name":"Clock","settings":{"kind":"rtc","interval":3600}})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string golden = PythonRecord(row.request);
        // An empty golden string means the encoder printed nothing. Stopping here shows that
        // cause, where going on would report a refused header instead.
        ASSERT_FALSE(golden.empty());
        Parsed parsed(Test_FromHex(golden));
        ASSERT_EQ(0, parsed.header);
        ASSERT_EQ(0, parsed.apply);
        EXPECT_EQ(golden, parsed.Written());
    }
}

// Sets one flag at a time, because a record with both set would look the same if the two bits were
// swapped. The whole flags field is compared, so a stray extra bit fails too.
TEST_F(PeripheralTest, WireFlagsAreTheFlagsThatDecideEnabledAndConfigured)
{
    Parsed enabledOnly(Test_FromHex(PythonRecord(
        R"({"kind":"peripheral","save_time":1,"ptype":2,"pid":0,"direction":1,"configured":false,"enabled":true,"name":"x"})")));
    ASSERT_EQ(0, enabledOnly.header);
    EXPECT_EQ(Peripheral_FLAG_ENABLED, enabledOnly.p.header.flags);
    Parsed configuredOnly(Test_FromHex(PythonRecord(
        R"({"kind":"peripheral","save_time":1,"ptype":2,"pid":0,"direction":1,"configured":true,"enabled":false,"name":"x"})")));
    EXPECT_EQ(Peripheral_FLAG_CONFIGURED, configuredOnly.p.header.flags);
}

TEST_F(PeripheralTest, OlderVersionsReadWithTheirDefaults)
{
    // A version-2 record has no log interval; it is written back as version 3.
    Parsed v2(Test_FromHex(PythonRecord(
        R"({"kind":"peripheral","version":2,"save_time":9,"ptype":6,"pid":1,"direction":2,"configured":true,"enabled":true,"name":"old","settings":{"kind":"analog_output","version":1,"filt":[1,2,3]}})")));
    ASSERT_EQ(0, v2.header);
    ASSERT_EQ(0, v2.apply);
    EXPECT_EQ(0u, v2.p.header.logInterval);
    // The settings pointer is untyped; ptype 6 in the header is what makes this cast right, and
    // the earlier check of apply ensures that the settings were read.
    auto *ao = static_cast<Peripheral_AnalogOutputSettings *>(v2.p.settings);
    // The request gives filter numbers alone, so conversion and the linear range come from the
    // defaults: up to 100 in and up to 10 out, the reverse of the analog input's 10 in and 100
    // out.
    EXPECT_EQ(0, ao->conversion);
    EXPECT_FLOAT_EQ(100.f, ao->inMax);
    EXPECT_FLOAT_EQ(10.f, ao->outMax);
    // Aggression is the last of the three filter numbers [1,2,3], so a 3 here shows that they were
    // read from the right place although the fields before them are absent.
    EXPECT_EQ(3u, ao->filterAggression);

    struct Row {
        const char *name;
        const char *settings;
        const char *sensor;
        int unit;
        float inMax;
    };
    // Older settings name the sensor by a number: 1 gives Linear, 2 PT1000, 5 NI1000LG, and an
    // unknown 77 becomes None without refusing the record. Unit 13 is kept while 27 falls back to
    // 0. The expected inMax is the default 10 for version 1 and otherwise the second number of
    // lin, 5.
    const Row rows[] = {
        {"v1: no sensor, defaults", R"({"kind":"analog_input","version":1,"measurement":2})", "None", 0, 10.f},
        {"v2 code 2 is PT1000", R"({"kind":"analog_input","version":2,"sensor_code":2,"lin":[0,5,0,1]})", "PT1000", 0, 5.f},
        {"v2 unknown code", R"({"kind":"analog_input","version":2,"sensor_code":77,"lin":[0,5,0,1]})", "None", 0, 5.f},
        {"v3 carries a unit", R"({"kind":"analog_input","version":3,"sensor_code":5,"unit":13,"lin":[0,5,0,1]})", "NI1000LG", 13, 5.f},
        {"v3 unit out of range", R"({"kind":"analog_input","version":3,"sensor_code":1,"unit":27,"lin":[0,5,0,1]})", "Linear", 0, 5.f},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string request = std::string(R"({"kind":"peripheral","save_time":1,"ptype":5,"pid":0,"direction":1,"configured":true,"enabled":true,"name":"a","settings":)") + row.settings + "}";
        Parsed parsed(Test_FromHex(PythonRecord(request)));
        ASSERT_EQ(0, parsed.apply);
        auto *ai = static_cast<Peripheral_AnalogInputSettings *>(parsed.p.settings);
        EXPECT_STREQ(row.sensor, ai->sensor);
        EXPECT_EQ(row.unit, ai->unit);
        EXPECT_FLOAT_EQ(row.inMax, ai->inMax);
    }
}

// The results tell the failures apart: the header gives -1 when data runs out and -2 for a version
// it does not read, and refused settings give -2 from apply.
TEST_F(PeripheralTest, RefusedTruncatedAndOverlongRecords)
{
    std::vector<uint8_t> good = Test_FromHex(PythonRecord(
        R"({"kind":"peripheral","save_time":1,"ptype":2,"pid":0,"direction":1,"configured":true,"enabled":true,"name":"door","log_interval":7,"settings":{"kind":"digital","min_on":3}})"));
    // Versions 1 and 4 are refused.
    for (uint8_t version : {1, 4, 0xFF}) {
        // Changes a copy, since the later checks need the good record whole. Byte 0 is the record
        // version.
        std::vector<uint8_t> bad = good;
        bad[0] = version;
        // The cast makes the message print a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(-2, Parsed(bad).header) << int(version);
    }
    // Every cut inside the header is refused; every cut inside the settings
    // reads the header and refuses the settings.
    const size_t headerBytes = 1 + 8 + 4 + 5 + 4;
    // n is the number of bytes kept. The header takes 1 + 8 + 4 + 5 + 4 = 22 bytes, where the 5 is
    // "door" with its terminator, so another name would need another sum. At n = 22 the header is
    // complete and the settings have not begun, which belongs to neither case below.
    for (size_t n = 0; n < good.size(); n++) {
        SCOPED_TRACE(n);
        Parsed cut(std::vector<uint8_t>(good.begin(), good.begin() + n));
        if (n < headerBytes) {
            EXPECT_EQ(-1, cut.header);
        } else if (n > headerBytes) {
            EXPECT_EQ(-2, cut.apply);
        }
    }
    // A name with no terminator in the data.
    std::vector<uint8_t> open(good.begin(), good.begin() + 13);
    // The 13 bytes kept, 1 + 8 + 4, end just before the name. The 40 letters are more than the 32
    // a name holds, so the reader has to look on for the terminator and refuse the record, not
    // accept it once the name is full.
    open.insert(open.end(), 40, 'n');
    EXPECT_EQ(-1, Parsed(open).header);
    // A 40-character name keeps its first 32.
    Parsed longName(Test_FromHex(PythonRecord(
        R"({"kind":"peripheral","save_time":1,"ptype":0,"pid":0,"direction":0,"configured":false,"enabled":false,"name":"0123456789012345678901234567890123456789"})")));
    ASSERT_EQ(0, longName.header);
    // The kept characters have indices 0 to 31, so the text ends in the '1' of the fourth group of
    // ten.
    EXPECT_STREQ("01234567890123456789012345678901", longName.p.header.name);
    // A settings version the type does not know.
    std::vector<uint8_t> digital = good;
    // The first byte after the header is the version of the settings. Changing it leaves the
    // header valid, so the refusal comes from apply.
    digital[headerBytes] = 2;
    EXPECT_EQ(-2, Parsed(digital).apply);
}

TEST_F(PeripheralTest, NewestAnalogInputSettingsFitTheirStatedSize)
{
    Peripheral p{};
    Peripheral_Clear(&p, nullptr, 0, 1);
    // With no buffer to read from, the settings start out as the type's defaults.
    ASSERT_EQ(0, Peripheral_SetupType(&p, Peripheral_Type_AnalogInput, nullptr));
    // Set to match the settings just made, because the disposal below is given the peripheral and
    // no type.
    p.header.type = Peripheral_Type_AnalogInput;
    auto *ai = static_cast<Peripheral_AnalogInputSettings *>(p.settings);
    // The longest sensor name makes the longest record, and that has to equal the stated size
    // exactly.
    memset(ai->sensor, 'S', Peripheral_SensorLength);
    Owned out;
    ASSERT_EQ(0, Peripheral_TypeFunctions[Peripheral_Type_AnalogInput].Write(ai, &out.b));
    EXPECT_EQ(Peripheral_Function_FileSize[Peripheral_Type_AnalogInput], out.b.written);
    Peripheral_DisposeSettings(&p);
}

// Takes the settings from JSON to their binary form, into a peripheral and back to JSON, so a
// field lost in either form shows up in the result. The caller has to free the returned object;
// Dump does so.
json_t *SettingsFromJSON(uint8_t type, const char *text)
{
    json_t *in = jansson_parse(text);
    Owned bin;
    EXPECT_EQ(0, Peripheral_TypeFunctions[type].FromJSON(in, &bin.b));
    // Freed before the settings are built, so from here on the binary form is the sole source.
    jansson_free(in);
    Peripheral p{};
    Peripheral_Clear(&p, nullptr, 0, 1);
    EXPECT_EQ(0, Peripheral_SetupType(&p, type, &bin.b));
    p.header.type = type;
    json_t *out = Peripheral_SettingsToJSON(&p);
    Peripheral_DisposeSettings(&p);
    return out;
}

// Uses up its argument: the object is freed here and must not be touched afterwards. Sorted keys
// and compact output give equal contents one spelling, so plain string comparison works. A failed
// dump gives an empty string, which matches no row.
std::string Dump(json_t *j)
{
    char *text = json_dumps(j, JSON_SORT_KEYS | JSON_COMPACT);
    std::string s = text ? text : "";
    jansson_free_dump(text);
    jansson_free(j);
    return s;
}

TEST_F(PeripheralTest, JSONSettingsTakeTheirTypesDefaults)
{
    struct Row {
        const char *name;
        uint8_t type;
        const char *in;
        const char *out;
    };
    // What is missing or out of range takes the default: unit 99 becomes 0, and an outMax not
    // given stays 100. An integer 2 for inverted reads as true. The measurement follows the
    // sensor: None gives Voltage, Linear keeps the stated mA, and a curve that cannot be found
    // gives Ohm while its name is kept.
    const Row rows[] = {
        {"digital, inverted as integer", Peripheral_Type_DigitalInput, R"({"inverted":2,"minOnTime":5000})",
         R"({"inverted":true,"maxOffTime":0,"maxOnTime":0,"minOffTime":0,"minOnTime":5000})"},
        {"analog input defaults", Peripheral_Type_AnalogInput, R"({"unit":99})",
         R"({"filter":{"aggression":0,"threshold":0,"value":0},"linear":{"inMax":10.0,"inMin":0.0,"outMax":100.0,"outMin":0.0},"measurement":"Voltage","sensor":"None","unit":0})"},
        {"analog input linear mA", Peripheral_Type_AnalogInput,
         R"({"sensor":"Linear","measurement":"mA","unit":5,"linear":{"inMin":4,"inMax":20.5},"filter":{"value":3}})",
         R"({"filter":{"aggression":0,"threshold":0,"value":3},"linear":{"inMax":20.5,"inMin":4.0,"outMax":100.0,"outMin":0.0},"measurement":"mA","sensor":"Linear","unit":5})"},
        {"analog input unknown curve is Ohm", Peripheral_Type_AnalogInput, R"({"sensor":"NoSuchCurve","measurement":"mA"})",
         R"({"filter":{"aggression":0,"threshold":0,"value":0},"linear":{"inMax":10.0,"inMin":0.0,"outMax":100.0,"outMin":0.0},"measurement":"Ohm","sensor":"NoSuchCurve","unit":0})"},
        {"analog output, conversion only for Linear", Peripheral_Type_AnalogOutput, R"({"conversion":"linear"})",
         R"({"conversion":"None","filter":{"aggression":0,"threshold":0,"value":0},"linear":{"inMax":100.0,"inMin":0.0,"outMax":10.0,"outMin":0.0},"unit":0})"},
        {"rtc", Peripheral_Type_RTC, R"({"interval":60})", R"({"interval":60})"},
        {"rgb", Peripheral_Type_RGB, R"({})", R"({})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.out, Dump(SettingsFromJSON(row.type, row.in)));
    }
}

// Linear maps the input span onto the output span: 5.5 of 0..10 onto 0..100 is 55. It does not
// clamp, so 15 gives 150 and -1 gives -10.
TEST_F(PeripheralTest, AnalogInputConversion)
{
    Peripheral_AnalogInputSettings s{};
    strcpy(s.sensor, "Linear");
    s.inMin = 0, s.inMax = 10, s.outMin = 0, s.outMax = 100;
    EXPECT_FLOAT_EQ(55.f, Peripheral_AnalogInput_Convert(&s, 5.5));
    EXPECT_FLOAT_EQ(150.f, Peripheral_AnalogInput_Convert(&s, 15));  // extrapolated
    EXPECT_FLOAT_EQ(-10.f, Peripheral_AnalogInput_Convert(&s, -1));
    // inMin and inMax are now both 0, so the slope would be a division by zero; the result is
    // outMin whatever the reading.
    s.inMax = 0, s.outMin = 7;
    EXPECT_FLOAT_EQ(7.f, Peripheral_AnalogInput_Convert(&s, 3));  // no span: outMin
    strcpy(s.sensor, "None");
    EXPECT_FLOAT_EQ(3.25f, Peripheral_AnalogInput_Convert(&s, 3.25));
    // A name with no curve behind it behaves like None and passes the reading through, as do null
    // settings below.
    strcpy(s.sensor, "Missing");
    EXPECT_FLOAT_EQ(3.25f, Peripheral_AnalogInput_Convert(&s, 3.25));
    EXPECT_FLOAT_EQ(2.f, Peripheral_AnalogInput_Convert(nullptr, 2));
}

// Apply is given the settings, the raw input and the time, and remembers the state between calls.
// The steps of a row therefore share one settings object and must run in order of time.
TEST_F(PeripheralTest, DigitalInputTiming)
{
    struct Step {
        uint64_t at;
        bool input;
        bool state;
    };
    struct Times {
        uint8_t inverted;
        uint64_t minOn, maxOn, minOff;
    };
    struct Row {
        const char *name;
        Times times;
        std::vector<Step> steps;
    };
    // In the first row the input drops at 2000 but the state holds until 5000 have passed since it
    // came on. In the second the state drops at 10000 although the input stays, and with no
    // minimum off time it is on again at 10001. In the third the input comes at 100, but the off
    // time counts from 0, so the switch waits until 300.
    const Row rows[] = {
        {"minimum on time holds the state on",
         {0, 5000, 0, 0},
         {{0, true, true}, {2000, false, true}, {4999, false, true}, {5000, false, false}}},
        {"maximum on time drops a permanent input, min off 0 turns it back on",
         {0, 0, 10000, 0},
         {{0, true, true}, {9999, true, true}, {10000, true, false}, {10001, true, true}}},
        {"minimum off time delays the switch on",
         {0, 0, 0, 300},
         {{0, false, false}, {100, true, false}, {300, true, true}}},
        {"inverted",
         {1, 0, 0, 0},
         {{0, true, false}, {1, false, true}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh object for each row, so no timing carries over. maxOffTime stays 0 throughout.
        Peripheral_DigitalSettings s{};
        s.inverted = row.times.inverted;
        s.minOnTime = row.times.minOn;
        s.maxOnTime = row.times.maxOn;
        s.minOffTime = row.times.minOff;
        for (const Step &step : row.steps)
            EXPECT_EQ(step.state, Peripheral_DigitalInput_Apply(&s, step.input, step.at)) << "at " << step.at;
    }
    EXPECT_TRUE(Peripheral_DigitalInput_Apply(nullptr, true, 0));
}

TEST_F(PeripheralTest, OwnershipIsExclusive)
{
    Peripheral p{};
    Peripheral_Clear(&p, nullptr, 0, 1);
    // The two variables serve as distinct addresses that identify the owners; their values play no
    // part.
    int first = 0, second = 0;
    // Starts out non-null, so that the null found after the call must have been written by it.
    void *settings = &first;
    EXPECT_EQ(0, Peripheral_TakeOwnership(&p, &settings, &first));
    EXPECT_EQ(nullptr, settings);  // a type without settings hands out none
    // Taking it again as the present owner gives 1, while another owner gets -1.
    EXPECT_EQ(1, Peripheral_TakeOwnership(&p, nullptr, &first));
    EXPECT_EQ(-1, Peripheral_TakeOwnership(&p, nullptr, &second));
    // A refused release changes nothing: the real owner can still release it on the next line, and
    // then the second one can take it.
    EXPECT_EQ(-1, Peripheral_ReleaseOwnership(&p, nullptr, &second));
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(&p, nullptr, &first));
    EXPECT_EQ(0, Peripheral_TakeOwnership(&p, nullptr, &second));
}

TEST_F(PeripheralTest, ReportedValuesOfInputsBecomeTheirValue)
{
    Peripheral p{};
    Peripheral_Clear(&p, nullptr, 0, 1);
    p.header.direction = Peripheral_Direction_MRSW;
    // Any value but 0 will do; it lets the test see that the reported value resets the time.
    p.nextValueTime = 99;
    ComValue v{};
    ComValue_SetFloat(&v, 2.5f, 1);
    EXPECT_EQ(0, Peripheral_SetRemote(&p, &v));
    EXPECT_EQ(0, ComValue_Compare(&v, &p.value));
    EXPECT_EQ(0u, p.nextValueTime);
    // Setting the value that is already held gives 1 and not 0.
    EXPECT_EQ(1, Peripheral_SetValue(&p, &v));
    ComValue out{};
    // Asking for the wrong type fails without using up the value, as the next call still gets it.
    // The last argument, 1, clears the value once it is read, so the third call finds none.
    EXPECT_EQ(-1, Peripheral_GetValue(&p, ComValue_Type_BOOL, &out, 1));
    EXPECT_EQ(0, Peripheral_GetValue(&p, ComValue_Type_FLOAT, &out, 1));
    EXPECT_EQ(-1, Peripheral_GetValue(&p, ComValue_Type_FLOAT, &out, 1));  // cleared

    Peripheral output{};
    Peripheral_Clear(&output, nullptr, 1, 1);
    // For an output the call still returns 0, but the reported value does not become the
    // peripheral's own, which stays without a type.
    output.header.direction = Peripheral_Direction_MWSR;
    EXPECT_EQ(0, Peripheral_SetRemote(&output, &v));
    EXPECT_EQ(ComValue_Type_NONE, output.value.type);
}

}  // namespace
