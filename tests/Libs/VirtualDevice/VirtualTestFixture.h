// Shared set-up of the virtual-device tests: the task worker and the timer
// list, a core session and a cloud network device on one node of an
// in-memory protocol pair (the other node plays the cloud and hears the
// update messages), the manager, and a small device model "TEST" of the
// tests' own whose create makes one point per entry of data["points"] and
// whose destroy frees only its own per-device object. Teardown disposes the
// manager and checks that nothing is left allocated.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualManager_JSON.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace vdtest {

inline void NoSleep(unsigned) {}

inline json_t *Json(const std::string &text)
{
    json_error_t error;
    json_t *v = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
    EXPECT_NE(v, nullptr) << text << ": " << error.text;
    return v;
}

inline std::string Dump(const json_t *v, size_t flags = JSON_COMPACT | JSON_SORT_KEYS)
{
    if (!v)
        return "(none)";
    char *text = json_dumps(v, flags | JSON_ENCODE_ANY);
    std::string s = text ? text : "";
    jansson_free_dump(text);
    return s;
}

inline ComValue Val(const char *text)
{
    ComValue v{};
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

inline std::string Text(const ComValue &v)
{
    return ComValue_ToString(&v);
}

// The test model. Its per-device object is a counter it allocates in create
// and frees in destroy; it never touches the device's points there.
struct TestModel {
    VirtualModel *model = nullptr;
    int creates = 0;
    int destroys = 0;
    int failNextCreate = 0;  // non-zero: the next create fails with this after making its points
    int failDestroy = 0;  // non-zero: destroy fails with this
    std::vector<std::string> dataSeen;
    std::vector<void *> objects;
    std::function<void(VirtualDevice *)> onCreate;  // called first in create

    static int Create(VirtualModel *, void *context, json_t *data, VirtualDevice *device)
    {
        TestModel *t = (TestModel *)context;
        t->creates++;
        t->dataSeen.push_back(Dump(data));
        if (t->onCreate)
            t->onCreate(device);
        size_t i;
        json_t *definition;
        json_array_foreach(json_object_get(data, "points"), i, definition)
            (void)VirtualDevice_CreatePoint(device, json_deep_copy(definition), nullptr);
        if (int fail = t->failNextCreate) {
            t->failNextCreate = 0;
            return fail;
        }
        void *object = WAllocator_Alloc(16);
        t->objects.push_back(object);
        device->modelObject = object;
        return 0;
    }

    static int Destroy(void *context, const char *)
    {
        TestModel *t = (TestModel *)context;
        t->destroys++;
        if (t->failDestroy)
            return t->failDestroy;
        if (!t->objects.empty()) {
            WAllocator_Free(t->objects.back());
            t->objects.pop_back();
        }
        return 0;
    }

    void Register(const char *name = "TEST")
    {
        model = VirtualManager_RegisterModel(this, "device", name, "Test device");
        ASSERT_NE(model, nullptr);
        model->create = Create;
        model->destroy = Destroy;
    }

    void FreeObjects()
    {
        for (void *o : objects)
            WAllocator_Free(o);
        objects.clear();
    }
};

class VirtualFixture : public ::testing::Test {
protected:
    wcomtest::Pair pair;
    CloudClientNetwork network{};
    CloudClientSession core{};
    TestModel test;
    int32_t liveBefore = 0;

    void SetUp() override
    {
        std::error_code ec;
        std::filesystem::remove_all(VirtualManager_FOLDER, ec);
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Scheduler_Initialize());
        pair.Start();
        network.alive = 1;
        network.device = pair.b.device;
        g_CloudNetwork = &network;
        core.alive = 1;
        core.session = pair.b.session;
        g_VeskCore.session = &core;
        ASSERT_EQ(0, VirtualManager_Initialize());
    }

    void TearDown() override
    {
        VirtualManager_Dispose();
        test.FreeObjects();
        g_VirtualManager_RemotePoints = {};
        g_VirtualManager_JSONReceived = VirtualManager_JSON_Received;
        g_VeskCore.session = nullptr;
        g_CloudNetwork = nullptr;
        const uint64_t now = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 4; i++)
            (void)StateMachineWorker_Work(&now);
        pair.Stop();
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Hooks = {};
        VLog_Shutdown();
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live) << "memory was left behind";
    }

    // The timer list at the current clock (the model loads run there); a
    // pass ends after a one-shot timer, so a few passes run.
    void RunTimers()
    {
        for (int i = 0; i < 8; i++)
            (void)Scheduler_Work(g_Scheduler.task, SystemMonotonicMS(nullptr));
    }

    // Moves both clocks and runs one manager turn at the new monotonic time.
    uint64_t Turn(uint64_t advanceMs = 0)
    {
        PlatformClock_Advance(advanceMs);
        const uint64_t now = SystemMonotonicMS(nullptr);
        VirtualManager_Work(now);
        return now;
    }

    // A device of the test model from {"name", "data": {"points": [...]}}.
    VirtualDevice *MakeDevice(const std::string &document, int expect = 0)
    {
        json_t *doc = Json(document);
        VirtualDevice *d = nullptr;
        EXPECT_EQ(expect, VirtualManager_CreateDevice("TEST", doc, &d)) << document;
        jansson_free(doc);
        return d;
    }

    static VirtualPoint *Point(VirtualDevice *d, const char *name)
    {
        VirtualPoint *p = nullptr;
        EXPECT_EQ(0, VirtualDevice_GetPoint(d, name, &p)) << name;
        return p;
    }

    static int CountPoints(VirtualDevice *d, const char *name)
    {
        int n = 0;
        for (LinkedListNode *node = d->points.first; node; node = node->next)
            n += std::string(((VirtualPoint *)node->item)->name) == name;
        return n;
    }

    static std::string Address(VirtualDevice *d, const char *point)
    {
        return std::string(d->id.text) + "." + point;
    }

    static json_t *LoadFile(const std::string &path)
    {
        return jansson_load_file(path.c_str(), 0, nullptr);
    }
};

// Runs the independent hash peer on request lines; one answer per line.
inline std::vector<std::string> PeerHashes(const std::vector<std::string> &requests)
{
    std::string input;
    for (std::string r : requests) {
        // One request a line: line ends inside a request are only spacing.
        for (char &c : r)
            if (c == '\n')
                c = ' ';
        input += r + "\n";
    }
    int code = -1;
    std::string out = Test_RunPython("import runpy\nrunpy.run_path('" VESK_SOURCE_DIR
                                     "/tests/peers/json_hash.py', run_name='__main__')\n",
                                     input, &code);
    EXPECT_EQ(code, 0) << out;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace vdtest
