// DeviceCalendarIcs: one calendar event file in iCalendar form, read into a
// fixed record and written by the unit for the bookings it stores.
//
// Schedule layer. The reader takes at most 8192 bytes, reads the first
// VEVENT (nested components skipped) with UID, DTSTART, DTEND, DURATION,
// RECURRENCE-ID, SUMMARY, RRULE, EXDATE and the unit's own "X-VESK-HEAT" and
// "X-VESK-SOURCE", and ignores everything else; dates and times become epoch
// milliseconds of the device's zone (Libs/DeviceCalendar/DeviceCalendarRRule.h).
// It makes one working copy of the text and nothing else. The writer works in
// the caller's buffer: escaped values, lines folded at 75 octets on
// character boundaries, CR LF line ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"

constexpr size_t DeviceCalendarIcs_MAX_TEXT = 8192;
constexpr int DeviceCalendarIcs_MAX_EXDATES = 64;
constexpr size_t DeviceCalendarIcs_MAX_SUMMARY = 128;

// How DTSTART was written.
enum {
    DeviceCalendarIcs_Time_Floating = 0,    // local wall time, no "Z", no TZID
    DeviceCalendarIcs_Time_Utc = 1,         // ends in "Z"
    DeviceCalendarIcs_Time_Date = 2,        // VALUE=DATE: an all-day event
    DeviceCalendarIcs_Time_DeviceZone = 3,  // TZID equal to the device's zone name
    DeviceCalendarIcs_Time_OtherZone = 4,   // any other TZID
};

// Remarks on what was read.
enum : uint32_t {
    DeviceCalendarIcs_Flag_ForeignTzid = 1,
    DeviceCalendarIcs_Flag_RuleUnsupported = 2,
    DeviceCalendarIcs_Flag_ExdatesDropped = 4,
    DeviceCalendarIcs_Flag_SummaryCut = 8,
    DeviceCalendarIcs_Flag_RuleTextCut = 16,
    DeviceCalendarIcs_Flag_HeatInvalid = 32,
    DeviceCalendarIcs_Flag_HeatClamped = 64,
    DeviceCalendarIcs_Flag_UidMissing = 128,
};

struct DeviceCalendarEvent {
    char uid[256];
    int64_t start;
    int64_t end;                 // never before start
    uint8_t allDay;
    int32_t startForm;
    char tzid[64];               // DTSTART's TZID, cut at a character boundary
    uint8_t hasRule;             // a non-empty RRULE (never for an override)
    uint8_t ruleValid;
    DeviceCalendarRRule rule;
    char ruleText[256];
    int32_t exdateCount;
    int64_t exdates[DeviceCalendarIcs_MAX_EXDATES];  // ascending
    uint8_t isOverride;          // a readable RECURRENCE-ID
    int64_t recurrenceId;
    int32_t heat;                // -1000 .. 1000
    int32_t fromBas;             // "X-VESK-SOURCE" is "BAS"
    char summary[DeviceCalendarIcs_MAX_SUMMARY + 1];
    uint32_t flags;
};

struct DeviceCalendarIcsProperty {
    const char *name;
    const char *value;
};

struct DeviceCalendarIcsWriteEvent {
    const char *uid;
    int64_t dtstamp;
    int64_t start;
    int64_t end;
    const char *summary;         // none: no SUMMARY line
    int32_t heat;
    uint8_t fromBas;             // 1 writes "X-VESK-SOURCE:BAS"
    const DeviceCalendarIcsProperty *properties;
    uint32_t propertyCount;
};

// Results of the reader.
enum {
    DeviceCalendarIcs_Parse_NoArgument = -1,
    DeviceCalendarIcs_Parse_TooLong = -2,
    DeviceCalendarIcs_Parse_OutOfMemory = -3,
    DeviceCalendarIcs_Parse_NoEvent = -4,
    DeviceCalendarIcs_Parse_NoStart = -5,
    DeviceCalendarIcs_Parse_BadUid = -6,
};

// Reads the first VEVENT of length bytes of text. fallbackUid (may be none)
// stands in for a missing UID; zoneName (none or empty: none) is the device's
// zone name, against which TZIDs are compared. Returns 0; -1 no event record
// (nothing touched) or no text; -2 longer than 8192 bytes; -3 out of memory;
// -4 no complete VEVENT; -5 no readable DTSTART; -6 a UID of 256 bytes or
// more or holding a NUL. The record is all zero whenever the result is not 0.
[[nodiscard]] int DeviceCalendarIcs_Parse(DeviceCalendarEvent *event, const char *text, size_t length,
                                          const char *fallbackUid, const char *zoneName);

// Writes a complete iCalendar text, NUL-terminated; *length (may be none) gets
// its length (0 on failure). Returns 0; -1 invalid event or arguments (nothing
// written); -2 it does not fit (the output is the empty text).
[[nodiscard]] int DeviceCalendarIcs_Write(const DeviceCalendarIcsWriteEvent *event, char *out, size_t capacity,
                                          size_t *length);

// "YYYYMMDDTHHMMSSZ" of epoch ms (buffer of at least 17 bytes).
void DeviceCalendarIcs_FormatUtc(int64_t ms, char *buffer);

// A date (8 characters, or any value with dateFlag) or date-time (15, or 16
// ending in "Z") into epoch ms: UTC with "Z"; with a TZID equal to the zone
// name the zoned conversion; with another TZID (or a TZID and no zone name)
// local wall time and *foreign set; without TZID local wall time. tzid and
// zoneName may be none. Returns 0, or -1 (nothing set).
int DeviceCalendarIcs_ParseStamp(const char *value, size_t length, int dateFlag, const char *tzid, size_t tzidLength,
                                 const char *zoneName, int64_t *out, int *foreign);

// Removes the white space set of iCalendar texts (U+0009..U+000D, U+0020,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000,
// U+FEFF) from both ends of a counted text.
void DeviceCalendarIcs_Trim(const char **text, size_t *length);
// 1 when the text, upper-cased (a-z, and U+0131, U+017F, U+00DF, U+FB00 to
// U+FB06 by their expansions), equals the upper-case keyword; else 0.
int DeviceCalendarIcs_UpperEquals(const char *text, size_t length, const char *keyword);
// The length of a text of n bytes cut to at most max, moved back to the
// start of the UTF-8 character the cut would split.
size_t DeviceCalendarIcs_CutUtf8(const char *text, size_t n, size_t max);
// The same, true as soon as the keyword is used up (a prefix).
int DeviceCalendarIcs_UpperCompare(const char *text, size_t length, const char *keyword, int prefix);
