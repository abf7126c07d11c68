// The framed UDP links (multicast and broadcast) without a network of their
// own: set-up, the checks on received datagrams, the frames they send, the
// hooks to the layer above and the error wait.
//
// Nothing here lets a link open its own sockets except the broadcast link in
// the error test, which only binds and never sends. The datagram and frame
// tests hand the link loopback sockets and point its destination at a
// loopback socket of the test. Links between real interfaces are in
// UDPFramedLink_netns_test.cpp.

#include "Libs/UDP/UDPBroadcast.h"
#include "Libs/UDP/UDPMulticast.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "tests/peers/udp_Peers.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- the two kinds of link --------------------------------------------------------------

struct Kind {
    // Shown by gtest as the suffix of each test name, so it has to be unique per kind and made of
    // characters gtest accepts there.
    const char *name;
    int (*Initialize)(UDPFramedLink *, const char *, uint16_t);
    void (*Work)(UDPFramedLink *, void *, uint64_t);
    int (*WorkTask)(StateMachineTask *, uint64_t);
    int (*HandlePacket)(UDPFramedLink *, uint8_t *, uint32_t, uint64_t);
    // Takes void * instead of the link type, the same shape as the lower.GetMaxSize hook that
    // FixedMax fills in.
    int (*GetMaxSize)(void *, ComMessage *);
    void (*Dispose)(UDPFramedLink *);
    // Expected both as the name of the link's task and as the tag of its log lines.
    const char *tag;
    const char *errorName;
    // Milliseconds between the error step and the step that closes the sockets.
    uint64_t retryMs;
    // Picks the expected addresses and port in the set-up test; the rest of the suite treats both
    // kinds alike.
    bool multicast;
};

// The suite's parameter is the address of this record, so it needs static storage. The
// initialisers are positional and must follow the field order of Kind.
const Kind kMulticast = {"Multicast",        UDPMulticast_Initialize,   UDPMulticast_Work,
                         UDPMulticast_WorkTask, UDPMulticast_HandlePacket, UDPMulticast_GetMaxSize,
                         UDPMulticast_Dispose, "UDPMulticast",          "UDPMulticast_State_Error",
                         4000,               true};
const Kind kBroadcast = {"Broadcast",        UDPBroadcast_Initialize,   UDPBroadcast_Work,
                         UDPBroadcast_WorkTask, UDPBroadcast_HandlePacket, UDPBroadcast_GetMaxSize,
                         UDPBroadcast_Dispose, "UDPBroadcast",          "UDPBroadcast_State_Error",
                         1000,               false};

constexpr const char *kGroup = "239.255.42.99";

// ---- log capture ---------------------------------------------------------------------------

std::vector<std::string> s_log;

// Writes to the file-wide s_log, so each SetUp has to clear it. A captured line has the form
// level, tag, text, for example "ERR UDPMulticast Size error!".
void CaptureLine(VLog_Sink *, const VLog_Record *record)
{
    s_log.push_back(std::string(VLog_LevelString(record->level)) + " " + record->tag + " " + record->text);
}

// ---- the layer above --------------------------------------------------------------------------

struct Upper {
    std::vector<std::string> received;  // bodies handed up
    std::vector<std::string> outgoing;  // bodies to hand down, in order
    // Only 1 makes the link send. With 0, 2 or -1 the body is in the message all the same, but no
    // datagram may go out.
    int nextResult = 1;                 // what NextMessage answers while bodies are left
    // Returned by UpperReceived, so a test can see HandlePacket pass it back unchanged.
    int receivedResult = 1;
    int nextCalls = 0;
    // The 99s are values the tests do not expect from a call, so a later 0 in lastProto or
    // lastType must have been written by a hook.
    uint32_t lastProto = 99, lastType = 99, lastCapacity = 0;
    const uint8_t *lastArea = nullptr;
    bool ownBody = false;               // give the message a body of its own
};

// Plays the layer above when the link asks for something to send. It notes protocol and capacity
// before it touches the message, so lastCapacity describes the area the link offered even if a
// body of its own replaces it afterwards.
int UpperNext(void *user, ComMessage *message, uint64_t)
{
    Upper *u = static_cast<Upper *>(user);
    u->nextCalls++;
    u->lastProto = message->proto;
    u->lastCapacity = message->body.capacity;
    u->lastArea = message->body.memory;
    if (u->outgoing.empty())
        return 0;
    // The body leaves the queue before anything can fail, so one that does not fit is dropped and
    // not offered again.
    std::string body = u->outgoing.front();
    u->outgoing.erase(u->outgoing.begin());
    // Asks for one byte more than the body, 121 for a body of 120, so the request is never for
    // zero bytes.
    if (u->ownBody && ComMessage_Alloc(message, (uint32_t)body.size() + 1) != 0)
        return 0;
    if (Buffer_AddBuffer(&message->body, body.data(), (uint32_t)body.size()) != 0)
        return 0;
    // The message is filled in by now whatever the result says, which lets
    // NoMessageMeansNoDatagram show that the link goes by the result and not by the content.
    return u->nextResult;
}

int UpperReceived(void *user, ComMessage *message, uint64_t)
{
    Upper *u = static_cast<Upper *>(user);
    // A body handed up must be untouched: reading starts at the first byte of its memory and
    // everything written is still unread.
    EXPECT_EQ(message->body.readPtr, message->body.memory);
    EXPECT_EQ(message->body.written, message->body.unread);
    u->lastProto = message->proto;
    u->lastType = message->type;
    // Copied with its length, since bodies may hold zero bytes and the link only lends the memory
    // for the call.
    u->received.push_back(std::string((const char *)message->body.readPtr, message->body.unread));
    return u->receivedResult;
}

int FixedMax(void *user, ComMessage *)
{
    // The hook's user pointer is the address of an int, which must outlive the calls.
    return *static_cast<int *>(user);
}

// ---- loopback sockets ---------------------------------------------------------------------------

int LoopbackSocket(sockaddr_in *address)
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one. getsockname below reads it back into the
    // same record, and that is how callers learn where to send.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
        // The descriptor may be open even though bind or getsockname failed, so it is closed here;
        // callers only see -1 and have nothing to clean up.
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // A link given this socket must not hang in its receive step when no datagram is waiting;
    // NothingThereMovesOnToSending depends on it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    if (address)
        *address = a;
    return fd;
}

bool Readable(int fd, int timeoutMs)
{
    pollfd p = {fd, POLLIN, 0};
    // A timeout gives 0 and a failed poll gives -1; both count as nothing to read.
    return poll(&p, 1, timeoutMs) == 1;
}

bool IsOpen(int fd)
{
    // Only EBADF means that the descriptor is closed. The kernel hands closed numbers out again,
    // so ask before anything else opens a descriptor, or the number looks open once more.
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Bodies with recognisable bytes.
std::string Body(size_t n, int seed)
{
    std::string out(n, '\0');
    // With seed 1 the bytes start 14, 21, 28. The step of 7 is odd, so the pattern repeats only
    // after 256 bytes, and a body that is shifted or cut shows up in a comparison.
    for (size_t i = 0; i < n; i++)
        out[i] = (char)((i * 7 + seed * 13 + 1) & 0xFF);
    return out;
}

// The data frames of the bodies as the independent framer writes them.
std::vector<std::string> PythonFrames(const std::vector<std::string> &bodies)
{
    std::string input;
    // One line of hex per body. An empty body becomes an empty line, which has to survive as a
    // body of its own.
    for (const std::string &b : bodies)
        input += UdpTest_Hex((const uint8_t *)b.data(), b.size()) + "\n";
    // The script drops only the last piece after splitting, which is the nothing behind the final
    // newline. Skipping blank lines instead would lose the empty bodies and shift every later
    // frame to the wrong index.
    const std::string program =
        "import sys\n"
        "sys.path.insert(0, '" VESK_SOURCE_DIR "/tests/peers')\n"
        "import wcom_frames\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(wcom_frames.encode(0xFF, bytes.fromhex(line)).hex())\n";
    std::istringstream out(Test_RunPython(program, input));
    std::vector<std::string> frames;
    std::string line;
    while (std::getline(out, line)) {
        std::vector<uint8_t> bytes = UdpTest_Bytes(line);
        frames.push_back(std::string(bytes.begin(), bytes.end()));
    }
    return frames;
}

// A data frame head (kind, length, head CRC) from the independent framer, for
// lengths it would refuse to encode.
std::string PythonHead(uint16_t length)
{
    // Builds the five head bytes by hand. For 600, which is 0x0258, they are FF 02 58 followed by
    // the CRC over those three, high byte first. The CRC is good, so a link that refuses such a
    // frame does so for its length.
    const std::string program =
        "import sys\n"
        "sys.path.insert(0, '" VESK_SOURCE_DIR "/tests/peers')\n"
        "import wcom_frames\n"
        "n = int(sys.stdin.read())\n"
        "head = bytes([0xff, n >> 8, n & 0xff])\n"
        "c = wcom_frames.crc16_x25(head)\n"
        "print((head + bytes([c >> 8, c & 0xff])).hex())\n";
    std::vector<uint8_t> bytes = UdpTest_Bytes(Test_RunPython(program, std::to_string(length)));
    return std::string(bytes.begin(), bytes.end());
}

// What the independent reader finds in one datagram (JSON list).
std::string PythonDecode(const std::string &datagram)
{
    const std::string program =
        "import sys, json\n"
        "sys.path.insert(0, '" VESK_SOURCE_DIR "/tests/peers')\n"
        "import wcom_frames\n"
        "print(json.dumps(wcom_frames.decode(bytes.fromhex(sys.stdin.read().strip()))))\n";
    std::string out = Test_RunPython(program, UdpTest_Hex((const uint8_t *)datagram.data(), datagram.size()));
    // print ends its output with a newline, which would spoil the exact comparison with the
    // expected JSON text.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// ---- fixture ------------------------------------------------------------------------------------------

class UDPFramedLinkTest : public ::testing::TestWithParam<const Kind *> {
protected:
    // The allocation count is read before anything starts, so TearDown can compare with it once
    // everything has been shut down. The log comes before the worker and the link, so that their
    // lines can be captured.
    void SetUp() override
    {
        kind = GetParam();
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(VLog_Initialize(), 0);
        VLog_AddSink(&sink);
        s_log.clear();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(kind->Initialize(&link, kGroup, 42424), 0);
        // Set only after success. A failed ASSERT leaves SetUp early, and TearDown must then not
        // dispose a link that was never set up.
        initialized = true;
    }
    // Takes things down in the reverse order: the link gives up its task while the worker still
    // exists, then the worker goes, then the log. Only after that must the allocation count be
    // back where it began.
    void TearDown() override
    {
        if (initialized)
            kind->Dispose(&link);
        // Holds only the sockets the test kept. Those handed to the link are closed by Dispose,
        // and closing them here as well could hit a number already in use again.
        for (int fd : testSockets)
            close(fd);
        StateMachineWorker_Dispose();
        VLog_Shutdown();
        // Ends any simulated allocation failure that a test left switched on, so that it does not
        // reach the next test.
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }

    // Hands the link a receiving socket on loopback (the link owns it from
    // now on) and returns a socket of the test that sends to it.
    void GiveReceiveSocket()
    {
        sockaddr_in rx{};
        int fd = LoopbackSocket(&rx);
        ASSERT_GE(fd, 0);
        link.rxSocket = fd;
        rxAddress = rx;
        sender = LoopbackSocket(nullptr);
        ASSERT_GE(sender, 0);
        testSockets.push_back(sender);
    }
    // Hands the link a sending socket and points its destination at a
    // loopback socket of the test.
    void GiveSendSocket()
    {
        int fd = LoopbackSocket(nullptr);
        ASSERT_GE(fd, 0);
        link.txSocket = fd;
        // LoopbackSocket writes its own address over the link's destination. Frames therefore end
        // up in sink_ instead of going to the group or to the broadcast address.
        sink_ = LoopbackSocket(&link.txAddress);
        ASSERT_GE(sink_, 0);
        testSockets.push_back(sink_);
    }
    // Separate from SetUp because some tests first need a link without hooks, such as the first
    // calls in HandlePacketLendsTheBytesForTheCall.
    void Wire()
    {
        link.upper.user = &upper;
        link.upper.NextMessage = UpperNext;
        link.upper.MessageReceived = UpperReceived;
    }
    // Sends one datagram to the link and lets it take it in one step.
    void Deliver(const std::string &datagram)
    {
        ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, (sockaddr *)&rxAddress, sizeof rxAddress),
                  (ssize_t)datagram.size());
        // The receive step moves on to sending even when nothing has arrived, so without this wait
        // a late datagram would look like one the link ignored.
        ASSERT_TRUE(Readable(link.rxSocket, 1000));
        // The previous step left the link in the send state, so the state is put back for every
        // datagram.
        link.state = UDPFramedLink_State_Receive;
        kind->Work(&link, nullptr, now);
        // Holds for good and bad datagrams alike: a rejected one must not lead to the error state.
        EXPECT_EQ(link.state, UDPFramedLink_State_Send);
    }
    // The datagrams that reached the test's sink, waiting a little for each.
    std::vector<std::string> Sunk(int waitMs = 200)
    {
        std::vector<std::string> out;
        // The full wait applies to the first datagram, and after that 50 ms of silence ends the
        // collection. A result of one datagram thus also says that no second one followed closely.
        while (Readable(sink_, waitMs)) {
            // Larger than the longest frame, 507 bytes, so recv does not cut one short unnoticed.
            char buffer[1024];
            ssize_t n = recv(sink_, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            out.push_back(std::string(buffer, (size_t)n));
            waitMs = 50;
        }
        return out;
    }
    const Kind *kind = nullptr;
    VLog_Sink sink{"capture", VLOG_TRC, CaptureLine, nullptr, nullptr};
    UDPFramedLink link;
    bool initialized = false;
    Upper upper;
    sockaddr_in rxAddress{};
    int sender = -1, sink_ = -1;
    std::vector<int> testSockets;
    // A made-up clock. The steps take the time as an argument, so the tests reach the end of a
    // wait by passing a later value and need not sleep.
    uint64_t now = 10000;
    int32_t liveBefore = 0;
};

// ---- set-up ------------------------------------------------------------------------------------------

TEST_P(UDPFramedLinkTest, InitializeSetsAddressesAndTask)
{
    EXPECT_EQ(link.state, UDPFramedLink_State_Start);
    EXPECT_EQ(link.rxSocket, -1);
    EXPECT_EQ(link.txSocket, -1);
    EXPECT_EQ(link.retryAt, 0u);
    EXPECT_EQ(link.errorKind, 0);
    EXPECT_EQ(link.errorNumber, 0);
    EXPECT_EQ(link.upper.NextMessage, nullptr);
    EXPECT_EQ(link.upper.MessageReceived, nullptr);
    EXPECT_EQ(link.lower.GetMaxSize, nullptr);
    EXPECT_STREQ(link.addressText.text, kGroup);

    // The INADDR constants are in host byte order while inet_addr returns network order, hence the
    // ntohl on the group here and on the stored addresses below.
    const uint32_t rx = kind->multicast ? INADDR_ANY : INADDR_BROADCAST;
    const uint32_t tx = kind->multicast ? ntohl(inet_addr(kGroup)) : INADDR_BROADCAST;
    EXPECT_EQ(link.rxAddress.sin_family, AF_INET);
    EXPECT_EQ(ntohl(link.rxAddress.sin_addr.s_addr), rx);
    EXPECT_EQ(ntohs(link.rxAddress.sin_port), 42424);
    EXPECT_EQ(link.rxAddressLength, 16u);
    EXPECT_EQ(link.txAddress.sin_family, AF_INET);
    EXPECT_EQ(ntohl(link.txAddress.sin_addr.s_addr), tx);
    EXPECT_EQ(ntohs(link.txAddress.sin_port), 42424);
    EXPECT_EQ(link.txAddressLength, 16u);
    // The broadcast link keeps its port in the record, the multicast link
    // only in its addresses.
    EXPECT_EQ(link.port, kind->multicast ? 0 : 42424);

    ASSERT_NE(link.task, nullptr);
    EXPECT_STREQ(link.task->name.text, kind->tag);
    // The worker hands a step function only the task, so the way back to the link is this pointer.
    EXPECT_EQ(link.task->context, &link);
}

TEST_P(UDPFramedLinkTest, TaskStepsTheLink)
{
    // An unknown state goes to the error step, which needs no socket.
    link.state = 99;
    // One pass of the worker makes one step. The link ends in Error and not already in Wait, which
    // a second step would have brought.
    StateMachineWorker_Work(&now);
    EXPECT_EQ(link.state, UDPFramedLink_State_Error);
    // Without a task the step function answers 0 and must leave the link as it is.
    EXPECT_EQ(kind->WorkTask(nullptr, now), 0);
    EXPECT_EQ(link.state, UDPFramedLink_State_Error);
    kind->Work(nullptr, nullptr, now);  // no link: nothing
}

TEST_P(UDPFramedLinkTest, MaxSizeIs200UnlessTheLinksOwnLowerHookSays)
{
    ComMessage message;
    ComMessage_Clear(&message);
    // The default is less than the 500 bytes a frame can carry, so the size reported here and the
    // capacity offered in the send step are two different limits.
    EXPECT_EQ(kind->GetMaxSize(&link, &message), 200);
    EXPECT_EQ(kind->GetMaxSize(nullptr, &message), 0);
    int room = 321;
    link.lower.user = &room;
    link.lower.GetMaxSize = FixedMax;
    EXPECT_EQ(kind->GetMaxSize(&link, &message), 321);
}

TEST_P(UDPFramedLinkTest, DisposeClosesBothSocketsAndIsSafeTwice)
{
    int rx = LoopbackSocket(nullptr), tx = LoopbackSocket(nullptr);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    link.rxSocket = rx;
    link.txSocket = tx;
    kind->Dispose(&link);
    EXPECT_FALSE(IsOpen(rx));
    EXPECT_FALSE(IsOpen(tx));
    EXPECT_EQ(link.rxSocket, -1);
    EXPECT_EQ(link.txSocket, -1);
    EXPECT_EQ(link.task, nullptr);
    // The first call left -1 in both sockets and no task, which the second call must take as
    // nothing left to do.
    kind->Dispose(&link);
    // Keeps TearDown from disposing the link a third time.
    initialized = false;
}

// ---- receiving -------------------------------------------------------------------------------------------

struct DatagramRow {
    const char *name;
    std::string datagram;
    const char *logLine;  // "" none
    // Kept apart from the body, because an empty body that is handed up and a datagram that is
    // rejected would both show as an empty string.
    bool handedUp;
    std::string body;     // what reaches the layer above
};

TEST_P(UDPFramedLinkTest, DatagramsAreCheckedBeforeAnythingGoesUp)
{
    GiveReceiveSocket();
    Wire();
    const std::vector<std::string> bodies = {"", Body(1, 1), Body(3, 2), Body(200, 3), Body(500, 4)};
    const std::vector<std::string> frames = PythonFrames(bodies);
    // The references and indexes below need all five frames; a script that failed would leave
    // fewer.
    ASSERT_EQ(frames.size(), bodies.size());
    const std::string &empty = frames[0], &one = frames[1], &three = frames[2];

    // This frame has ten bytes: five of head, three of body and two of body CRC. Index 3 is
    // therefore the first byte of the head CRC, index 6 the second body byte, and the last byte
    // belongs to the body CRC.
    std::string badHead = three;
    badHead[3] ^= 0x01;
    std::string badBody = three;
    badBody[6] ^= 0x40;
    std::string badBodyCrc = three;
    badBodyCrc[badBodyCrc.size() - 1] ^= 0x01;
    // A head that announces 3 body bytes, with nothing after it.
    std::string headOnly = three.substr(0, 5);
    // A good head announcing 600 bytes, with 602 bytes after it.
    std::string huge = PythonHead(600) + Body(602, 6);

    // The rows also pin the order of the checks. The keep-alive row still carries the head CRC
    // made for kind FF, yet the preamble is reported, so the kind is checked before the CRC. A
    // datagram of zero bytes is legal in UDP and must not be taken for a closed socket. The
    // explicit length of 3 keeps the zero bytes in the literal.
    const DatagramRow rows[] = {
        {"four bytes", one.substr(0, 4), "Read size error (4)!", false, ""},
        {"zero bytes", std::string(), "Read size error (0)!", false, ""},
        {"keep-alive kind", std::string("\xAA\x00\x00", 3) + empty.substr(3), "Preamble error!", false, ""},
        {"head CRC", badHead, "CRC_HEADER ERROR!", false, ""},
        {"one byte too many", three + "x", "Size error!", false, ""},
        {"one byte short", three.substr(0, three.size() - 1), "Size error!", false, ""},
        {"head without its body", headOnly, "Size error!", false, ""},
        {"empty body with two more bytes", empty + "xy", "Size error!", false, ""},
        {"507 bytes and one more", frames[4] + "x", "Size error!", false, ""},
        {"length above 500", huge, "Size error!", false, ""},
        {"body byte changed", badBody, "CRC_BODY ERROR!", false, ""},
        {"body CRC changed", badBodyCrc, "CRC_BODY ERROR!", false, ""},
        {"empty body", empty, "", true, ""},
        {"one byte", one, "", true, bodies[1]},
        {"200 bytes", frames[3], "", true, bodies[3]},
        {"500 bytes", frames[4], "", true, bodies[4]},
    };
    for (const DatagramRow &row : rows) {
        SCOPED_TRACE(row.name);
        VLogLimit_ResetAll();  // each row's line is the first of its kind
        s_log.clear();
        upper.received.clear();
        Deliver(row.datagram);
        if (row.logLine[0]) {
            // Exactly one line: the first check that fails ends the handling of the datagram.
            ASSERT_EQ(s_log.size(), 1u);
            EXPECT_EQ(s_log[0], std::string("ERR ") + kind->tag + " " + row.logLine);
        } else {
            // gtest evaluates the streamed s_log[0] only when the expectation fails, so the empty
            // vector is not indexed.
            EXPECT_TRUE(s_log.empty()) << s_log[0];
        }
        if (row.handedUp) {
            ASSERT_EQ(upper.received.size(), 1u);
            EXPECT_EQ(upper.received[0], row.body);
        } else {
            EXPECT_TRUE(upper.received.empty());
        }
    }
    // The link stayed up throughout.
    EXPECT_EQ(link.errorKind, 0);
    EXPECT_GE(link.rxSocket, 0);
}

TEST_P(UDPFramedLinkTest, NothingThereMovesOnToSending)
{
    GiveReceiveSocket();
    Wire();
    link.state = UDPFramedLink_State_Receive;
    // An empty non-blocking socket is the normal case, so the step must neither log nor go to the
    // error state.
    kind->Work(&link, nullptr, now);
    EXPECT_EQ(link.state, UDPFramedLink_State_Send);
    EXPECT_TRUE(upper.received.empty());
    EXPECT_TRUE(s_log.empty());
}

TEST_P(UDPFramedLinkTest, HandlePacketLendsTheBytesForTheCall)
{
    uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(kind->HandlePacket(&link, bytes, 4, now), 0);  // no hook: nothing
    EXPECT_EQ(kind->HandlePacket(nullptr, bytes, 4, now), 0);
    Wire();
    upper.receivedResult = -7;
    // The link does not interpret the answer of the layer above but returns it as it came,
    // negative values included.
    EXPECT_EQ(kind->HandlePacket(&link, bytes, 4, now), -7);
    ASSERT_EQ(upper.received.size(), 1u);
    EXPECT_EQ(upper.received[0], std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(upper.lastProto, 0u);  // a cleared record
    EXPECT_EQ(upper.lastType, 0u);
    upper.receivedResult = 1;
    // A length of 0 still reaches the hook as an empty body; it is not dropped like a missing
    // hook.
    EXPECT_EQ(kind->HandlePacket(&link, bytes, 0, now), 1);
    EXPECT_EQ(upper.received[1], "");
}

// ---- sending -------------------------------------------------------------------------------------------------

TEST_P(UDPFramedLinkTest, EachSendStepSendsOneFrameInOneDatagram)
{
    GiveSendSocket();
    Wire();
    const std::vector<std::string> bodies = {"", Body(1, 7), Body(200, 8), Body(500, 9)};
    upper.outgoing = bodies;
    for (size_t i = 0; i < bodies.size(); i++) {
        SCOPED_TRACE(i);
        link.state = UDPFramedLink_State_Send;
        kind->Work(&link, nullptr, now);
        EXPECT_EQ(link.state, UDPFramedLink_State_Receive);
        // The layer above writes into the 500-byte body area of a frame.
        EXPECT_EQ(upper.lastProto, (uint32_t)ComMessage_ProtoType_WCOM);
        EXPECT_EQ(upper.lastCapacity, 500u);
        std::vector<std::string> got = Sunk();
        ASSERT_EQ(got.size(), 1u);
        // An empty body is sent as the five head bytes alone, without a body CRC. Otherwise two
        // CRC bytes follow the body: 1 byte gives 8, 200 give 207 and 500 give 507.
        EXPECT_EQ(got[0].size(), bodies[i].empty() ? 5u : bodies[i].size() + 7);
        // The reader's list must have exactly one entry, so a datagram with a second frame or
        // stray content does not pass. Kind 255 is the FF of a data frame.
        EXPECT_EQ(PythonDecode(got[0]), "[{\"kind\": 255, \"body\": \"" +
                                            UdpTest_Hex((const uint8_t *)bodies[i].data(), bodies[i].size()) +
                                            "\"}]");
    }
    EXPECT_TRUE(s_log.empty());
}

TEST_P(UDPFramedLinkTest, ABodyOfTheUpperLayersOwnIsCarriedToo)
{
    GiveSendSocket();
    Wire();
    // UpperNext now allocates a body for the message instead of writing into the frame's area, so
    // the link has to get these bytes into the frame itself.
    upper.ownBody = true;
    upper.outgoing = {Body(120, 3)};
    link.state = UDPFramedLink_State_Send;
    kind->Work(&link, nullptr, now);
    std::vector<std::string> got = Sunk();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], PythonFrames({Body(120, 3)})[0]);
    // TearDown checks that the upper layer's body was freed.
}

TEST_P(UDPFramedLinkTest, NoMessageMeansNoDatagram)
{
    GiveSendSocket();
    for (int result : {0, 2, -1}) {
        SCOPED_TRACE(result);
        Wire();
        // Refilled each round because UpperNext takes the body off the queue even when its result
        // says there is no message.
        upper.outgoing = {Body(10, 1)};
        upper.nextResult = result;
        link.state = UDPFramedLink_State_Send;
        kind->Work(&link, nullptr, now);
        EXPECT_EQ(link.state, UDPFramedLink_State_Receive);
        EXPECT_TRUE(Sunk(100).empty());
    }
    // Without NextMessage the step goes straight back to receiving.
    link.upper.NextMessage = nullptr;
    link.state = UDPFramedLink_State_Send;
    kind->Work(&link, nullptr, now);
    EXPECT_EQ(link.state, UDPFramedLink_State_Receive);
    EXPECT_TRUE(Sunk(50).empty());
}

TEST_P(UDPFramedLinkTest, ReceiveAndSendAlternate)
{
    GiveReceiveSocket();
    GiveSendSocket();
    Wire();
    upper.outgoing = {"a", "b"};
    const std::string frame = PythonFrames({"in"})[0];
    // Both datagrams are queued before the first step, so the second has to wait in the socket
    // while the link sends.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(sendto(sender, frame.data(), frame.size(), 0, (sockaddr *)&rxAddress, sizeof rxAddress),
                  (ssize_t)frame.size());
    ASSERT_TRUE(Readable(link.rxSocket, 1000));
    link.state = UDPFramedLink_State_Receive;
    std::vector<int> states;
    for (int i = 0; i < 4; i++) {
        kind->Work(&link, nullptr, now);
        states.push_back(link.state);
    }
    // 5 is the send state and 4 the receive state. Each receive step takes one datagram and each
    // send step one message, so four steps carry two of each and neither side can starve the
    // other.
    EXPECT_EQ(states, (std::vector<int>{5, 4, 5, 4}));
    EXPECT_EQ(upper.received, (std::vector<std::string>{"in", "in"}));
    EXPECT_EQ(Sunk().size(), 2u);
}

// ---- errors ----------------------------------------------------------------------------------------------

TEST_P(UDPFramedLinkTest, UnknownStateGoesToTheErrorWait)
{
    link.state = 42;
    kind->Work(&link, nullptr, now);
    EXPECT_EQ(link.state, UDPFramedLink_State_Error);
    // The error step logs once and sets the time of the retry; the sockets are closed only after
    // the wait.
    kind->Work(&link, nullptr, now);
    EXPECT_EQ(link.state, UDPFramedLink_State_Wait);
    // With now at 10000 that is 14000 for multicast and 11000 for broadcast.
    EXPECT_EQ(link.retryAt, now + kind->retryMs);
    ASSERT_EQ(s_log.size(), 1u);
    // rfind with position 0 returns 0 only if the line starts with this text. The kind is 0
    // because no socket call failed, and the wording in the brackets is left open.
    EXPECT_EQ(s_log[0].rfind(std::string("ERR ") + kind->tag + " " + kind->errorName + ": 0 (", 0), 0u)
        << s_log[0];
    // The limit is inclusive: the multicast link still waits at 13999 and leaves at 14000.
    kind->Work(&link, nullptr, now + kind->retryMs - 1);
    EXPECT_EQ(link.state, UDPFramedLink_State_Wait);
    kind->Work(&link, nullptr, now + kind->retryMs);
    EXPECT_EQ(link.state, UDPFramedLink_State_Close);
    kind->Work(&link, nullptr, now + kind->retryMs);
    EXPECT_EQ(link.state, UDPFramedLink_State_Start);
}

TEST_P(UDPFramedLinkTest, AnOpenSocketAtTheOpenStepsStartsOver)
{
    // Sockets left from an earlier round: both are closed and opened again.
    int rx = LoopbackSocket(nullptr), tx = LoopbackSocket(nullptr);
    link.rxSocket = rx;
    link.state = UDPFramedLink_State_OpenReceive;
    kind->Work(&link, nullptr, now);
    EXPECT_EQ(link.state, UDPFramedLink_State_Close);
    // The state is overwritten before the close step has run, so both sockets are still open when
    // the link goes to Close for the second time.
    link.txSocket = tx;
    link.state = UDPFramedLink_State_OpenSend;
    kind->Work(&link, nullptr, now);
    EXPECT_EQ(link.state, UDPFramedLink_State_Close);
    // A single close step has to deal with both sockets before the link starts again.
    kind->Work(&link, nullptr, now);
    EXPECT_EQ(link.state, UDPFramedLink_State_Start);
    EXPECT_EQ(link.rxSocket, -1);
    EXPECT_EQ(link.txSocket, -1);
    EXPECT_FALSE(IsOpen(rx));
    EXPECT_FALSE(IsOpen(tx));
}

// The values are pointers to the two records above. The lambda names the instances Multicast and
// Broadcast, where gtest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(UDPFramedLink, UDPFramedLinkTest, ::testing::Values(&kMulticast, &kBroadcast),
                         [](const ::testing::TestParamInfo<const Kind *> &info) { return info.param->name; });

// ---- life cycle of the two modules ------------------------------------------------------------------------

class UDPLinkLifeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(VLog_Initialize(), 0);
        VLog_AddSink(&sink);
        s_log.clear();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        live = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        StateMachineWorker_Dispose();
        VLog_Shutdown();
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }
    VLog_Sink sink{"capture", VLOG_TRC, CaptureLine, nullptr, nullptr};
    // Two baselines: liveBefore is taken before the log and the worker exist and is checked in
    // TearDown, while live includes them and is compared in the middle of a test.
    int32_t liveBefore = 0, live = 0;
};

TEST_F(UDPLinkLifeTest, MulticastNeedsADottedGroupAddress)
{
    for (const char *text : {"239.1.1", "239.1.1.1.1", "256.1.1.1", "group", "", " 239.1.1.1", "::1"}) {
        SCOPED_TRACE(text);
        UDPMulticast record;
        // A fill pattern makes any write visible: the state must still read 5A in all four bytes
        // after the refusal.
        memset(&record, 0x5A, sizeof record);
        EXPECT_EQ(UDPMulticast_Initialize(&record, text, 1000), -1);
        EXPECT_EQ(record.state, 0x5A5A5A5A);  // not touched
        // A marker that is only compared and never followed. It shows that a failed call leaves
        // the caller's pointer alone instead of setting it to null.
        UDPMulticast *out = reinterpret_cast<UDPMulticast *>(0x1);
        // A bad address gives -2 here, while a missing output pointer gives -1 as in the last
        // check below.
        EXPECT_EQ(UDPMulticast_InitializePtr(text, 1000, &out), -2);
        EXPECT_EQ(out, reinterpret_cast<UDPMulticast *>(0x1));
        EXPECT_EQ(g_WAllocator_Test.live, live);
    }
    UDPMulticast record;
    EXPECT_EQ(UDPMulticast_Initialize(&record, nullptr, 1000), -1);
    EXPECT_EQ(UDPMulticast_Initialize(nullptr, kGroup, 1000), -1);
    EXPECT_EQ(UDPMulticast_InitializePtr(kGroup, 1000, nullptr), -1);
}

TEST_F(UDPLinkLifeTest, BroadcastIgnoresItsAddressText)
{
    UDPBroadcast *link = nullptr;
    for (const char *text : {"not an address", "", "10.0.0.1"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(UDPBroadcast_InitializePtr(text, 7000, &link), 0);
        EXPECT_EQ(ntohl(link->txAddress.sin_addr.s_addr), INADDR_BROADCAST);
        EXPECT_STREQ(link->addressText.text, text);
        UDPBroadcast_DisposePtr(&link);
        EXPECT_EQ(link, nullptr);
    }
    // A missing text is accepted as well and stored as an empty one, unlike in the multicast link,
    // which refuses it.
    ASSERT_EQ(UDPBroadcast_InitializePtr(nullptr, 7000, &link), 0);
    EXPECT_EQ(link->addressText.length, 0u);
    UDPBroadcast_DisposePtr(&link);
    EXPECT_EQ(UDPBroadcast_InitializePtr("x", 1, nullptr), -1);
    UDPBroadcast_DisposePtr(nullptr);
    UDPMulticast_DisposePtr(nullptr);
}

TEST_F(UDPLinkLifeTest, OutOfMemoryKeepsNothing)
{
    for (int which = 0; which < 2; which++) {
        bool done = false;
        // failIn goes up by one each round until set-up succeeds, so the failure moves on to a
        // later point each time. The bound of 10 ends the loop if success never comes, and done
        // then stays false and fails the test.
        for (int failIn = 0; failIn < 10 && !done; failIn++) {
            SCOPED_TRACE(std::string(which ? "broadcast " : "multicast ") + std::to_string(failIn));
            UDPFramedLink *link = reinterpret_cast<UDPFramedLink *>(0x1);
            g_WAllocator_Test.failIn = failIn;
            int r = which ? UDPBroadcast_InitializePtr("x", 1, &link) : UDPMulticast_InitializePtr(kGroup, 1, &link);
            // Switched off right after the call, so that the clean-up and the checks below do not
            // meet the simulated failure.
            g_WAllocator_Test.failIn = -1;
            if (r == 0) {
                ASSERT_NE(link->task, nullptr);
                if (which)
                    UDPBroadcast_DisposePtr(&link);
                else
                    UDPMulticast_DisposePtr(&link);
                done = true;
            } else {
                EXPECT_EQ(r, -1);
                // After a failure the caller's pointer still holds the marker, so there is nothing
                // for the caller to dispose.
                EXPECT_EQ(link, reinterpret_cast<UDPFramedLink *>(0x1));
            }
            // Deleted tasks are freed by the worker's next pass.
            StateMachineWorker_Work(nullptr);
            EXPECT_EQ(g_WAllocator_Test.live, live);
        }
        EXPECT_TRUE(done);
    }
}

// A receiving socket that cannot bind: logged, a wait of 1000 ms, then both
// sockets opened afresh. The broadcast link only binds here and sends
// nothing, since no layer above gives it a message.
TEST_F(UDPLinkLifeTest, BroadcastBindFailureWaitsOneSecondAndReopens)
{
    // Hold a port without SO_REUSEADDR so that the link's bind fails.
    int holder = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Held on all local addresses with a port chosen by the kernel, so the test needs no fixed
    // port that might be taken.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(holder, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(getsockname(holder, (sockaddr *)&a, &len), 0);
    const uint16_t port = ntohs(a.sin_port);

    UDPBroadcast link;
    ASSERT_EQ(UDPBroadcast_Initialize(&link, "", port), 0);
    uint64_t t = 50000;
    // The start step opens nothing yet; the bind is tried in the step after it.
    UDPBroadcast_Work(&link, nullptr, t);
    EXPECT_EQ(link.state, UDPFramedLink_State_OpenReceive);
    UDPBroadcast_Work(&link, nullptr, t);
    ASSERT_EQ(link.state, UDPFramedLink_State_Error);
    EXPECT_EQ(link.errorKind, UDPFramedLink_Error_Bind);
    EXPECT_EQ(link.errorNumber, EADDRINUSE);
    UDPBroadcast_Work(&link, nullptr, t);
    EXPECT_EQ(link.state, UDPFramedLink_State_Wait);
    // The wait counts from the time passed to the error step, 50000, and so ends at 51000.
    EXPECT_EQ(link.retryAt, t + 1000);
    ASSERT_EQ(s_log.size(), 1u);
    // The 4 is the number of the bind error kind, and the text in brackets comes from errno, so
    // the link must have saved errno before another call could change it.
    EXPECT_EQ(s_log[0], std::string("ERR UDPBroadcast UDPBroadcast_State_Error: 4 (") + strerror(EADDRINUSE) + ")");

    UDPBroadcast_Work(&link, nullptr, t + 999);
    EXPECT_EQ(link.state, UDPFramedLink_State_Wait);
    // Released before the wait is over, because the reopening below binds the same port and would
    // otherwise fail again.
    close(holder);  // the port is free from now on
    UDPBroadcast_Work(&link, nullptr, t + 1000);
    EXPECT_EQ(link.state, UDPFramedLink_State_Close);
    std::vector<int> states;
    for (int i = 0; i < 4; i++) {
        UDPBroadcast_Work(&link, nullptr, t + 1000);
        states.push_back(link.state);
    }
    // From Close the steps lead to Start (1), OpenReceive (2), OpenSend (3) and Receive (4). The
    // loop stops there, before any send step.
    EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_GE(link.rxSocket, 0);
    EXPECT_GE(link.txSocket, 0);
    int broadcast = 0;
    socklen_t optionLength = sizeof broadcast;
    // Linux refuses to send to the broadcast address with EACCES unless this option is set on the
    // socket.
    ASSERT_EQ(getsockopt(link.txSocket, SOL_SOCKET, SO_BROADCAST, &broadcast, &optionLength), 0);
    EXPECT_EQ(broadcast, 1);
    // Still only the line of the failed bind: opening the sockets again logged nothing.
    EXPECT_EQ(s_log.size(), 1u);
    // This fixture knows nothing of the link, so it has to be disposed here, while its worker
    // still exists and before the record goes out of scope.
    UDPBroadcast_Dispose(&link);
}

}  // namespace
