// Week schedules: one second's step of 100 schedules holding 1,000 items in
// all (the steady step, and the step in which every item finds its
// occurrence anew), and a listing of a year of one schedule's occurrences.
// Beside them the independent Python model of item evaluation
// (tests/peers/wschedule_model.py) on the same items: every item evaluated
// at the same instant, and the same year listed (bench/wschedule_beside_model.py).
// The items are the model's random ones (seeded), in Europe/Stockholm.

#include "Libs/wScheduleV2/wSchedulesV2.h"

#include "bench/BenchPeers.h"
#include "bench/BenchUnit.h"

#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Flat numbering ties the two sides together: item i of schedule s is the model's case s *
// kItemsEach + i, so schedule 3, item 4 is case 34. Changing either count also changes how many
// cases are generated.
constexpr int kSchedules = 100;
constexpr int kItemsEach = 10;
constexpr const char *kZone = "Europe/Stockholm";
// Kept in seconds, as the model receives it; the platform clock takes milliseconds, hence the kAt
// * 1000 where the wall clock is set.
constexpr uint64_t kAt = 1749024000;  // 2025-06-04 10:00 in Stockholm
const char kFrom[] = "2025-01-01", kTo[] = "2026-01-01";

// Holds the unit and the filled schedules for one benchmark run. Each benchmark must test ok
// before using it, because the constructor reports failure only by leaving ok false. The schedule
// pointers are not released one by one; the destructor disposes of the global store instead.
struct Fixture {
    BenchUnit unit;
    std::vector<wScheduleV2 *> schedules;
    std::string itemsPath;
    bool ok = false;

    Fixture()
    {
        // The zone is process-wide, and tzset makes the C library take it up before the unit and
        // the schedules start.
        setenv("TZ", kZone, 1);
        tzset();
        if (!unit.Start(0x51) || Folder_Create("Schedules") < 0 || wSchedulesV2_InitializeGlobal() != 0)
            return;
        itemsPath = unit.dirPath + "/items.json";
        const std::string model = std::string(VESK_SOURCE_DIR) + "/tests/peers/wschedule_model.py";
        // The fixed seed gives the same 1,000 items on every run. The file stays in the unit's
        // folder because Model hands its path to the comparison script later.
        const std::string generate = "echo '{\"tz\": \"" + std::string(kZone) +
                                     "\", \"seed\": 11, \"count\": " + std::to_string(kSchedules * kItemsEach) +
                                     ", \"items_only\": true}' | /usr/bin/python3 " + model + " > " + itemsPath;
        if (std::system(generate.c_str()) != 0)
            return;
        json_t *doc = jansson_load_file(itemsPath.c_str(), 0, nullptr);
        json_t *cases = json_object_get(doc, "cases");
        for (int s = 0; s < kSchedules; s++) {
            char id[40];
            std::snprintf(id, sizeof id, "5c5c5c5c-1111-4222-8333-%012d", s);
            wScheduleV2 *schedule = nullptr;
            if (wSchedulesV2_OpenOrCreate(g_wSchedulesV2, id, "Bench", nullptr, &schedule) != 0)
                break;
            json_t *items = json_array();
            for (int i = 0; i < kItemsEach; i++) {
                // The copy lets the uuid be set without altering the loaded document, whose
                // elements are only borrowed here.
                json_t *item = json_deep_copy(json_object_get(json_array_get(cases, s * kItemsEach + i), "item"));
                char itemId[40];
                // Padding to twelve digits fills the last uuid group: case 34 ends in
                // 000000000034, so ids stay distinct across all schedules.
                std::snprintf(itemId, sizeof itemId, "0000000a-0000-4000-8000-%012d", s * kItemsEach + i);
                json_object_set_new(item, "uuid", json_string(itemId));
                json_array_append_new(items, item);
            }
            // The "o" format takes over the reference to items, so releasing write releases them
            // too.
            json_t *write = json_pack("{s:i,s:o}", "version", 2, "items", items);
            char *text = json_dumps(write, JSON_COMPACT);
            uint32_t bad = 0;
            int reason = 0;
            // A failed dump counts as a failed write; both are released before the loop is left.
            const int r = text ? wScheduleV2_ApplyWrite(schedule, text, std::strlen(text), &bad, &reason) : -1;
            jansson_free_dump(text);
            json_decref(write);
            if (r != 0)
                break;
            schedules.push_back(schedule);
        }
        jansson_free(doc);
        PlatformClock_SetWall(kAt * 1000);
        // A break above leaves fewer than 100 schedules, so a partial set-up is never measured.
        ok = (int)schedules.size() == kSchedules;
    }
    ~Fixture()
    {
        wSchedulesV2_DisposeGlobal();
        unit.Stop();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Every schedule one second on.
    void Step(uint64_t &now)
    {
        // The caller owns now, in milliseconds, and it must move by the same second as the
        // platform clock.
        now += 1000;
        PlatformClock_Advance(1000);
        for (wScheduleV2 *s : schedules)
            wScheduleV2_Work(s, now);
    }
    // Runs the Python model on the same item file and returns the one timing named by key; first
    // and count pass on a range of items.
    double Model(const char *key, int first, int count)
    {
        const std::string out = bench_peers::Output("/usr/bin/python3 " + std::string(VESK_SOURCE_DIR) +
                                    "/bench/wschedule_beside_model.py " + itemsPath + " " + kZone + " " +
                                    std::to_string(kAt) + " " + kFrom + " " + kTo + " " + std::to_string(first) +
                                    " " + std::to_string(count));
        json_t *v = jansson_parse(out.c_str());
        const double ms = JSON_getDouble(v, key, -1, nullptr);
        jansson_free(v);
        return ms;
    }
};

void BM_WeekSchedules_SteadyStep(benchmark::State &state)
{
    Fixture f;
    if (!f.ok) {
        state.SkipWithError("the schedules could not be set up");
        return;
    }
    uint64_t now = 1000;
    // These untimed steps take now from 1000 to 4000, so the items' first evaluation stays out of
    // the measurement.
    for (int i = 0; i < 3; i++)
        f.Step(now);
    for (auto _ : state)
        f.Step(now);
}
BENCHMARK(BM_WeekSchedules_SteadyStep)->Unit(benchmark::kMicrosecond);

void BM_WeekSchedules_StepWithEveryItemAnew(benchmark::State &state)
{
    Fixture f;
    if (!f.ok) {
        state.SkipWithError("the schedules could not be set up");
        return;
    }
    uint64_t now = 1000;
    f.Step(now);
    for (auto _ : state) {
        state.PauseTiming();
        // Putting every item back to calculating makes the next step search again; the walk itself
        // is not timed.
        for (wScheduleV2 *s : f.schedules)
            for (LinkedListNode *n = s->items.first; n; n = n->next)
                ((wScheduleV2Item *)n->item)->state = wScheduleV2Item_State_Calculating;
        // Without this, each iteration would start a second later than the last. Only the wall
        // clock goes back; now keeps growing.
        PlatformClock_SetWall(kAt * 1000);
        state.ResumeTiming();
        f.Step(now);
    }
    // Called after the loop, so the Python run adds nothing to the measured time.
    state.counters["model_evaluate_all_ms"] = f.Model("evaluate_all_ms", 0, 0);
}
BENCHMARK(BM_WeekSchedules_StepWithEveryItemAnew)->Unit(benchmark::kMillisecond);

void BM_WeekSchedules_ListAYear(benchmark::State &state)
{
    Fixture f;
    if (!f.ok) {
        state.SkipWithError("the schedules could not be set up");
        return;
    }
    wScheduleV2 *s = f.schedules.front();
    size_t occurrences = 0;
    for (auto _ : state) {
        // Reset each iteration, so the counter shows one year's listing and not the sum over
        // iterations.
        occurrences = 0;
        for (LinkedListNode *n = s->items.first; n; n = n->next) {
            json_t *list = wScheduleV2Item_GetEvents((wScheduleV2Item *)n->item, kFrom, kTo, 0, 0);
            occurrences += json_array_size(list);
            json_decref(list);
        }
    }
    state.counters["occurrences"] = (double)occurrences;
    // The first schedule was filled from cases 0 to 9, so this range gives the model the same ten
    // items.
    state.counters["model_list_year_ms"] = f.Model("list_year_ms", 0, kItemsEach);
}
BENCHMARK(BM_WeekSchedules_ListAYear)->Unit(benchmark::kMillisecond);

}  // namespace
