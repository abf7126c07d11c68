// TimeSeries: samples of one typed value at a fixed interval, in one file of
// the folder "TS" ("TS/<uuid>.ts").
//
// Layer: devices, points and time series. Samples are placed by time, not
// appended: a sample's position follows from its time, the series' start and
// its interval, so a reader seeks to any time directly and a series needs no
// index. A series either grows without limit or is a ring of a fixed number of
// samples that reuses its oldest groups. Logged points, metrics and the spot
// price write series; reports, metrics, replay and the spot-price server read
// them. Series are shared through the registry (TimeSeriesRegistry.h), which
// also keeps the metadata document beside each file (TimeSeriesMeta.h).
//
// File, all numbers big-endian. Header of version 3 (68 bytes): version (1),
// series id (16), start (u64 ms, a multiple of the interval), end (u64 ms,
// exclusive), interval (u64 ms), capacity (u64 samples of a ring, a multiple
// of 8; 0 for a growing series), head (u64, the ring's oldest group), value
// type (1, a ComValue type code), unit (8, zero padded), CRC-16/X-25 over
// bytes 1..65 (crc16 from 0xFFFF). Versions 0 to 2 have the older 52-byte
// header without capacity and head (type at 41, unit at 42, CRC at 50 over
// bytes 1..49); such a file keeps its header version until it is restarted.
// Then groups of 8 samples: the 8 slot values (B bits each, B the type's table
// size; BOOL values are bits 0..7 of one shared byte), one valid byte (bit k:
// slot k holds a sample) and one spare byte (cleared on writes, never set).
//
// Every write is flushed and synced, and a sample's valid bit is written only
// after its value, so a file cut at any write still reads as every sample
// completed before the cut. The file is a FileEEPROM (unbuffered), so its
// descriptor alone is enough to sync it, which is what the registry's signal
// handler does.
//
// Placing samples needs a real wall-clock time: before the clock has been set
// (g_SystemTimeMS_IsSet) a sample at "now" is refused, and a series started at
// "now" keeps an open start (0) that its first sample fixes, so a growing
// series never fills the years between an unset clock and the real one.
//
// One thread. Failures are logged at ERR under the tag "TimeSeries".
#pragma once

#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/FileEEPROM.h"
#include "Libs/uuid.h"

// Header sizes of version 3 and of the older versions.
constexpr uint32_t TimeSeries_HeaderSize = 68;
constexpr uint32_t TimeSeries_HeaderSizeOld = 52;
// The folder of every series file and its metadata.
constexpr const char *TimeSeries_Folder = "TS";

// Reading modes of TimeSeries_GetValue.
enum TimeSeries_Mode : int {
    TimeSeries_Mode_Exact = 0,   // the sample of the time's own slot
    TimeSeries_Mode_AtOrBefore = 1,  // the nearest stored sample at or before it
};

struct TimeSeriesHeader {
    uint8_t version;     // 3, or 0..2 for the older header
    uint8_t id[16];      // the series id as stored (not compared with the name)
    uint64_t start;      // ms since 1970; 0 while a growing series' start is open
    uint64_t end;        // ms, exclusive
    uint64_t interval;   // ms; 0 while the series has not been started
    uint64_t capacity;   // ring samples, a multiple of 8; 0 for a growing series
    uint64_t head;       // the ring's oldest group; 0 for a growing series
    uint8_t type;        // ComValue type code
    char unit[9];        // up to 8 characters and a NUL
    uint16_t crc;        // as last read or written
};

struct TimeSeries {
    uuid id;                  // the series uuid with its text
    char *path;               // "TS/<uuid>.ts" (WAllocator)
    TimeSeriesHeader header;
    uint32_t headerSize;      // 68, or 52 for the older versions
    FileEEPROM file;          // not open for a series opened without its file
};

// ---- life cycle ------------------------------------------------------------------

// Opens the series of the uuid text, creating the folder "TS" and an empty
// file when they are missing.
// Returns 0 an existing file with a valid header; 1 a new empty file (start
// it with TimeSeries_Create or TimeSeries_SetCircular before storing); -1 the
// folder "TS" cannot be created; -2 no memory; -3 the file cannot be opened;
// -4 the header is bad: the file is set aside as "TS/<uuid>.ts.bad" (or
// "TS/<uuid>.ts.<n>.bad" when that name is taken) so nothing is lost, and a
// later open starts a new file; -5 any other result of opening; -6 the text is
// not a uuid. A file whose header area is all zero bytes (a start cut short)
// counts as new. On a failure TimeSeries_Dispose is still safe.
[[nodiscard]] int TimeSeries_Initialize(TimeSeries *series, const char *uuidText);

// As TimeSeries_Initialize; with create 0 a missing file is neither created
// nor is the folder: the result is then 1 and the series has no file until
// TimeSeries_OpenFile (readers never create files).
[[nodiscard]] int TimeSeries_InitializeEx(TimeSeries *series, const char *uuidText, int create);

// Allocates and opens a series (TimeSeries_Initialize); *out receives it.
// Returns 0 existing with a valid header; 1 new and empty; -1 out of memory
// (or no out); -2 opening failed (*out is then none).
[[nodiscard]] int TimeSeries_InitializePtr(const char *uuidText, TimeSeries **out);
[[nodiscard]] int TimeSeries_InitializePtrEx(const char *uuidText, int create, TimeSeries **out);

// Opens, creating when missing, the file of a series opened without one.
// Returns 0 already open, or opened; 1 the file was created (or is empty);
// -1 the folder or the file cannot be made; -2 no series.
int TimeSeries_OpenFile(TimeSeries *series);

// Syncs and closes the file and frees the path. Safe twice.
void TimeSeries_Dispose(TimeSeries *series);
// TimeSeries_Dispose, then frees the record and clears *holder.
void TimeSeries_DisposePtr(TimeSeries **holder);

// ---- starting -------------------------------------------------------------------

// Starts the series afresh as a growing series: version 3, start = the given
// start, or the wall-clock now for 0 (left open, 0, while the clock has not
// been set), cut down to a multiple of the interval; end = start; no unit.
// Every stored sample is gone.
// Returns 0; -1 cutting the file failed (nothing else changed on disk), or
// the interval is 0, or the file cannot be opened.
int TimeSeries_Create(TimeSeries *series, uint64_t start, uint64_t interval, uint8_t type);

// Restarts the series as a ring of capacity samples (raised to a multiple of
// 8; 0 makes a growing series) from start (0 for now), cut down to a multiple
// of the interval; head 0, end = start. Every stored sample is gone.
// Returns 0; -1 the series has no interval (or a ring that large would not fit
// in a file of 32-bit offsets); -2 cutting the file failed; else the result of
// TimeSeries_WriteHeader.
int TimeSeries_SetCircular(TimeSeries *series, uint64_t capacity, uint64_t start);

// Keeps the first 8 characters of the unit (none clears it) and writes the
// header. Returns the result of TimeSeries_WriteHeader.
int TimeSeries_SetUnit(TimeSeries *series, const char *unit);

// ---- samples ------------------------------------------------------------------

// Stores a value in the slot of the time (*time; none or 0 for the wall-clock
// now). A DOUBLE value for a FLOAT series is stored as FLOAT and a FLOAT for a
// DOUBLE as DOUBLE. A ring whose end lies at or before the time advances:
// groups coming into use again are emptied (at most one lap's worth), the
// head follows, and the header is written.
// Returns 0 written; 1 the slot holds an equal value already (whatever the
// overwrite flag; nothing written); 2 the slot holds another value and
// overwrite is 0 (nothing written); -1 the value's type does not match (or no
// series or value); -2 the series' type is above 17; -3 the time cannot be
// placed: before the start, outside the ring, the series not started, "now"
// asked for before the wall clock is set, a position beyond the file's reach,
// or the ring's header could not be written; -4 a write failed. On 0, 1 and 2
// *time is set to the sample's own time.
int TimeSeries_SetValue(TimeSeries *series, uint64_t *time, const ComValue *value, int overwrite);

// TimeSeries_GetValueBudgeted without a budget.
int TimeSeries_GetValue(TimeSeries *series, uint64_t *time, ComValue *value, int mode);

// Reads the sample of *time (mode 0) or the nearest stored one at or before
// it (mode 1), looking at no more than budget slots (0: no limit); *count
// (may be none) receives how many were looked at. In mode 1 a time at or past
// the end starts from the newest slot; slots past the end of the file are
// empty. The value gets the series' type.
// Returns 0 found (*time set to the sample's time); 1 the budget was spent
// (*time set to the next slot to look at); -1 the series' type is above 17
// (or no series, time or value); -2 the time lies outside the ring; -3 no
// sample (mode 0, or a series that was never started) or a read failure; -4
// the time is before the start (mode 1: no sample at or before it).
int TimeSeries_GetValueBudgeted(TimeSeries *series, uint64_t *time, ComValue *value, int mode,
                                uint32_t budget, uint32_t *count);

// ---- times ----------------------------------------------------------------------

// The end time: the time after the newest group (0 for no series).
uint64_t TimeSeries_GetEndTime(const TimeSeries *series);

// The stored end of a ring; for a growing series the end its whole groups
// give (the file's size, as last known).
uint64_t TimeSeries_GetMinEndTime(const TimeSeries *series);

// The monotonic time at which the wall clock reaches the series' next slot
// boundary: monotonic now + (start + (n + 1) * interval - W), W the wall clock
// and n = (W - start) / interval. With the wall clock before the start, the
// next multiple of the interval after W (so a corrected clock is noticed
// within one interval); for a series without an interval, monotonic now +
// 1000.
uint64_t TimeSeries_GetNextMonTime(TimeSeries *series, uint64_t monotonicNow);

// ---- header --------------------------------------------------------------------

// Refreshes a growing series' end and writes the header (in its own version)
// at offset 0, synced.
// Returns 0; -1 building the header failed (no series); -2 the write failed.
int TimeSeries_WriteHeader(TimeSeries *series);

// Reads and checks the header from the file and takes its fields.
// Returns 0; -1 the file is shorter than its header (or no series); -2 the
// version is above 3; -3 CRC mismatch (ERR "crc error: %u != %u", computed
// and stored); -4 the fields cannot describe a series (interval 0, a capacity
// that is not a multiple of 8, a ring whose origin lies before 1970, end
// before start, a type above 17 is allowed).
int TimeSeries_ReadHeader(TimeSeries *series);

// Builds the header bytes in its own version into buffer (refreshing a
// growing series' end first).
// Returns the header size written; -1 the buffer is too small (or missing).
int TimeSeries_WriteHeaderToMemory(TimeSeries *series, uint8_t *buffer, uint32_t size);

// Appends the header bytes to b. Returns 0; -1 on failure.
int TimeSeries_ExportHeaderToBuffer(TimeSeries *series, Buffer *b);

// ---- files ------------------------------------------------------------------------

// Flushes and syncs the file; none is ignored.
void TimeSeries_Sync(TimeSeries *series);

// Removes the series file and its metadata (TimeSeriesMeta_Delete). The
// record stays open until it is disposed.
// Returns 0; -1 removing the file failed (ERR "TimeSeries Failed to remove
// file %s").
int TimeSeries_Delete(TimeSeries *series);

// Starts target (an open series) at the first sample time at or after from
// (clipped to this series' start) with the given interval, this series' type
// and unit, and fills every target slot before to (clipped to this series'
// end) with the nearest sample stored at or before it.
// Returns 0; -1 bad arguments (interval 0); -2 starting the target failed;
// -3 a write failed.
int TimeSeries_Export(TimeSeries *series, uint64_t from, uint64_t to, uint64_t interval,
                      TimeSeries *target);

// ---- diagnostics -------------------------------------------------------------------

// Logs ERR "type: UNKNOWN!" for a value type above 17; nothing else.
void TimeSeries_Print(TimeSeries *series);

// No effect.
void TimeSeries_PrintTime(uint64_t time, int utc);
