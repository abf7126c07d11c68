// Arbitrary bytes as a received DNS message through the reader: every
// question and record is walked as the mDNS browser walks them, TXT data is
// searched for a key, every offset is tried as the start of a name, and
// what was read is written back with the builder, so that the limits of both
// sides are exercised by what the other side accepts. The sanitizers turn
// any read or write outside the buffers into a crash.

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Libs/UDP/Vesk_MDNS_Record.h"

namespace {

// Writes one record that the reader gave back into a response.
void Rewrite(DNS_Builder *b, const DNS_Record &rec)
{
    switch (rec.type) {
    case DNS_TYPE_A:
        DNS_AppendA(b, rec.name, rec.a, rec.ttl, 0);
        break;
    case DNS_TYPE_AAAA:
        DNS_AppendAAAA(b, rec.name, rec.aaaa, rec.ttl, 1);
        break;
    case DNS_TYPE_PTR:
        DNS_AppendPTR(b, rec.name, rec.ptr, rec.ttl, 0);
        break;
    case DNS_TYPE_SRV:
        DNS_AppendSRV(b, rec.name, rec.srv.priority, rec.srv.weight, rec.srv.port, rec.srv.target, rec.ttl, 1);
        break;
    case DNS_TYPE_TXT: {
        // Each string of the data as a text of its own.
        char texts[8][256];
        const char *list[8];
        int count = 0;
        size_t pos = 0;
        while (pos < rec.txtLength && count < 8) {
            size_t n = rec.txt[pos];
            if (pos + 1 + n > rec.txtLength)
                break;
            memcpy(texts[count], rec.txt + pos + 1, n);
            texts[count][n] = 0;
            list[count] = texts[count];
            count++;
            pos += 1 + n;
        }
        DNS_AppendTXT(b, rec.name, list, count, rec.ttl, 0);
        break;
    }
    default: {
        const uint16_t types[] = {rec.type};
        DNS_AppendNSEC(b, rec.name, types, 1, rec.ttl, 1);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DNS_Reader reader;
    if (DNS_Query_Begin(&reader, data, size) != 0)
        return 0;

    static DNS_Builder builder;
    static uint8_t out[4096];
    // The first byte decides how small the output buffer is, so that the
    // overflow paths are reached as well as complete messages.
    size_t capacity = 12 + (size_t)data[0] * 16;
    if (capacity > sizeof out)
        capacity = sizeof out;
    DNS_Builder_BeginResponse(&builder, out, capacity, reader.id);

    DNS_Question q;
    int r;
    while ((r = DNS_Query_NextQuestion(&reader, &q)) == 1)
        DNS_AppendQuestion(&builder, q.name, q.type, q.qclass, q.unicastResponse);

    DNS_Record rec;
    while ((r = DNS_Reader_NextRecord(&reader, &rec)) == 1) {
        if (rec.type == DNS_TYPE_TXT) {
            const uint8_t *value = nullptr;
            size_t length = 0;
            if (DNS_TXT_Find(rec.txt, rec.txtLength, "id", &value, &length) == 0 &&
                (value < rec.txt || value + length > rec.txt + rec.txtLength))
                __builtin_trap();
        }
        Rewrite(&builder, rec);
    }
    int written = DNS_Builder_Finish(&builder);
    if (written > (int)capacity)
        __builtin_trap();

    // Every offset as the start of a name, with a small and a full output.
    char name[DNS_NAME_SIZE];
    char small[8];
    for (size_t offset = 0; offset < size && offset < 512; offset++) {
        int n = DNS_ParseName(data, size, offset, name, sizeof name);
        if (n > 0 && (size_t)n > size - offset)
            __builtin_trap();
        DNS_ParseName(data, size, offset, small, sizeof small);
    }
    return 0;
}
