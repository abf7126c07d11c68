// VLogLimit: at most one log line per second for one kind of line.
//
// A peer that sends garbage, damaged frames or malformed requests makes the
// same error line again for every byte or message; on the unit those lines
// end up in the rotating log files on its small flash. Each call site that a
// peer can repeat at will keeps one VLogLimit record (the kind of line) and
// writes through it: the first line of a kind goes out, the lines of the
// next 1000 ms of the monotonic clock are only counted, and the next line
// that goes out after that carries the count of those held back.
//
// Runtime layer, beside the logger. A record is as a rule static storage of
// its call site (VLOG_LIMITED declares one); it may also live in a record of
// the caller's. VLog_Initialize and VLog_Shutdown open every limit again (a
// test starts with a fresh logger and fresh limits): each record remembers
// the reset generation it last saw, so no list of records is kept. One
// thread.
#pragma once

#include <cstdint>

#include "Libs/VLog/VLog.h"

// Lines of one kind are written at most once per this many monotonic ms.
constexpr uint64_t VLogLimit_INTERVAL_MS = 1000;

// One kind of line; zero-initialised static storage is a fresh limit.
struct VLogLimit {
    uint64_t last;        // monotonic ms of the last line let through
    uint32_t suppressed;  // lines held back since then
    uint32_t generation;  // the reset generation of last; another one means fresh
};

// Decides whether a line of this kind may be written at now (monotonic ms):
// when no line went out yet, when VLogLimit_INTERVAL_MS have passed since
// the last one, or when the clock is before it (a clock set back starts
// afresh). Letting a line through remembers now and hands the count of the
// lines held back since the last one to *suppressed (when given), then
// zeroes it, whether or not the level lets the line itself through.
// Returns 1 let through; 0 held back (counted); 0 for no record.
int VLogLimit_Pass(VLogLimit *limit, uint64_t now, uint32_t *suppressed);

// Opens one limit again: the next line of its kind goes out at once, with no
// count.
void VLogLimit_Reset(VLogLimit *limit);

// Opens every limit (VLog_Initialize and VLog_Shutdown call it).
void VLogLimit_ResetAll(void);

// Writes the line through the limit, reading the monotonic clock itself: a
// line let through gets " (+N suppressed)" appended when N lines were held
// back; a line held back is only counted. The level is tested after the
// limit, as VLOG does.
void VLogLimit_Write(VLogLimit *limit, int level, const char *tag, const char *source,
                     unsigned line, const char *format, ...) __attribute__((format(printf, 6, 7)));

// VLOG with a limit of its own for this call site.
#define VLOG_LIMITED(level, tag, ...)                                                        \
    do {                                                                                     \
        static VLogLimit s_vlogLimit_;                                                       \
        VLogLimit_Write(&s_vlogLimit_, (level), (tag), __FILE__, __LINE__, __VA_ARGS__);     \
    } while (0)
