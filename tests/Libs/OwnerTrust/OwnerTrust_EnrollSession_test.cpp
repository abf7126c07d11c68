// The enrollment carrier: the rendezvous network id against an independent
// uuid5, which messages its hook takes (network, source, window, bound peer),
// and its closing: deferred inside the hook, at once outside, and on the
// pass after the window closed, each time with the exchange reset.

#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "tests/Libs/wCom/Client/CloudClientFixture.h"
#include "tests/peers/spake2p_Peers.h"
#include "tests/peers/trust_Owners.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace cloudtest;

// The canonical form of a code: sixteen characters in upper case, without dashes.
constexpr const char *kCode = "7K3M9QXR2VWT5HPA";

class EnrollSessionTest : public CloudFixture {
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        TrustOwners_RegisterModule(1);
    }
    // The carrier is closed first, while the cloud client that holds its network still exists. The
    // exchange, the window and the module follow, and the fixture's client goes last.
    void TearDown() override
    {
        OwnerTrust_EnrollSession_Close();
        OwnerTrust_Enrollment_Dispose();
        OwnerTrust_UM_Dispose();
        OwnerTrust_Module_Dispose();
        CloudFixture::TearDown();
    }
    std::string NetworkText()
    {
        // The id is read from the open session and not computed from the code, so the text names
        // the network that is really in use.
        uint8_t id[16];
        EXPECT_EQ(OwnerTrust_EnrollSession_GetNetworkId(id), 0);
        char text[37];
        uuid_ToString(id, text);
        return text;
    }
    // An "OtParams" as the router hands it up.
    int Deliver(const char *network, const char *src)
    {
        // A fresh message is built for every call, with the version byte 1 at the front of its
        // body. The hook's result is 1 for a message it took and 0 for one it left alone.
        ComMessage m;
        EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, 8));
        EXPECT_EQ(0, ComMessage_SetMethodString(&m, "OtParams"));
        const uint8_t body[] = {1, 0};
        EXPECT_EQ(0, Buffer_AddBuffer(&m.body, body, sizeof body));
        m.network = CloudRouter_Value(network);
        m.src = CloudRouter_Value(src);
        const int r = OwnerTrust_EnrollSession_Received(nullptr, &m, Now());
        ComMessage_Dispose(&m);
        return r;
    }
};

TEST_F(EnrollSessionTest, TheNetworkIdIsTheCodesNameBasedUuid)
{
    uint8_t a[16], b[16];
    ASSERT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(kCode, a), 0);
    ASSERT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(kCode, b), 0);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
    char text[37];
    uuid_ToString(a, text);
    // The peer is given the code with dashes and still arrives at the same id, so the dashes do
    // not enter the name that is hashed.
    EXPECT_EQ(std::string(text), Spake2pPeer_NetworkId("7K3M-9QXR-2VWT-5HPA"));
    EXPECT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode("7k3m9qxr2vwt5hpa", a), -1) << "not canonical";
    EXPECT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode("7K3M-9QXR-2VWT-5HPA", a), -1);
    EXPECT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(nullptr, a), -1);
    // A malformed code is refused with -1 even though there is no client either, so the code is
    // checked before the client, whose absence gives -3.
    EXPECT_EQ(OwnerTrust_EnrollSession_Open("7k3m9qxr2vwt5hpa"), -1);
    EXPECT_EQ(OwnerTrust_EnrollSession_Open(kCode), -3) << "no cloud client";
    EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
}

TEST_F(EnrollSessionTest, OnlyTheRendezvousNetworkAndTheBoundPeerAreHeard)
{
    StartClient(1);
    ASSERT_EQ(OwnerTrust_EnrollSession_Open(kCode), 0);
    // Opening the carrier also sets the message size of the exchange, here to 2048 bytes.
    EXPECT_EQ(OwnerTrust_Enrollment_GetMtu(), 2048);
    const std::string network = "UUID(" + NetworkText() + ")";
    const char *app = "UUID(c0ffee00-0000-4000-8000-000000000001)";
    const char *other = "UUID(c0ffee00-0000-4000-8000-000000000002)";

    EXPECT_EQ(Deliver(network.c_str(), app), 0) << "the window is closed";
    ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
    // From here each call breaks one condition: a network that is no uuid, a foreign uuid, and a
    // source that is no uuid.
    EXPECT_EQ(Deliver("STRING(x)", app), 0);
    EXPECT_EQ(Deliver("UUID(11111111-2222-3333-4444-555555555555)", app), 0);
    EXPECT_EQ(Deliver(network.c_str(), "STRING(app)"), 0);
    // No verifier: the exchange answers "OtStatus" 3, which still binds the peer.
    EXPECT_EQ(Deliver(network.c_str(), app), 1);
    // The first peer heard is now bound, so a second app on the same network is ignored while the
    // first is still heard.
    EXPECT_EQ(Deliver(network.c_str(), other), 0);
    EXPECT_EQ(Deliver(network.c_str(), app), 1);

    // The window closes: the next pass closes the carrier and resets the exchange.
    OwnerTrust_UM_Close(2);
    EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 1);
    // Closing the window does not touch the carrier by itself; the work step notices it, removes
    // the network and resets the exchange.
    OwnerTrust_EnrollSession_Work(Now());
    EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
    EXPECT_EQ(OwnerTrust_Enrollment_Phase(), OwnerTrustEnroll_Idle);
    EXPECT_EQ(OwnerTrust_EnrollSession_GetNetworkId(nullptr), -1);
    CloudClientNetwork *left = nullptr;
    const ComValue value = CloudRouter_Value(network.c_str());
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &value, &left), 1) << "the network is gone";
    EXPECT_EQ(Deliver(network.c_str(), app), 0);
}

}  // namespace
