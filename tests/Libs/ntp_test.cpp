// The NTP client against a small SNTP server on loopback
// (tests/peers/ntp_peer.py): the request on the wire, the transmit time
// handed to the callback, replies of the wrong size, a lost request sent
// again, a silent server, lookups that fail, disposal during a query, and
// the conversion of NTP seconds to Unix milliseconds. The clock is the manual
// one; waits for datagrams are bounded polls.

#include "Libs/ntp.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/UDP/UDPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/WAllocator.h"
#include "tests/peers/udp_Peers.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kPeer = VESK_SOURCE_DIR "/tests/peers/ntp_peer.py";
constexpr uint32_t k2024 = 3913056000u;           // 2024-01-01T00:00:00Z in NTP seconds
constexpr uint64_t k2024Ms = 1704067200000ull;    // the same in Unix milliseconds

std::vector<std::string> s_log;

void CaptureLine(VLog_Sink *, const VLog_Record *record)
{
    s_log.push_back(std::string(VLog_LevelString(record->level)) + " " + record->tag + " " + record->text);
}

struct Calls {
    int count = 0;
    NTPClient *client = nullptr;
    uint64_t now = 0;
    int status = -1;
    void *user = nullptr;
    uint64_t time = 0;
    bool disposeInCallback = false;
};

void Callback(NTPClient *client, uint64_t now, int status, void *user, uint64_t time)
{
    Calls *c = static_cast<Calls *>(user);
    c->count++;
    c->client = client;
    c->now = now;
    c->status = status;
    c->user = user;
    c->time = time;
    if (c->disposeInCallback)
        NTPClient_Dispose(client);
}

// A UDP socket on 127.0.0.1 that never answers.
struct SilentServer {
    int fd = -1;
    uint16_t port = 0;
    SilentServer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentServer()
    {
        if (fd >= 0)
            close(fd);
    }
    // The datagrams that arrived, as hex.
    std::vector<std::string> Drain()
    {
        std::vector<std::string> out;
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 50) == 1) {
            uint8_t buffer[512];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            out.push_back(UdpTest_Hex(buffer, (size_t)n));
        }
        return out;
    }
};

const std::string kRequestHex = "1b" + std::string(94, '0');

class NTPClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(VLog_Initialize(), 0);
        VLog_AddSink(&sink);
        s_log.clear();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    }
    void TearDown() override
    {
        UdpTest_Stop(&peer);
        NTPClient_DisposeGlobal();
        Vesk_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        VLog_Shutdown();
        EXPECT_EQ(NTPClient_SetServer("pool.ntp.org", 123), 0);
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }
    // Starts the SNTP peer and points the client at it.
    void StartPeer(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {VESK_PYTHON, kPeer};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(UdpTest_Start(&peer, argv, Test_TempDir() + "/ntp_peer.log"));
        std::string line;
        ASSERT_TRUE(UdpTest_WaitLine(&peer, "PORT ", 10000, &line)) << Test_ReadFile(Test_TempDir() + "/ntp_peer.log");
        ASSERT_EQ(NTPClient_SetServer("127.0.0.1", (uint16_t)std::stoi(line.substr(5))), 0);
    }
    NTPClient *Client() const { return g_NTPClient; }
    int State() const { return g_NTPClient ? g_NTPClient->state : -1; }
    // One pass of the task worker (which may spend a pass freeing the task
    // of an earlier query).
    void Pass() { StateMachineWorker_Work(nullptr); }
    // One step of the running query, as its task takes it.
    void Step()
    {
        ASSERT_NE(g_NTPClient, nullptr);
        ASSERT_NE(g_NTPClient->task, nullptr);
        NTPClient_Work(g_NTPClient->task, SystemMonotonicMS(nullptr));
    }
    // Waits (bounded) until the client's socket has a datagram.
    bool ReplyWaiting(int timeoutMs)
    {
        if (!g_NTPClient || !g_NTPClient->udp || !g_NTPClient->udp->socket)
            return false;
        pollfd p = {Socket_GetFD(g_NTPClient->udp->socket), POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }
    // Passes until the client is idle again or the callback ran, waiting for
    // replies while it waits for one; the clock does not move.
    void RunQuery(const Calls &calls, int passes = 40)
    {
        for (int i = 0; i < passes && State() != NTPClient_State_Idle && State() != -1; i++) {
            if (State() == NTPClient_State_Waiting && calls.count == 0)
                ReplyWaiting(200);
            Pass();
        }
    }
    // The requests the peer saw, once it has reported count of them.
    std::vector<std::string> PeerRequests(size_t count)
    {
        UdpTest_WaitLines(&peer, "REQUEST ", count, 5000);
        return UdpTest_Lines(&peer, "REQUEST ");
    }

    VLog_Sink sink{"capture", VLOG_TRC, CaptureLine, nullptr, nullptr};
    UdpTestProcess peer;
    int32_t liveBefore = 0;
};

// ---- a query ---------------------------------------------------------------------------------------

TEST_F(NTPClientTest, QueryHandsTheServerTimeToTheCallback)
{
    StartPeer({"--seconds", std::to_string(k2024), "--fraction", "2147483648", "--answers", "2"});
    const uint32_t wallSteps = g_PlatformClockSteps.count;
    const uint8_t wasSet = g_SystemTimeMS_IsSet;
    for (int query = 0; query < 2; query++) {
        SCOPED_TRACE(query);
        Calls calls;
        ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
        EXPECT_EQ(State(), NTPClient_State_Connecting);
        ASSERT_NE(Client()->udp, nullptr);
        ASSERT_NE(Client()->task, nullptr);
        EXPECT_STREQ(Client()->task->name.text, "NTPClient");

        Step();
        EXPECT_EQ(State(), NTPClient_State_Sending);
        Step();
        EXPECT_EQ(State(), NTPClient_State_Waiting);
        PlatformClock_Advance(25);
        ASSERT_TRUE(ReplyWaiting(5000));
        Step();
        EXPECT_EQ(calls.count, 1);
        EXPECT_EQ(calls.status, NTPClient_Status_Reply);
        EXPECT_EQ(calls.time, k2024Ms);  // the fraction is dropped
        EXPECT_EQ(calls.user, &calls);
        EXPECT_EQ(calls.client, Client());
        EXPECT_EQ(calls.now, SystemMonotonicMS(nullptr));
        EXPECT_EQ(State(), NTPClient_State_Finishing);
        Step();
        EXPECT_EQ(State(), NTPClient_State_Idle);
        EXPECT_EQ(Client()->udp, nullptr);
        EXPECT_EQ(Client()->task, nullptr);
        EXPECT_EQ(Client()->callback, nullptr);
        EXPECT_EQ(Client()->user, nullptr);
        EXPECT_EQ(calls.count, 1);
    }
    // Two requests on the wire, each 0x1B and 47 zero bytes.
    EXPECT_EQ(PeerRequests(2), (std::vector<std::string>{"48 " + kRequestHex, "48 " + kRequestHex}));
    // The client sets no clock itself.
    EXPECT_EQ(g_PlatformClockSteps.count, wallSteps);
    EXPECT_EQ(g_SystemTimeMS_IsSet, wasSet);
}

TEST_F(NTPClientTest, AGetWhileAQueryRunsIsBusyAndChangesNothing)
{
    StartPeer({});
    Calls first, second;
    ASSERT_EQ(NTPClient_Get(Client(), &first, Callback), 0);
    Pass();
    UDPClient *udp = Client()->udp;
    StateMachineTask *task = Client()->task;
    EXPECT_EQ(NTPClient_Get(nullptr, &second, Callback), 1);
    EXPECT_EQ(State(), NTPClient_State_Sending);
    EXPECT_EQ(Client()->udp, udp);
    EXPECT_EQ(Client()->task, task);
    EXPECT_EQ(Client()->user, &first);
    RunQuery(first);
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(first.status, NTPClient_Status_Reply);
    EXPECT_EQ(second.count, 0);
}

TEST_F(NTPClientTest, RepliesOfAnotherLengthThan48AreIgnored)
{
    // Three replies to the one request: 47, 49 and 48 bytes, with the
    // transmit seconds k2024, k2024 + 1 and k2024 + 2.
    StartPeer({"--seconds", std::to_string(k2024), "--lengths", "47,49,48"});
    Calls calls;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
    Pass();
    Pass();
    ASSERT_EQ(State(), NTPClient_State_Waiting);
    for (int i = 0; i < 3 && calls.count == 0; i++) {
        ASSERT_TRUE(ReplyWaiting(5000));
        Pass();
    }
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.status, NTPClient_Status_Reply);
    EXPECT_EQ(calls.time, k2024Ms + 2000);
}

// A lost request or reply does not end the query: after 3000 ms without a
// reply the request goes out again on the next pass.
TEST_F(NTPClientTest, ALostRequestIsSentAgainAfterTheReplyTimeout)
{
    StartPeer({"--drop", "1", "--seconds", std::to_string(k2024)});
    Calls calls;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
    Step();
    Step();
    ASSERT_EQ(State(), NTPClient_State_Waiting);
    ASSERT_TRUE(UdpTest_WaitLine(&peer, "DROPPED", 5000, nullptr)) << peer.output;
    EXPECT_FALSE(ReplyWaiting(100));

    PlatformClock_Advance(NTPClient_REPLY_TIMEOUT_MS - 1);
    Step();
    EXPECT_EQ(State(), NTPClient_State_Waiting);
    EXPECT_EQ(PeerRequests(1).size(), 1u);
    PlatformClock_Advance(1);
    Step();
    EXPECT_EQ(State(), NTPClient_State_Sending);
    Step();
    EXPECT_EQ(State(), NTPClient_State_Waiting);
    ASSERT_TRUE(ReplyWaiting(5000)) << peer.output;
    Step();
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.status, NTPClient_Status_Reply);
    EXPECT_EQ(calls.time, k2024Ms);
    Step();
    EXPECT_EQ(State(), NTPClient_State_Idle);
    EXPECT_EQ(PeerRequests(2), (std::vector<std::string>{"48 " + kRequestHex, "48 " + kRequestHex}));
}

TEST_F(NTPClientTest, ASilentServerEndsTheQueryAfterThreeTries)
{
    SilentServer server;
    ASSERT_GT(server.port, 0);
    ASSERT_EQ(NTPClient_SetServer("127.0.0.1", server.port), 0);
    Calls calls;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
    Step();  // connect
    for (uint8_t attempt = 0; attempt < NTPClient_TRIES; attempt++) {
        SCOPED_TRACE(attempt);
        Step();  // send
        ASSERT_EQ(State(), NTPClient_State_Waiting);
        EXPECT_EQ(server.Drain(), std::vector<std::string>{kRequestHex});
        Step();
        EXPECT_EQ(State(), NTPClient_State_Waiting);
        PlatformClock_Advance(NTPClient_REPLY_TIMEOUT_MS);
        Step();  // the try is over
        EXPECT_EQ(calls.count, attempt + 1 < NTPClient_TRIES ? 0 : 1);
        if (attempt + 1 < NTPClient_TRIES) {
            EXPECT_EQ(State(), NTPClient_State_Sending);
        }
    }
    EXPECT_EQ(calls.status, NTPClient_Status_Failed);
    EXPECT_EQ(calls.time, 0u);
    EXPECT_EQ(State(), NTPClient_State_Finishing);
    Step();
    EXPECT_EQ(State(), NTPClient_State_Idle);
    EXPECT_TRUE(server.Drain().empty());  // three requests in all
    ASSERT_FALSE(s_log.empty());
    EXPECT_EQ(s_log.back(), "WRN NTPClient NTPClient_Work: no reply after 3 requests");

    // Idle again: a new query can start.
    Calls again;
    EXPECT_EQ(NTPClient_Get(nullptr, &again, Callback), 0);
}

TEST_F(NTPClientTest, AServerThatCannotBeReachedGivesOneCallbackWithStatusOne)
{
    // No resolver runs here, so a name cannot be looked up; a name with an
    // empty label cannot even be asked for.
    for (const char *host : {"ntp.example", "bad..name"}) {
        SCOPED_TRACE(host);
        ASSERT_EQ(NTPClient_SetServer(host, 123), 0);
        Calls calls;
        ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
        RunQuery(calls, 5);
        EXPECT_EQ(calls.count, 1);
        EXPECT_EQ(calls.status, NTPClient_Status_Failed);
        EXPECT_EQ(calls.time, 0u);
        EXPECT_EQ(State(), NTPClient_State_Idle);
        EXPECT_EQ(Client()->udp, nullptr);
    }
}

TEST_F(NTPClientTest, APendingLookupKeepsTheQueryConnecting)
{
    SilentServer resolver;
    ASSERT_EQ(Vesk_DNSClient_Initialize(0x7F000001u, resolver.port), 0);
    ASSERT_EQ(NTPClient_SetServer("ntp.example", 123), 0);
    Calls calls;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
    for (int i = 0; i < 10; i++) {
        PlatformClock_Advance(100);
        Pass();
        EXPECT_EQ(State(), NTPClient_State_Connecting);
    }
    EXPECT_EQ(calls.count, 0);
    EXPECT_FALSE(resolver.Drain().empty());  // the name went to the resolver
}

// ---- disposal ----------------------------------------------------------------------------------------

TEST_F(NTPClientTest, DisposeFromTheCallbackReleasesTheClientOnTheNextPass)
{
    ASSERT_EQ(NTPClient_SetServer("ntp.example", 123), 0);  // fails at once
    Calls calls;
    calls.disposeInCallback = true;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
    Pass();
    EXPECT_EQ(calls.count, 1);
    ASSERT_NE(g_NTPClient, nullptr);
    EXPECT_EQ(State(), NTPClient_State_Dispose);
    Pass();
    EXPECT_EQ(g_NTPClient, nullptr);  // released, and the global cleared
    Pass();
    EXPECT_EQ(calls.count, 1);
}

TEST_F(NTPClientTest, DisposeOfAnIdleClientReleasesItAtOnce)
{
    NTPClient *client = nullptr;
    ASSERT_EQ(NTPClient_InitializePtr(&client), 0);
    NTPClient_Dispose(client);  // nothing would come back for it later
    NTPClient_Dispose(g_NTPClient);
    EXPECT_EQ(g_NTPClient, nullptr);
    NTPClient_Dispose(nullptr);
}

TEST_F(NTPClientTest, DisposePtrDuringAQueryDeletesEverything)
{
    SilentServer server;
    ASSERT_EQ(NTPClient_SetServer("127.0.0.1", server.port), 0);
    Calls calls;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
    Step();
    Step();
    ASSERT_EQ(State(), NTPClient_State_Waiting);
    NTPClient_DisposeGlobal();
    EXPECT_EQ(g_NTPClient, nullptr);
    for (int i = 0; i < 3; i++)
        Pass();  // the deleted task never runs again
    EXPECT_EQ(calls.count, 0);
    NTPClient_DisposeGlobal();  // twice is harmless
}

// ---- failures of Get ---------------------------------------------------------------------------------

TEST_F(NTPClientTest, FailuresOfGetLeaveTheClientIdle)
{
    EXPECT_EQ(NTPClient_Get(nullptr, nullptr, nullptr), 0);  // a callback is not required
    NTPClient_DisposeGlobal();
    EXPECT_EQ(NTPClient_Get(nullptr, nullptr, Callback), -2);  // no client at all
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    Pass();  // frees the task of the disposed client

    const int32_t live = g_WAllocator_Test.live;
    std::vector<int> results;
    for (int failIn = 0; failIn < 10; failIn++) {
        SCOPED_TRACE(failIn);
        Calls calls;
        g_WAllocator_Test.failIn = failIn;
        int r = NTPClient_Get(nullptr, &calls, Callback);
        g_WAllocator_Test.failIn = -1;
        results.push_back(r);
        if (r == 0)
            break;
        EXPECT_TRUE(r == -1 || r == -3) << r;
        EXPECT_EQ(State(), NTPClient_State_Idle);
        EXPECT_EQ(Client()->udp, nullptr);
        EXPECT_EQ(Client()->task, nullptr);
        EXPECT_EQ(Client()->callback, nullptr);
        EXPECT_EQ(g_WAllocator_Test.live, live);
    }
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), 0);
    // Both failures were met on the way: the UDP client, then the task.
    EXPECT_NE(std::find(results.begin(), results.end(), -1), results.end());
    EXPECT_NE(std::find(results.begin(), results.end(), -3), results.end());
}

TEST_F(NTPClientTest, LifeCycleAndSettings)
{
    EXPECT_EQ(NTPClient_InitializeGlobal(), 1);  // already there
    EXPECT_EQ(NTPClient_Initialize(nullptr), -1);
    EXPECT_EQ(NTPClient_InitializePtr(nullptr), -1);
    NTPClient *client = reinterpret_cast<NTPClient *>(0x1);
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(NTPClient_InitializePtr(&client), -1);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(client, reinterpret_cast<NTPClient *>(0x1));

    NTPClient record;
    memset(&record, 0x77, sizeof record);
    EXPECT_EQ(NTPClient_Initialize(&record), 0);
    EXPECT_EQ(record.udp, nullptr);
    EXPECT_EQ(record.task, nullptr);
    EXPECT_EQ(record.state, NTPClient_State_Idle);
    for (uint8_t byte : record.packet)
        EXPECT_EQ(byte, 0);

    NTPClient_DisposePtr(nullptr);
    NTPClient *none = nullptr;
    NTPClient_DisposePtr(&none);

    EXPECT_EQ(NTPClient_SetServer(nullptr, 123), -1);
    EXPECT_EQ(NTPClient_SetServer("", 123), -1);
    EXPECT_EQ(NTPClient_SetServer(std::string(254, 'a').c_str(), 123), -1);
    EXPECT_EQ(NTPClient_SetServer(std::string(253, 'a').c_str(), 123), 0);
}

// ---- NTP seconds to Unix milliseconds ---------------------------------------------------------------------

TEST(NTPClient, SecondsToUnixMillisecondsAcrossTheEras)
{
    EXPECT_EQ(NTPClient_SecondsToUnixMS(k2024), k2024Ms);
    // Python's calendar as the reference: era 0 from 1900, and era 1 (from
    // 2036-02-07T06:28:16Z) for seconds that fall before 1970 in era 0.
    const std::vector<uint32_t> seconds = {k2024, 2208988800u, 2208988799u, 0u, 1u, 4294967295u, 3600000000u,
                                           3913056000u + 86399u};
    std::string input;
    for (uint32_t s : seconds)
        input += std::to_string(s) + "\n";
    const std::string program =
        "import sys\n"
        "from datetime import datetime, timedelta, timezone\n"
        "utc = timezone.utc\n"
        "assert datetime(2024, 1, 1, tzinfo=utc).timestamp() == 1704067200\n"
        "for line in sys.stdin.read().split():\n"
        "    s = int(line)\n"
        "    era = 0 if s >= 2208988800 else 1\n"
        "    t = datetime(1900, 1, 1, tzinfo=utc) + timedelta(seconds=s + era * 2**32)\n"
        "    print((t - datetime(1970, 1, 1, tzinfo=utc)) // timedelta(milliseconds=1))\n";
    std::istringstream out(Test_RunPython(program, input));
    for (uint32_t s : seconds) {
        SCOPED_TRACE(s);
        uint64_t expected = 0;
        ASSERT_TRUE(out >> expected);
        EXPECT_EQ(NTPClient_SecondsToUnixMS(s), expected);
    }
}

}  // namespace
