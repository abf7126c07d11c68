// Path getters, deep merge, dotted paths and document files.

#include "Libs/JSON/JSON.h"

#include "Libs/wString.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// jansson's memory comes from WAllocator in these tests as in the program.
class JanssonAllocator : public ::testing::Environment {
    // Runs before the first test, so the values the tests create come from this pair. The two
    // functions must change together, because a block has to be freed by the partner of the
    // function that allocated it.
    void SetUp() override { json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free); }
};
// Registers during static initialization, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto *s_allocator = ::testing::AddGlobalTestEnvironment(new JanssonAllocator);

// Drops one reference instead of deleting, so a value shared with another document outlives this
// Doc.
struct Decref {
    void operator()(json_t *v) const { json_decref(v); }
};
using Doc = std::unique_ptr<json_t, Decref>;

// The Doc returned owns the reference from json_loads. A parse error is recorded and gives an
// empty Doc. With flags 0 the root must be an object or an array.
Doc Parse(const char *text)
{
    json_error_t error;
    json_t *v = json_loads(text, 0, &error);
    EXPECT_NE(v, nullptr) << error.text << " in " << text;
    return Doc(v);
}

}  // namespace

TEST(JSON, JanssonAllocatesThroughWAllocator)
{
    json_malloc_t m = nullptr;
    json_free_t f = nullptr;
    json_get_alloc_funcs(&m, &f);
    EXPECT_EQ(m, &Jansson_config_malloc);
    EXPECT_EQ(f, &Jansson_config_free);
}

// ---- path lookup --------------------------------------------------------------

TEST(JSON, PathLookup)
{
    // Under "a" the same path can be read two ways, as the flat key "b/c" or as "b" and then "c".
    // The root also has an empty key, which "" and "/" reach.
    Doc doc = Parse(R"({"timezone": {"TZ": "Europe/Helsinki", "deep": {"x": "dx"}},
                        "a": {"b/c": "flat-inner", "b": {"c": "nested"}},
                        "": "empty-key"})");
    // The rows fit a walk that tries the whole remaining path as a key before cutting it at the
    // next slash. For "a/b/c" the root has no such key, so the walk enters "a", where "b/c"
    // matches at once. "timezone/" leaves an empty key to look for inside "timezone", which has
    // none.
    struct Row {
        const char *path;
        const char *expected;  // none: nothing is found (error -1)
    } rows[] = {
        {"timezone/TZ", "Europe/Helsinki"},
        {"/timezone/TZ", "Europe/Helsinki"},
        {"timezone//TZ", "Europe/Helsinki"},  // two slashes read like one
        {"timezone///TZ", nullptr},           // three give none
        {"timezone/deep/x", "dx"},
        {"/timezone//deep//x", "dx"},
        {"a/b/c", "flat-inner"},  // the flat key "b/c" inside "a" wins
        {"timezone/TZ/more", nullptr},
        {"timezone/missing", nullptr},
        {"missing/TZ", nullptr},
        {"timezone/", nullptr},
        {"", "empty-key"},
        {"/", "empty-key"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        // 99 is no result of the getter, so a call that forgot to set the error would show.
        int32_t error = 99;
        const char *got = JSON_getString(doc.get(), row.path, "default", &error);
        if (row.expected) {
            EXPECT_STREQ(got, row.expected);
            EXPECT_EQ(error, 0);
        } else {
            EXPECT_STREQ(got, "default");
            EXPECT_EQ(error, -1);
        }
    }
}

TEST(JSON, FlatKeySpelledLikeThePathWins)
{
    // Both spellings exist here, so the result tells which one is tried first. The null error
    // pointer is allowed.
    Doc doc = Parse(R"({"timezone": {"TZ": "nested"}, "timezone/TZ": "flat"})");
    EXPECT_STREQ(JSON_getString(doc.get(), "timezone/TZ", "", nullptr), "flat");
    // With a leading "/" the flat key no longer matches; the nested path does.
    EXPECT_STREQ(JSON_getString(doc.get(), "/timezone/TZ", "", nullptr), "nested");
}

TEST(JSON, ObjectAndNoneArguments)
{
    Doc doc = Parse(R"({"a": {"b": [1, 2]}})");
    // Despite its name, JSON_getObject returns whatever value is found, an array included. A
    // missing value or a null argument gives nullptr.
    EXPECT_TRUE(json_is_object(JSON_getObject(doc.get(), "a")));
    EXPECT_TRUE(json_is_array(JSON_getObject(doc.get(), "a/b")));
    EXPECT_EQ(JSON_getObject(doc.get(), "a/b/0"), nullptr);  // arrays are not addressed
    EXPECT_EQ(JSON_getObject(nullptr, "a"), nullptr);
    EXPECT_EQ(JSON_getObject(doc.get(), nullptr), nullptr);

    int32_t error = 5;
    // A null document counts as a path not found: the default comes back with error -1.
    EXPECT_EQ(JSON_getInt(nullptr, "a", 17, &error), 17);
    EXPECT_EQ(error, -1);
}

// A path segment may have up to 4095 characters. One more makes the lookup fail as not found, even
// though the key exists.
TEST(JSON, SegmentLengthLimit)
{
    const std::string longest(4095, 'k');
    const std::string tooLong(4096, 'k');
    Doc doc(json_object());
    json_t *inner = json_object();
    json_object_set_new(inner, "z", json_integer(1));
    // json_object_set adds a reference and json_object_set_new takes over ours, so the document
    // ends up owning both and inner needs no decref.
    json_object_set(doc.get(), longest.c_str(), inner);
    json_object_set_new(doc.get(), tooLong.c_str(), inner);

    int32_t error = 0;
    EXPECT_EQ(JSON_getInt(doc.get(), (longest + "/z").c_str(), -7, &error), 1);
    EXPECT_EQ(error, 0);
    // Both keys lead to the same inner object, so the length of the key is the one difference from
    // the lookup above.
    EXPECT_EQ(JSON_getInt(doc.get(), (tooLong + "/z").c_str(), -7, &error), -7);
    EXPECT_EQ(error, -1);
}

// ---- typed getters --------------------------------------------------------------

TEST(JSON, GetIntConversions)
{
    // Wide numbers keep their low 32 bits: 4294967297 is 2^32 + 1 and reads as 1, as an integer or
    // as a real. Reals drop their fraction toward zero. Strings give their leading number, so
    // "12abc" is 12, "abc" is 0 without an error, and a number too large stops at INT32_MAX.
    Doc doc = Parse(R"({"i": 42, "neg": -5, "wide": 4294967297, "r": 2.9, "nr": -2.9,
                        "rw": 4294967297.0, "s": "12abc", "sn": "-8", "sx": "abc",
                        "sbig": "99999999999", "t": true, "n": null, "o": {}, "a": []})");
    struct Row {
        const char *path;
        int32_t expected;
        int32_t error;
    } rows[] = {
        {"i", 42, 0},     {"neg", -5, 0},  {"wide", 1, 0},          {"r", 2, 0},
        {"nr", -2, 0},    {"rw", 1, 0},    {"s", 12, 0},            {"sn", -8, 0},
        {"sx", 0, 0},     {"sbig", INT32_MAX, 0},                   {"t", -1, -2},
        {"n", -1, -2},    {"o", -1, -2},   {"a", -1, -2},           {"none", -1, -1},
    };
    // The default -1 comes back both for a value of the wrong type (error -2) and for a missing
    // one (error -1), so the error code alone tells them apart.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        int32_t error = 99;
        EXPECT_EQ(JSON_getInt(doc.get(), row.path, -1, &error), row.expected);
        EXPECT_EQ(error, row.error);
    }
}

// Stricter than JSON_getInt: reals and numeric strings are refused with -2, even 2.0 and "7".
// Integers out of range are cut to the width and not refused.
TEST(JSON, GetUnsignedIntegersTakeIntegersOnly)
{
    Doc doc = Parse(R"({"i300": 300, "neg": -1, "wide": 4294967296, "r": 2.0, "s": "7",
                        "b": false})");
    int32_t error = 99;
    // 300 - 256 = 44, the low eight bits.
    EXPECT_EQ(JSON_getUInt8(doc.get(), "i300", 9, &error), 44);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getUInt8(doc.get(), "r", 9, &error), 9);
    EXPECT_EQ(error, -2);

    // -1 wraps to 2^32 - 1.
    EXPECT_EQ(JSON_getUInt32(doc.get(), "neg", 9, &error), 4294967295u);
    EXPECT_EQ(error, 0);
    // 2^32 has no bits set in its low 32, so 0 comes back as a found value, not the default 9.
    EXPECT_EQ(JSON_getUInt32(doc.get(), "wide", 9, &error), 0u);
    EXPECT_EQ(JSON_getUInt32(doc.get(), "s", 9, &error), 9u);
    EXPECT_EQ(error, -2);

    EXPECT_EQ(JSON_getUInt64(doc.get(), "neg", 9, &error), UINT64_MAX);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getUInt64(doc.get(), "wide", 9, &error), 4294967296ull);
    // The default needs more than 32 bits, so a getter that narrowed it on the way would fail
    // here.
    EXPECT_EQ(JSON_getUInt64(doc.get(), "b", 0x1234567890ull, &error), 0x1234567890ull);
    EXPECT_EQ(error, -2);
    EXPECT_EQ(JSON_getUInt64(doc.get(), "none", 0x1234567890ull, &error), 0x1234567890ull);
    EXPECT_EQ(error, -1);
}

TEST(JSON, GetDoubleBoolArray)
{
    Doc doc = Parse(R"({"r": 1.25, "i": 3, "s": "2.5x", "sx": "x", "t": true, "f": false,
                        "one": 1, "strue": "true", "arr": [1], "o": {}})");
    int32_t error = 99;
    EXPECT_EQ(JSON_getDouble(doc.get(), "r", -1.0, &error), 1.25);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getDouble(doc.get(), "i", -1.0, &error), 3.0);
    EXPECT_EQ(JSON_getDouble(doc.get(), "s", -1.0, &error), 2.5);
    // Text without a leading number reads as 0.0 with error 0; the default is not used. A caller
    // can't tell it from a real zero.
    EXPECT_EQ(JSON_getDouble(doc.get(), "sx", -1.0, &error), 0.0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getDouble(doc.get(), "t", -1.0, &error), -1.0);
    EXPECT_EQ(error, -2);

    // The default 7 is neither 0 nor 1, which shows when it is passed through. The number 1 and
    // the string "true" don't count as booleans.
    EXPECT_EQ(JSON_getBool(doc.get(), "t", 7, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getBool(doc.get(), "f", 7, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getBool(doc.get(), "one", 7, &error), 7);
    EXPECT_EQ(error, -2);
    EXPECT_EQ(JSON_getBool(doc.get(), "strue", 7, &error), 7);
    EXPECT_EQ(error, -2);

    // The array getter hands back the document's own array or the very pointer passed as default.
    // The test therefore releases just the reference it created.
    json_t *fallback = json_array();
    EXPECT_EQ(JSON_getArray(doc.get(), "arr", fallback, &error), json_object_get(doc.get(), "arr"));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(JSON_getArray(doc.get(), "o", fallback, &error), fallback);
    EXPECT_EQ(error, -2);
    EXPECT_EQ(JSON_getArray(doc.get(), "none", fallback, &error), fallback);
    EXPECT_EQ(error, -1);
    json_decref(fallback);

    // Numbers are not turned into text; an integer gives the default and -2.
    EXPECT_STREQ(JSON_getString(doc.get(), "i", "def", &error), "def");
    EXPECT_EQ(error, -2);
}

// These forms have no error argument: missing and wrongly typed values both give the default, and
// the caller can't tell which it was.
TEST(JSON, LoadFormsWithoutError)
{
    Doc doc = Parse(R"({"cfg": {"name": "unit", "n": -2, "on": true, "list": [1],
                        "f": 0.5, "big": 1e300, "sub": {"k": 1}}})");
    EXPECT_STREQ(jansson_loadString(doc.get(), "cfg/name", "x"), "unit");
    EXPECT_STREQ(jansson_loadString(doc.get(), "cfg/none", "x"), "x");
    EXPECT_EQ(jansson_loadInt(doc.get(), "cfg/n", 0), -2);
    // -2 wraps to 2^32 - 2 = 4294967294.
    EXPECT_EQ(jansson_loadUInt(doc.get(), "cfg/n", 0), 4294967294u);
    // A default above INT32_MAX must come through unsigned and unchanged.
    EXPECT_EQ(jansson_loadUInt(doc.get(), "cfg/none", 4000000000u), 4000000000u);
    EXPECT_EQ(jansson_loadBool(doc.get(), "cfg/on", 0), 1);
    EXPECT_TRUE(json_is_array(jansson_loadArray(doc.get(), "cfg/list", nullptr)));
    EXPECT_EQ(jansson_loadArray(doc.get(), "cfg/sub", nullptr), nullptr);
    EXPECT_FLOAT_EQ(jansson_loadFloat(doc.get(), "cfg/f", 9.0f), 0.5f);
    EXPECT_FLOAT_EQ(jansson_loadFloat(doc.get(), "cfg/none", 9.0f), 9.0f);
    // 1e300 lies far beyond the float range and becomes infinity, not the default.
    EXPECT_TRUE(std::isinf(jansson_loadFloat(doc.get(), "cfg/big", 0.0f)));

    json_t *fallback = json_object();
    EXPECT_EQ(jansson_loadObject(doc.get(), "cfg/sub", fallback),
              json_object_get(json_object_get(doc.get(), "cfg"), "sub"));
    // Any value counts for the object form, not only objects.
    EXPECT_TRUE(json_is_string(jansson_loadObject(doc.get(), "cfg/name", fallback)));
    EXPECT_EQ(jansson_loadObject(doc.get(), "cfg/none", fallback), fallback);
    json_decref(fallback);
}

// ---- the shared scratch buffer ---------------------------------------------------

TEST(JSON, PathInScratchBufferIsRead)
{
    // The lookup uses g_StringBuffer as scratch space while the path itself lies there. Ending the
    // copy of "timezone" with a NUL overwrites the slash at index 8, so the rest of the path must
    // be found before that.
    Doc doc = Parse(R"({"timezone": {"TZ": "UTC"}, "alpha": {"beta": {"gamma": 3}}})");
    // The first segment is copied onto the path's own bytes.
    snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s", "timezone/TZ");
    int32_t error = 99;
    EXPECT_STREQ(JSON_getString(doc.get(), g_StringBuffer, "d", &error), "UTC");
    EXPECT_EQ(error, 0);

    // Starting one byte in makes source and target overlap: copying "alpha" to the start of the
    // buffer moves it down by one byte. Its NUL lands on the old last "a", and "/beta/gamma" must
    // still be readable.
    snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s", "xalpha/beta/gamma");
    EXPECT_EQ(JSON_getInt(doc.get(), g_StringBuffer + 1, -1, &error), 3);
    EXPECT_EQ(error, 0);
}

// The lookup writes path segments into the buffer that holds the caller's default, so the default
// has to be kept before the walk and given back intact.
TEST(JSON, DefaultInScratchBufferSurvivesTheLookup)
{
    Doc doc = Parse(R"({"timezone": {"TZ": "UTC"}, "service": {"name": 5}})");
    struct Row {
        const char *path;
        const char *expected;
        int32_t error;
    } rows[] = {
        {"timezone/missing", "fallback-text", -1},
        {"service/name", "fallback-text", -2},
        {"longer-segment-than-default/x", "fallback-text", -1},
        {"timezone/TZ", "UTC", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        // Filled anew for each row, so damage done by one lookup can't carry over to the next.
        snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s", "fallback-text");
        int32_t error = 99;
        const char *got = JSON_getString(doc.get(), row.path, g_StringBuffer, &error);
        EXPECT_STREQ(got, row.expected);
        EXPECT_EQ(error, row.error);
        // The buffer isn't refilled before this second call, so it also checks that the first one
        // left the default text in place.
        EXPECT_STREQ(jansson_loadString(doc.get(), row.path, g_StringBuffer), row.expected);
    }

    // Path and default both in the buffer, the default first.
    snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s", "dflt");
    // The first segment, "timezone", is longer than "dflt" and would cover it at the start of the
    // buffer. "zone" doesn't exist, so the default is needed after that copy.
    snprintf(g_StringBuffer + 100, sizeof(g_StringBuffer) - 100, "%s", "timezone/zone");
    EXPECT_STREQ(JSON_getString(doc.get(), g_StringBuffer + 100, g_StringBuffer, nullptr),
                 "dflt");
}

// ---- merge --------------------------------------------------------------------------

TEST(JSON, DeepMerge)
{
    // One case for each rule: "a" is an object on both sides and is merged, "b" replaces an object
    // by a number, "c" replaces a number by an object, and "keep" exists just in the destination
    // and stays.
    Doc source = Parse(R"({"a": {"x": 1}, "b": 2, "c": {"n": {"deep": true}}})");
    Doc destination = Parse(R"({"a": {"y": 3}, "b": {"old": 1}, "c": 7, "keep": "k"})");
    ASSERT_EQ(JSON_update(source.get(), destination.get()), 0);

    Doc expected = Parse(R"({"a": {"x": 1, "y": 3}, "b": 2, "c": {"n": {"deep": true}},
                            "keep": "k"})");
    EXPECT_TRUE(json_equal(destination.get(), expected.get()));

    // Values are shared: a change through the source shows in the destination.
    json_t *shared = json_object_get(source.get(), "c");
    // The same pointer, not an equal copy. Merging therefore ties the two documents together, and
    // later changes to such a value reach both.
    EXPECT_EQ(json_object_get(destination.get(), "c"), shared);
    json_object_set_new(shared, "later", json_integer(1));
    EXPECT_EQ(JSON_getInt(destination.get(), "c/later", 0, nullptr), 1);
}

// The merge goes down as long as both sides hold objects: "v" survives two levels down and "w" one
// level down. A merge of the top level alone would lose both.
TEST(JSON, MergeRecursesIntoNestedObjects)
{
    Doc source = Parse(R"({"s": {"t": {"u": 1}}})");
    Doc destination = Parse(R"({"s": {"t": {"v": 2}, "w": 3}})");
    ASSERT_EQ(jansson_update(source.get(), destination.get()), 0);
    Doc expected = Parse(R"({"s": {"t": {"u": 1, "v": 2}, "w": 3}})");
    EXPECT_TRUE(json_equal(destination.get(), expected.get()));
}

// A null or an array on either side gives -1, and the object on the other side keeps its contents.
TEST(JSON, MergeRefusesWhatIsNotAnObject)
{
    Doc object = Parse(R"({"a": 1})");
    Doc array = Parse("[1]");
    EXPECT_EQ(JSON_update(nullptr, object.get()), -1);
    EXPECT_EQ(JSON_update(object.get(), nullptr), -1);
    EXPECT_EQ(JSON_update(array.get(), object.get()), -1);
    EXPECT_EQ(jansson_update(object.get(), array.get()), -1);
    EXPECT_EQ(json_integer_value(json_object_get(object.get(), "a")), 1);
}

namespace {
int s_failAllocations = 0;
// Passes through to the normal allocator while the switch is off, so its blocks can be freed by
// Jansson_config_free.
void *FailingMalloc(size_t size)
{
    return s_failAllocations ? nullptr : Jansson_config_malloc(size);
}
}  // namespace

TEST(JSON, MergeReportsOutOfMemory)
{
    Doc source = Parse(R"({"new": 1})");
    Doc destination = Parse(R"({"old": 2})");
    // Both documents are parsed before this, so the failure hits the merge alone.
    json_set_alloc_funcs(FailingMalloc, Jansson_config_free);
    s_failAllocations = 1;
    const int result = JSON_update(source.get(), destination.get());
    // Allocation is restored before the checks, because the result was stored first and nothing
    // after the merge should run short of memory.
    s_failAllocations = 0;
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    // -2 sets a lack of memory apart from the -1 for bad arguments, and the destination gains no
    // "new" entry.
    EXPECT_EQ(result, -2);
    EXPECT_EQ(json_object_get(destination.get(), "new"), nullptr);
}

// ---- dotted paths -------------------------------------------------------------------

TEST(JSON, DottedPath)
{
    // A segment is a key in an object and an index in an array. The empty key under "m" lets
    // "m..e" show that two dots enclose an empty segment and don't merge into one.
    Doc doc = Parse(R"({"list": [{"name": "first"}, {"name": "second"}], "n": 5,
                        "m": {"": {"e": 1}}})");
    json_t *v = doc.get();
    EXPECT_STREQ(json_string_value(jansson_getPath(v, "list.1.name")), "second");
    EXPECT_STREQ(json_string_value(jansson_getPath(v, "list.0.name")), "first");
    // Indexes past the end, below zero or too long for an integer type give nullptr.
    EXPECT_EQ(jansson_getPath(v, "list.2"), nullptr);
    EXPECT_EQ(jansson_getPath(v, "list.-1"), nullptr);
    EXPECT_EQ(jansson_getPath(v, "list.99999999999999999999"), nullptr);
    EXPECT_EQ(jansson_getPath(v, "list.1.name.more"), nullptr);
    EXPECT_EQ(jansson_getPath(v, "n.0"), nullptr);
    EXPECT_EQ(jansson_getPath(v, "missing"), nullptr);
    // An empty path names the root itself, unlike JSON_getString, where "" looks up an empty key.
    EXPECT_EQ(jansson_getPath(v, ""), v);
    EXPECT_EQ(json_integer_value(jansson_getPath(v, "m..e")), 1);
    // An index is read as atoi reads it.
    EXPECT_STREQ(json_string_value(jansson_getPath(v, "list.x.name")), "first");
    EXPECT_EQ(jansson_getPath(nullptr, "list"), nullptr);
    EXPECT_EQ(jansson_getPath(v, nullptr), nullptr);
}

// ---- values -------------------------------------------------------------------------

TEST(JSON, ParseFreeAndTexts)
{
    json_t *v = jansson_parse(R"({"name": "unit", "n": 1})");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(jansson_readString(v, "name"), "unit");
    // Compared by pointer: jansson_readString answers with the shared empty string, so its result
    // can go to string functions unchecked. js_getString gives nullptr in the same cases, and its
    // callers must test for it.
    EXPECT_EQ(jansson_readString(v, "n"), g_jansson_EmptyString);
    EXPECT_EQ(jansson_readString(v, "none"), g_jansson_EmptyString);
    EXPECT_EQ(jansson_readString(nullptr, "name"), g_jansson_EmptyString);
    EXPECT_STREQ(js_getString(v, "name"), "unit");
    EXPECT_EQ(js_getString(v, "n"), nullptr);
    EXPECT_EQ(js_getString(nullptr, "n"), nullptr);

    // json_incref returns the same pointer, so extra and v are one value with two references and
    // each jansson_free drops one.
    json_t *extra = json_incref(v);
    jansson_free(extra);  // one reference left
    EXPECT_STREQ(jansson_readString(v, "name"), "unit");
    jansson_free(v);

    EXPECT_EQ(jansson_parse("{bad"), nullptr);
    EXPECT_EQ(jansson_parse(nullptr), nullptr);
    jansson_free(nullptr);
    // jansson's true and null are static values outside reference counting, so releasing them has
    // no effect.
    jansson_free(json_true());
    jansson_free(json_null());
}

// ---- files --------------------------------------------------------------------------

TEST(JSON, DumpIsReadByPython)
{
    // Python checks the two files twice: parsed, against the expected values, and as text, against
    // its own dump. The text has to match in indentation, separators and key order, with "Å"
    // written as UTF-8 and not escaped.
    Doc doc = Parse(R"({"version": 3, "timezone": {"TZ": "Europe/Helsinki"},
                        "list": [1, 2.5, true, null, "Å\"\\/\n"], "empty": {}, "none": []})");
    ASSERT_EQ(jansson_dump_file(doc.get(), "pretty.json", JSON_INDENT(2) | JSON_SORT_KEYS), 0);
    ASSERT_EQ(jansson_dump_file(doc.get(), "compact.json", JSON_COMPACT | JSON_SORT_KEYS), 0);

    int code = -1;
    const std::string out = Test_RunPython(R"(
import json
expected = {"version": 3, "timezone": {"TZ": "Europe/Helsinki"},
            "list": [1, 2.5, True, None, "Å\"\\/\n"], "empty": {}, "none": []}
pretty = open("pretty.json", encoding="utf-8").read()
compact = open("compact.json", encoding="utf-8").read()
assert json.loads(pretty) == expected, pretty
assert json.loads(compact) == expected, compact
assert pretty == json.dumps(expected, indent=2, sort_keys=True, ensure_ascii=False), pretty
assert compact == json.dumps(expected, separators=(",", ":"), sort_keys=True, ensure_ascii=False), compact
print("ok")
)", "", &code);
    // A failed assert in the script ends Python with a non-zero code, and the output is shown with
    // the failure.
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "ok\n");
}

TEST(JSON, LoadReadsWhatPythonWrote)
{
    int code = -1;
    Test_RunPython(R"(
import json, os
os.makedirs("apps/x", exist_ok=True)
json.dump({"version": 1, "timezone": {"TZ": "UTC"}, "n": -7}, open("apps/x/config.json", "w"))
)", "", &code);
    // Without the file the script writes, the load below would fail for the wrong reason.
    ASSERT_EQ(code, 0);
    json_error_t error;
    // The doubled slash must lead to the file Python wrote under "apps/x".
    Doc doc(jansson_load_file("apps//x/config.json", 0, &error));
    ASSERT_NE(doc, nullptr) << error.text;
    EXPECT_STREQ(JSON_getString(doc.get(), "timezone/TZ", "", nullptr), "UTC");
    EXPECT_EQ(JSON_getInt(doc.get(), "n", 0, nullptr), -7);
}

TEST(JSON, LoadErrors)
{
    json_error_t error;
    EXPECT_EQ(jansson_load_file("missing//doc.json", 0, &error), nullptr);
    // The message shows the path after the doubled slash was reduced to one, so it names the file
    // that was really tried.
    EXPECT_STREQ(error.text, "unable to open missing/doc.json: No such file or directory");
    EXPECT_EQ(json_error_code(&error), json_error_cannot_open_file);

    EXPECT_EQ(jansson_load_file(nullptr, 0, &error), nullptr);
    EXPECT_STREQ(error.text, "wrong arguments");
    EXPECT_EQ(json_error_code(&error), json_error_invalid_argument);

    // A path of this length is refused as an argument; the text isn't the "unable to open" one.
    const std::string tooLong(1100, 'p');
    EXPECT_EQ(jansson_load_file(tooLong.c_str(), 0, &error), nullptr);
    EXPECT_STREQ(error.text, "wrong arguments");

    ASSERT_TRUE(Test_WriteFile("broken.json", "{\n  \"a\": 1,\n  oops\n}"));
    EXPECT_EQ(jansson_load_file("broken.json", 0, &error), nullptr);
    // The parser's own position is passed on: "oops" stands on the third line of the file.
    EXPECT_EQ(error.line, 3);

    EXPECT_EQ(jansson_load_file("missing.json", 0, nullptr), nullptr);  // no error record
}

TEST(JSON, DumpFailuresKeepTheOldFile)
{
    Doc doc = Parse(R"({"a": 1})");
    // The missing folder isn't created.
    EXPECT_EQ(jansson_dump_file(doc.get(), "no-such-folder/doc.json", 0), -1);

    ASSERT_TRUE(Test_WriteFile("keep.json", "{\"old\": true}"));
    // Both failing dumps must leave the old text in place, so the target can't be emptied before
    // the value is known to be writable.
    json_t *bare = json_string("text");
    EXPECT_EQ(jansson_dump_file(bare, "keep.json", 0), -1);  // a bare string needs JSON_ENCODE_ANY
    EXPECT_EQ(jansson_dump_file(nullptr, "keep.json", 0), -1);
    EXPECT_EQ(Test_ReadFile("keep.json"), "{\"old\": true}");
    EXPECT_EQ(jansson_dump_file(bare, "keep.json", JSON_ENCODE_ANY), 0);
    // The new text is shorter than the old one, so leftover bytes would show.
    EXPECT_EQ(Test_ReadFile("keep.json"), "\"text\"");
    json_decref(bare);

    // A path too long for the resolver is refused, not cut to another name.
    const std::string tooLong(1100, 'q');
    EXPECT_EQ(jansson_dump_file(doc.get(), tooLong.c_str(), 0), -1);
    struct stat st;
    // 1023 characters and a NUL fill 1024 bytes; a path cut to such a buffer would have created a
    // file of this name.
    EXPECT_NE(stat(std::string(1023, 'q').c_str(), &st), 0);
}
