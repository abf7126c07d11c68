// WStackRun: counts file-system use inside marked stack sections.

#include "Libs/WStackRun.h"

int32_t g_WStackRun_HostDepth = 0;
uint32_t g_WStackRun_HostViolations = 0;

int WStackRun_OnPsramStack(void)
{
    return g_WStackRun_HostDepth > 0 ? 1 : 0;
}

void WStackRun_GuardFilesystem(const char *, const char *)
{
    if (g_WStackRun_HostDepth > 0)
        g_WStackRun_HostViolations++;
}
