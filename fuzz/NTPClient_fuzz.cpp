// Arbitrary datagrams as the NTP server's replies. The client's UDP socket is
// one end of a local datagram socket pair (no network is touched): what the
// client sends goes to the other end and is dropped, the input's datagrams
// come back from there, and the client's steps run at times the input moves
// on. Every query must end in exactly one callback; a reply is reported only
// for a 48-byte datagram, with the time its transmit seconds give; the client
// is idle again afterwards and asked once more.
//
// Input: records of one byte (bits 0-6: hundreds of ms to move the clock; bit
// 7: no datagram) and, unless bit 7 is set, a 16-bit-led datagram.

// fuzz-layer: protocol

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/TCP/Socket.h"
#include "Libs/UDP/UDPClient.h"
#include "Libs/ntp.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Outcome {
    int calls = 0;
    int status = -1;
    uint64_t time = 0;
};

void Answered(NTPClient *, uint64_t, int status, void *user, uint64_t time)
{
    auto *o = (Outcome *)user;
    o->calls++;
    o->status = status;
    o->time = time;
}

// Gives a query's fresh UDP client a connected socket: one end of a pair.
// Returns the other end, or -1.
int Attach(NTPClient *client)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    if (Socket_InitializePtr(SOCK_DGRAM, 0, 0, 0, fds[0], &client->udp->socket) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    client->udp->state = UDPClient_State_Connected;
    return fds[1];
}

void Drain(int fd)
{
    uint8_t sink[64];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzBlocks blocks;
    NTPClient *client = nullptr;
    FUZZ_CHECK(NTPClient_InitializePtr(&client) == 0);
    Outcome outcome;
    int peer = -1;
    std::string last;  // the last datagram sent while a reply was awaited
    FuzzReader in(data, size);
    uint64_t now = 0;
    (void)Platform_ReadMonotonicClock(&now);

    for (int records = 0; !in.Empty() && records < 256; records++) {
        if (client->state == NTPClient_State_Idle) {
            FUZZ_CHECK(outcome.calls <= 1);
            if (outcome.calls == 1 && outcome.status == NTPClient_Status_Reply) {
                FUZZ_CHECK(last.size() == NTPClient_PACKET_SIZE);
                const uint8_t *s = (const uint8_t *)last.data() + 40;
                const uint32_t seconds = (uint32_t)s[0] << 24 | (uint32_t)s[1] << 16 |
                                         (uint32_t)s[2] << 8 | s[3];
                FUZZ_CHECK(outcome.time == NTPClient_SecondsToUnixMS(seconds));
            }
            if (peer >= 0)
                close(peer);
            outcome = Outcome();
            last.clear();
            FUZZ_CHECK(NTPClient_Get(client, &outcome, Answered) == 0);
            FUZZ_CHECK(NTPClient_Get(client, &outcome, Answered) == 1);
            peer = Attach(client);
            if (peer < 0)
                break;
        }
        const uint8_t head = in.U8();
        if (!(head & 0x80)) {
            const std::string datagram = in.Piece();
            if (client->state == NTPClient_State_Waiting && send(peer, datagram.data(), datagram.size(),
                                                                  MSG_DONTWAIT) ==
                                                                 (ssize_t)datagram.size())
                last = datagram;
        }
        PlatformClock_Advance((uint64_t)(head & 0x7F) * 100);
        (void)Platform_ReadMonotonicClock(&now);
        for (int step = 0; step < 3 && client->task; step++)
            NTPClient_Work(client->task, now);
        Drain(peer);
    }
    NTPClient_DisposePtr(&client);
    if (peer >= 0)
        close(peer);
    blocks.Check();
    return 0;
}
