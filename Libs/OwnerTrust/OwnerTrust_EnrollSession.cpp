// OwnerTrust_EnrollSession: the rendezvous network, the bound peer and the
// per-pass sending of the exchange's replies.
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/ComValue.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UnsafeMode.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crypto.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

#include <cstdio>
#include <cstring>

// Carries the enrollment exchange over a temporary cloud network whose id is derived from the
// passcode. Incoming messages pass the filters in OwnerTrust_EnrollSession_Received and go to the
// exchange; its replies are pulled out and sent later, in the work step. The first sender whose
// message the exchange accepts becomes the bound peer, and from then on others are ignored. One
// static Carrier holds the state, so opening again closes the session before it. A close requested
// while a message is being handled waits for the next work step, which first sends what is queued.
#define ES_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

// Part of the id derivation: a different value would give each code a different network id, and
// the two sides would no longer meet.
const char OwnerTrust_EnrollSession_Namespace[] = "6f1c2a3e-4d5b-4c6a-9e7f-2b3c4d5e6f70";

namespace {

struct Carrier {
    uint8_t open;
    uuid networkId;
    ComValue networkValue;
    CloudClientNetwork *network;
    CloudClientSession *session;
    // The type NONE means that no peer is bound yet.
    ComValue peer;
    // Replies are built here before being copied into an outbound message, and the bytes are wiped
    // afterwards.
    uint8_t frame[OwnerTrust_EnrollSession_FrameSize];
    // Set while the exchange handles a message; a Close during that time must not tear down the
    // session under it.
    uint8_t inReceive;
    uint8_t closeDeferred;
};
Carrier s_Carrier;

wComSession *Session(void)
{
    return s_Carrier.session ? s_Carrier.session->session : nullptr;
}

bool Bound(void)
{
    return s_Carrier.peer.type != ComValue_Type_NONE;
}

// Needs s_Carrier.session, so it has to run before that pointer is cleared.
void ClearHooks(void)
{
    wComSession *session = Session();
    if (!session)
        return;
    session->upper.MessageReceived = nullptr;
    session->upper.JSONMessageReceived = nullptr;
    session->upper.NextMessage = nullptr;
    session->upper.user = nullptr;
}

// Sends what the exchange has queued, at most four messages.
void Send(uint64_t now)
{
    wComSession *session = Session();
    for (int i = 0; session && i < OwnerTrust_EnrollSession_SendsPerPass; i++) {
        ComMessage scratch;
        ComMessage_Clear(&scratch);
        scratch.type = ComMessage_Type_UnAck;
        // The exchange writes its reply into the carrier's frame through this scratch message,
        // which is why the code below copies from the frame.
        Buffer_Set(&scratch.body, s_Carrier.frame, sizeof s_Carrier.frame);
        if (OwnerTrust_Enrollment_NextMessage(&scratch, now) != 1)
            return;
        const uint32_t size = scratch.body.written;
        auto wipe = [&]() { MatterCrypto_Zeroize(s_Carrier.frame, size); };
        // Replies go to the bound peer alone; without one there is no address to send to, and the
        // reply is discarded.
        if (!Bound() || scratch.method.type != ComValue_Type_STRING) {
            ES_LOG(VLOG_WRN, "EnrollSession: a reply with no bound peer was dropped");
            wipe();
            return;
        }
        ComMessage *out = nullptr;
        if (wComSession_CreateMessage(session, &s_Carrier.peer, ComMessage_Type_UnAck, scratch.method.value.string,
                                      (int32_t)size, &out) != 0 ||
            !out) {
            ES_LOG(VLOG_WRN, "EnrollSession: could not create the outbound message (queue full?)");
            wipe();
            return;
        }
        if (Buffer_AddBuffer(&out->body, s_Carrier.frame, size) != 0) {
            wComSession_DestroyMessage(session, out);
            wipe();
            return;
        }
        wipe();
        const int maxFrame = session->device ? wComTransport_GetMaxSize(session->device->transport, out) : 0;
        // A body larger than the transport's frame less 12 bytes gets three tries, others one.
        // With a 400-byte frame the limit is 388, so 380 bytes get one try and 500 get three.
        // Without a device maxFrame is 0 and the result is always three.
        const int tries = (int)size > maxFrame - 12 ? 3 : 1;
        const int r = wComSession_SendMessage(session, out, 2000, tries, nullptr, nullptr);
        // After a failed send the message is still owned here and must be destroyed. The pass
        // ends, and replies not yet fetched stay with the exchange.
        if (r != 0) {
            ES_LOG(VLOG_WRN, "EnrollSession: wComSession_SendMessage(%s, %i B): %i", out->method.value.string,
                   (int)size, r);
            wComSession_DestroyMessage(session, out);
            return;
        }
    }
}

void CloseNow(void)
{
    s_Carrier.closeDeferred = 0;
    if (!s_Carrier.open)
        return;
    OwnerTrust_Enrollment_Reset();
    OwnerTrust_Enrollment_SetTransportPredicate(nullptr, nullptr);
    ClearHooks();
    MatterCrypto_Zeroize(s_Carrier.frame, sizeof s_Carrier.frame);
    ComValue_Clear(&s_Carrier.peer);
    ComValue_Clear(&s_Carrier.networkValue);
    s_Carrier.networkId = uuid{};
    s_Carrier.session = nullptr;
    // Marked closed before the network is removed, so a call that came back in during the removal
    // would find no open session.
    s_Carrier.open = 0;
    if (s_Carrier.network)
        CloudClient_RemoveNetwork(nullptr, &s_Carrier.network);
    s_Carrier.network = nullptr;
}

}  // namespace

int OwnerTrust_EnrollSession_NetworkIdFromCode(const char *code, uint8_t out[16])
{
    // Only the canonical form is accepted, because the id is a hash of the characters: another
    // spelling of the same code would lead to another network.
    if (!code || !out || OwnerTrust_Passcode_IsCanonical(code) != 1)
        return -1;
    uuid ns;
    if (uuid_Parse(&ns, OwnerTrust_EnrollSession_Namespace) != 0)
        return -2;
    uuid id;
    // A version 5 uuid depends on nothing but namespace and name, so both sides compute the same
    // id from the code without exchanging it.
    if (uuid_GenerateV5(&id, ns.data, code, (int32_t)OwnerTrust_Passcode_CodeLength) != 0)
        return -2;
    std::memcpy(out, id.data, 16);
    return 0;
}

int OwnerTrust_EnrollSession_Open(const char *code)
{
    // The earlier session ends even if the new code then turns out to be invalid.
    if (s_Carrier.open)
        CloseNow();
    uuid id = {};
    if (OwnerTrust_EnrollSession_NetworkIdFromCode(code, id.data) != 0)
        return -1;
    // Only the 16 data bytes have been filled in so far, while the network value below is built
    // from the text form.
    uuid_Update(&id);
    OwnerTrust_Enrollment_Reset();
    if (OwnerTrust_Enrollment_SetMtu(OwnerTrust_EnrollSession_Mtu) != 0) {
        ES_LOG(VLOG_ERR, "EnrollSession: could not set the session MTU");
        return -2;
    }
    char text[64];
    std::snprintf(text, sizeof text, "UUID(%s)", id.text);
    ComValue value;
    ComValue_Clear(&value);
    // Success is a positive result here, unlike the neighbouring calls, which return 0.
    if (ComValue_Parse(text, &value) <= 0)
        return -1;
    CloudClientNetwork *network = nullptr;
    // A network that already exists for this id is reused; a new one is created only when the
    // lookup fails.
    if (CloudClient_GetNetwork(nullptr, &value, &network) != 0 &&
        CloudClient_NewNetwork(nullptr, &value, &network) != 0) {
        ES_LOG(VLOG_WRN, "EnrollSession: no cloud client / could not join the temporary network");
        return -3;
    }
    ComValue function, channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_Parse("STRING(OwnerTrust)", &function);
    ComValue_Parse("UI8(0)", &channel);
    CloudClientSession *session = nullptr;
    if (CloudClientNetwork_OpenSession(network, &function, &channel, nullptr, &session) != 0 || !session ||
        !session->session) {
        ES_LOG(VLOG_ERR, "EnrollSession: could not open the session");
        CloudClient_RemoveNetwork(nullptr, &network);
        return -4;
    }
    session->session->upper.user = nullptr;
    session->session->upper.MessageReceived = OwnerTrust_EnrollSession_Received;
    session->session->upper.JSONMessageReceived = nullptr;
    MatterCrypto_Zeroize(s_Carrier.frame, sizeof s_Carrier.frame);
    ComValue_Clear(&s_Carrier.peer);
    // The carrier is filled in only after the session has opened, so a failed Open leaves it
    // marked closed.
    s_Carrier.networkId = id;
    s_Carrier.networkValue = value;
    s_Carrier.network = network;
    s_Carrier.session = session;
    s_Carrier.closeDeferred = 0;
    s_Carrier.open = 1;
    OwnerTrust_Enrollment_SetTransportPredicate(OwnerTrust_EnrollSession_TransportPredicate, nullptr);
    return 0;
}

void OwnerTrust_EnrollSession_Close(void)
{
    if (s_Carrier.inReceive) {
        s_Carrier.closeDeferred = 1;
        return;
    }
    CloseNow();
}

void OwnerTrust_EnrollSession_Work(uint64_t now)
{
    // Tested before the unsafe-mode check below, so the last replies still go out even if that
    // mode has ended in the meantime.
    if (s_Carrier.closeDeferred) {
        // What the exchange answered before the close (a claim's
        // acknowledgement) still goes out.
        Send(now);
        CloseNow();
        return;
    }
    if (!s_Carrier.open || !Session())
        return;
    // The session lives no longer than unsafe mode: once that is not open, the carrier closes
    // without sending what is queued.
    if (OwnerTrust_UM_IsOpen() != 1) {
        CloseNow();
        return;
    }
    Send(now);
}

int OwnerTrust_EnrollSession_IsOpen(void)
{
    return s_Carrier.open;
}

int OwnerTrust_EnrollSession_GetNetworkId(uint8_t out[16])
{
    if (!s_Carrier.open || !out)
        return -1;
    std::memcpy(out, s_Carrier.networkId.data, 16);
    return 0;
}

int OwnerTrust_EnrollSession_Received(void *, ComMessage *message, uint64_t now)
{
    if (!s_Carrier.open || !Session() || !message)
        return 0;
    // Only messages from this temporary network are taken; those from another network are left
    // unhandled with 0.
    if (message->network.type != ComValue_Type_UUID ||
        ComValue_Compare(&message->network, &s_Carrier.networkValue) != 0)
        return 0;
    if (message->src.type != ComValue_Type_UUID || OwnerTrust_UM_IsOpen() != 1)
        return 0;
    // Before binding any sender may try; afterwards only the bound peer gets through to the
    // exchange.
    if (Bound() && ComValue_Compare(&message->src, &s_Carrier.peer) != 0)
        return 0;
    s_Carrier.inReceive = 1;
    const int r = OwnerTrust_Enrollment_MessageReceived(message, now);
    s_Carrier.inReceive = 0;
    // Binds on a result of exactly 1, so a stranger whose message was not accepted cannot occupy
    // the session. The state is tested again because the exchange may have asked for a close
    // during the call.
    if (r == 1 && !Bound() && !s_Carrier.closeDeferred && s_Carrier.open) {
        s_Carrier.peer = message->src;
        wComSession_SetRemoteID(Session(), &s_Carrier.peer);
    }
    return r > 0 ? 1 : 0;
}

int OwnerTrust_EnrollSession_TransportPredicate(void *)
{
    return s_Carrier.open;
}

// Follows the exchange and not the carrier: an open network on which no exchange is active does
// not hold.
int OwnerTrust_EnrollSession_HoldPredicate(void *)
{
    return OwnerTrust_Enrollment_SessionActive();
}
