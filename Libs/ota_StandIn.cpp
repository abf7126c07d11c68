// ota_StandIn: the update manager's stand-in while the module is not in the
// tree; it does no work and answers failure.
#include "Libs/ota.h"

#include "Libs/MissingModule.h"

namespace {

MissingModule s_OTA = {.tag = "OTA", .what = "the update manager", .reportedIn = 0};

}  // namespace

int OTA_Initialize(void)
{
    MissingModule_Report(&s_OTA, "OTA_Initialize");
    return -1;
}
