// SPAKE2+: both sides reproduce every value of the published test vectors
// (tests/vectors/spake2plus.json: X, Y, Z, V, the transcript, Ka, Ke, KcA,
// KcB, cA, cB) through the entry points that take the raw context and
// identities, and the production shape (a 32-byte context hash, empty
// identities, a 534-byte transcript) through the verifier's own entry point;
// shares that are no points, confirmations off by one byte, calls out of
// order; the numeric-passcode helpers against Python.

#include "Libs/spake2p.h"

#include "Libs/crypto.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One test case. The strings hold raw bytes and may be empty; the byte vectors are decoded from
// hex. Read fills all of the latter except cA and cB, which LoadVectors adds because their JSON
// keys differ between the two sections.
struct Vector {
    std::string name;
    std::string context, prover, verifier;  // raw items of the transcript
    Bytes w0, w1, L, x, X, y, Y, Z, V, TT, Ka, Ke, KcA, KcB, cA, cB;
};

Bytes Field(json_t *o, const char *key)
{
    const char *s = json_string_value(json_object_get(o, key));
    // A missing key, or a value that is not a string, is recorded as a failure and yields empty
    // bytes, so loading goes on and names every bad key.
    EXPECT_TRUE(s) << key;
    return Test_FromHex(s ? s : "");
}

std::string Str(json_t *o, const char *key)
{
    const char *s = json_string_value(json_object_get(o, key));
    // Unlike Field, a missing value gives an empty string without a failure.
    return s ? s : "";
}

Vector Read(json_t *o, const std::string &name)
{
    Vector v;
    v.name = name;
    // Each pair ties a member pointer to its JSON key, so v.*field below stores the decoded value
    // in the right member. A new value needs one more pair here.
    for (auto [field, key] : std::initializer_list<std::pair<Bytes Vector::*, const char *>>{
             {&Vector::w0, "w0"}, {&Vector::w1, "w1"}, {&Vector::L, "L"}, {&Vector::x, "x"}, {&Vector::X, "X"},
             {&Vector::y, "y"}, {&Vector::Y, "Y"}, {&Vector::Z, "Z"}, {&Vector::V, "V"}, {&Vector::TT, "TT"},
             {&Vector::Ka, "Ka"}, {&Vector::Ke, "Ke"}, {&Vector::KcA, "KcA"}, {&Vector::KcB, "KcB"}})
        v.*field = Field(o, key);
    return v;
}

// The draft vectors (texts as context and identities) and the production
// shape derived from the fourth of them (a context hash, no identities).
std::vector<Vector> LoadVectors()
{
    json_error_t error;
    json_t *doc = json_load_file(VESK_SOURCE_DIR "/tests/vectors/spake2plus.json", 0, &error);
    // An unreadable file is recorded as a failure and gives an empty list, which is why callers
    // check the size before they use front() or back().
    EXPECT_TRUE(doc) << error.text;
    std::vector<Vector> out;
    if (!doc)
        return out;
    // json_object_get and json_array_get return borrowed references, so doc alone is released,
    // after everything has been copied into the vectors.
    json_t *drafts = json_object_get(doc, "draft01");
    for (size_t i = 0; i < json_array_size(drafts); i++) {
        json_t *o = json_array_get(drafts, i);
        Vector v = Read(o, "draft01 #" + std::to_string(i + 1));
        v.context = Str(o, "Context");
        v.prover = Str(o, "A");
        v.verifier = Str(o, "B");
        v.cA = Field(o, "cA_hmac");
        v.cB = Field(o, "cB_hmac");
        out.push_back(v);
    }
    // This case must stay last, since tests reach it through back(). Its context is the decoded
    // 32-byte hash, and the two identities stay empty.
    json_t *p = json_object_get(doc, "derived_production_shape");
    Vector v = Read(p, "production shape");
    Bytes hash = Field(p, "context_hash");
    v.context.assign(hash.begin(), hash.end());
    v.cA = Field(p, "cA");
    v.cB = Field(p, "cB");
    out.push_back(v);
    json_decref(doc);
    return out;
}

const uint8_t *U(const std::string &s)
{
    // The pointer is good only while the string lives unchanged. The length has to be passed
    // separately, as the bytes may include zeros.
    return reinterpret_cast<const uint8_t *>(s.data());
}

std::string Hex(const uint8_t *b, size_t n)
{
    return Test_ToHex(b, n);
}

// Used for both sides, which must derive the same values. Comparing hex makes a mismatch readable,
// and using the trace's own transcriptLength exposes a transcript of the wrong length as well. The
// 65-byte values are uncompressed points: one prefix byte and two 32-byte coordinates.
void ExpectTrace(const Vector &v, const Spake2p_Trace &t)
{
    EXPECT_EQ(Test_ToHex(v.Z), Hex(t.Z, 65));
    EXPECT_EQ(Test_ToHex(v.V), Hex(t.V, 65));
    EXPECT_EQ(Test_ToHex(v.TT), Hex(t.transcript, t.transcriptLength));
    EXPECT_EQ(Test_ToHex(v.Ka), Hex(t.Ka, 16));
    EXPECT_EQ(Test_ToHex(v.Ke), Hex(t.Ke, 16));
    EXPECT_EQ(Test_ToHex(v.KcA), Hex(t.KcA, 16));
    EXPECT_EQ(Test_ToHex(v.KcB), Hex(t.KcB, 16));
    EXPECT_EQ(Test_ToHex(v.cA), Hex(t.cA, 32));
    EXPECT_EQ(Test_ToHex(v.cB), Hex(t.cB, 32));
}

TEST(Spake2p, BothSidesReproduceEveryPublishedValue)
{
    std::vector<Vector> vectors = LoadVectors();
    ASSERT_EQ(5u, vectors.size());
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.name);
        // Begin wants a context hash, but the expected values come out only if ProcessRaw works
        // from the context passed to it instead of this array.
        const uint8_t unused[32] = {};
        Spake2p_Verifier verifier;
        ASSERT_EQ(0, Spake2p_Verifier_Begin(&verifier, unused, v.w0.data(), v.L.data()));
        Spake2p_Trace trace = {};
        uint8_t Y[65], cB[32];
        // The fixed scalar v.y takes the place of a random one, which makes the share and all that
        // follows from it repeatable.
        ASSERT_EQ(0, Spake2p_Verifier_ProcessRaw(&verifier, U(v.context), v.context.size(), U(v.prover),
                                                 v.prover.size(), U(v.verifier), v.verifier.size(), v.X.data(),
                                                 v.y.data(), Y, cB, &trace));
        EXPECT_EQ(Test_ToHex(v.Y), Hex(Y, 65));
        EXPECT_EQ(Test_ToHex(v.cB), Hex(cB, 32));
        ExpectTrace(v, trace);
        EXPECT_EQ(Test_ToHex(v.Ke), Hex(verifier.Ke, 16));
        EXPECT_EQ(0, Spake2p_Verifier_Confirm(&verifier, v.cA.data()));

        Spake2p_Prover prover;
        ASSERT_EQ(0, Spake2p_Prover_Begin(&prover, unused, v.w0.data(), v.w1.data()));
        uint8_t X[65], cA[32];
        // The share has to be made before ProcessRaw, since the prover's own X is part of the
        // transcript.
        ASSERT_EQ(0, Spake2p_Prover_MakeShare(&prover, v.x.data(), X));
        EXPECT_EQ(Test_ToHex(v.X), Hex(X, 65));
        Spake2p_Trace proverTrace = {};
        // The prover gets Y and cB from the vector, not from the verifier above, so an error on
        // one side cannot hide or cause one on the other.
        ASSERT_EQ(0, Spake2p_Prover_ProcessRaw(&prover, U(v.context), v.context.size(), U(v.prover), v.prover.size(),
                                               U(v.verifier), v.verifier.size(), v.Y.data(), v.cB.data(), cA,
                                               &proverTrace));
        EXPECT_EQ(Test_ToHex(v.cA), Hex(cA, 32));
        ExpectTrace(v, proverTrace);
    }
}

TEST(Spake2p, TheProductionEntryPointUsesTheContextHashAndNoIdentities)
{
    std::vector<Vector> vectors = LoadVectors();
    ASSERT_FALSE(vectors.empty());
    const Vector &v = vectors.back();
    ASSERT_EQ(32u, v.context.size());
    EXPECT_EQ(Spake2p_TranscriptSize, v.TT.size());

    Spake2p_Verifier verifier;
    // Here the hash goes in through Begin, and Process takes neither context nor identities.
    ASSERT_EQ(0, Spake2p_Verifier_Begin(&verifier, U(v.context), v.w0.data(), v.L.data()));
    uint8_t Y[65], cB[32];
    ASSERT_EQ(0, Spake2p_Verifier_Process(&verifier, v.X.data(), v.y.data(), Y, cB));
    EXPECT_EQ(Test_ToHex(v.Y), Hex(Y, 65));
    EXPECT_EQ(Test_ToHex(v.cB), Hex(cB, 32));
    EXPECT_EQ(0, Spake2p_Verifier_Confirm(&verifier, v.cA.data()));

    Spake2p_Prover prover;
    ASSERT_EQ(0, Spake2p_Prover_Begin(&prover, U(v.context), v.w0.data(), v.w1.data()));
    uint8_t X[65], cA[32];
    ASSERT_EQ(0, Spake2p_Prover_MakeShare(&prover, v.x.data(), X));
    // This time the prover consumes what the verifier just produced, so the two sides are joined
    // as in a real exchange.
    ASSERT_EQ(0, Spake2p_Prover_Process(&prover, Y, cB, cA));
    EXPECT_EQ(Test_ToHex(v.cA), Hex(cA, 32));

    uint8_t mine[48], theirs[48];
    // The keys are fetched last, once the verifier has confirmed cA and the prover has checked cB.
    ASSERT_EQ(0, Spake2p_Verifier_SessionKeys(&verifier, mine));
    ASSERT_EQ(0, Spake2p_Prover_SessionKeys(&prover, theirs));
    EXPECT_EQ(Hex(theirs, 48), Hex(mine, 48));
}

// A random exchange: both sides end with the same keys.
TEST(Spake2p, RandomSharesAgree)
{
    std::vector<Vector> vectors = LoadVectors();
    ASSERT_FALSE(vectors.empty());
    const Vector &v = vectors.front();
    // Any 32 bytes will do as the context as long as both sides get the same ones; a difference
    // would change the transcript and with it every key.
    Bytes context = Test_ByteVector(32, 7);
    for (int run = 0; run < 3; run++) {
        Spake2p_Prover prover;
        Spake2p_Verifier verifier;
        ASSERT_EQ(0, Spake2p_Prover_Begin(&prover, context.data(), v.w0.data(), v.w1.data()));
        ASSERT_EQ(0, Spake2p_Verifier_Begin(&verifier, context.data(), v.w0.data(), v.L.data()));
        uint8_t X[65], Y[65], cB[32], cA[32];
        // A null scalar makes the side draw a random one, here and in Process below, so each run
        // has new shares.
        ASSERT_EQ(0, Spake2p_Prover_MakeShare(&prover, nullptr, X));
        ASSERT_EQ(0, Spake2p_Verifier_Process(&verifier, X, nullptr, Y, cB));
        ASSERT_EQ(0, Spake2p_Prover_Process(&prover, Y, cB, cA));
        EXPECT_EQ(0, Spake2p_Verifier_Confirm(&verifier, cA));
        EXPECT_EQ(Hex(prover.Ke, 16), Hex(verifier.Ke, 16));
    }
}

// Each test gets a verifier that has begun but not yet processed a share, set up with the
// production case. A failed ASSERT in SetUp keeps the test body from running.
class Spake2pVerifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<Vector> vectors = LoadVectors();
        ASSERT_FALSE(vectors.empty());
        v = vectors.back();
        ASSERT_EQ(0, Spake2p_Verifier_Begin(&state, U(v.context), v.w0.data(), v.L.data()));
    }
    Vector v;
    Spake2p_Verifier state;
};

TEST_F(Spake2pVerifierTest, AShareThatIsNoPointIsRefusedBeforeAnyStateChanges)
{
    struct Row {
        const char *name;
        Bytes X;
    };
    Bytes offCurve = v.X;
    // Flipping the lowest bit changes the y coordinate by one. For a given x only y and p - y lie
    // on the curve, so the result is off it.
    offCurve[64] ^= 1;
    Bytes compressed = v.X;
    // This is the same point in compressed form: prefix 0x02 for an even y or 0x03 for an odd one,
    // x in bytes 1 to 32, the rest zero. It must be refused although it names a real point.
    compressed[0] = 0x02 | (v.X[64] & 1);
    std::fill(compressed.begin() + 33, compressed.end(), 0);
    Bytes neutral(65, 0);
    const Row rows[] = {{"off the curve", offCurve}, {"compressed", compressed}, {"all zero", neutral}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A copy of the whole state, so that the comparison after the call covers every member.
        Spake2p_Verifier before = state;
        uint8_t Y[65] = {}, cB[32] = {};
        EXPECT_EQ(-1, Spake2p_Verifier_Process(&state, row.X.data(), v.y.data(), Y, cB));
        EXPECT_EQ(0, std::memcmp(&before, &state, sizeof state));
        EXPECT_EQ(Hex(Bytes(65).data(), 65), Hex(Y, 65)) << "nothing is written out";
    }
    uint8_t Y[65], cB[32];
    EXPECT_EQ(-1, Spake2p_Verifier_Process(&state, nullptr, nullptr, Y, cB));
    EXPECT_EQ(-1, Spake2p_Verifier_Process(&state, v.X.data(), nullptr, nullptr, cB));
}

TEST_F(Spake2pVerifierTest, ConfirmationsOutOfOrderOrOffByOneByteAreRefused)
{
    // Result codes seen in this test: -4 for a call made too early, -3 for a confirmation that
    // does not match, -1 for a null argument.
    EXPECT_EQ(-4, Spake2p_Verifier_Confirm(&state, v.cA.data())) << "before processing";
    uint8_t keys[48];
    EXPECT_EQ(-4, Spake2p_Verifier_SessionKeys(&state, keys));

    uint8_t Y[65], cB[32];
    ASSERT_EQ(0, Spake2p_Verifier_Process(&state, v.X.data(), v.y.data(), Y, cB));
    // First, middle and last byte: a comparison that left out either end or stopped halfway would
    // let one of these through.
    for (size_t i : {size_t(0), size_t(15), size_t(31)}) {
        Bytes wrong = v.cA;
        wrong[i] ^= 0x01;
        EXPECT_EQ(-3, Spake2p_Verifier_Confirm(&state, wrong.data())) << "byte " << i;
    }
    EXPECT_EQ(-1, Spake2p_Verifier_Confirm(&state, nullptr));
    // The wrong attempts above must not use up the state, so the right confirmation is still
    // accepted after them.
    EXPECT_EQ(0, Spake2p_Verifier_Confirm(&state, v.cA.data()));
    EXPECT_EQ(0, Spake2p_Verifier_SessionKeys(&state, keys));
}

TEST_F(Spake2pVerifierTest, AFailingStepLeavesNoShareValuesBehind)
{
    // y = n is no scalar: the multiplication fails after X was accepted.
    Bytes order = Test_FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    uint8_t Y[65], cB[32];
    // A successful run first fills the state; without it the zeros below could simply be what
    // Begin left.
    ASSERT_EQ(0, Spake2p_Verifier_Process(&state, v.X.data(), v.y.data(), Y, cB));
    EXPECT_EQ(-2, Spake2p_Verifier_Process(&state, v.X.data(), order.data(), Y, cB));
    EXPECT_EQ(0, state.processed);
    for (auto [field, size] : {std::pair<const uint8_t *, size_t>{state.X, 65}, {state.Y, 65},
                               {state.expectedCA, 32}, {state.cB, 32}, {state.Ke, 16}})
        EXPECT_EQ(std::string(size * 2, '0'), Hex(field, size));
    // The confirmation that fitted the first run now gives -4, not -3: the state counts as
    // unprocessed, not as mismatched.
    EXPECT_EQ(-4, Spake2p_Verifier_Confirm(&state, v.cA.data()));
}

TEST(Spake2p, TheProverChecksTheVerifierBeforeItReleasesItsConfirmation)
{
    std::vector<Vector> vectors = LoadVectors();
    ASSERT_FALSE(vectors.empty());
    const Vector &v = vectors.back();
    Spake2p_Prover prover;
    ASSERT_EQ(0, Spake2p_Prover_Begin(&prover, U(v.context), v.w0.data(), v.w1.data()));
    uint8_t X[65], cA[32];
    EXPECT_EQ(-1, Spake2p_Prover_Process(&prover, v.Y.data(), v.cB.data(), cA)) << "no share made yet";
    ASSERT_EQ(0, Spake2p_Prover_MakeShare(&prover, v.x.data(), X));
    Bytes wrong = v.cB;
    wrong[31] ^= 1;
    // Each 0xee byte prints as "ee", so 64 times the letter e afterwards means that cA was not
    // written when cB failed the check.
    std::memset(cA, 0xee, sizeof cA);
    EXPECT_EQ(-3, Spake2p_Prover_Process(&prover, v.Y.data(), wrong.data(), cA));
    EXPECT_EQ(std::string(64, 'e'), Hex(cA, 32));
    uint8_t keys[48];
    // The failed check must also leave the session keys out of reach.
    EXPECT_EQ(-4, Spake2p_Prover_SessionKeys(&prover, keys));
}

TEST(Spake2p, NumericPasscodeHelpersAgreeWithPython)
{
    const std::string salt = "SPAKE2P Key Salt";
    uint8_t w0[32], w1[32], w0b[32], L[65];
    ASSERT_EQ(0, Spake2p_DeriveW0W1(20202021, U(salt), salt.size(), 1000, w0, w1));
    // The two helpers share w0 but differ in the second result: w1 for the prover, L for the
    // verifier. Python checks below that L is w1 times the generator.
    ASSERT_EQ(0, Spake2p_DeriveW0L(20202021, U(salt), salt.size(), 1000, w0b, L));
    EXPECT_EQ(Hex(w0, 32), Hex(w0b, 32));
    uint8_t context[32];
    const std::string a = "first part", b(742, 'b');
    ASSERT_EQ(0, Spake2p_Context(U(a), a.size(), U(b), b.size(), context));
    // 743 bytes is one more than the length accepted above. This call and the next pass the
    // buffers that are compared with Python later, so a refused call has to leave them unchanged.
    EXPECT_EQ(-1, Spake2p_Context(U(b), 743, nullptr, 0, context));
    EXPECT_EQ(-1, Spake2p_DeriveW0W1(1, U(salt), salt.size(), 0, w0, w1));

    // The checks above need no Python; just the comparison below depends on the ecdsa package.
    if (!Test_PythonHas("ecdsa"))
        TEST_PEER_MISSING() << "python3-ecdsa is not installed";
    // The passcode is packed as four little-endian bytes, so 20202021 (0x01344225) becomes 25 42
    // 34 01. PBKDF2 gives 80 bytes; each half of 40 is read as a big-endian number and reduced
    // modulo n. The %064x format keeps leading zeros, matching the fixed 32-byte arrays.
    std::string program =
        "import hashlib, struct, ecdsa\n"
        "n = ecdsa.NIST256p.order\n"
        "ws = hashlib.pbkdf2_hmac('sha256', struct.pack('<I', 20202021), b'SPAKE2P Key Salt', 1000, 80)\n"
        "w0 = int.from_bytes(ws[:40], 'big') % n\n"
        "w1 = int.from_bytes(ws[40:], 'big') % n\n"
        "P = ecdsa.NIST256p.generator * w1\n"
        "print('%064x %064x 04%064x%064x' % (w0, w1, P.x(), P.y()))\n"
        "print(hashlib.sha256(b'CHIP PAKE V1 Commissioning' + b'first part' + b'b' * 742).hexdigest())\n";
    EXPECT_EQ(Hex(w0, 32) + " " + Hex(w1, 32) + " " + Hex(L, 65) + "\n" + Hex(context, 32) + "\n",
              Test_RunPython(program));
}

}  // namespace
