// StatusLed: the unit's three status LEDs on GPIO lines of its own.
//
// Each of the three channels shows one mode: off, on, a 1 Hz blink (500 ms
// phases) or a 5 Hz blink (100 ms phases). The controller sets the lines up
// in its start step and calls StatusLed_Work from its work step; the
// enrollment window and the factory reset choose the modes. All channels in
// the same blink mode blink in step, because the two blink phases are shared.
// A channel is written only when its wanted level changes, so a pass costs
// nothing while the LEDs stand still. The channels are static (no memory);
// the lines go through SysfsGpio. Failures are logged at ERR under the tag
// "StatusLed".
#pragma once

#include <cstdint>

// Channel modes.
constexpr int StatusLed_Mode_Off = 0;
constexpr int StatusLed_Mode_On = 1;
constexpr int StatusLed_Mode_Blink1Hz = 2;  // 500 ms on, 500 ms off
constexpr int StatusLed_Mode_Blink5Hz = 3;  // 100 ms on, 100 ms off

constexpr int StatusLed_Channels = 3;

// ---- life cycle ----------------------------------------------------------------

// Sets up the three channels on the given GPIO lines as outputs (not
// inverted), opens their values and writes 0 to each one that is available.
// An unavailable channel (export or open failed) is logged
// "channel %d (gpio%d) unavailable: %d" and stays dark while the others work.
// Calling it again first closes the channels of the earlier call.
// Returns 0, or the error of the first channel that failed.
int StatusLed_Initiate(int gpio0, int gpio1, int gpio2);

// Writes 0 to and closes every open channel and resets the modes; the LEDs
// are uninitialised afterwards. Safe to call twice and before
// StatusLed_Initiate.
void StatusLed_Dispose(void);

// ---- modes -------------------------------------------------------------------------

// Sets a channel's mode (StatusLed_Mode_*); a changed mode shows on the next
// pass. Ignored before StatusLed_Initiate and for a channel other than 0..2.
void StatusLed_Set(int channel, int mode);

// ---- polling -------------------------------------------------------------------------

// Advances the blink phases to the monotonic now (ms) and writes every
// channel whose wanted level changed. Nothing before StatusLed_Initiate. A
// channel logs its first failed write once
// ("gpio%d: write failed (%d); further failures on this channel are
// silenced"); its level is recorded all the same.
void StatusLed_Work(uint64_t now);
