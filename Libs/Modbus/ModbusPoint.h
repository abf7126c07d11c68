// ModbusPoint: the register map of one point of a Modbus device, and the
// combine modes that turn one to four register words into the point's value
// and split a value back into words.
//
// Master and slave devices alike keep one record per mapped point. Words are
// Modbus register words (big-endian on the wire, host numbers here); the
// modes ending in _be put the first configured register in the most
// significant word, those ending in _le in the least. Scale and offset apply
// both ways: a read gives raw x scale + offset, a write sends
// (value - offset) / scale, so a value written reads back as itself.
// Devices layer; one thread.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/ComValue.h"

struct VirtualDevice;
struct VirtualPoint;

constexpr int ModbusDevice_POINTS = 64;

// The first field of both kinds of device context: which kind it was made as.
enum ModbusDeviceKind {
    ModbusDeviceKind_Master = 0,
    ModbusDeviceKind_Slave = 1,
};

enum ModbusCombine {
    ModbusCombine_Raw16 = 0,
    ModbusCombine_Raw16s = 1,
    ModbusCombine_UInt32BE = 10,
    ModbusCombine_UInt32LE = 11,
    ModbusCombine_Int32BE = 12,
    ModbusCombine_Int32LE = 13,
    ModbusCombine_Float32BE = 20,
    ModbusCombine_Float32LE = 21,
    ModbusCombine_UInt64BE = 30,
    ModbusCombine_UInt64LE = 31,
    ModbusCombine_Int64BE = 32,
    ModbusCombine_Int64LE = 33,
    ModbusCombine_Float64BE = 40,
    ModbusCombine_Float64LE = 41,
};

constexpr int ModbusPoint_REGISTERS = 4;

struct ModbusRegister {
    uint8_t function;   // Modbus function code the register is read with (3 by default)
    uint16_t address;
    uint16_t value;     // last word received
    uint8_t received;   // 1 once a word has arrived
};

struct ModbusPoint {
    VirtualPoint *point;
    int combine;          // ModbusCombine
    float scale;          // 1.0 by default; 0 is taken as 1.0
    float offset;
    int pollInterval;     // ms
    ModbusRegister registers[ModbusPoint_REGISTERS];
    int registerCount;    // 1..4
};

// The mode number of a combine text; none gives raw16, an unknown text raw16
// with an ERR line.
int ModbusCombine_Parse(const char *text);
// Registers a mode needs: 4, 2 or 1.
int ModbusCombine_RegisterCount(int mode);

// Fills the map from a point object ("combine", "scale", "offset",
// "poll_interval", "registers" or "modbus_function" and "modbus_address");
// point is the point made from it. Returns the register count configured.
int ModbusPoint_FromJSON(ModbusPoint *mp, VirtualPoint *point, const json_t *object);

// Makes the points of a device from the point objects (a copy of each goes to
// VirtualDevice_CreatePoint), at most ModbusDevice_POINTS, skipping objects
// without "name" and points that cannot be made (ERR), and fills their maps;
// a register count that does not fit the mode is kept with a WRN. The seed of
// an input point is taken as read, so that only a value that changes (or is
// written) afterwards counts as new. Messages name the kind of device.
// Returns the number of points made.
int ModbusPoint_CreateAll(VirtualDevice *device, const json_t *objects, ModbusPoint *points, int kind);

// Stores a word that arrived for (function, address) in the first register of
// the points that has them, and marks it received. Returns that point, or none.
ModbusPoint *ModbusPoint_Take(ModbusPoint *points, int count, uint8_t function, uint16_t address, uint16_t word);

// Takes n big-endian words for the addresses start, start + 1, ... (16-bit)
// of one function: each goes to its register (ModbusPoint_Take), and a point
// whose registers have all arrived gets the combined value as its current
// value (only output points when outputsOnly). Each failed set is handed to
// onFailure (may be none) with the point and the result.
void ModbusPoint_TakeWords(ModbusPoint *points, int count, uint8_t function, uint16_t start, const uint8_t *words,
                           size_t n, bool outputsOnly, void (*onFailure)(ModbusPoint *mp, int result));

// When every register of the map has arrived: combines them and makes the
// result the point's current value. Returns the VirtualPoint_SetValue result
// (0 changed, 1 equal, negative failure), or 2 while registers are missing.
int ModbusPoint_SetCombined(ModbusPoint *mp);

// Combines the words into a value of the point's type (UI64, I64 or DOUBLE
// for the 64-bit modes). Returns 0; -1 no point.
int ModbusPoint_CombineToComValue(const ModbusPoint *mp, ComValue *out);
// Splits a value into the register words (all four set, unused ones 0), the
// exact inverse of the combine. Returns 0; -1 missing argument.
int ModbusPoint_DecomposeFromComValue(const ModbusPoint *mp, const ComValue *value, uint16_t words[4]);

// Splits a value into its register words and hands each register of the map
// in order, with its function, address and word, to send; stops at the first
// register send does not answer 0 for. Returns 0 when every register went,
// else that answer; -1 missing argument.
int ModbusPoint_SendWords(const ModbusPoint *mp, const ComValue *value,
                          int (*send)(void *user, const ModbusRegister &reg, uint16_t word), void *user);

// The index of the first register of the map with that function and address,
// or -1.
int ModbusPoint_FindRegister(const ModbusPoint *mp, uint8_t function, uint16_t address);
// 1 when every register of the map has received a word.
int ModbusPoint_AllReceived(const ModbusPoint *mp);
// 1 when all registers share the first one's function and follow its address
// one by one (16-bit), so that one request covers them.
int ModbusPoint_IsContiguous(const ModbusPoint *mp);
