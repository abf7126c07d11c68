// The ownership record: a fresh start, claims, promotions, further owners,
// replacement and removal, regions and the module state, the change rule that
// undoes a change that cannot be saved byte for byte (saves failing at each
// step of the store's write), the retries with their back-off, the reset, the
// purge of stray key files, and a stored record that cannot be adopted.

#include "Libs/OwnerTrust/OwnerTrust.h"

#include "Libs/ComID.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The ids are fixed so that expected owner lists and log lines can be written out as text. kUnit
// is the device's own id, which the purge of key files compares file names with.
const char kA[] = "0a0e0e00-0000-4000-8000-0000000000a1";
const char kB[] = "0a0e0e00-0000-4000-8000-0000000000b2";
const char kC[] = "0a0e0e00-0000-4000-8000-0000000000c3";
const char kD[] = "0a0e0e00-0000-4000-8000-0000000000d4";
const char kUnit[] = "a3d1e733-0000-0000-0000-0242ac110007";

uuid Id(const char *text)
{
    return TrustOwners_Id(text);
}

// A parsed key record the test owns.
struct Key {
    ComPublicKey k{};
    // A constructor cannot use the ASSERT macros, because they return a value-less result from the
    // function. A failed parse is therefore recorded and the test goes on.
    explicit Key(const TrustOwners_Key &wanted) { EXPECT_TRUE(TrustOwners_Parse(wanted, &k)); }
    // The parsed record is released with the wrapper. The refusal table relies on this: it
    // compares the count of live allocations before and after a call that builds its own Key.
    ~Key() { ComPublicKey_Dispose(&k); }
    // The overloaded operator lets a test write &claim and pass the wrapped record straight to the
    // OwnerTrust calls. As a result, the address of the Key object itself cannot be taken with a
    // plain &.
    const ComPublicKey *operator&() const { return &k; }
};

// An owner's unsigned key, and its certificate (signed by the test master).
TrustOwners_Key Plain(const char *id, uint8_t keyType = 2, const char *mail = "")
{
    TrustOwners_Key wanted;
    wanted.id = id;
    wanted.keyType = keyType;
    wanted.mail = mail;
    return wanted;
}
// An unsigned key of the id that carries another id's RSA key.
TrustOwners_Key Other(const char *id, const char *keyOf)
{
    TrustOwners_Key wanted = Plain(id);
    wanted.keyOf = keyOf;
    return wanted;
}
// This sets who signs, not whether the signature can be verified. Checks against the master key
// fail with -3 until a test calls AuthKeys_InstallMaster, and both outcomes are used below.
TrustOwners_Key Cert(const char *id, uint8_t keyType = 2, const char *mail = "")
{
    TrustOwners_Key wanted = Plain(id, keyType, mail);
    wanted.signer = AuthKeys_MASTER_ID;
    return wanted;
}

// A blob without bytes prints as "-", which keeps it apart from a blob that has a pointer but
// length 0, whose text is empty.
std::string Hex(const OwnerTrustBlob &b)
{
    return b.bytes ? Test_ToHex(b.bytes, b.length) : "-";
}

// Everything a change may touch in RAM, as text.
std::string Snapshot()
{
    const OwnerTrustRecord &g = g_OwnerTrust;
    std::string s = "count " + std::to_string(g.ownerCount);
    // The loop covers the slots past ownerCount too, so a key or certificate left behind in a
    // freed slot changes the text. Only the id of such a slot is left out.
    for (int i = 0; i < OwnerTrust_MaxOwners; i++) {
        const OwnerTrustOwner &o = g.owners[i];
        s += "\n owner " + std::string(i < g.ownerCount ? o.id.text : "") + " " + std::to_string(o.state) + " " +
             std::to_string(o.keyType) + " key " + Hex(o.key) + " cert " + Hex(o.cert);
    }
    // The retry fields are part of the text, so an undone change must also leave an earlier
    // pending retry with the same error, due time and failure count.
    s += "\n shares " + Hex(g.shares) + "\n rights " + Hex(g.rights) + "\n view " + std::to_string(g.viewState) +
         " " + g.viewOwner.text + " " + Hex(g.viewKey) + " " + Hex(g.viewCert) + "\n persist " +
         std::to_string(g.persistError) + " due " + std::to_string(g.retryDue) + " failures " +
         std::to_string(g.failureCount) + " sequence " + std::to_string(g.storeSequence) + " module " +
         std::to_string(g.moduleStateValid) + " " + Test_ToHex(g.moduleState, 64) + " closed " +
         std::to_string(g.closedError);
    return s;
}

// The owners' part of the snapshot.
std::string OwnersPart()
{
    // The cut drops the retry fields, the store sequence, the module state and the closed error.
    // What is left, the owners, regions and view, can be compared across a restart even where the
    // module state flag differs.
    const std::string s = Snapshot();
    return s.substr(0, s.find("\n persist"));
}

// This reads through the public calls rather than the global record. The text keeps the list
// order, so it also proves which owner is first.
std::string Owners()
{
    std::string s;
    for (int i = 0; i < OwnerTrust_OwnerCount(); i++) {
        OwnerTrustOwnerInfo o;
        EXPECT_EQ(OwnerTrust_GetOwner(i, &o), 0);
        s += std::string(s.empty() ? "" : " ") + o.id.text + (o.state == 2 ? "/verified" : "/pending");
    }
    return s.empty() ? "none" : s;
}

// Contents are compared as hex, one line for each of the primary, the backup and the scratch file.
// Whatever is not a regular file prints "-", including a folder put there by Blocked and a link
// that leads nowhere.
std::string Files()
{
    std::string s;
    for (const char *p : {OwnerTrust_Store_Path(), OwnerTrust_Store_BackupPath(), OwnerTrust_Store_ScratchPath()}) {
        std::error_code ec;
        s += fs::is_regular_file(p, ec) ? Test_ToHex(Test_ReadFile(p)) : "-";
        s += "\n";
    }
    return s;
}

// The record as the next start finds it.
void Restart()
{
    // Dispose drops the record in RAM, so what Initialize then shows must have come from the
    // store. A failing ASSERT here leaves this helper only; the calling test runs on.
    OwnerTrust_Dispose();
    ASSERT_EQ(OwnerTrust_Initialize(), 0);
}

// Several tests call this twice in one comparison, such as Work(Now()) against Now() + 5000. They
// depend on the test clock standing still between the calls.
uint64_t Now()
{
    uint64_t now = 0;
    Platform_ReadMonotonicClock(&now);
    return now;
}

std::string CertFile(const char *id)
{
    return Platform_Path("/etc/vesk/certs/") + id + ".public";
}

class OwnerTrustRecordTest : public TrustOwnersTest {
protected:
    // The keys are requested once for the suite, before the first test, rather than inside a test.
    // The nil id needs one too, because the tests build well-formed keys whose only defect is that
    // id.
    static void SetUpTestSuite()
    {
        for (const char *id : {kA, kB, kC, kD, AuthKeys_MASTER_ID, "00000000-0000-0000-0000-000000000000"})
            AuthKeys_Private(id);
        for (int i = 0; i < 9; i++)
            AuthKeys_Private(Many(i));
    }
    // The buffer holds 36 characters and the terminator. The two digits fill the end of the id, so
    // Many(3) ends in 0103; numbers from 0 to 99 keep the length right.
    static std::string Many(int i)
    {
        char id[37];
        std::snprintf(id, sizeof id, "0a0e0e00-0000-4000-8000-0000000001%02d", i);
        return id;
    }

    // The folder is emptied and the device id set before the base class sets up, so the record it
    // starts with cannot come from files of an earlier test.
    void SetUp() override
    {
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc/vesk"), ec);
        ASSERT_EQ(ComID_Parse(kUnit, &g_VeskCore.deviceId), 1);
        fs::create_directories(Platform_Path("/etc/vesk/certs"));
        TrustOwnersTest::SetUp();
    }
    // The base class shuts down first, while the device id and the folder still exist; they are
    // taken away afterwards.
    void TearDown() override
    {
        TrustOwnersTest::TearDown();
        ComID_Clear(&g_VeskCore.deviceId);
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc/vesk"), ec);
    }

    // A unit with a verified first owner A, a pending B and a verified C,
    // shares and rights.
    void ThreeOwners()
    {
        ASSERT_EQ(TrustOwners_AddVerified(kA, "a@example.com"), 0);
        ASSERT_EQ(TrustOwners_AddPending(kB, "b@example.com"), 0);
        ASSERT_EQ(TrustOwners_AddVerified(kC, "c@example.com"), 0);
        // The three given values are followed by 17 zero bytes. Later tests use the length of 20
        // to tell this region from an emptied one or from the 5 bytes of a change that was undone.
        const uint8_t shares[20] = {1, 2, 3};
        ASSERT_EQ(OwnerTrust_SetSharesRegion(shares, sizeof shares), 0);
        ASSERT_EQ(OwnerTrust_Rights_SetString("0a0e0e00-0000-4000-8000-0000000000e5#LR!!!;"), 0);
        // The order matters to the callers: A is the first owner, which keeps its certificate in a
        // blob of its own, while B and C are further owners at index 1 and 2.
        ASSERT_EQ(Owners(), std::string(kA) + "/verified " + kB + "/pending " + kC + "/verified");
    }
};

// Makes the store's write fail at one step: a non-empty folder stands where
// it writes. The primary itself is moved aside (and put back by Unblock).
struct Blocked {
    std::string path;
    std::string aside;
    explicit Blocked(const std::string &p) : path(p)
    {
        std::error_code ec;
        // A file that is already there keeps its bytes under the ".aside" name. While the block
        // stands, Files() therefore shows "-" for that path, and comparisons have to wait until
        // Unblock.
        if (fs::is_regular_file(path, ec)) {
            aside = path + ".aside";
            fs::rename(path, aside, ec);
        } else {
            fs::remove(path, ec);
        }
        // The inner folder is what makes the block hold: neither a rename of a file onto the path
        // nor a plain remove succeeds on a folder that has something in it.
        fs::create_directories(path + "/in-the-way", ec);
    }
    void Unblock()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (!aside.empty())
            fs::rename(aside, path, ec);
        aside.clear();
    }
    // Leaving the scope lifts the block, so tests can put it in braces and do the successful retry
    // after them.
    ~Blocked() { Unblock(); }
};

// ---- a fresh start and the first owner --------------------------------------------------------

TEST_F(OwnerTrustRecordTest, AnEmptyStoreGivesAFreshRecordOnDisk)
{
    // The fixture has already started the record on an empty folder, so the test can ask at once.
    // Lookups on an unowned unit return -1, while the module state call returns 0 for "none yet".
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Unowned);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
    EXPECT_EQ(OwnerTrust_IsOwned(), 0);
    uuid owner;
    EXPECT_EQ(OwnerTrust_GetOwnerId(&owner), -1);
    OwnerTrustOwnerInfo info;
    EXPECT_EQ(OwnerTrust_GetOwner(0, &info), -1);
    ComPublicKey *key = nullptr;
    EXPECT_EQ(OwnerTrust_GetOwnerCert(&key), -1);
    EXPECT_EQ(OwnerTrust_GetOwnerKey(0, &key), -1);
    uint8_t state[64];
    EXPECT_EQ(OwnerTrust_GetModuleState(state), 0);
    // The two variables start with other values, so the checks prove that GetRights writes both a
    // null pointer and a length of 0 when there are no rights.
    const char *rights = "x";
    uint16_t length = 9;
    OwnerTrust_GetRights(&rights, &length);
    EXPECT_EQ(rights, nullptr);
    EXPECT_EQ(length, 0);
    // The fresh record is on disk: version 2, no owner, sequence 1.
    const std::string file = Test_ReadFile(OwnerTrust_Store_Path());
    OwnerTrustStoreRecord r;
    ASSERT_EQ(OwnerTrust_Store_Deserialize(&r, (const uint8_t *)file.data(), (uint32_t)file.size()), 0);
    EXPECT_EQ(r.sequence, 1u);
    EXPECT_EQ(r.state, 0);
    // Byte 4 of the file is the format version. A record without owners is written as version 2;
    // the test with eight owners finds 3 in the same place.
    EXPECT_EQ(file[4], 2);
    // A result of 0 means that no retry is waiting; otherwise Work returns the time at which the
    // next one is due.
    EXPECT_EQ(OwnerTrust_Work(Now()), 0u);
}

TEST_F(OwnerTrustRecordTest, AClaimThenItsCertificateMakeTheUnitOwned)
{
    {
        // The key is released at the end of this block, so everything read afterwards must come
        // from the record's own copy.
        Key claim(Plain(kA, 2, "a@example.com"));
        ASSERT_EQ(OwnerTrust_SetPendingOwner(&claim), 0);
    }
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Pending);
    EXPECT_EQ(g_OwnerTrust.viewState, OwnerTrustState_Pending);
    EXPECT_STREQ(g_OwnerTrust.viewOwner.text, kA);
    EXPECT_EQ(g_TrustOwners_ShareChanges, 0) << "a claim raises no share change";
    OwnerTrustOwnerInfo info;
    ASSERT_EQ(OwnerTrust_GetOwner(0, &info), 0);
    EXPECT_STREQ(info.id.text, kA);
    EXPECT_EQ(info.state, 1);
    EXPECT_EQ(info.keyType, 2);
    EXPECT_STREQ(info.mail, "a@example.com");
    ComPublicKey *key = nullptr;
    EXPECT_EQ(OwnerTrust_GetOwnerCert(&key), -1) << "a pending owner has no certificate";
    // The record hands out a newly parsed key that the caller must release with DisposePtr, as is
    // done after each successful read in this test.
    ASSERT_EQ(OwnerTrust_GetPendingKey(&key), 0);
    EXPECT_STREQ(key->id.text, kA);
    ComPublicKey_DisposePtr(&key);

    {
        Key cert(Cert(kA, 2, "a@example.com"));
        ASSERT_EQ(OwnerTrust_SetVerifiedOwner(&cert), 0);
        // The first call has already moved the owner to state 2, so the same certificate is
        // refused with -2 the second time: a promotion needs a pending owner.
        EXPECT_EQ(OwnerTrust_SetVerifiedOwner(&cert), -2);
        EXPECT_TRUE(TestLog_HasLine("WRN OwnerTrust SetVerifiedOwner refused: not pending (state 2)"));
    }
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Owned);
    // The key stays, the certificate joins it and is what authorises.
    EXPECT_NE(Hex(g_OwnerTrust.owners[0].key), Hex(g_OwnerTrust.owners[0].cert));
    ASSERT_EQ(OwnerTrust_GetOwnerCert(&key), 0);
    EXPECT_STREQ(key->mail, "a@example.com");
    EXPECT_NE(key->signatureSize, 0);
    ComPublicKey_DisposePtr(&key);
    // For the verified first owner, GetOwnerKey also returns a signed key. The certificate is
    // preferred over the unsigned claim key, although the record still holds both.
    ASSERT_EQ(OwnerTrust_GetOwnerKey(0, &key), 0);
    EXPECT_NE(key->signatureSize, 0);
    ComPublicKey_DisposePtr(&key);
    // A missing output pointer gives -2, an index past the last owner gives -1.
    EXPECT_EQ(OwnerTrust_GetOwnerKey(0, nullptr), -2);
    EXPECT_EQ(OwnerTrust_GetOwnerKey(1, &key), -1);

    // The text is taken before the restart and compared after it, which proves that both blobs,
    // the view and the state survive storing and loading, not just the owner's id.
    const std::string before = OwnersPart();
    Restart();
    EXPECT_EQ(Owners(), std::string(kA) + "/verified");
    EXPECT_EQ(OwnersPart(), before);
    uuid owner;
    ASSERT_EQ(OwnerTrust_GetOwnerId(&owner), 0);
    EXPECT_STREQ(owner.text, kA);
    EXPECT_EQ(OwnerTrust_FindOwner(&owner), 0);
}

// The table runs against one record with A verified and B pending. Rows can follow each other
// without a new start because a refusal must leave the record as it was; a row that changed
// something would fail its own comparison.
TEST_F(OwnerTrustRecordTest, RefusedChangesChangeNothing)
{
    ASSERT_EQ(TrustOwners_AddVerified(kA), 0);
    ASSERT_EQ(TrustOwners_AddPending(kB), 0);
    const uuid a = Id(kA), b = Id(kB), d = Id(kD), nil = Id("00000000-0000-0000-0000-000000000000");
    // Each row holds the call, its exact result and the log line it must leave. The result numbers
    // belong to the method called: -3 is a duplicate for AddOwner but a certificate for another
    // identity for SetVerifiedOwner.
    struct Row {
        const char *name;
        std::function<int()> call;
        int result;
        std::string logged;  // "" none expected
    };
    // The master key is not installed here, so keys from Cert carry a signature that does not
    // chain, which AddOwner and a plain replacement refuse with -6. The limits are tested just
    // past the edge: 1025 bytes of rights against 1024 allowed.
    const Row rows[] = {
        {"a claim on an owned unit", [] { Key k(Plain(kD)); return OwnerTrust_SetPendingOwner(&k); }, -2,
         "WRN OwnerTrust SetPendingOwner refused: the device is already owned (state 2)"},
        {"a claim without a key", [] { return OwnerTrust_SetPendingOwner(nullptr); }, -1, ""},
        {"an owner of key type 0", [] { Key k(Plain(kD, 0)); return OwnerTrust_AddOwner(&k); }, -4, ""},
        {"an owner of key type Device", [] { Key k(Plain(kD, 1)); return OwnerTrust_AddOwner(&k); }, -4,
         "WRN OwnerTrust Owner key refused: keyType 1 is not owner-class (Owner/Account/Team)"},
        {"an owner with the nil id", [] { Key k(Plain("00000000-0000-0000-0000-000000000000")); return OwnerTrust_AddOwner(&k); }, -1, ""},
        {"no key", [] { return OwnerTrust_AddOwner(nullptr); }, -1, ""},
        {"an owner twice", [] { Key k(Plain(kB)); return OwnerTrust_AddOwner(&k); }, -3,
         std::string("WRN OwnerTrust AddOwner refused: ") + kB + " is already an owner"},
        {"a signature that does not chain", [] { Key k(Cert(kD)); return OwnerTrust_AddOwner(&k); }, -6,
         "WRN OwnerTrust Owner key refused: it carries a signature that does not chain to the masterkey (-3)"},
        {"a cert without a signature", [] { Key k(Plain(kB)); return OwnerTrust_SetVerifiedOwner(&k); }, -4,
         "WRN OwnerTrust SetVerifiedOwner refused: the cert carries no signature"},
        {"a cert of another identity", [] { Key k(Cert(kD)); return OwnerTrust_SetVerifiedOwner(&k); }, -3,
         "WRN OwnerTrust SetVerifiedOwner refused: the cert is for another identity"},
        {"a cert for a verified owner", [] { Key k(Cert(kA)); return OwnerTrust_SetVerifiedOwner(&k); }, -2,
         "WRN OwnerTrust SetVerifiedOwner refused: not pending (state 2)"},
        {"a downgrade of a pending owner", [&] { return OwnerTrust_DowngradeOwner(&b); }, -1, ""},
        {"a downgrade of a stranger", [&] { return OwnerTrust_DowngradeOwner(&d); }, -1, ""},
        {"a replacement for a stranger", [&] { Key k(Plain(kD)); return OwnerTrust_ReplaceOwnerKeyEx(&d, &k, 0); }, -1,
         ""},
        {"a replacement by another owner's key", [&] { Key k(Plain(kB)); return OwnerTrust_ReplaceOwnerKeyEx(&a, &k, 0); },
         -3, std::string("WRN OwnerTrust ReplaceOwnerKey refused: ") + kB + " is already another owner"},
        {"a replacement of type Share", [&] { Key k(Plain(kA, 4)); return OwnerTrust_ReplaceOwnerKey(&a, &k); }, -4,
         "WRN OwnerTrust Owner key refused: keyType 4 is not owner-class (Owner/Account/Team)"},
        {"a replacement whose signature does not chain", [&] { Key k(Cert(kA)); return OwnerTrust_ReplaceOwnerKey(&a, &k); },
         -6, "WRN OwnerTrust Owner key refused: it carries a signature that does not chain to the masterkey (-3)"},
        {"a removal of a stranger", [&] { return OwnerTrust_RemoveOwner(&d); }, -1, ""},
        {"a removal of nobody", [&] { return OwnerTrust_RemoveOwner(&nil); }, -1, ""},
        {"rights over 1024 bytes", [] { static char text[1025]; return OwnerTrust_SetRightsRegion(text, 1025); }, -2, ""},
        {"rights without bytes", [] { return OwnerTrust_SetRightsRegion(nullptr, 3); }, -1, ""},
        {"shares without bytes", [] { return OwnerTrust_SetSharesRegion(nullptr, 3); }, -1, ""},
        {"a module state without bytes", [] { return OwnerTrust_SetModuleState(nullptr); }, -1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = Snapshot();
        const std::string files = Files();
        // The log and the share counter are cleared for each row, so a line or a count left by an
        // earlier row cannot satisfy or spoil this one.
        g_TestLog_Lines.clear();
        g_TrustOwners_ShareChanges = 0;
        // The lambda's key is created and released inside the call, so the number of live
        // allocations must come back to this value. A refusal path that kept a copy would show
        // here.
        const int32_t live = g_WAllocator_Test.live;
        EXPECT_EQ(row.call(), row.result);
        EXPECT_EQ(g_WAllocator_Test.live, live);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(Files(), files);
        EXPECT_EQ(g_TrustOwners_ShareChanges, 0);
        // Rows with an empty text make no statement about the log; only a given line is looked
        // for.
        if (!row.logged.empty()) {
            EXPECT_TRUE(TestLog_HasLine(row.logged)) << row.logged;
        }
    }
}

// The unit is unowned here, so these refusals come from the key alone and not from an existing
// owner. A first claim must be unsigned, because the certificate follows later through
// SetVerifiedOwner.
TEST_F(OwnerTrustRecordTest, AClaimIsRefusedForASignedKeyAndForAForeignType)
{
    {
        Key signedClaim(Cert(kA));
        EXPECT_EQ(OwnerTrust_SetPendingOwner(&signedClaim), -4);
        EXPECT_TRUE(TestLog_HasLine("WRN OwnerTrust SetPendingOwner refused: the claimed key carries a signature"));
        Key share(Plain(kA, 4));
        EXPECT_EQ(OwnerTrust_SetPendingOwner(&share), -4);
        Key nil(Plain("00000000-0000-0000-0000-000000000000"));
        EXPECT_EQ(OwnerTrust_SetPendingOwner(&nil), -1);
    }
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
    // A key without a type may make the first claim.
    Key untyped(Plain(kA, 0));
    // Type 0 is accepted for the first claim, whereas AddOwner refuses it with -4 in the table of
    // refused changes.
    ASSERT_EQ(OwnerTrust_SetPendingOwner(&untyped), 0);
    EXPECT_EQ(Owners(), std::string(kA) + "/pending");
}

TEST_F(OwnerTrustRecordTest, FurtherOwnersJoinInOrderUpToEight)
{
    // A signed key that chains to the master lands verified at once.
    AuthKeys_InstallMaster();
    {
        // Starting with AddOwner rather than a claim shows that it also works on an unowned unit.
        // With the master installed the signed key needs no pending step and raises a share
        // change, which a claim does not.
        Key first(Cert(kA, 5, "a@example.com"));
        ASSERT_EQ(OwnerTrust_AddOwner(&first), 0);
    }
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Owned);
    EXPECT_EQ(g_TrustOwners_ShareChanges, 1);
    for (int i = 1; i < 8; i++) {
        // The types alternate, 2 for odd and 3 for even i, so an entry that was mixed up with its
        // neighbour during saving would show. The temporary string from Many lives until the Key
        // constructor has finished parsing.
        Key k(Plain(Many(i).c_str(), i % 2 ? 2 : 3));
        ASSERT_EQ(OwnerTrust_AddOwner(&k), 0) << i;
    }
    // One owner from the certificate and seven from the loop fill the eight places, so this
    // otherwise valid key is refused with -7 for lack of room alone.
    Key ninth(Plain(Many(8).c_str()));
    const std::string before = Snapshot();
    EXPECT_EQ(OwnerTrust_AddOwner(&ninth), -7);
    EXPECT_TRUE(TestLog_HasLine("WRN OwnerTrust AddOwner refused: the owner list is full (8)"));
    EXPECT_EQ(Snapshot(), before);

    Restart();
    ASSERT_EQ(OwnerTrust_OwnerCount(), 8);
    OwnerTrustOwnerInfo info;
    // After the restart the list is checked by index, because the order of joining is part of what
    // has to be stored: A stays first and Many(i) stays at i.
    ASSERT_EQ(OwnerTrust_GetOwner(0, &info), 0);
    EXPECT_STREQ(info.id.text, kA);
    EXPECT_EQ(info.keyType, 5);
    EXPECT_EQ(info.state, 2);
    for (int i = 1; i < 8; i++) {
        ASSERT_EQ(OwnerTrust_GetOwner(i, &info), 0);
        EXPECT_EQ(std::string(info.id.text), Many(i));
        EXPECT_EQ(info.state, 1);
        EXPECT_EQ(info.keyType, i % 2 ? 2 : 3);
        // A further owner has one blob, its key. The separate certificate blob is used by the
        // first owner.
        EXPECT_EQ(g_OwnerTrust.owners[i].cert.bytes, nullptr);
    }
    EXPECT_EQ(Test_ReadFile(OwnerTrust_Store_Path())[4], 3) << "several owners: version 3";

    // A further owner's certificate takes the place of its key.
    Key cert(Cert(Many(3).c_str(), 2));
    // The old key is noted before the promotion, so the next comparison can show that the
    // certificate replaced it. SetVerifiedOwner picks the entry by the certificate's id, here
    // index 3.
    const std::string key = Hex(g_OwnerTrust.owners[3].key);
    ASSERT_EQ(OwnerTrust_SetVerifiedOwner(&cert), 0);
    EXPECT_NE(Hex(g_OwnerTrust.owners[3].key), key);
    EXPECT_EQ(g_OwnerTrust.owners[3].cert.bytes, nullptr);
    EXPECT_EQ(g_OwnerTrust.owners[3].state, 2);
    Restart();
    EXPECT_EQ(g_OwnerTrust.owners[3].state, 2);
}

// ---- the change rule -----------------------------------------------------------------------------

// A change whose save fails at any step of the store's write is undone in RAM
// byte for byte, an earlier pending retry included, and the stored files stay
// as they were.
TEST_F(OwnerTrustRecordTest, AChangeThatCannotBeSavedIsUndoneByteForByte)
{
    ThreeOwners();
    const uuid a = Id(kA), b = Id(kB), c = Id(kC);
    // Each operation reports a failed save with a number of its own, not with the store's. The
    // store's error appears in the log line instead, so the test checks both.
    struct Op {
        const char *name;
        std::function<int()> call;
        int result;
        const char *line;  // the rolled-back line, before ": <error>"
    };
    // The operations touch different parts of the record. The replacement passes flag 1, which
    // would empty both regions, and removing A would move the other owners up, so undoing either
    // takes more than restoring one entry.
    const Op ops[] = {
        {"AddOwner", [] { Key k(Plain(kD)); return OwnerTrust_AddOwner(&k); }, -8, "AddOwner could not be persisted"},
        {"SetVerifiedOwner", [] { Key k(Cert(kB)); return OwnerTrust_SetVerifiedOwner(&k); }, -6,
         "SetVerifiedOwner could not be persisted"},
        {"ReplaceOwnerKeyEx", [&] { Key k(Other(kB, kD)); return OwnerTrust_ReplaceOwnerKeyEx(&b, &k, 1); },
         -8, "ReplaceOwnerKey could not be persisted"},
        {"RemoveOwner (the first)", [&] { return OwnerTrust_RemoveOwner(&a); }, -8, "RemoveOwner could not be persisted"},
        {"SetSharesRegion", [] { const uint8_t s[5] = {9}; return OwnerTrust_SetSharesRegion(s, 5); }, -6,
         "SetSharesRegion could not be persisted"},
        {"SetRightsRegion",
         [] { return OwnerTrust_Rights_SetString("0a0e0e00-0000-4000-8000-0000000000f6#L!!!!;"); }, -3,
         "SetRightsRegion could not be persisted"},
    };
    const std::pair<const char *, std::string> steps[] = {
        {"scratch file", OwnerTrust_Store_ScratchPath()},
        {"backup", OwnerTrust_Store_BackupPath()},
        {"primary", OwnerTrust_Store_Path()},
    };
    // The store's error tells which step failed, in the order of the steps above: -5 for the
    // scratch file, -6 for the backup, -7 for the primary.
    const int errors[] = {-5, -6, -7};
    for (size_t s = 0; s < std::size(steps); s++) {
        for (const Op &op : ops) {
            SCOPED_TRACE(std::string(op.name) + ", the save failing at the " + steps[s].first);
            // All 18 pairs of step and operation begin from a new record with three owners, so
            // what one pair leaves behind cannot reach the next.
            TrustOwners_Start();
            ThreeOwners();
            const std::string files = Files();
            Blocked blocked(steps[s].second);
            // An earlier retry is pending: a downgrade that could not be saved.
            EXPECT_EQ(OwnerTrust_DowngradeOwner(&c), errors[s]);
            // The failed downgrade is tried again at once and fails again, which sets the error,
            // the due time and the failure count. The snapshot below is taken with these in place,
            // so undoing the operation must not clear or advance them.
            const uint64_t now = Now();
            EXPECT_EQ(OwnerTrust_Work(now), now + 5000);
            // The pointer itself is compared later. If the undone change had dropped and rebuilt
            // the pinned keys, a caller still holding this pointer would be left with a stale one.
            ComKey *pinned = OwnerTrust_GetPinnedSignerKey(&a);
            ASSERT_NE(pinned, nullptr);
            // At this point C is already pending in RAM but still verified on disk. The undone
            // operation must return to the RAM state, not to the stored one.
            const std::string before = Snapshot();
            g_TestLog_Lines.clear();
            g_TrustOwners_ShareChanges = 0;

            EXPECT_EQ(op.call(), op.result);
            EXPECT_EQ(Snapshot(), before);
            EXPECT_TRUE(TestLog_HasLine(std::string("ERR OwnerTrust ") + op.line + ": " + std::to_string(errors[s]) +
                                        " — rolled back"));
            EXPECT_EQ(g_TrustOwners_ShareChanges, 0);
            EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(&a), pinned) << "the pinned keys stay";
            // The block must go before the files are compared, because a blocked backup or primary
            // sits under its ".aside" name until then.
            blocked.Unblock();
            EXPECT_EQ(Files(), files);

            // The pending retry saves the downgrade, not the undone change.
            EXPECT_EQ(OwnerTrust_Work(now + 5000), 0u);
            Restart();
            // C is now pending on disk, so the retry stored the downgrade. A is still verified and
            // B still pending whatever the operation was, so nothing of the undone change was
            // saved with it.
            EXPECT_EQ(Owners(), Test_Cat({kA, "/verified ", kB, "/pending ", kC, "/pending"}));
            // The 20 bytes are neither the 5 of SetSharesRegion nor the empty region that the
            // replacement's flag would have left.
            EXPECT_EQ(g_OwnerTrust.shares.length, 20);
        }
    }
    // The first claim of an unowned unit likewise.
    TrustOwners_Start();
    Blocked blocked(OwnerTrust_Store_ScratchPath());
    const std::string before = Snapshot();
    Key claim(Plain(kA));
    // The claim has its own number for a failed save, -6, although the scratch file step reports
    // -5 to it.
    EXPECT_EQ(OwnerTrust_SetPendingOwner(&claim), -6);
    EXPECT_TRUE(TestLog_HasLine("ERR OwnerTrust SetPendingOwner could not be persisted — rolled back"));
    EXPECT_EQ(Snapshot(), before);
}

// A downgrade is treated differently from the changes above: it stays in force in RAM when the
// save fails, so an owner who lost the verified state does not get it back just because the disk
// refused.
TEST_F(OwnerTrustRecordTest, ADowngradeThatCannotBeSavedRunsFromRamAndIsRetriedWithABackOff)
{
    ASSERT_EQ(TrustOwners_AddVerified(kA), 0);
    const uuid a = Id(kA);
    Blocked blocked(OwnerTrust_Store_ScratchPath());
    // The downgrade passes on the store's own error, here -5 for the scratch file, and the record
    // keeps the same number in persistError.
    EXPECT_EQ(OwnerTrust_DowngradeOwner(&a), -5);
    EXPECT_TRUE(TestLog_HasLine(std::string("ERR OwnerTrust Could not persist the downgrade of ") + kA +
                                " (-5) — running Pending from RAM"));
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Pending);
    EXPECT_EQ(g_OwnerTrust.owners[0].cert.bytes, nullptr);
    EXPECT_EQ(g_OwnerTrust.persistError, -5);

    // The next work step tries at once; then 5, 10, 20 ... 320 s apart, and
    // 320 s from the seventh failure on.
    uint64_t now = Now();
    // The wait doubles with each failure from 5000 ms: the seventh is 5000 * 64 = 320000, and from
    // there it stays the same.
    const uint64_t waits[] = {5000, 10000, 20000, 40000, 80000, 160000, 320000, 320000, 320000};
    for (uint64_t wait : waits) {
        // Each failed save writes to the log, so a growing log shows that a save was tried and an
        // unchanged one that Work only returned the due time.
        const size_t lines = g_TestLog_Lines.size();
        const uint64_t due = OwnerTrust_Work(now);
        EXPECT_EQ(due, now + wait);
        EXPECT_GT(g_TestLog_Lines.size(), lines) << "a save was tried";
        const size_t after = g_TestLog_Lines.size();
        EXPECT_EQ(OwnerTrust_Work(due - 1), due) << "not before it is due";
        EXPECT_EQ(g_TestLog_Lines.size(), after);
        // The clock value is moved exactly to the due time, which shows that a retry runs at that
        // moment and not one millisecond later.
        now = due;
    }
    // Nine work steps failed, but the counter stops at 7, the point at which the wait has reached
    // its longest.
    EXPECT_EQ(g_OwnerTrust.failureCount, 7);
    blocked.Unblock();
    // A successful save clears both the error and the failure count, so a later failure would
    // begin again with the shortest wait.
    EXPECT_EQ(OwnerTrust_Work(now), 0u);
    EXPECT_EQ(g_OwnerTrust.persistError, 0);
    EXPECT_EQ(g_OwnerTrust.failureCount, 0);
    EXPECT_EQ(OwnerTrust_Work(now + 1000000), 0u);
    Restart();
    EXPECT_EQ(Owners(), std::string(kA) + "/pending");
}

TEST_F(OwnerTrustRecordTest, AModuleStateThatCannotBeSavedStaysAndIsRetried)
{
    uint8_t state[64];
    // The values run from 200 down to 137, different from each other and from zero, so neither a
    // shifted copy nor an empty state could pass for them.
    for (int i = 0; i < 64; i++)
        state[i] = (uint8_t)(200 - i);
    {
        Blocked blocked(OwnerTrust_Store_BackupPath());
        // The error names the backup step. Unlike an undone change of owners or regions, the new
        // state is kept in RAM and can be read back at once.
        EXPECT_EQ(OwnerTrust_SetModuleState(state), -6);
        uint8_t out[64];
        EXPECT_EQ(OwnerTrust_GetModuleState(out), 1);
        EXPECT_EQ(Test_ToHex(out, 64), Test_ToHex(state, 64));
        EXPECT_EQ(OwnerTrust_Work(Now()), Now() + 5000);
    }
    // The block was lifted by the closing brace above. The first retry was set for 5000 ms after
    // the failed one, and this step reaches it and saves.
    EXPECT_EQ(OwnerTrust_Work(Now() + 5000), 0u);
    Restart();
    uint8_t out[64];
    EXPECT_EQ(OwnerTrust_GetModuleState(out), 1);
    EXPECT_EQ(Test_ToHex(out, 64), Test_ToHex(state, 64));
    EXPECT_EQ(OwnerTrust_GetModuleState(nullptr), -1);
}

// ---- replacing and removing owners ------------------------------------------------------------------

TEST_F(OwnerTrustRecordTest, ReplacingAnOwnersKey)
{
    ThreeOwners();
    const uuid a = Id(kA), b = Id(kB), d = Id(kD);
    // The two files stand for cached keys of A and B. Replacing one owner must delete the file
    // named after that owner and leave the other's.
    ASSERT_TRUE(Test_WriteFile(CertFile(kA), "cached"));
    ASSERT_TRUE(Test_WriteFile(CertFile(kB), "cached"));
    g_TrustOwners_ShareChanges = 0;

    // The verified first owner's new unsigned key (another RSA key) makes it
    // pending; the regions stay.
    {
        // The id stays A while the RSA key is D's. The old certificate vouches for the old key, so
        // it is dropped and the owner has to be verified again.
        Key k(Other(kA, kD));
        ASSERT_EQ(OwnerTrust_ReplaceOwnerKeyEx(&a, &k, 0), 0);
    }
    EXPECT_EQ(Owners(), std::string(kA) + "/pending " + kB + "/pending " + kC + "/verified");
    EXPECT_EQ(g_OwnerTrust.owners[0].cert.bytes, nullptr);
    EXPECT_EQ(g_OwnerTrust.shares.length, 20);
    EXPECT_FALSE(fs::exists(CertFile(kA))) << "the old key's cached file goes";
    EXPECT_TRUE(fs::exists(CertFile(kB)));
    EXPECT_EQ(g_TrustOwners_ShareChanges, 1);

    // Lenient: a signature that does not verify now lands pending.
    {
        Key k(Cert(kB));
        g_TestLog_Lines.clear();
        // Flag 2 is the lenient mode. A signed key that does not chain is refused with -6 without
        // it, as the table of refused changes shows; with it the key is taken, but as pending.
        ASSERT_EQ(OwnerTrust_ReplaceOwnerKeyEx(&b, &k, 2), 0);
        EXPECT_TRUE(TestLog_HasLine(
            "WRN OwnerTrust Owner key carries a signature that does not verify now (-3) — landing Pending"));
        EXPECT_EQ(g_OwnerTrust.owners[1].state, 1);
    }
    // One that verifies lands verified; a new id renames the owner; bit 0
    // empties both regions.
    AuthKeys_InstallMaster();
    {
        // With the master installed the same kind of key now verifies. Its id differs from the
        // owner's, so the entry at index 1 is renamed from B to D and keeps its place in the list.
        Key k(Cert(kD, 3, "d@example.com"));
        ASSERT_EQ(OwnerTrust_ReplaceOwnerKeyEx(&b, &k, 1), 0);
    }
    EXPECT_EQ(Owners(), std::string(kA) + "/pending " + kD + "/verified " + kC + "/verified");
    EXPECT_EQ(g_OwnerTrust.owners[1].keyType, 3);
    EXPECT_EQ(g_OwnerTrust.shares.bytes, nullptr);
    EXPECT_EQ(g_OwnerTrust.rights.bytes, nullptr);
    // The deleted file is the one named after the old id. From here the owner is found under D and
    // no longer under B.
    EXPECT_FALSE(fs::exists(CertFile(kB)));
    EXPECT_EQ(OwnerTrust_FindOwner(&b), -1);
    EXPECT_EQ(OwnerTrust_FindOwner(&d), 1);
    Restart();
    EXPECT_EQ(Owners(), std::string(kA) + "/pending " + kD + "/verified " + kC + "/verified");
}

// B was a further owner with its certificate in the key blob alone. As first owner it needs a
// certificate blob as well, because GetOwnerCert reads it there, so moving up has to fill both.
TEST_F(OwnerTrustRecordTest, RemovingTheFirstOfThreeMovesTheNextUpWithItsCertificate)
{
    ASSERT_EQ(TrustOwners_AddVerified(kA), 0);
    ASSERT_EQ(TrustOwners_AddVerified(kB, "b@example.com"), 0);
    ASSERT_EQ(TrustOwners_AddPending(kC), 0);
    ASSERT_TRUE(Test_WriteFile(CertFile(kA), "cached"));
    const uuid a = Id(kA);
    g_TrustOwners_ShareChanges = 0;
    ASSERT_EQ(OwnerTrust_RemoveOwner(&a), 0);
    EXPECT_EQ(Owners(), std::string(kB) + "/verified " + kC + "/pending");
    // The verified new first owner's key blob is also its cert blob now.
    EXPECT_EQ(Hex(g_OwnerTrust.owners[0].cert), Hex(g_OwnerTrust.owners[0].key));
    // The list went from A, B, C to B, C. Index 2 must be cleared, otherwise its key pointer would
    // name the same blob as the entry that moved to index 1.
    EXPECT_EQ(g_OwnerTrust.owners[2].key.bytes, nullptr) << "the freed last entry is zero";
    ComPublicKey *cert = nullptr;
    ASSERT_EQ(OwnerTrust_GetOwnerCert(&cert), 0);
    EXPECT_STREQ(cert->mail, "b@example.com");
    ComPublicKey_DisposePtr(&cert);
    EXPECT_FALSE(fs::exists(CertFile(kA)));
    EXPECT_EQ(g_TrustOwners_ShareChanges, 1);
    Restart();
    EXPECT_EQ(Owners(), std::string(kB) + "/verified " + kC + "/pending");
    // The two blobs are still equal after loading, so the move also holds in the stored form and
    // not only in RAM.
    EXPECT_EQ(Hex(g_OwnerTrust.owners[0].cert), Hex(g_OwnerTrust.owners[0].key));
}

TEST_F(OwnerTrustRecordTest, RemovingTheLastOwnerEmptiesTheRegionsAndPurgesForeignKeyFiles)
{
    ThreeOwners();
    const std::string certs = Platform_Path("/etc/vesk/certs/");
    // The upper-case form checks that the unit's own files are recognised whatever the case of
    // their names; "COMMISSIONING.attest" does the same for the other kept group.
    const std::string upper = TrustOwners_Upper(kUnit);
    const std::vector<std::string> kept = {std::string(kUnit) + ".public", upper + ".private", kUnit,
                                           "commissioning.verifier", "COMMISSIONING.attest"};
    // These names come close to the kept ones on purpose. The unit's id followed by an "x" shows
    // that a matching beginning is not enough, and "commissioning" without an extension does not
    // count as a commissioning file.
    const std::vector<std::string> foreign = {std::string(kA) + ".public", std::string(kUnit) + "x.public",
                                              "commissioning", "other.key"};
    for (const std::string &name : kept)
        ASSERT_TRUE(Test_WriteFile(certs + name, "x"));
    for (const std::string &name : foreign)
        ASSERT_TRUE(Test_WriteFile(certs + name, "x"));
    // The purge deletes files and must pass over folders, so this one has to be there at the end
    // together with what is in it.
    fs::create_directories(certs + "folder/inside");

    // The order takes a further owner first, then the first owner, then C, which has become the
    // first and last one. The regions must be empty once nobody is left.
    for (const char *id : {kB, kA, kC}) {
        const uuid u = Id(id);
        ASSERT_EQ(OwnerTrust_RemoveOwner(&u), 0) << id;
    }
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Unowned);
    EXPECT_EQ(g_OwnerTrust.shares.bytes, nullptr);
    EXPECT_EQ(g_OwnerTrust.rights.bytes, nullptr);
    for (const std::string &name : kept)
        EXPECT_TRUE(fs::exists(certs + name)) << name;
    for (const std::string &name : foreign)
        EXPECT_FALSE(fs::exists(certs + name)) << name;
    EXPECT_TRUE(fs::exists(certs + "folder/inside"));
    Restart();
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
    EXPECT_EQ(g_OwnerTrust.shares.length, 0);
}

// The return value is the number of files deleted, and negative numbers tell why the purge could
// not run: -2 without the folder, -1 without a device id.
TEST_F(OwnerTrustRecordTest, ThePurgeStopsAfter256Deletions)
{
    const std::string certs = Platform_Path("/etc/vesk/certs");
    fs::remove_all(certs);
    EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), -2) << "no folder";
    fs::create_directories(certs);
    EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), 0);
    // 300 files exceed the limit of one run: the first deletes 256 and warns, the second deletes
    // the remaining 300 - 256 = 44.
    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(Test_WriteFile(certs + "/stray" + std::to_string(i), ""));
    EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), 256);
    EXPECT_TRUE(TestLog_HasLine("WRN OwnerTrust Reset: stopped after 256 certs — more may remain in " + certs));
    EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), 44);
    // The unit's own files are recognised by the device id. Without one they could not be told
    // from foreign files, so the purge deletes nothing.
    ComID_Clear(&g_VeskCore.deviceId);
    EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), -1) << "no device id";
}

// ---- regions, the module state and the reset ---------------------------------------------------------

TEST_F(OwnerTrustRecordTest, RegionsAndTheModuleStateAreStoredWithTheRecord)
{
    const std::vector<uint8_t> shares = Test_ByteVector(3600, 3);
    ASSERT_EQ(OwnerTrust_SetSharesRegion(shares.data(), (uint16_t)shares.size()), 0);
    const char rights[] = "0a0e0e00-0000-4000-8000-0000000000e5#LR!!!;";
    // sizeof counts the terminator, so 43 characters are stored as 44 bytes. This is why the text
    // read back can be compared as a C string.
    ASSERT_EQ(OwnerTrust_SetRightsRegion(rights, sizeof rights), 0);
    uint8_t state[64];
    for (int i = 0; i < 64; i++)
        state[i] = (uint8_t)i;
    ASSERT_EQ(OwnerTrust_SetModuleState(state), 0);
    Restart();
    EXPECT_EQ(Hex(g_OwnerTrust.shares), Test_ToHex(shares));
    const char *text = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&text, &length);
    EXPECT_STREQ(text, rights);
    EXPECT_EQ(length, sizeof rights);
    uint8_t out[64];
    EXPECT_EQ(OwnerTrust_GetModuleState(out), 1);
    EXPECT_EQ(Test_ToHex(out, 64), Test_ToHex(state, 64));
    // A length of 0 empties a region.
    ASSERT_EQ(OwnerTrust_SetSharesRegion(nullptr, 0), 0);
    // A null pointer is accepted together with length 0 and empties the region. With a length of 3
    // the same pointer is refused with -1 in the table of refused changes.
    ASSERT_EQ(OwnerTrust_SetRightsRegion(nullptr, 0), 0);
    Restart();
    EXPECT_EQ(g_OwnerTrust.shares.bytes, nullptr);
    OwnerTrust_GetRights(&text, &length);
    EXPECT_EQ(text, nullptr);
}

// The reset saves the empty record first and clears RAM afterwards. Done the other way round, a
// failed save would leave the unit unowned until a restart brought the stored owners back.
TEST_F(OwnerTrustRecordTest, AResetWipesOwnershipOnlyOnceItIsSaved)
{
    ThreeOwners();
    uint8_t state[64] = {7};
    ASSERT_EQ(OwnerTrust_SetModuleState(state), 0);
    {
        Blocked blocked(OwnerTrust_Store_BackupPath());
        const std::string before = Snapshot();
        EXPECT_EQ(OwnerTrust_Reset(), -6);
        EXPECT_TRUE(TestLog_HasLine("ERR OwnerTrust Reset could not be persisted: -6"));
        EXPECT_EQ(Snapshot(), before);
    }
    const uuid a = Id(kA);
    // This call makes sure that A's pinned key exists before the reset, so the null result
    // afterwards shows that it was dropped and not that it was missing all along.
    ASSERT_NE(OwnerTrust_GetPinnedSignerKey(&a), nullptr);
    ASSERT_EQ(OwnerTrust_Reset(), 0);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
    EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(&a), nullptr);
    EXPECT_EQ(g_OwnerTrust.shares.bytes, nullptr);
    uint8_t out[64];
    EXPECT_EQ(OwnerTrust_GetModuleState(out), 0);
    // The buffer is not initialised, so 128 zero digits show that GetModuleState fills all 64
    // bytes with zeros even when it returns 0.
    EXPECT_EQ(Test_ToHex(out, 64), std::string(128, '0'));
    Restart();
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
    EXPECT_EQ(OwnerTrust_GetModuleState(out), 1) << "the stored empty record carries a module state";
}

// ---- a stored record that cannot be adopted ----------------------------------------------------------

TEST_F(OwnerTrustRecordTest, AStoredRecordThatCannotBeAdoptedClosesTheUnitUntilItIs)
{
    ThreeOwners();
    const std::string primary = OwnerTrust_Store_Path();
    // The bytes of a valid primary are kept here. The rows damage copies of them, and the last
    // part of each pass writes them back unchanged.
    const std::string good = Test_ReadFile(primary);
    struct Row {
        const char *name;
        std::function<void()> damage;
    };
    const Row rows[] = {
        {"a changed check value",
         [&] {
             // One flipped bit in the last byte leaves the length and the rest of the record as
             // they were, so the check value alone has to catch it.
             std::string b = good;
             b.back() ^= 0x40;
             ASSERT_TRUE(Test_WriteFile(primary, b));
         }},
        {"cut short", [&] { ASSERT_TRUE(Test_WriteFile(primary, good.substr(0, 30))); }},
        {"unreadable (a link to nowhere)",
         [&] {
             // The name exists but cannot be opened. This must count as a record that cannot be
             // read, not as an absent one, which would lead to a fresh unowned record.
             std::remove(primary.c_str());
             fs::create_symlink("/nowhere/owner.trust", primary);
         }},
        {"only a damaged backup",
         [&] {
             // Without a primary the store falls back to the backup. A damaged backup still proves
             // that a record once existed, so the unit closes instead of starting afresh.
             std::remove(primary.c_str());
             ASSERT_TRUE(Test_WriteFile(OwnerTrust_Store_BackupPath(), good.substr(0, 100)));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // Wiping the folder also removes the backup and scratch files that ThreeOwners left. A
        // valid copy among them could be adopted and the unit would not close.
        fs::remove_all(Platform_Path("/etc/vesk"), ec);
        fs::create_directories(Platform_Path("/etc/vesk"));
        row.damage();
        const std::string files = Files();
        OwnerTrust_Dispose();
        g_TestLog_Lines.clear();
        EXPECT_EQ(OwnerTrust_Initialize(), -1);
        EXPECT_TRUE(TestLog_HasLinePrefix("ERR OwnerTrust The stored ownership record could not be adopted ("));
        EXPECT_NE(g_OwnerTrust.closedError, 0);
        // Nobody is let in, signed or not, at any scope.
        const uuid a = Id(kA);
        // Both an unsigned request and one signed by A are tried. With no record loaded the unit
        // must not act as unowned, because an unowned unit accepts unsigned requests.
        for (int scope : {0, 1})
            for (const uuid *signer : {(const uuid *)nullptr, &a})
                EXPECT_EQ(OwnerTrust_Authorize(signer, scope), 0);
        // No change is taken, nothing is written over the stored record.
        Key claim(Plain(kD));
        // The key is a valid first claim and the list in RAM is empty, so -5 comes from the closed
        // state alone. Taking the claim would hand an owned unit to a stranger and overwrite its
        // record.
        EXPECT_EQ(OwnerTrust_SetPendingOwner(&claim), -5);
        EXPECT_TRUE(TestLog_HasLine(
            "WRN OwnerTrust SetPendingOwner refused: the stored ownership record could not be adopted"));
        EXPECT_EQ(OwnerTrust_Rights_SetString(""), -3);
        uint8_t state[64] = {};
        EXPECT_EQ(OwnerTrust_SetModuleState(state), -5);
        const uint64_t now = Now();
        EXPECT_EQ(OwnerTrust_Work(now), now + 5000) << "the adoption is tried again";
        // One millisecond early Work returns the same due time, so asking again neither starts a
        // new attempt nor puts the next one off.
        EXPECT_EQ(OwnerTrust_Work(now + 4999), now + 5000);
        EXPECT_EQ(Files(), files);
        EXPECT_EQ(OwnerTrust_Authorize(nullptr, 0), 0);

        // The record comes back: the next try adopts it.
        std::remove(primary.c_str());
        // The old name was removed first because, in the row with the link, writing to the path
        // would follow the link to its missing target instead of creating the file.
        ASSERT_TRUE(Test_WriteFile(primary, good));
        g_TestLog_Lines.clear();
        EXPECT_EQ(OwnerTrust_Work(now + 5000), 0u);
        EXPECT_TRUE(TestLog_HasLine(
            "WRN OwnerTrust The stored ownership record was adopted — remote requests are served again"));
        EXPECT_EQ(g_OwnerTrust.closedError, 0);
        EXPECT_EQ(Owners(), std::string(kA) + "/verified " + kB + "/pending " + kC + "/verified");
        // The restored owner is accepted at scope 1, while an unsigned request is still refused:
        // the unit is open again, but it is an owned one.
        EXPECT_EQ(OwnerTrust_Authorize(&a, 1), 1);
        EXPECT_EQ(OwnerTrust_Authorize(nullptr, 0), 0);
    }

    // A reset at the device opens a closed unit: it starts unowned.
    ASSERT_TRUE(Test_WriteFile(primary, good.substr(0, 50)));
    OwnerTrust_Dispose();
    ASSERT_EQ(OwnerTrust_Initialize(), -1);
    // The reset works although the other changes are refused in the closed state. It replaces the
    // damaged record with an empty one, after which unsigned requests at scope 0 are accepted, as
    // on an unowned unit.
    ASSERT_EQ(OwnerTrust_Reset(), 0);
    EXPECT_EQ(g_OwnerTrust.closedError, 0);
    EXPECT_EQ(OwnerTrust_Authorize(nullptr, 0), 1);
    Restart();
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
}

// The line between fresh and closed is whether a primary or backup exists. A scratch file alone
// means that a first save never finished, so there is no ownership to protect.
TEST_F(OwnerTrustRecordTest, OnlyNoStoreAtAllMakesAFreshRecord)
{
    // A lone damaged scratch copy is an interrupted first save: fresh and open.
    TrustOwners_Stop();
    fs::create_directories(Platform_Path("/etc/vesk"));
    ASSERT_TRUE(Test_WriteFile(OwnerTrust_Store_ScratchPath(), std::string(60, 'x')));
    ASSERT_EQ(OwnerTrust_Initialize(), 0);
    EXPECT_EQ(g_OwnerTrust.closedError, 0);
    EXPECT_EQ(OwnerTrust_Authorize(nullptr, 0), 1);

    // The stored files vanish while the unit is closed: it starts afresh.
    ASSERT_TRUE(Test_WriteFile(OwnerTrust_Store_Path(), "short"));
    OwnerTrust_Dispose();
    ASSERT_EQ(OwnerTrust_Initialize(), -1);
    // With the primary gone, the next work step finds no store. It writes a fresh record and opens
    // the unit at once, without waiting for the 5000 ms that follow a failed attempt.
    std::remove(OwnerTrust_Store_Path());
    EXPECT_EQ(OwnerTrust_Work(Now()), 0u);
    EXPECT_EQ(g_OwnerTrust.closedError, 0);
    EXPECT_TRUE(fs::is_regular_file(OwnerTrust_Store_Path()));
    EXPECT_EQ(OwnerTrust_Authorize(nullptr, 0), 1);
}

// Out of memory at any point of the load: the valid store is never replaced
// by a fresh record, the unit stays closed meanwhile, and the next try adopts it.
TEST_F(OwnerTrustRecordTest, OutOfMemoryWhileLoadingIsRetriedNeverTakenForNoRecord)
{
    ThreeOwners();
    const std::string files = Files();
    const std::string owners = Owners();
    const uint64_t sequence = g_OwnerTrust.storeSequence;
    // This counts the passes in which the failed allocation really closed the unit. The last check
    // needs it to be above 0, as the loop would otherwise prove nothing.
    int closed = 0;
    // Each pass lets one later allocation fail: k = 0 hits the first one of the load, k = 1 the
    // second. The loop ends with the first k that the load no longer reaches.
    for (int k = 0;; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        OwnerTrust_Dispose();
        g_WAllocator_Test.failIn = k;
        const int r = OwnerTrust_Initialize();
        // The allocator sets failIn back to -1 once the failure has happened, so this must be read
        // before the next line resets it. Another value means that the load made too few
        // allocations to reach k.
        const bool failed = g_WAllocator_Test.failIn == -1;
        g_WAllocator_Test.failIn = -1;
        // The files are compared before the next work step, so a fresh record written over the
        // valid one during the failed load would be noticed here.
        EXPECT_EQ(Files(), files);
        // A load can succeed although an allocation failed, and then it must show the full record.
        // It ends the test only if no failure took place.
        if (r == 0) {
            EXPECT_EQ(Owners(), owners);
            EXPECT_EQ(g_OwnerTrust.storeSequence, sequence);
            if (!failed)
                break;  // no allocation was left to fail
            continue;
        }
        ASSERT_EQ(r, -1);
        closed++;
        EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
        EXPECT_EQ(OwnerTrust_Authorize(nullptr, 0), 0);
        EXPECT_EQ(OwnerTrust_Work(Now()), 0u) << "the next try adopts the record";
        EXPECT_EQ(Owners(), owners);
        // The sequence number is the one from before the loop, so adopting the record did not save
        // it again or put another in its place.
        EXPECT_EQ(g_OwnerTrust.storeSequence, sequence);
        // This bound stops the test if the load keeps failing for some other reason; without it
        // the loop would have no end.
        ASSERT_LT(k, 100);
    }
    EXPECT_GT(closed, 0);
}

}  // namespace
