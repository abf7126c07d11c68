// The booking engine's test fixture: a data folder with the service
// registry, the calendar service and the engine, a zone of UTC, the wall
// clock set; helpers to configure providers, connect calendars, tick the
// engine on explicit clocks and ask its methods.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "Libs/BNS/BNSService.h"
#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace bnstest {

constexpr const char kCal[3][37] = {"c0ffee00-0000-4000-8000-00000000000a", "c0ffee00-0000-4000-8000-00000000000b",
                                    "c0ffee00-0000-4000-8000-00000000000c"};
constexpr const char kCustomer[] = "0c000000-0000-4000-8000-000000000001";
constexpr const char kRoom1[] = "0e000000-0000-4000-8000-000000000001";
constexpr const char kRoom2[] = "0e000000-0000-4000-8000-000000000002";
constexpr const char kClientID[] = "c11e0700-0000-4000-8000-000000000001";
constexpr const char kClientKey[] = "5ec7e700-0000-4000-8000-000000000001";
constexpr uint64_t kWall = 1782901800000;  // Wednesday 2026-07-01 10:30 UTC
constexpr uint64_t kDay = 86400000;

class BNSFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        live = g_WAllocator_Test.live;
        std::error_code ec;
        for (const char *d : {"calendars", "apps", "bns"})
            std::filesystem::remove_all(d, ec);
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Services_InitializeGlobal());
        g_SystemTimeMS_IsSet = 1;
        zoneApplied = g_VeskCore.timezoneApplied;
        g_VeskCore.timezoneApplied = 1;
        ASSERT_EQ(0, DeviceCalendarService_Initialize());
        if (startEngine) {
            ASSERT_EQ(0, BNSService_Initialize());
            // The test ticks the engine on its own clocks; the service's
            // task, which the worker runs too, must not.
            g_BNSService->service->work = nullptr;
        }
    }
    void TearDown() override
    {
        BNSService_Dispose();
        DeviceCalendarService_Dispose();
        for (int i = 0; i < 4; i++)
            StateMachineWorker_Work(nullptr);  // an aborted request frees itself
        EXPECT_EQ(nullptr, g_DeviceCalendar_SyncHook);
        EXPECT_EQ(nullptr, g_DeviceCalendarService_ProvidersHook);
        Services_DisposeGlobal();
        StateMachineWorker_Dispose();
        g_OwnerTrust_AuthorizeHook = nullptr;
        g_VeskCore.timezoneApplied = zoneApplied;
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }

    // A provider object for the settings.
    static std::string Provider(const std::string &id, const std::string &url, const std::string &more = "")
    {
        return R"({"id":")" + id + R"(","url":")" + url + R"(","clientKey":")" + kClientKey + R"(","clientID":")" +
               kClientID + "\"" + more + "}";
    }
    // The settings through the framework (as a start or a "write_config"
    // hands them over); the stored settings as compact text.
    std::string Configure(const std::string &settings)
    {
        json_error_t e;
        json_t *s = json_loads(settings.c_str(), JSON_DECODE_ANY, &e);
        EXPECT_GE(Service_SetConfig(g_BNSService->service, s), 0);
        json_t *stored = Service_GetConfig(g_BNSService->service);
        const std::string text = Test_Compact(stored);
        json_decref(stored);
        return text;
    }
    DeviceCalendar *Connect(const char *id, const char *customer, std::initializer_list<const char *> resources,
                            int32_t days = 7, const char *provider = "rooms")
    {
        DeviceCalendar *c = nullptr;
        EXPECT_EQ(0, DeviceCalendarService_Open(id, "Calendar", &c));
        if (!c)
            return nullptr;
        BasConnection b{};
        std::snprintf(b.provider, sizeof b.provider, "%s", provider);
        std::snprintf(b.customer, sizeof b.customer, "%s", customer);
        for (const char *r : resources)
            std::snprintf(b.resources[b.resourceCount++], 37, "%s", r);
        b.daysAhead = days;
        EXPECT_EQ(0, DeviceCalendar_SetBas(c, &b));
        return c;
    }
    BookingLink *LinkOf(const DeviceCalendar *c)
    {
        for (uint32_t i = 0; g_BNSService && i < g_BNSService->linkCount; i++)
            if (g_BNSService->links[i]->calendar == c)
                return g_BNSService->links[i];
        return nullptr;
    }
    // One tick at a wall time; the monotonic clock moves a second.
    void Tick(uint64_t wall)
    {
        mono += 1000;
        EXPECT_EQ(0, BNSService_Tick(wall, mono));
    }
    // The code of a method, the reply as compact text.
    int Ask(const char *method, const std::string &body, std::string *reply = nullptr)
    {
        ComMessage *m = nullptr;
        EXPECT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Request, 0, &m));
        EXPECT_EQ(0, ComValue_SetString(&m->method, method, 0));
        json_error_t e;
        json_t *b = body.empty() ? nullptr : json_loads(body.c_str(), JSON_DECODE_ANY, &e);
        json_t *r = nullptr;
        const int code = BNSService_Received(g_BNSService, m, b, &r, 0);
        if (reply) {
            char *text = r ? json_dumps(r, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
            *reply = text ? text : "null";
            jansson_free_dump(text);
        }
        json_decref(r);
        json_decref(b);
        ComMessage_DisposePtr(&m);
        return code;
    }
    // The calendar's file names, sorted, joined by spaces.
    static std::string Files(const DeviceCalendar *c)
    {
        std::string s;
        for (uint32_t i = 0; i < c->indexCount; i++)
            s += (s.empty() ? "" : " ") + std::string(c->index[i].name);
        return s;
    }

    bool startEngine = true;
    uint8_t zoneApplied = 0;
    uint64_t mono = 1000000;
    int32_t live = 0;
    ScopedTZ zone{"UTC0"};
};

}  // namespace bnstest
