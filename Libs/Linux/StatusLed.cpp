// StatusLed: modes of the three status LEDs, written from the main loop.

#include "Libs/Linux/StatusLed.h"

#include "Libs/Linux/SysfsGpio.h"
#include "Libs/VLog/VLog.h"

namespace {

const char s_Tag[] = "StatusLed";

// Length of one phase, half a blink period: 500 ms on plus 500 ms off makes 1 Hz, and 100 ms plus
// 100 ms makes 5 Hz.
constexpr uint64_t kSlowPhaseMs = 500;
constexpr uint64_t kFastPhaseMs = 100;

struct StatusLedChannel {
    int gpio;
    int descriptor;         // the open value file, -1 when unavailable
    int mode;               // StatusLed_Mode_*
    int level;              // last written level; -1 writes on the next pass
    uint8_t failureLogged;  // a failed write of this channel has been logged
};

struct StatusLedBlink {
    uint64_t nextSlowToggle;  // monotonic ms; 0 flips on the first pass
    uint64_t nextFastToggle;
    int slowPhase;            // 0 or 1
    int fastPhase;
    uint8_t initiated;
};

// Descriptors start at -1 because 0 is a valid descriptor: StatusLed_Initiate closes the channels
// before its first setup and must find nothing open.
StatusLedChannel s_Channels[StatusLed_Channels] = {{-1, -1, 0, -1, 0}, {-1, -1, 0, -1, 0}, {-1, -1, 0, -1, 0}};
StatusLedBlink s_Blink = {0, 0, 0, 0, 0};

// Turns each open line off before closing it, as the LED would otherwise keep its last level. The
// reset to -1 makes a second call do nothing.
void CloseChannels(void)
{
    for (StatusLedChannel &ch : s_Channels) {
        if (ch.descriptor >= 0) {
            SysfsGpio_Write(ch.descriptor, 0);
            SysfsGpio_Close(ch.descriptor);
        }
        ch = StatusLedChannel{-1, -1, StatusLed_Mode_Off, -1, 0};
    }
}

int WantedLevel(int mode)
{
    switch (mode) {
    case StatusLed_Mode_On:
        return 1;
    case StatusLed_Mode_Blink1Hz:
        return s_Blink.slowPhase;
    case StatusLed_Mode_Blink5Hz:
        return s_Blink.fastPhase;
    // Off and any unknown mode number give a dark LED.
    default:
        return 0;
    }
}

}  // namespace

// ---- life cycle ----------------------------------------------------------------

int StatusLed_Initiate(int gpio0, int gpio1, int gpio2)
{
    CloseChannels();
    s_Blink = StatusLedBlink{0, 0, 0, 0, 0};

    const int gpios[StatusLed_Channels] = {gpio0, gpio1, gpio2};
    int result = 0;
    for (int i = 0; i < StatusLed_Channels; i++) {
        StatusLedChannel &ch = s_Channels[i];
        ch.gpio = gpios[i];
        int r = SysfsGpio_Export(ch.gpio, 1, 0);
        if (r == 0) {
            r = SysfsGpio_Open(ch.gpio);
            if (r >= 0) {
                ch.descriptor = r;
                // A successful open returns the descriptor, which may be positive, so the result
                // is set back to 0 before the error test below.
                r = 0;
            }
        }
        if (r != 0) {
            VLOG(VLOG_ERR, s_Tag, "channel %d (gpio%d) unavailable: %d", i, ch.gpio, r);
            // Keeps the first error only: if channel 1 fails with -2 and channel 2 with -13, the
            // caller gets -2. The loop goes on so that later channels are still set up.
            if (result == 0)
                result = r;
            continue;
        }
        SysfsGpio_Write(ch.descriptor, 0);
        ch.level = 0;
    }
    // Set even when channels failed, so the working ones are driven; StatusLed_Work skips those
    // whose descriptor is still -1.
    s_Blink.initiated = 1;
    return result;
}

void StatusLed_Dispose(void)
{
    CloseChannels();
    s_Blink = StatusLedBlink{0, 0, 0, 0, 0};
}

// ---- modes -------------------------------------------------------------------------

void StatusLed_Set(int channel, int mode)
{
    if (!s_Blink.initiated || channel < 0 || channel >= StatusLed_Channels)
        return;
    StatusLedChannel &ch = s_Channels[channel];
    // Setting the same mode again returns early, so callers may repeat it on every pass without
    // causing a write.
    if (ch.mode == mode)
        return;
    ch.mode = mode;
    // No wanted level equals -1, so the next pass writes the line even if the new mode asks for
    // the level it already has.
    ch.level = -1;
}

// ---- polling -------------------------------------------------------------------------

void StatusLed_Work(uint64_t now)
{
    if (!s_Blink.initiated)
        return;
    // The next flip is counted from now, not from the missed deadline, so a late pass causes one
    // flip and no catching up. With a flip due at 1500 and a pass at 1730, the phase flips once
    // and the next flip is due at 2230.
    if (now >= s_Blink.nextSlowToggle) {
        s_Blink.slowPhase ^= 1;
        s_Blink.nextSlowToggle = now + kSlowPhaseMs;
    }
    if (now >= s_Blink.nextFastToggle) {
        s_Blink.fastPhase ^= 1;
        s_Blink.nextFastToggle = now + kFastPhaseMs;
    }
    for (StatusLedChannel &ch : s_Channels) {
        if (ch.descriptor < 0)
            continue;
        // A blinking channel differs from its recorded level only after its phase flipped, so a
        // steady mode causes no further writes.
        int wanted = WantedLevel(ch.mode);
        if (wanted == ch.level)
            continue;
        int r = SysfsGpio_Write(ch.descriptor, wanted);
        if (r != 0 && !ch.failureLogged) {
            ch.failureLogged = 1;
            VLOG(VLOG_ERR, s_Tag,
                 "gpio%d: write failed (%d); further failures on this channel are silenced", ch.gpio, r);
        }
        // Recorded even when the write failed, so a dead line is not retried
        // (and re-logged) on every pass.
        ch.level = wanted;
    }
}
