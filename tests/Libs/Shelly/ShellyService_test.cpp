// Shelly discovery: the subnet plan, identities of both generations, one
// result per MAC, the shortest scan and the hand-over to the scan request,
// addresses named in a request, and the automatic scan while a device has no
// address. Requests are answered by the test; nothing leaves the process.

#include "tests/Libs/Shelly/ShellyTestFixture.h"

#include <set>

using namespace shellytest;
using vdtest::Dump;
using vdtest::Json;

namespace {

// The MAC is in lower case on purpose: results, lookups and the parser have to give it back as
// A8032AB12345.
const char kGen1[] = R"({"type":"SHSW-25","mac":"a8032ab12345","auth":false,"fw":"1.14"})";
const char kGen2[] =
    R"({"id":"shellyplus1pm-c8c9a3","mac":"C8C9A3000001","model":"SNSW-001P16EU","gen":2,"app":"Plus1PM","auth_en":true})";

class ShellyServiceTest : public ShellyFixture {
protected:
    // Runs a scan to its end, every probe failing, and gives the probed
    // addresses in order.
    std::vector<std::string> SweepAll()
    {
        // The scan request only starts the scan. Probes go out in the Work calls below, a limited
        // number at a time, so the addresses are gathered over several turns.
        uint8_t done = 0;
        jansson_free(Scan("{}", &done));
        std::vector<std::string> probed;
        // The cap turns a scan that never ends into a failed check instead of a hang. With 24
        // probes open at once, 253 addresses need 11 turns, and the 25 s minimum needs about 25.
        for (int turn = 0; turn < 100 && s->scanning; turn++) {
            Work(1000);
            for (const SentRequest &r : Open("/shelly"))
                probed.push_back(r.url.substr(7, r.url.size() - 7 - 7));
            // Failing the open probes closes them, so the next turn does not list the same
            // addresses again, and makes room for more.
            Answer("/shelly", false);
        }
        EXPECT_FALSE(s->scanning);
        return probed;
    }
};

TEST_F(ShellyServiceTest, TheSubnetPlanCoversTheUnitsOwnPrivateNetworks)
{
    struct Row {
        const char *name;
        std::vector<PlatformIPv4Address> interfaces;
        size_t count;
        std::string first, last;
        std::string never;
    } rows[] = {
        {"a /24", {Iface("192.168.1.20", "255.255.255.0")}, 253, "192.168.1.1", "192.168.1.254", "192.168.1.20"},
        {"a /16 sweeps its own /24", {Iface("10.1.2.3", "255.255.0.0")}, 253, "10.1.2.1", "10.1.2.254", "10.1.2.3"},
        {"a /30 probes one host", {Iface("10.0.0.5", "255.255.255.252")}, 1, "10.0.0.6", "10.0.0.6", "10.0.0.5"},
        {"a /31 has no host", {Iface("10.0.0.4", "255.255.255.254")}, 0, "", "", ""},
        {"public, loopback and point-to-point addresses are skipped",
         {Iface("8.8.4.4", "255.255.255.0"), Iface("127.0.0.1", "255.0.0.0", true),
          Iface("10.9.9.1", "255.255.255.0", false, true), Iface("172.32.0.1", "255.255.255.0")},
         0, "", "", ""},
        {"172.16/12 is private, a prefix is swept once",
         {Iface("172.31.5.9", "255.255.255.0"), Iface("172.31.5.10", "255.255.255.0")}, 253, "172.31.5.1",
         "172.31.5.254", "172.31.5.9"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_Interfaces = r.interfaces;
        g_Sent.clear();
        std::vector<std::string> probed = SweepAll();
        // Has to stop the row on a mismatch, since front() and back() below are undefined on an
        // empty vector.
        ASSERT_EQ(r.count, probed.size());
        std::set<std::string> unique(probed.begin(), probed.end());
        EXPECT_EQ(probed.size(), unique.size());
        if (r.count > 0) {
            EXPECT_EQ(r.first, probed.front());
            EXPECT_EQ(r.last, probed.back());
            EXPECT_EQ(0u, unique.count(r.never));
        }
        // Without this request the next row's first Scan would be handed this finished scan
        // instead of starting its own.
        uint8_t done = 0;
        jansson_free(Scan("{}", &done));  // collects the finished scan
        EXPECT_EQ(1, done);
    }
}

TEST_F(ShellyServiceTest, IdentitiesBecomeOneResultPerMac)
{
    g_Interfaces = {Iface("192.168.1.20", "255.255.255.0")};
    uint8_t done = 0;
    jansson_free(Scan("{}", &done));
    EXPECT_EQ(0, done);
    Work();
    // 24 is the limit of probes open at once; the rest of the 253 addresses wait for a free place.
    ASSERT_EQ(24u, Open("/shelly").size());
    EXPECT_EQ(1, Answer("http://192.168.1.1/shelly", true, kGen1));
    EXPECT_EQ(1, Answer("http://192.168.1.2/shelly", true, kGen2));
    // This reply and the next are still accepted as completed requests, but neither may add a
    // result.
    EXPECT_EQ(1, Answer("http://192.168.1.3/shelly", true, "not json"));
    EXPECT_EQ(1, Answer("http://192.168.1.4/shelly", true, R"({"type":"SHSW-1"})"));  // no MAC
    // The same MAC as the first reply, in upper case and from another address. It has to update
    // that entry, not add a third.
    EXPECT_EQ(1, Answer("http://192.168.1.5/shelly", true, R"({"mac":"A8032AB12345","type":"SHSW-25"})"));

    // A request during a scan gives what has been found so far, with done still 0.
    json_t *results = Scan("{}", &done);
    EXPECT_EQ(0, done);
    ASSERT_EQ(2u, json_array_size(results));
    // The entry keeps its first place but has the newer address, .5. A reply without "gen" counts
    // as generation 1.
    EXPECT_EQ(R"({"app":"","auth":false,"gen":1,"image":"shelly_25","ip":"192.168.1.5","mac":"A8032AB12345","model":"SHSW-25","name":"Shelly 2.5","profile":"","type":"SHSW-25","vendor":"SHELLY"})",
              Dump(json_array_get(results, 0)));
    // For generation 2 the result's model is the reply's "app", the type stays empty, and auth
    // comes from "auth_en".
    EXPECT_EQ(R"({"app":"Plus1PM","auth":true,"gen":2,"image":"shelly_plus1pm","ip":"192.168.1.2","mac":"C8C9A3000001","model":"Plus1PM","name":"Shelly Plus 1PM","profile":"","type":"","vendor":"SHELLY"})",
              Dump(json_array_get(results, 1)));
    jansson_free(results);

    // Room for the longest dotted address, 15 characters, and its end.
    char ip[16];
    EXPECT_EQ(1, ShellyService_LookupIP("c8c9a3000001", ip, sizeof ip));
    EXPECT_STREQ("192.168.1.2", ip);
    EXPECT_EQ(0, ShellyService_LookupIP("C8C9A3000002", ip, sizeof ip));
    EXPECT_EQ(0, ShellyService_LookupIP("", ip, sizeof ip));
}

TEST_F(ShellyServiceTest, AScanLastsAtLeastItsTimeAndIsHandedOverOnce)
{
    // With a single host the sweep is over after one answer, so only the minimum time keeps the
    // scan running.
    g_Interfaces = {Iface("10.0.0.5", "255.255.255.252")};
    uint8_t done = 0;
    jansson_free(Scan("{}", &done));
    EXPECT_EQ(0, done);
    Work();
    EXPECT_EQ(1, Answer("10.0.0.6", true, kGen1));
    // The clock has not moved since the scan began, so this is 1 ms short of 25000, and the
    // Work(1) below reaches it exactly.
    Work(24999);
    EXPECT_TRUE(s->scanning);
    // Asking again during a scan neither ends it nor hands it over.
    jansson_free(Scan("{}", &done));
    EXPECT_EQ(0, done);
    Work(1);
    EXPECT_FALSE(s->scanning);
    // The finished scan is collected once, with its results ...
    json_t *results = Scan(R"({"ips": ["10.0.0.6"]})", &done);
    EXPECT_EQ(1, done);
    EXPECT_EQ(1u, json_array_size(results));
    jansson_free(results);
    // ... an address named by that request is not probed by it ...
    Work(1000);
    EXPECT_TRUE(Open().empty());
    // ... and the next request starts a fresh scan, with the results emptied.
    results = Scan("{}", &done);
    EXPECT_EQ(0, done);
    EXPECT_EQ(0u, json_array_size(results));
    jansson_free(results);
    EXPECT_TRUE(s->scanning);
}

TEST_F(ShellyServiceTest, AddressesOfARequestAreProbedFirstWhenTheyAreTheUnitsOwn)
{
    g_Interfaces = {Iface("192.168.7.10", "255.255.255.0"), Iface("10.20.0.1", "255.255.0.0")};
    uint8_t done = 0;
    jansson_free(Scan(R"({"ips": ["10.20.30.40", "10.20.30.40", "8.8.8.8", "192.168.8.1", "192.168.7.10",
                                  "192.168.7.255", "192.168.7.77/x?y", "192.168.7.78\r\nHost: a", "", 5,
                                  "localhost", "192.168.7.200"]})",
                      &done));
    Work();
    std::vector<SentRequest> sent = Open("/shelly");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ("http://10.20.30.40/shelly", sent[0].url);
    EXPECT_EQ("http://192.168.7.200/shelly", sent[1].url);
    // The 24 places hold the two named addresses and the first 22 of the sweep, which starts with
    // the first interface, so nothing from 10.20.0.x is open yet.
    for (size_t i = 2; i < sent.size(); i++)
        EXPECT_EQ(0u, sent[i].url.rfind("http://192.168.7.", 0)) << sent[i].url;  // the sweep
    for (const SentRequest &r : g_Sent) {
        EXPECT_EQ(std::string::npos, r.url.find("8.8.8.8"));
        EXPECT_EQ(std::string::npos, r.url.find("192.168.8."));
        EXPECT_EQ(std::string::npos, r.url.find("?y"));
        EXPECT_EQ(std::string::npos, r.url.find("Host"));
    }
    EXPECT_EQ(1, ShellyService_IsOwnSubnetAddress("10.20.255.1"));
    EXPECT_EQ(0, ShellyService_IsOwnSubnetAddress("10.21.0.1"));
}

TEST_F(ShellyServiceTest, MdnsNamesWithShellyBecomeTargets)
{
    // Only the printer has "shelly" in neither name. The third entry's host is written with a
    // capital S, and its instance name has the word in the service type.
    AddMdns("shellyplug-s-C8C9A3._http._tcp.local", "shellyplug-s-C8C9A3.local", "192.168.1.50");
    AddMdns("printer._http._tcp.local", "printer.local", "192.168.1.51");
    AddMdns("living room._shelly._tcp.local", "ShellyPlus1-AABBCC.local", "192.168.1.52");
    uint8_t done = 0;
    jansson_free(Scan("{}", &done));
    Work();
    std::vector<SentRequest> sent = Open("/shelly");
    ASSERT_EQ(2u, sent.size());  // no subnet to sweep
    EXPECT_EQ("http://192.168.1.50/shelly", sent[0].url);
    EXPECT_EQ("http://192.168.1.52/shelly", sent[1].url);
}

TEST_F(ShellyServiceTest, ADeviceWithoutAddressStartsAScanAtMostEveryFiveMinutes)
{
    g_Interfaces = {Iface("10.0.0.5", "255.255.255.252")};
    EXPECT_EQ(1, Work());  // no device, no scan: the task may rest
    ASSERT_NE(nullptr, VirtualManager_GetModel("SHELLY"));
    json_t *doc = Json(R"({"name": "plug", "model": "SHELLY", "data": {"mac": "A8032AB12345", "type": "SHSW-1"}})");
    VirtualDevice *d = nullptr;
    ASSERT_EQ(0, VirtualManager_CreateDevice("SHELLY", doc, &d));
    jansson_free(doc);
    EXPECT_EQ(0, Work());
    EXPECT_TRUE(s->scanning);
    EXPECT_TRUE(s->automatic);
    // The step before only started the scan; this one sends the probe.
    Work();
    EXPECT_EQ(1u, Open("10.0.0.6/shelly").size());
    Answer("10.0.0.6/shelly", false);
    Work(25000);
    EXPECT_FALSE(s->scanning);
    EXPECT_FALSE(s->finished);  // nobody asked for it
    // 25000 and 274000 make 299000 ms since the first scan began. The next 1000 reach 300000, five
    // minutes counted from start to start.
    Work(274000);
    EXPECT_FALSE(s->scanning);
    Work(1000);
    EXPECT_TRUE(s->scanning);
    Work();
    // A found address ends the need.
    Answer("10.0.0.6/shelly", true, kGen1);
    Work(25000);
    EXPECT_EQ(1u, Open("http://10.0.0.6/status").size());  // the device polls its new address
    char ip[16];
    EXPECT_EQ(1, ShellyService_LookupIP("A8032AB12345", ip, sizeof ip));
    EXPECT_FALSE(ShellyDevice_IsUnresolved(ShellyDevice_Of(d)));
}

// The parser needs no service, so no fixture is used. The same struct is filled again and again
// without clearing.
TEST(ShellyIdentity, RepliesOfBothGenerations)
{
    ShellyIdentity id;
    ASSERT_EQ(0, ShellyIdentity_Parse(kGen1, &id));
    EXPECT_EQ(1, id.gen);
    EXPECT_STREQ("SHSW-25", id.type);
    EXPECT_STREQ("A8032AB12345", id.mac);
    EXPECT_EQ(0, id.auth);
    ASSERT_EQ(0, ShellyIdentity_Parse(kGen2, &id));
    EXPECT_EQ(2, id.gen);
    EXPECT_STREQ("Plus1PM", id.app);
    EXPECT_STREQ("SNSW-001P16EU", id.model);
    EXPECT_EQ(1, id.auth);
    // Values that are too long are cut, not refused: the 16 digits of the MAC to 12, and the 40
    // characters of the type to 31.
    ASSERT_EQ(0, ShellyIdentity_Parse(R"({"mac":"0123456789ABCDEF","type":"0123456789012345678901234567890123456789"})", &id));
    EXPECT_STREQ("0123456789AB", id.mac);
    EXPECT_EQ(31u, strlen(id.type));
    // Text that is not JSON, JSON that is not an object and a null pointer all fail alike.
    EXPECT_EQ(-1, ShellyIdentity_Parse("<html>", &id));
    EXPECT_EQ(-1, ShellyIdentity_Parse("[1]", &id));
    EXPECT_EQ(-1, ShellyIdentity_Parse(nullptr, &id));
}

}  // namespace
