// ctest-labels: unit
// Alarm definitions: the latch as one table over the evaluation steps (delay,
// latch with its counter, sign, clearing only when signed and false,
// blocking that stops only new delays); the comparisons of mixed types; the
// condition trees (AND and OR, an empty group false, elements dropped, a
// bounded depth) over real points, read without changing them; the document
// with its defaults, types and bit widths.

#include "Libs/Alarms/AlarmDefinition.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"

namespace {

using namespace vdtest;

// Drives alarm definitions from JSON text and times passed in by the caller, so delays are checked
// without waiting. Make builds a definition that the test must dispose, and Doc turns one back
// into text for an exact comparison. The latch test sets the state by hand and steps one
// definition through a table, while the condition tests evaluate trees over the points of a real
// device. The last test follows documents through creation, output and update.
AlarmDefinition *Make(const std::string &document)
{
    // The test gives up its reference as soon as Create returns, so the definition must hold by
    // itself whatever it still needs from the document.
    json_t *doc = Json(document);
    AlarmDefinition *d = nullptr;
    EXPECT_EQ(0, AlarmDefinition_Create(doc, &d)) << document;
    json_decref(doc);
    return d;
}

// The result is compared as one string, so the order of the keys counts as well as their values.
std::string Doc(const AlarmDefinition *d)
{
    json_t *j = AlarmDefinition_ToJSON(d);
    const std::string s = Dump(j, JSON_COMPACT);
    json_decref(j);
    return s;
}

TEST(AlarmLatchTest, TheLatchFollowsItsTable)
{
    // Steps over one definition with a delay of 1000 ms; the state is set
    // from outside (no conditions). "op": what happens before the step.
    struct Step {
        // The operation runs first, then one evaluation at "now"; the expected fields describe the
        // definition after both.
        const char *op;       // "true", "false", "sign", "unsign", "block", "unblock"
        uint64_t now;
        uint8_t alarming, isSigned, delayRunning;
        uint32_t counter;
        // Rows with "true" or "false" keep the 0, because setting the state yields no result to
        // compare.
        int opResult = 0;
    };
    // The delay counts from the evaluation that first sees the state true, and its end is
    // inclusive: started at 700, it still runs at 1699 (999 ms) and latches at 1700 (1000 ms). A
    // break discards the time already gone: the delay begun at 2800 is dropped by the block at
    // 3000, so the one begun at 3100 needs its full 1000 ms and latches at 4100.
    const std::vector<Step> steps = {
        {"true", 0, 0, 0, 1, 0},            // idle -> delaying
        {"true", 500, 0, 0, 1, 0},          // still delaying
        {"false", 600, 0, 0, 0, 0},         // delaying -> idle
        {"true", 700, 0, 0, 1, 0},          // delaying again from 700
        {"true", 1699, 0, 0, 1, 0},
        {"true", 1700, 1, 0, 0, 1},         // latched, counter 1
        {"false", 1800, 1, 0, 0, 1},        // unsigned: stays latched
        {"true", 1900, 1, 0, 0, 1},
        {"sign", 2000, 1, 1, 0, 0},         // signed: counter 0
        {"true", 2100, 1, 1, 0, 0},         // signed and true: stays
        {"unsign", 2200, 1, 0, 0, 0},
        {"sign", 2300, 1, 1, 0, 0},
        {"false", 2400, 0, 0, 0, 0},        // signed and false: cleared
        {"sign", 2500, 0, 0, 0, 0, -2},     // not alarming: refused
        {"block", 2600, 0, 0, 0, 0},
        {"true", 2700, 0, 0, 0, 0},         // blocked: no delay
        {"unblock", 2800, 0, 0, 1, 0},      // the true state starts a delay
        {"block", 3000, 0, 0, 0, 0},        // blocked while delaying: idle
        {"unblock", 3100, 0, 0, 1, 0},
        {"true", 4100, 1, 0, 0, 1},
        {"block", 4200, 1, 0, 0, 1},        // blocking a latched alarm changes nothing
        {"sign", 4300, 1, 1, 0, 0},
        {"false", 4400, 0, 0, 0, 0},
    };
    AlarmDefinition *d = Make(R"({"id":"a","delay":1000,"eval_interval":100})");
    ASSERT_NE(nullptr, d);
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.op) + " at " + std::to_string(s.now));
        const std::string op = s.op;
        int r = 0;
        if (op == "true" || op == "false")
            AlarmDefinition_SetState(d, op == "true");
        else if (op == "sign")
            r = AlarmDefinition_Sign(d);
        else if (op == "unsign")
            r = AlarmDefinition_Unsign(d);
        else if (op == "block")
            r = AlarmDefinition_Block(d);
        else
            r = AlarmDefinition_Unblock(d);
        EXPECT_EQ(s.opResult, r);
        // Evaluate acts whenever it is called and does not wait for its own due time: the step at
        // 1699 sets the next one to 1799, yet the step at 1700 latches.
        AlarmDefinition_Evaluate(d, s.now);
        EXPECT_EQ(s.alarming, d->alarming);
        EXPECT_EQ(s.isSigned, d->isSigned);
        EXPECT_EQ(s.delayRunning, d->delayRunning);
        EXPECT_EQ(s.counter, d->counter);
        // The due time is counted from this evaluation, not from the previous due time, so an
        // early call moves it: 1700 gives 1800.
        EXPECT_EQ(s.now + 100, AlarmDefinition_GetNextEvalTime(d));
    }
    // A delay of 0 latches at the evaluation after the one that saw it.
    AlarmDefinition *z = Make(R"({"id":"z"})");
    AlarmDefinition_SetState(z, 1);
    AlarmDefinition_Evaluate(z, 5000);
    EXPECT_FALSE(z->alarming);
    // The document names no interval, so the default of 1000 ms applies: 5000 + 1000.
    EXPECT_EQ(6000u, z->nextEval);
    AlarmDefinition_Evaluate(z, 6000);
    EXPECT_TRUE(z->alarming);
    EXPECT_TRUE(z->dirty);
    // The delay left counts down while it runs.
    AlarmDefinition_SetDelay(d, 3000);
    // The table leaves this definition blocked since 4200, and a blocked one starts no delay.
    ASSERT_EQ(0, AlarmDefinition_Unblock(d));
    AlarmDefinition_Evaluate(d, 10000);  // state false: nothing runs
    EXPECT_EQ(0u, AlarmDefinition_GetRemainingDelay(d, 10000));
    AlarmDefinition_SetState(d, 1);
    AlarmDefinition_Evaluate(d, 10000);
    // The delay of 3000 started at 10000, so 1000 ms later 2000 are left. At 14000 it is overrun
    // by 1000 ms and the answer stays at 0 instead of wrapping round.
    EXPECT_EQ(2000u, AlarmDefinition_GetRemainingDelay(d, 11000));
    EXPECT_EQ(0u, AlarmDefinition_GetRemainingDelay(d, 14000));
    AlarmDefinition_Dispose(d);
    AlarmDefinition_Dispose(z);
}

TEST(AlarmLatchTest, ComparisonsOfMixedTypes)
{
    struct Row {
        const char *point, *op, *value;
        int expected;
    };
    // Two booleans have no order here, so True > False gives 0, while a boolean against a number
    // counts as a number and True >= 1 holds. Doubles are equal within a tolerance: a difference
    // of 0.00005 still matches, one of 0.0002 does not. Texts compare with their case.
    const Row rows[] = {
        {"STRING(open)", ">", "STRING(open)", 0},     {"STRING(open)", "==", "STRING(open)", 1},
        {"STRING(open)", "!=", "STRING(shut)", 1},    {"STRING(open)", "==", "STRING(Open)", 0},
        {"DOUBLE(20.00005)", "==", "DOUBLE(20)", 1},  {"DOUBLE(20.00005)", "!=", "DOUBLE(20)", 0},
        {"DOUBLE(20.0002)", "==", "DOUBLE(20)", 0},   {"BOOL(True)", ">=", "UI8(1)", 1},
        {"BOOL(True)", "==", "BOOL(True)", 1},        {"BOOL(True)", ">", "BOOL(False)", 0},
        {"BOOL(False)", "!=", "BOOL(True)", 1},       {"I32(-5)", "<", "FLOAT(-4.5)", 1},
        {"UI16(7)", "<=", "I8(7)", 1},                {"STRING(5)", "==", "I32(0)", 1},  // a text reads as 0
        {"FLOAT(1.5)", "~", "FLOAT(1.5)", 1},                                          // unknown: "=="
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.point) + " " + r.op + " " + r.value);
        const ComValue a = Val(r.point), b = Val(r.value);
        EXPECT_EQ(r.expected, AlarmCondition_Compare(&a, AlarmCondition_ParseOperator(r.op), &b));
    }
}

// Gives each test a device with two points, Temp at 21.5 and Door at "open". The expected results
// of the trees below rest on these two values.
class AlarmConditionTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        test.Register();
        device = MakeDevice(R"J({"name": "room", "data": {"points": [
            {"name": "Temp", "direction": 1, "type": 11, "value": "DOUBLE(21.5)"},
            {"name": "Door", "direction": 0, "type": 12, "value": "STRING(open)"}]}})J");
        // A fatal failure in SetUp makes googletest skip the test body, so the tests use the
        // device without checking it again.
        ASSERT_NE(nullptr, device);
    }
    // The point's address is known only once the device exists, so the leaf is put together at run
    // time. The parts go in unescaped and must hold no quotes or backslashes.
    std::string Leaf(const char *point, const char *op, const char *value)
    {
        return R"({"point":")" + Address(device, point) + R"(","operator":")" + op + R"(","value":")" + value + "\"}";
    }
    // Returns the truth value 0 or 1, or 100 plus the negative error code when the group cannot be
    // made. A refusal with -2 gives 98 and cannot be mistaken for a false tree.
    int Evaluate(const std::string &group)
    {
        json_t *doc = Json(group);
        AlarmConditionGroup *g = nullptr;
        const int r = AlarmConditionGroup_Create(doc, &g);
        json_decref(doc);
        if (r != 0)
            return 100 + r;
        const int v = AlarmConditionGroup_Evaluate(g);
        AlarmConditionGroup_Dispose(g);
        return v;
    }
    VirtualDevice *device = nullptr;
};

TEST_F(AlarmConditionTest, GroupsJoinTheirLeavesOverRealPoints)
{
    // With Temp at 21.5, "hot" is true and "cold" is false; "open" is true. "lost" is well formed
    // but names a point that does not exist, so its group is still created.
    const std::string hot = Leaf("Temp", ">", "DOUBLE(21)"), cold = Leaf("Temp", "<", "DOUBLE(10)"),
                      open = Leaf("Door", "==", "STRING(open)"), lost = R"x({"point":"nowhere.x","operator":"==","value":"I32(0)"})x";
    struct Row {
        const char *name;
        std::string group;
        int expected;
    };
    // In the row with dropped elements only "hot" survives, so the AND is 1; if the bad entries
    // counted as false leaves, it would be 0. A missing key, in contrast, refuses the whole group.
    const std::vector<Row> rows = {
        {"and in lower case", R"({"logic":"and","conditions":[)" + hot + "," + open + "]}", 1},
        {"and with a false leaf", R"({"logic":"AND","conditions":[)" + hot + "," + cold + "]}", 0},
        {"any other logic is or", R"({"logic":"any","conditions":[)" + cold + "," + open + "]}", 1},
        {"an empty group", R"({"logic":"AND","conditions":[]})", 0},
        {"an unresolved point is false", R"({"logic":"OR","conditions":[)" + lost + "]}", 0},
        {"nested", R"({"logic":"AND","conditions":[)" + hot + R"(,{"logic":"OR","conditions":[)" + cold + "," + open +
                       "]}]}",
         1},
        {"dropped elements", R"({"logic":"AND","conditions":[5,{"point":"x"},{"point":"a","operator":">","value":"nonsense"},)" +
                                 hot + "]}",
         1},
        {"no logic", R"({"conditions":[]})", 100 - 2},
        {"no conditions", R"({"logic":"AND"})", 100 - 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, Evaluate(row.group));
    }
    // Evaluating reads the point as an observer: a value written to it from
    // outside stays the point's own business.
    VirtualPoint *door = Point(device, "Door");
    const ComValue shut = Val("STRING(shut)");
    // The write is accepted, but the point goes on showing "open", so the leaf must stay true.
    ASSERT_EQ(0, VirtualPoint_WriteValue(door, &shut));
    EXPECT_EQ(1, Evaluate(R"({"logic":"AND","conditions":[)" + open + "]}"));
    EXPECT_EQ("STRING(open)", Text(door->value)) << "the received value is not adopted by the alarm";
}

TEST_F(AlarmConditionTest, TreesDeeperThanTheLimitAreRefused)
{
    // Wraps one true leaf in "depth" groups. The limit therefore counts groups and not the leaf:
    // exactly the maximum still evaluates to 1, and one more is refused with -5.
    auto nested = [&](int depth) {
        std::string s = Leaf("Temp", ">", "DOUBLE(0)");
        for (int i = 0; i < depth; i++)
            s = R"({"logic":"AND","conditions":[)" + s + "]}";
        return s;
    };
    EXPECT_EQ(1, Evaluate(nested(AlarmCondition_MAX_DEPTH)));
    EXPECT_EQ(100 - 5, Evaluate(nested(AlarmCondition_MAX_DEPTH + 1)));
    EXPECT_EQ(100 - 5, Evaluate(nested(1000))) << "no recursion without bound";
    // The definition is made, without its conditions.
    AlarmDefinition *d = Make(R"({"id":"deep","state":true,"conditions":)" + nested(100) + "}");
    EXPECT_EQ(nullptr, d->conditions);
    AlarmDefinition_Evaluate(d, 0);
    EXPECT_TRUE(d->state) << "a definition without conditions keeps its state";
    AlarmDefinition_Dispose(d);
}

TEST_F(AlarmConditionTest, DocumentsReadWithTheirDefaultsTypesAndWidths)
{
    AlarmDefinition *d = Make(R"({"id":"x","aid":300,"priority":258,"delay":1000.0,"eval_interval":true,
        "counter":4294967297,"alarming":1,"blocked":true,"title":"Hot","conditions":{"logic":"OR","conditions":[)" +
                              Leaf("Temp", ">=", "DOUBLE(21.5)") + "]}}");
    // Both numbers are cut to eight bits: 300 - 256 = 44 and 258 - 256 = 2.
    EXPECT_EQ(44, d->aid);
    EXPECT_EQ(2, d->priority);
    EXPECT_EQ(0u, d->delay) << "a real number counts as absent";
    // The document gives true, which is no integer, so the default stands.
    EXPECT_EQ(1000u, d->evalInterval);
    // The counter keeps 32 bits: 4294967297 - 4294967296 = 1.
    EXPECT_EQ(1u, d->counter);
    EXPECT_FALSE(d->alarming) << "0 or 1 is no boolean";
    EXPECT_TRUE(d->blocked);
    // The output shows the stored values and not the text that was read: "aid" is 44, and the
    // leaf's 21.5 comes back with four decimals.
    EXPECT_EQ(std::string(R"({"id":"x","dynamic":false,"priority":2,"aid":44,"title":"Hot","description":"",)"
                          R"("delay":0,"eval_interval":1000,"state":false,"alarming":false,"signed":false,)"
                          R"("blocked":true,"counter":1,"conditions":{"logic":"OR","conditions":[{"point":")") +
                  Address(device, "Temp") + R"x(","operator":">=","value":"DOUBLE(21.5000)"}]}})x",
              Doc(d));
    // The list form is a shorter one, without the timing, the state and the conditions.
    json_t *list = AlarmDefinition_ToListJSON(d);
    EXPECT_EQ(R"({"id":"x","priority":2,"aid":44,"title":"Hot","alarming":false,"signed":false,"blocked":true,"counter":1})",
              Dump(list, JSON_COMPACT));
    json_decref(list);

    // Updates keep what has another type; "id" and "dynamic" never change.
    json_t *patch = Json(R"({"id":"y","dynamic":true,"title":5,"delay":2500.5,"description":"D","delay":-20})");
    // The patch names "delay" twice and jansson keeps the last of equal keys, so -20 arrives and
    // not 2500.5.
    EXPECT_EQ(0, AlarmDefinition_UpdateFromJSON(d, patch));
    json_decref(patch);
    EXPECT_STREQ("x", d->id);
    EXPECT_FALSE(d->dynamic);
    EXPECT_STREQ("Hot", d->title);
    EXPECT_STREQ("D", d->description);
    // Taken as 32 unsigned bits, -20 would be 4294967276 ms, about 49.7 days.
    EXPECT_EQ(0u, d->delay) << "a negative delay is 0, not fifty days";
    patch = Json(R"({"conditions":{"logic":5}})");
    // Conditions do not follow the rule that kept the title: a tree that cannot be read removes
    // the old one, and the update still reports 0.
    EXPECT_EQ(0, AlarmDefinition_UpdateFromJSON(d, patch));
    json_decref(patch);
    EXPECT_EQ(nullptr, d->conditions) << "a tree that does not parse leaves none";
    AlarmDefinition_Dispose(d);

    // Without an id a new random one.
    AlarmDefinition *n = Make("{}");
    // 36 is the length of a UUID as text, 32 digits and 4 hyphens.
    EXPECT_EQ(36u, std::string(n->id).size());
    EXPECT_EQ(1000u, n->evalInterval);
    AlarmDefinition_Dispose(n);
    AlarmDefinition *dyn = Make(R"({"id":"b","dynamic":true})");
    patch = Json(R"({"title":"t"})");
    // "dynamic" can be set at creation, and from then on even a plain change of title is refused.
    EXPECT_EQ(-2, AlarmDefinition_UpdateFromJSON(dyn, patch));
    json_decref(patch);
    AlarmDefinition_Dispose(dyn);
    AlarmDefinition *none = nullptr;
    // A null document is an error, unlike the empty object above, which gives a definition made of
    // defaults.
    EXPECT_EQ(-1, AlarmDefinition_Create(nullptr, &none));
}

}  // namespace
