// VeskCore_Modules: the core's side of the stand-ins of missing modules.
#include "VeskCore_Modules.h"

#include "Libs/MissingModule.h"

void VeskCore_Modules_Initialize(void)
{
    MissingModule_ForgetAll();
}
