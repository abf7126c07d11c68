// SensorCurve: tables that turn a raw analog reading (a resistance, a
// voltage or a current) into a physical value, typically a temperature.
//
// A curve is a JSON file "sensors/<name>.json" on the data volume:
//     {"start": number, "step": number, "values": [readings...],
//      "measurement": "Ohm" | "mA" | other (voltage), "name": display name}
// with 2 to 65535 readings at equal steps of the physical value from start.
// Curves are installed and deleted through the device model of the I/O
// controller and read by the analog inputs; files are replaced atomically.
//
// Loaded curves stay in a registry of at most 32 (fixed arrays; the readings
// are WAllocator blocks owned by it), beside at most 32 names whose loading
// failed, which are not tried again until a listing, an installation or a
// deletion clears that list. A curve pointer stays valid for the process:
// an installation replaces a loaded curve in place. Log lines use the tag
// "SensorCurve". Main loop only.
#pragma once

#include <jansson.h>

#include <cstdint>

constexpr int SensorCurve_MaxCurves = 32;
constexpr int SensorCurve_MaxFailed = 32;
constexpr int SensorCurve_NameLength = 24;
constexpr int SensorCurve_MeasurementLength = 11;
constexpr int SensorCurve_MinValues = 2;
constexpr int SensorCurve_MaxValues = 65535;

struct SensorCurve {
    char name[SensorCurve_NameLength + 1];
    char measurement[SensorCurve_MeasurementLength + 1];
    float start;
    float step;
    uint16_t count;
    float *values;  // count readings
};

// 1 when the name is not empty, shorter than 25 characters, holds neither "/"
// nor "\" and is neither "." nor "..", else 0.
int SensorCurve_IsSafeName(const char *name);

// The loaded curve of that name, loading "sensors/<name>.json" when it is not
// loaded yet. None for an unsafe name, a name whose loading failed before
// (the file is not read again), a full registry (logged "SensorCurve:
// registry full (%d), cannot load '%s'", WRN) and a file that does not load
// (its name then joins the failed list while that has room).
SensorCurve *SensorCurve_GetByName(const char *name);

// The physical value of a reading: clamped to the first or last step beyond
// the ends, linear between the two readings that enclose it (the first such
// pair; a flat pair gives its first step). Without a curve, or with fewer
// than 2 readings, the reading itself.
float SensorCurve_Lookup(const SensorCurve *curve, float reading);

// A new JSON array (the caller releases it) of {"name", "display",
// "measurement"} for every file "*.json" in "sensors" that parses, in the
// folder's order; files that do not parse are logged and skipped. Clears the
// failed list.
json_t *SensorCurve_ListJSON(void);

// Installs a curve: checks it, creates "sensors" when missing and replaces
// the file atomically with the object (indentation 2); a loaded curve of that
// name takes the new readings in place; the failed list is cleared.
// Returns 0; -1 unsafe name; -2 not an object; -3 not a valid curve; -4 the
// file could not be written (each logged). The object stays the caller's.
int SensorCurve_Install(const char *name, const json_t *curve);

// Removes the curve file. A loaded curve stays and keeps serving lookups.
// Returns 0 (and clears the failed list); -1 unsafe name; -2 the file could
// not be removed (logged, WRN).
int SensorCurve_Delete(const char *name);

// Frees every loaded curve's readings and empties both lists.
void SensorCurve_Dispose(void);

// The number of loaded curves and of failed names (for tests and status).
int SensorCurve_LoadedCount(void);
int SensorCurve_FailedCount(void);
