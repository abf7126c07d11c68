// Share records from the Python writer, signed by openssl.

#include "tests/peers/share_Peers.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "tests/peers/cert_Peers.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>

namespace {

// Turns plain C++ descriptions of share records into bytes by asking a Python module for them. A
// builder packs its struct into a JSON request, the grant, revoke and transfer builders add the
// signing fields through Common, and Run sends the request and decodes the hex that comes back.
// Run takes over the request's reference, so a builder must not touch the request afterwards. The
// planting functions at the end chain these steps: they build unsigned grants, wrap them in a
// region of epoch 0 and hand that to OwnerTrust.
void Common(json_t *r, const CertPeer_Key *signer, int alg, int version)
{
    if (signer)
        json_object_set_new(r, "signer_pem", json_string(signer->pem.c_str()));
    // An alg of 0 is left out of the request rather than sent as 0, which leaves the choice to the
    // writer.
    if (alg)
        json_object_set_new(r, "alg", json_integer(alg));
    json_object_set_new(r, "version", json_integer(version));
}

// Sends one request as a one-element array and returns the decoded "hex" field of the answer. On
// an error answer or none the result is empty and *signedBytes keeps what it held, so a caller
// should not read it then.
SharePeer_Bytes Run(json_t *request, SharePeer_Bytes *signedBytes)
{
    json_t *requests = json_array();
    // The array now owns the request, so releasing the array below frees both.
    json_array_append_new(requests, request);
    json_t *answers = KeyPeer_RunModule("share_records", requests);
    json_decref(requests);
    SharePeer_Bytes out;
    // This is a borrowed reference into answers, which is why answers is released only after the
    // last field has been read.
    json_t *a = answers ? json_array_get(answers, 0) : nullptr;
    if (a && json_object_get(a, "error"))
        ADD_FAILURE() << "share_records.py: " << KeyPeer_String(a, "error");
    else if (a) {
        out = Test_FromHex(KeyPeer_String(a, "hex"));
        if (signedBytes)
            *signedBytes = Test_FromHex(KeyPeer_String(a, "body"));
    }
    json_decref(answers);
    return out;
}

}  // namespace

SharePeer_Bytes SharePeer_GrantBytes(const SharePeer_Grant &g, SharePeer_Bytes *signedBytes)
{
    // The casts matter: json_pack reads its arguments as varargs, and "I" expects a json_int_t, so
    // a bare uint32_t would be read with the wrong width.
    json_t *r = json_pack("{s:s s:s s:I s:s s:s s:s s:I s:I s:I}", "kind", "grant", "grantId", g.grantId.c_str(),
                          "epoch", (json_int_t)g.epoch, "device", g.device.c_str(), "recipient", g.recipient.c_str(),
                          "mail", g.mail.c_str(), "scope", (json_int_t)g.scope, "issuedAt", (json_int_t)g.issuedAt,
                          "expiresAt", (json_int_t)g.expiresAt);
    // An unpinned grant has no "pin" key at all, not an empty one.
    if (!g.pin.empty())
        json_object_set_new(r, "pin", json_string(g.pin.c_str()));
    Common(r, g.signer, g.alg, g.version);
    return Run(r, signedBytes);
}

SharePeer_Bytes SharePeer_RevokeBytes(const SharePeer_Revoke &v, SharePeer_Bytes *signedBytes)
{
    json_t *r = json_pack("{s:s s:s s:s s:I s:I}", "kind", "revoke", "device", v.device.c_str(), "grantId",
                          v.grantId.c_str(), "epoch", (json_int_t)v.epoch, "issuedAt", (json_int_t)v.issuedAt);
    Common(r, v.signer, v.alg, v.version);
    return Run(r, signedBytes);
}

SharePeer_Bytes SharePeer_TransferBytes(const SharePeer_Transfer &t, SharePeer_Bytes *signedBytes)
{
    // The hex text of the key is a temporary that lives until the end of this statement. That is
    // long enough, since json_pack copies the strings it is given.
    json_t *r = json_pack("{s:s s:s s:s s:s s:s s:s s:I s:I}", "kind", "transfer", "transferId", t.transferId.c_str(),
                          "device", t.device.c_str(), "newOwnerId", t.newOwnerId.c_str(), "newOwnerMail",
                          t.newOwnerMail.c_str(), "key", Test_ToHex(t.key).c_str(), "issuedAt",
                          (json_int_t)t.issuedAt, "expiry", (json_int_t)t.expiry);
    Common(r, t.signer, t.alg, t.version);
    return Run(r, signedBytes);
}

SharePeer_Bytes SharePeer_Region(uint32_t epoch, const std::vector<SharePeer_Bytes> &grants,
                                 const std::vector<std::string> &tombstones)
{
    // The two "[]" make empty arrays inside the object. The loops below fetch them as borrowed
    // references and append in place, so the order of the arguments is kept.
    json_t *r = json_pack("{s:s s:I s:[] s:[]}", "kind", "region", "epoch", (json_int_t)epoch, "grants", "tombstones");
    for (const SharePeer_Bytes &g : grants)
        json_array_append_new(json_object_get(r, "grants"), json_string(Test_ToHex(g).c_str()));
    for (const std::string &t : tombstones)
        json_array_append_new(json_object_get(r, "tombstones"), json_string(t.c_str()));
    return Run(r, nullptr);
}

SharePeer_Bytes SharePeer_Proof(const CertPeer_Key &key, const std::string &recipient)
{
    // Common is not used here, so a proof request carries neither "alg" nor "version", and the
    // signer is required.
    json_t *r = json_pack("{s:s s:s s:s s:s}", "kind", "proof", "recipient", recipient.c_str(), "der",
                          Test_ToHex(key.der).c_str(), "signer_pem", key.pem.c_str());
    return Run(r, nullptr);
}

std::string SharePeer_UrlSafe(const SharePeer_Bytes &bytes)
{
    // Python's encoder keeps the "=" padding: the bytes fb ff become "-_8=".
    std::string text = Test_RunPython("import base64, sys\n"
                                      "print(base64.urlsafe_b64encode(bytes.fromhex(sys.stdin.read())).decode())\n",
                                      Test_ToHex(bytes));
    // print ends its output with a line break, which is not part of the encoded text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

namespace {

// Fills in a grant without a signer; epoch, scope and times keep the defaults of the struct.
SharePeer_Grant Planted(int n, const std::string &recipient, const std::string &device, const std::string &mail)
{
    SharePeer_Grant g;
    char id[40];
    // The number becomes the last two hex digits: n = 1 gives an id ending in f1. Ids keep the 36
    // characters of a uuid up to n = 15 (ff); 16 would print 100 and make the text one character
    // too long.
    std::snprintf(id, sizeof id, "9a7e0000-0000-4000-8000-0000000000%02x", 0xf0 + n);
    g.grantId = id;
    g.device = device;
    g.recipient = recipient;
    g.mail = mail;
    // Set outright, because an unsigned grant has no real signature whose length could tell the
    // algorithm.
    g.alg = 2;
    return g;
}

int SetRegion(const std::vector<SharePeer_Bytes> &grants)
{
    // The region stays in a named variable because the call below gets a pointer into it. Its size
    // is passed as 16 bits, so it must not exceed 65535 bytes.
    const SharePeer_Bytes region = SharePeer_Region(0, grants);
    return OwnerTrust_SetSharesRegion(region.data(), (uint16_t)region.size());
}

}  // namespace

int SharePeer_Plant(const std::string &recipient, const std::string &device, uint32_t scope, uint64_t expiresAt,
                    const std::string &mail)
{
    // Uses number 1, the same grant id that SharePeer_PlantAll gives its first recipient.
    SharePeer_Grant g = Planted(1, recipient, device, mail);
    g.scope = scope;
    g.expiresAt = expiresAt;
    return SetRegion({SharePeer_GrantBytes(g)});
}

int SharePeer_PlantAll(const std::vector<std::pair<std::string, std::string>> &recipients, const std::string &device)
{
    std::vector<SharePeer_Bytes> grants;
    // Numbering from 1 gives each grant its own id. Two recipients cost three requests to the
    // writer, one per grant and one for the region; an empty list still sets a region, one without
    // grants.
    for (size_t i = 0; i < recipients.size(); i++)
        grants.push_back(SharePeer_GrantBytes(Planted((int)i + 1, recipients[i].first, device, recipients[i].second)));
    return SetRegion(grants);
}
