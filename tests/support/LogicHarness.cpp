// LogicHarness: a logic engine for one test, with optional devices.
#include "tests/support/LogicHarness.h"

#include <cstdio>
#include <filesystem>

#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace {

// Builds a logic engine around one test, loads JSON documents into it as applications and steps
// them at times the test chooses. Start brings up the log, the task worker and the scheduler, then
// optionally the device manager and the engine; Stop takes them down again and drains the worker.
// The loaders set app_, which the stepping and block helpers use when the caller passes no
// application. Those helpers find a block by id, then read the address of an output or redirect an
// input slot to a value kept in the harness's deques.
void NoSleep(unsigned) {}

}  // namespace

// The manager on one node of an in-memory protocol pair, as the unit has it
// on its cloud network.
struct LogicHarness::Devices {
    wcomtest::Pair pair;
    // g_CloudNetwork and g_VeskCore.session point into this struct while the manager runs, so Stop
    // clears both before freeing it.
    CloudClientNetwork network{};
    CloudClientSession core{};
};

LogicHarness::LogicHarness() = default;

LogicHarness::~LogicHarness()
{
    // Does nothing when the test has already called Stop, since started_ is then false.
    Stop();
}

void LogicHarness::Start(const Options &options)
{
    Stop();
    std::error_code ec;
    // Both folders go before the engine and the manager start, so files of an earlier test are not
    // picked up. With the error code argument a failed removal does not throw.
    std::filesystem::remove_all(Logics_STORAGE_FOLDER, ec);
    std::filesystem::remove_all(VirtualManager_FOLDER, ec);
    VLog_Shutdown();
    VLog_Initialize();
    VLog_AddSink(&g_TestLog_TagSink);
    // The captured lines are global and outlast a harness, so those of the previous test are
    // dropped here.
    g_TestLog_TagLines.clear();
    g_StateMachineWorker_Hooks.sleep = NoSleep;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Scheduler_Initialize());
    // ASSERT_EQ leaves the function when it fails. The flag is set before the devices and the
    // engine are made, so that Stop still cleans up if one of them fails.
    started_ = true;
    if (options.devices) {
        devices_ = std::make_unique<Devices>();
        devices_->pair.Start();
        devices_->network.alive = 1;
        // The manager's side is node b of the pair. Both globals are filled in before
        // VirtualManager_Initialize runs.
        devices_->network.device = devices_->pair.b.device;
        g_CloudNetwork = &devices_->network;
        devices_->core.alive = 1;
        devices_->core.session = devices_->pair.b.session;
        g_VeskCore.session = &devices_->core;
        ASSERT_EQ(0, VirtualManager_Initialize());
    }
    if (options.engine) {
        ASSERT_EQ(0, Logics_Initialize(&engine_));
    }
}

void LogicHarness::Stop()
{
    if (!started_)
        return;
    started_ = false;
    (void)Logics_Dispose(engine_);
    // Fed values are released only after the engine, because input slots of its blocks point at
    // them. The texts need their own dispose call, as clearing the deque would not release their
    // buffers.
    for (wString &s : texts_)
        wString_Dispose(&s);
    texts_.clear();
    bools_.clear();
    decs_.clear();
    engine_ = nullptr;
    app_ = nullptr;
    device_ = nullptr;
    // A block that keeps a series makes the registry when there is none.
    TimeSeriesRegistry_Dispose();
    if (devices_) {
        VirtualManager_Dispose();
        g_VirtualManager_RemotePoints = {};
        g_VirtualManager_JSONReceived = nullptr;
        g_VeskCore.session = nullptr;
        g_CloudNetwork = nullptr;
    }
    // Tasks marked for deletion are freed as the worker meets them, one
    // normal task a pass.
    const uint64_t now = SystemMonotonicMS(nullptr);
    // The bound is worked out once, before the passes change the task count: 3 tasks give 2 * (3 +
    // 2) = 10 passes, which leaves room for passes that free nothing.
    for (int i = 0, n = 2 * (g_StateMachineWorker.tasks.count + 2); i < n; i++)
        (void)StateMachineWorker_Work(&now);
    if (devices_) {
        devices_->pair.Stop();
        devices_.reset();
    }
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    g_StateMachineWorker_Hooks = {};
    VLog_Shutdown();
}

std::string LogicHarness::Uuid(unsigned n)
{
    // The text has 36 characters and a terminator. The largest 32-bit number has 10 digits, so it
    // fits the 12-digit field; Uuid(7) ends in "000000000007".
    char text[40];
    snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", n);
    return text;
}

std::string LogicHarness::Document(const std::string &blocks, const std::string &name)
{
    // Both arguments are pasted in unescaped, so a quote or backslash in the name must already be
    // escaped for JSON.
    return R"({"version": 3, "name": ")" + name + R"(", "block": [)" + blocks + "]}";
}

std::string LogicHarness::BlockObject(unsigned id, unsigned type, const std::string &members)
{
    // BlockObject(1, 201) gives id 1, type 201 and the uuid ending in 000000000001. The comma
    // before the extra members is added only when there are some, which keeps the object valid
    // without them.
    return "{\"id\": " + std::to_string(id) + ", \"type\": " + std::to_string(type) + ", \"uuid\": \"" +
           Uuid(id) + "\"" + (members.empty() ? "" : ", " + members) + "}";
}

std::string LogicHarness::Wire(const char *type, const char *input, unsigned producer, const char *output)
{
    // The consumer's input goes under "name", while "output" and "block" say which output of which
    // producer feeds it.
    return std::string("{\"type\": \"") + type + "\", \"name\": \"" + input + "\", \"output\": \"" + output +
           "\", \"block\": " + std::to_string(producer) + "}";
}

// ---- loading ----------------------------------------------------------------------------------

int LogicHarness::Load(const std::string &document)
{
    json_error_t error;
    // JSON_DECODE_ANY also accepts a bare number or string at the top level, so a test can hand
    // such a document to Logic_Initialize.
    json_t *doc = json_loads(document.c_str(), JSON_DECODE_ANY, &error);
    EXPECT_NE(doc, nullptr) << error.text << "\n" << document;
    Logic *app = nullptr;
    int r = Logic_Initialize(engine_, nullptr, doc, nullptr, nullptr, &app);
    jansson_free(doc);
    if (r == 0) {
        // Without a device the application is put on the engine's list here, the list Reload takes
        // it from. When loading fails, app_ keeps its earlier value.
        EXPECT_EQ(0, LinkedList_AddLast(&engine_->applications, app));
        app_ = app;
    }
    return r;
}

int LogicHarness::Reload(const std::string &document)
{
    if (app_) {
        // The application leaves the engine's list before it is disposed, so the list never holds
        // a freed one. Clearing app_ keeps a failed load from leaving a stale pointer behind.
        Logics_RemoveApplication(engine_, app_);
        Logic_Dispose(app_);
        app_ = nullptr;
    }
    return Load(document);
}

int LogicHarness::LoadOnDevice(const std::string &document, const std::string &id, const std::string &name)
{
    EXPECT_TRUE(devices_) << "LoadOnDevice needs Options::devices";
    json_error_t error;
    json_t *doc = json_loads(document.c_str(), JSON_DECODE_ANY, &error);
    EXPECT_NE(doc, nullptr) << error.text << "\n" << document;
    // The "O" format takes a reference of its own to doc, so the one from json_loads is still
    // released separately.
    json_t *description = json_pack("{s:s s:s s:O}", "id", id.c_str(), "name", name.c_str(), "data", doc);
    jansson_free(doc);
    VirtualDevice *device = nullptr;
    int r = VirtualManager_CreateDevice(Logics_MODEL_NAME, description, &device);
    jansson_free(description);
    if (r == 0) {
        device_ = device;
        app_ = static_cast<Logic *>(device->modelObject);
    }
    return r;
}

// ---- stepping ---------------------------------------------------------------------------------

void LogicHarness::Step(double now, int32_t tick, Logic *app)
{
    Logic_Work(Of(app), now, tick);
}

int32_t LogicHarness::Pass(double now, Logic *app)
{
    // The tick is settled first and the same number goes to the work and to the caller, so a test
    // can tell whether this pass had a tick.
    const int32_t tick = Logic_NextTick(Of(app), now);
    Logic_Work(Of(app), now, tick);
    return tick;
}

void LogicHarness::DeviceTurn(uint64_t advanceMs)
{
    // The clock moves first, so the manager's turn already sees the new time; 0 runs a turn at the
    // present time.
    PlatformClock_Advance(advanceMs);
    VirtualManager_Work(SystemMonotonicMS(nullptr));
}

// ---- blocks -----------------------------------------------------------------------------------

LogicBlock *LogicHarness::Block(uint32_t id, Logic *app) const
{
    LogicBlock *b = Logic_GetBlock(Of(app), id);
    // EXPECT records the failure and carries on, so callers must still check for null.
    EXPECT_NE(b, nullptr) << "no block #" << id;
    return b;
}

void *LogicHarness::Instance(uint32_t id, Logic *app) const
{
    LogicBlock *b = Block(id, app);
    return b ? b->instance : nullptr;
}

void *LogicHarness::Output(uint32_t id, const char *type, const char *name, Logic *app) const
{
    void *value = nullptr;
    LogicBlock *b = Block(id, app);
    // The lookup runs inside the check and is skipped when there is no block. It counts as found
    // only with result 1 and a non-null address.
    EXPECT_TRUE(b && LogicBlock_GetOutput(b, type, name, &value) == 1 && value)
        << "block #" << id << " serves no output " << type << " \"" << name << "\"";
    return value;
}

const uint8_t *LogicHarness::Bool(uint32_t id, const char *name, Logic *app) const
{
    return static_cast<const uint8_t *>(Output(id, LogicBlock_BOOL, name, app));
}

const double *LogicHarness::Dec(uint32_t id, const char *name, Logic *app) const
{
    return static_cast<const double *>(Output(id, LogicBlock_DEC, name, app));
}

std::string LogicHarness::Text(uint32_t id, const char *name, Logic *app) const
{
    const wString *s = static_cast<const wString *>(Output(id, LogicBlock_STRING, name, app));
    // Unlike Bool and Dec this returns a copy. A string without text and a missing output both
    // give "", but the missing one also fails the test.
    return s && s->text ? s->text : "";
}

void **LogicHarness::Slot(uint32_t id, const char *type, const char *name, Logic *app)
{
    // The slot is the block's own input pointer, so writing through it rewires the block.
    void **slot = nullptr;
    LogicBlock *b = Block(id, app);
    EXPECT_TRUE(b && LogicBlock_GetInput(b, type, name, &slot) == 1 && slot)
        << "block #" << id << " serves no input " << type << " \"" << name << "\"";
    return slot;
}

uint8_t &LogicHarness::FeedBool(uint32_t id, const char *name, Logic *app)
{
    // A deque does not move its elements when it grows at the end, so references and slots from
    // earlier feeds stay valid. Feeding an input again points it at the new value, and the older
    // reference no longer reaches the block.
    bools_.push_back(0);
    if (void **slot = Slot(id, LogicBlock_BOOL, name, app))
        *slot = &bools_.back();
    return bools_.back();
}

double &LogicHarness::FeedDec(uint32_t id, const char *name, Logic *app)
{
    decs_.push_back(0.0);
    if (void **slot = Slot(id, LogicBlock_DEC, name, app))
        *slot = &decs_.back();
    return decs_.back();
}

wString &LogicHarness::FeedText(uint32_t id, const char *name, Logic *app)
{
    texts_.emplace_back();
    // Initialized before it is wired, so the block never sees an unprepared string.
    EXPECT_EQ(0, wString_Initialize(&texts_.back(), 16));
    if (void **slot = Slot(id, LogicBlock_STRING, name, app))
        *slot = &texts_.back();
    return texts_.back();
}

void LogicHarness::Unwire(uint32_t id, const char *type, const char *name, Logic *app)
{
    if (void **slot = Slot(id, type, name, app))
        *slot = nullptr;
}

// ---- storage files ----------------------------------------------------------------------------

std::string LogicHarness::StoragePath(const std::string &uuid)
{
    return std::string(Logics_STORAGE_FOLDER) + "/" + uuid + ".json";
}

std::string LogicHarness::StorageText(const std::string &uuid)
{
    return Test_ReadFile(StoragePath(uuid));
}

json_t *LogicHarness::StorageJson(const std::string &uuid)
{
    return jansson_load_file(StoragePath(uuid).c_str(), 0, nullptr);
}

void LogicHarness::WriteStorage(const std::string &uuid, const std::string &text)
{
    std::error_code ec;
    // Start removes the folder, so it may not exist yet when a test plants a file.
    std::filesystem::create_directories(Logics_STORAGE_FOLDER, ec);
    EXPECT_TRUE(Test_WriteFile(StoragePath(uuid), text));
}

// ---- log --------------------------------------------------------------------------------------

int LogicHarness::Logged(const std::string &part)
{
    return TestLog_CountTagLines(part);
}

void LogicHarness::ClearLog()
{
    // Clears only the "tag|text" lines; g_TestLog_Lines is left alone.
    g_TestLog_TagLines.clear();
}

// ---- the fixture ------------------------------------------------------------------------------

void LogicTest::SetUp()
{
    // Counted before Start, so whatever the harness allocates must be gone again by the end of
    // TearDown.
    liveBefore = g_WAllocator_Test.live;
    h.Start(HarnessOptions());
}

void LogicTest::TearDown()
{
    h.Stop();
    g_WAllocator_Test.failIn = -1;
    // Compared after Stop. A test must release its own WAllocator memory first, such as a value
    // from StorageJson.
    EXPECT_EQ(liveBefore, g_WAllocator_Test.live) << "the logic engine left memory behind";
}
