// SH1106: bring-up, presence verdict and tile transfer of the panel.

#include "Libs/Halvoria/SH1106.h"

#include "Libs/WAllocator.h"

#include <cstring>

namespace {

// Drives a small display through the ready and write operations given at initialisation.
// SH1106_Bringup only sets a state; SH1106_Work, polled with the current time, takes at most one
// step per call and notes in nextRun when the next may run. Once running, probes feed Answer,
// either from the send result or from the bridge's acknowledgement. Picture tiles are accepted as
// soon as the init list is out.
constexpr uint64_t kStartDelayMs = 1500;
constexpr uint64_t kInitSettleMs = 100;
constexpr uint64_t kRunSettleMs = 1000;
constexpr uint64_t kProbeMs = 1500;
constexpr int kVerdictAfter = 4;

// Debounces the verdict. With present at 1, three answers of 0 bring the counter to 3 and a
// following 1 clears it; a fourth 0 in a row flips present. The new verdict is stored before the
// callback runs, so the callback can read it from the driver.
void Answer(SH1106 *d, uint8_t present)
{
    if (present == d->present) {
        d->disagreements = 0;
        return;
    }
    if (++d->disagreements < kVerdictAfter)
        return;
    d->present = present;
    d->disagreements = 0;
    if (d->presence)
        d->presence(d, present, d->presenceUser);
}

void SendInitList(SH1106 *d)
{
    const uint8_t com = d->altCom ? 0x02 : 0x12;
    const uint8_t contrast = d->altCom ? 0x8F : 0xCF;
    // Each byte is sent as a command of its own, arguments included, so the order must stay. The
    // panel is switched off first (0xAE) and on last (0xAF).
    const uint8_t list[] = {0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00,
                            0xA0, 0xC0, 0xDA, com,  0x81, contrast, 0xD9, 0xF1, 0xDB, 0x40, 0xA4,
                            0xA6, 0x2E, 0xAF};
    for (uint8_t c : list)
        SH1106_SendCommand(d, c);
    // Has to follow the list, whose 0xA0 and 0xC0 set the unflipped orientation. Setting flipped
    // keeps the running state from sending the pair again.
    if (d->flipRequested) {
        SH1106_SendCommand(d, 0xA1);
        SH1106_SendCommand(d, 0xC8);
        d->flipped = 1;
    }
}

void Probe(SH1106 *d, uint64_t now)
{
    if (!d->presenceChecks || now < d->nextProbe)
        return;
    // Moved on before sending, so a refused probe also waits the full 1500 ms.
    d->nextProbe = now + kProbeMs;
    if (d->ackSource) {
        // The verdict follows the acknowledgement; a refused send is no answer.
        if (!d->probeOutstanding && SH1106_SendCommand(d, 0xE3) == 0)
            d->probeOutstanding = 1;
        return;
    }
    Answer(d, SH1106_SendCommand(d, 0xE3) == 0 ? 1 : 0);
}

}  // namespace

int SH1106_Initialize(uint8_t address, uint8_t altCom, SH1106_ReadyFn ready, SH1106_WriteFn write,
                      void *bridge, SH1106 **out)
{
    if (!out)
        return -1;
    auto *d = static_cast<SH1106 *>(WAllocator_Alloc(sizeof(SH1106)));
    if (!d)
        return -1;
    memset(d, 0, sizeof(*d));
    d->ready = ready;
    d->write = write;
    d->bridge = bridge;
    d->address = address;
    d->altCom = altCom;
    d->state = SH1106_START;
    d->displayOn = 1;
    *out = d;
    return 0;
}

void SH1106_Dispose(SH1106 *driver) { WAllocator_Free(driver); }

void SH1106_SetPresenceCallback(SH1106 *driver, SH1106_PresenceFn callback, void *user)
{
    if (!driver)
        return;
    driver->presence = callback;
    driver->presenceUser = user;
}

void SH1106_SetAckSource(SH1106 *driver, SH1106_AckSourceFn source)
{
    if (!driver)
        return;
    driver->ackSource = source;
    if (source)
        source(driver->bridge, driver->address, SH1106_OnBridgeAck, driver);
}

// Enters at the bridge wait, without the start delay, and clears nextRun so that the next
// SH1106_Work acts at once. A driver already up keeps its state.
int SH1106_Bringup(SH1106 *driver)
{
    if (!driver || driver->up)
        return 0;
    driver->up = 1;
    driver->state = SH1106_WAIT_BRIDGE;
    driver->nextRun = 0;
    return 1;
}

// Sends nothing itself: the next SH1106_Work sees up at 0 and issues the off command. Clearing
// nextRun cuts a settle wait short.
void SH1106_Bringdown(SH1106 *driver)
{
    if (driver && driver->up) {
        driver->up = 0;
        driver->nextRun = 0;
    }
}

void SH1106_BringupNow(SH1106 *driver)
{
    if (!driver)
        return;
    SendInitList(driver);
    driver->displayOn = 1;
    driver->up = 1;
    driver->state = SH1106_RUNNING;
}

void SH1106_ResetPresence(SH1106 *driver)
{
    if (!driver)
        return;
    driver->present = 0;
    driver->disagreements = 0;
    driver->probeOutstanding = 0;
}

void SH1106_Work(SH1106 *d, uint64_t now)
{
    if (!d || (d->nextRun != 0 && now < d->nextRun))
        return;
    // The two off states are exempt, so 0xAE goes out once and the driver then rests in
    // SH1106_OFF, where probing goes on.
    if (!d->up && d->state != SH1106_SWITCH_OFF && d->state != SH1106_OFF)
        d->state = SH1106_SWITCH_OFF;
    switch (d->state) {
    case SH1106_START:
        d->nextRun = now + kStartDelayMs;
        d->state = SH1106_DELAYED;
        break;
    case SH1106_DELAYED:
        d->state = SH1106_WAIT_BRIDGE;
        break;
    case SH1106_WAIT_BRIDGE:
        if (d->ready && d->ready(d->bridge))
            d->state = SH1106_INIT;
        break;
    case SH1106_INIT:
        SendInitList(d);
        // With init at 5000, the settle step runs from 5100 and the first running step from 6100.
        // SH1106_Update already accepts pictures during both waits.
        d->nextRun = now + kInitSettleMs;
        d->state = SH1106_SETTLE;
        break;
    case SH1106_SETTLE:
        d->nextRun = now + kRunSettleMs;
        d->state = SH1106_RUNNING;
        break;
    case SH1106_RUNNING:
        if (d->flipRequested && !d->flipped) {
            SH1106_SendCommand(d, 0xA1);
            SH1106_SendCommand(d, 0xC8);
            d->flipped = 1;
        }
        Probe(d, now);
        break;
    case SH1106_SWITCH_OFF:
        SH1106_SendCommand(d, 0xAE);
        d->state = SH1106_OFF;
        break;
    case SH1106_OFF:
        Probe(d, now);
        break;
    }
}

void SH1106_OnBridgeAck(void *driver, uint8_t address, uint8_t acknowledged)
{
    auto *d = static_cast<SH1106 *>(driver);
    // Bit 0 is ignored, so 0x78 and 0x79 both count as this panel.
    if (!d || (address & 0xFE) != (d->address & 0xFE))
        return;
    d->probeOutstanding = 0;
    Answer(d, acknowledged ? 1 : 0);
}

int SH1106_SendCommand(SH1106 *driver, uint8_t command)
{
    if (!driver || !driver->write)
        return -1;
    const uint8_t bytes[2] = {0x80, command};
    return driver->write(driver->bridge, driver->address, bytes, 2);
}

void SH1106_DisplayOn(SH1106 *driver)
{
    if (SH1106_SendCommand(driver, 0xAF) == 0)
        driver->displayOn = 1;
}

void SH1106_DisplayOff(SH1106 *driver)
{
    if (SH1106_SendCommand(driver, 0xAE) == 0)
        driver->displayOn = 0;
}

void SH1106_SetContrast(SH1106 *driver, uint8_t contrast, uint8_t precharge, uint8_t comDetect)
{
    const uint8_t list[] = {0xD9, precharge, 0x81, contrast, 0xDB, comDetect, 0xA4, 0xA6, 0xAF};
    for (uint8_t c : list)
        SH1106_SendCommand(driver, c);
}

void SH1106_SetBrightness(SH1106 *driver, uint8_t level)
{
    // Level 127 gives 148, 128 gives 149 - 43 = 106 and 255 gives 298 - 43 = 255. Without the
    // subtraction the highest levels would pass 255 and wrap in the cast.
    int contrast = (int)(level * 1.171);
    if (level >= 128)
        contrast -= 43;
    SH1106_SetContrast(driver, (uint8_t)contrast, level == 0 ? 0 : 0xF1, (uint8_t)(level / 8));
}

void SH1106_InvertDisplay(SH1106 *driver) { SH1106_SendCommand(driver, 0xA7); }
void SH1106_NormalDisplay(SH1106 *driver) { SH1106_SendCommand(driver, 0xA6); }

void SH1106_MirrorScreen(SH1106 *driver)
{
    SH1106_SendCommand(driver, 0xA0);
    SH1106_SendCommand(driver, 0xC8);
}

int SH1106_Update(SH1106 *d, const uint8_t dirty[64], const uint8_t *picture)
{
    if (!d || !dirty || !picture)
        return 2;
    if (d->state != SH1106_SETTLE && d->state != SH1106_RUNNING)
        return 2;
    if (!d->ready || !d->ready(d->bridge))
        return 1;
    // A refusal does not stop the loop: the remaining tiles are still sent, and the single result
    // does not tell which one failed.
    int refused = 0;
    for (int p = 0; p < 8; p++) {
        bool pageSent = false;
        for (int t = 0; t < 8; t++) {
            if (dirty[p * 8 + t] != 1)
                continue;
            if (!pageSent) {
                refused |= SH1106_SendCommand(d, (uint8_t)(0xB0 + p)) != 0;
                pageSent = true;
            }
            // The panel's 128 visible columns start at controller column 2.
            refused |= SH1106_SendCommand(d, 0x02) != 0;
            // Together with the 0x02 before it this selects column t * 16 + 2, so tile 3 starts at
            // column 50.
            refused |= SH1106_SendCommand(d, (uint8_t)(0x10 + t)) != 0;
            uint8_t tile[17];
            tile[0] = 0x40;
            memcpy(tile + 1, picture + p * 128 + t * 16, 16);
            refused |= d->write(d->bridge, d->address, tile, 17) != 0;
        }
    }
    return refused ? 1 : 0;
}

int SH1106_OnUpdate(const uint8_t *picture, const uint8_t dirty[64], void *driver)
{
    return SH1106_Update(static_cast<SH1106 *>(driver), dirty, picture);
}
