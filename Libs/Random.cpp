// Random: jitter numbers from the platform generator, random fill from
// libuuid, and the 8-byte identifier.

#include "Libs/Random.h"

#include "Libs/SystemTime.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <uuid/uuid.h>

uint64_t g_LastRandomSeedNumber = 0;

namespace {

// Seeds the generator once, from the monotonic clock.
void SeedOnce(void)
{
    if (g_LastRandomSeedNumber != 0)
        return;
    uint64_t now = SystemMonotonicMS(nullptr);
    g_LastRandomSeedNumber = now;
    srandom((unsigned)(now & 0xFFFFFFFFu));
}

// A generator result, 0 to 2^31 - 1.
uint32_t Next(void)
{
    return (uint32_t)random() & 0x7FFFFFFFu;
}

}  // namespace

uint8_t getRandomUInt8(uint8_t min, uint8_t max)
{
    SeedOnce();
    if (max <= min)
        return min;
    return (uint8_t)(min + Next() % (uint32_t)(max - min));
}

uint16_t getRandomUInt16(uint16_t min, uint16_t max)
{
    SeedOnce();
    if (max <= min)
        return min;
    return (uint16_t)(min + Next() % (uint32_t)(max - min));
}

float getRandomFloat(float min, float max)
{
    if (min == max)
        return min;
    if (max < min)
        return 0.0f;
    // In double the fraction r / 2^31 stays below 1; rounding the sum back
    // to single precision can still reach max, which is excluded.
    double fraction = (double)Next() / 2147483648.0;
    float value = (float)((double)min + ((double)max - (double)min) * fraction);
    if (value >= max)
        value = std::nextafter(max, min);
    if (value < min)
        value = min;
    return value;
}

int Random_Buffer(void *bytes, uint32_t length)
{
    if (!bytes && length > 0)
        return -1;
    uint8_t *p = (uint8_t *)bytes;
    for (uint32_t i = 0; i < length; i++)
        p[i] = (uint8_t)(Next() & 0xFF);
    return 0;
}

int generateRandom(void *bytes, uint32_t length)
{
    if (!bytes && length > 0)
        return -1;
    uint8_t *p = (uint8_t *)bytes;
    uint32_t done = 0;
    while (done < length) {
        uuid_t u;
        uuid_generate_random(u);
        uint32_t take = length - done < 15 ? length - done : 15;
        memcpy(p + done, u, take);
        done += take;
    }
    return 0;
}

int GenerateUniqueID(uint8_t target[8])
{
    if (!target)
        return -1;
    // The low four bytes are the part of the clock that moves; the high four
    // stay zero for the first 49 days of uptime and would zero the whole id
    // in the mixing step below.
    uint32_t now = (uint32_t)(SystemMonotonicMS(nullptr) & 0xFFFFFFFFu);
    target[0] = (uint8_t)(now >> 24);
    target[1] = (uint8_t)(now >> 16);
    target[2] = (uint8_t)(now >> 8);
    target[3] = (uint8_t)now;
    uint16_t a = getRandomUInt16(0, 0xFFFF);
    uint16_t b = getRandomUInt16(0, 0xFFFF);
    target[4] = (uint8_t)(a >> 8);
    target[5] = (uint8_t)a;
    target[6] = (uint8_t)(b >> 8);
    target[7] = (uint8_t)b;
    for (int i = 0; i < 8; i++)
        target[i] = (uint8_t)(target[i] * target[7 - i]);
    return 0;
}
