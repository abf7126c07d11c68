// Progress: what long background work (the catch-up of metrics and
// reports) shows the app. A table of up to 16 running activities, each with
// its module, its task, the item being worked on and two fractions, and a
// generation that changes whenever anything visible changes; and the
// session "STRING(Progress)" (ProgressService.cpp) that answers the app and,
// while it watches, pushes the table to it at most every 250 ms on a change
// and at least every 5 s.
//
// Monitoring layer. Main loop only; nothing is stored. The table's global
// has a dispose for tests. Log tags "Progress" and "ProgressService".
#pragma once

#include <cstdint>

#include <jansson.h>

struct ComMessage;

constexpr int Progress_ENTRIES = 16;
constexpr uint64_t Progress_STALE_MS = 120000;
#define ProgressService_SESSION_NAME "STRING(Progress)"
#define ProgressService_SESSION_TYPE "c6892dcd-2419-48af-8330-159d4a205a4c"

struct ProgressEntry {
    uint32_t id;  // 0 free
    char module[32];
    char task[48];
    char current[48];
    float currentProgress, totalProgress;
    uint64_t started, lastUpdate;
};

struct ProgressTable {
    uint8_t initialised;
    ProgressEntry entries[Progress_ENTRIES];
    uint32_t nextId;
    uint32_t generation;
};

extern ProgressTable g_Progress;

int Progress_InitializeGlobal(void);
void Progress_DisposeGlobal(void);
// The new id, 0 when the table is full.
uint32_t Progress_Begin(const char *module, const char *task);
void Progress_Update(uint32_t id, const char *current, float currentProgress, float totalProgress);
void Progress_SetTask(uint32_t id, const char *task);
void Progress_End(uint32_t *id);
int Progress_IsActive(uint32_t id);
int Progress_Count(void);
const ProgressEntry *Progress_At(int n);
uint32_t Progress_Generation(void);
void Progress_Work(uint64_t now);
json_t *Progress_ToJSON(void);

// ---- the session ----
int ProgressService_Start(void);
void ProgressService_Dispose(void);
json_t *ProgressService_StatusJSON(void);
int ProgressService_JSONMessageReceived(void *context, ComMessage *message, json_t *body, json_t **reply,
                                        uint64_t now);
int ProgressService_TaskFunc(void *task, uint64_t now);
