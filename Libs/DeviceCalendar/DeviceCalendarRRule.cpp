// DeviceCalendarRRule: civil time, rule parsing, the walk and the expansion.
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/WAllocator.h"

// The index is the weekday number used throughout: Sunday is 0, which agrees with (days + 4) mod 7
// on epoch days, so the order must not change.
const char *const DeviceCalendarRRule_Weekdays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

namespace {

// Rounds towards minus infinity, where plain division rounds towards zero. Dates before 1970
// depend on it: second -1 belongs to day -1, but -1 / 86400 is 0. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

int64_t FloorMod(int64_t a, int64_t b)
{
    return a - FloorDiv(a, b) * b;
}

// The first millisecond of year 10000 in UTC. Expand clamps both ends of its range to it.
constexpr int64_t kYear10000Ms = 253402300800000;

}  // namespace

// ---- civil time -------------------------------------------------------------------------------

int64_t DeviceCalendarRRule_DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, except that the month comes out as 0 to 11. Each output pointer
// may be null.
void DeviceCalendarRRule_CivilFromDays(int64_t z, int64_t *year, int32_t *month, int32_t *day)
{
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (year)
        *year = yoe + era * 400 + (m <= 2);
    if (month)
        *month = (int32_t)(m - 1);
    if (day)
        *day = (int32_t)d;
}

// The month counts from 0 and may lie outside 0 to 11; the excess moves the year, so month 12 of
// 2023 is January 2024 and month -1 is December 2022. The day is simply added and may overrun the
// month too.
int64_t DeviceCalendarRRule_Days(int64_t year, int64_t month, int64_t day)
{
    const int64_t y = year + FloorDiv(month, 12);
    const int64_t m = FloorMod(month, 12);
    return DeviceCalendarRRule_DaysFromCivil(y, m + 1, 1) + day - 1;
}

int32_t DeviceCalendarRRule_MonthLength(int64_t year, int32_t month)
{
    // For December the first term asks for month 12, which Days carries into the next January.
    return (int32_t)(DeviceCalendarRRule_Days(year, (int64_t)month + 1, 1) - DeviceCalendarRRule_Days(year, month, 1));
}

// Seconds east of UTC at an instant given in seconds, not milliseconds. The local fields are read
// back as if they were UTC, and their distance from the instant is the offset. An instant that
// time_t cannot hold, or a failed conversion, counts as offset 0.
int64_t DeviceCalendarRRule_OffsetSeconds(int64_t instant)
{
    const time_t t = (time_t)instant;
    struct tm tm {};
    if ((int64_t)t != instant || !localtime_r(&t, &tm))
        return 0;
    const int64_t days = DeviceCalendarRRule_DaysFromCivil((int64_t)tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec - instant;
}

int64_t DeviceCalendarRRule_LocalOffset(int64_t ms)
{
    return DeviceCalendarRRule_OffsetSeconds(FloorDiv(ms, 1000)) * 1000;
}

// Takes wall time in seconds counted as if it were UTC and returns the real instant in seconds.
// The offsets one day either side show whether a change is near; if they agree, that offset is
// used directly.
int64_t DeviceCalendarRRule_WallToInstant(int64_t w)
{
    const int64_t b = DeviceCalendarRRule_OffsetSeconds(w - 86400);
    const int64_t a = DeviceCalendarRRule_OffsetSeconds(w + 86400);
    if (a == b)
        return w - b;
    // A candidate is valid only if its offset really applies at the resulting instant. The larger
    // offset gives the earlier instant, so a wall time that occurs twice resolves to its first
    // occurrence.
    const int64_t hi = std::max(a, b), lo = std::min(a, b);
    if (DeviceCalendarRRule_OffsetSeconds(w - hi) == hi)
        return w - hi;
    if (DeviceCalendarRRule_OffsetSeconds(w - lo) == lo)
        return w - lo;
    // The wall time falls in a gap, so the offset from before the change applies. If clocks go
    // from +1 h to +2 h at 02:00, 02:30 becomes 01:30 UTC, which the clock shows as 03:30.
    return w - b;
}

namespace {

int64_t WallSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second)
{
    return DeviceCalendarRRule_Days(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

int64_t DeviceCalendarRRule_UtcInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                       int64_t second)
{
    return WallSeconds(year, month, day, hour, minute, second) * 1000;
}

int64_t DeviceCalendarRRule_LocalInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                         int64_t second)
{
    return DeviceCalendarRRule_WallToInstant(WallSeconds(year, month, day, hour, minute, second)) * 1000;
}

// Resolves the offset by one correction instead of testing both sides as WallToInstant does. For a
// wall time that occurs twice the two can differ: going from +2 h to +1 h at 01:00 UTC, 02:30
// gives 01:30 UTC here and 00:30 UTC there.
int64_t DeviceCalendarRRule_ZonedInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                         int64_t second)
{
    const int64_t w = WallSeconds(year, month, day, hour, minute, second);
    const int64_t o1 = DeviceCalendarRRule_OffsetSeconds(w);
    int64_t t = w - o1;
    const int64_t o2 = DeviceCalendarRRule_OffsetSeconds(t);
    if (o2 != o1)
        t = w - o2;
    return t * 1000;
}

// Splits epoch milliseconds into local fields with a month of 0 to 11 and a weekday counted from
// Sunday as 0. Callers that go on to DaysFromCivil must add 1 to the month.
void DeviceCalendarRRule_LocalParts(int64_t ms, DeviceCalendarLocalParts *parts)
{
    if (!parts)
        return;
    const int64_t s = FloorDiv(ms, 1000);
    const int64_t local = s + DeviceCalendarRRule_OffsetSeconds(s);
    const int64_t days = FloorDiv(local, 86400), rest = local - days * 86400;
    DeviceCalendarRRule_CivilFromDays(days, &parts->year, &parts->month, &parts->day);
    parts->hour = (int32_t)(rest / 3600);
    parts->minute = (int32_t)(rest / 60 % 60);
    parts->second = (int32_t)(rest % 60);
    // Day 0, 1 January 1970, was a Thursday, hence the 4.
    parts->weekday = (int32_t)FloorMod(days + 4, 7);
}

// ---- parsing -----------------------------------------------------------------------------------------

namespace {

void SetBit(uint8_t *bits, int n)
{
    bits[n / 8] |= (uint8_t)(1u << (n % 8));
}

bool Bit(const uint8_t *bits, int n)
{
    return (bits[n / 8] >> (n % 8)) & 1;
}

// Calls each trimmed member of a comma-separated list; false when one failed.
template <class F> bool Members(const char *text, size_t length, F each)
{
    size_t at = 0;
    // The test is <= so that an empty list, or the text after a final comma, still yields one
    // empty member. The number and weekday readers refuse it, which makes "MO," an invalid list.
    while (at <= length) {
        size_t end = at;
        while (end < length && text[end] != ',')
            end++;
        const char *m = text + at;
        size_t n = end - at;
        DeviceCalendarIcs_Trim(&m, &n);
        if (!each(m, n))
            return false;
        at = end + 1;
    }
    return true;
}

// An optional sign and one to three digits, not zero, at most max.
bool IntegerMember(const char *m, size_t n, int max, int *out)
{
    bool negative = false;
    if (n > 0 && (m[0] == '+' || m[0] == '-')) {
        negative = m[0] == '-';
        m++, n--;
    }
    // Three digits keep v at 999 or less, so the sum cannot overflow. Leading zeros are accepted
    // within that length: "007" is 7.
    if (n < 1 || n > 3)
        return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        if (m[i] < '0' || m[i] > '9')
            return false;
        v = v * 10 + (m[i] - '0');
    }
    if (v == 0 || v > max)
        return false;
    *out = negative ? -v : v;
    return true;
}

// An optional sign and at least one digit; the digits up to the first other
// character, as a double.
bool Number(const char *m, size_t n, double *out)
{
    bool negative = false;
    if (n > 0 && (m[0] == '+' || m[0] == '-')) {
        negative = m[0] == '-';
        m++, n--;
    }
    if (n < 1 || m[0] < '0' || m[0] > '9')
        return false;
    // A double cannot overflow the way an integer would; a very long run of digits ends as
    // infinity, which Part refuses.
    double v = 0;
    for (size_t i = 0; i < n && m[i] >= '0' && m[i] <= '9'; i++)
        v = v * 10 + (m[i] - '0');
    *out = negative ? -v : v;
    return true;
}

int Weekday(const char *m, size_t n)
{
    for (int i = 0; i < 7; i++)
        if (DeviceCalendarIcs_UpperEquals(m, n, DeviceCalendarRRule_Weekdays[i]))
            return i;
    return -1;
}

bool AsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads a weekday with an optional ordinal, such as "MO", "2TU" or "-1FR". The day's byDayTimes
// counts how often it is listed, and byDayOrdinals gets one bit per ordinal at position ordinal +
// 6: "-1FR" sets bit 5 and plain "FR" bit 6.
bool ByDayMember(DeviceCalendarRRule *rule, const char *m, size_t n)
{
    // Both bytes must be ASCII letters before the text is split, so the cut two bytes from the end
    // cannot land inside a multi-byte character.
    if (n < 2 || !AsciiLetter(m[n - 2]) || !AsciiLetter(m[n - 1]))
        return false;
    const int day = Weekday(m + n - 2, 2);
    if (day < 0)
        return false;
    size_t p = 0;
    const size_t digitsEnd = n - 2;
    bool negative = false;
    int ordinal = 0;
    if (p < digitsEnd && (m[p] == '+' || m[p] == '-')) {
        negative = m[p] == '-';
        p++;
        if (p == digitsEnd)
            return false;  // a sign without digits
    }
    for (; p < digitsEnd; p++) {
        if (m[p] < '0' || m[p] > '9')
            return false;
        // Larger ordinals saturate at 6. That keeps the shift below within bits 0 to 12, and
        // MonthDays looks only at -5 to 5, so "53MO" matches no day of a month.
        ordinal = std::min(ordinal * 10 + (m[p] - '0'), 6);
    }
    if (negative)
        ordinal = -ordinal;
    rule->byDayCount++;
    // 400 is above the largest set position, 366, so capping the count does not change which
    // candidate a BYSETPOS selects.
    if (rule->byDayTimes[day] < 400)
        rule->byDayTimes[day]++;
    rule->byDayOrdinals[day] |= (uint16_t)(1u << (ordinal + 6));
    return true;
}

// Stores one NAME=VALUE pair in the rule. False rejects the whole rule in Parse, and that includes
// unknown names: a part left out would otherwise yield dates the rule does not mean.
bool Part(DeviceCalendarRRule *rule, const char *name, size_t nameLength, const char *value, size_t valueLength)
{
    auto is = [&](const char *keyword) { return DeviceCalendarIcs_UpperEquals(name, nameLength, keyword); };
    if (is("FREQ")) {
        static const char *const kFreq[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
        // An unknown frequency leaves 0 and still returns true; Parse refuses a rule whose freq is
        // 0 at the end. The table's order fixes the values 1 to 4 that Walk switches on.
        rule->freq = 0;
        for (int i = 0; i < 4; i++)
            if (DeviceCalendarIcs_UpperEquals(value, valueLength, kFreq[i]))
                rule->freq = i + 1;
        return true;
    }
    if (is("WKST")) {
        const int d = Weekday(value, valueLength);
        if (d < 0)
            return false;
        rule->wkst = (uint8_t)d;
        return true;
    }
    if (is("BYMONTHDAY")) {
        // A repeated part replaces the earlier list. Day n sets bit n of the plus mask and -n sets
        // bit n of the minus mask, so bit 0 stays unused.
        rule->byMonthDayPlus = rule->byMonthDayMinus = 0;
        rule->hasByMonthDay = 1;
        return Members(value, valueLength, [&](const char *m, size_t n) {
            int v = 0;
            if (!IntegerMember(m, n, 31, &v))
                return false;
            if (v > 0)
                rule->byMonthDayPlus |= 1u << v;
            else
                rule->byMonthDayMinus |= 1u << -v;
            return true;
        });
    }
    if (is("BYMONTH")) {
        std::memset(rule->byMonthTimes, 0, sizeof rule->byMonthTimes);
        rule->hasByMonth = 1;
        return Members(value, valueLength, [&](const char *m, size_t n) {
            int v = 0;
            if (!IntegerMember(m, n, 12, &v) || v < 0)
                return false;
            if (rule->byMonthTimes[v - 1] < 400)
                rule->byMonthTimes[v - 1]++;
            return true;
        });
    }
    if (is("BYSETPOS")) {
        std::memset(rule->bySetPosPlus, 0, sizeof rule->bySetPosPlus);
        std::memset(rule->bySetPosMinus, 0, sizeof rule->bySetPosMinus);
        rule->hasBySetPos = 1;
        return Members(value, valueLength, [&](const char *m, size_t n) {
            int v = 0;
            if (!IntegerMember(m, n, 366, &v))
                return false;
            SetBit(v > 0 ? rule->bySetPosPlus : rule->bySetPosMinus, v > 0 ? v : -v);
            return true;
        });
    }
    if (is("INTERVAL") || is("COUNT")) {
        double v = 0;
        // The last test refuses infinity from an overlong number. COUNT=0 fails as below 1, which
        // leaves a stored count of 0 free to mean that no COUNT was given.
        if (!Number(value, valueLength, &v) || v < 1 || !(v < 1e300))
            return false;
        // Values are clamped before the conversion, since turning a double too large for the
        // integer type into one is undefined. With the limit on INTERVAL, k * interval in Walk
        // stays within 2e13.
        if (is("INTERVAL"))
            rule->interval = v > 1e9 ? 1000000000 : (int64_t)v;
        else
            rule->count = v > 1e15 ? 1000000000000000ull : (uint64_t)v;
        return true;
    }
    if (is("UNTIL")) {
        int64_t until = 0;
        // No TZID is passed, so an UNTIL without "Z" is read as local wall time. Eight characters
        // mark the date form.
        if (DeviceCalendarIcs_ParseStamp(value, valueLength, valueLength == 8, nullptr, 0, nullptr, &until, nullptr) != 0)
            return false;
        rule->until = until;
        rule->hasUntil = 1;
        return true;
    }
    // BYDAY does not clear what an earlier BYDAY part stored; its members are added to it.
    if (is("BYDAY"))
        return Members(value, valueLength, [&](const char *m, size_t n) { return ByDayMember(rule, m, n); });
    return false;
}

}  // namespace

// Returns 0, -1 for a rule that cannot be used (the record is then all zero), or -2 for a missing
// argument. Parts are applied as they are read, so a failure can leave the record half filled
// until it is cleared at the end.
int DeviceCalendarRRule_Parse(DeviceCalendarRRule *rule, const char *text, size_t length)
{
    if (!rule || !text)
        return -2;
    std::memset(rule, 0, sizeof *rule);
    // Defaults for parts the text may leave out: every period counts, and weeks begin on Monday.
    rule->interval = 1;
    rule->wkst = 1;
    const char *t = text;
    size_t n = length;
    DeviceCalendarIcs_Trim(&t, &n);
    bool ok = n > 0;
    for (size_t at = 0; ok && at <= n;) {
        size_t end = at;
        while (end < n && t[end] != ';')
            end++;
        const char *partText = t + at;
        const size_t partLength = end - at;
        const void *eq = std::memchr(partText, '=', partLength);
        // A piece without "=" is skipped, so "FREQ=DAILY;" with its trailing semicolon is
        // accepted.
        if (eq) {
            const char *name = partText, *value = (const char *)eq + 1;
            size_t nameLength = (size_t)((const char *)eq - partText);
            size_t valueLength = partLength - nameLength - 1;
            DeviceCalendarIcs_Trim(&name, &nameLength);
            DeviceCalendarIcs_Trim(&value, &valueLength);
            ok = Part(rule, name, nameLength, value, valueLength);
        }
        at = end + 1;
    }
    // Checked only after the last part, because parts may come in any order. COUNT together with
    // UNTIL is refused.
    if (ok && (rule->freq == 0 || (rule->count && rule->hasUntil)))
        ok = false;
    if (!ok) {
        std::memset(rule, 0, sizeof *rule);
        return -1;
    }
    return 0;
}

// ---- the walk --------------------------------------------------------------------------------------

namespace {

// 12 months of 31 days: enough for a yearly period that selects every day, since AddMonth adds a
// day once and puts its repeats into the weight.
constexpr int kCandidates = 372;
// Ends the walk for rules that never match, such as BYMONTH=2;BYMONTHDAY=30, when neither UNTIL
// nor the limit does so sooner. For a daily rule with interval 1 it is about 54 years.
constexpr int kPeriods = 20000;
const int64_t kLastDay = DeviceCalendarRRule_DaysFromCivil(9999, 12, 31);

// One possible occurrence within the current period. The weight says how many set positions it
// takes up; selected marks it for emission.
struct Candidate {
    int64_t instant;
    int32_t weight;
    uint8_t selected;
};

// State of one walk. last and emitted carry over from period to period, while the candidates are
// refilled for each one.
struct Walk {
    const DeviceCalendarRRule *rule;
    int64_t dtstart;
    int64_t tod;  // DTSTART's time of day in seconds
    int (*callback)(void *, int64_t);
    void *user;
    int64_t last = INT64_MIN;
    uint64_t emitted = 0;
    Candidate *candidates = nullptr;
    int count = 0;

    // false: stop the walk.
    bool Emit(int64_t t)
    {
        // Skips instants before DTSTART and anything not later than the last one emitted. The
        // output is therefore strictly ascending, and DTSTART is not repeated when the rule
        // produces it again. Skipped instants do not use up COUNT.
        if (t < dtstart || t <= last)
            return true;
        if (rule && rule->hasUntil && t > rule->until)
            return false;
        if (rule && rule->count && emitted >= rule->count)
            return false;
        last = t;
        emitted++;
        return callback(user, t) == 0;
    }
    // Candidates beyond the buffer are dropped.
    void Add(int64_t instant, int32_t weight)
    {
        if (count < kCandidates)
            candidates[count++] = {instant, weight, 0};
    }
};

// Turns an epoch day and a time of day into milliseconds through local wall time, so a 09:00 event
// stays at 09:00 when the offset changes. False past the end of 9999, which ends the walk.
bool Instant(int64_t day, int64_t tod, int64_t *out)
{
    if (day > kLastDay)
        return false;
    *out = DeviceCalendarRRule_WallToInstant(day * 86400 + tod) * 1000;
    return true;
}

// length - d + 1 is the day counted from the month's end: in a 30-day month day 30 gives 1 and so
// matches -1. The test for >= 1 keeps the shift from going negative.
bool MonthDayBit(const DeviceCalendarRRule *r, int32_t d, int32_t length)
{
    return ((r->byMonthDayPlus >> d) & 1) || (length - d + 1 >= 1 && ((r->byMonthDayMinus >> (length - d + 1)) & 1));
}

// Applies BYMONTH and BYMONTHDAY as filters on a single day, for the daily and weekly frequencies.
// The monthly and yearly ones generate their days through MonthDays instead.
bool MonthTest(const DeviceCalendarRRule *r, int64_t day)
{
    int64_t y;
    int32_t m, d;
    DeviceCalendarRRule_CivilFromDays(day, &y, &m, &d);
    if (r->hasByMonth && r->byMonthTimes[m] == 0)
        return false;
    if (r->hasByMonthDay && !MonthDayBit(r, d, DeviceCalendarRRule_MonthLength(y, m)))
        return false;
    return true;
}

// The month days (a bit per day 1..31) for the rule in a month.
uint32_t MonthDays(const DeviceCalendarRRule *r, int64_t year, int32_t month, int32_t dtDay)
{
    const int32_t length = DeviceCalendarRRule_MonthLength(year, month);
    uint32_t set = 0;
    if (r->hasByMonthDay)
        for (int32_t d = 1; d <= length; d++)
            if (MonthDayBit(r, d, length))
                set |= 1u << d;
    if (r->byDayCount == 0) {
        if (r->hasByMonthDay)
            return set;
        // With neither list the day is DTSTART's own. A month too short for it gets no occurrence;
        // the 31st is not moved to the 30th.
        return dtDay <= length ? 1u << dtDay : 0;
    }
    uint32_t days = 0;
    const int64_t first = DeviceCalendarRRule_Days(year, month, 1);
    const int32_t firstWeekday = (int32_t)FloorMod(first + 4, 7);
    for (int w = 0; w < 7; w++) {
        const uint16_t ordinals = r->byDayOrdinals[w];
        if (!ordinals)
            continue;
        int32_t list[6], n = 0;
        // The first d is the earliest date of weekday w. If the month begins on a Wednesday (3),
        // Friday (5) gives 1 + 2 = 3. A month holds four or five of each weekday, so the list
        // cannot overflow.
        for (int32_t d = 1 + (w - firstWeekday + 7) % 7; d <= length; d += 7)
            list[n++] = d;
        for (int o = -5; o <= 5; o++) {
            if (!((ordinals >> (o + 6)) & 1))
                continue;
            // Ordinal 0 takes every such weekday, positive ones count from the front and negative
            // ones from the back, so -1 reads list[n - 1]. A fifth weekday in a month with four
            // adds nothing.
            if (o == 0)
                for (int32_t i = 0; i < n; i++)
                    days |= 1u << list[i];
            else if (o > 0 && o <= n)
                days |= 1u << list[o - 1];
            else if (o < 0 && -o <= n)
                days |= 1u << list[n + o];
        }
    }
    // With both lists a day must be in each: BYDAY=FR;BYMONTHDAY=13 leaves only a Friday the 13th.
    return r->hasByMonthDay ? days & set : days;
}

void AddMonth(Walk &w, int64_t year, int32_t month, int32_t dtDay, int32_t weight, bool *ok)
{
    const uint32_t days = MonthDays(w.rule, year, month, dtDay);
    for (int32_t d = 1; d <= 31 && *ok; d++) {
        if (!((days >> d) & 1))
            continue;
        int64_t t;
        if (!Instant(DeviceCalendarRRule_Days(year, month, d), w.tod, &t)) {
            *ok = false;
            return;
        }
        w.Add(t, weight);
    }
}

}  // namespace

// Passes the occurrences to the callback in ascending order until it returns non-zero. Returns 0
// however the walk ends, -2 without a callback and -3 without memory. limit is compared with the
// start of a period, so instants beyond it can still arrive and the callback must check its own
// end.
int DeviceCalendarRRule_Walk(const DeviceCalendarRRule *rule, int64_t dtstart, int64_t limit,
                             int (*callback)(void *user, int64_t instant), void *user)
{
    if (!callback)
        return -2;
    // A missing rule, or a cleared one with freq 0, is treated as a single occurrence at DTSTART.
    Walk w{rule && rule->freq ? rule : nullptr, dtstart, 0, callback, user};
    if (!w.rule) {
        (void)w.Emit(dtstart);
        return 0;
    }
    DeviceCalendarLocalParts p;
    DeviceCalendarRRule_LocalParts(dtstart, &p);
    w.tod = p.hour * 3600 + p.minute * 60 + p.second;
    const int64_t day0 = DeviceCalendarRRule_DaysFromCivil(p.year, p.month + 1, p.day);
    // The first day of DTSTART's week under WKST. For a Wednesday (3) and weeks from Monday (1) it
    // lies 2 days back; for weeks from Sunday, 3.
    const int64_t weekStart = day0 - ((p.weekday - rule->wkst + 7) % 7);
    // DTSTART goes out first even if the rule does not match it, and it uses up one of COUNT. This
    // happens before the allocation, so the callback may already have run when -3 is returned.
    if (!w.Emit(dtstart))
        return 0;
    w.candidates = (Candidate *)WAllocator_Alloc(sizeof(Candidate) * kCandidates);
    if (!w.candidates)
        return -3;
    bool go = true;
    for (int64_t k = 0; go && k < kPeriods; k++) {
        // Each period is computed from DTSTART and not from the previous one, so a monthly rule on
        // the 31st returns to the 31st after a shorter month.
        const int64_t offset = k * rule->interval;
        int64_t periodStart = 0;
        w.count = 0;
        bool ok = true;
        switch (rule->freq) {
        case DeviceCalendarRRule_Freq_Daily: {
            const int64_t day = day0 + offset;
            if (!Instant(day, w.tod, &periodStart)) {
                ok = false;
                break;
            }
            // Only the weekday counts here and in the weekly case; ordinals are looked at in
            // MonthDays alone.
            if ((rule->byDayCount == 0 || rule->byDayTimes[FloorMod(day + 4, 7)] > 0) && MonthTest(rule, day))
                w.Add(periodStart, 1);
            break;
        }
        case DeviceCalendarRRule_Freq_Weekly: {
            const int64_t first = weekStart + 7 * offset;
            if (!Instant(first, 0, &periodStart)) {
                ok = false;
                break;
            }
            for (int i = 0; i < 7 && ok; i++) {
                const int32_t weight = rule->byDayCount ? rule->byDayTimes[i] : (i == p.weekday ? 1 : 0);
                if (weight <= 0)
                    continue;
                // Places weekday i within a week that begins at WKST: with Monday as 1, Sunday (0)
                // comes 6 days after the start.
                const int64_t day = first + ((i - rule->wkst + 7) % 7);
                int64_t t;
                if (!Instant(day, w.tod, &t)) {
                    ok = false;
                    break;
                }
                if (MonthTest(rule, day))
                    w.Add(t, weight);
            }
            break;
        }
        case DeviceCalendarRRule_Freq_Monthly: {
            // p.month counts from 0, so November (10) plus 3 is 13, which is month 1, February, of
            // the next year.
            const int64_t months = p.month + offset;
            const int64_t year = p.year + FloorDiv(months, 12);
            const int32_t month = (int32_t)FloorMod(months, 12);
            if (year > 9999 || !Instant(DeviceCalendarRRule_Days(year, month, 1), 0, &periodStart)) {
                ok = false;
                break;
            }
            if (!rule->hasByMonth || rule->byMonthTimes[month] > 0)
                AddMonth(w, year, month, p.day, 1, &ok);
            break;
        }
        case DeviceCalendarRRule_Freq_Yearly: {
            const int64_t year = p.year + offset;
            if (year > 9999 || !Instant(DeviceCalendarRRule_Days(year, 0, 1), 0, &periodStart)) {
                ok = false;
                break;
            }
            for (int32_t m = 0; m < 12 && ok; m++) {
                // BYMONTH decides the months if present; BYMONTHDAY alone applies to all twelve;
                // otherwise only DTSTART's month is used.
                const int32_t weight = rule->hasByMonth      ? rule->byMonthTimes[m]
                                       : rule->hasByMonthDay ? 1
                                                             : (m == p.month ? 1 : 0);
                if (weight > 0)
                    AddMonth(w, year, m, p.day, weight, &ok);
            }
            break;
        }
        default:
            ok = false;
        }
        // Every break out of the switch arrives here. Candidates gathered before the failure are
        // discarded with their period.
        if (!ok)
            break;
        // The weekly loop runs from Sunday, which is last in a week starting on Monday, so
        // candidates can be out of order. The merge below compares neighbours only, and Emit would
        // drop an instant that came after a later one.
        std::stable_sort(w.candidates, w.candidates + w.count,
                         [](const Candidate &a, const Candidate &b) { return a.instant < b.instant; });
        int merged = 0;
        for (int i = 0; i < w.count; i++) {
            if (merged > 0 && w.candidates[merged - 1].instant == w.candidates[i].instant)
                w.candidates[merged - 1].weight += w.candidates[i].weight;
            else
                w.candidates[merged++] = w.candidates[i];
        }
        w.count = merged;
        // Positions count weights, not entries. A weekly BYDAY=MO,MO,TU gives Monday weight 2 and
        // Tuesday 1, total 3: position 2 is Monday and 3 is Tuesday, while -1 becomes 3, Tuesday,
        // and -3 becomes 1, Monday. Marking first and emitting afterwards keeps the order
        // ascending.
        if (rule->hasBySetPos) {
            int64_t total = 0;
            for (int i = 0; i < w.count; i++)
                total += w.candidates[i].weight;
            auto select = [&](int64_t position) {
                int64_t sum = 0;
                for (int i = 0; i < w.count; i++) {
                    sum += w.candidates[i].weight;
                    if (sum >= position) {
                        w.candidates[i].selected = 1;
                        return;
                    }
                }
            };
            for (int pos = 1; pos <= 366; pos++) {
                // A position beyond the total selects nothing; without this test a negative one
                // would turn into a position below 1 and pick the first candidate.
                if (Bit(rule->bySetPosPlus, pos) && pos <= total)
                    select(pos);
                if (Bit(rule->bySetPosMinus, pos) && pos <= total)
                    select(total - pos + 1);
            }
        } else {
            for (int i = 0; i < w.count; i++)
                w.candidates[i].selected = 1;
        }
        for (int i = 0; i < w.count && go; i++)
            if (w.candidates[i].selected)
                go = w.Emit(w.candidates[i].instant);
        if (!go)
            break;
        // Later periods start later, so nothing after this one can matter. The test uses the
        // period's start because a period without candidates must be able to end the walk as well.
        if ((rule->count && w.emitted >= rule->count) || (rule->hasUntil && periodStart > rule->until) ||
            periodStart > limit)
            break;
    }
    WAllocator_Free(w.candidates);
    return 0;
}

// ---- the expansion -----------------------------------------------------------------------------------

namespace {

// What Slot and Deliver need for one call of Expand. The range is from <= t < to. stopped is set
// only when the caller's callback asked to end, which sets that apart from a walk that reached the
// range's end or the slot cap.
struct Expansion {
    const DeviceCalendarEvent *event;
    const DeviceCalendarEvent *overrides;
    size_t overrideCount;
    int64_t from, to;
    int (*callback)(void *, const DeviceCalendarOccurrence *);
    void *user;
    int slots = 0;
    bool stopped = false;
};

bool OverrideOf(const DeviceCalendarEvent *master, const DeviceCalendarEvent *o)
{
    return o->isOverride && std::strcmp(o->uid, master->uid) == 0;
}

bool Deliver(Expansion &x, const DeviceCalendarOccurrence &o)
{
    // An occurrence with a negative time is passed over without ending the expansion.
    if (o.start < 0 || o.end < 0 || (o.recurring && o.recurrenceId < 0))
        return true;
    if (x.callback(x.user, &o) != 0) {
        x.stopped = true;
        return false;
    }
    return true;
}

// The callback given to Walk; 1 ends the walk. Slots arrive in ascending order, so the first one
// at or after the end is enough to stop. Recurring slots are tested by their start alone.
int Slot(void *user, int64_t t)
{
    auto &x = *(Expansion *)user;
    if (t >= x.to)
        return 1;
    if (t < x.from)
        return 0;
    // Slots are counted before exclusions and overrides are checked, so those use up the cap too.
    // Reaching it leaves stopped unset, and Expand still delivers the overrides.
    if (++x.slots > 5000)
        return 1;
    if (DeviceCalendarRRule_IsExdate(x.event, t))
        return 0;
    // Any override for this slot suppresses it, even one moved outside the range; Expand handles
    // the replacement separately.
    for (size_t i = 0; i < x.overrideCount; i++)
        if (OverrideOf(x.event, &x.overrides[i]) && x.overrides[i].recurrenceId == t)
            return 0;
    const DeviceCalendarOccurrence o{t, t + (x.event->end - x.event->start), 1, t, 0, x.event->allDay, x.event};
    return Deliver(x, o) ? 0 : 1;
}

bool Overlaps(const DeviceCalendarEvent *e, int64_t from, int64_t to)
{
    // An event without duration is treated as 1 ms long, so one starting exactly at from is still
    // found: with start and end at 1000, 1001 > 1000.
    return e->start < to && std::max(e->end, e->start + 1) > from;
}

}  // namespace

int DeviceCalendarRRule_IsExdate(const DeviceCalendarEvent *event, int64_t instant)
{
    if (!event)
        return 0;
    // The binary search relies on exdates being ascending and matches only the exact millisecond.
    return std::binary_search(event->exdates, event->exdates + event->exdateCount, instant) ? 1 : 0;
}

// Delivers the occurrences of one event between from and to, to excluded. Returns 0, also when the
// callback stops it or the range is empty; -1 if event is itself an override; -2 for missing
// arguments; or Walk's error. Regular slots come first and overrides after them, so the whole
// output is not sorted by start.
int DeviceCalendarRRule_Expand(const DeviceCalendarEvent *event, const DeviceCalendarEvent *overrides,
                               size_t overrideCount, int64_t from, int64_t to,
                               int (*callback)(void *user, const DeviceCalendarOccurrence *occurrence), void *user)
{
    if (!event || !callback || (overrideCount && !overrides))
        return -2;
    if (event->isOverride)
        return -1;
    from = std::min(from, kYear10000Ms);
    to = std::min(to, kYear10000Ms);
    if (from >= to)
        return 0;
    Expansion x{event, overrides, overrideCount, from, to, callback, user};
    if (!event->hasRule) {
        if (Overlaps(event, from, to))
            (void)Deliver(x, {event->start, event->end, 0, 0, 0, event->allDay, event});
        return 0;
    }
    // An RRULE that could not be read passes no rule, which leaves DTSTART as the only slot. It
    // still goes through Slot, so exclusions and overrides apply and it is marked recurring.
    const int r = DeviceCalendarRRule_Walk(event->ruleValid ? &event->rule : nullptr, event->start, to, Slot, &x);
    if (r != 0)
        return r;
    if (x.stopped)
        return 0;
    // Overrides are tested by their own times, so one moved into the range is delivered even if
    // its original slot lies outside.
    for (size_t i = 0; i < overrideCount; i++) {
        const DeviceCalendarEvent *o = &overrides[i];
        if (!OverrideOf(event, o) || DeviceCalendarRRule_IsExdate(event, o->recurrenceId) || !Overlaps(o, from, to))
            continue;
        // Of several overrides for the same slot only the last in the array counts. If that one
        // lies outside the range, the earlier ones are still not delivered.
        bool last = true;
        for (size_t j = i + 1; j < overrideCount && last; j++)
            last = !(OverrideOf(event, &overrides[j]) && overrides[j].recurrenceId == o->recurrenceId);
        if (!last)
            continue;
        if (!Deliver(x, {o->start, o->end, 1, o->recurrenceId, 1, o->allDay, o}))
            return 0;
    }
    return 0;
}
