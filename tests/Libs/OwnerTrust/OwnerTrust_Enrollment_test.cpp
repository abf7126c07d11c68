// The enrollment exchange against the independent app (tests/peers/enroll_App.h):
// whole exchanges on a single-owner and a multi-owner module, every answer
// table of the sealed requests, the owner consent that owner changes of an
// owned unit need, the back-off after wrong codes, counters, the idle reset,
// segments both ways, and bad input that fails the exchange and wipes it.

#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"

#include "Libs/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/enroll_App.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = Spake2pPeer_Bytes;

// Unit and app share this code. The unit arms its verifier from it and the app derives its side of
// the exchange from it.
constexpr const char *kCode = "7K3M9QXR2VWT5HPA";
constexpr const char *kOwner = "0a0a0a0a-1111-4222-8333-444444444444";
constexpr const char *kSecond = "0b0b0b0b-1111-4222-8333-444444444444";

// The exchange is handed its time with each call, so the tests move this variable instead of
// waiting. It is set back to 1000 before every test.
uint64_t s_Now = 1000;
// Results of all deliveries in order. A request sent in segments causes several deliveries, and
// this is where each one's result can be seen.
std::vector<int> s_Results;
// Records what the exchange asks of the core: the stored network id, the restart and the mails.
// storeAnswer works the other way round, as the result the storing hook will return.
struct Reboot {
    int calls = 0;
    uint64_t delay = 0;
    int reason = 0;
    Bytes stored;
    int storeAnswer = 0;
    std::vector<std::string> mails;  // "to|subject|body"
} s_Core;

int RecordMail(const char *to, const char *subject, const char *body)
{
    s_Core.mails.push_back(std::string(to) + "|" + subject + "|" + body);
    return 0;
}

int StoreNetwork(const void *id)
{
    // The 16 bytes are recorded even when the hook is told to report a failure, so a recorded id
    // alone does not mean success.
    s_Core.stored.assign((const uint8_t *)id, (const uint8_t *)id + 16);
    return s_Core.storeAnswer;
}
void AskReboot(uint64_t delay, int reason)
{
    s_Core.calls++;
    s_Core.delay = delay;
    s_Core.reason = reason;
}

int Deliver(const std::string &name, const Bytes &body)
{
    ComMessage m;
    // One byte more than the body keeps the capacity above zero for an empty body, which is itself
    // one of the inputs under test.
    EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, (int32_t)body.size() + 1));
    EXPECT_EQ(0, ComMessage_SetMethodString(&m, name.c_str()));
    if (!body.empty()) {
        EXPECT_EQ(0, Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()));
    }
    const int r = OwnerTrust_Enrollment_MessageReceived(&m, s_Now);
    ComMessage_Dispose(&m);
    s_Results.push_back(r);
    return r;
}

// Fetches messages until the exchange has none left. Each fetch also passes the time, so calling
// this is what lets an idle exchange notice that it has expired.
std::vector<EnrollAppMessage> Collect()
{
    std::vector<EnrollAppMessage> out;
    ComMessage m;
    // Room for a message of 4096 bytes plus the version byte, which does not count towards the
    // MTU.
    EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, 4097));
    while (OwnerTrust_Enrollment_NextMessage(&m, s_Now) == 1) {
        const uint8_t *b = m.body.memory;
        EXPECT_GE(m.body.written, 1u);
        EXPECT_EQ(b[0], 1) << "version byte";
        EXPECT_EQ(m.method.type, ComValue_Type_STRING);
        // The version byte is checked and then cut off, so the app and the tests see payloads
        // without it.
        out.push_back({m.method.value.string, Bytes(b + 1, b + m.body.written)});
        EXPECT_LE(m.body.written, (uint32_t)OwnerTrust_Enrollment_GetMtu() + 1) << "a message fits the MTU";
        // The same message object is filled again in the next round and has to be emptied first.
        ComMessage_Reset(&m);
    }
    ComMessage_Dispose(&m);
    return out;
}

// An owner's public key as an app would send it, without a signer. An empty mail is possible and
// is used to provoke a refusal by the intake.
Bytes OwnerKey(const std::string &id, const std::string &mail, int sizeCode = 2)
{
    AuthKeys_Record r;
    r.id = id;
    r.keyType = 2;
    r.sizeCode = sizeCode;
    r.mail = mail;
    const std::string blob = AuthKeys_Bytes(r);
    return Bytes(blob.begin(), blob.end());
}

int CountLines(const std::string &part)
{
    int n = 0;
    for (const std::string &line : g_TestLog_Lines)
        n += line.find(part) != std::string::npos;
    return n;
}

// The index is shifted by 0x10, so 0 to 7 give ids beginning with 00000010 to 00000017. The text
// is 36 characters, and the array has room for its terminator.
std::string ManyId(int i)
{
    char id[37];
    std::snprintf(id, sizeof id, "%08x-1111-4222-8333-444444444444", 0x10 + i);
    return id;
}

// Payloads carry ids as 16 raw bytes, so the text form is converted before it is compared or sent.
Bytes Uuid(const std::string &text)
{
    const uuid u = TrustOwners_Id(text);
    return Bytes(u.data, u.data + 16);
}

// Joins the app and the unit through two functions: deliver hands a message to the exchange, and
// collect fetches what it wants to send. No transport lies between them.
class EnrollmentTest : public TrustOwnersTest {
public:
    EnrollApp app;

    void SetUp() override
    {
        // The test key maker keeps its keys for the binary: made before the count starts.
        for (const char *id : {kOwner, kSecond}) {
            // Unlocking here as well keeps the work of the first signature out of the tests.
            ComPrivateKey_SoftUnlock(AuthKeys_Private(id, 1));
            AuthKeys_Private(id, 2);
        }
        // Keys for the eight owners that the segment test adds to make its list long.
        for (int i = 0; i < 8; i++)
            AuthKeys_Private(ManyId(i), 1);
        AuthKeys_Private(AuthKeys_MASTER_ID);
        TrustOwnersTest::SetUp();
        s_Now = 1000;
        s_Results.clear();
        s_Core = Reboot{};
        ASSERT_EQ(ComID_Parse("a3d1e733-0000-0000-0000-0242ac110007", &g_VeskCore.deviceId), 1);
        // The hooks are given in the order store, restart, mail; each of them writes into s_Core,
        // which was cleared just above.
        const OwnerTrust_Enrollment_CoreOps ops = {StoreNetwork, AskReboot, RecordMail};
        OwnerTrust_Enrollment_SetCoreOps(&ops);
        // Without an armed verifier the exchange would refuse each start with status 3. The app
        // gets the same code below.
        ASSERT_EQ(OwnerTrust_Passcode_ArmFromCode(kCode, 10000), 0);
        app.code = kCode;
        app.device = ComID_ToShortString(&g_VeskCore.deviceId);
        app.deliver = Deliver;
        app.collect = Collect;
    }
    void TearDown() override
    {
        // Disposing is needed here, as a mere reset keeps the failure count and the back-off,
        // which would then reach into the next test.
        OwnerTrust_Enrollment_Dispose();
        OwnerTrust_Passcode_DisarmSessionVerifier();
        OwnerTrust_UM_Dispose();
        OwnerTrust_Module_Dispose();
        ComID_Clear(&g_VeskCore.deviceId);
        TrustOwnersTest::TearDown();
    }
    // The module is registered first and the window then opened with a button press. The argument
    // decides whether more than one owner may be added.
    void Register(uint8_t multiOwner, bool open = true)
    {
        TrustOwners_RegisterModule(multiOwner);
        if (open) {
            ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
        }
    }
    // A proven exchange with the unsolicited attestation read.
    void Prove()
    {
        // Starting again replaces a running exchange, so tests call this repeatedly to get new
        // keys and to lose the claim or proof of the exchange before.
        ASSERT_EQ(EnrollApp_Prove(&app), 0);
        EXPECT_EQ(EnrollApp_Expect(&app, "OtAttest"), Bytes(4, 0)) << "no certificate, two zero bytes";
        ASSERT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_Secure);
    }
    Bytes Answer(const std::string &request, const Bytes &plaintext, const std::string &answer)
    {
        // A result of 1 means that the request was accepted as a message; whether it was granted
        // stands in the first byte of the answer.
        EXPECT_EQ(EnrollApp_Request(&app, request, plaintext), 1) << request;
        return EnrollApp_Expect(&app, answer);
    }
    // The owner proof of an owner whose 1024-bit test key signs.
    Bytes Proof(const std::string &owner)
    {
        uint8_t device[16];
        ComID_Pack(&g_VeskCore.deviceId, device);
        const Bytes id = Uuid(owner);
        // The signed bytes cover the session key, the device and the owner, so a signature fits
        // one exchange on one unit for one owner.
        const Bytes bytes = Spake2pPeer_ProofBytes(app.key, device, id.data());
        ComPrivateKey *key = AuthKeys_Private(owner, 1);
        uint8_t signature[256];
        // Goes in as the room available and comes back as the length really written, which the
        // payload then announces.
        uint32_t length = sizeof signature;
        EXPECT_EQ(0, ComKey_CreateSignature(ComPrivateKey_SoftUnlock(key), bytes.data(), (uint32_t)bytes.size(),
                                            signature, &length));
        // Layout: 16 bytes of uuid, the signature length with its high byte first, then the
        // signature. A signature of 128 bytes is announced as 0 and 128 and makes a payload of 146
        // bytes.
        Bytes payload = id;
        payload.push_back((uint8_t)(length >> 8));
        payload.push_back((uint8_t)length);
        payload.insert(payload.end(), signature, signature + length);
        return payload;
    }
    // A failed exchange has to drop its session and must not hand out an answer that was still
    // queued.
    void ExpectWiped()
    {
        EXPECT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_Failed);
        EXPECT_EQ(OwnerTrust_Enrollment_SessionActive(), 0);
        EXPECT_TRUE(Collect().empty()) << "a failed exchange answers nothing";
    }
};

// ---- whole exchanges ----------------------------------------------------------------------------

TEST_F(EnrollmentTest, ASingleOwnerClaimMakesThePendingOwnerAndClosesTheWindow)
{
    Register(0);
    Prove();
    const Bytes ack = Answer("OtClaim", OwnerKey(kOwner, "owner@example.org"), "OtClaimAck");
    // The acknowledgement is a status byte of 0 followed by the uuid of the owner who was taken
    // in, 17 bytes together.
    Bytes expected{0};
    const Bytes id = Uuid(kOwner);
    expected.insert(expected.end(), id.begin(), id.end());
    EXPECT_EQ(ack, expected);
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Pending);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0) << "a single-owner claim closes the window";
    EXPECT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_SecureClaimed);

    // The rest of the exchange still answers, with the window closed.
    EXPECT_EQ(Answer("OtClaim", OwnerKey(kSecond, "x@example.org"), "OtClaimAck")[0], 2);
    // A unit for a single owner answers 4 to adding and removing although its window is closed as
    // well, so the kind of unit is checked before the window, which would give 5.
    EXPECT_EQ(Answer("OtOwnerAdd", OwnerKey(kSecond, "x@example.org"), "OtOwnerAck")[0], 4);
    EXPECT_EQ(Answer("OtOwnerRemove", Uuid(kOwner), "OtOwnerAck")[0], 4);
    // Both fields carry a length in front: 4 and "home", then 3 and "pwd". The status says no even
    // though the request is well formed.
    EXPECT_EQ(Answer("OtWifiConnect", {4, 'h', 'o', 'm', 'e', 3, 'p', 'w', 'd'}, "OtWifiAck"), Bytes{2});
    // The claim allows the network id although the window is closed.
    const Bytes network = Uuid("77777777-1111-4222-8333-444444444444");
    EXPECT_EQ(Answer("OtSetNetwork", network, "OtSetNetworkAck"), Bytes{0});
    EXPECT_EQ(s_Core.stored, network);
    EXPECT_EQ(s_Core.calls, 1);
    // The restart is requested with a delay of three seconds, so it does not happen in the middle
    // of the exchange.
    EXPECT_EQ(s_Core.delay, 3000u);
    EXPECT_EQ(s_Core.reason, 6);

    // OtInfoRsp: device, network (zero: the core has none), state, name, owners, capabilities.
    const Bytes info = Answer("OtInfo", {}, "OtInfoRsp");
    uint8_t device[16];
    ComID_Pack(&g_VeskCore.deviceId, device);
    Bytes want(device, device + 16);
    // Growing the vector to 32 bytes appends the sixteen zeros of the network id.
    want.resize(32, 0);
    want.push_back(1);  // pending
    want.push_back(0);  // no configuration: no name
    want.push_back(1);
    want.insert(want.end(), id.begin(), id.end());
    want.push_back(2);  // Owner
    want.push_back(1);  // pending
    const std::string mail = "owner@example.org";
    want.push_back((uint8_t)mail.size());
    want.insert(want.end(), mail.begin(), mail.end());
    // The last byte follows directly after the owner list. With a mail of 17 characters the answer
    // has 35 + 36 + 1 = 72 bytes.
    want.push_back(0x34);
    EXPECT_EQ(info, want);
}

TEST_F(EnrollmentTest, OnAMultiOwnerUnitOwnerChangesNeedAnOwnersProof)
{
    Register(1);
    // No owners: the first claim needs nobody's consent, and the window stays open.
    Prove();
    EXPECT_EQ(Answer("OtClaim", OwnerKey(kOwner, "a@example.org"), "OtClaimAck")[0], 0);
    // Unlike on a single-owner unit, the claim leaves the window open, so more owners can follow.
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
    EXPECT_EQ(Answer("OtClaim", OwnerKey(kSecond, "b@example.org"), "OtClaimAck")[0], 2) << "one claim per exchange";
    // Someone else who reads the display cannot add themselves or remove the owner.
    EXPECT_EQ(Answer("OtOwnerAdd", OwnerKey(kSecond, "b@example.org"), "OtOwnerAck")[0], 7);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);
    EXPECT_TRUE(s_Core.mails.empty()) << "the first owner needs no mail";
    // Emptying the store under the running exchange and adding a verified owner shows that the
    // missing proof is what counts, whether the owner is pending or verified.
    TrustOwners_Stop();
    TrustOwners_Start();
    ASSERT_EQ(TrustOwners_AddVerified(kOwner, "a@example.org"), 0);
    EXPECT_EQ(Answer("OtOwnerRemove", Uuid(kOwner), "OtOwnerAck")[0], 7);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);

    // A new exchange: a claim of an owned unit is refused, a claim with an
    // owner's own key answers 0 with its uuid.
    Prove();
    EXPECT_EQ(Answer("OtClaim", OwnerKey(kSecond, "b@example.org"), "OtClaimAck")[0], 2);
    Prove();
    const Bytes again = Answer("OtClaim", OwnerKey(kOwner, "a@example.org"), "OtClaimAck");
    // A repeated claim by an existing owner is answered like a new one, so an app that lost the
    // first answer can ask again.
    ASSERT_EQ(again.size(), 17u);
    EXPECT_EQ(again[0], 0);
    EXPECT_EQ(Bytes(again.begin() + 1, again.end()), Uuid(kOwner));

    // With the owner's proof in the exchange the owner may add and remove.
    Prove();
    // Consent is stored in the exchange: from here on, owner changes succeed without a further
    // signature.
    EXPECT_EQ(Answer("OtOwnerProof", Proof(kOwner), "OtOwnerProofAck"), Bytes{0});
    EXPECT_EQ(OwnerTrust_Enrollment_OwnerProven(), 1);
    const Bytes added = Answer("OtOwnerAdd", OwnerKey(kSecond, "b@example.org"), "OtOwnerAck");
    ASSERT_EQ(added.size(), 17u);
    EXPECT_EQ(added[0], 1) << "added, pending";
    EXPECT_EQ(Bytes(added.begin() + 1, added.end()), Uuid(kSecond));
    // Both owners are told.
    ASSERT_EQ(s_Core.mails.size(), 2u);
    // Searching backwards from position 0 can match just at the start, so this compares the
    // beginning and leaves the unit's name at the end open.
    EXPECT_EQ(s_Core.mails[0].rfind("a@example.org|Vesk: an owner was added|The owner b@example.org (" +
                                        std::string(kSecond) + ") was added at the device of unit ",
                                    0),
              0u)
        << s_Core.mails[0];
    EXPECT_EQ(s_Core.mails[1].rfind("b@example.org|Vesk: an owner was added|", 0), 0u);
    // Emptied so that the check after the refusals sees just the mails they would cause.
    s_Core.mails.clear();
    // Adding somebody who is already an owner is told apart from a refused key: 3 here, 2 for the
    // key without a mail.
    EXPECT_EQ(Answer("OtOwnerAdd", OwnerKey(kSecond, "b@example.org"), "OtOwnerAck")[0], 3);
    EXPECT_EQ(Answer("OtOwnerAdd", OwnerKey(kSecond, ""), "OtOwnerAck")[0], 2) << "no mail: intake refuses";
    EXPECT_EQ(Answer("OtOwnerRemove", Uuid("0c0c0c0c-1111-4222-8333-444444444444"), "OtOwnerAck")[0], 8);
    EXPECT_TRUE(s_Core.mails.empty()) << "refusals mail nobody";
    // The owner who gave the proof removes himself. The mails still reach him, as his address is
    // needed after he has left the list.
    EXPECT_EQ(Answer("OtOwnerRemove", Uuid(kOwner), "OtOwnerAck")[0], 0);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);
    // The remaining owner and the removed one are told.
    ASSERT_EQ(s_Core.mails.size(), 2u);
    EXPECT_EQ(s_Core.mails[0].rfind("b@example.org|Vesk: an owner was removed|The owner a@example.org", 0), 0u);
    EXPECT_EQ(s_Core.mails[1].rfind("a@example.org|Vesk: an owner was removed|", 0), 0u);
    // He is no longer an owner, which would give status 1, but the answer is 4: the limit of one
    // proof is checked before the owner is looked up.
    EXPECT_EQ(Answer("OtOwnerProof", Proof(kOwner), "OtOwnerProofAck"), Bytes{4}) << "one proof per exchange";

    // Owner changes need the window.
    OwnerTrust_UM_Close(2);
    // The proof is still in place, yet a closed window stops both changes; consent does not
    // replace presence at the unit.
    EXPECT_EQ(Answer("OtOwnerAdd", OwnerKey(kOwner, "a@example.org"), "OtOwnerAck")[0], 5);
    EXPECT_EQ(Answer("OtOwnerRemove", Uuid(kSecond), "OtOwnerAck")[0], 5);
}

// A pending owner protects the unit as much as a verified one: neither removal nor a second claim
// gets past without consent.
TEST_F(EnrollmentTest, APendingOwnerIsRemovedOnlyWithAnOwnersProofInTheSameExchange)
{
    Register(1);
    ASSERT_EQ(TrustOwners_AddPending(kOwner, "a@example.org"), 0);
    Prove();
    EXPECT_EQ(Answer("OtOwnerRemove", Uuid(kOwner), "OtOwnerAck")[0], 7);
    EXPECT_EQ(Answer("OtClaim", OwnerKey(kSecond, "b@example.org"), "OtClaimAck")[0], 2);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);
    EXPECT_TRUE(s_Core.mails.empty());

    // A proof in one exchange does not carry into the next.
    Prove();
    EXPECT_EQ(Answer("OtOwnerProof", Proof(kOwner), "OtOwnerProofAck"), Bytes{0});
    // The new exchange begins unproven, so the removal that the old one could have made is refused
    // with 7.
    Prove();
    EXPECT_EQ(Answer("OtOwnerRemove", Uuid(kOwner), "OtOwnerAck")[0], 7);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);

    Prove();
    EXPECT_EQ(Answer("OtOwnerProof", Proof(kOwner), "OtOwnerProofAck"), Bytes{0});
    EXPECT_EQ(Answer("OtOwnerRemove", Uuid(kOwner), "OtOwnerAck")[0], 0);
    EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
}

TEST_F(EnrollmentTest, OwnerProofAnswers)
{
    Register(1);
    ASSERT_EQ(TrustOwners_AddVerified(kOwner, "a@example.org"), 0);
    // The payload is built by a function because it needs the session key, which exists only after
    // the row's own exchange has been proven.
    struct Row {
        const char *name;
        std::function<Bytes(EnrollmentTest *)> payload;
        uint8_t status;
    };
    // Status 3 is for the form, 1 for an unknown owner, 2 for a bad signature. In the row "not an
    // owner" the signature no longer fits either, and the answer is 1, so the owner is looked up
    // first. The 200-byte row has consistent lengths, 16 + 2 + 200 = 218, and is still refused for
    // its signature size.
    const Row rows[] = {
        {"a 200-byte signature", [](EnrollmentTest *) { Bytes p = Uuid(kOwner); p.push_back(0); p.push_back(200); p.resize(218, 1); return p; }, 3},
        {"under 18 bytes", [](EnrollmentTest *) { return Bytes(17, 1); }, 3},
        {"a length that does not match", [](EnrollmentTest *t) { Bytes p = t->Proof(kOwner); p.pop_back(); return p; }, 3},
        {"not an owner", [](EnrollmentTest *t) { Bytes p = t->Proof(kOwner); std::memcpy(p.data(), Uuid(kSecond).data(), 16); return p; }, 1},
        {"a wrong signature", [](EnrollmentTest *t) { Bytes p = t->Proof(kOwner); p.back() ^= 1; return p; }, 2},
        {"good", [](EnrollmentTest *t) { return t->Proof(kOwner); }, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // An exchange takes one proof, so each row needs its own.
        Prove();
        EXPECT_EQ(Answer("OtOwnerProof", row.payload(this), "OtOwnerProofAck"), Bytes{row.status});
        EXPECT_EQ(OwnerTrust_Enrollment_OwnerProven(), row.status == 0 ? 1 : 0);
    }
    // A proof binds to its exchange: replayed in the next one it fails.
    const Bytes old = Proof(kOwner);
    // The old proof was signed over the key of the exchange before. This call replaces that key,
    // and the signature no longer matches.
    Prove();
    EXPECT_EQ(Answer("OtOwnerProof", old, "OtOwnerProofAck"), Bytes{2});
}

TEST_F(EnrollmentTest, SetNetworkAnswers)
{
    Register(0);
    Prove();
    EXPECT_EQ(Answer("OtSetNetwork", Bytes(15, 1), "OtSetNetworkAck"), Bytes{1});
    // Sixteen bytes is the right length, but an id of zeros is refused, as zero stands for no
    // network in the info answer.
    EXPECT_EQ(Answer("OtSetNetwork", Bytes(16, 0), "OtSetNetworkAck"), Bytes{1});
    // A failing hook turns into status 3, and the restart is left out, since it would bring the
    // unit up without the new network.
    s_Core.storeAnswer = -3;
    EXPECT_EQ(Answer("OtSetNetwork", Bytes(16, 7), "OtSetNetworkAck"), Bytes{3});
    EXPECT_EQ(s_Core.calls, 0) << "nothing stored, no restart";
    // Window closed and nothing claimed, added or proven: not allowed.
    OwnerTrust_UM_Close(2);
    EXPECT_EQ(Answer("OtSetNetwork", Bytes(16, 7), "OtSetNetworkAck"), Bytes{2});
    OwnerTrust_Enrollment_SetCoreOps(nullptr);
}

// ---- the passcode steps ---------------------------------------------------------------------------

TEST_F(EnrollmentTest, WrongCodesBackOffModuleWideUntilASuccess)
{
    Register(0);
    // The wait doubles from 10 seconds with each failure and stops at 300: the sixth would be 320
    // and is cut, and the seventh stays there.
    const uint64_t expected[] = {10, 20, 40, 80, 160, 300, 300};
    for (uint64_t seconds : expected) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(EnrollApp_Prove(&app, true), 1);
        EXPECT_EQ(s_Results.back(), -1);
        EXPECT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_Failed);
        EXPECT_EQ(OwnerTrust_Enrollment_BackoffDeadline(), s_Now + seconds * 1000);
        // During the back-off a new exchange is refused and stays idle.
        s_Now += seconds * 1000 - 1;
        // One millisecond before the deadline even the right code is turned away, with status 2.
        // This refusal does not count as a failure, or the next wait would be too long.
        EXPECT_EQ(EnrollApp_Prove(&app), 2);
        EXPECT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_Idle);
        // Now the time equals the deadline exactly, and the next start is accepted: the deadline
        // itself no longer belongs to the wait.
        s_Now += 1;
    }
    EXPECT_EQ(CountLines("Enrollment: PAKE confirmation failed (-6); backing off 300 s"), 2);
    // The back-off survives a reset of the exchange; only a success clears it.
    OwnerTrust_Enrollment_Reset();
    // Seven wrong codes were counted; the seven refused starts between them were not.
    EXPECT_EQ(OwnerTrust_Enrollment_FailureCount(), 7);
    Prove();
    EXPECT_EQ(OwnerTrust_Enrollment_FailureCount(), 0);
    EXPECT_EQ(OwnerTrust_Enrollment_BackoffDeadline(), 0u);
    EXPECT_EQ(EnrollApp_Prove(&app, true), 1);
    // After a success the series starts from the beginning, with 10 seconds instead of 300.
    EXPECT_EQ(OwnerTrust_Enrollment_BackoffDeadline(), s_Now + 10000);
}

TEST_F(EnrollmentTest, RefusedStartsAnswerTheirStatus)
{
    Register(0);
    OwnerTrust_Passcode_DisarmSessionVerifier();
    EXPECT_EQ(EnrollApp_Prove(&app), 3) << "no verifier";
    // A start refused with a status leaves the exchange idle, so the app can try again without
    // anything being reset.
    EXPECT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_Idle);
    ASSERT_EQ(OwnerTrust_Passcode_ArmFromCode(kCode, 10000), 0);
    // A transport that is not acceptable gets no status at all: the message itself is rejected
    // with -1.
    OwnerTrust_Enrollment_SetTransportPredicate([](void *) { return 0; }, nullptr);
    EXPECT_EQ(EnrollApp_Prove(&app), -1);
    EXPECT_EQ(s_Results.back(), -1);
    OwnerTrust_Enrollment_SetTransportPredicate(nullptr, nullptr);
    Prove();
    // The MTU cannot change under an exchange.
    EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(2048), -2);
    // Values just outside the range give -1 even during an exchange, where a valid one gives -2,
    // so the range is checked first.
    EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(447), -1);
    EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(4097), -1);
}

// ---- counters, time-outs, segments ----------------------------------------------------------------

TEST_F(EnrollmentTest, CountersMaySkipButNeverRepeat)
{
    Register(1);
    Prove();
    // The jump forward is accepted because a lost message must not end the exchange. Setting the
    // same value again below makes the next request a repetition.
    app.counter = 5;
    EXPECT_EQ(Answer("OtWifiConnect", {0, 0}, "OtWifiAck"), Bytes{2});
    app.counter = 5;
    EXPECT_EQ(EnrollApp_Request(&app, "OtInfo", {}), -1) << "a replayed counter";
    ExpectWiped();
}

TEST_F(EnrollmentTest, AnIdleExchangeIsResetAfterAMinute)
{
    Register(0);
    Prove();
    s_Now += 60000;
    // Fetching is what passes the new time to the exchange. Nothing is waiting to be sent, so the
    // phase shows whether the time-out fired.
    EXPECT_TRUE(Collect().empty());
    EXPECT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_Secure) << "60 s is not more than 60 s";
    // At 60001 ms the limit is exceeded, and the exchange returns to idle, not to failed.
    s_Now += 1;
    EXPECT_TRUE(Collect().empty());
    EXPECT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_Idle);
    EXPECT_EQ(EnrollApp_Request(&app, "OtInfo", {}), -1) << "the keys are gone";
}

TEST_F(EnrollmentTest, LargeAnswersAndRequestsTravelInSegments)
{
    Register(1);
    // Eight owners with long mails make an owner list longer than a frame of the 448-byte MTU.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(TrustOwners_AddPending(ManyId(i), Test_Cat({std::string(50, (char)('a' + i)), "@example.org"})), 0);
    }
    Prove();
    // Without large frames the list does not fit: the exchange fails.
    EXPECT_EQ(EnrollApp_Request(&app, "OtInfo", {}), -1);
    ExpectWiped();

    Prove();
    // After this request the same OtInfo that failed above is answered in segments, so it is what
    // tells the unit that the app accepts large frames.
    EXPECT_EQ(Answer("OtAttestReq", {}, "OtAttest"), Bytes(4, 0));
    EXPECT_EQ(EnrollApp_Request(&app, "OtInfo", {}), 1);
    std::vector<EnrollAppMessage> out = Collect();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "OtSeg");
    // A full segment has two bytes of index and count and 445 of data. With the version byte that
    // makes 448, the MTU.
    EXPECT_EQ(out[0].payload.size(), 2u + 445u);
    EXPECT_EQ(out[0].payload[0], 0);
    EXPECT_EQ(out[0].payload[1], 2);
    // The fetched messages are put back so that the app can join and open them itself.
    app.inbox = out;
    const Bytes info = EnrollApp_Expect(&app, "OtInfoRsp");
    // 35 bytes come before the list, each owner takes 19 plus a mail of 50 + 12 characters, and
    // one byte follows: 35 + 8 * 81 + 1 = 684. Sealed, that exceeds one segment and fits into two.
    ASSERT_EQ(info.size(), 35u + 8u * (19u + 62u) + 1u);
    EXPECT_EQ(info[34], 8);
    EXPECT_EQ(info.back(), 0x33);

    // A request in three segments (an OtInfo's payload is not read).
    EXPECT_EQ(EnrollApp_Request(&app, "OtWifiConnect", {0, 0}), 1);
    EXPECT_EQ(EnrollApp_Expect(&app, "OtWifiAck"), Bytes{2});
    // Sealing adds 24 bytes and the name 7 more, so 1031 bytes are split into 445, 445 and 141.
    Bytes padding(1000, 0);
    EXPECT_EQ(EnrollApp_Request(&app, "OtInfo", padding, true), 1);
    ASSERT_GE(s_Results.size(), 3u);
    // Segments that only wait for more report 1 just like the last one, which completes the
    // request.
    EXPECT_EQ(std::vector<int>(s_Results.end() - 3, s_Results.end()), (std::vector<int>{1, 1, 1}));
    app.inbox = Collect();
    EXPECT_EQ(EnrollApp_Expect(&app, "OtInfoRsp").size(), info.size());
}

TEST_F(EnrollmentTest, BadSegmentsFailTheExchange)
{
    Register(1);
    struct Row {
        const char *name;
        std::vector<Bytes> segments;
    };
    // A well-formed first segment of two: index 0, count 2 and a full 445 bytes. It lets the rows
    // fail at their second segment. The name after the length 6 consists of zeros, which no
    // request is called.
    Bytes good0{0, 2};
    good0.resize(2 + 445, 0);
    good0[2] = 6;  // name length
    const Row rows[] = {
        {"a count of 1", {Bytes{0, 1, 1}}},
        {"a count of 6", {Bytes{0, 6, 1}}},
        {"first index not 0", {Bytes{1, 2, 1}}},
        {"a short segment that is not the last", {Bytes{0, 3, 1}}},
        {"a skipped index", {good0, Bytes{2, 2, 1}}},
        {"a count that changes", {good0, Bytes{1, 3, 1}}},
        {"an unknown name", {good0, Bytes{1, 2, 1, 2, 3}}},
        {"no data", {Bytes{0, 2}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Prove();
        int r = 0;
        for (const Bytes &s : row.segments)
            r = EnrollApp_Send(&app, "OtSeg", s);
        // Only the result of the last segment is compared, as a valid first one is accepted before
        // the faulty one arrives.
        EXPECT_EQ(r, -1);
        ExpectWiped();
    }
    // Segments of a whole frame with a wrong tag.
    Prove();
    Bytes sealed = Spake2pPeer_Seal(app.key, 0, "OtInfo", Bytes(600, 0));
    // Changing the last byte spoils the tag while the segments stay correct, so the failure comes
    // from opening the joined frame.
    sealed.back() ^= 1;
    int r = 0;
    for (const Bytes &s : Spake2pPeer_Segments("OtInfo", sealed))
        r = EnrollApp_Send(&app, "OtSeg", s);
    EXPECT_EQ(r, -1);
    ExpectWiped();
}

// ---- bad input ----------------------------------------------------------------------------------

TEST_F(EnrollmentTest, BadMessagesFailTheExchangeOrAreIgnored)
{
    Register(1);
    // Not enrollment messages: ignored.
    EXPECT_EQ(Deliver("OtParamsRsp", {1}), 0);
    EXPECT_EQ(Deliver("Heartbeat", {1}), 0);
    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, 4));
    // A method given as a number cannot name an enrollment message and is ignored, leaving the
    // exchange as it was.
    ComValue_SetUInt8(&m.method, 1);
    EXPECT_EQ(OwnerTrust_Enrollment_MessageReceived(&m, s_Now), 0);
    ComMessage_Dispose(&m);

    struct Row {
        const char *name;
        // Rows receive the app because sealing needs its current key; the two that call Deliver
        // directly set the version byte or the empty body themselves.
        std::function<int(EnrollApp *)> send;
    };
    const Row rows[] = {
        {"an empty body", [](EnrollApp *) { return Deliver("OtInfo", {}); }},
        {"version 2", [](EnrollApp *) { return Deliver("OtParams", {2}); }},
        {"a short OtPake1", [](EnrollApp *a) { return EnrollApp_Send(a, "OtPake1", Bytes(64, 4)); }},
        {"OtPake3 before OtPake1", [](EnrollApp *a) { return EnrollApp_Send(a, "OtPake3", Bytes(32, 1)); }},
        {"a sealed request before the proof", [](EnrollApp *a) { return EnrollApp_Send(a, "OtInfo", Bytes(24, 0)); }},
        {"a sealed frame under 24 bytes", [](EnrollApp *a) { return EnrollApp_Send(a, "OtInfo", Bytes(23, 0)); }},
        {"a frame longer than the MTU", [](EnrollApp *a) { return EnrollApp_Send(a, "OtInfo", Bytes(449, 0)); }},
        {"a wrong tag", [](EnrollApp *a) { Bytes f = Spake2pPeer_Seal(a->key, 0, "OtInfo", {}); f[9] ^= 1; return EnrollApp_Send(a, "OtInfo", f); }},
        {"another name as associated data", [](EnrollApp *a) { return EnrollApp_Send(a, "OtInfo", Spake2pPeer_Seal(a->key, 0, "OtAttestReq", {})); }},
        {"an OtOwnerAdd of 1025 bytes", [](EnrollApp *a) { return EnrollApp_Request(a, "OtOwnerAdd", Bytes(1025, 0)); }},
        {"an empty OtOwnerAdd", [](EnrollApp *a) { return EnrollApp_Request(a, "OtOwnerAdd", {}); }},
        {"an OtOwnerRemove of 15 bytes", [](EnrollApp *a) { return EnrollApp_Request(a, "OtOwnerRemove", Bytes(15, 1)); }},
        {"an SSID of 33 bytes", [](EnrollApp *a) { Bytes p{33}; p.resize(34, 'x'); p.push_back(0); return EnrollApp_Request(a, "OtWifiConnect", p); }},
        {"a pass phrase past the end", [](EnrollApp *a) { return EnrollApp_Request(a, "OtWifiConnect", {1, 'x', 5, 'p'}); }},
        {"a pass phrase of 65 bytes", [](EnrollApp *a) { Bytes p{0, 65}; p.resize(67, 'p'); return EnrollApp_Request(a, "OtWifiConnect", p); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The row's name decides its preparation: "before", "version", "empty body" and "OtPake1"
        // start after a bare OtParams, the others after a full proof. Renaming a row can therefore
        // change what it tests.
        const bool sealedPhase = std::strstr(row.name, "before") == nullptr && std::strstr(row.name, "version") == nullptr &&
                                 std::strstr(row.name, "empty body") == nullptr && std::strstr(row.name, "OtPake1") == nullptr;
        if (sealedPhase)
            Prove();
        else
            ASSERT_EQ(EnrollApp_Send(&app, "OtParams", {}), 1);
        // Clears away answers from the preparation, so that the later check for silence sees only
        // what the bad message caused.
        Collect();
        EXPECT_EQ(row.send(&app), -1);
        ExpectWiped();
        // Phase 5 takes only a new OtParams.
        EXPECT_EQ(EnrollApp_Send(&app, "OtPake1", Bytes(65, 4)), -1);
    }
}

}  // namespace
