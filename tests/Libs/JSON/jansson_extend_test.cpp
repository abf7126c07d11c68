// Typed getters by one key of a jansson object, and their list siblings.

#include "Libs/JSON/jansson_extend.h"

#include "Libs/JSON/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Installs the allocator pair before the first test runs, so the values the tests build are
// allocated and freed by matching functions.
class JanssonAllocator : public ::testing::Environment {
    void SetUp() override { json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free); }
};
const auto *s_allocator = ::testing::AddGlobalTestEnvironment(new JanssonAllocator);

// Lets unique_ptr hold a jansson reference: the end of a Doc drops one reference and doesn't
// delete the value outright.
struct Decref {
    void operator()(json_t *v) const { json_decref(v); }
};
using Doc = std::unique_ptr<json_t, Decref>;

// No error record is passed, so a failure reports just the text. The caller then gets an empty
// Doc.
Doc Parse(const char *text)
{
    json_t *v = json_loads(text, 0, nullptr);
    EXPECT_NE(v, nullptr) << text;
    return Doc(v);
}

// One document with a value of every kind the getters meet.
class jansson_extend_Doc : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts from a freshly parsed
    // document. "wide" is 2^32 + 1; "huge" lies above the signed 64-bit range but within the
    // unsigned one; "vast" exceeds both.
    Doc doc = Parse(R"({"i": 7, "neg": -1, "wide": 4294967297, "r": 2.9, "nr": -2.9,
                        "huge": 1e19, "vast": 1e300, "s": "1.5", "sx": "1.5a", "se": "",
                        "sws": " 1.5", "t": true, "f": false, "n": null, "o": {"k": 1},
                        "a": [1, 2], "zero": 0, "rz": 0.0, "rp": 0.5})");
    // Borrowed: the fixture keeps the reference, so tests must not release it.
    json_t *d() { return doc.get(); }
};

}  // namespace

// With a key, the value must come from an object, and anything else gives -2 for missing. Without
// a key, the first argument is the value itself, so a null there is a wrong type, -3.
TEST_F(jansson_extend_Doc, SelectionRules)
{
    int32_t v = 1234;
    EXPECT_EQ(jansson_extend_getIntValueByName(d(), "missing", &v), -2);
    EXPECT_EQ(jansson_extend_getIntValueByName(nullptr, "i", &v), -2);  // none counts as missing
    json_t *number = json_object_get(d(), "i");
    EXPECT_EQ(jansson_extend_getIntValueByName(number, "i", &v), -2);  // not an object: missing
    EXPECT_EQ(jansson_extend_getIntValueByName(nullptr, nullptr, &v), -3);
    // None of the failed calls above wrote to the output.
    EXPECT_EQ(v, 1234);
    // No key: the value itself is read.
    EXPECT_EQ(jansson_extend_getIntValueByName(number, nullptr, &v), 0);
    EXPECT_EQ(v, 7);
}

// The int32_t and long getters must agree in result and value. "wide" gives 1 in both, so the long
// form keeps the low 32 bits too, even where long has 64. Reals lose their fraction toward zero;
// strings and booleans are refused.
TEST_F(jansson_extend_Doc, SignedIntegers)
{
    struct Row {
        const char *key;
        int result;
        int32_t value;  // expected when result is 0
    } rows[] = {
        {"i", 0, 7},     {"neg", 0, -1}, {"wide", 0, 1}, {"r", 0, 2},
        {"nr", 0, -2},   {"s", -3, 0},   {"t", -3, 0},   {"n", -3, 0},
        {"o", -3, 0},    {"a", -3, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        // 555 is no expected value, so a write on failure would show.
        int32_t v = 555;
        long l = 555;
        EXPECT_EQ(jansson_extend_getIntValueByName(d(), row.key, &v), row.result);
        EXPECT_EQ(jansson_extend_getLngValueByName(d(), row.key, &l), row.result);
        EXPECT_EQ(v, row.result == 0 ? row.value : 555);
        EXPECT_EQ(l, row.result == 0 ? (long)row.value : 555L);
    }
}

TEST_F(jansson_extend_Doc, UnsignedIntegers)
{
    uint32_t u = 5;
    unsigned long ul = 5;
    uint64_t u64 = 5;
    EXPECT_EQ(jansson_extend_getUIntValueByName(d(), "neg", &u), 0);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(jansson_extend_getULngValueByName(d(), "wide", &ul), 0);
    // Cut to 32 bits like the uint32_t form, even where unsigned long is wider; the uint64_t
    // getter below keeps the full 4294967297.
    EXPECT_EQ(ul, 1ul);
    EXPECT_EQ(jansson_extend_getUIntValueByName(d(), "r", &u), 0);
    EXPECT_EQ(u, 2u);
    EXPECT_EQ(jansson_extend_getUIntValueByName(d(), "s", &u), -3);
    // Still the 2 from the real read before: the refused string changed nothing.
    EXPECT_EQ(u, 2u);

    EXPECT_EQ(jansson_extend_getUInt64ValueByName(d(), "neg", &u64), 0);
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_EQ(jansson_extend_getUInt64ValueByName(d(), "wide", &u64), 0);
    EXPECT_EQ(u64, 4294967297ull);
    // A real above the signed 64-bit range still reads as its integer.
    EXPECT_EQ(jansson_extend_getUInt64ValueByName(d(), "huge", &u64), 0);
    EXPECT_EQ(u64, 10000000000000000000ull);
    EXPECT_EQ(jansson_extend_getUInt64ValueByName(d(), "vast", &u64), 0);
    // 1e300 is beyond the range and stops at the largest value.
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_EQ(jansson_extend_getUInt64ValueByName(d(), "t", &u64), -3);
}

// Strings must convert as a whole: "1.5a" gives -4, where JSON_getDouble would take the leading
// number. An empty string still reads as 0.0, and leading blanks are accepted.
TEST_F(jansson_extend_Doc, Doubles)
{
    struct Row {
        const char *key;
        int result;
        double value;
    } rows[] = {
        {"s", 0, 1.5},  {"se", 0, 0.0}, {"sx", -4, 0}, {"sws", 0, 1.5},
        {"i", 0, 7.0},  {"r", 0, 2.9},  {"t", -3, 0},  {"n", -3, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        double v = -99.0;
        EXPECT_EQ(jansson_extend_getDblValueByName(d(), row.key, &v), row.result);
        EXPECT_EQ(v, row.result == 0 ? row.value : -99.0);
    }
    // A text with a NUL inside is not read to its end.
    Doc inner(json_object());
    // Eight bytes: three of number, the NUL and four of "junk". Conversion stops at the NUL, three
    // bytes in, so the text counts as not fully read. The object takes over the new string's
    // reference.
    json_object_set_new(inner.get(), "z", json_stringn("1.5\0junk", 8));
    double v = -99.0;
    EXPECT_EQ(jansson_extend_getDblValueByName(inner.get(), "z", &v), -4);
}

TEST_F(jansson_extend_Doc, FloatsAndBools)
{
    float f = -1.0f;
    EXPECT_EQ(jansson_extend_getFloatValueByName(d(), "r", &f), 0);
    EXPECT_FLOAT_EQ(f, 2.9f);
    EXPECT_EQ(jansson_extend_getFloatValueByName(d(), "i", &f), 0);
    EXPECT_FLOAT_EQ(f, 7.0f);
    EXPECT_EQ(jansson_extend_getFloatValueByName(d(), "vast", &f), 0);
    // A double too large for float becomes infinity and still counts as success.
    EXPECT_TRUE(std::isinf(f) && f > 0);
    f = -1.0f;
    // Unlike the double getter, the float one doesn't read numbers from strings.
    EXPECT_EQ(jansson_extend_getFloatValueByName(d(), "s", &f), -3);
    EXPECT_EQ(f, -1.0f);

    // A number is true when it is above zero: 7 and 0.5 give 1, while 0, -1 and -2.9 give 0. The
    // 0.5 shows that a real isn't cut to an integer first, which would make it 0.
    struct Row {
        const char *key;
        int result;
        int value;
    } rows[] = {
        {"t", 0, 1},  {"f", 0, 0},    {"i", 0, 1},   {"neg", 0, 0}, {"zero", 0, 0},
        {"rp", 0, 1}, {"rz", 0, 0},   {"nr", 0, 0},  {"s", -3, 0},  {"n", -3, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        int v = 42;
        EXPECT_EQ(jansson_extend_getBoolValueByName(d(), row.key, &v), row.result);
        EXPECT_EQ(v, row.result == 0 ? row.value : 42);
    }
}

// The codes differ from the number getters: a wrong type and a null object both give -1, and -2 is
// left for a key missing from an object.
TEST_F(jansson_extend_Doc, Strings)
{
    const char *text = "unchanged";
    EXPECT_EQ(jansson_extend_getStringValueByName(d(), "s", &text), 0);
    EXPECT_STREQ(text, "1.5");
    text = "unchanged";
    EXPECT_EQ(jansson_extend_getStringValueByName(d(), "i", &text), -1);
    EXPECT_EQ(jansson_extend_getStringValueByName(nullptr, "s", &text), -1);
    EXPECT_EQ(jansson_extend_getStringValueByName(nullptr, nullptr, &text), -1);
    EXPECT_EQ(jansson_extend_getStringValueByName(d(), "missing", &text), -2);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(jansson_extend_getStringValueByName(json_object_get(d(), "s"), nullptr, &text), 0);
    EXPECT_STREQ(text, "1.5");
}

TEST_F(jansson_extend_Doc, NodesAndArrays)
{
    // A real node serves as the marker, so an output that was set to null would be noticed as
    // well.
    json_t *sentinel = json_object_get(d(), "n");
    json_t *out = sentinel;
    EXPECT_EQ(jansson_extend_getNodeByName(d(), "o", &out), 0);
    EXPECT_EQ(out, json_object_get(d(), "o"));
    out = sentinel;
    // A node here means an object; an array gives -3.
    EXPECT_EQ(jansson_extend_getNodeByName(d(), "a", &out), -3);
    EXPECT_EQ(jansson_extend_getNodeByName(nullptr, nullptr, &out), -3);
    EXPECT_EQ(jansson_extend_getNodeByName(d(), "missing", &out), -2);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(jansson_extend_getNodeByName(d(), nullptr, &out), 0);
    EXPECT_EQ(out, d());

    out = sentinel;
    EXPECT_EQ(jansson_extend_getArrayByName(d(), "a", &out), 0);
    EXPECT_EQ(out, json_object_get(d(), "a"));
    out = sentinel;
    // Since 0 also comes back for a wrong type, callers have to preset the output and look at it
    // afterwards; the result alone doesn't prove that an array was found.
    EXPECT_EQ(jansson_extend_getArrayByName(d(), "o", &out), 0);  // not an array: 0, unchanged
    EXPECT_EQ(jansson_extend_getArrayByName(nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(jansson_extend_getArrayByName(d(), "missing", &out), -2);
    EXPECT_EQ(jansson_extend_getArrayByName(nullptr, "a", &out), -2);
    EXPECT_EQ(out, sentinel);
}

// The codes are swapped against the getters: -1 is missing and -2 is the wrong type.
TEST_F(jansson_extend_Doc, Check)
{
    EXPECT_EQ(jansson_extend_check(d(), "i", JSON_INTEGER), 0);
    EXPECT_EQ(jansson_extend_check(d(), "i", JSON_REAL), -2);
    // jansson has separate types for true and false, so testing for a boolean takes two checks.
    EXPECT_EQ(jansson_extend_check(d(), "t", JSON_TRUE), 0);
    // A missing key is not taken for a JSON null.
    EXPECT_EQ(jansson_extend_check(d(), "missing", JSON_NULL), -1);
    EXPECT_EQ(jansson_extend_check(nullptr, "i", JSON_INTEGER), -1);
    EXPECT_EQ(jansson_extend_check(d(), nullptr, JSON_OBJECT), 0);
}

TEST(jansson_extend, ListSiblingsTryObjectsInOrder)
{
    Doc first = Parse(R"({"a": "text", "b": 1})");
    Doc second = Parse(R"({"a": 5, "c": 2})");
    // The leading null is skipped and doesn't end the search. The pointers are borrowed from the
    // two Docs.
    const json_t *objects[] = {nullptr, first.get(), second.get()};

    int32_t v = -1;
    // "a" in the first object has the wrong type (-3); the second one answers.
    EXPECT_EQ(jansson_extend_getIntValueByName_(objects, 3, "a", &v), 0);
    EXPECT_EQ(v, 5);
    // The first object that answers 0 ends the search.
    EXPECT_EQ(jansson_extend_getIntValueByName_(objects, 3, "b", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(jansson_extend_getIntValueByName_(objects, 3, "c", &v), 0);
    EXPECT_EQ(v, 2);
    // The result of the last attempt.
    v = -1;
    EXPECT_EQ(jansson_extend_getIntValueByName_(objects, 3, "missing", &v), -2);
    const json_t *reversed[] = {second.get(), first.get()};
    // With no value found nothing is written, so a null output is allowed here.
    EXPECT_EQ(jansson_extend_getUIntValueByName_(reversed, 2, "missing", nullptr), -2);
    EXPECT_EQ(v, -1);
    // Nothing tried.
    const json_t *none[] = {nullptr, nullptr};
    // -1 means no object was tried: all entries null, a count of 0 or no list. It differs from the
    // -2 of a search that ran and found nothing.
    EXPECT_EQ(jansson_extend_getIntValueByName_(none, 2, "a", &v), -1);
    EXPECT_EQ(jansson_extend_getIntValueByName_(objects, 0, "a", &v), -1);
    EXPECT_EQ(jansson_extend_getIntValueByName_(nullptr, 3, "a", &v), -1);

    const char *text = nullptr;
    // The second document comes first here and holds the number 5 under "a", a wrong type for
    // text; the search goes on and takes "text".
    EXPECT_EQ(jansson_extend_getStringValueByName_(reversed, 2, "a", &text), 0);
    EXPECT_STREQ(text, "text");
    double dbl = 0;
    // The first object tried has no "b", so a missing key moves the search on just as a wrong type
    // does.
    EXPECT_EQ(jansson_extend_getDblValueByName_(reversed, 2, "b", &dbl), 0);
    EXPECT_EQ(dbl, 1.0);
}
