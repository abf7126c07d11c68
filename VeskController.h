// VeskController: the application on top of the core, as main runs it.
//
// The three callbacks that main hands to the supervisor (or runs itself in the
// console): init brings the core up, work runs one pass of the main loop and
// answers whether a restart is due, dispose takes the core down again.
// The controller's own service and, through it, the services of the other
// subsystems join these steps later.
#pragma once

// Brings the core up (VeskCore_Init). context: unused.
// Returns VeskCore_Init's result (0).
int VeskController_Init(void *context);

// One pass of the core's work (VeskCore_Work). context: unused.
// Returns 2 when the core's restart flag is set after the pass (the daemon's
// worker then asks for a restart), else 0.
int VeskController_DaemonWork(void *context);

// Takes the core down (VeskCore_Dispose) and flushes the log. context: unused.
// Safe after a failed init and safe to call twice.
void VeskController_Dispose(void *context);
