// wString: growable text in WAllocator memory, its file operations and
// conversions, and the shared scratch text g_StringBuffer.

#include "Libs/wString.h"

#include "Libs/SystemTime.h"
#include "Libs/TextCase.h"
#include "Libs/WAllocator.h"
#include "Libs/base64.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Keeps growable, zero-terminated text in one memory block and offers building, searching,
// editing, encoding and file work on it. Operations that need more room go through Grow, which may
// move the block, so pointers into the text do not outlast a call that adds to it. The block is
// one byte larger than the capacity, which leaves a place for the terminator at full length. A
// text is set up by wString_Initialize and released by wString_Dispose, while a file opened for
// line reading is closed separately. This buffer is shared by its users, so its content lasts only
// until the next one writes it.
char g_StringBuffer[4096];

namespace {

constexpr uint32_t kDefaultTimeLimit = 5;  // seconds, for a limit of 0
constexpr int kMaxIdleTransfers = 11;      // the 12th transfer without progress fails
constexpr size_t kPathBufferSize = 2048;
constexpr uint32_t kSplitPartCapacity = 64;

// The three pointers name the same block and must change together, or one of them would keep
// pointing to freed memory.
void SetMemory(wString *s, char *memory)
{
    s->text = memory;
    s->str = memory;
    s->data = memory;
}

// Keeps length and size equal and the text terminated. The length may equal the capacity, because
// the block has one byte more.
void SetLength(wString *s, uint32_t length)
{
    s->length = length;
    s->size = length;
    if (s->text)
        s->text[length] = '\0';
}

// Goes by length, so zero bytes inside the text are included. The view dies when the block is
// replaced.
std::string_view View(const wString *s)
{
    return s->text ? std::string_view(s->text, s->length) : std::string_view();
}

// Grows the memory so that n bytes fit after the first `used` bytes with room
// to spare, in whole multiples of the growth step. The text is kept on failure.
int Grow(wString *s, uint32_t used, uint32_t n)
{
    // used is the part to be kept: AppendBytes passes the length, SetBytes passes 0 because it may
    // overwrite everything.
    uint64_t room = s->text ? static_cast<uint64_t>(s->capacity) - used : 0;
    // Two bytes must stay spare: with capacity 64 and 60 used, n = 2 still fits and n = 3 grows.
    if (s->text && room >= static_cast<uint64_t>(n) + 2)
        return 0;
    uint64_t step = s->growStep > 0 ? s->growStep : 1;
    // The growth is always more than n. With a step of 64, n = 10 adds 64, while n = 64 and n =
    // 100 both add 128.
    uint64_t growth = n < step ? step : step * (n / step + 1);
    uint64_t capacity = (s->text ? s->capacity : 0) + growth;
    // Worked out in 64 bits so that an overlong text is refused here and does not wrap to a small
    // capacity.
    if (capacity + 1 > UINT32_MAX)
        return -1;
    char *memory = static_cast<char *>(WAllocator_Calloc(static_cast<size_t>(capacity + 1)));
    if (!memory)
        return -1;
    if (s->text) {
        // The terminator is not copied, so it rests on the fresh block being zeroed.
        std::memcpy(memory, s->text, s->length);
        WAllocator_Free(s->text);
    } else {
        // Without a block, a length left in the struct would be taken for text that does not
        // exist.
        s->length = 0;
        s->size = 0;
    }
    SetMemory(s, memory);
    s->capacity = static_cast<uint32_t>(capacity);
    return 0;
}

bool PointsInto(const wString *s, const void *bytes)
{
    if (!s->text || !bytes)
        return false;
    const char *p = static_cast<const char *>(bytes);
    // Compared as addresses so that unrelated memory is never ordered against
    // the string's own.
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = reinterpret_cast<uintptr_t>(s->text);
    // The end is inclusive: start + capacity is the terminator's place and still belongs to the
    // block.
    return a >= start && a <= start + s->capacity;
}

// Appends exactly n bytes; the bytes may lie inside the string itself.
int AppendBytes(wString *s, const void *bytes, uint32_t n)
{
    if (!bytes || n == 0)
        return 0;
    bool inside = PointsInto(s, bytes);
    // Remembered as an offset because Grow may free the block that bytes points into. This is what
    // lets a text be appended to itself.
    size_t offset = inside ? static_cast<size_t>(static_cast<const char *>(bytes) - s->text) : 0;
    if (Grow(s, s->length, n) != 0)
        return -1;
    const void *source = inside ? s->text + offset : bytes;
    std::memmove(s->text + s->length, source, n);
    SetLength(s, s->length + n);
    return 0;
}

// Replaces the text by exactly n bytes. The old text survives a failure to
// grow, and bytes may lie inside the string itself.
int SetBytes(wString *s, const void *bytes, uint32_t n)
{
    bool inside = PointsInto(s, bytes);
    size_t offset = inside ? static_cast<size_t>(static_cast<const char *>(bytes) - s->text) : 0;
    // Grow copies the old text into a new block, so an offset taken before it still finds the same
    // bytes.
    if (Grow(s, 0, n) != 0)
        return -1;
    if (n > 0)
        std::memmove(s->text, inside ? s->text + offset : bytes, n);
    // Clears up to and including the terminator's place, leaving no rest of a longer earlier text.
    std::memset(s->text + n, 0, s->capacity + 1 - n);
    SetLength(s, n);
    return 0;
}

// A count of 0 means up to the first zero byte, not nothing. Data that holds zero bytes needs its
// count given.
uint32_t CountOf(const void *bytes, uint32_t count)
{
    if (!bytes)
        return 0;
    return count > 0 ? count : static_cast<uint32_t>(std::strlen(static_cast<const char *>(bytes)));
}

// Deadline in whole seconds of the monotonic clock, kept in 64 bits so that
// no limit can wrap around into the past.
uint64_t Deadline(uint32_t timeLimit)
{
    return static_cast<uint64_t>(SystemMonotonic()) + (timeLimit > 0 ? timeLimit : kDefaultTimeLimit);
}

// The deadline second itself still counts: a limit of 0 started at second 100 gives 105, and the
// time has passed from 106 on.
bool Passed(uint64_t deadline)
{
    return SystemMonotonic() > deadline;
}

// Gives -2 when the file cannot be opened, -3 for a failed write and -4 when time runs out. What
// was written before a failure stays in the file.
int WriteFile(const wString *s, const char *path, const char *mode, uint32_t timeLimit)
{
    if (!s || !path)
        return -2;
    FILE *f = std::fopen(path, mode);
    if (!f)
        return -2;
    uint64_t deadline = Deadline(timeLimit);
    uint32_t done = 0;
    int idle = 0;
    int result = 0;
    while (done < s->length) {
        if (Passed(deadline)) {
            result = -4;
            break;
        }
        size_t n = std::fwrite(s->text + done, 1, s->length - done, f);
        if (std::ferror(f)) {
            result = -3;
            break;
        }
        if (n == 0) {
            // Progress does not reset idle, so it counts the empty transfers over the whole file.
            if (++idle > kMaxIdleTransfers) {
                result = -3;
                break;
            }
            continue;
        }
        done += static_cast<uint32_t>(n);
    }
    // Buffered bytes reach the file only here; a failure now means the file
    // does not hold the text.
    if (std::fflush(f) != 0 && result == 0)
        result = -3;
    // Closed after a failure too, so the handle is not lost; the first error found is the one
    // returned.
    if (std::fclose(f) != 0 && result == 0)
        result = -3;
    return result;
}

// "<folder>/<name>" in buf; false when it does not fit.
bool JoinPath(char *buf, const char *folder, const char *name)
{
    if (!folder || !name)
        return false;
    int n = std::snprintf(buf, kPathBufferSize, "%s/%s", folder, name);
    // snprintf returns the length it wanted, which reveals a cut path: 2047 characters fit, 2048
    // do not. buf must hold kPathBufferSize bytes.
    return n >= 0 && static_cast<size_t>(n) < kPathBufferSize;
}

// Position of the first " var <name><rest>" (the first blank may be a tab or
// a line feed) at or after from, or npos.
size_t FindVar(std::string_view text, std::string_view name, std::string_view rest)
{
    std::string key = "var ";
    key.append(name);
    key.append(rest);
    // Starts at 1 because the byte before the match is read; a "var" at the very start of the text
    // is therefore not found.
    size_t at = 1;
    while ((at = text.find(key, at)) != std::string_view::npos) {
        char before = text[at - 1];
        // The blank rules out longer words that end in "var". The position returned is the one
        // after the key: in ' var x = "ab";' the key of 9 bytes is found at 1, so 10 is returned,
        // the first byte of the value.
        if (before == ' ' || before == '\t' || before == '\n')
            return at + key.size();
        at++;
    }
    return std::string_view::npos;
}

}  // namespace

// ---- creation, content and growth -----------------------------------------

int wString_Initialize(wString *s, uint32_t capacity)
{
    // The struct is reset without freeing what it held, so a text in use must be disposed first.
    // The reset comes before the checks, so a failed call leaves an empty text that can be
    // disposed.
    if (!s)
        return -2;
    *s = wString{};
    if (capacity == 0)
        return -2;
    if (capacity >= UINT32_MAX)
        return -1;
    char *memory = static_cast<char *>(WAllocator_Calloc(static_cast<size_t>(capacity) + 1));
    if (!memory)
        return -1;
    SetMemory(s, memory);
    s->capacity = capacity;
    // The first capacity is also the growth step: a text begun with 1024 grows by multiples of
    // 1024.
    s->growStep = capacity;
    s->encoding = wString_Encoding_UTF8;
    return 0;
}

// The growth step, encoding and open file are kept. A later append allocates a new block, and the
// file still needs wString_CloseFile.
void wString_Dispose(wString *s)
{
    if (!s)
        return;
    WAllocator_Free(s->text);
    SetMemory(s, nullptr);
    s->capacity = 0;
    s->length = 0;
    s->size = 0;
}

// Makes room for n bytes after the present text without changing its length.
int wString_ExtendBuffer(wString *s, uint32_t n)
{
    if (!s)
        return -1;
    return Grow(s, s->length, n);
}

int wString_Append(wString *s, const void *bytes, uint32_t count)
{
    if (!s)
        return -1;
    return AppendBytes(s, bytes, CountOf(bytes, count));
}

int wString_Put(wString *s, const char *text)
{
    return wString_Append(s, text, 0);
}

// Goes by the other text's length, so zero bytes are carried over; appending a text to itself
// works through AppendBytes.
int wString_Concat(wString *s, const wString *other)
{
    if (!s || !other || !other->text)
        return 0;
    return AppendBytes(s, other->text, other->length);
}

// A null text leaves the old content in place; an empty one clears it.
int wString_Set(wString *s, const char *text)
{
    if (!s || !text)
        return 0;
    return SetBytes(s, text, static_cast<uint32_t>(std::strlen(text)));
}

int wString_SetBuffer(wString *s, const void *bytes, uint32_t count)
{
    if (!s || !bytes)
        return 0;
    return SetBytes(s, bytes, CountOf(bytes, count));
}

int wString_Clear(wString *s)
{
    if (!s)
        return 0;
    // The block is kept for reuse, and all of it is zeroed, not just the text.
    if (s->text)
        std::memset(s->text, 0, static_cast<size_t>(s->capacity) + 1);
    s->length = 0;
    s->size = 0;
    return 0;
}

int wString_TrimStart(wString *s, uint32_t count)
{
    if (!s || !s->text)
        return 0;
    if (count > s->length)
        count = s->length;
    uint32_t rest = s->length - count;
    // For "abcdef" and a count of 2, the 4 remaining bytes move to the front and the last 2 are
    // zeroed, leaving "cdef". The ranges may overlap, hence memmove.
    std::memmove(s->text, s->text + count, rest);
    std::memset(s->text + rest, 0, count);
    SetLength(s, rest);
    return 0;
}

int wString_TrimEnd(wString *s, uint32_t count)
{
    if (!s || !s->text)
        return 0;
    if (count > s->length)
        count = s->length;
    // A count above the length was cut to it, so rest cannot wrap below 0 and the text simply
    // becomes empty.
    uint32_t rest = s->length - count;
    std::memset(s->text + rest, 0, count);
    SetLength(s, rest);
    return 0;
}

// Appends to the text, it does not replace it. The arguments must not point into this text: the
// first pass writes behind it and Grow may free the block before the second.
int wString_sprintf(wString *s, const char *format, ...)
{
    if (!s || !format)
        return -2;
    // Grow for 0 bytes allocates one growth step, so there is a buffer to format into.
    if (!s->text && Grow(s, 0, 0) != 0)
        return -1;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    // Includes the terminator: capacity 10 and length 4 give 7, so 6 characters fit and 7 make the
    // text grow.
    size_t room = static_cast<size_t>(s->capacity - s->length) + 1;
    int n = std::vsnprintf(s->text + s->length, room, format, args);
    va_end(args);
    int result = 0;
    if (n < 0) {
        result = -2;
    } else if (static_cast<size_t>(n) >= room) {
        if (Grow(s, s->length, static_cast<uint32_t>(n)) != 0) {
            result = -1;
        } else {
            room = static_cast<size_t>(s->capacity - s->length) + 1;
            int m = std::vsnprintf(s->text + s->length, room, format, again);
            // Both passes must produce the same length, or the length set below would not match
            // the text.
            if (m != n)
                result = -2;
        }
    }
    va_end(again);
    if (result != 0) {
        // A first attempt that did not fit has written over the terminator.
        std::memset(s->text + s->length, 0, static_cast<size_t>(s->capacity - s->length) + 1);
        return result;
    }
    SetLength(s, s->length + static_cast<uint32_t>(n));
    return 0;
}

// ---- searching and comparing ----------------------------------------------

int wString_FindChar(const wString *s, char c)
{
    if (!s)
        return -1;
    size_t at = View(s).find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int wString_SplitCount(const wString *s, const char *separator)
{
    // Without a separator the whole text is one part.
    if (!s || !separator || separator[0] == '\0')
        return 1;
    std::string_view text = View(s);
    int count = 1;
    for (size_t at = 0; (at = text.find(separator, at)) != std::string_view::npos; at++)
        count++;
    return count;
}

// A null on either side compares as an empty text, and the comparison stops at the first zero
// byte.
int wString_Compare(const wString *s, const char *text)
{
    return std::strcmp(s && s->text ? s->text : "", text ? text : "");
}

// Returns 0 or the place of the first difference counted from 1: "abX" against "abc" gives 3. Only
// ASCII letters are folded. The walk ends with text, so "HELLO world" against "hello" gives 0.
int wString_CaseCompare(const wString *s, const char *text)
{
    if (!text)
        return 0;
    const char *mine = s && s->text ? s->text : "";
    for (size_t i = 0; text[i] != '\0'; i++) {
        unsigned char a = static_cast<unsigned char>(mine[i]);
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (a >= 'A' && a <= 'Z')
            a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z')
            b = static_cast<unsigned char>(b + 32);
        // The terminator of a shorter string differs here too, ending the walk.
        if (a != b)
            return static_cast<int>(i + 1);
    }
    return 0;
}

int wString_Contains(const wString *s, const char *text)
{
    if (!s || !text)
        return 0;
    return View(s).find(text) != std::string_view::npos ? 1 : 0;
}

int wString_StartsWith(const wString *s, const char *text)
{
    if (!s || !text)
        return 0;
    return View(s).starts_with(text) ? 1 : 0;
}

int wString_EndsWith(const wString *s, const char *text)
{
    if (!s || !text)
        return 0;
    return View(s).ends_with(text) ? 1 : 0;
}

int wString_GetJSStringValue(const wString *s, const char *name, wString *out)
{
    if (!s || !name || !out)
        return 1;
    std::string_view text = View(s);
    size_t start = FindVar(text, name, " = \"");
    if (start == std::string_view::npos)
        return 1;
    // The value runs to the first quote followed by a semicolon, and escapes in it are copied as
    // they stand.
    size_t end = text.find("\";", start);
    if (end == std::string_view::npos)
        return 1;
    // Gives -1 if out cannot grow, apart from the 1 for a value not found; out keeps its old text
    // in both cases.
    return SetBytes(out, text.data() + start, static_cast<uint32_t>(end - start));
}

int wString_GetJSIntValue(const wString *s, const char *name, int *out)
{
    if (!s || !name || !out)
        return 1;
    std::string_view text = View(s);
    size_t start = FindVar(text, name, " = ");
    if (start == std::string_view::npos)
        return 1;
    // Without a closing semicolon the value counts as not found. The part before it is copied
    // because atoi needs a terminator, and digits that atoi cannot read give 0.
    size_t end = text.find(';', start);
    if (end == std::string_view::npos)
        return 1;
    *out = std::atoi(std::string(text.substr(start, end - start)).c_str());
    return 0;
}

// ---- editing ----------------------------------------------------------------

int wString_ReplaceChar(wString *s, char from, char to, int which)
{
    if (!s || !s->text)
        return which == 0 ? 0 : -1;
    // which selects the match: 0 replaces all and returns how many, a negative value takes the
    // last, and a positive one the match of that number. The single cases return its index, or -1.
    if (which == 0) {
        int count = 0;
        for (uint32_t i = 0; i < s->length; i++) {
            if (s->text[i] == from) {
                s->text[i] = to;
                count++;
            }
        }
        return count;
    }
    if (which < 0) {
        for (uint32_t i = s->length; i-- > 0;) {
            if (s->text[i] == from) {
                s->text[i] = to;
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    int seen = 0;
    for (uint32_t i = 0; i < s->length; i++) {
        // seen rises only on a match: in "a-b-c" the second '-' is at index 3.
        if (s->text[i] == from && ++seen == which) {
            s->text[i] = to;
            return static_cast<int>(i);
        }
    }
    return -1;
}

int wString_ReplaceAll(wString *s, const char *search, const char *replacement)
{
    if (!s || !search || search[0] == '\0')
        return 0;
    std::string_view with = replacement ? replacement : "";
    // Stays valid through the loop because s is not changed until SetBytes at the end; a failure
    // before that leaves the text untouched.
    std::string_view text = View(s);
    size_t searchLength = std::strlen(search);
    std::string result;
    int count = 0;
    try {
        size_t from = 0;
        size_t at;
        while ((at = text.find(search, from)) != std::string_view::npos) {
            result.append(text.substr(from, at - from));
            result.append(with);
            // The search goes on behind the match, so replacements are not searched again: "aaa"
            // with "aa" replaced by "b" gives "ba" and a count of 1.
            from = at + searchLength;
            count++;
        }
        if (count == 0)
            return 0;
        result.append(text.substr(from));
    } catch (...) {
        // std::string throws when memory runs out; callers expect a code, so no exception leaves
        // here.
        return -1;
    }
    if (result.size() >= UINT32_MAX)
        return -1;
    if (SetBytes(s, result.data(), static_cast<uint32_t>(result.size())) != 0)
        return -1;
    return count;
}

// On success the caller owns the array: it disposes each part, then frees the array with
// WAllocator_Free. "a,,b" gives three parts with an empty one in the middle, and an empty
// separator gives one copy of the whole text.
int wString_Split(const wString *s, const char *separator, wString **out)
{
    if (!s || !out)
        return -2;
    std::string_view text = View(s);
    std::string_view sep = separator ? separator : "";
    uint32_t parts = 1;
    if (!sep.empty()) {
        // Counted first so that one allocation holds all parts; the step must match the one in the
        // loop below.
        for (size_t at = 0; (at = text.find(sep, at)) != std::string_view::npos; at += sep.size())
            parts++;
    }
    wString *array = static_cast<wString *>(WAllocator_Calloc(sizeof(wString) * parts));
    if (!array)
        return -1;
    size_t from = 0;
    for (uint32_t i = 0; i < parts; i++) {
        // The last part has no separator after it and takes the rest of the text.
        size_t at = (i + 1 < parts) ? text.find(sep, from) : text.size();
        int ok = wString_Initialize(&array[i], kSplitPartCapacity);
        if (ok == 0)
            ok = AppendBytes(&array[i], text.data() + from, static_cast<uint32_t>(at - from));
        if (ok != 0) {
            // Part i is included because it may hold memory when only the append failed; parts
            // after it were never set up.
            for (uint32_t j = 0; j <= i; j++)
                wString_Dispose(&array[j]);
            WAllocator_Free(array);
            return -2;
        }
        from = at + sep.size();
    }
    *out = array;
    return static_cast<int>(parts);
}

// Escapes into a separate string and then replaces the text, so a"b becomes a\"b. A second call
// would escape the added backslashes again.
int wString_ToJSONSafe(wString *s)
{
    if (!s || !s->text)
        return 0;
    std::string escaped;
    try {
        escaped.reserve(s->length);
        for (uint32_t i = 0; i < s->length; i++) {
            char c = s->text[i];
            char e = 0;
            switch (c) {
            case '\b': e = 'b'; break;
            case '\t': e = 't'; break;
            case '\n': e = 'n'; break;
            case '\f': e = 'f'; break;
            case '\r': e = 'r'; break;
            case '"': e = '"'; break;
            case '/': e = '/'; break;
            case '\\': e = '\\'; break;
            default: break;
            }
            if (e) {
                escaped.push_back('\\');
                escaped.push_back(e);
            } else {
                escaped.push_back(c);
            }
        }
    } catch (...) {
        return -1;
    }
    if (escaped.size() >= UINT32_MAX)
        return -1;
    return SetBytes(s, escaped.data(), static_cast<uint32_t>(escaped.size()));
}

int wString_RemoveJSONUnsafe(wString *s)
{
    if (!s || !s->text)
        return 0;
    // Taken byte by byte, so the two bytes of each UTF-8 letter pass on their own.
    static const char kKept[] =
        " !$#%&'()*+'-,./\xC2\xB0"
        "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC3\x85\xC3\x84\xC3\x96"
        "[]_abcdefghijklmnopqrstuvwxyz\xC3\xA5\xC3\xA4\xC3\xB6{|}~";
    bool keep[256] = {};
    for (const char *p = kKept; *p; p++)
        keep[static_cast<unsigned char>(*p)] = true;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s->length; i++) {
        // Packs in place: kept never passes i, so no byte is overwritten before it is read. The
        // cast matters because a negative char would index before the table.
        if (keep[static_cast<unsigned char>(s->text[i])])
            s->text[kept++] = s->text[i];
    }
    uint32_t removed = s->length - kept;
    std::memset(s->text + kept, 0, removed);
    SetLength(s, kept);
    return static_cast<int>(removed);
}

int wString_toLower(wString *s)
{
    return s ? toLowerCase(s->text) : 0;
}

int wString_toUpper(wString *s)
{
    return s ? toUpperCase(s->text) : 0;
}

int wString_AppendAsBase64(wString *s, const void *bytes, uint32_t count)
{
    if (!s)
        return -1;
    // Unlike in wString_Append, a count of 0 means nothing to add, as binary data has no
    // terminator to measure by.
    if (!bytes || count == 0)
        return 0;
    uint32_t needed = base64_length(count);
    // UINT32_MAX is excluded before the + 1, which would wrap it to 0.
    if (needed == UINT32_MAX || Grow(s, s->length, needed + 1) != 0)
        return -1;
    // Encodes straight behind the text, so bytes must not lie in this text, whose block Grow may
    // have freed. The length moves only after success.
    int n = base64_encode_w(bytes, count, s->text + s->length);
    if (n < 0)
        return -1;
    SetLength(s, s->length + static_cast<uint32_t>(n));
    return 0;
}

int wString_AppendBase64(wString *s, const char *text, uint32_t length)
{
    if (!s)
        return -1;
    if (!text || length == 0)
        return 0;
    // Four base64 characters give at most three bytes, so the length of the input is room enough
    // for the output.
    if (length == UINT32_MAX || Grow(s, s->length, length + 1) != 0)
        return -1;
    int n = base64_decode_w(text, length, s->text + s->length);
    if (n < 0)
        return -1;
    SetLength(s, s->length + static_cast<uint32_t>(n));
    return 0;
}

// Returns 1 and changes nothing unless the text is marked ISO 8859-1 and the target is UTF-8.
int wString_ConvertEncoding(wString *s, uint32_t target)
{
    if (!s || s->encoding != wString_Encoding_ISO8859_1 || target != wString_Encoding_UTF8)
        return 1;
    if (!s->text) {
        s->encoding = target;
        return 0;
    }
    // Bytes from 0x80 up become two bytes in UTF-8, so each of them needs one more.
    uint32_t extra = 0;
    for (uint32_t i = 0; i < s->length; i++) {
        if (static_cast<unsigned char>(s->text[i]) >= 0x80)
            extra++;
    }
    if (extra > 0 && Grow(s, s->length, extra) != 0)
        return -1;
    // Backwards, so that every byte is read before its place is written.
    uint32_t to = s->length + extra;
    for (uint32_t from = s->length; from-- > 0;) {
        unsigned char c = static_cast<unsigned char>(s->text[from]);
        if (c >= 0x80) {
            // The low six bits go last and the upper two first: 0xE5 becomes 0xC3 0xA5.
            s->text[--to] = static_cast<char>(0x80 + (c & 0x3F));
            s->text[--to] = static_cast<char>(0xC0 + (c >> 6));
        } else {
            s->text[--to] = static_cast<char>(c);
        }
    }
    SetLength(s, s->length + extra);
    // The text is UTF-8 now; a second call must not convert it again.
    s->encoding = target;
    return 0;
}

// ---- files ------------------------------------------------------------------

int wString_SaveToFile(const wString *s, const char *path, uint32_t timeLimit)
{
    // Opening with "w+b" empties an existing file at once, so a failed save does not keep the old
    // content.
    return WriteFile(s, path, "w+b", timeLimit);
}

int wString_AppendToFile(const wString *s, const char *path, uint32_t timeLimit)
{
    return WriteFile(s, path, "a+b", timeLimit);
}

int wString_SaveToFilename(const wString *s, const char *folder, const char *name,
                           uint32_t timeLimit)
{
    char path[kPathBufferSize];
    if (!JoinPath(path, folder, name))
        return -2;
    return wString_SaveToFile(s, path, timeLimit);
}

int wString_ReadFromFile(wString *s, const char *path, uint32_t timeLimit)
{
    if (!s || !path)
        return -1;
    // The read loop takes the length as its progress, so it must start from an empty text.
    if (s->length != 0)
        return -5;
    // Read-only: reading must also work on files the process may not write.
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return -1;
    int result = 0;
    long fileSize = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        fileSize = std::ftell(f);
    if (fileSize < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        result = -3;
    } else if (fileSize == 0) {
        // An empty file is reported as a failure, with the same code as one too large to hold.
        result = -2;
    } else if (static_cast<unsigned long>(fileSize) >= UINT32_MAX - 2 ||
               Grow(s, 0, static_cast<uint32_t>(fileSize - 1)) != 0) {
        result = -2;
    } else {
        // Asking Grow for one byte less is enough, since it adds more than it is asked for: with a
        // step of 1024, a file of 1024 bytes takes one step, not two.
        uint32_t total = static_cast<uint32_t>(fileSize);
        uint64_t deadline = Deadline(timeLimit);
        int idle = 0;
        while (s->length < total) {
            if (Passed(deadline)) {
                result = -4;
                break;
            }
            size_t n = std::fread(s->text + s->length, 1, total - s->length, f);
            if (std::ferror(f)) {
                result = -3;
                break;
            }
            if (n == 0) {
                if (++idle > kMaxIdleTransfers) {
                    result = -3;
                    break;
                }
                // Clears the end-of-file mark so that the next fread tries again. A file that
                // shrank meanwhile ends with -3 after 12 empty reads, and the text keeps what was
                // read.
                std::clearerr(f);
                continue;
            }
            SetLength(s, s->length + static_cast<uint32_t>(n));
        }
    }
    std::fclose(f);
    return result;
}

int wString_ReadFromFilename(wString *s, const char *folder, const char *name, uint32_t timeLimit)
{
    char path[kPathBufferSize];
    if (!JoinPath(path, folder, name))
        return -1;
    return wString_ReadFromFile(s, path, timeLimit);
}

int wString_OpenFile(wString *s, const char *path)
{
    if (!s || !path)
        return -1;
    // A text reads from one file at a time; the one already open stays in use and path is not
    // opened.
    if (s->file)
        return 1;
    // Read-only: line reading must also work on files the process may not write.
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return -1;
    s->file = f;
    return 0;
}

// Appends the line to the text, so the caller clears it between lines. Returns the number of bytes
// added, 0 for an empty line, -1 at the end of the file, -2 for a read error and -4 when the text
// cannot grow.
int wString_ReadLine(wString *s)
{
    if (!s || !s->file)
        return -3;
    FILE *f = s->file;
    int appended = 0;
    for (;;) {
        int c = std::fgetc(f);
        // A last line without a line end also gives -1, with its bytes already appended to the
        // text.
        if (c == EOF)
            return std::ferror(f) ? -2 : -1;
        if (c == '\r' || c == '\n') {
            // "\r\n" and "\n\r" count as one line end. With "\n\n" the second byte is put back, so
            // the next call reports an empty line.
            int next = std::fgetc(f);
            if (next == EOF) {
                if (std::ferror(f))
                    return -2;
            } else if (!((c == '\r' && next == '\n') || (c == '\n' && next == '\r'))) {
                std::ungetc(next, f);
            }
            return appended;
        }
        char byte = static_cast<char>(c);
        if (AppendBytes(s, &byte, 1) != 0)
            return -4;
        appended++;
    }
}

int wString_CloseFile(wString *s)
{
    if (!s || !s->file)
        return 1;
    std::fclose(s->file);
    // Cleared so that wString_OpenFile accepts a new file and a second close returns 1 without
    // touching the old handle.
    s->file = nullptr;
    return 0;
}
