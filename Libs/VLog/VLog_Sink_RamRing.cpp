// VLog_Sink_RamRing: a byte ring of formatted log lines.

#include "Libs/VLog/VLog_Sink_RamRing.h"

#include <cstddef>

namespace {

constexpr uint32_t kRingSize = 10240;
constexpr uint32_t kHeader = 3;  // level, length low byte, length high byte
constexpr size_t kLineSize = 1152;

// The records lie end to end from tail, and head equals (tail + used) % kRingSize. used is kept
// separately because head and tail are equal both when the ring is empty and when it is full.
struct Ring {
    uint8_t bytes[kRingSize];
    uint32_t head;     // where the next record goes
    uint32_t tail;     // the oldest record
    uint32_t used;     // bytes held
    uint32_t count;    // records held
    uint32_t dropped;  // records dropped
};

Ring s_Ring;
char s_Line[kLineSize];
char s_DumpText[kLineSize];

// Wraps the position, so callers can add header and text offsets to a start without checking for
// the end of the array.
uint8_t At(uint32_t pos)
{
    return s_Ring.bytes[pos % kRingSize];
}

// Does not check for space; RamRing_Write must make room first, or the oldest record would be
// overwritten.
void Put(uint8_t b)
{
    s_Ring.bytes[s_Ring.head] = b;
    s_Ring.head = (s_Ring.head + 1) % kRingSize;
    s_Ring.used++;
}

void Reset(void)
{
    s_Ring.head = s_Ring.tail = s_Ring.used = s_Ring.count = 0;
}

void RamRing_Write(VLog_Sink *, const VLog_Record *record)
{
    int formatted = VLog_FormatLine(record, s_Line, sizeof s_Line);
    if (formatted <= 0)
        return;
    uint32_t len = (uint32_t)formatted;
    if (len > 65535)
        len = 65535;
    if (len + kHeader > kRingSize) {
        s_Ring.dropped++;
        return;
    }
    // Evicts whole records from the oldest on. With used at 10200, a 97-character line needs 100
    // bytes, so records go until used is at most 10140.
    while (len + kHeader + s_Ring.used > kRingSize) {
        // Bookkeeping that cannot describe a whole record empties the ring, so the loop cannot run
        // on without freeing anything.
        if (s_Ring.count == 0 || s_Ring.used < kHeader) {
            Reset();
            break;
        }
        // The length is stored low byte first: bytes 44 and 1 give 44 + 256 = 300.
        uint32_t oldLen = (uint32_t)At(s_Ring.tail + 1) | ((uint32_t)At(s_Ring.tail + 2) << 8);
        uint32_t advance = oldLen + kHeader;
        if (advance > s_Ring.used)
            advance = s_Ring.used;
        s_Ring.tail = (s_Ring.tail + advance) % kRingSize;
        s_Ring.used -= advance;
        s_Ring.count--;
        s_Ring.dropped++;
    }
    Put((uint8_t)record->level);
    Put((uint8_t)(len & 0xFF));
    Put((uint8_t)(len >> 8));
    for (uint32_t i = 0; i < len; i++)
        Put((uint8_t)s_Line[i]);
    s_Ring.count++;
}

}  // namespace

VLog_Sink g_VLog_Sink_RamRing = {
    .name = "ramring",
    .minimumLevel = VLOG_TRC,
    .write = RamRing_Write,  // stores the formatted line
    .flush = nullptr,        // nothing to flush: the ring is memory
    .next = nullptr,
};

void VLog_Sink_RamRing_Initialize(int minimumLevel)
{
    g_VLog_Sink_RamRing.minimumLevel = minimumLevel;
    // Discards lines held from earlier use; Reset leaves the dropped count alone, so that is
    // cleared separately.
    Reset();
    s_Ring.dropped = 0;
    VLog_AddSink(&g_VLog_Sink_RamRing);
}

uint32_t VLog_Sink_RamRing_Count(void)
{
    return s_Ring.count;
}

uint32_t VLog_Sink_RamRing_DroppedCount(void)
{
    return s_Ring.dropped;
}

void VLog_Sink_RamRing_Dump(VLog_Sink *target, int minimumLevel)
{
    // Replaying into the ring would evict the very records being read.
    if (!target || !target->write || target == &g_VLog_Sink_RamRing)
        return;
    // The walk moves local copies only, so the ring stays unchanged and can be dumped again.
    uint32_t pos = s_Ring.tail;
    uint32_t remaining = s_Ring.used;
    while (remaining > 2) {
        int level = At(pos);
        uint32_t len = (uint32_t)At(pos + 1) | ((uint32_t)At(pos + 2) << 8);
        if (remaining < len + kHeader)
            break;
        uint32_t copy = len < kLineSize - 1 ? len : (uint32_t)(kLineSize - 1);
        // Copies byte by byte because a record may wrap round the end of the array, while the sink
        // needs one continuous text.
        for (uint32_t i = 0; i < copy; i++)
            s_DumpText[i] = (char)At(pos + kHeader + i);
        s_DumpText[copy] = '\0';
        if (level >= minimumLevel) {
            // The tag stays null, which tells the sink that the text already carries its time and
            // level.
            VLog_Record r{};
            r.level = level;
            r.text = s_DumpText;
            r.length = (uint16_t)copy;
            target->write(target, &r);
        }
        pos = (pos + len + kHeader) % kRingSize;
        remaining -= len + kHeader;
    }
}
