// BNSProtocol: the wire protocol between the booking engine and a booking
// system ("BAS"): the request envelope with its HMAC-SHA1 token, the
// response envelope and its status, the booking list of a resource request
// with its cap and heat rules, and the "fetchFrom" grammar of how far back a
// request window starts; with the small validators the engine and the legacy
// reader share.
//
// Schedule layer. Every exchange is one HTTP POST of a compact JSON request
// ("GetCustomerData" or "GetResourceData") answered by one JSON response;
// the transport belongs to the engine. Nothing here keeps state. Log tag
// "BNSProtocol".
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

constexpr const char BNSProtocol_API[] = "1.1.13";
constexpr uint32_t BNSProtocol_MAX_BOOKINGS = 512;
constexpr size_t BNSProtocol_MAX_BODY = 4194304;
constexpr uint64_t BNSProtocol_MAX_EPOCH_S = 32503680000ull;  // 3000-01-01T00:00:00Z

struct Booking {
    char id[37];
    char resource[37];  // in the spelling of the requested resource list
    uint64_t start, end, created;  // epoch ms; created 0 unknown
    int32_t heat;
    char *title;        // at most 256 bytes
    char *signature;    // at most 128 bytes
};

struct BookingList {
    Booking *items;     // none when empty
    uint32_t count;
};

// A new request envelope, or none (bad method, client id or key, time, or
// out of memory). The envelope takes its own reference to the payload.
json_t *BNSProtocol_BuildRequest(const char *method, const char *clientID, const char *clientKey, uint64_t time,
                                 json_t *payload);
// 40 hex digits and a NUL into out (41 bytes). 0; -1 missing argument; -2 a
// key empty or longer than 256 bytes; -3 a message longer than 148 bytes.
int BNSProtocol_Token(const char *clientKey, const char *clientID, const char *method, uint64_t time, char *out);
// 0 with the code, a new message (at most 256 bytes) and a new reference to
// the payload; -1 no text or code output, or out of memory; -2 too long, not
// JSON or not an object; -3 no "status" object; -4 no code 0..9999.
int BNSProtocol_ParseResponse(const char *text, int *code, char **msg, json_t **payload);
int BNSProtocol_IsSuccess(int code);
int32_t BNSProtocol_ControlHeat(int32_t heat);
// 0 (also empty); -1 no list or resources missing; -2 wrong payload types;
// -3 out of memory (the list is empty).
int BNSProtocol_ParseBookings(const json_t *payload, const char *const *resources, uint32_t count, BookingList *list);
// The elements of a booking array into a list (0, or -3 out of memory and
// the list empty), shared by replies (stored 0: epoch seconds, heat with its
// warnings) and the old booking folders' cache (stored 1: epoch ms as
// integers, integer heat clamped silently, any other heat 0); invalid and
// repeated entries and those the cap dropped are counted, not logged.
int BNSProtocol_ReadBookingArray(const json_t *array, const char *const *resources, uint32_t count, uint8_t stored,
                                 BookingList *list, uint32_t *invalid, uint32_t *dropped);
// Epoch ms as a JSON integer up to 3000-01-01: 0; -1 not an integer; -2 out of range.
int BNSProtocol_ReadEpochMs(const json_t *json, uint64_t *ms);
void BNSProtocol_Booking_Dispose(Booking *booking);
void BNSProtocol_BookingList_Dispose(BookingList *list);
// The window start of a "fetchFrom" text at now (ms). 0; -1 invalid (the
// start of "day" is used); -2 no output; -3 local time not available (now).
int BNSProtocol_ParseFetchFrom(const char *text, uint64_t now, uint64_t *from);
// Local midnight of today (1), this week's Monday (2) or the 1st (3), moved
// by days. 0; -1 local time not available; -2 the date cannot be set.
int BNSProtocol_LocalAnchor(int kind, uint64_t now, int64_t dayOffset, uint64_t *out);

int BNSProtocol_IsUUID(const char *text);
// 0 copied; -1 not a text; -2 not 36 characters after trimming; -3 not a uuid.
int BNSProtocol_CopyUUID(const json_t *json, char *out);
int BNSProtocol_EqualsNoCase(const char *a, const char *b);
// 0; -1 missing; -2 negative; -3 a text of 0 or over 11 characters; -4 a
// non-digit; -5 another type; -6 beyond 3000-01-01.
int BNSProtocol_ReadEpochS(const json_t *json, uint64_t *seconds);
// A copy of at most max bytes cut at a character boundary (none counts as
// empty); none when out of memory.
char *BNSProtocol_StrdupBounded(const char *text, size_t max);
