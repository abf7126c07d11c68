// The device-protocol stack of the stack fuzz target and of its seed writer:
// network layer, transport, one device and the sessions a unit has, wired as
// a link's owner wires them, with frames going in and out as the bodies a
// link hands up and takes. Header only.
//
// Sessions (function, channel, remote):
//   test    STRING(Test), none, the remote given (the unit: any peer);
//           a JSON request is answered with its own body
//   child   spawned from test with channel UI8(7)
//   keyed   STRING(Svc), UUID(kKeyedChannel), the remote given: a keyed
//           sub-session with the fixed key kSessionKey
//   bound   STRING(Peer), none, the other side's id: takes only its traffic
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "fuzz/FuzzSupport.h"

namespace fuzzstack {

constexpr char kKeyedChannel[] = "6b1d0f3a-2c4e-4a8b-9e7f-5d3c1b0a9e82";
// The key of the keyed sub-session (both ends know it).
constexpr uint8_t kSessionKey[32] = {0x4b, 0x65, 0x79, 0x65, 0x64, 0x20, 0x73, 0x75, 0x62, 0x2d, 0x73,
                                     0x65, 0x73, 0x73, 0x69, 0x6f, 0x6e, 0x20, 0x6f, 0x66, 0x20, 0x74,
                                     0x68, 0x65, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x65, 0x72, 0x21};

inline ComValue Uuid(const char *text)
{
    uuid u;
    FUZZ_CHECK(uuid_Parse(&u, text) == 0);
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_UUID;
    v.size = 16;
    memcpy(v.value.id, u.data, 16);
    return v;
}

inline ComValue Str(const char *text)
{
    ComValue v;
    ComValue_Clear(&v);
    FUZZ_CHECK(ComValue_SetString(&v, text, 0) == 0);
    return v;
}

inline ComValue U8(uint8_t n)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetUInt8(&v, n);
    return v;
}

}  // namespace fuzzstack

struct FuzzStack {
    wComNetwork network{};
    wComTransport transport{};
    wComDevice *device = nullptr;
    wComSession *test = nullptr;
    wComSession *child = nullptr;
    wComSession *keyed = nullptr;
    wComSession *bound = nullptr;
    uint32_t taken = 0;  // messages the sessions' hooks were handed

    static int Taken(void *user, ComMessage *m, uint64_t)
    {
        auto *s = (FuzzStack *)user;
        s->taken++;
        // Every byte handed up is readable.
        volatile uint8_t sum = 0;
        const uint8_t *p = Buffer_GetReadPtr(&m->body);
        for (uint32_t i = 0; i < m->body.unread; i++)
            sum = (uint8_t)(sum + p[i]);
        return 1;
    }

    static int Json(void *user, ComMessage *, json_t *body, json_t **reply, uint64_t)
    {
        ((FuzzStack *)user)->taken++;
        *reply = json_incref(body);
        return 0;
    }

    void Hook(wComSession *s)
    {
        s->upper.user = this;
        s->upper.MessageReceived = Taken;
        s->upper.JSONMessageReceived = Json;
    }

    // Builds the stack for the device id; remote (none for the unit) is the
    // remote of test and keyed, other the id bound is tied to.
    void Start(const char *id, const char *remote, const char *other)
    {
        using namespace fuzzstack;
        FUZZ_CHECK(wComNetwork_Initialize(&network) == 0 && wComTransport_Initialize(&transport) == 0);
        network.upper = {0, &transport, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr};
        transport.lower = {0, &network, wComNetwork_GetMaxSize};
        const ComValue deviceId = Uuid(id);
        FUZZ_CHECK(wComTransport_CreateDevice(&transport, &deviceId, nullptr, &device) == 0);
        const ComValue remoteId = remote ? Uuid(remote) : ComValue{};
        const ComValue otherId = Uuid(other);
        const ComValue testName = Str("Test"), svc = Str("Svc"), peer = Str("Peer");
        const ComValue channel = U8(7), keyedChannel = Uuid(kKeyedChannel);
        FUZZ_CHECK(wComDevice_CreateSession(device, nullptr, &testName, nullptr, remote ? &remoteId : nullptr,
                                            &test) == 0);
        FUZZ_CHECK(wComSession_Spawn(test, nullptr, nullptr, &channel, nullptr, &child) == 0);
        FUZZ_CHECK(wComDevice_CreateSession(device, nullptr, &svc, &keyedChannel, remote ? &remoteId : nullptr,
                                            &keyed) == 0);
        FUZZ_CHECK(wComSession_SetEncryptionKey(keyed, kSessionKey) == 0);
        FUZZ_CHECK(wComDevice_CreateSession(device, nullptr, &peer, nullptr, &otherId, &bound) == 0);
        for (wComSession *s : {test, child, keyed, bound})
            Hook(s);
    }

    void Stop()
    {
        // Every session on the device, sub-sessions the peer opened included;
        // a parent takes its own sub-sessions with it.
        while (device->sessions.count > 0)
            wComDevice_DestroySession(device, (wComSession *)device->sessions.first->item);
        test = child = keyed = bound = nullptr;
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&network);
        device = nullptr;
    }

    // One frame body, as a link hands it up.
    int Receive(const void *bytes, uint32_t n, uint64_t now)
    {
        uint8_t body[ComMessage_MAX_SIZE];
        if (n > sizeof body)
            n = sizeof body;
        memcpy(body, bytes, n);
        ComMessage frame;
        ComMessage_Clear(&frame);
        (void)Buffer_Set(&frame.body, body, sizeof body);
        (void)Buffer_ForwardWrite(&frame.body, n);
        frame.state = ComMessage_State_RECEIVED;
        const int r = wComNetwork_MessageReceived(&network, &frame, now);
        ComMessage_Dispose(&frame);
        return r;
    }

    // The frames the stack has to send now, as a link would take them; each
    // is added to out (none: they are dropped).
    void Send(uint64_t now, std::vector<std::string> *out)
    {
        uint8_t body[ComMessage_MAX_SIZE];
        for (int i = 0; i < 64; i++) {
            ComMessage frame;
            ComMessage_Clear(&frame);
            (void)Buffer_Set(&frame.body, body, sizeof body);
            frame.proto = ComMessage_ProtoType_WCOM;
            const int r = wComNetwork_NextMessage(&network, &frame, now);
            const std::string bytes((const char *)frame.body.memory, frame.body.written);
            ComMessage_Dispose(&frame);
            if (r != 1)
                break;
            if (out)
                out->push_back(bytes);
        }
    }

    void Work(uint64_t now) { wComTransport_Work(&transport, now); }
};
