// ctest-labels: unit
// The metrics engine with its definitions over real series and points: the
// ordered catch-up (one slot per pass, progress while more than two slots
// behind), lateness and the schedule offset, the live value, non-finite
// results stored as 0, integer and BOOL outputs, the trigger's one-second
// debounce, the shared budget that rotates, the history newest first, the
// requests and their errors, a delete that keeps the metric when its file
// stays, an output series kept in a zone half an hour off the hour, and a
// stopped engine that the device model no longer reaches.

#include "Libs/Metrics/MetricsEngine.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Platform.h"
#include "Libs/Progress/Progress.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestZone.h"

namespace fs = std::filesystem;

namespace {

using vdtest::VirtualFixture;

constexpr uint64_t T0 = 1767225600000;  // 2026-01-01 00:00 UTC
constexpr uint64_t Q = 900000;
const char kSource[] = "5e000000-0000-4000-8000-000000000001";

class MetricsEngineTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        std::error_code ec;
        fs::remove_all("metrics", ec);
        fs::remove_all("TS", ec);
        VirtualFixture::SetUp();
        ASSERT_EQ(0, TimeSeriesRegistry_Initialize());
        Progress_DisposeGlobal();
        applied = g_VeskCore.timezoneApplied;
        g_VeskCore.timezoneApplied = 1;
        Wall(T0 + 10 * Q + 60000);  // 02:31
    }
    void TearDown() override
    {
        MetricsEngine_Dispose(engine);
        engine = nullptr;
        if (source)
            (void)TimeSeriesRegistry_Release(kSource, 1);
        TimeSeriesRegistry_Dispose();
        Progress_DisposeGlobal();
        g_VeskCore.timezoneApplied = applied;
        VirtualFixture::TearDown();
    }
    void Wall(uint64_t ms)
    {
        PlatformClock_SetWall(ms);
        (void)SetSystemTimeMS(&ms);
    }
    // A source of quarters from T0 with value i + 1 in quarter i.
    void Source(int quarters)
    {
        ASSERT_GE(TimeSeriesRegistry_Acquire(kSource, 1, &source), 0);
        ASSERT_EQ(0, TimeSeries_Create(source, T0, Q, ComValue_Type_FLOAT));
        for (int i = 0; i < quarters; i++) {
            ComValue v{};
            ComValue_SetFloat(&v, (float)(i + 1), 1);
            uint64_t t = T0 + (uint64_t)i * Q;
            ASSERT_EQ(0, TimeSeries_SetValue(source, &t, &v, 1));
        }
    }
    void Start()
    {
        ASSERT_EQ(0, MetricsEngine_Initialize(&engine));
    }
    json_t *Request(const char *method, const std::string &body, int *result = nullptr)
    {
        ComMessage m;
        ComMessage_Clear(&m);
        (void)ComValue_SetString(&m.method, method, 0);
        json_t *b = body.empty() ? nullptr : json_loads(body.c_str(), 0, nullptr);
        json_t *reply = nullptr;
        const int r = MetricsEngine_HandleMessage(engine, &m, b, &reply);
        if (result)
            *result = r;
        json_decref(b);
        return reply;
    }
    std::string Create(const std::string &definition)
    {
        json_t *r = Request("create", definition);
        const char *id = json_string_value(json_object_get(r, "id"));
        std::string s = id ? id : std::string("error: ") + (json_string_value(json_object_get(r, "error")) ?: "");
        json_decref(r);
        return s;
    }
    MetricsDefinition *Find(const std::string &id)
    {
        for (LinkedListNode *n = engine->definitions.first; n; n = n->next)
            if (id == static_cast<MetricsDefinition *>(n->item)->id.text)
                return static_cast<MetricsDefinition *>(n->item);
        return nullptr;
    }
    // One engine pass at the monotonic now, which moves on by a minute.
    void Pass()
    {
        now += 60000;
        MetricsEngine_Work(engine, now);
    }
    std::string Sum(const std::string &extra = "")
    {
        return R"({"name": "Energy", "startTime": )" + std::to_string(T0) +
               R"(, "sources": [{"id": "a", "source": ")" + kSource + R"("}], "expression": "sum(a) ")" + extra +
               "}";
    }
    std::vector<std::pair<uint64_t, double>> History(const std::string &id, int count = 100)
    {
        json_t *r = Request("get", R"({"id": ")" + id + R"(", "history": )" + std::to_string(count) + "}");
        std::vector<std::pair<uint64_t, double>> h;
        json_t *list = json_object_get(r, "history");
        for (size_t i = 0; i < json_array_size(list); i++) {
            json_t *e = json_array_get(list, i);
            h.push_back({(uint64_t)json_integer_value(json_object_get(e, "time")),
                         json_number_value(json_object_get(e, "value"))});
        }
        json_decref(r);
        return h;
    }
    MetricsEngine *engine = nullptr;
    TimeSeries *source = nullptr;
    uint64_t now = 5000000;
    uint8_t applied = 0;
};

TEST_F(MetricsEngineTest, CatchesUpOneSlotPerPassWithProgress)
{
    Source(12);
    Start();
    const std::string id = Create(Sum());
    ASSERT_EQ(36u, id.size()) << id;
    MetricsDefinition *d = Find(id);
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(fs::exists("metrics/" + id + ".json"));
    // The setup pass closes the first slot; ten quarters are closable by
    // 02:31, one per pass, with progress while more than two behind.
    int maxProgress = 0;
    std::vector<uint64_t> slots;
    for (int i = 0; i < 15; i++) {
        Pass();
        maxProgress = std::max(maxProgress, Progress_Count());
        slots.push_back(d->currentSlot);
    }
    EXPECT_EQ(1, maxProgress);
    EXPECT_EQ(0, Progress_Count());
    EXPECT_EQ(T0 + 10 * Q, d->currentSlot);
    for (size_t i = 1; i < slots.size(); i++)
        EXPECT_LE(slots[i] - slots[i - 1], Q) << "at most one slot per pass";
    const auto h = History(id, 3);
    ASSERT_EQ(3u, h.size());
    EXPECT_EQ(T0 + 9 * Q, h[0].first);  // newest first
    EXPECT_EQ(10, h[0].second);
    EXPECT_EQ(T0 + 7 * Q, h[2].first);
    EXPECT_EQ(10u, History(id, 100).size());
    // The live value of the open slot 02:30-02:45 (its first sample, 11).
    ASSERT_NE(nullptr, d->livePoint);
    EXPECT_EQ(11, d->livePoint->value.value.d);
    json_t *list = Request("list", "{}");
    EXPECT_EQ(10, json_number_value(json_object_get(json_array_get(list, 0), "lastValue")));
    EXPECT_EQ(900000, json_integer_value(json_object_get(json_array_get(list, 0), "interval")));
    json_decref(list);

    // After a restart the metric goes on after its last stored slot.
    MetricsEngine_Dispose(engine);
    engine = nullptr;
    Wall(T0 + 12 * Q + 60000);
    Start();
    d = Find(id);
    ASSERT_NE(nullptr, d);
    Pass();
    EXPECT_EQ(T0 + 11 * Q, d->currentSlot);
    Pass();
    EXPECT_EQ(T0 + 12 * Q, d->currentSlot);
    EXPECT_EQ(12u, History(id).size());
}

TEST_F(MetricsEngineTest, LatenessOffsetAndOutputs)
{
    Source(4);  // quarters 0..3 only
    Start();
    // Without data past 01:00 the slots there cannot be evaluated: with a
    // lateness of two source intervals they wait until 30 minutes after
    // their end, then are skipped.
    const std::string late = Create(Sum(R"(, "maxLatenessIntervals": 2, "expression": "avg(a) ")"));
    MetricsDefinition *d = Find(late);
    ASSERT_NE(nullptr, d);
    Wall(T0 + 5 * Q + 1000);  // 01:15
    for (int i = 0; i < 10; i++)
        Pass();
    EXPECT_EQ(T0 + 4 * Q, d->currentSlot);  // 01:00-01:15 waits until 01:45
    Wall(T0 + 7 * Q);
    for (int i = 0; i < 10; i++)
        Pass();
    EXPECT_EQ(T0 + 5 * Q, d->currentSlot);
    EXPECT_EQ(4u, History(late).size());

    // A schedule offset of 5 minutes: the slot 00:00-00:15 closes at 00:20.
    const std::string offset = Create(R"({"name": "Offset", "startTime": )" + std::to_string(T0) +
                                      R"(, "scheduleOffsetMs": 300000, "sources": [{"id": "a", "source": ")" + kSource +
                                      R"("}], "expression": "sum(a) "})");
    MetricsDefinition *o = Find(offset);
    Wall(T0 + Q + 299000);
    Pass();
    EXPECT_EQ(T0, o->currentSlot);
    Wall(T0 + Q + 300000);
    Pass();
    Pass();
    EXPECT_EQ(T0 + Q, o->currentSlot);

    // Outputs: a result that is no number is stored as 0; integers toward
    // zero, saturated; BOOL true for non-zero.
    struct {
        const char *type;
        const char *expression;
        double stored;
    } outputs[] = {
        {"FLOAT", "max(a) * 1000000 * 1000000 * 1000000 * 1000000 * 1000000 * 1000000 * 1000000", 0},
        {"INT8", "sum(a) * 100 - 0.5", 99},
        {"INT8", "sum(a) * 1000", 127},
        {"UINT8", "0 - sum(a)", 0},
        {"BOOL", "sum(a) - 1", 0},
        {"BOOL", "sum(a) + 0.5", 1},
        {"DOUBLE", "sum(a) / 4", 0.25},
    };
    int k = 0;
    for (const auto &c : outputs) {
        SCOPED_TRACE(std::string(c.type) + " " + c.expression);
        Wall(T0 + 4 * Q);
        const std::string id = Create(R"({"name": "Out)" + std::to_string(k++) + R"(", "startTime": )" +
                                      std::to_string(T0) + R"(, "sources": [{"id": "a", "source": ")" + kSource +
                                      R"("}], "expression": ")" + c.expression + R"(", "output": {"type": ")" + c.type +
                                      R"(", "unit": "kWh-long-unit"}})");
        MetricsDefinition *m = Find(id);
        ASSERT_NE(nullptr, m);
        EXPECT_STREQ("kWh-long", m->unit);
        for (int i = 0; i < 3; i++)
            Pass();
        ASSERT_NE(nullptr, m->output);
        uint64_t t = T0;
        ComValue v{};
        ASSERT_EQ(0, TimeSeries_GetValue(m->output, &t, &v, 0));
        EXPECT_EQ(c.stored, ComValue_ToDouble(&v));
    }
}

TEST_F(MetricsEngineTest, TheTriggerRecomputesOncePerSecond)
{
    Source(12);
    Start();
    const std::string id = Create(Sum());
    MetricsDefinition *d = Find(id);
    for (int i = 0; i < 15; i++)
        Pass();
    ASSERT_EQ(T0 + 10 * Q, d->currentSlot);
    ASSERT_NE(nullptr, d->triggerPoint);
    auto write = [&] {
        ComValue on{};
        on.type = ComValue_Type_BOOL;
        on.size = 1;
        on.value.boolean = 1;
        ComValue_Assign(&d->triggerPoint->received, &on);
    };
    write();
    Pass();
    EXPECT_EQ(T0 + Q, d->currentSlot);  // back to the start; the first slot closed again
    EXPECT_EQ(0, d->triggerPoint->received.value.boolean);  // a pulse: reset
    // Written again within the second: the same trigger.
    for (int i = 0; i < 5; i++)
        Pass();
    const uint64_t at = d->currentSlot;
    write();
    Wall(T0 + 10 * Q + 60500);
    now += 1;
    MetricsEngine_Work(engine, now);
    EXPECT_GE(d->currentSlot, at);
    write();
    Wall(T0 + 10 * Q + 62000);
    Pass();
    EXPECT_EQ(T0 + Q, d->currentSlot);
}

TEST_F(MetricsEngineTest, TheBudgetRotatesSoEveryMetricProgresses)
{
    Source(96);
    Wall(T0 + 95 * Q);
    Start();
    // Hour slots of two sources with a meter: a slot takes some twenty
    // reads, so a pass of 512 serves a few dozen of a hundred metrics.
    std::vector<std::string> ids;
    for (int i = 0; i < 100; i++)
        ids.push_back(Create(R"({"name": "M)" + std::to_string(i) + R"(", "interval": 3600000, "startTime": )" +
                             std::to_string(T0) + R"(, "sources": [{"id": "a", "source": ")" + kSource +
                             R"("}, {"id": "b", "source": ")" + kSource + R"("}], "expression": "delta(a) + sum(b) "})"));
    // In thirty passes the budget serves some of them only...
    for (int i = 0; i < 30; i++)
        Pass();
    int moved = 0;
    for (const std::string &id : ids)
        moved += Find(id)->currentSlot > T0;
    EXPECT_LT(moved, 100);
    // ...but as the first claim goes round, every one.
    for (int i = 0; i < 100; i++)
        Pass();
    for (const std::string &id : ids)
        EXPECT_GT(Find(id)->currentSlot, T0) << id;
}

TEST_F(MetricsEngineTest, RequestsAndTheirErrors)
{
    Start();
    struct {
        const char *method;
        std::string body;
        int result;
        const char *error;
    } cases[] = {
        {"nope", "{}", -3, "Unknown method"},
        {"get", "", 0, "Missing request body"},
        {"get", "{}", 0, "Missing 'id'"},
        {"get", R"({"id": "00000000-0000-4000-8000-000000000099"})", 0, "Metric not found"},
        {"create", "", 0, "Missing request body"},
        {"create", R"({"name": "x"})", 0, "Failed to initialize metric"},
        {"create", R"({"interval": -900000, "sources": [{"id": "a", "source": "s"}], "expression": "sum(a) "})", 0,
         "Failed to initialize metric"},
        {"create", R"({"interval": "hourly", "sources": [{"id": "a", "source": "s"}], "expression": "sum(a) "})", 0,
         "Failed to initialize metric"},
        {"create", R"({"sources": [], "expression": "sum(a) "})", 0, "Failed to initialize metric"},
        {"create", R"({"sources": [{"id": "a", "source": "s"}], "expression": "sum(b) "})", 0,
         "Failed to initialize metric"},
        {"update", R"({"id": "00000000-0000-4000-8000-000000000099"})", 0, "Metric not found"},
        {"delete", "{}", 0, "Missing 'id'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        int r = 99;
        json_t *reply = Request(c.method, c.body, &r);
        EXPECT_EQ(c.result, r);
        EXPECT_TRUE(json_is_false(json_object_get(reply, "ok")));
        EXPECT_STREQ(c.error, json_string_value(json_object_get(reply, "error")));
        json_decref(reply);
    }
    // The method from the body when the message has none.
    ComMessage m;
    ComMessage_Clear(&m);
    json_t *body = json_pack("{s:s}", "method", "list");
    json_t *reply = nullptr;
    EXPECT_EQ(0, MetricsEngine_HandleMessage(engine, &m, body, &reply));
    EXPECT_TRUE(json_is_array(reply));
    json_decref(reply);
    json_decref(body);
    ComMessage_Clear(&m);
    reply = nullptr;
    EXPECT_EQ(-2, MetricsEngine_HandleMessage(engine, &m, nullptr, &reply));
    json_decref(reply);

    // Create with a given id, then again: refused. Without a start time the
    // current slot is stored (no history computed).
    const std::string id = Create(R"({"id": "5E000000-0000-4000-8000-0000000000AA", "name": "Given", "sources": [{"id": "a", "source": ")" +
                                  std::string(kSource) + R"("}], "expression": "sum(a) "})");
    EXPECT_EQ("5e000000-0000-4000-8000-0000000000aa", id);
    EXPECT_EQ("error: A metric with this id already exists",
              Create(R"({"id": ")" + id + R"(", "sources": [{"id": "a", "source": "s"}], "expression": "sum(a) "})"));
    json_t *full = Request("list", R"({"definitions": true})");
    EXPECT_STREQ("2026-01-01 02:30:00", json_string_value(json_object_get(json_array_get(full, 0), "startTime")));
    json_decref(full);
    json_t *summaries = Request("list", R"({"definitions": 1})");
    EXPECT_EQ(nullptr, json_object_get(json_array_get(summaries, 0), "sources"));
    json_decref(summaries);
    json_t *get = Request("get", R"({"id": ")" + id + R"(", "history": -5})");
    EXPECT_EQ(nullptr, json_object_get(get, "history"));
    EXPECT_TRUE(json_is_object(json_object_get(get, "definition")));
    json_decref(get);

    // Update: a new name makes new points; the old ones go.
    MetricsDefinition *d = Find(id);
    ASSERT_NE(nullptr, d->livePoint);
    json_t *u = Request("update", R"({"id": ")" + id + R"(", "name": "Renamed"})");
    EXPECT_STREQ("Updated", json_string_value(json_object_get(u, "message")));
    json_decref(u);
    EXPECT_EQ(0, CountPoints(engine->device, "metrics/Given/live"));
    EXPECT_EQ(1, CountPoints(engine->device, "metrics/Renamed/live"));
    EXPECT_EQ(1, CountPoints(engine->device, "metrics/Renamed/trigger"));

    // Delete: the file, the points and the output series go; a file that
    // cannot be removed keeps the metric.
    const std::string file = "metrics/" + id + ".json";
    fs::remove(file);
    fs::create_directories(file + "/blocked");  // a folder in its place cannot be removed as a file
    json_t *kept = Request("delete", R"({"id": ")" + id + R"("})");
    EXPECT_STREQ("Failed to delete metric file", json_string_value(json_object_get(kept, "error")));
    json_decref(kept);
    EXPECT_NE(nullptr, Find(id));
    fs::remove_all(file);
    Test_WriteFile(file, "{}");
    json_t *deleted = Request("delete", R"({"id": ")" + id + R"("})");
    EXPECT_STREQ("Deleted", json_string_value(json_object_get(deleted, "message")));
    json_decref(deleted);
    EXPECT_EQ(nullptr, Find(id));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(0, CountPoints(engine->device, "metrics/Renamed/live"));
}

TEST_F(MetricsEngineTest, LoadingRefusesBadDefinitions)
{
    struct {
        const char *json;
        int result;
    } cases[] = {
        {R"({})", -2},
        {R"({"id": "nope"})", -3},
        {R"({"id": "5e000000-0000-4000-8000-000000000002", "interval": 0})", -4},
        {R"({"id": "5e000000-0000-4000-8000-000000000002", "interval": -5})", -4},
        {R"({"id": "5e000000-0000-4000-8000-000000000002", "interval": "hourly"})", -4},
        {R"({"id": "5e000000-0000-4000-8000-000000000002"})", -5},
        {R"({"id": "5e000000-0000-4000-8000-000000000002", "sources": []})", -6},
        {R"({"id": "5e000000-0000-4000-8000-000000000002", "sources": [{"id": "a"}]})", -8},
        {R"({"id": "5e000000-0000-4000-8000-000000000002", "sources": [{"id": "a"}], "expression": "((("})", -9},
        {R"({"id": "5e000000-0000-4000-8000-000000000002", "sources": [{"id": "a"}], "expression": "sum(a) ",
            "pollInterval": 0, "startTime": "2024-03-15 10:00", "interval": "monthly"})", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        json_t *doc = json_loads(c.json, 0, nullptr);
        MetricsDefinition *d = nullptr;
        EXPECT_EQ(c.result, MetricsDefinition_InitializePtr(doc, &d));
        if (d) {
            EXPECT_EQ(60000u, d->pollInterval);
            EXPECT_STREQ("2024-03-01", json_string_value(json_object_get(doc, "startTime")));
            MetricsDefinition_DisposePtr(&d);
        }
        json_decref(doc);
    }
}

TEST_F(MetricsEngineTest, ADailyOutputHalfAnHourOffTheHourKeepsItsSeries)
{
    const ScopedTZ tz("IST-5:30");
    Source(96);
    Wall(T0 + 3 * 86400000);
    Start();
    const std::string id = Create(R"({"name": "Daily", "interval": "daily", "startTime": ")" + std::string("2025-12-30") +
                                  R"(", "sources": [{"id": "a", "source": ")" + kSource +
                                  R"("}], "expression": "count(a) "})");
    for (int i = 0; i < 5; i++)
        Pass();
    const size_t stored = History(id).size();
    EXPECT_GE(stored, 3u);
    // Another start sets the series up again: it is the same series.
    MetricsEngine_Dispose(engine);
    engine = nullptr;
    Start();
    Pass();
    EXPECT_EQ(stored, History(id).size());
}

TEST_F(MetricsEngineTest, AStoppedEngineIsNotReachedThroughTheModel)
{
    Start();
    VirtualModel *model = VirtualManager_GetModel("metrics");
    ASSERT_NE(nullptr, model);
    EXPECT_EQ(engine, model->context);
    MetricsEngine_Dispose(engine);
    engine = nullptr;
    EXPECT_EQ(nullptr, model->context);
    // What the manager would do when the device loads again now.
    VirtualDevice *device = nullptr;
    char id[37];
    MetricsEngine_DeviceId(id);
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(id, &device));
    EXPECT_EQ(-1, model->create(model, model->context, nullptr, device));
    EXPECT_EQ(0, model->destroy(model->context, id));
    // A new start takes the model again.
    Start();
    EXPECT_EQ(engine, model->context);
}

}  // namespace
