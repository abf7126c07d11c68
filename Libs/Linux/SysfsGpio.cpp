// SysfsGpio: export, direction, polarity and value of sysfs GPIO lines.

#include "Libs/Linux/SysfsGpio.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

namespace {

const char s_Tag[] = "SysfsGpio";

// The kernel needs a moment after an export before the line's attribute
// files exist: this many tries of the direction write, this far apart.
constexpr int kDirectionAttempts = 20;
constexpr uint32_t kDirectionRetryMs = 10;

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the loop
// sleeps only the rest.
void SleepMs(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000u);
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Returns 0 or a negative error number, which SysfsGpio_Export compares with -EBUSY and -ENOENT.
// Opening and writing are repeated when a signal interrupts them.
int WriteAttribute(const char *path, const char *text)
{
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -errno;
    size_t length = std::strlen(text);
    ssize_t n;
    do {
        n = write(fd, text, length);
    } while (n < 0 && errno == EINTR);
    // The result is fixed before the close, which could overwrite errno. A short write sets no
    // errno, so it is reported as -EIO.
    int result = 0;
    if (n < 0)
        result = -errno;
    else if ((size_t)n != length)
        result = -EIO;
    close(fd);
    return result;
}

int Attribute(const char *path, const char *text)
{
    // A cleared hook falls back to the real write, so the pointer may be null.
    if (g_SysfsGpio_Hooks.writeAttribute)
        return g_SysfsGpio_Hooks.writeAttribute(path, text);
    return WriteAttribute(path, text);
}

void Sleep(uint32_t ms)
{
    if (g_SysfsGpio_Hooks.sleepMs)
        g_SysfsGpio_Hooks.sleepMs(ms);
    else
        SleepMs(ms);
}

std::string LinePath(int gpio, const char *attribute)
{
    char unitPath[64];
    // The longest path built here, a ten-digit line number with "active_low", takes 41 characters
    // and fits the buffer.
    std::snprintf(unitPath, sizeof unitPath, "/sys/class/gpio/gpio%d/%s", gpio, attribute);
    return Platform_Path(unitPath);
}

}  // namespace

// The defaults are the real functions, so a test can keep the old pointer and call it from its own
// wrapper.
SysfsGpioHooks g_SysfsGpio_Hooks = {
    .sleepMs = SleepMs,                // nanosleep
    .writeAttribute = WriteAttribute,  // the real write
    .readFailureLogged = 0,
    .writeFailureLogged = 0,
};

// ---- setting a line up -----------------------------------------------------------

int SysfsGpio_Export(int gpio, int direction, int activeLow)
{
    if (gpio < 0)
        return -EINVAL;

    char number[16];
    std::snprintf(number, sizeof number, "%d", gpio);
    int r = Attribute(Platform_Path("/sys/class/gpio/export").c_str(), number);
    // Busy means the line is already exported, for example by an earlier run, so setup goes on and
    // sets direction and polarity again.
    if (r != 0 && r != -EBUSY) {
        VLOG(VLOG_ERR, s_Tag, "gpio%d: export failed errno=%d", gpio, -r);
        return r;
    }

    std::string path = LinePath(gpio, "direction");
    const char *text = direction ? "out" : "in";
    r = Attribute(path.c_str(), text);
    // Only a missing file is worth waiting for; any other error ends the loop at once. The first
    // try is made above, so 20 tries have 19 sleeps between them, about 190 ms in all.
    for (int attempt = 1; r == -ENOENT && attempt < kDirectionAttempts; attempt++) {
        Sleep(kDirectionRetryMs);
        r = Attribute(path.c_str(), text);
    }
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "gpio%d: direction write failed errno=%d", gpio, -r);
        return r;
    }

    // Written without a retry, because the direction write has already shown that the line's
    // attribute files are there.
    path = LinePath(gpio, "active_low");
    r = Attribute(path.c_str(), activeLow ? "1" : "0");
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "gpio%d: active_low write failed errno=%d", gpio, -r);
        return r;
    }
    return 0;
}

int SysfsGpio_Open(int gpio)
{
    if (gpio < 0)
        return -EINVAL;
    std::string path = LinePath(gpio, "value");
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno is copied before logging, since the log call may change it.
        int error = errno;
        VLOG(VLOG_ERR, s_Tag, "gpio%d: open value failed errno=%d", gpio, error);
        return -error;
    }
    return fd;
}

// ---- value -------------------------------------------------------------------------

int SysfsGpio_Read(int descriptor)
{
    if (descriptor < 0)
        return -EBADF;
    char c = 0;
    ssize_t n;
    do {
        // Reading at a fixed offset leaves the file position alone, so each call gets the current
        // value. A plain read would continue after the first character.
        n = pread(descriptor, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 1)
        return c != '0' ? 1 : 0;
    // A read that returns no character sets no errno, so EIO stands in for it.
    int error = n < 0 ? errno : EIO;
    // The flag is shared by all descriptors: after one line's failure is logged, failures on other
    // lines are returned but not logged.
    if (!g_SysfsGpio_Hooks.readFailureLogged) {
        g_SysfsGpio_Hooks.readFailureLogged = 1;
        VLOG(VLOG_ERR, s_Tag,
             "fd %d: value read failed errno=%d (further read failures silenced)", descriptor, error);
    }
    return -error;
}

int SysfsGpio_Write(int descriptor, int level)
{
    if (descriptor < 0)
        return -EBADF;
    const char c = level ? '1' : '0';
    ssize_t n;
    do {
        // The fixed offset lets the same open file be written again and again without seeking
        // back.
        n = pwrite(descriptor, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 1)
        return 0;
    int error = n < 0 ? errno : EIO;
    // Separate from the read flag, so an earlier read failure does not hide the first write
    // failure.
    if (!g_SysfsGpio_Hooks.writeFailureLogged) {
        g_SysfsGpio_Hooks.writeFailureLogged = 1;
        VLOG(VLOG_ERR, s_Tag,
             "fd %d: value write failed errno=%d (further write failures silenced)", descriptor, error);
    }
    return -error;
}

void SysfsGpio_Close(int descriptor)
{
    // The check lets a caller pass on the negative result of a failed SysfsGpio_Open.
    if (descriptor >= 0)
        close(descriptor);
}
