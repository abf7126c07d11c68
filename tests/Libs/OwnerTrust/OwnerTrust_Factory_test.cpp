// The factory console: its parser (command words, blanks, the line limit,
// base64 arguments), the provisioning sequence of a fresh unit end to end
// (public key, master id, certificate from openssl, verifier and the SPAKE2+
// loop test against the independent Python prover), the verifier blob's
// shape, and the wipe's policy against the real ownership record.

#include "Libs/OwnerTrust/OwnerTrust_Factory.h"

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/base64.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/cert_Peers.h"
#include "tests/peers/key_Peers.h"
#include "tests/peers/spake2p_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const char *const kMaster = CertPeer_MASTER_ID;
const char kUnit[] = "a3d1e733-0000-0000-0000-0242ac110007";
const char kOwner[] = "0a0e0e00-0000-4000-8000-000000000001";
// The verifier and the prover's share must both be derived from this one code, with the same salt
// and iteration count, or the confirmations of the loop test do not match.
const std::string kCode = "ABCDEFGHJKMNPQRS";

// The buffer has one byte more than base64_length gives, and the text is then cut to the count
// returned. A count of zero or less gives an empty string, so a failed encoding reaches the
// console as a command without argument.
std::string B64(const Bytes &b)
{
    std::string text(base64_length((uint32_t)b.size()) + 1, '\0');
    const int n = base64_encode_s(b.data(), (uint32_t)b.size(), text.data(), (int)text.size());
    text.resize(n > 0 ? (size_t)n : 0);
    return text;
}

Bytes Unb64(const std::string &text)
{
    // Decoded data is never longer than its base64 text, so the text's own length is room enough.
    // Input that does not decode comes back empty instead of failing here; callers notice through
    // the size or content they compare.
    Bytes b(text.size());
    const int n = base64_decode_s(text.c_str(), (uint32_t)text.size(), b.data(), (int)b.size());
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
}

// The verifier blob of the console: kind, salt length, iterations (u32
// little-endian), w0, L, salt.
Bytes Blob(const Spake2pPeer_Verifier &v, const Bytes &salt, uint32_t iterations, int saltLengthByte = -1)
{
    Bytes b = {1, (uint8_t)(saltLengthByte < 0 ? salt.size() : saltLengthByte)};
    // Lowest byte first: 10000 is 0x2710 and goes out as 10 27 00 00.
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(iterations >> (8 * i)));
    b.insert(b.end(), v.w0.begin(), v.w0.end());
    b.insert(b.end(), v.L.begin(), v.L.end());
    b.insert(b.end(), salt.begin(), salt.end());
    return b;
}

struct Reply {
    int code;
    std::string text;
};

Reply Console(const std::string &line)
{
    char reply[4096];
    // The text is read up to its first zero byte, so the buffer is filled with a non-zero
    // character beforehand. A terminator found later was then written by the console and not left
    // over in the stack memory.
    std::memset(reply, 'x', sizeof reply);
    Reply r;
    r.code = OwnerTrust_Factory_Execute(line.c_str(), reply, sizeof reply);
    r.text = reply;
    return r;
}

// ResetAnswer is a plain function pointer to the module, so its answer and its call count live in
// these statics. SetUp puts both back before each test.
int s_ResetAnswer = 1;
int s_ResetAsked = 0;
int Yes(void *)
{
    return 1;
}
int ResetAnswer(void *)
{
    s_ResetAsked++;
    return s_ResetAnswer;
}

class FactoryTest : public ::testing::Test {
protected:
    // The folder is emptied first, so a verifier, certificate or ownership record left by an
    // aborted run cannot reach this test. The device id has to be set as well, because the loop
    // test uses it as the unit's identity.
    void SetUp() override
    {
        fs::remove_all(Platform_Path("/etc/vesk"));
        ASSERT_EQ(1, ComID_Parse(kUnit, &g_VeskCore.deviceId));
        TrustOwners_Start();
        KeyPeer_CaptureLog();
        s_ResetAnswer = 1;
        s_ResetAsked = 0;
    }
    void TearDown() override
    {
        KeyPeer_StopLog();
        // Initializing the console again clears its wiped-this-boot flag, which would otherwise
        // stay set for the next test in the same process.
        OwnerTrust_Factory_Initialize();
        OwnerTrust_Attest_Dispose();
        OwnerTrust_Module_Dispose();
        TrustOwners_Stop();
        ComID_Clear(&g_VeskCore.deviceId);
        fs::remove_all(Platform_Path("/etc/vesk"));
    }
    static std::string VerifierFile() { return Platform_Path(OwnerTrust_Passcode_VerifierPath); }
    // Needs the Python prover to derive the verifier, so callers check for its packages first. The
    // 16-byte salt and 10000 iterations are accepted, while 15 bytes or 9999 iterations are
    // refused.
    void Provision()
    {
        const Bytes salt = Test_ByteVector(16, 1);
        const Reply r = Console("factory.verifier " + B64(Blob(Spake2pPeer_Derive(kCode, salt, 10000), salt, 10000)));
        ASSERT_EQ(0, r.code) << r.text;
    }
    // Only the reset callback varies between callers; admit agrees to everything. Standard output
    // is captured around the registration and dropped, to keep it out of the test's own output.
    void Register(int (*resetAllowed)(void *))
    {
        OwnerTrust_Module m = {};
        ASSERT_EQ(0, uuid_Parse(&m.deviceType, VESKCORE_DEVICE_TYPE));
        m.permissive = 1;
        m.admit = Yes;
        m.resetAllowed = resetAllowed;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(0, OwnerTrust_RegisterModule(&m));
        ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(FactoryTest, ParsingCommandWordsBlanksAndArguments)
{
    struct Row {
        const char *name;
        std::string line;
        int code;
        std::string reply;  // "" unchecked
    };
    // The reply on the host platform, where each reported protection reads 0 and the encryption
    // mode is HOST. It is compared as a whole, so a new or reordered field has to be changed here
    // too.
    const std::string audit =
        "OK audit secure_boot=0 secure_boot_release=0 flash_enc=0 flash_enc_mode=HOST flash_enc_release=0";
    // The codes tell the stages apart: -2 when no command word matches, -1 for a missing argument
    // or a line that is too long, -4 when the argument does not decode to acceptable bytes. The
    // word factory.audit has 13 characters, so 2035 blanks make a line of exactly 2048, which
    // passes, and one more blank fails although blanks carry no meaning. The 1025-byte certificate
    // takes about 1368 characters of base64, well inside the line limit, so it is its decoded size
    // that is refused.
    const Row rows[] = {
        {"the audit", "factory.audit", 0, audit},
        {"blanks around it", " \t factory.audit \t\r\n", 0, audit},
        {"an argument it does not use", "factory.audit now", 0, audit},
        {"a letter appended", "factory.audits", -2, "ERR -2"},
        {"a word that is a prefix", "factory.pubkeyx", -2, "ERR -2"},
        {"a word before its prefix", "factory", -2, "ERR -2"},
        {"unknown", "reboot", -2, "ERR -2"},
        {"empty", "", -2, "ERR -2"},
        {"upper case", "FACTORY.AUDIT", -2, "ERR -2"},
        {"2048 characters", "factory.audit" + std::string(2048 - 13, ' '), 0, audit},
        {"2049 characters", "factory.audit" + std::string(2049 - 13, ' '), -1, "ERR -1"},
        {"a certificate without argument", "factory.cert", -1, "ERR -1"},
        {"a certificate with blanks only", "factory.cert   \t ", -1, "ERR -1"},
        {"a certificate that is not base64", "factory.cert !!!!", -4, "ERR -4"},
        {"base64 with a blank inside", "factory.cert AAAA AAAA", -4, "ERR -4"},
        {"base64 that decodes to nothing", "factory.cert ====", -4, "ERR -4"},
        {"a certificate over 1024 bytes", "factory.cert " + B64(Bytes(1025, 1)), -4, "ERR -4"},
        {"a verifier without argument", "factory.verifier", -1, "ERR -1"},
        {"a step without argument", "factory.pake.step", -1, "ERR -1"},
        {"a step that is not base64", "factory.pake.step #", -4, "ERR -4"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Reply r = Console(row.line);
        EXPECT_EQ(row.code, r.code);
        EXPECT_EQ(row.reply, r.text);
    }
    // Eight bytes hold "ERR -1" with its terminator. A null line is answered like any other bad
    // line, with a reply as well as a code.
    char reply[8];
    EXPECT_EQ(-1, OwnerTrust_Factory_Execute(nullptr, reply, sizeof reply));
    EXPECT_STREQ("ERR -1", reply);
    // A size of 5 leaves room for four characters and the terminator. The code stays 0, so a
    // caller cannot tell from it that the reply was cut; with no buffer at all the command still
    // runs.
    EXPECT_EQ(0, OwnerTrust_Factory_Execute("factory.audit", reply, 5));
    EXPECT_STREQ("OK a", reply) << "truncated to the buffer";
    EXPECT_EQ(0, OwnerTrust_Factory_Execute("factory.audit", nullptr, 0));

    // The match returns a pointer to the argument behind the blanks, and blanks inside the
    // argument stay. An empty string means the word matched without an argument, while null means
    // it did not match, so callers must keep the two apart.
    EXPECT_STREQ("x y", OwnerTrust_Factory_Match("factory.cert \t x y", "factory.cert"));
    EXPECT_STREQ("", OwnerTrust_Factory_Match("factory.cert", "factory.cert"));
    EXPECT_EQ(nullptr, OwnerTrust_Factory_Match("factory.certs x", "factory.cert"));
}

TEST_F(FactoryTest, HelpListsTheCommands)
{
    const std::string help =
        "OK factory console commands (OwnerTrust PRD 08 §6.1):\n"
        "  factory.pubkey            emit the device public key            (step 1)\n"
        "  factory.root              emit the baked masterkey (root) uuid\n"
        "  factory.cert <b64>        store masterkey-signed key -> certs/<uuid>.public (step 2)\n"
        "  factory.verifier <b64>    write the commissioning verifier      (step 3)\n"
        "  factory.pake.begin        begin a SPAKE2+ prove-the-loop session (step 4)\n"
        "  factory.pake.step <b64>   advance / confirm the handshake\n"
        "  factory.wipe              erase the ENTIRE filesystem (incl. keys) and reboot\n"
        "  factory.audit             report secure-boot/flash-encryption eFuse state (step 5)\n"
        "  help                      this list";
    for (const char *line : {"help", "?", " help extra"}) {
        SCOPED_TRACE(line);
        const Reply r = Console(line);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ(help, r.text);
    }
    // The question mark obeys the same rule as the longer words: it must be followed by a blank or
    // the end of the line.
    EXPECT_EQ(-2, Console("?x").code);
}

TEST_F(FactoryTest, TheProvisioningSequenceOfAFreshUnit)
{
    KEYPEER_REQUIRE_OPENSSL();
    if (!Test_PythonHas("ecdsa") || !Test_PythonHas("cryptography"))
        TEST_PEER_MISSING() << "the Python prover needs python3-ecdsa and python3-cryptography";
    const CertPeer_Key &master = CertPeer_InstallTestMaster();
    const CertPeer_Key device = CertPeer_DeviceKey(kUnit);
    CertPeer_Wanted pub;
    pub.id = kUnit;
    pub.key = &device;
    pub.keyType = 1;
    CertPeer_Wanted certSpec = pub;
    certSpec.signerId = kMaster;
    certSpec.signer = &master;
    // Both records hold the same device key. The first is unsigned and serves as the unit's public
    // key file; the second carries the master's signature and is the certificate that comes back
    // in step 2.
    const std::vector<Bytes> made = CertPeer_Records({pub, certSpec});
    ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(kUnit), std::string(made[0].begin(), made[0].end())));
    ASSERT_EQ(-4, OwnerTrust_Attest_Initialize()) << "a fresh unit has no certificate yet";

    // Step 1: the device public key goes out; the master signs it.
    Reply r = Console("factory.pubkey");
    ASSERT_EQ(0, r.code) << r.text;
    ASSERT_EQ("OK ", r.text.substr(0, 3));
    // The three characters skipped are "OK ". What follows is the whole public key record, byte
    // for byte as it was stored, not just the bare key.
    EXPECT_EQ(Test_ToHex(made[0]), Test_ToHex(Unb64(r.text.substr(3))));
    r = Console("factory.root");
    EXPECT_EQ(std::string("OK ") + kMaster, r.text);

    // Step 2: the certificate comes back.
    EXPECT_EQ("ERR -5", Console("factory.cert " + B64(made[0])).text) << "an unsigned key is refused";
    r = Console("factory.cert " + B64(made[1]));
    EXPECT_EQ("OK", r.text);
    // Attestation failed to start above for want of a certificate. Storing one through the console
    // is enough to make it valid, with no second initialization.
    EXPECT_EQ(1, OwnerTrust_Attest_IsValid());

    // Step 3: the verifier.
    const Bytes salt = Test_ByteVector(20, 2);
    // Salt length and iteration count differ from the 16 and 10000 used elsewhere in these tests,
    // so the loop test succeeds only if the unit takes both from the blob.
    const Spake2pPeer_Verifier v = Spake2pPeer_Derive(kCode, salt, 12000);
    EXPECT_EQ("OK", Console("factory.verifier " + B64(Blob(v, salt, 12000))).text);
    EXPECT_EQ(1, OwnerTrust_Passcode_IsProvisioned());

    // Step 4: the loop test with the app's share and confirmation.
    for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ("OK", Console("factory.pake.begin").text);
        const Spake2pPeer_Share share = Spake2pPeer_MakeShare(kCode, salt, 12000);
        r = Console("factory.pake.step " + B64(share.X));
        ASSERT_EQ(0, r.code) << r.text;
        const Bytes answer = Unb64(r.text.substr(3));
        // The answer is the unit's share, a 65-byte uncompressed point, followed by its 32-byte
        // confirmation, which is why the confirmation is read from offset 65.
        ASSERT_EQ(97u, answer.size());
        const Spake2pPeer_Answer app =
            Spake2pPeer_Finish(kCode, salt, 12000, ComID_ToShortString(&g_VeskCore.deviceId), share, answer.data(),
                               answer.data() + 65);
        // The app checks the unit's confirmation before it sends its own, so a mismatch in code,
        // salt, iterations or identity shows up here and not as a refused second step.
        ASSERT_TRUE(app.cBOk);
        Bytes cA = app.cA;
        if (attempt == 1)
            cA[31] ^= 1;
        r = Console("factory.pake.step " + B64(cA));
        EXPECT_EQ(attempt == 0 ? "OK" : "ERR -5", r.text);
        EXPECT_EQ("ERR -5", Console("factory.pake.step " + B64(cA)).text) << "the session has ended either way";
    }

    // Step 5.
    EXPECT_EQ(0, Console("factory.audit").code);
}

TEST_F(FactoryTest, TheVerifierBlobMustHaveItsShape)
{
    if (!Test_PythonHas("ecdsa") || !Test_PythonHas("cryptography"))
        TEST_PEER_MISSING() << "the Python prover needs python3-ecdsa and python3-cryptography";
    const Bytes salt = Test_ByteVector(16, 3);
    const Spake2pPeer_Verifier v = Spake2pPeer_Derive(kCode, salt, 10000);
    const Bytes good = Blob(v, salt, 10000);
    // 1 for the kind, 1 for the salt length, 4 for the iterations, 32 for w0, 65 for L and 16 for
    // the salt.
    ASSERT_EQ(119u, good.size());
    struct Row {
        const char *name;
        Bytes blob;
        int code;
    };
    // Lengths give -4 and contents give -5. Salts of 15 and 33 bytes are refused even though their
    // blobs agree with their own length byte (103 + 15 = 118, 103 + 33 = 136), so the salt's range
    // is checked apart from the total. A length byte of 17 would need 120 bytes and has 119. In
    // the last row, L starts at offset 38 and its 65 bytes end at 102, so the flipped bit is the
    // lowest one of the point's y coordinate.
    const Row rows[] = {
        {"118 bytes", Bytes(good.begin(), good.end() - 1), -4},
        {"120 bytes with salt length 16", [&] { Bytes b = good; b.push_back(0); return b; }(), -4},
        {"salt length 15 in 118 bytes", Blob(v, Bytes(salt.begin(), salt.end() - 1), 10000), -4},
        {"salt length 33 in 136 bytes", Blob(v, Bytes(33, 1), 10000), -4},
        {"salt length 17 in 119 bytes", Blob(v, salt, 10000, 17), -4},
        {"9999 iterations", Blob(v, salt, 9999), -5},
        {"kind 2", [&] { Bytes b = good; b[0] = 2; return b; }(), -5},
        {"L off the curve", [&] { Bytes b = good; b[6 + 32 + 64] ^= 1; return b; }(), -5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.code, Console("factory.verifier " + B64(row.blob)).code);
        // No row may leave a file behind. Besides being wrong in itself, a stored verifier would
        // make the following rows fail with -3, as already provisioned, before their own fault was
        // looked at.
        EXPECT_FALSE(fs::exists(VerifierFile()));
    }
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust Refusing to provision an invalid commissioning verifier (-5)"));

    ASSERT_EQ(0, Console("factory.verifier " + B64(good)).code);
    const std::string stored = Test_ReadFile(VerifierFile());
    // The stored file is compared with one built independently by the peer from the same values,
    // so this fixes the format on disk and not just that something was written.
    EXPECT_EQ(Test_ToHex(Spake2pPeer_File(1, 16, 10000, v.w0, v.L, salt)), Test_ToHex(stored));
    // Provisioned once: refused even on an Unowned unit.
    EXPECT_EQ(OwnerTrustState_Unowned, OwnerTrust_GetState());
    EXPECT_EQ(-3, Console("factory.verifier " + B64(good)).code);
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust factory.verifier: refused — this unit is already provisioned (run "
                               "factory.wipe first; re-commissioning is re-manufacture, PP §14)"));
    // An armed session verifier counts as provisioned too.
    fs::remove(VerifierFile());
    ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode(kCode.c_str(), 10000));
    EXPECT_EQ(-3, Console("factory.verifier " + B64(good)).code);
}

TEST_F(FactoryTest, ALoopTestNeedsAVerifierAndABegin)
{
    EXPECT_EQ("ERR -5", Console("factory.pake.begin").text) << "nothing provisioned";
    // The argument has the length and the leading 4 of an uncompressed point, so it passes
    // decoding and the refusal comes from the absent session.
    EXPECT_EQ("ERR -5", Console("factory.pake.step " + B64(Bytes(65, 4))).text) << "no session begun";
    EXPECT_EQ("ERR -5", Console("factory.pubkey").text) << "no device public key";
}

TEST_F(FactoryTest, TheWipeFollowsTheModuleOnceTheUnitHasOwners)
{
    if (!Test_PythonHas("ecdsa") || !Test_PythonHas("cryptography"))
        TEST_PEER_MISSING() << "the Python prover needs python3-ecdsa and python3-cryptography";
    // Unowned: wiped without asking any module (none is registered).
    Provision();
    // Three files are placed to mark out the reach of the wipe: the verifier and its temporary
    // sibling must go, the public key must stay.
    ASSERT_TRUE(Test_WriteFile(VerifierFile() + ".tmp", "scratch"));
    ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(kUnit), "kept"));
    EXPECT_EQ(0, OwnerTrust_Factory_WipedThisBoot());
    EXPECT_EQ("OK", Console("factory.wipe").text);
    EXPECT_EQ(1, OwnerTrust_Factory_WipedThisBoot());
    EXPECT_FALSE(fs::exists(VerifierFile()));
    EXPECT_FALSE(fs::exists(VerifierFile() + ".tmp"));
    EXPECT_EQ("kept", Test_ReadFile(ComPublicKey_GetPath(kUnit))) << "nothing else is removed";
    // Stands in for a reboot, since the flag lasts until the console is initialized again.
    OwnerTrust_Factory_Initialize();
    EXPECT_EQ(0, OwnerTrust_Factory_WipedThisBoot());

    // With an owner and no module: refused.
    Provision();
    // A pending owner already counts: the owner count is 1 and the unit no longer passes as
    // Unowned, so the wipe now depends on a module.
    ASSERT_EQ(0, TrustOwners_AddPending(kOwner));
    EXPECT_EQ("ERR -3", Console("factory.wipe").text);
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust factory.wipe: refused — the module's reset conditions are not met (PP §13)"));
    EXPECT_EQ(1, OwnerTrust_OwnerCount());
    EXPECT_TRUE(fs::exists(VerifierFile()));
    // A refused wipe changes nothing: owner and verifier are still there and the flag stays clear,
    // so the permission is settled before the flag is set.
    EXPECT_EQ(0, OwnerTrust_Factory_WipedThisBoot());

    // A module that says no, then yes.
    Register(ResetAnswer);
    s_ResetAnswer = 0;
    EXPECT_EQ("ERR -3", Console("factory.wipe").text);
    // The module is asked exactly once for each wipe command.
    EXPECT_EQ(1, s_ResetAsked);
    s_ResetAnswer = 2;  // any answer but 0 allows
    EXPECT_EQ("OK", Console("factory.wipe").text);
    EXPECT_EQ(0, OwnerTrust_OwnerCount());
    EXPECT_FALSE(fs::exists(VerifierFile()));
}

TEST_F(FactoryTest, AWipeWhoseResetCannotBeSavedFails)
{
    // The trust store cannot take the empty record: a folder stands in the way.
    fs::remove(OwnerTrust_Store_Path());
    // The entry inside keeps the folder from being empty, so a plain remove of the path fails as
    // well as writing a file there.
    fs::create_directories(std::string(OwnerTrust_Store_Path()) + "/in-the-way");
    EXPECT_EQ("ERR -5", Console("factory.wipe").text);
    // Only the start of the message is matched, which leaves the error number from the reset open.
    EXPECT_TRUE(KeyPeer_LogText().find("ERR OwnerTrust factory.wipe: OwnerTrust_Reset failed (") != std::string::npos)
        << KeyPeer_LogText();
    EXPECT_EQ(1, OwnerTrust_Factory_WipedThisBoot()) << "the flag is set before the reset is tried";
}

}  // namespace
