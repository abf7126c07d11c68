// OwnerTrust_Passcode: the setup code of the enrollment, the verifiers
// derived from it and the passcode session that runs one SPAKE2+ exchange.
//
// The unit never keeps a setup code (16 characters of Crockford's base32
// alphabet); it keeps a verifier: w0 and L = w1*G, derived from the code by
// PBKDF2-HMAC-SHA256 with a salt and at least 10000 iterations. Two exist:
// the commissioning verifier, a file written once at manufacture
// ("/etc/vesk/certs/commissioning.verifier", mode 0600: w0 alone lets a
// holder pose as the unit to an app), and the session verifier, one RAM slot
// that the controller arms from a fresh code whenever its enrollment window
// opens. While armed, the slot takes precedence over the file.
//
// A passcode session wraps one run of the SPAKE2+ verifier (Libs/spake2p)
// for its user (the enrollment protocol has one, the factory console
// another): begun, share answered, confirmed, or poisoned by any failed step.
// Secrets (normalised codes, derived bytes, scratch records, serialised
// files, SPAKE2+ state) are wiped in place as soon as they are not needed,
// on failure paths too.
//
// Trust layer; reads the ownership state (OwnerTrust) and the device id
// (g_VeskCore). Main-loop thread only; arming derives PBKDF2 synchronously.
// Logs under the tag "OwnerTrust" (a failed rename under "File").
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/spake2p.h"

constexpr uint32_t OwnerTrust_Passcode_MinIterations = 10000;
constexpr size_t OwnerTrust_Passcode_CodeLength = 16;
// The commissioning verifier file: 107 + salt length bytes.
constexpr size_t OwnerTrust_Passcode_FileMin = 123;
constexpr size_t OwnerTrust_Passcode_FileMax = 139;
// The file, under the platform root.
extern const char OwnerTrust_Passcode_VerifierPath[];

// A verifier: the file, the RAM slot and the passcode session hold the same record.
struct OwnerTrustVerifier {
    uint8_t version;     // must be 1
    uint8_t kind;        // must equal version
    uint8_t saltLength;  // 16 to 32
    uint32_t iterations; // at least 10000
    uint8_t w0[32];      // scalar, big-endian, not all zero
    uint8_t L[65];       // uncompressed P-256 point on the curve
    uint8_t salt[32];    // the first saltLength bytes are used
};

enum OwnerTrustPasscodePhase {
    OwnerTrustPasscode_Idle = 0,
    OwnerTrustPasscode_Begun = 1,
    OwnerTrustPasscode_ShareAnswered = 2,
    OwnerTrustPasscode_Confirmed = 3,
    OwnerTrustPasscode_Poisoned = 4,
};

// One passcode session. All zero is idle.
struct OwnerTrustPasscodeSession {
    int phase;
    OwnerTrustVerifier verifier;  // a copy
    uint8_t contextHash[32];
    Spake2p_Verifier spake;
};

// ---- setup codes ----------------------------------------------------------------------------

// 1 when the text is exactly 16 characters of the alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (no normalisation), else 0.
int OwnerTrust_Passcode_IsCanonical(const char *text);

// Normalises a typed code: blanks, tabs, line ends and '-' are skipped, lower
// case becomes upper case, I and L read as 1 and O as 0.
//   0   out holds the 16 characters and a terminating zero
//   -1  a character outside the alphabet, or not exactly 16 of them (out zeroed)
int OwnerTrust_Passcode_Normalize(const char *text, char out[17]);

// PBKDF2-HMAC-SHA256 of the 16 code bytes (80 bytes); w0 and w1 are the
// halves reduced modulo the group order; L = w1*G.
//   0   derived
//   -1  a missing argument, salt length outside 16..32, fewer than 10000
//       iterations, a code that is not canonical
//   -5  the derivation failed (logged; w0 and L zeroed)
int OwnerTrust_Passcode_Derive(const char *code, const uint8_t *salt, size_t saltLength, uint32_t iterations,
                               uint8_t w0[32], uint8_t L[65]);

// ---- verifiers ------------------------------------------------------------------------------

// 0 valid; -1 none; -2 version not 1; -3 kind differs from version; -4 salt
// length outside 16..32; -5 fewer than 10000 iterations; -6 w0 all zero;
// -7 L not a valid point.
int OwnerTrust_Passcode_Validate(const OwnerTrustVerifier *verifier);

// Reads the file layout from bytes into *out (zeroed on every failure).
// Logs nothing; the loader and the fuzz target use it.
//   0     read and valid
//   -1    no bytes or no out
//   -2    a size outside 123..139
//   -3    salt length outside 16..32
//   -4    the size is not 107 + salt length
//   -5    the check value differs
//   -12 to -17  the record fails validation (its code minus 10)
int OwnerTrust_Passcode_ParseVerifier(const uint8_t *bytes, size_t length, OwnerTrustVerifier *out);

// Writes the file layout (reserved byte 0, check value appended).
//   107 + salt length  written
//   -1  no record or no out
//   -2  salt length above 32
//   -3  the room is too small, or the length does not come out right
int OwnerTrust_Passcode_SerializeVerifier(const OwnerTrustVerifier *verifier, uint8_t *out, size_t room);

// Loads the commissioning verifier file into *out (zeroed first).
//   0   loaded and valid
//   -1  no record
//   -2  no file (not logged)
//   -3  an impossible size, a short read or an invalid file (logged)
int OwnerTrust_Passcode_LoadVerifier(OwnerTrustVerifier *out);

// Writes the commissioning verifier file through its scratch copy, mode 0600.
//   0   written
//   -1  invalid, or it does not serialise (logged)
//   -7  a verifier is provisioned and the unit is not Unowned (logged)
//   -8  the file could not be written (logged; the old file stays)
int OwnerTrust_Passcode_WriteVerifier(const OwnerTrustVerifier *verifier);

// 1 when the session verifier is armed or the file loads and validates, else 0.
int OwnerTrust_Passcode_IsProvisioned(void);

// ---- the session verifier --------------------------------------------------------------------

// Normalises the code, draws a 16-byte salt, derives and arms.
//   0   armed
//   -1  no code, a code that does not normalise, fewer than 10000
//       iterations, or an invalid result (logged)
//   -5  the random generator or the derivation failed
int OwnerTrust_Passcode_ArmFromCode(const char *code, uint32_t iterations);

// Copies a verifier into the slot and arms it. 0; -1 invalid (logged).
int OwnerTrust_Passcode_ArmSessionVerifier(const OwnerTrustVerifier *verifier);

// Wipes the slot and clears the armed flag (also the dispose of the slot).
void OwnerTrust_Passcode_DisarmSessionVerifier(void);

// 1 while the slot is armed.
int OwnerTrust_Passcode_SessionVerifierArmed(void);

// ---- passcode sessions -------------------------------------------------------------------------

// Begins on the armed session verifier, else on the file's verifier (a load
// error, -2 or -3, is returned as it is).
int OwnerTrust_Passcode_BeginSession(OwnerTrustPasscodeSession *session);

// Zeroes the session, copies the verifier, hashes the context input (the
// PAKE label, the device id's short text, the salt, the iterations as u32
// little-endian) and starts the SPAKE2+ verifier; phase 1.
//   0; -1 a missing argument; -3 invalid verifier; -5 the start failed (logged)
int OwnerTrust_Passcode_BeginSessionWith(OwnerTrustPasscodeSession *session, const OwnerTrustVerifier *verifier);

// One step; *outputLength is set to 0 first.
//   phase 1, 65 bytes (X): out = Y (65) || cB (32), *outputLength 97, phase 2
//   phase 2, 32 bytes (cA): phase 3, nothing written out
//   0   done
//   -1  a missing argument
//   -4  the wrong phase (phases 0, 3, 4: nothing changes) or the wrong length
//       (phases 1 and 2: the session is poisoned)
//   -5  the share was rejected (poisoned, logged)
//   -6  the confirmation does not match (poisoned, logged)
int OwnerTrust_Passcode_Step(OwnerTrustPasscodeSession *session, const uint8_t *input, size_t inputLength,
                             uint8_t output[97], size_t *outputLength);

// HKDF-SHA256(Ke, salt = context hash, the session-key label), 32 bytes.
//   0; -1 a missing argument; -4 not confirmed; -5 the derivation failed
//   (logged, out zeroed)
int OwnerTrust_Passcode_SessionKey(const OwnerTrustPasscodeSession *session, uint8_t out[32]);

// Wipes the whole session: phase 0.
void OwnerTrust_Passcode_EndSession(OwnerTrustPasscodeSession *session);

// Wipes the SPAKE2+ state, w0 and L of the session's copy: phase 4.
void OwnerTrust_Passcode_Poison(OwnerTrustPasscodeSession *session);
