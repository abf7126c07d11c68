// VeskCore_Methods: the core session's methods for an owner, a share holder
// and an unknown caller, bad requests, the home network's "Network" with its
// reply through the encrypted sub-session, and the alert mail list. The hooks
// are called directly with messages built here and, end to end, through a
// second protocol stack joined in memory. Who may do what comes from a test
// authorisation that follows the ownership rules on the record's owners and
// the share grants planted in its shares region.

#include "VeskCore_Methods.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/LinkedList.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"
#include "VeskCore.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/share_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using wcomtest::Pair;
using wcomtest::Str;
using wcomtest::Uuid;

namespace {

// ---- callers ---------------------------------------------------------------------------

enum Caller { Owner, ShareHolder, Unknown };
// Indexed by Caller, so the order of the names has to follow the enumerators:
// kCallerNames[ShareHolder] must be "share holder", or a failing row is reported under the wrong
// caller.
const char *const kCallerNames[] = {"owner", "share holder", "unknown"};

// The three ids are given as raw bytes because a message carries its signer that way. Text() turns
// this one into "11111111-2222-4333-8444-555555555501" wherever the record, the rights or a reply
// needs the text form.
const uint8_t kOwnerId[16] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x43, 0x33,
                              0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01};
// Reads as "66666666-7777-4888-9999-aaaaaaaaaa02" in text. The SetRights tests write that text out
// by hand, so a change of these bytes has to be repeated there.
const uint8_t kShareId[16] = {0x66, 0x66, 0x66, 0x66, 0x77, 0x77, 0x48, 0x88,
                              0x99, 0x99, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0x02};
const uint8_t kStrangerId[16] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x00, 0x40, 0x00,
                                 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
const char kOwnerMail[] = "owner@example.com";

const uint8_t *SignerOf(Caller c)
{
    return c == Owner ? kOwnerId : c == ShareHolder ? kShareId : kStrangerId;
}

// The caller a message from the far stack stands for (its signature is not
// verified in memory, so its source speaks for it).
Caller s_SourceCaller = Unknown;
// The source that Authorize accepts for messages without a validated signature. An unsigned
// message from anywhere else is refused, whatever s_SourceCaller says.
const ComValue kFarSource = Uuid(0x10);
// The scope of each Authorize call, in order. Tests read it to prove how often a method asked and
// for what; SetUp empties it, so the entries belong to the current test.
std::vector<int> s_Scopes;

// The ownership rules: scope 0 an owner or a live share grant (anyone while
// unowned), scope 1 only an owner of a unit in the owned state.
int Authorize(const ComMessage *m, int scope)
{
    // Recorded before any check, so a call with no message and a call that ends in a refusal are
    // counted too. An empty list therefore means that authorisation was never asked.
    s_Scopes.push_back(scope);
    if (!m)
        return 0;
    // 0 is an unowned unit, 1 one whose owner is still pending, 2 an owned one. In state 0 scope 0
    // lets everyone in, while scope 1 lets nobody in before state 2 is reached.
    const int state = OwnerTrust_GetState();
    // Messages built by Request are marked as validated and skip this branch. Those from the far
    // stack are not, so their identity comes from s_SourceCaller, which a test sets before it
    // sends.
    if (!m->cryptography.RSA_Validated) {
        if (ComValue_Compare(&m->src, &kFarSource) != 0)
            return 0;
        const uint8_t *id = SignerOf(s_SourceCaller);
        if (scope == 0)
            return (state == 0 || OwnerTrust_IsOwnerUuid(id) || OwnerTrust_Share_RecipientHasLiveGrant(id)) ? 1 : 0;
        return state == 2 && OwnerTrust_IsOwnerUuid(id) ? 1 : 0;
    }
    // With a validated signature the signer decides and the source address plays no part. The
    // share holder passes scope 0 through its live grant and fails scope 1, as it is no owner:
    // that difference is what separates "Read" from "GetRights" in the tests.
    const uint8_t *id = m->cryptography.signer;
    if (scope == 0)
        return (state == 0 || OwnerTrust_IsOwnerUuid(id) || OwnerTrust_Share_RecipientHasLiveGrant(id)) ? 1 : 0;
    return state == 2 && OwnerTrust_IsOwnerUuid(id) ? 1 : 0;
}

std::string Text(const uint8_t id[16])
{
    // 32 hex digits, 4 hyphens and the terminating NUL make 37.
    char text[37];
    uuid_ToString(id, text);
    return text;
}

// The stored rights: the share holder may list and read.
const std::string kRights = Text(kShareId) + "#LR!!!;";

// Keys of the owner and of the master that signs its certificate, made before
// a test counts its blocks.
void MakeOwnerKeys()
{
    AuthKeys_Private(Text(kOwnerId));
    AuthKeys_Private(AuthKeys_MASTER_ID);
}

// An owned unit with one verified owner and one share holder, in the real
// ownership record.
void MakeOwned()
{
    // The owner is entered before the share because the grant names that owner as the one who gave
    // it. A failed ASSERT leaves just this function, but it counts as a fatal failure of the test,
    // so the test body is not run after SetUp.
    TrustOwners_Start();
    ASSERT_EQ(TrustOwners_AddVerified(Text(kOwnerId), kOwnerMail), 0);
    ASSERT_EQ(SharePeer_Plant(Text(kShareId), Text(kOwnerId)), 0);
    ASSERT_EQ(OwnerTrust_Rights_SetString(kRights.c_str()), 0);
}

std::string StoredRights()
{
    // Has room for 1023 characters and the NUL. That is enough for what the tests store, as a text
    // of 1024 characters is refused by SetRights as too large.
    char text[1024];
    EXPECT_EQ(OwnerTrust_Rights_GetString(text, sizeof text), 0);
    return text;
}

// Makes every save of the trust store fail: a folder stands where its
// scratch file is written.
void BlockTrustStore()
{
    // The inner folder makes the obstacle non-empty, so neither a plain remove nor a rename of a
    // file onto it can clear the way. It stays until TearDown deletes the whole tree, so every
    // later save in the same test fails as well.
    fs::create_directories(std::string(OwnerTrust_Store_ScratchPath()) + "/in-the-way");
}

// ---- JSON ------------------------------------------------------------------------------

json_t *Parse(const std::string &text)
{
    json_error_t e;
    // JSON_DECODE_ANY also accepts a root that is neither object nor array. A text that does not
    // parse marks the test as failed and yields null without stopping it. The caller owns the
    // returned reference.
    json_t *v = json_loads(text.c_str(), JSON_DECODE_ANY, &e);
    EXPECT_NE(v, nullptr) << text << ": " << e.text;
    return v;
}

// The stored file as an independent reader sees it.
std::string StoredWithPython(const char *path)
{
    // Reads config.json in the working folder, not the configuration in memory. An absent key
    // prints as null, keys are sorted so the text is stable, and print adds the newline that the
    // expected values end with. path is a top-level key, pasted between single quotes without
    // escaping.
    return Test_RunPython("import json\nd=json.load(open('config.json'))\nprint(json.dumps(d.get('" +
                          std::string(path) + "'), sort_keys=True, separators=(',',':')))\n");
}

// ---- requests --------------------------------------------------------------------------

struct Request {
    ComMessage m{};
    // With a null method the zeroed value stays as it is, which gives a request that carries no
    // method at all. Tests change single fields afterwards to leave the normal case.
    Request(const char *method, Caller caller)
    {
        m.type = ComMessage_Type_Request;
        if (method)
            ComValue_SetString(&m.method, method, 0);
        // As requests reach the core: signed, through an encrypted sub-session.
        m.cryptography.AES_Decrypted = 1;
        // Sends Authorize to its signer branch, so the caller given here decides and
        // s_SourceCaller is ignored.
        m.cryptography.RSA_Validated = 1;
        std::memcpy(m.cryptography.signer, SignerOf(caller), 16);
    }
};

// Owns the reply it holds. Copying is deleted because two copies would release the same reference
// twice and upset the block count that TearDown compares.
struct Answer {
    int code = 0;
    json_t *data = nullptr;
    Answer() = default;
    Answer(const Answer &) = delete;
    ~Answer() { json_decref(data); }
    std::string Get(const char *path) const { return JSON_getString(data, path, "<none>", nullptr); }
};

// An empty body text stands for no body at all and reaches the method as a null pointer; "{}" is
// an empty object. The previous reply is released and the slot cleared first, so one Answer can
// serve several calls in a row. The body is released as soon as the method returns.
void Call(Answer &a, ComMessage *m, const std::string &body = "{}")
{
    json_t *b = body.empty() ? nullptr : Parse(body);
    json_decref(a.data);
    a.data = nullptr;
    a.code = VeskCore_JSONMessageReceived(&g_VeskCore, m, b, &a.data, 0);
    json_decref(b);
}

// Builds a new request for each call, so nothing a method did to an earlier message can leak into
// the next one.
void Call(Answer &a, const char *method, Caller caller, const std::string &body = "{}")
{
    Request r(method, caller);
    Call(a, &r.m, body);
}

// ---- a service ----------------------------------------------------------------------------

struct Probe {
    int configures = 0;
};

// Accepts the settings by handing the same object back, so Service_GetConfig later yields just
// what was given. The context is cast without a check and must point to a Probe.
json_t *KeepSettings(void *context, json_t *settings)
{
    static_cast<Probe *>(context)->configures++;
    return settings;
}

const char kPlainService[] = "0b7f9c1e-2d3a-4e5f-8a9b-1c2d3e4f5a6b";
// RegisterServices marks the service with this id as owner-only; the one with the plain id is open
// to share holders.
const char kOwnerService[] = "1c8e0d2f-3e4b-4f60-9bac-2d3e4f5a6b7c";

// ---- fixture -------------------------------------------------------------------------------

class VeskCore_Methods : public ::testing::Test {
protected:
    // Runs once ahead of the first test, so blocks kept for the keys are already counted in
    // liveAtStart and do not show up as a leak of whichever test came first.
    static void SetUpTestSuite() { MakeOwnerKeys(); }
    int32_t liveAtStart = 0;
    Probe plainProbe, ownerProbe;
    Service *plain = nullptr;
    Service *ownerOnly = nullptr;

    void SetUp() override
    {
        // Must come before anything here allocates, since TearDown expects exactly this number of
        // live blocks again at its end.
        liveAtStart = g_WAllocator_Test.live;
        // Old files go before VeskCore_LoadConfig runs, so that the test begins with the default
        // configuration, whose name is "QTR05", and not with what an earlier test wrote.
        RemoveFiles();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        g_VeskCore.config = nullptr;
        ComValue_Clear(&g_VeskCore.networkId);
        // The device id is fixed so that replies can be compared literally: its prefix a3 d1 e7 33
        // returns at the start of the "id" in the Write reply and of the hardware type. HomeId()
        // also derives the home network from it.
        ComID_Clear(&g_VeskCore.deviceId);
        const uint8_t prefix[4] = {0xa3, 0xd1, 0xe7, 0x33};
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        std::memcpy(g_VeskCore.deviceId.prefix, prefix, sizeof prefix);
        std::memcpy(g_VeskCore.deviceId.mac, mac, sizeof mac);
        ASSERT_EQ(VeskCore_LoadConfig(), 0);
        ASSERT_NE(g_VeskCore.config, nullptr);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Services_InitializeGlobal(), 0);
        g_OwnerTrust_AuthorizeHook = Authorize;
        // Unknown is the starting point, so a test that sends through the far stack has to choose
        // a more privileged caller itself.
        s_SourceCaller = Unknown;
        s_Scopes.clear();
        MakeOwned();
    }
    void TearDown() override
    {
        // Takes down the services before the worker, in the reverse order of SetUp. Everything
        // that holds blocks has to be gone before the count at the end.
        Services_DisposeGlobal();
        StateMachineWorker_Dispose();
        jansson_free(g_VeskCore.config);
        g_VeskCore.config = nullptr;
        ComValue_Clear(&g_VeskCore.networkId);
        g_OwnerTrust_AuthorizeHook = nullptr;
        OwnerTrust_Share_Reset();
        TrustOwners_Stop();
        std::error_code ec;
        // Clears the folder that BlockTrustStore may have left; otherwise saves of the trust store
        // would go on failing in the following tests.
        fs::remove_all(OwnerTrust_Store_ScratchPath(), ec);
        // A written time zone changes the environment of the whole process. Without this step a
        // zone set by one test would reach the next ones, and one of them expects TZ to be "UTC".
        // tzset makes the C library take the value over.
        setenv("TZ", "UTC", 1);
        tzset();
        VLog_Shutdown();
        RemoveFiles();
        // Stays last, after the files, the log and the trust record are done with, so that a block
        // counted here was really left behind by the test.
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "blocks left allocated";
    }
    static void RemoveFiles()
    {
        // The error code takes in the usual case that a name does not exist, where nothing should
        // be thrown. remove_all is needed because config.json.tmp may be a folder with contents,
        // put there to make a save fail.
        std::error_code ec;
        for (const char *f : {"config.json", "config.json.tmp", "config.json.bak", "config.json.corrupt", "apps"})
            fs::remove_all(f, ec);
    }
    void RegisterServices()
    {
        ASSERT_EQ(Services_Register(kPlainService, "Plain", "0000000", 1, &plain), 0);
        ASSERT_EQ(Services_Register(kOwnerService, "Owner's", "0000000", 1, &ownerOnly), 0);
        // The callback and its context are set before Service_SetConfig, because a service without
        // a configure callback refuses settings with -1.
        plain->context = &plainProbe;
        plain->configure = KeepSettings;
        ownerOnly->context = &ownerProbe;
        ownerOnly->configure = KeepSettings;
        ownerOnly->ownerOnly = 1;
        // The two objects are not released here: their references go to Service_SetConfig. Their
        // secrets are recognisable texts, so a reply shows at once whose settings it holds.
        json_t *a = Parse(R"({"user":"u","password":"plain-secret"})");
        json_t *b = Parse(R"({"token":"owner-secret"})");
        ASSERT_EQ(Service_SetConfig(plain, a), 0);
        ASSERT_EQ(Service_SetConfig(ownerOnly, b), 0);
    }
    int Count(const std::string &piece) const
    {
        int n = 0;
        // Adds 0 or 1 per line, so this counts the lines that hold the piece, not its occurrences.
        // A piece may begin with the tag, as in "VeskCore|SetRights: -1".
        for (const std::string &l : g_TestLog_TagLines)
            n += l.find(piece) != std::string::npos;
        return n;
    }
    static std::string Log()
    {
        std::string s;
        for (const std::string &l : g_TestLog_TagLines)
            s += l + "\n";
        return s;
    }
    static std::string Core(const char *path) { return JSON_getString(g_VeskCore.config, path, "<none>", nullptr); }
    // Takes over the reference of value, so a freshly built object can be passed without a
    // release.
    static void SetCore(const char *key, json_t *value) { json_object_set_new(g_VeskCore.config, key, value); }
};

// ---- bad requests ---------------------------------------------------------------------------

TEST_F(VeskCore_Methods, MethodsThatAreNoTextOrUnknownAreRefusedPlainly)
{
    Answer a;
    Request noMethod(nullptr, Owner);
    Call(a, &noMethod.m);
    EXPECT_EQ(a.code, -1);
    // No reply text here, unlike the texts tried below: a method that is absent or is a number
    // gives a bare -1, while a text nobody knows also gets "Unknown method".
    EXPECT_EQ(a.data, nullptr);

    Request number(nullptr, Owner);
    ComValue_SetUInt8(&number.m.method, 3);
    Call(a, &number.m);
    EXPECT_EQ(a.code, -1);
    EXPECT_EQ(a.data, nullptr);

    // Method names compare exactly.
    for (const char *method : {"Reboot", "discover", "Read ", ""}) {
        SCOPED_TRACE(method);
        Call(a, method, Owner);
        EXPECT_EQ(a.code, -1);
        EXPECT_EQ(Test_Compact(a.data), "\"Unknown method\"");
    }

    // No request and no reply slot do not crash.
    json_t *reply = json_string("stale");
    // The call overwrites the slot with null and does not release what was in it. This second
    // pointer is what lets the test drop its own reference. Starting with a value in the slot
    // shows that it is cleared even when the request is refused.
    json_t *keep = reply;
    EXPECT_EQ(VeskCore_JSONMessageReceived(nullptr, nullptr, nullptr, &reply, 0), -1);
    EXPECT_EQ(reply, nullptr);
    json_decref(keep);
    Request discover("Discover", Owner);
    EXPECT_EQ(VeskCore_JSONMessageReceived(nullptr, &discover.m, nullptr, nullptr, 0), 0);
}

// ---- "Discover" and "Hardware" ----------------------------------------------------------------------

TEST_F(VeskCore_Methods, DiscoverGivesOwnersMailOnlyToAuthorisedCallers)
{
    json_object_set_new(g_VeskCore.config, "location", json_string("Basement"));
    // Three master-signed certificates the unit refused: nobody here owns it.
    AuthKeys_InstallMaster();
    ComPublicKey foreign;
    ASSERT_TRUE(TrustOwners_Parse({Text(kStrangerId), Text(kOwnerId), AuthKeys_MASTER_ID, "s@x.org"}, &foreign));
    // Each refusal with -3 raises the counter by one, which is where the 3 expected in
    // "ownership/deniedCerts" comes from. The refused certificates leave the owners list as it
    // was.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(OwnerTrust_PromotePendingWithCert(&foreign), -3);
    ComPublicKey_Dispose(&foreign);
    ASSERT_EQ(ComPublicKey_SetMasterRecord(nullptr, 0), 0);
    struct Row {
        Caller caller;
        const char *mail;
    };
    // The share holder sees the mail as well, because scope 0 is enough for it. The stranger still
    // gets code 0 and the full reply, with the address blanked and not left out.
    const Row rows[] = {{Owner, kOwnerMail}, {ShareHolder, kOwnerMail}, {Unknown, ""}};
    for (const Row &row : rows) {
        SCOPED_TRACE(kCallerNames[row.caller]);
        Answer a;
        Call(a, "Discover", row.caller);
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(a.Get("name"), "QTR05");
        EXPECT_EQ(a.Get("location"), "Basement");
        EXPECT_EQ(a.Get("ownership/state"), "verified");
        EXPECT_EQ(a.Get("ownership/owner"), Text(kOwnerId));
        EXPECT_EQ(JSON_getInt(a.data, "ownership/deniedCerts", -1, nullptr), 3);
        EXPECT_EQ(Test_Compact(json_object_get(json_object_get(a.data, "ownership"), "owners")),
                  "[{\"keyType\":2,\"mail\":\"" + std::string(row.mail) + "\",\"state\":\"verified\",\"uuid\":\"" +
                      Text(kOwnerId) + "\"}]");
        EXPECT_EQ(Test_Compact(JSON_getObject(a.data, "ownership/capabilities")),
                  "{\"multiOwner\":false,\"ownerAddOverSession\":false,\"resetRequiredForNewOwner\":true,"
                  "\"transfer\":false,\"v\":1}");
    }
    // The mail address is the only thing that is asked for.
    EXPECT_EQ(s_Scopes, (std::vector<int>{0, 0, 0}));
}

TEST_F(VeskCore_Methods, DiscoverOnAnUnownedUnitWithoutName)
{
    // SetUp has already made an owned unit. Dropping the shares and starting the record afresh
    // turns it into an unowned one, where owners is an empty list and owner an empty text.
    OwnerTrust_Share_Reset();
    TrustOwners_Start();
    json_object_del(g_VeskCore.config, "name");
    // An object in place of a text must read as "" and must not spoil the reply. An absent name
    // becomes "No name" here, whereas "Hardware" falls back to "Vesk Device".
    SetCore("location", json_pack("{s:s}", "city", "Oslo"));  // not a text
    Answer a;
    Call(a, "Discover", Unknown);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(Test_Compact(a.data),
              "{\"location\":\"\",\"name\":\"No name\",\"ownership\":{\"capabilities\":{\"multiOwner\":false,"
              "\"ownerAddOverSession\":false,\"resetRequiredForNewOwner\":true,\"transfer\":false,\"v\":1},"
              "\"deniedCerts\":0,\"owner\":\"\",\"owners\":[],\"state\":\"unowned\"}}");
    // A unit whose stored ownership record could not be adopted counts as
    // unowned too.
    ASSERT_TRUE(Test_WriteFile(OwnerTrust_Store_Path(), "damaged"));
    // The record in memory is dropped first, so that OwnerTrust_Initialize has to read the damaged
    // file. It fails with -1, and "Discover" must still answer.
    OwnerTrust_Dispose();
    ASSERT_EQ(OwnerTrust_Initialize(), -1);
    Call(a, "Discover", Unknown);
    EXPECT_EQ(a.Get("ownership/state"), "unowned");
}

TEST_F(VeskCore_Methods, HardwareNeedsNoAuthorisation)
{
    for (Caller caller : {Owner, Unknown}) {
        SCOPED_TRACE(kCallerNames[caller]);
        Answer a;
        Call(a, "Hardware", caller);
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(Test_Compact(a.data),
                  "{\"connection\":{\"cloud\":false,\"wifi\":false},\"hardware\":{\"pro\":false,\"revision\":1,"
                  "\"type\":\"a3d1e733-06cb-4741-8570-15393e262402\"},\"name\":\"QTR05\",\"software\":{"
                  "\"channel\":\"stable\",\"ota\":false,\"tree\":\"software\",\"version\":132397}}");
    }
    // Not one call reached Authorize, so an owner and a stranger get the same reply because nobody
    // asked, not because both were allowed.
    EXPECT_TRUE(s_Scopes.empty());
    // Without these two members the reply falls back to its defaults, among them the channel
    // "stable".
    json_object_del(g_VeskCore.config, "name");
    json_object_del(g_VeskCore.config, "software");
    Answer a;
    Call(a, "Hardware", Unknown);
    EXPECT_EQ(a.Get("name"), "Vesk Device");
    EXPECT_EQ(a.Get("software/channel"), "stable");
}

// ---- "Read" -----------------------------------------------------------------------------------

TEST_F(VeskCore_Methods, ReadGivesOwnerOnlySettingsOnlyToTheOwner)
{
    RegisterServices();
    const std::string plainEntry =
        std::string("{\"config\":{\"password\":\"plain-secret\",\"user\":\"u\"},\"type\":\"") + kPlainService + "\"}";
    const std::string ownerEntry =
        std::string("{\"config\":{\"token\":\"owner-secret\"},\"type\":\"") + kOwnerService + "\"}";
    struct Row {
        Caller caller;
        int code;
        std::string services;
    };
    // The share holder's list simply lacks the owner-only entry; nothing in the reply hints that
    // it was held back. The stranger gets -403 and no data, so the services text of that row is
    // never compared.
    const Row rows[] = {
        {Owner, 0, "[" + plainEntry + "," + ownerEntry + "]"},
        {ShareHolder, 0, "[" + plainEntry + "]"},
        {Unknown, -403, "none"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(kCallerNames[row.caller]);
        Answer a;
        Call(a, "Read", row.caller);
        EXPECT_EQ(a.code, row.code);
        if (row.code != 0) {
            EXPECT_EQ(a.data, nullptr);
            continue;
        }
        EXPECT_EQ(Test_Compact(json_object_get(a.data, "services_data")), row.services);
        EXPECT_EQ(a.Get("name"), "QTR05");
        EXPECT_EQ(a.Get("network"), ComValue_ToString(&g_VeskCore.networkId));
    }
    // The reply is a copy: the configuration itself gains no "services_data".
    EXPECT_EQ(json_object_get(g_VeskCore.config, "services_data"), nullptr);

    // In plain the services' settings (their credentials) stay home, even for
    // the owner; the core configuration is still read.
    Request plainRead("Read", Owner);
    // The owner passes authorisation as before and the missing encryption alone makes the
    // difference. The member is absent altogether, while an encrypted read on a unit without
    // services shows an empty array.
    plainRead.m.cryptography.AES_Decrypted = 0;
    Answer a;
    Call(a, &plainRead.m);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.Get("name"), "QTR05");
    EXPECT_EQ(json_object_get(a.data, "services_data"), nullptr);
}

// ---- "Write" ----------------------------------------------------------------------------------

TEST_F(VeskCore_Methods, WriteStoresTheCorePartButNeverOwnershipMembers)
{
    Answer a;
    // Mixes two ordinary members with three that belong to ownership. The latter are dropped
    // without an error: the code is 0, name and location are stored, and the loop below looks for
    // the three both in memory and in the file.
    Call(a, "Write", ShareHolder, R"({"name":"Hall","rights":"u:*;rw","users":[1],"owner":"x","location":"Roof"})");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.Get("name"), "Hall");
    EXPECT_EQ(Core("name"), "Hall");
    EXPECT_EQ(StoredWithPython("name"), "\"Hall\"\n");
    EXPECT_EQ(StoredWithPython("location"), "\"Roof\"\n");
    for (const char *key : {"rights", "users", "owner"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(json_object_get(g_VeskCore.config, key), nullptr);
        EXPECT_EQ(StoredWithPython(key), "null\n");
    }
    // "rights" in a Write body must not reach the trust store either; those are changed through
    // "SetRights".
    EXPECT_EQ(StoredRights(), kRights);

    // An unknown caller changes nothing.
    Call(a, "Write", Unknown, R"({"name":"Stolen"})");
    EXPECT_EQ(a.code, -403);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(StoredWithPython("name"), "\"Hall\"\n");
}

TEST_F(VeskCore_Methods, WriteOfTheIdentityNeedsTheOwner)
{
    // The current values are read before the rows are built, because the row with the unchanged
    // identity has to send back exactly what is stored.
    const std::string network = Core("network");
    const std::string id = Core("id");
    const char kOther[] = "UUID(66666666-7777-4888-9999-aaaaaaaaaaaa)";
    struct Row {
        const char *name;
        std::string body;
        Caller caller;
        int code;
    };
    // The rows run in order on one configuration. The third is refused because of its id, and its
    // harmless "name":"X" must fall with it, so the name ends as "B" from the fourth row. The last
    // row then replaces the network, which a share holder could not do in the first.
    const Row rows[] = {
        {"network by a share holder", std::string("{\"network\":\"") + kOther + "\"}", ShareHolder, -403},
        {"index by a share holder", "{\"index\":5}", ShareHolder, -403},
        {"id by a share holder", "{\"id\":\"something\",\"name\":\"X\"}", ShareHolder, -403},
        // Read, change, write back: the identity as it is passes.
        {"unchanged identity", "{\"network\":\"" + network + "\",\"id\":\"" + id + "\",\"name\":\"B\"}",
         ShareHolder, 0},
        {"network by the owner", std::string("{\"network\":\"") + kOther + "\"}", Owner, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = Test_ReadFile("config.json");
        Answer a;
        Call(a, "Write", row.caller, row.body);
        EXPECT_EQ(a.code, row.code);
        if (row.code != 0) {
            EXPECT_EQ(a.data, nullptr);
            EXPECT_EQ(Test_ReadFile("config.json"), before) << "nothing may be written";
        }
    }
    EXPECT_EQ(Core("name"), "B");
    EXPECT_EQ(StoredWithPython("network"), std::string("\"") + kOther + "\"\n");
    EXPECT_EQ(Count("VeskCore|Write: refused change of \"network\""), 1);
    EXPECT_EQ(Count("VeskCore|Write: refused change of \"index\""), 1);
}

TEST_F(VeskCore_Methods, WriteRefusesBadBodiesAndWritesNothing)
{
    // The value alone is as long as the limit, and the braces, key and quotes of {"name":"..."}
    // add 11 characters, so the body is certain to be over it.
    const std::string huge(VeskCore_Methods_WRITE_MAX, 'x');
    struct Row {
        const char *name;
        std::string body;
        int code;
    };
    // Sent as the owner, so a refusal can only come from the body. -400 stands for a wrong shape
    // and -413 for too much data; both carry a text that says why, unlike the bare -403.
    const Row rows[] = {
        {"array body", "[1,2]", -400},
        {"no body", "", -400},
        {"services_data not an array", "{\"services_data\":{\"type\":\"x\"},\"name\":\"N\"}", -400},
        {"oversized value", "{\"name\":\"" + huge + "\"}", -413},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = Test_ReadFile("config.json");
        Answer a;
        Call(a, "Write", Owner, row.body);
        EXPECT_EQ(a.code, row.code);
        EXPECT_TRUE(json_is_string(a.data));
        EXPECT_EQ(Test_ReadFile("config.json"), before);
        EXPECT_EQ(Core("name"), "QTR05");
    }
    // Oversized settings for a service are the service's business, not the
    // configuration's: they do not count.
    Answer a;
    // The same long value, now inside services_data, is accepted. The type "x" belongs to no
    // registered service, and that does not fail the request either.
    Call(a, "Write", Owner, "{\"services_data\":[{\"type\":\"x\",\"config\":{\"v\":\"" + huge + "\"}}]}");
    EXPECT_EQ(a.code, 0);
}

TEST_F(VeskCore_Methods, WriteHandsServicesTheirSettingsAsTheCallerMay)
{
    RegisterServices();
    // Four entries, each with its own fate: good settings, settings for the owner-only service, a
    // config that is no object, and a type nobody registered. The code stays 0 throughout, and the
    // bad third entry must not disturb what the first one set on the same service.
    const std::string body = std::string("{\"name\":\"Lab\",\"services_data\":[") +
                             "{\"type\":\"" + kPlainService + "\",\"config\":{\"user\":\"v\"}}," +
                             "{\"type\":\"" + kOwnerService + "\",\"config\":{\"token\":\"new\"}}," +
                             "{\"type\":\"" + kPlainService + "\",\"config\":\"not an object\"}," +
                             "{\"type\":\"ffffffff-0000-4000-8000-000000000000\",\"config\":{}}]}";
    Answer a;
    Call(a, "Write", ShareHolder, body);
    EXPECT_EQ(a.code, 0);
    // Service_GetConfig gives a reference that the test has to release, or the block count in
    // TearDown is off.
    json_t *p = Service_GetConfig(plain);
    json_t *o = Service_GetConfig(ownerOnly);
    EXPECT_EQ(Test_Compact(p), "{\"user\":\"v\"}");
    EXPECT_EQ(Test_Compact(o), "{\"token\":\"owner-secret\"}");
    json_decref(p);
    json_decref(o);
    EXPECT_EQ(Count(std::string("VeskCore|Write: refused config for owner-gated service ") + kOwnerService), 1);
    // The services' settings are not stored in the core configuration.
    EXPECT_EQ(json_object_get(g_VeskCore.config, "services_data"), nullptr);
    EXPECT_EQ(Core("name"), "Lab");

    // The same body again, so the new token shows that the caller was the one reason for the
    // earlier refusal.
    Call(a, "Write", Owner, body);
    EXPECT_EQ(a.code, 0);
    o = Service_GetConfig(ownerOnly);
    EXPECT_EQ(Test_Compact(o), "{\"token\":\"new\"}");
    json_decref(o);

    // A service without a configure callback fails alone; the core part is stored.
    plain->configure = nullptr;
    Call(a, "Write", Owner,
         std::string("{\"name\":\"Lab2\",\"services_data\":[{\"type\":\"") + kPlainService +
             "\",\"config\":{\"user\":\"w\"}}]}");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(Core("name"), "Lab2");
    EXPECT_EQ(Count(std::string("VeskCore|Failed to set config for service ") + kPlainService + ": -1"), 1);
}

TEST_F(VeskCore_Methods, WriteThatCannotBeSavedReportsTheFailure)
{
    const std::string before = Test_ReadFile("config.json");
    // A folder where the temporary copy must go: the write cannot start.
    fs::create_directories("config.json.tmp/inner");
    Answer a;
    // Carries a time zone besides the name, to check both things a Write puts into force: the
    // configuration in memory and the environment of the process.
    Call(a, "Write", Owner, R"({"name":"Lost","timezone":{"TZ":"EST5EDT"}})");
    EXPECT_EQ(a.code, -2);
    EXPECT_EQ(Test_Compact(a.data), "\"VeskCore_WriteConfig failed\"");
    EXPECT_EQ(Test_ReadFile("config.json"), before);
    // What was not stored is not in force either.
    EXPECT_EQ(Core("name"), "QTR05");
    EXPECT_STREQ(getenv("TZ"), "UTC");
    Call(a, "Read", Owner);
    EXPECT_EQ(a.Get("name"), "QTR05");
}

TEST_F(VeskCore_Methods, WriteAppliesATimeZoneAtOnce)
{
    Answer a;
    Call(a, "Write", ShareHolder, R"({"timezone":{"TZ":"EST5EDT"}})");
    EXPECT_EQ(a.code, 0);
    EXPECT_STREQ(getenv("TZ"), "EST5EDT");
    EXPECT_EQ(StoredWithPython("timezone"), "{\"TZ\":\"EST5EDT\"}\n");
    EXPECT_EQ(a.Get("timezone/TZ"), "EST5EDT");
    // 2026-07-01T12:00:00Z is 08:00 daylight time in New York.
    time_t t = 1782907200;
    struct tm local;
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_hour, 8);
}

// ---- rights -------------------------------------------------------------------------------------

TEST_F(VeskCore_Methods, RightsAreTheOwnersAlone)
{
    for (Caller caller : {Owner, ShareHolder, Unknown}) {
        SCOPED_TRACE(kCallerNames[caller]);
        Answer a;
        // Asked before the SetRights below, because the owner's call there stores the empty text
        // and kRights would be gone. For the other two callers the order makes no difference, as
        // both methods refuse them.
        Call(a, "GetRights", caller);
        if (caller == Owner) {
            EXPECT_EQ(a.code, 0);
            EXPECT_EQ(Test_Compact(a.data), "{\"result\":0,\"rights\":\"" + kRights + "\"}");
        } else {
            EXPECT_EQ(a.code, -403);
            EXPECT_EQ(a.data, nullptr);
        }
        Call(a, "SetRights", caller, R"({"rights":""})");
        if (caller != Owner) {
            EXPECT_EQ(a.code, -403);
            EXPECT_EQ(a.data, nullptr);
        }
    }
    // No stored rights read as the empty text.
    ASSERT_EQ(OwnerTrust_Rights_SetString(""), 0);
    Answer a;
    Call(a, "GetRights", Owner);
    EXPECT_EQ(Test_Compact(a.data), "{\"result\":0,\"rights\":\"\"}");
}

TEST_F(VeskCore_Methods, SetRightsThatCannotBeStoredIsNoSuccess)
{
    BlockTrustStore();
    Answer a;
    // The code 0 says that the request was allowed and carried out as far as the store; the
    // failure is told by "result" and "error" in the data. A client that looks at the code alone
    // would take this for a success.
    Call(a, "SetRights", Owner, R"({"rights":"66666666-7777-4888-9999-aaaaaaaaaa02#L!!!!;"})");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(Test_Compact(a.data), "{\"error\":\"persist_failed\",\"result\":-3}");
    EXPECT_EQ(StoredRights(), kRights);
    EXPECT_EQ(Count("VeskCore|SetRights: -3"), 1);

    // A member of the wrong type must not read as "no rights".
    for (const char *body : {R"({"rights":5})", R"({"rights":["u"]})", "[]"}) {
        SCOPED_TRACE(body);
        Call(a, "SetRights", Owner, body);
        EXPECT_EQ(a.code, -400);
        EXPECT_TRUE(json_is_string(a.data));
    }
    EXPECT_EQ(Count("VeskCore|SetRights: "), 1) << "the store was not asked again";
}

TEST_F(VeskCore_Methods, SetRightsAnswersWhatTheStoreSaid)
{
    // An id, "#" and five slots, closed by ";". The first row puts "U-" in front and expects the
    // entry back without it, so the reply shows the stored form and not the text that was sent.
    const std::string entry = "12341234-0000-4000-8000-000000000001#LR!!X;";
    struct Row {
        const char *name;
        std::string rights;
        bool blocked;  // the trust store cannot be written
        int code;
        std::string data;
    } rows[] = {
        {"stored", "U-" + entry, false, 0, "{\"result\":0,\"rights\":\"" + entry + "\"}"},
        {"a slot with a foreign letter", "12341234-0000-4000-8000-000000000001#LRwC!;", false, 0,
         "{\"error\":\"malformed\",\"result\":-1}"},
        {"1024 characters", std::string(1024, ';'), false, 0, "{\"error\":\"too_large\",\"result\":-2}"},
        {"not persisted", entry, true, 0, "{\"error\":\"persist_failed\",\"result\":-3}"},
    };
    // The blocked row has to be the last one: the folder stays in place until TearDown, and a row
    // after it could no longer be stored.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.blocked)
            BlockTrustStore();
        // Built by jansson and not by joining strings, so that any character in the rights is
        // escaped properly.
        json_t *body = json_pack("{s:s}", "rights", row.rights.c_str());
        char *text = json_dumps(body, JSON_COMPACT);
        json_decref(body);
        Answer a;
        Call(a, "SetRights", Owner, text);
        Jansson_config_free(text);
        EXPECT_EQ(a.code, row.code);
        EXPECT_EQ(Test_Compact(a.data), row.data);
    }
    // The malformed row logs one line, and the row that succeeds logs none.
    EXPECT_EQ(Count("VeskCore|SetRights: -1"), 1);
    EXPECT_EQ(Count("VeskCore|SetRights: 0"), 0);
}

// ---- home network -------------------------------------------------------------------------------

ComValue HomeId()
{
    // The home network has no id of its own: it is the device id in another form. Gate compares
    // the network of a message with it.
    ComValue v{};
    ComID_ToComValue(&g_VeskCore.deviceId, &v);
    return v;
}

TEST_F(VeskCore_Methods, HomeGateLetsOnlyEncryptedNetworkRequestsThrough)
{
    EXPECT_EQ(VeskCore_HomeNetwork_Gate(nullptr), 1);
    struct Row {
        const char *name;
        int result;
        void (*change)(ComMessage &);
    };
    // Each row spoils one thing in a request that would pass. 1 means that the message is not for
    // the home network or not AES-encrypted, 2 that the caller is not authorised, 3 that the
    // method is not "Network". The unsigned row ends as 2 because its source is not kFarSource, so
    // Authorize refuses it.
    const Row rows[] = {
        {"accepted", 0, [](ComMessage &) {}},
        {"another network", 1, [](ComMessage &m) { m.network = Uuid(0x70); }},
        {"network no UUID", 1, [](ComMessage &m) { m.network = Str("Home"); }},
        {"not encrypted", 1, [](ComMessage &m) { m.cryptography.AES_Decrypted = 0; }},
        {"only RSA-decrypted", 1,
         [](ComMessage &m) {
             m.cryptography.AES_Decrypted = 0;
             m.cryptography.RSA_Decrypted = 1;
         }},
        {"unknown signer", 2, [](ComMessage &m) { std::memcpy(m.cryptography.signer, kStrangerId, 16); }},
        {"unsigned", 2, [](ComMessage &m) { m.cryptography.RSA_Validated = 0; }},
        {"other method", 3, [](ComMessage &m) { ComValue_SetString(&m.method, "Discover", 0); }},
        {"method no text", 3, [](ComMessage &m) { ComValue_SetUInt8(&m.method, 1); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Request r("Network", ShareHolder);
        r.m.network = HomeId();
        r.m.cryptography.AES_Decrypted = 1;
        row.change(r.m);
        EXPECT_EQ(VeskCore_HomeNetwork_Gate(&r.m), row.result);
    }
}

// The unit's home session on one stack and a peer-opened keyed sub-session
// on it, as the session layer leaves them after a peer's "Encrypt".
class VeskCore_MethodsHome : public VeskCore_Methods {
protected:
    // a is the peer's stack and b the unit's. sub stands on the unit's side and belongs to the
    // session on b.
    Pair pair;
    wComSession *sub = nullptr;
    const ComValue subId = Uuid(0x90);

    void SetUp() override
    {
        VeskCore_Methods::SetUp();
        pair.Start();
        wComSession *home = pair.b.session;
        // The hook gets upper.user as its first argument and needs the home session there, because
        // it looks for the sub-session to answer through.
        home->upper.user = home;
        home->upper.JSONMessageReceived = VeskCore_HomeJSONMessageReceived;
        ASSERT_EQ(wComDevice_CreateSession(pair.b.device, nullptr, &subId, nullptr, &pair.a.device->deviceID, &sub), 0);
        // Any 32 bytes would do, here 0x30 to 0x4f. Answers() decrypts with the same session, so
        // the test never has to know the key again.
        uint8_t key[32];
        for (int i = 0; i < 32; i++)
            key[i] = (uint8_t)(0x30 + i);
        ASSERT_EQ(wComSession_SetEncryptionKey(sub, key), 0);
        // The reply searches this list. A keyed session that is not on it would not be found and
        // the request would stay unanswered.
        ASSERT_EQ(LinkedList_AddLast(&home->peerSessions, sub), 0);
    }
    void TearDown() override
    {
        // Both stacks stop before the base class frees the configuration and compares the block
        // count, since the queues and sessions hold blocks of their own.
        pair.a.Stop();
        pair.b.Stop();
        VeskCore_Methods::TearDown();
    }
    // A request as the home session sees it after decryption.
    void Fill(Request &r)
    {
        // function and src together name the sub-session the request came through. Two rows of the
        // test without a live sub-session change one of them each, and the reply then finds no way
        // back.
        r.m.network = HomeId();
        r.m.function = subId;
        r.m.src = pair.a.device->deviceID;
        r.m.dst = pair.b.device->deviceID;
        r.m.cryptography.AES_Decrypted = 1;
    }
    // The answers queued on the unit's side: (function, dst, JSON).
    std::vector<std::string> Answers()
    {
        std::vector<std::string> out;
        // Nothing runs the stacks here, so answers pile up in the transport queue and can be read
        // from it in order. Requests and messages already marked for removal are passed over.
        for (LinkedListNode *n = pair.b.transport.queue.first; n; n = n->next) {
            ComMessage *m = (ComMessage *)n->item;
            if (m->type != ComMessage_Type_Response || m->state == ComMessage_State_REMOVE)
                continue;
            std::string text = std::string(ComValue_ToString(&m->function)) + " ";
            text += std::string(ComValue_ToString(&m->dst)) + " ";
            // The peer reads it with the sub-session's key.
            ComMessage *plain = nullptr;
            // A response that is not encrypted, or not with the key of sub, shows as "(not
            // encrypted)" and fails the comparison. So each match with Expected() also proves that
            // the right key was used.
            if (!m->cryptography.AES_Encrypted || wComSession_DecryptMessage(sub, m, &plain) != 0) {
                text += "(not encrypted)";
            } else {
                json_t *body = ComMessage_ReadJSON(plain);
                text += Test_Compact(body);
                json_decref(body);
            }
            ComMessage_DisposePtr(&plain);
            out.push_back(text);
        }
        return out;
    }
    std::string Expected(const std::string &json)
    {
        std::string s = std::string(ComValue_ToString(&subId)) + " ";
        s += std::string(ComValue_ToString(&pair.a.device->deviceID)) + " ";
        return s + json;
    }
};

TEST_F(VeskCore_MethodsHome, NetworkIsAnsweredThroughTheEncryptedSubSession)
{
    const std::string network = ComValue_ToString(&g_VeskCore.networkId);
    struct Row {
        const char *name;
        const char *method;
        Caller caller;
        std::string answer;  // empty: none
    };
    // Inside the encrypted sub-session a refusal is spoken aloud: the stranger hears -403 and a
    // foreign method gets -1 with a text. The silence is kept for requests that came without
    // encryption.
    const Row rows[] = {
        {"share holder", "Network", ShareHolder, "{\"code\":0,\"data\":{\"network\":\"" + network + "\"}}"},
        {"unknown", "Network", Unknown, "{\"code\":-403}"},
        {"other method", "Read", Owner, "{\"code\":-1,\"data\":\"Unknown method\"}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Earlier answers stay in the queue, so a row is judged by the growth of one and by the
        // last entry.
        const size_t before = Answers().size();
        Request r(row.method, row.caller);
        Fill(r);
        json_t *reply = json_string("stale");
        json_t *stale = reply;
        EXPECT_EQ(VeskCore_HomeJSONMessageReceived(pair.b.session, &r.m, nullptr, &reply, 0), 0);
        EXPECT_EQ(reply, nullptr) << "the home session answers by itself";
        json_decref(stale);
        std::vector<std::string> answers = Answers();
        ASSERT_EQ(answers.size(), before + 1) << Log();
        EXPECT_EQ(answers.back(), Expected(row.answer));
    }

    // A unit that has no network yet says so.
    ComValue_Clear(&g_VeskCore.networkId);
    Request r("Network", Owner);
    Fill(r);
    EXPECT_EQ(VeskCore_HomeJSONMessageReceived(pair.b.session, &r.m, nullptr, nullptr, 0), 0);
    EXPECT_EQ(Answers().back(), Expected("{\"code\":0,\"data\":{\"network\":null}}"));
}

TEST_F(VeskCore_MethodsHome, NoAnswerWithoutALiveEncryptedSubSession)
{
    // Plain requests are dropped by the gate, without a word.
    Request plain("Network", Owner);
    Fill(plain);
    plain.m.cryptography.AES_Decrypted = 0;
    EXPECT_EQ(VeskCore_HomeJSONMessageReceived(pair.b.session, &plain.m, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(Count("Home network"), 0);

    // The reply itself checks the request too.
    Request notRequest("Network", Owner);
    Fill(notRequest);
    notRequest.m.type = ComMessage_Type_UnAck;
    // The 1 means that the message was not a request to answer, unlike the -1 below, where a
    // request has no live sub-session. The object passed in is not released by the test in either
    // case; the reply takes it over.
    EXPECT_EQ(VeskCore_HomeNetwork_Reply(pair.b.session, &notRequest.m, 0, json_object()), 1);

    struct Row {
        const char *name;
        void (*change)(wComSession *sub, ComMessage &m);
    };
    // Each row breaks one condition for the way back: the session is not released, it is in the
    // Keyed state, and both source and function match. Encrypted is a different state from Keyed
    // and does not count here.
    const Row rows[] = {
        {"released", [](wComSession *s, ComMessage &) { s->release = 1; }},
        {"not keyed",
         [](wComSession *s, ComMessage &) { s->encryptionState = wComSession_Encryption_Encrypted; }},
        {"other source", [](wComSession *, ComMessage &m) { m.src = Uuid(0x55); }},
        {"other function", [](wComSession *, ComMessage &m) { m.function = Uuid(0x56); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VLogLimit_ResetAll();  // each row's line is the first of its kind
        g_TestLog_TagLines.clear();
        Request r("Network", Owner);
        Fill(r);
        row.change(sub, r.m);
        EXPECT_EQ(VeskCore_HomeNetwork_Reply(pair.b.session, &r.m, 0, json_pack("{s:s}", "k", "v")), -1);
        EXPECT_EQ(Count(std::string("VeskCore|Home network: no live encrypted spawn for ") +
                        ComValue_ToString(&r.m.src) + " — reply not sent"),
                  1);
        // Undoes what the row may have changed on the shared session; otherwise the next row would
        // fail for the reason of this one and prove nothing.
        sub->release = 0;
        sub->encryptionState = wComSession_Encryption_Keyed;
    }
    EXPECT_TRUE(Answers().empty());
}

// ---- end to end ------------------------------------------------------------------------------------

// The far stack's requests to the unit's core session and the replies.
class VeskCore_MethodsEndToEnd : public VeskCore_Methods {
protected:
    Pair pair;
    struct Reply {
        bool got = false;
        json_t *answer = nullptr;
        ~Reply() { json_decref(answer); }
    };

    // user points to the Reply in Ask(). The first response is kept and later ones are ignored,
    // since overwriting answer would lose a reference.
    static int OnEvent(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
    {
        auto *r = (Reply *)user;
        if (event == ComMessage_Event_RESPONSE && answer && !r->got) {
            r->got = true;
            r->answer = ComMessage_ReadJSON(answer);
        }
        return 0;
    }

    void SetUp() override
    {
        VeskCore_Methods::SetUp();
        pair.Start();
        // The core hook takes the core as its user, whereas the home hook takes the session. The
        // two fields have to be changed together.
        pair.b.session->upper.user = &g_VeskCore;
        pair.b.session->upper.JSONMessageReceived = VeskCore_JSONMessageReceived;
    }
    void TearDown() override
    {
        pair.a.Stop();
        pair.b.Stop();
        VeskCore_Methods::TearDown();
    }
    // Sends the request from the far stack and waits for its reply.
    std::string Ask(const char *method, const char *body)
    {
        json_t *b = Parse(body);
        ComMessage *m = nullptr;
        const ComValue dst = pair.b.device->deviceID;
        EXPECT_EQ(wComSession_CreateJSONMessage(pair.a.session, &dst, ComMessage_Type_Request, method, b, &m), 0);
        json_decref(b);
        if (!m)
            return "no request";
        Reply reply;
        // Sending just starts the exchange. The Run below drives both stacks until OnEvent has set
        // got or the time is over, and "no reply" is then a normal result that a test can expect.
        EXPECT_EQ(wComSession_SendMessage(pair.a.session, m, 5000, 1, OnEvent, &reply), 0);
        pair.Run([&] { return reply.got; }, 3000);
        return reply.got ? Test_Compact(reply.answer) : "no reply";
    }
};

TEST_F(VeskCore_MethodsEndToEnd, RequestsFromAnotherStackGetTheirReplies)
{
    s_SourceCaller = ShareHolder;
    // The first 37 characters end with "a3d1, the start of the device id; the rest of the reply is
    // of no interest here. The "rights" in the body are dropped, as in the direct call.
    EXPECT_EQ(Ask("Write", R"({"name":"Far","rights":"x"})").substr(0, 37), "{\"code\":0,\"data\":{\"area\":4,\"id\":\"a3d1");
    EXPECT_EQ(StoredWithPython("name"), "\"Far\"\n");
    const std::string read = Ask("Read", "{}");
    EXPECT_NE(read.find("\"name\":\"Far\""), std::string::npos) << read;
    // In plain the services' settings are left out.
    EXPECT_EQ(read.find("services_data"), std::string::npos) << read;
    // The same share holder that may write and read stops here, because rights need scope 1. The
    // refusal arrives as a message with a code and no data member.
    EXPECT_EQ(Ask("GetRights", "{}"), "{\"code\":-403}");
    EXPECT_EQ(Ask("Frobnicate", "{}"), "{\"code\":-1,\"data\":\"Unknown method\"}");

    s_SourceCaller = Unknown;
    EXPECT_EQ(Ask("Read", "{}"), "{\"code\":-403}");
    const std::string discover = Ask("Discover", "{}");
    EXPECT_NE(discover.find("\"mail\":\"\""), std::string::npos) << discover;
    EXPECT_EQ(discover.find(kOwnerMail), std::string::npos) << discover;

    s_SourceCaller = Owner;
    EXPECT_EQ(Ask("GetRights", "{}"), "{\"code\":0,\"data\":{\"result\":0,\"rights\":\"" + kRights + "\"}}");
    BlockTrustStore();
    EXPECT_EQ(Ask("SetRights", R"({"rights":"66666666-7777-4888-9999-aaaaaaaaaa02#L!!!!;"})"),
              "{\"code\":0,\"data\":{\"error\":\"persist_failed\",\"result\":-3}}");
}

// ---- end to end, encrypted -----------------------------------------------------------------------

// The far stack opens an encrypted sub-session to the unit with "Encrypt"
// (the unit's key pair in the certificate folder) and sends its requests
// through it; the unit's session runs the home or the core hook.
class VeskCore_MethodsEncrypted : public VeskCore_MethodsEndToEnd {
protected:
    static wcomtest::TestKey s_UnitKey;

    // The private key file is locked with the wrap key, so that comes first.
    static void SetUpTestSuite()
    {
        // This function hides the one of the base class, so the owner keys have to be made here as
        // well, or they would be counted as blocks of the first test.
        MakeOwnerKeys();
        wcomtest::PutWrapKey();
        wcomtest::MakeKey(s_UnitKey, wcomtest::IdText(Uuid(0x40)), 1);
    }
    static void TearDownTestSuite() { wcomtest::DisposeKey(s_UnitKey); }

    void SetUp() override
    {
        VeskCore_MethodsEndToEnd::SetUp();
        wcomtest::PutWrapKey();
        // The certificate folder is emptied before the unit's key goes in, so no key from another
        // test can be picked for the encryption.
        wcomtest::ClearKeys();
        wcomtest::InstallKey(s_UnitKey);
        // Both ends on the home network, whose id is the unit's device id.
        const ComValue home = HomeId();
        // Both ends need the same network, as the gate turns away a request whose network is not
        // the unit's home id.
        wComDevice_SetNetworkID(pair.a.device, &home);
        wComDevice_SetNetworkID(pair.b.device, &home);
    }
    void TearDown() override
    {
        pair.a.Stop();
        pair.b.Stop();
        Auth_Client_DisposeGlobal();
        wcomtest::ClearKeys();
        // Goes straight to VeskCore_Methods and leaves out the class in between, because the
        // stacks were already stopped above. The global authorisation client is disposed after
        // that stop and before the block count.
        VeskCore_Methods::TearDown();
    }
    // Runs "Encrypt" from the far session to the unit until it is encrypted.
    bool Encrypt()
    {
        const ComValue unit = pair.b.device->deviceID;
        // The remote id comes first, as it tells the session which device to encrypt with. The
        // result is false if the state is not reached in time, and the tests then print the log.
        EXPECT_EQ(wComSession_SetRemoteID(pair.a.session, &unit), 0);
        EXPECT_EQ(wComSession_Encrypt(pair.a.session), 0);
        return pair.Run([&] { return pair.a.session->encryptionState == wComSession_Encryption_Encrypted; }, 3000);
    }
};
wcomtest::TestKey VeskCore_MethodsEncrypted::s_UnitKey;

TEST_F(VeskCore_MethodsEncrypted, HomeNetworkAnswersInsideTheEncryptedSubSession)
{
    wComSession *home = pair.b.session;
    // Replaces the core hook that the base SetUp installed, so this test speaks to the home
    // network.
    home->upper.user = home;
    home->upper.JSONMessageReceived = VeskCore_HomeJSONMessageReceived;

    // In plain the home network says nothing at all.
    s_SourceCaller = ShareHolder;
    EXPECT_EQ(Ask("Network", "{}"), "no reply");

    ASSERT_TRUE(Encrypt()) << Log();
    // The unit has entered the sub-session in its own list, the place where the reply looks for
    // it. The other fixture has to put it there by hand.
    EXPECT_EQ(home->peerSessions.count, 1u);
    const std::string network = ComValue_ToString(&g_VeskCore.networkId);
    EXPECT_EQ(Ask("Network", "{}"), "{\"code\":0,\"data\":{\"network\":\"" + network + "\"}}") << Log();
    EXPECT_EQ(Ask("Hardware", "{}"), "{\"code\":-1,\"data\":\"Unknown method\"}");
    s_SourceCaller = Unknown;
    EXPECT_EQ(Ask("Network", "{}"), "{\"code\":-403}");
    EXPECT_EQ(Count("no live encrypted spawn"), 0);
}

TEST_F(VeskCore_MethodsEncrypted, CoreSessionRepliesThroughTheEncryptedSubSession)
{
    s_SourceCaller = Owner;
    ASSERT_TRUE(Encrypt()) << Log();
    const std::string read = Ask("Read", "{}");
    EXPECT_EQ(read.substr(0, 18), "{\"code\":0,\"data\":{") << read;
    EXPECT_NE(read.find("\"name\":\"QTR05\""), std::string::npos) << read;
    // An empty array and not an absent member: the request was encrypted and came from the owner,
    // and no service is registered in this test.
    EXPECT_NE(read.find("\"services_data\":[]"), std::string::npos) << read;
    EXPECT_EQ(Ask("SetRights", R"({"rights":7})"), "{\"code\":-400,\"data\":\"rights is not a text\"}");
}

// ---- alert mail list -----------------------------------------------------------------------------

TEST(VeskCore_MethodsAlertMail, JoinsSharesAndOwnerWithoutRepeating)
{
    struct Row {
        const char *list;
        const char *mail;
        const char *text;
        int result;
    };
    const Row rows[] = {
        {"", "", "", 0},
        {nullptr, nullptr, "", 0},
        {"a@x.org;b@x.org", "", "a@x.org;b@x.org", 2},
        {"", "o@x.org", "o@x.org", 1},
        {"a@x.org;b@x.org", "B@X.org", "a@x.org;b@x.org", 2},
        {"a@x.org;b@x.org", "o@x.org", "a@x.org;b@x.org;o@x.org", 3},
        {"a@x.org;  o@x.org", "o@x.org", "a@x.org;  o@x.org", 2},           // leading blanks
        {"a@x.org;o@x.org", "o@x.org (Owner)", "a@x.org;o@x.org", 2},      // up to the first blank
        {"a@x.org;o@x.org.uk", "o@x.org", "a@x.org;o@x.org.uk;o@x.org", 3},  // exact length
        {"a@x.org", "x.org", "a@x.org;x.org", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.list ? row.list : "(none)") + " + " + (row.mail ? row.mail : "(none)"));
        char area[128];
        // Filled with a visible letter so that a text without its NUL, or an area that was never
        // written, cannot pass for the expected one.
        std::memset(area, 'z', sizeof area);
        EXPECT_EQ(VeskCore_AlertMailList_Join(row.list, row.mail, area, (int)sizeof area), row.result);
        EXPECT_STREQ(area, row.text);
    }
    // Room: the text and its NUL must fit, else the area is left empty.
    char area[16];
    // Two addresses of 7 characters and one ";" make 15, and the NUL fills the 16th byte. With one
    // byte less the join gives -2 and an empty text, never a cut-off address.
    EXPECT_EQ(VeskCore_AlertMailList_Join("a@x.org", "o@x.org", area, 16), 2);  // 15 characters
    EXPECT_EQ(VeskCore_AlertMailList_Join("a@x.org", "o@x.org", area, 15), -2);
    EXPECT_STREQ(area, "");
    EXPECT_EQ(VeskCore_AlertMailList_Join("a", "b", nullptr, 5), -1);
    EXPECT_EQ(VeskCore_AlertMailList_Join("a", "b", area, 0), -1);
}

// Two share recipients whose identity certificates (signed by the test
// master) confirm their mails, "a@x.org" and "B@x.org".
const char kMailA[] = "5a5a0000-0000-4000-8000-0000000000a1";
const char kMailB[] = "5a5a0000-0000-4000-8000-0000000000b2";

// Both grants name kOwnerId as the giver, even in a test where the unit has no owner. The master
// is installed first, because the identity certificates are signed by it.
void PlantConfirmedShares()
{
    AuthKeys_InstallMaster();
    TrustOwners_WriteIdentity(kMailA, "a@x.org");
    TrustOwners_WriteIdentity(kMailB, "B@x.org");
    ASSERT_EQ(SharePeer_PlantAll({{kMailA, "a@x.org"}, {kMailB, "B@x.org"}}, Text(kOwnerId)), 0);
}

TEST(VeskCore_MethodsAlertMail, ListComesFromTheVerifiedShares)
{
    // These tests have no fixture, so they start and stop the ownership record themselves.
    TrustOwners_Start();
    ASSERT_EQ(TrustOwners_AddVerified(Text(kOwnerId)), 0);  // its certificate has no mail
    PlantConfirmedShares();
    char area[768];
    EXPECT_EQ(VeskCore_GetAlertMailList(area, (int)sizeof area), 2);
    EXPECT_STREQ(area, "a@x.org;B@x.org");
    EXPECT_EQ(VeskCore_GetAlertMailList(area, 8), -2);
    EXPECT_STREQ(area, "");
    EXPECT_EQ(VeskCore_GetAlertMailList(nullptr, 8), -1);
    EXPECT_EQ(VeskCore_GetAlertMailList(area, -1), -1);
    ASSERT_EQ(OwnerTrust_SetSharesRegion(nullptr, 0), 0);
    // The area is still empty from the failed call above. Filling it again makes sure that the
    // empty text comes from the call for a unit without shares.
    std::memset(area, 'z', sizeof area);
    EXPECT_EQ(VeskCore_GetAlertMailList(area, (int)sizeof area), 0);
    EXPECT_STREQ(area, "");
    TrustOwners_Stop();
}

TEST(VeskCore_MethodsAlertMail, TheVerifiedOwnersCertificateAddsItsMail)
{
    struct Row {
        const char *name;
        int state;
        const char *certMail;
        int result;
        const char *list;
    } rows[] = {
        {"owner equal to a share apart from case", 2, "b@X.org", 2, "a@x.org;B@x.org"},
        {"owner not in the list", 2, "o@x.org", 3, "a@x.org;B@x.org;o@x.org"},
        {"a certificate without a mail", 2, "", 2, "a@x.org;B@x.org"},
        {"no owner", 0, "", 2, "a@x.org;B@x.org"},
        {"ownership only pending", 1, "o@x.org", 2, "a@x.org;B@x.org"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts the record anew, so the owner of the row before does not carry over into
        // this one.
        TrustOwners_Start();
        if (row.state == 2) {
            ASSERT_EQ(TrustOwners_AddVerified(Text(kOwnerId), row.certMail), 0);
        } else if (row.state == 1) {
            ASSERT_EQ(TrustOwners_AddPending(Text(kOwnerId), row.certMail), 0);
        }
        PlantConfirmedShares();
        char area[768];
        EXPECT_EQ(VeskCore_GetAlertMailList(area, (int)sizeof area), row.result);
        EXPECT_STREQ(area, row.list);
    }
    OwnerTrust_Share_Reset();
    TrustOwners_Stop();
}

}  // namespace
