// VeskController: the application on top of the core, as main runs it.
// The controller's own service and the services of the other subsystems join
// these three steps later.
#include "VeskController.h"

#include "Libs/VLog/VLog.h"
#include "VeskCore.h"

int VeskController_Init(void *context)
{
    (void)context;
    // No MAC yet: the core falls back to the hardware type's last six bytes.
    return VeskCore_Init(nullptr);
}

int VeskController_DaemonWork(void *context)
{
    (void)context;
    VeskCore_Work();
    return g_VeskCore.restart ? 2 : 0;
}

void VeskController_Dispose(void *context)
{
    (void)context;
    VeskCore_Dispose();
    VLog_FlushAll();
}
