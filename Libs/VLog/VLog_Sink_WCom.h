// VLog_Sink_WCom: the cloud log stream.
//
// A log sink ("wcom") that keeps every line it is given in a 128 KiB ring in
// memory, and a session spawned from the core session ("STRING(VLog)") on
// which a remote viewer asks for the stream. While streaming, a pump task
// sends the held lines to the viewer, one UnAck message "line" per line,
// oldest first, at most 8 lines every 50 ms, and stops when the viewer has
// not asked for anything for 30 s. The same session answers "status",
// "clear", "stop" and "level" (a change of the unit's log level, saved in
// config.json by the core through g_VLog_Sink_WCom_Hooks).
//
// The ring lives from main's start (VLog_Sink_WCom_Initialize) to the process
// end; the session and the pump exist between VLog_Sink_WCom_Start and
// VLog_Sink_WCom_Dispose, which must run while the core session and the task
// worker still exist. It belongs to the protocol layer. Only requests that
// arrived encrypted and that ownership and trust authorises (scope 0, through
// Libs/wCom/wComTrust.h) are served; lines go only to the source of
// the last such "read" or "load", through the encrypted sub-session that
// request came by when it came by one (the stream stops when that
// sub-session ends, rather than sending lines in the clear).
//
// One thread: the logger calls the sink's write from wherever a line is
// logged on the main loop, and the pump and the handler run on the main loop
// too, so the ring needs no lock. The write path formats into a fixed buffer
// and copies into the fixed ring; it never allocates. Log tag: "VLogWCom".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/VLog/VLog.h"

struct ComMessage;
struct StateMachineTask;

// Session channel text, session (service) type and pump task name.
constexpr const char *VLog_Sink_WCom_CHANNEL = "STRING(VLog)";
constexpr const char *VLog_Sink_WCom_SESSION_TYPE = "e1664d74-ff2e-2d54-b86e-63ebf18ca1f4";
constexpr const char *VLog_Sink_WCom_TASK_NAME = "VLogWCom";
// Ring size in bytes; each record takes 3 header bytes and its text.
constexpr uint32_t VLog_Sink_WCom_RING_SIZE = 131072;
// The stream stops this long after the last authorised request.
constexpr uint64_t VLog_Sink_WCom_VIEWER_TIMEOUT_MS = 30000;
// The pump sends at most this many lines per step, one step every so often.
constexpr uint64_t VLog_Sink_WCom_PUMP_PERIOD_MS = 50;
constexpr int VLog_Sink_WCom_PUMP_BATCH = 8;
// Consecutive refused sends after which a line is given up.
constexpr uint32_t VLog_Sink_WCom_MAX_SEND_FAILURES = 10;

// The sink record: name "wcom", write VLog_Sink_WCom_Write, no flush.
extern VLog_Sink g_VLog_Sink_WCom;

// What the stream asks of the unit's settings, which live above it. The core
// fills the record at its start and clears it at its end; Initialize and
// Dispose leave it alone. An empty slot answers "not saved".
struct VLog_Sink_WCom_Hooks {
    // Stores the level in the unit's settings and makes it the global level;
    // 0 saved, else not saved (the level stays as it was).
    int (*SaveLevel)(int level);
};
extern VLog_Sink_WCom_Hooks g_VLog_Sink_WCom_Hooks;

// ---- life cycle -------------------------------------------------------------

// Sets the sink's minimum level, empties the ring (every position and counter
// 0), clears the stream state (a session or pump left from an earlier Start is
// given back first) and adds the sink to the logger's chain.
void VLog_Sink_WCom_Initialize(int minimumLevel);

// Opens the stream session from the core session and creates the pump task.
// Returns 0 started; 1 the session exists already (nothing changed); -1 the
// core session could not spawn it (logged at ERR
// "VLog_Sink_WCom_Start: VeskCore_SpawnSession failed: %i"); -2 the pump task
// could not be created (logged at ERR; the session is given back).
int VLog_Sink_WCom_Start(void);

// Deletes the pump task, gives the session back to the core session, turns
// streaming off and forgets the viewer. The ring keeps its lines. Safe to call
// when nothing was started, and twice.
void VLog_Sink_WCom_Dispose(void);

// ---- the sink -----------------------------------------------------------------

// The sink's write operation: stores the record as one line (a record with a
// tag, or without bare text, is formatted with VLog_FormatLine; a bare text is
// taken as it stands; an empty line is not stored). When the ring is full the
// oldest lines are pushed out and counted as dropped.
void VLog_Sink_WCom_Write(VLog_Sink *sink, const VLog_Record *record);

// Forgets every held line; the sequence numbers go on from where they were.
void VLog_Sink_WCom_Clear(void);

// Lines held now.
uint32_t VLog_Sink_WCom_Count(void);

// Lines lost so far: pushed out of the ring, or given up by the pump.
uint32_t VLog_Sink_WCom_DroppedCount(void);

// ---- the session --------------------------------------------------------------

// The stream session's JSON request handler (user unused; body may be none;
// *reply receives the reply, owned by the session layer afterwards).
// Returns 0 served (the reply is the status object, see below); 0 with no
// reply for a message that is not a Request; -1 the request did not arrive
// decrypted (RSA or AES), its method is not a STRING, an invalid "level" (reply
// "Invalid log level, or below the level this firmware was compiled with"), a
// level that could not be saved (reply "Could not save the log level to
// config.json") or an unknown method (reply "Unknown method"); -403 the signer
// is not authorised (no reply). The status object is {"count", "dropped",
// "first", "next", "streaming", "level", "compileLevel"}.
int VLog_Sink_WCom_JSONMessageReceived(void *user, ComMessage *message, json_t *body,
                                       json_t **reply, uint64_t now);

// The pump, run by the task worker: while streaming and the viewer was seen
// within 30 s, sends up to 8 held lines every 50 ms to the viewer. Returns 0.
int VLog_Sink_WCom_TaskFunc(StateMachineTask *task, uint64_t now);
