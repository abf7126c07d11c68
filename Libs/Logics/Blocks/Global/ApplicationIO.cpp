// ApplicationIO: the six terminal blocks, one core for the inputs and one for
// the outputs, each with its kind's row of the table below.
#include "Libs/Logics/Blocks/Global/ApplicationIO.h"

#include <jansson.h>

#include <cstring>
#include <string>

#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

namespace {

// One row holds everything that differs between the kinds by data alone; what differs by code is
// in the switches on the kind below.
struct Kind {
    const char *typeText;   // the wiring type text
    uint8_t comType;        // the point's ComValue type
    uint32_t inputType;     // block type ids
    uint32_t outputType;
    const char *inputName;  // the input block's name, also its log tag
};

// The kind is used directly as the index, so the rows must stay in the order of the
// Logics_Terminal_ constants, with text last: the bounds checks below compare against
// Logics_Terminal_Text.
const Kind s_Kinds[] = {
    {LogicBlock_BOOL, ComValue_Type_BOOL, 2, 3, "BooleanInput"},
    {LogicBlock_DEC, ComValue_Type_DOUBLE, 4, 5, "DecimalInput"},
    {LogicBlock_STRING, ComValue_Type_STRING, 6, 7, "StringInput"},
};

// Scope 1 makes an input follow a linked output block. Scopes 3 to 5 give the terminal a point on
// the application's device and are treated alike here. Scopes 0 and 2 have neither, so the block
// works on its own value alone.
constexpr uint32_t kScopeLink = 1;
constexpr uint32_t kScopePointFirst = 3;
constexpr uint32_t kScopePointLast = 5;

// A missing constant or a number above 5 counts as scope 0, so the callers can test for a point
// with a single "at least 3".
uint32_t ReadScope(const LogicBlock *block)
{
    uint32_t scope = 0;
    if (!LogicBlock_GetConstant_ENUM(block, "Scope", &scope) || scope > kScopePointLast)
        return 0;
    return scope;
}

// Returns a copy, so the result does not depend on how long the block keeps its constant. The
// default must not be null, because a std::string cannot be built from a null pointer.
std::string ConstantText(const LogicBlock *block, const char *name, const char *def)
{
    const char *text = def;
    (void)LogicBlock_GetConstant_STRING(block, name, &text);
    return text;
}

// The point's settings that every terminal with a point shares.
struct PointCommon {
    std::string name;
    std::string description;
    // An int and not a bool or uint8_t, to match what json_pack reads for its "b" format.
    int mcp;
    // Must stay a json_int_t: json_pack reads exactly that type for "I", and a narrower argument
    // would upset the reading of the variable arguments.
    json_int_t logInterval;  // ms
};

PointCommon ReadPointCommon(const LogicBlock *block)
{
    PointCommon c;
    c.name = ConstantText(block, "Name", "NoName");
    c.description = ConstantText(block, "Description", "");
    uint8_t mcp = 0;
    (void)LogicBlock_GetConstant_BOOL(block, "ExposeToMCP", &mcp);
    c.mcp = mcp ? 1 : 0;
    double seconds = 0.0;
    (void)LogicBlock_GetConstant_WLDEC(block, "LogInterval", &seconds);
    const double ms = seconds * 1000.0;
    // The negated test also sends a NaN to 0, along with zero and negative intervals. The upper
    // bound lies just below the largest 64-bit signed number, since converting a double beyond the
    // range is undefined. So 1.5 s gives 1500, 0.0004 s is cut to 0, and 1e17 s gives INT64_MAX.
    c.logInterval = !(seconds > 0.0) ? 0 : ms >= 9.2e18 ? (json_int_t)INT64_MAX : (json_int_t)(uint64_t)ms;
    return c;
}

// The value as a ComValue of the point's type (a text cut to 128 characters).
ComValue ToComValue(const Logics_TerminalValue &value, uint8_t kind)
{
    // Cleared first, so that the bytes a short value such as a boolean does not fill are zero and
    // not leftovers.
    ComValue v{};
    switch (kind) {
    case Logics_Terminal_Bool:
        v.type = ComValue_Type_BOOL;
        v.size = 1;
        v.value.boolean = value.boolean ? 1 : 0;
        break;
    case Logics_Terminal_Dec:
        v.type = ComValue_Type_DOUBLE;
        v.size = 8;
        v.value.d = value.number;
        break;
    default:
        (void)ComValue_SetString(&v, value.text.text ? value.text.text : "", 1);
        break;
    }
    return v;
}

// Makes the block's point on its application's device; none without a
// device or when the point cannot be made.
VirtualPoint *CreatePoint(LogicBlock *block, json_t *definition)
{
    // The definition is handed over to this function whatever happens. Without a device it is
    // released here; otherwise it goes to VirtualDevice_CreatePoint and is not touched again, even
    // when that call fails. Callers must not use or release it afterwards. A null definition, as
    // json_pack gives on failure, ends in no point.
    VirtualDevice *device = block->owner ? block->owner->device : nullptr;
    if (!device || !definition) {
        jansson_free(definition);
        return nullptr;
    }
    VirtualPoint *point = nullptr;
    if (VirtualDevice_CreatePoint(device, definition, &point) != 0)
        return nullptr;
    return point;
}

void DestroyPoint(LogicBlock *block, VirtualPoint **point)
{
    // The device is looked up again through the owner, so the block must still be attached to its
    // application when its terminal is disposed of. The pointer is cleared in every case, which
    // makes a second call do nothing.
    VirtualDevice *device = block->owner ? block->owner->device : nullptr;
    if (*point && device)
        (void)VirtualDevice_DestroyPoint(device, point);
    *point = nullptr;
}

// Copies the producer's value behind the slot into the value.
void CopyIn(Logics_TerminalValue &value, const void *slot, uint8_t kind)
{
    // For booleans and numbers the present value is passed along as the fallback, while a text
    // falls back to the empty string.
    switch (kind) {
    case Logics_Terminal_Bool:
        value.boolean = LogicBlock_ReadBool(slot, value.boolean);
        break;
    case Logics_Terminal_Dec:
        value.number = LogicBlock_ReadDec(slot, value.number);
        break;
    default:
        // A slot that points at this very text is left alone, since setting a string from its own
        // buffer would read what is being overwritten.
        if (slot != &value.text)
            (void)wString_Set(&value.text, LogicBlock_ReadText(slot, ""));
        break;
    }
}

void ReleaseValue(Logics_TerminalValue &value, uint8_t kind)
{
    // Only the text kind has its string initialized in NewTerminal, so only that kind has one to
    // give back.
    if (kind == Logics_Terminal_Text)
        wString_Dispose(&value.text);
}

// The four operations of a block.
struct Operations {
    LogicBlock_GetInputPtrFunction getInput;
    LogicBlock_GetOutputPtrFunction getOutput;
    LogicBlock_WorkFunction work;
    LogicBlock_DisposeFunction dispose;
};

// A new input or output instance of the kind with its block's operations and
// scope; none without memory.
template <class T> T *NewTerminal(LogicBlock *block, uint8_t kind, const Operations &ops)
{
    // Zeroed memory matters here: the point, the input slot, the linked block and the error flag
    // all start as "none" without being set one by one.
    T *t = static_cast<T *>(WAllocator_Calloc(sizeof(T)));
    if (!t)
        return nullptr;
    t->block = block;
    t->kind = kind;
    // This is the last step that can fail. The block's function pointers are set only after it, so
    // a failed construction leaves none of them aimed at a terminal that does not exist.
    if (kind == Logics_Terminal_Text && wString_Initialize(&t->value.text, 16) != 0) {
        WAllocator_Free(t);
        return nullptr;
    }
    block->GetInputPtr = ops.getInput;
    block->GetOutputPtr = ops.getOutput;
    block->Work = ops.work;
    block->Dispose = ops.dispose;
    t->scope = ReadScope(block);
    return t;
}

// ---- inputs ---------------------------------------------------------------------------------

json_t *InputDefinition(const LogicBlock *block, uint8_t kind)
{
    // Builds the description of the point for an input. The start value is first put in a ComValue
    // of the kind's type and then turned into text, so that all three kinds write "value" in the
    // form ComValue_ToString gives.
    const PointCommon c = ReadPointCommon(block);
    ComValue initial{};
    std::string unit;
    uint8_t pulse = 0;
    switch (kind) {
    case Logics_Terminal_Bool: {
        uint8_t flag = 0;
        (void)LogicBlock_GetConstant_BOOL(block, "Value", &flag);
        (void)LogicBlock_GetConstant_BOOL(block, "Pulse", &pulse);
        initial.type = ComValue_Type_BOOL;
        initial.value.boolean = flag ? 1 : 0;
        break;
    }
    case Logics_Terminal_Dec: {
        double number = 0.0;
        (void)LogicBlock_GetConstant_WLDEC(block, "Value", &number);
        initial.type = ComValue_Type_DOUBLE;
        initial.value.d = number;
        unit = ConstantText(block, "Unit", "");
        break;
    }
    default:
        (void)ComValue_SetString(&initial, ConstantText(block, "Value", "").c_str(), 1);
        break;
    }
    const std::string value = ComValue_ToString(&initial);
    switch (kind) {
    case Logics_Terminal_Bool:
        // Only a boolean has "pulse" and "default". With the Pulse constant set they are
        // BOOL(True) and BOOL(False); without it both are NONE(). The strings are copied by
        // json_pack, so the locals may go out of scope on return.
        return json_pack("{ s:s s:i s:i s:s s:s s:s s:s s:b s:I }", "name", c.name.c_str(), "direction", 0,
                         "type", (int)ComValue_Type_BOOL, "pulse", pulse ? "BOOL(True)" : "NONE()",
                         "default", pulse ? "BOOL(False)" : "NONE()", "value", value.c_str(),
                         "description", c.description.c_str(), "mcp", c.mcp, "logInterval", c.logInterval);
    case Logics_Terminal_Dec:
        return json_pack("{ s:s s:i s:i s:s s:s s:s s:b s:I }", "name", c.name.c_str(), "direction", 0,
                         "type", (int)ComValue_Type_DOUBLE, "value", value.c_str(), "unit", unit.c_str(),
                         "description", c.description.c_str(), "mcp", c.mcp, "logInterval", c.logInterval);
    default:
        return json_pack("{ s:s s:i s:i s:s s:s s:b s:I }", "name", c.name.c_str(), "direction", 0,
                         "type", (int)ComValue_Type_STRING, "value", value.c_str(),
                         "description", c.description.c_str(), "mcp", c.mcp, "logInterval", c.logInterval);
    }
}

int InputInitialize(LogicBlock *block, void **out, uint8_t kind, const Operations &ops)
{
    Logics_ApplicationInput *in = NewTerminal<Logics_ApplicationInput>(block, kind, ops);
    if (!in)
        return -1;
    // The link is cleared first and parsed only when it is valid, so a missing or malformed one
    // stays empty. That is no failure here: LinkedValue reports it when the output is first asked
    // for, and only under the link scope.
    uuid_Clear(&in->link);
    const char *link = jansson_readString(block->block, "link");
    if (uuid_Validate(link))
        (void)uuid_Parse(&in->link, link);
    // A point that cannot be made does not fail the block. It stays null, and InputWork then
    // leaves the block's own value as it is.
    if (in->scope >= kScopePointFirst && block->owner && block->owner->device)
        in->point = CreatePoint(block, Logics_Terminal_PointDefinition(block, kind, 0));
    *out = in;
    return 0;
}

// The address of the linked output block's "Value", resolved on first use;
// none (with the error flag set and logged) when it cannot be.
void *LinkedValue(Logics_ApplicationInput *in)
{
    const Kind &k = s_Kinds[in->kind];
    void *value = nullptr;
    // Both outcomes are remembered. A found block is not searched for again, and a failure is
    // neither retried nor logged a second time, because nothing here resets the error flag during
    // the life of the instance.
    if (!in->linked && !in->error) {
        LogicBlock *target = uuid_IsEmpty(in->link.data)
                                 ? nullptr
                                 : Logic_GetBlockByUUID(in->block->owner, in->link.text);
        // The type check keeps the kinds apart: a BooleanInput (2) accepts only a block of type 3.
        // Without it a consumer could read another kind's memory as its own.
        if (!target || target->type != k.outputType) {
            VLOG(VLOG_ERR, k.inputName, "Logics_%s: Failed to find linked block!", k.inputName);
            in->error = 1;
        } else if (LogicBlock_GetOutput(target, k.typeText, "Value", &value) != 1 || !value) {
            VLOG(VLOG_ERR, k.inputName, "Logics_%s: Failed to get output from linked block!", k.inputName);
            in->error = 1;
        } else {
            // The block is remembered but not the address of its value, which is asked for anew on
            // each call.
            in->linked = target;
        }
    }
    if (in->linked && LogicBlock_GetOutput(in->linked, k.typeText, "Value", &value) == 1)
        return value;
    return nullptr;
}

// Under the link scope the caller receives the address inside the linked output block, so values
// reach the consumers directly and InputWork has nothing to copy. If the link cannot be resolved,
// the terminal's own value is served instead, so a matching request still gets a usable address.
int InputGetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    Logics_ApplicationInput *in = static_cast<Logics_ApplicationInput *>(instance);
    if (strcmp(type, s_Kinds[in->kind].typeText) != 0 || strcmp(name, "Output") != 0)
        return 0;
    void *value = in->scope == kScopeLink ? LinkedValue(in) : nullptr;
    *out = value ? value : Logics_Terminal_ValueAddress(&in->value, in->kind);
    return 1;
}

void InputWork(void *instance)
{
    Logics_ApplicationInput *in = static_cast<Logics_ApplicationInput *>(instance);
    // 1.
    if (in->error)
        return;
    // 2.
    if (in->input)
        CopyIn(in->value, in->input, in->kind);
    // 3. The point is the source; the block follows it.
    if (!in->point)
        return;
    // The read starts as a copy of the block's own value. If the point's call leaves it untouched,
    // the comparison below finds no difference and nothing changes.
    const ComValue own = ToComValue(in->value, in->kind);
    ComValue read = own;
    const int r = VirtualPoint_GetValue(in->point, &read);
    // A result of 0 is taken as it is. Any other result counts only if the point is connected, the
    // value has this kind's type and it differs from the block's own. With an own value of 20.0, a
    // failed read that still delivered 21.5 from a connected point is taken over, while one that
    // left 20.0 is ignored.
    if (r != 0 && !(VirtualPoint_IsConnected(in->point, nullptr) && read.type == s_Kinds[in->kind].comType &&
                    ComValue_Compare(&read, &own) != 0))
        return;
    switch (in->kind) {
    case Logics_Terminal_Bool:
        in->value.boolean = ComValue_ToBool(&read);
        break;
    case Logics_Terminal_Dec:
        in->value.number = ComValue_ToDouble(&read);
        break;
    default:
        (void)wString_Set(&in->value.text, ComValue_ToString_ex(&read));
        break;
    }
}

void InputDispose(void *instance)
{
    Logics_ApplicationInput *in = static_cast<Logics_ApplicationInput *>(instance);
    // The point goes first, since finding its device needs the block pointer kept in the instance.
    // The linked block is only referred to and is not released.
    DestroyPoint(in->block, &in->point);
    ReleaseValue(in->value, in->kind);
    WAllocator_Free(in);
}

// ---- outputs --------------------------------------------------------------------------------

json_t *OutputDefinition(const LogicBlock *block, uint8_t kind)
{
    // An output's definition has direction 1 and no "value", as its value comes from the logic
    // through OutputWork. Only the decimal kind adds a unit.
    const PointCommon c = ReadPointCommon(block);
    if (kind == Logics_Terminal_Dec) {
        const std::string unit = ConstantText(block, "Unit", "");
        return json_pack("{ s:s s:i s:i s:s s:s s:b s:I }", "name", c.name.c_str(), "direction", 1,
                         "type", (int)ComValue_Type_DOUBLE, "unit", unit.c_str(),
                         "description", c.description.c_str(), "mcp", c.mcp, "logInterval", c.logInterval);
    }
    return json_pack("{ s:s s:i s:i s:s s:b s:I }", "name", c.name.c_str(), "direction", 1, "type",
                     (int)s_Kinds[kind].comType, "description", c.description.c_str(), "mcp", c.mcp,
                     "logInterval", c.logInterval);
}

int OutputInitialize(LogicBlock *block, void **out, uint8_t kind, const Operations &ops)
{
    Logics_ApplicationOutput *o = NewTerminal<Logics_ApplicationOutput>(block, kind, ops);
    if (!o)
        return -1;
    // As with the inputs, a point that cannot be made leaves a working block: it still copies its
    // input and serves "Value" to linked inputs.
    if (o->scope >= kScopePointFirst && block->owner && block->owner->device)
        o->point = CreatePoint(block, Logics_Terminal_PointDefinition(block, kind, 1));
    *out = o;
    return 0;
}

int OutputGetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    // Hands out the address of the slot itself and not its content, so that the producer's address
    // can be written into it later. Until then the slot is null and OutputWork does nothing. The
    // type and the name must not be null, as both go straight to strcmp.
    Logics_ApplicationOutput *o = static_cast<Logics_ApplicationOutput *>(instance);
    if (strcmp(type, s_Kinds[o->kind].typeText) != 0 || strcmp(name, "Input") != 0)
        return 0;
    *slot = &o->input;
    return 1;
}

// The value is served as "Value", so that an input block's link resolves.
int OutputGetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    Logics_ApplicationOutput *o = static_cast<Logics_ApplicationOutput *>(instance);
    if (strcmp(type, s_Kinds[o->kind].typeText) != 0 || strcmp(name, "Value") != 0)
        return 0;
    *out = Logics_Terminal_ValueAddress(&o->value, o->kind);
    return 1;
}

// An unwired "Input" changes nothing: the point keeps its last value.
void OutputWork(void *instance)
{
    Logics_ApplicationOutput *o = static_cast<Logics_ApplicationOutput *>(instance);
    if (!o->input)
        return;
    // Copied whether or not there is a point, because linked input blocks read this same value
    // through its address.
    CopyIn(o->value, o->input, o->kind);
    if (o->point) {
        const ComValue v = ToComValue(o->value, o->kind);
        (void)VirtualPoint_SetValue(o->point, &v);
    }
}

void OutputDispose(void *instance)
{
    Logics_ApplicationOutput *o = static_cast<Logics_ApplicationOutput *>(instance);
    DestroyPoint(o->block, &o->point);
    ReleaseValue(o->value, o->kind);
    WAllocator_Free(o);
}

// Refuses every name. Input terminals cannot be wired, as their value comes from a link or a
// point.
int NoInputs(void *, const char *, const char *, void ***)
{
    return 0;
}

}  // namespace

// ---- kinds ----------------------------------------------------------------------------------

uint32_t Logics_Terminal_InputType(uint8_t kind)
{
    // An unknown kind gives UINT32_MAX, which matches none of the block types in the table, so a
    // caller can compare the result without checking the kind first.
    return kind <= Logics_Terminal_Text ? s_Kinds[kind].inputType : UINT32_MAX;
}

uint32_t Logics_Terminal_OutputType(uint8_t kind)
{
    return kind <= Logics_Terminal_Text ? s_Kinds[kind].outputType : UINT32_MAX;
}

// Goes from the wiring type text back to the kind, for use as an index. A null or unknown text
// gives -1, which must be checked before it is stored in a uint8_t, where it would become 255.
int Logics_Terminal_KindOf(const char *type)
{
    for (uint8_t k = 0; k <= Logics_Terminal_Text; k++)
        if (type && strcmp(type, s_Kinds[k].typeText) == 0)
            return k;
    return -1;
}

// The caller owns the returned object. It is null for a missing block, a kind out of range or a
// failed json_pack, and CreatePoint accepts that null.
json_t *Logics_Terminal_PointDefinition(const LogicBlock *block, uint8_t kind, uint8_t output)
{
    if (!block || kind > Logics_Terminal_Text)
        return nullptr;
    return output ? OutputDefinition(block, kind) : InputDefinition(block, kind);
}

// The address lies inside the terminal's instance and is good only as long as that lives. For a
// text it is the wString itself and not its characters, so it stays right when the string moves to
// a larger buffer.
void *Logics_Terminal_ValueAddress(Logics_TerminalValue *value, uint8_t kind)
{
    switch (kind) {
    case Logics_Terminal_Bool:
        return &value->boolean;
    case Logics_Terminal_Dec:
        return &value->number;
    default:
        return &value->text;
    }
}

// ---- the named operations -------------------------------------------------------------------

#define LOGICS_INPUT_BLOCK(Name, kind)                                                              \
    int Logics_##Name##_GetInputPtr(void *instance, const char *type, const char *name, void ***slot) \
    {                                                                                               \
        return NoInputs(instance, type, name, slot);                                                \
    }                                                                                               \
    int Logics_##Name##_GetOutputPtr(void *instance, const char *type, const char *name, void **out) \
    {                                                                                               \
        return InputGetOutputPtr(instance, type, name, out);                                        \
    }                                                                                               \
    void Logics_##Name##_Work(void *instance, double, int32_t) { InputWork(instance); }              \
    void Logics_##Name##_Dispose(void *instance) { InputDispose(instance); }                         \
    int Logics_##Name##_Initialize(LogicBlock *block, void **instance)                              \
    {                                                                                               \
        return InputInitialize(block, instance, kind,                                               \
                               {Logics_##Name##_GetInputPtr, Logics_##Name##_GetOutputPtr,          \
                                Logics_##Name##_Work, Logics_##Name##_Dispose});                    \
    }

// The operations stored in a block carry no kind, so each block type needs functions of its own.
// They only forward to the shared core, which takes the kind from the instance, where Initialize
// has put it.
#define LOGICS_OUTPUT_BLOCK(Name, kind)                                                             \
    int Logics_##Name##_GetInputPtr(void *instance, const char *type, const char *name, void ***slot) \
    {                                                                                               \
        return OutputGetInputPtr(instance, type, name, slot);                                       \
    }                                                                                               \
    int Logics_##Name##_GetOutputPtr(void *instance, const char *type, const char *name, void **out) \
    {                                                                                               \
        return OutputGetOutputPtr(instance, type, name, out);                                       \
    }                                                                                               \
    void Logics_##Name##_Work(void *instance, double, int32_t) { OutputWork(instance); }             \
    void Logics_##Name##_Dispose(void *instance) { OutputDispose(instance); }                        \
    int Logics_##Name##_Initialize(LogicBlock *block, void **instance)                              \
    {                                                                                               \
        return OutputInitialize(block, instance, kind,                                              \
                                {Logics_##Name##_GetInputPtr, Logics_##Name##_GetOutputPtr,         \
                                 Logics_##Name##_Work, Logics_##Name##_Dispose});                   \
    }

// The kind given here is the one link between a block's name and its row in the table. It must fit
// the name, or the block would offer its ports under another type.
LOGICS_INPUT_BLOCK(BooleanInput, Logics_Terminal_Bool)
LOGICS_INPUT_BLOCK(DecimalInput, Logics_Terminal_Dec)
LOGICS_INPUT_BLOCK(StringInput, Logics_Terminal_Text)
LOGICS_OUTPUT_BLOCK(BooleanOutput, Logics_Terminal_Bool)
LOGICS_OUTPUT_BLOCK(DecimalOutput, Logics_Terminal_Dec)
LOGICS_OUTPUT_BLOCK(StringOutput, Logics_Terminal_Text)
