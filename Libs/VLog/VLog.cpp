// VLog: levels, filtering, the shared message buffer, the line format and the
// sink chain. The sinks themselves live in VLog_Sink_*.cpp.

#include "Libs/VLog/VLog.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLogLimit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxTags = 32;
constexpr size_t kMessageSize = 1024;

struct TagOverride {
    const char *tag;
    int level;
};

struct LoggerState {
    bool initialized;
    int globalLevel;
    TagOverride tags[kMaxTags];
    uint8_t tagCount;
    VLog_Sink *first;
};

LoggerState s_Log = {false, VLOG_TRC, {}, 0, nullptr};
char s_Message[kMessageSize];

// Indexed directly by level value, so the order must follow VLogLevel from VLOG_TRC = 0 to
// VLOG_OFF = 6.
const char *const kLevelNames[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "OFF"};

void UnlinkAll(void)
{
    VLog_Sink *s = s_Log.first;
    while (s) {
        // The link is read before it is cleared, otherwise the walk would stop after the first
        // sink.
        VLog_Sink *next = s->next;
        s->next = nullptr;
        s = next;
    }
    s_Log.first = nullptr;
}

// UTC calendar fields of epoch milliseconds, counted here rather than with
// gmtime so that a 32-bit time_t does not end the log's dates in 2038.
// False when the year would not fit the four-digit form.
bool UtcFields(uint64_t ms, int *year, int *month, int *day, int *hour, int *minute, int *second)
{
    uint64_t secs = ms / 1000;
    int64_t days = (int64_t)(secs / 86400);
    uint32_t rem = (uint32_t)(secs % 86400);
    // Days since 1970-01-01 to a civil date (proleptic Gregorian), counted in
    // 400-year eras starting on 0000-03-01.
    int64_t z = days + 719468;
    // days comes from an unsigned time, so z is never negative and plain division finds the era.
    // For 1970-01-01, z = 719468 gives era 4 and doe 135080.
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    // The terms take the leap days out before dividing by 365, which keeps yoe within 0 to 399.
    // Here (135080 - 92 + 3 - 0) / 365 = 369, so y becomes 1969.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year; 153 is the
    // length of five months in a row from March. With doy 306, mp is 10, d is 1 and m is 1.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the year that began the March before, so the example's
    // 1969 becomes 1970.
    if (m <= 2)
        y++;
    if (y > 9999)
        return false;
    *year = (int)y;
    *month = (int)m;
    *day = (int)d;
    *hour = (int)(rem / 3600);
    *minute = (int)(rem / 60 % 60);
    *second = (int)(rem % 60);
    return true;
}

}  // namespace

// ---- life cycle -------------------------------------------------------------

int VLog_Initialize(void)
{
    if (s_Log.initialized)
        return 1;
    // Sinks and tag overrides registered before this call are dropped here, so they have to be
    // added after initialisation.
    UnlinkAll();
    s_Log.globalLevel = VLOG_TRC;
    s_Log.tagCount = 0;
    s_Log.initialized = true;
    // Moves the limiter to a new generation, which makes each VLogLimit record count as fresh at
    // its next use.
    VLogLimit_ResetAll();
    return 0;
}

void VLog_Shutdown(void)
{
    // Must run before UnlinkAll, because the flush walks the chain that UnlinkAll takes apart.
    VLog_FlushAll();
    UnlinkAll();
    s_Log.tagCount = 0;
    s_Log.initialized = false;
    VLogLimit_ResetAll();
}

void VLog_AddSink(VLog_Sink *sink)
{
    if (!sink)
        return;
    // Walks the links rather than the sinks, so an empty chain and the end of a longer one are
    // handled by the same assignment.
    VLog_Sink **link = &s_Log.first;
    while (*link) {
        if (*link == sink)
            return;
        link = &(*link)->next;
    }
    sink->next = nullptr;
    *link = sink;
}

void VLog_FlushAll(void)
{
    for (VLog_Sink *s = s_Log.first; s; s = s->next) {
        if (s->flush)
            s->flush(s);
    }
}

// ---- levels -----------------------------------------------------------------

int VLog_ShouldLog(int level, const char *tag)
{
    if (tag) {
        for (int i = 0; i < s_Log.tagCount; i++) {
            // An override replaces the global level in both directions: with global WRN and a tag
            // set to INF, that tag's INF lines pass.
            if (s_Log.tags[i].tag == tag)
                return level >= s_Log.tags[i].level ? 1 : 0;
        }
    }
    // With the global level at VLOG_OFF (6), even VLOG_FTL (5) fails this test.
    return level >= s_Log.globalLevel ? 1 : 0;
}

void VLog_SetGlobalLevel(int level)
{
    s_Log.globalLevel = level;
}

int VLog_GetGlobalLevel(void)
{
    return s_Log.globalLevel;
}

void VLog_SetTagLevel(const char *tag, int level)
{
    if (!tag)
        return;
    for (int i = 0; i < s_Log.tagCount; i++) {
        TagOverride &t = s_Log.tags[i];
        // Text is compared as well as the pointer, so one tag text cannot take up two slots.
        if (t.tag == tag || strcmp(t.tag, tag) == 0) {
            // VLog_ShouldLog compares pointers only, so the entry must point to the newest object;
            // an earlier object with the same text then falls back to the global level.
            t.tag = tag;
            t.level = level;
            return;
        }
    }
    if (s_Log.tagCount >= kMaxTags)
        return;
    s_Log.tags[s_Log.tagCount++] = {tag, level};
}

int VLog_GetCompileLevel(void)
{
    return VLOG_WRN;
}

const char *VLog_LevelString(int level)
{
    if (level < VLOG_TRC || level > VLOG_OFF)
        return "???";
    return kLevelNames[level];
}

int VLog_LevelFromString(const char *text, int *level)
{
    if (!text || !level)
        return -1;
    for (int i = VLOG_TRC; i <= VLOG_OFF; i++) {
        if (strcmp(text, kLevelNames[i]) == 0) {
            *level = i;
            return 0;
        }
    }
    return -1;
}

// ---- writing ----------------------------------------------------------------

void VLog_Write(int level, const char *tag, const char *source, unsigned line, const char *format, ...)
{
    if (!s_Log.initialized)
        return;
    VLog_Record record{};
    record.monotonic = SystemMonotonicMS(nullptr);
    record.wall = SystemTimeMS(nullptr);
    int n = -1;
    if (format) {
        va_list ap;
        va_start(ap, format);
        n = vsnprintf(s_Message, sizeof s_Message, format, ap);
        va_end(ap);
    }
    if (n < 0) {
        s_Message[0] = '\0';
        n = 0;
    } else if (n > (int)kMessageSize - 1) {
        // vsnprintf returns the length the whole message would have needed, so 1500 is brought
        // down to the 1023 characters actually stored.
        n = (int)kMessageSize - 1;
    }
    record.level = level;
    record.tag = tag;
    record.source = source;
    record.line = (uint16_t)line;
    record.text = s_Message;
    record.length = (uint16_t)n;
    // Each sink gets the same record and text pointer, filtered by its own minimum level in the
    // order the sinks were added.
    for (VLog_Sink *s = s_Log.first; s; s = s->next) {
        if (s->write && s->minimumLevel <= level)
            s->write(s, &record);
    }
}

int VLog_FormatLine(const VLog_Record *record, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    if (!record)
        return 0;
    const char *levelText = VLog_LevelString(record->level);
    const char *tag = record->tag ? record->tag : "-";
    const char *text = record->text ? record->text : "";
    int year, month, day, hour, minute, second;
    int n;
    if (UtcFields(record->wall, &year, &month, &day, &hour, &minute, &second)) {
        n = snprintf(buffer, size, "{%04d-%02d-%02d %02d:%02d:%02d.%03u}{%s}{%s} %s", year, month, day,
                     hour, minute, second, (unsigned)(record->wall % 1000), levelText, tag, text);
    } else {
        n = snprintf(buffer, size, "[%s][%s] %s", levelText, tag, text);
    }
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // snprintf also reports the uncut length: with size 1152 and n = 1300, used becomes 1151, the
    // position of the NUL.
    size_t used = (size_t)n < size ? (size_t)n : size - 1;
    if (record->level >= VLOG_WRN && record->source && used < size - 1) {
        // Starts on the NUL of the first part, so the two parts join. With size 100, used 90 and m
        // = 20, only 9 characters fit and used ends at 99.
        int m = snprintf(buffer + used, size - used, " (%s:%u)", record->source, (unsigned)record->line);
        if (m > 0)
            used += (size_t)m < size - used ? (size_t)m : size - used - 1;
    }
    return (int)used;
}
