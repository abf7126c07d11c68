// BridgeHandler: the one handler with its main bus and task, the bus list,
// and bus work driven from the task worker.
#include "Libs/Bridge/BridgeHandler.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestLog.h"

using namespace wcomtest;

namespace {

// Each test gets a running worker and a log sink, and the handler is taken down afterwards even
// when the test left it up. The leak count starts once the worker is up and is compared before the
// worker goes, so the worker's own blocks stay out of the difference.
class BridgeHandlerTest : public ::testing::Test {
protected:
    int32_t live = 0;
    void SetUp() override
    {
        g_WAllocator_Test.failIn = -1;
        g_TestLog_TagLines.clear();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        live = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        g_WAllocator_Test.failIn = -1;
        // A test may have disposed the handler already; dispose answers 0 without one, so no check
        // is needed here.
        BridgeHandler_Dispose();
        // Marked tasks are freed as the worker's passes reach them, one a pass.
        const uint64_t now = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 4; i++)
            StateMachineWorker_Work(&now);
        EXPECT_EQ(live, g_WAllocator_Test.live) << "blocks left allocated";
        StateMachineWorker_Dispose();
        VLog_Shutdown();
    }
};

TEST_F(BridgeHandlerTest, InitializeMakesTheMainBusAndATaskOnce)
{
    EXPECT_EQ(nullptr, BridgeHandler_GetList());
    ASSERT_EQ(0, BridgeHandler_Initialize());
    ASSERT_NE(g_BusHandler, nullptr);
    EXPECT_STREQ(ComValue_ToString(&g_BusHandler->name), "STRING(MainBus)");
    ASSERT_NE(g_BusHandler->mainBus, nullptr);
    EXPECT_STREQ(ComValue_ToString(&g_BusHandler->mainBus->name), "STRING(MainBus)");
    ASSERT_EQ(BridgeHandler_GetList()->count, 1);
    EXPECT_EQ(LinkedList_GetFirst(BridgeHandler_GetList()), g_BusHandler->mainBus);

    ASSERT_NE(g_BusHandler->task, nullptr);
    EXPECT_STREQ(g_BusHandler->task->name.data, "BridgeHandler");
    EXPECT_EQ(g_BusHandler->task->function, BridgeHandler_TaskWork);
    EXPECT_GE(LinkedList_IndexOf(&g_StateMachineWorker.tasks, g_BusHandler->task), 0);

    // Kept to show that the second call, which answers 1, leaves the existing handler in place
    // instead of building another.
    BridgeHandler *first = g_BusHandler;
    EXPECT_EQ(1, BridgeHandler_Initialize());
    EXPECT_EQ(first, g_BusHandler);

    EXPECT_EQ(0, BridgeHandler_Dispose());
    EXPECT_EQ(g_BusHandler, nullptr);
    EXPECT_EQ(0, BridgeHandler_Dispose());
    // A clean start again.
    ASSERT_EQ(0, BridgeHandler_Initialize());
    EXPECT_EQ(BridgeHandler_GetList()->count, 1);
}

TEST_F(BridgeHandlerTest, OutOfMemoryAtStartLeavesNoHandler)
{
    // With failIn at n the first n allocations succeed and the next one fails, so raising n moves
    // the failure one step deeper into the start-up. The loop ends at the first n that is not
    // reached any more, and the last check on r makes sure this happened within 40 tries.
    int r = -1;
    for (int n = 0; n < 40 && r != 0; n++) {
        SCOPED_TRACE(n);
        g_WAllocator_Test.failIn = n;
        r = BridgeHandler_Initialize();
        g_WAllocator_Test.failIn = -1;
        if (r != 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(g_BusHandler, nullptr);
            const uint64_t now = SystemMonotonicMS(nullptr);
            StateMachineWorker_Work(&now);  // frees a task that was marked again
            EXPECT_EQ(live, g_WAllocator_Test.live);
        }
    }
    EXPECT_EQ(r, 0);
}

TEST_F(BridgeHandlerTest, BusesAreFoundByNameAndCreatedOnce)
{
    Bridge *bus = nullptr;
    const ComValue mainName = Str("MainBus"), other = Str("Field"), missing = Str("Nope");
    // Asked before the start on purpose: creating needs the handler and answers -1, while a plain
    // lookup answers 1, as it does for an unknown name.
    EXPECT_EQ(-1, BridgeHandler_GetOrCreateBus(&other, &bus));  // no handler
    EXPECT_EQ(1, BridgeHandler_GetBus(&mainName, &bus));
    ASSERT_EQ(0, BridgeHandler_Initialize());

    EXPECT_EQ(0, BridgeHandler_GetBus(&mainName, &bus));
    EXPECT_EQ(bus, g_BusHandler->mainBus);
    // From GetOrCreateBus, 1 means the bus was there already and 0 that this call made it; the
    // caller gets the bus in both cases.
    EXPECT_EQ(1, BridgeHandler_GetOrCreateBus(&mainName, &bus));
    EXPECT_EQ(bus, g_BusHandler->mainBus);

    Bridge *field = nullptr;
    EXPECT_EQ(0, BridgeHandler_GetOrCreateBus(&other, &field));
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(ComValue_ToString(&field->name), "STRING(Field)");
    EXPECT_EQ(BridgeHandler_GetList()->count, 2);
    EXPECT_EQ(LinkedList_Get(BridgeHandler_GetList(), 1), field);
    EXPECT_EQ(1, BridgeHandler_GetOrCreateBus(&other, nullptr));
    EXPECT_EQ(1, BridgeHandler_GetBus(&missing, nullptr));

    BridgeHandler_DestroyBus(field);
    EXPECT_EQ(BridgeHandler_GetList()->count, 1);
    EXPECT_EQ(1, BridgeHandler_GetBus(&other, nullptr));
    BridgeHandler_DestroyBus(nullptr);
}

TEST_F(BridgeHandlerTest, ABusThatCannotBeListedIsFreedAndLogged)
{
    ASSERT_EQ(0, BridgeHandler_Initialize());
    const ComValue name = Str("Field");
    bool listingFailed = false;
    int r = -1;
    for (int n = 0; n < 40 && r != 0; n++) {
        SCOPED_TRACE(n);
        // Taken afresh for each n, because the running handler holds blocks that the fixture's own
        // count does not include.
        const int32_t before = g_WAllocator_Test.live;
        g_WAllocator_Test.failIn = n;
        Bridge *bus = nullptr;
        r = BridgeHandler_GetOrCreateBus(&name, &bus);
        g_WAllocator_Test.failIn = -1;
        // A bus that was made stays allocated and listed, so the checks below, which expect no
        // trace of it, have to be skipped.
        if (r == 0)
            break;
        EXPECT_TRUE(r == -1 || r == -2) << r;
        EXPECT_EQ(before, g_WAllocator_Test.live);
        EXPECT_EQ(BridgeHandler_GetList()->count, 1);
        // The answer -2 marks a bus that was built but could not be added to the list; at least
        // one n has to hit that case.
        listingFailed |= r == -2;
    }
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(listingFailed);
    EXPECT_EQ(TestLog_CountTagLines("BridgeHandler|FAILED7!"), 1);
}

TEST_F(BridgeHandlerTest, TheTaskMovesOutgoingMessagesOfEveryBus)
{
    ASSERT_EQ(0, BridgeHandler_Initialize());
    Bridge *bus = g_BusHandler->mainBus;
    BridgeInterface *cloud = nullptr;
    ASSERT_EQ(0, Bridge_CreateInterface(bus, "Cloud", 0, &cloud));
    const ComValue unit = Uuid(0x10), net = Uuid(0x20);
    wComDevice *device = nullptr;
    ASSERT_EQ(0, wComTransport_CreateDevice(bus->transport, &unit, &net, &device));
    for (int i = 0; i < 2; i++) {
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComDevice_CreateMessage(device, ComMessage_Type_UnAck, -1, &m));
        m->dst = Uuid(0x40);
        ASSERT_EQ(0, wComDevice_SendMessage(device, m, 1000, 1));
    }
    // The handler's task is the only normal task: it runs on every pass.
    for (int i = 0; i < 2; i++) {
        PlatformClock_Advance(1);
        const uint64_t now = SystemMonotonicMS(nullptr);
        StateMachineWorker_Work(&now);
        // Nothing pulls from "Cloud" here, so what the bus hands over piles up: 1 after the first
        // pass, 2 after the second.
        EXPECT_EQ(cloud->queue.count, i + 1);
    }
    // Disposing the handler takes the interface and its queue along.
}

// Reverses the usual order: the worker goes first, and the handler's dispose must still answer 0
// and clear the global pointer.
TEST_F(BridgeHandlerTest, DisposingAfterTheWorkerWentTouchesNoFreedTask)
{
    ASSERT_EQ(0, BridgeHandler_Initialize());
    StateMachineWorker_Dispose();
    EXPECT_EQ(0, BridgeHandler_Dispose());
    EXPECT_EQ(g_BusHandler, nullptr);
    // TearDown drives and disposes the worker, so one has to be running again by then.
    ASSERT_EQ(0, StateMachineWorker_Initialize());
}

}  // namespace
