// Writes the seed corpora of the fuzz targets from the system's own encoders:
// frames that a peer's device stack sends to the unit's (requests, segments,
// encrypted and signed messages, the session and device methods), key and
// certificate records signed with the fuzz keys, commissioning verifiers,
// typed values in their text and wire forms, DNS and mDNS messages from the
// DNS message builder, and the texts, stored documents and server replies the
// other readers take. Run once
// after a change of a target's input layout (the seeds are committed):
//
//     build-fuzz/SeedWriter fuzz/corpus
//
// It works in a temporary data volume of its own, like the targets.

// fuzz-layer: core

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/FileEEPROM.h"
#include "Libs/File.h"
#include "Libs/OptimumStart/OptimumStart_Plan.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/UDP/Vesk_MDNS_Record.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/base64.h"
#include "Libs/TrustLabels.h"
#include "Libs/crc.h"
#include "Libs/crypto.h"
#include "Libs/hex.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "VeskCore.h"
#include "VeskCore_Config.h"
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "fuzz/FuzzBundles.h"
#include "fuzz/FuzzKeys.h"
#include "fuzz/FuzzStack.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace fuzzkeys;
using namespace fuzzstack;

std::string s_root;  // the corpus folder

// An input under construction, in the layouts the targets read.
struct Input {
    std::string bytes;
    Input &U8(uint8_t v)
    {
        bytes += (char)v;
        return *this;
    }
    Input &U16(uint16_t v) { return U8((uint8_t)(v >> 8)).U8((uint8_t)v); }
    Input &U32(uint32_t v) { return U16((uint16_t)(v >> 16)).U16((uint16_t)v); }
    Input &U64(uint64_t v) { return U32((uint32_t)(v >> 32)).U32((uint32_t)v); }
    Input &Raw(const std::string &s)
    {
        bytes += s;
        return *this;
    }
    Input &Piece(const std::string &s) { return U16((uint16_t)s.size()).Raw(s); }
};

void Seed(const char *target, const char *name, const std::string &bytes)
{
    const std::string folder = s_root + "/" + target;
    (void)mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
    printf("%-20s %-24s %5zu bytes\n", target, name, bytes.size());
}

uint64_t Now()
{
    uint64_t now = 0;
    (void)Platform_ReadMonotonicClock(&now);
    return now;
}

// ---- the device stack -------------------------------------------------------------------

// A peer and the unit joined in memory: the peer's frames to the unit are
// written down as a stack input (one byte of tens of ms since the last frame,
// the 16-bit-led body); the unit's answers reach the peer unrecorded.
struct Exchange {
    FuzzStack unit, peer;
    Input input;
    int quiet = 0;  // passes since the last recorded frame

    Exchange()
    {
        unit.Start(kDeviceId, nullptr, kPeerId);
        peer.Start(kPeerId, kDeviceId, kDeviceId);
        input.U8(0);
    }
    ~Exchange()
    {
        peer.Stop();
        unit.Stop();
    }

    void Pass()
    {
        PlatformClock_Advance(10);
        quiet++;
        peer.Work(Now());
        std::vector<std::string> toUnit, toPeer;
        peer.Send(Now(), &toUnit);
        for (const std::string &frame : toUnit) {
            input.U8((uint8_t)(quiet > 127 ? 127 : quiet)).Piece(frame);
            quiet = 0;
            (void)unit.Receive(frame.data(), (uint32_t)frame.size(), Now());
        }
        unit.Work(Now());
        unit.Send(Now(), &toPeer);
        for (const std::string &frame : toPeer)
            (void)peer.Receive(frame.data(), (uint32_t)frame.size(), Now());
    }
    void Run(int passes)
    {
        for (int i = 0; i < passes; i++)
            Pass();
    }
};

json_t *Body()
{
    return json_pack("{s:s, s:i, s:[i,i]}", "method", "read_config", "id", 7, "list", 1, 2);
}

ComMessage *Create(wComSession *s, uint32_t type, const char *method)
{
    ComMessage *m = nullptr;
    FUZZ_CHECK(wComSession_CreateMessage(s, nullptr, type, method, -1, &m) == 0 && m);
    return m;
}

void Send(wComSession *s, ComMessage *m)
{
    FUZZ_CHECK(wComSession_SendMessage(s, m, 2000, 3, nullptr, nullptr) == 0);
}

void SendJson(wComSession *s, uint32_t type)
{
    json_t *body = Body();
    ComMessage *m = nullptr;
    FUZZ_CHECK(wComSession_CreateJSONMessage(s, nullptr, type, "Fuzz", body, &m) == 0 && m);
    jansson_free(body);
    Send(s, m);
}

ComPrivateKey *PeerKey()
{
    static ComPrivateKey *key = nullptr;
    if (!key) {
        const std::string bytes = PrivateRecord(kPeerId, kPeerKeyHex, 1, false);
        FUZZ_CHECK(ComPrivateKey_InitializePtr(nullptr, 0, &key) >= 0 && key);
        uint32_t n = (uint32_t)bytes.size();
        FUZZ_CHECK(ComPrivateKey_FromBytes(key, (const uint8_t *)bytes.data(), &n) > 0);
    }
    return key;
}

std::string Sealed(const std::string &plain)
{
    uint8_t out[512];
    uint32_t n = sizeof out;
    const std::vector<uint8_t> der = Bytes(kDeviceKeyHex);
    ComKey *pub = nullptr;
    FUZZ_CHECK(ComKey_InitializePtr(&pub) == 0 && ComKey_FromBytes(pub, der.data(), (uint32_t)der.size()) == 0);
    FUZZ_CHECK(ComKey_Encrypt(pub, (const uint8_t *)plain.data(), (uint32_t)plain.size(), out, &n) == 0);
    ComKey_DisposePtr(&pub);
    return std::string((const char *)out, n);
}

void StackSeeds()
{
    const char *t = "wComStack_fuzz";
    {
        Exchange x;
        SendJson(x.peer.test, ComMessage_Type_Request);
        x.Run(30);
        Seed(t, "json_request", x.input.bytes);
    }
    {
        Exchange x;
        ComMessage *m = Create(x.peer.test, ComMessage_Type_Ack, "Note");
        m->channel = U8(7);
        FUZZ_CHECK(Buffer_AddString(&m->body, "to the child session") == 0);
        Send(x.peer.test, m);
        m = Create(x.peer.bound, ComMessage_Type_UnAck, nullptr);
        FUZZ_CHECK(Buffer_AddString(&m->body, "to the bound session") == 0);
        Send(x.peer.bound, m);
        x.Run(30);
        Seed(t, "ack_child_unack", x.input.bytes);
    }
    {
        Exchange x;
        ComMessage *m = Create(x.peer.test, ComMessage_Type_Request, "Big");
        std::string big(2600, '\0');
        for (size_t i = 0; i < big.size(); i++)
            big[i] = (char)(i * 7 + (i >> 8));
        FUZZ_CHECK(Buffer_AddBuffer(&m->body, big.data(), (uint32_t)big.size()) == 0);
        Send(x.peer.test, m);
        x.Run(200);
        Seed(t, "segmented_request", x.input.bytes);
    }
    {
        Exchange x;
        SendJson(x.peer.keyed, ComMessage_Type_Request);
        x.Run(30);
        Seed(t, "keyed_aes_request", x.input.bytes);
    }
    {
        Exchange x;
        ComMessage *m = Create(x.peer.test, ComMessage_Type_Request, "Signed");
        FUZZ_CHECK(Buffer_AddString(&m->body, "signed by the peer") == 0);
        FUZZ_CHECK(wComSession_SendSignedMessage(x.peer.test, PeerKey(), m, 2000, 3, nullptr, nullptr) == 0);
        x.Run(30);
        Seed(t, "signed_request", x.input.bytes);
    }
    {
        Exchange x;
        ComMessage *m = Create(x.peer.test, ComMessage_Type_Request, "Sealed");
        const std::string sealed = Sealed("{\"to\":\"the device key\"}");
        FUZZ_CHECK(Buffer_AddBuffer(&m->body, sealed.data(), (uint32_t)sealed.size()) == 0);
        m->cryptography.RSA_Encrypted = 1;
        m->content = ComMessage_Content_JSON;
        Send(x.peer.test, m);
        m = Create(x.peer.test, ComMessage_Type_Ack, "SealedSigned");
        FUZZ_CHECK(Buffer_AddBuffer(&m->body, sealed.data(), (uint32_t)sealed.size()) == 0);
        m->cryptography.RSA_Encrypted = 1;
        FUZZ_CHECK(wComSession_SendSignedMessage(x.peer.test, PeerKey(), m, 2000, 3, nullptr, nullptr) == 0);
        x.Run(30);
        Seed(t, "rsa_sealed", x.input.bytes);
    }
    {
        Exchange x;
        ComMessage *m = nullptr;
        FUZZ_CHECK(wComDevice_CreateMessage(x.peer.device, ComMessage_Type_ServiceRequest, -1, &m) == 0);
        m->dst = Uuid(kDeviceId);
        FUZZ_CHECK(ComMessage_SetMethodString(m, "Discover") == 0);
        FUZZ_CHECK(wComDevice_SendMessage(x.peer.device, m, 1000, 1) == 0);
        (void)wComSession_ValidateRemote(x.peer.test, 1, 2000);
        m = Create(x.peer.test, ComMessage_Type_ServiceRequest, "PubKey");
        FUZZ_CHECK(Buffer_AddUInt8(&m->body, 1) == 0);
        Send(x.peer.test, m);
        x.Run(40);
        Seed(t, "discover_sign_pubkey", x.input.bytes);
    }
    {
        Exchange x;
        FUZZ_CHECK(wComSession_Encrypt(x.peer.bound) == 0);
        x.Run(60);
        SendJson(x.peer.bound, ComMessage_Type_Request);
        x.Run(30);
        if (x.peer.bound->encryptedSession)
            wComSession_SendEncryptRelease(x.peer.bound, x.peer.bound->encryptedSession);
        x.Run(20);
        Seed(t, "encrypt_handshake", x.input.bytes);
    }
}

// Records that describe a message for the stack target to seal, sign and
// frame itself (the layout is the target's).
std::string Described(uint8_t type, uint8_t flags, uint8_t target, uint16_t id, const std::string &method,
                      const std::string &body)
{
    return Input().U8(type).U8(flags).U8(target).U16(id).U8((uint8_t)method.size()).Raw(method).Raw(body).bytes;
}

void DescribedSeeds()
{
    const char *t = "wComStack_fuzz";
    enum { Rsa = 1, Signed = 2, Aes = 4, Json = 8 };
    std::string record(52, '\0');
    record[0] = 1;
    record[1] = 1;
    record[2] = 32;
    for (int i = 0; i < 32; i++)
        record[3 + i] = (char)(0x30 + i);
    record[35] = 16;
    for (int i = 0; i < 16; i++)
        record[36 + i] = (char)(0x70 + i);
    const std::string json = "{\"method\": \"read_config\", \"data\": {\"a\": [1, 2.5, \"x\"]}}";
    std::string sign = "\x01\x10";
    for (int i = 0; i < 16; i++)
        sign += (char)(0xC0 + i);
    std::string release = "\x01";
    release += '\x0e';
    const uuid channel = Id(kKeyedChannel);
    release += std::string((const char *)channel.data, 16);
    release += '\x10' + std::string(16, 'n') + '\x10' + std::string(16, 'h');
    struct Row {
        const char *name;
        std::string description;
    } rows[] = {
        {"described_encrypt", Described(ComMessage_Type_ServiceRequest, Rsa | Signed, 3, 100, "Encrypt", record)},
        {"described_aes_json", Described(ComMessage_Type_Request, Aes | Json, 2, 101, "Fuzz", json)},
        {"described_signed_json", Described(ComMessage_Type_Request, Signed | Json, 0, 102, "Fuzz", json)},
        {"described_rsa_json", Described(ComMessage_Type_Ack, Rsa | Json, 1, 103, "", json.substr(0, 60))},
        {"described_all_ciphers", Described(ComMessage_Type_Request, Rsa | Signed | Aes | Json, 2, 104, "Fuzz",
                                            json.substr(0, 60))},
        {"described_pubkey", Described(ComMessage_Type_ServiceRequest, 0, 0, 105, "PubKey", "\x01")},
        {"described_sign", Described(ComMessage_Type_ServiceRequest, 0, 9, 106, "Sign", sign)},
        {"described_discover", Described(ComMessage_Type_ServiceRequest, 0, 9, 107, "Discover", "")},
        {"described_release", Described(ComMessage_Type_ServiceRequest, 0, 2, 108, "EncryptRelease", release)},
    };
    Input all;
    all.U8(0);
    for (const Row &row : rows) {
        Seed(t, row.name, Input().U8(0).U8(0x81).Piece(row.description).U8(0x90).Piece(row.description).bytes);
        all.U8(0x85).Piece(row.description);
    }
    Seed(t, "described_all", all.bytes);
}

// ---- keys and certificates ---------------------------------------------------------------

void KeySeeds()
{
    const char *t = "KeyRecords_fuzz";
    const char kThirdId[] = "5a110c3e-0002-0000-0000-020000000003";
    const std::string signedRecord = PublicRecord(kThirdId, kPeerKeyHex, 3, 4, "owner@example.com", kMasterId,
                                                  kMasterKeyHex);
    const std::string plainRecord = PublicRecord(kThirdId, kPeerKeyHex, 2, 0, "", nullptr, nullptr);
    const std::string locked = PrivateRecord(kDeviceId, kDeviceKeyHex, 1, true);
    const std::string clear = PrivateRecord(kPeerId, kPeerKeyHex, 1, false);
    Seed(t, "public_signed_v3", Input().U8(0).Raw(signedRecord).bytes);
    Seed(t, "public_v2", Input().U8(0).Raw(plainRecord).bytes);
    Seed(t, "public_crc_put_right", Input().U8(0x80).Raw(signedRecord).bytes);
    Seed(t, "private_crc_put_right", Input().U8(0x81).Raw(locked).bytes);
    Seed(t, "private_locked", Input().U8(1).Raw(locked).bytes);
    Seed(t, "private_clear", Input().U8(1).Raw(clear).bytes);
    const std::vector<uint8_t> der = Bytes(kPeerKeyHex);
    Seed(t, "der_private", Input().U8(2).Raw(std::string(der.begin(), der.end())).bytes);
    uint8_t pub[512];
    uint32_t n = 0;
    FUZZ_CHECK(ComKey_ToBytes(Key(kPeerKeyHex), ComKey_Export_Public, pub, sizeof pub, &n) == 0);
    Seed(t, "der_public", Input().U8(2).Raw(std::string((const char *)pub, n)).bytes);
    Seed(t, "buffer_of_records", Input().U8(3).Raw(clear).Raw(signedRecord).bytes);
    Seed(t, "file", Input().U8(4).Raw(signedRecord).bytes);
    const uuid third = Id(kThirdId);
    const std::string id((const char *)third.data, 16);
    Seed(t, "getkey_answer_v1", Input().U8(5).Raw(id).U8(1).U8(0).Raw(clear).Raw(signedRecord).bytes);
    Seed(t, "getkey_answer_v2", Input().U8(5).Raw(id).U8(2).U8(0).U8(0).U8(1).Raw(signedRecord).bytes);
    const uuid device = Id(kDeviceId);
    Seed(t, "getkey_own_key", Input().U8(5).Raw(std::string((const char *)device.data, 16)).U8(2).U8(0).U8(0)
                                  .U8(1).Raw(FuzzKeys_Written().devicePublic).bytes);
}

// ---- ownership and trust -------------------------------------------------------------------

void TrustSeeds()
{
    const char *t = "OwnerTrust_Cert_fuzz";
    const char kOwnerId[] = "5a110c3e-0003-0000-0000-020000000004";
    const std::string ownerCert =
        PublicRecord(kOwnerId, kPeerKeyHex, 3, 2, "owner@example.com", kMasterId, kMasterKeyHex);
    Seed(t, "owner_cert", Input().U8(0x40).Raw(ownerCert).bytes);
    Seed(t, "owner_cert_crc_put_right", Input().U8(0xC0).Raw(ownerCert).bytes);
    Seed(t, "owner_key_unsigned",
         Input().U8(0).Raw(PublicRecord(kOwnerId, kPeerKeyHex, 3, 2, "owner@example.com", nullptr, nullptr)).bytes);
    Seed(t, "share_cert",
         Input().U8(0x41).Raw(PublicRecord(kOwnerId, kPeerKeyHex, 3, 4, "friend@example.com", kDeviceId,
                                           kDeviceKeyHex)).bytes);
    Seed(t, "device_cert", Input().U8(2).Raw(FuzzKeys_Written().devicePublic).bytes);
    Seed(t, "device_cert_other_key",
         Input().U8(0x82).Raw(PublicRecord(kDeviceId, kPeerKeyHex, 3, 1, "", kMasterId, kMasterKeyHex)).bytes);

    t = "OwnerTrust_Verifier_fuzz";
    for (uint8_t saltLength : {16, 32}) {
        OwnerTrustVerifier v = {};
        v.version = 1;
        v.kind = 1;
        v.saltLength = saltLength;
        v.iterations = 10000;
        for (int i = 0; i < saltLength; i++)
            v.salt[i] = (uint8_t)i;
        FUZZ_CHECK(OwnerTrust_Passcode_Derive("ABCDEFGHJKMNPQRS", v.salt, saltLength, v.iterations, v.w0, v.L) == 0);
        uint8_t file[OwnerTrust_Passcode_FileMax];
        int n = OwnerTrust_Passcode_SerializeVerifier(&v, file, sizeof file);
        FUZZ_CHECK(n > 0);
        const std::string name = "salt" + std::to_string(saltLength);
        Seed(t, name.c_str(), Input().U8(0).Raw(std::string((const char *)file, (size_t)n)).bytes);
        v.iterations = 9999;
        n = OwnerTrust_Passcode_SerializeVerifier(&v, file, sizeof file);
        Seed(t, (name + "_9999_check_put_right").c_str(),
             Input().U8(0x80).Raw(std::string((const char *)file, (size_t)n)).bytes);
    }
}

// Sealed enrollment exchanges on a multi-owner module with the window open
// (OwnerTrust_Enrollment_fuzz): a first owner's claim with a whole key
// record and information; a claim, the owner's proof, a second owner added,
// the first removed, the network id and information.
void EnrollmentSeeds()
{
    const char *t = "OwnerTrust_Enrollment_fuzz";
    const char kFirst[] = "5a110c3e-0003-0000-0000-020000000004";
    const char kSecond[] = "5a110c3e-0004-0000-0000-020000000005";
    // Owner keys are 2048-bit: the fixed key of that size stands in for both.
    const std::string first = PublicRecord(kFirst, kMasterKeyHex, 3, 2, "owner@example.com", nullptr, nullptr);
    const std::string second = PublicRecord(kSecond, kMasterKeyHex, 3, 2, "second@example.com", nullptr, nullptr);
    const uuid firstId = Id(kFirst);
    const std::string firstUuid((const char *)firstId.data, 16);
    // The first owner's proof over the fuzz target's device and session key.
    static const uint8_t kSessionKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    ComID device;
    FUZZ_CHECK(ComID_Parse("a3d1e733-0000-0000-0000-0242ac110007", &device) == 1);
    uint8_t signedBytes[34 + 16 + 16 + 32];
    std::memcpy(signedBytes, TrustLabel_OwnerProof.bytes, 34);
    ComID_Pack(&device, signedBytes + 34);
    std::memcpy(signedBytes + 50, firstId.data, 16);
    FUZZ_CHECK(MatterCrypto_HMAC_SHA256(kSessionKey, 32, TrustLabel_OwnerProof.bytes, 34, signedBytes + 66) == 0);
    uint8_t signature[256];
    uint32_t signatureLength = sizeof signature;
    FUZZ_CHECK(ComKey_CreateSignature(Key(kMasterKeyHex), signedBytes, sizeof signedBytes, signature,
                                      &signatureLength) == 0 &&
               signatureLength == 256);
    // Records: name index (OtClaim 3, OtInfo 5, OtOwnerAdd 6, OtOwnerRemove 7,
    // OtSetNetwork 8, OtOwnerProof 10), flags 1 (sealed), payload.
    auto sealed = [](Input &in, uint8_t name, const std::string &payload) {
        in.U8(name).U8(1).Piece(payload);
    };
    const uint8_t kSealedMulti = 0x07;
    Input claim;
    claim.U8(kSealedMulti);
    sealed(claim, 3, first);
    sealed(claim, 5, "");
    Seed(t, "claim_whole_key", claim.bytes);

    Input owners;
    owners.U8(kSealedMulti);
    sealed(owners, 3, first);
    const std::string proof = firstUuid + std::string("\x01\x00", 2) + std::string((const char *)signature, 256);
    sealed(owners, 10, proof);
    sealed(owners, 6, second);
    sealed(owners, 7, firstUuid);
    sealed(owners, 8, std::string(16, '\x42'));
    sealed(owners, 5, "");
    Seed(t, "owners_proof_remove", owners.bytes);
}

// The small documents of the data volume (StoredDocuments_fuzz): a kind
// byte, then the file as the unit writes it.
void DocumentSeeds()
{
    const char *t = "StoredDocuments_fuzz";
    auto seed = [&](const char *name, uint8_t kind, const std::string &text) {
        Seed(t, name, Input().U8(kind).Raw(text).bytes);
    };
    seed("series_meta", 0,
         "{\n    \"name\": \"Supply\",\n    \"description\": \"Flow temperature\",\n    \"insights\": {\n"
         "        \"x\": 1.5,\n        \"y\": -2\n    },\n    \"visual\": \"line\"\n}");
    seed("series_meta_scratch", 0, "{\"name\": \"Only the scratch copy\"}x");
    seed("curve_pt1000", 1,
         "{\"start\": -50, \"step\": 10, \"values\": [803.1, 842.7, 882.2, 921.6, 960.9, 1000, 1039, 1077.9],"
         " \"measurement\": \"Ohm\", \"name\": \"PT1000\"}");
    seed("curve_ma", 1, "{\"start\": 0, \"step\": 0.5, \"values\": [4, 20], \"measurement\": \"mA\"}");
    seed("process", 2,
         "{\"v\": 1, \"id\": \"0f0f0f0f-1111-4222-8333-777777777777\", \"rev\": 1, \"name\": \"Boiler\"}");
    seed("process_tombstone", 2,
         "{\"v\": 1, \"id\": \"0f0f0f0f-1111-4222-8333-777777777777\", \"rev\": 4, \"deleted\": true}");
    seed("block_storage", 3, "{\n \"output\": true,\n \"value\": 12.5,\n \"n\": 3\n}");
    seed("block_storage_numbers", 3, "{\"output\": 1e308, \"value\": -0.0, \"time\": 86400}");
}

// The start's first step (StorageMigrate_fuzz): keep lists as an OpenWrt
// unit has them, and a card with identity files.
void MigrationSeeds()
{
    const char *t = "StorageMigrate_fuzz";
    Seed(t, "keep_list", Input().U8(1).Piece("## This file contains files and directories that should\n"
                                               "## be preserved during an upgrade.\n\n/etc/example.conf\n"
                                               "/etc/openvpn/\n").bytes);
    Seed(t, "keep_list_no_line_feed", Input().U8(1).Piece("/etc/vesk/ \t\r\n\t/etc/config").bytes);
    Seed(t, "keep_list_link", Input().U8(0x11).Piece("/etc/wrap.key\n").bytes);
    Seed(t, "card", Input()
                        .U8(0x0E)
                        .Piece(std::string(32, '\x11'))
                        .Piece(PublicRecord(kDeviceId, kDeviceKeyHex, 3, 1, "", kMasterId, kMasterKeyHex))
                        .Piece("not a trust store")
                        .bytes);
}

// Requests to the sessions' JSON handlers (SessionRequests_fuzz): handler
// (0 core, 1 services, 2 log stream, 3 remote shell), flags, method, body.
void SessionSeeds()
{
    const char *t = "SessionRequests_fuzz";
    auto request = [](Input &in, uint8_t handler, uint8_t flags, const char *method, const char *body) {
        in.U8(handler).U8(flags).Piece(method).Piece(body);
    };
    Input core;
    request(core, 0, 1, "Discover", "{}");
    request(core, 0, 1, "Hardware", "{}");
    request(core, 0, 1, "Read", "{}");
    request(core, 0, 1, "Write",
            "{\"name\": \"Boiler\", \"area\": \"2\", \"services_data\": [{\"id\": "
            "\"3f6c1b0e-8a41-4d57-9b1e-0c2d7f5a9e11\", \"app\": {\"enabled\": true}}]}");
    request(core, 0, 5, "SetRights", "{\"rights\": \"51515151-2222-4333-8444-555555555501#LR!!!;\"}");
    request(core, 0, 1, "GetRights", "{}");
    request(core, 0, 1, "Write", "{\"network\": \"0f0f0f0f-1111-4222-8333-444444444444\"}");
    Seed(t, "core", core.bytes);
    Input services;
    request(services, 1, 1, "Discover", "{}");
    request(services, 1, 1, "list", "{}");
    request(services, 1, 1, "enable", "{\"id\": \"3f6c1b0e-8a41-4d57-9b1e-0c2d7f5a9e11\"}");
    request(services, 1, 0, "disable", "{\"id\": \"not a uuid\"}");
    Seed(t, "services", services.bytes);
    Input stream;
    request(stream, 2, 1, "status", "{}");
    request(stream, 2, 1, "read", "{\"from\": 0, \"count\": 8}");
    request(stream, 2, 1, "level", "{\"level\": \"ERR\"}");
    request(stream, 2, 1, "level", "{\"level\": \"TRC\"}");
    request(stream, 2, 1, "clear", "{}");
    request(stream, 2, 1, "stop", "{}");
    Seed(t, "log_stream", stream.bytes);
    Input shell;
    request(shell, 3, 1, "status", "{}");
    request(shell, 3, 5, "run", "{\"cmd\": \"echo refused\"}");
    request(shell, 3, 0, "run", "{\"cmd\": \"echo refused\"}");
    Seed(t, "remote_shell", shell.bytes);
}

// The frame body the network layer builds for a message with that payload.
std::string NetworkFrame(ComMessage *m, const void *payload, uint32_t length)
{
    uint8_t inner[ComMessage_MAX_SIZE];
    FUZZ_CHECK(Buffer_Set(&m->body, inner, sizeof inner) == 0);
    FUZZ_CHECK(Buffer_AddBuffer(&m->body, payload, length) == 0);
    wComNetwork net;
    FUZZ_CHECK(wComNetwork_Initialize(&net) == 0);
    uint8_t out[ComMessage_MAX_SIZE + 64];
    ComMessage frame;
    ComMessage_Clear(&frame);
    FUZZ_CHECK(Buffer_Set(&frame.body, out, sizeof out) == 0);
    FUZZ_CHECK(wComNetwork_BuildMessage(&net, &frame, m) == 0);
    wComNetwork_Dispose(&net);
    return std::string((const char *)out, frame.body.written);
}

// "UTC" broadcasts into a logic application's network (LogicNetwork_fuzz),
// built by the network layer: minutes to wait, then the frame body.
std::string UtcFrame(uint8_t form, uint64_t ms)
{
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Service;
    FUZZ_CHECK(ComMessage_SetMethodString(&m, "UTC") == 0);
    uint8_t payload[16];
    Buffer body;
    FUZZ_CHECK(Buffer_Set(&body, payload, sizeof payload) == 0);
    FUZZ_CHECK(Buffer_AddUInt8(&body, form) == 0);
    if (form == 1)
        FUZZ_CHECK(Buffer_AddDouble(&body, (double)ms) == 0);
    else
        FUZZ_CHECK(Buffer_AddUInt64(&body, ms) == 0);
    return NetworkFrame(&m, payload, body.written);
}

// A request from a device on one carrier to a device on the other, built
// by the network layer with its addresses, network and sequence.
std::string AddressedFrame(const char *network, const char *src, const char *dst, uint64_t sequence,
                           const char *method)
{
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    FUZZ_CHECK(ComMessage_SetMethodString(&m, method) == 0);
    FUZZ_CHECK(ComValue_Parse(network, &m.network) > 0 && ComValue_Parse(src, &m.src) > 0 &&
               ComValue_Parse(dst, &m.dst) > 0 &&
               ComValue_Parse(("UI64(" + std::to_string(sequence) + ")").c_str(), &m.sequence) > 0 &&
               ComValue_Parse("UI16(7)", &m.id) > 0);
    return NetworkFrame(&m, "{}", 2);
}

void BridgeSeeds()
{
    const char *t = "Bridge_fuzz";
    const char *net = "UUID(0f0f0f0f-1111-4222-8333-444444444444)";
    const char *a = "UUID(0a0a0a0a-1111-4222-8333-444444444444)";
    const char *b = "UUID(0b0b0b0b-1111-4222-8333-444444444444)";
    Seed(t, "request_and_answer",
         Input()
             .U8(0).U8(1).Piece(AddressedFrame(net, a, b, 1, "Discover"))
             .U8(1).U8(1).Piece(AddressedFrame(net, b, a, 1, "Discover"))
             .U8(0).U8(200).Piece(AddressedFrame(net, a, b, 2, "Read"))
             .U8(0).U8(0).Piece(AddressedFrame(net, a, b, 2, "Read"))
             .bytes);
    Seed(t, "broadcast", Input().U8(1).U8(0).Piece(UtcFrame(2, kFuzzWallStartMs + 86400000ull * 400)).bytes);
}

// Replies to a Shelly device (ShellyDevice_fuzz): catalog type, then
// records of a wait, flags and the reply.
void ShellyDeviceSeeds()
{
    const char *t = "ShellyDevice_fuzz";
    Seed(t, "gen1_switch",
         Input()
             .U8(0)
             .U8(1).U8(0).Piece("{\"type\":\"SHSW-25\",\"mac\":\"A8032AB12345\",\"auth\":false}")
             .U8(10).U8(0).Piece("{\"relays\":[{\"ison\":true},{\"ison\":false}],\"meters\":[{\"power\":12.5},"
                                 "{\"power\":0}]}")
             .U8(1).U8(6).Piece("{\"ison\":true}")
             .U8(10).U8(1).Piece("")
             .U8(1).U8(2).Piece("{\"ison\":false}")
             .bytes);
    Seed(t, "gen2_switch",
         Input()
             .U8(5)
             .U8(1).U8(0).Piece("{\"id\":\"shellyplus1pm-a8032ab12345\",\"mac\":\"A8032AB12345\",\"gen\":2,"
                                "\"model\":\"SNSW-001X16EU\",\"auth_en\":false}")
             .U8(10).U8(0).Piece("{\"switch:0\":{\"output\":true,\"apower\":3.5}}")
             .U8(1).U8(6).Piece("{\"was_on\":true}")
             .bytes);
    Seed(t, "other_mac", Input().U8(2).U8(1).U8(0).Piece("{\"type\":\"SHPLG-S\",\"mac\":\"000000000000\"}").bytes);
}

void BundleSeeds()
{
    const char *t = "Bundles_fuzz";
    const std::string logic =
        "{\"version\": 3, \"id\": \"b0000000-0000-4000-8000-000000000001\", \"block\": [{\"id\": 1, "
        "\"type\": 4, \"uuid\": \"00000000-0000-4000-8000-000000000001\", \"constant\": {\"Scope\": 3, "
        "\"Name\": \"out\", \"Value\": 20}}]}";
    const std::string page = "{\"id\": \"main\", \"elements\": [{\"point\": \"Boiler.main.out\"}, {\"point\": "
                             "\"7d1e9a30-5c2b-4f41-9e0a-2b6c8d4f1a55.x\"}, {\"point\": \"Other.x\"}]}";
    const std::string content = "{\"uuid\": \"c0000000-0000-4000-8000-00000000000b\", \"name\": \"Heating\", "
                                "\"version\": \"1.2.3\", \"authors\": [\"Ada\", \"\", 3], \"autostart\": true}\n"
                                "apps/Boiler.main.logic\n" + logic + "\n--\n"
                                "pages/main.oled\n" + page + "\n--\n"
                                "fonts/Big.font\nfont bytes\n--\nreadme.txt\nignored";
    Seed(t, "signed_content", "\x01" + content);
    Seed(t, "factory_content", "\x02" + content);
    Seed(t, "listed_by_hand", "\x01{\"uuid\": \"c0000000-0000-4000-8000-00000000000b\", \"files\": "
                              "[{\"path\": \"a.logic\", \"sha256\": \"00\"}]}\na.logic\n" + logic);
    // The archive itself, as it lies in the folder.
    const FuzzVolume volume;
    FUZZ_CHECK(FuzzBundles_Archive(content, "seed.bundle"));
    std::ifstream f(Folder_GetFullPath("seed.bundle"), std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Seed(t, "archive", "\x00" + archive);
    (void)File_Remove("seed.bundle");
}

void WeekScheduleSeeds()
{
    const char *t = "WeekSchedule_fuzz";
    const std::string second = std::string("\x80\x51\x01\x00", 4);  // 1 day and a bit into the year
    const std::string items =
        R"([{"uuid":"0000000a-0000-4000-8000-000000000001","title":"Gym","startDate":"2026-01-01",)"
        R"("endDate":"2026-12-31","outputs":["Fan"],"value":{"enabled":true,"value":21.5},)"
        R"("excludes":{"range":[{"start":"2026-03-28","end":"2026-03-30"}],"event":[{"start":"2026-01-05 08:00:00"},)"
        R"({"start":"2026-01-07 08:00:00","move":"2026-01-08 10:00:00","end":"2026-01-08 12:00:00"}]},)"
        R"("repeat":{"type":"week","every":1,"days":["mon","wed","sat"],"time":[{"start":"01:30:00","end":"03:30:00"},)"
        R"({"start":"08:00:00","end":"10:00:00"}],"range":[{"start":"jan,1","end":"okt,31"}]}},)"
        R"({"uuid":"0000000b-0000-4000-8000-000000000002","title":"Trip","startDate":"2026-10-24","endDate":"2026-10-26",)"
        R"("repeat":{"type":"once","time":{"start":"22:00:00","end":"02:30:00"}}}])";
    const std::string write = R"({"uuid":"5c5c5c5c-1111-4222-8333-444444444444","version":2,"name":"Hall",)"
                              R"("value":{"enabled":true,"unit":"C","max":25,"min":17},"items":)" + items + "}";
    {
        // The file as the unit writes it.
        const FuzzVolume volume;
        Fuzz_ClearVolume();
        FUZZ_CHECK(Folder_Create("Schedules") >= 0);
        const char outputs[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1] = {"Fan", "Light"};
        wScheduleV2 *s = nullptr;
        FUZZ_CHECK(wScheduleV2_Initialize(nullptr, "5c5c5c5c-1111-4222-8333-444444444444", "Hall", outputs, &s) == 0);
        uint32_t bad = 0;
        int reason = 0;
        FUZZ_CHECK(wScheduleV2_ApplyWrite(s, write.data(), write.size(), &bad, &reason) == 0);
        wString text;
        FUZZ_CHECK(wString_Initialize(&text, 1024) == 0);
        FUZZ_CHECK(wScheduleV2_GetData(s, 1, &text) == 0);
        Seed(t, "schedule_file", "\x00" + second + text.text);
        wString_Dispose(&text);
        wScheduleV2_Dispose(s);
        Fuzz_ClearVolume();
    }
    const std::string id = R"({"uuid":"5c5c5c5c-1111-4222-8333-444444444444")";
    const struct {
        const char *name;
        uint8_t method;
        std::string body;
    } requests[] = {
        {"discover", 0, "{}"},
        {"read", 2, id + R"(,"items":true})"},
        {"create", 3, R"({"uuid":"6d6d6d6d-1111-4222-8333-444444444444","name":"Pool","outputs":["Fan","Light"]})"},
        {"write", 4, write},
        {"delete", 5, id + "}"},
        {"item_events", 6, id + R"(,"from":"2026-03-20","to":"2026-04-10 12:00","max":5})"},
    };
    for (const auto &r : requests)
        Seed(t, r.name, "\x01" + second + std::string(1, (char)r.method) + r.body);
}

void DeviceCalendarSeeds()
{
    const char *t = "DeviceCalendar_fuzz";
    Seed(t, "weekly_event",
         std::string("\x00", 1) +
             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:w\r\nDTSTART;TZID=CET:20250602T080000\r\nDURATION:PT1H30M\r\n"
             "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=20\r\nEXDATE:20250604T080000\r\nSUMMARY:Gym\\, hall 2\r\n"
             "X-VESK-HEAT:21.5\r\nX-VESK-SOURCE:BAS\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    Seed(t, "override_all_day",
         std::string("\x00", 1) + "BEGIN:VEVENT\r\nUID:o\r\nRECURRENCE-ID:20250616T080000\r\nDTSTART;VALUE=DATE:20250616\r\n"
                                  "BEGIN:VALARM\r\nEND:VALARM\r\nEND:VEVENT\r\n");
    // A booking as the unit writes it.
    const DeviceCalendarIcsProperty extra[] = {{"X-VESK-ROOM", "Sal 1, öst"}};
    const DeviceCalendarIcsWriteEvent booking{"booking-1", 1748840000000, 1748851200000, 1748854800000,
                                              "Styrelsemöte; kaffe", 21, 1, extra, 1};
    char out[2048];
    size_t length = 0;
    FUZZ_CHECK(DeviceCalendarIcs_Write(&booking, out, sizeof out, &length) == 0);
    Seed(t, "written_booking", std::string("\x00", 1) + std::string(out, length));
    Seed(t, "monthly_setpos", std::string("\x01\x00\x10\x20\x00", 5) +
                                  "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;INTERVAL=2;UNTIL=20260101");
    Seed(t, "yearly_change", std::string("\x01\x10\x00\x00\x00", 5) + "FREQ=YEARLY;BYMONTH=3,10;BYDAY=-1SU;WKST=SU");
}

void CalendarFolderSeeds()
{
    const char *t = "CalendarFolder_fuzz";
    const std::string event = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250602T080000Z\r\n"
                              "RRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string meta = R"({"version":1,"id":"c0ffee00-1111-4222-8333-444444444444","name":"Hall","created":1,)"
                             R"("revision":3,"bas":{"provider":"rooms","customer":"0c000000-0000-4000-8000-000000000001",)"
                             R"("resources":["0e000000-0000-4000-8000-000000000001"],"daysAhead":7,"synced":5},)"
                             R"("txids":[{"txid":"t:1","revision":3}],"userName":true,"migrated":false})";
    Seed(t, "metadata_and_events", "calendar.json\n" + meta + "\n--\na.ics\n" + event + "\n--\na~20250603.ics\n" +
                                       event + "\n--\nbas-k1.ics\n" + event + "\n--\nnotes.txt\nx");
    Seed(t, "decided_journal",
         "calendar.json\n" + meta + "\n--\n.t0\n" + event + "\n--\n.tcal\n" + meta +
             "\n--\n.journal\n"
             R"({"txid":"t:2","revision":4,"renames":[[".t0","b.ics"],[".tcal","calendar.json"]],"removes":["a.ics"]})");
    Seed(t, "scratch_leftovers", "calendar.tmp\n" + meta + "\n--\n.jtmp\n{\n--\n.t7\nx");
}

void BNSProtocolSeeds()
{
    const char *t = "BNSProtocol_fuzz";
    Seed(t, "bookings", R"({"status":{"code":200,"msg":"ok"},"payload":{"list":[)"
                        R"({"id":"b0000000-0000-4000-8000-000000000001","resource":"0e000000-0000-4000-8000-00000000000a",)"
                        R"("start":1750000000,"end":"1750003600","created":1749000000,"heat":21.5,"title":"Gym","signature":"s"},)"
                        R"({"id":" B0000000-0000-4000-8000-000000000001","resource":"0E000000-0000-4000-8000-00000000000A",)"
                        R"("start":1,"end":2,"heat":-5}]}})");
    Seed(t, "deprecated_empty", R"({"status":{"code":299},"payload":{"list":[]}})");
    Seed(t, "fetch_from", "week-1w\n{\"status\":{\"code\":500,\"msg\":\"down\"}}");
}

void AlarmSeeds()
{
    const char *t = "Alarms_fuzz";
    const std::string leaf = R"x({"point":"0d0d0d0d-0000-4000-8000-000000000001.Temp","operator":">=","value":"DOUBLE(21.5)"})x";
    Seed(t, "tree_and_write",
         "hot.alarm\n" R"({"id":"hot","title":"Hot","delay":1000,"eval_interval":100,"alarming":true,"signed":true,)"
         R"("conditions":{"logic":"AND","conditions":[)" + leaf + R"(,{"logic":"or","conditions":[]}]}})"
         "\n--\nnoid.alarm\n{\"state\":true,\"delay\":-5,\"aid\":300}\n--\nwrite\n"
         R"({"title":"Warm","counter":7,"conditions":{"logic":"OR","conditions":[)" + leaf + "]}}");
    Seed(t, "damaged_and_scratch",
         "torn.alarm\n{\"id\":\n--\nfirst.alarm.tmp\n{\"id\":\"first\"}\n--\ndyn.alarm\n"
         "{\"id\":\"dyn\",\"dynamic\":true}\n--\nx.alarm\n{\"id\":\"../x\"}");
    Seed(t, "claimed_twice", "a.alarm\n{\"id\":\"b\",\"title\":\"A\"}\n--\nb.alarm\n{\"id\":\"b\",\"title\":\"B\"}");
}

void WeatherSeeds()
{
    const char *t = "Weather_fuzz";
    Seed(t, "forecast",
         R"({"utc_offset_seconds":3600,"current":{"time":1767225600,"interval":900,"temperature_2m":"4.5",)"
         R"("precipitation_probability":30},"hourly":{"time":[1767225600,1767229200,"x",1767236400],)"
         R"("temperature_2m":[1,2.5,null,4],"cloud_cover":["a",50,60],"precipitation_probability":[10,20,30,40]}})");
    Seed(t, "clamped", R"({"current":{"time":1767225600.9,"interval":7},"hourly":{"time":[-5,1767225600]}})");
    Seed(t, "missing", R"({"current":{"time":0},"hourly":{"time":[]}})");
}

void SpotpriceSeeds()
{
    const char *t = "Spotprice_fuzz";
    Seed(t, "day",
         R"([{"SEK_per_kWh":1.234,"EUR_per_kWh":0.1,"EXR":11,"time_start":"2026-01-01T00:00:00+01:00",)"
         R"("time_end":"2026-01-01T00:15:00+01:00"},{"SEK_per_kWh":-0.5,"time_start":"2026-01-01T00:15:00Z"},)"
         R"({"SEK_per_kWh":2,"time_start":"2026-01-01T00:30:00"},{"time_start":"2026-01-01T00:45:00+01:00"},)"
         R"({"SEK_per_kWh":1e39,"time_start":"2025-12-31T23:00:00-04:30"}])");
    Seed(t, "bad_times", R"([{"SEK_per_kWh":1,"time_start":"2026-13-01T00:00:00Z"},{"SEK_per_kWh":1,"time_start":5}])");
}

// Model files as the unit writes them: with and without the planner's
// block, with wind and sun, after some learning.
void OptimumStartSeeds()
{
    const char *t = "OptimumStartModel_fuzz";
    struct {
        const char *name;
        uint8_t mask;
        bool planner;
    } kinds[] = {{"plain", 0, false}, {"planner", 0, true}, {"wind_sun", 3, true}};
    for (const auto &k : kinds) {
        OptimumStart_Plan plan;
        (void)OptimumStart_Plan_Initialize(&plan, nullptr);
        OptimumStart_Plan_RecordHeatup(&plan, 3600, 4000);
        plan.hourlyBias[5] = 1.5f;
        plan.hourlyWeight[5] = 7200;
        OptimumStart_ExtensionOps ops;
        OptimumStart_Plan_Extension(&plan, &ops);
        static OptimumStart_Model model;
        const OptimumStart_Installer installer{10, 0.5, (int32_t)(k.mask % 5)};
        const char path[] = "seed.pos";
        (void)std::remove(path);
        (void)OptimumStart_Model_InitializeEx(&model, &installer, k.mask, path, k.planner ? &ops : nullptr);
        OptimumStart_ModelInput in{};
        in.indoor = 18;
        in.outdoor = 1;
        in.outdoorUsable = 1;
        in.weatherFresh = 1;
        in.timeToNext = in.timeToEnd = 86400;
        for (int i = 0; i < 90; i++) {
            in.now = 1000 + (uint64_t)i * 60000;
            in.epoch = 1800000000 + (uint64_t)i * 60;
            in.indoor += i % 30 < 15 ? 0.02 : -0.01;
            in.heatDemand = i % 30 < 15 ? 100 : 0;
            (void)OptimumStart_Model_Step(&model, &in);
        }
        model.dirty = 1;
        (void)OptimumStart_Model_Save(&model);
        std::ifstream file(path, std::ios::binary);
        Seed(t, k.name, std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
        (void)std::remove(path);
    }
}

void MetricsExpressionSeeds()
{
    const char *t = "MetricsExpression_fuzz";
    Seed(t, "meter", "delta(meter) - delta(a) * 3.6");
    Seed(t, "nested", "-(((sum(a) / count(b_2)) + - -2) * .5)");
    Seed(t, "errors", "avg (  a  ) + 1.2.3 / Avg(b)");
}

void LogicNetworkSeeds()
{
    const char *t = "LogicNetwork_fuzz";
    const uint64_t wall = kFuzzWallStartMs + 86400000ull * 400;
    Seed(t, "utc_unset_then_steps",
         Input()
             .U8(0)
             .U8(0).Piece(UtcFrame(1, wall))
             .U8(1).Piece(UtcFrame(1, wall + 120000))
             .U8(59).Piece(UtcFrame(2, wall + 3700000))
             .U8(61).Piece(UtcFrame(2, wall + 3600000 * 2 + 60000))
             .bytes);
    Seed(t, "utc_set", Input().U8(1).U8(0).Piece(UtcFrame(2, wall)).U8(60).Piece(UtcFrame(1, wall + 5000)).bytes);
}

// Deep states of the slow readers, made by the modules themselves in a
// folder of their own: an EEPROM image as a unit with a full set of
// peripheral records has it after files were rewritten and deleted
// (HWFS_fuzz), and series files that wrapped their ring several times or
// grew over gaps (TimeSeries_fuzz).
std::string ReadFile(const std::string &path)
{
    std::string bytes;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, n);
        fclose(f);
    }
    return bytes;
}

void DeepSeeds()
{
    char dir[] = "/tmp/vesk-seeds-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    char previous[4096];
    FUZZ_CHECK(getcwd(previous, sizeof previous) != nullptr && chdir(dir) == 0);
    {
        FileEEPROM file;
        FUZZ_CHECK(FileEEPROM_Initialize(&file, "hardware.dat") >= 0);
        HardwareMemory memory;
        HardwareMemory_Initialize(&memory, &file, HardwareMemory_ImageSize, HardwareMemory_FileRead,
                                  HardwareMemory_FileWrite);
        HWFS fs;
        FUZZ_CHECK(HWFS_Initialize(&fs, &memory) == 0);
        (void)HWFS_MakeDir(&fs, "/PIO");
        auto write = [&](const std::string &path, size_t n, char fill) {
            const int h = HWFS_Open(&fs, path.c_str(), "w");
            FUZZ_CHECK(h >= 0);
            const std::string bytes(n, fill);
            FUZZ_CHECK(HWFS_Write(&fs, h, bytes.data(), (uint32_t)bytes.size()) == 0);
            (void)HWFS_Close(&fs, h);
        };
        write("/device", 32, 'd');
        for (int i = 0; i < 24; i++)
            write("/PIO/" + std::to_string(i) + ".pio", 20 + (size_t)i * 9, (char)('a' + i));
        // Holes and longer chains: some records rewritten larger, some deleted.
        for (int i : {3, 7, 11}) {
            const int h = HWFS_Open(&fs, ("/PIO/" + std::to_string(i) + ".pio").c_str(), "r");
            if (h >= 0)
                (void)HWFS_Delete(&fs, h);
        }
        write("/PIO/5.pio", 400, 'R');
        write("/PIO/20.pio", 300, 'S');
        HWFS_Dispose(&fs);
        FileEEPROM_Dispose(&file);
    }
    Seed("HWFS_fuzz", "unit_with_peripherals", ReadFile("hardware.dat"));

    const char kId[] = "0f0e0d0c-0b0a-4908-8706-050403020100";
    const std::string path = std::string("TS/") + kId + ".ts";
    auto series = [&](const char *name, uint8_t type, uint64_t capacity, int samples, int stride) {
        std::error_code ec;
        std::filesystem::remove_all("TS", ec);
        TimeSeries *ts = nullptr;
        FUZZ_CHECK(TimeSeries_InitializePtrEx(kId, 1, &ts) == 1);
        FUZZ_CHECK(TimeSeries_Create(ts, kFuzzWallStartMs, 1000, type) == 0);
        if (capacity)
            FUZZ_CHECK(TimeSeries_SetCircular(ts, capacity, kFuzzWallStartMs) == 0);
        for (int i = 0; i < samples; i++) {
            ComValue v;
            ComValue_Clear(&v);
            v.type = type;
            v.value.ui32 = (uint32_t)(i * 7 + 1);
            if (type == ComValue_Type_DOUBLE)
                v.value.d = i * 0.25;
            ComValue_GetSize(&v);
            uint64_t t = kFuzzWallStartMs + (uint64_t)(i * stride) * 1000;
            (void)TimeSeries_SetValue(ts, &t, &v, 1);
        }
        TimeSeries_DisposePtr(&ts);
        Seed("TimeSeries_fuzz", name, ReadFile(path));
    };
    series("ring_wrapped_u32", ComValue_Type_UI32, 64, 300, 1);
    series("growing_gaps_double", ComValue_Type_DOUBLE, 0, 60, 5);
    FUZZ_CHECK(chdir(previous) == 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A logic document with one block of every type the table knows, each with
// a storage uuid of its own (Logic_Document_fuzz: its first block's storage
// file is the input itself), so that every constructor and every work step
// meets a seed.
void LogicSeeds()
{
    std::string blocks;
    int n = 0;
    for (size_t i = 0; i < g_LogicBlockTypeCount; i++) {
        const uint32_t type = g_LogicBlockTypes[i].id;
        char uuid[40];
        snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012x", n + 1);
        blocks += std::string(n ? ",\n " : "\n ") + "{\"id\": " + std::to_string(n + 1) + ", \"type\": " +
                  std::to_string(type) + ", \"uuid\": \"" + uuid + "\"}";
        n++;
    }
    Seed("Logic_Document_fuzz", "every_type",
         "{\"version\": 3, \"id\": \"0f0f0f0f-1111-4222-8333-777777777777\", \"name\": \"All\", \"block\": [" +
             blocks + "]}");
}

// ---- values and ids ------------------------------------------------------------------------

void ValueSeeds()
{
    const char *t = "ComValue_fuzz";
    const char *texts[] = {"UI8(200)", "UI16(65535)", "UI32(4000000000)", "UI64(18446744073709551615)",
                           "I8(-128)", "I16(-300)", "I32(-70000)", "I64(-9000000000)", "BOOL(True)",
                           "BOOL(false)", "FLOAT(21.50)", "DOUBLE(-0.1250)", "STRING(Core)", "NONE()",
                           "UUID(5a110c3e-0000-0000-0000-020000000001)", "E48ID(0a1b2c3d4e5f)",
                           "MAC(02:00:00:00:00:01)", "IP(192.168.1.10)", "FLOAT(inf)", "DOUBLE(1e308)"};
    int i = 0;
    for (const char *text : texts) {
        char name[32];
        snprintf(name, sizeof name, "text_%02d", i);
        Seed(t, name, Input().U8((uint8_t)(i % ComValue_Type_Count)).U64(0x4045000000000000ull).Raw(text).bytes);
        i++;
    }
    // Wire forms, several in a row.
    uint8_t area[1024];
    Buffer b;
    (void)Buffer_Set(&b, area, sizeof area);
    for (const char *text : texts) {
        ComValue v;
        if (ComValue_Parse(text, &v) > 0)
            FUZZ_CHECK(Buffer_AddComValue(&b, &v) == 0);
    }
    ComValue buffer;
    ComValue_Clear(&buffer);
    buffer.type = ComValue_Type_BUFFER;
    buffer.size = 5;
    memcpy(buffer.value.buffer, "\x01\x02\x03\x04\x05", 5);
    FUZZ_CHECK(Buffer_AddComValue(&b, &buffer) == 0);
    Seed(t, "wire_all", Input().U8(ComValue_Type_STRING).U64(1).Raw(std::string((const char *)area, b.written)).bytes);
    ComID id;
    FUZZ_CHECK(ComID_Parse(kDeviceId, &id) == 1);
    id.kind = 3;
    id.valueType = ComValue_Type_FLOAT;
    id.flags = ComID_Flag0 | ComID_Flag2;
    Seed(t, "comid_text", Input().U8(0).U64(0).Raw(ComID_ToString(&id)).bytes);
    uint8_t packed[16];
    ComID_Pack(&id, packed);
    Seed(t, "comid_wire", Input().U8(ComValue_Type_UUID).U64(0).Raw(std::string((const char *)packed, 16)).bytes);
}

// ---- texts ------------------------------------------------------------------------------------

void TextSeeds()
{
    const uint8_t bytes[] = {0x00, 0xff, 0x10, 0x80, 0x7f, 0x3e, 0x3f};
    char text[64];
    for (uint32_t n : {1u, 2u, 3u, 7u}) {
        FUZZ_CHECK(base64_encode_s(bytes, n, text, sizeof text) > 0);
        char name[16];
        snprintf(name, sizeof name, "base64_%u", n);
        Seed("Codecs_fuzz", name, Input().U8(0).Raw(text).bytes);
    }
    base64_escape_url(text, text);
    Seed("Codecs_fuzz", "base64_url", Input().U8(4).Raw(text).bytes);
    Seed("Codecs_fuzz", "hex", Input().U8(3).Raw(hex_toString(bytes, sizeof bytes)).bytes);
    Seed("Codecs_fuzz", "hex_separated", Input().U8(0).Raw("5a:11:0c:3e-00-01").bytes);

    g_VeskCore.timezoneApplied = 1;
    DateTimeMS dt;
    FUZZ_CHECK(DateTimeMS_SetEpoch(&dt, 1774746000123ull) == 0);  // 2026-03-29, the spring change
    const std::string full = std::string(dt.utcDate) + " " + dt.utcTime;
    auto fields = [](Input in) {
        return in.U32(2026).U32(10).U32(25).U32(2).U32(30).U32(0).U64(36);
    };
    Seed("DateTime_fuzz", "datetime", fields(Input().U8(1).U64(dt.epochMs).Piece(full).Piece("%Y-%m-%d %H:%M:%S")).bytes);
    Seed("DateTime_fuzz", "date_local",
         fields(Input().U8(0).U64(1761440400000ull).Piece(dt.localDate).Piece("%d %b %Y %a")).bytes);
    Seed("DateTime_fuzz", "time", fields(Input().U8(1).U64(0).Piece(dt.utcTime).Piece("%H:%M")).bytes);
    Seed("DateTime_fuzz", "minutes",
         fields(Input().U8(0).U64(253402300799000ull).Piece(full.substr(0, 16)).Piece("%y%m%d %e %B %%")).bytes);

    const char *urls[] = {"http://127.0.0.1:8080/a/b?x=1&y=2#frag", "https://user:pass@cloud.example.com/api",
                          "/relative/path?query=1", "http://host:65535", "https://h/x?a=b;c=d"};
    int i = 0;
    for (const char *url : urls) {
        char name[16];
        snprintf(name, sizeof name, "url_%d", i);
        Seed("URL_fuzz", name, Input().U8((uint8_t)(4 + i)).U8(i % 2 ? ';' : '&').Raw(url).bytes);
        i++;
    }

    auto auth = [](const std::string &challenge, const std::string &uri) {
        return Input().U8(0).U32(1).Piece(challenge).Piece("user").Piece("secret").Piece("GET").Piece(uri)
            .Piece("0a1b2c3d4e5f6789").Piece("realm").bytes;
    };
    Seed("HTTPAuth_fuzz", "digest_md5_qop",
         auth("Digest realm=\"unit\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=\"auth,auth-int\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
              "/dir/index.html"));
    Seed("HTTPAuth_fuzz", "digest_sha256",
         auth("Digest realm=\"http-auth@example.org\", qop=\"auth\", algorithm=SHA-256, "
              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
              "/"));
    Seed("HTTPAuth_fuzz", "digest_plain", auth("digest realm=r,nonce=n", "/x?y=1"));
    Seed("HTTPAuth_fuzz", "basic", auth("Basic realm=\"unit\"", "/"));
}

// ---- replies of servers ---------------------------------------------------------------------

void HttpSeeds()
{
    const char *t = "HTTPClient_fuzz";
    Seed(t, "length", Input().U8(0x10).U8(0).Raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                                                "11\r\n\r\nhello world").bytes);
    Seed(t, "chunked_streamed", Input().U8(0x21).U8(8).Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                           "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n").bytes);
    Seed(t, "to_close_download", Input().U8(0x32).U8(0).Raw("HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end").bytes);
    Seed(t, "not_found", Input().U8(0x40).U8(0).Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!").bytes);
    Seed(t, "no_content", Input().U8(0x50).U8(0).Raw("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n").bytes);
    Seed(t, "digest_retry",
         Input().U8(0x08).U8(0).Raw("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"unit\", "
                                    "nonce=\"abc\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n"
                                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").bytes);
    Seed(t, "stalled", Input().U8(0x84).U8(0).Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart").bytes);

    // NTP: a reply with its transmit time, one short, one long.
    std::string reply(48, '\0');
    reply[0] = 0x1C;
    reply[1] = 2;
    const uint32_t seconds = 3913056000u;  // 2024-01-01T00:00:00Z
    for (int i = 0; i < 4; i++)
        reply[40 + i] = (char)(seconds >> (24 - 8 * i));
    Seed("NTPClient_fuzz", "reply", Input().U8(1).Piece(reply).bytes);
    Seed("NTPClient_fuzz", "short_then_reply", Input().U8(2).Piece(reply.substr(0, 47)).U8(3).Piece(reply).bytes);
    Seed("NTPClient_fuzz", "silence", Input().U8(0xff).U8(0xff).U8(0x7f).Piece(reply + "x").U8(40).Piece(reply).bytes);
}

// DNS messages from the message builder. A CNAME has the wire form of a PTR
// (a name as data), so one is written as a PTR and given type 5.
std::string Dns(uint16_t id, const std::function<void(DNS_Builder *)> &fill)
{
    static DNS_Builder b;
    uint8_t out[1024];
    FUZZ_CHECK(DNS_Builder_BeginResponse(&b, out, sizeof out, id) == 0);
    fill(&b);
    const int n = DNS_Builder_Finish(&b);
    FUZZ_CHECK(n > 0);
    return std::string((const char *)out, (size_t)n);
}

void AsCname(DNS_Builder *b, uint32_t start)
{
    uint32_t p = start;
    while (b->buffer[p] != 0 && b->buffer[p] < 0xC0)
        p += 1u + b->buffer[p];
    p += b->buffer[p] == 0 ? 1 : 2;
    FUZZ_CHECK(b->buffer[p] == 0 && b->buffer[p + 1] == DNS_TYPE_PTR);
    b->buffer[p + 1] = 5;
}

void DnsSeeds()
{
    const uint8_t a[4] = {192, 0, 2, 7};
    const uint8_t aaaa[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::string answerA = Dns(1337, [&](DNS_Builder *b) {
        FUZZ_CHECK(DNS_AppendQuestion(b, "cloud.example.com", DNS_TYPE_A, DNS_CLASS_IN, 0) == 0);
        FUZZ_CHECK(DNS_AppendA(b, "cloud.example.com", a, 300, 0) == 0);
    });
    const std::string chain = Dns(1338, [&](DNS_Builder *b) {
        FUZZ_CHECK(DNS_AppendQuestion(b, "www.example.com", DNS_TYPE_A, DNS_CLASS_IN, 0) == 0);
        uint32_t start = b->position;
        FUZZ_CHECK(DNS_AppendPTR(b, "www.example.com", "edge.example.net", 120, 0) == 0);
        AsCname(b, start);
        start = b->position;
        FUZZ_CHECK(DNS_AppendPTR(b, "edge.example.net", "node.example.net", 60, 0) == 0);
        AsCname(b, start);
        FUZZ_CHECK(DNS_AppendA(b, "node.example.net", a, 30, 0) == 0);
    });
    const std::string empty = Dns(1339, [&](DNS_Builder *b) {
        FUZZ_CHECK(DNS_AppendQuestion(b, "missing.example.com", DNS_TYPE_A, DNS_CLASS_IN, 0) == 0);
    });
    Seed("DNSClient_fuzz", "answer_a",
         Input().U8(0).U16(1337).Piece("cloud.example.com").U8(1).Piece(answerA).bytes);
    Seed("DNSClient_fuzz", "cname_chain", Input()
                                              .U8(2)
                                              .U16(1337)
                                              .Piece("cloud.example.com")
                                              .U16(1338)
                                              .Piece("www.example.com")
                                              .U16(1339)
                                              .Piece("missing.example.com")
                                              .U8(1)
                                              .Piece(chain)
                                              .U8(2)
                                              .Piece(empty)
                                              .U8(250)
                                              .Piece(answerA)
                                              .bytes);

    const std::string announce = Dns(0, [&](DNS_Builder *b) {
        FUZZ_CHECK(DNS_AppendPTR(b, "_shelly._tcp.local", "shellyplug-1._shelly._tcp.local", 4500, 0) == 0);
        FUZZ_CHECK(DNS_AppendSRV(b, "shellyplug-1._shelly._tcp.local", 0, 0, 80, "shellyplug-1.local", 120, 1) == 0);
        const char *txt[] = {"id=shellyplug-1", "gen=2", "app=PlugS"};
        FUZZ_CHECK(DNS_AppendTXT(b, "shellyplug-1._shelly._tcp.local", txt, 3, 4500, 1) == 0);
        FUZZ_CHECK(DNS_AppendA(b, "shellyplug-1.local", a, 120, 1) == 0);
        FUZZ_CHECK(DNS_AppendAAAA(b, "shellyplug-1.local", aaaa, 120, 1) == 0);
    });
    const std::string goodbye = Dns(0, [&](DNS_Builder *b) {
        FUZZ_CHECK(DNS_AppendPTR(b, "_shelly._tcp.local", "shellyplug-1._shelly._tcp.local", 0, 0) == 0);
    });
    const std::string other = Dns(0, [&](DNS_Builder *b) {
        FUZZ_CHECK(DNS_AppendPTR(b, "_http._tcp.local", "printer._http._tcp.local", 60, 0) == 0);
        FUZZ_CHECK(DNS_AppendSRV(b, "printer._http._tcp.local", 0, 0, 631, "printer.local", 60, 1) == 0);
    });
    Seed("MdnsBrowser_fuzz", "announce_goodbye", Input()
                                                     .U8(1)
                                                     .Piece("_shelly._tcp.local")
                                                     .U8(1)
                                                     .Piece(announce)
                                                     .U8(5)
                                                     .Piece(other)
                                                     .U8(1)
                                                     .Piece(goodbye)
                                                     .bytes);
    Seed("MdnsBrowser_fuzz", "expiry", Input().U8(0).U8(0).Piece(other).U8(61).Piece(announce).bytes);
}

// One data frame of the link framing: kind, length, head CRC, body, body CRC.
std::string Frame(const std::string &body)
{
    std::string f(5, '\0');
    f[0] = (char)0xFF;
    f[1] = (char)(body.size() >> 8);
    f[2] = (char)body.size();
    const uint16_t head = crc16(0xFFFF, f.data(), 3);
    f[3] = (char)(head >> 8);
    f[4] = (char)head;
    if (!body.empty()) {
        const uint16_t crc = crc16(0xFFFF, body.data(), (uint32_t)body.size());
        f += body;
        f += (char)(crc >> 8);
        f += (char)crc;
    }
    return f;
}

void UdpSeeds()
{
    // Frame bodies as a peer's stack sends them.
    Exchange x;
    SendJson(x.peer.test, ComMessage_Type_Request);
    x.Run(3);
    std::vector<std::string> bodies;
    FuzzReader in((const uint8_t *)x.input.bytes.data(), x.input.bytes.size());
    (void)in.U8();
    while (!in.Empty()) {
        (void)in.U8();
        bodies.push_back(in.Piece());
    }
    FUZZ_CHECK(!bodies.empty());
    Input frames;
    frames.U8(0);
    for (const std::string &body : bodies)
        frames.Piece(Frame(body));
    frames.Piece(Frame(""));
    Seed("UDPFramedLink_fuzz", "broadcast_frames", frames.bytes);
    frames.bytes[0] = 2;
    Seed("UDPFramedLink_fuzz", "broadcast_crcs_put_right", frames.bytes);
    std::string bad = Frame(bodies[0]);
    bad[bad.size() - 1] ^= 1;
    Seed("UDPFramedLink_fuzz", "multicast_bad_crc", Input().U8(1).Piece(bad).Piece(Frame(bodies[0]) + "x").bytes);
}

// ---- stored documents -----------------------------------------------------------------------

std::string Dump(json_t *doc)
{
    char *text = json_dumps(doc, JSON_INDENT(1));
    std::string out = text ? text : "";
    Jansson_config_free(text);
    jansson_free(doc);
    return out;
}

void ConfigSeeds()
{
    const char *t = "Config_fuzz";
    FUZZ_CHECK(ComID_Parse(kDeviceId, &g_VeskCore.deviceId) == 1);
    json_t *doc = VeskCore_DefaultConfig();
    json_object_set_new(doc, "timezone", json_pack("{s:s}", "TZ", "CET-1CEST,M3.5.0,M10.5.0/3"));
    json_object_set_new(doc, "log", json_pack("{s:s}", "level", "INF"));
    json_object_set_new(doc, "software", json_pack("{s:i, s:s}", "version", 3, "channel", "beta"));
    const std::string full = Dump(doc);
    json_t *old = VeskCore_DefaultConfig();
    json_object_set_new(old, "firmware", json_pack("{s:i}", "version", 1));
    json_object_set_new(old, "mail", json_string("old@example.com"));
    json_object_set_new(old, "index", json_integer(2));
    const std::string older = Dump(old);
    const std::string service = "{\"version\": 1, \"enabled\": true, \"app\": {\"interval\": 60, \"names\": [\"a\"]}}";
    const std::string patch = "{\"interval\": 30, \"extra\": {\"x\": null}}";
    Seed(t, "current_and_service", Input().U8(1 | 16).Piece(full).Piece(service).Piece(patch).bytes);
    Seed(t, "older_document", Input().U8(1 | 64).Piece(older).Piece(patch).bytes);
    Seed(t, "damaged_with_backup", Input().U8(1 | 4 | 16).Piece(full.substr(0, full.size() / 2)).Piece(full)
                                       .Piece("{\"version\": 2}").Piece("[1]").bytes);
    Seed(t, "scratch_copy_only", Input().U8(2 | 32).Piece(full).Piece("").bytes);
    Seed(t, "folder_in_place", Input().U8(8 | 4).Piece("").Piece(older).Piece(patch).bytes);
}

// What a Modbus daemon sends: a value frame in small pieces, frames batched
// with an empty one, and a frame too long for the receive buffer.
void ModbusSeeds()
{
    const char *t = "ModbusFrames_fuzz";
    auto frame = [](uint8_t type, const std::string &payload) {
        return Input().U8(type).Piece(payload).bytes;
    };
    std::string value = frame(4, Input().U8(1).U8(3).U16(100).U16(4).U16(0x3F80).U16(0).U16(1).U16(2).bytes);
    Seed(t, "value_split", Input().U8(3).U8(8).U8(4).Raw(value).bytes);
    Seed(t, "batch", Input().U8(0).U8(6).U8(10).Raw(value + frame(6, std::string("\x01\x01", 2)) + frame(9, "") +
                                                     frame(5, Input().U8(1).U8(3).U16(7).U8(145).bytes)).bytes);
    Seed(t, "overlong", Input().U8(200).U8(0).U8(3).U8(4).U16(5000).Raw(std::string(4200, '\0')).Raw(value).bytes);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    s_root = argv[1];
    Fuzz_Initialize("CET-1CEST,M3.5.0,M10.5.0/3");
    VLog_SetGlobalLevel(VLOG_OFF);
    FuzzKeys_Install();
    FUZZ_CHECK(ComID_Parse(kDeviceId, &g_VeskCore.deviceId) == 1);
    FUZZ_CHECK(Auth_Client_InitializeGlobal() == 0);
    // The peer signs "Encrypt" with its own key when its key file is at hand.
    Write(ComPrivateKey_GetPath(kPeerId), PrivateRecord(kPeerId, kPeerKeyHex, 1, true));

    StackSeeds();
    DescribedSeeds();
    KeySeeds();
    TrustSeeds();
    EnrollmentSeeds();
    DocumentSeeds();
    MigrationSeeds();
    SessionSeeds();
    LogicNetworkSeeds();
    BridgeSeeds();
    ShellyDeviceSeeds();
    BundleSeeds();
    WeekScheduleSeeds();
    DeviceCalendarSeeds();
    CalendarFolderSeeds();
    BNSProtocolSeeds();
    AlarmSeeds();
    WeatherSeeds();
    SpotpriceSeeds();
    OptimumStartSeeds();
    MetricsExpressionSeeds();
    DeepSeeds();
    LogicSeeds();
    ValueSeeds();
    TextSeeds();
    HttpSeeds();
    DnsSeeds();
    UdpSeeds();
    ConfigSeeds();
    ModbusSeeds();
    return 0;
}
