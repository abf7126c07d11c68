// OwnerTrust_Enrollment: the exchange's state machine, the passcode steps,
// sealing and segmentation, and the sealed requests it serves.
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"

#include "Libs/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UnsafeMode.h"
#include "Libs/TrustLabels.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "Libs/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// Runs the unit's side of an enrollment exchange: a peer proves the setup passcode, and the keys
// that proof yields then seal a small set of ownership and network requests. MessageReceived takes
// each incoming message and checks it against the current phase. The handler it picks leaves an
// answer in one transmit slot or in a segmented send buffer. The transport collects these by
// calling NextMessage. The exchange state is wiped on reset, failure or idle time-out, while the
// module state keeps the MTU, hooks and passcode back-off across exchanges. Handlers return 1 when
// the message was handled and -1 when it was refused or the answer could not be queued.
#define EN_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

namespace {

// The direction byte is the first byte of the CCM nonce, so equal counters in the two directions
// still give different nonces.
constexpr uint8_t kDirAppToUnit = 1;
constexpr uint8_t kDirUnitToApp = 2;
// Bounds message names both in the transmit slot and inside a segmented frame; the name arrays
// hold one more byte for the terminator.
constexpr size_t kNameMax = 15;
constexpr size_t kTagSize = 16;
constexpr size_t kCounterSize = 8;
// The wait after failed passcode proofs doubles from the first value and is cut off at the second:
// 10, 20, 40, 80, 160 and then 300 seconds.
constexpr uint64_t kBackoffFirstMs = 10000;
constexpr uint64_t kBackoffMaxMs = 300000;
// The failure count stops here rather than growing without bound; the wait has already reached its
// ceiling by the sixth failure.
constexpr int kFailureMax = 31;
// The restart is delayed so that the acknowledgement queued just before it has time to leave.
constexpr uint64_t kNetworkRestartMs = 3000;
constexpr int kNetworkRestartReason = 6;

// One segment buffer (send or receive): heap bytes, wiped before freed.
struct Segments {
    // Owned by this struct and released through DropSegments. A null pointer means that no
    // segmented message is in progress, and both the send and the receive path test for that.
    uint8_t *bytes;
    size_t capacity;
    size_t length;  // total (send) or received so far (receive)
    size_t done;    // bytes sent (send)
    // Sending and receiving both move strictly upward from index 0; a received segment with
    // another index ends the exchange.
    int next;       // next index
    int count;
};

// State of a single exchange, cleared as a whole by WipeExchange. Anything that must outlive a
// reset, such as the failure count, belongs in Module instead, or a peer could clear its own
// back-off by starting again.
struct Exchange {
    int phase;
    OwnerTrustPasscodeSession passcode;
    uint8_t receiveKey[16];
    uint8_t sendKey[16];
    // Sealing and opening are refused while this is 0, so zeroed key bytes are not mistaken for
    // session keys.
    uint8_t keysValid;
    uint64_t sendCounter;
    // The lowest counter the next sealed frame may carry, not the last one seen.
    uint64_t receiveCounter;
    uint64_t lastActivity;
    // Set when the passcode proof succeeds and consumed by NextMessage, which then sends one
    // OtAttest that the peer did not ask for.
    uint8_t attestationPending;
    // One claim is decided per exchange, whether granted or denied; a later claim in the same
    // exchange is answered with status 2.
    uint8_t claimDecided;
    // Lets OtSetNetwork through after the window has closed, which a single-owner claim itself
    // brings about.
    uint8_t ownerAdded;
    uint8_t ownerProven;
    uint8_t proofAttempted;
    // Set once the peer has sent a complete segmented request or an OtAttestReq. Until then
    // answers stay within one MTU.
    uint8_t largeFrames;
    // An empty name marks the transmit slot as free; the length alone cannot, because a message
    // may have an empty body.
    char queuedName[kNameMax + 1];
    size_t queuedLength;
    Segments send;
    Segments receive;
};

// State that survives an exchange and is put back to its defaults by Dispose: the transmit slot,
// the back-off, the hooks and the Bluetooth role.
struct Module {
    int mtu;
    uint8_t *tx;  // mtu bytes
    int failureCount;
    uint64_t backoffDeadline;
    int (*predicate)(void *);
    void *predicateContext;
    uint8_t initialised;
    OwnerTrust_Enrollment_CoreOps core;
    int bleRole;
};

Module s_Module = {OwnerTrust_Enrollment_MtuDefault, nullptr, 0, 0, nullptr, nullptr, 0, {}, 0};
Exchange s_Ex;

// The names accepted both as direct messages and inside a segmented frame. A new request needs an
// entry here and a branch in DispatchSealed; with the entry alone it would be opened and then end
// the exchange.
const char *const kRequests[] = {"OtClaim", "OtWifiConnect", "OtInfo", "OtOwnerAdd",
                                 "OtOwnerRemove", "OtSetNetwork", "OtAttestReq", "OtOwnerProof"};

bool IsSealedRequest(const char *name)
{
    for (const char *r : kRequests)
        if (std::strcmp(r, name) == 0)
            return true;
    return false;
}

// Decides whether a message belongs to this exchange at all. A name outside this set makes
// MessageReceived return 0 without touching the exchange, so an unrelated message does not disturb
// one in progress.
bool IsEnrollmentMessage(const char *name)
{
    return std::strcmp(name, "OtParams") == 0 || std::strcmp(name, "OtPake1") == 0 ||
           std::strcmp(name, "OtPake3") == 0 || std::strcmp(name, "OtSeg") == 0 || IsSealedRequest(name);
}

void DropSegments(Segments *s)
{
    if (s->bytes) {
        MatterCrypto_Zeroize(s->bytes, s->capacity);
        WAllocator_Free(s->bytes);
    }
    *s = Segments{};
}

// Clears the whole slot by its MTU size rather than by the queued length, so the slot pointer and
// the MTU must match whenever this runs.
void WipeTx(void)
{
    if (s_Module.tx)
        MatterCrypto_Zeroize(s_Module.tx, (size_t)s_Module.mtu);
    s_Ex.queuedName[0] = '\0';
    s_Ex.queuedLength = 0;
}

// The passcode session and both segment buffers are released before the struct is zeroed. In the
// opposite order their pointers would be lost, and the heap bytes would be neither wiped nor
// freed.
void WipeExchange(void)
{
    OwnerTrust_Passcode_EndSession(&s_Ex.passcode);
    DropSegments(&s_Ex.send);
    DropSegments(&s_Ex.receive);
    WipeTx();
    MatterCrypto_Zeroize(&s_Ex, sizeof s_Ex);
}

// Compares phases by range, so it depends on the order of the enum values: a new phase placed
// between these two counts as active, which subjects it to the idle time-out and blocks SetMtu.
bool Active(void)
{
    return s_Ex.phase >= OwnerTrustEnroll_ParamsSent && s_Ex.phase <= OwnerTrustEnroll_SecureClaimed;
}

// Resets an exchange that has been idle for longer than the time-out.
void IdleCheck(uint64_t now)
{
    if (Active() && now - s_Ex.lastActivity > OwnerTrust_Enrollment_IdleMs)
        OwnerTrust_Enrollment_Reset();
}

// Builds the 13-byte nonce: the direction, the counter with its high byte first, then four zero
// bytes. Counter 258 puts 1 in out[7] and 2 in out[8].
void Nonce(uint8_t direction, uint64_t counter, uint8_t out[13])
{
    out[0] = direction;
    for (int i = 0; i < 8; i++)
        out[1 + i] = (uint8_t)(counter >> (56 - 8 * i));
    std::memset(out + 9, 0, 4);
}

uint64_t ReadU64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

// Seals plaintext into out (counter, cipher text, tag): n + 24 bytes.
int Seal(const char *name, const uint8_t *plaintext, size_t n, uint8_t *out)
{
    if (!s_Ex.keysValid)
        return -1;
    // CCM must not reuse a nonce under the same key. The counter is therefore part of the nonce,
    // and it moves on after each successful encryption.
    const uint64_t counter = s_Ex.sendCounter;
    uint8_t nonce[13];
    Nonce(kDirUnitToApp, counter, nonce);
    for (int i = 0; i < 8; i++)
        out[i] = (uint8_t)(counter >> (56 - 8 * i));
    // The plaintext may already sit where the cipher text goes.
    std::memmove(out + kCounterSize, plaintext, n);
    // The message name is authenticated along with the text, so a frame sealed for one request
    // does not open under the name of another.
    const int r = MatterCrypto_AES128CCM_Encrypt(s_Ex.sendKey, nonce, sizeof nonce, (const uint8_t *)name,
                                                 std::strlen(name), out + kCounterSize, n, out + kCounterSize,
                                                 out + kCounterSize + n, kTagSize);
    if (r != 0)
        return -1;
    s_Ex.sendCounter++;
    return 0;
}

// Opens a sealed frame into a fresh heap copy (*plain, n bytes; wiped and
// freed by the caller). 0; -1 refused.
int Open(const char *name, const uint8_t *frame, size_t length, uint8_t **plain, size_t *n)
{
    *plain = nullptr;
    *n = 0;
    // A frame shorter than counter plus tag is refused first; otherwise the subtraction that
    // yields the text length would wrap to a huge size.
    if (!s_Ex.keysValid || length < OwnerTrust_Enrollment_SealOverhead)
        return -1;
    const uint64_t counter = ReadU64(frame);
    // A counter may skip but never repeat; the last one would wrap the window.
    if (counter < s_Ex.receiveCounter || counter == UINT64_MAX)
        return -1;
    const size_t textLength = length - OwnerTrust_Enrollment_SealOverhead;
    // The extra byte keeps the allocation from being zero bytes long when the text is empty. It is
    // not set here, so the plaintext must not be read as a terminated string.
    uint8_t *out = (uint8_t *)WAllocator_Alloc(textLength + 1);
    if (!out)
        return -1;
    uint8_t nonce[13];
    Nonce(kDirAppToUnit, counter, nonce);
    const int r = MatterCrypto_AES128CCM_Decrypt(s_Ex.receiveKey, nonce, sizeof nonce, (const uint8_t *)name,
                                                 std::strlen(name), frame + kCounterSize, textLength,
                                                 frame + kCounterSize + textLength, kTagSize, out);
    if (r != 0) {
        MatterCrypto_Zeroize(out, textLength + 1);
        WAllocator_Free(out);
        return -1;
    }
    // Moves on only after the tag has verified. With 5 expected, a frame numbered 7 is accepted
    // and 8 becomes the next minimum; a late frame numbered 6 is then refused.
    s_Ex.receiveCounter = counter + 1;
    *plain = out;
    *n = textLength;
    return 0;
}

// Opens and dispatches one sealed request.
int OpenAndDispatch(const char *name, const uint8_t *frame, size_t length, uint64_t now)
{
    uint8_t *plain = nullptr;
    size_t n = 0;
    // A frame that does not open ends the exchange and wipes the keys, so the peer has to start
    // over with OtParams.
    if (Open(name, frame, length, &plain, &n) != 0)
        return OwnerTrust_Enrollment_Fail();
    s_Ex.lastActivity = now;
    // The plaintext is a separate heap copy, so it stays valid even if the handler fails the
    // exchange and wipes its state. It is wiped and freed here whatever the handler returns.
    const int r = OwnerTrust_Enrollment_DispatchSealed(name, plain, n);
    MatterCrypto_Zeroize(plain, n + 1);
    WAllocator_Free(plain);
    return r;
}

// Sends a status in the clear. It is used around the passcode steps, where the peer may have no
// session keys: 0 proof accepted, 1 proof failed, 2 backing off, 3 no passcode session available.
int QueueStatus(uint8_t status)
{
    return OwnerTrust_Enrollment_Queue("OtStatus", &status, 1);
}

// Starts an exchange, discarding one that may be running, even a secure one. The answer carries
// the salt and iteration count the peer needs, or a status saying why no session can begin. Either
// way the call returns 1 if the answer was queued.
int OnParams(uint64_t now)
{
    // A transport predicate that returns 0 refuses the start without an answer, since Fail also
    // empties the transmit slot. Without a predicate the start is allowed.
    if (s_Module.predicate && s_Module.predicate(s_Module.predicateContext) == 0)
        return OwnerTrust_Enrollment_Fail();
    int r;
    if (OwnerTrust_Passcode_IsProvisioned() != 1) {
        OwnerTrust_Enrollment_Reset();
        r = QueueStatus(3);
    } else if (s_Module.backoffDeadline != 0 && now < s_Module.backoffDeadline) {
        // Each branch resets before it queues: a reset wipes the transmit slot and would take the
        // answer with it.
        OwnerTrust_Enrollment_Reset();
        r = QueueStatus(2);
    } else {
        OwnerTrust_Enrollment_Reset();
        const int begun = OwnerTrust_Passcode_BeginSession(&s_Ex.passcode);
        if (begun != 0) {
            EN_LOG(VLOG_WRN, "Enrollment: BeginSession refused (%i)", begun);
            OwnerTrust_Enrollment_Reset();
            r = QueueStatus(3);
        } else {
            const OwnerTrustVerifier &v = s_Ex.passcode.verifier;
            uint8_t body[1 + 32 + 4];
            size_t n = 0;
            // The body is the salt length, the salt, then the iteration count with its high byte
            // first. A 16-byte salt gives 21 bytes, and 1000 iterations end it with 00 00 03 E8.
            // The buffer has room for a salt of up to 32 bytes.
            body[n++] = v.saltLength;
            std::memcpy(body + n, v.salt, v.saltLength);
            n += v.saltLength;
            for (int i = 0; i < 4; i++)
                body[n++] = (uint8_t)(v.iterations >> (24 - 8 * i));
            r = OwnerTrust_Enrollment_Queue("OtParamsRsp", body, n);
            if (r == 0)
                s_Ex.phase = OwnerTrustEnroll_ParamsSent;
        }
    }
    // Set last because the resets above zero it; an exchange left with a zero time would look idle
    // at the next check.
    s_Ex.lastActivity = now;
    return r == 0 ? 1 : -1;
}

// First passcode step: hands the peer's 65 bytes to the passcode session and queues its 97-byte
// result as OtPake2. It is accepted only directly after the parameters were sent, so the step
// cannot be repeated within one exchange.
int OnPake1(const uint8_t *payload, size_t length, uint64_t now)
{
    if (s_Ex.phase != OwnerTrustEnroll_ParamsSent || length != 65)
        return OwnerTrust_Enrollment_Fail();
    uint8_t out[97];
    size_t outLength = 0;
    const int r = OwnerTrust_Passcode_Step(&s_Ex.passcode, payload, length, out, &outLength);
    if (r != 0 || outLength != 97) {
        MatterCrypto_Zeroize(out, sizeof out);
        return OwnerTrust_Enrollment_Fail();
    }
    // The queue copies the bytes, so the local copy can be wiped at once. Should queueing fail,
    // the exchange has already been wiped by Fail.
    const int q = OwnerTrust_Enrollment_Queue("OtPake2", out, outLength);
    MatterCrypto_Zeroize(out, sizeof out);
    if (q != 0)
        return -1;
    s_Ex.phase = OwnerTrustEnroll_ShareAnswered;
    s_Ex.lastActivity = now;
    return 1;
}

// Second passcode step: checks the peer's confirmation. Success turns the shared secret into the
// two session keys; failure counts against the peer and starts the back-off that OnParams
// enforces.
int OnPake3(const uint8_t *payload, size_t length, uint64_t now)
{
    if (s_Ex.phase != OwnerTrustEnroll_ShareAnswered || length != 32)
        return OwnerTrust_Enrollment_Fail();
    uint8_t unused[97];
    size_t outLength = 0;
    const int r = OwnerTrust_Passcode_Step(&s_Ex.passcode, payload, length, unused, &outLength);
    if (r != 0) {
        if (s_Module.failureCount < kFailureMax)
            s_Module.failureCount++;
        uint64_t backoff = kBackoffFirstMs;
        // Doubles once for each failure after the first. The third failure gives 10 s, 20 s, 40 s;
        // the sixth reaches 320 s, which the minimum below cuts to 300 s.
        for (int i = 1; i < s_Module.failureCount && backoff < kBackoffMaxMs; i++)
            backoff *= 2;
        backoff = std::min(backoff, kBackoffMaxMs);
        s_Module.backoffDeadline = now + backoff;
        EN_LOG(VLOG_WRN, "Enrollment: PAKE confirmation failed (%i); backing off %u s", r,
               (unsigned)(backoff / 1000));
        // The exchange is taken apart by hand here instead of through Fail, whose wipe resets
        // everything at once, so that the status can be queued as the last step. NextMessage sends
        // it even though the phase is Failed and this call returns -1.
        OwnerTrust_Passcode_EndSession(&s_Ex.passcode);
        MatterCrypto_Zeroize(s_Ex.receiveKey, sizeof s_Ex.receiveKey);
        MatterCrypto_Zeroize(s_Ex.sendKey, sizeof s_Ex.sendKey);
        s_Ex.keysValid = 0;
        s_Ex.phase = OwnerTrustEnroll_Failed;
        s_Ex.lastActivity = now;
        QueueStatus(1);
        return -1;
    }
    uint8_t key[32];
    const int k = OwnerTrust_Passcode_SessionKey(&s_Ex.passcode, key);
    if (k != 0) {
        MatterCrypto_Zeroize(key, sizeof key);
        return OwnerTrust_Enrollment_Fail();
    }
    // The first half of the 32-byte key opens what the peer sends and the second half seals what
    // the unit sends. OnOwnerProof joins the halves again in this same order.
    std::memcpy(s_Ex.receiveKey, key, 16);
    std::memcpy(s_Ex.sendKey, key + 16, 16);
    MatterCrypto_Zeroize(key, sizeof key);
    // The proof is confirmed: the passcode state is no longer needed.
    OwnerTrust_Passcode_EndSession(&s_Ex.passcode);
    // A correct proof clears the penalty, so a later mistake starts again at 10 seconds.
    s_Module.failureCount = 0;
    s_Module.backoffDeadline = 0;
    s_Ex.keysValid = 1;
    // The success status still goes out unsealed. The phase changes only once it is queued,
    // because a failed queue call has already wiped the keys just stored.
    if (QueueStatus(0) != 0)
        return -1;
    s_Ex.phase = OwnerTrustEnroll_Secure;
    // The attestation message cannot be queued now, as the single slot holds the status.
    // NextMessage queues it after the status has been taken.
    s_Ex.attestationPending = 1;
    s_Ex.lastActivity = now;
    return 1;
}

// Collects a large sealed request from 2 to 5 segments, then opens and dispatches it like a direct
// one. The joined bytes are a name length, the name and the sealed frame. Segments must come in
// order with an unchanged count; a breach goes through Fail, which also drops what was collected.
int OnSegment(const uint8_t *payload, size_t length, uint64_t now)
{
    if ((s_Ex.phase != OwnerTrustEnroll_Secure && s_Ex.phase != OwnerTrustEnroll_SecureClaimed) ||
        OwnerTrust_Module_MultiOwner() != 1 || length < 3)
        return OwnerTrust_Enrollment_Fail();
    const int index = payload[0];
    const int count = payload[1];
    const uint8_t *data = payload + 2;
    const size_t n = length - 2;
    Segments &rx = s_Ex.receive;
    if (count < 2 || count > 5 || n > OwnerTrust_Enrollment_SegmentData)
        return OwnerTrust_Enrollment_Fail();
    if (!rx.bytes) {
        if (index != 0)
            return OwnerTrust_Enrollment_Fail();
        // The buffer is sized from the count in the first segment but limited to the overall
        // maximum, so a peer cannot make the unit reserve more than that.
        const size_t capacity = std::min((size_t)count * OwnerTrust_Enrollment_SegmentData,
                                         OwnerTrust_Enrollment_SegmentedMax);
        rx.bytes = (uint8_t *)WAllocator_Calloc(capacity);
        if (!rx.bytes)
            return OwnerTrust_Enrollment_Fail();
        rx.capacity = capacity;
        rx.count = count;
        rx.next = 0;
        rx.length = 0;
    } else if (index != rx.next || count != rx.count) {
        return OwnerTrust_Enrollment_Fail();
    }
    const bool last = index == count - 1;
    // Segments before the last must be full, which lets their data simply be appended. The
    // capacity test still matters, since the overall maximum can be smaller than count times the
    // segment size.
    if ((!last && n != OwnerTrust_Enrollment_SegmentData) || rx.length + n > rx.capacity)
        return OwnerTrust_Enrollment_Fail();
    std::memcpy(rx.bytes + rx.length, data, n);
    rx.length += n;
    rx.next++;
    s_Ex.lastActivity = now;
    if (!last)
        return 1;

    const size_t nameLength = rx.bytes[0];
    // At least one byte must follow the name, so the frame length computed below cannot go
    // negative and wrap.
    if (nameLength < 1 || nameLength > kNameMax || nameLength + 1 >= rx.length)
        return OwnerTrust_Enrollment_Fail();
    char name[kNameMax + 1] = {};
    std::memcpy(name, rx.bytes + 1, nameLength);
    const size_t frameLength = rx.length - 1 - nameLength;
    // A zero byte inside the name makes the string shorter than its stated length and is refused;
    // otherwise the name checked here would differ from the bytes sent.
    if (std::strlen(name) != nameLength || !IsSealedRequest(name) ||
        frameLength < OwnerTrust_Enrollment_SealOverhead)
        return OwnerTrust_Enrollment_Fail();
    s_Ex.largeFrames = 1;
    // The frame is opened from the buffer, which is dropped right after.
    uint8_t *plain = nullptr;
    size_t plainLength = 0;
    const int opened = Open(name, rx.bytes + 1 + nameLength, frameLength, &plain, &plainLength);
    // Dropped before dispatch, so a new segmented request can begin afterwards. The name was
    // copied to a local array for that reason, and the plaintext has its own buffer.
    DropSegments(&rx);
    if (opened != 0)
        return OwnerTrust_Enrollment_Fail();
    const int r = OwnerTrust_Enrollment_DispatchSealed(name, plain, plainLength);
    MatterCrypto_Zeroize(plain, plainLength + 1);
    WAllocator_Free(plain);
    return r;
}

// ---- the requests ---------------------------------------------------------------------------------

void DeviceUuid(uint8_t out[16])
{
    ComID_Pack(&g_VeskCore.deviceId, out);
}

std::string UuidText(const uint8_t id[16])
{
    char text[37];
    uuid_ToString(id, text);
    return text;
}

bool WindowOpen(void)
{
    return OwnerTrust_UM_IsOpen() == 1;
}

// Secure phase after an answer: 4 once a single-owner claim was answered.
void SetSecurePhase(void)
{
    s_Ex.phase = OwnerTrust_Module_MultiOwner() == 1 ? OwnerTrustEnroll_Secure : OwnerTrustEnroll_SecureClaimed;
}

// Queues the common 17-byte sealed answer: a status and an id, which stays zero when there is
// none. Sealed it takes 41 bytes: 8 for the counter, 17 for the text and 16 for the tag. The queue
// result 0 or -1 becomes the handler result 1 or -1.
int QueueStatusUuid(const char *name, uint8_t status, const uint8_t *id)
{
    uint8_t body[17] = {status};
    if (id)
        std::memcpy(body + 1, id, 16);
    return OwnerTrust_Enrollment_QueueSealed(name, body, sizeof body) == 0 ? 1 : -1;
}

int QueueStatusOnly(const char *name, uint8_t status)
{
    return OwnerTrust_Enrollment_QueueSealed(name, &status, 1) == 0 ? 1 : -1;
}

// An owner of an owned unit is added or removed only with the consent of an
// existing owner: one who proved itself in this same exchange.
bool NeedsOwnerConsent(void)
{
    return OwnerTrust_OwnerCount() > 0 && !s_Ex.ownerProven;
}

// Tells every owner with a mail that the owner list changed at the device.
void MailOwners(const char *what, const uint8_t id[16], const char *mail, const char *alsoTo)
{
    // Mail is optional: without the hook nothing is sent, and a mail that cannot be queued is
    // logged without changing the result of the owner change.
    if (!s_Module.core.SendMail)
        return;
    uint8_t device[16];
    DeviceUuid(device);
    const std::string subject = std::string("Vesk: an owner was ") + what;
    const std::string body = "The owner " + std::string(mail && *mail ? mail : "without a mail") + " (" +
                             UuidText(id) + ") was " + what + " at the device of unit " + UuidText(device) + ".";
    auto send = [&](const char *to) {
        if (to && *to && s_Module.core.SendMail(to, subject.c_str(), body.c_str()) != 0)
            EN_LOG(VLOG_WRN, "Enrollment: the owner-change mail to %s could not be queued", to);
    };
    for (int i = 0; i < OwnerTrust_OwnerCount(); i++) {
        OwnerTrustOwnerInfo info;
        if (OwnerTrust_GetOwner(i, &info) == 0)
            send(info.mail);
    }
    // A removed owner is no longer in the list walked above, so its address has to be passed
    // separately for it to be told.
    send(alsoTo);
}

// Answers a refused claim inside the exchange, which stays secure. The claim counts as decided, so
// another try needs a new exchange: 1 window closed, 2 already decided, owned or without consent,
// 3 key not accepted, 4 internal failure.
int DenyClaim(uint8_t status)
{
    s_Ex.claimDecided = 1;
    SetSecurePhase();
    return QueueStatusUuid("OtClaimAck", status, nullptr);
}

// Takes an owner key as the claim of the unit. With multi-owner support the key joins the owner
// list; otherwise it becomes the pending owner and the window closes. The paths after the key was
// initialised dispose it before they return.
int OnClaim(const uint8_t *p, size_t n)
{
    const bool multi = OwnerTrust_Module_MultiOwner() == 1;
    if (s_Ex.claimDecided || (!multi && OwnerTrust_GetState() != OwnerTrustState_Unowned))
        return DenyClaim(2);
    if (!WindowOpen())
        return DenyClaim(1);
    ComPublicKey key;
    if (ComPublicKey_Initialize(&key, nullptr, 0) < 0)
        return DenyClaim(4);
    const int parsed = OwnerTrust_Key_ParseOwnerKey(&key, p, (uint32_t)n, multi ? 1 : 0);
    if (parsed != 0) {
        ComPublicKey_Dispose(&key);
        EN_LOG(VLOG_WRN, "Enrollment: owner key intake refused (%i)", parsed);
        return DenyClaim(3);
    }
    uint8_t id[16];
    // Id and mail are copied out because the key is disposed before the answer and the mails need
    // them.
    std::memcpy(id, key.id.data, 16);
    char mail[sizeof key.mail];
    std::memcpy(mail, key.mail, sizeof mail);
    int result;
    if (multi) {
        // A key already on the list needs no consent, since nothing would be added. It ends as -3,
        // which is acknowledged with status 0 like a new owner, so repeating a claim in a fresh
        // exchange does no harm.
        if (OwnerTrust_FindOwner(&key.id) >= 0) {
            result = -3;
        } else if (NeedsOwnerConsent()) {
            // A claim of a unit that has owners would add a co-owner without
            // any owner's consent.
            ComPublicKey_Dispose(&key);
            EN_LOG(VLOG_WRN, "Enrollment: OtClaim refused — the unit has owners and none proved itself");
            return DenyClaim(2);
        } else {
            result = OwnerTrust_AddOwner(&key);
        }
        ComPublicKey_Dispose(&key);
        if (result == -4 || result == -6)
            return DenyClaim(3);
        if (result != 0 && result != -3) {
            EN_LOG(VLOG_ERR, "Enrollment: could not add the owner (%i)", result);
            return DenyClaim(4);
        }
        // The first owner of a unit causes no mail; from the second on, the listed owners with an
        // address, the new one included, are told.
        if (result == 0 && OwnerTrust_OwnerCount() > 1)
            MailOwners("added", id, mail, nullptr);
    } else {
        result = OwnerTrust_SetPendingOwner(&key);
        ComPublicKey_Dispose(&key);
        if (result != 0) {
            EN_LOG(VLOG_ERR, "Enrollment: could not persist the pending owner (%i)", result);
            return DenyClaim(4);
        }
        // Closes the window before the acknowledgement is queued. The session carrier postpones
        // its own closing to the next work pass, so the answer can still go out.
        OwnerTrust_UM_CloseOnClaim();
    }
    s_Ex.claimDecided = 1;
    s_Ex.ownerAdded = 1;
    SetSecurePhase();
    return QueueStatusUuid("OtClaimAck", 0, id);
}

// Describes the unit: device id, network id, state, name, owner list and a capabilities byte. With
// a 5-byte name and one owner whose mail has 10 bytes that is 16 + 16 + 1 + 1 + 5 + 1 + 29 + 1 =
// 70 bytes.
int OnInfo(void)
{
    // The room depends on the exchange: it can grow once the peer has shown that it handles
    // segments, so a list that is too long before may fit later.
    const size_t room = OwnerTrust_Enrollment_MaxSealable();
    std::string out;
    uint8_t device[16];
    DeviceUuid(device);
    out.append((const char *)device, 16);
    // Stays zero when the stored network id is not a uuid, which keeps the following fields at the
    // same offsets.
    uint8_t network[16] = {};
    if (g_VeskCore.networkId.type == ComValue_Type_UUID)
        std::memcpy(network, g_VeskCore.networkId.value.id, 16);
    out.append((const char *)network, 16);
    out.push_back((char)OwnerTrust_GetState());
    const char *name = "";
    if (g_VeskCore.config) {
        const char *text = json_string_value(json_object_get(g_VeskCore.config, "name"));
        if (text)
            name = text;
    }
    // Lengths are sent as single bytes, so a long name is cut to 64 bytes.
    const size_t nameLength = std::min<size_t>(std::strlen(name), 64);
    out.push_back((char)nameLength);
    out.append(name, nameLength);
    const int count = OwnerTrust_OwnerCount();
    out.push_back((char)count);
    if (out.size() > room)
        return OwnerTrust_Enrollment_Fail();
    for (int i = 0; i < count; i++) {
        OwnerTrustOwnerInfo info;
        if (OwnerTrust_GetOwner(i, &info) != 0)
            return OwnerTrust_Enrollment_Fail();
        const size_t mailLength = std::strlen(info.mail);
        out.append((const char *)info.id.data, 16);
        out.push_back((char)info.keyType);
        out.push_back((char)info.state);
        out.push_back((char)mailLength);
        out.append(info.mail, mailLength);
        // An owner list that does not fit ends the exchange rather than being shortened, as a
        // partial list would contradict the count already written.
        if (out.size() > room)
            return OwnerTrust_Enrollment_Fail();
    }
    // The last byte is optional: a peer recognises its absence by the message ending after the
    // owner list.
    if (out.size() + 1 <= room)
        out.push_back((char)(OwnerTrust_Module_Capabilities() | 0x30));
    else
        EN_LOG(VLOG_WRN, "Enrollment: OtInfoRsp capabilities byte omitted — no room after the owner list");
    return OwnerTrust_Enrollment_QueueSealed("OtInfoRsp", (const uint8_t *)out.data(), out.size()) == 0 ? 1 : -1;
}

// Adds a co-owner in an exchange that may serve several such requests. Refusals travel as a status
// in OtOwnerAck and keep the exchange alive; only a body of unusable size fails it.
int OnOwnerAdd(const uint8_t *p, size_t n)
{
    if (n < 1 || n > 1024)
        return OwnerTrust_Enrollment_Fail();
    if (OwnerTrust_Module_MultiOwner() != 1)
        return QueueStatusUuid("OtOwnerAck", 4, nullptr);
    if (!WindowOpen())
        return QueueStatusUuid("OtOwnerAck", 5, nullptr);
    ComPublicKey key;
    if (ComPublicKey_Initialize(&key, nullptr, 0) < 0)
        return QueueStatusUuid("OtOwnerAck", 7, nullptr);
    const int parsed = OwnerTrust_Key_ParseOwnerKey(&key, p, (uint32_t)n, 1);
    if (parsed != 0) {
        ComPublicKey_Dispose(&key);
        EN_LOG(VLOG_WRN, "Enrollment: OtOwnerAdd intake refused (%i)", parsed);
        return QueueStatusUuid("OtOwnerAck", 2, nullptr);
    }
    uint8_t id[16];
    std::memcpy(id, key.id.data, 16);
    char mail[sizeof key.mail];
    std::memcpy(mail, key.mail, sizeof mail);
    int result;
    uint8_t status;
    // An owner already listed passes this test without proof, so that AddOwner can report it as a
    // duplicate, status 3, instead of a lack of consent.
    if (OwnerTrust_FindOwner(&key.id) < 0 && NeedsOwnerConsent()) {
        // A local marker that selects the log line below; the peer sees status 7, as for other
        // failures without a code of their own.
        result = -9;
        status = 7;
    } else {
        result = OwnerTrust_AddOwner(&key);
        // Maps the result of AddOwner to the wire status. For result 0 this line yields 7, which
        // is a placeholder: the success branch below replaces it with 0 or 1.
        status = result == -7 ? 6 : (result == -4 || result == -6) ? 2 : result == -3 ? 3 : 7;
    }
    ComPublicKey_Dispose(&key);
    if (result == 0) {
        uuid added = {};
        std::memcpy(added.data, id, 16);
        uuid_Update(&added);
        const int index = OwnerTrust_FindOwner(&added);
        OwnerTrustOwnerInfo info = {};
        // 0 tells the peer that the new owner is verified; 1 means it was stored but is not
        // verified yet, or could not be read back.
        status = (index >= 0 && OwnerTrust_GetOwner(index, &info) == 0 && info.state == OwnerTrust_OwnerVerified)
                     ? 0
                     : 1;
        s_Ex.ownerAdded = 1;
        MailOwners("added", id, mail, nullptr);
    } else if (result == -9) {
        EN_LOG(VLOG_WRN, "Enrollment: OtOwnerAdd for %s refused — no owner proved itself in this exchange",
               UuidText(id).c_str());
    } else {
        EN_LOG(VLOG_WRN, "Enrollment: OtOwnerAdd for %s refused (%i -> status %i)", UuidText(id).c_str(), result,
               (int)status);
    }
    return QueueStatusUuid("OtOwnerAck", status, id);
}

int OnOwnerRemove(const uint8_t *p, size_t n)
{
    if (n != 16)
        return OwnerTrust_Enrollment_Fail();
    if (OwnerTrust_Module_MultiOwner() != 1)
        return QueueStatusUuid("OtOwnerAck", 4, p);
    if (!WindowOpen())
        return QueueStatusUuid("OtOwnerAck", 5, p);
    uuid id = {};
    std::memcpy(id.data, p, 16);
    uuid_Update(&id);
    const int index = OwnerTrust_FindOwner(&id);
    OwnerTrustOwnerInfo info = {};
    // The owner's details are read before the removal, because its mail address is needed
    // afterwards and is gone from the list by then.
    if (index >= 0 && OwnerTrust_GetOwner(index, &info) == 0 && !s_Ex.ownerProven) {
        // An owner, pending or verified, is removed only with an owner's proof
        // in this exchange: whoever reads the display can open the window, and
        // a pending owner stays pending for good on a unit without an
        // authentication server.
        EN_LOG(VLOG_WRN, "Enrollment: OtOwnerRemove for %s refused — no owner proved itself in this exchange",
               id.text);
        return QueueStatusUuid("OtOwnerAck", 7, p);
    }
    const int result = OwnerTrust_RemoveOwner(&id);
    // 8 means the removal found no such owner; it is not logged as a refusal.
    const uint8_t status = result == 0 ? 0 : result == -1 ? 8 : 7;
    if (result == 0)
        MailOwners("removed", id.data, info.mail, info.mail);
    else if (status == 7)
        EN_LOG(VLOG_WRN, "Enrollment: OtOwnerRemove for %s refused (%i -> status %i)", id.text, result, (int)status);
    return QueueStatusUuid("OtOwnerAck", status, p);
}

// Stores the network the unit is to join and schedules a restart. An open window is enough, but so
// is an owner added or proven in this exchange, because a single-owner claim closes the window
// before this request can arrive.
int OnSetNetwork(const uint8_t *p, size_t n)
{
    if (!WindowOpen() && !s_Ex.ownerAdded && !s_Ex.ownerProven)
        return QueueStatusOnly("OtSetNetworkAck", 2);
    if (n != 16) {
        EN_LOG(VLOG_WRN, "Enrollment: OtSetNetwork refused — %i byte payload, expected %i", (int)n, 16);
        return QueueStatusOnly("OtSetNetworkAck", 1);
    }
    if (uuid_IsEmpty(p)) {
        EN_LOG(VLOG_WRN, "Enrollment: OtSetNetwork refused — all-zero network id");
        return QueueStatusOnly("OtSetNetworkAck", 1);
    }
    // A missing hook is reported like a failed store, status 3, and then no restart is scheduled.
    const bool stored = s_Module.core.SetNetworkId && s_Module.core.SetNetworkId(p) == 0;
    // Queued before the restart is requested, so the answer is already waiting when the delay
    // begins.
    const int r = QueueStatusOnly("OtSetNetworkAck", stored ? 0 : 3);
    if (stored && s_Module.core.Reboot)
        s_Module.core.Reboot(kNetworkRestartMs, kNetworkRestartReason);
    return r;
}

// Answers with the attestation certificate behind a two-byte length, followed by two zero bytes.
// Without a certificate the body is four zero bytes, the same as the message NextMessage sends
// unasked.
int OnAttestReq(void)
{
    // Asking for the certificate shows that the peer can take segmented answers. This must be set
    // before the size check below, which would otherwise apply the one-MTU limit.
    s_Ex.largeFrames = 1;
    const uint8_t *cert = nullptr;
    uint32_t certLength = 0;
    if (OwnerTrust_Attest_GetCertBytes(&cert, &certLength) != 0)
        certLength = 0;
    // The body needs four bytes beyond the certificate, so it fits only while length + 4 is at
    // most the room; a larger one is left out instead of failing the exchange.
    if (certLength + 3 >= OwnerTrust_Enrollment_MaxSealable()) {
        EN_LOG(VLOG_WRN, "Enrollment: the attestation cert (%i B) does not fit this carrier — answering without it",
               (int)certLength);
        certLength = 0;
    }
    const size_t n = certLength + 4;
    uint8_t *body = (uint8_t *)WAllocator_Calloc(n);
    if (!body)
        return OwnerTrust_Enrollment_Fail();
    body[0] = (uint8_t)(certLength >> 8);
    body[1] = (uint8_t)certLength;
    if (certLength)
        std::memcpy(body + 2, cert, certLength);
    const int r = OwnerTrust_Enrollment_QueueSealed("OtAttest", body, n);
    WAllocator_Free(body);
    return r == 0 ? 1 : -1;
}

// Lets an existing owner prove itself by signing data tied to this session; success unlocks
// adding, removing and network changes. The request holds a 16-byte owner id, a two-byte signature
// length and the signature, so 256 signature bytes make 274 in total.
int OnOwnerProof(const uint8_t *p, size_t n)
{
    if (s_Ex.proofAttempted)
        return QueueStatusOnly("OtOwnerProofAck", 4);
    // Marked before the checks, so a malformed or unknown-owner request also uses up the single
    // attempt of this exchange.
    s_Ex.proofAttempted = 1;
    const int sigLength = n >= 18 ? (p[16] << 8 | p[17]) : -1;
    if (n < 18 || (sigLength != 128 && sigLength != 256) || n != 18 + (size_t)sigLength) {
        EN_LOG(VLOG_WRN, "Enrollment: OtOwnerProof refused — %i byte payload, sigLen %i (badShape)", (int)n,
               sigLength);
        return QueueStatusOnly("OtOwnerProofAck", 3);
    }
    uuid id = {};
    std::memcpy(id.data, p, 16);
    uuid_Update(&id);
    const int index = OwnerTrust_FindOwner(&id);
    if (index < 0)
        return QueueStatusOnly("OtOwnerProofAck", 1);
    const TrustLabel &label = TrustLabel_OwnerProof;
    // Signed layout: the label at 0, the device id at 34, the owner id at 50 and the session HMAC
    // at 66, 98 bytes in all. The signer must build exactly the same bytes.
    uint8_t signedBytes[34 + 16 + 16 + 32];
    uint8_t bindingKey[32];
    std::memcpy(signedBytes, label.bytes, 34);
    DeviceUuid(signedBytes + 34);
    std::memcpy(signedBytes + 50, id.data, 16);
    std::memcpy(bindingKey, s_Ex.receiveKey, 16);
    std::memcpy(bindingKey + 16, s_Ex.sendKey, 16);
    // The HMAC is keyed with both session keys, so a signature made for another exchange does not
    // verify here.
    const int h = MatterCrypto_HMAC_SHA256(bindingKey, sizeof bindingKey, label.bytes, 34, signedBytes + 66);
    MatterCrypto_Zeroize(bindingKey, sizeof bindingKey);
    uint8_t status;
    if (h != 0) {
        EN_LOG(VLOG_ERR, "Enrollment: OtOwnerProof — the session HMAC could not be computed");
        status = 2;
    } else if (OwnerTrust_Enrollment_ProofVerify(index, signedBytes, sizeof signedBytes, p + 18,
                                                 (size_t)sigLength) != 0) {
        EN_LOG(VLOG_WRN, "Enrollment: OtOwnerProof for %s refused (badSignature)", id.text);
        status = 2;
    } else {
        s_Ex.ownerProven = 1;
        status = 0;
    }
    MatterCrypto_Zeroize(signedBytes, sizeof signedBytes);
    return QueueStatusOnly("OtOwnerProofAck", status);
}

// Checks the shape of the request and then reports status 2. The body is a length and the network
// name, then a length and the pass phrase: 4 and 8 bytes make 14. The first length is tested
// before it is used to find the second.
int OnWifiConnect(const uint8_t *p, size_t n)
{
    if (n < 2)
        return OwnerTrust_Enrollment_Fail();
    const size_t ssid = p[0];
    if (ssid > 32 || ssid + 1 >= n)
        return OwnerTrust_Enrollment_Fail();
    const size_t pass = p[1 + ssid];
    if (pass > 64 || ssid + pass + 2 != n)
        return OwnerTrust_Enrollment_Fail();
    // This unit joins no Wi-Fi network; the pass phrase is not kept.
    uint8_t phrase[64];
    std::memcpy(phrase, p + 2 + ssid, pass);
    MatterCrypto_Zeroize(phrase, sizeof phrase);
    return QueueStatusOnly("OtWifiAck", 2);
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------------------

int OwnerTrust_Enrollment_Init(void)
{
    // Allocates the transmit slot if there is none yet, so repeated calls are harmless and a slot
    // already made by SetMtu is kept. The receive and queue paths call this on demand.
    if (!s_Module.tx) {
        s_Module.tx = (uint8_t *)WAllocator_Calloc((size_t)s_Module.mtu);
        if (!s_Module.tx) {
            EN_LOG(VLOG_ERR, "Enrollment: could not allocate the %i byte TX slot", s_Module.mtu);
            return -1;
        }
    }
    s_Module.initialised = 1;
    return 0;
}

void OwnerTrust_Enrollment_Reset(void)
{
    WipeExchange();
}

void OwnerTrust_Enrollment_Dispose(void)
{
    // Must come before the slot is freed, because the wipe writes to it.
    WipeExchange();
    if (s_Module.tx) {
        MatterCrypto_Zeroize(s_Module.tx, (size_t)s_Module.mtu);
        WAllocator_Free(s_Module.tx);
    }
    // Restores the defaults, so the MTU, predicate, core hooks, back-off and Bluetooth role are
    // forgotten and have to be set again after a new Init.
    s_Module = Module{OwnerTrust_Enrollment_MtuDefault, nullptr, 0, 0, nullptr, nullptr, 0, {}, 0};
}

// ---- receiving and sending ----------------------------------------------------------------------

int OwnerTrust_Enrollment_MessageReceived(ComMessage *message, uint64_t now)
{
    // Returning 0 means the message is not for this exchange and may be handled elsewhere; 1 and
    // -1 mean it was taken, and either accepted or refused.
    if (!s_Module.initialised && OwnerTrust_Enrollment_Init() != 0)
        return 0;
    if (!message || message->method.type != ComValue_Type_STRING)
        return 0;
    char name[ComMessage_METHOD_MAX + 1];
    std::snprintf(name, sizeof name, "%s", message->method.value.string);
    if (!IsEnrollmentMessage(name))
        return 0;
    const uint8_t *body = Buffer_GetReadPtr(&message->body);
    const size_t length = body ? message->body.unread : 0;
    // Each message body starts with the protocol version. An empty body or a different version
    // fails the exchange, even one already secure.
    if (length < 1 || body[0] != OwnerTrust_Enrollment_Version)
        return OwnerTrust_Enrollment_Fail();
    const uint8_t *payload = body + 1;
    const size_t n = length - 1;
    // Runs before the phase checks, so a message arriving after the time-out meets a reset
    // exchange instead of reviving the old keys.
    IdleCheck(now);

    if (std::strcmp(name, "OtParams") == 0)
        return OnParams(now);
    if (std::strcmp(name, "OtPake1") == 0)
        return OnPake1(payload, n, now);
    if (std::strcmp(name, "OtPake3") == 0)
        return OnPake3(payload, n, now);
    if (std::strcmp(name, "OtSeg") == 0)
        return OnSegment(payload, n, now);
    if (s_Ex.phase != OwnerTrustEnroll_Secure && s_Ex.phase != OwnerTrustEnroll_SecureClaimed)
        return OwnerTrust_Enrollment_Fail();
    // A direct sealed request must fit the MTU and hold at least counter and tag; larger ones have
    // to come as OtSeg.
    if (n > (size_t)s_Module.mtu || n < OwnerTrust_Enrollment_SealOverhead)
        return OwnerTrust_Enrollment_Fail();
    return OpenAndDispatch(name, payload, n, now);
}

int OwnerTrust_Enrollment_NextMessage(ComMessage *message, uint64_t now)
{
    if (!s_Module.initialised || !message)
        return 0;
    if (Active() && now - s_Ex.lastActivity > OwnerTrust_Enrollment_IdleMs) {
        OwnerTrust_Enrollment_Reset();
        return 0;
    }
    // Waits until the success status has left the slot, since queueing earlier would overwrite it.
    // It applies in phase Secure alone, so a single-owner claim answered first suppresses this
    // message.
    if (s_Ex.queuedLength == 0 && !s_Ex.queuedName[0] && s_Ex.attestationPending &&
        s_Ex.phase == OwnerTrustEnroll_Secure) {
        s_Ex.attestationPending = 0;
        const uint8_t none[4] = {};
        if (OwnerTrust_Enrollment_QueueSealed("OtAttest", none, sizeof none) != 0)
            return 0;
    }
    Buffer *b = &message->body;
    // The slot goes first; segments are sent only while it is empty. One call yields one message,
    // and the caller repeats until it gets 0.
    if (!s_Ex.queuedName[0]) {
        Segments &tx = s_Ex.send;
        if (!tx.bytes)
            return 0;
        const size_t n = std::min(OwnerTrust_Enrollment_SegmentData, tx.length - tx.done);
        const uint8_t head[3] = {(uint8_t)OwnerTrust_Enrollment_Version, (uint8_t)tx.next, (uint8_t)tx.count};
        Buffer_Reset(b);
        if (ComMessage_SetMethodString(message, "OtSeg") != 0 || Buffer_AddBuffer(b, head, 3) != 0 ||
            Buffer_AddBuffer(b, tx.bytes + tx.done, (uint32_t)n) != 0) {
            Buffer_Reset(b);
            return 0;
        }
        // Progress moves only after the message was built, so a failed build offers the same
        // segment again on the next call.
        tx.done += n;
        tx.next++;
        s_Ex.lastActivity = now;
        if (tx.done >= tx.length)
            DropSegments(&tx);
        return 1;
    }
    const uint8_t version = OwnerTrust_Enrollment_Version;
    Buffer_Reset(b);
    const int ok = ComMessage_SetMethodString(message, s_Ex.queuedName) == 0 &&
                   Buffer_AddBuffer(b, &version, 1) == 0 &&
                   Buffer_AddBuffer(b, s_Module.tx, (uint32_t)s_Ex.queuedLength) == 0;
    // Cleared whether or not the message could be built, so a queued message is handed over at
    // most once.
    WipeTx();
    if (!ok) {
        Buffer_Reset(b);
        return 0;
    }
    s_Ex.lastActivity = now;
    return 1;
}

int OwnerTrust_Enrollment_SessionActive(void)
{
    return Active() ? 1 : 0;
}

int OwnerTrust_Enrollment_SetMtu(int mtu)
{
    if (mtu < OwnerTrust_Enrollment_MtuMin || mtu > OwnerTrust_Enrollment_MtuMax)
        return -1;
    // Refused during an exchange, whose queued answer and size limits rest on the present MTU.
    if (Active())
        return -2;
    // The new slot is allocated first, so a failure leaves the old slot and MTU in use.
    uint8_t *slot = (uint8_t *)WAllocator_Calloc((size_t)mtu);
    if (!slot)
        return -3;
    // Must run while the MTU still describes the old slot: with a larger new value the wipe would
    // write past its end.
    WipeTx();
    WAllocator_Free(s_Module.tx);
    s_Module.tx = slot;
    s_Module.mtu = mtu;
    return 0;
}

int OwnerTrust_Enrollment_GetMtu(void)
{
    return s_Module.mtu;
}

int OwnerTrust_Enrollment_SetTransportPredicate(int (*predicate)(void *context), void *context)
{
    s_Module.predicate = predicate;
    s_Module.predicateContext = predicate ? context : nullptr;
    return 0;
}

void OwnerTrust_Enrollment_SetCoreOps(const OwnerTrust_Enrollment_CoreOps *ops)
{
    // The hooks are copied, so the caller's struct need not outlive the call; null removes them.
    s_Module.core = ops ? *ops : OwnerTrust_Enrollment_CoreOps{};
}

// ---- queueing ------------------------------------------------------------------------------------

int OwnerTrust_Enrollment_Queue(const char *name, const uint8_t *body, size_t length)
{
    // Queues a message in the clear. An unusable name or size, or a missing slot, ends the
    // exchange rather than just this message.
    if (!name || std::strlen(name) > kNameMax || !name[0] || length > (size_t)s_Module.mtu ||
        (length && !body) || (!s_Module.tx && OwnerTrust_Enrollment_Init() != 0))
        return OwnerTrust_Enrollment_Fail();
    // There is one slot, so a message not yet taken is replaced. The body must not point into the
    // slot, because it is wiped before the copy.
    WipeTx();
    if (length)
        std::memcpy(s_Module.tx, body, length);
    std::snprintf(s_Ex.queuedName, sizeof s_Ex.queuedName, "%s", name);
    s_Ex.queuedLength = length;
    return 0;
}

size_t OwnerTrust_Enrollment_MaxSealable(void)
{
    // The largest plaintext whose sealed frame fits the slot: an MTU of 2048 leaves 2024 bytes.
    const size_t small = (size_t)s_Module.mtu - OwnerTrust_Enrollment_SealOverhead;
    return s_Ex.largeFrames ? std::max(small, OwnerTrust_Enrollment_LargePlaintext) : small;
}

int OwnerTrust_Enrollment_QueueSealed(const char *name, const uint8_t *plaintext, size_t length)
{
    // A segmented answer still being sent blocks another sealed one; queueing it anyway ends the
    // exchange.
    if (!name || !name[0] || std::strlen(name) > kNameMax || (length && !plaintext) ||
        length > OwnerTrust_Enrollment_MaxSealable() || s_Ex.send.bytes || !s_Ex.keysValid ||
        (!s_Module.tx && OwnerTrust_Enrollment_Init() != 0))
        return OwnerTrust_Enrollment_Fail();
    const size_t nameLength = std::strlen(name);
    // True when the sealed frame would not fit the slot. At an MTU of 2048, 2024 bytes still go
    // out whole, while 2025 bytes are split.
    if (s_Ex.largeFrames && length + 23 >= (size_t)s_Module.mtu) {
        // The whole frame is sealed once and then cut, so the segments carry no tags of their own.
        // For OtInfoRsp with 2100 bytes this is 1 + 9 + 2100 + 24 = 2134.
        const size_t total = 1 + nameLength + length + OwnerTrust_Enrollment_SealOverhead;
        if (total > OwnerTrust_Enrollment_SegmentedMax)
            return OwnerTrust_Enrollment_Fail();
        Segments &tx = s_Ex.send;
        tx.bytes = (uint8_t *)WAllocator_Calloc(total);
        if (!tx.bytes)
            return OwnerTrust_Enrollment_Fail();
        tx.capacity = total;
        tx.length = total;
        tx.bytes[0] = (uint8_t)nameLength;
        std::memcpy(tx.bytes + 1, name, nameLength);
        if (Seal(name, plaintext, length, tx.bytes + 1 + nameLength) != 0)
            return OwnerTrust_Enrollment_Fail();
        // Rounds up, so one byte beyond a full segment adds another.
        tx.count = (int)((total + OwnerTrust_Enrollment_SegmentData - 1) / OwnerTrust_Enrollment_SegmentData);
        tx.next = 0;
        tx.done = 0;
        WipeTx();
        return 0;
    }
    if (length + OwnerTrust_Enrollment_SealOverhead > (size_t)s_Module.mtu)
        return OwnerTrust_Enrollment_Fail();
    WipeTx();
    if (Seal(name, plaintext, length, s_Module.tx) != 0)
        return OwnerTrust_Enrollment_Fail();
    std::snprintf(s_Ex.queuedName, sizeof s_Ex.queuedName, "%s", name);
    s_Ex.queuedLength = length + OwnerTrust_Enrollment_SealOverhead;
    return 0;
}

int OwnerTrust_Enrollment_Fail(void)
{
    // Ends the exchange: keys, collected segments and a queued answer are gone, so the peer hears
    // nothing more. The passcode failure count is left alone; OnPake3 handles that itself.
    WipeExchange();
    s_Ex.phase = OwnerTrustEnroll_Failed;
    return -1;
}

// ---- the requests ---------------------------------------------------------------------------------

int OwnerTrust_Enrollment_DispatchSealed(const char *name, const uint8_t *p, size_t n)
{
    // Routes an opened request to its handler. Callers keep ownership of the plaintext, and an
    // unknown name ends the exchange.
    if (!name)
        return OwnerTrust_Enrollment_Fail();
    if (std::strcmp(name, "OtClaim") == 0)
        return OnClaim(p, n);
    if (std::strcmp(name, "OtInfo") == 0)
        return OnInfo();
    if (std::strcmp(name, "OtOwnerAdd") == 0)
        return OnOwnerAdd(p, n);
    if (std::strcmp(name, "OtOwnerRemove") == 0)
        return OnOwnerRemove(p, n);
    if (std::strcmp(name, "OtSetNetwork") == 0)
        return OnSetNetwork(p, n);
    if (std::strcmp(name, "OtAttestReq") == 0)
        return OnAttestReq();
    if (std::strcmp(name, "OtOwnerProof") == 0)
        return OnOwnerProof(p, n);
    if (std::strcmp(name, "OtWifiConnect") == 0)
        return OnWifiConnect(p, n);
    return OwnerTrust_Enrollment_Fail();
}

int OwnerTrust_Enrollment_ProofVerify(int ownerIndex, const uint8_t *signedBytes, size_t length,
                                      const uint8_t *signature, size_t signatureLength)
{
    // The key obtained here has to be disposed on both paths. Returns -1 when the owner has no
    // usable key and -2 when the signature does not match; OnOwnerProof treats both as a bad
    // signature.
    ComPublicKey *key = nullptr;
    if (OwnerTrust_GetOwnerKey(ownerIndex, &key) != 0 || !key || ComPublicKey_IsValid(key) != 1) {
        if (key)
            ComPublicKey_DisposePtr(&key);
        return -1;
    }
    const int r = ComKey_VerifySignature(ComPublicKey_GetKey(key), signedBytes, (uint32_t)length, signature,
                                         (uint32_t)signatureLength);
    ComPublicKey_DisposePtr(&key);
    return r == 0 ? 0 : -2;
}

// ---- queries -------------------------------------------------------------------------------------

int OwnerTrust_Enrollment_Phase(void)
{
    return s_Ex.phase;
}

int OwnerTrust_Enrollment_FailureCount(void)
{
    return s_Module.failureCount;
}

uint64_t OwnerTrust_Enrollment_BackoffDeadline(void)
{
    return s_Module.backoffDeadline;
}

int OwnerTrust_Enrollment_OwnerProven(void)
{
    return s_Ex.ownerProven;
}

void OwnerTrust_Enrollment_FuzzEnterSecure(const uint8_t sessionKey[32], uint64_t now)
{
    // Enters the secure phase directly, splitting the key as OnPake3 does but without a passcode
    // proof. The reset leaves the pending attestation cleared, so no unasked OtAttest follows.
    OwnerTrust_Enrollment_Reset();
    if (!s_Module.initialised && OwnerTrust_Enrollment_Init() != 0)
        return;
    std::memcpy(s_Ex.receiveKey, sessionKey, 16);
    std::memcpy(s_Ex.sendKey, sessionKey + 16, 16);
    s_Ex.keysValid = 1;
    s_Ex.phase = OwnerTrustEnroll_Secure;
    // As if the passcode proof had just succeeded: the idle rule counts from now.
    s_Ex.lastActivity = now;
}

// ---- the Bluetooth LE host role lock ---------------------------------------------------------

int VeskCore_BleRoleAcquire(int role)
{
    if (role != 1 && role != 2)
        return -1;
    // The lock is not counted: a role may acquire it again, and one release frees it however often
    // it was taken. The other role is refused until then.
    if (s_Module.bleRole == 0 || s_Module.bleRole == role) {
        s_Module.bleRole = role;
        return 0;
    }
    EN_LOG(VLOG_WRN, "BLE role %i refused: role %i holds the NimBLE host", role, s_Module.bleRole);
    return -1;
}

void VeskCore_BleRoleRelease(int role)
{
    // A release by a role that does not hold the lock is ignored, so it cannot free the other
    // role's hold.
    if (s_Module.bleRole == role)
        s_Module.bleRole = 0;
}

int VeskCore_BleRoleHolder(void)
{
    return s_Module.bleRole;
}
