// FactoryResetMcu: the I/O microcontroller's part of a factory reset.
//
// Hardware layer. Before the operating-system reset script runs, the
// microcontroller's EEPROM settings are formatted through the hardware
// object's EEPROM reset, and, when the system image carries built-in firmware
// for its model, its application is erased through the bootloader client so
// that the first-boot install programs it afresh. The phase holds the
// client's updates, never blocks longer than its 180 s ceiling plus one 30 s
// erase wait, and ends by calling the finish operation it was given once.
// One module-wide record, stepped by FactoryResetMcu_Work from the
// controller's work step. Log tag "FactoryReset", every line at WRN. Main
// loop only.
#pragma once

#include <cstdint>

struct Hardware;

enum FactoryResetMcu_State {
    FactoryResetMcu_State_Idle = 0,
    FactoryResetMcu_State_EepromReset = 1,
    FactoryResetMcu_State_AppErase = 2,
    FactoryResetMcu_State_HandOver = 3,
    FactoryResetMcu_State_Finished = 4,
};

constexpr uint64_t FactoryResetMcu_CeilingMS = 180000;
constexpr uint64_t FactoryResetMcu_EraseWaitMS = 30000;

struct FactoryResetMcu {
    int state;
    Hardware *hardware;
    void (*finish)(void);
    uint64_t ceiling;
    uint64_t eraseDeadline;
    uint8_t eraseWanted;
    uint8_t eraseRequested;
    char firmwarePath[512];
    uint32_t firmwareVersion;
};

extern FactoryResetMcu g_FactoryResetMcu;

// Starts the phase (ignored, and logged, while one runs). hardware may be none.
void FactoryResetMcu_Start(Hardware *hardware, uint64_t now, void (*finish)(void));
void FactoryResetMcu_Work(uint64_t now);
// 1 while the state is 1, 2 or 3.
int FactoryResetMcu_Active(void);
int FactoryResetMcu_GetState(void);
// Clears the record (tests).
void FactoryResetMcu_Dispose(void);
