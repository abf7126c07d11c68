// Shared set-up of the Shelly tests: the virtual-device fixture with the
// service registry, the Shelly service started with a transport of the tests'
// own (requests are recorded and answered by the test, nothing leaves the
// process), interface addresses given by the test through the platform layer,
// and an mDNS table the test fills. Teardown disposes everything and checks
// that nothing is left allocated.
#pragma once

#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/Shelly/ShellyHttp.h"
#include "Libs/Shelly/ShellyService.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace shellytest {

struct SentRequest {
    uint64_t id;
    std::string url;
    std::string username;
    std::string password;
    bool quiet = false;
    bool open = true;
};

inline std::vector<SentRequest> g_Sent;
inline std::vector<PlatformIPv4Address> g_Interfaces;

inline int FakeStart(void *, const ShellyHttpRequest *r)
{
    g_Sent.push_back({r->id, r->url, r->username ? r->username : "", r->password ? r->password : "", r->quiet != 0});
    return 0;
}

inline void FakeCancel(void *, uint64_t id)
{
    for (SentRequest &s : g_Sent)
        if (s.id == id)
            s.open = false;
}

inline int FakeInterfaces(std::vector<PlatformIPv4Address> *out)
{
    *out = g_Interfaces;
    return 0;
}

inline int FakeOpenMdns(Mdns_Browser *)
{
    return 0;
}

inline uint32_t Addr(const char *dotted)
{
    in_addr a{};
    EXPECT_EQ(1, inet_pton(AF_INET, dotted, &a)) << dotted;
    return ntohl(a.s_addr);
}

inline PlatformIPv4Address Iface(const char *address, const char *mask, bool loopback = false, bool p2p = false)
{
    PlatformIPv4Address a{};
    a.address = Addr(address);
    a.netmask = Addr(mask);
    a.up = 1;
    a.loopback = loopback;
    a.pointToPoint = p2p;
    return a;
}

class ShellyFixture : public vdtest::VirtualFixture {
protected:
    ShellyService *s = nullptr;

    void SetUp() override
    {
        VirtualFixture::SetUp();
        g_Sent.clear();
        g_Interfaces.clear();
        static const ShellyHttpTransport t = {nullptr, FakeStart, FakeCancel};
        ShellyHttp_SetTransport(&t);
        Platform_SetInterfaceSource(FakeInterfaces);
        g_ShellyService_OpenMdns = FakeOpenMdns;
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, ShellyService_Initialize());
        EXPECT_EQ(1, ShellyService_Initialize());
        s = g_ShellyService;
        ASSERT_EQ(0, ShellyService_Start(s));
    }

    void TearDown() override
    {
        ShellyService_Dispose();
        ShellyService_Dispose();
        ShellyHttp_Dispose();
        EXPECT_EQ(0, ShellyHttp_Pending(nullptr));
        Services_DisposeGlobal();
        Platform_SetInterfaceSource(nullptr);
        g_ShellyService_OpenMdns = Mdns_Browser_OpenSocket;
        VirtualFixture::TearDown();
    }

    uint64_t Now() { return SystemMonotonicMS(nullptr); }

    // One service work step after moving the clock.
    int Work(uint64_t advanceMs = 0)
    {
        PlatformClock_Advance(advanceMs);
        return ShellyService_Work(s, Now());
    }

    // The open requests whose URL contains the text.
    std::vector<SentRequest> Open(const std::string &part = "") const
    {
        std::vector<SentRequest> out;
        for (const SentRequest &r : g_Sent)
            if (r.open && r.url.find(part) != std::string::npos)
                out.push_back(r);
        return out;
    }

    // Answers every open request whose URL contains the text.
    int Answer(const std::string &part, bool ok, const std::string &body = "")
    {
        int n = 0;
        for (SentRequest &r : g_Sent) {
            if (!r.open || r.url.find(part) == std::string::npos)
                continue;
            r.open = false;
            if (ShellyHttp_Complete(r.id, ok, ok ? 200 : 0, body.c_str()) == 0)
                n++;
        }
        return n;
    }

    // An mDNS entry that stays until the test ends.
    void AddMdns(const char *instance, const char *host, const char *address)
    {
        for (Mdns_Browser_Entry &e : s->mdns.entries) {
            if (e.expires != 0)
                continue;
            e = Mdns_Browser_Entry{};
            snprintf(e.instance, sizeof e.instance, "%s", instance);
            snprintf(e.host, sizeof e.host, "%s", host);
            uint32_t a = Addr(address);
            e.hasIPv4 = 1;
            e.ipv4[0] = a >> 24;
            e.ipv4[1] = (a >> 16) & 255;
            e.ipv4[2] = (a >> 8) & 255;
            e.ipv4[3] = a & 255;
            e.expires = 0xFFFFFFF0u;
            return;
        }
        ADD_FAILURE() << "mDNS table full";
    }

    // One "scan" request through the model.
    json_t *Scan(const std::string &request, uint8_t *done)
    {
        json_t *req = vdtest::Json(request);
        json_t *devices = json_array();
        *done = 1;
        EXPECT_EQ(0, ShellyService_ModelScan(s, req, devices, done));
        jansson_free(req);
        return devices;
    }
};

}  // namespace shellytest
