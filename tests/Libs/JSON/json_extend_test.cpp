// json-parser through WAllocator, and the getters by member name.

#include "Libs/JSON/json_extend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// unique_ptr calls this deleter only for a non-null pointer, so a Tree holding a failed parse
// frees nothing.
struct Free {
    void operator()(json_value *v) const { json_extend_free(v); }
};
using Tree = std::unique_ptr<json_value, Free>;

// Parses a whole C string and hands the tree to an owner. EXPECT_NE is used because the ASSERT
// macros need a void function. After a failed parse the caller therefore gets an empty Tree and
// keeps running, with the failure already recorded.
Tree Parse(const char *text)
{
    // Left uninitialised: it is read only while building the failure message, after the parser has
    // returned null.
    char error[json_error_max];
    json_value *v = json_extend_parse(text, strlen(text), error);
    EXPECT_NE(v, nullptr) << error << " in " << text;
    return Tree(v);
}

// GoogleTest builds a new fixture object for each test, so every test parses its own copy of this
// document and frees it at the end.
class json_extend_Tree : public ::testing::Test {
protected:
    // The values sit on conversion edges. "wide" is 2^32 + 1, so its low 32 bits are 1. "huge" is
    // above INT64_MAX but below UINT64_MAX. "su33" is one more than UINT32_MAX, and "dup" occurs
    // twice.
    Tree tree = Parse(R"({"i": 7, "neg": -1, "wide": 4294967297, "r": 2.9, "nr": -2.9,
                         "huge": 1e19, "s": "42", "sneg": "-8", "sx": "42x", "se": "",
                         "sbig": "99999999999", "su": "-1", "su33": "4294967296",
                         "sd": "1.5", "sdx": "1.5x", "t": true, "f": false, "n": null,
                         "o": {"k": 1}, "a": [1, 2], "zero": 0, "rp": 0.5, "rz": 0.0,
                         "dup": 1, "dup": 2,
                         "bT": "True", "bt": "true", "bF": "False", "bf": "false",
                         "bU": "TRUE", "b1": "1"})");
    const json_value *v() { return tree.get(); }
};

}  // namespace

TEST(json_extend, ParseAndFree)
{
    char error[json_error_max];
    const char *doc = "{\"a\": [1, {\"b\": \"c\"}]}";
    json_value *v = json_extend_parse(doc, strlen(doc), error);
    ASSERT_NE(v, nullptr) << error;
    EXPECT_EQ(v->type, json_object);
    json_extend_free(v);

    // Only length bytes are read: the text need not end there.
    const char text[] = "{\"a\": 1}trailing garbage";
    // The eight bytes are exactly {"a": 1}, so the parser must stop at the closing brace.
    v = json_extend_parse(text, 8, error);
    ASSERT_NE(v, nullptr) << error;
    json_extend_free(v);

    // Six bytes end just after the colon and space, so the member has no value. A failed parse
    // returns null and leaves a message in the buffer.
    EXPECT_EQ(json_extend_parse("{\"a\": ", 6, error), nullptr);
    EXPECT_GT(strlen(error), 0u);
    // The error buffer is optional, even when the parse fails.
    EXPECT_EQ(json_extend_parse("[1,", 3, nullptr), nullptr);
    EXPECT_EQ(json_extend_parse(nullptr, 4, error), nullptr);
    json_extend_free(nullptr);
}

// The selection codes are -3 for no value at all, -1 for a value that is not an object, and -2 for
// a name that is null or not found. None of these paths writes to out, which keeps its marker 555.
TEST_F(json_extend_Tree, MemberSelection)
{
    int32_t out = 555;
    EXPECT_EQ(json_extend_getIntValueByName(nullptr, "i", &out), -3);
    // The first member is "i", whose value is the integer 7 and therefore has no members to
    // search.
    EXPECT_EQ(json_extend_getIntValueByName(v()->u.object.values[0].value, "i", &out), -1);
    const json_value *array = nullptr;
    ASSERT_EQ(json_extend_getArrayByName(v(), "a", &array), 0);
    EXPECT_EQ(json_extend_getIntValueByName(array, "i", &out), -1);
    EXPECT_EQ(json_extend_getIntValueByName(v(), "missing", &out), -2);
    EXPECT_EQ(json_extend_getIntValueByName(v(), nullptr, &out), -2);
    EXPECT_EQ(out, 555);
    // The first member of a name is taken.
    EXPECT_EQ(json_extend_getIntValueByName(v(), "dup", &out), 0);
    EXPECT_EQ(out, 1);

    // A name holding a NUL is not the name before the NUL.
    Tree nul = Parse(R"({"a\u0000b": 1, "c": 2})");
    out = 555;
    // A comparison that stopped at the NUL would match here and give 0 with out set to 1. The -2
    // shows that the full name length counts.
    EXPECT_EQ(json_extend_getIntValueByName(nul.get(), "a", &out), -2);
    EXPECT_EQ(out, 555);
}

// Numbers are cut to their low 32 bits and fractions are dropped toward zero: 4294967297 gives 1,
// and -2.9 gives -2, or 4294967294 unsigned. Text that is out of range is clamped instead, an
// empty text reads as 0, and trailing characters give -4.
TEST_F(json_extend_Tree, Integers)
{
    struct Row {
        const char *key;
        int result;
        int32_t i32;     // signed getter
        uint32_t u32;    // unsigned getter
        int uresult;     // unsigned getter's result
    } rows[] = {
        {"i", 0, 7, 7u, 0},
        {"neg", 0, -1, 4294967295u, 0},
        {"wide", 0, 1, 1u, 0},
        {"r", 0, 2, 2u, 0},
        {"nr", 0, -2, 4294967294u, 0},
        {"s", 0, 42, 42u, 0},
        {"sneg", 0, -8, 4294967288u, 0},
        {"se", 0, 0, 0u, 0},
        {"sx", -4, 0, 0u, -4},
        {"sbig", 0, INT32_MAX, UINT32_MAX, 0},  // as the unit's 32-bit strtol/strtoul
        {"su", 0, -1, 4294967295u, 0},          // strtoul negates "-1"
        {"su33", 0, INT32_MAX, UINT32_MAX, 0},
        {"t", -3, 0, 0u, -3},
        {"n", -3, 0, 0u, -3},
        {"o", -3, 0, 0u, -3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        // The marker 555 is no row's expected value, so an out that was wrongly written or wrongly
        // left alone shows up.
        int32_t i = 555;
        long l = 555;
        uint32_t u = 555;
        unsigned long ul = 555;
        EXPECT_EQ(json_extend_getIntValueByName(v(), row.key, &i), row.result);
        EXPECT_EQ(json_extend_getLngValueByName(v(), row.key, &l), row.result);
        EXPECT_EQ(json_extend_getUIntValueByName(v(), row.key, &u), row.uresult);
        EXPECT_EQ(json_extend_getULngValueByName(v(), row.key, &ul), row.uresult);
        EXPECT_EQ(i, row.result == 0 ? row.i32 : 555);
        // The long getters keep to 32-bit results even where long has 64 bits: "neg" is -1 here,
        // while the unsigned getter gives 4294967295 and not 2^64 - 1.
        EXPECT_EQ(l, row.result == 0 ? (long)row.i32 : 555L);
        EXPECT_EQ(u, row.uresult == 0 ? row.u32 : 555u);
        EXPECT_EQ(ul, row.uresult == 0 ? (unsigned long)row.u32 : 555ul);
    }
}

// For JSON numbers this getter uses all 64 bits, so "wide" survives intact and -1 wraps to
// UINT64_MAX.
TEST_F(json_extend_Tree, WideIntegers)
{
    uint64_t u = 5;
    EXPECT_EQ(json_extend_getUInt64ValueByName(v(), "wide", &u), 0);
    EXPECT_EQ(u, 4294967297ull);
    EXPECT_EQ(json_extend_getUInt64ValueByName(v(), "neg", &u), 0);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(json_extend_getUInt64ValueByName(v(), "huge", &u), 0);
    // 1e19 does not fit in a signed 64-bit integer, so a conversion by way of int64_t could not
    // give this value. A double holds 10^19 exactly, which makes the exact comparison valid.
    EXPECT_EQ(u, 10000000000000000000ull);
    // A text reads as at most 32 bits.
    EXPECT_EQ(json_extend_getUInt64ValueByName(v(), "su33", &u), 0);
    EXPECT_EQ(u, 4294967295ull);
    u = 5;
    EXPECT_EQ(json_extend_getUInt64ValueByName(v(), "sx", &u), -4);
    EXPECT_EQ(json_extend_getUInt64ValueByName(v(), "f", &u), -3);
    EXPECT_EQ(u, 5u);
}

TEST_F(json_extend_Tree, DoublesAndFloats)
{
    double d = -99;
    EXPECT_EQ(json_extend_getDblValueByName(v(), "sd", &d), 0);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(json_extend_getDblValueByName(v(), "i", &d), 0);
    EXPECT_EQ(d, 7.0);
    EXPECT_EQ(json_extend_getDblValueByName(v(), "r", &d), 0);
    // Exact equality holds only if the parser reaches the same double as the compiler does for
    // 2.9.
    EXPECT_EQ(d, 2.9);
    d = -99;
    EXPECT_EQ(json_extend_getDblValueByName(v(), "sdx", &d), -4);
    EXPECT_EQ(json_extend_getDblValueByName(v(), "t", &d), -3);
    EXPECT_EQ(d, -99);

    float f = -1;
    EXPECT_EQ(json_extend_getFloatValueByName(v(), "sd", &f), 0);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(json_extend_getFloatValueByName(v(), "r", &f), 0);
    EXPECT_FLOAT_EQ(f, 2.9f);
    f = -1;
    EXPECT_EQ(json_extend_getFloatValueByName(v(), "sdx", &f), -4);
    EXPECT_EQ(f, -1);
    // Both values are far beyond the float range of about 3.4e38. The getter reports success and
    // stores an infinity with the sign of the value.
    Tree big = Parse(R"({"x": 1e300, "y": -1e300})");
    EXPECT_EQ(json_extend_getFloatValueByName(big.get(), "x", &f), 0);
    EXPECT_TRUE(std::isinf(f) && f > 0);
    EXPECT_EQ(json_extend_getFloatValueByName(big.get(), "y", &f), 0);
    EXPECT_TRUE(std::isinf(f) && f < 0);
}

// A number is true when it is above zero, so -1 and -2.9 are false, and 0.5 is true rather than
// being truncated to 0 first. Of the texts tried, just "True", "true", "False" and "false" are
// accepted. An empty text is -4 here, although the integer getters read it as 0.
TEST_F(json_extend_Tree, Bools)
{
    struct Row {
        const char *key;
        int result;
        int value;
    } rows[] = {
        {"t", 0, 1},   {"f", 0, 0},   {"i", 0, 1},   {"neg", 0, 0}, {"zero", 0, 0},
        {"rp", 0, 1},  {"rz", 0, 0},  {"nr", 0, 0},  {"bT", 0, 1},  {"bt", 0, 1},
        {"bF", 0, 0},  {"bf", 0, 0},  {"bU", -4, 0}, {"b1", -4, 0}, {"se", -4, 0},
        {"n", -3, 0},  {"a", -3, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        // 42 is neither truth value, so an untouched out cannot pass for a result.
        int b = 42;
        EXPECT_EQ(json_extend_getBoolValueByName(v(), row.key, &b), row.result);
        EXPECT_EQ(b, row.result == 0 ? row.value : 42);
    }
}

TEST_F(json_extend_Tree, StringsNodesAndArraysClearTheirOut)
{
    const char *text = "old";
    EXPECT_EQ(json_extend_getStringValueByName(v(), "s", &text), 0);
    EXPECT_STREQ(text, "42");
    text = "old";
    EXPECT_EQ(json_extend_getStringValueByName(v(), "i", &text), -3);
    EXPECT_EQ(text, nullptr);  // cleared before the search
    text = "old";
    EXPECT_EQ(json_extend_getStringValueByName(v(), "missing", &text), -2);
    EXPECT_EQ(text, nullptr);
    text = "old";
    EXPECT_EQ(json_extend_getStringValueByName(nullptr, "s", &text), -3);
    EXPECT_STREQ(text, "old");  // no value: left alone

    const json_value *node = v();
    // A member whose value is JSON null counts as found: the result is 0 with a json_null node,
    // unlike the -2 and null pointer for a missing name.
    EXPECT_EQ(json_extend_getNodeByName(v(), "n", &node), 0);
    EXPECT_EQ(node->type, json_null);
    node = v();
    EXPECT_EQ(json_extend_getNodeByName(v(), "missing", &node), -2);
    EXPECT_EQ(node, nullptr);
    node = v();
    EXPECT_EQ(json_extend_getNodeByName(nullptr, "n", &node), -3);
    EXPECT_EQ(node, v());

    const json_value *array = v();
    EXPECT_EQ(json_extend_getArrayByName(v(), "a", &array), 0);
    ASSERT_EQ(array->type, json_array);
    EXPECT_EQ(array->u.array.length, 2u);
    array = v();
    EXPECT_EQ(json_extend_getArrayByName(v(), "o", &array), -3);
    EXPECT_EQ(array, v());  // the array getter leaves its out alone
}

// The getters with a trailing underscore take an array of values and go on to the next one after a
// null entry or a failure, until one succeeds. If no entry is an object, or the array is empty,
// the result is -1.
TEST(json_extend, ListSiblingsTryValuesInOrder)
{
    Tree first = Parse(R"({"a": "x1", "b": 1})");
    Tree second = Parse(R"({"a": 5, "c": "3"})");
    const json_value *values[] = {nullptr, first.get(), second.get()};

    int32_t i = -1;
    EXPECT_EQ(json_extend_getIntValueByName_(values, 3, "a", &i), 0);  // "x1" gives -4 first
    EXPECT_EQ(i, 5);
    EXPECT_EQ(json_extend_getIntValueByName_(values, 3, "b", &i), 0);
    EXPECT_EQ(i, 1);
    // The first object lacks "c", and the second supplies the text "3", which is converted as in
    // the single-value getter.
    EXPECT_EQ(json_extend_getIntValueByName_(values, 3, "c", &i), 0);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(json_extend_getIntValueByName_(values, 3, "missing", &i), -2);
    EXPECT_EQ(i, 3);
    const json_value *none[] = {nullptr};
    EXPECT_EQ(json_extend_getIntValueByName_(none, 1, "a", &i), -1);
    EXPECT_EQ(json_extend_getIntValueByName_(values, 0, "a", &i), -1);

    const char *text = nullptr;
    // With the order reversed, "a" is first met as the number 5. That is not a string, so the
    // search moves on to "x1".
    const json_value *reversed[] = {second.get(), first.get()};
    EXPECT_EQ(json_extend_getStringValueByName_(reversed, 2, "a", &text), 0);
    EXPECT_STREQ(text, "x1");
    int b = -1;
    EXPECT_EQ(json_extend_getBoolValueByName_(reversed, 2, "b", &b), 0);
    EXPECT_EQ(b, 1);
}
