// Arbitrary datagrams into the framed UDP link, with the network layer and a
// transport above it as the remote-points carriers have them. The link's two
// sockets are ends of local datagram socket pairs (no network is touched):
// the input's datagrams arrive on the receiving one, and what the link sends
// (the transport's confirms) is refused by the sending one, as a send to an
// unreachable network would be. A body is handed up only from a datagram that
// is exactly one well-formed data frame, and it is never larger than a frame
// can carry.
//
// Frames carry CRCs of their head and body, which nearly every change of a
// byte breaks; so that changes reach the layers above, the target can put
// them (and a length that runs past the datagram) right first.
//
// Input: byte 0 picks the variant (bit 0: multicast) and whether the CRCs are
// put right (bit 1), then 16-bit-led datagrams.

// fuzz-layer: protocol

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/UDP/UDPBroadcast.h"
#include "Libs/UDP/UDPMulticast.h"
#include "Libs/crc.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Above {
    wComNetwork network;
    int handedUp = 0;
};

int TakeEverything(void *, ComMessage *, uint64_t)
{
    return 1;
}

int ToNetwork(void *user, ComMessage *m, uint64_t now)
{
    auto *above = (Above *)user;
    FUZZ_CHECK(m->body.unread <= (uint32_t)ComMessage_MAX_SIZE);
    above->handedUp++;
    return wComNetwork_MessageReceived(&above->network, m, now);
}

int FromNetwork(void *user, ComMessage *m, uint64_t now)
{
    return wComNetwork_NextMessage(&((Above *)user)->network, m, now);
}

// Kind, length n, CRC of those 3 bytes, body, CRC of the body (n > 0).
void FixFrame(std::string &d)
{
    if (d.size() < 5)
        return;
    uint32_t n = (uint32_t)(uint8_t)d[1] << 8 | (uint8_t)d[2];
    if (n > 0 && n + 7 > d.size())
        n = d.size() >= 7 ? (uint32_t)d.size() - 7 : 0;
    d[1] = (char)(n >> 8);
    d[2] = (char)n;
    uint16_t crc = crc16(0xFFFF, d.data(), 3);
    d[3] = (char)(crc >> 8);
    d[4] = (char)crc;
    if (n > 0) {
        crc = crc16(0xFFFF, d.data() + 5, n);
        d[5 + n] = (char)(crc >> 8);
        d[6 + n] = (char)crc;
    }
}

bool Pair(int fds[2])
{
    return socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzBlocks blocks;
    FuzzReader in(data, size);
    const uint8_t head = in.U8();
    const bool multicast = head & 1;

    UDPFramedLink link;
    FUZZ_CHECK((multicast ? UDPMulticast_Initialize(&link, "239.255.10.1", 30000)
                          : UDPBroadcast_Initialize(&link, nullptr, 30000)) == 0);
    int rx[2], tx[2];
    FUZZ_CHECK(Pair(rx) && Pair(tx));
    link.rxSocket = rx[0];
    link.txSocket = tx[0];
    link.state = UDPFramedLink_State_Receive;

    static Above above;
    wComTransport transport;
    FUZZ_CHECK(wComNetwork_Initialize(&above.network) == 0 && wComTransport_Initialize(&transport) == 0);
    above.handedUp = 0;
    above.network.upper = {0, &transport, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr};
    above.network.lower = {0, &link, UDPBroadcast_GetMaxSize};
    transport.lower = {0, &above.network, wComNetwork_GetMaxSize};
    transport.upper.MessageReceived = TakeEverything;
    link.upper = {0, &above, FromNetwork, ToNetwork, nullptr};

    uint64_t now = 0;
    for (int datagrams = 0; !in.Empty() && datagrams < 64; datagrams++) {
        std::string datagram = in.Piece();
        if (head & 2)
            FixFrame(datagram);
        (void)send(rx[1], datagram.data(), datagram.size(), MSG_DONTWAIT);
        const int before = above.handedUp;
        PlatformClock_Advance(5);
        (void)Platform_ReadMonotonicClock(&now);
        // One step receives, the next sends.
        for (int step = 0; step < 2; step++) {
            if (multicast)
                UDPMulticast_Work(&link, nullptr, now);
            else
                UDPBroadcast_Work(&link, nullptr, now);
            // Any other state would open real sockets next.
            FUZZ_CHECK(link.state == UDPFramedLink_State_Receive || link.state == UDPFramedLink_State_Send);
        }
        if (above.handedUp > before) {
            // What went up was one whole data frame with its CRCs.
            FUZZ_CHECK(datagram.size() >= wComLink_HEAD_SIZE && (uint8_t)datagram[0] == wComLink_KIND_DATA);
            FUZZ_CHECK(datagram.size() <= UDPFramedLink_DATAGRAM_MAX);
        }
        wComTransport_Work(&transport, now);
    }

    wComTransport_Dispose(&transport);
    wComNetwork_Dispose(&above.network);
    UDPFramedLink_Dispose(&link);  // closes rx[0] and tx[0]
    close(rx[1]);
    close(tx[1]);
    blocks.Check();
    return 0;
}
