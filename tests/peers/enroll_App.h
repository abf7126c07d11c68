// The enrolling app of the tests: the owner's side of the whole enrollment
// exchange, with every computation made by the independent Python prover
// (tests/peers/spake2p_prover.py): the SPAKE2+ share and confirmation, the
// session key, sealed frames (AES-128-CCM), segments and owner-proof bytes.
//
// The app is transport-neutral: deliver hands one message (name and whole
// body, version byte first) to the unit and returns what the unit's side
// answered; collect returns what the unit sent since the last call. A test
// wires them to the exchange directly or to a session behind the test router.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/peers/spake2p_Peers.h"

struct EnrollAppMessage {
    std::string name;
    Spake2pPeer_Bytes payload;  // the body after the version byte
};

struct EnrollApp {
    std::string code;    // the setup code as the owner typed it (normalised)
    std::string device;  // the unit's device id, short text (the context)
    std::function<int(const std::string &name, const Spake2pPeer_Bytes &body)> deliver;
    std::function<std::vector<EnrollAppMessage>()> collect;
    Spake2pPeer_Bytes salt;
    uint32_t iterations = 0;
    Spake2pPeer_Bytes key;  // the 32-byte session key once proven
    uint64_t counter = 0;   // next counter of the app's sealed frames
    std::vector<EnrollAppMessage> inbox;
};

// Sends one message with the version byte before the payload.
int EnrollApp_Send(EnrollApp *app, const std::string &name, const Spake2pPeer_Bytes &payload);
// The next message from the unit (collected as needed); false when none.
bool EnrollApp_Next(EnrollApp *app, EnrollAppMessage *out);
// OtParams, OtPake1, OtPake3: the OtStatus the unit answered, or -1 when
// the exchange stopped before one (with wrongCode the app proves another code).
int EnrollApp_Prove(EnrollApp *app, bool wrongCode = false);
// Seals and sends a request; segmented when segmented is set. The unit's result.
int EnrollApp_Request(EnrollApp *app, const std::string &name, const Spake2pPeer_Bytes &plaintext,
                      bool segmented = false);
// The next sealed answer of the unit opened (segments put together): its
// name and plaintext; false when none came or it does not open.
bool EnrollApp_Answer(EnrollApp *app, std::string *name, Spake2pPeer_Bytes *plaintext);
// The answer must be the named one; its plaintext (empty with a test failure).
Spake2pPeer_Bytes EnrollApp_Expect(EnrollApp *app, const std::string &name);
