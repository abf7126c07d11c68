// Switching: the seven switching blocks, each serving its terminals from a
// table of rows (BlockTerminals.h).
#include "Libs/Logics/Blocks/Switching/Switching.h"

#include <jansson.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/BlockTerminals.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/WAllocator.h"

namespace {

// One-letter names for the terminal types, so that a row of the tables below reads as type,
// terminal name and place in the record.
constexpr const char *B = LogicBlock_BOOL;
constexpr const char *D = LogicBlock_DEC;
constexpr const char *S = LogicBlock_STRING;

// An unwired terminal is false without being read. A wired one is true only when it reads exactly
// 1, so any other value counts as false.
uint8_t IsTrue(const void *slot)
{
    return slot && LogicBlock_ReadBool(slot, 0) == 1;
}

// The stored "output"; false when there is none or it is not a JSON boolean.
uint8_t StoredOutput(LogicBlock *block)
{
    // json_is_true also accepts a null pointer and then gives false, so a look-up that succeeds
    // without a value ends as 0. A stored number 1 or text "true" is no JSON true and gives 0 as
    // well.
    json_t *v = nullptr;
    return LogicBlock_GetStorageValue(block, "output", &v) == 0 && json_is_true(v) ? 1 : 0;
}

// The result of the write is dropped: a failed write does not undo the output already changed in
// the record. The difference would show when the block is next created and StoredOutput reads the
// older value.
void StoreOutput(LogicBlock *block, uint8_t value)
{
    (void)LogicBlock_SetStorageValue(block, "output", json_boolean(value == 1), 0);
}

// ---- ToggleSwitch -----------------------------------------------------------------------------

const BlockTerminal s_ToggleIn[] = {{B, "Input", offsetof(Logics_ToggleSwitch, input)}};
const BlockTerminal s_ToggleOut[] = {{B, "Output", offsetof(Logics_ToggleSwitch, output)}};

// ---- DecimalSelector --------------------------------------------------------------------------

const BlockTerminal s_DecimalIn[] = {
    {B, "Select", offsetof(Logics_DecimalSelector, select)},
    {D, "Input1", offsetof(Logics_DecimalSelector, input1)},
    {D, "Input2", offsetof(Logics_DecimalSelector, input2)},
};
const BlockTerminal s_DecimalOut[] = {{D, "Output", offsetof(Logics_DecimalSelector, output)}};

// ---- StringSelector ---------------------------------------------------------------------------

const BlockTerminal s_StringIn[] = {
    {B, "Select", offsetof(Logics_StringSelector, select)},
    {S, "Input1", offsetof(Logics_StringSelector, input1)},
    {S, "Input2", offsetof(Logics_StringSelector, input2)},
};
const BlockTerminal s_StringOut[] = {{S, "Output", offsetof(Logics_StringSelector, output)}};

// ---- Inverter ---------------------------------------------------------------------------------

const BlockTerminal s_InverterIn[] = {{B, "Input", offsetof(Logics_Inverter, input)}};
const BlockTerminal s_InverterOut[] = {{B, "Output", offsetof(Logics_Inverter, output)}};

// ---- OnOff ------------------------------------------------------------------------------------

const BlockTerminal s_OnOffIn[] = {
    {B, "On", offsetof(Logics_OnOff, on)},
    {B, "Off", offsetof(Logics_OnOff, off)},
    {B, "Trigger", offsetof(Logics_OnOff, trigger)},
};
const BlockTerminal s_OnOffOut[] = {{B, "Output", offsetof(Logics_OnOff, output)}};

// ---- 16Bitstate -------------------------------------------------------------------------------

const char s_NoBits[] = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
const BlockTerminal s_BitsOut[] = {{S, "Output", offsetof(Logics_16Bitstate, output)}};

// ---- Hand0Auto --------------------------------------------------------------------------------

const BlockTerminal s_HandIn[] = {
    {B, "HandInput", offsetof(Logics_Hand0Auto, handInput)},
    {B, "OffInput", offsetof(Logics_Hand0Auto, offInput)},
    {B, "AutoInput", offsetof(Logics_Hand0Auto, autoInput)},
    {B, "HandOverride", offsetof(Logics_Hand0Auto, handOverride)},
    {B, "OffOverride", offsetof(Logics_Hand0Auto, offOverride)},
    {B, "AutoOverride", offsetof(Logics_Hand0Auto, autoOverride)},
    {D, "OverrideValue", offsetof(Logics_Hand0Auto, overrideValue)},
};
const BlockTerminal s_HandOut[] = {
    {B, "Hand", offsetof(Logics_Hand0Auto, hand)},
    {B, "Off", offsetof(Logics_Hand0Auto, off)},
    {B, "Auto", offsetof(Logics_Hand0Auto, autoMode)},
    {B, "Overriden", offsetof(Logics_Hand0Auto, overriden)},
    {D, "Value", offsetof(Logics_Hand0Auto, value)},
};

// Hand, Off or Auto by a mode number (0, 1, 2 or more).
void SetMode(Logics_Hand0Auto *m, double mode)
{
    // The callers pass whole numbers from 0 up, which makes exactly one of the three flags true. A
    // fraction such as 1.5 would set none of them, and Hand0Auto_Work reads the flags to see
    // whether an override has decided.
    m->hand = mode == 0;
    m->off = mode == 1;
    m->autoMode = mode >= 2;
    m->value = mode;
}

}  // namespace

// ---- the named operations ---------------------------------------------------------------------

BLOCK_TERMINALS_SERVE(ToggleSwitch, s_ToggleIn, s_ToggleOut)
BLOCK_TERMINALS_SERVE(DecimalSelector, s_DecimalIn, s_DecimalOut)
BLOCK_TERMINALS_SERVE(StringSelector, s_StringIn, s_StringOut)
BLOCK_TERMINALS_SERVE(Inverter, s_InverterIn, s_InverterOut)
BLOCK_TERMINALS_SERVE(OnOff, s_OnOffIn, s_OnOffOut)
BLOCK_TERMINALS_SERVE(Hand0Auto, s_HandIn, s_HandOut)

void Logics_ToggleSwitch_Work(void *instance, double now, int32_t)
{
    Logics_ToggleSwitch *t = static_cast<Logics_ToggleSwitch *>(instance);
    // Without a wired input the state stays as it is, but the output below is still computed.
    if (t->input) {
        uint8_t b = LogicBlock_ReadBool(t->input, 0);
        if (t->invertInput)
            b = b == 1 ? 0 : 1;
        // After a toggle the latch blocks further timing until the input, after any inversion,
        // reads 0. Without it a held button would toggle again each time "MinTime" had passed.
        if (t->latch) {
            if (b == 0)
                t->latch = 0;
        } else if (b != 1) {
            // A release before the time is up drops the press, so short presses do not add up: the
            // next one starts its wait from the beginning.
            t->pending = 0;
        } else if (t->pending == 0) {
            // First pass of a press: only the due time is noted. With "MinTime" 0.1 and a press
            // seen at 10.0 the toggle is due at 10.1; a pass at 10.05 does nothing and the first
            // one at 10.1 or later toggles. Even with a time of 0 the toggle comes one pass after
            // the press is seen.
            t->pending = now + t->minTime;
        } else if (t->pending <= now) {
            // The latch is set and the due time cleared together, so the next press starts again
            // from an empty "pending" once the input has been released.
            t->latch = 1;
            t->state = t->state == 1 ? 0 : 1;
            t->pending = 0;
            StoreOutput(t->block, t->state);
        }
    }
    // The two flags differ exactly when the output is on: state 1 with inversion 1 gives 0.
    // Storage holds the state and not this output, so changing "InvertOutput" leaves the stored
    // state valid.
    t->output = t->state != t->invertOutput ? 1 : 0;
}

void Logics_ToggleSwitch_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_ToggleSwitch_Initialize(LogicBlock *block, void **instance)
{
    Logics_ToggleSwitch *t = BLOCK_TERMINALS_NEW(Logics_ToggleSwitch, ToggleSwitch);
    if (!t)
        return -1;
    // Set before the constant is read, so that a block without "MinTime" keeps this value.
    t->minTime = 0.1;
    (void)LogicBlock_GetConstant_WLDEC(block, "MinTime", &t->minTime);
    (void)LogicBlock_GetConstant_BOOL(block, "InvertInput", &t->invertInput);
    (void)LogicBlock_GetConstant_BOOL(block, "InvertOutput", &t->invertOutput);
    // The state comes back from storage and the output is derived from it at once, so the output
    // is right even before the first pass.
    t->state = StoredOutput(block);
    t->output = t->state != t->invertOutput ? 1 : 0;
    *instance = t;
    return 0;
}

void Logics_DecimalSelector_Work(void *instance, double, int32_t)
{
    Logics_DecimalSelector *d = static_cast<Logics_DecimalSelector *>(instance);
    // With "Select" unwired the output holds its value, and the inputs are not read either.
    if (!d->select)
        return;
    // The last value is handed in as the fallback, so each field serves as the memory of its
    // input. Both inputs are read on each pass, not just the selected one, so the other value is
    // up to date when the selection changes.
    d->value1 = LogicBlock_ReadDec(d->input1, d->value1);
    d->value2 = LogicBlock_ReadDec(d->input2, d->value2);
    // Anything but 0 selects the second value. With 20 on "Input1" and 25 on "Input2", a "Select"
    // of 0 gives 20 and one of 1 gives 25.
    d->output = LogicBlock_ReadBool(d->select, 0) != 0 ? d->value2 : d->value1;
}

void Logics_DecimalSelector_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_DecimalSelector_Initialize(LogicBlock *block, void **instance)
{
    Logics_DecimalSelector *d = BLOCK_TERMINALS_NEW(Logics_DecimalSelector, DecimalSelector);
    if (!d)
        return -1;
    (void)LogicBlock_GetConstant_WLDEC(block, "Input1", &d->value1);
    (void)LogicBlock_GetConstant_WLDEC(block, "Input2", &d->value2);
    *instance = d;
    return 0;
}

void Logics_StringSelector_Work(void *instance, double, int32_t)
{
    Logics_StringSelector *s = static_cast<Logics_StringSelector *>(instance);
    if (!s->select)
        return;
    const bool second = LogicBlock_ReadBool(s->select, 0) == 1;
    // The fallback here is the constant, which is not changed after creation. This differs from
    // DecimalSelector, where the last value read takes the place of the constant.
    const char *source = second ? LogicBlock_ReadText(s->input2, s->text2.text)
                                : LogicBlock_ReadText(s->input1, s->text1.text);
    // The output text is written only when it differs, so a pass with the same selected text
    // leaves it untouched.
    if (wString_Compare(&s->output, source) != 0)
        (void)wString_Set(&s->output, source);
}

// Initialize also comes here when it fails half-way, so this must cope with strings whose own
// initialisation was never reached.
void Logics_StringSelector_Dispose(void *instance)
{
    Logics_StringSelector *s = static_cast<Logics_StringSelector *>(instance);
    wString_Dispose(&s->output);
    wString_Dispose(&s->text1);
    wString_Dispose(&s->text2);
    WAllocator_Free(s);
}

int Logics_StringSelector_Initialize(LogicBlock *block, void **instance)
{
    Logics_StringSelector *s = BLOCK_TERMINALS_NEW(Logics_StringSelector, StringSelector);
    if (!s)
        return -1;
    const char *c1 = "";
    const char *c2 = "";
    (void)LogicBlock_GetConstant_STRING(block, "Input1", &c1);
    (void)LogicBlock_GetConstant_STRING(block, "Input2", &c2);
    // The chain stops at the first failure, and each string is initialised before a constant is
    // set in it. Keep that order when adding a string, and add the string to Dispose too.
    if (wString_Initialize(&s->output, 16) != 0 || wString_Initialize(&s->text1, 16) != 0 ||
        wString_Initialize(&s->text2, 16) != 0 || wString_Set(&s->text1, c1) != 0 ||
        wString_Set(&s->text2, c2) != 0) {
        Logics_StringSelector_Dispose(s);
        return -1;
    }
    *instance = s;
    return 0;
}

void Logics_Inverter_Work(void *instance, double, int32_t)
{
    Logics_Inverter *i = static_cast<Logics_Inverter *>(instance);
    // An input that reads anything but 1 counts as off and so gives 1.
    if (i->input)
        i->output = LogicBlock_ReadBool(i->input, 0) != 1 ? 1 : 0;
}

void Logics_Inverter_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_Inverter_Initialize(LogicBlock *block, void **instance)
{
    Logics_Inverter *i = BLOCK_TERMINALS_NEW(Logics_Inverter, Inverter);
    if (!i)
        return -1;
    *instance = i;
    return 0;
}

void Logics_OnOff_Work(void *instance, double, int32_t)
{
    Logics_OnOff *o = static_cast<Logics_OnOff *>(instance);
    // The order is the priority: "On" beats "Off", and both beat "Trigger". While either is true
    // the trigger is not looked at, so its latch does not move. If the trigger rises while "On" is
    // held and stays true, the output toggles to 0 on the first pass after "On" is released.
    if (IsTrue(o->on)) {
        o->output = 1;
        StoreOutput(o->block, 1);
    } else if (IsTrue(o->off)) {
        o->output = 0;
        StoreOutput(o->block, 0);
    } else if (o->trigger) {
        if (!IsTrue(o->trigger)) {
            // Only a pass that sees the trigger false, with "On" and "Off" false as well, arms the
            // next toggle.
            o->latch = 0;
        } else if (!o->latch) {
            // The latch makes one rise give one toggle, however many passes the trigger stays
            // true.
            o->latch = 1;
            o->output = o->output == 1 ? 0 : 1;
            StoreOutput(o->block, o->output);
        }
    }
}

void Logics_OnOff_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_OnOff_Initialize(LogicBlock *block, void **instance)
{
    Logics_OnOff *o = BLOCK_TERMINALS_NEW(Logics_OnOff, OnOff);
    if (!o)
        return -1;
    o->output = StoredOutput(block);
    *instance = o;
    return 0;
}

// Any name that scans as "Bit%u" with a number from 1 to 16.
int Logics_16Bitstate_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    // Scanning stops at the first character that is no digit, so "Bit07" and "Bit7x" both mean bit
    // 7. "Bit0" and "Bit17" are refused; the range check must come before n - 1 is used as an
    // index.
    unsigned n = 0;
    if (strcmp(type, LogicBlock_BOOL) != 0 || sscanf(name, "Bit%u", &n) != 1 || n < 1 || n > 16)
        return 0;
    *slot = &static_cast<Logics_16Bitstate *>(instance)->bits[n - 1];
    return 1;
}

// Written out here because the inputs are found by number and not from a table; only the output
// has a row.
int Logics_16Bitstate_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return BlockTerminals_Serve(instance, s_BitsOut, type, name, out);
}

void Logics_16Bitstate_Work(void *instance, double, int32_t)
{
    Logics_16Bitstate *s = static_cast<Logics_16Bitstate *>(instance);
    // Bit1 becomes the lowest bit. With only Bit1 and Bit3 true the word is 1 + 4 = 5 and the text
    // starts "1,0,1,0".
    uint16_t word = 0;
    for (unsigned n = 0; n < 16; n++)
        if (IsTrue(s->bits[n]))
            word = (uint16_t)(word | (1u << n));
    // The text is built only when the word changes. The text set at creation is the one for word
    // 0, so the two agree from the start.
    if (word == s->word)
        return;
    // Sixteen digits, fifteen commas and the terminator make 32 characters, the size of s_NoBits.
    // Digit n stands at 2n, and what follows the last digit, at index 31, is the terminator.
    char text[sizeof s_NoBits];
    for (unsigned n = 0; n < 16; n++) {
        text[2 * n] = (word >> n) & 1u ? '1' : '0';
        text[2 * n + 1] = n < 15 ? ',' : '\0';
    }
    // The word is remembered only once its text has been set. If setting fails, the next pass
    // still sees a difference and tries again.
    if (wString_Set(&s->output, text) == 0)
        s->word = word;
}

void Logics_16Bitstate_Dispose(void *instance)
{
    Logics_16Bitstate *s = static_cast<Logics_16Bitstate *>(instance);
    wString_Dispose(&s->output);
    WAllocator_Free(s);
}

int Logics_16Bitstate_Initialize(LogicBlock *block, void **instance)
{
    Logics_16Bitstate *s = BLOCK_TERMINALS_NEW(Logics_16Bitstate, 16Bitstate);
    if (!s)
        return -1;
    if (wString_Initialize(&s->output, sizeof s_NoBits) != 0 || wString_Set(&s->output, s_NoBits) != 0) {
        Logics_16Bitstate_Dispose(s);
        return -1;
    }
    *instance = s;
    return 0;
}

void Logics_Hand0Auto_Work(void *instance, double, int32_t)
{
    Logics_Hand0Auto *m = static_cast<Logics_Hand0Auto *>(instance);
    // 1.
    m->hand = m->off = m->autoMode = m->overriden = 0;
    // The outputs are rebuilt from nothing on each pass, so no mode outlives the input that chose
    // it.
    m->value = 0;
    // 2. Overrides. A number that is no integer (NaN, the infinities) is no
    // override.
    const double n = m->overrideValue ? std::trunc(LogicBlock_ReadDec(m->overrideValue, 0)) : -1;
    // The three switches come before the number, and hand before off before auto. Number 5.7
    // becomes 5, which means auto with Value 5; -3, like an unwired number, decides nothing.
    if (IsTrue(m->handOverride))
        SetMode(m, 0);
    else if (IsTrue(m->offOverride))
        SetMode(m, 1);
    else if (IsTrue(m->autoOverride))
        SetMode(m, 2);
    else if (std::isfinite(n) && n >= 0)
        SetMode(m, n == 0 ? 0 : n);  // -0.5 truncates to -0: Value 0
    // SetMode was called exactly when one of the flags is set, so they tell that an override
    // decided. The selections below are then ignored.
    if (m->hand || m->off || m->autoMode) {
        m->overriden = 1;
        return;
    }
    // 3. Selections.
    if (IsTrue(m->handInput)) {
        // A selection sets the mode but leaves "Overriden" at 0. As with the overrides, hand wins
        // over off and off over auto.
        SetMode(m, 0);
        return;
    }
    if (IsTrue(m->offInput)) {
        SetMode(m, 1);
        return;
    }
    if (IsTrue(m->autoInput)) {
        SetMode(m, 2);
        return;
    }
    // 4. What is left unwired is on.
    if (!m->handInput)
        m->hand = 1;
    // Several outputs can be on together here, and Value takes the last of them. With nothing
    // wired all three are on and Value is 2; with only "AutoInput" wired and false, hand and off
    // are on and Value is 1.
    if (!m->offInput) {
        m->off = 1;
        m->value = 1;
    }
    if (!m->autoInput) {
        m->autoMode = 1;
        m->value = 2;
    }
    // Reached with all three inputs wired and none true: auto is the resting mode.
    if (!m->hand && !m->off && !m->autoMode) {
        m->autoMode = 1;
        m->value = 2;
    }
}

void Logics_Hand0Auto_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_Hand0Auto_Initialize(LogicBlock *block, void **instance)
{
    Logics_Hand0Auto *m = BLOCK_TERMINALS_NEW(Logics_Hand0Auto, Hand0Auto);
    if (!m)
        return -1;
    *instance = m;
    return 0;
}
