// Arbitrary bytes through the read path of both framing links (wComLink and
// DataLink) by way of a carrier that hands the input out in pieces. Every
// data frame that gets through is read as a JSON body as well, so the
// decompression of a body taken off the wire is fuzzed with it.
//
// Input: byte 0 picks the piece sizes the carrier hands out, the rest is the
// byte stream.

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComLink.h"

namespace {

struct FuzzCarrier {
    const uint8_t *data;
    size_t size;
    size_t pos;
    uint8_t piece;  // piece pattern
    unsigned calls;
};

int FuzzRead(void *user, uint8_t *buffer, uint32_t room)
{
    FuzzCarrier *c = (FuzzCarrier *)user;
    size_t left = c->size - c->pos;
    size_t n = c->piece & 0x80 ? room : 1u + (size_t)((c->piece + c->calls * 7u) % 64u);
    c->calls++;
    if (n > left)
        n = left;
    if (n > room)
        n = room;
    memcpy(buffer, c->data + c->pos, n);
    c->pos += n;
    return (int)n;
}

int FuzzWrite(void *, const uint8_t *, uint32_t size)
{
    return (int)size;
}

int FuzzConnect(void *)
{
    return 0;
}

int FuzzDisconnect(void *)
{
    return 0;
}

int Received(void *, ComMessage *message, uint64_t)
{
    if (message->body.unread > (uint32_t)ComMessage_MAX_SIZE)
        abort();  // a frame body is never larger than a frame can carry
    // Touch every byte handed up: out-of-bounds bodies show under ASan.
    volatile uint8_t sum = 0;
    const uint8_t *p = Buffer_GetReadPtr(&message->body);
    for (uint32_t i = 0; i < message->body.unread; i++)
        sum = (uint8_t)(sum + p[i]);
    (void)sum;
    message->content = ComMessage_Content_JSON;
    json_t *value = ComMessage_ReadJSON(message);
    json_decref(value);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t piece = data[0];
    data++;
    size--;
    uint64_t now = 1000;

    FuzzCarrier c1{data, size, 0, piece, 0};
    wComLink link;
    wComLink_Initialize(&link, &c1, FuzzConnect, FuzzRead, FuzzWrite, FuzzDisconnect);
    link.upper.MessageReceived = Received;
    for (int step = 0; c1.pos < c1.size && step < 100000; step++)
        wComLink_Work(&link, now += 7);
    wComLink_Dispose(&link);

    FuzzCarrier c2{data, size, 0, piece, 0};
    static DataLink dataLink;  // large: kept off the stack
    DataLink_Initialize(&dataLink);
    dataLink.upper.MessageReceived = Received;
    DataLinkCarrier carrier{};
    carrier.user = &c2;
    carrier.Read = FuzzRead;
    carrier.Write = FuzzWrite;
    carrier.Disconnect = FuzzDisconnect;
    DataLink_Setup(&dataLink, &carrier);
    for (int step = 0; c2.pos < c2.size && step < 100000; step++)
        DataLink_Work(&dataLink, now += 7);
    DataLink_Dispose(&dataLink);
    return 0;
}
