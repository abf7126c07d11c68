// Tests of the service framework: configuration files, life cycle on the task
// worker, the request gate of service sessions and the registry's session.
#include "Libs/Services/Services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Each id names both a service and its folder under apps, so kId is stored in
// apps/0b7f9c1e-2d3a-4e5f-8a9b-1c2d3e4f5a6b/config.json. Tests that need several services at once
// take the second and third.
const char kId[] = "0b7f9c1e-2d3a-4e5f-8a9b-1c2d3e4f5a6b";
const char kId2[] = "1c8e0d2f-3e4b-4f60-9bac-2d3e4f5a6b7c";
const char kId3[] = "2d9f1e30-4f5c-4071-acbd-3e4f5a6b7c8d";

// What the callbacks of a test service saw and answer.
struct Probe {
    // Counters are compared exactly in many tests, so a callback must add one per call and do
    // nothing else to them. Tests reset works before a phase they want to measure alone.
    int starts = 0, stops = 0, works = 0, configures = 0, received = 0;
    // The value 7 differs from the request gate's own answers 0, -1 and -403. A test that sees 7
    // therefore knows the number came from the received callback. Zero for the other results means
    // success, and for work it asks for another run.
    int startResult = 0, stopResult = 0, workResult = 0, receivedResult = 7;
    std::string configured;  // compact text of the last settings configure saw
    std::string name;
    std::vector<std::string> *stopOrder = nullptr;
    // Lets a stop callback remove a second service while the caller is still walking the registry.
    // Left null, stopping has no side effect on other services.
    Service *unregisterOnStop = nullptr;
};

int ProbeStart(void *c)
{
    Probe *p = static_cast<Probe *>(c);
    p->starts++;
    return p->startResult;
}
int ProbeStop(void *c)
{
    Probe *p = static_cast<Probe *>(c);
    p->stops++;
    // The name is recorded before the nested unregistration, because that call may run another
    // service's stop callback. The list then shows the order in which the callbacks were entered.
    if (p->stopOrder)
        p->stopOrder->push_back(p->name);
    if (p->unregisterOnStop)
        Services_Unregister(p->unregisterOnStop);
    return p->stopResult;
}
int ProbeWork(void *c, uint64_t)
{
    Probe *p = static_cast<Probe *>(c);
    p->works++;
    return p->workResult;
}
// The settings object is handed on as the result, so its reference passes back to the caller and
// must not be released here. A callback that refuses the settings has to release them itself
// before it returns null, as the one in SetConfigResults does.
json_t *ProbeConfigure(void *c, json_t *settings)
{
    Probe *p = static_cast<Probe *>(c);
    p->configures++;
    // Sorting the keys makes the text independent of insertion order, so a merged object compares
    // equal to a literal. The text is allocated by jansson and freed here, and a failed dump is
    // recorded as empty text.
    char *text = json_dumps(settings, JSON_COMPACT | JSON_SORT_KEYS);
    p->configured = text ? text : "";
    free(text);
    return settings;
}
int ProbeReceived(void *c, ComMessage *, json_t *, json_t **reply, uint64_t)
{
    Probe *p = static_cast<Probe *>(c);
    p->received++;
    *reply = json_string("own");
    return p->receivedResult;
}

// Callbacks are attached after registration, so loading the file and writing the defaults happen
// without them. Some tests use that gap to see what a service without callbacks answers. The probe
// must outlive the service record, since the context is a bare pointer to it.
void Wire(Service *s, Probe *p)
{
    s->context = p;
    s->start = ProbeStart;
    s->stop = ProbeStop;
    s->work = ProbeWork;
    s->configure = ProbeConfigure;
    s->received = ProbeReceived;
}

// The path is relative, so it depends on the working directory of the test process, the same one
// in which the fixture removes the apps folder.
std::string ConfigFile(const char *id)
{
    return std::string("apps/") + id + "/config.json";
}

// The file as an independent reader sees it: Python's json module, keys sorted.
std::string ReadWithPython(const std::string &path)
{
    // Python's print adds a line feed, which is why the expected texts end in "\n". Sorted keys
    // and tight separators give one spelling per document, so a comparison checks content and not
    // layout.
    return Test_RunPython("import json\nprint(json.dumps(json.load(open('" + fs::absolute(path).string() +
                          "')), sort_keys=True, separators=(',',':')))\n");
}

// The authorisation the test grants, and the scopes it was asked for.
int s_Authorize = 0;
std::vector<int> s_Scopes;
// The answer is one switch for any scope, while the scope asked for is kept, so a test can check
// both what the gate decided and which right it asked about.
int TestAuthorize(const ComMessage *, int scope)
{
    s_Scopes.push_back(scope);
    return s_Authorize;
}

struct Message {
    ComMessage m{};
    // A null method leaves the value zeroed by the initialiser, which stands for a message whose
    // method is no text. The two flags say by which cipher the message was decrypted, and both at
    // zero mean it came unencrypted.
    Message(const char *method, uint8_t rsa, uint8_t aes)
    {
        if (method)
            ComValue_SetString(&m.method, method, 0);
        m.cryptography.RSA_Decrypted = rsa;
        m.cryptography.AES_Decrypted = aes;
    }
};

// Fixture that gives a test an empty apps folder, a running task worker, a fresh registry and a
// controllable authorisation. Services are registered through the real registry, and time moves
// when a test advances the platform clock, so retries and sleeps can be checked to the
// millisecond.
class ServicesTest : public ::testing::Test {
protected:
    // Outlive TearDown, whose registry disposal still calls the stop callbacks.
    Probe probes[3];
    void SetUp() override
    {
        // Files left by an earlier test would be loaded as stored settings at registration and
        // override the defaults a test expects.
        fs::remove_all("apps");
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        // The worker comes up before the registry, whose periodic pass runs on it, and TearDown
        // takes them down in the opposite order.
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Services_InitializeGlobal(), 0);
        g_OwnerTrust_AuthorizeHook = TestAuthorize;
        s_Authorize = 0;
        s_Scopes.clear();
    }
    void TearDown() override
    {
        // Tests that have already disposed of the registry reach this call with none left, so it
        // must accept being called twice. Afterwards the global pointer has to be null, which lets
        // the next SetUp create a new registry.
        Services_DisposeGlobal();
        EXPECT_EQ(g_Services, nullptr);
        StateMachineWorker_Dispose();
        g_OwnerTrust_AuthorizeHook = nullptr;
        VLog_Shutdown();
    }
    // Counts the captured lines that contain the piece as plain text. The lines pile up until they
    // are cleared, so a test that loops over cases either clears them per case or expects the sum.
    int Count(const std::string &piece)
    {
        return static_cast<int>(std::count_if(g_TestLog_TagLines.begin(), g_TestLog_TagLines.end(),
                                              [&](const std::string &l) { return l.find(piece) != std::string::npos; }));
    }
    // Runs worker passes at the current monotonic time.
    void Passes(int n)
    {
        // The clock is not advanced here. A sleeping task therefore stays asleep however many
        // passes are run, until a test calls PlatformClock_Advance.
        for (int i = 0; i < n; i++)
            StateMachineWorker_Work(nullptr);
    }
};

// ---- configuration files ------------------------------------------------------------------

TEST_F(ServicesTest, ConfigurationFileAtRegistration)
{
    struct Row {
        const char *name;
        const char *file;  // none: no file
        uint8_t byDefault;
        uint8_t enabled;   // expected flag
        const char *after; // the file afterwards, as Python reads it
    };
    // Where a file has a usable flag and version, the default is the opposite of the flag, so the
    // result shows which one won. For "version 1.9" the default is 1 and the file says false,
    // giving 0: the version counts as 1 and stays 1.9 in the file. Version 2 discards the whole
    // document, and 0.5 counts as enabled because it is not zero.
    const Row rows[] = {
        {"missing", nullptr, 1, 1, R"({"app":{},"enabled":true,"version":1})"},
        {"missing disabled", nullptr, 0, 0, R"({"app":{},"enabled":false,"version":1})"},
        {"not JSON", "{\"version\": 1,", 1, 1, R"({"app":{},"enabled":true,"version":1})"},
        {"not an object", "[1]", 0, 0, R"({"app":{},"enabled":false,"version":1})"},
        {"version 2", R"({"version":2,"enabled":false,"app":{"x":1}})", 1, 1,
         R"({"app":{},"enabled":true,"version":1})"},
        {"version 1.9", R"({"version":1.9,"enabled":false,"app":{"x":1}})", 1, 0,
         R"({"app":{"x":1},"enabled":false,"version":1.9})"},
        {"no version", R"({"enabled":true,"app":{"x":1}})", 0, 1, R"({"app":{"x":1},"enabled":true})"},
        {"enabled 0", R"({"version":1,"enabled":0,"app":{"x":1}})", 1, 0,
         R"({"app":{"x":1},"enabled":0,"version":1})"},
        {"enabled 0.5", R"({"version":1,"enabled":0.5,"app":{}})", 0, 1,
         R"({"app":{},"enabled":0.5,"version":1})"},
        // A lost flag takes the default but keeps the service's settings.
        {"enabled missing", R"({"version":1,"app":{"x":1}})", 1, 1,
         R"({"app":{"x":1},"enabled":true,"version":1})"},
        {"enabled text", R"({"version":1,"enabled":"yes","app":{"x":1}})", 0, 0,
         R"({"app":{"x":1},"enabled":false,"version":1})"},
    };
    // The log is not cleared between rows, so the count after the loop covers the whole table. Two
    // rows, the missing flag and the flag given as text, add the line about an unusable flag; a
    // document thrown away as a whole does not.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all("apps/" + std::string(kId));
        if (row.file) {
            fs::create_directories("apps/" + std::string(kId));
            ASSERT_TRUE(Test_WriteFile(ConfigFile(kId), row.file));
        }
        Service *s = nullptr;
        ASSERT_EQ(Services_Register(kId, "Probe", "0000000", row.byDefault, &s), 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->enabled, row.enabled);
        // Registration loads the settings but starts nothing, even when the flag is set. Starting
        // is left to the registry's pass or to an explicit call.
        EXPECT_EQ(s->running, 0);
        EXPECT_EQ(s->task, nullptr);
        EXPECT_EQ(ReadWithPython(ConfigFile(kId)), std::string(row.after) + "\n");
        Services_Unregister(s);
    }
    // A lost flag is said, not passed over in silence.
    EXPECT_EQ(Count("Service_LoadConfig(" + std::string(kId) + "): No usable enabled flag, keeping "), 2);
}

TEST_F(ServicesTest, DefaultFileIsIndentedWithOneSpaceInKeyOrder)
{
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, nullptr), 0);
    // Other tests compare with sorted keys, so this one alone holds the order version, enabled,
    // app and the indent of the text on disk.
    EXPECT_EQ(Test_ReadFile(ConfigFile(kId)), "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}");
}

TEST_F(ServicesTest, NamesAndIconsAreCutAndBadUuidsRefused)
{
    std::string longName(80, 'n');
    Service *s = nullptr;
    ASSERT_EQ(Services_Register(kId, longName.c_str(), "12345678901234567890", 0, &s), 0);
    // The 80 letters are cut to 64 and the 20 digits of the icon to 16. An overlong text is
    // shortened without failing the registration.
    EXPECT_EQ(std::string(s->name), std::string(64, 'n'));
    EXPECT_EQ(std::string(s->icon), "1234567890123456");

    Service *bad = nullptr;
    // The caller gets -1 while the log line carries the inner code -2. The out pointer stays null
    // and the list keeps its one earlier entry, so a refused service leaves no half-made record
    // behind.
    EXPECT_EQ(Services_Register("not-a-uuid", "Bad", "0000000", 0, &bad), -1);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(Count("Services_Register: Failed to initialize Service. Errorocode: -2"), 1);
    EXPECT_EQ(Services_GetList()->count, 1);
}

TEST_F(ServicesTest, GetMatchesExactTextAndFindsTheFirstOfTwins)
{
    Service *a = nullptr, *b = nullptr, *found = nullptr;
    ASSERT_EQ(Services_Register(kId, "A", "0000000", 0, &a), 0);
    // A second registration under the same id is accepted and makes its own record. A lookup then
    // returns the older one, so the newer twin cannot be reached by its id while the first exists.
    ASSERT_EQ(Services_Register(kId, "B", "0000000", 0, &b), 0);
    EXPECT_EQ(Services_Get(kId, &found), 0);
    EXPECT_EQ(found, a);
    std::string upper = kId;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Ids are compared as text, so the upper-case spelling of the same UUID is not found and gives
    // 1. The out pointer may be null when just the presence matters.
    EXPECT_EQ(Services_Get(upper.c_str(), nullptr), 1);
    EXPECT_EQ(Services_Get(kId2, nullptr), 1);
}

// Whatever stands at the file's place that cannot be used is set aside with
// one ERR line, and the service registers on its defaults instead of failing
// at every start.
TEST_F(ServicesTest, AnUnusableConfigurationIsSetAsideAndTheServiceRunsOnDefaults)
{
    const std::string folder = "apps/" + std::string(kId), file = ConfigFile(kId);
    // This file is the target of one of the links below. Its content is checked after each row to
    // prove that neither loading nor writing the defaults goes through the link.
    ASSERT_TRUE(Test_WriteFile("victim", "root:x:0:0"));
    // The step hook is a lambda without captures, so the error and the step it reacts to have to
    // live in statics that it can reach.
    static int s_Error;
    static FileStep s_Step;
    struct Row {
        const char *name;
        std::function<void()> make;
        const char *why;     // in the ERR line
        bool asideIsLink;
    };
    // A good file whose every open (or read) fails with the error.
    auto failing = [&](FileStep step, int error) {
        // The file is written before the error is armed, so the setup itself cannot fail by it.
        // The content is valid and says disabled, so an enabled service afterwards proves that the
        // defaults were used.
        return [&file, step, error] {
            ASSERT_TRUE(Test_WriteFile(file, R"({"version":1,"enabled":false,"app":{"x":1}})"));
            s_Step = step;
            s_Error = error;
        };
    };
    // The row for broken JSON has an empty reason, so for it the later check matches just the part
    // of the line that tells where the file was kept.
    const std::vector<Row> rows = {
        {"a folder", [&] { fs::create_directories(file + "/inner"); }, "Is a directory", false},
        {"a dangling link", [&] { fs::create_symlink("nowhere", file); }, "a link stands in its place", true},
        {"a link to another file", [&] { fs::create_symlink(fs::absolute("victim"), file); },
         "a link stands in its place", true},
        {"does not open", failing(FileStep_Open, EACCES), "Permission denied", false},
        {"does not read", failing(FileStep_Read, EIO), "Input/output error", false},
        {"not JSON", [&] { ASSERT_TRUE(Test_WriteFile(file, "{\"version\": 1,")); }, "", false},
        {"larger than any settings",
         [&] {
             // The text is well-formed JSON of about 1.1 million bytes, so its size is the one
             // thing that makes it unusable.
             ASSERT_TRUE(Test_WriteFile(file, "{\"app\": {\"x\": \"" + std::string(1100000, 'x') + "\"}}"));
         },
         "bytes, more than any settings hold", false},
    };
    g_File_StepHook = [](FileStep step, const char *path) {
        // The path test limits the failure to paths that contain config.json. An error of 0 lets
        // the step go on, so clearing s_Error disarms the hook without removing it.
        return step == s_Step && path && std::string(path).find("config.json") != std::string::npos ? s_Error : 0;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        s_Error = 0;
        row.make();
        // With the log emptied for each row, the counts below demand exactly one line per failed
        // load.
        g_TestLog_TagLines.clear();
        Service *s = nullptr;
        ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
        s_Error = 0;
        EXPECT_EQ(s->enabled, 1);
        EXPECT_EQ(ReadWithPython(file), "{\"app\":{},\"enabled\":true,\"version\":1}\n");
        EXPECT_EQ(Count("Service_LoadConfig(" + std::string(kId) + "): Failed to load config.json > "), 1);
        EXPECT_EQ(Count(std::string(row.why) + " — kept as \"" + file + ".bad\", using the defaults"), 1)
            << ::testing::PrintToString(g_TestLog_TagLines);
        EXPECT_EQ(row.asideIsLink, fs::is_symlink(file + ".bad"));
        // symlink_status looks at the link itself. A plain exists follows it and would report the
        // dangling link as missing although it was kept.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file + ".bad")));
        EXPECT_EQ(Test_ReadFile("victim"), "root:x:0:0");
        Services_Unregister(s);
    }
    g_File_StepHook = nullptr;
}

// A save goes through a synced scratch copy: a failure at any step leaves the
// old settings whole, and a link at the file's place is replaced rather than
// written through.
TEST_F(ServicesTest, SavesNeverEmptyTheFileNorFollowALink)
{
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
    Wire(s, &p);
    // The new object is handed over and not released here. Service_UpdateConfig differs: its
    // callers in these tests release the patch themselves afterwards.
    ASSERT_EQ(Service_SetConfig(s, json_pack("{s:i}", "kept", 1)), 0);
    const std::string file = ConfigFile(kId), before = Test_ReadFile(file);

    static FileStep s_Step;
    static int s_Error;
    g_File_StepHook = [](FileStep step, const char *) { return step == s_Step ? s_Error : 0; };
    // The three steps are the stages of a save: writing the copy, syncing it and renaming it over
    // the old file. A failure in any of them must give -5, leave the old bytes and remove the
    // copy.
    for (auto [step, error] : {std::pair{FileStep_Write, ENOSPC}, std::pair{FileStep_Sync, EIO},
                               std::pair{FileStep_Rename, EIO}}) {
        SCOPED_TRACE(strerror(error));
        s_Step = step;
        s_Error = error;
        // The new settings are already in memory when the save fails. Without the reset at the end
        // of the loop, the next round would set equal settings, which returns 1 and never reaches
        // the failing step.
        EXPECT_EQ(Service_SetConfig(s, json_pack("{s:i}", "lost", 2)), -5);
        EXPECT_EQ(Test_ReadFile(file), before);
        EXPECT_FALSE(fs::exists(file + ".tmp"));
        // The document in memory is the new one: the next good save keeps it.
        json_object_set_new(s->config, "app", json_pack("{s:i}", "kept", 1));
    }
    g_File_StepHook = nullptr;

    ASSERT_TRUE(Test_WriteFile("passwd", "root:x:0:0"));
    fs::remove(file);
    fs::create_symlink(fs::absolute("passwd"), file);
    // The save must replace the link by a regular file. The old target keeps its text, and the
    // path then holds the service's own document.
    ASSERT_EQ(Service_SaveConfig(s, 0), 0);
    EXPECT_EQ(Test_ReadFile("passwd"), "root:x:0:0");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(ReadWithPython(file), "{\"app\":{\"kept\":1},\"enabled\":true,\"version\":1}\n");
}

// A save cut short after its scratch copy was synced but before the rename
// loses nothing: the next registration promotes the copy. A copy cut short
// earlier is kept aside and the defaults are used.
TEST_F(ServicesTest, AScratchCopyLeftByACutSaveIsPromotedOnlyWhenWhole)
{
    const std::string folder = "apps/" + std::string(kId), file = ConfigFile(kId);
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string copy = R"({"version":1,"enabled":false,"app":{"x":1}})";
        // The first 20 characters are {"version":1,"enable, which ends inside a key and cannot be
        // parsed. That stands for a copy whose writing was cut short.
        ASSERT_TRUE(Test_WriteFile(file + ".tmp", whole ? copy : copy.substr(0, 20)));
        Service *s = nullptr;
        ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
        // The copy says disabled and the default is enabled, so 0 proves that the copy was
        // promoted and 1 that the defaults were taken.
        EXPECT_EQ(s->enabled, whole ? 0 : 1);
        EXPECT_EQ(ReadWithPython(file), whole ? "{\"app\":{\"x\":1},\"enabled\":false,\"version\":1}\n"
                                              : "{\"app\":{},\"enabled\":true,\"version\":1}\n");
        EXPECT_FALSE(fs::exists(file + ".tmp"));
        EXPECT_EQ(!whole, fs::exists(file + ".tmp.bad"));
        Services_Unregister(s);
    }
}

// The first start of a service has no file yet: that is said at INF, and a
// volume that refuses the defaults still lets the service register.
TEST_F(ServicesTest, TheFirstStartIsNoErrorAndAFailedSaveKeepsTheDefaults)
{
    VLog_Shutdown();
    VLog_Initialize();
    // This sink records lines with their level and tag in front, which the fixture's sink is not
    // used for. The test needs them to tell an INF line from an ERR line.
    VLog_AddSink(&g_TestLog_Sink);
    VLog_SetTagLevel("Service", VLOG_TRC);
    g_TestLog_Lines.clear();
    Service *s = nullptr;
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
    EXPECT_TRUE(TestLog_HasLine("INF Service Service_LoadConfig(" + std::string(kId) +
                                "): No config.json yet, using the defaults"));
    // rfind with position 0 tests just the start of the line. A line fails the check when it
    // begins with ERR and also mentions config.json, so unrelated errors do not matter.
    for (const std::string &line : g_TestLog_Lines)
        EXPECT_TRUE(line.rfind("ERR", 0) != 0 || line.find("config.json") == std::string::npos) << line;

    // Only the rename fails, so the defaults cannot reach the disk. Registration still returns 0,
    // and the service works from the settings in memory.
    g_File_StepHook = [](FileStep step, const char *) { return step == FileStep_Rename ? EIO : 0; };
    g_TestLog_Lines.clear();
    Service *t = nullptr;
    ASSERT_EQ(Services_Register(kId2, "Probe", "0000000", 1, &t), 0);
    g_File_StepHook = nullptr;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->enabled, 1);
    EXPECT_FALSE(fs::exists(ConfigFile(kId2)));
    // The settings come back with a reference of their own, which the caller must release, as the
    // tests do after comparing them.
    json_t *app = Service_GetConfig(t);
    EXPECT_EQ(Test_Compact(app, "null"), "{}");
    json_decref(app);
    EXPECT_TRUE(TestLog_HasLine("ERR Service Service_Initialize(" + std::string(kId2) +
                                "): Failed to save config.json > Errorcode = -2"))
        << ::testing::PrintToString(g_TestLog_Lines);
}

// A file whose "app" object was lost must not wedge every later settings pass.
TEST_F(ServicesTest, LostAppObjectStartsEmptyAndCanBeConfiguredAgain)
{
    fs::create_directories("apps/" + std::string(kId));
    // The default is enabled while the file says disabled, so the flag 0 below shows that losing
    // the app object does not discard the rest of the document.
    ASSERT_TRUE(Test_WriteFile(ConfigFile(kId), R"({"version":1,"enabled":false})"));
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
    Wire(s, &p);
    EXPECT_EQ(s->enabled, 0);
    json_t *app = Service_GetConfig(s);
    EXPECT_EQ(Test_Compact(app, "null"), "{}");
    json_decref(app);

    json_t *patch = json_pack("{s:i}", "k", 5);
    EXPECT_EQ(Service_UpdateConfig(s, patch), 0);
    json_decref(patch);
    EXPECT_EQ(p.configured, R"({"k":5})");
    EXPECT_EQ(ReadWithPython(ConfigFile(kId)), "{\"app\":{\"k\":5},\"enabled\":false,\"version\":1}\n");
}

TEST_F(ServicesTest, SetConfigResults)
{
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 0, &s), 0);
    EXPECT_EQ(Service_SetConfig(s, json_object()), -1);  // no configure callback
    Wire(s, &p);
    // Null settings count as an empty object. They equal the stored ones, so the answer is 1 for
    // unchanged, as it is for the repeated {"a":1} below, while a real change gives 0.
    EXPECT_EQ(Service_SetConfig(s, nullptr), 1);          // {} stays {}
    EXPECT_EQ(Service_SetConfig(s, json_pack("{s:i}", "a", 1)), 0);
    EXPECT_EQ(Service_SetConfig(s, json_pack("{s:i}", "a", 1)), 1);
    s->configure = [](void *, json_t *settings) -> json_t * {
        json_decref(settings);
        return nullptr;
    };
    EXPECT_EQ(Service_SetConfig(s, json_object()), -3);
    EXPECT_EQ(Count("Failed to configure service " + std::string(kId) + "!"), 1);
    EXPECT_EQ(Service_UpdateConfig(s, nullptr), -1);
}

// ---- life cycle on the task worker ------------------------------------------------------------

TEST_F(ServicesTest, RegistryStartsAnEnabledServiceAndItsTaskRunsWork)
{
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
    Wire(s, &p);
    // Two passes at the same clock time are enough for the registry to see the enabled flag, apply
    // the settings, start the service and give it a task.
    Passes(2);
    EXPECT_EQ(p.starts, 1);
    EXPECT_EQ(p.configures, 1);  // the stored settings are applied before the start
    ASSERT_EQ(s->running, 1);
    ASSERT_NE(s->task, nullptr);
    EXPECT_STREQ(s->task->name.text, "Service/Probe");

    // A work callback answering 0 runs again on the next turn of its task.
    p.works = 0;
    Passes(20);
    EXPECT_GE(p.works, 9);

    // Answering 1 lets the task sleep for a second.
    p.workResult = 1;
    p.works = 0;
    Passes(20);
    EXPECT_EQ(p.works, 1);
    // The pause ends exactly at 1000 ms: 20 passes after 999 ms add no run, and one more
    // millisecond brings works from 1 to 2.
    PlatformClock_Advance(999);
    Passes(20);
    EXPECT_EQ(p.works, 1);
    PlatformClock_Advance(1);
    Passes(20);
    EXPECT_EQ(p.works, 2);
}

TEST_F(ServicesTest, FailingStartIsRetriedEverySecond)
{
    Service *s = nullptr;
    Probe &p = probes[0];
    p.startResult = 5;
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
    Wire(s, &p);
    // Ten passes without moving the clock give one attempt, so a service that fails to start does
    // not use up the worker's turns. After 1000 ms the second attempt succeeds.
    Passes(10);
    EXPECT_EQ(p.starts, 1);
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->task, nullptr);
    EXPECT_EQ(Count("Service_Work(" + std::string(kId) + "): Failed to start > Errorcode = 5"), 1);
    PlatformClock_Advance(1000);
    p.startResult = 0;
    Passes(10);
    EXPECT_EQ(p.starts, 2);
    EXPECT_EQ(s->running, 1);
}

// A start whose task cannot be made is undone by the stop callback.
TEST_F(ServicesTest, StartWithoutATaskIsUndone)
{
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 0, &s), 0);
    Wire(s, &p);
    s->configure = nullptr;  // nothing allocates before the task
    // Zero makes the next allocation fail and -1 switches the failure off again. It is set right
    // before the start so that the task's allocation is the one hit.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Service_Start(s), -2);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(p.starts, 1);
    EXPECT_EQ(p.stops, 1);
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->task, nullptr);
    EXPECT_EQ(Count("Service_Work(" + std::string(kId) + "): Failed to create task!"), 1);
    EXPECT_EQ(Service_Start(s), 0);
    EXPECT_NE(s->task, nullptr);

    // When the undo fails too, the service is still running: the registry's
    // pass gives it its task back, and its work runs.
    ASSERT_EQ(Service_Stop(s), 0);
    p.stopResult = 3;
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Service_Start(s), -2);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(s->running, 1);
    EXPECT_EQ(s->task, nullptr);
    // The service was registered as disabled, and the registry's pass stops a running service
    // whose flag is off. Setting the flag directly makes the pass keep it and restore its task.
    s->enabled = 1;
    p.works = 0;
    Passes(4);
    ASSERT_NE(s->task, nullptr);
    EXPECT_GT(p.works, 0);
    // The three starts are the one that was undone, the good one and the one whose undo failed.
    // The pass that restored the task added none, because the record was still marked as running.
    EXPECT_EQ(p.starts, 3);  // not started twice
}

TEST_F(ServicesTest, FailedStopKeepsTheServiceRunningWithItsTask)
{
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
    Wire(s, &p);
    ASSERT_EQ(Service_Start(s), 0);
    EXPECT_EQ(Service_Start(s), 1);
    p.stopResult = 3;
    // Disabling reports success although the stop callback failed, because the flag was switched
    // off. The running state is kept apart from the flag and changes when a stop succeeds.
    EXPECT_EQ(Service_Disable(s), 0);
    EXPECT_EQ(s->enabled, 0);
    EXPECT_EQ(s->running, 1);
    ASSERT_NE(s->task, nullptr);  // still running: its work goes on
    p.works = 0;
    Passes(4);
    EXPECT_GT(p.works, 0);

    // The registry task tries again once a second, as does the next disable.
    EXPECT_EQ(p.stops, 2);
    p.stopResult = 0;
    EXPECT_EQ(Service_Disable(s), 0);
    EXPECT_EQ(p.stops, 3);
    EXPECT_EQ(s->running, 0);
    EXPECT_EQ(s->task, nullptr);
    EXPECT_EQ(Service_Stop(s), 1);
    EXPECT_EQ(ReadWithPython(ConfigFile(kId)), "{\"app\":{},\"enabled\":false,\"version\":1}\n");

    EXPECT_EQ(Service_Enable(s), 0);
    EXPECT_EQ(s->running, 1);
    EXPECT_EQ(Service_Enable(nullptr), -1);
    EXPECT_EQ(Service_Disable(nullptr), -1);
}

TEST_F(ServicesTest, DisposalStopsEveryServiceOnceNewestFirst)
{
    std::vector<std::string> order;
    Probe *p = probes;
    const char *ids[] = {kId, kId2, kId3};
    Service *s[3] = {};
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(Services_Register(ids[i], ("S" + std::to_string(i)).c_str(), "0000000", 1, &s[i]), 0);
        Wire(s[i], &p[i]);
        p[i].name = "S" + std::to_string(i);
        // The list is local to this test, so the registry must be disposed of before the test
        // returns. The later disposal in TearDown finds no services and no longer touches the
        // pointer.
        p[i].stopOrder = &order;
        ASSERT_EQ(Service_Start(s[i]), 0);
    }
    // A stop step that unregisters another service must not free it under the
    // disposal loop.
    p[2].unregisterOnStop = s[0];
    p[1].stopResult = 1;  // a failing stop still lets the record go
    Services_DisposeGlobal();
    // S2 stops first and asks to unregister S0, yet S0 still comes last and stops once. The
    // request must neither skip its stop step nor run it twice.
    EXPECT_EQ(order, (std::vector<std::string>{"S2", "S1", "S0"}));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(p[i].stops, 1);
    Passes(6);  // no task may run on a freed record
}

TEST_F(ServicesTest, UnregisterDisposesAndFrees)
{
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 1, &s), 0);
    Wire(s, &p);
    ASSERT_EQ(Service_Start(s), 0);
    // Unregistering a running service calls its stop callback before the record goes. The passes
    // at the end would run a task that still pointed at the freed record.
    EXPECT_EQ(Services_Unregister(s), 0);
    EXPECT_EQ(p.stops, 1);
    EXPECT_EQ(Services_GetList()->count, 0);
    Passes(4);
}

// The controller's stop step disposes other modules, which unregister their
// services in the middle of the registry's pass.
TEST_F(ServicesTest, AStopStepThatUnregistersOthersDuringTheRegistryPass)
{
    Service *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(Services_Register(kId, "A", "0000000", 1, &a), 0);
    ASSERT_EQ(Services_Register(kId2, "B", "0000000", 1, &b), 0);
    ASSERT_EQ(Services_Register(kId3, "C", "0000000", 1, &c), 0);
    Wire(a, &probes[0]);
    Wire(b, &probes[1]);
    Wire(c, &probes[2]);
    Passes(2);
    ASSERT_TRUE(a->running && b->running && c->running);

    probes[0].unregisterOnStop = b;
    // The flag is changed directly because Service_Disable would stop the service at once. This
    // way the stop happens inside the registry's pass, which the clock step of 1000 ms makes due.
    a->enabled = 0;
    PlatformClock_Advance(1000);
    Passes(4);
    EXPECT_EQ(a->running, 0);
    // B was stopped by the unregistration inside A's stop callback. Its record is gone from here
    // on, so the test reads the probe and the list but never b itself.
    EXPECT_EQ(probes[1].stops, 1);
    ASSERT_EQ(Services_GetList()->count, 2);
    EXPECT_EQ(Services_Get(kId2, nullptr), 1);
    // The one behind the freed record is still served.
    EXPECT_EQ(c->running, 1);
    probes[2].works = 0;
    Passes(10);
    EXPECT_GT(probes[2].works, 0);
}

// ---- the request gate of service sessions ------------------------------------------------------

TEST_F(ServicesTest, RequestGate)
{
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 0, &s), 0);
    Wire(s, &p);
    s->publicMethod = "mcp";
    struct Row {
        const char *name;
        const char *method;
        uint8_t rsa, aes;
        int authorize;
        int expected;
        bool reachesService;
    };
    // Encryption is checked first: without it even an authorised sender gets -1, and so does the
    // public method. An encrypted request then needs authorisation or gets -403, unless it names
    // the public method. A refused read_config shows that the built-in methods stand behind the
    // same gate.
    const Row rows[] = {
        {"unencrypted owner", "doit", 0, 0, 1, -1, false},
        {"unencrypted public method", "mcp", 0, 0, 0, -1, false},
        {"refused", "doit", 1, 0, 0, -403, false},
        {"refused config read", "read_config", 0, 1, 0, -403, false},
        {"authorised RSA", "doit", 1, 0, 1, 7, true},
        {"authorised AES", "doit", 0, 1, 1, 7, true},
        {"public method without signer", "mcp", 0, 1, 0, 7, true},
        {"method that is no text", nullptr, 1, 0, 1, 7, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_Authorize = row.authorize;
        p.received = 0;
        Message m(row.method, row.rsa, row.aes);
        json_t *reply = nullptr;
        EXPECT_EQ(Service_MessageReceived(s, &m.m, nullptr, &reply, 0), row.expected);
        EXPECT_EQ(p.received, row.reachesService ? 1 : 0);
        EXPECT_EQ(Test_Compact(reply, "null"), row.reachesService ? "\"own\"" : "null");
        json_decref(reply);
    }

    // Without a received callback other methods answer 0; owner-only asks scope 1.
    s->received = nullptr;
    s->ownerOnly = 1;
    s_Authorize = 1;
    s_Scopes.clear();
    Message m("doit", 1, 0);
    json_t *reply = nullptr;
    EXPECT_EQ(Service_MessageReceived(s, &m.m, nullptr, &reply, 0), 0);
    EXPECT_EQ(reply, nullptr);
    // The list was emptied just before the request, so this proves one single question, asked at
    // scope 1.
    EXPECT_EQ(s_Scopes, std::vector<int>{1});
}

TEST_F(ServicesTest, WriteConfigMergesDeeplyAndAnIdenticalWriteSavesNothing)
{
    fs::create_directories("apps/" + std::string(kId));
    ASSERT_TRUE(Test_WriteFile(ConfigFile(kId), R"({"version":1,"enabled":false,"app":{"a":{"c":2},"d":3}})"));
    Service *s = nullptr;
    Probe &p = probes[0];
    ASSERT_EQ(Services_Register(kId, "Probe", "0000000", 0, &s), 0);
    s_Authorize = 1;

    Message read("read_config", 0, 1);
    json_t *reply = nullptr;
    EXPECT_EQ(Service_MessageReceived(s, &read.m, nullptr, &reply, 0), 0);
    EXPECT_EQ(Test_Compact(reply, "null"), R"({"a":{"c":2},"d":3})");
    json_decref(reply);

    Message write("write_config", 0, 1);
    // The body stays with the caller: the same object serves three requests and is released once
    // at the end.
    json_t *body = json_loads(R"({"a":{"b":1}})", 0, nullptr);
    reply = nullptr;
    EXPECT_EQ(Service_MessageReceived(s, &write.m, body, &reply, 0), -1);  // no configure callback
    EXPECT_EQ(reply, nullptr);

    Wire(s, &p);
    EXPECT_EQ(Service_MessageReceived(s, &write.m, body, &reply, 0), 0);
    // The patch {"a":{"b":1}} meets the stored {"a":{"c":2},"d":3}. Both sides have an object
    // under a, so b is added beside c, and d is left alone because the patch does not name it.
    EXPECT_EQ(p.configured, R"({"a":{"b":1,"c":2},"d":3})");
    EXPECT_EQ(Test_Compact(reply, "null"), R"({"a":{"b":1,"c":2},"d":3})");
    json_decref(reply);
    EXPECT_EQ(ReadWithPython(ConfigFile(kId)),
              "{\"app\":{\"a\":{\"b\":1,\"c\":2},\"d\":3},\"enabled\":false,\"version\":1}\n");

    // The same write again changes nothing, so the file is not written.
    fs::remove(ConfigFile(kId));
    reply = nullptr;
    EXPECT_EQ(Service_MessageReceived(s, &write.m, body, &reply, 0), 0);
    // The callback runs for the repeated write too, once per request. What an unchanged result
    // leaves out is the save.
    EXPECT_EQ(p.configures, 2);
    EXPECT_EQ(Test_Compact(reply, "null"), R"({"a":{"b":1,"c":2},"d":3})");
    json_decref(reply);
    EXPECT_FALSE(fs::exists(ConfigFile(kId)));

    // Values that are not objects on both sides replace.
    json_t *replace = json_loads(R"({"a":5,"d":{"e":1}})", 0, nullptr);
    reply = nullptr;
    EXPECT_EQ(Service_MessageReceived(s, &write.m, replace, &reply, 0), 0);
    EXPECT_EQ(Test_Compact(reply, "null"), R"({"a":5,"d":{"e":1}})");
    json_decref(reply);
    json_decref(replace);
    json_decref(body);
}

// ---- the registry's session ------------------------------------------------------------------

TEST_F(ServicesTest, RegistrySessionListsAndSwitchesServices)
{
    Service *a = nullptr, *b = nullptr;
    Probe &pa = probes[0], &pb = probes[1];
    ASSERT_EQ(Services_Register(kId, "Alpha", "5881095", 1, &a), 0);
    ASSERT_EQ(Services_Register(kId2, "Beta", "3132438", 0, &b), 0);
    Wire(a, &pa);
    Wire(b, &pb);
    json_t *reply = nullptr;

    Message list("list", 0, 0);
    // The list request is unencrypted and is refused just for lack of authorisation. Once that is
    // granted the same message succeeds, so listing needs no encryption, unlike enable and
    // disable.
    EXPECT_EQ(Services_JSONMessageReceived(nullptr, &list.m, nullptr, &reply, 0), -403);
    s_Authorize = 1;
    EXPECT_EQ(Services_JSONMessageReceived(nullptr, &list.m, nullptr, &reply, 0), 0);
    EXPECT_EQ(Test_Compact(reply, "null"), std::string(R"([{"enabled":true,"icon":"5881095","id":")") + kId +
                                  R"(","name":"Alpha"},{"enabled":false,"icon":"3132438","id":")" + kId2 +
                                  R"(","name":"Beta"}])");
    json_decref(reply);
    reply = nullptr;

    Message discover("Discover", 0, 0);
    EXPECT_EQ(Services_JSONMessageReceived(nullptr, &discover.m, nullptr, &reply, 0), 0);
    EXPECT_EQ(Test_Compact(reply, "null"), "{}");
    json_decref(reply);
    reply = nullptr;

    Message other("other", 0, 0), none(nullptr, 0, 0);
    // An unknown method and one that is no text both answer 0 with no reply, so the caller has to
    // look at the reply to tell them from a handled request.
    EXPECT_EQ(Services_JSONMessageReceived(nullptr, &other.m, nullptr, &reply, 0), 0);
    EXPECT_EQ(Services_JSONMessageReceived(nullptr, &none.m, nullptr, &reply, 0), 0);
    EXPECT_EQ(reply, nullptr);

    json_t *idA = json_pack("{s:s}", "id", kId);
    json_t *idB = json_pack("{s:s}", "id", kId2);
    json_t *unknown = json_pack("{s:s}", "id", kId3);
    json_t *noText = json_pack("{s:i}", "id", 4);
    struct Row {
        const char *name;
        const char *method;
        uint8_t aes;
        int grantScope1;  // the answer at scope 1
        json_t *body;
        int expected;
        const char *reply;
    };
    const std::string replyA = std::string(R"({"enabled":false,"id":")") + kId + "\"}";
    const std::string replyB = std::string(R"({"enabled":true,"id":")") + kId2 + "\"}";
    // The codes separate the causes: -403 for a request without encryption or owner rights, -1 for
    // an id that is missing or no text, and -2 for a well-formed id that no service has.
    const Row rows[] = {
        // Switching services is owner administration over an encrypted request.
        {"unencrypted disable", "disable", 0, 1, idA, -403, nullptr},
        {"disable by a non-owner", "disable", 1, 0, idA, -403, nullptr},
        {"no id", "disable", 1, 1, nullptr, -1, nullptr},
        {"id not text", "enable", 1, 1, noText, -1, nullptr},
        {"unknown id", "enable", 1, 1, unknown, -2, nullptr},
        {"owner disables", "disable", 1, 1, idA, 0, replyA.c_str()},
        {"owner enables", "enable", 1, 1, idB, 0, replyB.c_str()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The second hook grants scope 0 and refuses scope 1, so the sender is authorised but is
        // no owner. Its refusal proves that switching services asks for scope 1.
        g_OwnerTrust_AuthorizeHook = row.grantScope1 ? TestAuthorize
                                                     : [](const ComMessage *, int scope) { return scope == 0 ? 1 : 0; };
        Message m(row.method, 0, row.aes);
        reply = nullptr;
        EXPECT_EQ(Services_JSONMessageReceived(nullptr, &m.m, row.body, &reply, 0), row.expected);
        EXPECT_EQ(Test_Compact(reply, "null"), row.reply ? row.reply : "null");
        json_decref(reply);
    }
    EXPECT_EQ(a->enabled, 0);
    EXPECT_EQ(b->enabled, 1);
    // No worker pass runs in this test, so the running state and the single start come from the
    // enable request itself.
    EXPECT_EQ(b->running, 1);
    EXPECT_EQ(pb.starts, 1);
    EXPECT_EQ(ReadWithPython(ConfigFile(kId)), "{\"app\":{},\"enabled\":false,\"version\":1}\n");
    json_decref(idA);
    json_decref(idB);
    json_decref(unknown);
    json_decref(noText);
}

TEST_F(ServicesTest, RegistryIsASingletonAndRegistrationNeedsIt)
{
    // The fixture has already created the registry, so a second creation answers 1 and keeps the
    // existing one.
    EXPECT_EQ(Services_InitializeGlobal(), 1);
    Services_DisposeGlobal();
    Services_DisposeGlobal();
    EXPECT_EQ(Services_GetList(), nullptr);
    EXPECT_EQ(Services_Register(kId, "Probe", "0000000", 1, nullptr), -1);
    // A registry can be created again after disposal, and TearDown then has one to dispose of.
    EXPECT_EQ(Services_InitializeGlobal(), 0);
}

}  // namespace
