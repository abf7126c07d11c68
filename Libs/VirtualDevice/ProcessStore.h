// ProcessStore: the process editor's documents, one JSON file per process in
// "virtual/processes", reached through the points API ("processList",
// "processGet", "processSave", "processDelete").
//
// The unit validates and keeps the documents; it does not run them. Each
// document carries a revision, so an editor cannot overwrite a newer one, and
// a deleted process may leave a tombstone {"v": 1, "id", "rev", "deleted":
// true} so that other editors learn of it. The store holds at most 64 files
// of at most 8192 bytes; when a new file needs room the oldest tombstones go
// first. Files are replaced atomically (scratch "<id>.tmp", synced, renamed).
//
// Subsystem layer (devices and points). One thread; only the points API
// handler calls in. Log tag: "ProcessStore".
#pragma once

#include <jansson.h>

constexpr const char ProcessStore_FOLDER[] = "virtual/processes";
constexpr unsigned ProcessStore_MAX_FILES = 64;
constexpr unsigned ProcessStore_MAX_BYTES = 8192;

// Creates the folder and removes the scratch copies ("<id>.tmp") an
// interrupted save left (WRN, with the path). Returns 0; -1 the folder could
// not be made (ERR "Failed to create folder: %s").
int ProcessStore_Initialize(void);

// Each of the four takes the request body (borrowed) and sets *out to a new
// value or none; the result is the code of the points API reply.

// 0 with {"processes": [{"id", "rev", "name"} or {"id", "rev", "deleted":
// true}]} in folder order; unreadable files are skipped (WRN).
int ProcessStore_List(json_t *body, json_t **out);

// 0 with the stored document (tombstones too); -1 "id" missing or not valid;
// -2 no such file or it does not load.
int ProcessStore_Get(json_t *body, json_t **out);

// Stores body["process"]. 0 with {"rev"}; 1 with the stored {"rev"} when it
// is not older; -1 id missing or not valid; -3 with {"field": path} for the
// first invalid field; -4 larger than 8192 bytes; -5 the store is full; -6
// writing or listing failed.
int ProcessStore_Save(json_t *body, json_t **out);

// Deletes body["id"] at body["rev"], leaving a tombstone when
// body["tombstone"] is true. 0 with {}; 1 with the stored {"rev"} when it is
// not older; -1 id; -3 with {"field": "rev"} or {"field": "tombstone"}; -5,
// -6 as for saving.
int ProcessStore_Delete(json_t *body, json_t **out);

// 1 for a lowercase uuid text of exactly 36 characters, else 0 (also none).
int ProcessStore_IsValidId(const char *text);
