// Serial: a non-blocking raw serial port on a termios device.
//
// The descriptor is opened non-blocking from the start, so neither the open
// (a line without carrier) nor any read or write can hold up the main loop.

#include "Libs/Serial.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char s_Tag[] = "Serial";

// Initial capacity (and growth step) of the path text.
constexpr uint32_t kPathStep = 32;

// Reads of what is left on the line after a flush; bounded so that a sender
// that never pauses cannot keep the flush going.
constexpr int kDrainReads = 64;

speed_t SpeedOf(int baudRate)
{
    switch (baudRate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 9600: return B9600;
    case 19200: return B19200;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B38400;
    }
}

bool IsOpen(const Serial *serial)
{
    return serial && serial->open && serial->descriptor >= 0;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------

int Serial_Initialize(Serial *serial, const char *path, int baudRate, char parity, uint8_t dataBits,
                      uint8_t stopBits)
{
    if (!serial)
        return -1;
    memset(serial, 0, sizeof *serial);
    serial->descriptor = -1;
    serial->baudRate = baudRate;
    serial->parity = parity;
    serial->dataBits = dataBits;
    serial->stopBits = stopBits;
    if (wString_Initialize(&serial->path, kPathStep) != 0)
        return -1;
    if (path && wString_Set(&serial->path, path) != 0) {
        wString_Dispose(&serial->path);
        return -1;
    }
    return 0;
}

int Serial_InitializePtr(const char *path, int baudRate, char parity, uint8_t dataBits, uint8_t stopBits,
                         Serial **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    Serial *serial = (Serial *)WAllocator_Calloc(sizeof(Serial));
    if (!serial)
        return -1;
    if (Serial_Initialize(serial, path, baudRate, parity, dataBits, stopBits) != 0) {
        WAllocator_Free(serial);
        return -1;
    }
    *out = serial;
    return 0;
}

void Serial_Dispose(Serial *serial)
{
    if (!serial)
        return;
    Serial_Close(serial);
    wString_Dispose(&serial->path);
}

void Serial_DisposePtr(Serial **holder)
{
    if (!holder || !*holder)
        return;
    Serial_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- opening and closing -----------------------------------------------------------

int Serial_SetupComPort(const char *path, int baudRate, int *descriptor)
{
    if (descriptor)
        *descriptor = -1;
    // O_NONBLOCK already on the open: a port without carrier would otherwise
    // hold the open until the line comes up. O_NOCTTY: a daemon without a
    // terminal must not take the port as its controlling terminal (and get
    // its hang-ups as signals).
    int fd = path && descriptor ? open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        VLOG(VLOG_ERR, s_Tag, "Opening of the serialport \"%s\" failed!", path ? path : "");
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -2;
    }
    speed_t speed = SpeedOf(baudRate);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
        close(fd);
        return -3;
    }
    tio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                               IXOFF | IXANY);
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 1;
    (void)tcsetattr(fd, TCSAFLUSH, &tio);
    *descriptor = fd;
    return 0;
}

int Serial_Open(Serial *serial)
{
    if (!serial)
        return -1;
    Serial_Close(serial);
    int fd = -1;
    int r = Serial_SetupComPort(serial->path.text ? serial->path.text : "", serial->baudRate, &fd);
    if (r == 0) {
        serial->descriptor = fd;
        serial->open = 1;
    } else {
        serial->descriptor = -1;
        serial->open = 0;
    }
    (void)Serial_FlushRX(serial);
    return r;
}

int Serial_Close(Serial *serial)
{
    if (!serial)
        return 1;
    if (serial->descriptor >= 0)
        close(serial->descriptor);
    serial->descriptor = -1;
    serial->open = 0;
    return 1;
}

// ---- reading and writing -----------------------------------------------------------

int Serial_Read(Serial *serial, void *buffer, uint32_t size)
{
    if (!IsOpen(serial) || (!buffer && size > 0))
        return -1;
    if (size == 0)
        return 0;
    size_t want = size > (uint32_t)INT_MAX ? (size_t)INT_MAX : (size_t)size;
    ssize_t n = read(serial->descriptor, buffer, want);
    if (n > 0)
        return (int)n;
    if (n == 0)
        return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

int Serial_safe_write(int descriptor, const void *data, size_t length)
{
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0)
        return -1;
    if (sigpending(&pending) != 0) {
        (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return -1;
    }
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n = write(descriptor, data, length);
    int writeErrno = errno;

    if (n < 0 && writeErrno == EPIPE && !wasPending) {
        // Take the signal this write raised so it never reaches the process
        // once the mask is restored.
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = writeErrno;
    if (n > (ssize_t)INT_MAX)
        n = INT_MAX;
    return (int)n;
}

int Serial_Write(Serial *serial, const void *data, uint32_t length)
{
    if (!IsOpen(serial) || (!data && length > 0))
        return -1;
    if (length == 0)
        return 0;
    size_t want = length > (uint32_t)INT_MAX ? (size_t)INT_MAX : (size_t)length;
    int n = Serial_safe_write(serial->descriptor, data, want);
    if (n >= 0)
        return n;
    // A full driver queue is "nothing written now", not a failure: the
    // framing link above sends the rest on a later pass.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

int Serial_WriteByte(Serial *serial, uint8_t byte)
{
    return Serial_Write(serial, &byte, 1);
}

// ---- flushing --------------------------------------------------------------------

int Serial_FlushRX(Serial *serial)
{
    if (!IsOpen(serial))
        return -1;
    (void)tcflush(serial->descriptor, TCIOFLUSH);
    uint8_t scratch[256];
    for (int i = 0; i < kDrainReads; i++) {
        if (read(serial->descriptor, scratch, sizeof scratch) <= 0)
            break;
    }
    return 0;
}

int Serial_FlushTX(Serial *serial)
{
    if (!IsOpen(serial))
        return -1;
    (void)tcflush(serial->descriptor, TCIOFLUSH);
    return 0;
}

// ---- queries ---------------------------------------------------------------------

int Serial_GetBaudRate(const Serial *serial)
{
    return serial ? serial->baudRate : 0;
}
