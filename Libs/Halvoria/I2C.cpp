// I2C: bit-banged master over the pin operations of the bus record.
#include "Libs/Halvoria/I2C.h"

// Bit-bangs I2C transfers through optional pin functions, with a remembered line level standing in
// where none are given. A transfer opens with I2C_BeginTransmission, which claims the bus and
// sends the address, then moves its bytes and closes with I2C_EndTransmission; the plain read and
// write are the buffer forms with zero register bytes. Apart from the stop, the primitives hand
// over with SCL low, so SDA can change between bits without forming a start or stop. The bus
// record's open flag refuses a second transmission, and the speed setting is shared by all buses.
uint8_t g_I2C_SpeedFast = 1;

namespace {

// Where no pins are wired the lines are this value.
volatile int s_PlaceholderLine = 1;

// Without a setter the level is kept for ReadSDA. A bus with no pins thus reads back the released
// 1 in I2C_CheckAck, and I2C_BeginTransmission returns I2C_NackAddress.
void SDA(I2C *bus, int high)
{
    if (bus->pins.setSDA)
        bus->pins.setSDA(bus->pins.user, high);
    else
        s_PlaceholderLine = high;
}

void SCL(I2C *bus, int high)
{
    if (bus->pins.setSCL)
        bus->pins.setSCL(bus->pins.user, high);
}

int ReadSDA(I2C *bus)
{
    return bus->pins.readSDA ? bus->pins.readSDA(bus->pins.user) : s_PlaceholderLine;
}

void Enter(I2C *bus)
{
    if (bus->pins.enter)
        bus->pins.enter(bus->pins.user);
}

void Leave(I2C *bus)
{
    if (bus->pins.leave)
        bus->pins.leave(bus->pins.user);
}

void Bit(I2C *bus, int high)
{
    // The level must settle while SCL is still low; a change during the high phase would be a
    // start or stop.
    SDA(bus, high);
    I2C_Delay(bus);
    I2C_ClockPulse(bus);
}

int SendAddress(I2C *bus, uint8_t address, int read)
{
    // Addresses are in 8-bit form and bit 0 is replaced by the direction: 0x79 goes out as 0x78
    // for a write and 0x79 for a read.
    return I2C_WriteByte(bus, (uint8_t)((address & 0xFE) | (read ? 1 : 0)));
}

// Reads length bytes, acknowledging each but the last.
void ReadBytes(I2C *bus, uint8_t *buffer, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++)
        buffer[i] = I2C_ReadByte(bus, i + 1 < length);
}

// The register value's bytes, most significant first: 0 or I2C_NackRegister.
int SendRegister(I2C *bus, uint32_t reg, int regBytes)
{
    // With reg 0x1234 and regBytes 2 this sends 0x12, then 0x34; with 0 it sends nothing and
    // succeeds. regBytes must not exceed 4, the width of reg.
    for (int i = regBytes - 1; i >= 0; i--)
        if (!I2C_WriteByte(bus, (uint8_t)(reg >> (8 * i))))
            return I2C_NackRegister;
    return I2C_OK;
}

// Repeated start, the address for reading, the bytes: 0 or I2C_NackData.
int ReadPhase(I2C *bus, uint8_t address, uint8_t *buffer, uint32_t length)
{
    I2C_RepeatedStart(bus);
    if (!SendAddress(bus, address, 1))
        return I2C_NackData;
    ReadBytes(bus, buffer, length);
    return I2C_OK;
}

}  // namespace

void I2C_Initialize(I2C *bus, const I2C_Pins *pins)
{
    if (!bus)
        return;
    bus->open = 0;
    bus->pins = pins ? *pins : I2C_Pins{};
}

void I2C_Dispose(I2C *)
{
}

void I2C_Delay(I2C *bus)
{
    if (bus->pins.delay) {
        bus->pins.delay(bus->pins.user, g_I2C_SpeedFast);
        return;
    }
    int n = g_I2C_SpeedFast == 1 ? 16 : 64;
    for (int i = 0; i < n; i++)
        __asm__ volatile("" ::: "memory");  // one step the compiler keeps
}

void I2C_Start(I2C *bus)
{
    SDA(bus, 1);
    SCL(bus, 1);
    I2C_Delay(bus);
    SDA(bus, 0);
    I2C_Delay(bus);
    SCL(bus, 0);
    I2C_Delay(bus);
}

void I2C_RepeatedStart(I2C *bus)
{
    // SDA is released while SCL is low, so the clock's rise in I2C_Start does not look like a
    // stop.
    SDA(bus, 1);
    I2C_Delay(bus);
    I2C_Start(bus);
}

void I2C_Stop(I2C *bus)
{
    SDA(bus, 0);
    I2C_Delay(bus);
    SCL(bus, 1);
    I2C_Delay(bus);
    SDA(bus, 1);
    I2C_Delay(bus);
}

void I2C_ClockPulse(I2C *bus)
{
    SCL(bus, 1);
    I2C_Delay(bus);
    SCL(bus, 0);
    I2C_Delay(bus);
}

int I2C_CheckAck(I2C *bus)
{
    // Releasing SDA lets the slave pull it low; the level counts only while SCL is high.
    SDA(bus, 1);
    I2C_Delay(bus);
    SCL(bus, 1);
    I2C_Delay(bus);
    int high = ReadSDA(bus);
    SCL(bus, 0);
    I2C_Delay(bus);
    return high ? 0 : 1;
}

int I2C_WriteByte(I2C *bus, uint8_t byte)
{
    for (int bit = 7; bit >= 0; bit--)
        Bit(bus, (byte >> bit) & 1);
    return I2C_CheckAck(bus);
}

uint8_t I2C_ReadByte(I2C *bus, int ack)
{
    uint8_t value = 0;
    SDA(bus, 1);
    for (int bit = 7; bit >= 0; bit--) {
        I2C_Delay(bus);
        SCL(bus, 1);
        I2C_Delay(bus);
        value = (uint8_t)((value << 1) | (ReadSDA(bus) ? 1 : 0));
        SCL(bus, 0);
    }
    I2C_Delay(bus);
    Bit(bus, ack ? 0 : 1);
    SDA(bus, 1);
    return value;
}

int I2C_BeginTransmission(I2C *bus, uint8_t address, int read)
{
    if (bus->open)
        return 2;
    Enter(bus);
    I2C_Start(bus);
    if (!SendAddress(bus, address, read)) {
        // The failed path gives the bus back itself and leaves open at 0, so callers must not end
        // the transmission again.
        I2C_Stop(bus);
        Leave(bus);
        return I2C_NackAddress;
    }
    bus->open = 1;
    return I2C_OK;
}

int I2C_EndTransmission(I2C *bus)
{
    I2C_Stop(bus);
    bus->open = 0;
    Leave(bus);
    return I2C_OK;
}

int I2C_Write(I2C *bus, uint8_t address, const uint8_t *data, uint32_t length)
{
    return I2C_WriteBuffer(bus, address, 0, 0, data, length);
}

int I2C_WriteBuffer(I2C *bus, uint8_t address, uint32_t reg, int regBytes, const uint8_t *data, uint32_t length)
{
    int r = I2C_BeginTransmission(bus, address, 0);
    if (r != 0)
        return r;
    r = SendRegister(bus, reg, regBytes);
    for (uint32_t i = 0; i < length && r == 0; i++)
        if (!I2C_WriteByte(bus, data[i]))
            r = I2C_NackData;
    I2C_EndTransmission(bus);
    return r;
}

int I2C_Read(I2C *bus, uint8_t address, uint8_t *buffer, uint32_t length)
{
    return I2C_ReadBuffer(bus, address, 0, 0, buffer, length);
}

int I2C_ReadFromReg(I2C *bus, uint8_t address, uint8_t reg, uint8_t *buffer, uint32_t length)
{
    int r = I2C_Write(bus, address, &reg, 1);
    // The register travels as the data byte of a separate write, so its refusal is renamed from
    // data to register.
    if (r != 0)
        return r == I2C_NackData ? I2C_NackRegister : r;
    return I2C_Read(bus, address, buffer, length);
}

int I2C_ReadBuffer(I2C *bus, uint8_t address, uint32_t reg, int regBytes, uint8_t *buffer, uint32_t length)
{
    int r = I2C_BeginTransmission(bus, address, 0);
    if (r != 0)
        return r;
    r = SendRegister(bus, reg, regBytes);
    // The read phase reuses the open transmission, whose end below runs after a refusal too.
    if (r == 0)
        r = ReadPhase(bus, address, buffer, length);
    I2C_EndTransmission(bus);
    return r;
}
