// ctest-labels: unit
// The core session's methods end to end, the way the cloud reaches them: the
// unit's real core (VeskCore_Init) links over loopback TCP to the fake cloud
// router; a client of the cloud lives as a device on the router, opens an
// encrypted sub-session to the unit's "Core" session ("Encrypt" under the
// unit's device key) and sends its requests through it, signed with the key of
// the caller it plays: the owner (verified with the pinned owner key), a share
// holder or a stranger (verified with the key on file) or nobody (unsigned).
// Who may do what is decided by the unit's real ownership record: the owner is
// admitted and verified through the ownership module's own operations and its
// signatures are checked with the key the record pins; the share holder's
// grant is planted in the shares region as a stored record holds it. A spy
// notes each authorisation request on its way to the real decision.
// The home network ("Network" on the session of the network whose id is the
// device id), and the sessions spawned from the core session (the service
// registry, the log stream and the remote shell) are asked the same way; a
// pending co-owner joins the callers there.

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Bash.h"
#include "Libs/Args.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Metrics/MetricsEngine.h"
#include "Libs/Reports/ReportEngine.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "VeskCore.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/cloud_Router.h"
#include "tests/peers/cert_Peers.h"
#include "tests/peers/key_Peers.h"
#include "tests/peers/share_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestJson.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

namespace fs = std::filesystem;

namespace {

// ---- who is who ----------------------------------------------------------------------------

const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x07};
// The device id VeskCore_Init makes of the hardware type and kMac.
const char kUnitId[] = "a3d1e733-0000-0000-0000-0242ac110007";

const char kOwnerId[] = "0a0e0e00-0000-4000-8000-000000000001";
const char kShareId[] = "05a0e000-0000-4000-8000-000000000002";
const char kStrangerId[] = "05e0a000-0000-4000-8000-000000000003";
// A second owner, still pending.
const char kCoOwnerId[] = "0c0e0e00-0000-4000-8000-000000000004";
// Someone on the rights list without a share grant.
const char kRightsId[] = "0b1e0000-0000-4000-8000-000000000005";
// The cloud clients' devices on the router (no keys of their own).
const char kClientId[] = "c11e0700-0000-4000-8000-0000000000c1";
const char kHomeClientId[] = "c11e0700-0000-4000-8000-0000000000c2";

const char kOwnerMail[] = "owner@example.com";
// The stored rights: the share holder may list and read.
const char kRights[] = "05a0e000-0000-4000-8000-000000000002#LR!!!;";

enum Caller { Owner, ShareHolder, Stranger, Nobody, CoOwner, RightsEntry };
const char *const kCallerNames[] = {"owner", "share holder", "stranger", "unsigned", "pending co-owner", "rights entry"};

const char *SignerOf(Caller c)
{
    return c == Owner         ? kOwnerId
           : c == ShareHolder ? kShareId
           : c == Stranger    ? kStrangerId
           : c == CoOwner     ? kCoOwnerId
           : c == RightsEntry ? kRightsId
                              : nullptr;
}

ComValue Value(const std::string &text)
{
    return CloudRouter_Value(text.c_str());
}

// ---- the ownership answers --------------------------------------------------------------------

// What each authorisation request looked like when it reached ownership.
struct Asked {
    int scope;
    bool aes;        // it arrived AES-decrypted through an encrypted sub-session
    bool validated;  // its signature verified
    std::string signer;
};
std::vector<Asked> s_Asked;

// Notes the request, then lets the ownership module decide.
int Authorize(const ComMessage *m, int scope)
{
    if (!m)
        return 0;
    const bool validated = m->cryptography.RSA_Validated != 0;
    char signer[37] = "";
    if (validated)
        uuid_ToString(m->cryptography.signer, signer);
    s_Asked.push_back({scope, m->cryptography.AES_Decrypted != 0, validated, signer});
    g_OwnerTrust_AuthorizeHook = nullptr;
    const int r = OwnerTrust_AuthorizeMessage(m, scope);
    g_OwnerTrust_AuthorizeHook = Authorize;
    return r;
}

// An owned unit: one verified owner, admitted and promoted through the
// ownership module, one share holder, and the rights list.
void MakeOwned()
{
    ASSERT_EQ(TrustOwners_AddVerified(kOwnerId, kOwnerMail), 0);
    ASSERT_EQ(OwnerTrust_GetState(), 2);
    ASSERT_EQ(SharePeer_Plant(kShareId, kOwnerId), 0);
    ASSERT_EQ(OwnerTrust_Rights_SetString(kRights), 0);
}

std::string StoredRights()
{
    char text[1024];
    EXPECT_EQ(OwnerTrust_Rights_GetString(text, sizeof text), 0);
    return text;
}

// ---- JSON ------------------------------------------------------------------------------------

// The stored configuration's member as Python's json module reads the file.
std::string Stored(const char *key)
{
    return Test_RunPython("import json\nd=json.load(open('config.json'))\nprint(json.dumps(d.get('" +
                          std::string(key) + "'), sort_keys=True, separators=(',',':')))\n");
}

// ---- services with settings ---------------------------------------------------------------------

const char kPlainService[] = "0b7f9c1e-2d3a-4e5f-8a9b-1c2d3e4f5a6b";
const char kOwnerService[] = "1c8e0d2f-3e4b-4f60-9bac-2d3e4f5a6b7c";

json_t *KeepSettings(void *, json_t *settings)
{
    return settings;
}

// ---- the answer the client gets -------------------------------------------------------------------

struct Reply {
    bool got = false;
    bool decrypted = false;  // the answer came AES-encrypted and was opened with the sub-session's key
    json_t *answer = nullptr;
    ~Reply() { json_decref(answer); }
};

int OnReply(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    auto *r = (Reply *)user;
    if (event == ComMessage_Event_RESPONSE && answer && !r->got) {
        r->got = true;
        r->decrypted = answer->cryptography.AES_Decrypted != 0;
        r->answer = ComMessage_ReadJSON(answer);
    }
    return 0;
}

void NoSleep(unsigned) {}

// ---- fixture -------------------------------------------------------------------------------------

class VeskCore_MethodsRouter : public ::testing::Test {
protected:
    CloudRouter router;
    bool routerStarted = false;
    int32_t liveAtStart = 0;
    ComValue unit{};
    // A client of the cloud: its device on the router and its session to the
    // unit's "Core" session.
    struct Client {
        wComDevice *device = nullptr;
        wComSession *session = nullptr;
    };
    Client client, homeClient;
    // The authentication server on the router, for the tests that bring it up.
    AuthServer authServer;
    bool authServing = false;

    // Keys are made once per binary, before any test counts its blocks.
    static void SetUpTestSuite()
    {
        AuthKeys_Private(kUnitId, 2);
        for (const char *id :
             {kOwnerId, kShareId, kStrangerId, kCoOwnerId, kRightsId, AuthKeys_MASTER_ID, Auth_Client_DEFAULT_SERVERID})
            AuthKeys_Private(id);
        // The remote shell keeps its holder for the process.
        EXPECT_EQ(Bash_Init(), 0);
        Bash_Dispose();
    }

    void SetUp() override
    {
        g_WAllocator_Test.failIn = -1;
        liveAtStart = g_WAllocator_Test.live;
        std::error_code ec;
        for (const char *f : {"config.json", "config.json.tmp", "config.json.bak", "config.json.corrupt", "apps"})
            fs::remove_all(f, ec);
        fs::remove_all(Platform_Path("/etc/vesk/certs"), ec);
        TrustOwners_Stop();  // the core starts from no trust store
        // Room for the unit's one wrap key, which locks every private key file.
        fs::create_directories(Platform_Path("/etc"), ec);
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        g_StateMachineWorker_Hooks.sleep = NoSleep;

        // The unit's device key (2048 bits), and the keys the unit holds on
        // file for the share holder and the stranger; the owner's is pinned.
        AuthKeys_WritePrivate(kUnitId, 2);
        AuthKeys_Record unitRecord;
        unitRecord.id = kUnitId;
        unitRecord.sizeCode = 2;
        AuthKeys_WritePublic(unitRecord);
        for (const char *id : {kShareId, kStrangerId, kRightsId}) {
            AuthKeys_Record record;
            record.id = id;
            AuthKeys_WritePublic(record);
        }

        ASSERT_EQ(CloudRouter_Start(&router), 0);
        routerStarted = true;
        Args_Dispose();
        ASSERT_EQ(Args_Add("rp-router", "127.0.0.1"), 0);
        ASSERT_EQ(Args_Add("rp-router-port", std::to_string(router.port).c_str()), 0);

        ASSERT_EQ(VeskCore_Init(kMac), 0);
        ASSERT_EQ(std::string(ComID_ToString(&g_VeskCore.deviceId)), kUnitId);
        ASSERT_NE(g_VeskCore.session, nullptr) << Log();
        ASSERT_NE(g_VeskCore.homeSession, nullptr) << Log();
        ASSERT_EQ(g_VeskCore.networkId.type, ComValue_Type_UUID);
        unit = Value(std::string("UUID(") + kUnitId + ")");

        g_OwnerTrust_AuthorizeHook = Authorize;
        s_Asked.clear();
        MakeOwned();
        ASSERT_TRUE(RunUntil([&] { return CloudRouter_Connected(&router); }, 10000)) << Log();
    }

    void TearDown() override
    {
        for (Client *c : {&client, &homeClient})
            if (c->session)
                wComDevice_DestroySession(c->device, c->session);
        VirtualManager_Dispose();  // its session is spawned from the core's
        VeskCore_Dispose();  // the authentication client goes before its server
        if (authServing) {
            AuthServer_Stop(&authServer);
            ComPublicKey_SetMasterRecord(nullptr, 0);
        }
        if (routerStarted)
            CloudRouter_Stop(&router);
        g_OwnerTrust_AuthorizeHook = nullptr;
        OwnerTrust_Share_Reset();
        TrustOwners_Stop();
        g_StateMachineWorker_Hooks.sleep = nullptr;
        Args_Dispose();
        VLog_Shutdown();
        setenv("TZ", "UTC", 1);
        tzset();
        std::error_code ec;
        for (const char *f : {"config.json", "config.json.tmp", "config.json.bak", "apps"})
            fs::remove_all(f, ec);
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "blocks left allocated";
    }

    static std::string Log()
    {
        std::string s;
        for (const std::string &l : g_TestLog_TagLines)
            s += l + "\n";
        return s;
    }
    static int Count(const std::string &piece)
    {
        int n = 0;
        for (const std::string &l : g_TestLog_TagLines)
            n += l.find(piece) != std::string::npos;
        return n;
    }

    // One pass of the main loop and of the router, stepMs after the last.
    void Pass(uint64_t stepMs)
    {
        PlatformClock_Advance(stepMs);
        const uint64_t now = VeskCore_Work();
        CloudRouter_Work(&router, now);
    }
    bool RunUntil(const std::function<bool()> &done, uint64_t maxMs, uint64_t stepMs = 10)
    {
        for (uint64_t spent = 0; spent < maxMs; spent += stepMs) {
            Pass(stepMs);
            if (done())
                return true;
        }
        return false;
    }

    // A client device on the network and its session to the unit's "Core",
    // or to one of the sessions spawned from it (by their channel).
    void Open(Client &c, const ComValue &network, const char *deviceId, const char *channel = nullptr)
    {
        const ComValue id = Value(std::string("UUID(") + deviceId + ")");
        const ComValue function = Value("STRING(Core)");
        const ComValue spawned = channel ? Value(channel) : ComValue{};
        ASSERT_EQ(CloudRouter_AddDevice(&router, &network, &id, &c.device), 0);
        ASSERT_EQ(wComDevice_CreateSession(c.device, nullptr, &function, channel ? &spawned : nullptr, &unit,
                                           &c.session),
                  0);
    }
    // The unit's network, with the client's session to a spawned session
    // encrypted.
    void OpenSpawned(const char *channel)
    {
        Open(client, g_VeskCore.networkId, kClientId, channel);
        ASSERT_TRUE(Encrypt(client)) << Log();
    }
    // "Encrypt" from the client to the unit, until the sub-session is open.
    bool Encrypt(Client &c)
    {
        EXPECT_EQ(wComSession_Encrypt(c.session), 0);
        return RunUntil([&] { return c.session->encryptionState == wComSession_Encryption_Encrypted; }, 10000);
    }
    // The unit's network, with the client's session encrypted to the core.
    void OpenCore()
    {
        Open(client, g_VeskCore.networkId, kClientId);
        ASSERT_TRUE(Encrypt(client)) << Log();
        // The unit keeps the sub-session the client opened on its core session.
        wComSession *core = g_VeskCore.session ? g_VeskCore.session->session : nullptr;
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(core->peerSessions.count, 1u);
    }

    // Sends the request as the caller and waits for the answer; "no reply"
    // when none came within waitMs.
    std::string Ask(Client &c, Caller caller, const char *method, const std::string &body = "{}",
                    bool *decrypted = nullptr, uint64_t waitMs = 5000)
    {
        json_error_t e;
        json_t *b = json_loads(body.c_str(), JSON_DECODE_ANY, &e);
        EXPECT_NE(b, nullptr) << body;
        ComMessage *m = nullptr;
        EXPECT_EQ(wComSession_CreateJSONMessage(c.session, nullptr, ComMessage_Type_Request, method, b, &m), 0);
        json_decref(b);
        if (!m)
            return "no request";
        Reply reply;
        int r;
        if (const char *signer = SignerOf(caller))
            r = wComSession_SendSignedMessage(c.session, AuthKeys_Private(signer), m, waitMs, 1, OnReply, &reply);
        else
            r = wComSession_SendMessage(c.session, m, waitMs, 1, OnReply, &reply);
        EXPECT_EQ(r, 0);
        if (r != 0) {
            wComSession_DestroyMessage(c.session, m);
            return "not sent";
        }
        RunUntil([&] { return reply.got; }, waitMs + 100);
        if (decrypted)
            *decrypted = reply.decrypted;
        return reply.got ? Test_Compact(reply.answer) : "no reply";
    }

    // The answer parsed, for looking at single members.
    static json_t *Parsed(const std::string &text)
    {
        json_error_t e;
        return json_loads(text.c_str(), 0, &e);
    }
    static int Code(const std::string &answer)
    {
        json_t *v = Parsed(answer);
        const int code = (int)JSON_getInt(v, "code", -99, nullptr);
        json_decref(v);
        return code;
    }
    static std::string Member(const std::string &answer, const char *path)
    {
        json_t *v = Parsed(answer);
        std::string s = JSON_getString(v, path, "<none>", nullptr);
        json_decref(v);
        return s;
    }
    static std::string MemberJSON(const std::string &answer, const char *path)
    {
        json_t *v = Parsed(answer);
        std::string s = Test_Compact(JSON_getObject(v, path));
        json_decref(v);
        return s;
    }

    void RegisterServices()
    {
        Service *plain = nullptr, *owners = nullptr;
        ASSERT_EQ(Services_Register(kPlainService, "Plain", "0000000", 1, &plain), 0);
        ASSERT_EQ(Services_Register(kOwnerService, "Owner's", "0000000", 1, &owners), 0);
        plain->configure = KeepSettings;
        owners->configure = KeepSettings;
        owners->ownerOnly = 1;
        ASSERT_EQ(Service_SetConfig(plain, json_pack("{s:s}", "user", "u")), 0);
        ASSERT_EQ(Service_SetConfig(owners, json_pack("{s:s}", "token", "owner-secret")), 0);
    }
    static std::string SettingsOf(const char *uuidText)
    {
        Service *service = nullptr;
        if (Services_Get(uuidText, &service) != 0 || !service)
            return "no service";
        json_t *settings = Service_GetConfig(service);
        std::string s = Test_Compact(settings);
        json_decref(settings);
        return s;
    }
};

// ---- "Discover" and "Hardware" ------------------------------------------------------------------

TEST_F(VeskCore_MethodsRouter, DiscoverAndHardwareAnswerEveryCallerAndHideTheOwnersMail)
{
    json_object_set_new(g_VeskCore.config, "location", json_string("Boiler room"));
    OpenCore();
    struct Row {
        Caller caller;
        const char *mail;
    };
    const Row rows[] = {{Owner, kOwnerMail}, {ShareHolder, kOwnerMail}, {Stranger, ""}, {Nobody, ""}};
    for (const Row &row : rows) {
        SCOPED_TRACE(kCallerNames[row.caller]);
        bool decrypted = false;
        const std::string discover = Ask(client, row.caller, "Discover", "{}", &decrypted);
        EXPECT_TRUE(decrypted) << "the answer travels encrypted";
        EXPECT_EQ(Code(discover), 0) << discover;
        EXPECT_EQ(Member(discover, "data/name"), "QTR05");
        EXPECT_EQ(Member(discover, "data/location"), "Boiler room");
        EXPECT_EQ(Member(discover, "data/ownership/state"), "verified");
        EXPECT_EQ(Member(discover, "data/ownership/owner"), kOwnerId);
        EXPECT_EQ(MemberJSON(discover, "data/ownership/owners"),
                  std::string("[{\"keyType\":2,\"mail\":\"") + row.mail +
                      "\",\"state\":\"verified\",\"uuid\":\"" + kOwnerId + "\"}]");

        const std::string hardware = Ask(client, row.caller, "Hardware");
        EXPECT_EQ(hardware,
                  "{\"code\":0,\"data\":{\"connection\":{\"cloud\":false,\"wifi\":false},\"hardware\":{\"pro\":false,"
                  "\"revision\":1,\"type\":\"a3d1e733-06cb-4741-8570-15393e262402\"},\"name\":\"QTR05\","
                  "\"software\":{\"channel\":\"stable\",\"ota\":false,\"tree\":\"software\",\"version\":132397}}}");
    }
    // Every request that reached ownership came through the encrypted
    // sub-session, and only the signers whose keys the unit holds verified.
    ASSERT_FALSE(s_Asked.empty());
    std::vector<std::string> signers;
    for (const Asked &a : s_Asked) {
        EXPECT_EQ(a.scope, 0);
        EXPECT_TRUE(a.aes);
        signers.push_back(a.validated ? a.signer : "-");
    }
    EXPECT_EQ(signers, (std::vector<std::string>{kOwnerId, kShareId, kStrangerId, "-"}));
}

// With the authentication server on the router the unit's authentication
// client gets its encrypted session, and "Hardware" says the cloud is there.
TEST_F(VeskCore_MethodsRouter, HardwareSaysWhenTheCloudIsThere)
{
    AuthKeys_InstallMaster();
    AuthKeys_WritePrivate(Auth_Client_DEFAULT_SERVERID);
    AuthServer &server = authServer;
    wComDevice *serverDevice = nullptr;
    const ComValue authNetwork = Value(std::string("UUID(") + Auth_Client_DEFAULT_NETWORK + ")");
    const ComValue serverId = Value(std::string("UUID(") + Auth_Client_DEFAULT_SERVERID + ")");
    ASSERT_EQ(CloudRouter_AddDevice(&router, &authNetwork, &serverId, &serverDevice), 0);
    authServing = true;
    ASSERT_EQ(AuthServer_Serve(&server, serverDevice), 0);
    AuthServer_TakePubKey(&server, &router.network);
    AuthKeys_Record record;
    record.id = Auth_Client_DEFAULT_SERVERID;
    record.signer = AuthKeys_MASTER_ID;
    record.keyType = 0;
    server.pubKeyRecord = AuthKeys_Bytes(record);

    OpenCore();
    EXPECT_EQ(MemberJSON(Ask(client, Nobody, "Hardware"), "data/connection"), "{\"cloud\":false,\"wifi\":false}");
    EXPECT_TRUE(RunUntil([] { return Auth_Client_IsOnline() == 1; }, 60000)) << Log();
    EXPECT_EQ(MemberJSON(Ask(client, Nobody, "Hardware"), "data/connection"), "{\"cloud\":true,\"wifi\":false}");
}

TEST_F(VeskCore_MethodsRouter, DiscoverOnAnUnownedUnit)
{
    ASSERT_EQ(OwnerTrust_Reset(), 0);
    json_object_del(g_VeskCore.config, "name");
    OpenCore();
    EXPECT_EQ(Ask(client, Nobody, "Discover"),
              "{\"code\":0,\"data\":{\"location\":\"\",\"name\":\"No name\",\"ownership\":{\"capabilities\":{"
              "\"multiOwner\":false,\"ownerAddOverSession\":false,\"resetRequiredForNewOwner\":true,"
              "\"transfer\":false,\"v\":1},\"deniedCerts\":0,\"owner\":\"\",\"owners\":[],\"state\":\"unowned\"}}}");
}

// ---- "Read" -------------------------------------------------------------------------------------------

TEST_F(VeskCore_MethodsRouter, ReadGivesOwnerOnlySettingsOnlyToTheOwner)
{
    RegisterServices();
    OpenCore();
    const std::string plainEntry = std::string("{\"config\":{\"user\":\"u\"},\"type\":\"") + kPlainService + "\"}";
    const std::string ownerEntry =
        std::string("{\"config\":{\"token\":\"owner-secret\"},\"type\":\"") + kOwnerService + "\"}";
    struct Row {
        Caller caller;
        std::string services;  // "" refused
    };
    const Row rows[] = {
        {Owner, "[" + plainEntry + "," + ownerEntry + "]"},
        {ShareHolder, "[" + plainEntry + "]"},
        {Stranger, ""},
        {Nobody, ""},
    };
    const std::string network = ComValue_ToString(&g_VeskCore.networkId);
    for (const Row &row : rows) {
        SCOPED_TRACE(kCallerNames[row.caller]);
        const std::string read = Ask(client, row.caller, "Read");
        if (row.services.empty()) {
            EXPECT_EQ(read, "{\"code\":-403}");
            continue;
        }
        EXPECT_EQ(read.substr(0, 18), "{\"code\":0,\"data\":{") << read;
        EXPECT_EQ(MemberJSON(read, "data/services_data"), row.services);
        EXPECT_EQ(Member(read, "data/network"), network);
        EXPECT_EQ(Member(read, "data/id"), kUnitId);
    }
    // On the wire the settings went out encrypted only.
    EXPECT_EQ(router.rx.find("owner-secret"), std::string::npos);
}

// ---- "Write" ------------------------------------------------------------------------------------------

TEST_F(VeskCore_MethodsRouter, WriteStoresWhatTheCallerMayAndNothingElse)
{
    RegisterServices();
    OpenCore();
    const std::string network = ComValue_ToString(&g_VeskCore.networkId);
    const char kOther[] = "UUID(66666666-7777-4888-9999-aaaaaaaaaaaa)";
    const std::string services = std::string("\"services_data\":[{\"type\":\"") + kPlainService +
                                 "\",\"config\":{\"user\":\"v\"}},{\"type\":\"" + kOwnerService +
                                 "\",\"config\":{\"token\":\"stolen\"}}]";
    struct Row {
        const char *name;
        Caller caller;
        std::string body;
        int code;
        const char *storedName;  // "name" in the file afterwards
    };
    const Row rows[] = {
        {"stranger", Stranger, "{\"name\":\"Stranger's\"}", -403, "\"QTR05\""},
        {"unsigned", Nobody, "{\"name\":\"Nobody's\"}", -403, "\"QTR05\""},
        {"share holder moves the unit", ShareHolder, std::string("{\"name\":\"X\",\"network\":\"") + kOther + "\"}",
         -403, "\"QTR05\""},
        {"share holder renumbers the unit", ShareHolder, "{\"index\":3}", -403, "\"QTR05\""},
        {"share holder", ShareHolder, "{\"name\":\"Hall\",\"rights\":\"u:*;rw\",\"owner\":\"x\"," + services + "}", 0,
         "\"Hall\""},
        // Read, change, write back: the identity as it is passes.
        {"share holder writes the identity back", ShareHolder,
         "{\"name\":\"Hall 2\",\"network\":\"" + network + "\",\"id\":\"" + kUnitId + "\"}", 0, "\"Hall 2\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = Test_ReadFile("config.json");
        const std::string answer = Ask(client, row.caller, "Write", row.body);
        EXPECT_EQ(Code(answer), row.code) << answer;
        if (row.code != 0) {
            EXPECT_EQ(answer, "{\"code\":-403}");
            EXPECT_EQ(Test_ReadFile("config.json"), before) << "nothing may be written";
        } else {
            EXPECT_EQ(Member(answer, "data/network"), network);
        }
        EXPECT_EQ(Stored("name"), std::string(row.storedName) + "\n");
    }
    // The share holder set the plain service's settings, not the owner's.
    EXPECT_EQ(SettingsOf(kPlainService), "{\"user\":\"v\"}");
    EXPECT_EQ(SettingsOf(kOwnerService), "{\"token\":\"owner-secret\"}");
    EXPECT_EQ(Count(std::string("Write: refused config for owner-gated service ") + kOwnerService), 1);
    for (const char *key : {"rights", "owner", "services_data"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Stored(key), "null\n");
    }
    EXPECT_EQ(StoredRights(), kRights);
    EXPECT_EQ(Stored("network"), "\"" + network + "\"\n");

    // The owner may move the unit and hand the owner-only service its settings.
    const std::string answer =
        Ask(client, Owner, "Write", std::string("{\"network\":\"") + kOther + "\"," + services + "}");
    EXPECT_EQ(Member(answer, "data/network"), kOther) << answer;
    EXPECT_EQ(Stored("network"), std::string("\"") + kOther + "\"\n");
    EXPECT_EQ(SettingsOf(kOwnerService), "{\"token\":\"stolen\"}");
}

// ---- "GetRights" and "SetRights" ----------------------------------------------------------------------

TEST_F(VeskCore_MethodsRouter, RightsAreTheOwnersAlone)
{
    OpenCore();
    auto answer = [](const std::string &text) {
        return "{\"code\":0,\"data\":{\"result\":0,\"rights\":\"" + text + "\"}}";
    };
    // The owner lets the stranger list, given with a prefix and in capitals.
    const std::string stranger = std::string(kStrangerId) + "#L!!!!;";
    const std::string upper = TrustOwners_Upper(stranger);
    const std::string set = "{\"rights\":\"U-" + upper + "\"}";
    struct Row {
        Caller caller;
        std::string get;
        std::string set;
    };
    const Row rows[] = {
        {Owner, answer(kRights), answer(stranger)},
        {ShareHolder, "{\"code\":-403}", "{\"code\":-403}"},
        {Stranger, "{\"code\":-403}", "{\"code\":-403}"},
        {Nobody, "{\"code\":-403}", "{\"code\":-403}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(kCallerNames[row.caller]);
        EXPECT_EQ(Ask(client, row.caller, "GetRights"), row.get);
        EXPECT_EQ(Ask(client, row.caller, "SetRights", set), row.set);
    }
    EXPECT_EQ(Ask(client, Owner, "SetRights", "{\"rights\":[1]}"), "{\"code\":-400,\"data\":\"rights is not a text\"}");
    EXPECT_EQ(Ask(client, Owner, "SetRights", "{\"rights\":\"" + std::string(kShareId) + "#LRWCd;\"}"),
              "{\"code\":0,\"data\":{\"error\":\"malformed\",\"result\":-1}}");
    EXPECT_EQ(StoredRights(), stranger);
    for (const Asked &a : s_Asked)
        EXPECT_EQ(a.scope, 1);

    // The list admits the stranger for ordinary use now, never for more.
    EXPECT_EQ(Code(Ask(client, Stranger, "Read")), 0);
    EXPECT_EQ(Ask(client, Stranger, "GetRights"), "{\"code\":-403}");
    // The stored list survives a restart of the ownership record.
    OwnerTrust_Dispose();
    ASSERT_EQ(OwnerTrust_Initialize(), 0);
    EXPECT_EQ(StoredRights(), stranger);
    EXPECT_EQ(Code(Ask(client, Owner, "GetRights")), 0);
}

TEST_F(VeskCore_MethodsRouter, AnUnknownMethodIsNamedSo)
{
    OpenCore();
    for (Caller caller : {Owner, Nobody}) {
        SCOPED_TRACE(kCallerNames[caller]);
        EXPECT_EQ(Ask(client, caller, "Reboot"), "{\"code\":-1,\"data\":\"Unknown method\"}");
        EXPECT_EQ(Ask(client, caller, "Network"), "{\"code\":-1,\"data\":\"Unknown method\"}");
    }
    EXPECT_TRUE(s_Asked.empty());
}

// Outside an encrypted sub-session the signature still says who asks, but
// the services' settings never leave the unit in plain.
TEST_F(VeskCore_MethodsRouter, OutsideASubSessionNoSettingsGoOutInPlain)
{
    RegisterServices();
    Open(client, g_VeskCore.networkId, kClientId);
    bool decrypted = true;
    const std::string read = Ask(client, Owner, "Read", "{}", &decrypted);
    EXPECT_FALSE(decrypted);
    EXPECT_EQ(Member(read, "data/name"), "QTR05") << read;
    EXPECT_EQ(MemberJSON(read, "data/services_data"), "none") << read;
    EXPECT_EQ(router.rx.find("owner-secret"), std::string::npos);

    EXPECT_EQ(Ask(client, Nobody, "Read"), "{\"code\":-403}");
    EXPECT_EQ(Ask(client, Nobody, "Write", "{\"name\":\"Plain\"}"), "{\"code\":-403}");
    EXPECT_EQ(Ask(client, Nobody, "GetRights"), "{\"code\":-403}");
    const std::string discover = Ask(client, Nobody, "Discover");
    EXPECT_EQ(Member(discover, "data/ownership/owner"), kOwnerId) << discover;
    EXPECT_EQ(discover.find(kOwnerMail), std::string::npos) << discover;
    EXPECT_EQ(Stored("name"), "\"QTR05\"\n");
    for (const Asked &a : s_Asked)
        EXPECT_FALSE(a.aes);
}

// ---- the sessions spawned from the core -----------------------------------------------------------------

// Grants, revocations and a key rotation reach the shares through the
// owner-trust session, each record carrying its owner's signature (made by
// openssl with the owner's key); a grant admits its recipient at scope 0
// until it is revoked.
TEST_F(VeskCore_MethodsRouter, SharesAreGrantedRevokedAndRotatedThroughTheOwnerTrustSession)
{
    if (!KeyPeer_HaveOpenssl())
        TEST_PEER_MISSING() << "the openssl command is not installed (Debian package: openssl)";
    ASSERT_EQ(OwnerTrust_SetSharesRegion(nullptr, 0), 0);
    AuthKeys_InstallMaster();
    TrustOwners_WriteIdentity(kStrangerId, "friend@x.org");
    const CertPeer_Key owner = CertPeer_FromUnitKey("owner-e2e", AuthKeys_Private(kOwnerId)->unlocked);
    const uuid recipient = TrustOwners_Id(kStrangerId);
    EXPECT_EQ(OwnerTrust_Authorize(&recipient, 0), 0);

    OpenSpawned("STRING(OwnerTrust)");
    auto record = [](const char *key, const SharePeer_Bytes &bytes, const char *cmd = nullptr) {
        std::string body = "{";
        if (cmd)
            body += std::string("\"cmd\":\"") + cmd + "\",";
        return body + "\"" + key + "\":\"" + SharePeer_UrlSafe(bytes) + "\"}";
    };
    SharePeer_Grant g;
    g.grantId = "6a000000-0000-4000-8000-000000000001";
    g.device = kUnitId;
    g.recipient = kStrangerId;
    g.mail = "friend@x.org";
    g.signer = &owner;
    EXPECT_EQ(Ask(client, Nobody, "share", record("grant", SharePeer_GrantBytes(g), "install")),
              "{\"code\":0,\"data\":{\"result\":0}}");
    EXPECT_EQ(OwnerTrust_Authorize(&recipient, 0), 1) << "the grant admits its recipient";
    EXPECT_EQ(OwnerTrust_Authorize(&recipient, 1), 0);
    EXPECT_EQ(Ask(client, Stranger, "share", "{\"cmd\":\"list\"}"), "{\"code\":-403}");
    const std::string list = Ask(client, Owner, "share", "{\"cmd\":\"list\"}");
    EXPECT_EQ(Code(list), 0);
    EXPECT_NE(list.find(std::string("\"enrolled\":true,\"expiresAt\":0,\"grantId\":\"") + g.grantId +
                        "\",\"issuedAt\":0,\"mail\":\"friend@x.org\",\"mailVerified\":true,\"recipient\":\"" +
                        kStrangerId + "\",\"scope\":1"),
              std::string::npos)
        << list;

    SharePeer_Revoke one;
    one.device = kUnitId;
    one.grantId = g.grantId;
    one.signer = &owner;
    EXPECT_EQ(Ask(client, Nobody, "share", record("instruction", SharePeer_RevokeBytes(one), "revoke")),
              "{\"code\":0,\"data\":{\"result\":0}}");
    EXPECT_EQ(OwnerTrust_Authorize(&recipient, 0), 0) << "revoked";

    g.grantId = "6a000000-0000-4000-8000-000000000002";
    ASSERT_EQ(Code(Ask(client, Nobody, "share", record("grant", SharePeer_GrantBytes(g), "install"))), 0);
    EXPECT_EQ(OwnerTrust_Authorize(&recipient, 0), 1);
    SharePeer_Revoke all;
    all.device = kUnitId;
    all.epoch = 1;
    all.signer = &owner;
    EXPECT_EQ(Ask(client, Nobody, "share", record("instruction", SharePeer_RevokeBytes(all), "revoke")),
              "{\"code\":0,\"data\":{\"result\":0}}");
    EXPECT_EQ(OwnerTrust_Share_Count(), 0);
    EXPECT_EQ(OwnerTrust_Share_GetEpoch(), 1u);
    EXPECT_EQ(OwnerTrust_Authorize(&recipient, 0), 0);

    // The owner rotates its key: the new one (unsigned) lands pending.
    SharePeer_Transfer t;
    t.device = kUnitId;
    t.newOwnerId = kOwnerId;
    t.newOwnerMail = kOwnerMail;
    const std::string newKey = TrustOwners_Blob({kOwnerId, kCoOwnerId, "", kOwnerMail});
    t.key.assign(newKey.begin(), newKey.end());
    t.signer = &owner;
    EXPECT_EQ(Ask(client, Nobody, "transfer", record("grant", SharePeer_TransferBytes(t))),
              "{\"code\":0,\"data\":{\"result\":0}}");
    EXPECT_EQ(OwnerTrust_GetState(), 1);
    const uuid ownerId = TrustOwners_Id(kOwnerId);
    ComKey *pinned = OwnerTrust_GetPinnedSignerKey(&ownerId);
    ASSERT_NE(pinned, nullptr);
    uint8_t a[600], b[600];
    uint32_t la = 0, lb = 0;
    ASSERT_EQ(ComKey_ToBytes(pinned, ComKey_Export_Public, a, sizeof a, &la), 0);
    ASSERT_EQ(ComKey_ToBytes(AuthKeys_Private(kCoOwnerId)->unlocked, ComKey_Export_Public, b, sizeof b, &lb), 0);
    EXPECT_EQ(std::string((char *)a, la), std::string((char *)b, lb)) << "the new key is pinned";
    ASSERT_EQ(ComPublicKey_SetMasterRecord(nullptr, 0), 0);
}


// The service registry: listing is ordinary use, switching a service off or
// on is for a verified owner.
TEST_F(VeskCore_MethodsRouter, ServicesAreSwitchedOnlyByAVerifiedOwner)
{
    ASSERT_EQ(TrustOwners_AddPending(kCoOwnerId), 0);
    RegisterServices();
    OpenSpawned("STRING(Services)");
    const std::string id = std::string("{\"id\":\"") + kPlainService + "\"}";
    struct Row {
        Caller caller;
        int list;
        std::string disable;
    };
    const Row rows[] = {
        {ShareHolder, 0, "{\"code\":-403}"},
        {CoOwner, 0, "{\"code\":-403}"},
        {Stranger, -403, "{\"code\":-403}"},
        {Nobody, -403, "{\"code\":-403}"},
        {Owner, 0, std::string("{\"code\":0,\"data\":{\"enabled\":false,\"id\":\"") + kPlainService + "\"}}"},
    };
    Service *plain = nullptr;
    ASSERT_EQ(Services_Get(kPlainService, &plain), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(kCallerNames[row.caller]);
        EXPECT_EQ(Code(Ask(client, row.caller, "list")), row.list);
        EXPECT_EQ(plain->enabled, 1);
        EXPECT_EQ(Ask(client, row.caller, "disable", id), row.disable);
    }
    EXPECT_EQ(plain->enabled, 0);
    EXPECT_EQ(Ask(client, ShareHolder, "enable", id), "{\"code\":-403}");
    EXPECT_EQ(plain->enabled, 0);
    EXPECT_EQ(Code(Ask(client, Owner, "enable", id)), 0);
    EXPECT_EQ(plain->enabled, 1);
}

// The log stream serves whoever may use the unit.
TEST_F(VeskCore_MethodsRouter, TheLogStreamAnswersOwnersAndShareHolders)
{
    ASSERT_EQ(TrustOwners_AddPending(kCoOwnerId), 0);
    VLog_Sink_WCom_Initialize(VLOG_TRC);
    ASSERT_EQ(VLog_Sink_WCom_Start(), 0);
    OpenSpawned("STRING(VLog)");
    for (Caller caller : {Owner, ShareHolder, CoOwner, Stranger, Nobody}) {
        SCOPED_TRACE(kCallerNames[caller]);
        const bool allowed = caller == Owner || caller == ShareHolder || caller == CoOwner;
        EXPECT_EQ(Code(Ask(client, caller, "status")), allowed ? 0 : -403);
    }
    VLog_Sink_WCom_Dispose();
}

// The remote shell is owner administration.
TEST_F(VeskCore_MethodsRouter, TheRemoteShellIsForAVerifiedOwnerOnly)
{
    ASSERT_EQ(TrustOwners_AddPending(kCoOwnerId), 0);
    ASSERT_EQ(Bash_Init(), 0);
    OpenSpawned("STRING(BASH)");
    for (Caller caller : {ShareHolder, CoOwner, Stranger, Nobody}) {
        SCOPED_TRACE(kCallerNames[caller]);
        EXPECT_EQ(Ask(client, caller, "run", "{\"cmd\":\"touch ran\"}"), "{\"code\":-403}");
    }
    // The owner passes; without a command nothing runs.
    EXPECT_EQ(Ask(client, Owner, "run", "{}"), "{\"code\":1,\"data\":{\"error\":\"Missing 'cmd' parameter\"}}");
    EXPECT_FALSE(fs::exists("ran"));
    Bash_Dispose();
}

// ---- the points API ----------------------------------------------------------------------------------

// A device model of the test's own: create makes one point per entry of
// data["points"]; nothing else is kept.
int PointsModelCreate(VirtualModel *, void *, json_t *data, VirtualDevice *device)
{
    size_t i;
    json_t *definition;
    json_array_foreach(json_object_get(data, "points"), i, definition)
        (void)VirtualDevice_CreatePoint(device, json_deep_copy(definition), nullptr);
    return 0;
}
int PointsModelDestroy(void *, const char *)
{
    return 0;
}

const char kPointsDevice[] = "d0d0d0d0-0000-4000-8000-0000000000d1";

// Every method of the points API, asked by everyone who may use the unit and
// by those who may not. A caller's own device and process are made and
// removed again by its rows, so each caller finds the unit as the first did.
TEST_F(VeskCore_MethodsRouter, ThePointsApiServesWhoMayUseTheUnitAndChangesNothingForOthers)
{
    std::error_code ec;
    fs::remove_all("virtual", ec);
    ASSERT_EQ(OwnerTrust_Rights_SetString((std::string(kRights) + kRightsId + "#LR!!!;").c_str()), 0);
    ASSERT_EQ(VirtualManager_Initialize(), 0) << Log();
    VirtualModel *model = VirtualManager_RegisterModel(nullptr, "device", "TEST", "Test device");
    ASSERT_NE(model, nullptr);
    model->create = PointsModelCreate;
    model->destroy = PointsModelDestroy;
    json_t *doc = json_pack("{s:s,s:s,s:{s:[{s:s,s:i,s:i,s:s},{s:s,s:i,s:i,s:s},{s:s,s:i,s:i,s:s,s:s}]}}", "id",
                            kPointsDevice, "name", "Boiler", "data", "points", "name", "Out", "direction", 1, "type",
                            10, "value", "FLOAT(20.0)", "name", "In", "direction", 0, "type", 10, "value",
                            "FLOAT(20.0)", "name", "Button", "direction", 0, "type", 9, "pulse", "BOOL(true)",
                            "default", "BOOL(false)");
    VirtualDevice *device = nullptr;
    ASSERT_EQ(VirtualManager_CreateDevice("TEST", doc, &device), 0);
    json_decref(doc);
    OpenSpawned("STRING(VirtualDevice)");

    // Placeholders of a caller's rows: $N its number, $NEW its device, $PROC
    // its process.
    struct Row {
        const char *method;
        std::string body;
        std::string answer;  // "code N": only the code is compared
    };
    const std::string dev = kPointsDevice;
    const std::string out = "\"" + dev + ".Out\"";
    const Row rows[] = {
        {"list", "{}", "code 0"},
        {"heartbeat", "{\"hash\":\"0\"}", "code 0"},
        {"points", "{\"cmd\":\"get\"}",
         "{\"code\":0,\"data\":[{\"id\":\"" + dev + "\",\"name\":\"Out\"},{\"id\":\"" + dev +
             "\",\"name\":\"In\"},{\"id\":\"" + dev + "\",\"name\":\"Button\"}]}"},
        {"point", "{\"cmd\":\"list\",\"id\":\"" + dev + "\"}", "code 0"},
        {"point", "{\"cmd\":\"write\",\"id\":" + out + ",\"value\":\"FLOAT($N)\"}",
         "{\"code\":0,\"data\":{\"value\":\"FLOAT($N.00)\"}}"},
        {"point", "{\"cmd\":\"get\",\"id\":" + out + "}", "code 0"},
        {"point", "{\"cmd\":\"set\",\"id\":" + out + ",\"settings\":{\"by\":$N}}",
         "{\"code\":0,\"data\":{\"settings\":{\"by\":$N},\"value\":\"FLOAT($N.00)\"}}"},
        {"point", "{\"cmd\":\"pulse\",\"id\":\"" + dev + ".Button\"}", "code 0"},
        {"connect", "{\"src\":" + out + ",\"dst\":\"" + dev + ".In\"}", "{\"code\":0,\"data\":{}}"},
        {"disconnect", "{\"src\":" + out + ",\"dst\":\"" + dev + ".In\"}", "{\"code\":0,\"data\":{}}"},
        {"model", "{\"cmd\":\"list\"}", "code 0"},
        {"model", "{\"cmd\":\"get\",\"model\":\"TEST\"}",
         "{\"code\":0,\"data\":{\"model\":\"TEST\",\"name\":\"Test device\",\"type\":\"device\"}}"},
        {"create", "{\"model\":\"TEST\",\"id\":\"$NEW\",\"name\":\"n$N\",\"data\":{\"points\":[]}}",
         "{\"code\":0,\"data\":{\"id\":\"$NEW\",\"model\":\"TEST\",\"name\":\"n$N\",\"points\":[],"
         "\"type\":\"device\"}}"},
        {"get", "{\"id\":\"$NEW\",\"type\":\"device\"}", "code 0"},
        {"set", "{\"id\":\"$NEW\",\"data\":{\"points\":[]},\"bindings\":{}}", "{\"code\":0,\"data\":{}}"},
        {"commit", "{\"id\":\"$NEW\"}", "{\"code\":0,\"data\":{}}"},
        {"get", "{\"id\":\"$NEW\"}", "{\"code\":0,\"data\":{\"commited\":true,\"points\":[]}}"},
        {"reset", "{\"id\":\"$NEW\"}", "{\"code\":-5}"},
        {"resetStatus", "{\"id\":\"$NEW\"}", "{\"code\":-5}"},
        {"firmwareStatus", "{\"id\":\"$NEW\"}", "{\"code\":-5}"},
        {"firmwareStart", "{\"id\":\"$NEW\"}", "{\"code\":-5}"},
        {"installSensor", "{\"id\":\"$NEW\",\"name\":\"pt\",\"curve\":{}}", "{\"code\":-5}"},
        {"deleteSensor", "{\"id\":\"$NEW\",\"name\":\"pt\"}", "{\"code\":-5}"},
        {"get", "{\"id\":\"d0d0d0d0-0000-4000-8000-0000000000ff\"}", "{\"code\":-2}"},
        {"scan", "{}", "{\"code\":0,\"data\":{\"devices\":[],\"done\":true}}"},
        {"processSave",
         "{\"process\":{\"v\":1,\"id\":\"$PROC\",\"name\":\"p\",\"rev\":1,\"blocks\":[]}}",
         "{\"code\":0,\"data\":{\"rev\":1}}"},
        {"processList", "{}", "code 0"},
        {"processGet", "{\"id\":\"$PROC\"}",
         "{\"code\":0,\"data\":{\"blocks\":[],\"id\":\"$PROC\",\"name\":\"p\",\"rev\":1,\"v\":1}}"},
        {"processDelete", "{\"id\":\"$PROC\",\"rev\":2,\"tombstone\":false}", "{\"code\":0,\"data\":{}}"},
        {"delete", "{\"id\":\"$NEW\"}", "{\"code\":0,\"data\":{}}"},
        {"noSuchMethod", "{}", "no reply"},
        {"value", "{\"key\":\"x\"}", "no reply"},
    };
    auto fill = [](std::string text, int n) {
        char id[40];
        const std::pair<const char *, std::string> marks[] = {
            {"$NEW", (std::snprintf(id, sizeof id, "d0d0d0d0-0000-4000-8000-0000000000%02x", n), id)},
            {"$PROC", std::string("0f000000-0000-4000-8000-0000000000") + (n < 10 ? "0" : "") + std::to_string(n)},
            {"$N", std::to_string(n)}};
        for (const auto &[mark, value] : marks)
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, std::strlen(mark), value);
        return text;
    };
    auto files = [] {
        std::vector<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator("virtual"))
            names.push_back(e.path().string() + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0));
        std::sort(names.begin(), names.end());
        return names;
    };
    VirtualManager *m = g_VirtualManager;
    int n = 1;
    for (Caller caller : {Owner, ShareHolder, RightsEntry}) {
        for (const Row &row : rows) {
            const std::string body = fill(row.body, n), expected = fill(row.answer, n);
            SCOPED_TRACE(std::string(kCallerNames[caller]) + " " + row.method + " " + body);
            const bool silent = expected == "no reply";
            const std::string answer = Ask(client, caller, row.method, body, nullptr, silent ? 500 : 5000);
            if (expected.rfind("code ", 0) == 0)
                EXPECT_EQ(Code(answer), std::stoi(expected.substr(5))) << answer;
            else
                EXPECT_EQ(answer, expected);
        }
        EXPECT_NE(m->activityTime, 0u);
        n++;
    }
    EXPECT_EQ(m->devices.count, 1u);

    // Who may not use the unit is refused everything, and nothing changes:
    // not a file, not a value, not even the client's activity.
    const std::vector<std::string> filesBefore = files();
    const uint64_t activity = m->activityTime, heartbeat = m->heartbeatTime;
    VirtualPoint *outPoint = nullptr;
    ASSERT_EQ(VirtualDevice_GetPoint(device, "Out", &outPoint), 0);
    const std::string valueBefore = ComValue_ToString(&outPoint->received);
    for (Caller caller : {Stranger, Nobody}) {
        for (const Row &row : rows) {
            const std::string body = fill(row.body, n);
            SCOPED_TRACE(std::string(kCallerNames[caller]) + " " + row.method + " " + body);
            const bool value = std::string(row.method) == "value";
            EXPECT_EQ(Ask(client, caller, row.method, body, nullptr, value ? 500 : 5000),
                      value ? "no reply" : "{\"code\":-403}");
        }
    }
    EXPECT_EQ(files(), filesBefore);
    EXPECT_EQ(m->activityTime, activity);
    EXPECT_EQ(m->heartbeatTime, heartbeat);
    EXPECT_EQ(ComValue_ToString(&outPoint->received), valueBefore);
    EXPECT_EQ(m->devices.count, 1u);
    VirtualManager_Dispose();
}

// The week schedules' session, for the owner, a share holder and a
// stranger: a real schedule made, written, read, listed and deleted through
// the encrypted sub-session; who may not use the unit gets -403 and no body,
// and its files stay as they were.
TEST_F(VeskCore_MethodsRouter, WeekSchedulesAreEditedByWhoMayUseTheUnit)
{
    std::error_code ec;
    fs::remove_all("Schedules", ec);
    ASSERT_EQ(wSchedulesV2_InitializeGlobal(), 0) << Log();
    ASSERT_NE(g_wSchedulesV2->session, nullptr);
    OpenSpawned("STRING(wSchedulesV2)");
    const std::string item = R"({"uuid":"0000000a-0000-4000-8000-000000000001","title":"Gym","startDate":"2025-01-01",)"
                             R"("repeat":{"type":"week","days":["mon"],"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[]}})";
    int n = 1;
    for (Caller caller : {Owner, ShareHolder}) {
        SCOPED_TRACE(kCallerNames[caller]);
        const std::string id = "0d0d0d0d-0000-4000-8000-00000000000" + std::to_string(n++);
        EXPECT_EQ(Ask(client, caller, "discover"), R"({"code":0,"data":{"name":"wSchedulesV2","version":2}})");
        EXPECT_EQ(Ask(client, caller, "create", R"({"uuid":")" + id + R"(","name":"Hall","outputs":["Fan"]})"),
                  R"({"code":0,"data":{"name":"Hall","uuid":")" + id + R"("}})");
        EXPECT_EQ(Ask(client, caller, "write", R"({"uuid":")" + id + R"(","version":2,"name":"Gym","items":[)" + item + "]}"),
                  R"({"code":0,"data":{}})");
        EXPECT_EQ(Member(Ask(client, caller, "read", R"({"uuid":")" + id + R"("})"), "data/name"), "Gym");
        EXPECT_EQ(MemberJSON(Ask(client, caller, "item.events",
                                 R"({"uuid":")" + id + R"(","from":"2025-06-01","to":"2025-06-03"})"),
                             "data"),
                  R"([{"events":[{"end":"2025-06-02 10:00:00","start":"2025-06-02 08:00:00"}],"title":"Gym",)"
                  R"("uuid":"0000000a-0000-4000-8000-000000000001"}])");
        EXPECT_EQ(Code(Ask(client, caller, "list")), 0);
        EXPECT_EQ(Ask(client, caller, "delete", R"({"uuid":")" + id + R"("})"), R"({"code":0,"data":{}})");
        EXPECT_EQ(Ask(client, caller, "delete", R"({"uuid":")" + id + R"("})"),
                  R"({"code":-2,"data":"Schedule not found"})");
    }
    EXPECT_EQ(Code(Ask(client, Owner, "create", R"({"uuid":"0d0d0d0d-0000-4000-8000-000000000009","name":"Kept"})")), 0);
    const std::string before = Test_ReadFile("Schedules/0d0d0d0d-0000-4000-8000-000000000009.json");
    for (Caller caller : {Stranger, Nobody}) {
        SCOPED_TRACE(kCallerNames[caller]);
        for (const char *method : {"discover", "list", "read", "write", "delete", "create"})
            EXPECT_EQ(Ask(client, caller, method,
                          R"({"uuid":"0d0d0d0d-0000-4000-8000-000000000009","version":2,"name":"Taken","items":[]})"),
                      "{\"code\":-403}")
                << method;
    }
    EXPECT_EQ(Test_ReadFile("Schedules/0d0d0d0d-0000-4000-8000-000000000009.json"), before);
    EXPECT_EQ(g_wSchedulesV2->schedules.count, 1);
    wSchedulesV2_DisposeGlobal();
}

// The alarm store's session, for the owner, a share holder and a stranger:
// a latched alarm listed, read, signed, unsigned, blocked and unblocked
// through the encrypted sub-session; who may not use the unit gets -403 and
// no body, and the alarm's file stays as it was.
TEST_F(VeskCore_MethodsRouter, AlarmsAreSignedByWhoMayUseTheUnit)
{
    std::error_code ec;
    fs::remove_all("alarms", ec);
    fs::create_directories("alarms");
    ASSERT_TRUE(Test_WriteFile("alarms/hot.alarm", R"({"id":"hot","title":"Hot","state":true,"alarming":true,"counter":2})"));
    ASSERT_EQ(Alarms_Initialize(), 0) << Log();
    ASSERT_NE(g_Alarms->session, nullptr);
    OpenSpawned("STRING(ALARMS)");
    for (Caller caller : {Owner, ShareHolder}) {
        SCOPED_TRACE(kCallerNames[caller]);
        // The owner's sign set the counter back to 0.
        EXPECT_EQ(Ask(client, caller, "list"),
                  std::string(R"({"code":0,"data":[{"aid":0,"alarming":true,"blocked":false,"counter":)") +
                      (caller == Owner ? "2" : "0") + R"(,"id":"hot","priority":0,"signed":false,"title":"Hot"}]})");
        EXPECT_EQ(Ask(client, caller, "sign", R"({"id":"hot"})"), R"({"code":0,"data":{"ok":true}})");
        EXPECT_EQ(MemberJSON(Ask(client, caller, "read", R"({"id":"hot"})"), "data/signed"), "true");
        for (const char *method : {"unsign", "block", "unblock"})
            EXPECT_EQ(Ask(client, caller, method, R"({"id":"hot"})"), R"({"code":0,"data":{"ok":true}})") << method;
        EXPECT_EQ(Ask(client, caller, "read", R"({"id":"cold"})"), R"({"code":-1,"data":"Definition not found"})");
    }
    Alarms_SaveDirtyDefinitions();
    const std::string before = Test_ReadFile("alarms/hot.alarm");
    for (Caller caller : {Stranger, Nobody}) {
        SCOPED_TRACE(kCallerNames[caller]);
        for (const char *method : {"list", "read", "write", "delete", "sign", "unsign", "block", "unblock"})
            EXPECT_EQ(Ask(client, caller, method, R"({"id":"hot","title":"Taken"})"), "{\"code\":-403}") << method;
    }
    Alarms_SaveDirtyDefinitions();
    EXPECT_EQ(Test_ReadFile("alarms/hot.alarm"), before);
    EXPECT_NE(Alarms_FindDefinition("hot"), nullptr);
    Alarms_Dispose();
}

// The service "Calendar" behind the router: a signed owner's commit of
// several operations is one transaction that the calendar's control state
// (what the booking block reads on its next tick) follows; files, read,
// connect and sync answer; a stranger is refused by the service framework
// and changes nothing.
json_t *CalendarProviders(void)
{
    return json_pack("[{s:s,s:s,s:s}]", "id", "rooms", "name", "Rooms", "url", "https://rooms.example");
}
int CalendarSync(DeviceCalendar *)
{
    return 0;
}

TEST_F(VeskCore_MethodsRouter, CalendarCommitsComeThroughAsOneTransaction)
{
    std::error_code ec;
    fs::remove_all("calendars", ec);
    fs::remove_all("virtual", ec);
    ASSERT_EQ(DeviceCalendarService_Initialize(), 0) << Log();
    // A logic application whose booking block follows the calendar of its
    // uuid, with its outputs on points of the application's device.
    const char *id = "c0ffee00-1111-4222-8333-444444444444";
    const char *app = "a9900000-0000-4000-8000-000000000001";
    ASSERT_EQ(VirtualManager_Initialize(), 0) << Log();
    ASSERT_EQ(LogicsService_Initialize(), 0) << Log();
    json_t *doc = json_loads((std::string(R"({"version": 3, "id": ")") + app + R"(", "name": "Hall", "block": [
        {"id": 1, "type": 802, "uuid": ")" + id + R"(", "constant": {"Name": "Hall"}},
        {"id": 2, "type": 5, "uuid": "00000000-0000-4000-8000-000000000002", "constant": {"Scope": 3, "Name": "Setpoint"},
         "input": [{"type": "DEC", "name": "Input", "output": "Value", "block": 1}]},
        {"id": 3, "type": 3, "uuid": "00000000-0000-4000-8000-000000000003", "constant": {"Scope": 3, "Name": "Booked"},
         "input": [{"type": "BOOL", "name": "Input", "output": "Active", "block": 1}]},
        {"id": 4, "type": 5, "uuid": "00000000-0000-4000-8000-000000000004", "constant": {"Scope": 3, "Name": "ToEnd"},
         "input": [{"type": "DEC", "name": "Input", "output": "TTEND", "block": 1}]}]})").c_str(), 0, nullptr);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(LogicsService_RegisterLogic(app, "Hall", doc), 0) << Log();
    json_decref(doc);
    const uint8_t clockWasSet = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    auto point = [&](const char *name) {
        VirtualPoint *p = nullptr;
        ComValue v{};
        if (VirtualManager_GetPoint((std::string(app) + "." + name).c_str(), &p) != 0 || VirtualPoint_PeekValue(p, &v) != 0)
            return -99.0;
        return ComValue_ToDouble(&v);
    };
    DeviceCalendar *calendar = nullptr;
    ASSERT_TRUE(RunUntil([&] { return (calendar = DeviceCalendarService_Find(id)) != nullptr; }, 5000))
        << "the block opens its calendar on a tick" << Log();
    ASSERT_TRUE(RunUntil([] { return g_DeviceCalendar->service->running != 0; }, 5000)) << Log();
    OpenSpawned((std::string("UUID(") + DeviceCalendarService_UUID + ")").c_str());
    g_DeviceCalendarService_ProvidersHook = CalendarProviders;
    g_DeviceCalendar_SyncHook = CalendarSync;
    auto ics = [](const char *uid, const char *start) {
        json_t *s = json_string((std::string("BEGIN:VEVENT\r\nUID:") + uid + "\r\nDTSTART:" + start +
                                 "\r\nDTEND:20300101T000000Z\r\nSUMMARY:Booked\r\nX-VESK-HEAT:21\r\nEND:VEVENT\r\n")
                                    .c_str());
        const std::string q = Test_Compact(s);
        json_decref(s);
        return q;
    };
    const std::string commit = std::string(R"({"id":")") + id + R"(","txid":"owner:1","ops":[)" +
                               R"({"op":"put","name":"a.ics","ics":)" + ics("a", "20250101T000000Z") + "}," +
                               R"({"op":"put","name":"b.ics","ics":)" + ics("b", "20250102T000000Z") + "}," +
                               R"({"op":"remove","name":"z.ics"}]})";
    const std::string files = std::string(R"({"id":")") + id + "\"}";
    for (Caller caller : {Stranger, Nobody}) {
        SCOPED_TRACE(kCallerNames[caller]);
        EXPECT_EQ(Ask(client, caller, "commit", commit), "{\"code\":-403}");
        EXPECT_EQ(Ask(client, caller, "files", files), "{\"code\":-403}");
    }
    EXPECT_EQ(calendar->revision, 0u);
    EXPECT_EQ(point("Booked"), 0.0);
    const std::string answer = Ask(client, Owner, "commit", commit);
    EXPECT_EQ(Code(answer), 0) << answer;
    EXPECT_EQ(MemberJSON(answer, "data/revision"), "1") << "three operations, one revision";
    EXPECT_EQ(calendar->revision, 1u);
    // The block follows on its next tick: booked, the booked heat, the time
    // to the chain's end.
    ASSERT_TRUE(RunUntil([&] { return point("Booked") == 1.0; }, 3000)) << Log();
    EXPECT_EQ(point("Setpoint"), 21.0);
    const double toEnd = point("ToEnd");
    EXPECT_NEAR(toEnd, (1893456000000.0 - (double)SystemTimeMS(nullptr)) / 1000.0, 5.0) << "until 2030";
    // The same txid again: the earlier revision, nothing changes.
    EXPECT_EQ(MemberJSON(Ask(client, Owner, "commit", commit), "data/revision"), "1");
    // The other methods, for a share holder too.
    EXPECT_EQ(Code(Ask(client, ShareHolder, "files", files)), 0);
    const std::string read = Ask(client, ShareHolder, "read", files);
    EXPECT_EQ(MemberJSON(read, "data/next"), "null") << read;
    EXPECT_NE(MemberJSON(read, "data/files").find(R"("name":"b.ics")"), std::string::npos) << read;
    const std::string connect = std::string(R"({"id":")") + id + R"(","provider":"rooms",)"
                                R"("customer":"0c000000-0000-4000-8000-000000000001","resources":["0e000000-0000-4000-8000-000000000001"]})";
    EXPECT_EQ(Code(Ask(client, Owner, "connect", connect)), 0);
    EXPECT_EQ(MemberJSON(Ask(client, Owner, "sync", files), "data"), R"({"inFlight":0,"queued":1})");
    EXPECT_EQ(Ask(client, Stranger, "disconnect", files), "{\"code\":-403}");
    EXPECT_NE(calendar->bas, nullptr);
    g_DeviceCalendarService_ProvidersHook = nullptr;
    g_DeviceCalendar_SyncHook = nullptr;
    LogicsService_Dispose();
    DeviceCalendarService_Dispose();
    VirtualManager_Dispose();
    g_SystemTimeMS_IsSet = clockWasSet;
}

// ---- home network -----------------------------------------------------------------------------------------

TEST_F(VeskCore_MethodsRouter, HomeNetworkTellsTheNetworkOnlyInsideAnEncryptedSubSession)
{
    Open(homeClient, unit, kHomeClientId);
    // In plain the home network says nothing at all.
    EXPECT_EQ(Ask(homeClient, ShareHolder, "Network", "{}", nullptr, 3000), "no reply");
    EXPECT_TRUE(s_Asked.empty());

    ASSERT_TRUE(Encrypt(homeClient)) << Log();
    EXPECT_EQ(g_VeskCore.homeSession->session->peerSessions.count, 1u);
    const std::string network = ComValue_ToString(&g_VeskCore.networkId);
    struct Row {
        Caller caller;
        const char *method;
        std::string answer;
    };
    const Row rows[] = {
        {Owner, "Network", "{\"code\":0,\"data\":{\"network\":\"" + network + "\"}}"},
        {ShareHolder, "Network", "{\"code\":0,\"data\":{\"network\":\"" + network + "\"}}"},
        {Stranger, "Network", "{\"code\":-403}"},
        {Nobody, "Network", "{\"code\":-403}"},
        // The home session is only a signpost.
        {Owner, "Read", "{\"code\":-1,\"data\":\"Unknown method\"}"},
        {Owner, "Discover", "{\"code\":-1,\"data\":\"Unknown method\"}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(kCallerNames[row.caller]) + " " + row.method);
        bool decrypted = false;
        EXPECT_EQ(Ask(homeClient, row.caller, row.method, "{}", &decrypted), row.answer) << Log();
        EXPECT_TRUE(decrypted);
    }
    EXPECT_EQ(Count("no live encrypted spawn"), 0);
    for (const Asked &a : s_Asked) {
        EXPECT_EQ(a.scope, 0);
        EXPECT_TRUE(a.aes);
    }
}

}  // namespace

// A member of the first element of an answer's "data" array, as JSON.
std::string FirstOf(const std::string &answer, const char *key)
{
    json_t *v = json_loads(answer.c_str(), 0, nullptr);
    std::string s = Test_Compact(json_object_get(json_array_get(json_object_get(v, "data"), 0), key));
    json_decref(v);
    return s;
}

// The service "Metrics" behind the router: an owner creates, lists, reads,
// updates and deletes a metric (its file follows); a share holder reads;
// a stranger is refused by the service framework and changes nothing.
TEST_F(VeskCore_MethodsRouter, MetricsAreManagedBehindTheRouter)
{
    std::error_code ec;
    fs::remove_all("metrics", ec);
    ASSERT_EQ(TimeSeriesRegistry_Initialize(), 0);
    ASSERT_EQ(VirtualManager_Initialize(), 0) << Log();
    ASSERT_EQ(MetricsService_Initialize(), 0) << Log();
    Service *service = g_MetricsService->service;
    ASSERT_EQ(Service_Enable(service), 0);
    ASSERT_NE(g_MetricsService->engine, nullptr);
    OpenSpawned((std::string("UUID(") + MetricsService_UUID + ")").c_str());

    const std::string created = Ask(client, Owner, "create",
                                    R"({"name":"Energy","sources":[{"id":"a","source":"5e000000-0000-4000-8000-000000000001"}],)"
                                    R"x("expression":"delta(a)","startTime":1767225600000})x");
    ASSERT_EQ(Code(created), 0) << created;
    EXPECT_EQ(MemberJSON(created, "data/ok"), "true") << created;
    const std::string id = Member(created, "data/id");
    ASSERT_EQ(id.size(), 36u) << created;
    EXPECT_TRUE(fs::exists("metrics/" + id + ".json"));
    const std::string byId = R"({"id":")" + id + R"("})";
    for (Caller caller : {Owner, ShareHolder}) {
        SCOPED_TRACE(kCallerNames[caller]);
        const std::string list = Ask(client, caller, "list");
        EXPECT_EQ(FirstOf(list, "name"), "\"Energy\"") << list;
        EXPECT_EQ(FirstOf(list, "interval"), "900000") << list;
        const std::string get = Ask(client, caller, "get", byId);
        EXPECT_EQ(MemberJSON(get, "data/definition/expression"), "\"delta(a)\"") << get;
    }
    for (Caller caller : {Stranger, Nobody}) {
        SCOPED_TRACE(kCallerNames[caller]);
        for (const char *method : {"list", "get", "create", "update", "delete"})
            EXPECT_EQ(Ask(client, caller, method, byId), "{\"code\":-403}") << method;
    }
    EXPECT_EQ(Ask(client, Owner, "update", R"({"id":")" + id + R"(","name":"Heat"})"),
              R"({"code":0,"data":{"message":"Updated","ok":true}})");
    EXPECT_EQ(FirstOf(Ask(client, Owner, "list"), "name"), "\"Heat\"");
    EXPECT_EQ(Ask(client, Owner, "get", R"({"id":"nope"})"), R"({"code":0,"data":{"error":"Metric not found","ok":false}})");
    EXPECT_EQ(Ask(client, Owner, "delete", byId), R"({"code":0,"data":{"message":"Deleted","ok":true}})");
    EXPECT_FALSE(fs::exists("metrics/" + id + ".json"));
    EXPECT_EQ(MemberJSON(Ask(client, Owner, "list"), "data"), "[]");
    ASSERT_EQ(Service_Disable(service), 0);
    EXPECT_EQ(g_MetricsService->engine, nullptr);
    MetricsService_Dispose();
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
}

// The service "Report" behind the router: an owner creates, lists, reads
// and deletes a report; a stranger is refused and changes nothing.
TEST_F(VeskCore_MethodsRouter, ReportsAreManagedBehindTheRouter)
{
    std::error_code ec;
    fs::remove_all("reports", ec);
    ASSERT_EQ(TimeSeriesRegistry_Initialize(), 0);
    ASSERT_EQ(VirtualManager_Initialize(), 0) << Log();
    ASSERT_EQ(ReportService_Initialize(), 0) << Log();
    Service *service = g_ReportService->service;
    ASSERT_EQ(Service_Enable(service), 0);
    ASSERT_NE(g_ReportService->engine, nullptr);
    EXPECT_TRUE(fs::is_directory("reports/output"));
    OpenSpawned((std::string("UUID(") + ReportService_UUID + ")").c_str());

    const std::string created = Ask(client, Owner, "create",
                                    R"({"name":"Energy","sources":[{"id":"m","ts":"5e000000-0000-4000-8000-000000000001"}],)"
                                    R"x("columns":[{"id":"use","expression":"delta(m)"}]})x");
    ASSERT_EQ(Code(created), 0) << created;
    const std::string id = Member(created, "data/id");
    ASSERT_EQ(id.size(), 36u) << created;
    EXPECT_TRUE(fs::exists("reports/" + id + ".json"));
    const std::string byId = R"({"id":")" + id + R"("})";
    const std::string list = Ask(client, ShareHolder, "list");
    EXPECT_EQ(FirstOf(list, "name"), "\"Energy\"") << list;
    EXPECT_EQ(FirstOf(list, "periods"), "12") << list;
    EXPECT_EQ(FirstOf(list, "interval"), "\"monthly\"") << list;
    const std::string get = Ask(client, Owner, "get", byId);
    EXPECT_EQ(MemberJSON(get, "data/lastGenerated"), "0") << get;
    EXPECT_EQ(MemberJSON(get, "data/output"), "none") << get;  // no output yet
    for (Caller caller : {Stranger, Nobody}) {
        SCOPED_TRACE(kCallerNames[caller]);
        for (const char *method : {"list", "get", "create", "update", "delete"})
            EXPECT_EQ(Ask(client, caller, method, byId), "{\"code\":-403}") << method;
    }
    EXPECT_EQ(Ask(client, Owner, "delete", byId), R"({"code":0,"data":{"message":"Deleted","ok":true}})");
    EXPECT_FALSE(fs::exists("reports/" + id + ".json"));
    EXPECT_EQ(Ask(client, Owner, "get", byId), R"({"code":0,"data":{"error":"Report not found","ok":false}})");
    ASSERT_EQ(Service_Disable(service), 0);
    EXPECT_EQ(g_ReportService->engine, nullptr);
    ReportService_Dispose();
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
}
