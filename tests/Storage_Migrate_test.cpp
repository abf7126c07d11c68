// Storage_Migrate: an older unit's card layout ("/mnt/Vesk") built under the
// platform root, migrated into "/etc/vesk", "/etc/vesk/certs" and
// "/etc/wrap.key" under the same root. eth0's MAC comes from the root's
// "/sys/class/net/eth0/address", as the core reads it there.

#include "Storage_Migrate.h"

#include "Libs/File.h"

#include "Libs/ComID.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "VeskCore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both names are references to the shared test log, so clearing s_Lines empties the captured list
// itself and not a copy.
std::vector<std::string> &s_Lines = g_TestLog_TagLines;
VLog_Sink &s_Capture = g_TestLog_TagSink;


// Maps a unit path to its place under the platform root. Direct file system calls in these tests
// need the mapped path, while the Migrate_ functions take the bare unit path, which is also what
// their log lines show.
std::string R(const std::string &unitPath)
{
    return Platform_Path(unitPath.c_str());
}

// Must stay equal to the address text that GiveEth0 writes. The expected file names are built from
// these bytes, so changing one without the other makes the migration look for names that OldCard
// did not create.
const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x07};

// The device id text with number 0, formed here from its parts (hardware
// type prefix, zeros, MAC) rather than through the module.
std::string DeviceId()
{
    // The id takes 36 characters and a terminator, 37 bytes in all. With kMac it ends in
    // "0242ac110007".
    char text[40];
    std::snprintf(text, sizeof text, "a3d1e733-0000-0000-0000-%02x%02x%02x%02x%02x%02x", kMac[0], kMac[1],
                  kMac[2], kMac[3], kMac[4], kMac[5]);
    return text;
}

// Makes the missing parent folders first, so a test can name a deep path without preparing it. The
// create_directories overload used here throws when a parent cannot be made; a failed write comes
// back as the return value.
bool Write(const std::string &unitPath, const std::string &content)
{
    fs::create_directories(fs::path(R(unitPath)).parent_path());
    return Test_WriteFile(R(unitPath), content);
}

std::string Read(const std::string &unitPath)
{
    return Test_ReadFile(R(unitPath));
}

// Looks at the name itself and does not follow links, so a dangling link counts as present. The
// error code overload turns a failed lookup into false instead of an exception.
bool Exists(const std::string &unitPath)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(R(unitPath), ec));
}

// What a file copied by the migration must look like.
void ExpectCopy(const std::string &from, const std::string &to)
{
    // The checks below report lines inside this helper, so the trace adds which destination was
    // being compared.
    SCOPED_TRACE(to);
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(Exists(to));
    EXPECT_EQ(Read(to), Read(from));
    struct stat st;
    ASSERT_EQ(stat(R(to).c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. What remains must be read and write for the
    // owner alone, since key files are among the copies.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(Exists(to + ".part"));
    EXPECT_TRUE(Exists(from));  // the card keeps its copy
}

// A key file of some size, so that a copy takes several 1024-byte pieces.
std::string Blob(size_t size, char seed)
{
    std::string s(size, '\0');
    // The cast keeps the low eight bits, so the bytes step by 7 and wrap: seed 'k' (107) gives
    // 107, 114, 121 and so on. After 256 bytes each byte value has occurred once, zero included,
    // so a copy that treated the content as text would show. Equal arguments give equal bytes,
    // which lets a test rebuild the expected content.
    for (size_t i = 0; i < size; i++)
        s[i] = (char)(seed + i * 7);
    return s;
}

// Gives each test an empty platform root, a newly started log and the id text. The MAC and the
// card are separate helpers that a test calls itself, so it can leave one out to get a unit
// without a network address or without a card.
class StorageMigrateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Deletes the whole tree under the platform root, so the root has to be a scratch folder
        // by the time a test starts. Without this, files migrated by one test would count as
        // already present in the next.
        fs::remove_all(Platform_GetRoot());
        fs::create_directories(Platform_GetRoot());
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        // Cleared after the log has started, so a line logged during start-up is not counted by a
        // test that expects an exact number or none.
        s_Lines.clear();
        id = DeviceId();
    }
    void TearDown() override
    {
        VLog_Shutdown();
    }

    void GiveEth0()
    {
        ASSERT_TRUE(Write("/sys/class/net/eth0/address", "02:42:ac:11:00:07\n"));
    }

    // An older unit's card: wrap key, certificate folder, ownership record.
    void OldCard()
    {
        // The sizes matter to the test with the 1500-byte file limit: the files of 32, 700, 1024
        // and 10 bytes fit under it, those of 2500 and 3000 do not. Changing a size here can move
        // a file to the other side.
        ASSERT_TRUE(Write("/mnt/Vesk/" + id + ".key", Blob(32, 'k')));
        ASSERT_TRUE(Write("/mnt/Vesk/certs/" + id + ".private", Blob(2500, 'p')));
        ASSERT_TRUE(Write("/mnt/Vesk/certs/" + id + ".public", Blob(700, 'q')));
        // Exactly one 1024-byte piece, the boundary case where the data ends together with a full
        // read.
        ASSERT_TRUE(Write("/mnt/Vesk/certs/owner1.public", Blob(1024, 'o')));
        // This entry and the subfolder below must be passed over when the certificate folder is
        // copied.
        ASSERT_TRUE(Write("/mnt/Vesk/certs/.hidden", "not copied"));
        ASSERT_TRUE(Write("/mnt/Vesk/certs/folder/inner.public", "not copied"));
        ASSERT_TRUE(Write("/mnt/Vesk/owner.trust", Blob(3000, 't')));
        ASSERT_TRUE(Write("/mnt/Vesk/owner.trust.bak", Blob(10, 'b')));
    }

    std::string id;
};

// ---- the whole migration ---------------------------------------------------------

TEST_F(StorageMigrateTest, OldCardIsCopiedIntoTheRootFileSystem)
{
    // The test's own id text agrees with the core's way of forming it.
    uuid hw;
    // Clearing both structures first matters for the id: the fields not set below stay zero and
    // give the "0000-0000-0000" in the middle of the text.
    uuid_Clear(&hw);
    uuid_Parse(&hw, VeskCore_HARDWARE_TYPE);
    ComID cid;
    ComID_Clear(&cid);
    // The first four bytes of the hardware type become the first eight hex digits of the id, the
    // six MAC bytes its last twelve.
    std::memcpy(cid.prefix, uuid_GetData(&hw), 4);
    std::memcpy(cid.mac, kMac, 6);
    // Stops the test on a mismatch, because the card's file names are built from this id and the
    // later checks would then fail for the wrong reason.
    ASSERT_EQ(id, ComID_ToString(&cid));

    GiveEth0();
    OldCard();
    // A result of 0 does not prove that the files were copied, since single failed copies also end
    // in 0. The file comparisons and the search for "FAILED" below cover that.
    EXPECT_EQ(Storage_Migrate_Run(), 0);

    ExpectCopy("/mnt/Vesk/" + id + ".key", "/etc/wrap.key");
    ExpectCopy("/mnt/Vesk/certs/" + id + ".private", "/etc/vesk/certs/" + id + ".private");
    ExpectCopy("/mnt/Vesk/certs/" + id + ".public", "/etc/vesk/certs/" + id + ".public");
    ExpectCopy("/mnt/Vesk/certs/owner1.public", "/etc/vesk/certs/owner1.public");
    ExpectCopy("/mnt/Vesk/owner.trust", "/etc/vesk/owner.trust");
    ExpectCopy("/mnt/Vesk/owner.trust.bak", "/etc/vesk/owner.trust.bak");
    EXPECT_FALSE(Exists("/etc/vesk/owner.trust.tmp"));  // the card has none
    EXPECT_FALSE(Exists("/etc/vesk/certs/.hidden"));
    EXPECT_FALSE(Exists("/etc/vesk/certs/folder"));
    // On OpenWrt this file lists what a firmware upgrade keeps. The root starts without it, so the
    // exact text also fixes the order of the two entries.
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/vesk/\n/etc/wrap.key\n");
    for (const std::string &l : s_Lines)
        EXPECT_EQ(l.find("FAILED"), std::string::npos) << l;
}

TEST_F(StorageMigrateTest, SecondRunCopiesAndAppendsNothing)
{
    GiveEth0();
    OldCard();
    ASSERT_EQ(Storage_Migrate_Run(), 0);
    // The unit has moved on since: its files here differ from the card's.
    ASSERT_TRUE(Write("/etc/vesk/owner.trust", "newer trust store"));
    // Differs from the card's copy, so a second copy over it would be noticed by content and not
    // only by presence.
    ASSERT_TRUE(Write("/etc/vesk/certs/owner1.public", "newer key"));
    fs::remove(R("/etc/vesk/certs/" + id + ".public"));
    const std::string conf = Read("/etc/sysupgrade.conf");

    EXPECT_EQ(Storage_Migrate_Run(), 0);
    EXPECT_EQ(Read("/etc/vesk/owner.trust"), "newer trust store");
    EXPECT_EQ(Read("/etc/vesk/certs/owner1.public"), "newer key");
    // The device's private key is here, so the card's folder is not looked at
    // again, and a file removed here since stays removed.
    EXPECT_FALSE(Exists("/etc/vesk/certs/" + id + ".public"));
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), conf);
}

TEST_F(StorageMigrateTest, PresentFilesAreNeverOverwritten)
{
    GiveEth0();
    OldCard();
    ASSERT_TRUE(Write("/etc/wrap.key", "the unit's own wrap key"));
    ASSERT_TRUE(Write("/etc/vesk/certs/" + id + ".private", "the unit's own key"));
    // Only the backup is present while owner.trust is not, which shows that the ownership files
    // are judged one by one and not as a group.
    ASSERT_TRUE(Write("/etc/vesk/owner.trust.bak", "own backup"));
    EXPECT_EQ(Storage_Migrate_Run(), 0);
    EXPECT_EQ(Read("/etc/wrap.key"), "the unit's own wrap key");
    EXPECT_EQ(Read("/etc/vesk/certs/" + id + ".private"), "the unit's own key");
    EXPECT_EQ(Read("/etc/vesk/owner.trust.bak"), "own backup");
    // With the device's key present the card's certificates are left alone.
    EXPECT_FALSE(Exists("/etc/vesk/certs/" + id + ".public"));
    EXPECT_FALSE(Exists("/etc/vesk/certs/owner1.public"));
    // The ownership record was absent: copied.
    ExpectCopy("/mnt/Vesk/owner.trust", "/etc/vesk/owner.trust");
}

TEST_F(StorageMigrateTest, WithoutMacOnlyTheOwnershipFilesMove)
{
    OldCard();
    // OldCard does not write this third ownership file, so it is added here to have its copy
    // checked as well.
    ASSERT_TRUE(Write("/mnt/Vesk/owner.trust.tmp", "scratch"));
    EXPECT_EQ(Storage_Migrate_Run(), 0);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: no MAC on eth0 — skipping the uuid-named files (wrap key, cert check)"),
              1);
    EXPECT_FALSE(Exists("/etc/wrap.key"));
    EXPECT_FALSE(Exists("/etc/vesk/certs/" + id + ".private"));
    // The certificate folder is made even when the uuid-named files are skipped, and the keep list
    // below names the wrap key although no such file exists yet.
    EXPECT_TRUE(fs::is_directory(R("/etc/vesk/certs")));
    ExpectCopy("/mnt/Vesk/owner.trust", "/etc/vesk/owner.trust");
    ExpectCopy("/mnt/Vesk/owner.trust.bak", "/etc/vesk/owner.trust.bak");
    ExpectCopy("/mnt/Vesk/owner.trust.tmp", "/etc/vesk/owner.trust.tmp");
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/vesk/\n/etc/wrap.key\n");
}

TEST_F(StorageMigrateTest, NewUnitWithoutCard)
{
    GiveEth0();
    EXPECT_EQ(Storage_Migrate_Run(), 0);
    EXPECT_TRUE(fs::is_directory(R("/etc/vesk/certs")));
    EXPECT_FALSE(Exists("/etc/wrap.key"));
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/vesk/\n/etc/wrap.key\n");
    // A missing card is an ordinary start and must not leave a captured log line.
    EXPECT_TRUE(s_Lines.empty());
}

TEST_F(StorageMigrateTest, UnwritableFlashStillCompletesTheKeepList)
{
    GiveEth0();
    OldCard();
    // A plain file at this name makes it impossible to create a folder below it, even for root,
    // whom missing write permission would not stop.
    ASSERT_TRUE(Write("/etc/vesk", "a file where the folder should be"));
    EXPECT_EQ(Storage_Migrate_Run(), 0);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: cannot create /etc/vesk/certs — flash not writable? Skipping file "
                         "migration"),
              1);
    // "/etc" itself can still be written, yet the wrap key is not copied: failing to make the
    // certificate folder skips the file copies altogether, and only the keep list is still
    // handled.
    EXPECT_FALSE(Exists("/etc/wrap.key"));
    EXPECT_EQ(Read("/etc/vesk"), "a file where the folder should be");
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/vesk/\n/etc/wrap.key\n");
}

TEST_F(StorageMigrateTest, UnreadableCardFolderIsLogged)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: a folder without read permission still opens";
    GiveEth0();
    OldCard();
    // Mode 0300 allows entering the folder but not listing it, so opendir fails with errno 13
    // (EACCES).
    ASSERT_EQ(chmod(R("/mnt/Vesk/certs").c_str(), 0300), 0);
    EXPECT_EQ(Storage_Migrate_Run(), 0);
    // Restored before the checks, so that the next SetUp can list and delete the folder whatever
    // their outcome.
    chmod(R("/mnt/Vesk/certs").c_str(), 0755);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: opendir /mnt/Vesk/certs failed errno=13"), 1);
    ExpectCopy("/mnt/Vesk/owner.trust", "/etc/vesk/owner.trust");
}

// ---- copies ---------------------------------------------------------------------

TEST_F(StorageMigrateTest, CopyFileResults)
{
    // 5000 bytes make four full pieces of 1024 and a last one of 904.
    ASSERT_TRUE(Write("/mnt/Vesk/a", Blob(5000, 'a')));
    fs::create_directories(R("/etc/vesk"));

    // Errno 2 is ENOENT. A source that cannot be opened gives -1, and nothing appears at the
    // destination.
    EXPECT_EQ(Migrate_CopyFile("/mnt/Vesk/missing", "/etc/vesk/x"), -1);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: open /mnt/Vesk/missing failed errno=2"), 1);
    EXPECT_FALSE(Exists("/etc/vesk/x"));

    // The parent "/etc/nowhere" was not created, and the copy does not create it: making folders
    // is left to the caller.
    EXPECT_EQ(Migrate_CopyFile("/mnt/Vesk/a", "/etc/nowhere/x"), -2);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: create /etc/nowhere/x failed errno=2"), 1);

    // A folder opens but does not read.
    fs::create_directories(R("/mnt/Vesk/dir"));
    // On Linux a folder can be opened for reading, but read then fails with errno 21 (EISDIR).
    // This reaches the failure after the scratch copy was started, so both names are checked for
    // leftovers.
    EXPECT_EQ(Migrate_CopyFile("/mnt/Vesk/dir", "/etc/vesk/x"), -3);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: read /mnt/Vesk/dir failed errno=21"), 1);
    EXPECT_FALSE(Exists("/etc/vesk/x"));
    EXPECT_FALSE(Exists("/etc/vesk/x.part"));

    // A folder in the destination's place cannot be replaced by a file.
    fs::create_directories(R("/etc/vesk/d"));
    // Gives the same -2 as a destination that cannot be created, so a caller cannot tell the two
    // apart by the result.
    EXPECT_EQ(Migrate_CopyFile("/mnt/Vesk/a", "/etc/vesk/d"), -2);
    EXPECT_TRUE(fs::is_directory(R("/etc/vesk/d")));
    EXPECT_FALSE(Exists("/etc/vesk/d.part"));

    // Uses the destination name of the failed copies above, so their remains would get in the way
    // here.
    EXPECT_EQ(Migrate_CopyFile("/mnt/Vesk/a", "/etc/vesk/x"), 0);
    EXPECT_EQ(Read("/etc/vesk/x"), Blob(5000, 'a'));
    // Empty files copy too.
    ASSERT_TRUE(Write("/mnt/Vesk/empty", ""));
    EXPECT_EQ(Migrate_CopyFile("/mnt/Vesk/empty", "/etc/vesk/empty"), 0);
    EXPECT_TRUE(Exists("/etc/vesk/empty"));
    EXPECT_EQ(Read("/etc/vesk/empty"), "");
}

TEST_F(StorageMigrateTest, CopyIfAbsentResults)
{
    ASSERT_TRUE(Write("/mnt/Vesk/a", "card"));
    fs::create_directories(R("/mnt/Vesk/dir"));
    fs::create_directories(R("/etc/vesk"));
    // A result of 1 means there was nothing to copy: the source is missing or not a regular file,
    // or the destination already exists. A successful copy gives 0, and the same call repeated
    // then gives 1.
    EXPECT_EQ(Migrate_CopyIfAbsent("/mnt/Vesk/missing", "/etc/vesk/a"), 1);
    EXPECT_EQ(Migrate_CopyIfAbsent("/mnt/Vesk/dir", "/etc/vesk/a"), 1);  // not a regular file
    EXPECT_FALSE(Exists("/etc/vesk/a"));
    EXPECT_EQ(Migrate_CopyIfAbsent("/mnt/Vesk/a", "/etc/vesk/a"), 0);
    EXPECT_EQ(Migrate_CopyIfAbsent("/mnt/Vesk/a", "/etc/vesk/a"), 1);
    // A failed copy passes on the negative result of the copy itself, here -2 for the missing
    // folder.
    EXPECT_EQ(Migrate_CopyIfAbsent("/mnt/Vesk/a", "/etc/missing/a"), -2);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: copy /mnt/Vesk/a -> /etc/missing/a FAILED (SD copy left in place, "
                         "will retry next start)"),
              1);
    EXPECT_EQ(Migrate_FileExists("/mnt/Vesk/a"), 1);
    EXPECT_EQ(Migrate_FileExists("/mnt/Vesk/dir"), 0);
    EXPECT_EQ(Migrate_FileExists("/mnt/Vesk/missing"), 0);
    EXPECT_EQ(Migrate_FileExists(nullptr), 0);
}

// The file size limit makes writes fail part-way through, as a full flash
// would. Without the scratch copy, the torn key file left behind would count
// as present at every later start and never be completed.
TEST_F(StorageMigrateTest, CopyThatFailsWhileWritingLeavesNoDestination)
{
    GiveEth0();
    OldCard();
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges. Of the 3000-byte file, 1500 bytes can be written before writing
    // fails.
    small.rlim_cur = 1500;
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, write fails with errno 27 (EFBIG) instead.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The results are only stored here and checked after the limit is lifted, because it applies
    // to any file this process writes, including a test report.
    int run = Storage_Migrate_Run();
    int direct = Migrate_CopyFile("/mnt/Vesk/owner.trust", "/etc/vesk/direct");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(direct, -4);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: write /etc/vesk/direct failed errno=27"), 1);
    EXPECT_FALSE(Exists("/etc/vesk/direct"));
    EXPECT_FALSE(Exists("/etc/vesk/direct.part"));
    EXPECT_EQ(run, 0);
    // The large files did not fit; the small ones did.
    EXPECT_FALSE(Exists("/etc/vesk/owner.trust"));
    EXPECT_FALSE(Exists("/etc/vesk/owner.trust.part"));
    EXPECT_FALSE(Exists("/etc/vesk/certs/" + id + ".private"));
    EXPECT_FALSE(Exists("/etc/vesk/certs/" + id + ".private.part"));
    // The text is only the beginning of the logged line, which goes on after "FAILED"; the count
    // accepts a partial match.
    EXPECT_EQ(TestLog_CountTagLines("migrate: copy /mnt/Vesk/owner.trust -> /etc/vesk/owner.trust FAILED"), 1);
    ExpectCopy("/mnt/Vesk/" + id + ".key", "/etc/wrap.key");
    ExpectCopy("/mnt/Vesk/owner.trust.bak", "/etc/vesk/owner.trust.bak");

    // The next start completes what failed.
    s_Lines.clear();
    // The private key did not arrive in the first run, so the card's certificate folder is gone
    // through again. Had the key been present, that folder would have been skipped.
    EXPECT_EQ(Storage_Migrate_Run(), 0);
    ExpectCopy("/mnt/Vesk/owner.trust", "/etc/vesk/owner.trust");
    ExpectCopy("/mnt/Vesk/certs/" + id + ".private", "/etc/vesk/certs/" + id + ".private");
    EXPECT_EQ(TestLog_CountTagLines("FAILED"), 0);
}

TEST_F(StorageMigrateTest, ExistingDestinationSurvivesAFailedCopy)
{
    ASSERT_TRUE(Write("/etc/vesk/x", "kept"));
    fs::create_directories(R("/mnt/Vesk/dir"));
    // The read fails after work on the scratch copy has begun. As the destination is only replaced
    // at the end, its old content must still be there.
    EXPECT_EQ(Migrate_CopyFile("/mnt/Vesk/dir", "/etc/vesk/x"), -3);
    EXPECT_EQ(Read("/etc/vesk/x"), "kept");
}

// ---- folders and the keep list ------------------------------------------------------

TEST_F(StorageMigrateTest, SyncDir)
{
    fs::create_directories(R("/etc/vesk"));
    ASSERT_TRUE(Write("/etc/file", "x"));
    EXPECT_EQ(Migrate_SyncDir("/etc/vesk"), 0);
    EXPECT_EQ(Migrate_SyncDir("/etc/none"), -1);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: fsync dir /etc/none: open failed errno=2"), 1);
    // Errno 20 is ENOTDIR: a plain file is refused already when it is opened as a folder, so it
    // gives the same -1 as a missing one.
    EXPECT_EQ(Migrate_SyncDir("/etc/file"), -1);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: fsync dir /etc/file: open failed errno=20"), 1);
}

TEST_F(StorageMigrateTest, KeepListLines)
{
    // One starting content and the exact bytes expected afterwards. When exists is false, no file
    // is written and before is not used.
    struct Row {
        const char *name;
        bool exists;
        const char *before;
        const char *after;
    };
    // An entry counts as present when the whole line matches after blanks and line ends around it
    // are dropped; then the file stays byte for byte the same. Otherwise the entry is appended,
    // and a last line without a line feed gets one first, or "/etc/config" would run together with
    // the new entry as "/etc/config/etc/vesk/".
    const Row rows[] = {
        {"missing file", false, "", "/etc/vesk/\n"},
        {"empty file", true, "", "/etc/vesk/\n"},
        {"present", true, "/etc/config\n/etc/vesk/\n", "/etc/config\n/etc/vesk/\n"},
        {"present as the last line without line feed", true, "/etc/vesk/", "/etc/vesk/"},
        {"trailing blanks and CR", true, "/etc/vesk/ \t\r\n", "/etc/vesk/ \t\r\n"},
        {"leading tab and spaces", true, "\t  /etc/vesk/\n", "\t  /etc/vesk/\n"},
        {"last line lacks its line feed", true, "/etc/config", "/etc/config\n/etc/vesk/\n"},
        {"a longer path is another line", true, "/etc/vesk/certs\n", "/etc/vesk/certs\n/etc/vesk/\n"},
        {"without the slash is another line", true, "/etc/vesk\n", "/etc/vesk\n/etc/vesk/\n"},
        {"commented out is another line", true, "# /etc/vesk/\n", "# /etc/vesk/\n/etc/vesk/\n"},
    };
    fs::create_directories(R("/etc"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts without the file, so the "missing file" row holds wherever it stands in
        // the table.
        fs::remove(R("/etc/sysupgrade.conf"));
        if (row.exists) {
            ASSERT_TRUE(Write("/etc/sysupgrade.conf", row.before));
        }
        EXPECT_EQ(Migrate_EnsureConfLine("/etc/vesk/"), 0);
        EXPECT_EQ(Read("/etc/sysupgrade.conf"), row.after);
        // And again: now it is there.
        EXPECT_EQ(Migrate_EnsureConfLine("/etc/vesk/"), 0);
        EXPECT_EQ(Read("/etc/sysupgrade.conf"), row.after);
    }
    struct stat st;
    // Removed so that the next call creates the file anew and the mode checked is the one given at
    // creation.
    fs::remove(R("/etc/sysupgrade.conf"));
    ASSERT_EQ(Migrate_EnsureConfLine("/etc/wrap.key"), 0);
    ASSERT_EQ(stat(R("/etc/sysupgrade.conf").c_str(), &st), 0);
    // The umask can only be read by setting it, so it is put to 0 and restored at once. A mask of
    // 022 leaves 0644 as it is, while 077 leaves 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~(unsigned)mask);
}

TEST_F(StorageMigrateTest, KeepListFailures)
{
    // No "/etc" at all: the list cannot be created.
    EXPECT_EQ(Migrate_EnsureConfLine("/etc/vesk/"), -1);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: open /etc/sysupgrade.conf for append failed errno=2"), 1);

    // A line too long for one write is refused whole, never written cut.
    fs::create_directories(R("/etc"));
    ASSERT_TRUE(Write("/etc/sysupgrade.conf", "/etc/config\n"));
    // With its line feed this entry would take 600 characters, one more than the longest accepted.
    // The existing list must come through unchanged.
    EXPECT_EQ(Migrate_EnsureConfLine(std::string(599, 'x').c_str()), -2);
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: append to /etc/sysupgrade.conf failed"), 1);
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/config\n");
    // The longest that fits: 598 characters and the line feed.
    EXPECT_EQ(Migrate_EnsureConfLine(std::string(598, 'y').c_str()), 0);
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/config\n" + std::string(598, 'y') + "\n");
}

TEST_F(StorageMigrateTest, TheKeepListIsReplacedWholeAndNeverThroughALink)
{
    fs::create_directories(R("/etc"));
    // A link at the list's name: its target is neither read nor written, and
    // a dangling one is not made.
    ASSERT_TRUE(Write("/elsewhere/secret", "/etc/shadow-like\n"));
    fs::create_symlink(R("/elsewhere/secret"), R("/etc/sysupgrade.conf"));
    EXPECT_EQ(Migrate_EnsureConfLine("/etc/vesk/"), 0);
    // The link itself gives way to a regular file holding only the new entry; the text of the
    // link's target is not carried over.
    EXPECT_FALSE(fs::is_symlink(R("/etc/sysupgrade.conf")));
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/vesk/\n");
    EXPECT_EQ(Read("/elsewhere/secret"), "/etc/shadow-like\n");
    EXPECT_EQ(TestLog_CountTagLines("Storage|migrate: /etc/sysupgrade.conf is a link"), 1);
    fs::remove(R("/etc/sysupgrade.conf"));
    fs::create_symlink(R("/elsewhere/missing"), R("/etc/sysupgrade.conf"));
    EXPECT_EQ(Migrate_EnsureConfLine("/etc/vesk/"), 0);
    EXPECT_FALSE(fs::exists(R("/elsewhere/missing")));
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/vesk/\n");

    // A write that fails leaves the old list whole and no scratch copy.
    ASSERT_TRUE(Write("/etc/sysupgrade.conf", "/etc/config\n"));
    // The hook returns the errno that a step is to fail with, or 0 to let it proceed. Here only
    // write steps fail, as on a full disk.
    g_File_StepHook = [](FileStep step, const char *) { return step == FileStep_Write ? ENOSPC : 0; };
    EXPECT_EQ(Migrate_EnsureConfLine("/etc/wrap.key"), -2);
    // The hook is global, so it is taken out straight after the call; left in place, it would make
    // writes in later tests fail too.
    g_File_StepHook = nullptr;
    EXPECT_EQ(Read("/etc/sysupgrade.conf"), "/etc/config\n");
    // The keep list's scratch copy ends in ".tmp", unlike the ".part" of the file copies.
    EXPECT_FALSE(fs::exists(R("/etc/sysupgrade.conf.tmp")));
}

}  // namespace
