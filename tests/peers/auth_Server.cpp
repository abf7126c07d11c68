// The authentication server peer and the test keys (see auth_Server.h).

#include "tests/peers/auth_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Libs/Buffer.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "Libs/wrap_key.h"
#include "tests/support/TestSupport.h"

// ---- keys -----------------------------------------------------------------------------------

ComPrivateKey *AuthKeys_Private(const std::string &idText, int sizeCode)
{
    // Never freed: the keys live as long as the binary, like the expensive
    // generation they save (held through a pointer, so still reachable at exit).
    static auto *cache = new std::map<std::string, ComPrivateKey *>;
    std::map<std::string, ComPrivateKey *> &keys = *cache;
    // The size code is part of the cache key, so one id can own several keys: id X with codes 1
    // and 2 is kept as "X/1" and "X/2".
    const std::string name = idText + "/" + std::to_string(sizeCode);
    auto it = keys.find(name);
    if (it != keys.end())
        return it->second;
    ComPrivateKey *key = new ComPrivateKey;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a key.
    EXPECT_EQ(0, ComPrivateKey_Initialize(key, nullptr, 1));
    EXPECT_EQ(0, ComPrivateKey_Generate(key, sizeCode, idText.c_str(), 1));
    keys[name] = key;
    return key;
}

// Starts from the public half of a cached private key, overwrites its identity fields, signs it if
// a signer is named and serialises it. On a failed export, signature or serialisation the test is
// marked failed and the result is empty, which callers can check.
std::string AuthKeys_Bytes(const AuthKeys_Record &record)
{
    // Lets a record carry foreign key material: with id A and keyOf B the bytes name A but hold
    // B's public key.
    const std::string keyOf = record.keyOf.empty() ? record.id : record.keyOf;
    ComPrivateKey *priv = AuthKeys_Private(keyOf, record.sizeCode);
    ComPublicKey pub;
    EXPECT_EQ(0, ComPublicKey_Initialize(&pub, nullptr, 0));
    std::string out;
    // A one-pass loop, so that each break still reaches the Dispose call below.
    do {
        if (ComPrivateKey_ExportPublicKey(priv, &pub) != 0) {
            ADD_FAILURE() << "export of " << keyOf;
            break;
        }
        // The export fills in the key; id, type, version and mail are replaced before the signing
        // step, so the record is signed in its final form.
        EXPECT_EQ(0, uuid_Parse(&pub.id, record.id.c_str()));
        pub.keyType = record.keyType;
        EXPECT_EQ(0, ComPublicKey_SetVersion(&pub, record.version));
        EXPECT_EQ(0, ComPublicKey_SetMail(&pub, record.mail.c_str()));
        if (!record.signer.empty()) {
            // The named signer and the key that signs can differ, which gives a record whose
            // signature was not made by the signer it names. The signing key is looked up with
            // size code 1, whatever the record's own size code.
            const std::string signerKeyOf = record.signerKeyOf.empty() ? record.signer : record.signerKeyOf;
            uuid signer;
            EXPECT_EQ(0, uuid_Parse(&signer, record.signer.c_str()));
            if (ComPublicKey_Sign(&pub, 0, &signer, AuthKeys_Private(signerKeyOf, 1)->unlocked) != 0) {
                ADD_FAILURE() << "signing " << record.id;
                break;
            }
        }
        uint8_t bytes[2048];
        // Passed in as the room available and read back as the number of bytes to copy into the
        // result.
        uint32_t length = sizeof bytes;
        const int n = ComPublicKey_ToBytes(&pub, bytes, &length);
        if (n <= 0) {
            ADD_FAILURE() << "ComPublicKey_ToBytes: " << n;
            break;
        }
        out.assign((const char *)bytes, length);
    } while (false);
    ComPublicKey_Dispose(&pub);
    return out;
}

// The master record names itself as signer. Its bytes are built on the first call and reused, so
// each later call in the process installs the identical record; if that first build came out
// empty, later calls fail at the same check.
void AuthKeys_InstallMaster(void)
{
    AuthKeys_Record master;
    master.id = AuthKeys_MASTER_ID;
    master.signer = AuthKeys_MASTER_ID;
    master.keyType = 0;
    master.version = 2;
    static std::string bytes = AuthKeys_Bytes(master);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord((const uint8_t *)bytes.data(), (uint32_t)bytes.size()));
}

void AuthKeys_WritePublic(const AuthKeys_Record &record)
{
    const std::string bytes = AuthKeys_Bytes(record);
    ComPublicKey pub;
    ASSERT_EQ(0, ComPublicKey_Initialize(&pub, nullptr, 0));
    uint32_t length = (uint32_t)bytes.size();
    // The byte conversions report success with a positive value, unlike the neighbouring calls,
    // where 0 is success.
    ASSERT_LT(0, ComPublicKey_FromBytes(&pub, (const uint8_t *)bytes.data(), &length));
    // Set again after parsing, so that the saved key has the record's type whatever the parser
    // left there.
    pub.keyType = record.keyType;
    EXPECT_EQ(0, ComPublicKey_Save(&pub));
    ComPublicKey_Dispose(&pub);
}

void AuthKeys_WritePrivate(const std::string &idText, int sizeCode)
{
    uint8_t wrap[32];
    // A result of 1 is taken to mean that the id has no wrap key yet; one is then generated and
    // stored. An existing wrap key is kept, so calling this twice for an id does not replace it.
    if (wrap_key_read(idText.c_str(), wrap) == 1) {
        ASSERT_EQ(1, wrap_key_generate(idText.c_str(), wrap));
        ASSERT_EQ(0, wrap_key_write(idText.c_str(), wrap));
    }
    std::memset(wrap, 0, sizeof wrap);
    std::vector<uint8_t> bytes(4096);
    uint32_t length = (uint32_t)bytes.size();
    ASSERT_LT(0, ComPrivateKey_ToBytes(AuthKeys_Private(idText, sizeCode), bytes.data(), &length));
    // Works on a copy made through the byte form, because the cached key must stay unlocked:
    // AuthKeys_Bytes signs with its unlocked part.
    ComPrivateKey copy;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&copy, nullptr, 1));
    ASSERT_LT(0, ComPrivateKey_FromBytes(&copy, bytes.data(), &length));
    std::fill(bytes.begin(), bytes.end(), 0);
    // Locking comes before saving, so the file is written from the locked copy.
    EXPECT_EQ(0, ComPrivateKey_Lock(&copy));
    EXPECT_EQ(0, ComPrivateKey_Save(&copy));
    ComPrivateKey_Dispose(&copy);
}

void AuthKeys_RemoveFiles(const std::string &idText)
{
    const std::string pub = ComPublicKey_GetPath(idText.c_str());
    std::remove(pub.c_str());
    const std::string priv = ComPrivateKey_GetPath(idText.c_str());
    std::remove(priv.c_str());
}

std::string AuthKeys_ReadPublic(const std::string &idText)
{
    const std::string path = ComPublicKey_GetPath(idText.c_str());
    return Test_ReadFile(path);
}

// ---- the server --------------------------------------------------------------------------------

namespace {

std::string MethodOf(const ComMessage *m)
{
    // A method that is not a string becomes empty text, which matches none of the names Serve
    // answers.
    return m->method.type == ComValue_Type_STRING ? std::string(m->method.value.string) : std::string();
}

// Answers on the server's session when the request came to it (so that the
// answer travels back through the sub-session it came by), else on the device.
void Answer(AuthServer *server, ComMessage *request, const std::string &body, bool onSession)
{
    ComMessage *r = nullptr;
    const int made = onSession ? wComSession_CreateResponseMessage(server->session, -1, request, &r)
                               : wComDevice_CreateResponseMessage(server->device, -1, request, &r);
    if (made != 0 || !r) {
        ADD_FAILURE() << "the server could not answer " << MethodOf(request);
        return;
    }
    EXPECT_EQ(0, Buffer_AddBuffer(&r->body, body.data(), (uint32_t)body.size()));
    if (onSession) {
        // A sent message belongs to the sender; only after a failed send is it destroyed here,
        // through the same session or device that created it.
        if (wComSession_SendMessage(server->session, r, 1000, 1, nullptr, nullptr) != 0)
            wComSession_DestroyMessage(server->session, r);
    } else if (wComDevice_SendMessage(server->device, r, 1000, 1) != 0) {
        wComDevice_DestroyMessage(server->device, r);
    }
}

// The answer kept for the id a request body names after its version byte.
std::string ById(const std::map<std::string, std::string> &answers, const std::string &body,
                 const std::string &none)
{
    char idText[37] = "";
    // One version byte plus 16 id bytes make 17. A shorter body, say 10 bytes, leaves the text
    // empty instead of reading past its end.
    if (body.size() >= 17)
        uuid_ToString(body.data() + 1, idText);
    auto it = answers.find(idText);
    return it != answers.end() ? it->second : none;
}

int Serve(AuthServer *server, ComMessage *m, bool onSession)
{
    const std::string method = MethodOf(m);
    const std::string body((const char *)Buffer_GetReadPtr(&m->body), m->body.unread);
    const bool encrypted = m->cryptography.AES_Decrypted || m->cryptography.RSA_Decrypted;
    // Recorded before any decision, so tests also see requests that are kept silent or have no
    // answer branch.
    server->requests.push_back({m->type, method, body, encrypted});
    if (std::find(server->silent.begin(), server->silent.end(), method) != server->silent.end())
        return 1;
    if (method == "PubKey") {
        std::string answer;
        answer.push_back((char)server->pubKeyVersion);
        answer.push_back((char)server->pubKeyCode);
        answer += server->pubKeyRecord;
        Answer(server, m, answer, onSession);
    } else if (method == "SendMail") {
        Answer(server, m, "", onSession);
    } else if (method == "SendNotification") {
        // Two bytes: a zero, then the configured code. The zero is built by count because a plain
        // "\0" literal would give an empty string.
        Answer(server, m, std::string(1, '\0') + (char)server->notificationCode, onSession);
    } else if (method == "GetKey") {
        // For an unknown id the fallback is the two bytes 2 and 1; an answer built by
        // AuthServer_GetKeyAnswer has 0 in the second place.
        Answer(server, m, ById(server->getKeyAnswers, body, std::string("\x02\x01", 2)), onSession);
    } else if (method == "GetPublicKey") {
        Answer(server, m, ById(server->getPublicKeyAnswers, body, std::string("\x01\x01", 2)), onSession);
    }
    // "SetPublicKey" is an Ack: the transport confirms it.
    return 1;
}

int ServerReceived(void *user, ComMessage *m, uint64_t)
{
    return Serve((AuthServer *)user, m, false);
}

int SessionReceived(void *user, ComMessage *m, uint64_t)
{
    return Serve((AuthServer *)user, m, true);
}

// The server that takes "PubKey" from the network layer (one at a time),
// and the layer's hook that gets everything else.
AuthServer *s_PubKeyServer = nullptr;
wComNetwork *s_PubKeyNetwork = nullptr;
int (*s_NextReceived)(void *, ComMessage *, uint64_t) = nullptr;

// Takes a request only if it is a "PubKey" service request whose destination type and 16 id bytes
// match the server's device. Anything else goes to the saved hook with its arguments unchanged,
// which works because only the function pointer was replaced, not the layer's user value.
int NetworkReceived(void *user, ComMessage *m, uint64_t now)
{
    AuthServer *server = s_PubKeyServer;
    if (server && m->type == ComMessage_Type_ServiceRequest && MethodOf(m) == "PubKey" && server->device &&
        m->dst.type == server->device->deviceID.type &&
        std::memcmp(m->dst.value.bytes, server->device->deviceID.value.bytes, 16) == 0)
        return Serve(server, m, false);
    return s_NextReceived ? s_NextReceived(user, m, now) : 0;
}

}  // namespace

void AuthServer_TakePubKey(AuthServer *server, wComNetwork *network)
{
    s_PubKeyServer = server;
    // Hooks in only once. Saving NetworkReceived as its own successor would make it call itself
    // without end; a repeated call therefore just changes the server.
    if (network->upper.MessageReceived != NetworkReceived) {
        s_NextReceived = network->upper.MessageReceived;
        s_PubKeyNetwork = network;
        network->upper.MessageReceived = NetworkReceived;
    }
}

int AuthServer_Serve(AuthServer *server, wComDevice *device)
{
    server->device = device;
    ComValue function{}, channel{};
    EXPECT_EQ(0, ComValue_SetString(&function, "Core", 0));
    EXPECT_EQ(0, ComValue_SetString(&channel, "Auth", 0));
    if (wComDevice_CreateSession(device, nullptr, &function, &channel, nullptr, &server->session) != 0 ||
        !server->session)
        return -1;
    // Requests arriving on this session reach Serve through SessionReceived, so their answers are
    // created on the session and not on the device.
    server->session->upper.user = server;
    server->session->upper.MessageReceived = SessionReceived;
    return 0;
}

void AuthServer_Stop(AuthServer *server)
{
    if (server->session && server->device)
        wComDevice_DestroySession(server->device, server->session);
    // Cleared so that a second stop does not destroy the session again.
    server->session = nullptr;
    // Only the server currently taking "PubKey" undoes the hook; stopping another one leaves it in
    // place.
    if (s_PubKeyServer == server) {
        if (s_PubKeyNetwork && s_PubKeyNetwork->upper.MessageReceived == NetworkReceived)
            s_PubKeyNetwork->upper.MessageReceived = s_NextReceived;
        s_PubKeyServer = nullptr;
        s_PubKeyNetwork = nullptr;
        s_NextReceived = nullptr;
    }
}

// The alternative to AuthServer_Serve: it creates no session, takes the device's own messages and
// answers on the device.
void AuthServer_Attach(AuthServer *server, wComDevice *device)
{
    server->device = device;
    device->upper.user = server;
    device->upper.MessageReceived = ServerReceived;
}

std::vector<AuthServer_Request> AuthServer_Requests(const AuthServer *server, const std::string &method)
{
    // Returns copies in order of arrival, so the result does not change when more requests come
    // in.
    std::vector<AuthServer_Request> out;
    for (const AuthServer_Request &r : server->requests)
        if (r.method == method)
            out.push_back(r);
    return out;
}

std::string AuthServer_GetPublicKeyAnswer(const std::string &record)
{
    // The explicit length keeps the zero byte; without it the string would end after the first
    // byte.
    return std::string("\x01\x00", 2) + record;
}

std::string AuthServer_GetKeyAnswer(const std::string &record)
{
    // Four bytes, 2, 0, 0 and 1, come before the record; the length is given for the same reason
    // as above.
    return std::string("\x02\x00\x00\x01", 4) + record;
}
