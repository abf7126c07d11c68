// ctest-labels: netns;server
// Shelly discovery and devices against real peers on a private network: two
// network namespaces made by the test and joined by a veth pair. Side b holds
// fake Shelly devices in Python (tests/peers/shelly_peer.py, one HTTP server
// per address on port 80), a device published over mDNS by python3-zeroconf
// on an address outside the unit's subnet (so only mDNS can find it), and two
// devices behind Debian's lighttpd with mod_auth, one in Digest and one in
// Basic mode. The unit runs in a forked copy of the test inside side a with
// the real HTTP client, the real interface list and real mDNS sockets; its
// manual clock moves 10 ms per round while it waits on its sockets. Nothing
// leaves the namespaces.

#include "tests/Libs/Shelly/ShellyTestFixture.h"

#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/peers/udp_Peers.h"
#include "tests/support/TestPeer.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

using namespace shellytest;

namespace {

const std::string kPeer = VESK_SOURCE_DIR "/tests/peers/shelly_peer.py";
const std::string kZeroconf = VESK_SOURCE_DIR "/tests/peers/mdns_zeroconf_peer.py";
constexpr const char *kLighttpd = "/usr/sbin/lighttpd";

// Makes each pair's prefix unique within the process, while the pid in it keeps parallel test runs
// apart. The first SetUp in process 812 gives "vesk-shelly-812-1".
int s_Counter = 0;

// The parent keeps the fixture's fakes and checks text, and the real work happens in other
// processes. SetUp makes the two namespaces, the test starts its servers in ns.b and forks the
// unit into ns.a, and the assertions read what the unit and the servers wrote. The base fixture
// still runs because the child inherits its started service.
class ShellyNetnsTest : public ShellyFixture {
protected:
    UdpTestNetns ns;
    // Held as members, not locals, so that TearDown stops them even when a failed ASSERT leaves
    // the test body early.
    UdpTestProcess unit, devices, zeroconf, digest, basic;

    // Each missing precondition leaves before the base SetUp runs, so s stays null. TearDown
    // relies on that order to know whether there is anything to undo.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        if (UdpTest_Ip().empty())
            TEST_PEER_MISSING() << "iproute2's ip is not installed (Debian package iproute2)";
        if (access(kLighttpd, X_OK) != 0)
            TEST_PEER_MISSING() << "lighttpd is not installed (Debian package lighttpd)";
        if (!Test_PythonHas("zeroconf"))
            TEST_PEER_MISSING() << "python3-zeroconf is not installed (Debian package python3-zeroconf)";
        std::string why;
        const std::string prefix = "vesk-shelly-" + std::to_string(getpid()) + "-" + std::to_string(++s_Counter);
        if (!UdpTest_MakePair(&ns, prefix, true, &why))
            GTEST_SKIP() << "cannot make network namespaces: " << why;
        ShellyFixture::SetUp();
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a skip in SetUp. The base TearDown would then
        // dispose services that were never started.
        if (!s)  // skipped before the fixture was set up
            return;
        // Processes end before their namespaces are deleted. The list can include ones that never
        // started or have already exited, as after AccessLog.
        for (UdpTestProcess *p : {&unit, &devices, &zeroconf, &digest, &basic})
            UdpTest_Stop(p);
        UdpTest_DeleteNetns(&ns);
        ShellyFixture::TearDown();
    }

    // lighttpd on address:80 in side b, "/status" and "/relay/" behind the
    // method, "/shelly" open; requests logged with their user.
    bool StartLighttpd(UdpTestProcess *p, const std::string &address, const std::string &method,
                       const std::string &mac)
    {
        // One folder per method keeps the two servers' files apart. AccessLog builds the same path
        // again, so the two must change together.
        const std::string folder = Test_TempDir() + "/lighttpd-" + method;
        std::filesystem::create_directories(folder + "/www/relay");
        // The first failed write stops the chain, and lighttpd is then not started. The password
        // is "pw-" plus the method and has to match the auth_pass that Unit::Run gives the device.
        // The relay files are static, so both devices report "on" before and after a command.
        bool ok = Test_WriteFile(folder + "/users", "admin:pw-" + method + "\n") &&
                  Test_WriteFile(folder + "/www/shelly", R"({"type":"SHSW-1","mac":")" + mac + R"(","auth":true})") &&
                  Test_WriteFile(folder + "/www/status", R"({"relays":[{"ison":true}]})") &&
                  Test_WriteFile(folder + "/www/relay/0", R"({"ison":true})");
        // Both servers can use port 80 because each binds its own address. auth.require matches by
        // path prefix, so "/relay/" covers "/relay/0" and "/shelly" stays open. The log format
        // puts user, request line and status in one line, for example "admin GET /status HTTP/1.1
        // 200", which is the text the test searches for.
        std::string conf = "server.document-root = \"" + folder + "/www\"\n"
                           "server.bind = \"" + address + "\"\n"
                           "server.port = 80\n"
                           "server.errorlog = \"" + folder + "/error.log\"\n"
                           "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_accesslog\" )\n"
                           "accesslog.filename = \"" + folder + "/access.log\"\n"
                           "accesslog.format = \"%u %r %s\"\n"
                           "auth.backend = \"plain\"\n"
                           "auth.backend.plain.userfile = \"" + folder + "/users\"\n"
                           "auth.require = (\n"
                           "  \"/status\" => ( \"method\" => \"" + method + "\", \"realm\" => \"shelly\", \"require\" => \"valid-user\" ),\n"
                           "  \"/relay/\" => ( \"method\" => \"" + method + "\", \"realm\" => \"shelly\", \"require\" => \"valid-user\" )\n"
                           ")\n";
        ok = ok && Test_WriteFile(folder + "/lighttpd.conf", conf);
        // With -D lighttpd stays in the foreground, and "ip netns exec" replaces itself with the
        // command. The pid in p is therefore the server's own, and the SIGTERM in AccessLog
        // reaches it.
        return ok && UdpTest_Start(p, {UdpTest_Ip(), "netns", "exec", ns.b, kLighttpd, "-D", "-f", folder + "/lighttpd.conf"},
                                   folder + "/stderr.log");
    }

    // Waits (bounded) until something accepts on address:80 inside side b.
    bool Accepting(const std::string &address)
    {
        // A refused connection fails at once, so 200 tries with 0.05 s pauses last about 10 s. If
        // every try runs into its 0.5 s timeout the bound is about 110 s. The probe runs inside
        // side b because the parent is in neither namespace.
        const std::string probe = "import socket, sys, time\n"
                                  "for _ in range(200):\n"
                                  "    try:\n"
                                  "        socket.create_connection(('" + address + "', 80), 0.5).close(); sys.exit(0)\n"
                                  "    except OSError:\n"
                                  "        time.sleep(0.05)\n"
                                  "sys.exit(1)\n";
        std::string out;
        return UdpTest_Run({UdpTest_Ip(), "netns", "exec", ns.b, VESK_PYTHON, "-c", probe}, &out) == 0;
    }

    // lighttpd writes its access log when it ends.
    std::string AccessLog(UdpTestProcess *p, const std::string &method)
    {
        // kill with pid 0 would signal the test's own process group, and with -1 every process it
        // may signal, so a server that never started must not get this far.
        if (p->pid > 0)
            kill(p->pid, SIGTERM);
        (void)UdpTest_WaitExit(p, 5000);
        return Test_ReadFile(Test_TempDir() + "/lighttpd-" + method + "/access.log");
    }
};

// ---- the unit, in the forked child -------------------------------------------------------------

struct Unit {
    // The pointer comes from the parent and stays valid because fork copies the address space.
    // Whatever the child does to the service leaves the parent's copy untouched.
    ShellyService *s;
    // Descriptor whose text arrives in the parent as unit.output.
    int out;

    uint64_t Now() { return SystemMonotonicMS(nullptr); }

    // One round: the service, many worker passes (every HTTP request moves a
    // step), then a short wait on the mDNS socket.
    void Round()
    {
        // Manual time depends on the number of rounds alone: 100 rounds are one second and 6000
        // rounds are one minute, however long they really take.
        PlatformClock_Advance(10);
        // Read once after the advance, so that service, workers and devices all start the round
        // from the same time.
        uint64_t now = Now();
        (void)ShellyService_Work(s, now);
        for (int i = 0; i < 64; i++)
            (void)StateMachineWorker_Work(&now);
        VirtualManager_Work(now);
        // The wait gives the real peers time to answer. Without it the manual clock could run
        // through a whole scan before a reply arrives. With no socket the count is 0 and poll is a
        // plain 1 ms sleep.
        pollfd p = {s->mdns.socket4, POLLIN, 0};
        (void)poll(&p, s->mdns.socket4 >= 0 ? 1 : 0, 1);
    }

    // The data text is pasted in as raw JSON, so it has to be a complete object, and the name must
    // not need escaping.
    VirtualDevice *Make(const char *name, const std::string &data)
    {
        json_t *doc = vdtest::Json(std::string(R"({"name": ")") + name + R"(", "model": "SHELLY", "data": )" + data + "}");
        VirtualDevice *d = nullptr;
        (void)VirtualManager_CreateDevice("SHELLY", doc, &d);
        jansson_free(doc);
        return d;
    }

    // A point that does not exist gives "none", so in the parent's comparison it shows up as a
    // different line from a point with a wrong value.
    std::string Value(VirtualDevice *d, const char *point)
    {
        VirtualPoint *p = nullptr;
        if (VirtualDevice_GetPoint(d, point, &p) != 0)
            return "none";
        ComValue v{};
        VirtualPoint_PeekValue(p, &v);
        return ComValue_ToString(&v);
    }

    // A failed assertion in a forked child would be recorded only in the child's memory, so
    // everything is reported as text lines for the parent to compare. The order matters: the scan
    // comes first because the devices are created without addresses, then they get time to poll,
    // and commands follow once first values are in.
    int Run()
    {
        // The inherited service still has the fixture's fakes. They are replaced here, before the
        // first Round lets the service do any work.
        ShellyHttp_SetTransport(nullptr);
        Platform_SetInterfaceSource(nullptr);
        g_ShellyService_OpenMdns = Mdns_Browser_OpenSocket;
        // Discovery, collected the way the points API does.
        uint8_t done = 0;
        json_t *results = nullptr;
        // The limit is 60 s of manual time. ShellyServiceTest shows that a scan lasts at least 25
        // s, so there is room to finish, and a scan that never ends still leaves the loop.
        for (int round = 0; round < 6000 && !done; round++) {
            // Asks once per manual second. The first request starts the scan and later ones look
            // for its end. Each request gets a new array, and the loop stops after the one that
            // sets done, so results then holds the finished scan.
            if (round % 100 == 0) {
                jansson_free(results);
                json_t *request = json_object();
                results = json_array();
                (void)ShellyService_ModelScan(s, request, results, &done);
                jansson_free(request);
            }
            Round();
        }
        std::string report = s->mdnsOpen ? "MDNS open\n" : "MDNS closed\n";
        size_t i;
        json_t *r;
        json_array_foreach(results, i, r)
        {
            // Written in the fixed order MAC, address, model, image and auth, separated by spaces,
            // because the parent compares whole lines.
            report += "RESULT " + std::string(JSON_getString(r, "mac", "", nullptr)) + " " +
                      JSON_getString(r, "ip", "", nullptr) + " " + JSON_getString(r, "model", "", nullptr) + " " +
                      JSON_getString(r, "image", "", nullptr) + " " + (json_is_true(json_object_get(r, "auth")) ? "auth" : "open") + "\n";
        }
        jansson_free(results);
        UdpTest_WriteAll(out, report + (done ? "SCANNED\n" : "NOTSCANNED\n"));

        // Devices: found by scan result, by mDNS, and behind lighttpd.
        VirtualDevice *gen1 = Make("gen1", R"({"mac": "a8032ab12345", "type": "SHSW-25"})");
        VirtualDevice *mdns = Make("mdns", R"({"mac": "E8DB84C8C9A3", "type": "SHSW-25"})");
        VirtualDevice *gen2 = Make("gen2", R"({"mac": "C8C9A3000001", "gen": 2, "model": "SNSW-001P16EU"})");
        // The data holds only user and password and does not name a method. Whether Digest or
        // Basic is needed has to come from the server's challenge.
        VirtualDevice *dig = Make("digest", R"({"mac": "5CCF7F000004", "type": "SHSW-1", "auth_user": "admin", "auth_pass": "pw-digest"})");
        VirtualDevice *bas = Make("basic", R"({"mac": "5CCF7F000005", "type": "SHSW-1", "auth_user": "admin", "auth_pass": "pw-basic"})");
        // 400 rounds are 4 s of manual time, in which every device has to be polled at least once.
        for (int round = 0; round < 400; round++)
            Round();
        for (auto [d, point] : std::initializer_list<std::pair<VirtualDevice *, const char *>>{
                 {gen1, "power0"}, {mdns, "relay0_state"}, {gen2, "temperature0"}, {dig, "relay0_state"}, {bas, "relay0_state"}})
            UdpTest_WriteAll(out, std::string("POINT ") + JSON_getString(d->document, "name", "", nullptr) + " " + point + " " +
                                      Value(d, point) + " " + ShellyDevice_Of(d)->address + "\n");
        // Commands on a change only.
        for (auto [d, point, value] : std::initializer_list<std::tuple<VirtualDevice *, const char *, const char *>>{
                 {gen1, "relay1", "BOOL(True)"}, {gen2, "switch0", "BOOL(True)"}, {dig, "relay0", "BOOL(True)"}, {bas, "relay0", "BOOL(True)"}}) {
            VirtualPoint *p = nullptr;
            ComValue v{};
            (void)ComValue_Parse(value, &v);
            // A missing point is passed over here and shows up in the parent as a request that was
            // never counted.
            if (VirtualDevice_GetPoint(d, point, &p) == 0)
                (void)VirtualPoint_ReceivedValue(p, &v);
        }
        // Gives the commands time to go out and the new states time to come back before they are
        // read below.
        for (int round = 0; round < 400; round++)
            Round();
        // Only the two Python peers are asked for their new state. The lighttpd devices serve
        // fixed files that always say "on", so their commands are checked in the access logs
        // instead.
        UdpTest_WriteAll(out, "POINT gen1 relay1_state " + Value(gen1, "relay1_state") + "\nPOINT gen2 switch0_state " +
                                  Value(gen2, "switch0_state") + "\nEND\n");
        return 0;
    }
};

// The steps build on each other: addresses, then servers that bind them, then proof that all of
// them accept, and only then the unit.
TEST_F(ShellyNetnsTest, FindsPollsAndCommandsRealDevices)
{
    std::string out;
    for (const char *address : {"10.200.1.3/24", "10.200.1.4/24", "10.200.1.5/24", "10.200.2.3/24"})
        ASSERT_EQ(0, UdpTest_IpIn(ns.b, {"addr", "add", address, "dev", ns.vethB}, &out)) << out;
    // Each device argument is address, generation and MAC. The MACs must match those in Unit::Run
    // and in the expected results.
    ASSERT_TRUE(UdpTest_Start(&devices,
                              {UdpTest_Ip(), "netns", "exec", ns.b, VESK_PYTHON, kPeer, "60", "10.200.1.2,1,A8032AB12345",
                               "10.200.1.3,2,C8C9A3000001", "10.200.2.3,1,E8DB84C8C9A3"},
                              Test_TempDir() + "/shelly-peer.log"));
    ASSERT_TRUE(UdpTest_WaitLine(&devices, "READY", 15000, nullptr))
        << Test_ReadFile(Test_TempDir() + "/shelly-peer.log");
    ASSERT_TRUE(UdpTest_Start(&zeroconf,
                              {UdpTest_Ip(), "netns", "exec", ns.b, VESK_PYTHON, kZeroconf, "--address", "10.200.2.3",
                               "--goodbye-file", Test_TempDir() + "/never", "--timeout", "60"},
                              Test_TempDir() + "/zeroconf.log"));
    ASSERT_TRUE(UdpTest_WaitLine(&zeroconf, "READY", 15000, nullptr)) << Test_ReadFile(Test_TempDir() + "/zeroconf.log");
    ASSERT_TRUE(StartLighttpd(&digest, "10.200.1.4", "digest", "5CCF7F000004"));
    ASSERT_TRUE(StartLighttpd(&basic, "10.200.1.5", "basic", "5CCF7F000005"));
    // A probe sent before a server listens would find nothing and could drop that device from the
    // results compared below.
    for (const char *address : {"10.200.1.2", "10.200.1.3", "10.200.2.3", "10.200.1.4", "10.200.1.5"})
        ASSERT_TRUE(Accepting(address)) << address;

    ShellyService *service = s;
    ASSERT_TRUE(UdpTest_Fork(&unit, ns.a, [service](int fd) { return Unit{service, fd}.Run(); }));
    // Real time, unlike the unit's clock. At most 6800 rounds wait about 1 ms each, roughly 7 s,
    // so the limit leaves wide room for slow machines.
    ASSERT_TRUE(UdpTest_WaitExit(&unit, 120000)) << unit.output;
    ASSERT_EQ(0, unit.status) << unit.output;
    ASSERT_NE(std::string::npos, unit.output.find("MDNS open")) << unit.output;
    ASSERT_NE(std::string::npos, unit.output.find("SCANNED\n")) << unit.output;

    // Every device was identified once, the mDNS one outside the sweep too.
    std::vector<std::string> results = UdpTest_Lines(&unit, "RESULT ");
    // Devices answer in no fixed order, so the lines are sorted first. Comparing the whole vector
    // also catches a device reported twice.
    std::sort(results.begin(), results.end());
    EXPECT_EQ((std::vector<std::string>{"5CCF7F000004 10.200.1.4 SHSW-1 shelly_1 auth",
                                        "5CCF7F000005 10.200.1.5 SHSW-1 shelly_1 auth",
                                        "A8032AB12345 10.200.1.2 SHSW-25 shelly_25 open",
                                        "C8C9A3000001 10.200.1.3 Plus1PM shelly_plus1pm open",
                                        "E8DB84C8C9A3 10.200.2.3 SHSW-25 shelly_25 open"}),
              results)
        << unit.output;

    // Polls reached every device, through Digest and Basic where asked.
    std::vector<std::string> points = UdpTest_Lines(&unit, "POINT ");
    // Not sorted, because Run writes these lines in a fixed order. The last two come from after
    // the commands and carry no address.
    EXPECT_EQ((std::vector<std::string>{"gen1 power0 FLOAT(12.50) 10.200.1.2", "mdns relay0_state BOOL(False) 10.200.2.3",
                                        "gen2 temperature0 FLOAT(41.50) 10.200.1.3",
                                        "digest relay0_state BOOL(True) 10.200.1.4",
                                        "basic relay0_state BOOL(True) 10.200.1.5", "gen1 relay1_state BOOL(True)",
                                        "gen2 switch0_state BOOL(True)"}),
              points)
        << unit.output;

    // Commands went out once each, and never the seed values.
    UdpTest_WaitLines(&devices, "REQ ", 1, 100);
    std::vector<std::string> reqs = UdpTest_Lines(&devices, "REQ ");
    // Counts exact matches, so a command with another channel or parameter is not mistaken for the
    // expected one.
    auto count = [&](const std::string &r) { return std::count(reqs.begin(), reqs.end(), r); };
    EXPECT_EQ(1, count("10.200.1.2 /relay/1?turn=on")) << devices.output;
    EXPECT_EQ(1, count("10.200.1.3 /rpc/Switch.Set?id=0&on=true")) << devices.output;
    for (const std::string &r : reqs)
        EXPECT_EQ(std::string::npos, r.find("turn=off")) << r;
    // AccessLog ends the server, so this has to wait until the unit has exited.
    for (auto [p, method] : {std::pair<UdpTestProcess *, std::string>{&digest, "digest"}, {&basic, "basic"}}) {
        SCOPED_TRACE(method);
        std::string log = AccessLog(p, method);
        // One matching line is enough, so a 401 logged earlier while the client learns the method
        // does no harm.
        EXPECT_NE(std::string::npos, log.find("admin GET /status HTTP/1.1 200")) << log;
        EXPECT_NE(std::string::npos, log.find("admin GET /relay/0?turn=on HTTP/1.1 200")) << log;
        EXPECT_EQ(std::string::npos, log.find("admin GET /shelly")) << log;  // the identity goes without the password
    }
}

}  // namespace
