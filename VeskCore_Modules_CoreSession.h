// VeskCore_Modules_CoreSession: the core session methods, which the core calls
// through VeskCore_Modules.h. The module is in the tree (VeskCore_Methods);
// this part only brings in its header so that the core builds unchanged.
#pragma once

#include "VeskCore_Modules.h"
#include "VeskCore_Methods.h"
