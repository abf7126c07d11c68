// Setup codes, verifiers and passcode sessions: the normalisation table,
// derivation and whole exchanges against an independent Python prover
// (tests/peers/spake2p_prover.py) with random codes, the verifier file's
// bytes against the Python writer, its sizes and detail codes, the iteration
// floor, the file's mode and replacement rules, failing writes, the session's
// phases and poisoning, and the buffers after a failed exchange.

#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"

#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/crypto.h"
#include "tests/peers/key_Peers.h"
#include "tests/peers/spake2p_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The 32 characters a canonical code may use: the digits and the capitals without I, L, O and U.
// RandomCode picks by a remainder of 32, so the array has to keep exactly 32 characters; its
// closing zero at index 32 is then out of reach.
const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// ---- the Python prover ------------------------------------------------------------------

std::string RandomCode(uint32_t seed)
{
    // One character per byte, so 16 bytes give a code of canonical length. The cast matters where
    // char is signed: 0xff would be -1 and index before the alphabet, while 255 % 32 is 31, the
    // 'Z'.
    std::string bytes = Test_Bytes(16, seed), code;
    for (char c : bytes)
        code += kAlphabet[(uint8_t)c % 32];
    return code;
}

// A valid verifier derived by the Python side from a code.
OwnerTrustVerifier PythonVerifier(const std::string &code, const Bytes &salt, uint32_t iterations)
{
    // The copies of w0 and L are cut to what Python returned, so a short answer leaves zero bytes
    // and a failing comparison, not a read past the vector. The salt is copied whole and has to
    // fit its field; the callers here pass 16, 24 or 32 bytes.
    const Spake2pPeer_Verifier derived = Spake2pPeer_Derive(code, salt, iterations);
    OwnerTrustVerifier v = {};
    v.version = 1;
    v.kind = 1;
    v.saltLength = (uint8_t)salt.size();
    v.iterations = iterations;
    std::memcpy(v.w0, derived.w0.data(), std::min<size_t>(32, derived.w0.size()));
    std::memcpy(v.L, derived.L.data(), std::min<size_t>(65, derived.L.size()));
    std::memcpy(v.salt, salt.data(), salt.size());
    return v;
}

// saltLengthByte changes just the number written into the file, while the salt bytes stay those of
// the record: 17 on a 16-byte salt gives a file that claims more than it holds. The record's kind
// is not handed to the writer.
Bytes PythonFile(const OwnerTrustVerifier &v, int saltLengthByte = -1)
{
    return Spake2pPeer_File(v.version, saltLengthByte < 0 ? v.saltLength : saltLengthByte, v.iterations,
                            Bytes(v.w0, v.w0 + 32), Bytes(v.L, v.L + 65), Bytes(v.salt, v.salt + v.saltLength));
}

// The prover is handed the unit's id as text, while the unit's own session calls take none. Both
// sides therefore depend on the g_VeskCore.deviceId that SetUp fills in before a test runs.
std::string Device()
{
    return ComID_ToShortString(&g_VeskCore.deviceId);
}

// Reads the salt out of the session's own verifier, so the prover derives from whatever the
// session began on, be it the armed slot or the file.
Bytes SaltOf(const OwnerTrustPasscodeSession &session)
{
    return Bytes(session.verifier.salt, session.verifier.salt + session.verifier.saltLength);
}

std::string VerifierFile()
{
    return Platform_Path(OwnerTrust_Passcode_VerifierPath);
}

// Compares raw bytes, so on a whole struct it also covers padding and unused array space. A wipe
// that cleared the named fields one by one could fail it.
bool AllZero(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// The hook receives just the step and a string, so the step to break and the errno to report reach
// it through these two variables. They have to be set before the hook is installed.
int s_FailStep = 0;
int s_FailErrno = 0;
// A nonzero return makes the step fail with that errno; 0 lets the step run as usual.
int FailOneStep(FileStep step, const char *)
{
    return step == s_FailStep ? s_FailErrno : 0;
}

// Gives a test a unit with a fixed id, no verifier file, no armed slot and a captured log. The id,
// the slot, the step hook and the files under /etc/vesk are process-wide, so SetUp and TearDown
// both clear what a neighbouring test could leave there.
class PasscodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Test_PythonHas("ecdsa") || !Test_PythonHas("cryptography"))
            TEST_PEER_MISSING() << "the Python prover needs python3-ecdsa and python3-cryptography";
        ComID_Clear(&g_VeskCore.deviceId);
        const uint8_t prefix[4] = {0xa3, 0xd1, 0xe7, 0x33}, mac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
        std::memcpy(g_VeskCore.deviceId.prefix, prefix, 4);
        std::memcpy(g_VeskCore.deviceId.mac, mac, 6);
        // A verifier file left by an earlier run would make the unit count as provisioned from the
        // start, and the tests that expect an unprovisioned unit would fail.
        fs::remove_all(Platform_Path("/etc/vesk"));
        TrustOwners_Start();
        KeyPeer_CaptureLog();
        salt = Test_ByteVector(16, 3);
        // 10000 iterations is the lowest count the unit accepts; 9999 is refused throughout these
        // tests.
        verifier = PythonVerifier(code, salt, 10000);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown after a skipped SetUp or a fatal assertion too. Clearing the
        // hook first keeps an injected failure from reaching the clean-up below or the next test.
        g_File_StepHook = nullptr;
        // An armed slot wins over the verifier file, so one left behind would decide the exchanges
        // of the next test.
        OwnerTrust_Passcode_DisarmSessionVerifier();
        KeyPeer_StopLog();
        TrustOwners_Stop();
        fs::remove_all(Platform_Path("/etc/vesk"));
        ComID_Clear(&g_VeskCore.deviceId);
    }

    // One whole exchange against the Python prover knowing `proverCode`;
    // the unit's session begins on whatever verifier is provisioned.
    void Exchange(const std::string &proverCode, bool expectMatch)
    {
        // A fatal assertion in this helper returns from the helper alone; the calling test goes on
        // with its next line.
        OwnerTrustPasscodeSession session = {};
        ASSERT_EQ(0, OwnerTrust_Passcode_BeginSession(&session));
        // Hides the fixture's salt on purpose: a verifier armed from a typed code has a salt of
        // its own, and the prover has to use that one.
        const Bytes salt = SaltOf(session);
        const uint32_t iterations = session.verifier.iterations;
        const Spake2pPeer_Share share = Spake2pPeer_MakeShare(proverCode, salt, iterations);
        uint8_t out[97];
        size_t outLength = 0;
        // The unit cannot tell yet whether the prover knows the code, so this step succeeds for a
        // wrong code as well. Its 97 bytes are the unit's 65-byte share followed by its 32-byte
        // confirmation, which is why Finish gets out and out + 65.
        ASSERT_EQ(0, OwnerTrust_Passcode_Step(&session, share.X.data(), share.X.size(), out, &outLength));
        ASSERT_EQ(97u, outLength);
        EXPECT_EQ(OwnerTrustPasscode_ShareAnswered, session.phase);

        const Spake2pPeer_Answer answer = Spake2pPeer_Finish(proverCode, salt, iterations, Device(), share, out, out + 65);
        EXPECT_EQ(expectMatch, answer.cBOk) << "the prover's view of the unit's confirmation";
        if (expectMatch) {
            // The prover's confirmation ends the exchange. The unit has nothing left to send,
            // hence the length of 0, and only from here does SessionKey hand out a key.
            ASSERT_EQ(0, OwnerTrust_Passcode_Step(&session, answer.cA.data(), answer.cA.size(), out, &outLength));
            EXPECT_EQ(0u, outLength);
            EXPECT_EQ(OwnerTrustPasscode_Confirmed, session.phase);
            uint8_t key[32];
            ASSERT_EQ(0, OwnerTrust_Passcode_SessionKey(&session, key));
            EXPECT_EQ(Test_ToHex(answer.key), Test_ToHex(key, 32));
        } else {
            // A prover with another code has no right confirmation to give.
            Bytes guess(32, 0x5a);
            // -6 means a confirmation of the right size at the right time that does not match; a
            // wrong size or phase gives -4 instead.
            EXPECT_EQ(-6, OwnerTrust_Passcode_Step(&session, guess.data(), guess.size(), out, &outLength));
        }
        OwnerTrust_Passcode_EndSession(&session);
        EXPECT_TRUE(AllZero(&session, sizeof session));
    }

    const std::string code = "ABCDEFGHJKMNPQRS";
    Bytes salt;
    OwnerTrustVerifier verifier;
};

// ---- setup codes ----------------------------------------------------------------------------

TEST(OwnerTrustPasscode, NormalisationTable)
{
    struct Row {
        const char *typed;
        const char *canonical;  // none: refused
    };
    // Case is folded, blanks and dashes are dropped, o becomes 0, and i and l become 1. So
    // "oOiI-lL00-0011-1122" reads 0011, 1100, 0011, 1122. The 16 characters are counted after
    // that, which is why sixteen dashes are refused.
    const Row rows[] = {
        {"abcd-efgh-jkmn-pqrs", "ABCDEFGHJKMNPQRS"},
        {"ABCDEFGHJKMNPQRS", "ABCDEFGHJKMNPQRS"},
        {" abcd efgh\tjkmn\r\npqrs\n", "ABCDEFGHJKMNPQRS"},
        {"oOiIlL0000-1111-2222", "001111000011112222"},  // 18 accepted: refused below
        {"oOiI-lL00-0011-1122", "0011110000111122"},
        {"0123456789abcdef", "0123456789ABCDEF"},
        {"ghjkmnpqrstvwxyz", "GHJKMNPQRSTVWXYZ"},
        {"ABCDEFGHJKMNPQRU", nullptr},   // U is not in the alphabet
        {"uBCDEFGHJKMNPQRS", nullptr},
        {"ABCDEFGHJKMNPQR", nullptr},    // 15
        {"ABCDEFGHJKMNPQRST", nullptr},  // 17
        {"ABCDEFGH_JKMNPQRS", nullptr},
        {"ABCDEFGHJKMNPQRS.", nullptr},
        {"", nullptr},
        {"----------------", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.typed);
        char out[17];
        // Filled with 'x' so that a refusal which leaves the buffer untouched is told apart from
        // one that zeroes its 17 bytes.
        std::memset(out, 'x', sizeof out);
        // A row is a refusal when it has no canonical text or one that is not 16 long; the
        // 18-character row falls under the second case.
        const bool accept = row.canonical && std::strlen(row.canonical) == 16;
        EXPECT_EQ(accept ? 0 : -1, OwnerTrust_Passcode_Normalize(row.typed, out));
        if (accept)
            EXPECT_STREQ(row.canonical, out);
        else
            EXPECT_TRUE(AllZero(out, sizeof out)) << "the output is zeroed";
    }
    char out[17];
    EXPECT_EQ(-1, OwnerTrust_Passcode_Normalize(nullptr, out));
    EXPECT_EQ(-1, OwnerTrust_Passcode_Normalize("ABCDEFGHJKMNPQRS", nullptr));
}

// This check converts nothing. The lower-case and the dashed code here are both accepted by
// Normalize, and a final O would become 0 there, yet IsCanonical answers 0 for the three of them.
TEST(OwnerTrustPasscode, CanonicalMeansExactlySixteenAlphabetCharactersUnchanged)
{
    EXPECT_EQ(1, OwnerTrust_Passcode_IsCanonical("ABCDEFGHJKMNPQRS"));
    EXPECT_EQ(1, OwnerTrust_Passcode_IsCanonical("0123456789VWXYZ0"));
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("abcdefghjkmnpqrs")) << "no normalisation";
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("ABCD-EFGH-JKMN-PQRS"));
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("ABCDEFGHJKMNPQRO"));
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("ABCDEFGHJKMNPQR"));
    EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical(nullptr));
}

TEST_F(PasscodeTest, DerivationMatchesThePythonSideAndRefusesBadArguments)
{
    uint8_t w0[32], L[65];
    ASSERT_EQ(0, OwnerTrust_Passcode_Derive(code.c_str(), salt.data(), salt.size(), 10000, w0, L));
    EXPECT_EQ(Test_ToHex(verifier.w0, 32), Test_ToHex(w0, 32));
    EXPECT_EQ(Test_ToHex(verifier.L, 65), Test_ToHex(L, 65));

    // Salts of 16 to 32 bytes are allowed, so 15 and 33 are the nearest lengths outside the range.
    const Bytes salt33(33, 1), salt15(15, 1);
    struct Row {
        const char *name;
        const char *code;
        const Bytes *salt;
        uint32_t iterations;
    };
    const Row rows[] = {
        {"no code", nullptr, &salt, 10000},
        {"not canonical", "abcdefghjkmnpqrs", &salt, 10000},
        {"salt of 15", code.c_str(), &salt15, 10000},
        {"salt of 33", code.c_str(), &salt33, 10000},
        {"9999 iterations", code.c_str(), &salt, 9999},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Derive answers -1 for each of these faults; the codes that tell the fields apart belong
        // to Validate.
        EXPECT_EQ(-1, OwnerTrust_Passcode_Derive(row.code, row.salt->data(), row.salt->size(), row.iterations, w0, L));
    }
}

// ---- verifiers ------------------------------------------------------------------------------

TEST_F(PasscodeTest, ValidationCodes)
{
    EXPECT_EQ(0, OwnerTrust_Passcode_Validate(&verifier));
    struct Row {
        const char *name;
        void (*change)(OwnerTrustVerifier &);
        int code;
    };
    // Each row spoils a fresh copy of a valid verifier. The version row moves kind along with it,
    // so the two still agree and -2 can come from the version alone. Flipping the last bit of L
    // keeps its length and leading byte but moves the point off the curve.
    const Row rows[] = {
        {"version 2", [](OwnerTrustVerifier &v) { v.version = 2, v.kind = 2; }, -2},
        {"kind differs", [](OwnerTrustVerifier &v) { v.kind = 2; }, -3},
        {"salt of 15", [](OwnerTrustVerifier &v) { v.saltLength = 15; }, -4},
        {"salt of 33", [](OwnerTrustVerifier &v) { v.saltLength = 33; }, -4},
        {"9999 iterations", [](OwnerTrustVerifier &v) { v.iterations = 9999; }, -5},
        {"w0 zero", [](OwnerTrustVerifier &v) { std::memset(v.w0, 0, 32); }, -6},
        {"L zero", [](OwnerTrustVerifier &v) { std::memset(v.L, 0, 65); }, -7},
        {"L off the curve", [](OwnerTrustVerifier &v) { v.L[64] ^= 1; }, -7},
        {"L compressed", [](OwnerTrustVerifier &v) { v.L[0] = 2; }, -7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        OwnerTrustVerifier v = verifier;
        row.change(v);
        EXPECT_EQ(row.code, OwnerTrust_Passcode_Validate(&v));
    }
    EXPECT_EQ(-1, OwnerTrust_Passcode_Validate(nullptr));
}

TEST_F(PasscodeTest, TheFileIsThePythonWritersBytesWithModeOwnerOnly)
{
    for (size_t n : {size_t(16), size_t(24), size_t(32)}) {
        SCOPED_TRACE(n);
        // Salt length, salt bytes and iteration count all vary with n, for example 10024
        // iterations for 24 bytes, so a file left over from the previous round cannot pass.
        OwnerTrustVerifier v = PythonVerifier(code, Test_ByteVector(n, (uint32_t)n), 10000 + (uint32_t)n);
        ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&v));
        const std::string bytes = Test_ReadFile(VerifierFile());
        // 107 bytes are fixed and the rest is salt, so a file has 123, 131 or 139 bytes here.
        EXPECT_EQ(107 + n, bytes.size());
        EXPECT_EQ(Test_ToHex(PythonFile(v)), Test_ToHex(bytes));
        struct stat st;
        ASSERT_EQ(0, stat(VerifierFile().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_FALSE(fs::exists(VerifierFile() + ".tmp"));

        OwnerTrustVerifier loaded;
        ASSERT_EQ(0, OwnerTrust_Passcode_LoadVerifier(&loaded));
        // The whole struct is compared. The loader therefore has to restore kind, which the file
        // writer is not given, and leave the salt bytes past saltLength at zero.
        EXPECT_EQ(0, std::memcmp(&v, &loaded, sizeof v));
    }
}

TEST_F(PasscodeTest, DamagedFilesGiveTheirDetailCodeAndLoadNothing)
{
    const Bytes good = PythonFile(verifier);
    ASSERT_EQ(123u, good.size());
    OwnerTrustVerifier v;

    // Cut at every length, and one byte too many.
    for (size_t n = 1; n <= good.size() + 1; n++) {
        Bytes cut(good.begin(), good.begin() + std::min(n, good.size()));
        if (n > good.size())
            cut.push_back(0);
        // Below 123 bytes no file can hold even a 16-byte salt, hence -2. At 124 the size is
        // possible, but the salt-length byte still says 16 and 107 + 16 is 123, hence -4.
        const int want = n == good.size() ? 0 : (n < 123 || n > 139) ? -2 : -4;
        EXPECT_EQ(want, OwnerTrust_Passcode_ParseVerifier(cut.data(), cut.size(), &v)) << n << " bytes";
    }
    // Any flipped byte, the ignored reserved byte and the check value
    // itself included, is refused; the salt-length byte is read first and
    // gives its own code.
    for (size_t i = 0; i < good.size(); i++) {
        Bytes flipped = good;
        flipped[i] ^= 0x01;
        const int got = OwnerTrust_Passcode_ParseVerifier(flipped.data(), flipped.size(), &v);
        // Byte 2 holds 16 and becomes 17, which asks for 107 + 17 = 124 bytes where there are 123,
        // so the length fault is reported before the check value is looked at.
        EXPECT_EQ(i == 2 ? -4 : -5, got) << "byte " << i;
        EXPECT_TRUE(AllZero(&v, sizeof v));
    }

    struct Row {
        const char *name;
        OwnerTrustVerifier record;
        int salt;  // the salt-length byte written, -1 the record's
        int detail;
    };
    OwnerTrustVerifier version2 = verifier, iterations = verifier, zeroL = verifier, zeroW0 = verifier;
    version2.version = 2;
    version2.kind = 2;
    iterations.iterations = 9999;
    std::memset(zeroL.L, 0, 65);
    std::memset(zeroW0.w0, 0, 32);
    // These files are written whole from a bad record, so their check value is right and the fault
    // is found in the fields. The detail is Validate's code less 10: iterations give -5 there and
    // -15 here.
    const Row rows[] = {
        {"wrong version", version2, -1, -12},
        {"9999 iterations", iterations, -1, -15},
        {"L all zero", zeroL, -1, -17},
        {"w0 all zero", zeroW0, -1, -16},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes file = PythonFile(row.record);
        EXPECT_EQ(row.detail, OwnerTrust_Passcode_ParseVerifier(file.data(), file.size(), &v));
    }
    // A 123-byte file that claims a salt of 17 bytes.
    Bytes claims17 = PythonFile(verifier, 17);
    ASSERT_EQ(123u, claims17.size());
    EXPECT_EQ(-4, OwnerTrust_Passcode_ParseVerifier(claims17.data(), claims17.size(), &v));

    // Through the file: every refusal is -3 with its line, and nothing loads.
    struct FileRow {
        const char *name;
        Bytes bytes;
        const char *line;
    };
    Bytes flipped = good;
    flipped[50] ^= 0x80;
    const FileRow files[] = {
        {"122 bytes", Bytes(good.begin(), good.end() - 1), "ERR OwnerTrust Commissioning verifier has an impossible size (122 bytes)"},
        {"140 bytes", Bytes(140, 1), "ERR OwnerTrust Commissioning verifier has an impossible size (140 bytes)"},
        {"salt 17 in 123 bytes", claims17,
         "ERR OwnerTrust Commissioning verifier is invalid (-4) — this unit cannot be enrolled"},
        {"a flipped byte", flipped, "ERR OwnerTrust Commissioning verifier is invalid (-5) — this unit cannot be enrolled"},
    };
    for (const FileRow &row : files) {
        SCOPED_TRACE(row.name);
        fs::create_directories(fs::path(VerifierFile()).parent_path());
        ASSERT_TRUE(Test_WriteFile(VerifierFile(), std::string(row.bytes.begin(), row.bytes.end())));
        // Filled with 0xee first, so the zero bytes afterwards prove that the loader cleared the
        // record when it refused the file.
        std::memset(&v, 0xee, sizeof v);
        EXPECT_EQ(-3, OwnerTrust_Passcode_LoadVerifier(&v));
        EXPECT_TRUE(AllZero(&v, sizeof v));
        EXPECT_TRUE(KeyPeer_Logged(row.line)) << KeyPeer_LogText();
        EXPECT_EQ(0, OwnerTrust_Passcode_IsProvisioned());
    }
    fs::remove(VerifierFile());
    // A missing file is -2, apart from the -3 of a file that is there but refused.
    EXPECT_EQ(-2, OwnerTrust_Passcode_LoadVerifier(&v));
}

TEST_F(PasscodeTest, ReplacingTheVerifierIsRefusedOnceTheUnitHasAnOwner)
{
    ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&verifier));
    OwnerTrustVerifier other = PythonVerifier(RandomCode(5), salt, 12000);
    EXPECT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&other)) << "an Unowned unit may be re-provisioned";

    // A pending owner is enough to lock the verifier; the unit need not have a verified one.
    ASSERT_EQ(0, TrustOwners_AddPending("0a0e0e00-0000-4000-8000-000000000001"));
    ASSERT_NE(OwnerTrustState_Unowned, OwnerTrust_GetState());
    const std::string before = Test_ReadFile(VerifierFile());
    EXPECT_EQ(-7, OwnerTrust_Passcode_WriteVerifier(&verifier));
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust Refusing to replace the commissioning verifier: the device is owned (state 1)"))
        << KeyPeer_LogText();
    EXPECT_EQ(before, Test_ReadFile(VerifierFile()));

    OwnerTrustVerifier invalid = verifier;
    invalid.iterations = 9999;
    // The unit still has its owner here, yet the answer is -1 and not -7, so the verifier is
    // validated before ownership is looked at.
    EXPECT_EQ(-1, OwnerTrust_Passcode_WriteVerifier(&invalid));
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust Refusing to provision an invalid commissioning verifier (-5)"));
}

TEST_F(PasscodeTest, AWriteThatFailsAtAnyStepKeepsTheOldFile)
{
    ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&verifier));
    const std::string before = Test_ReadFile(VerifierFile());
    OwnerTrustVerifier other = PythonVerifier(RandomCode(6), salt, 11000);
    struct Row {
        FileStep step;
        const char *line;
    };
    const Row rows[] = {
        {FileStep_Write, "ERR OwnerTrust Short write to the verifier scratch file"},
        {FileStep_Sync, "ERR OwnerTrust fsync on the verifier scratch file failed: Input/output error"},
        {FileStep_Rename, "ERR OwnerTrust Could not promote the verifier scratch file: Input/output error"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        s_FailStep = row.step;
        s_FailErrno = EIO;
        g_File_StepHook = FailOneStep;
        // The three steps share one result, -8; the log line alone tells which of them failed.
        EXPECT_EQ(-8, OwnerTrust_Passcode_WriteVerifier(&other));
        g_File_StepHook = nullptr;
        EXPECT_TRUE(KeyPeer_Logged(row.line)) << KeyPeer_LogText();
        EXPECT_EQ(before, Test_ReadFile(VerifierFile()));
        // The new bytes go to a scratch file that is renamed over the old one at the end, so a
        // failure before that leaves the old verifier whole. The scratch file has to be removed as
        // well.
        EXPECT_FALSE(fs::exists(VerifierFile() + ".tmp"));
    }
    EXPECT_TRUE(KeyPeer_Logged("ERR File Rename failed: Input/output error"));
}

// ---- the session verifier and whole exchanges ---------------------------------------------------

TEST_F(PasscodeTest, ProvisionedMeansAnArmedSlotOrAValidFile)
{
    EXPECT_EQ(0, OwnerTrust_Passcode_IsProvisioned());
    OwnerTrustPasscodeSession session;
    EXPECT_EQ(-2, OwnerTrust_Passcode_BeginSession(&session)) << "nothing to begin on";

    // No file exists at this point, so the slot alone makes the unit provisioned, and disarming
    // takes that away again.
    ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode("abcd-efgh-jkmn-pqrs", 10000));
    EXPECT_EQ(1, OwnerTrust_Passcode_SessionVerifierArmed());
    EXPECT_EQ(1, OwnerTrust_Passcode_IsProvisioned());
    OwnerTrust_Passcode_DisarmSessionVerifier();
    EXPECT_EQ(0, OwnerTrust_Passcode_SessionVerifierArmed());
    EXPECT_EQ(0, OwnerTrust_Passcode_IsProvisioned());

    ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&verifier));
    EXPECT_EQ(1, OwnerTrust_Passcode_IsProvisioned());

    // The refusals from here on leave the slot empty, which the last line checks, although a valid
    // file is on disk meanwhile.
    EXPECT_EQ(-1, OwnerTrust_Passcode_ArmFromCode("abcd-efgh-jkmn-pqrs", 9999)) << "the iteration floor";
    EXPECT_EQ(-1, OwnerTrust_Passcode_ArmFromCode("abcd-efgh-jkmn-pqru", 10000));
    EXPECT_EQ(-1, OwnerTrust_Passcode_ArmFromCode(nullptr, 10000));
    OwnerTrustVerifier bad = verifier;
    bad.L[64] ^= 1;
    EXPECT_EQ(-1, OwnerTrust_Passcode_ArmSessionVerifier(&bad));
    EXPECT_TRUE(KeyPeer_Logged("ERR OwnerTrust Refusing to arm an invalid session verifier (-7)"));
    EXPECT_EQ(0, OwnerTrust_Passcode_SessionVerifierArmed());
}

TEST_F(PasscodeTest, WholeExchangesWithRandomCodesOnTheSessionVerifier)
{
    for (uint32_t seed = 11; seed < 14; seed++) {
        const std::string typed = RandomCode(seed);
        SCOPED_TRACE(typed);
        // Arming again replaces the previous verifier without a disarm. The code is already
        // canonical, being built from kAlphabet, so the prover can use it as typed.
        ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode(typed.c_str(), 10000));
        Exchange(typed, true);
    }
}

TEST_F(PasscodeTest, TheArmedSlotTakesPrecedenceOverTheFile)
{
    ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&verifier));
    Exchange(code, true);
    const std::string typed = RandomCode(21);
    ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode(typed.c_str(), 10000));
    Exchange(typed, true);
    // The file still holds the verifier for this code, but the slot decides. The mismatch also
    // shows that ending the session before did not empty the slot; only the disarm below brings
    // the file back.
    Exchange(code, false);
    OwnerTrust_Passcode_DisarmSessionVerifier();
    Exchange(code, true);
}

TEST_F(PasscodeTest, PhasesAndPoisoning)
{
    OwnerTrustPasscodeSession session = {};
    uint8_t out[97];
    // Starts at 99 so that the 0 expected after the refusal has to come from Step.
    size_t outLength = 99;
    const Bytes share(65, 4), confirm(32, 1);

    // Phase 0: refused, nothing changes.
    OwnerTrustPasscodeSession idle = session;
    EXPECT_EQ(-4, OwnerTrust_Passcode_Step(&session, share.data(), share.size(), out, &outLength));
    EXPECT_EQ(0u, outLength);
    EXPECT_EQ(0, std::memcmp(&idle, &session, sizeof session));
    uint8_t key[32];
    EXPECT_EQ(-4, OwnerTrust_Passcode_SessionKey(&session, key));

    struct Row {
        const char *name;
        Bytes input;
        int result;
    };
    // A point taken from a valid verifier with its last bit flipped: the right size and leading
    // byte, so the refusal is -5 for the point and not -4 for the length.
    Bytes offCurve = [&] {
        OwnerTrustVerifier v = verifier;
        Bytes b(v.L, v.L + 65);
        b[64] ^= 1;
        return b;
    }();
    const Row phase1[] = {
        {"a 32-byte input in phase 1", confirm, -4},
        {"a share off the curve", offCurve, -5},
        {"one byte", {4}, -4},
    };
    for (const Row &row : phase1) {
        SCOPED_TRACE(row.name);
        // Beginning again on a poisoned session starts it afresh, which lets the rows share one
        // struct.
        ASSERT_EQ(0, OwnerTrust_Passcode_BeginSessionWith(&session, &verifier));
        EXPECT_EQ(OwnerTrustPasscode_Begun, session.phase);
        EXPECT_EQ(row.result, OwnerTrust_Passcode_Step(&session, row.input.data(), row.input.size(), out, &outLength));
        EXPECT_EQ(OwnerTrustPasscode_Poisoned, session.phase);
        EXPECT_EQ(-4, OwnerTrust_Passcode_Step(&session, share.data(), share.size(), out, &outLength))
            << "a poisoned session takes nothing more";
        EXPECT_EQ(OwnerTrustPasscode_Poisoned, session.phase);
    }
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust PAKE: the prover share was rejected"));

    // Phase 2 with a 65-byte input, then a confirmation.
    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSessionWith(&session, &verifier));
    // A real share is needed to reach phase 2. The same 65 bytes sent a second time are then
    // refused, since a 32-byte confirmation is due.
    const Bytes X = Spake2pPeer_MakeShare(code, salt, 10000).X;
    ASSERT_EQ(0, OwnerTrust_Passcode_Step(&session, X.data(), X.size(), out, &outLength));
    EXPECT_EQ(-4, OwnerTrust_Passcode_SessionKey(&session, key)) << "not confirmed yet";
    EXPECT_EQ(-4, OwnerTrust_Passcode_Step(&session, X.data(), X.size(), out, &outLength));
    EXPECT_EQ(OwnerTrustPasscode_Poisoned, session.phase);

    OwnerTrustVerifier invalid = verifier;
    invalid.kind = 3;
    EXPECT_EQ(-3, OwnerTrust_Passcode_BeginSessionWith(&session, &invalid));
    EXPECT_EQ(-1, OwnerTrust_Passcode_BeginSessionWith(&session, nullptr));
    EXPECT_EQ(-1, OwnerTrust_Passcode_Step(nullptr, X.data(), X.size(), out, &outLength));
}

// After a confirmation that differs in its last byte, no secret of the run
// is left in the session: the SPAKE2+ state, w0 and L are zero bytes.
TEST_F(PasscodeTest, AFailedExchangeLeavesNoSecretsInTheSession)
{
    ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode(code.c_str(), 10000));
    OwnerTrustPasscodeSession session = {};
    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSession(&session));
    const Spake2pPeer_Share share = Spake2pPeer_MakeShare(code, SaltOf(session), 10000);
    uint8_t out[97];
    size_t outLength = 0;
    ASSERT_EQ(0, OwnerTrust_Passcode_Step(&session, share.X.data(), share.X.size(), out, &outLength));
    Bytes cA = Spake2pPeer_Finish(code, SaltOf(session), 10000, Device(), share, out, out + 65).cA;
    ASSERT_EQ(32u, cA.size());
    // Shows that there was a secret to wipe; without this the zero checks below would pass on a
    // session that had never held one.
    ASSERT_FALSE(AllZero(session.spake.Ke, 16));
    // 31 of the 32 bytes stay right, so the comparison has to reach the last one.
    cA[31] ^= 0x01;

    EXPECT_EQ(-6, OwnerTrust_Passcode_Step(&session, cA.data(), cA.size(), out, &outLength));
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust PAKE: prover confirmation mismatch — session refused"));
    // The phase outlives the wipe. It is what makes the later SessionKey call answer -4.
    EXPECT_EQ(OwnerTrustPasscode_Poisoned, session.phase);
    EXPECT_TRUE(AllZero(&session.spake, sizeof session.spake));
    EXPECT_TRUE(AllZero(session.verifier.w0, 32));
    EXPECT_TRUE(AllZero(session.verifier.L, 65));
    uint8_t key[32];
    EXPECT_EQ(-4, OwnerTrust_Passcode_SessionKey(&session, key));
}

}  // namespace
