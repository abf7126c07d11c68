// ctest-labels: unit
// The device key at start-up: the first start of an empty unit, the stored
// pair on later starts, unreadable key files set aside as ".bad" with a new
// pair made, store failures, and what never leaves the unit in the clear.

#include "VeskCore_Key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/wrap_key.h"
#include "tests/Libs/Auth/AuthTestFixture.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

using authtest::LogText;
using authtest::Logged;

namespace {

namespace fs = std::filesystem;

std::string Path(const char *(*of)(const char *), const std::string &id)
{
    return of(id.c_str());
}

mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Whether the file the step hook watches is the one being opened.
bool s_Watch = false;

class VeskCoreKey : public ::testing::Test {
public:
    std::string id, priv, pub, wrap;  // the key id, its key files and the wrap key file

protected:

    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_Sink);
        g_TestLog_Lines.clear();
        AuthKeys_InstallMaster();
        id = authtest::UnitId();
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc"), ec);
        fs::remove(id + ".key", ec);
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        // As in the core: the authentication client (which makes the
        // certificate folder) comes first.
        ASSERT_EQ(0, Auth_Client_InitializeGlobal());
        priv = Path(ComPrivateKey_GetPath, id);
        pub = Path(ComPublicKey_GetPath, id);
        wrap = Platform_Path("/etc/wrap.key");
    }

    void TearDown() override
    {
        g_File_StepHook = nullptr;
        VeskCore_DisposeKey();
        Auth_Client_DisposeGlobal();
        const uint64_t now = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 4; i++)
            (void)StateMachineWorker_Work(&now);
        StateMachineWorker_Dispose();
        ComPublicKey_SetMasterRecord(nullptr, 0);
        VLog_Shutdown();
    }

    int Start()
    {
        g_TestLog_Lines.clear();
        return VeskCore_InitializeKey();
    }

    // A unit whose first start just made its wrap key and pair.
    void FreshPair()
    {
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc/vesk/certs"), ec);
        fs::create_directories(Platform_Path("/etc/vesk/certs"));
        fs::remove(wrap, ec);
        ASSERT_EQ(0, Start());
    }

    // The lines this module logged.
    static std::vector<std::string> CoreLines()
    {
        std::vector<std::string> out;
        for (const std::string &line : g_TestLog_Lines)
            if (line.find(" VeskCore ") != std::string::npos)
                out.push_back(line);
        return out;
    }

    // The stored pair is usable: the private key loads locked, unlocks with
    // the stored wrap key, is 2048 bits, and the public file verifies what
    // it signs.
    void ExpectUsablePair()
    {
        ComPrivateKey *p = nullptr;
        ASSERT_EQ(1, ComPrivateKey_InitializePtr(id.c_str(), 1, &p));
        EXPECT_EQ(0, ComPrivateKey_IsUnlocked(p));
        EXPECT_EQ(1, (int)p->lockType);
        EXPECT_EQ(2, p->keySize);
        ComKey *key = ComPrivateKey_SoftUnlock(p);
        ASSERT_NE(nullptr, key);
        ComPublicKey *q = nullptr;
        ASSERT_EQ(1, ComPublicKey_InitializePtr(id.c_str(), 1, &q));
        EXPECT_EQ(2, q->keySize);
        EXPECT_EQ(0, q->isSigned);
        EXPECT_STREQ("", q->mail);
        const uint8_t data[] = "who are you";
        uint8_t signature[256];
        uint32_t length = sizeof signature;
        EXPECT_EQ(0, ComKey_CreateSignature(key, data, sizeof data, signature, &length));
        EXPECT_EQ(0, ComKey_VerifySignature(ComPublicKey_GetKey(q), data, sizeof data, signature, length));
        ComPublicKey_DisposePtr(&q);
        ComPrivateKey_DisposePtr(&p);
    }

    // The clear private key as DER (hard unlock of a copy in memory).
    std::string ClearDer()
    {
        ComPrivateKey *p = nullptr;
        EXPECT_EQ(1, ComPrivateKey_InitializePtr(id.c_str(), 1, &p));
        std::string der;
        if (p && ComPrivateKey_Unlock(p))
            der.assign((const char *)p->keyData, p->keyDataLength);
        ComPrivateKey_DisposePtr(&p);
        return der;
    }
};

TEST_F(VeskCoreKey, FirstStartOfAnEmptyUnitMakesALockedPair)
{
    ASSERT_EQ(0, Start());
    EXPECT_TRUE(CoreLines().empty()) << LogText();

    // A new wrap key, 32 bytes, readable by the owner only.
    const std::string wrapBytes = Test_ReadFile(wrap);
    ASSERT_EQ(32u, wrapBytes.size());
    EXPECT_EQ(0600u, ModeOf(wrap));
    ExpectUsablePair();

    // The private file, read by a reader of its own: version 3, lock type 1
    // with IV and salt (body length d + 103 + m), 2048 bits, the key type 1,
    // and not a byte of the clear key.
    const std::string file = Test_ReadFile(priv);
    EXPECT_EQ(0600u, ModeOf(priv));
    int code = -1;
    const std::string fields = Test_RunPython(R"(
import sys
b = sys.stdin.buffer.read()
n = int.from_bytes(b[1:3], 'big')
m = b[19]
o = 20 + m
kt, lock = b[o], b[o + 1]
bits = int.from_bytes(b[o + 2:o + 4], 'big')
d = int.from_bytes(b[o + 4:o + 6], 'big')
print(b[0], len(b) == n + 5, n == d + 103 + m, kt, lock, bits, b[3:19].hex())
)", file, &code);
    EXPECT_EQ(0, code);
    std::string hexId = id;
    hexId.erase(std::remove(hexId.begin(), hexId.end(), '-'), hexId.end());
    EXPECT_EQ("3 True True 1 1 2048 " + hexId + "\n", fields);
    const std::string der = ClearDer();
    ASSERT_GT(der.size(), 600u);
    EXPECT_EQ(std::string::npos, file.find(der.substr(0, 64)));
    EXPECT_FALSE(Exists(priv + ".tmp"));
    EXPECT_FALSE(Exists(id + ".key"));

    // The public file holds the 2048-bit key as PKCS #1 DER, as openssl
    // reads it.
    const std::string openssl = Test_RunPython(R"(
import subprocess, sys
b = sys.stdin.buffer.read()
m = b[19]
o = 20 + m + 1 + 8
bits = int.from_bytes(b[o:o + 2], 'big')
k = int.from_bytes(b[o + 2:o + 4], 'big')
der = b[o + 4:o + 4 + k]
r = subprocess.run(['openssl', 'rsa', '-RSAPublicKey_in', '-inform', 'DER', '-noout', '-text'],
                   input=der, capture_output=True)
print(b[0], bits, r.returncode, r.stdout.decode().splitlines()[0].strip() if r.stdout else '')
)", Test_ReadFile(pub), &code);
    EXPECT_EQ(0, code);
    EXPECT_EQ("3 2048 0 Public-Key: (2048 bit)\n", openssl);

    // The wrap key reaches no log line; the key id is registered with the
    // authentication client.
    EXPECT_EQ(std::string::npos, LogText().find(Test_ToHex(wrapBytes.substr(0, 8))));
    Auth_ClientKey *entry = nullptr;
    ASSERT_EQ(0, Auth_Client_GetKey(id.c_str(), &entry));
    EXPECT_EQ(1, entry->fetch);
    EXPECT_NE(nullptr, Auth_Client_AddAndUnlockKey(id.c_str(), 1));

    // The next start keeps the pair and the wrap key as they are.
    const std::string pubFile = Test_ReadFile(pub);
    ASSERT_EQ(0, Start());
    EXPECT_TRUE(CoreLines().empty()) << LogText();
    EXPECT_EQ(file, Test_ReadFile(priv));
    EXPECT_EQ(pubFile, Test_ReadFile(pub));
    EXPECT_EQ(wrapBytes, Test_ReadFile(wrap));
}

TEST_F(VeskCoreKey, UnreadableKeysAreSetAsideAndReplaced)
{
    const std::string asidePriv = "WRN VeskCore Set the unreadable key aside as \"" + priv + ".bad\"";
    const std::string asidePub = "WRN VeskCore Set the unreadable key aside as \"" + pub + ".bad\"";
    struct Row {
        const char *name;
        std::function<void(VeskCoreKey *)> spoil;
        std::vector<std::string> lines;  // in this order, among the module's lines
        bool newWrapKey;
    } rows[] = {
        {"a wrap key that does not unlock the key",
         [](VeskCoreKey *t) { ASSERT_TRUE(Test_WriteFile(t->wrap, Test_Bytes(32, 7))); },
         {"WRN VeskCore Device key did not load (-100), attempt 2 of 3",
          "WRN VeskCore Device key did not load (-100), attempt 3 of 3",
          "ERR VeskCore Failed to unlock private key. Wrong wrap key or corrupted key file.", asidePriv, asidePub},
         false},
        {"a damaged private key file",
         [](VeskCoreKey *t) {
             std::string bytes = Test_ReadFile(t->priv);
             bytes[bytes.size() / 2] ^= 0x5a;
             ASSERT_TRUE(Test_WriteFile(t->priv, bytes));
         },
         {"WRN VeskCore Device key did not load (-5), attempt 2 of 3",
          "WRN VeskCore Device key did not load (-5), attempt 3 of 3",
          "ERR VeskCore ComPrivateKey_InitializePtr failed with error code: -5", asidePriv, asidePub},
         false},
        {"an empty private key file", [](VeskCoreKey *t) { ASSERT_TRUE(Test_WriteFile(t->priv, "")); },
         {"WRN VeskCore Device key did not load (-2), attempt 2 of 3",
          "WRN VeskCore Device key did not load (-2), attempt 3 of 3", "ERR VeskCore ComPrivateKey_InitializePtr failed with error code: -2", asidePriv, asidePub},
         false},
        {"a 1024-bit key",
         [](VeskCoreKey *t) {
             ComPrivateKey small;
             ASSERT_EQ(0, ComPrivateKey_Initialize(&small, nullptr, 1));
             ASSERT_EQ(0, ComPrivateKey_Generate(&small, 1, t->id.c_str(), 1));
             ASSERT_EQ(0, ComPrivateKey_Lock(&small));
             ASSERT_EQ(0, ComPrivateKey_Save(&small));
             ComPrivateKey_Dispose(&small);
         },
         {"ERR VeskCore Private key is not 2048 bits. Regenerating key pair.", asidePriv, asidePub}, false},
        {"the wrap key file removed", [](VeskCoreKey *t) { ASSERT_EQ(0, ::remove(t->wrap.c_str())); },
         {asidePriv, asidePub}, true},
        // A crash after the file was made and before its bytes were written.
        {"an empty wrap key file", [](VeskCoreKey *t) { ASSERT_TRUE(Test_WriteFile(t->wrap, "")); },
         {asidePriv, asidePub}, true},
        {"a wrap key of the wrong size", [](VeskCoreKey *t) { ASSERT_TRUE(Test_WriteFile(t->wrap, "short")); },
         {asidePriv, asidePub}, true},
        {"a folder in place of the wrap key",
         [](VeskCoreKey *t) {
             ASSERT_EQ(0, ::remove(t->wrap.c_str()));
             fs::create_directories(t->wrap + "/inner");
         },
         {asidePriv, asidePub}, true},
        {"the wrap key file and the private file damaged",
         [](VeskCoreKey *t) {
             ASSERT_EQ(0, ::remove(t->wrap.c_str()));
             ASSERT_TRUE(Test_WriteFile(t->priv, "not a key"));
         },
         {asidePriv, asidePub}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(FreshPair());
        row.spoil(this);
        const std::string oldPriv = Test_ReadFile(priv), oldPub = Test_ReadFile(pub), oldWrap = Test_ReadFile(wrap);

        ASSERT_EQ(0, Start());
        const std::vector<std::string> lines = CoreLines();
        ASSERT_EQ(row.lines.size(), lines.size()) << LogText();
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(row.lines[i], lines[i].substr(0, row.lines[i].size())) << lines[i];

        // The old files are kept for examination, the wrap key among them.
        if (row.newWrapKey && fs::exists(fs::symlink_status(wrap + ".bad"))) {
            EXPECT_EQ(oldWrap, fs::is_directory(wrap + ".bad") ? "" : Test_ReadFile(wrap + ".bad"));
            fs::remove_all(wrap + ".bad");
        }
        EXPECT_EQ(oldPriv, Test_ReadFile(priv + ".bad"));
        EXPECT_EQ(oldPub, Test_ReadFile(pub + ".bad"));
        EXPECT_EQ(0600u, ModeOf(priv + ".bad"));
        EXPECT_NE(oldPriv, Test_ReadFile(priv));
        EXPECT_NE(oldPub, Test_ReadFile(pub));
        const std::string newWrap = Test_ReadFile(wrap);
        ASSERT_EQ(32u, newWrap.size());
        EXPECT_EQ(row.newWrapKey, newWrap != oldWrap);
        ExpectUsablePair();
    }
}

TEST_F(VeskCoreKey, AStalePublicFileGivesWayToTheNewKey)
{
    // A master-signed certificate of some other key is left without its
    // private key: it is removed, and the new record carries no borrowed
    // signature.
    AuthKeys_Record stale;
    stale.id = id;
    stale.keyOf = authtest::kOtherId;
    stale.signer = AuthKeys_MASTER_ID;
    AuthKeys_WritePublic(stale);
    ASSERT_EQ(0, Start());
    const std::vector<std::string> lines = CoreLines();
    ASSERT_EQ(1u, lines.size()) << LogText();
    EXPECT_EQ(0u, lines[0].find("ERR VeskCore ComPublicKey_InitializePtr failed with error code: 1")) << lines[0];
    ExpectUsablePair();
}

TEST_F(VeskCoreKey, StoreFailuresAreReportedAndRetriedOnTheNextStart)
{
    // The public file cannot be written: no wrap key and no private key are
    // stored, and the next start makes the pair.
    static std::string s_Public;
    s_Public = pub;
    g_File_StepHook = [](FileStep step, const char *path) {
        return step == FileStep_Rename && path && s_Public == path ? EIO : 0;
    };
    EXPECT_EQ(-8, Start());
    EXPECT_TRUE(Logged("ERR VeskCore ComPublicKey_Save failed with error code: ")) << LogText();
    EXPECT_FALSE(Exists(priv));
    EXPECT_FALSE(Exists(wrap));
    g_File_StepHook = nullptr;
    EXPECT_EQ(0, Start());
    ExpectUsablePair();
}

// The key file cannot be opened or read for a while (EIO, EACCES): the
// stored key stays as it is, no new pair is made, and the start is tried
// again from the task worker until the key loads.
TEST_F(VeskCoreKey, APassingReadFailureKeepsTheKeyAndIsRetried)
{
    ASSERT_EQ(0, Start());
    const std::string file = Test_ReadFile(priv), pubFile = Test_ReadFile(pub);
    static std::string s_Private;
    static FileStep s_Step;
    static int s_Error;
    s_Private = priv;
    g_File_StepHook = [](FileStep step, const char *path) {
        if (step == FileStep_Open)
            s_Watch = path && s_Private == path;
        return step == s_Step && s_Watch ? s_Error : 0;
    };
    struct Row {
        const char *name;
        FileStep step;
        int error, code;
    };
    const Row rows[] = {{"open: EIO", FileStep_Open, EIO, -1},
                        {"open: EACCES", FileStep_Open, EACCES, -1},
                        {"read: EIO", FileStep_Read, EIO, -4}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_Step = row.step;
        s_Error = row.error;
        EXPECT_EQ(-12, Start());
        const std::string code = std::to_string(row.code);
        EXPECT_TRUE(Logged("ERR VeskCore Device key could not be read (" + code +
                           ") — keeping it and trying again later"))
            << LogText();
        EXPECT_EQ(file, Test_ReadFile(priv));
        EXPECT_EQ(pubFile, Test_ReadFile(pub));
        EXPECT_FALSE(Exists(priv + ".bad"));
        EXPECT_FALSE(Exists(pub + ".bad"));
        EXPECT_EQ(nullptr, Auth_Client_AddAndUnlockKey(id.c_str(), 1));

        // Still failing half a minute later: tried again, nothing changes.
        g_TestLog_Lines.clear();
        for (uint64_t ms : {29000u, 2000u}) {
            PlatformClock_Advance(ms);
            const uint64_t now = SystemMonotonicMS(nullptr);
            for (int i = 0; i < 3; i++)
                (void)StateMachineWorker_Work(&now);
        }
        EXPECT_TRUE(Logged("ERR VeskCore Device key could not be read (" + code +
                           ") — keeping it and trying again later"))
            << LogText();
        EXPECT_EQ(file, Test_ReadFile(priv));

        // Once the file reads again, the next try finds the key.
        s_Error = 0;
        g_TestLog_Lines.clear();
        PlatformClock_Advance(31000);
        const uint64_t now = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 3; i++)
            (void)StateMachineWorker_Work(&now);
        EXPECT_TRUE(Logged("WRN VeskCore Device key is usable again")) << LogText();
        EXPECT_NE(nullptr, Auth_Client_AddAndUnlockKey(id.c_str(), 1));
        EXPECT_EQ(file, Test_ReadFile(priv));
        EXPECT_FALSE(Exists(priv + ".bad"));
    }
}

// Copies set aside never replace each other: two damaged keys in a row
// leave both.
TEST_F(VeskCoreKey, EverySetAsideCopyIsKept)
{
    std::vector<std::string> damaged;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, Start());
        damaged.push_back("damaged " + std::to_string(i));
        ASSERT_TRUE(Test_WriteFile(priv, damaged.back()));
        ASSERT_EQ(0, Start());
    }
    EXPECT_EQ(damaged[0], Test_ReadFile(priv + ".bad"));
    EXPECT_EQ(damaged[1], Test_ReadFile(priv + ".bad.1"));
    EXPECT_TRUE(Exists(pub + ".bad"));
    EXPECT_TRUE(Exists(pub + ".bad.1"));
    ExpectUsablePair();
}

// A good private key whose public file is gone, damaged or of another key:
// the public file is made again from the private key, which stays as it is.
TEST_F(VeskCoreKey, APublicFileIsRebuiltFromAGoodPrivateKey)
{
    struct Row {
        const char *name;
        std::function<void(VeskCoreKey *)> spoil;
        std::vector<std::string> lines;
    };
    const std::string rebuilt = "WRN VeskCore Rebuilt the public key file \"" + pub + "\" from the private key";
    const Row rows[] = {
        {"missing", [](VeskCoreKey *t) { ASSERT_EQ(0, ::remove(t->pub.c_str())); }, {rebuilt}},
        {"damaged",
         [](VeskCoreKey *t) {
             std::string bytes = Test_ReadFile(t->pub);
             bytes[bytes.size() / 2] ^= 0x5a;
             ASSERT_TRUE(Test_WriteFile(t->pub, bytes));
         },
         {rebuilt}},
        {"empty", [](VeskCoreKey *t) { ASSERT_TRUE(Test_WriteFile(t->pub, "")); }, {rebuilt}},
        {"of another key",
         [](VeskCoreKey *t) {
             AuthKeys_Record stale;
             stale.id = t->id;
             stale.keyOf = authtest::kOtherId;
             AuthKeys_WritePublic(stale);
         },
         {"WRN VeskCore Set the unreadable key aside as \"" + pub + ".bad\"", rebuilt}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(FreshPair());
        const std::string file = Test_ReadFile(priv), pubFile = Test_ReadFile(pub);
        row.spoil(this);
        ASSERT_EQ(0, Start());
        EXPECT_EQ(row.lines, CoreLines()) << LogText();
        EXPECT_EQ(file, Test_ReadFile(priv));
        EXPECT_EQ(pubFile, Test_ReadFile(pub));
        ExpectUsablePair();
    }
}

// Key files open to others are narrowed to their owner at start.
TEST_F(VeskCoreKey, KeyFilesOpenToOthersAreNarrowed)
{
    ASSERT_EQ(0, Start());
    ASSERT_EQ(0, chmod(priv.c_str(), 0644));
    ASSERT_EQ(0, chmod(wrap.c_str(), 0604));
    ASSERT_EQ(0, Start());
    EXPECT_EQ(0600u, ModeOf(priv));
    EXPECT_EQ(0600u, ModeOf(wrap));
    EXPECT_TRUE(Logged("WRN ComPrivateKey Private key file " + priv +
                       " was open to others (mode 644) — set back to 0600"))
        << LogText();
    EXPECT_TRUE(Logged("WRN wrap_key Wrap key file \"" + wrap + "\" was open to others (mode 604) — set back to 0600"))
        << LogText();
    ExpectUsablePair();
}

TEST_F(VeskCoreKey, SettingAKeyFileAside)
{
    const std::string dir = Platform_Path("/etc/vesk/certs");
    const std::string file = dir + "/k.public";
    struct Row {
        const char *name;
        std::function<void()> prepare;
        std::function<void()> check;
    } rows[] = {
        {"the file and a stale scratch copy",
         [&] {
             ASSERT_TRUE(Test_WriteFile(file, "old"));
             ASSERT_TRUE(Test_WriteFile(file + ".tmp", "half"));
         },
         [&] {
             EXPECT_EQ("old", Test_ReadFile(file + ".bad"));
             EXPECT_FALSE(Exists(file));
             EXPECT_FALSE(Exists(file + ".tmp"));
             EXPECT_TRUE(Logged("WRN VeskCore Set the unreadable key aside as \"" + file + ".bad\""));
         }},
        {"an older set-aside file is kept",
         [&] {
             ASSERT_TRUE(Test_WriteFile(file, "new"));
             ASSERT_TRUE(Test_WriteFile(file + ".bad", "older"));
         },
         [&] {
             EXPECT_EQ("older", Test_ReadFile(file + ".bad"));
             EXPECT_EQ("new", Test_ReadFile(file + ".bad.1"));
             EXPECT_TRUE(Logged("WRN VeskCore Set the unreadable key aside as \"" + file + ".bad.1\""));
         }},
        {"no file: only the scratch copy goes", [&] { ASSERT_TRUE(Test_WriteFile(file + ".tmp", "half")); },
         [&] {
             EXPECT_FALSE(Exists(file + ".tmp"));
             EXPECT_FALSE(Exists(file + ".bad"));
             EXPECT_TRUE(g_TestLog_Lines.empty()) << LogText();
         }},
        {"the rename fails: the file is removed",
         [&] {
             ASSERT_TRUE(Test_WriteFile(file, "old"));
             g_File_StepHook = [](FileStep step, const char *) { return step == FileStep_Rename ? EIO : 0; };
         },
         [&] {
             g_File_StepHook = nullptr;
             EXPECT_FALSE(Exists(file));
             EXPECT_FALSE(Exists(file + ".bad"));
             EXPECT_TRUE(Logged("ERR VeskCore Could not set \"" + file + "\" aside; removing it")) << LogText();
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        for (const char *end : {"", ".tmp", ".bad", ".bad.1"})
            fs::remove_all(file + end, ec);
        row.prepare();
        g_TestLog_Lines.clear();
        VeskCore_SetAsideKeyFile(file.c_str());
        row.check();
    }

    // A path of 256 characters or more is left alone.
    const std::string longPath = dir + "/" + std::string(256, 'a');
    g_TestLog_Lines.clear();
    VeskCore_SetAsideKeyFile(longPath.c_str());
    VeskCore_SetAsideKeyFile(nullptr);
    VeskCore_SetAsideKeyFiles(nullptr);
    EXPECT_TRUE(g_TestLog_Lines.empty()) << LogText();
}

}  // namespace
