// SystemTime: the program's clocks, read and stepped through the platform's
// clock source, and the small time texts built on them.

#include "Libs/SystemTime.h"

#include "Libs/Platform.h"
#include "Libs/wString.h"

#include <climits>
#include <ctime>

uint8_t g_SystemTimeMS_IsSet = 0;
char g_TimeBuffer[64];

// When the sources were made, in seconds since 1970: the build passes it in;
// without it, the day this rule was written.
#ifndef VESK_BUILD_EPOCH_S
#define VESK_BUILD_EPOCH_S 1798329600  // 2026-12-27T00:00:00Z
#endif

uint64_t SystemTime_EarliestMS(void)
{
    return (uint64_t)VESK_BUILD_EPOCH_S * 1000u;
}

uint64_t SystemTime_LatestMS(void)
{
    // 9999-12-31T23:59:59.999Z: the last time with a four-digit year.
    constexpr uint64_t kLastFourDigitYear = 253402300799999ull;
    constexpr uint64_t kTimeMax = sizeof(time_t) >= 8 ? UINT64_MAX : (uint64_t)INT32_MAX * 1000u + 999u;
    return kTimeMax < kLastFourDigitYear ? kTimeMax : kLastFourDigitYear;
}

int SystemTime_CheckPeerTime(uint64_t offeredMs)
{
    if (offeredMs < SystemTime_EarliestMS())
        return -1;
    if (offeredMs > SystemTime_LatestMS())
        return -2;
    if (!g_SystemTimeMS_IsSet)
        return 0;
    const uint64_t now = SystemTimeMS(nullptr);
    const uint64_t step = offeredMs > now ? offeredMs - now : now - offeredMs;
    return step > SystemTime_PEER_STEP_MS ? -3 : 0;
}

uint64_t SystemTimeMS(uint64_t *out)
{
    uint64_t ms = 0;
    if (Platform_ReadWallClock(&ms) != 0)
        ms = 0;
    if (out)
        *out = ms;
    return ms;
}

uint64_t SystemMonotonicMS(uint64_t *out)
{
    uint64_t ms = 0;
    if (Platform_ReadMonotonicClock(&ms) != 0)
        ms = 0;
    if (out)
        *out = ms;
    return ms;
}

uint32_t SystemTime(void)
{
    return (uint32_t)(SystemTimeMS(nullptr) / 1000u);
}

uint32_t SystemMonotonic(void)
{
    return (uint32_t)(SystemMonotonicMS(nullptr) / 1000u);
}

int SetSystemTimeMS(const uint64_t *ms)
{
    const uint64_t wanted = ms ? *ms : 0;
    const uint64_t now = SystemTimeMS(nullptr);
    const uint64_t diff = wanted > now ? wanted - now : now - wanted;

    // A correction below one second is not worth a step: stepping disturbs
    // every wall-clock timer for nothing.
    if (diff < 1000u) {
        if (wanted != 0)
            g_SystemTimeMS_IsSet = 1;
        return 1;
    }
    if (Platform_StepWallClock(wanted) != 0)
        return -1;
    if (wanted != 0)
        g_SystemTimeMS_IsSet = 1;
    return 0;
}

int time_PrintFromSeconds(wString *s, uint32_t seconds)
{
    if (!s)
        return -3;
    const int days = (int)(seconds / 86400u);
    const int hours = (int)(seconds % 86400u / 3600u);
    const int minutes = (int)(seconds % 3600u / 60u);
    const int secs = (int)(seconds % 60u);
    if (days > 0)
        return wString_sprintf(s, "%id %ih %im %is", days, hours, minutes, secs);
    if (hours > 0)
        return wString_sprintf(s, "%ih %im %is", hours, minutes, secs);
    if (minutes > 0)
        return wString_sprintf(s, "%im %is", minutes, secs);
    return wString_sprintf(s, "%is", secs);
}

char *ms_time_to_string(const char *format, uint64_t ms, uint8_t zone, char *buffer, size_t size)
{
    if (!buffer) {
        buffer = g_TimeBuffer;
        size = sizeof g_TimeBuffer;
    }
    if (size == 0)
        return buffer;
    buffer[0] = '\0';
    if (!format)
        format = "%Y-%m-%d %H:%M:%S";

    const uint64_t seconds = ms / 1000u;
    // time_t may be 32 bits wide; a time it cannot hold gives the empty text
    // rather than a wrapped date.
    const time_t t = (time_t)seconds;
    if (t < 0 || (uint64_t)t != seconds)
        return buffer;

    struct tm parts = {};
    const struct tm *ok = zone == 1 ? gmtime_r(&t, &parts) : localtime_r(&t, &parts);
    if (!ok)
        return buffer;
    // strftime leaves the buffer undefined when the text does not fit.
    if (strftime(buffer, size, format, &parts) == 0)
        buffer[0] = '\0';
    return buffer;
}

int64_t my_timegm64(const struct tm *tm)
{
    if (!tm)
        return 0;
    // Whole months carry into the year first, so that any month number
    // counts (the day count below only knows March to February).
    const int64_t month = tm->tm_mon;
    const int64_t carry = month >= 0 ? month / 12 : -((11 - month) / 12);  // floor(month / 12)
    int64_t y = (int64_t)tm->tm_year + 1900 + carry;
    int64_t m = month - 12 * carry + 1;
    // Years begin in March, so that the leap day is the year's last day.
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - 400 * era;
    const int64_t doy = (153 * (m - 3) + 2) / 5 + tm->tm_mday - 1;
    const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    const int64_t days = 146097 * era + doe - 719468;
    return days * 86400 + (int64_t)tm->tm_hour * 3600 + (int64_t)tm->tm_min * 60 + tm->tm_sec;
}

int32_t my_timegm(const struct tm *tm)
{
    const int64_t s = my_timegm64(tm);
    if (s > INT32_MAX)
        return INT32_MAX;
    if (s < INT32_MIN)
        return INT32_MIN;
    return (int32_t)s;
}
