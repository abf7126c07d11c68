// WeatherBlock: the weather block (see WeatherBlock.h).
#include "Libs/Logics/Blocks/Energy/WeatherBlock.h"

#include <jansson.h>

#include <cmath>
#include <cstring>

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/SystemTime.h"
#include "Libs/Weather/Weather.h"

namespace {

using T = Logics_Weather;
// "Time" is an output here and also the name of an input. Each direction has its own lookup
// function, so the two do not clash.
const LogicBlockPort kOutputs[] = {
    LOGIC_BLOCK_PORT(T, DEC, "Output", output),          LOGIC_BLOCK_PORT(T, DEC, "Time", time),
    LOGIC_BLOCK_PORT(T, DEC, "Interval", interval),      LOGIC_BLOCK_PORT(T, DEC, "Probability", probability),
    LOGIC_BLOCK_PORT(T, BOOL, "Valid", valid),           LOGIC_BLOCK_PORT(T, BOOL, "Error", error),
};

// A number under the key unless the storage holds the equal number already.
void StoreNumber(LogicBlock *block, const char *key, double value)
{
    // Work calls this for four numbers on each tick with a module, so the compare keeps an
    // unchanged value from being written every second. A NaN never equals itself and would be
    // written on every call.
    double stored = 0;
    if (LogicBlock_GetStorage_WLDEC(block, key, &stored) == 1 && stored == value)
        return;
    (void)LogicBlock_SetStorage_WLDEC(block, key, value, 0);
}

// There is no compare here because Work calls this only after the flag has changed.
void StoreFlag(LogicBlock *block, const char *key, uint8_t value)
{
    (void)LogicBlock_SetStorageValue(block, key, json_boolean(value), 0);
}

}  // namespace

int Logics_Weather_GetInputPtr(void *instance, const char *, const char *name, void ***slot)
{
    T *s = static_cast<T *>(instance);
    if (!s || !name || !slot)
        return 0;
    // Found by name, whatever type the engine asks with.
    if (std::strcmp(name, "Time") == 0)
        *slot = (void **)&s->timeIn;
    else if (std::strcmp(name, "TimeDisplacement") == 0)
        *slot = (void **)&s->displacementIn;
    else
        return 0;
    return 1;
}

int Logics_Weather_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kOutputs, instance, type, name, out);
}

int Logics_Weather_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    T *s = LogicBlockPort_Make<T>(block, instance, Logics_Weather_GetInputPtr, Logics_Weather_GetOutputPtr,
                                  Logics_Weather_Work, Logics_Weather_Dispose);
    if (!s)
        return -1;
    (void)LogicBlock_GetConstant_ENUM(block, "Type", &s->type);
    (void)LogicBlock_GetConstant_ENUM(block, "Mode", &s->mode);
    s->displacement = BlockValues_Constant(block, "TimeDisplacement", 0);
    // Set before the storage is read, so that a stored interval replaces the default and not the
    // other way round.
    s->interval = 900;
    (void)LogicBlock_GetStorage_WLDEC(block, "Output", &s->output);
    (void)LogicBlock_GetStorage_WLDEC(block, "Time", &s->time);
    (void)LogicBlock_GetStorage_WLDEC(block, "Interval", &s->interval);
    (void)LogicBlock_GetStorage_WLDEC(block, "Probability", &s->probability);
    (void)LogicBlock_GetStorage_Bool(block, "Valid", &s->valid);
    (void)LogicBlock_GetStorage_Bool(block, "Error", &s->error);
    block->rateDivisor = 1;
    // The module is held under the instance's address, which Dispose passes again to let go. If it
    // cannot be held, the instance is freed and the caller's pointer cleared, so that no freed
    // address is left there.
    if (Weather_InitializeGlobal(s) != 0) {
        BlockValues_Free(s);
        *instance = nullptr;
        return -1;
    }
    return 0;
}

void Logics_Weather_Work(void *instance, double, int32_t)
{
    T *s = static_cast<T *>(instance);
    // The flags before this pass. At the end a flag goes to the storage only if it differs from
    // these.
    const uint8_t valid = s->valid, error = s->error;
    // Without the module only the two flags change, and the numbers keep their last values.
    if (!g_Weather) {
        s->valid = 0;
        s->error = 1;
    } else {
        const double displacement = s->displacementIn ? LogicBlock_ReadDec(s->displacementIn, 0) : s->displacement;
        uint64_t time = 0;
        // With no wired time and no displacement the time stays 0. An unwired "Time" with a
        // displacement of 3600 asks for one hour from now. A negative sum or a NaN also ends as 0.
        if (s->timeIn || displacement != 0) {
            const double sum = displacement + (s->timeIn ? LogicBlock_ReadDec(s->timeIn, 0) : (double)SystemTime());
            // Beyond any forecast (and any whole-number range) is just beyond.
            time = sum > 0 ? (uint64_t)(sum < 1e12 ? sum : 1e12) : 0;
        }
        float v = 0;
        const int r = Weather_GetValueAt((int)s->type, (int)s->mode, time, &v);
        // A negative result keeps the last output. A positive one still delivers a value, but only
        // 0 makes it valid.
        if (r >= 0)
            s->output = v;
        s->valid = r == 0;
        if (Weather_GetProbabilityAt((int)s->mode, time, &v) >= 0)
            s->probability = v;
        if (Weather_GetTime() != 0)
            s->time = (double)Weather_GetTime();
        s->interval = (double)Weather_GetInterval();
        StoreNumber(s->block, "Output", s->output);
        StoreNumber(s->block, "Time", s->time);
        StoreNumber(s->block, "Interval", s->interval);
        StoreNumber(s->block, "Probability", s->probability);
        // Until there is a forecast time or a reported error, the flag restored from the storage
        // stands.
        if (Weather_GetTime() != 0 || Weather_HasError() == 1)
            s->error = (uint8_t)Weather_HasError();
    }
    if (s->valid != valid)
        StoreFlag(s->block, "Valid", s->valid);
    if (s->error != error)
        StoreFlag(s->block, "Error", s->error);
}

void Logics_Weather_Dispose(void *instance)
{
    Weather_DisposeGlobal(instance);
    BlockValues_Free(instance);
}
