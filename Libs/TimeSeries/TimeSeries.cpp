// TimeSeries: samples placed by time in a file of fixed-size groups.
//
// All position arithmetic is unsigned 64-bit with explicit overflow checks:
// the header comes from a file, and a wrapped product would place a sample at
// a wrong offset instead of failing.

#include "Libs/TimeSeries/TimeSeries.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace {

const char s_Tag[] = "TimeSeries";

#define TS_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// a * b + c, or false when it does not fit.
bool MulAdd(uint64_t a, uint64_t b, uint64_t c, uint64_t *out)
{
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        return false;
    return !__builtin_add_overflow(product, c, out);
}

// Bits of one slot value (0 for a type above 17).
uint32_t TypeBits(const TimeSeries *s)
{
    return ComValue_GetBitSize(s->header.type);
}

// Bytes of one group: 8 slot values, the valid and the spare byte.
uint32_t GroupBytes(const TimeSeries *s)
{
    return TypeBits(s) + 2;
}

// Bytes of one slot's value (0 for BOOL, whose values share one byte).
uint32_t SlotBytes(const TimeSeries *s)
{
    return TypeBits(s) / 8;
}

// Whether a ring of that capacity lies within 32-bit file offsets; a larger
// one could not be stored, and advancing it could loop over billions of
// groups.
bool RingFits(uint64_t capacity, uint8_t type)
{
    uint64_t bytes;
    return MulAdd(capacity / 8, ComValue_GetBitSize(type) + 2, TimeSeries_HeaderSize, &bytes) &&
           bytes <= std::numeric_limits<uint32_t>::max();
}

bool IsRing(const TimeSeries *s)
{
    return s->header.capacity != 0;
}

// Groups of a ring.
uint64_t RingGroups(const TimeSeries *s)
{
    return s->header.capacity / 8;
}

// Whole groups in the file of a growing series.
uint64_t WholeGroups(const TimeSeries *s)
{
    uint64_t size = s->file.file ? s->file.size : 0;
    if (size <= s->headerSize)
        return 0;
    return (size - s->headerSize) / GroupBytes(s);
}

// The end a growing series' whole groups give (saturated).
uint64_t GrowingEnd(const TimeSeries *s)
{
    uint64_t end;
    uint64_t span;
    if (!__builtin_mul_overflow(WholeGroups(s), (uint64_t)8, &span) &&
        MulAdd(span, s->header.interval, s->header.start, &end))
        return end;
    return kMaxU64;
}

void RefreshEnd(TimeSeries *s)
{
    if (!IsRing(s) && s->header.interval)
        s->header.end = GrowingEnd(s);
}

// Where the sample of a time lives.
struct Slot {
    uint32_t group;   // file offset of its group
    uint8_t k;        // slot within the group
    uint64_t time;    // the sample's own time
};

// Returns 0; -1 before the start; -2 outside the ring, or beyond the reach of
// 32-bit file offsets; -3 the series has no interval.
int Locate(const TimeSeries *s, uint64_t t, Slot *out)
{
    const TimeSeriesHeader &h = s->header;
    if (!h.interval)
        return -3;
    if (t < h.start)
        return -1;
    uint64_t n = (t - h.start) / h.interval;
    uint64_t g = n / 8;
    uint64_t position = g;
    if (IsRing(s)) {
        uint64_t groups = RingGroups(s);
        if (g >= groups)
            return -2;
        position = (g + h.head % groups) % groups;
    }
    uint64_t offset;
    if (!MulAdd(position, GroupBytes(s), s->headerSize, &offset) ||
        offset + GroupBytes(s) > std::numeric_limits<uint32_t>::max())
        return -2;
    out->group = (uint32_t)offset;
    out->k = (uint8_t)(n % 8);
    out->time = h.start + n * h.interval;
    return 0;
}

// Reads length bytes at offset; bytes past the end of the file read as zero.
bool ReadAt(TimeSeries *s, uint32_t offset, void *buffer, uint32_t length)
{
    int r = FileEEPROM_Read(&s->file, offset, buffer, length);
    return r >= 0 || r == -2;
}

// Writes, flushes and syncs.
bool WriteAt(TimeSeries *s, uint32_t offset, const void *data, uint32_t length)
{
    int r = FileEEPROM_Write(&s->file, offset, data, length);
    FileEEPROM_Flush(&s->file);
    return r == (int)length;
}

// The value a slot's bytes hold, typed and sized as a reader gets it.
void SlotToValue(uint8_t type, const uint8_t *bytes, uint32_t length, ComValue *out)
{
    ComValue_Clear(out);
    out->type = type;
    ComValue_ReadFromBuffer(out, bytes, length);
    if (type == ComValue_Type_BUFFER)
        out->size = (uint8_t)length;
    else
        ComValue_GetSize(out);
}

// The value cut to the slot, as it will be read back; false when it has no
// slot form.
bool ValueToSlot(const TimeSeries *s, const ComValue *v, uint8_t *bytes, uint32_t room)
{
    uint8_t wide[ComValue_PayloadSize] = {0};
    if (ComValue_WriteToBuffer(v, wide, sizeof wide) < 0)
        return false;
    uint32_t n = SlotBytes(s);
    if (n > room)
        return false;
    memcpy(bytes, wide, n);
    return true;
}

uint64_t CutToInterval(uint64_t t, uint64_t interval)
{
    return t - t % interval;
}

// The start a restart takes: the given one, or the wall-clock now, which stays
// open (0) while the clock has not been set.
uint64_t StartFor(uint64_t start, uint64_t interval)
{
    if (!start)
        start = g_SystemTimeMS_IsSet ? SystemTimeMS(nullptr) : 0;
    return CutToInterval(start, interval);
}

// "TS/<uuid>.ts.bad", or "TS/<uuid>.ts.<n>.bad" for the first free n.
bool FreeBadName(const TimeSeries *s, char *out, size_t size)
{
    struct stat st;
    for (int n = 0; n < 100; n++) {
        if (n == 0)
            snprintf(out, size, "%s.bad", s->path);
        else
            snprintf(out, size, "%s.%d.bad", s->path, n);
        if (stat(Folder_GetFullPath(out), &st) != 0)
            return true;
    }
    return false;
}

// A header that does not check out is kept under another name, so that
// whatever it held can still be looked at and the series can start anew.
void SetAside(TimeSeries *s, int reason)
{
    FileEEPROM_Dispose(&s->file);
    char bad[1100];
    if (!FreeBadName(s, bad, sizeof bad) || File_Rename(s->path, bad) != 0) {
        TS_LOG(VLOG_ERR, "TimeSeries: bad header in %s (%i) left in place", s->path, reason);
        return;
    }
    TS_LOG(VLOG_ERR, "TimeSeries: bad header in %s (%i), set aside as %s", s->path, reason, bad);
}

// True when every byte of the header area is zero: a start whose header write
// did not happen.
bool HeaderAreaIsZero(TimeSeries *s)
{
    uint8_t area[TimeSeries_HeaderSize];
    if (!ReadAt(s, 0, area, sizeof area))
        return false;
    for (uint8_t byte : area)
        if (byte)
            return false;
    return true;
}

// Fills the header for a restart, keeping id, type and unit decisions to the
// caller.
void ResetHeader(TimeSeries *s, TimeSeriesHeader *h)
{
    memset(h, 0, sizeof *h);
    h->version = 3;
    memcpy(h->id, s->id.data, 16);
}

// Formats the file to an empty version-3 header area. false on failure.
bool CutFile(TimeSeries *s)
{
    if (TimeSeries_OpenFile(s) < 0)
        return false;
    return FileEEPROM_Format(&s->file, 0, TimeSeries_HeaderSize) == 0;
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------

int TimeSeries_InitializeEx(TimeSeries *series, const char *uuidText, int create)
{
    if (!series)
        return -5;
    memset(series, 0, sizeof *series);
    series->headerSize = TimeSeries_HeaderSize;
    uuid id;
    if (!uuidText || uuid_Parse(&id, uuidText) != 0)
        return -6;
    if (create && Folder_Create(TimeSeries_Folder) < 0)
        return -1;
    uuid_Copy(&series->id, &id);
    char path[64];
    snprintf(path, sizeof path, "%s/%s.ts", TimeSeries_Folder, series->id.text);
    size_t n = strlen(path);
    series->path = (char *)WAllocator_Alloc(n + 1);
    if (!series->path)
        return -2;
    memcpy(series->path, path, n + 1);

    if (!create) {
        struct stat st;
        if (stat(Folder_GetFullPath(series->path), &st) != 0)
            return 1;
    }
    int r = FileEEPROM_Initialize(&series->file, series->path);
    if (r == -2)
        return -3;
    if (r == -1)
        return -2;
    if (r < 0)
        return -5;
    if (r == 1 || HeaderAreaIsZero(series))
        return 1;
    r = TimeSeries_ReadHeader(series);
    if (r < 0) {
        SetAside(series, r);
        memset(&series->header, 0, sizeof series->header);
        series->headerSize = TimeSeries_HeaderSize;
        return -4;
    }
    return 0;
}

int TimeSeries_Initialize(TimeSeries *series, const char *uuidText)
{
    return TimeSeries_InitializeEx(series, uuidText, 1);
}

int TimeSeries_InitializePtrEx(const char *uuidText, int create, TimeSeries **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    TimeSeries *s = (TimeSeries *)WAllocator_Calloc(sizeof(TimeSeries));
    if (!s)
        return -1;
    int r = TimeSeries_InitializeEx(s, uuidText, create);
    if (r < 0) {
        TimeSeries_Dispose(s);
        WAllocator_Free(s);
        return r == -2 ? -1 : -2;
    }
    *out = s;
    return r;
}

int TimeSeries_InitializePtr(const char *uuidText, TimeSeries **out)
{
    return TimeSeries_InitializePtrEx(uuidText, 1, out);
}

int TimeSeries_OpenFile(TimeSeries *series)
{
    if (!series || !series->path)
        return -2;
    if (series->file.file)
        return 0;
    if (Folder_Create(TimeSeries_Folder) < 0)
        return -1;
    int r = FileEEPROM_Initialize(&series->file, series->path);
    if (r < 0)
        return -1;
    if (r == 0 && !HeaderAreaIsZero(series) && TimeSeries_ReadHeader(series) < 0) {
        FileEEPROM_Dispose(&series->file);
        return -1;
    }
    return r;
}

void TimeSeries_Dispose(TimeSeries *series)
{
    if (!series)
        return;
    TimeSeries_Sync(series);
    FileEEPROM_Dispose(&series->file);
    WAllocator_Free(series->path);
    series->path = nullptr;
}

void TimeSeries_DisposePtr(TimeSeries **holder)
{
    if (!holder || !*holder)
        return;
    TimeSeries_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- starting -------------------------------------------------------------------

int TimeSeries_Create(TimeSeries *series, uint64_t start, uint64_t interval, uint8_t type)
{
    if (!series || !interval)
        return -1;
    TimeSeriesHeader h;
    ResetHeader(series, &h);
    h.start = StartFor(start, interval);
    h.end = h.start;
    h.interval = interval;
    h.type = type;
    if (!CutFile(series))
        return -1;
    series->header = h;
    series->headerSize = TimeSeries_HeaderSize;
    TimeSeries_WriteHeader(series);
    return 0;
}

int TimeSeries_SetCircular(TimeSeries *series, uint64_t capacity, uint64_t start)
{
    if (!series || !series->header.interval)
        return -1;
    TimeSeriesHeader h;
    ResetHeader(series, &h);
    h.interval = series->header.interval;
    h.type = series->header.type;
    memcpy(h.unit, series->header.unit, sizeof h.unit);
    uint64_t groupSpan;
    if (capacity > kMaxU64 - 7 || __builtin_mul_overflow(h.interval, (uint64_t)8, &groupSpan) ||
        !RingFits(capacity + 7, h.type))
        return -1;
    h.capacity = (capacity + 7) / 8 * 8;
    h.start = StartFor(start, h.interval);
    h.end = h.start;
    if (!CutFile(series))
        return -2;
    series->header = h;
    series->headerSize = TimeSeries_HeaderSize;
    return TimeSeries_WriteHeader(series);
}

int TimeSeries_SetUnit(TimeSeries *series, const char *unit)
{
    if (!series)
        return -1;
    memset(series->header.unit, 0, sizeof series->header.unit);
    if (unit)
        memcpy(series->header.unit, unit, strnlen(unit, 8));
    return TimeSeries_WriteHeader(series);
}

// ---- samples ------------------------------------------------------------------

namespace {

// Moves a ring forward so that it covers time t; see the header file.
// Returns 0; -3 the time cannot be placed or the header was not written.
int AdvanceRing(TimeSeries *s, uint64_t t)
{
    TimeSeriesHeader &h = s->header;
    const uint64_t span = h.interval * 8;  // checked when the ring was read or made
    const uint64_t groups = RingGroups(s);
    uint64_t headSpan;
    if (__builtin_mul_overflow(h.head, span, &headSpan) || headSpan > h.start || t < h.start)
        return -3;
    const uint64_t origin = h.start - headSpan;
    const uint64_t a = (t - origin) / span;
    const uint64_t e = h.end >= origin ? (h.end - origin) / span : 0;
    if (a < e)
        return 0;
    uint64_t newEnd;
    if (a == kMaxU64 || !MulAdd(a + 1, span, origin, &newEnd))
        return -3;

    // Groups from..a come into use (one lap at most). Their positions are
    // visited in file order, and only those the file holds: past its end a
    // position reads as cleared already, so a ring that jumps far ahead costs
    // no more than the groups it has stored.
    const uint64_t from = a - e + 1 > groups ? a + 1 - groups : e;
    const uint64_t count = a - from + 1;
    for (uint64_t p = 0; p < groups; p++) {
        uint64_t offset;
        if (!MulAdd(p, GroupBytes(s), s->headerSize + TypeBits(s), &offset) || offset >= s->file.size)
            break;
        const uint64_t step = (p + groups - from % groups) % groups;  // group number from + step
        if (step >= count || from + step < groups)
            continue;  // not coming into use, or its first lap: never written
        static const uint8_t cleared[2] = {0, 0};
        if (!WriteAt(s, (uint32_t)offset, cleared, 2))
            return -3;
    }
    if (a - h.head >= groups)
        h.head = a + 1 - groups;
    h.start = origin + h.head * span;
    h.end = newEnd;
    return TimeSeries_WriteHeader(s) == 0 ? 0 : -3;
}

// Writes the value into its slot. Returns 0, 1 equal, 2 kept, -4 failure.
int WriteSlot(TimeSeries *s, const Slot &slot, const ComValue *v, int overwrite)
{
    const uint32_t valueBytes = TypeBits(s);
    const uint8_t bit = (uint8_t)(1u << slot.k);
    uint8_t flags[2];  // valid, spare
    if (!ReadAt(s, slot.group + valueBytes, flags, 2))
        return -4;
    const bool held = flags[0] & bit;

    if (s->header.type == ComValue_Type_BOOL) {
        // The shared byte keeps the other slots' values; in a group without a
        // valid sample it starts from zero, whatever a reused group left.
        uint8_t byte = 0;
        if (flags[0] && !ReadAt(s, slot.group, &byte, 1))
            return -4;
        const bool value = v->value.boolean != 0;
        if (held && (((byte & bit) != 0) == value))
            return 1;
        if (held && !overwrite)
            return 2;
        byte = value ? (uint8_t)(byte | bit) : (uint8_t)(byte & ~bit);
        if (!WriteAt(s, slot.group, &byte, 1))
            return -4;
    } else {
        const uint32_t n = SlotBytes(s);
        uint8_t bytes[ComValue_PayloadSize] = {0};
        if (!ValueToSlot(s, v, bytes, sizeof bytes))
            return -4;
        const uint32_t at = slot.group + slot.k * n;
        if (held) {
            uint8_t stored[ComValue_PayloadSize] = {0};
            if (!ReadAt(s, at, stored, n))
                return -4;
            ComValue a, b;
            SlotToValue(s->header.type, stored, n, &a);
            SlotToValue(s->header.type, bytes, n, &b);
            if (ComValue_Compare(&a, &b) == 0)
                return 1;
            if (!overwrite)
                return 2;
        }
        if (n && !WriteAt(s, at, bytes, n))
            return -4;
    }
    // The sample becomes valid only once its value is on disk.
    flags[0] |= bit;
    flags[1] &= (uint8_t)~bit;
    if (!WriteAt(s, slot.group + valueBytes + 1, &flags[1], 1) ||
        !WriteAt(s, slot.group + valueBytes, &flags[0], 1))
        return -4;
    return 0;
}

}  // namespace

int TimeSeries_SetValue(TimeSeries *series, uint64_t *time, const ComValue *value, int overwrite)
{
    if (!series || !value)
        return -1;
    TimeSeriesHeader &h = series->header;
    ComValue v = *value;
    if (v.type != h.type) {
        if (v.type == ComValue_Type_DOUBLE && h.type == ComValue_Type_FLOAT) {
            float f = (float)value->value.d;
            ComValue_Clear(&v);
            v.type = ComValue_Type_FLOAT;
            v.size = 4;
            v.value.f = f;
        } else if (v.type == ComValue_Type_FLOAT && h.type == ComValue_Type_DOUBLE) {
            double d = value->value.f;
            ComValue_Clear(&v);
            v.type = ComValue_Type_DOUBLE;
            v.size = 8;
            v.value.d = d;
        } else {
            return -1;
        }
    }
    if (h.type >= ComValue_Type_Count)
        return -2;
    if (!h.interval || !series->file.file)
        return -3;

    uint64_t t = time ? *time : 0;
    if (!t) {
        if (!g_SystemTimeMS_IsSet)
            return -3;
        t = SystemTimeMS(nullptr);
    }
    // A growing series started before the clock was set takes its start from
    // its first sample.
    if (!IsRing(series) && h.start == 0 && WholeGroups(series) == 0 && t >= h.interval) {
        h.start = CutToInterval(t, h.interval);
        h.end = h.start;
        if (TimeSeries_WriteHeader(series) != 0)
            return -3;
    }
    if (IsRing(series)) {
        int r = AdvanceRing(series, t);
        if (r < 0)
            return r;
    }
    Slot slot;
    if (Locate(series, t, &slot) != 0)
        return -3;
    int r = WriteSlot(series, slot, &v, overwrite);
    RefreshEnd(series);
    if (r < 0)
        return r;
    if (time)
        *time = slot.time;
    return r;
}

int TimeSeries_GetValue(TimeSeries *series, uint64_t *time, ComValue *value, int mode)
{
    return TimeSeries_GetValueBudgeted(series, time, value, mode, 0, nullptr);
}

int TimeSeries_GetValueBudgeted(TimeSeries *series, uint64_t *time, ComValue *value, int mode,
                                uint32_t budget, uint32_t *count)
{
    uint32_t looked = 0;
    if (count)
        *count = 0;
    if (!series || !time || !value)
        return -1;
    TimeSeriesHeader &h = series->header;
    if (h.type >= ComValue_Type_Count)
        return -1;
    if (!h.interval || !series->file.file)
        return -3;
    RefreshEnd(series);

    uint64_t t = *time;
    if (mode == TimeSeries_Mode_AtOrBefore && t >= h.end) {
        // Nothing is stored at or after the end: start from the newest slot.
        // A growing series without a group holds nothing to walk back to.
        if (h.end > h.start && h.end - h.start >= h.interval)
            t = h.end - h.interval;
        else if (!IsRing(series))
            return -4;
    }
    // One read of a group's valid byte serves every slot of it in a walk.
    uint32_t cachedGroup = 0;
    uint8_t valid = 0;
    bool cached = false;
    const uint32_t valueBytes = TypeBits(series);
    for (;;) {
        if (t < h.start) {
            if (count)
                *count = looked;
            return -4;
        }
        if (budget && looked >= budget) {
            *time = t;
            if (count)
                *count = looked;
            return 1;
        }
        Slot slot;
        int r = Locate(series, t, &slot);
        if (r != 0) {
            if (count)
                *count = looked;
            return r == -1 ? -4 : (r == -2 && IsRing(series) ? -2 : -3);
        }
        if (!cached || cachedGroup != slot.group) {
            if (!ReadAt(series, slot.group + valueBytes, &valid, 1)) {
                if (count)
                    *count = looked;
                return -3;
            }
            cachedGroup = slot.group;
            cached = true;
        }
        looked++;
        if (valid & (1u << slot.k)) {
            uint8_t bytes[ComValue_PayloadSize] = {0};
            if (h.type == ComValue_Type_BOOL) {
                uint8_t byte = 0;
                if (!ReadAt(series, slot.group, &byte, 1)) {
                    if (count)
                        *count = looked;
                    return -3;
                }
                bytes[0] = (byte >> slot.k) & 1;
                SlotToValue(h.type, bytes, 1, value);
            } else {
                const uint32_t n = SlotBytes(series);
                if (n && !ReadAt(series, slot.group + slot.k * n, bytes, n)) {
                    if (count)
                        *count = looked;
                    return -3;
                }
                SlotToValue(h.type, bytes, n, value);
            }
            *time = slot.time;
            if (count)
                *count = looked;
            return 0;
        }
        if (mode != TimeSeries_Mode_AtOrBefore) {
            // An exact read counts only a sample it found.
            if (count)
                *count = looked - 1;
            return -3;
        }
        if (slot.time - h.start < h.interval) {
            if (count)
                *count = looked;
            return -4;
        }
        t = slot.time - h.interval;
    }
}

// ---- times ----------------------------------------------------------------------

uint64_t TimeSeries_GetEndTime(const TimeSeries *series)
{
    if (!series)
        return 0;
    if (!IsRing(series) && series->header.interval)
        return GrowingEnd(series);
    return series->header.end;
}

uint64_t TimeSeries_GetMinEndTime(const TimeSeries *series)
{
    if (!series)
        return 0;
    if (IsRing(series) || !series->header.interval)
        return series->header.end;
    return GrowingEnd(series);
}

uint64_t TimeSeries_GetNextMonTime(TimeSeries *series, uint64_t monotonicNow)
{
    if (!series || !series->header.interval)
        return monotonicNow + 1000;
    const uint64_t interval = series->header.interval;
    const uint64_t start = series->header.start;
    const uint64_t wall = SystemTimeMS(nullptr);
    uint64_t next;
    if (wall >= start) {
        uint64_t n = (wall - start) / interval;
        if (!MulAdd(n + 1, interval, start, &next))
            return monotonicNow + interval;
    } else {
        next = CutToInterval(wall, interval) + interval;
    }
    return monotonicNow + (next - wall);
}

// ---- header --------------------------------------------------------------------

int TimeSeries_WriteHeaderToMemory(TimeSeries *series, uint8_t *buffer, uint32_t size)
{
    if (!series || !buffer)
        return -1;
    const bool current = series->header.version >= 3;
    const uint32_t n = current ? TimeSeries_HeaderSize : TimeSeries_HeaderSizeOld;
    if (size < n)
        return -1;
    RefreshEnd(series);
    const TimeSeriesHeader &h = series->header;
    memset(buffer, 0, n);
    buffer[0] = h.version;
    memcpy(buffer + 1, series->id.data, 16);
    Memory_UInt64ToBuffer(&h.start, buffer + 17);
    Memory_UInt64ToBuffer(&h.end, buffer + 25);
    Memory_UInt64ToBuffer(&h.interval, buffer + 33);
    uint32_t at = 41;
    if (current) {
        Memory_UInt64ToBuffer(&h.capacity, buffer + 41);
        Memory_UInt64ToBuffer(&h.head, buffer + 49);
        at = 57;
    }
    buffer[at] = h.type;
    memcpy(buffer + at + 1, h.unit, strnlen(h.unit, 8));
    uint16_t crc = crc16(0xFFFF, buffer + 1, n - 3);
    Memory_UInt16ToBuffer(&crc, buffer + n - 2);
    series->header.crc = crc;
    memcpy(series->header.id, series->id.data, 16);
    return (int)n;
}

int TimeSeries_WriteHeader(TimeSeries *series)
{
    uint8_t bytes[TimeSeries_HeaderSize];
    int n = TimeSeries_WriteHeaderToMemory(series, bytes, sizeof bytes);
    if (n < 0)
        return -1;
    return WriteAt(series, 0, bytes, (uint32_t)n) ? 0 : -2;
}

int TimeSeries_ExportHeaderToBuffer(TimeSeries *series, Buffer *b)
{
    uint8_t bytes[TimeSeries_HeaderSize];
    int n = TimeSeries_WriteHeaderToMemory(series, bytes, sizeof bytes);
    if (n < 0 || !b)
        return -1;
    return Buffer_AddBuffer(b, bytes, (uint32_t)n) == 0 ? 0 : -1;
}

int TimeSeries_ReadHeader(TimeSeries *series)
{
    if (!series)
        return -1;
    uint8_t bytes[TimeSeries_HeaderSize] = {0};
    int got = FileEEPROM_Read(&series->file, 0, bytes, sizeof bytes);
    if (got < 1)
        return -1;
    const uint8_t version = bytes[0];
    if (version > 3)
        return -2;
    const uint32_t n = version == 3 ? TimeSeries_HeaderSize : TimeSeries_HeaderSizeOld;
    if ((uint32_t)got < n)
        return -1;
    uint16_t stored = 0;
    Memory_ParseUInt16(bytes + n - 2, &stored);
    const uint16_t computed = crc16(0xFFFF, bytes + 1, n - 3);
    if (computed != stored) {
        TS_LOG(VLOG_ERR, "crc error: %u != %u", (unsigned)computed, (unsigned)stored);
        return -3;
    }
    TimeSeriesHeader h;
    memset(&h, 0, sizeof h);
    h.version = version;
    memcpy(h.id, bytes + 1, 16);
    Memory_ParseUInt64(bytes + 17, &h.start);
    Memory_ParseUInt64(bytes + 25, &h.end);
    Memory_ParseUInt64(bytes + 33, &h.interval);
    uint32_t at = 41;
    if (version == 3) {
        Memory_ParseUInt64(bytes + 41, &h.capacity);
        Memory_ParseUInt64(bytes + 49, &h.head);
        at = 57;
    }
    h.type = bytes[at];
    memcpy(h.unit, bytes + at + 1, 8);
    h.unit[8] = '\0';
    h.crc = stored;

    // The positions are computed from these fields: refuse what would divide
    // by zero or wrap.
    uint64_t span, headSpan;
    if (!h.interval || h.capacity % 8 != 0 ||
        __builtin_mul_overflow(h.interval, (uint64_t)8, &span))
        return -4;
    if (h.capacity && (__builtin_mul_overflow(h.head, span, &headSpan) || headSpan > h.start ||
                       h.end < h.start || !RingFits(h.capacity, h.type)))
        return -4;
    series->header = h;
    series->headerSize = n;
    RefreshEnd(series);
    return 0;
}

// ---- files ------------------------------------------------------------------------

void TimeSeries_Sync(TimeSeries *series)
{
    if (series)
        FileEEPROM_Flush(&series->file);
}

int TimeSeries_Delete(TimeSeries *series)
{
    if (!series || !series->path)
        return -1;
    if (File_Remove(series->path) != 0) {
        TS_LOG(VLOG_ERR, "TimeSeries Failed to remove file %s", series->path);
        return -1;
    }
    TimeSeriesMeta_Delete(series->id.text);
    return 0;
}

int TimeSeries_Export(TimeSeries *series, uint64_t from, uint64_t to, uint64_t interval,
                      TimeSeries *target)
{
    if (!series || !target || !interval || !series->header.interval)
        return -1;
    const TimeSeriesHeader &h = series->header;
    if (from < h.start)
        from = h.start;
    if (to > h.end)
        to = h.end;
    // The first source sample time at or after from.
    uint64_t first = h.start + (from - h.start + h.interval - 1) / h.interval * h.interval;
    if (TimeSeries_Create(target, first, interval, h.type) != 0)
        return -2;
    if (TimeSeries_SetUnit(target, h.unit) != 0)
        return -2;
    // Each target slot looks back only over the source slots since the
    // previous one and otherwise keeps the sample found then.
    ComValue last;
    bool haveLast = false;
    uint64_t previous = 0;
    for (uint64_t t = target->header.start; t < to; t += interval) {
        uint64_t at = t;
        ComValue v;
        uint32_t budget = 0;
        if (haveLast) {
            uint64_t slots = (t - previous) / h.interval + 1;
            budget = slots > UINT32_MAX ? 0 : (uint32_t)slots;
        }
        int r = TimeSeries_GetValueBudgeted(series, &at, &v, TimeSeries_Mode_AtOrBefore, budget,
                                            nullptr);
        if (r == 0) {
            last = v;
            haveLast = true;
        }
        previous = t;
        if (!haveLast)
            continue;
        uint64_t when = t;
        if (TimeSeries_SetValue(target, &when, &last, 1) < 0)
            return -3;
        if (kMaxU64 - t < interval)
            break;
    }
    return 0;
}

// ---- diagnostics -------------------------------------------------------------------

void TimeSeries_Print(TimeSeries *series)
{
    if (series && series->header.type >= ComValue_Type_Count)
        TS_LOG(VLOG_ERR, "type: UNKNOWN!");
}

void TimeSeries_PrintTime(uint64_t time, int utc)
{
    (void)time;
    (void)utc;
}
