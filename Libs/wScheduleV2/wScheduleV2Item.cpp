// wScheduleV2Item: reading, writing and evaluating one week-schedule rule.
#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <json-parser/json.h>

#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"
#include "Libs/JSON/json_extend.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/my_time.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

// The position in this table is the number the item stores: Read saves the index of the matching
// word in item->holidays and wScheduleV2Item_Write uses it to pick the word again. A new word in
// the middle would change the meaning of the numbers behind it.
const char *const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
const char *const wScheduleV2Item_RepeatTypeStr[3] = {"unknown", "once", "week"};
const char *const wScheduleV2Item_StateStr[4] = {"Calculating", "Unactive", "Active", "Ended"};
// The index is the bit number in week->days. Sunday comes first so that bits 0 to 6 agree with
// tm_wday, and "all" is index 7, the bit 0x80.
const char *const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
// These spellings, "okt" included, are both read and written, so a changed spelling would make
// month days in existing files unreadable. The index is the month less one.
const char *const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};
const char *const wScheduleV2Item_EventStr[7] = {"unknown", "added",  "edited", "activated",
                                                 "unactivated", "ended", "deleted"};

namespace {

// ---- local time to an instant ------------------------------------------------------------

// The instant of local wall fields (carried over as timegm does), by the
// calendar's civil-time rule: a repeated hour its earlier instant, a skipped
// one forward by the gap.
int64_t LocalToInstant(const struct tm &fields)
{
    return DeviceCalendarRRule_WallToInstant(my_timegm64(&fields));
}

// my_strftime follows strftime and gives 0 when the text does not fit. The formats used here
// cannot give an empty text, so 0 can only mean failure.
bool Format(char *out, size_t size, const char *format, const struct tm &tm)
{
    return my_strftime(out, size, format, &tm) > 0;
}

// Seconds since local midnight by the clock face, so 06:30:00 gives 23400. Windows are ordered by
// this number because their dates are only placeholders.
int32_t TimeOfDay(const DateTime &dt)
{
    return dt.localTm.tm_hour * 3600 + dt.localTm.tm_min * 60 + dt.localTm.tm_sec;
}

// The local time of day of `time` on the date of `day`.
DateTime OnDate(const DateTime &day, const DateTime &time)
{
    // The date stays because year, month and day are passed as -1, which DateTime_Set takes as
    // "keep". A window end of 12:00 laid on 2024-05-06 becomes 2024-05-06 12:00 local time.
    DateTime out = day;
    (void)DateTime_Set(&out, -1, -1, -1, time.localTm.tm_hour, time.localTm.tm_min, time.localTm.tm_sec);
    return out;
}

DateTime At(uint64_t epoch)
{
    DateTime dt;
    (void)DateTime_SetEpoch(&dt, epoch);
    return dt;
}

// Goes through the calendar fields instead of adding 86400 seconds, so the result is local
// midnight also on days of 23 or 25 hours. On 31 January the day becomes 32 and is carried to 1
// February.
DateTime NextMidnight(const DateTime &dt)
{
    DateTime out = dt;
    (void)DateTime_Set(&out, -1, -1, out.localTm.tm_mday + 1, 0, 0, 0);
    return out;
}

}  // namespace

// ---- DateTime -----------------------------------------------------------------------------------

int DateTime_SetEpoch(DateTime *dt, uint64_t epoch)
{
    if (!dt)
        return -3;
    // The target is cleared before anything can fail, so a failed call leaves epoch 0 and empty
    // texts, not the old time. Callers that need the old fields must copy them first, as
    // DateTime_Set does.
    std::memset(dt, 0, sizeof *dt);
    const time_t t = (time_t)(int64_t)epoch;
    struct tm utc {}, local {};
    if (!gmtime_r(&t, &utc) || !localtime_r(&t, &local))
        return -3;
    // All six texts are made in a local record and copied in one go, so a format that fails
    // halfway leaves no partly filled DateTime.
    DateTime filled{};
    if (!Format(filled.utcText, sizeof filled.utcText, "%Y-%m-%d %H:%M:%S", utc) ||
        !Format(filled.utcDate, sizeof filled.utcDate, "%Y-%m-%d", utc) ||
        !Format(filled.utcTime, sizeof filled.utcTime, "%H:%M:%S", utc) ||
        !Format(filled.localText, sizeof filled.localText, "%Y-%m-%d %H:%M:%S", local) ||
        !Format(filled.localDate, sizeof filled.localDate, "%Y-%m-%d", local) ||
        !Format(filled.localTime, sizeof filled.localTime, "%H:%M:%S", local))
        return -3;
    filled.utcTm = utc;
    filled.localTm = local;
    filled.epoch = epoch;
    *dt = filled;
    return 0;
}

// A negative argument keeps that part of the current local time, while 0 is a real value, so hour
// 0 means midnight. Year and month are given as people write them (2024, 1 to 12) and shifted to
// the tm form. Values past the end of a month or day are carried, and texts, UTC fields and epoch
// are all rebuilt from the result.
int DateTime_Set(DateTime *dt, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                 int32_t second)
{
    if (!dt)
        return -3;
    struct tm fields = dt->localTm;
    if (year >= 0)
        fields.tm_year = year - 1900;
    if (month >= 0)
        fields.tm_mon = month - 1;
    if (day >= 0)
        fields.tm_mday = day;
    if (hour >= 0)
        fields.tm_hour = hour;
    if (minute >= 0)
        fields.tm_min = minute;
    if (second >= 0)
        fields.tm_sec = second;
    return DateTime_SetEpoch(dt, (uint64_t)LocalToInstant(fields));
}

int DateTime_New(DateTime *dt, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                 int32_t second)
{
    if (!dt)
        return -3;
    // Callers pass variables that were not initialised, such as start and end in
    // wScheduleV2Item_ProcessWeekRange. Clearing comes first because DateTime_Set reads the old
    // local fields as its starting point.
    std::memset(dt, 0, sizeof *dt);
    return DateTime_Set(dt, year, month, day, hour, minute, second);
}

int DateTime_AddDays(DateTime *dt, int32_t n)
{
    if (!dt)
        return -3;
    // The sum may lie far past the end of the month, since the carry moves it into later months
    // and years: the 15th plus 1460 days is passed on as day 1475 of the same month. The time of
    // day stays.
    return DateTime_Set(dt, -1, -1, dt->localTm.tm_mday + n, -1, -1, -1);
}

// The length of the text alone chooses the form: 19 date and time, 16 without seconds, 10 a date
// at midnight, 8 a time. Results: -1 no text or another length, -2 the form does not fit, -3 date
// out of range, -4 time out of range, -5 the conversion failed. So "24:00:00" gives -4, and the
// last second of a day is written 23:59:59.
int DateTime_Parse(DateTime *dt, const char *text)
{
    if (!dt || !text)
        return -1;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    bool date = true;
    switch (std::strlen(text)) {
    case 19:
        if (std::sscanf(text, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6)
            return -2;
        break;
    case 16:
        if (std::sscanf(text, "%u-%u-%u %u:%u", &y, &mo, &d, &h, &mi) != 5)
            return -2;
        break;
    case 10:
        if (std::sscanf(text, "%u-%u-%u", &y, &mo, &d) != 3)
            return -2;
        break;
    case 8:
        if (std::sscanf(text, "%u:%u:%u", &h, &mi, &s) != 3)
            return -2;
        date = false;
        // A bare time gets a fixed date because a DateTime needs one. Only localTm and localTime
        // are useful afterwards: in a zone ahead of UTC, local midnight of that day lies before
        // the epoch and the unsigned epoch becomes a huge number.
        y = 1970, mo = 1, d = 1;
        break;
    default:
        return -1;
    }
    // The day is checked against 31 for every month, so 2023-02-31 passes here and is carried to 3
    // March by DateTime_New.
    if (date && (y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31))
        return -3;
    if (h > 23 || mi > 59 || s > 59)
        return -4;
    return DateTime_New(dt, (int32_t)y, (int32_t)mo, (int32_t)d, (int32_t)h, (int32_t)mi, (int32_t)s) == 0 ? 0 : -5;
}

// ---- name tables ----------------------------------------------------------------------------

int wScheduleV2Item_DaysGetIntFromStr(const char *name)
{
    for (int i = 0; name && i < 8; i++)
        if (std::strcmp(name, wScheduleV2Item_DaysStr[i]) == 0)
            return i;
    return -1;
}

int wScheduleV2Item_MonthGetIntFromStr(const char *name)
{
    // The name is tested in the loop condition, so no text at all ends as -1 without a call to
    // strcmp.
    for (int i = 0; name && i < 12; i++)
        if (std::strcmp(name, wScheduleV2Item_MonthStr[i]) == 0)
            return i + 1;
    // A found month is 1 to 12, the form DateTime_New takes, so both 0 and negative numbers are
    // free to mean "no month".
    return -1;
}

int wScheduleV2Item_ParseMonthDay(const char *text, uint8_t *month, uint8_t *day)
{
    // %3c stores three characters without a terminator. The array is zeroed and one longer, so its
    // last byte ends the name. "okt,15" gives month 10 and day 15, and neither output is touched
    // when the text is refused.
    char name[4] = "";
    unsigned d = 0;
    if (!text || std::sscanf(text, "%3c,%u", name, &d) != 2)
        return -1;
    const int m = wScheduleV2Item_MonthGetIntFromStr(name);
    if (m < 0 || d > 255)
        return -1;
    if (month)
        *month = (uint8_t)m;
    if (day)
        *day = (uint8_t)d;
    return 0;
}

// ---- reading --------------------------------------------------------------------------------

namespace {

// The memory is zeroed and no constructor runs, so this suits plain records only. Zero is used as
// "not set" for times and pointers, but lists and strings inside a record still need their own
// initialising.
template <class T> T *New()
{
    return (T *)WAllocator_Calloc(sizeof(T));
}

// The list owns its records: each is taken off and freed before the list itself is disposed. This
// fits only records that hold no further memory, which is why a week's own two lists are freed
// separately.
void FreeList(LinkedList *list)
{
    while (void *p = LinkedList_RemoveFirst(list))
        WAllocator_Free(p);
    LinkedList_Dispose(list);
}

// The text still belongs to the JSON tree, so whoever wants to keep it beyond the tree must copy
// it, as the output names do.
const char *Text(const json_value *v)
{
    return v && v->type == json_string ? v->u.string.ptr : nullptr;
}

const json_value *Member(const json_value *object, const char *key)
{
    const json_value *out = nullptr;
    return json_extend_getNodeByName(object, key, &out) == 0 ? out : nullptr;
}

// A member whose text DateTime_Parse reads.
bool ReadTime(const json_value *object, const char *key, DateTime *out)
{
    const char *text = nullptr;
    return json_extend_getStringValueByName(object, key, &text) == 0 && DateTime_Parse(out, text) == 0;
}

bool Midnight(DateTime *dt)
{
    return DateTime_Set(dt, -1, -1, -1, 0, 0, 0) == 0;
}

// Appends a record to a list; false when out of memory (the record is freed).
template <class T> bool Keep(LinkedList *list, T *record)
{
    if (LinkedList_AddLast(list, record) == 0)
        return true;
    WAllocator_Free(record);
    return false;
}

// Reads the pairs {"start", "end"} of an array into ranges; false when one
// was dropped.
bool ReadRanges(const json_value *array, LinkedList *list)
{
    // One bad pair does not spoil the others: it is skipped, the good ones are kept in file order,
    // and the false result makes Read report that defaults were used. An array that is absent
    // counts as empty and not as an error.
    bool clean = true;
    for (unsigned i = 0; array && array->type == json_array && i < array->u.array.length; i++) {
        const json_value *e = array->u.array.values[i];
        // The pair is parsed on the stack first, so nothing has to be freed when one of its two
        // times cannot be read.
        wScheduleV2Item_Range r{};
        if (!ReadTime(e, "start", &r.start) || !ReadTime(e, "end", &r.end)) {
            clean = false;
            continue;
        }
        auto *kept = New<wScheduleV2Item_Range>();
        if (!kept) {
            clean = false;
            continue;
        }
        *kept = r;
        clean &= Keep(list, kept);
    }
    return clean;
}

// An event with only "start" cancels the occurrence that begins then. With both "move" and "end"
// filled in it also gives a replacement time. If just one of the two is there, the event counts as
// a plain cancellation.
bool ReadEvents(const json_value *array, LinkedList *list)
{
    bool clean = true;
    for (unsigned i = 0; array && array->type == json_array && i < array->u.array.length; i++) {
        const json_value *e = array->u.array.values[i];
        wScheduleV2Item_ExcludeEvent ev{};
        if (!ReadTime(e, "start", &ev.start)) {
            clean = false;
            continue;
        }
        const char *move = nullptr, *end = nullptr;
        (void)json_extend_getStringValueByName(e, "move", &move);
        (void)json_extend_getStringValueByName(e, "end", &end);
        if (move && end && *move && *end) {
            // A replacement that cannot be read drops the whole event, so the occurrence keeps its
            // regular time instead of being cancelled without its replacement.
            if (DateTime_Parse(&ev.move, move) != 0 || DateTime_Parse(&ev.movedEnd, end) != 0) {
                clean = false;
                continue;
            }
        }
        auto *kept = New<wScheduleV2Item_ExcludeEvent>();
        if (!kept) {
            clean = false;
            continue;
        }
        *kept = ev;
        clean &= Keep(list, kept);
    }
    return clean;
}

// A finite number: JSON has no text for the others, and a file that held one
// would never read again.
bool Finite(double v)
{
    return std::isfinite(v);
}

// Reads the "repeat" object; false when something was missing or dropped.
bool ReadRepeat(wScheduleV2Item *item, const json_value *repeat)
{
    const char *type = nullptr;
    if (!repeat || json_extend_getStringValueByName(repeat, "type", &type) != 0)
        return false;
    if (std::strcmp(type, "once") == 0) {
        item->repeat = wScheduleV2Item_Repeat_Once;
        const json_value *time = Member(repeat, "time");
        wScheduleV2Item_Once once{};
        if (!ReadTime(time, "start", &once.start) || !ReadTime(time, "end", &once.end))
            return false;
        // item->once is set only after both times were read. ProcessEx goes by this pointer and
        // not by item->repeat, so an item without it has no occurrence and stays in the state
        // Calculating.
        item->once = New<wScheduleV2Item_Once>();
        if (!item->once)
            return false;
        *item->once = once;
        return true;
    }
    if (std::strcmp(type, "week") != 0)
        return true;  // a type of its own: no occurrences
    item->repeat = wScheduleV2Item_Repeat_Week;
    auto *week = New<wScheduleV2Item_Week>();
    if (!week)
        return false;
    // Both lists must be ready before the week is attached to the item, because
    // wScheduleV2Item_Dispose empties them as soon as item->week is set.
    LinkedList_Initialize(&week->times);
    LinkedList_Initialize(&week->ranges);
    item->week = week;
    bool clean = true;
    int32_t every = 0;
    // The range is checked before the value is narrowed to a byte, where 300 would turn into 44.
    // Values outside 1 to 255 become 1, and this alone does not ask for a rewrite.
    week->every = json_extend_getIntValueByName(repeat, "every", &every) == 0 && every >= 1 && every <= 255
                      ? (uint8_t)every
                      : 1;
    const json_value *days = nullptr;
    if (json_extend_getArrayByName(repeat, "days", &days) == 0) {
        for (unsigned i = 0; i < days->u.array.length; i++) {
            // Each name sets its own bit, so repeats do no harm: "mon", "wed" and "fri" set bits
            // 1, 3 and 5, which is 0x2A. "all" sets 0x80 beside whatever else is listed.
            const int d = wScheduleV2Item_DaysGetIntFromStr(Text(days->u.array.values[i]));
            if (d < 0)
                clean = false;
            else
                week->days |= (uint8_t)(1u << d);
        }
    } else {
        clean = false;
    }
    const json_value *times = nullptr;
    if (json_extend_getArrayByName(repeat, "time", &times) == 0)
        clean &= ReadRanges(times, &week->times);
    else
        clean = false;
    const json_value *ranges = nullptr;
    if (json_extend_getArrayByName(repeat, "range", &ranges) == 0) {
        for (unsigned i = 0; i < ranges->u.array.length; i++) {
            const json_value *e = ranges->u.array.values[i];
            const char *start = nullptr, *end = nullptr;
            wScheduleV2Item_MonthDays md{};
            if (json_extend_getStringValueByName(e, "start", &start) != 0 ||
                json_extend_getStringValueByName(e, "end", &end) != 0 ||
                wScheduleV2Item_ParseMonthDay(start, &md.startMonth, &md.startDay) != 0 ||
                wScheduleV2Item_ParseMonthDay(end, &md.endMonth, &md.endDay) != 0) {
                clean = false;
                continue;
            }
            auto *kept = New<wScheduleV2Item_MonthDays>();
            if (!kept) {
                clean = false;
                continue;
            }
            *kept = md;
            clean &= Keep(&week->ranges, kept);
        }
    } else {
        clean = false;
    }
    return clean;
}

// 0 clean, 1 defaults, -1 out of memory, -2 refused.
int Read(wScheduleV2Item *item, const json_value *json)
{
    bool clean = true;
    const char *text = nullptr;
    // The start date is the one member without a default, so it is read first and refuses the item
    // before anything is stored. The time of day is cut off because only the date is written back;
    // "2024-03-05 14:30" counts from 2024-03-05 00:00.
    if (json_extend_getStringValueByName(json, "startDate", &text) != 0 || DateTime_Parse(&item->startDate, text) != 0 ||
        !Midnight(&item->startDate))
        return -2;
    if (json_extend_getStringValueByName(json, "endDate", &text) == 0 && DateTime_Parse(&item->endDate, text) == 0)
        (void)Midnight(&item->endDate);
    else
        std::memset(&item->endDate, 0, sizeof item->endDate);

    if (json_extend_getStringValueByName(json, "uuid", &text) != 0 || uuid_Parse(&item->id, text) != 0) {
        (void)uuid_Generate(&item->id);
        // The new uuid has to reach the file. Without the rewrite the item would get a different
        // uuid at the next load, and events logged under this one could no longer be matched to
        // it.
        clean = false;
    }
    if (json_extend_getStringValueByName(json, "title", &text) == 0) {
        if (wString_Set(&item->title, text) != 0)
            return -1;
    } else {
        if (wString_Set(&item->title, "No title") != 0)
            return -1;
        clean = false;
    }
    if (json_extend_getStringValueByName(json, "description", &text) == 0) {
        if (wString_Set(&item->description, text) != 0)
            return -1;
    } else {
        clean = false;
    }
    // A missing "external" leaves the zero from allocation and does not count as a default, since
    // the writer gives this member only when it is set. Otherwise such an item would ask for a
    // rewrite at each load.
    int flag = 0;
    if (json_extend_getBoolValueByName(json, "external", &flag) == 0)
        item->external = flag ? 1 : 0;
    // -1 stands for "no match yet" and also ends the search at the first hit. An unknown or
    // missing word becomes "ignore" and asks for a rewrite.
    int h = -1;
    if (json_extend_getStringValueByName(json, "holidays", &text) == 0)
        for (int i = 0; i < 4 && h < 0; i++)
            if (std::strcmp(text, wScheduleV2Item_HolidaysStr[i]) == 0)
                h = i;
    item->holidays = h < 0 ? wScheduleV2Item_Holidays_Ignore : h;
    clean &= h >= 0;
    clean &= json_extend_getIntValueByName(json, "priority", &item->priority) == 0;

    const json_value *outputs = nullptr;
    if (json_extend_getArrayByName(json, "outputs", &outputs) == 0) {
        for (unsigned i = 0; i < outputs->u.array.length; i++) {
            const char *name = Text(outputs->u.array.values[i]);
            if (!name || !*name) {
                clean = false;
                continue;
            }
            auto *o = New<wScheduleV2Item_Output>();
            if (!o)
                return -1;
            // The text is cut to the size of the record's name field and is terminated in any
            // case.
            std::snprintf(o->name, sizeof o->name, "%s", name);
            if (!Keep(&item->outputs, o))
                return -1;
        }
    } else {
        clean = false;
    }

    const json_value *value = Member(json, "value");
    int enabled = 0;
    double v = 0;
    // The flag and the number are taken together or not at all, so an item is not enabled with a
    // number that was missing or not finite.
    if (json_extend_getBoolValueByName(value, "enabled", &enabled) == 0 &&
        json_extend_getDblValueByName(value, "value", &v) == 0 && Finite(v)) {
        item->valueEnabled = enabled ? 1 : 0;
        item->value = v;
    } else {
        clean = false;
    }

    const json_value *excludes = Member(json, "excludes");
    if (excludes && excludes->type == json_object) {
        clean &= ReadRanges(Member(excludes, "range"), &item->excludeRanges);
        clean &= ReadEvents(Member(excludes, "event"), &item->excludeEvents);
    } else {
        clean = false;
    }
    clean &= ReadRepeat(item, Member(json, "repeat"));
    return clean ? 0 : 1;
}

}  // namespace

// Returns 0 for a clean read, 1 when defaults were filled in or parts dropped, -1 out of memory,
// -2 not an object or no readable start date. On a negative result *out is null and nothing is
// left allocated. Without out the item is read and disposed again, so the result alone tells
// whether the JSON would be accepted.
int wScheduleV2Item_Initialize(wScheduleV2 *schedule, const json_value *json, wScheduleV2Item **out)
{
    if (out)
        *out = nullptr;
    if (!json || json->type != json_object)
        return -2;
    auto *item = New<wScheduleV2Item>();
    if (!item)
        return -1;
    item->schedule = schedule;
    // The lists are prepared before the first step that can fail, since each failure below goes
    // through wScheduleV2Item_Dispose, which walks all three.
    LinkedList_Initialize(&item->outputs);
    LinkedList_Initialize(&item->excludeRanges);
    LinkedList_Initialize(&item->excludeEvents);
    if (wString_Initialize(&item->title, 32) != 0 || wString_Initialize(&item->description, 32) != 0) {
        wScheduleV2Item_Dispose(item);
        return -1;
    }
    const int r = Read(item, json);
    if (r < 0) {
        wScheduleV2Item_Dispose(item);
        return r;
    }
    // A read that changed or dropped something makes the item dirty, because its stored form no
    // longer agrees with what is in memory.
    item->dirty = r == 1;
    // Together with nextWork still 0 this makes the first wScheduleV2Item_Work call search for an
    // occurrence at once.
    item->state = wScheduleV2Item_State_Calculating;
    if (out)
        *out = item;
    else
        wScheduleV2Item_Dispose(item);
    return r;
}

// Frees the item and all it owns but does not take it off the schedule's list.
// wScheduleV2_RemoveItem has to come first for a listed item, or the schedule keeps a pointer to
// freed memory.
void wScheduleV2Item_Dispose(wScheduleV2Item *item)
{
    if (!item)
        return;
    wString_Dispose(&item->title);
    wString_Dispose(&item->description);
    FreeList(&item->outputs);
    FreeList(&item->excludeRanges);
    FreeList(&item->excludeEvents);
    WAllocator_Free(item->once);
    if (item->week) {
        FreeList(&item->week->times);
        FreeList(&item->week->ranges);
        WAllocator_Free(item->week);
    }
    WAllocator_Free(item);
}

// ---- writing ------------------------------------------------------------------------------

namespace {

int PutString(wString *s, const char *text)
{
    return wScheduleV2Item_PutString(s, text);
}

int PutKey(wString *s, const char *indent, const char *key)
{
    return wString_sprintf(s, "%s\"%s\": ", indent, key);
}

template <class T> T *Item(LinkedListNode *node)
{
    return (T *)node->item;
}

}  // namespace

int wScheduleV2Item_PutString(wString *s, const char *text)
{
    int r = wString_Put(s, "\"");
    for (const char *c = text ? text : ""; *c && r == 0; c++) {
        const unsigned char b = (unsigned char)*c;
        if (b == '"' || b == '\\')
            r = wString_sprintf(s, "\\%c", b);
        else if (b < 0x20)
            r = wString_sprintf(s, "\\u%04x", b);
        else
            r = wString_Append(s, c, 1);
    }
    return r == 0 ? wString_Put(s, "\"") : -1;
}

// The results are joined with OR, so one failed append turns r non-zero for good while the rest
// still runs. After -1 the string holds an incomplete object and must not be stored.
int wScheduleV2Item_Write(const wScheduleV2Item *item, wString *s)
{
    if (!item || !s)
        return -1;
    DateTime none;
    (void)DateTime_SetEpoch(&none, 0);
    const char *endDate = item->endDate.epoch ? item->endDate.localDate : none.localDate;
    int r = wString_Put(s, "{\r\n");
    r |= PutKey(s, "\t", "uuid") | PutString(s, item->id.text) | wString_Put(s, ",\r\n");
    r |= PutKey(s, "\t", "title") | PutString(s, item->title.text) | wString_Put(s, ",\r\n");
    r |= PutKey(s, "\t", "description") | PutString(s, item->description.text) | wString_Put(s, ",\r\n");
    if (item->external)
        r |= wString_Put(s, "\t\"external\": true,\r\n");
    r |= PutKey(s, "\t", "startDate") | PutString(s, item->startDate.localDate) | wString_Put(s, ",\r\n");
    r |= PutKey(s, "\t", "endDate") | PutString(s, endDate) | wString_Put(s, ",\r\n");
    // The mask keeps the index within the four words of the table whatever number the item holds.
    r |= PutKey(s, "\t", "holidays") | PutString(s, wScheduleV2Item_HolidaysStr[item->holidays & 3]) |
         wString_Put(s, ",\r\n");
    r |= wString_sprintf(s, "\t\"priority\": %i,\r\n", item->priority);
    r |= wString_Put(s, "\t\"outputs\": [");
    for (LinkedListNode *n = item->outputs.first; n; n = n->next)
        r |= PutString(s, Item<wScheduleV2Item_Output>(n)->name) | wString_Put(s, n->next ? ", " : "");
    r |= wString_Put(s, "],\r\n");
    r |= wString_sprintf(s, "\t\"value\": {\r\n\t\t\"enabled\": %s,\r\n\t\t\"value\": %2.4lf\r\n\t},\r\n",
                         item->valueEnabled ? "true" : "false", item->value);
    r |= wString_Put(s, "\t\"excludes\": {\r\n\t\t\"range\": [");
    for (LinkedListNode *n = item->excludeRanges.first; n; n = n->next) {
        const auto *range = Item<wScheduleV2Item_Range>(n);
        r |= wString_Put(s, "{\"start\": ") | PutString(s, range->start.localDate) | wString_Put(s, ", \"end\": ") |
             PutString(s, range->end.localDate) | wString_Put(s, n->next ? "}, " : "}");
    }
    r |= wString_Put(s, "],\r\n\t\t\"event\": [");
    for (LinkedListNode *n = item->excludeEvents.first; n; n = n->next) {
        const auto *ev = Item<wScheduleV2Item_ExcludeEvent>(n);
        // Events are written with their time of day, unlike the exclusion ranges, because an event
        // is matched to an occurrence by the exact second of its start.
        r |= wString_Put(s, "{\"start\": ") | PutString(s, ev->start.localText);
        // The replacement is written only as a pair, the same condition under which
        // wScheduleV2Item_GetFirstMovedEvent accepts it.
        if (ev->move.epoch && ev->movedEnd.epoch)
            r |= wString_Put(s, ", \"move\": ") | PutString(s, ev->move.localText) | wString_Put(s, ", \"end\": ") |
                 PutString(s, ev->movedEnd.localText);
        r |= wString_Put(s, n->next ? "}, " : "}");
    }
    r |= wString_Put(s, "]\r\n\t},\r\n\t\"repeat\": {");
    if (item->once) {
        r |= wString_Put(s, "\r\n\t\t\"type\": \"once\",\r\n\t\t\"time\": {\"start\": ") |
             PutString(s, item->once->start.localTime) | wString_Put(s, ", \"end\": ") |
             PutString(s, item->once->end.localTime) | wString_Put(s, "}\r\n\t");
    } else if (item->week) {
        const wScheduleV2Item_Week *w = item->week;
        r |= wString_sprintf(s, "\r\n\t\t\"type\": \"week\",\r\n\t\t\"every\": %u,\r\n\t\t\"days\": [", w->every);
        // Bit 7 covers the whole week, so single days that were also set are not written beside
        // "all".
        if (w->days & 0x80) {
            r |= wString_Put(s, "\"all\"");
        } else {
            // It is not known in advance which selected day is the last, so the comma goes in
            // front of each day but the first. 0x2A gives "mon", "wed", "fri".
            bool first = true;
            for (int d = 0; d < 7; d++) {
                if (!(w->days & (1u << d)))
                    continue;
                r |= wString_Put(s, first ? "" : ", ") | PutString(s, wScheduleV2Item_DaysStr[d]);
                first = false;
            }
        }
        r |= wString_Put(s, "],\r\n\t\t\"time\": [");
        for (LinkedListNode *n = w->times.first; n; n = n->next) {
            const auto *t = Item<wScheduleV2Item_Range>(n);
            r |= wString_Put(s, "{\"start\": ") | PutString(s, t->start.localTime) | wString_Put(s, ", \"end\": ") |
                 PutString(s, t->end.localTime) | wString_Put(s, n->next ? "}, " : "}");
        }
        r |= wString_Put(s, "],\r\n\t\t\"range\": [");
        for (LinkedListNode *n = w->ranges.first; n; n = n->next) {
            const auto *md = Item<wScheduleV2Item_MonthDays>(n);
            r |= wString_sprintf(s, "{\"start\": \"%s,%u\", \"end\": \"%s,%u\"}%s",
                                 wScheduleV2Item_MonthStr[(md->startMonth - 1) % 12], md->startDay,
                                 wScheduleV2Item_MonthStr[(md->endMonth - 1) % 12], md->endDay, n->next ? ", " : "");
        }
        r |= wString_Put(s, "]\r\n\t");
    }
    r |= wString_Put(s, "}\r\n}");
    return r == 0 ? 0 : -1;
}

// ---- ranges, events and calendar tests ------------------------------------------------------------

wScheduleV2Item_Range *wScheduleV2Item_ProcessExcludeRange(const wScheduleV2Item *item, uint64_t t)
{
    // The start belongs to a range and the end does not. A range from 2024-07-01 to 2024-07-15
    // covers the last second of 14 July but nothing of 15 July.
    for (LinkedListNode *n = item ? item->excludeRanges.first : nullptr; n; n = n->next) {
        auto *r = Item<wScheduleV2Item_Range>(n);
        if (r->start.epoch <= t && t < r->end.epoch)
            return r;
    }
    return nullptr;
}

// Takes the earliest start among the ranges that end after t, so the result may already be
// running. Callers that need to know compare its start with t, as ProcessOnce does.
wScheduleV2Item_Range *wScheduleV2Item_GetNextExcludeRange(const wScheduleV2Item *item, uint64_t t)
{
    wScheduleV2Item_Range *best = nullptr;
    for (LinkedListNode *n = item ? item->excludeRanges.first : nullptr; n; n = n->next) {
        auto *r = Item<wScheduleV2Item_Range>(n);
        if (r->end.epoch > t && (!best || r->start.epoch < best->start.epoch))
            best = r;
    }
    return best;
}

// The counterpart for the past: of the ranges that ended before t, the one with the latest end.
// ProcessOnce uses it to find when the current running stretch began.
wScheduleV2Item_Range *wScheduleV2Item_GetLastExcludeRange(const wScheduleV2Item *item, uint64_t t)
{
    wScheduleV2Item_Range *best = nullptr;
    for (LinkedListNode *n = item ? item->excludeRanges.first : nullptr; n; n = n->next) {
        auto *r = Item<wScheduleV2Item_Range>(n);
        if (r->end.epoch < t && (!best || r->end.epoch > best->end.epoch))
            best = r;
    }
    return best;
}

wScheduleV2Item_ExcludeEvent *wScheduleV2Item_ProcessExcludeEvent(const wScheduleV2Item *item, uint64_t start)
{
    for (LinkedListNode *n = item ? item->excludeEvents.first : nullptr; n; n = n->next) {
        auto *e = Item<wScheduleV2Item_ExcludeEvent>(n);
        // Only the same instant matches. An event given for 08:00:00 does not touch a window that
        // starts at 08:00:01.
        if (e->start.epoch == start)
            return e;
    }
    return nullptr;
}

wScheduleV2Item_ExcludeEvent *wScheduleV2Item_GetFirstMovedEvent(const wScheduleV2Item *item, uint64_t t)
{
    wScheduleV2Item_ExcludeEvent *best = nullptr;
    for (LinkedListNode *n = item ? item->excludeEvents.first : nullptr; n; n = n->next) {
        auto *e = Item<wScheduleV2Item_ExcludeEvent>(n);
        // Plain cancellations have no move and are passed over, as are replacements that are over
        // by t. One that already runs still counts, so the returned move may lie before t.
        if (e->move.epoch && e->movedEnd.epoch && e->movedEnd.epoch > t &&
            (!best || e->move.epoch < best->move.epoch))
            best = e;
    }
    return best;
}

int wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item *item, const DateTime *at)
{
    if (!item || !item->week || !at)
        return 0;
    const uint8_t days = item->week->days;
    // The weekday is that of the local date. Bit 7 is tested first and stands for all seven days.
    return (days & 0x80) || (days & (1u << (at->localTm.tm_wday & 7))) ? 1 : 0;
}

// A week without month ranges applies all year. Otherwise both ends are laid into the year of the
// tested time, at midnight, and the end day itself no longer belongs: "apr,1" to "okt,1" includes
// 30 September and leaves out 1 October.
int wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item *item, const DateTime *at)
{
    if (!item || !item->week || !at)
        return 0;
    if (item->week->ranges.count == 0)
        return 1;
    const int32_t year = at->localTm.tm_year + 1900;
    for (LinkedListNode *n = item->week->ranges.first; n; n = n->next) {
        const auto *md = Item<wScheduleV2Item_MonthDays>(n);
        DateTime start, end;
        if (DateTime_New(&start, year, md->startMonth, md->startDay, 0, 0, 0) != 0 ||
            DateTime_New(&end, year, md->endMonth, md->endDay, 0, 0, 0) != 0)
            continue;
        if (start.epoch <= at->epoch && at->epoch < end.epoch)
            return 1;
    }
    return 0;
}

// Lays the windows on the cursor's date and takes the one that starts first among those ending
// after the cursor. With 08:00-12:00 and 13:00-17:00, a cursor at 10:00 finds the first, already
// running, and a cursor at 12:00 the second. Setting the cursor to the returned end therefore
// steps through the windows of one day.
int wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item *item, const DateTime *cursor, DateTime *start,
                                       DateTime *end)
{
    if (!item || !item->week || !cursor)
        return 0;
    const wScheduleV2Item_Range *best = nullptr;
    DateTime bestEnd{};
    for (LinkedListNode *n = item->week->times.first; n; n = n->next) {
        const auto *w = Item<wScheduleV2Item_Range>(n);
        const DateTime e = OnDate(*cursor, w->end);
        if (e.epoch > cursor->epoch && (!best || TimeOfDay(w->start) < TimeOfDay(best->start))) {
            best = w;
            bestEnd = e;
        }
    }
    if (!best)
        return 0;
    if (start)
        *start = OnDate(*cursor, best->start);
    if (end)
        *end = bestEnd;
    return 1;
}

// ---- evaluation ------------------------------------------------------------------------------

namespace {

void Ended(wScheduleV2Item_Occurrence *o)
{
    (void)DateTime_SetEpoch(&o->start, wScheduleV2Item_NEVER);
    o->end = o->start;
    o->state = wScheduleV2Item_State_Ended;
}

// A "once" item is one long stretch from the start time on the start date to the end time on the
// end date, broken by exclusion ranges. For 1 July 08:00 to 5 July 18:00 with 3 to 4 July
// excluded, noon on 2 July gives Active until 3 July 00:00, and noon on 3 July gives Unactive with
// a start of 4 July 00:00.
void ProcessOnce(const wScheduleV2Item *item, uint64_t t, wScheduleV2Item_Occurrence *o)
{
    DateTime start = OnDate(item->startDate, item->once->start);
    DateTime end = OnDate(item->endDate, item->once->end);
    if (t < start.epoch) {
        o->state = wScheduleV2Item_State_Unactive;
        const wScheduleV2Item_Range *next = wScheduleV2Item_GetNextExcludeRange(item, item->startDate.epoch);
        if (next && next->start.epoch < end.epoch)
            end = next->start;
    } else if (t < end.epoch) {
        const wScheduleV2Item_Range *next = wScheduleV2Item_GetNextExcludeRange(item, t);
        if (next && next->start.epoch <= t) {
            o->state = wScheduleV2Item_State_Unactive;
            // The stretch resumes when the range ends. Each step of the loop below takes a range
            // that ends later than the one before, so it comes to an end: ranges of days 1 to 5
            // and 3 to 8 give a resume on day 8.
            start = next->end;
            // Ranges that overlap one another end the pause together.
            for (const wScheduleV2Item_Range *cur = next, *after = nullptr;
                 (after = wScheduleV2Item_GetNextExcludeRange(item, cur->end.epoch)) &&
                 after->start.epoch < cur->end.epoch && after != cur;
                 cur = after)
                start = after->end;
            // The resumed stretch may be cut again, so the search for the next range starts at the
            // new start and not at t.
            const wScheduleV2Item_Range *following = wScheduleV2Item_GetNextExcludeRange(item, start.epoch);
            if (following && following->start.epoch < end.epoch)
                end = following->start;
        } else {
            o->state = wScheduleV2Item_State_Active;
            if (next && next->start.epoch < end.epoch)
                end = next->start;
            // After a break the occurrence counts from the end of that break. In the example
            // above, 4 July 10:00 reports a start of 4 July 00:00 and not 1 July 08:00.
            const wScheduleV2Item_Range *last = wScheduleV2Item_GetLastExcludeRange(item, t);
            if (last && last->end.epoch > start.epoch)
                start = last->end;
        }
    } else {
        Ended(o);
        return;
    }
    o->start = start;
    o->end = end;
}

// Walks forward from t, or from the start date if that is later, and stops at the first window
// that passes every test. A window already running at t is found too, since windows are chosen by
// their end. The end date is exclusive: at its midnight the item is over.
void ProcessWeek(const wScheduleV2Item *item, uint64_t t, wScheduleV2Item_Occurrence *o)
{
    if (item->endDate.epoch && t >= item->endDate.epoch) {
        Ended(o);
        return;
    }
    DateTime position = t < item->startDate.epoch ? item->startDate : At(t);
    DateTime limit = item->endDate;
    if (!limit.epoch) {
        limit = position;
        (void)DateTime_AddDays(&limit, 1460);
    }
    // Each step moves on to the next midnight or to the end of an excluded range, so the count
    // bounds the work in one call even when the limit lies years ahead.
    for (int round = 0; round < 365; round++) {
        if (position.epoch >= limit.epoch)
            break;
        if (const wScheduleV2Item_Range *r = wScheduleV2Item_ProcessExcludeRange(item, position.epoch)) {
            // The range contains the position and its end is exclusive, so this jump goes forward.
            // Long exclusions cost one step instead of one per day, and the same test then runs
            // again for a range that follows directly.
            position = r->end;
            continue;
        }
        if (wScheduleV2Item_ProcessWeekDay(item, &position) && wScheduleV2Item_ProcessWeekRange(item, &position)) {
            DateTime cursor = position, start, end;
            while (wScheduleV2Item_ProcessWeekDayTime(item, &cursor, &start, &end)) {
                // A cancelled or moved window is skipped by setting the cursor to its end, which
                // lets the next window of the same day come up. With 08:00-12:00 cancelled, the
                // search goes on at 12:00 and finds 13:00.
                if (end.epoch <= t || wScheduleV2Item_ProcessExcludeEvent(item, start.epoch)) {
                    cursor = end;
                    continue;
                }
                if (const wScheduleV2Item_ExcludeEvent *moved = wScheduleV2Item_GetFirstMovedEvent(item, t))
                    if (moved->move.epoch < start.epoch) {
                        // A moved occurrence wins only when it begins before the regular one:
                        // moved to 07:00 it replaces a window at 08:00, moved to 09:00 it waits.
                        // Start and end are replaced together, and the state below is worked out
                        // from the new pair.
                        start = moved->move;
                        end = moved->movedEnd;
                    }
                o->start = start;
                o->end = end;
                // The end is already known to lie after t, so the start alone decides between
                // coming and running.
                o->state = t < start.epoch ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
                return;
            }
        }
        position = NextMidnight(position);
    }
    Ended(o);
}

// Drops the exclusion events whose occurrence is over by the wall clock's
// second now: the window that the event's start begins has ended, and so has
// its moved occurrence when it has one. An event that begins no window of
// the item is kept.
void PruneExcludeEvents(wScheduleV2Item *item, uint64_t now)
{
    // Whether an event is over depends on the end of its window, and only week items have windows.
    if (!item->week)
        return;
    for (LinkedListNode *n = item->excludeEvents.first, *next = nullptr; n; n = next) {
        // The next node is fetched first because the current event may be removed from the list
        // below.
        next = n->next;
        auto *ev = Item<wScheduleV2Item_ExcludeEvent>(n);
        if (ev->move.epoch && ev->movedEnd.epoch && ev->movedEnd.epoch > now)
            continue;
        for (LinkedListNode *w = item->week->times.first; w; w = w->next) {
            const auto *window = Item<wScheduleV2Item_Range>(w);
            // The window is laid on the event's own date to see whether it begins there. An event
            // for 2024-05-06 08:00 belongs to the window 08:00-12:00 and can go from 12:00 that
            // day, when no later search can meet that occurrence again.
            if (OnDate(ev->start, window->start).epoch != ev->start.epoch)
                continue;
            if (OnDate(ev->start, window->end).epoch <= now) {
                (void)LinkedList_Remove(&item->excludeEvents, ev);
                WAllocator_Free(ev);
                item->dirty = 1;
            }
            // The event may have been freed just above, so the window loop must end here before it
            // reads the event again.
            break;
        }
    }
}

void ProcessEx(const wScheduleV2Item *item, uint64_t t, wScheduleV2Item_Occurrence *o)
{
    // An item with neither kind of repetition keeps these zero times and the state Calculating, so
    // callers must look at the state before they use start and end.
    std::memset(o, 0, sizeof *o);
    o->state = wScheduleV2Item_State_Calculating;
    if (!item)
        return;
    if (item->once)
        ProcessOnce(item, t, o);
    else if (item->week)
        ProcessWeek(item, t, o);
}

}  // namespace

// Evaluates for any time without touching the item: no pruning, no state change and no logged
// event. That makes it fit for looking ahead, while wScheduleV2Item_Work is what moves the item
// on.
void wScheduleV2Item_Process(wScheduleV2Item *item, uint64_t t, wScheduleV2Item_Occurrence *occurrence)
{
    if (occurrence)
        ProcessEx(item, t, occurrence);
}

// ---- the state machine -------------------------------------------------------------------------------

int wScheduleV2Item_SetEvent(wScheduleV2Item *item, int32_t event)
{
    return item ? wScheduleV2_WriteEvent(item->schedule, item, event) : -1;
}

// Two clocks are in use: t is wall time in seconds and is compared with occurrences, now is the
// task clock in milliseconds and only paces the calls. The found occurrence is kept in the item,
// so most steps need just two comparisons and the full search runs when it is over. Ended is final
// here, since neither branch takes it up again.
void wScheduleV2Item_Work(wScheduleV2Item *item, uint64_t t, uint64_t now)
{
    if (!item || now < item->nextWork)
        return;
    // Counted from now and not from the previous due time, so a long delay is followed by one step
    // and not by a burst of missed ones.
    item->nextWork = now + 1000;
    const int32_t before = item->state;
    if (item->state == wScheduleV2Item_State_Unactive || item->state == wScheduleV2Item_State_Active) {
        // The end is exclusive, so at its exact second the search runs again. If the wall clock is
        // set back before the start, the kept occurrence simply becomes Unactive until its start
        // comes round again.
        if (t >= item->currentEnd.epoch)
            item->state = wScheduleV2Item_State_Calculating;
        else
            item->state = t < item->currentStart.epoch ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
    }
    // The next occurrence is found in the same step as the end of the last,
    // so that the change from running to coming is seen and logged.
    if (item->state == wScheduleV2Item_State_Calculating) {
        PruneExcludeEvents(item, t);
        wScheduleV2Item_Occurrence o;
        ProcessEx(item, t, &o);
        item->currentStart = o.start;
        item->currentEnd = o.end;
        item->state = o.state;
    }
    // The comparison is with the state at the start of the step, so passing through Calculating
    // leaves no trace. Windows 08:00-12:00 and 12:00-16:00 go from Active to Active at noon, and
    // nothing is logged.
    if (before == item->state)
        return;
    // Ended is logged from whatever state came before, while the other two events need a change
    // between Unactive and Active. An item whose first search finds a running window therefore
    // logs no activation.
    if (item->state == wScheduleV2Item_State_Ended)
        (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Ended);
    else if (before == wScheduleV2Item_State_Unactive && item->state == wScheduleV2Item_State_Active)
        (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Activated);
    else if (before == wScheduleV2Item_State_Active && item->state == wScheduleV2Item_State_Unactive)
        (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Unactivated);
}
