// The core's start reads the master file before any key is loaded: owner
// certificates then chain to the file's master and to no other, and the
// core's shutdown puts the built-in master back.

#include "VeskCore.h"

#include "Libs/Args.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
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

const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x07};
const char kFileMaster[] = "6d617374-6572-4000-8000-0000000000f1";
const char kOwner[] = "0a0e0e00-0000-4000-8000-00000000000a";

// Used as the worker's sleep hook, so a wait that goes through it takes no real time.
void NoSleep(unsigned) {}

std::string MasterId()
{
    uuid id;
    EXPECT_EQ(0, ComPublicKey_GetMasterUUID(&id));
    return id.text;
}

// The result of the owner check of a certificate's bytes.
int VerifyOwner(const Bytes &bytes)
{
    // A result of 0 means the certificate chains to the current master. Parsing is checked apart
    // from that: ComPublicKey_FromBytes must return a positive value, so a record that can't be
    // read shows up as its own failure. The result is kept in r because the certificate is
    // disposed of before returning.
    ComPublicKey cert;
    EXPECT_EQ(0, ComPublicKey_Initialize(&cert, nullptr, 0));
    uint32_t n = (uint32_t)bytes.size();
    EXPECT_LT(0, ComPublicKey_FromBytes(&cert, bytes.data(), &n));
    const int r = OwnerTrust_VerifyOwnerCert(&cert);
    ComPublicKey_Dispose(&cert);
    return r;
}

class VeskCoreMasterFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KEYPEER_REQUIRE_OPENSSL();
        // A master file left by an earlier run would otherwise be read at the next core start.
        fs::remove_all(Platform_Path("/etc/vesk"));
        for (const char *name : {"config.json", "config.json.tmp", "config.json.bak"})
            std::remove(name);
        // Static storage keeps the name and argv valid after SetUp returns, whether or not
        // Args_Init copies them.
        static char name[] = "VeskCore";
        static char *argv[] = {name, nullptr};
        Args_Init(1, argv);
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        g_SystemTimeMS_IsSet = 1;
        // Capture has to start before VeskCore_Init, since the test looks for a line logged during
        // it.
        KeyPeer_CaptureLog();
    }
    void TearDown() override
    {
        // The test shuts the core down itself, so this is then a second call; it matters when a
        // failed ASSERT leaves the test early.
        VeskCore_Dispose();
        KeyPeer_StopLog();
        g_StateMachineWorker_Hooks.sleep = nullptr;
        g_SystemTimeMS_IsSet = 0;
        Args_Dispose();
        fs::remove_all(Platform_Path("/etc/vesk"));
    }
};

TEST_F(VeskCoreMasterFileTest, CertificatesChainToTheMasterOfTheFile)
{
    const CertPeer_Key &fileKey = CertPeer_OpensslKey("file-master", 2048);
    const CertPeer_Key &owner = CertPeer_OpensslKey("owner", 2048);
    // The master the process had so far: the usual test master.
    const CertPeer_Key &testMaster = CertPeer_InstallTestMaster();

    // The master record signs itself: its id equals its signerId, and key and signer are the same
    // pair.
    CertPeer_Wanted masterSpec;
    masterSpec.id = kFileMaster;
    masterSpec.key = &fileKey;
    masterSpec.keyType = 0;
    masterSpec.mail = "master@example.test";
    masterSpec.signerId = kFileMaster;
    masterSpec.signer = &fileKey;
    CertPeer_Wanted byFile;
    byFile.id = kOwner;
    byFile.key = &owner;
    byFile.mail = "owner@example.test";
    byFile.signerId = kFileMaster;
    byFile.signer = &fileKey;
    // Same owner, key and mail as byFile; only the signer differs, so a different verdict comes
    // from the chain alone.
    CertPeer_Wanted byTestMaster = byFile;
    byTestMaster.signerId = CertPeer_MASTER_ID;
    byTestMaster.signer = &testMaster;
    const std::vector<Bytes> records = CertPeer_Records({masterSpec, byFile, byTestMaster});

    fs::create_directories(Platform_Path("/etc/vesk"));
    // The file must exist before VeskCore_Init. Building the string from iterators keeps zero
    // bytes in the binary record.
    ASSERT_TRUE(Test_WriteFile(Platform_Path(ComPublicKey_MasterFile),
                               std::string(records[0].begin(), records[0].end())));
    ASSERT_EQ(0, VeskCore_Init(kMac));
    EXPECT_EQ(kFileMaster, MasterId());
    EXPECT_TRUE(KeyPeer_Logged(std::string("INF ComPublicKey Master key ") + kFileMaster + " from " +
                               Platform_Path(ComPublicKey_MasterFile)))
        << KeyPeer_LogText();

    EXPECT_EQ(0, VerifyOwner(records[1]));
    EXPECT_NE(0, VerifyOwner(records[2]));

    // After the shutdown the built-in master holds: the file's certificates
    // no longer chain.
    VeskCore_Dispose();
    EXPECT_NE(kFileMaster, MasterId());
    // The same bytes gave 0 above, so only the change of master explains the -3.
    EXPECT_EQ(-3, VerifyOwner(records[1]));
}

}  // namespace
