// VeskCore_Config: the controller's own settings, "config.json" on the data
// volume, kept in memory as the core's configuration document.
//
// The core (g_VeskCore, VeskCore.h) is the document's only writer and owns one
// reference to it; every other module reads it through VeskCore_ReadConfig or
// straight from the core with the slash-path getters of Libs/JSON/JSON.h
// ("timezone/TZ", "software/channel"). The load runs once at start-up: it
// falls back to "config.json.tmp" and "config.json.bak" when "config.json"
// gives nothing, sets a damaged "config.json" aside as "config.json.corrupt"
// (keeping the backup), promotes a recovered scratch copy by renaming it,
// replaces values of the wrong type by their defaults, brings older documents
// up to date, and fills the core's device number, network id and the global
// log level from the document. A write survives a
// power loss: the document goes to "config.json.tmp" (flushed and synced), the
// current file becomes "config.json.bak", and only then does the new file take
// the name "config.json", so one of the three always holds a whole document.
//
// Everything logs under the tag "VeskCore". One thread; the operations use
// the shared g_StringBuffer (wString.h) and path buffer (Folder.h) on the way.
#pragma once

#include <jansson.h>

#include <cstdint>

// ---- files ------------------------------------------------------------------

// Parses one configuration file, opened for reading with File_Open.
//   out: receives the new document (the caller releases it), or none.
// Returns 0 parsed; 1 the file does not exist; -1 it exists but does not parse,
// does not hold a JSON object, or is larger (256 KiB) than any configuration,
// which is then not read (logged at ERR with the parser's message and line,
// or the size); -2 it exists but cannot be opened, also when it is a folder
// (logged at ERR with the system's error text); -3 no path or no out.
int VeskCore_LoadConfigFile(const char *path, json_t **out);

// A new default document {"version": 1, "id", "network", "name": "QTR05",
// "location": null, "area": 4}. When the core's network id is not yet a UUID
// value, a new random uuid becomes the network id first. Returns the document
// (the caller releases it), or none when out of memory.
json_t *VeskCore_DefaultConfig(void);

// ---- loading and reading ----------------------------------------------------

// Loads the configuration into the core, replacing any document it holds:
// picks the first of "config.json", "config.json.tmp", "config.json.bak" that
// parses, repairs or regenerates the stored file, runs the migrations, and
// sets the device id's number, the network id and the global log level from
// the document. Called once at core start-up. When a stored file exists but
// cannot be read, the defaults (or the fallback copy that was read) are used
// in memory and nothing is written until the next load; so it is when a
// recovered scratch copy cannot be renamed into place.
// Returns 0 the core holds a document; -1 none could be made (out of memory).
int VeskCore_LoadConfig(void);

// Hands out a new reference to the core's document, loading it first when
// none is loaded.
//   out: receives the reference (none when no document could be made); the
//        caller releases it with jansson_free. May be none.
// Returns 0.
int VeskCore_ReadConfig(json_t **out);

// ---- writing ----------------------------------------------------------------

// Writes the document to "config.json" through the ".tmp" and ".bak" copies.
//   document: becomes the core's document before the write, also when the
//             write then fails (the core takes its own reference; the caller
//             keeps its own). None writes the core's document, making the
//             default one first when there is none.
// Returns 0 written; -1 no document (none given and no default could be made,
// or the given one is not a JSON object: nothing changes then); -2 not
// persisted (the log says which step failed; the stored files are as they
// were, except that a failed final rename leaves the new document in
// "config.json.tmp" for the next load).
int VeskCore_WriteConfig(json_t *document);

// Deep-merges the patch into a copy of the core's document (objects key by
// key, every other value replaces) and writes the copy. The patch's values
// are shared with the new document, not copied.
// Returns the result of VeskCore_WriteConfig on the copy; -1 no patch, a
// patch that is not an object, or no document; -3 out of memory.
int VeskCore_UpdateConfig(json_t *patch);

// ---- settings with their own operations -------------------------------------

// Stores "log" = {"level": level name} and makes the level the global level.
// Returns 0; -1 a level below VLog_GetCompileLevel() or above FTL; -3 out of
// memory; or the failing write's result: the previous document is then the
// core's document again and the global level is unchanged.
int VeskCore_SetLogLevel(int level);

// Makes the 16-byte uuid the core's network id and stores its text form in
// "network". The core session's network is chosen at start-up, so the caller
// asks for a restart afterwards.
// Returns 0; -1 no uuid or the all-zero uuid (nothing changes); -3 out of
// memory; or the failing write's result: the previous document and network
// id are then back.
int VeskCore_SetNetworkId(const void *id);
