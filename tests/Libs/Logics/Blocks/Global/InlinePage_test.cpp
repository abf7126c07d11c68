// Inline pages: loading on enable, disposing on disable with the application
// around rewired in the same pass, the page's terminals, and pages that
// cannot be loaded.

#include "Libs/Logics/Blocks/Global/InlinePage.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Logics/Blocks/Global/ApplicationIO.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "tests/support/LogicHarness.h"

namespace {

using H = LogicHarness;

class InlinePageTest : public LogicTest {
protected:
    Logics_InlinePage *Page(unsigned id = 1) { return h.Instance<Logics_InlinePage>(id); }
};

// The page: DecimalInput "Temp" (#10) into DecimalOutput "Twice" (#11), and
// a BooleanOutput "Alarm" (#12) from a BooleanInput "Trip" (#13).
const char kPage[] = R"({"version": 3, "block": [
    {"id": 10, "type": 4, "uuid": "00000000-0000-4000-8000-000000000010", "constant": {"Name": "Temp"}},
    {"id": 11, "type": 5, "uuid": "00000000-0000-4000-8000-000000000011", "constant": {"Name": "Twice"},
     "input": [{"type": "DEC", "name": "Input", "output": "Output", "block": 10}]},
    {"id": 13, "type": 2, "uuid": "00000000-0000-4000-8000-000000000013", "constant": {"Name": "Trip"}},
    {"id": 12, "type": 3, "uuid": "00000000-0000-4000-8000-000000000012", "constant": {"Name": "Alarm"},
     "input": [{"type": "BOOL", "name": "Input", "output": "Output", "block": 13}]}]})";

// Around it: #3 the temperature, #1 the page with its enable fed, #2 reading
// the page's "Twice" after it.
std::string House()
{
    return H::Document(
        H::BlockObject(3, 5) + "," +
            H::BlockObject(1, 0, std::string(R"("constant": {"Name": "Floor"}, "pageData": )") + kPage + R"(, "input": [)" +
                                     H::Wire("DEC", "Temp", 3, "Value") + "]") +
            "," + H::BlockObject(2, 5, "\"input\": [" + H::Wire("DEC", "Input", 1, "Twice") + "]"),
        "House");
}

TEST_F(InlinePageTest, TheFirstWiringFailsForTerminalsUntilThePageIsLoaded)
{
    ASSERT_EQ(0, h.Load(House()));
    EXPECT_EQ(nullptr, Page()->page);
    EXPECT_EQ(1, H::Logged("input \"Temp\" of block #1 (GetInput returned False)"));
    EXPECT_EQ(1, H::Logged("output \"Twice\" from block #1 to input \"Input\" of block #2 (GetOutput returned False)"));
    EXPECT_EQ(1, *h.Bool(1, "PageEnabled")) << "\"Enabled\" defaults to true";
    EXPECT_EQ(0, *h.Bool(1, "PageError"));
}

TEST_F(InlinePageTest, EnablingLoadsThePageAndDisablingDisposesItWithTheWiringInTheSamePass)
{
    ASSERT_EQ(0, h.Load(House()));
    uint8_t &enable = h.FeedBool(1, "PageEnable");
    double &temp = h.FeedDec(3, "Input");
    temp = 4;
    enable = 1;

    // Pass 1: loaded, the application rewired, and #2 reads the page's
    // output in the same pass.
    h.Step(0.0, 1);
    ASSERT_NE(nullptr, Page()->page);
    EXPECT_EQ(0, *h.Bool(1, "PageError"));
    EXPECT_EQ(4, *h.Dec(2, "Value"));
    void *served = nullptr;
    EXPECT_EQ(1, LogicBlock_GetOutput(h.Block(1), "DEC", "Twice", &served));
    EXPECT_EQ(1, LogicBlock_GetOutput(h.Block(1), "BOOL", "Alarm", &served));
    EXPECT_EQ(0, LogicBlock_GetOutput(h.Block(1), "DEC", "Temp", &served)) << "an input terminal is no output";
    EXPECT_EQ(0, LogicBlock_GetOutput(h.Block(1), "BOOL", "Twice", &served)) << "of another kind";

    // Pass 2: disabled. The page goes and #2, which read it, is unwired
    // before it runs: it keeps its last value and reads no freed memory.
    H::ClearLog();
    enable = 0;
    h.Step(0.5, -1);
    EXPECT_EQ(nullptr, Page()->page);
    EXPECT_EQ(0, *h.Bool(1, "PageEnabled"));
    EXPECT_EQ(nullptr, h.Instance<Logics_DecimalOutput>(2)->input);
    EXPECT_EQ(1, H::Logged("output \"Twice\" from block #1 to input \"Input\" of block #2 (GetOutput returned False)"));
    EXPECT_EQ(0, LogicBlock_GetOutput(h.Block(1), "DEC", "Twice", &served)) << "the terminals are withdrawn";
    temp = 9;
    for (int i = 0; i < 3; i++)
        h.Step(1.0 + i, 2 + i);
    EXPECT_EQ(4, *h.Dec(2, "Value"));

    // Enabled again: the wiring comes back, and the page's blocks get their
    // storage files again (nobody holds them any more).
    H::ClearLog();
    enable = 1;
    h.Step(5.0, 6);
    ASSERT_NE(nullptr, Page()->page);
    EXPECT_EQ(9, *h.Dec(2, "Value"));
    EXPECT_EQ(0, H::Logged("of another block"));
    EXPECT_EQ(1, Logic_GetBlock(Page()->page, 10)->keepsFile);
}

TEST_F(InlinePageTest, ThePageRunsWithThePassOfTheApplicationAroundIt)
{
    ASSERT_EQ(0, h.Load(House()));
    h.Step(0.0, 1);
    Logic *page = Page()->page;
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(h.app(), page->parent);
    EXPECT_EQ(h.engine(), page->engine);
    // A page terminal's storage write shows the now the page was given.
    LogicBlock *inner = Logic_GetBlock(page, 11);
    ASSERT_EQ(0, LogicBlock_SetStorageValue(inner, "x", json_true(), 0));
    h.Step(7.5, 8);
    EXPECT_DOUBLE_EQ(67.5, inner->nextSave);
    // The page's input terminal follows the producer around it.
    auto *trip = static_cast<Logics_BooleanInput *>(Logic_GetBlockByTypeAndName(page, 2, "Trip"));
    ASSERT_NE(nullptr, trip);
    void **slot = nullptr;
    ASSERT_EQ(1, LogicBlock_GetInput(h.Block(1), "BOOL", "Trip", &slot));
    EXPECT_EQ(&trip->input, slot);
    ASSERT_EQ(1, LogicBlock_GetInput(h.Block(1), "BOOL", "PageEnable", &slot));
    EXPECT_EQ(&Page()->pageEnable, slot);
    uint8_t source = 1;
    trip->input = &source;
    h.Step(8.0, -1);
    EXPECT_EQ(1, *h.Bool(1, "Alarm"));
}

TEST_F(InlinePageTest, APageThatCannotBeLoadedSetsPageErrorAndIsTriedOnEveryEnabledPass)
{
    struct Row {
        const char *name;
        std::string members;
        int logsPerPass;
    } rows[] = {
        {"version 2", R"("pageData": {"version": 2, "block": []})", 1},
        {"no blocks", R"("pageData": {"version": 3})", 1},
        {"no pageData", "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 0, row.members))));
        H::ClearLog();
        for (int i = 0; i < 3; i++)
            h.Step(i, i + 1);
        EXPECT_EQ(nullptr, Page()->page);
        EXPECT_EQ(1, *h.Bool(1, "PageError"));
        EXPECT_EQ(3 * row.logsPerPass, H::Logged("Logics|Failed to read Logics application!"));
    }
}

TEST_F(InlinePageTest, APageDisabledByItsConstantNeverLoads)
{
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(
        1, 0, std::string(R"("constant": {"Enabled": false}, "pageData": )") + kPage))));
    for (int i = 0; i < 3; i++)
        h.Step(i, i + 1);
    EXPECT_EQ(nullptr, Page()->page);
    EXPECT_EQ(0, *h.Bool(1, "PageEnabled"));
    EXPECT_EQ(0, *h.Bool(1, "PageError"));
    // Any other value counts as true.
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(
        1, 0, std::string(R"("constant": {"Enabled": 0}, "pageData": )") + kPage))));
    h.Step(0.0, 1);
    EXPECT_NE(nullptr, Page()->page);
}

// A page inside a page goes with the outer page; the sanitizers see every
// value read after the pages are gone.
TEST_F(InlinePageTest, APageInsideAPageIsDisposedWithIt)
{
    const std::string inner = std::string(R"({"version": 3, "block": [
        {"id": 20, "type": 0, "uuid": "00000000-0000-4000-8000-000000000020", "constant": {"Name": "Room"},
         "pageData": )") + kPage + R"(},
        {"id": 21, "type": 5, "uuid": "00000000-0000-4000-8000-000000000021", "constant": {"Name": "Out"},
         "input": [{"type": "DEC", "name": "Input", "output": "Twice", "block": 20}]}]})";
    ASSERT_EQ(0, h.Load(H::Document(
        H::BlockObject(1, 0, R"("constant": {"Name": "Floor"}, "pageData": )" + inner) + "," +
        H::BlockObject(2, 5, "\"input\": [" + H::Wire("DEC", "Input", 1, "Out") + "]"), "House")));
    uint8_t &enable = h.FeedBool(1, "PageEnable");
    enable = 1;
    h.Step(0.0, 1);
    Logic *floor = Page()->page;
    ASSERT_NE(nullptr, floor);
    h.Step(0.5, -1);
    Logic *room = static_cast<Logics_InlinePage *>(Logic_GetBlock(floor, 20)->instance)->page;
    ASSERT_NE(nullptr, room);
    EXPECT_STREQ("House/Floor/Room", Logic_GetFullName(room));
    enable = 0;
    h.Step(1.0, 2);
    EXPECT_EQ(nullptr, Page()->page);
    EXPECT_EQ(nullptr, h.Instance<Logics_DecimalOutput>(2)->input);
    h.Step(2.0, 3);
}

}  // namespace
