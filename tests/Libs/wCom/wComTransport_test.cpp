// The transport queue: numbering, queue limits, transmissions and retries on
// the manual clock, pairing of answers with requests, automatic confirms, the
// turns of queue, owner and devices, and the events each message reports.

#include "Libs/wCom/wComTransport.h"

#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A frame message as the layer below hands it over: a 500-byte body of its own.
struct Frame {
    uint8_t bytes[ComMessage_MAX_SIZE];
    ComMessage m;
    // The body points into this object's own bytes array, so a Frame must be built where it is
    // used. A copied Frame would have a body that still refers to the bytes of the original. The
    // message is cleared first and the buffer attached afterwards, so the clearing cannot undo the
    // attachment.
    Frame()
    {
        ComMessage_Clear(&m);
        (void)Buffer_Set(&m.body, bytes, sizeof bytes);
    }
};

void SetUI16(ComValue *v, uint16_t n)
{
    ComValue_Clear(v);
    v->type = ComValue_Type_UI16;
    // The size is the two bytes of a uint16_t and has to agree with the type set above, because
    // the value is filled in by hand here instead of through a setter.
    v->size = 2;
    v->value.ui16 = n;
}

void SetString(ComValue *v, const char *text)
{
    // A failed ASSERT returns from this helper and not from the test that called it, so the test
    // is marked as failed but runs on with the value unset.
    ASSERT_EQ(ComValue_SetString(v, text, 0), 0);
}

// Device-style ids: short strings read well in failures.
ComValue Id(const char *text)
{
    ComValue v;
    // With a null text the value stays cleared, which is how the tests say "no destination" or "no
    // network". Text() shows such a value as NONE().
    ComValue_Clear(&v);
    if (text)
        (void)ComValue_SetString(&v, text, 0);
    return v;
}

// The text holds the type as well as the value, for example UI16(0) or STRING(A), so one string
// comparison catches a wrong type and a wrong value.
std::string Text(const ComValue &v)
{
    return ComValue_ToString(&v);
}

// Collects what happens to messages: "EVENT@ms" relative to the start of a
// test, and the answers handed to RESPONSE and CONFIRMED.
struct Recorder {
    // Has to be set to the clock's reading at the start of a test. Left at 0, the recorded times
    // are absolute clock readings, which suits a test that never looks at them.
    uint64_t start = 0;
    std::vector<std::string> events;
    int responseResult = 0;  // what the callback answers to RESPONSE
    int answers = 0;
    std::string lastAnswerSrc;
};

// Callback for queued messages, with the Recorder passed as user pointer. The recorder must stay
// alive for as long as a message that refers to it can report events.
int RecordEvent(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t now)
{
    auto *r = (Recorder *)user;
    // With start at 5000 and an event at 6000, the entry ends in "@1000". The expected lists
    // therefore do not depend on where the clock stood when the test began.
    r->events.push_back(std::string(ComMessage_Event_PRI[event]) + "@" +
                        std::to_string(now - r->start));
    if (answer) {
        r->answers++;
        r->lastAnswerSrc = Text(answer->src);
    }
    // The result matters for RESPONSE, where it decides whether the request ends or goes on
    // waiting. Other events are answered with 0.
    return event == ComMessage_Event_RESPONSE ? r->responseResult : 0;
}

class wComTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the transport is initialised, so that TearDown compares against a state
        // without any transport and also notices memory that initialising or disposing leaves
        // behind.
        live = g_WAllocator_Test.live;
        ASSERT_EQ(wComTransport_Initialize(&t), 0);
        rec.start = Now();
    }
    void TearDown() override
    {
        // Disposal has to come before the live count is compared, since messages and devices still
        // held by the transport count as allocated until then.
        wComTransport_Dispose(&t);
        wComTransport_Dispose(&t);  // twice is harmless
        // A test that stops at a failed ASSERT may leave the failure injection armed. Switching it
        // off here keeps it from hitting the next test.
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, live) << "memory left allocated";
    }

    // Reads the same clock that PlatformClock_Advance moves, so time stands still between two
    // calls unless a test advances it.
    static uint64_t Now() { return SystemMonotonicMS(nullptr); }

    // A queued message from a to b (none: no destination), with the recorder
    // as its callback.
    ComMessage *Queue(uint32_t type, const char *src, const char *dst)
    {
        ComMessage *m = nullptr;
        // EXPECT is used because an ASSERT needs a function that returns void. The null check
        // below therefore guards the lines that write to the message.
        EXPECT_EQ(wComTransport_CreateMessage(&t, type, -1, &m), 0);
        if (!m)
            return nullptr;
        // The message is still in state INIT here and stays so on return. Callers can go on
        // changing its header and must call wComTransport_SendMessage before it can go out.
        m->src = Id(src);
        m->dst = Id(dst);
        m->proto = ComMessage_ProtoType_WCOM;
        EXPECT_EQ(ComMessage_SetCallback(m, RecordEvent, &rec), 0);
        return m;
    }

    // One pass of the stack every step ms for total ms: the transport's work,
    // then one transmission opportunity of the link below. Returns what went
    // out as "Type#id@ms".
    std::vector<std::string> Run(uint64_t total, uint64_t step = 100)
    {
        std::vector<std::string> sent;
        // The end is included: Run(300) makes four passes, at 0, 100, 200 and 300 ms. Run(0) makes
        // one pass without moving the clock, and a Run that follows another starts with a second
        // pass at the time already reached.
        for (uint64_t elapsed = 0; elapsed <= total; elapsed += step) {
            if (elapsed)
                PlatformClock_Advance(step);
            const uint64_t now = Now();
            // Work goes first, so timeouts, due resends and removals are settled before a message
            // is picked. What happens to a message through being sent in this pass is handled by
            // the Work of the next one, which is why many expected lists show a removal 100 ms
            // later.
            wComTransport_Work(&t, now);
            // A new frame for each pass, so that no header field or body byte of the previous
            // transmission can show up in the next.
            Frame f;
            if (wComTransport_NextMessage(&t, &f.m, now) == 1)
                sent.push_back(std::string(ComMessage_Type_PRI[f.m.type]) + "#" +
                               std::to_string(f.m.id.value.ui16) + "@" +
                               std::to_string(now - rec.start));
        }
        return sent;
    }

    // The first queued message of a type, or none.
    ComMessage *Find(uint32_t type)
    {
        // The search ignores the state, so a message already marked for removal is still found
        // until a work pass has taken it out of the queue.
        for (LinkedListNode *n = t.queue.first; n; n = n->next)
            if (((ComMessage *)n->item)->type == type)
                return (ComMessage *)n->item;
        return nullptr;
    }

    // An answer as it comes up from below: src from, dst to, the given id.
    struct Answer {
        Frame f;
        Answer(uint32_t type, const ComValue &id, const char *from, const char *to,
               uint32_t proto = ComMessage_ProtoType_WCOM)
        {
            // The id is copied, so it stays valid when the request it came from is freed. From and
            // to are seen from the sender: an answer to a request from A to B has from B and to A.
            f.m.type = type;
            f.m.id = id;
            f.m.src = Id(from);
            f.m.dst = Id(to);
            f.m.proto = proto;
            f.m.state = ComMessage_State_RECEIVED;
        }
    };

    wComTransport t{};
    Recorder rec;
    int32_t live = 0;
};

}  // namespace

// ---- numbering and limits ----------------------------------------------------------------

TEST_F(wComTransportTest, MessageIDsCountPerTransportAndWrap)
{
    // A second transport shows that the numbering is kept in the transport and not shared: its
    // first message gets id 0 although t has already given out 0 and 1.
    wComTransport other;
    ASSERT_EQ(wComTransport_Initialize(&other), 0);
    ComMessage *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &a), 0);
    ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &b), 0);
    ASSERT_EQ(wComTransport_CreateMessage(&other, ComMessage_Type_UnAck, 0, &c), 0);
    EXPECT_EQ(Text(a->id), "UI16(0)");
    EXPECT_EQ(Text(b->id), "UI16(1)");
    EXPECT_EQ(Text(c->id), "UI16(0)");
    EXPECT_EQ(a->state, (uint32_t)ComMessage_State_INIT);
    wComTransport_Dispose(&other);

    // The field holds the id to be given out next. The first call returns 65535 and steps the
    // counter, which wraps to 0 for the second call.
    t.messageID = 65535;
    EXPECT_EQ(wComTransport_GetNextMessageID(&t), 65535);
    EXPECT_EQ(wComTransport_GetNextMessageID(&t), 0);

    ComValue seg;
    // Segment ids are stepped before they are handed out, unlike message ids. The counter starts
    // at 0, so the first id is 1, and from 65535 the next one is 0.
    wComTransport_GetNextSegmentID(&t, &seg);
    EXPECT_EQ(Text(seg), "UI16(1)");
    t.segmentID.value.ui16 = 65535;
    wComTransport_GetNextSegmentID(&t, &seg);
    EXPECT_EQ(Text(seg), "UI16(0)");
}

TEST_F(wComTransportTest, QueueKeepsItsLastPlacesForServiceTraffic)
{
    ComMessage *m = nullptr;
    // Ordinary messages may fill 224 of the 256 places, which leaves 32 for service traffic. No
    // work pass runs in this test, so the queue can only grow.
    for (int i = 0; i < 224; i++)
        ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, 0, &m), 0) << i;
    // A full queue is reported as 1, apart from the negative results for failed allocations, and
    // the output pointer is set to null even though it held the previous message.
    EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, 0, &m), 1);
    EXPECT_FALSE(m);
    EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &m), 1);

    Frame request;
    request.m.type = ComMessage_Type_Request;
    // The type of the request decides which limit its answer meets. A Response is ordinary traffic
    // and is refused at 224, while the answer to a ServiceRequest may still use the reserve and
    // becomes message 225.
    EXPECT_EQ(wComTransport_CreateReponseMessage(&t, 0, &request.m, &m), 1);
    Frame serviceRequest;
    serviceRequest.m.type = ComMessage_Type_ServiceRequest;
    EXPECT_EQ(wComTransport_CreateReponseMessage(&t, 0, &serviceRequest.m, &m), 0);

    // The service answer above already took one reserved place, so 31 more messages bring the
    // count from 225 to 256. From there on service messages are refused as well.
    for (int i = 225; i < 256; i++)
        ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_ServiceRequest, 0, &m), 0) << i;
    EXPECT_EQ(t.queue.count, 256);
    EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Service, 0, &m), 1);
    EXPECT_EQ(wComTransport_CreateReponseMessage(&t, 0, &serviceRequest.m, &m), 1);
    ComMessage *copy = nullptr;
    // Copying reports the full queue as -1, where the two creating functions return 1.
    EXPECT_EQ(wComTransport_CopyMessage(&t, &request.m, &copy), -1);
}

// Answers to peers hold a share of the queue only: a flood of requests
// fills that share, and the unit's own messages still find room.
TEST_F(wComTransportTest, AnswersToPeersHoldAShareOfTheQueueOnly)
{
    Frame request;
    request.m.type = ComMessage_Type_Request;
    request.m.src = Id("B");
    request.m.dst = Id("A");
    Frame service;
    service.m.type = ComMessage_Type_ServiceRequest;
    service.m.src = Id("B");
    for (int i = 0; i < wComTransport_ANSWER_LIMIT; i++) {
        // Odd rounds answer the Request and even rounds the ServiceRequest. Both kinds draw on the
        // same share, so it is used up after wComTransport_ANSWER_LIMIT answers together.
        ComMessage *r = nullptr;
        SetUI16(&request.m.id, (uint16_t)i);
        ASSERT_EQ(wComTransport_CreateReponseMessage(&t, -1, i % 2 ? &request.m : &service.m, &r), 0) << i;
    }
    ComMessage *r = nullptr;
    // Service answers have no reserve within the share: once it is used up, both kinds are
    // refused, although the queue as a whole still has room.
    EXPECT_EQ(wComTransport_CreateReponseMessage(&t, -1, &request.m, &r), 1);
    EXPECT_EQ(wComTransport_CreateReponseMessage(&t, -1, &service.m, &r), 1);
    EXPECT_EQ(r, nullptr);
    // A peer's Ack is not confirmed beyond the share either (and so counts
    // as not taken).
    Frame ack;
    ack.m.type = ComMessage_Type_Ack;
    ack.m.src = Id("B");
    // The owner takes the Ack, so the -3 below can only come from the ConfirmAck that found no
    // place.
    t.upper.MessageReceived = [](void *, ComMessage *, uint64_t) { return 1; };
    EXPECT_EQ(wComTransport_MessageReceived(&t, &ack.m, Now()), -3);
    // The unit's own messages: requests, their confirms, keep-alives.
    EXPECT_NE(Queue(ComMessage_Type_Request, "A", "C"), nullptr);
    // A ConfirmResponse replies to an answer to one of the unit's own requests, so it counts as
    // the unit's own message and not towards the share.
    EXPECT_NE(Queue(ComMessage_Type_ConfirmResponse, "A", "C"), nullptr);
    EXPECT_NE(Queue(ComMessage_Type_Service, "A", nullptr), nullptr);
    // The three own messages are the only ones added since the share was filled, so the refused
    // answers and the unconfirmed Ack left nothing in the queue.
    EXPECT_EQ(t.queue.count, wComTransport_ANSWER_LIMIT + 3);
}

// An answer of proto NONE asks its peer for no confirm: sent once, it is done
// and leaves the queue instead of holding its place for its timeout.
TEST_F(wComTransportTest, AnAnswerOfProtoNoneIsDoneOnceSent)
{
    Frame incoming;
    incoming.m.type = ComMessage_Type_Request;
    SetUI16(&incoming.m.id, 5);
    incoming.m.src = Id("B");
    incoming.m.dst = Id("A");
    ComMessage *resp = nullptr;
    ASSERT_EQ(wComTransport_CreateReponseMessage(&t, -1, &incoming.m, &resp), 0);
    ASSERT_EQ(ComMessage_SetCallback(resp, RecordEvent, &rec), 0);
    // The 2000 ms timeout is much longer than the run, so a removal within the run cannot be
    // caused by the deadline.
    ASSERT_EQ(wComTransport_SendMessage(&t, resp, 2000, 1), 0);
    // The response goes out under the id of the request, 5, and not under a number of this
    // transport.
    EXPECT_EQ(Run(300), (std::vector<std::string>{"Response#5@0"}));
    // The pass at 0 does its work before it sends, so the finished response is removed by the work
    // of the pass at 100.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"SENT@0", "REMOVED@100"}));
    EXPECT_EQ(t.queue.count, 0);
}

// The unit's own messages and the answers to peers take turns: a heartbeat
// queued behind a burst of answers goes out first, and never waits behind
// more than one answer; each kind keeps its order.
TEST_F(wComTransportTest, OwnMessagesAndAnswersTakeTurns)
{
    Frame incoming;
    incoming.m.type = ComMessage_Type_Request;
    incoming.m.src = Id("B");
    incoming.m.dst = Id("A");
    for (uint16_t i = 0; i < 5; i++) {
        ComMessage *resp = nullptr;
        // The answers keep the peer's ids 100 to 104 and use up none of the transport's own
        // numbers. The two own messages queued afterwards therefore get ids 0 and 1, and the ids
        // in the expected list tell the two kinds apart.
        SetUI16(&incoming.m.id, (uint16_t)(100 + i));
        ASSERT_EQ(wComTransport_CreateReponseMessage(&t, -1, &incoming.m, &resp), 0);
        ASSERT_EQ(wComTransport_SendMessage(&t, resp, 2000, 1), 0);
    }
    for (int i = 0; i < 2; i++) {
        ComMessage *own = Queue(i ? ComMessage_Type_Service : ComMessage_Type_Request, "A", "C");
        ASSERT_NE(own, nullptr);
        ASSERT_EQ(wComTransport_SendMessage(&t, own, 5000, 1), 0);
    }
    // Eight passes for seven messages: own and answer alternate until the own messages run out at
    // 200 ms, then the remaining answers follow one per pass. The last pass finds nothing to send,
    // and the 5000 ms timeout keeps the own Request from ending within the run.
    const std::vector<std::string> sent = Run(700);
    EXPECT_EQ(sent, (std::vector<std::string>{"Request#0@0", "Response#100@100", "Service#1@200",
                                              "Response#101@300", "Response#102@400", "Response#103@500",
                                              "Response#104@600"}));
}

// With nothing queued the owner is asked in a scratch message: the same one
// while it gives nothing, a fresh one after each message it gave.
TEST_F(wComTransportTest, TheOwnerFillsAFreshScratchAfterEachMessageItGave)
{
    // The hook must be a lambda without captures to convert to a function pointer, so it reaches
    // its data through statics. These outlive the test, hence the clear before use.
    static std::vector<std::string> seen;
    static int give;
    seen.clear();
    t.upper.NextMessage = [](void *, ComMessage *m, uint64_t) {
        // Notes the state in which the scratch arrives, before the hook writes to it: type,
        // destination type and body length.
        seen.push_back(std::to_string(m->type) + "/" + std::to_string(m->dst.type) + "/" +
                       std::to_string(m->body.written));
        if (give == 0)
            return 0;
        m->type = ComMessage_Type_Service;
        m->dst = Id("C");
        (void)Buffer_AddString(&m->body, "{}");
        return 1;
    };
    Frame out;
    give = 0;
    EXPECT_EQ(wComTransport_NextMessage(&t, &out.m, Now()), 0);
    give = 1;
    EXPECT_EQ(wComTransport_NextMessage(&t, &out.m, Now()), 1);
    EXPECT_EQ(out.m.type, (uint32_t)ComMessage_Type_Service);
    // The two characters of "{}" and the terminating zero that Buffer_AddString stores with them.
    EXPECT_EQ(out.m.body.written, 3u);
    give = 0;
    EXPECT_EQ(wComTransport_NextMessage(&t, &out.m, Now()), 0);
    const std::string fresh = std::to_string(ComMessage_Type_UnAck) + "/0/0";
    // The third entry is the telling one. If the scratch had kept what the owner wrote in the
    // second call, it would show the Service type, a destination and a length of 3.
    EXPECT_EQ(seen, (std::vector<std::string>{fresh, fresh, fresh}));
    t.upper.NextMessage = nullptr;
}

TEST_F(wComTransportTest, CreationFailuresLeaveNothingQueued)
{
    ComMessage *m = nullptr;
    // failIn is the number of allocations that still succeed before one fails: 0 fails the next
    // one, 1 lets one through and fails the second, and -1 turns the injection off.
    g_WAllocator_Test.failIn = 0;  // the record
    EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &m), -1);
    // Here the record already exists when the list node fails, so the creation has to release it
    // again. The live count below would show it if it did not.
    g_WAllocator_Test.failIn = 1;  // the list node
    EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &m), -2);
    Frame request;
    request.m.type = ComMessage_Type_Request;
    g_WAllocator_Test.failIn = 1;
    EXPECT_EQ(wComTransport_CreateReponseMessage(&t, 0, &request.m, &m), -3);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(t.queue.count, 0);
    // The baseline dates from before the transport was initialised, so an empty transport must not
    // hold any allocation of its own either.
    EXPECT_EQ(g_WAllocator_Test.live, live);
    EXPECT_EQ(t.messageID, 0) << "a failed creation must not use up an id";
}

// ---- releasing and transmitting -------------------------------------------------------------

TEST_F(wComTransportTest, SendMessageNormalisesTimeoutAndTries)
{
    ComMessage *m = Queue(ComMessage_Type_Request, "A", "B");
    ASSERT_TRUE(m);
    ASSERT_EQ(wComTransport_SendMessage(&t, m, 0, 1), 0);
    // A timeout of 0 is raised to 100 ms. One try means no retries, and a resend time of 0 means
    // that no resend is planned.
    EXPECT_EQ(m->timeout, 100u);
    EXPECT_EQ(m->retries, 0);
    EXPECT_EQ(m->resendTime, 0u);
    EXPECT_EQ(m->time, Now());
    EXPECT_EQ(m->state, (uint32_t)ComMessage_State_ENQUEUED);
    EXPECT_EQ(wComTransport_SendMessage(&t, m, 1000, 1), 1) << "only INIT messages are released";

    ComMessage *n = Queue(ComMessage_Type_Request, "A", "B");
    ASSERT_EQ(wComTransport_SendMessage(&t, n, 3000, 3), 0);
    EXPECT_EQ(n->retries, 3);
    // The timeout is split evenly over the tries: 3000 ms and 3 tries give a resend every 1000 ms,
    // counted from the release.
    EXPECT_EQ(n->resendTime, Now() + 1000);
    // A null message is refused with the same result as one that is not in state INIT.
    EXPECT_EQ(wComTransport_SendMessage(&t, nullptr, 1000, 1), 1);
}

TEST_F(wComTransportTest, TransmissionsRetriesAndEndings)
{
    struct Row {
        const char *name;
        uint32_t type;
        uint64_t timeout;
        int32_t tries;
        std::vector<std::string> sent;
        std::vector<std::string> events;
    };
    // The interval is timeout divided by tries, so 1000 ms with 2 tries resends at 500. At the
    // deadline itself nothing more is sent: a Request ends with TIMEOUT, and an UnAck that has
    // gone out ends with DONE because it expects no answer. An UnAck with one try is finished by
    // its transmission and reports neither. Removal follows one pass after the end.
    const Row rows[] = {
        {"Request, 3000 ms, 3 tries, never answered",
         ComMessage_Type_Request, 3000, 3,
         {"Request#0@0", "Request#0@1000", "Request#0@2000"},
         {"SENT@0", "RESENT@1000", "RESENT@2000", "TIMEOUT@3000", "REMOVED@3100"}},
        {"UnAck, one try: sent once and gone", ComMessage_Type_UnAck, 1000, 1,
         {"UnAck#0@0"},
         {"SENT@0", "REMOVED@100"}},
        {"UnAck, two tries: DONE at the deadline", ComMessage_Type_UnAck, 1000, 2,
         {"UnAck#0@0", "UnAck#0@500"},
         {"SENT@0", "RESENT@500", "DONE@1000", "REMOVED@1100"}},
        {"Request released with timeout 0 lives 100 ms", ComMessage_Type_Request, 0, 1,
         {"Request#0@0"},
         {"SENT@0", "TIMEOUT@100", "REMOVED@200"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new transport for each row starts numbering at 0 again, which the "#0" in the expected
        // lists depends on. It also drops whatever a failed row left in the queue.
        wComTransport_Dispose(&t);
        ASSERT_EQ(wComTransport_Initialize(&t), 0);
        rec = Recorder{};
        rec.start = Now();
        ComMessage *m = Queue(row.type, "A", "B");
        ASSERT_TRUE(m);
        ASSERT_EQ(wComTransport_SendMessage(&t, m, row.timeout, row.tries), 0);
        // The extra 500 ms leave room for the removal after the deadline, and would reveal a
        // transmission or event that comes too late.
        EXPECT_EQ(Run(row.timeout + 500), row.sent);
        EXPECT_EQ(rec.events, row.events);
        EXPECT_EQ(t.queue.count, 0);
    }
}

TEST_F(wComTransportTest, UnreleasedAndSegmentedMessagesStayPut)
{
    ComMessage *init = Queue(ComMessage_Type_Request, "A", "B");
    ComMessage *segmented = Queue(ComMessage_Type_Request, "A", "B");
    ASSERT_EQ(wComTransport_SendMessage(&t, segmented, 100, 1), 0);
    // Set by hand to stand in for a segment sender that has taken the message over. From then on
    // the transport neither sends it nor lets its 100 ms timeout end it, as the 5000 ms run shows.
    segmented->state = ComMessage_State_SEGMENTED;
    EXPECT_TRUE(Run(5000).empty());
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(init->state, (uint32_t)ComMessage_State_INIT);
    EXPECT_EQ(t.queue.count, 2);

    // Destroying only marks the message; a work pass reports REMOVED and frees it. The next Run
    // starts with a pass at the time already reached, so the event carries 5000 and not 5100.
    wComTransport_DestroyMessage(&t, init);
    Run(100);
    EXPECT_EQ(rec.events, std::vector<std::string>{"REMOVED@5000"});
    EXPECT_EQ(t.queue.count, 1);
}

TEST_F(wComTransportTest, ErrorStateIsReportedThenRemoved)
{
    ComMessage *m = Queue(ComMessage_Type_Request, "A", "B");
    // The state is set directly, without releasing the message. A work pass acts on the state it
    // finds, so one pass reports the error and the next one removes the message.
    m->state = ComMessage_State_ERROR;
    Run(100);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"ERROR@0", "REMOVED@100"}));
}

TEST_F(wComTransportTest, BodyTheLayerBelowCannotTakeFailsInsteadOfGoingOutCut)
{
    ComMessage *big = Queue(ComMessage_Type_UnAck, "A", "B");
    // One byte more than the body of a Frame can hold, so the message fits in the queue but not in
    // what the layer below provides.
    std::vector<uint8_t> body(ComMessage_MAX_SIZE + 1, 0x42);
    ASSERT_EQ(Buffer_AddBuffer(&big->body, body.data(), (uint32_t)body.size()), 0);
    ASSERT_EQ(wComTransport_SendMessage(&t, big, 1000, 1), 0);
    ComMessage *next = Queue(ComMessage_Type_UnAck, "A", "B");
    ASSERT_EQ(wComTransport_SendMessage(&t, next, 1000, 1), 0);

    Frame f;
    // A single call tries the big message, marks it as failed and goes on to the next. A message
    // that cannot be sent therefore costs no transmission opportunity and does not block those
    // behind it.
    ASSERT_EQ(wComTransport_NextMessage(&t, &f.m, Now()), 1);
    EXPECT_EQ(Text(f.m.id), Text(next->id)) << "the next message takes the turn";
    // The second message has no body, so a length other than 0 would mean that part of the refused
    // body was left in the frame.
    EXPECT_EQ(f.m.body.written, 0u);
    Run(100);
    // SENT belongs to the second message and comes from the call above. The first pass of Run,
    // still at 0, then walks the queue in order: it reports the error of the big message and
    // removes the finished second one. The big message leaves in the pass at 100.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"SENT@0", "ERROR@0", "REMOVED@0", "REMOVED@100"}));
}

TEST_F(wComTransportTest, FrameGetsHeaderBodyAndTimeout)
{
    ComMessage *m = Queue(ComMessage_Type_Request, "A", "B");
    SetString(&m->method, "Read");
    m->content = ComMessage_Content_JSON;
    // Without a JSON value the body becomes an empty object, "{}" with its terminating zero, which
    // makes the 3 bytes checked below.
    ASSERT_EQ(ComMessage_SetJSON(m, nullptr), 0);
    ASSERT_EQ(wComTransport_SendMessage(&t, m, 2500, 1), 0);
    Frame f;
    ASSERT_EQ(wComTransport_NextMessage(&t, &f.m, Now()), 1);
    EXPECT_EQ(f.m.type, (uint32_t)ComMessage_Type_Request);
    EXPECT_EQ(Text(f.m.method), "STRING(Read)");
    EXPECT_EQ(Text(f.m.src), "STRING(A)");
    EXPECT_EQ(f.m.timeout, 2500u);
    EXPECT_EQ(f.m.body.written, 3u);
    // Compares the frame's own array and not the body pointer, which shows that the text was
    // copied into the memory the layer below provided.
    EXPECT_EQ(memcmp(f.bytes, "{}", 3), 0);
    // A sent Request stays in the queue as WAITING until an answer or its deadline ends it.
    EXPECT_EQ(m->state, (uint32_t)ComMessage_State_WAITING);
}

// ---- answers ------------------------------------------------------------------------------

TEST_F(wComTransportTest, ResponseIsPairedAndConfirmedWhenItIsWCOM)
{
    for (uint32_t proto : {ComMessage_ProtoType_WCOM, ComMessage_ProtoType_NONE}) {
        SCOPED_TRACE(proto);
        wComTransport_Dispose(&t);
        ASSERT_EQ(wComTransport_Initialize(&t), 0);
        rec = Recorder{};
        rec.start = Now();
        ComMessage *req = Queue(ComMessage_Type_Request, "A", "B");
        SetUI16(&req->sequence, 9);
        SetString(&req->function, "Core");
        ASSERT_EQ(wComTransport_SendMessage(&t, req, 3000, 1), 0);
        // The request must have gone out first, so that the answer meets it in state WAITING.
        ASSERT_EQ(Run(0).size(), 1u);

        Answer a(ComMessage_Type_Response, req->id, "B", "A", proto);
        // The answer repeats sequence and function of the request, as the confirm is expected to
        // carry both on.
        a.f.m.sequence = req->sequence;
        a.f.m.function = req->function;
        EXPECT_EQ(wComTransport_MessageReceived(&t, &a.f.m, Now()), 1);
        EXPECT_EQ(rec.answers, 1);
        EXPECT_EQ(rec.lastAnswerSrc, "STRING(B)");
        // The recorder answers RESPONSE with 0, which ends a request that has a destination. It
        // stays in the queue, marked for removal, so its fields can still be read below.
        EXPECT_EQ(req->state, (uint32_t)ComMessage_State_REMOVE);

        ComMessage *confirm = Find(ComMessage_Type_ConfirmResponse);
        if (proto == ComMessage_ProtoType_WCOM) {
            ASSERT_TRUE(confirm);
            // The confirm travels in the direction of the original request, so its source and
            // destination are those of the answer swapped.
            EXPECT_EQ(Text(confirm->src), "STRING(A)");
            EXPECT_EQ(Text(confirm->dst), "STRING(B)");
            EXPECT_EQ(Text(confirm->id), Text(req->id));
            EXPECT_EQ(Text(confirm->sequence), "UI16(9)");
            EXPECT_EQ(Text(confirm->function), "STRING(Core)");
            // The transport releases the confirm itself. It gets a single transmission with a 1000
            // ms timeout.
            EXPECT_EQ(confirm->state, (uint32_t)ComMessage_State_ENQUEUED);
            EXPECT_EQ(confirm->timeout, 1000u);
            EXPECT_EQ(confirm->retries, 0);
        } else {
            EXPECT_FALSE(confirm);
        }
    }
}

TEST_F(wComTransportTest, ConfirmResultsForEachAnswerType)
{
    struct Row {
        uint32_t request, response, confirm;
    };
    const Row rows[] = {
        {ComMessage_Type_Request, ComMessage_Type_Response, ComMessage_Type_ConfirmResponse},
        {ComMessage_Type_ServiceRequest, ComMessage_Type_ServiceResponse,
         ComMessage_Type_ConfirmServiceResponse},
        {ComMessage_Type_SegmentRequest, ComMessage_Type_SegmentResponse,
         ComMessage_Type_ConfirmSegmentResponse},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(ComMessage_Type_PRI[row.request]);
        ComMessage *req = Queue(row.request, "A", "B");
        SetUI16(&req->segment.id, 4);
        req->segment.address = 1;
        // The request is released but not yet sent when the answer arrives. It is paired all the
        // same, so pairing does not depend on a transmission.
        ASSERT_EQ(wComTransport_SendMessage(&t, req, 3000, 1), 0);
        Answer a(row.response, req->id, "B", "A");
        // A segment answer has to carry the segment id of its request to be paired. The other two
        // types are given one as well, to show that their confirms pass it on too.
        a.f.m.segment = req->segment;
        EXPECT_EQ(wComTransport_MessageReceived(&t, &a.f.m, Now()), 1);
        ComMessage *c = Find(row.confirm);
        ASSERT_TRUE(c);
        EXPECT_EQ(Text(c->segment.id), "UI16(4)");
        EXPECT_EQ(c->segment.address, 1u);
        // The request is already marked for removal through the callback's 0. Marking the confirm
        // as well lets the single pass below empty the queue for the next row.
        wComTransport_DestroyMessage(&t, c);
        Run(0);
    }
}

TEST_F(wComTransportTest, WhatTheResponseCallbackAnswersDecidesTheRequestsFate)
{
    struct Row {
        const char *name;
        const char *dst;
        bool segmented;
        int result;
        uint32_t state;    // after the first response
        bool resendKept;   // resend time still set
    };
    // With a destination, 0 ends the request, while 2 and 3 keep it. Without one it is the other
    // way round for 0, since more peers may answer, and 1 ends it. A result of 3 also clears the
    // resend time, so the request is not repeated. A segmented request keeps its state with 0 and
    // with 3.
    const Row rows[] = {
        {"addressed, 0 ends it", "B", false, 0, ComMessage_State_REMOVE, true},
        {"addressed, 2 keeps it unchanged", "B", false, 2, ComMessage_State_WAITING, true},
        {"addressed, 3 waits without further tries", "B", false, 3, ComMessage_State_WAITING, false},
        {"addressed and segmented, 0 keeps it segmented", "B", true, 0, ComMessage_State_SEGMENTED, true},
        {"addressed and segmented, 3 keeps it segmented", "B", true, 3, ComMessage_State_SEGMENTED, false},
        {"to no one, 0 waits for more answers", nullptr, false, 0, ComMessage_State_WAITING, true},
        {"to no one, 1 ends it", nullptr, false, 1, ComMessage_State_REMOVE, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        wComTransport_Dispose(&t);
        ASSERT_EQ(wComTransport_Initialize(&t), 0);
        rec = Recorder{};
        rec.responseResult = row.result;
        ComMessage *req = Queue(ComMessage_Type_Request, "A", row.dst);
        // Three tries are needed to have a resend time at all. With one try it would be 0 from the
        // start and the check for result 3 would prove nothing.
        ASSERT_EQ(wComTransport_SendMessage(&t, req, 3000, 3), 0);
        Frame f;
        ASSERT_EQ(wComTransport_NextMessage(&t, &f.m, Now()), 1);
        if (row.segmented)
            req->state = ComMessage_State_SEGMENTED;
        // Proto NONE keeps the transport from queueing a confirm, so the request is the only
        // message in play.
        Answer a(ComMessage_Type_Response, req->id, "B", "A", ComMessage_ProtoType_NONE);
        EXPECT_EQ(wComTransport_MessageReceived(&t, &a.f.m, Now()), 1);
        EXPECT_EQ(req->state, row.state);
        EXPECT_EQ(req->resendTime != 0, row.resendKept);
        // Every answer of another peer is paired again while the request waits.
        Answer again(ComMessage_Type_Response, req->id, "C", "A", ComMessage_ProtoType_NONE);
        // The second answer comes from C. A request addressed to B does not accept it, and one
        // marked for removal takes no more answers, so it is paired just for the request without a
        // destination that is still waiting.
        const int expectAgain = (row.state == ComMessage_State_REMOVE || row.dst) ? 0 : 1;
        EXPECT_EQ(wComTransport_MessageReceived(&t, &again.f.m, Now()), expectAgain);
    }
}

TEST_F(wComTransportTest, ConfirmEndsTheResponseItConfirms)
{
    Frame incoming;
    incoming.m.type = ComMessage_Type_Request;
    SetUI16(&incoming.m.id, 77);
    incoming.m.src = Id("B");
    incoming.m.dst = Id("A");
    SetString(&incoming.m.method, "Read");
    ComMessage *resp = nullptr;
    ASSERT_EQ(wComTransport_CreateReponseMessage(&t, -1, &incoming.m, &resp), 0);
    EXPECT_EQ(resp->type, (uint32_t)ComMessage_Type_Response);
    EXPECT_EQ(Text(resp->id), "UI16(77)");
    EXPECT_EQ(Text(resp->src), "STRING(A)");
    EXPECT_EQ(Text(resp->dst), "STRING(B)");
    EXPECT_EQ(Text(resp->method), "STRING(Read)");
    EXPECT_EQ(resp->proto, (uint32_t)ComMessage_ProtoType_NONE);
    // One that asks its peer for a confirm.
    resp->proto = ComMessage_ProtoType_WCOM;
    ASSERT_EQ(ComMessage_SetCallback(resp, RecordEvent, &rec), 0);
    ASSERT_EQ(wComTransport_SendMessage(&t, resp, 1000, 1), 0);
    Run(0);

    Answer confirm(ComMessage_Type_ConfirmResponse, resp->id, "B", "A");
    EXPECT_EQ(wComTransport_MessageReceived(&t, &confirm.f.m, Now()), 1);
    EXPECT_EQ(resp->state, (uint32_t)ComMessage_State_REMOVE);
    Run(100);
    // The second Run begins with another pass at 0, so the removal has the same time as the
    // confirm.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"SENT@0", "CONFIRMED@0", "REMOVED@0"}));

    // A confirm for a response that is being sent in segments leaves it to
    // the segment sender.
    ComMessage *seg = nullptr;
    // Answers the same request again, so this response has id 77 as well. The first one has left
    // the queue by now, and the confirm used before can be delivered a second time to meet this
    // one.
    ASSERT_EQ(wComTransport_CreateReponseMessage(&t, 0, &incoming.m, &seg), 0);
    ASSERT_EQ(wComTransport_SendMessage(&t, seg, 1000, 1), 0);
    seg->state = ComMessage_State_SEGMENTED;
    // The confirm counts as taken although it changes nothing, so the result alone does not tell
    // that the response has ended.
    EXPECT_EQ(wComTransport_MessageReceived(&t, &confirm.f.m, Now()), 1);
    EXPECT_EQ(seg->state, (uint32_t)ComMessage_State_SEGMENTED);

    // A request type without an answer gets none.
    Frame unack;
    unack.m.type = ComMessage_Type_UnAck;
    ComMessage *none = nullptr;
    // The result -2 sets a type that has no answer apart from a full queue, which is 1, and from a
    // failed allocation.
    EXPECT_EQ(wComTransport_CreateReponseMessage(&t, 0, &unack.m, &none), -2);
}

TEST_F(wComTransportTest, AnswersMeetOnlyTheRequestTheyBelongTo)
{
    // None of the three is released. wComTransport_GetRequestMessage compares headers, so messages
    // still in state INIT can be found as well.
    ComMessage *req = Queue(ComMessage_Type_Request, "A", "B");
    ComMessage *broadcast = Queue(ComMessage_Type_Request, "A", nullptr);
    ComMessage *segReq = Queue(ComMessage_Type_SegmentRequest, "A", "B");
    SetUI16(&segReq->segment.id, 5);
    struct Row {
        const char *name;
        uint32_t type;
        ComValue id;
        const char *from, *to;
        uint16_t segmentID;  // 0: none
        ComMessage *expected;
    };
    // Type, id, sender and receiver must all fit. A request without a destination accepts any
    // sender, but the answer must still be addressed to the requester. A SegmentRequest also
    // compares the segment id, so an answer with id 6 or with none does not meet the request with
    // id 5.
    const Row rows[] = {
        {"its response", ComMessage_Type_Response, req->id, "B", "A", 0, req},
        {"from another peer", ComMessage_Type_Response, req->id, "C", "A", 0, nullptr},
        {"to another device", ComMessage_Type_Response, req->id, "B", "Z", 0, nullptr},
        {"another id", ComMessage_Type_Response, Id("7"), "B", "A", 0, nullptr},
        {"a confirm is no answer to a request", ComMessage_Type_ConfirmResponse, req->id, "B", "A", 0,
         nullptr},
        {"to a request sent to no one, from anyone", ComMessage_Type_Response, broadcast->id, "Q", "A",
         0, broadcast},
        {"segment response with the segment id", ComMessage_Type_SegmentResponse, segReq->id, "B", "A",
         5, segReq},
        {"segment response with another segment id", ComMessage_Type_SegmentResponse, segReq->id, "B",
         "A", 6, nullptr},
        {"segment response without a segment id", ComMessage_Type_SegmentResponse, segReq->id, "B", "A",
         0, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Answer a(row.type, row.id, row.from, row.to);
        // With 0 the segment id keeps the cleared value from the Frame, which has the type NONE.
        // It is not the same as an id of UI16(0).
        if (row.segmentID)
            SetUI16(&a.f.m.segment.id, row.segmentID);
        ComMessage *found = nullptr;
        EXPECT_EQ(wComTransport_GetRequestMessage(&t, &a.f.m, &found), row.expected ? 0 : 1);
        EXPECT_EQ(found, row.expected);
    }
}

// Answers are paired through an index of the queue by id: ids that share a
// bucket stay apart, of several matches the first in the queue's order wins
// (also after a resend moved one to the end), an id set by hand or taken by
// a copy counts from the next work pass, and freed messages are gone from it.
TEST_F(wComTransportTest, PairingFollowsTheIdsAndTheQueueOrder)
{
    auto paired = [&](const ComValue &id) {
        // The answers come from B. The requests in this test have no destination and so accept any
        // sender, which leaves the id as the one thing that decides.
        Answer a(ComMessage_Type_Response, id, "B", "A");
        ComMessage *found = nullptr;
        return wComTransport_GetRequestMessage(&t, &a.f.m, &found) == 0 ? found : nullptr;
    };
    ComMessage *first = Queue(ComMessage_Type_Request, "A", nullptr);
    // Moving the counter on by the number of buckets gives two ids that differ by exactly that
    // number, for example 0 and wComTransport_PAIRING_BUCKETS. They fall into the same bucket and
    // can only be told apart by comparing the ids themselves.
    t.messageID = (uint16_t)(first->id.value.ui16 + wComTransport_PAIRING_BUCKETS);
    ComMessage *sameBucket = Queue(ComMessage_Type_Request, "A", nullptr);
    EXPECT_EQ(paired(first->id), first);
    EXPECT_EQ(paired(sameBucket->id), sameBucket);

    ComMessage *twin = Queue(ComMessage_Type_Request, "A", nullptr);
    const ComValue twinId = twin->id;
    twin->id = first->id;
    // The id was written past the transport, so the index still lists the message under its old
    // number until this pass brings it up to date.
    wComTransport_Work(&t, Now());
    EXPECT_EQ(paired(twinId), nullptr) << "the old id no longer pairs";
    EXPECT_EQ(paired(first->id), first) << "the first of two in the queue";
    // Does by hand what a resend does to the queue. The order changes from first, sameBucket, twin
    // to sameBucket, twin, first, and the lookup follows at once, without a work pass in between.
    ASSERT_EQ(LinkedList_MoveToEnd(&t.queue, first), 0);
    EXPECT_EQ(paired(first->id), twin) << "a resend moved the other one to the end";

    Frame source;
    source.m.type = ComMessage_Type_Request;
    SetUI16(&source.m.id, 999);
    source.m.src = Id("A");
    ComMessage *copy = nullptr;
    ASSERT_EQ(wComTransport_CopyMessage(&t, &source.m, &copy), 0);
    // The copy keeps the id 999 of its source instead of taking a new number, so it is found under
    // that id.
    EXPECT_EQ(paired(source.m.id), copy);

    // The id is copied because the pass below frees the message it belongs to.
    const ComValue shared = first->id;
    wComTransport_DestroyMessage(&t, first);
    wComTransport_DestroyMessage(&t, twin);
    wComTransport_DestroyMessage(&t, copy);
    wComTransport_Work(&t, Now());
    EXPECT_EQ(paired(shared), nullptr);
    EXPECT_EQ(paired(source.m.id), nullptr);
    EXPECT_EQ(paired(sameBucket->id), sameBucket);
}

TEST_F(wComTransportTest, AnswerWithoutAPendingRequestIsIgnored)
{
    Answer stray(ComMessage_Type_Response, Id("1"), "B", "A");
    EXPECT_EQ(wComTransport_MessageReceived(&t, &stray.f.m, Now()), 0);
    EXPECT_EQ(t.queue.count, 0) << "no confirm for an answer nobody asked for";

    // Paired, but the request is already on its way out.
    ComMessage *req = Queue(ComMessage_Type_Request, "A", "B");
    // The message is only marked, and no work pass runs before the answer arrives. That is why its
    // id can still be read for the answer below.
    wComTransport_DestroyMessage(&t, req);
    Answer late(ComMessage_Type_Response, req->id, "B", "A");
    // A request marked for removal gets no RESPONSE event, and the result is 0, as for an answer
    // that matches nothing.
    EXPECT_EQ(wComTransport_MessageReceived(&t, &late.f.m, Now()), 0);
    EXPECT_TRUE(rec.events.empty());
}

// ---- other incoming messages ------------------------------------------------------------------

TEST_F(wComTransportTest, AckTakenAboveIsConfirmedAndOneNobodyTakesIsNot)
{
    static int ownerResult;
    t.upper.MessageReceived = [](void *, ComMessage *, uint64_t) { return ownerResult; };

    Answer ack(ComMessage_Type_Ack, Id("9"), "B", "A");
    SetString(&ack.f.m.channel, "ch");
    ownerResult = 0;
    // The message is offered first and confirmed only if someone takes it. A refused Ack leaves no
    // confirm in the queue, so its sender is not told that it arrived.
    EXPECT_EQ(wComTransport_MessageReceived(&t, &ack.f.m, Now()), -3);
    EXPECT_EQ(t.queue.count, 0);

    ownerResult = 1;
    EXPECT_EQ(wComTransport_MessageReceived(&t, &ack.f.m, Now()), 1);
    ComMessage *c = Find(ComMessage_Type_ConfirmAck);
    ASSERT_TRUE(c);
    EXPECT_EQ(Text(c->id), "STRING(9)");
    // As with other confirms, source and destination are swapped, while id and channel are taken
    // over unchanged.
    EXPECT_EQ(Text(c->src), "STRING(A)");
    EXPECT_EQ(Text(c->dst), "STRING(B)");
    EXPECT_EQ(Text(c->channel), "STRING(ch)");
    EXPECT_EQ(c->state, (uint32_t)ComMessage_State_ENQUEUED);

    // An UnAck needs no confirm; with no owner hook nobody takes it.
    Answer unack(ComMessage_Type_UnAck, Id("10"), "B", "A");
    EXPECT_EQ(wComTransport_MessageReceived(&t, &unack.f.m, Now()), 1);
    // The one message is the ConfirmAck from before; the UnAck added nothing.
    EXPECT_EQ(t.queue.count, 1);
    t.upper.MessageReceived = nullptr;
    EXPECT_EQ(wComTransport_MessageReceived(&t, &unack.f.m, Now()), -3);

    // A ConfirmAck that cannot be queued makes the Ack fail.
    t.upper.MessageReceived = [](void *, ComMessage *, uint64_t) { return 1; };
    // One message is queued, and ordinary traffic may use the limit minus the reserve, which is
    // now exactly 1. The owner takes the Ack, but its confirm finds no place.
    t.queueLimit = 1 + wComTransport_QUEUE_RESERVE;
    EXPECT_EQ(wComTransport_MessageReceived(&t, &ack.f.m, Now()), -3);
}

TEST_F(wComTransportTest, UTCBroadcastTimeIsNotedAndTheMessageGoesOn)
{
    static std::string seenRest;
    t.upper.MessageReceived = [](void *, ComMessage *m, uint64_t) {
        uint8_t b = 0;
        // Reads the next unread byte, which shows how far the transport has read the body before
        // passing the message on.
        seenRest = Buffer_ReadUInt8(&m->body, &b) == 0 ? std::to_string(b) : "nothing";
        return 1;
    };
    Frame f;
    f.m.type = ComMessage_Type_Service;
    SetString(&f.m.method, "UTC");
    // The body is a form byte of 1, the time as a double, and one more byte. The transport reads
    // the first two, so the owner finds 42 next.
    ASSERT_EQ(Buffer_AddUInt8(&f.m.body, 1), 0);
    ASSERT_EQ(Buffer_AddDouble(&f.m.body, 1767225600123.0), 0);
    ASSERT_EQ(Buffer_AddUInt8(&f.m.body, 42), 0);
    EXPECT_EQ(wComTransport_MessageReceived(&t, &f.m, Now()), 1);
    EXPECT_EQ(t.lastUTC, 1767225600123.0);
    EXPECT_EQ(seenRest, "42");
    EXPECT_EQ(g_PlatformClockSteps.count, 0u) << "the transport only records the time";

    // Another form byte is left for whoever takes the message.
    Frame g;
    g.m.type = ComMessage_Type_Service;
    SetString(&g.m.method, "UTC");
    ASSERT_EQ(Buffer_AddUInt8(&g.m.body, 2), 0);
    ASSERT_EQ(Buffer_AddUInt64(&g.m.body, 5), 0);
    EXPECT_EQ(wComTransport_MessageReceived(&t, &g.m, Now()), 1);
    // The owner reads the form byte itself, so the transport's look at it did not use it up. The
    // time noted earlier stays as it was.
    EXPECT_EQ(seenRest, "2");
    EXPECT_EQ(t.lastUTC, 1767225600123.0);
}

// ---- turns of the sources ---------------------------------------------------------------------

TEST_F(wComTransportTest, QueueGoesFirstThenTheOwnerAbove)
{
    static int ownerCalls, ownerHas;
    // Statics keep their values when the test is repeated in the same process, so the count starts
    // from 0 here.
    ownerCalls = 0;
    t.upper.NextMessage = [](void *, ComMessage *m, uint64_t) {
        ownerCalls++;
        if (!ownerHas)
            return 0;
        m->type = ComMessage_Type_Service;
        SetString(&m->method, "Owner");
        return 1;
    };
    ComMessage *queued = Queue(ComMessage_Type_UnAck, "A", "B");
    ASSERT_EQ(wComTransport_SendMessage(&t, queued, 1000, 1), 0);
    ownerHas = 1;
    Frame f1;
    ASSERT_EQ(wComTransport_NextMessage(&t, &f1.m, Now()), 1);
    EXPECT_EQ(f1.m.type, (uint32_t)ComMessage_Type_UnAck);
    // The owner is not even asked while the queue has a message to send, so whatever it would give
    // is not lost.
    EXPECT_EQ(ownerCalls, 0);

    Frame f2;
    // The UnAck was finished by its one transmission. No work pass has removed it yet, but it is
    // not picked again, and the turn passes to the owner.
    ASSERT_EQ(wComTransport_NextMessage(&t, &f2.m, Now()), 1);
    EXPECT_EQ(Text(f2.m.method), "STRING(Owner)");
    EXPECT_EQ(ownerCalls, 1);

    ownerHas = 0;
    Frame f3;
    EXPECT_EQ(wComTransport_NextMessage(&t, &f3.m, Now()), 0);
    EXPECT_EQ(ownerCalls, 2);
}

TEST_F(wComTransportTest, ExpiredEnqueuedMessageIsNotSentButTimedOut)
{
    ComMessage *m = Queue(ComMessage_Type_UnAck, "A", "B");
    ASSERT_EQ(wComTransport_SendMessage(&t, m, 1000, 1), 0);
    // Exactly the timeout: a message counts as expired when its deadline is reached, not just
    // after it.
    PlatformClock_Advance(1000);
    Frame f;
    EXPECT_EQ(wComTransport_NextMessage(&t, &f.m, Now()), 0);
    // NextMessage passes over the expired message without reporting anything; the event comes from
    // the work pass. Since it was never sent, the UnAck ends with TIMEOUT and not with DONE.
    wComTransport_Work(&t, Now());
    EXPECT_EQ(rec.events, std::vector<std::string>{"TIMEOUT@1000"});
}

// ---- copies, callbacks, life cycle ---------------------------------------------------------------

TEST_F(wComTransportTest, CopyMessageTakesHeaderAndBody)
{
    Frame src;
    src.m.type = ComMessage_Type_Request;
    SetUI16(&src.m.id, 1234);
    src.m.src = Id("A");
    SetString(&src.m.method, "Write");
    ASSERT_EQ(Buffer_AddString(&src.m.body, "payload"), 0);
    ComMessage *copy = nullptr;
    ASSERT_EQ(wComTransport_CopyMessage(&t, &src.m, &copy), 0);
    EXPECT_EQ(copy->type, (uint32_t)ComMessage_Type_Request);
    EXPECT_EQ(Text(copy->id), "UI16(1234)");
    EXPECT_EQ(Text(copy->method), "STRING(Write)");
    // A copy starts in INIT like a created message and has to be released before it can go out.
    EXPECT_EQ(copy->state, (uint32_t)ComMessage_State_INIT);
    // Seven characters and the terminating zero.
    ASSERT_EQ(copy->body.written, 8u);
    EXPECT_STREQ((const char *)copy->body.memory, "payload");
    EXPECT_EQ(t.queue.count, 1);
}

TEST_F(wComTransportTest, RemoveCallbacksReachesEveryQueuedMessage)
{
    Recorder other;
    ComMessage *a = Queue(ComMessage_Type_UnAck, "A", "B");
    ComMessage *b = Queue(ComMessage_Type_UnAck, "A", "B");
    ASSERT_EQ(ComMessage_SetCallback(b, RecordEvent, &other), 0);
    // The recorder is recognised by its user pointer. Message a has its callback taken away, while
    // b was given another recorder before and keeps it.
    wComTransport_RemoveCallbacks(&t, &rec);
    wComTransport_DestroyMessage(&t, a);
    wComTransport_DestroyMessage(&t, b);
    Run(0);
    EXPECT_TRUE(rec.events.empty());
    // The single event is the removal of b.
    EXPECT_EQ(other.events.size(), 1u);
}

TEST_F(wComTransportTest, DisposeReleasesQueuedMessagesAndPtrFormsPair)
{
    wComTransport *p = nullptr;
    ASSERT_EQ(wComTransport_InitializePtr(&p), 0);
    EXPECT_EQ(p->queueLimit, 256);
    EXPECT_EQ(Text(p->segmentID), "UI16(0)");
    ComMessage *m = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(p, ComMessage_Type_Request, 64, &m), 0);
    // One message is left released and one unreleased, so disposal has to free messages in both
    // states. The live count in TearDown shows whether it did.
    ASSERT_EQ(wComTransport_SendMessage(p, m, 1000, 3), 0);
    ASSERT_EQ(wComTransport_CreateMessage(p, ComMessage_Type_UnAck, -1, &m), 0);
    wComTransport_DisposePtr(&p);
    EXPECT_FALSE(p);
    // The first call set the pointer to null, and a second call on a null pointer does nothing.
    wComTransport_DisposePtr(&p);

    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(wComTransport_InitializePtr(&p), -1);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(wComTransport_InitializePtr(nullptr), -2);
    // Without a hook from the layer below, the limit is ComMessage_MAX_SIZE. Once the hook is set,
    // its answer is used instead.
    EXPECT_EQ(wComTransport_GetMaxSize(&t, nullptr), ComMessage_MAX_SIZE);
    t.lower.GetMaxSize = [](void *, ComMessage *) { return 123; };
    EXPECT_EQ(wComTransport_GetMaxSize(&t, nullptr), 123);
}

// ---- devices ------------------------------------------------------------------------------------

namespace {

// What the owners of the test devices see: each owner hook records the
// device's name and the first body byte it read, and answers takeResult.
struct DeviceOwner {
    std::string name;
    // Shared by the devices of a test, so one list shows the order in which they were called. It
    // has no initial value; AddDevice sets it.
    std::vector<std::string> *log;
    int takeResult = 1;
    int produce = 0;  // NextMessage answers 1 while set
};

int OwnerReceived(void *user, ComMessage *m, uint64_t)
{
    auto *o = (DeviceOwner *)user;
    // Reading moves the body's read position. A device can therefore see the first byte only if
    // the transport goes back to the start of the body before each device. An empty body is noted
    // as ":-".
    uint8_t b = 0;
    const bool read = Buffer_ReadUInt8(&m->body, &b) == 0;
    o->log->push_back(o->name + (read ? ":" + std::to_string(b) : ":-"));
    return o->takeResult;
}

int OwnerNext(void *user, ComMessage *m, uint64_t)
{
    auto *o = (DeviceOwner *)user;
    // Noted before the check below, so the log also shows turns in which the device had nothing to
    // send.
    o->log->push_back("ask " + o->name);
    if (!o->produce)
        return 0;
    // Source and network are left out on purpose: the test expects the transport to fill them in
    // from the device.
    m->type = ComMessage_Type_UnAck;
    (void)ComMessage_SetMethodString(m, o->name.c_str());
    return 1;
}

}  // namespace

class wComTransportDeviceTest : public wComTransportTest {
protected:
    // The device keeps a pointer to the owner, so the owner must outlive every call that can reach
    // the device. Tests can change its settings after this call and the hooks will follow them.
    wComDevice *AddDevice(const char *id, const char *network, DeviceOwner *owner)
    {
        ComValue deviceID = Id(id), networkID = Id(network);
        wComDevice *d = nullptr;
        EXPECT_EQ(wComTransport_CreateDevice(&t, &deviceID, network ? &networkID : nullptr, &d), 0);
        if (!d)
            return nullptr;
        owner->name = id;
        owner->log = &log;
        d->upper.user = owner;
        d->upper.MessageReceived = OwnerReceived;
        d->upper.NextMessage = OwnerNext;
        return d;
    }
    std::vector<std::string> log;
};

TEST_F(wComTransportDeviceTest, DevicesSeeOnlyMessagesForTheirNetworkAndId)
{
    DeviceOwner o1, o2, o3;
    AddDevice("D1", "N1", &o1);
    AddDevice("D2", nullptr, &o2);  // any network
    AddDevice("D3", "N2", &o3);
    struct Row {
        const char *name;
        const char *src, *dst, *network;
        std::vector<std::string> seen;
        int result;
    };
    // A message without a network reaches devices of any network, and a device without a network,
    // such as D2, hears every network. On N1 that gives D1 and D2 but not D3. A destination
    // narrows this to one device, and a sender is left out of its own message. If nobody is left,
    // the result is -3, as for a refused message.
    const Row rows[] = {
        {"to no one on no network: everyone", "X", nullptr, nullptr, {"D1:7", "D2:7", "D3:7"}, 1},
        {"on network N1", "X", nullptr, "N1", {"D1:7", "D2:7"}, 1},
        {"to D2", "X", "D2", nullptr, {"D2:7"}, 1},
        {"a device's own message passes it by", "D1", nullptr, nullptr, {"D2:7", "D3:7"}, 1},
        {"to D1 on the wrong network: no one, no owner", "X", "D1", "N2", {}, -3},
        {"to a device that is not here", "X", "D9", nullptr, {}, -3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        Frame f;
        f.m.type = ComMessage_Type_UnAck;
        f.m.src = Id(row.src);
        f.m.dst = Id(row.dst);
        f.m.network = Id(row.network);
        ASSERT_EQ(Buffer_AddUInt8(&f.m.body, 7), 0);
        EXPECT_EQ(wComTransport_MessageReceived(&t, &f.m, Now()), row.result);
        EXPECT_EQ(log, row.seen);  // each device reads the body from its start
    }

    // Taken when any one device takes it; nobody taking it is -3.
    o1.takeResult = 0;
    o2.takeResult = 0;
    o3.takeResult = 1;
    Frame f;
    f.m.type = ComMessage_Type_UnAck;
    EXPECT_EQ(wComTransport_MessageReceived(&t, &f.m, Now()), 1);
    o3.takeResult = 0;
    EXPECT_EQ(wComTransport_MessageReceived(&t, &f.m, Now()), -3);
}

TEST_F(wComTransportDeviceTest, AckTakenByADeviceIsConfirmed)
{
    DeviceOwner o;
    AddDevice("D1", nullptr, &o);
    Answer ack(ComMessage_Type_Ack, Id("3"), "X", "D1");
    EXPECT_EQ(wComTransport_MessageReceived(&t, &ack.f.m, Now()), 1);
    ComMessage *c = Find(ComMessage_Type_ConfirmAck);
    ASSERT_TRUE(c);
    // The confirm comes from the device the Ack was addressed to, not from the transport as a
    // whole.
    EXPECT_EQ(Text(c->src), "STRING(D1)");
    EXPECT_EQ(Text(c->dst), "STRING(X)");
}

TEST_F(wComTransportDeviceTest, QueueFirstThenOwnerAndDevicesTakeTurns)
{
    static std::vector<std::string> *ownerLog;
    // Every test has its own fixture object, so the static has to be pointed at the current log
    // before the hook can run.
    ownerLog = &log;
    t.upper.NextMessage = [](void *, ComMessage *, uint64_t) {
        ownerLog->push_back("ask owner");
        return 0;
    };
    DeviceOwner o1, o2;
    AddDevice("D1", "N1", &o1);
    AddDevice("D2", nullptr, &o2);
    o1.produce = 1;
    o2.produce = 1;

    std::vector<std::string> out;
    auto pull = [&] {
        Frame f;
        if (wComTransport_NextMessage(&t, &f.m, Now()) != 1) {
            // A call asks one source above the queue. If that source has nothing, the call ends
            // empty and the next source has to wait for the next call.
            out.push_back("none");
            return;
        }
        out.push_back(Text(f.m.method) + " from " + Text(f.m.src) + " on " + Text(f.m.network));
    };
    pull();  // the owner has nothing
    pull();  // D1
    ComMessage *queued = Queue(ComMessage_Type_UnAck, "A", "B");
    SetString(&queued->method, "queued");
    ASSERT_EQ(wComTransport_SendMessage(&t, queued, 1000, 1), 0);
    // This call leaves the turn where it was. D1 was asked before it, and D2 is asked after it, as
    // if the queued message had not come in between.
    pull();  // the queue goes before every other source
    pull();  // D2
    pull();  // past the last device: the owner again
    EXPECT_EQ(out, (std::vector<std::string>{
                       "none",
                       "STRING(D1) from STRING(D1) on STRING(N1)",
                       "STRING(queued) from STRING(A) on NONE()",
                       "STRING(D2) from STRING(D2) on NONE()",
                       "none",
                   }));
    // There is no entry for the third call, because neither the owner nor a device is asked while
    // the queue has something to send.
    EXPECT_EQ(log, (std::vector<std::string>{"ask owner", "ask D1", "ask D2", "ask owner"}));
}

TEST_F(wComTransportDeviceTest, RemovedDeviceIsFreedOnTheNextPassAndTheCursorMovesOn)
{
    DeviceOwner o1, o2;
    wComDevice *d1 = AddDevice("D1", nullptr, &o1);
    AddDevice("D2", nullptr, &o2);
    o2.produce = 1;
    Frame f;
    // No owner hook is set, but the owner's turn is still used up. The cursor now points at D1,
    // the device about to be removed.
    EXPECT_EQ(wComTransport_NextMessage(&t, &f.m, Now()), 0);  // the owner's turn: cursor at D1

    ComValue id1 = Id("D1"), id2 = Id("D2");
    wComDevice *found = nullptr;
    EXPECT_EQ(wComTransport_GetDevice(&t, &id1, nullptr, &found), 0);
    EXPECT_EQ(found, d1);
    ComValue n1 = Id("N1");
    // D1 was created without a network, so a search for it on N1 fails although it would receive
    // messages from that network.
    EXPECT_EQ(wComTransport_GetDevice(&t, &id1, &n1, &found), 1) << "the network must match too";

    // The caller's pointer is set to null at once, while the device itself stays in the list until
    // the next work pass frees it.
    wComTransport_RemoveDevice(&t, &d1);
    EXPECT_FALSE(d1);
    EXPECT_EQ(t.devices.count, 2) << "removed only on the next pass";
    wComTransport_Work(&t, Now());
    EXPECT_EQ(t.devices.count, 1);
    EXPECT_EQ(wComTransport_GetDevice(&t, &id1, nullptr, &found), 1);
    EXPECT_EQ(wComTransport_GetDevice(&t, &id2, nullptr, &found), 0);

    log.clear();
    Frame g;
    // The cursor stood on the device that has been freed. It must have moved to D2 in the work
    // pass, or this call would have used freed memory or gone back to the owner.
    EXPECT_EQ(wComTransport_NextMessage(&t, &g.m, Now()), 1);
    EXPECT_EQ(log, std::vector<std::string>{"ask D2"});
}

TEST_F(wComTransportDeviceTest, CreateDeviceGivesANewUUIDAndFailsCleanly)
{
    wComDevice *d = nullptr;
    ASSERT_EQ(wComTransport_CreateDevice(&t, nullptr, nullptr, &d), 0);
    // Without a given id the device gets a UUID of its own, while a missing network stays NONE.
    EXPECT_EQ(d->deviceID.type, ComValue_Type_UUID);
    EXPECT_EQ(d->networkID.type, ComValue_Type_NONE);
    EXPECT_EQ(d->transport, &t);

    // Every allocation on the way can fail; each failure leaves nothing behind.
    for (int n = 0;; n++) {
        SCOPED_TRACE(n);
        // Taken anew in each round, so a leak is reported in the round, and thus at the
        // allocation, that caused it.
        const int32_t before = g_WAllocator_Test.live;
        g_WAllocator_Test.failIn = n;
        wComDevice *e = nullptr;
        const int r = wComTransport_CreateDevice(&t, nullptr, nullptr, &e);
        // Switched off before the result is looked at, so that the injection is not left armed
        // when the loop ends with a success.
        g_WAllocator_Test.failIn = -1;
        if (r == 0)
            break;
        EXPECT_TRUE(r == -1 || r == -2) << r;
        EXPECT_FALSE(e);
        EXPECT_EQ(g_WAllocator_Test.live, before);
        // Ends the test if creation keeps failing; without a bound the loop would never stop.
        ASSERT_LT(n, 10);
    }
    // The device from the beginning and the one from the successful last round. The failed rounds
    // added none.
    EXPECT_EQ(t.devices.count, 2);
}
