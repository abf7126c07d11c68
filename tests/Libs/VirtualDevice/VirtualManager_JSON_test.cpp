// ctest-labels: unit
// The points API handler called as the session calls it: the point commands,
// the device methods with the model's slots, secrets that are set but never
// handed out, sensor names that could become paths, bad input, and the
// client's activity that lets point updates out for 15 s.

#include "Libs/VirtualDevice/VirtualManager_JSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/support/TestSupport.h"

using namespace vdtest;

namespace {

// Only the first id gets a device. The second is well formed but unknown to the manager, so it
// reaches the lookup and fails there, not in the parsing of the address.
const char kDev[] = "d0d0d0d0-0000-4000-8000-000000000001";
const char kOther[] = "d0d0d0d0-0000-4000-8000-000000000002";

// The answer the hook gives for scope 0; any other scope is refused. It outlives a test, so SetUp
// sets it back to 1.
int s_Allow = 1;
int Hook(const ComMessage *, int scope)
{
    return scope == 0 ? s_Allow : 0;
}

// The sensor slots write down each call here. An empty list is thus proof that the handler refused
// a name before the model saw it.
std::vector<std::string> s_Sensors;
int SensorInstall(void *, const char *name, json_t *)
{
    s_Sensors.push_back(std::string("install ") + name);
    return 0;
}
int SensorDelete(void *, const char *name)
{
    s_Sensors.push_back(std::string("delete ") + name);
    return 0;
}
// The handler answers a failed reset with its own -4, so this -9 must not show up in any answer.
int ResetFails(void *, const char *)
{
    return -9;
}
// Holds a password both at the top and inside "defaults", beside a harmless port. Only
// {"defaults":{"port":80}} may be left in the answer, which shows that the filter also goes into
// nested objects.
json_t *ModelData(void *)
{
    return json_pack("{s:s,s:{s:s,s:i}}", "auth_pass", "model-secret", "defaults", "auth_pass", "x", "port", 80);
}

// One device of the test model behind the handler, with the model slots filled that the tests
// need. The slots left empty matter too: resetStatus and firmwareStart are answered with -5.
class PointsApiTest : public VirtualFixture {
protected:
    VirtualDevice *dev = nullptr;

    void SetUp() override
    {
        VirtualFixture::SetUp();
        g_OwnerTrust_AuthorizeHook = Hook;
        s_Allow = 1;
        s_Sensors.clear();
        test.Register();
        test.model->sensorInstall = SensorInstall;
        test.model->sensorDelete = SensorDelete;
        test.model->reset = ResetFails;
        test.model->get = ModelData;
        dev = MakeDevice(std::string(R"J({"id": ")J") + kDev + R"J(", "name": "Boiler", "data": {
            "host": "10.0.0.9", "auth_user": "admin", "auth_pass": "s3cret", "points": [
            {"name": "Out", "direction": 1, "type": 10, "value": "FLOAT(20.0)"},
            {"name": "In", "direction": 0, "type": 10, "value": "FLOAT(20.0)"},
            {"name": "Button", "direction": 0, "type": 9, "pulse": "BOOL(true)", "default": "BOOL(false)"}]}})J");
        ASSERT_NE(dev, nullptr);
    }

    // The hook is a global, so it is taken out again before a later test in the same program can
    // meet it.
    void TearDown() override
    {
        g_OwnerTrust_AuthorizeHook = nullptr;
        VirtualFixture::TearDown();
    }

    // The handler's answer as "<code> <data>".
    std::string Ask(const char *method, const std::string &body = "{}", uint64_t now = 0)
    {
        ComMessage m{};
        if (method) {
            EXPECT_EQ(0, ComMessage_SetMethodString(&m, method));
        }
        json_t *b = body.empty() ? nullptr : Json(body);
        json_t *data = nullptr;
        int code = VirtualManager_JSON_Received(g_VirtualManager, &m, b, &data,
                                                now ? now : SystemMonotonicMS(nullptr));
        std::string s = std::to_string(code) + " " + (data ? Dump(data) : "none");
        json_decref(data);
        json_decref(b);
        return s;
    }

    std::string Addr(const char *point) { return Test_Cat({kDev, ".", point}); }
    // The rest must begin with a comma, since it is placed right after the id. With "write", "Out"
    // and ,"value":21 the body is {"cmd":"write","id":"<device>.Out","value":21}.
    std::string PointBody(const char *cmd, const char *point, const std::string &rest = "")
    {
        return std::string("{\"cmd\":\"") + cmd + "\",\"id\":\"" + Addr(point) + "\"" + rest + "}";
    }
};

TEST_F(PointsApiTest, PointCommands)
{
    // An input with a connection takes values only from it.
    ASSERT_EQ(0, VirtualPoint_Connect(Point(dev, "In"), (std::string(kOther) + ".x").c_str()));
    struct Row {
        const char *name;
        std::string body;
        std::string expected;
    };
    const std::string s = ",\"settings\":{}";
    // The order matters, because each row leaves its effect on the device. The write brings Out to
    // 21.50, so repeating it answers 1. The settings row then still shows 21.50, and the last set
    // changes the value to 3.00 but keeps the min of 1 stored before.
    const Row rows[] = {
        {"no cmd", Test_Cat({"{\"id\":\"", Addr("Out"), "\"}"}), "-1 {}"},
        {"list without id", "{\"cmd\":\"list\"}", "-1 \"Device id missing!\""},
        {"list of an unknown device", std::string("{\"cmd\":\"list\",\"id\":\"") + kOther + "\"}",
         "-2 \"Device not found!\""},
        {"address without a point", std::string("{\"cmd\":\"get\",\"id\":\"") + kDev + "\"}", "-1 {}"},
        {"address of no uuid", "{\"cmd\":\"get\",\"id\":\"boiler.Out\"}", "-1 {}"},
        {"address as a number", "{\"cmd\":\"get\",\"id\":5}", "-1 {}"},
        {"unknown point", PointBody("get", "Nope"), "-2 \"Point not found!\""},
        {"device of another unit", std::string("{\"cmd\":\"get\",\"id\":\"") + kOther + ".x\"}",
         "-2 \"Device not found!\""},
        {"unknown cmd", PointBody("toggle", "Out"), "-3 \"Unknown command!\""},
        {"get", PointBody("get", "Out"), "0 {\"settings\":{},\"value\":\"FLOAT(20.00)\"}"},
        {"write without value", PointBody("write", "Out"), "-1 \"Value missing!\""},
        {"write of no value text", PointBody("write", "Out", ",\"value\":\"21\""), "-1 \"Invalid value!\""},
        {"write of a number", PointBody("write", "Out", ",\"value\":21"), "-1 \"Invalid value!\""},
        {"write", PointBody("write", "Out", ",\"value\":\"FLOAT(21.5)\""), "0 {\"value\":\"FLOAT(21.50)\"}"},
        {"write of the same value", PointBody("write", "Out", ",\"value\":\"FLOAT(21.5)\""),
         "1 \"Failed to write value!\""},
        {"set with settings not an object", PointBody("set", "Out", ",\"settings\":[1]"),
         "-7 \"Settings must be an object!\""},
        {"set of a bad text", PointBody("set", "Out", ",\"value\":\"FLOAT(x)\""), "-6 \"Invalid value!\""},
        {"set of nothing", PointBody("set", "Out"), "-5 \"Value missing!\""},
        {"set of settings only", PointBody("set", "Out", ",\"settings\":{\"min\":1}"),
         "0 {\"settings\":{\"min\":1},\"value\":\"FLOAT(21.50)\"}"},
        {"set", PointBody("set", "Out", ",\"value\":\"FLOAT(3)\""),
         "0 {\"settings\":{\"min\":1},\"value\":\"FLOAT(3.00)\"}"},
        {"set on a connected input", PointBody("set", "In", ",\"value\":\"FLOAT(3)\""), "1 \"Failed to set value!\""},
        {"set of the wrong type", PointBody("set", "Out", ",\"value\":\"STRING(x)\"" + s), "1 \"Failed to set value!\""},
        {"pulse without value", PointBody("pulse", "Button"), "0 {\"settings\":{},\"value\":\"BOOL(True)\"}"},
        {"pulse of a point that is none", PointBody("pulse", "Out"), "1 \"Failed to set value!\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, Ask("point", row.body));
    }
    const std::string list = Ask("point", std::string("{\"cmd\":\"list\",\"id\":\"") + kDev + "\"}");
    char hash[16];
    // The hash goes out as lower-case hex without leading zeros. Eight digits and the end mark fit
    // easily.
    std::snprintf(hash, sizeof hash, "%x", VirtualDevice_GetHash(dev));
    // Only the start of the answer is compared, up to the first point.
    EXPECT_EQ(0u, list.find(std::string("0 {\"hash\":\"") + hash + "\",\"points\":[{")) << list;
}

TEST_F(PointsApiTest, ListAndHeartbeatTellTheCurrentHashes)
{
    // Writes a hash as the handler does, so whole answers can be compared as text.
    auto hex = [](uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", v);
        return std::string(text);
    };
    const std::string hash = hex(VirtualManager_GetHash());
    const std::string points = hex(VirtualManager_GetCombinedPointsHash());
    EXPECT_EQ("0 {\"devices\":[{\"id\":\"" + std::string(kDev) +
                  "\",\"model\":\"TEST\",\"name\":\"Boiler\",\"pointHash\":\"" + hex(VirtualDevice_GetHash(dev)) +
                  "\",\"type\":\"device\"}],\"hash\":\"" + hash + "\",\"pointsHash\":\"" + points + "\"}",
              Ask("list"));
    struct Row {
        std::string body;
        bool match;
    };
    // The answer is a match only when both hashes are given and both are right. One alone, or a
    // correct device hash beside "0" for the points, is no match.
    const Row rows[] = {
        {"{\"hash\":\"" + hash + "\",\"pointsHash\":\"" + points + "\"}", true},
        {"{\"hash\":\"" + hash + "\"}", false},
        {"{\"pointsHash\":\"" + points + "\"}", false},
        {"{\"hash\":\"" + hash + "\",\"pointsHash\":\"0\"}", false},
        {"{}", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body);
        // The current hashes are in the answer whether they match or not, so a client that is
        // behind learns the new ones from the same request.
        EXPECT_EQ("0 {\"hash\":\"" + hash + "\",\"match\":" + (row.match ? "true" : "false") + ",\"pointsHash\":\"" +
                      points + "\",\"status\":\"alive\",\"version\":1}",
                  Ask("heartbeat", row.body));
    }
    // A commit marks both hashes dirty; a change of the device shows in them.
    EXPECT_EQ("0 {}", Ask("set", std::string("{\"id\":\"") + kDev + "\",\"data\":{\"points\":[]}}"));
    EXPECT_EQ("0 {}", Ask("commit", std::string("{\"id\":\"") + kDev + "\"}"));
    EXPECT_NE(points, hex(VirtualManager_GetCombinedPointsHash()));
}

TEST_F(PointsApiTest, SecretsAreSetButNeverHandedOut)
{
    // Neither the committed data nor the model's own data shows a password.
    const std::string got = Ask("get", std::string("{\"id\":\"") + kDev + "\"}");
    EXPECT_EQ(std::string::npos, got.find("s3cret")) << got;
    EXPECT_EQ(std::string::npos, got.find("auth_pass")) << got;
    // These two show that the answer really carries the data. Without them an empty answer would
    // also pass the checks for missing passwords.
    EXPECT_NE(std::string::npos, got.find("\"auth_user\":\"admin\"")) << got;
    EXPECT_NE(std::string::npos, got.find("\"commited\":true")) << got;
    EXPECT_EQ("0 {\"data\":{\"defaults\":{\"port\":80}},\"model\":\"TEST\",\"name\":\"Test device\",\"type\":\"device\"}",
              Ask("model", "{\"cmd\":\"get\",\"model\":\"TEST\"}"));

    // Data set back without the password keeps the stored one; a new
    // password replaces it. Neither is shown before or after the commit.
    json_t *shown = Json(got.substr(2));
    json_object_set_new(shown, "host", json_string("10.0.0.10"));
    // The flag belongs to the answer and not to the data, so it is taken out before the data goes
    // back.
    json_object_del(shown, "commited");
    EXPECT_EQ("0 {}", Ask("set", std::string("{\"id\":\"") + kDev + "\",\"data\":" + Dump(shown) + "}"));
    json_decref(shown);
    const std::string pending = Ask("get", std::string("{\"id\":\"") + kDev + "\"}");
    EXPECT_EQ(std::string::npos, pending.find("auth_pass")) << pending;
    EXPECT_NE(std::string::npos, pending.find("\"commited\":false")) << pending;
    EXPECT_EQ("0 {}", Ask("commit", std::string("{\"id\":\"") + kDev + "\"}"));
    // Read from the document itself, because no answer of the handler would show it.
    EXPECT_EQ("s3cret", std::string(jansson_readString(json_object_get(dev->document, "data"), "auth_pass")));
    EXPECT_EQ("10.0.0.10", std::string(jansson_readString(json_object_get(dev->document, "data"), "host")));

    // Here the password is sent along, so the stored one must give way to it.
    EXPECT_EQ("0 {}", Ask("set", std::string("{\"id\":\"") + kDev +
                                     "\",\"data\":{\"auth_user\":\"admin\",\"auth_pass\":\"n3w\",\"points\":[]}}"));
    EXPECT_EQ("0 {}", Ask("commit", std::string("{\"id\":\"") + kDev + "\"}"));
    EXPECT_EQ("n3w", std::string(jansson_readString(json_object_get(dev->document, "data"), "auth_pass")));
    EXPECT_EQ(std::string::npos, Ask("get", std::string("{\"id\":\"") + kDev + "\"}").find("n3w"));
}

TEST_F(PointsApiTest, SensorNamesThatCouldLeaveTheirFolderNeverReachTheModel)
{
    const std::string id = std::string("\"id\":\"") + kDev + "\"";
    // The backslash is escaped once for C++ and once for JSON, so the name that arrives is a\b.
    // The long name is one letter over the limit; the same name one letter shorter is accepted
    // below.
    for (const char *bad : {"", ".", "..", "../x", "a/b", "a\\\\b", "aaaaaaaaaaaaaaaaaaaaaaaaa"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ("-3 none", Ask("installSensor", "{" + id + ",\"name\":\"" + bad + "\",\"curve\":{}}"));
        EXPECT_EQ("-3 none", Ask("deleteSensor", "{" + id + ",\"name\":\"" + bad + "\"}"));
    }
    // The name is fine here, but the curve is missing or is a list. It has to be an object before
    // the model is called.
    EXPECT_EQ("-3 none", Ask("installSensor", "{" + id + ",\"name\":\"pt1000\"}"));
    EXPECT_EQ("-3 none", Ask("installSensor", "{" + id + ",\"name\":\"pt1000\",\"curve\":[]}"));
    EXPECT_EQ("-3 none", Ask("deleteSensor", "{" + id + ",\"name\":7}"));
    EXPECT_TRUE(s_Sensors.empty());
    EXPECT_EQ("0 {}", Ask("installSensor", "{" + id + ",\"name\":\"aaaaaaaaaaaaaaaaaaaaaaaa\",\"curve\":{}}"));
    // Two dots at the start are accepted as long as the name goes on. Only the names "." and ".."
    // as a whole mean a folder.
    EXPECT_EQ("0 {}", Ask("deleteSensor", "{" + id + ",\"name\":\"..pt\"}"));
    EXPECT_EQ((std::vector<std::string>{"install aaaaaaaaaaaaaaaaaaaaaaaa", "delete ..pt"}), s_Sensors);
    EXPECT_EQ(0, VirtualManager_IsSafeSensorName(nullptr));
}

TEST_F(PointsApiTest, BadInputIsAnsweredAndChangesNothing)
{
    // Compared again after the last row, so a refused request that still altered the device would
    // be found.
    const std::string before = Dump(dev->document);
    const std::string big = "{\"cmd\":\"get\",\"id\":\"" + std::string(100000, 'x') + "\"}";
    struct Row {
        const char *method;
        std::string body;
        std::string expected;
    };
    // The codes tell how far a request got. For "get", -1 is an id that is missing or no text and
    // -2 an id without a device. An unknown method and a connect that cannot be made both answer
    // "0 none", so the code alone does not show success. "LIST" shows that method names depend on
    // case, and the create with the id in use must not replace the device.
    const Row rows[] = {
        {"noSuchMethod", "{}", "0 none"},
        {"LIST", "{}", "0 none"},
        {"get", "[]", "-1 none"},
        {"get", "", "-1 none"},
        {"get", "{\"id\":5}", "-1 none"},
        {"get", "{\"id\":\"boiler\"}", "-2 none"},
        {"point", big, "-1 {}"},
        {"set", std::string("{\"id\":\"") + kDev + "\",\"data\":\"x\"}", "-4 none"},
        {"set", std::string("{\"id\":\"") + kDev + "\",\"bindings\":7}", "-4 none"},
        {"commit", std::string("{\"id\":\"") + kDev + "\"}", "-4 none"},
        {"reset", std::string("{\"id\":\"") + kDev + "\"}", "-4 none"},
        {"resetStatus", std::string("{\"id\":\"") + kDev + "\"}", "-5 none"},
        {"firmwareStart", std::string("{\"id\":\"") + kDev + "\"}", "-5 none"},
        {"delete", "{\"id\":[1]}", "-1 none"},
        {"create", "{\"model\":7}", "-1 none"},
        {"create", "{\"model\":\"NOPE\",\"data\":{}}", "-2 none"},
        {"create", "{\"model\":\"process\",\"data\":{}}", "-3 none"},
        {"create", "{\"model\":\"TEST\"}", "-4 none"},
        {"create", std::string("{\"model\":\"TEST\",\"id\":\"") + kDev + "\",\"name\":\"x\",\"data\":{}}", "-5 none"},
        {"model", "{\"cmd\":\"get\"}", "-1 none"},
        {"model", "{\"cmd\":\"get\",\"model\":\"NOPE\"}", "-2 none"},
        {"model", "{\"cmd\":\"drop\"}", "-3 none"},
        {"model", "{\"cmd\":1}", "-1 {}"},
        {"points", "{\"cmd\":[]}", "-1 {}"},
        {"points", "{\"cmd\":\"all\"}", "0 []"},
        {"heartbeat", "{\"hash\":1,\"pointsHash\":2}", ""},
        {"connect", "{\"src\":1,\"dst\":2}", "0 none"},
        {"connect", "{\"src\":\"a.b\",\"dst\":\"c.d\"}", "0 none"},
        {"connect", std::string("{\"src\":\"") + kDev + "\",\"dst\":\"" + kOther + ".x\"}", "0 none"},
        {"connect", std::string("{\"src\":\"") + kOther + ".x\",\"dst\":\"" + kDev + ".Out\"}", "0 none"},
        {"disconnect", std::string("{\"src\":\"") + kDev + ".Out\",\"dst\":\"" + kOther + ".x\"}", "1 {}"},
        {"processGet", "{\"id\":\"../../etc\"}", "-1 none"},
        {"processSave", "{\"process\":\"x\"}", "-3 {\"field\":\"process\"}"},
    };
    for (const Row &row : rows) {
        // The body is cut to 80 characters because one row carries an id of 100000.
        SCOPED_TRACE(std::string(row.method) + " " + row.body.substr(0, 80));
        const std::string answer = Ask(row.method, row.body);
        // The heartbeat row has no fixed answer, as it contains the current hashes. It is sent
        // here to see that numbers do no harm, and its "match" is checked after the loop.
        if (!row.expected.empty()) {
            EXPECT_EQ(row.expected, answer);
        }
    }
    // All the connect rows answer alike, so the log is what shows that one of them failed at
    // parsing the ids.
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualManager_JSON_Received: connect > uuid_tryParse failed"));
    EXPECT_NE(std::string::npos, Ask("heartbeat", "{\"hash\":1,\"pointsHash\":2}").find("\"match\":false"));
    EXPECT_EQ(before, Dump(dev->document));
    // Still only the device from SetUp: none of the refused creates left one behind.
    EXPECT_EQ(1u, g_VirtualManager->devices.count);
    // A method that is not a text is no request at all.
    EXPECT_EQ("0 none", Ask(nullptr));
}

TEST_F(PointsApiTest, UpdatesFlowOnlyWhileAClientIsActive)
{
    VirtualManager *m = g_VirtualManager;
    const uint64_t t0 = Turn(0);
    // The unit's own "value" messages and refused requests leave the client
    // inactive.
    s_Allow = 0;
    EXPECT_EQ("0 none", Ask("value", "{}", t0));
    EXPECT_EQ("-403 none", Ask("list", "{}", t0));
    EXPECT_EQ("-403 none", Ask("heartbeat", "{}", t0));
    EXPECT_EQ(0u, m->activityTime);
    EXPECT_EQ(0u, m->heartbeatTime);
    m->inFlight = VirtualManager_IN_FLIGHT;  // hold what is queued where the test sees it
    // Queuing succeeds even when no client is active. It is the next pass that empties the queue.
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate("k", "UI8(1)"));
    Turn(1);
    EXPECT_EQ(0u, m->count);

    s_Allow = 1;
    // The moment of the client's first accepted request; the times below are counted from it.
    const uint64_t t1 = Turn(1);
    EXPECT_NE(std::string::npos, Ask("heartbeat", "{}", t1).find("\"status\":\"alive\""));
    EXPECT_EQ(t1, m->activityTime);
    EXPECT_EQ(t1, m->heartbeatTime);
    // The same key twice before anything is sent. The later value replaces the first, so a client
    // gets UI8(2) and never the outdated UI8(1).
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate("k", "UI8(1)"));
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate("k", "UI8(2)"));
    // The points report as well; the test's key is queued once, merged.
    auto queued = [&] {
        std::vector<std::string> values;
        for (uint32_t i = 0; i < m->count; i++) {
            const VirtualManagerUpdate &u = m->queue[(m->readIndex + i) % VirtualManager_QUEUE_SIZE];
            if (std::string(u.key) == "k")
                values.push_back(u.value);
        }
        return values;
    };
    // The limit itself still counts as active. With the first request at T, the update is kept at
    // T + 15000. The next request is made at that moment, so it is still kept at T + 30000 and
    // dropped one millisecond later.
    Turn(VirtualManager_ACTIVITY_MS);
    EXPECT_EQ(std::vector<std::string>{"UI8(2)"}, queued()) << "kept 15 s after the last request";
    // Any authorised request keeps the client active.
    EXPECT_EQ("0 none", Ask("noSuchMethod", "{}", t1 + VirtualManager_ACTIVITY_MS));
    Turn(VirtualManager_ACTIVITY_MS);
    EXPECT_EQ(std::vector<std::string>{"UI8(2)"}, queued());
    Turn(1);
    EXPECT_EQ(0u, m->count) << "dropped once the client went quiet";
    // Nothing was really under way; the count was only raised to block sending. It is set back
    // before the fixture takes the manager down.
    m->inFlight = 0;
}

}  // namespace
