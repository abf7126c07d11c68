// DeviceCalendarIcs: the event file reader and writer (see DeviceCalendarIcs.h).
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/WAllocator.h"

// ---- text rules ----------------------------------------------------------------------------------

namespace {

// The UTF-8 forms of the white space beyond ASCII.
const char *const kWideSpace[] = {
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    "\xEF\xBB\xBF",
};

bool AsciiSpace(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// The length of the white-space character at the start (or, with atEnd,
// at the end) of the text; 0 when there is none.
size_t SpaceAt(const char *t, size_t n, bool atEnd)
{
    // Ends both loops of DeviceCalendarIcs_Trim: once the text is empty, no white space is found
    // at either end, and t[0] and t[n - 1] are not read.
    if (n == 0)
        return 0;
    if (AsciiSpace((unsigned char)(atEnd ? t[n - 1] : t[0])))
        return 1;
    for (const char *w : kWideSpace) {
        const size_t k = std::strlen(w);
        // The whole byte sequence must match and must fit in n, so no comparison reaches outside
        // the text and a lone trailing byte of such a character is not taken for white space.
        if (k <= n && std::memcmp(atEnd ? t + n - k : t, w, k) == 0)
            return k;
    }
    return 0;
}

char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

// a is a slice with no terminator, b a terminated string. The lengths must agree first, so the
// loop stays inside both.
bool AsciiEqualsN(const char *a, size_t n, const char *b)
{
    if (std::strlen(b) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

// The upper-case expansion of the character at t (n bytes left): its text
// and the bytes it took; none for a character that cannot be folded.
const char *Fold(const unsigned char *t, size_t n, size_t *used, char *one)
{
    // An ASCII character comes back in the caller's buffer, which needs two bytes and must live as
    // long as the result is used. The table entries further down are static.
    if (t[0] < 0x80) {
        one[0] = AsciiUpper((char)t[0]);
        one[1] = 0;
        *used = 1;
        return one;
    }
    struct Special {
        const char *bytes;
        const char *upper;
    };
    static const Special kSpecial[] = {
        {"\xC4\xB1", "I"},       {"\xC5\xBF", "S"},       {"\xC3\x9F", "SS"},     {"\xEF\xAC\x80", "FF"},
        {"\xEF\xAC\x81", "FI"},  {"\xEF\xAC\x82", "FL"},  {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"},
        {"\xEF\xAC\x85", "ST"},  {"\xEF\xAC\x86", "ST"},
    };
    for (const Special &s : kSpecial) {
        const size_t k = std::strlen(s.bytes);
        if (k <= n && std::memcmp(t, s.bytes, k) == 0) {
            *used = k;
            return s.upper;
        }
    }
    // UpperCompare takes this as a mismatch, because its keywords are compared as folded text.
    return nullptr;
}

}  // namespace

void DeviceCalendarIcs_Trim(const char **text, size_t *length)
{
    if (!text || !*text || !length)
        return;
    // The front is trimmed first. Text that is nothing but white space is already empty when the
    // second loop starts, so that loop ends at once.
    for (size_t k; (k = SpaceAt(*text, *length, false)) > 0;)
        *text += k, *length -= k;
    for (size_t k; (k = SpaceAt(*text, *length, true)) > 0;)
        *length -= k;
}

int DeviceCalendarIcs_UpperCompare(const char *text, size_t length, const char *keyword, int prefix)
{
    if (!text || !keyword)
        return 0;
    const auto *t = (const unsigned char *)text;
    size_t k = 0;
    const size_t kn = std::strlen(keyword);
    for (size_t i = 0; i < length;) {
        // This test comes before Fold, so whatever follows a complete prefix does not matter, not
        // even a character that Fold refuses.
        if (prefix && k == kn)
            return 1;
        size_t used = 0;
        char one[2];
        const char *upper = Fold(t + i, length - i, &used, one);
        if (!upper)
            return 0;
        // One character may expand to several letters, so the keyword can end in the middle of an
        // expansion. For a character that folds to "SS" and the keyword "S", the prefix form
        // matches and the exact form does not.
        for (const char *u = upper; *u; u++) {
            if (k == kn)
                return prefix ? 1 : 0;
            if (*u != keyword[k++])
                return 0;
        }
        i += used;
    }
    // The text has run out: it matches only when the keyword was used up too. Text shorter than
    // the prefix therefore fails in both modes.
    return k == kn ? 1 : 0;
}

size_t DeviceCalendarIcs_CutUtf8(const char *text, size_t n, size_t max)
{
    if (n <= max)
        return n;
    // Since n > max, text[max] is the first byte left out and may be read. While it is a
    // continuation byte, its character began earlier and has to go as a whole. With max 3 and a
    // two-byte character at offsets 2 and 3, text[3] is a continuation byte, so k becomes 2.
    size_t k = max;
    while (k > 0 && ((unsigned char)text[k] & 0xC0) == 0x80)
        k--;
    return k;
}

int DeviceCalendarIcs_UpperEquals(const char *text, size_t length, const char *keyword)
{
    return DeviceCalendarIcs_UpperCompare(text, length, keyword, 0);
}

// ---- dates and date-times ---------------------------------------------------------------------------

namespace {

// Checks and converts exactly n bytes. The caller makes sure that they exist. Fields here have at
// most four digits, so the value cannot overflow.
bool Digits(const char *t, size_t n, int64_t *out)
{
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (t[i] < '0' || t[i] > '9')
            return false;
        v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
}

// Finds "VALUE=DATE" not followed by "-", ASCII-case-insensitively.
bool HasValueDate(const char *p, size_t n)
{
    const char kKey[] = "VALUE=DATE";
    const size_t k = sizeof kKey - 1;
    // "VALUE=DATE" is also the beginning of "VALUE=DATE-TIME", which means the opposite. The check
    // for a following "-" keeps the two apart.
    for (size_t i = 0; i + k <= n; i++)
        if (AsciiEqualsN(p + i, k, kKey) && !(i + k < n && p[i + k] == '-'))
            return true;
    return false;
}

// The TZID parameter's value within the parameters; false without one.
bool TzidOf(const char *p, size_t n, const char **tzid, size_t *tzidLength)
{
    const char kKey[] = ";TZID=";
    const size_t k = sizeof kKey - 1;
    for (size_t i = 0; i + k <= n; i++) {
        if (!AsciiEqualsN(p + i, k, kKey))
            continue;
        const char *v = p + i + k;
        const size_t rest = n - i - k;
        // Inside quotes the value may hold ";" or ":", so it runs to the closing quote. With no
        // closing quote the plain reading below applies, which stops at the first ";" or ":".
        if (rest > 0 && v[0] == '"') {
            const void *close = std::memchr(v + 1, '"', rest - 1);
            if (close) {
                *tzid = v + 1;
                *tzidLength = (size_t)((const char *)close - v - 1);
                return true;
            }
        }
        size_t e = 0;
        while (e < rest && v[e] != ';' && v[e] != ':')
            e++;
        if (e > 0 && v[e - 1] == '"')
            e--;
        *tzid = v;
        *tzidLength = e;
        return true;
    }
    return false;
}

}  // namespace

int DeviceCalendarIcs_ParseStamp(const char *value, size_t length, int dateFlag, const char *tzid, size_t tzidLength,
                                 const char *zoneName, int64_t *out, int *foreign)
{
    if (!value || !out)
        return -1;
    const char *v = value;
    size_t n = length;
    DeviceCalendarIcs_Trim(&v, &n);
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length alone selects the form: 8 is YYYYMMDD, 15 is YYYYMMDDThhmmss, and 16 is the same
    // with an upper-case Z. The fixed offsets below depend on this check and on the trim before
    // it.
    const bool utc = n == 16 && v[15] == 'Z';
    if (n != 8 && n != 15 && !utc)
        return -1;
    if (!Digits(v, 4, &y) || !Digits(v + 4, 2, &mo) || !Digits(v + 6, 2, &d))
        return -1;
    if (n > 8 && (v[8] != 'T' || !Digits(v + 9, 2, &h) || !Digits(v + 11, 2, &mi) || !Digits(v + 13, 2, &s)))
        return -1;
    // Years 0 to 99 are moved into the 1900s, so "00991231" is read as 1999-12-31.
    if (y < 100)
        y += 1900;
    // A date wins over both Z and TZID: it becomes midnight local time. If the value has a time
    // part as well, its digits had to be valid but are dropped. Months are passed on counting from
    // 0, hence mo - 1.
    if (dateFlag || n == 8) {
        *out = DeviceCalendarRRule_LocalInstant(y, mo - 1, d, 0, 0, 0);
        return 0;
    }
    if (utc) {
        *out = DeviceCalendarRRule_UtcInstant(y, mo - 1, d, h, mi, s);
        return 0;
    }
    // Only the zone named by zoneName is converted as a zone. Any other TZID is reported through
    // foreign and its clock time is read as local time. foreign is only ever set to 1, so the
    // caller must clear it first.
    if (tzid && tzidLength > 0) {
        if (zoneName && *zoneName && AsciiEqualsN(tzid, tzidLength, zoneName)) {
            *out = DeviceCalendarRRule_ZonedInstant(y, mo - 1, d, h, mi, s);
            return 0;
        }
        if (foreign)
            *foreign = 1;
    }
    *out = DeviceCalendarRRule_LocalInstant(y, mo - 1, d, h, mi, s);
    return 0;
}

void DeviceCalendarIcs_FormatUtc(int64_t ms, char *buffer)
{
    if (!buffer)
        return;
    // Both divisions round down, also before 1970, which keeps rest within 0 to 86399. For ms =
    // -1, s is -1, days is -1 and rest is 86399, giving 19691231T235959Z. Plain division would
    // give second 0 of 1970.
    const int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    const int64_t rest = s - days * 86400;
    int64_t y;
    int32_t m, d;
    DeviceCalendarRRule_CivilFromDays(days, &y, &m, &d);
    // Sixteen characters and the terminator, so the buffer needs 17 bytes. The width holds only
    // for years of up to four digits; DeviceCalendarIcs_Write checks its instants before it calls
    // this.
    std::snprintf(buffer, 17, "%04u%02u%02uT%02u%02u%02uZ", (unsigned)y, (unsigned)(m + 1), (unsigned)d,
                  (unsigned)(rest / 3600), (unsigned)(rest / 60 % 60), (unsigned)(rest % 60));
}

// ---- reading ------------------------------------------------------------------------------------------

namespace {

// A view into the buffer that Read works on. It has no terminator and is valid only while that
// buffer lives, so whatever must outlast Read is copied into the event.
struct Range {
    const char *p = nullptr;
    size_t n = 0;
};

struct Property {
    bool present = false;
    // params starts with the ";" before the first parameter, or is empty. TzidOf needs that ";"
    // because it searches for ";TZID=".
    Range params, value;
};

// Copies at most max bytes of text, cut back to a UTF-8 character start.
size_t CutCopy(char *out, size_t max, const char *text, size_t n, bool *cut)
{
    // out must hold max + 1 bytes. cut is set when something was left out and is never cleared, so
    // the caller starts it at false.
    const size_t k = DeviceCalendarIcs_CutUtf8(text, n, max);
    if (k < n && cut)
        *cut = true;
    std::memcpy(out, text, k);
    out[k] = 0;
    return k;
}

bool Stamp(const Property &p, const char *zoneName, int64_t *out, uint32_t *flags, bool *allDay = nullptr)
{
    const char *tzid = nullptr;
    size_t tzidLength = 0;
    (void)TzidOf(p.params.p, p.params.n, &tzid, &tzidLength);
    const bool date = HasValueDate(p.params.p, p.params.n);
    int foreign = 0;
    if (DeviceCalendarIcs_ParseStamp(p.value.p, p.value.n, date, tzid, tzidLength, zoneName, out, &foreign) != 0)
        return false;
    if (foreign)
        *flags |= DeviceCalendarIcs_Flag_ForeignTzid;
    // allDay follows the VALUE=DATE parameter, not the length of the value. "DTSTART:20240305"
    // without the parameter is read as local midnight but does not count as all-day.
    if (allDay)
        *allDay = date;
    return true;
}

// Keeps exdates in ascending order and, once full, keeps the latest ones. With room for three and
// 10, 20, 30 stored, 25 pushes out 10 and leaves 20, 25, 30, while 5 is dropped at once. Either
// way the flag records that a date was lost. Equal dates are stored twice.
void AddExdate(DeviceCalendarEvent *e, int64_t t)
{
    if (e->exdateCount >= DeviceCalendarIcs_MAX_EXDATES) {
        e->flags |= DeviceCalendarIcs_Flag_ExdatesDropped;
        if (t <= e->exdates[0])
            return;
        std::memmove(e->exdates, e->exdates + 1, sizeof(int64_t) * (DeviceCalendarIcs_MAX_EXDATES - 1));
        e->exdateCount--;
    }
    int32_t at = e->exdateCount;
    while (at > 0 && e->exdates[at - 1] > t)
        at--;
    std::memmove(e->exdates + at + 1, e->exdates + at, sizeof(int64_t) * (size_t)(e->exdateCount - at));
    e->exdates[at] = t;
    e->exdateCount++;
}

void Exdate(DeviceCalendarEvent *e, const Range &params, const Range &value, const char *zoneName)
{
    // The items of one line share its parameters, so a TZID applies to each. An item that is no
    // valid stamp, such as the empty one after a trailing comma, is skipped and the others still
    // count.
    for (size_t at = 0; at <= value.n;) {
        size_t end = at;
        while (end < value.n && value.p[end] != ',')
            end++;
        Property part;
        part.params = params;
        part.value = {value.p + at, end - at};
        int64_t t = 0;
        if (Stamp(part, zoneName, &t, &e->flags))
            AddExdate(e, t);
        at = end + 1;
    }
}

// "P[nW][nD][T[nH][nM][nS]]" with an optional sign, in ms; false when invalid.
bool Duration(const Range &r, double *ms)
{
    const char *t = r.p;
    size_t n = r.n;
    DeviceCalendarIcs_Trim(&t, &n);
    size_t i = 0;
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    if (i >= n || AsciiUpper(t[i]) != 'P')
        return false;
    i++;
    // "P1DT2H30M" fills D = 1, H = 2 and M = 30. That is 26 hours and 30 minutes, or 1590 minutes,
    // and so 95400000 ms.
    double part[5] = {0, 0, 0, 0, 0};  // W D H M S
    const char kLetters[] = "WDHMS";
    int next = 0;  // the next element that may come
    bool any = false, inTime = false;
    while (i < n) {
        if (!inTime && AsciiUpper(t[i]) == 'T') {
            inTime = true;
            // After the T only H, M and S may follow. A second T is not caught here again and
            // fails the digit check below.
            next = next < 2 ? 2 : next;
            i++;
            continue;
        }
        if (t[i] < '0' || t[i] > '9')
            return false;
        double v = 0;
        while (i < n && t[i] >= '0' && t[i] <= '9')
            v = v * 10 + (t[i++] - '0');
        if (i >= n)
            return false;
        const char letter = AsciiUpper(t[i++]);
        const char *at = std::strchr(kLetters, letter);
        // strchr also finds the terminator of kLetters, so a NUL byte in the text needs the second
        // test.
        if (!at || !letter)
            return false;
        const int idx = (int)(at - kLetters);
        // Elements must come in the order of kLetters, each at most once, and on their own side of
        // the T. "PT5D" and "P1M" are refused.
        if (idx < next || (idx >= 2) != inTime)
            return false;
        part[idx] = v;
        next = idx + 1;
        any = true;
    }
    if (!any)
        return false;
    double v = ((((part[0] * 7 + part[1]) * 24 + part[2]) * 60 + part[3]) * 60000) + part[4] * 1000;
    if (negative)
        v = -v;
    // Refuses negative durations, so a leading "-" passes only with a total of zero. A very long
    // run of digits can grow to infinity in a double, which is refused as well.
    if (!(v >= 0) || !std::isfinite(v))
        return false;
    *ms = v;
    return true;
}

void Summary(DeviceCalendarEvent *e, const Range &r)
{
    char out[DeviceCalendarIcs_MAX_SUMMARY + 4];
    size_t k = 0;
    bool cut = false;
    for (size_t i = 0; i < r.n; i++) {
        char c = r.p[i];
        // A backslash is dropped and the character after it kept, with "\n" and "\N" becoming a
        // line break. A backslash at the very end has nothing to escape and stays.
        if (c == '\\' && i + 1 < r.n) {
            c = r.p[++i];
            if (c == 'n' || c == 'N')
                c = '\n';
        }
        if (k >= DeviceCalendarIcs_MAX_SUMMARY) {
            out[k] = c;  // the first byte left out: is it inside a character?
            cut = true;
            break;
        }
        out[k++] = c;
    }
    if (cut) {
        // Works on the unescaped bytes: out[k] is the first byte that did not fit. If it continues
        // a character, k goes back to that character's first byte, so no half character is stored.
        // The spare bytes in out make room for this extra one.
        while (k > 0 && ((unsigned char)out[k] & 0xC0) == 0x80)
            k--;
        e->flags |= DeviceCalendarIcs_Flag_SummaryCut;
    }
    std::memcpy(e->summary, out, k);
    e->summary[k] = 0;
}

void Heat(DeviceCalendarEvent *e, const Range &r)
{
    const char *t = r.p;
    size_t n = r.n;
    DeviceCalendarIcs_Trim(&t, &n);
    size_t i = 0;
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    const size_t digits = i;
    int64_t magnitude = 0;
    // Capping at 1000000 on each step keeps a long run of digits from overflowing, and the value
    // is still large enough to be clamped below.
    while (i < n && t[i] >= '0' && t[i] <= '9')
        magnitude = std::min<int64_t>(magnitude * 10 + (t[i++] - '0'), 1000000);
    bool ok = i > digits;
    if (ok && i < n && t[i] == '.') {
        const size_t fraction = ++i;
        while (i < n && t[i] >= '0' && t[i] <= '9')
            i++;
        // Digits are needed on both sides of the point, so ".5" and "12." are invalid. Only the
        // first decimal decides the rounding, away from zero: "-12.5" gives -13 and "12.49" gives
        // 12.
        ok = i > fraction;
        if (ok && t[fraction] >= '5')
            magnitude++;
    }
    if (!ok || i != n) {
        e->heat = 0;
        e->flags |= DeviceCalendarIcs_Flag_HeatInvalid;
        return;
    }
    if (magnitude > 1000) {
        magnitude = 1000;
        e->flags |= DeviceCalendarIcs_Flag_HeatClamped;
    }
    e->heat = (int32_t)(negative ? -magnitude : magnitude);
}

int Read(DeviceCalendarEvent *e, char *buf, size_t n, const char *fallbackUid, const char *zoneName)
{
    // Line ends to LF, then unfolding, in place.
    size_t w = 0;
    // CR LF and a lone CR both become one LF. w never passes i, so writing into the same buffer is
    // safe for bytes not yet read.
    for (size_t i = 0; i < n; i++) {
        if (buf[i] == '\r') {
            buf[w++] = '\n';
            if (i + 1 < n && buf[i + 1] == '\n')
                i++;
        } else {
            buf[w++] = buf[i];
        }
    }
    n = w;
    w = 0;
    // A line break followed by a space or tab is a fold, and both bytes go. This must follow the
    // pass above, as it looks for LF only. It works on bytes before any text is interpreted, so a
    // character split by a fold is whole again.
    for (size_t i = 0; i < n; i++) {
        if (buf[i] == '\n' && i + 1 < n && (buf[i + 1] == ' ' || buf[i + 1] == '\t')) {
            i++;
            continue;
        }
        buf[w++] = buf[i];
    }
    n = w;

    enum { kUid, kStart, kEnd, kDuration, kRecurrence, kSummary, kRule, kHeat, kSource, kCount };
    static const char *const kNames[kCount] = {"UID",     "DTSTART", "DTEND",       "DURATION",     "RECURRENCE-ID",
                                               "SUMMARY", "RRULE",   "X-VESK-HEAT", "X-VESK-SOURCE"};
    Property props[kCount];
    bool inEvent = false, ended = false;
    int depth = 0;
    for (size_t at = 0; at < n && !ended;) {
        size_t end = at;
        while (end < n && buf[end] != '\n')
            end++;
        const char *line = buf + at;
        size_t length = end - at;
        at = end + 1;
        DeviceCalendarIcs_Trim(&line, &length);
        if (length == 0)
            continue;
        // Everything before the first BEGIN:VEVENT is passed over, and the scan stops at its END,
        // so only the first event of a file is read.
        if (!inEvent) {
            inEvent = DeviceCalendarIcs_UpperEquals(line, length, "BEGIN:VEVENT");
            continue;
        }
        // Lines of a component nested in the event, such as an alarm, are skipped so that its
        // DURATION or SUMMARY cannot replace the event's. Only the nesting depth is counted; the
        // names after BEGIN and END are not matched.
        if (depth > 0) {
            if (DeviceCalendarIcs_UpperCompare(line, length, "BEGIN:", 1))
                depth++;
            else if (DeviceCalendarIcs_UpperCompare(line, length, "END:", 1))
                depth--;
            continue;
        }
        if (DeviceCalendarIcs_UpperEquals(line, length, "END:VEVENT")) {
            ended = true;
            break;
        }
        if (DeviceCalendarIcs_UpperCompare(line, length, "BEGIN:", 1)) {
            depth = 1;
            continue;
        }
        size_t colon = 0;
        bool quoted = false;
        // A colon inside a quoted parameter value, as in TZID="a:b", does not end the parameters.
        // A line without any other colon is ignored.
        while (colon < length && (quoted || line[colon] != ':')) {
            if (line[colon] == '"')
                quoted = !quoted;
            colon++;
        }
        if (colon >= length)
            continue;
        size_t semi = 0;
        while (semi < colon && line[semi] != ';')
            semi++;
        const Range name{line, semi}, params{line + semi, colon - semi}, value{line + colon + 1, length - colon - 1};
        // EXDATE may occur on several lines and each one adds its dates. For the properties in
        // kNames the last line wins.
        if (DeviceCalendarIcs_UpperEquals(name.p, name.n, "EXDATE")) {
            Exdate(e, params, value, zoneName);
            continue;
        }
        for (int k = 0; k < kCount; k++)
            if (DeviceCalendarIcs_UpperEquals(name.p, name.n, kNames[k]))
                props[k] = {true, params, value};
    }
    // A file that breaks off before END:VEVENT counts as having no event, even if a start was
    // already read.
    if (!ended)
        return DeviceCalendarIcs_Parse_NoEvent;

    bool allDay = false;
    if (!props[kStart].present || !Stamp(props[kStart], zoneName, &e->start, &e->flags, &allDay))
        return DeviceCalendarIcs_Parse_NoStart;
    e->allDay = allDay ? 1 : 0;
    const char *tzid = nullptr;
    size_t tzidLength = 0;
    (void)TzidOf(props[kStart].params.p, props[kStart].params.n, &tzid, &tzidLength);
    const char *sv = props[kStart].value.p;
    size_t sn = props[kStart].value.n;
    DeviceCalendarIcs_Trim(&sv, &sn);
    // The order mirrors ParseStamp: a date first, then Z, then the TZID. The last character can be
    // tested alone, because Stamp has already accepted the value.
    if (e->allDay)
        e->startForm = DeviceCalendarIcs_Time_Date;
    else if (sn > 0 && sv[sn - 1] == 'Z')
        e->startForm = DeviceCalendarIcs_Time_Utc;
    else if (!tzid || tzidLength == 0)
        e->startForm = DeviceCalendarIcs_Time_Floating;
    else if (zoneName && *zoneName && AsciiEqualsN(tzid, tzidLength, zoneName))
        e->startForm = DeviceCalendarIcs_Time_DeviceZone;
    else
        e->startForm = DeviceCalendarIcs_Time_OtherZone;
    if (tzid && tzidLength > 0)
        (void)CutCopy(e->tzid, sizeof e->tzid - 1, tzid, tzidLength, nullptr);

    const int64_t fallback = e->start + (e->allDay ? 86400000 : 3600000);
    int64_t end = 0;
    double duration = 0;
    if (props[kEnd].present && Stamp(props[kEnd], zoneName, &end, &e->flags)) {
        e->end = end;
    } else if (props[kDuration].present && Duration(props[kDuration].value, &duration)) {
        // Whole days of an all-day event are added on the calendar, so the end is again a local
        // midnight when the clocks change in between. The day may run past the end of the month,
        // as with 30 + 3, and LocalInstant has to accept that.
        if (e->allDay && std::fmod(duration, 86400000.0) == 0 && duration / 86400000.0 <= 4000000) {
            DeviceCalendarLocalParts p;
            DeviceCalendarRRule_LocalParts(e->start, &p);
            e->end = DeviceCalendarRRule_LocalInstant(p.year, p.month, p.day + (int64_t)(duration / 86400000.0), 0, 0,
                                                      0);
        } else {
            // The sum is formed in double, where it cannot overflow. The integer addition is done
            // only when the result is within the cap.
            const double sum = (double)e->start + duration;
            e->end = sum > 8.64e15 ? (int64_t)8.64e15 : e->start + (int64_t)duration;
        }
    } else {
        e->end = fallback;
    }
    // An end before the start is replaced by the default length. An end equal to the start stays.
    if (e->end < e->start)
        e->end = fallback;

    int64_t rid = 0;
    if (props[kRecurrence].present && Stamp(props[kRecurrence], zoneName, &rid, &e->flags)) {
        e->isOverride = 1;
        e->recurrenceId = rid;
    }
    // A changed occurrence has no rule of its own, so its RRULE is ignored. hasRule is set even
    // when the rule cannot be parsed; ruleValid tells the two apart. The parser gets the full
    // text, not the copy that may be cut.
    if (!e->isOverride && props[kRule].present && props[kRule].value.n > 0) {
        e->hasRule = 1;
        bool cut = false;
        (void)CutCopy(e->ruleText, sizeof e->ruleText - 1, props[kRule].value.p, props[kRule].value.n, &cut);
        if (cut)
            e->flags |= DeviceCalendarIcs_Flag_RuleTextCut;
        if (DeviceCalendarRRule_Parse(&e->rule, props[kRule].value.p, props[kRule].value.n) == 0)
            e->ruleValid = 1;
        else
            e->flags |= DeviceCalendarIcs_Flag_RuleUnsupported;
    }
    // Excluded dates mean something only with a rule. They were collected while the lines were
    // read, before it was known whether one would be accepted, so they are cleared here.
    if (!e->hasRule) {
        e->exdateCount = 0;
        std::memset(e->exdates, 0, sizeof e->exdates);
        e->flags &= ~(uint32_t)DeviceCalendarIcs_Flag_ExdatesDropped;
    }

    const char *uid = nullptr;
    size_t uidLength = 0;
    if (props[kUid].present && props[kUid].value.n > 0) {
        uid = props[kUid].value.p;
        uidLength = props[kUid].value.n;
    } else {
        e->flags |= DeviceCalendarIcs_Flag_UidMissing;
        uid = fallbackUid ? fallbackUid : "";
        uidLength = std::strlen(uid);
    }
    // A UID that is too long is refused rather than cut, since two cut UIDs could become equal. A
    // NUL inside would shorten it in the same way once it is stored as a terminated string.
    if (uidLength >= sizeof e->uid || std::memchr(uid, 0, uidLength))
        return DeviceCalendarIcs_Parse_BadUid;
    std::memcpy(e->uid, uid, uidLength);
    e->uid[uidLength] = 0;

    if (props[kSummary].present)
        Summary(e, props[kSummary].value);
    if (props[kHeat].present)
        Heat(e, props[kHeat].value);
    if (props[kSource].present) {
        const char *t = props[kSource].value.p;
        size_t k = props[kSource].value.n;
        DeviceCalendarIcs_Trim(&t, &k);
        e->fromBas = AsciiEqualsN(t, k, "BAS") ? 1 : 0;
    }
    return 0;
}

}  // namespace

int DeviceCalendarIcs_Parse(DeviceCalendarEvent *event, const char *text, size_t length, const char *fallbackUid,
                            const char *zoneName)
{
    if (!event)
        return DeviceCalendarIcs_Parse_NoArgument;
    std::memset(event, 0, sizeof *event);
    if (!text)
        return DeviceCalendarIcs_Parse_NoArgument;
    if (length > DeviceCalendarIcs_MAX_TEXT)
        return DeviceCalendarIcs_Parse_TooLong;
    char *buf = (char *)WAllocator_Alloc(length + 1);
    if (!buf)
        return DeviceCalendarIcs_Parse_OutOfMemory;
    std::memcpy(buf, text, length);
    buf[length] = 0;
    const int r = Read(event, buf, length, fallbackUid, zoneName && *zoneName ? zoneName : nullptr);
    WAllocator_Free(buf);
    // Read fills the event as it goes, so after a failure it is cleared again and the caller sees
    // no half-read event.
    if (r != 0)
        std::memset(event, 0, sizeof *event);
    return r;
}

// ---- writing -------------------------------------------------------------------------------------------

namespace {

// 10000-01-01T00:00:00Z, the first instant with a five-digit year. Instants written must lie
// before it.
constexpr int64_t kYear10000Ms = 253402300800000;
// The first instant the four-digit form can hold: 0001-01-01T00:00:00Z.
constexpr int64_t kYear1Ms = -62135596800000;

struct Writer {
    char *out;
    size_t capacity;
    size_t length = 0;
    size_t column = 0;  // octets on the current line
    bool full = false;

    void Raw(const char *bytes, size_t n)
    {
        // One byte is kept for the terminator: with capacity 10 and length 7, two bytes fit and
        // three do not. full stays set, so a shorter piece cannot be written after a gap.
        if (full || length + n + 1 > capacity) {
            full = true;
            return;
        }
        std::memcpy(out + length, bytes, n);
        length += n;
        out[length] = 0;
    }
    // One chunk: folded before it when the line would pass 75 octets.
    void Chunk(const char *bytes, size_t n)
    {
        // Callers pass an escape pair or a whole character as one chunk, so a fold never splits
        // either. At column 74 a two-byte chunk would reach 76, so it moves to a new line, where
        // the leading space already counts as column 1.
        if (column + n > 75) {
            Raw("\r\n ", 3);
            column = 1;
        }
        Raw(bytes, n);
        column += n;
    }
    // Text as chunks: escaped (values) or only without control bytes.
    void Text(const char *t, bool escape)
    {
        const auto *s = (const unsigned char *)t;
        for (size_t i = 0; s[i];) {
            const unsigned char c = s[i];
            // A line break never reaches the output raw, where it would start a new property. In
            // escaped text it becomes "\n", with CR LF counting as one; elsewhere it is dropped.
            if (c == '\r' || c == '\n') {
                if (escape)
                    Chunk("\\n", 2);
                i += (c == '\r' && s[i + 1] == '\n') ? 2 : 1;
                continue;
            }
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                i++;
                continue;
            }
            if (escape && (c == '\\' || c == ';' || c == ',')) {
                const char pair[2] = {'\\', (char)c};
                Chunk(pair, 2);
                i++;
                continue;
            }
            size_t n = 1;
            // Collects up to three continuation bytes after a first byte. The terminator is no
            // continuation byte, so a character cut off at the end does not lead past it.
            if (c >= 0xC0)
                while (n < 4 && (s[i + n] & 0xC0) == 0x80)
                    n++;
            Chunk(t + i, n);
            i += n;
        }
    }
    void Line(const char *name, const char *value, bool escape)
    {
        column = 0;
        Text(name, false);
        Chunk(":", 1);
        Text(value, escape);
        // Written with Raw, as the line end does not count towards the 75 octets and must not be
        // folded.
        Raw("\r\n", 2);
    }
};

// Names are written unescaped, so the allowed characters exclude ":" and ";", which would move the
// border between name, parameters and value.
bool NameOk(const char *name)
{
    const size_t n = name ? std::strlen(name) : 0;
    if (n == 0 || n > 64)
        return false;
    for (size_t i = 0; i < n; i++) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

// A UID is written without escaping and read back without unescaping, so it must survive as it is.
// Text would drop control bytes, and Read's line trim would drop a space at the end.
bool UidOk(const char *uid)
{
    const size_t n = uid ? std::strlen(uid) : 0;
    if (n == 0 || n > 255 || uid[0] == ' ' || uid[n - 1] == ' ')
        return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)uid[i] < 0x20 || (unsigned char)uid[i] == 0x7F)
            return false;
    return true;
}

}  // namespace

int DeviceCalendarIcs_Write(const DeviceCalendarIcsWriteEvent *e, char *out, size_t capacity, size_t *length)
{
    if (length)
        *length = 0;
    if (out && capacity)
        out[0] = 0;
    // Because end is later than start, the upper bound on end and the lower bound on start cover
    // both. The stamps then always have the four-digit years that FormatUtc's buffers allow.
    if (!out || !capacity || !e || !UidOk(e->uid) || e->end <= e->start || e->end >= kYear10000Ms ||
        e->dtstamp >= kYear10000Ms || e->start < kYear1Ms || e->dtstamp < kYear1Ms ||
        (e->propertyCount && !e->properties))
        return -1;
    for (uint32_t i = 0; i < e->propertyCount; i++)
        if (!NameOk(e->properties[i].name) || !e->properties[i].value)
            return -1;
    Writer w{out, capacity};
    char stamp[17], start[17], end[17], heat[16];
    DeviceCalendarIcs_FormatUtc(e->dtstamp, stamp);
    DeviceCalendarIcs_FormatUtc(e->start, start);
    DeviceCalendarIcs_FormatUtc(e->end, end);
    std::snprintf(heat, sizeof heat, "%d", e->heat);
    w.Line("BEGIN", "VCALENDAR", false);
    w.Line("VERSION", "2.0", false);
    w.Line("PRODID", "-//Quib//VeskCore DeviceCalendar//EN", false);
    w.Line("CALSCALE", "GREGORIAN", false);
    w.Line("BEGIN", "VEVENT", false);
    w.Line("UID", e->uid, false);
    w.Line("DTSTAMP", stamp, false);
    w.Line("DTSTART", start, false);
    w.Line("DTEND", end, false);
    if (e->summary)
        w.Line("SUMMARY", e->summary, true);
    if (e->fromBas == 1)
        w.Line("X-VESK-SOURCE", "BAS", false);
    w.Line("X-VESK-HEAT", heat, false);
    for (uint32_t i = 0; i < e->propertyCount; i++)
        w.Line(e->properties[i].name, e->properties[i].value, true);
    w.Line("END", "VEVENT", false);
    w.Line("END", "VCALENDAR", false);
    // One check at the end is enough, since full stays set from the first piece that did not fit.
    // The text is then emptied, so a cut-off calendar cannot be taken for a complete one.
    if (w.full) {
        out[0] = 0;
        return -2;
    }
    if (length)
        *length = w.length;
    return 0;
}
