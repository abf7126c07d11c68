// HardwareBlocks: the logic blocks that reach the I/O microcontroller's
// peripherals directly: DigitalInput (101), AnalogInput (102), DigitalOutput
// (103), AnalogOutput (104), RGB (105) and InternalDigtalOutput (106).
//
// Hardware layer, above the logic engine: HardwareBlocks_Initialize hands the
// six constructors to the engine's type table (LogicBlockTypes_Provide), so
// that applications can hold these blocks. Each block finds its peripheral
// through g_Hardware on every pass until it has one, owns it exclusively
// (its point no longer feeds it), writes its value or reads its reported
// value, and releases it when disposed. A peripheral that goes away under a
// block (the hardware object stopped, the peripheral count shrank) is
// forgotten and looked up again. Problems show only on the "Error" output;
// nothing is logged. Every block works on every pass. Main loop only.
#pragma once

#include <cstdint>

struct LogicBlock;
struct Peripheral;

// ---- registration ----------------------------------------------------------------------

// Hands the constructors to the logic engine. 0, 1 already handed in, or
// LogicBlockTypes_Provide's failure.
int HardwareBlocks_Initialize(void);
// Takes them back; the rows then answer as not available. Safe twice.
void HardwareBlocks_Dispose(void);

// ---- the blocks' shared binding --------------------------------------------------------------

struct HardwareBlockBinding {
    Peripheral *peripheral;  // bound and owned, or none
    void *hardware;          // the hardware object it was found on
};

// ---- instances ---------------------------------------------------------------------------------

struct Logics_DigitalInput {
    LogicBlock *block;
    HardwareBlockBinding bound;
    uint32_t channel;
    uint8_t output;
    uint8_t overriden;
    uint8_t error;
};

struct Logics_AnalogInput {
    LogicBlock *block;
    HardwareBlockBinding bound;
    uint32_t channel;
    uint32_t sensorType;  // 0..21
    double output;
    double raw;
    uint8_t overriden;
    uint8_t error;
};

// DigitalOutput and InternalDigtalOutput.
struct Logics_DigitalOutput {
    LogicBlock *block;
    HardwareBlockBinding bound;
    uint32_t channel;
    void *input;  // "Input" (BOOL) or none
    uint8_t feedback;
    uint8_t overriden;
    uint8_t error;
};
typedef Logics_DigitalOutput Logics_InternalDigtalOutput;

struct Logics_AnalogOutput {
    LogicBlock *block;
    HardwareBlockBinding bound;
    uint32_t channel;
    void *input;  // "Input" (DEC) or none
    double feedback;
    uint8_t overriden;
    uint8_t error;
};

constexpr int Logics_RGB_LEDS = 4;
constexpr int Logics_RGB_COLOR_TEXT = 16;  // a constant's first 15 characters are kept
constexpr int Logics_RGB_VALUE_BYTES = 16;

struct Logics_RGB {
    LogicBlock *block;
    HardwareBlockBinding bound;
    uint32_t channel;
    void *activate;    // "Activate" (BOOL) or none
    void *effectIn;    // "Effect" (DEC)
    void *speedIn;     // "Speed" (DEC)
    void *brightnessIn;  // "Brightness" (DEC)
    void *colorIn[Logics_RGB_LEDS];  // "Color_LED1" .. "Color_LED4" (STRING)
    uint32_t effect;
    double speed;       // 0..60 once clamped
    double brightness;  // 0..100 once clamped
    char color[Logics_RGB_LEDS][Logics_RGB_COLOR_TEXT];
};

// ---- operations (constructors: 0, or -1 without memory) -------------------------------------------

int Logics_DigitalInput_Initialize(LogicBlock *block, void **instance);
int Logics_DigitalInput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_DigitalInput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_DigitalInput_Work(void *instance, double now, int32_t tick);
void Logics_DigitalInput_Dispose(void *instance);

int Logics_AnalogInput_Initialize(LogicBlock *block, void **instance);
int Logics_AnalogInput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_AnalogInput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_AnalogInput_Work(void *instance, double now, int32_t tick);
void Logics_AnalogInput_Dispose(void *instance);

int Logics_DigitalOutput_Initialize(LogicBlock *block, void **instance);
int Logics_DigitalOutput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_DigitalOutput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_DigitalOutput_Work(void *instance, double now, int32_t tick);
void Logics_DigitalOutput_Dispose(void *instance);

int Logics_AnalogOutput_Initialize(LogicBlock *block, void **instance);
int Logics_AnalogOutput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_AnalogOutput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_AnalogOutput_Work(void *instance, double now, int32_t tick);
void Logics_AnalogOutput_Dispose(void *instance);

int Logics_RGB_Initialize(LogicBlock *block, void **instance);
int Logics_RGB_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_RGB_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_RGB_Work(void *instance, double now, int32_t tick);
void Logics_RGB_Dispose(void *instance);

int Logics_InternalDigtalOutput_Initialize(LogicBlock *block, void **instance);
int Logics_InternalDigtalOutput_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
int Logics_InternalDigtalOutput_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
void Logics_InternalDigtalOutput_Work(void *instance, double now, int32_t tick);
void Logics_InternalDigtalOutput_Dispose(void *instance);

// ---- pieces with a contract of their own ------------------------------------------------------------

// The measurement mode a sensor type sets on its peripheral (0 voltage,
// 1 resistance, 2 current); types 22 and above read as 0.
uint8_t Logics_AIN_STYPE_TO_MTYPE(uint32_t sensorType);
// "Output" of an analog input block for a raw reading.
double Logics_AnalogInput_Convert(uint32_t sensorType, double raw);
// The 16-byte value of an RGB block (all 0 while not active).
void Logics_RGB_BuildValue(uint8_t active, uint32_t effect, double speed, double brightness,
                           const char *const colors[Logics_RGB_LEDS], uint8_t out[Logics_RGB_VALUE_BYTES]);
