// Certificate checks and owner key intake against certificates made outside
// the unit: a test master key and owner keys from openssl, records from the
// independent Python writer, signatures from openssl pkeyutl. The master
// chain's checks in their order with each code, the expiry rules of owner
// (milliseconds, valid through the last one) and share certificates
// (seconds, expired at the last one), the clock that is not set yet, the
// device chain of share certificates, and what intake refuses.

#include "Libs/OwnerTrust/OwnerTrust_Key.h"

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/peers/auth_Server.h"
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

// kMaster and kUnit serve as signer ids, kOwner and kShare as the ids of the certified keys. The
// verifiers compare the signer id before they use any key, so changing only the id and changing
// only the signing key lead to different codes.
const char *const kMaster = CertPeer_MASTER_ID;
const char kOwner[] = "0a0e0e00-0000-4000-8000-00000000000a";
const char kUnit[] = "a3d1e733-0000-0000-0000-0242ac110007";
const char kShare[] = "5a5a0000-0000-4000-8000-000000000005";

// Each test gets an empty /etc/vesk, the test master, a device id, a set clock and a captured log.
// The openssl keys are shared by the whole suite and only read, so the tests do not depend on one
// another's order.
class CertChainTest : public ::testing::Test {
protected:
    // The helper's results are kept by address, and the first address stays in use after the later
    // calls. Keys it has already handed out must therefore stay where they are.
    static void SetUpTestSuite()
    {
        // The pointers stay null here. That is harmless only because SetUp asks for openssl again
        // before a test body can use them.
        if (!KeyPeer_HaveOpenssl())
            return;
        owner = &CertPeer_OpensslKey("owner", 2048);
        small = &CertPeer_OpensslKey("owner", 1024);
        rogue = &CertPeer_OpensslKey("rogue", 2048);
    }
    void SetUp() override
    {
        KEYPEER_REQUIRE_OPENSSL();
        // Files of a run that ended before its TearDown would otherwise be found by this test, so
        // the directory is cleared here as well as at the end.
        fs::remove_all(Platform_Path("/etc/vesk"));
        master = &CertPeer_InstallTestMaster();
        ASSERT_EQ(1, ComID_Parse(kUnit, &g_VeskCore.deviceId));
        // With the flag at 0, a certificate that carries an expiry is answered with -9 instead of
        // being compared with the clock.
        g_SystemTimeMS_IsSet = 1;
        // The expiry tests build their dates from this value. Their edge rows hold only while the
        // verifier reads the same millisecond, or the same second for share certificates.
        now = SystemTimeMS(nullptr);
        KeyPeer_CaptureLog();
    }
    // GoogleTest runs this after a skipped SetUp too, so each step must also work when nothing was
    // set up. The clock flag and device id are globals and would carry over into later tests.
    void TearDown() override
    {
        KeyPeer_StopLog();
        g_SystemTimeMS_IsSet = 0;
        ComID_Clear(&g_VeskCore.deviceId);
        fs::remove_all(Platform_Path("/etc/vesk"));
    }

    // A master-signed owner certificate that passes every check.
    static CertPeer_Wanted OwnerCert()
    {
        // Version and expiry keep their defaults. The expiry test relies on this: an unchanged
        // OwnerCert is its certificate without an expiry.
        CertPeer_Wanted s;
        s.id = kOwner;
        s.key = owner;
        s.mail = "owner@example.test";
        // The types in these tables are 1 Device, 2 Owner, 3 Account, 4 Share and 5 Team. The
        // owner check takes 2, 3 and 5.
        s.keyType = 2;
        // The signer's name and the signing key are separate fields. Changing only the key gives a
        // forgery that still names the master (-5), changing the id gives a foreign signer (-3),
        // and an empty id makes the record unsigned (-2).
        s.signerId = kMaster;
        s.signer = master;
        return s;
    }

    // The record parsed; the test disposes it.
    struct Parsed {
        ComPublicKey k{};
        // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor.
        // A failed parse is therefore only recorded, and the test goes on with the key as it is.
        explicit Parsed(const Bytes &bytes)
        {
            EXPECT_EQ(0, ComPublicKey_Initialize(&k, nullptr, 0));
            // The length goes in by address, so it needs a variable of its own. A successful parse
            // returns a positive number, not 0.
            uint32_t n = (uint32_t)bytes.size();
            EXPECT_LT(0, ComPublicKey_FromBytes(&k, bytes.data(), &n));
        }
        // The object owns its key, so it is built in place and passed on by address, not copied.
        // Inside a loop the key of one row is released before the next row is parsed.
        ~Parsed() { ComPublicKey_Dispose(&k); }
        // Lets a test write &cert where a function wants a key. The address of the Parsed object
        // itself is not available through & any more.
        const ComPublicKey *operator&() const { return &k; }
    };

    // The records of a table's rows, each the base changed by its row, made
    // in one run of the writer.
    template <typename Row, size_t N>
    static std::vector<Bytes> Records(const Row (&rows)[N], const CertPeer_Wanted &base)
    {
        std::vector<CertPeer_Wanted> certs;
        for (const Row &row : rows) {
            // Each row starts from a fresh copy of the base, so the change of one row does not
            // leak into the next.
            CertPeer_Wanted wanted = base;
            row.change(wanted);
            certs.push_back(wanted);
        }
        // The tests pair records[i] with rows[i], so the writer's answers must come back in the
        // order of the requests.
        return CertPeer_Records(certs);
    }

    // master is set again for each test, the other three once per suite. They are static because
    // SetUpTestSuite and OwnerCert run without a fixture object.
    static const CertPeer_Key *master, *owner, *small, *rogue;
    uint64_t now = 0;
};
const CertPeer_Key *CertChainTest::master, *CertChainTest::owner, *CertChainTest::small, *CertChainTest::rogue;

// Rows with two defects fix the order. Version 2 without a mail gives -6, so version comes before
// mail; no mail with a forgery gives -7, so mail comes before the signature; a forged Share key
// gives -5, so the signature comes before the key type. The codes themselves do not count up in
// that order.
TEST_F(CertChainTest, TheMasterChainChecksInOrderEachWithItsCode)
{
    struct Row {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing. They reach rogue
        // and the other keys through the fixture's static members.
        void (*change)(CertPeer_Wanted &);
        int (*check)(const ComPublicKey *);
        int result;
        const char *line;  // "" none
    };
    // Within this test the name owner means this function and hides the fixture's key pointer.
    // OwnerCert is a member function and still uses the key.
    auto owner = OwnerTrust_VerifyOwnerCert;
    auto shareMail = OwnerTrust_VerifyShareMailCert;
    // The device check turns the mail rule round: a device certificate must have none, and one
    // with a mail gets -10.
    auto device = OwnerTrust_VerifyDeviceCert;
    // The number in a log line need not be the returned one: for a forged signature the log shows
    // the inner code -6 while the caller gets -5.
    const Row rows[] = {
        {"a good owner certificate", [](CertPeer_Wanted &) {}, owner, 0, ""},
        {"unsigned", [](CertPeer_Wanted &s) { s.signerId = ""; }, owner, -2, ""},
        {"signed by another signer", [](CertPeer_Wanted &s) { s.signerId = kOwner, s.signer = rogue; }, owner, -3, ""},
        {"version 2", [](CertPeer_Wanted &s) { s.version = 2; }, owner, -6, ""},
        {"version 2 without a mail", [](CertPeer_Wanted &s) { s.version = 2, s.mail = ""; }, owner, -6, ""},
        {"no mail", [](CertPeer_Wanted &s) { s.mail = ""; }, owner, -7, ""},
        {"no mail and a forged signature", [](CertPeer_Wanted &s) { s.mail = "", s.signer = rogue; }, owner, -7, ""},
        {"a forged signature", [](CertPeer_Wanted &s) { s.signer = rogue; }, owner, -5,
         "WRN OwnerTrust Cert signature rejected: -6"},
        {"forged and of the wrong type", [](CertPeer_Wanted &s) { s.signer = rogue, s.keyType = 4; }, owner, -5, ""},
        {"a Share key as owner", [](CertPeer_Wanted &s) { s.keyType = 4; }, owner, -11,
         "WRN OwnerTrust Cert 0a0e0e00-0000-4000-8000-00000000000a: keyType 4 refused by the owner-class predicate"},
        {"a Share key with a mail", [](CertPeer_Wanted &s) { s.keyType = 4; }, shareMail, 0, ""},
        {"an Account key", [](CertPeer_Wanted &s) { s.keyType = 3; }, owner, 0, ""},
        {"a Team key", [](CertPeer_Wanted &s) { s.keyType = 5; }, owner, 0, ""},
        {"key type 0", [](CertPeer_Wanted &s) { s.keyType = 0; }, owner, -11, ""},
        {"key type 40", [](CertPeer_Wanted &s) { s.keyType = 40; }, shareMail, -11, ""},
        {"a device certificate", [](CertPeer_Wanted &s) { s.keyType = 1, s.mail = ""; }, device, 0, ""},
        {"a device certificate with a mail", [](CertPeer_Wanted &s) { s.keyType = 1; }, device, -10, ""},
        {"a Device key as owner", [](CertPeer_Wanted &s) { s.keyType = 1; }, owner, -11, ""},
        {"an owner key as device", [](CertPeer_Wanted &s) { s.mail = ""; }, device, -11,
         "WRN OwnerTrust Cert 0a0e0e00-0000-4000-8000-00000000000a: keyType 2 refused by the device predicate"},
    };
    const std::vector<Bytes> records = Records(rows, OwnerCert());
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        Parsed cert(records[i]);
        KeyPeer_CaptureLog();
        EXPECT_EQ(row.result, row.check(&cert));
        // An empty line means that the row makes no claim about the log, not that the log must be
        // silent.
        if (row.line[0]) {
            EXPECT_TRUE(KeyPeer_Logged(row.line)) << KeyPeer_LogText();
        }
        if (row.result == 0) {
            // A pass must leave the flag set on the key itself, although the check takes a pointer
            // to const. Nothing is asserted about the flag after a refusal.
            EXPECT_EQ(1, cert.k.verified);
        }
    }
    // A null key and an initialized but empty one get the same -1. The empty key is not reported
    // as unsigned, which would be -2.
    EXPECT_EQ(-1, OwnerTrust_VerifyOwnerCert(nullptr));
    ComPublicKey empty;
    ASSERT_EQ(0, ComPublicKey_Initialize(&empty, nullptr, 0));
    EXPECT_EQ(-1, OwnerTrust_VerifyOwnerCert(&empty));
}

// The same good certificate meets two different masters. The damaged one keeps the right id and
// fails when its key is needed (-4); the built-in one already fails on the signer id (-3).
TEST_F(CertChainTest, WithoutAUsableMasterNothingVerifies)
{
    Parsed cert(CertPeer_Record(OwnerCert()));
    // The master record names the master's id but does not parse.
    CertPeer_Wanted masterSpec;
    masterSpec.id = kMaster;
    masterSpec.key = master;
    masterSpec.keyType = 0;
    Bytes broken = CertPeer_Record(masterSpec);
    broken[broken.size() / 2] ^= 0xff;
    // Setting the damaged record still answers 0. The damage shows only when a verification needs
    // the master's key.
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(broken.data(), (uint32_t)broken.size()));
    EXPECT_EQ(-4, OwnerTrust_VerifyOwnerCert(&cert));
    EXPECT_TRUE(KeyPeer_Logged(std::string("ERR OwnerTrust Master public key (") + kMaster +
                               ") unavailable (result=-2) — cannot verify certs"))
        << KeyPeer_LogText();
    // The built-in master: the test master's certificates do not chain to it.
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(nullptr, 0));
    EXPECT_EQ(-3, OwnerTrust_VerifyOwnerCert(&cert));
}

// An owner certificate is refused once now is greater than its expiry. With now = 5000, an expiry
// of 5000 still passes, 5001 passes and 4999 gives -8.
TEST_F(CertChainTest, OwnerCertificatesExpireInMillisecondsAfterTheirLastOne)
{
    struct Row {
        const char *name;
        int64_t offset;  // expiry - now, ms
        bool clockSet;
        int result;
    };
    const Row rows[] = {
        {"expiry equals now", 0, true, 0},
        {"one ms after", 1, true, 0},
        {"one ms before", -1, true, -8},
        {"an expiry before the clock is set", 1000000, false, -9},
    };
    std::vector<CertPeer_Wanted> certs;
    for (const Row &row : rows) {
        certs.push_back(OwnerCert());
        // The sum is done in signed numbers so that the offset of -1 really subtracts, then it
        // goes back to the unsigned field.
        certs.back().expiry = (uint64_t)((int64_t)now + row.offset);
    }
    // These two follow the table's rows and are read below at index size(rows) and size(rows) + 1.
    // Anything added in between would shift them.
    certs.push_back(OwnerCert());  // no expiry
    certs.push_back(OwnerCert());  // no expiry, forged
    certs.back().signer = rogue;
    const std::vector<Bytes> records = CertPeer_Records(certs);
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        Parsed cert(records[i]);
        g_SystemTimeMS_IsSet = row.clockSet;
        EXPECT_EQ(row.result, OwnerTrust_VerifyOwnerCert(&cert));
    }
    g_SystemTimeMS_IsSet = 0;
    Parsed forever(records[std::size(rows)]);
    EXPECT_EQ(0, OwnerTrust_VerifyOwnerCert(&forever)) << "no expiry: judged on its signature alone";
    Parsed bad(records[std::size(rows) + 1]);
    // A missing clock does not skip the signature: without an expiry the forgery still gets -5,
    // not -9.
    EXPECT_EQ(-5, OwnerTrust_VerifyOwnerCert(&bad));
}

// Share certificates are signed by this unit's own device key.
class ShareCertTest : public CertChainTest {
protected:
    // The base must run first because it clears /etc/vesk; the public key file written here would
    // be lost otherwise.
    void SetUp() override
    {
        CertChainTest::SetUp();
        // A skip inside the base SetUp returns only from that function, so it has to be asked for
        // here before the device key is made.
        if (IsSkipped())
            return;
        deviceKey = CertPeer_DeviceKey(kUnit);
        // The device's public key file, as the core writes it.
        CertPeer_Wanted pub;
        pub.id = kUnit;
        pub.key = &deviceKey;
        pub.keyType = 1;
        devicePublic = CertPeer_Record(pub);
        // The record is binary. Building the string from a range of iterators keeps zero bytes
        // that a C string would stop at.
        ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(kUnit), std::string(devicePublic.begin(), devicePublic.end())));
    }
    // The device key's state and files go first, while the base has not yet cleared the device id
    // and the directory.
    void TearDown() override
    {
        OwnerTrust_Attest_Dispose();
        AuthKeys_RemoveFiles(kUnit);
        CertChainTest::TearDown();
    }
    // Not static like OwnerCert, because the signer is the address of this fixture's own
    // deviceKey. What it returns must not outlive the test.
    CertPeer_Wanted ShareCert()
    {
        CertPeer_Wanted s;
        s.id = kShare;
        s.key = owner;
        s.mail = "friend@example.test";
        s.keyType = 4;
        s.signerId = kUnit;
        s.signer = &deviceKey;
        return s;
    }
    CertPeer_Key deviceKey;
    Bytes devicePublic;
};

// Each record goes through both entry points, one that finds the device's public key by itself and
// one that is given it. Both must return the same code. A master signature is no substitute for
// the device's here: it gives -3.
TEST_F(ShareCertTest, TheDeviceChainChecksInOrderEachWithItsCode)
{
    struct Row {
        const char *name;
        void (*change)(CertPeer_Wanted &);
        int result;
    };
    const Row rows[] = {
        {"a good share certificate", [](CertPeer_Wanted &) {}, 0},
        {"unsigned", [](CertPeer_Wanted &s) { s.signerId = ""; }, -2},
        {"signed by the master", [](CertPeer_Wanted &s) { s.signerId = kMaster, s.signer = master; }, -3},
        {"version 2", [](CertPeer_Wanted &s) { s.version = 2; }, -6},
        {"no mail", [](CertPeer_Wanted &s) { s.mail = ""; }, -7},
        {"a forged signature", [](CertPeer_Wanted &s) { s.signer = rogue; }, -5},
        {"an owner key", [](CertPeer_Wanted &s) { s.keyType = 2; }, -11},
    };
    Parsed device(devicePublic);
    const std::vector<Bytes> records = Records(rows, ShareCert());
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        Parsed cert(records[i]);
        EXPECT_EQ(row.result, OwnerTrust_VerifyShareCert(&cert));
        EXPECT_EQ(row.result, OwnerTrust_VerifyShareCertWith(&cert, &device));
    }
    // The log was not restarted inside the loop, so this looks through the lines of all rows.
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust Share cert 5a5a0000-0000-4000-8000-000000000005: keyType 2 is not Share"));

    // The device key the caller supplies must be the device's.
    Parsed cert(records[0]);
    // This key parses well but carries kOwner's id instead of the unit's. It counts as no device
    // key at all, so the answer is -4 and not the -5 of a failed signature.
    Parsed other(CertPeer_Record(OwnerCert()));
    EXPECT_EQ(-4, OwnerTrust_VerifyShareCertWith(&cert, &other));
    EXPECT_TRUE(KeyPeer_Logged(std::string("ERR OwnerTrust Share cert: device public key (") + kUnit +
                               ") not supplied — cannot verify"));
    // Without the device's public key file there is nothing to check with.
    fs::remove(ComPublicKey_GetPath(kUnit));
    // The loop has already verified this certificate with the file in place. The -4 therefore also
    // shows that an earlier success does not stand in for the missing file.
    EXPECT_EQ(-4, OwnerTrust_VerifyShareCert(&cert));
    EXPECT_TRUE(KeyPeer_Logged(std::string("ERR OwnerTrust Share cert: device public key (") + kUnit +
                               ") unavailable — cannot verify"));
    // Without the device's private key the unit has no signer at all.
    OwnerTrust_Attest_Dispose();
    AuthKeys_RemoveFiles(kUnit);
    // The certificate and the supplied public key are the same good ones as in the loop, so only
    // the missing private key can cause this -4.
    EXPECT_EQ(-4, OwnerTrust_VerifyShareCertWith(&cert, &device));
}

// Share certificates count in seconds and are refused when the current second has reached the
// expiry. With now = 5999 ms the current second is 5: an expiry of 5 gives -8 and 6 passes.
TEST_F(ShareCertTest, ShareCertificatesExpireInSecondsAtTheirLastOne)
{
    Parsed device(devicePublic);
    const uint64_t seconds = now / 1000;
    struct Row {
        const char *name;
        // An absolute time in seconds, not an offset as in the owner test; 0 means no expiry and
        // needs no clock.
        uint64_t expiry;
        bool clockSet;
        int result;
    };
    const Row rows[] = {
        {"expiry equals the current second", seconds, true, -8},
        {"the next second", seconds + 1, true, 0},
        {"the clock is not set", seconds + 100, false, -9},
        {"no expiry, no clock", 0, false, 0},
    };
    std::vector<CertPeer_Wanted> certs;
    for (const Row &row : rows) {
        certs.push_back(ShareCert());
        certs.back().expiry = row.expiry;
    }
    const std::vector<Bytes> records = CertPeer_Records(certs);
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        Parsed cert(records[i]);
        g_SystemTimeMS_IsSet = row.clockSet;
        EXPECT_EQ(row.result, OwnerTrust_VerifyShareCertWith(&cert, &device));
    }
}

// Rows with two defects show the order here too. A signed Share key gives -8 before -4, a signed
// key without mail -4 before -5, a short key without mail -5 before -6, and a short key with the
// master's id -6 before -7.
TEST_F(CertChainTest, OwnerKeyIntakeRefusesInItsOrder)
{
    struct Row {
        const char *name;
        void (*change)(CertPeer_Wanted &);
        // With 0 a signed key is refused with -4; with 1 the signature is no obstacle and the
        // remaining checks still apply.
        int allowSigned;
        int result;
    };
    const Row rows[] = {
        {"an unsigned owner key", [](CertPeer_Wanted &s) { s.signerId = ""; }, 0, 0},
        {"a certificate where one is allowed", [](CertPeer_Wanted &) {}, 1, 0},
        {"a certificate where none is allowed", [](CertPeer_Wanted &) {}, 0, -4},
        {"version 2", [](CertPeer_Wanted &s) { s.version = 2; }, 1, -3},
        {"a Share key", [](CertPeer_Wanted &s) { s.keyType = 4; }, 1, -8},
        {"a signed Share key", [](CertPeer_Wanted &s) { s.keyType = 4; }, 0, -8},
        {"key type 0", [](CertPeer_Wanted &s) { s.keyType = 0, s.signerId = ""; }, 0, -8},
        {"signed and no mail", [](CertPeer_Wanted &s) { s.mail = ""; }, 0, -4},
        {"no mail", [](CertPeer_Wanted &s) { s.mail = "", s.signerId = ""; }, 0, -5},
        {"a 1024-bit key", [](CertPeer_Wanted &s) { s.key = small, s.signerId = ""; }, 0, -6},
        {"a 1024-bit key without mail", [](CertPeer_Wanted &s) { s.key = small, s.mail = ""; }, 1, -5},
        {"the nil id", [](CertPeer_Wanted &s) { s.id = "00000000-0000-0000-0000-000000000000", s.signerId = ""; }, 0, -7},
        {"the master's id", [](CertPeer_Wanted &s) { s.id = kMaster, s.signerId = ""; }, 0, -7},
        {"a 1024-bit key with the master's id", [](CertPeer_Wanted &s) { s.id = kMaster, s.key = small; }, 1, -6},
    };
    const std::vector<Bytes> records = Records(rows, OwnerCert());
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        const Bytes &blob = records[i];
        ComPublicKey out;
        ASSERT_EQ(0, ComPublicKey_Initialize(&out, nullptr, 0));
        EXPECT_EQ(row.result, OwnerTrust_Key_ParseOwnerKey(&out, blob.data(), (uint32_t)blob.size(), row.allowSigned));
        // The key may have been parsed well before a later check refused it, so this asks that
        // every refusal leaves the output without a valid key.
        EXPECT_EQ(row.result == 0 ? 1 : 0, ComPublicKey_IsValid(&out)) << "a refused key is not kept";
        ComPublicKey_Dispose(&out);
    }
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust Owner key intake: keyType 4 is not owner-class (Owner/Account/Team)"));

    ComPublicKey out;
    ASSERT_EQ(0, ComPublicKey_Initialize(&out, nullptr, 0));
    Bytes blob = CertPeer_Record(OwnerCert());
    // One flipped bit makes the parse fail. The log carries the parser's own -4, while intake
    // returns -2 and does not get as far as asking whether the key is signed.
    blob[20] ^= 1;
    EXPECT_EQ(-2, OwnerTrust_Key_ParseUnsignedOwnerKey(&out, blob.data(), (uint32_t)blob.size()));
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust Owner key intake: parse refused (-4)"));
    EXPECT_EQ(-1, OwnerTrust_Key_ParseOwnerKey(nullptr, blob.data(), (uint32_t)blob.size(), 1));
    EXPECT_EQ(-1, OwnerTrust_Key_ParseOwnerKey(&out, nullptr, 0, 1));
    ComPublicKey_Dispose(&out);
}

// The mail is compared with its letter case, so Owner@ does not match owner@. The key type is not
// compared: type 3 against a pending type 2 still matches.
TEST_F(CertChainTest, ACertificateMatchesItsPendingKeyOnlyInIdMailAndKey)
{
    CertPeer_Wanted pendingSpec = OwnerCert();
    pendingSpec.signerId = "";
    Parsed pending(CertPeer_Record(pendingSpec));
    struct Row {
        const char *name;
        void (*change)(CertPeer_Wanted &);
        int match;
    };
    const Row rows[] = {
        {"its certificate", [](CertPeer_Wanted &) {}, 1},
        {"another mail", [](CertPeer_Wanted &s) { s.mail = "Owner@example.test"; }, 0},
        {"another key", [](CertPeer_Wanted &s) { s.key = rogue; }, 0},
        {"another id", [](CertPeer_Wanted &s) { s.id = kShare; }, 0},
        {"another key type", [](CertPeer_Wanted &s) { s.keyType = 3; }, 1},
    };
    const std::vector<Bytes> records = Records(rows, OwnerCert());
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        Parsed cert(records[i]);
        EXPECT_EQ(row.match, OwnerTrust_CertMatchesPending(&cert, &pending));
    }
    // The answer is yes or no, so a null certificate is simply no match and not a negative code.
    EXPECT_EQ(0, OwnerTrust_CertMatchesPending(nullptr, &pending));

    // The blob helpers carry the record unchanged.
    uint8_t bytes[1024];
    // Goes in as the room in the buffer and comes back as the number of bytes written, which the
    // calls below use.
    uint32_t length = sizeof bytes;
    ASSERT_EQ(0, OwnerTrust_Key_ToBlob(&pending, bytes, &length));
    // The record is unsigned, so writing the same request a second time gives the same bytes to
    // compare with.
    EXPECT_EQ(Test_ToHex(CertPeer_Record(pendingSpec)), Test_ToHex(bytes, length));
    ComPublicKey back;
    ASSERT_EQ(0, ComPublicKey_Initialize(&back, nullptr, 0));
    EXPECT_EQ(0, OwnerTrust_Key_FromBlob(&back, bytes, length));
    EXPECT_EQ(1, OwnerTrust_CertMatchesPending(&back, &pending));
    EXPECT_EQ(-1, OwnerTrust_Key_FromBlob(&back, nullptr, length));
    EXPECT_EQ(-1, OwnerTrust_Key_ToBlob(&pending, nullptr, &length));
    ComPublicKey_Dispose(&back);
}

}  // namespace
