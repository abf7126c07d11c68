// CpuFeatures: the processor's instructions that the fast paths use, asked
// once, and the switch that tests use to run the portable code.

#include "Libs/CpuFeatures.h"

namespace {

bool s_PortableOnly = false;

uint32_t Detect()
{
    uint32_t found = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3"))
        found |= CpuFeature_CarrylessMultiply;
    if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1"))
        found |= CpuFeature_AES;
#endif
    return found;
}

}  // namespace

bool CpuFeatures_Has(uint32_t feature)
{
    static const uint32_t s_Found = Detect();
    return !s_PortableOnly && (s_Found & feature) == feature;
}

bool CpuFeatures_SetPortableOnly(bool portableOnly)
{
    const bool previous = s_PortableOnly;
    s_PortableOnly = portableOnly;
    return previous;
}
