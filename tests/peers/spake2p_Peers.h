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

// ---- the rest of the enrolling app (same peer) ------------------------------------------------

// A sealed frame from the app (the first half of the session key, direction 1).
Spake2pPeer_Bytes Spake2pPeer_Seal(const Spake2pPeer_Bytes &key, uint64_t counter, const std::string &name,
                                   const Spake2pPeer_Bytes &plaintext);
// Opens a frame of the unit (the second half of the key, direction 2).
struct Spake2pPeer_Opened {
    bool ok = false;
    uint64_t counter = 0;
    Spake2pPeer_Bytes plaintext;
};
Spake2pPeer_Opened Spake2pPeer_Open(const Spake2pPeer_Bytes &key, const std::string &name,
                                    const Spake2pPeer_Bytes &frame);
// The "OtSeg" payloads (index, count, data) of a sealed frame under the name.
std::vector<Spake2pPeer_Bytes> Spake2pPeer_Segments(const std::string &name, const Spake2pPeer_Bytes &frame);
// A segmented message of the unit put together: its name and sealed frame.
struct Spake2pPeer_Whole {
    std::string name;
    Spake2pPeer_Bytes frame;
};
Spake2pPeer_Whole Spake2pPeer_Reassemble(const std::vector<Spake2pPeer_Bytes> &segments);
// The 98 bytes an owner signs to prove itself in the exchange of the key.
Spake2pPeer_Bytes Spake2pPeer_ProofBytes(const Spake2pPeer_Bytes &key, const uint8_t device[16],
                                         const uint8_t owner[16]);
// The rendezvous network id ("8-4-4-4-12" text) the app derives from the
// code as the display shows it.
std::string Spake2pPeer_NetworkId(const std::string &displayedCode);
