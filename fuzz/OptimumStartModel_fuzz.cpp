// An optimum-start model file as the block meets it at a start: the input
// is the file "POS/<uuid>.pos", read with the planner's block, then the
// model is stepped for a few hours and saved again. Nothing may crash, a
// refused file must leave a cold-started model, an accepted one a state in
// its bounds, and every block an input took is given back.

// fuzz-layer: planning

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/OptimumStart/OptimumStart_Plan.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("UTC0");
        return true;
    }();
    if (!started)
        return 0;
    const FuzzVolume volume;
    Fuzz_ClearVolume();
    const FuzzBlocks blocks;
    static const char kPath[] = "POS/00000000-0000-4000-8000-000000000616.pos";
    (void)Folder_Create("POS");
    FUZZ_CHECK(File_WriteAtomicTmp(kPath, data, (int)size) == 0 || size == 0);
    // The first byte past a plausible header picks the configuration.
    const uint8_t mask = size > 8 ? data[8] & 3 : 0;
    const int32_t type = size > 9 ? data[9] % 5 : 0;
    OptimumStart_Plan plan;
    FUZZ_CHECK(OptimumStart_Plan_Initialize(&plan, nullptr) == 0);
    OptimumStart_ExtensionOps ops;
    OptimumStart_Plan_Extension(&plan, &ops);
    static OptimumStart_Model model;
    const OptimumStart_Installer installer{10, 0.5, type};
    const int r = OptimumStart_Model_InitializeEx(&model, &installer, mask, kPath, &ops);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(r == 0 ? model.loaded == 0 && model.updates == 0 : Predict_EKF_InBounds(&model.filter) == 1);
    FUZZ_CHECK(plan.ringCount <= OptimumStart_RING && plan.ringNext < OptimumStart_RING);
    OptimumStart_ModelInput in{};
    in.epoch = 1800000000;
    in.indoor = 19;
    in.outdoor = 2;
    in.outdoorUsable = 1;
    in.wind = 3;
    in.solar = 0.3;
    in.weatherFresh = 1;
    in.timeToNext = 7200;
    in.timeToEnd = 9000;
    OptimumStart_PlanOutput out;
    for (int i = 0; i < 120; i++) {
        in.now = 1000 + (uint64_t)i * 60000;
        in.epoch += 60;
        in.heatDemand = i % 40 < 20 ? 100 : 0;
        (void)OptimumStart_Model_Step(&model, &in);
        if (i % 30 == 0) {
            OptimumStart_PlanInput p{};
            p.now = in.now;
            p.epoch = in.epoch;
            p.indoor = in.indoor;
            p.outdoor = in.outdoor;
            p.outdoorMeasured = 1;
            p.bookedSetpoint = 21;
            p.currentSetpoint = 19;
            p.timeToNext = in.timeToNext;
            p.timeToEnd = in.timeToEnd;
            p.heatDemand = in.heatDemand;
            p.inputsComplete = 1;
            p.timeToFollowing = 86400;
            FUZZ_CHECK(OptimumStart_Plan_Work(&plan, &model, &p, &out) == 0);
        }
    }
    model.dirty = 1;
    const int saved = OptimumStart_Model_Save(&model);
    FUZZ_CHECK(saved == 0 || saved == -4);
    return 0;
}
