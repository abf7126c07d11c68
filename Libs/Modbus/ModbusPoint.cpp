// ModbusPoint: register maps and the combine modes.

#include "Libs/Modbus/ModbusPoint.h"

#include <cmath>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

// Maps device points to Modbus registers and converts between register words and point values.
// ModbusPoint_CreateAll builds the maps from JSON. Incoming words travel through TakeWords and
// Take into a register, and once the whole map has arrived SetCombined joins them, applies scale
// and offset and sets the point's value. Outgoing values take the reverse path: SendWords
// decomposes the value and hands one word per register to a callback. The received flags in each
// map are the state that links single words to a complete value.
const char s_Tag[] = "ModbusPoint";

struct ModeName {
    const char *text;
    int mode;
};
const ModeName s_Modes[] = {
    {"raw16", 0},      {"raw16s", 1},     {"uint32_be", 10}, {"uint32_le", 11}, {"int32_be", 12},
    {"int32_le", 13},  {"float32_be", 20}, {"float32_le", 21}, {"uint64_be", 30}, {"uint64_le", 31},
    {"int64_be", 32},  {"int64_le", 33},  {"float64_be", 40}, {"float64_le", 41},
};

// Only the order of the registers changes with the mode; the bytes inside a word stay as they are.
bool LittleEndianWords(int mode)
{
    return mode == 11 || mode == 13 || mode == 21 || mode == 31 || mode == 33 || mode == 41;
}

// Registers {1, 2} give 0x00010002 = 65538 in big-endian order and 0x00020001 = 131073 in
// little-endian order. The cast before the shift keeps a high word of 0x8000 or more from
// overflowing a signed int.
uint32_t Join32(const uint16_t r[4], bool le)
{
    return le ? ((uint32_t)r[1] << 16 | r[0]) : ((uint32_t)r[0] << 16 | r[1]);
}

// Shifts in the most significant word first, so little-endian order walks the registers from 3
// down to 0.
uint64_t Join64(const uint16_t r[4], bool le)
{
    uint64_t v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 16 | r[le ? 3 - i : i];
    return v;
}

void Split32(uint32_t v, bool le, uint16_t w[4])
{
    uint16_t hi = (uint16_t)(v >> 16), lo = (uint16_t)v;
    w[0] = le ? lo : hi;
    w[1] = le ? hi : lo;
}

void Split64(uint64_t v, bool le, uint16_t w[4])
{
    for (int i = 0; i < 4; i++) {
        uint16_t word = (uint16_t)(v >> (48 - 16 * i));
        w[le ? 3 - i : i] = word;
    }
}

// Tells the integer modes whether they may bypass floating point. A double holds integers exactly
// only up to 2^53, so an unscaled 64-bit counter has to stay an integer to keep its low digits.
bool Scaled(const ModbusPoint *mp)
{
    return mp->scale != 1.0f || mp->offset != 0.0f;
}

// Guards the division in Inverse for a map whose scale was not set through FromJSON, and keeps
// reads and writes on the same factor.
double Scale(const ModbusPoint *mp)
{
    return mp->scale == 0.0f ? 1.0 : (double)mp->scale;
}

// (value - offset) / scale, in double.
double Inverse(const ModbusPoint *mp, double value)
{
    return (value - (double)mp->offset) / Scale(mp);
}

// The nearest integer, held to the range of the register words it goes to.
int64_t RoundSigned(double d, double lo, double hi)
{
    // NaN has to be caught first: it fails both range comparisons, and converting it to an integer
    // is undefined.
    if (std::isnan(d))
        return 0;
    d = std::nearbyint(d);
    // Clamping precedes the cast because converting an out-of-range double is undefined too. With
    // the 16-bit limits, 40000 becomes 32767 instead of wrapping to a negative number.
    return (int64_t)(d < lo ? lo : (d > hi ? hi : d));
}

uint64_t RoundUnsigned(double d, double hi)
{
    // Negative values end at 0 rather than wrapping: -5 is sent as 0, not as 65531.
    if (std::isnan(d) || d <= 0)
        return 0;
    d = std::nearbyint(d);
    return d >= hi ? (uint64_t)hi : (uint64_t)d;
}

// A 64-bit integer reading with scale and offset, computed in double.
double Scaled64(const ModbusPoint *mp, double raw)
{
    return raw * Scale(mp) + (double)mp->offset;
}

}  // namespace

int ModbusCombine_Parse(const char *text)
{
    if (!text)
        return 0;
    for (const ModeName &m : s_Modes)
        if (strcmp(m.text, text) == 0)
            return m.mode;
    VLOG(VLOG_ERR, s_Tag, "ModbusCombine_Parse: Unknown combine mode '%s', defaulting to raw16", text);
    return 0;
}

int ModbusCombine_RegisterCount(int mode)
{
    if ((mode >= 30 && mode <= 33) || mode == 40 || mode == 41)
        return 4;
    if ((mode >= 10 && mode <= 13) || mode == 20 || mode == 21)
        return 2;
    return 1;
}

int ModbusPoint_FromJSON(ModbusPoint *mp, VirtualPoint *point, const json_t *object)
{
    memset(mp, 0, sizeof *mp);
    mp->point = point;
    mp->combine = ModbusCombine_Parse(JSON_getString(object, "combine", nullptr, nullptr));
    mp->scale = (float)JSON_getDouble(object, "scale", 1.0, nullptr);
    if (mp->scale == 0.0f)
        mp->scale = 1.0f;
    mp->offset = (float)JSON_getDouble(object, "offset", 0.0, nullptr);
    mp->pollInterval = JSON_getInt(object, "poll_interval", 1000, nullptr);
    const json_t *list = json_object_get(object, "registers");
    size_t i;
    const json_t *entry;
    if (json_is_array(list)) {
        json_array_foreach(list, i, entry) {
            // Entries beyond the fourth are ignored, which keeps the index inside the fixed array.
            if (mp->registerCount == ModbusPoint_REGISTERS)
                break;
            ModbusRegister &r = mp->registers[mp->registerCount++];
            r.function = (uint8_t)JSON_getInt(entry, "function", 3, nullptr);
            r.address = (uint16_t)JSON_getInt(entry, "address", 0, nullptr);
        }
    }
    // A missing or empty "registers" list falls back to the single-register form, so a map filled
    // here has at least one register.
    if (mp->registerCount == 0) {
        mp->registers[0].function = (uint8_t)JSON_getInt(object, "modbus_function", 3, nullptr);
        mp->registers[0].address = (uint16_t)JSON_getInt(object, "modbus_address", 0, nullptr);
        mp->registerCount = 1;
    }
    return mp->registerCount;
}

// Loads the received words into a zeroed array, so a map with fewer registers than its mode needs
// reads the rest as 0. The 64-bit modes set the result type themselves; the others start from a
// copy of the point's current value and keep its type.
int ModbusPoint_CombineToComValue(const ModbusPoint *mp, ComValue *out)
{
    if (!mp || !out || !mp->point)
        return -1;
    uint16_t r[4] = {0, 0, 0, 0};
    for (int i = 0; i < mp->registerCount && i < ModbusPoint_REGISTERS; i++)
        r[i] = mp->registers[i].value;
    const bool le = LittleEndianWords(mp->combine);
    const int mode = mp->combine;

    if (mode >= 30 && mode <= 33) {
        uint64_t v = Join64(r, le);
        ComValue_Clear(out);
        if (mode <= 31) {
            out->type = ComValue_Type_UI64;
            // Scaling drops the fraction before the range check: raw 10 with scale 0.25 gives 2.5
            // and is stored as 2. The upper limit is the largest double below 2^64, since 2^64 - 1
            // itself would round up to 2^64 and no longer fit.
            out->value.ui64 = Scaled(mp) ? RoundUnsigned(std::trunc(Scaled64(mp, (double)v)), 18446744073709549568.0)
                                         : v;
        } else {
            int64_t s = (int64_t)v;
            out->type = ComValue_Type_I64;
            // The upper limit is likewise the largest double below 2^63; the lower one, -2^63, is
            // exact.
            out->value.i64 = Scaled(mp) ? RoundSigned(std::trunc(Scaled64(mp, (double)s)), -9223372036854775808.0,
                                                      9223372036854774784.0)
                                        : s;
        }
        out->size = 8;
        return 0;
    }
    if (mode == 40 || mode == 41) {
        uint64_t bits = Join64(r, le);
        double d;
        // Copying the bytes reinterprets the bit pattern as a floating-point number without
        // breaking the aliasing rules.
        memcpy(&d, &bits, sizeof d);
        ComValue_Clear(out);
        ComValue_SetDouble(out, d * Scale(mp) + (double)mp->offset, 1);
        return 0;
    }

    double x;
    switch (mode) {
    case 1: x = (int16_t)r[0]; break;
    case 10: case 11: x = Join32(r, le); break;
    // The cast turns the joined bits into a signed number: 0xFFFFFFFF becomes -1 rather than
    // 4294967295.
    case 12: case 13: x = (int32_t)Join32(r, le); break;
    case 20: case 21: {
        uint32_t bits = Join32(r, le);
        float f;
        memcpy(&f, &bits, sizeof f);
        x = f;
        break;
    }
    default: x = r[0]; break;
    }
    *out = mp->point->value;
    // Double keeps 32-bit counters exact; a text takes the two-decimal form.
    double y = x * Scale(mp) + (double)mp->offset;
    if (out->type == ComValue_Type_STRING)
        ComValue_SetFloat(out, (float)y, 0);
    else if (out->type == ComValue_Type_NONE)
        ComValue_SetDouble(out, y, 1);
    else
        ComValue_SetDouble(out, y, 0);
    return 0;
}

// Undoes scale and offset, fits the result to the width of the mode and splits it in the same word
// order the combine uses. Integer modes of 32 and 64 bits convert directly when there is no
// scaling, while the other modes go through Inverse in either case.
int ModbusPoint_DecomposeFromComValue(const ModbusPoint *mp, const ComValue *value, uint16_t words[4])
{
    if (!mp || !value || !words)
        return -1;
    for (int i = 0; i < 4; i++)
        words[i] = 0;
    const bool le = LittleEndianWords(mp->combine);
    const bool scaled = Scaled(mp);
    switch (mp->combine) {
    case 10: case 11: {
        uint32_t v = scaled ? (uint32_t)RoundUnsigned(Inverse(mp, ComValue_ToDouble(value)), 4294967295.0)
                            : ComValue_ToUInt32(value);
        Split32(v, le, words);
        break;
    }
    case 12: case 13: {
        int32_t v = scaled ? (int32_t)RoundSigned(Inverse(mp, ComValue_ToDouble(value)), -2147483648.0, 2147483647.0)
                           : ComValue_ToInt32(value);
        Split32((uint32_t)v, le, words);
        break;
    }
    case 20: case 21: {
        float f = (float)Inverse(mp, ComValue_ToDouble(value));
        uint32_t bits;
        memcpy(&bits, &f, sizeof bits);
        Split32(bits, le, words);
        break;
    }
    case 30: case 31: {
        uint64_t v = scaled ? RoundUnsigned(Inverse(mp, ComValue_ToDouble(value)), 18446744073709549568.0)
                            : ComValue_ToUInt64(value);
        Split64(v, le, words);
        break;
    }
    case 32: case 33: {
        int64_t v = scaled ? RoundSigned(Inverse(mp, ComValue_ToDouble(value)), -9223372036854775808.0,
                                         9223372036854774784.0)
                           : ComValue_ToInt64(value);
        Split64((uint64_t)v, le, words);
        break;
    }
    case 40: case 41: {
        double d = Inverse(mp, ComValue_ToDouble(value));
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        Split64(bits, le, words);
        break;
    }
    case 1:
        // Rounding to nearest matters because scale is a float: 25 / 0.1f comes out slightly under
        // 250, and plain truncation would send 249.
        words[0] = (uint16_t)(int16_t)RoundSigned(Inverse(mp, ComValue_ToDouble(value)), -32768.0, 32767.0);
        break;
    default:
        words[0] = (uint16_t)RoundUnsigned(Inverse(mp, ComValue_ToDouble(value)), 65535.0);
        break;
    }
    return 0;
}

int ModbusPoint_SendWords(const ModbusPoint *mp, const ComValue *value,
                          int (*send)(void *user, const ModbusRegister &reg, uint16_t word), void *user)
{
    if (!mp || !value || !send)
        return -1;
    uint16_t words[4];
    ModbusPoint_DecomposeFromComValue(mp, value, words);
    for (int r = 0; r < mp->registerCount && r < ModbusPoint_REGISTERS; r++) {
        // Registers are sent one by one, so when a send fails the words before it have already
        // gone out.
        const int sent = send(user, mp->registers[r], words[r]);
        if (sent != 0)
            return sent;
    }
    return 0;
}

int ModbusPoint_CreateAll(VirtualDevice *device, const json_t *objects, ModbusPoint *points, int kind)
{
    const bool slave = kind == ModbusDeviceKind_Slave;
    const char *tag = slave ? "ModbusSlaveDevice" : "ModbusMasterDevice";
    int made = 0;
    size_t i;
    json_t *object;
    json_array_foreach(objects, i, object) {
        if (made == ModbusDevice_POINTS)
            break;
        const char *name = JSON_getString(object, "name", nullptr, nullptr);
        if (!name)
            continue;
        VirtualPoint *point = nullptr;
        // The point gets its own deep copy, which leaves the original object available for filling
        // the map below.
        int r = VirtualDevice_CreatePoint(device, json_deep_copy(object), &point);
        if (r != 0 || !point) {
            VLOG(VLOG_ERR, tag, "%s: CreatePoint(%s) failed: %d", tag, name, r);
            continue;
        }
        // The slot is claimed only after the point exists, so skipped objects leave no gaps and
        // the first "made" entries are all usable.
        ModbusPoint &mp = points[made++];
        int count = ModbusPoint_FromJSON(&mp, point, object);
        int expected = ModbusCombine_RegisterCount(mp.combine);
        if (count != expected) {
            if (slave)
                VLOG(VLOG_WRN, tag, "Point '%s' combine mode expects %d register(s) but got %d", name, expected, count);
            else
                VLOG(VLOG_WRN, tag, "Point '%s' combine mode expects %d registers but got %d", name, expected, count);
        }
        if (slave)
            mp.pollInterval = 0;
        // Reading the value here discards the result; the call is made for its effect on the
        // point's new-value state.
        if (point->direction == 0)
            (void)VirtualPoint_GetValue(point, nullptr);
    }
    return made;
}

// The search ends at the first match. When two points map the same function and address, only the
// earlier one receives the word.
ModbusPoint *ModbusPoint_Take(ModbusPoint *points, int count, uint8_t function, uint16_t address, uint16_t word)
{
    for (int p = 0; p < count; p++) {
        int r = ModbusPoint_FindRegister(&points[p], function, address);
        if (r < 0)
            continue;
        points[p].registers[r].value = word;
        points[p].registers[r].received = 1;
        return &points[p];
    }
    return nullptr;
}

void ModbusPoint_TakeWords(ModbusPoint *points, int count, uint8_t function, uint16_t start, const uint8_t *words,
                           size_t n, bool outputsOnly, void (*onFailure)(ModbusPoint *mp, int result))
{
    for (size_t i = 0; i < n; i++) {
        // The high byte comes first: bytes 0x12, 0x34 give 0x1234.
        uint16_t word = (uint16_t)(words[2 * i] << 8 | words[2 * i + 1]);
        // The word is stored before the direction is checked, so with outputsOnly an input point
        // still has its registers updated, just not its value. The cast wraps the address from
        // 65535 to 0.
        ModbusPoint *mp = ModbusPoint_Take(points, count, function, (uint16_t)(start + i), word);
        if (!mp || (outputsOnly && mp->point->direction != 1))
            continue;
        int r = ModbusPoint_SetCombined(mp);
        // Results 1 (equal) and 2 (registers still missing) are normal outcomes, so only negative
        // ones are reported.
        if (r < 0 && onFailure)
            onFailure(mp, r);
    }
}

int ModbusPoint_SetCombined(ModbusPoint *mp)
{
    if (!ModbusPoint_AllReceived(mp))
        return 2;
    ComValue v;
    if (ModbusPoint_CombineToComValue(mp, &v) != 0)
        return -1;
    return VirtualPoint_SetValue(mp->point, &v);
}

int ModbusPoint_FindRegister(const ModbusPoint *mp, uint8_t function, uint16_t address)
{
    for (int i = 0; i < mp->registerCount; i++)
        if (mp->registers[i].function == function && mp->registers[i].address == address)
            return i;
    return -1;
}

int ModbusPoint_AllReceived(const ModbusPoint *mp)
{
    for (int i = 0; i < mp->registerCount; i++)
        if (!mp->registers[i].received)
            return 0;
    return 1;
}

int ModbusPoint_IsContiguous(const ModbusPoint *mp)
{
    // The loop starts at the second register, so a single-register map counts as contiguous. The
    // cast lets 65535 be followed by 0.
    for (int i = 1; i < mp->registerCount; i++)
        if (mp->registers[i].function != mp->registers[0].function ||
            mp->registers[i].address != (uint16_t)(mp->registers[0].address + i))
            return 0;
    return 1;
}
