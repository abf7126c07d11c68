// Tests of DataLink: the connection state machine over a scripted carrier and
// over a real loopback TCP connection, with frames checked against the
// independent Python framer (tests/peers/wcom_frames.py). No test sleeps:
// the link is stepped with the time the test gives it.

#include "Libs/wCom/DataLink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/Libs/wCom/wComFramesPeer.h"
#include "tests/peers/tcp_LoopbackPeer.h"

using namespace wComFramesPeer;

namespace {

// A head of the given kind and length with a correct head CRC, no body.
std::string PeerHead(uint8_t kind, uint16_t length)
{
    // The head is five bytes: the kind, the length high byte first, then the CRC of those three
    // bytes, also high byte first. A length of 501 is sent as 0x01 0xF5. Trim takes off the
    // newline that print adds before the hex is turned back into bytes.
    return Unhex(Trim(Test_RunPython(kPeerPrelude + "h = bytes([" + std::to_string(kind) + ", " +
                                     std::to_string(length >> 8) + ", " + std::to_string(length & 255) +
                                     "]); c = wf.crc16_x25(h)\nprint((h + bytes([c >> 8, c & 255])).hex())\n")));
}

// A global, because CaptureLine makes no use of its sink argument. SetUp empties it, so each test
// sees only the lines logged after its own start.
std::vector<std::string> s_log;

void CaptureLine(VLog_Sink *, const VLog_Record *record)
{
    // Lines are kept as level, tag and text with a space between. This is why expected lines read
    // "ERR DataLink DataLink Header ...": the first DataLink is the tag, the second begins the
    // text.
    s_log.push_back(std::string(VLog_LevelString(record->level)) + " " + record->tag + " " + record->text);
}

// ---- carriers ---------------------------------------------------------------------------

struct ScriptCarrier {
    // Results are handed out in order, one per Connect: 0 is connected, 1 refused, 2 still under
    // way, and 3 an error. Once the list has run out each further ask succeeds, so a test that
    // needs a lasting failure must queue enough entries.
    std::deque<int> connectResults;  // empty: 0
    int connects = 0, disconnects = 0, works = 0;
    std::string input;
    std::string output;
    std::vector<uint32_t> writeSizes;  // what each Write was offered
    int writeLimit = -1;               // -1 all, 0 none
    std::vector<uint32_t> chunks;      // Read sizes in turn (cycled); empty: as asked
    size_t chunkIndex = 0;
};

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

// Gives out the smallest of what was asked for, what is left and the current chunk size, so the
// copy stays inside both buffers. With chunks {5, 2} and plenty of input, the reads return 5, 2,
// 5, 2 and so on. A return of 0 means nothing has arrived, not that the connection has ended.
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

// Records the size offered before the limit is applied, so writeSizes shows how the link cuts up a
// frame even if fewer bytes are taken. A writeLimit of 0 returns 0, like a socket whose send
// buffer is full.
int ScriptWrite(void *user, const uint8_t *data, uint32_t size)
{
    ScriptCarrier *c = (ScriptCarrier *)user;
    c->writeSizes.push_back(size);
    uint32_t n = c->writeLimit < 0 ? size : std::min<uint32_t>(size, (uint32_t)c->writeLimit);
    c->output.append((const char *)data, n);
    return (int)n;
}

int ScriptDisconnect(void *user)
{
    ((ScriptCarrier *)user)->disconnects++;
    return 1;
}

// The count shows whether a step got as far as the carrier: a step that returns early because the
// link is waiting leaves it unchanged.
void ScriptWork(void *user, uint64_t)
{
    ((ScriptCarrier *)user)->works++;
}

// Without a Connect slot the link is Connected as soon as it is set up, so tests of framing alone
// can skip the connection states.
DataLinkCarrier ScriptSlots(ScriptCarrier *c, bool withConnect = true)
{
    DataLinkCarrier carrier{};
    carrier.user = c;
    carrier.Connect = withConnect ? ScriptConnect : nullptr;
    carrier.Read = ScriptRead;
    carrier.Write = ScriptWrite;
    carrier.Work = ScriptWork;
    carrier.Disconnect = ScriptDisconnect;
    return carrier;
}

// A non-blocking TCP client to a loopback port.
struct TcpCarrier {
    uint16_t port = 0;
    int fd = -1;
    int disconnects = 0;
};

// Called again and again until the outcome is known. The first call opens the socket and starts
// the connect; later calls find fd set and only ask how it went. After a failure fd stays set
// until TcpDisconnect closes it, so a new attempt needs a disconnect first.
int TcpConnect(void *user)
{
    TcpCarrier *c = (TcpCarrier *)user;
    if (c->fd < 0) {
        c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c->fd < 0)
            return 3;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(c->port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c->fd, (sockaddr *)&a, sizeof a) == 0)
            return 0;
        return errno == EINPROGRESS ? 2 : 3;
    }
    pollfd p{c->fd, POLLOUT, 0};
    // The zero timeout keeps the step from blocking; a socket that is not yet writable means the
    // handshake is still under way.
    if (poll(&p, 1, 0) == 0)
        return 2;
    int error = 0;
    socklen_t len = sizeof error;
    // A socket also becomes writable when its connect has failed, so being writable proves nothing
    // by itself. SO_ERROR holds the real outcome, with 0 for success.
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len);
    return error == 0 ? 0 : 3;
}

int TcpRead(void *user, uint8_t *buffer, uint32_t size)
{
    // Two meanings have to be swapped for the link: recv gives -1 with EAGAIN when nothing is
    // there, which becomes 0, and gives 0 when the peer has closed, which becomes -1.
    ssize_t r = recv(((TcpCarrier *)user)->fd, buffer, size, MSG_DONTWAIT);
    if (r < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return r == 0 ? -1 : (int)r;
}

int TcpWrite(void *user, const uint8_t *data, uint32_t size)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would end the whole test program.
    ssize_t r = send(((TcpCarrier *)user)->fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return (int)r;
}

int TcpDisconnect(void *user)
{
    TcpCarrier *c = (TcpCarrier *)user;
    if (c->fd >= 0)
        close(c->fd);
    // TcpConnect takes a negative fd as the sign to open a new socket. A stale number here would
    // make the next attempt poll a closed descriptor.
    c->fd = -1;
    c->disconnects++;
    return 1;
}

// Reads until count bytes arrived (bounded wait for the kernel, not the clock).
std::string ReadBytes(int fd, size_t count)
{
    std::string out;
    char buf[2048];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        // The 2000 ms bound applies to each wait, not to the whole call. On a timeout, an error or
        // a close the bytes gathered so far are returned, and the caller's comparison then fails
        // on the short data.
        if (poll(&p, 1, 2000) <= 0)
            break;
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0)
            break;
        // Everything received is kept, even beyond count, so a frame the link should not have sent
        // can show up in the decoded result.
        out.append(buf, (size_t)r);
    }
    return out;
}

// The cloud client's own carrier, a TCPClient, with its writes counted.
struct CountedTcpClient {
    ::TCPClient *client = nullptr;
    int connects = 0, writes = 0;
};

// The counted functions pass the TCPClient's own return values through unchanged, so the link sees
// exactly what that client reports; only connects and writes are counted on the way.
int CountedConnect(void *user)
{
    CountedTcpClient *c = (CountedTcpClient *)user;
    c->connects++;
    return TCPClient_Connect(c->client);
}

int CountedRead(void *user, uint8_t *buffer, uint32_t size)
{
    return TCPClient_Read(((CountedTcpClient *)user)->client, buffer, size);
}

int CountedWrite(void *user, const uint8_t *data, uint32_t size)
{
    CountedTcpClient *c = (CountedTcpClient *)user;
    c->writes++;
    return TCPClient_Write(c->client, data, size);
}

int CountedDisconnect(void *user)
{
    return TCPClient_Disconnect(((CountedTcpClient *)user)->client);
}

DataLinkCarrier CountedSlots(CountedTcpClient *c)
{
    // Value initialisation leaves the slots not named below null. Work stays null here, so the
    // link has to run without it.
    DataLinkCarrier carrier{};
    carrier.user = c;
    carrier.Connect = CountedConnect;
    carrier.Read = CountedRead;
    carrier.Write = CountedWrite;
    carrier.Disconnect = CountedDisconnect;
    return carrier;
}

// ---- the layer above --------------------------------------------------------------------

struct Upper {
    std::deque<std::string> outgoing;
    std::vector<std::string> received;
    std::vector<uint32_t> protos;
};

// Returns 1 with the body filled in, or 0 when there is nothing to send, which is what leads the
// link to send keep-alives. Only the body is set; the link adds the head and the CRCs.
int UpperNext(void *user, ComMessage *message, uint64_t)
{
    Upper *u = (Upper *)user;
    if (u->outgoing.empty())
        return 0;
    std::string body = u->outgoing.front();
    u->outgoing.pop_front();
    EXPECT_EQ(Buffer_AddBuffer(&message->body, body.data(), (uint32_t)body.size()), 0);
    return 1;
}

int UpperReceived(void *user, ComMessage *message, uint64_t)
{
    Upper *u = (Upper *)user;
    // The bytes are copied out at once because the message body lies in the link's own receive
    // array, which the next frame overwrites.
    u->received.push_back(std::string((const char *)Buffer_GetReadPtr(&message->body), message->body.unread));
    u->protos.push_back(message->proto);
    return 1;
}

// Gives each test an initialised link with the upper slots wired but no carrier; the test picks
// one through DataLink_Setup. Tests that initialise the link again must set the upper slots again
// too.
class DataLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the log and the link are initialised, so the blocks they allocate count as
        // live during the test and must be gone again by the check in TearDown.
        liveBefore = g_WAllocator_Test.live;
        SystemMonotonicMS(&t0);
        ASSERT_EQ(VLog_Initialize(), 0);
        VLog_AddSink(&sink);
        s_log.clear();
        ASSERT_EQ(DataLink_Initialize(&link), 0);
        link.upper.user = &upper;
        link.upper.NextMessage = UpperNext;
        link.upper.MessageReceived = UpperReceived;
    }
    void TearDown() override
    {
        DataLink_Dispose(&link);
        VLog_Shutdown();
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }
    // Compares the whole line, level and tag included. Use LoggedPrefix where the end of the line
    // depends on how the steps happened to fall.
    bool Logged(const std::string &line) const
    {
        for (const std::string &l : s_log)
            if (l == line)
                return true;
        return false;
    }
    bool LoggedPrefix(const std::string &prefix) const
    {
        for (const std::string &l : s_log)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // Steps until the state is reached (at most `steps` steps of `dt` ms).
    bool StepUntil(uint32_t state, uint64_t &now, uint64_t dt, int steps = 200)
    {
        // The state is checked before each step, so if it already holds no step is taken and now
        // is unchanged. Because now is a reference, the caller goes on from the time of the last
        // step taken.
        for (int i = 0; i < steps && link.state != state; i++)
            DataLink_Work(&link, now += dt);
        return link.state == state;
    }

    VLog_Sink sink{"capture", VLOG_TRC, CaptureLine, nullptr, nullptr};
    DataLink link;
    Upper upper;
    uint64_t t0 = 0;
    int32_t liveBefore = 0;
};

TEST_F(DataLinkTest, StateNames)
{
    // The position in the array is the numeric value of the state, so a state inserted in the
    // middle changes this order. The first number past the end, 8 here and 6 for the read states,
    // must give "Unknown".
    const char *states[] = {"Idle", "Connecting", "Connected", "NothingToDo",
                            "Disconnect", "Disconnected", "Timeout", "Error"};
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_STREQ(DataLink_StateToString(i), states[i]);
    EXPECT_STREQ(DataLink_StateToString(8), "Unknown");
    const char *reads[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_STREQ(DataLink_ReadStateToString(i), reads[i]);
    EXPECT_STREQ(DataLink_ReadStateToString(6), "Unknown");
}

TEST_F(DataLinkTest, SetupAndDispose)
{
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Idle);
    EXPECT_EQ(link.readingEnabled, 1);
    EXPECT_EQ(link.rx.message.proto, (uint32_t)ComMessage_ProtoType_WCOM);
    // The receive body uses the array inside the link instead of a heap block. A plain byte copy
    // of a DataLink would therefore still point into the first one.
    EXPECT_EQ(link.rx.message.body.memory, link.rx.bytes);
    EXPECT_EQ(link.rx.message.body.capacity, DataLink_FRAME_BYTES);
    EXPECT_EQ(DataLink_Setup(nullptr, nullptr), -1);

    ScriptCarrier c;
    DataLinkCarrier slots = ScriptSlots(&c, false);
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Connected);  // no Connect: up at once
    DataLink_Dispose(&link);
    DataLink_Dispose(&link);  // the carrier is gone after the first
    EXPECT_EQ(c.disconnects, 1);
    EXPECT_EQ(link.carrier.Disconnect, nullptr);
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Idle);

    DataLink *held = nullptr;
    ASSERT_EQ(DataLink_InitializePtr(&held), 0);
    ASSERT_EQ(DataLink_Setup(held, nullptr), 0);
    EXPECT_EQ(held->state, (uint32_t)DataLink_State_Connected);
    DataLink_DisposePtr(&held);
    EXPECT_EQ(held, nullptr);
    // Makes the next allocation fail, to show that InitializePtr reports -1. It must go back to -1
    // afterwards, or the setting would reach beyond this check.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(DataLink_InitializePtr(&held), -1);
    g_WAllocator_Test.failIn = -1;
}

TEST_F(DataLinkTest, ExchangesFramesOverLoopbackTcp)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    // The bind above asked for port 0, so the kernel chose a free one; it is read back here for
    // the carrier to connect to.
    ASSERT_EQ(getsockname(listener, (sockaddr *)&a, &len), 0);

    TcpCarrier tcp;
    tcp.port = ntohs(a.sin_port);
    DataLinkCarrier slots{};
    slots.user = &tcp;
    slots.Connect = TcpConnect;
    slots.Read = TcpRead;
    slots.Write = TcpWrite;
    slots.Disconnect = TcpDisconnect;
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);

    uint64_t now = t0;
    for (int i = 0; i < 50 && link.state != DataLink_State_Connected; i++) {
        // There is no socket until the link has entered Connecting and asked once. After that the
        // poll gives the kernel real time, while the 100 ms step matches the link's wait between
        // two asks.
        if (tcp.fd >= 0) {
            pollfd p{tcp.fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
        DataLink_Work(&link, now += 100);
    }
    ASSERT_EQ(link.state, (uint32_t)DataLink_State_Connected);
    pollfd lp{listener, POLLIN, 0};
    ASSERT_EQ(poll(&lp, 1, 2000), 1);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // Nothing to send: a keep-alive; then a 450-byte body in 200-byte pieces.
    DataLink_Work(&link, now += 1);
    DataLink_Work(&link, now += 1);
    EXPECT_EQ(PeerDecode(ReadBytes(peer, 5)), (std::vector<std::string>{"170:"}));
    std::string big(450, '\0');
    // Since 31 is odd the pattern repeats only after 256 bytes, so pieces of 200 bytes that were
    // swapped, lost or repeated would change the body.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 31);
    upper.outgoing = {big};
    for (int i = 0; i < 5; i++)
        DataLink_Work(&link, now += 1);
    // 457 is 5 bytes of head, 450 of body and 2 of body CRC. It leaves in pieces of 200, 200 and
    // 57 bytes.
    EXPECT_EQ(PeerDecode(ReadBytes(peer, 457)), (std::vector<std::string>{"255:" + Hex(big)}));

    // What the peer sends: garbage, an empty data frame (not handed up), a
    // keep-alive, good frames and the three kinds of broken frame.
    std::string badHead = PeerEncode(0xFF, "zz");
    // Flips the lowest bit of the head CRC. Only the five head bytes are sent later, since the
    // link cannot rely on the length in a damaged head.
    badHead[4] ^= 0x01;
    std::string badBody = PeerEncode(0xFF, "qq");
    // Index 5 is the first body byte, just after the head: 'q' (0x71) becomes 0x31. The head stays
    // valid, so the link reads the whole frame and finds the damage only at the body CRC.
    badBody[5] ^= 0x40;
    // The head announcing 501 bytes is one over the limit and has no body behind it. The link has
    // to drop it on the head alone; if it waited for the body it would swallow the frames that
    // follow, and "last" would never arrive.
    std::string stream = std::string("\xA9\xAD\x01", 3) + PeerEncode(0xFF, "") + PeerEncode(0xAA, "") +
                         PeerEncode(0xFF, "abc") + PeerHead(0xFF, 501) + badHead.substr(0, 5) +
                         badBody + PeerEncode(0xFF, "last");
    ASSERT_EQ(send(peer, stream.data(), stream.size(), 0), (ssize_t)stream.size());
    for (int i = 0; i < 50 && upper.received.size() < 2; i++) {
        pollfd p{tcp.fd, POLLIN, 0};
        poll(&p, 1, 100);
        DataLink_Work(&link, now += 1);
    }
    EXPECT_EQ(upper.received, (std::vector<std::string>{"abc", "last"}));
    for (uint32_t proto : upper.protos)
        EXPECT_EQ(proto, (uint32_t)ComMessage_ProtoType_WCOM);
    // Rebuilds the CRC as it was sent, high byte first. Only bit 0 was flipped, so flipping it
    // back gives the value the link must have calculated.
    uint16_t crcIn = (uint16_t)(((uint8_t)badHead[3] << 8) | (uint8_t)badHead[4]);
    uint16_t crcCalc = (uint16_t)(crcIn ^ 0x01);
    char line[128];
    snprintf(line, sizeof line, "ERR DataLink DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X",
             crcIn, crcCalc);
    EXPECT_TRUE(Logged(line)) << line;
    EXPECT_TRUE(Logged("WRN DataLink Warning! wComLink RX exceeded ComMessage_MAX_SIZE (500)! > 501"));
    EXPECT_TRUE(Logged("ERR DataLink DataLink Body CRC Failed"));
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Connected);

    // The peer goes away: silence leads to Timeout and a new connection.
    close(peer);
    uint64_t connectedAt = now;
    ASSERT_TRUE(StepUntil(DataLink_State_Timeout, now, 500));
    // The limit is 6000 ms since the last whole frame. Steps of 500 ms and a last frame that may
    // have come a little before connectedAt make the measured time inexact, hence 5500.
    EXPECT_GE(now - connectedAt, 5500u);
    EXPECT_TRUE(LoggedPrefix("WRN DataLink DataLink: no whole frame received for 6")) << "every drop says why";
    ASSERT_TRUE(StepUntil(DataLink_State_Connecting, now, 50));
    EXPECT_EQ(tcp.disconnects, 1);
    // Entering Connecting does not call Connect yet; the following step does. So the old socket is
    // closed and no new one is open.
    EXPECT_EQ(tcp.fd, -1);
    DataLink_Dispose(&link);
    close(listener);
}

// A stream of damaged frames writes one line of each kind a second, and the
// next line of a kind tells how many were held back: the log files live on
// the unit's flash.
TEST_F(DataLinkTest, DamagedFramesAreLoggedOnceASecondPerKind)
{
    ScriptCarrier c;
    DataLinkCarrier slots = ScriptSlots(&c, false);
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    std::string badHead = PeerEncode(0xFF, "zz");
    badHead[4] ^= 0x01;
    std::string badBody = PeerEncode(0xFF, "qq");
    badBody[5] ^= 0x40;
    const std::string oversized = PeerHead(0xFF, 501);
    std::string damaged;
    for (int i = 0; i < 1000; i++)
        damaged += badHead.substr(0, 5) + badBody + oversized;
    // A good frame behind 3000 damaged ones shows that the receiver finds its place again after
    // each of them.
    damaged += PeerEncode(0xFF, "good");
    c.input = damaged;
    uint64_t now = t0;
    for (int step = 0; !c.input.empty() && step < 10000; step++)
        DataLink_Work(&link, now += 1);
    ASSERT_TRUE(c.input.empty());
    EXPECT_EQ(upper.received, (std::vector<std::string>{"good"}));
    // One line for each kind of damage. The count takes in everything logged since SetUp, so any
    // new message on this path, whatever its kind, would break it.
    ASSERT_EQ(s_log.size(), 3u);

    // The platform clock has to be moved for the next lines to be let through; the step time goes
    // on by 1 ms a step as before.
    PlatformClock_Advance(1000);
    c.input = badHead.substr(0, 5) + badBody + oversized;
    for (int step = 0; !c.input.empty() && step < 100; step++)
        DataLink_Work(&link, now += 1);
    ASSERT_EQ(s_log.size(), 6u);
    EXPECT_NE(s_log[3].find("Header CRC Failed! crc_in: "), std::string::npos);
    // Of 1000 frames of this kind the first was logged and 999 were held back. The new line
    // reports that number, and the other two kinds keep their own counts.
    EXPECT_NE(s_log[3].find(" (+999 suppressed)"), std::string::npos) << s_log[3];
    EXPECT_EQ(s_log[4], "ERR DataLink DataLink Body CRC Failed (+999 suppressed)");
    EXPECT_EQ(s_log[5], "WRN DataLink Warning! wComLink RX exceeded ComMessage_MAX_SIZE (500)! > 501 (+999 suppressed)");
}

// The receiver agrees with the independent reader on messy streams: every
// data frame with a body is handed up with exactly its body bytes, whatever
// pieces the carrier hands the stream out in.
TEST_F(DataLinkTest, ReceiverAgreesWithPeerOnMessyStreams)
{
    // 507 is the largest frame: 5 of head, 500 of body and 2 of CRC. Single bytes split each field
    // at each place, and the mixed sizes move the cuts around from frame to frame.
    const std::vector<std::vector<uint32_t>> chunkings = {{507}, {1}, {7, 1, 300, 2}, {5, 2}};
    std::string out = Test_RunPython(kPeerPrelude + "wf.main(['', 'messy', '100', '130'])\n");
    ScriptCarrier c;
    DataLinkCarrier slots = ScriptSlots(&c, false);
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    size_t start = 0;
    int streams = 0;
    uint64_t now = t0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        start = end + 1;
        json_error_t error;
        json_t *row = json_loads(line.c_str(), 0, &error);
        ASSERT_NE(row, nullptr);
        std::vector<std::string> bodies;
        size_t i;
        json_t *e;
        json_array_foreach(json_object_get(row, "expected"), i, e) {
            // Entries marked "drop" are the ones the receiver must reject. Keep-alives and data
            // frames with an empty body are valid but are not handed up, so they are left out of
            // the expected list too.
            if (!json_object_get(e, "drop") && json_integer_value(json_object_get(e, "kind")) == 0xFF) {
                std::string body = Unhex(json_string_value(json_object_get(e, "body")));
                if (!body.empty())
                    bodies.push_back(body);
            }
        }
        const std::string stream = Unhex(json_string_value(json_object_get(row, "stream")));
        json_decref(row);
        for (const std::vector<uint32_t> &chunks : chunkings) {
            SCOPED_TRACE("stream " + std::to_string(streams) + " chunk " + std::to_string(chunks[0]));
            // Each stream starts on a freshly set-up link.
            DataLink_Dispose(&link);
            ASSERT_EQ(DataLink_Initialize(&link), 0);
            link.upper.user = &upper;
            link.upper.MessageReceived = UpperReceived;
            ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
            // Assigning a fresh value empties the lists but keeps the address, so link.upper.user
            // still points to the right object.
            upper = Upper();
            c.input = stream;
            c.chunks = chunks;
            c.chunkIndex = 0;
            // The loop ends with the step that takes the last bytes, and no further step follows.
            // A frame completed by those bytes must be handed up in that same step.
            for (int step = 0; !c.input.empty() && step < 20000; step++)
                DataLink_Work(&link, now += 1);
            EXPECT_TRUE(c.input.empty());
            EXPECT_EQ(upper.received, bodies);
        }
        streams++;
    }
    EXPECT_EQ(streams, 30);
}

TEST_F(DataLinkTest, ConnectionStateSequence)
{
    ScriptCarrier c;
    c.connectResults = {2, 0};
    DataLinkCarrier slots = ScriptSlots(&c);
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Idle);

    // Each row is one DataLink_Work at that many ms after t0, so rows with the same time are
    // separate steps, and the counts are running totals after the step. The link connects at 100,
    // times out at 100 + 6000, waits 100 ms in Disconnect until 6200 and 1000 ms in Idle until
    // 7200.
    struct Step {
        uint64_t at;
        uint32_t state;
        int connects, disconnects, works;
    } steps[] = {
        {0, DataLink_State_Connecting, 0, 0, 1},
        {0, DataLink_State_Connecting, 1, 0, 2},     // in progress: wait 100 ms
        {99, DataLink_State_Connecting, 1, 0, 2},    // waiting: not even Work runs
        {100, DataLink_State_Connected, 2, 0, 3},
        {6099, DataLink_State_Connected, 2, 0, 4},
        {6100, DataLink_State_Timeout, 2, 0, 5},     // 6000 ms without a frame
        {6100, DataLink_State_Disconnect, 2, 0, 6},
        {6199, DataLink_State_Disconnect, 2, 0, 6},
        {6200, DataLink_State_Disconnected, 2, 1, 7},
        {6200, DataLink_State_Idle, 2, 1, 8},
        {7199, DataLink_State_Idle, 2, 1, 8},
        {7200, DataLink_State_Connecting, 2, 1, 9},
        {7200, DataLink_State_Connected, 3, 1, 10},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at);
        DataLink_Work(&link, t0 + s.at);
        EXPECT_STREQ(DataLink_StateToString(link.state), DataLink_StateToString(s.state));
        EXPECT_EQ(c.connects, s.connects);
        EXPECT_EQ(c.disconnects, s.disconnects);
        EXPECT_EQ(c.works, s.works);
    }

    // Refused (1) goes straight to Disconnect; an error (3) through Error.
    for (int result : {1, 3, 7}) {
        SCOPED_TRACE(result);
        DataLink_Reconnect(&link);
        // The starts lie 100000 ms apart per unit of result, far more than the 2000 ms StepUntil
        // can use up, so time always moves forward and any wait left from the round before is
        // over.
        uint64_t now = t0 + 100000 * (uint64_t)result;
        ASSERT_TRUE(StepUntil(DataLink_State_Connecting, now, 10));
        // StepUntil stops on the step that enters Connecting, before Connect is asked, so the next
        // step is the one that gets this result. The value 7 has no meaning of its own and must be
        // treated like 3.
        c.connectResults = {result};
        DataLink_Work(&link, now += 1);
        EXPECT_EQ(link.state, (uint32_t)(result == 1 ? DataLink_State_Disconnect : DataLink_State_Error));
    }
}

// Over the TCP client the link is connected only once the connect has
// completed: to a closed port it never is and writes nothing, it goes
// through Error and tries again; to a port that accepts late it waits in
// Connecting without writing, and its first frame goes out once the peer has
// made room.
TEST_F(DataLinkTest, OverTheTcpClientNothingIsWrittenBeforeTheConnectCompletes)
{
    CountedTcpClient carrier;
    uint64_t now = t0;
    // Steps the link, giving the socket (when there is one) up to sliceMs of
    // real time to report progress first.
    auto step = [&](int sliceMs) {
        // Looked up on each step, because the client may have no socket yet or a different one
        // after a new attempt.
        int fd = carrier.client ? Socket_GetFD(carrier.client->socket) : -1;
        if (fd >= 0)
            TcpTest_Wait(fd, POLLOUT, sliceMs);
        DataLink_Work(&link, now += 100);
    };

    {
        SCOPED_TRACE("closed port");
        uint16_t port = TcpTest_RefusingPort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", port, &carrier.client), 0);
        DataLinkCarrier slots = CountedSlots(&carrier);
        ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
        bool sawError = false;
        // 60 steps make 6000 ms of link time, enough to fail, wait 100 ms before the disconnect
        // and 1000 ms in Idle, and try again.
        for (int i = 0; i < 60; i++) {
            step(10);
            EXPECT_NE(link.state, (uint32_t)DataLink_State_Connected);
            sawError = sawError || link.state == DataLink_State_Error;
        }
        EXPECT_TRUE(sawError);
        EXPECT_GE(carrier.connects, 2) << "the link tries again after the failure";
        EXPECT_EQ(carrier.writes, 0);
        // The link goes first, since disposing it calls the Disconnect slot, which still uses the
        // client. The same order holds at the end of the second part.
        DataLink_Dispose(&link);
        TCPClient_DisposePtr(&carrier.client);
    }

    {
        SCOPED_TRACE("accepted late");
        TcpTestListener listener;
        ASSERT_TRUE(TcpTest_Listen(&listener, 0));
        ::TCPClient filler;
        ASSERT_EQ(TCPClient_Initialize(&filler, "127.0.0.1", listener.port), 0);
        // With a backlog of 0 this finished but unaccepted connection fills the listener's queue.
        // The link's own handshake then gets no answer, and its connect stays under way.
        ASSERT_EQ(TcpTest_ConnectUntilDone([&] { return TCPClient_Connect(&filler); },
                                           [&] { return Socket_GetFD(filler.socket); }),
                  TCPClient_Connect_Ready);

        ASSERT_EQ(DataLink_Initialize(&link), 0);
        link.upper.user = &upper;
        link.upper.NextMessage = UpperNext;
        ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", listener.port, &carrier.client), 0);
        carrier.connects = carrier.writes = 0;
        DataLinkCarrier slots = CountedSlots(&carrier);
        ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
        for (int i = 0; i < 10; i++)
            step(10);
        EXPECT_EQ(link.state, (uint32_t)DataLink_State_Connecting);
        EXPECT_GE(carrier.connects, 5);
        EXPECT_EQ(carrier.writes, 0);

        // Accepting the filler empties the queue, so the link's next handshake attempt can
        // succeed.
        int first = TcpTest_Accept(&listener);
        ASSERT_GE(first, 0);
        close(first);
        // The system repeats the waiting handshake after about a second.
        for (int i = 0; i < 40 && link.state != DataLink_State_Connected; i++)
            step(50);
        // The 10 earlier steps and at most 40 here come to 5000 ms of link time, which stays below
        // the 6000 ms after which the link would give up the connect.
        ASSERT_EQ(link.state, (uint32_t)DataLink_State_Connected);
        EXPECT_EQ(carrier.writes, 0);
        for (int i = 0; i < 3; i++)
            DataLink_Work(&link, now += 1);
        EXPECT_GT(carrier.writes, 0);
        int server = TcpTest_Accept(&listener);
        ASSERT_GE(server, 0);
        EXPECT_EQ(PeerDecode(ReadBytes(server, 5)), (std::vector<std::string>{"170:"}));
        close(server);
        DataLink_Dispose(&link);
        TCPClient_DisposePtr(&carrier.client);
        TCPClient_Dispose(&filler);
    }
}

// A connect that stays under way is given up 6000 ms after the first ask,
// like a silent link, and begun afresh.
TEST_F(DataLinkTest, AConnectStillUnderWayAfter6000MsIsBegunAfresh)
{
    ScriptCarrier c;
    // Far more entries than the table has asks. If the list ran out, ScriptConnect would return 0
    // and the link would connect.
    c.connectResults = std::deque<int>(100, 2);
    DataLinkCarrier slots = ScriptSlots(&c);
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    // The limit runs from the first ask of each attempt, not from the latest one. The second
    // attempt first asks at 7100, so it is still waiting at 13000 and is given up at 13100.
    struct Step {
        uint64_t at;
        uint32_t state;
        int disconnects;
    } steps[] = {
        {0, DataLink_State_Connecting, 0},
        {0, DataLink_State_Connecting, 0},     // first ask: under way
        {5900, DataLink_State_Connecting, 0},  // still under way
        {6000, DataLink_State_Timeout, 0},
        {6000, DataLink_State_Disconnect, 0},
        {6100, DataLink_State_Disconnected, 1},
        {6100, DataLink_State_Idle, 1},
        {7100, DataLink_State_Connecting, 1},
        {7100, DataLink_State_Connecting, 1},   // a new attempt with its own 6000 ms
        {13000, DataLink_State_Connecting, 1},
        {13100, DataLink_State_Timeout, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at);
        DataLink_Work(&link, t0 + s.at);
        EXPECT_STREQ(DataLink_StateToString(link.state), DataLink_StateToString(s.state));
        EXPECT_EQ(c.disconnects, s.disconnects);
    }
}

TEST_F(DataLinkTest, ReconnectOnlyWhenConnectingOrConnected)
{
    ScriptCarrier c;
    DataLinkCarrier slots = ScriptSlots(&c);
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    DataLink_Reconnect(&link);
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Idle);
    uint64_t now = t0;
    ASSERT_TRUE(StepUntil(DataLink_State_Connected, now, 1));
    DataLink_Reconnect(&link);
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Disconnect);
    EXPECT_TRUE(Logged("WRN DataLink DataLink: a reconnect was asked for, dropping the link"));
    // Sets by hand a link that is between two asks with 100 ms still to wait. Reconnect must clear
    // that wait as well as change the state, so that the step below, at an unchanged time,
    // disconnects at once.
    link.state = DataLink_State_Connecting;
    link.waitUntil = now + 100;
    DataLink_Reconnect(&link);
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Disconnect);
    EXPECT_EQ(link.waitUntil, 0u);
    DataLink_Work(&link, now);
    EXPECT_EQ(c.disconnects, 1);
}

TEST_F(DataLinkTest, WritesInPiecesOfAtMost200AndKeepsAlive)
{
    ScriptCarrier c;
    DataLinkCarrier slots = ScriptSlots(&c);
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    uint64_t now = t0;
    ASSERT_TRUE(StepUntil(DataLink_State_Connected, now, 1));
    // 500 is the largest body allowed. With 7 bytes of head and CRC the frame is 507 bytes, which
    // gives the pieces 200, 200 and 107.
    std::string body(500, 'b');
    upper.outgoing = {body};
    for (int i = 0; i < 6; i++) {
        c.input += PeerEncode(0xAA, "");  // keep the receive side alive
        DataLink_Work(&link, now += 1);
    }
    EXPECT_EQ(c.writeSizes, (std::vector<uint32_t>{200, 200, 107}));
    EXPECT_EQ(PeerDecode(c.output), (std::vector<std::string>{"255:" + Hex(body)}));

    // Keep-alives every 2000 ms when there is nothing to send.
    c.output.clear();
    // 81 steps of 100 ms are 8100 ms, which holds four intervals of 2000 ms; the extra step makes
    // up for the few ms since the last write. An incoming frame every 1000 ms keeps the 6000 ms
    // receive limit from dropping the link.
    for (int i = 0; i < 81; i++) {
        if (i % 10 == 0)
            c.input += PeerEncode(0xAA, "");
        DataLink_Work(&link, now += 100);
    }
    std::vector<std::string> frames = PeerDecode(c.output);
    EXPECT_EQ(frames, std::vector<std::string>(4, "170:"));
}

TEST_F(DataLinkTest, WriteStallTimesOut)
{
    ScriptCarrier c;
    DataLinkCarrier slots = ScriptSlots(&c);
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    uint64_t now = t0;
    ASSERT_TRUE(StepUntil(DataLink_State_Connected, now, 1));
    c.writeLimit = 0;
    DataLink_Work(&link, now += 1);  // builds a keep-alive, nothing leaves
    uint64_t lastProgress = now;
    while (link.state == DataLink_State_Connected && now < lastProgress + 10000) {
        // Assigned, not appended, so unread frames cannot pile up. With the receive side alive,
        // only the missing write progress can end the connection.
        c.input = PeerEncode(0xAA, "");  // the receive side stays alive
        DataLink_Work(&link, now += 250);
    }
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Timeout);
    // An exact match is possible because 6000 is a multiple of the 250 ms step: the timeout comes
    // on the 24th step.
    EXPECT_EQ(now, lastProgress + 6000);
    EXPECT_TRUE(Logged("WRN DataLink DataLink: no write progress for 6000 ms (5 bytes pending), dropping the link"));
    EXPECT_EQ(link.lastWriteProgress, 0u);
}

TEST_F(DataLinkTest, WithoutWriteSlotPendingBytesAreDiscarded)
{
    ScriptCarrier c;
    DataLinkCarrier slots = ScriptSlots(&c, false);
    // With no Write slot a finished frame has nowhere to go. If its bytes stayed pending the link
    // would not ask for the next one, and "y" would still be in the queue at the end.
    slots.Write = nullptr;
    ASSERT_EQ(DataLink_Setup(&link, &slots), 0);
    upper.outgoing = {"x", "y"};
    uint64_t now = t0;
    for (int i = 0; i < 6; i++)
        DataLink_Work(&link, now += 1);
    EXPECT_TRUE(upper.outgoing.empty());  // the link kept asking for frames
    EXPECT_EQ(link.state, (uint32_t)DataLink_State_Connected);
}

}  // namespace
