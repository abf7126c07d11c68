// Display board bridge: frames out, answers and input events in, on an
// in-memory line that the test feeds byte by byte, with the clock moved by
// hand. The pty peer with the panel emulator is exercised by the display tests.

#include "Libs/Halvoria/I2C_Serial.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// Drives the I2C_Serial bridge over a pair of byte queues and checks the frames it writes, the
// callbacks it makes and its link state. A test puts board bytes into rx and calls Step, which
// moves the clock and runs one pass; the bridge reads them through LineRead, and its answers
// appear in tx or in s_events, s_acks and s_reads. Most tests call Run first, because writes and
// reads are refused until the board's hello has been taken. Handlers may be registered before
// that.
struct Line {
    std::deque<uint8_t> rx;       // bytes from the board, waiting to be read
    std::vector<uint8_t> tx;      // bytes the bridge wrote
    // Applies to one write only, as LineWrite sets it back to 0.
    int shortBy = 0;              // next write reports this many bytes fewer
    int opens = 0;
};

int LineOpen(void *c) { static_cast<Line *>(c)->opens++; return 0; }
int LineClose(void *) { return 0; }
// Hands over at most size bytes and takes them off the queue. An empty queue gives 0, which means
// no data yet and not an error.
int LineRead(void *c, void *buffer, uint32_t size)
{
    auto *l = static_cast<Line *>(c);
    uint32_t n = 0;
    while (n < size && !l->rx.empty()) {
        static_cast<uint8_t *>(buffer)[n++] = l->rx.front();
        l->rx.pop_front();
    }
    return (int)n;
}
int LineWrite(void *c, const void *data, uint32_t length)
{
    auto *l = static_cast<Line *>(c);
    // Capped at length, so that the unsigned subtraction can't wrap: a 1-byte write with shortBy 3
    // reports 0.
    uint32_t n = length - (uint32_t)std::min<int>((int)length, l->shortBy);
    l->shortBy = 0;
    auto *p = static_cast<const uint8_t *>(data);
    l->tx.insert(l->tx.end(), p, p + n);
    return (int)n;
}

struct Event { int kind, code; };
struct Ack { uint8_t address, acknowledged; void *user; };
// hasData tells a failed read, reported with a null pointer, from a reply that carried bytes. An
// empty vector alone would not show the difference.
struct ReadReply { uint8_t address; bool hasData; std::vector<uint8_t> data; };

std::vector<Event> s_events;
std::vector<Ack> s_acks;
std::vector<ReadReply> s_reads;

void OnEvent(I2C_Serial *, int kind, int code, void *) { s_events.push_back({kind, code}); }
void OnAck(void *user, uint8_t address, uint8_t acknowledged) { s_acks.push_back({address, acknowledged, user}); }
void OnRead(void *, uint8_t address, const uint8_t *data, int length)
{
    // The pointer is tested before the range is built, since a failure arrives without data.
    s_reads.push_back({address, data != nullptr, data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{}});
}

class I2C_SerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_events.clear();
        s_acks.clear();
        s_reads.clear();
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        // Emptied for each test, so that counts of log lines cover only what that test caused.
        g_TestLog_TagLines.clear();
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, I2C_Serial_Initialize(OnEvent, nullptr, &b));
        // The bridge opens only when its line slots are filled in, so they must be set before the
        // first pass.
        b->transport = &line;
        b->open = LineOpen;
        b->read = LineRead;
        b->write = LineWrite;
        b->close = LineClose;
        now = kTestMonoStartMs;
        PlatformClock_SetMonotonic(now);
    }
    void TearDown() override
    {
        // The bridge goes before the worker, the reverse of SetUp, and the live count is compared
        // only after both are gone.
        I2C_Serial_Dispose(b);
        StateMachineWorker_Dispose();
        VLog_Shutdown();
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live);
    }
    // One pass at now + ms.
    void Step(uint64_t ms = 0)
    {
        // The platform clock and the argument get the same time, so the bridge sees one clock
        // whichever it reads. Step() without an argument runs another pass in the same
        // millisecond.
        now += ms;
        PlatformClock_SetMonotonic(now);
        I2C_Serial_WorkBridge(b, now);
    }
    // Open, drain and take the hello: the link is running with nothing sent.
    void Run()
    {
        Step();        // open
        Step();        // flush
        line.rx.push_back(0x2D);
        // The hello is looked for at 100 ms intervals, so a shorter step would leave the byte
        // unread.
        Step(100);     // hello
        ASSERT_EQ(I2C_Serial_RUNNING, b->linkState);
        Step(100);     // the hello poll's pause is over
        // Opening and the hello have raised events of their own. Clearing them lets tests count
        // from zero.
        line.tx.clear();
        s_events.clear();
    }
    // Queues everything first, then runs one pass for each byte, so the clock moves on by 1 ms per
    // byte. Tests of time limits have to include that.
    void Feed(std::vector<uint8_t> bytes)
    {
        for (uint8_t x : bytes)
            line.rx.push_back(x);
        for (size_t i = 0; i < bytes.size(); i++)
            Step(1);
    }
    Line line;
    I2C_Serial *b = nullptr;
    uint64_t now = 0;
    int64_t liveBefore = 0;
};

TEST_F(I2C_SerialTest, HandshakeDrainsStaleBytesAndWaitsForHello)
{
    // The first two bytes would mean an acknowledgement and an input code on a running link. The
    // single event of kind 0 below shows that neither was acted on.
    line.rx = {0x2F, 0x0A, 0x55};
    Step();
    EXPECT_EQ(1, line.opens);
    Step();
    EXPECT_TRUE(line.rx.empty());  // drained, not dispatched
    ASSERT_EQ(1u, s_events.size());
    EXPECT_EQ(0, s_events[0].kind);
    // A byte other than the hello is read at the poll but does not start the link.
    line.rx = {0x55};
    Step(50);  // before the 100 ms poll: nothing read
    EXPECT_EQ(1u, line.rx.size());
    Step(50);
    EXPECT_EQ(I2C_Serial_WAIT_HELLO, b->linkState);
    line.rx = {0x2D};
    Step(100);
    EXPECT_EQ(I2C_Serial_RUNNING, b->linkState);
    EXPECT_EQ(1, I2C_Serial_Ready(b));
    EXPECT_EQ(1, s_events.back().kind);
    EXPECT_EQ(-1, I2C_Serial_Write(nullptr, 0x78, nullptr, 0));
}

TEST_F(I2C_SerialTest, LineWithoutSlotsNeverOpens)
{
    // One empty slot is enough to keep the link in its opening state, and LineOpen is not called
    // even on a second pass.
    b->close = nullptr;
    Step();
    Step();
    EXPECT_EQ(I2C_Serial_OPEN, b->linkState);
    EXPECT_EQ(0, line.opens);
}

TEST_F(I2C_SerialTest, WriteFramesAndLimits)
{
    EXPECT_EQ(-1, I2C_Serial_Write(b, 0x78, nullptr, 0));  // not running yet
    Run();
    uint8_t data[256];
    for (int i = 0; i < 256; i++)
        data[i] = (uint8_t)i;
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x79, data, 2));
    // A write frame is 0xFF, the data length, the address with its low bit cleared (0x79 becomes
    // 0x78), the data and a closing 0x1F.
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 2, 0x78, 0, 1, 0x1F}), line.tx);
    EXPECT_EQ(0, I2C_Serial_Ready(b));
    line.tx.clear();
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x78, data, 255));  // a pending ack does not block a write
    // 255 data bytes and 4 around them. 256 would not fit the single length byte, so that write is
    // refused before anything reaches the line.
    EXPECT_EQ(259u, line.tx.size());
    EXPECT_EQ(0x1F, line.tx.back());
    line.tx.clear();
    EXPECT_EQ(-1, I2C_Serial_Write(b, 0x78, data, 256));
    EXPECT_TRUE(line.tx.empty());

    line.shortBy = 1;  // a short write is reported and awaits nothing
    // Cleared by hand because the earlier writes left it set, which would hide whether the short
    // write set it.
    b->writeAckPending = 0;
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x78, data, 3));
    EXPECT_EQ(3, s_events.back().kind);
    EXPECT_EQ(0, b->writeAckPending);
}

TEST_F(I2C_SerialTest, AcknowledgementsReachTheDeviceOfTheLastWrite)
{
    // Only their addresses matter: they show which registration an acknowledgement was delivered
    // to.
    int a = 1, c = 2;
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x78, OnAck, &a));
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x40, OnAck, &c));
    Run();
    Feed({0x2F});  // no write pending: only the ready flag
    EXPECT_TRUE(s_acks.empty());
    EXPECT_EQ(1, b->ready);

    uint8_t x = 0;
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x40, &x, 1));
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x79, &x, 1));  // replaces the pending address
    // 0x2E is a refusal and 0x2F an acceptance. Only one address is remembered, so the answer goes
    // to 0x78 alone and the device at 0x40 hears nothing. Either answer makes the bridge ready
    // again.
    Feed({0x2E});
    ASSERT_EQ(1u, s_acks.size());
    EXPECT_EQ(0x78, s_acks[0].address);
    EXPECT_EQ(0, s_acks[0].acknowledged);
    EXPECT_EQ(&a, s_acks[0].user);
    EXPECT_EQ(1, I2C_Serial_Ready(b));
    Feed({0x2F});  // already routed
    EXPECT_EQ(1u, s_acks.size());
}

TEST_F(I2C_SerialTest, RegistryReplacesAndRefusesTheNinthAddress)
{
    int first = 0, second = 0;
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x79, OnAck, &first));
    // The low bit is ignored when addresses are compared, so 0x79 and 0x78 share slot 0 and the
    // later user pointer wins.
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x78, OnAck, &second));
    EXPECT_EQ(0x78, b->slots[0].address);
    EXPECT_EQ(&second, b->slots[0].ackUser);
    EXPECT_EQ(0, b->slots[1].used);
    // Adds 0x12 to 0x1E in steps of two: seven addresses, which with 0x78 fill the 8 slots.
    for (int i = 1; i < 8; i++)
        ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, (uint8_t)(0x10 + 2 * i), OnAck, nullptr));
    EXPECT_EQ(-1, I2C_Serial_RegisterDevice(b, 0x50, OnAck, nullptr));
    EXPECT_EQ(1, TestLog_CountTagLines("I2C_Serial|I2C_Serial registry full (8 slots); device 0x50 NOT registered"));
    // A read handler for a new address needs a slot as well, so it fails in the same way. For a
    // known address it is added to the existing slot and leaves the acknowledgement user alone.
    EXPECT_EQ(-1, I2C_Serial_SetReadHandler(b, 0x50, OnRead, nullptr));
    EXPECT_EQ(1, TestLog_CountTagLines("read handler for 0x50 NOT set"));
    ASSERT_EQ(0, I2C_Serial_SetReadHandler(b, 0x78, OnRead, nullptr));  // existing slot
    EXPECT_EQ(&second, b->slots[0].ackUser);
    // Frees the slot taken at i = 1, which makes room for the address refused before.
    I2C_Serial_UnregisterDevice(b, 0x12);
    EXPECT_EQ(0, I2C_Serial_RegisterDevice(b, 0x50, OnAck, nullptr));
}

TEST_F(I2C_SerialTest, ReadsRepliesAndTheirFailures)
{
    EXPECT_EQ(0, I2C_Serial_SetReadHandler(b, 0x52, OnRead, nullptr));
    Run();
    // A read may ask for 1 to 32 bytes and needs a handler for its address. The refusals put
    // nothing on the line.
    EXPECT_EQ(-1, I2C_Serial_Read(b, 0x52, 0));
    EXPECT_EQ(-1, I2C_Serial_Read(b, 0x52, 33));
    EXPECT_EQ(-1, I2C_Serial_Read(b, 0x60, 4));
    EXPECT_EQ(1, TestLog_CountTagLines("I2C_Serial_Read(0x60): no read handler registered; refusing read"));
    EXPECT_TRUE(line.tx.empty());

    ASSERT_EQ(0, I2C_Serial_Read(b, 0x52, 2));
    // A read frame is 0xFE, the address with its low bit set and the length, with no closing byte.
    // The register form below starts with 0xFD, keeps the low bit clear and puts the register
    // before the length.
    EXPECT_EQ((std::vector<uint8_t>{0xFE, 0x53, 2}), line.tx);
    uint8_t x = 0;
    EXPECT_EQ(-1, I2C_Serial_Write(b, 0x52, &x, 1));  // no write while a read waits
    // A reply is 0x2C, a length and that many bytes.
    Feed({0x2C, 2, 0xAB, 0xCD});
    ASSERT_EQ(1u, s_reads.size());
    EXPECT_EQ((std::vector<uint8_t>{0xAB, 0xCD}), s_reads[0].data);

    line.tx.clear();
    ASSERT_EQ(0, I2C_Serial_ReadFromReg(b, 0x53, 0x10, 4));
    EXPECT_EQ((std::vector<uint8_t>{0xFD, 0x52, 0x10, 4}), line.tx);
    // A length above the 4 requested fails the read at once, without waiting for data. The next
    // byte is then taken as input and not as part of the reply.
    Feed({0x2C, 5});  // more than asked for
    ASSERT_EQ(2u, s_reads.size());
    EXPECT_FALSE(s_reads[1].hasData);
    Feed({0x0A});  // back to dispatching input
    EXPECT_EQ(4, s_events.back().kind);

    ASSERT_EQ(0, I2C_Serial_Read(b, 0x52, 4));
    // The limit runs from sending and is not extended by arriving bytes: 3 + 246 = 249 ms is still
    // in time, one more reaches 250. The one byte received is dropped and the handler gets no
    // data.
    Feed({0x2C, 4, 1});  // 3 ms of passes
    Step(246);
    EXPECT_EQ(2u, s_reads.size());
    Step(1);  // 250 ms after sending
    ASSERT_EQ(3u, s_reads.size());
    EXPECT_FALSE(s_reads[2].hasData);
    EXPECT_EQ(0, b->replyState);

    ASSERT_EQ(0, I2C_Serial_Write(b, 0x52, &x, 1));
    // The rule is one-sided: a pending acknowledgement blocks a read but, as the write test shows,
    // not another write.
    EXPECT_EQ(-1, I2C_Serial_Read(b, 0x52, 1));  // an ack is awaited
}

TEST_F(I2C_SerialTest, KeepAliveAfterASecondOfSilence)
{
    Run();
    uint8_t x = 0;  // a frame restarts the second; the next pass re-arms it
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x78, &x, 1));
    // The acknowledgement has to be taken before timing starts, because the keep-alive is held
    // back while one is awaited.
    line.rx.push_back(0x2F);
    line.tx.clear();
    Step();
    uint64_t start = now;
    std::vector<uint64_t> sent;
    for (int i = 0; i < 3000; i += 10) {
        size_t before = line.tx.size();
        // tx grows only when a keep-alive goes out, so the time of each growth is recorded. With
        // steps of 10 ms the last pass falls exactly on 3000.
        Step(10);
        if (line.tx.size() != before)
            sent.push_back(now - start);
    }
    EXPECT_EQ((std::vector<uint64_t>{1000, 2000, 3000}), sent);
    EXPECT_EQ((std::vector<uint8_t>{0x1F, 0x1F, 0x1F}), line.tx);

    line.tx.clear();
    Step(500);  // nothing is sent while an acknowledgement is awaited
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x78, &x, 1));
    line.tx.clear();
    Step(2000);
    EXPECT_TRUE(line.tx.empty());
    // The second of silence counts from about this acknowledgement and not from the write 2000 ms
    // earlier: after 990 ms the line is still quiet, after 1010 ms one byte has gone out.
    Feed({0x2F});
    Step(990);
    EXPECT_TRUE(line.tx.empty());
    Step(20);
    EXPECT_EQ(1u, line.tx.size());
}

TEST_F(I2C_SerialTest, InputBytesBecomeCodes)
{
    Run();
    Feed({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xAD, 0xBD, 0xCD, 0x00, 0x99});
    std::vector<int> codes;
    for (auto &e : s_events) {
        EXPECT_EQ(4, e.kind);
        codes.push_back(e.code);
    }
    // The codes do not follow the byte values: 0x0E and 0x0F give 7 and 8, while 0xAD, 0xBD and
    // 0xCD give 4 to 6. Eleven bytes make nine events, as 0x00 and 0x99 raise none.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 7, 8, 4, 5, 6}), codes);
}

TEST_F(I2C_SerialTest, HelloWhileRunningFailsEverythingAndWaitsAgain)
{
    int u = 0;
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x78, OnAck, &u));
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x40, OnAck, &u));
    ASSERT_EQ(0, I2C_Serial_SetReadHandler(b, 0x52, OnRead, nullptr));
    Run();
    ASSERT_EQ(0, I2C_Serial_Read(b, 0x52, 1));
    // A hello on a running link ends it. Both acknowledgement handlers are told 0 although no
    // write was pending, and the waiting read fails without data, so nobody is left waiting for an
    // answer.
    Feed({0x2D});
    ASSERT_EQ(2u, s_acks.size());
    EXPECT_EQ(0, s_acks[0].acknowledged);
    EXPECT_EQ(0, s_acks[1].acknowledged);
    ASSERT_EQ(1u, s_reads.size());
    EXPECT_FALSE(s_reads[0].hasData);
    EXPECT_EQ(I2C_Serial_WAIT_HELLO, b->linkState);
    uint8_t x = 0;
    line.tx.clear();
    EXPECT_EQ(-1, I2C_Serial_Write(b, 0x78, &x, 1));
    Step(2000);
    EXPECT_TRUE(line.tx.empty());  // no keep-alive either
    // The hello that ended the link does not start it again; a further one is needed.
    line.rx.push_back(0x2D);
    Step(100);
    EXPECT_EQ(I2C_Serial_RUNNING, b->linkState);
}

TEST_F(I2C_SerialTest, TaskRunsTheLinkAndRestartCloses)
{
    uint64_t t = now;
    // Runs the bridge through the worker and not through Step, so the open shows that initialising
    // the bridge also registered it there.
    StateMachineWorker_Work(&t);
    EXPECT_EQ(1, line.opens);
    // Set by hand to reach the restart directly. The pass reports kind 2 and ends in the opening
    // state, ready for the next pass to open the line again.
    b->linkState = I2C_Serial_RESTART;
    Step(1000);
    EXPECT_EQ(2, s_events.back().kind);
    EXPECT_EQ(I2C_Serial_OPEN, b->linkState);
}

}  // namespace
