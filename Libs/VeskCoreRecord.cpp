// VeskCoreRecord: the storage of the core's record and its log tag.
#include "Libs/VeskCoreRecord.h"

#include "Libs/uuid.h"

VeskCore g_VeskCore;
const char VeskCore_Tag[] = "VeskCore";

const char *VeskCore_DeviceIdText(void)
{
    uint8_t packed[16];
    ComID_Pack(&g_VeskCore.deviceId, packed);
    return uuid_IsEmpty(packed) ? "" : ComID_ToString(&g_VeskCore.deviceId);
}
