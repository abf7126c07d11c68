// ctest-labels: unit
// Metric expressions: a table of texts and random ones evaluated beside an
// independent float32 evaluator (tests/peers/expression_model.py, numpy);
// availability; the parser's messages and positions; and the bounded
// nesting that refuses deeper text from the cloud.

#include "Libs/Metrics/MetricsExpression.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace {

// These tests compare the expression parser and evaluator with an independent reference and pin
// down the limits of both. Texts and slots of aggregates go to a Python model in one batch, and
// its answers are matched by order with what the C code gives for the same pairs. The other tests
// cover source lookup, availability, error positions and nesting. Parsing goes through one shared
// source table, and a tree refers to its sources by index into that table, so a slot's records
// must stand in the same order. The fixture compares the allocator's live count around each test,
// so a tree that is not disposed fails it.
struct Source {
    const char *id;
    const char *address;
};

// The last two rows are traps for the lookup: index 3 has no id and must be passed over, and index
// 4 repeats "a", which must still resolve to index 0.
const Source kSources[] = {{"a", "x"}, {"b", "y"}, {"meter", "z"}, {nullptr, "w"}, {"a", "dup"}};
const MetricsExpressionSources kTable{kSources, sizeof(Source), 5};

class Expressions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the log starts and compared after it has shut down, so what the log holds
        // in between does not count as a leak.
        live = g_WAllocator_Test.live;
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
    }
    void TearDown() override
    {
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    uint64_t live = 0;
};

// Writes a float as JSON text that reads back to the same float: nine significant digits identify
// any single-precision value. Zeros are handled apart because "%.9g" gives "-0", which a JSON
// reader may take as an integer and so lose the sign.
std::string Float(float f)
{
    if (f == 0)
        return std::signbit(f) ? "-0.0" : "0.0";  // the sign of a zero travels
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", (double)f);
    return text;
}

// The value's bytes, least significant first, as hex.
std::string Bits(float f)
{
    // Shifting the integer value makes the text independent of the host's byte order. For 1.0f the
    // value is 0x3f800000 and the text "0000803f".
    uint32_t v;
    std::memcpy(&v, &f, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
    return text;
}

// The slot of three sources with values chosen by the seed.
struct Slot {
    MetricsSlotAggregate a[5]{};
    // Points into this object's own array, so a memberwise copy would leave it aimed at the other
    // slot. The copy operations below rebuild it, which matters as soon as the vector of cases
    // grows and moves its elements.
    MetricsSlotData data{a, 5};
    Slot() = default;
    Slot(const Slot &o) { *this = o; }
    Slot &operator=(const Slot &o)
    {
        std::memcpy(a, o.a, sizeof a);
        data = {a, 5};
        return *this;
    }
    std::string Json() const
    {
        std::string s = "{";
        // Indexes 3 and 4 are left out: one has no id and the other would repeat the key "a". They
        // keep their zeros in the C slot.
        const char *names[] = {"a", "b", "meter"};
        for (int i = 0; i < 3; i++) {
            const MetricsSlotAggregate &x = a[i];
            s += std::string(i ? "," : "") + "\"" + names[i] + "\":{\"delta\":" + Float(x.delta) + ",\"last\":" +
                 Float(x.last) + ",\"first\":" + Float(x.first) + ",\"avg\":" + Float(x.avg) + ",\"min\":" +
                 Float(x.min) + ",\"max\":" + Float(x.max) + ",\"sum\":" + Float(x.sum) + ",\"count\":" +
                 std::to_string(x.count) + ",\"hasDelta\":" + std::to_string(x.hasDelta) + ",\"hasValues\":" +
                 std::to_string(x.hasValues) + "}";
        }
        return s + "}";
    }
};

// Fills the three named sources with values that need not fit together (min may exceed max),
// because the evaluator does arithmetic on them and nothing more.
Slot RandomSlot(std::mt19937_64 &random)
{
    Slot s;
    std::uniform_real_distribution<float> unit(-1000, 1000);
    for (int i = 0; i < 3; i++) {
        MetricsSlotAggregate &x = s.a[i];
        // Zeros of both signs, an inexact 0.1 and tiny values probe rounding and division. 1e30
        // probes overflow, since its square is far beyond the single-precision limit of about
        // 3.4e38.
        const float pick[] = {0.0f, -0.0f, unit(random), 1e30f, 0.1f, unit(random) / 1e6f};
        x.delta = pick[random() % 6];
        x.last = unit(random);
        x.first = pick[random() % 6];
        x.avg = unit(random);
        x.min = pick[random() % 6];
        x.max = unit(random);
        x.sum = pick[random() % 6];
        // Ranges from 0 to 4, so divisions by a zero count turn up among the random texts.
        x.count = (int32_t)(random() % 5);
        x.hasDelta = random() % 4 != 0;
        x.hasValues = random() % 4 != 0;
    }
    return s;
}

// Builds a random expression that is valid by construction. Each level of recursion lowers depth
// by one.
std::string RandomText(std::mt19937_64 &random, int depth)
{
    const char *functions[] = {"delta", "last", "first", "avg", "mean", "min", "max", "sum", "count"};
    const char *sources[] = {"a", "b", "meter"};
    // 16777217 is 2^24 + 1, which single precision cannot hold: it becomes 16777216, so an
    // evaluator that computed in double would show a difference.
    const char *numbers[] = {"0", "1", "2.5", ".5", "3", "0.1", "1000000", "16777217", "7", "0.0"};
    // At depth 0 the choice shrinks to the two leaves, a number or a function call, which ends the
    // recursion.
    const int pick = depth <= 0 ? (int)(random() % 2) : (int)(random() % 5);
    const char *space = random() % 3 == 0 ? " " : "";
    switch (pick) {
    case 0:
        return numbers[random() % 10];
    case 1:
        return std::string(functions[random() % 9]) + "(" + space + sources[random() % 3] + space + ")";
    case 2:
        return "-" + std::string(space) + RandomText(random, depth - 1);
    case 3:
        return "(" + RandomText(random, depth - 1) + ")";
    default: {
        const char ops[] = "+-*/";
        // The modulus of 4 keeps the string's terminating null out of the operators.
        return RandomText(random, depth - 1) + space + ops[random() % 4] + space + RandomText(random, depth - 1);
    }
    }
}

TEST_F(Expressions, AgreeWithAFloat32Evaluator)
{
    // A fixed seed makes the generator's sequence the same on each run, so a failing text can be
    // met again.
    std::mt19937_64 random(9101);
    struct Case {
        std::string text;
        Slot slot;
    };
    std::vector<Case> cases;
    const char *table[] = {
        "2 + 3 * 4", "(2 + 3) * 4", "10 - 4 - 3", "8 / 2 / 2", "-2 * 3", "- -2", "-(last(a))", "sum(a) / count(a)",
        "delta(meter) - delta(a) * 3.6", "1 / 0", "1 / (0 - 0)", "16777216 + 1 + 1", "0.1 + 0.2", "mean(b) - avg(b)",
        "max(a) * max(a) * max(a)", "min(a) / (delta(b) * 0)", "first(a) / -(0)",
    };
    for (const char *t : table)
        cases.push_back({t, RandomSlot(random)});
    // Row 7 of the table is "sum(a) / count(a)"; clearing both makes it 0 / 0. A row inserted
    // ahead of it in the table would shift this index.
    cases[7].slot.a[0].count = 0;
    cases[7].slot.a[0].sum = 0;
    for (int i = 0; i < 400; i++)
        cases.push_back({RandomText(random, 1 + (int)(random() % 5)), RandomSlot(random)});
    std::string input;
    for (const Case &c : cases) {
        // One compact JSON object per line. The dump has no raw line breaks, so lines and cases
        // stay in step.
        json_t *line = json_object();
        json_object_set_new(line, "text", json_string(c.text.c_str()));
        json_object_set_new(line, "sources", json_loads(c.slot.Json().c_str(), 0, nullptr));
        char *text = json_dumps(line, JSON_COMPACT);
        input += std::string(text) + "\n";
        jansson_free_dump(text);
        json_decref(line);
    }
    int code = -1;
    const std::string out = Test_RunPython("import runpy\nrunpy.run_path('" VESK_SOURCE_DIR
                                           "/tests/peers/expression_model.py', run_name='__main__')\n",
                                           input, &code);
    ASSERT_EQ(0, code) << out;
    std::istringstream lines(out);
    std::string line;
    for (const Case &c : cases) {
        // Answers are paired with cases by position alone; a model that stopped early fails here
        // rather than leaving cases unchecked.
        ASSERT_TRUE(std::getline(lines, line));
        SCOPED_TRACE(c.text);
        json_t *ref = json_loads(line.c_str(), 0, nullptr);
        MetricsExprNode *tree = MetricsExpression_Parse(c.text.c_str(), &kTable);
        ASSERT_NE(nullptr, tree);
        const float v = MetricsExpression_Evaluate(tree, &c.slot.data);
        const std::string bits = json_string_value(json_object_get(ref, "bits"));
        // The sign and payload of a NaN may differ between implementations, so for these it is
        // enough that both sides are NaN. Other results must match bit for bit, including the sign
        // of a zero.
        if (std::isnan(v)) {
            const std::vector<uint8_t> b = Test_FromHex(bits);
            const uint32_t u = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
            float r;
            std::memcpy(&r, &u, 4);
            EXPECT_TRUE(std::isnan(r)) << bits;
        } else {
            EXPECT_EQ(bits, Bits(v)) << v;
        }
        EXPECT_EQ(json_integer_value(json_object_get(ref, "available")),
                  MetricsExpression_CanEvaluate(tree, &c.slot.data));
        MetricsExpression_Dispose(tree);
        json_decref(ref);
    }
}

TEST_F(Expressions, TheFirstOfTwoSourcesWithOneIdAndTheTreeOfMean)
{
    MetricsExprNode *mean = MetricsExpression_Parse("mean(a)", &kTable);
    MetricsExprNode *avg = MetricsExpression_Parse("avg(a)", &kTable);
    ASSERT_NE(nullptr, mean);
    ASSERT_NE(nullptr, avg);
    // "mean" and "avg" are two spellings of one function, so the trees carry the same code.
    EXPECT_EQ(mean->function, avg->function);
    EXPECT_EQ(0, mean->source);  // not the duplicate at 4
    // The 9 is a marker: collecting sets the flags of the sources in use to 1 and leaves the
    // others as they were, so one array can gather several trees.
    uint8_t flags[5] = {0, 0, 0, 9, 0};
    MetricsExprNode *both = MetricsExpression_Parse("delta(meter) + sum(b)", &kTable);
    MetricsExpression_CollectSources(both, flags, 5);
    EXPECT_EQ(0, flags[0]);
    EXPECT_EQ(1, flags[1]);
    EXPECT_EQ(1, flags[2]);
    EXPECT_EQ(9, flags[3]);
    // Unavailable without samples: avg; sum and count always.
    Slot empty;
    EXPECT_EQ(0, MetricsExpression_CanEvaluate(avg, &empty.data));
    MetricsExprNode *ratio = MetricsExpression_Parse("sum(a) / count(a)", &kTable);
    EXPECT_EQ(1, MetricsExpression_CanEvaluate(ratio, &empty.data));
    // Both operands are 0 here, and the quotient is 0 rather than NaN.
    EXPECT_EQ(0.0f, MetricsExpression_Evaluate(ratio, &empty.data));
    // Outside the slot's records: unavailable, 0.
    MetricsSlotData one{empty.a, 1};
    EXPECT_EQ(0, MetricsExpression_CanEvaluate(both, &one));
    EXPECT_EQ(0.0f, MetricsExpression_Evaluate(both, &one));
    EXPECT_EQ(0, MetricsExpression_CanEvaluate(nullptr, &one));
    // A missing slot gives 0, and just above a missing tree counts as unavailable; neither is
    // dereferenced.
    EXPECT_EQ(0.0f, MetricsExpression_Evaluate(both, nullptr));
    for (MetricsExprNode *t : {mean, avg, both, ratio})
        MetricsExpression_Dispose(t);
    EXPECT_EQ(nullptr, MetricsExpression_Parse(nullptr, &kTable));
}

TEST_F(Expressions, ParseErrorsAndTheirMessages)
{
    struct {
        std::string text;
        const char *message;  // the line before "Parse error", or none
        // Zero-based offset into the text. "Avg(a)" fails at 4, just past the opening bracket,
        // while "sum(nope)" fails at 9, past the closing one. The empty text fails at 0 and three
        // spaces at 3, where the text ends. A number takes at most 63 characters, so the last of
        // 64 digits is left over at 63.
        int position;
    } cases[] = {
        {"Avg(a)", "MetricsExpression|MetricsExpression: Unknown function 'Avg'", 4},
        {"sum(nope)", "MetricsExpression|MetricsExpression: Unknown source 'nope'", 9},
        {"sum (a", nullptr, 6},
        {"sum()", nullptr, 4},
        {"sum", "MetricsExpression|Expected '(' after identifier 'sum' at pos 3", 3},
        {"1e3", nullptr, 1},
        {"1 2", nullptr, 2},
        {"(1 + 2))", nullptr, 7},
        {"", "MetricsExpression|MetricsExpression: Unexpected character '", 0},
        {"   ", "MetricsExpression|MetricsExpression: Unexpected character '", 3},
        {"2 + $", "MetricsExpression|MetricsExpression: Unexpected character '$' at position 4", 4},
        {std::string(64, '1'), nullptr, 63},
        {"1 +\v2", "MetricsExpression|MetricsExpression: Unexpected character '\v' at position 3", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each row so that the counts of exactly one below belong to this text.
        g_TestLog_TagLines.clear();
        EXPECT_EQ(nullptr, MetricsExpression_Parse(c.text.c_str(), &kTable));
        if (c.message) {
            EXPECT_EQ(1, TestLog_CountTagLines(c.message));
        }
        EXPECT_EQ(1, TestLog_CountTagLines("MetricsExpression|Parse error in \"" + c.text + "\" at position " +
                                           std::to_string(c.position)));
    }
    // What does parse.
    Slot s;
    // Index 2 is "meter", read by the first of the good texts.
    s.a[2].delta = 7;
    s.a[2].hasDelta = 1;
    struct {
        std::string text;
        float value;
    } good[] = {
        {"delta (  meter  )", 7}, {"1.2.3", 1.2f}, {".", 0}, {std::string(63, '1'), INFINITY},  // beyond single precision
        {" \t\n\r2\r\n", 2},
    };
    // "1.2.3" is read as one number whose value ends at the second point, and a lone point is 0.
    // 63 ones are about 1.1e62 and become infinity.
    for (const auto &g : good) {
        MetricsExprNode *t = MetricsExpression_Parse(g.text.c_str(), &kTable);
        ASSERT_NE(nullptr, t) << g.text;
        EXPECT_EQ(g.value, MetricsExpression_Evaluate(t, &s.data)) << g.text;
        MetricsExpression_Dispose(t);
    }
}

TEST_F(Expressions, NestingFromTheCloudIsBounded)
{
    auto parses = [](const std::string &text) {
        MetricsExprNode *t = MetricsExpression_Parse(text.c_str(), &kTable);
        // Runs for refused texts as well, so disposing must accept a null tree.
        MetricsExpression_Dispose(t);
        return t != nullptr;
    };
    const int n = MetricsExpression_MAX_NESTING;
    // Brackets and unary minus signs are each tried at the limit and one beyond it, as either
    // could drive the recursion.
    EXPECT_TRUE(parses(std::string(n, '(') + "1" + std::string(n, ')')));
    EXPECT_FALSE(parses(std::string(n + 1, '(') + "1" + std::string(n + 1, ')')));
    EXPECT_TRUE(parses(std::string(n, '-') + "1"));
    EXPECT_FALSE(parses(std::string(n + 1, '-') + "1"));
    // A million parentheses: refused, without a deep recursion.
    EXPECT_FALSE(parses(std::string(1000000, '(') + "1"));
    // Long chains build deep trees: bounded too.
    std::string chain = "1";
    // Addition groups to the left, so each further term puts one more node above the tree built so
    // far. With a limit of 4, "1 + 1 + 1 + 1" would be three sums over a leaf, four levels. The
    // chain therefore has as many ones as the limit, and evaluates to it.
    for (int i = 1; i < MetricsExpression_MAX_DEPTH; i++)
        chain += " + 1";
    MetricsExprNode *t = MetricsExpression_Parse(chain.c_str(), &kTable);
    ASSERT_NE(nullptr, t);
    Slot s;
    EXPECT_EQ((float)MetricsExpression_MAX_DEPTH, MetricsExpression_Evaluate(t, &s.data));
    MetricsExpression_Dispose(t);
    EXPECT_FALSE(parses(chain + " + 1"));
    // The product hangs below the chain's last sum, and the final sum still adds a level on top,
    // so mixing in a stronger operator does not get round the bound.
    EXPECT_FALSE(parses(chain + " * 2 + 1"));
}

}  // namespace
