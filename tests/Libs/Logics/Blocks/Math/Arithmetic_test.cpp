// Arithmetic and selection blocks: Math against Python's math module, If's
// exact comparisons, Span against numpy.interp inside the range and its ends
// outside, Min and Max with weights, ties and NaN, and Constant's three
// readings of one text.

#include "Libs/Logics/Blocks/Math/Arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/Logics/LogicBlock.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;

// A NaN equals nothing, itself included, so expectations that may be NaN go through ExpectSame and
// never through a bare EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Hex floats survive the trip through text exactly, NaN and the infinities
// included.
std::string Hex(double v)
{
    // NaN and the infinities are written as fixed words because printf may add a sign to a NaN.
    // The Python script's parse and FromPython test for exactly these three spellings.
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    // The longest finite double in this form, such as -0x1.fffffffffffffp+1023, has 24 characters,
    // so 64 leave ample room.
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// The way back from Hex's notation: the script prints finite results with float.hex(), which
// strtod reads without rounding, so a reference value arrives bit for bit.
double FromPython(const std::string &word)
{
    if (word == "nan")
        return kNaN;
    if (word == "inf")
        return kInf;
    if (word == "-inf")
        return -kInf;
    return std::strtod(word.c_str(), nullptr);
}

// The same number, NaN equal to NaN; transcendental results within 4 ulp.
void ExpectSame(double want, double got, bool near = false)
{
    // NaN must be tested first, since both comparisons below fail on NaN against NaN. EXPECT_EQ
    // takes 0.0 and -0.0 as equal, so the sign of a zero is not checked: ceil of -0.5 is 0.0 in
    // the reference, which goes through a Python integer, and -0.0 in C.
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << got;
    else if (near)
        EXPECT_DOUBLE_EQ(want, got);
    else
        EXPECT_EQ(want, got);
}

// Each case here loads a fresh document, feeds the inputs, steps the engine and then reads the
// outputs. Feeding comes after loading because it needs the block to exist.
class ArithmeticTest : public LogicTest {
protected:
    // The text goes between the braces of the block's "constant" object, so a caller can close
    // that object and open another member after it, as the persistent row below does. Empty text
    // leaves the member out altogether.
    void LoadOne(unsigned type, const std::string &constants = "")
    {
        // Restarting the harness before each load keeps outputs and remembered operands of one row
        // from reaching the next. The ASSERT below ends only this helper on failure, not the test
        // that called it.
        h.Stop();
        h.Start();
        ASSERT_EQ(0, h.Load(H::Document(
                         H::BlockObject(1, type, constants.empty() ? "" : "\"constant\": {" + constants + "}"))));
    }
};

// ---- Math -----------------------------------------------------------------------------------

TEST_F(ArithmeticTest, MathMatchesPythonsMathWithTheGuardedDivisionAndRemainder)
{
    // Types 5 to 9 take one operand; their b is 0 and the reference ignores it.
    struct Row {
        uint32_t type;
        double a, b;
    } rows[] = {
        {0, 0.1, 0.2}, {0, kInf, -kInf}, {0, 1e308, 1e308},
        {1, 5, 7.5}, {1, kNaN, 1},
        {2, 1e308, 10}, {2, kInf, 0}, {2, -3, 0.5},
        {3, 1, 3}, {3, 7, 0}, {3, 0, 5}, {3, kInf, kInf}, {3, kNaN, 2}, {3, 1, kInf}, {3, -1, 1e-320},
        {4, 7.5, 2}, {4, -7.5, 2}, {4, 5.5, -2}, {4, 7.5, 0}, {4, 0, 3}, {4, kInf, 2}, {4, 1, kInf},
        {4, 1e300, 3.7},
        {5, -3.25, 0}, {5, -kInf, 0}, {5, kNaN, 0},
        {6, -2.5, 0}, {6, 2.0, 0}, {6, 1e300, 0},
        {7, -2.5, 0}, {7, -0.5, 0}, {7, 2.000001, 0},
        {8, M_PI / 2, 0}, {8, -0.5, 0}, {8, 1e22, 0}, {8, kInf, 0},
        {9, M_PI, 0}, {9, 1.0, 0}, {9, -kInf, 0},
    };
    // The reference: the operation table written with Python's math module;
    // a math domain error there is NaN here, as in C.
    std::ostringstream input;
    // One line per row, in table order. The script answers each line with exactly one word, even
    // after a math error, so the answers can be matched to the rows by position alone.
    for (const Row &r : rows)
        input << r.type << " " << Hex(r.a) << " " << Hex(r.b) << "\n";
    // Starting from -1 means the check below cannot pass unless the run has stored an exit code of
    // 0.
    int exitCode = -1;
    // One Python process serves the whole table. fmod keeps the sign of the dividend, so -7.5 and
    // 2 give -1.5 where Python's % would give 0.5. A zero operand yields 0.0 before any division,
    // so 7 / 0 is 0 and no error. floor and ceil let infinities through themselves, because Python
    // raises on them and the handler would turn that into NaN.
    const std::string out = Test_RunPython(R"(
import math, sys
def parse(w):
    return float(w) if w in ("nan", "inf", "-inf") else float.fromhex(w)
ops = {
    0: lambda a, b: a + b,
    1: lambda a, b: a - b,
    2: lambda a, b: a * b,
    3: lambda a, b: a / b if a != 0 and b != 0 else 0.0,
    4: lambda a, b: math.fmod(a, b) if a != 0 and b != 0 else 0.0,
    5: lambda a, b: math.fabs(a),
    6: lambda a, b: float(math.floor(a)) if math.isfinite(a) else a,
    7: lambda a, b: float(math.ceil(a)) if math.isfinite(a) else a,
    8: lambda a, b: math.sin(a),
    9: lambda a, b: math.cos(a),
}
for line in sys.stdin:
    t, a, b = line.split()
    try:
        v = ops[int(t)](parse(a), parse(b))
    except (ValueError, OverflowError, ZeroDivisionError):
        v = math.nan
    print("nan" if math.isnan(v) else ("inf" if v == math.inf else ("-inf" if v == -math.inf else v.hex())))
)", input.str(), &exitCode);
    ASSERT_EQ(0, exitCode) << out;
    std::istringstream words(out);
    for (const Row &r : rows) {
        std::string word;
        // Too few words end the test here, before a row could be compared with an empty answer.
        ASSERT_TRUE(bool(words >> word));
        const double want = FromPython(word);
        SCOPED_TRACE("type " + std::to_string(r.type) + " a " + Hex(r.a) + " b " + Hex(r.b) + " want " + word);
        char constants[64];
        // Only the type travels as a constant. The operands are fed through the inputs, because
        // JSON has no way to write NaN or infinity.
        std::snprintf(constants, sizeof constants, R"("Type": %u)", r.type);
        LoadOne(701, constants);
        h.FeedDec(1, "Input1") = r.a;
        h.FeedDec(1, "Input2") = r.b;
        h.Step(1.0, -1);
        // Sine and cosine may differ in the last bits between math libraries, so types 8 and 9 get
        // the tolerance; the other operations must match exactly.
        ExpectSame(want, *h.Dec(1, "Output"), r.type >= 8);
        // Error marks NaN only: 1e308 + 1e308 overflows to infinity and still expects 0.
        EXPECT_EQ(std::isnan(want) ? 1 : 0, *h.Bool(1, "Error"));
    }
}

TEST_F(ArithmeticTest, MathReadsItsConstantsKeepsOperandsAndHoldsForAnUnknownType)
{
    // The results tell the readings apart: 2.5 - 0.5 is 2; type 3.9 becomes 3, so 3 / 2 is 1.5;
    // type "3" as text falls back to 0, so 3 + 2 is 5; and the persistent 4 replaces the constant
    // 2, so 3 x 4 is 12.
    struct Row {
        const char *name;
        const char *constants;
        double output;
    } rows[] = {
        {"nothing connected, no constants", "", 0},
        {"constants as numbers and numeric texts", R"("Type": 1, "Input1": 2.5, "Input2": "0.5")", 2.0},
        {"a real type is truncated", R"("Type": 3.9, "Input1": 3, "Input2": 2)", 1.5},
        {"a text type is no type: addition", R"("Type": "3", "Input1": 3, "Input2": 2)", 5},
        {"an unknown type holds the output", R"("Type": 12, "Input1": 3, "Input2": 2)", 0},
        {"persistent before constant", R"("Type": 2, "Input1": 3, "Input2": 2}, "persistent": {"Input2": 4)", 12},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoadOne(701, row.constants);
        h.Step(1.0, -1);
        EXPECT_EQ(row.output, *h.Dec(1, "Output"));
        EXPECT_EQ(0, *h.Bool(1, "Error"));
    }
    // An unknown type keeps the last output, and Error follows it.
    LoadOne(701, R"("Type": 12)");
    // The NaN operand shows that Error is judged on the output: the output holds at 0.0, so Error
    // stays 0 although an input is not a number.
    h.FeedDec(1, "Input1") = kNaN;
    h.Step(1.0, -1);
    EXPECT_EQ(0.0, *h.Dec(1, "Output"));
    EXPECT_EQ(0, *h.Bool(1, "Error"));
    // An input unwired again keeps the operand it delivered last.
    LoadOne(701, R"("Input2": 1)");
    // The first pass takes in 41 over the wire. After the unwiring the second pass must still give
    // 41 + 1 = 42; an operand fallen back to zero would give 1.
    h.FeedDec(1, "Input1") = 41;
    h.Step(1.0, -1);
    h.Unwire(1, "DEC", "Input1");
    h.Step(2.0, -1);
    EXPECT_EQ(42.0, *h.Dec(1, "Output"));
}

// ---- If -------------------------------------------------------------------------------------

TEST_F(ArithmeticTest, IfComparesExactlyAndNaNComparesFalse)
{
    // The rows fix the types as 0 equal, 1 greater, 2 less, 3 greater or equal, 4 less or equal.
    // Each has a true and a false case and one with NaN, which is false even for NaN against NaN.
    struct Row {
        uint32_t type;
        double a, b;
        uint8_t output;
    } rows[] = {
        {0, 1, 1, 1}, {0, 1, 2, 0}, {0, 0.0, -0.0, 1}, {0, kNaN, kNaN, 0},
        {1, 2, 1, 1}, {1, 1, 1, 0}, {1, kInf, 1e308, 1}, {1, kNaN, 0, 0},
        {2, 1, 2, 1}, {2, 2, 2, 0}, {2, 0, kNaN, 0},
        {3, 2, 2, 1}, {3, 1, 2, 0}, {3, kNaN, 1, 0},
        {4, 2, 2, 1}, {4, 3, 2, 0}, {4, -kInf, -kInf, 1}, {4, 1, kNaN, 0},
        {5, 1, 1, 0}, {99, 1, 1, 0},  // no comparison: the output holds at false
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("type " + std::to_string(r.type) + " " + Hex(r.a) + " " + Hex(r.b));
        LoadOne(702, "\"Type\": " + std::to_string(r.type));
        h.FeedDec(1, "Input1") = r.a;
        h.FeedDec(1, "Input2") = r.b;
        h.Step(1.0, -1);
        EXPECT_EQ(r.output, *h.Bool(1, "Output"));
    }
}

TEST_F(ArithmeticTest, IfSeesTheSumComputedUpstreamAsNotEqualToPointThree)
{
    // In doubles 0.1 + 0.2 is 0.30000000000000004, just above 0.3. So "equal" and "less or equal"
    // are false and "greater" is true, which a comparison with a tolerance would get wrong.
    struct Row {
        uint32_t type;
        uint8_t output;
    } rows[] = {{0, 0}, {1, 1}, {4, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        // LoadOne places a single block, so this two-block document repeats its restart by hand.
        h.Stop();
        h.Start();
        ASSERT_EQ(0, h.Load(H::Document(
                         H::BlockObject(1, 701, R"("constant": {"Input1": 0.1, "Input2": 0.2})") + "," +
                         H::BlockObject(2, 702, "\"constant\": {\"Type\": " + std::to_string(r.type) +
                                                    ", \"Input2\": 0.3}, \"input\": [" +
                                                    H::Wire("DEC", "Input1", 1, "Output") + "]"))));
        // After two passes the sum has reached block 2 whichever of the two blocks runs first.
        h.Step(1.0, -1);
        h.Step(2.0, -1);
        EXPECT_EQ(r.output, *h.Bool(2, "Output"));
    }
}

// ---- Span -----------------------------------------------------------------------------------

TEST_F(ArithmeticTest, SpanMapsInsideTheRangeLikeNumpyInterpAndGivesEndsOrTheInputOutside)
{
    struct Row {
        const char *name;
        double x1, x2, y1, y2;
        bool clamp1, clamp2;
        double v;
        std::optional<double> want;  // none: numpy.interp's value
    } rows[] = {
        {"middle", 0, 10, 0, 100, true, true, 5, {}},
        {"lower end", 0, 10, 0, 100, true, true, 0, {}},
        {"upper end", 0, 10, 0, 100, true, true, 10, {}},
        {"above: Y2", 0, 10, 0, 100, true, true, 12, 100},
        {"below: Y1", 0, 10, 0, 100, true, true, -1, 0},
        {"above without clamp: the input", 0, 10, 0, 100, true, false, 12, 12},
        {"below without clamp: the input", 0, 10, 0, 100, false, true, -1, -1},
        {"thirds", 0, 3, 1, 2, true, true, 1, {}},
        {"falling line", 0, 10, 100, 0, true, true, 2.5, {}},
        {"fractions", 0.1, 0.9, -40, 60, true, true, 0.7, {}},
        {"negative start", -5, 20, 4, 20, true, true, 7.3, {}},
        {"one point: Y1", 5, 5, 7, 9, true, true, 5, 7},
        {"one point without clamp: the input", 5, 5, 7, 9, false, true, 5, 5},
        {"X1 above X2, in between: Y1", 10, 0, 1, 2, true, true, 5, 1},
        {"X1 above X2, at or above X1: Y2", 10, 0, 1, 2, true, true, 12, 2},
        {"infinite input: Y2", 0, 10, 0, 100, true, true, kInf, 100},
        {"-infinite input without clamp", 0, 10, 0, 100, false, true, -kInf, -kInf},
        {"NaN input", 0, 10, 0, 100, true, true, kNaN, kNaN},
    };
    // Only rows without a fixed result go to numpy. Outside the range interp gives the end values,
    // which says nothing about the unclamped rows, and it expects rising points, which the X1
    // above X2 rows lack.
    std::ostringstream input;
    for (const Row &r : rows)
        if (!r.want)
            input << Hex(r.v) << " " << Hex(r.x1) << " " << Hex(r.x2) << " " << Hex(r.y1) << " " << Hex(r.y2)
                  << "\n";
    std::vector<double> interp;
    if (Test_PythonHas("numpy")) {
        int exitCode = -1;
        const std::string out = Test_RunPython(R"(
import sys, numpy
for line in sys.stdin:
    v, x1, x2, y1, y2 = (float.fromhex(w) for w in line.split())
    print(float(numpy.interp(v, [x1, x2], [y1, y2])).hex())
)", input.str(), &exitCode);
        ASSERT_EQ(0, exitCode) << out;
        std::istringstream words(out);
        for (std::string w; words >> w;)
            interp.push_back(std::strtod(w.c_str(), nullptr));
    } else {
        // This failure does not end the test: the rows with a fixed result are still checked, and
        // those needing numpy find an empty list and are passed over.
        ADD_FAILURE() << "numpy is missing (python3-numpy): the interior points have no reference";
    }
    // Counts only the rows that have no fixed result, in the order they were sent: "thirds" is the
    // eighth row but takes the fourth answer, interp[3].
    size_t next = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char constants[256];
        // 17 significant digits bring a double back unchanged from decimal text, so 0.1 and 0.9
        // reach the block as the values numpy was given. The clamps are written as JSON booleans.
        std::snprintf(constants, sizeof constants,
                      R"("X1": %.17g, "X2": %.17g, "Y1": %.17g, "Y2": %.17g, "Y1Clamp": %s, "Y2Clamp": %s)", r.x1,
                      r.x2, r.y1, r.y2, r.clamp1 ? "true" : "false", r.clamp2 ? "true" : "false");
        LoadOne(703, constants);
        h.FeedDec(1, "Input") = r.v;
        h.Step(1.0, -1);
        if (r.want) {
            ExpectSame(*r.want, *h.Dec(1, "Output"));
        } else if (next < interp.size()) {
            // The tolerance is there because the same line can be computed in a different order of
            // operations, with different rounding.
            ExpectSame(interp[next++], *h.Dec(1, "Output"), true);
        }
    }
}

TEST_F(ArithmeticTest, SpanStandsStillWithoutInputAndTakesWiredPoints)
{
    // Y1Clamp is the number 0 here instead of false; it matters only at the end, when the input
    // falls below X1.
    LoadOne(703, R"("X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y1Clamp": 0)");
    h.Step(1.0, -1);
    EXPECT_EQ(0.0, *h.Dec(1, "Output")) << "no input: nothing happens";
    // The references stay tied to the inputs, so a later assignment to v is seen by the next Step
    // without feeding again.
    double &v = h.FeedDec(1, "Input");
    double &y2 = h.FeedDec(1, "Y2");
    double &x2 = h.FeedDec(1, "X2");
    // The wired ends override the constants: 5 in 0..20 mapped onto 0..50 is 12.5, where the
    // constants would give 50.
    v = 5;
    y2 = 50;
    x2 = 20;
    h.Step(2.0, -1);
    EXPECT_EQ(12.5, *h.Dec(1, "Output"));
    // Falling back to the constant X2 of 10 would now give 25, so an unchanged 12.5 proves that
    // the wired 20 is kept.
    h.Unwire(1, "DEC", "X2");
    h.Step(3.0, -1);
    EXPECT_EQ(12.5, *h.Dec(1, "Output")) << "an unwired point keeps its last value";
    // Below X1 a clamped lower end would give Y1, which is 0; getting -3 back shows the clamp is
    // off.
    v = -3;
    h.Step(4.0, -1);
    EXPECT_EQ(-3.0, *h.Dec(1, "Output")) << "a number 0 counts as false";
}

// ---- Min and Max ----------------------------------------------------------------------------

TEST_F(ArithmeticTest, MinAndMaxChooseTheWeightedOperandAndTiesAndNaNChooseTheSecond)
{
    // Output is the operand times its factor, and Selected is 0 for the first and 1 for the
    // second. Max of 3 x 2 and 5 is 6 from the first; Min of the same pair is 5 from the second.
    // The first wins only by a strict comparison, so a tie or a NaN on either side picks the
    // second: infinity x 0 is NaN, and Max gives 5.
    struct Row {
        const char *name;
        unsigned type;
        const char *constants;
        std::optional<double> in1, in2;
        double output;
        uint8_t selected;
    } rows[] = {
        {"Min of nothing", 704, "", {}, {}, 1, 1},
        {"Max of nothing", 705, "", {}, {}, 1, 1},
        {"Max weighted", 705, R"("Factor1": 2)", 3.0, 5.0, 6, 0},
        {"Min weighted", 704, R"("Factor1": 2)", 3.0, 5.0, 5, 1},
        {"Min first", 704, "", 3.0, 5.0, 3, 0},
        {"Max second", 705, "", 3.0, 5.0, 5, 1},
        {"constant for an unwired input", 704, R"("Input2": -4, "Factor2": "0.5")", 3.0, {}, -2, 1},
        {"Min tie", 704, "", 2.0, 2.0, 2, 1},
        {"Max tie", 705, "", 2.0, 2.0, 2, 1},
        {"Min NaN first", 704, "", kNaN, 5.0, 5, 1},
        {"Max NaN second", 705, "", 5.0, kNaN, kNaN, 1},
        {"Min -infinity", 704, "", -kInf, 5.0, -kInf, 0},
        {"Max infinity weighted by 0 is NaN", 705, R"("Factor1": 0)", kInf, 5.0, 5, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoadOne(row.type, row.constants);
        // An operand without a value is left unwired and not fed a default, since feeding would
        // wire the input and hide the constant that the row is meant to exercise.
        if (row.in1)
            h.FeedDec(1, "Input1") = *row.in1;
        if (row.in2)
            h.FeedDec(1, "Input2") = *row.in2;
        h.Step(1.0, -1);
        ExpectSame(row.output, *h.Dec(1, "Output"));
        EXPECT_EQ(row.selected, *h.Bool(1, "Selected"));
    }
}

// ---- Constant -------------------------------------------------------------------------------

TEST_F(ArithmeticTest, ConstantReadsItsValueTextThreeWaysOnceAndNeverWorks)
{
    // The value is raw JSON, quotes included, so "21.5" is a text while a bare 21.5 is a number
    // and leaves all three outputs empty or zero. Boolean accepts just three spellings with
    // nothing around them. Decimal skips leading blanks and stops at the first character that does
    // not fit: "-1e3x" is -1000, and 1e400 overflows to infinity.
    struct Row {
        const char *value;  // JSON
        uint8_t boolean;
        double decimal;
        const char *text;
    } rows[] = {
        {R"("21.5")", 0, 21.5, "21.5"},
        {R"("TRUE")", 1, 0, "TRUE"},
        {R"("true")", 1, 0, "true"},
        {R"("True")", 1, 0, "True"},
        {R"("tRUE")", 0, 0, "tRUE"},
        {R"(" true")", 0, 0, " true"},
        {R"("  7 apples")", 0, 7, "  7 apples"},
        {R"("-1e3x")", 0, -1000, "-1e3x"},
        {R"("1e400")", 0, kInf, "1e400"},
        {R"("apples")", 0, 0, "apples"},
        {R"("")", 0, 0, ""},
        {"21.5", 0, 0, ""},
        {"true", 0, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        LoadOne(708, std::string("\"Value\": ") + row.value);
        // With no Work function nothing is computed in a pass, so the outputs checked after the
        // Step must come from loading.
        EXPECT_EQ(nullptr, h.Block(1)->Work);
        void **slot = nullptr;
        // "Value" exists only as a constant: no input terminal answers to that name, so it cannot
        // be wired.
        EXPECT_EQ(0, LogicBlock_GetInput(h.Block(1), "STRING", "Value", &slot));
        h.Step(1.0, -1);
        EXPECT_EQ(row.boolean, *h.Bool(1, "Boolean"));
        ExpectSame(row.decimal, *h.Dec(1, "Decimal"));
        EXPECT_EQ(row.text, h.Text(1, "String"));
    }
}

}  // namespace
