// BNSSchedule: the calendar booking block (type 802). It follows the device
// calendar whose id is its own uuid: whether a booking runs, the seconds to
// the next booking and to the end of the chain, the setpoint the bookings ask
// for (through its setpoint inputs), protection, the booking's title and
// whether the calendar's booking connection is online. It opens (or makes)
// its calendar through the service "Calendar", hands its legacy booking
// constants once to the booking engine, and a rising "Sync" asks for a sync.
//
// Logic layer, over the calendar modules of the schedule layer. Worked on the
// one-second tick. Log tag "BNSScheduleBlock". Constructor declared in
// Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

#include "Libs/wString.h"

struct DeviceCalendar;
struct LogicBlock;

struct Logics_BNSSchedule {
    LogicBlock *block;
    uint8_t *disabledIn;      // "Disabled" (BOOL)
    double *unbookedIn;       // "SetpUnbooked" (DEC)
    double *bookedIn;         // "SetpBooked" (DEC)
    double *cleanIn;          // "SetpClean" (DEC)
    double *maxIn;            // "SetpMax" (DEC)
    uint8_t *syncIn;          // "Sync" (BOOL)
    uint8_t active;           // "Active"
    double ttnb;              // "TTNB"
    double ttend;             // "TTEND"
    double value;             // "Value"
    uint8_t protection;       // "Protection"
    wString title;            // "Title"
    uint8_t online;           // "Online"
    DeviceCalendar *calendar;
    char calendarId[37];
    uint8_t migrated;
    uint8_t lastSync;
    double retryAt;
    uint8_t retrying;
};

int Logics_BNSSchedule_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_BNSSchedule_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_BNSSchedule_Work(void *instance, double now, int32_t tick);
void Logics_BNSSchedule_Dispose(void *instance);
