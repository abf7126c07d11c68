// wSchedulesV2: the open week schedules, the task that works them, and the
// session "STRING(wSchedulesV2)" through which the cloud discovers, lists,
// reads, creates, writes and deletes them and lists an item's occurrences.
//
// Schedule layer. One instance, g_wSchedulesV2, made when the first
// week-schedule block works and disposed by the controller after the logic
// engine. A schedule is opened by a block (which holds it until it is
// disposed) or by the session's "create" (open until "delete"); "delete" of
// a schedule a block holds is refused, so the block's schedule stays valid.
// Without a core session (a unit that runs without its cloud entry) the
// schedules still work; only the session is missing.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

struct ComMessage;
struct StateMachineTask;
struct wComSession;

#define wSchedulesV2_SESSION_NAME "STRING(wSchedulesV2)"
#define wSchedulesV2_SESSION_TYPE "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1"

struct wSchedulesV2 {
    LinkedList schedules;       // of wScheduleV2
    StateMachineTask *task;     // "wSchedulesV2"
    wComSession *session;       // none without a core session
};

extern wSchedulesV2 *g_wSchedulesV2;

// ---- life cycle -----------------------------------------------------------------------------

// 1 when g_wSchedulesV2 exists; else 0 made; -1 out of memory; -2 no task;
// -3 the folder "Schedules" cannot be made; -4 the session cannot be spawned
// ("wSchedulesV2_Initialize: VeskCore_SpawnSession failed: %i"). Nothing is
// kept on failure.
[[nodiscard]] int wSchedulesV2_InitializeGlobal(void);
// Closes the session, deletes the task and disposes every schedule (their
// files stay). Safe when there is none.
void wSchedulesV2_DisposeGlobal(void);

// ---- schedules ----------------------------------------------------------------------------------

// 0 found; 1 not.
int wSchedulesV2_GetSchedule(wSchedulesV2 *collection, const char *uuidText, wScheduleV2 **out);
// Opens the schedule of the uuid from its file, or creates it. Returns 0
// opened; 1 open already (returned); -1 failure.
[[nodiscard]] int wSchedulesV2_OpenOrCreate(wSchedulesV2 *collection, const char *uuidText, const char *name,
                                            const char outputs[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1],
                                            wScheduleV2 **out);
// Unlists and disposes the schedule; its files stay.
void wSchedulesV2_RemoveSchedule(wSchedulesV2 *collection, wScheduleV2 *schedule);
// A block lets go of a schedule it opened: the last holder closes it. Nothing
// when the schedule is no longer open in the collection.
void wSchedulesV2_Release(wSchedulesV2 *collection, wScheduleV2 *schedule);

// ---- the session -----------------------------------------------------------------------------------

// The session's handler: -1 for a request that did not arrive decrypted,
// no reply for a method that is not a text or is unknown, -403 and no body
// for a sender the ownership record does not admit at scope 0; else the
// method's code with its reply.
int wSchedulesV2_JSON_Received(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t now);
