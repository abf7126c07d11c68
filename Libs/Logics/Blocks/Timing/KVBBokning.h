// KVBBokning: the booking-server block (type 608). It follows the next
// booking an outside booking server holds for one schedule and picks a
// heating setpoint for it.
//
// Logic layer, over the asynchronous HTTP client. Once a second (rate
// divisor 1) the block shows the kept booking against the wall clock: coming,
// running or over, the seconds until its start and end, its title and a
// Swedish information text; while it is coming, "NextSetpoint" is chosen from
// the setpoint inputs by the heat code the server sent. On the monotonic
// clock it asks the server for the next booking ({"method":"getNext",
// "uuid":...} posted to "http://Address:Port/URL") every "UpdateInterval"
// seconds, the first time 2 s after creation, never with two requests in
// flight. Nothing is stored. A request still running when the block is
// released is aborted, so its reply never reaches the released block. Log
// tag "KVBBokning". The constructor is declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/wString.h"

struct LogicBlock;
struct SimpleHTTPClient;

// "TimeToStart" and "TimeToEnd" without a booking, and a booking time that
// is none.
constexpr uint32_t KVBBokning_NONE = 4294967295u;

struct Logics_KVBBokning {
    LogicBlock *block;
    // inputs (DEC), none while unwired
    void *setpHigh;   // "SetpHigh": heat code 0, -2, below -8, and after a booking
    void *setpLow;    // "SetpLow": -1
    void *setpClean;  // "SetpClean": -3
    void *setpoint[5];  // "Setpoint1" ... "Setpoint5": -4 ... -8
    void *setpMax;    // "SetpMax": upper limit of a positive heat code
    // outputs
    uint8_t hasBooking;   // "HasBooking"
    uint8_t active;       // "Active"
    double timeToStart;   // "TimeToStart"
    double timeToEnd;     // "TimeToEnd"
    wString nextTitle;    // "NextTitle"
    double nextSetpoint;  // "NextSetpoint"
    wString infoText;     // "InfoText"
    // constants
    wString address;          // "Address"
    uint32_t port;            // "Port" (80)
    wString url;              // "URL"
    uint32_t updateInterval;  // "UpdateInterval" (300 s)
    wString scheduleUuid;     // "UUID"
    // kept state
    uint32_t nextPoll;        // monotonic whole seconds
    uint8_t inFlight;
    wString title;            // last title from the server
    uint32_t start;           // seconds since 1970, KVBBokning_NONE for none
    uint32_t end;
    int32_t heat;
    SimpleHTTPClient *request;  // the request in flight, until its event
};

int Logics_KVBBokning_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_KVBBokning_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_KVBBokning_Work(void *instance, double now, int32_t tick);
void Logics_KVBBokning_Dispose(void *instance);

// The reply handler of the request (user: the block's instance): a done
// event's body is taken as the reply, an error ends the request, progress is
// ignored.
void Logics_KVBBokning_PostStatus(void *instance, int event, SimpleHTTPClient *client);

// Takes a reply body of length bytes into the kept booking (what a done event
// does with the body). Returns 0 taken; -1 not JSON (logged); -2 "success"
// missing or unreadable; -3 a server error code (logged); 1 no booking
// ("success" 1).
int Logics_KVBBokning_TakeReply(Logics_KVBBokning *block, const char *text, size_t length);

// Sets the text when it differs. Returns 1 unchanged, else wString_Set's result.
int KVBBokning_SetText(wString *s, const char *text);
