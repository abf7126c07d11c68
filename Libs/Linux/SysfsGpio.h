// SysfsGpio: the unit's own GPIO lines through the Linux sysfs interface.
//
// The status LEDs and the push button sit on GPIO lines that the program
// exports and drives through "/sys/class/gpio" (resolved with Platform_Path,
// so a test or a local run keeps the whole tree under its own root). A line is
// exported once, given its direction and polarity, and then its "value" file
// stays open: the main loop reads and writes one character at offset 0 on
// every pass, which never waits. Exported lines stay exported after the
// process ends. Failures are logged at ERR under the tag "SysfsGpio".
//
// The kernel creates a freshly exported line's attribute files a moment after
// the export, so the export waits for its "direction" file in short sleeps
// (at most 20 x 10 ms). That sleep and the attribute writes go through
// g_SysfsGpio_Hooks, so a test sees the waits instead of sleeping.
#pragma once

#include <cstdint>

// ---- test hooks ----------------------------------------------------------------

struct SysfsGpioHooks {
    // Sleeps the given milliseconds while the export waits for the direction
    // file. Default: nanosleep.
    void (*sleepMs)(uint32_t ms);
    // Writes one attribute: opens the (resolved) path write-only, writes the
    // text and closes it. Returns 0, minus the error number, or -5 for a short
    // write. Default: the real write; a test may wrap it.
    int (*writeAttribute)(const char *path, const char *text);
    // Only the first failed value read and the first failed value write of the
    // process are logged; a test clears these to start afresh.
    uint8_t readFailureLogged;
    uint8_t writeFailureLogged;
};
extern SysfsGpioHooks g_SysfsGpio_Hooks;

// ---- setting a line up -----------------------------------------------------------

// Exports the line (a line already exported, busy, is accepted), sets its
// direction ("out" when direction is non-zero, else "in") and its polarity
// ("active_low" 1 or 0).
// Returns 0; -22 a negative gpio; else minus the error number of the step that
// failed (-5 a short write), logged "gpio%d: export failed errno=%d",
// "gpio%d: direction write failed errno=%d" or
// "gpio%d: active_low write failed errno=%d".
[[nodiscard]] int SysfsGpio_Export(int gpio, int direction, int activeLow);

// Opens "/sys/class/gpio/gpio%d/value" read-write.
// Returns the descriptor (the caller closes it with SysfsGpio_Close); -22 a
// negative gpio; minus the error number when it does not open (logged
// "gpio%d: open value failed errno=%d").
[[nodiscard]] int SysfsGpio_Open(int gpio);

// ---- value -------------------------------------------------------------------------

// Reads the character at offset 0 of an open value file.
// Returns 1 when it is not '0', 0 when it is; -9 a negative descriptor; minus
// the error number on failure (-5 a short read). Only the process's first
// failure is logged.
int SysfsGpio_Read(int descriptor);

// Writes '1' (level non-zero) or '0' at offset 0 of an open value file.
// Returns 0; -9 a negative descriptor; minus the error number on failure (-5 a
// short write). Only the process's first failure is logged.
int SysfsGpio_Write(int descriptor, int level);

// Closes the descriptor; a negative one is ignored.
void SysfsGpio_Close(int descriptor);
