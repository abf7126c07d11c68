// OledPin: the PIN entry screen's state: four values of 0..99 picked with the
// rotary encoder; a short press stores the value, holding 600 ms removes the
// last one, holding 2 s cancels.
#pragma once

#include <cstdint>

enum OledPinStatus {
    OledPin_ENTERING = 0,
    OledPin_COMPLETE = 1,
    OledPin_CANCELLED = 2,
};

constexpr int OledPin_SLOTS = 4;

struct OledPin {
    int value;                  // 0..99
    int values[OledPin_SLOTS];
    int entered;
    int status;                 // OledPinStatus
    uint64_t pressStart;        // 0: no press
    int pressHandled;
    uint8_t redraw;
};

void OledPin_Initialize(OledPin *pin);
void OledPin_OnRotary(OledPin *pin, int steps);
void OledPin_OnButtonDown(OledPin *pin, uint64_t now);
void OledPin_OnButtonTick(OledPin *pin, uint64_t now);
void OledPin_OnButtonUp(OledPin *pin);
// The status; cancelled (2) without a record.
int OledPin_Status(const OledPin *pin);
