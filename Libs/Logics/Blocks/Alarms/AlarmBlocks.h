// AlarmBlocks: the four alarm blocks of logic applications.
//   AnalogAlarm (1303)  a high or low limit on a decimal input, with a
//                       reference and its shift, a hysteresis and a delay;
//   Alarm (502)         the application's window onto one alarm of the
//                       alarm store, a dynamic alarm named by the block's
//                       uuid: it drives its state, sign and block flags and
//                       reads its status back;
//   BinaryAlarm (305)   counts rising edges of a boolean input within a time
//                       window and latches when a count is reached;
//   MoldRisk (1304)     accumulates a risk over time and switches an output
//                       with a threshold and hysteresis (its rate is 0 for
//                       every input: the risk never rises).
//
// Logic layer, over the alarm store (Libs/Alarms). Worked on every run of
// their application, with the engine's time in seconds. Constructors are
// declared in Libs/Logics/LogicBlockTypes.h. Only the Alarm block keeps
// state beyond its instance: its alarm's file.
#pragma once

#include <cstdint>

#include "Libs/wString.h"

struct LogicBlock;

struct Logics_AnalogAlarm {
    LogicBlock *block;
    double *input, *referenceIn, *shiftIn, *differentialIn, *delayTimeIn;
    uint8_t *disable;
    uint8_t status;          // "Status"
    double timeToAlarm;      // "TimeToAlarm", seconds
    uint32_t type;           // 0 high limit, 1 low limit
    double reference, shift, differential, delayTime;
    double delayStart;       // seconds; 0 none running
};

struct Logics_Alarm {
    LogicBlock *block;
    uint8_t *stateIn, *signIn, *blockIn;
    double *delayIn;
    uint8_t active, isSigned, blocked;  // "Active", "Signed", "Blocked"
    double counter;                     // "Counter"
    double delay;                       // "Delay": ms of the delay left
    wString title, description;
    double delayConstant;
    uint8_t lastSign, lastBlock;
};

struct Logics_BinaryAlarm {
    LogicBlock *block;
    uint8_t *input, *reset;
    double *latchTimeIn, *latchCountIn;
    uint8_t status, latch;        // "Status", "Latch"
    double latchTimer;            // "LatchTimer", whole seconds left
    double latchCounter;          // "LatchCounter"
    double latchTime, latchCount; // constants
    uint8_t lastInput;
    double windowStart;           // seconds; 0 no window
};

struct Logics_MoldRisk {
    LogicBlock *block;
    double *temperature, *humidity, *speedIn, *trigThresholdIn, *trigHysteresisIn, *tempThresholdIn,
        *humidThresholdIn;
    uint8_t *reset;
    uint8_t trigger;              // any "BOOL" output
    double risk, cumulative;      // "Risk", "Cumulative"
    double speed, trigThreshold, trigHysteresis, tempThreshold, humidThreshold;
    double sum;
    double lastRun;               // seconds; 0 none
};

int Logics_AnalogAlarm_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_AnalogAlarm_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_AnalogAlarm_Work(void *instance, double now, int32_t tick);
void Logics_AnalogAlarm_Dispose(void *instance);

int Logics_Alarm_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_Alarm_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_Alarm_Work(void *instance, double now, int32_t tick);
void Logics_Alarm_Dispose(void *instance);

int Logics_BinaryAlarm_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_BinaryAlarm_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_BinaryAlarm_Work(void *instance, double now, int32_t tick);
void Logics_BinaryAlarm_Dispose(void *instance);

int Logics_MoldRisk_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_MoldRisk_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_MoldRisk_Work(void *instance, double now, int32_t tick);
void Logics_MoldRisk_Dispose(void *instance);
// The mould risk's rate: 0 for every input.
double Logics_MoldRisk_CalculateRisk(double temperature, double humidity, double tempThreshold,
                                     double humidThreshold);
