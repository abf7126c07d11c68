// APDS9960: driver of an APDS-9960 proximity, ambient-light, colour and
// gesture sensor on the bit-banged I2C master.
//
// Hardware layer. The driver keeps shadow copies of the sensor's registers
// and writes whole register bytes assembled from them. Transfers happen only
// while the record's write or read switch is set; APDS9960_Initialize clears
// both and nothing in the system sets them (nor creates a sensor), so on the
// unit every read gives 0 bytes. Every transfer runs with the slow bit delay
// (g_I2C_SpeedFast 0) and restores the setting afterwards. Waits and the
// gesture timer go through the record's time operations (default: the
// monotonic clock, waiting by polling it). Main loop only.
#pragma once

#include <cstdint>

#include "Libs/Halvoria/I2C.h"

constexpr uint8_t APDS9960_ADDRESS = 0x72;  // 0x39, shifted for the address byte

enum {
    APDS9960_ENABLE = 0x80, APDS9960_ATIME = 0x81, APDS9960_AILTL = 0x84, APDS9960_AILTH = 0x85,
    APDS9960_AIHTL = 0x86, APDS9960_AIHTH = 0x87, APDS9960_PILT = 0x89, APDS9960_PIHT = 0x8B,
    APDS9960_PERS = 0x8C, APDS9960_CONFIG1 = 0x8D, APDS9960_PPULSE = 0x8E, APDS9960_CONTROL = 0x8F,
    APDS9960_CONFIG2 = 0x90, APDS9960_ID = 0x92, APDS9960_STATUS = 0x93, APDS9960_CDATAL = 0x94,
    APDS9960_RDATAL = 0x96, APDS9960_GDATAL = 0x98, APDS9960_BDATAL = 0x9A, APDS9960_PDATA = 0x9C,
    APDS9960_CONFIG3 = 0x9F, APDS9960_GPENTH = 0xA0, APDS9960_GCONF1 = 0xA2, APDS9960_GCONF2 = 0xA3,
    APDS9960_GOFFSET_U = 0xA4, APDS9960_GOFFSET_D = 0xA5, APDS9960_GPULSE = 0xA6, APDS9960_GOFFSET_L = 0xA7,
    APDS9960_GOFFSET_R = 0xA9, APDS9960_GCONF3 = 0xAA, APDS9960_GCONF4 = 0xAB, APDS9960_GFLVL = 0xAE,
    APDS9960_GSTATUS = 0xAF, APDS9960_AICLEAR = 0xE7, APDS9960_GFIFO_U = 0xFC,
};

// Results of APDS9960_readGesture.
enum { APDS9960_NONE = 0, APDS9960_UP = 1, APDS9960_DOWN = 2, APDS9960_LEFT = 3, APDS9960_RIGHT = 4 };

struct APDS9960 {
    I2C *bus;
    uint8_t writeEnabled;
    uint8_t readEnabled;
    uint8_t address;
    uint8_t upCount, downCount, leftCount, rightCount;  // first pair -, +, second pair -, +
    // time: waits and the gesture timer (none: the monotonic clock)
    void *timeUser;
    uint64_t (*nowMs)(void *user);
    void (*delayMs)(void *user, uint32_t ms);
    // register shadows
    struct { uint8_t PON, AEN, PEN, WEN, AIEN, PIEN, GEN; } enable;
    struct { uint8_t APERS, PPERS; } pers;
    struct { uint8_t WLONG; } config1;
    struct { uint8_t PPULSE, PPLEN; } ppulse;
    struct { uint8_t AGAIN, PGAIN, LDRIVE; } control;
    struct { uint8_t LED_BOOST, CPSIEN, PSIEN; } config2;
    struct { uint8_t AVALID, PVALID, GINT, AINT, PINT, PGSAT, CPSAT; } status;
    struct { uint8_t PMASK_R, PMASK_L, PMASK_D, PMASK_U, SAI, PCMP; } config3;
    struct { uint8_t GEXPERS, GEXMSK, GFIFOTH; } gconf1;
    struct { uint8_t GWTIME, GLDRIVE, GGAIN; } gconf2;
    struct { uint8_t GPULSE, GPLEN; } gpulse;
    struct { uint8_t GDIMS; } gconf3;
    struct { uint8_t GMODE, GIEN; } gconf4;
    struct { uint8_t GVALID, GFOV; } gstatus;
};

// ---- life cycle ----------------------------------------------------------------------------
void APDS9960_Initialize(APDS9960 *s, I2C *bus);
// 0 ready; 1 the ID register did not read 0xAB.
int APDS9960_Begin(APDS9960 *s, uint16_t integrationMs, uint8_t gain);

// ---- settings ----------------------------------------------------------------------------------
void APDS9960_setADCIntegrationTime(APDS9960 *s, uint16_t ms);
float APDS9960_getADCIntegrationTime(APDS9960 *s);
void APDS9960_setADCGain(APDS9960 *s, uint8_t gain);
uint8_t APDS9960_getADCGain(APDS9960 *s);
void APDS9960_setProxGain(APDS9960 *s, uint8_t gain);
uint8_t APDS9960_getProxGain(APDS9960 *s);
void APDS9960_setLED(APDS9960 *s, uint8_t drive, uint8_t boost);
void APDS9960_setProxPulse(APDS9960 *s, uint8_t length, uint8_t count);
void APDS9960_enable(APDS9960 *s, int on);
void APDS9960_enableProximity(APDS9960 *s, int on);
void APDS9960_enableColor(APDS9960 *s, int on);
void APDS9960_enableGesture(APDS9960 *s, int on);
void APDS9960_enableProximityInterrupt(APDS9960 *s);
void APDS9960_disableProximityInterrupt(APDS9960 *s);
void APDS9960_enableColorInterrupt(APDS9960 *s);
void APDS9960_disableColorInterrupt(APDS9960 *s);
void APDS9960_setProximityInterruptThreshold(APDS9960 *s, uint8_t low, uint8_t high, uint8_t persistence);
void APDS9960_setIntLimits(APDS9960 *s, uint16_t low, uint16_t high);
void APDS9960_setGestureDimensions(APDS9960 *s, uint8_t dims);
void APDS9960_setGestureFIFOThreshold(APDS9960 *s, uint8_t threshold);
void APDS9960_setGestureGain(APDS9960 *s, uint8_t gain);
void APDS9960_setGestureProximityThreshold(APDS9960 *s, uint8_t threshold);
void APDS9960_setGestureOffset(APDS9960 *s, uint8_t up, uint8_t down, uint8_t left, uint8_t right);

// ---- readings ------------------------------------------------------------------------------------
uint8_t APDS9960_readProximity(APDS9960 *s);
void APDS9960_getColorData(APDS9960 *s, uint16_t *r, uint16_t *g, uint16_t *b, uint16_t *c);
int APDS9960_colorDataReady(APDS9960 *s);
int APDS9960_getProximityInterrupt(APDS9960 *s);
int APDS9960_gestureValid(APDS9960 *s);
uint8_t APDS9960_readGesture(APDS9960 *s);
uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b);
uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b);

// ---- register transfers ---------------------------------------------------------------------------
// Bytes read (0 when the read switch is off or the sensor did not answer).
uint32_t APDS9960_read(APDS9960 *s, uint8_t reg, uint8_t *buffer, uint32_t length);
uint8_t APDS9960_read8(APDS9960 *s, uint8_t reg);
uint16_t APDS9960_read16(APDS9960 *s, uint8_t reg);   // high byte first
uint16_t APDS9960_read16R(APDS9960 *s, uint8_t reg);  // low byte first
uint32_t APDS9960_read32(APDS9960 *s, uint8_t reg);
// 0 written; non-zero not (switch off, or the I2C result).
int APDS9960_write(APDS9960 *s, uint8_t reg, const uint8_t *data, uint32_t length);
int APDS9960_write8(APDS9960 *s, uint8_t reg, uint8_t value);
void APDS9960_clearInterrupt(APDS9960 *s);
void APDS9960_resetCounts(APDS9960 *s);
void APDS9960_Delay(APDS9960 *s, uint32_t ms);

// ---- register images --------------------------------------------------------------------------------
uint8_t APDS9960_enabled_get(const APDS9960 *s);
uint8_t APDS9960_pers_get(const APDS9960 *s);
uint8_t APDS9960_config1_get(const APDS9960 *s);
uint8_t APDS9960_ppulse_get(const APDS9960 *s);
uint8_t APDS9960_control_get(const APDS9960 *s);
uint8_t APDS9960_config2_get(const APDS9960 *s);
void APDS9960_status_set(APDS9960 *s, uint8_t value);
uint8_t APDS9960_config3_get(const APDS9960 *s);
uint8_t APDS9960_gconf1_get(const APDS9960 *s);
uint8_t APDS9960_gconf2_get(const APDS9960 *s);
uint8_t APDS9960_gpulse_get(const APDS9960 *s);
uint8_t APDS9960_gconf3_get(const APDS9960 *s);
uint8_t APDS9960_gconf4_get(const APDS9960 *s);
void APDS9960_gconf4_set(APDS9960 *s, uint8_t value);
void APDS9960_gstatus_set(APDS9960 *s, uint8_t value);
