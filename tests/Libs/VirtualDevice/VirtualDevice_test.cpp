// Virtual devices: the device file (written at once when missing, read over
// the document, the older value form rewritten), the save levels and their
// timing, atomic private files, uncommitted data and commits whose rebuild
// and rollback leave every point once, bindings, deletion (no ".save" left)
// and the point-list hash against the independent hash peer.

#include "Libs/VirtualDevice/VirtualDevice.h"

#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

using namespace vdtest;
namespace fs = std::filesystem;

namespace {

// MakeTwo gives every device this id, and the helpers below build the file names from it. A test
// can therefore look for the .TEST, .save and .tmp files without asking the device, but two such
// devices cannot be told apart on disk.
const char kId[] = "11111111-2222-4333-8444-555555555555";

// Adds the registered test model and helpers that look at the disk itself. The paths are relative,
// so they only hold while the working directory is the one the device code writes in.
class VirtualDeviceTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        test.Register();
    }

    std::string FilePath(const char *id = kId) { return std::string("virtual/") + id + ".TEST"; }
    std::string SavePath(const char *id = kId) { return std::string("virtual/") + id + ".save"; }

    // The device of kId with two points, from a document.
    VirtualDevice *MakeTwo(const std::string &extra = "")
    {
        // The extra text is pasted between the name and the data, so it must be whole members with
        // a comma after each. Direction 1 makes Temp an output and direction 0 makes Set an input,
        // a difference several tests rely on. A value given as FLOAT(1.5) reads back from the
        // point as FLOAT(1.50).
        return MakeDevice(std::string(R"J({"id": ")J") + kId + R"J(", "name": "two", )J" + extra +
                          R"J("data": {"points": [
                              {"name": "Temp", "direction": 1, "type": 10, "value": "FLOAT(1.5)"},
                              {"name": "Set", "direction": 0, "type": 10, "value": "FLOAT(2.5)"}]}})J");
    }

    // Keeps only the permission bits. A missing file gives 0, so a comparison with 0600 also fails
    // when nothing was written.
    static unsigned Mode(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 0777) : 0;
    }

    // Loads the file anew on each call, so it shows what reached the disk and not what the device
    // holds in memory. The entry is borrowed from the loaded tree, which is why it becomes text
    // before the tree is freed.
    static std::string Stored(const std::string &path, const char *point)
    {
        json_t *file = LoadFile(path);
        std::string s = Dump(json_object_get(json_object_get(file, "values"), point));
        jansson_free(file);
        return s;
    }

    // Compares the whole set of names, so a stray file fails as surely as a missing one. Both
    // lists are sorted because a directory is walked in no fixed order.
    static void ExpectOnlyFiles(const std::vector<std::string> &names)
    {
        std::vector<std::string> present;
        // The process store's folder lives beside the device files.
        for (const auto &e : fs::directory_iterator("virtual"))
            if (e.is_regular_file())
                present.push_back(e.path().filename().string());
        std::sort(present.begin(), present.end());
        std::vector<std::string> expected = names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(present, expected);
    }
};

// ---- the device file ------------------------------------------------------------------------

TEST_F(VirtualDeviceTest, ADeviceWithoutFileWritesOneAtOnceBeforeItsModelRuns)
{
    // Starts as false, so the check also fails if the model's create is never run. The hook notes
    // the state of the disk during create, which cannot be told once MakeTwo has returned.
    bool fileAtCreate = false;
    test.onCreate = [&](VirtualDevice *) { fileAtCreate = fs::exists(FilePath()); };
    VirtualDevice *d = MakeTwo();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(fileAtCreate);
    json_t *file = LoadFile(FilePath());
    // The data is written as it was given, with FLOAT(1.5) not yet turned into FLOAT(1.50). The
    // values are empty because this first write comes before create, when the device has no points
    // to take them from.
    EXPECT_EQ(Dump(file), std::string(R"J({"connections":[],"data":{"points":[{"direction":1,"name":"Temp",)J") +
                              R"J("type":10,"value":"FLOAT(1.5)"},{"direction":0,"name":"Set","type":10,)J" +
                              R"J("value":"FLOAT(2.5)"}]},"id":")J" + kId +
                              R"J(","name":"two","type":"device","values":{}})J");
    jansson_free(file);
    // Private to the controller's user, and nothing left beside it.
    EXPECT_EQ(0600u, Mode(FilePath()));
    ExpectOnlyFiles({std::string(kId) + ".TEST"});
    EXPECT_EQ(1, test.creates);
    EXPECT_EQ(2, d->points.count);
}

TEST_F(VirtualDeviceTest, TheStoredFileGivesValuesConnectionsAndBindingsTheCallerGivesTheData)
{
    // create_directories returns false for a folder that is already there, so the second test
    // accepts that case too.
    ASSERT_TRUE(fs::create_directories("virtual") || fs::exists("virtual"));
    // Each entry covers one way of reading the file. Temp has the object form, Set the older plain
    // text and Odd a number that is no value at all. The connections hold a duplicate, an entry
    // without a ">" and one that is not a text; none of these may stop the entries around them
    // from being applied.
    ASSERT_TRUE(Test_WriteFile(FilePath(), std::string(R"J({"id": ")J") + kId + R"J(", "name": "old",
        "data": {"points": []},
        "values": {"Temp": {"value": "FLOAT(7.25)", "settings": {"min": 1}}, "Set": "FLOAT(3.0)",
                   "Odd": 5},
        "connections": ["Temp>01234567-89ab-cdef-0123-456789abcdef.a", "Temp2>x", "Set", 7,
                        "Temp>01234567-89ab-cdef-0123-456789abcdef.a"],
        "bindings": {"ui": [1, 2]}})J"));
    // Temp and Set come without a value here, so what they hold afterwards can only be from the
    // file. Odd brings its own I32(9), which must stay when its stored entry is unusable.
    VirtualDevice *d = MakeDevice(std::string(R"J({"id": ")J") + kId + R"J(", "name": "new", "data": {"points": [
        {"name": "Temp", "direction": 1, "type": 10},
        {"name": "Set", "direction": 0, "type": 10},
        {"name": "Odd", "direction": 0, "type": 7, "value": "I32(9)"},
        {"name": "Temp2", "direction": 1, "type": 10}]}})J");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Text(Point(d, "Temp")->value), "FLOAT(7.25)");
    EXPECT_EQ(Dump(Point(d, "Temp")->settings), R"J({"min":1})J");
    EXPECT_EQ(Text(Point(d, "Set")->value), "FLOAT(3.00)") << "the older plain form";
    EXPECT_EQ(Text(Point(d, "Odd")->value), "I32(9)") << "an entry of another kind seeds nothing";
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualDevice|VirtualDevice_CreatePoint: Unexpected entry type for point Odd"));
    // A stored connection names its point exactly: "Temp2>x" is not Temp's.
    EXPECT_EQ(1, VirtualPoint_IsConnected(Point(d, "Temp"), "01234567-89ab-cdef-0123-456789abcdef.a"));
    EXPECT_EQ(0, VirtualPoint_IsConnected(Point(d, "Temp"), "x"));
    EXPECT_EQ(1, VirtualPoint_IsConnected(Point(d, "Temp2"), "x"));
    EXPECT_EQ(Dump(d->bindings), R"J({"ui":[1,2]})J");
    EXPECT_EQ(jansson_readString(d->document, "name"), std::string("new")) << "no other key of the file is taken";
    EXPECT_EQ(0, VirtualDevice_ConnectPoints(d)) << "all applied already";

    // The older form makes the next pass rewrite the file in the object form.
    EXPECT_EQ(VirtualDevice_Save_Settings, d->saveLevel);
    Turn();
    // The settings member was not in the older entry. The rewrite adds it empty, so Set is now
    // stored in the same form as Temp.
    EXPECT_EQ(Stored(FilePath(), "Set"), R"J({"settings":{},"value":"FLOAT(3.00)"})J");
    EXPECT_EQ(0, d->saveLevel);
}

TEST_F(VirtualDeviceTest, ValueChangesWaitTenMinutesEverythingElseTheNextPass)
{
    VirtualDevice *d = MakeTwo();
    VirtualPoint *temp = Point(d, "Temp");
    VirtualPoint *set = Point(d, "Set");
    Turn();  // the first pass starts the save clock
    // The first row's waiting time is counted from here, so this must be read after the pass that
    // starts the clock.
    const uint64_t start = SystemMonotonicMS(nullptr);

    struct Row {
        const char *name;
        std::function<void()> change;
        uint64_t savedAfter;  // ms after the last save; 0: the next pass
    };
    // The lambdas capture by reference, so this value and the settings must live until the last
    // row has run. Each lambda assigns it first and then hands over its address.
    ComValue v;
    json_t *settings = Json(R"J({"k": 1})J");
    // The number in each name is the save level. Each change brings a value, connection or
    // settings the file does not have yet; otherwise the file would look the same after a save and
    // the row would prove nothing.
    const Row rows[] = {
        {"a produced value (1)", [&] { (void)VirtualPoint_SetValue(temp, &(v = Val("FLOAT(9)"))); }, 600000},
        {"a received value (2)", [&] { (void)VirtualPoint_ReceivedValue(set, &(v = Val("FLOAT(8)"))); }, 600000},
        {"a written value (3)", [&] { (void)VirtualPoint_WriteValue(set, &(v = Val("FLOAT(7)"))); }, 0},
        {"a connection (4)", [&] { (void)VirtualPoint_Connect(temp, "01234567-89ab-cdef-0123-456789abcdef.q"); }, 0},
        {"settings (5)", [&] { (void)VirtualPoint_SetSettings(temp, settings); }, 0},
    };
    // The rows form a chain on one device. With the first save clock at S, the first row finds the
    // file unchanged at S + 599999 and saved at S + 600000. The second then counts from that save
    // and is due at S + 1200000. The last three are saved without moving the clock.
    uint64_t lastSave = start;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = Test_ReadFile(FilePath());
        row.change();
        if (row.savedAfter) {
            PlatformClock_SetMonotonic(lastSave + row.savedAfter - 1);
            Turn();
            EXPECT_EQ(Test_ReadFile(FilePath()), before) << "not sooner";
            PlatformClock_SetMonotonic(lastSave + row.savedAfter);
        }
        Turn();
        EXPECT_NE(Test_ReadFile(FilePath()), before);
        // A save has to clear the level of the device and of both points. A level left on a point
        // would carry over into the next row and spoil its timing.
        EXPECT_EQ(0, d->saveLevel);
        EXPECT_EQ(0, temp->saveLevel);
        EXPECT_EQ(0, set->saveLevel);
        // The next row's wait starts at this save, and the device must have noted the same moment.
        lastSave = SystemMonotonicMS(nullptr);
        EXPECT_EQ(lastSave, d->lastSaveTime);
    }
    jansson_free(settings);
}

TEST_F(VirtualDeviceTest, AnInputSavesWhatItReceivedAnOutputWhatItHolds)
{
    VirtualDevice *d = MakeTwo();
    VirtualPoint *temp = Point(d, "Temp");
    VirtualPoint *set = Point(d, "Set");
    ComValue v = Val("FLOAT(4.5)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(temp, &v));  // output: received is not what it holds
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(set, &(v = Val("FLOAT(6.5)"))));
    // Saves directly, without waiting for a pass. Temp is an output, so the 4.5 it received stays
    // out of the file and its own 1.5 is stored. Set is an input, so the 6.5 it received is what
    // is stored.
    ASSERT_EQ(0, VirtualDevice_SaveFile(d, 2));
    EXPECT_EQ(Stored(FilePath(), "Temp"), R"J({"settings":{},"value":"FLOAT(1.50)"})J");
    EXPECT_EQ(Stored(FilePath(), "Set"), R"J({"settings":{},"value":"FLOAT(6.50)"})J");
    // The levels run from 1 to 5, so 0 and 6 are the nearest values outside on either side.
    EXPECT_EQ(-1, VirtualDevice_SaveFile(d, 0));
    EXPECT_EQ(-1, VirtualDevice_SaveFile(d, 6));
}

TEST_F(VirtualDeviceTest, AModelThatKeepsItsDataLeavesItOutOfTheFile)
{
    TestModel keeper;
    keeper.Register("KEEP");
    // Must be set before the device is made, because creating a device already writes its file.
    keeper.model->keepsData = 1;
    json_t *doc = Json(R"J({"name": "k", "data": {"secret": "x", "points": [{"name": "P", "type": 1}]}})J");
    VirtualDevice *d = nullptr;
    ASSERT_EQ(0, VirtualManager_CreateDevice("KEEP", doc, &d));
    jansson_free(doc);
    // The document gives no id, so the path has to be asked of the device and cannot be built with
    // FilePath.
    json_t *file = LoadFile(VirtualDevice_FilePath(d));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(json_object_get(file, "data"), nullptr);
    EXPECT_NE(json_object_get(file, "values"), nullptr);
    EXPECT_NE(json_object_get(d->document, "data"), nullptr) << "the document keeps it";
    jansson_free(file);
    keeper.FreeObjects();
}

TEST_F(VirtualDeviceTest, AFailedSaveKeepsEveryLevelPending)
{
    VirtualDevice *d = MakeTwo();
    Turn();
    // A folder in the file's place: the rename over it fails.
    fs::remove(FilePath());
    // The folder is given content because a file cannot be renamed over a directory, whatever
    // rights the user running the test has. Taking away write permission would not stop a
    // privileged user.
    fs::create_directories(FilePath() + "/inside");
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "Temp"), "01234567-89ab-cdef-0123-456789abcdef.q"));
    Turn();
    // The level stays on both the device and the point. That is what makes the next pass try again
    // once the folder is gone, with no further change needed.
    EXPECT_EQ(VirtualDevice_Save_Connection, d->saveLevel);
    EXPECT_EQ(VirtualDevice_Save_Connection, Point(d, "Temp")->saveLevel);
    EXPECT_FALSE(fs::exists(std::string("virtual/") + kId + ".tmp")) << "the scratch copy is removed";
    fs::remove_all(FilePath());
    Turn();
    EXPECT_EQ(0, d->saveLevel);
    EXPECT_TRUE(fs::is_regular_file(FilePath()));
}

// ---- uncommitted data and commits ---------------------------------------------------------------

TEST_F(VirtualDeviceTest, UncommittedDataWaitsBesideTheFileUntilACommit)
{
    VirtualDevice *d = MakeTwo();
    // The caller owns the returned tree and has to free it, here and in each later read.
    json_t *got = VirtualDevice_GetData(d);
    EXPECT_EQ(json_is_true(json_object_get(got, "commited")), 1);
    jansson_free(got);
    // With no .save file there is nothing to apply. This is -1, while a .save file that cannot be
    // parsed gives -2 further down.
    EXPECT_EQ(-1, VirtualDevice_CommitData(d)) << "nothing to commit";

    // Set is left out and a key the points do not use is added, so the reads below can tell the
    // new data from the old. At this level the password is returned as it is.
    json_t *fresh = Json(R"J({"points": [{"name": "Temp", "direction": 1, "type": 10}], "password": "pw"})J");
    ASSERT_EQ(0, VirtualDevice_SetData(d, fresh));
    EXPECT_EQ(0600u, Mode(SavePath()));
    got = VirtualDevice_GetData(d);
    EXPECT_EQ(Dump(got), R"J({"commited":false,"password":"pw","points":[{"direction":1,"name":"Temp","type":10}]})J");
    jansson_free(got);

    ASSERT_EQ(0, VirtualDevice_CommitData(d));
    EXPECT_FALSE(fs::exists(SavePath()));
    got = VirtualDevice_GetData(d);
    EXPECT_EQ(Dump(got), R"J({"commited":true,"password":"pw","points":[{"direction":1,"name":"Temp","type":10}]})J");
    json_object_set_new(got, "changed", json_true());
    EXPECT_EQ(json_object_get(json_object_get(d->document, "data"), "changed"), nullptr) << "a copy";
    jansson_free(got);
    json_t *file = LoadFile(FilePath());
    // The stored data equals what was set, without the "commited" member. That flag is put only
    // into the answer of VirtualDevice_GetData and never becomes part of the data.
    EXPECT_EQ(Dump(json_object_get(file, "data")), Dump(fresh));
    jansson_free(file);
    jansson_free(fresh);
    ExpectOnlyFiles({std::string(kId) + ".TEST"});

    // Unreadable uncommitted data is removed by a read or a commit.
    for (int commit = 0; commit < 2; commit++) {
        SCOPED_TRACE(commit ? "commit" : "get");
        // Written anew in each round, since the round before has removed it. The log is cleared as
        // well, so that the count of one belongs to this round alone.
        ASSERT_TRUE(Test_WriteFile(SavePath(), "{not json"));
        g_TestLog_TagLines.clear();
        if (commit) {
            EXPECT_EQ(-2, VirtualDevice_CommitData(d));
            EXPECT_EQ(1, TestLog_CountTagLines("VirtualDevice_CommitData: Failed to load save file for device"));
        } else {
            // When the .save file is unreadable the read falls back to the committed data, and so
            // reports it as committed.
            got = VirtualDevice_GetData(d);
            EXPECT_EQ(json_is_true(json_object_get(got, "commited")), 1);
            jansson_free(got);
            EXPECT_EQ(1, TestLog_CountTagLines("deleting save file"));
        }
        EXPECT_FALSE(fs::exists(SavePath()));
    }
}

// The model's destroy frees only its own object: a commit and each of its
// rollbacks still leave every point once, with its value and connections.
TEST_F(VirtualDeviceTest, CommitsAndRollbacksLeaveEveryPointOnceWithItsState)
{
    struct Row {
        const char *name;
        std::function<void()> arrange;
        int result;
        const char *dataAfter;  // the "points" names the document's data holds
        int creates;            // creates of the commit
    };
    const char *const oldPoints = R"J([{"name":"Temp","direction":1,"type":10,"value":"FLOAT(1.5)"},)J"
                                  R"J({"name":"Set","direction":0,"type":10,"value":"FLOAT(2.5)"}])J";
    // The creates show how far a commit got. Success needs one. When create or the file write
    // fails, there is one for the new data and a second to bring the old data back, so two. When
    // destroy fails the old model is still in place and nothing is created, so zero.
    const Row rows[] = {
        {"success", [] {}, 0, "new", 1},
        {"the new data fails in create", [&] { test.failNextCreate = -9; }, -4, "old", 2},
        {"the file cannot be written",
         [&] {
             fs::remove(FilePath());
             fs::create_directories(FilePath() + "/inside");
         },
         -5, "old", 2},
        {"destroy fails", [&] { test.failDestroy = -7; }, -3, "old", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VirtualDevice *d = MakeTwo();
        ASSERT_NE(d, nullptr);
        ComValue v = Val("FLOAT(33)");
        // The file knows only what was there before this value. A rebuild that read the values
        // back from disk would give 1.5, so 33 has to be carried over in memory.
        ASSERT_EQ(0, VirtualPoint_SetValue(Point(d, "Temp"), &v));  // level 1: not in the file yet
        ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "Set"), "01234567-89ab-cdef-0123-456789abcdef.src"));
        json_t *fresh = Json(R"J({"points": [{"name": "Temp", "direction": 1, "type": 10},
                                             {"name": "Set", "direction": 0, "type": 10},
                                             {"name": "Extra", "direction": 1, "type": 1}]})J");
        ASSERT_EQ(0, VirtualDevice_SetData(d, fresh));
        jansson_free(fresh);
        // MakeTwo has already run create once. The counter is reset so that only the creates of
        // the commit are counted.
        test.creates = 0;
        // Comes after the device and its uncommitted data are in place. Done earlier, the armed
        // failure would hit MakeTwo and not the commit.
        row.arrange();

        EXPECT_EQ(row.result, VirtualDevice_CommitData(d));
        EXPECT_EQ(row.creates, test.creates);
        // Temp and Set are in both the old and the new list, so there is one of each whatever the
        // outcome. Two would mean that a rebuild added points without removing those before it;
        // none would mean that a rollback lost them.
        for (const char *name : {"Temp", "Set"})
            EXPECT_EQ(1, CountPoints(d, name)) << name;
        EXPECT_EQ(CountPoints(d, "Extra"), std::string(row.dataAfter) == "new" ? 1 : 0);
        EXPECT_EQ(Text(Point(d, "Temp")->value), "FLOAT(33.00)") << "the unsaved value survives";
        EXPECT_EQ(1, VirtualPoint_IsConnected(Point(d, "Set"), "01234567-89ab-cdef-0123-456789abcdef.src"));
        json_t *data = json_object_get(d->document, "data");
        EXPECT_EQ(json_array_size(json_object_get(data, "points")), std::string(row.dataAfter) == "new" ? 3u : 2u);
        if (std::string(row.dataAfter) == "old") {
            json_t *expected = Json(oldPoints);
            // The document gets its old text back, still with FLOAT(1.5), although the point
            // itself now holds 33.
            EXPECT_EQ(Dump(json_object_get(data, "points")), Dump(expected));
            jansson_free(expected);
        }
        EXPECT_EQ(fs::exists(SavePath()), row.result != 0) << "the uncommitted data stays on failure";
        // Only what the model made besides the points is left to it.
        EXPECT_EQ(test.objects.size(), 1u);

        // The blocking folder and any failure still armed must go first, or destroying the device
        // would fail as well. The next row then starts with the same id on a clean folder.
        fs::remove_all(FilePath());
        test.failNextCreate = test.failDestroy = 0;
        ASSERT_EQ(0, VirtualManager_DestroyDevice(&d, 1));
        EXPECT_FALSE(fs::exists(SavePath()));
        test.FreeObjects();
    }
}

TEST_F(VirtualDeviceTest, BindingsAreSavedAtOnceAndRemovedWithNone)
{
    VirtualDevice *d = MakeTwo();
    json_t *bindings = Json(R"J({"tile": "a"})J");
    EXPECT_EQ(0, VirtualDevice_SetBindings(d, bindings));
    jansson_free(bindings);
    // No pass has run since the bindings were set, so the call itself must have written the file.
    json_t *file = LoadFile(FilePath());
    EXPECT_EQ(Dump(json_object_get(file, "bindings")), R"J({"tile":"a"})J");
    jansson_free(file);
    EXPECT_EQ(Dump(VirtualDevice_GetBindings(d)), R"J({"tile":"a"})J");
    // Null takes the key out of the file altogether; it is not stored as a JSON null.
    EXPECT_EQ(0, VirtualDevice_SetBindings(d, nullptr));
    file = LoadFile(FilePath());
    EXPECT_EQ(json_object_get(file, "bindings"), nullptr);
    jansson_free(file);
    EXPECT_EQ(-2, VirtualDevice_SetBindings(nullptr, nullptr));
}

TEST_F(VirtualDeviceTest, DeletingLeavesNothingOfTheDeviceBehind)
{
    VirtualDevice *d = MakeTwo();
    json_t *fresh = Json(R"J({"points": []})J");
    ASSERT_EQ(0, VirtualDevice_SetData(d, fresh));
    jansson_free(fresh);
    // A scratch file left by an interrupted save and the .save file of another id. Deleting must
    // take the first and leave the second, so it has to go by the whole id and not just by the
    // ending.
    ASSERT_TRUE(Test_WriteFile(std::string("virtual/") + kId + ".tmp", "stray"));
    ASSERT_TRUE(Test_WriteFile("virtual/aaaaaaaa-2222-4333-8444-555555555555.save", "{}"));
    // Removes only the files. The device object stays valid, which is why it can be called again
    // below.
    EXPECT_EQ(0, VirtualDevice_Delete(d));
    ExpectOnlyFiles({"aaaaaaaa-2222-4333-8444-555555555555.save"});
    EXPECT_EQ(0, VirtualDevice_Delete(d)) << "a file already gone counts as removed";
    // A file that cannot be removed (a folder with content) is refused.
    fs::create_directories(FilePath() + "/inside");
    g_TestLog_TagLines.clear();
    EXPECT_EQ(-1, VirtualDevice_Delete(d));
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualDevice_Delete: Failed to remove file " + FilePath()));
    fs::remove_all(FilePath());
}

// ---- points ---------------------------------------------------------------------------------

TEST_F(VirtualDeviceTest, PointsAreFoundByNameOrByAStoredConnection)
{
    VirtualDevice *d = MakeTwo();
    VirtualPoint *p = nullptr;
    EXPECT_EQ(0, VirtualDevice_GetPoint(d, "Set", &p));
    EXPECT_STREQ(p->name, "Set");
    // Only the text before the ">" names the point, so this finds Temp although Set appears after
    // it.
    EXPECT_EQ(0, VirtualDevice_GetPoint(d, "Temp>Set.x", &p));
    EXPECT_STREQ(p->name, "Temp");
    // A name must match in full and in case: "Tem" is only the start of Temp, and "set" differs
    // from Set. The result pointer may be null when only the answer matters.
    EXPECT_EQ(1, VirtualDevice_GetPoint(d, "Tem", nullptr));
    EXPECT_EQ(1, VirtualDevice_GetPoint(d, "set", nullptr));
    // -1 means there is no such point, 0 that the connection changed and 1 that it was already as
    // asked.
    EXPECT_EQ(-1, VirtualDevice_ConnectPoint(d, "None", "x"));
    EXPECT_EQ(0, VirtualDevice_ConnectPoint(d, "Set", "x"));
    EXPECT_EQ(1, VirtualDevice_ConnectPoint(d, "Set", "x"));
    EXPECT_EQ(0, VirtualDevice_DisconnectPoint(d, "Set", "x"));
    EXPECT_EQ(1, VirtualDevice_DisconnectPoint(d, "Set", "x"));

    // A definition without a name is refused (and not leaked).
    EXPECT_EQ(-1, VirtualDevice_CreatePoint(d, Json(R"J({"type": 1})J"), &p));
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(0, VirtualDevice_GetPoint(d, "Set", &p));
    // Clears the caller's pointer along with the point. The second call below therefore gets a
    // null point and answers -1.
    EXPECT_EQ(0, VirtualDevice_DestroyPoint(d, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(1, d->points.count);
    EXPECT_EQ(-1, VirtualDevice_DestroyPoint(d, &p));
}

TEST_F(VirtualDeviceTest, ThePointListHashIsTheClientsHashOfThePointList)
{
    // Chosen for what two JSON writers can disagree on: text outside ASCII, a character beyond the
    // 16-bit range, escaped control characters and members that are left out.
    VirtualDevice *d = MakeDevice(std::string(R"J({"id": ")J") + kId + R"J(", "name": "h", "data": {"points": [
        {"name": "Temp", "direction": 0, "type": 10, "unit": "°C",
         "description": "Tab\there \"quoted\" \u007f", "mcp": true},
        {"name": "Bell", "direction": 1, "type": 9, "pulse": "BOOL(true)"},
        {"name": "日本 😀", "type": 12}]}})J");
    // The numbers are where writers tend to differ: very small and very large exponents, a
    // negative zero, a whole number written with a fraction, and an integer above 2^53 that a
    // double cannot hold exactly. The keys are deliberately not in alphabetical order.
    const char *settings = R"J({"z": 0.1, "a": [1e-7, 1e22, 2.5, -0.0, 100.0, 123456789012345678],
                               "ü": "\u0001", "n": null})J";
    json_t *s = Json(settings);
    ASSERT_EQ(0, VirtualPoint_SetSettings(Point(d, "Temp"), s));
    jansson_free(s);
    // Two are made and the first is taken away again, so the list below must show only the one
    // ending in ".b".
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "Temp"), "01234567-89ab-cdef-0123-456789abcdef.a"));
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "Temp"), "01234567-89ab-cdef-0123-456789abcdef.b"));
    ASSERT_EQ(0, VirtualPoint_Disconnect(Point(d, "Temp"), "01234567-89ab-cdef-0123-456789abcdef.a"));
    VirtualDevice_InvalidateHash(d);

    // The same list, written by hand as a client sees it.
    const std::string list =
        std::string(R"J([{"name": "Temp", "direction": 0, "type": 10, "unit": "°C",)J") +
        R"J("description": "Tab\there \"quoted\" \u007f", "mcp": true, "isPulse": false, "settings": )J" + settings +
        R"J(, "connections": ["01234567-89ab-cdef-0123-456789abcdef.b"]},)J" +
        R"J({"name": "Bell", "direction": 1, "type": 9, "unit": "", "description": "", "mcp": false,)J" +
        R"J("isPulse": true, "settings": {}, "connections": []},)J" +
        R"J({"name": "日本 😀", "direction": 0, "type": 12, "unit": "", "description": "", "mcp": false,)J" +
        R"J("isPulse": false, "settings": {}, "connections": []}])J";
    std::vector<std::string> peer = PeerHashes({R"J({"doc": )J" + list + "}"});
    ASSERT_EQ(peer.size(), 1u);
    const uint32_t hash = VirtualDevice_GetHash(d);
    // The peer answers one line per document, with the hash as a decimal number before the first
    // space.
    EXPECT_EQ(std::to_string(hash), peer[0].substr(0, peer[0].find(' '))) << peer[0];

    // Cached until marked: a change alone does not move it.
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "Bell"), "01234567-89ab-cdef-0123-456789abcdef.c"));
    EXPECT_EQ(hash, VirtualDevice_GetHash(d));
    VirtualDevice_InvalidateHash(d);
    EXPECT_NE(hash, VirtualDevice_GetHash(d));
    EXPECT_EQ(0u, VirtualDevice_GetHash(nullptr));
}

}  // namespace
