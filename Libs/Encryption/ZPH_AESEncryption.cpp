// AES-256-CBC with PKCS #7 padding over libtomcrypt, streamed through a small
// per-operation context, and PBKDF2-HMAC-MD5 key derivation.

#include "Libs/Encryption/ZPH_AESEncryption.h"

#include "Libs/CpuFeatures.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Derives AES keys from secrets and runs CBC messages through a context that gathers input until
// whole blocks are there. Bytes go from the caller into the input area, through the cipher into
// the output area and from there to the caller, while a remainder waits for the next update or the
// finish. A context is initialised, updated in one direction, finished once and disposed. The
// one-shot calls make a context for each message; a ZPH_AESCipher keeps its context while the key
// bytes stay the same. In these calls *outLength brings the room in and takes the bytes written
// out.
constexpr uint32_t kBlock = 16;
// The output area must be at least as large, since one run may cipher all whole blocks gathered
// here.
constexpr uint32_t kArea = sizeof(ZPH_AESEncrypt::input);

// Fills the key and its length only on success; the IV in out stays as it was.
int ZPH_AESKey_Derive(const uint8_t *secret, uint32_t secretLength, const uint8_t *salt,
                      uint32_t saltLength, uint32_t iterations, ZPH_AESKey *out)
{
    if (!out || !secret || (!salt && saltLength > 0))
        return 1;
    // The library takes the count as an int, so a larger one would turn negative in the cast
    // below.
    if (iterations == 0 || iterations > INT_MAX)
        return 1;
    // Registering a hash that is already registered gives back its existing index, so this can run
    // on each call.
    int hash = register_hash(&md5_desc);
    if (hash < 0)
        return 1;
    // libtomcrypt aborts on a missing salt address even for an empty salt.
    static const uint8_t noSalt[1] = {0};
    uint8_t derived[32];
    unsigned long derivedLength = sizeof(derived);
    int err = pkcs_5_alg2(secret, secretLength, saltLength > 0 ? salt : noSalt, saltLength,
                          static_cast<int>(iterations), hash, derived, &derivedLength);
    if (err != CRYPT_OK || derivedLength != sizeof(derived)) {
        zeromem(derived, sizeof(derived));
        return 1;
    }
    std::memcpy(out->key, derived, sizeof(out->key));
    out->keyLength = sizeof(out->key);
    zeromem(derived, sizeof(derived));
    return 0;
}

// The CBC chain of a context, through the processor's instructions or
// libtomcrypt. n is a whole number of blocks.
int ZPH_AESEncrypt_Cbc(ZPH_AESEncrypt *ctx, bool encrypt, const uint8_t *in, uint8_t *out, uint32_t n)
{
    if (ctx->accelerated) {
        // The routines below take a count of blocks, so a partial block would be dropped silently:
        // 20 bytes would count as 1 block and lose 4.
        if (n % kBlock != 0)
            return 1;
        if (encrypt)
            ZPH_AES_x86_EncryptCBC(&ctx->schedule, ctx->chain, in, out, n / kBlock);
        else
            ZPH_AES_x86_DecryptCBC(&ctx->schedule, ctx->chain, in, out, n / kBlock);
        return 0;
    }
    const int err = encrypt ? cbc_encrypt(in, out, n, &ctx->cbc) : cbc_decrypt(in, out, n, &ctx->cbc);
    return err == CRYPT_OK ? 0 : 1;
}

// Restarts the chain without expanding the key again. Waiting input is not touched, so a caller
// starting a new message must also reset inputLength.
int ZPH_AESEncrypt_SetIV(ZPH_AESEncrypt *ctx, const uint8_t iv[16])
{
    if (ctx->accelerated) {
        std::memcpy(ctx->chain, iv, sizeof ctx->chain);
        return 0;
    }
    return cbc_setiv(iv, kBlock, &ctx->cbc) == CRYPT_OK ? 0 : 1;
}

// Moves the waiting bytes that follow the first n to the front of the area.
void ZPH_AESEncrypt_Consume(ZPH_AESEncrypt *ctx, uint32_t n)
{
    // n must not exceed inputLength, or the unsigned difference wraps to a huge count.
    std::memmove(ctx->input, ctx->input + n, ctx->inputLength - n);
    ctx->inputLength -= n;
}

// Runs the cipher over the first n bytes of the input area and hands the
// result to the caller's area at *written.
int ZPH_AESEncrypt_Run(ZPH_AESEncrypt *ctx, bool encrypt, uint32_t n, uint8_t *out,
                       uint32_t *written)
{
    if (n == 0)
        return 0;
    if (ZPH_AESEncrypt_Cbc(ctx, encrypt, ctx->input, ctx->output, n) != 0)
        return 1;
    std::memcpy(out + *written, ctx->output, n);
    *written += n;
    ZPH_AESEncrypt_Consume(ctx, n);
    return 0;
}

// The update of both directions. A decryption keeps the last whole block
// back while no further input follows it, so that the finish can remove the
// padding.
int ZPH_AESEncrypt_Update(ZPH_AESEncrypt *ctx, bool encrypt, const uint8_t *data,
                          uint32_t length, uint8_t *out, uint32_t *outLength)
{
    if (!outLength)
        return 1;
    uint32_t room = *outLength;
    *outLength = 0;
    if (!ctx || (!data && length > 0))
        return 1;
    // An empty encryption update is fine, as the finish still makes a padding block; an empty
    // decryption update is an error.
    if (!encrypt && length == 0)
        return 1;

    // Everything this call will write, checked before anything is taken.
    uint64_t total = static_cast<uint64_t>(ctx->inputLength) + length;
    // With 5 bytes waiting and 30 new ones the total is 35, so 32 are written and 3 wait. A
    // decryption with a total of 32 writes 16 and holds 16. The 64-bit sum cannot wrap.
    uint64_t whole = total / kBlock * kBlock;
    if (!encrypt && whole > 0 && total % kBlock == 0)
        whole -= kBlock;
    // Nothing has been consumed yet, so after a 3 the caller can repeat the call with more room.
    if (whole > room || (whole > 0 && !out))
        return 3;

    uint32_t written = 0;
    uint32_t taken = 0;
    while (taken < length) {
        uint32_t take = std::min(kArea - ctx->inputLength, length - taken);
        std::memcpy(ctx->input + ctx->inputLength, data + taken, take);
        ctx->inputLength += take;
        taken += take;
        uint32_t n = ctx->inputLength / kBlock * kBlock;
        // Only the last pass holds a block back; on earlier passes more input is known to follow,
        // so their last block cannot be the padding.
        if (!encrypt && taken == length && n > 0 && n == ctx->inputLength)
            n -= kBlock;
        if (ZPH_AESEncrypt_Run(ctx, encrypt, n, out, &written) != 0) {
            // Earlier passes may already have written output; it is wiped, and *outLength is still
            // 0.
            zeromem(out, written);
            return 1;
        }
    }
    *outLength = written;
    return 0;
}

}  // namespace

int ZPH_AESKeyGenerateKeyFromPassphrase(const char *passphrase, const uint8_t *salt,
                                        uint32_t saltLength, uint32_t iterations, ZPH_AESKey *out)
{
    if (!passphrase)
        return 1;
    size_t length = std::strlen(passphrase);
    if (length > UINT32_MAX)
        return 1;
    return ZPH_AESKey_Derive(reinterpret_cast<const uint8_t *>(passphrase),
                             static_cast<uint32_t>(length), salt, saltLength, iterations, out);
}

// The secret is 32 raw bytes, so zero bytes within it count, whereas a passphrase ends at its
// first one.
int ZPH_AESKeyGenerateKey(const uint8_t secret[32], const uint8_t *salt, uint32_t saltLength,
                          uint32_t iterations, ZPH_AESKey *out)
{
    return ZPH_AESKey_Derive(secret, 32, salt, saltLength, iterations, out);
}

void ZPH_AESKey_Clear(ZPH_AESKey *key)
{
    if (key)
        zeromem(key, sizeof(*key));
}

int ZPH_AESEncrypt_Initialize(ZPH_AESEncrypt **out, const ZPH_AESKey *key)
{
    if (!out)
        return 1;
    *out = nullptr;
    // Keeps later reads inside the key array. Lengths within it that AES does not know are refused
    // by cbc_start.
    if (!key || key->keyLength > sizeof(key->key))
        return 1;
    // The libtomcrypt path never sets accelerated or inputLength, so it relies on this allocation
    // being zeroed.
    ZPH_AESEncrypt *ctx = static_cast<ZPH_AESEncrypt *>(WAllocator_Calloc(sizeof(ZPH_AESEncrypt)));
    if (!ctx)
        return 1;
    // The processor path serves 32-byte keys only and needs both the build and the running
    // processor to support it; other cases fall through to libtomcrypt.
    if (key->keyLength == 32 && ZPH_AES_x86_Built() && CpuFeatures_Has(CpuFeature_AES)) {
        ctx->accelerated = 1;
        ZPH_AES_x86_ExpandKey(key->key, &ctx->schedule);
        std::memcpy(ctx->chain, key->iv, sizeof ctx->chain);
        *out = ctx;
        return 0;
    }
    ctx->cipherIndex = register_cipher(&aes_desc);
    if (ctx->cipherIndex < 0 ||
        cbc_start(ctx->cipherIndex, key->iv, key->key, static_cast<int>(key->keyLength), 0,
                  &ctx->cbc) != CRYPT_OK) {
        // A failed start may have left key material in the context, so it is wiped before the
        // memory goes back.
        zeromem(ctx, sizeof(*ctx));
        WAllocator_Free(ctx);
        return 1;
    }
    *out = ctx;
    return 0;
}

// Writes whole blocks only; up to 15 bytes stay in the context for the next call or the finish.
int ZPH_AESEncrypt_EncryptBytes(ZPH_AESEncrypt *ctx, const uint8_t *data, uint32_t length,
                                uint8_t *out, uint32_t *outLength)
{
    return ZPH_AESEncrypt_Update(ctx, true, data, length, out, outLength);
}

// Up to 16 bytes stay behind, so a first call with exactly 16 succeeds and writes nothing.
int ZPH_AESEncrypt_DecryptBytes(ZPH_AESEncrypt *ctx, const uint8_t *data, uint32_t length,
                                uint8_t *out, uint32_t *outLength)
{
    return ZPH_AESEncrypt_Update(ctx, false, data, length, out, outLength);
}

int ZPH_AESEncrypt_FinishEncryption(ZPH_AESEncrypt *ctx, uint8_t *out, uint32_t *outLength)
{
    if (!outLength)
        return 1;
    uint32_t room = *outLength;
    *outLength = 0;
    if (!ctx || ctx->inputLength >= kBlock)
        return 1;
    // Checked before the padding is added, so the finish can be repeated with more room.
    if (!out || room < kBlock)
        return 3;
    // With 5 bytes waiting, 11 bytes of value 11 are added. With none waiting, a whole block of
    // 16s is added, so that a decryption finds padding in every message.
    uint8_t pad = static_cast<uint8_t>(kBlock - ctx->inputLength);
    std::memset(ctx->input + ctx->inputLength, pad, pad);
    ctx->inputLength = kBlock;
    uint32_t written = 0;
    if (ZPH_AESEncrypt_Run(ctx, true, kBlock, out, &written) != 0)
        return 2;
    *outLength = written;
    return 0;
}

int ZPH_AESEncrypt_FinishDecryption(ZPH_AESEncrypt *ctx, uint8_t *out, uint32_t *outLength)
{
    if (!outLength)
        return 1;
    uint32_t room = *outLength;
    *outLength = 0;
    // The update must have left exactly the held block; an input that is not a multiple of 16
    // leaves 1 to 15 bytes and fails here.
    if (!ctx || ctx->inputLength != kBlock)
        return 1;
    if (ZPH_AESEncrypt_Cbc(ctx, false, ctx->input, ctx->output, kBlock) != 0)
        return 1;
    // The block is used up and the chain has moved on, so unlike the encryption finish this one
    // cannot be repeated after a 2 or 3.
    ctx->inputLength = 0;

    // Every padding byte is looked at, whatever the first wrong one.
    uint8_t pad = ctx->output[kBlock - 1];
    // The bitwise operators evaluate both sides, so no test is skipped depending on the pad value.
    unsigned bad = (pad == 0) | (pad > kBlock);
    for (uint32_t i = 0; i < kBlock; i++) {
        // A pad of 3 covers indexes 13 to 15. A pad above 16 wraps the difference to a huge number
        // and matches no index, but bad is already set then.
        bool inPad = i >= kBlock - pad;
        bad |= inPad & (ctx->output[i] != pad);
    }
    int result = 0;
    uint32_t rest = kBlock - (bad ? 0 : pad);
    if (bad)
        result = 2;
    else if (rest > 0 && (!out || rest > room))
        result = 3;
    else {
        std::memcpy(out, ctx->output, rest);
        *outLength = rest;
    }
    zeromem(ctx->output, kBlock);
    return result;
}

int ZPH_AESEncrypt_Dispose(ZPH_AESEncrypt **holder)
{
    if (!holder || !*holder)
        return 1;
    ZPH_AESEncrypt *ctx = *holder;
    *holder = nullptr;
    // cbc_start ran only on the libtomcrypt path, so only there is a chain to close.
    if (!ctx->accelerated)
        cbc_done(&ctx->cbc);
    // The context holds the key schedule and plain text.
    zeromem(ctx, sizeof(*ctx));
    WAllocator_Free(ctx);
    return 0;
}

namespace {

// One whole message through a context that is set to its IV: one update over
// all of it and the finish, the two outputs one after the other in out. On a
// failure nothing written is left behind, plain text above all.
int ZPH_AESEncryption_Whole(ZPH_AESEncrypt *ctx, bool encrypt, const uint8_t *data, uint32_t length,
                            uint8_t *out, uint32_t room, uint32_t *outLength)
{
    int result = 0;
    uint32_t first = room;
    uint32_t second = 0;
    // first goes in as the whole room and comes back as the bytes written. A failed update wipes
    // its own output, hence the 0.
    if (ZPH_AESEncrypt_Update(ctx, encrypt, data, length, out, &first) != 0) {
        first = 0;
        result = -2;
    } else {
        // The finish gets what the update left: 20 bytes encrypted into a room of 32 give 16 here
        // and 16 from the finish.
        second = room - first;
        int r = encrypt ? ZPH_AESEncrypt_FinishEncryption(ctx, out ? out + first : nullptr, &second)
                        : ZPH_AESEncrypt_FinishDecryption(ctx, out ? out + first : nullptr, &second);
        if (r != 0) {
            second = 0;
            result = -3;
        }
    }
    if (result != 0) {
        // When the finish fails, for instance on bad padding, the update's blocks are already in
        // out and must not stay there.
        if (out)
            zeromem(out, first + second);
        return result;
    }
    *outLength = first + second;
    return 0;
}

int ZPH_AESEncryption_Quick(const ZPH_AESKey *key, bool encrypt, const uint8_t *data,
                            uint32_t length, uint8_t *out, uint32_t *outLength)
{
    if (!outLength)
        return -1;
    uint32_t room = *outLength;
    *outLength = 0;
    ZPH_AESEncrypt *ctx = nullptr;
    if (ZPH_AESEncrypt_Initialize(&ctx, key) != 0)
        return -1;
    // Kept apart from *outLength, which stays 0 until the context has been disposed too.
    uint32_t made = 0;
    int result = ZPH_AESEncryption_Whole(ctx, encrypt, data, length, out, room, &made);
    if (ZPH_AESEncrypt_Dispose(&ctx) != 0 && result == 0) {
        if (out)
            zeromem(out, made);
        result = -4;
    }
    if (result == 0)
        *outLength = made;
    return result;
}

// The cipher's context for the record's key, made (or made anew) when needed.
ZPH_AESEncrypt *ZPH_AESCipher_For(ZPH_AESCipher *cipher, const ZPH_AESKey *key)
{
    if (!key || key->keyLength > sizeof(key->key))
        return nullptr;
    // The IV is left out of the comparison because each run sets it anew; only a change of key
    // bytes or length costs a new context.
    if (cipher->context && cipher->keyLength == key->keyLength &&
        std::memcmp(cipher->key, key->key, key->keyLength) == 0)
        return cipher->context;
    // Also zeroes the stored key and length, so if the next step fails the cipher is empty and a
    // later call starts afresh.
    ZPH_AESCipher_Dispose(cipher);
    if (ZPH_AESEncrypt_Initialize(&cipher->context, key) != 0)
        return nullptr;
    std::memcpy(cipher->key, key->key, key->keyLength);
    cipher->keyLength = key->keyLength;
    return cipher->context;
}

// Waiting bytes are dropped before each message, since a failed one can leave some: a 20-byte
// decryption fails at its finish with 4 still in the input area.
int ZPH_AESCipher_Run(ZPH_AESCipher *cipher, const ZPH_AESKey *key, bool encrypt, const uint8_t *data,
                      uint32_t length, uint8_t *out, uint32_t *outLength)
{
    if (!outLength)
        return -1;
    uint32_t room = *outLength;
    *outLength = 0;
    ZPH_AESEncrypt *ctx = cipher ? ZPH_AESCipher_For(cipher, key) : nullptr;
    if (!ctx)
        return -1;
    // The key schedule stays; the chain starts again from this message's IV.
    ctx->inputLength = 0;
    if (ZPH_AESEncrypt_SetIV(ctx, key->iv) != 0)
        return -1;
    return ZPH_AESEncryption_Whole(ctx, encrypt, data, length, out, room, outLength);
}

}  // namespace

int ZPH_AESCipher_Encrypt(ZPH_AESCipher *cipher, const ZPH_AESKey *key, const uint8_t *data, uint32_t length,
                          uint8_t *out, uint32_t *outLength)
{
    return ZPH_AESCipher_Run(cipher, key, true, data, length, out, outLength);
}

int ZPH_AESCipher_Decrypt(ZPH_AESCipher *cipher, const ZPH_AESKey *key, const uint8_t *data, uint32_t length,
                          uint8_t *out, uint32_t *outLength)
{
    return ZPH_AESCipher_Run(cipher, key, false, data, length, out, outLength);
}

// Leaves the cipher zeroed, so it can be used again and then makes a new context. The wipe also
// removes its copy of the key.
void ZPH_AESCipher_Dispose(ZPH_AESCipher *cipher)
{
    if (!cipher)
        return;
    (void)ZPH_AESEncrypt_Dispose(&cipher->context);
    zeromem(cipher, sizeof(*cipher));
}

// The room must hold length rounded up to the next multiple of 16, a whole block more when it
// already is one: 32 bytes need 48.
int ZPH_AESEncryption_QuickEncrypt(const ZPH_AESKey *key, const uint8_t *data, uint32_t length,
                                   uint8_t *out, uint32_t *outLength)
{
    return ZPH_AESEncryption_Quick(key, true, data, length, out, outLength);
}

// Room for the plain text alone is enough: 32 bytes that hold 20 of text need 16 for the update
// and 4 for the finish.
int ZPH_AESEncryption_QuickDecrypt(const ZPH_AESKey *key, const uint8_t *data, uint32_t length,
                                   uint8_t *out, uint32_t *outLength)
{
    return ZPH_AESEncryption_Quick(key, false, data, length, out, outLength);
}
