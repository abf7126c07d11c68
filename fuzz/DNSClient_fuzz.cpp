// Arbitrary datagrams as the resolver's answers to the unit's own DNS client.
// The client is set up as the core does, but its socket is closed at once so
// nothing is ever sent; the names it waits for are put in its cache as
// outstanding queries with the transaction ids the input gives. Between the
// answers the clock moves and the client's task step runs, so answers meet
// fresh, stale, timed-out and failed items. Every cache item must stay
// consistent; an answer taken from a first A record must give the address
// that the system's other DNS reader (the mDNS codec) reads from it.
//
// Input: byte 0 the number of names (1 to 16), then per name its transaction
// id (16 bits) and a 16-bit-led name, then records of one byte (tenths of a
// second to move the clock) and a 16-bit-led datagram.

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/UDP/Vesk_MDNS_Record.h"
#include "Libs/Vesk_DNSClient.h"
#include "fuzz/FuzzSupport.h"

namespace {

uint64_t Now()
{
    uint64_t now = 0;
    (void)Platform_ReadMonotonicClock(&now);
    return now;
}

void CheckCache(const Vesk_DNSClient &c)
{
    for (const Vesk_DNSClient_Item &item : c.cache) {
        if (!item.host)
            continue;
        FUZZ_CHECK(item.state == Vesk_DNSClient_Item_Created ||
                   item.state == Vesk_DNSClient_Item_Outstanding ||
                   item.state == Vesk_DNSClient_Item_Answered ||
                   item.state == Vesk_DNSClient_Item_Failed);
        if (item.state == Vesk_DNSClient_Item_Answered)
            FUZZ_CHECK(item.ttl >= Vesk_DNSClient_MIN_TTL);
        FUZZ_CHECK(item.stale == 0 || item.stale == 1);
    }
}

// The address of the first answer when the codec reads it as an A record, in
// host order; false when it does not.
bool CodecAddress(const std::string &datagram, uint16_t *id, uint32_t *address)
{
    DNS_Reader reader;
    if (DNS_Query_Begin(&reader, (const uint8_t *)datagram.data(), datagram.size()) != 0 ||
        reader.answerCount == 0)
        return false;
    DNS_Record record;
    if (DNS_Reader_NextRecord(&reader, &record) != 1 || record.type != DNS_TYPE_A)
        return false;
    *id = reader.id;
    *address = (uint32_t)record.a[0] << 24 | (uint32_t)record.a[1] << 16 | (uint32_t)record.a[2] << 8 |
               record.a[3];
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzBlocks blocks;
    (void)Vesk_DNSClient_Initialize(0x7F000001u, 53);
    Vesk_DNSClient *c = g_Vesk_DNSClient;
    FUZZ_CHECK(c);
    if (c->socket >= 0)
        close(c->socket);
    c->socket = -1;  // queries never leave

    FuzzReader in(data, size);
    const int names = 1 + in.U8() % Vesk_DNSClient_CACHE_SIZE;
    std::vector<std::string> hosts;
    for (int i = 0; i < names; i++) {
        Vesk_DNSClient_Item &item = c->cache[i];
        item.id = in.U16();
        std::string host = in.Piece();
        host = host.substr(0, strnlen(host.c_str(), 300));
        if (host.empty())
            host = "host" + std::to_string(i) + ".example";
        item.host = (char *)WAllocator_Alloc(host.size() + 1);
        FUZZ_CHECK(item.host);
        memcpy(item.host, host.c_str(), host.size() + 1);
        item.state = Vesk_DNSClient_Item_Outstanding;
        item.time = item.sent = Now();
        hosts.push_back(host);
    }

    for (int records = 0; !in.Empty() && records < 64; records++) {
        PlatformClock_Advance((uint64_t)in.U8() * 100);
        const std::string datagram = in.Piece();
        // The item this answers; a mark in its time to live shows whether the
        // answer was taken (taking it always sets a time to live of its own).
        Vesk_DNSClient_Item *waiting = nullptr;
        uint16_t id = 0;
        uint32_t expected = 0;
        const bool codec = CodecAddress(datagram, &id, &expected);
        for (Vesk_DNSClient_Item &item : c->cache)
            if (item.host && item.id == id && !waiting)
                waiting = &item;
        const int32_t ttl = waiting ? waiting->ttl : 0;
        constexpr int32_t kMark = -12345;
        if (waiting)
            waiting->ttl = kMark;
        const int r = Vesk_DNSClient_TakeAnswer((const uint8_t *)datagram.data(), datagram.size(), Now());
        FUZZ_CHECK(r == 1 || r == -1);
        if (waiting && waiting->ttl == kMark) {
            waiting->ttl = ttl;
        } else if (waiting) {
            FUZZ_CHECK(r == 1 && waiting->state == Vesk_DNSClient_Item_Answered);
            if (codec)
                FUZZ_CHECK(waiting->address == expected);
        }
        CheckCache(*c);

        for (const std::string &host : hosts) {
            uint32_t address = 0;
            const int resolved = Vesk_DNSClient_Resolve(host.c_str(), &address);
            FUZZ_CHECK(resolved >= Vesk_DNSClient_Pending && resolved <= Vesk_DNSClient_Failure);
        }
        (void)Vesk_DNSClient_Work(c->task, Now());
        CheckCache(*c);
    }
    Vesk_DNSClient_Dispose();
    blocks.Check();
    return 0;
}
