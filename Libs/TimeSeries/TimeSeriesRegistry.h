// TimeSeriesRegistry: one open TimeSeries per series file, shared by its
// holders (at most one writer, any number of readers), and the flush of every
// open series when the process is interrupted, terminated or hung up.
//
// Layer: devices, points and time series. The one instance
// g_TimeSeriesRegistry lives from the controller's start step (or the first
// acquisition) to TimeSeriesRegistry_Dispose, the last stop step; a series is
// opened by its first acquisition and closed by its last release. The
// registry owns the TimeSeries objects; holders borrow them until they
// release.
//
// Signals: for SIGINT, SIGTERM and SIGHUP whose action is still the default
// one, TimeSeriesRegistry_Initialize installs a handler that syncs every open
// series file, restores the default action and raises the signal again, so
// the process ends as it would have. The handler may run between any two
// instructions of the main loop, so it touches no list and no registry state:
// it reads only a table of file descriptors that acquisition and release
// keep current (published with an atomic pointer), and calls only fsync,
// sigaction and raise. A handler that another module set first is left alone.
// The handlers stay installed for the life of the process.
//
// One thread. Failures are logged under the tag "TimeSeriesRegistry".
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/uuid.h"

struct TimeSeriesRegistryEntry {
    TimeSeries *series;   // the open series (owned)
    uuid id;              // the series uuid with its canonical text
    int32_t readers;      // reader holds
    uint8_t writer;       // 1 while a writer holds the series
    int32_t flushSlot;    // its place in the signal flush table, -1 none
};

struct TimeSeriesRegistry {
    LinkedList entries;   // of TimeSeriesRegistryEntry
};

// None until TimeSeriesRegistry_Initialize.
extern TimeSeriesRegistry *g_TimeSeriesRegistry;

// ---- life cycle ------------------------------------------------------------------

// Creates the registry and installs the flush handlers.
// Returns 0 created; 1 it exists already; -1 out of memory.
int TimeSeriesRegistry_Initialize(void);

// Closes every series still held, logging WRN "Dangling entry for %s at
// shutdown (writer=%i, readers=%i)" for each, and frees the registry. Safe to
// call twice and without a registry. The signal handlers stay.
void TimeSeriesRegistry_Dispose(void);

// ---- holding series -------------------------------------------------------------

// Gives the shared series of the uuid text in *out, opening it on its first
// acquisition (creating the registry when needed). A reader never creates a
// file: a missing one gives 1 and a series without a file.
// Returns 0 the series is open and started (its file existed with a valid
// header, or a holder started it); 1 the series has not been started: its
// file is new and empty, or missing for a reader (the writer starts it with
// TimeSeries_Create or TimeSeries_SetCircular; a reader releases it); -1 a
// writer was asked for and one holds it already; -2 opening failed (ERR
// "TimeSeriesRegistry: Failed to open TimeSeries %s: %i") or no memory; -3 no
// text or no out.
int TimeSeriesRegistry_Acquire(const char *uuidText, int writer, TimeSeries **out);

// Gives a hold back; the last release syncs and closes the series.
// Returns 0; -1 no text, or no entry (ERR "TimeSeriesRegistry: Release for
// unknown UUID %s"); -2 a writer release without a writer; -3 a reader
// release without readers. A refused release changes nothing.
int TimeSeriesRegistry_Release(const char *uuidText, int writer);

// ---- queries ----------------------------------------------------------------------

// 1 when a writer holds the series, else 0.
int TimeSeriesRegistry_HasWriter(const char *uuidText);

// 0 and the open series in *out; 1 when it is not open (or no text).
int TimeSeriesRegistry_Find(const char *uuidText, TimeSeries **out);

// ---- flushing --------------------------------------------------------------------

// Flushes and syncs every open series (main loop).
void TimeSeriesRegistry_FlushAll(void);

// Installs the flush handler for the signal when its action is the default.
// Returns 0 installed; 1 left alone (another action is set, our handler
// included); -1 the action could not be read or set.
int TimeSeriesRegistry_InstallSignal(int signal);

// The handler: syncs every open series file, restores the default action and
// raises the signal again. Async-signal-safe.
void TimeSeriesRegistry_SignalHandler(int signal);

// How many descriptors the signal flush table holds (tests).
int TimeSeriesRegistry_FlushTableCount(void);
