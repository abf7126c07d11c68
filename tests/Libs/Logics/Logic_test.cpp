// Logic applications: refused documents, blocks left out, wiring and its
// messages, the one-second tick, the run order and the look-ups.

#include "Libs/Logics/Logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Logics/Blocks/Global/ApplicationIO.h"
#include "Libs/Logics/Blocks/Global/InlinePage.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/StateMachineWorker.h"
#include "tests/support/LogicHarness.h"

namespace {

using H = LogicHarness;

// Block types used as plain producers and consumers: a DecimalOutput copies
// its "Input" into its value and serves it as "Value".
constexpr unsigned kDecIn = 4;
constexpr unsigned kDecOut = 5;
constexpr unsigned kBoolOut = 3;

class LogicAppTest : public LogicTest {
protected:
    // The wiring is one or more elements joined by commas, without the brackets, which are added
    // here. An empty text gives a block that has no "input" member at all.
    static std::string DecOut(unsigned id, const std::string &wiring = "")
    {
        return H::BlockObject(id, kDecOut, wiring.empty() ? "" : "\"input\": [" + wiring + "]");
    }
    // The pointer from the harness is dereferenced unchecked, so the block must exist and have its
    // "Value".
    double Value(unsigned id, Logic *app = nullptr) { return *h.Dec(id, "Value", app); }
};

// A refused load returns -3 whatever the cause; the code in the table shows up in the log. Version
// 2, for example, returns -3 and logs -2. Blocks are demanded of an enabled application only, and
// a document without "enabled" counts as enabled, which is why the fourth row fails and the sixth
// loads.
TEST_F(LogicAppTest, ARefusedDocumentIsLoggedWithItsCodeAndLeavesNothing)
{
    struct Row {
        const char *name;
        std::string document;
        int code;  // 0: loads
    } rows[] = {
        {"not an object", "[1]", -1},
        {"version 2", R"({"version": 2, "block": []})", -2},
        {"no version", R"({"block": []})", -2},
        {"enabled without blocks", R"({"version": 3})", -4},
        {"blocks not an array", R"({"version": 3, "block": {}})", -4},
        {"disabled without blocks", R"({"version": 3, "enabled": false})", 0},
        {"version as numeric text", R"({"version": "3", "block": []})", 0},
        {"version as real", R"({"version": 3.7, "block": []})", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        H::ClearLog();
        // Taken anew for each row, so the check below holds however many applications the rows
        // before have left in the engine.
        const int32_t before = h.engine()->applications.count;
        const int r = h.Load(row.document);
        if (row.code == 0) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(0, h.app()->blocks.count);
            EXPECT_EQ(0, H::Logged("Failed to read"));
        } else {
            EXPECT_EQ(-3, r);
            EXPECT_EQ(before, h.engine()->applications.count);
            EXPECT_EQ(1, H::Logged("Logics|Failed to read Logics application! Errorcode: " + std::to_string(row.code)));
        }
    }
}

TEST_F(LogicAppTest, TheHeaderGivesUuidNameAndTask)
{
    ASSERT_EQ(0, h.Load(R"({"version": 3, "id": "A0000000-0000-4000-8000-000000000001", "name": "House", "block": []})"));
    // The uuid is kept in lower case although the document writes it with a capital A, and the
    // task name below is built from this form.
    EXPECT_STREQ("a0000000-0000-4000-8000-000000000001", h.app()->uuid.text);
    EXPECT_STREQ("House", h.app()->name.text);
    // The document has no "enabled", so this is the default.
    EXPECT_EQ(1, h.app()->enabled);
    ASSERT_NE(nullptr, h.app()->task);
    EXPECT_STREQ("Logic/a0000000-0000-4000-8000-000000000001", h.app()->task->name.text);
    EXPECT_EQ(Logic_TICK_PERIOD, h.app()->tickPeriod);
    EXPECT_EQ(Logic_STORAGE_INTERVAL, h.app()->storageInterval);

    // Without a device an "id" that is no uuid gets a random one.
    ASSERT_EQ(0, h.Load(R"({"version": 3, "id": "kitchen", "enabled": false})"));
    EXPECT_FALSE(uuid_IsEmpty(h.app()->uuid.data));
    // The name used when the document gives none.
    EXPECT_STREQ("NoName!", h.app()->name.text);
    EXPECT_EQ(0, h.app()->enabled);
}

TEST_F(LogicAppTest, BlocksThatCannotBeBuiltAreLeftOutAndTheOthersRun)
{
    // Five blocks go in and three come out: #1 and #2 cannot be built, while #3 stays although its
    // producer #1 is gone.
    const std::string doc = H::Document(
        R"({"id": 1, "type": 5},)"                                          // no uuid
        + H::BlockObject(2, 605) + ","                                      // unknown type
        + DecOut(3, H::Wire("DEC", "Input", 1, "Value")) + ","             // its producer is gone
        + DecOut(4, H::Wire("DEC", "Input", 5, "Value")) + "," + DecOut(5));
    ASSERT_EQ(0, h.Load(doc));
    EXPECT_EQ(3, h.app()->blocks.count);
    EXPECT_EQ(nullptr, Logic_GetBlock(h.app(), 1));
    EXPECT_EQ(nullptr, Logic_GetBlock(h.app(), 2));
    EXPECT_EQ(0, H::Logged("Failed to connect")) << "wiring to a block left out is skipped silently";
    // A wire to a missing producer leaves the input null, and the block itself still runs.
    EXPECT_EQ(nullptr, h.Instance<Logics_DecimalOutput>(3)->input);
    h.FeedDec(5, "Input") = 7.5;
    h.Step(0.0, 1);
    // #4 stands before #5 and so runs first. In the first pass it still reads the old value of #5;
    // the second pass brings it the 7.5.
    h.Step(0.1, -1);
    EXPECT_EQ(7.5, Value(4));
}

TEST_F(LogicAppTest, WiringUsesTheFirstBlockOfANumber)
{
    // Two blocks share the number 2 and differ in their uuid, by which the test tells them apart.
    ASSERT_EQ(0, h.Load(H::Document(DecOut(1, H::Wire("DEC", "Input", 2, "Value")) + "," +
                                    R"({"id": 2, "type": 5, "uuid": ")" + H::Uuid(2) + R"("},)" +
                                    R"({"id": 2, "type": 5, "uuid": ")" + H::Uuid(3) + R"("})")));
    LogicBlock *first = Logic_GetBlock(h.app(), 2);
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ(H::Uuid(2).c_str(), first->uuid.text);
    // Different values in the two blocks show which of them #1 is wired to. #1 runs before both,
    // so it reads the values just as they are set here.
    static_cast<Logics_DecimalOutput *>(first->instance)->value.number = 11;
    // The second block has to be fetched by uuid, because a look-up by the number 2 ends at the
    // first one.
    static_cast<Logics_DecimalOutput *>(Logic_GetBlockByUUID(h.app(), H::Uuid(3).c_str())->instance)->value.number = 22;
    h.FeedDec(1, "Input");  // a fed input is rewired by the document again below
    // Connecting again overwrites the fed pointer with the output of the first #2. Without this
    // call #1 would copy the fed value instead of 11.
    Logic_ConnectBlocks(h.app());
    h.Step(0.0, 1);
    EXPECT_EQ(11, Value(1));
}

// An element that is incomplete, has a member of the wrong kind or names an unknown block is
// passed over without a message. Once both blocks are known, an input or output that cannot be
// found by type and name is logged, and the message tells which side failed.
TEST_F(LogicAppTest, WiringElementsThatCannotBeResolvedAreSkippedOrLogged)
{
    struct Row {
        const char *name;
        std::string element;
        std::string logged;  // "" nothing
        bool wired;
    } rows[] = {
        {"resolves", H::Wire("DEC", "Input", 2, "Value"), "", true},
        {"no type", R"({"name": "Input", "output": "Value", "block": 2})", "", false},
        {"no output", R"({"type": "DEC", "name": "Input", "block": 2})", "", false},
        {"block as text", R"({"type": "DEC", "name": "Input", "output": "Value", "block": "2"})", "", false},
        {"no such block", H::Wire("DEC", "Input", 9, "Value"), "", false},
        {"no such input",
         H::Wire("DEC", "Setpoint", 2, "Value"),
         "Logics|Failed to connect output \"Value\" from block #2 to input \"Setpoint\" of block #1 (GetInput returned False)",
         false},
        {"type differs",
         H::Wire("BOOL", "Input", 2, "Value"),
         "Logics|Failed to connect output \"Value\" from block #2 to input \"Input\" of block #1 (GetInput returned False)",
         false},
        {"no such output",
         H::Wire("DEC", "Input", 2, "Result"),
         "Logics|Failed to connect output \"Result\" from block #2 to input \"Input\" of block #1 (GetOutput returned False)",
         false},
        // The last element naming an input decides: a failing one unwires it.
        {"a later failing element unwires",
         H::Wire("DEC", "Input", 2, "Value") + "," + H::Wire("DEC", "Input", 2, "Result"),
         "(GetOutput returned False)", false},
        {"a later good element wires",
         H::Wire("DEC", "Input", 2, "Result") + "," + H::Wire("DEC", "Input", 2, "Value"),
         "(GetOutput returned False)", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        H::ClearLog();
        ASSERT_EQ(0, h.Load(H::Document(DecOut(1, row.element) + "," + DecOut(2))));
        // An empty text in the row means that no connection failure at all may be logged, not just
        // that nothing is compared.
        if (row.logged.empty())
            EXPECT_EQ(0, H::Logged("Failed to connect"));
        else
            EXPECT_EQ(1, H::Logged(row.logged));
        void *input = h.Instance<Logics_DecimalOutput>(1)->input;
        // A wired input is a pointer to the producer's output itself, so the addresses are
        // compared, not the values. An input that is not wired is null.
        EXPECT_EQ(row.wired ? h.Output(2, "DEC", "Value") : nullptr, input);
    }
}

// The next due time counts from the pass that ticked, not from the previous due time. The pass at
// 1.1 ticks and sets 2.1, so 1.5 is too early and 2.2 ticks and sets 3.2. A late pass therefore
// shifts all later ticks, and missed time is not made up.
TEST_F(LogicAppTest, TheTickFallsOnTheFirstPassAtOrAfterItsDueTime)
{
    ASSERT_EQ(0, h.Load(H::Document(DecOut(1))));
    std::vector<int32_t> ticks;
    // Pass returns the tick number, or -1 when the pass has no tick.
    for (double now : {0.0, 0.4, 1.1, 1.5, 2.2})
        ticks.push_back(h.Pass(now));
    EXPECT_EQ((std::vector<int32_t>{1, -1, 2, -1, 3}), ticks);
    EXPECT_EQ(3, h.app()->tickNumber);
    EXPECT_DOUBLE_EQ(3.2, h.app()->nextTick);
}

// The task hands the blocks its monotonic milliseconds as seconds; a storage
// write shows the now a block was given (the next save is now + 60 s).
TEST_F(LogicAppTest, TheTaskRunsThePassInSecondsOfTheMonotonicClock)
{
    ASSERT_EQ(0, h.Load(H::Document(DecOut(1))));
    LogicBlock *b = h.Block(1);
    // The write makes the block due for saving, so the next pass sets nextSave from the time it
    // was given. json_true() is a jansson singleton without a reference count, so there is nothing
    // to release.
    ASSERT_EQ(0, LogicBlock_SetStorageValue(b, "k", json_true(), 0));
    // 5000250 ms is 5000.25 s, and the save falls due 60 s later at 5060.25. The first pass ticks,
    // whatever the clock shows.
    Logic_TaskWork(h.app()->task, 5000250);
    EXPECT_DOUBLE_EQ(5060.25, b->nextSave);
    EXPECT_EQ(1, h.app()->tickNumber);
    // 650 ms after the tick is too early for the next one.
    Logic_TaskWork(h.app()->task, 5000900);
    EXPECT_EQ(1, h.app()->tickNumber);
    // Exactly 1000 ms after the tick, so the due time itself already counts. Quarter seconds are
    // exact in a double, which keeps this comparison free of rounding.
    Logic_TaskWork(h.app()->task, 5001250);
    EXPECT_EQ(2, h.app()->tickNumber);
}

TEST_F(LogicAppTest, AProducerLaterInTheDocumentIsSeenOnePassLate)
{
    // #1 reads #2, which stands after it.
    ASSERT_EQ(0, h.Load(H::Document(DecOut(1, H::Wire("DEC", "Input", 2, "Value")) + "," + DecOut(2))));
    // Kept because h.app() gives the application loaded last, and a second one is loaded below.
    Logic *first = h.app();
    // The reference is the storage the input reads from, so assigning to it later feeds the block
    // without another call.
    double &later = h.FeedDec(2, "Input");
    // #3 reads #4, which stands before it.
    ASSERT_EQ(0, h.Load(H::Document(DecOut(4) + "," + DecOut(3, H::Wire("DEC", "Input", 4, "Value")))));
    Logic *second = h.app();
    double &earlier = h.FeedDec(4, "Input");

    later = earlier = 5;
    h.Pass(0.0, second);
    h.Pass(0.0, first);
    // #1 ran before #2 had copied the 5, so it took over the initial 0.
    EXPECT_EQ(0, Value(1, first)) << "one pass late";
    EXPECT_EQ(5, Value(3, second)) << "in the same pass";
    // At 0.5 s no tick is due, yet the value moves on: blocks copy their inputs in every pass, not
    // just on ticks.
    h.Pass(0.5, first);
    EXPECT_EQ(5, Value(1, first));
}

// The full name is the application's name, a slash and the page's name. The page's own "name" goes
// before the "Name" of the block that holds it, and "NoName!" stands in when both are missing.
TEST_F(LogicAppTest, APageIsNamedAfterTheApplicationAroundIt)
{
    struct Row {
        const char *name;
        std::string pageBlock;
        const char *fullName;
    } rows[] = {
        {"by the block's Name",
         H::BlockObject(1, 0, R"("constant": {"Name": "Floor"}, "pageData": {"version": 3, "block": []})"),
         "House/Floor"},
        {"by the page's own name",
         H::BlockObject(1, 0, R"("constant": {"Name": "Floor"}, "pageData": {"version": 3, "name": "Attic", "block": []})"),
         "House/Attic"},
        {"nameless",
         H::BlockObject(1, 0, R"("pageData": {"version": 3, "block": []})"),
         "House/NoName!"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(0, h.Load(H::Document(row.pageBlock, "House")));
        h.Step(0.0, 1);
        Logic *page = h.Instance<Logics_InlinePage>(1)->page;
        ASSERT_NE(nullptr, page);
        // This first call builds the full name, so it has to come before the renaming below.
        EXPECT_STREQ(row.fullName, Logic_GetFullName(page));
        // An application always gets a uuid and a task of its own when it is enabled; a page has
        // neither.
        EXPECT_TRUE(uuid_IsEmpty(page->uuid.data));
        EXPECT_EQ(nullptr, page->task);
        // Kept once built.
        (void)wString_Set(&h.app()->name, "Villa");
        EXPECT_STREQ(row.fullName, Logic_GetFullName(page));
    }
}

// A persistent "Name" replaces the constant one: #1 is found as "Fan" and no longer as "Pump",
// which leaves #2 as the first "Pump" of its type. #3 loses to #2 by order, #4 differs by type,
// and the numeric name of #5 does not match the text "7".
TEST_F(LogicAppTest, LookUpsFindTheFirstMatch)
{
    const std::string doc = H::Document(
        H::BlockObject(1, kBoolOut, R"("constant": {"Name": "Pump"}, "persistent": {"Name": "Fan"})") + "," +
        H::BlockObject(2, kBoolOut, R"("constant": {"Name": "Pump"})") + "," +
        H::BlockObject(3, kBoolOut, R"("constant": {"Name": "Pump"})") + "," +
        H::BlockObject(4, kDecIn, R"("constant": {"Name": "Pump"})") + "," +
        H::BlockObject(5, kBoolOut, R"("constant": {"Name": 7})"));
    ASSERT_EQ(0, h.Load(doc));
    // The look-up by type and name returns the block's instance, while those by number and uuid
    // return the LogicBlock around it.
    EXPECT_EQ(h.Instance(1), Logic_GetBlockByTypeAndName(h.app(), kBoolOut, "Fan"));
    EXPECT_EQ(h.Instance(2), Logic_GetBlockByTypeAndName(h.app(), kBoolOut, "Pump"));
    EXPECT_EQ(h.Instance(4), Logic_GetBlockByTypeAndName(h.app(), kDecIn, "Pump"));
    EXPECT_EQ(nullptr, Logic_GetBlockByTypeAndName(h.app(), kBoolOut, "7"));
    EXPECT_EQ(h.Block(3), Logic_GetBlockByUUID(h.app(), H::Uuid(3).c_str()));
    EXPECT_EQ(nullptr, Logic_GetBlockByUUID(h.app(), H::Uuid(9).c_str()));
    EXPECT_EQ(nullptr, Logic_GetBlock(h.app(), 6));
}

}  // namespace
