// Logged points: a point with a log interval writes its value into the time
// series named after its device and name, one sample at each slot boundary
// of the wall clock (reached on the monotonic clock, with the two stepped
// apart), keeps an existing series' interval, works on without a series it
// cannot have, and after a commit of its device's data the one point of that
// name writes on.

#include "Libs/VirtualDevice/VirtualPoint.h"

#include "Libs/MD5.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/support/TestSupport.h"

#include <filesystem>

using namespace vdtest;
namespace fs = std::filesystem;

namespace {

const char kId[] = "77777777-2222-4333-8444-555555555555";

class VirtualPointLogTest : public VirtualFixture {
protected:
    uint8_t clockWasSet = 0;

    void SetUp() override
    {
        std::error_code ec;
        fs::remove_all("TS", ec);
        // Samples are placed on the wall clock only once it holds a real time.
        clockWasSet = g_SystemTimeMS_IsSet;
        g_SystemTimeMS_IsSet = 1;
        VirtualFixture::SetUp();
        ASSERT_GE(TimeSeriesRegistry_Initialize(), 0);
        test.Register();
    }

    void TearDown() override
    {
        VirtualManager_Dispose();  // the points give their series back
        EXPECT_EQ(0, g_TimeSeriesRegistry ? g_TimeSeriesRegistry->entries.count : 0);
        TimeSeriesRegistry_Dispose();
        VirtualFixture::TearDown();
        g_SystemTimeMS_IsSet = clockWasSet;
    }

    VirtualDevice *MakeLogged(const std::string &point)
    {
        return MakeDevice(std::string(R"J({"id": ")J") + kId + R"J(", "name": "log", "data": {"points": [)J" +
                          point + "]}}");
    }

    // The series uuid of a point: the MD5 of "cdb-<device>-<name>" as the 16 bytes.
    static std::string SeriesOf(const char *name)
    {
        uuid u;
        EXPECT_EQ(0, uuid_GenerateHash(&u, Test_Cat({"cdb-", kId, "-", name}).c_str()));
        return u.text;
    }

    static std::string Sample(TimeSeries *series, uint64_t time)
    {
        ComValue v{};
        uint64_t t = time;
        int r = TimeSeries_GetValue(series, &t, &v, TimeSeries_Mode_Exact);
        return r == 0 ? Text(v) : "none";
    }
};

TEST_F(VirtualPointLogTest, ALoggedPointWritesOneSampleAtEachSlotBoundaryOfTheWallClock)
{
    VirtualDevice *d = MakeLogged(R"J({"name": "Temp", "direction": 1, "type": 10, "unit": "°C",
                                       "value": "FLOAT(20.5)", "logInterval": 60000})J");
    VirtualPoint *p = Point(d, "Temp");
    const std::string id = SeriesOf("Temp");
    ASSERT_NE(p->logSeries, nullptr);
    EXPECT_EQ(1, p->logHeld);
    EXPECT_STREQ(p->logUuid.text, id.c_str());
    json_t *data = VirtualPoint_GetData(p);
    EXPECT_EQ(jansson_readString(data, "logUUID"), id);
    jansson_free(data);
    TimeSeries *series = p->logSeries;
    EXPECT_EQ(60000u, series->header.interval);
    EXPECT_EQ(ComValue_Type_FLOAT, series->header.type);
    EXPECT_STREQ(series->header.unit, "°C");
    char *name = nullptr;
    char *description = nullptr;
    ASSERT_EQ(0, TimeSeriesMeta_Get(id.c_str(), &name, &description));
    EXPECT_STREQ(name, "Temp");
    EXPECT_EQ(std::string(description), std::string("VirtualPoint log ") + kId + ".Temp");
    WAllocator_Free(name);
    WAllocator_Free(description);

    // The wall clock starts on a slot boundary, the monotonic clock elsewhere.
    const uint64_t w0 = SystemTimeMS(nullptr);
    const uint64_t m0 = SystemMonotonicMS(nullptr);
    VirtualPoint_Work(p, m0);
    EXPECT_EQ(m0 + 60000, p->nextLogTime);
    VirtualPoint_Work(p, m0 + 59999);
    EXPECT_EQ(Sample(series, w0 + 60000), "none");
    PlatformClock_Advance(60000);
    VirtualPoint_Work(p, m0 + 60000);
    EXPECT_EQ(Sample(series, w0 + 60000), "FLOAT(20.50)");
    EXPECT_EQ(m0 + 120000, p->nextLogTime);

    // A value set within a slot shows at its end.
    ComValue v = Val("FLOAT(22)");
    ASSERT_EQ(0, VirtualPoint_SetValue(p, &v));
    PlatformClock_Advance(30000);
    VirtualPoint_Work(p, m0 + 90000);
    EXPECT_EQ(Sample(series, w0 + 90000), "FLOAT(20.50)") << "the slot keeps what its boundary stored";

    // The wall clock steps ten minutes ahead: the due sample goes into the
    // slot of the wall clock's now, and the next boundary follows the step.
    PlatformClock_SetWall(SystemTimeMS(nullptr) + 600000);
    PlatformClock_Advance(30000);
    VirtualPoint_Work(p, m0 + 120000);
    EXPECT_EQ(Sample(series, w0 + 720000), "FLOAT(22.00)");
    EXPECT_EQ(Sample(series, w0 + 120000), "none");
    EXPECT_EQ(m0 + 180000, p->nextLogTime);

    // The point's end gives the series back; its file stays.
    ASSERT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
    EXPECT_EQ(0, TimeSeriesRegistry_HasWriter(id.c_str()));
    EXPECT_TRUE(fs::exists("TS/" + id + ".ts"));
}

TEST_F(VirtualPointLogTest, AnExistingSeriesKeepsItsIntervalAndTheDescriptionNamesThePoint)
{
    const std::string id = SeriesOf("Flow");
    TimeSeries *series = nullptr;
    ASSERT_EQ(1, TimeSeriesRegistry_Acquire(id.c_str(), 1, &series));
    ASSERT_EQ(0, TimeSeries_Create(series, 0, 10000, ComValue_Type_I32));
    ASSERT_EQ(0, TimeSeriesRegistry_Release(id.c_str(), 1));

    VirtualDevice *d = MakeLogged(R"J({"name": "Flow", "direction": 1, "type": 7, "description": "main flow",
                                       "logInterval": 60000})J");
    VirtualPoint *p = Point(d, "Flow");
    ASSERT_NE(p->logSeries, nullptr);
    EXPECT_EQ(10000u, p->logSeries->header.interval);
    const uint64_t m0 = SystemMonotonicMS(nullptr);
    VirtualPoint_Work(p, m0);
    EXPECT_EQ(m0 + 10000, p->nextLogTime);
    char *name = nullptr;
    char *description = nullptr;
    ASSERT_EQ(0, TimeSeriesMeta_Get(id.c_str(), &name, &description));
    EXPECT_STREQ(description, "main flow");
    WAllocator_Free(name);
    WAllocator_Free(description);
}

TEST_F(VirtualPointLogTest, APointWhoseSeriesHasAWriterWorksOnWithout)
{
    const std::string id = SeriesOf("Temp");
    TimeSeries *series = nullptr;
    ASSERT_EQ(1, TimeSeriesRegistry_Acquire(id.c_str(), 1, &series));
    ASSERT_EQ(0, TimeSeries_Create(series, 0, 60000, ComValue_Type_FLOAT));
    VirtualDevice *d = MakeLogged(R"J({"name": "Temp", "direction": 1, "type": 10, "logInterval": 60000})J");
    VirtualPoint *p = Point(d, "Temp");
    EXPECT_EQ(p->logSeries, nullptr);
    EXPECT_EQ(0, p->logHeld);
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualPoint|VirtualPoint: TimeSeriesRegistry_Acquire failed: -1"));
    json_t *data = VirtualPoint_GetData(p);
    EXPECT_TRUE(json_is_null(json_object_get(data, "logUUID")));
    jansson_free(data);
    VirtualPoint_Work(p, SystemMonotonicMS(nullptr) + 120000);
    ASSERT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
    EXPECT_EQ(1, TimeSeriesRegistry_HasWriter(id.c_str())) << "the other writer keeps it";
    ASSERT_EQ(0, TimeSeriesRegistry_Release(id.c_str(), 1));
}

TEST_F(VirtualPointLogTest, AfterACommitTheOnePointOfThatNameLogsOn)
{
    const std::string points = R"J({"name": "Temp", "direction": 1, "type": 10, "logInterval": 60000})J";
    VirtualDevice *d = MakeLogged(points);
    const std::string id = SeriesOf("Temp");
    json_t *fresh = Json(R"J({"points": [)J" + points + R"J(, {"name": "More", "type": 1}]})J");
    ASSERT_EQ(0, VirtualDevice_SetData(d, fresh));
    jansson_free(fresh);
    ASSERT_EQ(0, VirtualDevice_CommitData(d));
    EXPECT_EQ(1, CountPoints(d, "Temp"));
    VirtualPoint *p = Point(d, "Temp");
    EXPECT_EQ(1, p->logHeld) << "the rebuilt point has the series";
    EXPECT_EQ(0, TestLog_CountTagLines("TimeSeriesRegistry_Acquire failed"));
    const uint64_t w0 = SystemTimeMS(nullptr);
    const uint64_t m0 = SystemMonotonicMS(nullptr);
    VirtualPoint_Work(p, m0);
    PlatformClock_Advance(60000);
    VirtualPoint_Work(p, m0 + 60000);
    EXPECT_EQ(Sample(p->logSeries, w0 + 60000), "FLOAT(0.00)");
}

}  // namespace
