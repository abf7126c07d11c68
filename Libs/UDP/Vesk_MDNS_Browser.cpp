// Vesk_MDNS_Browser: the mDNS service browser. The owner drives it from its
// work step (query, poll, tick); every call returns at once.
#include "Libs/UDP/Vesk_MDNS_Browser.h"

#include "Libs/UDP/Vesk_MDNS_Record.h"
#include "Libs/WAllocator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr const char *kGroup4 = "224.0.0.251";
constexpr const char *kGroup6 = "ff02::fb";

// Name comparison of DNS: ASCII letters ignoring case, whatever the locale.
char Fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

bool SameName(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (Fold(*a) != Fold(*b))
            return false;
    return *a == *b;
}

// The length of a service type without its trailing dot.
size_t TypeLength(const char *type)
{
    size_t n = strlen(type);
    return (n > 0 && type[n - 1] == '.') ? n - 1 : n;
}

// True when instance is "<label>.<type>" of the given type.
bool IsOfType(const char *instance, const char *type)
{
    const size_t li = strlen(instance);
    const size_t lt = strlen(type);
    if (lt == 0 || li <= lt + 1 || instance[li - lt - 1] != '.')
        return false;
    return SameName(instance + li - lt, type);
}

// True when the owner asked for the instance's type, or asked for none yet
// (then every instance counts alike).
bool IsWanted(const Mdns_Browser *b, const char *instance)
{
    if (b->typeCount <= 0)
        return true;
    for (int i = 0; i < b->typeCount && i < MDNS_BROWSER_TYPES; i++)
        if (IsOfType(instance, b->types[i]))
            return true;
    return false;
}

// Remembers a queried type (without its trailing dot); the oldest goes when
// the list is full.
void RememberType(Mdns_Browser *b, const char *type)
{
    const size_t n = TypeLength(type);
    if (n == 0 || n >= sizeof b->types[0])
        return;
    char name[sizeof b->types[0]];
    memcpy(name, type, n);
    name[n] = 0;
    for (int i = 0; i < b->typeCount; i++)
        if (SameName(b->types[i], name))
            return;
    if (b->typeCount >= MDNS_BROWSER_TYPES) {
        memmove(b->types[0], b->types[1], sizeof b->types[0] * (MDNS_BROWSER_TYPES - 1));
        b->typeCount = MDNS_BROWSER_TYPES - 1;
    }
    memcpy(b->types[b->typeCount], name, n + 1);
    b->typeCount++;
}

Mdns_Browser_Entry *FindLive(Mdns_Browser *b, const char *instance)
{
    for (Mdns_Browser_Entry &e : b->entries)
        if (e.expires != 0 && SameName(e.instance, instance))
            return &e;
    return nullptr;
}

// The entry of an instance, made when there is none: a free entry, else the
// one closest to expiry among those the new one may replace (an instance of an
// unasked-for type only replaces another such one). None when nothing may be
// replaced. Its bit in *srvSeen is cleared when the entry is reused.
Mdns_Browser_Entry *touch(Mdns_Browser *b, const char *instance, uint32_t ttl, uint32_t *srvSeen)
{
    Mdns_Browser_Entry *e = FindLive(b, instance);
    if (!e) {
        for (Mdns_Browser_Entry &f : b->entries)
            if (f.expires == 0) {
                e = &f;
                break;
            }
        if (!e) {
            Mdns_Browser_Entry *other = nullptr;  // closest to expiry among unwanted ones
            Mdns_Browser_Entry *any = nullptr;    // closest to expiry of all
            for (Mdns_Browser_Entry &f : b->entries) {
                if (!any || f.expires < any->expires)
                    any = &f;
                if (!IsWanted(b, f.instance) && (!other || f.expires < other->expires))
                    other = &f;
            }
            e = other ? other : (IsWanted(b, instance) ? any : nullptr);
            if (!e)
                return nullptr;
        }
        memset(e, 0, sizeof *e);
        if (strlen(instance) < sizeof e->instance)
            strcpy(e->instance, instance);
        *srvSeen &= ~(1u << (e - b->entries));
    }
    uint32_t expiry = ttl > UINT32_MAX - b->now ? UINT32_MAX : b->now + ttl;
    if (expiry > e->expires)
        e->expires = expiry;
    if (e->expires == 0)
        e->expires = 1;
    return e;
}

// A PTR goodbye (TTL 0): the instance has left; as RFC 6762 asks, it stays
// for one more second so that a re-announcement in that time keeps it.
bool goodbye(Mdns_Browser *b, const char *instance)
{
    Mdns_Browser_Entry *e = FindLive(b, instance);
    if (!e)
        return false;
    const uint32_t last = b->now == UINT32_MAX ? UINT32_MAX : b->now + 1;
    if (e->expires > last)
        e->expires = last;
    return true;
}

int Socket_SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

void CloseFd(int32_t *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Scans the usable interfaces (up, not loopback, multicast-capable, with an
// IPv4 address), at most every 10 s while the list is not empty. Returns 1
// when the list changed.
int refresh_ifaces(Mdns_Browser *b)
{
    if (b->interfaceCount > 0 && b->now - b->interfacesScannedAt < MDNS_BROWSER_RESCAN_S)
        return 0;
    b->interfacesScannedAt = b->now;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t found[MDNS_BROWSER_INTERFACES];
    int count = 0;
    for (struct ifaddrs *i = list; i && count < MDNS_BROWSER_INTERFACES; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST))
            continue;
        const uint32_t address = ((const struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr;
        if (address == 0)
            continue;
        bool seen = false;
        for (int k = 0; k < count; k++)
            seen = seen || found[k] == address;
        if (!seen)
            found[count++] = address;
    }
    freeifaddrs(list);
    if (count == b->interfaceCount && memcmp(found, b->interfaces, sizeof found[0] * (size_t)count) == 0)
        return 0;
    memcpy(b->interfaces, found, sizeof found[0] * (size_t)count);
    b->interfaceCount = count;
    return 1;
}

// Joins the group on every known interface; joins that were already made
// fail harmlessly.
void join_v4_all(Mdns_Browser *b)
{
    for (int i = 0; i < b->interfaceCount; i++) {
        struct ip_mreq m;
        memset(&m, 0, sizeof m);
        inet_pton(AF_INET, kGroup4, &m.imr_multiaddr);
        m.imr_interface.s_addr = b->interfaces[i];
        (void)setsockopt(b->socket4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
}

// Reads the socket until nothing is waiting, taking every datagram.
int drain_socket(Mdns_Browser *b, int fd)
{
    uint8_t buffer[MDNS_BROWSER_BUFFER];
    int count = 0;
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        count++;
        Mdns_Browser_HandleResponse(b, buffer, (size_t)n);
    }
    return count;
}

void SetReuse(int fd)
{
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

int OpenV4(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    SetReuse(fd);
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(MDNS_BROWSER_PORT);
    struct ip_mreq m;
    memset(&m, 0, sizeof m);
    inet_pton(AF_INET, kGroup4, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (const struct sockaddr *)&any, sizeof any) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 || Socket_SetNonBlocking(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int OpenV6(void)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    SetReuse(fd);
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    struct sockaddr_in6 any;
    memset(&any, 0, sizeof any);
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(MDNS_BROWSER_PORT);
    struct ipv6_mreq m;
    memset(&m, 0, sizeof m);
    inet_pton(AF_INET6, kGroup6, &m.ipv6mr_multiaddr);
    m.ipv6mr_interface = 0;
    if (bind(fd, (const struct sockaddr *)&any, sizeof any) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0 || Socket_SetNonBlocking(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

void Mdns_Browser_Init(Mdns_Browser *b)
{
    if (!b)
        return;
    memset(b, 0, sizeof *b);
    b->socket4 = -1;
    b->socket6 = -1;
}

int Mdns_Browser_OpenSocket(Mdns_Browser *b)
{
    if (!b)
        return -1;
    if (b->open)
        return 0;
    if (b->socket4 < 0) {
        b->socket4 = OpenV4();
        if (b->socket4 >= 0) {
            refresh_ifaces(b);
            join_v4_all(b);
        }
    }
    if (b->socket6 < 0)
        b->socket6 = OpenV6();
    if (b->socket4 < 0 && b->socket6 < 0)
        return -3;
    b->open = 1;
    return 0;
}

void Mdns_Browser_CloseSocket(Mdns_Browser *b)
{
    if (!b)
        return;
    CloseFd(&b->socket4);
    CloseFd(&b->socket6);
    b->open = 0;
}

// ---- asking and listening --------------------------------------------------------------

int Mdns_Browser_Query(Mdns_Browser *b, const char *serviceType)
{
    if (!b || !serviceType)
        return -1;
    // The builder keeps 40 name suffixes (about 10 KB): too much for the stack.
    DNS_Builder *builder = (DNS_Builder *)WAllocator_Alloc(sizeof(DNS_Builder));
    uint8_t *message = (uint8_t *)WAllocator_Alloc(MDNS_BROWSER_BUFFER);
    int length = -2;
    if (builder && message && DNS_Builder_BeginQuery(builder, message, MDNS_BROWSER_BUFFER, 0) == 0 &&
        DNS_AppendQuestion(builder, serviceType, DNS_TYPE_PTR, DNS_CLASS_IN, 0) == 0)
        length = DNS_Builder_Finish(builder);
    WAllocator_Free(builder);
    if (length <= 0) {
        WAllocator_Free(message);
        return -2;
    }
    RememberType(b, serviceType);
    if (!b->open) {
        WAllocator_Free(message);
        return 0;
    }

    int sent = 0;
    if (b->socket4 >= 0) {
        if (refresh_ifaces(b))
            join_v4_all(b);
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(MDNS_BROWSER_PORT);
        inet_pton(AF_INET, kGroup4, &to.sin_addr);
        if (b->interfaceCount == 0) {
            if (sendto(b->socket4, message, (size_t)length, MSG_DONTWAIT, (const struct sockaddr *)&to, sizeof to) > 0)
                sent++;
        }
        for (int i = 0; i < b->interfaceCount; i++) {
            struct in_addr via;
            via.s_addr = b->interfaces[i];
            if (setsockopt(b->socket4, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
                continue;
            if (sendto(b->socket4, message, (size_t)length, MSG_DONTWAIT, (const struct sockaddr *)&to, sizeof to) > 0)
                sent++;
        }
    }
    if (b->socket6 >= 0) {
        struct sockaddr_in6 to;
        memset(&to, 0, sizeof to);
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(MDNS_BROWSER_PORT);
        inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
        if (sendto(b->socket6, message, (size_t)length, MSG_DONTWAIT, (const struct sockaddr *)&to, sizeof to) > 0)
            sent++;
    }
    WAllocator_Free(message);
    return sent;
}

int Mdns_Browser_Poll(Mdns_Browser *b)
{
    if (!b || !b->open)
        return -1;
    int count = 0;
    if (b->socket4 >= 0)
        count += drain_socket(b, b->socket4);
    if (b->socket6 >= 0)
        count += drain_socket(b, b->socket6);
    return count;
}

int Mdns_Browser_HandleResponse(Mdns_Browser *b, const uint8_t *data, size_t length)
{
    if (!b || !data || length == 0)
        return -1;
    DNS_Reader reader;
    if (DNS_Query_Begin(&reader, data, length) != 0)
        return 0;
    // The record is over 1 KB; one per call, on the stack as the reader needs.
    DNS_Record rec;
    int taken = 0;
    uint32_t srvSeen = 0;  // entries whose SRV record came in this message
    while (DNS_Reader_NextRecord(&reader, &rec) == 1) {
        Mdns_Browser_Entry *e = nullptr;
        switch (rec.type) {
        case DNS_TYPE_PTR:
            if (rec.ttl == 0) {
                if (goodbye(b, rec.ptr))
                    taken++;
                break;
            }
            if (touch(b, rec.ptr, rec.ttl, &srvSeen))
                taken++;
            break;
        case DNS_TYPE_SRV:
            // A goodbye of the SRV or TXT record alone neither makes nor keeps
            // an entry; the PTR goodbye is what ends an instance.
            if (rec.ttl == 0 || !(e = touch(b, rec.name, rec.ttl, &srvSeen)))
                break;
            if (strlen(rec.srv.target) < sizeof e->host)
                strcpy(e->host, rec.srv.target);
            e->port = rec.srv.port;
            srvSeen |= 1u << (e - b->entries);
            taken++;
            break;
        case DNS_TYPE_TXT: {
            if (rec.ttl == 0 || !(e = touch(b, rec.name, rec.ttl, &srvSeen)))
                break;
            size_t n = rec.txtLength < sizeof e->txt ? rec.txtLength : sizeof e->txt;
            if (n > 0)
                memcpy(e->txt, rec.txt, n);
            e->txtLength = (uint32_t)n;
            taken++;
            break;
        }
        default:
            break;
        }
    }

    // Addresses go only to hosts named by an SRV record of this same message.
    if (srvSeen != 0 && DNS_Query_Begin(&reader, data, length) == 0) {
        while (DNS_Reader_NextRecord(&reader, &rec) == 1) {
            if (rec.type != DNS_TYPE_A && rec.type != DNS_TYPE_AAAA)
                continue;
            for (int i = 0; i < MDNS_BROWSER_ENTRIES; i++) {
                Mdns_Browser_Entry &e = b->entries[i];
                if (!(srvSeen & (1u << i)) || e.expires == 0 || e.host[0] == 0 || !SameName(e.host, rec.name))
                    continue;
                if (rec.type == DNS_TYPE_A) {
                    memcpy(e.ipv4, rec.a, sizeof e.ipv4);
                    e.hasIPv4 = 1;
                } else {
                    memcpy(e.ipv6, rec.aaaa, sizeof e.ipv6);
                    e.hasIPv6 = 1;
                }
            }
        }
    }
    return taken;
}

// ---- time --------------------------------------------------------------------------------

void Mdns_Browser_Tick(Mdns_Browser *b, uint32_t now)
{
    if (!b)
        return;
    b->now = now;
    for (Mdns_Browser_Entry &e : b->entries)
        if (e.expires != 0 && e.expires <= now)
            memset(&e, 0, sizeof e);
}

// ---- queries --------------------------------------------------------------------------------

int Mdns_Browser_Count(const Mdns_Browser *b)
{
    if (!b)
        return 0;
    int count = 0;
    for (const Mdns_Browser_Entry &e : b->entries)
        count += e.expires != 0;
    return count;
}

const Mdns_Browser_Entry *Mdns_Browser_Get(const Mdns_Browser *b, int index)
{
    if (!b || index < 0)
        return nullptr;
    for (const Mdns_Browser_Entry &e : b->entries)
        if (e.expires != 0 && index-- == 0)
            return &e;
    return nullptr;
}

const Mdns_Browser_Entry *Mdns_Browser_FindByHost(const Mdns_Browser *b, const char *host)
{
    if (!b || !host || !*host)
        return nullptr;
    for (const Mdns_Browser_Entry &e : b->entries)
        if (e.expires != 0 && SameName(e.host, host))
            return &e;
    return nullptr;
}
