// Shelly devices: legs and points from the catalog, the address by MAC (mDNS
// with the MAC's last six characters, then the scan results, then the stored
// address), the stored "ip", identity checks, the failure threshold, control
// requests only on a real change, credentials only for a verified address,
// and replies that come back after the device went away.

#include "tests/Libs/Shelly/ShellyTestFixture.h"
#include "tests/support/TestSupport.h"

#include "Libs/VirtualDevice/VirtualPoint.h"

using namespace shellytest;
using vdtest::Json;
using vdtest::Val;

namespace {

// Name lookups use the last six characters, B12345, so host names in these tests have to end in
// them to belong to this device.
const char kMac[] = "A8032AB12345";
// A reply to /shelly that carries the MAC in kMac, which is what proves an address to be the
// device's own.
const char kIdentity[] = R"({"type":"SHSW-25","mac":"A8032AB12345","auth":true})";

// Adds device creation and single-request answers to the shared fixture. Requests are recorded in
// g_Sent and stay open until a test answers them, so each test decides when and how a reply
// arrives.
class ShellyDeviceTest : public ShellyFixture {
protected:
    // Both arguments are pasted into JSON text, so data must be a complete JSON object and name
    // must not contain quotes. A test that makes a second device passes another name.
    VirtualDevice *Make(const std::string &data, const char *name = "plug")
    {
        json_t *doc = Json(std::string(R"({"name": ")") + name + R"(", "model": "SHELLY", "data": )" + data + "}");
        VirtualDevice *d = nullptr;
        EXPECT_EQ(0, VirtualManager_CreateDevice("SHELLY", doc, &d));
        // The helper gives up its own reference here; the tests go on reading the device's
        // document through d->document.
        jansson_free(doc);
        return d;
    }
    // The discovery probes among the open requests.
    size_t Probes(const std::string &part) const
    {
        size_t n = 0;
        // quiet is added as 0 or 1, so the sum is the number of probes.
        for (const SentRequest &r : Open(part))
            n += r.quiet;
        return n;
    }
    // Answers the first open request whose URL contains the text.
    void AnswerOne(const std::string &part, bool ok, const std::string &body = "")
    {
        for (SentRequest &r : g_Sent) {
            if (r.open && r.url.find(part) != std::string::npos) {
                // The request is closed before its completion runs, and r is not used afterwards,
                // so a request recorded during the completion cannot disturb this loop.
                r.open = false;
                // The status is 200 even when ok is false; failure is expressed by ok alone.
                EXPECT_EQ(0, ShellyHttp_Complete(r.id, ok, 200, body.c_str()));
                return;
            }
        }
        ADD_FAILURE() << "no open request for " << part;
    }
    // Writes each point as name/direction, for example "relay0/0,relay0_state/1", so a single
    // comparison covers names, directions and order.
    static std::string PointNames(VirtualDevice *d)
    {
        std::string out;
        for (LinkedListNode *n = d->points.first; n; n = n->next) {
            auto *p = static_cast<VirtualPoint *>(n->item);
            out += Test_Cat({out.empty() ? "" : ",", p->name, "/", std::to_string(p->direction)});
        }
        return out;
    }
    // Delivers the value as if a connected source had sent it. Whether a request follows is
    // decided only in a later Work step.
    static void Offer(VirtualDevice *d, const char *point, const char *value)
    {
        ComValue v = Val(value);
        EXPECT_GE(VirtualPoint_ReceivedValue(Point(d, point), &v), 0);
    }
    static std::string Value(VirtualDevice *d, const char *point)
    {
        ComValue v{};
        VirtualPoint_PeekValue(Point(d, point), &v);
        return ComValue_ToString(&v);
    }
};

// A catalog point with both "out" and "in" becomes two device points, relay0 and relay0_state,
// while one with only "in" keeps its name. The four catalog points of the Shelly 2.5 therefore
// give six here.
TEST_F(ShellyDeviceTest, PointsComeFromTheMatchedCatalogEntry)
{
    // The MAC is given in lower case and expected in upper case below. No generation is given
    // either, and it is expected to come out as 1.
    VirtualDevice *d = Make(R"({"mac": "a8032ab12345", "type": "SHSW-25"})");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ("relay0/0,relay0_state/1,power0/1,relay1/0,relay1_state/1,power1/1", PointNames(d));
    EXPECT_STREQ("shelly_25", JSON_getString(json_object_get(d->document, "data"), "image", "", nullptr));
    ShellyDevice *sd = ShellyDevice_Of(d);
    ASSERT_NE(nullptr, sd);
    EXPECT_STREQ(kMac, sd->mac);
    EXPECT_EQ(1, sd->gen);
    // An unknown later model gets the generic switch.
    VirtualDevice *g = Make(R"({"mac": "C8C9A3000001", "gen": 3, "model": "S3XX-NEW"})", "other");
    EXPECT_EQ("switch0/0,switch0_state/1", PointNames(g));
    EXPECT_STREQ("shelly_generic", JSON_getString(json_object_get(g->document, "data"), "image", "", nullptr));
}

TEST_F(ShellyDeviceTest, TheAddressIsFoundByTheMacsLastSixCharacters)
{
    // The service name says nothing about the device; only the host name ends in b12345, in lower
    // case, so the comparison must ignore case.
    AddMdns("my plug._http._tcp.local", "shellyplug-b12345.local", "192.168.1.77");
    VirtualDevice *d = Make(R"({"mac": "A8032AB12345", "type": "SHSW-1"})");
    Work();
    ShellyDevice *sd = ShellyDevice_Of(d);
    EXPECT_STREQ("192.168.1.77", sd->address);
    // The address found has to reach both the document in memory and the saved file, so that it
    // can serve as the stored address later.
    EXPECT_STREQ("192.168.1.77", JSON_getString(json_object_get(d->document, "data"), "ip", "", nullptr));
    json_t *file = LoadFile("virtual/" + std::string(d->id.text) + ".SHELLY");
    EXPECT_STREQ("192.168.1.77", JSON_getString(json_object_get(file, "data"), "ip", "", nullptr));
    jansson_free(file);
    EXPECT_EQ(1u, Open("http://192.168.1.77/status").size());
    // The same address found again is not saved again.
    uint64_t saved = d->lastSaveTime;
    Answer("/status", true, R"({"relays":[{"ison":true}]})");
    Work(61000);
    EXPECT_EQ(saved, d->lastSaveTime);
    EXPECT_EQ("BOOL(True)", Value(d, "relay0_state"));
}

// An empty MAC must not count as a suffix of every host name. If it did, this device would adopt
// the announced Shelly and send it the configured password.
TEST_F(ShellyDeviceTest, ADeviceWithoutMacResolvesNothingByName)
{
    AddMdns("shelly1-a._shelly._tcp.local", "shelly1-a.local", "192.168.1.80");
    g_Interfaces = {Iface("10.0.0.5", "255.255.255.252")};
    VirtualDevice *d = Make(R"({"type": "SHSW-1", "auth_user": "admin", "auth_pass": "secret"})");
    Work();
    ShellyDevice *sd = ShellyDevice_Of(d);
    EXPECT_STREQ("", sd->address);
    EXPECT_TRUE(ShellyDevice_IsUnresolved(sd));
    // Looks through every recorded request, answered or not, so a request that was already closed
    // cannot slip by.
    for (const SentRequest &r : g_Sent) {
        EXPECT_EQ(std::string::npos, r.url.find("192.168.1.80")) << r.url;
        EXPECT_EQ("", r.password);
    }
    int warnings = 0;
    for (const std::string &line : g_TestLog_TagLines)
        warnings += line.find("mac= has no known IP (mDNS miss, no scan result)") != std::string::npos;
    // Exactly one line: the missing address has to be reported, but not repeatedly.
    EXPECT_EQ(1, warnings);
}

// Failures are counted per device and not per point: the relay and the power request share one
// counter, and the third failure marks the device unresolved.
TEST_F(ShellyDeviceTest, AStoredAddressIsPolledAtOnceAndFailuresCount)
{
    VirtualDevice *d = Make(R"({"mac": "A8032AB12345", "type": "SHSW-PM", "ip": "10.1.1.9"})");
    ShellyDevice *sd = ShellyDevice_Of(d);
    Work();
    EXPECT_EQ(1u, Open("http://10.1.1.9/shelly").size());
    EXPECT_EQ(2u, Open("http://10.1.1.9/status").size());  // relay0_state and power0
    for (int i = 0; i < 2; i++) {
        AnswerOne("/status", false);
        EXPECT_FALSE(ShellyDevice_IsUnresolved(sd));
    }
    // The loop used up both requests of the first step, so new polls are needed before a third one
    // can fail.
    Work(3000);
    AnswerOne("/status", false);
    EXPECT_EQ(3, sd->failures);
    EXPECT_TRUE(ShellyDevice_IsUnresolved(sd));
    EXPECT_EQ(0, sd->freshUntil);          // looked up again at the next step ...
    EXPECT_STREQ("10.1.1.9", sd->address);  // ... and kept while nothing better is known
    // A request to the kept address is still open. Its success ends the unresolved state without a
    // new lookup, and the one body serves both points, each reading its own path.
    Answer("/status", true, R"({"meters":[{"power":55.9}], "relays":[{"ison":false}]})");
    EXPECT_FALSE(ShellyDevice_IsUnresolved(sd));
    EXPECT_EQ("FLOAT(55.90)", Value(d, "power0"));
    // Another device at the address: it is dropped at once.
    Answer("/shelly", true, R"({"type":"SHSW-1","mac":"000000000001"})");
    EXPECT_STREQ("", sd->address);
    EXPECT_TRUE(ShellyDevice_IsUnresolved(sd));
}

// Follows one cover through its start value, a real change, text that needs encoding, an overlong
// command and a rebuild of its legs.
TEST_F(ShellyDeviceTest, ControlsAreSentOnlyOnARealChangeAndEncoded)
{
    VirtualDevice *d = Make(R"({"mac": "C8C9A3000001", "gen": 2, "model": "SNSW-002P16EU", "profile": "cover",
                                "ip": "10.1.1.9"})");
    for (int i = 0; i < 5; i++)
        Work(100);
    EXPECT_TRUE(Open("Cover.GoToPosition").empty());  // the seed value is no command
    Offer(d, "cover0_pos", "UI8(40)");
    Work(100);
    // Asserted because the next line indexes the first element.
    ASSERT_EQ(1u, Open("Cover.GoToPosition").size());
    EXPECT_EQ("http://10.1.1.9/rpc/Cover.GoToPosition?id=0&pos=40", Open("Cover.GoToPosition")[0].url);
    Answer("GoToPosition", true, "{}");
    for (int i = 0; i < 5; i++)
        Work(100);
    EXPECT_TRUE(Open("Cover.GoToPosition").empty());
    Offer(d, "cover0_cmd", "STRING(Open?id=1&x=2)");
    Work(100);
    // Status polls share the /rpc/Cover. prefix, so they are subtracted to leave only commands.
    ASSERT_EQ(1u, Open("/rpc/Cover.").size() - Open("GetStatus").size());
    bool found = false;
    for (const SentRequest &r : Open("/rpc/Cover.Open"))
        found = found || r.url == "http://10.1.1.9/rpc/Cover.Open%3Fid%3D1%26x%3D2?id=0";
    EXPECT_TRUE(found);
    // A command too long for a request is not sent cut short.
    Answer("/rpc/Cover.Open", true, "{}");
    // Each of the 128 slashes is encoded as the three characters %2F, which makes 384 characters
    // for the value alone.
    Offer(d, "cover0_cmd", ("STRING(" + std::string(128, '/') + ")").c_str());
    // Only requests recorded from here on are examined. Polls may be among them, but a %2F could
    // come only from the overlong command.
    size_t sentBefore = g_Sent.size();
    Work(100);
    for (size_t i = sentBefore; i < g_Sent.size(); i++)
        EXPECT_EQ(std::string::npos, g_Sent[i].url.find("%2F")) << g_Sent[i].url;
    // A commit rebuilds the legs; the value they start with is not sent again.
    json_t *data = json_deep_copy(json_object_get(d->document, "data"));
    ASSERT_EQ(0, VirtualDevice_SetData(d, data));
    jansson_free(data);
    ASSERT_EQ(0, VirtualDevice_CommitData(d));
    // Comparing counts before and after the steps limits the check to requests that the rebuild
    // itself would cause.
    size_t before = Open("GoToPosition").size();
    for (int i = 0; i < 5; i++)
        Work(100);
    EXPECT_EQ(before, Open("GoToPosition").size());
}

// At start a connected source pushes the value it starts with: that is no
// command either. Once the source computes one, the same value, it goes.
TEST_F(ShellyDeviceTest, ASourcesFirstValueIsSentOnlyOnceTheSourceComputedIt)
{
    VirtualDevice *d = Make(R"({"mac": "C8C9A3000001", "gen": 2, "model": "SNSW-002P16EU", "profile": "cover",
                                "ip": "10.1.1.9"})");
    test.Register();
    // The J delimiter is needed because the text contains )" after FLOAT(70.0, which would end a
    // plain raw string.
    VirtualDevice *source = MakeDevice(R"J({"name": "source", "data": {"points": [
        {"name": "Out", "direction": 1, "type": 10, "value": "FLOAT(70.0)"}]}})J");
    ASSERT_NE(nullptr, source);
    VirtualPoint *out = Point(source, "Out");
    ASSERT_EQ(0, VirtualPoint_Connect(out, (std::string(d->id.text) + ".cover0_pos").c_str()));
    // Both sides are stepped in turn: the source's output point has to push its value, and the
    // Shelly device has to process it.
    for (int i = 0; i < 30; i++) {
        Work(100);
        VirtualPoint_Work(out, Now());
    }
    // Shows that the connection works and that FLOAT(70.0) was converted to the target's type.
    // Without this, the missing request below could simply mean that nothing arrived.
    EXPECT_EQ("UI8(70)", std::string(ComValue_ToString(&Point(d, "cover0_pos")->received))) << "it arrived";
    EXPECT_TRUE(Open("Cover.GoToPosition").empty()) << "and was not sent";
    ComValue same = Val("FLOAT(70.0)");
    // The value is unchanged, yet setting it counts as computed by the source, and that is what
    // turns it into a command.
    ASSERT_EQ(1, VirtualPoint_SetValue(out, &same));
    for (int i = 0; i < 30 && Open("Cover.GoToPosition").empty(); i++) {
        Work(100);
        VirtualPoint_Work(out, Now());
    }
    ASSERT_EQ(1u, Open("Cover.GoToPosition").size());
    EXPECT_EQ("http://10.1.1.9/rpc/Cover.GoToPosition?id=0&pos=70", Open("Cover.GoToPosition")[0].url);
}

TEST_F(ShellyDeviceTest, CredentialsGoOnlyToAnAddressThatShowedTheDevicesMac)
{
    // A stored address is not proof enough: with credentials configured, polling waits until
    // /shelly has shown the right MAC, and that first request goes out without the password.
    Make(R"({"mac": "A8032AB12345", "type": "SHSW-25", "ip": "10.1.1.9",
                                "auth_user": "admin", "auth_pass": "s3cret"})");
    Work();
    ASSERT_EQ(1u, Open("/shelly").size());
    EXPECT_EQ("", Open("/shelly")[0].password);
    EXPECT_TRUE(Open("/status").empty());
    // Another device answers: nothing with the password goes there.
    Answer("/shelly", true, R"({"type":"SHSW-25","mac":"FFFFFFFFFFFF"})");
    Work(100);
    EXPECT_TRUE(Open("/status").empty());
    // The device's own address is checked at once and then polled with the credentials.
    AddMdns("shellyswitch25-B12345._http._tcp.local", "shellyswitch25-B12345.local", "10.1.1.10");
    Work(100);
    // Discovery may probe the same URL, so its quiet requests are subtracted and only the device's
    // own identity check is counted.
    ASSERT_EQ(1u, Open("http://10.1.1.10/shelly").size() - Probes("http://10.1.1.10/shelly"));
    EXPECT_TRUE(Open("/status").empty());
    Answer("http://10.1.1.10/shelly", true, kIdentity);
    Work(100);
    // Without this assertion the loop below could pass with no request to look at.
    ASSERT_FALSE(Open("http://10.1.1.10/status").empty());
    for (const SentRequest &r : Open("/status")) {
        EXPECT_EQ("admin", r.username);
        EXPECT_EQ("s3cret", r.password);
    }
    // The password must not appear in the captured log lines either.
    for (const std::string &line : g_TestLog_TagLines)
        EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
}

TEST_F(ShellyDeviceTest, RepliesAfterTheDeviceWentAwayAreDropped)
{
    VirtualDevice *d = Make(R"({"mac": "A8032AB12345", "type": "SHSW-25", "ip": "10.1.1.9"})");
    Work();
    ASSERT_FALSE(Open("/status").empty());
    // Copied before the destroy, because the ids are needed afterwards to play the late replies.
    std::vector<SentRequest> pending = Open();
    ShellyDevice *sd = ShellyDevice_Of(d);
    EXPECT_GT(ShellyHttp_Pending(sd), 0);
    ASSERT_EQ(0, Shelly_Destroy(nullptr, d->id.text));
    EXPECT_EQ(nullptr, d->modelObject);
    EXPECT_EQ(0, ShellyHttp_Pending(nullptr));
    // The device data is gone by now, so each late reply has to be refused with -1 instead of
    // reaching it, even though the body would be a valid status.
    for (const SentRequest &r : pending)
        EXPECT_EQ(-1, ShellyHttp_Complete(r.id, 1, 200, R"({"relays":[{"ison":true}]})"));
    // The virtual device itself still exists, and its id is read here, but it no longer has a
    // Shelly part, so a second destroy fails.
    EXPECT_EQ(-1, Shelly_Destroy(nullptr, d->id.text));
}

// Stopping the service unloads the catalog while the device stays. Its legs therefore must not
// depend on the old catalog's memory, and polling has to resume after the restart without creating
// the device again.
TEST_F(ShellyDeviceTest, LegsOutliveAStopOfTheService)
{
    VirtualDevice *d = Make(R"({"mac": "A8032AB12345", "type": "SHSW-25", "ip": "10.1.1.9"})");
    ASSERT_EQ(0, ShellyService_Stop(s));
    EXPECT_FALSE(ShellyDescriptor_IsLoaded());
    ASSERT_EQ(0, ShellyService_Start(s));
    Work();
    // One body answers the polls of both channels; the index in each path picks the element, so
    // power1 reads 2.5 and not 1.
    Answer("/status", true, R"({"relays":[{"ison":true},{"ison":false}], "meters":[{"power":1},{"power":2.5}]})");
    EXPECT_EQ("BOOL(True)", Value(d, "relay0_state"));
    EXPECT_EQ("FLOAT(2.50)", Value(d, "power1"));
}

}  // namespace
