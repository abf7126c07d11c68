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
        {"the wrap key file and the private file damaged",
         [](VeskCoreKey *t) {
             ASSERT_EQ(0, ::remove(t->wrap.c_str()));
             ASSERT_TRUE(Test_WriteFile(t->priv, "not a key"));
         },
         {asidePriv, asidePub}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc/vesk/certs"), ec);
        fs::create_directories(Platform_Path("/etc/vesk/certs"));
        fs::remove(wrap, ec);
        ASSERT_EQ(0, Start());
        row.spoil(this);
        const std::string oldPriv = Test_ReadFile(priv), oldPub = Test_ReadFile(pub), oldWrap = Test_ReadFile(wrap);

        ASSERT_EQ(0, Start());
        const std::vector<std::string> lines = CoreLines();
        ASSERT_EQ(row.lines.size(), lines.size()) << LogText();
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(row.lines[i], lines[i].substr(0, row.lines[i].size())) << lines[i];

        // One generation of the old files is kept for examination.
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
    // A wrap key of the wrong size: nothing is touched, the key id is
    // registered all the same.
    ASSERT_TRUE(Test_WriteFile(wrap, "short"));
    EXPECT_EQ(-1, Start());
    EXPECT_TRUE(Logged("ERR VeskCore Failed to get wrap key: -2")) << LogText();
    EXPECT_FALSE(Exists(priv));
    EXPECT_EQ(0, Auth_Client_GetKey(id.c_str(), nullptr));
    ASSERT_EQ(0, ::remove(wrap.c_str()));

    // The public file cannot be written: no wrap key and no private key are
    // stored, and the next start makes the pair.
    ASSERT_EQ(0, mkdir(pub.c_str(), 0700));
    EXPECT_EQ(-8, Start());
    EXPECT_TRUE(Logged("ERR VeskCore ComPublicKey_Save failed with error code: ")) << LogText();
    EXPECT_FALSE(Exists(priv));
    EXPECT_FALSE(Exists(wrap));
    ASSERT_EQ(0, rmdir(pub.c_str()));
    EXPECT_EQ(0, Start());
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
        {"an older set-aside file is replaced",
         [&] {
             ASSERT_TRUE(Test_WriteFile(file, "new"));
             ASSERT_TRUE(Test_WriteFile(file + ".bad", "older"));
         },
         [&] { EXPECT_EQ("new", Test_ReadFile(file + ".bad")); }},
        {"no file: only the scratch copy goes", [&] { ASSERT_TRUE(Test_WriteFile(file + ".tmp", "half")); },
         [&] {
             EXPECT_FALSE(Exists(file + ".tmp"));
             EXPECT_FALSE(Exists(file + ".bad"));
             EXPECT_TRUE(g_TestLog_Lines.empty()) << LogText();
         }},
        {"the rename fails: the file is removed",
         [&] {
             ASSERT_TRUE(Test_WriteFile(file, "old"));
             fs::create_directories(file + ".bad/x");
         },
         [&] {
             EXPECT_FALSE(Exists(file));
             EXPECT_TRUE(Logged("ERR VeskCore Could not set \"" + file + "\" aside; removing it")) << LogText();
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        for (const char *end : {"", ".tmp", ".bad"})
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
