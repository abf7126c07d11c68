// spake2p: both sides of the SPAKE2+ exchange and its key schedule, built
// from the point operations of Libs/crypto.
#include "Libs/spake2p.h"

#include "Libs/TrustLabels.h"
#include "Libs/crypto.h"

#include <cstring>

// Carries out both sides of a SPAKE2+ exchange on P-256, so that a prover holding w0 and w1 and a
// verifier holding w0 and L arrive at the same keys. The verifier runs Begin, Process and Confirm,
// then SessionKeys; the prover runs Begin, MakeShare and Process, then SessionKeys. Both sides
// blind their share with w0, take the blinding off the other's, and feed the two resulting points
// to one key schedule. The state records how far an exchange has come, and the session keys are
// refused until Process has succeeded. Numeric passcodes are turned into the scalars by separate
// functions.
const uint8_t Spake2p_M[65] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24,
    0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf,
    0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f, 0xf3, 0x55, 0x16, 0x3e, 0x43,
    0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b, 0xe0,
    0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20,
};
// The verifier blinds with this point and the prover with Spake2p_M; each side subtracts the
// other's. Both points also enter the transcript, so the two sides must hold identical values or
// their keys differ.
const uint8_t Spake2p_N[65] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f,
    0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b,
    0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07, 0xd6, 0x0a, 0xa6, 0xbf, 0xad,
    0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b, 0xd3,
    0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7,
};

namespace {

// Scratch values that hold secrets: wiped when they leave scope.
template <size_t N>
struct Secret {
    uint8_t b[N] = {};
    // Runs on every way out of a function, so the early error returns below need no wiping of
    // their own.
    ~Secret() { MatterCrypto_Zeroize(b, N); }
};

// The transcript: each item as its u64 little-endian length and its bytes.
struct Transcript {
    // Sized by the trace's own transcript field, so copying a finished transcript into a trace
    // always fits.
    uint8_t bytes[sizeof(Spake2p_Trace::transcript)];
    size_t length = 0;
    // Once false it stays false and further items are ignored, so the caller can add them all and
    // check once at the end.
    bool ok = true;
    ~Transcript() { MatterCrypto_Zeroize(bytes, sizeof bytes); }

    // The length in front of each item keeps the boundaries distinct: "ab" then "c" gives other
    // bytes than "a" then "bc". An empty item still adds its eight zero length bytes.
    void Item(const uint8_t *item, size_t n)
    {
        if (!ok || length + 8 + n > sizeof bytes) {
            ok = false;
            return;
        }
        // Lowest byte first: a 65-byte point starts with 41 and seven zero bytes.
        for (int i = 0; i < 8; i++)
            bytes[length++] = (uint8_t)((uint64_t)n >> (8 * i));
        if (n > 0)
            std::memcpy(bytes + length, item, n);
        length += n;
    }
};

// Borrows the caller's pointers without copying, so it is good only for the length of the call.
struct Raw {
    const uint8_t *context;
    size_t contextLength;
    const uint8_t *proverId;
    size_t proverIdLength;
    const uint8_t *verifierId;
    size_t verifierIdLength;
};

// A null pointer is accepted only with length 0. The upper bounds are checked here so that
// oversized items are refused before any point arithmetic.
bool RawValid(const Raw &raw)
{
    return (raw.context || raw.contextLength == 0) && (raw.proverId || raw.proverIdLength == 0) &&
           (raw.verifierId || raw.verifierIdLength == 0) && raw.contextLength <= Spake2p_RawItemMax &&
           raw.proverIdLength <= Spake2p_RawItemMax && raw.verifierIdLength <= Spake2p_RawItemMax;
}

// What the key schedule gives both sides.
struct Keys {
    uint8_t Ke[16];
    // The prover's confirmation: the prover sends it and the verifier compares it with its own
    // result.
    uint8_t cA[32];
    // The verifier's confirmation, which the prover checks before it answers with cA.
    uint8_t cB[32];
    ~Keys() { MatterCrypto_Zeroize(this, sizeof *this); }
};

// Ka || Ke = SHA-256(TT); KcA || KcB = HKDF(Ka, "ConfirmationKeys");
// cA = HMAC(KcA, Y); cB = HMAC(KcB, X).
int KeySchedule(const Raw &raw, const uint8_t *X, const uint8_t *Y, const uint8_t *Z, const uint8_t *V,
                const uint8_t *w0, Keys &keys, Spake2p_Trace *trace)
{
    // Both sides must add the same items in the same order, since one differing byte changes every
    // key. With a 32-byte context and empty identities the length is 10 x 8 + 32 + 6 x 65 + 32 =
    // 534 bytes.
    Transcript tt;
    tt.Item(raw.context, raw.contextLength);
    tt.Item(raw.proverId, raw.proverIdLength);
    tt.Item(raw.verifierId, raw.verifierIdLength);
    tt.Item(Spake2p_M, 65);
    tt.Item(Spake2p_N, 65);
    tt.Item(X, 65);
    tt.Item(Y, 65);
    tt.Item(Z, 65);
    tt.Item(V, 65);
    tt.Item(w0, 32);
    if (!tt.ok)
        return -1;
    Secret<32> hash;  // Ka || Ke
    Secret<32> kc;    // KcA || KcB
    const TrustLabel &label = TrustLabel_Spake2pConfirmationKeys;
    // Only the first half of the hash, Ka, goes into the confirmation keys; the second half is Ke.
    // Each confirmation covers the share the other side sent, cA over Y and cB over X. After a
    // failure keys may be partly filled, and both callers then discard it.
    if (MatterCrypto_SHA256(tt.bytes, tt.length, hash.b) != 0 ||
        MatterCrypto_HKDF_SHA256(hash.b, 16, nullptr, 0, label.bytes, label.length, kc.b, 32) != 0 ||
        MatterCrypto_HMAC_SHA256(kc.b, 16, Y, 65, keys.cA) != 0 ||
        MatterCrypto_HMAC_SHA256(kc.b + 16, 16, X, 65, keys.cB) != 0)
        return -1;
    std::memcpy(keys.Ke, hash.b + 16, 16);
    // The trace receives secrets in the clear, and wiping it is left to whoever supplied it. The
    // prover compares cB only after this returns, so its trace is filled even when that comparison
    // fails.
    if (trace) {
        std::memcpy(trace->Z, Z, 65);
        std::memcpy(trace->V, V, 65);
        std::memcpy(trace->transcript, tt.bytes, tt.length);
        trace->transcriptLength = tt.length;
        std::memcpy(trace->Ka, hash.b, 16);
        std::memcpy(trace->Ke, hash.b + 16, 16);
        std::memcpy(trace->KcA, kc.b, 16);
        std::memcpy(trace->KcB, kc.b + 16, 16);
        std::memcpy(trace->cA, keys.cA, 32);
        std::memcpy(trace->cB, keys.cB, 32);
    }
    return 0;
}

// scalar*G + w0*P: the share of either side (P = M for the prover, N for the verifier).
int Share(const uint8_t *scalar, const uint8_t *w0, const uint8_t *P, uint8_t *out)
{
    // The finished share is public, and subtracting either term from it yields the other, so both
    // are held in wiped storage.
    Secret<65> a, b;
    if (MatterCrypto_P256_MulG(scalar, a.b) != 0 || MatterCrypto_P256_Mul(w0, P, b.b) != 0 ||
        MatterCrypto_P256_PointAdd(a.b, b.b, out) != 0)
        return -1;
    return 0;
}

// share - w0*P: the other side's share with its password blinding taken off.
int Unblind(const uint8_t *share, const uint8_t *w0, const uint8_t *P, uint8_t *out)
{
    // For X = x*G + w0*M this leaves x*G. If the sides hold different w0 values the subtraction
    // still gives a point, but the wrong one; the mismatch shows later, when the confirmations are
    // compared.
    Secret<65> b;
    if (MatterCrypto_P256_Mul(w0, P, b.b) != 0 || MatterCrypto_P256_PointSub(share, b.b, out) != 0)
        return -1;
    return 0;
}

int SessionKeys(const uint8_t *Ke, uint8_t *out)
{
    const TrustLabel &label = TrustLabel_Spake2pSessionKeys;
    // Stretches the 16 bytes of Ke to 48, with no salt and a label of its own that separates this
    // use from the confirmation keys.
    return MatterCrypto_HKDF_SHA256(Ke, 16, nullptr, 0, label.bytes, label.length, out, 48) == 0 ? 0 : -2;
}

// PBKDF2 over the little-endian passcode, both 40-byte halves reduced mod n.
int DeriveScalars(uint32_t passcode, const uint8_t *salt, size_t saltLength, uint32_t iterations, uint8_t *w0,
                  uint8_t *w1)
{
    // These refusals leave w0 and w1 untouched, unlike the failure further down, which wipes them.
    if (!salt || saltLength == 0 || iterations == 0 || !w0 || !w1)
        return -1;
    Secret<4> pin;
    // Passcode 12345678 is 0x00BC614E and is fed as 4E 61 BC 00.
    for (int i = 0; i < 4; i++)
        pin.b[i] = (uint8_t)(passcode >> (8 * i));
    // Two halves of 320 bits. Reducing 64 bits more than the 256-bit group order needs keeps the
    // scalars very nearly uniform.
    Secret<80> ws;
    if (MatterCrypto_PBKDF2_HMAC_SHA256(pin.b, 4, salt, saltLength, iterations, ws.b, 80) != 0 ||
        MatterCrypto_P256_ScalarReduce(ws.b, 40, w0) != 0 || MatterCrypto_P256_ScalarReduce(ws.b + 40, 40, w1) != 0) {
        // The second reduction can fail after w0 was already written, so both are wiped and no
        // half of a pair remains.
        MatterCrypto_Zeroize(w0, 32);
        MatterCrypto_Zeroize(w1, 32);
        return -2;
    }
    return 0;
}

}  // namespace

// ---- verifier --------------------------------------------------------------------------

int Spake2p_Verifier_Begin(Spake2p_Verifier *state, const uint8_t contextHash[32], const uint8_t w0[32],
                           const uint8_t L[65])
{
    if (!state || !contextHash || !w0 || !L)
        return -1;
    // Drops the results and the processed mark of an earlier exchange. The inputs must not point
    // into this state, since they are copied after the wipe.
    Spake2p_Verifier_Clear(state);
    std::memcpy(state->contextHash, contextHash, 32);
    std::memcpy(state->w0, w0, 32);
    std::memcpy(state->L, L, 65);
    return 0;
}

int Spake2p_Verifier_Process(Spake2p_Verifier *state, const uint8_t X[65], const uint8_t *y, uint8_t Y[65],
                             uint8_t cB[32])
{
    if (!state)
        return -1;
    // Both identities are empty here, but they still add their zero lengths to the transcript.
    return Spake2p_Verifier_ProcessRaw(state, state->contextHash, 32, nullptr, 0, nullptr, 0, X, y, Y, cB,
                                       nullptr);
}

int Spake2p_Verifier_ProcessRaw(Spake2p_Verifier *state, const uint8_t *context, size_t contextLength,
                                const uint8_t *proverId, size_t proverIdLength, const uint8_t *verifierId,
                                size_t verifierIdLength, const uint8_t X[65], const uint8_t *y, uint8_t Y[65],
                                uint8_t cB[32], Spake2p_Trace *trace)
{
    const Raw raw{context, contextLength, proverId, proverIdLength, verifierId, verifierIdLength};
    // The peer's point is checked before any secret scalar is multiplied with it. A refusal here
    // leaves the results of an earlier Process in place.
    if (!state || !X || !Y || !cB || !RawValid(raw) || MatterCrypto_P256_PointValid(X) != 0)
        return -1;

    Secret<32> ys;
    Secret<65> share, unblinded, Z, V;
    Keys keys;
    // A given y fixes the share and makes the run repeatable; with none, a fresh random scalar is
    // drawn.
    if (y)
        std::memcpy(ys.b, y, 32);
    // Stops at the first failing step. Both sides meet because Z is x*y*G either way, and y*L
    // equals the prover's w1*(y*G), as L is w1*G. The share is built in a local, so Y is not
    // written on failure.
    bool ok = (y || MatterCrypto_P256_RandomScalar(ys.b) == 0) &&
              Share(ys.b, state->w0, Spake2p_N, share.b) == 0 &&                     // Y = y*G + w0*N
              Unblind(X, state->w0, Spake2p_M, unblinded.b) == 0 &&                  // X - w0*M
              MatterCrypto_P256_Mul(ys.b, unblinded.b, Z.b) == 0 &&                  // Z = y*(X - w0*M)
              MatterCrypto_P256_Mul(ys.b, state->L, V.b) == 0 &&                     // V = y*L
              KeySchedule(raw, X, share.b, Z.b, V.b, state->w0, keys, trace) == 0;
    // Also wipes what an earlier successful call left, so no stale keys can be fetched. The
    // context hash, w0 and L stay, and Process can be tried again without Begin.
    if (!ok) {
        MatterCrypto_Zeroize(state->X, sizeof state->X);
        MatterCrypto_Zeroize(state->Y, sizeof state->Y);
        MatterCrypto_Zeroize(state->expectedCA, sizeof state->expectedCA);
        MatterCrypto_Zeroize(state->cB, sizeof state->cB);
        MatterCrypto_Zeroize(state->Ke, sizeof state->Ke);
        state->processed = 0;
        return -2;
    }
    std::memcpy(state->X, X, 65);
    std::memcpy(state->Y, share.b, 65);
    // Kept for Confirm and not handed to the caller, who gets only Y and cB to send.
    std::memcpy(state->expectedCA, keys.cA, 32);
    std::memcpy(state->cB, keys.cB, 32);
    std::memcpy(state->Ke, keys.Ke, 16);
    state->processed = 1;
    std::memcpy(Y, share.b, 65);
    std::memcpy(cB, keys.cB, 32);
    return 0;
}

int Spake2p_Verifier_Confirm(const Spake2p_Verifier *state, const uint8_t cA[32])
{
    if (!state || !cA)
        return -1;
    // Without a successful Process there is no expected value, only zeros, so the comparison must
    // not be reached.
    if (!state->processed)
        return -4;
    // Takes the same time wherever the bytes differ. The outcome is not stored in the state, and
    // SessionKeys does not ask for it, so the caller must hold the keys back until this has
    // returned 0.
    return MatterCrypto_ConstantTimeCompare(state->expectedCA, cA, 32) == 0 ? 0 : -3;
}

int Spake2p_Verifier_SessionKeys(const Spake2p_Verifier *state, uint8_t out[48])
{
    if (!state || !out)
        return -1;
    if (!state->processed)
        return -4;
    return SessionKeys(state->Ke, out);
}

void Spake2p_Verifier_Clear(Spake2p_Verifier *state)
{
    // A null state is passed on with length 0.
    MatterCrypto_Zeroize(state, state ? sizeof *state : 0);
}

// ---- prover ------------------------------------------------------------------------------

int Spake2p_Prover_Begin(Spake2p_Prover *state, const uint8_t contextHash[32], const uint8_t w0[32],
                         const uint8_t w1[32])
{
    if (!state || !contextHash || !w0 || !w1)
        return -1;
    // Also clears shareMade, so each exchange needs a new MakeShare before Process.
    Spake2p_Prover_Clear(state);
    std::memcpy(state->contextHash, contextHash, 32);
    std::memcpy(state->w0, w0, 32);
    std::memcpy(state->w1, w1, 32);
    return 0;
}

int Spake2p_Prover_MakeShare(Spake2p_Prover *state, const uint8_t *x, uint8_t X[65])
{
    if (!state || !X)
        return -1;
    // The scalar stays in the state because Process needs it again to compute Z.
    if (x)
        std::memcpy(state->x, x, 32);
    else if (MatterCrypto_P256_RandomScalar(state->x) != 0)
        return -2;
    if (Share(state->x, state->w0, Spake2p_M, state->X) != 0) {  // X = x*G + w0*M
        MatterCrypto_Zeroize(state->x, sizeof state->x);
        return -2;
    }
    // Opens the way to Process, which uses both x and the X stored here; X has to enter the
    // transcript exactly as it was sent.
    state->shareMade = 1;
    std::memcpy(X, state->X, 65);
    return 0;
}

int Spake2p_Prover_Process(Spake2p_Prover *state, const uint8_t Y[65], const uint8_t cB[32], uint8_t cA[32])
{
    if (!state)
        return -1;
    return Spake2p_Prover_ProcessRaw(state, state->contextHash, 32, nullptr, 0, nullptr, 0, Y, cB, cA, nullptr);
}

int Spake2p_Prover_ProcessRaw(Spake2p_Prover *state, const uint8_t *context, size_t contextLength,
                              const uint8_t *proverId, size_t proverIdLength, const uint8_t *verifierId,
                              size_t verifierIdLength, const uint8_t Y[65], const uint8_t cB[32], uint8_t cA[32],
                              Spake2p_Trace *trace)
{
    const Raw raw{context, contextLength, proverId, proverIdLength, verifierId, verifierIdLength};
    // A missing MakeShare answers -1 like a bad argument, while SessionKeys uses -4 for a call out
    // of order.
    if (!state || !Y || !cB || !cA || !state->shareMade || !RawValid(raw) || MatterCrypto_P256_PointValid(Y) != 0)
        return -1;
    Secret<65> unblinded, Z, V;
    Keys keys;
    // Mirrors the verifier: one unblinded point serves both products, with w1 standing where the
    // verifier uses L. The shares go in as X then Y on both sides, whoever made them.
    if (Unblind(Y, state->w0, Spake2p_N, unblinded.b) != 0 ||           // Y - w0*N
        MatterCrypto_P256_Mul(state->x, unblinded.b, Z.b) != 0 ||         // Z = x*(Y - w0*N)
        MatterCrypto_P256_Mul(state->w1, unblinded.b, V.b) != 0 ||        // V = w1*(Y - w0*N)
        KeySchedule(raw, state->X, Y, Z.b, V.b, state->w0, keys, trace) != 0)
        return -2;
    // The verifier has to prove itself first. On a mismatch, such as a different passcode, cA is
    // not written and this call's keys are not stored, so nothing goes out that depends on them.
    if (MatterCrypto_ConstantTimeCompare(keys.cB, cB, 32) != 0)
        return -3;
    std::memcpy(state->cA, keys.cA, 32);
    std::memcpy(state->Ke, keys.Ke, 16);
    state->processed = 1;
    std::memcpy(cA, keys.cA, 32);
    return 0;
}

int Spake2p_Prover_SessionKeys(const Spake2p_Prover *state, uint8_t out[48])
{
    if (!state || !out)
        return -1;
    if (!state->processed)
        return -4;
    return SessionKeys(state->Ke, out);
}

void Spake2p_Prover_Clear(Spake2p_Prover *state)
{
    MatterCrypto_Zeroize(state, state ? sizeof *state : 0);
}

// ---- numeric passcodes ---------------------------------------------------------------------

int Spake2p_DeriveW0W1(uint32_t passcode, const uint8_t *salt, size_t saltLength, uint32_t iterations,
                       uint8_t w0[32], uint8_t w1[32])
{
    return DeriveScalars(passcode, salt, saltLength, iterations, w0, w1);
}

int Spake2p_DeriveW0L(uint32_t passcode, const uint8_t *salt, size_t saltLength, uint32_t iterations,
                      uint8_t w0[32], uint8_t L[65])
{
    if (!L)
        return -1;
    // w1 lives only in this wiped local. The verifier is given L = w1*G, from which w1 cannot
    // feasibly be worked back.
    Secret<32> w1;
    int r = DeriveScalars(passcode, salt, saltLength, iterations, w0, w1.b);
    if (r != 0)
        return r;
    if (MatterCrypto_P256_MulG(w1.b, L) != 0) {
        // w0 was already written by then, so it is wiped too, and the caller gets both values or
        // neither.
        MatterCrypto_Zeroize(w0, 32);
        MatterCrypto_Zeroize(L, 65);
        return -2;
    }
    return 0;
}

int Spake2p_Context(const uint8_t *a, size_t aLength, const uint8_t *b, size_t bLength, uint8_t out[32])
{
    if (!out || (!a && aLength > 0) || (!b && bLength > 0) || aLength > Spake2p_ContextPartMax ||
        bLength > Spake2p_ContextPartMax)
        return -1;
    const TrustLabel &prefix = TrustLabel_CommissioningContext;
    // The 26 is the room for the label, whose length must not exceed it; the two parts were
    // bounded above.
    uint8_t input[26 + 2 * Spake2p_ContextPartMax];
    std::memcpy(input, prefix.bytes, prefix.length);
    size_t n = prefix.length;
    if (aLength > 0)
        std::memcpy(input + n, a, aLength);
    n += aLength;
    if (bLength > 0)
        std::memcpy(input + n, b, bLength);
    n += bLength;
    // Hashes label, a and b back to back without lengths, so both sides must pass the same parts
    // in the same order. A hash failure answers -1, like bad arguments.
    return MatterCrypto_SHA256(input, n, out) == 0 ? 0 : -1;
}
