// Random: small pseudo-random numbers for timing jitter, and random fill.
//
// getRandomUInt8, getRandomUInt16, getRandomFloat and Random_Buffer draw from
// the platform's seedable 31-bit generator (random()), seeded once from the
// monotonic clock by the first getRandomUInt8 or getRandomUInt16 call. They
// serve jitter and spreading of retries only: keys, nonces, salts and
// passphrases come from the cryptographic random source, never from here.
// generateRandom draws from libuuid's random uuids instead.
#pragma once

#include <cstdint>

// The monotonic time (ms) the generator was seeded with; 0 until then.
// Setting it to 0 makes the next getRandomUInt8/16 call seed again.
extern uint64_t g_LastRandomSeedNumber;

// ---- numbers -----------------------------------------------------------------

// min + (r mod (max - min)) for a generator result r: a value from min up to
// but excluding max. Returns min when max is not above min.
uint8_t getRandomUInt8(uint8_t min, uint8_t max);

// min + (r mod (max - min)): a value from min up to but excluding max.
// Returns min when max is not above min.
uint16_t getRandomUInt16(uint16_t min, uint16_t max);

// min + (max - min) x r / 2^31: a value from min up to but excluding max.
// Returns min when both are equal and 0 when max is below min.
float getRandomFloat(float min, float max);

// ---- filling -----------------------------------------------------------------

// Fills each byte with the low 8 bits of a generator result.
// Returns 0; -1 when bytes is none with a non-zero length.
int Random_Buffer(void *bytes, uint32_t length);

// Fills the bytes from consecutive new random (version 4) uuids of libuuid,
// taking bytes 0 to 14 of each uuid in order before generating the next.
// Returns 0; -1 when bytes is none with a non-zero length.
int generateRandom(void *bytes, uint32_t length);

// An 8-byte identifier: bytes 0 to 3 the low four bytes of the monotonic
// clock in milliseconds, big-endian; bytes 4 to 7 two results of
// getRandomUInt16(0, 0xFFFF), big-endian; then, for i from 0 to 7 in order,
// byte i becomes byte i x byte 7-i modulo 256, in place.
// Returns 0; -1 when no target is given.
int GenerateUniqueID(uint8_t target[8]);
