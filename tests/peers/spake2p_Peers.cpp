// The SPAKE2+ prover peer: one run of spake2p_prover.py per request.

#include "tests/peers/spake2p_Peers.h"

#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

namespace {

// Plays the enrolling app's side of SPAKE2+ by sending JSON requests to a Python prover and
// copying the answers into plain structs. Each function names an operation in "op", passes bytes
// as hex and goes through Ask, which consumes the request and returns an answer the caller must
// release. Nothing is kept here between calls, so the secret x from Spake2pPeer_MakeShare travels
// through the test back into Spake2pPeer_Finish. Failures are recorded as test failures and the
// functions still return, so a test may go on with empty values.
json_t *Ask(json_t *request)
{
    json_t *requests = json_array();
    json_array_append_new(requests, request);
    json_t *answers = KeyPeer_RunModule("spake2p_prover", requests);
    json_decref(requests);
    // The array owns its elements, so the answer needs a reference of its own before the array
    // goes. jansson accepts null in all three calls, so a run without answers also gets through
    // here.
    json_t *answer = json_incref(json_array_get(answers, 0));
    json_decref(answers);
    // An empty object spares the callers a null check: they look up fields and release it as they
    // would a real answer.
    if (!answer)
        return json_object();
    // An error answer is reported but still returned.
    if (json_object_get(answer, "error"))
        ADD_FAILURE() << "spake2p_prover.py: " << KeyPeer_String(answer, "error");
    return answer;
}

Spake2pPeer_Bytes Hex(json_t *answer, const char *field)
{
    return Test_FromHex(KeyPeer_String(answer, field));
}

// Builds the part that the "verifier", "share" and "finish" operations have in common. The
// iterations go through "i", which reads an int, hence the cast.
json_t *Request(const char *op, const std::string &code, const Spake2pPeer_Bytes &salt, uint32_t iterations)
{
    return json_pack("{s:s s:s s:s s:i}", "op", op, "code", code.c_str(), "salt", Test_ToHex(salt).c_str(),
                     "iterations", (int)iterations);
}

}  // namespace

Spake2pPeer_Verifier Spake2pPeer_Derive(const std::string &code, const Spake2pPeer_Bytes &salt, uint32_t iterations)
{
    // Ask takes over the new request, so only the answer has to be released here.
    json_t *a = Ask(Request("verifier", code, salt, iterations));
    Spake2pPeer_Verifier v{Hex(a, "w0"), Hex(a, "L")};
    json_decref(a);
    // w0 is a 32-byte scalar. L is an uncompressed curve point: one prefix byte and two
    // coordinates of 32 bytes, 65 in all. EXPECT only records a wrong length; the value is
    // returned all the same.
    EXPECT_EQ(32u, v.w0.size());
    EXPECT_EQ(65u, v.L.size());
    return v;
}

Spake2pPeer_Share Spake2pPeer_MakeShare(const std::string &code, const Spake2pPeer_Bytes &salt, uint32_t iterations)
{
    json_t *a = Ask(Request("share", code, salt, iterations));
    // x stays the hex text the prover sent, since this side never calculates with it.
    Spake2pPeer_Share share{KeyPeer_String(a, "x"), Hex(a, "X")};
    json_decref(a);
    EXPECT_EQ(65u, share.X.size());
    return share;
}

Spake2pPeer_Answer Spake2pPeer_Finish(const std::string &code, const Spake2pPeer_Bytes &salt, uint32_t iterations,
                                      const std::string &device, const Spake2pPeer_Share &share,
                                      const uint8_t Y[65], const uint8_t cB[32])
{
    // Code, salt and iterations must be those given to Spake2pPeer_MakeShare: X already contains
    // the w0 derived from them, and the prover derives it anew here.
    json_t *r = Request("finish", code, salt, iterations);
    json_object_set_new(r, "device", json_string(device.c_str()));
    json_object_set_new(r, "x", json_string(share.x.c_str()));
    // Array parameters are plain pointers in C++, so the lengths are spelled out; Y must point to
    // 65 readable bytes and cB to 32.
    json_object_set_new(r, "Y", json_string(Test_ToHex(Y, 65).c_str()));
    json_object_set_new(r, "cB", json_string(Test_ToHex(cB, 32).c_str()));
    json_t *a = Ask(r);
    Spake2pPeer_Answer answer;
    // cBOk has to be looked at first: cA and key are copied whatever it says, and mean something
    // only when it is true.
    answer.cBOk = KeyPeer_Bool(a, "cB_ok");
    answer.cA = Hex(a, "cA");
    answer.key = Hex(a, "key");
    json_decref(a);
    return answer;
}

Spake2pPeer_Bytes Spake2pPeer_File(int version, int saltLengthByte, uint32_t iterations, const Spake2pPeer_Bytes &w0,
                                   const Spake2pPeer_Bytes &L, const Spake2pPeer_Bytes &salt)
{
    // The salt length byte is sent apart from the salt, so the two may disagree and a file with a
    // wrong length can be made.
    json_t *a = Ask(json_pack("{s:s s:i s:i s:i s:s s:s s:s}", "op", "file", "version", version, "salt_length",
                              saltLengthByte, "iterations", (int)iterations, "w0", Test_ToHex(w0).c_str(), "L",
                              Test_ToHex(L).c_str(), "salt", Test_ToHex(salt).c_str()));
    Spake2pPeer_Bytes out = Hex(a, "hex");
    json_decref(a);
    return out;
}

Spake2pPeer_Bytes Spake2pPeer_Seal(const Spake2pPeer_Bytes &key, uint64_t counter, const std::string &name,
                                   const Spake2pPeer_Bytes &plaintext)
{
    // The counter is 64 bits wide and therefore goes through "I" with a json_int_t, not through
    // "i".
    json_t *a = Ask(json_pack("{s:s s:s s:I s:s s:s}", "op", "seal", "key", Test_ToHex(key).c_str(), "counter",
                              (json_int_t)counter, "name", name.c_str(), "plaintext", Test_ToHex(plaintext).c_str()));
    Spake2pPeer_Bytes out = Hex(a, "frame");
    json_decref(a);
    return out;
}

Spake2pPeer_Opened Spake2pPeer_Open(const Spake2pPeer_Bytes &key, const std::string &name,
                                    const Spake2pPeer_Bytes &frame)
{
    json_t *a = Ask(json_pack("{s:s s:s s:s s:s}", "op", "open", "key", Test_ToHex(key).c_str(), "name",
                              name.c_str(), "frame", Test_ToHex(frame).c_str()));
    Spake2pPeer_Opened out;
    out.ok = KeyPeer_Bool(a, "ok");
    // For a frame that does not open, the counter stays 0 and the plaintext empty, so ok alone
    // tells a failure from an empty message.
    if (out.ok) {
        out.counter = (uint64_t)KeyPeer_Int(a, "counter");
        out.plaintext = Hex(a, "plaintext");
    }
    json_decref(a);
    return out;
}

std::vector<Spake2pPeer_Bytes> Spake2pPeer_Segments(const std::string &name, const Spake2pPeer_Bytes &frame)
{
    json_t *a = Ask(json_pack("{s:s s:s s:s}", "op", "segments", "name", name.c_str(), "frame",
                              Test_ToHex(frame).c_str()));
    std::vector<Spake2pPeer_Bytes> out;
    // The list is borrowed from the answer and must not outlive it. When it is missing, its size
    // reads as 0 and the result is empty.
    json_t *list = json_object_get(a, "segments");
    for (size_t i = 0; i < json_array_size(list); i++)
        out.push_back(Test_FromHex(json_string_value(json_array_get(list, i))));
    json_decref(a);
    return out;
}

Spake2pPeer_Whole Spake2pPeer_Reassemble(const std::vector<Spake2pPeer_Bytes> &segments)
{
    json_t *list = json_array();
    for (const Spake2pPeer_Bytes &s : segments)
        json_array_append_new(list, json_string(Test_ToHex(s).c_str()));
    // "o" hands the list over to the request, unlike "O", which would add a reference; releasing
    // it here as well would free it twice.
    json_t *a = Ask(json_pack("{s:s s:o}", "op", "reassemble", "segments", list));
    Spake2pPeer_Whole out{KeyPeer_String(a, "name"), Hex(a, "frame")};
    json_decref(a);
    return out;
}

Spake2pPeer_Bytes Spake2pPeer_ProofBytes(const Spake2pPeer_Bytes &key, const uint8_t device[16],
                                         const uint8_t owner[16])
{
    // Both ids are raw 16-byte values, not uuid text.
    json_t *a = Ask(json_pack("{s:s s:s s:s s:s}", "op", "proof_bytes", "key", Test_ToHex(key).c_str(), "device",
                              Test_ToHex(device, 16).c_str(), "owner", Test_ToHex(owner, 16).c_str()));
    Spake2pPeer_Bytes out = Hex(a, "hex");
    json_decref(a);
    return out;
}

std::string Spake2pPeer_NetworkId(const std::string &displayedCode)
{
    // The code is passed on exactly as displayed; any normalising is left to the prover.
    json_t *a = Ask(json_pack("{s:s s:s}", "op", "network", "code", displayedCode.c_str()));
    const std::string out = KeyPeer_String(a, "uuid");
    json_decref(a);
    return out;
}
