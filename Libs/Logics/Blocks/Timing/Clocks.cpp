// Clocks: wall, monotonic and uptime clocks and the sun times (see Clocks.h).
#include "Libs/Logics/Blocks/Timing/Clocks.h"

#include <cmath>
#include <cstring>

#include "Libs/Clock.h"
#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/Sun.h"
#include "Libs/SystemTime.h"

namespace {

// ---- the clocks ---------------------------------------------------------------------------------
// One record and one look-up for all four; each type has its own output name
// and work step.

int ServeClock(void *instance, const char *type, const char *want, const char *name, void **out)
{
    // Type and name must both match exactly, including case. The pointer handed out leads into the
    // clock's own record, so it is valid only as long as the instance.
    if (std::strcmp(type, LogicBlock_DEC) != 0 || std::strcmp(name, want) != 0)
        return 0;
    *out = &static_cast<Logics_Clock *>(instance)->value;
    return 1;
}

// A clock has nothing to wire, so every name is refused and the slot is left untouched.
int NoInputs(void *, const char *, const char *, void ***)
{
    return 0;
}

}  // namespace

// The clock of a type named Name, with its Logics_<Name>_ operations.
#define CLOCK_NEW(Name)                                                                        \
    LogicBlockPort_Make<Logics_Clock>(block, instance, Logics_##Name##_GetInputPtr,                    \
                                      Logics_##Name##_GetOutputPtr, Logics_##Name##_Work,              \
                                      Logics_##Name##_Dispose)

// Each type needs functions under its own name because CLOCK_NEW builds the names of the four
// operations from the type name.
int Logics_SystemTime_GetInputPtr(void *i, const char *t, const char *n, void ***s) { return NoInputs(i, t, n, s); }
int Logics_SystemMonotonic_GetInputPtr(void *i, const char *t, const char *n, void ***s) { return NoInputs(i, t, n, s); }
int Logics_TimeSinceBoot_GetInputPtr(void *i, const char *t, const char *n, void ***s) { return NoInputs(i, t, n, s); }
int Logics_TimeSinceStart_GetInputPtr(void *i, const char *t, const char *n, void ***s) { return NoInputs(i, t, n, s); }

int Logics_SystemTime_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return ServeClock(instance, type, "Time", name, out);
}
int Logics_SystemMonotonic_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return ServeClock(instance, type, "Monotonic", name, out);
}
int Logics_TimeSinceBoot_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return ServeClock(instance, type, "Time", name, out);
}
int Logics_TimeSinceStart_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return ServeClock(instance, type, "Time", name, out);
}

void Logics_SystemTime_Work(void *instance, double, int32_t)
{
    // This clock ignores the time of the pass and reads the wall clock itself. Dividing
    // milliseconds by 1000.0 keeps the fraction: 1500 ms gives 1.5. The value can jump when the
    // system time is set.
    static_cast<Logics_Clock *>(instance)->value = (double)SystemTimeMS(nullptr) / 1000.0;
}
void Logics_SystemMonotonic_Work(void *instance, double now, int32_t)
{
    static_cast<Logics_Clock *>(instance)->value = now;
}
void Logics_TimeSinceBoot_Work(void *instance, double now, int32_t)
{
    static_cast<Logics_Clock *>(instance)->value = now;
}
void Logics_TimeSinceStart_Work(void *instance, double now, int32_t)
{
    Logics_Clock *c = static_cast<Logics_Clock *>(instance);
    // Right only while the time of the pass and "created" come from the same monotonic clock in
    // seconds. Created at 12.5 and run at 20.0, the block shows 7.5.
    c->value = now - c->created;
}

void Logics_SystemTime_Dispose(void *instance) { BlockValues_Free(instance); }
void Logics_SystemMonotonic_Dispose(void *instance) { BlockValues_Free(instance); }
void Logics_TimeSinceBoot_Dispose(void *instance) { BlockValues_Free(instance); }
void Logics_TimeSinceStart_Dispose(void *instance) { BlockValues_Free(instance); }

int Logics_SystemTime_Initialize(LogicBlock *block, void **instance)
{
    // CLOCK_NEW uses the parameters "block" and "instance" by name, so they must keep these names
    // in each function that calls it.
    return CLOCK_NEW(SystemTime) ? 0 : -1;
}
int Logics_SystemMonotonic_Initialize(LogicBlock *block, void **instance)
{
    return CLOCK_NEW(SystemMonotonic) ? 0 : -1;
}
int Logics_TimeSinceBoot_Initialize(LogicBlock *block, void **instance)
{
    return CLOCK_NEW(TimeSinceBoot) ? 0 : -1;
}
int Logics_TimeSinceStart_Initialize(LogicBlock *block, void **instance)
{
    // The record is kept in hand here because its start time has still to be filled in.
    Logics_Clock *c = CLOCK_NEW(TimeSinceStart);
    if (!c)
        return -1;
    // Read in milliseconds so that the start has a fraction too; whole seconds could put the
    // difference off by almost one second.
    c->created = (double)SystemMonotonicMS(nullptr) / 1000.0;
    return 0;
}

// ---- Solar --------------------------------------------------------------------------------------

namespace {

// These values go to sunTime unchanged as its event argument, so they must keep to the numbers
// that function uses.
constexpr int kSunset = 0;
constexpr int kSunrise = 1;
// Times further from 1970 than this (some 35 000 years) are not dates.
constexpr double kFarthest = 1.0e12;

const LogicBlockPort kSolarIn[] = {
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "Time", timeIn),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "Latitude", latitudeIn),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "Longitude", longitudeIn),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "IsNightOffset", nightOffsetIn),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "IsDayOffset", dayOffsetIn),
};
const LogicBlockPort kSolarOut[] = {
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "SystemTime", systemTime),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "TodaysSunset", todaysSunset),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "NextSunset", nextSunset),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "TimeToNextSunset", timeToNextSunset),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "TodaysSunrise", todaysSunrise),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "NextSunrise", nextSunrise),
    LOGIC_BLOCK_PORT(Logics_Solar, DEC, "TimeToNextSunrise", timeToNextSunrise),
    LOGIC_BLOCK_PORT(Logics_Solar, BOOL, "IsNight", isNight),
    LOGIC_BLOCK_PORT(Logics_Solar, BOOL, "IsDay", isDay),
};

// The event on the UTC day that starts at dayStart, in seconds since 1970.
// Returns 0 found, else the code of sunTime.
int EventOn(const Logics_Solar *s, int64_t dayStart, int event, int64_t *at)
{
    // The day is turned into a calendar date because sunTime takes year, month and day. The null
    // pointers leave out the parts of the time that are not needed.
    int year = 0, month = 0, day = 0;
    Clock_PrintDate((double)dayStart, &year, &month, &day, nullptr, nullptr, nullptr);
    int h = 0, mi = 0, sec = 0;
    const int r = sunTime(year, month, day, s->latitude, s->longitude, event, &h, &mi, &sec);
    if (r == 0)
        *at = dayStart + h * 3600 + mi * 60 + sec;
    // Without an event the caller's time is left unchanged, so the return code must be checked
    // before it is used.
    return r;
}

// Today's event, the next one not before the wall clock, and the seconds to
// it. Without an event today all three are -1; when today's has passed and
// tomorrow has none, the next and time-to values keep what they showed.
void Event(const Logics_Solar *s, int64_t dayStart, int64_t wall, int event, double *today, double *next,
           double *timeTo)
{
    // "at" first holds today's event and is overwritten by tomorrow's if today's has passed. With
    // sunset at second 64800 of the day and the wall clock at 50000, 14800 seconds remain. At
    // 70000, with tomorrow's sunset at 64740, the wait is 86400 + 64740 - 70000 = 81140.
    int64_t at = 0;
    if (EventOn(s, dayStart, event, &at) != 0) {
        *today = *next = *timeTo = -1.0;
        return;
    }
    *today = (double)at;
    // An event at this very second is not yet past: it is the next one, with 0 seconds to go.
    // Tomorrow is looked up only when it is needed.
    if (at < wall && EventOn(s, dayStart + 86400, event, &at) != 0)
        return;
    *next = (double)at;
    *timeTo = (double)(at - wall);
}

}  // namespace

BLOCK_TERMINALS_SERVE(Solar, kSolarIn, kSolarOut)

void Logics_Solar_Work(void *instance, double, int32_t)
{
    Logics_Solar *s = static_cast<Logics_Solar *>(instance);
    // 1. A "Time" input that is not a number, or no date, falls back to the
    // wall clock.
    const int64_t wall = (int64_t)SystemTime();
    // Shows the wall clock even when "Time" supplies another moment to compute for.
    s->systemTime = (double)wall;
    double t = (double)wall;
    BlockValues_Follow(s->timeIn, &t);
    // The limit also catches the infinities. It keeps the conversion to a 64-bit integer below
    // within range, where a larger number would be undefined behaviour.
    if (std::fabs(t) > kFarthest)
        t = (double)wall;
    // 2.
    BlockValues_Follow(s->latitudeIn, &s->latitude);
    // The inputs write into the same fields that Initialize filled from the constants, so an
    // unwired input leaves its constant in force.
    BlockValues_Follow(s->longitudeIn, &s->longitude);
    BlockValues_Follow(s->nightOffsetIn, &s->nightOffset);
    BlockValues_Follow(s->dayOffsetIn, &s->dayOffset);
    // 3.
    s->isNight = isNightPeriod(t + s->nightOffset, s->latitude, s->longitude) ? 1 : 0;
    // Day is judged separately and not as the opposite of night, because each has its own offset.
    // With a night offset of -1800 and a day offset of 0, "IsDay" ends at sunset and "IsNight"
    // begins 30 minutes later; in between both are 0.
    s->isDay = isNightPeriod(t + s->dayOffset, s->latitude, s->longitude) ? 0 : 1;
    // 4. The start of t's UTC day, in whole seconds.
    const int64_t whole = (int64_t)std::floor(t);
    int h = 0, mi = 0, sec = 0;
    Clock_PrintDate((double)whole, nullptr, nullptr, nullptr, &h, &mi, &sec);
    // Taking off the time of day leaves midnight. Second 90061 is 01:01:01 on the second day, so
    // 3661 is subtracted and 86400 remains. Rounding down with floor puts times before 1970 on the
    // right day as well.
    const int64_t dayStart = whole - (h * 3600 + mi * 60 + sec);
    // 5., 6.
    Event(s, dayStart, wall, kSunset, &s->todaysSunset, &s->nextSunset, &s->timeToNextSunset);
    Event(s, dayStart, wall, kSunrise, &s->todaysSunrise, &s->nextSunrise, &s->timeToNextSunrise);
}

void Logics_Solar_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_Solar_Initialize(LogicBlock *block, void **instance)
{
    Logics_Solar *s = BLOCK_TERMINALS_NEW(Logics_Solar, Solar);
    if (!s)
        return -1;
    *instance = s;
    // The constants are the starting values, with 0 where none is given. Work replaces them with
    // what the inputs supply.
    s->latitude = BlockValues_Constant(block, "Latitude", 0.0);
    s->longitude = BlockValues_Constant(block, "Longitude", 0.0);
    s->nightOffset = BlockValues_Constant(block, "IsNightOffset", 0.0);
    s->dayOffset = BlockValues_Constant(block, "IsDayOffset", 0.0);
    // Puts Work on the one-second tick, which suits results that are counted in whole seconds.
    block->rateDivisor = 1;
    return 0;
}
