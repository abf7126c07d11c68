// The wrap key files: the global file under the platform root, the per-key
// fallback on the data volume, owner-only modes, and log lines that never show
// the key.

#include "Libs/wrap_key.h"

#include "Libs/Platform.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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
