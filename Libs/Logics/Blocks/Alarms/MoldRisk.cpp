// MoldRisk (1304): an accumulated risk with a switched output (see
// AlarmBlocks.h).
#include "Libs/Logics/Blocks/Alarms/AlarmBlocks.h"

#include <cstring>

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlockTypes.h"

namespace {

using T = Logics_MoldRisk;
// Adds a rate, weighted by elapsed time and speed, to a running sum and switches a trigger from
// that sum with hysteresis. Work needs both temperature and humidity wired and uses lastRun to
// measure the time between runs. The rate comes from Logics_MoldRisk_CalculateRisk, which returns
// 0, so the sum does not move and the trigger follows the thresholds alone.
const LogicBlockPort kInputs[] = {
    LOGIC_BLOCK_PORT(T, DEC, "Temperature", temperature),
    LOGIC_BLOCK_PORT(T, DEC, "Humidity", humidity),
    LOGIC_BLOCK_PORT(T, DEC, "Speed", speedIn),
    LOGIC_BLOCK_PORT(T, DEC, "TrigThreshold", trigThresholdIn),
    LOGIC_BLOCK_PORT(T, DEC, "TrigHysteresis", trigHysteresisIn),
    LOGIC_BLOCK_PORT(T, DEC, "TempThreshold", tempThresholdIn),
    LOGIC_BLOCK_PORT(T, DEC, "HumidThreshold", humidThresholdIn),
    LOGIC_BLOCK_PORT(T, BOOL, "Reset", reset),
};
const LogicBlockPort kOutputs[] = {
    LOGIC_BLOCK_PORT(T, DEC, "Risk", risk),
    LOGIC_BLOCK_PORT(T, DEC, "Cumulative", cumulative),
};

}  // namespace

// The parameters are unnamed because the result does not depend on them; Work still passes the
// readings and both limits on each accumulating run.
double Logics_MoldRisk_CalculateRisk(double, double, double, double)
{
    return 0;
}

int Logics_MoldRisk_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kInputs, instance, type, name, slot);
}

// Truth values are answered before the table, which has decimal rows only. Several wires with
// different BOOL names therefore share one byte, while other types and null arguments go on to the
// table look-up.
int Logics_MoldRisk_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    // Every name asked for as a truth value is the one trigger output.
    if (instance && type && name && out && std::strcmp(type, LogicBlock_BOOL) == 0) {
        *out = &static_cast<T *>(instance)->trigger;
        return 1;
    }
    return LogicBlockPort_Serve(kOutputs, instance, type, name, out);
}

int Logics_MoldRisk_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    T *s = LogicBlockPort_Make<T>(block, instance, Logics_MoldRisk_GetInputPtr, Logics_MoldRisk_GetOutputPtr,
                                  Logics_MoldRisk_Work, Logics_MoldRisk_Dispose);
    if (!s)
        return -1;
    // These fallbacks apply when the constant is missing; a wired input later replaces them
    // through BlockValues_Follow.
    s->speed = BlockValues_Constant(block, "Speed", 1);
    s->trigThreshold = BlockValues_Constant(block, "TrigThreshold", 0);
    s->trigHysteresis = BlockValues_Constant(block, "TrigHysteresis", 0);
    s->tempThreshold = BlockValues_Constant(block, "TempThreshold", 20);
    s->humidThreshold = BlockValues_Constant(block, "HumidThreshold", 60);
    return 0;
}

void Logics_MoldRisk_Work(void *instance, double now, int32_t)
{
    T *s = static_cast<T *>(instance);
    // A missing reading has the same effect as a high Reset. Setting lastRun to 0 makes the next
    // good run a starting run, so the time spent here is not counted as elapsed.
    if (!s->temperature || !s->humidity || BlockValues_High(s->reset)) {
        s->trigger = 0;
        s->risk = s->cumulative = 0;
        s->lastRun = 0;
        return;
    }
    // The first run has no earlier time to subtract, so it records the time and leaves the outputs
    // as they are.
    if (s->lastRun == 0) {
        s->lastRun = now;
        return;
    }
    BlockValues_Follow(s->speedIn, &s->speed);
    BlockValues_Follow(s->trigThresholdIn, &s->trigThreshold);
    BlockValues_Follow(s->trigHysteresisIn, &s->trigHysteresis);
    BlockValues_Follow(s->tempThresholdIn, &s->tempThreshold);
    BlockValues_Follow(s->humidThresholdIn, &s->humidThreshold);
    s->risk = 0;
    const double rate = Logics_MoldRisk_CalculateRisk(LogicBlock_ReadDec(s->temperature, 0),
                                                      LogicBlock_ReadDec(s->humidity, 0), s->tempThreshold,
                                                      s->humidThreshold);
    s->sum += (now - s->lastRun) / 1000 * rate * s->speed;
    // Between the two limits the trigger keeps its value: with threshold 5 and hysteresis 1 it
    // goes on above 5, off below 4, and stays as it was from 4 to 5.
    if (s->sum > s->trigThreshold)
        s->trigger = 1;
    else if (s->sum < s->trigThreshold - s->trigHysteresis)
        s->trigger = 0;
    s->lastRun = now;
    s->cumulative = s->sum;
}

void Logics_MoldRisk_Dispose(void *instance)
{
    BlockValues_Free(instance);
}
