// Virtual points: what a definition makes, the two value slots and how an
// offered or pulled value is taken, pulse edges timed on the monotonic clock
// while the wall clock is stepped apart, the sixteen connections, and the
// pull, push and cloud-report cadences of a point's work.

#include "Libs/VirtualDevice/VirtualPoint.h"

#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"

#include <cstring>

using namespace vdtest;

namespace {

// Gives each test a fresh device with five points, made in SetUp, which the tests fetch by name
// and drive directly. Work takes its time as an argument, so a test can place a pass at an exact
// millisecond without waiting. The queue helpers read the manager's ring buffer directly to see
// what a pass has reported.
class VirtualPointTest : public VirtualFixture {
protected:
    VirtualDevice *device = nullptr;

    // The order counts: the base fixture comes first, then the registration, and the device is
    // made last.
    void SetUp() override
    {
        VirtualFixture::SetUp();
        test.Register();
        // Out and In start at the same FLOAT(20.0), so a value that travels shows up as a
        // difference. Button has a default to fall back to after a pulse and Bell has none, which
        // gives the two possible ends of a pulse.
        device = MakeDevice(R"J({"name": "points", "data": {"points": [
            {"name": "Out", "direction": 1, "type": 10, "value": "FLOAT(20.0)"},
            {"name": "In", "direction": 0, "type": 10, "value": "FLOAT(20.0)"},
            {"name": "Count", "direction": 0, "type": 7, "value": "I32(1)"},
            {"name": "Button", "direction": 0, "type": 9, "pulse": "BOOL(true)", "default": "BOOL(false)"},
            {"name": "Bell", "direction": 0, "type": 9, "pulse": "BOOL(true)"}]}})J");
        // A fatal failure in SetUp makes googletest skip the test body, so the tests use device
        // without checking it again.
        ASSERT_NE(device, nullptr);
    }

    // A point made straight from a definition text, owned by the test.
    VirtualPoint *Make(const std::string &definition, const char *seed = nullptr)
    {
        // EXPECT records a failure but does not return, so a failed initialization can hand a null
        // pointer to the caller.
        VirtualPoint *p = nullptr;
        EXPECT_EQ(0, VirtualPoint_InitializePtr(device, Json(definition), seed, nullptr, &p)) << definition;
        return p;
    }

    // Blocks the pump so that reports stay in the queue where the test can
    // read them.
    void HoldQueue()
    {
        // The in-flight count is put at its limit and the last activity at the present monotonic
        // time. Unqueue leaves both alone, so one call holds for a whole test as long as the clock
        // is not moved.
        g_VirtualManager->activityTime = SystemMonotonicMS(nullptr);
        g_VirtualManager->inFlight = VirtualManager_IN_FLIGHT;
    }

    // Returns the value of the oldest queued entry for the key. A key that is not queued gives an
    // empty text, so an entry queued with an empty value would look the same as none.
    std::string Queued(const std::string &key)
    {
        VirtualManager *m = g_VirtualManager;
        // The queue is a ring: count says how many entries are valid, and the index wraps. With
        // readIndex on the last slot and a count of 2, this reads the last slot and then slot 0.
        for (uint32_t i = 0, at = m->readIndex; i < m->count; i++, at = (at + 1) % VirtualManager_QUEUE_SIZE)
            if (key == m->queue[at].key)
                return m->queue[at].value;
        return "";
    }

    void Unqueue()
    {
        // The texts stay in their slots, but with a count of 0 Queued visits none of them.
        g_VirtualManager->readIndex = g_VirtualManager->writeIndex = g_VirtualManager->count = 0;
    }
};

// ---- definitions ----------------------------------------------------------------------------

TEST_F(VirtualPointTest, ADefinitionGivesNameTypeDirectionAndValue)
{
    // One definition with an optional stored value (seed), and what the finished point must show.
    // The rows leave out fields of the definition on purpose to pin down the defaults.
    struct Row {
        const char *name;
        const char *definition;
        const char *seed;
        const char *value;  // text of the current value
        int direction;
        const char *pointName;
    };
    // The seed goes before the definition's value, and a value that does not fit is not replaced
    // by the next best one. With the seed I32(7) on a FLOAT point defined as 1.5 the result is
    // 0.00, not 1.5. A type outside the known range gives NONE, and a direction other than 0 or 1
    // counts as 0.
    const Row rows[] = {
        {"plain", R"J({"name": "a", "type": 7, "value": "I32(42)", "direction": 1})J", nullptr, "I32(42)", 1, "a"},
        {"a stored value wins", R"J({"name": "a", "type": 7, "value": "I32(42)"})J", "I32(7)", "I32(7)", 0, "a"},
        {"a stored value of another type is dropped", R"J({"name": "a", "type": 10, "value": "FLOAT(1.5)"})J",
         "I32(7)", "FLOAT(0.00)", 0, "a"},
        {"a definition value of another type too", R"J({"name": "a", "type": 9, "value": "UI8(1)"})J", nullptr,
         "BOOL(False)", 0, "a"},
        {"no value: the zero of the type", R"J({"name": "a", "type": 12})J", nullptr, "STRING()", 0, "a"},
        {"a stored text that does not parse", R"J({"name": "a", "type": 7, "value": "I32(42)"})J", "I32(x)", "I32(0)",
         0, "a"},
        {"type 18 is none", R"J({"name": "a", "type": 18, "value": "I32(1)"})J", nullptr, "NONE()", 0, "a"},
        {"a negative type is none", R"J({"name": "a", "type": -1})J", nullptr, "NONE()", 0, "a"},
        {"direction 2 is input", R"J({"name": "a", "type": 3, "direction": 2})J", nullptr, "UI32(0)", 0, "a"},
        {"no name", R"J({"type": 1})J", nullptr, "UI8(0)", 0, "No name!"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VirtualPoint *p = Make(row.definition, row.seed);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Text(p->value), row.value);
        // Both slots start with the same value, so the producer's and the consumer's side agree
        // before anything has been offered.
        EXPECT_EQ(Text(p->received), row.value);
        EXPECT_EQ(p->direction, row.direction);
        EXPECT_STREQ(p->name, row.pointName);
        // Dispose takes the address of the pointer and clears it. The points made here are the
        // test's own, so each row has to release its point.
        VirtualPoint_DisposePtr(&p);
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(VirtualPointTest, GetDataDescribesThePoint)
{
    VirtualPoint *p = Make(R"J({"name": "t", "type": 10, "direction": 1, "value": "FLOAT(21.5)", "unit": "°C",
                               "description": "room", "mcp": true, "pulse": "FLOAT(1)"})J");
    // No device with this id is made here: a connection is stored as an address and does not need
    // its target to exist.
    ASSERT_EQ(0, VirtualPoint_Connect(p, "01234567-89ab-cdef-0123-456789abcdef.x"));
    json_t *settings = Json(R"J({"min": 5})J");
    ASSERT_EQ(0, VirtualPoint_SetSettings(p, settings));
    // Released before the point is described, so the settings in the dump must come from the
    // point's own copy.
    jansson_free(settings);
    json_t *data = VirtualPoint_GetData(p);
    // The whole text is compared, so a key that is added, dropped or renamed fails here. The pulse
    // value itself does not appear, just isPulse derived from it, and logUUID is null for a point
    // without a log interval.
    EXPECT_EQ(Dump(data), "{\"connections\":[\"01234567-89ab-cdef-0123-456789abcdef.x\"],\"description\":\"room\","
                          "\"direction\":1,\"isPulse\":true,\"logUUID\":null,\"mcp\":true,\"name\":\"t\","
                          "\"settings\":{\"min\":5},\"type\":10,\"unit\":\"°C\",\"value\":\"FLOAT(21.50)\"}");
    jansson_free(data);
    VirtualPoint_DisposePtr(&p);
}

// ---- the two slots -------------------------------------------------------------------------

TEST_F(VirtualPointTest, TheOwnerSeesEachNewReceivedValueOnceAndTheFirstReadAsNew)
{
    VirtualPoint *in = Point(device, "In");
    ComValue v;
    EXPECT_EQ(0, VirtualPoint_GetValue(in, &v)) << "the first read is new even with nothing received";
    EXPECT_EQ(Text(v), "FLOAT(20.00)");
    EXPECT_EQ(1, VirtualPoint_GetValue(in, &v));
    // Cleared so that the flags checked further down can come from nothing but the adoption of the
    // new value.
    in->pushPending = in->reportPending = 0;

    ComValue offered = Val("FLOAT(23.5)");
    // ReceivedValue fills the received slot alone. GetValue later moves it into the current value,
    // returns 0 for new and 1 for nothing new, and marks the point for a push and a report.
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(in, &offered));
    EXPECT_EQ(Text(in->value), "FLOAT(20.00)") << "received, not yet adopted";
    EXPECT_EQ(0, VirtualPoint_GetValue(in, &v));
    EXPECT_EQ(Text(v), "FLOAT(23.50)");
    EXPECT_EQ(1, in->pushPending);
    EXPECT_EQ(1, in->reportPending);
    // GetValue accepts a null output: the caller then just learns whether something new had
    // arrived.
    EXPECT_EQ(1, VirtualPoint_GetValue(in, nullptr));

    // Peeking changes nothing.
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(in, &(offered = Val("FLOAT(1.0)"))));
    // Peek hands out the current 23.5 although 1.0 is already waiting in the received slot. The 0
    // from the GetValue that follows shows that the peek did not use up the news.
    EXPECT_EQ(0, VirtualPoint_PeekValue(in, &v));
    EXPECT_EQ(Text(v), "FLOAT(23.50)");
    EXPECT_EQ(0, VirtualPoint_GetValue(in, &v));
    // Unlike GetValue, a peek without an output has no purpose and is an error.
    EXPECT_EQ(-1, VirtualPoint_PeekValue(in, nullptr));
}

TEST_F(VirtualPointTest, TheProducerSetsTheCurrentValue)
{
    VirtualPoint *out = Point(device, "Out");
    // Cleared because the assertions below check that an unchanged value leaves the save level at
    // 0 and a changed one raises it.
    out->saveLevel = 0;
    ComValue v = Val("FLOAT(20.004)");
    // A change is judged with a tolerance: 20.004 is 0.004 away from 20.0, so the result is 1 and
    // nothing is marked for saving. The later 20.5 is 0.5 away and counts.
    EXPECT_EQ(1, VirtualPoint_SetValue(out, &v)) << "within 0.01 of 20.0";
    EXPECT_EQ(0, out->saveLevel);
    EXPECT_EQ(0, VirtualPoint_SetValue(out, &(v = Val("FLOAT(20.5)"))));
    EXPECT_EQ(VirtualDevice_Save_Produced, out->saveLevel);
    EXPECT_EQ(1, out->pushPending);
    EXPECT_EQ(1, out->reportPending);
    EXPECT_EQ(Text(out->received), "FLOAT(20.00)") << "the received slot is the consumer's";
    EXPECT_EQ(-1, VirtualPoint_SetValue(out, nullptr));
}

TEST_F(VirtualPointTest, AnOfferedValueIsTakenInThePointsType)
{
    // The results are 0 for a value taken, 1 for one that is unchanged and -1 for one refused. The
    // received text is checked in all three cases.
    struct Row {
        const char *name;
        const char *point;
        const char *offered;  // none: no value
        int result;
        const char *received;
    };
    // The second row returns 0 although the text stays the same: DOUBLE(20.001) differs from 20.0
    // by 0.001, which is enough at double precision, and the stored float then prints as 20.00
    // again. Numbers convert among each other, with 7.9 cut to 7, while booleans and texts are
    // refused.
    const Row rows[] = {
        {"within 0.01 is unchanged", "In", "FLOAT(20.004)", 1, "FLOAT(20.00)"},
        {"a double is compared at its own precision", "In", "DOUBLE(20.001)", 0, "FLOAT(20.00)"},
        {"the same type", "In", "FLOAT(21.25)", 0, "FLOAT(21.25)"},
        {"an integer into a float", "In", "I32(5)", 0, "FLOAT(5.00)"},
        {"a double into a float", "In", "DOUBLE(2.5)", 0, "FLOAT(2.50)"},
        {"a float into an integer, truncated", "Count", "FLOAT(7.9)", 0, "I32(7)"},
        {"a boolean is no number", "In", "BOOL(true)", -1, "FLOAT(20.00)"},
        {"a text is no number", "Count", "STRING(12)", -1, "I32(1)"},
        {"nothing for a point that is no pulse point", "In", nullptr, -1, "FLOAT(20.00)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_TestLog_TagLines.clear();
        VirtualPoint *p = Point(device, row.point);
        // The rows share the device's points, so the received value is kept and put back at the
        // end of the row. Without that, 21.25 from one row would be the starting value of the
        // next.
        ComValue before = p->received;
        p->saveLevel = 0;
        // For a row without a value this is a mere placeholder; the call below passes a null
        // pointer instead.
        ComValue offered = row.offered ? Val(row.offered) : ComValue{};
        EXPECT_EQ(row.result, VirtualPoint_ReceivedValue(p, row.offered ? &offered : nullptr));
        EXPECT_EQ(Text(p->received), row.received);
        EXPECT_EQ(p->saveLevel, row.result == 0 ? VirtualDevice_Save_Received : 0);
        if (!row.offered) {
            EXPECT_EQ(1, TestLog_CountTagLines(
                             "VirtualPoint|VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value"));
        }
        p->received = before;
    }
}

TEST_F(VirtualPointTest, AnInputWithConnectionsListensToThemAlone)
{
    VirtualPoint *in = Point(device, "In");
    VirtualPoint *out = Point(device, "Out");
    ComValue v = Val("FLOAT(30)");
    // One connection is enough to shut an input to direct values. Both ways in then return 2,
    // which is neither a change nor an error, and the received slot stays as it was.
    ASSERT_EQ(0, VirtualPoint_Connect(in, Address(device, "Out").c_str()));
    EXPECT_EQ(2, VirtualPoint_ReceivedValue(in, &v));
    EXPECT_EQ(2, VirtualPoint_WriteValue(in, &v));
    EXPECT_EQ(Text(in->received), "FLOAT(20.00)");
    // An output point with connections still takes values, and an input
    // without connections does again.
    ASSERT_EQ(0, VirtualPoint_Connect(out, Address(device, "In").c_str()));
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(out, &v));
    // Removing the last connection opens the input again; there is no separate switch to reset.
    ASSERT_EQ(0, VirtualPoint_Disconnect(in, Address(device, "Out").c_str()));
    // Making a connection marks the point for saving as well, so the level is cleared to see what
    // WriteValue alone sets.
    in->saveLevel = 0;
    EXPECT_EQ(0, VirtualPoint_WriteValue(in, &v));
    EXPECT_EQ(VirtualDevice_Save_Written, in->saveLevel);
}

// ---- pulses ----------------------------------------------------------------------------------

TEST_F(VirtualPointTest, APulsePointPulsesOnTheEdgeToItsPulseValueAndOnNothing)
{
    // The steps run in order on one point, and each result depends on what the step before
    // offered.
    struct Step {
        const char *offered;  // none: no value
        int result;
    };
    // The point starts as if its pulse value had been offered last.
    const Step steps[] = {
        {"BOOL(true)", 1}, {"BOOL(false)", 1}, {"BOOL(true)", 0}, {"BOOL(true)", 1},
        {"BOOL(false)", 1}, {"BOOL(false)", 1}, {"BOOL(true)", 0}, {nullptr, 0}, {nullptr, 0},
        {"I32(1)", 1},
    };
    VirtualPoint *p = Point(device, "Button");
    int n = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(std::to_string(n++) + ": " + (step.offered ? step.offered : "nothing"));
        // The pulse is undone by hand before each step, so a running one cannot influence the
        // next. The last offered value is deliberately left alone: it is the memory that turns
        // false, true, true into one pulse and then an unchanged 1.
        p->pulseEnd = 0;
        p->received = p->defaultValue;
        p->saveLevel = 0;
        ComValue offered = step.offered ? Val(step.offered) : ComValue{};
        EXPECT_EQ(step.result, VirtualPoint_ReceivedValue(p, step.offered ? &offered : nullptr));
        // During a pulse the received slot holds the pulse value. An offer that starts no pulse
        // leaves the default there, even when the offer was the pulse value itself.
        EXPECT_EQ(Text(p->received), step.result == 0 ? "BOOL(True)" : "BOOL(False)");
        EXPECT_EQ(p->pulseEnd != 0, step.result == 0);
        EXPECT_EQ(0, p->saveLevel) << "a pulse is not saved";
    }
}

TEST_F(VirtualPointTest, APulseLastsQuarterOfASecondOfTheMonotonicClockWhateverTheWallClockDoes)
{
    VirtualPoint *button = Point(device, "Button");
    VirtualPoint *bell = Point(device, "Bell");
    const uint64_t start = SystemMonotonicMS(nullptr);
    // A null offer starts a pulse without any edge, which is why a point that has just been made
    // can pulse at once.
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(button, nullptr));
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(bell, nullptr));
    // The end is fixed as a monotonic time when the pulse starts: start + 250.
    EXPECT_EQ(start + 250, button->pulseEnd);

    struct Step {
        const char *name;
        int64_t wallStep;   // ms the wall clock jumps
        uint64_t monoAt;    // monotonic ms after the start
        bool pulsing;
    };
    // The wall clock steps add up, while the monotonic times all count from the start. 249 ms
    // still pulses and 250 ms does not, so the pulse ends once the time reaches pulseEnd and not
    // one pass later.
    const Step steps[] = {
        {"the wall clock jumps an hour ahead", 3600000, 10, true},
        {"and a day back", -86400000, 100, true},
        {"one ms before the end", 0, 249, true},
        {"the end", 0, 250, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // The sum is made in signed numbers because a step can go back, as the one of -86400000 ms
        // does.
        PlatformClock_SetWall((uint64_t)((int64_t)SystemTimeMS(nullptr) + step.wallStep));
        // The clock is set to the same time that Work gets as its argument, so the two agree
        // however the time is read.
        PlatformClock_SetMonotonic(start + step.monoAt);
        VirtualPoint_Work(button, start + step.monoAt);
        VirtualPoint_Work(bell, start + step.monoAt);
        EXPECT_EQ(Text(button->received), step.pulsing ? "BOOL(True)" : "BOOL(False)");
        EXPECT_EQ(Text(bell->received), step.pulsing ? "BOOL(True)" : "NONE()") << "no default: none";
        // The push happens in the same pass that ends the pulse. Button has no connections here,
        // and lastPush records the time all the same.
        EXPECT_EQ(button->lastPush, step.pulsing ? 0 : start + 250) << "the end is pushed";
    }
}

// ---- connections ----------------------------------------------------------------------------

TEST_F(VirtualPointTest, SixteenConnectionsAndNoMore)
{
    VirtualPoint *p = Point(device, "Out");
    p->saveLevel = 0;
    EXPECT_EQ(0, VirtualPoint_IsConnected(p, nullptr));
    std::vector<std::string> addresses;
    // Only the last two digits differ, from 10 to 26, which keeps each address a uuid of full
    // length followed by the point's name.
    for (int i = 0; i < 17; i++)
        addresses.push_back("01234567-89ab-cdef-0123-4567890000" + std::to_string(10 + i) + ".p");
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(0, VirtualPoint_Connect(p, addresses[i].c_str())) << i;
    // This is a flag and not a count: it is 1 with sixteen connections and falls to 0 when the
    // last one goes.
    EXPECT_EQ(1, p->connected);
    EXPECT_EQ(VirtualDevice_Save_Connection, p->saveLevel);
    EXPECT_EQ(-1, VirtualPoint_Connect(p, addresses[16].c_str())) << "the 17th";
    // The list is full at this point, and a known address still gives 1 instead of the -1 for no
    // room. The duplicate is therefore recognised before the lack of space matters.
    EXPECT_EQ(1, VirtualPoint_Connect(p, addresses[3].c_str())) << "already there";
    EXPECT_EQ(-2, VirtualPoint_Connect(p, nullptr));
    EXPECT_EQ(1, VirtualPoint_IsConnected(p, addresses[15].c_str()));
    EXPECT_EQ(0, VirtualPoint_IsConnected(p, addresses[16].c_str()));

    // A freed slot is taken by the next connection.
    EXPECT_EQ(0, VirtualPoint_Disconnect(p, addresses[3].c_str()));
    EXPECT_EQ(1, VirtualPoint_Disconnect(p, addresses[3].c_str()));
    EXPECT_EQ(0, VirtualPoint_Connect(p, addresses[16].c_str()));
    // Removing a connection leaves a gap and does not move the others up, so the new address lands
    // in slot 3 and the rest keep their places.
    EXPECT_STREQ(p->connections[3], addresses[16].c_str());
    // The result is ignored because addresses[3] was already removed above and returns 1.
    for (int i = 0; i < 17; i++)
        (void)VirtualPoint_Disconnect(p, addresses[i].c_str());
    EXPECT_EQ(0, p->connected);
}

TEST_F(VirtualPointTest, SettingsAreCopiedAndMustBeAnObject)
{
    VirtualPoint *p = Point(device, "Out");
    p->saveLevel = 0;
    json_t *settings = Json(R"J({"alarm": {"high": 30.5}})J");
    EXPECT_EQ(0, VirtualPoint_SetSettings(p, settings));
    // Changing the caller's object after the call shows that the point kept a copy; the new key
    // must not appear in it.
    json_object_set_new(settings, "changed", json_true());
    EXPECT_EQ(Dump(VirtualPoint_GetSettings(p)), R"J({"alarm":{"high":30.5}})J");
    EXPECT_EQ(VirtualDevice_Save_Settings, p->saveLevel);
    jansson_free(settings);
    json_t *array = Json("[1]");
    // A json value that is no object gives -2, and a missing point gives -1.
    EXPECT_EQ(-2, VirtualPoint_SetSettings(p, array));
    jansson_free(array);
    // Null is a valid argument and means no settings: the stored ones are replaced by an empty
    // object.
    EXPECT_EQ(0, VirtualPoint_SetSettings(p, nullptr));
    EXPECT_EQ(Dump(VirtualPoint_GetSettings(p)), "{}");
    EXPECT_EQ(-1, VirtualPoint_SetSettings(nullptr, nullptr));
}

// ---- work: pull, push, report ------------------------------------------------------------------

TEST_F(VirtualPointTest, APointPushesAChangeAfter50MsAndRepeatsItsValueEvery2s)
{
    // Both points are outputs without connections of their own.
    VirtualDevice *far = MakeDevice(R"J({"name": "far", "data": {"points": [
        {"name": "Sink", "direction": 1, "type": 10},
        {"name": "Pulse", "direction": 1, "type": 9, "pulse": "BOOL(true)"}]}})J");
    VirtualPoint *out = Point(device, "Out");
    VirtualPoint *sink = Point(far, "Sink");
    ASSERT_EQ(0, VirtualPoint_Connect(out, Address(far, "Sink").c_str()));
    // The clock itself is not moved in this test; each pass gets its time as t0 plus an offset.
    const uint64_t t0 = SystemMonotonicMS(nullptr);

    VirtualPoint_Work(out, t0);
    EXPECT_EQ(Text(sink->received), "FLOAT(20.00)") << "the first pass pushes";

    struct Step {
        uint64_t at;           // ms after t0
        const char *produced;  // a new value the owner sets first, or none
        const char *sinkHas;
    };
    // Each wait counts from the last push, not from the change. The value set at 60 follows the
    // push at 50 and is sent in the pass at 110, 60 ms later. From there 2000 ms lead to 2110, so
    // 2109 must still leave the sink alone.
    const Step steps[] = {
        {10, "FLOAT(1)", "FLOAT(20.00)"},   // changed, but only 10 ms after the last push
        {49, nullptr, "FLOAT(20.00)"},
        {50, nullptr, "FLOAT(1.00)"},       // 50 ms: out it goes
        {60, "FLOAT(2)", "FLOAT(1.00)"},
        {110, nullptr, "FLOAT(2.00)"},
        {2109, nullptr, "FLOAT(-1.00)"},    // the sink was changed meanwhile: not yet repeated
        {2110, nullptr, "FLOAT(2.00)"},     // 2000 ms after the last push
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.at);
        if (step.produced) {
            ComValue v = Val(step.produced);
            ASSERT_EQ(0, VirtualPoint_SetValue(out, &v));
        }
        // The sink already holds 2.00, so a repeat of it would leave no trace. A foreign value
        // written straight into the slot makes the repeat visible.
        if (step.at == 2109)
            sink->received = Val("FLOAT(-1)");
        VirtualPoint_Work(out, t0 + step.at);
        EXPECT_EQ(Text(sink->received), step.sinkHas);
    }

    // A pulse point does not repeat its value: that would pulse again.
    VirtualPoint *pulse = Point(far, "Pulse");
    VirtualPoint *button = Point(device, "Button");
    ASSERT_EQ(0, VirtualPoint_Connect(pulse, Address(device, "Button").c_str()));
    // Makes the point look as if it had pushed at t0 and had nothing new since. At t0 + 5000 an
    // ordinary point would be well past its 2000 ms repeat.
    pulse->lastPush = t0;
    pulse->pushPending = 0;
    VirtualPoint_Work(pulse, t0 + 5000);
    // Button's last offered value serves as the detector: it starts as true, and Pulse holds
    // false, the zero of its type, so any push would turn it to false.
    EXPECT_EQ(Text(button->lastOffered), "BOOL(True)") << "not pushed";
    pulse->pushPending = 1;
    VirtualPoint_Work(pulse, t0 + 5001);
    EXPECT_EQ(Text(button->lastOffered), "BOOL(False)") << "a change is pushed";
}

TEST_F(VirtualPointTest, AnInputPullsItsSourcesEverySecondConvertingLikeAPush)
{
    VirtualDevice *src = MakeDevice(R"J({"name": "src", "data": {"points": [
        {"name": "Int", "direction": 1, "type": 7, "value": "I32(12)"},
        {"name": "Text", "direction": 1, "type": 12, "value": "STRING(hot)"},
        {"name": "Float", "direction": 1, "type": 10, "value": "FLOAT(20.004)"}]}})J");
    VirtualPoint *in = Point(device, "In");
    in->saveLevel = 0;
    const uint64_t t0 = SystemMonotonicMS(nullptr);

    // The first pass only starts the clock of the pulls.
    ASSERT_EQ(0, VirtualPoint_Connect(in, Address(src, "Int").c_str()));
    // Connect has raised the level, and the check below is about what the pull saves.
    in->saveLevel = 0;
    VirtualPoint_Work(in, t0);
    EXPECT_EQ(Text(in->received), "FLOAT(20.00)");
    VirtualPoint_Work(in, t0 + 999);
    EXPECT_EQ(Text(in->received), "FLOAT(20.00)");
    // The pull goes through the same conversion as an offer: I32(12) is taken into the FLOAT point
    // as 12.00 and marked for saving as a received value.
    VirtualPoint_Work(in, t0 + 1000);
    EXPECT_EQ(Text(in->received), "FLOAT(12.00)") << "an integer pulled into a float point";
    EXPECT_EQ(VirtualDevice_Save_Received, in->saveLevel);

    // A text does not convert into a number: it is not taken.
    ASSERT_EQ(0, VirtualPoint_Disconnect(in, Address(src, "Int").c_str()));
    ASSERT_EQ(0, VirtualPoint_Connect(in, Address(src, "Text").c_str()));
    in->saveLevel = 0;
    VirtualPoint_Work(in, t0 + 2000);
    EXPECT_EQ(Text(in->received), "FLOAT(12.00)");
    EXPECT_EQ(0, in->saveLevel);

    // Of two sources that differ the last one wins; a missing local point
    // is logged, an unknown device (remote, nothing known yet) is not.
    ASSERT_EQ(0, VirtualPoint_Connect(in, Address(src, "Int").c_str()));
    ASSERT_EQ(0, VirtualPoint_Connect(in, Address(src, "Gone").c_str()));
    ASSERT_EQ(0, VirtualPoint_Connect(in, "aaaaaaaa-0000-0000-0000-000000000000.Far"));
    ASSERT_EQ(0, VirtualPoint_Connect(in, Address(src, "Float").c_str()));
    g_TestLog_TagLines.clear();
    VirtualPoint_Work(in, t0 + 3000);
    EXPECT_EQ(Text(in->received), "FLOAT(20.00)");
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualPoint|VirtualDevice_ReceivePoint(" + std::string(device->id.text) +
                                       ".In) failed with error code: -2"));
    EXPECT_EQ(1, TestLog_CountTagLines("VirtualManager|VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed"));
    // The total is checked as well: both lines are accounted for above, so neither the refused
    // text nor the unknown device may log anything.
    EXPECT_EQ(2, (int)g_TestLog_TagLines.size());

    // Output points do not pull.
    VirtualPoint *out = Point(device, "Out");
    ASSERT_EQ(0, VirtualPoint_Connect(out, Address(src, "Int").c_str()));
    // Two passes 2000 ms apart, since the first could merely have started the clock of the pulls.
    // A pull would have brought 12.00.
    VirtualPoint_Work(out, t0 + 3000);
    VirtualPoint_Work(out, t0 + 5000);
    EXPECT_EQ(Text(out->received), "FLOAT(20.00)");
}

// A value is live once its producer computed it or someone gave it since
// start; the value a point starts with is not, and it stays not live when
// it travels, pushed or pulled, to another point.
TEST_F(VirtualPointTest, OnlyAValueComputedOrGivenSinceStartIsLive)
{
    // Sink is reached by a push and Puller fetches for itself, so both ways of travelling are
    // tested from the same source. They start at 5.0 to make the arrival of 20.00 visible.
    VirtualDevice *far = MakeDevice(R"J({"name": "far", "data": {"points": [
        {"name": "Sink", "direction": 1, "type": 10, "value": "FLOAT(5.0)"},
        {"name": "Puller", "direction": 0, "type": 10, "value": "FLOAT(5.0)"}]}})J");
    VirtualPoint *out = Point(device, "Out");
    VirtualPoint *sink = Point(far, "Sink");
    VirtualPoint *puller = Point(far, "Puller");
    ASSERT_EQ(0, VirtualPoint_Connect(out, Address(far, "Sink").c_str()));
    ASSERT_EQ(0, VirtualPoint_Connect(puller, Address(device, "Out").c_str()));
    const uint64_t t0 = SystemMonotonicMS(nullptr);
    EXPECT_EQ(0, out->live);

    // The seed travels, but not as a live value.
    VirtualPoint_Work(out, t0);
    // The first pass of Puller just starts its pull clock; the one 1000 ms later fetches the
    // value.
    VirtualPoint_Work(puller, t0);
    VirtualPoint_Work(puller, t0 + 1000);
    EXPECT_EQ(Text(sink->received), "FLOAT(20.00)");
    EXPECT_EQ(Text(puller->received), "FLOAT(20.00)");
    EXPECT_EQ(0, sink->live);
    EXPECT_EQ(0, puller->live);
    EXPECT_EQ(0, VirtualPoint_GetValue(sink, nullptr)) << "taken all the same";

    // The producer computes the same value: it is live now, and so is the
    // value where it arrives, changed or not.
    ComValue same = Val("FLOAT(20.0)");
    // The result 1 says that the value is unchanged, yet the point becomes live: being live
    // depends on the producer having spoken, not on a difference.
    EXPECT_EQ(1, VirtualPoint_SetValue(out, &same));
    EXPECT_EQ(1, out->live);
    // At this time both ways are due again: the push repeats 2000 ms after the first, and the pull
    // comes 1000 ms after its last. That carries the live mark over although the number is the
    // same.
    VirtualPoint_Work(out, t0 + 2000);
    VirtualPoint_Work(puller, t0 + 2000);
    EXPECT_EQ(1, sink->live);
    EXPECT_EQ(1, puller->live);

    // Values given from outside are live; one pushed by a point that is not
    // replaces a live value and is not live either.
    struct Case {
        const char *how;
        int (*offer)(VirtualPoint *, const ComValue *);
        uint8_t live;
    };
    // The lambda captures nothing and so converts to the plain function pointer of the table; it
    // fills in the third argument, 0 for a source that is not live.
    const Case cases[] = {
        {"offered", VirtualPoint_ReceivedValue, 1},
        {"written", VirtualPoint_WriteValue, 1},
        {"pushed by a point not live", [](VirtualPoint *p, const ComValue *v) { return VirtualPoint_OfferValue(p, v, 0); }, 0},
    };
    // Counts up to 30, 31 and 32, so that each offer is a real change and returns 0; a repeated
    // value would return 1.
    float x = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        VirtualPoint *in = Point(device, "In");
        // Set to the opposite of what is expected, so a call that leaves the mark untouched fails.
        in->live = (uint8_t)!c.live;
        ComValue v{};
        ComValue_SetFloat(&v, x++, 1);
        EXPECT_EQ(0, c.offer(in, &v));
        EXPECT_EQ(c.live, in->live);
    }
    // A pulse started from outside is live.
    VirtualPoint *button = Point(device, "Button");
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(button, nullptr));
    EXPECT_EQ(1, button->live);
}

TEST_F(VirtualPointTest, ReportsFollowTheHeartbeat)
{
    VirtualPoint *out = Point(device, "Out");
    // Reports are queued under the point's address, the same text that connections use.
    const std::string key = Address(device, "Out");
    const uint64_t t0 = SystemMonotonicMS(nullptr);
    HoldQueue();

    // Without a heartbeat: every 600000 ms, changed or not.
    out->lastReport = t0;
    ComValue v = Val("FLOAT(1)");
    ASSERT_EQ(0, VirtualPoint_SetValue(out, &v));
    VirtualPoint_Work(out, t0 + 599999);
    EXPECT_EQ(Queued(key), "");
    VirtualPoint_Work(out, t0 + 600000);
    EXPECT_EQ(Queued(key), "FLOAT(1.00)");
    // The flag falls once the report is in the queue; it does not wait for the queue to be sent.
    EXPECT_EQ(0, out->reportPending);
    Unqueue();
    // 599999 ms after the report at t0 + 600000, so one millisecond short again.
    VirtualPoint_Work(out, t0 + 1199999);
    EXPECT_EQ(Queued(key), "");
    VirtualPoint_Work(out, t0 + 1200000);
    EXPECT_EQ(Queued(key), "FLOAT(1.00)") << "unchanged, reported again";
    Unqueue();

    // With a live heartbeat: a change at most once a second, else every 4 s.
    const uint64_t t1 = t0 + 1200000;
    // The last report was made at this very time, so the offsets of the steps are also the
    // distance from it.
    g_VirtualManager->heartbeatTime = t1;
    struct Step {
        uint64_t at;
        const char *produced;
        const char *queued;  // "" when nothing was queued at this step
    };
    // The value set at 500 waits until 1000, and the one set at 1500 until 2000, each a full
    // second after the report before. With nothing new after that, 2000 + 4000 gives the repeat at
    // 6000.
    const Step steps[] = {
        {500, "FLOAT(2)", ""},          // changed, but 500 ms after the last report
        {1000, nullptr, "FLOAT(2.00)"},
        {1500, "FLOAT(3)", ""},
        {2000, nullptr, "FLOAT(3.00)"},
        {5999, nullptr, ""},            // unchanged: 4000 ms
        {6000, nullptr, "FLOAT(3.00)"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.at);
        if (step.produced) {
            v = Val(step.produced);
            ASSERT_EQ(0, VirtualPoint_SetValue(out, &v));
        }
        VirtualPoint_Work(out, t1 + step.at);
        EXPECT_EQ(Queued(key), step.queued);
        // Emptied after each step, so that a report of an earlier step cannot pass for one of the
        // next.
        Unqueue();
    }

    // A full queue refuses the report; it stays pending and goes at the next pass.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(0, VirtualManager_EnqueueUpdate(("k" + std::to_string(i)).c_str(), "x"));
    ASSERT_EQ(0, VirtualPoint_SetValue(out, &(v = Val("FLOAT(4)"))));
    // A report is due here, 1000 ms after the one at 6000, but there is no room for it.
    VirtualPoint_Work(out, t1 + 7000);
    EXPECT_EQ(1, out->reportPending);
    Unqueue();
    // Just 1 ms later the report goes out, so the refused attempt did not count as a report and
    // did not restart the one second wait.
    VirtualPoint_Work(out, t1 + 7001);
    EXPECT_EQ(Queued(key), "FLOAT(4.00)");
}

}  // namespace
