// wScheduleV2Item: one rule of a week schedule, and the calendar record it
// computes with.
//
// Schedule layer (below the logic engine: the week-schedule block includes it
// downward). An item says when its schedule is on: one window from a start
// day to an end day ("once"), or windows of the day on chosen week days
// within optional month-day ranges ("week"); it may exclude date ranges and
// single occurrences and move single occurrences. The module reads and writes
// an item's JSON object (the small json-parser tree), finds the occurrence
// that runs at or comes after an instant, lists occurrences between two
// times, and runs the item's state machine about once a second, appending
// its changes to the schedule's event file. All calendar work is in the
// process time zone; every instant is whole epoch seconds, 0 meaning none.
//
// Local times become instants by the calendar's civil-time rule
// (DeviceCalendarRRule_WallToInstant): an hour that happens twice at the
// autumn change reads as its first (summer-time) instant, and a time that
// does not happen at the spring change as if the clocks had not moved yet.
// The C library's mktime answers those two cases from whatever it converted
// last, so an item's occurrence would depend on what ran before.
#pragma once

#include <cstdint>
#include <ctime>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

struct wScheduleV2;
// The trees of the small JSON parser (json-parser) that items are read from,
// and the jansson value of a listing: a source file includes only one of the
// two libraries, whose names collide.
struct _json_value;
struct json_t;

// ---- the calendar record ------------------------------------------------------------

struct DateTime {
    char utcText[20];   // "%Y-%m-%d %H:%M:%S"
    char utcDate[11];   // "%Y-%m-%d"
    char utcTime[9];    // "%H:%M:%S"
    struct tm utcTm;
    char localText[20];
    char localDate[11];
    char localTime[9];
    struct tm localTm;
    uint64_t epoch;     // seconds; a local time before 1970 wraps to a value past every real time
};

// Clears the record and fills it from the instant (taken as signed seconds).
// Returns 0; -3 a text cannot be formed (the record stays cleared).
int DateTime_SetEpoch(DateTime *dt, uint64_t epoch);
// Changes the local fields that are 0 or more (month 1-12), renormalises and
// refills the record from the resulting instant. Results as DateTime_SetEpoch.
int DateTime_Set(DateTime *dt, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                 int32_t second);
// A cleared record, then DateTime_Set.
int DateTime_New(DateTime *dt, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                 int32_t second);
// The local day of month plus n, at the same local time of day.
int DateTime_AddDays(DateTime *dt, int32_t n);
// Local time from "%u-%u-%u %u:%u:%u" (19 characters), "%u-%u-%u %u:%u" (16,
// seconds 0), "%u-%u-%u" (10, midnight) or "%u:%u:%u" (8, on 1970-01-01).
// Returns 0; -1 another length (or no text); -2 fewer fields than the form;
// -3 a month outside 1-12 or a day outside 1-31; -4 an hour above 23, a
// minute or second above 59; -5 a text cannot be formed.
int DateTime_Parse(DateTime *dt, const char *text);

// ---- the item ---------------------------------------------------------------------------

enum {
    wScheduleV2Item_Holidays_Ignore = 0,
    wScheduleV2Item_Holidays_Exclude = 1,
    wScheduleV2Item_Holidays_Include = 2,
    wScheduleV2Item_Holidays_Only = 3,
};
enum {
    wScheduleV2Item_Repeat_Unknown = 0,
    wScheduleV2Item_Repeat_Once = 1,
    wScheduleV2Item_Repeat_Week = 2,
};
enum {
    wScheduleV2Item_State_Calculating = 0,
    wScheduleV2Item_State_Unactive = 1,  // an occurrence is coming
    wScheduleV2Item_State_Active = 2,    // an occurrence runs
    wScheduleV2Item_State_Ended = 3,     // none will come
};
enum {
    wScheduleV2Item_Event_Unknown = 0,
    wScheduleV2Item_Event_Added = 1,
    wScheduleV2Item_Event_Edited = 2,
    wScheduleV2Item_Event_Activated = 3,
    wScheduleV2Item_Event_Unactivated = 4,
    wScheduleV2Item_Event_Ended = 5,
    wScheduleV2Item_Event_Deleted = 6,
};

extern const char *const wScheduleV2Item_HolidaysStr[4];
extern const char *const wScheduleV2Item_RepeatTypeStr[3];
extern const char *const wScheduleV2Item_StateStr[4];
extern const char *const wScheduleV2Item_DaysStr[8];
extern const char *const wScheduleV2Item_MonthStr[12];
extern const char *const wScheduleV2Item_EventStr[7];

// The instant of "no occurrence will come".
constexpr uint64_t wScheduleV2Item_NEVER = 0xFFFFFFFFull;
// Longest output name kept.
constexpr int wScheduleV2Item_OUTPUT_NAME = 32;

struct wScheduleV2Item_Output {
    uint8_t flag;                                 // always 0
    char name[wScheduleV2Item_OUTPUT_NAME + 1];
};
struct wScheduleV2Item_Range {                    // start inclusive, end exclusive
    DateTime start, end;
};
struct wScheduleV2Item_ExcludeEvent {
    DateTime start;                               // the planned start of one occurrence
    DateTime move, movedEnd;                      // both 0: the occurrence is only cancelled
};
struct wScheduleV2Item_Once {                     // only the local time of day is used
    DateTime start, end;
};
struct wScheduleV2Item_MonthDays {
    uint8_t startMonth, startDay, endMonth, endDay;
};
struct wScheduleV2Item_Week {
    uint8_t days;         // bit 0 Sunday .. bit 6 Saturday, bit 7 every day
    uint8_t every;        // 1-255, kept and written back; not evaluated
    LinkedList times;     // of wScheduleV2Item_Range (time of day used)
    LinkedList ranges;    // of wScheduleV2Item_MonthDays
};

struct wScheduleV2Item {
    wScheduleV2 *schedule;
    uint8_t dirty;              // to be saved with its schedule
    uuid id;
    wString title, description;
    DateTime startDate, endDate;  // local midnight; endDate 0: none
    int32_t holidays;           // kept and written back; not evaluated
    int32_t priority;           // kept and written back; not evaluated
    LinkedList outputs;         // of wScheduleV2Item_Output
    uint8_t valueEnabled;
    double value;
    LinkedList excludeRanges;   // of wScheduleV2Item_Range
    LinkedList excludeEvents;   // of wScheduleV2Item_ExcludeEvent
    int32_t repeat;
    wScheduleV2Item_Once *once;
    wScheduleV2Item_Week *week;
    uint64_t nextWork;          // ms of the task clock
    uint8_t external;
    DateTime currentStart, currentEnd;
    int32_t state;
};

struct wScheduleV2Item_Occurrence {
    DateTime start, end;
    int32_t state;
};

// ---- life cycle ---------------------------------------------------------------------------

// Makes an item of a schedule from its JSON object.
// Returns 0 read cleanly; 1 read with defaults or dropped parts (the item is
// then dirty); -1 out of memory; -2 no readable "startDate" (or no object).
// Nothing is made on a negative result.
[[nodiscard]] int wScheduleV2Item_Initialize(wScheduleV2 *schedule, const _json_value *json, wScheduleV2Item **out);
// Frees the item with its lists and records. None is ignored.
void wScheduleV2Item_Dispose(wScheduleV2Item *item);
// Appends the item's JSON text (tab indentation, "\r\n" line ends).
// Returns 0, or -1 when out of memory.
int wScheduleV2Item_Write(const wScheduleV2Item *item, wString *text);

// Appends the text as a JSON string (quotes, backslashes and control
// characters escaped). 0, or -1 when out of memory.
int wScheduleV2Item_PutString(wString *s, const char *text);

// ---- evaluation -----------------------------------------------------------------------------

// The occurrence that runs at or comes after the instant t. Reads the item
// only: exclusion events of past occurrences are pruned by the work step.
void wScheduleV2Item_Process(wScheduleV2Item *item, uint64_t t, wScheduleV2Item_Occurrence *occurrence);
// The occurrences between two local times ({"start", "end"} local texts), at
// most max of them (below 1: no limit) and at most 365. Never changes the
// item. Returns a new jansson array; none for an unreadable from or to (logged)
// or an item without a once or week rule.
json_t *wScheduleV2Item_GetEvents(wScheduleV2Item *item, const char *from, const char *to, int32_t max,
                                         int32_t page);
// The state machine, called about once a second with t the wall clock in
// seconds and now the task clock in ms: recomputes the occurrence when the
// current one is over, prunes the exclusion events of occurrences that are
// past, and appends "activated", "unactivated" and "ended" to the event file.
void wScheduleV2Item_Work(wScheduleV2Item *item, uint64_t t, uint64_t now);
// Appends the event line for the item. Returns the append result.
int wScheduleV2Item_SetEvent(wScheduleV2Item *item, int32_t event);

// ---- the tests the evaluation is made of -------------------------------------------------------
// Ranges and events in their stored order; none when there is no such one.

wScheduleV2Item_Range *wScheduleV2Item_ProcessExcludeRange(const wScheduleV2Item *item, uint64_t t);
wScheduleV2Item_Range *wScheduleV2Item_GetNextExcludeRange(const wScheduleV2Item *item, uint64_t t);
wScheduleV2Item_Range *wScheduleV2Item_GetLastExcludeRange(const wScheduleV2Item *item, uint64_t t);
wScheduleV2Item_ExcludeEvent *wScheduleV2Item_ProcessExcludeEvent(const wScheduleV2Item *item, uint64_t start);
wScheduleV2Item_ExcludeEvent *wScheduleV2Item_GetFirstMovedEvent(const wScheduleV2Item *item, uint64_t t);
// 1 when the local week day of the instant is one of the item's days.
int wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item *item, const DateTime *at);
// 1 when the instant lies in one of the month-day ranges (or there are none).
int wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item *item, const DateTime *at);
// The window of the day at the cursor: 1 with its start and end on the
// cursor's date; 0 when no window of that day ends after the cursor.
int wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item *item, const DateTime *cursor, DateTime *start,
                                       DateTime *end);
// Name tables: the value, or -1 for an unknown name.
int wScheduleV2Item_DaysGetIntFromStr(const char *name);
int wScheduleV2Item_MonthGetIntFromStr(const char *name);
// "%3c,%u": a month name, a comma and a day. 0, or -1.
int wScheduleV2Item_ParseMonthDay(const char *text, uint8_t *month, uint8_t *day);
