// HardwareService: the service "Hardware", whose start step brings up the
// local hardware stack: the serial line to the I/O microcontroller, the
// framing link over it, the EEPROM image "hardware.dat" with its block store
// and file system, the hardware object (g_Hardware) and the hardware master.
//
// Hardware layer. The service record (g_HardwareService) owns the serial
// port, the link, the EEPROM file, the block store, the file system and the
// hardware master, whose task steps the link and the hardware object on
// every pass. The serial device is resolved through the platform layer. Log
// tag "HardwareService".
#pragma once

#include <cstdint>

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Serial.h"
#include "Libs/wCom/wComLink.h"

struct Service;

constexpr const char *HardwareService_UUID = "0efaeefa-135f-487b-aea1-4067078e4d5f";
constexpr const char *HardwareService_Device = "/dev/ttyUSB4";

struct HardwareService {
    Service *service;
    Serial serial;
    wComLink link;
    FileEEPROM eeprom;
    HardwareMemory memory;
    HWFS fs;
    HardwareMaster master;  // its task works the link, then the hardware object
    uint8_t started;
    uint8_t missingLogged;  // the missing line was logged
};

extern HardwareService *g_HardwareService;

// Allocates the record and registers the service (enabled by default).
// 0; -1 out of memory; -2 registration failed (logged). 1 when it exists.
int HardwareService_Initialize(void);
// The start step. 0; -1 without the service record.
int HardwareService_Start(void *context);
// The stop step: the hardware object, the master, then the serial line.
// 0; -1 without record.
int HardwareService_Stop(void *context);
// Runs the stop step and frees the record (the registry keeps the service
// entry until it is disposed). Safe without a record.
void HardwareService_Dispose(void);
