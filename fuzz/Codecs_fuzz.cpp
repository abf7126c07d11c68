// Arbitrary text through the base64 and hex readers. Every output area is a
// heap block of exactly the size the reader is told, so a write past it is
// caught; what a reader accepts is written again and read back, which must
// give the same bytes; the URL-safe spelling must undo itself.
//
// Input: byte 0 picks the output room (0 = exactly what the reader says it
// needs), the rest is the text.

// fuzz-layer: runtime

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Libs/base64.h"
#include "Libs/hex.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::unique_ptr<uint8_t[]> Block(size_t n)
{
    return std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]);
}

void Base64(const std::string &text, uint8_t room)
{
    const uint32_t length = (uint32_t)text.size();
    // What the reader takes at most: three bytes for every four characters.
    const size_t most = (length + 3) / 4 * 3;
    auto full = Block(most);
    const int n = base64_decode_s(text.c_str(), length, full.get(), (int)most);
    FUZZ_CHECK(n >= 0 && (size_t)n <= most);
    FUZZ_CHECK(base64_decode_w(text.c_str(), length, full.get()) == n);

    // A smaller area is refused whole, never written past.
    if (room && room < most) {
        auto small = Block(room);
        const int m = base64_decode_s(text.c_str(), length, small.get(), room);
        FUZZ_CHECK(m == -1 ? n > room : m == n && memcmp(small.get(), full.get(), (size_t)n) == 0);
    }

    // What was read, written and read again.
    const uint32_t textLength = base64_length((uint32_t)n);
    auto encoded = Block(textLength + 1);
    char *out = (char *)encoded.get();
    FUZZ_CHECK(base64_encode_s(full.get(), (uint32_t)n, out, (int)textLength + 1) == (int)textLength);
    // One byte short (a size of 0 would mean no limit).
    if (textLength > 0)
        FUZZ_CHECK(base64_encode_s(full.get(), (uint32_t)n, out, (int)textLength) == -1);
    auto again = Block(most);
    FUZZ_CHECK(base64_decode_s(out, textLength, again.get(), (int)most) == n);
    FUZZ_CHECK(memcmp(again.get(), full.get(), (size_t)n) == 0);

    // The URL-safe spelling, in place and back.
    base64_escape_url(out, out);
    FUZZ_CHECK(!strchr(out, '+') && !strchr(out, '/') && !strchr(out, '='));
    base64_unescape_url(out, out);
    FUZZ_CHECK(base64_decode_s(out, textLength, again.get(), (int)most) == n);
    FUZZ_CHECK(memcmp(again.get(), full.get(), (size_t)n) == 0);
}

void Hex(const std::string &text, uint8_t room)
{
    const uint32_t length = (uint32_t)text.size();
    const uint32_t maximum = room ? room : length / 2 + 1;
    auto bytes = Block(maximum);
    int consumed = -1;
    const int n = hex_parse_string(text.c_str(), bytes.get(), maximum, &consumed);
    FUZZ_CHECK(n == -1 || (n >= 0 && (uint32_t)n <= maximum && consumed >= 2 * n &&
                           (size_t)consumed <= strlen(text.c_str())));
    // Over the whole length (terminators inside included) and with dashes.
    const int a = hex_parse(text.c_str(), length, bytes.get(), maximum);
    FUZZ_CHECK(a >= -1 && a <= (int)maximum);
    const int b = hex_parse_ex(text.c_str(), length, bytes.get(), maximum);
    FUZZ_CHECK(b >= -1 && b <= (int)maximum);
    if (b <= 0)
        return;
    // Printed and read back.
    std::string kept((const char *)bytes.get(), (size_t)b);
    const char *printed = hex_toString(kept.data(), (uint32_t)kept.size());
    if (!printed)
        return;
    FUZZ_CHECK(strlen(printed) == 2 * kept.size());
    auto back = Block(kept.size());
    FUZZ_CHECK(hex_parse(printed, (uint32_t)strlen(printed), back.get(), (uint32_t)kept.size()) ==
               (int)kept.size());
    FUZZ_CHECK(memcmp(back.get(), kept.data(), kept.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzReader in(data, size);
    const uint8_t room = in.U8();
    const std::string text = in.Rest();
    Base64(text, room);
    Hex(text, room);
    return 0;
}
