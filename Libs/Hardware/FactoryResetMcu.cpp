// FactoryResetMcu: EEPROM reset, then (with built-in firmware) the erase of
// the microcontroller's application, then the hand-over to the finish step.
#include "Libs/Hardware/FactoryResetMcu.h"

#include <cstring>

#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/McuInstall.h"
#include "Libs/VLog/VLog.h"

// Runs the reset phase as a state machine over this one record. Start picks the first state from
// what the hardware reports, and each Work call then polls the hardware and client fields without
// waiting. Refusals, failures and timeouts move the phase forward instead of stopping it. The
// finish operation is called from Work, not from Start.
FactoryResetMcu g_FactoryResetMcu = {};

namespace {

#define FR_LOG(...) VLOG(VLOG_WRN, "FactoryReset", __VA_ARGS__)

FactoryResetMcu &R = g_FactoryResetMcu;

HalvoriaBootloaderClient *Client()
{
    return R.hardware ? R.hardware->bootloader : nullptr;
}

const char *EraseErrorText(const Hardware *hw)
{
    return Hardware_EraseError_Str[hw->eraseError >= 0 && hw->eraseError <= 6 ? hw->eraseError : 0];
}

// Only sets the state; finish runs on the next Work call, so Start returns before it.
void HandOver(const char *reason)
{
    FR_LOG("Factory reset: MCU phase over (%s), handing over to the storage/OS reset", reason);
    R.state = FactoryResetMcu_State_HandOver;
}

void AfterEepromReset(uint64_t now)
{
    if (!R.eraseWanted) {
        HandOver("application kept");
        return;
    }
    R.state = FactoryResetMcu_State_AppErase;
    R.eraseDeadline = now + FactoryResetMcu_EraseWaitMS;
    R.eraseRequested = 0;
}

}  // namespace

void FactoryResetMcu_Start(Hardware *hardware, uint64_t now, void (*finish)(void))
{
    if (FactoryResetMcu_Active()) {
        FR_LOG("Factory reset: MCU phase already running (state %i), ignoring", R.state);
        return;
    }
    // Clears what an earlier run left, such as eraseWanted, which is set below only when there is
    // a client.
    R = FactoryResetMcu{};
    R.hardware = hardware;
    R.finish = finish;
    R.ceiling = now + FactoryResetMcu_CeilingMS;
    if (!hardware) {
        HandOver("no hardware");
        return;
    }
    const HalvoriaBootloader_HWInfo &info = hardware->info;
    if (HalvoriaBootloaderClient *c = Client()) {
        // Released by nobody: the reset script takes over.
        HalvoriaBootloaderClient_HoldUpdates(c, 1);
        // The erase is wanted only when a firmware file for this model is found, so that an
        // application is not erased without one to replace it.
        R.eraseWanted = info.modelName[0] && McuInstall_FindRomFile(info.modelName, info.modelID, info.beta,
                                                                    R.firmwarePath, sizeof R.firmwarePath,
                                                                    &R.firmwareVersion) == 0;
        if (!R.eraseWanted)
            FR_LOG("Factory reset: no ROM firmware for %s v%u (%s) on this unit, the MCU application is kept (EEPROM "
                   "reset only)",
                   info.modelName[0] ? info.modelName : "?", (unsigned)info.modelID,
                   info.beta == 1 ? "beta" : "production");
    }
    if (!hardware->peerOnline) {
        HandOver("MCU offline, nothing to reset");
        return;
    }
    if (HalvoriaBootloaderClient_IsProgramming(Client())) {
        HandOver("firmware update in progress");
        return;
    }
    if (info.mode == 1) {
        HandOver("MCU already in its bootloader");
        return;
    }
    int r = Hardware_ResetNoSync(hardware);
    if (r != 0) {
        FR_LOG("Factory reset: EEPROM reset refused (%i, %s)", r, EraseErrorText(hardware));
        AfterEepromReset(now);
        return;
    }
    FR_LOG("Factory reset: EEPROM reset requested, waiting for the MCU to format and reboot");
    R.state = FactoryResetMcu_State_EepromReset;
}

void FactoryResetMcu_Work(uint64_t now)
{
    switch (R.state) {
    case FactoryResetMcu_State_EepromReset: {
        Hardware *hw = R.hardware;
        // Done and Failed are tested before the ceiling, so a result seen at the last moment still
        // counts.
        if (hw->eraseState == Hardware_Erase_Done) {
            AfterEepromReset(now);
        } else if (hw->eraseState == Hardware_Erase_Failed) {
            FR_LOG("Factory reset: EEPROM reset failed (%s), continuing", EraseErrorText(hw));
            AfterEepromReset(now);
        } else if (now >= R.ceiling) {
            HandOver("ceiling reached during the EEPROM reset");
        }
        return;
    }
    case FactoryResetMcu_State_AppErase: {
        HalvoriaBootloaderClient *c = Client();
        // Bootloader mode counts as success only after an accepted erase request.
        if (R.eraseRequested && R.hardware->info.mode == 1) {
            FR_LOG("Factory reset: MCU application erased, the MCU is in its bootloader");
            HandOver("done");
            return;
        }
        // A refused EraseApp leaves eraseRequested at 0, so the next Work call tries again until a
        // limit is reached.
        if (!R.eraseRequested && c &&
            (c->state == HalvoriaBootloaderClient_State_Idle || c->state == HalvoriaBootloaderClient_State_ERRORWAIT)) {
            int r = HalvoriaBootloaderClient_EraseApp(c);
            if (r == 0)
                R.eraseRequested = 1;
            else
                FR_LOG("Factory reset: EraseApp refused (%i)", r);
        }
        // Whichever limit comes first: an erase step entered 170 s after the start ends at the 180
        // s ceiling, not at its own 200 s.
        if (now >= R.eraseDeadline || now >= R.ceiling)
            HandOver("no bootloader-mode heartbeat after Erase");
        return;
    }
    case FactoryResetMcu_State_HandOver:
        // Set before the call, so finish runs once and a finish that starts the phase anew does
        // not have its state overwritten.
        R.state = FactoryResetMcu_State_Finished;
        if (R.finish)
            R.finish();
        return;
    default:
        return;
    }
}

// Relies on the three working states being numbered consecutively. Idle and Finished lie outside,
// so a finished phase can be started again.
int FactoryResetMcu_Active(void)
{
    return R.state >= FactoryResetMcu_State_EepromReset && R.state <= FactoryResetMcu_State_HandOver;
}

int FactoryResetMcu_GetState(void)
{
    return R.state;
}

// A pending finish is dropped without being called, and the client's update hold is not lifted
// here.
void FactoryResetMcu_Dispose(void)
{
    R = FactoryResetMcu{};
}
