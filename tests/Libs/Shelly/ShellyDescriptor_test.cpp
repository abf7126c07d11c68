// Shelly catalog: the built-in table (counts, order, the entries known in
// full), the match score and its ties, URL templates and value extraction.

#include "Libs/Shelly/ShellyDescriptor.h"

#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The identity starts zeroed, so fields not passed here, such as app, stay empty until a test
// fills them in. snprintf cuts an overlong code to the size of its field and still terminates it.
ShellyIdentity Id(int gen, const char *type, const char *model, const char *profile = "")
{
    ShellyIdentity id{};
    id.gen = gen;
    snprintf(id.type, sizeof id.type, "%s", type);
    snprintf(id.model, sizeof id.model, "%s", model);
    snprintf(id.profile, sizeof id.profile, "%s", profile);
    return id;
}

// A null entry becomes "(none)", so a failed match cannot be mistaken for an entry that merely
// lacks a name, which gives an empty string.
std::string NameOf(const json_t *entry)
{
    return entry ? JSON_getString(entry, "name", "", nullptr) : "(none)";
}

// Joins the point names in catalog order, for example "relay0,power0". A null entry gives an empty
// string, because Jansson returns null for a lookup in null and counts no elements in it.
std::string PointNames(const json_t *entry)
{
    std::string out;
    size_t i;
    json_t *p;
    json_array_foreach(json_object_get(entry, "points"), i, p)
    {
        out += Test_Cat({out.empty() ? "" : ",", json_string_value(json_object_get(p, "name"))});
    }
    return out;
}

// Each test starts with a freshly loaded built-in catalog. The match tests keep borrowed pointers
// into it, which are valid only until the dispose in TearDown.
class ShellyDescriptorTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // catalog that did not load.
    void SetUp() override { ASSERT_EQ(0, ShellyDescriptor_Load()); }
    void TearDown() override
    {
        // The second call checks that disposing an already empty catalog is harmless.
        ShellyDescriptor_Dispose();
        ShellyDescriptor_Dispose();
        EXPECT_FALSE(ShellyDescriptor_IsLoaded());
    }
};

// The model codes in catalog order; "/cover" marks the cover profile.
const char *const kOrder[] = {
    "SHSW-1", "SHSW-L", "SHSW-PM", "SHSW-21", "SHSW-25", "SHSW-44", "SHPLG-S", "SHPLG-1", "SHPLG-U1", "SHUNI-1",
    "SHDM-1", "SHDM-2", "SHGS-1", "SHVIN-1", "SHDUO-1", "SHBDUO-1", "SHRGBW2", "SHCB-1", "SHBLB-1", "SHBULB-1",
    "SHEM", "SH3EM", "SHIX3-1", "SHBTN-1", "SHBTN-2", "SHHT-1", "SHWT-1", "SHDW-1", "SHDW-2", "SHMOS-01",
    "SHMOS-02", "SHGAS-1", "SHSM-01", "SHSEN-1", "SHTRV-01",
    "SNSW-001X16EU", "SNSW-001X15UL", "SNSW-001X8EU", "SNSW-001P16EU", "SNSW-001P15UL", "SNSW-001P8EU",
    "SNSW-002P16EU", "SNSW-102P16EU", "SNSW-002P15UL", "SNSW-002P16EU/cover", "SNSW-102P16EU/cover",
    "SNSW-002P15UL/cover", "SNPL-00112EU", "SNPL-10112EU", "SNPL-00110IT", "SNPL-00112UK", "SNPL-00116US",
    "SNPM-001PCEU16", "SNSN-0024X", "SNSN-0D24X", "SNSN-0013A", "SNSN-0031Z", "SNSN-0043X", "SNDC-0D4P10WW",
    "SNDM-0013US", "SNDM-00100WW", "SNGW-0A11WW010", "SPSW-001XE16EU", "SPSW-101XE16EU", "SPSW-201XE16EU",
    "SPSW-201XE15UL", "SPSW-001PE16EU", "SPSW-101PE16EU", "SPSW-201PE16EU", "SPSW-201PE15UL", "SPSW-002XE16EU",
    "SPSW-102XE16EU", "SPSW-202XE16EU", "SPSW-202XE12UL", "SPSW-002XE16EU/cover", "SPSW-102XE16EU/cover",
    "SPSW-202XE16EU/cover", "SPSW-202XE12UL/cover", "SPSW-002PE16EU", "SPSW-102PE16EU", "SPSW-202PE16EU",
    "SPSW-002PE16EU/cover", "SPSW-102PE16EU/cover", "SPSW-202PE16EU/cover", "SPSW-003XE16EU", "SPSW-004PE16EU",
    "SPSW-104PE16EU", "SPSW-204PE16EU", "SPDM-001PE01EU", "SPDM-002PE01EU", "SPCC-001PE10EU",
    "SPSH-002PE16EU/cover", "SPSH-002PE16EU", "SPEM-002CEBEU50", "SPEM-003CEBEU", "SPEM-003CEBEU120",
    "SPEM-003CEBEU63", "SPEM-003CEBEU400", "SPDC-0D5PE16EU", "SAWD-0A1XX10EU1", "SAWD-2A1XX10EU1",
    "SAWD-5A1XX10EU0", "SAWD-3A1XE10EU2",
    "S3SW-001X16EU", "S3SW-0A1X1EUL", "S3SW-001X8EU", "S3SW-001P16EU", "S3SW-001P8EU", "S3SW-0A2X4EUL",
    "S3SW-0A2X4EUL/cover", "S3SW-002P16EU", "S3SW-002P16EU/cover", "S3EM-003CXCEU63", "S3EM-002CXCEU",
    "S3SN-0U12A", "S3SN-1U12A", "S3SN-0024X", "S3DM-0A101WWL", "S3DM-0A1WW", "S3DM-0010WW", "S3PL-00112EU",
    "S3PL-10112EU", "S3PL-20112EU", "S3PL-30110EU", "S3PL-30116EU", "S3PM-001PCEU16", "S3SH-0A2P4EU",
    "S3BL-D010009AEU", "S3BL-C010007AEU",
    "S4SW-001X16EU", "S4SW-0A1X1EUL", "S4SW-001X8EU", "S4SW-001P16EU", "S4SW-001P8EU", "S4SW-0A2X4EUL",
    "S4SW-0A2X4EUL/cover", "S4SW-002P16EU", "S4SW-002P16EU/cover", "S4EM-001PXCEU16", "S4DM-0A101WWL",
    "S4SN-0A24X", "S4PL-00116US", "S4PL-00416EU", "S4PL-10416EU", "S4PL-00415US", "S4SN-0071A", "S4SN-0071Z",
};

// Walks the catalog and kOrder side by side, so an entry that is inserted, removed or moved shows
// up at its index. A change to the built-in table needs the same change in kOrder and in the
// counts below.
TEST_F(ShellyDescriptorTest, BuiltInCatalogHasItsEntriesPerGenerationInOrder)
{
    json_t *devices = ShellyDescriptor_Devices();
    // The sizes are asserted before the loop because kOrder is indexed with the catalog's index; a
    // longer catalog would read past its end.
    ASSERT_EQ(147u, json_array_size(devices));
    ASSERT_EQ(147, ShellyCatalog_Count());
    ASSERT_EQ(147u, sizeof kOrder / sizeof kOrder[0]);
    // Indexed directly by generation 1 to 4, so slot 0 stays unused.
    int perGen[5] = {};
    int covers = 0;
    size_t i;
    json_t *e;
    json_array_foreach(devices, i, e)
    {
        SCOPED_TRACE(kOrder[i]);
        json_t *match = json_object_get(e, "match");
        // A missing generation reads as 0 and fails the range check, which has to come before
        // perGen is indexed.
        int gen = JSON_getInt(match, "gen", 0, nullptr);
        ASSERT_GE(gen, 1);
        ASSERT_LE(gen, 4);
        perGen[gen]++;
        // First-generation entries are keyed by "type", later ones by "model". A key under the
        // wrong name reads as an empty code and fails the comparison with kOrder.
        std::string code = JSON_getString(match, gen == 1 ? "type" : "model", "", nullptr);
        // The null default tells an entry without a profile from one whose profile is an empty
        // string.
        const char *profile = JSON_getString(match, "profile", nullptr, nullptr);
        if (profile) {
            EXPECT_STREQ("cover", profile);
            // Rebuilds the notation of kOrder: model SNSW-002P16EU with the cover profile becomes
            // "SNSW-002P16EU/cover".
            code += "/cover";
            covers++;
        }
        EXPECT_EQ(kOrder[i], code);
        // No built-in entry may match on "app"; that criterion is exercised with a hand-written
        // catalog in the load test.
        EXPECT_EQ(nullptr, json_object_get(match, "app"));
        // Holds in both directions: a first-generation entry must not carry a model, and a later
        // one must.
        EXPECT_EQ(gen == 1, json_object_get(match, "model") == nullptr);
        // Every entry has a name, an image "shelly_..." in lower case, and points
        // that each read or set something.
        std::string image = JSON_getString(e, "image", "", nullptr);
        // rfind with position 0 can only find the text at the very start, so this is a prefix
        // test.
        EXPECT_EQ(0u, image.rfind("shelly_", 0));
        // The cast matters because isupper is undefined for negative char values.
        for (char c : image)
            EXPECT_FALSE(isupper(static_cast<unsigned char>(c)));
        EXPECT_FALSE(NameOf(e).empty());
        size_t k;
        json_t *p;
        ASSERT_GT(json_array_size(json_object_get(e, "points")), 0u);
        json_array_foreach(json_object_get(e, "points"), k, p)
        {
            EXPECT_TRUE(json_object_get(p, "in") || json_object_get(p, "out"));
        }
    }
    // The four generation counts add up to the total: 35 + 68 + 26 + 18 = 147. The covers are
    // counted across generations and are already part of those sums.
    EXPECT_EQ(35, perGen[1]);
    EXPECT_EQ(68, perGen[2]);
    EXPECT_EQ(26, perGen[3]);
    EXPECT_EQ(18, perGen[4]);
    EXPECT_EQ(15, covers);
}

// Compares whole entries, so a changed interval, path, type or additional key in one of these four
// is noticed, which the looser checks of the other tests would let through.
TEST_F(ShellyDescriptorTest, EntriesKnownInFullAreBuiltExactly)
{
    const char *const full[] = {
        R"J({"match": {"gen": 1, "type": "SHSW-25"}, "name": "Shelly 2.5", "image": "shelly_25", "points": [{"name": "relay0", "out": {"type": 9, "set": "/relay/0?turn={on:off}"}, "in": {"type": 9, "poll": "/status", "path": "relays/0/ison", "interval": 2000}}, {"name": "power0", "in": {"type": 10, "poll": "/status", "path": "meters/0/power", "interval": 3000}}, {"name": "relay1", "out": {"type": 9, "set": "/relay/1?turn={on:off}"}, "in": {"type": 9, "poll": "/status", "path": "relays/1/ison", "interval": 2000}}, {"name": "power1", "in": {"type": 10, "poll": "/status", "path": "meters/1/power", "interval": 3000}}]})J",
        R"J({"match": {"gen": 1, "type": "SHTRV-01"}, "name": "Shelly TRV", "image": "shelly_trv", "points": [{"name": "target_t", "out": {"type": 10, "set": "/thermostats/0?target_t={value}"}, "in": {"type": 10, "poll": "/status", "path": "thermostats/0/target_t/value", "interval": 10000}}, {"name": "temperature", "in": {"type": 10, "poll": "/status", "path": "tmp/value", "interval": 30000}}, {"name": "battery", "in": {"type": 1, "poll": "/status", "path": "bat/value", "interval": 60000}}]})J",
        R"J({"match": {"gen": 2, "model": "SNSW-002P16EU", "profile": "cover"}, "name": "Shelly Plus 2PM (Cover)", "image": "shelly_plus2pm_cover", "points": [{"name": "cover0_cmd", "out": {"type": 12, "set": "/rpc/Cover.{value}?id=0"}}, {"name": "cover0_pos", "out": {"type": 1, "set": "/rpc/Cover.GoToPosition?id=0&pos={value}"}, "in": {"type": 1, "poll": "/rpc/Cover.GetStatus?id=0", "path": "current_pos", "interval": 2000}}, {"name": "cover0_state", "in": {"type": 12, "poll": "/rpc/Cover.GetStatus?id=0", "path": "state", "interval": 2000}}, {"name": "cover0_power", "in": {"type": 10, "poll": "/rpc/Cover.GetStatus?id=0", "path": "apower", "interval": 3000}}]})J",
        R"J({"match": {"gen": 2, "model": "SNDC-0D4P10WW"}, "name": "Shelly Plus RGBW PM", "image": "shelly_plus_rgbw_pm", "points": [{"name": "rgbw0", "out": {"type": 9, "set": "/rpc/RGBW.Set?id=0&on={true:false}"}, "in": {"type": 9, "poll": "/rpc/RGBW.GetStatus?id=0", "path": "output", "interval": 2000}}, {"name": "rgbw0_brightness", "out": {"type": 1, "set": "/rpc/RGBW.Set?id=0&brightness={value}"}, "in": {"type": 1, "poll": "/rpc/RGBW.GetStatus?id=0", "path": "brightness", "interval": 2000}}, {"name": "rgbw0_rgb", "out": {"type": 12, "set": "/rpc/RGBW.Set?id=0&rgb={value}"}}]})J",
    };
    for (const char *text : full) {
        json_t *want = jansson_parse(text);
        ASSERT_NE(nullptr, want);
        json_t *found = nullptr;
        size_t i;
        json_t *e;
        // The entry is looked up by comparing its match object rather than through
        // ShellyDescriptor_Match, so the result does not depend on the scoring.
        json_array_foreach(ShellyDescriptor_Devices(), i, e)
        {
            if (json_equal(json_object_get(e, "match"), json_object_get(want, "match")))
                found = e;
        }
        SCOPED_TRACE(NameOf(want));
        ASSERT_NE(nullptr, found);
        // Sorted keys make the two dumps independent of the order in which keys were inserted. The
        // order of the points still counts, since they are an array.
        char *got = json_dumps(found, JSON_SORT_KEYS);
        char *exp = json_dumps(want, JSON_SORT_KEYS);
        EXPECT_STREQ(exp, got);
        // json_dumps hands its string to the caller, so both dumps are released here. The parsed
        // expectation is freed too, while the found entry belongs to the catalog and is left
        // alone.
        jansson_free_dump(got);
        jansson_free_dump(exp);
        jansson_free(want);
    }
}

// Samples one field of one point per row. Channel numbers have to reach both the point name and
// its request: power3 of SPSW-004PE16EU polls id=3, and power1 of SHEM reads emeters/1.
TEST_F(ShellyDescriptorTest, PointTablesFollowTheDeviceKind)
{
    struct Row {
        ShellyIdentity id;
        const char *point;
        const char *key;   // "in.poll", "in.path", "out.set"
        const char *want;
    } rows[] = {
        {Id(1, "SHEM", ""), "power1", "in.path", "emeters/1/power"},
        {Id(1, "SHSW-44", ""), "power3", "in.path", "meters/3/power"},
        {Id(1, "SHSW-21", ""), "power", "in.path", "meters/0/power"},
        {Id(1, "SHGAS-1", ""), "alarm", "in.path", "gas_sensor/alarm_state"},
        {Id(1, "SHSM-01", ""), "alarm", "in.path", "smoke"},
        {Id(1, "SHRGBW2", ""), "white0", "out.set", "/color/0?turn=on&white={value}"},
        {Id(2, "", "SPDM-002PE01EU"), "power1", "in.poll", "/rpc/Light.GetStatus?id=1"},
        {Id(2, "", "SPSW-004PE16EU"), "power3", "in.poll", "/rpc/Switch.GetStatus?id=3"},
        {Id(2, "", "SPSH-002PE16EU"), "cover1_pos", "out.set", "/rpc/Cover.GoToPosition?id=1&pos={value}"},
        {Id(2, "", "SPEM-002CEBEU50"), "em1_power", "in.poll", "/rpc/EM1.GetStatus?id=1"},
        {Id(3, "", "S3SW-001P16EU"), "temperature0", "in.path", "temperature/tC"},
        {Id(4, "", "S4SN-0071A"), "flood", "in.poll", "/rpc/Flood.GetStatus?id=0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.id.type) + r.id.model + " " + r.point);
        // Taking the entry through the matcher means a row also fails when its identity falls back
        // to the generic entry, which lacks the named point or has other addresses.
        json_t *e = ShellyDescriptor_Match(&r.id);
        json_t *point = nullptr;
        size_t i;
        json_t *p;
        json_array_foreach(json_object_get(e, "points"), i, p)
        {
            if (strcmp(json_string_value(json_object_get(p, "name")), r.point) == 0)
                point = p;
        }
        // Also catches a null entry: it has no points to walk, so point is still null here.
        ASSERT_NE(nullptr, point);
        // Splits the key at its dot: "in.poll" gives "in" for the sub-object and "poll" for the
        // field inside it. The temporary strings live until the end of the full expression, so
        // c_str() stays valid during the call. A missing field reads as empty and fails the
        // comparison.
        EXPECT_STREQ(r.want, JSON_getString(jansson_getPath(point, std::string(r.key).substr(0, std::string(r.key).find('.')).c_str()),
                                            strchr(r.key, '.') + 1, "", nullptr));
    }
}

// A criterion in the entry that differs from the identity rules the entry out, while a profile the
// entry does not mention does no harm. So "switch" still finds the plain 2PM, and the dual cover
// without a profile skips its cover entry although that one comes first in the catalog.
TEST_F(ShellyDescriptorTest, MatchScoresAndTies)
{
    struct Row {
        const char *name;
        ShellyIdentity id;
        const char *want;
    } rows[] = {
        {"cover profile beats the plain entry", Id(2, "", "SNSW-002P16EU", "cover"), "Shelly Plus 2PM (Cover)"},
        {"switch profile takes the plain entry", Id(2, "", "SNSW-002P16EU", "switch"), "Shelly Plus 2PM"},
        {"dual cover with cover profile", Id(2, "", "SPSH-002PE16EU", "cover"), "Shelly Pro Dual Cover PM (Cover)"},
        {"dual cover without profile", Id(2, "", "SPSH-002PE16EU"), "Shelly Pro Dual Cover PM"},
        {"first generation by type", Id(1, "SHSW-25", ""), "Shelly 2.5"},
        {"unknown later model", Id(3, "", "S3XX-UNKNOWN"), "Shelly (generic)"},
        {"unknown first-generation type", Id(1, "SHXX-9", ""), "Shelly (generic)"},
        {"generation must be equal", Id(1, "", "SNSW-001X16EU"), "Shelly (generic)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.want, NameOf(ShellyDescriptor_Match(&r.id)));
    }
    // The generic entry depends on the generation: generation 3 gets switch0, generation 1 gets
    // relay0. The last row carries a known model but claims generation 1, so it gets relay0 as
    // well. The indices refer to the row order above and shift if a row is inserted before them.
    EXPECT_EQ("switch0", PointNames(ShellyDescriptor_Match(&rows[5].id)));
    EXPECT_EQ("relay0", PointNames(ShellyDescriptor_Match(&rows[6].id)));
    EXPECT_EQ("relay0", PointNames(ShellyDescriptor_Match(&rows[7].id)));
}

// Uses no fixture, because it loads its own catalogs and needs to see the state after a failed
// load.
TEST(ShellyDescriptorLoad, TiesEmptyMatchesAndFailures)
{
    // Equal scores keep the earlier entry; an empty match scores 0 and wins over
    // the generic entry.
    ASSERT_EQ(0, ShellyDescriptor_LoadString(R"({"devices": [
        {"match": {"gen": 2}, "name": "first"}, {"match": {"gen": 2}, "name": "second"},
        {"match": {"gen": 2, "app": "PlusX"}, "name": "app"}, {"name": "no match"}]})"));
    // With app still empty, the "app" entry does not fit and the two entries that ask only for the
    // generation tie.
    ShellyIdentity id = Id(2, "", "Z");
    EXPECT_EQ("first", NameOf(ShellyDescriptor_Match(&id)));
    // Now generation and app both fit, which outscores the generation alone even though the entry
    // comes later.
    snprintf(id.app, sizeof id.app, "PlusX");
    EXPECT_EQ("app", NameOf(ShellyDescriptor_Match(&id)));
    ASSERT_EQ(0, ShellyDescriptor_LoadString(R"({"devices": [{"match": {}, "name": "any"}]})"));
    // A different generation shows that an empty match sets no condition at all.
    id = Id(1, "SHX", "");
    EXPECT_EQ("any", NameOf(ShellyDescriptor_Match(&id)));

    // A failed load does not keep the earlier catalog: afterwards nothing is loaded, and a match
    // returns null instead of the generic entry.
    EXPECT_EQ(-1, ShellyDescriptor_LoadString("{not json"));
    EXPECT_FALSE(ShellyDescriptor_IsLoaded());
    EXPECT_EQ(nullptr, ShellyDescriptor_Match(&id));
    // Valid JSON without a "devices" array has its own result code, and also leaves nothing to
    // match against.
    EXPECT_EQ(-2, ShellyDescriptor_LoadString(R"({"version": 1})"));
    EXPECT_EQ(nullptr, ShellyDescriptor_Match(&id));
    // An empty array, by contrast, is a successful load. No entry can fit, so the generic one
    // answers, with relay0 because the identity is still generation 1.
    EXPECT_EQ(0, ShellyDescriptor_LoadString(R"({"devices": []})"));
    EXPECT_EQ("relay0", PointNames(ShellyDescriptor_Match(&id)));
    ShellyDescriptor_Dispose();
}

ComValue Value(const char *text)
{
    ComValue v{};
    // ASSERT cannot be used in a function that returns a value, so a text that does not parse is
    // reported here and the test runs on.
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

// The on/off form is not a plain test for non-zero: 0.5 and -1 give "off", while the text "no"
// gives "on". An unknown placeholder is replaced by nothing, and a brace that is never closed is
// copied as it stands.
TEST(ShellyDescriptorFormat, TemplatesExpandValues)
{
    struct Row {
        const char *templ;
        const char *value;
        const char *want;
    } rows[] = {
        {"/relay/0?turn={on:off}", "BOOL(true)", "/relay/0?turn=on"},
        {"/relay/0?turn={on:off}", "FLOAT(0.5)", "/relay/0?turn=off"},
        {"/relay/0?turn={on:off}", "I8(-1)", "/relay/0?turn=off"},
        {"/relay/0?turn={on:off}", "STRING(no)", "/relay/0?turn=on"},
        {"/t?target_t={value}", "FLOAT(21.5)", "/t?target_t=21.5"},
        {"/l?brightness={value}", "UI8(80)", "/l?brightness=80"},
        {"/x?on={value}", "BOOL(false)", "/x?on=false"},
        {"/rpc/Cover.{value}?id=0", "STRING(Open)", "/rpc/Cover.Open?id=0"},
        {"/a{unknown}b", "UI8(1)", "/ab"},
        {"/a{b", "UI8(1)", "/a{b"},
        // A value never adds a parameter, a path or a line break.
        {"/rpc/Cover.{value}?id=0", "STRING(Open?id=1&x=2)", "/rpc/Cover.Open%3Fid%3D1%26x%3D2?id=0"},
        {"/s?rgb={value}", "STRING(a/../b c\r\nX: y)", "/s?rgb=a%2F..%2Fb%20c%0D%0AX%3A%20y"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.templ) + " " + r.value);
        ComValue v = Value(r.value);
        char out[256];
        // Inserted text is percent-encoded, but the template itself is not: in the Cover row the
        // value's "?" becomes %3F while the template's "?id=0" stays a query.
        EXPECT_EQ(0, ShellyDescriptor_FormatURL(out, sizeof out, r.templ, &v));
        EXPECT_STREQ(r.want, out);
    }
    char small[8];
    ComValue v = Value("UI8(1)");
    // Eight bytes hold seven characters and the terminator, so the result ends after "/relay/" and
    // is still a valid string.
    ShellyDescriptor_FormatURL(small, sizeof small, "/relay/0?turn={on:off}", &v);
    EXPECT_STREQ("/relay/", small);
}

// Path segments are object keys or array indices. An index past the end, a non-numeric index and
// an unknown key all give -2. Fractions are cut toward zero for whole-number types: 55.9 becomes
// 55 and -2.7 becomes -2. A number read as a string succeeds with empty text instead of being
// converted.
TEST(ShellyDescriptorExtract, ValuesByPathAndType)
{
    json_t *reply = jansson_parse(R"({"relays":[{"ison":true}], "meters":[{"power":12.5}], "tmp":{"value":55.9},
        "state":"open", "n": 3, "z": 0, "neg": -2.7, "cnt": 300})");
    ASSERT_NE(nullptr, reply);
    struct Row {
        const char *path;
        int type;
        int result;
        const char *want;  // the value's text form
    } rows[] = {
        {"relays/0/ison", 9, 0, "BOOL(True)"},
        {"meters/0/power", 10, 0, "FLOAT(12.50)"},
        {"meters/1/power", 10, -2, ""},
        {"meters/x/power", 10, -2, ""},
        {"nothing", 9, -2, ""},
        {"tmp/value", 1, 0, "UI8(55)"},
        {"tmp/value", 10, 0, "FLOAT(55.90)"},
        {"n", 9, 0, "BOOL(True)"},
        {"z", 9, 0, "BOOL(False)"},
        {"state", 12, 0, "STRING(open)"},
        {"n", 12, 0, "STRING()"},
        {"neg", 7, 0, "I32(-2)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        ComValue v{};
        EXPECT_EQ(r.result, ShellyDescriptor_ExtractValue(reply, r.path, r.type, &v));
        // The value is compared only after success, so the empty text in the -2 rows is just a
        // filler.
        if (r.result == 0) {
            EXPECT_STREQ(r.want, ComValue_ToString(&v));
        }
    }
    ComValue v{};
    // A null reply or a null path gives -1, which keeps a wrong call apart from a path that is not
    // in the reply.
    EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(nullptr, "a", 9, &v));
    EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(reply, nullptr, 9, &v));
    jansson_free(reply);
}

}  // namespace
