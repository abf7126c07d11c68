// Arbitrary frame bodies arriving on the carriers of a message bus: a bus
// with two carriers, each under a network layer of its own, takes frames on
// either at the times the input gives, learns routes from them, hands them
// to the other carrier and to its own transport, and every carrier's queue is
// emptied through its network layer as a link would. Nothing may crash, no
// queue grows past its limit, and every block an input took is given back.
//
// Input: records until the input ends: carrier (u8, bit 0), milliseconds to
// wait (u8, times 10), the frame body (16-bit-led).

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Platform.h"
#include "Libs/wCom/wComNetwork.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr uint32_t kRoom = ComMessage_MAX_SIZE + 64;

int GetMaxSize(void *user, ComMessage *message)
{
    (void)message;
    (void)user;
    return ComMessage_MAX_SIZE;
}

// Pulls what a carrier's queue holds out through its network layer.
void Drain(wComNetwork *net, uint64_t now)
{
    for (int i = 0; i < 64; i++) {
        uint8_t bytes[kRoom];
        ComMessage frame;
        ComMessage_Clear(&frame);
        (void)Buffer_Set(&frame.body, bytes, sizeof bytes);
        if (wComNetwork_NextMessage(net, &frame, now) != 1)
            break;
        FUZZ_CHECK(frame.body.written <= kRoom);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzBlocks blocks;
    {
        Bridge bus;
        if (Bridge_Initialize(&bus, nullptr) != 0)
            return 0;
        BridgeInterface *carriers[2] = {};
        wComNetwork nets[2];
        bool ready = true;
        for (int i = 0; i < 2; i++) {
            ready = ready && Bridge_CreateInterface(&bus, i ? "B" : "A", 0, &carriers[i]) == 0 &&
                    wComNetwork_Initialize(&nets[i]) == 0;
            if (!ready)
                break;
            nets[i].upper = {.reserved = 0,
                             .user = carriers[i],
                             .NextMessage = BridgeInterface_NextMessage,
                             .MessageReceived = BridgeInterface_MessageReceived,
                             .JSONMessageReceived = nullptr};
            nets[i].lower = {.reserved = 0, .user = nullptr, .GetMaxSize = GetMaxSize};
            carriers[i]->lower = {.reserved = 0, .user = &nets[i], .GetMaxSize = wComNetwork_GetMaxSize};
        }

        FuzzReader in(data, size);
        while (ready && in.Left() >= 4) {
            const int which = in.U8() & 1;
            PlatformClock_Advance((uint64_t)in.U8() * 10);
            const std::string body = in.Piece();
            const uint32_t n = body.size() > (size_t)ComMessage_MAX_SIZE ? ComMessage_MAX_SIZE : (uint32_t)body.size();
            uint8_t bytes[kRoom];
            ComMessage frame;
            ComMessage_Clear(&frame);
            (void)Buffer_Set(&frame.body, bytes, sizeof bytes);
            (void)Buffer_AddBuffer(&frame.body, body.data(), n);
            frame.state = ComMessage_State_RECEIVED;
            uint64_t now = 0;
            (void)Platform_ReadMonotonicClock(&now);
            (void)wComNetwork_MessageReceived(&nets[which], &frame, now);
            Bridge_Work(&bus, now);
            for (int i = 0; i < 2; i++) {
                FUZZ_CHECK(carriers[i]->queue.count <= BridgeInterface_QUEUE_LIMIT);
                Drain(&nets[i], now);
            }
        }
        for (int i = 0; i < 2; i++) {
            if (carriers[i])
                wComNetwork_Dispose(&nets[i]);
        }
        Bridge_Dispose(&bus);
    }
    blocks.Check();
    return 0;
}
