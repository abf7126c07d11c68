// BNSSchedule: the calendar booking block (see BNSSchedule.h).
#include "Libs/Logics/Blocks/Scheduling/BNSSchedule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

// Turns the state of one device calendar into block outputs on every tick. Work first settles
// which calendar it holds, hands over the legacy constants, passes a rising sync input on, then
// fetches a state that Outputs translates through the setpoint inputs. The service can drop a
// calendar between ticks, so the held pointer is checked against a lookup by id at the start of
// Work and again before Dispose closes it. Initialize has to fill that id first, as both depend on
// it.
const char s_Tag[] = "BNSScheduleBlock";
// Seconds on the clock that Work receives as t, not on the system time used for the outputs.
constexpr double kRetryS = 60;

using T = Logics_BNSSchedule;
const LogicBlockPort kInputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "Disabled", disabledIn), LOGIC_BLOCK_PORT(T, DEC, "SetpUnbooked", unbookedIn),
    LOGIC_BLOCK_PORT(T, DEC, "SetpBooked", bookedIn),  LOGIC_BLOCK_PORT(T, DEC, "SetpClean", cleanIn),
    LOGIC_BLOCK_PORT(T, DEC, "SetpMax", maxIn),        LOGIC_BLOCK_PORT(T, BOOL, "Sync", syncIn),
};
const LogicBlockPort kOutputs[] = {
    LOGIC_BLOCK_PORT(T, BOOL, "Active", active),         LOGIC_BLOCK_PORT(T, DEC, "TTNB", ttnb),
    LOGIC_BLOCK_PORT(T, DEC, "TTEND", ttend),            LOGIC_BLOCK_PORT(T, DEC, "Value", value),
    LOGIC_BLOCK_PORT(T, BOOL, "Protection", protection), LOGIC_BLOCK_PORT(T, STRING, "Title", title),
    LOGIC_BLOCK_PORT(T, BOOL, "Online", online),
};

// Gives null when the block has no such constant; each caller puts in its own default.
const char *StringConstant(LogicBlock *block, const char *name)
{
    const char *text = nullptr;
    return LogicBlock_GetConstant_STRING(block, name, &text) ? text : nullptr;
}

// Maps a booking's code to a setpoint. A positive code is the setpoint itself, capped by a wired
// "SetpMax": code 23 with a maximum of 21 gives 21. Unwired inputs fall back in a chain, clean to
// booked to unbooked to 0.
double Setpoint(const T *s, int32_t code)
{
    const double unbooked = s->unbookedIn ? *s->unbookedIn : 0;
    const double booked = s->bookedIn ? *s->bookedIn : unbooked;
    if (code > 0)
        return s->maxIn && *s->maxIn < code ? *s->maxIn : (double)code;
    if (code == 0)
        return booked;
    if (code == -1)
        return unbooked;
    // Reached by -2 and any lower code.
    return s->cleanIn ? *s->cleanIn : booked;
}

void SetTitle(T *s, const char *text)
{
    // The text must not be null, since its length is taken here; Outputs passes "" for a missing
    // title.
    const size_t n = DeviceCalendarIcs_CutUtf8(text, std::strlen(text), 128);
    // An unchanged title leaves the string untouched. Comparing the lengths first keeps memcmp
    // within the stored text.
    if (s->title.length == n && std::memcmp(s->title.text, text, n) == 0)
        return;
    (void)wString_Clear(&s->title);
    (void)wString_Append(&s->title, text, (uint32_t)n);
}

void Outputs(T *s, const CalendarControlState &state, int64_t now)
{
    s->online = state.online;
    // Disabled, no booking and an empty pick list share one idle result. The pickCount test also
    // guards the read of picks[0] below.
    if ((s->disabledIn && *s->disabledIn) || state.kind == CalendarControl_None || state.pickCount == 0) {
        s->active = 0;
        // -1 means there is no booking to count to, while 0 means the moment has come or passed.
        s->ttnb = s->ttend = -1.0;
        s->value = s->unbookedIn ? *s->unbookedIn : 0;
        s->protection = 1;
        SetTitle(s, "");
        return;
    }
    // The pick with the highest setpoint wins and also supplies the title. With codes 20 and 0 and
    // a "SetpBooked" of 22, the second pick gives value 22 and its title. On a tie the earlier
    // pick stays, because the comparison is strict.
    int best = 0;
    double value = Setpoint(s, state.picks[0].code);
    for (int i = 1; i < state.pickCount && i < DeviceCalendarState_MAX_PICKS; i++) {
        const double v = Setpoint(s, state.picks[i].code);
        if (v > value) {
            value = v;
            best = i;
        }
    }
    s->value = value;
    s->active = state.kind == CalendarControl_Running;
    // Milliseconds become seconds: a start 90000 ms ahead shows 90. A running booking shows 0.
    s->ttnb = state.kind == CalendarControl_Next && now < state.start ? (double)(state.start - now) / 1000.0 : 0;
    s->ttend = now < state.end ? (double)(state.end - now) / 1000.0 : 0;
    // The calendar's own protection flag counts only during a booking; otherwise protection stays
    // on.
    s->protection = state.kind == CalendarControl_Running ? state.protection : 1;
    SetTitle(s, state.picks[best].title ? state.picks[best].title : "");
}

}  // namespace

int Logics_BNSSchedule_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kInputs, instance, type, name, slot);
}

int Logics_BNSSchedule_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kOutputs, instance, type, name, out);
}

int Logics_BNSSchedule_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    T *s = LogicBlockPort_Make<T>(block, instance, Logics_BNSSchedule_GetInputPtr, Logics_BNSSchedule_GetOutputPtr,
                                  Logics_BNSSchedule_Work, Logics_BNSSchedule_Dispose);
    if (!s)
        return -1;
    if (wString_Initialize(&s->title, 32) != 0) {
        // The instance is released and the caller's pointer cleared, so no one is left holding
        // freed memory.
        WAllocator_Free(s);
        *instance = nullptr;
        return -1;
    }
    // Same idle values as in Outputs, so that readers see a sensible state before the first tick.
    s->ttnb = s->ttend = -1.0;
    s->protection = 1;
    // Copies at most 36 characters in lower case, the form used for every lookup. No terminator is
    // written, so the id ends only where the instance's memory is already zero.
    for (int i = 0; i < 36 && block->uuid.text[i]; i++) {
        const char c = block->uuid.text[i];
        s->calendarId[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    block->rateDivisor = 1;
    return 0;
}

void Logics_BNSSchedule_Work(void *instance, double t, int32_t)
{
    T *s = static_cast<T *>(instance);
    // Only the pointer value is compared, so a calendar that is gone is not touched. It is dropped
    // without a close, and clearing migrated lets its successor receive the constants.
    if (s->calendar && (!g_DeviceCalendar || DeviceCalendarService_Find(s->calendarId) != s->calendar)) {
        s->calendar = nullptr;
        s->migrated = 0;
    }
    if (g_DeviceCalendar) {
        // A failed open at t = 100 sets retryAt to 160, and ticks before that skip the attempt.
        // Only the first failure of a series is logged; a success clears retrying, so a later
        // series logs again.
        if (!s->calendar && !(s->retrying && t < s->retryAt)) {
            const char *name = StringConstant(s->block, "Name");
            DeviceCalendar *c = nullptr;
            const int r = DeviceCalendarService_Open(s->calendarId, name && *name ? name : nullptr, &c);
            if (r == 0 && c) {
                s->calendar = c;
                s->retrying = 0;
                s->migrated = 0;
            } else {
                if (!s->retrying)
                    VLOG(VLOG_WRN, s_Tag, "DeviceCalendarService_Open(%s): %i, retry in %i s", s->calendarId, r,
                         (int)kRetryS);
                s->retrying = 1;
                s->retryAt = t + kRetryS;
            }
        }
        if (s->calendar && !s->migrated) {
            // Set before the call, so a failed hand-over is not repeated on each tick for the same
            // calendar.
            s->migrated = 1;
            const char *customer = StringConstant(s->block, "Customer");
            const char *resources = StringConstant(s->block, "Resources");
            double days = 7;
            json_t *v = nullptr;
            if (LogicBlock_GetConstant(s->block, "DaysAhead", &v) && json_is_number(v) && std::isfinite(json_number_value(v)))
                days = json_number_value(v);
            // Clamped to 1..365 and then rounded to the nearest day by the added 0.5: 6.5 becomes
            // 7, -3 becomes 1. A missing or non-finite constant leaves 7.
            days = std::min(365.0, std::max(1.0, days));
            const int r = DeviceCalendar_MigrateBlockConstants(s->calendar, customer ? customer : "",
                                                               resources ? resources : "", (int32_t)(days + 0.5));
            if (r == -3)
                VLOG(VLOG_WRN, s_Tag, "%s: Customer/Resources are set but no BAS connection can be made from them yet; "
                                      "they do not control",
                     s->calendarId);
            else if (r < 0)
                VLOG(VLOG_WRN, s_Tag, "%s: the BAS connection could not be made from Customer/Resources (%i)",
                     s->calendarId, r);
        }
    }
    const uint8_t sync = s->syncIn && *s->syncIn ? 1 : 0;
    if (sync && !s->lastSync && s->calendar)
        (void)DeviceCalendar_RequestSync(s->calendar);
    // Follows the input even without a calendar, so a rise in that time is spent and not made up
    // for later.
    s->lastSync = sync;
    const int64_t now = (int64_t)SystemTimeMS(nullptr);
    CalendarControlState state;
    // Without a calendar this preset goes to Outputs as it is.
    DeviceCalendarState_None(&state);
    if (s->calendar)
        (void)DeviceCalendar_GetState(s->calendar, (uint64_t)now, g_SystemTimeMS_IsSet, DeviceCalendarService_Region(),
                                      &state);
    Outputs(s, state, now);
}

void Logics_BNSSchedule_Dispose(void *instance)
{
    T *s = static_cast<T *>(instance);
    if (!s)
        return;
    // Closes only if the service still lists this very calendar under the id; otherwise the
    // pointer may be stale.
    if (s->calendar && g_DeviceCalendar && DeviceCalendarService_Find(s->calendarId) == s->calendar)
        (void)DeviceCalendarService_Close(s->calendar);
    wString_Dispose(&s->title);
    WAllocator_Free(s);
}
