// VeskCoreRecord: the storage of the core's record and its log tag.
#include "Libs/VeskCoreRecord.h"

VeskCore g_VeskCore;
const char VeskCore_Tag[] = "VeskCore";
