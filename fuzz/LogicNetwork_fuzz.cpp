// Arbitrary frame bodies into the network layer of a logic application's
// communication stack, through its message handler, which lets a "UTC"
// broadcast step a set wall clock at most once an hour. Frames come at the
// times the input gives, with the clock set or not: nothing may crash, the
// layer's own acceptance of broadcasts is left as it was after every frame,
// and a set clock is never stepped twice within an hour of the monotonic
// clock by these frames.
//
// Input: byte 0: bit 0 the wall clock starts set. Then records: minutes to
// wait (u8), the frame body (16-bit-led).

// fuzz-layer: logic

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Logics/Blocks/Communication/CommunicationBlocks.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"
#include "fuzz/FuzzSupport.h"

namespace {

int TakeEverything(void *, ComMessage *, uint64_t)
{
    return 1;
}

int ToTransport(void *user, ComMessage *m, uint64_t now)
{
    return wComTransport_MessageReceived((wComTransport *)user, m, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzBlocks blocks;
    FuzzReader in(data, size);
    const uint8_t mode = in.U8();
    LogicsClock_ResetGuard();
    PlatformClock_SetWall(SystemTime_EarliestMS() + 86400000);
    g_SystemTimeMS_IsSet = mode & 1;
    g_PlatformClockSteps = {0, 0, 0};

    wComTransport transport;
    (void)wComTransport_Initialize(&transport);
    transport.upper.MessageReceived = TakeEverything;
    wComNetwork net;
    (void)wComNetwork_Initialize(&net);
    net.upper.user = &transport;
    net.upper.MessageReceived = ToTransport;

    // Monotonic times of the steps these frames made on a set clock.
    uint64_t lastStep = 0;
    bool stepped = false;
    while (in.Left() >= 3) {
        PlatformClock_Advance((uint64_t)in.U8() * 60000);
        const std::string body = in.Piece();
        const uint32_t n = body.size() > (size_t)ComMessage_MAX_SIZE ? ComMessage_MAX_SIZE : (uint32_t)body.size();
        uint8_t bytes[ComMessage_MAX_SIZE];
        ComMessage frame;
        ComMessage_Clear(&frame);
        (void)Buffer_Set(&frame.body, bytes, sizeof bytes);
        (void)Buffer_AddBuffer(&frame.body, body.data(), n);
        frame.state = ComMessage_State_RECEIVED;
        const bool wasSet = g_SystemTimeMS_IsSet;
        const uint32_t stepsBefore = g_PlatformClockSteps.count;
        uint64_t now = 0;
        (void)Platform_ReadMonotonicClock(&now);
        const int r = Logics_wComNetwork_MessageReceived(&net, &frame, now);
        FUZZ_CHECK(r <= 1);
        FUZZ_CHECK(net.acceptUTC == 1);
        if (wasSet && g_PlatformClockSteps.count != stepsBefore) {
            FUZZ_CHECK(!stepped || now - lastStep >= LogicsClock_STEP_GAP_MS);
            stepped = true;
            lastStep = now;
        }
    }

    wComNetwork_Dispose(&net);
    wComTransport_Dispose(&transport);
    g_SystemTimeMS_IsSet = 0;
    blocks.Check();
    return 0;
}
