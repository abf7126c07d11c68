// ZPH_AESEncryption: AES-256 in CBC mode with PKCS #7 padding, and key
// derivation by PBKDF2 with HMAC-MD5.
//
// The session layer encrypts every message body of an encrypted sub-session
// with the quick calls, and the private key files are locked with a derived
// key. A key record (ZPH_AESKey) carries the key and the IV of the next
// operation; the caller puts the IV there (random bytes from
// s_read_ZPH_ChosenRandomFunc of ZPH_RSA). The streaming calls
// (ZPH_AESEncrypt_*) work on a context that is allocated per operation
// through WAllocator and freed by ZPH_AESEncrypt_Dispose; the quick calls
// make and wipe one such context per message. A ZPH_AESCipher keeps one
// context per key instead, for a sender of many messages under one key (an
// encrypted sub-session): the key schedule is made once and the context
// wiped once, when the cipher is disposed or given another key.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

#include "Libs/Encryption/ZPH_AES_x86.h"

// The key record, 52 bytes.
struct ZPH_AESKey {
    uint8_t key[32];     // the AES key
    uint32_t keyLength;  // 32
    uint8_t iv[16];      // the CBC initial vector of the next operation
};
static_assert(sizeof(ZPH_AESKey) == 52, "the AES key record is 52 bytes");

// One encryption or decryption in progress. A 32-byte key on a processor
// with AES instructions (CpuFeatures) runs through them: the round keys and
// the chaining value are kept here and libtomcrypt's state is unused; any
// other goes through libtomcrypt. The bytes are the same either way.
struct ZPH_AESEncrypt {
    symmetric_CBC cbc;      // libtomcrypt's CBC state
    int cipherIndex;        // index of the registered AES descriptor
    uint8_t accelerated;    // 1: the processor's AES instructions
    uint8_t chain[16];      // with them: the chaining value (the IV at first)
    ZPH_AES_x86_Schedule schedule;  // with them: the round keys of the key
    uint8_t input[160];     // bytes waiting for a whole block (and the held block)
    uint8_t output[160];    // the cipher's output before it goes to the caller
    uint32_t inputLength;   // bytes waiting in input
};

// ---- keys ------------------------------------------------------------------

// Derives the record's 32-byte key by PBKDF2 with HMAC-MD5 over the passphrase
// (its length without the final zero), the salt and the iteration count, and
// sets the key length to 32. The IV is left as it was.
//   0   derived
//   1   failure: no record or passphrase, an empty passphrase (HMAC takes
//       no empty key), iterations 0 (or above INT_MAX), hash registration or
//       derivation failed (the record is then unchanged)
[[nodiscard]] int ZPH_AESKeyGenerateKeyFromPassphrase(const char *passphrase, const uint8_t *salt,
                                                      uint32_t saltLength, uint32_t iterations,
                                                      ZPH_AESKey *out);

// As ZPH_AESKeyGenerateKeyFromPassphrase over exactly 32 secret bytes.
[[nodiscard]] int ZPH_AESKeyGenerateKey(const uint8_t secret[32], const uint8_t *salt,
                                        uint32_t saltLength, uint32_t iterations, ZPH_AESKey *out);

// Zeroes all 52 bytes of the record.
void ZPH_AESKey_Clear(ZPH_AESKey *key);

// ---- streaming -------------------------------------------------------------
// Every call with an out area takes its room in *outLength and returns there
// the bytes written (0 when none). On a result other than 0 nothing is
// written and *outLength is 0.

// Allocates a context in *out and starts CBC with the record's key, key length
// (32 for AES-256) and IV. The record is not kept.
//   0   *out holds the context
//   1   failure: out of memory, no record, the cipher could not be registered
//       or refused the key
[[nodiscard]] int ZPH_AESEncrypt_Initialize(ZPH_AESEncrypt **out, const ZPH_AESKey *key);

// Encrypts every 16-byte block that becomes whole with these bytes; fewer than
// 16 stay waiting for the next call or the finish.
//   0   done
//   1   cipher failure (or no context)
//   3   out area too small for the blocks that became whole (nothing taken)
[[nodiscard]] int ZPH_AESEncrypt_EncryptBytes(ZPH_AESEncrypt *ctx, const uint8_t *data,
                                              uint32_t length, uint8_t *out, uint32_t *outLength);

// Pads the 0 to 15 waiting bytes with PKCS #7 to one block (16 bytes of value
// 16 when none wait), encrypts it and writes its 16 bytes.
//   0   done
//   1   padding failed (or no context)
//   2   cipher failure
//   3   out area smaller than 16 bytes
[[nodiscard]] int ZPH_AESEncrypt_FinishEncryption(ZPH_AESEncrypt *ctx, uint8_t *out,
                                                  uint32_t *outLength);

// Decrypts every whole block that more input follows; the last whole block is
// held back for the finish, which removes the padding.
//   0   done
//   1   empty input, cipher failure (or no context)
//   3   out area too small (nothing taken)
[[nodiscard]] int ZPH_AESEncrypt_DecryptBytes(ZPH_AESEncrypt *ctx, const uint8_t *data,
                                              uint32_t length, uint8_t *out, uint32_t *outLength);

// Decrypts the held block and writes it without its PKCS #7 padding.
//   0   done
//   1   cipher failure: the data was not a whole number of blocks
//   2   invalid padding
//   3   out area too small for the unpadded rest
[[nodiscard]] int ZPH_AESEncrypt_FinishDecryption(ZPH_AESEncrypt *ctx, uint8_t *out,
                                                  uint32_t *outLength);

// Wipes and frees the context in *holder and clears the holder.
//   0   freed
//   1   the holder was empty
int ZPH_AESEncrypt_Dispose(ZPH_AESEncrypt **holder);

// ---- whole messages --------------------------------------------------------

// Encrypts length bytes in one go under the record's key and IV: initialise,
// one update, finish, dispose. out receives 16 x (length / 16 + 1) bytes;
// *outLength: the room on entry, the total on return (0 on failure). The
// record is not changed.
//   0   done
//   -1  set-up failed (out of memory included)
//   -2  the update failed (too little room included)
//   -3  the finish failed
//   -4  the context could not be disposed
[[nodiscard]] int ZPH_AESEncryption_QuickEncrypt(const ZPH_AESKey *key, const uint8_t *data,
                                                 uint32_t length, uint8_t *out,
                                                 uint32_t *outLength);

// Decrypts a whole ciphertext in one go and removes its padding; results as
// ZPH_AESEncryption_QuickEncrypt (-2 also for empty input; -3 also for a
// length that is not a whole number of blocks and for invalid padding).
[[nodiscard]] int ZPH_AESEncryption_QuickDecrypt(const ZPH_AESKey *key, const uint8_t *data,
                                                 uint32_t length, uint8_t *out,
                                                 uint32_t *outLength);

// ---- one context per key ---------------------------------------------------

// Whole messages under one key, each with its own IV, through one context
// made for that key. Zeroed it is empty; the owner disposes it.
struct ZPH_AESCipher {
    ZPH_AESEncrypt *context;  // made for the key below, or none
    uint8_t key[32];          // the key the context was made for
    uint32_t keyLength;
};

// As ZPH_AESEncryption_QuickEncrypt, same bytes and results, under the
// record's key and IV: the cipher's context is made for the record's key when
// it has none or one for another key (the old one wiped first), and reused
// otherwise. The record is not changed.
[[nodiscard]] int ZPH_AESCipher_Encrypt(ZPH_AESCipher *cipher, const ZPH_AESKey *key, const uint8_t *data,
                                        uint32_t length, uint8_t *out, uint32_t *outLength);

// As ZPH_AESEncryption_QuickDecrypt, same bytes and results, through the
// cipher's context as ZPH_AESCipher_Encrypt.
[[nodiscard]] int ZPH_AESCipher_Decrypt(ZPH_AESCipher *cipher, const ZPH_AESKey *key, const uint8_t *data,
                                        uint32_t length, uint8_t *out, uint32_t *outLength);

// Wipes and frees the context and wipes the record: the cipher is empty
// again. Safe on an empty cipher and twice.
void ZPH_AESCipher_Dispose(ZPH_AESCipher *cipher);
