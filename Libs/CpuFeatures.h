// CpuFeatures: which instructions of the processor the fast paths of the
// checksums and ciphers may use, found once at run time.
//
// Runtime layer. On x86-64 the processor is asked (carry-less multiply for
// the CRCs, the AES instructions for AES); everywhere else, and in builds for
// other processors, every answer is no and the portable code runs. Tests
// switch the fast paths off to run the portable code on the same machine.
#pragma once

#include <cstdint>

enum CpuFeature : uint32_t {
    CpuFeature_CarrylessMultiply = 1,  // x86-64 PCLMULQDQ with SSSE3
    CpuFeature_AES = 2,                // x86-64 AES-NI with SSE4.1
};

// True when the fast path of the feature may run: the processor has it and
// the fast paths are not switched off.
bool CpuFeatures_Has(uint32_t feature);

// Switches every fast path off (true) or back to what the processor has
// (false), for tests. Returns the previous setting.
bool CpuFeatures_SetPortableOnly(bool portableOnly);
