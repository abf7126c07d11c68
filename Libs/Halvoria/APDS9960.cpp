// APDS9960: register shadows, transfers and the gesture, colour and light
// calculations of the APDS-9960 sensor.
#include "Libs/Halvoria/APDS9960.h"

#include <cstdlib>
#include <cstring>

#include "Libs/SystemTime.h"

namespace {

// Drives the sensor through a shadow of its registers: a setter changes fields of the record, an
// image function packs them into one byte, and write8 sends it. Readings go the other way, with
// status bytes unpacked into the shadow before a flag is returned. Initialize has to come first,
// then the caller's switches and time operations, then Begin. The gesture decoder also keeps swing
// counts in the record between calls, and its timing uses the record's clock when one is set.
uint64_t Now(APDS9960 *s)
{
    return s->nowMs ? s->nowMs(s->timeUser) : SystemMonotonicMS(nullptr);
}

// Transfers run with the slow bit delay.
struct SlowBus {
    uint8_t saved;
    SlowBus() : saved(g_I2C_SpeedFast) { g_I2C_SpeedFast = 0; }
    ~SlowBus() { g_I2C_SpeedFast = saved; }
};

// Sends the whole enable register, because its seven flags share one byte. A caller changes one
// flag in the shadow first, and the other six go out again unchanged.
void WriteEnable(APDS9960 *s)
{
    (void)APDS9960_write8(s, APDS9960_ENABLE, APDS9960_enabled_get(s));
}

}  // namespace

// ---- register images ----------------------------------------------------------------------------

uint8_t APDS9960_enabled_get(const APDS9960 *s)
{
    const auto &e = s->enable;
    return (uint8_t)((e.GEN << 6) | (e.PIEN << 5) | (e.AIEN << 4) | (e.WEN << 3) | (e.PEN << 2) | (e.AEN << 1) |
                     e.PON);
}

uint8_t APDS9960_pers_get(const APDS9960 *s)
{
    return (uint8_t)((s->pers.PPERS << 4) | (s->pers.APERS & 0x0F));
}

uint8_t APDS9960_config1_get(const APDS9960 *s)
{
    return (uint8_t)(s->config1.WLONG << 1);
}

uint8_t APDS9960_ppulse_get(const APDS9960 *s)
{
    return (uint8_t)((s->ppulse.PPLEN << 6) | (s->ppulse.PPULSE & 0x3F));
}

uint8_t APDS9960_control_get(const APDS9960 *s)
{
    return (uint8_t)((s->control.LDRIVE << 6) | ((s->control.PGAIN & 3) << 2) | (s->control.AGAIN & 3));
}

// Bit 0 goes out as 1 whatever the shadow holds. A boost of 2 with both other flags clear gives
// 0x20 | 1 = 0x21.
uint8_t APDS9960_config2_get(const APDS9960 *s)
{
    return (uint8_t)((s->config2.PSIEN << 7) | (s->config2.CPSIEN << 6) | ((s->config2.LED_BOOST & 3) << 4) | 1);
}

void APDS9960_status_set(APDS9960 *s, uint8_t v)
{
    // Bit 3 has no field and is passed over, so the shifts jump from 2 to 4. A byte of 0x21 gives
    // AVALID 1 and PINT 1, with the rest 0.
    s->status = {(uint8_t)(v & 1), (uint8_t)((v >> 1) & 1), (uint8_t)((v >> 2) & 1), (uint8_t)((v >> 4) & 1),
                 (uint8_t)((v >> 5) & 1), (uint8_t)((v >> 6) & 1), (uint8_t)((v >> 7) & 1)};
}

uint8_t APDS9960_config3_get(const APDS9960 *s)
{
    const auto &c = s->config3;
    return (uint8_t)((c.PCMP << 5) | (c.SAI << 4) | (c.PMASK_U << 3) | (c.PMASK_D << 2) | (c.PMASK_L << 1) |
                     c.PMASK_R);
}

uint8_t APDS9960_gconf1_get(const APDS9960 *s)
{
    return (uint8_t)((s->gconf1.GFIFOTH << 6) | ((s->gconf1.GEXMSK & 0x0F) << 2) | (s->gconf1.GEXPERS & 3));
}

uint8_t APDS9960_gconf2_get(const APDS9960 *s)
{
    return (uint8_t)(((s->gconf2.GGAIN & 3) << 5) | ((s->gconf2.GLDRIVE & 3) << 3) | (s->gconf2.GWTIME & 7));
}

uint8_t APDS9960_gpulse_get(const APDS9960 *s)
{
    return (uint8_t)((s->gpulse.GPLEN << 6) | (s->gpulse.GPULSE & 0x3F));
}

uint8_t APDS9960_gconf3_get(const APDS9960 *s)
{
    return (uint8_t)(s->gconf3.GDIMS & 3);
}

uint8_t APDS9960_gconf4_get(const APDS9960 *s)
{
    return (uint8_t)((s->gconf4.GIEN << 1) | s->gconf4.GMODE);
}

void APDS9960_gconf4_set(APDS9960 *s, uint8_t v)
{
    s->gconf4.GIEN = (v >> 1) & 1;
    s->gconf4.GMODE = v & 1;
}

void APDS9960_gstatus_set(APDS9960 *s, uint8_t v)
{
    s->gstatus.GFOV = (v >> 1) & 1;
    s->gstatus.GVALID = v & 1;
}

// ---- register transfers --------------------------------------------------------------------------

uint32_t APDS9960_read(APDS9960 *s, uint8_t reg, uint8_t *buffer, uint32_t length)
{
    if (!s->readEnabled || !s->bus || !buffer || length == 0)
        return 0;
    SlowBus slow;
    // A partial result is not reported: the caller gets the full length or 0. The single-value
    // helpers drop this result and start from zeroed bytes, so a refused read gives the value 0.
    return I2C_ReadBuffer(s->bus, s->address, reg, 1, buffer, length) == I2C_OK ? length : 0;
}

uint8_t APDS9960_read8(APDS9960 *s, uint8_t reg)
{
    uint8_t v = 0;
    (void)APDS9960_read(s, reg, &v, 1);
    return v;
}

uint16_t APDS9960_read16(APDS9960 *s, uint8_t reg)
{
    uint8_t b[2] = {0, 0};
    (void)APDS9960_read(s, reg, b, 2);
    return (uint16_t)((b[0] << 8) | b[1]);
}

uint16_t APDS9960_read16R(APDS9960 *s, uint8_t reg)
{
    uint8_t b[2] = {0, 0};
    (void)APDS9960_read(s, reg, b, 2);
    return (uint16_t)((b[1] << 8) | b[0]);
}

uint32_t APDS9960_read32(APDS9960 *s, uint8_t reg)
{
    uint8_t b[4] = {0, 0, 0, 0};
    (void)APDS9960_read(s, reg, b, 4);
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

int APDS9960_write(APDS9960 *s, uint8_t reg, const uint8_t *data, uint32_t length)
{
    // Null data with length 0 has to pass, because clearInterrupt sends a bare register address.
    if (!s->writeEnabled || !s->bus)
        return -1;
    SlowBus slow;
    return I2C_WriteBuffer(s->bus, s->address, reg, 1, data, length);
}

int APDS9960_write8(APDS9960 *s, uint8_t reg, uint8_t value)
{
    return APDS9960_write(s, reg, &value, 1);
}

void APDS9960_clearInterrupt(APDS9960 *s)
{
    (void)APDS9960_write(s, APDS9960_AICLEAR, nullptr, 0);
}

void APDS9960_resetCounts(APDS9960 *s)
{
    s->upCount = s->downCount = s->leftCount = s->rightCount = 0;
}

void APDS9960_Delay(APDS9960 *s, uint32_t ms)
{
    if (s->delayMs) {
        s->delayMs(s->timeUser, ms);
        return;
    }
    // Without a delay hook this spins on the clock until ms have passed, so a supplied nowMs has
    // to advance by itself or the loop never ends.
    const uint64_t until = Now(s) + ms;
    while (Now(s) < until) {
    }
}

// ---- life cycle ------------------------------------------------------------------------------------

void APDS9960_Initialize(APDS9960 *s, I2C *bus)
{
    *s = APDS9960{};
    // The record was just overwritten with zeros, which also drops both switches and the time
    // hooks. The caller sets them afterwards, and before Begin, whose first step is a read.
    s->bus = bus;
    s->address = APDS9960_ADDRESS;
}

int APDS9960_Begin(APDS9960 *s, uint16_t integrationMs, uint8_t gain)
{
    if (APDS9960_read8(s, APDS9960_ID) != 0xAB)
        return 1;
    APDS9960_setADCIntegrationTime(s, integrationMs);
    APDS9960_setADCGain(s, gain);
    // Gesture, proximity, colour and both interrupts go off before the power is cycled, with 10 ms
    // after each switch. After Initialize the enable byte ends as 0x01, so the caller turns on the
    // functions it needs after Begin.
    APDS9960_enableGesture(s, 0);
    APDS9960_enableProximity(s, 0);
    APDS9960_enableColor(s, 0);
    APDS9960_disableColorInterrupt(s);
    APDS9960_disableProximityInterrupt(s);
    APDS9960_clearInterrupt(s);
    APDS9960_enable(s, 0);
    APDS9960_Delay(s, 10);
    APDS9960_enable(s, 1);
    APDS9960_Delay(s, 10);
    APDS9960_setGestureDimensions(s, 0);
    APDS9960_setGestureFIFOThreshold(s, 1);
    APDS9960_setGestureGain(s, 2);
    APDS9960_setGestureProximityThreshold(s, 50);
    APDS9960_setProxGain(s, 0);
    APDS9960_resetCounts(s);
    s->gpulse.GPLEN = 3;  // 32 us
    s->gpulse.GPULSE = 9;
    (void)APDS9960_write8(s, APDS9960_GPULSE, APDS9960_gpulse_get(s));
    return 0;
}

// ---- settings ---------------------------------------------------------------------------------------

void APDS9960_setADCIntegrationTime(APDS9960 *s, uint16_t ms)
{
    // The register counts down from 256 in steps of 2.78 ms. For 100 ms this is 256 - 35.97 =
    // 220.03, stored as 220, which the getter turns back into 100.08 ms. A time of 0 ends at 255,
    // one step; times above about 711 ms end at 0, the longest setting of 256 steps.
    float t = 256.0f - (float)ms / 2.78f;
    if (t > 255.0f)
        t = 255.0f;
    if (t < 0.0f)
        t = 0.0f;
    (void)APDS9960_write8(s, APDS9960_ATIME, (uint8_t)t);
}

float APDS9960_getADCIntegrationTime(APDS9960 *s)
{
    return (256.0f - (float)APDS9960_read8(s, APDS9960_ATIME)) * 2.78f;
}

void APDS9960_setADCGain(APDS9960 *s, uint8_t gain)
{
    s->control.AGAIN = gain & 3;
    (void)APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s));
}

uint8_t APDS9960_getADCGain(APDS9960 *s)
{
    return APDS9960_read8(s, APDS9960_CONTROL) & 0x03;
}

void APDS9960_setProxGain(APDS9960 *s, uint8_t gain)
{
    s->control.PGAIN = gain & 3;
    (void)APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s));
}

uint8_t APDS9960_getProxGain(APDS9960 *s)
{
    return (APDS9960_read8(s, APDS9960_CONTROL) >> 2) & 0x03;
}

void APDS9960_setLED(APDS9960 *s, uint8_t drive, uint8_t boost)
{
    s->config2.LED_BOOST = boost & 3;
    (void)APDS9960_write8(s, APDS9960_CONFIG2, APDS9960_config2_get(s));
    s->control.LDRIVE = drive & 3;
    (void)APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s));
}

void APDS9960_setProxPulse(APDS9960 *s, uint8_t length, uint8_t count)
{
    if (count < 1)
        count = 1;
    if (count > 64)
        count = 64;
    // The register holds the count less one, which is why the count is kept within 1 to 64. Length
    // 2 with 8 pulses gives (2 << 6) | 7 = 0x87.
    s->ppulse.PPULSE = (uint8_t)(count - 1);
    s->ppulse.PPLEN = length & 3;
    (void)APDS9960_write8(s, APDS9960_PPULSE, APDS9960_ppulse_get(s));
}

void APDS9960_enable(APDS9960 *s, int on)
{
    s->enable.PON = on ? 1 : 0;
    WriteEnable(s);
}

void APDS9960_enableProximity(APDS9960 *s, int on)
{
    s->enable.PEN = on ? 1 : 0;
    WriteEnable(s);
}

void APDS9960_enableColor(APDS9960 *s, int on)
{
    s->enable.AEN = on ? 1 : 0;
    WriteEnable(s);
}

void APDS9960_enableGesture(APDS9960 *s, int on)
{
    if (!on) {
        s->gconf4.GMODE = 0;
        (void)APDS9960_write8(s, APDS9960_GCONF4, APDS9960_gconf4_get(s));
    }
    s->enable.GEN = on ? 1 : 0;
    WriteEnable(s);
    // Counts from an earlier gesture would otherwise pair with the first swing of the next one.
    APDS9960_resetCounts(s);
}

void APDS9960_enableProximityInterrupt(APDS9960 *s)
{
    s->enable.PIEN = 1;
    WriteEnable(s);
    APDS9960_clearInterrupt(s);
}

void APDS9960_disableProximityInterrupt(APDS9960 *s)
{
    s->enable.PIEN = 0;
    WriteEnable(s);
}

void APDS9960_enableColorInterrupt(APDS9960 *s)
{
    s->enable.AIEN = 1;
    WriteEnable(s);
}

void APDS9960_disableColorInterrupt(APDS9960 *s)
{
    s->enable.AIEN = 0;
    WriteEnable(s);
}

void APDS9960_setProximityInterruptThreshold(APDS9960 *s, uint8_t low, uint8_t high, uint8_t persistence)
{
    (void)APDS9960_write8(s, APDS9960_PILT, low);
    (void)APDS9960_write8(s, APDS9960_PIHT, high);
    s->pers.PPERS = persistence > 7 ? 7 : persistence;
    (void)APDS9960_write8(s, APDS9960_PERS, APDS9960_pers_get(s));
}

void APDS9960_setIntLimits(APDS9960 *s, uint16_t low, uint16_t high)
{
    (void)APDS9960_write8(s, APDS9960_AILTL, (uint8_t)(low & 0xFF));
    (void)APDS9960_write8(s, APDS9960_AILTH, (uint8_t)(low >> 8));
    (void)APDS9960_write8(s, APDS9960_AIHTL, (uint8_t)(high & 0xFF));
    (void)APDS9960_write8(s, APDS9960_AIHTH, (uint8_t)(high >> 8));
}

void APDS9960_setGestureDimensions(APDS9960 *s, uint8_t dims)
{
    s->gconf3.GDIMS = dims & 3;
    (void)APDS9960_write8(s, APDS9960_GCONF3, APDS9960_gconf3_get(s));
}

void APDS9960_setGestureFIFOThreshold(APDS9960 *s, uint8_t threshold)
{
    s->gconf1.GFIFOTH = threshold & 3;
    (void)APDS9960_write8(s, APDS9960_GCONF1, APDS9960_gconf1_get(s));
}

void APDS9960_setGestureGain(APDS9960 *s, uint8_t gain)
{
    s->gconf2.GGAIN = gain & 3;
    (void)APDS9960_write8(s, APDS9960_GCONF2, APDS9960_gconf2_get(s));
}

void APDS9960_setGestureProximityThreshold(APDS9960 *s, uint8_t threshold)
{
    (void)APDS9960_write8(s, APDS9960_GPENTH, threshold);
}

void APDS9960_setGestureOffset(APDS9960 *s, uint8_t up, uint8_t down, uint8_t left, uint8_t right)
{
    (void)APDS9960_write8(s, APDS9960_GOFFSET_U, up);
    (void)APDS9960_write8(s, APDS9960_GOFFSET_D, down);
    (void)APDS9960_write8(s, APDS9960_GOFFSET_L, left);
    (void)APDS9960_write8(s, APDS9960_GOFFSET_R, right);
}

// ---- readings ----------------------------------------------------------------------------------------

uint8_t APDS9960_readProximity(APDS9960 *s)
{
    return APDS9960_read8(s, APDS9960_PDATA);
}

// Makes four separate transfers, clear channel first, so the values are not one snapshot if the
// sensor updates between them. All four pointers are written without a test and must be valid.
void APDS9960_getColorData(APDS9960 *s, uint16_t *r, uint16_t *g, uint16_t *b, uint16_t *c)
{
    *c = APDS9960_read16R(s, APDS9960_CDATAL);
    *r = APDS9960_read16R(s, APDS9960_RDATAL);
    *g = APDS9960_read16R(s, APDS9960_GDATAL);
    *b = APDS9960_read16R(s, APDS9960_BDATAL);
}

int APDS9960_colorDataReady(APDS9960 *s)
{
    APDS9960_status_set(s, APDS9960_read8(s, APDS9960_STATUS));
    return s->status.AVALID;
}

int APDS9960_getProximityInterrupt(APDS9960 *s)
{
    APDS9960_status_set(s, APDS9960_read8(s, APDS9960_STATUS));
    return s->status.PINT;
}

int APDS9960_gestureValid(APDS9960 *s)
{
    APDS9960_gstatus_set(s, APDS9960_read8(s, APDS9960_GSTATUS));
    return s->gstatus.GVALID;
}

uint8_t APDS9960_readGesture(APDS9960 *s)
{
    uint64_t t = 0;
    for (;;) {
        // Leaving here keeps the counts, so a swing seen in this call can still be completed by
        // the next call.
        if (!APDS9960_gestureValid(s))
            return APDS9960_NONE;
        APDS9960_Delay(s, 30);
        uint8_t fifo[256];
        memset(fifo, 0, sizeof fifo);
        uint8_t toRead = APDS9960_read8(s, APDS9960_GFLVL);
        (void)APDS9960_read(s, APDS9960_GFIFO_U, fifo, toRead);
        int upDown = (int)fifo[0] - (int)fifo[1];
        int leftRight = (int)fifo[2] - (int)fifo[3];
        // Differences from -13 to 13 count as no movement. Values 40 and 50 give -10, which
        // becomes 0; 40 and 60 give -20, which counts.
        if (abs(upDown) < 14)
            upDown = 0;
        if (abs(leftRight) < 14)
            leftRight = 0;
        uint8_t result = APDS9960_NONE;
        if (upDown < 0) {
            // A gesture is two opposite swings. The first only raises its count; when the sign
            // turns, the other count is already above 0 and names the direction. A reading of -20
            // followed by +20 raises upCount, then gives DOWN.
            if (s->downCount > 0)
                result = APDS9960_UP;
            else
                s->upCount++;
        } else if (upDown > 0) {
            if (s->upCount > 0)
                result = APDS9960_DOWN;
            else
                s->downCount++;
        }
        // Tested after the first pair, so when both pairs complete in one pass the left or right
        // result replaces the up or down one.
        if (leftRight < 0) {
            if (s->rightCount > 0)
                result = APDS9960_LEFT;
            else
                s->leftCount++;
        } else if (leftRight > 0) {
            if (s->leftCount > 0)
                result = APDS9960_RIGHT;
            else
                s->rightCount++;
        }
        if (upDown != 0 || leftRight != 0)
            t = Now(s);
        // Once something has moved, more than 300 ms without further movement ends the wait with
        // NONE. The counts are cleared so that a stale half gesture cannot complete later.
        if (result != APDS9960_NONE || Now(s) - t > 300) {
            APDS9960_resetCounts(s);
            return result;
        }
    }
}

uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b)
{
    // A weighted sum turns the three channels into X, Y and Z. For 100, 100, 100 they are about
    // 45.0, 52.2 and 65.2, so x is 0.277, y is 0.321, n is about 0.405 and the result is near 8890
    // kelvin.
    float X = (-0.14282f * r) + (1.54924f * g) + (-0.95641f * b);
    float Y = (-0.32466f * r) + (1.57837f * g) + (-0.73191f * b);
    float Z = (-0.68202f * r) + (0.77073f * g) + (0.56332f * b);
    float sum = X + Y + Z;
    if (sum == 0.0f)
        return 0;
    float x = X / sum;
    float y = Y / sum;
    if (y == 0.1858f)
        return 0;
    float n = (x - 0.3320f) / (0.1858f - y);
    float cct = (449.0f * n * n * n) + (3525.0f * n * n) + (6823.3f * n) + 5520.33f;
    // Written as a negated test so that NaN is refused too; converting it, or a value beyond
    // 65535, to uint16_t would be undefined.
    if (!(cct >= 0.0f) || cct > 65535.0f)
        return 0;
    return (uint16_t)cct;
}

uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b)
{
    // Uses the same weights as Y in the colour temperature. 100, 100, 100 gives 52.18 and returns
    // 52; blue alone makes the sum negative and returns 0.
    float lux = (-0.32466f * r) + (1.57837f * g) + (-0.73191f * b);
    if (!(lux >= 0.0f) || lux > 65535.0f)
        return 0;
    return (uint16_t)lux;
}
