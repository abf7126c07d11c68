// HardwareMaster: drives the local hardware from the main loop.
//
// Hardware layer. The service "Hardware" embeds one record and starts it
// right after the hardware object. It owns the priority task that works the
// microcontroller's framing link and the hardware object on every pass, the
// display chain (the serial bridge to the display board on "/dev/ttyUSB3",
// the panel driver and the 128 x 64 frame buffer, with the board's input
// routed to the OLED service), an hourly timer that fetches the time by NTP
// and keeps the system clock and the microcontroller's real-time clock
// ("INT/RTC") in line, and the cloud session "Hardware" that answers
// "Discover". The link, the hardware object and the OLED service belong to
// others. Log tag "HardwareMaster". Main loop only.
#pragma once

#include <cstdint>

#include "Libs/Serial.h"

struct ComMessage;
struct Display;
struct Hardware;
struct I2C_Serial;
struct NTPClient;
struct SH1106;
struct StateMachineTask;
struct wComSession;

constexpr const char *HardwareMaster_SessionUUID = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35";
constexpr const char *HardwareMaster_DisplayDevice = "/dev/ttyUSB3";
constexpr uint64_t HardwareMaster_ClockPeriodMS = 3600000;  // NTP and clock check
constexpr uint64_t HardwareMaster_ClockToleranceMS = 4000;
constexpr uint64_t HardwareMaster_RenderPeriodMS = 10;
constexpr const char *HardwareMaster_ClockName = "INT/RTC";

struct HardwareMaster {
    Hardware *hardware;
    wComSession *cloudSession;  // on the global cloud network's device
    StateMachineTask *task;     // priority task: HardwareMaster_Work
    uint64_t nextRender;        // monotonic ms of the next OLED render step
    uint8_t lastPeerOnline;     // the hardware object's peer online flag at the last pass
    uint8_t lastEraseState;     // low byte of its EEPROM reset state at the last pass
    uint8_t timerAdded;         // the hourly clock timer is listed
    uint8_t displayMissingLogged;  // the missing display line was logged
    Serial displayPort;         // "/dev/ttyUSB3", 115200 8N1
    I2C_Serial *bridge;
    Display *display;
    SH1106 *driver;
};

// ---- life cycle ----------------------------------------------------------------------

// Sets up the master over the hardware object (see the module comment).
// Returns 0 (also when the timer or a part of the display chain could not
// be made: that part is left out and logged); -1 the cloud session cannot be
// created; -2 the task cannot be created. Stops at the first failure, with
// what was made before it undone.
[[nodiscard]] int HardwareMaster_Initialize(HardwareMaster *master, Hardware *hardware);
// Allocates and initialises. 0; -1 out of memory; -2 initialisation failed.
[[nodiscard]] int HardwareMaster_InitializePtr(Hardware *hardware, HardwareMaster **out);
// Removes the hourly timer, destroys the cloud session, deletes the task and
// takes the display chain down (frame buffer, driver, bridge, serial line).
// Safe twice and on a cleared record.
void HardwareMaster_Dispose(HardwareMaster *master);
void HardwareMaster_DisposePtr(HardwareMaster **holder);

// ---- polling and callbacks --------------------------------------------------------------

// The task function (the task's context is the master). Returns 0.
int HardwareMaster_Work(StateMachineTask *task, uint64_t now);
// One pass at monotonic time now (what the task runs).
void HardwareMaster_WorkPass(HardwareMaster *master, uint64_t now);
// The cloud session's received-message callback: answers "Discover".
// 0 not taken; 1 taken (answered or refused without a reply).
int HardwareMaster_MessageReceived(void *master, ComMessage *message, uint64_t now);
// The hourly timer: starts an NTP query with the default client.
int HardwareMaster_SchedulerTask(void *master, uint64_t now, uint64_t wallNow, uint64_t nextDue);
// The end of an NTP query (failed 1: no NTP time): corrects the system
// clock from the real-time clock's report, then the real-time clock from NTP.
void HardwareMaster_NTP_Callback(NTPClient *client, uint64_t now, int failed, void *master, uint64_t ntpTime);
// The display bridge's events: the board's hello and its rotary and button input.
void I2C_Serial_Callback(I2C_Serial *bridge, int kind, int code, void *master);
// The panel driver's presence verdict.
void HardwareMaster_OnDisplayPresence(SH1106 *driver, uint8_t present, void *master);
// I2C_Serial_RegisterDevice on an untyped bridge: the driver's acknowledgement source.
int I2C_Serial_RegisterDeviceVoid(void *bridge, uint8_t address, void (*ack)(void *, uint8_t, uint8_t), void *user);
