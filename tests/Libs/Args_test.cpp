// The command line as name and value pairs.

#include "Libs/Args.h"
#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps argument texts writable (as argv's are) and checks that nothing
// leaks across a test.
class ArgsTest : public ::testing::Test {
protected:
    // Blocks already held before the test are not its own, so TearDown compares with this count
    // and not with zero.
    void SetUp() override { liveBefore = g_WAllocator_Test.live; }
    void TearDown() override
    {
        Args_Dispose();
        // A test that stops early may leave the failure armed, which would then hit the next test;
        // -1 means no allocation fails.
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }

    // Builds a writable argv from the texts and runs Args_Init on it.
    int Init(const std::vector<std::string> &texts)
    {
        // The pointers in argv lead into these strings, so the copies are members and stay valid
        // after the return, until the next Init replaces them.
        storage = texts;
        argv.clear();
        for (std::string &t : storage)
            argv.push_back(t.data());
        // A real argv ends with a null pointer that its count leaves out, so the size passed on is
        // that of the texts.
        argv.push_back(nullptr);
        return Args_Init((int)texts.size(), argv.data());
    }

    // Every entry as "name|value", in list order.
    static std::vector<std::string> Entries()
    {
        std::vector<std::string> out;
        for (LinkedListNode *n = g_Args.list.first; n; n = n->next) {
            auto *e = static_cast<const ArgsEntry *>(n->item);
            out.push_back(std::string(e->name) + "|" + e->value);
        }
        return out;
    }

    // Must not be changed while argv is in use: a string that moves would leave its pointer
    // dangling.
    std::vector<std::string> storage;
    std::vector<char *> argv;
    int32_t liveBefore = 0;
};

TEST_F(ArgsTest, SplitsEachArgument)
{
    struct Row {
        const char *name;
        const char *argument;
        const char *expectName;
        const char *expectValue;
    };
    // An equals sign is looked for in the whole text first, and a colon counts only when there is
    // none. So "a:b=c" splits at the equals sign into "a:b" and "c", though the colon comes
    // earlier.
    static const Row rows[] = {
        {"equals", "rp-router=router.example.net", "rp-router", "router.example.net"},
        {"colon", "rp-router:router.example.net", "rp-router", "router.example.net"},
        {"equals wins over an earlier colon", "a:b=c", "a:b", "c"},
        {"equals keeps later colons", "rp-router=host:4000", "rp-router", "host:4000"},
        {"only the first colon splits", "x:y:z", "x", "y:z"},
        {"only the first equals splits", "k=v=w", "k", "v=w"},
        {"bare name", "daemon", "daemon", ""},
        {"empty value", "name=", "name", ""},
        {"empty name", "=value", "", "value"},
        {"empty argument", "", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Init({"./VeskController", row.argument}), 0);
        // app_path, argv[0] itself, then the argument.
        ASSERT_EQ(g_Args.list.count, 3);
        auto *entry = static_cast<const ArgsEntry *>(LinkedList_Get(&g_Args.list, 2));
        EXPECT_STREQ(entry->name, row.expectName);
        EXPECT_STREQ(entry->value, row.expectValue);
        // The texts are used again for a restart: never split in place.
        EXPECT_EQ(std::string(argv[1]), row.argument);
    }
}

TEST_F(ArgsTest, ListStartsWithTheProgramPathAndKeepsOrder)
{
    ASSERT_EQ(Init({"/usr/bin/VeskController", "daemon", "rp-router=h", "rp-router-port:8081"}), 0);
    // The program path shows up twice: as the value of app_path and as an entry of its own with an
    // empty value, because argv[0] is treated like the other arguments.
    std::vector<std::string> expected = {"app_path|/usr/bin/VeskController",
                                         "/usr/bin/VeskController|", "daemon|", "rp-router|h",
                                         "rp-router-port|8081"};
    EXPECT_EQ(Entries(), expected);
    EXPECT_EQ(Args_Exist("daemon"), 1);
    EXPECT_STREQ(Args_Read("rp-router"), "h");
    EXPECT_STREQ(Args_Read("app_path"), "/usr/bin/VeskController");
}

TEST_F(ArgsTest, WithoutProgramPathTheDefaultIsUsed)
{
    // With a count of 0 the array is not read, so a null one is allowed. The list still gets its
    // app_path entry.
    ASSERT_EQ(Args_Init(0, nullptr), 0);
    EXPECT_STREQ(Args_Read("app_path"), "./VeskController");
    EXPECT_EQ(g_Args.list.count, 1);

    // An absent argv[0] is the same, and absent texts are skipped.
    char daemon[] = "daemon";
    // The count of 2 includes the null first text, which yields the default path but no entry of
    // its own.
    char *argv2[] = {nullptr, daemon, nullptr};
    ASSERT_EQ(Args_Init(2, argv2), 0);
    std::vector<std::string> expected = {"app_path|./VeskController", "daemon|"};
    EXPECT_EQ(Entries(), expected);
}

TEST_F(ArgsTest, AbsentNamesReadAsTheEmptyText)
{
    ASSERT_EQ(Init({"./VeskController", "daemon"}), 0);
    // Never null, so callers can use the text unchecked. A bare name reads as empty too; only
    // Args_Exist and Args_Get tell the two apart.
    const char *value = Args_Read("rp-router");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(Args_Exist("rp-router"), 0);
    EXPECT_EQ(Args_Get("rp-router"), nullptr);
    // Names match exactly: no prefixes, no case folding.
    EXPECT_EQ(Args_Exist("daemo"), 0);
    EXPECT_EQ(Args_Exist("Daemon"), 0);
    EXPECT_STREQ(Args_Read(nullptr), "");
    EXPECT_EQ(Args_Exist(nullptr), 0);
}

TEST_F(ArgsTest, FirstEntryOfANameWins)
{
    // A repeated name is no error: the lookup goes from the front of the list and stops at the
    // first match.
    ASSERT_EQ(Init({"./VeskController", "level=1", "level=2"}), 0);
    EXPECT_STREQ(Args_Read("level"), "1");
    const ArgsEntry *entry = Args_Get("level");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "level");
}

TEST_F(ArgsTest, AddCopiesTheTexts)
{
    ASSERT_EQ(Init({"./VeskController"}), 0);
    char name[] = "mode";
    char value[] = "fast";
    EXPECT_EQ(Args_Add(name, value), 0);
    // Spoiling the caller's buffers shows that the list keeps its own copies; with stored pointers
    // the name "mode" would no longer be found.
    name[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ(Args_Read("mode"), "fast");

    // A null value is stored as the empty text, while a null name is refused with -2 and adds
    // nothing.
    EXPECT_EQ(Args_Add("flag", nullptr), 0);
    EXPECT_EQ(Args_Exist("flag"), 1);
    EXPECT_STREQ(Args_Read("flag"), "");

    int32_t count = g_Args.list.count;
    EXPECT_EQ(Args_Add(nullptr, "x"), -2);
    EXPECT_EQ(g_Args.list.count, count);
}

TEST_F(ArgsTest, OutOfMemoryLeavesTheListUsable)
{
    ASSERT_EQ(Init({"./VeskController"}), 0);
    int32_t count = g_Args.list.count;
    // The entry block itself, then the list node.
    for (int failIn : {0, 1}) {
        SCOPED_TRACE(failIn);
        g_WAllocator_Test.failIn = failIn;
        EXPECT_EQ(Args_Add("name", "value"), -1);
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_Args.list.count, count);
        EXPECT_EQ(Args_Exist("name"), 0);
    }
    // Here the first allocation of Init fails, and the error reaches the caller. TearDown then
    // disposes of whatever state that leaves.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Init({"./VeskController", "daemon"}), -1);
    g_WAllocator_Test.failIn = -1;
}

TEST_F(ArgsTest, InitAgainAndDisposeTwice)
{
    ASSERT_EQ(Init({"./VeskController", "a=1"}), 0);
    // A second Init starts a new list instead of adding to the old one, so a is gone; the blocks
    // of the first must be freed or TearDown reports them.
    ASSERT_EQ(Init({"./VeskController", "b=2"}), 0);
    EXPECT_EQ(Args_Exist("a"), 0);
    EXPECT_STREQ(Args_Read("b"), "2");
    Args_Dispose();
    EXPECT_EQ(g_Args.list.count, 0);
    EXPECT_EQ(g_Args.list.first, nullptr);
    // Disposing of an empty list does nothing, and reading afterwards gives the empty text as for
    // an absent name. TearDown relies on this when it disposes once more.
    Args_Dispose();
    EXPECT_STREQ(Args_Read("b"), "");
}

}  // namespace
