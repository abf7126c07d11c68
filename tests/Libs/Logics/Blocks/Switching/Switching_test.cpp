// Switching blocks: the toggle switch's press timing and its stored state,
// the selectors' choice and held values, the inverter's hold, the on/off
// memory with its trigger edge and storage, the 16-bit text and the
// hand-off-auto decision order.

#include "Libs/Logics/Blocks/Switching/Switching.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "tests/support/LogicHarness.h"

namespace {

using H = LogicHarness;

// Lies outside the range of a byte, so it cannot be confused with an input value such as 0, 1 or
// 2.
constexpr int kUnwired = -1;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class SwitchingTest : public LogicTest {
protected:
    // Loads an application with one block of the given type. Without constants the document has no
    // "constant" member at all, and the document is kept so that Reload can load the same one.
    void LoadOne(unsigned type, const std::string &constants = "")
    {
        doc_ = H::Document(H::BlockObject(1, type, constants.empty() ? "" : "\"constant\": {" + constants + "}"));
        ASSERT_EQ(0, h.Load(doc_));
    }
    // Disposes the application and loads its document again, as a restart
    // of the unit does; the storage folder stays.
    void Reload()
    {
        Logic *app = h.app();
        // The application leaves the engine before it is disposed, so the engine never holds a
        // pointer to freed memory. The block loaded afterwards is a new object: a state that
        // survives can only have come from storage.
        ASSERT_EQ(0, Logics_RemoveApplication(h.engine(), app));
        Logic_Dispose(app);
        ASSERT_EQ(0, h.Load(doc_));
    }
    std::string doc_;
};

// ---- ToggleSwitch ---------------------------------------------------------------------------

TEST_F(SwitchingTest, ToggleSwitchTogglesOncePerPressThatLastsMinTime)
{
    // The rows are one run over a single block, and each builds on the press state left by the one
    // before. The due time itself counts: the press from 21.6 toggles on the pass at 22.1.
    struct Row {
        double now;
        uint8_t input;
        uint8_t output;
    } rows[] = {
        {9.0, 0, 0},
        {10.0, 1, 0},   // the press starts; due at 10.5
        {10.3, 1, 0},
        {10.6, 1, 1},   // toggles
        {11.0, 1, 1},   // held: no more toggles
        {20.0, 1, 1},
        {20.1, 0, 1},   // released
        {21.0, 1, 1},   // due at 21.5
        {21.2, 0, 1},   // a short press is forgotten
        {21.6, 1, 1},   // a new press, due at 22.1
        {22.0, 1, 1},
        {22.1, 1, 0},   // toggles back
        {22.2, 2, 0},   // a byte other than 1 is no press and releases nothing
        {22.3, 1, 0},
        {30.0, 1, 0},
    };
    LoadOne(301, R"("MinTime": 0.5)");
    uint8_t &in = h.FeedBool(1, "Input");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.now);
        in = row.input;
        h.Step(row.now, -1);
        EXPECT_EQ(row.output, *h.Bool(1, "Output"));
    }
}

TEST_F(SwitchingTest, ToggleSwitchInvertsItsInputAndOutputAndDefaultsToATenthOfASecond)
{
    LoadOne(301, R"("InvertInput": true, "InvertOutput": true)");
    // Read before any pass has run, so the inverted output must already be set when the block is
    // loaded.
    EXPECT_EQ(1, *h.Bool(1, "Output")) << "state false shown inverted from the start";
    h.Step(1.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Output")) << "unwired input: no press";
    uint8_t &in = h.FeedBool(1, "Input");
    in = 0;  // inverted: pressed
    h.Step(2.0, -1);
    // Half the default time has passed here, so nothing toggles yet; at 2.1 the full tenth of a
    // second is reached.
    h.Step(2.05, -1);
    EXPECT_EQ(1, *h.Bool(1, "Output"));
    h.Step(2.1, -1);
    EXPECT_EQ(0, *h.Bool(1, "Output"));
}

TEST_F(SwitchingTest, ToggleSwitchKeepsItsStateAcrossAReload)
{
    // Even with a time of 0 a toggle takes two passes: the first sees the press start and the
    // second finds it due. Both may carry the same time, which is why 1.0 is stepped twice.
    LoadOne(301, R"("MinTime": 0, "InvertOutput": true)");
    uint8_t &in = h.FeedBool(1, "Input");
    in = 1;
    h.Step(1.0, -1);
    h.Step(1.0, -1);
    EXPECT_EQ(0, *h.Bool(1, "Output")) << "state true, inverted";
    h.Step(1.1, -1);  // the change is written on the next pass
    json_t *stored = H::StorageJson(H::Uuid(1));
    ASSERT_NE(nullptr, stored);
    // What is stored is the state before inversion: true here, while Output shows 0. Storing the
    // shown output would turn the switch over on each reload.
    EXPECT_TRUE(json_is_true(json_object_get(stored, "output")));
    // The parsed document belongs to the test and is released here. The member read from it above
    // is a borrowed reference and must not be released.
    json_decref(stored);

    Reload();
    EXPECT_EQ(0, *h.Bool(1, "Output")) << "state true restored";
    h.Step(2.0, -1);
    EXPECT_EQ(0, *h.Bool(1, "Output"));

    // A stored value that is no JSON boolean leaves the state false.
    for (const char *text : {R"({"output": 1})", R"({"output": "true"})", "{not json"}) {
        SCOPED_TRACE(text);
        // The file is replaced while the old block still exists, and the block loaded by Reload
        // then reads it. With InvertOutput set, an output of 1 means the state fell back to false.
        H::WriteStorage(H::Uuid(1), text);
        Reload();
        EXPECT_EQ(1, *h.Bool(1, "Output")) << "state false, inverted";
    }
}

// ---- selectors ------------------------------------------------------------------------------

TEST_F(SwitchingTest, DecimalSelectorChoosesByTheSelectByteAndHoldsWithoutIt)
{
    // An empty optional leaves the input unwired, so the constant applies. This differs from a
    // wired input delivering NaN, which is passed on.
    struct Row {
        const char *name;
        int select;
        std::optional<double> in1, in2;
        double output;
    } rows[] = {
        {"select unwired keeps 0", kUnwired, 5.0, 6.0, 0.0},
        {"select false: constant 1", 0, {}, {}, 1.5},
        {"select true: constant 2 for an unwired input", 1, 5.0, {}, 2.5},
        {"select byte 2 counts as input 2", 2, 5.0, 6.0, 6.0},
        {"input 1 wired", 0, 5.0, 6.0, 5.0},
        {"NaN passes through", 1, 5.0, kNaN, kNaN},
        {"infinity passes through", 0, -kInf, 6.0, -kInf},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Restarting gives each row a block that has held nothing yet; otherwise the row with
        // Select unwired could show the previous row's output instead of 0.
        h.Stop();
        h.Start();
        LoadOne(302, R"("Input1": 1.5, "Input2": "2.5")");
        if (row.select != kUnwired)
            h.FeedBool(1, "Select") = (uint8_t)row.select;
        if (row.in1)
            h.FeedDec(1, "Input1") = *row.in1;
        if (row.in2)
            h.FeedDec(1, "Input2") = *row.in2;
        h.Step(1.0, -1);
        // NaN is unequal to itself, so EXPECT_EQ would fail even when the block passes it through
        // correctly.
        if (std::isnan(row.output))
            EXPECT_TRUE(std::isnan(*h.Dec(1, "Output")));
        else
            EXPECT_EQ(row.output, *h.Dec(1, "Output"));
    }
    // An input that is unwired again keeps the last value it delivered.
    h.Stop();
    h.Start();
    LoadOne(302, R"("Input2": 2.5)");
    h.FeedBool(1, "Select") = 1;
    h.FeedDec(1, "Input2") = 7.0;
    h.Step(1.0, -1);
    // The constant for this input is 2.5. Getting 7.0 afterwards shows that a delivered value
    // replaces the constant for good, not just while the wire exists.
    h.Unwire(1, "DEC", "Input2");
    h.Step(2.0, -1);
    EXPECT_EQ(7.0, *h.Dec(1, "Output"));
}

// Here the byte 2 chooses input 1, whereas the decimal selector takes any byte but 0 as input 2.
// The two blocks must not be made to share one test of the byte.
TEST_F(SwitchingTest, StringSelectorTakesInputTwoOnlyForTheByteOne)
{
    struct Row {
        const char *name;
        int select;
        // A null pointer leaves the input unwired and brings in the constant; an empty text is a
        // wired input whose text is empty, and it wins over the constant.
        const char *in1, *in2;  // none: unwired
        const char *output;
    } rows[] = {
        {"select unwired", kUnwired, "a", "b", ""},
        {"select false, constant 1", 0, nullptr, "b", "one"},
        {"select true, constant 2", 1, "a", nullptr, "two"},
        {"select byte 2 counts as input 1", 2, "a", "b", "a"},
        {"select true, wired", 1, "a", "b", "b"},
        {"an empty producer text", 1, "a", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        h.Stop();
        h.Start();
        LoadOne(303, R"("Input1": "one", "Input2": "two")");
        if (row.select != kUnwired)
            h.FeedBool(1, "Select") = (uint8_t)row.select;
        if (row.in1) {
            ASSERT_EQ(0, wString_Set(&h.FeedText(1, "Input1"), row.in1));
        }
        if (row.in2) {
            ASSERT_EQ(0, wString_Set(&h.FeedText(1, "Input2"), row.in2));
        }
        h.Step(1.0, -1);
        EXPECT_EQ(row.output, h.Text(1, "Output"));
    }
    // Constants that are not texts give empty texts; the output follows a
    // change of the producer's text.
    h.Stop();
    h.Start();
    // A number is not turned into text: the first pass shows an empty output, not "4".
    LoadOne(303, R"("Input1": 4, "Input2": true)");
    uint8_t &select = h.FeedBool(1, "Select");
    h.Step(1.0, -1);
    EXPECT_EQ("", h.Text(1, "Output"));
    wString &in2 = h.FeedText(1, "Input2");
    select = 1;
    ASSERT_EQ(0, wString_Set(&in2, "first"));
    h.Step(2.0, -1);
    // The producer's text grows between two passes without being wired again, so the block has to
    // fetch it on each pass and make room for a longer result.
    ASSERT_EQ(0, wString_Set(&in2, "second, longer than the first"));
    h.Step(3.0, -1);
    EXPECT_EQ("second, longer than the first", h.Text(1, "Output"));
}

// ---- Inverter -------------------------------------------------------------------------------

TEST_F(SwitchingTest, InverterInvertsAWiredInputAndHoldsWhileUnwired)
{
    LoadOne(304);
    h.Step(1.0, -1);
    EXPECT_EQ(0, *h.Bool(1, "Output")) << "unwired from the start: false";
    uint8_t &in = h.FeedBool(1, "Input");
    // The byte 1 alone counts as true: 2 gives the output 1, just as 0 does.
    for (auto [input, output] : {std::pair<uint8_t, uint8_t>{1, 0}, {0, 1}, {2, 1}, {1, 0}, {0, 1}}) {
        SCOPED_TRACE(int(input));
        in = input;
        h.Step(2.0, -1);
        EXPECT_EQ(output, *h.Bool(1, "Output"));
    }
    // The last pair left the output at 1, while a block that was never wired shows 0. The check
    // can therefore tell holding the value from resetting it.
    h.Unwire(1, "BOOL", "Input");
    h.Step(3.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Output")) << "holds its last value";
}

// ---- OnOff ----------------------------------------------------------------------------------

TEST_F(SwitchingTest, OnOffSetsClearsAndTogglesOnEachRisingTrigger)
{
    // On is looked at first, then Off, then Trigger. In the row {0, 1, 1, 0} the press is consumed
    // although Off decides the output, so releasing Off with the trigger still held toggles
    // nothing.
    struct Row {
        uint8_t on, off, trigger;
        uint8_t output;
    } rows[] = {
        {0, 0, 0, 0}, {0, 0, 1, 1},  // rising: toggles
        {0, 0, 1, 1},                // held: no more
        {0, 0, 0, 1}, {0, 0, 1, 0},  // rising again
        {1, 1, 0, 1},                // On wins over Off
        {0, 1, 1, 0},                // Off wins over Trigger, which stays latched
        {0, 0, 1, 0},                // still the same press
        {0, 0, 2, 0},                // a byte other than 1 releases
        {0, 0, 1, 1},
    };
    LoadOne(308);
    uint8_t &on = h.FeedBool(1, "On");
    uint8_t &off = h.FeedBool(1, "Off");
    uint8_t &trigger = h.FeedBool(1, "Trigger");
    double now = 1.0;
    int i = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(i++);
        on = row.on;
        off = row.off;
        trigger = row.trigger;
        h.Step(now += 1.0, -1);
        EXPECT_EQ(row.output, *h.Bool(1, "Output"));
    }
}

TEST_F(SwitchingTest, OnOffStoresItsOutputAndRestoresItAfterAReload)
{
    LoadOne(308);
    uint8_t &trigger = h.FeedBool(1, "Trigger");
    // A pass with the trigger false comes first, so the 1 that follows is a rising edge seen by a
    // running block.
    h.Step(1.0, -1);
    trigger = 1;
    h.Step(2.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Output"));
    h.Step(3.0, -1);  // written on the pass after the change
    // The search text includes the space after the colon, so it depends on how the file is
    // formatted and not just on its content.
    EXPECT_NE(std::string::npos, H::StorageText(H::Uuid(1)).find("\"output\": true"));
    Reload();
    EXPECT_EQ(1, *h.Bool(1, "Output"));

    // While "Off" stays true the value is stored on every pass, but written
    // at most once per storage interval.
    uint8_t &off = h.FeedBool(1, "Off");
    // Off is wired after the reload because the block is a new one. The restored output 1 is
    // cleared on the pass at 100, and the pass at 101 writes it.
    off = 1;
    h.Step(100.0, -1);
    h.Step(101.0, -1);
    EXPECT_NE(std::string::npos, H::StorageText(H::Uuid(1)).find("\"output\": false"));
    // The marker shows whether the block writes: any write would replace it. It survives the pass
    // at 150, 49 s after the write at 101, and is gone at 161, when 60 s have passed.
    H::WriteStorage(H::Uuid(1), R"({"output": "marker"})");
    h.Step(102.0, -1);
    h.Step(150.0, -1);
    EXPECT_EQ(R"({"output": "marker"})", H::StorageText(H::Uuid(1)));
    h.Step(161.0, -1);
    EXPECT_NE(std::string::npos, H::StorageText(H::Uuid(1)).find("\"output\": false"));
}

// ---- 16Bitstate -----------------------------------------------------------------------------

TEST_F(SwitchingTest, SixteenBitStateShowsBitOneFirst)
{
    LoadOne(309);
    // The text is complete before the first pass, so a reader never finds it empty.
    EXPECT_EQ("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", h.Text(1, "Output"));
    uint8_t &bit1 = h.FeedBool(1, "Bit1");
    uint8_t &bit16 = h.FeedBool(1, "Bit16");
    uint8_t &bit5 = h.FeedBool(1, "Bit5");
    struct Row {
        uint8_t b1, b5, b16;
        const char *text;
    } rows[] = {
        {1, 0, 1, "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1"},
        {0, 1, 0, "0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0"},
        {0, 2, 0, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},  // only the byte 1 is a set bit
        {1, 1, 1, "1,0,0,0,1,0,0,0,0,0,0,0,0,0,0,1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        bit1 = row.b1;
        bit5 = row.b5;
        bit16 = row.b16;
        h.Step(1.0, -1);
        EXPECT_EQ(row.text, h.Text(1, "Output"));
    }
    void **slot = nullptr;
    struct Name {
        const char *name;
        // The expected return value of the lookup. The digits are read as a number from 1 to 16,
        // so "Bit01" is another spelling of "Bit1", while 0, 17, a missing number and a lower-case
        // "bit" are refused.
        int served;
    } names[] = {{"Bit16", 1}, {"Bit01", 1}, {"Bit0", 0}, {"Bit17", 0}, {"bit1", 0}, {"Bit", 0}, {"Bitx", 0}};
    for (const Name &n : names)
        EXPECT_EQ(n.served, LogicBlock_GetInput(h.Block(1), "BOOL", n.name, &slot)) << n.name;
    // The name alone is not enough: the same input asked for as a decimal is not found.
    EXPECT_EQ(0, LogicBlock_GetInput(h.Block(1), "DEC", "Bit1", &slot));
}

// ---- Hand0Auto ------------------------------------------------------------------------------

TEST_F(SwitchingTest, HandOffAutoDecidesByOverridesThenSelectionsThenWhatIsUnwired)
{
    // Inputs in the order HandInput, OffInput, AutoInput, HandOverride,
    // OffOverride, AutoOverride; -1 leaves one unwired.
    struct Row {
        const char *name;
        // Value numbers the modes: hand 0, off 1, auto 2. If no wired input selects one, the
        // unwired modes are all shown on and Value takes the highest of them: with just AutoInput
        // wired and false, hand and off are on and Value is 1.
        int in[6];
        // Counts after the three override inputs: in the "auto override" row 0.0 would mean hand,
        // but AutoOverride has already decided. The number is truncated toward zero and used from
        // 0 upward, so -0.5 still selects hand and -1 does not. Anything from 2 up means auto, and
        // Value shows the truncated number itself: 5 for 5.7, and 3e9 although that exceeds a
        // 32-bit integer.
        std::optional<double> overrideValue;
        uint8_t hand, off, autoMode, overriden;
        double value;
    } rows[] = {
        {"nothing wired: all on, value 2", {-1, -1, -1, -1, -1, -1}, {}, 1, 1, 1, 0, 2},
        {"all selections false: auto", {0, 0, 0, -1, -1, -1}, {}, 0, 0, 1, 0, 2},
        {"only hand wired and false", {0, -1, -1, -1, -1, -1}, {}, 0, 1, 1, 0, 2},
        {"only auto wired and false", {-1, -1, 0, -1, -1, -1}, {}, 1, 1, 0, 0, 1},
        {"hand selected", {1, 1, 1, -1, -1, -1}, {}, 1, 0, 0, 0, 0},
        {"off selected", {0, 1, 1, -1, -1, -1}, {}, 0, 1, 0, 0, 1},
        {"byte 2 selects nothing", {2, 2, 2, -1, -1, -1}, {}, 0, 0, 1, 0, 2},
        {"hand override first", {0, 1, 0, 1, 1, 1}, {}, 1, 0, 0, 1, 0},
        {"off override", {1, 0, 0, 0, 1, 1}, {}, 0, 1, 0, 1, 1},
        {"auto override", {1, 0, 0, 0, 0, 1}, 0.0, 0, 0, 1, 1, 2},
        {"override value 5.7", {1, 0, 0, 0, 0, 0}, 5.7, 0, 0, 1, 1, 5},
        {"override value 1", {1, 0, 0, -1, -1, -1}, 1.0, 0, 1, 0, 1, 1},
        {"override value -0.5 truncates to 0", {0, 1, 0, -1, -1, -1}, -0.5, 1, 0, 0, 1, 0},
        {"override value -1 is ignored", {0, 1, 0, -1, -1, -1}, -1.0, 0, 1, 0, 0, 1},
        {"override value NaN is ignored", {0, 1, 0, -1, -1, -1}, kNaN, 0, 1, 0, 0, 1},
        {"override value infinity is ignored", {0, 1, 0, -1, -1, -1}, kInf, 0, 1, 0, 0, 1},
        {"override value -infinity is ignored", {0, 1, 0, -1, -1, -1}, -kInf, 0, 1, 0, 0, 1},
        {"override value 3e9", {0, 0, 0, -1, -1, -1}, 3e9, 0, 0, 1, 1, 3e9},
    };
    // The order must match that of the in array, because the loop below pairs the two by index.
    const char *names[] = {"HandInput", "OffInput", "AutoInput", "HandOverride", "OffOverride", "AutoOverride"};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        h.Stop();
        h.Start();
        LoadOne(311);
        for (int i = 0; i < 6; i++)
            if (row.in[i] != kUnwired)
                h.FeedBool(1, names[i]) = (uint8_t)row.in[i];
        if (row.overrideValue)
            h.FeedDec(1, "OverrideValue") = *row.overrideValue;
        h.Step(1.0, -1);
        EXPECT_EQ(row.hand, *h.Bool(1, "Hand"));
        EXPECT_EQ(row.off, *h.Bool(1, "Off"));
        EXPECT_EQ(row.autoMode, *h.Bool(1, "Auto"));
        EXPECT_EQ(row.overriden, *h.Bool(1, "Overriden"));
        EXPECT_EQ(row.value, *h.Dec(1, "Value"));
        // Truncating -0.5 gives -0.0, which compares equal to 0, so the check above would accept
        // it. The sign bit has to be tested on its own.
        EXPECT_FALSE(std::signbit(*h.Dec(1, "Value")));
    }
}

}  // namespace
