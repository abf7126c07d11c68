// Private key records and files: the byte form, generation, locking with the
// wrap key or a passphrase, and the soft and hard unlocks.

#include "Libs/Encryption/ComPrivateKey.h"

#include "Libs/Encryption/KeyRecordBytes.h"
#include "Libs/Encryption/KeyRecordLife.h"
#include "Libs/Encryption/ZPH_AESEncryption.h"
#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/MD5.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/wString.h"
#include "Libs/wrap_key.h"

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <tomcrypt.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

// Keeps a private RSA key as DER bytes, clear or AES-encrypted, with the parsed key cached beside
// them in unlocked. Generation or parsing fills the record; locking derives an AES key from the
// wrap key or a passphrase, encrypts the DER and drops the cached key; unlocking reverses this,
// either softly (cache only) or hard (the record itself becomes clear). One byte form serves
// buffers, files and fingerprints. Saving demands a locked record, so a generated or hard-unlocked
// key must be locked before it can be saved. Key pointers returned by the unlocks belong to the
// record.
const char ComPrivateKey_CharacterSet[90] =
    "!#$&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}";

namespace {

const char s_Tag[] = "ComPrivateKey";

#define PRIVKEY_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

constexpr uint16_t kCrcInitial = 0xFAFA;
constexpr const char *kCertFolder = "/etc/vesk/certs";
constexpr uint32_t kSaltLength = 64;
constexpr uint32_t kIvLength = 16;
// The largest byte form: lock type 2, a 64-character mail, full key data.
constexpr uint32_t kMaxForm = 5 + 107 + ComPrivateKey_MailMax + ComPrivateKey_KeyDataMax;
// Room for a decrypted key; the clear DER of a 2048-bit key is about 1200 bytes.
constexpr uint32_t kClearRoom = 2048;

using KeyRecordBytes::Reader;
using KeyRecordBytes::Writer;

// Any lock type other than these two, new and clear records included, means that keyData is plain
// DER. The byte form, the unlock and the save all branch on this, so a new lock type has to be
// added here as well.
bool IsLocked(const ComPrivateKey *key)
{
    return key->lockType == ComPrivateKey_Lock_MD5 || key->lockType == ComPrivateKey_Lock_SHA256;
}

// The bound keeps the result within the one length byte of the byte form and stops the scan at the
// field's limit even if no terminator is found.
uint32_t MailLength(const ComPrivateKey *key)
{
    return (uint32_t)strnlen(key->mail, ComPrivateKey_MailMax);
}

std::string CertFolder()
{
    return Platform_Path(kCertFolder);
}

std::string PassphrasePath(const ComPrivateKey *key)
{
    return std::string(key->id.text) + ".pwd";
}

// Every stat failure counts as absent, a missing permission as much as a missing file.
bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Imports clear private DER into a new key; none when it is no private key.
ComKey *ImportClear(const uint8_t *der, uint32_t length)
{
    ComKey *key = nullptr;
    if (ComKey_InitializePtr(&key) != 0)
        return nullptr;
    // ComKey_FromBytes also accepts public key DER, so the type is tested separately; a public key
    // must not end up as the unlocked key of a private record.
    if (ComKey_FromBytes(key, der, length) != 0 || key->key.type != PK_PRIVATE) {
        ComKey_DisposePtr(&key);
        return nullptr;
    }
    return key;
}

// The passphrase file of the record as a new text (WAllocator), or none.
// The caller wipes and frees it with ReleaseText.
char *ReadPassphrase(const std::string &path)
{
    // No passphrase comes near this size; a larger file is not read.
    constexpr uint32_t kPassphraseFileMax = 4096;
    char *text = static_cast<char *>(File_ReadAllToHeap(path.c_str(), kPassphraseFileMax, nullptr));
    if (!text)
        PRIVKEY_LOG(VLOG_ERR, "Failed to read passphrase from file: %s", path.c_str());
    return text;
}

void ReleaseText(char *text)
{
    if (!text)
        return;
    // The wipe runs up to the terminator, so the text must still be terminated and unshortened
    // when it comes here.
    zeromem(text, std::strlen(text));
    WAllocator_Free(text);
}

// Derivations into an AES key record; true on success.
bool DeriveSHA256Key(const char *passphrase, const uint8_t *salt, uint32_t iterations, ZPH_AESKey *aes)
{
    // The floor is applied on locking and unlocking alike, so a record whose iteration count is
    // too low is not opened either.
    if (iterations < ComPrivateKey_MinIterations)
        return false;
    if (ComPrivateKey_DeriveSHA256(passphrase, salt, kSaltLength, iterations, aes->key,
                                   sizeof(aes->key)) != 0)
        return false;
    // The derivation writes only raw key bytes, so the length the cipher works with has to be set
    // by hand.
    aes->keyLength = sizeof(aes->key);
    return true;
}

// The iteration count is a constant and is not stored: EncryptInto writes 0 iterations for this
// lock type. Changing the constant would leave records locked earlier impossible to open.
bool DeriveMD5Passphrase(const char *passphrase, const uint8_t *salt, ZPH_AESKey *aes)
{
    return ZPH_AESKeyGenerateKeyFromPassphrase(passphrase, salt, kSaltLength,
                                               ComPrivateKey_MD5Iterations, aes) == 0;
}

// Encrypts the clear key data under the derived key and makes the record
// locked; the derived key is cleared either way. 0, or -5 (nothing changed).
int EncryptInto(ComPrivateKey *key, ZPH_AESKey *aes, const uint8_t salt[64], const uint8_t iv[16],
                int lockType, uint32_t iterations)
{
    std::memcpy(aes->iv, iv, kIvLength);
    // Encrypts into a separate buffer so that the record keeps its clear data if the cipher fails.
    // The 16 extra bytes let an output slightly over the limit be noticed by the length test below
    // instead of overrunning.
    uint8_t out[ComPrivateKey_KeyDataMax + 16];
    uint32_t outLength = sizeof(out);
    int r = ZPH_AESEncryption_QuickEncrypt(aes, key->keyData, key->keyDataLength, out, &outLength);
    ZPH_AESKey_Clear(aes);
    if (r != 0 || outLength > ComPrivateKey_KeyDataMax) {
        zeromem(out, sizeof(out));
        return -5;
    }
    // Wiped in full first, so that no tail of the clear key remains behind shorter encrypted data.
    zeromem(key->keyData, sizeof(key->keyData));
    std::memcpy(key->keyData, out, outLength);
    key->keyDataLength = (uint16_t)outLength;
    std::memcpy(key->salt, salt, kSaltLength);
    std::memcpy(key->iv, iv, kIvLength);
    key->lockType = lockType;
    key->iterations = lockType == ComPrivateKey_Lock_SHA256 ? iterations : 0;
    // Locking ends the cached key too; a ComKey pointer obtained from an earlier unlock is
    // dangling after this.
    ComKey_DisposePtr(&key->unlocked);
    zeromem(out, sizeof(out));
    return 0;
}

// Checks shared by every lock: 0, -1 already locked, -2 no unlocked key.
int LockPreconditions(const ComPrivateKey *key)
{
    if (!key)
        return -2;
    if (IsLocked(key))
        return -1;
    // The cached key shows that keyData was generated here or imported successfully. After
    // ComPrivateKey_SoftLock on a clear record the cache is gone, so an unlock has to come before
    // the next lock.
    if (!key->unlocked)
        return -2;
    return 0;
}

void FreshSaltAndIv(uint8_t salt[64], uint8_t iv[16])
{
    s_read_ZPH_ChosenRandomFunc(salt, kSaltLength);
    s_read_ZPH_ChosenRandomFunc(iv, kIvLength);
}

// Derives the key that opens a locked record, from the given passphrase or,
// without one, from the record's stored secrets. True on success.
bool DeriveUnlockKey(const ComPrivateKey *key, const char *passphrase, ZPH_AESKey *aes)
{
    // A given passphrase is the only secret tried: if it is wrong, there is no fallback to the
    // wrap key or the passphrase file.
    if (passphrase) {
        if (key->lockType == ComPrivateKey_Lock_MD5)
            return DeriveMD5Passphrase(passphrase, key->salt, aes);
        return DeriveSHA256Key(passphrase, key->salt, key->iterations, aes);
    }

    std::string pwd = PassphrasePath(key);
    // This lock type is made from a passphrase and never from the wrap key, so the passphrase file
    // is the one stored secret that can open it.
    if (key->lockType == ComPrivateKey_Lock_SHA256) {
        if (!Exists(pwd)) {
            PRIVKEY_LOG(VLOG_ERR, "Private key %s is passphrase-locked (type 2) and no passphrase file %s exists",
                        key->id.text, pwd.c_str());
            return false;
        }
        char *text = ReadPassphrase(pwd);
        if (!text)
            return false;
        bool ok = DeriveSHA256Key(text, key->salt, key->iterations, aes);
        ReleaseText(text);
        return ok;
    }

    uint8_t wrap[wrap_key_Length];
    int r = wrap_key_read(key->id.text, wrap);
    if (r == 0) {
        // Salt and iteration count must match those of ComPrivateKey_Lock exactly, or the result
        // is another AES key. A wrap key that can be read settles the matter: the passphrase file
        // below is tried only when reading it fails.
        bool ok = ZPH_AESKeyGenerateKey(wrap, key->salt, kSaltLength, ComPrivateKey_MD5Iterations, aes) == 0;
        zeromem(wrap, sizeof(wrap));
        return ok;
    }
    zeromem(wrap, sizeof(wrap));
    PRIVKEY_LOG(VLOG_ERR, "Failed to get wrap key: %i", r);
    // A unit whose wrap key is gone may still hold the passphrase.
    if (!Exists(pwd))
        return false;
    char *text = ReadPassphrase(pwd);
    if (!text)
        return false;
    bool ok = DeriveMD5Passphrase(text, key->salt, aes);
    ReleaseText(text);
    return ok;
}

// The unlock of every form; withPassphrase selects the given passphrase over
// the stored secrets.
ComKey *UnlockRecord(ComPrivateKey *key, bool soft, bool withPassphrase, const char *passphrase)
{
    if (!key)
        return nullptr;
    // An empty passphrase is refused before the cached key is looked at, so it fails even on a
    // record that is already unlocked.
    if (withPassphrase && (!passphrase || passphrase[0] == '\0'))
        return nullptr;
    // A soft unlock, or any unlock of a clear record, is content with the cached key. A hard
    // unlock of a locked record has to decrypt again, because the clear DER it must store in
    // keyData is not kept beside the cached key.
    if (key->unlocked) {
        if (soft || !IsLocked(key))
            return key->unlocked;
        // Pointers handed out by an earlier soft unlock die here, even if the decryption below
        // then fails.
        ComKey_DisposePtr(&key->unlocked);
    }
    if (!IsLocked(key)) {
        // The data is already clear and only needs parsing. A new record with no key data gives
        // null, because ComKey_FromBytes refuses length 0.
        key->unlocked = ImportClear(key->keyData, key->keyDataLength);
        return key->unlocked;
    }

    ZPH_AESKey aes;
    std::memset(&aes, 0, sizeof(aes));
    // Taken now because a hard unlock changes lockType further down. The general failure message
    // is written for the MD5 lock type only.
    bool logFailure = key->lockType == ComPrivateKey_Lock_MD5;
    if (!DeriveUnlockKey(key, withPassphrase ? passphrase : nullptr, &aes)) {
        ZPH_AESKey_Clear(&aes);
        if (logFailure)
            PRIVKEY_LOG(VLOG_ERR, "Failed to unlock private key %s!", key->id.text);
        return nullptr;
    }
    // The derivation supplies just the key; the IV comes from the record and has to be in place
    // before the decryption.
    std::memcpy(aes.iv, key->iv, kIvLength);
    uint8_t clear[kClearRoom];
    uint32_t clearLength = sizeof(clear);
    int r = ZPH_AESEncryption_QuickDecrypt(&aes, key->keyData, key->keyDataLength, clear, &clearLength);
    ZPH_AESKey_Clear(&aes);
    ComKey *unlocked = nullptr;
    // The import doubles as the test for the right secret: a wrong AES key gives bytes that do not
    // parse as a private key. The length limit guarantees that the copy into keyData below fits
    // and that the cast to 16 bits loses nothing.
    if (r == 0 && clearLength <= ComPrivateKey_KeyDataMax)
        unlocked = ImportClear(clear, clearLength);
    if (!unlocked) {
        zeromem(clear, sizeof(clear));
        if (logFailure)
            PRIVKEY_LOG(VLOG_ERR, "Failed to unlock private key %s!", key->id.text);
        return nullptr;
    }
    // A hard unlock turns the record into a clear one. IV, salt and iterations are reset because
    // they described the encrypted data; the next lock draws new ones. Until then
    // ComPrivateKey_SaveToFile refuses the record.
    if (!soft) {
        zeromem(key->keyData, sizeof(key->keyData));
        std::memcpy(key->keyData, clear, clearLength);
        key->keyDataLength = (uint16_t)clearLength;
        key->lockType = ComPrivateKey_Lock_Clear;
        std::memset(key->iv, 0, sizeof(key->iv));
        std::memset(key->salt, 0, sizeof(key->salt));
        key->iterations = 0;
    }
    zeromem(clear, sizeof(clear));
    key->unlocked = unlocked;
    return unlocked;
}

}  // namespace

// ---- life cycle ----------------------------------------------------------------------

namespace {

int LoadStored(void *record)
{
    // With no path given, the file name is built from id.text, so the id must be in the record
    // before this runs. Every load error is folded into 1.
    return ComPrivateKey_LoadFromFile(static_cast<ComPrivateKey *>(record), nullptr) == 0 ? 0 : 1;
}

const KeyRecordLife::Variant s_Life = {
    .tag = s_Tag,        // log tag of the shared steps
    .Load = LoadStored,  // the id's key file; none or unreadable: nothing stored
};

}  // namespace

int ComPrivateKey_Initialize(ComPrivateKey *key, const char *id, uint8_t expectedType)
{
    if (!key)
        return -1;
    // Overwrites without freeing, so a record in use has to be disposed first. It also sets
    // unlocked to null, which the load relies on when it disposes the previous key.
    std::memset(key, 0, sizeof(*key));
    uuid_Clear(&key->id);
    key->lockType = ComPrivateKey_Lock_New;
    key->keyType = expectedType;
    return KeyRecordLife::Open(s_Life, key, {&key->id, &key->keyType, &key->unlocked}, id, expectedType);
}

int ComPrivateKey_InitializePtr(const char *id, uint8_t expectedType, ComPrivateKey **out)
{
    return KeyRecordLife::InitializePtr(ComPrivateKey_Initialize, ComPrivateKey_Dispose, id, expectedType, out);
}

void ComPrivateKey_Dispose(ComPrivateKey *key)
{
    if (!key)
        return;
    ComKey_DisposePtr(&key->unlocked);
    // Read before the wipe, which erases the flag too. Without the copy, a record from
    // ComPrivateKey_InitializePtr would never be freed. It is written back so that a record owned
    // by the caller stays consistent.
    uint8_t allocated = key->allocated;
    // The key data may be the clear private key.
    zeromem(key, sizeof(*key));
    key->allocated = allocated;
    if (allocated)
        WAllocator_Free(key);
}

void ComPrivateKey_DisposePtr(ComPrivateKey **holder)
{
    KeyRecordLife::DisposePtr(ComPrivateKey_Dispose, holder);
}

// ---- fields --------------------------------------------------------------------------

int ComPrivateKey_IsValid(const ComPrivateKey *key)
{
    return key && (key->keySize == 1 || key->keySize == 2) ? 1 : 0;
}

int ComPrivateKey_IsUnlocked(const ComPrivateKey *key)
{
    return key && key->unlocked ? 1 : 0;
}

int ComPrivateKey_SetMail(ComPrivateKey *key, const char *mail)
{
    if (!key || !mail)
        return -1;
    // Looking one character past the limit is enough to tell a full mail from one that is too
    // long: with a limit of 64, a result of 64 is accepted and 65 is refused, however long the
    // text really is.
    size_t n = strnlen(mail, ComPrivateKey_MailMax + 1);
    if (n > ComPrivateKey_MailMax)
        return -1;
    std::memcpy(key->mail, mail, n);
    key->mail[n] = '\0';
    return 0;
}

// ---- byte form -----------------------------------------------------------------------

uint32_t ComPrivateKey_GetBytesSize(const ComPrivateKey *key)
{
    if (!key)
        return 0;
    // The fixed 23 bytes are id 16, mail length 1, key type 1, lock type 1, modulus bits 2 and
    // data length 2. A lock adds IV and salt, 16 + 64 = 80, and the SHA-256 type 4 more for the
    // iterations. With 1200 bytes of data, a 20-character mail and the MD5 type this gives 1200 +
    // 23 + 20 + 80 = 1323. The envelope's 5 bytes are not included.
    uint32_t n = (uint32_t)key->keyDataLength + 23 + MailLength(key);
    if (key->lockType == ComPrivateKey_Lock_MD5)
        n += kIvLength + kSaltLength;
    else if (key->lockType == ComPrivateKey_Lock_SHA256)
        n += kIvLength + kSaltLength + 4;
    return n;
}

int ComPrivateKey_ToBytes(const ComPrivateKey *key, uint8_t *out, uint32_t *length)
{
    if (!ComPrivateKey_IsValid(key) || key->keyDataLength > ComPrivateKey_KeyDataMax)
        return -1;
    // The envelope puts 3 bytes before this payload and 2 after it, hence 5 more in total.
    uint32_t n = ComPrivateKey_GetBytesSize(key);
    uint32_t total = n + 5;
    if (!out || !length || *length < total)
        return -3;
    uint32_t m = MailLength(key);
    Writer w = KeyRecordBytes::BeginEnvelope(out);
    w.Bytes(key->id.data, 16);
    w.U8((uint8_t)m);
    w.Bytes(key->mail, m);
    w.U8(key->keyType);
    w.U8((uint8_t)key->lockType);
    // The modulus size is stored in bits, not as the size code; ComPrivateKey_FromBytes maps it
    // back. The validity test above keeps the table index at 1 or 2.
    w.U16(ComKey_Size_Value[key->keySize]);
    w.U16(key->keyDataLength);
    w.Bytes(key->keyData, key->keyDataLength);
    if (IsLocked(key)) {
        w.Bytes(key->iv, kIvLength);
        w.Bytes(key->salt, kSaltLength);
        if (key->lockType == ComPrivateKey_Lock_SHA256)
            w.U32(key->iterations);
    }
    // Compares the bytes really written with the size computed beforehand. A field added here but
    // not in ComPrivateKey_GetBytesSize ends in -4 instead of a record with a false length.
    if (w.pos != n + 3 || KeyRecordBytes::SealEnvelope(&w, 3, kCrcInitial) != total)
        return -4;
    *length = total;
    return (int)total;
}

int ComPrivateKey_ToBuffer(const ComPrivateKey *key, Buffer *b, uint32_t *outLength)
{
    if (!b)
        return -4;
    uint32_t total = ComPrivateKey_GetBytesSize(key) + 5;
    // Room is counted from the bytes already written, so the record is appended. With 1000 bytes
    // free and 1328 needed, the buffer is asked to grow by 328. Memory the buffer does not own is
    // never expanded.
    uint32_t room = b->capacity - b->written;
    if (!b->memory || room < total) {
        if (!b->growable || (b->memory && !b->ownsMemory))
            return -2;
        if (Buffer_Expand(b, total - room) != 0)
            return -3;
        room = b->capacity - b->written;
    }
    if (!b->writePtr)
        return -4;
    // Passes the room in and gets the record length back; the write position moves by that length,
    // and only once the record is complete.
    uint32_t length = room;
    if (ComPrivateKey_ToBytes(key, b->writePtr, &length) < 0)
        return -5;
    if (Buffer_ForwardWrite(b, length) != 0)
        return -6;
    if (outLength)
        *outLength = length;
    return 0;
}

int ComPrivateKey_FromBytes(ComPrivateKey *key, const uint8_t *bytes, uint32_t *length)
{
    if (!key || !bytes || !length)
        return -1;
    uint8_t version = 0;
    uint16_t n = 0;
    // *length is just the number of bytes available and may exceed one record; n receives the
    // payload length. Errors from the envelope are returned as they come.
    const int opened = KeyRecordBytes::OpenEnvelope(bytes, *length, kCrcInitial, &version, &n);
    if (opened != 0)
        return opened;

    // Read into locals: a record that fails to read keeps what it held.
    Reader r{bytes + 3, n, 0, true};
    const uint8_t *id = r.Take(16);
    char mail[ComPrivateKey_MailMax + 1] = {0};
    // The layout grew with the version: mail is present from version 2, the key type in version 3
    // only. For older records both stay empty or 0. An over-long mail is stepped over and left
    // empty, so the fields after it still line up.
    if (version >= 2) {
        uint8_t m = r.U8();
        const uint8_t *text = r.Take(m);
        if (r.ok && m <= ComPrivateKey_MailMax)
            std::memcpy(mail, text, m);
    }
    uint8_t keyType = version == 3 ? r.U8() : 0;
    uint8_t lockType = r.U8();
    uint16_t bits = r.U16();
    if (!r.ok)
        return -3;
    // Two modulus sizes are accepted; 1024 becomes code 1 and 2048 code 2. Any other number is
    // refused before the key data is looked at.
    int keySize = bits == 1024 ? 1 : bits == 2048 ? 2 : 0;
    if (keySize == 0)
        return -5;
    uint16_t d = r.U16();
    if (!r.ok)
        return -3;
    if (d > ComPrivateKey_KeyDataMax)
        return -6;
    const uint8_t *data = r.Take(d);
    if (!r.ok)
        return -3;

    const uint8_t *iv = nullptr;
    const uint8_t *salt = nullptr;
    uint32_t iterations = 0;
    ComKey *clear = nullptr;
    if (lockType == ComPrivateKey_Lock_MD5) {
        iv = r.Take(kIvLength);
        salt = r.Take(kSaltLength);
        if (!r.ok)
            return -3;
    } else if (lockType == ComPrivateKey_Lock_SHA256) {
        iv = r.Take(kIvLength);
        salt = r.Take(kSaltLength);
        iterations = r.U32();
        if (!r.ok)
            return -8;
        if (iterations < ComPrivateKey_MinIterations) {
            char text[37];
            uuid_ToString(id, text);
            PRIVKEY_LOG(VLOG_WRN, "Refusing private key %s: lock type 2 with %u iterations (< %u)", text,
                        (unsigned)iterations, (unsigned)ComPrivateKey_MinIterations);
            return -9;
        }
    } else {
        // Data that is not locked must parse as a private key right away, which also fills the
        // cache. This is the last step that can fail, so no later return has to free the new key.
        clear = ImportClear(data, d);
        if (!clear)
            return -7;
    }

    // From here the record is replaced without further failure. id, data, iv and salt still point
    // into the caller's bytes, so those bytes must not lie inside the record, whose fields are
    // wiped before they are copied.
    ComKey_DisposePtr(&key->unlocked);
    key->unlocked = clear;
    uuid_Set(&key->id, id);
    std::memcpy(key->mail, mail, sizeof(key->mail));
    key->keyType = keyType;
    key->lockType = lockType;
    key->keySize = keySize;
    zeromem(key->keyData, sizeof(key->keyData));
    std::memcpy(key->keyData, data, d);
    key->keyDataLength = d;
    std::memset(key->iv, 0, sizeof(key->iv));
    std::memset(key->salt, 0, sizeof(key->salt));
    if (iv)
        std::memcpy(key->iv, iv, kIvLength);
    if (salt)
        std::memcpy(key->salt, salt, kSaltLength);
    key->iterations = iterations;
    // The length field is what frames the record in a stream.
    *length = (uint32_t)n + 5;
    return (int)*length;
}

int ComPrivateKey_FromBuffer(ComPrivateKey *key, Buffer *b)
{
    if (!b || !b->readPtr)
        return -1;
    // Starts as all unread bytes and comes back as the size of this one record, so the read
    // position stops exactly at the next one. If parsing fails, the position does not move.
    uint32_t length = b->unread;
    if (ComPrivateKey_FromBytes(key, b->readPtr, &length) < 0)
        return -1;
    if (Buffer_ForwardRead(b, length) != 0)
        return -2;
    return 0;
}

// ---- files -------------------------------------------------------------------------

int ComPrivateKey_Load(ComPrivateKey *key)
{
    return ComPrivateKey_LoadFromFile(key, nullptr);
}

namespace {

// Reads and parses one key file (no recovery of its scratch copy). A key
// file open to others is narrowed to its owner when narrow is set.
int ReadKeyFile(ComPrivateKey *key, const char *path, bool narrow)
{
    FILE *f = nullptr;
    if (File_Open(&f, path, "rb") != 0)
        return -1;
    // Examines the opened handle and not the path, so type, size and mode belong to the very file
    // that is read afterwards.
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        File_Close(f);
        return -4;
    }
    // No real key file is anything but a regular file of at most the largest
    // byte form; a larger one is refused before it is read.
    if (!S_ISREG(st.st_mode) || st.st_size > (off_t)kMaxForm) {
        File_Close(f);
        PRIVKEY_LOG(VLOG_ERR, "Private key file %s is not a key file (%s, %lld bytes)", path,
                    S_ISREG(st.st_mode) ? "too large" : "not a regular file", (long long)st.st_size);
        return -5;
    }
    if (narrow && (st.st_mode & 077)) {
        PRIVKEY_LOG(VLOG_WRN, "Private key file %s was open to others (mode %03o) — set back to 0600", path,
                    (unsigned)(st.st_mode & 0777));
        (void)fchmod(fileno(f), 0600);
    }
    int64_t size = File_GetSize(f);
    // An empty file gets its own code, -2, apart from the read errors (-4) and the refused or
    // unparsable content (-5).
    if (size == 0) {
        File_Close(f);
        return -2;
    }
    if (size < 0) {
        File_Close(f);
        return -4;
    }
    // The size is at most kMaxForm at this point, which keeps the allocation small and the casts
    // to 32 bits exact.
    uint8_t *area = static_cast<uint8_t *>(WAllocator_Alloc((size_t)size));
    if (!area) {
        File_Close(f);
        return -3;
    }
    int got = File_ReadAll(f, area, (uint32_t)size);
    File_Close(f);
    int result = 0;
    if (got < 0 || (int64_t)got != size) {
        result = -4;
    } else {
        uint32_t length = (uint32_t)size;
        if (ComPrivateKey_FromBytes(key, area, &length) < 0)
            result = -5;
    }
    // The bytes are wiped on success and failure alike, because a record that is not locked
    // carries its key in clear.
    zeromem(area, (size_t)size);
    WAllocator_Free(area);
    return result;
}

// A scratch copy is promoted only when it holds a whole key record.
bool CompleteKeyFile(const char *scratch, void *)
{
    ComPrivateKey probe;
    // Zeroing comes before the read because parsing disposes probe.unlocked, which would otherwise
    // be a stray pointer. It also leaves allocated at 0, so ComPrivateKey_Dispose wipes the probe
    // without trying to free stack memory.
    std::memset(&probe, 0, sizeof probe);
    probe.lockType = ComPrivateKey_Lock_New;
    bool whole = ReadKeyFile(&probe, scratch, false) == 0;
    ComPrivateKey_Dispose(&probe);
    return whole;
}

}  // namespace

int ComPrivateKey_LoadFromFile(ComPrivateKey *key, const char *path)
{
    if (!key)
        return -1;
    // ComPrivateKey_GetPath answers in the shared g_StringBuffer, so the path is copied before
    // another call can overwrite it.
    std::string p = path ? std::string(path) : std::string(ComPrivateKey_GetPath(key->id.text));
    // Has to come before the read: a complete scratch copy left by an interrupted save may be the
    // only good version of the file.
    File_RecoverTmpWith(p.c_str(), CompleteKeyFile, nullptr);
    return ReadKeyFile(key, p.c_str(), true);
}

int ComPrivateKey_Save(const ComPrivateKey *key)
{
    return ComPrivateKey_SaveToFile(key, nullptr);
}

int ComPrivateKey_SaveToFile(const ComPrivateKey *key, const char *path)
{
    if (!key)
        return -2;
    std::string p = path ? std::string(path) : std::string(ComPrivateKey_GetPath(key->id.text));
    // Paths of 256 characters or more are refused before anything is encoded or written; 255 is
    // the longest accepted.
    if (p.size() >= 256)
        return -4;
    // Only locked records reach the disk.
    if (!IsLocked(key))
        return -2;
    uint8_t area[kMaxForm];
    uint32_t length = sizeof(area);
    if (ComPrivateKey_ToBytes(key, area, &length) < 0)
        return -2;
    if (!path)
        (void)Folder_Create(CertFolder().c_str());
    // The scratch copy is created owner-only, and a stale scratch copy that
    // kept a wider mode is narrowed after the rename.
    mode_t previous = umask(077);
    int r = File_WriteAtomicTmp(p.c_str(), area, (int)length);
    // The mask belongs to the whole process, so it is put back at once, before the write result is
    // even looked at.
    umask(previous);
    zeromem(area, sizeof(area));
    if (r != 0)
        return -3;
    (void)chmod(Folder_GetFullPath(p.c_str()), 0600);
    return 0;
}

const char *ComPrivateKey_GetPath(const char *idText)
{
    // The result is good only until the shared buffer is used again; callers that need it longer
    // must copy it. A null id gives the folder followed by "/.private".
    std::snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s/%s.private", CertFolder().c_str(),
                  idText ? idText : "");
    return g_StringBuffer;
}

// ---- fingerprints ----------------------------------------------------------------------

int ComPrivateKey_GetHash(const ComPrivateKey *key, uint8_t out[16])
{
    if (!out)
        return -1;
    // Cleared first, so a record that cannot be encoded leaves sixteen zero bytes beside the -1.
    std::memset(out, 0, 16);
    uint8_t area[kMaxForm];
    uint32_t length = sizeof(area);
    int r = ComPrivateKey_ToBytes(key, area, &length);
    if (r >= 0) {
        MD5_Context ctx;
        MD5_Init(&ctx);
        // The hash covers the whole byte form, IV and salt included. Locking the same key again
        // therefore changes the fingerprint, since both are drawn anew.
        MD5_Update(&ctx, area, length);
        MD5_Final(out, &ctx);
    }
    zeromem(area, sizeof(area));
    return r >= 0 ? 0 : -1;
}

int ComPrivateKey_GetHashFromFile(const char *idText, uint8_t out[16])
{
    std::string p = ComPrivateKey_GetPath(idText);
    return File_Hash(nullptr, p.c_str(), out);
}

int ComPrivateKey_ValidateHashFromFile(const char *idText, const uint8_t expected[16])
{
    uint8_t digest[16];
    if (!expected || ComPrivateKey_GetHashFromFile(idText, digest) != 0)
        return -1;
    return std::memcmp(digest, expected, 16) == 0 ? 0 : -1;
}

// ---- generation and export -------------------------------------------------------------

int ComPrivateKey_Generate(ComPrivateKey *key, int sizeCode, const char *idText, uint8_t keyType)
{
    if (!key)
        return -1;
    if (keyType == 0) {
        PRIVKEY_LOG(VLOG_ERR, "ComPrivateKey_Generate without a keyType");
        return -5;
    }
    if (sizeCode < 0 || sizeCode > 2)
        return -1;
    uuid id;
    // A given id wins, then the id already in the record, and a new one is made only when there is
    // neither. The choice goes into a local, so a failed generation does not change the record's
    // id.
    if (idText) {
        if (uuid_Parse(&id, idText) != 0)
            return -1;
    } else if (uuid_IsEmpty(key->id.data)) {
        uuid_Generate(&id);
    } else {
        uuid_Copy(&id, &key->id);
    }

    ComKey *generated = nullptr;
    if (ComKey_InitializePtr(&generated) != 0)
        return -2;
    // Size code 0 passes the range test above but is refused by ComKey_Generate, so it comes back
    // as -3 and not as -1.
    if (ComKey_Generate(generated, sizeCode) != 0) {
        ComKey_DisposePtr(&generated);
        return -3;
    }
    uint8_t der[ComPrivateKey_KeyDataMax];
    uint32_t length = 0;
    if (ComKey_ToBytes(generated, ComKey_Export_Private, der, sizeof(der), &length) != 0) {
        zeromem(der, sizeof(der));
        ComKey_DisposePtr(&generated);
        return -4;
    }

    // All the steps that can fail are done. The record takes over the generated key and frees the
    // old cached one, so earlier pointers to that one are dead. The mail is left as it was.
    ComKey_DisposePtr(&key->unlocked);
    key->unlocked = generated;
    uuid_Copy(&key->id, &id);
    key->keyType = keyType;
    key->keySize = sizeCode;
    zeromem(key->keyData, sizeof(key->keyData));
    std::memcpy(key->keyData, der, length);
    key->keyDataLength = (uint16_t)length;
    zeromem(der, sizeof(der));
    // Clear data must never carry a locked type: it would be saved as is.
    if (IsLocked(key)) {
        key->lockType = ComPrivateKey_Lock_New;
        std::memset(key->iv, 0, sizeof(key->iv));
        std::memset(key->salt, 0, sizeof(key->salt));
        key->iterations = 0;
    }
    return 0;
}

int ComPrivateKey_ExportPublicKey(ComPrivateKey *key, ComPublicKey *publicKey)
{
    // A soft unlock is enough: a locked record stays locked, but its parsed key remains cached
    // until ComPrivateKey_SoftLock or another step drops it.
    ComKey *unlocked = ComPrivateKey_SoftUnlock(key);
    if (!unlocked)
        return -1;
    uint8_t der[1024];
    uint32_t length = 0;
    if (!publicKey ||
        ComKey_ToBytes(unlocked, ComKey_Export_Public, der, sizeof(der), &length) != 0)
        return -2;
    if (!publicKey->key && ComKey_InitializePtr(&publicKey->key) != 0)
        return -3;
    // The public DER is imported again instead of sharing the private key, so publicKey owns its
    // own ComKey of type PK_PUBLIC, the one type ComKey_VerifySignature accepts. The descriptive
    // fields follow only after this has worked.
    if (ComKey_FromBytes(publicKey->key, der, length) != 0)
        return -4;
    uuid_Copy(&publicKey->id, &key->id);
    publicKey->keySize = key->keySize;
    publicKey->keyType = key->keyType;
    publicKey->keyLength = (uint16_t)length;
    if (key->keyType != 0)
        publicKey->version = 3;
    return 0;
}

// ---- locking -----------------------------------------------------------------------

int ComPrivateKey_Lock(ComPrivateKey *key)
{
    int r = LockPreconditions(key);
    if (r != 0)
        return r;
    uint8_t wrap[wrap_key_Length];
    // The wrap key is looked up by id text, so the id must be final before locking; under another
    // id the unlock would ask for a different wrap key.
    r = wrap_key_read(key->id.text, wrap);
    if (r != 0) {
        zeromem(wrap, sizeof(wrap));
        PRIVKEY_LOG(VLOG_ERR, "Failed to get wrap key: %i", r);
        return -3;
    }
    uint8_t salt[kSaltLength], iv[kIvLength];
    FreshSaltAndIv(salt, iv);
    ZPH_AESKey aes;
    std::memset(&aes, 0, sizeof(aes));
    r = ZPH_AESKeyGenerateKey(wrap, salt, kSaltLength, ComPrivateKey_MD5Iterations, &aes);
    zeromem(wrap, sizeof(wrap));
    if (r != 0) {
        ZPH_AESKey_Clear(&aes);
        return -4;
    }
    return EncryptInto(key, &aes, salt, iv, ComPrivateKey_Lock_MD5, 0);
}

int ComPrivateKey_LockWithPassphrase(ComPrivateKey *key, const char *passphrase)
{
    int r = LockPreconditions(key);
    if (r != 0)
        return r;
    if (!passphrase || passphrase[0] == '\0')
        return -3;
    uint8_t salt[kSaltLength], iv[kIvLength];
    FreshSaltAndIv(salt, iv);
    ZPH_AESKey aes;
    std::memset(&aes, 0, sizeof(aes));
    if (!DeriveMD5Passphrase(passphrase, salt, &aes)) {
        ZPH_AESKey_Clear(&aes);
        return -4;
    }
    // Stores the same lock type as ComPrivateKey_Lock, so the record does not tell which kind of
    // secret was used. While a wrap key can be read, an unlock without a passphrase tries that
    // one, so such a record is opened with ComPrivateKey_UnlockWithPassphrase.
    return EncryptInto(key, &aes, salt, iv, ComPrivateKey_Lock_MD5, 0);
}

int ComPrivateKey_LockWithPassphraseType(ComPrivateKey *key, const char *passphrase, int lockType,
                                         uint32_t iterations)
{
    // The MD5 type has a fixed iteration count, so the iterations argument is ignored on this
    // path.
    if (lockType == ComPrivateKey_Lock_MD5)
        return ComPrivateKey_LockWithPassphrase(key, passphrase);
    if (lockType != ComPrivateKey_Lock_SHA256)
        return -6;
    int r = LockPreconditions(key);
    if (r != 0)
        return r;
    if (!passphrase || passphrase[0] == '\0')
        return -3;
    // Zero asks for the default; any other value below the minimum is an error and is not raised
    // silently. The count is stored in the record because the unlock needs the same number.
    if (iterations == 0)
        iterations = ComPrivateKey_DefaultIterations;
    if (iterations < ComPrivateKey_MinIterations)
        return -6;
    uint8_t salt[kSaltLength], iv[kIvLength];
    FreshSaltAndIv(salt, iv);
    ZPH_AESKey aes;
    std::memset(&aes, 0, sizeof(aes));
    // Derived before anything is stored, so a failure leaves the record as it was.
    if (!DeriveSHA256Key(passphrase, salt, iterations, &aes)) {
        ZPH_AESKey_Clear(&aes);
        return -7;
    }
    return EncryptInto(key, &aes, salt, iv, ComPrivateKey_Lock_SHA256, iterations);
}

// ---- unlocking ---------------------------------------------------------------------

ComKey *ComPrivateKey_Unlock(ComPrivateKey *key)
{
    return UnlockRecord(key, false, false, nullptr);
}

ComKey *ComPrivateKey_SoftUnlock(ComPrivateKey *key)
{
    return UnlockRecord(key, true, false, nullptr);
}

ComKey *ComPrivateKey_UnlockWithPassphrase(ComPrivateKey *key, const char *passphrase, int soft)
{
    return UnlockRecord(key, soft != 0, true, passphrase);
}

// Drops the parsed key only; keyData and the lock type stay. On a clear record the key data
// therefore remains readable, and the next unlock parses it again.
void ComPrivateKey_SoftLock(ComPrivateKey *key)
{
    if (key)
        ComKey_DisposePtr(&key->unlocked);
}

// ---- passphrases and derivation ----------------------------------------------------------

void ComPrivateKey_GeneratePassphrase(char *out, uint32_t length)
{
    if (!out || length == 0)
        return;
    // Fills exactly length characters and adds no terminator; a caller that wants a C string must
    // reserve one more byte and set it.
    s_read_ZPH_ChosenRandomFunc(out, length);
    for (uint32_t i = 0; i < length; i++) {
        // Each byte is taken as signed and widened before the modulo, the way
        // this generator has always drawn; the alphabet's last character is
        // never drawn.
        uint32_t value = (uint32_t)(int32_t)(int8_t)(uint8_t)out[i];
        // The array holds 89 characters and a terminator, so the modulo is 90 - 2 = 88. Byte 0xFF
        // widens to 4294967295, and 4294967295 % 88 = 47 picks 'R'; taken as unsigned, 255 % 88 =
        // 79 would pick 't'. Byte 0x41 is 65 either way and picks 'f'.
        out[i] = ComPrivateKey_CharacterSet[value % (sizeof(ComPrivateKey_CharacterSet) - 2)];
    }
}

int ComPrivateKey_DeriveSHA256(const char *passphrase, const uint8_t *salt, uint32_t saltLength,
                               uint32_t iterations, uint8_t *out, uint32_t outLength)
{
    if (!out || outLength == 0)
        return -1;
    // Bad input still clears the output, so a caller that overlooks the result does not go on with
    // stale bytes as a key. Only a missing or zero-length output is left alone.
    if (!passphrase || passphrase[0] == '\0' || iterations == 0 || (!salt && saltLength > 0)) {
        std::memset(out, 0, outLength);
        return -1;
    }
    static const uint8_t noSalt[1] = {0};
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    // The final 1 asks for HMAC support in the context, which PBKDF2 needs. Should SHA-256 be
    // absent from the mbedtls build, info is null and r becomes -1, so the derivation is skipped.
    int r = info ? mbedtls_md_setup(&ctx, info, 1) : -1;
    if (r == 0)
        r = mbedtls_pkcs5_pbkdf2_hmac(&ctx, reinterpret_cast<const unsigned char *>(passphrase),
                                      std::strlen(passphrase), saltLength > 0 ? salt : noSalt,
                                      saltLength, iterations, outLength, out);
    // Freed on every path; the earlier mbedtls_md_init makes this valid even when the set-up was
    // skipped or failed.
    mbedtls_md_free(&ctx);
    if (r != 0) {
        std::memset(out, 0, outLength);
        return -1;
    }
    return 0;
}

// ---- diagnostics -------------------------------------------------------------------

void ComPrivateKey_Printf(void *unused, const ComPrivateKey *key)
{
    (void)unused;
    if (!key) {
        std::printf("ComPrivateKey: none\n");
        return;
    }
    std::printf("ComPrivateKey %s: mail \"%s\", key type %u, lock type %d, size %s, key data %u "
                "bytes (not shown), iterations %" PRIu32 ", unlocked %d\n",
                key->id.text, key->mail, (unsigned)key->keyType, (int)key->lockType,
                key->keySize >= 0 && key->keySize <= 2 ? ComKey_Size_Pri[key->keySize] : "?",
                (unsigned)key->keyDataLength, key->iterations, key->unlocked ? 1 : 0);
    // IV and salt are stored beside the encrypted data and are no secret.
    if (IsLocked(key)) {
        std::printf("iv ");
        for (uint8_t b : key->iv)
            std::printf("%02x", b);
        std::printf("\nsalt ");
        for (uint8_t b : key->salt)
            std::printf("%02x", b);
        std::printf("\n");
    }
}
