// HardwareService: start and stop of the local hardware stack; the hardware
// master steps the microcontroller link and the hardware object each pass.

#include "Libs/Hardware/HardwareService.h"

#include <unistd.h>

#include <new>
#include <string>

#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareBlocks.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Creates the one service record, registers it with the service registry and, on start, builds the
// hardware stack from the bottom up: serial port, framing link, EEPROM file, block store, file
// system, hardware object, master. Later layers are handed pointers to earlier ones, so the start
// order is fixed. The Link functions adapt the serial port to the link's callback form. Start and
// stop ignore their argument and use the global record, so initialisation has to come first.
HardwareService *g_HardwareService = nullptr;

namespace {

const char *s_Tag = "HardwareService";

// A unit without the line (a local run) says so once, not at every retry.
int LinkConnect(void *user)
{
    auto *serial = static_cast<Serial *>(user);
    HardwareService *s = g_HardwareService;
    if (access((serial->path.text ? serial->path.text : ""), F_OK) != 0) {
        if (s && !s->missingLogged) {
            s->missingLogged = 1;
            VLOG(VLOG_WRN, s_Tag, "No I/O microcontroller line at %s", (serial->path.text ? serial->path.text : ""));
        }
        return -1;
    }
    // The line is there again, so its next disappearance is logged once more.
    if (s)
        s->missingLogged = 0;
    // The port is opened only after the path was found; a failed open is reported as -1 as well,
    // so both cases look the same to the link.
    return Serial_Open(serial) == 0 ? 0 : -1;
}

int LinkRead(void *user, uint8_t *buffer, uint32_t size)
{
    return Serial_Read(static_cast<Serial *>(user), buffer, size);
}

int LinkWrite(void *user, const uint8_t *data, uint32_t size)
{
    return Serial_Write(static_cast<Serial *>(user), data, size);
}

int LinkDisconnect(void *user)
{
    return Serial_Close(static_cast<Serial *>(user));
}

}  // namespace

int HardwareService_Initialize(void)
{
    if (g_HardwareService)
        return 1;
    void *block = WAllocator_Calloc(sizeof(HardwareService));
    if (!block)
        return -1;
    auto *s = new (block) HardwareService{};
    // Zero is a valid descriptor, so the unopened port is marked with -1 before anything can look
    // at it.
    s->serial.descriptor = -1;
    int r = Services_Register(HardwareService_UUID, "Hardware", "5807222", 1, &s->service);
    if (r != 0 || !s->service) {
        VLOG(VLOG_ERR, s_Tag, "Services_Register: Failed to initialize Service for %s. Errorocode: %i", "Hardware", r);
        WAllocator_Free(s);
        return -2;
    }
    s->service->context = s;
    s->service->start = HardwareService_Start;
    s->service->stop = HardwareService_Stop;
    g_HardwareService = s;
    // Applications may hold hardware blocks from now on; without a started
    // service they show "Error".
    (void)HardwareBlocks_Initialize();
    return 0;
}

int HardwareService_Start(void *)
{
    HardwareService *s = g_HardwareService;
    if (!s)
        return -1;
    // A second start would set up the embedded records over live ones, so it returns 0 without
    // doing anything.
    if (s->started)
        return 0;
    std::string device = Platform_Path(HardwareService_Device);
    (void)Serial_Initialize(&s->serial, device.c_str(), 115200, 'n', 8, 1);
    (void)wComLink_Initialize(&s->link, &s->serial, LinkConnect, LinkRead, LinkWrite, LinkDisconnect);
    (void)FileEEPROM_Initialize(&s->eeprom, "hardware.dat");
    HardwareMemory_Initialize(&s->memory, &s->eeprom, HardwareMemory_ImageSize, HardwareMemory_FileRead,
                              HardwareMemory_FileWrite);
    (void)HWFS_Initialize(&s->fs, &s->memory);
    (void)Hardware_InitializeGlobal(1, &s->link, &s->fs);
    (void)HardwareMaster_Initialize(&s->master, g_Hardware);
    s->started = 1;
    return 0;
}

int HardwareService_Stop(void *)
{
    HardwareService *s = g_HardwareService;
    if (!s)
        return -1;
    if (!s->started)
        return 0;
    Hardware_DisposeGlobal();
    HardwareMaster_Dispose(&s->master);
    HWFS_Dispose(&s->fs);
    FileEEPROM_Dispose(&s->eeprom);
    Serial_Dispose(&s->serial);
    s->started = 0;
    return 0;
}

void HardwareService_Dispose(void)
{
    HardwareService *s = g_HardwareService;
    if (!s)
        return;
    (void)HardwareService_Stop(s);
    if (s->service) {
        // The registry entry outlives the record, so its context and callbacks are cleared before
        // the record is freed and no pointer into freed memory stays behind.
        s->service->context = nullptr;
        s->service->start = nullptr;
        s->service->stop = nullptr;
    }
    WAllocator_Free(s);
    g_HardwareService = nullptr;
    HardwareBlocks_Dispose();
}
