// ShellyDescriptor: the built-in catalog of Shelly device kinds and the rules
// that use it.
//
// Devices layer. The catalog is a JSON document built at load time from the
// constant table of ShellyCatalog.cpp: one entry per device kind with the
// identity fields it is recognised by, its display name and picture key, and
// its points, each with the HTTP request that reads it ("in") and the URL
// template that sets it ("out"). Discovery names what it finds with
// ShellyDescriptor_Match; a Shelly device builds its points from the matched
// entry, expands control templates with ShellyDescriptor_FormatURL and reads
// status replies with ShellyDescriptor_ExtractValue. The loaded document is a
// module global owned here; entries handed out stay owned by it and are valid
// until the next load or dispose.
#pragma once

#include "Libs/ComValue.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One device's answer to "/shelly"; texts NUL-terminated, cut to their size.
struct ShellyIdentity {
    int gen;            // 1 when the reply has no "gen"
    char type[32];      // first-generation model code
    char app[32];
    char model[40];     // model code of later generations
    char profile[24];
    char mac[13];       // 12 characters, upper case
    uint8_t auth;       // the device wants a password
};

// ---- the built-in table --------------------------------------------------------------

// Number of entries of the built-in catalog (147).
int ShellyCatalog_Count(void);
// The built-in catalog as JSON text ({"version": 1, "devices": [...]}).
std::string ShellyCatalog_Text(void);

// ---- life cycle ---------------------------------------------------------------------

// Loads the built-in catalog (ShellyDescriptor_LoadString of its text).
[[nodiscard]] int ShellyDescriptor_Load(void);

// Releases any loaded catalog, parses text, takes its "devices" array and
// parses the two generic entries.
// Returns 0; -1 the text is not JSON (ERR "Failed to parse catalog"); -2 it
// has no "devices" array (ERR "Catalog has no 'devices' array"). After a
// failure nothing is loaded, the generic entries included.
[[nodiscard]] int ShellyDescriptor_LoadString(const char *text);

// Releases the document and the generic entries. Safe to call twice.
void ShellyDescriptor_Dispose(void);

// 1 while a catalog is loaded.
int ShellyDescriptor_IsLoaded(void);

// The loaded "devices" array (borrowed), or none.
json_t *ShellyDescriptor_Devices(void);

// ---- matching ------------------------------------------------------------------------

// The best-matching entry for the identity ("gen" +1, "type" +4, "app" +3,
// "model" +8, "profile" +2, every present field must be equal; the earliest
// of equal scores wins), else the generic entry of the identity's generation;
// none when nothing is loaded. Borrowed from the catalog.
json_t *ShellyDescriptor_Match(const ShellyIdentity *identity);

// ---- templates and values ---------------------------------------------------------------

// Expands a URL template for a value into out (at most size - 1 characters,
// NUL-terminated): "{value}" gives the value's text, "{on:off}" the part
// before the colon when the value is true, else the part after it; any other
// placeholder gives nothing. Returns 0.
int ShellyDescriptor_FormatURL(char *out, size_t size, const char *templ, const ComValue *value);

// Reads the value at a slash path ("relays/0/ison") of a JSON reply as the
// given ComValue type code.
// Returns 0 with *out set; -1 no reply or no path; -2 the path leads nowhere;
// or the negative code of ComValue_Parse when the value text does not parse.
int ShellyDescriptor_ExtractValue(const json_t *reply, const char *path, int type, ComValue *out);
