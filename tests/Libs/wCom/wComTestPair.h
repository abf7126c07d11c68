// Two device-protocol nodes (network layer, transport, device, one session)
// joined in memory for the device and segment tests: every pass moves each
// frame one node has to send through both network layers to the other node,
// so headers travel in their wire form. A filter may drop frames, and every
// message a session receives and every event of a watched message is logged.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <filesystem>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/uuid.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

namespace wcomtest {

inline ComValue Uuid(uint8_t tag)
{
    ComValue v{};
    v.type = ComValue_Type_UUID;
    v.size = 16;
    for (int i = 0; i < 16; i++)
        v.value.id[i] = (uint8_t)(tag + i);
    return v;
}

inline ComValue Str(const char *text)
{
    ComValue v{};
    EXPECT_EQ(0, ComValue_SetString(&v, text, 0));
    return v;
}

inline ComValue U16(uint16_t n)
{
    ComValue v{};
    v.type = ComValue_Type_UI16;
    v.size = 2;
    v.value.ui16 = n;
    return v;
}

inline std::string Pattern(size_t n, uint8_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(uint8_t)(seed + i * 7 + (i >> 8));
    return s;
}

inline std::string BodyOf(const ComMessage *m)
{
    return std::string((const char *)m->body.memory, m->body.written);
}

inline std::string Unread(ComMessage *m)
{
    return std::string((const char *)Buffer_GetReadPtr(&m->body), m->body.unread);
}

// What a session was handed.
struct Received {
    uint32_t type;
    ComValue src;
    ComValue id;
    std::string body;  // the unread bytes
};

// One event of a watched message.
struct Event {
    uint32_t event;
    uint64_t time;
    std::string answer;  // unread bytes of the answer, when there was one
};

struct EventLog {
    std::vector<Event> events;
    int result = 0;  // what the callback answers for RESPONSE

    size_t Count(uint32_t e) const
    {
        size_t n = 0;
        for (const Event &x : events)
            n += x.event == e;
        return n;
    }
    const Event *First(uint32_t e) const
    {
        for (const Event &x : events)
            if (x.event == e)
                return &x;
        return nullptr;
    }
};

inline int LogEvent(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t now)
{
    auto *log = (EventLog *)user;
    log->events.push_back({event, now, answer ? Unread(answer) : std::string()});
    return event == ComMessage_Event_RESPONSE ? log->result : 0;
}

struct Node {
    wComNetwork network{};
    wComTransport transport{};
    wComDevice *device = nullptr;
    wComSession *session = nullptr;
    std::vector<Received> received;
    // Called for every message the session gets (after it is logged).
    std::function<void(Node &, ComMessage *, uint64_t)> onMessage;

    static int SessionReceived(void *user, ComMessage *m, uint64_t now)
    {
        auto *n = (Node *)user;
        n->received.push_back({m->type, m->src, m->id, Unread(m)});
        if (n->onMessage)
            n->onMessage(*n, m, now);
        return 1;
    }

    // Wires network and transport, creates the device and its session with
    // function STRING(Test) and no channel.
    void Start(const ComValue &id)
    {
        ASSERT_EQ(0, wComNetwork_Initialize(&network));
        ASSERT_EQ(0, wComTransport_Initialize(&transport));
        network.upper = {0, &transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                         nullptr};
        transport.lower = {0, &network, wComNetwork_GetMaxSize};
        ASSERT_EQ(0, wComTransport_CreateDevice(&transport, &id, nullptr, &device));
        const ComValue function = Str("Test");
        ASSERT_EQ(0, wComDevice_CreateSession(device, nullptr, &function, nullptr, nullptr, &session));
        session->upper.user = this;
        session->upper.MessageReceived = SessionReceived;
    }

    void Stop()
    {
        wComTransport_Dispose(&transport);
        // Sessions outlive their device; their owner frees them.
        wComSession_Dispose(session);
        session = nullptr;
        device = nullptr;
        wComNetwork_Dispose(&network);
    }

    // A new message from this device to dst with the session's address.
    ComMessage *Create(uint32_t type, const ComValue &dst, const std::string &body)
    {
        ComMessage *m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(device, type, -1, &m));
        if (!m)
            return nullptr;
        m->dst = dst;
        m->function = Str("Test");
        EXPECT_EQ(0, Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()));
        return m;
    }

    size_t QueueCount(uint32_t type) const
    {
        size_t n = 0;
        for (LinkedListNode *node = transport.queue.first; node; node = node->next)
            n += ((ComMessage *)node->item)->type == type;
        return n;
    }
};

struct Pair {
    Node a, b;
    // Frames for which this answers true are lost on the way (fromA: a to b).
    std::function<bool(const ComMessage &frame, bool fromA)> drop;
    uint32_t delivered = 0;
    uint32_t dropped = 0;
    int32_t liveAtStart = 0;

    void Start()
    {
        liveAtStart = g_WAllocator_Test.live;
        a.Start(Uuid(0x10));
        b.Start(Uuid(0x40));
    }

    // Destroys every session still listed on both devices (sub-sessions
    // included) but each node's own "Test" session.
    void DestroyOtherSessions()
    {
        for (Node *n : {&a, &b}) {
            while (n->device->sessions.count > 1) {
                auto *s = (wComSession *)n->device->sessions.last->item;
                if (s == n->session)
                    s = (wComSession *)n->device->sessions.first->item;
                wComDevice_DestroySession(n->device, s);
            }
        }
    }

    void Stop()
    {
        a.Stop();
        b.Stop();
        EXPECT_EQ(liveAtStart, g_WAllocator_Test.live) << "blocks left allocated";
    }

    void Move(Node &from, Node &to, bool fromA, uint64_t now)
    {
        uint8_t frameBytes[ComMessage_MAX_SIZE];
        for (int guard = 0; guard < 256; guard++) {
            ComMessage frame;
            ComMessage_Clear(&frame);
            (void)Buffer_Set(&frame.body, frameBytes, sizeof frameBytes);
            frame.proto = ComMessage_ProtoType_WCOM;
            if (wComNetwork_NextMessage(&from.network, &frame, now) != 1)
                return;
            if (drop && drop(frame, fromA)) {
                dropped++;
                continue;
            }
            delivered++;
            // What the far link hands up: a fresh message over the frame's bytes.
            uint8_t rxBytes[ComMessage_MAX_SIZE];
            const uint32_t n = frame.body.written;
            std::memcpy(rxBytes, frameBytes, n);
            ComMessage rx;
            ComMessage_Clear(&rx);
            (void)Buffer_Set(&rx.body, rxBytes, sizeof rxBytes);
            (void)Buffer_ForwardWrite(&rx.body, n);
            rx.state = ComMessage_State_RECEIVED;
            (void)wComNetwork_MessageReceived(&to.network, &rx, now);
        }
        ADD_FAILURE() << "a node kept producing frames";
    }

    // One pass at the current clock: frames both ways, then both work passes.
    void Pass()
    {
        const uint64_t now = SystemMonotonicMS(nullptr);
        Move(a, b, true, now);
        Move(b, a, false, now);
        wComTransport_Work(&a.transport, now);
        wComTransport_Work(&b.transport, now);
    }

    // Passes with the clock moved stepMs before each, until done() or the
    // number of passes; answers whether done() came true.
    bool Run(const std::function<bool()> &done, int passes = 2000, uint64_t stepMs = 1)
    {
        for (int i = 0; i < passes; i++) {
            PlatformClock_Advance(stepMs);
            Pass();
            if (done())
                return true;
        }
        return false;
    }
};

// ---- key files for the encryption and signature tests ------------------------------------
// RSA generation is slow under the sanitizers: a test binary makes its keys
// once (MakeKey in SetUpTestSuite) and writes their files into the
// certificate folder of the platform root wherever a test needs them. Private
// key files are locked with the wrap key that PutWrapKey writes.

// A key pair made for one id, with the byte forms of its two files.
struct TestKey {
    std::string id;                      // uuid text
    std::vector<uint8_t> privateFile;    // locked private key record
    std::vector<uint8_t> publicFile;     // public key record
    std::vector<uint8_t> privateDer;     // PKCS #1 RSAPrivateKey
    std::vector<uint8_t> publicDer;      // PKCS #1 RSAPublicKey
    ComKey *key = nullptr;               // the private key, for the test's own use
    ComKey *pub = nullptr;               // the public key alone
};

inline std::string IdText(const ComValue &id)
{
    char text[37];
    uuid_ToString(id.value.id, text);
    return text;
}

inline std::string CertFolder()
{
    return Platform_Path("/etc/vesk/certs");
}

// The wrap key every private key file of a test is locked with.
inline void PutWrapKey()
{
    std::filesystem::create_directories(Platform_Path("/etc"));
    std::string bytes(32, '\0');
    for (int i = 0; i < 32; i++)
        bytes[i] = (char)(0xA0 + i);
    FILE *f = std::fopen(Platform_Path("/etc/wrap.key").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(32u, std::fwrite(bytes.data(), 1, 32, f));
    std::fclose(f);
}

// Generates a key of the size code (1: 1024, 2: 2048 bits) for the id
// (key type 1) and keeps both file forms.
inline void MakeKey(TestKey &out, const std::string &id, int sizeCode)
{
    out.id = id;
    ComPrivateKey priv;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&priv, nullptr, 0));
    ASSERT_EQ(0, ComPrivateKey_Generate(&priv, sizeCode, id.c_str(), 1));
    ComPublicKey pub;
    ASSERT_EQ(0, ComPublicKey_Initialize(&pub, nullptr, 0));
    ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&priv, &pub));
    uint8_t der[2048];
    uint32_t n = 0;
    ASSERT_EQ(0, ComKey_ToBytes(priv.unlocked, ComKey_Export_Private, der, sizeof der, &n));
    out.privateDer.assign(der, der + n);
    ASSERT_EQ(0, ComKey_ToBytes(priv.unlocked, ComKey_Export_Public, der, sizeof der, &n));
    out.publicDer.assign(der, der + n);
    ASSERT_EQ(0, ComKey_InitializePtr(&out.key));
    ASSERT_EQ(0, ComKey_FromBytes(out.key, out.privateDer.data(), (uint32_t)out.privateDer.size()));
    ASSERT_EQ(0, ComKey_InitializePtr(&out.pub));
    ASSERT_EQ(0, ComKey_FromBytes(out.pub, out.publicDer.data(), (uint32_t)out.publicDer.size()));

    ASSERT_EQ(0, ComPrivateKey_Lock(&priv));
    std::vector<uint8_t> bytes(4096);
    uint32_t length = (uint32_t)bytes.size();
    int r = ComPrivateKey_ToBytes(&priv, bytes.data(), &length);
    ASSERT_GT(r, 0);
    out.privateFile.assign(bytes.begin(), bytes.begin() + r);
    length = (uint32_t)bytes.size();
    r = ComPublicKey_ToBytes(&pub, bytes.data(), &length);
    ASSERT_GT(r, 0);
    out.publicFile.assign(bytes.begin(), bytes.begin() + r);
    ComPrivateKey_Dispose(&priv);
    ComPublicKey_Dispose(&pub);
}

inline void DisposeKey(TestKey &k)
{
    ComKey_DisposePtr(&k.key);
    ComKey_DisposePtr(&k.pub);
}

inline void DisposeKeys(std::initializer_list<TestKey *> keys)
{
    for (TestKey *k : keys)
        DisposeKey(*k);
}

// The wrap key and the device keys of a pair's two nodes (1024 bits: the key
// record fits in one message, and generation stays quick).
inline void MakeNodeKeys(TestKey &a, TestKey &b)
{
    PutWrapKey();
    MakeKey(a, IdText(Uuid(0x10)), 1);
    MakeKey(b, IdText(Uuid(0x40)), 1);
}

inline void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
}

// Writes the key's files (either may be left out) into the certificate folder,
// the private one owner-only as the unit keeps it.
inline void InstallKey(const TestKey &k, bool withPrivate = true, bool withPublic = true)
{
    if (withPrivate) {
        const std::string path = CertFolder() + "/" + k.id + ".private";
        WriteBytes(path, k.privateFile);
        ASSERT_EQ(0, chmod(path.c_str(), 0600));
    }
    if (withPublic)
        WriteBytes(CertFolder() + "/" + k.id + ".public", k.publicFile);
}


// Empties the certificate folder.
inline void ClearKeys()
{
    std::error_code ec;
    std::filesystem::remove_all(CertFolder(), ec);
    std::filesystem::create_directories(CertFolder(), ec);
}

}  // namespace wcomtest
