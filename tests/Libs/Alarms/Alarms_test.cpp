// ctest-labels: unit
// The alarm store: what it loads from "alarms" (ids from file names,
// dynamic files left for their blocks, damaged files set aside, ids that
// cannot be file names and ids held twice refused, a first write cut before
// its rename promoted), its 100 ms tick and its saves (at once after a quiet
// spell, then at most every 5 s, a definition dirty until its file is
// written), its session in the order of its checks, and the dynamic alarms
// of the Alarm block laid over their saved files.

#include "Libs/Alarms/Alarms.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"

namespace fs = std::filesystem;

namespace {

using namespace vdtest;

// Outlives a single test, so SetUp puts it back to 1; a test sets it to 0 to have its requests
// refused with -403.
int s_Authorize = 1;
// Grants nothing but scope 0, so a request checked against another scope would be refused and its
// expected result here would fail.
int Authorize(const ComMessage *, int scope)
{
    return scope == 0 ? s_Authorize : 0;
}

// The store is not started by SetUp: the tests first write the files they need, then call
// Alarms_Initialize, which reads the folder.
class AlarmsTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        std::error_code ec;
        // Files left by an aborted run would be loaded as extra definitions. The error_code
        // overload reports a failure instead of throwing.
        fs::remove_all("alarms", ec);
        VirtualFixture::SetUp();
        test.Register();
        device = MakeDevice(R"J({"name": "room", "data": {"points": [
            {"name": "Temp", "direction": 1, "type": 11, "value": "DOUBLE(18)"}]}})J");
        // A fatal failure here leaves SetUp and skips the test body, but TearDown still runs.
        ASSERT_NE(nullptr, device);
        fs::create_directories("alarms");
        g_OwnerTrust_AuthorizeHook = Authorize;
        s_Authorize = 1;
    }
    void TearDown() override
    {
        // The store goes first, while the fixture that holds the device its conditions point at is
        // still up.
        Alarms_Dispose();
        g_OwnerTrust_AuthorizeHook = nullptr;
        VirtualFixture::TearDown();
    }
    // Alarms when Temp is above 21, so 18 is quiet and 22 is hot. The address is looked up at run
    // time, so the device must exist. The last raw string needs the x delimiter because its text
    // contains a bracket followed by a quote, which would end a plain one.
    std::string HotAlarm(const char *id, int delay = 0)
    {
        return R"({"id":")" + std::string(id) + R"(","title":"Hot","delay":)" + std::to_string(delay) +
               R"(,"conditions":{"logic":"AND","conditions":[{"point":")" + Address(device, "Temp") +
               R"x(","operator":">","value":"DOUBLE(21)"}]}})x";
    }
    // The ASSERT ends only this helper when it fails; the calling test runs on.
    void SetTemp(const char *value)
    {
        const ComValue v = Val(value);
        ASSERT_GE(VirtualPoint_SetValue(Point(device, "Temp"), &v), 0);
    }
    // The caller owns the document and has to release it with json_decref.
    static json_t *Stored(const char *id) { return LoadFile(std::string("alarms/") + id + ".alarm"); }
    // Looks at the file, not at the definition in memory, which is how the tests tell a change
    // from a saved change. An absent key reads as false too.
    static bool StoredFlag(const char *id, const char *key)
    {
        json_t *doc = Stored(id);
        const bool v = json_is_true(json_object_get(doc, key));
        json_decref(doc);
        return v;
    }
    // A request on the session: the result, the reply as text ("none").
    int Ask(const char *method, const std::string &body, std::string *reply = nullptr, bool decrypted = true)
    {
        ComMessage m{};
        // Without a method the field stays zeroed, which is the "no method text" case.
        if (method)
            ComValue_SetString(&m.method, method, 0);
        m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
        // An empty text means no body at all (a null pointer), which is different from the empty
        // object "{}".
        json_t *b = body.empty() ? nullptr : Json(body);
        json_t *r = nullptr;
        const int code = Alarms_JSONMessageReceived(g_Alarms, &m, b, &r, 0);
        // "none" stands for a reply that was never set, so it cannot be mixed up with a reply that
        // holds an empty value.
        if (reply)
            *reply = r ? Dump(r, JSON_COMPACT) : "none";
        json_decref(r);
        json_decref(b);
        return code;
    }
    // Gives up its reference right after the call, so a definition that lives on cannot count on
    // the caller keeping the document.
    static int Create(const std::string &document)
    {
        json_t *doc = Json(document);
        const int r = Alarms_CreateDefinition(doc);
        json_decref(doc);
        return r;
    }
    VirtualDevice *device = nullptr;
};

// One folder holds all the cases at once. Of these entries four ids remain: x from its file name,
// new from the scratch copy, and own and same from two files each, of which one is loaded.
TEST_F(AlarmsTest, TheFolderLoadsWhatItMayAndSetsDamagedFilesAside)
{
    ASSERT_TRUE(Test_WriteFile("alarms/x.alarm", R"({"title":"no id"})"));
    ASSERT_TRUE(Test_WriteFile("alarms/notes.txt", R"({"id":"notes"})"));
    ASSERT_TRUE(Test_WriteFile("alarms/dyn.alarm", R"({"id":"dyn","dynamic":true})"));
    ASSERT_TRUE(Test_WriteFile("alarms/torn.alarm", R"({"id":"torn","title":)"));
    ASSERT_TRUE(Test_WriteFile("alarms/evil.alarm", R"({"id":"../../etc/passwd"})"));
    // Neither a nor b is named after the id they share, so one of them has to give way; the test
    // leaves open which.
    ASSERT_TRUE(Test_WriteFile("alarms/a.alarm", R"({"id":"same","title":"A"})"));
    ASSERT_TRUE(Test_WriteFile("alarms/b.alarm", R"({"id":"same","title":"B"})"));
    // Sorts before own.alarm, so taking whichever file comes first by name would let the foreign
    // one win. The file whose name matches the id must win instead.
    ASSERT_TRUE(Test_WriteFile("alarms/0.alarm", R"({"id":"own","title":"foreign"})"));
    ASSERT_TRUE(Test_WriteFile("alarms/own.alarm", R"({"id":"own","title":"mine"})"));
    // There is no new.alarm beside it, so this copy is the sole one and is renamed into place
    // instead of being dropped.
    ASSERT_TRUE(Test_WriteFile("alarms/new.alarm.tmp", R"({"id":"new","title":"cut before its rename"})"));
    // The ending alone is not enough: a folder named like an alarm file must not become a
    // definition.
    fs::create_directories("alarms/folder.alarm");
    ASSERT_EQ(0, Alarms_Initialize());
    // A second start answers 1 while the store is up, not an error.
    ASSERT_EQ(1, Alarms_Initialize());

    std::vector<std::string> ids;
    for (LinkedListNode *n = g_Alarms->definitions.first; n; n = n->next)
        ids.push_back(((AlarmDefinition *)n->item)->id);
    // The order in which a folder is listed is not fixed, so the ids are sorted before they are
    // compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<std::string>{"new", "own", "same", "x"}), ids);
    EXPECT_STREQ("mine", Alarms_FindDefinition("own")->title) << "the file named by the id holds it";
    EXPECT_TRUE(fs::exists("alarms/torn.alarm.bad")) << "set aside, not lost";
    EXPECT_FALSE(fs::exists("alarms/torn.alarm"));
    EXPECT_EQ(1, TestLog_CountTagLines("alarms/torn.alarm is no alarm document: set aside as"));
    EXPECT_EQ(1, TestLog_CountTagLines("alarms/evil.alarm: the id is not a file name, not loaded"));
    EXPECT_EQ(1, TestLog_CountTagLines("the id same is held by another file already, not loaded"));
    EXPECT_EQ(1, TestLog_CountTagLines("alarms/0.alarm: the id own is held by another file already"));
    EXPECT_TRUE(fs::exists("alarms/new.alarm"));
    EXPECT_FALSE(fs::exists("etc"));

    struct Id {
        const char *id;
        int valid;
    };
    // A dot is allowed inside an id but not in front, and the last row is a letter outside ASCII,
    // two bytes in UTF-8.
    for (const Id &row : {Id{"0a0b-ok_1.2", 1}, Id{"", 0}, Id{".hidden", 0}, Id{"a/b", 0}, Id{"..", 0},
                          Id{"a b", 0}, Id{"\xC3\xA9", 0}})
        EXPECT_EQ(row.valid, Alarms_IsValidID(row.id)) << row.id;
    // 128 characters is the longest id accepted.
    EXPECT_EQ(1, Alarms_IsValidID(std::string(128, 'a').c_str()));
    EXPECT_EQ(0, Alarms_IsValidID(std::string(129, 'a').c_str()));
}

// The time is handed to the tick in milliseconds, so the test sets the clock itself and never
// waits.
TEST_F(AlarmsTest, TheTickEvaluatesAndSavesAtOnceThenAtMostEveryFiveSeconds)
{
    ASSERT_TRUE(Test_WriteFile("alarms/hot.alarm", HotAlarm("hot")));
    ASSERT_EQ(0, Alarms_Initialize());
    AlarmDefinition *d = Alarms_FindDefinition("hot");
    ASSERT_NE(nullptr, d);
    SetTemp("DOUBLE(22)");
    Alarms_TaskFunc(nullptr, 100000);      // sees it: the delay starts
    EXPECT_TRUE(d->delayRunning);
    Alarms_TaskFunc(nullptr, 100050);      // between ticks: nothing
    // 900 ms after the first evaluation. The next is due a full second after it, at 101000, so
    // even a delay of 0 takes two evaluations: one starts the delay, the next finds it over.
    Alarms_TaskFunc(nullptr, 100900);      // a tick, but not its evaluation yet
    EXPECT_FALSE(d->alarming);
    // No save came before this one, so the 5 s spacing does not hold it back. From here the
    // spacing counts from 101000.
    Alarms_TaskFunc(nullptr, 101000);      // latched, and saved at once
    EXPECT_TRUE(d->alarming);
    EXPECT_FALSE(d->dirty);
    EXPECT_TRUE(StoredFlag("hot", "alarming"));
    const std::string written = Test_ReadFile("alarms/hot.alarm");
    EXPECT_NE(std::string::npos, written.find("\n \"id\": \"hot\"")) << "indented by one space";

    // Two changes within five seconds are written in one save.
    std::string reply;
    // Signing is accepted because the alarm is active by now; the session test shows it refused
    // for a quiet one.
    EXPECT_EQ(0, Ask("sign", R"({"id":"hot"})", &reply));
    EXPECT_EQ(R"({"ok":true})", reply);
    EXPECT_EQ(0, Ask("block", R"({"id":"hot"})"));
    Alarms_TaskFunc(nullptr, 101100);
    EXPECT_FALSE(StoredFlag("hot", "signed")) << "not yet: the last save was 0.1 s ago";
    // 101000 + 5000: the first moment at which the next save may run, and it carries both changes.
    Alarms_TaskFunc(nullptr, 106000);
    EXPECT_TRUE(StoredFlag("hot", "signed"));
    EXPECT_TRUE(StoredFlag("hot", "blocked"));

    // Signed and false: cleared at the next evaluation.
    SetTemp("DOUBLE(18)");
    // The change is made in memory now, but the last save was at 106000, so the file has to wait
    // until 111000.
    Alarms_TaskFunc(nullptr, 107000);
    EXPECT_FALSE(d->alarming);
    EXPECT_FALSE(d->isSigned);
    Alarms_TaskFunc(nullptr, 111000);
    EXPECT_FALSE(StoredFlag("hot", "alarming"));
    EXPECT_EQ(std::string::npos, Test_ReadFile("alarms/hot.alarm.tmp").find("id")) << "no scratch copy left";
}

TEST_F(AlarmsTest, ADefinitionStaysDirtyUntilItsFileIsWritten)
{
    ASSERT_TRUE(Test_WriteFile("alarms/hot.alarm", HotAlarm("hot")));
    ASSERT_EQ(0, Alarms_Initialize());
    const std::string before = Test_ReadFile("alarms/hot.alarm");
    // The scratch copy's place is taken by a folder: the write fails.
    fs::create_directories("alarms/hot.alarm.tmp");
    // The answer is 0 although nothing is on disk yet: the request changes the definition in
    // memory and leaves the file to the tick.
    EXPECT_EQ(0, Ask("write", R"({"id":"hot","title":"Warm"})"));
    Alarms_TaskFunc(nullptr, 1000);
    EXPECT_EQ(1, TestLog_CountTagLines("Alarms: Failed to save definition hot"));
    EXPECT_TRUE(Alarms_FindDefinition("hot")->dirty);
    // The new text goes to the scratch copy first and replaces the old file by a rename, so a
    // failed write never touches the old one.
    EXPECT_EQ(before, Test_ReadFile("alarms/hot.alarm")) << "the old file stands";
    fs::remove_all("alarms/hot.alarm.tmp");
    // 5 s after the failed try, so a retry is due even if that try counted as a save.
    Alarms_TaskFunc(nullptr, 6000);
    EXPECT_FALSE(Alarms_FindDefinition("hot")->dirty);
    json_t *doc = Stored("hot");
    EXPECT_STREQ("Warm", json_string_value(json_object_get(doc, "title")));
    json_decref(doc);
}

TEST_F(AlarmsTest, TheSessionChecksThenAnswers)
{
    ASSERT_TRUE(Test_WriteFile("alarms/hot.alarm", HotAlarm("hot")));
    ASSERT_EQ(0, Alarms_Initialize());
    // Made through the block's call, not from a file, so the store holds one static and one
    // dynamic definition for the rows below.
    ASSERT_EQ(0, Create(R"({"id":"blk","dynamic":true,"title":"Block"})"));
    std::string reply;
    // Not decrypted, refused, no method text: in that order, with no body.
    EXPECT_EQ(-1, Ask("list", "", &reply, false));
    EXPECT_EQ("none", reply);
    s_Authorize = 0;
    EXPECT_EQ(-403, Ask("list", "", &reply));
    EXPECT_EQ("none", reply);
    EXPECT_EQ(-1, Ask(nullptr, "", &reply, false)) << "decryption is checked first";
    EXPECT_EQ(-403, Ask(nullptr, "", &reply));
    s_Authorize = 1;
    // The same code as for a message that is not decrypted, so the order of the checks shows only
    // in the calls above, where two things are wrong at once.
    EXPECT_EQ(-1, Ask(nullptr, "", &reply));
    EXPECT_EQ("none", reply);

    struct Row {
        const char *method;
        std::string body;
        int code;
        std::string reply;  // "" : not checked
    };
    // The rows run in order on one store and no tick comes between them, so hot stays inactive and
    // cannot be signed, while unsign succeeds with nothing to undo. An unknown method fails
    // without a reply, unlike the other failures here, which carry a text.
    const std::vector<Row> rows = {
        {"list", "", 0,
         R"([{"id":"hot","priority":0,"aid":0,"title":"Hot","alarming":false,"signed":false,"blocked":false,"counter":0},)"
         R"({"id":"blk","priority":0,"aid":0,"title":"Block","alarming":false,"signed":false,"blocked":false,"counter":0}])"},
        {"read", "{}", -1, R"("Missing id")"},
        {"read", R"({"id":"cold"})", -1, R"("Definition not found")"},
        {"read", R"({"id":"blk"})", 0, ""},
        {"sign", R"({"id":"hot"})", -1, R"("Cannot sign: alarm is not active")"},
        {"unsign", R"({"id":"hot"})", 0, R"({"ok":true})"},
        {"write", R"({"id":"blk","title":"x"})", -1, R"("Dynamic definitions are read-only")"},
        {"delete", R"({"id":"blk"})", -1, R"("Dynamic definitions cannot be deleted")"},
        {"write", R"({"id":"hot","title":5})", 0, ""},
        {"frobnicate", R"({"id":"hot"})", -1, "none"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.body);
        EXPECT_EQ(row.code, Ask(row.method, row.body, &reply));
        if (!row.reply.empty()) {
            EXPECT_EQ(row.reply, reply);
        }
    }
    EXPECT_STREQ("Hot", Alarms_FindDefinition("hot")->title) << "a title of another type changes nothing";
    EXPECT_TRUE(Alarms_FindDefinition("hot")->dirty) << "but the write still counts";

    // "write" replaces the whole tree; "delete" removes the file too.
    EXPECT_EQ(0, Ask("write", R"({"id":"hot","conditions":{"logic":"OR","conditions":[]}})", &reply));
    EXPECT_NE(std::string::npos, reply.find(R"("conditions":{"logic":"OR","conditions":[]})"));
    // Saves without a tick. That the file is there is asserted next, or its absence after the
    // delete would prove nothing.
    Alarms_SaveDirtyDefinitions();
    ASSERT_TRUE(fs::exists("alarms/hot.alarm"));
    EXPECT_EQ(0, Ask("delete", R"({"id":"hot"})", &reply));
    EXPECT_EQ(R"({"ok":true})", reply);
    EXPECT_FALSE(fs::exists("alarms/hot.alarm"));
    EXPECT_EQ(nullptr, Alarms_FindDefinition("hot"));
}

TEST_F(AlarmsTest, DynamicAlarmsAreLaidOverTheirSavedFiles)
{
    // Title and delay differ from those the block will bring, and the rest is what the block
    // leaves out, so each checked value tells where it came from.
    ASSERT_TRUE(Test_WriteFile("alarms/blk.alarm",
                               R"({"id":"blk","dynamic":true,"title":"Old","delay":50,"alarming":true,"signed":true,)"
                               R"("counter":3,"priority":7})"));
    // The missing store is reported before the missing document: the same call gives -2 once the
    // store is up.
    ASSERT_EQ(-1, Alarms_CreateDefinition(nullptr)) << "no store";
    ASSERT_EQ(0, Alarms_Initialize());
    EXPECT_EQ(nullptr, Alarms_FindDefinition("blk")) << "dynamic files wait for their block";
    EXPECT_EQ(-2, Alarms_CreateDefinition(nullptr));
    EXPECT_EQ(-3, Create(R"({"dynamic":true})"));
    EXPECT_EQ(-3, Create(R"({"id":"../x","dynamic":true})"));
    json_t *doc = Json(R"({"id":"blk","dynamic":true,"title":"New","description":"D","delay":2000})");
    ASSERT_EQ(0, Alarms_CreateDefinition(doc));
    // The id is held by now, so the same document is refused and not laid over the definition
    // again.
    EXPECT_EQ(-4, Alarms_CreateDefinition(doc));
    json_decref(doc);
    AlarmDefinition *d = Alarms_FindDefinition("blk");
    // Title and delay come from the block's document (2000, not the saved 50). State, counter and
    // priority, which it does not name, come from the file.
    EXPECT_STREQ("New", d->title);
    EXPECT_EQ(2000u, d->delay);
    EXPECT_TRUE(d->alarming);
    EXPECT_TRUE(d->isSigned);
    EXPECT_EQ(3u, d->counter);
    EXPECT_EQ(7, d->priority);

    // Driven by the block; what it changed reaches the file when it goes.
    EXPECT_EQ(0, Alarms_Unsign("blk"));
    EXPECT_EQ(-2, Alarms_Sign("nothing"));
    // No tick has run since, and the alarm still reads as active below: setting the state to 0
    // does not clear it on the spot.
    EXPECT_EQ(0, Alarms_SetState("blk", 0));
    EXPECT_EQ(-3, Alarms_SetState("nothing", 0));
    // Each variable starts with a value other than the expected one, so a call that filled in
    // nothing would be noticed.
    uint8_t alarming = 0, isSigned = 1, blocked = 1;
    uint32_t counter = 0;
    EXPECT_EQ(0, Alarms_GetStatus("blk", &alarming, &isSigned, &blocked, &counter));
    EXPECT_EQ(1, alarming);
    EXPECT_EQ(0, isSigned);
    EXPECT_EQ(0, blocked);
    EXPECT_EQ(3u, counter);
    // Unlike the session's "delete" this keeps the file and writes the last state to it, ready for
    // the block's return.
    EXPECT_EQ(0, Alarms_RemoveDefinition("blk"));
    EXPECT_EQ(-3, Alarms_RemoveDefinition("blk"));
    EXPECT_FALSE(StoredFlag("blk", "signed"));
    EXPECT_TRUE(StoredFlag("blk", "alarming"));
    ASSERT_TRUE(Test_WriteFile("alarms/st.alarm", R"({"id":"st"})"));
    // The folder is read when the store starts, so the new file needs a fresh start to be loaded.
    Alarms_Dispose();
    ASSERT_EQ(0, Alarms_Initialize());
    EXPECT_EQ(-4, Alarms_RemoveDefinition("st")) << "static definitions are not the block's";
}

}  // namespace
