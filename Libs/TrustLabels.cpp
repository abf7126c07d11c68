// TrustLabels: the values of the fixed byte strings. The lengths are part of
// the protocol and are checked at compile time.
#include "Libs/TrustLabels.h"

namespace {

// Takes the array by reference so that N is deduced from the literal, terminating zero included:
// "SessionKeys" gives N = 12 and a length of 11. The label borrows the pointer, so the text must
// outlive it.
template <size_t N>
TrustLabel Label(const char (&text)[N])
{
    return TrustLabel{reinterpret_cast<const uint8_t *>(text), N - 1};
}

// Arrays, not pointers: both Label and the sizeof checks need the full array type.
constexpr char kDrbg[] = "Vesk OwnerTrust 1";
constexpr char kConfirmation[] = "ConfirmationKeys";
constexpr char kSessionKeys[] = "SessionKeys";
constexpr char kCommissioning[] = "CHIP PAKE V1 Commissioning";
constexpr char kPakeContext[] = "Vesk enrollment PAKE ctx v1";
constexpr char kPakeSessionKey[] = "Vesk enrollment PAKE session key 1";
constexpr char kAttestation[] = "Vesk attestation 1";
constexpr char kOwnerProof[] = "Vesk enrollment owner proof v1 ...";

// These catch a changed length only; an edit that keeps the length compiles and still changes the
// protocol bytes.
static_assert(sizeof kDrbg - 1 == 17);
static_assert(sizeof kConfirmation - 1 == 16);
static_assert(sizeof kSessionKeys - 1 == 11);
static_assert(sizeof kCommissioning - 1 == 26);
static_assert(sizeof kPakeContext - 1 == 27);
static_assert(sizeof kPakeSessionKey - 1 == 34);
static_assert(sizeof kAttestation - 1 == 18);
static_assert(sizeof kOwnerProof - 1 == 34);

}  // namespace

// A const at namespace scope is local to its file by default; the header's extern declarations
// make these visible to other files.
const TrustLabel TrustLabel_DrbgPersonalisation = Label(kDrbg);
const TrustLabel TrustLabel_Spake2pConfirmationKeys = Label(kConfirmation);
const TrustLabel TrustLabel_Spake2pSessionKeys = Label(kSessionKeys);
const TrustLabel TrustLabel_CommissioningContext = Label(kCommissioning);
const TrustLabel TrustLabel_PakeContext = Label(kPakeContext);
const TrustLabel TrustLabel_PakeSessionKey = Label(kPakeSessionKey);
const TrustLabel TrustLabel_Attestation = Label(kAttestation);
const TrustLabel TrustLabel_OwnerProof = Label(kOwnerProof);
