// The unit's cloud client against the fake cloud router, both in this process
// on the manual clock: every pass moves the clock, runs the task worker (the
// client's prio task and the bus handler's task) and works the router, and
// optionally the link watchdog as the core does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/ComValue.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "tests/peers/cloud_Router.h"
#include "tests/support/TestLog.h"

namespace cloudtest {

// The unit's device id in these tests.
constexpr const char *kUnitId = "UUID(a3d1e733-0000-0000-0000-0242ac110007)";

inline void NoSleep(unsigned) {}

inline size_t CountLines(const std::string &part)
{
    size_t n = 0;
    for (const std::string &line : g_TestLog_TagLines)
        n += line.find(part) != std::string::npos;
    return n;
}

class CloudFixture : public ::testing::Test {
protected:
    CloudRouter router;
    bool routerStarted = false;
    int32_t liveAtStart = 0;
    // When set, every pass runs the link watchdog with this authentication state.
    int watchdogAuth = -1;

    void SetUp() override
    {
        g_WAllocator_Test.failIn = -1;
        liveAtStart = g_WAllocator_Test.live;
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
    }

    void TearDown() override
    {
        CloudClient_DisposeGlobal();
        if (routerStarted)
            CloudRouter_Stop(&router);
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Hooks.sleep = nullptr;
        VLog_Shutdown();
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "blocks left allocated";
    }

    void StartRouter()
    {
        ASSERT_EQ(CloudRouter_Start(&router), 0);
        routerStarted = true;
    }

    // The global client for the router (or for the given port).
    void StartClient(uint16_t port = 0)
    {
        const ComValue id = CloudRouter_Value(kUnitId);
        ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", port ? port : router.port, &id), 0);
        ASSERT_NE(g_CloudClient, nullptr);
    }

    uint64_t Now() const { return SystemMonotonicMS(nullptr); }

    // One pass of the main loop, stepMs after the previous one.
    void Pass(uint64_t stepMs)
    {
        PlatformClock_Advance(stepMs);
        uint64_t now = Now();
        (void)StateMachineWorker_Work(&now);
        if (watchdogAuth >= 0)
            CloudClient_CheckLink(g_CloudClient, watchdogAuth, now);
        if (routerStarted)
            CloudRouter_Work(&router, now);
    }

    // Passes until done() or maxMs of clock; answers whether done() came true.
    bool RunUntil(const std::function<bool()> &done, uint64_t maxMs, uint64_t stepMs = 10)
    {
        for (uint64_t spent = 0; spent < maxMs; spent += stepMs) {
            Pass(stepMs);
            if (done())
                return true;
        }
        return false;
    }

    void RunFor(uint64_t ms, uint64_t stepMs = 10)
    {
        RunUntil([] { return false; }, ms, stepMs);
    }
};

}  // namespace cloudtest
