// BridgeInterface: queued copies, the queue limit, hop limit, pulling from
// above with sequence stamps, and learned routes.
#include "Libs/Bridge/BridgeInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Bridge/Bridge.h"
#include "Libs/WAllocator.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestLog.h"

using namespace wcomtest;

namespace {

// The block count is taken before the log starts and compared after it has shut down, so the log's
// own blocks do not show up as leaks. The collected log lines are emptied for each test because
// several tests count exact numbers of them.
class BridgeInterfaceTest : public ::testing::Test {
protected:
    int32_t live = 0;
    void SetUp() override
    {
        live = g_WAllocator_Test.live;
        g_WAllocator_Test.failIn = -1;
        g_TestLog_TagLines.clear();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
    }
    void TearDown() override
    {
        g_WAllocator_Test.failIn = -1;
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live) << "blocks left allocated";
    }
};

// A message with a full header and a body whose first `skip` bytes are read.
void MakeMessage(ComMessage *m, const std::string &body, uint32_t skip = 0)
{
    ASSERT_EQ(0, ComMessage_Initialize(m, ComMessage_Type_Request, -1));
    m->network = Uuid(0x20);
    m->src = Uuid(0x30);
    m->dst = Uuid(0x40);
    m->function = Str("Test");
    m->channel = U16(7);
    m->id = U16(99);
    // Two hops lie below the forwarding limit of four, and UpperTakes further down accepts a
    // message by exactly this value.
    m->hops = 2;
    ASSERT_EQ(0, ComMessage_SetMethodString(m, "Discover"));
    ASSERT_EQ(0, Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()));
    // Moves the read cursor without removing bytes: "HDRpayload" with a skip of 3 leaves "payload"
    // unread.
    ASSERT_EQ(0, Buffer_ForwardRead(&m->body, skip));
}

// A message as the network layer hands it to the link's turn: 500-byte body.
struct LinkMessage {
    ComMessage m;
    // EXPECT is used because googletest's ASSERT macros return from the function, which a
    // constructor does not allow.
    LinkMessage() { EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, ComMessage_MAX_SIZE)); }
    ~LinkMessage() { ComMessage_Dispose(&m); }
};

TEST_F(BridgeInterfaceTest, StartsWithItsDefaultsAndDisposesTwice)
{
    BridgeInterface *iface = nullptr;
    // Neither a bus nor a name is given, so this also shows that an interface can stand alone and
    // falls back to the name "interface".
    ASSERT_EQ(0, BridgeInterface_InitializePtr(nullptr, nullptr, 0, &iface));
    EXPECT_STREQ(iface->name, "interface");
    EXPECT_EQ(iface->queueLimit, 512);
    EXPECT_EQ(iface->enabled, 1);
    EXPECT_EQ(iface->local, 0);
    EXPECT_STREQ(ComValue_ToString(&iface->sequence), "UI64(0)");
    EXPECT_EQ(iface->networkID.type, ComValue_Type_NONE);
    EXPECT_EQ(iface->workMessage.type, (uint32_t)ComMessage_Type_NONE);
    EXPECT_NE(iface->workMessage.body.growable, 0);
    // Without a lower hook to ask, the interface answers with 500, the largest body it lets
    // through.
    EXPECT_EQ(BridgeInterface_GetMaxSize(iface, nullptr), 500);

    const ComValue net = Uuid(0x55);
    BridgeInterface_SetNetworkID(iface, &net);
    EXPECT_EQ(0, ComValue_Compare(&iface->networkID, &net));
    // Passing null is the way to clear the network ID again.
    BridgeInterface_SetNetworkID(iface, nullptr);
    EXPECT_EQ(iface->networkID.type, ComValue_Type_NONE);

    BridgeInterface_Dispose(iface);
    // A second dispose of the same interface has to be harmless, since an owner may have disposed
    // it before DisposePtr runs; DisposePtr in turn accepts a pointer that is already null.
    BridgeInterface_Dispose(iface);
    BridgeInterface_DisposePtr(&iface);
    EXPECT_EQ(iface, nullptr);
    BridgeInterface_DisposePtr(&iface);

    // Initialize works on storage the caller owns, so it is paired with Dispose, while
    // InitializePtr above is paired with DisposePtr.
    BridgeInterface named{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&named, nullptr, "Cloud", 1));
    EXPECT_STREQ(named.name, "Cloud");
    EXPECT_EQ(named.local, 1);
    BridgeInterface_Dispose(&named);
}

TEST_F(BridgeInterfaceTest, OutOfMemoryLeavesNothingBehind)
{
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        g_WAllocator_Test.failIn = n;
        BridgeInterface *iface = nullptr;
        const int r = BridgeInterface_InitializePtr(nullptr, "x", 0, &iface);
        g_WAllocator_Test.failIn = -1;
        // The first allocation is the interface record itself and its failure gives -1. The next
        // two happen while the record is being filled and give -2, after which the record has to
        // be released again.
        EXPECT_EQ(r, n == 0 ? -1 : -2);
        EXPECT_EQ(iface, nullptr);
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
}

TEST_F(BridgeInterfaceTest, AQueuedCopyCarriesTheHeaderAndTheUnreadBody)
{
    BridgeInterface iface{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&iface, nullptr, "Cloud", 0));
    ComMessage m;
    MakeMessage(&m, "HDRpayload", 3);
    // A value other than 0, so that the 0 found after the round trip proves the field is left out
    // of the copy.
    m.timeout = 1234;

    // With no upper hook set the message is copied into the queue, and 1 says that it was taken.
    EXPECT_EQ(1, BridgeInterface_QueueMessage(&iface, &m, 10));
    EXPECT_EQ(iface.queue.count, 1);
    EXPECT_EQ(Unread(&m), "payload");  // the source is left as it was
    ComMessage_Dispose(&m);            // the copy does not depend on it

    LinkMessage out;
    ASSERT_EQ(1, BridgeInterface_NextMessage(&iface, &out.m, 20));
    EXPECT_EQ(BodyOf(&out.m), "payload");
    EXPECT_EQ(out.m.type, (uint32_t)ComMessage_Type_Request);
    const ComValue net = Uuid(0x20), src = Uuid(0x30), dst = Uuid(0x40), fn = Str("Test"),
                   ch = U16(7), id = U16(99), method = Str("Discover");
    EXPECT_EQ(0, ComValue_Compare(&out.m.network, &net));
    EXPECT_EQ(0, ComValue_Compare(&out.m.src, &src));
    EXPECT_EQ(0, ComValue_Compare(&out.m.dst, &dst));
    EXPECT_EQ(0, ComValue_Compare(&out.m.function, &fn));
    EXPECT_EQ(0, ComValue_Compare(&out.m.channel, &ch));
    EXPECT_EQ(0, ComValue_Compare(&out.m.id, &id));
    EXPECT_EQ(0, ComValue_Compare(&out.m.method, &method));
    EXPECT_EQ(out.m.hops, 2);
    EXPECT_EQ(out.m.timeout, 0u);  // timing belongs to the transport, not the header

    EXPECT_EQ(iface.queue.count, 0);
    // An empty queue is no error: the answer is 0, as on a link's turn with nothing to send.
    EXPECT_EQ(0, BridgeInterface_NextMessage(&iface, &out.m, 30));
    BridgeInterface_Dispose(&iface);
}

TEST_F(BridgeInterfaceTest, MessagesLeaveInArrivalOrderAndAnEmptyBodyTravelsToo)
{
    BridgeInterface iface{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&iface, nullptr, "Cloud", 0));
    for (const char *body : {"one", "", "three"}) {
        ComMessage m;
        MakeMessage(&m, body);
        EXPECT_EQ(1, BridgeInterface_QueueMessage(&iface, &m, 0));
        ComMessage_Dispose(&m);
    }
    LinkMessage out;
    // One target is reused without a reset, so reading exactly "three" last also shows that an
    // earlier body does not linger in it. The empty body in the middle must answer 1, or it would
    // look like an empty queue.
    for (const char *body : {"one", "", "three"}) {
        ASSERT_EQ(1, BridgeInterface_NextMessage(&iface, &out.m, 0));
        EXPECT_EQ(BodyOf(&out.m), body);
    }
    BridgeInterface_Dispose(&iface);
}

TEST_F(BridgeInterfaceTest, AFullQueueIsEmptiedBeforeTheNextMessage)
{
    BridgeInterface iface{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&iface, nullptr, "Cloud", 0));
    // One more than the default limit of 512. Message 512 still fits; message 513 finds the queue
    // full, which empties it first. Old messages are given up in favour of the new one, and the
    // sender still gets 1.
    for (int i = 1; i <= 513; i++) {
        ComMessage m;
        MakeMessage(&m, "msg" + std::to_string(i));
        ASSERT_EQ(1, BridgeInterface_QueueMessage(&iface, &m, 0));
        ComMessage_Dispose(&m);
        if (i == 512) {
            EXPECT_EQ(iface.queue.count, 512);
        }
    }
    // The 513th found an empty queue and is its only message.
    EXPECT_EQ(iface.queue.count, 1);
    LinkMessage out;
    ASSERT_EQ(1, BridgeInterface_NextMessage(&iface, &out.m, 0));
    EXPECT_EQ(BodyOf(&out.m), "msg513");
    EXPECT_EQ(0, BridgeInterface_NextMessage(&iface, &out.m, 0));
    BridgeInterface_Dispose(&iface);
}

TEST_F(BridgeInterfaceTest, ADisabledInterfaceTakesGivesAndPullsNothing)
{
    BridgeInterface iface{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&iface, nullptr, "Cloud", 0));
    ComMessage m;
    MakeMessage(&m, "x");
    // Queued while the interface is still enabled, so that there is something to hold back once it
    // is disabled.
    ASSERT_EQ(1, BridgeInterface_QueueMessage(&iface, &m, 0));
    BridgeInterface_SetEnabled(&iface, 0);
    EXPECT_EQ(0, BridgeInterface_QueueMessage(&iface, &m, 0));
    // Refused in both directions: QueueMessage is the way from the bus to the interface,
    // MessageReceived the way from the link up to the bus.
    EXPECT_EQ(0, BridgeInterface_MessageReceived(&iface, &m, 0));
    LinkMessage out;
    EXPECT_EQ(0, BridgeInterface_NextMessage(&iface, &out.m, 0));
    EXPECT_EQ(iface.queue.count, 1);  // kept for when it is enabled again
    BridgeInterface_SetEnabled(&iface, 1);
    EXPECT_EQ(1, BridgeInterface_NextMessage(&iface, &out.m, 0));
    ComMessage_Dispose(&m);
    BridgeInterface_Dispose(&iface);
}

// The hook below ignores its user pointer, so calls are counted in a variable of the file, which a
// test must set to 0 before it starts counting.
int s_UpperCalls = 0;
int UpperTakes(void *, ComMessage *m, uint64_t)
{
    s_UpperCalls++;
    // Two different answers, picked by hop count, let the test see that the return value is passed
    // on unchanged, negative values included.
    return m->hops == 2 ? 1 : -3;
}

// The hook replaces the queue: QueueMessage calls it with the caller's own message and returns
// what it returns. MakeMessage sets 2 hops, which gives 1; changing it to 1 hop gives -3. Both
// calls leave the queue empty.
TEST_F(BridgeInterfaceTest, WithAnUpperHookTheMessageGoesStraightUpUncopied)
{
    BridgeInterface iface{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&iface, nullptr, "BUS", 1));
    iface.upper.MessageReceived = UpperTakes;
    s_UpperCalls = 0;
    ComMessage m;
    MakeMessage(&m, "x");
    EXPECT_EQ(1, BridgeInterface_QueueMessage(&iface, &m, 0));
    m.hops = 1;
    EXPECT_EQ(-3, BridgeInterface_QueueMessage(&iface, &m, 0));  // the hook's answer stands
    EXPECT_EQ(s_UpperCalls, 2);
    EXPECT_EQ(iface.queue.count, 0);
    ComMessage_Dispose(&m);
    BridgeInterface_Dispose(&iface);
}

TEST_F(BridgeInterfaceTest, AllocationFailuresDropTheMessageAndSaySo)
{
    BridgeInterface iface{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&iface, nullptr, "Cloud", 0));
    ComMessage m;
    MakeMessage(&m, "payload");
    // The copy's record, then its body: the message is not taken.
    for (int n : {0, 1}) {
        // QueueMessage allocates in a fixed order: 0 is the copy's record, 1 its body, 2 the
        // queue's node. A change in that order moves which case each number hits, and this test
        // has to follow.
        SCOPED_TRACE(n);
        g_WAllocator_Test.failIn = n;
        EXPECT_EQ(0, BridgeInterface_QueueMessage(&iface, &m, 0));
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(iface.queue.count, 0);
    }
    EXPECT_EQ(TestLog_CountTagLines("BridgeInput message lost!"), 0);
    // The queue's node: logged, the copy released.
    g_WAllocator_Test.failIn = 2;
    EXPECT_EQ(0, BridgeInterface_QueueMessage(&iface, &m, 0));
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(iface.queue.count, 0);
    EXPECT_EQ(TestLog_CountTagLines("BridgeInterface|BridgeInput message lost! Failed to queue!"), 1);
    ComMessage_Dispose(&m);
    BridgeInterface_Dispose(&iface);
}

// The bodies are 600, 5 and 600 bytes against a room of 500. One large message sits before the
// small one and one after it, so that dropping is seen both with and without a usable message
// behind it.
TEST_F(BridgeInterfaceTest, AQueuedMessageTooLargeForTheLinkIsDroppedNotCut)
{
    BridgeInterface iface{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&iface, nullptr, "Cloud", 0));
    ComMessage big, small;
    MakeMessage(&big, Pattern(600, 1));
    MakeMessage(&small, "small");
    ASSERT_EQ(1, BridgeInterface_QueueMessage(&iface, &big, 0));
    ASSERT_EQ(1, BridgeInterface_QueueMessage(&iface, &small, 0));
    ASSERT_EQ(1, BridgeInterface_QueueMessage(&iface, &big, 0));

    LinkMessage out;
    // A single call drops the first large message and goes on to the small one, so a message that
    // cannot be sent does not cost the link its turn.
    ASSERT_EQ(1, BridgeInterface_NextMessage(&iface, &out.m, 0));
    EXPECT_EQ(BodyOf(&out.m), "small");
    // Emptied so that the check on written shows whether the dropped message left even part of its
    // body behind.
    Buffer_Reset(&out.m.body);
    EXPECT_EQ(0, BridgeInterface_NextMessage(&iface, &out.m, 0));
    EXPECT_EQ(out.m.body.written, 0u);
    EXPECT_EQ(iface.queue.count, 0);
    EXPECT_EQ(TestLog_CountTagLines("BridgeInterface|Cloud: message dropped"), 2);
    ComMessage_Dispose(&big);
    ComMessage_Dispose(&small);
    BridgeInterface_Dispose(&iface);
}

// ---- with a bus -------------------------------------------------------------------------

struct TwoOnABus {
    // The bus owns both interfaces, so a and b are dangling after Stop. Bridge_Initialize adds an
    // interface of its own as well, which makes three on this bus.
    Bridge bus{};
    BridgeInterface *a = nullptr;
    BridgeInterface *b = nullptr;
    void Start()
    {
        ASSERT_EQ(0, Bridge_Initialize(&bus, nullptr));
        ASSERT_EQ(0, Bridge_CreateInterface(&bus, "A", 0, &a));
        ASSERT_EQ(0, Bridge_CreateInterface(&bus, "B", 0, &b));
    }
    void Stop() { Bridge_Dispose(&bus); }
};

// The limit is checked on the way in from the link, before the bus hands out copies: 3 hops still
// pass, 4 do not. The value 255 covers the top of the 8-bit range.
TEST_F(BridgeInterfaceTest, MessagesOfFourHopsOrMoreAreNotForwarded)
{
    TwoOnABus t;
    t.Start();
    struct Row {
        uint8_t hops;
        int result;
    };
    const Row rows[] = {{0, 1}, {1, 1}, {3, 1}, {4, 0}, {5, 0}, {255, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE((int)row.hops);
        ComMessage m;
        MakeMessage(&m, "x");
        m.hops = row.hops;
        // The queue of b is not drained between rows, so the growth is compared and not the total.
        // One accepted message adds one copy, which is why the result serves as the expected
        // growth too.
        const int before = t.b->queue.count;
        EXPECT_EQ(row.result, BridgeInterface_MessageReceived(t.a, &m, 0));
        EXPECT_EQ(t.b->queue.count - before, row.result);
        EXPECT_EQ(t.a->queue.count, 0);  // never back to where it came from
        ComMessage_Dispose(&m);
    }
    t.Stop();
}

// A layer above that has `pending` messages to give.
struct Producer {
    int pending = 0;
    // Counted before the check for pending messages, so calls that yield nothing are seen as well;
    // the disabled case at the end of the test relies on this.
    int asked = 0;
    static int Next(void *user, ComMessage *m, uint64_t)
    {
        auto *p = (Producer *)user;
        p->asked++;
        if (p->pending == 0)
            return 0;
        p->pending--;
        m->type = ComMessage_Type_UnAck;
        m->network = Uuid(0x20);
        m->sequence = U16(77);  // overwritten by the interface's own number
        // AddString stores the terminating zero too, so the body is 4 bytes long, as the
        // comparison in the test expects.
        return Buffer_AddString(&m->body, "out") == 0 ? 1 : 0;
    }
};

// Work asks the upper hook for a message, stamps it with the interface's number and gives it to
// the bus, which queues a copy at b. The producer's own sequence of 77 must not survive this.
TEST_F(BridgeInterfaceTest, WorkPullsOneMessageAndStampsTheNextSequence)
{
    TwoOnABus t;
    t.Start();
    Producer p;
    p.pending = 3;
    t.a->upper.user = &p;
    t.a->upper.NextMessage = Producer::Next;

    for (uint64_t i = 0; i < 3; i++) {
        BridgeInterface_Work(t.a, 0);
        EXPECT_EQ(t.b->queue.count, (int)i + 1);  // one message per work
    }
    BridgeInterface_Work(t.a, 0);  // nothing more to give
    EXPECT_EQ(t.b->queue.count, 3);
    // The messages took the numbers 0, 1 and 2, so 3 is the next one. The fourth work found
    // nothing and must not use up a number.
    EXPECT_STREQ(ComValue_ToString(&t.a->sequence), "UI64(3)");

    LinkMessage out;
    for (uint64_t i = 0; i < 3; i++) {
        ASSERT_EQ(1, BridgeInterface_NextMessage(t.b, &out.m, 0));
        EXPECT_EQ(out.m.sequence.type, ComValue_Type_UI64);
        EXPECT_EQ(out.m.sequence.value.ui64, i);
        EXPECT_EQ(BodyOf(&out.m), std::string("out", 4));
    }
    BridgeInterface_SetEnabled(t.a, 0);
    const int asked = p.asked;
    // A disabled interface does not even ask its producer, so a pending message would stay with
    // the layer above instead of being fetched and lost.
    BridgeInterface_Work(t.a, 0);
    EXPECT_EQ(p.asked, asked);
    t.Stop();
}

// ---- routes -----------------------------------------------------------------------------------

TEST_F(BridgeInterfaceTest, RoutesAreLearnedAndOnlyImprovedByFewerHops)
{
    BridgeInterface iface{};
    ASSERT_EQ(0, BridgeInterface_Initialize(&iface, nullptr, "Cloud", 0));
    // Builds the value by hand because the type matters: a sequence of another type is read as 0,
    // as shown further down.
    auto seq = [](uint64_t n) {
        ComValue v{};
        v.type = ComValue_Type_UI64;
        v.size = 8;
        v.value.ui64 = n;
        return v;
    };
    ComMessage m;
    MakeMessage(&m, "");
    m.sequence = seq(10);
    m.hops = 3;
    m.time = 1000;

    BridgeRoute *route = nullptr;
    // The answers of SetRoute are 0 for a new route, 1 for a known one whether or not it changed,
    // 2 for an older sequence, -1 for unusable input and -2 when memory runs out.
    EXPECT_EQ(0, BridgeInterface_SetRoute(&iface, &m, &route));
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->hops, 3);
    EXPECT_EQ(route->sequence, 10u);
    EXPECT_EQ(route->time, 1000u);
    BridgeRoute *found = nullptr;
    // A route is found by network and source together. The destination of the same message was not
    // learned, so the next lookup answers 1.
    EXPECT_EQ(0, BridgeInterface_GetRoute(&iface, &m.network, &m.src, &found));
    EXPECT_EQ(found, route);
    EXPECT_EQ(1, BridgeInterface_GetRoute(&iface, &m.network, &m.dst, nullptr));

    struct Row {
        const char *name;
        uint64_t sequence;
        uint8_t hops;
        uint64_t time;
        int result;
        uint8_t hopsAfter;
        uint64_t sequenceAfter;
        uint64_t timeAfter;
    };
    // The rows build on each other. The newer sequence 11 with 4 hops is not stored, so the route
    // stays at 10 and the following row with sequence 10 and 2 hops still counts as current. Had
    // 11 been stored, that row would have been refused as older.
    const Row rows[] = {
        {"older, even with fewer hops", 9, 1, 2000, 2, 3, 10, 1000},
        {"same sequence, same hops", 10, 3, 2000, 1, 3, 10, 1000},
        {"newer, more hops", 11, 4, 2000, 1, 3, 10, 1000},
        {"same sequence, fewer hops", 10, 2, 3000, 1, 2, 10, 3000},
        {"newer, fewer hops", 12, 1, 4000, 1, 1, 12, 4000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m.sequence = seq(row.sequence);
        m.hops = row.hops;
        m.time = row.time;
        EXPECT_EQ(row.result, BridgeInterface_SetRoute(&iface, &m, nullptr));
        EXPECT_EQ(route->hops, row.hopsAfter);
        EXPECT_EQ(route->sequence, row.sequenceAfter);
        EXPECT_EQ(route->time, row.timeAfter);
        EXPECT_EQ(iface.routes.count, 1);
    }

    // A sequence that is not a UI64 counts as 0, so it is older than 12.
    m.sequence = U16(500);
    // Zero hops would beat the stored 1, so the refusal can come from the sequence alone.
    m.hops = 0;
    EXPECT_EQ(2, BridgeInterface_SetRoute(&iface, &m, nullptr));

    // Without network or source nothing can be learned.
    ComMessage bare;
    MakeMessage(&bare, "");
    ComValue_Clear(&bare.network);
    EXPECT_EQ(-1, BridgeInterface_SetRoute(&iface, &bare, nullptr));
    bare.network = Uuid(0x20);
    ComValue_Clear(&bare.src);
    EXPECT_EQ(-1, BridgeInterface_SetRoute(&iface, &bare, nullptr));
    EXPECT_EQ(-1, BridgeInterface_SetRoute(&iface, nullptr, nullptr));

    // A second source is a second route; out of memory adds none.
    bare.src = Uuid(0x60);
    // The first allocation is the route record, the second the node that lists it. If the node
    // fails the record has to be released too, which the fixture's block count checks at the end.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(-2, BridgeInterface_SetRoute(&iface, &bare, nullptr));
    g_WAllocator_Test.failIn = 1;  // the list node
    EXPECT_EQ(-2, BridgeInterface_SetRoute(&iface, &bare, nullptr));
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(iface.routes.count, 1);
    // The same message succeeds once memory is there again, so the failed attempts left nothing
    // that looks like a known route.
    EXPECT_EQ(0, BridgeInterface_SetRoute(&iface, &bare, nullptr));
    EXPECT_EQ(iface.routes.count, 2);

    // After this call route and found must not be used any more; the lookup below shows that the
    // source is unknown again.
    BridgeInterface_RemoveRoute(&iface, route);
    EXPECT_EQ(iface.routes.count, 1);
    EXPECT_EQ(1, BridgeInterface_GetRoute(&iface, &m.network, &m.src, nullptr));
    ComMessage_Dispose(&m);
    ComMessage_Dispose(&bare);
    BridgeInterface_Dispose(&iface);  // the remaining route goes with it
}

}  // namespace
