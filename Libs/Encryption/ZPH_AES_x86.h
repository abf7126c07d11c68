// ZPH_AES_x86: AES-256 in CBC mode through the processor's AES instructions
// on x86-64 (AES-NI), for ZPH_AESEncryption on processors that have them
// (CpuFeatures). The caller keeps the round keys and the chaining value in
// its context, made once per key, and wipes them with it.
#pragma once

#include <cstdint>

// Round keys of AES-256, both directions.
struct ZPH_AES_x86_Schedule {
    uint8_t encrypt[15][16];
    uint8_t decrypt[15][16];  // the equivalent inverse cipher's, last round first
};

// True when this build carries the fast path (an x86-64 build).
bool ZPH_AES_x86_Built(void);

// The round keys of a 32-byte key. Only called when ZPH_AES_x86_Built() and
// the processor has the instructions, as every call below.
void ZPH_AES_x86_ExpandKey(const uint8_t key[32], ZPH_AES_x86_Schedule *schedule);

// CBC over blocks 16-byte blocks from in to out (which may be the same
// area), chained from iv; iv receives the chaining value for the next call.
void ZPH_AES_x86_EncryptCBC(const ZPH_AES_x86_Schedule *schedule, uint8_t iv[16], const uint8_t *in,
                            uint8_t *out, uint32_t blocks);
void ZPH_AES_x86_DecryptCBC(const ZPH_AES_x86_Schedule *schedule, uint8_t iv[16], const uint8_t *in,
                            uint8_t *out, uint32_t blocks);
