// TimeSeriesMeta: the small JSON document beside each series file
// ("TS/<uuid>.json"): its "name", "description", the replay view's "insights"
// position {"x", "y"} and its "visual".
//
// Layer: devices, points and time series. Every key is optional; a document
// whose last key is cleared is deleted. Each write replaces the file through
// its scratch copy "TS/<uuid>.json.tmp" (File_WriteAtomicTmp: written, synced,
// renamed), so a failed or cut write leaves the previous document; a reader
// first promotes a complete scratch copy left where the document is missing.
// Texts handed out are WAllocator copies that the caller frees with
// WAllocator_Free.
//
// Every function takes the series uuid text; an empty or missing text gives
// -1. One thread. Failures are logged at ERR under the tag "TimeSeriesMeta".
#pragma once

// Called by TimeSeriesMeta_EnumerateAll for each series with its metadata:
// (uuid text, name or none, description or none, context).
typedef void (*TimeSeriesMeta_EnumerateCallback)(const char *uuid, const char *name,
                                                 const char *description, void *context);

// ---- name and description ---------------------------------------------------------

// Stores a non-empty name or description and removes the key of an empty or
// missing one; other keys stay.
// Returns 0; -1 no uuid; -2 the folder "TS" cannot be created; -3 out of
// memory; -4 the document could not be written (ERR
// "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)"); -5 the
// rename failed (ERR "TimeSeriesMeta_WriteObject(%s): rename failed"); a
// document left without keys is deleted instead (its result as
// TimeSeriesMeta_Delete, 1 counting as 0).
int TimeSeriesMeta_Set(const char *uuid, const char *name, const char *description);

// Copies the texts present into *name and *description (either may be none;
// a key that is missing gives none).
// Returns 0; -1 no uuid; 1 no metadata file; -2 the file does not load (ERR
// "TimeSeriesMeta_Get(%s): load failed: %s" with the parser's message), or is
// not an object; -3 out of memory.
int TimeSeriesMeta_Get(const char *uuid, char **name, char **description);

// Removes the metadata file. Returns 0; 1 no file; -1 no uuid; -2 removing
// failed (ERR "TimeSeriesMeta_Delete(%s): remove failed").
int TimeSeriesMeta_Delete(const char *uuid);

// ---- replay view --------------------------------------------------------------------

// Stores "insights": {"x": x, "y": y}. Returns 0; -1; -3; else the write result.
int TimeSeriesMeta_SetInsights(const char *uuid, double x, double y);

// Returns 0 with the two numbers (integers are accepted too; a missing one is
// 0); 1 no file or no "insights" object (x and y set to 0); -1 no uuid.
int TimeSeriesMeta_GetInsights(const char *uuid, double *x, double *y);

// Removes "insights". Returns 0; 1 nothing to clear; -1 no uuid; else the
// write or delete result.
int TimeSeriesMeta_ClearInsights(const char *uuid);

// Stores a non-empty "visual"; an empty or missing one clears it (nothing to
// clear counts as 0). Returns 0; -1; -3; else the write result.
int TimeSeriesMeta_SetVisual(const char *uuid, const char *visual);

// Copies a non-empty "visual" into *visual. Returns 0; 1 no file or no
// non-empty "visual"; -1 no uuid (or no output); -3 out of memory.
int TimeSeriesMeta_GetVisual(const char *uuid, char **visual);

// Removes "visual". Returns 0; 1 nothing to clear; -1 no uuid; else the write
// or delete result.
int TimeSeriesMeta_ClearVisual(const char *uuid);

// ---- listing ------------------------------------------------------------------------

// Calls the callback for every metadata file of the folder "TS" (directory
// order) whose series file exists and whose document reads.
// Returns 0; -1 no callback; -2 the folder cannot be opened.
int TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateCallback callback, void *context);
