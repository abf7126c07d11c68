// Event hooks: matching, merging of the answers, and unhooking while an
// event is being raised.

#include "Libs/EventHooks.h"

#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Context of a hook: the answer it gives and what it saw.
struct Listener {
    // Fed into the merge that EventHooks_NewEvent returns; Listen hands it back even after it has
    // unhooked its own record or disposed the list.
    int answer;
    int calls;
    int32_t lastEvent;
    void *lastData;
    void *lastOwner;
    // May point to the listener's own record or to another one in the same list.
    EventHook *unhook;  // unhooked from inside the callback, then cleared
    bool dispose;       // disposes the whole list from inside the callback
};

// One callback serves every test; what it does depends on the Listener in the hook's context. It
// records what it saw first, so the counters hold even when the list is then changed under it.
int Listen(EventHooks *hooks, int32_t event, EventHook *hook, void *data)
{
    Listener *l = (Listener *)hook->context;
    l->calls++;
    l->lastEvent = event;
    l->lastData = data;
    l->lastOwner = hooks->owner;
    if (l->unhook) {
        EXPECT_EQ(0, EventHooks_Unhook(hooks, l->unhook));
        // The record is still in memory here, since freeing waits for the end of the event, yet it
        // must already count as removed.
        EXPECT_EQ(-1, EventHooks_Unhook(hooks, l->unhook));  // already gone
        // Without this the next event would pass a pointer to a freed record.
        l->unhook = nullptr;
    }
    // The Listener belongs to the test and not to the list, so l stays usable for the return
    // below.
    if (l->dispose)
        EventHooks_Dispose(hooks);
    return l->answer;
}

class EventHooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the list is set up, so that TearDown also counts anything set-up allocates.
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, EventHooks_Initialize(&hooks, &owner));
    }
    void TearDown() override
    {
        EventHooks_Dispose(&hooks);
        EventHooks_Dispose(&hooks);  // safe twice
        // Allocation failures are global state; switching them off here keeps a test that stopped
        // early from spoiling the next one.
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(0, hooks.list.count);
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live) << "hook records left behind";
    }
    EventHooks hooks{};
    int owner = 0;
    int32_t liveBefore = 0;
};

TEST_F(EventHooksTest, AnswersMergeToMostNegativeElseLargestPositive)
{
    const struct {
        const char *name;
        std::vector<int> answers;
        int expected;
    } rows[] = {
        {"negatives win", {5, -2, 7, -9}, -9},
        {"largest positive", {0, 3, 2}, 3},
        {"no hooks", {}, 0},
        {"all zero", {0, 0}, 0},
        {"a negative after positives", {4, 9, -1}, -1},
        {"a positive after a negative", {-1, 9}, -1},
        {"most negative of several", {-1, -3, -2}, -3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Sized up front, because the hooks keep pointers to the elements and growing the vector
        // would move them.
        std::vector<Listener> listeners(r.answers.size());
        for (size_t i = 0; i < r.answers.size(); i++) {
            listeners[i] = Listener{r.answers[i], 0, 0, nullptr, nullptr, nullptr, false};
            ASSERT_NE(nullptr, EventHooks_Hook(&hooks, &listeners[i], Listen));
        }
        EXPECT_EQ(r.expected, EventHooks_NewEvent(&hooks, 12, nullptr));
        for (const Listener &l : listeners)
            EXPECT_EQ(1, l.calls);  // every hook is called whatever the others answer
        // The records point into this row's listeners, which die with the iteration, so the list
        // is emptied and set up afresh for the next row.
        EventHooks_Dispose(&hooks);
        EXPECT_EQ(0, EventHooks_Initialize(&hooks, &owner));
    }
}

TEST_F(EventHooksTest, HooksMatchTheirEventOrAll)
{
    Listener three{1, 0, 0, nullptr, nullptr, nullptr, false};
    Listener all{2, 0, 0, nullptr, nullptr, nullptr, false};
    EventHook *h3 = EventHooks_HookEvent(&hooks, 3, &three, Listen);
    EventHook *ha = EventHooks_Hook(&hooks, &all, Listen);
    ASSERT_TRUE(h3 && ha);
    EXPECT_EQ(3, h3->event);
    EXPECT_EQ(EventHooks_ALL_EVENTS, ha->event);
    EXPECT_EQ(2147483647, EventHooks_ALL_EVENTS);

    int data = 0;
    // Only the catch-all hook matches event 4, so its 2 is the result.
    EXPECT_EQ(2, EventHooks_NewEvent(&hooks, 4, &data));
    EXPECT_EQ(0, three.calls);
    EXPECT_EQ(1, all.calls);
    EXPECT_EQ(4, all.lastEvent);
    EXPECT_EQ(&data, all.lastData);
    EXPECT_EQ(&owner, all.lastOwner);

    // Both hooks match now and the larger of 1 and 2 wins; the result equals the previous one, so
    // the counters have to show that three was called.
    EXPECT_EQ(2, EventHooks_NewEvent(&hooks, 3, &data));
    EXPECT_EQ(1, three.calls);
    EXPECT_EQ(2, all.calls);

    EXPECT_EQ(0, EventHooks_Unhook(&hooks, ha));
    // The remaining hook waits for event 3, so nothing matches and the result is 0, as for an
    // empty list.
    EXPECT_EQ(0, EventHooks_NewEvent(&hooks, 4, &data));
    EXPECT_EQ(0, EventHooks_NewEvent(nullptr, 4, &data));
}

TEST_F(EventHooksTest, CallbacksMayUnhookOwnOrOtherRecordsDuringTheEvent)
{
    Listener first{1, 0, 0, nullptr, nullptr, nullptr, false};
    Listener second{2, 0, 0, nullptr, nullptr, nullptr, false};
    Listener third{3, 0, 0, nullptr, nullptr, nullptr, false};
    EventHook *h1 = EventHooks_Hook(&hooks, &first, Listen);
    EventHook *h2 = EventHooks_Hook(&hooks, &second, Listen);
    EventHooks_Hook(&hooks, &third, Listen);

    // Unhooking the following record: it is not called, and is freed once
    // the event has been raised.
    first.unhook = h2;
    EXPECT_EQ(3, EventHooks_NewEvent(&hooks, 1, nullptr));
    // The result cannot show this: the largest of 1, 2 and 3 is 3 with or without the second hook.
    EXPECT_EQ(0, second.calls);
    EXPECT_EQ(1, third.calls);
    EXPECT_EQ(2, hooks.list.count);

    // Unhooking its own record: the rest are still called.
    first.unhook = h1;
    // The first hook still answers 1 after removing itself, and the third's 3 wins.
    EXPECT_EQ(3, EventHooks_NewEvent(&hooks, 1, nullptr));
    EXPECT_EQ(2, first.calls);
    EXPECT_EQ(2, third.calls);
    EXPECT_EQ(1, hooks.list.count);

    EXPECT_EQ(3, EventHooks_NewEvent(&hooks, 1, nullptr));
    EXPECT_EQ(2, first.calls);
    EXPECT_EQ(3, third.calls);
}

TEST_F(EventHooksTest, DisposeFromInsideACallbackStopsTheRest)
{
    Listener disposer{-4, 0, 0, nullptr, nullptr, nullptr, true};
    Listener later{5, 0, 0, nullptr, nullptr, nullptr, false};
    EventHooks_Hook(&hooks, &disposer, Listen);
    EventHooks_Hook(&hooks, &later, Listen);
    EXPECT_EQ(-4, EventHooks_NewEvent(&hooks, 1, nullptr));
    // A later 5 would lose to -4 anyway, so only the counter proves that the hook was skipped.
    EXPECT_EQ(0, later.calls);
    EXPECT_EQ(0, hooks.list.count);
}

TEST_F(EventHooksTest, BadArgumentsAndOutOfMemory)
{
    Listener l{0, 0, 0, nullptr, nullptr, nullptr, false};
    EXPECT_EQ(-1, EventHooks_Initialize(nullptr, &owner));
    EXPECT_EQ(nullptr, EventHooks_Hook(nullptr, &l, Listen));
    EXPECT_EQ(nullptr, EventHooks_Hook(&hooks, &l, nullptr));
    // The record, then the list node.
    for (int failIn = 0; failIn < 2; failIn++) {
        SCOPED_TRACE(failIn);
        // 0 fails the first allocation, 1 lets the record through and fails the node; the record
        // must then be freed again. -1 turns failures off.
        g_WAllocator_Test.failIn = failIn;
        EXPECT_EQ(nullptr, EventHooks_HookEvent(&hooks, 1, &l, Listen));
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(0, hooks.list.count);
    }
    EXPECT_EQ(liveBefore, g_WAllocator_Test.live);

    // A record of another list is not freed through this one.
    EventHooks other{};
    ASSERT_EQ(0, EventHooks_Initialize(&other, nullptr));
    EventHook *foreign = EventHooks_Hook(&other, &l, Listen);
    EXPECT_EQ(-1, EventHooks_Unhook(&hooks, foreign));
    EXPECT_EQ(-1, EventHooks_Unhook(&hooks, nullptr));
    EXPECT_EQ(1, other.list.count);
    // The fixture disposes only its own list; a record left in this one would fail the live count
    // in TearDown.
    EventHooks_Dispose(&other);
}

}  // namespace
