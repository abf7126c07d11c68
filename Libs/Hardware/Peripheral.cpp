// Peripheral: the channel records of the I/O microcontroller, their per-type
// settings (binary and JSON) and the conversions of input values. The
// hardware object drives these from its work step and its message hooks.

#include "Libs/Hardware/Peripheral.h"

#include <cmath>
#include <cstring>
#include <new>

#include <string>

#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"

// Keeps one record per microcontroller channel: a header, a settings object whose layout depends
// on the type, and the current and last reported values. A table indexed by type supplies the
// settings functions, and JSON settings are first turned into the binary form so that files,
// messages and configuration share the same readers. Records load from and save to the hardware
// file system, are exchanged with the peer by save time, and on the role 1 side appear as virtual
// points. Peripheral_Work ties this together: sync first, then the value in the direction the
// header gives.
const char *const Peripheral_Type_Names[Peripheral_TypeCount] = {
    "None",           "Data",        "DigitalInput",   "DigitalOutput", "DigitalInternal", "AnalogInput",
    "AnalogOutput",   "AnalogInternal", "Serial",      "RGB",           "RTC",
};

// Indexed by the type number like the name table above, so the entries have to stay in the same
// order: DigitalInput is entry 2 and maps to BOOL.
const uint8_t Peripheral_Type_ComValue[Peripheral_TypeCount] = {
    ComValue_Type_NONE,  ComValue_Type_BUFFER, ComValue_Type_BOOL,  ComValue_Type_BOOL,
    ComValue_Type_BOOL,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT, ComValue_Type_FLOAT,
    ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64,
};

// Analog input: version, measurement, sensor of at most 24 characters and its
// NUL, unit, four floats, three filter words = 56.
const uint16_t Peripheral_Function_FileSize[Peripheral_TypeCount] = {0, 0, 34, 34, 0, 56, 31, 0, 0, 1, 3};

// The index is the value of a record's direction byte. An unknown name is looked up as 0, which
// makes "MWSW" the fallback.
const char *const Peripheral_Direction_Names[Peripheral_DirectionCount] = {"MWSW", "MRSW", "MWSR"};

// The index is the unit byte kept in records and JSON, so inserting or moving an entry would
// change what stored records mean; new units belong at the end. Index 0 is no unit.
const char *const Peripheral_UnitNames[Peripheral_UnitCount] = {
    "",   "V",  "Ω",  "mA", "A",   "°C", "F",  "%",  "lux", "W", "kW", "MW", "Wh", "kWh",
    "MWh", "Hz", "ppm", "Pa", "kPa", "ms", "s", "m", "h",   "d", "w",  "M",  "y",
};

namespace {

// Exact, case-sensitive search. A null or unknown name gives 0, the same result as a match with
// the first entry, so callers cannot tell the two apart.
uint8_t FromName(const char *name, const char *const *names, uint8_t count)
{
    if (!name)
        return 0;
    for (uint8_t i = 0; i < count; i++)
        if (strcmp(name, names[i]) == 0)
            return i;
    return 0;
}

// Reads a NUL-terminated text that must end within the unread bytes; keeps
// its first `keep` characters. 0, or -1 without a terminator (nothing read).
int ReadText(Buffer *in, char *dest, uint32_t keep)
{
    const uint8_t *p = Buffer_GetReadPtr(in);
    if (!p)
        return -1;
    const void *nul = memchr(p, 0, in->unread);
    if (!nul)
        return -1;
    // A text longer than keep is cut but consumed whole: with keep 24, a text of 30 characters
    // stores 24 plus the NUL and moves the cursor by 31, which leaves the next field in place.
    uint32_t length = (uint32_t)((const uint8_t *)nul - p);
    uint32_t copy = length < keep ? length : keep;
    memcpy(dest, p, copy);
    dest[copy] = 0;
    in->readPtr += length + 1;
    in->unread -= length + 1;
    return 0;
}

int AddText(Buffer *out, const char *text, uint32_t keep)
{
    uint32_t length = (uint32_t)strnlen(text, keep);
    if (Buffer_AddBuffer(out, text, length) < 0 || Buffer_AddUInt8(out, 0) < 0)
        return -1;
    return 0;
}

int ReadFloats(Buffer *in, float *a, float *b, float *c, float *d)
{
    return (Buffer_ReadFloat(in, a) || Buffer_ReadFloat(in, b) || Buffer_ReadFloat(in, c) ||
            Buffer_ReadFloat(in, d))
               ? -1
               : 0;
}

int ReadFilter(Buffer *in, uint32_t *a, uint32_t *b, uint32_t *c)
{
    return (Buffer_ReadUInt32(in, a) || Buffer_ReadUInt32(in, b) || Buffer_ReadUInt32(in, c)) ? -1 : 0;
}

int AddFloats(Buffer *out, float a, float b, float c, float d)
{
    return (Buffer_AddFloat(out, a) < 0 || Buffer_AddFloat(out, b) < 0 || Buffer_AddFloat(out, c) < 0 ||
            Buffer_AddFloat(out, d) < 0)
               ? -1
               : 0;
}

int AddFilter(Buffer *out, uint32_t a, uint32_t b, uint32_t c)
{
    return (Buffer_AddUInt32(out, a) < 0 || Buffer_AddUInt32(out, b) < 0 || Buffer_AddUInt32(out, c) < 0) ? -1
                                                                                                         : 0;
}

// Shared constructor for the settings types. The back pointer is set here, so an Init function
// built on it adds only its own defaults; null means out of memory.
template <typename T>
void *NewSettings(Peripheral *peripheral)
{
    void *block = WAllocator_Calloc(sizeof(T));
    if (!block)
        return nullptr;
    T *settings = new (block) T{};
    settings->peripheral = peripheral;
    return settings;
}

void FreeSettings(void *settings)
{
    WAllocator_Free(settings);
}

int NoWork(void *, uint64_t)
{
    return 0;
}

json_t *LinearJSON(float inMin, float inMax, float outMin, float outMax)
{
    return json_pack("{s:f, s:f, s:f, s:f}", "inMin", (double)inMin, "inMax", (double)inMax, "outMin",
                     (double)outMin, "outMax", (double)outMax);
}

json_t *FilterJSON(uint32_t value, uint32_t threshold, uint32_t aggression)
{
    return json_pack("{s:I, s:I, s:I}", "value", (json_int_t)value, "threshold", (json_int_t)threshold,
                     "aggression", (json_int_t)aggression);
}

// A missing or non-integer member reads as 0. A negative number becomes a very large unsigned one,
// which a range test such as the one in UnitMember turns into 0.
uint64_t IntegerMember(const json_t *object, const char *key)
{
    const json_t *v = json_object_get(object, key);
    return json_is_integer(v) ? (uint64_t)json_integer_value(v) : 0;
}

// Keeps def for a missing or non-numeric member. The jansson lookup accepts a null object, so
// ReadLinear can pass on an absent "linear" and all four values stay as they were.
float NumberMember(const json_t *object, const char *key, float def)
{
    const json_t *v = json_object_get(object, key);
    return json_is_number(v) ? (float)json_number_value(v) : def;
}

uint8_t UnitMember(const json_t *object)
{
    uint64_t unit = IntegerMember(object, "unit");
    // The test is made on the full 64-bit value, before the cut to a byte; otherwise 257 would
    // pass as unit 1.
    return unit < Peripheral_UnitCount ? (uint8_t)unit : 0;
}

void ReadLinear(const json_t *object, float *inMin, float *inMax, float *outMin, float *outMax)
{
    const json_t *linear = json_object_get(object, "linear");
    *inMin = NumberMember(linear, "inMin", *inMin);
    *inMax = NumberMember(linear, "inMax", *inMax);
    *outMin = NumberMember(linear, "outMin", *outMin);
    *outMax = NumberMember(linear, "outMax", *outMax);
}

void ReadFilterJSON(const json_t *object, uint32_t *value, uint32_t *threshold, uint32_t *aggression)
{
    // Unlike the linear range, an absent filter does not keep the old values: all three become 0.
    const json_t *filter = json_object_get(object, "filter");
    *value = (uint32_t)IntegerMember(filter, "value");
    *threshold = (uint32_t)IntegerMember(filter, "threshold");
    *aggression = (uint32_t)IntegerMember(filter, "aggression");
}

uint8_t MeasurementFromText(const char *text)
{
    if (text && strcmp(text, "Ohm") == 0)
        return Peripheral_Measurement_Ohm;
    if (text && strcmp(text, "mA") == 0)
        return Peripheral_Measurement_mA;
    return Peripheral_Measurement_Voltage;
}

const char *MeasurementText(uint8_t measurement)
{
    return measurement == Peripheral_Measurement_Ohm  ? "Ohm"
           : measurement == Peripheral_Measurement_mA ? "mA"
                                                      : "Voltage";
}

// ---- digital input and output ----

int Digital_Read(void *object, Buffer *in)
{
    auto *s = static_cast<Peripheral_DigitalSettings *>(object);
    uint8_t version = 0, options = 0;
    if (Buffer_ReadUInt8(in, &version) || version != 1)
        return -1;
    if (Buffer_ReadUInt8(in, &options))
        return -1;
    // Only bit 0 of the options byte is used. The timing state (started, state, changeTime) is not
    // part of the record and is left alone, so new settings do not restart a running on or off
    // period.
    s->inverted = options & 1;
    if (Buffer_ReadUInt64(in, &s->minOnTime) || Buffer_ReadUInt64(in, &s->maxOnTime) ||
        Buffer_ReadUInt64(in, &s->minOffTime) || Buffer_ReadUInt64(in, &s->maxOffTime))
        return -1;
    return 0;
}

int Digital_Write(const void *object, Buffer *out)
{
    auto *s = static_cast<const Peripheral_DigitalSettings *>(object);
    // 1 + 1 + 4 x 8 = 34 bytes, the size listed for both digital types.
    if (Buffer_AddUInt8(out, 1) < 0 || Buffer_AddUInt8(out, s->inverted ? 1 : 0) < 0 ||
        Buffer_AddUInt64(out, s->minOnTime) < 0 || Buffer_AddUInt64(out, s->maxOnTime) < 0 ||
        Buffer_AddUInt64(out, s->minOffTime) < 0 || Buffer_AddUInt64(out, s->maxOffTime) < 0)
        return -1;
    return 0;
}

json_t *Digital_ToJSON(const void *object)
{
    auto *s = static_cast<const Peripheral_DigitalSettings *>(object);
    return json_pack("{s:b, s:I, s:I, s:I, s:I}", "inverted", s->inverted ? 1 : 0, "minOnTime",
                     (json_int_t)s->minOnTime, "maxOnTime", (json_int_t)s->maxOnTime, "minOffTime",
                     (json_int_t)s->minOffTime, "maxOffTime", (json_int_t)s->maxOffTime);
}

int Digital_FromJSON(const json_t *object, Buffer *out)
{
    Peripheral_DigitalSettings s{};
    const json_t *inverted = json_object_get(object, "inverted");
    s.inverted = json_is_true(inverted) || (json_is_integer(inverted) && json_integer_value(inverted) != 0);
    s.minOnTime = IntegerMember(object, "minOnTime");
    s.maxOnTime = IntegerMember(object, "maxOnTime");
    s.minOffTime = IntegerMember(object, "minOffTime");
    s.maxOffTime = IntegerMember(object, "maxOffTime");
    // The temporary object exists only to be serialised; the caller feeds the bytes to the
    // matching reader.
    return Digital_Write(&s, out);
}

// ---- analog input ----

void AnalogInput_Defaults(Peripheral_AnalogInputSettings *s)
{
    // Measurement and filter are left alone, since a new object has them zeroed and each record
    // version brings its own.
    strcpy(s->sensor, "None");
    s->unit = 0;
    s->inMin = 0;
    s->inMax = 10;
    s->outMin = 0;
    s->outMax = 100;
}

void *AnalogInput_Init(Peripheral *peripheral)
{
    auto *s = static_cast<Peripheral_AnalogInputSettings *>(NewSettings<Peripheral_AnalogInputSettings>(peripheral));
    if (s)
        AnalogInput_Defaults(s);
    return s;
}

// Versions 2 and 3 store the sensor as a number, version 4 stores its name. An unknown code
// becomes "None", which passes the raw value through.
const char *SensorFromCode(uint8_t code)
{
    switch (code) {
    case 1: return "Linear";
    case 2: return "PT1000";
    case 3: return "PT100";
    case 4: return "NTC15k";
    case 5: return "NI1000LG";
    default: return "None";
    }
}

int AnalogInput_Read(void *object, Buffer *in)
{
    auto *s = static_cast<Peripheral_AnalogInputSettings *>(object);
    uint8_t version = 0;
    if (Buffer_ReadUInt8(in, &version) || version < 1 || version > 4)
        return -1;
    // Older versions lack fields, so the defaults go in first. Version 1 holds only measurement
    // and filter, 2 adds a sensor code and the linear range, 3 the unit, and 4 replaces the code
    // by a text.
    AnalogInput_Defaults(s);
    if (Buffer_ReadUInt8(in, &s->measurement))
        return -1;
    if (version >= 2) {
        if (version == 4) {
            if (ReadText(in, s->sensor, Peripheral_SensorLength) < 0)
                return -1;
            if (s->sensor[0] == 0)
                strcpy(s->sensor, "None");
        } else {
            uint8_t code = 0;
            if (Buffer_ReadUInt8(in, &code))
                return -1;
            strcpy(s->sensor, SensorFromCode(code));
        }
        if (version >= 3) {
            uint8_t unit = 0;
            if (Buffer_ReadUInt8(in, &unit))
                return -1;
            // A unit number outside the name table is stored as 0, no unit, so the value can index
            // the table later.
            s->unit = unit < Peripheral_UnitCount ? unit : 0;
        }
        if (ReadFloats(in, &s->inMin, &s->inMax, &s->outMin, &s->outMax) < 0)
            return -1;
    }
    return ReadFilter(in, &s->filterValue, &s->filterThreshold, &s->filterAggression);
}

int AnalogInput_Write(const void *object, Buffer *out)
{
    auto *s = static_cast<const Peripheral_AnalogInputSettings *>(object);
    // Records are written as version 4 whatever version was read, so saving converts an old one.
    if (Buffer_AddUInt8(out, 4) < 0 || Buffer_AddUInt8(out, s->measurement) < 0 ||
        AddText(out, s->sensor, Peripheral_SensorLength) < 0 || Buffer_AddUInt8(out, s->unit) < 0 ||
        AddFloats(out, s->inMin, s->inMax, s->outMin, s->outMax) < 0 ||
        AddFilter(out, s->filterValue, s->filterThreshold, s->filterAggression) < 0)
        return -1;
    return 0;
}

json_t *AnalogInput_ToJSON(const void *object)
{
    auto *s = static_cast<const Peripheral_AnalogInputSettings *>(object);
    // The "o" format hands the references of the two nested objects to the packed one, so they
    // must not be released here.
    return json_pack("{s:s, s:s, s:i, s:o, s:o}", "measurement", MeasurementText(s->measurement), "sensor",
                     s->sensor, "unit", (int)s->unit, "linear", LinearJSON(s->inMin, s->inMax, s->outMin, s->outMax),
                     "filter", FilterJSON(s->filterValue, s->filterThreshold, s->filterAggression));
}

int AnalogInput_FromJSON(const json_t *object, Buffer *out)
{
    Peripheral_AnalogInputSettings s{};
    AnalogInput_Defaults(&s);
    const char *sensor = json_string_value(json_object_get(object, "sensor"));
    if (sensor && sensor[0]) {
        strncpy(s.sensor, sensor, Peripheral_SensorLength);
        s.sensor[Peripheral_SensorLength] = 0;
    }
    if (strcmp(s.sensor, "None") == 0 || strcmp(s.sensor, "Linear") == 0) {
        s.measurement = MeasurementFromText(json_string_value(json_object_get(object, "measurement")));
    } else {
        // A sensor with a curve fixes what is measured, so a "measurement" in the JSON counts only
        // for "None" and "Linear". A name without a curve is taken as Ohm.
        const SensorCurve *curve = SensorCurve_GetByName(s.sensor);
        s.measurement = curve ? MeasurementFromText(curve->measurement) : (uint8_t)Peripheral_Measurement_Ohm;
    }
    s.unit = UnitMember(object);
    ReadLinear(object, &s.inMin, &s.inMax, &s.outMin, &s.outMax);
    ReadFilterJSON(object, &s.filterValue, &s.filterThreshold, &s.filterAggression);
    return AnalogInput_Write(&s, out);
}

// ---- analog output ----

void AnalogOutput_Defaults(Peripheral_AnalogOutputSettings *s)
{
    s->conversion = 0;
    s->inMin = 0;
    s->inMax = 100;
    s->outMin = 0;
    s->outMax = 10;
}

void *AnalogOutput_Init(Peripheral *peripheral)
{
    auto *s =
        static_cast<Peripheral_AnalogOutputSettings *>(NewSettings<Peripheral_AnalogOutputSettings>(peripheral));
    if (s)
        AnalogOutput_Defaults(s);
    return s;
}

int AnalogOutput_Read(void *object, Buffer *in)
{
    auto *s = static_cast<Peripheral_AnalogOutputSettings *>(object);
    uint8_t version = 0;
    if (Buffer_ReadUInt8(in, &version) || version < 1 || version > 2)
        return -1;
    AnalogOutput_Defaults(s);
    // Version 1 holds only the three filter words, 1 + 12 = 13 bytes, and gets the default range;
    // version 2 adds conversion, unit and range for 31.
    if (version == 2) {
        uint8_t unit = 0;
        if (Buffer_ReadUInt8(in, &s->conversion) || Buffer_ReadUInt8(in, &unit))
            return -1;
        s->unit = unit < Peripheral_UnitCount ? unit : 0;
        if (ReadFloats(in, &s->inMin, &s->inMax, &s->outMin, &s->outMax) < 0)
            return -1;
    }
    return ReadFilter(in, &s->filterValue, &s->filterThreshold, &s->filterAggression);
}

int AnalogOutput_Write(const void *object, Buffer *out)
{
    auto *s = static_cast<const Peripheral_AnalogOutputSettings *>(object);
    if (Buffer_AddUInt8(out, 2) < 0 || Buffer_AddUInt8(out, s->conversion) < 0 ||
        Buffer_AddUInt8(out, s->unit) < 0 || AddFloats(out, s->inMin, s->inMax, s->outMin, s->outMax) < 0 ||
        AddFilter(out, s->filterValue, s->filterThreshold, s->filterAggression) < 0)
        return -1;
    return 0;
}

json_t *AnalogOutput_ToJSON(const void *object)
{
    auto *s = static_cast<const Peripheral_AnalogOutputSettings *>(object);
    return json_pack("{s:s, s:i, s:o, s:o}", "conversion", s->conversion == 1 ? "Linear" : "None", "unit",
                     (int)s->unit, "linear", LinearJSON(s->inMin, s->inMax, s->outMin, s->outMax), "filter",
                     FilterJSON(s->filterValue, s->filterThreshold, s->filterAggression));
}

int AnalogOutput_FromJSON(const json_t *object, Buffer *out)
{
    Peripheral_AnalogOutputSettings s{};
    AnalogOutput_Defaults(&s);
    const char *conversion = json_string_value(json_object_get(object, "conversion"));
    s.conversion = (conversion && strcmp(conversion, "Linear") == 0) ? 1 : 0;
    s.unit = UnitMember(object);
    // The range is read for either conversion, so it is stored while the conversion is "None" too,
    // where the value passes unscaled.
    ReadLinear(object, &s.inMin, &s.inMax, &s.outMin, &s.outMax);
    ReadFilterJSON(object, &s.filterValue, &s.filterThreshold, &s.filterAggression);
    return AnalogOutput_Write(&s, out);
}

// ---- RGB and RTC ----

int RGB_Read(void *, Buffer *in)
{
    uint8_t version = 0;
    return (Buffer_ReadUInt8(in, &version) || version != 1) ? -1 : 0;
}

int RGB_Write(const void *, Buffer *out)
{
    return Buffer_AddUInt8(out, 1) < 0 ? -1 : 0;
}

json_t *RGB_ToJSON(const void *)
{
    return json_object();
}

int RGB_FromJSON(const json_t *, Buffer *out)
{
    return RGB_Write(nullptr, out);
}

int RTC_Read(void *object, Buffer *in)
{
    auto *s = static_cast<Peripheral_RTCSettings *>(object);
    uint8_t version = 0;
    if (Buffer_ReadUInt8(in, &version) || version != 1)
        return -1;
    return Buffer_ReadUInt16(in, &s->interval) ? -1 : 0;
}

int RTC_Write(const void *object, Buffer *out)
{
    auto *s = static_cast<const Peripheral_RTCSettings *>(object);
    return (Buffer_AddUInt8(out, 1) < 0 || Buffer_AddUInt16(out, s->interval) < 0) ? -1 : 0;
}

json_t *RTC_ToJSON(const void *object)
{
    auto *s = static_cast<const Peripheral_RTCSettings *>(object);
    return json_pack("{s:i}", "interval", (int)s->interval);
}

int RTC_FromJSON(const json_t *object, Buffer *out)
{
    Peripheral_RTCSettings s{};
    // Only the low 16 bits are kept, so 65535 is the largest interval and 65536 would become 0.
    s.interval = (uint16_t)IntegerMember(object, "interval");
    return RTC_Write(&s, out);
}

// Used for types without settings: no function is set, so callers test each pointer before calling
// it.
constexpr Peripheral_Functions s_NoSettings{};

constexpr Peripheral_Functions s_Digital{
    .Init = NewSettings<Peripheral_DigitalSettings>,  // defaults all zero
    .Read = Digital_Read,                               // version 1 only
    .Write = Digital_Write,                             // 34 bytes
    .Work = NoWork,                                     // nothing per pass
    .Dispose = FreeSettings,                            // plain block
    .ToJSON = Digital_ToJSON,                           // "inverted" and the four times
    .FromJSON = Digital_FromJSON,                       // missing times are 0
};

}  // namespace

const Peripheral_Functions Peripheral_TypeFunctions[Peripheral_TypeCount] = {
    s_NoSettings,  // None
    s_NoSettings,  // Data
    s_Digital,     // DigitalInput
    s_Digital,     // DigitalOutput
    s_NoSettings,  // DigitalInternal
    {
        .Init = AnalogInput_Init,          // sensor "None", 0..10 -> 0..100
        .Read = AnalogInput_Read,          // versions 1 to 4
        .Write = AnalogInput_Write,        // version 4
        .Work = NoWork,                    // nothing per pass
        .Dispose = FreeSettings,           // plain block
        .ToJSON = AnalogInput_ToJSON,      // measurement, sensor, unit, linear, filter
        .FromJSON = AnalogInput_FromJSON,  // measurement derived from the sensor
    },
    {
        .Init = AnalogOutput_Init,          // no conversion, 0..100 -> 0..10
        .Read = AnalogOutput_Read,          // versions 1 and 2
        .Write = AnalogOutput_Write,        // version 2
        .Work = NoWork,                     // nothing per pass
        .Dispose = FreeSettings,            // plain block
        .ToJSON = AnalogOutput_ToJSON,      // conversion, unit, linear, filter
        .FromJSON = AnalogOutput_FromJSON,  // linear only for "Linear"
    },
    s_NoSettings,  // AnalogInternal
    s_NoSettings,  // Serial
    {
        .Init = NewSettings<Peripheral_RGBSettings>,  // no fields
        .Read = RGB_Read,                               // version 1 only
        .Write = RGB_Write,                             // 1 byte
        .Work = NoWork,                                 // nothing per pass
        .Dispose = FreeSettings,                        // plain block
        .ToJSON = RGB_ToJSON,                           // empty object
        .FromJSON = RGB_FromJSON,                       // nothing to read
    },
    {
        .Init = NewSettings<Peripheral_RTCSettings>,  // interval 0
        .Read = RTC_Read,                               // version 1 only
        .Write = RTC_Write,                             // 3 bytes
        .Work = NoWork,                                 // nothing per pass
        .Dispose = FreeSettings,                        // plain block
        .ToJSON = RTC_ToJSON,                           // "interval"
        .FromJSON = RTC_FromJSON,                       // missing interval is 0
    },
};

uint8_t Peripheral_Type_FromName(const char *name)
{
    return FromName(name, Peripheral_Type_Names, Peripheral_TypeCount);
}

uint8_t Peripheral_Direction_FromName(const char *name)
{
    return FromName(name, Peripheral_Direction_Names, Peripheral_DirectionCount);
}

uint8_t Peripheral_ComValueType(uint8_t type)
{
    return type < Peripheral_TypeCount ? Peripheral_Type_ComValue[type] : (uint8_t)ComValue_Type_NONE;
}

// Never null: an unknown type gets the empty set, so callers only have to test the single
// functions.
const Peripheral_Functions *Peripheral_FunctionsOf(uint8_t type)
{
    return type < Peripheral_TypeCount ? &Peripheral_TypeFunctions[type] : &s_NoSettings;
}

// ---- record codec ----

int Peripheral_WriteRecord(const Peripheral_Header *header, const void *settings, Buffer *out)
{
    if (!header || !out)
        return -2;
    if (Buffer_AddUInt8(out, Peripheral_RecordVersion) < 0 || Buffer_AddUInt64(out, header->saveTime) < 0 ||
        Buffer_AddUInt8(out, header->type) < 0 || Buffer_AddUInt8(out, header->id) < 0 ||
        Buffer_AddUInt8(out, header->direction) < 0 || Buffer_AddUInt8(out, header->flags) < 0 ||
        AddText(out, header->name, Peripheral_NameLength) < 0 || Buffer_AddUInt32(out, header->logInterval) < 0)
        return -1;
    const Peripheral_Functions *f = Peripheral_FunctionsOf(header->type);
    // The header's type picks the writer, so the settings must be of that type. Without settings
    // the record ends after the header, and a reader then keeps its defaults.
    if (settings && f->Write && f->Write(settings, out) < 0)
        return -1;
    return 0;
}

int Peripheral_ReadHeader(Buffer *in, Peripheral_Header *out)
{
    if (!in || !out)
        return -1;
    // Filled on the side and copied only at the end, so a refused record leaves the caller's
    // header unchanged.
    Peripheral_Header h{};
    uint8_t version = 0;
    if (Buffer_ReadUInt8(in, &version))
        return -1;
    // Version 2 lacks the log interval, which then stays 0. The type byte is not checked here;
    // callers compare it with Peripheral_TypeCount before they apply the record.
    if (version != 2 && version != 3)
        return -2;
    if (Buffer_ReadUInt64(in, &h.saveTime) || Buffer_ReadUInt8(in, &h.type) || Buffer_ReadUInt8(in, &h.id) ||
        Buffer_ReadUInt8(in, &h.direction) || Buffer_ReadUInt8(in, &h.flags))
        return -1;
    if (ReadText(in, h.name, Peripheral_NameLength) < 0)
        return -1;
    if (version == 3 && Buffer_ReadUInt32(in, &h.logInterval))
        return -1;
    *out = h;
    return 0;
}

// ---- the object ----

void Peripheral_Clear(Peripheral *peripheral, Hardware *hardware, uint16_t index, uint8_t role)
{
    *peripheral = Peripheral{};
    // The assignment above drops the settings and point pointers without releasing them, so both
    // have to be disposed of before a used record is cleared.
    peripheral->hardware = hardware;
    peripheral->index = index;
    peripheral->role = role;
    // 0 means still to be sent, 1 a request is under way, 2 in step. The role 1 side begins at 0
    // and so offers its record first; the other side waits at 2.
    peripheral->syncState = role == 1 ? 0 : 2;
}

void Peripheral_DisposeSettings(Peripheral *peripheral)
{
    if (!peripheral || !peripheral->settings)
        return;
    // The header's type selects the release function, so this has to run before the header is
    // replaced.
    const Peripheral_Functions *f = Peripheral_FunctionsOf(peripheral->header.type);
    if (f->Dispose)
        f->Dispose(peripheral->settings);
    else
        WAllocator_Free(peripheral->settings);
    peripheral->settings = nullptr;
}

int Peripheral_SetupType(Peripheral *peripheral, uint8_t type, Buffer *settings)
{
    // Settings of the same type are kept and overwritten in place, so an owner's pointer to them
    // and the timing state of a digital channel survive. The header is not changed here;
    // Peripheral_ApplyRecord does that afterwards.
    if (type != peripheral->header.type)
        Peripheral_DisposeSettings(peripheral);
    const Peripheral_Functions *f = Peripheral_FunctionsOf(type);
    if (f->Init && !peripheral->settings) {
        peripheral->settings = f->Init(peripheral);
        if (!peripheral->settings)
            return -1;
    }
    // An empty buffer is no error and leaves the defaults or the current settings. When the reader
    // refuses, the object stays, perhaps partly overwritten, and -2 is returned.
    if (settings && settings->unread > 0 && peripheral->settings && f->Read &&
        f->Read(peripheral->settings, settings) < 0)
        return -2;
    return 0;
}

int Peripheral_ApplyRecord(Peripheral *peripheral, const Peripheral_Header *header, Buffer *in)
{
    int r = Peripheral_SetupType(peripheral, header->type, in);
    // The settings object now belongs to the header's type, even when its
    // reader refused part of the bytes.
    peripheral->header = *header;
    return r;
}

int Peripheral_SetValue(Peripheral *peripheral, const ComValue *value)
{
    // An unchanged value returns 1 and leaves nextValueTime alone; only a real change resets it.
    if (ComValue_Compare(&peripheral->value, value) == 0)
        return 1;
    peripheral->value = *value;
    peripheral->nextValueTime = 0;
    return 0;
}

int Peripheral_SetRemote(Peripheral *peripheral, const ComValue *value)
{
    peripheral->reported = *value;
    peripheral->hasReported = 1;
    // On the role 1 side an MRSW channel gets its value from the peer, so the report also becomes
    // the value.
    if (peripheral->role == 1 && peripheral->header.direction == Peripheral_Direction_MRSW)
        Peripheral_SetValue(peripheral, value);
    return 0;
}

int Peripheral_GetValue(Peripheral *peripheral, uint8_t type, ComValue *out, int clear)
{
    // The type has to match exactly, no conversion is made. With clear set to 1 the read consumes
    // the report.
    if (peripheral->reported.type != type)
        return -1;
    if (out)
        *out = peripheral->reported;
    if (clear == 1)
        ComValue_Clear(&peripheral->reported);
    return 0;
}

int Peripheral_TakeOwnership(Peripheral *peripheral, void **settings, void *owner)
{
    // Taking it again with the same owner returns 1 and leaves the settings argument untouched;
    // another owner gets -1. While owned, Peripheral_Work no longer copies the virtual point into
    // the value, so the owner drives it.
    if (peripheral->owner == owner)
        return 1;
    if (peripheral->owner)
        return -1;
    peripheral->owner = owner;
    if (settings)
        *settings = peripheral->settings;
    return 0;
}

int Peripheral_ReleaseOwnership(Peripheral *peripheral, void **settings, void *owner)
{
    if (!owner || peripheral->owner != owner)
        return -1;
    peripheral->owner = nullptr;
    if (settings)
        *settings = nullptr;
    return 0;
}

json_t *Peripheral_SettingsToJSON(const Peripheral *peripheral)
{
    const Peripheral_Functions *f = Peripheral_FunctionsOf(peripheral->header.type);
    json_t *object = (f->ToJSON && peripheral->settings) ? f->ToJSON(peripheral->settings) : nullptr;
    // Falls back to an empty object, for types without settings and for a failed pack alike.
    return object ? object : json_object();
}

// ---- conversions ----

float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInputSettings *settings, double raw)
{
    if (!settings || settings->sensor[0] == 0 || strcmp(settings->sensor, "None") == 0)
        return (float)raw;
    if (strcmp(settings->sensor, "Linear") == 0) {
        // The line is not clamped: with 0..10 to 0..100, a raw 2.5 gives 25 and 12 gives 120. An
        // empty input range would divide by zero and returns outMin instead.
        double span = (double)settings->inMax - settings->inMin;
        if (span == 0)
            return settings->outMin;
        return (float)(settings->outMin + ((double)settings->outMax - settings->outMin) * (raw - settings->inMin) / span);
    }
    const SensorCurve *curve = SensorCurve_GetByName(settings->sensor);
    return curve ? SensorCurve_Lookup(curve, (float)raw) : (float)raw;
}

namespace {

// The shared timing rules on an already inverted (or plain) input.
bool ApplyTiming(Peripheral_DigitalSettings *s, bool input, uint64_t now)
{
    // The first call takes the input as it is, without any delay, and starts the clock.
    if (!s->started) {
        s->started = 1;
        s->state = input;
        s->changeTime = now;
        return input;
    }
    uint64_t elapsed = now - s->changeTime;
    bool next = s->state;
    if (s->state) {
        // The maximum wins over the input; 0 switches it off. Example with minOnTime 5000: on at
        // 1000, input off at 3000 gives elapsed 2000 and stays on, and the state drops at 6000.
        // After a forced off, minOffTime sets how long the pause lasts.
        if ((s->maxOnTime && elapsed >= s->maxOnTime) || (!input && elapsed >= s->minOnTime))
            next = false;
    } else {
        if ((s->maxOffTime && elapsed >= s->maxOffTime) || (input && elapsed >= s->minOffTime))
            next = true;
    }
    // changeTime moves only on a change, so repeated calls with the same state let elapsed grow.
    if (next != (bool)s->state) {
        s->state = next;
        s->changeTime = now;
    }
    return next;
}

}  // namespace

bool Peripheral_DigitalInput_Apply(Peripheral_DigitalSettings *settings, bool input, uint64_t now)
{
    if (!settings)
        return input;
    // The input is inverted before the timing, the output after it, so in both directions the on
    // and off times refer to the logical state and not to the inverted one.
    return ApplyTiming(settings, settings->inverted ? !input : input, now);
}

bool Peripheral_DigitalOutput_Apply(Peripheral_DigitalSettings *settings, bool input, uint64_t now)
{
    if (!settings)
        return input;
    bool state = ApplyTiming(settings, input, now);
    return settings->inverted ? !state : state;
}

float Peripheral_AnalogOutput_Convert(const Peripheral_AnalogOutputSettings *settings, double value)
{
    if (!settings || settings->conversion != 1)
        return (float)value;
    // The range may run downwards, so the limits are sorted for the clamp while the formula keeps
    // the signs. With 100..0 to 0..10, the value 25 gives 0 + (25 - 100) * 10 / -100 = 7.5; with
    // 0..100, 150 is clamped to 100 and gives 10.
    double lo = std::fmin(settings->inMin, settings->inMax), hi = std::fmax(settings->inMin, settings->inMax);
    double span = (double)settings->inMax - settings->inMin;
    if (span == 0)
        return settings->outMin;
    double v = std::fmin(std::fmax(value, lo), hi);
    return (float)(settings->outMin + (v - settings->inMin) * ((double)settings->outMax - settings->outMin) / span);
}

// ---- the peripheral of a hardware object ----

namespace {

const char *s_PeripheralTag = "Peripheral";
#define PIO_ERR(...) VLOG(VLOG_ERR, s_PeripheralTag, __VA_ARGS__)

std::string FilePath(const Peripheral *p)
{
    return "/PIO/" + std::to_string(p->index) + ".pio";
}

// Writes the record into a buffer of its own size; 0 or -2.
int BuildRecord(const Peripheral *p, Buffer *out)
{
    // The type's settings size plus 50 for the header, which takes 18 bytes and the name: analog
    // input asks for 106. On success the caller frees the buffer.
    if (Buffer_Allocate(out, Peripheral_Function_FileSize[p->header.type < Peripheral_TypeCount ? p->header.type : 0] +
                                 50,
                        1) != 0)
        return -2;
    if (Peripheral_WriteRecord(&p->header, p->settings, out) != 0) {
        Buffer_Free(out);
        return -2;
    }
    return 0;
}

VirtualDevice *DeviceOf(const Peripheral *p)
{
    return p->hardware ? p->hardware->virtualDevice : nullptr;
}

void DestroyPoint(Peripheral *p)
{
    VirtualDevice *device = DeviceOf(p);
    if (p->point && device) {
        int r = VirtualDevice_DestroyPoint(device, &p->point);
        if (r != 0)
            PIO_ERR("VirtualDevice_DestroyPoint failed: %i", r);
    }
    // Forgotten even when the destroy call failed, so a new point can be made.
    p->point = nullptr;
}

void RefreshHardware(Peripheral *p)
{
    if (p->hardware)
        Hardware_RefreshVirtualData(p->hardware);
}

int SyncCallback(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    auto *p = static_cast<Peripheral *>(user);
    // A request that ends without an answer returns to 0, and Peripheral_Work sends it again. A
    // removed event after a handled answer finds another state and changes nothing.
    if (event == ComMessage_Event_TIMEOUT || (event == ComMessage_Event_REMOVED && p->syncState == 1)) {
        if (p->syncState == 1)
            p->syncState = 0;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || !answer)
        return 0;
    int8_t code = 0;
    if (Buffer_ReadInt8(&answer->body, &code))
        return 0;
    // 0 says the peer took the record, 1 that both have the same save time;
    // Peripheral_MessageReceived shows how the codes are chosen.
    if (code == 0 || code == 1) {
        p->syncState = 2;
    } else if (code < 0) {
        PIO_ERR("Hardware.Peripheral: Sync peripheral response error: %i", code);
        p->syncState = 0;
    } else if (code == 2) {
        // The peer's record is newer and follows the code byte. It replaces the local one, and
        // only a saved copy counts as in step.
        Peripheral_Header h{};
        if (Peripheral_ReadHeader(&answer->body, &h) != 0 || h.type >= Peripheral_TypeCount)
            return 0;
        (void)Peripheral_ApplyRecord(p, &h, &answer->body);
        if (Peripheral_Save(p) == 0) {
            p->syncState = 2;
            (void)Peripheral_SyncVirtualPoint(p);
            RefreshHardware(p);
        } else {
            PIO_ERR("Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save");
        }
    } else {
        PIO_ERR("Hardware.Peripheral: Sync peripheral response unknown code: %i", code);
    }
    return 0;
}

}  // namespace

int Peripheral_Load(Peripheral *p)
{
    HWFS *fs = p->hardware->fs;
    std::string path = FilePath(p);
    int h = HWFS_Open(fs, path.c_str(), "r");
    if (h < 0)
        return -1;
    uint8_t bytes[Peripheral_MaxFileBytes];
    uint32_t size = HWFS_GetSize(fs, h);
    if (size > sizeof bytes)
        size = sizeof bytes;
    int n = size ? HWFS_Read(fs, h, bytes, size) : 0;
    HWFS_Close(fs, h);
    // A short read or an empty file counts as a failed load, and Peripheral_InitializePtr then
    // starts from a fresh record.
    if (n < 0 || (uint32_t)n != size || size == 0)
        return -2;
    Buffer in{};
    Buffer_Set(&in, bytes, size);
    // The buffer only wraps the stack array, so it is not freed, and the write position and counts
    // are set by hand to make the bytes readable.
    in.writePtr = in.memory + size;
    in.written = in.unread = size;
    Peripheral_Header header{};
    if (Peripheral_ReadHeader(&in, &header) != 0)
        return -3;
    if (header.type >= Peripheral_TypeCount) {
        PIO_ERR("Hardware.Peripheral: PIO: %s > Invalid type: %u", path.c_str(), header.type);
        return -4;
    }
    (void)Peripheral_ApplyRecord(p, &header, &in);
    return 0;
}

int Peripheral_Save(Peripheral *p)
{
    Buffer record{};
    // Built before the file is opened, so a record that cannot be built leaves the stored one
    // untouched.
    if (BuildRecord(p, &record) != 0)
        return -2;
    HWFS *fs = p->hardware->fs;
    int h = HWFS_Open(fs, FilePath(p).c_str(), "w");
    int r = -1;
    if (h >= 0) {
        r = HWFS_Write(fs, h, record.memory, record.written) == 0 ? 0 : -1;
        HWFS_Close(fs, h);
    }
    Buffer_Free(&record);
    return r;
}

int Peripheral_InitializePtr(Hardware *hardware, uint16_t index, Peripheral **out)
{
    if (!hardware || !out)
        return -2;
    void *block = WAllocator_Calloc(sizeof(Peripheral));
    if (!block)
        return -1;
    auto *p = new (block) Peripheral{};
    Peripheral_Clear(p, hardware, index, (uint8_t)hardware->role);
    int result = 0;
    // Any load failure, a missing file included, leads to a default record that is saved at once;
    // the result 1 tells the caller it is new.
    if (Peripheral_Load(p) != 0) {
        Peripheral_DisposeSettings(p);
        Peripheral_Clear(p, hardware, index, (uint8_t)hardware->role);
        if (Peripheral_Save(p) != 0) {
            WAllocator_Free(p);
            return -3;
        }
        result = 1;
    }
    (void)Peripheral_SyncVirtualPoint(p);
    if (Hardware_RegisterPeripheral(hardware, p) != 0) {
        // Already listed: the caller sees the list did not grow.
        DestroyPoint(p);
        Peripheral_DisposeSettings(p);
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return result;
}

// The point goes first, while the hardware pointer that leads to its device is still there. The
// hardware object's list is not touched here.
void Peripheral_DisposePtr(Peripheral **holder)
{
    if (!holder || !*holder)
        return;
    Peripheral *p = *holder;
    DestroyPoint(p);
    Peripheral_DisposeSettings(p);
    WAllocator_Free(p);
    *holder = nullptr;
}

int Peripheral_SyncVirtualPoint(Peripheral *p)
{
    if (p->role != 1 || !DeviceOf(p))
        return 0;
    VirtualDevice *device = DeviceOf(p);
    if (!(p->header.flags & Peripheral_FLAG_ENABLED)) {
        DestroyPoint(p);
        return 0;
    }
    const char *unit = "";
    uint8_t t = p->header.type;
    if (p->settings && t == Peripheral_Type_AnalogInput) {
        uint8_t u = static_cast<Peripheral_AnalogInputSettings *>(p->settings)->unit;
        unit = u < Peripheral_UnitCount ? Peripheral_UnitNames[u] : "";
    } else if (p->settings && t == Peripheral_Type_AnalogOutput) {
        uint8_t u = static_cast<Peripheral_AnalogOutputSettings *>(p->settings)->unit;
        unit = u < Peripheral_UnitCount ? Peripheral_UnitNames[u] : "";
    }
    // Name and unit are given to a point when it is made, so a change of either means destroying
    // it and making a new one below. A changed log interval is handled by Peripheral_Configure,
    // which destroys the point itself.
    if (p->point && (strcmp(p->point->name ? p->point->name : "", p->header.name) != 0 ||
                     strcmp(p->point->unit ? p->point->unit : "", unit) != 0))
        DestroyPoint(p);
    if (p->point)
        return 0;
    json_t *definition = json_pack(
        "{s:s, s:i, s:s, s:s, s:s, s:s, s:s, s:b, s:s, s:I}", "name", p->header.name, "direction",
        p->header.direction == Peripheral_Direction_MRSW ? 1 : 0, "type",
        ComValue_Type_ToString(Peripheral_ComValueType(t)), "pulse", "NONE()", "default", "NONE()", "value",
        ComValue_ToString(&p->value), "description", "", "mcp", 0, "unit", unit, "logInterval",
        (json_int_t)p->header.logInterval);
    int r = VirtualDevice_CreatePoint(device, definition, &p->point);
    if (r != 0) {
        PIO_ERR("VirtualDevice_CreatePoint failed: %i", r);
        p->point = nullptr;
        return r;
    }
    return 0;
}

int Peripheral_Work(Peripheral *p, uint64_t now, int maySend)
{
    // While a request is under way nothing else runs for this channel, values included; the
    // callback ends this state.
    if (p->syncState == 1)
        return 1;
    if (p->syncState == 0 && maySend && p->hardware && p->hardware->session) {
        wComSession *session = p->hardware->session;
        ComMessage *m = nullptr;
        if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "Peripheral", -1, &m) == 0 && m) {
            // The body is the 16-bit index and then the full record. A failed step destroys the
            // message, leaves the state at 0 for another try on a later pass and goes on with the
            // normal work.
            if (Buffer_AddUInt16(&m->body, p->index) >= 0 && Peripheral_WriteRecord(&p->header, p->settings, &m->body) == 0 &&
                wComSession_SendMessage(session, m, 1000, 0, SyncCallback, p) == 0) {
                p->syncState = 1;
                return 1;
            }
            wComSession_DestroyMessage(session, m);
        }
    }
    if (!(p->header.flags & Peripheral_FLAG_ENABLED))
        return 0;
    const Peripheral_Functions *f = Peripheral_FunctionsOf(p->header.type);
    if (f->Work && p->settings && f->Work(p->settings, now) != 0)
        return 2;
    if (!p->point) {
        PIO_ERR("Hardware: Peripheral %s has no virtual point", p->header.name);
        return 0;
    }
    if (p->header.direction == Peripheral_Direction_MRSW) {
        // Before the first report there is no remote value to publish.
        if (!p->hasReported)
            return 0;
        ComValue v = p->value;
        // The analog value is converted from the raw report into a copy on each pass, so p->value
        // stays raw and is not converted twice.
        if (p->header.type == Peripheral_Type_AnalogInput && p->settings && ComValue_IsNumber(&p->reported)) {
            ComValue_SetFloat(&v,
                              Peripheral_AnalogInput_Convert(static_cast<Peripheral_AnalogInputSettings *>(p->settings),
                                                             ComValue_ToDouble(&p->reported)),
                              1);
        } else if (p->header.type == Peripheral_Type_DigitalInput && p->settings) {
            // Runs on every pass, even without a new report, because the timing rules need to see
            // time go by.
            ComValue_Clear(&v);
            v.type = ComValue_Type_BOOL;
            v.value.bytes[0] = Peripheral_DigitalInput_Apply(static_cast<Peripheral_DigitalSettings *>(p->settings),
                                                             ComValue_ToBool(&p->value) != 0, now)
                                   ? 1
                                   : 0;
        }
        (void)VirtualPoint_SetValue(p->point, &v);
    } else if (!p->owner) {
        // Without an owner the virtual point sets the channel's value; with one, the owner does.
        ComValue v{};
        if (VirtualPoint_GetValue(p->point, &v) == 0)
            (void)Peripheral_SetValue(p, &v);
    }
    return 0;
}

void Peripheral_MessageReceived(Peripheral *p, ComMessage *message)
{
    Peripheral_Header h{};
    // The body has to stand at the record itself, with the index that Peripheral_Work puts before
    // it already read.
    if (Peripheral_ReadHeader(&message->body, &h) != 0 || h.type >= Peripheral_TypeCount)
        return;
    int8_t code;
    // The later save time wins, and a local record with time 0 accepts any valid one. With a local
    // time of 5000, an incoming 7000 is applied (code 0, or -1 if it cannot be saved), 5000
    // answers 1, and 4000 answers 2 with the local record attached.
    if (h.saveTime > p->header.saveTime || p->header.saveTime == 0) {
        (void)Peripheral_ApplyRecord(p, &h, &message->body);
        if (Peripheral_Save(p) == 0) {
            p->syncState = 2;
            (void)Peripheral_SyncVirtualPoint(p);
            RefreshHardware(p);
            code = 0;
        } else {
            code = -1;
        }
    } else if (h.saveTime == p->header.saveTime) {
        p->syncState = 2;
        code = 1;
    } else {
        code = 2;
    }
    if (message->type != ComMessage_Type_Request || !p->hardware || !p->hardware->session)
        return;
    ComMessage *reply = nullptr;
    if (wComSession_CreateResponseMessage(p->hardware->session, -1, message, &reply) != 0 || !reply) {
        PIO_ERR("Hardware.Peripheral: Sync: Failed to create response message");
        return;
    }
    (void)Buffer_AddInt8(&reply->body, code);
    if (code == 2)
        (void)Peripheral_WriteRecord(&p->header, p->settings, &reply->body);
    if (wComSession_SendMessage(p->hardware->session, reply, 0, 0, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(p->hardware->session, reply);
}

int Peripheral_Configure(Peripheral *p, const json_t *entry)
{
    // Members missing from the entry keep their current values, and the type cannot be changed
    // here.
    const char *name = json_string_value(json_object_get(entry, "name"));
    if (name) {
        strncpy(p->header.name, name, Peripheral_NameLength);
        p->header.name[Peripheral_NameLength] = 0;
    }
    const char *direction = json_string_value(json_object_get(entry, "direction"));
    if (direction)
        p->header.direction = Peripheral_Direction_FromName(direction);
    json_t *enabled = json_object_get(entry, "enabled");
    if (enabled) {
        bool on = json_is_true(enabled) || (json_is_integer(enabled) && json_integer_value(enabled) != 0);
        p->header.flags = on ? (p->header.flags | Peripheral_FLAG_ENABLED) : (p->header.flags & ~Peripheral_FLAG_ENABLED);
    }
    json_t *interval = json_object_get(entry, "logInterval");
    if (json_is_integer(interval) && (uint32_t)json_integer_value(interval) != p->header.logInterval) {
        p->header.logInterval = (uint32_t)json_integer_value(interval);
        // The interval is part of the point's definition, so the point is dropped and made again
        // by the sync below.
        DestroyPoint(p);
    }
    json_t *settings = json_object_get(entry, "settings");
    const Peripheral_Functions *f = Peripheral_FunctionsOf(p->header.type);
    if (json_is_object(settings) && f->FromJSON) {
        Buffer bin{};
        if (Buffer_Allocate(&bin, 64, 1) == 0) {
            // The JSON becomes a binary block, at most 56 bytes, and is read back into the
            // existing settings. FromJSON starts from a fresh object, so members missing from a
            // given "settings" object return to their defaults and do not keep the current value.
            if (f->FromJSON(settings, &bin) == 0)
                (void)Peripheral_SetupType(p, p->header.type, &bin);
            Buffer_Free(&bin);
        }
    }
    (void)Peripheral_SyncVirtualPoint(p);
    // A fresh save time makes this record win over an older one at the peer, and state 0 has
    // Peripheral_Work send it. The time has to be set before the save, or the file would hold the
    // old one. If the save fails, the changes stay in memory and -1 is returned.
    p->header.saveTime = SystemTimeMS(nullptr);
    p->syncState = 0;
    return Peripheral_Save(p) == 0 ? 0 : -1;
}
