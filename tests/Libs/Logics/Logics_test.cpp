// The logic engine and the service "Logics": the model "LOGIC", registering
// and removing applications through the device manager, the request
// "Commit", the engine without a cloud network, and the service's life cycle.

#include "Libs/Logics/Logics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Services/Services.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;

// Written in lower case, the form in which ids are stored and compared in these tests.
const std::string kId = "b0000000-0000-4000-8000-000000000001";
const std::string kOtherId = "b0000000-0000-4000-8000-000000000002";

// Block #1 supplies 20 and #2 copies it. The producer stands first, so a single pass is enough for
// "Echo" to show the value. The id given here is the document's own, which can differ from the id
// the application is registered under.
std::string AppDoc(const std::string &id = kId)
{
    return R"({"version": 3, "id": ")" + id + R"(", "name": "Heating", "block": [
        {"id": 1, "type": 4, "uuid": "00000000-0000-4000-8000-000000000001",
         "constant": {"Scope": 3, "Name": "Setpoint", "Value": 20}},
        {"id": 2, "type": 5, "uuid": "00000000-0000-4000-8000-000000000002",
         "constant": {"Scope": 3, "Name": "Echo"},
         "input": [{"type": "DEC", "name": "Input", "output": "Output", "block": 1}]}]})";
}

// Returns a new reference that the caller has to free. The check is an EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
json_t *Json(const std::string &text)
{
    json_t *v = json_loads(text.c_str(), 0, nullptr);
    EXPECT_NE(v, nullptr) << text;
    return v;
}

std::string Dump(const json_t *v)
{
    // Sorted keys make the text independent of the order in which members were added.
    // JSON_ENCODE_ANY is needed because replies can be bare strings, which jansson otherwise
    // refuses to dump at top level.
    char *text = v ? json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY) : nullptr;
    std::string s = text ? text : "(none)";
    jansson_free_dump(text);
    return s;
}

// The application registered through the service's call, with the engine of
// the harness standing in as the service's engine.
class LogicsServiceTest : public LogicTest {
protected:
    // The harness makes no engine here because the service creates its own, so these tests use
    // Engine() and not h.engine(). Devices are switched on because each registered application
    // becomes a device.
    LogicHarness::Options HarnessOptions() const override
    {
        LogicHarness::Options o;
        o.devices = true;
        o.engine = false;
        return o;
    }
    void SetUp() override
    {
        LogicTest::SetUp();
        // The registry has to exist before the service enters itself in it; TearDown goes the
        // opposite way.
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, LogicsService_Initialize());
    }
    void TearDown() override
    {
        // This also runs after tests that have stopped or disposed the service themselves, so
        // disposing must bear being repeated.
        LogicsService_Dispose();
        Services_DisposeGlobal();
        LogicTest::TearDown();
    }
    // Read afresh at each call, because stopping the service sets the engine to null. It must not
    // be called after the service is disposed, when g_LogicsService itself is null.
    static Logics *Engine() { return g_LogicsService->engine; }
    // The id is the one the device gets; the application takes its uuid from the document. Most
    // tests pass the same id in both places.
    int Register(const std::string &id, const std::string &document, const char *name = "Heating")
    {
        json_t *doc = Json(document);
        const int r = LogicsService_RegisterLogic(id.c_str(), name, doc);
        // The caller keeps its reference to the document whether or not registering succeeds, so
        // it is released here in both cases.
        jansson_free(doc);
        return r;
    }
    // Turns the manager's result code into a pointer, with null for an id that has no device.
    static VirtualDevice *Device(const std::string &id)
    {
        VirtualDevice *d = nullptr;
        return VirtualManager_GetDeviceByID(id.c_str(), &d) == 0 ? d : nullptr;
    }
};

TEST_F(LogicsServiceTest, TheServiceRegistersItsEngineWithTheModelLogic)
{
    Service *service = g_LogicsService->service;
    ASSERT_NE(nullptr, service);
    EXPECT_STREQ(LogicsService_UUID, service->id.text);
    EXPECT_STREQ("Logics", service->name);
    EXPECT_STREQ("3132438", service->icon);
    EXPECT_EQ(1, service->enabled);
    // The service has no callbacks of its own: the engine does its work through its task and
    // receives requests through its session, both checked further down.
    EXPECT_EQ(nullptr, service->configure);
    EXPECT_EQ(nullptr, service->received);
    EXPECT_EQ(nullptr, service->work);
    // A second initialisation answers 1 and leaves the running service and its engine in place.
    EXPECT_EQ(1, LogicsService_Initialize()) << "once";

    VirtualModel *model = VirtualManager_GetModel("LOGIC");
    ASSERT_NE(nullptr, model);
    // The context is what the model's callbacks get as their first argument, so it has to be the
    // engine itself.
    EXPECT_EQ(Engine(), model->context);
    EXPECT_STREQ("process", model->type);
    EXPECT_STREQ("Logic application", model->description);
    EXPECT_EQ(1, model->keepsData);
    EXPECT_EQ(&Logics_CreateHandle, model->create);
    EXPECT_EQ(&Logics_GetHandle, model->get);
    EXPECT_EQ(&Logics_DestroyHandle, model->destroy);
    EXPECT_EQ(nullptr, model->scan);
    // The result is a new reference and is freed after the comparison.
    json_t *got = model->get(model->context);
    EXPECT_EQ(R"({"version":6})", Dump(got));
    jansson_free(got);

    ASSERT_NE(nullptr, Engine()->session) << "the unit has its cloud network here";
    // The user pointer comes back as the first argument of the message callback, which is why the
    // tests of "Commit" call that function with the engine.
    EXPECT_EQ(Engine(), Engine()->session->upper.user);
    EXPECT_EQ(&Logics_JSONMessageReceived, Engine()->session->upper.JSONMessageReceived);
    ASSERT_NE(nullptr, Engine()->task);
    EXPECT_STREQ("Logics/Logics", Engine()->task->name.text);
    EXPECT_STREQ("storage", Engine()->storageFolder.text);
}

TEST_F(LogicsServiceTest, ARegisteredApplicationIsADeviceWithPointsAndRuns)
{
    ASSERT_EQ(0, Register(kId, AppDoc()));
    VirtualDevice *device = Device(kId);
    ASSERT_NE(nullptr, device);
    Logic *app = Logics_GetApplication(Engine(), kId.c_str());
    ASSERT_NE(nullptr, app);
    // Device and application point at each other, so either one can be reached when the other is
    // to be removed.
    EXPECT_EQ(device, app->device);
    EXPECT_EQ(app, device->modelObject);
    // One point for each of the two blocks in the document.
    EXPECT_EQ(2, device->points.count);
    EXPECT_STREQ("Heating", jansson_readString(device->document, "name"));

    // Its task runs it.
    Logic_TaskWork(app->task, 1000);
    VirtualPoint *echo = nullptr;
    // The block's name serves as the name of its point.
    ASSERT_EQ(0, VirtualDevice_GetPoint(device, "Echo", &echo));
    ComValue v{};
    ASSERT_EQ(0, VirtualPoint_PeekValue(echo, &v));
    EXPECT_EQ(20.0, ComValue_ToDouble(&v));

    // One call takes away the device and the application with it; the engine keeps no entry for
    // the id.
    ASSERT_EQ(0, LogicsService_UnregisterLogic(kId.c_str()));
    EXPECT_EQ(nullptr, Device(kId));
    EXPECT_EQ(nullptr, Logics_GetApplication(Engine(), kId.c_str()));
    EXPECT_EQ(0, Engine()->applications.count);
}

TEST_F(LogicsServiceTest, RegisteringAnIdTwiceIsRefusedAndKeepsTheRunningApplication)
{
    ASSERT_EQ(0, Register(kId, AppDoc()));
    Logic *app = Logics_GetApplication(Engine(), kId.c_str());
    H::ClearLog();
    // The device manager refuses the second device with 1, which is logged, and the service turns
    // this into its own -4.
    EXPECT_EQ(-4, Register(kId, AppDoc()));
    EXPECT_EQ(1, H::Logged("Logics|VirtualManager_CreateDevice(LOGIC/" + kId + "): 1"));
    EXPECT_EQ(1, Engine()->applications.count);
    // The same pointer as before shows that the first application was kept, not disposed and built
    // again.
    EXPECT_EQ(app, Logics_GetApplication(Engine(), kId.c_str()));
    EXPECT_EQ(app, Device(kId)->modelObject);
}

// Missing arguments and an id that is no uuid give -1. A failure while the device and its
// application are being created gives -4, and whatever was made up to then is taken back.
TEST_F(LogicsServiceTest, RegistrationsThatCannotBeMadeLeaveNothingBehind)
{
    json_t *doc = Json(AppDoc());
    EXPECT_EQ(-1, LogicsService_RegisterLogic(nullptr, "n", doc));
    EXPECT_EQ(-1, LogicsService_RegisterLogic(kId.c_str(), nullptr, doc));
    EXPECT_EQ(-1, LogicsService_RegisterLogic(kId.c_str(), "n", nullptr));
    EXPECT_EQ(-1, LogicsService_RegisterLogic("heating", "n", doc)) << "an id that is no uuid";
    jansson_free(doc);
    struct Row {
        const char *name;
        std::string document;
    } rows[] = {
        {"version 2", R"({"version": 2, "id": ")" + kId + R"(", "block": []})"},
        // The device would have another id than the application, which then
        // could not be found when the device goes.
        {"document id no uuid", R"({"version": 3, "id": "heating", "block": []})"},
        {"no document id", R"({"version": 3, "block": []})"},
    };
    // Without a device an application may lack a proper id and gets a random one; with a device
    // the same document is refused.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        H::ClearLog();
        EXPECT_EQ(-4, Register(kId, row.document));
        EXPECT_EQ(nullptr, Device(kId));
        EXPECT_EQ(0, Engine()->applications.count);
        EXPECT_EQ(1, H::Logged("Failed to read Logics application!"));
    }
}

// The document's own id is the application's uuid; the device has the id it
// was registered under. Removing it by that id still disposes the
// application before the device goes (the sanitizers see any block that
// touches the freed device).
TEST_F(LogicsServiceTest, AnApplicationWhoseDocumentIdDiffersGoesWithItsDevice)
{
    ASSERT_EQ(0, Register(kId, AppDoc(kOtherId)));
    // The engine finds the application by the uuid from its document, here kOtherId, while the
    // device manager knows it as kId.
    Logic *app = Logics_GetApplication(Engine(), kOtherId.c_str());
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(Device(kId), app->device);
    // Only the device's id is given, so a search by the application's uuid would find nothing; the
    // application has to be found through its device.
    ASSERT_EQ(0, LogicsService_UnregisterLogic(kId.c_str()));
    EXPECT_EQ(0, Engine()->applications.count);
    EXPECT_EQ(nullptr, Device(kId));
}

TEST_F(LogicsServiceTest, UnregisteringSomethingThatIsNoApplicationChangesNothing)
{
    EXPECT_EQ(-1, LogicsService_UnregisterLogic(nullptr));
    // An id without a device and a text that is no uuid get the same answer, -2.
    EXPECT_EQ(-2, LogicsService_UnregisterLogic(kId.c_str()));
    EXPECT_EQ(-2, LogicsService_UnregisterLogic("heating"));
    // A device of another model is not the logic service's to remove.
    VirtualModel *other = VirtualManager_RegisterModel(nullptr, "device", "TEST", "test");
    ASSERT_NE(nullptr, other);
    json_t *doc = Json(R"({"id": ")" + kOtherId + R"(", "name": "meter"})");
    ASSERT_EQ(0, VirtualManager_CreateDevice("TEST", doc, nullptr));
    jansson_free(doc);
    // The device exists, but its model is not "LOGIC", so the answer is the same as for an unknown
    // id and the device stays.
    EXPECT_EQ(-2, LogicsService_UnregisterLogic(kOtherId.c_str()));
    EXPECT_NE(nullptr, Device(kOtherId));
}

TEST_F(LogicsServiceTest, AnUpperCaseIdNamesTheSameApplication)
{
    std::string upper = kId;
    // The cast matters because toupper is undefined for negative char values.
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    // Only the id passed to the service is in capitals; the document keeps the lower-case one. The
    // device is then found by the lower-case id, and removal accepts either spelling.
    ASSERT_EQ(0, Register(upper, AppDoc()));
    EXPECT_NE(nullptr, Device(kId));
    EXPECT_EQ(0, LogicsService_UnregisterLogic(upper.c_str()));
    EXPECT_EQ(nullptr, Device(kId));
}

TEST_F(LogicsServiceTest, StoppingTheServiceDisposesTheEngineAndItsDevices)
{
    ASSERT_EQ(0, Register(kId, AppDoc()));
    ASSERT_EQ(0, LogicsService_Stop());
    // Stopping drops the engine but keeps the service object, so it can be started again below.
    EXPECT_EQ(nullptr, g_LogicsService->engine);
    EXPECT_EQ(nullptr, Device(kId));
    EXPECT_EQ(nullptr, VirtualManager_GetModel("LOGIC")) << "no model is left whose context is gone";
    // Without an engine there is no model to create the device with, so registering fails with -4.
    EXPECT_EQ(-4, Register(kId, AppDoc()));
    // Starting works after a stop, and the second stop shows that the cycle can be repeated.
    EXPECT_EQ(0, LogicsService_Start());
    EXPECT_EQ(0, LogicsService_Stop());
}

TEST_F(LogicsServiceTest, DisposingTheServiceTakesItOutOfTheRegistry)
{
    LogicsService_Dispose();
    EXPECT_EQ(nullptr, g_LogicsService);
    // The registry answers 1 for an id it does not hold.
    EXPECT_EQ(1, Services_Get(LogicsService_UUID, nullptr));
    // Start and stop need an initialised service and answer -1 without one.
    EXPECT_EQ(-1, LogicsService_Start());
    EXPECT_EQ(-1, LogicsService_Stop());
    LogicsService_Dispose();  // safe twice
}

// ---- the request "Commit" -----------------------------------------------------------------

int s_AuthorizedScope = -1;
// Grants scope 0 alone and records the scope it was asked for. The recorded value is set to -1
// before each request, so a request that never asks is noticed.
int AllowScope0(const ComMessage *, int scope)
{
    s_AuthorizedScope = scope;
    return scope == 0 ? 1 : 0;
}
int DenyAll(const ComMessage *, int)
{
    return 0;
}

class LogicsCommitTest : public LogicDeviceTest {
protected:
    void TearDown() override
    {
        // The hook is global, so leaving it set would carry this test's permissions over into
        // later tests.
        g_OwnerTrust_AuthorizeHook = nullptr;
        LogicDeviceTest::TearDown();
    }
    // Calls the message handler directly, without a transport in between. A null method leaves the
    // message without one, and a request that gets no reply yields "(none)". The caller has to
    // pass a string for the reply.
    int Request(const char *method, const std::string &body, std::string *reply)
    {
        ComMessage message{};
        ComMessage_Clear(&message);
        if (method) {
            EXPECT_EQ(0, ComValue_SetString(&message.method, method, 0));
        }
        json_t *parsed = Json(body);
        json_t *out = nullptr;
        const int r = Logics_JSONMessageReceived(h.engine(), &message, parsed, &out, 0);
        *reply = Dump(out);
        // The reply belongs to the caller, as does the request body that was passed in.
        jansson_free(out);
        jansson_free(parsed);
        return r;
    }
};

TEST_F(LogicsCommitTest, CommitAnswersByVersionUuidAndApplicationAndChangesNothing)
{
    ASSERT_EQ(0, h.LoadOnDevice(AppDoc(), kId));
    g_OwnerTrust_AuthorizeHook = AllowScope0;
    struct Row {
        const char *name;
        std::string body;
        int code;
        const char *reply;
    } rows[] = {
        {"version 2", R"({"version": 2, "uuid": ")" + kId + R"("})", -1, R"("Unknown request version!")"},
        {"no version", R"({"uuid": ")" + kId + R"("})", -1, R"("Unknown request version!")"},
        {"no uuid", R"({"version": 1})", -2, R"("No uuid in request!")"},
        {"uuid not a text", R"({"version": 1, "uuid": 5})", -2, R"("No uuid in request!")"},
        {"unknown uuid", R"({"version": 1, "uuid": ")" + kOtherId + R"("})", -3, R"("Failed to find app!")"},
        {"loaded application", R"({"version": 1, "uuid": ")" + kId + R"("})", -4, R"("Failed to commit .save file!")"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string reply;
        s_AuthorizedScope = -1;
        EXPECT_EQ(row.code, Request("Commit", row.body, &reply));
        EXPECT_EQ(row.reply, reply);
        // Permission is asked for in every row, including those refused for their version or uuid.
        EXPECT_EQ(0, s_AuthorizedScope);
    }
    EXPECT_EQ(h.app(), Logics_GetApplication(h.engine(), kId.c_str()));
    EXPECT_FALSE(std::filesystem::exists(std::string("virtual/") + kId + ".save"));
}

TEST_F(LogicsCommitTest, AnUnauthorisedCommitIsRefusedAndOtherMethodsAreIgnored)
{
    std::string reply;
    g_OwnerTrust_AuthorizeHook = DenyAll;
    // No application is loaded here, yet the answer is -403 and not -3, so permission is settled
    // before the application is looked up.
    EXPECT_EQ(-403, Request("Commit", R"({"version": 1, "uuid": ")" + kId + R"("})", &reply));
    EXPECT_EQ("(none)", reply);
    g_OwnerTrust_AuthorizeHook = AllowScope0;
    // An unknown method gives 0 and no reply, which tells it apart from a refused request.
    EXPECT_EQ(0, Request("Rollback", R"({"version": 1})", &reply));
    EXPECT_EQ("(none)", reply);
    EXPECT_EQ(0, Request(nullptr, R"({"version": 1})", &reply));
    EXPECT_EQ("(none)", reply);
}

// ---- without a cloud network ----------------------------------------------------------------

class LogicsOfflineTest : public LogicTest {};

TEST_F(LogicsOfflineTest, WithoutACloudNetworkTheEngineHasNoSessionAndApplicationsRun)
{
    EXPECT_EQ(nullptr, h.engine()->session);
    EXPECT_EQ(nullptr, h.engine()->model) << "no device manager here";
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 5))));
    double &in = h.FeedDec(1, "Input");
    in = 3;
    h.Pass(0.0);
    EXPECT_EQ(3, *h.Dec(1, "Value"));
    // Copied into a string because the application's own text goes away when it is destroyed, and
    // the id is used once more after that.
    const std::string id = h.app()->uuid.text;
    EXPECT_EQ(0, Logics_DestroyHandle(h.engine(), id.c_str())) << "found by its own uuid";
    // The second call finds nothing left to remove and answers 1.
    EXPECT_EQ(1, Logics_DestroyHandle(h.engine(), id.c_str()));
}

// The harness makes no engine, so the test can call Logics_Initialize itself and watch it fail.
class LogicsNoEngineTest : public LogicTest {
protected:
    LogicHarness::Options HarnessOptions() const override
    {
        LogicHarness::Options o;
        o.engine = false;
        return o;
    }
};

TEST_F(LogicsNoEngineTest, AnEngineThatCannotMakeItsStorageFolderIsNotMade)
{
    // The engine keeps its data in a folder named "storage"; a plain file of that name makes
    // creating the folder fail.
    ASSERT_TRUE(Test_WriteFile("storage", "a file where the folder goes"));
    Logics *engine = nullptr;
    EXPECT_EQ(-4, Logics_Initialize(&engine));
    // A failed start hands out no engine, so there is nothing to dispose.
    EXPECT_EQ(nullptr, engine);
    std::filesystem::remove("storage");
    // With the file gone the same call succeeds, so the failed attempt left nothing that blocks a
    // new one.
    EXPECT_EQ(0, Logics_Initialize(&engine));
    EXPECT_EQ(0, Logics_Dispose(engine));
}

}  // namespace
