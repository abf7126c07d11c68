// OwnerTrust_Passcode: setup codes, the commissioning and session verifiers
// and the passcode session over the SPAKE2+ verifier.
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"

#include "Libs/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/TrustLabels.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/crc.h"
#include "Libs/crypto.h"

#include <cerrno>
#include <cstring>
#include <string>

// Turns a setup code into a SPAKE2+ verifier and runs the unit's side of the passcode exchange. A
// code is normalised and stretched with a salt into w0 and L; the verifier is kept in the
// commissioning file or in a single memory slot, which goes first when a session begins. A session
// copies its verifier and moves from Begun through ShareAnswered to Confirmed, the one phase that
// yields a session key. A bad message in the first two phases poisons it, and a new begin is
// needed.
#define PC_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

const char OwnerTrust_Passcode_VerifierPath[] = "/etc/vesk/certs/commissioning.verifier";

namespace {

// Digits and capitals without I, L, O and U, 32 symbols in all. Only membership is tested, so
// their order has no effect.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr const char *kCertFolder = "/etc/vesk/certs";
// Part of the file format: with another start value, verifiers already stored would fail their
// check.
constexpr uint16_t kFileCrcInitial = 0x5AC3;
// Made up of 8 header bytes, 32 of w0, 65 of L and 2 of check value. With a 16-byte salt the file
// has 123 bytes.
constexpr size_t kFileFixed = 107;  // the file without its salt
constexpr size_t kContextMax = 165;

// The session verifier: one slot.
struct Slot {
    OwnerTrustVerifier verifier;
    uint8_t armed;
};
Slot s_Slot;

// A record or buffer that holds secrets: wiped when it leaves scope.
template <typename T>
struct Wiped {
    T v{};
    // Runs on every return path, which lets the functions below leave early without wiping by
    // hand. T must be a plain type whose bytes may be overwritten.
    ~Wiped() { MatterCrypto_Zeroize(&v, sizeof v); }
};

bool InAlphabet(char c)
{
    // strchr also finds the terminator of the alphabet, so a zero character has to be excluded
    // first.
    return c != '\0' && std::strchr(kAlphabet, c) != nullptr;
}

bool AllZero(const uint8_t *b, size_t n)
{
    // Every byte is folded in with no early exit, so the time taken does not show where the first
    // non-zero byte of a secret lies.
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= b[i];
    return acc == 0;
}

void PutU32LE(uint8_t *p, uint32_t v)
{
    // Shifts fix the byte order whatever the processor: 100000 (0x186A0) is written as A0 86 01
    // 00.
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t GetU32LE(const uint8_t *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // overflow when shifted by 24.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

std::string VerifierPath()
{
    return Platform_Path(OwnerTrust_Passcode_VerifierPath);
}

}  // namespace

// ---- setup codes ----------------------------------------------------------------------------

int OwnerTrust_Passcode_IsCanonical(const char *text)
{
    // Strict on purpose of the derivation: lower case, blanks and hyphens fail here, so the same
    // code reaches the key stretching as the same bytes.
    if (!text || std::strlen(text) != OwnerTrust_Passcode_CodeLength)
        return 0;
    for (size_t i = 0; i < OwnerTrust_Passcode_CodeLength; i++)
        if (!InAlphabet(text[i]))
            return 0;
    return 1;
}

// Builds the canonical form one character at a time. Typed "k7-lo" adds K and 7, drops the hyphen,
// then adds 1 and 0. On failure out is wiped, so no part of a code stays behind.
int OwnerTrust_Passcode_Normalize(const char *text, char out[17])
{
    if (!out)
        return -1;
    std::memset(out, 0, 17);
    if (!text)
        return -1;
    size_t n = 0;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-')
            continue;
        // Upper-casing comes first so that i, l and o also reach the folding below.
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        if (c == 'I' || c == 'L')
            c = '1';
        else if (c == 'O')
            c = '0';
        // A symbol beyond the full length is refused before it is stored, which keeps the
        // terminator in place. U has no substitute and fails the alphabet test.
        if (!InAlphabet(c) || n == OwnerTrust_Passcode_CodeLength) {
            MatterCrypto_Zeroize(out, 17);
            return -1;
        }
        out[n++] = c;
    }
    if (n != OwnerTrust_Passcode_CodeLength) {
        MatterCrypto_Zeroize(out, 17);
        return -1;
    }
    return 0;
}

int OwnerTrust_Passcode_Derive(const char *code, const uint8_t *salt, size_t saltLength, uint32_t iterations,
                               uint8_t w0[32], uint8_t L[65])
{
    // The code must already be canonical; nothing is folded here, so callers with typed text
    // normalise it first, as ArmFromCode does.
    if (!code || !salt || !w0 || !L || saltLength < 16 || saltLength > 32 ||
        iterations < OwnerTrust_Passcode_MinIterations || !OwnerTrust_Passcode_IsCanonical(code))
        return -1;
    Wiped<uint8_t[80]> ws;
    // w1 does not leave this function. Callers get L = w1*G, from which w1 cannot practically be
    // computed, so a verifier does not contain the prover's own secret.
    Wiped<uint8_t[32]> w1;
    const char *failure = nullptr;
    // The 80 bytes are two halves of 40, one for w0 and one for w1. Each is 8 bytes longer than a
    // 32-byte scalar, so reducing it modulo the group order leaves almost no bias.
    int r = MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t *>(code), OwnerTrust_Passcode_CodeLength,
                                            salt, saltLength, iterations, ws.v, sizeof ws.v);
    if (r != 0) {
        PC_LOG(VLOG_ERR, "Passcode PBKDF2 failed: %i", r);
        failure = "";
    } else if (MatterCrypto_P256_ScalarReduce(ws.v, 40, w0) != 0 || MatterCrypto_P256_ScalarReduce(ws.v + 40, 40, w1.v) != 0) {
        failure = "Passcode scalar reduction failed";
    } else if (MatterCrypto_P256_MulG(w1.v, L) != 0) {
        failure = "Passcode L = w1*G failed";
    }
    if (failure) {
        if (failure[0])
            PC_LOG(VLOG_ERR, "%s", failure);
        // A later stage may fail after w0 was written, so both outputs are wiped.
        MatterCrypto_Zeroize(w0, 32);
        MatterCrypto_Zeroize(L, 65);
        return -5;
    }
    return 0;
}

// ---- verifiers ------------------------------------------------------------------------------

int OwnerTrust_Passcode_Validate(const OwnerTrustVerifier *v)
{
    if (!v)
        return -1;
    if (v->version != 1)
        return -2;
    // The version is known to be 1 by now, so this demands kind 1.
    if (v->kind != v->version)
        return -3;
    if (v->saltLength < 16 || v->saltLength > 32)
        return -4;
    if (v->iterations < OwnerTrust_Passcode_MinIterations)
        return -5;
    // In SPAKE2+ w0 scales the points that mask the shares; a zero would remove the masking.
    if (AllZero(v->w0, sizeof v->w0))
        return -6;
    // L may come from a file, so it has to be proved a curve point before the protocol calculates
    // with it.
    if (MatterCrypto_P256_PointValid(v->L) != 0)
        return -7;
    return 0;
}

int OwnerTrust_Passcode_ParseVerifier(const uint8_t *bytes, size_t length, OwnerTrustVerifier *out)
{
    if (!out)
        return -1;
    MatterCrypto_Zeroize(out, sizeof *out);
    if (!bytes)
        return -1;
    if (length < OwnerTrust_Passcode_FileMin || length > OwnerTrust_Passcode_FileMax)
        return -2;
    // The salt length at offset 2 fixes the size of the file, so it is checked before it is used
    // in any offset. A value of 32 demands exactly 139 bytes.
    const uint8_t n = bytes[2];
    int detail = 0;
    if (n < 16 || n > 32)
        detail = -3;
    else if (length != kFileFixed + n)
        detail = -4;
    if (detail == 0) {
        out->version = bytes[0];
        out->kind = bytes[1];
        out->saltLength = n;
        out->iterations = GetU32LE(bytes + 4);
        std::memcpy(out->w0, bytes + 8, 32);
        std::memcpy(out->L, bytes + 40, 65);
        std::memcpy(out->salt, bytes + 105, n);
        const uint16_t stored = (uint16_t)(bytes[105 + n] | bytes[106 + n] << 8);
        // The check covers all bytes in front of it, including byte 3, which is not otherwise
        // read. Validation codes are moved down by 10 to keep them apart from the parse codes: too
        // few iterations, -5, comes out as -15.
        if (crc16(kFileCrcInitial, bytes, (uint32_t)(105 + n)) != stored)
            detail = -5;
        else if (int v = OwnerTrust_Passcode_Validate(out); v != 0)
            detail = v - 10;
    }
    // The fields are filled before the checks end, so a refusal wipes them again.
    if (detail != 0)
        MatterCrypto_Zeroize(out, sizeof *out);
    return detail;
}

int OwnerTrust_Passcode_SerializeVerifier(const OwnerTrustVerifier *v, uint8_t *out, size_t room)
{
    if (!v || !out)
        return -1;
    // Only the salt length is tested, to protect the copy; whether the record is usable is for the
    // caller to validate first, as WriteVerifier does.
    if (v->saltLength > 32)
        return -2;
    const size_t n = v->saltLength;
    if (room < kFileFixed + n)
        return -3;
    out[0] = v->version;
    out[1] = v->kind;
    out[2] = (uint8_t)n;
    out[3] = 0;
    PutU32LE(out + 4, v->iterations);
    std::memcpy(out + 8, v->w0, 32);
    std::memcpy(out + 40, v->L, 65);
    std::memcpy(out + 105, v->salt, n);
    size_t at = 105 + n;
    const uint16_t check = crc16(kFileCrcInitial, out, (uint32_t)at);
    // Low byte first, the order in which ParseVerifier puts the check value together.
    out[at++] = (uint8_t)check;
    out[at++] = (uint8_t)(check >> 8);
    if (at != kFileFixed + n) {
        PC_LOG(VLOG_ERR, "Verifier serialize length mismatch: %i vs %i", (int)at, (int)(kFileFixed + n));
        return -3;
    }
    return (int)at;
}

// Returns -2 only when the file cannot be opened and -3 when it opens but its size, reading or
// content fails, so callers can tell an absent verifier from a damaged one. In both cases out is
// left zeroed.
int OwnerTrust_Passcode_LoadVerifier(OwnerTrustVerifier *out)
{
    if (!out)
        return -1;
    MatterCrypto_Zeroize(out, sizeof *out);
    const std::string path = VerifierPath();
    FILE *f = nullptr;
    if (File_Open(&f, path.c_str(), "rb") != 0)
        return -2;
    const int64_t size = File_GetSize(f);
    // Bounded before reading, because the buffer holds FileMax bytes. A negative size falls below
    // the minimum and is refused too.
    if (size < (int64_t)OwnerTrust_Passcode_FileMin || size > (int64_t)OwnerTrust_Passcode_FileMax) {
        File_Close(f);
        PC_LOG(VLOG_ERR, "Commissioning verifier has an impossible size (%u bytes)", (unsigned)(size < 0 ? 0 : size));
        return -3;
    }
    Wiped<uint8_t[OwnerTrust_Passcode_FileMax]> bytes;
    const int got = File_ReadAll(f, bytes.v, (uint32_t)size);
    File_Close(f);
    if (got != (int)size) {
        PC_LOG(VLOG_ERR, "Short read on the commissioning verifier (%i of %u)", got, (unsigned)size);
        return -3;
    }
    const int detail = OwnerTrust_Passcode_ParseVerifier(bytes.v, (size_t)size, out);
    if (detail != 0) {
        PC_LOG(VLOG_ERR, "Commissioning verifier is invalid (%i) — this unit cannot be enrolled", detail);
        return -3;
    }
    return 0;
}

int OwnerTrust_Passcode_WriteVerifier(const OwnerTrustVerifier *verifier)
{
    const int valid = OwnerTrust_Passcode_Validate(verifier);
    if (valid != 0) {
        PC_LOG(VLOG_ERR, "Refusing to provision an invalid commissioning verifier (%i)", valid);
        return -1;
    }
    if (OwnerTrust_Passcode_IsProvisioned()) {
        const int state = OwnerTrust_GetState();
        if (state != OwnerTrustState_Unowned) {
            PC_LOG(VLOG_ERR, "Refusing to replace the commissioning verifier: the device is owned (state %i)", state);
            return -7;
        }
    }
    Wiped<uint8_t[OwnerTrust_Passcode_FileMax]> bytes;
    const int length = OwnerTrust_Passcode_SerializeVerifier(verifier, bytes.v, sizeof bytes.v);
    if (length < 0) {
        PC_LOG(VLOG_ERR, "Could not serialize the commissioning verifier: %i", length);
        return -1;
    }
    (void)Folder_Create(Platform_Path(kCertFolder).c_str());
    // The bytes go to a scratch file that is synced and then promoted, so an interrupted write
    // does not leave a half-written verifier under the real name.
    const int r = File_WriteAtomicTmpFlags(VerifierPath().c_str(), bytes.v, length, File_Atomic_OwnerOnly);
    // Saved at once, because the calls that follow may change errno before it is logged.
    const int err = errno;
    MatterCrypto_Zeroize(bytes.v, sizeof bytes.v);
    switch (r) {
    case 0:
        return 0;
    case -2:
        PC_LOG(VLOG_ERR, "Could not open the verifier scratch file: %s", std::strerror(err));
        break;
    case -3:
        PC_LOG(VLOG_ERR, "Short write to the verifier scratch file");
        break;
    case -4:
        PC_LOG(VLOG_ERR, "fflush on the verifier scratch file failed: %s", std::strerror(err));
        break;
    case -5:
        PC_LOG(VLOG_ERR, "fsync on the verifier scratch file failed: %s", std::strerror(err));
        break;
    case -6:
        PC_LOG(VLOG_ERR, "Could not promote the verifier scratch file: %s", std::strerror(err));
        break;
    default:
        PC_LOG(VLOG_ERR, "Could not open the verifier scratch file: %s", std::strerror(EINVAL));
        break;
    }
    return -8;
}

int OwnerTrust_Passcode_IsProvisioned(void)
{
    // An armed slot answers without touching the file.
    if (s_Slot.armed)
        return 1;
    // The whole file is loaded and validated, so a damaged one counts as not provisioned. The copy
    // holds w0 and is wiped on return.
    Wiped<OwnerTrustVerifier> loaded;
    return OwnerTrust_Passcode_LoadVerifier(&loaded.v) == 0 ? 1 : 0;
}

// ---- the session verifier --------------------------------------------------------------------

int OwnerTrust_Passcode_ArmFromCode(const char *code, uint32_t iterations)
{
    if (!code || iterations < OwnerTrust_Passcode_MinIterations)
        return -1;
    Wiped<char[17]> canonical;
    if (OwnerTrust_Passcode_Normalize(code, canonical.v) != 0)
        return -1;
    Wiped<OwnerTrustVerifier> record;
    record.v.version = 1;
    record.v.kind = 1;
    record.v.saltLength = 16;
    record.v.iterations = iterations;
    // Each arming draws a new salt, so the same code gives a different w0 and L every time.
    if (MatterCrypto_RandomBytes(record.v.salt, 16) != 0)
        return -5;
    const int r = OwnerTrust_Passcode_Derive(canonical.v, record.v.salt, 16, iterations, record.v.w0, record.v.L);
    if (r != 0)
        return r;
    return OwnerTrust_Passcode_ArmSessionVerifier(&record.v);
}

int OwnerTrust_Passcode_ArmSessionVerifier(const OwnerTrustVerifier *verifier)
{
    const int valid = OwnerTrust_Passcode_Validate(verifier);
    if (valid != 0) {
        PC_LOG(VLOG_ERR, "Refusing to arm an invalid session verifier (%i)", valid);
        return -1;
    }
    // A copy, so the caller may wipe its record. It replaces a verifier armed before, while
    // sessions already begun keep their own copy.
    s_Slot.verifier = *verifier;
    s_Slot.armed = 1;
    return 0;
}

void OwnerTrust_Passcode_DisarmSessionVerifier(void)
{
    // Wiping the whole slot also clears the armed flag, so the next session falls back to the
    // file.
    MatterCrypto_Zeroize(&s_Slot, sizeof s_Slot);
}

int OwnerTrust_Passcode_SessionVerifierArmed(void)
{
    return s_Slot.armed;
}

// ---- passcode sessions -------------------------------------------------------------------------

int OwnerTrust_Passcode_BeginSession(OwnerTrustPasscodeSession *session)
{
    if (!session)
        return -1;
    // The slot goes before the file. A failure with the slot's verifier is returned as it is, with
    // no second try from the file.
    if (s_Slot.armed)
        return OwnerTrust_Passcode_BeginSessionWith(session, &s_Slot.verifier);
    Wiped<OwnerTrustVerifier> loaded;
    const int r = OwnerTrust_Passcode_LoadVerifier(&loaded.v);
    if (r != 0)
        return r;
    return OwnerTrust_Passcode_BeginSessionWith(session, &loaded.v);
}

int OwnerTrust_Passcode_BeginSessionWith(OwnerTrustPasscodeSession *session, const OwnerTrustVerifier *verifier)
{
    if (!session || !verifier)
        return -1;
    // The session is wiped before the verifier is read, so the verifier must not point into this
    // same session.
    OwnerTrust_Passcode_EndSession(session);
    if (OwnerTrust_Passcode_Validate(verifier) != 0)
        return -3;
    session->verifier = *verifier;

    // The context: the PAKE label, the device id, the salt and the iterations.
    const TrustLabel &label = TrustLabel_PakeContext;
    const char *device = ComID_ToShortString(&g_VeskCore.deviceId);
    const size_t deviceLength = std::strlen(device);
    const size_t n = label.length + deviceLength + verifier->saltLength + 4;
    // At most 164 bytes are accepted. With a 16-byte salt and 4 bytes of iterations, label and
    // device id together may take 144.
    if (n >= kContextMax) {
        PC_LOG(VLOG_ERR, "PAKE context inputs do not fit (%i bytes)", (int)n);
        OwnerTrust_Passcode_EndSession(session);
        return -5;
    }
    uint8_t input[kContextMax];
    size_t at = 0;
    // The prover has to hash the same bytes in the same order. If its salt or iteration count
    // differs, the context hash differs and the confirmation fails.
    std::memcpy(input + at, label.bytes, label.length);
    at += label.length;
    std::memcpy(input + at, device, deviceLength);
    at += deviceLength;
    std::memcpy(input + at, verifier->salt, verifier->saltLength);
    at += verifier->saltLength;
    PutU32LE(input + at, verifier->iterations);
    at += 4;

    if (MatterCrypto_SHA256(input, at, session->contextHash) != 0 ||
        Spake2p_Verifier_Begin(&session->spake, session->contextHash, session->verifier.w0, session->verifier.L) != 0) {
        OwnerTrust_Passcode_EndSession(session);
        PC_LOG(VLOG_ERR, "SPAKE2+ verifier could not be started");
        return -5;
    }
    // Set last, so a begin that failed does not leave a session in the Begun phase.
    session->phase = OwnerTrustPasscode_Begun;
    return 0;
}

// Phase and input length together choose the action. The first message is the 65-byte share,
// answered with 97 bytes: 65 of Y, then 32 of cB. The second is the prover's 32-byte confirmation,
// answered with a length of 0.
int OwnerTrust_Passcode_Step(OwnerTrustPasscodeSession *session, const uint8_t *input, size_t inputLength,
                             uint8_t output[97], size_t *outputLength)
{
    if (outputLength)
        *outputLength = 0;
    if (!session || !input || !output || !outputLength)
        return -1;
    if (session->phase == OwnerTrustPasscode_Begun && inputLength == MatterCrypto_PointSize) {
        uint8_t Y[65], cB[32];
        if (Spake2p_Verifier_Process(&session->spake, input, nullptr, Y, cB) != 0) {
            // Poisoning makes a rejected share final: a retry needs a new begin with fresh
            // protocol state.
            OwnerTrust_Passcode_Poison(session);
            PC_LOG(VLOG_WRN, "PAKE: the prover share was rejected");
            return -5;
        }
        std::memcpy(output, Y, 65);
        std::memcpy(output + 65, cB, 32);
        MatterCrypto_Zeroize(cB, sizeof cB);
        *outputLength = 97;
        session->phase = OwnerTrustPasscode_ShareAnswered;
        return 0;
    }
    if (session->phase == OwnerTrustPasscode_ShareAnswered && inputLength == 32) {
        if (Spake2p_Verifier_Confirm(&session->spake, input) != 0) {
            // A wrong passcode shows up here, so each begun session allows one guess.
            OwnerTrust_Passcode_Poison(session);
            PC_LOG(VLOG_WRN, "PAKE: prover confirmation mismatch — session refused");
            return -6;
        }
        session->phase = OwnerTrustPasscode_Confirmed;
        return 0;
    }
    // A wrong length ends an exchange in progress. After Confirmed a further message gets -4 but
    // leaves the session and its key usable.
    if (session->phase == OwnerTrustPasscode_Begun || session->phase == OwnerTrustPasscode_ShareAnswered)
        OwnerTrust_Passcode_Poison(session);
    return -4;
}

int OwnerTrust_Passcode_SessionKey(const OwnerTrustPasscodeSession *session, uint8_t out[32])
{
    if (!session || !out)
        return -1;
    // The key is withheld until the prover has confirmed, since before that nothing shows that it
    // knows the passcode.
    if (session->phase != OwnerTrustPasscode_Confirmed)
        return -4;
    const TrustLabel &label = TrustLabel_PakeSessionKey;
    // The context hash ties the key to this device, salt and iteration count, and the label keeps
    // it apart from keys derived from Ke under other labels.
    if (MatterCrypto_HKDF_SHA256(session->spake.Ke, sizeof session->spake.Ke, session->contextHash,
                                 sizeof session->contextHash, label.bytes, label.length, out, 32) != 0) {
        MatterCrypto_Zeroize(out, 32);
        PC_LOG(VLOG_ERR, "PAKE session-key derivation failed");
        return -5;
    }
    return 0;
}

void OwnerTrust_Passcode_EndSession(OwnerTrustPasscodeSession *session)
{
    if (session)
        MatterCrypto_Zeroize(session, sizeof *session);
}

void OwnerTrust_Passcode_Poison(OwnerTrustPasscodeSession *session)
{
    if (!session)
        return;
    // Unlike EndSession this leaves a mark: the secrets go, but the phase records the failure, so
    // later calls to Step and SessionKey are refused with -4.
    Spake2p_Verifier_Clear(&session->spake);
    MatterCrypto_Zeroize(session->verifier.w0, sizeof session->verifier.w0);
    MatterCrypto_Zeroize(session->verifier.L, sizeof session->verifier.L);
    session->phase = OwnerTrustPasscode_Poisoned;
}
