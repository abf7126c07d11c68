// Arbitrary texts, formats, instants and calendar fields through the date and
// time readers and writers: the four fixed forms of DateTimeMS_Parse, the
// format-driven DateTimeMS_ParseCustom and my_strptime, my_strftime into an
// area of exactly the given size, and the calendar arithmetic. Local time is a
// zone with daylight saving. Every instant the record holds is written as
// text and read back: the UTC text must give the same second, the local text
// the same second or the other one of a repeated hour.
//
// Input: byte 0 the zone bit and the output room, bytes 1 to 8 an instant,
// then three 16-bit-led pieces (a text, a format, calendar fields).

// fuzz-layer: runtime

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/my_time.h"
#include "Libs/VeskCoreRecord.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Central European time: an hour is skipped in March and repeated in October.
const char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// The record's texts are whole and terminated, and read back to its instant.
void CheckRecord(const DateTimeMS &dt)
{
    FUZZ_CHECK(strlen(dt.utcText) == 23 && strlen(dt.localText) == 23);
    FUZZ_CHECK(strlen(dt.utcDate) == 10 && strlen(dt.utcTime) == 8);
    const uint64_t second = dt.epochMs / 1000 * 1000;
    const std::string utc = std::string(dt.utcDate) + " " + dt.utcTime;
    DateTimeMS back;
    FUZZ_CHECK(DateTimeMS_Parse(&back, utc.c_str(), 1) == 0);
    FUZZ_CHECK(back.epochMs == second || (second == 0 && back.epochMs == 0));
    const std::string local = std::string(dt.localDate) + " " + dt.localTime;
    uint64_t epoch = 0;
    const int r = DateTimeMS_ParseLocalToEpoch(local.c_str(), &epoch);
    if (r == -7)
        return;  // the first hour of 1970 east of UTC
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(epoch == second || epoch + 3600000 == second || epoch == second + 3600000);
}

void Fixed(const std::string &text, uint8_t zone)
{
    DateTimeMS dt;
    if (DateTimeMS_Parse(&dt, text.c_str(), zone) == 0 && dt.epochMs > 0) {
        DateTimeMS again;
        if (DateTimeMS_SetEpoch(&again, dt.epochMs) == 0)
            CheckRecord(again);
    }
    uint64_t epoch = 0;
    (void)DateTimeMS_ParseLocalToEpoch(text.c_str(), &epoch);
}

void Custom(const std::string &text, const std::string &format, uint8_t zone)
{
    my_tm fields{-1, -1, -1, -1, -1, -1, 0};
    const char *end = my_strptime(text.c_str(), format.c_str(), &fields);
    FUZZ_CHECK(!end || (end >= text.c_str() && end <= text.c_str() + strlen(text.c_str())));
    DateTimeMS dt;
    if (DateTimeMS_ParseCustom(&dt, text.c_str(), zone, format.c_str()) == 0)
        CheckRecord(dt);
}

void Format(const std::string &format, const DateTimeMS &dt, uint8_t room)
{
    const size_t size = room ? room : 256;
    std::unique_ptr<char[]> area(new char[size]);
    for (const struct tm *tm : {&dt.utcTm, &dt.localTm}) {
        const size_t n = my_strftime(area.get(), size, format.c_str(), tm);
        FUZZ_CHECK(n < size && strlen(area.get()) == n);
    }
    // Fields out of their ranges, as a caller's own record may hold them.
    struct tm odd = dt.utcTm;
    odd.tm_wday = (int)room - 100;
    odd.tm_mon = (int)room - 120;
    odd.tm_yday = (int)room * 3 - 400;
    const size_t n = my_strftime(area.get(), size, format.c_str(), &odd);
    FUZZ_CHECK(n < size && strlen(area.get()) == n);
}

void Calendar(DateTimeMS dt, FuzzReader &fields, uint8_t zone)
{
    const int32_t year = (int32_t)fields.U32(), month = (int32_t)fields.U32(),
                  day = (int32_t)fields.U32(), hour = (int32_t)fields.U32(),
                  minute = (int32_t)fields.U32(), second = (int32_t)fields.U32();
    if (DateTimeMS_Set(&dt, year, month, day, hour, minute, second, zone) == 0)
        CheckRecord(dt);
    DateTimeMS fresh;
    if (DateTimeMS_New(&fresh, year, month, day, hour, minute, second, zone) == 0)
        CheckRecord(fresh);
    const int64_t count = (int64_t)((uint64_t)fields.U32() << 32 | fields.U32());
    DateTimeMS moved = dt;
    if (DateTimeMS_AddSeconds(&moved, count) == 0)
        CheckRecord(moved);
    moved = dt;
    if (DateTimeMS_AddMinutes(&moved, count) == 0)
        CheckRecord(moved);
    moved = dt;
    if (DateTimeMS_AddHours(&moved, count) == 0)
        CheckRecord(moved);
    moved = dt;
    if (DateTimeMS_AddDays(&moved, count) == 0)
        CheckRecord(moved);
    moved = dt;
    if (DateTimeMS_AddMonths(&moved, count) == 0)
        CheckRecord(moved);
    (void)DateTimeMS_Diff(&dt, &moved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize(kZone);
    g_VeskCore.timezoneApplied = 1;
    FuzzReader in(data, size);
    const uint8_t head = in.U8();
    const uint8_t zone = head & 1;
    const uint8_t room = head >> 1;
    const uint64_t epoch = (uint64_t)in.U32() << 32 | in.U32();
    const std::string text = in.Piece();
    const std::string format = in.Piece();
    const std::string fields = in.Rest();

    DateTimeMS dt;
    if (DateTimeMS_SetEpoch(&dt, epoch) != 0)
        (void)DateTimeMS_Clear(&dt);
    else
        CheckRecord(dt);
    char area[32];
    for (size_t n : {(size_t)10, (size_t)11, (size_t)20, sizeof area}) {
        (void)DateTimeMS_FormatLocalDate(epoch, area, n);
        (void)DateTimeMS_FormatLocalDateTime(epoch, area, n);
        (void)DateTimeMS_FormatLocalDateOrDateTime(epoch, area, n);
    }

    Fixed(text, zone);
    Custom(text, format, zone);
    Format(format, dt, room);
    FuzzReader calendar((const uint8_t *)fields.data(), fields.size());
    Calendar(dt, calendar, zone);
    return 0;
}
