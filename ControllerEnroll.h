// ControllerEnroll: the controller's driver of enrollment at the device, the
// listener of the enrollment window.
//
// When the window opens it draws a fresh one-time setup code, arms the
// session verifier from it, opens the enrollment carrier on the code's
// rendezvous network and shows the code on the display ("SETUP CODE", four
// groups of four). While the window stays open it re-shows the code every
// 30 s, closes the window when the carrier has been gone for 2 s, and keeps
// the three status LEDs telling what the unit is doing. Closing the window
// wipes the code and the verifier. The setup code is never logged.
//
// Top of the tree (core layer): it wires the core's network id and restart
// into the enrollment exchange. Main-loop thread only; arming derives PBKDF2
// synchronously inside the listener.
#pragma once

#include <cstdint>

constexpr uint64_t ControllerEnroll_ShowMs = 120000;
constexpr uint64_t ControllerEnroll_ReshowMs = 30000;
constexpr uint64_t ControllerEnroll_ChannelLostMs = 2000;
constexpr uint64_t ControllerEnroll_LedMs = 250;
constexpr uint64_t ControllerEnroll_RouteMs = 2000;
constexpr uint64_t ControllerEnroll_DeriveBudgetMs = 1500;
constexpr uint32_t ControllerEnroll_Iterations = 10000;

// 0; -1 the window listener could not be installed (logged).
int ControllerEnroll_Initialize(void);
// The controller's per-pass step with the monotonic time of the pass.
void ControllerEnroll_Work(uint64_t nowMs);
// Tears everything down and removes the listener and the hold predicate.
void ControllerEnroll_Dispose(void);
// The factory reset: LED 0 on, 1 and 2 off, held so until the process ends.
void ControllerEnroll_SetResetInProgress(void);
// 1 when a code is shown, the window is open and the carrier is open.
int ControllerEnroll_IsWindowOpen(void);
// The window's listener.
void ControllerEnroll_OnUM(int open, int reason, void *context);

// Tests: the code on the display (19 characters), "" when none is shown.
const char *ControllerEnroll_DisplayCode(void);
