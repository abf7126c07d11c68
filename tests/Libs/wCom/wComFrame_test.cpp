// The link frame codec: frames it seals are the independent Python framer's
// (tests/peers/wcom_frames.py) byte for byte, and its checks find a flipped
// bit anywhere in the head or the body.

#include "Libs/wCom/wComFrame.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/Libs/wCom/wComFramesPeer.h"

using namespace wComFramesPeer;

namespace {

// Seals one frame of each kind in place, compares it with the peer's bytes, then flips bits one at
// a time and expects the matching check to fail. Each flip is undone before the next, so every
// check sees a single error.
TEST(wComFrame, SealedFramesAreThePeersAndEveryFlippedBitIsFound)
{
    struct Row {
        const char *name;
        uint8_t kind;
        size_t length;
    } rows[] = {
        {"keep-alive", wComFrame_KIND_KEEPALIVE, 0},
        {"hello", wComFrame_KIND_HELLO, 0},
        {"hello answer", wComFrame_KIND_HELLO_ANSWER, 0},
        {"one body byte", wComFrame_KIND_DATA, 1},
        {"largest body", wComFrame_KIND_DATA, 500},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string body(row.length, '\0');
        for (size_t i = 0; i < body.size(); i++)
            body[i] = (char)(i * 37 + 11);
        uint8_t frame[512] = {};
        std::copy(body.begin(), body.end(), frame + wComFrame_HEAD_SIZE);
        const uint16_t n = (uint16_t)row.length;
        const uint32_t size = wComFrame_Seal(frame, row.kind, n);
        ASSERT_EQ(wComFrame_Size(n), size);
        EXPECT_EQ(Hex(PeerEncode(row.kind, body)), Hex(std::string((const char *)frame, size)));

        EXPECT_TRUE(wComFrame_IsKind(frame[0]));
        EXPECT_EQ(n, wComFrame_BodyLength(frame));
        // The two start values differ, so the equality below can only hold if CheckHead writes
        // them.
        uint16_t stored = 0, computed = 1;
        EXPECT_EQ(1, wComFrame_CheckHead(frame, &stored, &computed));
        EXPECT_EQ(stored, computed);
        EXPECT_EQ(1, wComFrame_CheckBody(frame, n));
        // Short frames have every bit flipped. The 507-byte frame takes every 29th of its 4056
        // bits, and as 29 is odd, the flips still reach all eight bit positions.
        for (uint32_t bit = 0; bit < size * 8; bit += (size > 64 ? 29 : 1)) {
            frame[bit / 8] ^= (uint8_t)(1u << (bit % 8));
            // Bits 0 to 39 are the kind, the length and the head CRC, and later bits belong to
            // CheckBody.
            const bool head = bit < 3 * 8 + 16;
            const int good = head ? wComFrame_CheckHead(frame, nullptr, nullptr) : wComFrame_CheckBody(frame, n);
            EXPECT_EQ(0, good) << "bit " << bit;
            frame[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        }
    }
    for (uint8_t b : {0x00, 0x7F, 0xA9, 0xAD, 0xFE})
        EXPECT_FALSE(wComFrame_IsKind(b)) << (int)b;
}

}  // namespace
