// Watchdog: marks of where the main loop is and which long operation runs.
//
// The task worker names each task before it runs it, the core names the step
// of its work pass it enters, and long operations (RSA key generation) are
// bracketed by Watchdog_Busy and Watchdog_Done. This unit has no hardware
// watchdog to feed, so every mark is accepted and does nothing; the calls stay
// in place so that a unit with one can fill them in.
#pragma once

// Arms the watchdog. Does nothing.
void Watchdog_Start(void);
// A sign of life from the main loop. Does nothing.
void Watchdog_Beat(void);
// The loop is about to run the named task or step. Does nothing.
void Watchdog_Where(const char *label);
// A long operation starts; number: the bound it is given (300 for RSA key
// generation). Does nothing.
void Watchdog_Busy(const char *label, int number);
// The long operation of Watchdog_Busy has ended. Does nothing.
void Watchdog_Done(void);
// Reports how the unit last booted. Does nothing.
void Watchdog_ReportBoot(void);
// 1 when the last boot was caused by the watchdog; always 0 here.
int Watchdog_LastBootWasWatchdog(void);
