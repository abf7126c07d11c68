// wComFrame: the frame format of the device protocol's link layers, one
// codec for every link that carries it: the byte-stream links (wComLink over
// the serial line and logic carriers, DataLink over the cloud client's TCP
// carrier) and the datagram links (UDPFramedLink, one frame per datagram).
//
// Protocol layer. Each link keeps its own receive state machine, buffers and
// logs; the codec only knows where the fields are and checks and writes them.
// Its operations work on whole byte ranges, so a link may hand it a block of
// received bytes as well as one frame at a time.
//
// Frame (multi-byte fields big-endian): kind (0xFF data, 0xAA keep-alive,
// 0xAB hello, 0xAC hello answer), body length n (u16), CRC-16/X-25 of those
// 3 bytes, the n body bytes and, when n > 0, the CRC-16/X-25 of the body.
#pragma once

#include <cstdint>

constexpr uint8_t wComFrame_KIND_DATA = 0xFF;
constexpr uint8_t wComFrame_KIND_KEEPALIVE = 0xAA;
constexpr uint8_t wComFrame_KIND_HELLO = 0xAB;
constexpr uint8_t wComFrame_KIND_HELLO_ANSWER = 0xAC;
// Kind, length and head CRC.
constexpr uint32_t wComFrame_HEAD_SIZE = 5;
// The body CRC after a body that is not empty.
constexpr uint32_t wComFrame_CRC_SIZE = 2;

// Whether the byte is one of the four kinds, that is, may start a frame.
bool wComFrame_IsKind(uint8_t byte);

// The offset of the first of n bytes that may start a frame (a kind byte),
// or n when none may: what a receiver hunting for a frame skips.
uint32_t wComFrame_Hunt(const uint8_t *bytes, uint32_t n);

// The body length n of a frame whose 5 head bytes are at frame.
uint16_t wComFrame_BodyLength(const uint8_t *frame);

// Checks the head CRC of the 5 head bytes at frame. Returns 1 good, 0 bad;
// stored and computed (each may be none) receive the two CRC values.
int wComFrame_CheckHead(const uint8_t *frame, uint16_t *stored, uint16_t *computed);

// Checks the body CRC of a frame with n body bytes (the head, the body and its
// CRC at frame). Returns 1 good (always for n = 0), 0 bad.
int wComFrame_CheckBody(const uint8_t *frame, uint16_t n);

// The whole size of a frame with n body bytes: 5, or n + 7.
uint32_t wComFrame_Size(uint16_t n);

// Completes a frame whose n body bytes are in place after 5 free head bytes:
// writes kind, length and head CRC, and the body CRC after a body that is not
// empty. The area must hold wComFrame_Size(n) bytes. Returns that size.
uint32_t wComFrame_Seal(uint8_t *frame, uint8_t kind, uint16_t n);
