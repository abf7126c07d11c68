// Private key records and files: the byte form against an independent reader
// and writer (tests/peers/key_records.py), the locked key data against
// Python's hashlib (the derivations) and openssl (the AES-256-CBC decryption
// and the RSA key check), the PBKDF2-HMAC-SHA256 derivation against the
// RFC 7914 vectors, the soft and hard unlocks, the refusal of damaged input,
// and that no secret reaches a log line, a print or a file readable by others.

#include "Libs/Encryption/ComPrivateKey.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Platform.h"
#include "Libs/WAllocator.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Each call gives a fresh random id in text form. Tests rely on this, as Scope does not remove the
// "<id>.pwd" files that earlier tests leave in the working directory.
std::string NewId()
{
    uuid u;
    uuid_Generate(&u);
    return u.text;
}

std::string CertFolder()
{
    // Platform_Path puts the folder under the test's temporary root, so the system's own /etc is
    // not touched.
    return Platform_Path("/etc/vesk/certs");
}

std::string WrapKeyPath()
{
    return Platform_Path("/etc/wrap.key");
}

// The key length is not checked, as some tests write 20 or 31 bytes on purpose. A failed ASSERT in
// here only leaves this helper; the calling test goes on.
void PutWrapKey(const Bytes &key)
{
    fs::create_directories(Platform_Path("/etc"));
    ASSERT_TRUE(Test_WriteFile(WrapKeyPath(), std::string(key.begin(), key.end())));
}

// Gives the permission bits without the file type bits. A file that cannot be examined gives 0, so
// comparing with 0600 also proves that the file exists.
unsigned Mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The return value of ComPrivateKey_ToBytes is the length of the form. On failure the test is
// marked as failed and an empty vector comes back, so the caller runs on without reading stale
// bytes.
Bytes ToBytes(const ComPrivateKey *key)
{
    Bytes out(2048);
    uint32_t length = (uint32_t)out.size();
    int r = ComPrivateKey_ToBytes(key, out.data(), &length);
    EXPECT_GT(r, 0);
    out.resize(r > 0 ? (size_t)r : 0);
    return out;
}

// These bytes are the clear DER key only while the record is not locked. After locking, the same
// field holds ciphertext, so tests take this copy first.
Bytes ClearDer(const ComPrivateKey *key)
{
    return Bytes(key->keyData, key->keyData + key->keyDataLength);
}

// Exports from the parsed key object instead of the record's stored bytes. Comparing the result
// with ClearDer therefore shows that the two agree.
Bytes PrivateDer(const ComKey *key)
{
    Bytes der(2048);
    uint32_t length = 0;
    EXPECT_EQ(0, ComKey_ToBytes(key, ComKey_Export_Private, der.data(), (uint32_t)der.size(), &length));
    der.resize(length);
    return der;
}

// A new clear record; 1024-bit keys unless asked, generation being the slow part.
void Generate(ComPrivateKey *key, const std::string &id, int sizeCode = 1, uint8_t keyType = 1)
{
    ASSERT_EQ(0, ComPrivateKey_Initialize(key, nullptr, 0));
    ASSERT_EQ(0, ComPrivateKey_Generate(key, sizeCode, id.c_str(), keyType));
}

// The independent reader's view of a byte form; with a secret it also
// derives the AES key the way the format says.
json_t *Parse(const Bytes &form, const Bytes *secret = nullptr)
{
    // The caller owns the returned answer and must json_decref it. The "secret" field is needed
    // when "aes_key" is to be read from the answer.
    json_t *req = json_pack("{s:s, s:s}", "op", "parse_private", "hex", Test_ToHex(form).c_str());
    if (secret)
        json_object_set_new(req, "secret", json_string(Test_ToHex(*secret).c_str()));
    return KeyPeer_Ask(req);
}

// openssl's decryption of the key data with the key and IV the reader gave.
Bytes OpensslDecrypt(json_t *parsed)
{
    // Needs an answer that was parsed with the secret. It leaves clear.der in the working
    // directory, which the RSA check of the device key test reads afterwards.
    Bytes data = Test_FromHex(KeyPeer_String(parsed, "data"));
    EXPECT_TRUE(Test_WriteFile("data.bin", std::string(data.begin(), data.end())));
    EXPECT_TRUE(KeyPeer_Openssl("enc -d -aes-256-cbc -K " + KeyPeer_String(parsed, "aes_key") + " -iv " +
                                KeyPeer_String(parsed, "iv") + " -in data.bin -out clear.der"));
    std::string clear = Test_ReadFile("clear.der");
    return Bytes(clear.begin(), clear.end());
}

Bytes AsBytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Signs with the given private key and verifies with the public key exported from the record, so
// it succeeds only if the two belong together. The && matters: verification needs the signature
// length that signing has just written.
bool SignsAndVerifies(ComKey *priv, ComPrivateKey *record)
{
    ComPublicKey pub;
    EXPECT_EQ(0, ComPublicKey_Initialize(&pub, nullptr, 0));
    EXPECT_EQ(0, ComPrivateKey_ExportPublicKey(record, &pub));
    uint8_t data[20] = {1, 2, 3};
    // 256 bytes hold the signature of a 2048-bit key, the largest size used here.
    uint8_t sig[256];
    uint32_t length = sizeof(sig);
    bool ok = ComKey_CreateSignature(priv, data, sizeof(data), sig, &length) == 0 &&
              ComKey_VerifySignature(ComPublicKey_GetKey(&pub), data, sizeof(data), sig, length) == 0;
    ComPublicKey_Dispose(&pub);
    return ok;
}

// Gives a test an empty certificate folder, no wrap key and a captured log. Being an object, it
// also stops the capture when an ASSERT leaves the test early. It must be created before
// PutWrapKey, or it would delete the key just written.
struct Scope {
    Scope()
    {
        KeyPeer_CaptureLog();
        // The error code overloads keep a missing folder or file from throwing, which is the
        // normal case for the first test.
        std::error_code ec;
        fs::remove_all(CertFolder(), ec);
        fs::remove(WrapKeyPath(), ec);
    }
    ~Scope() { KeyPeer_StopLog(); }
};

}  // namespace

// ---- the device key --------------------------------------------------------------------

TEST(ComPrivateKey, NewDeviceKeyIsLockedWithTheWrapKey)
{
    KEYPEER_REQUIRE_OPENSSL();
    Scope scope;
    Bytes wrap = Test_ByteVector(32, 7);
    PutWrapKey(wrap);
    std::string id = NewId();

    ComPrivateKey key;
    Generate(&key, id, 2, 1);
    EXPECT_EQ(ComPrivateKey_Lock_New, key.lockType);
    EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&key));
    // Taken before the lock, which replaces the clear bytes in the record with ciphertext.
    Bytes clear = ClearDer(&key);
    EXPECT_EQ(clear, PrivateDer(key.unlocked));
    // No passphrase is given, so the secret comes from the wrap key file, and the result is lock
    // type 1.
    ASSERT_EQ(0, ComPrivateKey_Lock(&key));
    EXPECT_EQ(ComPrivateKey_Lock_MD5, key.lockType);
    EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&key));
    ASSERT_EQ(0, ComPrivateKey_Save(&key));

    std::string path = ComPrivateKey_GetPath(id.c_str());
    EXPECT_EQ(Test_TempDir() + "/root/etc/vesk/certs/" + id + ".private", path);
    EXPECT_EQ(0600u, Mode(path));
    Bytes file = AsBytes(Test_ReadFile(path));
    // The file holds the byte form and nothing else, so the independent reader can be given the
    // file content as it is.
    EXPECT_EQ(ToBytes(&key), file);

    json_t *p = Parse(file, &wrap);
    EXPECT_EQ(3, KeyPeer_Int(p, "version"));
    EXPECT_TRUE(KeyPeer_Bool(p, "crc_ok"));
    EXPECT_TRUE(KeyPeer_Bool(p, "exact"));
    EXPECT_EQ(1, KeyPeer_Int(p, "lock"));
    EXPECT_EQ(2048, KeyPeer_Int(p, "bits"));
    EXPECT_EQ(1, KeyPeer_Int(p, "key_type"));
    // A lock type 1 form has 103 bytes besides its two variable lengths.
    EXPECT_EQ(KeyPeer_Int(p, "d") + 103 + KeyPeer_Int(p, "m"), KeyPeer_Int(p, "n"));
    // Lengths are in hex digits: 32 digits are a 16-byte IV, and 128 digits are a 64-byte salt.
    EXPECT_EQ(32u, KeyPeer_String(p, "iv").size());
    EXPECT_EQ(128u, KeyPeer_String(p, "salt").size());
    EXPECT_EQ(clear, OpensslDecrypt(p));
    // Reads the clear.der written by the decryption one line above, so these two checks must stay
    // in this order.
    EXPECT_TRUE(KeyPeer_Openssl("rsa -inform DER -in clear.der -check -noout"));
    json_decref(p);

    // The saved file opens locked; a soft unlock keeps it so, a hard one clears it.
    ComPrivateKey *loaded = nullptr;
    // 1 means that a record was found and loaded; a valid id without a file gives 0.
    ASSERT_EQ(1, ComPrivateKey_InitializePtr(id.c_str(), 1, &loaded));
    EXPECT_EQ(0, ComPrivateKey_IsUnlocked(loaded));
    // keySize holds the size code and not the number of bits: 2 stands for 2048, 1 for 1024.
    EXPECT_EQ(2, loaded->keySize);
    // A soft unlock keeps the parsed key beside the ciphertext. The lock type and the byte form
    // stay as they were, and a second call returns the same key object instead of making another.
    ComKey *soft = ComPrivateKey_SoftUnlock(loaded);
    ASSERT_NE(nullptr, soft);
    EXPECT_EQ(ComPrivateKey_Lock_MD5, loaded->lockType);
    EXPECT_EQ(file, ToBytes(loaded));
    EXPECT_EQ(soft, ComPrivateKey_SoftUnlock(loaded));
    EXPECT_TRUE(SignsAndVerifies(soft, loaded));
    // The hard unlock replaces the ciphertext in the record with the clear key. From here on the
    // record counts as clear, and saving it would be refused.
    ComKey *hard = ComPrivateKey_Unlock(loaded);
    ASSERT_NE(nullptr, hard);
    EXPECT_EQ(ComPrivateKey_Lock_Clear, loaded->lockType);
    EXPECT_EQ(clear, ClearDer(loaded));
    EXPECT_EQ(clear, PrivateDer(hard));
    // A clear record's hard unlock returns the key it holds.
    EXPECT_EQ(hard, ComPrivateKey_Unlock(loaded));
    // InitializePtr allocated this record, so it is released through its pointer, while the record
    // on the stack is only disposed.
    ComPrivateKey_DisposePtr(&loaded);
    ComPrivateKey_Dispose(&key);
}

// Runs both lock types through the same cycle: lock, compare with the independent derivation and
// decryption, refuse wrong passphrases, then unlock softly and at last hard. The hard unlock must
// come last because it ends the locked state that the other steps need.
TEST(ComPrivateKey, PassphraseLocksMatchHashlibAndOpenssl)
{
    KEYPEER_REQUIRE_OPENSSL();
    Scope scope;
    struct Case {
        const char *name;
        int lockType;
        // Lock type 1 takes no count, so 0 is passed. For type 2, 10000 is the lowest count
        // accepted, which keeps the test quick.
        uint32_t iterations;
        const char *passphrase;
    } cases[] = {
        {"type 1", 1, 0, "correct horse battery staple"},
        {"type 2", 2, 10000, "Tr0ub4dor&3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = NewId();
        ComPrivateKey key;
        Generate(&key, id);
        Bytes clear = ClearDer(&key);
        ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&key, c.passphrase, c.lockType, c.iterations));
        EXPECT_EQ(c.lockType, key.lockType);
        EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&key));
        Bytes form = ToBytes(&key);
        // The terminating zero is left out, since the derivation runs over the characters of the
        // passphrase only.
        Bytes secret(c.passphrase, c.passphrase + std::strlen(c.passphrase));
        json_t *p = Parse(form, &secret);
        EXPECT_TRUE(KeyPeer_Bool(p, "crc_ok"));
        EXPECT_TRUE(KeyPeer_Bool(p, "exact"));
        EXPECT_EQ(c.lockType, KeyPeer_Int(p, "lock"));
        // Type 2 forms are 4 bytes longer than type 1 forms (107 against 103), the width of the
        // 32-bit iteration count they also carry.
        EXPECT_EQ(KeyPeer_Int(p, "d") + (c.lockType == 1 ? 103 : 107) + KeyPeer_Int(p, "m"), KeyPeer_Int(p, "n"));
        if (c.lockType == 2) {
            EXPECT_EQ(10000, KeyPeer_Int(p, "iterations"));
        }
        EXPECT_EQ(clear, OpensslDecrypt(p));
        json_decref(p);

        // The passphrase opens it, another does not.
        EXPECT_EQ(nullptr, ComPrivateKey_UnlockWithPassphrase(&key, "wrong", 1));
        EXPECT_EQ(nullptr, ComPrivateKey_UnlockWithPassphrase(&key, nullptr, 1));
        // The last argument chooses the kind of unlock: 1 is soft and keeps the lock type, 0 is
        // hard and leaves a clear record.
        ComKey *soft = ComPrivateKey_UnlockWithPassphrase(&key, c.passphrase, 1);
        ASSERT_NE(nullptr, soft);
        EXPECT_EQ(c.lockType, key.lockType);
        EXPECT_EQ(clear, PrivateDer(soft));
        // Drops the parsed key. Without this step the next soft unlock would return the key
        // already held and would not look for a secret at all.
        ComPrivateKey_SoftLock(&key);
        EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&key));

        // Without a wrap key, the "<id>.pwd" file opens either type.
        EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&key));
        // The name is relative, so the passphrase file is looked up in the working directory and
        // not in the certificate folder.
        ASSERT_TRUE(Test_WriteFile(id + ".pwd", c.passphrase));
        ASSERT_NE(nullptr, ComPrivateKey_SoftUnlock(&key));
        ComKey *hard = ComPrivateKey_Unlock(&key);
        ASSERT_NE(nullptr, hard);
        EXPECT_EQ(ComPrivateKey_Lock_Clear, key.lockType);
        EXPECT_EQ(clear, ClearDer(&key));
        ComPrivateKey_Dispose(&key);
    }
}

TEST(ComPrivateKey, TypeTwoNeedsItsPassphraseFile)
{
    Scope scope;
    std::string id = NewId();
    ComPrivateKey key;
    Generate(&key, id);
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&key, "sesame", 2, 12345));
    // The count is stored in the record, since unlocking has to repeat the derivation with the
    // same number.
    EXPECT_EQ(12345u, key.iterations);
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&key));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPrivateKey Private key " + id +
                               " is passphrase-locked (type 2) and no passphrase file " + id +
                               ".pwd exists"))
        << KeyPeer_LogText();
    // The file is read again at each attempt, and a failed attempt leaves the record usable: the
    // wrong content fails here, and the right content opens the same record two steps later.
    ASSERT_TRUE(Test_WriteFile(id + ".pwd", "not sesame"));
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&key));
    ASSERT_TRUE(Test_WriteFile(id + ".pwd", "sesame"));
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(&key));
    ComPrivateKey_Dispose(&key);
}

TEST(ComPrivateKey, DerivationMatchesRfc7914Vectors)
{
    // RFC 7914 section 11, PBKDF2-HMAC-SHA256.
    struct Case {
        const char *passphrase;
        const char *salt;
        uint32_t iterations;
        const char *expected;
    } cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.passphrase);
        // 64 bytes are two SHA-256 outputs of 32 bytes, so the vectors also cover the second
        // PBKDF2 block and its block number.
        uint8_t out[64];
        ASSERT_EQ(0, ComPrivateKey_DeriveSHA256(c.passphrase, (const uint8_t *)c.salt,
                                                (uint32_t)std::strlen(c.salt), c.iterations, out, 64));
        EXPECT_EQ(c.expected, Test_ToHex(out, 64));
    }
    uint8_t out[32];
    // An empty passphrase, a null one and zero iterations are each refused with -1, so no caller
    // can get a key derived from nothing.
    EXPECT_EQ(-1, ComPrivateKey_DeriveSHA256("", (const uint8_t *)"s", 1, 1, out, 32));
    EXPECT_EQ(-1, ComPrivateKey_DeriveSHA256(nullptr, (const uint8_t *)"s", 1, 1, out, 32));
    EXPECT_EQ(-1, ComPrivateKey_DeriveSHA256("p", (const uint8_t *)"s", 1, 0, out, 32));
}

TEST(ComPrivateKey, WrongWrapKeySizeFailsUnlessAPassphraseFileExists)
{
    Scope scope;
    std::string id = NewId();
    ComPrivateKey key;
    Generate(&key, id);
    // Locked by passphrase and not by wrap key, so that the passphrase file can open it later in
    // the test.
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&key, "fallback passphrase"));
    // One byte short of the 32 that a wrap key must have.
    PutWrapKey(Test_ByteVector(31, 3));

    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&key));
    EXPECT_TRUE(KeyPeer_Logged("ERR wrap_key Invalid wrap key file size for \"" + WrapKeyPath() + "\": 31"))
        << KeyPeer_LogText();
    // The code -2 stands for a wrap key file of the wrong size; a missing file is logged as 1.
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPrivateKey Failed to get wrap key: -2"));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPrivateKey Failed to unlock private key " + id + "!"));

    // The bad wrap key file is still in place, so this shows that the passphrase file is tried
    // after the wrap key has failed.
    ASSERT_TRUE(Test_WriteFile(id + ".pwd", "fallback passphrase"));
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(&key));

    // With a wrap key of the right size but the wrong bytes, the key data does
    // not decrypt: the record keeps its encrypted data.
    ComPrivateKey other;
    // This record has no passphrase file, so the wrap key is its only way to open.
    Generate(&other, NewId());
    PutWrapKey(Test_ByteVector(32, 4));
    ASSERT_EQ(0, ComPrivateKey_Lock(&other));
    Bytes locked = ToBytes(&other);
    PutWrapKey(Test_ByteVector(32, 5));
    EXPECT_EQ(nullptr, ComPrivateKey_Unlock(&other));
    EXPECT_EQ(locked, ToBytes(&other));
    // Putting the first wrap key back must open the record. This shows that the failed hard unlock
    // above left the ciphertext whole.
    PutWrapKey(Test_ByteVector(32, 4));
    EXPECT_NE(nullptr, ComPrivateKey_Unlock(&other));
    ComPrivateKey_Dispose(&key);
    ComPrivateKey_Dispose(&other);
}

TEST(ComPrivateKey, DamagedCiphertextDoesNotUnlock)
{
    Scope scope;
    ComPrivateKey key;
    Generate(&key, NewId());
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&key, "pw"));
    Bytes good = ToBytes(&key);
    uint16_t length = key.keyDataLength;
    // CBC with padding gives whole blocks of 16 bytes. The cases below count back from the end on
    // this basis.
    ASSERT_EQ(0, length % 16);

    // The shortened cases break the block structure or cut off the padding block. The last case
    // keeps the padding intact: changing byte 0 garbles the first clear block and one byte of the
    // second, so decryption itself succeeds and the key import has to refuse the result.
    struct Case {
        const char *name;
        uint16_t length;
        int flip;  // index of a byte to change, or -1
    } cases[] = {
        {"not whole blocks", (uint16_t)(length - 5), -1},
        {"one block short", (uint16_t)(length - 16), -1},
        {"empty", 0, -1},
        // The last byte of the block before the last one flips the same
        // bits of the padding's last byte, which then names no padding: a
        // change in the last block itself would make random padding, right
        // one time in 256.
        {"padding changed", length, length - 17},
        {"first block changed", length, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ComPrivateKey damaged;
        // The damage is done to the loaded fields and not to the byte form, because the form's
        // checksum would refuse a changed byte before any decryption took place.
        ASSERT_EQ(0, ComPrivateKey_Initialize(&damaged, nullptr, 0));
        uint32_t n = (uint32_t)good.size();
        ASSERT_GT(ComPrivateKey_FromBytes(&damaged, good.data(), &n), 0);
        damaged.keyDataLength = c.length;
        // Index length - 17 is the last byte of the last but one block, and CBC XORs it into the
        // last clear byte. Padding values run from 1 to 16, and XOR with 0x5a always sets bit
        // 0x40: 0x08 becomes 0x52, or 82, which is no valid padding length.
        if (c.flip >= 0)
            damaged.keyData[c.flip] ^= 0x5a;
        // Taken after the damage, so the comparison below shows that neither failed unlock changed
        // the record further.
        Bytes before = ToBytes(&damaged);
        EXPECT_EQ(nullptr, ComPrivateKey_UnlockWithPassphrase(&damaged, "pw", 0));
        EXPECT_EQ(nullptr, ComPrivateKey_UnlockWithPassphrase(&damaged, "pw", 1));
        EXPECT_EQ(ComPrivateKey_Lock_MD5, damaged.lockType);
        EXPECT_EQ(before, ToBytes(&damaged));
        EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&damaged));
        ComPrivateKey_Dispose(&damaged);
    }
    // The undamaged record opens with the same passphrase, so the refusals above came from the
    // damage and not from the secret.
    EXPECT_NE(nullptr, ComPrivateKey_UnlockWithPassphrase(&key, "pw", 0));
    ComPrivateKey_Dispose(&key);
}

// ---- locking rules -------------------------------------------------------------------------

TEST(ComPrivateKey, LockingRules)
{
    Scope scope;
    ComPrivateKey fresh;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&fresh, nullptr, 0));
    // A record without a key has nothing to lock and gives -2, whichever of the three lock calls
    // is used.
    EXPECT_EQ(-2, ComPrivateKey_Lock(&fresh));
    EXPECT_EQ(-2, ComPrivateKey_LockWithPassphrase(&fresh, "p"));
    EXPECT_EQ(-2, ComPrivateKey_LockWithPassphraseType(&fresh, "p", 2, 0));

    std::string id = NewId();
    ComPrivateKey key;
    Generate(&key, id);
    // No wrap key file at all.
    EXPECT_EQ(-3, ComPrivateKey_Lock(&key));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPrivateKey Failed to get wrap key: 1")) << KeyPeer_LogText();
    EXPECT_EQ(-3, ComPrivateKey_LockWithPassphrase(&key, ""));
    EXPECT_EQ(-3, ComPrivateKey_LockWithPassphrase(&key, nullptr));
    EXPECT_EQ(-3, ComPrivateKey_LockWithPassphraseType(&key, "", 2, 0));
    // -6 covers both kinds of bad parameters: fewer than 10000 iterations for type 2, and lock
    // types other than 1 and 2.
    EXPECT_EQ(-6, ComPrivateKey_LockWithPassphraseType(&key, "p", 2, 5000));
    EXPECT_EQ(-6, ComPrivateKey_LockWithPassphraseType(&key, "p", 2, 9999));
    EXPECT_EQ(-6, ComPrivateKey_LockWithPassphraseType(&key, "p", 3, 20000));
    EXPECT_EQ(-6, ComPrivateKey_LockWithPassphraseType(&key, "p", 0, 20000));
    // None of those changed the record.
    EXPECT_EQ(ComPrivateKey_Lock_New, key.lockType);
    EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&key));

    // 0 iterations means 200 000.
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&key, "p", 2, 0));
    EXPECT_EQ(200000u, key.iterations);
    Bytes locked = ToBytes(&key);
    // A locked record is not locked again, whatever the secret.
    PutWrapKey(Test_ByteVector(32, 1));
    // A soft unlock makes the clear key available in memory, yet the record still counts as locked
    // and must refuse a new lock with -1. Changing the secret takes a hard unlock first.
    ASSERT_NE(nullptr, ComPrivateKey_UnlockWithPassphrase(&key, "p", 1));
    EXPECT_EQ(-1, ComPrivateKey_Lock(&key));
    EXPECT_EQ(-1, ComPrivateKey_LockWithPassphrase(&key, "q"));
    EXPECT_EQ(-1, ComPrivateKey_LockWithPassphraseType(&key, "q", 2, 10000));
    EXPECT_EQ(-1, ComPrivateKey_LockWithPassphraseType(&key, "q", 1, 0));
    // Comparing the whole form shows that salt, IV, count and key data all survived the refused
    // calls.
    EXPECT_EQ(locked, ToBytes(&key));
    EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&key));
    ComPrivateKey_Dispose(&key);
    ComPrivateKey_Dispose(&fresh);
}

TEST(ComPrivateKey, SaveWritesOnlyLockedRecordsOwnerOnly)
{
    Scope scope;
    std::string id = NewId();
    std::string path = ComPrivateKey_GetPath(id.c_str());
    ComPrivateKey key;
    Generate(&key, id);
    // -2 is the refusal to write a record whose key data is clear. Nothing may appear on disk, not
    // even for a moment's use under another name.
    EXPECT_EQ(-2, ComPrivateKey_Save(&key));
    EXPECT_EQ(-2, ComPrivateKey_SaveToFile(&key, "clear.private"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists("clear.private"));

    // A hard-unlocked record is clear too.
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&key, "pw"));
    ASSERT_NE(nullptr, ComPrivateKey_UnlockWithPassphrase(&key, "pw", 0));
    EXPECT_EQ(ComPrivateKey_Lock_Clear, key.lockType);
    EXPECT_EQ(-2, ComPrivateKey_Save(&key));
    EXPECT_FALSE(fs::exists(path));

    // An old file and a stale scratch copy readable by others are replaced by
    // an owner-only file.
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&key, "pw"));
    fs::create_directories(CertFolder());
    ASSERT_TRUE(Test_WriteFile(path, "old"));
    ASSERT_TRUE(Test_WriteFile(path + ".tmp", "stale"));
    // Both files are made readable by others first. If the save reused either of them with its old
    // mode, the 0600 check below would fail.
    chmod(path.c_str(), 0644);
    chmod((path + ".tmp").c_str(), 0644);
    ASSERT_EQ(0, ComPrivateKey_Save(&key));
    EXPECT_EQ(0600u, Mode(path));
    EXPECT_EQ(ToBytes(&key), AsBytes(Test_ReadFile(path)));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    ASSERT_EQ(0, ComPrivateKey_SaveToFile(&key, "copy.private"));
    EXPECT_EQ(0600u, Mode("copy.private"));
    // A path of 256 characters is refused with -4.
    EXPECT_EQ(-4, ComPrivateKey_SaveToFile(&key, std::string(256, 'k').c_str()));

    // The digests follow the stored file.
    uint8_t digest[16], fileDigest[16];
    // One digest is made from the record in memory and one from the stored file. Both must equal
    // the MD5 that Python computes over the whole file.
    ASSERT_EQ(0, ComPrivateKey_GetHash(&key, digest));
    ASSERT_EQ(0, ComPrivateKey_GetHashFromFile(id.c_str(), fileDigest));
    std::string md5 = Test_RunPython("import hashlib\nprint(hashlib.md5(open('" + path +
                                     "','rb').read()).hexdigest(),end='')\n");
    EXPECT_EQ(md5, Test_ToHex(digest, 16));
    EXPECT_EQ(md5, Test_ToHex(fileDigest, 16));
    EXPECT_EQ(0, ComPrivateKey_ValidateHashFromFile(id.c_str(), digest));
    // A single changed bit is enough to make the validation fail.
    digest[3] ^= 1;
    EXPECT_EQ(-1, ComPrivateKey_ValidateHashFromFile(id.c_str(), digest));
    ComPrivateKey none;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&none, nullptr, 0));
    EXPECT_EQ(-1, ComPrivateKey_GetHash(&none, digest));
    EXPECT_EQ(-2, ComPrivateKey_Save(&none));
    ComPrivateKey_Dispose(&key);
}

// ---- reading -------------------------------------------------------------------------------

TEST(ComPrivateKey, DamagedRecordsAreRefusedAndNothingIsStored)
{
    Scope scope;
    ComPrivateKey source;
    Generate(&source, NewId());
    // This record is never locked, so its bytes are a valid clear key for the older forms built
    // further down.
    std::string clear = Test_ToHex(ClearDer(&source));
    // The same id is needed in two shapes: raw bytes in hex for the writer, and text for the log
    // and id checks.
    uuid u;
    uuid_Generate(&u);
    std::string idHex = Test_ToHex(u.data, 16);

    // The independent writer builds these forms, so each one gets past the framing checks unless
    // its case breaks them, and then fails at the rule named. The limits are tested just outside:
    // 1225 bytes where 1224 are allowed, and 9999 iterations where 10000 are needed.
    struct Case {
        const char *name;
        const char *json;  // build_private fields besides op and id
        int expected;
    } cases[] = {
        {"key size 4096", R"({"bits": 4096, "data": "00"})", -5},
        {"key data over 1224 bytes", R"({"data": "", "d": 1225, "extra": ""})", -6},
        {"a clear key that does not import", R"({"lock": 0, "data": "3003020101"})", -7},
        {"a clear public key", R"({"lock": 255, "data": "300d020900c0ffee0000000001020103"})", -7},
        {"lock type 2 without iterations", R"({"lock": 2, "data": "00112233445566778899aabbccddeeff"})", -8},
        {"lock type 2 with 9999 iterations", R"({"lock": 2, "iterations": 9999, "data": "00112233445566778899aabbccddeeff"})", -9},
        {"lock type 1 without its salt", R"({"lock": 1, "data": "00112233445566778899aabbccddeeff", "cut": 10})", -3},
        {"key data past the body", R"({"lock": 1, "data": "", "d": 16})", -3},
    };
    ComPrivateKey key;
    Generate(&key, NewId());
    // The target record is filled, mail included, so that a field overwritten before a refusal
    // would show in the comparison.
    ASSERT_EQ(0, ComPrivateKey_SetMail(&key, "keep@example.test"));
    Bytes before = ToBytes(&key);
    // The pointer itself is kept: the refused read must leave the same key object in place, not
    // build an equal one.
    ComKey *unlocked = key.unlocked;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json_error_t e;
        json_t *req = json_loads(c.json, 0, &e);
        ASSERT_NE(nullptr, req) << e.text;
        json_object_set_new(req, "op", json_string("build_private"));
        json_object_set_new(req, "id", json_string(idHex.c_str()));
        json_t *b = KeyPeer_Ask(req);
        Bytes form = Test_FromHex(KeyPeer_String(b, "hex"));
        json_decref(b);
        uint32_t length = (uint32_t)form.size();
        EXPECT_EQ(c.expected, ComPrivateKey_FromBytes(&key, form.data(), &length));
        EXPECT_EQ(before, ToBytes(&key));
        EXPECT_EQ(unlocked, key.unlocked);
    }
    EXPECT_TRUE(KeyPeer_Logged(std::string("WRN ComPrivateKey Refusing private key ") + u.text +
                               ": lock type 2 with 9999 iterations (< 10000)"))
        << KeyPeer_LogText();

    // Framing faults of a good form.
    Bytes good = before;
    // The form is passed by value, so each call works on its own copy and cannot disturb the good
    // form.
    auto Read = [&](Bytes form) {
        uint32_t length = (uint32_t)form.size();
        return ComPrivateKey_FromBytes(&key, form.data(), &length);
    };
    // 4 bytes are fewer than the 5 bytes of framing around a body, so the form is refused with -1
    // before its version is judged.
    EXPECT_EQ(-1, Read(Bytes(good.begin(), good.begin() + 4)));
    // The first byte is the version. 0 and 4 lie just outside the accepted range of 1 to 3.
    for (uint8_t v : {0, 4}) {
        Bytes f = good;
        f[0] = v;
        EXPECT_EQ(-2, Read(f));
    }
    // With the last byte missing, the form is shorter than it states. That gives -3, before the
    // checksum comes into play.
    EXPECT_EQ(-3, Read(Bytes(good.begin(), good.end() - 1)));
    // One flipped bit near the start, in the middle or in the very last byte gives -4, the
    // checksum refusal. Byte 0 is left out because changing it gives the version error instead.
    for (size_t i : {(size_t)3, (size_t)20, good.size() / 2, good.size() - 1}) {
        Bytes f = good;
        f[i] ^= 0x01;
        EXPECT_EQ(-4, Read(f)) << i;
    }
    EXPECT_EQ(before, ToBytes(&key));
    EXPECT_EQ(unlocked, key.unlocked);

    // The older forms, written by the independent writer, import their clear key.
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        json_t *b = KeyPeer_Ask(json_pack("{s:s, s:i, s:s, s:s, s:s, s:i}", "op", "build_private", "version",
                                          version, "id", idHex.c_str(), "data", clear.c_str(), "mail",
                                          "old@example.test", "lock", 0));
        Bytes form = Test_FromHex(KeyPeer_String(b, "hex"));
        json_decref(b);
        ComPrivateKey old;
        ASSERT_EQ(0, ComPrivateKey_Initialize(&old, nullptr, 0));
        uint32_t length = (uint32_t)form.size();
        // A successful read returns the number of bytes used, here the whole form.
        ASSERT_EQ((int)form.size(), ComPrivateKey_FromBytes(&old, form.data(), &length));
        EXPECT_EQ(ComPrivateKey_Lock_Clear, old.lockType);
        EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&old));
        EXPECT_EQ(ClearDer(&source), PrivateDer(old.unlocked));
        // Version 1 has no place for a mail, so the address given to the writer is lost and the
        // field stays empty.
        EXPECT_STREQ(version == 2 ? "old@example.test" : "", old.mail);
        // The older forms do not state a key type, and the record shows this as 0.
        EXPECT_EQ(0, old.keyType);
        EXPECT_STREQ(u.text, old.id.text);
        // Key type 0 keeps a version-2 public record.
        ComPublicKey pub;
        ASSERT_EQ(0, ComPublicKey_Initialize(&pub, nullptr, 0));
        ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&old, &pub));
        EXPECT_EQ(2, pub.version);
        ComPublicKey_Dispose(&pub);
        ComPrivateKey_Dispose(&old);
    }

    // A version-3 clear form with a mail over 64 characters skips the mail.
    json_t *b = KeyPeer_Ask(json_pack("{s:s, s:s, s:s, s:s, s:i}", "op", "build_private", "id", idHex.c_str(),
                                      "data", clear.c_str(), "mail", std::string(65, 'm').c_str(), "key_type", 6));
    Bytes longMail = Test_FromHex(KeyPeer_String(b, "hex"));
    json_decref(b);
    uint32_t length = (uint32_t)longMail.size();
    // This read succeeds and replaces the record that the refused reads left alone. The earlier
    // mail must go too, so an overlong mail ends as an empty field and not as the old address.
    ASSERT_GT(ComPrivateKey_FromBytes(&key, longMail.data(), &length), 0);
    EXPECT_STREQ("", key.mail);
    EXPECT_EQ(6, key.keyType);
    ComPrivateKey_Dispose(&key);
    ComPrivateKey_Dispose(&source);
}

TEST(ComPrivateKey, LoadingFilesNeverRemovesThem)
{
    Scope scope;
    fs::create_directories(CertFolder());
    ComPrivateKey key;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&key, nullptr, 0));
    std::string path = CertFolder() + "/k.private";
    // The codes tell a missing file (-1) from an empty one (-2). In the second case the file must
    // still be there afterwards.
    EXPECT_EQ(-1, ComPrivateKey_LoadFromFile(&key, path.c_str()));
    ASSERT_TRUE(Test_WriteFile(path, ""));
    EXPECT_EQ(-2, ComPrivateKey_LoadFromFile(&key, path.c_str()));
    EXPECT_TRUE(fs::exists(path));
    ASSERT_TRUE(Test_WriteFile(path, "\x03\x00\x10truncated"));
    EXPECT_EQ(-5, ComPrivateKey_LoadFromFile(&key, path.c_str()));
    EXPECT_TRUE(fs::exists(path));

    // A scratch copy left by an interrupted save is promoted.
    std::string id = NewId();
    ComPrivateKey saved;
    Generate(&saved, id);
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&saved, "pw"));
    ASSERT_EQ(0, ComPrivateKey_Save(&saved));
    std::string own = ComPrivateKey_GetPath(id.c_str());
    // Leaves the disk as a save would if it stopped after writing the scratch copy and before
    // renaming it.
    fs::rename(own, own + ".tmp");
    // Returns 1 as for a normal load, and the scratch copy has taken the proper name. Key type 0
    // accepts a stored key of whatever type.
    EXPECT_EQ(1, ComPrivateKey_Initialize(&key, id.c_str(), 0));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(ToBytes(&saved), ToBytes(&key));
    ComPrivateKey_Dispose(&key);
    ComPrivateKey_Dispose(&saved);
}

TEST(ComPrivateKey, OpeningChecksIdsAndKeyTypes)
{
    Scope scope;
    ComPrivateKey key;
    // Open disposes the record before initializing it, and on the first call nothing has been set
    // up yet. Without the zeroing, dispose would act on random pointers.
    std::memset(&key, 0, sizeof(key));
    auto Open = [&](const char *id, uint8_t type) {
        ComPrivateKey_Dispose(&key);
        return ComPrivateKey_Initialize(&key, id, type);
    };
    EXPECT_EQ(0, Open(nullptr, 0));
    EXPECT_EQ(ComPrivateKey_Lock_New, key.lockType);
    EXPECT_EQ(0, ComPrivateKey_IsValid(&key));
    // Text that is no uuid gives -2, whereas a valid id without a file gives 0 below and is no
    // error.
    EXPECT_EQ(-2, Open("nonsense", 0));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPrivateKey uuid_Parse failed for id: \"nonsense\""));
    std::string id = NewId();
    EXPECT_EQ(0, Open(id.c_str(), 1));

    ComPrivateKey stored;
    Generate(&stored, id, 1, 3);
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&stored, "pw"));
    ASSERT_EQ(0, ComPrivateKey_Save(&stored));
    // The stored key has type 3: asking for 0 accepts it, 3 matches, and 4 is refused with -4.
    EXPECT_EQ(1, Open(id.c_str(), 0));
    EXPECT_EQ(3, key.keyType);
    EXPECT_EQ(1, Open(id.c_str(), 3));
    EXPECT_EQ(-4, Open(id.c_str(), 4));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPrivateKey Key " + id + " is type 3, caller expected 4"));

    // A clear file (as older units left them) opens unlocked, unless the type
    // is wrong: then its key is dropped.
    std::string clearId = NewId();
    ComPrivateKey clear;
    Generate(&clear, clearId, 1, 3);
    Bytes form = ToBytes(&clear);
    // Written by hand, because ComPrivateKey_Save refuses clear records. The folder exists again
    // only because the record above was saved after Scope had removed it.
    ASSERT_TRUE(Test_WriteFile(ComPrivateKey_GetPath(clearId.c_str()), std::string(form.begin(), form.end())));
    EXPECT_EQ(1, Open(clearId.c_str(), 3));
    EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&key));
    EXPECT_EQ(-4, Open(clearId.c_str(), 4));
    // A refused caller must not be left holding a usable private key, so the unlocked key is gone
    // after the type error.
    EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&key));
    ComPrivateKey_Dispose(&clear);

    // The number of live allocations before the two failing calls. Both must release whatever they
    // took, so the number has to be the same afterwards.
    int32_t live = g_WAllocator_Test.live;
    ComPrivateKey *ptr = nullptr;
    EXPECT_EQ(-2, ComPrivateKey_InitializePtr(id.c_str(), 4, &ptr));
    EXPECT_EQ(nullptr, ptr);
    // Makes the very next allocation fail, which is the one for the record itself. The -1 below
    // turns this off again; otherwise later allocations would be affected.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(-1, ComPrivateKey_InitializePtr(id.c_str(), 3, &ptr));
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(live, g_WAllocator_Test.live);
    ComPrivateKey_DisposePtr(&ptr);
    ComPrivateKey_Dispose(&key);
    ComPrivateKey_Dispose(&stored);
}

// ---- generation, export and buffers -----------------------------------------------------------

TEST(ComPrivateKey, GenerationAndExport)
{
    Scope scope;
    ComPrivateKey key;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&key, nullptr, 0));
    // Key type 0 is the mark of older records without a type, so a new key may not be made with
    // it.
    EXPECT_EQ(-5, ComPrivateKey_Generate(&key, 1, nullptr, 0));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPrivateKey ComPrivateKey_Generate without a keyType"));
    // Size codes outside the known range and an id that does not parse give -1, while code 0 is
    // told apart with -3. None of the failures leaves a valid key in the record.
    EXPECT_EQ(-1, ComPrivateKey_Generate(&key, 3, nullptr, 1));
    EXPECT_EQ(-1, ComPrivateKey_Generate(&key, -1, nullptr, 1));
    EXPECT_EQ(-1, ComPrivateKey_Generate(&key, 1, "bad id", 1));
    EXPECT_EQ(-3, ComPrivateKey_Generate(&key, 0, nullptr, 1));
    EXPECT_EQ(0, ComPrivateKey_IsValid(&key));

    // Without an id the record gets a random one, which a later generation keeps.
    ASSERT_EQ(0, ComPrivateKey_Generate(&key, 1, nullptr, 4));
    EXPECT_EQ(0, uuid_IsEmpty(key.id.data));
    std::string first = key.id.text;
    EXPECT_EQ(1, key.keySize);
    EXPECT_EQ(4, key.keyType);
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&key, "pw"));
    // Generating over a locked record leaves a clear one, which is not saved.
    ASSERT_EQ(0, ComPrivateKey_Generate(&key, 1, nullptr, 4));
    EXPECT_EQ(first, key.id.text);
    EXPECT_EQ(ComPrivateKey_Lock_New, key.lockType);
    EXPECT_EQ(-2, ComPrivateKey_Save(&key));
    EXPECT_FALSE(fs::exists(ComPrivateKey_GetPath(first.c_str())));
    EXPECT_EQ(ClearDer(&key), PrivateDer(key.unlocked));

    ComPublicKey pub;
    ASSERT_EQ(0, ComPublicKey_Initialize(&pub, nullptr, 0));
    ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&key, &pub));
    EXPECT_EQ(3, pub.version);
    EXPECT_EQ(4, pub.keyType);
    EXPECT_EQ(1, pub.keySize);
    // 140 bytes fit the DER form of a 1024-bit public key: 132 for the modulus with its leading
    // zero and header, 5 for the exponent 65537, and 3 for the outer header.
    EXPECT_EQ(140, pub.keyLength);
    EXPECT_STREQ(first.c_str(), pub.id.text);
    EXPECT_TRUE(SignsAndVerifies(key.unlocked, &key));

    // A locked record without its secret cannot export.
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&key, "pw"));
    // The public half is also inside the encrypted data. Without a wrap key or passphrase file for
    // this id there is nothing to export from.
    EXPECT_EQ(-1, ComPrivateKey_ExportPublicKey(&key, &pub));
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_Dispose(&key);
}

TEST(ComPrivateKey, BuffersCarryRecordsBackToBack)
{
    Scope scope;
    ComPrivateKey a, b;
    Generate(&a, NewId());
    Generate(&b, NewId());
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&a, "pw", 2, 10000));
    ASSERT_EQ(0, ComPrivateKey_SetMail(&b, "b@example.test"));
    // The limit is 64 characters. The refused call leaves the earlier mail in place, as the read
    // back further down shows.
    EXPECT_EQ(-1, ComPrivateKey_SetMail(&b, std::string(65, 'x').c_str()));
    Buffer buf;
    // Starts with 8 bytes and may grow. Either record is far larger, so writing them makes the
    // buffer grow.
    ASSERT_EQ(0, Buffer_Allocate(&buf, 8, 1));
    uint32_t la = 0, lb = 0;
    ASSERT_EQ(0, ComPrivateKey_ToBuffer(&a, &buf, &la));
    ASSERT_EQ(0, ComPrivateKey_ToBuffer(&b, &buf, &lb));
    // The written length is the size of the body plus 5 bytes of framing.
    EXPECT_EQ(ComPrivateKey_GetBytesSize(&a) + 5, la);
    ComPrivateKey r;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&r, nullptr, 0));
    // One record object reads both forms in turn. The second read must replace everything from the
    // first, including its lock type and iteration count.
    ASSERT_EQ(0, ComPrivateKey_FromBuffer(&r, &buf));
    // The read position must stop exactly at the end of the first record, or the second would
    // start at the wrong byte.
    EXPECT_EQ(la, Buffer_GetReadAddress(&buf));
    EXPECT_EQ(2, r.lockType);
    EXPECT_EQ(10000u, r.iterations);
    ASSERT_EQ(0, ComPrivateKey_FromBuffer(&r, &buf));
    EXPECT_STREQ("b@example.test", r.mail);
    // The second record was written clear, so reading it also imports its key.
    EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&r));
    EXPECT_EQ(-1, ComPrivateKey_FromBuffer(&r, &buf));
    Buffer_Free(&buf);

    uint8_t mem[64];
    Buffer fixed;
    Buffer_Set(&fixed, mem, sizeof(mem));
    // This buffer cannot grow beyond its 64 bytes. The write is refused as a whole, and the count
    // of 0 shows that no partial record is left in it.
    EXPECT_EQ(-2, ComPrivateKey_ToBuffer(&a, &fixed, nullptr));
    EXPECT_EQ(0u, fixed.written);
    for (ComPrivateKey *k : {&a, &b, &r})
        ComPrivateKey_Dispose(k);
}

// ---- secrets ---------------------------------------------------------------------------------

TEST(ComPrivateKey, SecretsReachNoLogAndNoPrint)
{
    Scope scope;
    Bytes wrap = Test_ByteVector(32, 9);
    PutWrapKey(wrap);
    const std::string passphrase = "Zq8!secret-passphrase";
    std::string id = NewId();
    ComPrivateKey key;
    Generate(&key, id);
    Bytes clear = ClearDer(&key);

    // Printing a clear record shows none of its key data.
    testing::internal::CaptureStdout();
    // With a null first argument the text goes to standard output, where the capture picks it up.
    ComPrivateKey_Printf(nullptr, &key);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find(id));
    std::string clearHex = Test_ToHex(clear);
    // Searches in steps of 16 hex digits, or 8 key bytes. A leaked run of 15 bytes or more always
    // contains one of these pieces whole, so a partial dump in hex is found as well.
    for (size_t i = 0; i + 16 <= clearHex.size(); i += 16)
        ASSERT_EQ(std::string::npos, printed.find(clearHex.substr(i, 16))) << printed;

    // Every path that touches a secret, with failures on the way.
    ASSERT_EQ(0, ComPrivateKey_Lock(&key));
    ASSERT_EQ(0, ComPrivateKey_Save(&key));
    ASSERT_NE(nullptr, ComPrivateKey_SoftUnlock(&key));
    ComPrivateKey_SoftLock(&key);
    // 20 bytes are too few for a wrap key, so the unlock fails after real secret bytes were in the
    // file. The error path must not print them.
    PutWrapKey(Bytes(wrap.begin(), wrap.begin() + 20));
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&key));
    ASSERT_TRUE(Test_WriteFile(id + ".pwd", passphrase));
    // The passphrase file is tried, but this record was locked with the wrap key, so the
    // passphrase fails too and gets its own chance to reach the log.
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&key));
    ComPrivateKey two;
    Generate(&two, NewId());
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&two, passphrase.c_str(), 2, 10000));
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&two));
    // The wrong passphrase contains the right one, so the search below would find it in a log line
    // in either form.
    ASSERT_TRUE(Test_WriteFile(std::string(two.id.text) + ".pwd", passphrase + "x"));
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&two));

    // A locked record prints its IV and salt, never its key data.
    testing::internal::CaptureStdout();
    ComPrivateKey_Printf(nullptr, &key);
    printed = testing::internal::GetCapturedStdout();
    // The salt must be shown. This also proves that the print wrote the record's details, without
    // which the absence of key data would mean little.
    EXPECT_NE(std::string::npos, printed.find(Test_ToHex(key.salt, 64)));
    EXPECT_EQ(std::string::npos, printed.find(Test_ToHex(key.keyData, 16)));

    std::string log = KeyPeer_LogText();
    // An empty log would let the loop below pass without checking anything.
    EXPECT_FALSE(log.empty());
    std::string wrapHex = Test_ToHex(wrap);
    for (const std::string &line : KeyPeer_LogLines()) {
        SCOPED_TRACE(line);
        EXPECT_EQ(std::string::npos, line.find(passphrase));
        // Looks for the wrap key in pieces of 8 hex digits, or 4 bytes each. The check after the
        // loop looks for its first 8 bytes in raw form.
        for (size_t i = 0; i + 8 <= wrapHex.size(); i += 8)
            EXPECT_EQ(std::string::npos, line.find(wrapHex.substr(i, 8)));
        EXPECT_EQ(std::string::npos, line.find(std::string(wrap.begin(), wrap.begin() + 8)));
    }
    ComPrivateKey_Dispose(&key);
    ComPrivateKey_Dispose(&two);
}

TEST(ComPrivateKey, GeneratedPassphrasesUseTheAlphabet)
{
    std::string alphabet = ComPrivateKey_CharacterSet;
    ASSERT_EQ(89u, alphabet.size());
    std::string expected;
    // From '!' to '}' there are 93 characters. Leaving out the four excluded ones gives the 89
    // checked above.
    for (char c = '!'; c <= '}'; c++)
        if (c != '"' && c != '%' && c != '\\' && c != '`')
            expected += c;
    EXPECT_EQ(expected, alphabet);

    // One byte longer than the passphrase asked for. The extra byte holds a mark that must
    // survive, which shows that exactly 4096 characters are written.
    std::string out(4097, '\x01');
    ComPrivateKey_GeneratePassphrase(out.data(), 4096);
    EXPECT_EQ('\x01', out[4096]);  // no terminator is added
    std::set<char> seen;
    for (size_t i = 0; i < 4096; i++) {
        ASSERT_NE(std::string::npos, alphabet.find(out[i])) << (int)out[i];
        ASSERT_NE('}', out[i]);  // index 88 is never drawn
        seen.insert(out[i]);
    }
    // 88 characters can occur, and 4096 draws give about 46 of each, so a fair source shows nearly
    // all of them. The bound of 80 leaves room for chance.
    EXPECT_GE(seen.size(), 80u);
    std::string again(4096, 0);
    ComPrivateKey_GeneratePassphrase(again.data(), 4096);
    // Two calls must give different passphrases; a generator restarted from a fixed seed would
    // fail here.
    EXPECT_NE(out.substr(0, 4096), again);
}
