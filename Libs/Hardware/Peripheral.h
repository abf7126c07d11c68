// Peripheral: one channel of the I/O microcontroller (a digital or analog
// input or output, an RGB group, the real-time clock ...) with its settings
// record, its value and the value the microcontroller reported.
//
// Hardware layer. This module holds what a peripheral is made of and how it
// travels: the type and direction tables, the binary record that is both the
// file "/PIO/<index>.pio" and the body of the "Peripheral" exchange, the
// per-type settings objects with their binary and JSON forms (a table of
// function pointers indexed by type code), the analog-input conversion, the
// digital-input timing and the ownership that hardware blocks take. All
// multi-byte fields are big-endian. Main loop only; memory from WAllocator.
//
// Flag bits: one mapping holds in memory, in the file and on the wire:
// bit 0 configured, bit 1 enabled (Peripheral_FLAG_*). The header's flags
// byte is the wire byte unchanged.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"

struct Peripheral;
struct Hardware;
struct VirtualPoint;

// ---- types, directions, flags ------------------------------------------------------

enum Peripheral_TypeCode : uint8_t {
    Peripheral_Type_None = 0,
    Peripheral_Type_Data = 1,
    Peripheral_Type_DigitalInput = 2,
    Peripheral_Type_DigitalOutput = 3,
    Peripheral_Type_DigitalInternal = 4,
    Peripheral_Type_AnalogInput = 5,
    Peripheral_Type_AnalogOutput = 6,
    Peripheral_Type_AnalogInternal = 7,
    Peripheral_Type_Serial = 8,
    Peripheral_Type_RGB = 9,
    Peripheral_Type_RTC = 10,
};
constexpr uint8_t Peripheral_TypeCount = 11;

enum Peripheral_DirectionCode : uint8_t {
    Peripheral_Direction_MWSW = 0,  // both sides write
    Peripheral_Direction_MRSW = 1,  // the microcontroller writes: inputs
    Peripheral_Direction_MWSR = 2,  // the controller writes: outputs
};
constexpr uint8_t Peripheral_DirectionCount = 3;

constexpr uint8_t Peripheral_FLAG_CONFIGURED = 0x01;
constexpr uint8_t Peripheral_FLAG_ENABLED = 0x02;

constexpr uint32_t Peripheral_NameLength = 32;
constexpr uint32_t Peripheral_SensorLength = 24;
constexpr uint8_t Peripheral_RecordVersion = 3;
// The largest record file read back: header of at most 50 bytes plus settings.
constexpr uint32_t Peripheral_MaxFileBytes = 114;

extern const char *const Peripheral_Type_Names[Peripheral_TypeCount];
extern const uint8_t Peripheral_Type_ComValue[Peripheral_TypeCount];
// Bytes of the newest binary settings of each type (0 = no settings). The
// analog input's newest layout fills at most 56 bytes.
extern const uint16_t Peripheral_Function_FileSize[Peripheral_TypeCount];
extern const char *const Peripheral_Direction_Names[Peripheral_DirectionCount];
// The unit names by index 0..26.
constexpr uint8_t Peripheral_UnitCount = 27;
extern const char *const Peripheral_UnitNames[Peripheral_UnitCount];

// Type code of a name; 0 for an unknown or missing name.
uint8_t Peripheral_Type_FromName(const char *name);
// Direction code of a name; 0 for an unknown or missing name.
uint8_t Peripheral_Direction_FromName(const char *name);
// The value type of a type code (NONE beyond the table).
uint8_t Peripheral_ComValueType(uint8_t type);

// ---- records -------------------------------------------------------------------------

struct Peripheral_Header {
    uint64_t saveTime;  // epoch ms of the last change; 0 = never
    uint8_t type;
    uint8_t id;
    uint8_t direction;
    uint8_t flags;  // Peripheral_FLAG_*
    char name[Peripheral_NameLength + 1];
    uint32_t logInterval;  // ms, handed to the point
};

// Digital input and output settings (34 bytes, version 1).
struct Peripheral_DigitalSettings {
    Peripheral *peripheral;
    uint8_t inverted;
    uint64_t minOnTime, maxOnTime, minOffTime, maxOffTime;  // ms, max 0 = none
    // timing state, not stored
    uint8_t started;
    uint8_t state;
    uint64_t changeTime;
};

enum Peripheral_Measurement : uint8_t {
    Peripheral_Measurement_Voltage = 0,
    Peripheral_Measurement_Ohm = 1,
    Peripheral_Measurement_mA = 2,
};

struct Peripheral_AnalogInputSettings {
    Peripheral *peripheral;
    uint8_t measurement;  // Peripheral_Measurement
    char sensor[Peripheral_SensorLength + 1];  // "None", "Linear" or a curve name
    uint8_t unit;  // 0..26
    float inMin, inMax, outMin, outMax;
    uint32_t filterValue, filterThreshold, filterAggression;
};

struct Peripheral_AnalogOutputSettings {
    Peripheral *peripheral;
    uint8_t conversion;  // 1 linear, 0 none
    uint8_t unit;
    float inMin, inMax, outMin, outMax;
    uint32_t filterValue, filterThreshold, filterAggression;
};

struct Peripheral_RGBSettings {
    Peripheral *peripheral;
};

struct Peripheral_RTCSettings {
    Peripheral *peripheral;
    uint16_t interval;
};

// Per-type settings functions; a type without settings has an empty row.
struct Peripheral_Functions {
    void *(*Init)(Peripheral *peripheral);               // new settings object with defaults
    int (*Read)(void *settings, Buffer *in);             // binary to settings: 0 or -1 refused
    int (*Write)(const void *settings, Buffer *out);     // settings to binary: 0 or -1
    int (*Work)(void *settings, uint64_t now);           // per pass; 0
    void (*Dispose)(void *settings);                     // frees the object
    json_t *(*ToJSON)(const void *settings);             // new object
    int (*FromJSON)(const json_t *object, Buffer *out);  // JSON to binary: 0 or -1
};
extern const Peripheral_Functions Peripheral_TypeFunctions[Peripheral_TypeCount];

// The row of a type (an empty row beyond the table).
const Peripheral_Functions *Peripheral_FunctionsOf(uint8_t type);

struct Peripheral {
    Hardware *hardware;
    uint16_t index;
    int syncState;  // 0 needs the exchange, 1 request in flight, 2 synchronised
    ComValue value;
    ComValue reported;
    uint64_t nextValueTime;
    Peripheral_Header header;
    void *settings;  // the type's settings object, or none
    void *owner;     // the party that owns the peripheral, or none
    VirtualPoint *point;
    uint8_t hasReported;
    uint8_t role;  // 1 master (copied from the hardware object)
};

// ---- record codec ------------------------------------------------------------------------

// Appends the record (version 3): header, then the settings object's binary
// form when settings are given for the header's type.
// Returns 0; -1 no room or a settings writer failed; -2 bad arguments.
int Peripheral_WriteRecord(const Peripheral_Header *header, const void *settings, Buffer *out);

// Reads a record's header (versions 2 and 3) and leaves the read cursor at the
// settings bytes. The name keeps its first 32 characters and must end with a
// NUL within the data.
// Returns 0; -1 short or unterminated data; -2 a version other than 2 or 3.
int Peripheral_ReadHeader(Buffer *in, Peripheral_Header *out);

// ---- the peripheral object without a hardware object ------------------------------------

// Sets up a cleared peripheral (type None, no settings, owner or point).
void Peripheral_Clear(Peripheral *peripheral, Hardware *hardware, uint16_t index, uint8_t role);
// Disposes the settings object (the point is the caller's).
void Peripheral_DisposeSettings(Peripheral *peripheral);

// When the type changes the old settings object goes; a type with an Init
// gets a settings object when it has none (-1 when that fails); given binary
// settings are read into it (-2 refused, the object keeps what was read).
// The caller sets the header's type afterwards. 0 on success.
int Peripheral_SetupType(Peripheral *peripheral, uint8_t type, Buffer *settings);

// Applies a parsed record: its type and the settings bytes that follow in
// `in`, then its header. 0, or SetupType's failure (the header is then kept).
int Peripheral_ApplyRecord(Peripheral *peripheral, const Peripheral_Header *header, Buffer *in);

// 1 when equal to the current value, else copies it, clears the next value
// time and returns 0.
int Peripheral_SetValue(Peripheral *peripheral, const ComValue *value);
// Stores the reported value; in the master role an input (MRSW) takes it as
// its value too. 0.
int Peripheral_SetRemote(Peripheral *peripheral, const ComValue *value);
// -1 when the reported value is not of that type; else copies it out (out may
// be none) and, with clear 1, clears the reported value. 0.
int Peripheral_GetValue(Peripheral *peripheral, uint8_t type, ComValue *out, int clear);

// 1 already the owner's; -1 another owner holds it; else 0 and *settings (when
// given) receives the settings object.
int Peripheral_TakeOwnership(Peripheral *peripheral, void **settings, void *owner);
// -1 when owner is not the recorded one; else frees it and clears *settings. 0.
int Peripheral_ReleaseOwnership(Peripheral *peripheral, void **settings, void *owner);

// JSON form of the settings: the type's object, an empty one without settings.
json_t *Peripheral_SettingsToJSON(const Peripheral *peripheral);

// ---- conversions --------------------------------------------------------------------------

// The physical value of an analog reading: the raw value without settings or
// for "None"; linear (not clamped; span 0 gives outMin) for "Linear"; through
// the sensor curve of that name otherwise (the raw value without one).
float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInputSettings *settings, double raw);
// The debounced state of a digital input after its minimum and maximum on and
// off times (ms). Without settings the input itself.
bool Peripheral_DigitalInput_Apply(Peripheral_DigitalSettings *settings, bool input, uint64_t now);
// The output-side counterparts (no caller in the controller).
bool Peripheral_DigitalOutput_Apply(Peripheral_DigitalSettings *settings, bool input, uint64_t now);
float Peripheral_AnalogOutput_Convert(const Peripheral_AnalogOutputSettings *settings, double value);

// ---- the peripheral of a hardware object --------------------------------------------------

// Allocates and initialises: loads "/PIO/<index>.pio" (0) or saves a cleared
// record (1), brings the point in line, registers with the hardware object.
// -1 out of memory; -2 initialisation failed; -3 the cleared record could not
// be saved (the record is freed on every failure).
[[nodiscard]] int Peripheral_InitializePtr(Hardware *hardware, uint16_t index, Peripheral **out);
// Destroys the point, disposes the settings, frees the record, clears *holder.
void Peripheral_DisposePtr(Peripheral **holder);
// 0; -1 cannot open; -2 short read; -3 bad record; -4 a type above 10.
int Peripheral_Load(Peripheral *peripheral);
// 0; -1 cannot open or the write failed; -2 the record could not be built.
int Peripheral_Save(Peripheral *peripheral);
// 1 while its "Peripheral" request is in flight; 2 the type's work failed; 0.
int Peripheral_Work(Peripheral *peripheral, uint64_t now, int maySend);
// The microcontroller's "Peripheral" request (index already read).
void Peripheral_MessageReceived(Peripheral *peripheral, ComMessage *message);
// Makes, replaces or removes the point on the device "IO". 0 or the failure.
int Peripheral_SyncVirtualPoint(Peripheral *peripheral);
// Applies one entry of the model's "peripherals" array (name, direction,
// enabled, logInterval, settings), stamps, marks for the exchange and saves.
// 0; -1 the save failed.
int Peripheral_Configure(Peripheral *peripheral, const json_t *entry);
