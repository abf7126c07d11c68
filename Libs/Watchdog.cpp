// Watchdog: every mark is accepted and ignored; there is no watchdog to feed.

#include "Libs/Watchdog.h"

void Watchdog_Start(void) {}

void Watchdog_Beat(void) {}

void Watchdog_Where(const char *) {}

void Watchdog_Busy(const char *, int) {}

void Watchdog_Done(void) {}

void Watchdog_ReportBoot(void) {}

int Watchdog_LastBootWasWatchdog(void)
{
    return 0;
}
