// The wrap key files: the global file under the platform root, the per-key
// fallback on the data volume, owner-only modes, and log lines that never show
// the key.

#include "Libs/wrap_key.h"

#include "Libs/File.h"
#include "Libs/Platform.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Global()
{
    return Platform_Path("/etc/wrap.key");
}

unsigned Mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

Bytes Read(const std::string &path)
{
    std::string s = Test_ReadFile(path);
    return Bytes(s.begin(), s.end());
}

// Every test starts without /etc under the root and without key files.
struct Scope {
    Scope()
    {
        KeyPeer_CaptureLog();
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc"), ec);
        for (const char *f : {"dev1.key", "dev2.key"})
            fs::remove(f, ec);
    }
    ~Scope() { KeyPeer_StopLog(); }
};

}  // namespace

TEST(wrap_key, GlobalFileIsWrittenOnceOwnerOnly)
{
    Scope scope;
    fs::create_directories(Platform_Path("/etc"));
    Bytes key = Test_ByteVector(32, 1);
    uint8_t out[32] = {};
    EXPECT_EQ(1, wrap_key_read("dev1", out));
    ASSERT_EQ(0, wrap_key_write("dev1", key.data()));
    EXPECT_EQ(key, Read(Global()));
    EXPECT_EQ(0600u, Mode(Global()));
    EXPECT_FALSE(fs::exists("dev1.key"));
    ASSERT_EQ(0, wrap_key_read("dev1", out));
    EXPECT_EQ(key, Bytes(out, out + 32));
    // Any key id reads the global file.
    ASSERT_EQ(0, wrap_key_read("other", out));
    EXPECT_EQ(key, Bytes(out, out + 32));

    // An existing global file is never replaced.
    Bytes second = Test_ByteVector(32, 2);
    EXPECT_EQ(1, wrap_key_write("dev1", second.data()));
    EXPECT_EQ(key, Read(Global()));
    EXPECT_TRUE(KeyPeer_Logged("WRN wrap_key WARNING: Found existing global wrap key file at \"" + Global() +
                               "\". Will not overwrite it!"))
        << KeyPeer_LogText();

    // generate hands out the stored key and writes nothing.
    uint8_t generated[32] = {};
    EXPECT_EQ(0, wrap_key_generate("dev1", generated));
    EXPECT_EQ(key, Bytes(generated, generated + 32));
}

// The global file cannot be made, but /etc/vesk can: the key goes there,
// where the upgrade keep list keeps it, and is read from there.
TEST(wrap_key, TheFallbackLivesWhereAnUpgradeKeepsIt)
{
    Scope scope;
    fs::create_directories(Platform_Path("/etc/vesk"));
    fs::create_directories(Global() + ".tmp/inner");  // the global scratch copy cannot be made
    Bytes key = Test_ByteVector(32, 5);
    ASSERT_EQ(0, wrap_key_write("dev3", key.data()));
    EXPECT_FALSE(fs::exists(Global()));
    const std::string kept = Platform_Path("/etc/vesk/dev3.key");
    EXPECT_EQ(key, Read(kept));
    EXPECT_EQ(0600u, Mode(kept));
    EXPECT_FALSE(fs::exists("dev3.key"));
    EXPECT_FALSE(KeyPeer_Logged("WRN wrap_key The wrap key is kept in \"dev3.key\" on the data volume, which an "
                                "upgrade of the system does not keep"));
    uint8_t out[32];
    ASSERT_EQ(0, wrap_key_read("dev3", out));
    EXPECT_EQ(key, Bytes(out, out + 32));

    // A unit that kept its key on the data volume before still finds it.
    ASSERT_TRUE(Test_WriteFile("dev4.key", std::string(32, 'd')));
    ASSERT_EQ(0, wrap_key_read("dev4", out));
    EXPECT_EQ(Bytes(32, 'd'), Bytes(out, out + 32));
}

TEST(wrap_key, FallsBackToThePerKeyFile)
{
    Scope scope;  // no /etc under the root: the global file cannot be created
    Bytes key = Test_ByteVector(32, 3);
    ASSERT_EQ(0, wrap_key_write("dev2", key.data()));
    EXPECT_FALSE(fs::exists(Global()));
    EXPECT_EQ(key, Read("dev2.key"));
    EXPECT_EQ(0600u, Mode("dev2.key"));
    bool warned = false;
    for (const std::string &l : KeyPeer_LogLines())
        warned |= l.rfind("WRN wrap_key Failed to create global wrap key file at \"" + Global() +
                          "\". Will attempt to create device-specific file instead. Error: ", 0) == 0;
    EXPECT_TRUE(warned) << KeyPeer_LogText();
    EXPECT_TRUE(KeyPeer_Logged("WRN wrap_key The wrap key is kept in \"dev2.key\" on the data volume, which an "
                               "upgrade of the system does not keep"))
        << KeyPeer_LogText();
    uint8_t out[32];
    ASSERT_EQ(0, wrap_key_read("dev2", out));
    EXPECT_EQ(key, Bytes(out, out + 32));
    EXPECT_EQ(1, wrap_key_read("dev1", out));

    // The per-key file is replaced, and narrowed to the owner.
    chmod("dev2.key", 0644);
    Bytes next = Test_ByteVector(32, 4);
    ASSERT_EQ(0, wrap_key_write("dev2", next.data()));
    EXPECT_EQ(next, Read("dev2.key"));
    EXPECT_EQ(0600u, Mode("dev2.key"));

    // A global file, once there, takes precedence over the per-key one.
    fs::create_directories(Platform_Path("/etc"));
    ASSERT_TRUE(Test_WriteFile(Global(), std::string(32, 'g')));
    ASSERT_EQ(0, wrap_key_read("dev2", out));
    EXPECT_EQ(Bytes(32, 'g'), Bytes(out, out + 32));

    // Neither file can be created.
    fs::remove_all(Platform_Path("/etc"));
    EXPECT_EQ(-1, wrap_key_write("no/such/folder/dev3", next.data()));
    EXPECT_TRUE(KeyPeer_Logged("ERR wrap_key Failed to create wrap key file \"no/such/folder/dev3.key\": 2"))
        << KeyPeer_LogText();
    EXPECT_EQ(-1, wrap_key_write(nullptr, next.data()));
}

TEST(wrap_key, FilesOfTheWrongSizeAreRefused)
{
    Scope scope;
    fs::create_directories(Platform_Path("/etc"));
    for (size_t size : {0, 1, 31, 33, 64}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(Test_WriteFile(Global(), std::string(size, 'k')));
        uint8_t out[32];
        memset(out, 0x5a, sizeof(out));
        EXPECT_EQ(-2, wrap_key_read("dev1", out));
        EXPECT_EQ(Bytes(32, 0x5a), Bytes(out, out + 32));
        EXPECT_TRUE(KeyPeer_Logged("ERR wrap_key Invalid wrap key file size for \"" + Global() +
                                   "\": " + std::to_string(size)))
            << KeyPeer_LogText();
    }
    // A folder in place of the file does not open: it counts as size 0.
    fs::remove(Global());
    fs::create_directories(Global());
    uint8_t out[32];
    EXPECT_EQ(-2, wrap_key_read("dev1", out));
    // A broken stored key makes generate hand out a new random one.
    uint8_t a[32], b[32];
    EXPECT_EQ(1, wrap_key_generate("dev1", a));
    EXPECT_EQ(1, wrap_key_generate("dev1", b));
    EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
}

TEST(wrap_key, GenerateWritesNothingAndNoKeyIsLogged)
{
    Scope scope;
    uint8_t key[32];
    EXPECT_EQ(1, wrap_key_generate("dev1", key));
    EXPECT_FALSE(fs::exists("dev1.key"));
    EXPECT_FALSE(fs::exists(Global()));
    EXPECT_NE(Bytes(32, 0), Bytes(key, key + 32));

    // Through every path that logs, the key bytes never show.
    ASSERT_EQ(0, wrap_key_write("dev1", key));
    fs::create_directories(Platform_Path("/etc"));
    ASSERT_TRUE(Test_WriteFile(Global(), std::string((const char *)key, 16)));
    uint8_t out[32];
    EXPECT_EQ(-2, wrap_key_read("dev1", out));
    EXPECT_EQ(1, wrap_key_write("dev1", key));
    std::string hex = Test_ToHex(key, 32);
    ASSERT_FALSE(KeyPeer_LogLines().empty());
    for (const std::string &line : KeyPeer_LogLines()) {
        for (size_t i = 0; i + 8 <= hex.size(); i += 8)
            EXPECT_EQ(std::string::npos, line.find(hex.substr(i, 8))) << line;
        EXPECT_EQ(std::string::npos, line.find(std::string((const char *)key, 6))) << line;
    }
}

// A write cut short at any of its steps leaves either no global file or the
// whole key, never a file that is there but not the key (which would block
// every later write); the next write then succeeds.
TEST(wrap_key, AWriteThatFailsPartWayLeavesNoPartialKey)
{
    Scope scope;
    static int s_Step = 0, s_FailAt = 0, s_Error = 0;
    g_File_StepHook = [](FileStep step, const char *) {
        if (step == FileStep_Open || step == FileStep_Read)
            return 0;
        return ++s_Step == s_FailAt ? s_Error : 0;
    };
    Bytes key = Test_ByteVector(32, 7);
    // write, sync, name, sync of the folder
    for (int failAt = 1; failAt <= 4; failAt++) {
        for (int error : {EIO, ENOSPC}) {
            SCOPED_TRACE(std::to_string(failAt) + " " + strerror(error));
            fs::remove_all(Platform_Path("/etc"));
            fs::create_directories(Platform_Path("/etc"));
            s_Step = 0;
            s_FailAt = failAt;
            s_Error = error;
            const int r = wrap_key_write("dev1", key.data());
            uint8_t out[32];
            if (failAt == 4) {
                // The folder's sync comes after the name is taken.
                EXPECT_EQ(0, r);
                EXPECT_EQ(key, Read(Global()));
            } else {
                EXPECT_EQ(-2, r);
                EXPECT_FALSE(fs::exists(Global()));
                EXPECT_EQ(1, wrap_key_read("dev1", out));
            }
            EXPECT_FALSE(fs::exists(Global() + ".tmp"));
            EXPECT_FALSE(fs::exists("dev1.key"));
            s_FailAt = 0;
            EXPECT_EQ(failAt == 4 ? 1 : 0, wrap_key_write("dev1", key.data()));
            ASSERT_EQ(0, wrap_key_read("dev1", out));
            EXPECT_EQ(key, Bytes(out, out + 32));
        }
    }
    g_File_StepHook = nullptr;
}

// What can never be the key is set aside (each copy under a name of its own)
// so that a new key can take its place.
TEST(wrap_key, WhatCannotBeTheKeyIsSetAside)
{
    Scope scope;
    fs::create_directories(Platform_Path("/etc"));
    ASSERT_TRUE(Test_WriteFile(Platform_Path("/etc/real.key"), std::string(32, 'r')));
    struct Row {
        const char *name;
        std::function<void()> make;
    };
    const Row rows[] = {
        {"empty", [] { ASSERT_TRUE(Test_WriteFile(Global(), "")); }},
        {"31 bytes", [] { ASSERT_TRUE(Test_WriteFile(Global(), std::string(31, 'k'))); }},
        {"a folder", [] { fs::create_directories(Global() + "/inner"); }},
        {"a link to a 32-byte file", [] { fs::create_symlink(Platform_Path("/etc/real.key"), Global()); }},
        {"a dangling link", [] { fs::create_symlink("nowhere", Global()); }},
    };
    int generation = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        uint8_t out[32];
        EXPECT_EQ(-2, wrap_key_read("dev1", out));
        EXPECT_EQ(0, wrap_key_set_aside("dev1"));
        const std::string aside = Global() + ".bad" + (generation ? "." + std::to_string(generation) : "");
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
        EXPECT_TRUE(KeyPeer_Logged("WRN wrap_key Set the unusable wrap key aside as \"" + aside + "\""))
            << KeyPeer_LogText();
        generation++;
        EXPECT_EQ(1, wrap_key_read("dev1", out));
    }
    EXPECT_EQ(std::string(32, 'r'), Test_ReadFile(Platform_Path("/etc/real.key")));
    EXPECT_EQ(1, wrap_key_set_aside("dev1"));
}

// Opening and reading can fail for a while (EIO, EACCES); such a failure is
// told apart from a key that cannot be right, and the file is left alone.
TEST(wrap_key, PassingFailuresAreNotMistakenForABadKey)
{
    Scope scope;
    fs::create_directories(Platform_Path("/etc"));
    ASSERT_TRUE(Test_WriteFile(Global(), std::string(32, 'k')));
    static FileStep s_Failing;
    static int s_Error;
    g_File_StepHook = [](FileStep step, const char *) { return step == s_Failing ? s_Error : 0; };
    struct Row {
        FileStep step;
        int error, result;
    };
    for (const Row &row : {Row{FileStep_Open, EIO, -3}, Row{FileStep_Open, EACCES, -3}, Row{FileStep_Read, EIO, -4}}) {
        SCOPED_TRACE(strerror(row.error));
        s_Failing = row.step;
        s_Error = row.error;
        uint8_t out[32];
        EXPECT_EQ(row.result, wrap_key_read("dev1", out));
    }
    g_File_StepHook = nullptr;
    EXPECT_EQ(std::string(32, 'k'), Test_ReadFile(Global()));
    uint8_t out[32];
    EXPECT_EQ(0, wrap_key_read("dev1", out));
}

TEST(wrap_key, AKeyFileOpenToOthersIsNarrowed)
{
    Scope scope;
    fs::create_directories(Platform_Path("/etc"));
    for (const std::string &path : {Global(), std::string("dev2.key")}) {
        SCOPED_TRACE(path);
        fs::remove(Global());
        ASSERT_TRUE(Test_WriteFile(path, std::string(32, 'k')));
        chmod(path.c_str(), 0644);
        uint8_t out[32];
        EXPECT_EQ(0, wrap_key_read("dev2", out));
        EXPECT_EQ(0600u, Mode(path));
        EXPECT_TRUE(KeyPeer_Logged("WRN wrap_key Wrap key file \"" + path +
                                   "\" was open to others (mode 644) — set back to 0600"))
            << KeyPeer_LogText();
    }
}
