// Bridge: building a bus, distribution between interfaces, room negotiation,
// best routes, and the whole road from a cloud link over a socket pair through
// "Cloud" and "BUS" to a device on the bus's transport and back.
#include "Libs/Bridge/Bridge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "Libs/WAllocator.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/crc.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

using namespace wcomtest;

namespace {

// The block count brackets the log as well: it is read before the log starts and compared after
// the log has shut down. A test therefore has to dispose its buses, messages and roads before it
// ends.
class BridgeTest : public ::testing::Test {
protected:
    int32_t live = 0;
    void SetUp() override
    {
        live = g_WAllocator_Test.live;
        g_WAllocator_Test.failIn = -1;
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

// Leaves the source unset and fills in just the network and destination, the two fields that the
// distribution and the route lookup below depend on.
void MakeMessage(ComMessage *m, const std::string &body)
{
    ASSERT_EQ(0, ComMessage_Initialize(m, ComMessage_Type_UnAck, -1));
    m->network = Uuid(0x20);
    m->dst = Uuid(0x40);
    ASSERT_EQ(0, Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()));
}

// Reads the room through the user pointer at call time, so a test can change its int later without
// wiring the hook again.
int Room(void *user, ComMessage *)
{
    return *(int *)user;
}

// Checks the wiring in both directions. Messages travel between "BUS" and the transport through
// the interface's upper hooks, while the transport asks for its room through a lower hook that
// leads to the bus.
TEST_F(BridgeTest, ABusStartsWithItsInterfaceBUSWiredToItsTransport)
{
    Bridge *bus = nullptr;
    ASSERT_EQ(0, Bridge_InitializePtr(nullptr, &bus));
    EXPECT_STREQ(ComValue_ToString(&bus->name), "STRING(MainBus)");
    ASSERT_EQ(bus->interfaces.count, 1);
    BridgeInterface *busIf = (BridgeInterface *)LinkedList_GetFirst(&bus->interfaces);
    EXPECT_EQ(busIf, bus->busInterface);
    EXPECT_STREQ(busIf->name, "BUS");
    EXPECT_EQ(busIf->local, 1);
    EXPECT_EQ(busIf->upper.user, bus->transport);
    EXPECT_EQ(busIf->upper.NextMessage, wComTransport_NextMessage);
    EXPECT_EQ(busIf->upper.MessageReceived, wComTransport_MessageReceived);
    EXPECT_EQ(busIf->upper.JSONMessageReceived, nullptr);
    EXPECT_EQ(busIf->lower.GetMaxSize, nullptr);
    EXPECT_EQ(bus->transport->lower.user, bus);
    EXPECT_EQ(bus->transport->lower.GetMaxSize, Bridge_GetMaxSize);

    BridgeInterface *cloud = nullptr;
    ASSERT_EQ(0, Bridge_CreateInterface(bus, "Cloud", 0, &cloud));
    // Index 0 belongs to "BUS", which Bridge_Initialize adds first, so interfaces created later
    // start at 1.
    EXPECT_EQ(LinkedList_Get(&bus->interfaces, 1), cloud);
    Bridge_DestroyInterface(bus, &cloud);
    EXPECT_EQ(cloud, nullptr);
    EXPECT_EQ(bus->interfaces.count, 1);
    // An interface left on the bus goes with it.
    ASSERT_EQ(0, Bridge_CreateInterface(bus, nullptr, 0, &cloud));
    EXPECT_STREQ(cloud->name, "interface");
    ComMessage m;
    MakeMessage(&m, "queued");
    // With "BUS" named as the source, the copy lands in the queue of the other interface.
    // Disposing the bus then has to release an interface that still holds a message.
    EXPECT_EQ(1, Bridge_MessageReceived(bus, bus->busInterface, &m, 0));
    ComMessage_Dispose(&m);
    Bridge_DisposePtr(&bus);
    EXPECT_EQ(bus, nullptr);

    const ComValue name = Str("Other");
    Bridge other{};
    ASSERT_EQ(0, Bridge_Initialize(&other, &name));
    EXPECT_STREQ(ComValue_ToString(&other.name), "STRING(Other)");
    Bridge_Dispose(&other);
    // A second dispose must be harmless, for the same reason as with a single interface.
    Bridge_Dispose(&other);
}

// Lets allocation n fail for n = 0, 1, 2 and so on until building succeeds. Each failed round must
// give back every block, since the count is compared with the one taken before the test.
TEST_F(BridgeTest, BuildingFailuresUndoWhatWasDone)
{
    std::vector<int> results;
    for (int n = 0; n < 12; n++) {
        SCOPED_TRACE(n);
        g_WAllocator_Test.failIn = n;
        Bridge *bus = nullptr;
        const int r = Bridge_InitializePtr(nullptr, &bus);
        g_WAllocator_Test.failIn = -1;
        results.push_back(r);
        if (r == 0) {
            Bridge_DisposePtr(&bus);
            break;
        }
        EXPECT_TRUE(r == -1 || r == -2) << r;
        EXPECT_EQ(bus, nullptr);
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    // The last result is 0 only if the loop got past the final allocation. If building comes to
    // need 12 or more allocations the loop ends on a failure, and the bound of 12 has to be
    // raised.
    EXPECT_EQ(results.back(), 0);
}

TEST_F(BridgeTest, TheRoomIsTheSmallestOfAllInterfacesAndNeverAbove500)
{
    Bridge bus{};
    ASSERT_EQ(0, Bridge_Initialize(&bus, nullptr));
    BridgeInterface *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "A", 0, &a));
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "B", 0, &b));
    EXPECT_EQ(500, Bridge_GetMaxSize(&bus, nullptr));
    EXPECT_EQ(500, wComTransport_GetMaxSize(bus.transport, nullptr));

    // Room of 700 lies above the cap, so the bus still answers 500. Room of 450 on B then becomes
    // the smallest, and lowering A to 300 takes over from it. "BUS" has no lower hook and so does
    // not reduce the result.
    int roomA = 700, roomB = 450;
    a->lower = {0, &roomA, Room};
    EXPECT_EQ(500, Bridge_GetMaxSize(&bus, nullptr));
    b->lower = {0, &roomB, Room};
    EXPECT_EQ(450, Bridge_GetMaxSize(&bus, nullptr));
    roomA = 300;
    // Asked through the transport this time, which shows that a layer on top sees a changed room
    // at once and not a remembered one.
    EXPECT_EQ(300, wComTransport_GetMaxSize(bus.transport, nullptr));
    Bridge_Dispose(&bus);
}

// An interface's upper hook that reads the whole body, as a transport's
// devices may.
std::vector<std::string> s_Consumed;
int Consume(void *, ComMessage *m, uint64_t)
{
    // Recorded before the body is read to its end, because nothing would be unread afterwards.
    s_Consumed.push_back(Unread(m));
    (void)Buffer_ForwardRead(&m->body, m->body.unread);
    return 1;
}

// One message is handed to several interfaces, and one of them reads the body to its end. The bus
// has to put the read cursor back between them, or those that follow would find nothing to copy.
TEST_F(BridgeTest, EveryOtherInterfaceGetsTheBodyFromTheSamePlace)
{
    Bridge bus{};
    ASSERT_EQ(0, Bridge_Initialize(&bus, nullptr));
    BridgeInterface *src = nullptr, *eater = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "src", 0, &src));
    // Created ahead of B and C, so that it stands before them in the bus's list and would spoil
    // their copies if the cursor stayed moved.
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "eater", 0, &eater));
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "B", 0, &b));
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "C", 0, &c));
    eater->upper.MessageReceived = Consume;
    BridgeInterface_SetEnabled(bus.busInterface, 0);  // no transport in this test
    s_Consumed.clear();

    ComMessage m;
    MakeMessage(&m, "headpayload");
    // Skips "head", so the starting place is in the middle of the body. Going back to the very
    // beginning would wrongly deliver "headpayload".
    ASSERT_EQ(0, Buffer_ForwardRead(&m.body, 4));
    EXPECT_EQ(1, Bridge_MessageReceived(&bus, src, &m, 0));
    ASSERT_EQ(s_Consumed.size(), 1u);
    EXPECT_EQ(s_Consumed[0], "payload");
    for (BridgeInterface *iface : {b, c}) {
        SCOPED_TRACE(iface->name);
        ASSERT_EQ(iface->queue.count, 1);
        EXPECT_EQ(BodyOf((ComMessage *)Queue_Peek(&iface->queue)), "payload");
    }
    // The source is left out of the distribution, so a message does not return to the link it came
    // from.
    EXPECT_EQ(src->queue.count, 0);
    EXPECT_EQ(Unread(&m), "payload");  // the source's cursor is where it was

    // Network alone or destination alone is enough; neither is not.
    struct Row {
        const char *name;
        bool network, dst;
        int result;
    };
    const Row rows[] = {
        {"network and destination", true, true, 1},
        {"network only", true, false, 1},
        {"destination only", false, true, 1},
        {"neither", false, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied for each row, so that the count in B can be compared directly with the expected
        // result of 0 or 1.
        BridgeInterface_ClearQueue(b);
        if (!row.network)
            ComValue_Clear(&m.network);
        else
            m.network = Uuid(0x20);
        if (!row.dst)
            ComValue_Clear(&m.dst);
        else
            m.dst = Uuid(0x40);
        EXPECT_EQ(row.result, Bridge_MessageReceived(&bus, src, &m, 0));
        EXPECT_EQ(b->queue.count, row.result);
    }
    // The bus itself has no message to give; outgoing ones wait in the queues of its interfaces.
    EXPECT_EQ(0, Bridge_NextMessage(&bus, &m, 0));
    ComMessage_Dispose(&m);
    Bridge_Dispose(&bus);
}

// The choice goes by hops first, then by time, then by position in the list. The steps below add
// and remove routes so that each rule decides once.
TEST_F(BridgeTest, TheBestInterfaceHasTheFewestHopsThenTheEarliestRoute)
{
    Bridge bus{};
    ASSERT_EQ(0, Bridge_Initialize(&bus, nullptr));
    BridgeInterface *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "A", 0, &a));
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "B", 0, &b));
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "C", 0, &c));

    ComMessage toDevice;  // the message to be routed: network 0x20, destination 0x40
    MakeMessage(&toDevice, "");
    auto teach = [&](BridgeInterface *iface, uint8_t hops, uint64_t time) {
        ComMessage m;
        MakeMessage(&m, "");
        // Routes are learned from where messages come from. Having heard from 0x40 on an
        // interface, the bus can send a message for 0x40 that way, so the source here has to equal
        // the destination of toDevice.
        m.src = Uuid(0x40);
        m.hops = hops;
        m.time = time;
        // Expects 0, a new route. An interface that already knows this address would answer 1 or
        // 2, which is why the route on C is removed before C is taught again.
        EXPECT_EQ(0, BridgeInterface_SetRoute(iface, &m, nullptr));
        ComMessage_Dispose(&m);
    };
    BridgeInterface *best = nullptr;
    EXPECT_EQ(1, Bridge_GetBestInterface(&bus, &toDevice, &best));
    // The local interface is never chosen, even with a route.
    teach(bus.busInterface, 0, 0);
    EXPECT_EQ(1, Bridge_GetBestInterface(&bus, &toDevice, &best));

    teach(a, 2, 500);
    teach(b, 2, 500);
    teach(c, 2, 400);
    EXPECT_EQ(0, Bridge_GetBestInterface(&bus, &toDevice, &best));
    EXPECT_EQ(best, c);  // equal hops: the earlier route
    BridgeInterface_RemoveRoute(c, (BridgeRoute *)LinkedList_GetFirst(&c->routes));
    EXPECT_EQ(0, Bridge_GetBestInterface(&bus, &toDevice, &best));
    // A and B both have 2 hops and time 500; A was created first and wins.
    EXPECT_EQ(best, a);  // a full tie: the first found
    teach(c, 1, 900);
    EXPECT_EQ(0, Bridge_GetBestInterface(&bus, &toDevice, nullptr));
    EXPECT_EQ(0, Bridge_GetBestInterface(&bus, &toDevice, &best));
    // C now has 1 hop at time 900 against 2 hops at time 500, so the later time does not count
    // against it.
    EXPECT_EQ(best, c);  // fewer hops beat an earlier time
    ComMessage_Dispose(&toDevice);
    Bridge_Dispose(&bus);
}

// ---- the road through a bus --------------------------------------------------------------

int DeviceOwnerReceived(void *user, ComMessage *m, uint64_t)
{
    ((std::vector<Received> *)user)->push_back({m->type, m->src, m->id, Unread(m)});
    // Reports the message as taken. What the tests need was copied out first, so nothing here
    // depends on the message living on.
    return 1;
}

TEST_F(BridgeTest, MessagesLeavingTheTransportCarryTheBusSequenceOnePerWork)
{
    Bridge bus{};
    ASSERT_EQ(0, Bridge_Initialize(&bus, nullptr));
    BridgeInterface *cloud = nullptr;
    ASSERT_EQ(0, Bridge_CreateInterface(&bus, "Cloud", 0, &cloud));
    const ComValue unit = Uuid(0x10), net = Uuid(0x20);
    wComDevice *device = nullptr;
    ASSERT_EQ(0, wComTransport_CreateDevice(bus.transport, &unit, &net, &device));
    // One time serves for all the work calls, so sending one message per call does not depend on
    // the clock moving.
    uint64_t now = SystemMonotonicMS(nullptr);
    for (int i = 0; i < 3; i++) {
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComDevice_CreateMessage(device, ComMessage_Type_UnAck, -1, &m));
        m->dst = Uuid(0x40);
        ASSERT_EQ(0, Buffer_AddString(&m->body, ("m" + std::to_string(i)).c_str()));
        ASSERT_EQ(0, wComDevice_SendMessage(device, m, 1000, 1));
    }
    for (int i = 0; i < 3; i++) {
        // Each call lets "BUS" pull one message from the transport, give it a number and pass it
        // to the bus, which queues a copy at "Cloud". Three calls therefore carry the sequences 0,
        // 1 and 2.
        Bridge_Work(&bus, now);
        EXPECT_EQ(cloud->queue.count, i + 1);
    }
    ComMessage out;
    ASSERT_EQ(0, ComMessage_Initialize(&out, ComMessage_Type_UnAck, ComMessage_MAX_SIZE));
    for (uint64_t i = 0; i < 3; i++) {
        ASSERT_EQ(1, BridgeInterface_NextMessage(cloud, &out, now));
        EXPECT_EQ(out.sequence.type, ComValue_Type_UI64);
        EXPECT_EQ(out.sequence.value.ui64, i);
        // The extra zero byte is the terminator that Buffer_AddString stores along with the text.
        EXPECT_EQ(BodyOf(&out), "m" + std::to_string(i) + std::string(1, '\0'));
        // The test filled in just the destination; the source and network come from the device
        // that sent the message.
        EXPECT_EQ(0, ComValue_Compare(&out.src, &unit));
        EXPECT_EQ(0, ComValue_Compare(&out.network, &net));
    }
    ComMessage_Dispose(&out);
    Bridge_Dispose(&bus);
}

// A carrier over one end of a non-blocking socket pair.
struct Carrier {
    // The hooks receive a pointer to this record and not the descriptor itself, so it has to stay
    // in place as long as the link uses it.
    int fd = -1;
};

// Turns read's results into the link's terms: bytes read as a positive count, nothing at the
// moment as 0, a real failure as -1. An end of stream also counts as 0, so a closed peer looks
// like a quiet one.
int Carrier_Read(void *user, uint8_t *buffer, uint32_t size)
{
    const ssize_t n = read(((Carrier *)user)->fd, buffer, size);
    if (n > 0)
        return (int)n;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

// May write less than asked, and returns that smaller count. A full socket buffer gives 0 so that
// the link can try again later.
int Carrier_Write(void *user, const uint8_t *data, uint32_t size)
{
    const ssize_t n = write(((Carrier *)user)->fd, data, size);
    if (n >= 0)
        return (int)n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// The unit's side as the cloud client builds it: link, network layer, the
// interface "Cloud" on a bus, the bus's transport and one device on it. The
// far side is a plain stack (link, network layer, transport, device), the
// cloud router's stand-in.
struct Road {
    // Set to -1 so that Stop can tell descriptors that were opened from those that were not.
    int fds[2] = {-1, -1};
    // Held in the struct because each link keeps using its carrier through a pointer; a local in
    // Start would be gone by the first pass.
    Carrier unitCarrier, routerCarrier;
    DataLink *unitLink = nullptr;
    wComNetwork unitNetwork{};
    Bridge bus{};
    BridgeInterface *cloud = nullptr;
    wComDevice *unitDevice = nullptr;
    std::vector<Received> unitGot;

    DataLink *routerLink = nullptr;
    wComNetwork routerNetwork{};
    wComTransport routerTransport{};
    wComDevice *routerDevice = nullptr;
    std::vector<Received> routerGot;

    // The router's messages name the unit by unitID and net, which must match what the unit's
    // device was created with.
    const ComValue unitID = Uuid(0x10), routerID = Uuid(0x70), net = Uuid(0x20);

    void Start()
    {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // Both ends are worked in turn on one thread, so a read that blocked would wait for bytes
        // which the same thread has yet to write.
        for (int fd : fds)
            ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
        unitCarrier.fd = fds[0];
        routerCarrier.fd = fds[1];

        // The bus comes first because the interface "Cloud" and the unit's device are both created
        // on it.
        ASSERT_EQ(0, Bridge_Initialize(&bus, nullptr));
        ASSERT_EQ(0, DataLink_InitializePtr(&unitLink));
        const DataLinkCarrier uc = {&unitCarrier, nullptr, Carrier_Read, Carrier_Write, nullptr, nullptr, nullptr};
        ASSERT_EQ(0, DataLink_Setup(unitLink, &uc));
        ASSERT_EQ(0, wComNetwork_Initialize(&unitNetwork));
        // From here the layers are tied together in pairs: upper hooks carry messages between
        // link, network layer and "Cloud", while a lower hook lets "Cloud" ask the network layer
        // for its room.
        unitLink->upper = {0, &unitNetwork, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
        ASSERT_EQ(0, Bridge_CreateInterface(&bus, "Cloud", 0, &cloud));
        unitNetwork.upper = {0, cloud, BridgeInterface_NextMessage, BridgeInterface_MessageReceived, nullptr};
        cloud->lower = {0, &unitNetwork, wComNetwork_GetMaxSize};
        ASSERT_EQ(0, wComTransport_CreateDevice(bus.transport, &unitID, &net, &unitDevice));
        unitDevice->upper.user = &unitGot;
        unitDevice->upper.MessageReceived = DeviceOwnerReceived;

        ASSERT_EQ(0, DataLink_InitializePtr(&routerLink));
        const DataLinkCarrier rc = {&routerCarrier, nullptr, Carrier_Read, Carrier_Write, nullptr, nullptr, nullptr};
        ASSERT_EQ(0, DataLink_Setup(routerLink, &rc));
        ASSERT_EQ(0, wComNetwork_Initialize(&routerNetwork));
        ASSERT_EQ(0, wComTransport_Initialize(&routerTransport));
        routerLink->upper = {0, &routerNetwork, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
        // The router's side has no bus in between: its network layer talks to the transport
        // directly, with the same kinds of hooks as on the unit's side.
        routerNetwork.upper = {0, &routerTransport, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr};
        routerTransport.lower = {0, &routerNetwork, wComNetwork_GetMaxSize};
        // Created without a network, which is why RouterCreate puts the network on each message
        // itself.
        ASSERT_EQ(0, wComTransport_CreateDevice(&routerTransport, &routerID, nullptr, &routerDevice));
        routerDevice->upper.user = &routerGot;
        routerDevice->upper.MessageReceived = DeviceOwnerReceived;
    }

    // The unit's link is stepped by the cloud client's prio task on every
    // pass, the bus by the handler's task.
    void Pass(uint64_t now)
    {
        // Both sides are stepped once in a pass. A message needs several passes to get across,
        // since each layer acts on what was left for it earlier.
        DataLink_Work(unitLink, now);
        Bridge_Work(&bus, now);
        DataLink_Work(routerLink, now);
        wComTransport_Work(&routerTransport, now);
    }

    // Moves the clock by 5 before every pass, so the default of 500 passes covers 2500 and 2000
    // passes cover 10000. Timeouts run on this clock, without real waiting. A condition that stays
    // false makes it run for the full number of passes.
    bool Run(const std::function<bool()> &done, int passes = 500)
    {
        for (int i = 0; i < passes; i++) {
            PlatformClock_Advance(5);
            Pass(SystemMonotonicMS(nullptr));
            if (done())
                return true;
        }
        return false;
    }

    // Takes the link away the way the cloud client's disposal does.
    void DropUnitLink()
    {
        // The network layer still holds a pointer to the interface after this, so the link that
        // would call through it has to go as well before anything is stepped. Destroying the
        // interface sets cloud to null, which lets Stop call this again.
        if (cloud)
            Bridge_DestroyInterface(&bus, &cloud);
        if (unitLink)
            DataLink_DisposePtr(&unitLink);
    }

    void Stop()
    {
        // The links go before the layers they point to, and the descriptors are closed last, when
        // no link can use them any more.
        DropUnitLink();
        Bridge_Dispose(&bus);
        wComNetwork_Dispose(&unitNetwork);
        DataLink_DisposePtr(&routerLink);
        wComTransport_Dispose(&routerTransport);
        wComNetwork_Dispose(&routerNetwork);
        // Taken by reference so that the -1 is stored in the array and a descriptor cannot be
        // closed twice.
        for (int &fd : fds) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

    // A message from the router's device to the unit's device.
    ComMessage *RouterCreate(uint32_t type, const std::string &body)
    {
        ComMessage *m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(routerDevice, type, -1, &m));
        // The EXPECT above does not stop the function, so a failed creation has to be caught
        // before the pointer is used.
        if (!m)
            return nullptr;
        m->dst = unitID;
        m->network = net;
        EXPECT_EQ(0, Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()));
        return m;
    }
};

TEST_F(BridgeTest, ARequestFromTheLinkReachesTheDeviceAndItsAnswerGoesBack)
{
    Road road;
    road.Start();
    EventLog log;
    ComMessage *request = road.RouterCreate(ComMessage_Type_Request, "ping");
    ASSERT_NE(request, nullptr);
    // Set before sending, so that no event can pass before the log is listening.
    ASSERT_EQ(0, ComMessage_SetCallback(request, LogEvent, &log));
    ASSERT_EQ(0, wComDevice_SendMessage(road.routerDevice, request, 3000, 1));

    // The request crosses the socket pair, climbs the unit's link and network layer into "Cloud",
    // and reaches the device through the bus and "BUS".
    ASSERT_TRUE(road.Run([&] { return !road.unitGot.empty(); }));
    ASSERT_EQ(road.unitGot.size(), 1u);
    EXPECT_EQ(road.unitGot[0].type, (uint32_t)ComMessage_Type_Request);
    EXPECT_EQ(road.unitGot[0].body, "ping");
    EXPECT_EQ(0, ComValue_Compare(&road.unitGot[0].src, &road.routerID));

    // The answer leaves the bus's transport through "BUS" and "Cloud".
    ComMessage fake;
    ASSERT_EQ(0, ComMessage_Initialize(&fake, ComMessage_Type_Request, 0));
    fake.id = road.unitGot[0].id;
    fake.src = road.routerID;
    fake.dst = road.unitID;
    fake.network = road.net;
    ComMessage *answer = nullptr;
    ASSERT_EQ(0, wComDevice_CreateResponseMessage(road.unitDevice, -1, &fake, &answer));
    ASSERT_EQ(0, Buffer_AddBuffer(&answer->body, "pong", 4));
    ASSERT_EQ(0, wComDevice_SendMessage(road.unitDevice, answer, 2000, 1));
    ComMessage_Dispose(&fake);

    ASSERT_TRUE(road.Run([&] { return log.Count(ComMessage_Event_RESPONSE) > 0; }));
    EXPECT_EQ(log.First(ComMessage_Event_RESPONSE)->answer, "pong");
    // Nothing is left waiting on the way.
    road.Run([&] { return false; }, 100);
    // The 100 extra passes give a late copy or repeat time to turn up before the queue is checked.
    EXPECT_EQ(road.cloud->queue.count, 0);
    road.Stop();
}

// Writes one link frame with the given kind and body, CRCs as the link wants
// them unless broken.
void WriteFrame(int fd, uint8_t kind, const std::string &body, bool breakBodyCRC = false)
{
    // The frame is one byte of kind, two of length with the high byte first, and a CRC over these
    // three. A body of 200 bytes has the length bytes 0x00 and 0xC8, and the whole frame takes 5 +
    // 200 + 2 = 207 bytes.
    std::string f;
    f.push_back((char)kind);
    f.push_back((char)(body.size() >> 8));
    f.push_back((char)(body.size() & 0xFF));
    uint16_t crc = crc16(0xFFFF, f.data(), 3);
    f.push_back((char)(crc >> 8));
    f.push_back((char)(crc & 0xFF));
    // An empty body has no CRC of its own, so such a frame ends after 5 bytes.
    if (!body.empty()) {
        f += body;
        // Started afresh from 0xFFFF and not continued from the CRC of the head, so the two parts
        // are checked separately.
        crc = crc16(0xFFFF, body.data(), (uint32_t)body.size());
        // Flipping one bit of the finished CRC guarantees a mismatch, whatever the body is.
        if (breakBodyCRC)
            crc ^= 1;
        f.push_back((char)(crc >> 8));
        f.push_back((char)(crc & 0xFF));
    }
    ASSERT_EQ((ssize_t)f.size(), write(fd, f.data(), f.size()));
}

TEST_F(BridgeTest, GarbageFromTheLinkIsRefusedAndTheRoadStaysOpen)
{
    Road road;
    road.Start();
    // Writing to the router's end of the pair bypasses the router's link, so the bytes reach the
    // unit exactly as composed here.
    const int routerFd = road.fds[1];
    // Frames that pass the link's checks but whose header is not one, a
    // frame with a broken body CRC, and bytes that are no frame at all.
    const std::string headers[] = {
        std::string("\x01", 1),                       // version only
        std::string("\x01\xff\xff\x00\x63\x00\x00", 7),  // flags promise values, none follow
        std::string("\x01\x02\x00\x00\x08\x01\x09", 7),  // content code 9
        std::string("\x01\x02\x00\x00\x40\x01\x00\x05", 8),  // type 64
        Test_Bytes(200, 7),
    };
    // These frames carry correct CRCs and so get past the link; refusing them is left to the layer
    // that reads the message header.
    for (const std::string &h : headers)
        WriteFrame(routerFd, wComLink_KIND_DATA, h);
    WriteFrame(routerFd, wComLink_KIND_DATA, "\x01\x02\x00\x00\x06\x01\x00", true);
    const std::string junk = Test_Bytes(300, 3);
    ASSERT_EQ((ssize_t)junk.size(), write(routerFd, junk.data(), junk.size()));
    road.Run([&] { return false; }, 50);
    // Checked on both paths: nothing may reach the device, and nothing may be left in the queue of
    // "Cloud".
    EXPECT_TRUE(road.unitGot.empty());
    EXPECT_EQ(road.cloud->queue.count, 0);

    // A frame written by hand from the header layout: UnAck, sequence UI64 0,
    // network and destination as UUIDs, payload "hand".
    std::string header("\x01\x16\x00\x00\x05\x01\x00", 7);
    header += std::string("\x04", 1) + std::string(8, '\0');
    header += std::string("\x0e", 1) + std::string((const char *)road.net.value.id, 16);
    header += std::string("\x0e", 1) + std::string((const char *)road.unitID.value.id, 16);
    WriteFrame(routerFd, wComLink_KIND_DATA, header + "hand");
    // Allows four times the usual passes, because the link may still be working through the junk
    // written before this frame.
    ASSERT_TRUE(road.Run([&] { return !road.unitGot.empty(); }, 2000));
    EXPECT_EQ(road.unitGot[0].type, (uint32_t)ComMessage_Type_UnAck);
    EXPECT_EQ(road.unitGot[0].body, "hand");
    // Emptied so that the next wait ends on the new message and not on the one just checked.
    road.unitGot.clear();

    // A real message still gets through afterwards (the link may have
    // resynchronised or reconnected in between).
    ComMessage *m = road.RouterCreate(ComMessage_Type_UnAck, "after");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(0, wComDevice_SendMessage(road.routerDevice, m, 5000, 5));
    EXPECT_TRUE(road.Run([&] { return !road.unitGot.empty(); }, 2000));
    // The EXPECT above lets the test go on after a failure, and indexing an empty vector would be
    // undefined.
    if (!road.unitGot.empty()) {
        EXPECT_EQ(road.unitGot[0].body, "after");
    }
    road.Stop();
}

TEST_F(BridgeTest, QueuedMessagesWaitForTheLinkAndGoWithItsInterface)
{
    Road road;
    road.Start();
    const uint64_t now = SystemMonotonicMS(nullptr);
    // With nobody pulling, what the device sends waits in the queue of "Cloud".
    for (int i = 0; i < 5; i++) {
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComDevice_CreateMessage(road.unitDevice, ComMessage_Type_UnAck, -1, &m));
        m->dst = road.routerID;
        ASSERT_EQ(0, Buffer_AddString(&m->body, ("w" + std::to_string(i)).c_str()));
        ASSERT_EQ(0, wComDevice_SendMessage(road.unitDevice, m, 60000, 1));
    }
    // Just the bus is stepped, not the whole road, so the unit's link gets no turn to pull. One
    // message moves per call; the other five calls show that nothing is queued twice.
    for (int i = 0; i < 10; i++)
        Bridge_Work(&road.bus, now);
    EXPECT_EQ(road.cloud->queue.count, 5);

    // When the link pulls again they leave in order.
    ASSERT_TRUE(road.Run([&] { return road.routerGot.size() == 5; }));
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(road.routerGot[i].body, "w" + std::to_string(i) + std::string(1, '\0'));

    // Messages still queued when the link and its interface go are released
    // with it, and the bus goes on without them.
    for (int i = 0; i < 3; i++) {
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComDevice_CreateMessage(road.unitDevice, ComMessage_Type_UnAck, -1, &m));
        m->dst = road.routerID;
        ASSERT_EQ(0, wComDevice_SendMessage(road.unitDevice, m, 60000, 1));
        // One call after each message is enough to move it into the queue of "Cloud", which makes
        // three in all.
        Bridge_Work(&road.bus, now);
    }
    EXPECT_EQ(road.cloud->queue.count, 3);
    road.DropUnitLink();
    // The remaining interface is "BUS", which belongs to the bus itself and not to the link.
    EXPECT_EQ(road.bus.interfaces.count, 1);
    // Later work must not reach for the interface that is gone, or for its released messages.
    for (int i = 0; i < 5; i++)
        Bridge_Work(&road.bus, now + 100 + (uint64_t)i);
    // Stop calls DropUnitLink a second time, which its null checks allow.
    road.Stop();
}

}  // namespace
