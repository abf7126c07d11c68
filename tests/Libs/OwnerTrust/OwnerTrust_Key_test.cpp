// The light reader of key blobs against blobs of an independent writer in
// Python (tests/peers/trust_store.py) and against the full key parser, and
// every way a blob can be damaged.

#include "Libs/OwnerTrust/OwnerTrust_Key.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "tests/peers/key_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Written without dashes because it is compared with the hex text of the 16 id bytes.
const char kId[] = "0a0e0e00000040008000000000000001";

// Takes over the requests. json_array_append_new hands each reference to the array, and releasing
// the array frees them, so a caller must not touch or pass on its request pointers afterwards.
std::vector<Bytes> Blobs(const std::vector<json_t *> &requests)
{
    json_t *array = json_array();
    for (json_t *r : requests) {
        json_object_set_new(r, "op", json_string("key_blob"));
        json_array_append_new(array, r);
    }
    json_t *answers = KeyPeer_RunModule("trust_store", array);
    json_decref(array);
    std::vector<Bytes> out;
    for (size_t i = 0; i < requests.size(); i++) {
        // Jansson's getters return null for a missing or null value, so a failed run ends up here
        // as a null hex. The failure is recorded and an empty blob takes the slot, which keeps the
        // indexes in step with the requests.
        const char *hex = json_string_value(json_object_get(json_array_get(answers, i), "hex"));
        EXPECT_NE(hex, nullptr) << i;
        out.push_back(Test_FromHex(hex ? hex : ""));
    }
    // The hex strings belong to answers, so it may be released only after the loop has converted
    // them.
    json_decref(answers);
    return out;
}

TEST(OwnerTrustKey, TheOwnerClassIsOwnerAccountAndTeam)
{
    std::string owners;
    // The counter is an int because a uint8_t would wrap at 255 and never end the loop. Accepted
    // types are joined in rising order, so 2, 3 and 5 read as 235.
    for (int t = 0; t < 256; t++)
        if (OwnerTrust_Key_IsOwnerType((uint8_t)t))
            owners += std::to_string(t);
    EXPECT_EQ(owners, "235");
}

// The mail limit depends on the version. 64 characters are read; 65 are refused with -11 in
// version 3, while version 2 succeeds with an empty mail.
TEST(OwnerTrustKey, TheLightReaderReadsEachVersion)
{
    const std::string mail64(64, 'm');
    const std::string mail65(65, 'm');
    struct Row {
        const char *name;
        // Valid only until Blobs has run, which releases it.
        json_t *request;
        // When this is not 0, the fields after it are not compared. The cut rows expect -10,
        // unlike the -3 of a blob whose end is simply missing.
        int result;
        int version, keyType, isSigned;
        std::string mail;
    } rows[] = {
        {"version 3, signed", json_pack("{s:s s:i s:i s:s s:s}", "id", kId, "version", 3, "key_type", 5, "mail",
                                        "a@example.com", "signature", std::string(256, 'c').c_str()),
         0, 3, 5, 1, "a@example.com"},
        {"version 3, unsigned", json_pack("{s:s s:i s:i}", "id", kId, "version", 3, "key_type", 2), 0, 3, 2, 0, ""},
        {"version 2 carries no type", json_pack("{s:s s:i s:s}", "id", kId, "version", 2, "mail", "b@x.org"), 0, 2, 0,
         0, "b@x.org"},
        {"version 1 carries no mail", json_pack("{s:s s:i}", "id", kId, "version", 1), 0, 1, 0, 0, ""},
        {"a mail of 64 characters", json_pack("{s:s s:i s:s}", "id", kId, "version", 3, "mail", mail64.c_str()), 0, 3,
         2, 0, mail64},
        {"version 2 skips a mail of 65", json_pack("{s:s s:i s:s}", "id", kId, "version", 2, "mail", mail65.c_str()),
         0, 2, 0, 0, ""},
        {"version 3 refuses a mail of 65", json_pack("{s:s s:i s:s}", "id", kId, "version", 3, "mail", mail65.c_str()),
         -11, 0, 0, 0, ""},
        {"the body ends inside the key", json_pack("{s:s s:i s:i}", "id", kId, "version", 3, "cut", 34), -10, 0, 0, 0,
         ""},
        {"the body ends before the signature size", json_pack("{s:s s:i s:i}", "id", kId, "version", 3, "cut", 50),
         -10, 0, 0, 0, ""},
        {"the body ends inside the id", json_pack("{s:s s:i s:i}", "id", kId, "version", 3, "cut", 10), -10, 0, 0, 0,
         ""},
    };
    std::vector<json_t *> requests;
    for (const Row &row : rows)
        requests.push_back(row.request);
    const std::vector<Bytes> blobs = Blobs(requests);
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        // Left uninitialized on purpose of the check below: a version of 0 after a refusal can
        // only be relied on if the reader clears the structure itself.
        OwnerTrustKeyInfo info;
        ASSERT_EQ(OwnerTrust_Key_Peek(blobs[i].data(), (uint32_t)blobs[i].size(), &info), row.result);
        if (row.result != 0) {
            EXPECT_EQ(info.version, 0) << "nothing is handed out";
            continue;
        }
        EXPECT_EQ(info.version, row.version);
        EXPECT_EQ(Test_ToHex(info.id.data, 16), kId);
        EXPECT_EQ(info.keyType, row.keyType);
        EXPECT_EQ(info.isSigned, row.isSigned);
        EXPECT_EQ(std::string(info.mail), row.mail);
    }
}

TEST(OwnerTrustKey, DamagedBlobsAreRefused)
{
    const std::vector<Bytes> blobs =
        Blobs({json_pack("{s:s s:i s:s s:s}", "id", kId, "key_type", 3, "mail", "a@example.com", "signature",
                         std::string(256, 'c').c_str())});
    const Bytes &blob = blobs[0];
    OwnerTrustKeyInfo info;
    ASSERT_EQ(OwnerTrust_Key_Peek(blob.data(), (uint32_t)blob.size(), &info), 0);
    // Cut at every length.
    for (size_t n = 0; n < blob.size(); n++) {
        Bytes cut(blob.begin(), blob.begin() + (long)n);
        // data() of an empty vector need not be null, so null is passed explicitly. Length 0 then
        // takes the same -1 path as the other lengths below five.
        const int r = OwnerTrust_Key_Peek(cut.empty() ? nullptr : cut.data(), (uint32_t)n, &info);
        // Four bytes are too few to be looked at (-1). From five bytes on, the blob is read and
        // found incomplete (-3), up to one byte short of the whole.
        EXPECT_EQ(r, n < 5 ? -1 : -3) << n;
    }
    Bytes b = blob;
    // 0 and 4 lie just outside the versions 1 to 3 that are read. Both are refused by version (-2)
    // before the check value is compared (-4).
    b[0] = 0;
    EXPECT_EQ(OwnerTrust_Key_Peek(b.data(), (uint32_t)b.size(), &info), -2);
    b[0] = 4;
    EXPECT_EQ(OwnerTrust_Key_Peek(b.data(), (uint32_t)b.size(), &info), -2);
    // Starts again from the good blob, so that the next refusal comes from one damage alone.
    b = blob;
    b[2] ^= 0x10;  // the body length
    // The flipped bit can make the stated length larger or smaller, so only the refusal is
    // asserted and not its code.
    EXPECT_NE(OwnerTrust_Key_Peek(b.data(), (uint32_t)b.size(), &info), 0);
    b = blob;
    b[10] ^= 0x01;  // a body byte that the check value sees
    EXPECT_EQ(OwnerTrust_Key_Peek(b.data(), (uint32_t)b.size(), &info), -4);
    EXPECT_EQ(OwnerTrust_Key_Peek(blob.data(), (uint32_t)blob.size(), nullptr), -1);
    EXPECT_EQ(OwnerTrust_Key_Peek(nullptr, 10, &info), -1);
}

// Both readers get the same key data, and the fields must agree wherever the version carries them.
// This covers versions 2 and 3 only.
TEST(OwnerTrustKey, TheLightReaderAgreesWithTheFullParser)
{
    for (uint8_t version : {2, 3}) {
        SCOPED_TRACE(version);
        TrustOwners_Key wanted;
        wanted.id = "0a0e0e00-0000-4000-8000-0000000000a1";
        wanted.mail = "owner@example.com";
        wanted.version = version;
        wanted.signer = "0a0e0e00-0000-4000-8000-0000000000a1";
        const std::string blob = TrustOwners_Blob(wanted);
        ComPublicKey key;
        ASSERT_TRUE(TrustOwners_Parse(wanted, &key));
        OwnerTrustKeyInfo info;
        // The string holds binary data, so the length comes from size() and not from a terminator.
        ASSERT_EQ(OwnerTrust_Key_Peek((const uint8_t *)blob.data(), (uint32_t)blob.size(), &info), 0);
        EXPECT_STREQ(info.id.text, key.id.text);
        EXPECT_STREQ(info.mail, key.mail);
        // Version 2 carries no type, so the light reader must report 0 whatever type the full
        // parser gives the key.
        EXPECT_EQ(info.keyType, version == 3 ? key.keyType : 0);
        EXPECT_EQ(info.isSigned, key.isSigned);
        ComPublicKey_Dispose(&key);
    }
}

}  // namespace
