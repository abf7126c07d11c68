// AES-256-CBC with PKCS #7 padding against the NIST SP 800-38A vectors and the
// openssl command, the streaming calls in uneven pieces, the padding and
// room failures, each through the processor's AES instructions (where it has
// them) and through the portable code; and PBKDF2-HMAC-MD5 against Python's
// hashlib.

#include "Libs/Encryption/ZPH_AESEncryption.h"
#include "Libs/CpuFeatures.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;// NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256).
// Hex text, so 64 digits give the 32-byte key. The plain and cipher texts below are 128 digits
// each, which is 64 bytes or four blocks.
const char *kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char *kNistIv = "000102030405060708090a0b0c0d0e0f";
const char *kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// Builds a key record from at least 32 bytes of key and 16 bytes of IV. The sizes are not checked,
// so a shorter vector would be read past its end.
ZPH_AESKey MakeKey(const Bytes &key, const Bytes &iv)
{
    ZPH_AESKey k;
    // Clearing the whole record first gives every byte a known value, which the byte comparison of
    // whole records in CipherTextLengths relies on.
    std::memset(&k, 0, sizeof(k));
    std::memcpy(k.key, key.data(), 32);
    k.keyLength = 32;
    std::memcpy(k.iv, iv.data(), 16);
    return k;
}

ZPH_AESKey NistKey()
{
    return MakeKey(Test_FromHex(kNistKey), Test_FromHex(kNistIv));
}

// Runs one quick call with an out area of exactly the given room. The tests see 0 for success, -1
// when the set-up fails, -2 when the update fails and -3 when the finish fails. The out vector is
// overwritten before the input is read, so the two must not be the same vector.
int Quick(bool encrypt, const ZPH_AESKey &key, const Bytes &in, Bytes *out, uint32_t room)
{
    out->assign(room, 0xEE);
    // The length goes in as the room and comes back as the bytes written, so it must be set again
    // before each call.
    uint32_t length = room;
    int r = encrypt ? ZPH_AESEncryption_QuickEncrypt(&key, in.data(), (uint32_t)in.size(), out->data(), &length)
                    : ZPH_AESEncryption_QuickDecrypt(&key, in.data(), (uint32_t)in.size(), out->data(), &length);
    // On success the vector shrinks to the real result. On failure it keeps its full room, so that
    // NoPlainLeft can look at every byte the call could have touched, and the reported length must
    // be 0.
    if (r == 0)
        out->resize(length);
    else
        EXPECT_EQ(0u, length);
    return r;
}

Bytes Encrypt(const ZPH_AESKey &key, const Bytes &in)
{
    Bytes out;
    // Padding adds between 1 and 16 bytes, so 16 bytes of extra room are enough for an input of
    // any length.
    EXPECT_EQ(0, Quick(true, key, in, &out, (uint32_t)in.size() + 16));
    return out;
}

// Streams in pieces of the given sizes (cycled) through the update and finish
// calls.
int Stream(bool encrypt, const ZPH_AESKey &key, const Bytes &in, const std::vector<size_t> &pieces,
           Bytes *out)
{
    ZPH_AESEncrypt *ctx = nullptr;
    EXPECT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &key));
    out->clear();
    size_t at = 0;
    size_t p = 0;
    int r = 0;
    // Stops at the first failing update, whose code is then returned. Empty input skips the loop
    // and goes straight to the finish. A piece size of 0 would not move the position forward, so
    // the lists hold only positive sizes.
    while (at < in.size() && r == 0) {
        // The last piece is cut to what is left. With pieces of 17 and 3 the input is taken as 17,
        // 3, 17, 3 and so on until it runs out.
        size_t n = std::min(pieces[p++ % pieces.size()], in.size() - at);
        uint8_t area[1024];
        // The room is set again for each piece because the call replaces it with the count
        // written. That count can be 0 when a piece completes no block.
        uint32_t length = sizeof(area);
        r = encrypt ? ZPH_AESEncrypt_EncryptBytes(ctx, in.data() + at, (uint32_t)n, area, &length)
                    : ZPH_AESEncrypt_DecryptBytes(ctx, in.data() + at, (uint32_t)n, area, &length);
        out->insert(out->end(), area, area + length);
        at += n;
    }
    // The finish writes at most one block: the padded last block when encrypting, or what remains
    // of the held block once its padding is removed when decrypting.
    if (r == 0) {
        uint8_t area[16];
        uint32_t length = sizeof(area);
        r = encrypt ? ZPH_AESEncrypt_FinishEncryption(ctx, area, &length)
                    : ZPH_AESEncrypt_FinishDecryption(ctx, area, &length);
        out->insert(out->end(), area, area + length);
    }
    // The context is disposed on the failure path too, so a failed stream does not leak it.
    EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));
    return r;
}

// After a failure the out area holds only what the caller put there (0xEE)
// or the zeros that replaced what had been written.
bool NoPlainLeft(const Bytes &area)
{
    for (uint8_t b : area)
        if (b != 0xEE && b != 0)
            return false;
    return true;
}

// The shell's own lookup exits with 0 only when it finds the command, and its output is thrown
// away.
bool HaveOpenssl()
{
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// Runs openssl through the shell with the arguments unquoted, so they must hold nothing the shell
// would interpret. Each run overwrites the log in the working directory, and the log is shown only
// when the command fails.
bool Openssl(const std::string &args)
{
    std::string cmd = "openssl " + args + " >openssl.log 2>&1";
    int status = std::system(cmd.c_str());
    if (status != 0)
        ADD_FAILURE() << cmd << "\n" << Test_ReadFile("openssl.log");
    return status == 0;
}

// Every test of the cipher runs on both paths: the processor's AES
// instructions where it has them ("Processor"), and the portable code
// ("Portable"). A context takes its path when it is made.
class ZPH_AESEncryptionPaths : public ::testing::TestWithParam<bool> {
protected:
    // The call returns the previous setting, which TearDown puts back so that the choice of path
    // does not carry over into other tests. It has to happen before the test body makes a context.
    void SetUp() override { before = CpuFeatures_SetPortableOnly(GetParam()); }
    void TearDown() override { (void)CpuFeatures_SetPortableOnly(before); }
    bool before = false;
};

}  // namespace

// The parameter is the portable-only switch itself, so false gives the processor's path and true
// the portable one. On a machine without the instructions both runs use portable code.
INSTANTIATE_TEST_SUITE_P(, ZPH_AESEncryptionPaths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Portable" : "Processor";
                         });

TEST_P(ZPH_AESEncryptionPaths, NistCbcAes256Vectors)
{
    ZPH_AESKey key = NistKey();
    Bytes plain = Test_FromHex(kNistPlain);
    Bytes cipher = Test_FromHex(kNistCipher);

    // Whole blocks go through the update unpadded: the plain CBC chain.
    ZPH_AESEncrypt *ctx = nullptr;
    ASSERT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &key));
    Bytes out(64);
    uint32_t length = 64;
    ASSERT_EQ(0, ZPH_AESEncrypt_EncryptBytes(ctx, plain.data(), 64, out.data(), &length));
    EXPECT_EQ(64u, length);
    EXPECT_EQ(Test_ToHex(cipher), Test_ToHex(out));
    EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));
    // Disposing sets the caller's pointer to null, and a second call on that null pointer reports
    // 1 instead of freeing again.
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(1, ZPH_AESEncrypt_Dispose(&ctx));

    // Decryption holds the last block back for the padding.
    ASSERT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &key));
    // The length held the count from the encryption. It is set again as room, although only 48
    // bytes will be written.
    length = 64;
    ASSERT_EQ(0, ZPH_AESEncrypt_DecryptBytes(ctx, cipher.data(), 64, out.data(), &length));
    // Until the finish is called the update cannot know whether the newest block is the padded
    // one, so of four blocks it releases three: 64 - 16 = 48.
    EXPECT_EQ(48u, length);
    EXPECT_EQ(Test_ToHex(Bytes(plain.begin(), plain.begin() + 48)), Test_ToHex(Bytes(out.begin(), out.begin() + 48)));
    EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));

    // The quick form: the vector blocks and then one block of padding.
    Bytes padded = Encrypt(key, plain);
    // The plain text already fills four blocks, so the padding needs a block of its own: 64 + 16 =
    // 80.
    ASSERT_EQ(80u, padded.size());
    EXPECT_EQ(Test_ToHex(cipher), Test_ToHex(Bytes(padded.begin(), padded.begin() + 64)));
    Bytes back;
    ASSERT_EQ(0, Quick(false, key, padded, &back, 80));
    EXPECT_EQ(plain, back);
}

TEST_P(ZPH_AESEncryptionPaths, CipherTextLengths)
{
    ZPH_AESKey key = MakeKey(Test_ByteVector(32, 1), Test_ByteVector(16, 2));
    ZPH_AESKey before = key;
    // The cipher length is (plain / 16 + 1) * 16 with whole-number division. 15 bytes give 16, 16
    // bytes give 32, and 1000 bytes give (62 + 1) * 16 = 1008. The cases sit on both sides of
    // block limits, where a slip in the padding would show.
    struct Case {
        size_t plain;
        size_t cipher;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {159, 160},
                 {160, 176}, {161, 176}, {1000, 1008}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plain);
        Bytes plain = Test_ByteVector(c.plain, (uint32_t)c.plain);
        Bytes cipher;
        // The room is exactly the expected length, so this also proves that the call asks for no
        // spare space.
        ASSERT_EQ(0, Quick(true, key, plain, &cipher, (uint32_t)c.cipher));
        EXPECT_EQ(c.cipher, cipher.size());
        Bytes back;
        ASSERT_EQ(0, Quick(false, key, cipher, &back, (uint32_t)c.cipher));
        EXPECT_EQ(plain, back);
        // Room for one byte less fails and leaves nothing behind.
        EXPECT_NE(0, Quick(true, key, plain, &cipher, (uint32_t)c.cipher - 1));
    }
    // The quick calls leave the record as it was, IV included.
    EXPECT_EQ(0, std::memcmp(&before, &key, sizeof(key)));
}

TEST_P(ZPH_AESEncryptionPaths, StreamingInPiecesMatchesQuick)
{
    ZPH_AESKey key = MakeKey(Test_ByteVector(32, 3), Test_ByteVector(16, 4));
    // 1234 bytes are 77 whole blocks and 2 bytes over, so the last block carries 14 bytes of
    // padding and the cipher text is 1248 bytes.
    Bytes plain = Test_ByteVector(1234, 5);
    Bytes quick = Encrypt(key, plain);
    // The sizes cover single bytes, a block completed exactly by a later piece (15 then 1), pieces
    // that are whole blocks (16 and 160), and pieces that run one byte past a block (17 and 161),
    // which leave a part block to carry over.
    const std::vector<std::vector<size_t>> splits = {{1}, {7}, {15, 1}, {16}, {17, 3}, {160}, {161}, {400, 1}};
    for (const auto &pieces : splits) {
        SCOPED_TRACE(pieces[0]);
        Bytes cipher, back;
        ASSERT_EQ(0, Stream(true, key, plain, pieces, &cipher));
        EXPECT_EQ(quick, cipher);
        // The quick call's cipher text is decrypted here, not the streamed one, so each direction
        // is checked against the quick form on its own.
        ASSERT_EQ(0, Stream(false, key, quick, pieces, &back));
        EXPECT_EQ(plain, back);
    }
}

TEST_P(ZPH_AESEncryptionPaths, DecryptionFailures)
{
    ZPH_AESKey key = MakeKey(Test_ByteVector(32, 6), Test_ByteVector(16, 7));

    // Raw single blocks with a chosen last plain block, so the padding is
    // what the case says.
    auto block = [&](const Bytes &last) {
        ZPH_AESEncrypt *ctx = nullptr;
        EXPECT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &key));
        Bytes out(16);
        uint32_t length = 16;
        EXPECT_EQ(0, ZPH_AESEncrypt_EncryptBytes(ctx, last.data(), 16, out.data(), &length));
        EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));
        return out;
    };
    // The last byte gives the padding length and must lie between 1 and 16, with that many equal
    // bytes at the end. A block ending in 03 02 03 asks for three bytes of 03 and fails on the
    // middle one. Ending in 03 03 03 it passes and leaves 16 - 3 = 13 bytes of plain text.
    struct Case {
        const char *name;
        const char *lastBlock;
        int result;
        size_t plainLength;
    } cases[] = {
        {"pad 17", "00000000000000000000000000000011", -3, 0},
        {"pad 0", "00000000000000000000000000000000", -3, 0},
        {"pad 255", "000000000000000000000000000000ff", -3, 0},
        {"pad bytes differ", "00000000000000000000000000030203", -3, 0},
        {"pad 16 with one wrong", "11101010101010101010101010101010", -3, 0},
        {"pad 3", "00000000000000000000000000030303", 0, 13},
        {"pad 16", "10101010101010101010101010101010", 0, 0},
        {"pad 1", "00112233445566778899aabbccddee01", 0, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plain;
        EXPECT_EQ(c.result, Quick(false, key, block(Test_FromHex(c.lastBlock)), &plain, 16));
        if (c.result == 0)
            EXPECT_EQ(c.plainLength, plain.size());
        else
            EXPECT_TRUE(NoPlainLeft(plain));
    }

    // 40 bytes and 8 of padding make three blocks. Decryption gives 32 bytes from the update and
    // the last 8 from the finish, which the room cases below depend on.
    Bytes cipher = Encrypt(key, Test_ByteVector(40, 8));
    ASSERT_EQ(48u, cipher.size());
    Bytes plain;
    // The first block was already written when the rest turned out short.
    EXPECT_EQ(-3, Quick(false, key, Bytes(cipher.begin(), cipher.begin() + 20), &plain, 48));
    EXPECT_TRUE(NoPlainLeft(plain));
    EXPECT_EQ(-3, Quick(false, key, Bytes(cipher.begin(), cipher.begin() + 47), &plain, 48));
    // Padded cipher text is never empty. The decrypting update refuses a zero length, so the
    // failure comes from that step and not from the finish.
    EXPECT_EQ(-2, Quick(false, key, Bytes(), &plain, 48));
    // Room for the blocks before the last but not for the rest of the plain text.
    EXPECT_EQ(-3, Quick(false, key, cipher, &plain, 39));
    // Room for less than the blocks before the last.
    EXPECT_EQ(-2, Quick(false, key, cipher, &plain, 31));
    // 40 is the exact plain length: the room need not cover the padding, although the cipher text
    // is 48 bytes long.
    EXPECT_EQ(0, Quick(false, key, cipher, &plain, 40));
    EXPECT_EQ(Test_ByteVector(40, 8), plain);

    // The finish without a whole held block.
    ZPH_AESEncrypt *ctx = nullptr;
    ASSERT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &key));
    uint8_t area[16];
    uint32_t length = sizeof(area);
    EXPECT_EQ(1, ZPH_AESEncrypt_FinishDecryption(ctx, area, &length));
    length = sizeof(area);
    EXPECT_EQ(1, ZPH_AESEncrypt_DecryptBytes(ctx, cipher.data(), 0, area, &length));
    EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));
}

TEST_P(ZPH_AESEncryptionPaths, RoomAndSetUpFailures)
{
    ZPH_AESKey key = MakeKey(Test_ByteVector(32, 9), Test_ByteVector(16, 10));
    // The count of live allocations at the start. The test ends by comparing against it, so a
    // context lost on any failure path would show.
    int32_t live = g_WAllocator_Test.live;

    // The update's blocks and the finish's block each need their room.
    Bytes out;
    // 17 bytes hold one whole block, which the update must write at once, and 15 bytes of room
    // cannot take it.
    EXPECT_EQ(-2, Quick(true, key, Test_ByteVector(17, 1), &out, 15));
    // The update's block fills the room exactly, and then nothing is left for the block of
    // padding. The block already written must be wiped as well.
    EXPECT_EQ(-3, Quick(true, key, Test_ByteVector(16, 1), &out, 16));
    EXPECT_TRUE(NoPlainLeft(out));
    // Unlike decryption, encryption accepts empty input. The update writes nothing and only the
    // finish fails, needing 16 bytes.
    EXPECT_EQ(-3, Quick(true, key, Bytes(), &out, 15));

    ZPH_AESEncrypt *ctx = nullptr;
    ASSERT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &key));
    Bytes plain = Test_ByteVector(40, 2);
    uint8_t area[64];
    // 40 bytes hold two whole blocks, so the update needs 32 bytes of room and 31 is the largest
    // room that fails.
    uint32_t length = 31;
    // Nothing is taken when the blocks do not fit, so the stream goes on.
    EXPECT_EQ(3, ZPH_AESEncrypt_EncryptBytes(ctx, plain.data(), 40, area, &length));
    EXPECT_EQ(0u, length);
    length = 32;
    // The same 40 bytes are passed again from the start. Had the failed call kept any of them,
    // they would be encrypted twice and the comparison below would fail.
    EXPECT_EQ(0, ZPH_AESEncrypt_EncryptBytes(ctx, plain.data(), 40, area, &length));
    EXPECT_EQ(32u, length);
    length = 15;
    // A finish without enough room keeps the 8 held bytes, so it can be called again with a full
    // block of room.
    EXPECT_EQ(3, ZPH_AESEncrypt_FinishEncryption(ctx, area + 32, &length));
    length = 16;
    EXPECT_EQ(0, ZPH_AESEncrypt_FinishEncryption(ctx, area + 32, &length));
    EXPECT_EQ(Encrypt(key, plain), Bytes(area, area + 48));
    EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));

    // A context that cannot be allocated fails the set-up.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(-1, Quick(true, key, plain, &out, 64));
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(1, ZPH_AESEncrypt_Initialize(&ctx, &key));
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(nullptr, ctx);

    // A key length the cipher does not take.
    ZPH_AESKey bad = key;
    bad.keyLength = 33;
    EXPECT_EQ(-1, Quick(true, bad, plain, &out, 64));
    bad.keyLength = 0;
    EXPECT_EQ(-1, Quick(true, bad, plain, &out, 64));
    EXPECT_EQ(1, ZPH_AESEncrypt_Initialize(&ctx, nullptr));
    EXPECT_EQ(live, g_WAllocator_Test.live);
}

// One context per key: many messages with their own IVs give the quick
// calls' bytes and results, a new key makes a new context (the old one
// wiped), and nothing is allocated per message.
TEST_P(ZPH_AESEncryptionPaths, CipherKeepsOneContextPerKeyWithTheQuickResults)
{
    int32_t live = g_WAllocator_Test.live;
    // The cipher has to start zeroed, which means no context yet. The first call makes one.
    ZPH_AESCipher cipher{};
    const ZPH_AESKey keys[] = {MakeKey(Test_ByteVector(32, 40), Test_ByteVector(16, 41)),
                               MakeKey(Test_ByteVector(32, 42), Test_ByteVector(16, 43))};
    // The same contract as Quick, but through the one shared cipher, so results from the two can
    // be compared directly.
    auto run = [&](bool encrypt, const ZPH_AESKey &key, const Bytes &in, Bytes *out, uint32_t room) {
        out->assign(room, 0xEE);
        uint32_t length = room;
        int r = encrypt ? ZPH_AESCipher_Encrypt(&cipher, &key, in.data(), (uint32_t)in.size(), out->data(), &length)
                        : ZPH_AESCipher_Decrypt(&cipher, &key, in.data(), (uint32_t)in.size(), out->data(), &length);
        if (r == 0)
            out->resize(length);
        else
            EXPECT_EQ(0u, length);
        return r;
    };
    for (const ZPH_AESKey &base : keys) {
        for (size_t n : {0u, 1u, 15u, 16u, 17u, 64u, 1024u}) {
            SCOPED_TRACE(n);
            ZPH_AESKey key = base;
            // Only the IV changes between messages of one key. The cipher must therefore take the
            // IV from the record on every call and must not carry on the chain from the message
            // before.
            std::memcpy(key.iv, Test_ByteVector(16, (uint32_t)n + 50).data(), 16);
            const Bytes plain = Test_ByteVector(n, (uint32_t)n + 60);
            Bytes ours, theirs, back;
            ASSERT_EQ(0, run(true, key, plain, &ours, (uint32_t)n + 16));
            ASSERT_EQ(0, Quick(true, key, plain, &theirs, (uint32_t)n + 16));
            EXPECT_EQ(theirs, ours);
            ASSERT_EQ(0, run(false, key, ours, &back, (uint32_t)ours.size()));
            EXPECT_EQ(plain, back);
            // The count stays at one extra after the second key as well, so the first key's
            // context was freed when it was replaced. The quick calls free theirs before
            // returning.
            EXPECT_EQ(live + 1, g_WAllocator_Test.live) << "one context, made once per key";
        }
    }
    Bytes nist;
    // A third key replaces the context again, and the known vectors show that the result is right
    // in itself and not merely equal to the quick call's.
    ASSERT_EQ(0, run(true, NistKey(), Test_FromHex(kNistPlain), &nist, 80));
    EXPECT_EQ(Test_FromHex(kNistCipher), Bytes(nist.begin(), nist.begin() + 64));

    // Failures answer as the quick calls do, and leave no plain text.
    const ZPH_AESKey &key = keys[0];
    const Bytes cipherText = Encrypt(key, Test_ByteVector(40, 8));
    // The key bytes are the same and only the length differs, so this also checks that the cipher
    // does not match a record to its context by the bytes alone.
    ZPH_AESKey badLength = key;
    badLength.keyLength = 33;
    struct Case {
        const char *name;
        bool encrypt;
        const ZPH_AESKey *key;
        Bytes in;
        uint32_t room;
    } cases[] = {
        {"no room for the blocks", true, &key, Test_ByteVector(17, 1), 15},
        {"no room for the last block", true, &key, Test_ByteVector(16, 1), 16},
        {"cut short", false, &key, Bytes(cipherText.begin(), cipherText.begin() + 20), 48},
        {"empty", false, &key, Bytes(), 48},
        {"no room for the rest", false, &key, cipherText, 39},
        {"another key's text", false, &keys[1], cipherText, 48},
        {"a key length the cipher does not take", true, &badLength, Test_ByteVector(16, 1), 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes ours, theirs;
        const int expected = Quick(c.encrypt, *c.key, c.in, &theirs, c.room);
        // Each case must really fail. Without this, a case that succeeded in both forms would pass
        // the comparison below.
        EXPECT_NE(0, expected);
        EXPECT_EQ(expected, run(c.encrypt, *c.key, c.in, &ours, c.room));
        EXPECT_TRUE(NoPlainLeft(ours));
    }
    Bytes back;
    // The failures before this used other keys and a refused key length, so the cipher has to come
    // back to a working context for this key.
    EXPECT_EQ(0, run(false, key, cipherText, &back, 40)) << "a failure leaves the cipher usable";
    EXPECT_EQ(Test_ByteVector(40, 8), back);

    ZPH_AESCipher_Dispose(&cipher);
    EXPECT_EQ(live, g_WAllocator_Test.live);
    EXPECT_EQ(nullptr, cipher.context);
    EXPECT_EQ(Bytes(32, 0), Bytes(cipher.key, cipher.key + 32)) << "the key is wiped";
    ZPH_AESCipher_Dispose(&cipher);  // twice is harmless

    // Without memory for the context the set-up fails.
    g_WAllocator_Test.failIn = 0;
    // The cipher was disposed just above, so the next call must allocate a context and meets the
    // forced failure.
    Bytes out;
    EXPECT_EQ(-1, run(true, key, Test_ByteVector(16, 1), &out, 64));
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(live, g_WAllocator_Test.live);
    // The failed run left the vector at its full 64 bytes, so these calls get valid buffers and
    // only the null cipher or the null key can be the cause of the failure.
    uint32_t length = 64;
    EXPECT_EQ(-1, ZPH_AESCipher_Encrypt(nullptr, &key, out.data(), 1, out.data(), &length));
    EXPECT_EQ(-1, ZPH_AESCipher_Encrypt(&cipher, nullptr, out.data(), 1, out.data(), &length));
    ZPH_AESCipher_Dispose(&cipher);
}

TEST_P(ZPH_AESEncryptionPaths, MatchesOpensslEnc)
{
    if (!HaveOpenssl())
        TEST_PEER_MISSING() << "the openssl command is not installed (Debian package: openssl)";
    Bytes keyBytes = Test_ByteVector(32, 11);
    Bytes iv = Test_ByteVector(16, 12);
    ZPH_AESKey key = MakeKey(keyBytes, iv);
    // With -K and -iv openssl takes the raw key and IV as hex. It derives nothing from a
    // passphrase and puts no salt header before the cipher text, so the files can be compared byte
    // for byte.
    std::string args = "-aes-256-cbc -K " + Test_ToHex(keyBytes) + " -iv " + Test_ToHex(iv);
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 1000u, 4099u}) {
        SCOPED_TRACE(n);
        Bytes plain = Test_ByteVector(n, (uint32_t)n + 100);
        ASSERT_TRUE(Test_WriteFile("plain.bin", std::string(plain.begin(), plain.end())));
        ASSERT_TRUE(Openssl("enc " + args + " -in plain.bin -out theirs.bin"));
        Bytes ours = Encrypt(key, plain);
        // Read as a string that may hold zero bytes, so the comparison covers the length as well
        // as the content.
        std::string theirs = Test_ReadFile("theirs.bin");
        EXPECT_EQ(theirs, std::string(ours.begin(), ours.end()));

        ASSERT_TRUE(Test_WriteFile("ours.bin", std::string(ours.begin(), ours.end())));
        // The other direction: openssl removes and checks the padding itself, so this proves that
        // it accepts what was written here.
        ASSERT_TRUE(Openssl("enc -d " + args + " -in ours.bin -out back.bin"));
        EXPECT_EQ(std::string(plain.begin(), plain.end()), Test_ReadFile("back.bin"));
    }
}

// The path a context takes: the processor's instructions for a 32-byte key
// where they are there and not switched off, libtomcrypt otherwise (a
// shorter key included). Text made on one path is read on the other.
TEST(ZPH_AESEncryption, PathsAreChosenPerContextAndAgree)
{
    // Keeps the earlier setting for the end of the test, since this test switches the path itself
    // and has no fixture to restore it.
    const bool before = CpuFeatures_SetPortableOnly(false);
    const bool processor = CpuFeatures_Has(CpuFeature_AES);
    ZPH_AESKey key = MakeKey(Test_ByteVector(32, 70), Test_ByteVector(16, 71));
    ZPH_AESEncrypt *ctx = nullptr;
    ASSERT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &key));
    EXPECT_EQ(processor ? 1 : 0, ctx->accelerated);
    EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));
    ZPH_AESKey shortKey = key;
    // Only the first 16 bytes of the key field count now, which makes this AES-128.
    shortKey.keyLength = 16;
    ASSERT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &shortKey));
    EXPECT_EQ(0, ctx->accelerated);
    EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));
    (void)CpuFeatures_SetPortableOnly(true);
    ASSERT_EQ(0, ZPH_AESEncrypt_Initialize(&ctx, &key));
    EXPECT_EQ(0, ctx->accelerated);
    EXPECT_EQ(0, ZPH_AESEncrypt_Dispose(&ctx));

    for (size_t n : {0u, 31u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(n);
        const Bytes plain = Test_ByteVector(n, (uint32_t)n + 72);
        // For the 32-byte key the two texts come from different paths where the processor has the
        // instructions. For the short key both come from the portable code, whatever the switch
        // says.
        for (const ZPH_AESKey *k : {&key, &shortKey}) {
            (void)CpuFeatures_SetPortableOnly(false);
            const Bytes fast = Encrypt(*k, plain);
            (void)CpuFeatures_SetPortableOnly(true);
            const Bytes portable = Encrypt(*k, plain);
            EXPECT_EQ(fast, portable);
            Bytes back;
            // The portable switch is still on here, so the text from the other path is read by
            // portable code. The second decryption below swaps the roles.
            ASSERT_EQ(0, Quick(false, *k, fast, &back, (uint32_t)fast.size()));
            EXPECT_EQ(plain, back);
            (void)CpuFeatures_SetPortableOnly(false);
            ASSERT_EQ(0, Quick(false, *k, portable, &back, (uint32_t)portable.size()));
            EXPECT_EQ(plain, back);
        }
    }
    (void)CpuFeatures_SetPortableOnly(before);
}

TEST(ZPH_AESEncryption, Pbkdf2HmacMd5MatchesHashlib)
{
    // One iteration gives the first HMAC result alone, and two also test combining the results.
    // The raw secret is built from explicit lengths (3 + 29 = 32 bytes), because a plain literal
    // would end at its first zero byte.
    struct Case {
        std::string secret;  // passphrase text, or 32 raw bytes
        bool raw;
        Bytes salt;
        uint32_t iterations;
    } cases[] = {
        {"password", false, {'s', 'a', 'l', 't'}, 1},
        {"password", false, {'s', 'a', 'l', 't'}, 2},
        {"correct horse battery staple", false, Test_ByteVector(64, 13), 1024},
        {"no salt", false, {}, 5},
        // The raw secret holds zero bytes: its length is not a text length.
        {std::string("\0\x01\x02", 3) + std::string(29, '\0'), true, Test_ByteVector(64, 15), 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iterations);
        ZPH_AESKey key;
        // The fill makes it visible which fields the call writes: the IV must still hold 0x5A
        // afterwards.
        std::memset(&key, 0x5A, sizeof(key));
        // The raw form takes no secret length and reads 32 bytes, while the passphrase form finds
        // the length from the text's end.
        int r = c.raw ? ZPH_AESKeyGenerateKey((const uint8_t *)c.secret.data(), c.salt.data(),
                                              (uint32_t)c.salt.size(), c.iterations, &key)
                      : ZPH_AESKeyGenerateKeyFromPassphrase(c.secret.c_str(), c.salt.data(),
                                                            (uint32_t)c.salt.size(), c.iterations, &key);
        ASSERT_EQ(0, r);
        EXPECT_EQ(32u, key.keyLength);
        EXPECT_EQ(Bytes(16, 0x5A), Bytes(key.iv, key.iv + 16));  // the IV is the caller's

        // The split is on a single space and not on any run of spaces, so an empty salt between
        // two spaces still gives an empty second field.
        std::string program =
            "import hashlib, sys\n"
            "s, salt, n = sys.stdin.read().split(' ')\n"
            "print(hashlib.pbkdf2_hmac('md5', bytes.fromhex(s), bytes.fromhex(salt), int(n), 32).hex())\n";
        std::string input = Test_ToHex(Bytes(c.secret.begin(), c.secret.end())) + " " + Test_ToHex(c.salt) + " " +
                            std::to_string(c.iterations);
        std::string want = Test_RunPython(program, input);
        // Python's print ends its line with a newline, which is added to our side to match.
        EXPECT_EQ(want, Test_ToHex(Bytes(key.key, key.key + 32)) + "\n");
    }

    ZPH_AESKey key;
    std::memset(&key, 0x5A, sizeof(key));
    uint8_t salt[8] = {0};
    uint8_t secret[32] = {0};
    // Each refused call has one thing wrong: no iterations, an empty or null passphrase, a null
    // salt with a length of 8, or a null key or secret.
    EXPECT_EQ(1, ZPH_AESKeyGenerateKeyFromPassphrase("x", salt, 8, 0, &key));
    EXPECT_EQ(1, ZPH_AESKeyGenerateKeyFromPassphrase("", salt, 8, 1, &key));
    EXPECT_EQ(1, ZPH_AESKeyGenerateKeyFromPassphrase(nullptr, salt, 8, 1, &key));
    EXPECT_EQ(1, ZPH_AESKeyGenerateKeyFromPassphrase("x", nullptr, 8, 1, &key));
    EXPECT_EQ(1, ZPH_AESKeyGenerateKey(secret, salt, 8, 1, nullptr));
    EXPECT_EQ(1, ZPH_AESKeyGenerateKey(nullptr, salt, 8, 1, &key));
    ZPH_AESKey untouched;
    std::memset(&untouched, 0x5A, sizeof(untouched));
    // The refused calls must not have written to the record at all, so it still holds the fill in
    // every byte.
    EXPECT_EQ(0, std::memcmp(&untouched, &key, sizeof(key)));

    ZPH_AESKey_Clear(&key);
    // The record is 52 bytes: 32 of key, 4 of length and 16 of IV. All of them must be zero, not
    // just the key.
    EXPECT_EQ(Bytes(52, 0), Bytes((uint8_t *)&key, (uint8_t *)&key + 52));
}
