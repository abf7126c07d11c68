// MissingModule: the one log line a stand-in gives for a module this build
// does not have.
//
// Runtime layer. A stand-in keeps one MissingModule record per module it
// stands in for; the first call into the module after a start of the core
// logs, at WRN under the module's tag, that the module is not available,
// naming the operation that needed it. MissingModule_ForgetAll, called at the
// start of the core, makes every module say it once more; records need no
// registration for that.
#pragma once

#include <cstdint>

struct MissingModule {
    const char *tag;      // the module's log tag
    const char *what;     // how the line names the module
    uint32_t reportedIn;  // the start in which it was last reported; 0 never
};

// Logs once per start of the core that the module is missing.
void MissingModule_Report(MissingModule *module, const char *operation);

// Forgets every report, so that each missing module is reported again.
void MissingModule_ForgetAll(void);
