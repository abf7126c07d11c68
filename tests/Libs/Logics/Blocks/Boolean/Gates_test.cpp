// Boolean gates: truth tables with the inversions, the unwired rule, bytes
// other than 0 and 1, and the terminals each gate serves.

#include "Libs/Logics/Blocks/Boolean/Gates.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Logics/LogicBlock.h"
#include "tests/support/LogicHarness.h"

namespace {

using H = LogicHarness;

// Builds the four gates in one logic document, feeds their inputs, runs a pass and compares the
// output bytes. Two-input gates are reloaded for each row, because their inversions are constants
// of the document; the NOT gate keeps one load and has its input changed between passes. The value
// -1 marks an input to leave unwired and cannot clash with a fed byte, which is 0 to 255.
constexpr int kUnwired = -1;

class GatesTest : public LogicTest {
protected:
    // AND as block 1, OR as 2, XOR as 3, NOT as 4, all with the constants.
    void LoadAll(const std::string &constants)
    {
        // The restart drops the previous row's blocks and wiring. Without it an input fed earlier
        // could still be wired in a row that needs it unwired.
        h.Stop();
        h.Start();
        const std::string c = "\"constant\": {" + constants + "}";
        // Block 4 gets no constants, so the inversions of a row do not reach the NOT gate.
        ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 201, c) + "," + H::BlockObject(2, 202, c) + "," +
                                        H::BlockObject(3, 203, c) + "," + H::BlockObject(4, 204))));
    }
    void Feed(uint32_t id, const char *name, int value)
    {
        // Feeding is what wires an input, so an unwired one must skip the call; feeding it 0 would
        // test a different case.
        if (value != kUnwired)
            h.FeedBool(id, name) = (uint8_t)value;
    }
};

TEST_F(GatesTest, TwoInputGatesFollowTheirTruthTablesWithInversionsAfterTheUnwiredRule)
{
    // Inputs are inverted first, then combined, then the output is inverted. With all three
    // inversions, 1 and 0 become 0 and 1; AND, OR and XOR give 0, 1, 1, which turn into 1, 0, 0.
    struct Row {
        const char *name;
        const char *constants;
        int a, b;
        uint8_t andOut, orOut, xorOut;
    } rows[] = {
        {"both unwired", "", kUnwired, kUnwired, 0, 0, 0},
        {"0 0", "", 0, 0, 0, 0, 0},
        {"1 0", "", 1, 0, 0, 1, 1},
        {"0 1", "", 0, 1, 0, 1, 1},
        {"1 1", "", 1, 1, 1, 1, 0},
        {"unwired and true", "", kUnwired, 1, 0, 1, 1},
        {"unwired inverted inputs count as true", R"("InvertInput1": true, "InvertInput2": true)", kUnwired,
         kUnwired, 1, 1, 0},
        {"inverted output of false inputs", R"("InvertOutput": true)", 0, 0, 1, 1, 1},
        {"invert one input", R"("InvertInput1": 1)", 0, 1, 1, 1, 0},
        {"all inverted", R"("InvertInput1": true, "InvertInput2": true, "InvertOutput": true)", 1, 0, 1, 0, 0},
        // True is the byte 1 only; XOR compares the bytes themselves.
        {"byte 2 is false", "", 2, 1, 0, 1, 1},
        {"byte 2 against 0", "", 2, 0, 0, 0, 1},
        {"byte 2 inverted is false", R"("InvertInput1": true)", 2, 1, 0, 1, 1},
        {"constants that are not truth values keep the defaults", R"("InvertOutput": "yes", "InvertInput1": 0)",
         1, 1, 1, 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoadAll(row.constants);
        for (uint32_t id = 1; id <= 3; id++) {
            // Outputs are computed only in a pass, so even a row with an inverted output starts at
            // 0.
            EXPECT_EQ(0, *h.Bool(id, "Output")) << "false before the first pass, gate " << id;
            Feed(id, "Input1", row.a);
            Feed(id, "Input2", row.b);
        }
        h.Step(1.0, -1);
        EXPECT_EQ(row.andOut, *h.Bool(1, "Output")) << "AND";
        EXPECT_EQ(row.orOut, *h.Bool(2, "Output")) << "OR";
        EXPECT_EQ(row.xorOut, *h.Bool(3, "Output")) << "XOR";
    }
}

TEST_F(GatesTest, NotIsTrueOnlyForAWiredInputThatIsNotTrue)
{
    LoadAll("");
    h.Step(1.0, -1);
    // Unwired gives 0 here, whereas a wired 0 gives 1 below; NOT does not treat a missing input as
    // false.
    EXPECT_EQ(0, *h.Bool(4, "Output")) << "unwired";
    uint8_t &in = h.FeedBool(4, "Input");
    // Only the byte 1 is true, so 2 and 255 count as not true and give 1.
    struct Row {
        uint8_t in, out;
    } rows[] = {{0, 1}, {1, 0}, {2, 1}, {255, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        in = row.in;
        // The time stays at 2.0 for these passes; the output must follow the input without the
        // clock moving.
        h.Step(2.0, -1);
        EXPECT_EQ(row.out, *h.Bool(4, "Output"));
    }
}

TEST_F(GatesTest, GatesServeOnlyTheirOwnTerminalsByExactName)
{
    LoadAll("");
    void **slot = nullptr;
    void *out = nullptr;
    for (uint32_t id = 1; id <= 3; id++) {
        LogicBlock *b = h.Block(id);
        EXPECT_EQ(1, LogicBlock_GetInput(b, "BOOL", "Input1", &slot));
        EXPECT_EQ(1, LogicBlock_GetInput(b, "BOOL", "Input2", &slot));
        // Names are case-sensitive, and the type must match as well: "Input1" asked for as DEC is
        // refused.
        EXPECT_EQ(0, LogicBlock_GetInput(b, "BOOL", "input1", &slot));
        EXPECT_EQ(0, LogicBlock_GetInput(b, "DEC", "Input1", &slot));
        EXPECT_EQ(0, LogicBlock_GetInput(b, "BOOL", "Input", &slot));
        EXPECT_EQ(0, LogicBlock_GetOutput(b, "DEC", "Output", &out));
    }
    // The reverse of the check above: "Input" belongs to NOT alone, and NOT does not answer to
    // "Input1".
    EXPECT_EQ(0, LogicBlock_GetInput(h.Block(4), "BOOL", "Input1", &slot));
    EXPECT_EQ(1, LogicBlock_GetOutput(h.Block(4), "BOOL", "Output", &out));
}

}  // namespace
