// CoreSession: sub-sessions of the core session, for the modules that offer a
// service on the unit's network (the service registry, the log stream, the
// update manager, ...).
//
// Protocol layer. The core opens the core session and keeps it in
// g_VeskCore.session (Libs/VeskCoreRecord.h); these two operations only spawn
// from it and give back to it, so that a module needs the session layer and
// not the core to open its own session.
#pragma once

struct ComValue;
struct wComSession;

// Spawns a sub-session of the core session with that type and the name as its
// channel; it keeps the core session's function and remote.
//   holder: receives the new session (may be none).
// Returns 0 spawned; -4 there is no core session (no cloud link this run);
// otherwise the session layer's spawn result (-1, -2, -3).
int VeskCore_SpawnSession(const ComValue *name, const char *typeUuid, wComSession **holder);

// Unspawns a session spawned by VeskCore_SpawnSession; nothing without a core
// session or a session.
void VeskCore_UnSpawnSession(wComSession *session);
