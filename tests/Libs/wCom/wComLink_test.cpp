// Tests of wComLink: frames checked against the independent Python framer
// (tests/peers/wcom_frames.py), a pty pair as the serial line, a socketpair
// as a byte carrier, and a scripted carrier for connection and write faults.
// No test sleeps: the link is stepped with the time the test gives it.

#include "Libs/wCom/wComLink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/Libs/wCom/wComFramesPeer.h"

using namespace wComFramesPeer;

namespace {

// ---- carriers ---------------------------------------------------------------------------

// A carrier over a non-blocking file descriptor (pty or socket).
struct FdCarrier {
    int fd = -1;
    int disconnects = 0;
};

int FdRead(void *user, uint8_t *buffer, uint32_t size)
{
    ssize_t r = read(((FdCarrier *)user)->fd, buffer, size);
    // A descriptor with nothing to read reports 0, which the link must take as "no bytes yet";
    // other errors become -1. A closed far end also reads as 0.
    if (r < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return (int)r;
}

int FdWrite(void *user, const uint8_t *data, uint32_t size)
{
    ssize_t r = write(((FdCarrier *)user)->fd, data, size);
    if (r < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return (int)r;
}

// Only counts the call. The descriptor stays open and belongs to the test, which closes it at its
// end.
int FdDisconnect(void *user)
{
    ((FdCarrier *)user)->disconnects++;
    return 0;
}

// A pty hands bytes over asynchronously: wait (bounded) until `count` bytes
// have arrived. This waits for the kernel, not for clock time.
std::string ReadPty(int fd, size_t count)
{
    std::string out;
    // Each wait may last 2000 ms. On a timeout or poll error the loop gives up and returns what
    // came so far, so a missing frame shows up as a failed comparison in the caller and not as a
    // hang. The result can also be longer than count.
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        out += Test_DrainNow(fd);
    }
    return out;
}

// Writes may be short on a non-blocking descriptor, so the rest is offered again from the first
// unsent byte. EAGAIN is retried at once; another error ends this helper with a test failure.
void WriteAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t r = write(fd, bytes.data() + done, bytes.size() - done);
        if (r > 0)
            done += (size_t)r;
        else
            ASSERT_TRUE(errno == EAGAIN) << strerror(errno);
    }
}

// A carrier scripted by the test.
struct ScriptCarrier {
    std::deque<int> connectResults;  // empty: 0
    int connects = 0, disconnects = 0;
    std::string input;               // handed out by Read
    std::vector<uint32_t> chunks;    // Read sizes in turn (cycled); empty: as asked
    size_t chunkIndex = 0;
    std::string output;              // what Write took
    int writeLimit = -1;             // bytes per Write; -1 all, 0 none
};

// Takes one scripted result per call and answers 0 once the script is used up. The tests use 0 for
// connected, 2 for still in progress and 3 for refused.
int ScriptConnect(void *user)
{
    ScriptCarrier *c = (ScriptCarrier *)user;
    c->connects++;
    if (c->connectResults.empty())
        return 0;
    int r = c->connectResults.front();
    c->connectResults.pop_front();
    return r;
}

// Hands out the smallest of what the link asks for, what is left and the next chunk size. With
// chunks {7, 1, 300, 2} successive reads give at most 7, 1, 300, 2 and then 7 bytes again. An
// empty input gives 0, like a quiet line.
int ScriptRead(void *user, uint8_t *buffer, uint32_t size)
{
    ScriptCarrier *c = (ScriptCarrier *)user;
    uint32_t n = std::min<uint32_t>(size, (uint32_t)c->input.size());
    if (!c->chunks.empty())
        n = std::min(n, c->chunks[c->chunkIndex++ % c->chunks.size()]);
    memcpy(buffer, c->input.data(), n);
    c->input.erase(0, n);
    return (int)n;
}

// Takes at most writeLimit bytes and returns that count, so the link has to keep its place in the
// frame. With a limit of 3, a 9-byte frame needs three calls; with 0 nothing is ever taken.
int ScriptWrite(void *user, const uint8_t *data, uint32_t size)
{
    ScriptCarrier *c = (ScriptCarrier *)user;
    uint32_t n = c->writeLimit < 0 ? size : std::min<uint32_t>(size, (uint32_t)c->writeLimit);
    c->output.append((const char *)data, n);
    return (int)n;
}

int ScriptDisconnect(void *user)
{
    ((ScriptCarrier *)user)->disconnects++;
    return 1;
}

// ---- the layer above --------------------------------------------------------------------

struct Upper {
    // Bodies wait here until the link asks, so what is left shows what it has not yet taken.
    std::deque<std::string> outgoing;  // bodies NextMessage hands down
    int nextCalls = 0;
    std::vector<std::string> received;
    std::vector<uint32_t> receivedStates;
};

// Returns 1 with a body added to the message, or 0 when nothing is queued. Calls are counted even
// when the queue is empty, which lets a test prove that the link did not ask at all. The link must
// have set proto before it calls.
int UpperNext(void *user, ComMessage *message, uint64_t)
{
    Upper *u = (Upper *)user;
    u->nextCalls++;
    if (u->outgoing.empty())
        return 0;
    std::string body = u->outgoing.front();
    u->outgoing.pop_front();
    EXPECT_EQ(message->proto, (uint32_t)ComMessage_ProtoType_WCOM);
    EXPECT_EQ(Buffer_AddBuffer(&message->body, body.data(), (uint32_t)body.size()), 0);
    return 1;
}

// Copies the body out by its unread length, so zero bytes survive and the record does not depend
// on the message after the call returns.
int UpperReceived(void *user, ComMessage *message, uint64_t)
{
    Upper *u = (Upper *)user;
    u->received.push_back(std::string((const char *)Buffer_GetReadPtr(&message->body), message->body.unread));
    u->receivedStates.push_back(message->state);
    return 1;
}

// In each pair the first value is 1 for down and 0 for up, and the second is the time of the step
// that reported it.
struct UpDownLog {
    std::vector<std::pair<int, uint64_t>> events;
};

void RecordUpDown(void *user, int down, uint64_t now)
{
    ((UpDownLog *)user)->events.push_back({down, now});
}

// Shared ground for the link tests: a recording upper layer, an up/down log, a start time and a
// check on allocations. A test initialises a link on a carrier, calls Wire, then steps
// wComLink_Work with times counted from t0 and compares the records with what the peer framer
// says.
class wComLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The count of live allocations must be back at this value in TearDown, so a message or
        // buffer left behind fails the test that left it.
        liveBefore = g_WAllocator_Test.live;
        // wComLink_Initialize is given no time, yet its first receive deadline is expected at t0 +
        // 6000, so t0 has to come from the monotonic clock and be taken just before.
        SystemMonotonicMS(&t0);
    }
    void TearDown() override { EXPECT_EQ(g_WAllocator_Test.live, liveBefore); }

    // Called after wComLink_Initialize. A link without a Connect hook is already up by then, so
    // that first up is not in the log.
    void Wire(wComLink *link)
    {
        link->upper.user = &upper;
        link->upper.NextMessage = UpperNext;
        link->upper.MessageReceived = UpperReceived;
        link->upDownUser = &updown;
        link->UpDown = RecordUpDown;
    }
    Upper upper;
    UpDownLog updown;
    uint64_t t0 = 0;
    int32_t liveBefore = 0;
};


// ---- frames ----------------------------------------------------------------------------

TEST_F(wComLinkTest, PrepareBufferBuildsThePeersFrames)
{
    // The length column is the whole frame: 5 head bytes, the body, and 2 CRC bytes only if there
    // is a body. So "abc" gives 5 + 3 + 2 = 10, 500 bytes give 507, and an empty body gives 5.
    struct Row {
        uint8_t kind;
        std::string body;
        uint16_t length;
    } rows[] = {
        {0xFF, "", 5},
        {0xFF, "abc", 10},
        {0xFF, std::string(500, '\xA5'), 507},
        {0xAA, "", 5},
        {0xAB, "", 5},
        {0xAC, "", 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body.size());
        wComLinkFrame frame{};
        frame.enabled = 1;
        wComLink_ResetBuffer(&frame);
        // The body goes in behind the room left for the head, and length holds the body size.
        // PrepareBuffer then fills in the head around it and turns length into the size of the
        // whole frame.
        memcpy(frame.bytes + wComLink_HEAD_SIZE, row.body.data(), row.body.size());
        frame.length = (uint16_t)row.body.size();
        ASSERT_EQ(wComLink_PrepareBuffer(&frame, row.kind), 0);
        EXPECT_EQ(frame.length, row.length);
        EXPECT_EQ(frame.ready, 1);
        EXPECT_EQ(frame.cursor, 0);
        EXPECT_EQ(frame.kind, row.kind);
        EXPECT_EQ(Hex(std::string((const char *)frame.bytes, frame.length)),
                  Hex(PeerEncode(row.kind, row.body)));
    }
    // One byte over the 500-byte body limit is refused, and the frame must not be marked ready, or
    // the link could send it.
    wComLinkFrame frame{};
    frame.length = 501;
    EXPECT_EQ(wComLink_PrepareBuffer(&frame, 0xFF), -1);
    EXPECT_EQ(frame.ready, 0);
    wComLink_ResetBuffer(&frame);
    EXPECT_EQ(frame.length, 0);
}

// The receiver finds exactly the frames the independent reader finds in
// streams full of garbage, broken frames and frames cut short, whatever
// pieces the carrier hands them out in.
TEST_F(wComLinkTest, ReceiverAgreesWithPeerOnMessyStreams)
{
    // Each line of the output is one JSON object: the stream in hex and the events the peer found
    // in it.
    std::string out = Test_RunPython(kPeerPrelude + "wf.main(['', 'messy', '1', '41'])\n");
    std::vector<std::vector<uint32_t>> chunkings = {{512}, {1}, {7, 1, 300, 2}, {5, 2}};
    int streams = 0;
    uint32_t allFrames = 0, allBodyCrcDrops = 0;
    size_t allBodies = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        start = end + 1;
        json_error_t error;
        json_t *row = json_loads(line.c_str(), 0, &error);
        ASSERT_NE(row, nullptr);
        std::string stream = Unhex(json_string_value(json_object_get(row, "stream")));
        std::vector<std::string> bodies;
        uint32_t frames = 0, bodyCrcDrops = 0;
        size_t i;
        json_t *e;
        // Frames of every kind are counted, but only bodies of kind 0xFF are kept, because the
        // other kinds are never handed to the upper layer. Of the drops, only those for a bad body
        // CRC are counted, to match the link's failure counter.
        json_array_foreach(json_object_get(row, "expected"), i, e) {
            json_t *drop = json_object_get(e, "drop");
            if (drop) {
                bodyCrcDrops += strcmp(json_string_value(drop), "body-crc") == 0;
            } else if (json_object_get(e, "kind")) {
                frames++;
                if (json_integer_value(json_object_get(e, "kind")) == 0xFF)
                    bodies.push_back(Unhex(json_string_value(json_object_get(e, "body"))));
            }
        }
        // The strings read above belong to this object, so the stream and the bodies had to be
        // copied out before it is released.
        json_decref(row);
        allFrames += frames;
        allBodyCrcDrops += bodyCrcDrops;
        allBodies += bodies.size();

        // The same stream is fed in large pieces, byte by byte and in uneven pieces, so that
        // heads, bodies and CRCs are cut at many places. The outcome must not depend on the cuts.
        for (const std::vector<uint32_t> &chunks : chunkings) {
            SCOPED_TRACE("stream " + std::to_string(streams) + " chunk " + std::to_string(chunks[0]));
            ScriptCarrier carrier;
            carrier.input = stream;
            carrier.chunks = chunks;
            wComLink link;
            ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, ScriptRead, nullptr, nullptr), 0);
            // upper is shared by all rounds of this test, so earlier bodies must go before the
            // next comparison.
            upper = Upper();
            Wire(&link);
            // This carrier has no Write hook, so the link is given no source of messages either.
            link.upper.NextMessage = nullptr;
            // The loop stops when the input is empty, not after an idle step, so the step that
            // reads the last bytes must also deal with the frames in them. The step cap turns a
            // stuck receiver into a failure. Time stands still at t0 + 1, which keeps the receive
            // deadline out of it.
            for (int step = 0; !carrier.input.empty() && step < 100000; step++)
                wComLink_Work(&link, t0 + 1);
            EXPECT_EQ(upper.received, bodies);
            EXPECT_EQ(link.completeFrames, frames);
            EXPECT_EQ(link.rx.counters.failures, bodyCrcDrops);
            for (uint32_t state : upper.receivedStates)
                EXPECT_EQ(state, (uint32_t)ComMessage_State_RECEIVED);
            wComLink_Dispose(&link);
        }
        streams++;
    }
    EXPECT_EQ(streams, 40);
    // The streams hold plenty of both: frames to find and frames to refuse.
    EXPECT_GT(allFrames, 400u);
    EXPECT_GT(allBodies, 100u);
    EXPECT_GT(allBodyCrcDrops, 20u);
}

// If the receiver trusted the oversize length it would wait for 501 more bytes and swallow the
// good frames behind it. Dropping just the head lets it find "ok" straight away, and a dropped
// head is not counted in completeFrames.
TEST_F(wComLinkTest, ResynchronisesAfterOversizeAndGarbage)
{
    std::string good = PeerEncode(0xFF, "ok");
    // 0xA9 and 0xAD sit right beside the kind bytes and are not kinds.
    std::string stream = std::string("\xA9\xAD\x00\x13", 4);
    // A head announcing 501 bytes with a valid CRC: dropped after 5 bytes.
    std::string fixed = Unhex(Trim(Test_RunPython(kPeerPrelude +
        "h = bytes([0xFF, 0x01, 0xF5]); c = wf.crc16_x25(h)\nprint((h + bytes([c >> 8, c & 255])).hex())\n")));
    stream += fixed + good;
    // An empty data frame is handed up with an empty body.
    stream += PeerEncode(0xFF, "");

    ScriptCarrier carrier;
    carrier.input = stream;
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, ScriptRead, nullptr, nullptr), 0);
    Wire(&link);
    wComLink_Work(&link, t0 + 1);
    EXPECT_EQ(upper.received, (std::vector<std::string>{"ok", ""}));
    EXPECT_EQ(link.completeFrames, 2u);
}

// The owner's limit decides what is too long, but never lets a frame run past
// the frame buffer.
TEST_F(wComLinkTest, BodyLimitDropsLongerFrames)
{
    std::string body100(100, 'a'), body101(101, 'b');
    // 0x0258 announces 600 body bytes. The 602 filler bytes sent after it stand for that body and
    // its CRC; 0x11 is not a kind, so the receiver can skip them and still find "end".
    std::string head600 = Unhex(Trim(Test_RunPython(kPeerPrelude +
        "h = bytes([0xFF, 0x02, 0x58]); c = wf.crc16_x25(h)\nprint((h + bytes([c >> 8, c & 255])).hex())\n")));
    // A limit of 100 lets 100 bytes through and drops 101, so the limit itself is allowed. With
    // 60000 the 600-byte frame is still dropped, since the 500-byte maximum holds whatever the
    // owner sets.
    struct Row {
        uint32_t limit;
        std::vector<std::string> expected;
    } rows[] = {{100, {body100, "end"}}, {500, {body100, body101, "end"}}, {60000, {body100, body101, "end"}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.limit);
        ScriptCarrier carrier;
        carrier.input = PeerEncode(0xFF, body100) + PeerEncode(0xFF, body101) + head600 +
                        std::string(602, '\x11') + PeerEncode(0xFF, "end");
        wComLink link;
        ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, ScriptRead, nullptr, nullptr), 0);
        upper = Upper();
        Wire(&link);
        link.limit = row.limit;
        for (int i = 0; i < 10 && !carrier.input.empty(); i++)
            wComLink_Work(&link, t0 + 1);
        EXPECT_EQ(upper.received, row.expected);
    }
}

// ---- the serial line ----------------------------------------------------------------------

TEST_F(wComLinkTest, ExchangesFramesOverAPty)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // In its default mode the terminal would echo input, translate carriage returns and newlines
    // and hold bytes until a line is complete, which would damage binary frames. The link gets the
    // slave end and the test plays the peer on the master.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    Test_SetNonBlocking(master);
    Test_SetNonBlocking(slave);

    FdCarrier carrier{slave, 0};
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, FdRead, FdWrite, FdDisconnect), 0);
    Wire(&link);
    EXPECT_EQ(link.up, 1);  // no Connect: up from the start

    // First step: the keep-alive deadline starts at now, so a keep-alive goes.
    uint64_t now = t0;
    wComLink_Work(&link, now);
    // Then data frames, one per step.
    upper.outgoing = {"hello", std::string(500, '\x5A'), ""};
    for (int i = 0; i < 3; i++)
        wComLink_Work(&link, ++now);
    std::string expectedBodies[] = {"hello", std::string(500, '\x5A'), ""};
    // The sizes are the keep-alive (5), "hello" (5 + 5 + 2 = 12), the largest body (507) and the
    // empty data frame (5), 529 bytes in all.
    std::string sent = ReadPty(master, 5 + 12 + 507 + 5);
    std::vector<std::string> decoded = PeerDecode(sent);
    ASSERT_EQ(decoded.size(), 4u) << Hex(sent);
    // The peer prints kinds in decimal: 170 is 0xAA, the keep-alive, and 255 is 0xFF, data.
    EXPECT_EQ(decoded[0], "170:");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(decoded[1 + i], "255:" + Hex(expectedBodies[i]));
    EXPECT_EQ(link.tx.counters.frames, 4u);

    // Nothing to send: the next keep-alive waits 1000 ms after the last frame.
    wComLink_Work(&link, now + 999);
    wComLink_Work(&link, now + 1000);
    sent = ReadPty(master, 5);
    EXPECT_EQ(PeerDecode(sent), (std::vector<std::string>{"170:"}));

    // Frames the peer makes arrive through the line.
    std::string in = PeerEncode(0xFF, "from the peer") + PeerEncode(0xAA, "") + PeerEncode(0xFF, "second");
    WriteAll(master, in);
    // The poll gives the kernel time to pass the bytes on, while the link's own time stays at now
    // + 1001, so no deadline can fall due however many rounds this takes.
    for (int i = 0; i < 50 && upper.received.size() < 2; i++) {
        pollfd p{slave, POLLIN, 0};
        poll(&p, 1, 200);
        wComLink_Work(&link, now + 1001);
    }
    EXPECT_EQ(upper.received, (std::vector<std::string>{"from the peer", "second"}));
    // The keep-alive between the two data frames counts as a complete frame but is not handed up.
    EXPECT_EQ(link.completeFrames, 3u);

    close(master);
    close(slave);
}

// ---- up and down ---------------------------------------------------------------------------

TEST_F(wComLinkTest, WithoutConnectGoesDownAndUpEvery6000ms)
{
    ScriptCarrier carrier;
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, ScriptRead, ScriptWrite, ScriptDisconnect), 0);
    Wire(&link);
    EXPECT_EQ(link.receiveDeadline, t0 + 6000);
    for (uint64_t t = t0; t < t0 + 5999; t += 500)
        wComLink_Work(&link, t);
    EXPECT_TRUE(updown.events.empty());
    // With no Connect hook there is nothing to wait for, so the same step reports down,
    // disconnects the carrier and reports up again.
    wComLink_Work(&link, t0 + 6000);
    ASSERT_EQ(updown.events.size(), 2u);
    EXPECT_EQ(updown.events[0], std::make_pair(1, t0 + 6000));
    EXPECT_EQ(updown.events[1], std::make_pair(0, t0 + 6000));
    EXPECT_EQ(carrier.disconnects, 1);
    EXPECT_EQ(link.up, 1);

    // A frame now and then keeps it up.
    updown.events.clear();
    // Keep-alives arrive at offsets 10001, 15001, 20001 and 25001. The first comes before the
    // deadline at 12000 and the rest are 5000 ms apart, so the 6000 ms of silence never add up.
    for (uint64_t t = t0 + 6001; t < t0 + 30000; t += 1000) {
        if ((t - t0) % 5000 < 1000)
            carrier.input += PeerEncode(0xAA, "");
        wComLink_Work(&link, t);
    }
    EXPECT_TRUE(updown.events.empty());
}

TEST_F(wComLinkTest, ConnectInProgressFailureAndSuccess)
{
    ScriptCarrier carrier;
    // A result of 2 leaves the link down and makes the next step call Connect again, without a
    // Disconnect or a down report. The third call succeeds.
    carrier.connectResults = {2, 2, 0};
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, ScriptConnect, ScriptRead, ScriptWrite, ScriptDisconnect), 0);
    Wire(&link);
    EXPECT_EQ(link.up, 0);
    // No receive deadline runs before the link is up; it is set to 6000 ms after the step that
    // connected, here t0 + 6020.
    EXPECT_EQ(link.receiveDeadline, 0u);
    wComLink_Work(&link, t0);
    wComLink_Work(&link, t0 + 10);
    EXPECT_EQ(link.up, 0);
    EXPECT_TRUE(carrier.output.empty());  // nothing is written while down
    wComLink_Work(&link, t0 + 20);
    EXPECT_EQ(link.up, 1);
    EXPECT_EQ(carrier.connects, 3);
    EXPECT_EQ(updown.events, (std::vector<std::pair<int, uint64_t>>{{0, t0 + 20}}));
    EXPECT_EQ(link.receiveDeadline, t0 + 6020);

    // Silence: down, then a refused Connect: Disconnect and down again, and
    // the next attempt 6000 ms later.
    updown.events.clear();
    // The step at t0 + 6020 disconnects for silence, tries Connect at once, gets 3 and disconnects
    // again, which makes two Disconnects, two down reports and a fourth Connect. The retry is due
    // at t0 + 12020, so one millisecond earlier the count is still 4.
    carrier.connectResults = {3, 0};
    wComLink_Work(&link, t0 + 6020);
    EXPECT_EQ(link.up, 0);
    EXPECT_EQ(carrier.disconnects, 2);
    EXPECT_EQ(updown.events, (std::vector<std::pair<int, uint64_t>>{{1, t0 + 6020}, {1, t0 + 6020}}));
    wComLink_Work(&link, t0 + 12019);
    EXPECT_EQ(carrier.connects, 4);
    wComLink_Work(&link, t0 + 12020);
    EXPECT_EQ(carrier.connects, 5);
    EXPECT_EQ(link.up, 1);
}

// With neither direction enabled the link has no use for its carrier and drops it at the first
// step. The later step is past the usual 6000 ms, where a link without Connect would otherwise
// come up again.
TEST_F(wComLinkTest, BothFramesDisabledTakesTheLinkDown)
{
    ScriptCarrier carrier;
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, ScriptRead, ScriptWrite, ScriptDisconnect), 0);
    Wire(&link);
    link.rx.enabled = 0;
    link.tx.enabled = 0;
    wComLink_Work(&link, t0);
    EXPECT_EQ(link.up, 0);
    EXPECT_EQ(carrier.disconnects, 1);
    EXPECT_EQ(updown.events, (std::vector<std::pair<int, uint64_t>>{{1, t0}}));
    wComLink_Work(&link, t0 + 10000);  // stays down, no more calls
    EXPECT_EQ(carrier.disconnects, 1);
    EXPECT_EQ(updown.events.size(), 1u);
}

TEST_F(wComLinkTest, SendOnlyLinkStaysUpWhileItWrites)
{
    ScriptCarrier carrier;
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, ScriptRead, ScriptWrite, ScriptDisconnect), 0);
    Wire(&link);
    // With receiving off, silence from the peer cannot be the measure. Written frames have to push
    // the deadline on instead, and 20000 ms covers it more than three times.
    link.rx.enabled = 0;
    for (uint64_t t = t0; t <= t0 + 20000; t += 250)
        wComLink_Work(&link, t);  // keep-alives every 1000 ms keep it up
    EXPECT_TRUE(updown.events.empty());
    EXPECT_GT(carrier.output.size(), 0u);

    carrier.writeLimit = 0;  // the carrier stops taking bytes
    // The last bytes were taken by t0 + 20000 at the latest, so the 6000 ms run out by t0 + 26000,
    // inside this loop.
    for (uint64_t t = t0 + 20250; t <= t0 + 27000; t += 250)
        wComLink_Work(&link, t);
    ASSERT_FALSE(updown.events.empty());
    EXPECT_EQ(updown.events[0].first, 1);
}

// ---- hello handshake ------------------------------------------------------------------------

TEST_F(wComLinkTest, HelloPeerGetsOneDataFramePerExchange)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Test_SetNonBlocking(fds[0]);
    Test_SetNonBlocking(fds[1]);
    FdCarrier carrier{fds[0], 0};
    int peer = fds[1];
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, FdRead, FdWrite, FdDisconnect), 0);
    Wire(&link);

    uint64_t now = t0;
    wComLink_Work(&link, now);  // the first keep-alive
    EXPECT_EQ(PeerDecode(Test_DrainNow(peer)), (std::vector<std::string>{"170:"}));

    upper.outgoing = {"one", "two", "three"};
    WriteAll(peer, PeerEncode(0xAB, ""));
    // The answer goes ahead of "one", which is already queued.
    wComLink_Work(&link, now += 10);  // the hello is answered
    EXPECT_EQ(PeerDecode(Test_DrainNow(peer)), (std::vector<std::string>{"172:"}));
    wComLink_Work(&link, now += 10);  // and a hello of its own goes out
    EXPECT_EQ(PeerDecode(Test_DrainNow(peer)), (std::vector<std::string>{"171:"}));
    // While the link waits it must not ask for a message, since one taken now could not be sent
    // yet. The call count therefore has to stay the same over the five steps.
    int callsBefore = upper.nextCalls;
    for (int i = 0; i < 5; i++)
        wComLink_Work(&link, now += 10);  // waits for the answer
    EXPECT_EQ(Test_DrainNow(peer), "");
    EXPECT_EQ(upper.nextCalls, callsBefore);

    WriteAll(peer, PeerEncode(0xAC, ""));
    wComLink_Work(&link, now += 10);  // one data frame after the answer
    EXPECT_EQ(PeerDecode(Test_DrainNow(peer)), (std::vector<std::string>{"255:" + Hex("one")}));
    wComLink_Work(&link, now += 10);  // the next one needs a new exchange
    EXPECT_EQ(PeerDecode(Test_DrainNow(peer)), (std::vector<std::string>{"171:"}));
    WriteAll(peer, PeerEncode(0xAC, ""));
    wComLink_Work(&link, now += 10);
    EXPECT_EQ(PeerDecode(Test_DrainNow(peer)), (std::vector<std::string>{"255:" + Hex("two")}));

    // No keep-alives for a hello peer: over seconds of silence only hellos go.
    upper.outgoing.clear();
    std::string all;
    // These 4000 ms would bring several keep-alives to a plain peer, yet stay under the 6000 ms
    // after which the silence would take the link down.
    for (int i = 0; i < 40; i++) {
        wComLink_Work(&link, now += 100);
        all += Test_DrainNow(peer);
    }
    for (const std::string &frame : PeerDecode(all))
        EXPECT_EQ(frame, "171:");
    EXPECT_FALSE(all.empty());
    close(fds[0]);
    close(fds[1]);
}

TEST_F(wComLinkTest, SendPausedReceivesAndWritesNothing)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Test_SetNonBlocking(fds[0]);
    Test_SetNonBlocking(fds[1]);
    FdCarrier carrier{fds[0], 0};
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, FdRead, FdWrite, FdDisconnect), 0);
    Wire(&link);
    // Set before the first step, because that step would already send a keep-alive. Over the 5000
    // ms further ones would fall due, and none may go out; the queued body stays with the upper
    // layer, as NextMessage is never called.
    link.sendPaused = 1;
    upper.outgoing = {"queued"};
    WriteAll(fds[1], PeerEncode(0xFF, "incoming"));
    for (uint64_t t = t0; t < t0 + 5000; t += 100)
        wComLink_Work(&link, t);
    EXPECT_EQ(upper.received, (std::vector<std::string>{"incoming"}));
    EXPECT_EQ(Test_DrainNow(fds[1]), "");
    EXPECT_EQ(upper.nextCalls, 0);
    close(fds[0]);
    close(fds[1]);
}

// ---- writing and statistics ------------------------------------------------------------------

TEST_F(wComLinkTest, PartialWritesCompleteTheFrame)
{
    ScriptCarrier carrier;
    // At 3 bytes a call, "abcdefgh" makes a 15-byte frame and takes 5 writes, and "ij" makes 9
    // bytes and takes 3. The second frame must not start before the first is finished, or the peer
    // could not read either.
    carrier.writeLimit = 3;
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, ScriptRead, ScriptWrite, ScriptDisconnect), 0);
    Wire(&link);
    // Puts the keep-alive far beyond the last step, so that no such frame mixes with the data.
    link.keepAliveDeadline = t0 + 100000;  // data only
    upper.outgoing = {"abcdefgh", "ij"};
    uint64_t now = t0;
    for (int i = 0; i < 12; i++)
        wComLink_Work(&link, ++now);
    EXPECT_EQ(PeerDecode(carrier.output),
              (std::vector<std::string>{"255:" + Hex("abcdefgh"), "255:" + Hex("ij")}));
    EXPECT_EQ(link.tx.ready, 0);
}

TEST_F(wComLinkTest, StatisticsRollOverEverySecond)
{
    ScriptCarrier carrier;
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, &carrier, nullptr, ScriptRead, ScriptWrite, ScriptDisconnect), 0);
    Wire(&link);
    wComLink_Work(&link, t0);  // rolls the (empty) statistics and starts the second
    EXPECT_EQ(link.statisticsDeadline, t0 + 1000);
    std::string bad = PeerEncode(0xFF, "xy");
    // Offset 6 is the second body byte, behind the 5-byte head. The head stays valid, so the frame
    // is read to its end and fails on the body CRC.
    bad[6] ^= 1;
    carrier.input = PeerEncode(0xFF, "a") + PeerEncode(0xFF, "b") + bad;
    wComLink_Work(&link, t0 + 10);
    EXPECT_EQ(link.rx.counters.frames, 2u);
    EXPECT_EQ(link.rx.counters.failures, 1u);
    // Bytes of the refused frame count as well: 8 + 8 + 9 = 25.
    EXPECT_EQ(link.rx.counters.bytes, 8u + 8u + 9u);
    // At the deadline the running counters move to lastSecond and start again from zero.
    wComLink_Work(&link, t0 + 1000);
    EXPECT_EQ(link.rx.lastSecond.frames, 2u);
    EXPECT_EQ(link.rx.lastSecond.failures, 1u);
    EXPECT_EQ(link.rx.counters.frames, 0u);
    // The test asks for at least one and so leaves open in which second the keep-alive due at t0 +
    // 1000 is counted.
    EXPECT_GE(link.tx.lastSecond.frames, 1u);  // the first keep-alive
}

// Without a hook the answer is the link's own 500, with one it is the hook's 200, and a null link
// gives 0. No carrier is needed, since the link is never stepped.
TEST_F(wComLinkTest, GetMaxSizeAsksTheOwnLowerHookFirst)
{
    wComLink link;
    ASSERT_EQ(wComLink_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 500);
    link.lower.GetMaxSize = [](void *, ComMessage *) { return 200; };
    EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 200);
    EXPECT_EQ(wComLink_GetMaxSize(nullptr, nullptr), 0);

    wComLink *held = nullptr;
    ASSERT_EQ(wComLink_InitializePtr(nullptr, nullptr, nullptr, nullptr, nullptr, &held), 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->limit, 500u);
    wComLink_DisposePtr(&held);
    EXPECT_EQ(held, nullptr);
    // Makes the next allocation fail, so creating the link must report -1. The value -1 afterwards
    // turns this off again, or later tests would inherit the failure.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(wComLink_InitializePtr(nullptr, nullptr, nullptr, nullptr, nullptr, &held), -1);
    g_WAllocator_Test.failIn = -1;
}

}  // namespace
