// VLogLimit: one line per second per kind, with the count of the lines held
// back carried by the next one.

#include "Libs/VLog/VLogLimit.h"

#include <cstdarg>
#include <cstdio>

#include "Libs/SystemTime.h"

namespace {

// Never 0, so that a zeroed record is always fresh.
uint32_t s_Generation = 1;

}  // namespace

int VLogLimit_Pass(VLogLimit *limit, uint64_t now, uint32_t *suppressed)
{
    if (!limit)
        return 0;
    if (limit->generation != s_Generation) {
        limit->generation = s_Generation;
        limit->suppressed = 0;
    } else if (now >= limit->last && now - limit->last < VLogLimit_INTERVAL_MS) {
        if (limit->suppressed < UINT32_MAX)
            limit->suppressed++;
        return 0;
    }
    if (suppressed)
        *suppressed = limit->suppressed;
    limit->suppressed = 0;
    limit->last = now;
    return 1;
}

void VLogLimit_Reset(VLogLimit *limit)
{
    if (!limit)
        return;
    limit->last = 0;
    limit->suppressed = 0;
    limit->generation = 0;
}

void VLogLimit_ResetAll(void)
{
    if (++s_Generation == 0)
        s_Generation = 1;
}

void VLogLimit_Write(VLogLimit *limit, int level, const char *tag, const char *source,
                     unsigned line, const char *format, ...)
{
    uint32_t held = 0;
    if (!VLogLimit_Pass(limit, SystemMonotonicMS(nullptr), &held))
        return;
    if (!VLog_ShouldLog(level, tag))
        return;
    // The logger's own buffer holds 1023 characters; the text is cut there
    // before the count is added, so the count is never the part cut off.
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text - 24, format, args);
    va_end(args);
    if (n < 0)
        text[0] = '\0';
    if (held > 0)
        VLog_Write(level, tag, source, line, "%s (+%u suppressed)", text, (unsigned)held);
    else
        VLog_Write(level, tag, source, line, "%s", text);
}
