// Block records: the table of types, refused block objects, constants, the
// rate divisor, and storage objects with their files.

#include "Libs/Logics/LogicBlock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Blocks/Global/ApplicationIO.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/Logics/Logics.h"
#include "Libs/MissingModule.h"
#include "tests/support/LogicHarness.h"

namespace {

using H = LogicHarness;

// A text that does not parse is recorded as a failure with the text itself, and null is returned.
// The caller owns the result and gives it back with jansson_free.
json_t *Parse(const std::string &text)
{
    json_t *v = json_loads(text.c_str(), 0, nullptr);
    EXPECT_NE(v, nullptr) << text;
    return v;
}

// Each test gets its harness h from the LogicTest base. The two helpers cover the storage tests:
// one loads a single block, the other reads its file back in a form that can be compared.
class LogicBlockTest : public LogicTest {
protected:
    // An application with one BooleanOutput (#1) whose record the storage
    // tests use.
    LogicBlock *LoadOne()
    {
        EXPECT_EQ(0, h.Load(H::Document(H::BlockObject(1, 3))));
        return h.Block(1);
    }
    // Dumping the parsed file again in compact form makes the comparison independent of
    // indentation. A file that is absent or does not parse gives "(none)", and on that path both
    // release calls receive null.
    static std::string Stored(const std::string &uuid)
    {
        json_t *v = H::StorageJson(uuid);
        char *text = v ? json_dumps(v, JSON_COMPACT) : nullptr;
        std::string s = text ? text : "(none)";
        jansson_free_dump(text);
        jansson_free(v);
        return s;
    }
};

TEST_F(LogicBlockTest, TheTableKnowsSeventySevenTypesInAscendingOrder)
{
    // Adding or removing a block type changes this count, so it has to be updated together with
    // the table.
    ASSERT_EQ(77u, g_LogicBlockTypeCount);
    std::set<std::string> names;
    for (size_t i = 0; i < g_LogicBlockTypeCount; i++) {
        const LogicBlockType &t = g_LogicBlockTypes[i];
        SCOPED_TRACE(t.name);
        if (i > 0) {
            // Strictly less, so two entries with the same id fail here as well as entries out of
            // order.
            EXPECT_LT(g_LogicBlockTypes[i - 1].id, t.id);
        }
        EXPECT_TRUE(names.insert(t.name).second) << "name twice";
        EXPECT_NE(t.initialize, nullptr);
        // The look-up must return the table entry itself, not merely one with an equal id.
        EXPECT_EQ(&t, LogicBlockType_Find(t.id));
    }
    for (uint32_t unknown : {1u, 8u, 605u, 615u, 1002u, 1602u, UINT32_MAX})
        EXPECT_EQ(nullptr, LogicBlockType_Find(unknown)) << unknown;
}

// Every type either builds from a bare block object and disposes cleanly, or
// refuses; the fixture's teardown checks that nothing is left allocated.
TEST_F(LogicBlockTest, EveryTypeBuildsAndDisposesOrRefusesCleanly)
{
    // A disabled application without blocks is enough: it only supplies the owner that
    // LogicBlock_Initialize needs.
    ASSERT_EQ(0, h.Load(R"({"version": 3, "enabled": false})"));
    for (size_t i = 0; i < g_LogicBlockTypeCount; i++) {
        const LogicBlockType &t = g_LogicBlockTypes[i];
        SCOPED_TRACE(t.name);
        json_t *object = Parse(H::BlockObject(1, t.id));
        LogicBlock *block = nullptr;
        // The block is built directly rather than through a document, so this test has to dispose
        // it itself.
        const int r = LogicBlock_Initialize(h.app(), object, &block);
        if (r == 0) {
            ASSERT_NE(block, nullptr);
            EXPECT_NE(block->instance, nullptr);
            EXPECT_NE(block->Dispose, nullptr);
            // One pass with no input fed: Work has to cope with a block that has just been built
            // from a bare object.
            LogicBlock_Work(block, 0.0, 1);
            LogicBlock_Dispose(block);
        } else {
            // A refusal has a single shape: -2 and an output pointer that is still null.
            EXPECT_EQ(-2, r);
            EXPECT_EQ(nullptr, block);
        }
        jansson_free(object);
    }
}

// A group that is not in this build is left out of the application and
// reported once per start, whatever number of its blocks a document holds.
TEST_F(LogicBlockTest, ABlockOfAGroupNotInTheBuildIsLeftOutAndReportedOnce)
{
    const LogicBlockType *missing = nullptr;
    ASSERT_EQ(0, h.Load(R"({"version": 3, "enabled": false})"));
    // Finds the first type the build refuses by trying to build each one. The loop ends at the
    // first refusal, and LogicBlock_Dispose is then called with null.
    for (size_t i = 0; i < g_LogicBlockTypeCount && !missing; i++) {
        json_t *object = Parse(H::BlockObject(1, g_LogicBlockTypes[i].id));
        LogicBlock *block = nullptr;
        if (LogicBlock_Initialize(h.app(), object, &block) != 0)
            missing = &g_LogicBlockTypes[i];
        LogicBlock_Dispose(block);
        jansson_free(object);
    }
    if (!missing)
        GTEST_SKIP() << "every block group is in the build";
    // The probing above has already used up the one report for this group and logged it. Without
    // resetting both, the counts below would not describe the load that follows.
    MissingModule_ForgetAll();
    H::ClearLog();
    const std::string type = std::to_string(missing->id);
    // Two blocks of the refused type and one BooleanOutput: the load as a whole still succeeds,
    // and only block #3 remains.
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, missing->id) + "," + H::BlockObject(2, missing->id) + "," +
                                    H::BlockObject(3, 3))));
    EXPECT_EQ(1, h.app()->blocks.count);
    EXPECT_NE(nullptr, Logic_GetBlock(h.app(), 3));
    EXPECT_EQ(1, H::Logged(std::string("Logics|Logics_") + missing->name + "_Initialize: ")) << missing->name;
    EXPECT_EQ(1, H::Logged("is not available in this build"));
}

TEST_F(LogicBlockTest, ABlockObjectIsRefusedWithoutNumberTypeOrAUuidText)
{
    ASSERT_EQ(0, h.Load(R"({"version": 3, "enabled": false})"));
    const std::string good = H::Uuid(7);
    // Both accepted rows use id 7 and type 3, which the checks in the loop rely on. The "too
    // short" row has 11 digits in its last group instead of 12, and the ".json" row has a valid
    // uuid followed by extra text.
    struct Row {
        const char *name;
        std::string object;
        int expected;
    } rows[] = {
        {"complete", R"({"id": 7, "type": 3, "uuid": ")" + good + R"("})", 0},
        {"upper-case uuid", R"({"id": 7, "type": 3, "uuid": "00000000-0000-4000-8000-00000000000A"})", 0},
        {"no id", R"({"type": 3, "uuid": ")" + good + R"("})", -2},
        {"id as text", R"({"id": "7", "type": 3, "uuid": ")" + good + R"("})", -2},
        {"no type", R"({"id": 7, "uuid": ")" + good + R"("})", -2},
        {"no uuid", R"({"id": 7, "type": 3})", -2},
        {"uuid not a text", R"({"id": 7, "type": 3, "uuid": 7})", -2},
        {"uuid that does not parse", R"({"id": 7, "type": 3, "uuid": "boiler-pump"})", -2},
        {"uuid with more after it", R"({"id": 7, "type": 3, "uuid": ")" + good + R"(.json"})", -2},
        {"uuid too short", R"({"id": 7, "type": 3, "uuid": "00000000-0000-4000-8000-00000000007"})", -2},
        {"unknown type 605", R"({"id": 7, "type": 605, "uuid": ")" + good + R"("})", -2},
        {"unknown type 1", R"({"id": 7, "type": 1, "uuid": ")" + good + R"("})", -2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        json_t *object = Parse(row.object);
        LogicBlock *block = nullptr;
        EXPECT_EQ(row.expected, LogicBlock_Initialize(h.app(), object, &block));
        // The output pointer is set exactly when the call succeeds.
        EXPECT_EQ(row.expected == 0, block != nullptr);
        if (block) {
            EXPECT_EQ(7u, block->id);
            EXPECT_EQ(3u, block->type);
        }
        LogicBlock_Dispose(block);
        jansson_free(object);
    }
}

TEST_F(LogicBlockTest, PersistentValuesOverrideConstantsAndTypedLookUpsKeepTheirDefaults)
{
    const std::string members = R"(
        "constant": {"Both": 1, "Only": "c", "T": true, "F": false, "I": 3, "Half": 0.5, "Zero": 0,
                     "Real": 2.5, "NumText": "4.5", "BadText": "4.5x", "Text": "abc", "Trunc": 3.9},
        "persistent": {"Both": 2})";
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 3, members))));
    LogicBlock *b = h.Block(1);
    json_t *v = nullptr;
    // The return value names the source: 2 for persistent, 1 for constant, 0 for not found. "Both"
    // stands in both objects, as 1 and as 2, and the persistent 2 wins.
    EXPECT_EQ(2, LogicBlock_GetConstant(b, "Both", &v));
    EXPECT_EQ(2, json_integer_value(v));
    EXPECT_EQ(1, LogicBlock_GetConstant(b, "Only", nullptr));
    EXPECT_EQ(0, LogicBlock_GetConstant(b, "None", nullptr));

    // The start value 9 is neither true nor false, so it shows that a failed look-up leaves the
    // output alone. Numbers count as true when they are not zero, without truncation first: 0.5
    // gives 1. "Both" keeps source 2 while its value 2 becomes 1.
    struct BoolRow {
        const char *name;
        int result;
        uint8_t value;
    } bools[] = {{"T", 1, 1}, {"F", 1, 0}, {"I", 1, 1}, {"Half", 1, 1}, {"Zero", 1, 0}, {"Both", 2, 1},
                 {"Text", 0, 9}, {"None", 0, 9}};
    for (const BoolRow &row : bools) {
        SCOPED_TRACE(row.name);
        uint8_t out = 9;
        EXPECT_EQ(row.result, LogicBlock_GetConstant_BOOL(b, row.name, &out));
        EXPECT_EQ(row.value, out);
    }
    // A text is accepted only if all of it is a number: "4.5" gives 4.5, but "4.5x" is refused and
    // the default -7.0 stays. A boolean is not taken as a number here, although a number is taken
    // as a boolean above.
    struct DecRow {
        const char *name;
        int result;
        double value;
    } decs[] = {{"Real", 1, 2.5}, {"I", 1, 3.0}, {"NumText", 1, 4.5}, {"BadText", 0, -7.0}, {"T", 0, -7.0},
                {"None", 0, -7.0}};
    for (const DecRow &row : decs) {
        SCOPED_TRACE(row.name);
        double out = -7.0;
        EXPECT_EQ(row.result, LogicBlock_GetConstant_WLDEC(b, row.name, &out));
        EXPECT_DOUBLE_EQ(row.value, out);
    }
    const char *text = "default";
    EXPECT_EQ(1, LogicBlock_GetConstant_STRING(b, "Text", &text));
    EXPECT_STREQ("abc", text);
    text = "default";
    // Numbers are not turned into text: "I" holds 3, so the look-up reports 0 and the default
    // pointer stays.
    EXPECT_EQ(0, LogicBlock_GetConstant_STRING(b, "I", &text));
    EXPECT_STREQ("default", text);
    uint32_t n = 99;
    // The fraction is cut off, not rounded: 3.9 gives 3.
    EXPECT_EQ(1, LogicBlock_GetConstant_ENUM(b, "Trunc", &n));
    EXPECT_EQ(3u, n);
    n = 99;
    EXPECT_EQ(0, LogicBlock_GetConstant_ENUM(b, "Text", &n));
    EXPECT_EQ(99u, n);
}

// A BooleanOutput copies its input in its Work, so the copy shows on which
// passes Work ran.
TEST_F(LogicBlockTest, ARateDivisorLetsWorkRunOnlyOnTicksThatAreItsMultiples)
{
    // Divisor 0 means no division, so Work runs on every pass, including those with tick -1. Any
    // of the positive divisors here skips tick -1, even divisor 1, for which -1 would be a
    // multiple. Divisor 3 leaves ticks 3 and 6.
    struct Row {
        int32_t divisor;
        std::vector<int32_t> worksOn;
    } rows[] = {{0, {-1, 1, -1, 2, 3, 4, 5, 6}}, {1, {1, 2, 3, 4, 5, 6}}, {3, {3, 6}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.divisor);
        // Each row loads a fresh application, so the pointers to block, input and instance must be
        // fetched again.
        LogicBlock *b = LoadOne();
        b->rateDivisor = row.divisor;
        uint8_t &in = h.FeedBool(1, "Input");
        auto *out = h.Instance<Logics_BooleanOutput>(1);
        std::vector<int32_t> worked;
        for (int32_t tick : {-1, 1, -1, 2, 3, 4, 5, 6}) {
            in = 1;
            // Cleared before each pass, so a 1 afterwards can only come from a Work that ran in
            // this very step.
            out->value.boolean = 0;
            h.Step(0.0, tick);
            if (out->value.boolean)
                worked.push_back(tick);
        }
        EXPECT_EQ(row.worksOn, worked);
    }
}

TEST_F(LogicBlockTest, StorageIsWrittenOnTheNextPassThenAtMostEverySixtySecondsUnlessAtOnce)
{
    LogicBlock *b = LoadOne();
    const std::string id = H::Uuid(1);
    // -1 means the block has no storage at all, neither in memory nor from a file. The -2 at the
    // end of this test means the storage exists but lacks the key.
    EXPECT_EQ(-1, LogicBlock_GetStorageValue(b, "n", nullptr));
    // The call takes over the new JSON value, so the test does not release it. It changes memory
    // only; the file is written by a later pass.
    ASSERT_EQ(0, LogicBlock_SetStorageValue(b, "n", json_integer(1), 0));
    EXPECT_EQ("(none)", Stored(id));
    // The first write does not wait for an interval. It happens at 1.0 s, which makes the next
    // ordinary write due at 61.0 s.
    h.Step(1.0, 1);
    EXPECT_EQ("{\n \"n\": 1\n}", H::StorageText(id)) << "indented by one space";
    EXPECT_FALSE(std::filesystem::exists("storage/" + id + ".tmp"));

    // A later change waits for the interval.
    ASSERT_EQ(0, LogicBlock_SetStorageValue(b, "n", json_integer(2), 0));
    // Storage is also handled on passes with tick -1; here it is the time that holds the write
    // back, as 30.0 s lies before 61.0 s.
    h.Step(30.0, -1);
    EXPECT_EQ(R"({"n":1})", Stored(id));
    h.Step(61.0, -1);
    EXPECT_EQ(R"({"n":2})", Stored(id));

    // At once: on the next pass.
    ASSERT_EQ(0, LogicBlock_SetStorageValue(b, "n", json_integer(3), 1));
    // This write comes one second after the last one and restarts the interval, so the next
    // ordinary write is due at 122.0 s.
    h.Step(62.0, -1);
    EXPECT_EQ(R"({"n":3})", Stored(id));

    // The flag of the last change decides.
    ASSERT_EQ(0, LogicBlock_SetStorageValue(b, "n", json_integer(4), 1));
    // The 0 takes back the request made with the value 4. At 63.0 s nothing is written, and at
    // 122.0 s the file goes from 3 straight to 5.
    ASSERT_EQ(0, LogicBlock_SetStorageValue(b, "n", json_integer(5), 0));
    h.Step(63.0, -1);
    EXPECT_EQ(R"({"n":3})", Stored(id));
    h.Step(122.0, -1);
    EXPECT_EQ(R"({"n":5})", Stored(id));
    json_t *v = nullptr;
    ASSERT_EQ(0, LogicBlock_GetStorageValue(b, "n", &v));
    EXPECT_EQ(5, json_integer_value(v));
    EXPECT_EQ(-2, LogicBlock_GetStorageValue(b, "missing", nullptr));
}

// The file is replaced through a scratch copy: a write that fails keeps the
// old file whole, and the write is tried again.
TEST_F(LogicBlockTest, AFailedWriteKeepsTheOldFileAndIsRetried)
{
    const std::string id = H::Uuid(1);
    // The file has to exist before the block first looks at its storage.
    H::WriteStorage(id, R"({"n": 0})");
    LogicBlock *b = LoadOne();
    double n = -1;
    // The stored integer 0 is read as a decimal; starting from -1 shows that the output was really
    // set.
    ASSERT_EQ(1, LogicBlock_GetStorage_WLDEC(b, "n", &n));
    EXPECT_EQ(0.0, n);
    const std::string scratch = "storage/" + id + ".tmp";
    // A directory occupying the scratch name makes creating a file of that name fail, which stands
    // in for a failing disk.
    std::filesystem::create_directory(scratch);  // the scratch copy cannot be made

    ASSERT_EQ(0, LogicBlock_SetStorage_WLDEC(b, "n", 1.0, 1));
    h.Step(1.0, 1);
    EXPECT_EQ(R"({"n":0})", Stored(id));
    // The request survives the failed write, which is why the next pass tries again without
    // waiting.
    EXPECT_EQ(1, b->saveNow);
    std::filesystem::remove(scratch);
    h.Step(2.0, 2);  // at once: the very next pass
    EXPECT_EQ(R"({"n":1.0})", Stored(id));

    // A change that is not at once is tried again at its next due time.
    ASSERT_EQ(0, LogicBlock_SetStorage_WLDEC(b, "n", 2.0, 0));
    std::filesystem::create_directory(scratch);
    // The last good write was at 2.0 s, so this one is due at 62.0 s and fails. The failed attempt
    // starts a new interval too: the retry comes at 62 + 60 = 122 s, even though the scratch name
    // is free again well before.
    h.Step(62.0, -1);
    EXPECT_EQ(R"({"n":1.0})", Stored(id));
    std::filesystem::remove(scratch);
    h.Step(100.0, -1);
    EXPECT_EQ(R"({"n":1.0})", Stored(id)) << "not due before 122 s";
    h.Step(122.0, -1);
    EXPECT_EQ(R"({"n":2.0})", Stored(id));
}

TEST_F(LogicBlockTest, AStorageFileThatIsNoJsonObjectReadsAsMissingAndTheFirstWriteReplacesIt)
{
    unsigned n = 10;
    // One text is cut off and does not parse; the other is valid JSON but an array, not an object.
    for (const char *content : {"{\"n\": ", "[1, 2]"}) {
        SCOPED_TRACE(content);
        // Reading and writing need separate blocks, because the reader's file is repaired halfway
        // through. n goes up by 2 each round, giving uuids 10 and 11, then 12 and 13, so no round
        // meets files of the one before.
        const std::string reader = H::Uuid(n), writer = H::Uuid(n + 1);
        H::WriteStorage(reader, content);
        H::WriteStorage(writer, content);
        ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(n, 3) + "," + H::BlockObject(n + 1, 3))));
        LogicBlock *b = h.Block(n);
        uint8_t flag = 7;
        EXPECT_EQ(-1, LogicBlock_GetStorageValue(b, "n", nullptr));
        EXPECT_EQ(0, LogicBlock_GetStorage_Bool(b, "n", &flag));
        EXPECT_EQ(7, flag) << "the default stays";
        // The load is tried again on each call until it succeeds.
        H::WriteStorage(reader, R"({"n": true})");
        EXPECT_EQ(1, LogicBlock_GetStorage_Bool(b, "n", &flag));
        EXPECT_EQ(1, flag);

        // The writer's file was never loaded, so its storage starts empty and the written file
        // holds "m" alone.
        ASSERT_EQ(0, LogicBlock_SetStorageValue(h.Block(n + 1), "m", json_false(), 0));
        h.Step(0.0, 1);
        EXPECT_EQ(R"({"m":false})", Stored(writer));
        n += 2;
    }
}

// Two live blocks never share a storage file: the second block with a uuid
// keeps its storage in memory only, in the same application or another.
TEST_F(LogicBlockTest, ABlockWhoseUuidAnotherLiveBlockHoldsKeepsNoFile)
{
    const std::string id = H::Uuid(5);
    // Blocks made here differ in number but share one uuid, and so would share one storage file.
    auto twin = [&](unsigned number) {
        return R"({"id": )" + std::to_string(number) + R"(, "type": 3, "uuid": ")" + id + R"("})";
    };
    // A duplicate uuid does not refuse the block: both load, and the second is only reported in
    // the log.
    ASSERT_EQ(0, h.Load(H::Document(twin(1) + "," + twin(2))));
    Logic *first = h.app();
    EXPECT_EQ(1, H::Logged("Logics|LogicBlock_Initialize: block #2 has the uuid " + id + " of another block"));
    ASSERT_EQ(0, LogicBlock_SetStorageValue(h.Block(1), "who", json_integer(1), 1));
    ASSERT_EQ(0, LogicBlock_SetStorageValue(h.Block(2), "who", json_integer(2), 1));
    // Both blocks asked for a write at once, so a shared file would end up with either value. It
    // holds 1, from the block that came first.
    h.Step(0.0, 1);
    EXPECT_EQ(R"({"who":1})", Stored(id));
    EXPECT_EQ(0, h.Block(2)->dirty) << "nothing is left pending for a block without a file";
    json_t *v = nullptr;
    ASSERT_EQ(0, LogicBlock_GetStorageValue(h.Block(2), "who", &v));
    EXPECT_EQ(2, json_integer_value(v)) << "its storage lives in memory";

    // Another application with the same uuid: no file either.
    ASSERT_EQ(0, h.Load(H::Document(twin(9))));
    // Loading again leaves the first application alive, so its block #1 still holds the uuid.
    // h.app() now returns the new one, which is why the first was kept in its own variable.
    Logic *second = h.app();
    EXPECT_EQ(-1, LogicBlock_GetStorageValue(h.Block(9, second), "who", nullptr)) << "it does not read the file";

    // Once the holder is gone the uuid's file is free again.
    Logics_RemoveApplication(h.engine(), first);
    Logic_Dispose(first);
    // Block #9 is still alive but never held the uuid, so it does not stand in the way. Block #4
    // gets the file and reads the 1 written by block #1; the 2 of block #2 existed only in memory.
    ASSERT_EQ(0, h.Load(H::Document(twin(4))));
    ASSERT_EQ(0, LogicBlock_GetStorageValue(h.Block(4), "who", &v));
    EXPECT_EQ(1, json_integer_value(v));
}

}  // namespace
