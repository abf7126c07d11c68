// The authentication-server client: settings, the server's key and its
// back-off, the missing-session warning, session events, mails,
// notifications and the key entries.

#include "Libs/Auth/Auth_Client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/wrap_key.h"
#include "tests/Libs/Auth/AuthTestFixture.h"
#include "tests/support/TestSupport.h"

using namespace authtest;

namespace {

// ---- settings and creation ------------------------------------------------------------------

TEST(Auth_Client, SettingsMustBeBareUuids)
{
    // This test does not use the bench, so it brings up logging, its sink and the state machine
    // worker itself. The last lines take them down again, after the global client is gone.
    VLog_Shutdown();
    VLog_Initialize();
    VLog_AddSink(&g_TestLog_Sink);
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    // A null line goes with success and is not checked. Otherwise line may be a fragment, since
    // some rows give just the setting's name. The results tell the settings apart: -2 for the
    // server id, -3 for the network.
    struct Row {
        const char *name;
        const char *server;
        const char *network;
        int expected;
        const char *line;
    } rows[] = {
        {"both good", Auth_Client_DEFAULT_SERVERID, Auth_Client_DEFAULT_NETWORK, 0, nullptr},
        {"server with a type prefix", "UUID(53455256-0000-0000-0000-000000000001)", Auth_Client_DEFAULT_NETWORK,
         -2,
         "ERR Auth_Client Auth_Client: failed to parse CONFIG_SERVERID \"UUID(53455256-0000-0000-0000-"
         "000000000001)\" (must be a bare uuid)"},
        {"server not a uuid", "server", Auth_Client_DEFAULT_NETWORK, -2, "CONFIG_SERVERID \"server\""},
        {"server with text after it", "53455256-0000-0000-0000-000000000001) x", Auth_Client_DEFAULT_NETWORK, -2,
         "CONFIG_SERVERID"},
        {"network empty", Auth_Client_DEFAULT_SERVERID, "", -3,
         "ERR Auth_Client Auth_Client: failed to parse CONFIG_NETWORK \"\" (must be a bare uuid)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing the log for each row keeps the previous row's error from satisfying this row's
        // check.
        g_TestLog_Lines.clear();
        Auth_Client_CONFIG_SERVERID = row.server;
        Auth_Client_CONFIG_NETWORK = row.network;
        Auth_Client c;
        EXPECT_EQ(row.expected, Auth_Client_Initialize(&c));
        if (row.expected == 0) {
            EXPECT_EQ(ComValue_Type_UUID, c.serverId.type);
            EXPECT_EQ(0x53, c.serverId.value.id[0]);
            EXPECT_NE(nullptr, c.task);
            Auth_Client_Dispose(&c);
            Auth_Client_Dispose(&c);  // twice is harmless
        } else {
            // The ASSERT ends the whole test at the first missing line, so later rows do not run
            // after such a failure.
            ASSERT_TRUE(Logged(row.line)) << LogText();
        }
    }

    // A failed creation leaves no global client; the key look-ups say so and
    // try again.
    g_TestLog_Lines.clear();
    // The same -2 as in the rows above, this time through the global client, where it is also
    // logged as a failed initialisation.
    Auth_Client_CONFIG_SERVERID = "nope";
    Auth_Client_CONFIG_NETWORK = Auth_Client_DEFAULT_NETWORK;
    EXPECT_EQ(-2, Auth_Client_InitializeGlobal());
    EXPECT_EQ(nullptr, g_AuthClient);
    EXPECT_TRUE(Logged("ERR Auth_Client Auth_Client_Initialize failed: -2 — the auth client will be unavailable"));
    // A null id is allowed here and is printed as "(null)". The -1 means there is no client to
    // ask, unlike the 1 that stands for a key that is not held.
    EXPECT_EQ(-1, Auth_Client_GetKey(nullptr, nullptr));
    EXPECT_TRUE(Logged("Auth client unavailable — cannot look up key \"(null)\""));
    EXPECT_EQ(-1, Auth_Client_AddKey(kPeerId, 0, nullptr));
    EXPECT_TRUE(Logged("Auth client unavailable — cannot add key \"" + std::string(kPeerId) + "\""));
    EXPECT_EQ(nullptr, Auth_Client_AddAndUnlockKey(kPeerId, 0));
    // Removal does not tell a missing client from a missing key: it gives 1 here, as it does for
    // an unknown key further down.
    EXPECT_EQ(1, Auth_Client_RemoveKey(kPeerId));
    // Good settings again: the next look-up makes the client.
    Auth_Client_CONFIG_SERVERID = Auth_Client_DEFAULT_SERVERID;
    // Going from -1 to 1 shows that the look-up itself retried the creation: there is a client
    // now, it just has no entry for this id.
    EXPECT_EQ(1, Auth_Client_GetKey(kPeerId, nullptr));
    EXPECT_NE(nullptr, g_AuthClient);
    EXPECT_EQ(0, Auth_Client_InitializeGlobal());  // exists already
    // The second call finds no client and must do nothing.
    Auth_Client_DisposeGlobal();
    Auth_Client_DisposeGlobal();
    EXPECT_EQ(nullptr, g_AuthClient);
    StateMachineWorker_Dispose();
    VLog_Shutdown();
}

// ---- the server's key ---------------------------------------------------------------------

class Auth_ClientTest : public AuthBench {
protected:
    // A server key record signed as the row says.
    static std::string ServerRecord(const std::string &signer, const std::string &signerKeyOf = "",
                                    const std::string &id = Auth_Client_DEFAULT_SERVERID)
    {
        // The id is what the record claims to be, while keyOf stays fixed, so a row can change the
        // id without changing the key inside. The signer is the name written as signing and
        // signerKeyOf picks the key that really signs, which lets a row forge the master's name.
        // An empty signer leaves the record unsigned.
        AuthKeys_Record r;
        r.id = id;
        r.keyOf = Auth_Client_DEFAULT_SERVERID;
        r.signer = signer;
        r.signerKeyOf = signerKeyOf;
        r.keyType = 0;
        return AuthKeys_Bytes(r);
    }

    static std::string PubKeyAnswer(const std::string &record, int version = 1, int code = 0)
    {
        // An answer is one version byte, one code byte and then the record. Rows that need less
        // than this header build the body by hand.
        return std::string(1, (char)version) + (char)code + record;
    }

    void DeliverPubKey(const std::string &body)
    {
        // The callback is called directly with no client and no session, so checking and saving
        // run without any traffic. It returns 0 for refused answers as well, so a refusal shows up
        // in the key file and the log, not in the result.
        Answer answer(body);
        EXPECT_EQ(0, Auth_Client_PubKey_Callback(nullptr, ComMessage_Event_RESPONSE, nullptr, &answer.m,
                                                 SystemMonotonicMS(nullptr)));
    }
};

TEST_F(Auth_ClientTest, ServerKeyIsAcceptedOnlyWhenTheMasterSignedIt)
{
    const std::string good = ServerRecord(AuthKeys_MASTER_ID);
    // Changing byte 1 to 0x7f makes the record's length field claim more bytes than the body
    // holds. The parser must stop at the body's end instead of trusting the field.
    std::string pastTheEnd = good;
    pastTheEnd[1] = (char)0x7f;
    // Two kinds of refusal are kept apart. Answers that cannot be read, such as a wrong version, a
    // short body or a bad checksum, are dropped in silence. A readable record that fails the id or
    // signature rules gets a warning, and so does a server that reports it has no key.
    struct Row {
        const char *name;
        std::string body;
        bool saved;
        std::string line;  // "" = nothing logged
    } rows[] = {
        {"signed by the master", PubKeyAnswer(good), true, ""},
        {"another id", PubKeyAnswer(ServerRecord(AuthKeys_MASTER_ID, "", kOtherId)), false,
         std::string("WRN Auth_Client Refusing server key: id is ") + kOtherId + ", expected " +
             Auth_Client_DEFAULT_SERVERID},
        {"self-signed", PubKeyAnswer(ServerRecord(Auth_Client_DEFAULT_SERVERID)), false,
         std::string("WRN Auth_Client Refusing server key ") + Auth_Client_DEFAULT_SERVERID +
             ": not signed by the masterkey"},
        {"unsigned", PubKeyAnswer(ServerRecord("")), false, "not signed by the masterkey"},
        {"claims the master but another key signed", PubKeyAnswer(ServerRecord(AuthKeys_MASTER_ID, kOtherId)),
         false,
         std::string("WRN Auth_Client Refusing server key ") + Auth_Client_DEFAULT_SERVERID +
             ": failed verification against the masterkey"},
        {"no key to offer", PubKeyAnswer("", 1, 1), false,
         "WRN Auth_Client Auth server has no public key to offer (code=1)"},
        {"version 2", PubKeyAnswer(good, 2), false, ""},
        {"version only", std::string(1, '\x01'), false, ""},
        {"truncated record", PubKeyAnswer(good.substr(0, good.size() - 3)), false, ""},
        {"record with a bad checksum", PubKeyAnswer(good.substr(0, good.size() - 1) + (char)(good.back() ^ 0x55)),
         false, ""},
        {"empty", "", false, ""},
        {"length field past the end", PubKeyAnswer(pastTheEnd), false, ""},
        {"trailing bytes after the record", PubKeyAnswer(good + "xyz"), true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A file left by an earlier accepted row would make a refused row look saved.
        AuthKeys_RemoveFiles(Auth_Client_DEFAULT_SERVERID);
        g_TestLog_Lines.clear();
        DeliverPubKey(row.body);
        EXPECT_EQ(row.saved, !AuthKeys_ReadPublic(Auth_Client_DEFAULT_SERVERID).empty());
        if (row.saved) {
            // The file must equal the bare record. In the row with trailing bytes this shows that
            // "xyz" was cut off before saving.
            EXPECT_EQ(good, AuthKeys_ReadPublic(Auth_Client_DEFAULT_SERVERID));
        }
        if (row.line.empty()) {
            EXPECT_TRUE(g_TestLog_Lines.empty()) << LogText();
        } else {
            EXPECT_TRUE(Logged(row.line)) << LogText();
        }
    }

    // The built-in master did not sign the test's server key: refused.
    AuthKeys_RemoveFiles(Auth_Client_DEFAULT_SERVERID);
    // A null record of length 0 goes back to the built-in master. The answer is the one accepted
    // in the first row and still names the master as signer, so it passes the name check and fails
    // at the signature.
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(nullptr, 0));
    g_TestLog_Lines.clear();
    DeliverPubKey(PubKeyAnswer(good));
    EXPECT_TRUE(AuthKeys_ReadPublic(Auth_Client_DEFAULT_SERVERID).empty());
    EXPECT_TRUE(Logged(std::string("WRN Auth_Client Refusing server key ") + Auth_Client_DEFAULT_SERVERID +
                       ": failed verification against the masterkey"))
        << LogText();

    // Without a usable master nothing is accepted.
    AuthKeys_RemoveFiles(Auth_Client_DEFAULT_SERVERID);
    // Eight bytes that form no key record. Setting them still returns 0, so the bad master is
    // noticed later, when a server key has to be checked against it.
    const uint8_t garbage[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(garbage, sizeof garbage));
    g_TestLog_Lines.clear();
    DeliverPubKey(PubKeyAnswer(good));
    EXPECT_TRUE(AuthKeys_ReadPublic(Auth_Client_DEFAULT_SERVERID).empty());
    EXPECT_TRUE(Logged("— refusing server key")) << LogText();
    EXPECT_TRUE(Logged("ERR Auth_Client Master public key (")) << LogText();
}

TEST_F(Auth_ClientTest, ServerKeyRequestGoesOnlyToTheServer)
{
    AuthKeys_RemoveFiles(Auth_Client_DEFAULT_SERVERID);
    // This is the record the test server hands out when it is asked for its key.
    server.pubKeyRecord = ServerRecord(AuthKeys_MASTER_ID);
    // A session to someone else, and one without a uuid remote.
    const ComValue function = Str("Core"), other = UuidValue(kOtherId), text = Str("server");
    wComSession *toOther = nullptr, *toText = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &function, nullptr, &other, &toOther));
    ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &function, nullptr, &text, &toText));
    // A session whose remote is another uuid, a remote that is plain text and no session at all
    // give the same 1: not the server, nothing sent.
    EXPECT_EQ(1, Auth_Client_RequestServerKey(toOther));
    EXPECT_EQ(1, Auth_Client_RequestServerKey(toText));
    EXPECT_EQ(1, Auth_Client_RequestServerKey(nullptr));
    // The setting is read at each request and not just when the client is created, so changing it
    // now turns the result into -1. It has to be restored before the real request below.
    Auth_Client_CONFIG_SERVERID = "bad";
    EXPECT_EQ(-1, Auth_Client_RequestServerKey(session));
    Auth_Client_CONFIG_SERVERID = Auth_Client_DEFAULT_SERVERID;

    // The real request: a ServiceRequest "PubKey" with body 01; the answer
    // is checked and saved.
    ASSERT_EQ(0, Auth_Client_RequestServerKey(session));
    // Run steps the bench until the condition holds, here for at most 500 steps of 10 ms, which is
    // 5 s.
    ASSERT_TRUE(Run([&] { return !AuthKeys_ReadPublic(Auth_Client_DEFAULT_SERVERID).empty(); }, 500, 10));
    const auto sent = AuthServer_Requests(&server, "PubKey");
    // Exactly one request arrived, so the four refused calls above sent nothing.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_ServiceRequest, sent[0].type);
    EXPECT_EQ(std::string("\x01", 1), sent[0].body);
    // What lands on disk is the record alone, without the version and code bytes of the answer.
    EXPECT_EQ(server.pubKeyRecord, AuthKeys_ReadPublic(Auth_Client_DEFAULT_SERVERID));

    // An unanswered request is counted once it times out.
    server.silent.push_back("PubKey");
    // The key is already on file, yet the request still goes out and returns 0. The result says
    // that it was sent, not that it was answered.
    ASSERT_EQ(0, Auth_Client_RequestServerKey(session));
    EXPECT_EQ(0u, client->unanswered);
    // Up to 100 steps of 100 ms give the request 10 s to time out.
    ASSERT_TRUE(Run([&] { return client->unanswered == 1; }, 100, 100));
    // The test created these two sessions and therefore has to destroy them.
    wComDevice_DestroySession(pair.a.device, toOther);
    wComDevice_DestroySession(pair.a.device, toText);
}

TEST_F(Auth_ClientTest, FailedSavesOfTheServerKeySlowTheRequestsDown)
{
    // A folder in place of the key file makes every save fail.
    AuthKeys_RemoveFiles(Auth_Client_DEFAULT_SERVERID);
    const std::string path = ComPublicKey_GetPath(Auth_Client_DEFAULT_SERVERID);
    // The save cannot replace a folder with a file, so an otherwise acceptable key gets through
    // every check and fails at the last step.
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    const std::string answer = PubKeyAnswer(ServerRecord(AuthKeys_MASTER_ID));
    // After n failures in a row the skip is 2^n - 1, capped at 120: the third failure gives 7, the
    // sixth 63, and the seventh would give 127 and is cut to 120.
    const uint32_t expected[] = {1, 3, 7, 15, 31, 63, 120, 120, 120};
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; i++) {
        SCOPED_TRACE(i);
        g_TestLog_Lines.clear();
        // Answers are delivered straight to the callback, so the growing skip does not hold back
        // the next failure.
        DeliverPubKey(answer);
        EXPECT_EQ(expected[i], g_Auth_Client_ServerKey.skip);
        EXPECT_EQ(i + 1, g_Auth_Client_ServerKey.saveFailures);
        // Just the client's own lines are counted, since other modules may log the failed save
        // too. The check below reads the last line, so the client's line has to come after theirs.
        ASSERT_EQ(1u, CountLogged(" Auth_Client ")) << LogText();
        const std::string line = g_TestLog_Lines.back();
        EXPECT_NE(std::string::npos, line.find("ERR Auth_Client ComPublicKey_Save: ")) << line;
        EXPECT_NE(std::string::npos, line.find(" (failure " + std::to_string(i + 1) +
                                                               " in a row, skipping the next " +
                                                               std::to_string(expected[i]) + " requests)"));
    }
    // The failures stop at 16; the skip stays at 120.
    for (int i = 0; i < 10; i++)
        DeliverPubKey(answer);
    // The nine deliveries in the table and these ten make 19 failures, and the counter stays at
    // its limit of 16.
    EXPECT_EQ(16, g_Auth_Client_ServerKey.saveFailures);
    EXPECT_EQ(120u, g_Auth_Client_ServerKey.skip);

    // Skipped requests send nothing and count down.
    g_Auth_Client_ServerKey.skip = 2;
    EXPECT_EQ(2, Auth_Client_RequestServerKey(session));
    EXPECT_EQ(2, Auth_Client_RequestServerKey(session));
    EXPECT_EQ(0u, g_Auth_Client_ServerKey.skip);
    server.pubKeyRecord = ServerRecord(AuthKeys_MASTER_ID);
    // The folder has to go before the request is sent, or the save would fail once more and raise
    // the skip again.
    ASSERT_EQ(0, rmdir(path.c_str()));
    ASSERT_EQ(0, Auth_Client_RequestServerKey(session));
    ASSERT_TRUE(Run([&] { return !AuthKeys_ReadPublic(Auth_Client_DEFAULT_SERVERID).empty(); }, 500, 10));
    // The first good save resets both.
    EXPECT_EQ(0, g_Auth_Client_ServerKey.saveFailures);
    EXPECT_EQ(0u, g_Auth_Client_ServerKey.skip);
    // The two skipped calls never reached the server. The single request is the one sent after the
    // skip ran out.
    EXPECT_EQ(1u, AuthServer_Requests(&server, "PubKey").size());
}

// ---- the missing-session warning ------------------------------------------------------------------

TEST_F(Auth_ClientTest, MissingEncryptionIsReportedAfter30sThenEveryMinute)
{
    const std::string head = std::string("ERR Auth_Client No encrypted session to the auth server ") +
                             Auth_Client_DEFAULT_SERVERID + " on network " + Auth_Client_DEFAULT_NETWORK + " for ";
    // The task is driven by hand with made-up times counted from t0, so minutes pass without
    // waiting. The first call just starts the clock.
    const uint64_t t0 = SystemMonotonicMS(nullptr);
    Auth_Client_Work(client->task, t0);
    EXPECT_EQ(t0, client->unencryptedSince);
    Auth_Client_Work(client->task, t0 + 29999);
    EXPECT_TRUE(g_TestLog_Lines.empty()) << LogText();
    // The limit is inclusive: silent at 29999 ms, reported at 30000 ms.
    Auth_Client_Work(client->task, t0 + 30000);
    ASSERT_EQ(1u, g_TestLog_Lines.size());
    EXPECT_EQ(head + "30 s: the session never became encrypted (0 unanswered PubKey requests). Keys this device "
                     "does not hold cannot be fetched, so encryption to other services (drup, ...) will not "
                     "start. Check Auth_Client_CONFIG_SERVERID and Auth_Client_CONFIG_NETWORK in config and "
                     "that the server is reachable.",
              g_TestLog_Lines[0]);
    EXPECT_EQ(1, client->warned);
    // The next report is due 60 s after the first, at 90000 ms, so one millisecond earlier still
    // logs nothing.
    Auth_Client_Work(client->task, t0 + 89999);
    EXPECT_EQ(1u, g_TestLog_Lines.size());
    // The count picks the reason in the text: with 0 the session "never became encrypted", with 2
    // the server "does not answer".
    client->unanswered = 2;
    Auth_Client_Work(client->task, t0 + 90000);
    ASSERT_EQ(2u, g_TestLog_Lines.size());
    // Position 0 means the line begins with this text. The advice that follows it is not compared
    // again.
    EXPECT_EQ(0u, g_TestLog_Lines[1].find(head + "90 s: the server does not answer (its PubKey requests time out) "
                                                 "(2 unanswered PubKey requests)."))
        << g_TestLog_Lines[1];

    // Encrypted: everything starts over.
    Online();
    session->encryptionState = wComSession_Encryption_Encrypted;
    Auth_Client_Work(client->task, t0 + 100000);
    // Zero means no outage is being timed. The next one gets its own 30 s, starting at the first
    // task call that finds the session unencrypted.
    EXPECT_EQ(0u, client->unencryptedSince);
    EXPECT_EQ(0, client->warned);
    EXPECT_EQ(0u, client->unanswered);
    EXPECT_EQ(1, Auth_Client_IsOnline());
    session->encryptionState = wComSession_Encryption_Plain;

    // The reasons without a session and without a network.
    struct Row {
        const char *name;
        bool network, session;
        const char *reason;
    } rows[] = {
        {"no session", true, false, "s: no session to the server could be opened ("},
        {"no network", false, false, "s: no cloud network could be opened ("},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_TestLog_Lines.clear();
        // The client is about to lose its pointer to the session, so its hook is removed first
        // while it can still be reached. In the second row the hook is already null.
        EventHooks_Unhook(&session->events, client->hook);
        client->hook = nullptr;
        client->encryptedSession = nullptr;
        client->session = row.session ? &cloudSession : nullptr;
        client->network = row.network ? &network : nullptr;
        // With the start time cleared, the call at 200000 ms starts a new outage and the one at
        // 230000 ms is exactly 30 s into it, which gives one line starting its count at 30 s.
        client->unencryptedSince = 0;
        client->nextOpen = UINT64_MAX;  // keep the task from opening anything
        Auth_Client_Work(client->task, t0 + 200000);
        Auth_Client_Work(client->task, t0 + 230000);
        ASSERT_EQ(1u, g_TestLog_Lines.size());
        EXPECT_NE(std::string::npos, g_TestLog_Lines[0].find(std::string("30 ") + row.reason)) << g_TestLog_Lines[0];
    }
}

// ---- session events ------------------------------------------------------------------------------

TEST_F(Auth_ClientTest, SessionEventsTrackTheEncryptedSubSession)
{
    // An empty session is enough because the client's pointer is just compared with its address.
    // The events are raised directly on the hook list, so no key exchange takes place.
    wComSession sub{};
    EXPECT_EQ(0, EventHooks_NewEvent(&session->events, wComSession_Event_Encrypted, &sub));
    EXPECT_EQ(&sub, client->encryptedSession);
    EXPECT_EQ(1, Auth_Client_IsOnline());
    // Failure and expiry carry no session, and the client still has to drop the one it holds.
    EXPECT_EQ(0, EventHooks_NewEvent(&session->events, wComSession_Event_EncryptFailed, nullptr));
    EXPECT_EQ(nullptr, client->encryptedSession);
    // Set again so that the expiry has something to clear.
    EventHooks_NewEvent(&session->events, wComSession_Event_Encrypted, &sub);
    EventHooks_NewEvent(&session->events, wComSession_Event_Expired, nullptr);
    EXPECT_EQ(nullptr, client->encryptedSession);
    EXPECT_EQ(0, Auth_Client_IsOnline());
    // Changed passes the same sub-session, but the client must not take it as an encrypted one.
    EventHooks_NewEvent(&session->events, wComSession_Event_Changed, &sub);
    EXPECT_EQ(nullptr, client->encryptedSession);

    // Disposal of the session: unhooked, session and sub-session forgotten.
    EventHooks_NewEvent(&session->events, wComSession_Event_Encrypted, &sub);
    EventHooks_NewEvent(&session->events, wComSession_Event_Disposing, nullptr);
    EXPECT_EQ(nullptr, client->hook);
    EXPECT_EQ(nullptr, client->session);
    EXPECT_EQ(nullptr, client->encryptedSession);
    // With the hook gone the event no longer reaches the client, so the pointer stays null.
    EventHooks_NewEvent(&session->events, wComSession_Event_Encrypted, &sub);
    EXPECT_EQ(nullptr, client->encryptedSession);
}

TEST_F(Auth_ClientTest, ServerAskingForTheUnitKeyGetsItWhenThereIsOne)
{
    const std::string unit = UnitId();
    const std::string asks = "WRN Auth_Client Remote auth server wants this device public key. (" + unit + ")";
    const std::string missing =
        "WRN Auth_Client Warning! Remote auth server wants this device public key, but we do not have it!";

    // No public key file: the warning, nothing sent.
    AuthKeys_RemoveFiles(unit);
    EventHooks_NewEvent(&session->events, wComSession_Event_EncryptRefused, nullptr);
    EXPECT_TRUE(Logged(asks)) << LogText();
    EXPECT_TRUE(Logged(missing)) << LogText();
    // Gives a wrongly sent message time to arrive before the check that there is none.
    Run(nullptr, 20);
    EXPECT_TRUE(AuthServer_Requests(&server, "SetPublicKey").empty());

    // With it: an Ack "SetPublicKey" with 03 and the record, and the next
    // opening 4 s away.
    AuthKeys_Record own;
    own.id = unit;
    own.signer = AuthKeys_MASTER_ID;
    AuthKeys_WritePublic(own);
    g_TestLog_Lines.clear();
    // Taken just before the event. The exact comparison below works because the clock does not
    // move between the two lines.
    const uint64_t now = SystemMonotonicMS(nullptr);
    EventHooks_NewEvent(&session->events, wComSession_Event_EncryptRefused, nullptr);
    EXPECT_EQ(now + 4000, client->nextOpen);
    // The log was cleared above, so a match here could come just from this second refusal, where
    // the key is on file.
    EXPECT_FALSE(Logged(missing));
    ASSERT_TRUE(Run([&] { return !AuthServer_Requests(&server, "SetPublicKey").empty(); }, 100));
    const auto sent = AuthServer_Requests(&server, "SetPublicKey");
    EXPECT_EQ((uint32_t)ComMessage_Type_Ack, sent[0].type);
    // The body is the byte 03 followed by the key file's content, unchanged.
    EXPECT_EQ("\x03" + AuthKeys_ReadPublic(unit), sent[0].body);

    // Without a network only the warning.
    g_TestLog_Lines.clear();
    client->network = nullptr;
    EventHooks_NewEvent(&session->events, wComSession_Event_EncryptRefused, nullptr);
    EXPECT_TRUE(Logged(missing));
    // Put back so that the client matches the bench again when the test ends.
    client->network = &network;
}

// ---- mail -------------------------------------------------------------------------------------------

TEST_F(Auth_ClientTest, MailWaitsForTheSessionToComeOnline)
{
    // Each call breaks one condition: -4 for a missing receiver, -1 for a missing client or
    // network, -2 for a missing session. None of them may leave a mail queued.
    EXPECT_EQ(-4, Auth_Client_SendMail(client, nullptr, "s", "b"));
    EXPECT_EQ(-1, Auth_Client_SendMail(nullptr, "a@b", "s", "b"));
    client->session = nullptr;
    EXPECT_EQ(-2, Auth_Client_SendMail(client, "a@b", "s", "b"));
    client->session = &cloudSession;
    client->network = nullptr;
    EXPECT_EQ(-1, Auth_Client_SendMail(client, "a@b", "s", "b"));
    client->network = &network;

    // Queued offline, online after 20 s: sent then, once.
    ASSERT_EQ(0, Auth_Client_SendMail(client, "owner@example.com", "Alarm", "Boiler is down"));
    // 200 steps of 100 ms are 20 s, well inside the time the mail keeps retrying.
    Run(nullptr, 200, 100);
    EXPECT_TRUE(AuthServer_Requests(&server, "SendMail").empty());
    Online();
    ASSERT_TRUE(Run([&] { return !AuthServer_Requests(&server, "SendMail").empty(); }, 200, 10));
    // Another 3 s of retry time, so that a timer left running would show up as a second mail.
    Run(nullptr, 300, 10);
    const auto sent = AuthServer_Requests(&server, "SendMail");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_Request, sent[0].type);
    // The byte 01, then receiver, subject and text, each ended by a zero: 1 + 18 + 6 + 15 = 40
    // bytes. The length has to be given because the string would otherwise end at its first zero.
    EXPECT_EQ(std::string("\x01owner@example.com\0Alarm\0Boiler is down\0", 40), sent[0].body);
}

TEST_F(Auth_ClientTest, MailIsDroppedAfterSixtyRetries)
{
    ASSERT_EQ(0, Auth_Client_SendMail(client, "owner@example.com", "Alarm", "text"));
    const std::string line =
        "ERR Auth_Client SendMail: auth session not online after 60s, dropping mail to owner@example.com";
    // The first try after 1 s, then 60 retries a second apart.
    Run(nullptr, 600, 100);
    EXPECT_FALSE(Logged(line));
    ASSERT_TRUE(Run([&] { return Logged(line); }, 20, 100));
    // The session comes online after the drop. The mail must be gone for good and not just
    // waiting.
    Online();
    Run(nullptr, 50, 100);
    EXPECT_TRUE(AuthServer_Requests(&server, "SendMail").empty());
}

TEST_F(Auth_ClientTest, DisposingTheClientDropsItsQueuedMail)
{
    // The timers of queued mails point at the client: they go with it, and
    // nothing is left allocated (checked by the bench's teardown).
    ASSERT_EQ(0, Auth_Client_SendMail(client, "a@example.com", "one", "1"));
    ASSERT_EQ(0, Auth_Client_SendMail(client, "b@example.com", "two", "2"));
    // Network and session belong to the bench, so the client lets go of them before it is
    // disposed.
    client->network = nullptr;
    client->session = nullptr;
    // A hook left in the session's list would outlive the client it points to.
    EventHooks_Unhook(&session->events, client->hook);
    client->hook = nullptr;
    Auth_Client_DisposeGlobal();
    // 3 s is past the first try at 1 s, so a timer that survived would fire here on a client that
    // no longer exists.
    Run(nullptr, 30, 100);
    EXPECT_TRUE(AuthServer_Requests(&server, "SendMail").empty());
}

// ---- notifications --------------------------------------------------------------------------------

TEST_F(Auth_ClientTest, NotificationsCarryUpTo255Texts)
{
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string idBytes((const char *)id, 16);
    std::vector<std::string> texts;
    std::vector<const char *> list;
    // 300 texts are more than a one-byte count can hold.
    for (int i = 0; i < 300; i++)
        texts.push_back("t" + std::to_string(i));
    // The pointers are taken in a second loop because texts may move its strings while it grows,
    // which would leave earlier pointers dangling.
    for (const std::string &t : texts)
        list.push_back(t.c_str());
    // A null entry must be sent as an empty text and keep its place, so that the texts after it do
    // not shift.
    list[1] = nullptr;

    EXPECT_EQ(0, Auth_Client_SendNotification(client, id, "Title", "Text"));
    EXPECT_EQ(0, Auth_Client_SendNotificationEx(client, id, "T", "X", list.data(), 300));
    // A negative count and a null list with a count of 5 both fall back to no texts instead of
    // failing.
    EXPECT_EQ(0, Auth_Client_SendNotificationEx(client, id, "T", "X", list.data(), -1));
    EXPECT_EQ(0, Auth_Client_SendNotificationEx(client, id, "T", "X", nullptr, 5));
    EXPECT_EQ(0, Auth_Client_SendNotificationEx(client, id, "T", "X", list.data(), 2));
    ASSERT_TRUE(Run([&] { return AuthServer_Requests(&server, "SendNotification").size() == 5; }, 2000));
    // The large one travels in segments and may arrive last.
    std::vector<std::string> bodies;
    for (const AuthServer_Request &r : AuthServer_Requests(&server, "SendNotification")) {
        EXPECT_EQ((uint32_t)ComMessage_Type_Request, r.type);
        bodies.push_back(r.body);
    }
    // The long form starts with 02, then come the id, title and text, one count byte and the extra
    // texts. Of the 300 texts the first 255 are sent and the rest are dropped without an error.
    std::string many = "\x02" + idBytes + std::string("T\0X\0", 4) + (char)255;
    for (int i = 0; i < 255; i++)
        many += (i == 1 ? std::string() : texts[i]) + '\0';
    // The last of the five bytes is the count, 0, so this is still the long form and not the 01
    // form.
    const std::string none = "\x02" + idBytes + std::string("T\0X\0\0", 5);
    // The plain call uses 01 and has no count byte. The last body has count 2, then "t0" and the
    // empty text for the null entry: 4 + 1 + 3 + 1 = 9 bytes after the id.
    std::vector<std::string> expected = {
        "\x01" + idBytes + std::string("Title\0Text\0", 11), many, none, none,
        "\x02" + idBytes + std::string("T\0X\0\x02t0\0\0", 9)};
    // Arrival order is not fixed, so both sides are sorted and compared as sets that keep
    // duplicates, which matters for the two equal bodies.
    std::sort(bodies.begin(), bodies.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, bodies);

    // Without network or session nothing is made.
    client->session = nullptr;
    EXPECT_EQ(-2, Auth_Client_SendNotification(client, id, "a", "b"));
    // Both are missing now and the result is -1, so the network is checked before the session.
    client->network = nullptr;
    EXPECT_EQ(-1, Auth_Client_SendNotificationEx(client, id, "a", "b", nullptr, 0));
    client->network = &network;
    client->session = &cloudSession;
}

TEST_F(Auth_ClientTest, NotificationAnswersAreLogged)
{
    const uint8_t id[16] = {0};
    server.notificationCode = 3;
    // Sending returns 0 although the server will refuse. The outcome comes later, through the
    // callback, and is seen in the log.
    ASSERT_EQ(0, Auth_Client_SendNotification(client, id, "a", "b"));
    ASSERT_TRUE(Run([&] { return Logged("ERR Auth_Client SendNotification: server returned error (code=3)"); },
                    500));
    g_TestLog_Lines.clear();
    server.notificationCode = 0;
    ASSERT_EQ(0, Auth_Client_SendNotification(client, id, "a", "b"));
    // A code of 0 is a success and logs nothing.
    Run(nullptr, 200);
    EXPECT_FALSE(Logged("SendNotification")) << LogText();
    server.silent.push_back("SendNotification");
    ASSERT_EQ(0, Auth_Client_SendNotification(client, id, "a", "b"));
    EXPECT_TRUE(Run([&] {
        return Logged("WRN Auth_Client SendNotification: no server response (timeout) — message did not "
                      "reach/complete at the server");
    }, 100, 100));
    // The callback is called directly to produce a transport error. It has to cope without a
    // message.
    Auth_Client_SendNotification_Callback(client, ComMessage_Event_ERROR, nullptr, nullptr, 0);
    EXPECT_TRUE(Logged("ERR Auth_Client SendNotification: transport error sending to server"));
}

// ---- key entries -----------------------------------------------------------------------------------

TEST_F(Auth_ClientTest, KeyEntriesLoadTheKeyFiles)
{
    AuthKeys_RemoveFiles(kPeerId);
    Auth_ClientKey *entry = nullptr;
    // Not found is 1, and the caller's pointer is left as it was.
    EXPECT_EQ(1, Auth_Client_GetKey(kPeerId, &entry));
    EXPECT_EQ(nullptr, entry);
    EXPECT_EQ(-2, Auth_Client_AddKey("not-a-uuid", 0, &entry));
    EXPECT_EQ(nullptr, Auth_Client_AddAndUnlockKey(kPeerId, 0));  // no files: an empty entry
    // The null from the unlock meant that there was no usable private key, not that nothing was
    // made: the entry exists and can be found.
    ASSERT_EQ(0, Auth_Client_GetKey(kPeerId, &entry));
    EXPECT_FALSE(ComPublicKey_IsValid(entry->publicKey));
    EXPECT_EQ(0, entry->fetch);

    // The files appear: the next AddKey reloads the same entry.
    AuthKeys_Record pub;
    pub.id = kPeerId;
    AuthKeys_WritePublic(pub);
    AuthKeys_WritePrivate(kPeerId);
    Auth_ClientKey *again = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kPeerId, 1, &again));
    // The reload happens in place, so a pointer obtained earlier stays valid and sees the new key.
    EXPECT_EQ(entry, again);
    EXPECT_EQ(0, again->fetch);  // kept from creation
    EXPECT_TRUE(ComPublicKey_IsValid(again->publicKey));
    EXPECT_EQ(1u, (unsigned)LinkedList_IndexOf(&client->keys, again) + 1);

    // The unlocked key signs, and the public key on file verifies it.
    ComKey *key = Auth_Client_AddAndUnlockKey(kPeerId, 0);
    ASSERT_NE(nullptr, key);
    const uint8_t data[] = "challenge";
    uint8_t signature[256];
    // On the way in, length is the room in the buffer; on the way out, the size of the signature.
    // The check below needs that second value.
    uint32_t length = sizeof signature;
    ASSERT_EQ(0, ComKey_CreateSignature(key, data, sizeof data, signature, &length));
    ASSERT_EQ(0, Auth_Client_GetKey(kPeerId, &entry));
    EXPECT_EQ(0, ComKey_VerifySignature(ComPublicKey_GetKey(entry->publicKey), data, sizeof data, signature,
                                        length));

    // Ids compare exactly as text.
    ASSERT_EQ(0, Auth_Client_AddKey(kOtherId, 0, nullptr));
    // This works because the id contains at least one letter; an id of digits alone would not
    // change and would be found. The caller has to use the same spelling throughout.
    std::string upper = kOtherId;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_EQ(1, Auth_Client_GetKey(upper.c_str(), nullptr));

    // Entries stay in creation order; removal deletes the files.
    EXPECT_EQ(2, client->keys.count);
    EXPECT_EQ(1, LinkedList_IndexOf(&client->keys, LinkedList_GetLast(&client->keys)));
    EXPECT_EQ(0, Auth_Client_RemoveKey(kPeerId));
    EXPECT_EQ(1, Auth_Client_GetKey(kPeerId, nullptr));
    EXPECT_TRUE(AuthKeys_ReadPublic(kPeerId).empty());
    // The private key file is gone along with the public one.
    EXPECT_NE(0, access(ComPrivateKey_GetPath(kPeerId), F_OK));
    EXPECT_EQ(1, Auth_Client_RemoveKey(kPeerId));
    // Removing one key, and trying it again, leaves the other entry alone.
    EXPECT_EQ(1, client->keys.count);
}

TEST_F(Auth_ClientTest, NoSecretReachesTheLog)
{
    // Unlocking and signing with a key entry logs nothing that could hold
    // the wrap key or the key itself.
    AuthKeys_WritePrivate(kPeerId);
    g_TestLog_Lines.clear();
    ASSERT_NE(nullptr, Auth_Client_AddAndUnlockKey(kPeerId, 0));
    uint8_t wrap[32];
    ASSERT_EQ(0, wrap_key_read(kPeerId, wrap));
    // The first 16 of the 32 bytes are enough: a dump of the whole wrap key in this hex form would
    // contain them too.
    const std::string wrapHex = Test_ToHex(wrap, 16);
    std::memset(wrap, 0, sizeof wrap);
    EXPECT_EQ(std::string::npos, LogText().find(wrapHex));
    struct stat st {};
    // The mask drops the file type bits. What is left must allow reading and writing by the owner
    // and nothing for anyone else.
    ASSERT_EQ(0, stat(ComPrivateKey_GetPath(kPeerId), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

}  // namespace
