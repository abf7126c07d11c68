// ctest-labels: unit
// Slot aggregation over real series files beside an independent model of
// its rules (tests/peers/slot_model.py) on random series with gaps, meter
// values interpolated at the boundaries, under budgets of 1 to 512 reads
// (a budget repeated until done equals no budget), with pandas' resample as
// a second reference for the sample aggregates; and the edges: the grace,
// missing sources, incomplete slots, exact and interpolated meter values,
// a meter without a later sample, a series that starts after the boundary,
// the forward scan that stops at the series' end, and progress.

#include "Libs/Metrics/MetricsAggregate.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t T0 = 1767225600000;  // 2026-01-01 00:00 UTC
constexpr uint64_t Q = 900000;          // a quarter of an hour

class Aggregate : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ec;
        fs::remove_all("TS", ec);
    }
    void TearDown() override
    {
        for (TimeSeries *s : series) {
            TimeSeries_Dispose(s);
            WAllocator_Free(s);
        }
    }
    TimeSeries *Series(const std::vector<std::pair<uint64_t, float>> &samples, uint64_t start = T0,
                       uint64_t interval = Q)
    {
        auto *s = static_cast<TimeSeries *>(WAllocator_Calloc(sizeof(TimeSeries)));
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", series.size() + 1);
        EXPECT_GE(TimeSeries_Initialize(s, id), 0);
        EXPECT_EQ(0, TimeSeries_Create(s, start, interval, ComValue_Type_FLOAT));
        for (const auto &[t, v] : samples) {
            ComValue value{};
            ComValue_SetFloat(&value, v, 1);
            uint64_t at = t;
            EXPECT_EQ(0, TimeSeries_SetValue(s, &at, &value, 1));
        }
        series.push_back(s);
        return s;
    }
    std::vector<TimeSeries *> series;
};

json_t *Model(const std::string &input, bool pandas)
{
    int code = -1;
    const std::string out = Test_RunPython(
        std::string("import runpy, sys\nsys.argv = ['slot_model.py'") + (pandas ? ", '--pandas'" : "") +
            "]\nrunpy.run_path('" VESK_SOURCE_DIR "/tests/peers/slot_model.py', run_name='__main__')\n",
        input, &code);
    EXPECT_EQ(0, code) << out;
    return json_loads(out.c_str(), 0, nullptr);
}

int Drive(MetricsAggregateCursor &c, TimeSeries *const *s, int n, uint64_t A, uint64_t B, uint64_t N, uint32_t budget,
        MetricsSlotData *slot, uint32_t *totalReads = nullptr)
{
    MetricsAggregate_CursorReset(&c);
    int r = 1;
    uint32_t total = 0;
    for (int calls = 0; r == 1 && calls < 100000; calls++) {
        uint32_t reads = 0;
        r = MetricsAggregate_Step(&c, s, n, A, B, N, 0, budget, &reads, slot);
        if (budget) {
            EXPECT_LE(reads, budget);
        }
        total += reads;
    }
    if (totalReads)
        *totalReads = total;
    return r;
}

TEST_F(Aggregate, RandomSeriesAgreeWithTheModelUnderEveryBudget)
{
    std::mt19937_64 random(9102);
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Four days of quarters with gaps of every length.
        std::vector<std::pair<uint64_t, float>> samples;
        float meter = 1000;
        for (uint64_t k = 0; k < 4 * 96; k++) {
            meter += (float)(random() % 1000) / 100.0f;
            const bool gap = (int)((k / 16) % 5) == round % 5 ? random() % 3 != 0 : random() % 7 == 0;
            if (!gap)
                samples.push_back({T0 + k * Q, meter});
        }
        TimeSeries *s = Series(samples);
        std::string input = "{\"start\":" + std::to_string(T0) + ",\"step\":" + std::to_string(Q) + ",\"samples\":[";
        for (size_t i = 0; i < samples.size(); i++) {
            char text[64];
            std::snprintf(text, sizeof text, "%s[%llu,%.9g]", i ? "," : "", (unsigned long long)samples[i].first,
                          (double)samples[i].second);
            input += text;
        }
        input += "],\"slots\":[";
        struct SlotAt {
            uint64_t A, B, N;
        };
        std::vector<SlotAt> slots;
        for (int i = 0; i < 24; i++) {
            const uint64_t A = T0 + (random() % (3 * 96)) * Q + (i % 4 == 0 ? (random() % 5) * 60000 : 0);
            const uint64_t B = A + (1 + random() % 8) * Q + (i % 5 == 0 ? 120000 : 0);
            const uint64_t N = B + (random() % 4) * 3600000 + (i % 3) * 60000;
            slots.push_back({A, B, N});
            input += std::string(i ? "," : "") + "[" + std::to_string(A) + "," + std::to_string(B) + "," +
                     std::to_string(N) + "]";
        }
        input += "]}";
        json_t *model = Model(input, false);
        json_t *pandas = Model(input, true);
        ASSERT_EQ(slots.size(), json_array_size(model));
        TimeSeries *list[1] = {s};
        for (size_t i = 0; i < slots.size(); i++) {
            const json_t *m = json_array_get(model, i), *p = json_array_get(pandas, i);
            SCOPED_TRACE("slot " + std::to_string(i));
            MetricsSlotAggregate unlimited{};
            for (uint32_t budget : {0u, 1u, 3u, 64u, 512u}) {
                MetricsSlotAggregate a{};
                MetricsSlotData slot{&a, 1};
                MetricsAggregateCursor c;
                ASSERT_EQ(0, Drive(c, list, 1, slots[i].A, slots[i].B, slots[i].N, budget, &slot)) << budget;
                if (budget == 0) {
                    unlimited = a;
                    EXPECT_EQ(json_integer_value(json_object_get(m, "count")), a.count);
                    EXPECT_EQ(json_integer_value(json_object_get(m, "expected")), a.expected);
                    EXPECT_EQ(json_integer_value(json_object_get(m, "incomplete")), a.incomplete);
                    EXPECT_EQ(a.count > 0, a.hasValues);
                    if (a.hasValues) {
                        EXPECT_EQ((float)json_number_value(json_object_get(m, "sum")), a.sum);
                        EXPECT_EQ((float)json_number_value(json_object_get(m, "avg")), a.avg);
                        EXPECT_EQ((float)json_number_value(json_object_get(m, "first")), a.first);
                        EXPECT_EQ((float)json_number_value(json_object_get(m, "last")), a.last);
                        EXPECT_EQ((float)json_number_value(json_object_get(m, "min")), a.min);
                        EXPECT_EQ((float)json_number_value(json_object_get(m, "max")), a.max);
                    }
                    // pandas in double precision, for slots that start on the
                    // grid (where its rule, samples in [A, B), is ours).
                    if ((slots[i].A - T0) % Q == 0) {
                        EXPECT_EQ(json_integer_value(json_object_get(p, "count")), a.count);
                        if (a.hasValues) {
                            EXPECT_NEAR(json_number_value(json_object_get(p, "sum")), a.sum, 1e-6 * std::fabs(a.sum) + 1e-3);
                            EXPECT_NEAR(json_number_value(json_object_get(p, "mean")), a.avg,
                                        1e-6 * std::fabs(a.avg) + 1e-3);
                            EXPECT_EQ((float)json_number_value(json_object_get(p, "first")), a.first);
                            EXPECT_EQ((float)json_number_value(json_object_get(p, "last")), a.last);
                            EXPECT_EQ((float)json_number_value(json_object_get(p, "min")), a.min);
                            EXPECT_EQ((float)json_number_value(json_object_get(p, "max")), a.max);
                        }
                    }
                    const json_t *delta = json_object_get(m, "delta");
                    EXPECT_EQ(delta != nullptr, a.hasDelta == 1);
                    if (delta && a.hasDelta) {
                        EXPECT_EQ((float)json_number_value(delta), a.delta);
                    }
                } else {
                    EXPECT_EQ(0, std::memcmp(&unlimited, &a, sizeof a)) << "budget " << budget;
                }
            }
        }
        json_decref(model);
        json_decref(pandas);
    }
}

TEST_F(Aggregate, Edges)
{
    // 11:00 is T0 + 11 h; a meter at 10:50 (100) and 11:10 (120) on a
    // 10-minute series.
    const uint64_t H = 3600000, M = 60000;
    TimeSeries *meter = Series({{T0 + 10 * H + 50 * M, 100}, {T0 + 11 * H + 10 * M, 120}}, T0, 10 * M);
    TimeSeries *quarters = Series({{T0, 1}, {T0 + Q, 2}, {T0 + 3 * Q, 4}});
    TimeSeries *late = Series({{T0 + 5 * H, 7}, {T0 + 6 * H, 9}}, T0 + 5 * H, Q);
    MetricsSlotAggregate a[4]{};
    MetricsSlotData slot{a, 4};
    MetricsAggregateCursor c;

    // The grace: N < B + G touches nothing.
    a[0].count = 77;
    MetricsAggregate_CursorReset(&c);
    TimeSeries *list[4] = {quarters, nullptr, meter, late};
    EXPECT_EQ(4, MetricsAggregate_Step(&c, list, 4, T0, T0 + H, T0 + H, 1, 0, nullptr, &slot));
    EXPECT_EQ(77, a[0].count);
    EXPECT_EQ(-1, MetricsAggregate_Step(nullptr, list, 4, T0, T0 + H, T0 + H, 0, 0, nullptr, &slot));

    // One hour over quarters with three samples: incomplete; a missing
    // source stays cleared.
    ASSERT_EQ(0, Drive(c, list, 4, T0, T0 + H, T0 + 12 * H, 0, &slot));
    EXPECT_EQ(3, a[0].count);
    EXPECT_EQ(4, a[0].expected);
    EXPECT_EQ(1, a[0].incomplete);
    EXPECT_EQ(7.0f / 3, a[0].avg);
    EXPECT_EQ(0, a[1].hasValues | a[1].hasDelta | a[1].incomplete | a[1].expected);

    // Interpolated at 11:00: 110; a sample at the boundary itself counts as
    // it is; no later sample within N: no delta.
    float v = 0;
    EXPECT_EQ(1, MetricsAggregate_InterpolateMeter(meter, T0 + 11 * H, T0 + 12 * H, 10 * M, &v));
    EXPECT_EQ(110, v);
    EXPECT_EQ(1, MetricsAggregate_InterpolateMeter(meter, T0 + 10 * H + 50 * M, T0 + 12 * H, 10 * M, &v));
    EXPECT_EQ(100, v);
    EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(meter, T0 + 11 * H, T0 + 11 * H + 5 * M, 10 * M, &v));
    EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(meter, T0 + 11 * H, T0 + 12 * H, 0, &v));
    ASSERT_EQ(0, Drive(c, list, 4, T0 + 10 * H + 50 * M, T0 + 11 * H + 10 * M, T0 + 12 * H, 0, &slot));
    EXPECT_EQ(1, a[2].hasDelta);
    EXPECT_EQ(20, a[2].delta);
    ASSERT_EQ(0, Drive(c, list, 4, T0 + 10 * H, T0 + 11 * H, T0 + 11 * H, 0, &slot));
    EXPECT_EQ(0, a[2].hasDelta);
    EXPECT_EQ(1, a[2].hasValues);  // the sample at 10:50

    // A series that starts after the boundary: its first sample.
    EXPECT_EQ(1, MetricsAggregate_InterpolateMeter(late, T0 + 2 * H, T0 + 12 * H, Q, &v));
    EXPECT_EQ(7, v);

    // A meter that stopped logging: the forward scan of an old boundary
    // stops at the series' end instead of reading up to N a year later.
    uint32_t reads = 0;
    ASSERT_EQ(0, Drive(c, list + 2, 1, T0 + 20 * H, T0 + 21 * H, T0 + 400ull * 24 * H, 0, &slot, &reads));
    EXPECT_EQ(0, a[0].hasDelta);
    EXPECT_LT(reads, 100u);

    // No sources.
    MetricsAggregate_CursorReset(&c);
    EXPECT_EQ(0, MetricsAggregate_Step(&c, list, 0, T0, T0 + H, T0 + H, 0, 0, nullptr, &slot));

    // Progress through two sources.
    MetricsAggregate_CursorReset(&c);
    EXPECT_EQ(0, MetricsAggregate_CursorProgress(&c, 2, T0, T0 + H));
    TimeSeries *two[2] = {quarters, quarters};
    ASSERT_EQ(1, MetricsAggregate_Step(&c, two, 2, T0, T0 + H, T0 + 2 * H, 0, 2, nullptr, &slot));
    EXPECT_FLOAT_EQ(0.25f, MetricsAggregate_CursorProgress(&c, 2, T0, T0 + H));  // half of the first
    while (MetricsAggregate_Step(&c, two, 2, T0, T0 + H, T0 + 2 * H, 0, 2, nullptr, &slot) == 1)
        EXPECT_LE(MetricsAggregate_CursorProgress(&c, 2, T0, T0 + H), 1.0f);
    EXPECT_EQ(1, MetricsAggregate_CursorProgress(&c, 2, T0, T0 + H));
}

}  // namespace
