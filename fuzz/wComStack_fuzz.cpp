// Arbitrary frame bodies, as a link hands them up, through a whole device
// stack of the unit: network layer, transport, the device with its "Discover"
// and "Sign" answers and its segment receivers, and the sessions with their
// plain, AES-encrypted (a keyed sub-session), RSA-encrypted (to the device
// key) and signed forms, "Encrypt", "EncryptRelease", "PubKey" and the JSON
// requests and replies. The keys are the fixed ones of FuzzKeys.h, in the
// certificate folder of the process's platform root, so seeds made by the
// seed writer decrypt and verify. Between frames the clock moves and the
// stack works and sends (what it sends is dropped); at the end the clock runs
// on until every transfer has timed out, and the stack is taken down: every
// block it made must be given back.
//
// Input: byte 0 the options (bit 0: the device does not answer its own
// methods), then records of one byte (tens of ms to move the clock) and a
// 16-bit-led frame body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "VeskCore.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzKeys_Install();
    (void)ComID_Parse(fuzzkeys::kDeviceId, &g_VeskCore.deviceId);
    if (!g_AuthClient)
        FUZZ_CHECK(Auth_Client_InitializeGlobal() == 0);
    FuzzBlocks blocks;

    static FuzzStack unit;
    unit = FuzzStack();
    unit.Start(fuzzkeys::kDeviceId, nullptr, fuzzkeys::kPeerId);
    FuzzReader in(data, size);
    unit.device->answerDeviceMethods = (in.U8() & 1) ? 0 : 1;

    for (int records = 0; !in.Empty() && records < 128; records++) {
        PlatformClock_Advance((uint64_t)in.U8() * 10);
        const std::string frame = in.Piece();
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
    blocks.Check();
    return 0;
}
