// Session layer: addressing, spawning, message creation, the "CF" keep-alive,
// the receive road to the owner's hooks and the {"code", "data"} reply, on a
// bare device and across two stacks joined in memory.

#include "Libs/wCom/wComSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/EventHooks.h"
#include "Libs/VLog/VLog.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestLog.h"

using namespace wcomtest;

namespace {

// A compact dump with sorted keys; "" for none.
std::string Dump(const json_t *value)
{
    char *text = value ? json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY) : nullptr;
    std::string out = text ? text : "";
    // The dumped text belongs to jansson's allocator, which a program can replace, so the matching
    // free function is fetched from jansson instead of assuming plain free(). JSON_ENCODE_ANY
    // above lets bare strings and numbers be dumped as well as objects and arrays.
    json_malloc_t mallocFn;
    json_free_t freeFn;
    json_get_alloc_funcs(&mallocFn, &freeFn);
    freeFn(text);
    return out;
}

// ---- an owner that records what its hooks are handed -------------------------------

struct Owner {
    // The entries hold copies, so a test can inspect them after the hook has returned and the
    // message and its parsed body are gone.
    struct Json {
        uint32_t type;
        std::string method;
        std::string body;  // compact dump of the parsed body
        ComValue channel;
    };
    struct Plain {
        uint32_t type;
        std::string unread;
        ComMessage_Cryptography crypto;
    };
    std::vector<Json> json;
    std::vector<Plain> plain;
    int code = 0;                 // what the JSON hook answers
    // Only the pointer is kept, so the text must stay alive until the last message that can reach
    // OnJSON has been handled.
    const char *reply = nullptr;  // JSON text it gives as reply, or none
    // A session's own results in these tests are 0 (dropped or not taken) and 1 (taken by a
    // child), so a 7 from wComSession_MessageReceived shows that this hook ran and its answer was
    // passed back unchanged.
    int plainResult = 7;          // what the MessageReceived hook answers
    int nextResult = 0;           // what the NextMessage hook answers

    // Records the call, then answers with `code` and, when `reply` is set, a freshly parsed value.
    // json_loads returns a new reference and the hook keeps none, so ownership of the reply passes
    // to the session through the slot.
    static int OnJSON(void *user, ComMessage *m, json_t *body, json_t **reply, uint64_t)
    {
        auto *o = (Owner *)user;
        o->json.push_back({m->type, m->method.type == ComValue_Type_STRING ? m->method.value.string : "",
                           Dump(body), m->channel});
        EXPECT_NE(nullptr, reply);
        EXPECT_EQ(nullptr, *reply) << "the reply slot starts empty";
        if (o->reply)
            *reply = json_loads(o->reply, JSON_DECODE_ANY, nullptr);
        return o->code;
    }
    static int OnMessage(void *user, ComMessage *m, uint64_t)
    {
        auto *o = (Owner *)user;
        o->plain.push_back({m->type, Unread(m), m->cryptography});
        return o->plainResult;
    }
    static int OnNext(void *user, ComMessage *m, uint64_t)
    {
        auto *o = (Owner *)user;
        // Just the type is filled in, and only when a message is announced; function, channel and
        // destination are left alone so that a test can see the session stamp them.
        if (o->nextResult == 1)
            m->type = ComMessage_Type_UnAck;
        return o->nextResult;
    }
    // The session stores a bare pointer to this owner. No message may be dispatched to the session
    // once the owner has gone out of scope.
    void Attach(wComSession *s)
    {
        s->upper.user = this;
        s->upper.JSONMessageReceived = OnJSON;
        s->upper.MessageReceived = OnMessage;
        s->upper.NextMessage = OnNext;
    }
};

// Counts the session events raised, with their data.
struct EventTap {
    // The data pointers serve for comparing addresses only. After a Disposing event the session
    // behind one may already be freed, so they must not be dereferenced.
    std::vector<std::pair<int32_t, void *>> seen;
    int answer = 0;
    static int Hook(EventHooks *, int32_t event, EventHook *hook, void *data)
    {
        auto *t = (EventTap *)hook->context;
        t->seen.push_back({event, data});
        return t->answer;
    }
    size_t Count(int32_t event) const
    {
        size_t n = 0;
        for (const auto &e : seen)
            n += e.first == event;
        return n;
    }
};

// An alias and not a copy: s_log.clear() empties the shared list of log lines itself, so a later
// check sees only what was logged after it.
std::vector<std::string> &s_log = g_TestLog_Lines;

bool IsKeepAlive(const ComMessage &m)
{
    // The method is a tagged value, so its type has to be checked before value.string is read; the
    // && order keeps strcmp away from a numeric or absent method.
    return m.type == ComMessage_Type_Service && m.method.type == ComValue_Type_STRING &&
           std::strcmp(m.method.value.string, "CF") == 0;
}

// A received message built on the stack: its body holds the bytes given.
struct Incoming {
    ComMessage m;
    // Every incoming message starts out as sent by device 0x10 to function "Svc", already in the
    // received state. A test then overwrites just the fields it is about, for instance m.src to
    // play a second sender.
    explicit Incoming(uint32_t type, const std::string &body = "", uint32_t content = ComMessage_Content_RAW)
    {
        EXPECT_EQ(0, ComMessage_Initialize(&m, type, -1));
        // The length comes from the string object and not from a search for a zero byte, so the
        // terminating zero added by Json() becomes part of the body: "{}" is stored as three
        // bytes.
        EXPECT_EQ(0, Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()));
        m.content = content;
        m.proto = ComMessage_ProtoType_WCOM;
        m.state = ComMessage_State_RECEIVED;
        m.src = Uuid(0x10);
        m.function = Str("Svc");
    }
    // A JSON body in its wire form (text and its terminating zero).
    static std::string Json(const char *text) { return std::string(text) + '\0'; }
    ~Incoming() { ComMessage_Dispose(&m); }
};

// ---- one device on a bare transport ----------------------------------------------------

class wComSessionTest : public ::testing::Test {
protected:
    wComTransport transport{};
    wComDevice *device = nullptr;
    VLog_Sink &sink = g_TestLog_Sink;
    int32_t liveAtStart = 0;

    void SetUp() override
    {
        // Taken before the log, the transport and the device allocate anything, and compared in
        // TearDown after all three are gone. Moving either reading inward would count their blocks
        // as leaks or hide real ones.
        liveAtStart = g_WAllocator_Test.live;
        ASSERT_EQ(0, VLog_Initialize());
        VLog_AddSink(&sink);
        s_log.clear();
        ASSERT_EQ(0, wComTransport_Initialize(&transport));
        const ComValue id = Uuid(0x40);
        ASSERT_EQ(0, wComTransport_CreateDevice(&transport, &id, nullptr, &device));
    }
    // Each destroy unlinks at least one session and may take others with it, such as an own
    // sub-session or the ones peers opened. The loop therefore starts again from the first node
    // instead of holding on to a next pointer.
    void TearDown() override
    {
        // Sessions still listed go with the device; the ones a test created
        // are destroyed by it.
        while (device && device->sessions.count > 0)
            wComDevice_DestroySession(device, (wComSession *)device->sessions.first->item);
        wComTransport_Dispose(&transport);
        VLog_Shutdown();
        EXPECT_EQ(liveAtStart, g_WAllocator_Test.live) << "blocks left allocated";
    }

    // Makes a session that is listed on the device and destroyed through it. The check is an
    // EXPECT because gtest's ASSERT macros can only be used in functions returning void; on
    // failure the caller gets whatever the out pointer holds, which starts as null.
    wComSession *Create(const char *function, const ComValue *channel = nullptr,
                        const ComValue *remote = nullptr, const char *type = nullptr)
    {
        wComSession *s = nullptr;
        const ComValue f = Str(function);
        EXPECT_EQ(0, wComDevice_CreateSession(device, type, &f, channel, remote, &s));
        return s;
    }

    // Queued messages of the type, or every queued message for NONE.
    std::vector<ComMessage *> Queued(uint32_t type = ComMessage_Type_NONE) const
    {
        // The result is a snapshot of pointers into the transport's queue, so messages may be
        // marked for removal while a test loops over it. The pointers stay usable only until the
        // transport next sweeps its queue.
        std::vector<ComMessage *> out;
        for (LinkedListNode *n = transport.queue.first; n; n = n->next) {
            auto *m = (ComMessage *)n->item;
            if (type == ComMessage_Type_NONE || m->type == type)
                out.push_back(m);
        }
        return out;
    }
    // A destroyed message stays linked in state REMOVE until wComTransport_Work sweeps it out.
    // Queued() still counts such messages; this counts the ones that are really pending.
    size_t Live(uint32_t type) const
    {
        size_t n = 0;
        for (ComMessage *m : Queued(type))
            n += m->state != ComMessage_State_REMOVE;
        return n;
    }
};

TEST_F(wComSessionTest, InitializeSetsTheAddressAndAFreshNonce)
{
    // Comparing createdAt with this reading for equality works only while the clock stands still
    // between the two calls, so the test depends on a clock that does not advance by itself.
    const uint64_t now = SystemMonotonicMS(nullptr);
    const ComValue f = Str("Core"), c = U16(7), r = Uuid(0x55);
    wComSession a, b;
    ASSERT_EQ(0, wComSession_Initialize(&a, device, "AD12608C-D1BE-4E02-BDFC-3BA71151F3C6", &f, &c, &r));
    // Neither a missing device nor an unreadable type text is an error: the session is still set
    // up, with an empty type and NONE for each address part that was not given.
    ASSERT_EQ(0, wComSession_Initialize(&b, nullptr, "not a uuid", nullptr, nullptr, nullptr));
    EXPECT_STREQ("ad12608c-d1be-4e02-bdfc-3ba71151f3c6", a.type.text);
    EXPECT_EQ(0, ComValue_Compare(&f, &a.function));
    EXPECT_EQ(0, ComValue_Compare(&c, &a.channel));
    EXPECT_EQ(0, ComValue_Compare(&r, &a.remote));
    EXPECT_EQ(device, a.device);
    EXPECT_EQ(now, a.createdAt);
    EXPECT_EQ(0u, a.nextKeepAlive);
    // Marks storage owned by the caller. The pointer variant further down sets 1, and for that
    // session wComSession_Dispose must also free the block, which the leak check in TearDown
    // confirms.
    EXPECT_EQ(0, a.allocated);
    EXPECT_EQ(&a, a.events.owner);
    EXPECT_EQ(1, a.nonceOrigin);
    EXPECT_NE(0, std::memcmp(a.nonce, b.nonce, 16)) << "each session draws its own nonce";

    EXPECT_EQ(1, uuid_IsEmpty(b.type.data));
    EXPECT_EQ(ComValue_Type_NONE, b.function.type);
    EXPECT_EQ(ComValue_Type_NONE, b.channel.type);
    EXPECT_EQ(ComValue_Type_NONE, b.remote.type);
    EXPECT_EQ(nullptr, b.device);
    EXPECT_EQ(-1, wComSession_Initialize(nullptr, device, nullptr, nullptr, nullptr, nullptr));

    // Not listed on the device: disposing them leaves its list alone.
    wComSession_Dispose(&a);
    wComSession_Dispose(&b);
    // Disposing twice is part of the contract: the second call must find nothing left to release.
    wComSession_Dispose(&b);
    EXPECT_EQ(0, device->sessions.count);

    wComSession *s = nullptr;
    // Makes the next allocation fail. The call must report -1 and leave the out pointer null; the
    // last call of this test then succeeds, so the failure does not stick.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(-1, wComSession_InitializePtr(device, nullptr, nullptr, nullptr, nullptr, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(-1, wComSession_InitializePtr(device, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, wComSession_InitializePtr(device, nullptr, &f, nullptr, nullptr, &s));
    EXPECT_EQ(1, s->allocated);
    wComSession_Dispose(s);
}

TEST_F(wComSessionTest, DisposeRaisesItsEventAndLeavesTheDeviceList)
{
    wComSession *s = Create("Svc");
    EventTap tap;
    ASSERT_NE(nullptr, EventHooks_Hook(&s->events, &tap, EventTap::Hook));
    ASSERT_EQ(1, device->sessions.count);
    // The hook has to be in place before this call, because the event is raised while the session
    // is being taken down. Afterwards `s` is compared as an address and not read.
    wComDevice_DestroySession(device, s);
    ASSERT_EQ(1u, tap.seen.size());
    EXPECT_EQ(wComSession_Event_Disposing, tap.seen[0].first);
    EXPECT_EQ((void *)s, tap.seen[0].second);
    EXPECT_EQ(0, device->sessions.count);
}

TEST_F(wComSessionTest, SpawnedChildrenShareFunctionAndRemoteAndDifferByChannel)
{
    const ComValue remote = Uuid(0x10);
    const char *type = "11111111-2222-3333-4444-555555555555";
    wComSession *parent = Create("Core", nullptr, &remote, type);
    const ComValue kid = Str("Kid"), other = Str("Other"), none{};

    wComSession *child = nullptr;
    // Parts passed as null are inherited: type, function and remote come from the parent, while
    // the channel is the child's own. The child is entered in two lists, the parent's children and
    // the device's sessions, and both have to be kept in step.
    ASSERT_EQ(0, wComSession_Spawn(parent, nullptr, nullptr, &kid, nullptr, &child));
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(parent, child->parent);
    EXPECT_EQ(device, child->device);
    EXPECT_STREQ(type, child->type.text);
    EXPECT_EQ(0, ComValue_Compare(&parent->function, &child->function));
    EXPECT_EQ(0, ComValue_Compare(&remote, &child->remote));
    EXPECT_EQ(0, ComValue_Compare(&kid, &child->channel));
    EXPECT_EQ(1, parent->children.count);
    EXPECT_EQ(2, device->sessions.count);

    // Given values win over the parent's.
    const char *type2 = "99999999-8888-7777-6666-555555555555";
    const ComValue f2 = Str("F2"), r2 = Uuid(0x70);
    wComSession *second = nullptr;
    ASSERT_EQ(0, wComSession_Spawn(parent, type2, &f2, &other, &r2, &second));
    EXPECT_STREQ(type2, second->type.text);
    EXPECT_EQ(0, ComValue_Compare(&f2, &second->function));
    EXPECT_EQ(0, ComValue_Compare(&r2, &second->remote));

    // No channel: the child's is NONE; a channel of type NONE is refused.
    wComSession *plain = nullptr;
    ASSERT_EQ(0, wComSession_Spawn(parent, nullptr, nullptr, nullptr, nullptr, &plain));
    EXPECT_EQ(ComValue_Type_NONE, plain->channel.type);
    // The out pointer starts with a non-null junk value, so finding null afterwards proves that
    // the failing call cleared it and did not merely leave it untouched.
    wComSession *refused = (wComSession *)&refused;
    EXPECT_EQ(-3, wComSession_Spawn(parent, nullptr, nullptr, &none, nullptr, &refused));
    EXPECT_EQ(nullptr, refused);
    // Three children (Kid, Other and the one without a channel) plus the parent give four sessions
    // on the device; the refused spawn must have added to neither list.
    EXPECT_EQ(3, parent->children.count);
    EXPECT_EQ(4, device->sessions.count);

    // Without a device nothing can be spawned.
    wComSession bare;
    ASSERT_EQ(0, wComSession_Initialize(&bare, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-2, wComSession_Spawn(&bare, nullptr, nullptr, &kid, nullptr, &refused));
    EXPECT_EQ(-2, wComSession_Spawn(nullptr, nullptr, nullptr, &kid, nullptr, &refused));
    wComSession_Dispose(&bare);

    // Unspawning removes the child from the parent's list and destroys it on the device, so both
    // counts drop by one: 3 to 2 and 4 to 3.
    wComSession_Unspawn(parent, plain);
    EXPECT_EQ(2, parent->children.count);
    EXPECT_EQ(3, device->sessions.count);

    // A child destroyed by its device, not unspawned, leaves its parent's
    // list too: nothing is routed to a freed session afterwards.
    wComDevice_DestroySession(device, second);
    ASSERT_EQ(1, parent->children.count);
    EXPECT_EQ(child, parent->children.first->item);

    // A parent that goes first leaves its children to their owners.
    wComDevice_DestroySession(device, parent);
    // The child is still alive and listed, so its back pointer has to be cleared when the parent
    // goes, or it would point to freed memory. Unspawn then accepts a null parent and still
    // destroys the child.
    EXPECT_EQ(nullptr, child->parent);
    EXPECT_EQ(1, device->sessions.count);
    wComSession_Unspawn(nullptr, child);
    EXPECT_EQ(0, device->sessions.count);
}

TEST_F(wComSessionTest, ChangingTheAddressOrRemoteMakesTheKeepAliveDue)
{
    wComSession *s = Create("Svc");
    EventTap tap;
    ASSERT_NE(nullptr, EventHooks_HookEvent(&s->events, wComSession_Event_Changed, &tap, EventTap::Hook));
    const ComValue same = Str("Svc"), f = Str("New"), c = U16(3);

    // Any non-zero value works as a marker here: 0 means a keep-alive is due at the next step, so
    // a marker that survives shows that nothing was rescheduled.
    s->nextKeepAlive = 12345;
    wComSession_Set(s, &same, nullptr);
    // Null means "leave this part as it is", not "clear it", so a call with two nulls changes
    // nothing and raises no event.
    wComSession_Set(s, nullptr, nullptr);
    EXPECT_EQ(12345u, s->nextKeepAlive);
    EXPECT_TRUE(tap.seen.empty());

    wComSession_Set(s, &f, nullptr);
    EXPECT_EQ(0u, s->nextKeepAlive);
    EXPECT_EQ(0, ComValue_Compare(&f, &s->function));
    s->nextKeepAlive = 12345;
    // The function is the same as before and only the channel is new: one changed part is enough.
    // With the call before it that makes two Changed events, while the calls that altered nothing
    // added none.
    wComSession_Set(s, &f, &c);
    EXPECT_EQ(0u, s->nextKeepAlive);
    EXPECT_EQ(0, ComValue_Compare(&c, &s->channel));
    ASSERT_EQ(2u, tap.seen.size());
    EXPECT_EQ((void *)s, tap.seen[1].second);

    const ComValue r = Uuid(0x10);
    s->nextKeepAlive = 12345;
    // The result tells a change from a repeat: 0 when the remote was replaced, 1 when it already
    // had that value and the schedule is left alone, -1 without a session. Unlike in
    // wComSession_Set, a null value here does clear the remote.
    EXPECT_EQ(0, wComSession_SetRemoteID(s, &r));
    EXPECT_EQ(0u, s->nextKeepAlive);
    s->nextKeepAlive = 12345;
    EXPECT_EQ(1, wComSession_SetRemoteID(s, &r));
    EXPECT_EQ(12345u, s->nextKeepAlive);
    EXPECT_EQ(0, wComSession_SetRemoteID(s, nullptr));
    EXPECT_EQ(ComValue_Type_NONE, s->remote.type);
    EXPECT_EQ(-1, wComSession_SetRemoteID(nullptr, &r));
    EXPECT_EQ(2u, tap.seen.size()) << "a new remote raises no event";
}

TEST_F(wComSessionTest, CreatedMessagesCarryTheSessionAddress)
{
    const ComValue c = U16(9), remote = Uuid(0x10), dst = Uuid(0x77);
    wComSession *s = Create("Svc", &c, &remote);
    wComSession *open = Create("Open");

    ComMessage *m = nullptr;
    // The new message is already linked in the transport's queue, in state INIT. It must therefore
    // be sent or handed to DestroyMessage; the test must not free it itself.
    ASSERT_EQ(0, wComSession_CreateMessage(s, nullptr, ComMessage_Type_Request, "Read", -1, &m));
    EXPECT_EQ((uint32_t)ComMessage_Type_Request, m->type);
    EXPECT_EQ((uint32_t)ComMessage_ProtoType_WCOM, m->proto);
    EXPECT_EQ((uint32_t)ComMessage_State_INIT, m->state);
    EXPECT_EQ(0, ComValue_Compare(&remote, &m->dst));
    EXPECT_EQ(0, ComValue_Compare(&device->deviceID, &m->src));
    EXPECT_EQ(0, ComValue_Compare(&s->function, &m->function));
    EXPECT_EQ(0, ComValue_Compare(&c, &m->channel));
    ASSERT_EQ(ComValue_Type_STRING, m->method.type);
    EXPECT_STREQ("Read", m->method.value.string);
    wComSession_DestroyMessage(s, m);

    // A given destination wins; without remote and dst it stays NONE; no
    // method leaves it NONE; capacity 0 gives no body.
    ASSERT_EQ(0, wComSession_CreateMessage(s, &dst, ComMessage_Type_UnAck, nullptr, 0, &m));
    EXPECT_EQ(0, ComValue_Compare(&dst, &m->dst));
    EXPECT_EQ(ComValue_Type_NONE, m->method.type);
    EXPECT_EQ(nullptr, m->body.memory);
    wComSession_DestroyMessage(s, m);
    ASSERT_EQ(0, wComSession_CreateMessage(open, nullptr, ComMessage_Type_UnAck, "X", 8, &m));
    EXPECT_EQ(ComValue_Type_NONE, m->dst.type);
    wComSession_DestroyMessage(open, m);

    // A method over 128 characters leaves nothing queued.
    const std::string longName(129, 'm');
    m = (ComMessage *)&m;
    EXPECT_EQ(-3, wComSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, longName.c_str(), -1, &m));
    EXPECT_EQ(nullptr, m);
    // Live() and not Queued(), because messages destroyed earlier in this test may still be linked
    // and waiting for the sweep.
    EXPECT_EQ(0u, Live(ComMessage_Type_UnAck));
    EXPECT_EQ(0, wComSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck,
                                           longName.substr(1).c_str(), -1, &m));
    wComSession_DestroyMessage(s, m);

    // JSON messages: the body decodes, the content is JSON.
    json_t *value = json_pack("{s:i, s:s}", "n", 5, "t", "x");
    // The value is serialised into the body and stays the caller's: it is compared with the
    // decoded copy, used for another call and released once at the end. The copy from
    // ComMessage_ReadJSON is a separate reference with its own decref.
    ASSERT_EQ(0, wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, "Write", value, &m));
    EXPECT_EQ((uint32_t)ComMessage_Content_JSON, m->content);
    json_t *back = ComMessage_ReadJSON(m);
    EXPECT_TRUE(json_equal(value, back));
    json_decref(back);
    wComSession_DestroyMessage(s, m);
    EXPECT_EQ(-1, wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request,
                                                longName.c_str(), value, &m));
    json_decref(value);

    // A device without a transport creates nothing; a session without a device neither.
    wComTransport *t = device->transport;
    // Detached for one call only. The pointer has to be put back straight away, since the device
    // needs its transport for the rest of the test and for tearing down.
    device->transport = nullptr;
    EXPECT_EQ(-1, wComSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, nullptr, -1, &m));
    device->transport = t;
    wComSession bare;
    ASSERT_EQ(0, wComSession_Initialize(&bare, nullptr, nullptr, nullptr, nullptr, nullptr));
    // The three creators report a missing device differently: -2 for a plain message, -1 for JSON
    // whatever the underlying reason, and -4 for a response. Callers that compare exact codes
    // depend on this.
    EXPECT_EQ(-2, wComSession_CreateMessage(&bare, nullptr, ComMessage_Type_UnAck, nullptr, -1, &m));
    EXPECT_EQ(-1, wComSession_CreateJSONMessage(&bare, nullptr, ComMessage_Type_UnAck, "X", nullptr, &m));
    Incoming request(ComMessage_Type_Request);
    EXPECT_EQ(-4, wComSession_CreateResponseMessage(&bare, -1, &request.m, &m));
    wComSession_DestroyMessage(&bare, nullptr);
    wComSession_Dispose(&bare);

    // One pass sweeps out everything marked for removal. Using Queued() after it checks that no
    // message of this test is left in the list at all, not even a marked one.
    wComTransport_Work(&transport, SystemMonotonicMS(nullptr));
    EXPECT_EQ(0u, Queued(ComMessage_Type_UnAck).size());
    EXPECT_EQ(0u, Queued(ComMessage_Type_Request).size());
}

TEST_F(wComSessionTest, ResponsesAnswerTheRequestWithSwappedEnds)
{
    wComSession *s = Create("Svc");
    Incoming request(ComMessage_Type_Request);
    request.m.dst = device->deviceID;
    request.m.id = U16(41);
    // The session itself has no channel, so finding 2 in the response shows that the channel is
    // taken from the request. Taking it from the session would send the answer to the wrong place.
    request.m.channel = U16(2);
    ComMessage *r = nullptr;
    ASSERT_EQ(0, wComSession_CreateResponseMessage(s, -1, &request.m, &r));
    EXPECT_EQ((uint32_t)ComMessage_Type_Response, r->type);
    EXPECT_EQ(0, ComValue_Compare(&request.m.src, &r->dst));
    EXPECT_EQ(0, ComValue_Compare(&request.m.id, &r->id));
    EXPECT_EQ(0, ComValue_Compare(&request.m.channel, &r->channel));
    wComSession_DestroyMessage(s, r);

    json_t *value = json_pack("{s:i}", "code", 0);
    ASSERT_EQ(0, wComSession_CreateReponseJSONMessage(s, value, &request.m, &r));
    EXPECT_EQ((uint32_t)ComMessage_Content_JSON, r->content);
    wComSession_DestroyMessage(s, r);

    // A type without an answer gives the device's result; JSON then -1.
    Incoming note(ComMessage_Type_UnAck);
    EXPECT_EQ(-2, wComSession_CreateResponseMessage(s, -1, &note.m, &r));
    EXPECT_EQ(-1, wComSession_CreateReponseJSONMessage(s, value, &note.m, &r));
    json_decref(value);
}

TEST_F(wComSessionTest, SendingAttachesTheCallbackAndReportsRefusals)
{
    wComSession *s = Create("Svc");
    EventLog log;
    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, "Note", -1, &m));
    // Sending moves the message from INIT to ENQUEUED, and that state is what makes a second send
    // fail. The session then returns its own -7 and logs the device's result, 1.
    ASSERT_EQ(0, wComSession_SendMessage(s, m, 1000, 1, LogEvent, &log));
    EXPECT_EQ((uint32_t)ComMessage_State_ENQUEUED, m->state);
    EXPECT_EQ(0, ComMessage_GetCallback(m, &log, nullptr));
    // Sent already: the device refuses it again.
    EXPECT_EQ(-7, wComSession_SendMessage(s, m, 1000, 1, nullptr, nullptr));
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession wComDevice_SendMessage: 1"));

    // RemoveCallbacks reaches the messages of the session's device.
    wComSession_RemoveCallbacks(s, &log);
    // GetCallback answers 0 while a callback with this user pointer is attached and 1 when there
    // is none. Removing callbacks by user pointer lets an owner go away while its messages are
    // still queued.
    EXPECT_EQ(1, ComMessage_GetCallback(m, &log, nullptr));

    // A "CF" goes straight to the device and answers its result.
    ComMessage *cf = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(s, nullptr, ComMessage_Type_Service, "CF", 0, &cf));
    EXPECT_EQ(0, wComSession_SendMessage(s, cf, 1000, 1, LogEvent, &log));
    EXPECT_EQ(1, ComMessage_GetCallback(cf, &log, nullptr)) << "a keep-alive carries no callback";
    // On this direct road the device's result comes back as it is, so a repeated send gives 1
    // where an ordinary message gives -7.
    EXPECT_EQ(1, wComSession_SendMessage(s, cf, 1000, 1, nullptr, nullptr));

    wComSession bare;
    ASSERT_EQ(0, wComSession_Initialize(&bare, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-2, wComSession_SendMessage(&bare, m, 1000, 1, nullptr, nullptr));
    EXPECT_EQ(-2, wComSession_SendMessage(s, nullptr, 1000, 1, nullptr, nullptr));
    wComSession_Dispose(&bare);
    EXPECT_EQ(0, wComSession_NestedMessage());
}

TEST_F(wComSessionTest, NextMessageStampsTheSessionAddress)
{
    const ComValue c = U16(4), remote = Uuid(0x10);
    wComSession *s = Create("Svc", &c, &remote);
    Owner owner;
    Incoming out(ComMessage_Type_NONE);
    // A function that differs from the session's shows who wrote the field: "Else" survives while
    // the hook has nothing to send, and is replaced by "Svc" once the hook returns 1 and the
    // session stamps the address.
    out.m.function = Str("Else");
    EXPECT_EQ(0, wComSession_NextMessage(s, &out.m, 0)) << "no hook";
    owner.Attach(s);
    EXPECT_EQ(0, wComSession_NextMessage(s, &out.m, 0));
    EXPECT_STREQ("Else", out.m.function.value.string);
    owner.nextResult = 1;
    EXPECT_EQ(1, wComSession_NextMessage(s, &out.m, 0));
    EXPECT_EQ(0, ComValue_Compare(&s->function, &out.m.function));
    EXPECT_EQ(0, ComValue_Compare(&c, &out.m.channel));
    EXPECT_EQ(0, ComValue_Compare(&remote, &out.m.dst));
}

TEST_F(wComSessionTest, AnOwnSubSessionCarriesTheSessionsTraffic)
{
    // A session with its own encrypted sub-session creates and sends through
    // it; the keep-alive stays the session's own.
    const ComValue c = U16(1), subChannel = U16(99);
    wComSession *s = Create("Svc", &c);
    wComSession *sub = Create("Svc", &subChannel);
    // Linking the sub-session here also hands it over: destroying `s` at the end destroys `sub`
    // too, so the test must not destroy it separately.
    s->encryptedSession = sub;
    EventLog log;

    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, "Note", -1, &m));
    // The two channels differ, 1 and 99, so the channel on a message tells which of the two
    // sessions created it.
    EXPECT_EQ(0, ComValue_Compare(&subChannel, &m->channel));
    EXPECT_EQ(0, wComSession_SendMessage(s, m, 1000, 1, LogEvent, &log));
    EXPECT_EQ(0, ComMessage_GetCallback(m, &log, nullptr));
    // The failure passes through two layers. The sub-session answers -7, the outer session logs
    // that number and returns -1 to its caller.
    EXPECT_EQ(-1, wComSession_SendMessage(s, m, 1000, 1, nullptr, nullptr));
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession EncryptedSession > wComSession_SendMessage: -7"));
    wComSession_RemoveCallbacks(s, &log);
    EXPECT_EQ(1, ComMessage_GetCallback(m, &log, nullptr));

    Incoming request(ComMessage_Type_Request);
    ComMessage *r = nullptr;
    ASSERT_EQ(0, wComSession_CreateResponseMessage(s, -1, &request.m, &r));
    wComSession_DestroyMessage(s, r);

    // The keep-alive pass sends "CF" on the session's own address.
    s_log.clear();
    wComSession_Work(s, SystemMonotonicMS(nullptr));
    // Only messages on channel 1 are counted, so a keep-alive sent through the sub-session, on
    // channel 99, would leave the count at 0.
    size_t own = 0;
    for (ComMessage *q : Queued(ComMessage_Type_Service))
        own += IsKeepAlive(*q) && ComValue_Compare(&c, &q->channel) == 0 &&
               q->state == ComMessage_State_ENQUEUED;
    EXPECT_EQ(1u, own);
    EXPECT_TRUE(s_log.empty());

    // Disposing the session takes its own sub-session with it.
    ASSERT_EQ(2, device->sessions.count);
    wComDevice_DestroySession(device, s);
    EXPECT_EQ(0, device->sessions.count);
}

// Keep-alive schedule of one session worked directly: when the next "CF" is
// due after a pass at `now`.
TEST_F(wComSessionTest, KeepAliveIntervalsFollowAgeAndKind)
{
    // The rows pin down the edges of the schedule. At age 9999 the next keep-alive comes after
    // 1000 ms, at exactly 10000 after 10000 ms. An old keyed session uses 2000 ms, but a young one
    // keeps to 1000. When no message can be created, the next attempt comes after 100 ms.
    struct Row {
        const char *name;
        uint64_t age;     // ms since creation at the pass
        int32_t state;    // encryption state
        bool canCreate;   // the device has its transport
        uint64_t next;    // expected next keep-alive, relative to now
        size_t queued;    // "CF" messages queued by the pass
    } rows[] = {
        {"young", 0, wComSession_Encryption_Plain, true, 1000, 1},
        {"almost ten seconds", 9999, wComSession_Encryption_Plain, true, 1000, 1},
        {"ten seconds", 10000, wComSession_Encryption_Plain, true, 10000, 1},
        {"keyed and old", 20000, wComSession_Encryption_Keyed, true, 2000, 1},
        {"keyed and young", 500, wComSession_Encryption_Keyed, true, 1000, 1},
        {"cannot be created", 20000, wComSession_Encryption_Plain, false, 100, 0},
    };
    // The clock value is unsigned and the rows subtract up to 20000 from it, so the added 50000
    // keeps createdAt from wrapping around below zero.
    const uint64_t now = SystemMonotonicMS(nullptr) + 50000;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        wComSession *s = Create("Svc");
        s->createdAt = now - row.age;
        s->encryptionState = row.state;
        wComTransport *t = device->transport;
        if (!row.canCreate)
            device->transport = nullptr;
        wComSession_Work(s, now);
        // Put back before the checks, which look through the queue and destroy messages on the
        // device.
        device->transport = t;
        EXPECT_EQ(now + row.next, s->nextKeepAlive);
        size_t cf = 0;
        for (ComMessage *m : Queued(ComMessage_Type_Service)) {
            if (!IsKeepAlive(*m) || m->state == ComMessage_State_REMOVE)
                continue;
            cf++;
            EXPECT_EQ((uint32_t)ComMessage_State_ENQUEUED, m->state);
            EXPECT_EQ(1000u, m->timeout);
            EXPECT_EQ(0, m->retries);
            EXPECT_EQ(0u, m->body.written);
            EXPECT_EQ(0, ComValue_Compare(&s->function, &m->function));
            // Marks the keep-alive as removed, so that the Live() check after the second step
            // counts only what that step would have added.
            wComDevice_DestroyMessage(device, m);
        }
        EXPECT_EQ(row.queued, cf);
        // Not due yet: nothing is sent.
        wComSession_Work(s, now + row.next - 1);
        // The second step runs one millisecond before the keep-alive is due, at now + 999 for the
        // "young" row, which fixes the exact moment from below.
        EXPECT_EQ(0u, Live(ComMessage_Type_Service));
        wComDevice_DestroySession(device, s);
        // Sweeps the removed messages out so that the next row starts with a clean queue.
        wComTransport_Work(&transport, now);
    }
}

TEST_F(wComSessionTest, AKeepAlivePassDoesNothingElseAndExpiredPeerSessionsAreReleased)
{
    wComSession *s = Create("Svc");
    wComSession *sub = Create("Sub");
    wComSession *fresh = Create("Fresh");
    const uint64_t now = SystemMonotonicMS(nullptr) + 1000;
    // One sub-session is already past its expiry at `now` and the other has five seconds left, so
    // a single pass has to tell them apart.
    sub->expiry = now - 1;
    fresh->expiry = now + 5000;
    ASSERT_EQ(0, LinkedList_AddLast(&s->peerSessions, sub));
    ASSERT_EQ(0, LinkedList_AddLast(&s->peerSessions, fresh));
    EventTap tap;
    ASSERT_NE(nullptr, EventHooks_Hook(&s->events, &tap, EventTap::Hook));

    // The keep-alive is due: that is all this pass does.
    wComSession_Work(s, now);
    EXPECT_EQ(0, sub->release);
    EXPECT_EQ(2, s->peerSessions.count);

    // The session is about a second old, so its next keep-alive lies at now + 1000. At now + 100
    // none is due and the pass gets as far as the expiry check.
    wComSession_Work(s, now + 100);
    // Releasing only sets a flag and drops the session from the peer list. The memory is still
    // valid here, which is why `sub` can be read and even hooked below.
    EXPECT_EQ(1, sub->release);
    EXPECT_EQ(0, fresh->release);
    ASSERT_EQ(1, s->peerSessions.count);
    EXPECT_EQ(fresh, s->peerSessions.first->item);
    ASSERT_EQ(1u, tap.seen.size());
    EXPECT_EQ(wComSession_Event_PeerReleased, tap.seen[0].first);
    EXPECT_EQ((void *)sub, tap.seen[0].second);
    char line[128];
    // The expected text has to match the logged line letter for letter, "Spawed" included, and
    // both pointers are printed with %p as the log does.
    std::snprintf(line, sizeof line, "WRN wComSession %p Spawed session (%p) STRING(Sub) timeout",
                  (void *)s, (void *)sub);
    EXPECT_TRUE(TestLog_HasLine(line)) << line;

    // The released session goes at its own next step.
    EventTap subTap;
    ASSERT_NE(nullptr, EventHooks_Hook(&sub->events, &subTap, EventTap::Hook));
    ASSERT_EQ(3, device->sessions.count);
    // The session destroys itself inside this call, taking the device's count from 3 to 2. Neither
    // the caller nor the test may touch `sub` after it.
    wComSession_Work(sub, now + 200);
    EXPECT_EQ(1u, subTap.Count(wComSession_Event_Disposing));
    EXPECT_EQ(2, device->sessions.count);

    // Disposing the session unspawns what peers opened on it.
    wComDevice_DestroySession(device, s);
    EXPECT_EQ(0, device->sessions.count);
}

TEST_F(wComSessionTest, AReleasedSessionLeavesItsSubSessionsToTheirOwnNextStep)
{
    // The device walks its list while a released session disposes itself;
    // the sub-sessions peers opened on it come later in that list and must
    // not be freed under the walk.
    wComSession *s = Create("Svc");
    wComSession *sub1 = Create("Sub1");
    wComSession *sub2 = Create("Sub2");
    // Creation order matters: both sub-sessions stand behind `s` in the device's list, so the walk
    // has yet to visit them when `s` disposes itself.
    ASSERT_EQ(0, LinkedList_AddLast(&s->peerSessions, sub1));
    ASSERT_EQ(0, LinkedList_AddLast(&s->peerSessions, sub2));
    EventTap tap, tap1, tap2;
    ASSERT_NE(nullptr, EventHooks_Hook(&s->events, &tap, EventTap::Hook));
    ASSERT_NE(nullptr, EventHooks_Hook(&sub1->events, &tap1, EventTap::Hook));
    ASSERT_NE(nullptr, EventHooks_Hook(&sub2->events, &tap2, EventTap::Hook));
    s->release = 1;
    // The walk goes on to the sub-sessions, which dispose themselves.
    wComDevice_Work(device, SystemMonotonicMS(nullptr));
    // Exactly one Disposing event per session rules out both a double disposal and a sub-session
    // left behind, and a single device pass is enough for all three.
    EXPECT_EQ(1u, tap.Count(wComSession_Event_Disposing));
    EXPECT_EQ(1u, tap1.Count(wComSession_Event_Disposing));
    EXPECT_EQ(1u, tap2.Count(wComSession_Event_Disposing));
    EXPECT_EQ(0, device->sessions.count);
}

// ---- the receive road, message by message ------------------------------------------------

TEST_F(wComSessionTest, OnlyTheRemoteIsHeardOnceItIsSet)
{
    wComSession *s = Create("Svc");
    Owner owner;
    owner.Attach(s);
    Incoming fromA(ComMessage_Type_UnAck, "a");
    Incoming fromB(ComMessage_Type_UnAck, "b");
    fromB.m.src = Uuid(0x70);
    // While the remote is NONE any sender is heard. Once it is 0x10, the message from 0x70 gives 0
    // and adds no record, so the third entry is the second delivery of "a", whose body must still
    // be readable by then.
    EXPECT_EQ(7, wComSession_MessageReceived(s, &fromA.m, 0));
    EXPECT_EQ(7, wComSession_MessageReceived(s, &fromB.m, 0));
    const ComValue a = Uuid(0x10);
    ASSERT_EQ(0, wComSession_SetRemoteID(s, &a));
    EXPECT_EQ(7, wComSession_MessageReceived(s, &fromA.m, 0));
    EXPECT_EQ(0, wComSession_MessageReceived(s, &fromB.m, 0));
    ASSERT_EQ(3u, owner.plain.size());
    EXPECT_EQ("a", owner.plain[2].unread);
}

TEST_F(wComSessionTest, SessionLayerTrafficNeverReachesTheHooks)
{
    wComSession *s = Create("Svc");
    Owner owner;
    owner.Attach(s);
    struct Row {
        const char *name;
        uint32_t type;
        const char *method;  // none: a UI8 method
    } rows[] = {
        {"CF", ComMessage_Type_Service, "CF"},
        {"unknown service", ComMessage_Type_Service, "Foo"},
        {"unknown service request", ComMessage_Type_ServiceRequest, "Discover"},
        {"service response", ComMessage_Type_ServiceResponse, "Sign"},
        {"confirm", ComMessage_Type_ConfirmServiceResponse, "Bar"},
        {"not a text method", ComMessage_Type_Service, nullptr},
        {"encrypt", ComMessage_Type_ServiceRequest, "Encrypt"},
        {"release", ComMessage_Type_Service, "EncryptRelease"},
        {"public key", ComMessage_Type_ServiceRequest, "PubKey"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The body is valid JSON on purpose: if a service message slipped past the session layer,
        // it would parse and show up in the JSON hook.
        Incoming in(row.type, Incoming::Json("{}"), ComMessage_Content_JSON);
        if (row.method)
            ASSERT_EQ(0, ComMessage_SetMethodString(&in.m, row.method));
        else
            ComValue_SetUInt8(&in.m.method, 1);
        EXPECT_EQ(0, wComSession_MessageReceived(s, &in.m, 0));
    }
    EXPECT_TRUE(owner.json.empty());
    EXPECT_TRUE(owner.plain.empty());
    EXPECT_EQ(0u, Queued().size()) << "nothing is answered";

    // "CF" keeps an encrypted sub-session alive; a plain session has no expiry.
    Incoming cf(ComMessage_Type_Service);
    ASSERT_EQ(0, ComMessage_SetMethodString(&cf.m, "CF"));
    EXPECT_EQ(0, wComSession_MessageReceived(s, &cf.m, 500));
    EXPECT_EQ(0u, s->expiry);
    // An expiry of 0 means the session does not expire, and a "CF" must not start the countdown.
    // With a non-zero expiry, even one already past, it is moved to the time of receipt plus 10000
    // ms: 500 gives 10500.
    s->expiry = 100;
    EXPECT_EQ(0, wComSession_MessageReceived(s, &cf.m, 500));
    EXPECT_EQ(10500u, s->expiry);
}

TEST_F(wComSessionTest, CiphertextThatCannotBeOpenedNeverReachesTheHooks)
{
    // Handlers see plain bodies only: an AES body on a session without a key
    // and a signature prefix cut short are dropped, not handed on as they came.
    wComSession *s = Create("Svc");
    Owner owner;
    owner.Attach(s);
    Incoming sealed(ComMessage_Type_UnAck, std::string(32, 'x'));
    sealed.m.cryptography.AES_Encrypted = 1;
    // The result 0 is the sign of a dropped message; had the body been passed on, the hook's 7
    // would have come back.
    EXPECT_EQ(0, wComSession_MessageReceived(s, &sealed.m, 0));
    Incoming cut(ComMessage_Type_UnAck, "short");
    cut.m.cryptography.RSA_Signed = 1;
    // Five bytes are too few for the signature id that the signed flag promises, so reading the
    // prefix fails and the message ends there.
    EXPECT_EQ(0, wComSession_MessageReceived(s, &cut.m, 0));
    EXPECT_TRUE(owner.plain.empty());
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession wComSession_DecryptMessage(AES): -4"));
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession Failed to read signature id data from message!"));
}

TEST_F(wComSessionTest, AChildWithTheChannelTakesTheMessageFromItsParent)
{
    wComSession *parent = Create("Svc");
    const ComValue kid = Str("Kid"), other = Str("Other");
    wComSession *child = nullptr;
    ASSERT_EQ(0, wComSession_Spawn(parent, nullptr, nullptr, &kid, nullptr, &child));
    Owner parentOwner, childOwner;
    parentOwner.Attach(parent);
    childOwner.Attach(child);

    Incoming toKid(ComMessage_Type_UnAck, Incoming::Json("{\"k\":1}"), ComMessage_Content_JSON);
    toKid.m.channel = kid;
    childOwner.code = 3;
    // The parent matches the message's channel against its children before looking at its own
    // hooks. It answers 1 for "taken", whatever the child's hook returned: 3 here, and 0 from the
    // plain hook below.
    EXPECT_EQ(1, wComSession_MessageReceived(parent, &toKid.m, 0));
    ASSERT_EQ(1u, childOwner.json.size());
    EXPECT_EQ("{\"k\":1}", childOwner.json[0].body);
    EXPECT_TRUE(parentOwner.json.empty());
    EXPECT_TRUE(parentOwner.plain.empty());

    // A child's result does not change the answer: it took the message.
    Incoming plainToKid(ComMessage_Type_UnAck, "raw");
    plainToKid.m.channel = kid;
    childOwner.plainResult = 0;
    EXPECT_EQ(1, wComSession_MessageReceived(parent, &plainToKid.m, 0));
    EXPECT_EQ(1u, childOwner.plain.size());

    // Another channel, or none, stays with the parent.
    Incoming toOther(ComMessage_Type_UnAck, "o");
    toOther.m.channel = other;
    EXPECT_EQ(7, wComSession_MessageReceived(parent, &toOther.m, 0));
    Incoming toNone(ComMessage_Type_UnAck, "n");
    EXPECT_EQ(7, wComSession_MessageReceived(parent, &toNone.m, 0));
    EXPECT_EQ(2u, parentOwner.plain.size());
    EXPECT_EQ(1u, childOwner.plain.size());
}

TEST_F(wComSessionTest, JSONThatDoesNotParseGoesToTheMessageHook)
{
    wComSession *s = Create("Svc");
    Owner owner;
    owner.Attach(s);
    Incoming bad(ComMessage_Type_Request, Incoming::Json("{not json"), ComMessage_Content_JSON);
    // The failed parse must not use up the body: the message hook still finds all of it unread,
    // terminating zero included. The message also counts as not answered, so no error reply is
    // queued although it is a request.
    EXPECT_EQ(7, wComSession_MessageReceived(s, &bad.m, 0));
    EXPECT_TRUE(owner.json.empty());
    ASSERT_EQ(1u, owner.plain.size());
    EXPECT_EQ(Incoming::Json("{not json"), owner.plain[0].unread) << "the body as it came";
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession Failed to read JSON from message!"));
    EXPECT_EQ(0u, Queued().size());

    // Without a JSON hook a JSON message goes to the message hook unread.
    s->upper.JSONMessageReceived = nullptr;
    Incoming good(ComMessage_Type_Request, Incoming::Json("{}"), ComMessage_Content_JSON);
    EXPECT_EQ(7, wComSession_MessageReceived(s, &good.m, 0));
    EXPECT_EQ(2u, owner.plain.size());
    // Without any hook nothing takes it.
    s->upper.MessageReceived = nullptr;
    EXPECT_EQ(0, wComSession_MessageReceived(s, &good.m, 0));
}

// ---- two stacks joined in memory -----------------------------------------------------------

// What crossed the line, as the network layer built it.
struct Frame {
    // Frames are recorded when they are offered to the line, so one that is then lost is in the
    // list too.
    bool fromA;
    uint64_t time;
    uint32_t type;
    std::string method;
    ComValue function;
    ComValue channel;
};

// A answer's events and its decoded JSON body.
struct AnswerLog {
    std::vector<uint32_t> events;
    // Three outcomes can be told apart: "" when no response arrived, "?" when one arrived but did
    // not parse, and the dumped body otherwise.
    std::string json;  // compact, sorted keys; "" when none came
    ComValue channel{};
    uint32_t content = 0;
    static int Callback(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
    {
        auto *log = (AnswerLog *)user;
        log->events.push_back(event);
        if (event == ComMessage_Event_RESPONSE && answer) {
            log->content = answer->content;
            log->channel = answer->channel;
            // The body is decoded and dumped inside the callback, so the log holds no pointer into
            // the answer. json_decref accepts null, which covers the "?" case without a branch.
            json_t *body = ComMessage_ReadJSON(answer);
            log->json = body ? Dump(body) : "?";
            json_decref(body);
        }
        return 0;
    }
    size_t Count(uint32_t e) const
    {
        size_t n = 0;
        for (uint32_t x : events)
            n += x == e;
        return n;
    }
};

class wComSessionPairTest : public ::testing::Test {
protected:
    Pair pair;
    std::vector<Frame> frames;
    // Frames from b of this type are lost (NONE: nothing is lost).
    uint32_t loseFromB = ComMessage_Type_NONE;
    wComSession *client = nullptr;  // a's session "Svc"
    wComSession *server = nullptr;  // b's session "Svc"
    Owner serverOwner;

    void SetUp() override
    {
        pair.Start();
        // Called for each frame crossing the line in either direction; returning true loses the
        // frame. It records first and decides afterwards, so tests can count attempts that did not
        // arrive.
        pair.drop = [this](const ComMessage &f, bool fromA) {
            frames.push_back({fromA, SystemMonotonicMS(nullptr), f.type,
                              f.method.type == ComValue_Type_STRING ? f.method.value.string : "",
                              f.function, f.channel});
            return !fromA && f.type == loseFromB;
        };
        const ComValue svc = Str("Svc");
        // The client is tied to b's device from the start, while the server session below has no
        // remote and so listens to any sender.
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &svc, nullptr,
                                              &pair.b.device->deviceID, &client));
        ASSERT_EQ(0, wComDevice_CreateSession(pair.b.device, nullptr, &svc, nullptr, nullptr, &server));
        serverOwner.Attach(server);
    }
    void TearDown() override
    {
        // The sessions live on the pair's devices, so they have to be destroyed before the pair is
        // stopped.
        wComDevice_DestroySession(pair.a.device, client);
        wComDevice_DestroySession(pair.b.device, server);
        pair.Stop();
    }

    size_t FramesFrom(bool fromA, uint32_t type, uint64_t since = 0) const
    {
        size_t n = 0;
        for (const Frame &f : frames)
            n += f.fromA == fromA && f.type == type && f.time >= since;
        return n;
    }

    // a asks b's "Svc" session with a JSON message of the type and waits
    // until the message leaves a's queue.
    void Ask(AnswerLog &log, uint32_t type, const char *body, const ComValue *channel = nullptr,
             int32_t tries = 1)
    {
        json_t *value = json_loads(body, 0, nullptr);
        ASSERT_NE(nullptr, value);
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComSession_CreateJSONMessage(client, nullptr, type, "Read", value, &m));
        json_decref(value);
        if (channel)
            m->channel = *channel;
        ASSERT_EQ(0, wComSession_SendMessage(client, m, 3000, tries, AnswerLog::Callback, &log));
        // Run takes a number of steps and the milliseconds per step: 800 steps of 5 ms make 4000
        // ms, which outlasts the 3000 ms timeout of a single try. More tries would need a longer
        // wait. `log` must outlive the message, because the callback writes to it until removal.
        ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 800, 5));
    }
};

TEST_F(wComSessionPairTest, JSONRequestsAreAnsweredWithCodeAndData)
{
    // A result of 0 without a reply sends nothing, so the asking side runs into its timeout. Any
    // other code, positive ones included, is answered with {"code"}, and a given reply is added as
    // "data" whether the code means success or failure.
    struct Row {
        const char *name;
        int code;
        const char *reply;
        const char *answer;  // "" for no answer
    } rows[] = {
        {"success without reply", 0, nullptr, ""},
        {"refused without reply", -403, nullptr, "{\"code\":-403}"},
        {"success with reply", 0, "{\"v\":[1,2]}", "{\"code\":0,\"data\":{\"v\":[1,2]}}"},
        {"failure with reply", -5, "\"bad point\"", "{\"code\":-5,\"data\":\"bad point\"}"},
        {"positive code", 2, nullptr, "{\"code\":2}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        serverOwner.json.clear();
        serverOwner.code = row.code;
        serverOwner.reply = row.reply;
        AnswerLog log;
        Ask(log, ComMessage_Type_Request, "{\"point\":\"t1\",\"n\":3}");
        ASSERT_EQ(1u, serverOwner.json.size());
        // The request was written with "point" first; the dump sorts keys, so the comparison does
        // not depend on the order in which they were sent.
        EXPECT_EQ("{\"n\":3,\"point\":\"t1\"}", serverOwner.json[0].body);
        EXPECT_EQ("Read", serverOwner.json[0].method);
        EXPECT_EQ((uint32_t)ComMessage_Type_Request, serverOwner.json[0].type);
        EXPECT_EQ(row.answer, log.json);
        if (*row.answer) {
            EXPECT_EQ(1u, log.Count(ComMessage_Event_RESPONSE));
            EXPECT_EQ((uint32_t)ComMessage_Content_JSON, log.content);
            EXPECT_EQ(0u, log.Count(ComMessage_Event_TIMEOUT));
        } else {
            EXPECT_EQ(0u, log.Count(ComMessage_Event_RESPONSE));
            EXPECT_EQ(1u, log.Count(ComMessage_Event_TIMEOUT));
        }
        EXPECT_TRUE(serverOwner.plain.empty()) << "a handled request is not handed on";
    }
}

TEST_F(wComSessionPairTest, ALargeReplyCrossesInSegments)
{
    // A reply beyond one frame, even compressed, goes back in segments.
    std::string text;
    // The unsigned product wraps around and is reduced to scattered numbers, beginning
    // "0,427799,", so the text has little repetition to compress. At 4000 characters or more it
    // stays too large for one frame.
    for (uint32_t i = 0; text.size() < 4000; i++)
        text += std::to_string(i * 2654435761u % 1000003u) + ",";
    const std::string reply = "\"" + text + "\"";
    // Points into the local string, which lives until the end of the test and so covers the whole
    // exchange. As `reply` already includes its quotes, it is valid JSON and can be pasted
    // directly into the expected answer.
    serverOwner.reply = reply.c_str();
    AnswerLog log;
    Ask(log, ComMessage_Type_Request, "{\"all\":true}");
    EXPECT_GT(FramesFrom(false, ComMessage_Type_SegmentRequest), 1u);
    EXPECT_EQ("{\"code\":0,\"data\":" + reply + "}", log.json);
}

// The reply goes out once; it asks for no confirm (its proto is NONE), so it
// leaves the queue as soon as it has been sent instead of holding a place
// for its whole timeout.
TEST_F(wComSessionPairTest, TheReplyIsSentOnceAndLeavesTheQueueOnceSent)
{
    // A non-zero code makes the server answer even without reply data. Losing that response on the
    // line leaves any repetition of it visible in the frame count.
    serverOwner.code = -1;
    loseFromB = ComMessage_Type_Response;
    AnswerLog log;
    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "Read",
                                               nullptr, &m));
    ASSERT_EQ(0, wComSession_SendMessage(client, m, 3000, 1, AnswerLog::Callback, &log));
    // The loop stops at the moment the response is offered to the line, even though it is then
    // lost. Two more steps of 1 ms must be enough for it to leave b's queue, long before any
    // timeout.
    ASSERT_TRUE(pair.Run([&] { return FramesFrom(false, ComMessage_Type_Response) == 1; }, 100, 1));
    (void)pair.Run([] { return false; }, 2, 1);
    EXPECT_EQ(0u, pair.b.QueueCount(ComMessage_Type_Response));
    // 400 steps of 10 ms cover the client's full 3000 ms timeout, so a second attempt by the
    // server would have had time to appear.
    ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 400, 10));
    EXPECT_EQ(1u, FramesFrom(false, ComMessage_Type_Response)) << "one try";
    EXPECT_EQ(0u, log.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ(1u, serverOwner.json.size());
}

TEST_F(wComSessionPairTest, OtherJSONTypesAreHandledButNeverAnswered)
{
    // This code and reply would produce an answer to a request, so the missing response comes from
    // the message type alone.
    serverOwner.code = -403;
    serverOwner.reply = "{\"x\":1}";
    const uint64_t start = SystemMonotonicMS(nullptr);
    AnswerLog log;
    Ask(log, ComMessage_Type_UnAck, "{\"note\":true}");
    // The message can leave a's queue before b has handled it, so the test waits for the hook
    // separately. The further 500 ms give an unwanted response time to show up.
    ASSERT_TRUE(pair.Run([&] { return serverOwner.json.size() == 1; }, 100, 1));
    EXPECT_EQ((uint32_t)ComMessage_Type_UnAck, serverOwner.json[0].type);
    EXPECT_TRUE(serverOwner.plain.empty());
    (void)pair.Run([] { return false; }, 50, 10);
    EXPECT_EQ(0u, FramesFrom(false, ComMessage_Type_Response, start));
    EXPECT_EQ(0u, pair.b.QueueCount(ComMessage_Type_Response));
}

TEST_F(wComSessionPairTest, SpawnedChildrenAnswerOnTheirOwnChannel)
{
    const ComValue kid = Str("ad12608c-d1be-4e02-bdfc-3ba71151f3c6"), stray = Str("Stray");
    wComSession *child = nullptr;
    // The child inherits function "Svc" and the absence of a remote from the server session, so
    // the channel is all that separates the two as addresses.
    ASSERT_EQ(0, wComSession_Spawn(server, nullptr, nullptr, &kid, nullptr, &child));
    Owner childOwner;
    childOwner.Attach(child);
    childOwner.reply = "{\"from\":\"child\"}";

    AnswerLog log;
    Ask(log, ComMessage_Type_Request, "{\"q\":1}", &kid);
    ASSERT_EQ(1u, childOwner.json.size());
    EXPECT_EQ(0, ComValue_Compare(&kid, &childOwner.json[0].channel));
    EXPECT_TRUE(serverOwner.json.empty()) << "the parent never sees its child's traffic";
    EXPECT_EQ("{\"code\":0,\"data\":{\"from\":\"child\"}}", log.json);
    // The answer comes back on the child's channel and not on the client session's, which has
    // none.
    EXPECT_EQ(0, ComValue_Compare(&kid, &log.channel));

    // A channel no session has reaches nobody's hooks.
    AnswerLog lost;
    // A parent handed such a message directly takes it itself, but arriving over the line it
    // reaches neither the parent's hook nor the child's, and the request ends without a response.
    Ask(lost, ComMessage_Type_Request, "{}", &stray);
    EXPECT_EQ(0u, lost.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ(1u, childOwner.json.size());
    EXPECT_TRUE(serverOwner.json.empty());

    // Done while childOwner is still in scope, because the child's hooks point to it.
    wComSession_Unspawn(server, child);
    EXPECT_EQ(0, server->children.count);
}

TEST_F(wComSessionPairTest, KeepAlivesFollowTheSessionsAge)
{
    // Every session sends "CF" on its first step, every second for its first
    // ten seconds and every ten seconds after that; the peer's hooks never
    // see them.
    const uint64_t start = SystemMonotonicMS(nullptr);
    (void)pair.Run([] { return false; }, 3500, 10);
    std::vector<uint64_t> times;
    // Only "CF" messages for function "Svc" from a are collected, so service traffic under other
    // functions cannot disturb the count.
    for (const Frame &f : frames)
        if (f.fromA && f.type == ComMessage_Type_Service && f.method == "CF" &&
            f.function.type == ComValue_Type_STRING && std::strcmp(f.function.value.string, "Svc") == 0)
            times.push_back(f.time - start);
    // 3500 steps of 10 ms cover 35 seconds. That gives one keep-alive at the start, ten more up to
    // second 10, and then those near seconds 20 and 30: 13 in all.
    ASSERT_EQ(13u, times.size());
    for (size_t i = 1; i < times.size(); i++) {
        SCOPED_TRACE(i);
        // The tenth interval still ends at age ten seconds. The keep-alive sent at that age is the
        // first to schedule the next one 10000 ms ahead.
        EXPECT_EQ(i <= 10 ? 1000u : 10000u, times[i] - times[i - 1]);
    }
    EXPECT_LE(times[0], 20u);
    EXPECT_TRUE(serverOwner.plain.empty());
    EXPECT_TRUE(serverOwner.json.empty());
    EXPECT_TRUE(pair.b.received.empty());

    // A new remote makes the next one due at once.
    frames.clear();
    const ComValue other = Uuid(0x70);
    ASSERT_EQ(0, wComSession_SetRemoteID(client, &other));
    (void)pair.Run([] { return false; }, 15, 10);
    // The next regular keep-alive would come near second 40, far beyond these 150 ms, so the one
    // frame seen can only come from the change of remote. A second frame would mean that the
    // schedule was not set again after sending.
    ASSERT_EQ(1u, FramesFrom(true, ComMessage_Type_Service));
}

}  // namespace
