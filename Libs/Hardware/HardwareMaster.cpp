// HardwareMaster: the task that steps the microcontroller link, the hardware
// object and the display chain on every pass, the hourly clock check and the
// "Discover" answer of the session "Hardware".

#include "Libs/Hardware/HardwareMaster.h"

#include <unistd.h>

#include <new>
#include <string>

#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Halvoria/Display.h"
#include "Libs/Halvoria/I2C_Serial.h"
#include "Libs/Halvoria/Oled/OledService.h"
#include "Libs/Halvoria/SH1106.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "Libs/ntp.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

namespace {

const char *s_Tag = "HardwareMaster";
#define MASTER_ERR(...) VLOG(VLOG_ERR, s_Tag, __VA_ARGS__)

constexpr uint8_t kPanelAddress = 0x78;
// Used in both directions: a request has to open with this number to be answered, and the reply
// carries it as its first byte.
constexpr uint8_t kDiscoverVersion = 1;

// Takes the larger minus the smaller because unsigned subtraction would wrap: for 1000 and 4000 it
// gives 3000, where a plain a - b would give a number close to 2^64.
uint64_t Distance(uint64_t a, uint64_t b)
{
    return a > b ? a - b : b - a;
}

// The display board's line: a unit without it (a local run) says so once,
// not at every reopen of the bridge.
int DisplayOpen(void *context)
{
    // The context is the master itself, stored as the bridge's transport in StartDisplayChain; the
    // other five line functions rely on the same cast.
    auto *master = static_cast<HardwareMaster *>(context);
    Serial *port = &master->displayPort;
    const char *path = port->path.text ? port->path.text : "";
    if (access(path, F_OK) != 0) {
        if (!master->displayMissingLogged) {
            master->displayMissingLogged = 1;
            VLOG(VLOG_WRN, s_Tag, "No display board line at %s", path);
        }
        // Fails before Serial_Open is tried, so a missing device shows up as one warning instead
        // of an open error on each attempt.
        return -1;
    }
    // Re-arms the warning: once the device has been seen, a later disappearance is logged again.
    master->displayMissingLogged = 0;
    return Serial_Open(port);
}
// This and the next four functions only turn the untyped context back into the master and pass its
// own displayPort on, so their results are those of the Serial calls, unchanged.
int DisplayRead(void *context, void *buffer, uint32_t size)
{
    return Serial_Read(&static_cast<HardwareMaster *>(context)->displayPort, buffer, size);
}
int DisplayWrite(void *context, const void *data, uint32_t length)
{
    return Serial_Write(&static_cast<HardwareMaster *>(context)->displayPort, data, length);
}
int DisplayClose(void *context)
{
    return Serial_Close(&static_cast<HardwareMaster *>(context)->displayPort);
}
int DisplayFlushRX(void *context)
{
    return Serial_FlushRX(&static_cast<HardwareMaster *>(context)->displayPort);
}
int DisplayFlushTX(void *context)
{
    return Serial_FlushTX(&static_cast<HardwareMaster *>(context)->displayPort);
}

// The display chain: bridge on its serial line, panel driver, frame buffer.
// A part that cannot be made leaves the panel dark and is logged; the rest of
// the hardware runs without it.
void StartDisplayChain(HardwareMaster *m)
{
    // The bridge comes first because the driver is given it as its bus, and the frame buffer is
    // given the driver in turn. A failure stops the chain here, and the null pointers left behind
    // are what the polling pass and StopDisplayChain test.
    if (I2C_Serial_Initialize(I2C_Serial_Callback, m, &m->bridge) != 0) {
        m->bridge = nullptr;
        MASTER_ERR("Failed to create the display bridge");
        return;
    }
    std::string device = Platform_Path(HardwareMaster_DisplayDevice);
    // A failure here is only logged; the bridge and the driver are still built on top of the port.
    if (Serial_Initialize(&m->displayPort, device.c_str(), 115200, 'n', 8, 1) != 0)
        MASTER_ERR("Failed to set up the display line %s", device.c_str());
    // Must be the master and nothing else, since the six functions assigned below cast this
    // pointer back to HardwareMaster.
    m->bridge->transport = m;
    m->bridge->open = DisplayOpen;
    m->bridge->read = DisplayRead;
    m->bridge->write = DisplayWrite;
    m->bridge->close = DisplayClose;
    m->bridge->flushRX = DisplayFlushRX;
    m->bridge->flushTX = DisplayFlushTX;

    // The driver reaches the bus only through the two I2C_Serial functions, with the bridge as
    // their context, so the bridge has to outlive the driver.
    if (SH1106_Initialize(kPanelAddress, 0, I2C_Serial_Ready, I2C_Serial_Write, m->bridge, &m->driver) != 0) {
        m->driver = nullptr;
        MASTER_ERR("Failed to create the panel driver");
        return;
    }
    m->driver->presenceChecks = 1;
    SH1106_SetPresenceCallback(m->driver, HardwareMaster_OnDisplayPresence, m);
    SH1106_SetAckSource(m->driver, I2C_Serial_RegisterDeviceVoid);

    // Without a frame buffer the driver stays and is still stepped; only the rendering in
    // HardwareMaster_WorkPass is skipped.
    if (Display_Initialize(128, 64, SH1106_OnUpdate, m->driver, &m->display) != 0) {
        m->display = nullptr;
        MASTER_ERR("Failed to create the frame buffer");
    }
}

void StopDisplayChain(HardwareMaster *m)
{
    // Taken down in the reverse order of building, because each part holds a pointer to the one
    // made before it: display to driver, driver to bridge, bridge to the serial port. Each pointer
    // is cleared, so a second call skips the parts already gone.
    if (m->display) {
        Display_Dispose(m->display);
        m->display = nullptr;
    }
    if (m->driver) {
        SH1106_Dispose(m->driver);
        m->driver = nullptr;
    }
    if (m->bridge) {
        I2C_Serial_Dispose(m->bridge);
        m->bridge = nullptr;
    }
    // Comes last because the bridge's close and flush functions work on this port; it runs even if
    // no bridge was ever made.
    Serial_Dispose(&m->displayPort);
}

void DestroySession(HardwareMaster *m)
{
    if (!m->cloudSession)
        return;
    // Only a session still listed on the cloud network's device is ours to
    // close; one that went with its network is gone already.
    wComDevice *device = g_CloudNetwork ? g_CloudNetwork->device : nullptr;
    if (device && LinkedList_IndexOf(&device->sessions, m->cloudSession) >= 0) {
        // The callback is unhooked before the session is destroyed, so nothing that happens during
        // the teardown can reach the master through it.
        m->cloudSession->upper.MessageReceived = nullptr;
        m->cloudSession->upper.user = nullptr;
        wComDevice_DestroySession(device, m->cloudSession);
    }
    // Forgotten in both cases, whether the session was closed here or had already gone with its
    // network.
    m->cloudSession = nullptr;
}

void AnswerDiscover(HardwareMaster *m, ComMessage *request)
{
    ComMessage *reply = nullptr;
    if (wComSession_CreateResponseMessage(m->cloudSession, -1, request, &reply) != 0 || !reply) {
        MASTER_ERR("Failed to create reponse message!");
        return;
    }
    // The identifier: the unit's device id, in its packed 16-byte form.
    uint8_t id[16];
    // The body is laid out in a fixed order: 1 version byte, 16 identifier bytes, then the name
    // and the area as strings.
    ComID_Pack(&g_VeskCore.deviceId, id);
    const char *name = jansson_readString(g_VeskCore.config, "name");
    const char *area = jansson_readString(g_VeskCore.config, "area");
    // A missing name or area is written as an empty string rather than left out, so the fields
    // after it keep their place for the reader.
    if (Buffer_AddUInt8(&reply->body, kDiscoverVersion) != 0 || Buffer_AddBuffer(&reply->body, id, sizeof id) != 0 ||
        Buffer_AddString(&reply->body, name ? name : "") != 0 || Buffer_AddString(&reply->body, area ? area : "") != 0) {
        MASTER_ERR("Failed to write the Discover reply");
        wComSession_DestroyMessage(m->cloudSession, reply);
        return;
    }
    // The reply has to be destroyed here only when sending fails; after a successful send it is
    // not touched again.
    if (wComSession_SendMessage(m->cloudSession, reply, 1000, 1, nullptr, nullptr) != 0) {
        MASTER_ERR("Failed to send the Discover reply");
        wComSession_DestroyMessage(m->cloudSession, reply);
    }
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------------

int HardwareMaster_Initialize(HardwareMaster *master, Hardware *hardware)
{
    if (!master)
        return -1;
    // 1.
    *master = HardwareMaster{};
    // A zeroed record would hold descriptor 0, which is a valid one in POSIX (standard input); -1
    // marks the port as not open.
    master->displayPort.descriptor = -1;
    master->hardware = hardware;

    // 2. The session "Hardware" towards the cloud.
    ComValue function{};
    (void)ComValue_SetString(&function, "Hardware", 0);
    ComValue channel{};
    ComValue_SetUInt8(&channel, 1);
    wComDevice *cloud = g_CloudNetwork ? g_CloudNetwork->device : nullptr;
    // The session is required, and it is made before the task and the timer, so failing here
    // leaves nothing to undo.
    if (!cloud || wComDevice_CreateSession(cloud, HardwareMaster_SessionUUID, &function, &channel, nullptr,
                                           &master->cloudSession) != 0 || !master->cloudSession) {
        master->cloudSession = nullptr;
        MASTER_ERR("Failed to create the cloud session");
        return -1;
    }
    master->cloudSession->upper.user = master;
    master->cloudSession->upper.MessageReceived = HardwareMaster_MessageReceived;

    // 3. The priority task.
    master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
    // The task is required as well. The session made above is undone by hand, because
    // HardwareMaster_InitializePtr frees a failed record without calling HardwareMaster_Dispose.
    if (!master->task) {
        MASTER_ERR("Failed to create the task");
        DestroySession(master);
        return -2;
    }

    // 4. The hourly clock check; the first one an hour after start.
    if (Scheduler_New(master, HardwareMaster_SchedulerTask, HardwareMaster_ClockPeriodMS, Scheduler_Flag_Repeat))
        master->timerAdded = 1;
    else
        MASTER_ERR("Failed to add the clock timer");

    // 5. to 7.
    StartDisplayChain(master);
    // Also 0 when the clock timer or a part of the display chain could not be made; those failures
    // are only logged.
    return 0;
}

int HardwareMaster_InitializePtr(Hardware *hardware, HardwareMaster **out)
{
    if (!out)
        return -1;
    void *block = WAllocator_Calloc(sizeof(HardwareMaster));
    if (!block)
        return -1;
    auto *m = new (block) HardwareMaster{};
    if (HardwareMaster_Initialize(m, hardware) != 0) {
        WAllocator_Free(m);
        return -2;
    }
    *out = m;
    return 0;
}

void HardwareMaster_Dispose(HardwareMaster *master)
{
    if (!master)
        return;
    // The timer is removed by the master pointer it was registered with, and goes first so that no
    // new clock check can start during the teardown.
    if (master->timerAdded) {
        (void)Scheduler_Remove(master);
        master->timerAdded = 0;
    }
    // A query under way must not call back into a record that is gone.
    if (g_NTPClient && g_NTPClient->user == master && g_NTPClient->callback == HardwareMaster_NTP_Callback)
        g_NTPClient->callback = nullptr;
    DestroySession(master);
    if (master->task) {
        StateMachineWorker_DeleteTask(master->task);
        master->task = nullptr;
    }
    // The bridge's task and the driver point into this record: they go with it.
    StopDisplayChain(master);
    // The hardware object is borrowed from the caller: the pointer is dropped, the object is not
    // disposed.
    master->hardware = nullptr;
}

void HardwareMaster_DisposePtr(HardwareMaster **holder)
{
    if (!holder || !*holder)
        return;
    HardwareMaster_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- polling ------------------------------------------------------------------------------

int HardwareMaster_Work(StateMachineTask *task, uint64_t now)
{
    if (task)
        HardwareMaster_WorkPass(static_cast<HardwareMaster *>(task->context), now);
    return 0;
}

void HardwareMaster_WorkPass(HardwareMaster *m, uint64_t now)
{
    if (!m)
        return;
    Hardware *hw = m->hardware;
    // 1.
    if (hw) {
        // The link is stepped before the hardware object, and the states below are read after
        // both, so they reflect this pass.
        if (hw->link)
            wComLink_Work(hw->link, now);
        Hardware_Work(hw, now);
    }
    // Without a hardware object both states read as 0, and the display part of the pass still
    // runs.
    uint8_t online = hw ? hw->peerOnline : 0;
    uint8_t erase = hw ? (uint8_t)(hw->eraseState & 0xFF) : 0;
    // 2. The microcontroller powers the display board: when it comes back,
    // the panel has to be found and brought up again.
    if (online == 1 && m->lastPeerOnline == 0 && m->driver && m->driver->present)
        SH1106_ResetPresence(m->driver);
    // 3.
    if (erase == Hardware_Erase_Sent && m->lastEraseState != Hardware_Erase_Sent)
        OledService_RequestWake();
    // 4.
    m->lastPeerOnline = online;
    // Both states are stored only after the comparisons above. Each reaction therefore fires on
    // the change alone: with online going 0, 1, 1 the panel check runs on the second pass and not
    // on the third.
    m->lastEraseState = erase;
    if (m->driver)
        SH1106_Work(m->driver, now);
    // 5.
    if (now >= m->nextRender) {
        // Counted from now and not from the missed deadline, so a late pass causes one render
        // instead of a burst to catch up.
        m->nextRender = now + HardwareMaster_RenderPeriodMS;
        if (m->display)
            OledService_RenderTick(m->display, now);
    }
}

// ---- display ---------------------------------------------------------------------------------

void I2C_Serial_Callback(I2C_Serial *, int kind, int code, void *user)
{
    auto *m = static_cast<HardwareMaster *>(user);
    // The bridge is created with this callback before the driver exists, so an early event can
    // find no driver and is dropped.
    if (!m || !m->driver)
        return;
    // Kind 1 sends the driver back to searching for its panel; kind 4 carries a control code, and
    // other kinds are ignored.
    if (kind == 1) {
        SH1106_ResetPresence(m->driver);
        return;
    }
    if (kind != 4)
        return;
    // Monotonic time, so a system clock step made by the clock check cannot distort the time
    // between button down and button up.
    uint64_t now = SystemMonotonicMS(nullptr);
    // The rotary codes become signed steps: 0 and 7 give -1 and 1, while 1 and 8 give -4 and 4.
    // Unknown codes do nothing.
    switch (code) {
    case 0: OledService_OnRotary(-1); break;
    case 1: OledService_OnRotary(-4); break;
    case 7: OledService_OnRotary(1); break;
    case 8: OledService_OnRotary(4); break;
    case 2: OledService_OnButtonDown(now); break;
    case 3: OledService_OnButtonUp(now); break;
    default: break;
    }
}

void HardwareMaster_OnDisplayPresence(SH1106 *driver, uint8_t present, void *user)
{
    auto *m = static_cast<HardwareMaster *>(user);
    if (!driver)
        return;
    // Brought down on both outcomes, so a panel that reappears is set up from the start and not on
    // top of its old state.
    SH1106_Bringdown(driver);
    if (!present)
        return;
    // Redrawing is requested only after a successful bringup, since the panel can no longer be
    // assumed to show what was sent before.
    if (SH1106_Bringup(driver) == 1) {
        if (m && m->display)
            Display_Invalidate(m->display);
        OledService_RequestCodeRedraw();
        OledService_RequestWake();
    }
}

// Gives I2C_Serial_RegisterDevice the untyped signature that SH1106_SetAckSource is handed.
// Casting the function pointer instead would make the call undefined behaviour in C++.
int I2C_Serial_RegisterDeviceVoid(void *bridge, uint8_t address, void (*ack)(void *, uint8_t, uint8_t), void *user)
{
    return I2C_Serial_RegisterDevice(static_cast<I2C_Serial *>(bridge), address, ack, user);
}

// ---- clock keeping -------------------------------------------------------------------------

int HardwareMaster_SchedulerTask(void *master, uint64_t, uint64_t, uint64_t)
{
    int r = NTPClient_Get(nullptr, master, HardwareMaster_NTP_Callback);
    // The callback is then called directly as a failed query. The time of 0 passed along is never
    // used, because the failed flag ends the callback before the network time is read.
    if (r < 0) {
        // No query could start: the real-time clock still corrects the system clock.
        HardwareMaster_NTP_Callback(nullptr, SystemMonotonicMS(nullptr), 1, master, 0);
    }
    return 0;
}

// Corrects in two directions: first the system clock from the real-time clock, then the real-time
// clock from network time. A failed query does only the first half.
void HardwareMaster_NTP_Callback(NTPClient *, uint64_t, int failed, void *user, uint64_t ntpTime)
{
    auto *m = static_cast<HardwareMaster *>(user);
    Hardware *hw = m ? m->hardware : nullptr;
    // 1.
    Peripheral *clock = hw ? Hardware_SearchPeripheralByName(hw, HardwareMaster_ClockName) : nullptr;
    if (!clock)
        return;
    // 2. Each report of the clock is used once. A clock that lost its time
    // reports a date no real clock can hold now; that never steps the system clock.
    ComValue reported{};
    bool hasTime = Peripheral_GetValue(clock, ComValue_Type_UI64, &reported, 1) == 0;
    uint64_t rtc = hasTime ? reported.value.ui64 : 0;
    // Both bounds are inclusive, and without a report the check is false, so the 0 put in rtc can
    // never reach the system clock.
    bool sane = hasTime && rtc >= SystemTime_EarliestMS() && rtc <= SystemTime_LatestMS();
    if (sane && Distance(rtc, SystemTimeMS(nullptr)) > HardwareMaster_ClockToleranceMS)
        (void)SetSystemTimeMS(&rtc);
    // 3.
    if (failed)
        return;
    // 4.
    if (hasTime && Distance(rtc, ntpTime) <= HardwareMaster_ClockToleranceMS)
        return;
    // Reached when the clock gave no report or is off by more than the tolerance. A report
    // rejected as not sane still counts in that comparison, so a clock that lost its time gets
    // rewritten here.
    if (Peripheral_TakeOwnership(clock, nullptr, m) < 0) {
        MASTER_ERR("Failed to take ownership of RTC!");
        return;
    }
    // Network time is written in the same unit and type as the clock's report, milliseconds in 64
    // bits. The result of the write is not checked; a clock that is still off is caught by the
    // next hourly check.
    ComValue value{};
    value.type = ComValue_Type_UI64;
    value.size = 8;
    value.value.ui64 = ntpTime;
    (void)Peripheral_SetValue(clock, &value);
    (void)Peripheral_ReleaseOwnership(clock, nullptr, m);
}

// ---- the session "Hardware" -----------------------------------------------------------------

int HardwareMaster_MessageReceived(void *user, ComMessage *message, uint64_t)
{
    auto *m = static_cast<HardwareMaster *>(user);
    if (!m || !message || message->method.type != ComValue_Type_STRING)
        return 0;
    // Wrapped in std::string to compare the text; comparing the two char pointers would compare
    // addresses. Other methods are printed and return 0, while Discover returns 1 whatever its
    // outcome.
    if (std::string(message->method.value.string) != "Discover") {
        ComMessage_Print("HardwareMaster_MessageReceived", message);
        return 0;
    }
    uint8_t version = 0;
    // An empty body counts as version 0, which never matches, so such a request ends without an
    // answer like one of a different version.
    if (Buffer_ReadUInt8(&message->body, &version) != 0)
        version = 0;
    if (version != kDiscoverVersion)
        return 1;
    // Only a result of exactly 1 lets the request through; anything else ends it without a reply,
    // before the identifier, name or area are read.
    if (OwnerTrust_AuthorizeMessage(message, 0) != 1)
        return 1;
    AnswerDiscover(m, message);
    return 1;
}
