// Hardware: the I/O microcontroller object. Its work step watches the
// heartbeat, pauses the link while the microcontroller is silent, keeps the
// "Device" settings record and the peripherals in step and steps the EEPROM
// reset; its link hooks route what arrives and produce the value messages.

#include "Libs/Hardware/Hardware.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Libs/Args.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualModel.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"

// Joins a stack of link, network, transport and session to a list of peripherals and one settings
// record, and keeps that record in step with the peer's copy. Hardware_Initialize loads the
// record, makes the device "IO" and wires the layers; after that Hardware_Work must be called
// again and again with the current time to move everything on. Messages come in through
// Hardware_MessageReceived and values go out through Hardware_NextMessage, both called by the
// layers through pointers. The parts meet in fields of the one Hardware object, above all
// lastHeartbeat, deviceSynced, inFlight and peripheralsChanged.
Hardware *g_Hardware = nullptr;

// Indexed by eraseState, as the next table is by eraseError, so the order of the texts must follow
// those numbers. Hardware_ResetStatus limits the indexes to 5 and 6; a new entry needs those
// limits raised too.
const char *const Hardware_EraseState_Str[6] = {"Idle", "Sent", "Rebooting", "Syncing", "Done", "Failed"};
const char *const Hardware_EraseError_Str[7] = {
    "",
    "MCU offline",
    "Firmware update in progress",
    "Could not queue the erase request",
    "MCU did not restart: erase request lost, or MCU firmware too old",
    "MCU went down but did not come back",
    "MCU restarted but the re-sync did not finish",
};

namespace {

const char *s_Tag = "Hardware";
#define HW_ERR(...) VLOG(VLOG_ERR, s_Tag, __VA_ARGS__)
#define HW_WRN(...) VLOG(VLOG_WRN, s_Tag, __VA_ARGS__)

constexpr const char *kDevicePath = "device";
constexpr uint64_t kDeviceSyncRetryMS = 1000;
// Must differ from kDeviceSyncRetryMS: Hardware_Work compares nextDeviceSync with now plus this
// value to learn whether SendDeviceRequest got its message out.
constexpr uint64_t kDeviceSyncSentMS = 6000;
constexpr uint64_t kEraseSendDelayMS = 300;
// Time for the microcontroller to go offline after the request. Going offline is noticed by
// missing heartbeats, so this has to be longer than Hardware_HeartbeatTimeoutMS. The two limits
// below are 10 minutes for coming back and 2 minutes for the new exchange.
constexpr uint64_t kEraseAnswerMS = 15000;
constexpr uint64_t kEraseRebootMS = 600000;
constexpr uint64_t kEraseResyncMS = 120000;
// The last millisecond before the year 2000 in UTC. Hardware_AdoptPeerSettings takes a save time
// up to here as one from a clock that was not set.
constexpr uint64_t kYear2000MS = 946684799999ULL;

bool StringMethod(const ComMessage *message, const char *name)
{
    return message->method.type == ComValue_Type_STRING && strcmp(message->method.value.string, name) == 0;
}

// The bootloader client is given a pointer to hw->info, not to the settings, so a change of
// firmwareTarget or firmwareRelease has to be followed by this call.
void MirrorFirmware(Hardware *hw)
{
    hw->info.fwTarget = hw->settings.firmwareTarget;
    memcpy(hw->info.releaseChannel, hw->settings.firmwareRelease, sizeof hw->info.releaseChannel);
}

// The target follows the firmware that runs: "keep the running version"
// becomes that version once the application reports it, and a pinned target
// moves with a file that was installed over it (else the next heartbeat would
// take the unit back to the old version).
void FollowFirmware(Hardware *hw)
{
    HalvoriaBootloaderClient *b = hw->bootloader;
    uint32_t &target = hw->settings.firmwareTarget;
    uint32_t installed = b->installedVersion;
    // The version is taken once and cleared, so one installation moves the target at most once.
    b->installedVersion = 0;
    // With target 0xFFFFFFFF and a reported version 57 the target becomes 57. With target 40 and
    // an installed file of version 42 it becomes 42. Targets 0 and 1 are not moved by an
    // installation.
    uint32_t next = target;
    if (target == 0xFFFFFFFFu && hw->info.mode == 2 && hw->info.fwVersion != 0)
        next = hw->info.fwVersion;
    else if (installed && target > 1 && target != 0xFFFFFFFFu && target != installed)
        next = installed;
    // This runs on every work step; without the test each step would stamp and write the record
    // and start a new exchange.
    if (next == target)
        return;
    target = next;
    MirrorFirmware(hw);
    hw->deviceSynced = 0;
    if (Hardware_Save(hw, "FirmwareTarget", 1) != 0)
        HW_ERR("Hardware: the firmware target %u could not be saved", (unsigned)next);
}

// Sends a reply: i8 code, then the local record for the codes that carry it.
void ReplyDevice(Hardware *hw, ComMessage *request, int8_t code)
{
    ComMessage *reply = nullptr;
    if (wComSession_CreateResponseMessage(hw->session, -1, request, &reply) != 0 || !reply) {
        HW_ERR("Hardware: Sync: Failed to create response message");
        return;
    }
    (void)Buffer_AddInt8(&reply->body, code);
    // DeviceSyncCallback on the other side reads a record after exactly these two codes, so both
    // places must agree.
    if (code == 2 || code == 3)
        (void)Hardware_WriteSettings(&hw->settings, &reply->body);
    // When the send is refused the message is still ours and has to be destroyed here.
    if (wComSession_SendMessage(hw->session, reply, 0, 0, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(hw->session, reply);
}

// Decides whose record holds and answers with a code: 0 the peer's was taken, 1 both are equal, 2
// ours is newer, 3 the peripheral counts differ, -1 ours could not be saved, -2 the peer's could
// not be read. The message counts as handled in all of these cases.
int ReceiveDevice(Hardware *hw, ComMessage *message)
{
    Hardware_Settings peer{};
    int8_t code;
    if (Hardware_ReadSettings(&message->body, &peer) != 0) {
        // For a role other than 1 the count comes from its own list of peripherals, so a record
        // with another count is not taken; the answer carries the local record instead.
        code = -2;
    } else if (hw->role != 1 && peer.peripheralCount != hw->settings.peripheralCount) {
        code = 3;
    } else {
        // Role 1 takes over the count before the times are compared. If the local record then
        // wins, the answer with code 2 already carries the peer's count.
        if (peer.peripheralCount != hw->settings.peripheralCount)
            hw->settings.peripheralCount = peer.peripheralCount;
        if (Hardware_PeerRecordWins(hw->settings.saveTime, peer.saveTime)) {
            Hardware_AdoptPeerSettings(hw, &peer);
            // Stamp 0 keeps the peer's save time. A fresh stamp would make the record just adopted
            // look newer than its source.
            if (Hardware_Save(hw, "Device", 0) != 0) {
                code = -1;
            } else {
                (void)Hardware_ConfigurePeripherals(hw);
                hw->deviceSynced = 1;
                code = 0;
            }
        } else if (peer.saveTime == hw->settings.saveTime) {
            hw->deviceSynced = 1;
            code = 1;
        } else {
            code = 2;
        }
    }
    if (message->type == ComMessage_Type_Request)
        ReplyDevice(hw, message, code);
    return 1;
}

void ReceiveFirmware(ComMessage *message)
{
    uint8_t version = 0;
    if (Buffer_ReadUInt8(&message->body, &version)) {
        HW_ERR("Failed to read version from message!");
        return;
    }
    if (version != 1) {
        HW_ERR("Unknown message version! > %u", version);
        return;
    }
    // The same fields reach the hardware info through the bootloader
    // client's heartbeats; the message itself changes nothing here.
}

// Body: 16-bit peripheral index, then the value. An unreadable body or an unknown index returns 0,
// not handled; a value of the wrong type returns 1, so it is dropped here and offered to nobody
// else.
int ReceiveValue(Hardware *hw, ComMessage *message)
{
    uint16_t index = 0;
    ComValue value{};
    if (Buffer_ReadUInt16(&message->body, &index) || Buffer_ReadComValue(&message->body, &value) != 0)
        return 0;
    Peripheral *p = Hardware_GetPeripheral(hw, index);
    if (!p)
        return 0;
    // A value of another type than the channel's cannot be its reading.
    uint8_t expected = Peripheral_ComValueType(p->header.type);
    // Numbers may stand in for each other: an integer is accepted for a channel of another numeric
    // type if the channel's present value is a number too. A string for such a channel is dropped.
    if (expected != ComValue_Type_NONE && value.type != expected &&
        !(ComValue_IsNumber(&value) && ComValue_IsNumber(&p->value)))
        return 1;
    // The comparison is with the last reported value, so a repeated report does not overwrite what
    // was set since. The first report is applied even if it equals the initial content of that
    // field.
    if (ComValue_Compare(&value, &p->reported) != 0 || !p->hasReported)
        Peripheral_SetRemote(p, &value);
    return 1;
}

int ReceivePeripheral(Hardware *hw, ComMessage *message)
{
    uint16_t index = 0;
    if (Buffer_ReadUInt16(&message->body, &index))
        return 0;
    Peripheral *p = Hardware_GetPeripheral(hw, index);
    if (!p)
        return 0;
    // The index has been read from the body by now, so the peripheral goes on reading right after
    // it.
    Peripheral_MessageReceived(p, message);
    return 1;
}

// Handles the answer to SendDeviceRequest; the codes are those of ReceiveDevice. Any other event,
// or an answer without a code, leaves deviceSynced at 0, and Hardware_Work asks again once
// nextDeviceSync has passed.
int DeviceSyncCallback(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    auto *hw = static_cast<Hardware *>(user);
    if (event != ComMessage_Event_RESPONSE || !answer)
        return 0;
    int8_t code = 0;
    if (Buffer_ReadInt8(&answer->body, &code))
        return 0;
    if (code == 0 || code == 1) {
        hw->deviceSynced = 1;
        // The time was set 6 seconds ahead when the request went out. Clearing it lets
        // Hardware_Work go on to the peripherals at its next step instead of waiting that time
        // out.
        hw->nextDeviceSync = 0;
        (void)Hardware_ConfigurePeripherals(hw);
    } else if (code < 0) {
        HW_ERR("Hardware: Sync device response error: %i", code);
    } else if (code == 2 || code == 3) {
        Hardware_Settings peer{};
        if (Hardware_ReadSettings(&answer->body, &peer) != 0)
            return 0;
        // The save times are not compared again: with these codes the peer has already decided
        // that its record holds. The save below keeps the peer's time for the same reason as in
        // ReceiveDevice.
        Hardware_AdoptPeerSettings(hw, &peer);
        if (Hardware_Save(hw, "Device", 0) == 0) {
            hw->deviceSynced = 1;
            hw->nextDeviceSync = 0;
            (void)Hardware_ConfigurePeripherals(hw);
        } else {
            HW_ERR("Hardware: Hardware_Sync_Callback: Failed to save");
        }
    } else {
        HW_ERR("Hardware: Sync device response unknown code: %i", code);
    }
    return 0;
}

void SendDeviceRequest(Hardware *hw, uint64_t now)
{
    // The short wait is set first, so each early return below leaves it in force. It is replaced
    // by the long one at the end, when the message is on its way.
    hw->nextDeviceSync = now + kDeviceSyncRetryMS;
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(hw->session, nullptr, ComMessage_Type_Request, "Device", -1, &m) != 0 || !m)
        return;
    if (Hardware_WriteSettings(&hw->settings, &m->body) != 0 ||
        wComSession_SendMessage(hw->session, m, 5000, 0, DeviceSyncCallback, hw) != 0) {
        wComSession_DestroyMessage(hw->session, m);
        return;
    }
    hw->nextDeviceSync = now + kDeviceSyncSentMS;
}

void SendHeartbeat(Hardware *hw)
{
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(hw->session, nullptr, ComMessage_Type_UnAck, "Heartbeat", 0, &m) != 0 || !m)
        return;
    if (wComSession_SendMessage(hw->session, m, 0, 0, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(hw->session, m);
}

// True for an empty list. Hardware_EraseConfig sets syncState to 0, so after an erase this holds
// again once every listed peripheral has gone back to 2.
bool AllPeripheralsSynced(Hardware *hw)
{
    for (LinkedListNode *n = hw->peripherals.first; n; n = n->next)
        if (static_cast<Peripheral *>(n->item)->syncState != 2)
            return false;
    return true;
}

// The error is an index into Hardware_EraseError_Str, 1 to 6. StepErase does nothing in the failed
// state, and Hardware_ResetEx accepts a new reset from it.
void EnterFailed(Hardware *hw, int error)
{
    hw->eraseError = error;
    hw->eraseState = Hardware_Erase_Failed;
    hw->eraseDeadline = 0;
    HW_ERR("Hardware_Reset: EEPROM reset FAILED: %s", Hardware_EraseError_Str[error]);
}

// A deadline of 0 means that none is set, so it does not pass.
bool Passed(uint64_t now, uint64_t deadline)
{
    return deadline != 0 && now >= deadline;
}

// Moves the EEPROM reset on by at most one state per call: Sent until the peer goes offline,
// Rebooting until it is back, then Syncing if a new exchange was asked for, else Done. Each wait
// has its own deadline, which ends in Failed with its own error. Hardware_ResetEx starts the
// sequence.
void StepErase(Hardware *hw, uint64_t now)
{
    switch (hw->eraseState) {
    case Hardware_Erase_Sent:
        if (hw->eraseRequestPending) {
            // Hardware_ResetEx is not given the time, so it leaves 0 and the first step here sets
            // the moment of sending. A first step at 10000 gives 10300, and the first step at or
            // after that sends.
            if (hw->eraseSendTime == 0) {
                hw->eraseSendTime = now + kEraseSendDelayMS;
            } else if (now >= hw->eraseSendTime) {
                // Hardware_ResetEx checked this as well, but the peer can go silent during the
                // delay.
                if (!hw->peerOnline) {
                    EnterFailed(hw, 1);
                    return;
                }
                // From here on the state waits for the peer to go offline. Cleared earlier, a peer
                // lost during the delay would be taken for one that is erasing.
                hw->eraseRequestPending = 0;
                ComMessage *m = nullptr;
                if (wComSession_CreateMessage(hw->session, nullptr, ComMessage_Type_Request, "EraseEEPROM", 0, &m) !=
                        0 ||
                    !m) {
                    HW_ERR("Hardware_SendEraseEEPROM: CreateMessage failed");
                    EnterFailed(hw, 3);
                    return;
                }
                // No callback is passed: an answer is not evaluated, the loss of the heartbeat is
                // what shows that the request took effect.
                if (wComSession_SendMessage(hw->session, m, 2000, 2, nullptr, nullptr) != 0) {
                    wComSession_DestroyMessage(hw->session, m);
                    EnterFailed(hw, 3);
                    return;
                }
                hw->eraseDeadline = now + kEraseAnswerMS;
            }
        } else if (!hw->peerOnline) {
            HW_WRN("Hardware_Reset: MCU went offline after EraseEEPROM -> erasing, deferring to its post-reset config");
            hw->eraseDeadline = now + kEraseRebootMS;
            // Done while the peer is away, so that the first exchange after its return meets a
            // local save time of 0 and the peer's record wins.
            Hardware_EraseConfig(hw);
            hw->eraseState = Hardware_Erase_Rebooting;
        } else if (Passed(now, hw->eraseDeadline)) {
            EnterFailed(hw, 4);
        }
        break;
    case Hardware_Erase_Rebooting:
        if (!hw->peerOnline) {
            if (Passed(now, hw->eraseDeadline))
                EnterFailed(hw, 5);
        } else if (hw->resyncRequested) {
            hw->eraseDeadline = now + kEraseResyncMS;
            hw->eraseState = Hardware_Erase_Syncing;
        } else {
            HW_WRN("Hardware_Reset: EEPROM reset DONE, MCU is back online (no re-sync requested)");
            hw->eraseDeadline = 0;
            hw->eraseState = Hardware_Erase_Done;
        }
        break;
    case Hardware_Erase_Syncing:
        // Hardware_EraseConfig cleared deviceSynced, so a set flag comes from an exchange made
        // after the erase, not from before it.
        if (hw->deviceSynced && AllPeripheralsSynced(hw)) {
            HW_WRN("Hardware_Reset: EEPROM reset DONE, config re-synced from the MCU's defaults");
            hw->eraseDeadline = 0;
            Hardware_RefreshVirtualData(hw);
            hw->eraseState = Hardware_Erase_Done;
        } else if (Passed(now, hw->eraseDeadline)) {
            EnterFailed(hw, 6);
        }
        break;
    default:
        break;
    }
}

// Lets one peripheral at a time have an exchange under way. Peripheral_Work returns 1 while its
// peripheral holds that place; when the holder returns anything else the place is free again, and
// a peripheral later in the list may take it in the same pass.
void WorkPeripherals(Hardware *hw, uint64_t now)
{
    Peripheral *moveToEnd = nullptr;
    for (LinkedListNode *n = hw->peripherals.first; n; n = n->next) {
        auto *p = static_cast<Peripheral *>(n->item);
        // The last argument tells the peripheral whether it may send: yes if nobody holds the
        // place or it is the holder itself.
        int r = Peripheral_Work(p, now, hw->inFlight == nullptr || hw->inFlight == p);
        if (r == 1) {
            hw->inFlight = p;
        } else if (hw->inFlight == p) {
            hw->inFlight = nullptr;
            moveToEnd = p;
        }
    }
    // The move waits until the loop has ended, since relinking the node inside it would change
    // where n->next leads. One pointer is enough, because at most one holder can finish in a pass.
    // Going to the end gives the others their turn first.
    if (moveToEnd) {
        LinkedList_MoveToEnd(&hw->peripherals, moveToEnd);
        hw->peripheralsChanged = 1;
    }
}

}  // namespace

// ---- settings record ----

int Hardware_WriteSettings(const Hardware_Settings *s, Buffer *out)
{
    // The name goes out as a field of fixed length filled up with zeros, and strnlen copes with a
    // name that has no end mark. The record has 1 + 8 + 2 + 4 bytes and then the name with its end
    // mark, in the order Hardware_ReadSettings expects; a change here needs the same change there
    // and in Hardware_SettingsBytes.
    char release[Hardware_ReleaseLength + 1] = {};
    memcpy(release, s->firmwareRelease, strnlen(s->firmwareRelease, Hardware_ReleaseLength));
    if (Buffer_AddUInt8(out, Hardware_SettingsVersion) < 0 || Buffer_AddUInt64(out, s->saveTime) < 0 ||
        Buffer_AddUInt16(out, s->peripheralCount) < 0 || Buffer_AddUInt32(out, s->firmwareTarget) < 0 ||
        Buffer_AddBuffer(out, release, sizeof release) < 0)
        return -1;
    return 0;
}

int Hardware_ReadSettings(Buffer *in, Hardware_Settings *out)
{
    // The length is checked before anything is read, so a short body is refused with nothing
    // consumed.
    if (!in || in->unread < Hardware_SettingsBytes)
        return -1;
    // Fields are gathered in a local record and copied at the end, so *out keeps its content on
    // each failure. -2 means another record version, -1 too few bytes.
    Hardware_Settings s{};
    if (Buffer_ReadUInt8(in, &s.version))
        return -1;
    if (s.version != Hardware_SettingsVersion)
        return -2;
    if (Buffer_ReadUInt64(in, &s.saveTime) || Buffer_ReadUInt16(in, &s.peripheralCount) ||
        Buffer_ReadUInt32(in, &s.firmwareTarget))
        return -1;
    char release[Hardware_ReleaseLength + 1];
    if (Buffer_ReadBuffer(in, release, sizeof release) != sizeof release)
        return -1;
    // The bytes come from a file or the peer and may lack an end mark; setting it keeps the strcpy
    // below within the field.
    release[Hardware_ReleaseLength] = 0;
    strcpy(s.firmwareRelease, release);
    *out = s;
    return 0;
}

// Equal times other than 0 do not win: with 500 on both sides the caller takes the records as
// being in step. Local 500 against peer 499 keeps the local record, and local 0 against peer 0
// takes the peer's.
bool Hardware_PeerRecordWins(uint64_t localSaveTime, uint64_t peerSaveTime)
{
    // A local save time of 0 means the local record was reset (or never
    // set up): it holds nothing that the peer's record should not replace.
    return peerSaveTime > localSaveTime || localSaveTime == 0;
}

// With stamp 1 the record gets the present time and so beats older copies at the next exchange;
// with 0 it keeps the time it has. Returns -2 when the file does not open, -3 when building or
// writing the record fails; the record in memory keeps its changes and its new time even then.
// Starting an exchange is up to the caller, by clearing deviceSynced.
int Hardware_Save(Hardware *hw, const char *, int stamp)
{
    if (stamp == 1)
        hw->settings.saveTime = SystemTimeMS(nullptr);
    uint8_t bytes[Hardware_SettingsBytes];
    Buffer b{};
    Buffer_Set(&b, bytes, sizeof bytes);
    // Built in full before the file is opened, so a failure here leaves the stored record as it
    // was.
    if (Hardware_WriteSettings(&hw->settings, &b) != 0)
        return -3;
    int h = HWFS_Open(hw->fs, kDevicePath, "w");
    if (h < 0)
        return -2;
    int r = HWFS_Write(hw->fs, h, bytes, sizeof bytes);
    HWFS_Close(hw->fs, h);
    return r == 0 ? 0 : -3;
}

// Returns -1 when there is no file, -2 for a wrong length and -3 for an unreadable record. The
// settings in memory are replaced only after all three checks have passed.
int Hardware_Load(Hardware *hw)
{
    int h = HWFS_Open(hw->fs, kDevicePath, "r");
    if (h < 0)
        return -1;
    uint8_t bytes[Hardware_SettingsBytes];
    int n = HWFS_Read(hw->fs, h, bytes, sizeof bytes);
    HWFS_Close(hw->fs, h);
    if (n != (int)sizeof bytes)
        return -2;
    Buffer b{};
    Buffer_Set(&b, bytes, sizeof bytes);
    // The bytes were read straight into the array, past the buffer's own bookkeeping. Its write
    // position and counts are set by hand, or Hardware_ReadSettings would see nothing unread and
    // refuse the record.
    b.writePtr = b.memory + sizeof bytes;
    b.written = b.unread = sizeof bytes;
    Hardware_Settings s{};
    if (Hardware_ReadSettings(&b, &s) != 0)
        return -3;
    hw->settings = s;
    // On start this makes the peripherals named by the stored count before the device "IO" exists;
    // Hardware_Initialize makes up for their virtual points later.
    if (hw->role == 1)
        (void)Hardware_ConfigurePeripherals(hw);
    MirrorFirmware(hw);
    return 0;
}

// Changes memory only; both callers save with stamp 0 afterwards.
void Hardware_AdoptPeerSettings(Hardware *hw, const Hardware_Settings *peer)
{
    hw->settings = *peer;
    // Example: a peer record with target 0 and save time 5000 comes from an unset clock, and the
    // target becomes 0xFFFFFFFF, keep the running version. Target 0 with a save time of today
    // stays 0.
    if (hw->role == 1 && peer->firmwareTarget == 0 && peer->saveTime <= kYear2000MS)
        hw->settings.firmwareTarget = 0xFFFFFFFFu;
    MirrorFirmware(hw);
}

// Works in opposite directions by role. Role 1 makes or removes peripherals until the list has the
// length in the settings; any other role writes the length of its list into the settings and saves
// them with a new stamp.
int Hardware_ConfigurePeripherals(Hardware *hw)
{
    if (hw->role != 1) {
        hw->settings.peripheralCount = (uint16_t)hw->peripherals.count;
        int r = Hardware_Save(hw, "ConfigurePeripherals", 1);
        if (r != 0) {
            HW_ERR("Hardware: Hardware_ConfigurePeripherals: Failed to save: %i", r);
            return -1;
        }
        return 0;
    }
    while (hw->peripherals.count != hw->settings.peripheralCount) {
        int32_t before = hw->peripherals.count;
        if (before < hw->settings.peripheralCount) {
            // The new peripheral is expected to enter itself in the list while it is initialised,
            // with the present count as its index: 3 listed and 5 wanted makes indexes 3 and 4.
            Peripheral *p = nullptr;
            int r = Peripheral_InitializePtr(hw, (uint16_t)before, &p);
            if (r < 0) {
                HW_ERR("Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i", r);
                return -1;
            }
            // A count that did not grow means the peripheral was not listed. Without this test the
            // loop would go on forever, and the peripheral would have no owner.
            if (hw->peripherals.count == before) {
                HW_ERR("Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral");
                Peripheral_DisposePtr(&p);
                return -2;
            }
        } else {
            auto *p = static_cast<Peripheral *>(LinkedList_RemoveLast(&hw->peripherals));
            // The peripheral is freed just below; a pointer left in inFlight would block the
            // others and then be used after the free.
            if (hw->inFlight == p)
                hw->inFlight = nullptr;
            // Makes Hardware_NextMessage drop its cursor, which may stand on the node just
            // removed.
            hw->peripheralsChanged = 1;
            Peripheral_DisposePtr(&p);
        }
    }
    Hardware_RefreshVirtualData(hw);
    return 0;
}

void Hardware_RefreshVirtualData(Hardware *hw)
{
    if (!hw->virtualDevice || !hw->virtualDevice->document)
        return;
    // Builds the whole "data" object anew. The document takes over the new reference and releases
    // the old object, so a pointer into the earlier data must not be kept across this call.
    json_t *data = Hardware_GetHandle(hw);
    if (data)
        json_object_set_new(hw->virtualDevice->document, "data", data);
}

// ---- peripherals ----

Peripheral *Hardware_GetPeripheral(Hardware *hw, uint16_t index)
{
    // The index is a fixed number, not a place in the list: sending moves peripherals to the end,
    // so the order changes all the time.
    for (LinkedListNode *n = hw->peripherals.first; n; n = n->next)
        if (static_cast<Peripheral *>(n->item)->index == index)
            return static_cast<Peripheral *>(n->item);
    return nullptr;
}

Peripheral *Hardware_SearchPeripheral(Hardware *hw, uint8_t type, uint8_t id, uint8_t direction)
{
    for (LinkedListNode *n = hw->peripherals.first; n; n = n->next) {
        auto *p = static_cast<Peripheral *>(n->item);
        if (p->header.type == type && p->header.id == id && p->header.direction == direction)
            return p;
    }
    return nullptr;
}

Peripheral *Hardware_SearchPeripheralByName(Hardware *hw, const char *name)
{
    for (LinkedListNode *n = hw->peripherals.first; n; n = n->next) {
        auto *p = static_cast<Peripheral *>(n->item);
        if (name && strcmp(p->header.name, name) == 0)
            return p;
    }
    return nullptr;
}

// An index already in the list gives 1 and the list stays as it was; the peripheral is then still
// the caller's to free.
int Hardware_RegisterPeripheral(Hardware *hw, Peripheral *p)
{
    if (Hardware_GetPeripheral(hw, p->index))
        return 1;
    hw->peripheralsChanged = 1;
    return LinkedList_AddLast(&hw->peripherals, p);
}

// Takes the peripheral off the list without freeing it. Returns 1 when it was not listed.
int Hardware_UnregisterPeripheral(Hardware *hw, Peripheral *p)
{
    if (!LinkedList_Remove(&hw->peripherals, p))
        return 1;
    if (hw->inFlight == p)
        hw->inFlight = nullptr;
    hw->peripheralsChanged = 1;
    return 0;
}

// ---- life cycle ----

namespace {

// The device "IO" is the unit itself: it takes the unit's device id, which
// stays the same from one start to the next (the link's id is new at each
// start). Without a core record, as in a bench, the link's id stands in.
std::string UnitDeviceIdText(const Hardware *hw)
{
    const std::string unit = VeskCore_DeviceIdText();
    return unit.empty() ? ComValue_ToString(&hw->device->deviceID) : unit;
}

// Earlier software named the device "IO" by the link's id, so a unit may
// hold one "<uuid>.IO" file per start. When the unit's own file is missing,
// the newest of them becomes it (its connections, values and bindings are
// the ones last used); the others are removed.
void AdoptEarlierDeviceFiles(const std::string &own)
{
    const std::string folder = VirtualManager_GetFolder();
    const std::string ownPath = folder + "/" + own + ".IO";
    struct stat st;
    const bool haveOwn = stat(Folder_GetFullPath(ownPath.c_str()), &st) == 0;
    std::vector<std::pair<int64_t, std::string>> earlier;
    FolderListing listing;
    if (Folder_Open(&listing, folder.c_str()) == 0) {
        for (; Folder_HasNext(&listing); Folder_Next(&listing)) {
            FolderItem item;
            // 39 characters are the 36 of a uuid and the 3 of ".IO".
            if (Folder_ReadItem(&listing, &item) != 0 || !item.isFile || std::strcmp(item.extension, "IO") != 0 ||
                std::strlen(item.name) != 39)
                continue;
            std::string head(item.name, 36);
            // Leaving out the unit's own file here keeps it from being removed by the last loop.
            if (head == own || !uuid_Validate(head.c_str()) || stat(item.path, &st) != 0)
                continue;
            // Time in nanoseconds comes first in the pair, so sorting puts the newest file last,
            // even among files of the same second.
            earlier.emplace_back((int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                                 folder + "/" + item.name);
        }
    }
    Folder_Close(&listing);
    if (earlier.empty())
        return;
    std::sort(earlier.begin(), earlier.end());
    if (!haveOwn) {
        if (File_Rename(earlier.back().second.c_str(), ownPath.c_str()) == 0) {
            HW_WRN("The device file %s of an earlier start is now %s", earlier.back().second.c_str(),
                   ownPath.c_str());
            // Under its old name the file is gone, so it must not stay among those to be removed.
            earlier.pop_back();
        }
    }
    for (const auto &[when, path] : earlier) {
        if (File_Remove(path.c_str()) == 0)
            HW_WRN("Removed the device file %s of an earlier start", path.c_str());
    }
}

}  // namespace

// The order matters: record, then device and model, then virtual points, then the bootloader
// client, and the hooks last. The link may be none; the file system may not.
int Hardware_Initialize(Hardware *hw, int role, wComLink *link, HWFS *fs)
{
    if (!hw || !fs)
        return -1;
    *hw = Hardware{};
    hw->role = role;
    hw->link = link;
    hw->fs = fs;
    LinkedList_Initialize(&hw->peripherals);
    // A failure in any of these steps goes through Hardware_Dispose, which can tell from the
    // zeroed fields what was made so far.
    if (wComNetwork_Initialize(&hw->network) != 0 || wComTransport_Initialize(&hw->transport) != 0 ||
        wComTransport_CreateDevice(&hw->transport, nullptr, nullptr, &hw->device) != 0 ||
        wComDevice_CreateSession(hw->device, nullptr, nullptr, nullptr, nullptr, &hw->session) != 0) {
        Hardware_Dispose(hw);
        return -1;
    }
    (void)HWFS_MakeDir(fs, "/PIO");

    // A missing file and an unreadable record are treated alike: start with no peripherals, the
    // target that keeps the running version and the channel "stable". If that cannot be saved
    // either, the start fails.
    if (Hardware_Load(hw) != 0) {
        hw->settings.version = Hardware_SettingsVersion;
        hw->settings.firmwareTarget = 0xFFFFFFFFu;
        strcpy(hw->settings.firmwareRelease, "stable");
        MirrorFirmware(hw);
        if (Hardware_Save(hw, "Initialize", 1) != 0) {
            Hardware_Dispose(hw);
            return -1;
        }
    }
    // The record is loaded before the device "IO" exists: making the device
    // runs the model's create, which saves the record it finds in memory.
    if (role == 1) {
        hw->model = VirtualManager_RegisterModel(hw, "device", "IO", "I/O Controller");
        if (hw->model) {
            hw->model->keepsData = 1;
            hw->model->create = Hardware_CreateHandle;
            hw->model->get = Hardware_GetHandle;
            hw->model->destroy = Hardware_DestroyHandle;
            hw->model->reset = Hardware_Reset;
            hw->model->resetStatus = Hardware_ResetStatus;
            hw->model->sensorInstall = Hardware_SensorInstall;
            hw->model->sensorDelete = Hardware_SensorDelete;
            hw->model->firmwareStatus = Hardware_FirmwareStatus;
            hw->model->firmwareStart = Hardware_FirmwareStart;
            const std::string id = UnitDeviceIdText(hw);
            AdoptEarlierDeviceFiles(id);
            json_t *doc = json_pack("{s:s, s:s}", "id", id.c_str(), "name", "I/O Controller");
            int r = VirtualManager_CreateDevice("IO", doc, &hw->virtualDevice);
            jansson_free(doc);
            // Failing to make the device is logged but does not stop the start; the link and the
            // peripherals work without it.
            if (r < 0) {
                hw->virtualDevice = nullptr;
                HW_ERR("VirtualManager_CreateDevice failed: %i", r);
            }
        }
    }

    // Peripherals made while the record was loaded had no device to attach to, so their points are
    // brought up to date here.
    for (LinkedListNode *n = hw->peripherals.first; n; n = n->next)
        (void)Peripheral_SyncVirtualPoint(static_cast<Peripheral *>(n->item));
    Hardware_RefreshVirtualData(hw);

    // Without a bootloader client the rest still works: no firmware updates.
    int b = HalvoriaBootloaderClient_Initialize("HW", Hardware_FirmwareBaseURL().c_str(), hw->session, nullptr,
                                                &hw->info, &hw->bootloader);
    if (b != 0) {
        hw->bootloader = nullptr;
        HW_ERR("HalvoriaBootloaderClient_Initialize failed: %i", b);
    }

    // Upper hooks lead from the link to this object, lower ones ask downwards for the largest
    // size. They are set last, so the link does not deliver into an object that is still being
    // built.
    if (link) {
        link->upper = {.reserved = 0,
                       .user = &hw->network,                            // the network layer
                       .NextMessage = wComNetwork_NextMessage,          // its next frame body
                       .MessageReceived = wComNetwork_MessageReceived,  // a received frame body
                       .JSONMessageReceived = nullptr};
        hw->network.lower = {.reserved = 0, .user = link, .GetMaxSize = wComLink_GetMaxSize};
    }
    hw->network.upper = {.reserved = 0,
                         .user = &hw->transport,                            // the transport
                         .NextMessage = wComTransport_NextMessage,          // its next message
                         .MessageReceived = wComTransport_MessageReceived,  // a received message
                         .JSONMessageReceived = nullptr};
    hw->transport.lower = {.reserved = 0, .user = &hw->network, .GetMaxSize = wComNetwork_GetMaxSize};
    hw->transport.upper = {.reserved = 0,
                           .user = hw,                                  // this object
                           .NextMessage = Hardware_NextMessage,          // value messages
                           .MessageReceived = Hardware_MessageReceived,  // what nobody else takes
                           .JSONMessageReceived = nullptr};
    // The session hands its messages to the same receiver but has no NextMessage: values are
    // fetched through the transport's hook alone.
    hw->session->upper = {.reserved = 0,
                          .user = hw,
                          .NextMessage = nullptr,
                          .MessageReceived = Hardware_MessageReceived,
                          .JSONMessageReceived = nullptr};
    return 0;
}

void Hardware_Dispose(Hardware *hw)
{
    if (!hw)
        return;
    // The manager may have gone first (it frees its models and devices, the
    // points with them): then neither is touched again.
    if (hw->model && VirtualManager_GetModel("IO") != hw->model) {
        hw->model = nullptr;
        hw->virtualDevice = nullptr;
        for (LinkedListNode *n = hw->peripherals.first; n; n = n->next)
            static_cast<Peripheral *>(n->item)->point = nullptr;
    }
    while (hw->peripherals.count > 0) {
        auto *p = static_cast<Peripheral *>(LinkedList_RemoveLast(&hw->peripherals));
        Peripheral_DisposePtr(&p);
    }
    LinkedList_Dispose(&hw->peripherals);
    hw->inFlight = nullptr;
    hw->sendCursor = nullptr;
    if (hw->model) {
        // The device goes with its model: left in the manager it would hold
        // the freed model, and the next start, which names the device by the
        // unit's id, would find it again. Its file stays.
        if (hw->virtualDevice)
            (void)VirtualManager_DestroyDevice(&hw->virtualDevice, 0);
        VirtualManager_UnregisterModel(hw->model);
        hw->model = nullptr;
    }
    hw->virtualDevice = nullptr;
    if (hw->link) {
        // The link belongs to the caller and may live on; with its hooks cleared it no longer
        // calls into this object.
        hw->link->upper = {};
        hw->link = nullptr;
    }
    // The client was given the session, so it goes before the session does.
    HalvoriaBootloaderClient_Dispose(hw->bootloader);
    hw->bootloader = nullptr;
    if (hw->session) {
        // A request may still be waiting for its answer; its callback would otherwise run later
        // with a pointer to a freed object.
        wComSession_RemoveCallbacks(hw->session, hw);
        if (hw->device)
            wComDevice_DestroySession(hw->device, hw->session);
        hw->session = nullptr;
    }
    wComTransport_Dispose(&hw->transport);
    wComNetwork_Dispose(&hw->network);
    hw->device = nullptr;
}

// Returns -1 without memory or without out, -2 when the initialisation failed. *out is written on
// success alone, so g_Hardware stays none after a failed global start.
int Hardware_InitializePtr(int role, wComLink *link, HWFS *fs, Hardware **out)
{
    auto *hw = static_cast<Hardware *>(WAllocator_Calloc(sizeof(Hardware)));
    if (!hw || !out) {
        WAllocator_Free(hw);
        return -1;
    }
    if (Hardware_Initialize(hw, role, link, fs) != 0) {
        WAllocator_Free(hw);
        return -2;
    }
    *out = hw;
    return 0;
}

void Hardware_DisposePtr(Hardware **holder)
{
    if (!holder || !*holder)
        return;
    Hardware_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

int Hardware_InitializeGlobal(int role, wComLink *link, HWFS *fs)
{
    if (g_Hardware)
        return 1;
    return Hardware_InitializePtr(role, link, fs, &g_Hardware) == 0 ? 0 : -1;
}

void Hardware_DisposeGlobal(void)
{
    Hardware_DisposePtr(&g_Hardware);
}

// ---- hooks ----

int Hardware_MessageReceived(void *user, ComMessage *message, uint64_t now)
{
    auto *hw = static_cast<Hardware *>(user);
    if (!hw || !message)
        return 0;
    if (hw->bootloader && message->function.type == ComValue_Type_STRING &&
        strcmp(message->function.value.string, "HAL-BTL") == 0)
        return HalvoriaBootloaderClient_MessageReceived(hw->bootloader, message, now);
    // A message without a method is a value; Hardware_NextMessage marks its own messages the same
    // way.
    if (message->method.type == ComValue_Type_NONE)
        return ReceiveValue(hw, message);
    if (message->method.type != ComValue_Type_STRING)
        return 0;
    if (StringMethod(message, "Heartbeat")) {
        // 0 in lastHeartbeat means that none was ever heard, so a message time of 0 is stored as
        // 1.
        hw->lastHeartbeat = message->time ? message->time : 1;
        return 1;
    }
    if (StringMethod(message, "Device"))
        return ReceiveDevice(hw, message);
    if (StringMethod(message, "Firmware")) {
        ReceiveFirmware(message);
        return 1;
    }
    if (StringMethod(message, "Peripheral"))
        return ReceivePeripheral(hw, message);
    return 0;
}

// Called by the transport when it can send; returns 1 when the message was filled in. Each call
// looks at one peripheral, so it can return 0 although a later one is due; the cursor moves on
// with the following calls.
int Hardware_NextMessage(void *user, ComMessage *message, uint64_t now)
{
    auto *hw = static_cast<Hardware *>(user);
    if (!hw || !message)
        return 0;
    if (hw->bootloader) {
        if (HalvoriaBootloaderClient_NextMessage(hw->bootloader, message, now) == 1)
            return 1;
        // While firmware is being programmed, values are held back and the client alone may send.
        if (HalvoriaBootloaderClient_IsProgramming(hw->bootloader))
            return 0;
    }
    // The cursor is a node of the list and may have been moved or removed since the last call. It
    // is dropped without being read, and the next call starts at the first peripheral.
    if (hw->peripheralsChanged) {
        hw->peripheralsChanged = 0;
        hw->sendCursor = nullptr;
        return 0;
    }
    hw->sendCursor = hw->sendCursor ? hw->sendCursor->next : hw->peripherals.first;
    if (!hw->sendCursor)
        return 0;
    auto *p = static_cast<Peripheral *>(hw->sendCursor->item);
    // A nextValueTime of 0 means due at once; otherwise the value is repeated after
    // Hardware_ValueRepeatMS.
    if (p->nextValueTime != 0 && now < p->nextValueTime)
        return 0;
    p->nextValueTime = now + Hardware_ValueRepeatMS;
    Buffer_Reset(&message->body);
    if (Buffer_AddUInt16(&message->body, p->index) < 0 || Buffer_AddComValue(&message->body, &p->value) != 0)
        return 0;
    // An empty method is what makes the receiving side read the body as index and value.
    ComValue_Clear(&message->method);
    // Moving the peripheral sets the list's mark: the cursor starts again at
    // the first peripheral on the next call.
    LinkedList_MoveToEnd(&hw->peripherals, p);
    hw->peripheralsChanged = 1;
    return 1;
}

// ---- work ----

void Hardware_Work(Hardware *hw, uint64_t now)
{
    if (!hw)
        return;
    wComTransport_Work(&hw->transport, now);

    // A heartbeat at 5000 keeps the peer online for times below 5000 +
    // Hardware_HeartbeatTimeoutMS. Before the first heartbeat it is offline.
    bool online = hw->lastHeartbeat != 0 && now < hw->lastHeartbeat + Hardware_HeartbeatTimeoutMS;
    // Marks just the step in which the peer is lost. A peer not heard since the start therefore
    // does not pause the link.
    bool wentSilent = hw->peerOnline && !online;
    hw->peerOnline = online;

    if (hw->role == 1 && hw->link) {
        // While the client is at work the link must stay open even without heartbeats, or its own
        // messages would be stopped.
        bool bootloaderBusy = hw->bootloader && hw->bootloader->state != HalvoriaBootloaderClient_State_Idle &&
                              hw->bootloader->state != HalvoriaBootloaderClient_State_ERROR &&
                              hw->bootloader->state != HalvoriaBootloaderClient_State_ERRORWAIT;
        if (hw->linkPaused) {
            // Any whole frame received since the pause ends it, even before a heartbeat has been
            // recognised.
            if (online || hw->link->completeFrames != hw->framesAtPause || bootloaderBusy)
                hw->linkPaused = 0;
        } else if (wentSilent && !bootloaderBusy) {
            hw->linkPaused = 1;
            hw->framesAtPause = hw->link->completeFrames;
        }
        hw->link->sendPaused = hw->linkPaused;
    }

    if (!hw->linkPaused && now >= hw->nextHeartbeat) {
        hw->nextHeartbeat = now + 1000;
        if (hw->link && hw->link->up)
            SendHeartbeat(hw);
    }

    // Placed before the early returns below, so the deadlines of a reset keep running while the
    // link is paused, as it is when the microcontroller restarts.
    if (hw->role == 1)
        StepErase(hw, now);

    if (hw->bootloader) {
        HalvoriaBootloaderClient_Work(hw->bootloader, now);
        // Follows the client's step directly, so a version it has just installed is taken up
        // before the record can be sent.
        FollowFirmware(hw);
        if (HalvoriaBootloaderClient_IsProgramming(hw->bootloader))
            return;
    }

    if (hw->linkPaused)
        return;
    // The first exchange is put off by one second, counted from the first step that gets this far.
    if (!hw->syncTimerStarted) {
        hw->syncTimerStarted = 1;
        hw->nextDeviceSync = now + kDeviceSyncRetryMS;
    }
    // Holds back the peripherals too: while a request for the record is waiting for its answer
    // they are not worked.
    if (now < hw->nextDeviceSync)
        return;
    if (!hw->deviceSynced) {
        SendDeviceRequest(hw, now);
        // True when the request went out; the peripherals then wait for the record. If it could
        // not be sent they get this one step, and the next try follows after a second.
        if (hw->nextDeviceSync == now + kDeviceSyncSentMS)
            return;
    }
    WorkPeripherals(hw, now);
}

// ---- EEPROM reset ----

int Hardware_ResetEx(Hardware *hw, int resync)
{
    if (hw->eraseState == Hardware_Erase_Sent || hw->eraseState == Hardware_Erase_Rebooting ||
        hw->eraseState == Hardware_Erase_Syncing) {
        HW_WRN("Hardware_Reset: EEPROM reset already in progress (%s)", Hardware_EraseState_Str[hw->eraseState]);
        return 0;
    }
    if (HalvoriaBootloaderClient_IsProgramming(hw->bootloader)) {
        EnterFailed(hw, 2);
        return -1;
    }
    if (!hw->peerOnline) {
        EnterFailed(hw, 1);
        return -2;
    }
    HW_WRN("Hardware_Reset: EEPROM reset requested");
    hw->eraseError = 0;
    hw->eraseDeadline = 0;
    hw->eraseRequestPending = 1;
    hw->eraseSendTime = 0;
    hw->resyncRequested = resync ? 1 : 0;
    hw->eraseState = Hardware_Erase_Sent;
    return 0;
}

int Hardware_Reset(void *hardware, const char *)
{
    return Hardware_ResetEx(static_cast<Hardware *>(hardware), 1);
}

int Hardware_ResetNoSync(Hardware *hw)
{
    return Hardware_ResetEx(hw, 0);
}

void Hardware_EraseConfig(Hardware *hw)
{
    HW_WRN("Hardware_EraseConfig: deferring to the MCU's post-reset config (zeroing saveTimes, forcing re-sync)");
    // Save time 0 makes any peer record win in Hardware_PeerRecordWins. Stamp 0 in the save below
    // is essential, as a new stamp would undo this. The zero is also written to the file, so it
    // still holds if the unit restarts before the exchange.
    hw->settings.saveTime = 0;
    hw->deviceSynced = 0;
    (void)Hardware_Save(hw, "EraseConfig", 0);
    for (LinkedListNode *n = hw->peripherals.first; n; n = n->next) {
        auto *p = static_cast<Peripheral *>(n->item);
        p->header.saveTime = 0;
        p->syncState = 0;
        (void)Peripheral_Save(p);
    }
}

// ---- device model "IO" ----

json_t *Hardware_GetHandle(void *hardware)
{
    auto *hw = static_cast<Hardware *>(hardware);
    json_t *peripherals = json_array();
    for (LinkedListNode *n = hw->peripherals.first; n; n = n->next) {
        auto *p = static_cast<Peripheral *>(n->item);
        const Peripheral_Header &h = p->header;
        json_array_append_new(
            peripherals,
            json_pack("{s:i, s:i, s:s, s:s, s:s, s:b, s:b, s:I, s:o}", "index", (int)p->index, "id", (int)h.id,
                      "type", h.type < Peripheral_TypeCount ? Peripheral_Type_Names[h.type] : "None", "direction",
                      h.direction < Peripheral_DirectionCount ? Peripheral_Direction_Names[h.direction] : "MWSW",
                      "name", h.name, "enabled", (h.flags & Peripheral_FLAG_ENABLED) ? 1 : 0, "configured",
                      (h.flags & Peripheral_FLAG_CONFIGURED) ? 1 : 0, "logInterval", (json_int_t)h.logInterval,
                      "settings", Peripheral_SettingsToJSON(p)));
    }
    json_t *sensors = SensorCurve_ListJSON();
    json_t *hardwareInfo = json_pack(
        "{s:I, s:s, s:s, s:i, s:i, s:s, s:i, s:i, s:b, s:I, s:I}", "fwTarget", (json_int_t)hw->settings.firmwareTarget,
        "fwRelease", hw->settings.firmwareRelease, "deviceType", Hardware_DeviceTypeUUID, "revision",
        Hardware_Revision, "mode", (int)hw->info.mode, "modelName", hw->info.modelName, "modelID",
        (int)hw->info.modelID, "hwVersion", (int)hw->info.hwVersion, "hwBeta", hw->info.beta ? 1 : 0, "fwVersion",
        (json_int_t)hw->info.fwVersion, "fwLatest", (json_int_t)hw->info.fwLatest);
    return json_pack("{s:i, s:o, s:o, s:o}", "version", 2, "hardware", hardwareInfo, "peripherals", peripherals,
                     "sensors", sensors ? sensors : json_array());
}

// Applies a document to the settings and peripherals; it also runs when the device is made at
// start. Parts that are absent change nothing. One failure does not stop the rest, it just makes
// the result -1.
int Hardware_CreateHandle(VirtualModel *, void *hardware, json_t *data, VirtualDevice *)
{
    auto *hw = static_cast<Hardware *>(hardware);
    int result = 0;
    json_t *hardwareObject = json_object_get(data, "hardware");
    if (json_is_object(hardwareObject)) {
        bool changed = false;
        json_t *target = json_object_get(hardwareObject, "fwTarget");
        if (json_is_integer(target)) {
            // Cut to 32 bits, so -1 in the document becomes 0xFFFFFFFF, keep the running version.
            uint32_t t = (uint32_t)(json_integer_value(target) & 0xFFFFFFFF);
            if (t != hw->settings.firmwareTarget) {
                hw->settings.firmwareTarget = t;
                changed = true;
            }
        }
        const char *release = json_string_value(json_object_get(hardwareObject, "fwRelease"));
        // Compared over the stored length alone. A longer name is cut when it is stored, and would
        // otherwise count as changed each time the same document arrives.
        if (release && strncmp(release, hw->settings.firmwareRelease, Hardware_ReleaseLength) != 0) {
            strncpy(hw->settings.firmwareRelease, release, Hardware_ReleaseLength);
            hw->settings.firmwareRelease[Hardware_ReleaseLength] = 0;
            changed = true;
        }
        if (changed) {
            MirrorFirmware(hw);
            // Makes Hardware_Work send the record again; the new stamp from the save below lets it
            // win over the peer's older one.
            hw->deviceSynced = 0;
            if (Hardware_Save(hw, "CreateHandle", 1) != 0)
                result = -1;
        }
    }
    json_t *list = json_object_get(data, "peripherals");
    size_t i;
    json_t *entry;
    json_array_foreach(list, i, entry) {
        json_t *index = json_object_get(entry, "index");
        if (!json_is_integer(index))
            continue;
        Peripheral *p = Hardware_GetPeripheral(hw, (uint16_t)(json_integer_value(index) & 0xFFFF));
        // An index without a peripheral is passed over and does not count as a failure.
        if (!p)
            continue;
        if (Peripheral_Configure(p, entry) != 0)
            result = -1;
    }
    // A device document without changes (the device being made at start)
    // must not stamp the record: a new save time would make the unit's stale
    // record win over the microcontroller's at the next exchange.
    if ((json_is_object(hardwareObject) || json_is_array(list)) && Hardware_Save(hw, "CreateHandle", 1) != 0)
        result = -1;
    Hardware_RefreshVirtualData(hw);
    return result;
}

int Hardware_DestroyHandle(void *, const char *)
{
    return 0;
}

json_t *Hardware_ResetStatus(void *hardware)
{
    auto *hw = static_cast<Hardware *>(hardware);
    int state = hw->eraseState >= 0 && hw->eraseState <= 5 ? hw->eraseState : 0;
    int error = hw->eraseError >= 0 && hw->eraseError <= 6 ? hw->eraseError : 0;
    return json_pack("{s:i, s:s, s:i, s:s, s:b}", "state", state, "stateStr", Hardware_EraseState_Str[state], "error",
                     error, "errorStr", Hardware_EraseError_Str[error], "peerOnline", hw->peerOnline ? 1 : 0);
}

json_t *Hardware_FirmwareStatus(void *hardware)
{
    auto *hw = static_cast<Hardware *>(hardware);
    const HalvoriaBootloaderClient *b = hw->bootloader;
    // Without a client, or with a state outside the table of names, state 0 is shown; target,
    // progress and error are 0 too when there is no client.
    int state = b && b->state >= 0 && b->state <= HalvoriaBootloaderClient_State_SPRCHALT ? b->state : 0;
    return json_pack("{s:s, s:i, s:i, s:s, s:i, s:i, s:b, s:i, s:s, s:f, s:I, s:I, s:I, s:i}", "deviceType",
                     Hardware_DeviceTypeUUID, "revision", Hardware_Revision, "mode", (int)hw->info.mode, "modelName",
                     hw->info.modelName, "modelID", (int)hw->info.modelID, "hwVersion", (int)hw->info.hwVersion,
                     "hwBeta", hw->info.beta ? 1 : 0, "state", state, "stateStr",
                     HalvoriaBootloaderClient_State_Str[state], "progress", b ? (double)b->progress : 0.0, "current",
                     (json_int_t)hw->info.fwVersion, "target", (json_int_t)(b ? b->targetVersion : 0), "latest",
                     (json_int_t)hw->info.fwLatest, "error", b ? b->error : 0);
}

int Hardware_FirmwareStart(void *hardware, const char *, json_t *request)
{
    auto *hw = static_cast<Hardware *>(hardware);
    json_t *version = json_object_get(request, "version");
    // A request without an integer "version" means target 0.
    uint32_t target = json_is_integer(version) ? (uint32_t)(json_integer_value(version) & 0xFFFFFFFF) : 0;
    hw->settings.firmwareTarget = target;
    MirrorFirmware(hw);
    HW_WRN("Hardware_FirmwareStart: immediate firmware update requested (version=%u)", target);
    hw->deviceSynced = 0;
    // The target is stored before the client is asked, so it stays in the record even when -2 or
    // -3 is returned.
    if (Hardware_Save(hw, "FirmwareStart", 1) != 0)
        return -1;
    // The update itself runs in the bootloader client; without one nothing
    // carries it out, and the caller must not be told it started.
    if (!hw->bootloader)
        return -2;
    // A disabled client, or one whose updates are held (a factory reset or
    // the first-boot install runs), refuses: that is no update started.
    if (HalvoriaBootloaderClient_StartUpdate(hw->bootloader, target) != 0)
        return -3;
    return 0;
}

std::string Hardware_FirmwareBaseURL(void)
{
    const char *server = Args_Read("firmware-server");
    if (!server || !server[0])
        return "";
    std::string base = server;
    // Trailing slashes are dropped because the path begins with one: "server//" becomes "server".
    // Without the argument the result is an empty text.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    char path[128];
    snprintf(path, sizeof path, "/devices/%s/hw%i/firmware", Hardware_DeviceTypeUUID, Hardware_Revision);
    return base + path;
}

int Hardware_SensorInstall(void *hardware, const char *name, json_t *curve)
{
    int r = SensorCurve_Install(name, curve);
    // The installed curves are part of the device's "data", so it is rebuilt after a success, here
    // and in Hardware_SensorDelete.
    if (r == 0)
        Hardware_RefreshVirtualData(static_cast<Hardware *>(hardware));
    return r;
}

int Hardware_SensorDelete(void *hardware, const char *name)
{
    int r = SensorCurve_Delete(name);
    if (r == 0)
        Hardware_RefreshVirtualData(static_cast<Hardware *>(hardware));
    return r;
}
