// Folder: path resolution, creation, listing, removal and copying on the
// test's own data volume (the working directory).

#include "Libs/Folder.h"

#include "Libs/File.h"
#include "Libs/WStackRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test works in a folder of its own below the data volume.
class Folder : public ::testing::Test {
protected:
    // Clears the folder before making it, so files left by an interrupted run cannot change the
    // answers of this one.
    void SetUp() override
    {
        // The name comes from the running test, for example "ft_CreateRecursive", so two tests of
        // this suite never share a folder. It is relative and therefore resolves against the
        // working directory.
        base = std::string("ft_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override
    {
        // The overload with an error code does not throw on a file system error, so a failed
        // cleanup cannot hide the result of the test.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    // Returns a temporary string. Its c_str() is valid until the end of the full expression, which
    // is why P(...).c_str() is passed straight into calls and not stored.
    std::string P(const std::string &rel) const { return base + "/" + rel; }
    std::string base;
};

}  // namespace

TEST_F(Folder, GetFullPathCollapsesSlashes)
{
    // Runs of slashes shrink to one, but nothing else is normalised: a leading slash, a single
    // trailing slash and "./" stay as given.
    struct Row {
        const char *in;
        const char *out;
    } rows[] = {
        {"TS//abc///x.ts", "TS/abc/x.ts"},
        {"/etc//vesk", "/etc/vesk"},
        {"alarms", "alarms"},
        {"", ""},
        {"//", "/"},
        {"a/b/", "a/b/"},
        {"./x//y", "./x/y"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_STREQ(Folder_GetFullPath(r.in), r.out);
    }
}

TEST_F(Folder, GetFullPathSharesOneBufferAndCutsLongPaths)
{
    // Both calls answer with the same address, so the text behind "a" changes with the second
    // call. A caller that needs two resolved paths at once has to copy the first.
    const char *a = Folder_GetFullPath("first");
    const char *b = Folder_GetFullPath("second");
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "second");
    // None returns the buffer unchanged.
    EXPECT_EQ(Folder_GetFullPath(nullptr), a);
    EXPECT_STREQ(Folder_GetFullPath(nullptr), "second");

    // The path is cut without an error: 1023 characters remain, which with the terminator makes
    // 1024 bytes.
    std::string longPath(2000, 'x');
    EXPECT_EQ(strlen(Folder_GetFullPath(longPath.c_str())), 1023u);
}

TEST_F(Folder, GetFullPathOfItsOwnBuffer)
{
    // Resolving the buffer itself, or a text inside it, must not garble it.
    const char *r = Folder_GetFullPath("a//b///c");
    // Source and destination are the same memory here, so the text is read while it is being
    // replaced.
    EXPECT_STREQ(Folder_GetFullPath(r), "a/b/c");
    r = Folder_GetFullPath("xx//yy//zz");
    // After the first call the buffer holds "xx/yy/zz", so r + 2 points at "/yy/zz". The result
    // has to move to the front of the memory it is read from.
    EXPECT_STREQ(Folder_GetFullPath(r + 2), "/yy/zz");
}

TEST_F(Folder, RemoveDoubleSlashesWorksOnTheSharedBuffer)
{
    // Writing through the pointer puts double slashes into the buffer without passing through
    // Folder_GetFullPath, which would already have collapsed them.
    char *buffer = const_cast<char *>(Folder_GetFullPath("a/b"));
    strcpy(buffer, "p//q///r");
    Folder_RemoveDoubleSlashes();
    EXPECT_STREQ(Folder_GetFullPath(nullptr), "p/q/r");
}

TEST_F(Folder, CreateMakesEveryParentAndAnswersAlreadyThere)
{
    // 0 means the folder was made, 1 that it was there already; callers that accept both must test
    // for a negative answer, not for non-zero.
    EXPECT_EQ(Folder_Create(P("apps/x/y").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(P("apps")));
    EXPECT_TRUE(fs::is_directory(P("apps/x")));
    EXPECT_TRUE(fs::is_directory(P("apps/x/y")));
    EXPECT_EQ(Folder_Create(P("apps/x/y").c_str()), 1);
    // A trailing separator names the same folder.
    EXPECT_EQ(Folder_Create(P("apps/z/").c_str()), 0);
    EXPECT_EQ(Folder_Create(P("apps/z/").c_str()), 1);
    // Backslashes split as well (on this system they stay in the names).
    EXPECT_EQ(Folder_Create(P("w\\v").c_str()), 0);
    // The part before the backslash becomes the folder "w"; the whole name, backslash included,
    // then becomes a second folder beside it, not one inside it.
    EXPECT_TRUE(fs::is_directory(P("w")));
    EXPECT_TRUE(fs::is_directory(P("w\\v")));
}

TEST_F(Folder, CreateRefusesBadPathsAndFilesInTheWay)
{
    ASSERT_TRUE(Test_WriteFile(P("plain"), "x"));
    EXPECT_EQ(Folder_Create(P("plain").c_str()), -1);        // a file is not a folder
    EXPECT_EQ(Folder_Create(P("plain/sub").c_str()), -1);    // nor a parent
    EXPECT_EQ(Folder_Create(nullptr), -1);
    EXPECT_EQ(Folder_Create(""), -1);
    // Grows by 11 characters a round until it passes 1100, beyond the 1023 characters that the
    // shared buffer keeps.
    std::string tooLong = P("dd");
    while (tooLong.size() <= 1100)
        tooLong += "/dddddddddd";
    EXPECT_EQ(Folder_Create(tooLong.c_str()), -1);
    // "dd" is the first new folder on that path. Its absence shows that the length is refused
    // before any parent is made, so no half-built tree remains.
    EXPECT_FALSE(fs::exists(P("dd")));
}

TEST_F(Folder, CreateCountsUseInsideMarkedStackSections)
{
    // The counter is global and may already have been raised elsewhere, so the test compares
    // against its starting value and not against zero.
    uint32_t before = g_WStackRun_HostViolations;
    EXPECT_EQ(Folder_Create(P("outside").c_str()), 0);
    EXPECT_EQ(g_WStackRun_HostViolations, before);
    // Raising the depth by hand imitates being inside a marked section. The call still succeeds
    // there; it is merely counted, once.
    g_WStackRun_HostDepth++;
    EXPECT_EQ(Folder_Create(P("inside").c_str()), 0);
    // Has to be undone before the test ends, or later calls in the same process would be counted
    // as violations too.
    g_WStackRun_HostDepth--;
    EXPECT_EQ(g_WStackRun_HostViolations, before + 1);
}

TEST_F(Folder, CreateRecursive)
{
    EXPECT_EQ(Folder_CreateRecursive(P("r1//r2/r3").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(P("r1/r2/r3")));
    // An existing folder answers 0 here, unlike Folder_Create, which answers 1.
    EXPECT_EQ(Folder_CreateRecursive(P("r1/r2/r3").c_str()), 0);
    EXPECT_EQ(Folder_CreateRecursive(""), -1);
    EXPECT_EQ(Folder_CreateRecursive(nullptr), -1);
}

TEST_F(Folder, ExistsAndIsEmpty)
{
    fs::create_directories(P("empty"));
    fs::create_directories(P("full"));
    ASSERT_TRUE(Test_WriteFile(P("full/f"), "1"));
    EXPECT_EQ(Folder_Exists(P("empty").c_str()), 1);
    EXPECT_EQ(Folder_Exists(P("full/f").c_str()), 0);
    EXPECT_EQ(Folder_Exists(P("missing").c_str()), 0);
    EXPECT_EQ(Folder_Exists(nullptr), 0);
    EXPECT_EQ(Folder_isEmpty(P("empty").c_str()), 1);
    EXPECT_EQ(Folder_isEmpty(P("full").c_str()), 0);
    // A missing folder counts as empty. Folder_Exists is needed to tell the two cases apart.
    EXPECT_EQ(Folder_isEmpty(P("missing").c_str()), 1);
}

TEST_F(Folder, ListingGivesEveryEntryWithPathNameExtensionAndKind)
{
    fs::create_directories(P("list"));
    ASSERT_TRUE(Test_WriteFile(P("list/a.txt"), ""));
    ASSERT_TRUE(Test_WriteFile(P("list/b.tar.gz"), "bb"));
    ASSERT_TRUE(Test_WriteFile(P("list/noext"), "c"));
    fs::create_directories(P("list/sub.d"));

    FolderListing l;
    // The doubled trailing slash must not reach the item paths, which are compared below with a
    // single slash before the name.
    ASSERT_EQ(Folder_Open(&l, (P("list") + "//").c_str()), 0);
    // Directory order is not fixed, so the items are collected by name before anything is
    // compared.
    std::map<std::string, FolderItem> items;
    // Reading an item does not advance the listing. Folder_Next does, and without it the loop
    // would stay on the first entry.
    while (Folder_HasNext(&l)) {
        FolderItem item;
        EXPECT_EQ(Folder_ReadItem(&l, &item), 0);
        items[item.name] = item;
        Folder_Next(&l);
    }
    Folder_Close(&l);
    EXPECT_EQ(Folder_HasNext(&l), 0);

    std::set<std::string> names;
    for (auto &kv : items)
        names.insert(kv.first);
    // "." and ".." are part of the listing, so code that walks down into subfolders has to skip
    // them or it would never finish.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "b.tar.gz", "noext", "sub.d"}));
    EXPECT_STREQ(items["a.txt"].path, (P("list") + "/a.txt").c_str());
    EXPECT_STREQ(items["a.txt"].extension, "txt");
    EXPECT_STREQ(items["b.tar.gz"].extension, "gz");
    EXPECT_STREQ(items["noext"].extension, "");
    EXPECT_EQ(items["a.txt"].isFile, 1);
    EXPECT_EQ(items["a.txt"].isDirectory, 0);
    EXPECT_EQ(items["sub.d"].isFile, 0);
    EXPECT_EQ(items["sub.d"].isDirectory, 1);
    EXPECT_EQ(items["."].isDirectory, 1);
}

TEST_F(Folder, ListingOfAnAbsoluteFolderKeepsAbsoluteItemPaths)
{
    ASSERT_TRUE(Test_WriteFile(P("one"), "1"));
    // This must name the same folder as P(""), so it relies on the working directory being
    // Test_TempDir().
    std::string abs = Test_TempDir() + "/" + base;
    FolderListing l;
    ASSERT_EQ(Folder_Open(&l, abs.c_str()), 0);
    // Without this flag the test would pass even if the loop never met the file.
    bool seen = false;
    for (; Folder_HasNext(&l); Folder_Next(&l)) {
        FolderItem item;
        ASSERT_EQ(Folder_ReadItem(&l, &item), 0);
        if (std::string(item.name) == "one") {
            seen = true;
            EXPECT_EQ(std::string(item.path), abs + "/one");
            EXPECT_EQ(item.isFile, 1);
        }
    }
    Folder_Close(&l);
    EXPECT_TRUE(seen);
}

TEST_F(Folder, OpenFailuresLeaveAClosedListing)
{
    std::string tooLong(4096, 'a');
    const char *paths[] = {nullptr, "", tooLong.c_str(), "ft_no_such_folder"};
    for (const char *p : paths) {
        // Traces the length, since printing 4096 letters would bury the failure message.
        SCOPED_TRACE(p ? std::to_string(strlen(p)) : "none");
        FolderListing l;
        // After a failed open the listing must behave as one at its end: nothing next, reading
        // fails, and stepping or closing, even twice, does nothing harmful.
        EXPECT_EQ(Folder_Open(&l, p), -1);
        EXPECT_EQ(Folder_HasNext(&l), 0);
        FolderItem item;
        EXPECT_EQ(Folder_ReadItem(&l, &item), -1);
        Folder_Next(&l);
        Folder_Close(&l);
        Folder_Close(&l);
    }
    EXPECT_EQ(Folder_Open(nullptr, "."), -1);
    Folder_Close(nullptr);
}

TEST_F(Folder, ReadItemFailsWhenStatFails)
{
    // A dangling link is listed but cannot be stat'ed.
    fs::create_directories(P("dl"));
    // The target is looked up beside the link and does not exist there, so a stat that follows the
    // link fails.
    ASSERT_EQ(symlink("nowhere", P("dl/link").c_str()), 0);
    FolderListing l;
    ASSERT_EQ(Folder_Open(&l, P("dl").c_str()), 0);
    int failures = 0;
    for (; Folder_HasNext(&l); Folder_Next(&l)) {
        FolderItem item;
        if (Folder_ReadItem(&l, &item) != 0)
            failures++;
    }
    Folder_Close(&l);
    // The listing holds ".", ".." and the link. Just the link fails, and the loop can step past
    // it.
    EXPECT_EQ(failures, 1);
}

TEST_F(Folder, RemoveAllEmptiesTheFolderAndKeepsIt)
{
    fs::create_directories(P("tree/a/b/c"));
    ASSERT_TRUE(Test_WriteFile(P("tree/f1"), "1"));
    ASSERT_TRUE(Test_WriteFile(P("tree/a/f2"), "2"));
    ASSERT_TRUE(Test_WriteFile(P("tree/a/b/c/f3"), "3"));
    EXPECT_EQ(Folder_RemoveAll(P("tree").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(P("tree")));
    EXPECT_TRUE(fs::is_empty(P("tree")));
    // Nothing to empty counts as success, whereas Folder_Remove answers -2 for a missing folder.
    EXPECT_EQ(Folder_RemoveAll(P("missing").c_str()), 0);
}

TEST_F(Folder, RemoveAllDoesNotFollowLinksOutOfTheFolder)
{
    fs::create_directories(P("keep"));
    ASSERT_TRUE(Test_WriteFile(P("keep/precious"), "p"));
    fs::create_directories(P("victim"));
    // The target is made absolute because a relative one would be looked up from inside "victim",
    // leaving the link dangling and the test without meaning.
    ASSERT_EQ(symlink(fs::absolute(P("keep")).c_str(), P("victim/link").c_str()), 0);
    EXPECT_EQ(Folder_RemoveAll(P("victim").c_str()), 0);
    EXPECT_TRUE(fs::is_empty(P("victim")));
    // The link itself is removed, not what it points to.
    EXPECT_EQ(Test_ReadFile(P("keep/precious")), "p");
}

TEST_F(Folder, RemoveRemovesTheFolderItself)
{
    fs::create_directories(P("gone/x"));
    ASSERT_TRUE(Test_WriteFile(P("gone/x/f"), "1"));
    EXPECT_EQ(Folder_Remove(P("gone").c_str()), 0);
    EXPECT_FALSE(fs::exists(P("gone")));
    EXPECT_EQ(Folder_Remove(P("gone").c_str()), -2);
}

TEST_F(Folder, CopyCopiesTheTree)
{
    fs::create_directories(P("src/sub/deeper"));
    ASSERT_TRUE(Test_WriteFile(P("src/a"), "alpha"));
    ASSERT_TRUE(Test_WriteFile(P("src/sub/b"), std::string(10000, 'b')));
    ASSERT_TRUE(Test_WriteFile(P("src/sub/deeper/c"), ""));
    // A pipe would block a copy that opened it; it is left out.
    ASSERT_EQ(mkfifo(P("src/pipe").c_str(), 0600), 0);

    EXPECT_EQ(Folder_Copy(P("src").c_str(), P("dst").c_str()), 0);
    EXPECT_EQ(Test_ReadFile(P("dst/a")), "alpha");
    EXPECT_EQ(Test_ReadFile(P("dst/sub/b")), std::string(10000, 'b'));
    EXPECT_TRUE(fs::is_regular_file(P("dst/sub/deeper/c")));
    // Leaving the pipe out is not an error: the copy above still answered 0.
    EXPECT_FALSE(fs::exists(P("dst/pipe")));
    // Nothing but the copies: no backup names from the file copy.
    EXPECT_FALSE(fs::exists(P("dst/a.tmp")));

    // A destination subfolder that already exists stops the copy.
    EXPECT_EQ(Folder_Copy(P("src").c_str(), P("dst").c_str()), -1);
    // A missing source has its own answer, -4, and is noticed before the destination folder is
    // made.
    EXPECT_EQ(Folder_Copy(P("nosuch").c_str(), P("dst2").c_str()), -4);
    EXPECT_FALSE(fs::exists(P("dst2")));
}

TEST_F(Folder, MoveAndRenameTakePathsAsGiven)
{
    fs::create_directories(P("m1"));
    EXPECT_EQ(Folder_Move(P("m1").c_str(), P("m2").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(P("m2")));
    EXPECT_EQ(Folder_Rename(P("m2").c_str(), P("m3").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(P("m3")));
    // "m2" no longer exists after the rename, so there is nothing to move.
    EXPECT_EQ(Folder_Move(P("m2").c_str(), P("m4").c_str()), -1);
    EXPECT_EQ(Folder_Move(nullptr, P("m4").c_str()), -1);
}

TEST_F(Folder, OperationsAcceptTheSharedBufferAsArgument)
{
    // The result of Folder_GetFullPath handed straight back must survive the
    // operation's own resolution of another path.
    fs::create_directories(P("s1"));
    ASSERT_TRUE(Test_WriteFile(P("s1/f"), "f"));
    // The buffer ends in "s2/", as one trailing slash is kept, and Folder_Copy also has to resolve
    // "s1". The destination must be saved before that, or both paths would become the same text.
    EXPECT_EQ(Folder_Copy(P("s1").c_str(), Folder_GetFullPath((P("s2") + "//").c_str())), 0);
    EXPECT_EQ(Test_ReadFile(P("s2/f")), "f");
    EXPECT_EQ(Folder_Create(Folder_GetFullPath(P("s3//x").c_str())), 0);
    EXPECT_TRUE(fs::is_directory(P("s3/x")));
    FolderListing l;
    ASSERT_EQ(Folder_Open(&l, Folder_GetFullPath(P("s2").c_str())), 0);
    Folder_Close(&l);
}
