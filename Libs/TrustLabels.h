// TrustLabels: the fixed byte strings that ownership and trust mixes into key
// derivation, message authentication, signatures and the seeding of its
// random generator.
//
// One set for the whole unit: the crypto primitives, the SPAKE2+ verifier, the
// passcode session and the attestation all take their labels from here, and
// an enrolling app or a verifier of attestation signatures must use the same
// bytes. Each label is given by role with its exact length (no terminating
// zero counts); changing a value breaks every peer that speaks with the unit.
// Runtime layer: plain constants, no dependencies.
#pragma once

#include <cstddef>
#include <cstdint>

struct TrustLabel {
    const uint8_t *bytes;
    size_t length;
};

// Personalisation string of the CTR-DRBG random generator (17 bytes).
extern const TrustLabel TrustLabel_DrbgPersonalisation;
// Info of the SPAKE2+ confirmation keys KcA || KcB (16 bytes, "ConfirmationKeys").
extern const TrustLabel TrustLabel_Spake2pConfirmationKeys;
// Info of the SPAKE2+ session keys (11 bytes, "SessionKeys").
extern const TrustLabel TrustLabel_Spake2pSessionKeys;
// Prefix of the commissioning context hash of numeric passcodes (26 bytes).
extern const TrustLabel TrustLabel_CommissioningContext;
// First item of the passcode session's context input (27 bytes).
extern const TrustLabel TrustLabel_PakeContext;
// Info of the enrollment session key derived from Ke (34 bytes).
extern const TrustLabel TrustLabel_PakeSessionKey;
// First item of the attestation challenge transcript (18 bytes).
extern const TrustLabel TrustLabel_Attestation;
// First item of the enrollment owner proof and the key of its binding value (34 bytes).
extern const TrustLabel TrustLabel_OwnerProof;
