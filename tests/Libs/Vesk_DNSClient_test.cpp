// The DNS client against resolvers on loopback: a fake resolver inside the
// test (a UDP socket whose answers the test writes byte by byte, after
// RFC 1035) and the misbehaving Python resolver of tests/peers/dns_peer.py.
// Time moves only on the manual clock; the few real-time waits are bounded
// polls for a datagram that is already on its way over loopback.
#include "Libs/Vesk_DNSClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "tests/peers/dns_Peers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoopback = 0x7F000001u;

uint32_t Ip(const char *text)
{
    struct in_addr a;
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
    return ntohl(a.s_addr);
}

// High byte first, as DNS numbers go on the wire: 0x8180 is appended as 81 80. Add32 builds on
// this, so its four bytes come out in the same order.
void Add16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

void Add32(Bytes &b, uint32_t v)
{
    Add16(b, (uint16_t)(v >> 16));
    Add16(b, (uint16_t)v);
}

void Append(Bytes &b, const Bytes &more)
{
    b.insert(b.end(), more.begin(), more.end());
}

// A name as labels and the closing zero byte, with no compression.
Bytes Name(const std::string &name)
{
    Bytes b;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        b.push_back((uint8_t)(dot - start));
        b.insert(b.end(), name.begin() + (long)start, name.begin() + (long)dot);
        // Steps over the dot. After the last label this lands past the end of the text and ends
        // the loop, and a trailing dot adds no empty label.
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

// The two top bits mark a compression pointer and the other 14 hold an offset from the start of
// the datagram, so offset must stay below 0x4000. Pointer(12) gives C0 0C, the question name right
// behind the 12-byte header.
Bytes Pointer(uint16_t offset)
{
    Bytes b;
    Add16(b, (uint16_t)(0xC000 | offset));
    return b;
}

// The counts are written as given and never compared with what follows, so a test can announce
// records that are not there. The default flags 0x8180 mean a response with recursion desired and
// available and no error.
Bytes Header(uint16_t id, uint16_t qd, uint16_t an, uint16_t flags = 0x8180)
{
    Bytes b;
    Add16(b, id);
    Add16(b, flags);
    Add16(b, qd);
    Add16(b, an);
    // The authority and additional counts stay zero; the tests put records in the answer section
    // only.
    Add16(b, 0);
    Add16(b, 0);
    return b;
}

// The owner is raw bytes rather than text, so the same helper takes a plain name, a pointer or a
// deliberately broken name. The class is fixed to 1 (Internet).
Bytes Record(const Bytes &owner, uint16_t type, uint32_t ttl, const Bytes &data)
{
    Bytes b = owner;
    Add16(b, type);
    Add16(b, 1);
    Add32(b, ttl);
    // The length follows the data given. In a record with a four-byte address the last six bytes
    // are therefore this length and the address, which the "data length past the end" row relies
    // on.
    Add16(b, (uint16_t)data.size());
    Append(b, data);
    return b;
}

Bytes A(uint32_t address)
{
    Bytes b;
    Add32(b, address);
    return b;
}

// A query the fake resolver received.
struct Query {
    Bytes raw;
    uint16_t id = 0;
    std::string name;
    Bytes question;  // the question section as sent
    // Where the query came from, that is the client's own socket; Send directs every answer there.
    struct sockaddr_in from;
};

// The fake resolver: a UDP socket on 127.0.0.1 with a port the kernel picks.
struct FakeResolver {
    // Stays -1 until Open gets a socket, which tells the destructor whether there is anything to
    // close.
    int fd = -1;
    uint16_t port = 0;

    // Takes the address in host byte order. If the bind fails the socket stays in fd and the
    // destructor closes it.
    bool Open(uint32_t address = kLoopback)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        socklen_t len = sizeof a;
        // sin_port is still zero here, so the kernel chooses a free port in bind. getsockname must
        // come after that to learn which one; without it nobody could tell the client where to
        // send.
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr *)&a, &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }

    ~FakeResolver()
    {
        if (fd >= 0)
            close(fd);
    }

    // The next query, waiting up to timeoutMs of real time for it.
    bool Recv(Query *q, int timeoutMs = 1000)
    {
        struct pollfd p = {fd, POLLIN, 0};
        // Zero is a time-out and a negative value an error; both count as "no query".
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t buffer[2048];
        socklen_t len = sizeof q->from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr *)&q->from, &len);
        // Anything shorter than the 12-byte header cannot be a query. The datagram has been taken
        // off the socket all the same.
        if (n < 12)
            return false;
        q->raw.assign(buffer, buffer + n);
        q->id = (uint16_t)((buffer[0] << 8) | buffer[1]);
        // Callers reuse one Query for several receives, so the name of the previous one must go
        // before labels are appended.
        q->name.clear();
        size_t pos = 12;
        // Walks the labels from the first byte behind the header up to the closing zero.
        // Compression pointers are not followed: the client writes the question name in full.
        while (pos < (size_t)n && buffer[pos] != 0) {
            if (!q->name.empty())
                q->name += '.';
            q->name.append((const char *)buffer + pos + 1, buffer[pos]);
            pos += 1 + buffer[pos];
        }
        // pos stands on the closing zero, and five more bytes take in that zero, the type and the
        // class. For "a.test" the zero is at 12 + 2 + 5 = 19, so the question is bytes 12 to 23. A
        // cut-short query is copied only as far as it goes.
        q->question.assign(buffer + 12, buffer + (pos + 5 <= (size_t)n ? pos + 5 : (size_t)n));
        return true;
    }

    // Queries waiting now (loopback delivers at once; a short bound suffices).
    int Drain(int timeoutMs = 20)
    {
        // Counts and discards. The wait applies to each receive, so the last, unsuccessful one
        // always costs the full timeoutMs of real time, even when nothing was sent.
        int count = 0;
        Query q;
        while (Recv(&q, timeoutMs))
            count++;
        return count;
    }

    // The destination comes from the query, not from this resolver, so another FakeResolver can
    // answer the same query from its own address and port.
    void Send(const Query &q, const Bytes &datagram)
    {
        ASSERT_EQ((ssize_t)datagram.size(),
                  sendto(fd, datagram.data(), datagram.size(), 0, (const struct sockaddr *)&q.from, sizeof q.from));
    }

    // The plain answer: the query's question and one A record.
    Bytes AnswerA(const Query &q, uint32_t address, uint32_t ttl = 300) const
    {
        // The id and the question are copied from the query, and the record's owner is a pointer
        // to offset 12, the question name. Change the order of these parts and that pointer no
        // longer meets the name.
        Bytes b = Header(q.id, 1, 1);
        Append(b, q.question);
        Append(b, Record(Pointer(12), 1, ttl, A(address)));
        return b;
    }
};

// Only looks; the datagram stays in the socket for the client's next step to read.
bool WaitReadable(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

// The manual clock: it stands still between steps, so two calls without an advance give the same
// value.
uint64_t Now(void)
{
    return SystemMonotonicMS(nullptr);
}

// What a test needs around the one resolver.
class DnsClientBase : public ::testing::Test {
protected:
    // Allocations alive before the worker and the client exist; TearDown expects to come back to
    // exactly this number.
    int32_t liveAtStart = 0;

    // Fixtures call this before Vesk_DNSClient_Initialize, so that everything the worker and the
    // client allocate is counted after liveAtStart was taken.
    void StartWorker()
    {
        liveAtStart = g_WAllocator_Test.live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }

    void TearDown() override
    {
        // Disarms an allocation failure that a test left set when it stopped early, so it cannot
        // strike in a later test.
        g_WAllocator_Test.failIn = -1;
        // The client goes before the worker, the reverse of the set-up order, and both must be
        // gone before the allocations are compared.
        Vesk_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        EXPECT_EQ(liveAtStart, g_WAllocator_Test.live) << "blocks left allocated";
    }

    // Null while there is no client. ClientSocket has no such check and may be called only while
    // the client exists.
    StateMachineTask *Task()
    {
        return g_Vesk_DNSClient ? g_Vesk_DNSClient->task : nullptr;
    }

    int ClientSocket()
    {
        return g_Vesk_DNSClient->socket;
    }

    // One task step 100 ms later.
    void Step()
    {
        // The clock must move first: a second call of the task's work function at an unchanged
        // time does nothing, as TaskTakesOneDatagramPerStepAndSleepsWhenIdle shows.
        PlatformClock_Advance(Vesk_DNSClient_STEP_MS);
        Vesk_DNSClient_Work(Task(), Now());
    }

    // Steps through ms of the manual clock.
    void StepFor(uint64_t ms)
    {
        // Goes in whole steps and rounds up: 10000 ms is 100 steps of 100 ms, and 50 ms would
        // still be one step.
        for (uint64_t t = 0; t < ms; t += Vesk_DNSClient_STEP_MS)
            Step();
    }

    // Waits (bounded) for a datagram to reach the client, then steps once.
    void StepWhenReadable(int timeoutMs = 2000)
    {
        // Only notes the failure, so the step below is made even if nothing came. One call takes
        // in one datagram; a test that sends two needs two calls.
        EXPECT_TRUE(WaitReadable(ClientSocket(), timeoutMs)) << "no datagram reached the client";
        Step();
    }

    // Looks straight into the cache without resolving, so it neither sends a query nor counts as a
    // use of the name. The comparison is exact, including case. Null means the name holds no slot,
    // and callers that go on to read a field rely on it being there.
    const Vesk_DNSClient_Item *Item(const char *host)
    {
        // Unused slots have a null host, which must be tested before strcmp.
        for (const Vesk_DNSClient_Item &item : g_Vesk_DNSClient->cache)
            if (item.host && strcmp(item.host, host) == 0)
                return &item;
        return nullptr;
    }
};

class Vesk_DNSClient_Fake : public DnsClientBase {
protected:
    FakeResolver server;

    void SetUp() override
    {
        StartWorker();
        // The resolver opens first because its port, which the client needs, is known only then.
        ASSERT_TRUE(server.Open());
        ASSERT_EQ(0, Vesk_DNSClient_Initialize(kLoopback, server.port));
    }

    // Resolves host (a new name), takes its query and answers it.
    void Learn(const char *host, uint32_t address, uint32_t ttl = 300)
    {
        uint32_t got = 0;
        // Vesk_DNSClient_Resolve gives 1 while a query is out, 2 with a current address, 3 with an
        // outdated one and 4 when the name cannot be asked for. Getting 1 here requires a name
        // that is not cached yet. A failed ASSERT leaves only this helper; the calling test runs
        // on.
        ASSERT_EQ(1, Vesk_DNSClient_Resolve(host, &got)) << host;
        Query q;
        ASSERT_TRUE(server.Recv(&q)) << host;
        server.Send(q, server.AnswerA(q, address, ttl));
        StepWhenReadable();
        ASSERT_EQ(2, Vesk_DNSClient_Resolve(host, &got)) << host;
        ASSERT_EQ(address, got) << host;
    }
};

}  // namespace

// ---- answers without a query ------------------------------------------------------

TEST_F(Vesk_DNSClient_Fake, LocalhostAndLiteralsAreAnsweredAtOnce)
{
    struct Row {
        const char *host;
        uint32_t address;
    } rows[] = {
        {"localhost", 0x7F000001u},
        {"10.1.2.3", 0x0A010203u},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFFu},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        uint32_t got = 12345;
        EXPECT_EQ(2, Vesk_DNSClient_Resolve(row.host, &got));
        EXPECT_EQ(row.address, got);
        // The address pointer is optional; the result code is the same without it.
        EXPECT_EQ(2, Vesk_DNSClient_Resolve(row.host, nullptr));
    }
    EXPECT_EQ(0, server.Drain(50)) << "a literal must not cause a query";
    EXPECT_EQ(4, Vesk_DNSClient_Resolve(nullptr, nullptr));

    // Texts that only look like addresses are names to ask for.
    for (const char *name : {"10.1.2", "1.2.3.256", "LOCALHOST"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(1, Vesk_DNSClient_Resolve(name, nullptr));
        Query q;
        ASSERT_TRUE(server.Recv(&q));
        EXPECT_EQ(name, q.name);
    }
}

TEST(Vesk_DNSClient, WithoutResolverNamesFailAndDisposeIsSafe)
{
    // This test uses no fixture and so has no client. The check also catches an earlier test that
    // left one behind.
    ASSERT_EQ(nullptr, g_Vesk_DNSClient);
    uint32_t got = 0;
    EXPECT_EQ(4, Vesk_DNSClient_Resolve("example.test", &got));
    // "localhost" needs no resolver, so it is answered even with no client at all.
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("localhost", &got));
    // Twice in a row, and both times with nothing to dispose of: the fixtures' TearDown depends on
    // this when a test has already disposed of the client itself.
    Vesk_DNSClient_Dispose();
    Vesk_DNSClient_Dispose();
}

// ---- the query ---------------------------------------------------------------------

TEST_F(Vesk_DNSClient_Fake, QueryIsAStandardRecursiveAQuestionWithFreshIds)
{
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("Example.test", nullptr));
    Query q;
    ASSERT_TRUE(server.Recv(&q));
    // Making the item took 1337; the query takes the next id.
    const Bytes expected = {0x05, 0x3A, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            7,    'E',  'x',  'a',  'm',  'p',  'l',  'e',  4,    't',  'e',  's',
                            't',  0,    0x00, 0x01, 0x00, 0x01};
    // 05 3A is id 1338, 01 00 asks for recursion only, and the counts say one question and no
    // records. The capital E shows that the name goes out as the caller spelled it. The last four
    // bytes are type A and class Internet.
    EXPECT_EQ(expected, q.raw);

    // A second opinion from an independent parser, taken only where Python has the dns package;
    // the byte comparison above holds without it.
    if (Test_PythonHas("dns.message")) {
        std::string hex;
        for (uint8_t b : q.raw) {
            char two[3];
            snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        std::string out = Test_RunPython(
            "import sys, dns.message, dns.flags\n"
            "m = dns.message.from_wire(bytes.fromhex(sys.stdin.read().strip()))\n"
            "print(m.id, dns.flags.to_text(m.flags), m.question[0].to_text())\n",
            hex);
        EXPECT_EQ("1338 RD Example.test. IN A\n", out);
    }

    // The next query for the same name, after the first timed out.
    StepFor(Vesk_DNSClient_TIMEOUT_MS);
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("Example.test", nullptr));
    ASSERT_TRUE(server.Recv(&q));
    // Up by just one from 1338: the item already exists, so asking again uses a single id.
    EXPECT_EQ(1339, q.id);
}

TEST_F(Vesk_DNSClient_Fake, NamesThatCannotBeAskedForFailWithoutQueryOrSlot)
{
    const std::string label63(63, 'a');
    const std::string label64(64, 'b');
    // 254 characters: three labels of 63, one of 62, and the dots.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'c');
    // 3 * 63 + 62 + 3 dots = 254, the longest name accepted here; the one extra character of
    // tooLong is refused.
    ASSERT_EQ(254u, longest.size());
    const std::string tooLong = longest + "d";
    for (const std::string &bad : {tooLong, label64 + ".test", std::string("a..test"), std::string(".test"),
                                   std::string(""), std::string(".")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(4, Vesk_DNSClient_Resolve(bad.c_str(), nullptr));
        // Asked twice because a failed first attempt that kept a slot could make the second one
        // look pending.
        EXPECT_EQ(4, Vesk_DNSClient_Resolve(bad.c_str(), nullptr));
        EXPECT_EQ(nullptr, Item(bad.c_str())) << "a name that never left holds no slot";
    }
    EXPECT_EQ(0, server.Drain(50));

    for (const std::string &good : {longest, label63 + ".test", std::string("dot.test.")}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(1, Vesk_DNSClient_Resolve(good.c_str(), nullptr));
        Query q;
        ASSERT_TRUE(server.Recv(&q));
        // A trailing dot is dropped on the wire, so "dot.test." is asked for as "dot.test". The
        // dot alone is among the refused names above.
        std::string asked = good.back() == '.' ? good.substr(0, good.size() - 1) : good;
        EXPECT_EQ(asked, q.name);
    }
}

// ---- answers and their lifetime -------------------------------------------------------

TEST_F(Vesk_DNSClient_Fake, AnswerIsUsedForItsTtlButAtLeastTenSeconds)
{
    struct Row {
        const char *host;
        uint32_t ttl;
        // How long the answer must be served, counted from the step that took it: the ttl in
        // milliseconds, but no less than 10000.
        uint64_t usedMs;
    } rows[] = {
        {"ttl5.test", 5, 10000},
        {"ttl0.test", 0, 10000},
        {"negative.test", 0xFFFFFFF6u, 10000},  // -10 as the signed field
        {"ttl30.test", 30, 30000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        uint64_t answered = 0;
        {
            uint32_t got = 0;
            ASSERT_EQ(1, Vesk_DNSClient_Resolve(row.host, &got));
            Query q;
            ASSERT_TRUE(server.Recv(&q));
            server.Send(q, server.AnswerA(q, 0x0A000001u, row.ttl));
            StepWhenReadable();
            // The lifetime starts at the step that read the answer, not when the query left, so
            // the time is noted right after that step.
            answered = Now();
        }
        // The two clock settings bracket the limit. With ttl 30 the answer is still good at 29999
        // ms and no longer at 30000 ms.
        PlatformClock_SetMonotonic(answered + row.usedMs - 1);
        uint32_t got = 0;
        EXPECT_EQ(2, Vesk_DNSClient_Resolve(row.host, &got));
        EXPECT_EQ(0x0A000001u, got);
        EXPECT_EQ(0, server.Drain(20));
        PlatformClock_SetMonotonic(answered + row.usedMs);
        EXPECT_EQ(1, Vesk_DNSClient_Resolve(row.host, &got)) << "an expired answer is asked for again";
        // Takes the refresh query off the socket; otherwise the next row's Recv would read it as
        // its own.
        EXPECT_EQ(1, server.Drain());
        // Let the refresh time out so the next row starts quiet.
        StepFor(Vesk_DNSClient_TIMEOUT_MS + Vesk_DNSClient_STEP_MS);
    }
}

TEST_F(Vesk_DNSClient_Fake, UnansweredQueryFailsAfterTenSecondsAndIsAskedAgain)
{
    uint32_t got = 0;
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("quiet.test", &got));
    uint64_t sent = Now();
    // While the query is out, resolving sends nothing more.
    for (int i = 0; i < 99; i++) {
        // 99 steps of 100 ms reach 9900 ms, one step short of the time-out, so the query must
        // still be outstanding afterwards.
        Step();
        EXPECT_EQ(1, Vesk_DNSClient_Resolve("quiet.test", &got));
    }
    EXPECT_EQ(1, server.Drain());
    EXPECT_EQ(Vesk_DNSClient_Item_Outstanding, Item("quiet.test")->state);
    // The loop has already brought the clock to this point; setting it again pins the next step to
    // exactly 10000 ms after the query.
    PlatformClock_SetMonotonic(sent + Vesk_DNSClient_TIMEOUT_MS - Vesk_DNSClient_STEP_MS);
    Step();
    EXPECT_EQ(Vesk_DNSClient_Item_Failed, Item("quiet.test")->state);

    // The first resolve after the time-out sends a new query.
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("quiet.test", &got));
    // The second resolve finds the new query under way and sends nothing, hence the single
    // datagram below.
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("quiet.test", &got));
    EXPECT_EQ(1, server.Drain());

    // Left alone, the failed name is freed 10 s after the failure and the
    // task goes to sleep.
    StepFor(Vesk_DNSClient_TIMEOUT_MS);
    // The second query has now timed out too, but the item is still there: it keeps its slot for a
    // further ten seconds in case somebody asks again.
    EXPECT_EQ(Vesk_DNSClient_Item_Failed, Item("quiet.test")->state);
    StepFor(Vesk_DNSClient_TIMEOUT_MS + Vesk_DNSClient_STEP_MS);
    EXPECT_EQ(nullptr, Item("quiet.test"));
    // With no name left in the cache there is nothing to wait for.
    EXPECT_EQ(StateMachineTask_SUSPENDED, Task()->resumeTime);
}

TEST_F(Vesk_DNSClient_Fake, StaleAddressIsGivenWhileRefreshesRunOncePerTimeout)
{
    // A ttl of 10 s equals the minimum, so the answer runs out exactly after the 10000 ms stepped
    // through below.
    Learn("stale.test", 0x0A000001u, 10);
    // Expired: the refresh leaves and is not answered.
    StepFor(10000);
    uint32_t got = 0;
    // Just after expiry the result is pending, not the old address. The old address is handed out
    // only once a refresh has gone unanswered.
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("stale.test", &got));
    EXPECT_EQ(1, server.Drain());
    StepFor(Vesk_DNSClient_TIMEOUT_MS);
    const Vesk_DNSClient_Item *item = Item("stale.test");
    ASSERT_NE(nullptr, item);
    // The time-out marks the item stale instead of throwing its address away.
    EXPECT_EQ(1, item->stale);

    // A caller that asks on every pass for 55 s gets the old address all
    // along, and the resolver sees one query per time-out, not one per pass.
    int stale = 0;
    Query last;
    int queries = 0;
    for (int i = 0; i < 550; i++) {
        got = 0;
        int r = Vesk_DNSClient_Resolve("stale.test", &got);
        EXPECT_TRUE(r == 2 || r == 3) << r;
        EXPECT_EQ(0x0A000001u, got);
        stale += r == 3;
        Query q;
        // A zero wait picks up only what has already arrived. last ends up as the newest query,
        // the one still open after the loop.
        while (server.Recv(&q, 0)) {
            last = q;
            queries++;
        }
        Step();
    }
    EXPECT_GE(stale, 500);
    // Queries leave on passes 0, 100, 200, 300, 400 and 500: each is out for 100 steps of 100 ms
    // and the next pass replaces it. The sixth left at 50 s, so at 55 s it has not timed out and
    // can still be answered below.
    EXPECT_EQ(6, queries);

    // A late answer to an older query changes nothing; the answer to the
    // latest one makes the name fresh again.
    Bytes old = server.AnswerA(last, 0x0A000063u);
    // Ids go up by one per refresh, so the id before the last belongs to a query that has already
    // timed out.
    const uint16_t earlier = (uint16_t)(last.id - 1);
    old[0] = (uint8_t)(earlier >> 8);
    old[1] = (uint8_t)earlier;
    server.Send(last, old);
    StepWhenReadable();
    EXPECT_EQ(3, Vesk_DNSClient_Resolve("stale.test", &got));
    EXPECT_EQ(0x0A000001u, got);
    server.Send(last, server.AnswerA(last, 0x0A000002u));
    StepWhenReadable();
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("stale.test", &got));
    EXPECT_EQ(0x0A000002u, got);
    EXPECT_EQ(0, Item("stale.test")->stale);
}

// ---- the cache is full -------------------------------------------------------------------

TEST_F(Vesk_DNSClient_Fake, LeastRecentlyUsedAnswerMakesRoomForANewName)
{
    // The names n15 and n16 used further down fit a cache of 16 slots: n0 to n15 fill it and n16
    // is the first that needs room.
    char host[32];
    for (int i = 0; i < Vesk_DNSClient_CACHE_SIZE; i++) {
        snprintf(host, sizeof host, "n%d.test", i);
        Learn(host, 0x0A000000u + (uint32_t)i);
    }
    uint32_t got = 0;
    ASSERT_EQ(2, Vesk_DNSClient_Resolve("n0.test", &got));  // n1 is now the oldest
    // Resolving n0 moved it behind the others in age, so the slot taken is that of n1.
    Learn("n16.test", 0x0A000010u);
    EXPECT_EQ(nullptr, Item("n1.test"));
    for (int i : {0, 2, 15}) {
        snprintf(host, sizeof host, "n%d.test", i);
        SCOPED_TRACE(host);
        // These lookups count as uses as well: afterwards n3 is the oldest, which is why learning
        // n1 again at the end pushes out n3 and not n2.
        EXPECT_EQ(2, Vesk_DNSClient_Resolve(host, &got));
        EXPECT_EQ(0x0A000000u + (uint32_t)i, got);
    }
    EXPECT_EQ(0, server.Drain());
    // The name that made room is asked for again when wanted.
    Learn("n1.test", 0x0A000001u);
    EXPECT_EQ(nullptr, Item("n3.test"));
}

TEST_F(Vesk_DNSClient_Fake, NamesBeingLookedUpKeepTheirSlots)
{
    char host[32];
    for (int i = 0; i < Vesk_DNSClient_CACHE_SIZE; i++) {
        snprintf(host, sizeof host, "busy%d.test", i);
        EXPECT_EQ(1, Vesk_DNSClient_Resolve(host, nullptr));
    }
    EXPECT_EQ(Vesk_DNSClient_CACHE_SIZE, server.Drain());
    // Every slot has a query out and none may be taken away, so the new name is refused at once
    // and nothing is sent for it.
    EXPECT_EQ(4, Vesk_DNSClient_Resolve("one-too-many.test", nullptr));
    EXPECT_EQ(0, server.Drain());
    for (int i = 0; i < Vesk_DNSClient_CACHE_SIZE; i++) {
        snprintf(host, sizeof host, "busy%d.test", i);
        EXPECT_NE(nullptr, Item(host));
    }
}

// ---- CNAME chains ---------------------------------------------------------------------------

TEST_F(Vesk_DNSClient_Fake, CnameChainInTheAnswerLeadsToTheAddress)
{
    // Each row builds the answer section for the query (owner = the question
    // name at offset 12); 0 means the name must stay unresolved.
    struct Row {
        const char *name;
        uint32_t address;
        // How long the result must stay current, in milliseconds from the step that took the
        // answer; unused when address is 0.
        uint64_t freshMs;
        // Returns only the answer records and sets the count that goes into the header. The count
        // may differ from the records really there.
        Bytes (*answers)(const std::string &q, uint16_t *count);
    };
    static const Row rows[] = {
        {"in-order.test", 0x0A020001u, 300000,
         [](const std::string &, uint16_t *count) {
             *count = 2;
             Bytes b = Record(Pointer(12), 5, 300, Name("target.example"));
             Append(b, Record(Name("target.example"), 1, 300, A(0x0A020001u)));
             return b;
         }},
        {"three-links.test", 0x0A020002u, 300000,
         [](const std::string &, uint16_t *count) {
             *count = 3;
             Bytes b = Record(Pointer(12), 5, 300, Name("b.example"));
             Append(b, Record(Name("b.example"), 5, 300, Name("c.example")));
             Append(b, Record(Name("c.example"), 1, 300, A(0x0A020002u)));
             return b;
         }},
        {"out-of-order.test", 0x0A020003u, 300000,
         [](const std::string &, uint16_t *count) {
             *count = 4;
             // The address of c.example comes before the CNAME that leads to it, so one pass in
             // order is not enough; the records must be searched again for each link. The target
             // is spelled C.Example, so names must also match regardless of case.
             Bytes b = Record(Pointer(12), 5, 300, Name("b.example"));
             // An address belonging to a name outside the chain; it must not be taken merely
             // because it is the first A record.
             Append(b, Record(Name("other.example"), 1, 300, A(0x0A0909FFu)));
             Append(b, Record(Name("c.example"), 1, 300, A(0x0A020003u)));
             Append(b, Record(Name("b.example"), 5, 300, Name("C.Example")));
             return b;
         }},
        {"shortest-ttl.test", 0x0A020004u, 20000,
         [](const std::string &, uint16_t *count) {
             *count = 2;
             // The address itself would last 3600 s, but the link to it only 20 s, and the result
             // may not outlive its shortest part.
             Bytes b = Record(Pointer(12), 5, 20, Name("t.example"));
             Append(b, Record(Name("t.example"), 1, 3600, A(0x0A020004u)));
             return b;
         }},
        {"compressed-target.test", 0x0A020005u, 300000,
         [](const std::string &q, uint16_t *count) {
             // The CNAME points at "test" inside the question name.
             *count = 2;
             // For "compressed-target.test" the dot is at index 17, so this is 12 + 1 + 17 = 30,
             // the length byte of the label "test". In the text the dot stands where the wire has
             // that length byte, and the 1 accounts for the first label's own length byte.
             uint16_t test = (uint16_t)(12 + 1 + q.find('.'));
             Bytes target = {3, 'w', 'w', 'w'};
             Append(target, Pointer(test));
             Bytes b = Record(Pointer(12), 5, 300, target);
             Append(b, Record(Name("www.test"), 1, 300, A(0x0A020005u)));
             return b;
         }},
        {"cname-loop.test", 0, 0,
         [](const std::string &q, uint16_t *count) {
             *count = 2;
             Bytes b = Record(Pointer(12), 5, 300, Name("b.example"));
             // The second link leads back to the question name, so following the chain must end by
             // itself and not only on finding an address.
             Append(b, Record(Name("b.example"), 5, 300, Name(q)));
             return b;
         }},
        {"no-address.test", 0, 0,
         [](const std::string &, uint16_t *count) {
             *count = 1;
             return Record(Pointer(12), 5, 300, Name("b.example"));
         }},
        {"short-address.test", 0, 0,
         [](const std::string &, uint16_t *count) {
             *count = 2;
             Bytes b = Record(Pointer(12), 5, 300, Name("b.example"));
             // The owner is the right one, but three bytes are not an address.
             Append(b, Record(Name("b.example"), 1, 300, Bytes{10, 2, 0}));
             return b;
         }},
        {"chain-past-end.test", 0, 0,
         [](const std::string &, uint16_t *count) {
             *count = 3;  // one more record than there is
             // The records contain nothing for b.example, and the count invites the search to read
             // a third record behind the end of the datagram.
             Bytes b = Record(Pointer(12), 5, 300, Name("b.example"));
             Append(b, Record(Name("x.example"), 1, 300, A(0x0A0909FFu)));
             return b;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t got = 0;
        ASSERT_EQ(1, Vesk_DNSClient_Resolve(row.name, &got));
        Query q;
        ASSERT_TRUE(server.Recv(&q));
        uint16_t count = 0;
        Bytes answers = row.answers(row.name, &count);
        Bytes datagram = Header(q.id, 1, count);
        Append(datagram, q.question);
        Append(datagram, answers);
        server.Send(q, datagram);
        StepWhenReadable();
        uint64_t answered = Now();
        if (row.address == 0) {
            // An answer without a usable address leaves the query open, so the name stays pending
            // and does not fail.
            EXPECT_EQ(1, Vesk_DNSClient_Resolve(row.name, &got));
            continue;
        }
        EXPECT_EQ(2, Vesk_DNSClient_Resolve(row.name, &got));
        EXPECT_EQ(row.address, got);
        PlatformClock_SetMonotonic(answered + row.freshMs - 1);
        EXPECT_EQ(2, Vesk_DNSClient_Resolve(row.name, &got));
        PlatformClock_SetMonotonic(answered + row.freshMs);
        EXPECT_EQ(1, Vesk_DNSClient_Resolve(row.name, &got)) << "fresh for the chain's shortest ttl";
        // Also clears the refresh query away so that the next row receives its own.
        EXPECT_EQ(1, server.Drain());
    }
}

// ---- datagrams that must not be taken -------------------------------------------------------

TEST_F(Vesk_DNSClient_Fake, MalformedAndForeignDatagramsAreDropped)
{
    struct Row {
        const char *what;
        Bytes (*make)(const Query &q);
    };
    static const Row rows[] = {
        {"wrong id",
         [](const Query &q) {
             // Flips the highest and lowest bit of the id, so it differs whatever the id is:
             // 0x053A becomes 0x853B. The rest of the answer is valid.
             Bytes b = Header((uint16_t)(q.id ^ 0x8001), 1, 1);
             Append(b, q.question);
             Append(b, Record(Pointer(12), 1, 300, A(0x0A6666FFu)));
             return b;
         }},
        {"shorter than a header", [](const Query &q) { return Bytes(q.raw.begin(), q.raw.begin() + 11); }},
        {"record name points at itself",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             // The size of b at this moment is the offset where the record will begin, so its
             // owner name is a pointer to itself.
             Append(b, Record(Pointer((uint16_t)b.size()), 1, 300, A(0x0A6666FFu)));
             return b;
         }},
        {"pointer forward to a pointer back",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             uint16_t at = (uint16_t)b.size();
             // The first pointer leads two bytes on, to the second, which leads back to the first.
             // Refusing only pointers to themselves would not stop this loop.
             Bytes owner = Pointer((uint16_t)(at + 2));
             Append(owner, Pointer(at));
             Append(b, Record(owner, 1, 300, A(0x0A6666FFu)));
             return b;
         }},
        {"question name points at itself",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             // The question name begins at offset 12, so this pointer names its own position; the
             // loop is met while skipping the question, before any record is reached.
             Append(b, Pointer(12));
             Add16(b, 1);
             Add16(b, 1);
             Append(b, Record(Name("x.test"), 1, 300, A(0x0A6666FFu)));
             return b;
         }},
        {"label runs past the end",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             // Promises 40 bytes of label where only one follows.
             b.push_back(40);
             b.push_back('x');
             return b;
         }},
        {"label length of the reserved kinds",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             // The top bits of 0x41 are 01, neither a plain label (00) nor a pointer (11).
             Append(b, Record(Bytes{0x41, 'x', 0}, 1, 300, A(0x0A6666FFu)));
             return b;
         }},
        {"data length past the end",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             Append(b, Record(Pointer(12), 1, 300, A(0x0A6666FFu)));
             // The record ends with a two-byte length and four address bytes, so the low length
             // byte is fifth from the end. It now claims 16 bytes where four remain.
             b[b.size() - 5] = 0x10;  // data length 4 -> 16
             return b;
         }},
        {"data longer than 258 bytes",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             // All 259 bytes are really there, so the length is the only thing to object to, not a
             // cut-off datagram.
             Append(b, Record(Pointer(12), 1, 300, Bytes(259, 10)));
             return b;
         }},
        {"name longer than 255 characters",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             std::string label(63, 'x');
             // Each label is within its limit of 63, but together with the dots they make 4 * 63 +
             // 3 + 5 = 260 characters.
             Append(b, Record(Name(label + "." + label + "." + label + "." + label + ".test"), 1, 300,
                              A(0x0A6666FFu)));
             return b;
         }},
        {"absurd question count",
         [](const Query &q) {
             // Only one question follows, so skipping the announced 65535 runs through the record
             // and up to the end of the datagram.
             Bytes b = Header(q.id, 0xFFFF, 1);
             Append(b, q.question);
             Append(b, Record(Pointer(12), 1, 300, A(0x0A6666FFu)));
             return b;
         }},
        {"answer count without records",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             return b;
         }},
        {"no answer (a name error)",
         [](const Query &q) {
             // The low four bits of 0x8183 are 3, the name error code; the answer count is zero to
             // match.
             Bytes b = Header(q.id, 1, 0, 0x8183);
             Append(b, q.question);
             return b;
         }},
        {"A record with 5 bytes",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             // The length agrees with the data, so the datagram itself is well formed; an A record
             // must simply have exactly four bytes.
             Append(b, Record(Pointer(12), 1, 300, Bytes{10, 6, 6, 6, 6}));
             return b;
         }},
        {"first record is not an address",
         [](const Query &q) {
             Bytes b = Header(q.id, 1, 1);
             Append(b, q.question);
             // A proper text record (type 16) holding "a=b": the owner matches the question, but
             // the type does not.
             Append(b, Record(Pointer(12), 16, 300, Bytes{3, 'a', '=', 'b'}));
             return b;
         }},
    };
    // Kept for the comparison at the end of the test: none of the datagrams may alter the
    // resolver's address.
    const sockaddr_in before = g_Vesk_DNSClient->serverSockAddr;
    int index = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A new name per row, so an address learnt in one row cannot answer for the next.
        std::string name = "bad" + std::to_string(index++) + ".test";
        uint32_t got = 0;
        ASSERT_EQ(1, Vesk_DNSClient_Resolve(name.c_str(), &got));
        Query q;
        ASSERT_TRUE(server.Recv(&q));
        server.Send(q, row.make(q));
        StepWhenReadable();
        // Dropping a datagram must not end the query either; the right answer below can arrive
        // only because it is still open.
        EXPECT_EQ(1, Vesk_DNSClient_Resolve(name.c_str(), &got));
        // The right answer still gets through afterwards.
        server.Send(q, server.AnswerA(q, 0x0A000007u));
        StepWhenReadable();
        EXPECT_EQ(2, Vesk_DNSClient_Resolve(name.c_str(), &got));
        EXPECT_EQ(0x0A000007u, got);
    }

    // Every cut-short form of a good answer is dropped whole.
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("cut.test", nullptr));
    Query q;
    ASSERT_TRUE(server.Recv(&q));
    Bytes good = server.AnswerA(q, 0x0A000008u);
    // Starts at zero: an empty datagram also wakes the socket. Each length costs one step, and
    // this answer has 12 + 14 + 16 = 42 bytes, so the loop uses 4.2 s of the ten-second time-out.
    // A much longer name would let the query expire midway.
    for (size_t n = 0; n < good.size(); n++) {
        server.Send(q, Bytes(good.begin(), good.begin() + (long)n));
        StepWhenReadable();
        ASSERT_EQ(1, Vesk_DNSClient_Resolve("cut.test", nullptr)) << n << " bytes";
    }
    EXPECT_EQ(0, memcmp(&before, &g_Vesk_DNSClient->serverSockAddr, sizeof before));
}

TEST_F(Vesk_DNSClient_Fake, AnswersFromAnotherAddressOrPortAreDropped)
{
    FakeResolver otherPort;
    ASSERT_TRUE(otherPort.Open());
    FakeResolver otherAddress;
    bool haveOtherAddress = otherAddress.Open(0x7F000002u);

    uint32_t got = 0;
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("source.test", &got));
    Query q;
    ASSERT_TRUE(server.Recv(&q));
    // Right id, right question, well formed: the sender is the only thing that tells it from a
    // good answer.
    const Bytes forged = server.AnswerA(q, 0x0A6666FFu);
    otherPort.Send(q, forged);
    StepWhenReadable();
    if (haveOtherAddress) {
        otherAddress.Send(q, forged);
        StepWhenReadable();
    }
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("source.test", &got));
    // The client must go on sending to the configured resolver, so reading a datagram from
    // elsewhere may not replace the stored address or port.
    EXPECT_EQ(kLoopback, ntohl(g_Vesk_DNSClient->serverSockAddr.sin_addr.s_addr));
    EXPECT_EQ(server.port, ntohs(g_Vesk_DNSClient->serverSockAddr.sin_port));

    server.Send(q, server.AnswerA(q, 0x0A000001u));
    StepWhenReadable();
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("source.test", &got));
    EXPECT_EQ(0x0A000001u, got);
}

// What the task step hands on once the sender checked out, taken directly.
TEST_F(Vesk_DNSClient_Fake, AnswerTakenDirectlyMeetsItsQuery)
{
    uint32_t got = 0;
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("direct.test", &got));
    Query q;
    ASSERT_TRUE(server.Recv(&q));
    const Bytes answer = server.AnswerA(q, 0x0A000002u, 5);
    // One byte short makes the answer unreadable, which is -1, and the query stays open.
    EXPECT_EQ(-1, Vesk_DNSClient_TakeAnswer(answer.data(), answer.size() - 1, Now()));
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("direct.test", &got));
    const Bytes other = server.AnswerA(Query{q.raw, (uint16_t)(q.id + 1), q.name, q.question, q.from}, 0x0A0000FFu);
    // The result is 1 although the id fits no query: it says that the datagram could be read, not
    // that a name was resolved. The next line shows that the name is still pending.
    EXPECT_EQ(1, Vesk_DNSClient_TakeAnswer(other.data(), other.size(), Now()));
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("direct.test", &got));

    EXPECT_EQ(1, Vesk_DNSClient_TakeAnswer(answer.data(), answer.size(), Now()));
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("direct.test", &got));
    EXPECT_EQ(0x0A000002u, got);
    // The answer carried 5 s; the item stores the raised value, so later age checks need not apply
    // the minimum again.
    EXPECT_EQ(Vesk_DNSClient_MIN_TTL, Item("direct.test")->ttl);

    Vesk_DNSClient_Dispose();
    // With no client there is no query to match, and that has its own result, -2. TearDown
    // disposes a second time, which is allowed.
    EXPECT_EQ(-2, Vesk_DNSClient_TakeAnswer(answer.data(), answer.size(), Now()));
}

// ---- the task -----------------------------------------------------------------------------

TEST_F(Vesk_DNSClient_Fake, TaskTakesOneDatagramPerStepAndSleepsWhenIdle)
{
    EXPECT_EQ(StateMachineTask_SUSPENDED, Task()->resumeTime);
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("one.test", nullptr));
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("two.test", nullptr));
    // The first query wakes the sleeping task; a resume time of zero makes it due at once.
    EXPECT_EQ(0u, Task()->resumeTime);
    Query q1, q2;
    ASSERT_TRUE(server.Recv(&q1));
    ASSERT_TRUE(server.Recv(&q2));
    server.Send(q1, server.AnswerA(q1, 0x0A000001u));
    server.Send(q2, server.AnswerA(q2, 0x0A000002u));
    StepWhenReadable();
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("one.test", nullptr));
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("two.test", nullptr));
    // The clock has not moved since the last step, so the second answer stays in the socket
    // although it is already there.
    Vesk_DNSClient_Work(Task(), Now());  // same step: nothing happens
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("two.test", nullptr));
    StepWhenReadable();
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("two.test", nullptr));
    // Both names are answered and no query is out, so the task sleeps again even though the cache
    // is not empty.
    EXPECT_EQ(StateMachineTask_SUSPENDED, Task()->resumeTime);
}

TEST_F(Vesk_DNSClient_Fake, WorkerPassesDriveTheTask)
{
    uint32_t got = 0;
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("worker.test", &got));
    Query q;
    ASSERT_TRUE(server.Recv(&q));
    server.Send(q, server.AnswerA(q, 0x0A000003u));
    // Waits in real time before moving the manual clock; otherwise all five passes could be over
    // before the datagram arrives.
    ASSERT_TRUE(WaitReadable(ClientSocket(), 2000));
    for (int i = 0; i < 5; i++) {
        PlatformClock_Advance(Vesk_DNSClient_STEP_MS);
        uint64_t now = Now();
        // Reaches the task through the worker, unlike Step, which calls its work function
        // directly; this shows that the client really registered it.
        StateMachineWorker_Work(&now);
    }
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("worker.test", &got));
    EXPECT_EQ(0x0A000003u, got);
}

TEST_F(Vesk_DNSClient_Fake, OutOfMemoryFailsCleanly)
{
    // Makes the next allocation fail. The resolve further down succeeds without a reset, so one
    // setting spoils one allocation only.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(4, Vesk_DNSClient_Resolve("nomem.test", nullptr));
    EXPECT_EQ(0, server.Drain(50));
    EXPECT_EQ(nullptr, Item("nomem.test"));
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("nomem.test", nullptr));

    g_WAllocator_Test.failIn = 0;
    // Called while a client exists. The failed attempt leaves no client at all, not the earlier
    // one, so names fail with 4 until a later call succeeds.
    EXPECT_EQ(-1, Vesk_DNSClient_Initialize(kLoopback, server.port));
    EXPECT_EQ(nullptr, g_Vesk_DNSClient);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(4, Vesk_DNSClient_Resolve("nomem.test", nullptr));
    ASSERT_EQ(0, Vesk_DNSClient_Initialize(kLoopback, server.port));
}

// ---- against the misbehaving Python resolver ----------------------------------------------

namespace {

class Vesk_DNSClient_Peer : public DnsClientBase {
protected:
    DnsTestProcess peer;

    void SetUp() override
    {
        StartWorker();
        uint16_t port = 0;
        // The peer chooses its port and reports it here, so it must be running before the client
        // is initialized.
        if (!DnsTest_StartPeer(&peer, Test_TempDir() + "/dns_peer", &port))
            TEST_PEER_MISSING() << "the Python resolver tests/peers/dns_peer.py could not be started";
        ASSERT_EQ(0, Vesk_DNSClient_Initialize(kLoopback, port));
    }

    void TearDown() override
    {
        DnsTestProcess_Stop(&peer);
        // This override replaces the base version, so it must be called by hand; without it the
        // client and worker would live on into the next test.
        DnsClientBase::TearDown();
    }
};

}  // namespace

TEST_F(Vesk_DNSClient_Peer, LateAnswerToAnEarlierQueryIsIgnored)
{
    uint32_t got = 0;
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("slow.test", &got));
    // The resolver takes 0.4 s of real time; the query has long timed out on
    // the manual clock when its answer comes.
    PlatformClock_Advance(Vesk_DNSClient_TIMEOUT_MS);
    // A single step after a jump of the whole time-out is enough: the task compares times and does
    // not count steps.
    Vesk_DNSClient_Work(Task(), Now());
    ASSERT_EQ(Vesk_DNSClient_Item_Failed, Item("slow.test")->state);
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("slow.test", &got));  // a second query

    StepWhenReadable();  // 10.0.1.1, the answer to the first query
    // The first answer names the right host but carries the id of the query given up above, so it
    // may not settle the second one.
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("slow.test", &got));
    StepWhenReadable();  // 10.0.2.1, the answer to the second
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("slow.test", &got));
    EXPECT_EQ(Ip("10.0.2.1"), got);
}

TEST_F(Vesk_DNSClient_Peer, AnswerWithWrongIdIsIgnored)
{
    uint32_t got = 0;
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("wrongid.test", &got));
    StepWhenReadable();
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("wrongid.test", &got));
    // The mismatch cost only one step and left the query open, so the second datagram, with the
    // right id, still finds it.
    StepWhenReadable();
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("wrongid.test", &got));
    EXPECT_EQ(Ip("10.0.0.2"), got);
}

TEST_F(Vesk_DNSClient_Peer, CompressionLoopsAreRefused)
{
    uint32_t got = 0;
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("loop.test", &got));
    // The peer sends two answers with looping names before the good one. Each takes one step and
    // must leave the query pending; a step that got stuck in a loop would never return here.
    for (int i = 0; i < 2; i++) {
        StepWhenReadable();
        EXPECT_EQ(1, Vesk_DNSClient_Resolve("loop.test", &got)) << "loop answer " << i;
    }
    StepWhenReadable();
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("loop.test", &got));
    EXPECT_EQ(Ip("10.0.0.3"), got);
}
