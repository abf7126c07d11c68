// Arbitrary frame bodies, as a link hands them up, through a whole device
// stack of the unit: network layer, transport, the device with its "Discover"
// and "Sign" answers and its segment receivers, and the sessions with their
// plain, AES-encrypted (a keyed sub-session), RSA-encrypted (to the device
// key) and signed forms, "Encrypt", "EncryptRelease", "PubKey" and the JSON
// requests and replies. The keys are the fixed ones of FuzzKeys.h, in the
// certificate folder of the process's platform root, so seeds made by the
// seed writer decrypt and verify. So that what lies behind the ciphers and
// signatures is reached as well, a record may instead describe a message
// whose plain body this target seals, signs and frames as a peer would.
// Between frames the clock moves and the stack works and sends (what it
// sends is dropped); at the end the clock runs on until every transfer has
// timed out, and the stack is taken down: every block it made must be given
// back.
//
// Input: byte 0 the options (bit 0: the device does not answer its own
// methods), then records of one byte and a 16-bit-led piece. The byte's low
// 7 bits are tens of ms to move the clock; with bit 7 clear the piece is a
// frame body, with bit 7 set it describes a message: its type, flags (bit 0
// RSA-encrypted to the device key, bit 1 signed by the peer, bit 2 AES-
// encrypted with the keyed sub-session's key, bit 3 JSON content, bit 4 sent
// by the unit's own id, bit 5 no destination), the session it is for (0 test,
// 1 its child, 2 keyed, 3 bound, else none), a 16-bit message id, a one-byte
// method length and the method, and the plain body.

// fuzz-layer: trust

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/Encryption/ZPH_AESEncryption.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VeskCoreRecord.h"
#include "fuzz/FuzzKeys.h"
#include "fuzz/FuzzStack.h"
#include "fuzz/FuzzSupport.h"

namespace {

uint64_t Now()
{
    uint64_t now = 0;
    (void)Platform_ReadMonotonicClock(&now);
    return now;
}

// A frame body for a described message, built as a peer's stack would build
// it: the body encrypted to the device key, then the signature put in front,
// then all of it encrypted with the session key, then the network header.
std::string Craft(const std::string &description)
{
    using namespace fuzzstack;
    FuzzReader in((const uint8_t *)description.data(), description.size());
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = in.U8();
    const uint8_t flags = in.U8();
    const uint8_t target = in.U8();
    m.id.type = ComValue_Type_UI16;
    m.id.size = 2;
    m.id.value.ui16 = in.U16();
    m.proto = ComMessage_ProtoType_WCOM;
    m.src = Uuid(flags & 16 ? fuzzkeys::kDeviceId : fuzzkeys::kPeerId);
    if (!(flags & 32))
        m.dst = Uuid(fuzzkeys::kDeviceId);
    switch (target) {
    case 0:
        m.function = Str("Test");
        break;
    case 1:
        m.function = Str("Test");
        m.channel = U8(7);
        break;
    case 2:
        m.function = Str("Svc");
        m.channel = Uuid(kKeyedChannel);
        break;
    case 3:
        m.function = Str("Peer");
        break;
    default:
        break;
    }
    size_t got = 0;
    const uint8_t *method = in.Take(in.U8(), &got);
    if (got > 0)
        (void)ComMessage_SetMethodString(&m, std::string((const char *)method, got).c_str());
    if (flags & 8)
        m.content = ComMessage_Content_JSON;
    // What a frame can carry once the header, a signature and the AES
    // padding are added.
    std::string body = in.Rest();
    if (body.size() > 300)
        body.resize(300);

    if (flags & 1) {
        uint8_t sealed[512];
        uint32_t n = sizeof sealed;
        if (ComKey_Encrypt(fuzzkeys::Key(fuzzkeys::kDeviceKeyHex), (const uint8_t *)body.data(),
                           (uint32_t)body.size(), sealed, &n) == 0)
            body.assign((const char *)sealed, n);
        m.cryptography.RSA_Encrypted = 1;
    }
    if (flags & 2) {
        uint8_t signature[256];
        uint32_t n = sizeof signature;
        if (ComKey_CreateSignature(fuzzkeys::Key(fuzzkeys::kPeerKeyHex), (const uint8_t *)body.data(),
                                   (uint32_t)body.size(), signature, &n) == 0) {
            const uuid signer = fuzzkeys::Id(fuzzkeys::kPeerId);
            body = std::string((const char *)signer.data, 16) + (char)(uint8_t)n +
                   std::string((const char *)signature, n) + body;
        }
        m.cryptography.RSA_Signed = 1;
    }
    if (flags & 4) {
        ZPH_AESKey key{};
        memcpy(key.key, kSessionKey, sizeof key.key);
        key.keyLength = sizeof key.key;
        for (int i = 0; i < 16; i++)
            key.iv[i] = (uint8_t)(m.id.value.ui16 + i);
        uint8_t sealed[ComMessage_MAX_SIZE + 32];
        uint32_t n = sizeof sealed;
        if (ZPH_AESEncryption_QuickEncrypt(&key, (const uint8_t *)body.data(), (uint32_t)body.size(), sealed,
                                           &n) == 0)
            body = std::string((const char *)key.iv, 16) + std::string((const char *)sealed, n);
        m.cryptography.AES_Encrypted = 1;
    }

    static wComNetwork builder;
    static bool ready = wComNetwork_Initialize(&builder) == 0;
    FUZZ_CHECK(ready);
    uint8_t payload[2 * ComMessage_MAX_SIZE];
    (void)Buffer_Set(&m.body, payload, sizeof payload);
    (void)Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    uint8_t out[2 * ComMessage_MAX_SIZE];
    ComMessage frame;
    ComMessage_Clear(&frame);
    (void)Buffer_Set(&frame.body, out, sizeof out);
    std::string bytes;
    if (wComNetwork_BuildMessage(&builder, &frame, &m) == 0)
        bytes.assign((const char *)out, frame.body.written);
    ComMessage_Dispose(&frame);
    ComMessage_Dispose(&m);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzKeys_Install();
    (void)ComID_Parse(fuzzkeys::kDeviceId, &g_VeskCore.deviceId);
    if (!g_AuthClient) {
        // Ownership registers what the layers below ask it, as at start-up.
        (void)OwnerTrust_Initialize();
        FUZZ_CHECK(Auth_Client_InitializeGlobal() == 0);
    }
    // The keys a described message is sealed and signed with live as long as
    // the process; made here, they are not counted against the input.
    (void)fuzzkeys::Key(fuzzkeys::kDeviceKeyHex);
    (void)fuzzkeys::Key(fuzzkeys::kPeerKeyHex);
    FuzzBlocks blocks;

    static FuzzStack unit;
    unit = FuzzStack();
    unit.Start(fuzzkeys::kDeviceId, nullptr, fuzzkeys::kPeerId);
    FuzzReader in(data, size);
    unit.device->answerDeviceMethods = (in.U8() & 1) ? 0 : 1;

    for (int records = 0; !in.Empty() && records < 128; records++) {
        const uint8_t head = in.U8();
        PlatformClock_Advance((uint64_t)(head & 0x7F) * 10);
        const std::string piece = in.Piece();
        const std::string frame = head & 0x80 ? Craft(piece) : piece;
        const int r = unit.Receive(frame.data(), (uint32_t)frame.size(), Now());
        FUZZ_CHECK(r <= 1);
        unit.Send(Now(), nullptr);
        unit.Work(Now());
    }
    // Retries, time-outs, the hold time of finished transfers and the expiry
    // of sub-sessions all pass.
    for (int pass = 0; pass < 40; pass++) {
        PlatformClock_Advance(500);
        unit.Work(Now());
        unit.Send(Now(), nullptr);
    }
    unit.Stop();

    // The key entries the input made the authentication client keep (signers,
    // remotes) go with it; a fresh client takes its place for the next input.
    Auth_Client_DisposeGlobal();
    FUZZ_CHECK(Auth_Client_InitializeGlobal() == 0);
    FuzzKeys_Tidy();
    blocks.Check();
    return 0;
}
