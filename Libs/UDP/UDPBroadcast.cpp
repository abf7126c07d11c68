// UDPBroadcast: the broadcast settings of the framed UDP link and its
// operations; the steps themselves are UDPFramedLink's.

#include "Libs/UDP/UDPBroadcast.h"

#include "Libs/WAllocator.h"

#include <netinet/in.h>

namespace {

const char s_Tag[] = "UDPBroadcast";

const UDPFramedLink_Variant s_Variant = {
    .tag = s_Tag,                              // log tag and task name
    .errorName = "UDPBroadcast_State_Error",   // first word of the error line
    .retryMs = 1000,                           // wait after a socket failure
    .multicast = 0,                            // SO_BROADCAST on both sockets
    .taskFunction = UDPBroadcast_WorkTask,     // the link's task step
};

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int UDPBroadcast_Initialize(UDPBroadcast *link, const char *address, uint16_t port)
{
    return UDPFramedLink_Initialize(link, &s_Variant, address, INADDR_BROADCAST, port);
}

int UDPBroadcast_InitializePtr(const char *address, uint16_t port, UDPBroadcast **out)
{
    if (!out)
        return -1;
    UDPBroadcast *link = static_cast<UDPBroadcast *>(WAllocator_Calloc(sizeof(UDPBroadcast)));
    if (!link)
        return -1;
    if (UDPBroadcast_Initialize(link, address, port) != 0) {
        WAllocator_Free(link);
        return -1;
    }
    *out = link;
    return 0;
}

void UDPBroadcast_Dispose(UDPBroadcast *link)
{
    UDPFramedLink_Dispose(link);
}

void UDPBroadcast_DisposePtr(UDPBroadcast **holder)
{
    if (!holder || !*holder)
        return;
    UDPBroadcast_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- stepping --------------------------------------------------------------------

void UDPBroadcast_Work(UDPBroadcast *link, void *, uint64_t now)
{
    UDPFramedLink_Work(link, &s_Variant, now);
}

int UDPBroadcast_WorkTask(StateMachineTask *task, uint64_t now)
{
    if (task)
        UDPBroadcast_Work(static_cast<UDPBroadcast *>(task->context), nullptr, now);
    return 0;
}

int UDPBroadcast_HandlePacket(UDPBroadcast *link, uint8_t *body, uint32_t length, uint64_t now)
{
    return UDPFramedLink_HandlePacket(link, body, length, now);
}

// ---- queries -------------------------------------------------------------------------

int UDPBroadcast_GetMaxSize(void *link, ComMessage *message)
{
    return UDPFramedLink_GetMaxSize(static_cast<UDPBroadcast *>(link), message);
}
