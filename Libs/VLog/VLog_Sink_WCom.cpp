// VLog_Sink_WCom: the cloud log stream, a ring of log lines and the session
// and pump that stream them to one remote viewer.

#include "Libs/VLog/VLog_Sink_WCom.h"

#include "Libs/strlib.h"

#include <cstddef>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "Libs/wCom/wComTrust.h"

namespace {

const char s_Tag[] = "VLogWCom";

#define WCOM_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

constexpr uint32_t kRingSize = VLog_Sink_WCom_RING_SIZE;
constexpr uint32_t kHeader = 3;  // level, length low byte, length high byte
constexpr size_t kLineSize = 1152;
constexpr uint32_t kMaxLength = 65535;

struct Ring {
    uint8_t buffer[kRingSize];
    uint32_t head;           // where the next record is written
    uint32_t tail;           // the oldest record
    uint32_t used;           // bytes held
    uint32_t count;          // records held
    uint32_t firstSequence;  // sequence number of the oldest record
    uint32_t dropped;        // records lost
    uint32_t sendSequence;   // sequence number of the next record to stream
    uint32_t sendOffset;     // its offset in the ring
};

struct Stream {
    wComSession *session;
    StateMachineTask *task;
    uint8_t streaming;
    uint64_t viewerLastSeen;
    ComValue destination;  // source of the last "read" or "load"
    uint8_t encrypted;     // that request came through an encrypted sub-session
    uint64_t nextPump;
    uint32_t sendFailures;
};

Ring s_Ring;
Stream s_Stream;
char s_Line[kLineSize];  // the write path's formatted line
char s_Send[kLineSize];  // the pump's copy of one record

uint8_t At(uint32_t offset)
{
    return s_Ring.buffer[offset % kRingSize];
}

void Put(uint8_t b)
{
    s_Ring.buffer[s_Ring.head] = b;
    s_Ring.head = (s_Ring.head + 1) % kRingSize;
    s_Ring.used++;
}

uint32_t LengthAt(uint32_t offset)
{
    return (uint32_t)At(offset + 1) | ((uint32_t)At(offset + 2) << 8);
}

// The record to send next may have been pushed out: then the stream goes on
// at the oldest record still held.
void ResyncSendCursor(void)
{
    if (s_Ring.sendSequence - s_Ring.firstSequence > s_Ring.count) {
        s_Ring.sendSequence = s_Ring.firstSequence;
        s_Ring.sendOffset = s_Ring.tail;
    }
}

void EmptyRing(void)
{
    s_Ring.firstSequence += s_Ring.count;
    s_Ring.sendSequence = s_Ring.firstSequence;
    s_Ring.head = s_Ring.tail = s_Ring.used = s_Ring.count = 0;
    s_Ring.sendOffset = 0;
}

void DropOldest(void)
{
    uint32_t advance = LengthAt(s_Ring.tail) + kHeader;
    if (advance > s_Ring.used)
        advance = s_Ring.used;
    s_Ring.tail = (s_Ring.tail + advance) % kRingSize;
    s_Ring.used -= advance;
    s_Ring.count--;
    s_Ring.dropped++;
    s_Ring.firstSequence++;
    ResyncSendCursor();
}

void Store(int level, const char *text, uint32_t length)
{
    if (length == 0)
        return;
    if (length > kMaxLength)
        length = kMaxLength;
    while (s_Ring.used + length + kHeader > kRingSize) {
        if (s_Ring.count > 0 && s_Ring.used > 2) {
            DropOldest();
            if (s_Ring.count == 0) {
                // Whatever is left is no whole record.
                EmptyRing();
                break;
            }
        } else {
            EmptyRing();
            break;
        }
    }
    Put((uint8_t)level);
    Put((uint8_t)(length & 0xFF));
    Put((uint8_t)(length >> 8));
    for (uint32_t i = 0; i < length; i++)
        Put((uint8_t)text[i]);
    s_Ring.count++;
}

int EffectiveLevel(void)
{
    const int global = VLog_GetGlobalLevel();
    const int floor = VLog_GetCompileLevel();
    return global > floor ? global : floor;
}

json_t *Status(void)
{
    json_t *status = json_object();
    if (!status)
        return nullptr;
    // The viewer reads the keys in this order.
    const struct {
        const char *key;
        json_t *value;
    } members[] = {
        {"count", json_integer(s_Ring.count)},
        {"dropped", json_integer(s_Ring.dropped)},
        {"first", json_integer(s_Ring.firstSequence)},
        {"next", json_integer((uint32_t)(s_Ring.firstSequence + s_Ring.count))},
        {"streaming", json_boolean(s_Stream.streaming)},
        {"level", json_integer(EffectiveLevel())},
        {"compileLevel", json_integer(VLog_GetCompileLevel())},
    };
    bool failed = false;
    for (const auto &m : members)
        failed |= json_object_set_new(status, m.key, m.value) != 0;  // set_new takes the value also on failure
    if (failed) {
        json_decref(status);
        return nullptr;
    }
    return status;
}

bool MethodIs(const ComMessage *m, const char *name)
{
    return std::strcmp(m->method.value.string, name) == 0;
}

// The level a "level" request asks for: 0 and the level, or -1 when the value
// is no level this firmware can run at.
int RequestedLevel(json_t *value, int *level)
{
    int wanted = -1;
    if (json_is_string(value)) {
        if (VLog_LevelFromString(json_string_value(value), &wanted) != 0)
            return -1;
    } else if (json_is_integer(value)) {
        const json_int_t n = json_integer_value(value);
        if (n < 0 || n > VLOG_OFF)
            return -1;
        wanted = (int)n;
    } else {
        return -1;
    }
    if (wanted < VLog_GetCompileLevel() || wanted > VLOG_FTL)
        return -1;
    *level = wanted;
    return 0;
}

int Reply_Status(json_t **reply)
{
    if (reply)
        *reply = Status();
    return 0;
}

int Reply_Error(json_t **reply, const char *text)
{
    if (reply)
        *reply = json_string(text);
    return -1;
}

// The session's channel and type, handed to the core session.
int Spawn(void)
{
    ComValue channel;
    ComValue_Clear(&channel);
    const ComValue *parsed = ComValue_QuickParse(VLog_Sink_WCom_CHANNEL);
    if (parsed)
        channel = *parsed;
    wComSession *session = nullptr;
    const int r = VeskCore_SpawnSession(&channel, VLog_Sink_WCom_SESSION_TYPE, &session);
    if (r != 0 || !session)
        return r != 0 ? r : -1;
    wComSession_SetJSONHandler(session, nullptr, VLog_Sink_WCom_JSONMessageReceived);
    s_Stream.session = session;
    return 0;
}

void ClearStream(void)
{
    s_Stream.session = nullptr;
    s_Stream.task = nullptr;
    s_Stream.streaming = 0;
    s_Stream.viewerLastSeen = 0;
    ComValue_Clear(&s_Stream.destination);
    s_Stream.encrypted = 0;
    s_Stream.nextPump = 0;
    s_Stream.sendFailures = 0;
}

// The keyed sub-session the viewer opened on the stream session or on one of
// its parents, or none. Lines go through it, so that they cross the cloud as
// encrypted as the request that asked for them.
wComSession *ViewerSubSession(void)
{
    for (wComSession *s = s_Stream.session; s; s = s->parent) {
        for (LinkedListNode *node = s->peerSessions.first; node; node = node->next) {
            auto *sub = (wComSession *)node->item;
            if (!sub->release && sub->encryptionState == wComSession_Encryption_Keyed &&
                ComValue_Compare(&sub->remote, &s_Stream.destination) == 0)
                return sub;
        }
    }
    return nullptr;
}

// One record from the send cursor. Returns 1 sent or given up (go on with the
// next), 0 end this pump step (the same record is tried next time, or it was
// given up after too many refusals).
int PumpOne(void)
{
    const uint32_t sequence = s_Ring.sendSequence;
    const uint32_t offset = s_Ring.sendOffset;
    const int level = At(offset);
    const uint32_t n = LengthAt(offset);
    const uint32_t copy = n < kLineSize - 1 ? n : (uint32_t)(kLineSize - 1);
    for (uint32_t i = 0; i < copy; i++)
        s_Send[i] = (char)At(offset + kHeader + i);
    s_Send[copy] = '\0';
    strMakeValidUtf8(s_Send, copy);

    int result = 1;
    json_t *body = json_object();
    if (!body || json_object_set_new(body, "seq", json_integer(sequence)) != 0 ||
        json_object_set_new(body, "level", json_integer(level)) != 0 ||
        json_object_set_new(body, "line", json_stringn(s_Send, copy)) != 0) {
        json_decref(body);
        s_Ring.dropped++;
    } else {
        wComSession *via = ViewerSubSession();
        if (!via && s_Stream.encrypted) {
            // The viewer's encrypted sub-session has ended: its lines are not
            // sent in the clear instead.
            json_decref(body);
            s_Stream.streaming = 0;
            return 0;
        }
        wComSession *on = via ? via : s_Stream.session;
        ComMessage *message = nullptr;
        int r = wComSession_CreateJSONMessage(on, &s_Stream.destination, ComMessage_Type_UnAck,
                                              "line", body, &message);
        json_decref(body);
        if (r != 0 || !message)
            return 0;
        r = wComSession_SendMessage(on, message, 1000, 1, nullptr, nullptr);
        if (r == 0) {
            s_Stream.sendFailures = 0;
        } else {
            wComSession_DestroyMessage(on, message);
            if (s_Stream.sendFailures + 1 < VLog_Sink_WCom_MAX_SEND_FAILURES) {
                s_Stream.sendFailures++;
                return 0;
            }
            s_Stream.sendFailures = 0;
            s_Ring.dropped++;
            result = 0;
        }
    }
    // Sending may have logged lines that pushed records out; the cursor has
    // then been moved to the oldest record already.
    if (s_Ring.sendSequence == sequence) {
        s_Ring.sendSequence = sequence + 1;
        s_Ring.sendOffset = (offset + kHeader + n) % kRingSize;
    }
    return result;
}

}  // namespace

VLog_Sink g_VLog_Sink_WCom = {
    .name = "wcom",
    .minimumLevel = VLOG_TRC,
    .write = VLog_Sink_WCom_Write,  // stores the line in the ring
    .flush = nullptr,               // nothing to flush: the ring is memory
    .next = nullptr,
};

VLog_Sink_WCom_Hooks g_VLog_Sink_WCom_Hooks = {
    .SaveLevel = nullptr,  // filled by the core
};

// ---- life cycle -------------------------------------------------------------

void VLog_Sink_WCom_Initialize(int minimumLevel)
{
    if (s_Stream.session || s_Stream.task)
        VLog_Sink_WCom_Dispose();
    std::memset(&s_Ring, 0, sizeof s_Ring);
    ClearStream();
    g_VLog_Sink_WCom.minimumLevel = minimumLevel;
    VLog_AddSink(&g_VLog_Sink_WCom);
}

int VLog_Sink_WCom_Start(void)
{
    if (s_Stream.session)
        return 1;
    const int r = Spawn();
    if (r != 0) {
        WCOM_LOG(VLOG_ERR, "VLog_Sink_WCom_Start: VeskCore_SpawnSession failed: %i", r);
        return -1;
    }
    s_Stream.task = StateMachineWorker_CreateTask(nullptr, VLog_Sink_WCom_TaskFunc,
                                                  VLog_Sink_WCom_TASK_NAME, nullptr);
    if (!s_Stream.task) {
        WCOM_LOG(VLOG_ERR, "VLog_Sink_WCom_Start: StateMachineWorker_CreateTask failed");
        VeskCore_UnSpawnSession(s_Stream.session);
        s_Stream.session = nullptr;
        return -2;
    }
    return 0;
}

void VLog_Sink_WCom_Dispose(void)
{
    if (s_Stream.task)
        StateMachineWorker_DeleteTask(s_Stream.task);
    if (s_Stream.session)
        VeskCore_UnSpawnSession(s_Stream.session);
    ClearStream();
}

// ---- the sink -----------------------------------------------------------------

void VLog_Sink_WCom_Write(VLog_Sink *, const VLog_Record *record)
{
    if (!record)
        return;
    if (record->tag || !record->text) {
        const int formatted = VLog_FormatLine(record, s_Line, sizeof s_Line);
        if (formatted <= 0)
            return;
        Store(record->level, s_Line, (uint32_t)formatted);
    } else {
        Store(record->level, record->text, record->length);
    }
}

void VLog_Sink_WCom_Clear(void)
{
    s_Ring.firstSequence += s_Ring.count;
    s_Ring.sendSequence = s_Ring.firstSequence;
    s_Ring.count = 0;
    s_Ring.used = 0;
    s_Ring.tail = s_Ring.head;
    s_Ring.sendOffset = s_Ring.head;
}

uint32_t VLog_Sink_WCom_Count(void)
{
    return s_Ring.count;
}

uint32_t VLog_Sink_WCom_DroppedCount(void)
{
    return s_Ring.dropped;
}

// ---- the session --------------------------------------------------------------

int VLog_Sink_WCom_JSONMessageReceived(void *, ComMessage *message, json_t *body, json_t **reply,
                                       uint64_t now)
{
    if (!message)
        return -1;
    if (!ComMessage_ArrivedDecrypted(message))
        return -1;
    if (message->type != ComMessage_Type_Request)
        return 0;
    if (message->method.type != ComValue_Type_STRING)
        return -1;
    if (wComTrust_AuthorizeMessage(message, 0) != 1)
        return -403;

    s_Stream.viewerLastSeen = now;

    if (MethodIs(message, "read") || MethodIs(message, "load")) {
        s_Stream.destination = message->src;
        s_Stream.encrypted = message->cryptography.AES_Decrypted;
        s_Ring.sendSequence = s_Ring.firstSequence;
        s_Ring.sendOffset = s_Ring.tail;
        s_Stream.streaming = 1;
        return Reply_Status(reply);
    }
    if (MethodIs(message, "clear")) {
        VLog_Sink_WCom_Clear();
        return Reply_Status(reply);
    }
    if (MethodIs(message, "stop")) {
        s_Stream.streaming = 0;
        return Reply_Status(reply);
    }
    if (MethodIs(message, "status"))
        return Reply_Status(reply);
    if (MethodIs(message, "level")) {
        json_t *value = json_is_object(body) ? json_object_get(body, "level") : nullptr;
        if (!value)
            return Reply_Status(reply);
        int level = 0;
        if (RequestedLevel(value, &level) != 0)
            return Reply_Error(reply,
                               "Invalid log level, or below the level this firmware was compiled with");
        if (!g_VLog_Sink_WCom_Hooks.SaveLevel || g_VLog_Sink_WCom_Hooks.SaveLevel(level) != 0)
            return Reply_Error(reply, "Could not save the log level to config.json");
        return Reply_Status(reply);
    }
    return Reply_Error(reply, "Unknown method");
}

int VLog_Sink_WCom_TaskFunc(StateMachineTask *, uint64_t now)
{
    if (!s_Stream.session || !s_Stream.streaming)
        return 0;
    if (now > s_Stream.viewerLastSeen + VLog_Sink_WCom_VIEWER_TIMEOUT_MS) {
        s_Stream.streaming = 0;
        return 0;
    }
    if (now < s_Stream.nextPump)
        return 0;
    s_Stream.nextPump = now + VLog_Sink_WCom_PUMP_PERIOD_MS;
    for (int i = 0; i < VLog_Sink_WCom_PUMP_BATCH; i++) {
        ResyncSendCursor();
        if (s_Ring.sendSequence == s_Ring.firstSequence + s_Ring.count)
            return 0;
        if (PumpOne() == 0)
            return 0;
    }
    return 0;
}
