// FactoryReset: returning the unit to its delivery state (five presses of the
// push button, VeskController.h).
//
// Three phases. First, with the consent of the registered controller module,
// ownership and trust are cleared. Then the microcontroller phase erases the
// I/O microcontroller's settings and application and calls back when done.
// Last, a shell script is written to the in-memory "/tmp" and started fully
// detached: it stops the controller, formats the data card, restores the
// shipped program file, resets the operating system's settings while keeping
// the unit's identity and ownership files, and reboots. The script lives in
// "/tmp" because the running program file lies on the card being formatted.
//
// The calls into subsystems that may be missing from a build (the module's
// consent, enrollment, the microcontroller phase) go through
// g_FactoryReset_Phases: a phase without a routine is absent. Without the
// module's consent the reset is refused; without enrollment its LED step is
// skipped; without the microcontroller phase the reset goes straight on to the
// script, as that phase's completion would. Every absolute path (the script,
// the shell, "/dev/null", the trust files) is resolved under the platform
// root. Log tag: "FactoryReset". One thread; starting the script waits only
// until the shell has been executed.
#pragma once

#include <cstdint>

// ---- phases of other subsystems ------------------------------------------------------------

// The microcontroller phase's completion callback.
typedef void (*FactoryReset_DoneCallback)(void);

struct FactoryReset_Phases {
    // In place of the registered module's consent (tests): 1 allows the
    // reset. None: the registered module's resetAllowed is asked with its
    // context (OwnerTrust_Module_ResetAllowed); without a module the reset is
    // refused.
    int (*moduleAllows)(void);
    // ControllerEnroll_SetResetInProgress: LED channel 0 on, 1 and 2 off, and
    // held so by the enrollment LED logic. None: skipped.
    void (*setResetInProgress)(void);
    // FactoryResetMcu_Start with the hardware object, the monotonic now and
    // the completion callback, which it calls once when the phase ends. None:
    // the completion follows at once.
    void (*mcuStart)(void *hardware, uint64_t now, FactoryReset_DoneCallback done);
    // The hardware object handed to mcuStart; none: g_Hardware at the time.
    void *hardware;
};

// Empty for the subsystems that are not in the build; the microcontroller
// phase is FactoryResetMcu_Start (tests replace any of them).
extern FactoryReset_Phases g_FactoryReset_Phases;

// The reset's log tag (per-tag levels match it by identity).
extern const char FactoryReset_Tag[];

// ---- the launcher -----------------------------------------------------------------------

// The script's unit path and the shell that runs it.
constexpr const char FactoryReset_SCRIPT_PATH[] = "/tmp/vesk-factory-reset.sh";
constexpr const char FactoryReset_SHELL[] = "/bin/sh";

// The script the launcher writes: FactoryReset_ScriptText() unless a test
// sets g_FactoryReset_ScriptOverride (none restores the built-in text).
extern const char *g_FactoryReset_ScriptOverride;

// The built-in reset script.
const char *FactoryReset_ScriptText(void);

// ---- the reset ------------------------------------------------------------------------------

// Starts the reset. The arguments (a press series) are not used.
// Returns 0 started (ownership cleared, the microcontroller phase running or,
// without it, the script started or its failure logged); -1 refused by the
// module or no module registered (logged at WRN "Factory reset refused by the
// module", status LED channel 0 blinks at 5 Hz; nothing else changes).
int VeskController_FactoryReset(void *context, int presses, uint64_t durationMs);

// The completion of the microcontroller phase: flushes the log, logs at WRN
// "Factory reset: handing over to the embedded reset script (/tmp)" and starts
// the script; a failure is logged at ERR "Factory reset: the reset script
// could not be started (%i)" and the controller keeps running.
void VeskController_FactoryReset_Finish(void);

// Writes the script to "/tmp/vesk-factory-reset.sh" (a new file, mode 0700;
// an old file or link of that name is removed first, and a file that appears
// in between is refused rather than followed) and runs it with "/bin/sh" in a
// new session, detached, with its standard streams on "/dev/null" and no
// descriptor of the controller open.
// Returns 0 the shell was executed; -1 the file could not be created; -2 it
// could not be written (the file is removed); -3 it could not be started
// (pipe, fork, the launcher child failed, or the shell could not be executed;
// the ERR line carries the error number).
int VeskController_FactoryReset_RunScript(void);
