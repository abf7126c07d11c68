// The enrolling app of the tests (tests/peers/enroll_App.h).

#include "tests/peers/enroll_App.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

int EnrollApp_Send(EnrollApp *app, const std::string &name, const Spake2pPeer_Bytes &payload)
{
    return app->deliver(name, Test_Cat({1}, payload));
}

// The unit is asked for more only when the inbox is empty; several messages collected at once are
// kept and handed out in order.
bool EnrollApp_Next(EnrollApp *app, EnrollAppMessage *out)
{
    if (app->inbox.empty()) {
        std::vector<EnrollAppMessage> more = app->collect();
        app->inbox.insert(app->inbox.end(), more.begin(), more.end());
    }
    if (app->inbox.empty())
        return false;
    *out = app->inbox.front();
    app->inbox.erase(app->inbox.begin());
    return true;
}

int EnrollApp_Prove(EnrollApp *app, bool wrongCode)
{
    // A new proof starts clean: a message left from an earlier exchange would be taken for the
    // answer to OtParams.
    app->key.clear();
    app->counter = 0;
    app->inbox.clear();
    EnrollApp_Send(app, "OtParams", {0});
    EnrollAppMessage m;
    if (!EnrollApp_Next(app, &m))
        return -1;
    if (m.name == "OtStatus")
        return m.payload.empty() ? -1 : m.payload[0];
    // The payload is a length byte n, n salt bytes and 4 bytes of iterations, so a 16-byte salt
    // makes 21 bytes. The empty check must come before payload[0] is read.
    if (m.name != "OtParamsRsp" || m.payload.empty() || m.payload.size() != 1u + m.payload[0] + 4u) {
        ADD_FAILURE() << "unexpected answer " << m.name;
        return -1;
    }
    const size_t n = m.payload[0];
    app->salt.assign(m.payload.begin() + 1, m.payload.begin() + 1 + n);
    app->iterations = 0;
    // High byte first: 00 00 03 E8 gives 1000.
    for (size_t i = 0; i < 4; i++)
        app->iterations = app->iterations << 8 | m.payload[1 + n + i];
    const std::string code = wrongCode ? std::string("ZZZZZZZZZZZZZZZZ") : app->code;
    const Spake2pPeer_Share share = Spake2pPeer_MakeShare(code, app->salt, app->iterations);
    // The 97 bytes are the unit's 65-byte share and its 32-byte confirmation, which
    // Spake2pPeer_Finish gets as two pointers.
    if (EnrollApp_Send(app, "OtPake1", share.X) != 1 || !EnrollApp_Next(app, &m) || m.name != "OtPake2" ||
        m.payload.size() != 97)
        return -1;
    Spake2pPeer_Answer answer =
        Spake2pPeer_Finish(code, app->salt, app->iterations, app->device, share, m.payload.data(), m.payload.data() + 65);
    if (!answer.cBOk) {
        // A prover of another code cannot check the unit's confirmation; it
        // answers with something of the right size, and the unit refuses it.
        answer.cA.assign(32, 0x5a);
    }
    EnrollApp_Send(app, "OtPake3", answer.cA);
    if (!EnrollApp_Next(app, &m) || m.name != "OtStatus" || m.payload.size() != 1)
        return -1;
    // The key is kept only on status 0, so after a refusal it stays empty.
    if (m.payload[0] == 0)
        app->key = answer.key;
    return m.payload[0];
}

int EnrollApp_Request(EnrollApp *app, const std::string &name, const Spake2pPeer_Bytes &plaintext, bool segmented)
{
    // The counter moves on even when delivery fails, so a later request under the same key doesn't
    // repeat it.
    const Spake2pPeer_Bytes frame = Spake2pPeer_Seal(app->key, app->counter++, name, plaintext);
    if (!segmented)
        return EnrollApp_Send(app, name, frame);
    // Only the result of the last segment is returned.
    int r = 0;
    for (const Spake2pPeer_Bytes &segment : Spake2pPeer_Segments(name, frame))
        r = EnrollApp_Send(app, "OtSeg", segment);
    return r;
}

bool EnrollApp_Answer(EnrollApp *app, std::string *name, Spake2pPeer_Bytes *plaintext)
{
    EnrollAppMessage m;
    if (!EnrollApp_Next(app, &m))
        return false;
    Spake2pPeer_Bytes frame = m.payload;
    *name = m.name;
    if (m.name == "OtSeg") {
        std::vector<Spake2pPeer_Bytes> segments{m.payload};
        // The second byte of the first segment gives their number: 3 means two more are read.
        // Another message in between ends the loop and is used up.
        const size_t count = m.payload.size() > 1 ? m.payload[1] : 0;
        while (segments.size() < count && EnrollApp_Next(app, &m) && m.name == "OtSeg")
            segments.push_back(m.payload);
        const Spake2pPeer_Whole whole = Spake2pPeer_Reassemble(segments);
        *name = whole.name;
        frame = whole.frame;
    }
    // The name goes into the opening, so a segmented frame is opened under its reassembled name,
    // not "OtSeg".
    const Spake2pPeer_Opened opened = Spake2pPeer_Open(app->key, *name, frame);
    if (!opened.ok)
        return false;
    *plaintext = opened.plaintext;
    return true;
}

Spake2pPeer_Bytes EnrollApp_Expect(EnrollApp *app, const std::string &name)
{
    std::string got;
    Spake2pPeer_Bytes plaintext;
    if (!EnrollApp_Answer(app, &got, &plaintext)) {
        ADD_FAILURE() << "no sealed answer where " << name << " was expected";
        return {};
    }
    EXPECT_EQ(got, name);
    return got == name ? plaintext : Spake2pPeer_Bytes{};
}
