// HardwareBlocks: the six hardware I/O block types and their common binding
// to a peripheral of the hardware object.

#include "Libs/Hardware/HardwareBlocks.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/Logics/Blocks/BlockTerminals.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char *B = LogicBlock_BOOL;
constexpr const char *D = LogicBlock_DEC;
constexpr const char *S = LogicBlock_STRING;

// These rows map block type numbers to their initializers. LogicBlockTypes_Provide and
// LogicBlockTypes_Withdraw are both handed this same array, so it has to be one object that lives
// from the first call to the second.
const LogicBlockTypeProvision s_Rows[] = {
    {101, Logics_DigitalInput_Initialize},  {102, Logics_AnalogInput_Initialize},
    {103, Logics_DigitalOutput_Initialize}, {104, Logics_AnalogOutput_Initialize},
    {105, Logics_RGB_Initialize},           {106, Logics_InternalDigtalOutput_Initialize},
};

// ---- binding ----

enum BindResult { kBound = 1, kNoHardware = -1, kNoPeripheral = -2, kRefused = -3 };

// Whether the bound peripheral is still the one this block took: still
// listed on the live hardware object and still owned by the block.
bool StillBound(const HardwareBlockBinding *b, const void *owner)
{
    // The order of the tests matters. A peripheral may have been dropped from the list since the
    // last pass, so its pointer is first only compared, against the live hardware object and its
    // list, and is dereferenced for the owner test only once the list is known to hold it.
    Hardware *hw = g_Hardware;
    return b->peripheral && hw && b->hardware == hw &&
           LinkedList_IndexOf(&hw->peripherals, b->peripheral) >= 0 && b->peripheral->owner == owner;
}

// Finds and takes the peripheral (by type, id and direction, or by name).
int Bind(HardwareBlockBinding *b, void *owner, uint8_t type, uint8_t id, uint8_t direction, const char *name)
{
    // Work functions call this on each pass, so a binding that still holds returns at once. A
    // stale one is simply cleared, without releasing ownership, because the peripheral it points
    // to may no longer exist.
    if (b->peripheral && StillBound(b, owner))
        return kBound;
    *b = {};
    Hardware *hw = g_Hardware;
    if (!hw)
        return kNoHardware;
    // A name takes precedence: when one is given, type, id and direction are ignored, which is why
    // callers that search by name can pass zeros for them.
    Peripheral *p = name ? Hardware_SearchPeripheralByName(hw, name) : Hardware_SearchPeripheral(hw, type, id, direction);
    if (!p)
        return kNoPeripheral;
    // The binding is filled in only after ownership was granted. On refusal it stays empty, so the
    // next pass searches and asks again, and a block can pick up the peripheral once its other
    // owner lets go.
    if (Peripheral_TakeOwnership(p, nullptr, owner) < 0)
        return kRefused;
    b->peripheral = p;
    b->hardware = hw;
    return kBound;
}

void Unbind(HardwareBlockBinding *b, void *owner)
{
    // Ownership is given back only if this block still holds it. A peripheral that is gone or has
    // another owner is left untouched, and the binding is emptied in either case.
    if (StillBound(b, owner))
        (void)Peripheral_ReleaseOwnership(b->peripheral, nullptr, owner);
    *b = {};
}

uint32_t Channel(LogicBlock *block, uint32_t fallback)
{
    // The result of the read is dropped, so the fallback must already be in the variable: it is
    // what the block gets when the read stores nothing.
    uint32_t channel = fallback;
    (void)LogicBlock_GetConstant_ENUM(block, "Channel", &channel);
    return channel;
}

// The reported value when it has that type.
bool Reported(Peripheral *p, uint8_t type, ComValue *out)
{
    return Peripheral_GetValue(p, type, out, 0) == 0;
}

// A zeroed instance with the block's operations and its "Channel" (default
// given), or none without memory.
template <typename T>
T *NewBlock(LogicBlock *block, LogicBlock_GetInputPtrFunction in, LogicBlock_GetOutputPtrFunction out,
            LogicBlock_WorkFunction work, LogicBlock_DisposeFunction dispose, uint32_t defaultChannel)
{
    // The channel is read only after the instance exists, so a failed allocation returns none
    // without touching the block's constants.
    auto *t = static_cast<T *>(BlockTerminals_NewInstance(block, sizeof(T), in, out, work, dispose));
    if (t)
        t->channel = Channel(block, defaultChannel);
    return t;
}
// The macro pastes the block name into the type and its four functions, so a new block must follow
// the same naming. It also expects a variable called block in the function that uses it.
#define HARDWARE_BLOCK_NEW(Name, defaultChannel)                                                         \
    NewBlock<Logics_##Name>(block, Logics_##Name##_GetInputPtr, Logics_##Name##_GetOutputPtr,             \
                            Logics_##Name##_Work, Logics_##Name##_Dispose, defaultChannel)

// ---- digital and analog outputs share their pass ----

template <typename T>
void OutputPass(T *o, uint8_t type, const char *name, int refusedKeepsAll, void (*write)(T *, Peripheral *))
{
    // Each failure leaves a different trace. Without hardware, an output found by type and channel
    // raises its error but keeps its last feedback. A refusal leaves all outputs as they were if
    // refusedKeepsAll is set. Any other failure, including missing hardware for an output found by
    // name, sets feedback to 0 and raises the error. Only a bound peripheral reaches the write
    // function.
    int r = Bind(&o->bound, o, type, (uint8_t)(o->channel & 0xFF), Peripheral_Direction_MWSR, name);
    if (r == kNoHardware && !name) {
        o->overriden = 0;
        o->error = 1;
        return;
    }
    if (r == kRefused && refusedKeepsAll)
        return;
    if (r != kBound) {
        o->feedback = 0;
        o->error = 1;
        return;
    }
    write(o, o->bound.peripheral);
}

// The feedback is taken from the peripheral's reported value, not from the input just written, so
// the two can differ. The result of the write is ignored: error depends only on whether a reported
// value of type BOOL is there.
void WriteDigital(Logics_DigitalOutput *o, Peripheral *p)
{
    ComValue v{};
    v.type = ComValue_Type_BOOL;
    v.size = 1;
    v.value.boolean = LogicBlock_ReadBool(o->input, 0) ? 1 : 0;
    (void)Peripheral_SetValue(p, &v);
    ComValue reported{};
    if (Reported(p, ComValue_Type_BOOL, &reported)) {
        o->feedback = reported.value.boolean ? 1 : 0;
        o->error = 0;
    } else {
        o->feedback = 0;
        o->error = 1;
    }
}

// Works like WriteDigital, but with a float. The input is narrowed from double, so the feedback
// can differ from it slightly through rounding alone.
void WriteAnalog(Logics_AnalogOutput *o, Peripheral *p)
{
    ComValue v{};
    ComValue_SetFloat(&v, (float)LogicBlock_ReadDec(o->input, 0.0), 1);
    (void)Peripheral_SetValue(p, &v);
    ComValue reported{};
    if (Reported(p, ComValue_Type_FLOAT, &reported)) {
        o->feedback = reported.value.f;
        o->error = 0;
    } else {
        o->feedback = 0;
        o->error = 1;
    }
}

template <typename T>
void DisposeBound(void *instance)
{
    auto *t = static_cast<T *>(instance);
    if (!t)
        return;
    // Unbinding has to come before the free. The instance address is the owner mark on the
    // peripheral, and a later block allocated at the same address would otherwise pass for its
    // owner.
    Unbind(&t->bound, t);
    WAllocator_Free(t);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII text.
    c = (char)tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "#rrggbb..." gives its three bytes; any other text gives 0, 0, 0.
void ParseColor(const char *text, uint8_t rgb[3])
{
    rgb[0] = rgb[1] = rgb[2] = 0;
    // The text needs at least seven characters, the # and six digits. Anything after those is
    // ignored, so "#FF800012" reads the same as "#FF8000".
    if (!text || text[0] != '#' || strlen(text) <= 6)
        return;
    // The bytes are collected aside and copied only when all six digits are valid. "#1234G0"
    // therefore gives 0, 0, 0 and not a half-parsed 18, 52, 0.
    uint8_t bytes[3];
    for (int i = 0; i < 3; i++) {
        int hi = HexDigit(text[1 + 2 * i]), lo = HexDigit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0)
            return;
        // For "#FF8000" the pairs give 15 * 16 + 15 = 255, 8 * 16 + 0 = 128 and 0.
        bytes[i] = (uint8_t)(hi * 16 + lo);
    }
    memcpy(rgb, bytes, 3);
}

double Clamp(double v, double low, double high)
{
    return v < low ? low : (v > high ? high : v);
}

// ---- terminals ----

const BlockTerminal s_DigitalInputOut[] = {
    {B, "Output", offsetof(Logics_DigitalInput, output)},
    {B, "Overriden", offsetof(Logics_DigitalInput, overriden)},
    {B, "Error", offsetof(Logics_DigitalInput, error)},
};
const BlockTerminal s_AnalogInputOut[] = {
    {D, "Output", offsetof(Logics_AnalogInput, output)},
    {D, "Raw", offsetof(Logics_AnalogInput, raw)},
    {B, "Overriden", offsetof(Logics_AnalogInput, overriden)},
    {B, "Error", offsetof(Logics_AnalogInput, error)},
};
// This table and the next also serve InternalDigtalOutput. That works because it is the same type
// as Logics_DigitalOutput under a second name, as passing WriteDigital for both without a cast
// requires. If the two are ever split, the offsets here no longer cover both.
const BlockTerminal s_DigitalOutputIn[] = {{B, "Input", offsetof(Logics_DigitalOutput, input)}};
const BlockTerminal s_DigitalOutputOut[] = {
    {B, "Feedback", offsetof(Logics_DigitalOutput, feedback)},
    {B, "Overriden", offsetof(Logics_DigitalOutput, overriden)},
    {B, "Error", offsetof(Logics_DigitalOutput, error)},
};
const BlockTerminal s_AnalogOutputIn[] = {{D, "Input", offsetof(Logics_AnalogOutput, input)}};
const BlockTerminal s_AnalogOutputOut[] = {
    {D, "Feedback", offsetof(Logics_AnalogOutput, feedback)},
    {B, "Overriden", offsetof(Logics_AnalogOutput, overriden)},
    {B, "Error", offsetof(Logics_AnalogOutput, error)},
};
// The terminals give the offsets of input pointers, not of values. The four colours are
// consecutive elements of colorIn, so Color_LED1 is colorIn[0] and Color_LED4 is colorIn[3].
const BlockTerminal s_RGBIn[] = {
    {B, "Activate", offsetof(Logics_RGB, activate)},
    {D, "Effect", offsetof(Logics_RGB, effectIn)},
    {D, "Speed", offsetof(Logics_RGB, speedIn)},
    {D, "Brightness", offsetof(Logics_RGB, brightnessIn)},
    {S, "Color_LED1", offsetof(Logics_RGB, colorIn) + 0 * sizeof(void *)},
    {S, "Color_LED2", offsetof(Logics_RGB, colorIn) + 1 * sizeof(void *)},
    {S, "Color_LED3", offsetof(Logics_RGB, colorIn) + 2 * sizeof(void *)},
    {S, "Color_LED4", offsetof(Logics_RGB, colorIn) + 3 * sizeof(void *)},
};

}  // namespace

// A block without inputs (or outputs) serves none.
#define HARDWARE_BLOCK_NO_INPUTS(Name)                                                               \
    int Logics_##Name##_GetInputPtr(void *, const char *, const char *, void ***) { return 0; }      \
    int Logics_##Name##_GetOutputPtr(void *instance, const char *type, const char *name, void **out) \
    {                                                                                                \
        return BlockTerminals_Serve(instance, s_##Name##Out, type, name, out);                       \
    }

// ---- registration ---------------------------------------------------------------------------------

int HardwareBlocks_Initialize(void)
{
    return LogicBlockTypes_Provide(s_Rows, sizeof s_Rows / sizeof s_Rows[0]);
}

void HardwareBlocks_Dispose(void)
{
    LogicBlockTypes_Withdraw(s_Rows);
}

// ---- conversions ----------------------------------------------------------------------------------

uint8_t Logics_AIN_STYPE_TO_MTYPE(uint32_t sensorType)
{
    // The sensor type is the index, and a type past the table gives mode 0. The limit of 22 is
    // repeated in Logics_AnalogInput_Initialize, so both must change if the table grows.
    static const uint8_t kMode[22] = {0, 1, 2, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return sensorType < 22 ? kMode[sensorType] : 0;
}

double Logics_AnalogInput_Convert(uint32_t sensorType, double raw)
{
    // Only types 3, 5, 6 and 7 are converted; any other type returns the raw value unchanged.
    switch (sensorType) {
    case 3:
    case 7: {
        // The curve is looked up by name on each call, so no pointer to it is kept between passes.
        // Without a curve the raw value is passed through.
        const SensorCurve *curve = SensorCurve_GetByName(sensorType == 3 ? "PT1000" : "NI1000LG");
        return curve ? (double)SensorCurve_Lookup(curve, (float)raw) : raw;
    }
    case 5:
        // The range 0 to 10 is scaled to 0 to 50, so a raw 2.5 gives 12.5. Type 6 below scales it
        // to 0 to 100, giving 25.
        return (double)((float)raw * 50.0f / 10.0f);
    case 6:
        return (double)((float)raw * 100.0f / 10.0f);
    default:
        return raw;
    }
}

void Logics_RGB_BuildValue(uint8_t active, uint32_t effect, double speed, double brightness,
                           const char *const colors[Logics_RGB_LEDS], uint8_t out[Logics_RGB_VALUE_BYTES])
{
    // An inactive light is sent as all zeros, with effect, speed, brightness and colours cleared
    // together. Otherwise byte 0 holds the effect, bytes 1 and 2 the speed, byte 3 the brightness,
    // and three colour bytes for each LED follow.
    memset(out, 0, Logics_RGB_VALUE_BYTES);
    if (!active)
        return;
    out[0] = (uint8_t)effect;
    // Clamping to 60 keeps the product at 60000 or less, which fits 16 bits. The high byte goes
    // first: a speed of 1.5 becomes 1500, sent as 5 and 220.
    uint16_t speedMs = (uint16_t)(Clamp(speed, 0, 60) * 1000.0);
    out[1] = (uint8_t)(speedMs >> 8);
    out[2] = (uint8_t)(speedMs & 0xFF);
    // Percent is scaled to a byte and the fraction cut off, so 100 gives 255 and 50 gives 127.
    out[3] = (uint8_t)(Clamp(brightness, 0, 100) / 100.0 * 255.0);
    // LED i starts at byte 4 + 3 * i, so the fourth one fills bytes 13 to 15. A colour that cannot
    // be parsed leaves its LED at 0, 0, 0.
    for (int i = 0; i < Logics_RGB_LEDS; i++)
        ParseColor(colors[i], out + 4 + 3 * i);
}

// ---- DigitalInput (101) ------------------------------------------------------------------------------

HARDWARE_BLOCK_NO_INPUTS(DigitalInput)

void Logics_DigitalInput_Work(void *instance, double, int32_t)
{
    auto *d = static_cast<Logics_DigitalInput *>(instance);
    int r = Bind(&d->bound, d, Peripheral_Type_DigitalInput, (uint8_t)(d->channel & 0xFF), Peripheral_Direction_MRSW,
                 nullptr);
    d->overriden = 0;
    // When another owner holds the input, only the error is raised and the last output stays. A
    // missing peripheral or reported value sets the output to 0 instead.
    if (r == kRefused) {
        d->error = 1;
        return;
    }
    ComValue v{};
    // The binding is tested first because its peripheral pointer is null unless Bind succeeded.
    if (r == kBound && Reported(d->bound.peripheral, ComValue_Type_BOOL, &v)) {
        d->output = v.value.boolean ? 1 : 0;
        d->error = 0;
    } else {
        d->output = 0;
        d->error = 1;
    }
}

void Logics_DigitalInput_Dispose(void *instance)
{
    DisposeBound<Logics_DigitalInput>(instance);
}

int Logics_DigitalInput_Initialize(LogicBlock *block, void **instance)
{
    auto *d = HARDWARE_BLOCK_NEW(DigitalInput, 0);
    // On failure the caller's instance pointer is left unwritten; only a return of 0 means it was
    // set.
    if (!d)
        return -1;
    *instance = d;
    return 0;
}

// ---- AnalogInput (102) ----------------------------------------------------------------------------------

HARDWARE_BLOCK_NO_INPUTS(AnalogInput)

void Logics_AnalogInput_Work(void *instance, double, int32_t)
{
    auto *a = static_cast<Logics_AnalogInput *>(instance);
    // 1.
    int r = Bind(&a->bound, a, Peripheral_Type_AnalogInput, (uint8_t)(a->channel & 0xFF), Peripheral_Direction_MRSW,
                 nullptr);
    // As with the digital input, a refusal keeps the last output and raw value and raises the
    // error, while the other binding failures reset both to 0.
    if (r == kRefused) {
        a->error = 1;
        return;
    }
    if (r != kBound) {
        a->output = a->raw = 0;
        a->error = 1;
        return;
    }
    Peripheral *p = a->bound.peripheral;
    // 2. The microcontroller has to measure what the sensor gives.
    auto *settings = p->header.type == Peripheral_Type_AnalogInput
                         ? static_cast<Peripheral_AnalogInputSettings *>(p->settings)
                         : nullptr;
    const uint8_t mode = Logics_AIN_STYPE_TO_MTYPE(a->sensorType);
    // The comparison limits saving to passes where the mode really differs; without it the
    // settings would be written on each pass. The save time is stamped before Peripheral_Save
    // runs, and the sync state is cleared afterwards.
    if (settings && settings->measurement != mode) {
        settings->measurement = mode;
        p->header.saveTime = SystemTimeMS(nullptr);
        (void)Peripheral_Save(p);
        p->syncState = 0;
    }
    // 3.
    if (p->reported.type != ComValue_Type_NONE && ComValue_IsNumber(&p->reported)) {
        // Any numeric type is accepted here, unlike in the other blocks, which ask for one fixed
        // type. Raw keeps the reported number and output the converted one: a reported 2.5 with
        // sensor type 6 gives raw 2.5 and output 25.
        a->raw = ComValue_ToDouble(&p->reported);
        a->output = Logics_AnalogInput_Convert(a->sensorType, a->raw);
        a->error = 0;
    } else {
        a->output = a->raw = 0;
        a->error = 1;
    }
}

void Logics_AnalogInput_Dispose(void *instance)
{
    DisposeBound<Logics_AnalogInput>(instance);
}

int Logics_AnalogInput_Initialize(LogicBlock *block, void **instance)
{
    auto *a = HARDWARE_BLOCK_NEW(AnalogInput, 0);
    if (!a)
        return -1;
    uint32_t sensor = 0;
    (void)LogicBlock_GetConstant_ENUM(block, "SensorType", &sensor);
    // An unknown sensor type falls back to 0, which selects mode 0 and leaves the value
    // unconverted.
    a->sensorType = sensor < 22 ? sensor : 0;
    *instance = a;
    return 0;
}

// ---- DigitalOutput (103) ---------------------------------------------------------------------------------

BLOCK_TERMINALS_SERVE(DigitalOutput, s_DigitalOutputIn, s_DigitalOutputOut)

void Logics_DigitalOutput_Work(void *instance, double, int32_t)
{
    // With no name given, the peripheral is found by type and channel, and the 0 makes a refusal
    // clear the feedback like other failures.
    OutputPass<Logics_DigitalOutput>(static_cast<Logics_DigitalOutput *>(instance), Peripheral_Type_DigitalOutput,
                                     nullptr, 0, WriteDigital);
}

void Logics_DigitalOutput_Dispose(void *instance)
{
    DisposeBound<Logics_DigitalOutput>(instance);
}

int Logics_DigitalOutput_Initialize(LogicBlock *block, void **instance)
{
    auto *o = HARDWARE_BLOCK_NEW(DigitalOutput, 0);
    if (!o)
        return -1;
    *instance = o;
    return 0;
}

// ---- AnalogOutput (104) ---------------------------------------------------------------------------------

BLOCK_TERMINALS_SERVE(AnalogOutput, s_AnalogOutputIn, s_AnalogOutputOut)

void Logics_AnalogOutput_Work(void *instance, double, int32_t)
{
    OutputPass<Logics_AnalogOutput>(static_cast<Logics_AnalogOutput *>(instance), Peripheral_Type_AnalogOutput,
                                    nullptr, 0, WriteAnalog);
}

void Logics_AnalogOutput_Dispose(void *instance)
{
    DisposeBound<Logics_AnalogOutput>(instance);
}

int Logics_AnalogOutput_Initialize(LogicBlock *block, void **instance)
{
    auto *o = HARDWARE_BLOCK_NEW(AnalogOutput, 0);
    if (!o)
        return -1;
    *instance = o;
    return 0;
}

// ---- InternalDigtalOutput (106) -----------------------------------------------------------------------------

BLOCK_TERMINALS_SERVE(InternalDigtalOutput, s_DigitalOutputIn, s_DigitalOutputOut)

void Logics_InternalDigtalOutput_Work(void *instance, double, int32_t)
{
    auto *o = static_cast<Logics_InternalDigtalOutput *>(instance);
    // Channel 1 is the only one this block has, and also its default. Any other channel reports an
    // error without trying to bind.
    if (o->channel != 1) {
        o->feedback = 0;
        o->error = 1;
        return;
    }
    // The output is found by its name, so type 0 plays no part in the search. The 1 makes a
    // refused binding keep feedback and error as they were.
    OutputPass<Logics_InternalDigtalOutput>(o, 0, "INT/A5V_OUT_ENABLE", 1, WriteDigital);
}

void Logics_InternalDigtalOutput_Dispose(void *instance)
{
    DisposeBound<Logics_InternalDigtalOutput>(instance);
}

int Logics_InternalDigtalOutput_Initialize(LogicBlock *block, void **instance)
{
    auto *o = HARDWARE_BLOCK_NEW(InternalDigtalOutput, 1);
    if (!o)
        return -1;
    *instance = o;
    return 0;
}

// ---- RGB (105) --------------------------------------------------------------------------------------------

int Logics_RGB_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    // Unlike an output, an input is served as the address of its pointer slot, so the caller can
    // set where the block reads from.
    return BlockTerminals_ServeSlot(instance, s_RGBIn, type, name, slot);
}

int Logics_RGB_GetOutputPtr(void *, const char *, const char *, void **)
{
    return 0;
}

void Logics_RGB_Work(void *instance, double, int32_t)
{
    auto *g = static_cast<Logics_RGB *>(instance);
    // This block has no outputs, so it cannot report an error: without hardware, with a channel
    // above 1 or without a binding, the pass just ends and nothing is written.
    if (!g_Hardware || g->channel > 1)
        return;
    if (Bind(&g->bound, g, 0, 0, 0, g->channel == 0 ? "INT/Logo" : "INT/Knob") != kBound)
        return;
    // 1. and 2.
    uint8_t active = LogicBlock_ReadBool(g->activate, 1);
    // A connected input overwrites the configured effect, speed or brightness in the instance; one
    // that is not connected leaves the stored value in force.
    if (g->effectIn) {
        double e = LogicBlock_ReadDec(g->effectIn, 0);
        // The limits are applied before the cast because converting a double outside the range of
        // uint32_t is undefined. So -3 and NaN give 0, and 5000000000 gives 0xFFFFFFFF.
        g->effect = e > 0 ? (e < 4294967295.0 ? (uint32_t)e : 0xFFFFFFFFu) : 0;
    }
    // The current speed is passed as the fallback, and brightness below is read the same way.
    if (g->speedIn)
        g->speed = LogicBlock_ReadDec(g->speedIn, g->speed);
    if (g->brightnessIn)
        g->brightness = LogicBlock_ReadDec(g->brightnessIn, g->brightness);
    // The clamped values are stored back, so what the next pass starts from is already in range.
    g->speed = Clamp(g->speed, 0, 60);
    g->brightness = Clamp(g->brightness, 0, 100);
    // 3.
    const char *colors[Logics_RGB_LEDS];
    // A connected colour input replaces the configured colour even when it yields empty text,
    // which then parses to 0, 0, 0.
    for (int i = 0; i < Logics_RGB_LEDS; i++)
        colors[i] = g->colorIn[i] ? LogicBlock_ReadText(g->colorIn[i], "") : g->color[i];
    // 4.
    ComValue v{};
    v.type = ComValue_Type_BUFFER;
    v.size = Logics_RGB_VALUE_BYTES;
    Logics_RGB_BuildValue(active, g->effect, g->speed, g->brightness, colors, v.value.buffer);
    (void)Peripheral_SetValue(g->bound.peripheral, &v);
}

void Logics_RGB_Dispose(void *instance)
{
    DisposeBound<Logics_RGB>(instance);
}

int Logics_RGB_Initialize(LogicBlock *block, void **instance)
{
    auto *g = HARDWARE_BLOCK_NEW(RGB, 0);
    if (!g)
        return -1;
    // The defaults go in before the constants are read, since the read results are ignored and a
    // missing constant has to leave a usable value.
    g->effect = 1;
    g->speed = 1.0;
    g->brightness = 100.0;
    (void)LogicBlock_GetConstant_ENUM(block, "Effect", &g->effect);
    (void)LogicBlock_GetConstant_WLDEC(block, "Speed", &g->speed);
    (void)LogicBlock_GetConstant_WLDEC(block, "Brightness", &g->brightness);
    for (int i = 0; i < Logics_RGB_LEDS; i++) {
        char name[16];
        // The constants count from 1 while the array counts from 0, and they share their names
        // with the colour input terminals.
        snprintf(name, sizeof name, "Color_LED%d", i + 1);
        const char *text = nullptr;
        // The text is copied into the instance, cut to the size of the field, so the block does
        // not depend on the constant's string afterwards.
        if (LogicBlock_GetConstant_STRING(block, name, &text) && text)
            snprintf(g->color[i], sizeof g->color[i], "%s", text);
    }
    *instance = g;
    return 0;
}
