// A forecast reply as the module meets it: the input is the response body,
// read into a running module, then every variable and the probability are
// looked up with every aggregate at times around and inside the forecast.
// Nothing may crash, a lookup's code stays in its range, and every block an
// input took is given back.

// fuzz-layer: planning

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/SystemTime.h"
#include "Libs/Weather/Weather.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
        return true;
    }();
    if (!started)
        return 0;
    const FuzzBlocks blocks;
    static int user;
    FUZZ_CHECK(Weather_InitializeGlobal(&user) == 0);
    const std::string text((const char *)data, size);
    const uint64_t now = SystemTimeMS(nullptr) / 1000;
    uint64_t next = 0;
    (void)Weather_Parse(text.c_str(), now, &next);
    FUZZ_CHECK(next >= 60);
    FUZZ_CHECK(g_Weather->count >= 0 && g_Weather->count <= Weather_HOURS);
    FUZZ_CHECK(g_Weather->interval >= 60 && g_Weather->interval <= 3600);
    const uint64_t first = g_Weather->hourTimes[0];
    const uint64_t times[] = {0, now, first, first ? first - 1 : 0, first + 3600 * 30, UINT64_MAX / 2};
    for (uint64_t t : times)
        for (int aggregate = 0; aggregate <= 5; aggregate++) {
            float v = 0;
            for (int variable = -1; variable <= Weather_VARIABLES; variable++) {
                const int r = Weather_GetValueAt(variable, aggregate, t, &v);
                FUZZ_CHECK(r >= -4 && r <= 1);
            }
            const int p = Weather_GetProbabilityAt(aggregate, t, &v);
            FUZZ_CHECK(p >= -4 && p <= 1);
        }
    Weather_DisposeGlobal(&user);
    blocks.Check();
    return 0;
}
