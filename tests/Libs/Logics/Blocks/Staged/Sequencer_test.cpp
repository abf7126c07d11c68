// Staged output blocks through the engine: the threshold sequencer with its
// holds and stage delays, and the binary-weighted sequencer's bands.

#include "Libs/Logics/Blocks/Staged/Sequencer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Libs/Logics/LogicBlock.h"
#include "tests/support/LogicHarness.h"

namespace {

using H = LogicHarness;

class SequencerTest : public LogicTest {
protected:
    // The constants are the inside of a JSON object, pasted in unchanged. An empty text gives an
    // empty object, and the block then runs on its defaults.
    void One(unsigned type, const std::string &constants = "")
    {
        ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, type, "\"constant\": {" + constants + "}"))));
    }
    // Puts the outputs into one text with Stage1 leftmost, so "010" means that stage 2 alone is
    // on. The count must not exceed the stages the block has, because the output pointer is read
    // without a check.
    std::string Stages(int count)
    {
        std::string s;
        for (int i = 1; i <= count; i++)
            s += *h.Bool(1, ("Stage" + std::to_string(i)).c_str()) ? '1' : '0';
        return s;
    }
};

TEST_F(SequencerTest, StagesSwitchOnThresholdsWithHoldsAndDelays)
{
    // The "50" is a text on purpose, as constants may come as numbers or as numeric texts. With 60
    // and 50, stage 2 switches on at an input of 70 and off at 20.
    One(310, R"("Stage1_ON": 40, "Stage1_OFF": 30, "Stage2_ON": 60, "Stage2_OFF": "50",
                "Stage3_ON": 20, "Stage3_OFF": 20)");
    double &in = h.FeedDec(1, "Input");
    // The rows are one continuous run: each relies on the switching times left by the rows before
    // it, so inserting or reordering rows changes the later results.
    struct Row {
        double now, in;
        const char *stages;  // Stage1..Stage3
        double count;
    } rows[] = {
        {99.0, 25.0, "000", 0},
        {100.0, 70.0, "100", 1},  // stage 1 at once
        {101.0, 70.0, "100", 1},  // stage 2 waits for the delay between switch-ons
        {102.0, 70.0, "110", 2},
        {103.5, 20.0, "010", 1},  // stage 1 off; stage 2 waits for its hold (until 103) to be seen over
        {104.0, 20.0, "010", 1},  // ... and then a second after stage 1's switch-off
        {104.5, 20.0, "000", 0},
        {105.0, 70.0, "100", 1},  // stage 3, with equal thresholds, never switches
    };
    for (const Row &r : rows) {
        in = r.in;
        h.Step(r.now, -1);
        EXPECT_EQ(r.stages, Stages(3)) << "at " << r.now;
        EXPECT_EQ(r.count, *h.Dec(1, "StageCount")) << "at " << r.now;
        EXPECT_EQ(1, *h.Bool(1, "Enabled"));
    }
    // Disabled: every stage off at once, whatever its hold.
    uint8_t &enable = h.FeedBool(1, "Enable");
    // Stage 1 came on at 105.0, a tenth of a second earlier, so its hold is certainly still
    // running here.
    enable = 0;
    h.Step(105.1, -1);
    EXPECT_EQ("000", Stages(3));
    EXPECT_EQ(0.0, *h.Dec(1, "StageCount"));
    EXPECT_EQ(0, *h.Bool(1, "Enabled"));
    enable = 2;  // any byte but 0 enables
    h.Step(105.2, -1);
    EXPECT_EQ(1, *h.Bool(1, "Enabled"));
    EXPECT_EQ("000", Stages(3)) << "the delay between switch-ons is kept";
    // The input is still 70. Two seconds after the switch-on at 105.0 the delay is over and stage
    // 1 returns.
    h.Step(107.0, -1);
    EXPECT_EQ("100", Stages(3));
    // Unwired input: like disabled.
    h.Unwire(1, LogicBlock_DEC, "Input");
    h.Step(108.0, -1);
    EXPECT_EQ("000", Stages(3));
    EXPECT_EQ(0, *h.Bool(1, "Enabled"));
}

TEST_F(SequencerTest, AFallingStageSwitchesOnBelowItsThreshold)
{
    One(310, R"("Stage1_ON": 10, "Stage1_OFF": 90, "MinOn": 1)");
    double &in = h.FeedDec(1, "Input");
    struct Row {
        double now, in;
        const char *stages;
    } rows[] = {
        {100.0, 50.0, "0"}, {101.0, 5.0, "1"}, {101.5, 95.0, "1"},  // held for MinOn
        {102.0, 95.0, "1"},                                         // the hold ends on this pass
        {102.1, 95.0, "0"}, {102.2, std::numeric_limits<double>::quiet_NaN(), "0"},
    };
    for (const Row &r : rows) {
        in = r.in;
        h.Step(r.now, -1);
        EXPECT_EQ(r.stages, Stages(1)) << "at " << r.now;
    }
}

TEST_F(SequencerTest, SequencerWithDefaultsNeverSwitches)
{
    One(310);
    double &in = h.FeedDec(1, "Input");
    for (double x : {-1.0, 0.0, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
        in = x;
        // The value also shifts the time, so the passes run at 99, 100 and 101, and the last one
        // has NaN for both its input and its time.
        h.Step(100.0 + x, -1);
        EXPECT_EQ("000000", Stages(6));
        EXPECT_EQ(0.0, *h.Dec(1, "StageCount"));
    }
    // The two arguments are compared: the first being larger gives mode 1, the second being larger
    // gives 2, and equal ones give 0.
    EXPECT_EQ(1, Logics_Sequencer_GetMode(2, 1));
    EXPECT_EQ(2, Logics_Sequencer_GetMode(1, 2));
    EXPECT_EQ(0, Logics_Sequencer_GetMode(1, 1));
}

TEST_F(SequencerTest, BinarySequencerApproximatesTheDemand)
{
    // One step with two stages: n stages weigh 1, 2, 4 and so on, and together make 2^n - 1 steps
    // of the full 100.
    const double third = 100.0 / 3;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Type 1 goes to the step above the demand: 40 is 1.2 steps of a third and gives two, and 0
    // already gives one. With four stages of type 0, 50 is 7.5 of 15 steps and gives 8, which is
    // Stage4 alone. The sign of Remaining depends on the type too: demand minus effective for type
    // 0, effective minus demand for type 1.
    struct Case {
        unsigned type;
        double n;  // the StageNumber input
        double in;
        const char *stages;
        double effective, remaining;
    } cases[] = {
        {0, 2, 30.0, "1000", third, 30.0 - third},
        {0, 2, 0.0, "0000", 0.0, 0.0},
        {0, 2, 99.0, "1100", 100.0, -1.0},
        {1, 2, 0.0, "1000", third, third},
        {1, 2, 40.0, "0100", 2 * third, 2 * third - 40.0},
        {0, 4, 100.0, "1111", 100.0, 0.0},
        {0, 4, 50.0, "0001", 800.0 / 15, 50.0 - 800.0 / 15},
        {1, 3, 100.0 / 7 * 2.5, "1100", 300.0 / 7, 300.0 / 7 - 100.0 / 7 * 2.5},
        {0, 9, 100.0, "1111", 100.0, 0.0},  // more than four counts as four
        {0, 1, 50.0, "0000", 0.0, 0.0},     // one stage or fewer: off
        {0, nan, 50.0, "0000", 0.0, 0.0},
        // No demand, or a negative one: every stage off.
        {0, 3, -10.0, "0000", 0.0, -10.0},
        {1, 3, -10.0, "0000", 0.0, 10.0},
        {1, 3, nan, "0000", 0.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " n " + std::to_string(c.n) + " in " + std::to_string(c.in));
        One(306, "\"Type\": " + std::to_string(c.type));
        h.FeedDec(1, "StageNumber") = c.n;
        h.FeedDec(1, "Input") = c.in;
        h.Step(100.0, -1);
        EXPECT_EQ(c.stages, Stages(4));
        EXPECT_NEAR(c.effective, *h.Dec(1, "Effective"), 1e-9);
        EXPECT_NEAR(c.remaining, *h.Dec(1, "Remaining"), 1e-9);
        // The restart separates the cases, so the next one loads its block without the stages and
        // inputs of this one.
        h.Stop();
        h.Start();
    }
}

TEST_F(SequencerTest, BinarySequencerDisableAndItsConstant)
{
    // The constant is a text here and the StageNumber input stays unwired, so the number of stages
    // comes from the constant alone.
    One(306, R"("StageNumber": "3")");
    double &in = h.FeedDec(1, "Input");
    in = 100.0;
    h.Step(100.0, -1);
    EXPECT_EQ("1110", Stages(4)) << "the constant gives three stages";
    uint8_t &disable = h.FeedBool(1, "Disable");
    disable = 1;
    h.Step(101.0, -1);
    EXPECT_EQ("0000", Stages(4));
    EXPECT_EQ(0.0, *h.Dec(1, "Effective"));
    // Enabling and unwiring take effect on the same pass. A demand of 100 would bring back "1110",
    // so the zeros are those left by the disabled pass.
    disable = 0;
    h.Unwire(1, LogicBlock_DEC, "Input");
    h.Step(102.0, -1);
    EXPECT_EQ("0000", Stages(4)) << "unwired input: nothing changes";
}

}  // namespace
