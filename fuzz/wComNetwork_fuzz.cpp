// Feeds arbitrary frame bodies to the network layer, with a transport above
// it, as a link would. A header that parses is built again and parsed again:
// after the first pass every value is in its normal form, so building the
// second parse must give the same bytes as building the first.

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Platform.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"

namespace {

// Rebuilt headers may be a little longer than the wire's (a missing sequence
// is always written), so the round trip works in larger frames than a link's.
constexpr uint32_t kRoom = ComMessage_MAX_SIZE + 64;

struct Capture {
    wComTransport *transport;
    int seen;
    ComMessage header;  // header fields of the last message handed up
    uint8_t payload[ComMessage_MAX_SIZE];
    uint32_t payloadLength;
};

int CaptureAndForward(void *user, ComMessage *m, uint64_t now)
{
    auto *c = (Capture *)user;
    c->seen = 1;
    ComMessage_Set(&c->header, m);
    c->payloadLength = Buffer_ReadBuffer_Peek(&m->body, c->payload, sizeof c->payload);
    return wComTransport_MessageReceived(c->transport, m, now);
}

int Forward(void *user, ComMessage *m, uint64_t now)
{
    return wComTransport_NextMessage(((Capture *)user)->transport, m, now);
}

int TakeEverything(void *, ComMessage *, uint64_t)
{
    return 1;
}

// Builds header fields and payload into a fresh frame body.
uint32_t Build(wComNetwork *net, ComMessage *header, const uint8_t *payload, uint32_t n,
               uint8_t *out)
{
    ComMessage m;
    ComMessage_Clear(&m);
    ComMessage_Set(&m, header);
    uint8_t body[ComMessage_MAX_SIZE];
    (void)Buffer_Set(&m.body, body, sizeof body);
    (void)Buffer_AddBuffer(&m.body, payload, n);
    ComMessage frame;
    ComMessage_Clear(&frame);
    (void)Buffer_Set(&frame.body, out, kRoom);
    if (wComNetwork_BuildMessage(net, &frame, &m) != 0)
        return 0;
    return frame.body.written;
}

int Parse(wComNetwork *net, const uint8_t *bytes, uint32_t n, uint64_t now)
{
    uint8_t body[kRoom];
    ComMessage frame;
    ComMessage_Clear(&frame);
    (void)Buffer_Set(&frame.body, body, sizeof body);
    (void)Buffer_AddBuffer(&frame.body, bytes, n);
    frame.state = ComMessage_State_RECEIVED;
    return wComNetwork_MessageReceived(net, &frame, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A "UTC" broadcast steps the wall clock: only ever the manual one here.
    static const bool clockReady = [] {
        Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
        return true;
    }();
    (void)clockReady;

    // A link never hands up more than one frame body.
    const uint32_t n = size > (size_t)ComMessage_MAX_SIZE ? ComMessage_MAX_SIZE : (uint32_t)size;
    const uint64_t now = 5000000;

    wComTransport transport;
    (void)wComTransport_Initialize(&transport);
    transport.upper.MessageReceived = TakeEverything;
    wComNetwork net;
    (void)wComNetwork_Initialize(&net);
    static Capture capture;
    capture.transport = &transport;
    capture.seen = 0;
    net.upper.user = &capture;
    net.upper.MessageReceived = CaptureAndForward;
    net.upper.NextMessage = Forward;

    const int r = Parse(&net, data, n, now);
    if (r > 1)
        __builtin_trap();
    if (capture.seen) {
        if (r < 0)
            __builtin_trap();  // a refused header must never reach the layer above
        uint8_t first[kRoom];
        const uint32_t firstLength =
            Build(&net, &capture.header, capture.payload, capture.payloadLength, first);
        if (firstLength) {
            capture.seen = 0;
            if (Parse(&net, first, firstLength, now) < 0 || !capture.seen)
                __builtin_trap();
            capture.header.hops--;  // building adds one hop
            uint8_t second[kRoom];
            const uint32_t secondLength =
                Build(&net, &capture.header, capture.payload, capture.payloadLength, second);
            if (secondLength != firstLength || std::memcmp(first, second, firstLength) != 0)
                __builtin_trap();
        }
    }

    // Whatever the transport queued in answer (confirms) goes out and away.
    uint8_t out[ComMessage_MAX_SIZE];
    ComMessage frame;
    for (int i = 0; i < 4; i++) {
        ComMessage_Clear(&frame);
        (void)Buffer_Set(&frame.body, out, sizeof out);
        if (wComNetwork_NextMessage(&net, &frame, now) != 1)
            break;
    }
    wComTransport_Work(&transport, now);
    wComTransport_Dispose(&transport);
    wComNetwork_Dispose(&net);
    return 0;
}
