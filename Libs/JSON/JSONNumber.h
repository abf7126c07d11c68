// JSONNumber: the number conversions that the JSON getters share.
//
// The getters read reals and texts into fixed-width integers and floats. A
// plain C cast of an out-of-range double, or atoi and strtol on a number that
// does not fit, is undefined or differs between the unit (32-bit long) and a
// development machine (64-bit long). These helpers give every getter the same
// defined answer on both. Internal to Libs/JSON; header only.
#pragma once

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdlib>

// A real truncated toward zero, as the 64-bit pattern of the integer it
// becomes: values from -2^63 up to 2^64 keep their integer, values beyond stop
// at INT64_MIN's or UINT64_MAX's pattern. Taking the low 32 or 8 bits of the
// result then reads a real exactly as the integer it truncates to would read.
inline uint64_t JSONNumber_TruncateReal(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 18446744073709551616.0)  // 2^64
        return UINT64_MAX;
    if (d >= 9223372036854775808.0)   // 2^63: only the unsigned range holds it
        return (uint64_t)d;
    if (d < -9223372036854775808.0)
        return (uint64_t)INT64_MIN;
    return (uint64_t)(int64_t)d;
}

// Narrows to single precision; beyond its range the result is an infinity of
// the value's sign, as the hardware gives, instead of undefined behaviour.
inline float JSONNumber_ToFloat(double d)
{
    if (d > (double)FLT_MAX)
        return HUGE_VALF;
    if (d < -(double)FLT_MAX)
        return -HUGE_VALF;
    return (float)d;
}

// strtol with base 10 as the unit's 32-bit long gives it: a number beyond the
// range stops at INT32_MIN or INT32_MAX. *end receives the first byte not read.
inline int32_t JSONNumber_ParseLong32(const char *text, const char **end)
{
    char *stop = nullptr;
    errno = 0;
    long long v = strtoll(text, &stop, 10);
    if (end)
        *end = stop;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

// strtoul with base 10 as the unit's 32-bit unsigned long gives it: a magnitude
// beyond 32 bits stops at UINT32_MAX, and a leading "-" negates the magnitude
// modulo 2^32. *end receives the first byte not read.
inline uint32_t JSONNumber_ParseULong32(const char *text, const char **end)
{
    char *stop = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &stop, 10);
    const bool range = errno == ERANGE;
    if (end)
        *end = stop;
    if (stop == text)
        return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    if (*p == '-') {
        // strtoull already negated the magnitude; undo that to test its size.
        unsigned long long magnitude = range ? ULLONG_MAX : 0ull - v;
        if (magnitude > UINT32_MAX)
            return UINT32_MAX;
        return (uint32_t)(0u - (uint32_t)magnitude);
    }
    if (range || v > UINT32_MAX)
        return UINT32_MAX;
    return (uint32_t)v;
}

// Reads a whole text as a double with strtod: 0 with the value when every byte
// up to length was read (an empty text reads as 0.0), -1 otherwise.
inline int JSONNumber_ParseDoubleWhole(const char *text, size_t length, double *out)
{
    char *stop = nullptr;
    double v = strtod(text, &stop);
    if (stop != text + length)
        return -1;
    *out = v;
    return 0;
}
