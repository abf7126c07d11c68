// DateTimeMS: one moment as epoch milliseconds, UTC and local calendar time.
//
// Every filling operation builds the new content in a temporary record and
// copies it over only when it is complete, so a failure leaves the caller's
// record as it was.
#include "Libs/DateTimeMS.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/my_time.h"
#include "Libs/VeskCoreRecord.h"

namespace {

const char s_Tag[] = "DateTimeMS";
const char kDateTimeFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr size_t kDateTimeLength = 19;  // "YYYY-MM-DD HH:MM:SS"
constexpr size_t kDateLength = 10;
constexpr size_t kTimeOffset = 11;
constexpr size_t kTimeLength = 8;

// A record with no content. Value-initialisation also empties struct tm's
// system fields (a zone name pointer on some libraries).
DateTimeMS EmptyRecord()
{
    return DateTimeMS{};
}

bool FitsTimeT(int64_t seconds)
{
    return seconds <= (int64_t)std::numeric_limits<time_t>::max() &&
           seconds >= (int64_t)std::numeric_limits<time_t>::min();
}

// Writes one zone's texts from its broken-down time. The fixed date and time
// fields hold four-digit years only, so any other length is refused rather
// than cut into a wrong date.
bool FillTexts(char *text, char *date, char *timeText, const struct tm *tm, uint32_t ms)
{
    if (my_strftime(text, 128, kDateTimeFormat, tm) != kDateTimeLength)
        return false;
    snprintf(text + kDateTimeLength, 128 - kDateTimeLength, ".%03u", (unsigned)ms);
    memcpy(date, text, kDateLength);
    date[kDateLength] = '\0';
    memcpy(timeText, text + kTimeOffset, kTimeLength);
    timeText[kTimeLength] = '\0';
    return true;
}

// mktime answers -1 both for failure and for 1969-12-31 23:59:59 local; the
// two are told apart by breaking the answer down again.
bool LocalToSeconds(struct tm *tm, int64_t *seconds)
{
    tm->tm_isdst = -1;
    const time_t t = mktime(tm);
    if (t == (time_t)-1) {
        struct tm check;
        if (!localtime_r(&t, &check) || check.tm_year != tm->tm_year ||
            check.tm_mon != tm->tm_mon || check.tm_mday != tm->tm_mday ||
            check.tm_hour != tm->tm_hour || check.tm_min != tm->tm_min ||
            check.tm_sec != tm->tm_sec)
            return false;
    }
    *seconds = (int64_t)t;
    return true;
}

// Steps 3 to 6 of setting calendar fields: convert the zone's broken-down
// time as it stands, clamp times before 1970, and refill the record.
int SetTM(DateTimeMS *dt, struct tm tm, uint8_t zone)
{
    int64_t seconds = 0;
    if (zone == 1) {
        seconds = my_timegm64(&tm);
    } else if (!LocalToSeconds(&tm, &seconds)) {
        seconds = -1;  // a failed conversion is clamped like any time before 1970
    }
    if (seconds <= 0) {
        VLOG(VLOG_WRN, s_Tag, "SetTM: Non-positive epoch (%" PRId64 "), clamping to 0", seconds);
        seconds = 0;
    }
    int r = -2;
    if ((uint64_t)seconds <= UINT64_MAX / 1000)
        r = DateTimeMS_SetEpoch(dt, (uint64_t)seconds * 1000);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: %d", r);
        return -1;
    }
    return 0;
}

int AddMilliseconds(DateTimeMS *dt, int64_t count, int64_t unit)
{
    if (!dt)
        return -3;
    int64_t delta = 0;
    if (__builtin_mul_overflow(count, unit, &delta))
        return -2;
    uint64_t next = dt->epochMs;
    if (delta >= 0) {
        if ((uint64_t)delta > UINT64_MAX - next)
            return -2;
        next += (uint64_t)delta;
    } else {
        const uint64_t back = 0 - (uint64_t)delta;
        if (back > next)
            return -2;
        next -= back;
    }
    return DateTimeMS_SetEpoch(dt, next);
}

// Moves one local calendar field; negative counts go back, which the
// "negative keeps the field" rule of DateTimeMS_Set could not express.
int AddLocalField(DateTimeMS *dt, int64_t count, bool months)
{
    if (!dt)
        return -1;
    struct tm tm = dt->localTm;
    int *field = months ? &tm.tm_mon : &tm.tm_mday;
    const int64_t moved = (int64_t)*field + (int64_t)(int32_t)(uint32_t)(uint64_t)count;
    if (moved < std::numeric_limits<int>::min() || moved > std::numeric_limits<int>::max())
        return -1;
    *field = (int)moved;
    return SetTM(dt, tm, 0);
}

// Reads one or more digits as a number no larger than INT32_MAX; the digits
// run to end or to a character that is not a digit.
bool ReadNumber(const char **cursor, const char *end, int64_t *out)
{
    const char *p = *cursor;
    if (p >= end || *p < '0' || *p > '9')
        return false;
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX)
            return false;
    }
    *out = value;
    *cursor = p;
    return true;
}

// Reads exactly the characters [text, text + length) as numbers separated by
// sep: "N<sep>N<sep>N" (count numbers). Nothing may be left over.
bool ReadGroup(const char *text, size_t length, char sep, int count, int64_t *out)
{
    const char *p = text;
    const char *end = text + length;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (p >= end || *p != sep)
                return false;
            ++p;
        }
        if (!ReadNumber(&p, end, &out[i]))
            return false;
    }
    return p == end;
}

// DateTimeMS_Parse, also telling its caller the signed seconds, which
// epochMs cannot hold for times before 1970.
int ParseFixed(DateTimeMS *dt, const char *text, uint8_t zone, int64_t *secondsOut)
{
    if (!dt || !text)
        return -1;
    *dt = EmptyRecord();
    const bool utc = zone != 0;
    char *readText = utc ? dt->utcText : dt->localText;
    char *readDate = utc ? dt->utcDate : dt->localDate;
    char *readTime = utc ? dt->utcTime : dt->localTime;
    struct tm *readTm = utc ? &dt->utcTm : &dt->localTm;
    char *otherText = utc ? dt->localText : dt->utcText;
    char *otherDate = utc ? dt->localDate : dt->utcDate;
    char *otherTime = utc ? dt->localTime : dt->utcTime;
    struct tm *otherTm = utc ? &dt->localTm : &dt->utcTm;

    // No form is longer than 19 characters, so a longer text is not read
    // further than that.
    const size_t length = strnlen(text, kDateTimeLength + 1);
    int64_t date[3] = {1970, 1, 1};
    int64_t clock[3] = {0, 0, 0};
    switch (length) {
    case 19:
    case 16: {
        const int clockFields = length == 19 ? 3 : 2;
        if (!ReadGroup(text, kDateLength, '-', 3, date) || text[kDateLength] != ' ' ||
            !ReadGroup(text + kTimeOffset, length - kTimeOffset, ':', clockFields, clock))
            return -2;
        memcpy(readDate, text, kDateLength);
        memcpy(readTime, text + kTimeOffset, length - kTimeOffset);
        break;
    }
    case 10:
        if (!ReadGroup(text, kDateLength, '-', 3, date))
            return -3;
        memcpy(readDate, text, kDateLength);
        memcpy(readTime, "00:00:00", kTimeLength);
        break;
    case 8:
        if (!ReadGroup(text, kTimeLength, ':', 3, clock))
            return -4;
        memcpy(readDate, "1970-01-01", kDateLength);
        memcpy(readTime, text, kTimeLength);
        break;
    default:
        return -1;
    }
    snprintf(readText, sizeof dt->utcText, "%s %s", readDate, readTime);

    struct tm tm{};
    tm.tm_year = (int)(date[0] - 1900);
    tm.tm_mon = (int)(date[1] - 1);
    tm.tm_mday = (int)date[2];
    tm.tm_hour = (int)clock[0];
    tm.tm_min = (int)clock[1];
    tm.tm_sec = (int)clock[2];
    tm.tm_isdst = -1;

    const int otherFailed = utc ? -6 : -5;
    int64_t seconds = 0;
    if (utc)
        seconds = my_timegm64(&tm);
    else if (!LocalToSeconds(&tm, &seconds))
        return otherFailed;
    if (!FitsTimeT(seconds))
        return otherFailed;
    const time_t t = (time_t)seconds;
    // The half that was read is normalised too; its texts stay as written.
    if (utc) {
        if (!gmtime_r(&t, readTm) || !localtime_r(&t, otherTm))
            return otherFailed;
    } else {
        *readTm = tm;
        if (!gmtime_r(&t, otherTm))
            return otherFailed;
    }
    if (my_strftime(otherText, sizeof dt->utcText, kDateTimeFormat, otherTm) != kDateTimeLength)
        return otherFailed;
    memcpy(otherDate, otherText, kDateLength);
    otherDate[kDateLength] = '\0';
    memcpy(otherTime, otherText + kTimeOffset, kTimeLength);
    otherTime[kTimeLength] = '\0';

    // The other half holds a four-digit year, so the product cannot overflow.
    if (seconds < 0) {
        VLOG(VLOG_WRN, s_Tag, "DateTimeMS_Parse: time before 1970 (%" PRId64 " s), epoch set to 0", seconds);
        dt->epochMs = 0;
    } else {
        dt->epochMs = (uint64_t)seconds * 1000;
    }
    if (secondsOut)
        *secondsOut = seconds;
    return 0;
}

enum LocalForm { LocalForm_Date, LocalForm_DateTime, LocalForm_DateOrDateTime };

int FormatLocal(uint64_t epochMs, char *buffer, size_t size, LocalForm form)
{
    const size_t minimum = form == LocalForm_Date ? kDateLength + 1 : kDateTimeLength + 1;
    if (!buffer || size < minimum)
        return -1;
    buffer[0] = '\0';
    DateTimeMS dt;
    const int r = DateTimeMS_SetEpoch(&dt, epochMs);
    if (r != 0)
        return r;
    if (form == LocalForm_Date ||
        (form == LocalForm_DateOrDateTime && strcmp(dt.localTime, "00:00:00") == 0))
        snprintf(buffer, size, "%s", dt.localDate);
    else
        snprintf(buffer, size, "%s %s", dt.localDate, dt.localTime);
    return 0;
}

}  // namespace

int DateTimeMS_SetEpoch(DateTimeMS *dt, uint64_t epochMs)
{
    if (!dt)
        return -3;
    if (g_VeskCore.timezoneApplied == 0)
        return -1;
    DateTimeMS next = EmptyRecord();
    next.epochMs = epochMs;
    const uint64_t seconds = epochMs / 1000;
    const uint32_t ms = (uint32_t)(epochMs % 1000);
    if (seconds > (uint64_t)std::numeric_limits<time_t>::max())
        return -2;
    const time_t t = (time_t)seconds;
    if (!localtime_r(&t, &next.localTm) || !gmtime_r(&t, &next.utcTm))
        return -2;
    if (!FillTexts(next.localText, next.localDate, next.localTime, &next.localTm, ms) ||
        !FillTexts(next.utcText, next.utcDate, next.utcTime, &next.utcTm, ms))
        return -2;
    *dt = next;
    return 0;
}

int DateTimeMS_Clear(DateTimeMS *dt)
{
    if (!dt)
        return -3;
    *dt = EmptyRecord();
    return DateTimeMS_SetEpoch(dt, 0);
}

void DateTimeMS_Now(DateTimeMS *dt)
{
    if (!dt)
        return;
    DateTimeMS next;
    if (DateTimeMS_SetEpoch(&next, SystemTimeMS(nullptr)) != 0)
        next = EmptyRecord();
    *dt = next;
}

int DateTimeMS_Set(DateTimeMS *dt, int32_t year, int32_t month, int32_t day, int32_t hour,
                   int32_t minute, int32_t second, uint8_t zone)
{
    if (!dt)
        return -1;
    struct tm tm = zone == 1 ? dt->utcTm : dt->localTm;
    if (year >= 0)
        tm.tm_year = (int)((int64_t)year - 1900);
    if (month >= 0)
        tm.tm_mon = month - 1;
    if (day >= 0)
        tm.tm_mday = day;
    if (hour >= 0)
        tm.tm_hour = hour;
    if (minute >= 0)
        tm.tm_min = minute;
    if (second >= 0)
        tm.tm_sec = second;
    return SetTM(dt, tm, zone);
}

int DateTimeMS_New(DateTimeMS *dt, int32_t year, int32_t month, int32_t day, int32_t hour,
                   int32_t minute, int32_t second, uint8_t zone)
{
    if (!dt)
        return -1;
    *dt = EmptyRecord();
    return DateTimeMS_Set(dt, year, month, day, hour, minute, second, zone);
}

int DateTimeMS_AddSeconds(DateTimeMS *dt, int64_t count)
{
    return AddMilliseconds(dt, count, 1000);
}

int DateTimeMS_AddMinutes(DateTimeMS *dt, int64_t count)
{
    return AddMilliseconds(dt, count, 60000);
}

int DateTimeMS_AddHours(DateTimeMS *dt, int64_t count)
{
    return AddMilliseconds(dt, count, 3600000);
}

int DateTimeMS_AddDays(DateTimeMS *dt, int64_t count)
{
    return AddLocalField(dt, count, false);
}

int DateTimeMS_AddMonths(DateTimeMS *dt, int64_t count)
{
    return AddLocalField(dt, count, true);
}

int64_t DateTimeMS_Diff(const DateTimeMS *a, const DateTimeMS *b)
{
    if (!a || !b)
        return 0;
    return (int64_t)(b->epochMs - a->epochMs);
}

int DateTimeMS_Parse(DateTimeMS *dt, const char *text, uint8_t zone)
{
    return ParseFixed(dt, text, zone, nullptr);
}

int DateTimeMS_ParseLocalToEpoch(const char *text, uint64_t *out)
{
    if (!text || !out)
        return -1;
    DateTimeMS dt;
    int64_t seconds = 0;
    const int r = ParseFixed(&dt, text, 0, &seconds);
    if (r != 0)
        return r;
    if (seconds < 0)
        return -7;
    *out = dt.epochMs;
    return 0;
}

int DateTimeMS_ParseCustom(DateTimeMS *dt, const char *text, uint8_t zone, const char *format)
{
    if (!dt || !text || !format)
        return -1;
    my_tm fields{-1, -1, -1, -1, -1, -1, 0};
    if (!my_strptime(text, format, &fields))
        return -1;
    DateTimeMS_Clear(dt);
    struct tm tm = zone == 1 ? dt->utcTm : dt->localTm;
    tm.tm_sec = fields.tm_sec;
    tm.tm_min = fields.tm_min;
    tm.tm_hour = fields.tm_hour;
    tm.tm_mday = fields.tm_mday;
    tm.tm_mon = fields.tm_mon;
    tm.tm_year = fields.tm_year;
    const int r = SetTM(dt, tm, zone);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: %d", r);
        return -2;
    }
    return 0;
}

int DateTimeMS_FormatLocalDate(uint64_t epochMs, char *buffer, size_t size)
{
    return FormatLocal(epochMs, buffer, size, LocalForm_Date);
}

int DateTimeMS_FormatLocalDateTime(uint64_t epochMs, char *buffer, size_t size)
{
    return FormatLocal(epochMs, buffer, size, LocalForm_DateTime);
}

int DateTimeMS_FormatLocalDateOrDateTime(uint64_t epochMs, char *buffer, size_t size)
{
    return FormatLocal(epochMs, buffer, size, LocalForm_DateOrDateTime);
}
