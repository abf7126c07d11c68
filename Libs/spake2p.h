// spake2p: SPAKE2+ over P-256 with SHA-256, HKDF-SHA256 and HMAC-SHA256, the
// password-authenticated key exchange of the enrollment channel.
//
// The unit is always the verifier: it holds w0 and L = w1*G (the passcode
// verifier) and answers the prover's share X with its share Y and its
// confirmation cB, then checks the prover's confirmation cA. The key schedule
// splits the transcript hash into Ka (confirmation half) and Ke (shared key):
//   TT      = the ten items context, prover id, verifier id, M, N, X, Y, Z, V,
//             w0, each as its length (u64 little-endian) and its bytes
//   Ka||Ke  = SHA-256(TT)
//   KcA||KcB = HKDF-SHA256(Ka, no salt, "ConfirmationKeys", 32)
//   cA = HMAC(KcA, Y), cB = HMAC(KcB, X)
// M and N are the fixed points of the P-256 suite. In production the context
// is a 32-byte hash and both identities are empty: the transcript is then 534
// bytes. The *Raw entry points take any context and identities (the published
// test vectors use texts) and can report every intermediate value.
//
// The prover side and the numeric-passcode helpers mirror the Matter
// commissioning flow; nothing in the unit calls them but the tests.
//
// Runtime layer, over Libs/crypto. Every secret scratch value (y, x, Z, V, the
// transcript, Ka, KcA, KcB) is wiped before return on every path. Logs nothing.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t Spake2p_TranscriptSize = 534;  // with a 32-byte context and empty identities
constexpr size_t Spake2p_RawItemMax = 256;      // longest context or identity of the *Raw entry points
constexpr size_t Spake2p_ContextPartMax = 742;  // longest part of Spake2p_Context

// The fixed points M and N, uncompressed.
extern const uint8_t Spake2p_M[65];
extern const uint8_t Spake2p_N[65];

// One verifier run. Zero it (or Begin) before use.
struct Spake2p_Verifier {
    uint8_t contextHash[32];
    uint8_t w0[32];
    uint8_t L[65];
    uint8_t X[65];           // the prover's share
    uint8_t Y[65];           // our share
    uint8_t expectedCA[32];  // the confirmation the prover must send
    uint8_t cB[32];          // our confirmation
    uint8_t Ke[16];          // the shared key
    uint8_t processed;       // 1 once the share was processed
};

// One prover run (tests and tools).
struct Spake2p_Prover {
    uint8_t contextHash[32];
    uint8_t w0[32];
    uint8_t w1[32];
    uint8_t x[32];
    uint8_t X[65];
    uint8_t cA[32];
    uint8_t Ke[16];
    uint8_t shareMade;  // 1 once X exists
    uint8_t processed;  // 1 once cB was checked and cA is ready
};

// Every intermediate value of one run, for the test vectors.
struct Spake2p_Trace {
    uint8_t Z[65];
    uint8_t V[65];
    uint8_t transcript[10 * 8 + 3 * Spake2p_RawItemMax + 6 * 65 + 32];
    size_t transcriptLength;
    uint8_t Ka[16];
    uint8_t Ke[16];
    uint8_t KcA[16];
    uint8_t KcB[16];
    uint8_t cA[32];
    uint8_t cB[32];
};

// ---- verifier --------------------------------------------------------------------------

// Zeroes the state and stores the three values. 0; -1 a missing argument.
int Spake2p_Verifier_Begin(Spake2p_Verifier *state, const uint8_t contextHash[32], const uint8_t w0[32],
                           const uint8_t L[65]);

// Processes the prover's share X: Y = y*G + w0*N, Z = y*(X - w0*M), V = y*L,
// then the key schedule. y is drawn at random unless the caller passes one
// (tests). On success Y and cB are written out and stored with X, the
// expected cA and Ke, and the state is marked processed.
//   0   processed
//   -1  a missing argument, or X is not an uncompressed point on the curve
//       (the state is left as it was)
//   -2  a step failed (the state's share values are wiped)
int Spake2p_Verifier_Process(Spake2p_Verifier *state, const uint8_t X[65], const uint8_t *y, uint8_t Y[65],
                             uint8_t cB[32]);

// As Spake2p_Verifier_Process with the transcript's context and identities
// given (each at most Spake2p_RawItemMax bytes; -1 otherwise) in place of the
// state's context hash and the empty identities; trace (may be none)
// receives every intermediate value.
int Spake2p_Verifier_ProcessRaw(Spake2p_Verifier *state, const uint8_t *context, size_t contextLength,
                                const uint8_t *proverId, size_t proverIdLength, const uint8_t *verifierId,
                                size_t verifierIdLength, const uint8_t X[65], const uint8_t *y, uint8_t Y[65],
                                uint8_t cB[32], Spake2p_Trace *trace);

// Checks the prover's confirmation in constant time over all 32 bytes.
//   0 match; -3 mismatch; -4 not processed yet; -1 a missing argument
int Spake2p_Verifier_Confirm(const Spake2p_Verifier *state, const uint8_t cA[32]);

// HKDF-SHA256(Ke, no salt, "SessionKeys", 48). 0; -1; -4 not processed; -2.
int Spake2p_Verifier_SessionKeys(const Spake2p_Verifier *state, uint8_t out[48]);

// Wipes the whole state.
void Spake2p_Verifier_Clear(Spake2p_Verifier *state);

// ---- prover (no caller in the unit) ----------------------------------------------------

int Spake2p_Prover_Begin(Spake2p_Prover *state, const uint8_t contextHash[32], const uint8_t w0[32],
                         const uint8_t w1[32]);
// X = x*G + w0*M, x random unless given. 0; -1; -2.
int Spake2p_Prover_MakeShare(Spake2p_Prover *state, const uint8_t *x, uint8_t X[65]);
// Z = x*(Y - w0*N), V = w1*(Y - w0*N), the key schedule; cB is checked before
// cA is written out. 0; -1 (Y not a valid point, no share yet); -2; -3 cB
// does not match (nothing is released).
int Spake2p_Prover_Process(Spake2p_Prover *state, const uint8_t Y[65], const uint8_t cB[32], uint8_t cA[32]);
int Spake2p_Prover_ProcessRaw(Spake2p_Prover *state, const uint8_t *context, size_t contextLength,
                              const uint8_t *proverId, size_t proverIdLength, const uint8_t *verifierId,
                              size_t verifierIdLength, const uint8_t Y[65], const uint8_t cB[32], uint8_t cA[32],
                              Spake2p_Trace *trace);
// HKDF-SHA256(Ke, no salt, "SessionKeys", 48). 0; -1; -4 not processed; -2.
int Spake2p_Prover_SessionKeys(const Spake2p_Prover *state, uint8_t out[48]);
void Spake2p_Prover_Clear(Spake2p_Prover *state);

// ---- numeric passcodes (no caller in the unit) -------------------------------------------

// PBKDF2-HMAC-SHA256 over the passcode as 4 little-endian bytes, 80 bytes;
// w0 and w1 are the two 40-byte halves reduced modulo the group order.
// 0; -1 bad argument; -2.
int Spake2p_DeriveW0W1(uint32_t passcode, const uint8_t *salt, size_t saltLength, uint32_t iterations,
                       uint8_t w0[32], uint8_t w1[32]);
// As Spake2p_DeriveW0W1, giving w0 and L = w1*G.
int Spake2p_DeriveW0L(uint32_t passcode, const uint8_t *salt, size_t saltLength, uint32_t iterations,
                      uint8_t w0[32], uint8_t L[65]);
// SHA-256 of the commissioning context prefix followed by a and b (each at
// most Spake2p_ContextPartMax bytes). 0; -1.
int Spake2p_Context(const uint8_t *a, size_t aLength, const uint8_t *b, size_t bLength, uint8_t out[32]);
