// UDPFramedLink: the shared steps of the multicast and the broadcast link.
//
// One step does one thing: open a socket, take one datagram, send one message,
// or move through the error wait. Datagrams are checked completely before
// anything reaches the layer above, and the body handed up lies in the
// receive buffer on the stack, so nothing is allocated or copied on the way.

#include "Libs/UDP/UDPFramedLink.h"

#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComFrame.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/wCom/wComLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Initial capacity (and growth step) of the address text.
constexpr uint32_t kTextStep = 32;

int SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int SetFlag(int fd, int level, int option)
{
    int one = 1;
    return setsockopt(fd, level, option, &one, sizeof one);
}

void Fail(UDPFramedLink *link, int32_t kind, int error)
{
    link->errorKind = kind;
    link->errorNumber = error;
    link->state = UDPFramedLink_State_Error;
}

void CloseSocket(int32_t *fd)
{
    if (*fd < 0)
        return;
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
}

void CloseSockets(UDPFramedLink *link)
{
    CloseSocket(&link->rxSocket);
    CloseSocket(&link->txSocket);
}


// ---- steps --------------------------------------------------------------------------------

void OpenReceive(UDPFramedLink *link, const UDPFramedLink_Variant *variant)
{
    // A socket still open here means the last round did not end cleanly:
    // start over with both.
    if (link->rxSocket >= 0) {
        link->state = UDPFramedLink_State_Close;
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        Fail(link, UDPFramedLink_Error_ReceiveSocket, errno);
        return;
    }
    link->rxSocket = fd;
    if (SetNonBlocking(fd) != 0 ||
        SetFlag(fd, SOL_SOCKET, variant->multicast ? SO_REUSEADDR : SO_BROADCAST) != 0) {
        Fail(link, UDPFramedLink_Error_ReceiveOption, errno);
        return;
    }
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&link->rxAddress),
             static_cast<socklen_t>(link->rxAddressLength)) != 0) {
        Fail(link, UDPFramedLink_Error_Bind, errno);
        return;
    }
    if (variant->multicast) {
        struct ip_mreq request;
        memset(&request, 0, sizeof request);
        request.imr_multiaddr = link->txAddress.sin_addr;
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            Fail(link, UDPFramedLink_Error_Join, errno);
            return;
        }
    }
    link->state = UDPFramedLink_State_OpenSend;
}

void OpenSend(UDPFramedLink *link, const UDPFramedLink_Variant *variant)
{
    if (link->txSocket >= 0) {
        link->state = UDPFramedLink_State_Close;
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        Fail(link, UDPFramedLink_Error_SendSocket, errno);
        return;
    }
    link->txSocket = fd;
    if (SetNonBlocking(fd) != 0) {
        Fail(link, UDPFramedLink_Error_SendSocket, errno);
        return;
    }
    if (variant->multicast) {
        (void)SetFlag(fd, SOL_SOCKET, SO_REUSEADDR);
    } else if (SetFlag(fd, SOL_SOCKET, SO_BROADCAST) != 0) {
        Fail(link, UDPFramedLink_Error_SendSocket, errno);
        return;
    }
    link->state = UDPFramedLink_State_Receive;
}

void Receive(UDPFramedLink *link, const UDPFramedLink_Variant *variant, uint64_t now)
{
    link->state = UDPFramedLink_State_Send;
    uint8_t datagram[UDPFramedLink_DATAGRAM_MAX];
    // MSG_TRUNC makes the kernel report the datagram's real size, so one that
    // is longer than any frame cannot pass as a frame cut to 507 bytes.
    ssize_t received = recvfrom(link->rxSocket, datagram, sizeof datagram, MSG_TRUNC, nullptr, nullptr);
    if (received < 0)
        return;
    if (received < static_cast<ssize_t>(wComLink_HEAD_SIZE)) {
        VLOG_LIMITED(VLOG_ERR, variant->tag, "Read size error (%i)!", static_cast<int>(received));
        return;
    }
    if (datagram[0] != wComLink_KIND_DATA) {
        VLOG_LIMITED(VLOG_ERR, variant->tag, "Preamble error!");
        return;
    }
    if (!wComFrame_CheckHead(datagram, nullptr, nullptr)) {
        VLOG_LIMITED(VLOG_ERR, variant->tag, "CRC_HEADER ERROR!");
        return;
    }
    const uint32_t total = static_cast<uint32_t>(received);
    const uint16_t n = wComFrame_BodyLength(datagram);
    // Exactly one frame: 5 bytes without a body, n + 7 with one.
    const bool sized = total <= UDPFramedLink_DATAGRAM_MAX && total == wComFrame_Size(n);
    if (!sized) {
        VLOG_LIMITED(VLOG_ERR, variant->tag, "Size error!");
        return;
    }
    uint8_t *body = datagram + wComLink_HEAD_SIZE;
    if (!wComFrame_CheckBody(datagram, n)) {
        VLOG_LIMITED(VLOG_ERR, variant->tag, "CRC_BODY ERROR!");
        return;
    }
    UDPFramedLink_HandlePacket(link, body, n, now);
}

void Send(UDPFramedLink *link, uint64_t now)
{
    if (link->upper.NextMessage) {
        // The layer above writes its body straight into the frame, after
        // the 5 head bytes, as on the byte-stream links.
        wComLinkFrame frame;
        wComLink_ResetBuffer(&frame);
        uint8_t *area = frame.bytes + wComLink_HEAD_SIZE;
        ComMessage message;
        ComMessage_Clear(&message);
        message.proto = ComMessage_ProtoType_WCOM;
        (void)Buffer_Set(&message.body, area, static_cast<uint32_t>(ComMessage_MAX_SIZE));
        int r = link->upper.NextMessage(link->upper.user, &message, now);
        if (r == 1) {
            uint32_t n = message.body.written;
            if (message.body.memory != area) {
                // The layer above gave the body memory of its own; the frame
                // still carries the bytes when they fit.
                if (n > static_cast<uint32_t>(ComMessage_MAX_SIZE) || (n > 0 && !message.body.memory))
                    r = 0;
                else if (n > 0)
                    memcpy(area, message.body.memory, n);
            }
            if (r == 1) {
                frame.length = static_cast<uint16_t>(n);
                if (wComLink_PrepareBuffer(&frame, wComLink_KIND_DATA) == 0 && frame.ready) {
                    ssize_t sent = sendto(link->txSocket, frame.bytes, frame.length, MSG_NOSIGNAL,
                                          reinterpret_cast<const struct sockaddr *>(&link->txAddress),
                                          static_cast<socklen_t>(link->txAddressLength));
                    // A refused send (nobody to reach, a full queue) only loses
                    // this datagram; a cut one means the socket is unusable.
                    if (sent >= 0 && sent != static_cast<ssize_t>(frame.length))
                        Fail(link, UDPFramedLink_Error_ShortSend, 0);
                }
            }
        }
        ComMessage_Dispose(&message);
    }
    if (link->state == UDPFramedLink_State_Send)
        link->state = UDPFramedLink_State_Receive;
}

void Error(UDPFramedLink *link, const UDPFramedLink_Variant *variant, uint64_t now)
{
    VLOG(VLOG_ERR, variant->tag, "%s: %i (%s)", variant->errorName,
         static_cast<int>(link->errorKind), strerror(link->errorNumber));
    link->retryAt = now + variant->retryMs;
    link->state = UDPFramedLink_State_Wait;
}

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int UDPFramedLink_Initialize(UDPFramedLink *link, const UDPFramedLink_Variant *variant, const char *text,
                             uint32_t ipv4, uint16_t port)
{
    if (!link || !variant)
        return -2;
    memset(link, 0, sizeof *link);
    link->rxSocket = -1;
    link->txSocket = -1;
    link->port = variant->multicast ? 0 : port;

    link->rxAddress.sin_family = AF_INET;
    link->rxAddress.sin_port = htons(port);
    link->rxAddress.sin_addr.s_addr = htonl(variant->multicast ? INADDR_ANY : INADDR_BROADCAST);
    link->rxAddressLength = sizeof link->rxAddress;
    link->txAddress.sin_family = AF_INET;
    link->txAddress.sin_port = htons(port);
    link->txAddress.sin_addr.s_addr = htonl(ipv4);
    link->txAddressLength = sizeof link->txAddress;

    if (wString_Initialize(&link->addressText, kTextStep) != 0)
        return -2;
    if (text && wString_Set(&link->addressText, text) != 0) {
        wString_Dispose(&link->addressText);
        return -2;
    }
    link->task = StateMachineWorker_CreateTask(link, variant->taskFunction, variant->tag, nullptr);
    if (!link->task) {
        wString_Dispose(&link->addressText);
        return -2;
    }
    link->state = UDPFramedLink_State_Start;
    return 0;
}

void UDPFramedLink_Dispose(UDPFramedLink *link)
{
    if (!link)
        return;
    CloseSockets(link);
    if (link->task) {
        StateMachineWorker_DeleteTask(link->task);
        link->task = nullptr;
    }
    wString_Dispose(&link->addressText);
}

// ---- stepping --------------------------------------------------------------------

void UDPFramedLink_Work(UDPFramedLink *link, const UDPFramedLink_Variant *variant, uint64_t now)
{
    if (!link || !variant)
        return;
    switch (link->state) {
    case UDPFramedLink_State_Start:
        link->state = UDPFramedLink_State_OpenReceive;
        break;
    case UDPFramedLink_State_OpenReceive:
        OpenReceive(link, variant);
        break;
    case UDPFramedLink_State_OpenSend:
        OpenSend(link, variant);
        break;
    case UDPFramedLink_State_Receive:
        Receive(link, variant, now);
        break;
    case UDPFramedLink_State_Send:
        Send(link, now);
        break;
    case UDPFramedLink_State_Error:
        Error(link, variant, now);
        break;
    case UDPFramedLink_State_Wait:
        if (now >= link->retryAt)
            link->state = UDPFramedLink_State_Close;
        break;
    case UDPFramedLink_State_Close:
        CloseSockets(link);
        link->state = UDPFramedLink_State_Start;
        break;
    default:
        link->state = UDPFramedLink_State_Error;
        break;
    }
}

int UDPFramedLink_HandlePacket(UDPFramedLink *link, uint8_t *body, uint32_t length, uint64_t now)
{
    if (!link || !link->upper.MessageReceived)
        return 0;
    ComMessage message;
    ComMessage_Clear(&message);
    if (body) {
        (void)Buffer_Set(&message.body, body, length);
        (void)Buffer_ForwardWrite(&message.body, length);
    }
    int r = link->upper.MessageReceived(link->upper.user, &message, now);
    // The body lay over the caller's bytes; only memory the layer above may
    // have put in its place is freed here.
    ComMessage_Dispose(&message);
    return r;
}

// ---- queries -------------------------------------------------------------------------

int UDPFramedLink_GetMaxSize(UDPFramedLink *link, ComMessage *message)
{
    if (!link)
        return 0;
    if (link->lower.GetMaxSize)
        return link->lower.GetMaxSize(link->lower.user, message);
    return UDPFramedLink_DEFAULT_MAX_SIZE;
}
