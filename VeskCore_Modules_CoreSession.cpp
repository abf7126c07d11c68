// VeskCore_Modules_CoreSession: nothing stands in for the core session methods
// any more; they live in VeskCore_Methods.cpp.
#include "VeskCore_Modules_CoreSession.h"
