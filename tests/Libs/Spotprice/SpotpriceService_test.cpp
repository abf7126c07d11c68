// ctest-labels: unit
// The service "Spotprice": off until enabled, it then holds the module and
// keeps the device "spotprice-device" with its eleven points (found again by
// its fixed id on the next start), publishes every 30 s only values that
// are prices (the module's no-data values never), and the area.

#include "Libs/Spotprice/SpotpriceService.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

#include "Libs/Services/Services.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/support/TestZone.h"

namespace {

using namespace vdtest;

// Runs the service and its module on top of the virtual-device fixture, with time and prices
// supplied by hand: SetUp fixes the wall clock, the test feeds in a day through
// Spotprice_StoreReply and calls the work functions itself, then reads the device's points back as
// text.
class SpotpriceServiceTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        std::error_code ec;
        std::filesystem::remove_all("TS", ec);
        std::filesystem::remove_all("apps", ec);
        VirtualFixture::SetUp();
        ASSERT_EQ(0, TimeSeriesRegistry_Initialize());
        ASSERT_EQ(0, Services_InitializeGlobal());
        applied = g_VeskCore.timezoneApplied;
        g_VeskCore.timezoneApplied = 1;
        saved = g_VeskCore.config;
        // Area 4 is what the area point must show once the module has read the config. No price
        // server is needed, since the test hands the prices over directly.
        g_VeskCore.config = json_loads(R"({"area":4,"spotprice":{"server":"https://127.0.0.1:1"}})", 0, nullptr);
        uint64_t ms = 0;
        ASSERT_EQ(0, Spotprice_ParseTime("2026-07-01T10:07:00+02:00", &ms));
        (void)SetSystemTimeMS(&ms);
        ASSERT_EQ(0, SpotpriceService_Initialize());
    }
    void TearDown() override
    {
        // The service goes first because it takes the module down with it; the module's aborted
        // requests then need worker passes to free themselves, and only after that are the config
        // and the registry released.
        SpotpriceService_Dispose();
        EXPECT_EQ(nullptr, g_Spotprice);
        const uint64_t now = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 64; i++)
            (void)StateMachineWorker_Work(&now);  // the aborted requests free themselves
        Services_DisposeGlobal();
        json_decref(g_VeskCore.config);
        g_VeskCore.config = saved;
        g_VeskCore.timezoneApplied = applied;
        TimeSeriesRegistry_Dispose();
        VirtualFixture::TearDown();
    }
    std::string Value(const char *point)
    {
        VirtualPoint *p = nullptr;
        // Without a device the lookup is not tried, and p is read only when the lookup succeeded.
        // "none" cannot be mistaken for a point's text, which has the form TYPE(value).
        return g_SpotpriceService->device && VirtualDevice_GetPoint(g_SpotpriceService->device, point, &p) == 0
                   ? Text(p->value)
                   : "none";
    }
    uint8_t applied = 0;
    json_t *saved = nullptr;
    ScopedTZ zone{"Europe/Stockholm"};
};

TEST_F(SpotpriceServiceTest, TheDeviceShowsOnlyRealPricesAndTheArea)
{
    Service *service = g_SpotpriceService->service;
    EXPECT_EQ(0, service->enabled) << "off by default";
    EXPECT_EQ(nullptr, g_Spotprice);
    ASSERT_EQ(0, Service_Enable(service));
    ASSERT_NE(nullptr, g_Spotprice);
    ASSERT_NE(nullptr, g_SpotpriceService->device);
    char id[37];
    SpotpriceService_DeviceId(id);
    EXPECT_STREQ(id, g_SpotpriceService->device->id.text);
    for (const char *name : SpotpriceService_PointNames)
        EXPECT_NE("none", Value(name)) << name;

    // No prices yet: the module's no-data values are not published.
    EXPECT_EQ(0, SpotpriceService_Work(g_SpotpriceService, 1000));
    // The module's minimum without prices is 9999999, so a published no-data value would show here
    // instead of 0.00.
    EXPECT_EQ("FLOAT(0.00)", Value("today_min"));
    EXPECT_EQ("FLOAT(0.00)", Value("today_avg"));
    EXPECT_EQ("UI8(0)", Value("area"));

    std::string day = "[";
    // 96 quarters rising by 0.001 SEK: n = 40 gives 10:00 and 1.040 SEK, which is the 104.00 öre
    // expected for the clock's 10:07. The last, n = 95, gives 109.50.
    for (int n = 0; n < 96; n++) {
        char item[160];
        std::snprintf(item, sizeof item, "%s{\"SEK_per_kWh\":%.3f,\"time_start\":\"2026-07-01T%02d:%02d:00+02:00\"}",
                      n ? "," : "", 1 + n / 1000.0, n / 4, n % 4 * 15);
        day += item;
    }
    day += "]";
    ASSERT_EQ(96, Spotprice_StoreReply(g_Spotprice, day.data(), (uint32_t)day.size()));
    Spotprice_UpdateWork(g_Spotprice->updateTask, 0);  // reads the area too
    // The previous publishing was at 1000, so 20000 is 19 s later and too early, while 31000 is
    // exactly 30 s later and publishes.
    EXPECT_EQ(0, SpotpriceService_Work(g_SpotpriceService, 20000));
    EXPECT_EQ("FLOAT(0.00)", Value("now")) << "not before 30 s";
    EXPECT_EQ(0, SpotpriceService_Work(g_SpotpriceService, 31000));
    EXPECT_EQ("FLOAT(104.00)", Value("now"));
    EXPECT_EQ("FLOAT(100.00)", Value("today_min"));
    EXPECT_EQ("FLOAT(109.50)", Value("today_max"));
    EXPECT_EQ("UI8(4)", Value("area"));

    // Off and on again: the same device, found by its id.
    const int devices = g_VirtualManager->devices.count;
    ASSERT_EQ(0, Service_Disable(service));
    EXPECT_EQ(nullptr, g_Spotprice);
    EXPECT_EQ(nullptr, g_SpotpriceService->device);
    ASSERT_EQ(0, Service_Enable(service));
    EXPECT_EQ(devices, g_VirtualManager->devices.count);
    EXPECT_STREQ(id, g_SpotpriceService->device->id.text);
    json_t *got = g_SpotpriceService->model->get(g_SpotpriceService->model->context);
    // The delimiter x is needed because the text itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    EXPECT_EQ(R"x({"description":"Spot price (öre/kWh)"})x", Dump(got));
    json_decref(got);
}

}  // namespace
