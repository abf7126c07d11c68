// Jitter numbers: their ranges, seeding once from the monotonic clock, the
// uuid-based fill and the 8-byte identifier.

#include "Libs/Random.h"
#include "Libs/Platform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace {

class Random : public ::testing::Test {
protected:
    void SetUp() override { g_LastRandomSeedNumber = 0; }
};

TEST_F(Random, IntegersStayBelowMax)
{
    std::set<uint16_t> seen;
    for (int i = 0; i < 20000; i++) {
        uint16_t r = getRandomUInt16(0, 10000);
        ASSERT_LT(r, 10000);
        seen.insert(r);
        uint8_t small = getRandomUInt8(10, 13);
        ASSERT_GE(small, 10);
        ASSERT_LT(small, 13);
        uint16_t top = getRandomUInt16(65530, 65535);
        ASSERT_GE(top, 65530);
        ASSERT_LT(top, 65535);
    }
    // The draws spread over the range instead of repeating a few values.
    EXPECT_GT(seen.size(), 8000u);

    EXPECT_EQ(getRandomUInt16(5, 5), 5);
    EXPECT_EQ(getRandomUInt8(200, 200), 200);
    // An empty range gives its lower end rather than wrapping round.
    EXPECT_EQ(getRandomUInt16(9, 3), 9);
    EXPECT_EQ(getRandomUInt8(9, 3), 9);
    EXPECT_EQ(getRandomUInt8(0, 1), 0);
}

TEST_F(Random, SeedsOnceFromTheMonotonicClock)
{
    PlatformClock_SetMonotonic(0x123456789ull);
    std::vector<uint16_t> first;
    for (int i = 0; i < 8; i++)
        first.push_back(getRandomUInt16(0, 60000));
    EXPECT_EQ(g_LastRandomSeedNumber, 0x123456789ull);

    // Later calls do not seed again, whatever the clock says.
    PlatformClock_Advance(5000);
    getRandomUInt8(0, 100);
    EXPECT_EQ(g_LastRandomSeedNumber, 0x123456789ull);

    // Seeding again at the same clock reading repeats the sequence.
    g_LastRandomSeedNumber = 0;
    PlatformClock_SetMonotonic(0x123456789ull);
    std::vector<uint16_t> again;
    for (int i = 0; i < 8; i++)
        again.push_back(getRandomUInt16(0, 60000));
    EXPECT_EQ(again, first);
}

TEST_F(Random, FloatsFromMinUpToButExcludingMax)
{
    for (int i = 0; i < 20000; i++) {
        float f = getRandomFloat(30.0f, 90.0f);
        ASSERT_GE(f, 30.0f);
        ASSERT_LT(f, 90.0f);
    }
    EXPECT_EQ(getRandomFloat(2.0f, 1.0f), 0.0f);
    EXPECT_EQ(getRandomFloat(3.5f, 3.5f), 3.5f);
    EXPECT_EQ(getRandomFloat(-3.5f, -3.5f), -3.5f);

    // Over the narrowest range there is one value; rounding to single
    // precision must never give max.
    const float one = 1.0f;
    const float next = std::nextafter(one, 2.0f);
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(getRandomFloat(one, next), one);
    for (int i = 0; i < 2000; i++) {
        float f = getRandomFloat(-1.0f, 1.0f);
        ASSERT_GE(f, -1.0f);
        ASSERT_LT(f, 1.0f);
    }
}

TEST_F(Random, BufferFill)
{
    uint8_t bytes[256];
    memset(bytes, 0, sizeof bytes);
    EXPECT_EQ(Random_Buffer(bytes, sizeof bytes), 0);
    std::set<uint8_t> distinct(bytes, bytes + sizeof bytes);
    EXPECT_GT(distinct.size(), 100u);
    EXPECT_EQ(Random_Buffer(nullptr, 0), 0);
    EXPECT_EQ(Random_Buffer(nullptr, 4), -1);
}

// Every 15 bytes of output come from a new version-4 uuid, so the version
// nibble and the variant bits show up at offsets 6 and 8 of each piece.
TEST_F(Random, GenerateRandomTakesFifteenBytesPerUuid)
{
    for (uint32_t length : {1u, 15u, 16u, 30u, 31u, 100u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> out(length + 4, 0xEE);
        ASSERT_EQ(generateRandom(out.data(), length), 0);
        for (uint32_t piece = 0; piece * 15 < length; piece++) {
            uint32_t at = piece * 15;
            if (at + 6 < length) {
                EXPECT_EQ(out[at + 6] >> 4, 4) << "piece " << piece;
            }
            if (at + 8 < length) {
                EXPECT_EQ(out[at + 8] & 0xC0, 0x80) << "piece " << piece;
            }
        }
        for (uint32_t i = length; i < length + 4; i++)
            EXPECT_EQ(out[i], 0xEE) << "written past the end";
    }
    uint8_t a[15], b[15];
    ASSERT_EQ(generateRandom(a, 15), 0);
    ASSERT_EQ(generateRandom(b, 15), 0);
    EXPECT_NE(memcmp(a, b, 15), 0);
    EXPECT_EQ(generateRandom(nullptr, 0), 0);
    EXPECT_EQ(generateRandom(nullptr, 1), -1);
}

TEST_F(Random, UniqueIdMixesClockAndRandomBytes)
{
    const uint64_t clock = 0x0000000712345678ull;

    // The two random numbers the id will draw, from the same seeding.
    PlatformClock_SetMonotonic(clock);
    uint16_t a = getRandomUInt16(0, 0xFFFF);
    uint16_t b = getRandomUInt16(0, 0xFFFF);

    g_LastRandomSeedNumber = 0;
    PlatformClock_SetMonotonic(clock);
    uint8_t id[8];
    ASSERT_EQ(GenerateUniqueID(id), 0);

    uint8_t expected[8] = {0x12, 0x34, 0x56, 0x78, (uint8_t)(a >> 8), (uint8_t)a, (uint8_t)(b >> 8),
                           (uint8_t)b};
    for (int i = 0; i < 8; i++)
        expected[i] = (uint8_t)(expected[i] * expected[7 - i]);
    EXPECT_EQ(memcmp(id, expected, 8), 0);

    // Early in the uptime (the clock's high word still zero) the id must not
    // collapse to zeros.
    g_LastRandomSeedNumber = 0;
    PlatformClock_SetMonotonic(0x12345678ull);
    ASSERT_EQ(GenerateUniqueID(id), 0);
    const uint8_t zeros[8] = {0};
    EXPECT_NE(memcmp(id, zeros, 8), 0);
    EXPECT_EQ(GenerateUniqueID(nullptr), -1);
}

}  // namespace
