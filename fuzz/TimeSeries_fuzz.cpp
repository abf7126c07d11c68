// Arbitrary bytes as a stored series file: it is opened (header checks, the
// setting aside of a bad one), read in both modes around its start and end
// with a budget, and written at times near its end, which advances a ring.
// Writes stay within a few groups of the end, so a growing file stays small;
// the sanitizers turn any read or write outside the buffers, any division by
// zero and any wrapped arithmetic into a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Libs/ComValue.h"
#include "Libs/TimeSeries/TimeSeries.h"

namespace {

const char kId[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

// The series lives on the data volume, the working directory: each input is
// run in a scratch folder of its own and the fuzzer's directory is restored
// after it (its corpus paths are relative to it).
int s_Home = -1;

bool EnterScratchFolder(void)
{
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/vesk-fuzz-ts-XXXXXX";
        if (!mkdtemp(name))
            return false;
        dir = name;
    }
    s_Home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s_Home < 0)
        return false;
    if (chdir(dir.c_str()) != 0) {
        close(s_Home);
        return false;
    }
    return true;
}

void LeaveScratchFolder(void)
{
    if (fchdir(s_Home) != 0)
        abort();
    close(s_Home);
}

uint64_t Word(const uint8_t *data, size_t size, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++)
        v = v << 8 | (at + i < size ? data[at + i] : 0);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16 || !EnterScratchFolder())
        return 0;
    std::filesystem::remove_all("TS");
    std::filesystem::create_directories("TS");
    FILE *f = fopen("TS/0f0e0d0c-0b0a-4908-8706-050403020100.ts", "wb");
    if (!f) {
        LeaveScratchFolder();
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);

    TimeSeries s;
    if (TimeSeries_Initialize(&s, kId) == 0) {
        const TimeSeriesHeader h = s.header;
        const uint64_t probes[] = {h.start, h.start + h.interval, h.end, h.end - h.interval,
                                   h.end + h.interval * 9, Word(data, size, size / 2), 0, ~0ull};
        for (uint64_t probe : probes)
            for (int mode : {TimeSeries_Mode_Exact, TimeSeries_Mode_AtOrBefore}) {
                uint64_t t = probe;
                ComValue v;
                uint32_t count = 0;
                TimeSeries_GetValueBudgeted(&s, &t, &v, mode, 64, &count);
            }
        ComValue v;
        ComValue_Clear(&v);
        v.type = h.type;
        v.size = 17;
        for (uint64_t offset : {(uint64_t)0, h.interval, h.interval * 8 * 3, h.interval * 8 * (Word(data, size, 0) % 16)}) {
            uint64_t t = h.end + offset;
            if (t >= h.end)
                TimeSeries_SetValue(&s, &t, &v, (int)(offset & 1));
        }
        uint64_t t = h.start;
        TimeSeries_GetValue(&s, &t, &v, TimeSeries_Mode_AtOrBefore);
        TimeSeries_GetNextMonTime(&s, 1000);
    }
    TimeSeries_Dispose(&s);
    LeaveScratchFolder();
    return 0;
}
