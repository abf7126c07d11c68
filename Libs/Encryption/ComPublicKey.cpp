// Certificate records: the byte form, signing and verifying, the certificate
// files and the configured master key.

#include "Libs/Encryption/ComPublicKey.h"

#include "Libs/Encryption/KeyRecordBytes.h"
#include "Libs/Encryption/KeyRecordLife.h"
#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/MD5.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/wString.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The same tag goes to the log macro below and to s_Life, so the shared life-cycle steps log under
// the same name as this code.
const char s_Tag[] = "ComPublicKey";

#define PUBKEY_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// Sealing and opening pass the same start value. A change here would make stored certificates and
// the built-in master fail their CRC check, and loading such a file would then set it aside as
// damaged.
constexpr uint16_t kCrcInitial = 0xAFAF;
constexpr const char *kCertFolder = "/etc/vesk/certs";
// Has to stay above kMaxForm, which works out at 643 bytes, or a record written by
// ComPublicKey_SaveToFile could be refused on loading.
constexpr uint32_t kMaxFileRead = 4096;
// Room for the public DER of a 2048-bit key (270 bytes) with margin.
constexpr uint32_t kDerRoom = 1024;
// The largest byte form: 2048-bit key, 64-character mail, version 3, signed.
constexpr uint32_t kMaxForm = 5 + 270 + 31 + ComPublicKey_MailMax + 1 + 16 + 256;

// The maker's master record: version 3, self-signed, 2048-bit key, key type 0,
// id 7f3c9a2e-5b14-4d6a-9e08-c1f2b3a4d5e6, mail "ca@vesk.test", no expiry.
const uint8_t kBuiltInMaster[] = {
    0x03, 0x02, 0x4a, 0x7f, 0x3c, 0x9a, 0x2e, 0x5b, 0x14, 0x4d, 0x6a, 0x9e,
    0x08, 0xc1, 0xf2, 0xb3, 0xa4, 0xd5, 0xe6, 0x0c, 0x63, 0x61, 0x40, 0x76,
    0x65, 0x73, 0x6b, 0x2e, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x0e, 0x30, 0x82, 0x01,
    0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xad, 0x23, 0xfa, 0xba, 0xb6, 0x85,
    0xc1, 0x3c, 0x82, 0x41, 0x85, 0x50, 0x76, 0x18, 0xb5, 0xee, 0x94, 0xea,
    0x76, 0x28, 0x50, 0x5c, 0x9f, 0x98, 0xaa, 0xd1, 0xde, 0x0a, 0x88, 0x66,
    0x23, 0x66, 0x69, 0x8c, 0x36, 0xce, 0x52, 0xd6, 0x17, 0x09, 0xb1, 0x36,
    0xd1, 0x41, 0x02, 0x16, 0x6e, 0x81, 0x5e, 0xe8, 0xbe, 0xd5, 0x80, 0xbe,
    0xb7, 0xe3, 0x58, 0xcf, 0xaf, 0x28, 0xd3, 0xf6, 0x4e, 0x52, 0xac, 0xb2,
    0x3e, 0x05, 0xad, 0x58, 0x61, 0xa1, 0x64, 0x86, 0x2b, 0x39, 0x16, 0xea,
    0xdd, 0x5d, 0xcb, 0x0f, 0x88, 0x88, 0xc7, 0xf1, 0x1b, 0x9c, 0x7a, 0x74,
    0x12, 0xee, 0xf0, 0x6c, 0xb5, 0x63, 0x85, 0x65, 0x77, 0xa1, 0x2b, 0xf7,
    0x37, 0xe8, 0xec, 0xa7, 0x3c, 0xfa, 0x3b, 0xe1, 0xce, 0xd8, 0xb9, 0xf3,
    0x05, 0xe0, 0x43, 0x9b, 0xae, 0xdd, 0x53, 0x13, 0xd2, 0xc5, 0x23, 0x36,
    0x35, 0x54, 0xcd, 0x65, 0xc6, 0x51, 0xce, 0x4d, 0x59, 0x7f, 0xbe, 0x4b,
    0xfd, 0x90, 0x63, 0xd2, 0x5b, 0xe1, 0x06, 0xeb, 0x6a, 0x90, 0x7e, 0x7b,
    0x97, 0x87, 0xa8, 0x8b, 0xb0, 0xd0, 0x27, 0xae, 0x36, 0x35, 0xe7, 0xfc,
    0x81, 0x87, 0x07, 0x80, 0xef, 0x44, 0xf3, 0x78, 0xe5, 0x1b, 0x74, 0x39,
    0xc2, 0x78, 0xc0, 0xaf, 0x1d, 0xce, 0xf5, 0x97, 0xc0, 0x58, 0xb3, 0x2c,
    0xac, 0xd6, 0x41, 0x6b, 0x07, 0x11, 0x95, 0xd4, 0x43, 0xd0, 0x54, 0x43,
    0x5b, 0x2f, 0x49, 0x71, 0x3d, 0x18, 0x9d, 0x87, 0xd8, 0xbc, 0xc7, 0x53,
    0x07, 0xbb, 0xb7, 0xa6, 0xbf, 0x1d, 0xce, 0x2f, 0xb2, 0xe3, 0xfd, 0x61,
    0x61, 0xd5, 0x38, 0x0b, 0x9f, 0xf3, 0xb1, 0x6e, 0x8d, 0xb6, 0xb8, 0xf9,
    0x34, 0x9b, 0xf1, 0xa5, 0x70, 0x5f, 0x89, 0x2f, 0x20, 0xca, 0xf5, 0x55,
    0xeb, 0xd3, 0x25, 0x1f, 0x81, 0xce, 0x53, 0x47, 0xf3, 0x51, 0x02, 0x03,
    0x01, 0x00, 0x01, 0x08, 0x00, 0x7f, 0x3c, 0x9a, 0x2e, 0x5b, 0x14, 0x4d,
    0x6a, 0x9e, 0x08, 0xc1, 0xf2, 0xb3, 0xa4, 0xd5, 0xe6, 0x38, 0xd8, 0x9e,
    0x55, 0x81, 0x7e, 0x67, 0xc4, 0xb7, 0xce, 0x8d, 0xde, 0xfb, 0x52, 0x64,
    0x4f, 0xb4, 0x33, 0x47, 0x29, 0x7d, 0x80, 0xca, 0x82, 0xa2, 0x74, 0x81,
    0x1a, 0x1a, 0x68, 0x28, 0xae, 0xc1, 0x21, 0x0f, 0xff, 0x4a, 0x25, 0x27,
    0x52, 0x94, 0xff, 0x16, 0xe7, 0x2d, 0x29, 0xa9, 0x34, 0xc5, 0x30, 0x0f,
    0x12, 0xe3, 0x42, 0x15, 0x9f, 0xb4, 0xb6, 0x7d, 0x29, 0x47, 0x16, 0x3c,
    0x42, 0xbc, 0xd5, 0xe4, 0x3d, 0xab, 0xa8, 0x82, 0x72, 0x1c, 0x68, 0x41,
    0x6f, 0xca, 0x4c, 0x08, 0xc0, 0x04, 0xac, 0x3a, 0x36, 0xad, 0x3c, 0x7d,
    0xef, 0x6f, 0x49, 0x76, 0x81, 0x05, 0xea, 0x4a, 0x72, 0x03, 0x12, 0x38,
    0x57, 0xfa, 0x34, 0x2e, 0xc1, 0x93, 0xb4, 0xf9, 0x9a, 0x24, 0x53, 0x3b,
    0x7f, 0x24, 0x9a, 0x9f, 0x5f, 0x78, 0xf6, 0x3d, 0x49, 0x61, 0x60, 0x25,
    0x8f, 0xc9, 0x70, 0xd4, 0xa9, 0x4c, 0xf3, 0x2d, 0x99, 0xee, 0x02, 0x7f,
    0xd6, 0xa8, 0x05, 0x0c, 0x04, 0x29, 0xbf, 0xd7, 0x64, 0x22, 0x19, 0x34,
    0xc3, 0x8b, 0x8f, 0x4e, 0x46, 0xda, 0x3d, 0x6b, 0x78, 0xa2, 0x3f, 0x84,
    0xe0, 0xa6, 0x6a, 0xdc, 0xa4, 0x51, 0xfd, 0xd5, 0xab, 0x92, 0x40, 0xea,
    0x8c, 0x41, 0x1d, 0x99, 0x45, 0x43, 0x2f, 0xcf, 0x09, 0xd2, 0x08, 0xb3,
    0x28, 0x40, 0xb7, 0x21, 0x76, 0x58, 0x8e, 0x94, 0xda, 0xd2, 0x43, 0x4d,
    0x66, 0xef, 0x02, 0x1a, 0x4a, 0x12, 0x57, 0x4a, 0xb7, 0x43, 0x62, 0xf9,
    0x92, 0xf7, 0x0e, 0x7b, 0x45, 0x03, 0x0b, 0x14, 0x62, 0x35, 0x02, 0xc1,
    0x33, 0x91, 0x97, 0x57, 0xc4, 0x8e, 0x46, 0xea, 0x38, 0x40, 0x49, 0x69,
    0x4c, 0x28, 0xab, 0xbb, 0xaa, 0x3e, 0x54, 0x01, 0x4a, 0xf7, 0x72, 0xdc,
    0x8d, 0x26, 0xc0, 0x36, 0x53, 0x88, 0x0c, 0x1b, 0xa2, 0xcc, 0x96, 0x5e,
    0x2b, 0x89, 0xaa,
};

// Empty while the built-in master is in force.
std::vector<uint8_t> s_Master;

using KeyRecordBytes::Reader;
using KeyRecordBytes::Writer;

// The length calculation, the writer and the signed content all take the version from here, so
// they agree on which fields exist. Whatever is not 3, including the 0 of a zeroed record, is
// treated as 2.
uint8_t WrittenVersion(const ComPublicKey *key)
{
    return key->version == 3 ? 3 : 2;
}

// Goes by the size code, not by isSigned. A true result also means that the code is a usable index
// into ComKey_Sign_Size_Value.
bool HasSignature(const ComPublicKey *key)
{
    return key->signatureSize == 1 || key->signatureSize == 2;
}

// The bound keeps the result at 64 or less even if the terminator is missing, so it fits the
// single length byte and the space reserved in kMaxForm and in the signed content.
uint32_t MailLength(const ComPublicKey *key)
{
    return (uint32_t)strnlen(key->mail, ComPublicKey_MailMax);
}

// The public DER of the record's key; 0, or -1 when it does not export.
int ExportDer(const ComPublicKey *key, uint8_t *der, uint32_t *length)
{
    return ComKey_ToBytes(key->key, ComKey_Export_Public, der, kDerRoom, length) == 0 ? 0 : -1;
}

// Has to count the same fields that ComPublicKey_ToBytes writes, because that function compares
// its cursor with this result.
uint32_t BodyLength(const ComPublicKey *key, uint32_t derLength)
{
    // The 31 fixed bytes are the id (16), mail length (1), expiry (8), key bits (2), key length
    // (2) and signature bits (2). The built-in master gives 270 + 31, plus 12 for its mail, 1 for
    // the key type and 16 + 256 for the signature: 586, which is the 0x024a in its header.
    uint32_t n = derLength + 31;
    n += MailLength(key);
    if (WrittenVersion(key) == 3)
        n += 1;
    if (HasSignature(key))
        n += 16 + ComKey_Sign_Size_Value[key->signatureSize];
    return n;
}

// The result 0 means an unsupported size. A signature size of 0 bits is legal and means unsigned,
// so the reader tests for that before it calls this.
int SizeCodeFromBits(uint16_t bits)
{
    if (bits == 1024)
        return 1;
    if (bits == 2048)
        return 2;
    return 0;
}

std::string CertFolder()
{
    return Platform_Path(kCertFolder);
}

// ComPublicKey_GetPath returns the shared g_StringBuffer. Copying it into a string keeps the path
// intact when a later call reuses that buffer.
std::string OwnPath(const ComPublicKey *key)
{
    return ComPublicKey_GetPath(key->id.text);
}

// A file that does not read as a key record is kept aside as "<path>.bad"
// (".bad.1", ... when taken), never deleted: it may be the unit's only copy of
// its device certificate. The name is free again for a fresh copy.
void SetAsideDamaged(const char *path)
{
    // Receives the name that was actually chosen, for the log line. A failed move is logged and
    // not reported to the caller, whose own return code stays the same either way.
    char aside[1100];
    if (File_SetAside(path, ".bad", aside, sizeof aside) == 0)
        PUBKEY_LOG(VLOG_WRN, "Set the damaged key file %s aside as %s", path, aside);
    else
        PUBKEY_LOG(VLOG_ERR, "Failed to set the damaged key file %s aside", path);
}

// A scratch copy is promoted only when it holds a whole key record.
bool CompleteKeyFile(const char *scratch, void *)
{
    uint32_t size = 0;
    uint8_t *bytes = static_cast<uint8_t *>(File_ReadAllToHeap(scratch, kMaxFileRead, &size));
    if (!bytes)
        return false;
    ComPublicKey probe;
    // The probe is opened without an id, so it loads nothing by itself and does not lead back into
    // ComPublicKey_LoadFromFile, which is the caller of this check.
    bool whole = ComPublicKey_Initialize(&probe, nullptr, 0) == 0 && ComPublicKey_FromBytes(&probe, bytes, &size) >= 0;
    ComPublicKey_Dispose(&probe);
    WAllocator_Free(bytes);
    return whole;
}

void PrintHex(const char *label, const uint8_t *bytes, uint32_t n)
{
    std::printf("%s (%" PRIu32 " bytes):", label, n);
    // A line break comes before byte 0 and then before each 32nd byte, so 33 bytes print as one
    // full row and a row of one.
    for (uint32_t i = 0; i < n; i++)
        std::printf("%s%02x", i % 32 == 0 ? "\n  " : "", bytes[i]);
    std::printf("\n");
}

}  // namespace

// ---- the master key ------------------------------------------------------------------

const uint8_t *ComPublicKey_GetMasterRecord(uint32_t *length)
{
    if (s_Master.empty()) {
        if (length)
            *length = (uint32_t)sizeof(kBuiltInMaster);
        return kBuiltInMaster;
    }
    if (length)
        *length = (uint32_t)s_Master.size();
    return s_Master.data();
}

int ComPublicKey_SetMasterRecord(const uint8_t *bytes, uint32_t length)
{
    if (!bytes || length == 0) {
        // Swapping with an empty vector also gives the memory back, which clear() need not do. An
        // empty s_Master is what selects the built-in record.
        std::vector<uint8_t>().swap(s_Master);
        return 0;
    }
    try {
        // The source must not lie inside s_Master itself, since assign does not allow a range from
        // its own vector. A pointer from ComPublicKey_GetMasterRecord therefore needs a copy
        // first.
        s_Master.assign(bytes, bytes + length);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

namespace {

// Why a master file's bytes cannot serve as the master: 0 when they can.
int CheckMasterBytes(const uint8_t *bytes, uint32_t size, uuid *id)
{
    ComPublicKey probe;
    if (ComPublicKey_Initialize(&probe, nullptr, 0) < 0) {
        ComPublicKey_Dispose(&probe);
        return -5;
    }
    uint32_t used = size;
    int result = 0;
    // ComPublicKey_FromBytes accepts extra bytes after a record, as in a stream, and reports how
    // many it used. Comparing that with the file size refuses a master file with anything
    // appended.
    if (ComPublicKey_FromBytes(&probe, bytes, &used) < 0 || used != size)
        result = -2;
    else if (bytes[0] != 3 || probe.keySize != 2)
        result = -3;
    else if (!probe.isSigned || !probe.selfSigned || !probe.verified)
        result = -4;
    else
        uuid_Copy(id, &probe.id);
    ComPublicKey_Dispose(&probe);
    return result;
}

// Each text completes the log sentence in ComPublicKey_LoadMasterFile after the file path. The
// default case serves -5.
const char *MasterFileFault(int result)
{
    switch (result) {
    case -1:
        return "does not read";
    case -2:
        return "is not one whole key record";
    case -3:
        return "is not a version-3 record of a 2048-bit key";
    case -4:
        return "is not signed by its own key";
    default:
        return "out of memory";
    }
}

}  // namespace

int ComPublicKey_LoadMasterFile(void)
{
    const std::string path = Platform_Path(ComPublicKey_MasterFile);
    struct stat st;
    // Only a plain absence counts as "no file". Another stat error, such as a denied folder, goes
    // on with result -1 and is logged.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return 1;
    // A folder, pipe or device is not opened at all, since reading from a pipe could block the
    // start. stat follows links, so a link to a regular file is accepted.
    const bool plain = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    uuid id;
    uuid_Clear(&id);
    int result = -1;
    uint32_t size = 0;
    uint8_t *bytes = plain ? static_cast<uint8_t *>(File_ReadAllToHeap(path.c_str(), kMaxFileRead, &size)) : nullptr;
    if (bytes) {
        result = CheckMasterBytes(bytes, size, &id);
        // The master is replaced only after the bytes have passed the check. It takes a copy, so
        // the heap area can be freed straight afterwards.
        if (result == 0 && ComPublicKey_SetMasterRecord(bytes, size) != 0)
            result = -5;
        WAllocator_Free(bytes);
    }
    if (result == 0) {
        PUBKEY_LOG(VLOG_INF, "Master key %s from %s", id.text, path.c_str());
    } else {
        uuid current;
        // Cleared first so that the log line has a defined text even when the configured record is
        // too short to yield an id.
        uuid_Clear(&current);
        (void)ComPublicKey_GetMasterUUID(&current);
        PUBKEY_LOG(VLOG_ERR, "The master key file %s %s; the master stays %s", path.c_str(),
                   MasterFileFault(result), current.text);
    }
    return result;
}

int ComPublicKey_GetMasterUUID(uuid *out)
{
    if (!out)
        return -1;
    uint32_t length = 0;
    const uint8_t *record = ComPublicKey_GetMasterRecord(&length);
    // The id follows the version byte and the two length bytes, so it occupies bytes 3 to 18 and
    // 19 bytes are enough. The rest of the record is not looked at, which means that an id can be
    // returned for a record that does not parse.
    if (length < 19)
        return -1;
    uuid_Set(out, record + 3);
    return 0;
}

// ---- life cycle ----------------------------------------------------------------------

namespace {

// The built-in master key for its own id, else the id's certificate file.
int LoadStored(void *record)
{
    ComPublicKey *key = static_cast<ComPublicKey *>(record);
    uuid master;
    // The id in the record has to be set before this runs. The master id is compared first, so a
    // certificate file carrying the same name is not consulted for it.
    if (ComPublicKey_GetMasterUUID(&master) == 0 && uuid_Compare(&master, &key->id) == 0) {
        uint32_t length = 0;
        const uint8_t *bytes = ComPublicKey_GetMasterRecord(&length);
        int r = ComPublicKey_FromBytes(key, bytes, &length);
        if (r < 0) {
            PUBKEY_LOG(VLOG_ERR, "ComPublicKey_FromBytes(masterkey): %i", r);
            return -3;
        }
        return 0;
    }
    // The individual file errors are folded into 1. A missing or damaged certificate is thus an
    // ordinary "nothing loaded", while a master that does not parse is a real failure.
    return ComPublicKey_LoadFromFile(key, nullptr) == 0 ? 0 : 1;
}

const KeyRecordLife::Variant s_Life = {
    .tag = s_Tag,        // log tag of the shared steps
    .Load = LoadStored,  // the master key or the id's certificate file
};

}  // namespace

// Meant for a record that holds no key: the clearing overwrites the key pointer without freeing
// it, so a record in use has to go through ComPublicKey_Dispose first. Clearing also resets the
// allocated flag, which keeps Dispose from freeing a record on the caller's stack.
int ComPublicKey_Initialize(ComPublicKey *key, const char *id, uint8_t expectedType)
{
    if (!key)
        return -1;
    // Cleared before anything can fail, so that Dispose is always safe.
    std::memset(key, 0, sizeof(*key));
    uuid_Clear(&key->id);
    uuid_Clear(&key->signer);
    key->version = 2;
    key->keyType = expectedType;
    return KeyRecordLife::Open(s_Life, key, {&key->id, &key->keyType, &key->key}, id, expectedType);
}

int ComPublicKey_InitializePtr(const char *id, uint8_t expectedType, ComPublicKey **out)
{
    return KeyRecordLife::InitializePtr(ComPublicKey_Initialize, ComPublicKey_Dispose, id, expectedType, out);
}

void ComPublicKey_Dispose(ComPublicKey *key)
{
    if (!key)
        return;
    // The key goes first because its pointer lives in the record, which the next step may free.
    // After that step an allocated record's address is dead; ComPublicKey_DisposePtr also clears
    // the caller's holder.
    ComKey_DisposePtr(&key->key);
    if (key->allocated)
        WAllocator_Free(key);
}

void ComPublicKey_DisposePtr(ComPublicKey **holder)
{
    KeyRecordLife::DisposePtr(ComPublicKey_Dispose, holder);
}

// ---- fields --------------------------------------------------------------------------

int ComPublicKey_IsValid(const ComPublicKey *key)
{
    if (!key || !key->key)
        return 0;
    // A ComKey may exist without key material in it, so the type is checked as well as the
    // pointer. Private keys count as valid: signers hold them, and the byte form still exports
    // just the public part.
    int type = key->key->key.type;
    return type == PK_PUBLIC || type == PK_PRIVATE ? 1 : 0;
}

ComKey *ComPublicKey_GetKey(const ComPublicKey *key)
{
    return ComPublicKey_IsValid(key) ? key->key : nullptr;
}

// The version decides which fields the signature covers, so it has to be chosen before signing.
// Moving a signed record from 2 to 3 adds the mail and key type to the checked content, and the
// old signature no longer matches.
int ComPublicKey_SetVersion(ComPublicKey *key, uint8_t version)
{
    if (!key || (version != 2 && version != 3))
        return -1;
    key->version = version;
    return 0;
}

int ComPublicKey_SetMail(ComPublicKey *key, const char *mail)
{
    if (!key || !mail)
        return -1;
    // Looking at 65 characters is enough to tell a mail that fits from one that is too long,
    // without running through an endless text. The array has 65 places, so 64 characters and the
    // terminator just fit.
    size_t n = strnlen(mail, ComPublicKey_MailMax + 1);
    if (n > ComPublicKey_MailMax)
        return -1;
    // In version 3 the mail is part of the signed content, so it has to be set before
    // ComPublicKey_Sign.
    std::memcpy(key->mail, mail, n);
    key->mail[n] = '\0';
    return 0;
}

// ---- byte form -----------------------------------------------------------------------

uint32_t ComPublicKey_GetBytesSize(const ComPublicKey *key)
{
    if (!ComPublicKey_IsValid(key))
        return 0;
    uint8_t der[kDerRoom];
    uint32_t k = 0;
    // If the export fails, the DER length remembered from the last read stands in, so the result
    // is then an estimate and not proof that ComPublicKey_ToBytes will succeed.
    if (ExportDer(key, der, &k) != 0)
        k = key->keyLength;
    return BodyLength(key, k);
}

int ComPublicKey_ToBytes(const ComPublicKey *key, uint8_t *out, uint32_t *length)
{
    if (!ComPublicKey_IsValid(key))
        return -1;
    uint8_t der[kDerRoom];
    uint32_t k = 0;
    // The size code is checked here because it indexes ComKey_Size_Value further down.
    if (ExportDer(key, der, &k) != 0 || (key->keySize != 1 && key->keySize != 2))
        return -4;
    uint32_t n = BodyLength(key, k);
    // The 5 bytes around the body are the version (1), the body length (2) and the CRC (2).
    uint32_t total = n + 5;
    // The room is checked before the first byte is written, so the writer below needs no check per
    // field and a refused call leaves the area untouched.
    if (!out || !length || *length < total)
        return -3;

    uint8_t version = WrittenVersion(key);
    uint32_t m = MailLength(key);
    Writer w = KeyRecordBytes::BeginEnvelope(out);
    w.Bytes(key->id.data, 16);
    w.U8((uint8_t)m);
    w.Bytes(key->mail, m);
    if (version == 3)
        w.U8(key->keyType);
    w.U64(key->expiry);
    w.U16(ComKey_Size_Value[key->keySize]);
    w.U16((uint16_t)k);
    w.Bytes(der, k);
    if (HasSignature(key)) {
        w.U16(ComKey_Size_Value[key->signatureSize]);
        w.Bytes(key->signer.data, 16);
        w.Bytes(key->signature, ComKey_Sign_Size_Value[key->signatureSize]);
    } else {
        w.U16(0);
    }
    // Cross-checks BodyLength against what was really written: 3 header bytes plus n, then the
    // CRC. For the built-in master that is 589 and then 591. A field added to one side and not the
    // other ends here with -5.
    if (w.pos != n + 3 || KeyRecordBytes::SealEnvelope(&w, version, kCrcInitial) != total)
        return -5;
    *length = total;
    return (int)total;
}

int ComPublicKey_ToBuffer(const ComPublicKey *key, Buffer *b, uint32_t *outLength)
{
    if (!ComPublicKey_IsValid(key))
        return -1;
    if (!b)
        return -3;
    uint32_t total = ComPublicKey_GetBytesSize(key) + 5;
    uint32_t room = b->capacity - b->written;
    if (!b->memory || room < total) {
        // Memory that the buffer does not own cannot be reallocated, so such a buffer is treated
        // as fixed even when it is marked growable.
        if (!b->growable || (b->memory && !b->ownsMemory))
            return -3;
        // Asks for just the shortfall: a form of 591 bytes with 200 bytes of room requests 391
        // more. The room is worked out again afterwards, and writePtr is read after the growth
        // because the memory may have moved.
        if (Buffer_Expand(b, total - room) != 0)
            return -4;
        room = b->capacity - b->written;
    }
    uint32_t length = room;
    if (ComPublicKey_ToBytes(key, b->writePtr, &length) < 0)
        return -5;
    // The cursor moves after the whole form has been written, so a failure in ComPublicKey_ToBytes
    // leaves the buffer's written count as it was.
    if (Buffer_ForwardWrite(b, length) != 0)
        return -6;
    if (outLength)
        *outLength = length;
    return 0;
}

int ComPublicKey_FromBytes(ComPublicKey *key, const uint8_t *bytes, uint32_t *length)
{
    if (!key || !bytes || !length)
        return -1;
    uint8_t version = 0;
    uint16_t n = 0;
    // Checks the length, version and CRC and yields the codes -1 to -4, so the field reads below
    // work on a body that arrived intact.
    const int opened = KeyRecordBytes::OpenEnvelope(bytes, *length, kCrcInitial, &version, &n);
    if (opened != 0)
        return opened;

    // Everything is read into locals first: a record that fails to read keeps
    // what it held.
    Reader r{bytes + 3, n, 0, true};
    const uint8_t *id = r.Take(16);
    char mail[ComPublicKey_MailMax + 1] = {0};
    if (version >= 2) {
        uint8_t m = r.U8();
        const uint8_t *text = r.Take(m);
        if (!r.ok)
            return -10;
        // A version-2 signature does not cover the mail, so an overlong one is dropped and the
        // record holds "". With 70 characters, the reader has already moved past them and the next
        // field still lines up. In version 3 the mail is signed, and dropping it would make the
        // signature fail, so the record is refused.
        if (m > ComPublicKey_MailMax) {
            if (version == 3)
                return -11;
        } else {
            std::memcpy(mail, text, m);
        }
    }
    // Versions 1 and 2 carry no key type, so they read as 0, unknown.
    uint8_t keyType = version == 3 ? r.U8() : 0;
    uint64_t expiry = r.U64();
    uint16_t bits = r.U16();
    if (!r.ok)
        return -10;
    int keySize = SizeCodeFromBits(bits);
    if (keySize == 0)
        return -5;
    uint16_t k = r.U16();
    const uint8_t *der = r.Take(k);
    if (!r.ok)
        return -10;

    // From here until it is stored in the record, the imported key belongs to this function, and
    // each early return has to dispose it.
    ComKey *imported = nullptr;
    if (ComKey_InitializePtr(&imported) != 0)
        return -6;
    // A certificate carries a public key; private DER has no place here.
    if (ComKey_FromBytes(imported, der, k) != 0 || imported->key.type != PK_PUBLIC) {
        ComKey_DisposePtr(&imported);
        return -7;
    }

    uint16_t signatureBits = r.U16();
    int signatureSize = 0;
    // r.ok is tested first so that a body ending before this field is reported as -10 further down
    // and not as a bad signature size.
    if (r.ok && signatureBits != 0) {
        signatureSize = SizeCodeFromBits(signatureBits);
        if (signatureSize == 0) {
            ComKey_DisposePtr(&imported);
            return -8;
        }
    }
    const uint8_t *signer = nullptr;
    const uint8_t *signature = nullptr;
    if (signatureSize != 0) {
        signer = r.Take(16);
        signature = r.Take(ComKey_Sign_Size_Value[signatureSize]);
    }
    if (!r.ok) {
        ComKey_DisposePtr(&imported);
        return -10;
    }

    // The record is changed from this point on, after the last check that can refuse the input.
    // The old key is freed and the imported one passes to the record.
    ComKey_DisposePtr(&key->key);
    key->key = imported;
    // Version 1 has no mail and no key type, and its signed content is the same as that of version
    // 2, so it can be held and written as 2.
    key->version = version == 1 ? 2 : version;
    uuid_Set(&key->id, id);
    std::memcpy(key->mail, mail, sizeof(key->mail));
    key->keyType = keyType;
    key->expiry = expiry;
    key->keySize = keySize;
    key->keyLength = k;
    // The flags of the previous content are dropped, or a record loaded over a verified one would
    // count as verified too.
    key->isSigned = 0;
    key->verified = 0;
    key->selfSigned = 0;
    key->signatureSize = signatureSize;
    std::memset(key->signature, 0, sizeof(key->signature));
    if (signatureSize != 0) {
        uuid_Set(&key->signer, signer);
        std::memcpy(key->signature, signature, ComKey_Sign_Size_Value[signatureSize]);
        key->isSigned = 1;
        // Has to come after the id, mail, version, expiry and key are stored, because the check
        // rebuilds the signed content from the record. The result is ignored on purpose: a record
        // whose self-signature fails still loads, with isSigned 1 and verified and selfSigned 0.
        // For another signer, the caller has to run ComPublicKey_Verify with that signer's key.
        if (uuid_Compare(&key->signer, &key->id) == 0)
            (void)ComPublicKey_Verify(key, key->key);
    } else {
        uuid_Clear(&key->signer);
    }
    // The length field is what frames the record in a stream.
    *length = (uint32_t)n + 5;
    return (int)*length;
}

int ComPublicKey_FromBuffer(ComPublicKey *key, Buffer *b)
{
    if (!b || !b->readPtr)
        return -1;
    uint32_t length = b->unread;
    if (ComPublicKey_FromBytes(key, b->readPtr, &length) < 0)
        return -1;
    // Advances by the length of this record and not by all unread bytes, so records that follow
    // each other in one buffer can be read by repeated calls.
    if (Buffer_ForwardRead(b, length) != 0)
        return -2;
    return 0;
}

// The destination gets a ComKey of its own, so the two records can be disposed independently. Just
// the public half travels, even from a private source. The verified flag is worked out anew: a
// copy of a record signed by another key starts unverified.
int ComPublicKey_Copy(ComPublicKey *destination, const ComPublicKey *source)
{
    if (!destination || !source)
        return -2;
    Buffer b;
    // 1024 bytes already exceed the largest form of 643, so growing is a reserve.
    if (Buffer_Allocate(&b, 1024, 1) != 0)
        return -1;
    int result = 0;
    int w = ComPublicKey_ToBuffer(source, &b, nullptr);
    if (w == -4)
        result = -1;
    else if (w != 0)
        result = -2;
    else if (ComPublicKey_FromBuffer(destination, &b) != 0)
        result = -3;
    else
        destination->keyType = source->keyType;
    Buffer_Free(&b);
    return result;
}

// ---- signatures ----------------------------------------------------------------------

int ComPublicKey_SignVerify(ComPublicKey *key, int sign, uint64_t expiry, const uuid *signerId,
                            const ComKey *signerKey)
{
    if (!ComPublicKey_IsValid(key))
        return -1;
    uint8_t der[kDerRoom];
    uint32_t k = 0;
    if (ExportDer(key, der, &k) != 0)
        return -2;
    // Verification needs both the flag and a usable size code, since the code indexes the
    // signature length table below.
    if (!sign && (!key->isSigned || !HasSignature(key)))
        return -5;

    // The signed content: id, [mail length, mail, key type], stamp, key DER.
    uint8_t content[16 + 1 + ComPublicKey_MailMax + 1 + 8 + kDerRoom];
    Writer w{content, 0};
    w.Bytes(key->id.data, 16);
    // Signing and verifying share this block, so both build identical bytes. Any change to the
    // fields or their order invalidates the signatures already issued, including that of the
    // built-in master. In version 2 the mail and key type stay outside the signature.
    if (WrittenVersion(key) == 3) {
        uint32_t m = MailLength(key);
        w.U8((uint8_t)m);
        w.Bytes(key->mail, m);
        w.U8(key->keyType);
    }
    // When signing, the new stamp goes into the content before it is stored in the record, so a
    // failed signature leaves the old expiry in place.
    w.U64(sign ? expiry : key->expiry);
    w.Bytes(der, k);

    if (sign) {
        if (!signerId)
            return -3;
        // The signature is made in a local area and its length checked first. This is what keeps
        // the record unchanged on -3 and -4.
        uint8_t signature[sizeof(key->signature)];
        uint32_t length = sizeof(signature);
        if (ComKey_CreateSignature(signerKey, content, w.pos, signature, &length) != 0)
            return -3;
        // The length comes from the signer's key, not from this record's key: a 1024-bit
        // certificate signed by a 2048-bit key gets 256 bytes and code 2.
        int code = length == 128 ? 1 : length == 256 ? 2 : 0;
        if (code == 0)
            return -4;
        key->expiry = expiry;
        // A signature of 128 bytes fills half of the array. Clearing it first keeps the tail of a
        // longer, earlier one from remaining.
        std::memset(key->signature, 0, sizeof(key->signature));
        std::memcpy(key->signature, signature, length);
        key->signatureSize = code;
        uuid_Copy(&key->signer, signerId);
        key->isSigned = 1;
        // A new signature has not been checked by anyone yet.
        key->verified = 0;
    } else {
        if (ComKey_VerifySignature(signerKey, content, w.pos, key->signature,
                                   ComKey_Sign_Size_Value[key->signatureSize]) != 0)
            return -6;
        key->verified = 1;
    }
    // Set after both branches, because signing has just replaced the signer id. A failed
    // verification has already returned and does not get here.
    key->selfSigned = uuid_Compare(&key->signer, &key->id) == 0 ? 1 : 0;
    return 0;
}

int ComPublicKey_Sign(ComPublicKey *key, uint64_t expiry, const uuid *signerId, const ComKey *signerKey)
{
    return ComPublicKey_SignVerify(key, 1, expiry, signerId, signerKey);
}

int ComPublicKey_Verify(ComPublicKey *key, const ComKey *signerKey)
{
    return ComPublicKey_SignVerify(key, 0, 0, nullptr, signerKey);
}

// ---- files -------------------------------------------------------------------------

int ComPublicKey_Load(ComPublicKey *key)
{
    return ComPublicKey_LoadFromFile(key, nullptr);
}

int ComPublicKey_LoadFromFile(ComPublicKey *key, const char *path)
{
    if (!key)
        return -1;
    // Without a path, the file name comes from the record's id, so the id has to be set before the
    // call.
    std::string p = path ? std::string(path) : OwnPath(key);
    // Runs before the file is looked at, so that a complete scratch copy takes part in this same
    // load.
    File_RecoverTmpWith(p.c_str(), CompleteKeyFile, nullptr);
    // A folder in the file's place holds no key: it is set aside like an
    // empty file, so that the file can be made again.
    struct stat st;
    if (stat(Folder_GetFullPath(p.c_str()), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetAsideDamaged(p.c_str());
        return -2;
    }
    FILE *f = nullptr;
    if (File_Open(&f, p.c_str(), "rb") != 0)
        return -1;
    int64_t size = File_GetSize(f);
    // The file is closed before it is moved aside, here and in the branches below.
    if (size == 0) {
        File_Close(f);
        SetAsideDamaged(p.c_str());
        return -2;
    }
    if (size < 0) {
        File_Close(f);
        return -4;
    }
    if (size > (int64_t)kMaxFileRead) {
        // No key record is this long: whatever was appended, the file is not
        // the one the unit wrote.
        File_Close(f);
        PUBKEY_LOG(VLOG_WRN, "The key file %s holds %lld bytes, more than any key record", p.c_str(),
                   (long long)size);
        SetAsideDamaged(p.c_str());
        return -5;
    }
    uint32_t want = (uint32_t)size;
    std::vector<uint8_t> area(want);
    int got = File_ReadAll(f, area.data(), want);
    File_Close(f);
    // A failed read says nothing about the content, so the file stays where it is and a later
    // attempt can succeed.
    if (got < 0 || (uint32_t)got != want)
        return -4;
    uint32_t length = want;
    if (ComPublicKey_FromBytes(key, area.data(), &length) < 0) {
        SetAsideDamaged(p.c_str());
        return -5;
    }
    return 0;
}

int ComPublicKey_Save(const ComPublicKey *key)
{
    return ComPublicKey_SaveToFile(key, nullptr);
}

int ComPublicKey_SaveToFile(const ComPublicKey *key, const char *path)
{
    if (!key)
        return -2;
    std::string p = path ? std::string(path) : OwnPath(key);
    // The limit applies to the resolved path: 255 characters pass, 256 do not.
    if (p.size() >= 256)
        return -4;
    uint8_t area[kMaxForm];
    uint32_t length = sizeof(area);
    // The record is serialised before the disk is touched, so one without a byte form leaves the
    // existing file alone.
    if (ComPublicKey_ToBytes(key, area, &length) < 0)
        return -2;
    // The folder is created for the record's own path only; a given path needs an existing folder.
    // The result is ignored because a missing folder makes the write below fail with -3.
    if (!path)
        (void)Folder_Create(CertFolder().c_str());
    if (File_WriteAtomicTmp(p.c_str(), area, (int)length) != 0)
        return -3;
    return 0;
}

const char *ComPublicKey_GetPath(const char *idText)
{
    // A missing id gives "<folder>/.public". The id text must not itself lie in g_StringBuffer,
    // since the output would overwrite it while it is being read.
    std::snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s/%s.public", CertFolder().c_str(),
                  idText ? idText : "");
    return g_StringBuffer;
}

// ---- fingerprints and look-ups --------------------------------------------------------

int ComPublicKey_GetHash(const ComPublicKey *key, uint8_t out[16])
{
    if (!out)
        return -1;
    std::memset(out, 0, 16);
    uint8_t area[kMaxForm];
    uint32_t length = sizeof(area);
    // The digest covers the signature and expiry too, so signing a record again changes it. A file
    // saved from the same record has the same bytes and therefore the same MD5 in
    // ComPublicKey_GetHashFromFile.
    if (ComPublicKey_ToBytes(key, area, &length) < 0)
        return -1;
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, area, length);
    MD5_Final(out, &ctx);
    return 0;
}

int ComPublicKey_GetHashFromFile(const char *idText, uint8_t out[16])
{
    // Copied out of g_StringBuffer before File_Hash runs, in case that buffer is used again.
    std::string p = ComPublicKey_GetPath(idText);
    return File_Hash(nullptr, p.c_str(), out);
}

int ComPublicKey_ValidateHashFromFile(const char *idText, const uint8_t expected[16])
{
    uint8_t digest[16];
    // A missing or unreadable file gives the same -1 as a different digest, so the caller cannot
    // tell the two apart.
    if (!expected || ComPublicKey_GetHashFromFile(idText, digest) != 0)
        return -1;
    return std::memcmp(digest, expected, 16) == 0 ? 0 : -1;
}

int ComPublicKey_MailToID(const char *mail, uuid *out)
{
    if (!mail || !out)
        return 1;
    // One record serves the whole search; a successful load frees the key of the file before it.
    ComPublicKey work;
    if (ComPublicKey_Initialize(&work, nullptr, 0) < 0) {
        ComPublicKey_Dispose(&work);
        return -1;
    }
    int result = 1;
    std::string folder = CertFolder();
    FolderListing listing;
    if (Folder_Open(&listing, folder.c_str()) == 0) {
        // The step to the next item sits in the loop header so that the continue statements below
        // still advance the listing.
        for (; result != 0 && Folder_HasNext(&listing); Folder_Next(&listing)) {
            FolderItem item;
            if (Folder_ReadItem(&listing, &item) != 0 || item.isDirectory)
                continue;
            size_t len = std::strlen(item.name);
            // ".public" has 7 characters, so 8 is the shortest name with something before it. The
            // test also keeps the subtraction from going below zero: "a.public" passes and
            // ".public" alone is skipped.
            if (len < 8 || std::strcmp(item.name + len - 7, ".public") != 0)
                continue;
            // The mail is compared only after a successful load, because a failed one leaves the
            // previous file's data in work. The comparison respects case, and an empty search text
            // matches the first record without a mail.
            if (ComPublicKey_LoadFromFile(&work, item.path) == 0 && std::strcmp(work.mail, mail) == 0) {
                uuid_Copy(out, &work.id);
                result = 0;
            }
        }
    }
    Folder_Close(&listing);
    ComPublicKey_Dispose(&work);
    return result;
}

// ---- diagnostics -------------------------------------------------------------------

void ComPublicKey_Printf(void *unused, const ComPublicKey *key)
{
    (void)unused;
    if (!key) {
        std::printf("ComPublicKey: none\n");
        return;
    }
    std::printf("ComPublicKey %s: version %u, mail \"%s\", key type %u, expiry %" PRIu64
                ", size %s, signed %d, verified %d, self-signed %d\n",
                key->id.text, (unsigned)key->version, key->mail, (unsigned)key->keyType, key->expiry,
                key->keySize >= 0 && key->keySize <= 2 ? ComKey_Size_Pri[key->keySize] : "?",
                (int)key->isSigned, (int)key->verified, (int)key->selfSigned);
    // Decided by the size code, so the table lookup for the signature length stays in range even
    // when the flags say otherwise.
    if (HasSignature(key)) {
        std::printf("signer %s\n", key->signer.text);
        PrintHex("signature", key->signature, ComKey_Sign_Size_Value[key->signatureSize]);
    }
    uint8_t der[kDerRoom];
    uint32_t k = 0;
    // Prints the exported public DER, so a record holding a private key does not reveal it here.
    if (ComPublicKey_IsValid(key) && ExportDer(key, der, &k) == 0)
        PrintHex("key", der, k);
}
