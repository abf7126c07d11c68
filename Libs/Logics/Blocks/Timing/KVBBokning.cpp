// KVBBokning: the booking shown once a second and the server polled on the
// monotonic clock (the reply is read in KVBBokning_Reply.cpp).
#include "Libs/Logics/Blocks/Timing/KVBBokning.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Blocks/BlockTerminals.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char *kTag = "KVBBokning";
constexpr const char *D = LogicBlock_DEC;
constexpr const char *B = LogicBlock_BOOL;
constexpr const char *S = LogicBlock_STRING;

// Swedish for "No booking", shown as "NextTitle".
constexpr const char kNoBooking[] = "Ingen bokning";
constexpr uint32_t kDefaultPort = 80;
constexpr uint32_t kDefaultInterval = 300;
// Used both when a request could not be started and when the previous one is still under way.
constexpr uint32_t kRetrySeconds = 10;
constexpr uint32_t kFirstPollSeconds = 2;
// A request may take up to 20 seconds. A shorter "UpdateInterval" is therefore possible, and Poll
// has to check for a request still running.
constexpr uint64_t kTimeoutMs = 20000;

using K = Logics_KVBBokning;

const BlockTerminal s_In[] = {
    {D, "SetpHigh", offsetof(K, setpHigh)},       {D, "SetpLow", offsetof(K, setpLow)},
    {D, "SetpClean", offsetof(K, setpClean)},     {D, "Setpoint1", offsetof(K, setpoint[0])},
    {D, "Setpoint2", offsetof(K, setpoint[1])},   {D, "Setpoint3", offsetof(K, setpoint[2])},
    {D, "Setpoint4", offsetof(K, setpoint[3])},   {D, "Setpoint5", offsetof(K, setpoint[4])},
    {D, "SetpMax", offsetof(K, setpMax)},
};
const BlockTerminal s_Out[] = {
    {B, "HasBooking", offsetof(K, hasBooking)},   {B, "Active", offsetof(K, active)},
    {D, "TimeToStart", offsetof(K, timeToStart)}, {D, "TimeToEnd", offsetof(K, timeToEnd)},
    {S, "NextTitle", offsetof(K, nextTitle)},     {D, "NextSetpoint", offsetof(K, nextSetpoint)},
    {S, "InfoText", offsetof(K, infoText)},
};

const char *Text(const wString &s)
{
    // Gives an empty text for a string without a buffer, so callers can compare and print without
    // a null check.
    return s.text ? s.text : "";
}

void SetIfDiffers(wString *s, const char *text)
{
    (void)KVBBokning_SetText(s, text);
}

// A number constant as a whole number (fraction dropped), or the default.
uint32_t WholeConstant(const LogicBlock *block, const char *name, uint32_t fallback)
{
    double v = 0;
    // The test is written as "not within range" so that NaN fails it too. It must come before the
    // cast, which is undefined for values outside 32 bits: 80.9 gives 80, while -1 gives the
    // default.
    if (!LogicBlock_GetConstant_WLDEC(block, name, &v) || !(v >= 0.0 && v < 4294967296.0))
        return fallback;
    return (uint32_t)v;
}

// Fails only when the text cannot be set. A missing constant is no error and leaves the text
// empty.
int TextConstant(const LogicBlock *block, const char *name, wString *s)
{
    const char *text = "";
    (void)LogicBlock_GetConstant_STRING(block, name, &text);
    return wString_Set(s, text) == 0 ? 0 : -1;
}

// The setpoint for a coming booking by the heat code; "SetpHigh" is wired.
double ChooseSetpoint(const K *k)
{
    const double high = LogicBlock_ReadDec(k->setpHigh, 0);
    const int32_t h = k->heat;
    if (h > 0) {
        // A positive heat code is itself the setpoint, capped by "SetpMax" if that is wired: code
        // 25 with a maximum of 22 gives 22.
        float v = (float)h;
        if (k->setpMax && LogicBlock_ReadDec(k->setpMax, 0) < (double)v)
            v = (float)LogicBlock_ReadDec(k->setpMax, 0);
        return (double)v;
    }
    const void *chosen = nullptr;
    // Codes -4 to -8 map to index 0 to 4, so -6 picks index 2, "Setpoint3". A chosen terminal that
    // is not wired leaves a null pointer, and the result then falls back to "SetpHigh".
    switch (h) {
    case -1: chosen = k->setpLow; break;
    case -3: chosen = k->setpClean; break;
    case -4: case -5: case -6: case -7: case -8: chosen = k->setpoint[-4 - h]; break;
    default: break;  // 0, -2 and below -8: "SetpHigh"
    }
    return chosen ? LogicBlock_ReadDec(chosen, 0) : high;
}

// Leaves the setpoint and the info text alone; the caller decides about those.
void ShowNone(K *k)
{
    k->hasBooking = 0;
    k->active = 0;
    k->timeToStart = KVBBokning_NONE;
    k->timeToEnd = KVBBokning_NONE;
    SetIfDiffers(&k->nextTitle, kNoBooking);
}

// The prefix has to come first, since setting it replaces the text of the previous second.
void ShowDuration(K *k, const char *prefix, uint32_t seconds)
{
    (void)wString_Set(&k->infoText, prefix);
    (void)time_PrintFromSeconds(&k->infoText, seconds);
}

void Show(K *k, uint32_t now)
{
    // Either time missing means there is no booking. The setpoint and the info text keep what they
    // last showed.
    if (k->start == KVBBokning_NONE || k->end == KVBBokning_NONE) {
        ShowNone(k);
        return;
    }
    // Both comparisons are strict. For a booking from 1000 to 4600, second 1000 is still "coming"
    // with 0 to wait, 1001 is running with 3599 left, 4600 is running with 0 left and 4601 is
    // over.
    if (k->start < now && k->end < now) {  // over
        ShowNone(k);
        if (k->setpHigh)
            k->nextSetpoint = LogicBlock_ReadDec(k->setpHigh, 0);
        (void)wString_Clear(&k->infoText);
        return;
    }
    k->hasBooking = 1;
    SetIfDiffers(&k->nextTitle, Text(k->title));
    const uint32_t toEnd = k->end - now;
    k->timeToEnd = toEnd;
    // A start in the past with the end also past was dealt with above, so the end is not before
    // now and the unsigned difference has not wrapped.
    if (k->start < now) {  // running
        // The setpoint is not chosen again while a booking runs; it keeps the value it had while
        // the booking was coming.
        k->active = 1;
        k->timeToStart = 0;
        ShowDuration(k, "Avslutas om ", toEnd);
        return;
    }
    // coming
    k->active = 0;
    // The start is not before now in this branch, so the subtraction cannot go below zero.
    k->timeToStart = k->start - now;
    ShowDuration(k, "Bokad om: ", k->start - now);
    if (k->setpHigh)
        k->nextSetpoint = ChooseSetpoint(k);
}

// The request body, {"method":"getNext","uuid":...} without white space; the
// schedule's text is escaped as JSON text.
char *RequestBody(const K *k)
{
    // json_object_set_new takes over the value even when it fails, and refuses a null one.
    // Releasing the object is therefore enough on every path, and a failed string ends in a null
    // result. The caller frees the text with jansson_free_dump.
    json_t *o = json_object();
    if (!o)
        return nullptr;
    char *text = nullptr;
    if (json_object_set_new(o, "method", json_string("getNext")) == 0 &&
        json_object_set_new(o, "uuid", json_string(Text(k->scheduleUuid))) == 0)
        text = json_dumps(o, JSON_COMPACT | JSON_PRESERVE_ORDER);
    json_decref(o);
    return text;
}

void Poll(K *k)
{
    // Polling runs on the monotonic clock, so a change of the system time neither delays a poll
    // nor causes a burst of them.
    const uint32_t t = SystemMonotonic();
    if (t < k->nextPoll)
        return;
    // One request at a time: the record has room for a single request pointer, and Dispose can
    // abort only that one.
    if (k->inFlight) {
        k->nextPoll = t + kRetrySeconds;
        return;
    }
    // Set before anything can fail, so a missing UUID or lack of memory waits a full interval, not
    // one second. Only a request that does not start shortens it: at 1000 with interval 300 the
    // next poll is at 1300, after a failed start at 1010.
    k->nextPoll = t + k->updateInterval;
    if (Text(k->scheduleUuid)[0] == '\0') {
        VLOG(VLOG_WRN, kTag, "Warning! No Schedule-UUID set for Logics_KVBBokning!");
        return;
    }
    wString body;
    char *json = RequestBody(k);
    // The body is initialised first in this chain, even when the JSON text is null, so disposing
    // of it is valid on each path below.
    if (wString_Initialize(&body, 512) != 0 || !json || wString_Set(&body, json) != 0) {
        VLOG(VLOG_WRN, kTag, "Warning! Out of memory. Could not allocate data for POST-string for Logics_KVBBokning_Work!");
        jansson_free_dump(json);
        wString_Dispose(&body);
        return;
    }
    jansson_free_dump(json);
    SimpleHTTPClient_Config config;
    // Clears the settings that are not assigned below, so that none is left undefined.
    std::memset(&config, 0, sizeof config);
    const char *url = Text(k->url);
    // A slash is added only where the constant lacks one: "book" and "/book" both give "/book"
    // after the port.
    snprintf(config.url, sizeof config.url, "http://%s:%u%s%s", Text(k->address), (unsigned)k->port,
             url[0] == '/' ? "" : "/", url);
    // The callback gets this record as its argument, so the request must not outlive it; Dispose
    // aborts a pending one for that reason.
    config.user = k;
    config.onEvent = Logics_KVBBokning_PostStatus;
    config.timeoutMs = kTimeoutMs;
    SimpleHTTPClient *request = nullptr;
    if (SimpleHTTPClient_POSTEx(&config, body.text, body.length, &request) != 0) {
        k->nextPoll = t + kRetrySeconds;
        k->inFlight = 0;
        k->request = nullptr;
    } else {
        k->inFlight = 1;
        k->request = request;
    }
    wString_Dispose(&body);
}

}  // namespace

BLOCK_TERMINALS_SERVE(KVBBokning, s_In, s_Out)

void Logics_KVBBokning_PostStatus(void *instance, int event, SimpleHTTPClient *client)
{
    K *k = static_cast<K *>(instance);
    // Progress leaves the request pending. Every other event, failures included, ends it below, so
    // polling can go on.
    if (!k || event == SimpleHTTPClient_Event_Progress)
        return;
    // The client is done with this event: it must not be aborted any more.
    k->request = nullptr;
    k->inFlight = 0;
    // After a failure the known booking stays on show, and the next attempt comes when Poll is
    // next due.
    if (event != SimpleHTTPClient_Event_Done || !client)
        return;
    // The reply is passed with its length, so its reader need not look for a terminator. Without a
    // buffer it gets an empty text of length 0.
    const char *text = (const char *)Buffer_GetReadPtr(&client->response);
    (void)Logics_KVBBokning_TakeReply(k, text ? text : "", text ? client->response.unread : 0);
}

void Logics_KVBBokning_Work(void *instance, double, int32_t)
{
    K *k = static_cast<K *>(instance);
    // Booking times are compared with the wall clock, while Poll keeps to the monotonic one.
    // Showing comes first, so each pass shows the booking as known before a new request is
    // started.
    Show(k, SystemTime());
    Poll(k);
}

void Logics_KVBBokning_Dispose(void *instance)
{
    K *k = static_cast<K *>(instance);
    if (!k)
        return;
    // A reply still to come must find nothing of this block.
    if (k->request)
        SimpleHTTPClient_Abort(k->request);
    // The pointer is cleared after the abort, and only then are the strings and the record given
    // up that a late callback would use.
    k->request = nullptr;
    wString_Dispose(&k->address);
    wString_Dispose(&k->url);
    wString_Dispose(&k->scheduleUuid);
    wString_Dispose(&k->title);
    wString_Dispose(&k->nextTitle);
    wString_Dispose(&k->infoText);
    WAllocator_Free(k);
}

int Logics_KVBBokning_Initialize(LogicBlock *block, void **instance)
{
    K *k = BLOCK_TERMINALS_NEW(K, KVBBokning);
    if (!k)
        return -1;
    if (wString_Initialize(&k->nextTitle, 16) != 0 || wString_Initialize(&k->infoText, 32) != 0 ||
        wString_Initialize(&k->address, 32) != 0 || wString_Initialize(&k->url, 32) != 0 ||
        wString_Initialize(&k->scheduleUuid, 40) != 0 || wString_Initialize(&k->title, 33) != 0 ||
        TextConstant(block, "Address", &k->address) != 0 || TextConstant(block, "URL", &k->url) != 0 ||
        TextConstant(block, "UUID", &k->scheduleUuid) != 0) {
        // The cleanup is shared with normal disposal, so it also runs on a record whose later
        // strings were never initialised. "instance" is not assigned in that case.
        Logics_KVBBokning_Dispose(k);
        return -1;
    }
    k->port = WholeConstant(block, "Port", kDefaultPort);
    k->updateInterval = WholeConstant(block, "UpdateInterval", kDefaultInterval);
    // With no times known, Show reports no booking until a reply has filled them in.
    k->start = KVBBokning_NONE;
    k->end = KVBBokning_NONE;
    // The first poll comes two seconds after creation, not a whole interval later.
    k->nextPoll = SystemMonotonic() + kFirstPollSeconds;
    // One pass a second keeps the remaining times current; the seconds between polls are counted
    // by "nextPoll".
    block->rateDivisor = 1;
    *instance = k;
    return 0;
}
