// SH1106: the driver of the display board's OLED controller, reached through
// the serial bridge (Libs/Halvoria/I2C_Serial).
//
// It brings the panel up with a fixed command list, watches whether the
// panel answers on the bus (presence probes whose verdict changes only after
// four answers in a row disagree with it), switches the panel on and off and
// sends the dirty 16-column tiles of the frame buffer (Libs/Halvoria/Display).
// Hardware layer. The bridge is reached only through the operations given at
// initialisation, so the driver works on any bus that offers them. Polled
// from the main loop by SH1106_Work; never waits.
#pragma once

#include <cstdint>

typedef int (*SH1106_ReadyFn)(void *bridge);
typedef int (*SH1106_WriteFn)(void *bridge, uint8_t address, const uint8_t *data, int length);
// Acknowledgement callback as the bridge calls it: (user, address, acknowledged).
typedef void (*SH1106_AckFn)(void *user, uint8_t address, uint8_t acknowledged);
// The bridge's registry operation: (bridge, address, callback, user) -> 0 or -1.
typedef int (*SH1106_AckSourceFn)(void *bridge, uint8_t address, SH1106_AckFn ack, void *user);
struct SH1106;
typedef void (*SH1106_PresenceFn)(SH1106 *driver, uint8_t present, void *user);

enum SH1106_State {
    SH1106_START = 0,      // start delay
    SH1106_DELAYED = 1,
    SH1106_WAIT_BRIDGE = 2,
    SH1106_INIT = 3,
    SH1106_SETTLE = 4,
    SH1106_RUNNING = 5,
    SH1106_SWITCH_OFF = 6,
    SH1106_OFF = 7,
};

struct SH1106 {
    SH1106_ReadyFn ready;
    SH1106_WriteFn write;
    void *bridge;
    uint8_t address;           // 0x78
    uint8_t altCom;            // alternative COM pins and contrast
    int state;                 // SH1106_State
    uint64_t nextRun;          // monotonic ms; 0 no wait
    uint8_t flipRequested;
    uint8_t flipped;
    uint8_t displayOn;         // last accepted on/off command
    uint8_t up;                // to be brought up and kept running
    uint8_t presenceChecks;    // probes enabled
    uint64_t nextProbe;        // monotonic ms
    uint8_t present;           // current verdict
    int disagreements;         // answers in a row that disagree with the verdict
    SH1106_PresenceFn presence;
    void *presenceUser;
    uint8_t probeOutstanding;
    SH1106_AckSourceFn ackSource;
};

// ---- life cycle ------------------------------------------------------------------

// Allocates a driver in state 0, not up, display on, absent. 0; -1 out of memory.
[[nodiscard]] int SH1106_Initialize(uint8_t address, uint8_t altCom, SH1106_ReadyFn ready,
                                    SH1106_WriteFn write, void *bridge, SH1106 **out);
void SH1106_Dispose(SH1106 *driver);

void SH1106_SetPresenceCallback(SH1106 *driver, SH1106_PresenceFn callback, void *user);
// Stores the registry operation and registers SH1106_OnBridgeAck with it at
// once, so that the verdict follows the bus acknowledgements.
void SH1106_SetAckSource(SH1106 *driver, SH1106_AckSourceFn source);

// ---- state -----------------------------------------------------------------------

// 1 when the bring-up was started (state 2), 0 when it was up already.
int SH1106_Bringup(SH1106 *driver);
void SH1106_Bringdown(SH1106 *driver);
// Sends the init list at once and marks the panel on and running.
void SH1106_BringupNow(SH1106 *driver);
// Verdict absent, no disagreements, no probe outstanding; no callback.
void SH1106_ResetPresence(SH1106 *driver);
// The bring-up state machine and the presence probe.
void SH1106_Work(SH1106 *driver, uint64_t now);
// The bridge's acknowledgement for the panel (user is the driver).
void SH1106_OnBridgeAck(void *driver, uint8_t address, uint8_t acknowledged);

// ---- commands --------------------------------------------------------------------

// 0x80, command to the panel; the bridge's result (0 accepted).
int SH1106_SendCommand(SH1106 *driver, uint8_t command);
void SH1106_DisplayOn(SH1106 *driver);
void SH1106_DisplayOff(SH1106 *driver);
void SH1106_SetContrast(SH1106 *driver, uint8_t contrast, uint8_t precharge, uint8_t comDetect);
void SH1106_SetBrightness(SH1106 *driver, uint8_t level);
void SH1106_InvertDisplay(SH1106 *driver);
void SH1106_NormalDisplay(SH1106 *driver);
void SH1106_MirrorScreen(SH1106 *driver);

// ---- picture ---------------------------------------------------------------------

// Sends the tiles flagged in dirty[page * 8 + tile]. 0 sent; 1 the bridge is
// not ready or refused a write (the caller keeps the tiles pending); 2 the
// panel is neither initialised nor running.
int SH1106_Update(SH1106 *driver, const uint8_t dirty[64], const uint8_t *picture);
// The frame buffer's update operation (user is the driver).
int SH1106_OnUpdate(const uint8_t *picture, const uint8_t dirty[64], void *driver);
