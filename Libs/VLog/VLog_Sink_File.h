// VLog_Sink_File: the rotating pair of log files on the data volume.
//
// Lines collect in a static 8192-byte buffer and go to "N_cur.log" (relative
// to the working directory) in batches: when the buffer is full, 30000 ms
// after the oldest buffered line arrived (VLog_Sink_File_Work, called by the
// core on every pass), and at once for ERR and above, which are also synced to
// disk. A file of 1048576 bytes or more is renamed to "N_prev.log" and a new
// one begun. Lines that cannot reach the file are counted as lost bytes and
// announced in the file ("--- VLog: ~N bytes of buffered log lines lost here
// ---") once writing works again. A file that cannot be rotated is kept up to
// 2097152 bytes and then emptied. Nothing allocates; the file is opened at the
// first flush and stays open.
#pragma once

#include "Libs/VLog/VLog.h"

#include <cstdint>

// The sink record, name "file", with a flush callback.
extern VLog_Sink g_VLog_Sink_File;

// Sets the sink's minimum level, writes out what an earlier use left in the
// buffer, closes the file, resets the buffer and counters, resolves
// "N_cur.log" and "N_prev.log" against the working directory and adds the
// sink to the logger's chain.
void VLog_Sink_File_Initialize(int minimumLevel);

// The time-based flush: with lines buffered since at least 30000 ms before
// now (monotonic ms), writes them out; when the file cannot be opened the next
// try comes 30000 ms later.
void VLog_Sink_File_Work(uint64_t now);

// Bytes of log lines lost so far.
uint32_t VLog_Sink_File_DroppedCount(void);
