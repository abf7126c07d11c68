// The virtual-device manager: its start and a start that fails and undoes
// itself, its end detaching from both sessions, models whose files load one
// second after they register, devices found or made, addresses and routing
// (local, and remote through the seam), the heartbeat boundary, the cloud
// update ring as the cloud side of the protocol pair receives it, the
// device-list and combined points hashes against the independent hash peer,
// and scans.

#include "Libs/VirtualDevice/VirtualManager.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"

#include <filesystem>

using namespace vdtest;
namespace fs = std::filesystem;

namespace {

// One message as the cloud side saw it: the method text and the JSON body dumped to a string, so a
// test can compare a whole body in one line. Entries stand in order of arrival.
struct Update {
    std::string method;
    std::string body;
};

// The manager under test runs on side b of the pair. This class adds the listening end on side a
// and registers the TEST model, so every test starts with a running manager, a cloud that records
// what it hears and one model that can make devices.
class VirtualManagerTest : public VirtualFixture {
protected:
    wComSession *cloud = nullptr;  // the cloud's end of the API session
    std::vector<Update> updates;

    // A static callback reaches the fixture only through the user pointer. A method that is not a
    // string is recorded as "" instead of being dropped, so a malformed message still shows up in
    // the count. Dump yields its own string, so the body can be freed straight after.
    static int CloudReceived(void *user, ComMessage *m, uint64_t)
    {
        auto *self = (VirtualManagerTest *)user;
        json_t *body = ComMessage_ReadJSON(m);
        self->updates.push_back({m->method.type == ComValue_Type_STRING ? m->method.value.string : "", Dump(body)});
        jansson_free(body);
        return 1;
    }

    void SetUp() override
    {
        // The base goes first: the lines below need its device pair, and registering a model needs
        // a running manager.
        VirtualFixture::SetUp();
        const ComValue function = wcomtest::Str("Test");
        // The same channel text as the manager's API session carries; the start test below checks
        // that side.
        const ComValue channel = wcomtest::Str("VirtualDevice");
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &function, &channel, nullptr, &cloud));
        cloud->upper.user = this;
        cloud->upper.MessageReceived = CloudReceived;
        // Registering also starts the one-second timer that loads the model's files, so a test
        // that advances the clock that far will run a load.
        test.Register();
    }

    void TearDown() override
    {
        // The cloud session lives on a device of the base fixture and its callback points at this
        // object, so it is closed while both still exist.
        wComDevice_DestroySession(pair.a.device, cloud);
        VirtualFixture::TearDown();
    }

    // A client asked something just now: updates go out.
    void Active() { g_VirtualManager->activityTime = SystemMonotonicMS(nullptr); }

    // The path a device is saved under and the name a load looks for: the id, a dot and the
    // model's name.
    std::string DeviceFile(const std::string &id, const std::string &model = "TEST")
    {
        return "virtual/" + id + "." + model;
    }

    // A minimal device with a single point P. Id and name are pasted in as they are, so a name
    // with quotes must arrive already escaped for JSON, as the hash test does.
    static std::string Doc(const std::string &id, const std::string &name)
    {
        return R"J({"id": ")J" + id + R"J(", "name": ")J" + name +
               R"J(", "data": {"points": [{"name": "P", "direction": 1, "type": 7}]}})J";
    }
};

// ---- start and end ---------------------------------------------------------------------------

TEST_F(VirtualManagerTest, StartOpensBothSessionsTheFolderTheProcessModelAndTheTask)
{
    VirtualManager *m = g_VirtualManager;
    ASSERT_NE(m, nullptr);
    // The fixture has started the manager already, so a second start answers 1 and the checks that
    // follow look at the instance of the first.
    EXPECT_EQ(1, VirtualManager_Initialize());
    EXPECT_TRUE(fs::is_directory("virtual"));
    EXPECT_STREQ(m->folder, "virtual");

    ASSERT_NE(m->remoteSession, nullptr);
    // The two sessions hang in different places: the remote one directly on the device, the API
    // one as a child of the existing session. The end has to detach from both.
    EXPECT_GE(LinkedList_IndexOf(&pair.b.device->sessions, m->remoteSession), 0);
    EXPECT_STREQ(m->remoteSession->type.text, "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b");
    EXPECT_EQ(Text(m->remoteSession->function), "STRING(VirtualDevice)");
    EXPECT_EQ(Text(m->remoteSession->channel), "UI8(0)");
    EXPECT_EQ(m->remoteSession->remote.type, ComValue_Type_NONE);

    ASSERT_NE(m->apiSession, nullptr);
    EXPECT_GE(LinkedList_IndexOf(&pair.b.session->children, m->apiSession), 0);
    EXPECT_STREQ(m->apiSession->type.text, "7374f867-4d7e-4414-8ac9-11c5ff4b213c");
    EXPECT_EQ(Text(m->apiSession->channel), "STRING(VirtualDevice)");
    EXPECT_EQ(m->apiSession->upper.user, m);

    VirtualModel *process = VirtualManager_GetModel("process");
    ASSERT_NE(process, nullptr);
    // The start itself registers this model, ahead of any other, so it heads the list before TEST
    // joins. It has no create function and so cannot make devices from files.
    EXPECT_EQ(process, LinkedList_GetFirst(&m->models));
    EXPECT_STREQ(process->type, "process");
    EXPECT_STREQ(process->description, "Process controller");
    EXPECT_EQ(process->create, nullptr);
    ASSERT_NE(m->task, nullptr);
    EXPECT_STREQ(m->task->name.text, "VirtualManager");
    EXPECT_EQ(m->task->context, m);
}

// The hooks are plain functions without a context pointer, so their calls are counted in globals.
// The refusing and the accepting start share one counter, which is why the later check expects 2.
int s_RemoteStarts = 0;
int s_RemoteStops = 0;
// The -2 is the hook's own code. The manager reports -1 for it, so the table shows that the hook's
// result is not passed through.
int RefuseStart(wComSession *) { return ++s_RemoteStarts, -2; }
int AcceptStart(wComSession *) { return ++s_RemoteStarts, 0; }
void CountStop(void) { s_RemoteStops++; }
// Not called here: the test compares its address to see that the handler was put into the API
// session.
int ApiHandler(void *, ComMessage *, json_t *, json_t **, uint64_t) { return 0; }

TEST_F(VirtualManagerTest, AFailedStartUndoesItselfAndAStartLaterWorks)
{
    // The fixture's manager must go first, or each start below would just answer 1. The two counts
    // are then taken without any manager session and serve as the baseline for every failed start.
    VirtualManager_Dispose();
    const int sessionsBefore = pair.b.device->sessions.count;
    const int childrenBefore = pair.b.session->children.count;
    // Each row takes away one thing the start needs, names the code it must give and puts the
    // thing back, so the rows do not influence each other.
    struct Row {
        const char *name;
        std::function<void()> arrange;
        std::function<void()> restore;
        int result;
    };
    const Row rows[] = {
        {"no cloud network", [] { g_CloudNetwork = nullptr; }, [&] { g_CloudNetwork = &network; }, -1},
        {"remote points refuse to start", [] { g_VirtualManager_RemotePoints.initialize = RefuseStart; },
         [] { g_VirtualManager_RemotePoints.initialize = nullptr; }, -1},
        {"no core session", [] { g_VeskCore.session = nullptr; }, [&] { g_VeskCore.session = &core; }, -2},
        {"a file where the folder goes", [] { ASSERT_TRUE(Test_WriteFile("virtual", "x")); },
         [] { fs::remove("virtual"); }, -4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // An earlier start leaves the folder behind. It must be gone so that the last row can put
        // a plain file of that name in its place.
        fs::remove_all("virtual");
        g_TestLog_TagLines.clear();
        row.arrange();
        EXPECT_EQ(row.result, VirtualManager_Initialize());
        EXPECT_EQ(g_VirtualManager, nullptr);
        // Equal counts show that a session opened before the failure was closed again; a leftover
        // would raise one of them by one.
        EXPECT_EQ(sessionsBefore, pair.b.device->sessions.count);
        EXPECT_EQ(childrenBefore, pair.b.session->children.count);
        if (row.result == -4) {
            EXPECT_EQ(1, TestLog_CountTagLines("VirtualManager|Failed to create folder: virtual"));
        }
        row.restore();
    }
    // Four starts failed, but the hook was set in one row only, so it ran once.
    EXPECT_EQ(1, s_RemoteStarts);

    // With everything there: remote points start with the session, and the
    // points API handler joins the API session.
    g_VirtualManager_RemotePoints.initialize = AcceptStart;
    g_VirtualManager_RemotePoints.dispose = CountStop;
    g_VirtualManager_JSONReceived = ApiHandler;
    ASSERT_EQ(0, VirtualManager_Initialize());
    EXPECT_EQ(2, s_RemoteStarts);
    EXPECT_EQ(g_VirtualManager->apiSession->upper.JSONMessageReceived, ApiHandler);
    // The stop hook runs once for the one start that was accepted; the refused start did not call
    // it.
    VirtualManager_Dispose();
    EXPECT_EQ(1, s_RemoteStops);
    EXPECT_EQ(sessionsBefore, pair.b.device->sessions.count);
    EXPECT_EQ(childrenBefore, pair.b.session->children.count);
    // A start after an end works like the first. The list of models belongs to the manager and
    // went with it, so TEST has to register again.
    ASSERT_EQ(0, VirtualManager_Initialize());
    test.Register();
}

TEST_F(VirtualManagerTest, TheEndLeavesNoCallbackPointingAtTheManager)
{
    VirtualDevice *d = MakeDevice(Doc("11111111-2222-4333-8444-555555555555", "a"));
    ASSERT_NE(d, nullptr);
    Active();
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(0, VirtualManager_EnqueueUpdate(("k" + std::to_string(i)).c_str(), "UI8(1)"));
    for (int i = 0; i < 6; i++)
        Turn(10);
    // Six updates and six turns of 10 ms: one leaves per turn until four are in flight, then the
    // window is full and two stay queued. The end is thus tested with messages both under way and
    // waiting.
    EXPECT_EQ(4u, g_VirtualManager->inFlight);
    // The file of the device stays; nothing is saved at the end.
    const std::string file = Test_ReadFile(DeviceFile("11111111-2222-4333-8444-555555555555"));
    VirtualManager_Dispose();
    EXPECT_EQ(g_VirtualManager, nullptr);
    EXPECT_EQ(Test_ReadFile(DeviceFile("11111111-2222-4333-8444-555555555555")), file);
    VirtualManager_Dispose();  // twice is safe

    // The queued messages leave the transport without calling into the old
    // manager (the address sanitizer would show a call into freed memory),
    // nor into a new one.
    ASSERT_EQ(0, VirtualManager_Initialize());
    test.Register();
    // A made-up count that serves as a tripwire: a removed message lowers the counter by one, so a
    // late callback from the old messages that reached the new manager would turn the 3 into 2 or
    // less.
    g_VirtualManager->inFlight = 3;
    for (int i = 0; i < 5; i++) {
        PlatformClock_Advance(10);
        pair.Pass();
    }
    EXPECT_EQ(3u, g_VirtualManager->inFlight);
    // The made-up count is taken back, as no message stands behind it.
    g_VirtualManager->inFlight = 0;
}

// ---- models and their files ---------------------------------------------------------------------

TEST_F(VirtualManagerTest, AModelLoadsItsDeviceFilesOneSecondAfterItRegisters)
{
    // The fixture's model goes away together with its timer, so that the files can be laid out
    // before the registration that is being timed.
    VirtualManager_UnregisterModel(test.model);
    const std::string good = "aaaaaaaa-0000-4000-8000-000000000001";
    struct File {
        std::string name;
        std::string content;
    };
    // Only the first file may become a device. The next five fail on the name: another model that
    // begins with TEST, a different model, no model, an id that is no uuid and an id with a
    // character too many. The last two have good names but bad content.
    const std::vector<File> files = {
        {good + ".TEST", Doc(good, "good")},
        {"aaaaaaaa-0000-4000-8000-000000000002.TESTX", Doc("aaaaaaaa-0000-4000-8000-000000000002", "x")},
        {"aaaaaaaa-0000-4000-8000-000000000003.MBS", Doc("aaaaaaaa-0000-4000-8000-000000000003", "mbs")},
        {"aaaaaaaa-0000-4000-8000-000000000004", Doc("aaaaaaaa-0000-4000-8000-000000000004", "none")},
        {"not-a-uuid-at-all-0000-000000000005.TEST", Doc("aaaaaaaa-0000-4000-8000-000000000005", "bad")},
        {"aaaaaaaa-0000-4000-8000-000000000006x.TEST", Doc("aaaaaaaa-0000-4000-8000-000000000006", "tail")},
        {"aaaaaaaa-0000-4000-8000-000000000007.TEST", R"J({"id": "aaaaaaaa-0000-4000-8000-000000000007"})J"},
        {"aaaaaaaa-0000-4000-8000-000000000008.TEST", "{cut short"},
    };
    // A directory whose name fits perfectly; the load must pass over it because it is not a file.
    fs::create_directories("virtual/aaaaaaaa-0000-4000-8000-000000000009.TEST");
    for (const File &f : files)
        ASSERT_TRUE(Test_WriteFile("virtual/" + f.name, f.content));

    test.Register();
    // One millisecond short of the second nothing may load; the next millisecond brings the timer
    // due.
    PlatformClock_Advance(999);
    RunTimers();
    EXPECT_EQ(0, g_VirtualManager->devices.count);
    PlatformClock_Advance(1);
    RunTimers();
    ASSERT_EQ(1, g_VirtualManager->devices.count);
    VirtualDevice *d = (VirtualDevice *)LinkedList_GetFirst(&g_VirtualManager->devices);
    EXPECT_STREQ(d->id.text, good.c_str());
    EXPECT_EQ(1, d->points.count);
    EXPECT_EQ(1, TestLog_CountTagLines("Data object missing in device file: virtual/aaaaaaaa-0000-4000-8000-000000000007.TEST"));
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualManager_LoadDevices(virtual/aaaaaaaa-0000-4000-8000-000000000007.TEST): -5"));
    EXPECT_EQ(1, TestLog_CountTagLines("Failed to load virtual device data from file: virtual/aaaaaaaa-0000-4000-8000-000000000008.TEST"));
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualManager_LoadDevices(virtual/aaaaaaaa-0000-4000-8000-000000000008.TEST): -1"));
    // Just the two files with a fitting name and bad content are reported. The misnamed ones and
    // the directory are skipped without a line, and a bad file does not stop the others from
    // loading.
    EXPECT_EQ(2, TestLog_CountTagLines("VirtualManager_LoadDevices("));
    RunTimers();
    EXPECT_EQ(1, g_VirtualManager->devices.count) << "the timer fires once";

    // A second model of the same name: lookups find the first, and its load
    // finds the device there already.
    TestModel twin;
    // The twin's own timer reads the same file a second later. Creation finds the id in use and
    // answers 1, which the load logs as a failure; the existing device stays and the twin's create
    // function is not called.
    twin.Register();
    EXPECT_EQ(VirtualManager_GetModel("TEST"), test.model);
    g_TestLog_TagLines.clear();
    PlatformClock_Advance(1000);
    RunTimers();
    EXPECT_EQ(1, g_VirtualManager->devices.count);
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualManager_LoadDevice: VirtualManager_CreateDevice(virtual/" + good +
                                       ".TEST) failed with error code: 1"));
    EXPECT_EQ(0, twin.creates);
}

TEST_F(VirtualManagerTest, ModelsThatKeepTheirDataOrCannotCreateLoadNothing)
{
    const std::string id = "bbbbbbbb-0000-4000-8000-000000000001";
    fs::create_directories("virtual");
    ASSERT_TRUE(Test_WriteFile(DeviceFile(id, "KEEP"), Doc(id, "k")));
    ASSERT_TRUE(Test_WriteFile(DeviceFile(id, "BARE"), Doc(id, "b")));
    ASSERT_TRUE(Test_WriteFile(DeviceFile(id, "GONE"), Doc(id, "g")));
    TestModel keep, bare, gone;
    keep.Register("KEEP");
    // Setting the flag after registering is early enough, because the files are looked at when the
    // timer fires and not at registration.
    keep.model->keepsData = 1;
    bare.Register("BARE");
    bare.model->create = nullptr;
    gone.Register("GONE");
    VirtualManager_UnregisterModel(gone.model);  // its timer goes with it
    // Asked directly, a load for a model without a create function is refused with -4, although a
    // valid file is there.
    EXPECT_EQ(-4, VirtualManager_LoadDevice(bare.model, id.c_str()));
    PlatformClock_Advance(1000);
    RunTimers();
    EXPECT_EQ(0, g_VirtualManager->devices.count);
    EXPECT_EQ(0, keep.creates + bare.creates + gone.creates);
}

// ---- devices ------------------------------------------------------------------------------

TEST_F(VirtualManagerTest, CreateFindsTheDeviceByIdOrNameOrMakesIt)
{
    const std::string id = "cccccccc-0000-4000-8000-000000000001";
    VirtualDevice *first = MakeDevice(Doc(id, "alpha"));
    ASSERT_NE(first, nullptr);
    // Doc writes no type, so this value was filled in by the creation.
    EXPECT_EQ(jansson_readString(first->document, "type"), std::string("device"));
    struct Row {
        const char *name;
        const char *model;
        std::string document;
        int result;
        bool same;  // the first device is given out
    };
    // The id is looked up before the name, so a known id wins even with another name. Capitals
    // match because the id is parsed first. An id that is no uuid counts as none, and with an
    // empty name there is nothing left to go by: -2.
    const Row rows[] = {
        {"no such model", "NOPE", Doc(id, "alpha"), -1, false},
        {"the same id", "TEST", Doc(id, "other name"), 1, true},
        {"the same id in capitals", "TEST", Doc("CCCCCCCC-0000-4000-8000-000000000001", "x"), 1, true},
        {"no id, the same name", "TEST", R"J({"name": "alpha", "data": {}})J", 1, true},
        {"no id, no name", "TEST", R"J({"data": {}})J", -2, false},
        {"an id that is no uuid, empty name", "TEST", R"J({"id": "x", "name": "", "data": {}})J", -2, false},
        {"no id, a new name", "TEST", R"J({"name": "beta", "data": {}})J", 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        json_t *doc = Json(row.document);
        VirtualDevice *d = nullptr;
        EXPECT_EQ(row.result, VirtualManager_CreateDevice(row.model, doc, &d));
        EXPECT_EQ(d == first, row.same);
        if (row.result == 0) {
            EXPECT_TRUE(uuid_Validate(jansson_readString(doc, "id"))) << "a random id is written";
            EXPECT_STREQ(d->id.text, jansson_readString(doc, "id"));
        }
        // The caller keeps its reference in every outcome, also when a device has just been made
        // from the document.
        jansson_free(doc);
    }
    VirtualDevice *found = nullptr;
    EXPECT_EQ(0, VirtualManager_GetDeviceByName("beta", &found));
    EXPECT_EQ(1, VirtualManager_GetDeviceByName("gamma", nullptr));
    EXPECT_EQ(0, VirtualManager_GetDeviceByID(id.c_str(), &found));
    EXPECT_EQ(found, first);
    EXPECT_EQ(1, VirtualManager_GetDeviceByID("CCCCCCCC-0000-4000-8000-000000000001", nullptr)) << "exact text";

    // Destroying: the files go only when asked.
    EXPECT_EQ(-1, VirtualManager_DestroyDevice(nullptr, 1));
    VirtualDevice *none = nullptr;
    // Both forms of nothing are refused: no place for the pointer, and a place that holds null.
    EXPECT_EQ(-1, VirtualManager_DestroyDevice(&none, 1));
    const uint32_t hash = VirtualManager_GetHash();
    // On success the caller's pointer is set to null, so it cannot be used by mistake afterwards.
    EXPECT_EQ(0, VirtualManager_DestroyDevice(&found, 0));
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(fs::exists(DeviceFile(id)));
    // Removing a device marks the list hash by itself; no call to invalidate it is needed here.
    EXPECT_NE(hash, VirtualManager_GetHash());
    ASSERT_EQ(0, VirtualManager_GetDeviceByName("beta", &found));
    // The path is derived from the device, so it has to be taken before the device is destroyed.
    const std::string betaFile = VirtualDevice_FilePath(found);
    EXPECT_EQ(0, VirtualManager_DestroyDevice(&found, 1));
    EXPECT_FALSE(fs::exists(betaFile));
    EXPECT_EQ(0, g_VirtualManager->devices.count);
}

// ---- addresses and routing --------------------------------------------------------------------

TEST_F(VirtualManagerTest, AddressesSplitAtTheFirstDot)
{
    const char id[] = "01234567-89ab-cdef-0123-456789abcdef";
    struct Row {
        const char *address;
        int result;
        const char *point;
        const char *log;  // part of the ERR line, or none
    };
    // A uuid holds no dot, so the first one ends the id and later dots belong to the point:
    // "….a.b" gives "a.b". The id comes out in lower case while the point keeps its case. An empty
    // point name still parses and fails later, at the lookup.
    const Row rows[] = {
        {nullptr, -1, nullptr, nullptr},
        {"no dot at all", -4, nullptr, "Test: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"no dot at all\""},
        {"notauuid.point", -5, nullptr, "Test: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"notauuid.point\""},
        {"01234567-89ab-cdef-0123-456789abcdefx.p", -5, nullptr, "Failed to parse device ID"},
        {"01234567-89ab-cdef-0123-456789abcdef.", 0, "", nullptr},
        {"01234567-89ab-cdef-0123-456789abcdef.a.b", 0, "a.b", nullptr},
        {"01234567-89AB-CDEF-0123-456789ABCDEF.Temp", 0, "Temp", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.address ? row.address : "(none)");
        g_TestLog_TagLines.clear();
        uuid device;
        const char *point = nullptr;
        EXPECT_EQ(row.result, VirtualManager_ParseDestination("Test", row.address, &device, &point));
        if (row.result == 0) {
            EXPECT_STREQ(device.text, id);
            EXPECT_STREQ(point, row.point);
        }
        // Counting all lines also proves silence: a null address and a good address log nothing, a
        // malformed one logs exactly one line.
        EXPECT_EQ(row.log ? 1 : 0, (int)g_TestLog_TagLines.size());
        if (row.log) {
            EXPECT_EQ(1, TestLog_CountTagLines(row.log));
        }
    }

    // Looking a point up.
    VirtualDevice *d = MakeDevice(Doc(id, "d"));
    VirtualPoint *p = nullptr;
    EXPECT_EQ(0, VirtualManager_GetPoint((std::string(id) + ".P").c_str(), &p));
    EXPECT_EQ(p, Point(d, "P"));
    // The codes tell how far the lookup came: -1 the address does not parse, -2 the device is
    // known but lacks the point, -3 there is no such device.
    EXPECT_EQ(-1, VirtualManager_GetPoint("P", nullptr));
    g_TestLog_TagLines.clear();
    EXPECT_EQ(-2, VirtualManager_GetPoint((std::string(id) + ".").c_str(), nullptr)) << "the empty name";
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualManager_GetPoint(" + std::string(id) +
                                       ".): VirtualDevice_GetPoint failed with error code 1"));
    EXPECT_EQ(-3, VirtualManager_GetPoint("01234567-0000-0000-0000-000000000000.P", nullptr));
}

std::vector<std::string> s_Sent;
// What the recording sender answers; a test changes it to play a remote side that refuses.
int s_SendResult = 0;
int RecordSend(const char *address, const ComValue *value)
{
    // The call is noted before the result is given, so a refused send appears in the list too.
    s_Sent.push_back(std::string(address) + "=" + ComValue_ToString(value));
    return s_SendResult;
}
int CachedTwelve(const char *, ComValue *out)
{
    *out = Val("I32(12)");
    return 0;
}

TEST_F(VirtualManagerTest, PushesAndPullsReachLocalPointsOrRemotePoints)
{
    // Three points for three outcomes: Num takes an integer, In is connected below and its pushed
    // value is ignored, and Text is of a type that refuses an integer.
    VirtualDevice *d = MakeDevice(R"J({"id": "dddddddd-0000-4000-8000-000000000001", "name": "d", "data": {"points": [
        {"name": "Num", "direction": 1, "type": 7, "value": "I32(3)"},
        {"name": "In", "direction": 0, "type": 7},
        {"name": "Text", "direction": 1, "type": 12}]}})J");
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "In"), "dddddddd-0000-4000-8000-000000000001.Num"));
    const std::string remote = "eeeeeeee-0000-4000-8000-000000000001.Far";
    struct Row {
        const char *name;
        std::string address;
        const char *value;
        int result;
    };
    // Anything that leaves the sender nothing to retry gives 0: taken, unchanged, ignored, or no
    // address at all. The negative codes keep apart a refusal (-3), a missing local point (-4), a
    // bad address (-2) and a value that could not go to another controller (-5).
    const Row rows[] = {
        {"taken", Address(d, "Num"), "I32(5)", 0},
        {"unchanged counts as delivered", Address(d, "Num"), "I32(5)", 0},
        {"ignored counts as delivered", Address(d, "In"), "I32(5)", 0},
        {"refused", Address(d, "Text"), "I32(5)", -3},
        {"no such point", Address(d, "None"), "I32(5)", -4},
        {"no address", "", "I32(5)", 0},
        {"does not parse", "dddddddd", "I32(5)", -2},
        {"another controller, remote points not running", remote, "I32(5)", -5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ComValue v = Val(row.value);
        EXPECT_EQ(row.result,
                  VirtualManager_TransmitPoint(nullptr, row.address.empty() ? nullptr : row.address.c_str(), &v));
    }
    // A push lands in the received field and leaves the point's current value alone, which is why
    // the pull below still reads 3.
    EXPECT_EQ(Text(Point(d, "Num")->received), "I32(5)");

    ComValue out{};
    EXPECT_EQ(0, VirtualManager_ReceivePoint(Address(d, "Num").c_str(), &out));
    EXPECT_EQ(Text(out), "I32(3)") << "the current value, not the received one";
    EXPECT_EQ(-1, VirtualManager_ReceivePoint(Address(d, "Num").c_str(), nullptr));
    // A missing local point and an address that does not parse share -2. An unknown remote point
    // has its own code, -100.
    EXPECT_EQ(-2, VirtualManager_ReceivePoint(Address(d, "None").c_str(), &out));
    EXPECT_EQ(-2, VirtualManager_ReceivePoint("x", &out));
    EXPECT_EQ(-100, VirtualManager_ReceivePoint(remote.c_str(), &out)) << "nothing known of it";

    // With remote points running, values for other controllers go there.
    g_VirtualManager_RemotePoints.send = RecordSend;
    g_VirtualManager_RemotePoints.getCached = CachedTwelve;
    s_Sent.clear();
    ComValue v = Val("I32(9)");
    EXPECT_EQ(0, VirtualManager_TransmitPoint(nullptr, remote.c_str(), &v));
    s_SendResult = -3;
    // The sender's -3 is turned into -5, the same code as when remote points are not running.
    EXPECT_EQ(-5, VirtualManager_TransmitPoint(nullptr, remote.c_str(), &v));
    s_SendResult = 0;
    EXPECT_EQ(s_Sent, (std::vector<std::string>{remote + "=I32(9)", remote + "=I32(9)"}));
    // A pull from another controller is answered from the cached value, here 12.
    EXPECT_EQ(0, VirtualManager_ReceivePoint(remote.c_str(), &out));
    EXPECT_EQ(Text(out), "I32(12)");
}

// ---- heartbeat and the cloud update ring ----------------------------------------------------------

TEST_F(VirtualManagerTest, AHeartbeatExactly30sOldIsLiveOneMillisecondMoreIsClearedOnce)
{
    // The age is the time now minus the beat, and the limit is inclusive: 30000 ms is live, 30001
    // is not.
    const uint64_t beat = SystemMonotonicMS(nullptr);
    g_VirtualManager->heartbeatTime = beat;
    EXPECT_EQ(1, VirtualManager_IsHeartbeatLive(beat + 30000));
    PlatformClock_SetMonotonic(beat + 30000);
    Turn();
    EXPECT_EQ(beat, g_VirtualManager->heartbeatTime);
    EXPECT_EQ(0, VirtualManager_IsHeartbeatLive(beat + 30001));
    Turn(1);
    EXPECT_EQ(0u, g_VirtualManager->heartbeatTime);
    // Once cleared, the time is 0 and counts as no heartbeat, so further turns, even one 50
    // seconds on, add no second log line.
    Turn(1);
    Turn(50000);
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualManager|VirtualManager_Work: Heartbeat timeout"));
}

TEST_F(VirtualManagerTest, TheUpdateRingMergesByPointAndHolds256)
{
    VirtualManager *m = g_VirtualManager;
    m->inFlight = VirtualManager_IN_FLIGHT;  // nothing leaves while the test fills it
    Active();
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(0, VirtualManager_EnqueueUpdate(("dev.p" + std::to_string(i)).c_str(), "UI8(1)"));
    EXPECT_EQ(256u, m->count);
    EXPECT_EQ(-2, VirtualManager_EnqueueUpdate("dev.p256", "UI8(1)")) << "the 257th";
    // Merging needs no free place, so it works on a full ring where a new point is turned away.
    // The entry keeps its position and takes the newer value.
    EXPECT_EQ(0, VirtualManager_EnqueueUpdate("dev.p17", "UI8(2)")) << "a queued point merges";
    EXPECT_EQ(256u, m->count);
    EXPECT_STREQ(m->queue[17].value, "UI8(2)");
    EXPECT_EQ(-1, VirtualManager_EnqueueUpdate(nullptr, "x"));
    EXPECT_EQ(-1, VirtualManager_EnqueueUpdate("k", nullptr));

    // Texts are cut to 127 characters, and merge as cut.
    m->readIndex = m->writeIndex = m->count = 0;
    const std::string longKey(200, 'k');
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate(longKey.c_str(), std::string(300, 'v').c_str()));
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate((longKey + "other").c_str(), "w"));
    EXPECT_EQ(1u, m->count);
    // The two keys differ only after character 200, past the cut, so the ring sees one point and
    // the later value "w" replaces the long one.
    EXPECT_EQ(std::string(m->queue[0].key), longKey.substr(0, 127));
    EXPECT_STREQ(m->queue[0].value, "w");

    // The ring wraps.
    m->readIndex = m->writeIndex = 250;
    m->count = 0;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(0, VirtualManager_EnqueueUpdate(("w" + std::to_string(i)).c_str(), "UI8(0)"));
    EXPECT_EQ(4u, m->writeIndex);
    EXPECT_EQ(0, VirtualManager_EnqueueUpdate("w8", "UI8(8)"));
    EXPECT_STREQ(m->queue[2].value, "UI8(8)");
}

TEST_F(VirtualManagerTest, UpdatesGoToTheCloudTenMsApartFourAtATimeWhileAClientIsActive)
{
    VirtualManager *m = g_VirtualManager;
    VirtualDevice *d = MakeDevice(Doc("ffffffff-0000-4000-8000-000000000001", "u"));
    const uint64_t t0 = SystemMonotonicMS(nullptr);
    Active();
    ComValue v = Val("I32(7)");
    // A point's report runs the pump at once: the first goes out.
    ASSERT_EQ(0, VirtualManager_PointUpdate(Point(d, "P"), &v));
    EXPECT_EQ(1u, m->inFlight);
    EXPECT_EQ(0u, m->count);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(0, VirtualManager_EnqueueUpdate(("q" + std::to_string(i)).c_str(), "UI8(1)"));
    struct Step {
        uint64_t at;
        uint32_t inFlight;
    };
    // The first message left at 0. At 5 and 9 ms it is too soon; 10, 20 and 30 ms each let one
    // more go, while 15 is again too early. From 40 ms on the spacing would allow another, but
    // four are in flight.
    const Step steps[] = {{5, 1}, {9, 1}, {10, 2}, {15, 2}, {20, 3}, {30, 4}, {40, 4}, {60, 4}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.at);
        PlatformClock_SetMonotonic(t0 + step.at);
        EXPECT_EQ(0, VirtualManager_PumpUpdates());
        EXPECT_EQ(step.inFlight, m->inFlight);
    }
    // Of the six queued after the first, three have left.
    EXPECT_EQ(3u, m->count);

    // The cloud hears them in order; each REMOVED frees a place and pumps.
    ASSERT_TRUE(pair.Run([&] { return updates.size() >= 7; }, 200, 10));
    EXPECT_EQ(0u, m->count);
    ASSERT_GE(updates.size(), 7u);
    EXPECT_EQ(updates[0].method, "value");
    EXPECT_EQ(updates[0].body, R"J({"src":"ffffffff-0000-4000-8000-000000000001.P","value":"I32(7)"})J");
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(updates[1 + i].body, R"J({"src":"q)J" + std::to_string(i) + R"J(","value":"UI8(1)"})J");
    // The cloud can hear a message before the sender sees it removed, so the pair runs on until
    // the counter reaches zero.
    pair.Run([&] { return m->inFlight == 0; }, 50, 10);
    EXPECT_EQ(0u, m->inFlight);

    // A client silent for 15 s hears nothing more: exactly 15 s is still
    // active, one ms later the queue is emptied at the next pump.
    m->inFlight = VirtualManager_IN_FLIGHT;
    const uint64_t asked = SystemMonotonicMS(nullptr);
    m->activityTime = asked;
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate("late", "UI8(1)"));
    PlatformClock_SetMonotonic(asked + 15000);
    (void)VirtualManager_PumpUpdates();
    EXPECT_EQ(1u, m->count);
    PlatformClock_SetMonotonic(asked + 15001);
    (void)VirtualManager_PumpUpdates();
    EXPECT_EQ(0u, m->count);
    EXPECT_EQ(VirtualManager_IN_FLIGHT, m->inFlight) << "in flight is not touched";
    m->activityTime = 0;
    // An activity time of 0 stands for no active client: the update is still accepted, and the
    // next turn throws it away.
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate("never", "UI8(1)"));
    Turn();
    EXPECT_EQ(0u, m->count);
    m->inFlight = 0;
}

// ---- hashes and scans ------------------------------------------------------------------------------

TEST_F(VirtualManagerTest, TheHashesAreTheClientsHashesOfTheLists)
{
    EXPECT_EQ(VirtualManager_GetHash(), 0u + VirtualManager_GetHash());
    // Accents, an emoji and quotes check that both sides hash the same text. The second device has
    // no name, which the list below shows as "".
    VirtualDevice *a = MakeDevice(Doc("12345678-0000-4000-8000-000000000001", "Kök 😀 \\\"x\\\""));
    VirtualDevice *b = MakeDevice(R"J({"id": "12345678-0000-4000-8000-000000000002", "data": {"points": [
        {"name": "Q", "type": 10, "unit": "°C"}]}})J");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    json_object_del(b->document, "type");  // the default then counts
    // The document was changed directly, behind the manager's back, so the cached hash has to be
    // marked by hand.
    VirtualManager_InvalidateHash();
    const std::string list =
        R"J([{"id": "12345678-0000-4000-8000-000000000001", "type": "device", "model": "TEST", "name": "Kök 😀 \"x\""},)J"
        R"J( {"id": "12345678-0000-4000-8000-000000000002", "type": "device", "model": "TEST", "name": ""}])J";
    // The peer gets the list as a client would see it, then the two device hashes to combine in
    // list order, then an empty set to combine.
    std::vector<std::string> peer = PeerHashes({R"J({"doc": )J" + list + "}",
                                                "{\"combined\": [" + std::to_string(VirtualDevice_GetHash(a)) + ", " +
                                                    std::to_string(VirtualDevice_GetHash(b)) + "]}",
                                                "{\"combined\": []}"});
    ASSERT_EQ(peer.size(), 3u);
    // The peer's answer has more text after the hash, so it is compared up to the first space.
    EXPECT_EQ(std::to_string(VirtualManager_GetHash()), peer[0].substr(0, peer[0].find(' '))) << peer[0];
    EXPECT_EQ(std::to_string(VirtualManager_GetCombinedPointsHash()), peer[1]);
    EXPECT_EQ("0", peer[2]);

    // Cached until something marks it.
    const uint32_t hash = VirtualManager_GetHash();
    // A direct edit does not mark the hash, so the old one is still given out until the
    // invalidation.
    json_object_set_new(a->document, "name", json_string("renamed"));
    EXPECT_EQ(hash, VirtualManager_GetHash());
    VirtualManager_InvalidateHash();
    EXPECT_NE(hash, VirtualManager_GetHash());
}

int ScanDone(void *, json_t *request, json_t *devices, uint8_t *done)
{
    // Echoing the request's tag shows that the model received the caller's request.
    json_array_append_new(devices, json_string(jansson_readString(request, "tag")));
    *done = 1;
    return 0;
}
int ScanBusy(void *, json_t *, json_t *devices, uint8_t *done)
{
    // Adds an entry, reports not done and fails, all at once, to show what the manager keeps of
    // such a scan.
    json_array_append_new(devices, json_string("busy"));
    *done = 0;
    return -1;
}

TEST_F(VirtualManagerTest, AScanAsksEveryModelThatCanScan)
{
    json_t *request = Json(R"J({"tag": "found"})J");
    // No registered model can scan yet, so the answer is an empty list that counts as done.
    json_t *result = VirtualManager_Scan(request);
    EXPECT_EQ(Dump(result), R"J({"devices":[],"done":true})J");
    jansson_free(result);
    test.model->scan = ScanDone;
    TestModel other;
    other.Register("OTHER");
    other.model->scan = ScanBusy;
    result = VirtualManager_Scan(request);
    // Results follow the order of registration. The entry of the failing scan is kept, and one
    // unfinished model makes the whole scan unfinished, so a client knows to ask again.
    EXPECT_EQ(Dump(result), R"J({"devices":["found","busy"],"done":false})J");
    jansson_free(result);
    jansson_free(request);
}

TEST_F(VirtualManagerTest, TheTaskWorksEveryDeviceOnItsTurn)
{
    VirtualDevice *d = MakeDevice(Doc("abababab-0000-4000-8000-000000000001", "t"));
    VirtualPoint *p = Point(d, "P");
    // The point is connected to itself, which gives it a valid local target without a second
    // device.
    ASSERT_EQ(0, VirtualPoint_Connect(p, "abababab-0000-4000-8000-000000000001.P"));
    // The clock moves and the shared worker runs, with no direct call to the manager, so the
    // checks pass only if its task is really scheduled there.
    for (int i = 0; i < 4; i++) {
        PlatformClock_Advance(10);
        (void)StateMachineWorker_Work(nullptr);
    }
    EXPECT_NE(0u, p->lastPush) << "the point pushed from the manager's task";
    EXPECT_EQ(0, d->saveLevel) << "and the device saved its connection";
}

}  // namespace
