// Application input and output blocks: the points they make on the
// application's device, values through those points end to end, and the
// link of an input block.

#include "Libs/Logics/Blocks/Global/ApplicationIO.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestLog.h"

namespace {

using H = LogicHarness;

// Each id serves both as the document's "id" and as the id passed to LoadOnDevice, and kOther also
// starts the address of a connected point, so the uses have to agree.
const std::string kApp = "a0000000-0000-4000-8000-000000000001";
const std::string kOther = "a0000000-0000-4000-8000-000000000002";

// Takes block objects already joined by commas and puts them between the brackets of the "block"
// array. A document for a second application must pass its own id, or it gets kApp.
std::string Doc(const std::string &blocks, const std::string &id = kApp)
{
    return R"({"version": 3, "id": ")" + id + R"(", "name": "App", "block": [)" + blocks + "]}";
}

// Sorting the keys makes the text independent of the order in which a definition was filled, so
// whole definitions can be compared as strings. A null value gives "(none)", which differs from
// any JSON text and so fails a comparison readably.
std::string Dump(const json_t *v)
{
    char *text = v ? json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
    std::string s = text ? text : "(none)";
    jansson_free_dump(text);
    return s;
}

// Parsing returns a positive number on success. A bad literal is reported with its text but does
// not stop the test, and the value is returned either way.
ComValue Parsed(const char *text)
{
    ComValue v{};
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

class ApplicationIOTest : public LogicDeviceTest {
protected:
    // Without a device it looks on the harness's current one, which after two loads is the second.
    // A failed lookup becomes nullptr, which the scope test uses as its sign that no point was
    // made.
    VirtualPoint *Point(const char *name, VirtualDevice *device = nullptr)
    {
        VirtualPoint *p = nullptr;
        return VirtualDevice_GetPoint(device ? device : h.device(), name, &p) == 0 ? p : nullptr;
    }
    // The definition a block of the document makes, built alone.
    std::string Definition(unsigned type, const std::string &constants)
    {
        json_t *object = json_loads(H::BlockObject(1, type, "\"constant\": {" + constants + "}").c_str(), 0, nullptr);
        // Only the block and its constants are filled in; the rest of the record stays zero, so
        // the definition is made without an engine or a device. The constant is a borrowed
        // reference into the object, which therefore has to outlive the call.
        LogicBlock record{};
        record.block = object;
        record.constant = json_object_get(object, "constant");
        // Block types come in pairs, the even number for the input and the odd one for the output.
        // The integer division gives both the same kind: types 4 and 5 give (4-2)/2 = 1 and
        // (5-2)/2 = 1, types 6 and 7 give 2.
        const bool output = type % 2 == 1;
        const uint8_t kind = (uint8_t)((type - 2) / 2);
        json_t *definition = Logics_Terminal_PointDefinition(&record, kind, output ? 1 : 0);
        std::string s = Dump(definition);
        jansson_free(definition);
        jansson_free(object);
        return s;
    }
};

TEST_F(ApplicationIOTest, EachBlockDefinesItsPointFromItsConstants)
{
    // The expected definitions use the raw string delimiter j because values such as
    // DOUBLE(21.5000)" contain the two characters that would end a plain raw string. The rows also
    // fix the conversions: LogInterval 2.5 becomes 2500, -1 becomes 0, a missing Name becomes
    // NoName, and an ExposeToMCP of 1 counts as true.
    struct Row {
        const char *name;
        unsigned type;
        std::string constants;
        std::string definition;
    } rows[] = {
        {"DecimalInput", 4, R"("Scope": 4, "Name": "Setpoint", "Value": 21.5, "Unit": "C")",
         R"j({"description":"","direction":0,"logInterval":0,"mcp":false,"name":"Setpoint","type":11,"unit":"C","value":"DOUBLE(21.5000)"})j"},
        {"BooleanInput pulse", 2, R"("Scope": 3, "Name": "Bell", "Pulse": true, "Value": true, "ExposeToMCP": true)",
         R"j({"default":"BOOL(False)","description":"","direction":0,"logInterval":0,"mcp":true,"name":"Bell","pulse":"BOOL(True)","type":9,"value":"BOOL(True)"})j"},
        {"BooleanInput plain", 2, R"("Scope": 3, "Description": "door")",
         R"j({"default":"NONE()","description":"door","direction":0,"logInterval":0,"mcp":false,"name":"NoName","pulse":"NONE()","type":9,"value":"BOOL(False)"})j"},
        {"StringInput", 6, R"("Scope": 5, "Name": "Note", "Value": "hi", "LogInterval": 2.5)",
         R"j({"description":"","direction":0,"logInterval":2500,"mcp":false,"name":"Note","type":12,"value":"STRING(hi)"})j"},
        {"BooleanOutput", 3, R"("Scope": 3, "Name": "Pump", "LogInterval": -1)",
         R"j({"description":"","direction":1,"logInterval":0,"mcp":false,"name":"Pump","type":9})j"},
        {"DecimalOutput", 5, R"("Scope": 3, "Name": "Power", "Unit": "kW", "LogInterval": 60)",
         R"j({"description":"","direction":1,"logInterval":60000,"mcp":false,"name":"Power","type":11,"unit":"kW"})j"},
        {"StringOutput", 7, R"("Scope": 3, "Name": "State", "ExposeToMCP": 1)",
         R"j({"description":"","direction":1,"logInterval":0,"mcp":true,"name":"State","type":12})j"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.definition, Definition(row.type, row.constants));
    }
    // A long text is cut to the 128 characters a point holds.
    const std::string longText(200, 'x');
    // The closing bracket and quote are part of the searched text, so a value with even one more x
    // would not match.
    EXPECT_NE(std::string::npos, Definition(6, "\"Value\": \"" + longText + "\"").find("STRING(" + std::string(128, 'x') + ")\""));
}

TEST_F(ApplicationIOTest, OnlyScopesThreeToFiveMakeAPointAndOnlyOnADevice)
{
    struct Row {
        // The scope is kept as JSON text so that a row can hold a quoted "4", which makes no
        // point, or 4.9, which counts as scope 4 and does.
        std::string scope;
        bool point;
    } rows[] = {{"0", false}, {"1", false}, {"2", false}, {"3", true}, {"4", true}, {"5", true},
                {"6", false}, {"7", false}, {"\"4\"", false}, {"4.9", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.scope);
        // A fresh engine for each row, so that the points counted below come from this row's two
        // blocks alone.
        h.Stop();
        h.Start(HarnessOptions());
        // The constant object is left open here; each block adds its own Name and the closing
        // brace.
        const std::string c = "\"constant\": {\"Scope\": " + row.scope;
        ASSERT_EQ(0, h.LoadOnDevice(Doc(H::BlockObject(1, 4, c + R"(, "Name": "In"})") + "," +
                                        H::BlockObject(2, 5, c + R"(, "Name": "Out"})")),
                                    kApp));
        EXPECT_EQ(row.point, Point("In") != nullptr);
        EXPECT_EQ(row.point, Point("Out") != nullptr);
        EXPECT_EQ(row.point ? 2 : 0, h.device()->points.count);
    }
    // Without a device (a page, or an application loaded alone) no point and no message.
    H::ClearLog();
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(9, 4, R"("constant": {"Scope": 4, "Name": "In"})"))));
    EXPECT_EQ(nullptr, h.Instance<Logics_DecimalInput>(9)->point);
    // Log lines have the form tag|message, so searching for the bar alone counts them all, and
    // zero means that nothing was logged.
    EXPECT_EQ(0, H::Logged("|")) << (g_TestLog_TagLines.empty() ? "" : g_TestLog_TagLines[0]);
}

TEST_F(ApplicationIOTest, AValueWrittenToAnInputPointReachesTheOutputOnTheNextPass)
{
    ASSERT_EQ(0, h.LoadOnDevice(Doc(H::BlockObject(1, 4, R"("constant": {"Scope": 4, "Name": "Setpoint", "Value": 21.5, "Unit": "C"})")),
                                kApp));
    VirtualPoint *p = Point("Setpoint");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p->direction);
    EXPECT_STREQ("C", p->unit);
    // The point holds the constant's value as soon as the block is loaded, while the block's own
    // output stays 0 until a pass reads the point.
    EXPECT_EQ("DOUBLE(21.5000)", std::string(ComValue_ToString(&p->value)));
    EXPECT_EQ(0.0, *h.Dec(1, "Output")) << "nothing before the first pass";
    h.Step(0.0, 1);
    EXPECT_EQ(21.5, *h.Dec(1, "Output")) << "the first read gives the initial value";

    const ComValue written = Parsed("DOUBLE(23)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(p, &written));
    // Writing the point does not touch the block. Its output keeps 21.5 until the next pass, so a
    // value is stable between passes.
    EXPECT_EQ(21.5, *h.Dec(1, "Output"));
    h.Step(0.5, -1);
    EXPECT_EQ(23.0, *h.Dec(1, "Output"));
    // A number of another type is taken as a number.
    const ComValue integer = Parsed("I32(-4)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(p, &integer));
    h.Step(1.0, 2);
    EXPECT_EQ(-4.0, *h.Dec(1, "Output"));
}

TEST_F(ApplicationIOTest, BooleanAndTextInputsConvertWhatTheirPointsTake)
{
    ASSERT_EQ(0, h.LoadOnDevice(Doc(H::BlockObject(1, 2, R"("constant": {"Scope": 3, "Name": "On"})") + "," +
                                    H::BlockObject(2, 6, R"("constant": {"Scope": 3, "Name": "Text", "Value": "a"})")),
                                kApp));
    h.Step(0.0, 1);
    // BooleanInput has no Value constant here, so its first read gives false, while the text input
    // starts from its "a".
    EXPECT_EQ(0, *h.Bool(1, "Output"));
    EXPECT_EQ("a", h.Text(2, "Output"));
    const ComValue on = Parsed("BOOL(True)");
    const ComValue text = Parsed("STRING(boiler on)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(Point("On"), &on));
    ASSERT_EQ(0, VirtualPoint_WriteValue(Point("Text"), &text));
    h.Step(0.5, -1);
    EXPECT_EQ(1, *h.Bool(1, "Output"));
    EXPECT_EQ("boiler on", h.Text(2, "Output"));
}

// Application A's output point is connected to application B's input
// point: the value goes from A's block through both points to B's block.
TEST_F(ApplicationIOTest, AnOutputBlocksValueReachesAConnectedPoint)
{
    ASSERT_EQ(0, h.LoadOnDevice(Doc(H::BlockObject(1, 5, R"("constant": {"Scope": 3, "Name": "Out"})")), kApp, "A"));
    // The harness's app and device follow the latest load, so A's are kept before B is loaded. The
    // reference to A's input is taken at this stage for the same reason.
    Logic *a = h.app();
    VirtualDevice *deviceA = h.device();
    double &in = h.FeedDec(1, "Input");
    ASSERT_EQ(0, h.LoadOnDevice(Doc(H::BlockObject(2, 4, R"("constant": {"Scope": 3, "Name": "In"})"), kOther), kOther, "B"));
    Logic *b = h.app();
    // The target is written as the device's id, a dot and the point's name, here kOther followed
    // by ".In".
    ASSERT_EQ(0, VirtualDevice_ConnectPoint(deviceA, "Out", (kOther + ".In").c_str()));

    in = 42;
    // Only A runs. Its pass alone must put 42 in its own point, which is checked before the
    // devices get a turn to carry the value on.
    h.Step(0.0, 1, a);
    ComValue v{};
    ASSERT_EQ(0, VirtualPoint_PeekValue(Point("Out", deviceA), &v));
    EXPECT_EQ(42.0, ComValue_ToDouble(&v));
    // The devices' turns move the value from Out to In; B's block then takes it up in B's own
    // pass.
    for (int i = 0; i < 3; i++)
        h.DeviceTurn(60);
    h.Step(0.2, -1, b);
    EXPECT_EQ(42.0, *h.Dec(2, "Output", b));
}

TEST_F(ApplicationIOTest, AnOutputBlockWithoutInputNeverWritesItsPoint)
{
    ASSERT_EQ(0, h.LoadOnDevice(Doc(H::BlockObject(1, 3, R"("constant": {"Scope": 3, "Name": "Pump"})")), kApp));
    VirtualPoint *p = Point("Pump");
    ASSERT_NE(nullptr, p);
    const ComValue on = Parsed("BOOL(True)");
    // True is the opposite of the false an unfed Boolean block would give, so a single write by
    // the block in the three passes below would show.
    ASSERT_EQ(0, VirtualPoint_SetValue(p, &on));
    for (int i = 0; i < 3; i++)
        h.Step(i, i + 1);
    ComValue v{};
    ASSERT_EQ(0, VirtualPoint_PeekValue(p, &v));
    EXPECT_EQ("BOOL(True)", std::string(ComValue_ToString(&v)));
}

TEST_F(ApplicationIOTest, AStringOutputGivesItsPointTheFirst128CharactersAndKeepsTheWholeText)
{
    ASSERT_EQ(0, h.LoadOnDevice(Doc(H::BlockObject(1, 7, R"("constant": {"Scope": 3, "Name": "State"})")), kApp));
    wString &in = h.FeedText(1, "Input");
    const std::string text(200, 'y');
    ASSERT_EQ(0, wString_Set(&in, text.c_str()));
    h.Step(0.0, 1);
    // The two lengths part here: the block's Value keeps all 200 characters for the blocks wired
    // to it, and the point gets 128.
    EXPECT_EQ(text, h.Text(1, "Value"));
    ComValue v{};
    ASSERT_EQ(0, VirtualPoint_PeekValue(Point("State"), &v));
    EXPECT_EQ(std::string(128, 'y'), std::string(v.value.string));
}

// The blocks take their points away with them: after the destroy slot the
// device holds none, and the device manager can take the device down.
TEST_F(ApplicationIOTest, DisposedBlocksRemoveTheirPoints)
{
    ASSERT_EQ(0, h.LoadOnDevice(Doc(H::BlockObject(1, 2, R"("constant": {"Scope": 3, "Name": "A"})") + "," +
                                    H::BlockObject(2, 7, R"("constant": {"Scope": 3, "Name": "B"})")),
                                kApp));
    EXPECT_EQ(2, h.device()->points.count);
    // Destroying the application by its id leaves the device in place, so its point count can
    // still be read afterwards.
    EXPECT_EQ(0, Logics_DestroyHandle(h.engine(), kApp.c_str()));
    EXPECT_EQ(0, h.device()->points.count);
    EXPECT_EQ(0, h.engine()->applications.count);
}

TEST_F(ApplicationIOTest, AnInputBlockOfTheLinkScopeServesTheLinkedOutputsValue)
{
    // The link is a member of the block beside "constant", not inside it, and holds the target
    // block's uuid.
    auto linkTo = [](unsigned id, unsigned type, const std::string &target) {
        return H::BlockObject(id, type, R"("constant": {"Scope": 1}, "link": ")" + target + "\"");
    };
    // Block 2 links to Boolean output 1 and should succeed. Block 3 names uuid 9, which no block
    // has, and block 5 names block 4, a decimal output. Blocks 6 and 7 are wired to the outputs of
    // 2 and 3, to show what a reader of a good and of a failed link receives.
    ASSERT_EQ(0, h.Load(H::Document(
        H::BlockObject(1, 3) + "," + linkTo(2, 2, H::Uuid(1)) + "," + linkTo(3, 2, H::Uuid(9)) + "," +
        H::BlockObject(4, 5) + "," + linkTo(5, 2, H::Uuid(4)) + "," +
        H::BlockObject(6, 3, "\"input\": [" + H::Wire("BOOL", "Input", 2, "Output") + "]") + "," +
        H::BlockObject(7, 3, "\"input\": [" + H::Wire("BOOL", "Input", 3, "Output") + "]"))));
    auto *target = h.Instance<Logics_BooleanOutput>(1);
    // Addresses are compared, not values: the link resolves to the target's own field, and block 6
    // behind it holds that same address.
    EXPECT_EQ(&target->value.boolean, h.Bool(2, "Output")) << "the linked block's value is handed out";
    EXPECT_EQ(&target->value.boolean, h.Instance<Logics_BooleanOutput>(6)->input);

    // No block of that uuid, or one of another kind: logged, the block stands
    // still and serves its own value.
    EXPECT_EQ(&h.Instance<Logics_BooleanInput>(5)->value.boolean, h.Bool(5, "Output"));
    // One message for block 3 and one for block 5; the good link of block 2 adds none.
    EXPECT_EQ(2, H::Logged("BooleanInput|Logics_BooleanInput: Failed to find linked block!"));
    EXPECT_EQ(1, h.Instance<Logics_BooleanInput>(3)->error);
    EXPECT_EQ(1, h.Instance<Logics_BooleanInput>(5)->error);
    EXPECT_EQ(&h.Instance<Logics_BooleanInput>(3)->value.boolean, h.Instance<Logics_BooleanOutput>(7)->input);

    // Block 1 has no wired input, so its value is set by hand. Since block 6 reads this very
    // field, one pass is enough for the 1 to arrive.
    target->value.boolean = 1;
    h.Step(0.0, 1);
    EXPECT_EQ(1, h.Instance<Logics_BooleanOutput>(6)->value.boolean);
}

}  // namespace
