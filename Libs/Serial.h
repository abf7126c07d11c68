// Serial: a non-blocking raw serial port on a termios device.
//
// The hardware links (the I/O microcontroller, the display board) and the
// serial carrier block open their ports here and poll Serial_Read from the
// main loop; nothing here ever waits. A port is always set up raw, 8 data
// bits, no parity, one stop bit: the parity, data-bit and stop-bit values are
// kept with the port for its callers but do not change the line settings,
// because the links on the other end expect exactly 8N1.
//
// The device path is used as given: a caller that names one of the unit's own
// devices ("/dev/ttyUSB4") resolves it with Platform_Path first. The record
// owns its path text and its descriptor; memory comes from WAllocator.
// Failures are logged at ERR under the tag "Serial".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/wString.h"

struct Serial {
    wString path;       // device path, for example "/dev/ttyUSB4"
    int baudRate;       // requested rate in bits per second
    char parity;        // 'y' parity wanted, 'n' none, as the caller passed it
    uint8_t dataBits;   // as the caller passed it (8)
    uint8_t stopBits;   // as the caller passed it (1)
    int descriptor;     // -1 when closed
    uint8_t open;       // 1 after a successful Serial_Open
};

// ---- life cycle ---------------------------------------------------------------

// Fills the record, closed (descriptor -1). A path of none is kept as the
// empty text, which never opens.
// Returns 0; -1 when out of memory for the path copy (the record is then
// closed with an empty path and Serial_Dispose is still safe on it) or when no
// record is given.
[[nodiscard]] int Serial_Initialize(Serial *serial, const char *path, int baudRate, char parity,
                                    uint8_t dataBits, uint8_t stopBits);

// Allocates a record (WAllocator) and initialises it; *out receives it.
// Returns 0; -1 when out of memory or out is none (*out is then none).
[[nodiscard]] int Serial_InitializePtr(const char *path, int baudRate, char parity, uint8_t dataBits,
                                       uint8_t stopBits, Serial **out);

// Closes the port and frees the path. Safe to call twice and on a record that
// was only initialised.
void Serial_Dispose(Serial *serial);

// Serial_Dispose, then frees the record and clears *holder. None (holder or
// *holder) is ignored.
void Serial_DisposePtr(Serial **holder);

// ---- opening and closing -----------------------------------------------------------

// Opens the device at the record's path and rate (a port that is open is
// closed first, so the same record can be opened again after its line went
// away), then discards anything that was waiting on the line.
// Returns 0, open; -1 the device does not open (logged "Opening of the
// serialport \"%s\" failed!"); -2 its attributes cannot be read (not a
// terminal); -3 the speed cannot be set. After a failure the record is closed
// with descriptor -1.
int Serial_Open(Serial *serial);

// Opens path read-write and non-blocking, without making it the controlling
// terminal, and sets it raw 8N1 at the termios speed of baudRate (1200, 2400,
// 9600, 19200, 115200, 230400, 460800 and 921600 map to their own speed; any
// other rate gives 38400). *descriptor receives the open descriptor.
// Returns 0; -1 it does not open (logged); -2 its attributes cannot be read;
// -3 the speed cannot be set. On a failure nothing stays open and
// *descriptor is -1.
int Serial_SetupComPort(const char *path, int baudRate, int *descriptor);

// Closes the descriptor when one is open and marks the record closed.
// Returns 1 always.
int Serial_Close(Serial *serial);

// ---- reading and writing -----------------------------------------------------------

// Reads what is waiting, at most size bytes.
// Returns the number of bytes read; 0 when nothing is waiting (or the read
// gave no bytes); -1 when the port is not open, no buffer is given, or the
// read failed (a pseudo-terminal whose other side went away gives -1).
int Serial_Read(Serial *serial, void *buffer, uint32_t size);

// Writes up to length bytes; a write may be partial and the caller sends the
// rest later. A line that went away cannot end the process with SIGPIPE.
// Returns the number of bytes written (0 when the driver takes none now);
// -1 when the port is not open, no data is given, or the write failed.
int Serial_Write(Serial *serial, const void *data, uint32_t length);

// Serial_Write of one byte.
int Serial_WriteByte(Serial *serial, uint8_t byte);

// write(2) that never raises SIGPIPE for the process: the signal is blocked
// for the thread during the write, and one that the write itself raised is
// taken before the mask is restored (one that was already pending stays
// pending). Returns the result of write(2) (errno is kept from it); -1
// without writing when the signal mask or the pending set cannot be read or
// changed.
int Serial_safe_write(int descriptor, const void *data, size_t length);

// ---- flushing --------------------------------------------------------------------

// Discards queued input and output in the driver, then reads and drops
// whatever is still readable.
// Returns 0; -1 when the port is not open.
int Serial_FlushRX(Serial *serial);

// Discards queued input and output in the driver.
// Returns 0; -1 when the port is not open.
int Serial_FlushTX(Serial *serial);

// ---- queries ---------------------------------------------------------------------

// The requested baud rate (not the speed it was mapped to); 0 for none.
int Serial_GetBaudRate(const Serial *serial);
