// Alarms: the alarm store. It holds every alarm definition of the unit,
// loads the static ones from the folder "alarms" at start, evaluates them on
// a 100 ms tick, writes changed ones back at most every 5 s, answers the
// cloud on its session "STRING(ALARMS)" ("list", "read", "write", "delete",
// "sign", "unsign", "block", "unblock"), and lets Alarm blocks create and
// drive dynamic alarms named by their uuids.
//
// Planning layer: a module, not a service (the controller's start step
// makes it, its stop step disposes it). A definition's file
// "alarms/<id>.alarm" is replaced atomically, and a definition stays dirty
// until its file is written; a file that cannot be read is set aside as
// "<name>.bad" with one log line. Ids become file names only when they are
// made of letters, digits, "-", "_" and "." (not first), at most 128
// characters; a second definition with an id already held is refused.
// Requests must arrive decrypted (else -1) and come from an authorised
// sender (else -403 without a reply). Log tag "Alarms".
#pragma once

#include <cstdint>

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/LinkedList.h"

struct ComMessage;
struct StateMachineTask;
struct wComSession;

#define Alarms_SESSION_NAME "STRING(ALARMS)"
#define Alarms_SESSION_TYPE "00000000-0000-0000-0000-000000000000"
constexpr uint64_t Alarms_TICK_MS = 100;
constexpr uint64_t Alarms_SAVE_MS = 5000;
constexpr size_t Alarms_MAX_ID = 128;

struct Alarms {
    wComSession *session;
    StateMachineTask *task;
    LinkedList definitions;  // AlarmDefinition, in load and creation order
    uint8_t savePending;
    uint64_t nextSave;
    uint64_t nextTick;
};

extern Alarms *g_Alarms;

// 0 made; 1 exists; -1 out of memory (or the task cannot be made).
int Alarms_Initialize(void);
void Alarms_Dispose(void);
// 0 walked; -1 the folder does not open.
int Alarms_LoadFromDisk(void);
void Alarms_SaveDirtyDefinitions(void);
AlarmDefinition *Alarms_FindDefinition(const char *id);
// 1 when the id may name a file.
int Alarms_IsValidID(const char *id);
int Alarms_TaskFunc(StateMachineTask *task, uint64_t now);
int Alarms_JSONMessageReceived(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t now);

// For the Alarm block; -1 without a store.
// -2 no document; -3 no string id (or one that cannot name a file); -4 the id
// exists; -5 not built; 0 added.
int Alarms_CreateDefinition(const json_t *document);
// -2 no id; -3 not found; -4 not dynamic; 0 removed (its file stays).
int Alarms_RemoveDefinition(const char *id);
int Alarms_SetState(const char *id, uint8_t state);
// -2 not found; else the definition's result.
int Alarms_Sign(const char *id);
int Alarms_Unsign(const char *id);
int Alarms_Block(const char *id);
int Alarms_Unblock(const char *id);
int Alarms_SetDelay(const char *id, uint32_t ms);
int Alarms_GetStatus(const char *id, uint8_t *alarming, uint8_t *isSigned, uint8_t *blocked, uint32_t *counter);
int Alarms_GetRemainingDelay(const char *id, uint64_t now, uint64_t *remaining);
