// Certificate records: the byte form against an independent reader and writer
// (tests/peers/key_records.py), signatures against that reader and openssl,
// refusal of damaged input, the certificate files under the platform root and
// the master key setting with a test master of our own making.

#include "Libs/Encryption/ComPublicKey.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Platform.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Keys are made once per process and reused: generation is the slow part.
const ComKey *TestKey(int slot, int sizeCode)
{
    // The slot alone selects the key and sizeCode counts on the first call only. A slot must
    // therefore be used with one size throughout: slots 0, 2 and 3 with code 1 (1024 bits), slot 1
    // with code 2 (2048 bits). Asking for slot 0 with code 2 after that would still return the
    // 1024-bit key.
    static ComKey keys[6];
    static bool made[6] = {};
    if (!made[slot]) {
        // EXPECT is used here and in the other helpers that return a value, because ASSERT needs a
        // function returning void.
        EXPECT_EQ(0, ComKey_Initialize(&keys[slot]));
        EXPECT_EQ(0, ComKey_Generate(&keys[slot], sizeCode));
        made[slot] = true;
    }
    return &keys[slot];
}

Bytes PublicDer(const ComKey *key)
{
    // The area is larger than either encoding in use (140 or 270 bytes) and is cut to the length
    // reported.
    Bytes der(1024);
    uint32_t length = 0;
    EXPECT_EQ(0, ComKey_ToBytes(key, ComKey_Export_Public, der.data(), (uint32_t)der.size(), &length));
    der.resize(length);
    return der;
}

// The public part of a test key, as a verifier holds it.
const ComKey *Verifier(int slot, int sizeCode)
{
    // These arrays are separate from those in TestKey. Each entry is rebuilt from the public DER,
    // so it cannot sign, and ComPublicKey_Verify accepts it where it refuses the private key
    // record of the same pair.
    static ComKey keys[6];
    static bool made[6] = {};
    if (!made[slot]) {
        Bytes der = PublicDer(TestKey(slot, sizeCode));
        EXPECT_EQ(0, ComKey_Initialize(&keys[slot]));
        EXPECT_EQ(0, ComKey_FromBytes(&keys[slot], der.data(), (uint32_t)der.size()));
        made[slot] = true;
    }
    return &keys[slot];
}

std::string NewId()
{
    uuid u;
    uuid_Generate(&u);
    return u.text;
}

// A record holding the public part of key, as a peer hands it over.
void MakeRecord(ComPublicKey *rec, const ComKey *key, const std::string &id, uint8_t version,
                const char *mail, uint8_t keyType)
{
    // A null id gives an empty record without a key; the fields are then filled by hand, so no
    // certificate file is involved. A failing ASSERT leaves this helper only, and the calling test
    // goes on.
    ASSERT_EQ(0, ComPublicKey_Initialize(rec, nullptr, 0));
    ASSERT_EQ(0, ComKey_InitializePtr(&rec->key));
    Bytes der = PublicDer(key);
    ASSERT_EQ(0, ComKey_FromBytes(rec->key, der.data(), (uint32_t)der.size()));
    // The size code comes from the DER length: 140 bytes is a 1024-bit key, code 1, and anything
    // else is taken as 2048 bits, code 2, whose DER is 270 bytes.
    rec->keySize = der.size() == 140 ? 1 : 2;
    rec->keyLength = (uint16_t)der.size();
    ASSERT_EQ(0, uuid_Parse(&rec->id, id.c_str()));
    // Set directly rather than through ComPublicKey_SetVersion, which lets a test put 0 here.
    rec->version = version;
    ASSERT_EQ(0, ComPublicKey_SetMail(rec, mail));
    rec->keyType = keyType;
}

Bytes ToBytes(const ComPublicKey *rec)
{
    Bytes out(1024);
    // On the way in length is the room available. The size written is taken from the positive
    // return value, and a failure yields an empty vector.
    uint32_t length = (uint32_t)out.size();
    int r = ComPublicKey_ToBytes(rec, out.data(), &length);
    EXPECT_GT(r, 0);
    out.resize(r > 0 ? (size_t)r : 0);
    return out;
}

json_t *Parse(const Bytes &form)
{
    // The request goes to the peer, which answers with the fields it read. The caller releases the
    // reply with json_decref.
    return KeyPeer_Ask(json_pack("{s:s, s:s}", "op", "parse_public", "hex", Test_ToHex(form).c_str()));
}

// The test master: a version-3, self-signed record over a key of our own,
// installed as the master setting.
struct TestMaster {
    const ComKey *key;
    std::string id;
    Bytes record;
};

TestMaster InstallTestMaster(int slot, int sizeCode)
{
    TestMaster m;
    m.key = TestKey(slot, sizeCode);
    m.id = NewId();
    ComPublicKey rec;
    MakeRecord(&rec, m.key, m.id, 3, "test-master@example.test", 0);
    // Signing under the record's own id with its own key is what makes it self-signed. The expiry
    // is left at 0.
    EXPECT_EQ(0, ComPublicKey_Sign(&rec, 0, &rec.id, m.key));
    // The bytes are taken after signing, so they include the signature, and they are kept for
    // tests that damage a copy.
    m.record = ToBytes(&rec);
    ComPublicKey_Dispose(&rec);
    EXPECT_EQ(0, ComPublicKey_SetMasterRecord(m.record.data(), (uint32_t)m.record.size()));
    return m;
}

std::string CertFolder()
{
    return Platform_Path("/etc/vesk/certs");
}

// Every test starts with a fresh log capture and the built-in master.
struct Scope {
    // The master setting and the certificate folder outlive a test, so both are reset on entry as
    // well. The error_code overload keeps a failing removal from throwing.
    Scope()
    {
        KeyPeer_CaptureLog();
        EXPECT_EQ(0, ComPublicKey_SetMasterRecord(nullptr, 0));
        std::error_code ec;
        fs::remove_all(CertFolder(), ec);
    }
    // Running this in a destructor restores the built-in master even when a failed ASSERT leaves
    // the test early.
    ~Scope()
    {
        EXPECT_EQ(0, ComPublicKey_SetMasterRecord(nullptr, 0));
        KeyPeer_StopLog();
    }
};

}  // namespace

// ---- the byte form ---------------------------------------------------------------------

TEST(ComPublicKey, RecordsRoundTripAndMatchTheIndependentReader)
{
    Scope scope;
    // Slot 0 signs while the record keys come from slots 1 and 2, so no case here is self-signed.
    const ComKey *signer = TestKey(0, 1);
    uuid signerId;
    uuid_Generate(&signerId);
    struct Case {
        const char *name;
        int sizeCode;
        uint8_t version;  // as set in the record
        uint8_t written;  // as it must come out
        const char *mail;
        uint8_t keyType;
        bool sign;
    } cases[] = {
        {"v3 signed 2048", 2, 3, 3, "owner@example.test", 3, true},
        {"v3 unsigned 1024", 1, 3, 3, "", 1, false},
        {"v2 signed", 1, 2, 2, "a@b.c", 4, true},
        {"version 0 is written as 2", 1, 0, 2, "x@y.z", 2, false},
        {"64-character mail", 1, 3, 3, "0123456789012345678901234567890123456789012345678901234567890123", 5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Slot 1 holds the 2048-bit key and slot 2 the 1024-bit one, in keeping with the fixed
        // pairing in TestKey.
        const ComKey *key = TestKey(c.sizeCode == 2 ? 1 : 2, c.sizeCode);
        ComPublicKey rec;
        MakeRecord(&rec, key, NewId(), c.version, c.mail, c.keyType);
        if (c.sign) {
            // The expiry needs more than 32 bits, so a field cut to 32 bits anywhere on the way
            // would show in the comparisons below.
            ASSERT_EQ(0, ComPublicKey_Sign(&rec, 1767225600123ull, &signerId, signer));
        }
        Bytes form = ToBytes(&rec);
        uint32_t m = (uint32_t)std::strlen(c.mail);
        uint32_t k = c.sizeCode == 2 ? 270 : 140;
        // Besides key and mail the body has 31 fixed bytes: id 16, mail length 1, expiry 8, and 2
        // each for key bits, key length and signature bits. Version 3 adds the key type byte, and
        // a signature adds the signer id and its own bytes. The first case gives 270 + 31 + 18 + 1
        // + 144 = 464, the second 140 + 31 + 0 + 1 = 172.
        uint32_t n = k + 31 + m + (c.written == 3 ? 1 : 0) + (c.sign ? 16 + 128 : 0);
        EXPECT_EQ(n, ComPublicKey_GetBytesSize(&rec));
        // Five bytes frame the body: the version and a two-byte length in front, a two-byte CRC
        // behind. The first case is thus 469 bytes long.
        ASSERT_EQ(n + 5, form.size());

        json_t *p = Parse(form);
        EXPECT_EQ(c.written, KeyPeer_Int(p, "version"));
        EXPECT_TRUE(KeyPeer_Bool(p, "crc_ok"));
        EXPECT_TRUE(KeyPeer_Bool(p, "exact"));
        std::string idHex = Test_ToHex(rec.id.data, 16);
        EXPECT_EQ(idHex, KeyPeer_String(p, "id"));
        EXPECT_EQ(c.mail, KeyPeer_String(p, "mail"));
        // A version-2 form has no key type byte, so there is nothing to compare.
        if (c.written == 3) {
            EXPECT_EQ(c.keyType, KeyPeer_Int(p, "key_type"));
        }
        EXPECT_EQ(c.sizeCode == 2 ? 2048 : 1024, KeyPeer_Int(p, "bits"));
        EXPECT_EQ(c.sizeCode == 2 ? 2048 : 1024, KeyPeer_Int(p, "modulus_bits"));
        EXPECT_EQ(Test_ToHex(PublicDer(key)), KeyPeer_String(p, "der"));
        EXPECT_EQ(c.sign ? 1024 : 0, KeyPeer_Int(p, "sig_bits"));
        if (c.sign) {
            EXPECT_EQ(1767225600123ll, KeyPeer_Int(p, "expiry"));
            // The peer returns the bytes it takes to be signed. That they verify shows both sides
            // agree on which fields the signature covers and in what order.
            EXPECT_EQ(Test_ToHex(signerId.data, 16), KeyPeer_String(p, "signer"));
            // The independent reader's signed content verifies with the signer.
            json_t *v = KeyPeer_Ask(json_pack("{s:s, s:s, s:s, s:s}", "op", "verify", "content",
                                              KeyPeer_String(p, "content").c_str(), "signature",
                                              KeyPeer_String(p, "signature").c_str(), "der",
                                              Test_ToHex(PublicDer(signer)).c_str()));
            EXPECT_TRUE(KeyPeer_Bool(v, "ok"));
            json_decref(v);
        }
        json_decref(p);

        // Read back: the same fields, and signed by the signer.
        ComPublicKey back;
        // The target starts empty, so what is compared below can come only from the bytes.
        ASSERT_EQ(0, ComPublicKey_Initialize(&back, nullptr, 0));
        uint32_t length = (uint32_t)form.size();
        // The return value and length both report the bytes consumed, which is the whole form
        // here.
        ASSERT_EQ((int)form.size(), ComPublicKey_FromBytes(&back, form.data(), &length));
        EXPECT_EQ(form.size(), length);
        EXPECT_EQ(c.written, back.version);
        EXPECT_EQ(0, uuid_Compare(&rec.id, &back.id));
        EXPECT_STREQ(c.mail, back.mail);
        // A key type set on a version-2 record is lost in the byte form and reads back as 0.
        EXPECT_EQ(c.written == 3 ? c.keyType : 0, back.keyType);
        EXPECT_EQ(c.sizeCode, back.keySize);
        EXPECT_EQ(k, back.keyLength);
        EXPECT_EQ(PublicDer(key), PublicDer(back.key));
        EXPECT_EQ(c.sign ? 1 : 0, back.isSigned);
        // Reading a record signed by someone else does not check the signature; the flag changes
        // once ComPublicKey_Verify succeeds with the signer's key.
        EXPECT_EQ(0, back.verified);
        EXPECT_EQ(0, back.selfSigned);
        if (c.sign) {
            EXPECT_EQ(1767225600123ull, back.expiry);
            EXPECT_EQ(0, std::memcmp(rec.signature, back.signature, 128));
            EXPECT_EQ(0, ComPublicKey_Verify(&back, Verifier(0, 1)));
            EXPECT_EQ(1, back.verified);
        } else {
            // An unsigned record gives -5, which sets it apart from -6 for a signature that does
            // not match.
            EXPECT_EQ(-5, ComPublicKey_Verify(&back, Verifier(0, 1)));
        }
        // Writing what was read gives identical bytes, also for the version-0 case, which is
        // version 2 by now.
        EXPECT_EQ(form, ToBytes(&back));
        ComPublicKey_Dispose(&back);
        ComPublicKey_Dispose(&rec);
    }
}

TEST(ComPublicKey, SignatureVerifiesWithOpenssl)
{
    KEYPEER_REQUIRE_OPENSSL();
    Scope scope;
    // A 2048-bit signer, so the signature has size code 2 and 256 bytes, whatever the size of the
    // key in the record.
    const ComKey *signer = TestKey(1, 2);
    ComPublicKey rec;
    MakeRecord(&rec, TestKey(2, 1), NewId(), 3, "owner@example.test", 2);
    uuid signerId;
    uuid_Generate(&signerId);
    ASSERT_EQ(0, ComPublicKey_Sign(&rec, 42, &signerId, signer));
    EXPECT_EQ(2, rec.signatureSize);
    // The signed content and the signature are cut out by the independent reader, so openssl
    // judges bytes that this unit did not select.
    json_t *p = Parse(ToBytes(&rec));
    std::vector<uint8_t> content = Test_FromHex(KeyPeer_String(p, "content"));
    std::vector<uint8_t> sig = Test_FromHex(KeyPeer_String(p, "signature"));
    json_decref(p);
    ASSERT_EQ(256u, sig.size());
    ASSERT_TRUE(Test_WriteFile("content.bin", std::string(content.begin(), content.end())));
    ASSERT_TRUE(Test_WriteFile("sig.bin", std::string(sig.begin(), sig.end())));
    Bytes der = PublicDer(signer);
    ASSERT_TRUE(Test_WriteFile("signer.der", std::string(der.begin(), der.end())));
    ASSERT_TRUE(KeyPeer_Openssl("pkey -pubin -inform DER -in signer.der -out signer.pem"));
    // pkeyutl without raw input checks a signature against a ready digest and does no hashing of
    // its own, so the content is hashed in a step before it.
    ASSERT_TRUE(KeyPeer_Openssl("dgst -sha256 -binary -out digest.bin content.bin"));
    EXPECT_TRUE(KeyPeer_Openssl("pkeyutl -verify -pubin -inkey signer.pem -in digest.bin -sigfile sig.bin"));
    ComPublicKey_Dispose(&rec);
}

TEST(ComPublicKey, VersionOneIsReadAsVersionTwo)
{
    Scope scope;
    const ComKey *key = TestKey(2, 1);
    std::string id = NewId();
    uuid u;
    ASSERT_EQ(0, uuid_Parse(&u, id.c_str()));
    json_t *b = KeyPeer_Ask(json_pack("{s:s, s:i, s:s, s:s, s:i, s:I}", "op", "build_public", "version", 1,
                                      "id", Test_ToHex(u.data, 16).c_str(), "der",
                                      Test_ToHex(PublicDer(key)).c_str(), "bits", 1024, "expiry",
                                      (json_int_t)777));
    Bytes form = Test_FromHex(KeyPeer_String(b, "hex"));
    json_decref(b);
    ComPublicKey rec;
    // The target is given an expected key type and a mail in advance. Version 1 carries neither,
    // so the read has to clear them instead of leaving old values beside the new key.
    ASSERT_EQ(0, ComPublicKey_Initialize(&rec, nullptr, 9));
    ASSERT_EQ(0, ComPublicKey_SetMail(&rec, "old@example.test"));
    uint32_t length = (uint32_t)form.size();
    ASSERT_EQ((int)form.size(), ComPublicKey_FromBytes(&rec, form.data(), &length));
    // The form held version 1, but the record takes version 2, the lowest version this unit
    // writes.
    EXPECT_EQ(2, rec.version);
    EXPECT_STREQ("", rec.mail);
    EXPECT_EQ(0, rec.keyType);
    EXPECT_EQ(777u, rec.expiry);
    EXPECT_STREQ(id.c_str(), rec.id.text);
    EXPECT_EQ(0, rec.isSigned);
    ComPublicKey_Dispose(&rec);
}

// Each failed read must leave the target as it was. One record is therefore reused for the damaged
// inputs and its byte form is compared with the first one after the failures.
TEST(ComPublicKey, DamagedRecordsAreRefusedAndTheRecordKept)
{
    Scope scope;
    const ComKey *key = TestKey(2, 1);
    const ComKey *signer = TestKey(0, 1);
    uuid u;
    uuid_Generate(&u);
    std::string idHex = Test_ToHex(u.data, 16);
    std::string der = Test_ToHex(PublicDer(key));

    // Records made by the independent writer, each damaged in one way.
    struct Case {
        // The expected code tells which check caught the damage. Mail "abc" with a body of 18
        // fails since 16 bytes of id and the mail length leave one byte for three characters. A
        // body of 39 with empty mail has 29 bytes ahead of the key, which leaves 10 of its 140.
        const char *name;
        const char *json;  // fields for build_public besides op, id and der
        int expected;
    } cases[] = {
        {"key size 1000", R"({"bits": 1000})", -5},
        {"key size 0", R"({"bits": 0})", -5},
        {"signature size 512", R"({"sig_bits": 512, "signer": "00000000000000000000000000000001", "signature": ""})", -8},
        {"signature cut short", R"({"sig_bits": 1024, "signer": "00000000000000000000000000000001", "signature": "abcd"})", -10},
        {"version-3 mail of 65", R"({"mail": "12345678901234567890123456789012345678901234567890123456789012345"})", -11},
        {"mail runs past the body", R"({"mail": "abc", "length": 18})", -10},
        {"key DER runs past the body", R"({"version": 2, "mail": "", "length": 39})", -10},
    };
    ComPublicKey rec;
    MakeRecord(&rec, signer, NewId(), 3, "keep@example.test", 4);
    Bytes before = ToBytes(&rec);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json_error_t e;
        json_t *req = json_loads(c.json, 0, &e);
        ASSERT_NE(nullptr, req);
        json_object_set_new(req, "op", json_string("build_public"));
        json_object_set_new(req, "id", json_string(idHex.c_str()));
        json_object_set_new(req, "der", json_string(der.c_str()));
        // KeyPeer_Ask takes over the reference it is given. The extra one keeps the request alive,
        // as its length field is read afterwards.
        json_t *b = KeyPeer_Ask(json_incref(req));
        Bytes form = Test_FromHex(KeyPeer_String(b, "hex"));
        json_decref(b);
        // Two of the cases set a length; the others go to the reader just as the peer wrote them.
        if (KeyPeer_Int(req, "length") > 0) {
            // The body cut at the length field, under a valid CRC.
            uint32_t n = (uint32_t)KeyPeer_Int(req, "length");
            // The resize keeps the three leading bytes and n bytes of body, and drops the old CRC
            // with the rest. The new one is computed over the body alone with the seed 0xAFAF and
            // stored high byte first. Without it the read would stop at the CRC with -4 and never
            // reach the field that overruns.
            form.resize(3 + n);
            uint16_t crc = crc16(0xAFAF, form.data() + 3, n);
            form.push_back((uint8_t)(crc >> 8));
            form.push_back((uint8_t)crc);
        }
        json_decref(req);
        uint32_t length = (uint32_t)form.size();
        EXPECT_EQ(c.expected, ComPublicKey_FromBytes(&rec, form.data(), &length));
        EXPECT_EQ(before, ToBytes(&rec));
    }

    // A version-2 mail over 64 characters is skipped, not refused.
    json_t *b = KeyPeer_Ask(json_pack("{s:s, s:i, s:s, s:s, s:s}", "op", "build_public", "version", 2, "id",
                                      idHex.c_str(), "der", der.c_str(), "mail", std::string(70, 'm').c_str()));
    Bytes longMail = Test_FromHex(KeyPeer_String(b, "hex"));
    json_decref(b);
    uint32_t longLength = (uint32_t)longMail.size();
    ComPublicKey other;
    ASSERT_EQ(0, ComPublicKey_Initialize(&other, nullptr, 0));
    // The full size is consumed although the 70 characters are dropped, so a record that follows
    // in a stream would still be found.
    EXPECT_EQ((int)longMail.size(), ComPublicKey_FromBytes(&other, longMail.data(), &longLength));
    EXPECT_STREQ("", other.mail);
    ComPublicKey_Dispose(&other);

    // Framing faults on a good record.
    Bytes good = ToBytes(&rec);
    // The form is taken by value, and each call reads into the same rec, which has to survive them
    // all unchanged.
    auto Read = [&](Bytes form) {
        uint32_t length = (uint32_t)form.size();
        return ComPublicKey_FromBytes(&rec, form.data(), &length);
    };
    // Four bytes cannot hold even the five framing bytes.
    EXPECT_EQ(-1, Read(Bytes(good.begin(), good.begin() + 4)));
    // Versions 1 to 3 can be read. A 0 is refused in the byte form, though a record holding 0 in
    // memory is written as version 2.
    for (uint8_t v : {0, 4, 255}) {
        Bytes f = good;
        f[0] = v;
        EXPECT_EQ(-2, Read(f)) << (int)v;
    }
    // With the last byte gone, the length field promises more than is there, which is found before
    // the CRC is looked at.
    EXPECT_EQ(-3, Read(Bytes(good.begin(), good.end() - 1)));
    // Any body byte or CRC byte changed fails the CRC.
    for (size_t i = 3; i < good.size(); i++) {
        Bytes f = good;
        f[i] ^= 0x10;
        ASSERT_EQ(-4, Read(f)) << "byte " << i;
    }
    EXPECT_EQ(before, ToBytes(&rec));

    // A key that does not import, under a valid CRC.
    Bytes bad = good;
    // The terms are the leading bytes, id, mail length, mail, key type, expiry, key bits and key
    // length: 3 + 16 + 1 + 17 + 1 + 8 + 2 + 2 = 50. The zeros fill bytes 50 to 189, and the
    // signature bits and the CRC follow to the end at 194.
    size_t derAt = 3 + 16 + 1 + std::strlen("keep@example.test") + 1 + 8 + 2 + 2;
    std::fill(bad.begin() + derAt, bad.begin() + derAt + 140, 0);
    // The body is the 194 bytes less the five of framing, 189. Its CRC is renewed so that the read
    // gets as far as the key import and fails there with -7.
    uint16_t n = (uint16_t)(bad.size() - 5);
    uint16_t crc = crc16(0xAFAF, bad.data() + 3, n);
    bad[bad.size() - 2] = (uint8_t)(crc >> 8);
    bad[bad.size() - 1] = (uint8_t)crc;
    EXPECT_EQ(-7, Read(bad));
    EXPECT_EQ(before, ToBytes(&rec));
    ComPublicKey_Dispose(&rec);
}

TEST(ComPublicKey, ChangedContentFailsTheSignatureByVersion)
{
    Scope scope;
    const ComKey *signer = TestKey(0, 1);
    uuid signerId;
    uuid_Generate(&signerId);
    // Each field is changed, checked and put back before the next one, so a result belongs to a
    // single change.
    for (uint8_t version : {2, 3}) {
        SCOPED_TRACE(version);
        ComPublicKey rec;
        MakeRecord(&rec, TestKey(2, 1), NewId(), version, "first@example.test", 2);
        ASSERT_EQ(0, ComPublicKey_Sign(&rec, 5, &signerId, signer));
        // Mail and key type are covered only by a version-3 signature.
        ASSERT_EQ(0, ComPublicKey_SetMail(&rec, "other@example.test"));
        EXPECT_EQ(version == 2 ? 0 : -6, ComPublicKey_Verify(&rec, Verifier(0, 1)));
        ASSERT_EQ(0, ComPublicKey_SetMail(&rec, "first@example.test"));
        EXPECT_EQ(0, ComPublicKey_Verify(&rec, Verifier(0, 1)));
        rec.keyType = 5;
        EXPECT_EQ(version == 2 ? 0 : -6, ComPublicKey_Verify(&rec, Verifier(0, 1)));
        rec.keyType = 2;
        rec.expiry = 6;
        EXPECT_EQ(-6, ComPublicKey_Verify(&rec, Verifier(0, 1)));
        rec.expiry = 5;
        // One bit of the binary id is flipped while id.text stays as it is; the failure shows that
        // the signature covers the binary form.
        rec.id.data[15] ^= 1;
        EXPECT_EQ(-6, ComPublicKey_Verify(&rec, Verifier(0, 1)));
        rec.id.data[15] ^= 1;
        // Another key, and a private key record as the verifier.
        EXPECT_EQ(-6, ComPublicKey_Verify(&rec, Verifier(2, 1)));
        // This is the very key that signed, but as a private key record. Verification wants the
        // public part alone, which is why Verifier exists.
        EXPECT_EQ(-6, ComPublicKey_Verify(&rec, signer));
        ComPublicKey_Dispose(&rec);
    }
}

// Here the refusals matter as much as their side effects: a call that fails must not leave a
// half-changed record behind.
TEST(ComPublicKey, SignAndVerifyErrors)
{
    Scope scope;
    ComPublicKey empty;
    ASSERT_EQ(0, ComPublicKey_Initialize(&empty, nullptr, 0));
    uuid u;
    uuid_Generate(&u);
    // Without a key in the record signing, verifying and writing all answer -1, whatever else is
    // passed.
    EXPECT_EQ(-1, ComPublicKey_Sign(&empty, 0, &u, TestKey(0, 1)));
    EXPECT_EQ(-1, ComPublicKey_Verify(&empty, TestKey(0, 1)));
    uint8_t area[1024];
    uint32_t length = sizeof(area);
    EXPECT_EQ(-1, ComPublicKey_ToBytes(&empty, area, &length));
    EXPECT_EQ(0, ComPublicKey_IsValid(&empty));
    EXPECT_EQ(nullptr, ComPublicKey_GetKey(&empty));

    ComPublicKey rec;
    MakeRecord(&rec, TestKey(2, 1), NewId(), 3, "", 1);
    Bytes before = ToBytes(&rec);
    // A public key cannot sign; nothing about the record changes.
    EXPECT_EQ(-3, ComPublicKey_Sign(&rec, 99, &u, rec.key));
    EXPECT_EQ(-3, ComPublicKey_Sign(&rec, 99, nullptr, TestKey(0, 1)));
    EXPECT_EQ(before, ToBytes(&rec));
    // The failed calls passed an expiry of 99, which must not have been stored.
    EXPECT_EQ(0u, rec.expiry);
    // A missing signature is reported as -5 even with a private key record as verifier, where a
    // signed record gives -6.
    EXPECT_EQ(-5, ComPublicKey_Verify(&rec, TestKey(0, 1)));
    // Self-signing marks the record self-signed.
    ASSERT_EQ(0, ComPublicKey_Sign(&rec, 0, &rec.id, TestKey(2, 1)));
    EXPECT_EQ(1, rec.selfSigned);
    // Signing sets selfSigned but not verified; that flag needs a verification, which reading a
    // self-signed record does by itself.
    EXPECT_EQ(0, rec.verified);
    // The signed form takes 140 + 31 + 0 + 1 + 144 = 316 bytes and 5 of framing, 321 in all, so
    // 100 is too little.
    length = 100;
    EXPECT_EQ(-3, ComPublicKey_ToBytes(&rec, area, &length));
    EXPECT_EQ(-1, ComPublicKey_SetVersion(&rec, 1));
    EXPECT_EQ(-1, ComPublicKey_SetVersion(&rec, 4));
    EXPECT_EQ(3, rec.version);
    // 64 characters is the limit: 65 are refused and 64 are taken.
    EXPECT_EQ(-1, ComPublicKey_SetMail(&rec, std::string(65, 'm').c_str()));
    EXPECT_EQ(0, ComPublicKey_SetMail(&rec, std::string(64, 'm').c_str()));
    ComPublicKey_Dispose(&rec);
    ComPublicKey_Dispose(&rec);  // a second dispose is nothing to do
    ComPublicKey_Dispose(&empty);
}

TEST(ComPublicKey, SelfSignedRecordsAreRecognisedWhenRead)
{
    Scope scope;
    const ComKey *key = TestKey(2, 1);
    ComPublicKey rec;
    MakeRecord(&rec, key, NewId(), 3, "self@example.test", 0);
    ASSERT_EQ(0, ComPublicKey_Sign(&rec, 0, &rec.id, key));
    Bytes form = ToBytes(&rec);

    ComPublicKey back;
    ASSERT_EQ(0, ComPublicKey_Initialize(&back, nullptr, 0));
    uint32_t length = (uint32_t)form.size();
    // When the signer id equals the record's id, reading checks the signature with the record's
    // own key. On success it sets both flags, with no call to ComPublicKey_Verify.
    ASSERT_GT(ComPublicKey_FromBytes(&back, form.data(), &length), 0);
    EXPECT_EQ(1, back.selfSigned);
    EXPECT_EQ(1, back.verified);

    // Signer id = id, but signed by another key: not self-signed.
    ASSERT_EQ(0, ComPublicKey_Sign(&rec, 0, &rec.id, TestKey(0, 1)));
    form = ToBytes(&rec);
    length = (uint32_t)form.size();
    ASSERT_GT(ComPublicKey_FromBytes(&back, form.data(), &length), 0);
    EXPECT_EQ(1, back.isSigned);
    EXPECT_EQ(0, back.selfSigned);
    EXPECT_EQ(0, back.verified);
    ComPublicKey_Dispose(&back);
    ComPublicKey_Dispose(&rec);
}

// ---- buffers and copies --------------------------------------------------------------------

TEST(ComPublicKey, BuffersAndCopies)
{
    Scope scope;
    ComPublicKey a, b;
    // Version 2 with key type 7: the byte form drops that type, which the copy further down relies
    // on.
    MakeRecord(&a, TestKey(2, 1), NewId(), 2, "first@example.test", 7);
    MakeRecord(&b, TestKey(0, 1), NewId(), 3, "second@example.test", 3);
    uuid signer;
    uuid_Generate(&signer);
    ASSERT_EQ(0, ComPublicKey_Sign(&b, 11, &signer, TestKey(2, 1)));

    // Two records back to back in a growable buffer read back in order.
    Buffer buf;
    // The buffer starts with 16 bytes and must grow for both records: a takes 140 + 31 + 18 + 5 =
    // 194 bytes and b 140 + 31 + 19 + 1 + 144 + 5 = 340.
    ASSERT_EQ(0, Buffer_Allocate(&buf, 16, 1));
    uint32_t la = 0, lb = 0;
    ASSERT_EQ(0, ComPublicKey_ToBuffer(&a, &buf, &la));
    ASSERT_EQ(0, ComPublicKey_ToBuffer(&b, &buf, &lb));
    EXPECT_EQ(la + lb, buf.written);
    ComPublicKey r;
    ASSERT_EQ(0, ComPublicKey_Initialize(&r, nullptr, 0));
    ASSERT_EQ(0, ComPublicKey_FromBuffer(&r, &buf));
    // The read position moves by exactly one record, which is what lets the next call start on the
    // second.
    EXPECT_EQ(la, Buffer_GetReadAddress(&buf));
    EXPECT_STREQ("first@example.test", r.mail);
    ASSERT_EQ(0, ComPublicKey_FromBuffer(&r, &buf));
    EXPECT_EQ(la + lb, Buffer_GetReadAddress(&buf));
    EXPECT_STREQ("second@example.test", r.mail);
    EXPECT_EQ(0, ComPublicKey_Verify(&r, Verifier(2, 1)));
    // Both records are used up, so a further read finds no bytes and fails.
    EXPECT_EQ(-1, ComPublicKey_FromBuffer(&r, &buf));
    Buffer_Free(&buf);

    // A fixed buffer that is too small refuses and keeps its content.
    uint8_t mem[100];
    Buffer fixed;
    // The buffer lies over 100 bytes of stack memory and cannot grow, while a needs 194. Nothing
    // may be written in part, so the count stays 0.
    Buffer_Set(&fixed, mem, sizeof(mem));
    EXPECT_EQ(-3, ComPublicKey_ToBuffer(&a, &fixed, nullptr));
    EXPECT_EQ(0u, fixed.written);
    ComPublicKey none;
    ASSERT_EQ(0, ComPublicKey_Initialize(&none, nullptr, 0));
    EXPECT_EQ(-1, ComPublicKey_ToBuffer(&none, &fixed, nullptr));

    // A copy keeps the key type that a version-2 form does not carry.
    ComPublicKey c;
    ASSERT_EQ(0, ComPublicKey_Initialize(&c, nullptr, 0));
    ASSERT_EQ(0, ComPublicKey_Copy(&c, &a));
    // A copy made by writing and reading the byte form would have 0 here.
    EXPECT_EQ(7, c.keyType);
    EXPECT_EQ(ToBytes(&a), ToBytes(&c));
    // A source without a key is refused before the target is touched, so c still equals a.
    EXPECT_EQ(-2, ComPublicKey_Copy(&c, &none));
    EXPECT_EQ(ToBytes(&a), ToBytes(&c));

    for (ComPublicKey *k : {&a, &b, &r, &none, &c})
        ComPublicKey_Dispose(k);
}

// ---- files -----------------------------------------------------------------------------------

TEST(ComPublicKey, FilesUnderThePlatformRoot)
{
    Scope scope;
    std::string id = NewId();
    std::string path = ComPublicKey_GetPath(id.c_str());
    // The test root stands in front of the absolute path, and the file name is the id with its
    // suffix.
    EXPECT_EQ(Test_TempDir() + "/root/etc/vesk/certs/" + id + ".public", path);

    ComPublicKey rec;
    MakeRecord(&rec, TestKey(2, 1), id, 3, "file@example.test", 3);
    ASSERT_EQ(0, ComPublicKey_Save(&rec));
    Bytes form = ToBytes(&rec);
    // The file is the plain byte form with nothing around it, which is why the digests below can
    // be taken over either.
    EXPECT_EQ(std::string(form.begin(), form.end()), Test_ReadFile(path));
    // Saving goes through a scratch file beside the target, which must be gone once the save has
    // succeeded.
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // Opening the id reads the file and settles the key type.
    ComPublicKey *opened = nullptr;
    // 1 means that a stored record was loaded; an id without a file gives 0 and an empty record.
    ASSERT_EQ(1, ComPublicKey_InitializePtr(id.c_str(), 3, &opened));
    EXPECT_STREQ("file@example.test", opened->mail);
    EXPECT_EQ(1, opened->allocated);
    ComPublicKey_DisposePtr(&opened);
    EXPECT_EQ(nullptr, opened);
    // The first call set the pointer to null, and a second one on null does nothing.
    ComPublicKey_DisposePtr(&opened);

    // The digests agree with Python's hashlib over the stored file.
    uint8_t digest[16], fileDigest[16];
    ASSERT_EQ(0, ComPublicKey_GetHash(&rec, digest));
    ASSERT_EQ(0, ComPublicKey_GetHashFromFile(id.c_str(), fileDigest));
    std::string md5 = Test_RunPython("import hashlib\nprint(hashlib.md5(open('" + path +
                                     "','rb').read()).hexdigest(),end='')\n");
    EXPECT_EQ(md5, Test_ToHex(digest, 16));
    EXPECT_EQ(md5, Test_ToHex(fileDigest, 16));
    EXPECT_EQ(0, ComPublicKey_ValidateHashFromFile(id.c_str(), digest));
    // One flipped bit is a mismatch. The call after it, for an id without a file, gives the same
    // -1, so the caller cannot tell the two apart.
    digest[0] ^= 1;
    EXPECT_EQ(-1, ComPublicKey_ValidateHashFromFile(id.c_str(), digest));
    EXPECT_EQ(-1, ComPublicKey_ValidateHashFromFile(NewId().c_str(), digest));
    ComPublicKey none;
    ASSERT_EQ(0, ComPublicKey_Initialize(&none, nullptr, 0));
    // On failure the digest is zeroed, so the value left from the earlier comparison cannot be
    // mistaken for a result.
    EXPECT_EQ(-1, ComPublicKey_GetHash(&none, digest));
    EXPECT_EQ(std::string(32, '0'), Test_ToHex(digest, 16));
    EXPECT_EQ(-2, ComPublicKey_Save(&none));

    // A scratch copy left by an interrupted write is promoted.
    fs::rename(path, path + ".tmp");
    ComPublicKey again;
    EXPECT_EQ(1, ComPublicKey_Initialize(&again, id.c_str(), 0));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(3, again.keyType);

    // An explicit path; a path of 256 characters is refused.
    EXPECT_EQ(0, ComPublicKey_SaveToFile(&rec, "copy.public"));
    EXPECT_EQ(0, ComPublicKey_LoadFromFile(&again, "copy.public"));
    // The limit is checked on the length of the path, before a file is made; 256 characters are
    // already too many.
    EXPECT_EQ(-4, ComPublicKey_SaveToFile(&rec, std::string(256, 'p').c_str()));
    EXPECT_EQ(-1, ComPublicKey_LoadFromFile(&again, "missing.public"));
    for (ComPublicKey *k : {&rec, &none, &again})
        ComPublicKey_Dispose(k);
}

// A damaged file may be the only copy of a certificate: it is set aside, its
// bytes kept, and a second damaged copy never replaces the first.
TEST(ComPublicKey, EmptyAndDamagedFilesAreSetAside)
{
    Scope scope;
    // Scope removed the folder, and Test_WriteFile is given paths inside it.
    fs::create_directories(CertFolder());
    std::string empty = NewId(), damaged = NewId(), missing = NewId();
    ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(empty.c_str()), ""));
    ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(damaged.c_str()), "not a key record"));

    ComPublicKey rec;
    // An unusable file does not fail the opening: the result is 0 with an empty record, just as
    // for an id that has no file.
    ASSERT_EQ(0, ComPublicKey_Initialize(&rec, empty.c_str(), 0));
    const std::string emptyPath = ComPublicKey_GetPath(empty.c_str());
    EXPECT_FALSE(fs::exists(emptyPath));
    EXPECT_TRUE(fs::exists(emptyPath + ".bad"));
    // The id is still in the record, but its file has been moved aside, so a plain load now finds
    // none.
    EXPECT_EQ(-1, ComPublicKey_Load(&rec));
    ASSERT_EQ(0, ComPublicKey_Initialize(&rec, damaged.c_str(), 0));
    const std::string damagedPath = ComPublicKey_GetPath(damaged.c_str());
    EXPECT_FALSE(fs::exists(damagedPath));
    EXPECT_EQ("not a key record", Test_ReadFile(damagedPath + ".bad"));
    EXPECT_EQ(0, ComPublicKey_Initialize(&rec, missing.c_str(), 0));
    EXPECT_EQ(0, ComPublicKey_IsValid(&rec));

    // The results of the load itself.
    std::string path = CertFolder() + "/x.public";
    ASSERT_TRUE(Test_WriteFile(path, ""));
    EXPECT_EQ(-2, ComPublicKey_LoadFromFile(&rec, path.c_str()));
    EXPECT_FALSE(fs::exists(path));
    // The first byte passes as version 3, and the two length bytes 03 03 promise 771 bytes of body
    // in a file of 10. The content is therefore refused with -5, where an empty file gives -2.
    ASSERT_TRUE(Test_WriteFile(path, std::string(10, '\x03')));
    EXPECT_EQ(-5, ComPublicKey_LoadFromFile(&rec, path.c_str()));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(-1, ComPublicKey_LoadFromFile(&rec, path.c_str()));
    // The empty file got the plain suffix first and must still be there; the next damaged copy
    // takes the first free number instead.
    EXPECT_EQ("", Test_ReadFile(path + ".bad"));
    EXPECT_EQ(std::string(10, '\x03'), Test_ReadFile(path + ".bad.1"));

    // A folder in the file's place is set aside, so that the file can be
    // written again.
    fs::create_directories(path + "/inner");
    EXPECT_EQ(-2, ComPublicKey_LoadFromFile(&rec, path.c_str()));
    EXPECT_TRUE(fs::is_directory(path + ".bad.2/inner"));
    EXPECT_FALSE(fs::exists(path));

    // A whole record with bytes appended beyond any record's length is not
    // the file the unit wrote: set aside, and said so with its path.
    ComPublicKey good;
    MakeRecord(&good, TestKey(2, 1), NewId(), 3, "file@example.test", 3);
    ASSERT_EQ(0, ComPublicKey_SaveToFile(&good, path.c_str()));
    ComPublicKey_Dispose(&good);
    const std::string record = Test_ReadFile(path);
    // The first 194 bytes are still a valid record, so reading just the front would accept the
    // file. 3 << 20 adds 3145728 bytes, and the warning must name the full size, 3145922.
    ASSERT_TRUE(Test_WriteFile(path, record + std::string(3 << 20, 'x')));
    EXPECT_EQ(-5, ComPublicKey_LoadFromFile(&rec, path.c_str()));
    EXPECT_TRUE(KeyPeer_Logged("WRN ComPublicKey The key file " + path + " holds " +
                               std::to_string(record.size() + (3 << 20)) + " bytes, more than any key record"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path + ".bad.3"));
    ComPublicKey_Dispose(&rec);
}

TEST(ComPublicKey, OpeningChecksIdsAndKeyTypes)
{
    Scope scope;
    ComPublicKey rec;
    // Open disposes the record before each use, also the first time, and on unset stack memory
    // that would act on a random key pointer.
    std::memset(&rec, 0, sizeof(rec));
    // Each opening starts from a disposed record.
    auto Open = [&](const char *id, uint8_t type) {
        ComPublicKey_Dispose(&rec);
        return ComPublicKey_Initialize(&rec, id, type);
    };
    // A null and an empty id both give an empty record without an error; text that is no id fails
    // with -2.
    EXPECT_EQ(0, Open(nullptr, 0));
    EXPECT_EQ(0, Open("", 0));
    EXPECT_EQ(-2, Open("not-a-uuid", 0));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPublicKey uuid_Parse failed for id: \"not-a-uuid\""));

    std::string id = NewId();
    ComPublicKey stored;
    MakeRecord(&stored, TestKey(2, 1), id, 3, "", 3);
    ASSERT_EQ(0, ComPublicKey_Save(&stored));
    // An expected type of 0 accepts whatever the file holds, and the record takes the stored type
    // 3.
    EXPECT_EQ(1, Open(id.c_str(), 0));
    EXPECT_EQ(3, rec.keyType);
    EXPECT_EQ(1, Open(id.c_str(), 3));
    // The file itself is good, but a record of the wrong type must not stay usable, so it is empty
    // after the refusal.
    EXPECT_EQ(-4, Open(id.c_str(), 4));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPublicKey Key " + id + " is type 3, caller expected 4"))
        << KeyPeer_LogText();
    EXPECT_EQ(0, ComPublicKey_IsValid(&rec));

    // The count of live allocations is compared after each failure, so a record that was allocated
    // and then not handed over shows up as a leak.
    int32_t live = g_WAllocator_Test.live;
    ComPublicKey *ptr = nullptr;
    // The mismatch that gives -4 in ComPublicKey_Initialize arrives here as -2, with the
    // allocation released and the pointer null.
    EXPECT_EQ(-2, ComPublicKey_InitializePtr(id.c_str(), 4, &ptr));
    EXPECT_EQ(nullptr, ptr);
    EXPECT_EQ(live, g_WAllocator_Test.live);
    // 0 makes the next allocation fail, which gives -1. The value is global and must go back to
    // -1, or later allocations would be affected too.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(-1, ComPublicKey_InitializePtr(id.c_str(), 3, &ptr));
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(live, g_WAllocator_Test.live);

    // A version-2 file carries no key type: it takes the expected one.
    ComPublicKey_Dispose(&stored);
    // The same id is saved again, replacing the version-3 file. The 3 set here stays in memory
    // only, so the later opening with 5 meets no conflict.
    MakeRecord(&stored, TestKey(2, 1), id, 2, "", 3);
    ASSERT_EQ(0, ComPublicKey_Save(&stored));
    EXPECT_EQ(1, Open(id.c_str(), 5));
    EXPECT_EQ(5, rec.keyType);
    ComPublicKey_Dispose(&rec);
    ComPublicKey_Dispose(&stored);
}

TEST(ComPublicKey, MailToIdSearchesTheCertificateFolder)
{
    Scope scope;
    std::string ids[3] = {NewId(), NewId(), NewId()};
    const char *mails[3] = {"one@example.test", "two@example.test", "three@example.test"};
    for (int i = 0; i < 3; i++) {
        ComPublicKey rec;
        MakeRecord(&rec, TestKey(2, 1), ids[i], 3, mails[i], 2);
        ASSERT_EQ(0, ComPublicKey_Save(&rec));
        ComPublicKey_Dispose(&rec);
    }
    // Three things the search must get past: a file with an id for a name but no record in it, a
    // folder with the right suffix, and a name too short to hold an id.
    std::string damaged = CertFolder() + "/" + NewId() + ".public";
    ASSERT_TRUE(Test_WriteFile(damaged, "garbage"));
    fs::create_directories(CertFolder() + "/dir.public");
    ASSERT_TRUE(Test_WriteFile(CertFolder() + "/.public", "short name"));

    uuid found;
    ASSERT_EQ(0, ComPublicKey_MailToID("two@example.test", &found));
    EXPECT_STREQ(ids[1].c_str(), found.text);
    // The comparison is exact, so a different case counts as not found, which is 1 and no error.
    EXPECT_EQ(1, ComPublicKey_MailToID("TWO@example.test", &found));
    EXPECT_EQ(1, ComPublicKey_MailToID("nobody@example.test", &found));
    // Checked after the two searches without a match, since these go through the whole folder. The
    // first search may stop at its match, and the order of entries in a folder is not fixed.
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_EQ("garbage", Test_ReadFile(damaged + ".bad"));
    // Names that cannot belong to a certificate are passed over and not set aside. Loading such a
    // folder by its path would have moved it.
    EXPECT_TRUE(fs::exists(CertFolder() + "/dir.public"));
    EXPECT_TRUE(fs::exists(CertFolder() + "/.public"));
}

// ---- the master key -----------------------------------------------------------------------------

TEST(ComPublicKey, BuiltInMasterIsAVersionThreeSelfSignedRecord)
{
    Scope scope;
    uint32_t length = 0;
    const uint8_t *record = ComPublicKey_GetMasterRecord(&length);
    ASSERT_EQ(591u, length);
    json_t *p = Parse(Bytes(record, record + length));
    EXPECT_EQ(3, KeyPeer_Int(p, "version"));
    EXPECT_TRUE(KeyPeer_Bool(p, "crc_ok"));
    EXPECT_TRUE(KeyPeer_Bool(p, "exact"));
    EXPECT_EQ(2048, KeyPeer_Int(p, "bits"));
    EXPECT_EQ(2048, KeyPeer_Int(p, "modulus_bits"));
    // Equal ids alone do not prove a self-signature, so the peer also checks it with the key
    // inside the record.
    EXPECT_EQ(KeyPeer_String(p, "id"), KeyPeer_String(p, "signer"));
    EXPECT_TRUE(KeyPeer_Bool(p, "self_verifies"));
    json_decref(p);

    uuid master;
    ASSERT_EQ(0, ComPublicKey_GetMasterUUID(&master));
    ComPublicKey rec;
    // Opened without a certificate folder at all.
    ASSERT_FALSE(fs::exists(CertFolder()));
    ASSERT_EQ(1, ComPublicKey_Initialize(&rec, master.text, 0));
    EXPECT_EQ(3, rec.version);
    EXPECT_EQ(2, rec.keySize);
    EXPECT_EQ(1, rec.selfSigned);
    EXPECT_EQ(1, rec.verified);
    EXPECT_FALSE(fs::exists(CertFolder()));
    ComPublicKey_Dispose(&rec);
}

TEST(ComPublicKey, CertificatesChainToTheConfiguredMaster)
{
    Scope scope;
    // This master has a 1024-bit key. ComPublicKey_SetMasterRecord takes it, although
    // ComPublicKey_LoadMasterFile refuses a record of that size.
    TestMaster m = InstallTestMaster(3, 1);
    uuid masterId;
    ASSERT_EQ(0, ComPublicKey_GetMasterUUID(&masterId));
    EXPECT_STREQ(m.id.c_str(), masterId.text);

    // A file of the master's id is never read: the setting is.
    fs::create_directories(CertFolder());
    // The decoy is no key record. Had it been opened, it would have been set aside under another
    // name, so finding it in place afterwards shows it was left alone.
    ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(m.id.c_str()), "decoy"));
    ComPublicKey master;
    ASSERT_EQ(1, ComPublicKey_Initialize(&master, m.id.c_str(), 0));
    EXPECT_STREQ("test-master@example.test", master.mail);
    EXPECT_EQ(1, master.selfSigned);
    EXPECT_EQ("decoy", Test_ReadFile(ComPublicKey_GetPath(m.id.c_str())));

    // An owner certificate signed by the test master verifies with the
    // master's key; one signed by another key does not.
    ComPublicKey owner, stranger;
    // Both records have the same key and mail and name the master as their signer; they differ in
    // id and in the key that really signed. The signer id is thus a claim that the signature has
    // to bear out.
    MakeRecord(&owner, TestKey(2, 1), NewId(), 3, "owner@example.test", 2);
    MakeRecord(&stranger, TestKey(2, 1), NewId(), 3, "owner@example.test", 2);
    ASSERT_EQ(0, ComPublicKey_Sign(&owner, 0, &masterId, m.key));
    ASSERT_EQ(0, ComPublicKey_Sign(&stranger, 0, &masterId, TestKey(0, 1)));
    // The key comes from the opened master record and holds the public part only, as verification
    // requires.
    EXPECT_EQ(0, ComPublicKey_Verify(&owner, ComPublicKey_GetKey(&master)));
    EXPECT_EQ(-6, ComPublicKey_Verify(&stranger, ComPublicKey_GetKey(&master)));

    // Back on the built-in master, the test master's certificates fail.
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(nullptr, 0));
    uuid builtIn;
    ASSERT_EQ(0, ComPublicKey_GetMasterUUID(&builtIn));
    ComPublicKey real;
    ASSERT_EQ(1, ComPublicKey_Initialize(&real, builtIn.text, 0));
    // owner has not changed, and its signer id still names the test master. The check depends on
    // the key handed in, so another master's key gives -6.
    EXPECT_EQ(-6, ComPublicKey_Verify(&owner, ComPublicKey_GetKey(&real)));
    for (ComPublicKey *k : {&master, &owner, &stranger, &real})
        ComPublicKey_Dispose(k);
}

TEST(ComPublicKey, DamagedMasterSettingIsReported)
{
    Scope scope;
    TestMaster m = InstallTestMaster(3, 1);
    Bytes damaged = m.record;
    // Byte 40 lies in the mail, which fills bytes 20 to 43 after the 3 leading bytes, the id and
    // the mail length. The id stays readable, so opening it still leads to the setting, and there
    // the CRC fails.
    damaged[40] ^= 0xFF;
    // The setting takes the damaged bytes with 0; the fault comes to light when the master is
    // opened.
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(damaged.data(), (uint32_t)damaged.size()));
    ComPublicKey rec;
    // The caller gets -3, while the log carries -4, the reader's code for a wrong CRC.
    EXPECT_EQ(-3, ComPublicKey_Initialize(&rec, m.id.c_str(), 0));
    EXPECT_TRUE(KeyPeer_Logged("ERR ComPublicKey ComPublicKey_FromBytes(masterkey): -4")) << KeyPeer_LogText();
    // Even a failed opening leaves the record initialised and empty, so it can be asked and
    // disposed.
    EXPECT_EQ(0, ComPublicKey_IsValid(&rec));
    ComPublicKey_Dispose(&rec);
}

// ---- diagnostics -------------------------------------------------------------------------------

TEST(ComPublicKey, PrintfShowsTheKeyAndSignature)
{
    Scope scope;
    ComPublicKey rec;
    MakeRecord(&rec, TestKey(2, 1), NewId(), 3, "print@example.test", 1);
    // Signed with the 1024-bit key of slot 2, so the dump holds 128 signature bytes.
    ASSERT_EQ(0, ComPublicKey_Sign(&rec, 0, &rec.id, TestKey(2, 1)));
    testing::internal::CaptureStdout();
    // A null first argument sends the text to standard output, where the capture picks it up. The
    // second call passes no record and must simply return.
    ComPublicKey_Printf(nullptr, &rec);
    ComPublicKey_Printf(nullptr, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    std::string out1 = out;
    // The dump breaks the hex into groups and lines, so spaces and line ends are removed before
    // searching for the long runs. The id is looked for in the text as printed.
    out1.erase(std::remove(out1.begin(), out1.end(), '\n'), out1.end());
    out1.erase(std::remove(out1.begin(), out1.end(), ' '), out1.end());
    EXPECT_NE(std::string::npos, out.find(rec.id.text));
    EXPECT_NE(std::string::npos, out1.find(Test_ToHex(PublicDer(rec.key))));
    EXPECT_NE(std::string::npos, out1.find(Test_ToHex(rec.signature, 128)));
    ComPublicKey_Dispose(&rec);
}
