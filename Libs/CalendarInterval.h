// CalendarInterval: the slots of metrics, reports and notifications: a fixed
// number of milliseconds (aligned in UTC from the epoch), or a calendar
// period of the unit's local calendar (a day, a week from Monday, a month,
// a year). Parses the interval of a definition, aligns a time to the start
// of its slot, finds the next boundary and labels a slot for people.
//
// Runtime layer. Local time is the process zone (localtime_r, mktime). A
// local midnight that the zone skips (a change to summer time at midnight)
// is the first instant of that day; a next boundary is always later than
// the time it is asked for. Log tag "CalendarInterval".
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

enum {
    CalendarInterval_Fixed = 0,
    CalendarInterval_Daily = 1,
    CalendarInterval_Weekly = 2,
    CalendarInterval_Monthly = 3,
    CalendarInterval_Yearly = 4,
};

// 0; -1 no outs; -2 a string without text; -3 an unknown interval text
// (logged); -4 another JSON type. Both outs are first set to fixed, 0.
int CalendarInterval_Parse(const json_t *value, uint32_t *kind, int64_t *period);
uint64_t CalendarInterval_NextBoundary(uint32_t kind, int64_t period, uint64_t t);
uint64_t CalendarInterval_AlignStart(uint32_t kind, int64_t period, uint64_t t);
const char *CalendarInterval_TypeName(uint32_t kind);
void CalendarInterval_Label(uint32_t kind, int64_t period, uint64_t t, char *buffer, int size);
