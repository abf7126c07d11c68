// Multi-stage sequencer, actuator positioner and running-time counter
// through the engine, on scripted monotonic time lines.

#include "Libs/Logics/Blocks/Timing/Staging.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <limits>
#include <string>

#include "Libs/Logics/LogicBlock.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class StagingTest : public LogicTest {
protected:
    void One(unsigned type, const std::string &constants = "")
    {
        document_ = H::Document(H::BlockObject(1, type, "\"constant\": {" + constants + "}"));
        ASSERT_EQ(0, h.app() ? h.Reload(document_) : h.Load(document_));
    }
    uint8_t B(const char *name) { return *h.Bool(1, name); }
    double D(const char *name) { return *h.Dec(1, name); }
    // The stage outputs as a text of eight digits, stage 1 first.
    std::string Stages()
    {
        std::string s;
        for (int i = 1; i <= 8; ++i)
            s += *h.Bool(1, ("Stage" + std::to_string(i)).c_str()) ? '1' : '0';
        return s;
    }
    std::string document_;
};

// ---- MultiStage ---------------------------------------------------------------------------------

constexpr const char *kZeroFrom2 =
    R"("Stage2Time": 0, "Stage3Time": 0, "Stage4Time": 0, "Stage5Time": 0, "Stage6Time": 0, "Stage7Time": 0, "Stage8Time": 0)";

TEST_F(StagingTest, MultiStageSkipsStagesOfZeroAndPausesBetween)
{
    One(610, R"("Delay": 1, "Stage1Time": 5, "Stage2Time": 0, "Stage3Time": 7, "Stage4Time": 0, )"
             R"("Stage5Time": 0, "Stage6Time": 0, "Stage7Time": 0, "Stage8Time": 0)");
    struct Row {
        double now;
        double current, toNext;
        const char *stages;
    } rows[] = {
        {100.0, 1, 6.0, "10000000"},   // starts with stage 1 at once
        {104.0, 1, 2.0, "10000000"},
        {105.0, 1, 1.0, "00000000"},   // the pause names the stage that ended
        {105.5, 1, 0.5, "00000000"},
        {106.0, 3, 8.0, "00100000"},   // stage 2 has no time
        {113.0, 3, 1.0, "00000000"},
        {114.0, 1, 6.0, "10000000"},   // after the last stage with time: stage 1
    };
    for (const Row &r : rows) {
        h.Step(r.now, -1);
        SCOPED_TRACE(r.now);
        EXPECT_EQ(1, B("Active"));
        EXPECT_EQ(r.current, D("CurrentStage"));
        EXPECT_DOUBLE_EQ(r.toNext, D("TimeToNext"));
        EXPECT_EQ(r.stages, Stages());
    }
}

TEST_F(StagingTest, MultiStageWithoutStageTimesSearchesEverySecond)
{
    One(610, std::string(R"("Stage1Time": 0, )") + kZeroFrom2);
    const double times[] = {100.0, 101.0, 101.5, 102.0, 103.0, 104.0};
    for (double now : times) {
        h.Step(now, -1);
        EXPECT_EQ(1, B("Active"));
        EXPECT_EQ(0.0, D("CurrentStage"));
        EXPECT_EQ("00000000", Stages());
    }
    // The first stage that gets a time through its input is found on the
    // next search.
    double &t2 = h.FeedDec(1, "Stage2Time");
    t2 = 3.0;
    h.Step(105.0, -1);
    h.Step(106.0, -1);
    EXPECT_EQ(2.0, D("CurrentStage"));
    EXPECT_EQ("01000000", Stages());
}

TEST_F(StagingTest, MultiStageNegativeStageTimesRunForOneSecond)
{
    One(610, std::string(R"("Delay": 0, "Stage1Time": -5, )") + kZeroFrom2);
    double &t2 = h.FeedDec(1, "Stage2Time");
    t2 = 0.0;
    h.Step(100.0, -1);
    EXPECT_EQ("10000000", Stages());
    EXPECT_DOUBLE_EQ(1.0, D("TimeToNext"));
    h.Step(100.9, -1);
    EXPECT_EQ("10000000", Stages());
    t2 = kNaN;  // not a number: the kept time stays
    h.Step(101.0, -1);
    EXPECT_EQ("10000000", Stages());  // the only stage with a time again
    EXPECT_DOUBLE_EQ(1.0, D("TimeToNext"));
}

TEST_F(StagingTest, MultiStagePauseAndInhibitStopTheClock)
{
    for (const char *input : {"Pause", "Inhibit"}) {
        SCOPED_TRACE(input);
        One(610, R"("Stage1Time": 5, "Stage2Time": 5, "Delay": 1)");
        uint8_t &hold = h.FeedBool(1, input);
        const bool inhibit = input[0] == 'I';
        hold = 0;
        h.Step(100.0, -1);
        h.Step(101.0, -1);
        hold = 1;
        h.Step(102.0, -1);
        h.Step(103.0, -1);
        EXPECT_DOUBLE_EQ(5.0, D("TimeToNext"));  // still
        EXPECT_EQ(inhibit ? "00000000" : "10000000", Stages());
        EXPECT_EQ(inhibit ? 0 : 1, B("Active"));
        EXPECT_EQ(inhibit ? 0.0 : 1.0, D("CurrentStage"));
        hold = 0;
        h.Step(104.0, -1);
        EXPECT_EQ("10000000", Stages());
        EXPECT_DOUBLE_EQ(4.0, D("TimeToNext"));
        h.Step(106.5, -1);
        EXPECT_EQ("10000000", Stages());  // ends as late as it was held
        h.Step(107.0, -1);
        EXPECT_EQ("00000000", Stages());
        h.Step(108.0, -1);
        EXPECT_EQ("01000000", Stages());
    }
}

TEST_F(StagingTest, MultiStageForceNextAndEnable)
{
    One(610, R"("Stage1Time": 5, "Stage2Time": 5, "Delay": 0)");
    double &force = h.FeedDec(1, "ForceStage");
    uint8_t &next = h.FeedBool(1, "NextStage");
    uint8_t &enabled = h.FeedBool(1, "Enabled");
    enabled = 1;
    force = 0.0;  // outside 1 to 8: ignored
    h.Step(100.0, -1);
    EXPECT_EQ("10000000", Stages());
    force = 2.5;  // no stage, the number shown
    h.Step(101.0, -1);
    EXPECT_EQ("00000000", Stages());
    EXPECT_EQ(2.5, D("CurrentStage"));
    EXPECT_EQ(0.0, D("TimeToNext"));
    force = 8.0;
    h.Step(102.0, -1);
    EXPECT_EQ("00000001", Stages());
    force = kNaN;  // ignored: the sequence shows again
    h.Step(103.0, -1);
    EXPECT_EQ("10000000", Stages());
    next = 1;  // a rising edge ends the stage now (no delay: stage 2 at once)
    h.Step(103.5, -1);
    EXPECT_EQ("01000000", Stages());
    h.Step(104.0, -1);  // held: once
    EXPECT_EQ("01000000", Stages());
    enabled = 0;
    h.Step(105.0, -1);
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ("00000000", Stages());
    enabled = 1;  // starts over with stage 1
    next = 0;
    h.Step(106.0, -1);
    EXPECT_EQ("10000000", Stages());
    void *out = nullptr;
    EXPECT_EQ(1, h.Block(1)->GetOutputPtr(h.Block(1)->instance, "BOOL", "Stage8x", &out));  // text after the number
    EXPECT_EQ(0, h.Block(1)->GetOutputPtr(h.Block(1)->instance, "BOOL", "Stage9", &out));
    EXPECT_EQ(0, h.Block(1)->GetOutputPtr(h.Block(1)->instance, "DEC", "Stage1", &out));
}

// ---- IncreaseDecrease ---------------------------------------------------------------------------

TEST_F(StagingTest, IncreaseDecreaseRunsToMinFirstThenModelsThePosition)
{
    One(607, R"("Time": 120)");
    double &in = h.FeedDec(1, "Input");
    in = 50.0;
    h.Step(10.0, -1);
    EXPECT_EQ(120.0, D("Startup"));
    h.Step(11.0, -1);
    EXPECT_EQ(1, B("Decrease"));
    EXPECT_EQ(119.0, D("Startup"));
    h.Step(129.0, -1);
    EXPECT_EQ(1, B("Decrease"));
    EXPECT_EQ(0.0, D("Position"));
    h.Step(130.0, -1);  // start-up over; the model starts from here
    EXPECT_EQ(0.0, D("Startup"));
    EXPECT_EQ(0, B("Decrease"));
    EXPECT_EQ(0, B("Increase"));
    h.Step(160.0, -1);
    EXPECT_EQ(1, B("Increase"));
    EXPECT_DOUBLE_EQ(25.0, D("Position"));
    h.Step(190.0, -1);  // 60 s of 120 for half the range
    EXPECT_EQ(1, B("Increase"));
    EXPECT_EQ(50.0, D("Position"));
    in = 50.1;  // within the dead zone
    h.Step(191.0, -1);
    EXPECT_EQ(0, B("Increase"));
    EXPECT_EQ(0, B("Decrease"));
    in = 200.0;  // limited to Max, and held against it in the end band
    h.Step(251.0, -1);
    EXPECT_EQ(100.0, D("Position"));
    h.Step(252.0, -1);
    EXPECT_EQ(1, B("Increase"));
    EXPECT_EQ(100.0, D("Position"));
    in = kNaN;  // moves nothing
    h.Step(253.0, -1);
    EXPECT_EQ(0, B("Increase"));
    EXPECT_EQ(100.0, D("Position"));
}

TEST_F(StagingTest, IncreaseDecreaseEndBandAndDisable)
{
    One(607, R"("Time": 0)");  // 0 gives 120
    double &in = h.FeedDec(1, "Input");
    uint8_t &disable = h.FeedBool(1, "Disable");
    in = 0.1;
    disable = 0;
    h.Step(10.0, -1);
    EXPECT_EQ(120.0, D("Startup"));
    disable = 1;  // an unfinished start-up begins again once enabled
    h.Step(50.0, -1);
    EXPECT_EQ(0, B("Decrease"));
    disable = 0;
    h.Step(60.0, -1);
    EXPECT_EQ(120.0, D("Startup"));
    h.Step(180.0, -1);
    h.Step(181.0, -1);
    for (double now = 182.0; now < 186.0; now += 1.0) {
        h.Step(now, -1);
        EXPECT_EQ(1, B("Decrease"));  // pressed against Min
        EXPECT_EQ(0.0, D("Position"));
    }
    One(607, R"("Time": -5)");  // negative: 120 as well, never away from the target
    h.Step(10.0, -1);
    EXPECT_EQ(120.0, D("Startup"));
}

// ---- TimeCounter --------------------------------------------------------------------------------

TEST_F(StagingTest, TimeCounterCountsActiveSecondsAndKeepsThemAcrossARestart)
{
    One(611);
    uint8_t *active = &h.FeedBool(1, "Active");
    *active = 1;
    int32_t tick = 0;
    for (double now = 100.0; now <= 110.0; now += 1.0)
        h.Step(now, ++tick);
    EXPECT_DOUBLE_EQ(10.0, D("Time"));
    *active = 0;
    h.Step(111.0, ++tick);
    h.Step(120.0, ++tick);
    EXPECT_DOUBLE_EQ(10.0, D("Time"));  // inactive time does not count
    *active = 1;
    for (double now = 121.0; now <= 175.0; now += 1.0)
        h.Step(now, ++tick);
    EXPECT_DOUBLE_EQ(64.0, D("Time"));
    // Written with the periodic save: the first on the pass after the
    // first change (0 at 100), the next 60 s later (the count at 160: 49).
    ASSERT_EQ(0, h.Reload(document_));
    EXPECT_DOUBLE_EQ(49.0, D("Time"));
    active = &h.FeedBool(1, "Active");
    *active = 1;
    h.Step(500.0, 1);
    h.Step(502.0, -1);
    EXPECT_DOUBLE_EQ(51.0, D("Time"));
    uint8_t &reset = h.FeedBool(1, "Reset");
    reset = 1;
    h.Step(503.0, -1);
    h.Step(504.0, -1);
    EXPECT_EQ(0.0, D("Time"));  // held at 0 while reset
}

TEST_F(StagingTest, TimeCounterNotPersistentStartsFromZero)
{
    H::WriteStorage(H::Uuid(1), R"({"time": 77})");
    One(611, R"("Persistent": false)");
    EXPECT_EQ(0.0, D("Time"));
    uint8_t &active = h.FeedBool(1, "Active");
    active = 1;
    h.Step(1.0, 1);
    h.Step(2.0, 2);
    h.Step(3.0, 3);
    json_t *o = H::StorageJson(H::Uuid(1));
    EXPECT_EQ(77.0, json_number_value(json_object_get(o, "time")));  // untouched
    json_decref(o);
    One(611);
    EXPECT_EQ(77.0, D("Time"));
    h.Step(4.0, -1);  // unwired "Active": nothing counts
    EXPECT_EQ(77.0, D("Time"));
}

}  // namespace
