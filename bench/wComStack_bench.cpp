// Two device-protocol stacks in one process, their serial links joined by
// byte pipes in memory: how many requests per second are encoded, framed,
// parsed, paired with their answers and confirmed, whole and in segments.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

namespace {

// One direction of the line.
struct Pipe {
    std::vector<uint8_t> bytes;
    size_t readAt = 0;
};

struct Carrier {
    Pipe *in = nullptr;
    Pipe *out = nullptr;
};

int PipeRead(void *user, uint8_t *buffer, uint32_t size)
{
    Pipe *p = ((Carrier *)user)->in;
    const size_t left = p->bytes.size() - p->readAt;
    const uint32_t n = left < size ? (uint32_t)left : size;
    std::memcpy(buffer, p->bytes.data() + p->readAt, n);
    p->readAt += n;
    if (p->readAt == p->bytes.size()) {
        p->bytes.clear();
        p->readAt = 0;
    }
    return (int)n;
}

int PipeWrite(void *user, const uint8_t *data, uint32_t size)
{
    Pipe *p = ((Carrier *)user)->out;
    p->bytes.insert(p->bytes.end(), data, data + size);
    return (int)size;
}

struct Stack {
    Carrier carrier;
    wComLink link{};
    wComNetwork network{};
    wComTransport transport{};
    wComDevice *device = nullptr;
    wComSession *session = nullptr;
    uint32_t answerSize = 0;  // the body of the Responses this stack gives
};

ComValue Id(uint8_t tag)
{
    ComValue v{};
    v.type = ComValue_Type_UUID;
    v.size = 16;
    for (int i = 0; i < 16; i++)
        v.value.id[i] = (uint8_t)(tag + i);
    return v;
}

ComValue Function()
{
    ComValue v{};
    (void)ComValue_SetString(&v, "Bench", 0);
    return v;
}

// The answering side: every Request gets a Response, confirmed.
int Answer(void *user, ComMessage *m, uint64_t)
{
    auto *s = (Stack *)user;
    if (m->type != ComMessage_Type_Request)
        return 1;
    ComMessage *r = nullptr;
    if (wComDevice_CreateResponseMessage(s->device, -1, m, &r) != 0)
        return 1;
    r->proto = ComMessage_ProtoType_WCOM;
    static std::string body(64 * 1024, 'r');
    (void)Buffer_AddBuffer(&r->body, body.data(), s->answerSize);
    if (wComDevice_SendMessage(s->device, r, 3000, 3) != 0)
        wComDevice_DestroyMessage(s->device, r);
    return 1;
}

void Start(Stack &s, Pipe *in, Pipe *out, uint8_t tag)
{
    s.carrier = {in, out};
    (void)wComLink_Initialize(&s.link, &s.carrier, nullptr, PipeRead, PipeWrite, nullptr);
    (void)wComNetwork_Initialize(&s.network);
    (void)wComTransport_Initialize(&s.transport);
    s.link.upper = {0, &s.network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
    s.network.lower = {0, &s.link, wComLink_GetMaxSize};
    s.network.upper = {0, &s.transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                       nullptr};
    s.transport.lower = {0, &s.network, wComNetwork_GetMaxSize};
    const ComValue id = Id(tag);
    (void)wComTransport_CreateDevice(&s.transport, &id, nullptr, &s.device);
    const ComValue function = Function();
    (void)wComDevice_CreateSession(s.device, nullptr, &function, nullptr, nullptr, &s.session);
    s.session->upper = {0, &s, nullptr, Answer, nullptr};
}

void Stop(Stack &s)
{
    wComTransport_Dispose(&s.transport);
    wComSession_Dispose(s.session);
    wComNetwork_Dispose(&s.network);
    wComLink_Dispose(&s.link);
}

int Done(void *user, uint32_t event, ComMessage *, ComMessage *, uint64_t)
{
    if (event == ComMessage_Event_RESPONSE || event == ComMessage_Event_TIMEOUT)
        *(int *)user = event == ComMessage_Event_RESPONSE ? 1 : -1;
    return 0;
}

// One Request of requestSize bytes from a to b and its Response of
// answerSize bytes, per iteration; the clock moves stepMs per pass.
void RoundTrips(benchmark::State &state, uint32_t requestSize, uint32_t answerSize, uint64_t stepMs)
{
    Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
    Pipe ab, ba;
    Stack a, b;
    Start(a, &ba, &ab, 0x10);
    Start(b, &ab, &ba, 0x40);
    b.answerSize = answerSize;
    const std::string body(requestSize, 'q');
    const ComValue function = Function();
    uint64_t passes = 0;
    for (auto _ : state) {
        ComMessage *m = nullptr;
        if (wComDevice_CreateMessage(a.device, ComMessage_Type_Request, -1, &m) != 0) {
            state.SkipWithError("queue full");
            break;
        }
        m->dst = b.device->deviceID;
        m->function = function;
        (void)Buffer_AddBuffer(&m->body, body.data(), requestSize);
        int outcome = 0;
        (void)ComMessage_SetCallback(m, Done, &outcome);
        (void)wComDevice_SendMessage(a.device, m, 3000, 3);
        for (int i = 0; outcome == 0 && i < 100000; i++) {
            PlatformClock_Advance(stepMs);
            const uint64_t now = SystemMonotonicMS(nullptr);
            wComLink_Work(&a.link, now);
            wComTransport_Work(&a.transport, now);
            wComLink_Work(&b.link, now);
            wComTransport_Work(&b.transport, now);
            passes++;
        }
        if (outcome != 1) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * (requestSize + answerSize));
    state.counters["passes/request"] =
        benchmark::Counter((double)passes / (double)(state.iterations() ? state.iterations() : 1));
    Stop(a);
    Stop(b);
}

// A request and its answer in one frame each, plus the confirm.
void BM_wComStack_WholeMessages(benchmark::State &state)
{
    RoundTrips(state, 64, 64, 1);
}
BENCHMARK(BM_wComStack_WholeMessages);

// 4 KiB each way, in segments. The clock moves faster per pass so that the
// answers to the segments (kept one second each) do not fill the queue.
void BM_wComStack_SegmentedMessages(benchmark::State &state)
{
    RoundTrips(state, 4096, 4096, 5);
}
BENCHMARK(BM_wComStack_SegmentedMessages);

}  // namespace
