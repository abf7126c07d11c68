// Sending a body in segments: the opening, the chunks and the confirm on the
// wire, the events of the segmented message, and how a transfer ends when the
// peer refuses, fails or never answers.

#include "Libs/wCom/wComSegmentSender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/wCom/wComSegmentReceiver.h"
#include "tests/support/TestLog.h"
#include "tests/Libs/wCom/wComTestPair.h"

using namespace wcomtest;

namespace {

// A frame as it went over the wire, read back through a network layer of its own.
struct Wire {
    uint32_t type = 0;
    ComValue id{};
    ComValue segmentID{};
    uint32_t address = 0;
    uint32_t size = 0;
    std::string payload;
};

int Capture(void *user, ComMessage *m, uint64_t)
{
    auto *w = (Wire *)user;
    w->type = m->type;
    w->id = m->id;
    w->segmentID = m->segment.id;
    w->address = m->segment.address;
    w->size = m->segment.size;
    w->payload = Unread(m);
    return 1;
}

Wire Decode(const ComMessage &frame)
{
    Wire w;
    uint8_t bytes[ComMessage_MAX_SIZE];
    std::memcpy(bytes, frame.body.memory, frame.body.written);
    ComMessage rx;
    ComMessage_Clear(&rx);
    (void)Buffer_Set(&rx.body, bytes, sizeof bytes);
    (void)Buffer_ForwardWrite(&rx.body, frame.body.written);
    wComNetwork tap;
    (void)wComNetwork_Initialize(&tap);
    tap.upper = {0, &w, nullptr, Capture, nullptr};
    EXPECT_EQ(1, wComNetwork_MessageReceived(&tap, &rx, 0));
    return w;
}

std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back((char)(uint8_t)b);
    return s;
}

// The segments a node has queued, oldest first.
std::vector<ComMessage *> Segments(Node &n)
{
    std::vector<ComMessage *> out;
    for (LinkedListNode *node = n.transport.queue.first; node; node = node->next) {
        auto *m = (ComMessage *)node->item;
        if (m->type == ComMessage_Type_SegmentRequest)
            out.push_back(m);
    }
    return out;
}

// Hands a SegmentResponse for a queued segment to the node's transport, as if
// the peer had sent it.
void Answer(Node &n, const ComMessage *seg, const std::string &body)
{
    uint8_t bytes[64];
    ComMessage a;
    ComMessage_Clear(&a);
    (void)Buffer_Set(&a.body, bytes, sizeof bytes);
    (void)Buffer_AddBuffer(&a.body, body.data(), (uint32_t)body.size());
    a.type = ComMessage_Type_SegmentResponse;
    a.id = seg->id;
    a.src = seg->dst;
    a.dst = seg->src;
    a.segment = seg->segment;
    a.function = seg->function;
    a.state = ComMessage_State_RECEIVED;
    EXPECT_EQ(1, wComTransport_MessageReceived(&n.transport, &a, SystemMonotonicMS(nullptr)));
}

class wComSegmentSenderTest : public ::testing::Test {
protected:
    Pair pair;
    EventLog log;
    std::vector<Wire> fromA;

    void SetUp() override
    {
        pair.Start();
        pair.drop = [this](const ComMessage &frame, bool a) {
            if (a)
                fromA.push_back(Decode(frame));
            return false;
        };
    }
    void TearDown() override { pair.Stop(); }

    ComMessage *SendFromA(uint32_t type, const std::string &body, uint64_t timeout, int32_t tries)
    {
        ComMessage *m = pair.a.Create(type, pair.b.device->deviceID, body);
        EXPECT_EQ(0, ComMessage_SetCallback(m, LogEvent, &log));
        EXPECT_EQ(0, wComDevice_SendMessage(pair.a.device, m, timeout, tries));
        return m;
    }
};

TEST_F(wComSegmentSenderTest, OpeningChunksAndConfirmCarryTheWholeBody)
{
    const std::string body = Pattern(1200, 3);
    ComMessage *m = SendFromA(ComMessage_Type_Request, body, 2000, 1);
    const ComValue id = m->id;
    EXPECT_EQ((uint32_t)ComMessage_State_SEGMENTED, m->state);
    ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_CONFIRMED) > 0; }));

    // The peer's session got the message as one: same type, id and body.
    ASSERT_EQ(1u, pair.b.received.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_Request, pair.b.received[0].type);
    EXPECT_EQ(0, ComValue_Compare(&id, &pair.b.received[0].id));
    EXPECT_EQ(body, pair.b.received[0].body);

    // On the wire: one opening, chunks filling every data frame, one confirm.
    std::vector<Wire> segs;
    for (const Wire &w : fromA)
        if (w.type == ComMessage_Type_SegmentRequest)
            segs.push_back(w);
    ASSERT_GE(segs.size(), 4u);
    const Wire &open = segs.front();
    EXPECT_EQ(0u, open.address);
    EXPECT_EQ(1200u, open.size);
    // 01, type Request, the id as UI16, hold time 2 x (2000 + 1000) = 6000.
    EXPECT_EQ(Bytes({1, 8, 2, id.value.ui16 >> 8, id.value.ui16 & 0xFF, 0, 0, 0x17, 0x70}),
              open.payload);
    const Wire &confirm = segs.back();
    EXPECT_EQ(1u, confirm.address);
    EXPECT_EQ(1200u, confirm.size);
    EXPECT_EQ(Bytes({1}), confirm.payload);

    std::string joined;
    for (size_t i = 1; i + 1 < segs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0u, segs[i].size);
        EXPECT_EQ(1 + joined.size(), segs[i].address);
        ASSERT_EQ(1, segs[i].payload[0]);
        joined += segs[i].payload.substr(1);
        EXPECT_EQ(0, ComValue_Compare(&open.segmentID, &segs[i].segmentID));
    }
    EXPECT_EQ(body, joined);
    // Every chunk but the last fills its frame to the byte.
    for (size_t i = 1; i + 2 < segs.size(); i++) {
        ComMessage probe;
        ComMessage_Clear(&probe);
        probe.type = ComMessage_Type_SegmentRequest;
        probe.id = segs[i].id;
        probe.src = pair.a.device->deviceID;
        probe.dst = pair.b.device->deviceID;
        probe.function = Str("Test");
        probe.segment.id = segs[i].segmentID;
        probe.segment.address = segs[i].address;
        probe.proto = ComMessage_ProtoType_WCOM;
        EXPECT_EQ((size_t)wComNetwork_GetMaxSize(&pair.a.network, &probe), segs[i].payload.size());
    }

    // Events of the message: started, opening queued, every data and the confirm
    // segment queued, confirmed.
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ((uint32_t)ComMessage_Event_SEGMENTED, log.events[0].event);
    EXPECT_EQ((uint32_t)ComMessage_Event_REQUESTING, log.events[1].event);
    EXPECT_EQ(segs.size() - 1, log.Count(ComMessage_Event_TRANSFERING));
    EXPECT_EQ(0u, log.Count(ComMessage_Event_TIMEOUT));
}

// The opening carries the message's id in 128 bytes: an id of up to 122
// bytes on the wire travels; a longer one (an answer takes over the id of
// the request, which is the peer's choice) is refused when it is sent, with
// one log line, instead of an opening that fails again every second.
TEST_F(wComSegmentSenderTest, AnIdTooLongForTheOpeningIsRefusedWhenSent)
{
    VLog_Initialize();
    VLog_AddSink(&g_TestLog_TagSink);
    auto text = [](size_t n) {
        ComValue v{};
        v.type = ComValue_Type_STRING;
        std::memset(v.value.string, 'i', n);
        v.size = (uint32_t)n + 1;
        return v;
    };
    ComValue buffer{};
    buffer.type = ComValue_Type_BUFFER;
    buffer.size = 121;
    struct Row {
        const char *name;
        ComValue id;
        bool sent;
    } rows[] = {
        {"STRING of 120 characters (122 bytes)", text(120), true},
        {"STRING of 121 characters (123 bytes)", text(121), false},
        {"STRING of 128 characters", text(128), false},
        {"BUFFER of 121 bytes (123 bytes)", buffer, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_TestLog_TagLines.clear();
        log.events.clear();
        pair.b.received.clear();
        ComMessage *m = pair.a.Create(ComMessage_Type_Request, pair.b.device->deviceID, Pattern(900, 5));
        m->id = row.id;
        ASSERT_EQ(0, ComMessage_SetCallback(m, LogEvent, &log));
        const int r = wComDevice_SendMessage(pair.a.device, m, 2000, 1);
        if (row.sent) {
            EXPECT_EQ(0, r);
            ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_CONFIRMED) > 0; }));
            ASSERT_EQ(1u, pair.b.received.size());
            EXPECT_EQ(0, ComValue_Compare(&row.id, &pair.b.received[0].id));
            EXPECT_TRUE(g_TestLog_TagLines.empty());
            continue;
        }
        EXPECT_EQ(-1, r);
        EXPECT_EQ((uint32_t)ComMessage_State_INIT, m->state) << "left to its sender, who destroys it";
        EXPECT_EQ(0, pair.a.device->senders.count);
        wComDevice_DestroyMessage(pair.a.device, m);
        EXPECT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 3000));
        EXPECT_EQ(0u, Segments(pair.a).size());
        ASSERT_EQ(1u, g_TestLog_TagLines.size());
        EXPECT_NE(g_TestLog_TagLines[0].find("wComSegmentSender|wComSegmentSender: the id "), std::string::npos)
            << g_TestLog_TagLines[0];
        EXPECT_NE(g_TestLog_TagLines[0].find("is too long for a segmented transfer; the Request is not sent"),
                  std::string::npos)
            << g_TestLog_TagLines[0];
        VLogLimit_ResetAll();
    }
    VLog_Shutdown();
}

TEST_F(wComSegmentSenderTest, UnAckTravelsAsAckAndIsConfirmedOnce)
{
    ComMessage *m = SendFromA(ComMessage_Type_UnAck, Pattern(900, 1), 2000, 1);
    EXPECT_EQ((uint32_t)ComMessage_Type_Ack, m->type);
    ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 5000));
    ASSERT_EQ(1u, pair.b.received.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_Ack, pair.b.received[0].type);
    // The peer's ConfirmAck and the confirmed transfer; no time-out.
    EXPECT_GE(log.Count(ComMessage_Event_CONFIRMED), 1u);
    EXPECT_EQ(0u, log.Count(ComMessage_Event_TIMEOUT));
}

TEST_F(wComSegmentSenderTest, SilentPeerEndsInOneTimeout)
{
    pair.drop = [](const ComMessage &, bool a) { return a; };
    const uint64_t start = SystemMonotonicMS(nullptr);
    SendFromA(ComMessage_Type_Request, Pattern(1000, 2), 1000, 1);
    ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 10000));
    // The opening times out after 1000 ms and is tried again a second later;
    // the transfer gives up 2 x 1000 + 2000 ms after it started.
    const Event *timeout = log.First(ComMessage_Event_TIMEOUT);
    ASSERT_NE(nullptr, timeout);
    EXPECT_NEAR((double)(start + 4000), (double)timeout->time, 3.0);
    EXPECT_EQ(2u, log.Count(ComMessage_Event_REQUESTING));
    // The peer never had the message, so no answer is awaited after it.
    EXPECT_EQ(1u, log.Count(ComMessage_Event_TIMEOUT));
    EXPECT_EQ(0u, log.Count(ComMessage_Event_CONFIRMED));
}

TEST_F(wComSegmentSenderTest, DeniedOpeningRaisesErrorUntilTheTransferGivesUp)
{
    // More than a receiver takes: the peer denies it as too large.
    const std::string big(wComSegmentReceiver_MAX_SIZE + 1, 'x');
    SendFromA(ComMessage_Type_Request, big, 1000, 1);
    ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 10000));
    // Every denial (one a second) is an ERROR; the deadline ends it.
    EXPECT_GE(log.Count(ComMessage_Event_ERROR), 3u);
    EXPECT_EQ(1u, log.Count(ComMessage_Event_TIMEOUT));
    EXPECT_EQ(0u, log.Count(ComMessage_Event_TRANSFERING));
    EXPECT_TRUE(pair.b.received.empty());
}

// A data answer the sender cannot follow ends the transfer in ERROR.
TEST_F(wComSegmentSenderTest, UnusableDataAnswersEndInError)
{
    struct Row {
        const char *name;
        std::string answer;
    } rows[] = {
        {"nothing taken", Bytes({0, 0, 0, 0, 0})},
        {"more taken than sent", Bytes({0, 0, 0, 0x7F, 0xFF})},
        {"refused", Bytes({3})},
        {"cut short", Bytes({0, 0})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log = EventLog{};
        pair.drop = [](const ComMessage &, bool a) { return a; };
        SendFromA(ComMessage_Type_Request, Pattern(1000, 4), 1000, 1);
        ASSERT_TRUE(pair.Run([&] { return !Segments(pair.a).empty(); }, 10));
        Answer(pair.a, Segments(pair.a).back(), Bytes({0, 0}));
        ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_TRANSFERING) > 0; }, 10));
        Answer(pair.a, Segments(pair.a).back(), row.answer);
        ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 1000));
        EXPECT_EQ(1u, log.Count(ComMessage_Event_ERROR));
        EXPECT_EQ(0u, log.Count(ComMessage_Event_TIMEOUT));
        ASSERT_TRUE(pair.Run([&] { return pair.a.transport.queue.count == 0; }, 2000));
    }
}

TEST_F(wComSegmentSenderTest, RefusedConfirmStartsOverFromTheOpening)
{
    pair.drop = [](const ComMessage &, bool a) { return a; };
    ComMessage *m = SendFromA(ComMessage_Type_Request, Pattern(600, 5), 2000, 1);
    ASSERT_TRUE(pair.Run([&] { return !Segments(pair.a).empty(); }, 10));
    Answer(pair.a, Segments(pair.a).back(), Bytes({0, 0}));
    // Newest segment, when it is still waiting for its answer.
    auto fresh = [&]() -> ComMessage * {
        std::vector<ComMessage *> segs = Segments(pair.a);
        return !segs.empty() && segs.back()->state != ComMessage_State_REMOVE ? segs.back() : nullptr;
    };
    while (m->body.unread > 0) {
        ASSERT_TRUE(pair.Run([&] { return fresh() && fresh()->segment.address != 0; }, 10));
        const ComMessage *seg = fresh();
        const uint32_t sent = seg->body.written - 1;
        Answer(pair.a, seg, Bytes({0, 0, 0, (int)(sent >> 8), (int)(sent & 0xFF)}));
    }
    ASSERT_TRUE(pair.Run([&] { return fresh() && fresh()->segment.size != 0; }, 10));
    EXPECT_EQ(1u, fresh()->segment.address);
    const size_t opensBefore = log.Count(ComMessage_Event_REQUESTING);
    Answer(pair.a, fresh(), Bytes({2}));
    ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REQUESTING) > opensBefore; }, 500));
    ASSERT_NE(nullptr, fresh());
    EXPECT_EQ(0u, fresh()->segment.address);
    EXPECT_EQ((uint32_t)ComMessage_State_SEGMENTED, m->state);
}

// A device removed in the middle of a transfer takes its sender with it: the
// message leaves the queue with REMOVED, and no segment event reaches the
// freed sender (AddressSanitizer would see it).
TEST_F(wComSegmentSenderTest, RemovedDeviceEndsTheTransferCleanly)
{
    pair.drop = [](const ComMessage &, bool a) { return a; };
    SendFromA(ComMessage_Type_Request, Pattern(3000, 6), 1000, 3);
    ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REQUESTING) > 0; }, 10));
    wComTransport_RemoveDevice(&pair.a.transport, &pair.a.device);
    ASSERT_TRUE(pair.Run([&] { return pair.a.transport.queue.count == 0; }, 5000));
    EXPECT_EQ(1u, log.Count(ComMessage_Event_REMOVED));
    EXPECT_EQ(nullptr, pair.a.session->device);
}

}  // namespace
