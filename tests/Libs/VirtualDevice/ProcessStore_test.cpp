// ctest-labels: unit
// The process store: the first invalid field of a document, revisions and
// tombstones, the bounded folder and the eviction of the oldest tombstones,
// and files replaced whole.

#include "Libs/VirtualDevice/ProcessStore.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A well-formed id: 36 characters, lower case, hyphens in place. Tests that need only one process
// save it under this id.
const char kId[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Returns a new reference that the caller releases. JSON_DECODE_ANY lets bare values through as
// well as objects and arrays. A text that does not parse marks the test as failed, yet the
// function goes on and returns null.
json_t *Json(const std::string &text)
{
    json_error_t error;
    json_t *v = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
    EXPECT_NE(v, nullptr) << text << ": " << error.text;
    return v;
}

std::string Dump(const json_t *v)
{
    // An operation that leaves its data pointer null shows up as "none", so an expected "-1 none"
    // also checks that no data object came back.
    if (!v)
        return "none";
    // Sorted keys and no spaces give equal objects equal texts, whatever order their keys were
    // added in. That is what lets the tests compare whole replies as strings.
    char *text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    std::string s = text ? text : "";
    // The text from json_dumps belongs to the caller; it is copied into the string before it is
    // released.
    jansson_free_dump(text);
    return s;
}

// The text with its keys sorted, as Dump gives it.
std::string Sorted(const std::string &text)
{
    // Parsing and dumping again evens out key order and spacing: {"v":1,"rev":6} comes back as
    // {"rev":6,"v":1}.
    json_t *v = Json(text);
    std::string s = Dump(v);
    json_decref(v);
    return s;
}

// The id of the n-th test process.
std::string Id(unsigned n)
{
    char text[40];
    // The zero padding makes the ids sort as texts in the order of n: Id(5) starts with 00000005
    // and Id(100) with 00000064. The eviction test needs this where two tombstones are equally
    // old.
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
    return text;
}

// Builds a valid document without spaces and with a fixed key order. The store keeps a document as
// it was given, so the same text can be compared with the file's content.
std::string Process(const std::string &id, int rev, const std::string &extra = "")
{
    return "{\"v\":1,\"id\":\"" + id + "\",\"name\":\"Heating\",\"rev\":" + std::to_string(rev) +
           ",\"blocks\":[{\"kind\":\"event\",\"point\":\"p\",\"row\":0}]" + extra + "}";
}

// Gives the file that belongs to an id. Tests use it to read, age or plant files without going
// through the store.
std::string Path(const std::string &id)
{
    return std::string(ProcessStore_FOLDER) + "/" + id + ".json";
}

// Each test begins with a freshly initialized store and an empty log capture. Requests go through
// Call, which turns the result code and the data object into one string, so one comparison covers
// both. Save, Delete, Get and List only build the request text for it.
class ProcessStoreTest : public ::testing::Test {
protected:
    // The allocator's live count from SetUp, which TearDown expects to find again.
    int32_t liveBefore = 0;

    void SetUp() override
    {
        std::error_code ec;
        // The overload with an error code does not throw, so the first run, with no such folder
        // yet, passes.
        fs::remove_all("virtual", ec);
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        // Cleared after the log has restarted and before the store starts, so a test sees only
        // lines written from the store's start onward.
        g_TestLog_TagLines.clear();
        // Read before the store starts, so that whatever the store or a test still holds at
        // TearDown shows as a difference.
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, ProcessStore_Initialize());
    }

    void TearDown() override
    {
        VLog_Shutdown();
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live) << "memory was left behind";
    }

    // Runs one of the four operations on the body text; "<code> <data>".
    static std::string Call(int (*op)(json_t *, json_t **), const std::string &body)
    {
        json_t *b = Json(body);
        json_t *out = nullptr;
        int code = op(b, &out);
        std::string s = std::to_string(code) + " " + Dump(out);
        // The operation hands over the data object and Call releases it. json_decref accepts null,
        // so results without data need no branch.
        json_decref(out);
        json_decref(b);
        return s;
    }
    // The process text goes in unquoted as raw JSON, so a test can also pass something that is no
    // object, such as [].
    static std::string Save(const std::string &process) { return Call(ProcessStore_Save, "{\"process\":" + process + "}"); }
    // Sends the three fields with their proper types. Tests of malformed deletes write the body
    // themselves and use Call.
    static std::string Delete(const std::string &id, int rev, bool tombstone)
    {
        return Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":" + std::to_string(rev) +
                                             ",\"tombstone\":" + (tombstone ? "true" : "false") + "}");
    }
    static std::string Get(const std::string &id) { return Call(ProcessStore_Get, "{\"id\":\"" + id + "\"}"); }
    static std::string List() { return Call(ProcessStore_List, "{}"); }

    // Counts regular files of whatever name, scratch files included, but no folders. A count of 0
    // after a refused save therefore also rules out a leftover temporary file.
    static size_t FileCount()
    {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(ProcessStore_FOLDER))
            n += e.is_regular_file();
        return n;
    }
};

// Checks the id rule on its own first, then that save, get and delete turn a bad id away with -1
// before a file is touched.
TEST_F(ProcessStoreTest, IdsAreLowercaseUuidTexts)
{
    EXPECT_EQ(1, ProcessStore_IsValidId(kId));
    // The texts differ from a good id in upper case, a length of 35, a length of 37, a missing
    // hyphen with the length kept at 36, and a letter past f; a path and an empty text follow.
    for (const char *bad : {"0F0E0D0C-0b0a-4908-8706-050403020100", "0f0e0d0c-0b0a-4908-8706-05040302010",
                            "0f0e0d0c-0b0a-4908-8706-0504030201000", "0f0e0d0c0b0a-4908-8706-0504030201000",
                            "0f0e0d0c-0b0a-4908-8706-05040302010g", "../../../../etc/passwd-aaaaaaaaaaaaa", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(0, ProcessStore_IsValidId(bad));
    }
    EXPECT_EQ(0, ProcessStore_IsValidId(nullptr));
    // An id that is not valid names no file, whatever the operation.
    EXPECT_EQ("-1 none", Save(Process("0F0E0D0C-0b0a-4908-8706-050403020100", 1)));
    // Joined as Path joins it, this id would lead out of the store's folder.
    EXPECT_EQ("-1 none", Get("../processes"));
    // An id of the wrong JSON type gets the same code as a malformed text.
    EXPECT_EQ("-1 none", Call(ProcessStore_Get, "{\"id\":7}"));
    EXPECT_EQ("-1 none", Delete("x", 1, true));
    EXPECT_EQ(0u, FileCount());
}

// Each row is refused with code -3 and the path of one field. The second part then saves a
// document that sits on the limits, to show that they are not drawn one too low.
TEST_F(ProcessStoreTest, TheFirstInvalidFieldIsNamedAndNothingIsWritten)
{
    const std::string id = kId;
    // A valid beginning left open, so most rows add only the keys they are about. Rows about v,
    // name and rev spell out the whole document.
    const std::string head = "{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,";
    const std::string ev = "{\"kind\":\"event\",\"point\":\"p\",\"row\":0}";
    // One text at the limit of 96 and one just past it: p97 is refused as a point, p96 is accepted
    // as a device below.
    const std::string p96(96, 'p'), p97(97, 'p');
    struct Row {
        const char *name;
        std::string process;
        // The path as the reply and the log name it, with the index for an array element, as in
        // blocks[0].row.
        const char *field;
    };
    // Where a row has several faults, the expected field fixes the order of the checks. The
    // document with v 2 and the key x also lacks name, rev and blocks, yet x is named: unknown
    // keys come before values. Numbers miss by one: step 64, row 4096 and rev 2147483648. The
    // duplicate connection has its keys swapped, so it is src and dst that are compared, not the
    // text.
    const Row rows[] = {
        {"not an object", "[]", "process"},
        {"unknown key", head + "\"blocks\":[],\"color\":1}", "color"},
        {"unknown key before a bad v", "{\"v\":2,\"id\":\"" + id + "\",\"x\":1}", "x"},
        {"v not 1", "{\"v\":2,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,\"blocks\":[]}", "v"},
        {"v a text", "{\"v\":\"1\",\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,\"blocks\":[]}", "v"},
        {"name empty", "{\"v\":1,\"id\":\"" + id + "\",\"name\":\"\",\"rev\":1,\"blocks\":[]}", "name"},
        {"name of 65", "{\"v\":1,\"id\":\"" + id + "\",\"name\":\"" + std::string(65, 'n') + "\",\"rev\":1,\"blocks\":[]}",
         "name"},
        {"rev 0", "{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":0,\"blocks\":[]}", "rev"},
        {"rev too large", "{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":2147483648,\"blocks\":[]}", "rev"},
        {"rev a float", "{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1.0,\"blocks\":[]}", "rev"},
        {"controllers not an array", head + "\"controllers\":{},\"blocks\":[]}", "controllers"},
        {"controller too long", head + "\"controllers\":[\"a\",\"" + std::string(37, 'c') + "\"],\"blocks\":[]}",
         "controllers[1]"},
        {"blocks missing", head + "\"controllers\":[]}", "blocks"},
        {"block not an object", head + "\"blocks\":[" + ev + ",3]}", "blocks[1]"},
        {"kind unknown", head + "\"blocks\":[{\"kind\":\"timer\",\"row\":0}]}", "blocks[0].kind"},
        {"extra key color", head + "\"blocks\":[{\"kind\":\"event\",\"point\":\"p\",\"row\":0,\"color\":\"red\"}]}",
         "blocks[0].color"},
        {"event with a step", head + "\"blocks\":[{\"kind\":\"action\",\"point\":\"p\",\"row\":0,\"step\":1}]}",
         "blocks[0].step"},
        {"point of 97", head + "\"blocks\":[{\"kind\":\"event\",\"point\":\"" + p97 + "\",\"row\":0}]}",
         "blocks[0].point"},
        {"logic without device", head + "\"blocks\":[{\"kind\":\"logic\",\"step\":0,\"row\":0}]}", "blocks[0].device"},
        {"logic step 64", head + "\"blocks\":[{\"kind\":\"logic\",\"device\":\"d\",\"step\":64,\"row\":0}]}",
         "blocks[0].step"},
        {"row 4096", head + "\"blocks\":[{\"kind\":\"logic\",\"device\":\"d\",\"step\":63,\"row\":4096}]}",
         "blocks[0].row"},
        {"connection not an object", head + "\"blocks\":[],\"connections\":[\"a>b\"]}", "connections[0]"},
        {"connection extra key", head + "\"blocks\":[],\"connections\":[{\"src\":\"a\",\"dst\":\"b\",\"w\":1}]}",
         "connections[0].w"},
        {"connection without dst", head + "\"blocks\":[],\"connections\":[{\"src\":\"a\"}]}", "connections[0].dst"},
        {"duplicate connection", head + "\"blocks\":[],\"connections\":[{\"src\":\"a\",\"dst\":\"b\"},{\"dst\":\"b\",\"src\":\"a\"}]}",
         "connections[1]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows name the same field, such as rev; lines of earlier rows would otherwise be
        // counted again.
        g_TestLog_TagLines.clear();
        EXPECT_EQ(std::string("-3 {\"field\":\"") + row.field + "\"}", Save(row.process));
        EXPECT_EQ(1, TestLog_CountTagLines(std::string("invalid field \"") + row.field + "\""))
            << (g_TestLog_TagLines.empty() ? "" : g_TestLog_TagLines.back());
    }
    EXPECT_EQ(0u, FileCount());

    // The limits themselves are allowed.
    std::string many = "[";
    // Builds 64 different names, c0 to c63, with a comma before each but the first.
    for (int i = 0; i < 64; i++)
        many += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\"";
    many += "]";
    // Connections a to b and b to a differ in direction, so they do not count as duplicates.
    EXPECT_EQ("0 {\"rev\":1}",
              Save(head + "\"controllers\":" + many + ",\"blocks\":[{\"kind\":\"logic\",\"device\":\"" + p96 +
                   "\",\"step\":63,\"row\":4095}],\"connections\":[{\"src\":\"a\",\"dst\":\"b\"},{\"src\":\"b\",\"dst\":\"a\"}]}"));
}

// Takes one id through revisions 5 and 6, a tombstone at 7, a new document at 8 and the removal of
// the file at 9.
TEST_F(ProcessStoreTest, RevisionsOnlyGoUpAndTombstonesTellOfADeletion)
{
    EXPECT_EQ("0 {\"rev\":5}", Save(Process(kId, 5)));
    // The document is kept as given, compact and in its own key order.
    EXPECT_EQ(Process(kId, 5), Test_ReadFile(Path(kId)));
    // A save must carry a revision above the stored one. Equal and lower ones get code 1 and the
    // stored revision, and the same rule holds for the delete below.
    EXPECT_EQ("1 {\"rev\":5}", Save(Process(kId, 5)));
    EXPECT_EQ("1 {\"rev\":5}", Save(Process(kId, 4)));
    EXPECT_EQ("1 {\"rev\":5}", Delete(kId, 5, true));
    EXPECT_EQ(Process(kId, 5), Test_ReadFile(Path(kId)));

    EXPECT_EQ("0 {\"rev\":6}", Save(Process(kId, 6)));
    // Get returns the document itself, but Dump sorts its keys, so the expected text must be
    // sorted too.
    EXPECT_EQ("0 " + Sorted(Process(kId, 6)), Get(kId));
    EXPECT_EQ("0 {\"processes\":[{\"id\":\"" + std::string(kId) + "\",\"name\":\"Heating\",\"rev\":6}]}", List());

    // The tombstone takes the document's place and keeps revision 7. A late save of 7 is thus
    // still refused, while 8 brings the process back.
    EXPECT_EQ("0 {}", Delete(kId, 7, true));
    EXPECT_EQ("0 {\"deleted\":true,\"id\":\"" + std::string(kId) + "\",\"rev\":7,\"v\":1}", Get(kId));
    EXPECT_EQ("0 {\"processes\":[{\"deleted\":true,\"id\":\"" + std::string(kId) + "\",\"rev\":7}]}", List());
    EXPECT_EQ("1 {\"rev\":7}", Save(Process(kId, 7)));
    EXPECT_EQ("0 {\"rev\":8}", Save(Process(kId, 8)));
    // Removing the file outright follows the same revision rule: 8 against a stored 8 is refused,
    // 9 goes through.
    EXPECT_EQ("1 {\"rev\":8}", Delete(kId, 8, false));
    EXPECT_EQ("0 {}", Delete(kId, 9, false));
    EXPECT_EQ("-2 none", Get(kId));
    EXPECT_EQ(0u, FileCount());

    // Deleting what was never stored leaves nothing behind.
    EXPECT_EQ("0 {}", Delete(Id(1), 1, false));
    EXPECT_EQ(0u, FileCount());

    // Bad delete requests.
    EXPECT_EQ("-3 {\"field\":\"rev\"}", Call(ProcessStore_Delete, "{\"id\":\"" + Id(1) + "\",\"tombstone\":true}"));
    EXPECT_EQ("-3 {\"field\":\"rev\"}", Call(ProcessStore_Delete, "{\"id\":\"" + Id(1) + "\",\"rev\":0,\"tombstone\":true}"));
    // tombstone must be a JSON boolean; the number 1 is not read as true.
    EXPECT_EQ("-3 {\"field\":\"tombstone\"}", Call(ProcessStore_Delete, "{\"id\":\"" + Id(1) + "\",\"rev\":1,\"tombstone\":1}"));
    // A missing id is treated like an invalid one: -1 and no field name.
    EXPECT_EQ("-1 none", Call(ProcessStore_Delete, "{\"rev\":1,\"tombstone\":true}"));
}

TEST_F(ProcessStoreTest, AFullStoreMakesRoomOnlyFromItsOldestTombstones)
{
    // Fills the store with 64 live documents and no tombstone, so there is nothing a newcomer
    // could displace.
    for (unsigned i = 0; i < 64; i++)
        ASSERT_EQ("0 {\"rev\":1}", Save(Process(Id(i), 1))) << i;
    EXPECT_EQ("-5 none", Save(Process(Id(100), 1)));
    // A tombstone for an id without a file needs a place of its own and is refused like a new
    // document.
    EXPECT_EQ("-5 none", Delete(Id(100), 1, true));
    // Existing documents can still be saved and deleted.
    EXPECT_EQ("0 {\"rev\":2}", Save(Process(Id(3), 2)));
    // These tombstones replace existing files, so the count stays at 64 while three places can now
    // be reclaimed.
    EXPECT_EQ("0 {}", Delete(Id(4), 2, true));
    EXPECT_EQ("0 {}", Delete(Id(5), 2, true));
    EXPECT_EQ("0 {}", Delete(Id(6), 2, true));
    EXPECT_EQ(64u, FileCount());

    // The oldest tombstone goes first; of two equally old, the smaller id.
    const auto now = fs::file_time_type::clock::now();
    // Ages are set by hand, as files written moments apart could not be told apart reliably.
    fs::last_write_time(Path(Id(4)), now - std::chrono::hours(1));
    fs::last_write_time(Path(Id(5)), now - std::chrono::hours(2));
    fs::last_write_time(Path(Id(6)), now - std::chrono::hours(2));
    // Tombstones 5 and 6 are both two hours old, so 5 goes for document 100. Then 6 goes for
    // tombstone 101, 4 for document 102, and 101 itself for document 103. Document 104 finds only
    // live documents and gets -5.
    EXPECT_EQ("0 {\"rev\":1}", Save(Process(Id(100), 1)));
    EXPECT_FALSE(fs::exists(Path(Id(5))));
    EXPECT_TRUE(fs::exists(Path(Id(6))));
    EXPECT_EQ("0 {}", Delete(Id(101), 1, true));
    EXPECT_FALSE(fs::exists(Path(Id(6))));
    EXPECT_EQ("0 {\"rev\":1}", Save(Process(Id(102), 1)));
    EXPECT_FALSE(fs::exists(Path(Id(4))));
    // The tombstone written last is the only one left; then the store is full.
    EXPECT_EQ("0 {\"rev\":1}", Save(Process(Id(103), 1)));
    EXPECT_FALSE(fs::exists(Path(Id(101))));
    EXPECT_EQ("-5 none", Save(Process(Id(104), 1)));
    EXPECT_EQ(64u, FileCount());

    // Files that are not store files neither count nor are touched.
    ASSERT_TRUE(Test_WriteFile(std::string(ProcessStore_FOLDER) + "/notes.txt", "x"));
    // A folder whose name would pass for a store file; only its type sets it apart.
    fs::create_directory(Path(Id(200)));
    // Document 3 stands at revision 2, so 3 removes it and frees one place. If the note or the
    // folder counted, the save of 104 would still be refused.
    EXPECT_EQ("0 {}", Delete(Id(3), 3, false));
    EXPECT_EQ("0 {\"rev\":1}", Save(Process(Id(104), 1)));
    EXPECT_TRUE(fs::exists(std::string(ProcessStore_FOLDER) + "/notes.txt"));
}

TEST_F(ProcessStoreTest, OversizedDocumentsAndFilesAreRefused)
{
    // 64 blocks with points of 96 characters make more than 8192 bytes.
    std::string blocks = "[";
    // Each block is valid by itself, so only the total can be at fault. A block has at least 131
    // characters, and 64 of them make 8384 or more.
    for (int i = 0; i < 64; i++)
        blocks += std::string(i ? "," : "") + "{\"kind\":\"event\",\"point\":\"" + std::string(96, 'p') + "\",\"row\":" +
                  std::to_string(i) + "}";
    blocks += "]";
    EXPECT_EQ("-4 none",
              Save("{\"v\":1,\"id\":\"" + std::string(kId) + "\",\"name\":\"n\",\"rev\":1,\"blocks\":" + blocks + "}"));
    EXPECT_EQ(0u, FileCount());

    // Stored files that are too large, empty or not an object do not load:
    // "get" says so and the list skips them; a newer save replaces them.
    ASSERT_TRUE(Test_WriteFile(Path(Id(1)), "{\"v\":1,\"rev\":3,\"x\":\"" + std::string(8200, 'x') + "\"}"));
    ASSERT_TRUE(Test_WriteFile(Path(Id(2)), ""));
    ASSERT_TRUE(Test_WriteFile(Path(Id(3)), "[1]"));
    // This one is an object, so it does load although its rev and name have the wrong types. The
    // list shows them as 0 and an empty text.
    ASSERT_TRUE(Test_WriteFile(Path(Id(4)), "{\"v\":1,\"rev\":\"3\",\"name\":7}"));
    for (unsigned i = 1; i <= 3; i++)
        EXPECT_EQ("-2 none", Get(Id(i))) << i;
    // Cleared so that lines from the three gets do not mix with those of the list.
    g_TestLog_TagLines.clear();
    EXPECT_EQ("0 {\"processes\":[{\"id\":\"" + Id(4) + "\",\"name\":\"\",\"rev\":0}]}", List());
    EXPECT_EQ(3, TestLog_CountTagLines("is unreadable, skipped"));
    // The oversized file says rev 3, yet revision 1 replaces it: a file that does not load has no
    // revision to compare with.
    EXPECT_EQ("0 {\"rev\":1}", Save(Process(Id(1), 1)));
    EXPECT_EQ("0 {\"rev\":1}", Save(Process(Id(4), 1)));
}

TEST_F(ProcessStoreTest, AStrayScratchFileIsRemovedByTheNextWrite)
{
    // The scratch name is the id with .tmp, in the same folder as the document.
    const std::string scratch = std::string(ProcessStore_FOLDER) + "/" + kId + ".tmp";
    ASSERT_TRUE(Test_WriteFile(scratch, "{\"half"));
    EXPECT_EQ("0 {\"rev\":1}", Save(Process(kId, 1)));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(1, TestLog_CountTagLines("Removing a stray " + scratch));
    ASSERT_TRUE(Test_WriteFile(scratch, "{\"half"));
    // Revision 1 is not above the stored 1, so the delete is refused. The stray file goes all the
    // same, and the document stays as it was.
    EXPECT_EQ("1 {\"rev\":1}", Delete(kId, 1, false));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(Process(kId, 1), Test_ReadFile(Path(kId)));
}

// A cut before the rename leaves a scratch copy beside the whole document:
// the next start removes it, whether or not that process is saved again.
TEST_F(ProcessStoreTest, AScratchCopyLeftByACutIsRemovedAtStart)
{
    EXPECT_EQ("0 {\"rev\":1}", Save(Process(kId, 1)));
    const std::string scratch = std::string(ProcessStore_FOLDER) + "/" + kId + ".tmp";
    // Same ending, but "notes" is no valid id, so the cleanup must leave this file alone.
    const std::string other = std::string(ProcessStore_FOLDER) + "/notes.tmp";
    ASSERT_TRUE(Test_WriteFile(scratch, "{\"half"));
    ASSERT_TRUE(Test_WriteFile(other, "not ours"));
    // A second start in the same process stands in for a restart after the cut.
    ASSERT_EQ(0, ProcessStore_Initialize());
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(1, TestLog_CountTagLines("Removed the scratch copy " + scratch + " left by an interrupted save"));
    EXPECT_TRUE(fs::exists(other)) << "only the store's own scratch names";
    EXPECT_EQ(Process(kId, 1), Test_ReadFile(Path(kId)));
}

}  // namespace
