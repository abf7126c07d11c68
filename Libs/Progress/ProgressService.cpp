// ProgressService: the session "STRING(Progress)" that shows the progress
// table to the app and streams it while the app watches (see Progress.h).
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Progress/Progress.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "Libs/wCom/wComSession.h"

namespace {

// Serves the progress table to one watcher at a time, with all state in s_Stream. An accepted
// request sets who is watching and when it was last heard, and the worker task then pushes
// "update" messages to that destination. Pushes are at least 250 ms apart, an unchanged table is
// repeated after 5000 ms, and streaming ends once more than 30000 ms pass without an accepted
// request. ProgressService_Start spawns the session before creating the task, and
// ProgressService_Dispose takes them down in the reverse order.
constexpr uint64_t kPushGapMs = 250, kQuietPushMs = 5000, kAliveMs = 30000;

struct Stream {
    wComSession *session;
    StateMachineTask *task;
    uint8_t streaming;
    // A later "read" or "load" overwrites this, so the newest watcher replaces the one before.
    ComValue destination;
    uint64_t heard;
    uint64_t nextPush;
    uint32_t pushedGeneration;
    uint64_t lastPush;
};
Stream s_Stream;

int Task(StateMachineTask *, uint64_t now)
{
    return ProgressService_TaskFunc(nullptr, now);
}

}  // namespace

json_t *ProgressService_StatusJSON(void)
{
    json_t *o = Progress_ToJSON();
    json_object_set_new(o, "streaming", json_boolean(s_Stream.streaming));
    json_object_set_new(o, "count", json_integer(Progress_Count()));
    return o;
}

// Nothing in s_Stream changes until the message has passed the decryption, type and authorization
// checks. Messages other than requests are ignored with 0.
int ProgressService_JSONMessageReceived(void *, ComMessage *message, json_t *, json_t **reply, uint64_t now)
{
    if (!message || !ComMessage_ArrivedDecrypted(message))
        return -1;
    if (message->type != ComMessage_Type_Request)
        return 0;
    if (message->method.type != ComValue_Type_STRING)
        return -1;
    if (OwnerTrust_AuthorizeMessage(message, 0) != 1)
        return -403;
    // Set before the method is looked at, so "status" keeps a running stream alive without
    // restarting it.
    s_Stream.heard = now;
    const char *method = message->method.value.string;
    if (std::strcmp(method, "read") == 0 || std::strcmp(method, "load") == 0) {
        ComValue_Assign(&s_Stream.destination, &message->src);
        s_Stream.streaming = 1;
        // One less than the current generation makes the task see a change: at generation 7 this
        // stores 6, and the next run sends the table even if nothing moved.
        s_Stream.pushedGeneration = Progress_Generation() - 1;
        s_Stream.nextPush = now;
    } else if (std::strcmp(method, "stop") == 0) {
        s_Stream.streaming = 0;
    } else if (std::strcmp(method, "status") != 0) {
        if (reply)
            *reply = json_string("Unknown method");
        return -1;
    }
    if (reply)
        *reply = ProgressService_StatusJSON();
    return 0;
}

int ProgressService_TaskFunc(void *, uint64_t now)
{
    // Runs before the streaming test because the table needs its upkeep when nobody watches too.
    Progress_Work(now);
    Stream &st = s_Stream;
    if (!st.session || !st.streaming)
        return 0;
    if (now > st.heard + kAliveMs) {
        st.streaming = 0;
        return 0;
    }
    if (now < st.nextPush)
        return 0;
    // Set before the change test and the send, so a failed push also waits 250 ms before the next
    // try.
    st.nextPush = now + kPushGapMs;
    if (Progress_Generation() == st.pushedGeneration && now < st.lastPush + kQuietPushMs)
        return 0;
    json_t *body = Progress_ToJSON();
    ComMessage *message = nullptr;
    int r = body ? wComSession_CreateJSONMessage(st.session, &st.destination, ComMessage_Type_UnAck, "update", body,
                                                 &message)
                 : -1;
    jansson_free(body);
    if (r != 0 || !message)
        return 0;
    if (wComSession_SendMessage(st.session, message, 1000, 1, nullptr, nullptr) != 0) {
        // Only a message that failed to send is destroyed here. pushedGeneration stays as it was,
        // so a changed table is tried again.
        wComSession_DestroyMessage(st.session, message);
        return 0;
    }
    st.pushedGeneration = Progress_Generation();
    st.lastPush = now;
    return 0;
}

int ProgressService_Start(void)
{
    if (s_Stream.session)
        return 1;
    (void)Progress_InitializeGlobal();
    ComValue name{};
    const int parsed = ComValue_Parse(ProgressService_SESSION_NAME, &name);
    if (parsed < 0)
        VLOG(VLOG_ERR, "ComValue", "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i",
             ProgressService_SESSION_NAME, parsed);
    const int r = VeskCore_SpawnSession(parsed < 0 ? nullptr : &name, ProgressService_SESSION_TYPE, &s_Stream.session);
    if (r != 0 || !s_Stream.session) {
        s_Stream.session = nullptr;
        VLOG(VLOG_ERR, "ProgressService", "ProgressService_Start: VeskCore_SpawnSession failed: %i", r);
        return -1;
    }
    wComSession_SetJSONHandler(s_Stream.session, nullptr, ProgressService_JSONMessageReceived);
    s_Stream.task = StateMachineWorker_CreateTask(&s_Stream, Task, "Progress", nullptr);
    return 0;
}

void ProgressService_Dispose(void)
{
    // The task goes first because it pushes through the session; the handler is detached before
    // the session is unspawned.
    if (s_Stream.task)
        StateMachineWorker_DeleteTask(s_Stream.task);
    if (s_Stream.session) {
        wComSession_SetJSONHandler(s_Stream.session, nullptr, nullptr);
        VeskCore_UnSpawnSession(s_Stream.session);
    }
    std::memset(&s_Stream, 0, sizeof s_Stream);
}
