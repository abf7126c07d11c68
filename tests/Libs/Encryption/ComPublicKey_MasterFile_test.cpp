// The master file "/etc/vesk/master.public": records made outside the unit
// (openssl keys, the independent Python writer, openssl signatures) that do
// and do not serve as the master, what each leaves configured and logs.

#include "Libs/Encryption/ComPublicKey.h"

#include "Libs/Platform.h"
#include "tests/peers/cert_Peers.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const char kFileMaster[] = "6d617374-6572-4000-8000-0000000000f1";
const char kOther[] = "0a0e0e00-0000-4000-8000-0000000000f2";

std::string MasterPath()
{
    // The constant is an absolute path; Platform_Path puts it under the platform root, so the test
    // writes where the unit looks.
    return Platform_Path(ComPublicKey_MasterFile);
}

void WriteMaster(const Bytes &bytes)
{
    // SetUp removes the whole folder, so the parents have to be made again before the file can be
    // written.
    fs::create_directories(fs::path(MasterPath()).parent_path());
    ASSERT_TRUE(Test_WriteFile(MasterPath(), std::string(bytes.begin(), bytes.end())));
}

Bytes Configured()
{
    // The bytes are copied out, so a value taken here can still be compared after another record
    // is installed.
    uint32_t length = 0;
    const uint8_t *record = ComPublicKey_GetMasterRecord(&length);
    return Bytes(record, record + length);
}

std::string ConfiguredId()
{
    uuid id;
    EXPECT_EQ(0, ComPublicKey_GetMasterUUID(&id));
    return id.text;
}

// The lines of the tag.
std::vector<std::string> KeyLines()
{
    std::vector<std::string> out;
    // Tests compare the whole filtered list, so an extra line under this tag fails them as surely
    // as a missing one.
    for (const std::string &line : KeyPeer_LogLines())
        if (line.find(" ComPublicKey ") != std::string::npos)
            out.push_back(line);
    return out;
}

class MasterFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KEYPEER_REQUIRE_OPENSSL();
        fs::remove_all(Platform_Path("/etc/vesk"));
        // Taken before the test touches the setting. It is the built-in record because TearDown
        // returns to it after each test of this fixture.
        builtIn = Configured();
        builtInId = ConfiguredId();
        KeyPeer_CaptureLog();
    }
    void TearDown() override
    {
        KeyPeer_StopLog();
        // The setting outlives a test, and a null record selects the built-in master again;
        // without this the next SetUp would take a test record for the built-in one.
        ComPublicKey_SetMasterRecord(nullptr, 0);
        fs::remove_all(Platform_Path("/etc/vesk"));
    }

    // A version-3 record of the key under the id, signed by signer under signerId.
    static Bytes Record(const CertPeer_Key &key, const char *id, const CertPeer_Key *signer, const char *signerId,
                        int version = 3)
    {
        CertPeer_Wanted s;
        s.id = id;
        s.key = &key;
        s.version = version;
        s.mail = "master@example.test";
        s.keyType = 0;
        // Without a signer both signing fields stay unset and signerId is ignored, which gives the
        // unsigned row its record.
        if (signer) {
            s.signer = signer;
            s.signerId = signerId;
        }
        return CertPeer_Record(s);
    }

    Bytes builtIn;
    std::string builtInId;
};

TEST_F(MasterFileTest, AValidSelfSignedRecordBecomesTheMaster)
{
    const CertPeer_Key &key = CertPeer_OpensslKey("file-master", 2048);
    const Bytes record = Record(key, kFileMaster, &key, kFileMaster);
    WriteMaster(record);
    // 0 means the file was taken. The stored bytes must then equal the file exactly, not merely
    // describe the same key.
    EXPECT_EQ(0, ComPublicKey_LoadMasterFile());
    EXPECT_EQ(record, Configured());
    EXPECT_EQ(kFileMaster, ConfiguredId());
    EXPECT_EQ(std::vector<std::string>{std::string("INF ComPublicKey Master key ") + kFileMaster + " from " +
                                       MasterPath()},
              KeyLines());

    // Opening the master id now gives the file's key.
    ComPublicKey master;
    ASSERT_EQ(1, ComPublicKey_Initialize(&master, kFileMaster, 0));
    EXPECT_EQ(1, master.selfSigned);
    ComPublicKey_Dispose(&master);
}

TEST_F(MasterFileTest, WithoutAFileTheMasterStaysAndNothingIsLogged)
{
    // 1 stands for no file at all, apart from 0 for a file taken and the negative results for a
    // file refused.
    EXPECT_EQ(1, ComPublicKey_LoadMasterFile());
    EXPECT_EQ(builtIn, Configured());
    EXPECT_TRUE(KeyLines().empty()) << KeyPeer_LogText();

    // A master a caller installed is not replaced by a missing file either.
    const CertPeer_Key &key = CertPeer_OpensslKey("file-master", 2048);
    const Bytes record = Record(key, kFileMaster, &key, kFileMaster);
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(record.data(), (uint32_t)record.size()));
    EXPECT_EQ(1, ComPublicKey_LoadMasterFile());
    EXPECT_EQ(record, Configured());
}

TEST_F(MasterFileTest, ARecordThatCannotServeLeavesTheBuiltInMaster)
{
    const CertPeer_Key &key = CertPeer_OpensslKey("file-master", 2048);
    const CertPeer_Key &other = CertPeer_OpensslKey("other", 2048);
    const CertPeer_Key &small = CertPeer_OpensslKey("small-master", 1024);
    const Bytes good = Record(key, kFileMaster, &key, kFileMaster);
    Bytes flipped = good;
    // The middle byte lies in the body, which the record's CRC covers, so one changed bit is
    // enough to refuse the file.
    flipped[flipped.size() / 2] ^= 0x01;
    const Bytes cut(good.begin(), good.end() - 7);
    Bytes longer = good;
    // The record in front is still whole and valid; the file is refused because it must hold
    // exactly one record and nothing after it.
    longer.push_back(0);

    struct Row {
        const char *name;
        Bytes bytes;
        int result;
        const char *fault;
    };
    // Results group the faults: -1 unreadable, -2 not one whole record, -3 wrong version or key
    // size, -4 not self-signed. The 1024-bit and version-2 rows are properly self-signed, so they
    // fail on form alone. The row with its own id and another key's signature would pass a
    // comparison of ids; it takes a check of the signature to refuse it.
    const std::vector<Row> rows = {
        {"a flipped bit", flipped, -2, "is not one whole key record"},
        {"cut short", cut, -2, "is not one whole key record"},
        {"a byte after the record", longer, -2, "is not one whole key record"},
        {"not a record at all", Bytes(40, 0xee), -2, "is not one whole key record"},
        {"an empty file", Bytes{}, -1, "does not read"},
        {"unsigned", Record(key, kFileMaster, nullptr, nullptr), -4, "is not signed by its own key"},
        {"signed by another key", Record(key, kFileMaster, &other, kOther), -4, "is not signed by its own key"},
        {"its own id, another key's signature", Record(key, kFileMaster, &other, kFileMaster), -4,
         "is not signed by its own key"},
        {"a 1024-bit key", Record(small, kFileMaster, &small, kFileMaster), -3,
         "is not a version-3 record of a 2048-bit key"},
        {"version 2", Record(key, kFileMaster, &key, kFileMaster, 2), -3,
         "is not a version-3 record of a 2048-bit key"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Capture starts anew for each row, since the comparison below expects exactly one line.
        KeyPeer_CaptureLog();
        WriteMaster(row.bytes);
        EXPECT_EQ(row.result, ComPublicKey_LoadMasterFile());
        EXPECT_EQ(builtIn, Configured());
        EXPECT_EQ(std::vector<std::string>{"ERR ComPublicKey The master key file " + MasterPath() + " " + row.fault +
                                           "; the master stays " + builtInId},
                  KeyLines());
    }

    // A folder in the file's place.
    fs::remove(MasterPath());
    // The last row left a file under this name, and a folder cannot be made until that is removed.
    fs::create_directories(MasterPath());
    EXPECT_EQ(-1, ComPublicKey_LoadMasterFile());
    EXPECT_EQ(builtIn, Configured());
}

}  // namespace
