// Lists and queues: the node invariants other modules rely on when they walk
// lists themselves, the last-node rule, and out-of-memory behaviour.

#include "Libs/LinkedList.h"
#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The next allocation fails.
void FailNextAllocation(void)
{
    // The setting covers a single failure: in QueueOutOfMemoryClearAndDispose the enqueue after
    // the failed one succeeds with no reset. Each expected failure therefore needs its own call.
    g_WAllocator_Test.failIn = 0;
}

// Checks everything a caller walking the nodes may rely on.
::testing::AssertionResult Sound(const LinkedList &list)
{
    if (list.count < 0)
        return ::testing::AssertionFailure() << "negative count " << list.count;
    // Starting from null also requires the first node's previous pointer to be null.
    const LinkedListNode *prev = nullptr;
    const LinkedListNode *node = list.first;
    // The walk is bounded by count, so a chain that loops back on itself still ends.
    for (int32_t i = 0; i < list.count; i++) {
        if (!node)
            return ::testing::AssertionFailure() << "chain ends after " << i << " of " << list.count;
        if (node->previous != prev)
            return ::testing::AssertionFailure() << "node " << i << " has a wrong previous pointer";
        prev = node;
        node = node->next;
    }
    // After count steps the chain must be finished. A leftover node means a count that is too low
    // or a cycle.
    if (node)
        return ::testing::AssertionFailure() << "more nodes than the count " << list.count;
    // The last-node rule: last stays null for zero or one node and is recorded from two nodes up.
    // Code that reads list.last directly has to handle null even when the list holds an item.
    if (list.count < 2 && list.last)
        return ::testing::AssertionFailure() << "last node set with " << list.count << " nodes";
    if (list.count >= 2 && list.last != prev)
        return ::testing::AssertionFailure() << "last node is not the end of the chain";
    return ::testing::AssertionSuccess();
}

// Copies the item pointers in chain order for comparison with Expect or a model. It stops at a
// null node too, so a chain shorter than its count gives a short vector instead of a crash.
std::vector<void *> Items(const LinkedList &list)
{
    std::vector<void *> out;
    const LinkedListNode *node = list.first;
    for (int32_t i = 0; i < list.count && node; i++, node = node->next)
        out.push_back(node->item);
    return out;
}

// Gives each test an empty list, an empty queue and eight items, with the allocator's counters
// reset. The items are plain members of the fixture, so a container that tried to free one would
// be freeing memory that is not on the heap.
class LinkedListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The allocator state is global and outlasts a test, so it is reset before the containers
        // are set up. A failIn of -1 lets allocations succeed.
        g_WAllocator_Test.failIn = -1;
        g_WAllocator_Test.live = 0;
        ASSERT_EQ(LinkedList_Initialize(&list), 0);
        Queue_Init(&queue);
    }
    // Both containers are disposed before the live count is read, or their remaining nodes would
    // count as leaks. A test that makes a list of its own must dispose it itself, because the
    // counter covers all lists.
    void TearDown() override
    {
        LinkedList_Dispose(&list);
        Queue_Dispose(&queue);
        EXPECT_EQ(g_WAllocator_Test.live, 0) << "nodes left allocated";
        g_WAllocator_Test.failIn = -1;
    }

    // Fills the list with the first n items of v, in order.
    void Fill(int n)
    {
        // A failing ASSERT returns from Fill but not from the calling test. n may be at most 8,
        // the size of v.
        for (int i = 0; i < n; i++)
            ASSERT_EQ(LinkedList_AddLast(&list, &v[i]), 0);
    }
    // Turns indices into item pointers in the form Items returns: Expect({1, 0}) is {&v[1],
    // &v[0]}.
    std::vector<void *> Expect(std::initializer_list<int> indices)
    {
        std::vector<void *> out;
        for (int i : indices)
            out.push_back(&v[i]);
        return out;
    }

    LinkedList list;
    Queue queue;
    // Each value equals its index, so a test can check afterwards that the items were not altered.
    int v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

TEST_F(LinkedListTest, OneNodeHasNoLastNodeButAnswersForIt)
{
    ASSERT_EQ(LinkedList_AddFirst(&list, &v[0]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(LinkedList_GetLast(&list), &v[0]);
    // With last null, the getters have to answer from first when the list holds one node.
    EXPECT_EQ(LinkedList_GetLastNode(&list), list.first);
    EXPECT_EQ(LinkedList_GetFirst(&list), &v[0]);

    // Adding at the front of one node makes the old one the recorded last.
    ASSERT_EQ(LinkedList_AddFirst(&list, &v[1]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(list.last->item, &v[0]);
    EXPECT_EQ(Items(list), Expect({1, 0}));

    // Removing down to one node clears it again.
    EXPECT_EQ(LinkedList_RemoveFirst(&list), &v[1]);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(LinkedList_GetLast(&list), &v[0]);
    EXPECT_EQ(LinkedList_RemoveLast(&list), &v[0]);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(LinkedList_GetFirst(&list), nullptr);
    EXPECT_EQ(LinkedList_GetLastNode(&list), nullptr);
    EXPECT_EQ(LinkedList_RemoveFirst(&list), nullptr);
    EXPECT_EQ(LinkedList_RemoveLast(&list), nullptr);
}

// With one node, last is null, so AddLast has to link the new node behind first and then record it
// as last.
TEST_F(LinkedListTest, AddLastOnOneNodeRecordsTheNewLast)
{
    Fill(2);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(list.last->item, &v[1]);
    EXPECT_EQ(list.first->next, list.last);
}

TEST_F(LinkedListTest, InsertBeforeFirstOfThreeKeepsTheLastNode)
{
    Fill(3);
    LinkedListNode *oldLast = list.last;
    ASSERT_EQ(LinkedList_InsertBefore(&list, list.first, &v[3]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(list.last, oldLast);
    // Appending goes wrong if last was moved by the insertion, so this checks that the recorded
    // node is still usable and not merely unchanged.
    ASSERT_EQ(LinkedList_AddLast(&list, &v[4]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({3, 0, 1, 2, 4}));
}

// The new node goes in front, which leaves the old single node at the end. The count has reached
// two, so that node must now be recorded as last.
TEST_F(LinkedListTest, InsertBeforeTheOnlyNodeMakesItLast)
{
    Fill(1);
    LinkedListNode *only = list.first;
    ASSERT_EQ(LinkedList_InsertBefore(&list, only, &v[1]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(list.last, only);
    EXPECT_EQ(Items(list), Expect({1, 0}));

    // In the middle it links between the two neighbours.
    ASSERT_EQ(LinkedList_InsertBefore(&list, only, &v[2]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({1, 2, 0}));
    EXPECT_EQ(LinkedList_InsertBefore(&list, nullptr, &v[3]), -3);
}

// The internal call links a node the caller has already made and sets changed, but it does not
// touch count. Until the caller raises count, the chain holds one node more than the list admits.
TEST_F(LinkedListTest, InternalInsertLeavesTheCountToTheCaller)
{
    Fill(2);
    list.changed = 0;
    LinkedListNode *node = LinkedList_Create(&v[5]);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->item, &v[5]);
    EXPECT_EQ(node->previous, nullptr);
    EXPECT_EQ(node->next, nullptr);
    ASSERT_EQ(LinkedList__Internal_InsertBefore(&list, list.last, node), 0);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.changed, 1);
    // Without this step Sound would report more nodes than the count of 2.
    list.count++;
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({0, 5, 1}));
}

// Valid indices run from 0 to count inclusive, where count itself means append. Other indices give
// -2 and leave both the items and the changed flag as they were.
TEST_F(LinkedListTest, AddAtIndex)
{
    struct Row {
        const char *name;
        int32_t index;
        int result;
        std::vector<int> after;
    };
    const Row rows[] = {
        {"front", 0, 0, {7, 0, 1, 2}},
        {"middle", 1, 0, {0, 7, 1, 2}},
        {"before last", 2, 0, {0, 1, 7, 2}},
        {"count appends", 3, 0, {0, 1, 2, 7}},
        {"above count", 4, -2, {0, 1, 2}},
        {"negative", -1, -2, {0, 1, 2}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Dispose empties the list left by the previous row, so each row starts from the same
        // three items. Fill sets changed, which is why the flag is cleared after it.
        LinkedList_Dispose(&list);
        Fill(3);
        list.changed = 0;
        EXPECT_EQ(LinkedList_Add(&list, &v[7], row.index), row.result);
        EXPECT_TRUE(Sound(list));
        std::vector<void *> expected;
        for (int i : row.after)
            expected.push_back(&v[i]);
        EXPECT_EQ(Items(list), expected);
        EXPECT_EQ(list.changed, row.result == 0 ? 1 : 0);
    }
    // In an empty list 0 is the one valid index, being equal to the count.
    LinkedList empty = {};
    EXPECT_EQ(LinkedList_Add(&empty, &v[0], 1), -2);
    EXPECT_EQ(LinkedList_Add(&empty, &v[0], 0), 0);
    EXPECT_TRUE(Sound(empty));
    LinkedList_Dispose(&empty);
    EXPECT_EQ(LinkedList_Add(nullptr, &v[0], 0), -3);
}

TEST_F(LinkedListTest, QueriesCompareItemPointers)
{
    Fill(3);
    // The list now holds v[1] at indices 1 and 3, so the checks below can tell the first match
    // from a later one.
    ASSERT_EQ(LinkedList_AddLast(&list, &v[1]), 0);
    int equalValue = 1;  // same value as v[1], different pointer
    EXPECT_EQ(LinkedList_IndexOf(&list, &v[1]), 1);
    EXPECT_EQ(LinkedList_IndexOf(&list, &equalValue), -1);
    EXPECT_EQ(LinkedList_IndexOf(&list, nullptr), -1);
    EXPECT_EQ(LinkedList_Get(&list, 0), &v[0]);
    EXPECT_EQ(LinkedList_Get(&list, 3), &v[1]);
    EXPECT_EQ(LinkedList_Get(&list, 4), nullptr);
    EXPECT_EQ(LinkedList_Get(&list, -1), nullptr);
    EXPECT_EQ(LinkedList_GetLast(&list), &v[1]);

    // An item may be held by several nodes; Remove takes only the first.
    EXPECT_EQ(LinkedList_Remove(&list, &v[1]), &v[1]);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({0, 2, 1}));
    EXPECT_EQ(LinkedList_Remove(&list, &equalValue), nullptr);
    EXPECT_EQ(list.count, 3);
}

// Valid indices stop at count - 1, one lower than for LinkedList_Add. A refused removal returns
// null and does not set changed.
TEST_F(LinkedListTest, RemoveAt)
{
    Fill(4);
    list.changed = 0;
    EXPECT_EQ(LinkedList_RemoveAt(&list, 4), nullptr);
    EXPECT_EQ(LinkedList_RemoveAt(&list, -1), nullptr);
    EXPECT_EQ(list.changed, 0);
    EXPECT_EQ(list.count, 4);

    // Removing the last of several makes its previous node last.
    EXPECT_EQ(LinkedList_RemoveAt(&list, 3), &v[3]);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(list.last->item, &v[2]);
    EXPECT_EQ(list.changed, 1);
    EXPECT_EQ(LinkedList_RemoveAt(&list, 1), &v[1]);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({0, 2}));
    // Two nodes down to one: no last node any more.
    EXPECT_EQ(LinkedList_RemoveAt(&list, 1), &v[2]);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(list.last, nullptr);
}

// The moves return 0 when the item ends up in place and 1 when it is not in the list. They find it
// by pointer, like the other lookups.
TEST_F(LinkedListTest, MoveToStartAndEnd)
{
    Fill(4);
    // Its address lies outside v, so no node can hold it.
    int absent = 9;
    list.changed = 0;
    EXPECT_EQ(LinkedList_MoveToEnd(&list, &absent), 1);
    EXPECT_EQ(LinkedList_MoveToStart(&list, &absent), 1);
    // Moving the last item to the end changes nothing, the flag included.
    EXPECT_EQ(LinkedList_MoveToEnd(&list, &v[3]), 0);
    EXPECT_EQ(list.changed, 0);
    EXPECT_EQ(Items(list), Expect({0, 1, 2, 3}));

    EXPECT_EQ(LinkedList_MoveToEnd(&list, &v[0]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(list.changed, 1);
    EXPECT_EQ(Items(list), Expect({1, 2, 3, 0}));

    EXPECT_EQ(LinkedList_MoveToStart(&list, &v[3]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({3, 1, 2, 0}));
    // v[0] sits in the last node here, so the move must also hand the last-node role to the node
    // before it, v[2].
    EXPECT_EQ(LinkedList_MoveToStart(&list, &v[0]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({0, 3, 1, 2}));

    // With two nodes, moving either way keeps the last-node rule.
    LinkedList_Dispose(&list);
    // With two nodes, each move passes through the point where last changes between null and a
    // node: {0, 1} becomes {1, 0} and then {0, 1} again.
    Fill(2);
    EXPECT_EQ(LinkedList_MoveToEnd(&list, &v[0]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({1, 0}));
    EXPECT_EQ(LinkedList_MoveToStart(&list, &v[0]), 0);
    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), Expect({0, 1}));
}

// Each call that needs a node must fail before it alters the list. The integer-returning calls
// give -1 and LinkedList_Create gives null.
TEST_F(LinkedListTest, OutOfMemoryLeavesTheListUnchanged)
{
    Fill(3);
    const std::vector<void *> before = Items(list);
    list.changed = 0;

    FailNextAllocation();
    EXPECT_EQ(LinkedList_AddFirst(&list, &v[5]), -1);
    FailNextAllocation();
    EXPECT_EQ(LinkedList_AddLast(&list, &v[5]), -1);
    FailNextAllocation();
    EXPECT_EQ(LinkedList_Add(&list, &v[5], 1), -1);
    FailNextAllocation();
    EXPECT_EQ(LinkedList_InsertBefore(&list, list.first, &v[5]), -1);
    FailNextAllocation();
    EXPECT_EQ(LinkedList_Create(&v[5]), nullptr);
    FailNextAllocation();
    // Moving makes a new node rather than relinking the old one, so a move can run out of memory.
    // Its -1 is distinct from the 1 for an absent item.
    EXPECT_EQ(LinkedList_MoveToEnd(&list, &v[0]), -1);
    // Moving to the front makes its new node before it lets go of the old
    // one, so the item stays in the list.
    FailNextAllocation();
    EXPECT_EQ(LinkedList_MoveToStart(&list, &v[2]), -1);

    EXPECT_TRUE(Sound(list));
    EXPECT_EQ(Items(list), before);
    EXPECT_EQ(list.changed, 0);
    // Just the three nodes from Fill remain: the failed calls neither leaked a node nor released
    // one.
    EXPECT_EQ(g_WAllocator_Test.live, 3);
}

// The list owns its nodes but not the items. Dispose also resets changed to 0, whereas Clear sets
// it when it removed something, so the two are not interchangeable for code that watches the flag.
TEST_F(LinkedListTest, DisposeLeavesItemsAndAnEmptyList)
{
    Fill(5);
    EXPECT_EQ(list.changed, 1);
    LinkedList_Dispose(&list);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.changed, 0);
    EXPECT_EQ(g_WAllocator_Test.live, 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(v[i], i);
    // Disposing an already empty list is allowed.
    LinkedList_Dispose(&list);

    // Clear marks the list changed only when it removed something.
    LinkedList_Clear(&list);
    EXPECT_EQ(list.changed, 0);
    Fill(2);
    list.changed = 0;
    LinkedList_Clear(&list);
    EXPECT_EQ(list.changed, 1);
    EXPECT_TRUE(Sound(list));
}

// A long run of mixed operations against a plain vector, checking the
// invariants after every step.
TEST_F(LinkedListTest, RandomOperationsMatchAModel)
{
    std::vector<void *> model;
    // The fixed seed makes every run draw the same operations, so a failure at a given step can be
    // repeated.
    uint32_t seed = 12345;
    // A linear congruential generator in wrapping 32-bit arithmetic. The lowest bits of such a
    // generator repeat quickly, so they are shifted away before the remainder is taken. From 12345
    // the first seed is 3554416254, shifted 13884438, and next(8) gives 6. bound must not be 0.
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    for (int step = 0; step < 4000; step++) {
        // Drawing from just eight items makes duplicates common, which exercises the first-match
        // rule of Remove, the moves and IndexOf.
        void *item = &v[next(8)];
        // Taken before the operation, so the cases below compare against the old size.
        int32_t size = (int32_t)model.size();
        switch (next(9)) {
        case 0:
            ASSERT_EQ(LinkedList_AddFirst(&list, item), 0);
            model.insert(model.begin(), item);
            break;
        case 1:
            ASSERT_EQ(LinkedList_AddLast(&list, item), 0);
            model.push_back(item);
            break;
        case 2: {
            // Draws from 0 to size + 1. With three items, 0 to 3 are valid and 4 expects -2.
            int32_t index = (int32_t)next((uint32_t)size + 2);
            int expected = index > size ? -2 : 0;
            ASSERT_EQ(LinkedList_Add(&list, item, index), expected);
            if (expected == 0)
                model.insert(model.begin() + index, item);
            break;
        }
        case 3: {
            // Draws from 0 to size, where size itself is out of range and must return null. The
            // bound is at least 1 even for an empty list.
            int32_t index = (int32_t)next((uint32_t)size + 1);
            void *got = LinkedList_RemoveAt(&list, index);
            if (index < size) {
                ASSERT_EQ(got, model[index]);
                model.erase(model.begin() + index);
            } else {
                ASSERT_EQ(got, nullptr);
            }
            break;
        }
        case 4: {
            auto it = std::find(model.begin(), model.end(), item);
            ASSERT_EQ(LinkedList_Remove(&list, item), it == model.end() ? nullptr : item);
            if (it != model.end())
                model.erase(it);
            break;
        }
        case 5: {
            auto it = std::find(model.begin(), model.end(), item);
            ASSERT_EQ(LinkedList_MoveToStart(&list, item), it == model.end() ? 1 : 0);
            if (it != model.end()) {
                model.erase(it);
                model.insert(model.begin(), item);
            }
            break;
        }
        case 6: {
            auto it = std::find(model.begin(), model.end(), item);
            // With duplicates the first match is the one that moves: {a, b, a} becomes {b, a, a},
            // as erasing and appending does in the model.
            ASSERT_EQ(LinkedList_MoveToEnd(&list, item), it == model.end() ? 1 : 0);
            if (it != model.end()) {
                model.erase(it);
                model.push_back(item);
            }
            break;
        }
        case 7:
            // An empty list has no node to insert before, and next(0) would divide by zero.
            if (size > 0) {
                int32_t index = (int32_t)next((uint32_t)size);
                LinkedListNode *node = list.first;
                for (int32_t i = 0; i < index; i++)
                    node = node->next;
                ASSERT_EQ(LinkedList_InsertBefore(&list, node, item), 0);
                model.insert(model.begin() + index, item);
            }
            break;
        default:
            // The ninth operation is split evenly between the two ends. On an empty list both must
            // return null.
            if (next(2)) {
                ASSERT_EQ(LinkedList_RemoveFirst(&list), size ? model.front() : nullptr);
                if (size)
                    model.erase(model.begin());
            } else {
                ASSERT_EQ(LinkedList_RemoveLast(&list), size ? model.back() : nullptr);
                if (size)
                    model.pop_back();
            }
            break;
        }
        // The structure is checked before the contents, and ASSERT stops at the first bad step, so
        // the message names the operation that broke the list.
        ASSERT_TRUE(Sound(list)) << "after step " << step;
        ASSERT_EQ(Items(list), model) << "after step " << step;
        ASSERT_EQ(list.count, (int32_t)model.size());
        auto found = std::find(model.begin(), model.end(), item);
        ASSERT_EQ(LinkedList_IndexOf(&list, item),
                  found == model.end() ? -1 : (int32_t)(found - model.begin()));
    }
}

// All zero bytes are a valid empty list, so a record cleared with memset works without
// LinkedList_Initialize.
TEST_F(LinkedListTest, ZeroFilledRecordIsAnEmptyList)
{
    LinkedList zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(LinkedList_GetFirst(&zero), nullptr);
    EXPECT_EQ(LinkedList_RemoveFirst(&zero), nullptr);
    ASSERT_EQ(LinkedList_AddLast(&zero, &v[0]), 0);
    EXPECT_TRUE(Sound(zero));
    // Needed here because TearDown disposes the fixture's list but not this one, and its node
    // would count as left allocated.
    LinkedList_Dispose(&zero);
}

TEST_F(LinkedListTest, QueueIsFirstInFirstOut)
{
    EXPECT_EQ(Queue_Pop(&queue), nullptr);
    EXPECT_EQ(Queue_Peek(&queue), nullptr);
    // Queue_Enqueue reports through its return value: the new node, or null on failure.
    for (int i = 0; i < 4; i++) {
        QueueNode *node = Queue_Enqueue(&queue, &v[i]);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->item, &v[i]);
    }
    EXPECT_EQ(queue.count, 4);
    EXPECT_EQ(Queue_Peek(&queue), &v[0]);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Queue_Pop(&queue), &v[i]);
    EXPECT_EQ(Queue_Pop(&queue), nullptr);
    EXPECT_EQ(queue.count, 0);

    // After running empty, enqueuing starts a new chain.
    ASSERT_NE(Queue_Enqueue(&queue, &v[5]), nullptr);
    ASSERT_NE(Queue_Enqueue(&queue, &v[6]), nullptr);
    EXPECT_EQ(queue.head->next, queue.tail);
    EXPECT_EQ(Queue_Pop(&queue), &v[5]);
    EXPECT_EQ(Queue_Pop(&queue), &v[6]);
    EXPECT_EQ(Queue_Pop(&queue), nullptr);
}

TEST_F(LinkedListTest, QueueOutOfMemoryClearAndDispose)
{
    ASSERT_NE(Queue_Enqueue(&queue, &v[0]), nullptr);
    FailNextAllocation();
    EXPECT_EQ(Queue_Enqueue(&queue, &v[1]), nullptr);
    EXPECT_EQ(queue.count, 1);
    // The failed enqueue must not leave a half-linked node. Unlike the list, the queue records its
    // single node as both head and tail.
    EXPECT_EQ(queue.head, queue.tail);
    EXPECT_EQ(queue.head->next, nullptr);

    ASSERT_NE(Queue_Enqueue(&queue, &v[2]), nullptr);
    Queue_Clear(&queue);
    EXPECT_EQ(queue.count, 0);
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(g_WAllocator_Test.live, 0);

    // Disposing a queue that still holds items releases the nodes, never
    // the items.
    ASSERT_NE(Queue_Enqueue(&queue, &v[3]), nullptr);
    // The same item is queued twice, which is allowed because the queue just stores the pointer.
    ASSERT_NE(Queue_Enqueue(&queue, &v[3]), nullptr);
    Queue_Dispose(&queue);
    EXPECT_EQ(g_WAllocator_Test.live, 0);
    EXPECT_EQ(v[3], 3);
    Queue_Dispose(&queue);
    EXPECT_EQ(Queue_Enqueue(nullptr, &v[0]), nullptr);
}

}  // namespace
