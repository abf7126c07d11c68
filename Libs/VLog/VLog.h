// VLog: the one logging facility of the program.
//
// Every module writes its lines here under a tag (one constant text per
// module, as a rule its name) and a level, with the source path and line of
// the call. A line is formatted once into a shared buffer and handed, as a
// VLog_Record, to a chain of sinks: standard output, the RAM ring and the
// rotating log file (Libs/VLog/VLog_Sink_*.h), and the cloud log stream
// (Libs/VLog/VLog_Sink_WCom.h, sink "wcom", which plugs into the same chain).
// The logger owns no memory and never allocates on the logging path; it never
// reports an error to a caller.
//
// Every call site follows one pattern, so that a line below the level costs
// one comparison and no formatting:
//     if (VLog_ShouldLog(VLOG_WRN, s_Tag))
//         VLog_Write(VLOG_WRN, s_Tag, __FILE__, __LINE__, "Module_Op: failed: %i", r);
// (the VLOG macro below is that pattern in one statement).
// Per-tag levels match the tag by identity (the same text object), so a module
// passes its one tag constant every time.
//
// One thread: VLog_Write is not re-entrant (shared message buffer, static line
// buffers of the sinks).
#pragma once

#include <cstddef>
#include <cstdint>

enum VLogLevel {
    VLOG_TRC = 0,
    VLOG_DBG = 1,
    VLOG_INF = 2,
    VLOG_WRN = 3,
    VLOG_ERR = 4,
    VLOG_FTL = 5,
    VLOG_OFF = 6,
};

// One line on its way to the sinks; built on the stack by VLog_Write and valid
// only during the sink's write call.
struct VLog_Record {
    uint64_t monotonic;  // SystemMonotonicMS at the call
    uint64_t wall;       // SystemTimeMS at the call (UTC epoch ms)
    int level;
    // No tag but a text: a line that is already formatted (the RAM ring's
    // replay); sinks print it as it stands.
    const char *tag;
    const char *source;  // source path of the call site, or none
    uint16_t line;       // source line, cut to 16 bits
    const char *text;    // formatted message, NUL-terminated
    uint16_t length;     // length of text, at most 1023
};

struct VLog_Sink;
typedef void (*VLog_SinkWrite)(VLog_Sink *sink, const VLog_Record *record);
typedef void (*VLog_SinkFlush)(VLog_Sink *sink);

// One static record per sink; a sink is in the chain at most once.
//   "stdout"  g_VLog_Sink_Stdout   (VLog_Sink_Stdout.h)
//   "ramring" g_VLog_Sink_RamRing  (VLog_Sink_RamRing.h)
//   "file"    g_VLog_Sink_File     (VLog_Sink_File.h)
//   "wcom"    g_VLog_Sink_WCom     (VLog_Sink_WCom.h, the cloud log stream)
struct VLog_Sink {
    const char *name;
    int minimumLevel;      // the sink gets records of this level and above
    VLog_SinkWrite write;  // required for the sink to receive anything
    VLog_SinkFlush flush;  // called by VLog_FlushAll; may be none
    VLog_Sink *next;       // chain link, kept by VLog_AddSink
};

// ---- life cycle -------------------------------------------------------------

// Starts the logger: empty chain, global level TRC, no tag overrides.
// Returns 0; 1 when already initialised (nothing changed).
int VLog_Initialize(void);

// VLog_FlushAll, then unlinks every sink, drops the tag overrides and marks
// the logger uninitialised (VLog_Write does nothing until VLog_Initialize).
void VLog_Shutdown(void);

// Appends a sink to the chain. A sink already in the chain stays where it is;
// none is ignored.
void VLog_AddSink(VLog_Sink *sink);

// Calls the flush callback of every sink in the chain that has one.
void VLog_FlushAll(void);

// ---- levels -----------------------------------------------------------------

// 1 when a line of this level and tag is to be written, else 0: the level is
// compared with the tag's override when the tag (the same text object) has
// one, else with the global level. No tag uses the global level.
int VLog_ShouldLog(int level, const char *tag);

// Sets / returns the global level (no clamping here; the core keeps it at or
// above VLog_GetCompileLevel).
void VLog_SetGlobalLevel(int level);
int VLog_GetGlobalLevel(void);

// Sets the level of one tag. An override whose tag is the same object or has
// the same text is updated and then holds this tag object; otherwise one is
// added. At most 32 tags: a 33rd distinct tag is ignored, as is no tag. The
// tag text must outlive the override (a module's constant tag does).
void VLog_SetTagLevel(const char *tag, int level);

// The lowest level this program writes once the configuration is read: 3 (WRN).
int VLog_GetCompileLevel(void);

// "TRC", "DBG", "INF", "WRN", "ERR", "FTL", "OFF"; "???" for any other value.
const char *VLog_LevelString(int level);

// Parses one of the seven level texts (exact match) into *level.
// Returns 0; -1 for any other text, for none, or when level is none.
int VLog_LevelFromString(const char *text, int *level);

// ---- writing ----------------------------------------------------------------

// Formats the message (printf) into the shared 1024-byte buffer (a longer one
// is cut to 1023 characters, a formatting error gives an empty text), stamps it
// with both clocks and hands it to every sink of the chain whose minimum level
// is at most this level and that has a write callback. Does not test the level
// itself (that is VLog_ShouldLog's job); does nothing before VLog_Initialize.
void VLog_Write(int level, const char *tag, const char *source, unsigned line,
                const char *format, ...) __attribute__((format(printf, 5, 6)));

// The call-site pattern in one statement: writes the line, naming this source
// line, when the level passes for the tag. Modules wrap it with their tag.
#define VLOG(level, tag, ...)                                              \
    do {                                                                   \
        if (VLog_ShouldLog((level), (tag)))                                \
            VLog_Write((level), (tag), __FILE__, __LINE__, __VA_ARGS__);   \
    } while (0)

// Formats a record as one log line, without a line end:
//   "{YYYY-MM-DD hh:mm:ss.mmm}{LVL}{tag} text" (UTC of the record's wall time,
//   tag "-" when none), and " (source:line)" for WRN and above with a source.
//   A time that cannot be put in that form (a year beyond 9999) gives
//   "[LVL][tag] text".
// Returns the number of characters written without the NUL, at most size - 1
// (a longer line is cut, the source part included); 0 when there is no buffer
// or no size; 0 with an empty text in the buffer when there is no record.
int VLog_FormatLine(const VLog_Record *record, char *buffer, size_t size);
