// OptimumStart_Bytes: the little-endian fields of the optimum-start files
// (the filter's "PEKF" state, the model file "POSM" and the planner's block
// "POSP"), shared by the three writers and readers. Inline; no state.
#pragma once

#include <cstdint>
#include <cstring>

inline void OptimumStart_Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

inline uint32_t OptimumStart_Get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void OptimumStart_Put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

inline uint64_t OptimumStart_Get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

inline void OptimumStart_PutDouble(uint8_t *p, double d)
{
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    OptimumStart_Put64(p, v);
}

inline double OptimumStart_GetDouble(const uint8_t *p)
{
    const uint64_t v = OptimumStart_Get64(p);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

inline void OptimumStart_PutFloat(uint8_t *p, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    OptimumStart_Put32(p, v);
}

inline float OptimumStart_GetFloat(const uint8_t *p)
{
    const uint32_t v = OptimumStart_Get32(p);
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}
