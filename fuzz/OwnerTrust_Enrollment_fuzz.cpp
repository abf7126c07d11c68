// Arbitrary message sequences into the enrollment exchange, plain and sealed:
// the passcode steps in every phase, sealed requests of every name (claims,
// owner changes, proofs, Wi-Fi credentials, network ids), segments and
// their reassembly, replayed and skipped counters, and every answer the
// exchange produces, on a single-owner or a multi-owner module with the
// window open or closed. Nothing may crash, every answer fits the MTU, and
// every block of an input is given back.
//
// Input: byte 0: bit 0 multi-owner, bit 1 window open, bit 2 start in the
// sealed phase (on a fixed session key), bit 3 large MTU. Then records: name
// index (u8), flags (u8: bit 0 seal the payload with the next counter, bit 1
// give the counter as a u64 instead), payload (u16 length, bytes), until the
// input ends.

// fuzz-layer: trust

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/crypto.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char *const kNames[] = {"OtParams", "OtPake1", "OtPake3", "OtClaim", "OtWifiConnect", "OtInfo",
                              "OtOwnerAdd", "OtOwnerRemove", "OtSetNetwork", "OtAttestReq", "OtOwnerProof",
                              "OtSeg", "OtStatus", "Heartbeat"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

int Admit(void *)
{
    return 1;
}
void Restore(void *, const uint8_t *, int) {}
int Save(void *, uint8_t *, int)
{
    return 0;
}

std::string Seal(const char *name, uint64_t counter, const std::string &plain)
{
    uint8_t nonce[13] = {1};
    for (int i = 0; i < 8; i++)
        nonce[1 + i] = (uint8_t)(counter >> (56 - 8 * i));
    std::string out(8 + plain.size() + 16, '\0');
    for (int i = 0; i < 8; i++)
        out[i] = (char)nonce[1 + i];
    uint8_t *o = (uint8_t *)&out[0];
    (void)MatterCrypto_AES128CCM_Encrypt(kKey, nonce, sizeof nonce, (const uint8_t *)name, std::strlen(name),
                                         (const uint8_t *)plain.data(), plain.size(), o + 8, o + 8 + plain.size(), 16);
    return out;
}

void Drain(void)
{
    ComMessage m;
    if (ComMessage_Initialize(&m, ComMessage_Type_UnAck, 4097) != 0)
        return;
    uint64_t now = 0;
    (void)Platform_ReadMonotonicClock(&now);
    for (int i = 0; i < 16 && OwnerTrust_Enrollment_NextMessage(&m, now) == 1; i++) {
        FUZZ_CHECK(m.body.written >= 1 && m.body.written <= (uint32_t)OwnerTrust_Enrollment_GetMtu() + 1);
        ComMessage_Reset(&m);
    }
    ComMessage_Dispose(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzVolume volume;
    (void)ComID_Parse("a3d1e733-0000-0000-0000-0242ac110007", &g_VeskCore.deviceId);
    FuzzReader in(data, size);
    const uint8_t mode = in.U8();

    // Every input starts on a unit without owners: the trust store an
    // earlier input wrote goes first.
    for (const char *path : {OwnerTrust_Store_Path(), OwnerTrust_Store_BackupPath(), OwnerTrust_Store_ScratchPath()})
        (void)std::remove(path);
    FuzzBlocks blocks;
    (void)OwnerTrust_Initialize();
    OwnerTrust_Module module = {};
    (void)uuid_Parse(&module.deviceType, VESKCORE_DEVICE_TYPE);
    module.permissive = 1;
    module.admit = Admit;
    module.resetAllowed = Admit;
    module.multiOwner = mode & 1;
    (void)OwnerTrust_RegisterModule(&module);
    (void)OwnerTrust_Module_SetPersistence(Save, Restore);
    if (mode & 2)
        (void)OwnerTrust_UM_OnButton(1, 0);
    if (mode & 8)
        (void)OwnerTrust_Enrollment_SetMtu(2048);
    if (mode & 4) {
        uint64_t now = 0;
        (void)Platform_ReadMonotonicClock(&now);
        OwnerTrust_Enrollment_FuzzEnterSecure(kKey, now);
    }

    uint64_t counter = 0;
    while (in.Left() >= 2) {
        const char *name = kNames[in.U8() % kNameCount];
        const uint8_t flags = in.U8();
        if (flags & 2) {
            counter = (uint64_t)in.U32() << 32;
            counter |= in.U32();
        }
        std::string payload = in.Piece();
        if (flags & 1)
            payload = Seal(name, counter++, payload);
        std::string body = std::string(1, '\x01') + payload;
        if (flags & 4)
            body[0] = (char)(flags >> 4);
        ComMessage m;
        if (ComMessage_Initialize(&m, ComMessage_Type_UnAck, (int32_t)body.size()) != 0)
            break;
        (void)ComMessage_SetMethodString(&m, name);
        (void)Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        PlatformClock_Advance(flags & 8 ? 61000 : 10);
        uint64_t now = 0;
        (void)Platform_ReadMonotonicClock(&now);
        const int r = OwnerTrust_Enrollment_MessageReceived(&m, now);
        FUZZ_CHECK(r >= -1 && r <= 1);
        ComMessage_Dispose(&m);
        Drain();
    }

    OwnerTrust_Enrollment_Dispose();
    OwnerTrust_UM_Dispose();
    OwnerTrust_Module_Dispose();
    OwnerTrust_Dispose();
    ComID_Clear(&g_VeskCore.deviceId);
    blocks.Check();
    return 0;
}
