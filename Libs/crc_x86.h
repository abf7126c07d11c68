// crc_x86: the bulk of the reflected CRCs of crc.cpp by carry-less multiply
// on x86-64 (PCLMULQDQ), for the processors that have it (CpuFeatures).
// crc.cpp gives the fold constants of its polynomial and turns the eight
// bytes left over into the register with one step of its tables.
#pragma once

#include <cstdint>

// True when this build carries the fast path (an x86-64 build).
bool crc_x86_Built(void);

// The fold constants of one polynomial G, bit-reflected into 64 bits: a block
// is carried 128 bits on with k1 = x^191 mod G and k2 = x^127 mod G, and 512
// bits on (four blocks at a time) with k3 = x^575 mod G and k4 = x^511 mod G;
// the last block is brought down to eight bytes with k5 = x^63 mod G.
struct crc_x86_Keys {
    uint64_t k1, k2, k3, k4, k5;
};

// Folds length (16 or more) bytes into eight: the register is XORed into
// the first bytes, every 16-byte block is folded into the next, four runs side
// by side while eight or more blocks are left (the multiplies of one block
// then wait for nothing of the others), one after another for the rest; a
// tail shorter than a block is folded in as the last block, and the result
// brought down to 64 bits. Byte j of the message whose CRC from a zero
// register equals the CRC of the bytes from reg is bits 8j to 8j + 7 of the
// result. Only called when crc_x86_Built() and the processor has the
// instructions.
uint64_t crc_x86_Fold(const crc_x86_Keys &keys, uint32_t reg, const uint8_t *bytes, uint32_t length);
