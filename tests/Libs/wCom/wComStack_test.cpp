// Two complete device-protocol stacks (link, network layer, transport, device,
// session) talking over a real line: a pty pair with the serial link framing,
// and a loopback TCP connection with the cloud link framing. Both stacks run
// in this process; the test alternates their work passes and moves the manual
// clock, never sleeping. The carriers can lose every n-th data frame.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComLink.h"
#include "tests/Libs/wCom/wComTestPair.h"

using namespace wcomtest;

namespace {

// ---- a carrier over a non-blocking descriptor --------------------------------------

struct Carrier {
    int fd = -1;
    uint32_t loseEvery = 0;  // 0: nothing is lost; n: every n-th data frame
    uint32_t dataFrames = 0;
    uint32_t lost = 0;
    uint32_t frameLeft = 0;  // bytes of the frame being written or lost
    bool losing = false;
    uint64_t written = 0;    // bytes handed to the descriptor
    uint64_t read = 0;       // bytes taken from it
};

int Carrier_Read(void *user, uint8_t *buffer, uint32_t size)
{
    auto *c = (Carrier *)user;
    const ssize_t n = read(c->fd, buffer, size);
    if (n > 0) {
        c->read += (uint64_t)n;
        return (int)n;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

// The links hand over a frame from its first byte on, so the head tells how
// long it is and whether it is a data frame to be lost.
int Carrier_Write(void *user, const uint8_t *data, uint32_t size)
{
    auto *c = (Carrier *)user;
    if (c->frameLeft == 0) {
        if (size < wComLink_HEAD_SIZE)
            return -1;
        const uint32_t n = (uint32_t)data[1] << 8 | data[2];
        c->frameLeft = n == 0 ? wComLink_HEAD_SIZE : n + 7;
        c->losing = false;
        if (data[0] == wComLink_KIND_DATA) {
            c->dataFrames++;
            c->losing = c->loseEvery != 0 && c->dataFrames % c->loseEvery == 0;
            c->lost += c->losing;
        }
    }
    const uint32_t take = size < c->frameLeft ? size : c->frameLeft;
    if (c->losing) {
        c->frameLeft -= take;
        return (int)take;
    }
    const ssize_t w = write(c->fd, data, take);
    if (w > 0) {
        c->frameLeft -= (uint32_t)w;
        c->written += (uint64_t)w;
        return (int)w;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

// ---- one stack ------------------------------------------------------------------------

enum class Line { Serial, Tcp };

struct Stack {
    Line line = Line::Serial;
    Carrier carrier;
    wComLink link{};
    DataLink *dataLink = nullptr;
    wComNetwork network{};
    wComTransport transport{};
    wComDevice *device = nullptr;
    wComSession *session = nullptr;
    std::vector<Received> received;
    std::function<void(Stack &, ComMessage *, uint64_t)> onMessage;
};

int Stack_SessionReceived(void *user, ComMessage *m, uint64_t now)
{
    auto *s = (Stack *)user;
    s->received.push_back({m->type, m->src, m->id, Unread(m)});
    if (s->onMessage)
        s->onMessage(*s, m, now);
    return 1;
}

// Builds one stack the way a unit's start-up function does: the link over the
// carrier (serial framing on a serial line, the cloud link's framing on TCP),
// the network layer on it, the transport on that, a device with the given id
// and one session with function STRING(Test).
void Stack_Start(Stack &s, Line line, int fd, const ComValue &id)
{
    s.line = line;
    s.carrier.fd = fd;
    ASSERT_EQ(0, wComNetwork_Initialize(&s.network));
    ASSERT_EQ(0, wComTransport_Initialize(&s.transport));
    const wComUpperInterface toNetwork = {0, &s.network, wComNetwork_NextMessage,
                                          wComNetwork_MessageReceived, nullptr};
    if (line == Line::Serial) {
        ASSERT_EQ(0, wComLink_Initialize(&s.link, &s.carrier, nullptr, Carrier_Read, Carrier_Write,
                                         nullptr));
        s.link.upper = toNetwork;
        s.network.lower = {0, &s.link, wComLink_GetMaxSize};
    } else {
        ASSERT_EQ(0, DataLink_InitializePtr(&s.dataLink));
        const DataLinkCarrier carrier = {&s.carrier, nullptr, Carrier_Read, Carrier_Write,
                                         nullptr,     nullptr, nullptr};
        ASSERT_EQ(0, DataLink_Setup(s.dataLink, &carrier));
        s.dataLink->upper = toNetwork;
    }
    s.network.upper = {0, &s.transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                       nullptr};
    s.transport.lower = {0, &s.network, wComNetwork_GetMaxSize};
    ASSERT_EQ(0, wComTransport_CreateDevice(&s.transport, &id, nullptr, &s.device));
    const ComValue function = Str("Test");
    ASSERT_EQ(0, wComDevice_CreateSession(s.device, nullptr, &function, nullptr, nullptr, &s.session));
    s.session->upper.user = &s;
    s.session->upper.MessageReceived = Stack_SessionReceived;
}

void Stack_Work(Stack &s, uint64_t now)
{
    if (s.line == Line::Serial)
        wComLink_Work(&s.link, now);
    else
        DataLink_Work(s.dataLink, now);
    wComTransport_Work(&s.transport, now);
}

void Stack_Stop(Stack &s)
{
    wComTransport_Dispose(&s.transport);
    wComSession_Dispose(s.session);
    s.session = nullptr;
    if (s.dataLink)
        DataLink_DisposePtr(&s.dataLink);
    wComLink_Dispose(&s.link);
    wComNetwork_Dispose(&s.network);
    if (s.carrier.fd >= 0)
        close(s.carrier.fd);
    s.carrier.fd = -1;
}

// A message from the stack's device to dst, on the session's function.
ComMessage *Stack_Create(Stack &s, uint32_t type, const ComValue &dst, const std::string &body)
{
    ComMessage *m = nullptr;
    EXPECT_EQ(0, wComDevice_CreateMessage(s.device, type, -1, &m));
    if (!m)
        return nullptr;
    m->dst = dst;
    m->function = Str("Test");
    EXPECT_EQ(0, Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()));
    return m;
}

// ---- the two lines ---------------------------------------------------------------------

bool NonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A pty pair in raw mode: what one side writes the other reads unchanged.
bool OpenSerialPair(int fds[2])
{
    if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0)
        return false;
    termios t;
    if (tcgetattr(fds[1], &t) != 0)
        return false;
    cfmakeraw(&t);
    return tcsetattr(fds[1], TCSANOW, &t) == 0 && NonBlocking(fds[0]) && NonBlocking(fds[1]);
}

// Two connected non-blocking sockets over 127.0.0.1, through a listening
// socket on a port of the system's choosing.
bool OpenTcpPair(int fds[2])
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    bool ok = bind(listener, (sockaddr *)&addr, sizeof addr) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, (sockaddr *)&addr, &len) == 0;
    fds[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && fds[0] >= 0 && NonBlocking(fds[0]);
    if (ok && connect(fds[0], (sockaddr *)&addr, sizeof addr) != 0 && errno != EINPROGRESS)
        ok = false;
    // The handshake is the kernel's; wait for it on the descriptors, not on time.
    pollfd p = {listener, POLLIN, 0};
    ok = ok && poll(&p, 1, 5000) == 1;
    fds[1] = ok ? accept(listener, nullptr, nullptr) : -1;
    ok = ok && fds[1] >= 0 && NonBlocking(fds[1]);
    pollfd q = {fds[0], POLLOUT, 0};
    int error = 0;
    socklen_t elen = sizeof error;
    ok = ok && poll(&q, 1, 5000) == 1 && getsockopt(fds[0], SOL_SOCKET, SO_ERROR, &error, &elen) == 0 &&
         error == 0;
    // Frames are small and go one by one: no waiting for more to fill a segment.
    const int one = 1;
    ok = ok && setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
         setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    close(listener);
    return ok;
}

class wComStackTest : public ::testing::TestWithParam<Line> {
protected:
    std::unique_ptr<Stack> a = std::make_unique<Stack>();
    std::unique_ptr<Stack> b = std::make_unique<Stack>();
    int32_t liveAtStart = 0;

    void SetUp() override
    {
        liveAtStart = g_WAllocator_Test.live;
        int fds[2] = {-1, -1};
        const bool opened = GetParam() == Line::Serial ? OpenSerialPair(fds) : OpenTcpPair(fds);
        if (!opened) {
            for (int fd : fds)
                if (fd >= 0)
                    close(fd);
            GTEST_SKIP() << "no " << (GetParam() == Line::Serial ? "pty pair" : "loopback TCP")
                         << " on this machine: " << strerror(errno);
        }
        Stack_Start(*a, GetParam(), fds[0], Uuid(0x10));
        Stack_Start(*b, GetParam(), fds[1], Uuid(0x40));
        // The peer answers every Request with "re:" and the request's body,
        // confirmed (proto WCOM).
        b->onMessage = [](Stack &s, ComMessage *m, uint64_t) {
            if (m->type != ComMessage_Type_Request)
                return;
            ComMessage *r = nullptr;
            ASSERT_EQ(0, wComDevice_CreateResponseMessage(s.device, -1, m, &r));
            r->proto = ComMessage_ProtoType_WCOM;
            const std::string body = "re:" + Unread(m);
            ASSERT_EQ(0, Buffer_AddBuffer(&r->body, body.data(), (uint32_t)body.size()));
            ASSERT_EQ(0, ComMessage_SetCallback(r, LogEvent, &s_answerLog));
            ASSERT_EQ(0, wComDevice_SendMessage(s.device, r, 3000, 1));
        };
        s_answerLog = EventLog{};
        // Both links come up before anything is sent.
        (void)Pump([] { return false; }, 5);
    }

    void TearDown() override
    {
        if (!a->session)
            return;
        Stack_Stop(*a);
        Stack_Stop(*b);
        EXPECT_EQ(liveAtStart, g_WAllocator_Test.live) << "blocks left allocated";
    }

    bool InFlight() const
    {
        return a->carrier.written != b->carrier.read || b->carrier.written != a->carrier.read;
    }

    // Alternates the stacks' work passes until done() or the number of passes.
    // The clock moves stepMs only while no byte is on its way between them, so
    // the machine's own latency never counts as protocol time.
    bool Pump(const std::function<bool()> &done, int passes, uint64_t stepMs = 1)
    {
        int spins = 0;
        for (int i = 0; i < passes;) {
            const uint64_t now = SystemMonotonicMS(nullptr);
            Stack_Work(*a, now);
            Stack_Work(*b, now);
            if (done())
                return true;
            if (InFlight()) {
                if (++spins > 2000000) {
                    ADD_FAILURE() << "bytes stopped on their way";
                    return false;
                }
                sched_yield();
                continue;
            }
            spins = 0;
            PlatformClock_Advance(stepMs);
            i++;
        }
        return false;
    }

    ComMessage *Send(uint32_t type, const std::string &body, EventLog &log, uint64_t timeout,
                     int32_t tries, const ComValue *dst = nullptr)
    {
        ComMessage *m = Stack_Create(*a, type, dst ? *dst : b->device->deviceID, body);
        EXPECT_EQ(0, ComMessage_SetCallback(m, LogEvent, &log));
        EXPECT_EQ(0, wComDevice_SendMessage(a->device, m, timeout, tries));
        return m;
    }

    static EventLog s_answerLog;  // events of b's responses
};

EventLog wComStackTest::s_answerLog;

TEST_P(wComStackTest, RequestsAnswersAndConfirmsCrossTheLine)
{
    EventLog request;
    Send(ComMessage_Type_Request, "hello", request, 3000, 3);
    ASSERT_TRUE(Pump([&] { return s_answerLog.Count(ComMessage_Event_REMOVED) > 0; }, 5000));
    ASSERT_EQ(1u, b->received.size());
    EXPECT_EQ("hello", b->received[0].body);
    EXPECT_EQ(0, ComValue_Compare(&a->device->deviceID, &b->received[0].src));
    EXPECT_EQ(1u, request.Count(ComMessage_Event_SENT));
    EXPECT_EQ(0u, request.Count(ComMessage_Event_RESENT));
    ASSERT_EQ(1u, request.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ("re:hello", request.First(ComMessage_Event_RESPONSE)->answer);
    EXPECT_EQ(1u, request.Count(ComMessage_Event_REMOVED));
    // The answer was confirmed by the requester's transport.
    EXPECT_EQ(1u, s_answerLog.Count(ComMessage_Event_CONFIRMED));
    EXPECT_EQ(0u, s_answerLog.Count(ComMessage_Event_TIMEOUT));

    // An Ack is confirmed by the peer's transport once its session took it.
    EventLog ack;
    Send(ComMessage_Type_Ack, "note", ack, 3000, 3);
    ASSERT_TRUE(Pump([&] { return ack.Count(ComMessage_Event_REMOVED) > 0; }, 5000));
    EXPECT_EQ(1u, ack.Count(ComMessage_Event_CONFIRMED));
    EXPECT_EQ(0u, ack.Count(ComMessage_Event_TIMEOUT));
    ASSERT_EQ(2u, b->received.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_Ack, b->received[1].type);
    ASSERT_TRUE(Pump([&] { return a->transport.queue.count == 0 && b->transport.queue.count == 0; },
                     3000));
}

TEST_P(wComStackTest, LostFramesAreMadeGoodByRetries)
{
    // The sessions' keep-alives share the line; a period of 3 or 4 frames
    // lines up with them and with the retries, so that every try is lost.
    a->carrier.loseEvery = 5;
    b->carrier.loseEvery = 5;
    uint32_t resent = 0;
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EventLog log;
        const std::string body = "question " + std::to_string(i);
        Send(ComMessage_Type_Request, body, log, 3000, 3);
        ASSERT_TRUE(Pump([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 6000));
        ASSERT_EQ(1u, log.Count(ComMessage_Event_RESPONSE));
        EXPECT_EQ("re:" + body, log.First(ComMessage_Event_RESPONSE)->answer);
        EXPECT_EQ(0u, log.Count(ComMessage_Event_TIMEOUT));
        resent += (uint32_t)log.Count(ComMessage_Event_RESENT);
    }
    EXPECT_GT(a->carrier.lost + b->carrier.lost, 0u);
    EXPECT_GT(resent, 0u);
}

TEST_P(wComStackTest, SilenceIsReportedAsTimeouts)
{
    a->carrier.loseEvery = 1;
    EventLog request, unack, big;
    const uint64_t start = SystemMonotonicMS(nullptr);
    Send(ComMessage_Type_Request, "anyone?", request, 3000, 3);
    Send(ComMessage_Type_UnAck, "fire and forget", unack, 1000, 2);
    Send(ComMessage_Type_Request, Pattern(3000, 1), big, 3000, 3);
    ASSERT_TRUE(Pump([&] { return big.Count(ComMessage_Event_REMOVED) > 0; }, 20000));

    // Sent, again after 1000 and 2000 ms, given up after 3000 ms.
    ASSERT_EQ(1u, request.Count(ComMessage_Event_SENT));
    ASSERT_EQ(2u, request.Count(ComMessage_Event_RESENT));
    ASSERT_EQ(1u, request.Count(ComMessage_Event_TIMEOUT));
    EXPECT_NEAR((double)(start + 3000), (double)request.First(ComMessage_Event_TIMEOUT)->time, 3.0);
    EXPECT_NEAR((double)(start + 1000), (double)request.First(ComMessage_Event_RESENT)->time, 3.0);
    // What expects no answer is done once both tries are made.
    EXPECT_EQ(1u, unack.Count(ComMessage_Event_DONE));
    EXPECT_EQ(0u, unack.Count(ComMessage_Event_TIMEOUT));
    // A transfer in segments gives up 2 x 3000 + 2000 ms after it started.
    ASSERT_EQ(1u, big.Count(ComMessage_Event_TIMEOUT));
    EXPECT_NEAR((double)(start + 8000), (double)big.First(ComMessage_Event_TIMEOUT)->time, 3.0);
    EXPECT_EQ(0u, big.Count(ComMessage_Event_CONFIRMED));
    EXPECT_TRUE(b->received.empty());
}

TEST_P(wComStackTest, KilobytesTravelInSegmentsBothWays)
{
    // The peer answers with a body larger than a frame too.
    b->onMessage = [](Stack &s, ComMessage *m, uint64_t) {
        if (m->type != ComMessage_Type_Request)
            return;
        ComMessage *r = nullptr;
        ASSERT_EQ(0, wComDevice_CreateResponseMessage(s.device, -1, m, &r));
        r->proto = ComMessage_ProtoType_WCOM;
        const std::string body = Pattern(5000, 99);
        ASSERT_EQ(0, Buffer_AddBuffer(&r->body, body.data(), (uint32_t)body.size()));
        ASSERT_EQ(0, wComDevice_SendMessage(s.device, r, 3000, 3));
    };
    struct Row {
        const char *name;
        uint32_t loseEvery;
    } rows[] = {{"clean line", 0}, {"every 7th frame lost", 7}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        a->carrier.loseEvery = b->carrier.loseEvery = row.loseEvery;
        b->received.clear();
        EventLog log;
        const std::string question = Pattern(6000, 5);
        Send(ComMessage_Type_Request, question, log, 3000, 3);
        ASSERT_TRUE(Pump([&] { return log.Count(ComMessage_Event_RESPONSE) > 0; }, 30000));
        ASSERT_GE(b->received.size(), 1u);
        EXPECT_EQ(question, b->received[0].body);
        EXPECT_EQ(Pattern(5000, 99), log.First(ComMessage_Event_RESPONSE)->answer);
        EXPECT_GE(log.Count(ComMessage_Event_SEGMENTEDRESPONSE), 2u);
        EXPECT_EQ(1u, log.Count(ComMessage_Event_CONFIRMED));
        ASSERT_TRUE(Pump([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 10000));
        // The answer ends the request; nothing times out afterwards.
        EXPECT_EQ(0u, log.Count(ComMessage_Event_TIMEOUT));
        EXPECT_LT(log.First(ComMessage_Event_REMOVED)->time - log.First(ComMessage_Event_RESPONSE)->time,
                  100u);
        if (row.loseEvery) {
            EXPECT_GT(a->carrier.lost + b->carrier.lost, 0u);
        }
        ASSERT_TRUE(Pump([&] { return a->transport.queue.count == 0 && b->transport.queue.count == 0 &&
                                      a->device->receivers.count == 0 && b->device->receivers.count == 0; },
                         30000));
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, wComStackTest, ::testing::Values(Line::Serial, Line::Tcp),
                         [](const ::testing::TestParamInfo<Line> &info) {
                             return info.param == Line::Serial ? "Pty" : "Tcp";
                         });

}  // namespace
