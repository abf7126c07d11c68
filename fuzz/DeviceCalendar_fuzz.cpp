// Calendar event files and recurrence rules as booking systems and the cloud
// write them: byte 0 chooses
//   0  the rest is an event file: read (with the device's zone name), and
//      when it reads, expanded over 400 days with itself as an override
//      list, and written back through the writer with its own fields;
//   1  the rest is a rule text: parsed, and when it parses, walked from a
//      DTSTART taken from bytes 1 to 4 (seconds into 2025) for 400 days.
// The unit's default time-zone rule holds. Nothing may crash, and every
// block an input took is given back.

// fuzz-layer: planning

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/WAllocator.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int64_t k2025 = 1735689600000;
constexpr int64_t kWindow = 400ll * 86400000;

int Count(void *user, const DeviceCalendarOccurrence *o)
{
    FUZZ_CHECK(o->start >= 0 && o->end >= 0);
    return ++*(int *)user > 20000;
}

int Instant(void *user, int64_t)
{
    return ++*(int *)user > 20000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
        return true;
    }();
    if (!started || size < 1)
        return 0;
    const FuzzBlocks blocks;
    const char *text = (const char *)data + 1;
    const size_t n = size - 1;
    if (data[0] % 2 == 0) {
        static DeviceCalendarEvent e[2];
        if (DeviceCalendarIcs_Parse(&e[0], text, n, "fuzz-key", "CET") == 0) {
            FUZZ_CHECK(e[0].end >= e[0].start && e[0].exdateCount <= 64 && std::strlen(e[0].summary) <= 128);
            e[1] = e[0];
            e[1].isOverride = 1;
            int count = 0;
            (void)DeviceCalendarRRule_Expand(&e[0], &e[1], 1, e[0].start - 86400000, e[0].start + kWindow, Count, &count);
            const DeviceCalendarIcsProperty extra[] = {{"X-VESK-RULE", e[0].ruleText}};
            const DeviceCalendarIcsWriteEvent w{e[0].uid, e[0].start, e[0].start, e[0].end, e[0].summary,
                                                e[0].heat, (uint8_t)e[0].fromBas, extra, 1};
            static char out[16384];
            size_t length = 0;
            if (DeviceCalendarIcs_Write(&w, out, sizeof out, &length) == 0) {
                FUZZ_CHECK(length == std::strlen(out));
                DeviceCalendarEvent back;
                FUZZ_CHECK(DeviceCalendarIcs_Parse(&back, out, length, nullptr, nullptr) == 0);
                FUZZ_CHECK(back.start == e[0].start - e[0].start % 1000 || e[0].start < 0);
            }
        }
    } else if (size >= 5) {
        DeviceCalendarRRule rule;
        if (DeviceCalendarRRule_Parse(&rule, text + 4, n - 4) == 0) {
            uint32_t second = 0;
            std::memcpy(&second, data + 1, 4);
            const int64_t dtstart = k2025 + (int64_t)(second % (366u * 86400u)) * 1000;
            int count = 0;
            (void)DeviceCalendarRRule_Walk(&rule, dtstart, dtstart + kWindow, Instant, &count);
        }
    }
    blocks.Check();
    return 0;
}
