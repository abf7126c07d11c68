// Platform: root prefix for the unit's absolute paths and the clock source.

#include "Libs/Platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <time.h>

// Places absolute paths under an optional root and serves clock reads, clock steps and interface
// lists from replaceable sources. The choices are held in static variables that later calls
// consult, so a source or root has to be set before the calls it should affect. Reads and steps of
// the wall clock switch on the same kind, which is how a step shows up in later reads.
PlatformClockSteps g_PlatformClockSteps = {0, 0, 0};

namespace {

std::string s_root;
PlatformClockKind s_kind = PlatformClock_System;
uint64_t s_manualWall = 0;
uint64_t s_manualMono = 0;
int64_t s_offsetMs = 0;  // offset source: the wall clock is real + offset

// Cuts down to whole milliseconds: 5 s and 1999999 ns give 5001.
int ReadClock(clockid_t id, uint64_t *ms)
{
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) {
        *ms = 0;
        return -1;
    }
    *ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return 0;
}

}  // namespace

void Platform_SetRoot(const char *root)
{
    s_root = root ? root : "";
    // Trailing slashes are dropped because the unit's paths bring their own: "/tmp/x//" becomes
    // "/tmp/x". The loop keeps the last character, so a bare "/" remains and is then turned into
    // no root.
    while (s_root.size() > 1 && s_root.back() == '/')
        s_root.pop_back();
    if (s_root == "/")
        s_root.clear();
}

const char *Platform_GetRoot(void)
{
    return s_root.c_str();
}

void Platform_InitializeFromEnvironment(void)
{
    const char *root = getenv("VESK_ROOT");
    // An empty variable counts as unset and leaves both the root and the clock source as they are.
    if (root && root[0]) {
        Platform_SetRoot(root);
        // A local run must never step the machine's clock.
        Platform_SetClockKind(PlatformClock_Offset);
    }
}

int Platform_ResolvePath(const char *unitPath, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    // Emptied before the path is tested, so a null path leaves a terminated text too.
    out[0] = '\0';
    if (!unitPath)
        return -1;
    int n;
    // Only a leading slash takes the root: under "/tmp/x", "/etc/vesk" becomes "/tmp/x/etc/vesk",
    // while "data/a" stays as it is.
    if (unitPath[0] == '/' && !s_root.empty())
        n = snprintf(out, size, "%s%s", s_root.c_str(), unitPath);
    else
        n = snprintf(out, size, "%s", unitPath);
    // snprintf returns the length it needed, so n equal to size already means a cut text. With
    // size 8, seven characters fit and eight are refused.
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

std::string Platform_Path(const char *unitPath)
{
    if (!unitPath)
        return std::string();
    if (unitPath[0] == '/' && !s_root.empty())
        return s_root + unitPath;
    return std::string(unitPath);
}

void Platform_SetClockKind(PlatformClockKind kind, uint64_t wallMs, uint64_t monoMs)
{
    s_kind = kind;
    // Every selection drops the earlier offset, even when the offset source is chosen again, so
    // its wall clock restarts at real time.
    s_offsetMs = 0;
    if (kind == PlatformClock_Manual) {
        s_manualWall = wallMs;
        s_manualMono = monoMs;
    }
}

PlatformClockKind Platform_GetClockKind(void)
{
    return s_kind;
}

int Platform_ReadWallClock(uint64_t *ms)
{
    uint64_t v = 0;
    int r = 0;
    switch (s_kind) {
    case PlatformClock_Manual:
        v = s_manualWall;
        break;
    case PlatformClock_Offset:
        r = ReadClock(CLOCK_REALTIME, &v);
        v = (uint64_t)((int64_t)v + s_offsetMs);
        break;
    default:
        r = ReadClock(CLOCK_REALTIME, &v);
        break;
    }
    if (ms)
        *ms = v;
    return r;
}

int Platform_ReadMonotonicClock(uint64_t *ms)
{
    uint64_t v = 0;
    int r = 0;
    // The offset source shares the system's monotonic clock; its steps move only the wall clock.
    if (s_kind == PlatformClock_Manual)
        v = s_manualMono;
    else
        r = ReadClock(CLOCK_MONOTONIC, &v);
    if (ms)
        *ms = v;
    return r;
}

int Platform_StepWallClock(uint64_t ms)
{
    // Tested before the source is looked at, so a requested refusal works with any kind and
    // changes neither the clock nor the step count.
    if (g_PlatformClockSteps.refuseNext > 0) {
        g_PlatformClockSteps.refuseNext--;
        return -1;
    }
    switch (s_kind) {
    case PlatformClock_Manual:
        s_manualWall = ms;
        break;
    case PlatformClock_Offset: {
        uint64_t real = 0;
        if (ReadClock(CLOCK_REALTIME, &real) != 0)
            return -1;
        // The unsigned difference wraps for a step backwards and the cast makes it negative. With
        // real time 10000, a step to 4000 stores -6000, and a read at real time 10500 gives 4500.
        s_offsetMs = (int64_t)(ms - real);
        break;
    }
    default: {
        struct timeval tv;
        tv.tv_sec = (time_t)(ms / 1000u);
        tv.tv_usec = (suseconds_t)((ms % 1000u) * 1000u);
        if (settimeofday(&tv, nullptr) != 0)
            return -1;
        break;
    }
    }
    // Failed steps have returned by now, so only successful ones are recorded.
    g_PlatformClockSteps.count++;
    g_PlatformClockSteps.lastMs = ms;
    return 0;
}

void PlatformClock_Advance(uint64_t ms)
{
    // Changes the manual values whatever source is selected, but they are read only under the
    // manual one, and selecting that source again overwrites them.
    s_manualWall += ms;
    s_manualMono += ms;
}

void PlatformClock_SetWall(uint64_t ms)
{
    s_manualWall = ms;
}

void PlatformClock_SetMonotonic(uint64_t ms)
{
    s_manualMono = ms;
}

// ---- network interfaces -----------------------------------------------------

namespace {

Platform_InterfaceSource s_InterfaceSource = nullptr;

int ReadInterfaces(std::vector<PlatformIPv4Address> *out)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs can list an interface without an address, and other address families as well;
        // the cast to sockaddr_in below holds only for AF_INET. An interface with two IPv4
        // addresses gives two entries.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        PlatformIPv4Address a{};
        a.address = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask != nullptr)
            a.netmask = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
        a.up = (i->ifa_flags & IFF_UP) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a.pointToPoint = (i->ifa_flags & IFF_POINTOPOINT) != 0;
        out->push_back(a);
    }
    freeifaddrs(list);
    return 0;
}

}  // namespace

void Platform_SetInterfaceSource(Platform_InterfaceSource source)
{
    s_InterfaceSource = source;
}

int Platform_ListIPv4Addresses(std::vector<PlatformIPv4Address> *out)
{
    if (out == nullptr)
        return -1;
    // ReadInterfaces only appends, so without this a reused list would keep its old addresses.
    out->clear();
    return s_InterfaceSource != nullptr ? s_InterfaceSource(out) : ReadInterfaces(out);
}
