// Counters: counting, filtering and scaling blocks (see Counters.h).
#include "Libs/Logics/Blocks/Counters/Counters.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/WAllocator.h"

namespace {

// Counts pulses, integrates, limits, smooths, averages and scales numbers, and generates a sine.
// The blocks share one life: Initialize makes the instance with its callbacks and loads constants,
// Work reads the linked inputs and updates output fields in the instance, and Dispose releases it.
// The port tables connect names to those fields, so Work leaves its results in place and returns
// nothing. State between passes lives in the instance, and time-based blocks read a lastPass of 0
// as "not started". PulseCounter, InstantaneousCounter and AnalogFilter also carry their output
// through the block's storage.
void Free(void *instance)
{
    WAllocator_Free(instance);
}

// The result code is ignored: v starts as the fallback, so the fallback stands whenever the getter
// writes nothing.
double Constant(LogicBlock *block, const char *name, double fallback)
{
    double v = fallback;
    (void)LogicBlock_GetConstant_WLDEC(block, name, &v);
    return v;
}

// The stored "output" when the storage holds a number there, else 0.
double StoredOutput(LogicBlock *block)
{
    json_t *v = nullptr;
    // Both tests are needed, since a stored text or null is found successfully and still is no
    // number.
    if (LogicBlock_GetStorageValue(block, "output", &v) == 0 && json_is_number(v))
        return json_number_value(v);
    return 0.0;
}

// Writes "output" unless the storage already holds that number; the periodic
// save writes the file. A value that is not finite cannot be stored.
void StoreOutput(LogicBlock *block, double value)
{
    json_t *v = nullptr;
    // An unchanged value ends here, which lets callers store on passes where nothing moved. NaN
    // equals nothing, so it falls through to the finite test below.
    if (LogicBlock_GetStorageValue(block, "output", &v) == 0 && json_is_number(v) && json_number_value(v) == value)
        return;
    // Infinity and NaN are dropped silently, and the storage keeps the last finite number.
    if (std::isfinite(value))
        (void)LogicBlock_SetStorage_WLDEC(block, "output", value, 0);
}

// ---- PulseCounter -------------------------------------------------------------------------------

struct PulseCounter {
    // Kept because StoreOutput reaches the storage through the block.
    LogicBlock *block;
    void *input;
    void *reset;
    double factor;
    // Zero or a negative value switches the automatic reset off.
    double autoResetAt;
    double output;
    // Input level at the last counted change, 0 or 1. Comparing with it turns a level into edges.
    uint8_t lastInput;
};

// Name and type here are the lookup key for a port, so renaming an entry breaks the links that use
// the old name.
const LogicBlockPort kPulseCounterIn[] = {
    LOGIC_BLOCK_PORT(PulseCounter, BOOL, "Input", input),
    LOGIC_BLOCK_PORT(PulseCounter, BOOL, "Reset", reset),
};
const LogicBlockPort kPulseCounterOut[] = {LOGIC_BLOCK_PORT(PulseCounter, DEC, "Output", output)};

}  // namespace

// Input lookup yields the slot field itself, so a link can be put into it. Output lookup yields
// the address of the value that Work updates.
int Logics_PulseCounter_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kPulseCounterIn, instance, type, name, slot);
}

int Logics_PulseCounter_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kPulseCounterOut, instance, type, name, out);
}

// Adds Factor on a rising edge of Input; a level that stays high counts once. With Factor 0.5 and
// AutoResetAt 1, the first rise gives 0.5 and the second reaches 1.0 and returns the output to 0.
void Logics_PulseCounter_Work(void *instance, double, int32_t)
{
    PulseCounter *c = static_cast<PulseCounter *>(instance);
    if (!c->input)
        return;
    // 1. A held reset keeps the last input, so a rise during it counts after.
    if (c->reset && LogicBlock_ReadBool(c->reset, 0) == 1) {
        // Without this test a held reset would go to the storage on every pass.
        if (c->output != 0.0) {
            c->output = 0.0;
            StoreOutput(c->block, c->output);
        }
        // Leaves before lastInput is updated. A rise that is still high at release counts then,
        // while a pulse that rose and fell within the reset is lost.
        return;
    }
    // 2.
    const uint8_t in = LogicBlock_ReadBool(c->input, 0) == 1 ? 1 : 0;
    if (in == c->lastInput)
        return;
    // Falls are recorded too; otherwise the next rise would look like no change.
    c->lastInput = in;
    if (in) {
        c->output += c->factor;
        // The excess is dropped, not carried over: with Factor 3 and a limit of 10 the output goes
        // 3, 6, 9, and then 12 becomes 0.
        if (c->autoResetAt > 0.0 && c->output >= c->autoResetAt)
            c->output = 0.0;
    }
    // Also reached on a falling edge, where the output is unchanged and StoreOutput finds the same
    // number.
    StoreOutput(c->block, c->output);
}

void Logics_PulseCounter_Dispose(void *instance)
{
    Free(instance);
}

int Logics_PulseCounter_Initialize(LogicBlock *block, void **instance)
{
    PulseCounter *c = LogicBlockPort_Make<PulseCounter>(block, instance, Logics_PulseCounter_GetInputPtr,
                                         Logics_PulseCounter_GetOutputPtr, Logics_PulseCounter_Work,
                                         Logics_PulseCounter_Dispose);
    if (!c)
        return -1;
    c->factor = Constant(block, "Factor", 1.0);
    c->autoResetAt = Constant(block, "AutoResetAt", 0.0);
    // Counting goes on from the stored value. Later passes only add to this or set it to 0.
    c->output = StoredOutput(block);
    return 0;
}

// ---- InstantaneousCounter -----------------------------------------------------------------------

namespace {

// Integrates Value over time, in the way an energy total is made from a power reading.
struct InstantaneousCounter {
    LogicBlock *block;
    void *enable;
    void *value;
    void *factorIn;
    void *reset;
    // Seconds over which a constant Value adds up to itself once. The default 3600 turns a rate
    // per hour into an amount.
    double timeframe;
    // Starts as the constant and is overwritten by a linked Factor input, whose last reading then
    // serves as the default.
    double factor;
    double output;
    // Time of the previous pass. Initialize does not set it, so the first-pass test in Work needs
    // the instance to start at 0.
    double lastPass;
};

const LogicBlockPort kInstantaneousIn[] = {
    LOGIC_BLOCK_PORT(InstantaneousCounter, BOOL, "Enable", enable),
    LOGIC_BLOCK_PORT(InstantaneousCounter, DEC, "Value", value),
    LOGIC_BLOCK_PORT(InstantaneousCounter, DEC, "Factor", factorIn),
    LOGIC_BLOCK_PORT(InstantaneousCounter, BOOL, "Reset", reset),
};
const LogicBlockPort kInstantaneousOut[] = {LOGIC_BLOCK_PORT(InstantaneousCounter, DEC, "Output", output)};

}  // namespace

int Logics_InstantaneousCounter_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kInstantaneousIn, instance, type, name, slot);
}

int Logics_InstantaneousCounter_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kInstantaneousOut, instance, type, name, out);
}

// Adds the share of the timeframe that passed since the last pass, times Value and Factor. The
// present Value is applied to the whole interval, so accuracy depends on frequent passes.
void Logics_InstantaneousCounter_Work(void *instance, double now, int32_t tick)
{
    InstantaneousCounter *c = static_cast<InstantaneousCounter *>(instance);
    // Without a Value slot the pass ends before Reset and the store step as well.
    if (!c->value)
        return;
    // 1.
    if (c->lastPass == 0.0) {
        // The first pass only sets the starting point; counting from 0 would add the whole clock
        // value as elapsed time.
        c->lastPass = now;
        return;
    }
    // 2.-4. A disabled period is skipped, never counted later.
    if (c->factorIn)
        c->factor = LogicBlock_ReadDec(c->factorIn, c->factor);
    // With Timeframe 3600, Factor 1 and Value 2000, 36 elapsed seconds add 36 / 3600 * 2000 = 20.
    if (LogicBlock_ReadBool(c->enable, 1) == 1)
        c->output += (now - c->lastPass) / c->timeframe * LogicBlock_ReadDec(c->value, 0.0) * c->factor;
    // Moves on while disabled too, which is what drops the disabled time. Reset comes after the
    // addition, so a pass with Reset held ends at 0.
    c->lastPass = now;
    // 5., 6.
    if (c->reset && LogicBlock_ReadBool(c->reset, 0) == 1)
        c->output = 0.0;
    // Output changes on every counting pass, but the storage follows only when tick is at least 1,
    // so the stored number can trail the output a little.
    if (tick >= 1)
        StoreOutput(c->block, c->output);
}

void Logics_InstantaneousCounter_Dispose(void *instance)
{
    Free(instance);
}

int Logics_InstantaneousCounter_Initialize(LogicBlock *block, void **instance)
{
    InstantaneousCounter *c = LogicBlockPort_Make<InstantaneousCounter>(
        block, instance, Logics_InstantaneousCounter_GetInputPtr, Logics_InstantaneousCounter_GetOutputPtr,
        Logics_InstantaneousCounter_Work, Logics_InstantaneousCounter_Dispose);
    if (!c)
        return -1;
    c->timeframe = Constant(block, "Timeframe", 3600.0);
    c->factor = Constant(block, "Factor", 1.0);
    // The total continues from storage, while lastPass starts anew, so the time between two runs
    // is not counted.
    c->output = StoredOutput(block);
    return 0;
}

// ---- Damper -------------------------------------------------------------------------------------

namespace {

// Limits how fast Output may follow Input: at most Span units in Time seconds, upwards and
// downwards alike.
struct Damper {
    LogicBlock *block;
    void *input;
    void *set;
    void *pause;
    void *spanIn;
    void *timeIn;
    // Zero here or in time turns the limit off, and the output then equals the input.
    double span;
    double time;
    double output;
    // Units per second, derived from span and time. Whoever changes one of those must recompute
    // it; Span 10 and Time 5 give 2.
    double rate;
    double lastPass;
};

const LogicBlockPort kDamperIn[] = {
    LOGIC_BLOCK_PORT(Damper, DEC, "Input", input), LOGIC_BLOCK_PORT(Damper, BOOL, "Set", set),   LOGIC_BLOCK_PORT(Damper, BOOL, "Pause", pause),
    LOGIC_BLOCK_PORT(Damper, DEC, "Span", spanIn), LOGIC_BLOCK_PORT(Damper, DEC, "Time", timeIn),
};
const LogicBlockPort kDamperOut[] = {LOGIC_BLOCK_PORT(Damper, DEC, "Output", output)};

// The step of the damper's work; the caller replaces a NaN output by 0.
void Limit(Damper *d, double now)
{
    // 1.-4.
    if (d->lastPass == 0.0) {
        // No earlier time exists on the first pass, so no step can be computed and the output
        // stays as it is.
        d->lastPass = now;
        return;
    }
    if (!d->input)
        return;
    const double in = LogicBlock_ReadDec(d->input, 0.0);
    // Set is tested before Pause, so it wins when both are on, and the output jumps to the input
    // without a ramp.
    if (d->set && LogicBlock_ReadBool(d->set, 0) == 1) {
        d->output = in;
        return;
    }
    if (d->pause && LogicBlock_ReadBool(d->pause, 0) == 1) {
        // Moving the time along means the paused interval gives no step when the ramp resumes.
        d->lastPass = now;
        return;
    }
    // 5.
    bool changed = false;
    // The last accepted value is the default for the read and also the value compared with, so the
    // division below runs only after a real change.
    if (d->spanIn && LogicBlock_ReadDec(d->spanIn, d->span) != d->span) {
        d->span = LogicBlock_ReadDec(d->spanIn, d->span);
        changed = true;
    }
    if (d->timeIn && LogicBlock_ReadDec(d->timeIn, d->time) != d->time) {
        d->time = LogicBlock_ReadDec(d->timeIn, d->time);
        changed = true;
    }
    if (changed)
        d->rate = d->span / d->time;
    // 6.
    if (d->span == 0.0 || d->time == 0.0) {
        // Leaving here also keeps the rate out of use when Time is 0 and the division gave
        // infinity or NaN. A later non-zero Time counts as a change and renews it.
        d->output = in;
        return;
    }
    // 7. Clamped to the input, so an input that is not a number gives one.
    const double step = (now - d->lastPass) * d->rate;
    // Moves one step towards the input and stops there instead of overshooting. At rate 2 with
    // one-second passes, an output of 0 and an input of 5 give 2, 4, 5.
    if (d->output < in)
        d->output = d->output + step < in ? d->output + step : in;
    else
        d->output = d->output - step > in ? d->output - step : in;
    d->lastPass = now;
}

}  // namespace

int Logics_Damper_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kDamperIn, instance, type, name, slot);
}

int Logics_Damper_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kDamperOut, instance, type, name, out);
}

// Limit can return from several places, so the NaN test stands outside it and covers them all.
// After a NaN input the output goes on from 0.
void Logics_Damper_Work(void *instance, double now, int32_t)
{
    Damper *d = static_cast<Damper *>(instance);
    Limit(d, now);
    // 8.
    if (std::isnan(d->output))
        d->output = 0.0;
}

void Logics_Damper_Dispose(void *instance)
{
    Free(instance);
}

int Logics_Damper_Initialize(LogicBlock *block, void **instance)
{
    Damper *d = LogicBlockPort_Make<Damper>(block, instance, Logics_Damper_GetInputPtr, Logics_Damper_GetOutputPtr,
                             Logics_Damper_Work, Logics_Damper_Dispose);
    if (!d)
        return -1;
    d->span = Constant(block, "Span", 1.0);
    d->time = Constant(block, "Time", 1.0);
    // Needed here because Limit recomputes the rate only when a linked Span or Time differs from
    // these constants.
    d->rate = d->span / d->time;
    return 0;
}

// ---- AnalogFilter -------------------------------------------------------------------------------

namespace {

// Smooths Input by moving Output a fraction of the remaining distance on each filtering pass, with
// heavier smoothing for small deviations.
struct AnalogFilter {
    LogicBlock *block;
    void *input;
    void *bypass;
    void *levelIn;
    void *thresholdIn;
    void *aggressionIn;
    double startupTime;
    double level;
    // Deviations strictly smaller than this count as small and get the aggression added to the
    // level.
    double threshold;
    double aggression;
    // Result and filter memory in one: the next pass measures its deviation from here.
    double output;
    // The divisor of the last filter step less 1, shown as an output. Bypass leaves it at its
    // previous value.
    double strength;
    // End of the start-up time, with 0 meaning not yet fixed. It is set on the first pass with an
    // Input slot, not at creation.
    double startupEnd;
    double lastPass;
};

const LogicBlockPort kAnalogFilterIn[] = {
    LOGIC_BLOCK_PORT(AnalogFilter, DEC, "Input", input),         LOGIC_BLOCK_PORT(AnalogFilter, BOOL, "Bypass", bypass),
    LOGIC_BLOCK_PORT(AnalogFilter, DEC, "Level", levelIn),       LOGIC_BLOCK_PORT(AnalogFilter, DEC, "Threshold", thresholdIn),
    LOGIC_BLOCK_PORT(AnalogFilter, DEC, "Aggression", aggressionIn),
};
const LogicBlockPort kAnalogFilterOut[] = {
    LOGIC_BLOCK_PORT(AnalogFilter, DEC, "Output", output),
    LOGIC_BLOCK_PORT(AnalogFilter, DEC, "Strength", strength),
};

}  // namespace

int Logics_AnalogFilter_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kAnalogFilterIn, instance, type, name, slot);
}

int Logics_AnalogFilter_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kAnalogFilterOut, instance, type, name, out);
}

// Runs in stages: read the parameters, wait out the start-up time, then filter or bypass, and
// store. The parameters are followed during the wait as well.
void Logics_AnalogFilter_Work(void *instance, double now, int32_t tick)
{
    AnalogFilter *f = static_cast<AnalogFilter *>(instance);
    if (!f->input)
        return;
    // 1.
    f->level = LogicBlock_ReadDec(f->levelIn, f->level);
    f->threshold = LogicBlock_ReadDec(f->thresholdIn, f->threshold);
    f->aggression = LogicBlock_ReadDec(f->aggressionIn, f->aggression);
    // 2. The output keeps its stored value during the start-up time.
    if (f->startupEnd == 0.0) {
        // This pass returns even with a StartupTime of 0, so filtering begins on a later pass at
        // the earliest.
        f->startupEnd = now + f->startupTime;
        return;
    }
    if (now < f->startupEnd)
        return;
    // 3.
    if (f->lastPass == 0.0)
        f->lastPass = now;
    const double in = LogicBlock_ReadDec(f->input, 0.0);
    if (f->bypass && LogicBlock_ReadBool(f->bypass, 0) == 1) {
        // Writing the input into the filter memory means smoothing resumes from the last bypassed
        // value, without a jump.
        f->output = in;
    } else {
        // 5. The elapsed time enters in thousandths of its seconds: the
        // filter acts per pass, and documents are tuned to that strength.
        const double dt = (now - f->lastPass) / 1000.0;
        const double e = in - f->output;
        // With Level, Threshold and Aggression all 10, an output of 20 and an input of 25 deviate
        // by 5 and use 20. An input of 42 deviates by 22 and uses 10.
        const double l = std::fabs(e) < f->threshold ? f->level + f->aggression : f->level;
        // For short intervals dt + 1 is close to 1, so the strength is nearly the level chosen
        // above; one second at level 10 gives 10.01.
        f->strength = (dt + 1.0) * l;
        // The added 1 makes strength 0 pass the input straight through. At strength 10 a deviation
        // of 22 moves the output by 22 / 11 = 2.
        f->output = f->output + e / (f->strength + 1.0);
    }
    // 6.
    f->lastPass = now;
    // Filtering happens on every pass past the start-up, storing only when tick is at least 1.
    if (tick >= 1)
        StoreOutput(f->block, f->output);
}

void Logics_AnalogFilter_Dispose(void *instance)
{
    Free(instance);
}

int Logics_AnalogFilter_Initialize(LogicBlock *block, void **instance)
{
    AnalogFilter *f = LogicBlockPort_Make<AnalogFilter>(block, instance, Logics_AnalogFilter_GetInputPtr,
                                         Logics_AnalogFilter_GetOutputPtr, Logics_AnalogFilter_Work,
                                         Logics_AnalogFilter_Dispose);
    if (!f)
        return -1;
    f->startupTime = Constant(block, "StartupTime", 10.0);
    f->level = Constant(block, "Level", 10.0);
    f->threshold = Constant(block, "Threshold", 10.0);
    f->aggression = Constant(block, "Aggression", 10.0);
    // Smoothing resumes from the stored value instead of climbing from 0.
    f->output = StoredOutput(block);
    return 0;
}

// ---- Average ------------------------------------------------------------------------------------

namespace {

// Blends two inputs by a percentage that gives the share of Input1.
struct Average {
    LogicBlock *block;
    void *input1In;
    void *input2In;
    void *percentIn;
    double input1;
    double input2;
    // Share of Input1 as a fraction; the Percent constant and the Percent input are divided by 100
    // before they land here.
    double weight;
    double output;
};

const LogicBlockPort kAverageIn[] = {
    LOGIC_BLOCK_PORT(Average, DEC, "Input1", input1In),
    LOGIC_BLOCK_PORT(Average, DEC, "Input2", input2In),
    LOGIC_BLOCK_PORT(Average, DEC, "Percent", percentIn),
};
const LogicBlockPort kAverageOut[] = {LOGIC_BLOCK_PORT(Average, DEC, "Output", output)};

}  // namespace

int Logics_Average_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kAverageIn, instance, type, name, slot);
}

int Logics_Average_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kAverageOut, instance, type, name, out);
}

void Logics_Average_Work(void *instance, double, int32_t)
{
    Average *a = static_cast<Average *>(instance);
    // The field is its own default: it starts as the constant and later holds the last value read.
    a->input1 = LogicBlock_ReadDec(a->input1In, a->input1);
    a->input2 = LogicBlock_ReadDec(a->input2In, a->input2);
    // Without this test the weight from the Percent constant would be overwritten on every pass.
    if (a->percentIn)
        a->weight = LogicBlock_ReadDec(a->percentIn, 0.0) / 100.0;
    // Percent 25 with Input1 10 and Input2 20 gives 0.75 * 20 + 0.25 * 10 = 17.5. The weight is
    // not clamped, so Percent 150 extrapolates to 5.
    a->output = (1.0 - a->weight) * a->input2 + a->weight * a->input1;
}

void Logics_Average_Dispose(void *instance)
{
    Free(instance);
}

int Logics_Average_Initialize(LogicBlock *block, void **instance)
{
    Average *a = LogicBlockPort_Make<Average>(block, instance, Logics_Average_GetInputPtr, Logics_Average_GetOutputPtr,
                               Logics_Average_Work, Logics_Average_Dispose);
    if (!a)
        return -1;
    a->input1 = Constant(block, "Input1", 1.0);
    a->input2 = Constant(block, "Input2", 1.0);
    a->weight = Constant(block, "Percent", 50.0) / 100.0;
    return 0;
}

// ---- Dewpoint -----------------------------------------------------------------------------------

namespace {

struct Dewpoint {
    LogicBlock *block;
    void *temperature;
    void *humidity;
    double output;
};

const LogicBlockPort kDewpointIn[] = {
    LOGIC_BLOCK_PORT(Dewpoint, DEC, "Temperature", temperature),
    LOGIC_BLOCK_PORT(Dewpoint, DEC, "Humidity", humidity),
};
const LogicBlockPort kDewpointOut[] = {LOGIC_BLOCK_PORT(Dewpoint, DEC, "Output", output)};

}  // namespace

int Logics_Dewpoint_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kDewpointIn, instance, type, name, slot);
}

int Logics_Dewpoint_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kDewpointOut, instance, type, name, out);
}

// Computes the temperature at which air of the given temperature and relative humidity would be
// saturated. It needs both slots; with one absent the output keeps its value.
void Logics_Dewpoint_Work(void *instance, double, int32_t)
{
    Dewpoint *d = static_cast<Dewpoint *>(instance);
    if (!d->temperature || !d->humidity)
        return;
    // Magnus form with the Alduchov-Eskridge coefficients, held in single
    // precision as the unit always has.
    const double b = (double)17.625f;
    const double c = (double)243.04f;
    const double t = LogicBlock_ReadDec(d->temperature, 0.0);
    const double rh = LogicBlock_ReadDec(d->humidity, 0.0);
    // The logarithm needs a positive humidity. Zero, negative and NaN readings take the other
    // branch and give 0.
    if (rh > 0.0) {
        // At 20 degrees and 50 percent g is about -0.693 + 1.340 = 0.647, and the next line gives
        // about 9.26. At 100 percent the logarithm is 0 and the result equals the temperature.
        const double g = std::log(rh / 100.0) + b * t / (c + t);
        d->output = c * g / (b - g);
    } else {
        d->output = 0.0;
    }
}

void Logics_Dewpoint_Dispose(void *instance)
{
    Free(instance);
}

// There are no constants and no stored output, so success depends on the allocation alone.
int Logics_Dewpoint_Initialize(LogicBlock *block, void **instance)
{
    return LogicBlockPort_Make<Dewpoint>(block, instance, Logics_Dewpoint_GetInputPtr, Logics_Dewpoint_GetOutputPtr,
                          Logics_Dewpoint_Work, Logics_Dewpoint_Dispose)
               ? 0
               : -1;
}

// ---- AnalogScaler -------------------------------------------------------------------------------

namespace {

const LogicBlockPort kAnalogScalerIn[] = {LOGIC_BLOCK_PORT(Logics_AnalogScaler, DEC, "Input", input)};
const LogicBlockPort kAnalogScalerOut[] = {
    LOGIC_BLOCK_PORT(Logics_AnalogScaler, DEC, "Output", output),
    LOGIC_BLOCK_PORT(Logics_AnalogScaler, BOOL, "Error", error),
    LOGIC_BLOCK_PORT(Logics_AnalogScaler, BOOL, "SaturatedHigh", saturatedHigh),
    LOGIC_BLOCK_PORT(Logics_AnalogScaler, BOOL, "SaturatedLow", saturatedLow),
};

}  // namespace

// Walks the links rather than the points: at addresses the pointer that must change, so inserting
// before the first point needs no case of its own.
int Logics_AnalogScaler_AddPoint(Logics_AnalogScaler *s, double x, double y)
{
    Logics_AnalogScalerPoint **at = &s->points;
    while (*at && (*at)->x < x)
        at = &(*at)->next;
    // The first y given for an x stays; a second one would make the curve ambiguous there.
    if (*at && (*at)->x == x)
        return 1;
    Logics_AnalogScalerPoint *p = static_cast<Logics_AnalogScalerPoint *>(WAllocator_Calloc(sizeof(*p)));
    if (!p)
        return -1;
    p->x = x;
    p->y = y;
    // The new point takes over the rest of the list before it is linked in, or the points behind
    // it would be lost.
    p->next = *at;
    *at = p;
    return 0;
}

void Logics_AnalogScaler_Clear(Logics_AnalogScaler *s)
{
    while (s->points) {
        // Read before the free, because the link lies in the memory being released.
        Logics_AnalogScalerPoint *next = s->points->next;
        WAllocator_Free(s->points);
        s->points = next;
    }
}

// Splits the text at ";" and inserts the pieces in x order, so they may come in any order. A bad
// piece does not stop the reading: good points stay in the list although the result is 2.
int Logics_AnalogScaler_Parse(Logics_AnalogScaler *s, const char *curve)
{
    Logics_AnalogScaler_Clear(s);
    if (!curve || !*curve)
        return 1;
    int result = 0;
    const std::string text(curve);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = text.substr(start, end - start);
        // Steps past the separator. For the last piece this exceeds the text size and ends the
        // loop: in "0>4;10>8" start goes 0, 4, 9 with a size of 8.
        start = end + 1;
        if (piece.empty())
            continue;
        double x = 0.0, y = 0.0;
        // A point must be two numbers: "nan" and "inf", which the reader also
        // takes, would break the order of the curve.
        if (sscanf(piece.c_str(), "%lf>%lf", &x, &y) != 2 || !std::isfinite(x) || !std::isfinite(y) ||
            Logics_AnalogScaler_AddPoint(s, x, y) != 0)
            result = 2;
    }
    // A text of separators alone also returns 0, with no points; Work reports that case through
    // its error output.
    return result;
}

// Relies on the list being sorted, so the first point at or above v ends the walk. For a NaN both
// comparisons fail at each point and both results stay null.
void Logics_AnalogScaler_GetPoints(const Logics_AnalogScaler *s, double v, const Logics_AnalogScalerPoint **lower,
                                   const Logics_AnalogScalerPoint **upper)
{
    *lower = nullptr;
    *upper = nullptr;
    for (const Logics_AnalogScalerPoint *p = s->points; p; p = p->next) {
        if (p->x < v) {
            *lower = p;
        } else if (p->x >= v) {
            *upper = p;
            return;
        }
    }
}

int Logics_AnalogScaler_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kAnalogScalerIn, instance, type, name, slot);
}

int Logics_AnalogScaler_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kAnalogScalerOut, instance, type, name, out);
}

// Interpolates linearly between the neighbours of the input and holds the end values outside the
// curve. On an error the output keeps its last value.
void Logics_AnalogScaler_Work(void *instance, double, int32_t)
{
    Logics_AnalogScaler *s = static_cast<Logics_AnalogScaler *>(instance);
    if (!s->input)
        return;
    // Curve errors are fixed at creation, so this state lasts for the life of the instance.
    if (s->curveBad) {
        s->error = 1;
        return;
    }
    s->error = s->saturatedHigh = s->saturatedLow = 0;
    const double v = LogicBlock_ReadDec(s->input, 0.0);
    const Logics_AnalogScalerPoint *lower = nullptr, *upper = nullptr;
    Logics_AnalogScaler_GetPoints(s, v, &lower, &upper);
    if (lower && upper) {
        // The divisor is positive, since lower->x < v <= upper->x. With points 0>0 and 10>100, an
        // input of 2.5 gives 25, and 12 takes the branch below with 100 and SaturatedHigh.
        s->output = lower->y + (upper->y - lower->y) * (v - lower->x) / (upper->x - lower->x);
    } else if (lower) {
        s->output = lower->y;
        s->saturatedHigh = 1;
    } else if (upper) {
        s->output = upper->y;
        // An input exactly on the first point has no lower neighbour either, but it lies on the
        // curve and is not saturated.
        s->saturatedLow = v != upper->x ? 1 : 0;
    } else {
        s->error = 1;  // no points, or an input that is not a number
    }
}

void Logics_AnalogScaler_Dispose(void *instance)
{
    Logics_AnalogScaler *s = static_cast<Logics_AnalogScaler *>(instance);
    // The points are separate allocations reachable only through the instance, so they must go
    // first.
    Logics_AnalogScaler_Clear(s);
    Free(s);
}

int Logics_AnalogScaler_Initialize(LogicBlock *block, void **instance)
{
    Logics_AnalogScaler *s = LogicBlockPort_Make<Logics_AnalogScaler>(block, instance, Logics_AnalogScaler_GetInputPtr,
                                                       Logics_AnalogScaler_GetOutputPtr, Logics_AnalogScaler_Work,
                                                       Logics_AnalogScaler_Dispose);
    if (!s)
        return -1;
    const char *curve = "";
    (void)LogicBlock_GetConstant_STRING(block, "Curve", &curve);
    // One bad piece rejects the whole curve, even though other points were read.
    s->curveBad = Logics_AnalogScaler_Parse(s, curve) != 0 ? 1 : 0;
    return 0;
}

// ---- SineWave -----------------------------------------------------------------------------------

double generate_sine_wave(double amplitude, double frequency, double offset, double elapsed, double *phase)
{
    *phase = std::fmod(*phase + frequency * 360.0 * elapsed, 360.0);
    // The phase is accumulated, not derived from the clock, so a new frequency bends the wave
    // without a jump. From phase 0, frequency 0.5 over 0.5 seconds gives 90 degrees and thus
    // offset + amplitude.
    return offset + amplitude * std::sin(*phase * M_PI / 180.0);
}

namespace {

struct SineWave {
    LogicBlock *block;
    void *enable;
    void *sync;
    void *pause;
    void *frequencyIn;
    void *amplitudeIn;
    void *offsetIn;
    double frequency;
    double amplitude;
    double offset;
    double output;
    // Degrees reached so far; it is an output port and also the state the next step continues
    // from.
    double phase;
    double lastPass;
    // Set while Sync is held, so one rise restarts the wave once and a held Sync lets it run on.
    uint8_t syncSeen;
};

const LogicBlockPort kSineWaveIn[] = {
    LOGIC_BLOCK_PORT(SineWave, BOOL, "Enable", enable),        LOGIC_BLOCK_PORT(SineWave, BOOL, "Sync", sync),
    LOGIC_BLOCK_PORT(SineWave, BOOL, "Pause", pause),          LOGIC_BLOCK_PORT(SineWave, DEC, "Frequency", frequencyIn),
    LOGIC_BLOCK_PORT(SineWave, DEC, "Amplitude", amplitudeIn), LOGIC_BLOCK_PORT(SineWave, DEC, "Offset", offsetIn),
};
const LogicBlockPort kSineWaveOut[] = {
    LOGIC_BLOCK_PORT(SineWave, DEC, "Output", output),
    LOGIC_BLOCK_PORT(SineWave, DEC, "Phase", phase),
};

}  // namespace

int Logics_SineWave_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kSineWaveIn, instance, type, name, slot);
}

int Logics_SineWave_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kSineWaveOut, instance, type, name, out);
}

// Disable clears output and phase, Sync restarts the phase, and Pause freezes output, phase and
// parameters.
void Logics_SineWave_Work(void *instance, double now, int32_t)
{
    SineWave *w = static_cast<SineWave *>(instance);
    // 1.
    if (w->enable && LogicBlock_ReadBool(w->enable, 1) != 1) {
        w->output = 0.0;
        w->phase = 0.0;
        return;
    }
    // 2.
    if (w->sync) {
        if (LogicBlock_ReadBool(w->sync, 0) != 1) {
            w->syncSeen = 0;
        } else if (!w->syncSeen) {
            w->syncSeen = 1;
            w->phase = 0.0;
            // Makes the elapsed time of this pass 0, so an unpaused wave restarts exactly at its
            // offset.
            w->lastPass = now;
        }
    }
    // 3., 4.
    if (!(w->pause && LogicBlock_ReadBool(w->pause, 0) == 1)) {
        w->frequency = LogicBlock_ReadDec(w->frequencyIn, w->frequency);
        w->amplitude = LogicBlock_ReadDec(w->amplitudeIn, w->amplitude);
        w->offset = LogicBlock_ReadDec(w->offsetIn, w->offset);
        if (w->lastPass == 0.0) {
            // Starting from the whole second lets blocks of equal frequency that start within the
            // same second run in step. A start at 100.7 followed by a pass at 100.8 counts 0.8
            // seconds.
            w->lastPass = std::floor(now);
            return;
        }
        // 5.
        w->output = generate_sine_wave(w->amplitude, w->frequency, w->offset, now - w->lastPass, &w->phase);
    }
    // 6.
    w->lastPass = now;
}

void Logics_SineWave_Dispose(void *instance)
{
    Free(instance);
}

int Logics_SineWave_Initialize(LogicBlock *block, void **instance)
{
    SineWave *w = LogicBlockPort_Make<SineWave>(block, instance, Logics_SineWave_GetInputPtr, Logics_SineWave_GetOutputPtr,
                                 Logics_SineWave_Work, Logics_SineWave_Dispose);
    if (!w)
        return -1;
    // These stand until a linked input supplies another value; after that the last value read is
    // the default.
    w->frequency = Constant(block, "Frequency", 1.0);
    w->amplitude = Constant(block, "Amplitude", 1.0);
    w->offset = Constant(block, "Offset", 1.0);
    return 0;
}
