// MissingModule: once-per-start reports of modules that are not in the build.
#include "Libs/MissingModule.h"

#include "Libs/VLog/VLog.h"

namespace {

// Starts counted from 1, so that a record's 0 means "never reported".
uint32_t s_Start = 1;

}  // namespace

void MissingModule_Report(MissingModule *module, const char *operation)
{
    if (!module || module->reportedIn == s_Start)
        return;
    module->reportedIn = s_Start;
    VLOG(VLOG_WRN, module->tag, "%s: %s is not available in this build", operation, module->what);
}

void MissingModule_ForgetAll(void)
{
    if (++s_Start == 0)
        s_Start = 1;
}
