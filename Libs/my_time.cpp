// my_time: locale-free strftime and strptime.
//
// The formatter writes through a small cursor that refuses any character
// that would leave no room for the terminator; one refusal empties the whole
// text, so a caller never sees a partial result.
#include "Libs/my_time.h"

#include <cstring>

namespace {

const char *const kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
// MatchName compares exactly three characters of each entry, so every abbreviation must have at
// least three.
const char *const kWeekdayAbbrev[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char *const kMonthAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One Writer is shared by a Format call and the calls nested in it. While text is being added, pos
// stays below size, which keeps one place free for the terminator.
struct Writer {
    char *buffer;
    size_t size;
    size_t pos;
    bool full;  // something did not fit; the call's result is the empty text
};

void Put(Writer *w, char c)
{
    if (w->full)
        return;
    // With size 6, the character at pos 4 is still stored, and the one at pos 5 sets full.
    if (w->pos + 1 >= w->size) {
        w->full = true;
        return;
    }
    w->buffer[w->pos++] = c;
}

void PutText(Writer *w, const char *text)
{
    for (; *text && !w->full; ++text)
        Put(w, *text);
}

// Writes value as unsigned decimal digits padded on the left to width; the
// whole padded number must fit, or nothing of it is written.
void PutNumber(Writer *w, uint32_t value, int width, char pad)
{
    if (w->full)
        return;
    // A 32-bit value has at most ten decimal digits, so scratch cannot overflow.
    char scratch[32];
    int n = 0;
    // The body runs at least once, so 0 still yields the digit "0".
    do {
        scratch[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const int total = n > width ? n : width;
    // Room is checked once for the whole number because the loops below store directly, without
    // Put. For 7 at width 2, total is 2: one pad and one digit.
    if (w->pos + (size_t)total + 1 > w->size) {
        w->full = true;
        return;
    }
    for (int i = n; i < width; ++i)
        w->buffer[w->pos++] = pad;
    // The digits were collected lowest first, so they are copied out backwards.
    while (n > 0)
        w->buffer[w->pos++] = scratch[--n];
}

// Numbers are written as unsigned 32-bit; wider intermediate results are cut
// to that width, as for any other value out of the ordinary range.
void PutInt(Writer *w, int64_t value, int width, char pad = '0')
{
    // A negative value wraps: -1 is written as 4294967295.
    PutNumber(w, (uint32_t)(uint64_t)value, width, pad);
}

const char *Name(const char *const *table, int count, int index)
{
    if (index < 0 || index >= count)
        return "?";
    return table[index];
}

bool IsLeap(int64_t y)
{
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday in a leap year. For 2020
// the sum is 2020 + 504 - 20 + 5 = 2509, which modulo 7 is 3, a Wednesday; 2020 is a leap year, so
// it has 53.
int64_t WeeksInYear(int64_t y)
{
    // Weekday of 1 January, Sunday 0.
    int64_t jan1 = (y + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400) % 7;
    if (jan1 == 4 || (IsLeap(y) && jan1 == 3))
        return 53;
    return 52;
}

// ISO 8601 week number and the year it belongs to.
void IsoWeek(const struct tm *tm, int64_t *isoYear, int64_t *isoWeek)
{
    // ISO weeks run from Monday 1 to Sunday 7, so the Sunday 0 of struct tm becomes 7.
    const int64_t weekday = tm->tm_wday == 0 ? 7 : tm->tm_wday;
    int64_t year = (int64_t)tm->tm_year + 1900;
    // The constant 11 contains the step from the zero-based tm_yday to a day number starting at 1.
    // Friday 1 January 2021 gives (0 - 5 + 11) / 7 = 0, so the day belongs to the last week of
    // 2020, week 53. Monday 31 December 2018 gives (364 - 1 + 11) / 7 = 53, more than the 52 weeks
    // of 2018, and so becomes week 1 of 2019.
    int64_t week = ((int64_t)tm->tm_yday - weekday + 11) / 7;
    if (week == 0) {
        year -= 1;
        week = WeeksInYear(year);
    } else if (week > WeeksInYear(year)) {
        year += 1;
        week = 1;
    }
    *isoYear = year;
    *isoWeek = week;
}

// Appends to the writer without terminating the text; my_strftime does that once at the end.
// Composite conversions such as %c call this function again with a fixed format and the same
// writer, so a refusal inside them also stops the outer loop.
void Format(Writer *w, const char *format, const struct tm *tm)
{
    const int64_t year = (int64_t)tm->tm_year + 1900;
    for (const char *p = format; *p && !w->full; ++p) {
        if (*p != '%') {
            Put(w, *p);
            continue;
        }
        ++p;
        if (*p == 'E' || *p == 'O')
            ++p;
        // Reached by a final "%" and also by a final "%E" or "%O". Returning here matters, since
        // the loop's increment would otherwise step past the terminator.
        if (*p == '\0') {
            Put(w, '%');
            return;
        }
        // Declared ahead of the switch because C++ does not let a case label jump over an
        // initialised declaration in the same scope.
        int64_t isoYear = 0;
        int64_t isoWeek = 0;
        switch (*p) {
        case '%': Put(w, '%'); break;
        case 'a': PutText(w, Name(kWeekdayAbbrev, 7, tm->tm_wday)); break;
        case 'A': PutText(w, Name(kWeekdayNames, 7, tm->tm_wday)); break;
        case 'b':
        case 'h': PutText(w, Name(kMonthAbbrev, 12, tm->tm_mon)); break;
        case 'B': PutText(w, Name(kMonthNames, 12, tm->tm_mon)); break;
        case 'c': Format(w, "%a %b %e %H:%M:%S %Y", tm); break;
        case 'C': PutInt(w, year / 100, 2); break;
        case 'd': PutInt(w, tm->tm_mday, 2); break;
        case 'D':
        case 'x': Format(w, "%m/%d/%y", tm); break;
        case 'e': PutInt(w, tm->tm_mday, 2, ' '); break;
        case 'F': Format(w, "%Y-%m-%d", tm); break;
        case 'g':
            IsoWeek(tm, &isoYear, &isoWeek);
            // Uses the year the week belongs to, which can differ from %y: 1 January 2021 gives
            // 20.
            PutInt(w, isoYear % 100, 2);
            break;
        case 'G':
            IsoWeek(tm, &isoYear, &isoWeek);
            PutInt(w, isoYear, 4);
            break;
        case 'H': PutInt(w, tm->tm_hour, 2); break;
        case 'I': {
            // Maps the 24-hour clock to 12 hours: 0 and 12 both give 12, and 13 gives 1.
            const int64_t h = tm->tm_hour % 12;
            PutInt(w, h == 0 ? 12 : h, 2);
            break;
        }
        case 'j': PutInt(w, (int64_t)tm->tm_yday + 1, 3); break;
        case 'm': PutInt(w, (int64_t)tm->tm_mon + 1, 2); break;
        case 'M': PutInt(w, tm->tm_min, 2); break;
        case 'n': Put(w, '\n'); break;
        case 'p': PutText(w, tm->tm_hour < 12 ? "AM" : "PM"); break;
        case 'r': Format(w, "%I:%M:%S %p", tm); break;
        case 'R': Format(w, "%H:%M", tm); break;
        case 'S': PutInt(w, tm->tm_sec, 2); break;
        case 't': Put(w, '\t'); break;
        case 'T':
        case 'X': Format(w, "%H:%M:%S", tm); break;
        case 'u': PutInt(w, tm->tm_wday == 0 ? 7 : tm->tm_wday, 1, ' '); break;
        // Weeks start on Sunday, and days before the first Sunday are week 0. If 1 January is a
        // Sunday the result is 7 / 7 = 1; if it is a Monday, 6 / 7 = 0.
        case 'U': PutInt(w, ((int64_t)tm->tm_yday + 7 - tm->tm_wday) / 7, 2); break;
        case 'V':
            IsoWeek(tm, &isoYear, &isoWeek);
            PutInt(w, isoWeek, 2);
            break;
        case 'w': PutInt(w, tm->tm_wday, 1, ' '); break;
        case 'W':
            // As %U with weeks starting on Monday: (tm_wday + 6) % 7 renumbers Monday to 0 and
            // Sunday to 6.
            PutInt(w, ((int64_t)tm->tm_yday + 7 - ((int64_t)tm->tm_wday + 6) % 7) / 7, 2);
            break;
        case 'y': PutInt(w, year % 100, 2); break;
        case 'Y': PutInt(w, year, 4); break;
        case 'z':
        case 'Z': break;
        default:
            Put(w, '%');
            Put(w, *p);
            break;
        }
    }
}

// Folds ASCII letters only, without the C library's tolower, whose result depends on the locale.
char FoldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// Index of the three-letter name at text, or -1. Stops at the first
// difference, so it never reads past the end of a shorter text.
int MatchName(const char *text, const char *const *table, int count)
{
    for (int i = 0; i < count; ++i) {
        int k = 0;
        while (k < 3 && text[k] != '\0' && FoldCase(text[k]) == FoldCase(table[i][k]))
            ++k;
        if (k == 3)
            return i;
    }
    return -1;
}

// Reads one or more digits as a number that fits a signed 32-bit field.
const char *ReadNumber(const char *text, int32_t *out)
{
    if (*text < '0' || *text > '9')
        return nullptr;
    int64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text - '0');
        // Checking after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit arithmetic cannot overflow however long the digit run is.
        if (value > INT32_MAX)
            return nullptr;
        ++text;
    }
    *out = (int32_t)value;
    return text;
}

}  // namespace

size_t my_strftime(char *buffer, size_t size, const char *format, const struct tm *tm)
{
    if (!buffer || size == 0)
        return 0;
    // Done before the other arguments are checked, so that a missing format or tm still leaves an
    // empty text.
    buffer[0] = '\0';
    if (!format || !tm)
        return 0;
    Writer w{buffer, size, 0, false};
    Format(&w, format, tm);
    // Characters stored before the refusal are still in the buffer, so its first byte is cleared
    // again.
    if (w.full) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[w.pos] = '\0';
    return w.pos;
}

const char *my_strptime(const char *text, const char *format, my_tm *fields)
{
    if (!text || !format || !fields)
        return nullptr;
    const char *s = text;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            // This also catches a text that ends early, since its terminator differs from any
            // format character seen here.
            if (*s != *p)
                return nullptr;
            ++s;
            continue;
        }
        ++p;
        int32_t n = 0;
        switch (*p) {
        case '%':
            if (*s != '%')
                return nullptr;
            ++s;
            break;
        case 'Y':
        case 'm':
        case 'd':
        case 'e':
        case 'H':
        case 'M':
        case 'S':
        case 'y':
            // The digit run is taken whole: "%Y%m" on "202401" reads 202401 as the year, and %m
            // then fails for lack of digits.
            s = ReadNumber(s, &n);
            if (!s)
                return nullptr;
            // ReadNumber has only ensured that n is not negative and fits 32 bits, so the
            // subtractions cannot overflow. Calendar ranges are not checked: month 13 is stored as
            // 12.
            switch (*p) {
            case 'Y': fields->tm_year = n - 1900; break;
            case 'm': fields->tm_mon = n - 1; break;
            case 'd':
            case 'e': fields->tm_mday = n; break;
            case 'H': fields->tm_hour = n; break;
            case 'M': fields->tm_min = n; break;
            case 'S': fields->tm_sec = n; break;
            // 24 becomes 124, the year 2024, while 99 stays 99, the year 1999.
            default: fields->tm_year = n < 69 ? n + 100 : n; break;
            }
            break;
        case 'b':
        case 'B':
        case 'h': {
            const int i = MatchName(s, kMonthAbbrev, 12);
            // A full name is not consumed whole: after "January" the next format element meets
            // "uary".
            if (i >= 0) {
                fields->tm_mon = i;
                s += 3;
            }
            break;
        }
        case 'a':
        case 'A': {
            const int i = MatchName(s, kWeekdayAbbrev, 7);
            if (i >= 0) {
                fields->tm_wday = i;
                s += 3;
            }
            break;
        }
        default:  // unknown conversions and a "%" that ends the format
            return nullptr;
        }
    }
    // Points into the caller's text; a caller that wants no trailing characters must test for the
    // terminator here.
    return s;
}
