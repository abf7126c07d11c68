// OledPin: value wheel and press timing of the PIN entry.

#include "Libs/Halvoria/Oled/OledPin.h"

#include <cstring>

namespace {
// Collects a fixed number of values: rotation changes the current one, and a release stores it
// unless a hold has already acted. Holds are noticed only in OledPin_OnButtonTick, so it must be
// called while the button is down. Once the status is no longer ENTERING, input is ignored until
// OledPin_Initialize runs again.
constexpr uint64_t kBackMs = 600;
constexpr uint64_t kCancelMs = 2000;
}

void OledPin_Initialize(OledPin *pin)
{
    if (!pin)
        return;
    memset(pin, 0, sizeof(*pin));
    pin->status = OledPin_ENTERING;
    pin->redraw = 1;
}

void OledPin_OnRotary(OledPin *pin, int steps)
{
    if (!pin || steps == 0 || pin->status != OledPin_ENTERING)
        return;
    // Adding 100 before the second remainder keeps the result from being negative: 0 turned by -1
    // gives 99, and 95 turned by 10 gives 5.
    pin->value = ((pin->value + steps) % 100 + 100) % 100;
    pin->redraw = 1;
}

void OledPin_OnButtonDown(OledPin *pin, uint64_t now)
{
    if (!pin || pin->status != OledPin_ENTERING)
        return;
    pin->pressStart = now ? now : 1;
    pin->pressHandled = 0;
}

void OledPin_OnButtonTick(OledPin *pin, uint64_t now)
{
    if (!pin || pin->status != OledPin_ENTERING || !pin->pressStart || pin->pressHandled > 1)
        return;
    uint64_t held = now - pin->pressStart;
    if (held >= kCancelMs) {
        pin->status = OledPin_CANCELLED;
        pin->pressHandled = 2;
        pin->redraw = 1;
    } else if (pin->pressHandled != 1 && held >= kBackMs) {
        if (pin->entered > 0)
            pin->entered--;
        pin->pressHandled = 1;
        pin->redraw = 1;
    }
}

void OledPin_OnButtonUp(OledPin *pin)
{
    if (!pin || pin->status != OledPin_ENTERING || !pin->pressStart)
        return;
    pin->pressStart = 0;
    if (pin->pressHandled == 0 && pin->entered < OledPin_SLOTS) {
        // The value itself is not reset, so the next entry starts from the one just stored.
        pin->values[pin->entered++] = pin->value;
        if (pin->entered == OledPin_SLOTS)
            pin->status = OledPin_COMPLETE;
    }
    pin->redraw = 1;
}

int OledPin_Status(const OledPin *pin) { return pin ? pin->status : OledPin_CANCELLED; }
