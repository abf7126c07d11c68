// A device calendar's folder as the unit finds it after anything: the input
// is split at each line "--" into files of one folder, the first line of
// each piece naming the file (a metadata "calendar.json", a journal
// ".journal" with scratch files ".t0", ".tcal", event files, anything); then
// the calendar is opened (recovering the journal, loading the metadata,
// building the index), every indexed file is read and parsed, one commit and
// one transaction query are made, and it is opened once more. Names that
// are not plain file names are left out. Nothing may crash, nothing may be
// written outside the folder, and every block an input took is given back.

// fuzz-layer: planning

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char kId[] = "c0ffee00-1111-4222-8333-444444444444";
const char kDir[] = "calendars/c0ffee00-1111-4222-8333-444444444444";

void Plant(const std::string &input)
{
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find("\n--\n", at);
        if (end == std::string::npos)
            end = input.size();
        const std::string piece = input.substr(at, end - at);
        at = end + 4;
        const size_t nl = piece.find('\n');
        const std::string name = piece.substr(0, nl);
        const std::string body = nl == std::string::npos ? "" : piece.substr(nl + 1);
        if (name.empty() || name.size() > 120 || name.find('/') != std::string::npos || name == "." || name == "..")
            continue;
        const std::string path = std::string(kDir) + "/" + name;
        (void)Fuzz_WriteFile(path.c_str(), body.data(), body.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
        return true;
    }();
    if (!started)
        return 0;
    const FuzzVolume volume;
    Fuzz_ClearVolume();
    FUZZ_CHECK(Folder_Create(kDir) >= 0);
    Plant(std::string((const char *)data, size));
    const FuzzBlocks blocks;
    DeviceCalendar *c = nullptr;
    if (DeviceCalendar_Open(kId, "Fuzz", kFuzzWallStartMs, &c) == 0) {
        FUZZ_CHECK(c->indexCount <= DeviceCalendar_MAX_FILES && c->txidCount <= DeviceCalendar_MAX_TXIDS);
        for (uint32_t i = 0; i < c->indexCount; i++) {
            static DeviceCalendarEvent e;
            (void)DeviceCalendar_ParseFile(c, (int32_t)i, "CET", &e);
            (void)DeviceCalendar_OverrideCount(c, (int32_t)i);
        }
        static const char kEvent[] = "BEGIN:VEVENT\r\nUID:f\r\nDTSTART:20250602T080000Z\r\nEND:VEVENT\r\n";
        const DeviceCalendarOp ops[] = {{DeviceCalendarOp_Put, "f.ics", kEvent, (uint32_t)sizeof kEvent - 1, nullptr},
                                        {DeviceCalendarOp_Remove, "a.ics", nullptr, 0, nullptr}};
        DeviceCalendarCommitResult r;
        (void)DeviceCalendar_Commit(c, ops, 2, "fuzz:1", 0, 0, "CET", &r);
        uint64_t revision = 0;
        (void)DeviceCalendar_QueryTx(c, "fuzz:2", &revision);
        DeviceCalendar_Dispose(c);
        if (DeviceCalendar_Open(kId, "Fuzz", kFuzzWallStartMs, &c) == 0)
            DeviceCalendar_Dispose(c);
    }
    blocks.Check();
    return 0;
}
