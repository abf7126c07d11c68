// The fake cloud router: a loopback listener and a protocol stack of the
// system's own modules on the accepted socket, with a central server.
#include "tests/peers/cloud_Router.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Libs/Buffer.h"

namespace {

// Plays the cloud end of a connection inside the test process: it accepts a loopback socket and
// runs a link, network and transport stack over it. CloudRouter_Work drives it all after
// CloudRouter_Start. Bytes from the unit go through Read to the link, then the network, then
// MessageReceived to the transport and its devices; outgoing frames are fetched through
// NextMessage and leave through Write. The CloudRouter record is the user pointer of these
// callbacks and holds the state they share.
constexpr const char *kCentralNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
constexpr const char *kCentralServer = "UUID(53455256-0000-0000-0000-345a606ee010)";
constexpr uint64_t kAnswerTimeoutMs = 2000;

bool MethodIs(const ComMessage *m, const char *name)
{
    // The type is tested first because the string member is only meaningful for a STRING value.
    return m->method.type == ComValue_Type_STRING && std::strcmp(m->method.value.string, name) == 0;
}

std::string Unread(ComMessage *m)
{
    return std::string((const char *)Buffer_GetReadPtr(&m->body), m->body.unread);
}

// ---- the carrier over the accepted socket ------------------------------------------------

int Connect(void *user)
{
    // The socket was accepted before the link started, so connecting only checks that it is still
    // held.
    return ((CloudRouter *)user)->fd >= 0 ? 0 : 1;
}

int Read(void *user, uint8_t *buffer, uint32_t size)
{
    auto *r = (CloudRouter *)user;
    if (r->fd < 0)
        return -1;
    ssize_t n = read(r->fd, buffer, size);
    if (n > 0) {
        // Acknowledge at once, so that the unit's small frames are not held
        // back by Nagle for a delayed acknowledgement (real time, which the
        // test's clock does not move). The kernel leaves quick mode on its
        // own, so it is asked again after every read.
        int one = 1;
        (void)setsockopt(r->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        // Bytes are recorded before the link decodes them, so the record does not depend on
        // whether they form valid frames.
        r->rx.append((const char *)buffer, (size_t)n);
        return (int)n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // The end of the stream returns 0, just like having nothing to read yet; the flag tells them
    // apart and makes CloudRouter_Work drop the link.
    r->peerClosed = true;
    return n == 0 ? 0 : -1;
}

int Write(void *user, const uint8_t *data, uint32_t size)
{
    auto *r = (CloudRouter *)user;
    if (r->fd < 0)
        return -1;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = send(r->fd, data, size, MSG_NOSIGNAL);
    // Only what the kernel took is recorded: if it takes 10 of 30 bytes, tx grows by 10 and 10 is
    // returned.
    if (n > 0)
        r->tx.append((const char *)data, (size_t)n);
    if (n >= 0)
        return (int)n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    r->peerClosed = true;
    return -1;
}

int Disconnect(void *user)
{
    auto *r = (CloudRouter *)user;
    if (r->fd >= 0)
        close(r->fd);
    // Clearing the descriptor makes a repeated call harmless. StopLink relies on this, as it calls
    // Disconnect again after disposing of the link.
    r->fd = -1;
    return 1;
}

// ---- between the link and the transport ----------------------------------------------------

int NextMessage(void *user, ComMessage *frame, uint64_t now)
{
    auto *r = (CloudRouter *)user;
    if (r->silent)
        return 0;
    return wComTransport_NextMessage(&r->transport, frame, now);
}

int MessageReceived(void *user, ComMessage *frame, uint64_t now)
{
    auto *r = (CloudRouter *)user;
    // The frame is reported as handled and dropped, so the transport never sees it.
    if (r->silent)
        return 1;
    return wComTransport_MessageReceived(&r->transport, frame, now);
}

int LinkRoom(void *, ComMessage *)
{
    return ComMessage_MAX_SIZE;
}

// ---- the central server ---------------------------------------------------------------------

int CentralReceived(void *user, ComMessage *m, uint64_t now)
{
    auto *r = (CloudRouter *)user;
    CloudRouterCentral &c = r->central;
    if (MethodIs(m, "Heartbeat") && m->type == ComMessage_Type_Request) {
        // Recorded before the answering check, so a test can count heartbeats that get no answer.
        c.heartbeats.push_back({now, Unread(m), m->src});
        if (!c.answering)
            return 1;
        ComMessage *answer = nullptr;
        if (wComSession_CreateResponseMessage(c.session, -1, m, &answer) != 0 || !answer)
            return 1;
        // The send is skipped when the body cannot be filled. The answer is destroyed here only if
        // one of the two steps fails; after a successful send it must not be touched.
        if (Buffer_AddBuffer(&answer->body, c.answer.data(), (uint32_t)c.answer.size()) != 0 ||
            wComSession_SendMessage(c.session, answer, kAnswerTimeoutMs, 1, nullptr, nullptr) != 0)
            wComSession_DestroyMessage(c.session, answer);
        return 1;
    }
    if (MethodIs(m, "Data")) {
        c.uploads.push_back({now, Unread(m), m->src});
        return 1;
    }
    return 0;
}

void StartLink(CloudRouter *r)
{
    DataLink_Initialize(&r->link);
    DataLinkCarrier carrier;
    std::memset(&carrier, 0, sizeof carrier);
    carrier.user = r;
    carrier.Connect = Connect;
    carrier.Read = Read;
    carrier.Write = Write;
    carrier.Disconnect = Disconnect;
    DataLink_Setup(&r->link, &carrier);
    r->link.upper = {0, &r->network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
    r->linkActive = true;
    r->peerClosed = false;
}

void StopLink(CloudRouter *r)
{
    if (r->linkActive)
        DataLink_Dispose(&r->link);  // closes fd through the carrier
    r->linkActive = false;
    Disconnect(r);
    r->peerClosed = false;
    // Raw bytes queued for one connection do not reach the next. Accept comes through here too, so
    // bytes queued before the unit connects are also discarded.
    r->pendingRaw.clear();
}

void Accept(CloudRouter *r)
{
    if (r->listenFd < 0)
        return;
    // Empties the backlog: with two connections waiting, the first is started and at once replaced
    // by the second, and accepted rises by 2.
    for (;;) {
        int fd = accept4(r->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Small frames leave at once: the test's clock is not the kernel's, and
        // Nagle would hold a frame back for an acknowledgement that comes in
        // real time.
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        // The unit has one link: a new connection replaces the old one.
        StopLink(r);
        // Set only after StopLink, which closes whatever descriptor the record holds and would
        // otherwise close the new one.
        r->fd = fd;
        r->accepted++;
        StartLink(r);
    }
}

void WriteRaw(CloudRouter *r)
{
    // Waits while the link has an unfinished frame to write, so that raw bytes do not land in the
    // middle of it.
    if (r->pendingRaw.empty() || r->fd < 0 || r->link.tx.message.body.unread != 0)
        return;
    ssize_t n = send(r->fd, r->pendingRaw.data(), r->pendingRaw.size(), MSG_NOSIGNAL);
    if (n > 0) {
        // After a partial send the rest stays queued: of 100 bytes with 60 taken, 40 wait for a
        // later pass.
        r->tx.append(r->pendingRaw, 0, (size_t)n);
        r->pendingRaw.erase(0, (size_t)n);
    }
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

ComValue CloudRouter_Value(const char *text)
{
    ComValue v;
    ComValue_Clear(&v);
    if (ComValue_Parse(text, &v) <= 0)
        ComValue_Clear(&v);
    return v;
}

int CloudRouter_Listen(CloudRouter *router)
{
    if (!router)
        return -1;
    if (router->listenFd >= 0)
        return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Allows binding the same port again after CloudRouter_Close while old connections on it still
    // linger in the kernel.
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(router->port);
    socklen_t length = sizeof address;
    if (bind(fd, (sockaddr *)&address, sizeof address) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, (sockaddr *)&address, &length) != 0) {
        close(fd);
        return -1;
    }
    router->listenFd = fd;
    // With port 0 the kernel picks one, and getsockname has put it in the address. Keeping it lets
    // a later CloudRouter_Listen bind the same port.
    router->port = ntohs(address.sin_port);
    return 0;
}

int CloudRouter_Start(CloudRouter *router)
{
    if (!router)
        return -2;
    router->port = 0;
    if (CloudRouter_Listen(router) != 0)
        return -1;
    if (wComNetwork_Initialize(&router->network) != 0 || wComTransport_Initialize(&router->transport) != 0) {
        CloudRouter_Close(router);
        return -2;
    }
    // A router never takes its time from a unit.
    router->network.acceptUTC = 0;
    // The network is joined to the transport through the router's own two functions, not directly,
    // which is where the silent flag can cut the traffic.
    router->network.upper = {0, router, NextMessage, MessageReceived, nullptr};
    router->network.lower = {0, router, LinkRoom};
    router->transport.lower = {0, &router->network, wComNetwork_GetMaxSize};

    CloudRouterCentral &c = router->central;
    const ComValue networkId = CloudRouter_Value(kCentralNetwork);
    const ComValue serverId = CloudRouter_Value(kCentralServer);
    const ComValue function = CloudRouter_Value("STRING(Central)");
    const ComValue channel = CloudRouter_Value("UI8(0)");
    if (CloudRouter_AddDevice(router, &networkId, &serverId, &c.device) != 0 ||
        wComDevice_CreateSession(c.device, nullptr, &function, &channel, nullptr, &c.session) != 0) {
        CloudRouter_Stop(router);
        return -2;
    }
    c.session->upper.user = router;
    c.session->upper.MessageReceived = CentralReceived;
    return 0;
}

void CloudRouter_Stop(CloudRouter *router)
{
    if (!router)
        return;
    CloudRouter_Close(router);
    CloudRouterCentral &c = router->central;
    // The session goes before the transport, which owns its device. If it no longer has a device,
    // it is disposed of directly.
    if (c.session) {
        if (c.session->device)
            wComDevice_DestroySession(c.session->device, c.session);
        else
            wComSession_Dispose(c.session);
    }
    c.session = nullptr;
    c.device = nullptr;
    wComTransport_Dispose(&router->transport);
    wComNetwork_Dispose(&router->network);
}

// ---- polling ------------------------------------------------------------------------

void CloudRouter_Work(CloudRouter *router, uint64_t now)
{
    if (!router)
        return;
    // Accepting first lets a new connection be worked in the same pass, and raw bytes go out
    // before the link can begin another frame.
    Accept(router);
    if (router->linkActive) {
        WriteRaw(router);
        DataLink_Work(&router->link, now);
        const uint32_t state = router->link.state;
        // Checked after the link has worked, because Read and Write set these signs during that
        // call. A state outside the four listed counts as a failed link.
        if (router->peerClosed || router->fd < 0 ||
            (state != DataLink_State_Connected && state != DataLink_State_NothingToDo &&
             state != DataLink_State_Connecting && state != DataLink_State_Idle))
            StopLink(router);
    }
    // Runs with or without a link, so the devices' time moves on while the unit is disconnected.
    wComTransport_Work(&router->transport, now);
}

bool CloudRouter_Connected(const CloudRouter *router)
{
    return router && router->linkActive && router->fd >= 0;
}

// ---- devices ------------------------------------------------------------------------

int CloudRouter_AddDevice(CloudRouter *router, const ComValue *networkId, const ComValue *deviceId,
                          wComDevice **out)
{
    if (!router)
        return -1;
    wComDevice *device = nullptr;
    // The transport takes the device id before the network id, the reverse of this function's own
    // order.
    if (wComTransport_CreateDevice(&router->transport, deviceId, networkId, &device) != 0 || !device)
        return -1;
    if (out)
        *out = device;
    return 0;
}

// ---- faults ------------------------------------------------------------------------

void CloudRouter_Drop(CloudRouter *router)
{
    if (router)
        StopLink(router);
}

void CloudRouter_Close(CloudRouter *router)
{
    if (!router)
        return;
    StopLink(router);
    if (router->listenFd >= 0)
        close(router->listenFd);
    router->listenFd = -1;
}

void CloudRouter_SetSilent(CloudRouter *router, bool silent)
{
    // The flag outlives the connection: neither a drop nor a new link resets it, so it holds until
    // the test clears it.
    if (router)
        router->silent = silent;
}

void CloudRouter_SendRaw(CloudRouter *router, const std::string &bytes)
{
    // Only queues the bytes; CloudRouter_Work writes them, and stopping the link before that loses
    // them.
    if (router)
        router->pendingRaw += bytes;
}
