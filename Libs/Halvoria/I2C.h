// I2C: a software (bit-banged) I2C master.
//
// Hardware layer. The bus drives two open-drain lines, SDA and SCL, through
// the pin operations of its record: a port to real pins (or a test's bus
// model) supplies them; without them the lines go to a placeholder that
// reads back what was written, so the module stays complete where no pins
// are wired. Each level change is followed by the bit delay, 16 or about 64
// no-operation steps (g_I2C_SpeedFast) unless the pins supply a delay of
// their own. Nothing in the system creates a bus. Main loop only; a transfer
// runs to its end.
#pragma once

#include <cstdint>

// Pin and timing primitives. "high" releases the line (open drain), "low"
// drives it to 0; read gives the line's level (1 high).
struct I2C_Pins {
    void *user;
    void (*setSDA)(void *user, int high);
    void (*setSCL)(void *user, int high);
    int (*readSDA)(void *user);
    void (*delay)(void *user, int fast);  // one bit delay; none: the no-operation loop
    void (*enter)(void *user);            // a transaction begins (none: nothing)
    void (*leave)(void *user);            // and ends
};

struct I2C {
    uint8_t open;  // a transmission is open
    I2C_Pins pins;
};

extern uint8_t g_I2C_SpeedFast;  // 1: short bit delay

// Results of the transfers: 0 success, 1 address not acknowledged, 2 a
// register byte not acknowledged, 3 a data byte or the read address not
// acknowledged.
enum {
    I2C_OK = 0,
    I2C_NackAddress = 1,
    I2C_NackRegister = 2,
    I2C_NackData = 3,
};

// Clears the open flag; pins may be none (placeholder lines).
void I2C_Initialize(I2C *bus, const I2C_Pins *pins);
void I2C_Dispose(I2C *bus);

// 2 when a transmission is open (the bus is not touched); else start and the
// address with bit 0 = read; not acknowledged: stop and 1; else open and 0.
int I2C_BeginTransmission(I2C *bus, uint8_t address, int read);
// Stop; clears the open flag; 0.
int I2C_EndTransmission(I2C *bus);
// 8 bits, most significant first, then the acknowledgement: 1 acknowledged.
int I2C_WriteByte(I2C *bus, uint8_t byte);
// 8 bits, most significant first; then ack (1) or not (0) from the master.
uint8_t I2C_ReadByte(I2C *bus, int ack);

int I2C_Write(I2C *bus, uint8_t address, const uint8_t *data, uint32_t length);
int I2C_WriteBuffer(I2C *bus, uint8_t address, uint32_t reg, int regBytes, const uint8_t *data, uint32_t length);
int I2C_Read(I2C *bus, uint8_t address, uint8_t *buffer, uint32_t length);
int I2C_ReadFromReg(I2C *bus, uint8_t address, uint8_t reg, uint8_t *buffer, uint32_t length);
int I2C_ReadBuffer(I2C *bus, uint8_t address, uint32_t reg, int regBytes, uint8_t *buffer, uint32_t length);

// Bus primitives.
void I2C_Start(I2C *bus);
void I2C_RepeatedStart(I2C *bus);
void I2C_Stop(I2C *bus);
void I2C_ClockPulse(I2C *bus);
// 1 when the slave acknowledged (the line read low).
int I2C_CheckAck(I2C *bus);
void I2C_Delay(I2C *bus);
