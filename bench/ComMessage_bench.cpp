// How long one received JSON body can hold the loop: the slice a body costs
// whatever a peer puts in it. A compressed body is inflated into a buffer of
// at most the largest body and no further, a declared length beyond it is
// refused before anything is allocated, and the widest object that fits is
// parsed in one go.

#include <benchmark/benchmark.h>
#include <jansson.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/VLog/VLog.h"

namespace {

// The compressed body form: a zero byte, the declared length (big-endian)
// and the zlib stream of the text.
std::string Compressed(const std::string &text, uint32_t declared)
{
    uLongf room = compressBound((uLong)text.size());
    std::string out(5 + room, '\0');
    out[0] = 0;
    out[1] = (char)(declared >> 24);
    out[2] = (char)(declared >> 16);
    out[3] = (char)(declared >> 8);
    out[4] = (char)declared;
    (void)compress2((Bytef *)out.data() + 5, &room, (const Bytef *)text.data(), (uLong)text.size(), 9);
    out.resize(5 + room);
    return out;
}

// 64 MiB of text in 64 KiB of stream.
const std::string &Bomb()
{
    static const std::string bomb = Compressed("{\"a\":\"" + std::string(64u << 20, ' ') + "\"}", 65536);
    return bomb;
}

// The widest object that fits the largest body: about 6000 keys.
const std::string &Wide()
{
    static const std::string wide = [] {
        std::string text = "{";
        for (int i = 0; text.size() < ComMessage_JSON_MAX_SIZE - 32; i++)
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        text += "}";
        return Compressed(text, (uint32_t)text.size());
    }();
    return wide;
}

void ReadBody(benchmark::State &state, const std::string &body, bool parses)
{
    VLog_Shutdown();  // the refusals' log lines are not what is measured
    ComMessage m;
    if (ComMessage_Initialize(&m, ComMessage_Type_Request, (int32_t)body.size()) != 0 ||
        Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()) != 0) {
        state.SkipWithError("no message");
        return;
    }
    m.content = ComMessage_Content_JSON;
    for (auto _ : state) {
        Buffer_ResetRead(&m.body);
        json_t *v = ComMessage_ReadJSON(&m);
        if ((v != nullptr) != parses)
            state.SkipWithError("unexpected outcome");
        json_decref(v);
    }
    ComMessage_Dispose(&m);
}

void BM_ReadJSON_InflateBomb(benchmark::State &state)
{
    ReadBody(state, Bomb(), false);
}
BENCHMARK(BM_ReadJSON_InflateBomb)->Unit(benchmark::kMicrosecond);

void BM_ReadJSON_DeclaredBeyondTheLargestBody(benchmark::State &state)
{
    const std::string &bomb = Bomb();
    std::string lying = bomb;
    lying[1] = 0x04;  // 64 MiB and more
    ReadBody(state, lying, false);
}
BENCHMARK(BM_ReadJSON_DeclaredBeyondTheLargestBody)->Unit(benchmark::kMicrosecond);

void BM_ReadJSON_WidestObject(benchmark::State &state)
{
    ReadBody(state, Wide(), true);
}
BENCHMARK(BM_ReadJSON_WidestObject)->Unit(benchmark::kMicrosecond);

}  // namespace

