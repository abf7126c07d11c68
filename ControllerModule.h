// ControllerModule: the controller's own ownership module, registered with
// ownership and trust from the controller's start step.
//
// A permissive, multi-owner module that always admits an enrollment and
// always allows a factory reset; its enrollment window does not stay open by
// itself. Its saved state is one byte 1 followed by zeros: it remembers only
// that a restore happened. Top of the tree (core layer); its messages go to
// standard output, as the module registry's do.
#pragma once

#include <cstdint>

// Registers the module and its persistence hooks.
//   0   registered
//   -1  VESKCORE_DEVICE_TYPE is not a uuid
//   -2  the registration was refused
//   -3  the persistence hooks were refused
int ControllerModule_Register(void);

// Always 1.
int ControllerModule_Admit(void *context);
int ControllerModule_ResetAllowed(void *context);

// The save hook: -1 for no buffer or a room below 1; else zeroes the room,
// writes 1 into the first byte and returns 1.
int ControllerModule_Save(void *context, uint8_t *buffer, int room);
// The restore hook: marks the module restored.
void ControllerModule_Restore(void *context, const uint8_t *state, int valid);
// 1 once restored.
int ControllerModule_IsRestored(void);

// Forgets the restored mark (tests, with OwnerTrust_Module_Dispose).
void ControllerModule_Dispose(void);
