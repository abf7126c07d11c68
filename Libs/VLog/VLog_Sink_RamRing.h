// VLog_Sink_RamRing: the last log lines kept in memory.
//
// A static 10240-byte byte ring holds formatted lines as records of
// {level (1 byte), length (2 bytes, low byte first), text without NUL or line
// end}, wrapping around the end byte by byte. When a new line does not fit,
// the oldest records are evicted whole and counted as dropped, so the ring
// always holds the newest lines complete. The ring can be replayed into
// another sink (for example standard output or the log file) without being
// changed. Nothing allocates.
#pragma once

#include "Libs/VLog/VLog.h"

#include <cstdint>

// The sink record, name "ramring", no flush callback.
extern VLog_Sink g_VLog_Sink_RamRing;

// Sets the sink's minimum level, empties the ring (every position and counter
// 0) and adds the sink to the logger's chain.
void VLog_Sink_RamRing_Initialize(int minimumLevel);

// Records held now.
uint32_t VLog_Sink_RamRing_Count(void);

// Records dropped so far (evicted, or too large to hold).
uint32_t VLog_Sink_RamRing_DroppedCount(void);

// Replays the held records, oldest first, into the target sink's write
// callback: each record of at least minimumLevel is handed over as an already
// formatted line (no tag, no source, zero times). The ring is not changed.
// Nothing happens when the target or its write callback is missing, or when
// the target is the ring itself.
void VLog_Sink_RamRing_Dump(VLog_Sink *target, int minimumLevel);
