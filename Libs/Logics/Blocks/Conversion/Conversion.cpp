// Conversion: value conversion and holding blocks (see Conversion.h).
#include "Libs/Logics/Blocks/Conversion/Conversion.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

namespace {

// Five logic blocks that turn numbers, booleans, times and texts into one another, join two texts,
// or hold a number in the block's storage. Initialize makes the instance, registers its callbacks
// and prepares its strings, and sets the instance pointer back to null when that fails. Wiring
// goes through the port tables, which tie a port's type and name to a field of the instance. Work
// then reads through the wired input pointers and leaves its results in the output fields.
// Instances share no state with each other. Dispose ends an instance and must come last.
constexpr uint32_t kTextStep = 32;

// Releases only the instance's own memory. Strings inside it must be disposed first, because the
// instance holds the only reference to them.
void Free(void *instance)
{
    WAllocator_Free(instance);
}

// Replaces the text only when it differs.
void SetIfDifferent(wString *s, const char *text)
{
    // A string without text counts as different, which also keeps the null pointer away from
    // strcmp.
    if (!s->text || strcmp(s->text, text) != 0)
        (void)wString_Set(s, text);
}

}  // namespace

// ---- SecondsToString ------------------------------------------------------------------------------

int Logics_SecondsToString_Format(wString *out, double seconds)
{
    // The double is brought into the uint32_t range before the cast, since casting a value outside
    // it is undefined. Negative values and NaN fail both tests and stay 0, 90.9 becomes 90, and
    // 5e9 is held at 4294967295.
    uint32_t n = 0;
    if (seconds >= (double)UINT32_MAX)
        n = UINT32_MAX;
    else if (seconds > 0.0)
        n = (uint32_t)seconds;
    wString_Clear(out);
    return time_PrintFromSeconds(out, n);
}

namespace {

// The input pointer is null while nothing is wired; Work then leaves the output text as it was.
struct SecondsToString {
    LogicBlock *block;
    void *input;
    wString output;
};

const LogicBlockPort kSecondsIn[] = {LOGIC_BLOCK_PORT(SecondsToString, DEC, "Input", input)};
const LogicBlockPort kSecondsOut[] = {LOGIC_BLOCK_PORT(SecondsToString, STRING, "Output", output)};

}  // namespace

int Logics_SecondsToString_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kSecondsIn, instance, type, name, slot);
}

int Logics_SecondsToString_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kSecondsOut, instance, type, name, out);
}

void Logics_SecondsToString_Work(void *instance, double, int32_t)
{
    SecondsToString *s = static_cast<SecondsToString *>(instance);
    if (s->input)
        (void)Logics_SecondsToString_Format(&s->output, LogicBlock_ReadDec(s->input, 0.0));
}

void Logics_SecondsToString_Dispose(void *instance)
{
    SecondsToString *s = static_cast<SecondsToString *>(instance);
    wString_Dispose(&s->output);
    Free(s);
}

int Logics_SecondsToString_Initialize(LogicBlock *block, void **instance)
{
    SecondsToString *s = LogicBlockPort_Make<SecondsToString>(
        block, instance, Logics_SecondsToString_GetInputPtr, Logics_SecondsToString_GetOutputPtr,
        Logics_SecondsToString_Work, Logics_SecondsToString_Dispose);
    if (!s)
        return -1;
    if (wString_Initialize(&s->output, kTextStep) != 0) {
        // The string is the only other resource and it failed to initialize, so freeing the
        // instance is enough here.
        Free(s);
        *instance = nullptr;
        return -1;
    }
    block->rateDivisor = 1;
    return 0;
}

// ---- Converter ------------------------------------------------------------------------------------

namespace {

// The three input pointers are alternatives, while the three outputs are views of the one input
// that was used. The converted flag tells whether the outputs hold a result yet.
struct Converter {
    LogicBlock *block;
    void *booleanIn;
    void *decimalIn;
    void *stringIn;
    uint8_t boolean;
    double decimal;
    wString string;
    uint8_t converted;
};

// Inputs and outputs are looked up in separate tables, so both sides can use the same port names.
// The type given for a port has to match its field: double for DEC, uint8_t for BOOL and wString
// for a STRING output.
const LogicBlockPort kConverterIn[] = {
    LOGIC_BLOCK_PORT(Converter, BOOL, "Boolean", booleanIn),
    LOGIC_BLOCK_PORT(Converter, DEC, "Decimal", decimalIn),
    LOGIC_BLOCK_PORT(Converter, STRING, "String", stringIn),
};
const LogicBlockPort kConverterOut[] = {
    LOGIC_BLOCK_PORT(Converter, BOOL, "Boolean", boolean),
    LOGIC_BLOCK_PORT(Converter, DEC, "Decimal", decimal),
    LOGIC_BLOCK_PORT(Converter, STRING, "String", string),
};

// Three exact spellings count as true. Other texts, such as "tRue", "yes" or "1", do not.
bool IsTrueText(const char *s)
{
    return strcmp(s, "True") == 0 || strcmp(s, "true") == 0 || strcmp(s, "TRUE") == 0;
}

}  // namespace

int Logics_Converter_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kConverterIn, instance, type, name, slot);
}

int Logics_Converter_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kConverterOut, instance, type, name, out);
}

// The first wired input in the order Boolean, Decimal, String decides all three outputs, and the
// others are ignored. Each branch compares the new value with the output of its own kind and
// returns when nothing changed, which saves formatting the text again on every pass.
void Logics_Converter_Work(void *instance, double, int32_t)
{
    Converter *c = static_cast<Converter *>(instance);
    if (c->booleanIn) {
        const uint8_t b = LogicBlock_ReadBool(c->booleanIn, 0);
        // Without the converted flag, a first input of 0 could match a boolean output that is
        // still 0, and the text "false" would not be written.
        if (c->converted && b == c->boolean)
            return;
        c->converted = 1;
        c->boolean = b;
        c->decimal = b == 1 ? 1.0 : 0.0;
        (void)wString_Set(&c->string, b == 1 ? "true" : "false");
    } else if (c->decimalIn) {
        const double v = LogicBlock_ReadDec(c->decimalIn, 0.0);
        if (c->converted && v == c->decimal)
            return;
        c->converted = 1;
        // The boolean comes from the unrounded number, while the text is rounded to four decimals.
        // So 2.5 gives 1 and "2.5000", but 0.99999 gives 0 and "1.0000". Negative numbers and NaN
        // give 0.
        c->boolean = v >= 1.0 ? 1 : 0;
        c->decimal = v;
        wString_Clear(&c->string);
        (void)wString_sprintf(&c->string, "%2.4lf", v);
    } else if (c->stringIn) {
        const char *s = LogicBlock_ReadText(c->stringIn, "");
        if (c->converted && strcmp(s, c->string.text ? c->string.text : "") == 0)
            return;
        c->converted = 1;
        c->boolean = IsTrueText(s) ? 1 : 0;
        double v = 0.0;
        // A number at the start of the text wins, so "12.5 kg" gives 12.5. Text that does not
        // start with a number follows the boolean: "true" gives 1.0 and "abc" gives 0.0.
        c->decimal = sscanf(s, "%lf", &v) == 1 ? v : (c->boolean ? 1.0 : 0.0);
        (void)wString_Set(&c->string, s);
    }
}

void Logics_Converter_Dispose(void *instance)
{
    Converter *c = static_cast<Converter *>(instance);
    wString_Dispose(&c->string);
    Free(c);
}

int Logics_Converter_Initialize(LogicBlock *block, void **instance)
{
    Converter *c = LogicBlockPort_Make<Converter>(block, instance, Logics_Converter_GetInputPtr,
                                                  Logics_Converter_GetOutputPtr, Logics_Converter_Work,
                                                  Logics_Converter_Dispose);
    if (!c)
        return -1;
    if (wString_Initialize(&c->string, kTextStep) != 0) {
        Free(c);
        *instance = nullptr;
        return -1;
    }
    return 0;
}

// ---- TimeToString ---------------------------------------------------------------------------------

namespace {

// The format and utc fields are the block's own copies. They start from the constants, are
// overwritten while the matching input is wired, and keep their last value otherwise.
struct TimeToString {
    LogicBlock *block;
    void *timeIn;
    void *formatIn;
    void *utcIn;
    wString string;
    wString format;
    uint8_t utc;
};

const LogicBlockPort kTimeIn[] = {
    LOGIC_BLOCK_PORT(TimeToString, DEC, "Time", timeIn),
    LOGIC_BLOCK_PORT(TimeToString, STRING, "Format", formatIn),
    LOGIC_BLOCK_PORT(TimeToString, BOOL, "UTC", utcIn),
};
const LogicBlockPort kTimeOut[] = {LOGIC_BLOCK_PORT(TimeToString, STRING, "String", string)};

// The seconds as a time_t, truncated towards zero; false when they are not
// finite or do not fit.
bool ToTime(double seconds, time_t *out)
{
    // The bounds are powers of two, so both convert exactly.
    const double limit = std::ldexp(1.0, std::numeric_limits<time_t>::digits);
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    // With a 64-bit time_t the limit is 2^63, and both ends are excluded.
    if (!(seconds > -limit && seconds < limit))
        return false;
    *out = (time_t)std::trunc(seconds);
    return true;
}

}  // namespace

int Logics_TimeToString_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kTimeIn, instance, type, name, slot);
}

int Logics_TimeToString_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kTimeOut, instance, type, name, out);
}

void Logics_TimeToString_Work(void *instance, double, int32_t)
{
    TimeToString *t = static_cast<TimeToString *>(instance);
    // 1., 2.
    time_t seconds = (time_t)(SystemTimeMS(nullptr) / 1000);
    // With no Time input the test stops early and the system clock's seconds stay in place. A
    // wired time that does not fit is remembered here and acted on only after Format and UTC have
    // been taken over, so those inputs are not lost on such a pass.
    const bool timeOk = !t->timeIn || ToTime(LogicBlock_ReadDec(t->timeIn, 0.0), &seconds);
    if (t->formatIn)
        SetIfDifferent(&t->format, LogicBlock_ReadText(t->formatIn, ""));
    if (t->utcIn)
        t->utc = LogicBlock_ReadBool(t->utcIn, 0) == 1 ? 1 : 0;
    if (!timeOk)
        return;
    // 3.-5.
    struct tm parts {};
    // The conversion can still fail for a time that fits time_t: 1e18 seconds lies in a year too
    // large for the int in struct tm. The previous text then stays.
    if (!(t->utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts)))
        return;
    char text[1024];
    const char *format = t->format.text ? t->format.text : "";
    // strftime returns 0 both when the result has no characters and when it does not fit in the
    // buffer with its terminator. The buffer's content is unspecified in the second case, so it is
    // made an empty string before use.
    if (strftime(text, sizeof text, format, &parts) == 0)
        text[0] = 0;
    SetIfDifferent(&t->string, text);
}

void Logics_TimeToString_Dispose(void *instance)
{
    TimeToString *t = static_cast<TimeToString *>(instance);
    wString_Dispose(&t->string);
    wString_Dispose(&t->format);
    Free(t);
}

int Logics_TimeToString_Initialize(LogicBlock *block, void **instance)
{
    TimeToString *t = LogicBlockPort_Make<TimeToString>(block, instance, Logics_TimeToString_GetInputPtr,
                                                        Logics_TimeToString_GetOutputPtr, Logics_TimeToString_Work,
                                                        Logics_TimeToString_Dispose);
    if (!t)
        return -1;
    const char *format = "";
    (void)LogicBlock_GetConstant_STRING(block, "Format", &format);
    (void)LogicBlock_GetConstant_BOOL(block, "UTC", &t->utc);
    if (wString_Initialize(&t->string, kTextStep) != 0 || wString_Initialize(&t->format, kTextStep) != 0 ||
        wString_Set(&t->format, format) != 0) {
        // Dispose runs on both strings even if the first one failed and the second was not
        // reached, so it must cope with a string that was not initialized.
        Logics_TimeToString_Dispose(t);
        *instance = nullptr;
        return -1;
    }
    block->rateDivisor = 1;
    return 0;
}

// ---- Memory ---------------------------------------------------------------------------------------

namespace {

// The value field is both the output and the last value taken in; the block's storage holds a copy
// under the key "value".
struct Memory {
    LogicBlock *block;
    void *valueIn;
    void *store;
    double value;
};

const LogicBlockPort kMemoryIn[] = {
    LOGIC_BLOCK_PORT(Memory, DEC, "Value", valueIn),
    LOGIC_BLOCK_PORT(Memory, BOOL, "Store", store),
};
const LogicBlockPort kMemoryOut[] = {LOGIC_BLOCK_PORT(Memory, DEC, "Value", value)};

}  // namespace

int Logics_Memory_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kMemoryIn, instance, type, name, slot);
}

int Logics_Memory_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kMemoryOut, instance, type, name, out);
}

void Logics_Memory_Work(void *instance, double, int32_t)
{
    Memory *m = static_cast<Memory *>(instance);
    // The held value changes only while Value is wired and Store reads 1. The fallback passed for
    // Store is 1.
    if (!m->valueIn || LogicBlock_ReadBool(m->store, 1) != 1)
        return;
    const double v = LogicBlock_ReadDec(m->valueIn, 0.0);
    // An unchanged value ends the pass before storage is touched. NaN never equals itself, so it
    // gets past this test on every pass and is stopped by the finite check below.
    if (v == m->value)
        return;
    m->value = v;
    json_t *stored = nullptr;
    // Storage is compared before writing, so a number it already holds is not written again. This
    // happens when the output went from 5 to infinity, which is not stored, and back to 5.
    if (LogicBlock_GetStorageValue(m->block, "value", &stored) == 0 && json_is_number(stored) &&
        json_number_value(stored) == v)
        return;
    // The store refuses a value that is not finite: the last finite one stays.
    if (std::isfinite(v))
        (void)LogicBlock_SetStorage_WLDEC(m->block, "value", v, 0);
}

void Logics_Memory_Dispose(void *instance)
{
    Free(instance);
}

int Logics_Memory_Initialize(LogicBlock *block, void **instance)
{
    Memory *m = LogicBlockPort_Make<Memory>(block, instance, Logics_Memory_GetInputPtr, Logics_Memory_GetOutputPtr,
                                            Logics_Memory_Work, Logics_Memory_Dispose);
    if (!m)
        return -1;
    json_t *stored = nullptr;
    // The output starts from the stored number, so it is available before the first Work. A stored
    // value of another JSON type is ignored.
    if (LogicBlock_GetStorageValue(block, "value", &stored) == 0 && json_is_number(stored))
        m->value = json_number_value(stored);
    return 0;
}

// ---- StringConcat ---------------------------------------------------------------------------------

namespace {

// input1 and input2 hold the constants, which Work passes as fallback texts for the two inputs.
// Work does not change them.
struct StringConcat {
    LogicBlock *block;
    void *input1In;
    void *input2In;
    wString input1;
    wString input2;
    wString output;
};

const LogicBlockPort kConcatIn[] = {
    LOGIC_BLOCK_PORT(StringConcat, STRING, "Input1", input1In),
    LOGIC_BLOCK_PORT(StringConcat, STRING, "Input2", input2In),
};
const LogicBlockPort kConcatOut[] = {LOGIC_BLOCK_PORT(StringConcat, STRING, "Output", output)};

}  // namespace

int Logics_StringConcat_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kConcatIn, instance, type, name, slot);
}

int Logics_StringConcat_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kConcatOut, instance, type, name, out);
}

void Logics_StringConcat_Work(void *instance, double, int32_t)
{
    StringConcat *c = static_cast<StringConcat *>(instance);
    // Read both parts before the output changes: an input may be wired to
    // this block's own output.
    wString joined{};
    if (wString_Initialize(&joined, kTextStep) != 0)
        return;
    // The output is replaced only when both parts were appended. If either append fails, the
    // previous output stays whole instead of showing half a result.
    if (wString_Put(&joined, LogicBlock_ReadText(c->input1In, c->input1.text ? c->input1.text : "")) == 0 &&
        wString_Put(&joined, LogicBlock_ReadText(c->input2In, c->input2.text ? c->input2.text : "")) == 0)
        (void)wString_Set(&c->output, joined.text);
    wString_Dispose(&joined);
}

void Logics_StringConcat_Dispose(void *instance)
{
    StringConcat *c = static_cast<StringConcat *>(instance);
    wString_Dispose(&c->input1);
    wString_Dispose(&c->input2);
    wString_Dispose(&c->output);
    Free(c);
}

int Logics_StringConcat_Initialize(LogicBlock *block, void **instance)
{
    StringConcat *c = LogicBlockPort_Make<StringConcat>(block, instance, Logics_StringConcat_GetInputPtr,
                                                        Logics_StringConcat_GetOutputPtr, Logics_StringConcat_Work,
                                                        Logics_StringConcat_Dispose);
    if (!c)
        return -1;
    const char *first = "", *second = "";
    (void)LogicBlock_GetConstant_STRING(block, "Input1", &first);
    (void)LogicBlock_GetConstant_STRING(block, "Input2", &second);
    if (wString_Initialize(&c->input1, kTextStep) != 0 || wString_Initialize(&c->input2, kTextStep) != 0 ||
        wString_Initialize(&c->output, kTextStep) != 0 || wString_Set(&c->input1, first) != 0 ||
        wString_Set(&c->input2, second) != 0) {
        // Any of the three strings may have failed or not been reached, so this cleanup has the
        // same need as in TimeToString: Dispose must accept strings that were not initialized.
        Logics_StringConcat_Dispose(c);
        *instance = nullptr;
        return -1;
    }
    block->rateDivisor = 1;
    return 0;
}
