// Key entries of the authentication client: set-up, the "GetKey" request and
// its schedule, and the checks a received public key must pass before it
// replaces the key file.

#include "Libs/Auth/Auth_ClientKey.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/peers/share_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/crc.h"
#include "tests/Libs/Auth/AuthTestFixture.h"
#include "tests/support/TestSupport.h"

using namespace authtest;

namespace {

// Checks what a key entry does from set-up to disposal: when it asks the server for its key, what
// the request says about the keys already held, and whether the answer replaces the public key
// file. Timing is tested by calling Auth_ClientKey_Work with chosen clock values or by running the
// whole bench against the server; acceptance is tested by handing a built answer straight to the
// entry's callback. Key files, the log and the master record are shared state, so the table tests
// put the files in place first, then load the entry, clear the log and deliver the answer, and
// finally compare the file byte for byte.
TEST(Auth_ClientKey, IdsMustBeUuids)
{
    Auth_ClientKey k{};
    EXPECT_EQ(-1, Auth_ClientKey_Initialize(&k, nullptr, "not a uuid", 0));
    EXPECT_EQ(-1, Auth_ClientKey_Initialize(&k, nullptr, nullptr, 0));
    Auth_ClientKey_Dispose(&k);
    Auth_ClientKey *p = nullptr;
    const int32_t live = g_WAllocator_Test.live;
    // A bad id gives -1 from Auth_ClientKey_Initialize but -2 here, because -1 already stands for
    // a missing out pointer. The out pointer stays null, and the live count at the end shows that
    // the failed attempt kept no block.
    EXPECT_EQ(-2, Auth_ClientKey_InitializePtr(nullptr, "zz", 0, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(-1, Auth_ClientKey_InitializePtr(nullptr, kPeerId, 0, nullptr));
    ASSERT_EQ(0, Auth_ClientKey_InitializePtr(nullptr, kPeerId, 1, &p));
    EXPECT_STREQ(kPeerId, p->keyId.text);
    EXPECT_EQ(60000u, p->basePeriod);
    EXPECT_EQ(0, p->state);
    EXPECT_EQ(1, p->fetch);
    Auth_ClientKey_DisposePtr(&p);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(live, g_WAllocator_Test.live);
}

class Auth_ClientKeyTest : public AuthBench {
protected:
    Auth_ClientKey *entry = nullptr;

    // Adds the entry through the client, which keeps it until Auth_Client_RemoveKey or the
    // disposal of the client, so tests must not dispose the returned pointer. The keys are loaded
    // from the files while the entry is added, so files a test needs must be written before this
    // call.
    Auth_ClientKey *Entry(const std::string &id)
    {
        Auth_ClientKey *k = nullptr;
        EXPECT_EQ(0, Auth_Client_AddKey(id.c_str(), 0, &k));
        return k;
    }

    // Builds the bytes of a public key record without touching the disk. A keyOf other than id
    // puts that other party's key material under this id, which is how a substituted key is made;
    // left empty, the record carries the key of id itself.
    static std::string Record(const std::string &id, const std::string &signer, uint8_t keyType = 1,
                              const std::string &keyOf = "", const std::string &mail = "")
    {
        AuthKeys_Record r;
        r.id = id;
        r.signer = signer;
        r.keyType = keyType;
        r.keyOf = keyOf;
        r.mail = mail;
        return AuthKeys_Bytes(r);
    }

    // Unlike Record, this writes the record to the key file of id, where the next entry for that
    // id finds it.
    static void WriteFile(const std::string &id, const std::string &signer, uint8_t keyType = 1,
                          const std::string &keyOf = "")
    {
        AuthKeys_Record r;
        r.id = id;
        r.signer = signer;
        r.keyType = keyType;
        r.keyOf = keyOf;
        AuthKeys_WritePublic(r);
    }

    // Stands in for the session: the callback runs at once, with no request sent and whatever
    // state the entry has. It must return 0 for refused answers too, so tests judge the outcome by
    // the key file and the log. The message lives only until this method returns.
    void Deliver(Auth_ClientKey *k, const std::string &body)
    {
        Answer answer(body);
        EXPECT_EQ(0, Auth_ClientKet_GetKey_Callback(k, ComMessage_Event_RESPONSE, nullptr, &answer.m,
                                                    SystemMonotonicMS(nullptr)));
    }
};

// ---- the request -------------------------------------------------------------------------------

TEST_F(Auth_ClientKeyTest, RequestSaysWhatTheUnitHolds)
{
    AuthKeys_RemoveFiles(kPeerId);
    AuthKeys_RemoveFiles(kOtherId);
    Online();
    const ComValue peer = UuidValue(kPeerId);
    // The request carries the id as 16 raw bytes, not as text.
    const std::string peerBytes((const char *)peer.value.id, 16);

    // Nothing held: holding 0 and no further fields.
    Auth_ClientKey *none = Entry(kPeerId);
    // Up to 300 passes of 10 ms, which is 3 s of test clock. The request count is cumulative, so
    // the later steps of this test wait for 2 and 3.
    ASSERT_TRUE(Run([&] { return AuthServer_Requests(&server, "GetKey").size() == 1; }, 300, 10));
    auto sent = AuthServer_Requests(&server, "GetKey");
    EXPECT_EQ((uint32_t)ComMessage_Type_Request, sent[0].type);
    // Version 2, the id, then the holding byte: 1 + 16 + 1 = 18 bytes. The zero is added as a
    // counted string because a plain literal would end before it.
    EXPECT_EQ("\x02" + peerBytes + std::string(1, '\0'), sent[0].body);
    ASSERT_TRUE(Run([&] { return none->state == 0; }, 300, 10));
    // The next step changes the files, and only a newly added entry is certain to start from them.
    // The wait for state 0 before this lets the current request finish first.
    Auth_Client_RemoveKey(kPeerId);

    // A public key alone: holding 2, signed, not self-signed, its digest.
    WriteFile(kPeerId, AuthKeys_MASTER_ID);
    Auth_ClientKey *pub = Entry(kPeerId);
    uint8_t pubDigest[16];
    ASSERT_EQ(0, ComPublicKey_GetHash(pub->publicKey, pubDigest));
    ASSERT_TRUE(Run([&] { return AuthServer_Requests(&server, "GetKey").size() == 2; }, 300, 10));
    sent = AuthServer_Requests(&server, "GetKey");
    // After the id come holding 2, signed 1 and self-signed 0, then the 16-byte digest, 36 bytes
    // in all. The explicit length 3 keeps the trailing zero byte.
    EXPECT_EQ("\x02" + peerBytes + std::string("\x02\x01\x00", 3) + std::string((const char *)pubDigest, 16),
              sent[1].body);
    ASSERT_TRUE(Run([&] { return pub->state == 0; }, 300, 10));
    Auth_Client_RemoveKey(kPeerId);

    // Both, self-signed: holding 1, both digests.
    WriteFile(kPeerId, kPeerId);
    AuthKeys_WritePrivate(kPeerId);
    Auth_ClientKey *both = Entry(kPeerId);
    uint8_t privDigest[16];
    ASSERT_EQ(0, ComPublicKey_GetHash(both->publicKey, pubDigest));
    ASSERT_EQ(0, ComPrivateKey_GetHash(both->privateKey, privDigest));
    ASSERT_TRUE(Run([&] { return AuthServer_Requests(&server, "GetKey").size() == 3; }, 300, 10));
    sent = AuthServer_Requests(&server, "GetKey");
    // With both keys held the private digest comes before the public one, so the body is 1 + 16 +
    // 3 + 32 = 52 bytes. Swapping the digests would still give the right length, hence the
    // comparison of the full content.
    EXPECT_EQ("\x02" + peerBytes + std::string("\x01\x01\x01", 3) + std::string((const char *)privDigest, 16) +
                  std::string((const char *)pubDigest, 16),
              sent[2].body);
    AuthKeys_RemoveFiles(kPeerId);
}

// Calls Auth_ClientKey_Work directly with made-up times and never runs the bench, so no answer can
// arrive and each change of state comes from the calls made here. A return of 1 means a request
// was sent in that call.
TEST_F(Auth_ClientKeyTest, RequestsFollowThePeriodAndItsBackOff)
{
    Auth_ClientKey *k = Entry(kPeerId);
    // Offline nothing is sent; the first run online sends at once.
    uint64_t now = SystemMonotonicMS(nullptr);
    EXPECT_EQ(0, Auth_ClientKey_Work(k, now));
    Online();
    EXPECT_EQ(1, Auth_ClientKey_Work(k, now));
    EXPECT_EQ(1, k->state);
    EXPECT_EQ(now, k->lastRequest);

    // Outstanding: blocks for 30 s, or ends when offline.
    EXPECT_EQ(0, Auth_ClientKey_Work(k, now + 29999));
    EXPECT_EQ(1, k->state);
    EXPECT_EQ(0, Auth_ClientKey_Work(k, now + 30000));
    EXPECT_EQ(0, k->state);
    // Puts the entry back into the outstanding state by hand, to show that losing the session ends
    // the wait after 1 ms instead of 30 s.
    k->state = 1;
    client->encryptedSession = nullptr;
    EXPECT_EQ(0, Auth_ClientKey_Work(k, now + 1));
    EXPECT_EQ(0, k->state);
    Online();

    // The end of the request restarts the period: 60 s, then doubled per
    // failed save (three: 480 s), capped at one hour.
    struct Row {
        uint8_t failures;
        // Expected wait is 60000 ms doubled once per failure: 3 failures give 60000 * 8 = 480000.
        // Six would give 3840000 and are cut to 3600000. The row with 255, the largest value the
        // counter holds, shows that the doubling is bounded, since shifting a 64-bit value that
        // far is undefined.
        uint64_t period;
    } rows[] = {{0, 60000}, {1, 120000}, {3, 480000}, {6, 3600000}, {7, 3600000}, {255, 3600000}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.failures);
        const uint64_t ended = now + 100000;
        // The REMOVED event comes without a message, so the callback must not read one here. It
        // also moves lastRequest from the time of sending to the time the request ended, and the
        // period is counted from there.
        Auth_ClientKet_GetKey_Callback(k, ComMessage_Event_REMOVED, nullptr, nullptr, ended);
        EXPECT_EQ(0, k->state);
        EXPECT_EQ(ended, k->lastRequest);
        k->saveFailures = row.failures;
        // One millisecond early nothing goes out, and the next call at exactly the period sends,
        // which pins the comparison as inclusive.
        EXPECT_EQ(0, Auth_ClientKey_Work(k, ended + row.period - 1));
        EXPECT_EQ(1, Auth_ClientKey_Work(k, ended + row.period));
        k->state = 0;
    }
    // 64 minutes of doubling stay below the cap only without failures.
    k->saveFailures = 0;
    // The base period now equals the cap, so with no failures the wait is exactly one hour. The
    // callback below sets lastRequest back to now, which undoes the later times used by the rows.
    k->basePeriod = 3600000;
    Auth_ClientKet_GetKey_Callback(k, ComMessage_Event_REMOVED, nullptr, nullptr, now);
    EXPECT_EQ(0, Auth_ClientKey_Work(k, now + 3599999));
    EXPECT_EQ(1, Auth_ClientKey_Work(k, now + 3600000));

    // A new entry asks at its first run online, however young the clock.
    Auth_ClientKey *fresh = Entry(kOtherId);
    // At clock 1000 less than one 60 s period has passed since zero, so an entry that took an
    // initial lastRequest of 0 for a real request would wait here. Never having asked has to count
    // as due.
    EXPECT_EQ(1, Auth_ClientKey_Work(fresh, 1000));
    EXPECT_EQ(1000u, fresh->lastRequest);
}

TEST_F(Auth_ClientKeyTest, ThreeFailedSavesMakeTheNextRequest480sLater)
{
    // Through the server: a key that cannot be saved, three times.
    AuthKeys_RemoveFiles(kPeerId);
    // Static so that the hook below can read it without capturing anything.
    static std::string s_Path;
    s_Path = Folder_GetFullPath(ComPublicKey_GetPath(kPeerId));
    // Fails only the rename onto this one key file with EIO; other steps and other paths go
    // through, so the answer is received and accepted and just the save breaks.
    g_File_StepHook = [](FileStep step, const char *path) {
        return step == FileStep_Rename && path && s_Path == path ? EIO : 0;
    };
    server.getKeyAnswers[kPeerId] = AuthServer_GetKeyAnswer(Record(kPeerId, AuthKeys_MASTER_ID));
    Online();
    Auth_ClientKey *k = Entry(kPeerId);
    // The waits between rounds grow with the failures, 120 s after the first and 240 s after the
    // second, and 20000 passes of 100 ms leave 2000 s for each. State 0 is part of the condition
    // because lastRequest holds the end of the request only once it is over.
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(Run([&] { return k->saveFailures == i && k->state == 0; }, 20000, 100));
        EXPECT_TRUE(Logged("WRN Auth_Client ComPublicKey_Save: ")) << LogText();
        // The log is not cleared between rounds, so the running number in this line is what proves
        // that the current round failed.
        EXPECT_TRUE(Logged(" (failure " + std::to_string(i) + " in a row for " + kPeerId + ")"));
    }
    const uint64_t ended = k->lastRequest;
    EXPECT_EQ(3u, AuthServer_Requests(&server, "GetKey").size());
    uint64_t sentAt = 0;
    // Stops at the first pass that sees the request outstanding and takes its sending time before
    // an end of the request can overwrite lastRequest. The limit of 6000 * 100 ms = 600 s lies
    // beyond the expected 480 s.
    ASSERT_TRUE(Run([&] {
        if (k->state != 1)
            return false;
        sentAt = k->lastRequest;
        return true;
    }, 6000, 100));
    // Exact equality is possible because 480000 ms is a whole number of the 100 ms clock steps.
    EXPECT_EQ(ended + 480000, sentAt);
    // The hook is global and would go on failing saves to this path in later tests.
    g_File_StepHook = nullptr;
}

// ---- the answer ---------------------------------------------------------------------------------

TEST_F(Auth_ClientKeyTest, MalformedAnswersChangeNothing)
{
    AuthKeys_RemoveFiles(kPeerId);
    Auth_ClientKey *k = Entry(kPeerId);
    const std::string rec = Record(kPeerId, AuthKeys_MASTER_ID);
    uint8_t privBytes[4096];
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    uint32_t privLength = sizeof privBytes;
    ASSERT_LT(0, ComPrivateKey_ToBytes(AuthKeys_Private(kOtherId), privBytes, &privLength));
    const std::string priv((const char *)privBytes, privLength);
    // A record whose length field runs past the bytes, and a version-3
    // record whose mail is longer than 64 characters (checksum made right).
    std::string pastTheEnd = rec;
    // Byte 1 is the high half of the big-endian length, so the record now claims at least 0x7f00 =
    // 32512 bytes.
    pastTheEnd[1] = (char)0x7f;
    const std::string withMail = Record(kPeerId, AuthKeys_MASTER_ID, 1, "", "m");
    // The mail's length byte is at offset 19 and its single character at 20. Both are replaced by
    // 65 and 65 characters, and the tail is copied from offset 21 without the two checksum bytes:
    // 21 in front and 2 behind make the 23 taken off.
    std::string longMail = withMail.substr(0, 19) + (char)65 + std::string(65, 'x') +
                           withMail.substr(21, withMail.size() - 23);
    // The length field does not count the 3 bytes of version and length, nor the checksum, which
    // is appended only afterwards. It covers the same bytes as the checksum, so both must be
    // computed after the mail is swapped.
    const uint16_t n = (uint16_t)(longMail.size() - 3);
    longMail[1] = (char)(n >> 8);
    longMail[2] = (char)n;
    const uint16_t crc = crc16(0xAFAF, longMail.data() + 3, n);
    longMail += std::string{(char)(crc >> 8), (char)crc};
    ComPublicKey probe;
    ASSERT_EQ(0, ComPublicKey_Initialize(&probe, nullptr, 0));
    uint32_t probeLength = (uint32_t)longMail.size();
    // Pins the parser's own return code, so that the row built from these bytes is known to be
    // refused by the parser and not by some later rule of the callback.
    EXPECT_EQ(-11, ComPublicKey_FromBytes(&probe, (const uint8_t *)longMail.data(), &probeLength));
    ComPublicKey_Dispose(&probe);
    struct Row {
        const char *name;
        // A version 2 body is version, code, a private flag with the key if set, then a public
        // flag with the key. So 02 00 00 01 means success, no private key, and a public key
        // follows. Version 1 has no flags: after the code come the private and then the public
        // key, both required.
        std::string body;
        bool saved;
        // Part of the expected log line; empty means that the answer must leave the log completely
        // empty, which holds for the saved rows as well.
        std::string line;
    } rows[] = {
        {"length field past the end", AuthServer_GetKeyAnswer(pastTheEnd), false, ""},
        {"mail over 64 characters", AuthServer_GetKeyAnswer(longMail), false, ""},
        {"version 3", std::string("\x03\x00\x00\x01", 4) + rec, false,
         "ERR Auth_Client Received unknown response version! > 3"},
        {"version 0", std::string("\x00\x00", 2) + rec, false, "Received unknown response version! > 0"},
        {"empty", "", false, ""},
        {"no code", "\x02", false, ""},
        {"code 1", "\x02\x01", false, ""},
        {"code -1", std::string("\x02\xff\x00\x01", 4) + rec, false, ""},
        {"has public 0", std::string("\x02\x00\x00\x00", 4) + rec, false, ""},
        {"public missing", std::string("\x02\x00\x00\x01", 4), false, ""},
        {"truncated public", std::string("\x02\x00\x00\x01", 4) + rec.substr(0, rec.size() / 2), false, ""},
        {"public with a bad checksum",
         std::string("\x02\x00\x00\x01", 4) + rec.substr(0, rec.size() - 1) + (char)(rec.back() ^ 0x55),
         false, ""},
        {"private that does not parse", std::string("\x02\x00\x01\x05garbage", 11) + rec, false, ""},
        {"version 1 without a private key", std::string("\x01\x00", 2) + rec, false, ""},
        {"version 1, private then public", std::string("\x01\x00", 2) + priv + rec, true, ""},
        {"version 2 with a private key", std::string("\x02\x00\x01", 3) + priv + "\x01" + rec, true, ""},
        {"version 2 without", AuthServer_GetKeyAnswer(rec), true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        AuthKeys_RemoveFiles(kPeerId);
        // Makes the entry drop the key a previous row may have saved, as removing the files alone
        // leaves it in memory. The log is cleared after this so that only lines of the delivery
        // are counted.
        ASSERT_EQ(0, Auth_ClientKey_Reload(k));
        g_TestLog_Lines.clear();
        Deliver(k, row.body);
        EXPECT_EQ(row.saved ? rec : std::string(), AuthKeys_ReadPublic(kPeerId));
        EXPECT_EQ(row.saved, ComPublicKey_IsValid(k->publicKey) == 1);
        if (row.line.empty()) {
            EXPECT_TRUE(g_TestLog_Lines.empty()) << LogText();
        } else {
            EXPECT_TRUE(Logged(row.line)) << LogText();
        }
    }
    // The private key of an answer is never stored.
    EXPECT_NE(0, access(ComPrivateKey_GetPath(kPeerId), F_OK));
}

TEST_F(Auth_ClientKeyTest, ReceivedKeysPassTheAcceptanceRules)
{
    const std::string unit = UnitId();
    const std::string serverId = Auth_Client_DEFAULT_SERVERID;
    // The server's signature on another party's key counts only if the server's own key file is
    // signed by the master, so rows that rely on it plant this record first.
    const std::string masterSignedServer = Record(serverId, AuthKeys_MASTER_ID, 0);
    const std::string noAuthority = std::string("WRN Auth_Client GetKey: refusing key ") + kPeerId +
                                    " — signed neither by the masterkey nor by the auth server";
    struct Row {
        const char *name;
        std::string id;          // the entry
        std::string onDisk;      // record on disk first ("" none)
        std::string received;    // record in the answer
        // False covers both a refusal and a key equal to the one on disk; the expected log line
        // tells the two apart.
        bool replaced;
        std::string line;
        std::string serverOnDisk = "";  // the server's key file ("" none)
    } rows[] = {
        // Keys of other parties need an authority's signature.
        {"ordinary id, self-signed", kPeerId, Record(kPeerId, AuthKeys_MASTER_ID), Record(kPeerId, kPeerId), false,
         noAuthority},
        {"ordinary id, unsigned", kPeerId, "", Record(kPeerId, ""), false, noAuthority},
        {"ordinary id, signed by another party", kPeerId, "", Record(kPeerId, kOtherId), false, noAuthority},
        {"ordinary id, claims the master but another key signed", kPeerId, "",
         [] {
             // The record names the master as signer while the signature is made with another
             // party's key. A check of the signer's id alone would accept it; it fails only when
             // the signature itself is verified.
             AuthKeys_Record r;
             r.id = kPeerId;
             r.signer = AuthKeys_MASTER_ID;
             r.signerKeyOf = kOtherId;
             return AuthKeys_Bytes(r);
         }(),
         false, noAuthority},
        {"ordinary id, signed by the master-certified server key", kPeerId, "",
         Record(kPeerId, Auth_Client_DEFAULT_SERVERID), true, "", masterSignedServer},
        {"ordinary id, signed by the server, whose file is self-signed", kPeerId, "",
         Record(kPeerId, Auth_Client_DEFAULT_SERVERID), false, noAuthority, Record(serverId, serverId, 0)},
        {"ordinary id, signed by the server, whose key is not on file", kPeerId, "",
         Record(kPeerId, Auth_Client_DEFAULT_SERVERID), false, noAuthority},
        {"ordinary id, claims the server but another key signed", kPeerId, "",
         [] {
             // The same mismatch for the server: its id is named and its certified key is on file,
             // yet the signature was made by someone else.
             AuthKeys_Record r;
             r.id = kPeerId;
             r.signer = Auth_Client_DEFAULT_SERVERID;
             r.signerKeyOf = kOtherId;
             return AuthKeys_Bytes(r);
         }(),
         false, noAuthority, masterSignedServer},
        {"another id", kPeerId, "", Record(kOtherId, AuthKeys_MASTER_ID), false,
         std::string("WRN Auth_Client GetKey: received public key id ") + kOtherId + " != requested " + kPeerId +
             " — discarding"},
        {"unchanged", kPeerId, Record(kPeerId, AuthKeys_MASTER_ID), Record(kPeerId, AuthKeys_MASTER_ID), false,
         ""},
        {"new key of an ordinary id", kPeerId, Record(kPeerId, kPeerId), Record(kPeerId, AuthKeys_MASTER_ID),
         true, ""},
        {"share certificate this unit signed", kPeerId, Record(kPeerId, unit, 4, "", "s@example.com"),
         Record(kPeerId, AuthKeys_MASTER_ID, 4), false,
         std::string("WRN Auth_Client GetKey: refusing to overwrite the device-signed Share cert ") + kPeerId +
             " with the auth server's copy"},
        {"share certificate signed by someone else", kPeerId, Record(kPeerId, kOtherId, 4),
         Record(kPeerId, AuthKeys_MASTER_ID, 4), true, ""},
        {"pinned server key", serverId, Record(serverId, AuthKeys_MASTER_ID, 0),
         Record(serverId, AuthKeys_MASTER_ID, 0, kOtherId), false,
         "WRN Auth_Client GetKey: refusing to overwrite the pinned auth-server key " + serverId + " via GetKey"},
        {"server key never saved", serverId, "", Record(serverId, AuthKeys_MASTER_ID, 0), false,
         "refusing to overwrite the pinned auth-server key"},
        {"own key unsigned", unit, Record(unit, ""), Record(unit, "", 1, "", "x@example.com"), false,
         "WRN Auth_Client GetKey: refusing own key " + unit + " — not masterkey-signed"},
        {"own key self-signed", unit, Record(unit, ""), Record(unit, unit), false, "— not masterkey-signed"},
        {"own key signed by another key claiming the master", unit, Record(unit, ""),
         [] {
             // Naming the master gets this record past the refusal for keys that are not
             // masterkey-signed, so it must fail at the later signature check, which logs a
             // different line.
             AuthKeys_Record r;
             r.id = UnitId();
             r.signer = AuthKeys_MASTER_ID;
             r.signerKeyOf = kOtherId;
             return AuthKeys_Bytes(r);
         }(),
         false, "WRN Auth_Client GetKey: refusing own key " + unit + " — signature does not verify against the baked root"},
        {"own key without a local key", unit, "", Record(unit, AuthKeys_MASTER_ID), false,
         "WRN Auth_Client GetKey: refusing own key " + unit + " — no local key to compare against"},
        {"own key with other RSA material", unit, Record(unit, ""), Record(unit, AuthKeys_MASTER_ID, 1, kOtherId),
         false,
         "WRN Auth_Client GetKey: REFUSING own key " + unit +
             " — the RSA material differs from the key on disk (key substitution, or a stale server copy)"},
        {"own key, the master-signed copy of the key on disk", unit, Record(unit, ""),
         Record(unit, AuthKeys_MASTER_ID), true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        AuthKeys_RemoveFiles(row.id);
        // The server's file is removed in each row, since one left by an earlier row could lend
        // authority to a server signature. For rows about the server key itself, the row's own
        // record is written further down, after this.
        AuthKeys_RemoveFiles(serverId);
        if (!row.serverOnDisk.empty()) {
            ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(serverId.c_str()), row.serverOnDisk));
        }
        if (!row.onDisk.empty()) {
            ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(row.id.c_str()), row.onDisk));
        }
        Auth_ClientKey *k = Entry(row.id);
        g_TestLog_Lines.clear();
        Deliver(k, AuthServer_GetKeyAnswer(row.received));
        // When nothing is replaced the old bytes must survive unchanged, and where no file existed
        // there must still be none, which reads as an empty string.
        EXPECT_EQ(row.replaced ? row.received : row.onDisk, AuthKeys_ReadPublic(row.id));
        if (row.line.empty()) {
            EXPECT_TRUE(g_TestLog_Lines.empty()) << LogText();
        } else {
            EXPECT_TRUE(Logged(row.line)) << LogText();
        }
        // A correct file is not enough: the entry must also use the new key. The received bytes
        // are parsed separately and the two digests compared.
        if (row.replaced) {
            uint8_t a[16], b[16];
            ASSERT_EQ(0, ComPublicKey_GetHash(k->publicKey, a));
            ComPublicKey fresh;
            ASSERT_EQ(0, ComPublicKey_Initialize(&fresh, nullptr, 0));
            uint32_t n = (uint32_t)row.received.size();
            ASSERT_LT(0, ComPublicKey_FromBytes(&fresh, (const uint8_t *)row.received.data(), &n));
            ASSERT_EQ(0, ComPublicKey_GetHash(&fresh, b));
            ComPublicKey_Dispose(&fresh);
            EXPECT_EQ(0, memcmp(a, b, 16)) << "the entry reloads the saved key";
        }
        // Many rows share an id, so the entry is dropped to let the next row load its own files.
        Auth_Client_RemoveKey(row.id.c_str());
    }

    // Without a usable master the unit's own key is refused.
    AuthKeys_RemoveFiles(unit);
    ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(unit.c_str()), Record(unit, "")));
    const uint8_t garbage[4] = {1, 2, 3, 4};
    // Setting the record succeeds even with four bytes that are no key; the failure shows only
    // when the master is needed. The answer delivered below is the same record that the last row
    // of the table accepted.
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(garbage, sizeof garbage));
    g_TestLog_Lines.clear();
    Deliver(Entry(unit), AuthServer_GetKeyAnswer(Record(unit, AuthKeys_MASTER_ID)));
    EXPECT_TRUE(Logged("ERR Auth_Client GetKey: master public key (")) << LogText();
    EXPECT_TRUE(Logged(") — refusing own key"));
    EXPECT_EQ(Record(unit, ""), AuthKeys_ReadPublic(unit));
}

// The identity certificate of a user who holds a live share is not replaced
// by a copy with a different key; the ownership checks decide.

TEST_F(Auth_ClientKeyTest, IdentityBehindALiveShareKeepsItsKey)
{
    const std::string identity = Record(kPeerId, AuthKeys_MASTER_ID, 2, "", "user@example.com");
    // Same id, mail and master signature as the stored identity, but with the key material of
    // another party. The next record keeps the key and changes only the mail, so together they
    // show that the key decides and not the record's bytes.
    const std::string otherKey = Record(kPeerId, AuthKeys_MASTER_ID, 2, kOtherId, "user@example.com");
    const std::string sameKey = Record(kPeerId, AuthKeys_MASTER_ID, 2, "", "new@example.com");
    const std::string refused = std::string("WRN Auth_Client GetKey: refusing to overwrite the root-signed identity "
                                            "cert ") +
                                kPeerId + ", which authorizes a live share, with a copy that carries a DIFFERENT key (PRD12)";
    uuid peer;
    ASSERT_EQ(0, uuid_Parse(&peer, kPeerId));
    struct Row {
        const char *name;
        // A refusal takes a live share, a valid stored certificate, an id that is not an owner,
        // and a different key, all at once. Rows two to five each change one of these from the
        // first row, and the copy is then accepted.
        bool owner, liveGrant;
        bool certValid;  // the stored identity chains to the master
        std::string received;
        bool replaced;
    } rows[] = {
        {"different key, live share, valid cert", false, true, true, otherKey, false},
        {"same key material", false, true, true, sameKey, true},
        {"no live share", false, false, true, otherKey, true},
        {"cert not valid", false, true, false, otherKey, true},
        {"the id is an owner", true, true, true, otherKey, true},
        {"no ownership record", false, false, false, otherKey, true},
    };
    // The stored identity claims the master's signature but another key made it.
    AuthKeys_Record forged;
    // This is the stored certificate of the rows where certValid is false. It differs from the
    // valid one in who made the signature, so those rows test verification and not the claimed
    // signer.
    forged.id = kPeerId;
    forged.signer = AuthKeys_MASTER_ID;
    forged.signerKeyOf = kOtherId;
    forged.keyType = 2;
    forged.mail = "user@example.com";
    const std::string forgedIdentity = AuthKeys_Bytes(forged);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The ownership records are started for each row before its owner and share are added, so
        // that a row is judged by its own setting.
        TrustOwners_Start();
        if (row.owner) {
            ASSERT_EQ(0, TrustOwners_AddPending(kPeerId));
        }
        if (row.liveGrant) {
            ASSERT_EQ(0, SharePeer_Plant(kPeerId, kPeerId));
        }
        AuthKeys_RemoveFiles(kPeerId);
        const std::string &stored = row.certValid ? identity : forgedIdentity;
        ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(kPeerId), stored));
        Auth_ClientKey *k = Entry(kPeerId);
        g_TestLog_Lines.clear();
        // All the received records are signed by the master and so pass the ordinary authority
        // rule, which leaves the live share as the only reason to refuse.
        Deliver(k, AuthServer_GetKeyAnswer(row.received));
        EXPECT_EQ(row.replaced ? row.received : stored, AuthKeys_ReadPublic(kPeerId));
        // The refusal line must appear exactly when the file is kept; a logged refusal with a
        // replaced file fails as much as a silent one.
        EXPECT_EQ(!row.replaced, Logged(refused)) << LogText();
    }
    TrustOwners_Stop();
}

// The callback receives the entry as its context, so a request that outlived the entry would hand
// it a pointer to freed memory.
TEST_F(Auth_ClientKeyTest, DisposedEntryGetsNoLateAnswer)
{
    // The pending request's callback goes with the entry.
    server.silent.push_back("GetKey");
    Online();
    Auth_ClientKey *k = Entry(kPeerId);
    ASSERT_TRUE(Run([&] { return k->state == 1; }, 100, 10));
    EXPECT_EQ(0, Auth_Client_RemoveKey(kPeerId));
    // Its transmissions, timeout and removal come after the entry is gone.
    Run(nullptr, 300, 100);
    // An upper bound, not an exact count, because the one request may be transmitted several
    // times.
    EXPECT_LE(AuthServer_Requests(&server, "GetKey").size(), 4u);
    // A return of 1 here, with no out pointer given, shows that the late events did not bring the
    // entry back.
    EXPECT_EQ(1, Auth_Client_GetKey(kPeerId, nullptr));
}

}  // namespace
