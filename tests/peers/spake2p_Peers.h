// The independent SPAKE2+ prover of the enrollment tests
// (tests/peers/spake2p_prover.py): what an enrolling app computes from a
// setup code, the verifier's salt and iterations and the unit's device id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Spake2pPeer_Bytes = std::vector<uint8_t>;

// w0 and L of a code (a test failure when the prover does not answer).
struct Spake2pPeer_Verifier {
    Spake2pPeer_Bytes w0, L;
};
Spake2pPeer_Verifier Spake2pPeer_Derive(const std::string &code, const Spake2pPeer_Bytes &salt, uint32_t iterations);

// The prover's share X = x*G + w0*M for a random x.
struct Spake2pPeer_Share {
    std::string x;  // hex, handed back to Spake2pPeer_Finish
    Spake2pPeer_Bytes X;
};
Spake2pPeer_Share Spake2pPeer_MakeShare(const std::string &code, const Spake2pPeer_Bytes &salt, uint32_t iterations);

// The prover's answer to the unit's Y and cB: whether cB is right and, when
// it is, its confirmation cA and the session key.
struct Spake2pPeer_Answer {
    bool cBOk = false;
    Spake2pPeer_Bytes cA, key;
};
Spake2pPeer_Answer Spake2pPeer_Finish(const std::string &code, const Spake2pPeer_Bytes &salt, uint32_t iterations,
                                      const std::string &device, const Spake2pPeer_Share &share,
                                      const uint8_t Y[65], const uint8_t cB[32]);

// The commissioning verifier file of a record, from the prover's own writer.
Spake2pPeer_Bytes Spake2pPeer_File(int version, int saltLengthByte, uint32_t iterations, const Spake2pPeer_Bytes &w0,
                                   const Spake2pPeer_Bytes &L, const Spake2pPeer_Bytes &salt);
