// The mDNS browser's table, fed messages straight into its packet handler:
// messages written with our DNS_Builder and, as an independent writer, by
// dnspython (tests/peers/dns_wire.py). No socket is opened here; the browser
// on a network is in Vesk_MDNS_Browser_netns_test.cpp.
#include "Libs/UDP/Vesk_MDNS_Browser.h"

#include "Libs/UDP/Vesk_MDNS_Record.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Announce puts this address in each A record it writes, and the tests compare an entry's four
// bytes with it.
const uint8_t kAddr4[4] = {192, 168, 7, 21};
// The same address as fe80::211:22ff:fe33:4455 in the dnspython layout below, so both writers are
// checked against one array.
const uint8_t kAddr6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

// A response built with our writer; each Add* returns the builder result.
struct Message {
    // The builder writes into this vector's memory through the pointer taken in the constructor,
    // so the vector must not be resized or replaced while b is in use.
    Bytes buffer = Bytes(4096);
    DNS_Builder *b = new DNS_Builder;
    // The checks here and in the methods below are EXPECT_, because gtest's ASSERT_ can only
    // return from a void function. A failed append is therefore reported and the chain goes on.
    Message() { EXPECT_EQ(DNS_Builder_BeginResponse(b, buffer.data(), buffer.size(), 0), 0); }
    ~Message() { delete b; }
    Message &Ptr(const std::string &type, const std::string &instance, uint32_t ttl)
    {
        EXPECT_EQ(DNS_AppendPTR(b, type.c_str(), instance.c_str(), ttl, 0), 0);
        return *this;
    }
    Message &Srv(const std::string &instance, const std::string &host, uint16_t port, uint32_t ttl)
    {
        EXPECT_EQ(DNS_AppendSRV(b, instance.c_str(), 0, 0, port, host.c_str(), ttl, 1), 0);
        return *this;
    }
    // The texts are taken by value so that the c_str() pointers collected below stay valid until
    // the append has run.
    Message &Txt(const std::string &instance, std::vector<std::string> texts, uint32_t ttl)
    {
        std::vector<const char *> list;
        for (const std::string &t : texts)
            list.push_back(t.c_str());
        EXPECT_EQ(DNS_AppendTXT(b, instance.c_str(), list.data(), (int)list.size(), ttl, 1), 0);
        return *this;
    }
    // The owner name is the host, not the instance. The browser links the address to an entry
    // through the SRV that names this host.
    Message &A(const std::string &host, const uint8_t *address, uint32_t ttl = 120)
    {
        EXPECT_EQ(DNS_AppendA(b, host.c_str(), address, ttl, 1), 0);
        return *this;
    }
    Message &Aaaa(const std::string &host, const uint8_t *address, uint32_t ttl = 120)
    {
        EXPECT_EQ(DNS_AppendAAAA(b, host.c_str(), address, ttl, 1), 0);
        return *this;
    }
    // Finishes the message and copies out just the bytes used of the 4096. If finishing fails, the
    // range collapses to an empty vector instead of running backwards from begin().
    Bytes Wire()
    {
        int n = DNS_Builder_Finish(b);
        EXPECT_GT(n, 0);
        return Bytes(buffer.begin(), buffer.begin() + (n > 0 ? n : 0));
    }
};

// Gives a distinct instance name per number, such as dev3._http._tcp.local for 3 with the default
// type.
std::string Instance(int i, const std::string &type = "_http._tcp.local")
{
    return "dev" + std::to_string(i) + "." + type;
}

// A full announcement of one instance: PTR, SRV, TXT and an A record.
Bytes Announce(const std::string &type, const std::string &instance, const std::string &host, uint32_t ttl)
{
    // The handler counts three of these four records, PTR, SRV and TXT, which is why tests expect
    // 3 for a whole announcement. The A record keeps its own TTL of 120, even when ttl is 0 for a
    // goodbye.
    Message m;
    m.Ptr(type, instance, ttl).Srv(instance, host, 80, ttl).Txt(instance, {"id=" + host}, ttl).A(host, kAddr4);
    return m.Wire();
}

// Passes on the handler's result: how many PTR, SRV and TXT records were taken into the table.
// Address records are used but not counted.
int Take(Mdns_Browser *b, const Bytes &wire)
{
    return Mdns_Browser_HandleResponse(b, wire.data(), wire.size());
}

// Lists the names in index order, so a test can check which place an instance holds as well as
// whether it is there.
std::vector<std::string> Instances(const Mdns_Browser *b)
{
    std::vector<std::string> out;
    for (int i = 0; i < Mdns_Browser_Count(b); i++)
        out.push_back(Mdns_Browser_Get(b, i)->instance);
    return out;
}

// Gives each test an empty, closed browser whose clock stands at 1000, so an expected expiry reads
// as 1000 plus the TTL. TearDown checks that the test left no allocation and no socket behind.
class Vesk_MDNS_BrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Mdns_Browser_Init(&browser);
        // The tick must follow Init, which sets the time back to 0.
        Mdns_Browser_Tick(&browser, 1000);
        // The baseline of live allocations. TearDown compares against it, so whatever a test makes
        // the browser allocate has to be given back by then.
        live = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        // Switches the injected allocation failure off first. gtest runs TearDown even when an
        // ASSERT_ ended the test early, and the setting is global, so it would otherwise reach the
        // next test.
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, live);
        EXPECT_EQ(browser.socket4, -1);
        EXPECT_EQ(browser.socket6, -1);
    }
    Mdns_Browser browser;
    int32_t live = 0;
};

// ---- taking announcements ---------------------------------------------------------------------

TEST_F(Vesk_MDNS_BrowserTest, InitLeavesAnEmptyClosedBrowser)
{
    Mdns_Browser b;
    // Fills the struct with a non-zero pattern so that a field Init forgot would show up. Fresh
    // memory that happened to be zero could hide it.
    memset(&b, 0x5a, sizeof b);
    Mdns_Browser_Init(&b);
    EXPECT_EQ(b.socket4, -1);
    EXPECT_EQ(b.socket6, -1);
    EXPECT_EQ(b.open, 0);
    EXPECT_EQ(b.now, 0u);
    EXPECT_EQ(Mdns_Browser_Count(&b), 0);
    EXPECT_EQ(Mdns_Browser_Get(&b, 0), nullptr);
    Mdns_Browser_Init(nullptr);
    // Closing is allowed on a browser that was never opened, and again on one already closed.
    Mdns_Browser_CloseSocket(&b);
    Mdns_Browser_CloseSocket(&b);
    EXPECT_EQ(b.open, 0);
}

TEST_F(Vesk_MDNS_BrowserTest, AnnouncementFillsOneEntry)
{
    Message m;
    // The host is spelled in three ways: the SRV has one, the A and AAAA records have others. Both
    // addresses must still reach the entry, so host names are compared without regard to case.
    m.Ptr("_http._tcp.local", "shellyplug-s-C8C9A3._http._tcp.local", 4500)
        .Srv("shellyplug-s-C8C9A3._http._tcp.local", "shellyplug-s-C8C9A3.local", 80, 120)
        .Txt("shellyplug-s-C8C9A3._http._tcp.local", {"gen=1", "id=shellyplug-s-C8C9A3"}, 4500)
        .A("ShellyPlug-S-C8C9A3.local", kAddr4)
        .Aaaa("shellyplug-s-c8c9a3.local", kAddr6);
    // PTR, SRV and TXT count; the two addresses do not.
    EXPECT_EQ(Take(&browser, m.Wire()), 3);

    ASSERT_EQ(Mdns_Browser_Count(&browser), 1);
    const Mdns_Browser_Entry *e = Mdns_Browser_Get(&browser, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->instance, "shellyplug-s-C8C9A3._http._tcp.local");
    // The entry keeps the spelling of the SRV, not that of the address records.
    EXPECT_STREQ(e->host, "shellyplug-s-C8C9A3.local");
    EXPECT_EQ(e->port, 80);
    EXPECT_EQ(e->hasIPv4, 1);
    EXPECT_EQ(memcmp(e->ipv4, kAddr4, 4), 0);
    EXPECT_EQ(e->hasIPv6, 1);
    EXPECT_EQ(memcmp(e->ipv6, kAddr6, 16), 0);
    // TXT data is kept in wire form, each string behind its length byte: gen=1 has 5 characters,
    // and id=shellyplug-s-C8C9A3 has 22, which is 0x16.
    EXPECT_EQ(std::string((const char *)e->txt, e->txtLength), std::string("\x05gen=1\x16id=shellyplug-s-C8C9A3"));
    // The SRV alone would give 1120; the PTR and TXT with TTL 4500 raise it to 5500.
    EXPECT_EQ(e->expires, 1000u + 4500u);  // the latest of its records

    EXPECT_EQ(Mdns_Browser_FindByHost(&browser, "SHELLYPLUG-S-c8c9a3.LOCAL"), e);
    EXPECT_EQ(Mdns_Browser_FindByHost(&browser, "other.local"), nullptr);
    // An entry without an SRV has an empty host, as TxtIsCutTo256Bytes shows, but an empty search
    // still finds nothing.
    EXPECT_EQ(Mdns_Browser_FindByHost(&browser, ""), nullptr);
    EXPECT_EQ(Mdns_Browser_Get(&browser, 1), nullptr);
    EXPECT_EQ(Mdns_Browser_Get(&browser, -1), nullptr);
}

TEST_F(Vesk_MDNS_BrowserTest, MessageFromAnIndependentWriterIsTaken)
{
    if (!Test_PythonHas("dns.message"))
        TEST_PEER_MISSING() << "dnspython is missing (Debian package python3-dnspython)";
    // dnspython compresses every name against the earlier ones; the records
    // come in the answer and the additional sections, a question is skipped.
    const std::string layout = R"({"id": 0, "response": true,
      "questions": [{"name": "_shelly._tcp.local.", "type": 12}],
      "records": [
        {"section": "an", "name": "_shelly._tcp.local.", "type": 12, "ttl": 120, "data": "shelly1-AB12._shelly._tcp.local."},
        {"section": "ar", "name": "shelly1-AB12._shelly._tcp.local.", "type": 33, "ttl": 120, "flush": true, "data": "0 0 8080 shelly1-AB12.local."},
        {"section": "ar", "name": "shelly1-AB12._shelly._tcp.local.", "type": 16, "ttl": 120, "flush": true, "data": "\"gen=2\" \"app=Plus1\""},
        {"section": "ar", "name": "shelly1-AB12.local.", "type": 1, "ttl": 120, "flush": true, "data": "10.1.2.3"},
        {"section": "ar", "name": "shelly1-AB12.local.", "type": 28, "ttl": 120, "flush": true, "data": "fe80::211:22ff:fe33:4455"}]})";
    const std::string script = std::string(VESK_SOURCE_DIR) + "/tests/peers/dns_wire.py";
    // Runs the script through runpy as if started from the command line with the argument build.
    // The layout goes in as input and the message comes back as hex text.
    std::string hex = Test_RunPython("import runpy, sys\nsys.argv = ['" + script + "', 'build']\nrunpy.run_path('" +
                                         script + "', run_name='__main__')\n",
                                     layout);
    // The printed line ends in a newline, which is not part of the hex digits.
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    Bytes wire = Test_FromHex(hex);
    // A DNS header alone is 12 bytes, so anything longer holds at least part of a question or
    // record. On failure the raw output is shown, which helps when the script printed an error
    // instead.
    ASSERT_GT(wire.size(), 12u) << hex;

    EXPECT_EQ(Take(&browser, wire), 3);
    const Mdns_Browser_Entry *e = Mdns_Browser_FindByHost(&browser, "shelly1-AB12.local");
    ASSERT_NE(e, nullptr);
    // The layout writes names with a closing dot; the entry holds them without it.
    EXPECT_STREQ(e->instance, "shelly1-AB12._shelly._tcp.local");
    EXPECT_EQ(e->port, 8080);
    const uint8_t a[4] = {10, 1, 2, 3};
    EXPECT_EQ(e->hasIPv4, 1);
    EXPECT_EQ(memcmp(e->ipv4, a, 4), 0);
    EXPECT_EQ(e->hasIPv6, 1);
    EXPECT_EQ(memcmp(e->ipv6, kAddr6, 16), 0);
    // The literal is split after \x09 because a hex escape takes in every hex digit that follows,
    // and the a of app is one.
    EXPECT_EQ(std::string((const char *)e->txt, e->txtLength), std::string("\x05gen=2\x09" "app=Plus1"));
}

TEST_F(Vesk_MDNS_BrowserTest, AddressesComeOnlyWithTheSrvOfTheSameMessage)
{
    Message first;
    first.Ptr("_http._tcp.local", Instance(1), 120).Srv(Instance(1), "dev1.local", 80, 120);
    // PTR and SRV count, and the entry now knows its host but has no address.
    EXPECT_EQ(Take(&browser, first.Wire()), 2);
    Message later;
    later.A("dev1.local", kAddr4).Aaaa("dev1.local", kAddr6);
    // The host is already in the table, yet nothing is taken: an address is only matched with SRV
    // records of its own message.
    EXPECT_EQ(Take(&browser, later.Wire()), 0);
    const Mdns_Browser_Entry *e = Mdns_Browser_Get(&browser, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hasIPv4, 0);
    EXPECT_EQ(e->hasIPv6, 0);

    // An A record ahead of its SRV in one message still counts.
    Message both;
    both.A("dev1.local", kAddr4).Srv(Instance(1), "dev1.local", 80, 120);
    // Only the SRV counts. Since the A record comes first, addresses cannot be matched in a single
    // pass that looks only at SRVs already read.
    EXPECT_EQ(Take(&browser, both.Wire()), 1);
    // The pointer from before is used again: an update of a known instance changes its entry in
    // place.
    EXPECT_EQ(e->hasIPv4, 1);
    // The AAAA of the earlier message was not kept for later, so the entry still has no IPv6
    // address.
    EXPECT_EQ(e->hasIPv6, 0);
}

TEST_F(Vesk_MDNS_BrowserTest, TxtIsCutTo256Bytes)
{
    Message m;
    m.Txt(Instance(1), {std::string(200, 'a'), std::string(200, 'b')}, 120);
    // A TXT record alone is enough to make an entry.
    EXPECT_EQ(Take(&browser, m.Wire()), 1);
    const Mdns_Browser_Entry *e = Mdns_Browser_Get(&browser, 0);
    ASSERT_NE(e, nullptr);
    // The two strings take 2 x (1 + 200) = 402 bytes on the wire, and the first 256 are kept.
    EXPECT_EQ(e->txtLength, 256u);
    EXPECT_EQ(e->txt[0], 200);
    // The second string's length byte still says 200, but only 54 of its bytes (202 to 255) are
    // left. Whoever walks the strings must stop at txtLength and not trust the length bytes alone.
    EXPECT_EQ(e->txt[201], 200);
    EXPECT_EQ(e->txt[255], 'b');
    // No SRV was seen, so the host is the empty string.
    EXPECT_EQ(e->host[0], 0);
}

// ---- expiry ------------------------------------------------------------------------------------------

TEST_F(Vesk_MDNS_BrowserTest, ExpiryIsRaisedNeverLoweredAndTickFreesAtExactlyExpires)
{
    Message m1;
    m1.Ptr("_http._tcp.local", Instance(1), 300);
    EXPECT_EQ(Take(&browser, m1.Wire()), 1);
    Message m2;
    m2.Ptr("_http._tcp.local", Instance(1), 10).Ptr("_http._tcp.local", Instance(2), 20);
    EXPECT_EQ(Take(&browser, m2.Wire()), 2);
    ASSERT_EQ(Mdns_Browser_Count(&browser), 2);
    // The second PTR alone would give 1010; the entry keeps the later 1300.
    EXPECT_EQ(Mdns_Browser_Get(&browser, 0)->expires, 1300u);
    EXPECT_EQ(Mdns_Browser_Get(&browser, 1)->expires, 1020u);

    // An entry lives while now is below expires: the one expiring at 1020 is still there at 1019
    // and gone at 1020.
    Mdns_Browser_Tick(&browser, 1019);
    EXPECT_EQ(Mdns_Browser_Count(&browser), 2);
    Mdns_Browser_Tick(&browser, 1020);
    EXPECT_EQ(Instances(&browser), std::vector<std::string>{Instance(1)});
    // Removing an entry leaves no gap; valid indexes run from 0 to the count less one.
    EXPECT_EQ(Mdns_Browser_Get(&browser, 1), nullptr);
    Mdns_Browser_Tick(&browser, 1300);
    EXPECT_EQ(Mdns_Browser_Count(&browser), 0);
}

TEST_F(Vesk_MDNS_BrowserTest, ExpiryThatWouldOverflowStaysAtTheLargestValue)
{
    // With the clock 5 below the maximum, adding 100 would wrap round to 94, and the next tick
    // would drop the entry as long expired.
    Mdns_Browser_Tick(&browser, UINT32_MAX - 5);
    Message m;
    m.Ptr("_http._tcp.local", Instance(1), 100);
    EXPECT_EQ(Take(&browser, m.Wire()), 1);
    EXPECT_EQ(Mdns_Browser_Get(&browser, 0)->expires, UINT32_MAX);

    // At time 0 an entry still gets a non-zero expiry.
    Mdns_Browser_Init(&browser);
    Message g;
    g.Ptr("_http._tcp.local", Instance(2), 1);
    EXPECT_EQ(Take(&browser, g.Wire()), 1);
    EXPECT_EQ(Mdns_Browser_Get(&browser, 0)->expires, 1u);
}

TEST_F(Vesk_MDNS_BrowserTest, GoodbyeDropsTheInstanceOneSecondLater)
{
    EXPECT_EQ(Take(&browser, Announce("_http._tcp.local", Instance(1), "dev1.local", 4500)), 3);
    EXPECT_EQ(Take(&browser, Announce("_http._tcp.local", Instance(2), "dev2.local", 4500)), 3);

    // What a responder sends when a service goes away: all its records with TTL 0.
    EXPECT_EQ(Take(&browser, Announce("_http._tcp.local", Instance(1), "dev1.local", 0)), 1);
    // Here the expiry does go down, from 5500 to 1001. A TTL of 0 is the exception to the rule
    // that a later record never shortens an entry's life.
    EXPECT_EQ(Mdns_Browser_FindByHost(&browser, "dev1.local")->expires, 1001u);
    Mdns_Browser_Tick(&browser, 1001);
    EXPECT_EQ(Instances(&browser), std::vector<std::string>{Instance(2)});

    // A goodbye of an instance never seen makes no entry.
    EXPECT_EQ(Take(&browser, Announce("_http._tcp.local", Instance(3), "dev3.local", 0)), 0);
    EXPECT_EQ(Mdns_Browser_Count(&browser), 1);

    // Announced again within the second, the instance stays.
    EXPECT_EQ(Take(&browser, Announce("_http._tcp.local", Instance(2), "dev2.local", 0)), 1);
    // The clock is now 1001, so the goodbye set 1002 and this announcement raises it to 1121. The
    // tick to 1010 lies between the two and tells them apart.
    EXPECT_EQ(Take(&browser, Announce("_http._tcp.local", Instance(2), "dev2.local", 120)), 3);
    Mdns_Browser_Tick(&browser, 1010);
    EXPECT_EQ(Instances(&browser), std::vector<std::string>{Instance(2)});
}

// ---- a full table ---------------------------------------------------------------------------------

TEST_F(Vesk_MDNS_BrowserTest, SeventeenthInstanceReplacesTheOneClosestToExpiry)
{
    for (int i = 0; i < 16; i++) {
        Message m;
        // Number 5 expires at 1050 and the others between 1100 and 1115. The shortest life sits in
        // the middle, so replacing simply the first or the last place would fail the test.
        m.Ptr("_http._tcp.local", Instance(i), i == 5 ? 50 : 100 + (uint32_t)i);
        ASSERT_EQ(Take(&browser, m.Wire()), 1);
    }
    ASSERT_EQ(Mdns_Browser_Count(&browser), 16);
    // No type has been asked for in this test, so only the expiry decides which entry goes.
    EXPECT_EQ(Take(&browser, Announce("_http._tcp.local", Instance(16), "dev16.local", 120)), 3);
    EXPECT_EQ(Mdns_Browser_Count(&browser), 16);
    std::vector<std::string> names = Instances(&browser);
    EXPECT_EQ(names[5], Instance(16));  // in the place of the one that was to go first
    const Mdns_Browser_Entry *e = Mdns_Browser_Get(&browser, 5);
    EXPECT_STREQ(e->host, "dev16.local");
    EXPECT_EQ(e->expires, 1120u);
    EXPECT_EQ(e->hasIPv4, 1);
}

TEST_F(Vesk_MDNS_BrowserTest, OtherServiceTypesDoNotPushOutTheBrowsedOnes)
{
    // Asking for the types (closed: nothing goes out) marks them as wanted.
    EXPECT_EQ(Mdns_Browser_Query(&browser, "_shelly._tcp.local"), 0);
    // The closing dot is accepted here, and announcements under _http._tcp.local without it still
    // count as this type.
    EXPECT_EQ(Mdns_Browser_Query(&browser, "_http._tcp.local."), 0);
    EXPECT_EQ(browser.typeCount, 2);

    // The ten browsed entries expire at 1100 and the six printers at 5500. By expiry alone the
    // browsed ones would be pushed out first, so only the preference for asked types can keep
    // them.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(Take(&browser, Announce("_shelly._tcp.local", Instance(i, "_shelly._tcp.local"),
                                          "s" + std::to_string(i) + ".local", 100)),
                  3);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(Take(&browser, Announce("_printer._tcp.local", Instance(i, "_printer._tcp.local"),
                                          "p" + std::to_string(i) + ".local", 4500)),
                  3);
    ASSERT_EQ(Mdns_Browser_Count(&browser), 16);

    // A flood of other types only turns over the places of other types.
    for (int i = 0; i < 40; i++)
        Take(&browser, Announce("_airplay._tcp.local", Instance(i, "_airplay._tcp.local"), "x.local", 10));
    // Counts by the type suffix in the instance name, since it is the number of survivors that
    // matters and not their places.
    int shelly = 0;
    for (int i = 0; i < Mdns_Browser_Count(&browser); i++)
        shelly += strstr(Mdns_Browser_Get(&browser, i)->instance, "._shelly._tcp.local") != nullptr;
    EXPECT_EQ(shelly, 10);

    // A browsed type takes the place of another type first, even one that
    // lives longer than the browsed entries.
    EXPECT_EQ(Take(&browser, Announce("_http._tcp.local", "Plug._http._tcp.local", "plug.local", 120)), 3);
    EXPECT_NE(Mdns_Browser_FindByHost(&browser, "plug.local"), nullptr);
    shelly = 0;
    for (int i = 0; i < Mdns_Browser_Count(&browser); i++)
        shelly += strstr(Mdns_Browser_Get(&browser, i)->instance, "._shelly._tcp.local") != nullptr;
    EXPECT_EQ(shelly, 10);

    // With only browsed entries left to replace, another type is not taken.
    for (int i = 0; i < 5; i++)
        Take(&browser, Announce("_http._tcp.local", Instance(i), "h" + std::to_string(i) + ".local", 120));
    // Its TTL of 4500 outlives every entry in the table, but the type was not asked for. All its
    // records are refused, hence 0.
    EXPECT_EQ(Take(&browser, Announce("_ipp._tcp.local", "Printer._ipp._tcp.local", "ipp.local", 4500)), 0);
    EXPECT_EQ(Mdns_Browser_FindByHost(&browser, "ipp.local"), nullptr);
    EXPECT_EQ(Mdns_Browser_Count(&browser), 16);
}

// ---- bad input ------------------------------------------------------------------------------------------

TEST_F(Vesk_MDNS_BrowserTest, MalformedMessagesAreUsedUpToTheirFirstBadRecord)
{
    const Bytes good = Announce("_http._tcp.local", Instance(1), "dev1.local", 120);

    // One damaged message and the number of records that must be taken from it before the handler
    // stops.
    struct Case {
        const char *name;
        Bytes wire;
        int taken;
    };
    std::vector<Case> cases;

    // The header claims far more answers than the message holds.
    Bytes absurd = good;
    // Bytes 6 and 7 of a DNS header are the answer count, 10 and 11 the additional count. Both
    // become 65535, so the end of the data has to stop the handler, not the counters.
    absurd[6] = 0xff, absurd[7] = 0xff, absurd[10] = 0xff, absurd[11] = 0xff;
    cases.push_back({"absurd counts", absurd, 3});

    // A record whose name is a pointer to itself, after one good PTR.
    Message loop;
    loop.Ptr("_http._tcp.local", Instance(2), 120);
    Bytes looped = loop.Wire();
    // The offset where the bad record will start, needed to build a pointer to that very place.
    const size_t at = looped.size();
    // A name pointer is two bytes with the top two bits set and a 14-bit offset below. This one
    // leads to itself, so following it without a limit would never end. The rest is an ordinary
    // PTR whose data points to offset 12, the first name after the header.
    looped.insert(looped.end(), {(uint8_t)(0xC0 | (at >> 8)), (uint8_t)at, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, 12});
    // Raises the answer count from 1 to 2; otherwise the handler would finish before it reached
    // the added record.
    looped[7] = 2;
    cases.push_back({"compression loop", looped, 1});

    // The last record's data length runs past the message.
    Bytes past = good;
    // The A record ends the message with a 2-byte length and 4 address bytes, so the length's high
    // byte is 6 from the end. PTR, SRV and TXT come earlier and still count.
    past[past.size() - 6] = 0x40;  // the A record's data length 0x4004
    cases.push_back({"data past the end", past, 3});

    // Cut in the middle of the SRV record: only the PTR before it.
    Message cut;
    cut.Ptr("_http._tcp.local", Instance(3), 120).Srv(Instance(3), "dev3.local", 80, 120);
    Bytes cutWire = cut.Wire();
    // The header still promises two records and the SRV's length still covers the 4 bytes that are
    // gone.
    cutWire.resize(cutWire.size() - 4);
    cases.push_back({"cut SRV", cutWire, 1});

    cases.push_back({"header only", Bytes(good.begin(), good.begin() + 12), 0});
    // Data too short for a header gives 0, as a message with nothing usable in it. The result -1
    // is for null pointers and a length of 0, checked at the end of this test.
    cases.push_back({"shorter than a header", Bytes(good.begin(), good.begin() + 11), 0});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, so an entry left by one message cannot affect the
        // next.
        Mdns_Browser_Init(&browser);
        Mdns_Browser_Tick(&browser, 1000);
        // A copy of just the message's size, so that the sanitizer sees any
        // read past it.
        std::vector<uint8_t> exact(c.wire);
        EXPECT_EQ(Mdns_Browser_HandleResponse(&browser, exact.data(), exact.size()), c.taken);
    }
    // The A record past the end gave no address.
    Mdns_Browser_Init(&browser);
    EXPECT_EQ(Take(&browser, past), 3);
    EXPECT_EQ(Mdns_Browser_Get(&browser, 0)->hasIPv4, 0);

    EXPECT_EQ(Mdns_Browser_HandleResponse(nullptr, good.data(), good.size()), -1);
    EXPECT_EQ(Mdns_Browser_HandleResponse(&browser, nullptr, 100), -1);
    EXPECT_EQ(Mdns_Browser_HandleResponse(&browser, good.data(), 0), -1);
}

TEST_F(Vesk_MDNS_BrowserTest, RandomBytesNeverReadOutside)
{
    // Announcements with every byte in turn changed, at the exact size.
    const Bytes good = Announce("_http._tcp.local", Instance(1), "dev1.local", 120);
    for (size_t i = 0; i < good.size(); i++) {
        // Four changes per byte: 0x00 ends a name or clears a field, 0xC0 turns a label length
        // into a compression pointer, 0xFF is the largest value, and the XOR flips the six low
        // bits that hold a label's length.
        for (uint8_t v : {(uint8_t)0x00, (uint8_t)0xC0, (uint8_t)0xFF, (uint8_t)(good[i] ^ 0x3F)}) {
            std::vector<uint8_t> wire(good);
            wire[i] = v;
            // The browser is not reset between messages, so damaged names pile up as new instances
            // and the replacing of entries is exercised too.
            int r = Mdns_Browser_HandleResponse(&browser, wire.data(), wire.size());
            // The input is never null or empty, so -1 must not appear, and the message has only
            // three records that can count.
            ASSERT_GE(r, 0);
            ASSERT_LE(r, 3);
        }
    }
    EXPECT_LE(Mdns_Browser_Count(&browser), MDNS_BROWSER_ENTRIES);
}

// ---- closed browser ------------------------------------------------------------------------------------

TEST_F(Vesk_MDNS_BrowserTest, ClosedBrowserAndBadArguments)
{
    EXPECT_EQ(Mdns_Browser_OpenSocket(nullptr), -1);
    EXPECT_EQ(Mdns_Browser_Poll(&browser), -1);
    EXPECT_EQ(Mdns_Browser_Poll(nullptr), -1);
    EXPECT_EQ(Mdns_Browser_Query(nullptr, "_http._tcp.local"), -1);
    EXPECT_EQ(Mdns_Browser_Query(&browser, nullptr), -1);
    // A closed browser sends nothing and reports 0 questions, but it does remember the type.
    EXPECT_EQ(Mdns_Browser_Query(&browser, "_http._tcp.local"), 0);
    // The first label has 71 characters and DNS allows 63. The next name has an empty label
    // between its two dots. Neither can be written as a question.
    EXPECT_EQ(Mdns_Browser_Query(&browser, ("_" + std::string(70, 'x') + "._tcp.local").c_str()), -2);
    EXPECT_EQ(Mdns_Browser_Query(&browser, "_http.._tcp.local"), -2);
    EXPECT_EQ(browser.typeCount, 1);  // names that could not be asked for are not remembered

    // Failures are injected at two different points of the query. Both must give -2, and the live
    // count in TearDown shows whether memory obtained before the failure was released.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Mdns_Browser_Query(&browser, "_shelly._tcp.local"), -2);
    g_WAllocator_Test.failIn = 1;
    EXPECT_EQ(Mdns_Browser_Query(&browser, "_shelly._tcp.local"), -2);
    g_WAllocator_Test.failIn = -1;

    EXPECT_EQ(Mdns_Browser_Count(nullptr), 0);
    EXPECT_EQ(Mdns_Browser_Get(nullptr, 0), nullptr);
    EXPECT_EQ(Mdns_Browser_FindByHost(&browser, nullptr), nullptr);
    Mdns_Browser_Tick(nullptr, 5);
}

TEST_F(Vesk_MDNS_BrowserTest, RememberedTypesKeepTheNewestFour)
{
    // The third name equals the first apart from case and the closing dot, so these six calls
    // bring five distinct types for four places.
    for (const char *t : {"_a._tcp.local", "_b._tcp.local", "_A._tcp.local.", "_c._tcp.local", "_d._tcp.local",
                          "_e._tcp.local"})
        EXPECT_EQ(Mdns_Browser_Query(&browser, t), 0);
    ASSERT_EQ(browser.typeCount, 4);
    // The repeat neither adds a type nor makes the old one newer. After a, b, c, d the arrival of
    // e drops a, leaving b first. Had the repeat moved a to the end, b would have been dropped
    // instead.
    EXPECT_STREQ(browser.types[0], "_b._tcp.local");
    EXPECT_STREQ(browser.types[3], "_e._tcp.local");
}

}  // namespace
