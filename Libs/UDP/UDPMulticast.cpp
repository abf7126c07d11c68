// UDPMulticast: the multicast settings of the framed UDP link and its
// operations; the steps themselves are UDPFramedLink's.

#include "Libs/UDP/UDPMulticast.h"

#include "Libs/WAllocator.h"

#include <arpa/inet.h>

namespace {

const char s_Tag[] = "UDPMulticast";

const UDPFramedLink_Variant s_Variant = {
    .tag = s_Tag,                              // log tag and task name
    .errorName = "UDPMulticast_State_Error",   // first word of the error line
    .retryMs = 4000,                           // wait after a socket failure
    .multicast = 1,                            // SO_REUSEADDR and the group join
    .taskFunction = UDPMulticast_WorkTask,     // the link's task step
};

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int UDPMulticast_Initialize(UDPMulticast *link, const char *group, uint16_t port)
{
    struct in_addr address;
    if (!link || !group || inet_pton(AF_INET, group, &address) != 1)
        return -1;
    return UDPFramedLink_Initialize(link, &s_Variant, group, ntohl(address.s_addr), port);
}

int UDPMulticast_InitializePtr(const char *group, uint16_t port, UDPMulticast **out)
{
    if (!out)
        return -1;
    UDPMulticast *link = static_cast<UDPMulticast *>(WAllocator_Calloc(sizeof(UDPMulticast)));
    if (!link)
        return -1;
    int r = UDPMulticast_Initialize(link, group, port);
    if (r != 0) {
        WAllocator_Free(link);
        return r == -1 ? -2 : -1;
    }
    *out = link;
    return 0;
}

void UDPMulticast_Dispose(UDPMulticast *link)
{
    UDPFramedLink_Dispose(link);
}

void UDPMulticast_DisposePtr(UDPMulticast **holder)
{
    if (!holder || !*holder)
        return;
    UDPMulticast_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- stepping --------------------------------------------------------------------

void UDPMulticast_Work(UDPMulticast *link, void *, uint64_t now)
{
    UDPFramedLink_Work(link, &s_Variant, now);
}

int UDPMulticast_WorkTask(StateMachineTask *task, uint64_t now)
{
    if (task)
        UDPMulticast_Work(static_cast<UDPMulticast *>(task->context), nullptr, now);
    return 0;
}

int UDPMulticast_HandlePacket(UDPMulticast *link, uint8_t *body, uint32_t length, uint64_t now)
{
    return UDPFramedLink_HandlePacket(link, body, length, now);
}

// ---- queries -------------------------------------------------------------------------

int UDPMulticast_GetMaxSize(void *link, ComMessage *message)
{
    return UDPFramedLink_GetMaxSize(static_cast<UDPMulticast *>(link), message);
}
