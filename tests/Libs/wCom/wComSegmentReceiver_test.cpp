// Receiving a body in segments: the answers to openings, chunks and confirms,
// what is refused (sizes and offsets from the wire, holes in the body), the
// request held while a segmented Response comes in, and the receiver's life.

#include "Libs/wCom/wComSegmentReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/wCom/wComSegmentSender.h"
#include "tests/Libs/wCom/wComTestPair.h"

using namespace wcomtest;

namespace {

std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back((char)(uint8_t)b);
    return s;
}

std::string U32(uint32_t v)
{
    return Bytes({(int)(v >> 24), (int)(v >> 16) & 0xFF, (int)(v >> 8) & 0xFF, (int)v & 0xFF});
}

// The opening body: 01, type, UI16 id, hold time.
std::string OpenBody(uint8_t type, uint16_t id, uint32_t hold = 6000)
{
    return Bytes({1, type, ComValue_Type_UI16, id >> 8, id & 0xFF}) + U32(hold);
}

class wComSegmentReceiverTest : public ::testing::Test {
protected:
    Pair pair;
    ComValue peer = Uuid(0x70);  // the sender of the crafted segments
    ComValue segmentID = U16(7);
    uint16_t nextID = 100;

    void SetUp() override { pair.Start(); }
    void TearDown() override { pair.Stop(); }

    wComDevice *B() { return pair.b.device; }

    // Hands one segment from the peer to b's device and answers its result.
    int Send(uint32_t address, uint32_t size, const std::string &body, const ComValue *src = nullptr)
    {
        uint8_t bytes[ComMessage_MAX_SIZE];
        ComMessage s;
        ComMessage_Clear(&s);
        (void)Buffer_Set(&s.body, bytes, sizeof bytes);
        (void)Buffer_AddBuffer(&s.body, body.data(), (uint32_t)body.size());
        s.type = ComMessage_Type_SegmentRequest;
        s.proto = ComMessage_ProtoType_WCOM;
        s.id = U16(nextID++);
        s.src = src ? *src : peer;
        s.dst = B()->deviceID;
        s.function = Str("Test");
        s.segment.id = segmentID;
        s.segment.address = address;
        s.segment.size = size;
        s.state = ComMessage_State_RECEIVED;
        return wComTransport_MessageReceived(&pair.b.transport, &s, SystemMonotonicMS(nullptr));
    }

    // The body of b's answer to the last segment sent, or "none".
    std::string LastAnswer()
    {
        const ComValue id = U16((uint16_t)(nextID - 1));
        for (LinkedListNode *node = pair.b.transport.queue.first; node; node = node->next) {
            auto *m = (ComMessage *)node->item;
            if (m->type == ComMessage_Type_SegmentResponse && ComValue_Compare(&m->id, &id) == 0)
                return BodyOf(m);
        }
        return "none";
    }

    wComSegmentReceiver *Receiver()
    {
        return B()->receivers.count ? (wComSegmentReceiver *)B()->receivers.first->item : nullptr;
    }

    // One segment of the transfer tag from the peer tag.
    int SendFrom(uint8_t peerTag, uint16_t transfer, uint32_t address, uint32_t size, const std::string &body)
    {
        segmentID = U16(transfer);
        const ComValue src = Uuid(peerTag);
        return Send(address, size, body, &src);
    }
    // Fills a transfer with chunks of 400 bytes from the start up to length;
    // the answer to the last chunk.
    std::string Fill(uint8_t peerTag, uint16_t transfer, uint32_t length)
    {
        std::string answer = "none";
        for (uint32_t at = 0; at < length; at += 400) {
            const uint32_t n = length - at < 400 ? length - at : 400;
            EXPECT_EQ(1, SendFrom(peerTag, transfer, 1 + at, 0, Bytes({1}) + Pattern(n, (uint8_t)at)));
            answer = LastAnswer();
            Drain();
            if (answer != Bytes({0}) + U32(n))
                break;
        }
        return answer;
    }
    // b's queue keeps every answer until it has gone out; the bounds tests
    // send far more segments than it holds, so the answers are taken away.
    void Drain()
    {
        LinkedList &queue = pair.b.transport.queue;
        for (LinkedListNode *node = queue.first; node;) {
            LinkedListNode *next = node->next;
            auto *m = (ComMessage *)node->item;
            if (m->type == ComMessage_Type_SegmentResponse) {
                (void)LinkedList_Remove(&queue, m);
                ComMessage_DisposePtr(&m);
            }
            node = next;
        }
    }

    void Work(int passes = 1)
    {
        for (int i = 0; i < passes; i++) {
            PlatformClock_Advance(1);
            wComTransport_Work(&pair.b.transport, SystemMonotonicMS(nullptr));
        }
    }
};

TEST_F(wComSegmentReceiverTest, OpeningsAreAnsweredByWhatTheyCarry)
{
    struct Row {
        const char *name;
        uint32_t size;
        std::string body;
        std::string answer;
        bool assembled;
    } rows[] = {
        {"accepted", 100, OpenBody(ComMessage_Type_Request, 9), Bytes({0, 0}), true},
        {"empty", 100, "", Bytes({2}), false},
        {"version 2", 100, Bytes({2, 8, 0, 0, 0, 0, 0}), Bytes({3}), false},
        {"type 14", 100, OpenBody(14, 9), Bytes({4}), false},
        {"cut short", 100, Bytes({1, 8, ComValue_Type_UI16, 0}), Bytes({2}), false},
        {"largest size", wComSegmentReceiver_MAX_SIZE, OpenBody(ComMessage_Type_Request, 9),
         Bytes({0, 0}), true},
        // The size is the peer's word; past the cap it is denied as too large
        // and nothing is allocated for it.
        {"too large", wComSegmentReceiver_MAX_SIZE + 1, OpenBody(ComMessage_Type_Request, 9),
         Bytes({0, 1, wComSegmentSender_DeniedReason_TooLarge}), false},
        {"4 GiB", 0xFFFFFFFFu, OpenBody(ComMessage_Type_Request, 9),
         Bytes({0, 1, wComSegmentSender_DeniedReason_TooLarge}), false},
    };
    uint16_t n = 1;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        segmentID = U16(n++);
        const int32_t before = g_WAllocator_Test.live;
        const int32_t receivers = B()->receivers.count;
        EXPECT_EQ(1, Send(0, row.size, row.body));
        EXPECT_EQ(row.answer, LastAnswer());
        if (row.assembled) {
            ASSERT_EQ(receivers + 1, B()->receivers.count);
            auto *r = (wComSegmentReceiver *)B()->receivers.first->item;
            for (LinkedListNode *node = B()->receivers.first; node; node = node->next)
                r = (wComSegmentReceiver *)node->item;
            EXPECT_NE(nullptr, r->message);
        } else {
            // Refused: answered, and nothing kept but the answer.
            EXPECT_EQ(receivers, B()->receivers.count);
            EXPECT_LE(g_WAllocator_Test.live - before, 4) << "only the answer";
        }
    }
}

TEST_F(wComSegmentReceiverTest, ChunksOutsideTheAnnouncedSizeAreRefused)
{
    ASSERT_EQ(1, Send(0, 100, OpenBody(ComMessage_Type_Request, 9)));
    struct Row {
        const char *name;
        uint32_t address;
        uint32_t length;
        std::string answer;
    } rows[] = {
        {"first byte", 1, 1, Bytes({0}) + U32(1)},
        {"up to the end", 51, 50, Bytes({0}) + U32(50)},
        {"one past the end", 52, 50, Bytes({3})},
        {"starts at the end", 101, 1, Bytes({3})},
        {"far away", 0xFFFFFFFFu, 1, Bytes({3})},
        {"empty at the end", 101, 0, Bytes({0}) + U32(0)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(1, Send(row.address, 0, Bytes({1}) + std::string(row.length, 'z')));
        EXPECT_EQ(row.answer, LastAnswer());
        ASSERT_NE(nullptr, Receiver()->message);
        EXPECT_LE(Receiver()->message->body.capacity, 100u);
    }
}

TEST_F(wComSegmentReceiverTest, ConfirmWithHolesIsRefusedAndNothingGoesUp)
{
    const std::string body = Pattern(100, 9);
    ASSERT_EQ(1, Send(0, 100, OpenBody(ComMessage_Type_Request, 9)));
    ASSERT_EQ(1, Send(1, 0, Bytes({1}) + body.substr(0, 40)));
    ASSERT_EQ(1, Send(61, 0, Bytes({1}) + body.substr(60, 40)));
    ASSERT_EQ(1, Send(1, 100, Bytes({1})));
    EXPECT_EQ(Bytes({3}), LastAnswer());
    EXPECT_TRUE(pair.b.received.empty());
    EXPECT_EQ((uint32_t)wComSegmentReceiver_State_Error, Receiver()->state);
    // Later chunks of the failed transfer are not answered.
    ASSERT_EQ(1, Send(41, 0, Bytes({1}) + body.substr(40, 20)));
    EXPECT_EQ("none", LastAnswer());
}

// Chunks that start and end inside a byte of the bits: one missing byte is
// found wherever it lies, and a body covered by odd pieces in any order is
// whole.
TEST_F(wComSegmentReceiverTest, OneMissingByteAnywhereIsAHole)
{
    const uint32_t size = 45;
    const std::string body = Pattern(size, 3);
    for (uint32_t hole : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 23u, 39u, 40u, 43u, 44u}) {
        SCOPED_TRACE(hole);
        segmentID = U16((uint16_t)(20 + hole));
        ASSERT_EQ(1, Send(0, size, OpenBody(ComMessage_Type_Request, (uint16_t)(200 + hole))));
        if (hole > 0) {
            ASSERT_EQ(1, Send(1, 0, Bytes({1}) + body.substr(0, hole)));
        }
        if (hole + 1 < size) {
            ASSERT_EQ(1, Send(hole + 2, 0, Bytes({1}) + body.substr(hole + 1)));
        }
        ASSERT_EQ(1, Send(1, size, Bytes({1})));
        EXPECT_EQ(Bytes({3}), LastAnswer());
        Drain();
        Work(3);  // the failed transfer goes, so that the peer stays below its bound
    }
    EXPECT_TRUE(pair.b.received.empty());

    segmentID = U16(99);
    ASSERT_EQ(1, Send(0, size, OpenBody(ComMessage_Type_Request, 299)));
    const uint32_t pieces[][2] = {{30, 15}, {3, 6}, {0, 3}, {9, 1}, {10, 13}, {23, 7}};
    for (const auto &p : pieces)
        ASSERT_EQ(1, Send(p[0] + 1, 0, Bytes({1}) + body.substr(p[0], p[1])));
    ASSERT_EQ(1, Send(1, size, Bytes({1})));
    EXPECT_EQ(Bytes({0}), LastAnswer());
    ASSERT_EQ(1u, pair.b.received.size());
    EXPECT_EQ(body, pair.b.received[0].body);
}

TEST_F(wComSegmentReceiverTest, ConfirmOfAnotherSizeIsRefused)
{
    ASSERT_EQ(1, Send(0, 10, OpenBody(ComMessage_Type_Request, 9)));
    ASSERT_EQ(1, Send(1, 0, Bytes({1}) + "0123456789"));
    ASSERT_EQ(1, Send(1, 4096, Bytes({1})));
    EXPECT_EQ(Bytes({3}), LastAnswer());
    EXPECT_TRUE(pair.b.received.empty());
}

TEST_F(wComSegmentReceiverTest, CompleteTransferGoesUpOnceAndRepeatedConfirmsAreAnswered)
{
    const std::string body = Pattern(700, 1);
    ASSERT_EQ(1, Send(0, 700, OpenBody(ComMessage_Type_Request, 9)));
    // Out of order and with a chunk sent twice: what counts is that every byte came.
    ASSERT_EQ(1, Send(401, 0, Bytes({1}) + body.substr(400)));
    ASSERT_EQ(1, Send(1, 0, Bytes({1}) + body.substr(0, 400)));
    ASSERT_EQ(1, Send(401, 0, Bytes({1}) + body.substr(400)));
    // A second opening while receiving changes nothing.
    ASSERT_EQ(1, Send(0, 700, OpenBody(ComMessage_Type_Request, 9)));
    EXPECT_EQ(Bytes({0, 0}), LastAnswer());
    ASSERT_EQ(1, Send(1, 700, Bytes({1})));
    EXPECT_EQ(Bytes({0}), LastAnswer());
    ASSERT_EQ(1u, pair.b.received.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_Request, pair.b.received[0].type);
    const ComValue id9 = U16(9);
    EXPECT_EQ(0, ComValue_Compare(&id9, &pair.b.received[0].id));
    EXPECT_EQ(0, ComValue_Compare(&peer, &pair.b.received[0].src));
    EXPECT_EQ(body, pair.b.received[0].body);

    // The answer to the confirm may be lost: the sender's confirm comes again
    // and is answered, without the message going up twice.
    Work(5);
    ASSERT_NE(nullptr, Receiver());
    ASSERT_EQ(1, Send(1, 700, Bytes({1})));
    EXPECT_EQ(Bytes({0}), LastAnswer());
    EXPECT_EQ(1u, pair.b.received.size());
    // After its hold time the receiver is gone; so is the assembled message.
    PlatformClock_Advance(6000);
    Work(3);
    EXPECT_EQ(nullptr, Receiver());
}

// The opening takes no memory for the body; the chunks bring it, a little
// ahead of them at most.
TEST_F(wComSegmentReceiverTest, MemoryComesWithTheData)
{
    const uint32_t baseline = wComSegmentReceiver_HeldBytes();
    ASSERT_EQ(1, Send(0, wComSegmentReceiver_MAX_SIZE, OpenBody(ComMessage_Type_Request, 9)));
    EXPECT_EQ(Bytes({0, 0}), LastAnswer());
    EXPECT_EQ(1u, wComSegmentReceiver_OpenTransfers());
    EXPECT_EQ(baseline, wComSegmentReceiver_HeldBytes());
    EXPECT_EQ(0u, Receiver()->message->body.capacity);

    ASSERT_EQ(1, Send(1, 0, Bytes({1}) + Pattern(400, 1)));
    EXPECT_EQ(Bytes({0}) + U32(400), LastAnswer());
    EXPECT_LE(Receiver()->message->body.capacity, wComSegmentReceiver_GROW_STEP);
    EXPECT_LE(wComSegmentReceiver_HeldBytes(), baseline + wComSegmentReceiver_GROW_STEP * 9 / 8 + 1);

    // A chunk far into the body makes it that large, and no larger.
    ASSERT_EQ(1, Send(30001, 0, Bytes({1}) + Pattern(400, 2)));
    EXPECT_EQ(Bytes({0}) + U32(400), LastAnswer());
    EXPECT_LE(Receiver()->message->body.capacity, 30400u + wComSegmentReceiver_GROW_STEP);
    Receiver()->state = wComSegmentReceiver_State_Remove;
    Work(1);
    EXPECT_EQ(nullptr, Receiver());
    EXPECT_EQ(0u, wComSegmentReceiver_OpenTransfers());
    EXPECT_EQ(baseline, wComSegmentReceiver_HeldBytes());
}

// One peer may have four transfers open; the next opening is denied with
// the protocol's own answer (OutOfMemory), while another peer still gets in,
// and a finished transfer of the peer makes room again.
TEST_F(wComSegmentReceiverTest, OpenTransfersAreBoundedPerPeerAndOverall)
{
    const std::string denied = Bytes({0, 1, wComSegmentSender_DeniedReason_OutOfMemory});
    for (uint16_t t = 1; t <= wComSegmentReceiver_PEER_TRANSFERS; t++) {
        ASSERT_EQ(1, SendFrom(0x71, t, 0, 10, OpenBody(ComMessage_Type_Request, t)));
        EXPECT_EQ(Bytes({0, 0}), LastAnswer());
    }
    ASSERT_EQ(1, SendFrom(0x71, 50, 0, 10, OpenBody(ComMessage_Type_Request, 50)));
    EXPECT_EQ(denied, LastAnswer());
    ASSERT_EQ(1, SendFrom(0x72, 51, 0, 10, OpenBody(ComMessage_Type_Request, 51)));
    EXPECT_EQ(Bytes({0, 0}), LastAnswer());

    // The first transfer completes; its place goes to the next opening.
    ASSERT_EQ(1, SendFrom(0x71, 1, 1, 0, Bytes({1}) + "0123456789"));
    ASSERT_EQ(1, SendFrom(0x71, 1, 1, 10, Bytes({1})));
    EXPECT_EQ(Bytes({0}), LastAnswer());
    ASSERT_EQ(1u, pair.b.received.size());
    ASSERT_EQ(1, SendFrom(0x71, 52, 0, 10, OpenBody(ComMessage_Type_Request, 52)));
    EXPECT_EQ(Bytes({0, 0}), LastAnswer());
    Drain();

    // Over all peers: the unit's bound.
    uint8_t tag = 0x80;
    while (wComSegmentReceiver_OpenTransfers() < wComSegmentReceiver_TRANSFERS) {
        ASSERT_EQ(1, SendFrom(tag, 60, 0, 10, OpenBody(ComMessage_Type_Request, 60)));
        ASSERT_EQ(Bytes({0, 0}), LastAnswer()) << (int)tag;
        tag++;
    }
    ASSERT_EQ(1, SendFrom(tag, 60, 0, 10, OpenBody(ComMessage_Type_Request, 60)));
    EXPECT_EQ(denied, LastAnswer());
    EXPECT_EQ(wComSegmentReceiver_TRANSFERS, wComSegmentReceiver_OpenTransfers());
}

// The bytes the chunks bring are bounded per peer and over all receivers: a
// chunk past a bound is not stored and its transfer is let go at once.
TEST_F(wComSegmentReceiverTest, HeldBytesAreBoundedPerPeerAndOverall)
{
    const uint32_t size = wComSegmentReceiver_MAX_SIZE;
    const std::string full = Bytes({0}) + U32(size % 400 ? size % 400 : 400);
    for (uint16_t t = 1; t <= 3; t++)
        ASSERT_EQ(1, SendFrom(0x71, t, 0, size, OpenBody(ComMessage_Type_Request, t)));
    // Two of the largest body fit one peer's bound; the third runs into it
    // before its last chunk.
    EXPECT_EQ(full, Fill(0x71, 1, size));
    EXPECT_EQ(full, Fill(0x71, 2, size));
    EXPECT_EQ(Bytes({3}), Fill(0x71, 3, size));
    EXPECT_LE(wComSegmentReceiver_HeldBytes(), wComSegmentReceiver_PEER_BYTES);
    EXPECT_EQ(2u, wComSegmentReceiver_OpenTransfers()) << "the refused transfer is let go";
    // Later chunks of it find no receiver and are not answered as part of it.
    ASSERT_EQ(1, SendFrom(0x71, 3, 1, 0, Bytes({1}) + "x"));
    EXPECT_EQ("none", LastAnswer());

    // Other peers fill up to the unit's bound.
    uint8_t tag = 0x80;
    for (int i = 0; i < 12; i++, tag++) {
        ASSERT_EQ(1, SendFrom(tag, 1, 0, size, OpenBody(ComMessage_Type_Request, 1)));
        const std::string answer = Fill(tag, 1, size);
        Drain();
        ASSERT_LE(wComSegmentReceiver_HeldBytes(), wComSegmentReceiver_BYTES);
        if (answer == Bytes({3}))
            break;
        EXPECT_EQ(full, answer);
    }
    EXPECT_LT(tag, 0x80 + 12) << "the unit's bound was never reached";
    EXPECT_GT(wComSegmentReceiver_HeldBytes() + wComSegmentReceiver_MAX_HELD + 1, wComSegmentReceiver_BYTES);
}

// The hold time is the peer's word too: an opening that asks for days is
// held for the longest a sender of this system needs; refused openings
// leave nothing behind, however many come at once.
TEST_F(wComSegmentReceiverTest, HoldTimeIsCappedAndRefusedOpeningsGoAtOnce)
{
    ASSERT_EQ(1, Send(0, 10, OpenBody(ComMessage_Type_Request, 9, 0xFFFFFFFFu)));
    EXPECT_EQ(wComSegmentReceiver_MAX_HOLD_MS, Receiver()->holdTime);
    PlatformClock_Advance(wComSegmentReceiver_MAX_HOLD_MS);
    Work(3);
    EXPECT_EQ(nullptr, Receiver());

    for (uint16_t t = 1; t <= 200; t++) {
        ASSERT_EQ(1, SendFrom(0x71, t, 0, wComSegmentReceiver_MAX_SIZE + 1, OpenBody(ComMessage_Type_Request, t)));
        EXPECT_EQ(Bytes({0, 1, wComSegmentSender_DeniedReason_TooLarge}), LastAnswer());
        if (t % 50 == 0)
            Drain();
    }
    EXPECT_EQ(0, B()->receivers.count);
}

TEST_F(wComSegmentReceiverTest, SegmentsThatOpenNothingGoToTheSessions)
{
    // Data of an unknown transfer, and of a transfer whose opening was refused.
    ASSERT_EQ(1, Send(1, 0, Bytes({1, 2, 3})));
    EXPECT_EQ(0, B()->receivers.count);
    ASSERT_EQ(1, Send(0, 10, Bytes({9})));
    EXPECT_EQ(Bytes({3}), LastAnswer());
    ASSERT_EQ(1, Send(1, 0, Bytes({1, 2, 3})));
    EXPECT_EQ("none", LastAnswer());
    ASSERT_EQ(2u, pair.b.received.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_SegmentRequest, pair.b.received[0].type);
    EXPECT_EQ((uint32_t)ComMessage_Type_SegmentRequest, pair.b.received[1].type);
}

TEST_F(wComSegmentReceiverTest, ReceiversAreNeverSharedBetweenSenders)
{
    const ComValue other = Uuid(0x90);
    ASSERT_EQ(1, Send(0, 4, OpenBody(ComMessage_Type_Request, 9)));
    ASSERT_EQ(1, Send(0, 4, OpenBody(ComMessage_Type_Request, 9), &other));
    EXPECT_EQ(2, B()->receivers.count);
    ASSERT_EQ(1, Send(1, 0, Bytes({1}) + "abcd"));
    ASSERT_EQ(1, Send(1, 0, Bytes({1}) + "wxyz", &other));
    ASSERT_EQ(1, Send(1, 4, Bytes({1}), &other));
    ASSERT_EQ(1, Send(1, 4, Bytes({1})));
    ASSERT_EQ(2u, pair.b.received.size());
    EXPECT_EQ("wxyz", pair.b.received[0].body);
    EXPECT_EQ("abcd", pair.b.received[1].body);
}

TEST_F(wComSegmentReceiverTest, DataBeforeAnyOpeningOrAfterTheEndIsNotAnswered)
{
    // A receiver only exists from an opening on; a repeated opening after a
    // time-out finds the receiver in Remove and is told it is not receiving.
    ASSERT_EQ(1, Send(0, 4, OpenBody(ComMessage_Type_Request, 9, 50)));
    Work(1);
    PlatformClock_Advance(100);
    Work(1);
    EXPECT_EQ((uint32_t)wComSegmentReceiver_State_Remove, Receiver()->state);
    ASSERT_EQ(1, Send(1, 0, Bytes({1}) + "abcd"));
    EXPECT_EQ("none", LastAnswer());
    ASSERT_EQ(1, Send(0, 4, OpenBody(ComMessage_Type_Request, 9)));
    EXPECT_EQ(Bytes({6}), LastAnswer());
    Work(2);
    EXPECT_EQ(nullptr, Receiver());
}

TEST_F(wComSegmentReceiverTest, SegmentedResponseWithoutARequestIsRefused)
{
    ASSERT_EQ(1, Send(0, 600, OpenBody(ComMessage_Type_Response, 1234)));
    EXPECT_EQ(Bytes({6}), LastAnswer());
    EXPECT_EQ((uint32_t)wComSegmentReceiver_State_Error, Receiver()->state);
}

// A Response that comes back in segments keeps its request out of the
// transport's time-outs while it arrives, tells the request about every part,
// and then answers it.
TEST_F(wComSegmentReceiverTest, SegmentedResponseHoldsItsRequest)
{
    const std::string answerBody = Pattern(2500, 7);
    pair.b.onMessage = [&](Node &n, ComMessage *m, uint64_t) {
        ComMessage *r = nullptr;
        ASSERT_EQ(0, wComDevice_CreateResponseMessage(n.device, -1, m, &r));
        ASSERT_EQ(0, Buffer_AddBuffer(&r->body, answerBody.data(), (uint32_t)answerBody.size()));
        ASSERT_EQ(0, wComDevice_SendMessage(n.device, r, 3000, 1));
    };
    EventLog log;
    ComMessage *q = pair.a.Create(ComMessage_Type_Request, B()->deviceID, "question");
    ASSERT_EQ(0, ComMessage_SetCallback(q, LogEvent, &log));
    ASSERT_EQ(0, wComDevice_SendMessage(pair.a.device, q, 1000, 1));

    // The request's own timeout is 1000 ms; the transfer is slowed to take longer.
    uint32_t segmentedSeen = 0;
    bool heldWhileReceiving = true;
    ASSERT_TRUE(pair.Run(
        [&] {
            if (log.Count(ComMessage_Event_SEGMENTEDRESPONSE) > segmentedSeen) {
                segmentedSeen = (uint32_t)log.Count(ComMessage_Event_SEGMENTEDRESPONSE);
                if (!log.Count(ComMessage_Event_RESPONSE))
                    heldWhileReceiving &= q->state == ComMessage_State_SEGMENTED;
            }
            return log.Count(ComMessage_Event_REMOVED) > 0;
        },
        20000, 100));
    EXPECT_TRUE(heldWhileReceiving);
    EXPECT_EQ(0u, log.Count(ComMessage_Event_TIMEOUT));
    ASSERT_EQ(1u, log.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ(answerBody, log.First(ComMessage_Event_RESPONSE)->answer);
    // The opening and every chunk.
    EXPECT_GE(log.Count(ComMessage_Event_SEGMENTEDRESPONSE), 1u + 2500 / 480);
    EXPECT_GT(log.First(ComMessage_Event_RESPONSE)->time - log.First(ComMessage_Event_SENT)->time, 1000u);
}

}  // namespace
