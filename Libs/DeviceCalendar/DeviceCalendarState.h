// DeviceCalendarState: what a device calendar means for control now: the
// running booking or the next one, the end of the chain of bookings that
// follows, their heat codes and protection; whether the calendar's booking
// connection is online; the hand-over of sync requests and of the booking
// block's constants to the booking engine; the calendar's display colour.
//
// Schedule layer. The state is computed from the calendar's event files
// over 400 days and cached with the calendar; it is recomputed only when the
// calendar, its booking link or the zone changed, when the next booking
// starts or ends, after an hour at the latest, or 10 s after a failure (the
// last good state is served meanwhile). Log tag "DeviceCalendar".
#pragma once

#include <cstdint>

#include "Libs/DeviceCalendar/DeviceCalendar.h"

constexpr int DeviceCalendarState_MAX_PICKS = 16;

enum {
    CalendarControl_None = 0,     // no booking within the horizon
    CalendarControl_Running = 1,  // a booking runs now
    CalendarControl_Next = 2,     // the next booking is known
};

struct CalendarControlPick {
    int32_t code;        // the heat as the block reads it (below -3: 0)
    int32_t heat;        // the event's "X-VESK-HEAT"
    int64_t start, end;
    const char *title;   // owned by the calendar's cache until its next computation
};

struct CalendarControlState {
    int32_t kind;
    uint8_t active;
    int64_t start;       // the earliest running booking's, or the next one's
    int64_t end;         // the end of the chain that begins with them
    int64_t msToStart;
    int64_t msToEnd;
    uint8_t protection;  // 0 only while a running booking has the heat -1
    uint8_t online;
    int32_t pickCount;
    uint8_t picksTruncated;
    CalendarControlPick picks[DeviceCalendarState_MAX_PICKS];
};

// The state at now (wall clock ms; clockSet 0: the empty state). zoneName:
// the device's region name, or none. Returns 0; -1 no state record or no
// calendar; -4 not computed (the previous state, or none, is handed out).
int DeviceCalendar_GetState(DeviceCalendar *calendar, uint64_t now, uint8_t clockSet, const char *zoneName,
                            CalendarControlState *state);
void DeviceCalendarState_None(CalendarControlState *state);
int32_t DeviceCalendarState_ControlHeat(int32_t heat);
void DeviceCalendarState_Invalidate(DeviceCalendar *calendar);
void DeviceCalendarState_FreeCache(DeviceCalendar *calendar);
int32_t DeviceCalendarState_Computations(const DeviceCalendar *calendar);

// 1 online (no connection, or synced within the engine's online time-out); 0 not.
int DeviceCalendar_IsOnline(const DeviceCalendar *calendar, uint64_t now, uint8_t clockSet);
// -1 no calendar; -2 no connection; -3 no booking engine; else the engine's answer.
int DeviceCalendar_RequestSync(DeviceCalendar *calendar);
// -1 no calendar; 0 nothing to do; -3 no migration hook; else the hook's answer.
int DeviceCalendar_MigrateBlockConstants(DeviceCalendar *calendar, const char *customer, const char *resources,
                                         int32_t daysAhead);
// "#rrggbb" of a calendar uuid into 8 bytes. 0, or -1 (the empty text).
int DeviceCalendarColor_FromUUID(const char *uuidText, char *out);
