// strlib: copies, comparisons, splitting and trimming of plain texts.

#include "Libs/strlib.h"

#include "Libs/WAllocator.h"

#include <cstring>

namespace {

// Copies, compares, splits and trims NUL-terminated texts byte by byte, keeping no state between
// calls. Copies are newly allocated, while lower-casing, splitting, trimming and UTF-8 repair
// rewrite the caller's buffer and never lengthen it. Case folding works on fixed byte ranges, so
// the C locale has no influence on a comparison. The UTF-8 repair steps through its buffer one
// sequence at a time, with a helper that measures each sequence.
unsigned char LowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Second bytes of Å, Ä and Ö after the lead byte C3; +0x20 gives å, ä and ö.
bool IsSwedishCapitalTail(unsigned char c)
{
    return c == 0x85 || c == 0x84 || c == 0x96;
}

}  // namespace

char *strdup_(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(WAllocator_Alloc(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

int strset(char **holder, const char *text)
{
    if (!holder || !text)
        return -1;
    char *copy = strdup_(text);
    if (!copy)
        return -2;
    // The old text is freed only after the copy exists, so text may point into *holder itself and
    // a failed allocation keeps the old value.
    WAllocator_Free(*holder);
    *holder = copy;
    return 0;
}

void strToLower(char *text)
{
    if (!text)
        return;
    for (; *text; text++)
        *text = static_cast<char>(LowerAscii(static_cast<unsigned char>(*text)));
}

int strcmpi(const char *a, const char *b)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a ? a : "");
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b ? b : "");
    for (;; p++, q++) {
        // Folding to lower case decides the order against the characters between 'Z' and 'a': "A"
        // against "_" gives 97 - 95 = 2, although the raw byte of 'A' is the smaller.
        int d = LowerAscii(*p) - LowerAscii(*q);
        // With d at 0 both bytes are equal, so testing *p alone detects the end of both texts.
        if (d != 0 || *p == '\0')
            return d;
    }
}

int strncmpi(const char *a, const char *b, int count)
{
    if (count <= 0)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a ? a : "");
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b ? b : "");
    for (int i = 0; i < count; i++) {
        unsigned char x = LowerAscii(p[i]);
        // The tail bytes of the Swedish letters lie above 0x7F and pass LowerAscii unchanged. C3
        // 85 against C3 A5 therefore differs until 0x20 is added to 0x85.
        unsigned char y = LowerAscii(q[i]);
        // p[i - 1] and q[i - 1] were equal after folding and not the terminator.
        if (i > 0 && p[i - 1] == 0xC3 && IsSwedishCapitalTail(x))
            x = static_cast<unsigned char>(x + 0x20);
        if (i > 0 && q[i - 1] == 0xC3 && IsSwedishCapitalTail(y))
            y = static_cast<unsigned char>(y + 0x20);
        int d = x - y;
        if (d != 0 || p[i] == '\0')
            return d;
    }
    return 0;
}

int strEndsWith(const char *text, const char *suffix)
{
    if (!text || !suffix)
        return 0;
    size_t n = std::strlen(text);
    size_t m = std::strlen(suffix);
    // The length test comes first because text + n - m would otherwise point before the text. An
    // empty suffix matches every text, and case counts.
    return n >= m && std::memcmp(text + n - m, suffix, m) == 0 ? 1 : 0;
}

int strspl(char *text, const char *separator, LinkedList *list)
{
    if (!text || !list)
        return -2;
    size_t sepLength = separator ? std::strlen(separator) : 0;
    int parts = 0;
    // Every part goes into the list before the text is cut, so that running out
    // of memory leaves both as they were.
    char *start = text;
    for (;;) {
        if (LinkedList_AddLast(list, start) != 0) {
            // parts counts only the entries added by this call, so entries the list held before
            // stay in place.
            while (parts-- > 0)
                LinkedList_RemoveLast(list);
            return -1;
        }
        parts++;
        char *hit = sepLength > 0 ? std::strstr(start, separator) : nullptr;
        if (!hit)
            break;
        start = hit + sepLength;
    }
    // The second pass repeats the searches of the first and finds the same places, because each
    // cut lies before the next start. "a,b,c" gave three parts, so two separators are cut and
    // strstr cannot return null here.
    if (sepLength > 0) {
        start = text;
        for (int i = 1; i < parts; i++) {
            char *hit = std::strstr(start, separator);
            *hit = '\0';
            start = hit + sepLength;
        }
    }
    return parts;
}

int strtrim(char *text, const char *token)
{
    if (!text)
        return -1;
    size_t length = std::strlen(text);
    size_t t = token ? std::strlen(token) : 0;
    if (t == 0)
        return static_cast<int>(length);
    size_t begin = 0;
    while (length - begin >= t && std::memcmp(text + begin, token, t) == 0)
        begin += t;
    size_t end = length;
    // Measuring from begin keeps the two trims from overlapping: "aaa" with token "aa" loses the
    // first two characters and keeps the last "a".
    while (end - begin >= t && std::memcmp(text + end - t, token, t) == 0)
        end -= t;
    size_t kept = end - begin;
    std::memmove(text, text + begin, kept);
    text[kept] = '\0';
    return static_cast<int>(kept);
}

int strtrim_all(char *text, const char *token)
{
    if (!text)
        return -1;
    size_t t = token ? std::strlen(token) : 0;
    if (t == 0)
        return static_cast<int>(std::strlen(text));
    char *out = text;
    const char *in = text;
    // out never passes in, so no unread byte is overwritten. Removed text is not scanned again:
    // "aabb" with token "ab" becomes "ab".
    while (*in) {
        if (std::strncmp(in, token, t) == 0) {
            in += t;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
    return static_cast<int>(out - text);
}

namespace {

// Length of the valid UTF-8 sequence starting at text[i] (within n bytes), or
// 0 when none starts there: no overlong forms, no surrogates, nothing above
// U+10FFFF.
size_t Utf8SequenceAt(const unsigned char *text, size_t i, size_t n)
{
    const unsigned char b = text[i];
    if (b < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // Lead bytes C0 and C1 could only start overlong forms, and those above F4 only values beyond
    // U+10FFFF, so they fall through to 0.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        // The second byte alone settles the special cases: E0 needs at least A0 to avoid an
        // overlong form, and ED A0 would already be the surrogate U+D800.
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Needs i < n, since the unsigned difference would wrap otherwise. It also keeps the reads
    // below within the buffer when a sequence is cut off.
    if (n - i < length)
        return 0;
    if (text[i + 1] < low || text[i + 1] > high)
        return 0;
    for (size_t k = 2; k < length; k++)
        if (text[i + k] < 0x80 || text[i + k] > 0xBF)
            return 0;
    return length;
}

}  // namespace

void strMakeValidUtf8(char *text, size_t n)
{
    auto *bytes = (unsigned char *)text;
    size_t i = 0;
    while (i < n) {
        const size_t length = Utf8SequenceAt(bytes, i, n);
        if (length == 0) {
            bytes[i] = '?';
            i++;
        } else {
            i += length;
        }
    }
}
