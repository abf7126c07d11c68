// ctest-labels: unit
// Device calendar folders: names, keys and order, opening and rebuilding the
// metadata, the index with its limit, commits with their refusals and the
// exactly-once transaction ids, journals finished or cleaned up, and the
// booking connection with the replacement of booking files. Every test works
// in the calendars folder of the test process's data volume.

#include "Libs/DeviceCalendar/DeviceCalendar.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestZone.h"

namespace fs = std::filesystem;

namespace {

// Drives the DeviceCalendar functions against real files and compares two views of the result: the
// record in memory (index, revision, transaction ids) and the folder on disk. The fixture starts
// each test without a calendars folder and holds one open record, which its Open replaces and its
// Commit writes through. Tests that imitate a crash or damage dispose the record first, write the
// files by hand, then open or recover the folder and look at what is left. Log lines collected by
// the test sink show which path was taken where the return value does not. Booking tests feed a
// list through a callback source instead of operations.
constexpr const char kId[] = "c0ffee00-1111-4222-8333-444444444444";
const std::string kDir = std::string("calendars/") + kId;

// more goes in directly before END:VEVENT, so it must consist of whole lines ending in CRLF. The
// uid has to give the key of the file name the text is put under, or the commit is refused.
std::string Event(const std::string &uid, const std::string &more = "")
{
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20250602T080000Z\r\n" + more +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The texts of the operations a test makes live as long as the process.
DeviceCalendarOp Put(const char *name, const std::string &text, const char *ifMatch = nullptr)
{
    // An operation only points at its text. A deque does not move its elements on push_back, so
    // earlier pointers stay good; in a vector, growth would move short strings and leave those
    // pointers dangling. name and ifMatch are not kept here and must outlive the operation on
    // their own.
    static std::deque<std::string> texts;
    texts.push_back(text);
    return {DeviceCalendarOp_Put, name, texts.back().data(), (uint32_t)texts.back().size(), ifMatch};
}
DeviceCalendarOp Remove(const char *name)
{
    // With no ifMatch the removal is unconditional, and a file that does not exist is no error:
    // RefusedCommitsChangeNothing relies on that for its "no such file" case.
    return {DeviceCalendarOp_Remove, name, nullptr, 0, nullptr};
}

// Keeps the order of the index, so a comparison with an expected list checks the sorting too.
std::vector<std::string> Names(const DeviceCalendar *c)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < c->indexCount; i++)
        names.push_back(c->index[i].name);
    return names;
}

// Lists what is on disk, dot files included, so a leftover .t0 or .journal makes a comparison
// fail. A missing folder throws.
std::vector<std::string> Files()
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(kDir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

// Fixture with one record and a leak check around the whole test. Files written by hand belong
// either before the first Open or after the record is disposed, unless the test is about a change
// under an open record.
class CalendarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the log starts, so the log's own allocations must be given back as well by
        // the end of TearDown.
        live = g_WAllocator_Test.live;
        std::error_code ec;
        // The error code form does not throw; a folder that is not there yet is no failure.
        fs::remove_all("calendars", ec);
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        // The collected lines are global, and the tests expect exact counts, so lines of an
        // earlier test must not remain.
        g_TestLog_TagLines.clear();
    }
    void TearDown() override
    {
        // c is still null in a test that never opened a calendar.
        DeviceCalendar_Dispose(c);
        VLog_Shutdown();
        // Has to come after both the record and the log are gone, otherwise their live blocks
        // would count as leaks.
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    DeviceCalendar *Open(uint64_t created = 1750000000000)
    {
        DeviceCalendar_Dispose(c);
        // Cleared before the new open, so a failed one does not leave TearDown a pointer that was
        // already disposed.
        c = nullptr;
        // EXPECT, because ASSERT needs a function returning void; callers check the returned
        // pointer themselves.
        EXPECT_EQ(0, DeviceCalendar_Open(kId, "Hall", created, &c));
        return c;
    }
    int Commit(std::vector<DeviceCalendarOp> ops, const char *txid, DeviceCalendarCommitResult *r = nullptr)
    {
        DeviceCalendarCommitResult local;
        // The first 0 turns the ifRevision check off; the last call in RefusedCommitsChangeNothing
        // turns it on with 1, followed by the revision expected. Without r the result goes to a
        // local and is dropped.
        return DeviceCalendar_Commit(c, ops.data(), (uint32_t)ops.size(), txid, 0, 0, nullptr, r ? r : &local);
    }
    // As a member it is set before SetUp and undone after TearDown, so the zone of the machine has
    // no influence on a test.
    ScopedTZ zone{"Europe/Stockholm"};
    DeviceCalendar *c = nullptr;
    int32_t live = 0;
};

// ---- names, keys and order -------------------------------------------------------------------------

TEST_F(CalendarTest, NamesKeysAndTheirOrder)
{
    // local is 0 for a name a local file may have, -1 for a malformed one and -2 for the bas-
    // prefix in either case. bas is 1 for a well-formed lower case booking name alone: BAS-x.ics
    // is therefore reserved without being a booking file, and so is bas-.ics, which has nothing
    // after the prefix.
    struct Name {
        const char *name;
        int local, bas;
    } names[] = {
        {"a.ics", 0, 0},           {"a~20240101.ics", 0, 0},  {"a~20240101T120000Z.ics", 0, 0},
        {"bas-x.ics", -2, 1},      {"BAS-x.ics", -2, 0},      {"k~2024010.ics", -1, 0},
        {"k~20240101T120000.ics", -1, 0}, {".k.ics", -1, 0},  {"a b.ics", -1, 0},
        {"../a.ics", -1, 0},       {"a.ICS", -1, 0},          {"bas-.ics", -2, 0},
    };
    for (const Name &n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(n.local, DeviceCalendar_CheckLocalName(n.name, nullptr, nullptr));
        EXPECT_EQ(n.bas, DeviceCalendar_IsBasName(n.name));
    }
    // Plain byte order would give a-b, a, a0 and then both a~ names, since '-' sorts before '.'
    // and '~' after the digits. CompareNames keeps a key together instead: the base file first,
    // then its overrides by stamp, then the next key.
    std::vector<std::string> order = {"a-b.ics", "a~20240101T120000Z.ics", "a.ics", "a~20240101.ics", "a0.ics"};
    std::sort(order.begin(), order.end(),
              [](const std::string &x, const std::string &y) { return DeviceCalendar_CompareNames(x.c_str(), y.c_str()) < 0; });
    EXPECT_EQ((std::vector<std::string>{"a.ics", "a~20240101.ics", "a~20240101T120000Z.ics", "a-b.ics", "a0.ics"}), order);

    // A uid usable as a file name is its own key; the others are hashed. A uid that already looks
    // like a hashed key (x and 16 lower case hex digits) is hashed too, so it cannot pass for the
    // hash of another uid. Capital digits are not that form and stay.
    struct Key {
        std::string uid;
        std::string key;  // "x…" for a hashed one
    } keys[] = {
        {"Meeting-42.x", "Meeting-42.x"},
        {"a b", "x"},
        {std::string(121, 'k'), "x"},
        {".hidden", "x"},
        {"x0123456789abcdef", "x"},  // the form of a hashed key is hashed too
        {"x0123456789ABCDEF", "x0123456789ABCDEF"},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.uid);
        // Room for 120 characters and the NUL, which is why the uid of 121 letters has to be
        // hashed.
        char key[121];
        ASSERT_EQ(0, DeviceCalendar_FileKeyFor(k.uid.data(), k.uid.size(), key));
        if (k.key == "x") {
            // The x and two hashes of 8 hex digits each: 1 + 8 + 8 = 17.
            EXPECT_EQ(17u, std::strlen(key));
            EXPECT_EQ('x', key[0]);
            // x0123456789abcdef has the right length and first letter as it stands; the inequality
            // is what shows it was hashed.
            EXPECT_NE(k.uid, key);
        } else {
            EXPECT_EQ(k.key, key);
        }
    }
    // The two hashes over UTF-16 units, as an independent computation has them.
    char key[121];
    // Tells units from bytes: the text is 10 bytes in UTF-8 but 7 UTF-16 units, one for ö and a
    // surrogate pair for the emoji.
    const std::string uid = "Möte 😀";
    ASSERT_EQ(0, DeviceCalendar_FileKeyFor(uid.data(), uid.size(), key));
    const std::string python = Test_RunPython(
        "u='Möte \\U0001F600'.encode('utf-16-le')\nunits=[u[i]|(u[i+1]<<8) for i in range(0,len(u),2)]\n"
        "a=2166136261\nb=0x5ad1e806\nfor x in units:\n a=((a^x)*16777619)%2**32\n b=((b^x)*0x5bd1e995)%2**32\n"
        "print('x%08x%08x'%(a,b))");
    EXPECT_EQ(python, std::string(key) + "\n");
    EXPECT_EQ(-1, DeviceCalendar_FileKeyFor("\xff", 1, key)) << "not UTF-8";
    // 8 hex digits, the dash, up to 10 decimal digits of a 32-bit length and the NUL make exactly
    // 20.
    char etag[20];
    DeviceCalendar_EtagOf("", 0, etag);
    EXPECT_STREQ("00000000-0", etag);
    DeviceCalendar_EtagOf("123456789", 9, etag);
    // cbf43926 is the well-known CRC-32 check value of these nine digits, so the first half of an
    // etag is that checksum and the second the length in bytes.
    EXPECT_STREQ("cbf43926-9", etag);
}

// ---- opening --------------------------------------------------------------------------------------------

TEST_F(CalendarTest, OpeningMakesRebuildsAndKeepsTheMetadata)
{
    ASSERT_NE(nullptr, Open());
    // A new folder starts at 0. The creation time given to Open becomes a revision only when
    // damaged metadata is rebuilt, as below.
    EXPECT_EQ(0u, c->revision);
    EXPECT_STREQ("Hall", c->name);
    EXPECT_STREQ(kId, c->id);
    const std::string meta = Test_ReadFile(kDir + "/calendar.json");
    EXPECT_EQ("1 Hall 0 None False []\n",
              Test_RunPython("import json\nd=json.load(open('" + kDir + "/calendar.json'))\n"
                             "print(d['version'],d['name'],d['revision'],d['bas'],d['userName'],d['txids'])"));
    // Fixes the layout as well as the content: one blank of indent, version first and then id.
    EXPECT_EQ(0u, meta.find("{\n \"version\": 1,\n \"id\""));

    // Corrupt: too large, or another version; rebuilt with the time in seconds.
    for (const std::string &bad : {std::string(70000, ' '), std::string(R"({"version":2,"revision":5})")}) {
        DeviceCalendar_Dispose(c);
        c = nullptr;
        ASSERT_TRUE(Test_WriteFile(kDir + "/calendar.json", bad));
        ASSERT_EQ(0, DeviceCalendar_Open(kId, "", 1700000000000, &c));
        // 1700000000000 ms / 1000. The revision 5 inside the second bad text is not taken over.
        EXPECT_EQ(1700000000u, c->revision);
        EXPECT_STREQ("Calendar", c->name) << "an empty default is no display name";
        // The rejected bytes are kept unchanged, and the second round replaces what the first one
        // left there.
        EXPECT_EQ(bad, Test_ReadFile(kDir + "/calendar.corrupt"));
    }
    EXPECT_EQ(2, TestLog_CountTagLines("calendar.json unreadable, rebuilt (revision 1700000000)"));

    // 40 transaction ids: the last 32 are kept; another id and a bad name corrected.
    std::string txids;
    for (int i = 0; i < 40; i++)
        txids += std::string(i ? "," : "") + "{\"txid\":\"t" + std::to_string(i) + "\",\"revision\":" + std::to_string(i) + "}";
    // In a raw string the \n stays a JSON escape; parsed, the name holds a line break and is not
    // valid.
    ASSERT_TRUE(Test_WriteFile(kDir + "/calendar.json", R"({"version":1,"id":"other","name":"a\nb","revision":7,"txids":[)" +
                                                            txids + R"(,{"txid":"bad id","revision":1}]})"));
    ASSERT_NE(nullptr, Open());
    EXPECT_EQ(7u, c->revision);
    // The cut comes before the check: of 41 elements the last 32 are t9 to t39 and "bad id", and
    // dropping that one leaves 31. Checking first would have kept 32, beginning with t8.
    EXPECT_EQ(31u, c->txidCount) << "the last 32 elements, one of them invalid";
    EXPECT_STREQ("t9", c->txids[0].txid);
    EXPECT_EQ(1, TestLog_CountTagLines("names another id, corrected"));
    EXPECT_EQ(1, TestLog_CountTagLines("has no valid name, using \"Calendar\""));

    DeviceCalendar *none = nullptr;
    EXPECT_EQ(-1, DeviceCalendar_Open("not-a-uuid", nullptr, 0, &none));
}

TEST_F(CalendarTest, TheIndexTakesCalendarFilesUpToItsLimit)
{
    fs::create_directories(kDir);
    for (int i = 0; i < 600; i++)
        ASSERT_TRUE(Test_WriteFile(kDir + "/e" + std::to_string(i) + ".ics", Event("e" + std::to_string(i))));
    ASSERT_TRUE(Test_WriteFile(kDir + "/notes.txt", "x"));
    // One byte above the limit of 8192.
    ASSERT_TRUE(Test_WriteFile(kDir + "/big.ics", std::string(8193, 'b')));
    fs::create_directories(kDir + "/sub.ics");
    ASSERT_NE(nullptr, Open());
    EXPECT_EQ(512u, c->indexCount);
    // 600 events are 88 too many, or 89 if big.ics is counted before its size is looked at; either
    // is accepted. Counting the folder sub.ics as well would give 90 and fail.
    EXPECT_EQ(1, TestLog_CountTagLines("more than 512 files, 89 not indexed") +
                     TestLog_CountTagLines("more than 512 files, 88 not indexed"));
    EXPECT_EQ(1, TestLog_CountTagLines("\"notes.txt\" is not a calendar file name, ignored"));
    // Strictly less, so the index is sorted and holds no name twice.
    for (uint32_t i = 1; i < c->indexCount; i++)
        EXPECT_LT(DeviceCalendar_CompareNames(c->index[i - 1].name, c->index[i].name), 0);
}

// ---- commits -------------------------------------------------------------------------------------------------

TEST_F(CalendarTest, ACommitIsOneTransactionAndAnIdCommitsOnce)
{
    ASSERT_NE(nullptr, Open());
    const std::string a = Event("a"), b = Event("b"), a2 = Event("a", "SUMMARY:second\r\n");
    char etagA[20];
    // The etag of the first text, for the third operation below. It matches because ifMatch is
    // checked against the state the earlier operations of the same commit have produced; on disk
    // there is no a.ics yet.
    DeviceCalendar_EtagOf(a.data(), (uint32_t)a.size(), etagA);
    DeviceCalendarCommitResult r;
    ASSERT_EQ(0, Commit({Put("a.ics", a), Put("b.ics", b), Put("a.ics", a2, etagA), Put("n.ics", Event("n")),
                         Remove("n.ics")},
                        "tx:1", &r))
        << (r.message ? r.message : "");
    // Five operations count as one revision. n.ics is put and removed within the commit and never
    // shows in the index.
    EXPECT_EQ(1u, r.revision);
    EXPECT_EQ((std::vector<std::string>{"a.ics", "b.ics"}), Names(c));
    EXPECT_EQ(a2, Test_ReadFile(kDir + "/a.ics"));
    EXPECT_EQ((std::vector<std::string>{"a.ics", "b.ics", "calendar.json"}), Files()) << "no scratch file is left";

    // The same id again: nothing changes, whatever it holds.
    EXPECT_EQ(1, Commit({Remove("a.ics")}, "tx:1", &r));
    // A repeated id returns 1 and reports the revision of its first commit, so a caller that lost
    // the answer can send the same request again.
    EXPECT_EQ(1u, r.revision);
    EXPECT_TRUE(fs::exists(kDir + "/a.ics"));
    // Reopened, the id is still known.
    ASSERT_NE(nullptr, Open());
    EXPECT_EQ(1u, c->revision);
    uint64_t revision = 0;
    EXPECT_EQ(0, DeviceCalendar_QueryTx(c, "tx:1", &revision));
    EXPECT_EQ(1u, revision);
    // An id declared unknown cannot commit, until 32 others pushed it out.
    EXPECT_EQ(-2, DeviceCalendar_QueryTx(c, "late", &revision));
    // QueryTx is no pure read: answering -2 also notes the id as refused, so that a request still
    // on its way cannot commit after its sender was told it had not.
    EXPECT_EQ(-10, Commit({Remove("a.ics")}, "late", &r));
    // The note covers 32 ids. "late" is the oldest, so the 32nd new one displaces it and the same
    // id commits below.
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(-2, DeviceCalendar_QueryTx(c, ("u" + std::to_string(i)).c_str(), &revision));
    EXPECT_EQ(0, Commit({Remove("b.ics")}, "late", &r));
    EXPECT_EQ(2u, r.revision);
}

TEST_F(CalendarTest, RefusedCommitsChangeNothing)
{
    ASSERT_NE(nullptr, Open());
    ASSERT_EQ(0, Commit({Put("a.ics", Event("a"))}, "first"));
    const std::vector<std::string> before = Files();
    const std::string meta = Test_ReadFile(kDir + "/calendar.json");
    // The length 13 is needed for the NUL to be part of the string; without it the text would end
    // after 12 characters. The uid "a b" is not usable as a name and gets a hashed key, so a-b.ics
    // does not match it.
    const std::string big(8193, 'x'), blankUid = Event("a b"), nul = std::string("BEGIN:VEVENT\0", 13);
    struct Case {
        // index is the position of the operation at fault, or -1 when the request as a whole is
        // refused. In "no such file" the removal at 0 passes and the put at 1 fails.
        const char *name;
        std::vector<DeviceCalendarOp> ops;
        const char *txid;
        int code, index;
        const char *message;
    } cases[] = {
        {"no txid", {Remove("a.ics")}, nullptr, -1, -1, "txid required"},
        {"a bad txid", {Remove("a.ics")}, "a b", -1, -1, "invalid txid"},
        {"no operations", {}, "t", -1, -1, "no operations"},
        {"a bas- name", {Put("BAS-x.ics", Event("BAS-x"))}, "t", -8, 0, "bas- names are reserved for the booking system"},
        {"a name outside the folder", {Put("../x.ics", Event("x"))}, "t", -1, 0, "invalid file name"},
        {"case only", {Put("A.ics", Event("A"))}, "t", -1, 0, "the name differs only in case from another file"},
        {"a changed etag", {Put("a.ics", Event("a"), "00000000-0")}, "t", -409, 0, "the file has changed (ifMatch)"},
        {"no such file", {Remove("b.ics"), Put("b.ics", Event("b"), "00000000-1")}, "t", -409, 1,
         "the file does not exist (ifMatch)"},
        {"empty", {Put("e.ics", "")}, "t", -1, 0, "empty .ics"},
        {"too large", {Put("e.ics", big)}, "t", -6, 0, "file larger than 8192 bytes"},
        {"a NUL", {Put("e.ics", nul)}, "t", -1, 0, "the .ics is not UTF-8 text"},
        {"no VEVENT", {Put("e.ics", "BEGIN:VCALENDAR\r\n")}, "t", -1, 0, "no complete VEVENT"},
        {"a UID for another name", {Put("a-b.ics", blankUid)}, "t", -1, 0, "the UID does not match the file name"},
        {"an override without RECURRENCE-ID", {Put("a~20250602.ics", Event("a"))}, "t", -1, 0,
         "an override file (<key>~<stamp>.ics) needs a RECURRENCE-ID"},
        {"a RECURRENCE-ID in a base name", {Put("r.ics", Event("r", "RECURRENCE-ID:20250602T080000Z\r\n"))}, "t", -1, 0,
         "a RECURRENCE-ID belongs in <key>~<stamp>.ics"},
        {"the booking marker", {Put("m.ics", Event("m", "X-VESK-SOURCE:BAS\r\n"))}, "t", -8, 0,
         "X-VESK-SOURCE:BAS is reserved for the booking system"},
        {"a bad kind", {{7, "a.ics", nullptr, 0, nullptr}}, "t", -1, 0, "op must be put or remove"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        DeviceCalendarCommitResult r;
        // Most cases share the id "t". A refusal must not record it, or the next case would be
        // answered with 1 as already committed.
        EXPECT_EQ(k.code, Commit(k.ops, k.txid, &r));
        EXPECT_EQ(k.index, r.index);
        EXPECT_STREQ(k.message, r.message);
        EXPECT_EQ(before, Files());
        EXPECT_EQ(meta, Test_ReadFile(kDir + "/calendar.json"));
        EXPECT_EQ(1u, c->revision);
    }
    DeviceCalendarCommitResult r;
    const std::vector<DeviceCalendarOp> one = {Remove("a.ics")};
    // 1 switches the revision check on and 0 is the revision expected, while the calendar is at 1.
    EXPECT_EQ(-409, DeviceCalendar_Commit(c, one.data(), 1, "t", 1, 0, nullptr, &r));
    EXPECT_STREQ("the calendar has changed (ifRevision)", r.message);
    // The refusal reports the current revision, not the one asked for.
    EXPECT_EQ(1u, r.revision);
}

// ---- journals --------------------------------------------------------------------------------------------------

TEST_F(CalendarTest, JournalsAreFinishedOrCleanedUpAndNeverLeaveTheFolder)
{
    ASSERT_NE(nullptr, Open());
    ASSERT_EQ(0, Commit({Put("a.ics", Event("a"))}, "first"));
    // Closed first, so that the next Open meets the hand-written files as a restarted process
    // would.
    DeviceCalendar_Dispose(c);
    c = nullptr;
    // A cut after the journal rename: the transaction is completed.
    ASSERT_TRUE(Test_WriteFile(kDir + "/.t0", Event("b")));
    ASSERT_TRUE(Test_WriteFile(kDir + "/.tcal", R"({"version":1,"id":")" + std::string(kId) +
                                                    R"(","name":"Hall","revision":2,"txids":[{"txid":"second","revision":2}]})"));
    // Once .journal exists the commit is decided: its scratch files are complete, and opening
    // carries out the renames and removals. Here .t0 becomes b.ics, .tcal becomes calendar.json
    // and a.ics goes, which gives revision 2.
    ASSERT_TRUE(Test_WriteFile(kDir + "/.journal",
                               R"({"txid":"second","revision":2,"renames":[[".t0","b.ics"],[".tcal","calendar.json"]],"removes":["a.ics"]})"));
    ASSERT_NE(nullptr, Open());
    EXPECT_EQ(2u, c->revision);
    EXPECT_EQ((std::vector<std::string>{"b.ics"}), Names(c));
    uint64_t revision = 0;
    // The id came in with .tcal, so a repeated request would be recognised after the crash too.
    EXPECT_EQ(0, DeviceCalendar_QueryTx(c, "second", &revision));
    EXPECT_EQ((std::vector<std::string>{"b.ics", "calendar.json"}), Files());

    // A cut before the journal rename: the scratch files go, nothing else.
    DeviceCalendar_Dispose(c);
    c = nullptr;
    ASSERT_TRUE(Test_WriteFile(kDir + "/.t0", "new"));
    ASSERT_TRUE(Test_WriteFile(kDir + "/.tcal", "{}"));
    // The journal before its rename. It does not count as one, so its broken content is never
    // acted on and the calendar stays at revision 2.
    ASSERT_TRUE(Test_WriteFile(kDir + "/.jtmp", "{"));
    ASSERT_TRUE(Test_WriteFile(kDir + "/calendar.tmp", "{}"));
    ASSERT_NE(nullptr, Open());
    EXPECT_EQ(2u, c->revision);
    EXPECT_EQ((std::vector<std::string>{"b.ics", "calendar.json"}), Files());

    // Journals that name what lies outside the calendar, or an event as a source.
    DeviceCalendar_Dispose(c);
    c = nullptr;
    ASSERT_TRUE(Test_WriteFile("calendars/victim.ics", "keep"));
    // In turn: a target outside the folder, a source that is no scratch file, a removal outside
    // the folder, and the removal of the metadata. One bad entry discards the whole journal, and
    // .t0 is cleaned up with it.
    for (const char *bad : {R"({"renames":[[".t0","../victim.ics"]],"removes":[]})",
                            R"({"renames":[["b.ics","c.ics"]],"removes":[]})",
                            R"({"renames":[],"removes":["../victim.ics"]})",
                            R"({"renames":[],"removes":["calendar.json"]})"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(Test_WriteFile(kDir + "/.t0", "x"));
        ASSERT_TRUE(Test_WriteFile(kDir + "/.journal", bad));
        EXPECT_EQ(0, DeviceCalendar_Recover(kId));
        EXPECT_EQ("keep", Test_ReadFile("calendars/victim.ics"));
        EXPECT_EQ((std::vector<std::string>{"b.ics", "calendar.json"}), Files());
    }
    EXPECT_EQ(4, TestLog_CountTagLines("malformed journal removed"));
    // calendar.tmp without calendar.json becomes it.
    fs::rename(kDir + "/calendar.json", kDir + "/calendar.tmp");
    // Beside a calendar.json the .tmp file was deleted above; alone it is the remaining copy of
    // the metadata and is renamed instead.
    EXPECT_EQ(0, DeviceCalendar_Recover(kId));
    EXPECT_TRUE(fs::exists(kDir + "/calendar.json"));
    EXPECT_EQ(0, DeviceCalendar_Recover("00000000-0000-4000-8000-00000000dead")) << "no folder, nothing to do";
}

TEST_F(CalendarTest, TwoRecordsOfOneFolderSeeEachOthersCommits)
{
    ASSERT_NE(nullptr, Open());
    DeviceCalendar *other = nullptr;
    ASSERT_EQ(0, DeviceCalendar_Open(kId, nullptr, 0, &other));
    ASSERT_EQ(0, Commit({Put("a.ics", Event("a"))}, "mine"));
    // The other record finds the change on its next operation that checks.
    ASSERT_TRUE(Test_WriteFile(kDir + "/.journal", R"({"txid":null,"revision":1,"renames":[],"removes":[]})"));
    // The journal has nothing to rename or remove, so what other gains, a.ics and revision 1,
    // comes from rereading what c committed.
    EXPECT_EQ(0, DeviceCalendar_FinishJournal(other));
    EXPECT_EQ((std::vector<std::string>{"a.ics"}), Names(other));
    EXPECT_EQ(1u, other->revision);
    // TearDown disposes c alone; other would fail its leak check.
    DeviceCalendar_Dispose(other);
}

// ---- the booking connection ----------------------------------------------------------------------------------

struct Bookings {
    std::vector<BasBookingView> list;
    static int Read(void *context, uint32_t index, BasBookingView *view)
    {
        // The context is the Bookings object that Source put there. The view is copied, but its
        // strings still belong to the test.
        auto *b = (Bookings *)context;
        if (index >= b->list.size())
            return -1;
        *view = b->list[index];
        return 0;
    }
    // The count is fixed here, so fill the list first; the object must stay in place while the
    // source is in use.
    BasBookingSource Source() { return {(uint32_t)list.size(), Read, this}; }
};

BasConnection Connection(const char *customer = "0c000000-0000-4000-8000-000000000001", int days = 7)
{
    // Zeroed, so the resource entries beyond the first are empty.
    BasConnection b{};
    std::snprintf(b.provider, sizeof b.provider, "%s", "rooms");
    std::snprintf(b.customer, sizeof b.customer, "%s", customer);
    // 36 characters of a UUID and the NUL.
    std::snprintf(b.resources[0], 37, "%s", "0e000000-0000-4000-8000-000000000001");
    b.resourceCount = 1;
    b.daysAhead = days;
    return b;
}

TEST_F(CalendarTest, BookingsReplaceTheBookingFilesInOneTransaction)
{
    ASSERT_NE(nullptr, Open());
    const BasConnection bas = Connection();
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, &bas));
    const int64_t day = 86400000, t0 = 1751328000000;  // 2025-07-01
    Bookings b;
    // Ordered by start, as ReplaceBasEvents demands, including the entries that will be skipped.
    // Ids are lower-cased for the file name, so A1 and a1 both mean bas-a1.ics and the first wins.
    b.list = {{"A1", "r", t0, t0 + 3600000, t0 - day, 21, "Gym", "sig"},
              {"a1", "r", t0 + 1, t0 + 2, 0, 0, nullptr, nullptr},            // the same file name: skipped
              {"has blank", "r", t0 + 5, t0 + 6, 0, 0, nullptr, nullptr},    // no file name: skipped
              {"B2", nullptr, t0 + day, t0 + day, 0, 0, "", nullptr},        // end equals start: skipped
              {"C3", nullptr, t0 + 2 * day, t0 + 2 * day + 600000, 0, 19, "Pool", nullptr}};
    BasReplaceStats s;
    const BasBookingSource src = b.Source();
    ASSERT_EQ(0, DeviceCalendar_ReplaceBasEvents(c, &src, t0, t0 + 7 * day, t0, &s));
    EXPECT_EQ(2u, s.written);
    EXPECT_EQ(3u, s.skipped);
    EXPECT_EQ(1, s.changed);
    EXPECT_EQ((std::vector<std::string>{"bas-a1.ics", "bas-c3.ics"}), Names(c));
    EXPECT_EQ(1u, c->revision) << "connecting a calendar without booking files changes no file";
    DeviceCalendarEvent e;
    ASSERT_EQ(0, DeviceCalendar_ParseFile(c, 0, nullptr, &e));
    EXPECT_STREQ("bas-a1", e.uid);
    EXPECT_EQ(1, e.fromBas);
    EXPECT_EQ(21, e.heat);
    EXPECT_NE(std::string::npos, Test_ReadFile(kDir + "/bas-a1.ics").find("X-VESK-BAS-SIGNATURE:sig\r\n"));

    // The same list again: nothing written, only the synced time.
    ASSERT_EQ(0, DeviceCalendar_ReplaceBasEvents(c, &src, t0, t0 + 7 * day, t0 + 1000, &s));
    EXPECT_EQ(0u, s.written);
    EXPECT_EQ(2u, s.unchanged);
    EXPECT_EQ(1u, c->revision);
    // The synced time moves although the revision does not: a poll that finds nothing new is no
    // change of the calendar.
    EXPECT_EQ((uint64_t)t0 + 1000, c->synced);

    // Unsorted: refused whole.
    Bookings unsorted;
    unsorted.list = {{"x", nullptr, t0 + day, t0 + 2 * day, 0, 0, nullptr, nullptr},
                     {"y", nullptr, t0, t0 + 1, 0, 0, nullptr, nullptr}};
    const BasBookingSource bad = unsorted.Source();
    EXPECT_EQ(-1, DeviceCalendar_ReplaceBasEvents(c, &bad, t0, t0 + 7 * day, t0, &s));
    EXPECT_EQ((std::vector<std::string>{"bas-a1.ics", "bas-c3.ics"}), Names(c));

    // A file beyond the window stays when the list no longer has it; one
    // inside the window goes.
    Bookings later;
    later.list = {{"C3", nullptr, t0 + 2 * day, t0 + 2 * day + 600000, 0, 19, "Pool", nullptr}};
    const BasBookingSource short_ = later.Source();
    // The window is the first day. bas-a1.ics starts at t0, inside it, and is missing from the
    // list, so it is removed; C3 starts two days later but is listed.
    ASSERT_EQ(0, DeviceCalendar_ReplaceBasEvents(c, &short_, t0, t0 + day, t0, &s));
    EXPECT_EQ(1u, s.removed);
    EXPECT_EQ(0u, s.keptBeyond) << "C3 is in the list";
    EXPECT_EQ((std::vector<std::string>{"bas-c3.ics"}), Names(c));

    // Another daysAhead keeps the files and the synced time; another
    // customer removes the booking files in one transaction.
    const BasConnection longer = Connection("0C000000-0000-4000-8000-000000000001", 30);
    const uint64_t synced = c->synced;
    // The customer differs from the first connection in the case of one letter, which does not
    // make it another customer.
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, &longer));
    EXPECT_EQ(synced, c->synced);
    EXPECT_EQ(1u, c->indexCount);
    const BasConnection other = Connection("0c000000-0000-4000-8000-000000000002");
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, &other));
    EXPECT_EQ(0u, c->indexCount);
    EXPECT_EQ(0u, c->synced);
    // Null disconnects the calendar; the metadata then holds null for bas.
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, nullptr));
    EXPECT_EQ("None True\n", Test_RunPython("import json\nd=json.load(open('" + kDir +
                                            "/calendar.json'))\nprint(d['bas'],d['migrated'])"));

    // The status text is cut on a character boundary.
    std::string text;
    for (int i = 0; i < 150; i++)
        text += "\xC3\xA5";
    DeviceCalendar_SetBasStatus(c, -7, text.c_str());
    // 150 letters of two bytes are 300 bytes; the 256 kept are 128 whole letters.
    EXPECT_EQ(256u, std::strlen(c->lastError));
    EXPECT_EQ(-7, c->lastStatus);
}

TEST_F(CalendarTest, BookingsMakeRoomOnlyBesideTheLocalFiles)
{
    ASSERT_NE(nullptr, Open());
    // Both vectors are filled before the first Put takes a c_str(), since growing names later
    // would move its short strings.
    std::vector<std::string> texts;
    std::vector<std::string> names;
    for (int i = 0; i < 500; i++) {
        names.push_back("l" + std::to_string(i) + ".ics");
        texts.push_back(Event("l" + std::to_string(i)));
    }
    for (int batch = 0; batch < 500; batch += 250) {
        std::vector<DeviceCalendarOp> ops;
        for (int i = batch; i < batch + 250; i++)
            ops.push_back(Put(names[i].c_str(), texts[i]));
        // Each batch needs its own id, b0 and b250; with a shared one the second would be taken
        // for a repeat and write nothing.
        ASSERT_EQ(0, Commit(ops, ("b" + std::to_string(batch)).c_str()));
    }
    Bookings b;
    std::vector<std::string> ids;
    // Complete before the list below points into it, for the same reason.
    for (int i = 0; i < 20; i++)
        ids.push_back("k" + std::to_string(100 + i));
    for (int i = 0; i < 20; i++)
        b.list.push_back({ids[i].c_str(), nullptr, 1751328000000 + i * 3600000ll, 1751328000000 + i * 3600000ll + 60000, 0,
                          0, nullptr, nullptr});
    BasReplaceStats s;
    const BasBookingSource src = b.Source();
    // 500 local files leave room for 512 - 500 = 12 of the 20 bookings; the 8 with the latest
    // starts are dropped and no local file gives way. The window ends where the first booking
    // starts, so listed bookings are written even from its end on.
    ASSERT_EQ(0, DeviceCalendar_ReplaceBasEvents(c, &src, 0, 1751328000000, 1, &s));
    EXPECT_EQ(12u, s.written);
    EXPECT_EQ(8u, s.dropped);
    EXPECT_EQ(512u, c->indexCount);
    EXPECT_EQ(1, TestLog_CountTagLines("more than 512 files (500 local): 8 BAS bookings with the latest starts dropped"));
}

}  // namespace
