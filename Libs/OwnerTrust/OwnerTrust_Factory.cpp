// OwnerTrust_Factory: the console's parser and its commands.
#include "Libs/OwnerTrust/OwnerTrust_Factory.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/base64.h"
#include "Libs/crypto.h"

#include <cstdio>
#include <cstring>
#include <string>

#define FC_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

namespace {

// A full 1024-byte argument takes 1368 base64 characters (342 groups of 4), so with its command
// word it still fits a line of 2048.
constexpr size_t kMaxLine = 2048;
constexpr size_t kMaxDecoded = 1024;

const char kHelp[] =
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

const char kAudit[] = "audit secure_boot=0 secure_boot_release=0 flash_enc=0 flash_enc_mode=HOST flash_enc_release=0";

struct Console {
    OwnerTrustPasscodeSession session;
    uint8_t wiped;
};
Console s_Console;

// Secret bytes: wiped when they leave scope.
template <size_t N>
struct Wiped {
    uint8_t b[N] = {};
    // Wipes all N bytes, not just the part that was filled, and runs on early returns too, so the
    // handlers need no cleanup of their own.
    ~Wiped() { MatterCrypto_Zeroize(b, N); }
};

// Line ends are not blanks here; Execute strips them from the end of the line itself.
bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

// Decodes a base64 argument of at most `room` bytes. The whole argument must
// be base64: its alphabet, then at most two '=' at the end.
//   the byte count (0 when nothing decodes), or -1 not base64 / too long
int Decode(const char *text, uint8_t *out, size_t room)
{
    const size_t n = std::strlen(text);
    size_t data = 0;
    // Stops at the first '=' or at the end. For "QUI=" data becomes 3, leaving one character of
    // padding; "QQ===" leaves three and is refused below.
    while (data < n && text[data] != '=') {
        if (!base64_is_base64(text[data]))
            return -1;
        data++;
    }
    if (n - data > 2)
        return -1;
    // Refuses text after the padding begins: in "QUI=x" two characters remain, but the second is
    // not '='.
    for (size_t i = data; i < n; i++)
        if (text[i] != '=')
            return -1;
    return base64_decode_s(text, (uint32_t)n, out, (int)room);
}

// A base64 argument decoded into out: its byte count (1 to 1024), or the code
// to answer (-1 none given; -4 not base64, nothing, or too long).
int Argument(const char *argument, Wiped<kMaxDecoded> &out)
{
    // Match hands over an empty string, not null, when the command word stands alone, so testing
    // the first character is enough.
    if (!argument[0])
        return OwnerTrust_Factory_NoCommand;
    const int n = Decode(argument, out.b, sizeof out.b);
    // Zero and -1 both become the malformed code, so callers get either a positive length or a
    // negative code they can answer with as it stands.
    return n > 0 ? n : OwnerTrust_Factory_Malformed;
}

// "OK" and the base64 of the bytes.
int ReplyBase64(char *reply, size_t size, const uint8_t *bytes, uint32_t length)
{
    // One byte more than the encoded length leaves room for the terminating zero that the reply's
    // "%s" relies on.
    std::string text(base64_length(length) + 1, '\0');
    if (base64_encode_s(bytes, length, text.data(), (int)text.size()) < 0) {
        OwnerTrust_Factory_Reply(reply, size, OwnerTrust_Factory_Failed, nullptr);
        return OwnerTrust_Factory_Failed;
    }
    OwnerTrust_Factory_Reply(reply, size, 0, text.c_str());
    return 0;
}

// Answers and returns the same code, so a handler can refuse in one statement and the reply text
// agrees with the return value.
int Fail(char *reply, size_t size, int code)
{
    OwnerTrust_Factory_Reply(reply, size, code, nullptr);
    return code;
}

int Pubkey(char *reply, size_t size)
{
    uint8_t bytes[kMaxDecoded];
    // Goes in as the room in the buffer and is then used as the length of the key to encode.
    uint32_t length = sizeof bytes;
    if (OwnerTrust_Attest_GetDevicePublicKey(bytes, &length) != 0)
        return Fail(reply, size, OwnerTrust_Factory_Failed);
    return ReplyBase64(reply, size, bytes, length);
}

int Root(char *reply, size_t size)
{
    uuid master;
    if (ComPublicKey_GetMasterUUID(&master) != 0)
        return Fail(reply, size, OwnerTrust_Factory_Failed);
    OwnerTrust_Factory_Reply(reply, size, 0, master.text);
    return 0;
}

int Cert(const char *argument, char *reply, size_t size)
{
    Wiped<kMaxDecoded> bytes;
    const int n = Argument(argument, bytes);
    if (n < 0)
        return Fail(reply, size, n);
    if (OwnerTrust_Attest_StoreCert(bytes.b, (uint32_t)n) != 0)
        return Fail(reply, size, OwnerTrust_Factory_Failed);
    OwnerTrust_Factory_Reply(reply, size, 0, nullptr);
    return 0;
}

int Verifier(const char *argument, char *reply, size_t size)
{
    if (!argument[0])
        return Fail(reply, size, OwnerTrust_Factory_NoCommand);
    // Checked before the argument is decoded, so a provisioned unit refuses without unpacking the
    // new verifier.
    if (OwnerTrust_Passcode_IsProvisioned()) {
        FC_LOG(VLOG_ERR, "factory.verifier: refused — this unit is already provisioned (run factory.wipe first; "
                         "re-commissioning is re-manufacture, PP §14)");
        return Fail(reply, size, OwnerTrust_Factory_Refused);
    }
    // kind, salt length n, iterations (u32 little-endian), w0, L, salt.
    Wiped<kMaxDecoded> blob;
    const int length = Argument(argument, blob);
    // A failed or one-byte argument gives n = 0, which the next test refuses, so the salt length
    // is not read from bytes that did not arrive.
    const int n = length >= 2 ? blob.b[1] : 0;
    // The fields before the salt take 1 + 1 + 4 + 32 + 65 = 103 bytes, so salts of 16 to 32 bytes
    // give 119 to 135. The last condition ties the declared salt length to the real one: n = 16
    // passes with exactly 119 bytes, and the copies below stay inside the decoded data.
    if (length < 119 || length > 135 || n < 16 || n > 32 || length != 103 + n)
        return Fail(reply, size, OwnerTrust_Factory_Malformed);
    // Wiped holds plain byte arrays, so the record gets its own destructor; it clears w0 and the
    // rest whether the write succeeds or fails.
    struct WipedVerifier {
        OwnerTrustVerifier v{};
        ~WipedVerifier() { MatterCrypto_Zeroize(&v, sizeof v); }
    } record;
    record.v.version = 1;
    record.v.kind = blob.b[0];
    record.v.saltLength = (uint8_t)n;
    // Built byte by byte, so the result does not depend on the host's byte order: E8 03 00 00
    // gives 1000. The casts keep the shift by 24 unsigned.
    record.v.iterations =
        (uint32_t)blob.b[2] | (uint32_t)blob.b[3] << 8 | (uint32_t)blob.b[4] << 16 | (uint32_t)blob.b[5] << 24;
    std::memcpy(record.v.w0, blob.b + 6, 32);
    std::memcpy(record.v.L, blob.b + 38, 65);
    std::memcpy(record.v.salt, blob.b + 103, (size_t)n);
    if (OwnerTrust_Passcode_WriteVerifier(&record.v) != 0)
        return Fail(reply, size, OwnerTrust_Factory_Failed);
    OwnerTrust_Factory_Reply(reply, size, 0, nullptr);
    return 0;
}

int PakeBegin(char *reply, size_t size)
{
    // Ends what an abandoned handshake left behind, so begin can be repeated at any point.
    OwnerTrust_Passcode_EndSession(&s_Console.session);
    if (OwnerTrust_Passcode_BeginSession(&s_Console.session) != 0)
        return Fail(reply, size, OwnerTrust_Factory_Failed);
    OwnerTrust_Factory_Reply(reply, size, 0, nullptr);
    return 0;
}

int PakeStep(const char *argument, char *reply, size_t size)
{
    Wiped<kMaxDecoded> input;
    const int n = Argument(argument, input);
    // Returns before the session is touched, so a mistyped line can be sent again without starting
    // over.
    if (n < 0)
        return Fail(reply, size, n);
    Wiped<97> output;
    size_t outputLength = 0;
    // A failed step ends the session; the handshake has to start again with factory.pake.begin.
    if (OwnerTrust_Passcode_Step(&s_Console.session, input.b, (size_t)n, output.b, &outputLength) != 0) {
        OwnerTrust_Passcode_EndSession(&s_Console.session);
        return Fail(reply, size, OwnerTrust_Factory_Failed);
    }
    // Output means the handshake goes on: the bytes are for the prover, and the session stays open
    // for the next step.
    if (outputLength > 0)
        return ReplyBase64(reply, size, output.b, (uint32_t)outputLength);
    // The prover's confirmation was accepted: the loop test is done.
    OwnerTrust_Passcode_EndSession(&s_Console.session);
    OwnerTrust_Factory_Reply(reply, size, 0, nullptr);
    return 0;
}

int Wipe(char *reply, size_t size)
{
    // An unowned unit may be wiped freely; otherwise a registered module must agree, and having no
    // module counts as a refusal.
    if (OwnerTrust_GetState() != OwnerTrustState_Unowned) {
        const OwnerTrust_Module *module = OwnerTrust_GetModule();
        if (!module || module->resetAllowed(module->context) == 0) {
            FC_LOG(VLOG_ERR, "factory.wipe: refused — the module's reset conditions are not met (PP §13)");
            return Fail(reply, size, OwnerTrust_Factory_Refused);
        }
    }
    // Set before the reset and not taken back if it fails, so WipedThisBoot also reports an
    // attempt that broke off.
    s_Console.wiped = 1;
    const int r = OwnerTrust_Reset();
    if (r != 0) {
        FC_LOG(VLOG_ERR, "factory.wipe: OwnerTrust_Reset failed (%i)", r);
        return Fail(reply, size, OwnerTrust_Factory_Failed);
    }
    // Reached after a successful reset. The results of both removals are ignored, so a file that
    // is already absent does not turn the answer into an error.
    const std::string path = Platform_Path(OwnerTrust_Passcode_VerifierPath);
    (void)File_Remove(path.c_str());
    (void)File_Remove((path + ".tmp").c_str());
    OwnerTrust_Factory_Reply(reply, size, 0, nullptr);
    return 0;
}

}  // namespace

// Matches whole words, then skips the blanks: "factory.cert  QUI=" yields "QUI=", while
// "factory.certs" yields null. A lone word yields an empty string, so null always means no match.
// The result points into the caller's line.
const char *OwnerTrust_Factory_Match(const char *line, const char *word)
{
    if (!line || !word)
        return nullptr;
    const size_t n = std::strlen(word);
    if (std::strncmp(line, word, n) != 0)
        return nullptr;
    const char *rest = line + n;
    if (*rest != '\0' && !Blank(*rest))
        return nullptr;
    while (Blank(*rest))
        rest++;
    return rest;
}

void OwnerTrust_Factory_Reply(char *reply, size_t size, int code, const char *text)
{
    // Without a buffer there is no text, but handlers still return their code. Replies longer than
    // the buffer are cut and stay terminated.
    if (!reply || size == 0)
        return;
    if (code != 0)
        std::snprintf(reply, size, "ERR %d", code);
    else if (text)
        std::snprintf(reply, size, "OK %s", text);
    else
        std::snprintf(reply, size, "OK");
}

int OwnerTrust_Factory_Execute(const char *line, char *reply, size_t size)
{
    // The scan stops after 2049 characters, so an overlong line is not read to its end; exactly
    // 2048 are accepted, and the copy has one byte more for the terminator.
    if (!line || strnlen(line, kMaxLine + 1) > kMaxLine)
        return Fail(reply, size, OwnerTrust_Factory_NoCommand);

    // A working copy without the blanks around it; it may carry a verifier.
    Wiped<kMaxLine + 1> copy;
    char *text = reinterpret_cast<char *>(copy.b);
    std::memcpy(text, line, std::strlen(line) + 1);
    size_t end = std::strlen(text);
    // Strips blanks and line ends in any mix, such as " \r\n". The test on end stops a line of
    // nothing else from running below the start; it ends up empty and is answered as unknown.
    while (end > 0 && (Blank(text[end - 1]) || text[end - 1] == '\n' || text[end - 1] == '\r'))
        text[--end] = '\0';
    while (Blank(*text))
        text++;

    // Points into the working copy, which is wiped on return, so handlers must finish with it
    // before they return.
    const char *argument = nullptr;
    // The help text carries its own "OK", so it is written directly rather than through Reply,
    // which would add a second one.
    if (OwnerTrust_Factory_Match(text, "help") || OwnerTrust_Factory_Match(text, "?")) {
        if (reply && size > 0)
            std::snprintf(reply, size, "%s", kHelp);
        return 0;
    }
    if (OwnerTrust_Factory_Match(text, "factory.pubkey"))
        return Pubkey(reply, size);
    if (OwnerTrust_Factory_Match(text, "factory.root"))
        return Root(reply, size);
    if ((argument = OwnerTrust_Factory_Match(text, "factory.cert")))
        return Cert(argument, reply, size);
    if ((argument = OwnerTrust_Factory_Match(text, "factory.verifier")))
        return Verifier(argument, reply, size);
    if (OwnerTrust_Factory_Match(text, "factory.pake.begin"))
        return PakeBegin(reply, size);
    if ((argument = OwnerTrust_Factory_Match(text, "factory.pake.step")))
        return PakeStep(argument, reply, size);
    if (OwnerTrust_Factory_Match(text, "factory.wipe"))
        return Wipe(reply, size);
    if (OwnerTrust_Factory_Match(text, "factory.audit")) {
        OwnerTrust_Factory_Reply(reply, size, 0, kAudit);
        return 0;
    }
    return Fail(reply, size, OwnerTrust_Factory_Unknown);
}

void OwnerTrust_Factory_Initialize(void)
{
    // Ends a session left open before the flag is cleared, so both parts of the console state
    // start afresh.
    OwnerTrust_Passcode_EndSession(&s_Console.session);
    s_Console.wiped = 0;
}

int OwnerTrust_Factory_WipedThisBoot(void)
{
    return s_Console.wiped;
}
