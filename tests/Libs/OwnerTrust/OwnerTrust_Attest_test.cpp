// Device attestation with the unit's own device key and a device certificate
// made outside the unit (openssl signs it with a test master, the Python
// writer lays it out): the self-check at start, StoreCert turning an invalid
// unit valid without a restart, each refusal with nothing stored, damaged
// and cut certificates, a write that fails at its rename, the public key
// export read back by openssl, and challenge signatures checked by an
// independent verifier.

#include "Libs/OwnerTrust/OwnerTrust_Attest.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/TrustLabels.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/cert_Peers.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const char *const kMaster = CertPeer_MASTER_ID;
// The two ids differ in their last digit alone, so a check that compared less than the whole id
// would let the other unit through.
const char kUnit[] = "a3d1e733-0000-0000-0000-0242ac110007";
const char kOtherUnit[] = "a3d1e733-0000-0000-0000-0242ac110008";

std::string Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

int s_FailRename = 0;
int FailRename(FileStep step, const char *)
{
    // The hook's result stands for an errno value, and 0 lets the step go ahead. Steps before the
    // rename run normally, so the scratch file has been written by the time the error strikes.
    return step == FileStep_Rename && s_FailRename ? EIO : 0;
}

class AttestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without openssl no key can be made and rogue stays null; SetUp checks for openssl before
        // anything uses it.
        if (!KeyPeer_HaveOpenssl())
            return;
        // The key is made once for the whole suite and kept by address, so it is shared by the
        // tests and not freed by them.
        rogue = &CertPeer_OpensslKey("rogue", 2048);
    }
    void SetUp() override
    {
        KEYPEER_REQUIRE_OPENSSL();
        fs::remove_all(Platform_Path("/etc/vesk"));
        master = &CertPeer_InstallTestMaster();
        // ComID_Parse reports success with 1, unlike most calls here, which return 0.
        ASSERT_EQ(1, ComID_Parse(kUnit, &g_VeskCore.deviceId));
        // Both master and deviceKey have to be set before Device() is called below, because it
        // stores pointers to them in every wanted record.
        deviceKey = CertPeer_DeviceKey(kUnit);

        // The device's own unsigned public key file, its certificate, and
        // the refusals' certificates, made in one run.
        std::vector<CertPeer_Wanted> specs(8, Device());
        specs[0].signerId = "";                        // the unsigned public key file
        specs[2].id = kOtherUnit;                      // another unit
        specs[3].key = rogue;                          // another key
        specs[4].signer = rogue;                       // not the master's signature
        specs[5].mail = "unit@example.test";           // a device certificate has no mail
        specs[6].version = 2;                          // too old
        specs[7].keyType = 2;                          // not a device key
        // The records come back in the order of specs, so the indices below must follow the ones
        // above.
        std::vector<Bytes> made = CertPeer_Records(specs);
        ownPublic = made[0];
        cert = made[1];
        otherUnit = made[2];
        otherKey = made[3];
        forged = made[4];
        withMail = made[5];
        version2 = made[6];
        ownerType = made[7];
        // Each test starts with the unsigned public key in the place of the certificate, which is
        // why a plain Initialize gives -4 until a signed one is stored.
        ASSERT_TRUE(Test_WriteFile(CertFile(), Text(ownPublic)));
        KeyPeer_CaptureLog();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT, so the hook and its flag are cleared here too;
        // otherwise a test that stopped early would make renames fail in the next one.
        g_File_StepHook = nullptr;
        s_FailRename = 0;
        KeyPeer_StopLog();
        // The module keeps its key and result in static state, so it is disposed of between tests,
        // before its files are removed.
        OwnerTrust_Attest_Dispose();
        AuthKeys_RemoveFiles(kUnit);
        ComID_Clear(&g_VeskCore.deviceId);
        fs::remove_all(Platform_Path("/etc/vesk"));
    }
    CertPeer_Wanted Device()
    {
        CertPeer_Wanted s;
        s.id = kUnit;
        // The record points into the fixture, so it may be used only while this test object
        // exists.
        s.key = &deviceKey;
        s.keyType = 1;
        s.signerId = kMaster;
        s.signer = master;
        return s;
    }
    // The unsigned public key and the signed certificate share this one path: storing a
    // certificate replaces the key file with a signed record of the same key.
    static std::string CertFile() { return ComPublicKey_GetPath(kUnit); }

    static const CertPeer_Key *master, *rogue;
    CertPeer_Key deviceKey;
    Bytes ownPublic, cert, otherUnit, otherKey, forged, withMail, version2, ownerType;
};
const CertPeer_Key *AttestTest::master, *AttestTest::rogue;

TEST_F(AttestTest, StoringTheCertificateMakesAnInvalidUnitValidWithoutARestart)
{
    EXPECT_EQ(-2, OwnerTrust_Attest_SelfCheckResult()) << "before initialisation";
    EXPECT_EQ(-4, OwnerTrust_Attest_Initialize()) << "the public key file is not signed";
    EXPECT_TRUE(KeyPeer_Logged(
        "ERR OwnerTrust ❌ OwnerTrust: device attestation cert missing/invalid (-4) — unit is outside PP §15 assurance"))
        << KeyPeer_LogText();
    EXPECT_EQ(0, OwnerTrust_Attest_IsValid());
    EXPECT_EQ(-4, OwnerTrust_Attest_SelfCheckResult());
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    // The file exists and parses, but its bytes are not handed out as a certificate while the
    // self-check has failed.
    EXPECT_EQ(-2, OwnerTrust_Attest_GetCertBytes(&bytes, &length));

    ASSERT_EQ(0, OwnerTrust_Attest_StoreCert(cert.data(), (uint32_t)cert.size()));
    EXPECT_EQ(1, OwnerTrust_Attest_IsValid());
    EXPECT_EQ(0, OwnerTrust_Attest_SelfCheckResult());
    EXPECT_EQ(Text(cert), Test_ReadFile(CertFile()));
    // The new content goes through a scratch file beside the target; after a successful store the
    // rename has used it up.
    EXPECT_FALSE(fs::exists(CertFile() + ".tmp"));
    ASSERT_EQ(0, OwnerTrust_Attest_GetCertBytes(&bytes, &length));
    EXPECT_EQ(Test_ToHex(cert), Test_ToHex(bytes, length));
    EXPECT_EQ(-1, OwnerTrust_Attest_GetCertBytes(nullptr, &length));

    // The next start finds it valid at once.
    OwnerTrust_Attest_Dispose();
    // Dispose has dropped the result held in memory, so this success comes from the stored file.
    EXPECT_EQ(0, OwnerTrust_Attest_Initialize());
    EXPECT_EQ(1, OwnerTrust_Attest_IsValid());
    ComPublicKey loaded;
    // A null source with length 0 gives an empty key for LoadCert to fill; it still needs its own
    // Dispose.
    ASSERT_EQ(0, ComPublicKey_Initialize(&loaded, nullptr, 0));
    EXPECT_EQ(0, OwnerTrust_Attest_LoadCert(&loaded));
    EXPECT_EQ(kUnit, std::string(loaded.id.text));
    EXPECT_EQ(1, loaded.keyType);
    ComPublicKey_Dispose(&loaded);
}

TEST_F(AttestTest, ACertificateThatFailsAnyCheckIsRefusedAndNothingIsStored)
{
    ASSERT_EQ(-4, OwnerTrust_Attest_Initialize());
    struct Row {
        const char *name;
        const Bytes *bytes;
        int result;
        std::string line;
    };
    // Two sets of codes meet here. The result column is StoreCert's own, where -5 means another
    // unit; the number in brackets comes from the chain check, where -5 means a bad signature.
    // Five different chain failures share the result -4.
    const Row rows[] = {
        {"another unit's certificate", &otherUnit, -5,
         std::string("ERR OwnerTrust factory.cert: refused — names ") + kOtherUnit + ", this device is " + kUnit},
        {"another key pair", &otherKey, -6, "ERR OwnerTrust factory.cert: refused — the cert is not for this device's keypair"},
        {"not signed by the master", &forged, -4, "ERR OwnerTrust factory.cert: refused — fails the masterkey chain (-5)"},
        {"with a mail", &withMail, -4, "ERR OwnerTrust factory.cert: refused — fails the masterkey chain (-10)"},
        {"version 2", &version2, -4, "ERR OwnerTrust factory.cert: refused — fails the masterkey chain (-6)"},
        {"an owner key", &ownerType, -4, "ERR OwnerTrust factory.cert: refused — fails the masterkey chain (-11)"},
        {"unsigned", &ownPublic, -4, "ERR OwnerTrust factory.cert: refused — fails the masterkey chain (-2)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        KeyPeer_CaptureLog();
        EXPECT_EQ(row.result, OwnerTrust_Attest_StoreCert(row.bytes->data(), (uint32_t)row.bytes->size()));
        EXPECT_TRUE(KeyPeer_Logged(row.line)) << KeyPeer_LogText();
        EXPECT_EQ(Text(ownPublic), Test_ReadFile(CertFile())) << "the old file stays";
        // The refused record leaves the unit's state alone as well as its file, so it stays
        // invalid with the earlier result.
        EXPECT_EQ(0, OwnerTrust_Attest_IsValid());
    }

    // Cut at every length, one byte changed anywhere, a version that does
    // not exist: none of it parses.
    for (size_t n = 1; n < cert.size(); n++)
        EXPECT_EQ(-3, OwnerTrust_Attest_StoreCert(cert.data(), (uint32_t)n)) << n << " bytes";
    // Flipping the lowest bit changes the byte whatever its value. The result is -3 at each
    // position, even inside the id or the signature, so the parser notices the damage before
    // identity and chain are looked at.
    for (size_t i = 0; i < cert.size(); i++) {
        Bytes changed = cert;
        changed[i] ^= 0x01;
        EXPECT_EQ(-3, OwnerTrust_Attest_StoreCert(changed.data(), (uint32_t)changed.size())) << "byte " << i;
    }
    Bytes version4 = cert;
    // The first byte is the version. This differs from the version 2 record above, which is
    // properly built, parses, and is refused later with -4.
    version4[0] = 4;
    EXPECT_EQ(-3, OwnerTrust_Attest_StoreCert(version4.data(), (uint32_t)version4.size()));
    // One look at the file covers all the attempts above, since a single accepted record would
    // have replaced its content.
    EXPECT_EQ(Text(ownPublic), Test_ReadFile(CertFile()));

    // One byte over the limit of 1024. Size and null pointers are checked as arguments, hence -1
    // and not the parser's -3.
    Bytes big(1025, 0);
    EXPECT_EQ(-1, OwnerTrust_Attest_StoreCert(big.data(), (uint32_t)big.size()));
    EXPECT_EQ(-1, OwnerTrust_Attest_StoreCert(cert.data(), 0));
    EXPECT_EQ(-1, OwnerTrust_Attest_StoreCert(nullptr, 10));
}

TEST_F(AttestTest, AWriteThatFailsAtItsRenameKeepsTheOldCertificate)
{
    // The signed certificate is in place before the start, so the unit is valid and the failed
    // write has a good state to lose.
    ASSERT_TRUE(Test_WriteFile(CertFile(), Text(cert)));
    ASSERT_EQ(0, OwnerTrust_Attest_Initialize());
    s_FailRename = 1;
    g_File_StepHook = FailRename;
    EXPECT_EQ(-9, OwnerTrust_Attest_StoreCert(cert.data(), (uint32_t)cert.size()));
    // The hook is taken out before the checks, so it affects StoreCert alone.
    g_File_StepHook = nullptr;
    EXPECT_TRUE(KeyPeer_Logged("ERR File Rename failed: Input/output error"));
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust factory.cert: could not promote the scratch file: Input/output error"));
    EXPECT_EQ(Text(cert), Test_ReadFile(CertFile())) << "never removed before the rename";
    EXPECT_FALSE(fs::exists(CertFile() + ".tmp"));
    EXPECT_EQ(1, OwnerTrust_Attest_IsValid()) << "the unit stays as it was";
}

TEST_F(AttestTest, TheSelfCheckWantsAWholeFileOfOneTo1024Bytes)
{
    struct Row {
        const char *name;
        std::string content;
        int result;
    };
    const Row rows[] = {
        {"empty", "", -2},
        {"1025 bytes", std::string(1025, 'x'), -2},
        {"garbage", "not a key record", -3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(Test_WriteFile(CertFile(), row.content));
        // Initialize is repeated without a Dispose between the rows, and each call reads the file
        // afresh: the result follows the new content.
        EXPECT_EQ(row.result, OwnerTrust_Attest_Initialize());
        EXPECT_EQ(row.content, Test_ReadFile(CertFile())) << "the self-check changes no file";
    }
    fs::remove(CertFile());
    // A missing file gives the same -2 as one of an impossible size, while content of a possible
    // size that does not parse gives -3.
    EXPECT_EQ(-2, OwnerTrust_Attest_Initialize());

    ComPublicKey out;
    ASSERT_EQ(0, ComPublicKey_Initialize(&out, nullptr, 0));
    EXPECT_EQ(-2, OwnerTrust_Attest_LoadCert(&out));
    ASSERT_TRUE(Test_WriteFile(CertFile(), std::string(1025, 'x')));
    // LoadCert sorts its errors differently from the self-check: an oversized file is -3 here but
    // -2 there, and -2 is left for a file that is missing.
    EXPECT_EQ(-3, OwnerTrust_Attest_LoadCert(&out));
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust Device cert has an impossible size (1025 bytes)"));
    ASSERT_TRUE(Test_WriteFile(CertFile(), "garbage"));
    EXPECT_EQ(-3, OwnerTrust_Attest_LoadCert(&out));
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust Device cert does not parse (-2)"));
    EXPECT_EQ(-1, OwnerTrust_Attest_LoadCert(nullptr));
    ComPublicKey_Dispose(&out);
}

TEST_F(AttestTest, WithoutADeviceKeyOrIdentityTheUnitRunsWithoutAttestation)
{
    AuthKeys_RemoveFiles(kUnit);
    ASSERT_TRUE(Test_WriteFile(CertFile(), Text(cert)));
    // The certificate on disk is good, but without the private key the unit cannot show that it
    // belongs to its own key pair.
    EXPECT_EQ(-7, OwnerTrust_Attest_Initialize());
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust Attestation: device private key unavailable (0)")) << KeyPeer_LogText();
    EXPECT_TRUE(KeyPeer_Logged(
        "ERR OwnerTrust ❌ OwnerTrust: device attestation cert missing/invalid — unit is outside PP §15 assurance"));
    EXPECT_EQ(-7, OwnerTrust_Attest_SelfCheckResult());
    // StoreCert needs the device key for the same comparison, so even a valid certificate is
    // refused.
    EXPECT_EQ(-7, OwnerTrust_Attest_StoreCert(cert.data(), (uint32_t)cert.size()));
    ComKey *key = nullptr;
    EXPECT_EQ(-7, OwnerTrust_Attest_GetDeviceSigner(&key, nullptr));

    // The result stays -7, but the log now names the missing identity, because the key files are
    // found through the device id.
    ComID_Clear(&g_VeskCore.deviceId);
    EXPECT_EQ(-7, OwnerTrust_Attest_Initialize());
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust Attestation: no device identity — cannot load the device keypair"));
}

TEST_F(AttestTest, TheDeviceSignerAndThePublicKeyExport)
{
    ComKey *key = nullptr;
    uuid id;
    EXPECT_EQ(-1, OwnerTrust_Attest_GetDeviceSigner(nullptr, nullptr));
    ASSERT_EQ(0, OwnerTrust_Attest_GetDeviceSigner(&key, &id)) << "loaded on first use";
    EXPECT_EQ(kUnit, std::string(id.text));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(PK_PRIVATE, key->key.type);

    uint8_t out[1024];
    // On entry length is the room in out and on return the bytes used, so it has to be set again
    // before each call.
    uint32_t length = sizeof out;
    ASSERT_EQ(0, OwnerTrust_Attest_GetDevicePublicKey(out, &length));
    // The export is the unsigned record, byte for byte what the independent writer made for the
    // same key.
    EXPECT_EQ(Test_ToHex(ownPublic), Test_ToHex(out, length));
    // The key inside, as the independent reader finds it, is the one openssl
    // reads from the unit's private key export.
    json_t *parsed = KeyPeer_Ask(json_pack("{s:s s:s}", "op", "parse_public", "hex", Test_ToHex(out, length).c_str()));
    EXPECT_EQ(Test_ToHex(deviceKey.der), KeyPeer_String(parsed, "der"));
    json_decref(parsed);
    length = 10;
    EXPECT_EQ(-3, OwnerTrust_Attest_GetDevicePublicKey(out, &length));

    // A damaged public key file is set aside, not deleted.
    ASSERT_TRUE(Test_WriteFile(CertFile(), "damaged"));
    length = sizeof out;
    // The same call succeeded a moment ago, so this failure shows that the public key is read from
    // its file again and not served from memory.
    EXPECT_EQ(-7, OwnerTrust_Attest_GetDevicePublicKey(out, &length));
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust factory.pubkey: device public key unavailable (0)")) << KeyPeer_LogText();
    EXPECT_EQ("damaged", Test_ReadFile(CertFile() + ".bad"));
}

TEST_F(AttestTest, ChallengeSignaturesOverLabelChallengeAndUuid)
{
    // The unit has no valid certificate in this test, and signing works all the same: it needs the
    // device's private key alone.
    ASSERT_EQ(-4, OwnerTrust_Attest_Initialize());
    ComPublicKey pub;
    ASSERT_EQ(0, ComPublicKey_Initialize(&pub, nullptr, 0));
    uint32_t n = (uint32_t)ownPublic.size();
    // FromBytes returns a positive number on success, so the check is for more than 0, not for 0.
    ASSERT_LT(0, ComPublicKey_FromBytes(&pub, ownPublic.data(), &n));
    uuid device, other;
    ASSERT_EQ(0, uuid_Parse(&device, kUnit));
    ASSERT_EQ(0, uuid_Parse(&other, kOtherUnit));

    // 16 and 64 are the shortest and longest challenges accepted; 15 and 65 are refused further
    // down.
    for (size_t size : {size_t(16), size_t(40), size_t(64)}) {
        SCOPED_TRACE(size);
        const Bytes challenge = Test_ByteVector(size, (uint32_t)size);
        uint8_t signature[256];
        uint32_t length = sizeof signature;
        ASSERT_EQ(0, OwnerTrust_Attest_SignChallenge(challenge.data(), size, signature, &length));
        // An RSA signature is as long as its modulus, so 256 bytes go with a 2048-bit key.
        EXPECT_EQ(256u, length);
        EXPECT_EQ(0, OwnerTrust_Attest_VerifyChallenge(&pub, &device, challenge.data(), size, signature, length));
        // The challenge and the signature are unchanged; verification fails because the uuid is
        // part of what was signed, so one unit's answer cannot pass for another's.
        EXPECT_EQ(-8, OwnerTrust_Attest_VerifyChallenge(&pub, &other, challenge.data(), size, signature, length));
        Bytes changed = challenge;
        // The last byte is the one changed, so a signature over just the first part of a longer
        // challenge would be noticed.
        changed[size - 1] ^= 1;
        EXPECT_EQ(-8, OwnerTrust_Attest_VerifyChallenge(&pub, &device, changed.data(), size, signature, length));

        // The independent verifier over label, challenge and uuid.
        Bytes transcript(TrustLabel_Attestation.bytes, TrustLabel_Attestation.bytes + TrustLabel_Attestation.length);
        // The signed text is the label, the challenge and the 16 raw uuid bytes with nothing
        // between them: 18 + 16 + 16 = 50 bytes for the shortest challenge. Changing the label or
        // the order breaks every existing verifier.
        ASSERT_EQ(18u, transcript.size());
        transcript.insert(transcript.end(), challenge.begin(), challenge.end());
        transcript.insert(transcript.end(), device.data, device.data + 16);
        json_t *v = KeyPeer_Ask(json_pack("{s:s s:s s:s s:s}", "op", "verify", "content", Test_ToHex(transcript).c_str(),
                                          "signature", Test_ToHex(signature, length).c_str(), "der",
                                          Test_ToHex(deviceKey.der).c_str()));
        EXPECT_TRUE(KeyPeer_Bool(v, "ok"));
        json_decref(v);
    }
    uint8_t signature[256];
    uint32_t length = sizeof signature;
    // The buffer has 65 bytes so that the lengths 15, 16 and 65 can all be passed without reading
    // past its end.
    const Bytes c65(65, 1);
    EXPECT_EQ(-1, OwnerTrust_Attest_SignChallenge(c65.data(), 15, signature, &length));
    EXPECT_EQ(-1, OwnerTrust_Attest_SignChallenge(c65.data(), 65, signature, &length));
    EXPECT_EQ(-1, OwnerTrust_Attest_VerifyChallenge(&pub, &device, c65.data(), 65, signature, length));
    // No room at all counts as a bad argument, -1, while 16 bytes are accepted as an argument and
    // fail later, when the 256-byte signature does not fit.
    length = 0;
    EXPECT_EQ(-1, OwnerTrust_Attest_SignChallenge(c65.data(), 16, signature, &length));
    length = 16;
    EXPECT_EQ(-8, OwnerTrust_Attest_SignChallenge(c65.data(), 16, signature, &length)) << "no room for a signature";
    ComPublicKey_Dispose(&pub);

    // The calls above have loaded the private key. Dispose drops it and the next line removes its
    // files, so the last call has to load it again and cannot.
    OwnerTrust_Attest_Dispose();
    AuthKeys_RemoveFiles(kUnit);
    length = sizeof signature;
    EXPECT_EQ(-7, OwnerTrust_Attest_SignChallenge(c65.data(), 16, signature, &length));
}

}  // namespace
