// The bit-banged I2C master and the APDS-9960 driver against a bus model: an
// open-drain SDA/SCL pair with a slave that follows the I2C rules on its own
// (start and stop from SDA edges while SCL is high, bits sampled on the
// rising clock, its own bits and acknowledgements put on the line after the
// falling clock) and holds the sensor's registers, gesture FIFO included.

#include "Libs/Halvoria/APDS9960.h"
#include "Libs/Halvoria/I2C.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Slave {
    uint8_t address = APDS9960_ADDRESS;  // the address byte with bit 0 clear
    uint8_t regs[256] = {};
    std::deque<std::vector<uint8_t>> fifo;  // gesture datasets, four bytes each
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes;  // register, data bytes
    int starts = 0, stops = 0;
    uint64_t clock = 1000;  // ms, for the driver's waits

    // line state
    int masterSDA = 1, masterSCL = 1, slaveSDA = 1;
    int sda() const { return masterSDA && slaveSDA; }
    int scl() const { return masterSCL; }

    // protocol state
    enum Phase { Idle, Address, Ack, WriteByte, ReadByte, ReadAck } phase = Idle;
    int bits = 0;
    uint8_t shift = 0;
    bool selected = false, reading = false, havePointer = false, ackPending = false, nacked = false;
    uint8_t pointer = 0;
    std::vector<uint8_t> current;
    std::vector<uint8_t> dataset;  // the FIFO dataset being read
    size_t datasetAt = 4;

    uint8_t NextRead()
    {
        if (pointer >= APDS9960_GFIFO_U) {
            // Each read of the FIFO window takes the next byte of the current dataset.
            if (datasetAt >= 4) {
                dataset = fifo.empty() ? std::vector<uint8_t>{0, 0, 0, 0} : fifo.front();
                if (!fifo.empty())
                    fifo.pop_front();
                datasetAt = 0;
                if (fifo.empty()) {
                    regs[APDS9960_GFLVL] = 0;
                    regs[APDS9960_GSTATUS] &= 0xFE;
                }
            }
            return dataset[datasetAt++];
        }
        return regs[pointer++];
    }

    void EndWrite()
    {
        if (!current.empty() || havePointer)
            writes.push_back({pointer, current});
        for (uint8_t b : current)
            regs[pointer++] = b;
        current.clear();
    }

    void SetSDA(int high)
    {
        int before = sda();
        masterSDA = high;
        if (scl() && before != sda()) {
            if (!sda()) {  // start or repeated start
                if (phase == WriteByte || phase == Ack)
                    EndWrite();
                starts++;
                phase = Address;
                bits = 0;
                shift = 0;
                slaveSDA = 1;
            } else {  // stop
                if (selected && !reading)
                    EndWrite();
                stops++;
                phase = Idle;
                selected = false;
                slaveSDA = 1;
            }
        }
    }

    void SetSCL(int high)
    {
        int rising = !masterSCL && high;
        int falling = masterSCL && !high;
        masterSCL = high;
        if (rising)
            Rise();
        if (falling)
            Fall();
    }

    void Rise()
    {
        switch (phase) {
        case Address:
        case WriteByte:
            shift = (uint8_t)((shift << 1) | sda());
            bits++;
            break;
        case ReadAck:
            nacked = sda() != 0;
            break;
        default:
            break;
        }
    }

    void Fall()
    {
        switch (phase) {
        case Address:
            if (bits == 8) {
                selected = (shift & 0xFE) == address;
                reading = shift & 1;
                slaveSDA = selected ? 0 : 1;
                phase = selected ? Ack : Idle;
                if (!reading)
                    havePointer = false;
            }
            break;
        case WriteByte:
            if (bits == 8) {
                if (!havePointer) {
                    pointer = shift;
                    havePointer = true;
                } else {
                    current.push_back(shift);
                }
                slaveSDA = 0;
                phase = Ack;
            }
            break;
        case Ack:
            // The acknowledgement clock is over.
            slaveSDA = 1;
            bits = 0;
            shift = 0;
            if (reading) {
                shift = NextRead();
                phase = ReadByte;
                slaveSDA = (shift >> 7) & 1;
                bits = 1;
            } else {
                phase = WriteByte;
            }
            break;
        case ReadByte:
            if (bits == 8) {
                slaveSDA = 1;
                phase = ReadAck;
            } else {
                slaveSDA = (shift >> (7 - bits)) & 1;
                bits++;
            }
            break;
        case ReadAck:
            if (nacked) {
                phase = Idle;
            } else {
                shift = NextRead();
                slaveSDA = (shift >> 7) & 1;
                bits = 1;
                phase = ReadByte;
            }
            break;
        default:
            break;
        }
    }
};

void PinSDA(void *user, int high)
{
    static_cast<Slave *>(user)->SetSDA(high);
}
void PinSCL(void *user, int high)
{
    static_cast<Slave *>(user)->SetSCL(high);
}
int PinRead(void *user)
{
    return static_cast<Slave *>(user)->sda();
}
int s_Delays = 0;
int s_FastDelays = 0;
void PinDelay(void *, int fast)
{
    s_Delays++;
    s_FastDelays += fast ? 1 : 0;
}
uint64_t ClockNow(void *user)
{
    return static_cast<Slave *>(user)->clock;
}
void ClockDelay(void *user, uint32_t ms)
{
    static_cast<Slave *>(user)->clock += ms;
}

class I2CTest : public ::testing::Test {
protected:
    Slave slave;
    I2C bus{};
    APDS9960 sensor{};

    void SetUp() override
    {
        s_Delays = s_FastDelays = 0;
        g_I2C_SpeedFast = 1;
        I2C_Pins pins{&slave, PinSDA, PinSCL, PinRead, PinDelay, nullptr, nullptr};
        I2C_Initialize(&bus, &pins);
        slave.regs[APDS9960_ID] = 0xAB;
        APDS9960_Initialize(&sensor, &bus);
        sensor.timeUser = &slave;
        sensor.nowMs = ClockNow;
        sensor.delayMs = ClockDelay;
    }

    void Switches() { sensor.readEnabled = sensor.writeEnabled = 1; }
};

TEST_F(I2CTest, RegisterWritesAndReadsReachTheSlaveBitForBit)
{
    const uint8_t data[] = {0x5A, 0xC3, 0x01};
    EXPECT_EQ(I2C_OK, I2C_WriteBuffer(&bus, APDS9960_ADDRESS, 0x84, 1, data, 3));
    ASSERT_EQ(1u, slave.writes.size());
    EXPECT_EQ(0x84, slave.writes[0].first);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 3), slave.writes[0].second);
    EXPECT_EQ(1, slave.starts);
    EXPECT_EQ(1, slave.stops);
    EXPECT_EQ(0, bus.open);

    uint8_t back[3] = {};
    EXPECT_EQ(I2C_OK, I2C_ReadBuffer(&bus, APDS9960_ADDRESS, 0x84, 1, back, 3));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 3), std::vector<uint8_t>(back, back + 3));
    EXPECT_EQ(3, slave.starts);  // start and repeated start
    EXPECT_EQ(2, slave.stops);
    uint8_t again[2] = {};
    EXPECT_EQ(I2C_OK, I2C_ReadFromReg(&bus, APDS9960_ADDRESS, 0x85, again, 2));
    EXPECT_EQ(0xC3, again[0]);
    EXPECT_EQ(0x01, again[1]);

    // Nobody at another address.
    EXPECT_EQ(I2C_NackAddress, I2C_Write(&bus, 0x40, data, 3));
    EXPECT_EQ(I2C_NackAddress, I2C_ReadBuffer(&bus, 0x40, 0x84, 1, back, 1));
    EXPECT_EQ(0, bus.open);
    EXPECT_GT(s_FastDelays, 0);
}

TEST_F(I2CTest, ASecondBeginWhileOpenLeavesTheBusAlone)
{
    ASSERT_EQ(I2C_OK, I2C_BeginTransmission(&bus, APDS9960_ADDRESS, 0));
    int starts = slave.starts, delays = s_Delays;
    EXPECT_EQ(2, I2C_BeginTransmission(&bus, APDS9960_ADDRESS, 0));
    EXPECT_EQ(starts, slave.starts);
    EXPECT_EQ(delays, s_Delays);
    EXPECT_EQ(I2C_OK, I2C_EndTransmission(&bus));
    EXPECT_EQ(0, bus.open);
    EXPECT_EQ(1, slave.stops);
}

TEST_F(I2CTest, WithTheSwitchesClearedTheSensorReadsNothing)
{
    EXPECT_EQ(1, APDS9960_Begin(&sensor, 10, 1));
    uint8_t b[4];
    EXPECT_EQ(0u, APDS9960_read(&sensor, APDS9960_ID, b, 4));
    EXPECT_EQ(0, APDS9960_readProximity(&sensor));
    EXPECT_EQ(0, slave.starts);  // the bus was never touched
}

TEST_F(I2CTest, BeginConfiguresTheSensorWithTheSlowBitDelay)
{
    Switches();
    slave.regs[APDS9960_ID] = 0x00;
    EXPECT_EQ(1, APDS9960_Begin(&sensor, 10, 1));
    slave.regs[APDS9960_ID] = 0xAB;
    s_Delays = s_FastDelays = 0;
    slave.writes.clear();
    uint64_t start = slave.clock;
    ASSERT_EQ(0, APDS9960_Begin(&sensor, 100, 1));
    EXPECT_EQ(0, s_FastDelays);
    EXPECT_EQ(1, g_I2C_SpeedFast);  // restored
    EXPECT_EQ(20u, slave.clock - start);
    EXPECT_EQ(220, slave.regs[APDS9960_ATIME]);  // 256 - 100 / 2.78, truncated
    EXPECT_EQ(0x01, slave.regs[APDS9960_CONTROL]);
    EXPECT_EQ(0x01, slave.regs[APDS9960_ENABLE]);  // power on, nothing else
    EXPECT_EQ(0x00, slave.regs[APDS9960_GCONF3]);
    EXPECT_EQ(0x40, slave.regs[APDS9960_GCONF1]);
    EXPECT_EQ(0x40, slave.regs[APDS9960_GCONF2]);
    EXPECT_EQ(50, slave.regs[APDS9960_GPENTH]);
    EXPECT_EQ(0xC9, slave.regs[APDS9960_GPULSE]);
    bool cleared = false;
    for (const auto &w : slave.writes)
        cleared = cleared || (w.first == APDS9960_AICLEAR && w.second.empty());
    EXPECT_TRUE(cleared);
    EXPECT_NEAR(36 * 2.78f, APDS9960_getADCIntegrationTime(&sensor), 0.01f);

    APDS9960_setADCIntegrationTime(&sensor, 1000);  // limited to 0..255
    EXPECT_EQ(0, slave.regs[APDS9960_ATIME]);
    APDS9960_setProxPulse(&sensor, 2, 100);
    EXPECT_EQ(0x80 | 63, slave.regs[APDS9960_PPULSE]);
    APDS9960_setLED(&sensor, 3, 2);
    EXPECT_EQ(0x21, slave.regs[APDS9960_CONFIG2]);  // bit 0 always set
    EXPECT_EQ(3, slave.regs[APDS9960_CONTROL] >> 6);
    APDS9960_setProximityInterruptThreshold(&sensor, 10, 200, 9);
    EXPECT_EQ(0x70, slave.regs[APDS9960_PERS]);
    APDS9960_setIntLimits(&sensor, 0x1234, 0xABCD);
    EXPECT_EQ(0x34, slave.regs[APDS9960_AILTL]);
    EXPECT_EQ(0xAB, slave.regs[APDS9960_AIHTH]);
    APDS9960_enableGesture(&sensor, 1);
    APDS9960_enableProximity(&sensor, 1);
    EXPECT_EQ(0x45, slave.regs[APDS9960_ENABLE]);
}

TEST_F(I2CTest, ColourDataIsReadLowByteFirst)
{
    Switches();
    const uint8_t values[] = {0x10, 0x02, 0x20, 0x03, 0x30, 0x04, 0x40, 0x05};  // clear, red, green, blue
    for (int i = 0; i < 8; i++)
        slave.regs[APDS9960_CDATAL + i] = values[i];
    uint16_t r, g, b, c;
    APDS9960_getColorData(&sensor, &r, &g, &b, &c);
    EXPECT_EQ(0x0210, c);
    EXPECT_EQ(0x0320, r);
    EXPECT_EQ(0x0430, g);
    EXPECT_EQ(0x0540, b);
    EXPECT_EQ(0x1002, APDS9960_read16(&sensor, APDS9960_CDATAL));
    slave.regs[APDS9960_STATUS] = 0x21;
    EXPECT_EQ(1, APDS9960_colorDataReady(&sensor));
    EXPECT_EQ(1, APDS9960_getProximityInterrupt(&sensor));
}

TEST_F(I2CTest, ColourTemperatureAndLuxFollowMcCamy)
{
    // From the formulas, in double precision with Python, for r = 100, g = 120, b = 80.
    EXPECT_NEAR(4526, APDS9960_calculateColorTemperature(100, 120, 80), 2);
    EXPECT_EQ(98, APDS9960_calculateLux(100, 120, 80));
    EXPECT_EQ(0, APDS9960_calculateColorTemperature(0, 0, 0));
    EXPECT_EQ(0, APDS9960_calculateLux(1000, 0, 1000));  // a negative Y is no light
}

TEST_F(I2CTest, GesturesFromTheFifo)
{
    Switches();
    struct Row {
        const char *name;
        std::vector<std::vector<uint8_t>> sets;
        uint8_t expected;
    } rows[] = {
        {"up: the first pair falls after rising", {{100, 50, 0, 0}, {50, 100, 0, 0}}, APDS9960_UP},
        {"down", {{50, 100, 0, 0}, {100, 50, 0, 0}}, APDS9960_DOWN},
        {"left", {{0, 0, 100, 50}, {0, 0, 50, 100}}, APDS9960_LEFT},
        {"right", {{0, 0, 50, 100}, {0, 0, 100, 50}}, APDS9960_RIGHT},
        {"differences below 14 count for nothing", {{60, 47, 0, 0}, {47, 60, 0, 0}}, APDS9960_NONE},
        {"the second pair wins", {{100, 50, 50, 100}, {50, 100, 100, 50}}, APDS9960_RIGHT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        slave.fifo.assign(row.sets.begin(), row.sets.end());
        slave.regs[APDS9960_GFLVL] = 4;
        slave.regs[APDS9960_GSTATUS] = 1;
        EXPECT_EQ(row.expected, APDS9960_readGesture(&sensor));
        EXPECT_EQ(0, sensor.upCount + sensor.downCount + sensor.leftCount + sensor.rightCount);
        slave.clock += 1000;
    }
    // No valid data: nothing, at once.
    slave.regs[APDS9960_GSTATUS] = 0;
    uint64_t before = slave.clock;
    EXPECT_EQ(APDS9960_NONE, APDS9960_readGesture(&sensor));
    EXPECT_EQ(before, slave.clock);
}

}  // namespace
