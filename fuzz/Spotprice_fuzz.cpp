// A price reply as the module meets it: the input is the body of a day's
// prices, stored into a fresh price series of a running module (in the
// unit's default zone), whose statistics are then computed and whose
// quarters, spans and sorting the blocks' queries read. Nothing may crash,
// nothing may be written outside the data folder, and every block an input
// took is given back.

// fuzz-layer: planning

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/Spotprice/Spotprice.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VeskCoreRecord.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
        g_VeskCore.timezoneApplied = 1;
        return true;
    }();
    if (!started)
        return 0;
    const FuzzVolume volume;
    Fuzz_ClearVolume();
    const FuzzBlocks blocks;
    FUZZ_CHECK(TimeSeriesRegistry_Initialize() == 0);
    static int user;
    if (Spotprice_InitializeGlobal(&user) == 0 && g_Spotprice->series) {
        const std::string text((const char *)data, size);
        const int stored = Spotprice_StoreReply(g_Spotprice, text.c_str(), (uint32_t)text.size());
        FUZZ_CHECK(stored >= 0);
        uint64_t at = 0;
        (void)Spotprice_ParseTime(text.c_str(), &at);
        Spotprice_Update(g_Spotprice);
        SpotpriceQuarter quarters[200];
        DateTimeMS from{}, to{};
        (void)DateTimeMS_SetEpoch(&from, kFuzzWallStartMs - 86400000);
        (void)DateTimeMS_SetEpoch(&to, kFuzzWallStartMs + 86400000);
        FUZZ_CHECK(SpotpriceServer_Getvalues(g_Spotprice, &from, quarters, 200) == 0);
        SpotpriceServer_Sortvalues(quarters, 200, 0, 1);
        for (int i = 1; i < 200; i++)
            FUZZ_CHECK(!(quarters[i].flags & SpotpriceQuarter_Present) ||
                       (quarters[i - 1].flags & SpotpriceQuarter_Present));
        SpotpriceStats stats;
        (void)SpotpriceServer_GetSpanStats(g_Spotprice, &from, &to, &stats);
    }
    Spotprice_DisposeGlobal(&user);
    TimeSeriesRegistry_Dispose();
    blocks.Check();
    return 0;
}
