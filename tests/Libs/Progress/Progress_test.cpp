// ctest-labels: unit
// Progress: the table (sixteen entries, the fractions' change rule, expiry,
// texts cut to their fields) and the session "STRING(Progress)": its
// methods behind the owner check, and the stream of "update" messages to
// the app, at most every 250 ms on a change, every 5 s without one, ending
// after 30 s without a request.

#include "Libs/Progress/Progress.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/support/TestLog.h"

namespace {

using vdtest::VirtualFixture;

// Tests progress reporting on two levels: the table of running tasks by direct calls, and the
// service that streams it to the app. Each fixture empties the global table before and after a
// test, so ids begin at 1 again. The table tests watch the generation number, which moves when
// something worth showing has changed. The session tests pass the time into every request and task
// call, then count the messages queued on the virtual connection.
class ProgressTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        Progress_DisposeGlobal();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
    }
    void TearDown() override
    {
        Progress_DisposeGlobal();
        VLog_Shutdown();
    }
};

TEST_F(ProgressTable, SixteenEntriesAndTheChangeRule)
{
    uint32_t ids[17];
    for (int i = 0; i < 17; i++)
        ids[i] = Progress_Begin("Metrics", ("Calculating " + std::to_string(i)).c_str());
    for (int i = 0; i < 16; i++)
        EXPECT_EQ((uint32_t)i + 1, ids[i]);
    // A full table answers 0, which is therefore never a valid id.
    EXPECT_EQ(0u, ids[16]);
    EXPECT_EQ(16, Progress_Count());
    // Ending takes the id's address and zeroes it, so the holder cannot end a later entry by
    // mistake.
    Progress_End(&ids[3]);
    EXPECT_EQ(0u, ids[3]);
    EXPECT_EQ(15, Progress_Count());
    EXPECT_EQ(17u, Progress_Begin("Reports", "again"));  // the freed slot, a new id

    const uint32_t id = ids[0];
    // A small move is stored without a new generation: 0.5 to 0.503 is silent, 0.506 to 0.5111 is
    // not. Reaching 1.0 counts even from 0.999, a step of 0.001. Values above 1 are clamped, so
    // 1.7 after 1.0 is no change; negative and NaN inputs leave the stored value alone.
    struct {
        float total;
        bool changes;
        float stored;
    } steps[] = {
        {0.5f, true, 0.5f},   {0.503f, false, 0.503f}, {0.5f, false, 0.5f},     {0.506f, true, 0.506f},
        {0.5111f, true, 0.5111f},
        {0.999f, true, 0.999f}, {1.0f, true, 1.0f},    {1.7f, false, 1.0f},     {-1, false, 1.0f},
        {NAN, false, 1.0f},   {0.0f, true, 0.0f},
    };
    // Each step is measured from the value stored before it.
    for (const auto &s : steps) {
        const uint32_t before = Progress_Generation();
        Progress_Update(id, nullptr, -1, s.total);
        EXPECT_EQ(s.changes, Progress_Generation() != before) << s.total;
        // Entry 0 of the table is the one begun first, whose id is in use here.
        EXPECT_EQ(s.stored, Progress_At(0)->totalProgress) << s.total;
    }
    uint32_t before = Progress_Generation();
    // The -1 fractions mean "leave as is", so the text alone decides whether the generation moves;
    // repeating the same text does not.
    Progress_Update(id, "1 March 2025", -1, -1);
    EXPECT_EQ(before + 1, Progress_Generation());
    Progress_Update(id, "1 March 2025", -1, -1);
    EXPECT_EQ(before + 1, Progress_Generation());
    Progress_SetTask(id, std::string(100, 'x').c_str());
    // The field holds 47 characters and a NUL; longer text is cut, not refused.
    EXPECT_EQ(47u, std::strlen(Progress_At(0)->task));
    Progress_Update(99999, "none", 0.5f, 0.5f);  // an unknown id changes nothing

    json_t *j = Progress_ToJSON();
    json_t *first = json_array_get(json_object_get(j, "items"), 0);
    EXPECT_EQ((json_int_t)Progress_Generation(), json_integer_value(json_object_get(j, "generation")));
    EXPECT_STREQ("Metrics", json_string_value(json_object_get(first, "module")));
    EXPECT_STREQ("1 March 2025", json_string_value(json_object_get(first, "current")));
    EXPECT_TRUE(json_is_integer(json_object_get(first, "elapsed")));
    // The items were borrowed from the tree, so releasing the root frees them all.
    json_decref(j);
}

TEST_F(ProgressTable, EntriesWithoutUpdatesExpire)
{
    uint32_t a = Progress_Begin("Metrics", "a");
    const uint64_t begun = Progress_At(0)->lastUpdate;
    // The second entry starts 60 s later, so at the first one's limit of 120000 ms it is only half
    // as old and must survive.
    PlatformClock_Advance(60000);
    uint32_t b = Progress_Begin("Reports", "b");
    // At 119999 ms both entries remain; the limit itself is the first moment that expires one.
    Progress_Work(begun + Progress_STALE_MS - 1);
    EXPECT_EQ(2, Progress_Count());
    const uint32_t before = Progress_Generation();
    Progress_Work(begun + Progress_STALE_MS);
    EXPECT_EQ(1, Progress_Count());
    EXPECT_FALSE(Progress_IsActive(a));
    EXPECT_TRUE(Progress_IsActive(b));
    EXPECT_EQ(before + 1, Progress_Generation());
    EXPECT_EQ(1, TestLog_CountTagLines("Progress|Progress: expiring stale entry 'Metrics' / 'a' (no update for 120000 ms)"));
    // The first call zeroes the id, so the second is handed 0.
    Progress_End(&b);
    Progress_End(&b);  // twice: nothing more
}

int s_Authorize = 1;
// Installed as the owner check's hook; its answer is the same for whatever message or level it is
// given, so a test switches access with one variable.
int Authorize(const ComMessage *, int)
{
    return s_Authorize;
}

class ProgressSession : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        Progress_DisposeGlobal();
        g_OwnerTrust_AuthorizeHook = Authorize;
        s_Authorize = 1;
        ASSERT_EQ(0, ProgressService_Start());
        // A second start is harmless and reports 1, already running.
        ASSERT_EQ(1, ProgressService_Start());
    }
    void TearDown() override
    {
        ProgressService_Dispose();
        Progress_DisposeGlobal();
        g_OwnerTrust_AuthorizeHook = nullptr;
        VirtualFixture::TearDown();
    }
    // Sends one method to the service as if received at the given time. A caller that passes a
    // reply pointer owns the result and must release it; otherwise it is released here.
    int Ask(const char *method, uint64_t now, json_t **reply = nullptr, uint32_t type = ComMessage_Type_Request,
            bool decrypted = true)
    {
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = type;
        EXPECT_EQ(0, ComValue_SetString(&m.method, method, 0));
        m.cryptography.RSA_Decrypted = decrypted;
        json_t *r = nullptr;
        const int result = ProgressService_JSONMessageReceived(nullptr, &m, nullptr, &r, now);
        if (reply)
            *reply = r;
        else
            json_decref(r);
        ComValue_Clear(&m.method);
        return result;
    }
    // "update" messages queued for the app since the last call.
    int Updates()
    {
        int n = 0;
        // Walks the transport's queue directly. Counted messages are marked for removal, so the
        // next call does not count them again.
        for (LinkedListNode *q = pair.b.transport.queue.first; q; q = q->next) {
            auto *m = (ComMessage *)q->item;
            if (m->type == ComMessage_Type_UnAck && m->state != ComMessage_State_REMOVE &&
                m->method.type == ComValue_Type_STRING && std::strcmp(m->method.value.string, "update") == 0) {
                n++;
                m->state = ComMessage_State_REMOVE;
            }
        }
        return n;
    }
};

TEST_F(ProgressSession, MethodsBehindTheOwnerCheck)
{
    json_t *reply = nullptr;
    EXPECT_EQ(0, Ask("status", 1000, &reply));
    EXPECT_TRUE(json_is_false(json_object_get(reply, "streaming")));
    EXPECT_EQ(0, json_integer_value(json_object_get(reply, "count")));
    json_decref(reply);
    EXPECT_EQ(-1, Ask("nonsense", 1000, &reply));
    EXPECT_STREQ("Unknown method", json_string_value(reply));
    json_decref(reply);
    // A request that did not arrive encrypted is turned away even though the hook would allow it.
    EXPECT_EQ(-1, Ask("status", 1000, nullptr, ComMessage_Type_Request, false));
    EXPECT_EQ(0, Ask("status", 1000, nullptr, ComMessage_Type_UnAck));
    s_Authorize = 0;
    EXPECT_EQ(-403, Ask("read", 1000));
    s_Authorize = 1;
    // "load" turns the stream on just as "read" does in the next test.
    EXPECT_EQ(0, Ask("load", 1000, &reply));
    EXPECT_TRUE(json_is_true(json_object_get(reply, "streaming")));
    json_decref(reply);
    EXPECT_EQ(0, Ask("stop", 1000, &reply));
    EXPECT_TRUE(json_is_false(json_object_get(reply, "streaming")));
    json_decref(reply);
}

TEST_F(ProgressSession, TheStreamPushesOnChangesAndKeepsAlive)
{
    uint32_t id = Progress_Begin("Metrics", "Calculating energy");
    uint64_t now = 1000000;
    ASSERT_EQ(0, Ask("read", now));
    ProgressService_TaskFunc(nullptr, now);
    EXPECT_EQ(1, Updates());  // at once
    // Changes: at most one push per 250 ms.
    for (int i = 1; i <= 10; i++) {
        // The fraction grows by 0.1 every 50 ms, so every pass has a change to push and the
        // interval alone holds the count down.
        Progress_Update(id, nullptr, -1, 0.1f * (float)i);
        ProgressService_TaskFunc(nullptr, now + 50 * (uint64_t)i);
    }
    EXPECT_EQ(2, Updates());  // at +250 and +500
    // No change: one every 5 s.
    now += 1000;
    int quiet = 0;
    for (uint64_t t = now; t < now + 20000; t += 250) {
        // This request moves the end of the stream from 30 s after "read" to 30 s after this
        // moment, which lies beyond the loop.
        if (t == now + 10000) {
            EXPECT_EQ(0, Ask("status", t));  // the app is still there
        }
        ProgressService_TaskFunc(nullptr, t);
        quiet += Updates();
    }
    // The last push was at 1000500, so the quiet ones fall at 1005500, 1010500, 1015500 and
    // 1020500, before the loop ends at 1021000.
    EXPECT_EQ(4, quiet);
    // An unauthorised request does not keep it alive: 30 s after the last
    // request the pushes stop.
    s_Authorize = 0;
    EXPECT_EQ(-403, Ask("status", now + 25000));
    int late = 0;
    for (uint64_t t = now + 20000; t < now + 60000; t += 250) {
        ProgressService_TaskFunc(nullptr, t);
        late += Updates();
    }
    // Pushes follow at 1025500, 1030500, 1035500 and 1040500; the next would be past the end at
    // 1041000. Had the refused request counted, three more would have come.
    EXPECT_EQ(4, late);  // until now + 10000 + 30000
    json_t *reply = nullptr;
    s_Authorize = 1;
    EXPECT_EQ(0, Ask("status", now + 60000, &reply));
    // Asking for the status after the end does not start the stream again.
    EXPECT_TRUE(json_is_false(json_object_get(reply, "streaming")));
    json_decref(reply);
    Progress_End(&id);
}

}  // namespace
