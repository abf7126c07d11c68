// Platform: where the unit's absolute paths and its clocks come from.
//
// The unit names fixed absolute paths ("/etc/vesk", "/sys/class/gpio",
// "/dev/ttyUSB4", "/tmp", ...). Every module resolves them through
// Platform_Path so that a local run or a test can put the whole unit under a
// root folder of its own. With no root set, the paths are the unit's own.
//
// Every read of the wall or the monotonic clock, and every step of the wall
// clock, goes through the clock source held here. The system source reads
// clock_gettime and steps the clock with settimeofday; the offset source
// (used when a root is set, as in a local run) keeps a step as an offset of its
// own so that the machine's clock is never touched; the manual source (tests)
// holds both clocks as numbers that the test moves, and records every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- root prefix ---------------------------------------------------------

// Sets the root under which the unit's absolute paths are resolved. None or
// "" restores the unit's own paths. The text is copied.
void Platform_SetRoot(const char *root);

// The current root, "" when none is set.
const char *Platform_GetRoot(void);

// Reads the root from the environment variable VESK_ROOT (when present) and
// selects the offset clock source when a root is set. Called once by main.
void Platform_InitializeFromEnvironment(void);

// Resolves an absolute path of the unit (for example "/etc/wrap.key") under
// the root. A relative path is returned unchanged: relative paths belong to
// the data volume, which is the working directory.
//   out, size: caller's buffer; the result is NUL-terminated.
// Returns the length of the result, or -1 when it does not fit (out is then
// the empty text) or when a path is not given.
int Platform_ResolvePath(const char *unitPath, char *out, size_t size);

// Same as Platform_ResolvePath, as a string.
std::string Platform_Path(const char *unitPath);

// ---- clock source ----------------------------------------------------------

enum PlatformClockKind {
    PlatformClock_System = 0,  // clock_gettime / settimeofday
    PlatformClock_Offset = 1,  // real clocks, steps kept as an offset
    PlatformClock_Manual = 2,  // both clocks set and moved by the caller
};

// Selects the clock source. Switching to the manual source starts both clocks
// at the given values (milliseconds); the other sources ignore them.
void Platform_SetClockKind(PlatformClockKind kind, uint64_t wallMs = 0, uint64_t monoMs = 0);
PlatformClockKind Platform_GetClockKind(void);

// Reads the wall clock (ms since 1970-01-01T00:00:00Z) and the monotonic
// clock (ms since an arbitrary start). Each returns 0, or -1 when the source
// failed (the value is then 0).
int Platform_ReadWallClock(uint64_t *ms);
int Platform_ReadMonotonicClock(uint64_t *ms);

// Steps the wall clock to the given time. Returns 0, or -1 when the operating
// system refused (system source) or a test asked for a refusal.
int Platform_StepWallClock(uint64_t ms);

// ---- manual clock (tests) -------------------------------------------------

// Moves both manual clocks forward by ms.
void PlatformClock_Advance(uint64_t ms);
// Sets the manual wall clock (the monotonic clock is left alone).
void PlatformClock_SetWall(uint64_t ms);
// Sets the manual monotonic clock.
void PlatformClock_SetMonotonic(uint64_t ms);

// What steps of the wall clock have been asked for (any source).
struct PlatformClockSteps {
    uint32_t count;       // successful steps
    uint64_t lastMs;      // the time of the last successful step
    int refuseNext;       // tests: > 0 makes that many next steps fail with -1
};
extern PlatformClockSteps g_PlatformClockSteps;

// ---- network interfaces -----------------------------------------------------

// One IPv4 address of a network interface, all values in host byte order.
struct PlatformIPv4Address {
    uint32_t address;
    uint32_t netmask;      // 0 when the interface has none
    uint8_t up;
    uint8_t loopback;
    uint8_t pointToPoint;
};

// Fills the list with the IPv4 addresses of the network interfaces.
typedef int (*Platform_InterfaceSource)(std::vector<PlatformIPv4Address> *out);

// Replaces where the interface addresses come from (tests give a list of their
// own); none restores the machine's interfaces (getifaddrs).
void Platform_SetInterfaceSource(Platform_InterfaceSource source);

// The IPv4 addresses of the unit's network interfaces (the list is emptied
// first). Returns 0, or -1 when they could not be read.
int Platform_ListIPv4Addresses(std::vector<PlatformIPv4Address> *out);
