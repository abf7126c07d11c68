// DeviceCalendarState: the control state of a calendar (see DeviceCalendarState.h).
#include "Libs/DeviceCalendar/DeviceCalendarState.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

// Works out which booking controls a device at a given moment, and when that answer changes.
// DeviceCalendar_GetState checks the cached result against the calendar, the zone and the time;
// when it is out of date, Compute runs RunPass over the event files, and Take sorts the
// occurrences into the bookings to report and the chain that sets the end. A new result replaces
// the cached one only when everything succeeded, so after a failure the previous one still serves.
// The cache is not locked here, so calls for one calendar must not overlap. The remaining
// functions cover the online status, the booking hooks and the display colour.
#define CAL_LOG(level, ...) VLOG(level, "DeviceCalendar", __VA_ARGS__)

namespace {

constexpr int64_t kHorizonMs = 34560000000;  // 400 days
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kRetryMs = 10000;
constexpr int64_t kDayMs = 86400000;
// Spans kept per pass. With 64 passes the chain is bounded at 64 x 64 = 4096 occurrences.
constexpr int kChain = 64;
constexpr int kPasses = 64;
// Distinct recurrence ids noted per event. Past 512 an override file is passed over and the
// generated occurrence stands.
constexpr int kRecurrenceIds = 512;

// Hangs on the calendar as stateCache and starts zeroed. revision, files, basGeneration and
// zoneKey form the key of the computed state; keyValid 0 forces a new computation but leaves the
// state itself usable.
struct Cache {
    uint8_t hasState;
    uint64_t revision;
    uint32_t files;
    int32_t basGeneration;
    uint32_t zoneKey;
    uint64_t computedAt;
    uint64_t nextRecompute;
    uint8_t keyValid;
    CalendarControlState state;
    // One block with the texts of all picks. The title pointers in state lead into it, so the two
    // are replaced together.
    char *titles;
    int32_t computations;
    uint8_t warnedValid;
    uint64_t warnedRevision;
    // Set by the first failure and cleared by a success, so a row of failures logs one line.
    uint8_t errorLogged;
};

// Carries its own copy of the title, because the parsed event is overwritten by the next file.
// file and seq only settle the order of equal starts.
struct Pick {
    CalendarControlPick pick;
    char title[DeviceCalendarIcs_MAX_SUMMARY + 1];
    int32_t file;
    int32_t seq;
};

struct Span {
    int64_t first, second;
};

// Working data of one Compute. Kind, picks and nextChange come from the first pass; later passes
// contribute only the chain.
struct Pass {
    DeviceCalendar *calendar = nullptr;
    const char *zone = nullptr;
    int64_t now = 0, horizon = 0;
    bool warn = false;
    bool chainOnly = false;
    int32_t kind = CalendarControl_None;
    int64_t nextStart = 0;
    int64_t bookingEnd = INT64_MIN;
    bool protection = true;
    int64_t nextChange = INT64_MAX;
    Pick picks[DeviceCalendarState_MAX_PICKS];
    int pickCount = 0;
    bool truncated = false;
    Span chain[kChain];
    int chainCount = 0;
    bool overflow = false;
    int64_t chainStart = 0;
    int32_t file = 0;
    int32_t seq = 0;
    DeviceCalendarEvent master, override;
    std::vector<int64_t> rids;
};

void ClearPicks(Pass &p)
{
    p.pickCount = 0;
    p.truncated = false;
    p.bookingEnd = INT64_MIN;
}

bool Before(const Pick &a, const Pick &b)
{
    if (a.pick.start != b.pick.start)
        return a.pick.start < b.pick.start;
    if (a.file != b.file)
        return a.file < b.file;
    return a.seq < b.seq;
}

// Occurrences may arrive in any order of start: the chain and the picks are both kept sorted by
// insertion and cut to their earliest entries.
void Take(Pass &p, const DeviceCalendarOccurrence &o, int32_t fileIndex)
{
    int64_t start = o.start, end = o.end;
    if (o.allDay && start < end) {
        // Rounds to whole days, so 23 hours still count as one: (82800000 + 43200000) / 86400000 =
        // 1. The end then moves to the local midnight that many calendar days on, which makes a
        // one-day booking last 25 hours when the clocks go back.
        const int64_t n = (end - start + 43200000) / kDayMs;
        if (n >= 1) {
            DeviceCalendarLocalParts parts;
            DeviceCalendarRRule_LocalParts(start, &parts);
            const int64_t midnight = DeviceCalendarRRule_LocalInstant(parts.year, parts.month, parts.day + n, 0, 0, 0);
            if (midnight > start)
                end = midnight;
        }
    }
    // Ends are exclusive, so a booking that ends exactly now is over. Heat -2 takes an occurrence
    // out of control altogether.
    if (end <= start || end <= p.now || start >= p.horizon || (o.event && o.event->heat == -2))
        return;
    p.seq++;
    // In the first pass chainStart is now and everything left passes. Later it is the end reached
    // so far, so only spans that can extend the chain use up places.
    if (end > p.chainStart) {
        int at = p.chainCount;
        while (at > 0 && p.chain[at - 1].first > start)
            at--;
        // A full list gives up its latest start for an earlier one. A span behind all 64 is not
        // stored, but the jump still lets it become a pick; overflow tells Compute that something
        // was left out.
        if (p.chainCount == kChain) {
            p.overflow = true;
            if (at == kChain)
                goto chained;
            p.chainCount--;
        }
        std::memmove(p.chain + at + 1, p.chain + at, sizeof(p.chain[0]) * (size_t)(p.chainCount - at));
        p.chain[at] = {start, end};
        p.chainCount++;
    }
chained:
    if (p.chainOnly)
        return;
    // A future start sets nextChange even while a booking runs, but becomes a pick only when none
    // does. A start earlier than the one known discards the picks gathered so far; equal starts
    // are collected together.
    if (start > p.now) {
        p.nextChange = std::min(p.nextChange, start);
        if (p.kind == CalendarControl_Running)
            return;
        if (p.kind == CalendarControl_None || start < p.nextStart) {
            p.kind = CalendarControl_Next;
            p.nextStart = start;
            ClearPicks(p);
        } else if (start != p.nextStart) {
            return;
        }
    } else {
        p.nextChange = std::min(p.nextChange, end);
        if (p.kind != CalendarControl_Running) {
            p.kind = CalendarControl_Running;
            ClearPicks(p);
        }
        // One running booking with heat -1 lifts the protection, even if it finds no place among
        // the picks.
        if (o.event && o.event->heat == -1)
            p.protection = false;
    }
    // Done before the list is cut, so a booking left out of the picks still counts for the end.
    p.bookingEnd = std::max(p.bookingEnd, end);
    Pick pick{};
    pick.pick = {DeviceCalendarState_ControlHeat(o.event ? o.event->heat : 0), o.event ? o.event->heat : 0, start, end,
                 nullptr};
    std::snprintf(pick.title, sizeof pick.title, "%s", o.event ? o.event->summary : "");
    pick.file = fileIndex;
    pick.seq = p.seq;
    int at = p.pickCount;
    while (at > 0 && Before(pick, p.picks[at - 1]))
        at--;
    if (p.pickCount == DeviceCalendarState_MAX_PICKS) {
        p.truncated = true;
        if (at == DeviceCalendarState_MAX_PICKS)
            return;
        p.pickCount--;
    }
    std::memmove(p.picks + at + 1, p.picks + at, sizeof(Pick) * (size_t)(p.pickCount - at));
    p.picks[at] = pick;
    p.pickCount++;
}

int Deliver(void *user, const DeviceCalendarOccurrence *o)
{
    // RunPass has dealt with the overrides before the expansion. The generated occurrence with the
    // same recurrence id must be passed over, or a moved booking would also run at its old time.
    Pass &p = *(Pass *)user;
    if (o->recurring && !o->isOverride && std::binary_search(p.rids.begin(), p.rids.end(), o->recurrenceId))
        return 0;
    Take(p, *o, p.file);
    return 0;
}

// One pass over the calendar's files: 0; -4; -7.
int RunPass(Pass &p)
{
    // A master's overrides sit right behind it, at i + 1 to i + overrides, so each way on from a
    // master adds that count to i. An unusable file is left out; lack of memory or a changed
    // connection ends the pass.
    DeviceCalendar *c = p.calendar;
    p.chainCount = 0;
    p.overflow = false;
    p.seq = 0;
    const int32_t generation = c->basGeneration;
    for (uint32_t i = 0; i < c->indexCount; i++) {
        if (c->index[i].override)
            continue;
        const int32_t overrides = DeviceCalendar_OverrideCount(c, (int32_t)i);
        const std::string name = c->index[i].name;
        const int r = DeviceCalendar_ParseFile(c, (int32_t)i, p.zone, &p.master);
        if (r == DeviceCalendar_OutOfMemory || r == DeviceCalendarIcs_Parse_OutOfMemory)
            return DeviceCalendar_OutOfMemory;
        if (r != 0 || p.master.isOverride) {
            if (p.warn)
                CAL_LOG(VLOG_WRN, "%s: %s skipped for control (%d)", c->id, name.c_str(), r != 0 ? r : -1);
            i += (uint32_t)overrides;
            continue;
        }
        if (p.warn && (p.master.flags & DeviceCalendarIcs_Flag_ForeignTzid))
            CAL_LOG(VLOG_WRN, "%s: %s: TZID \"%s\" is not the device's zone, read as local wall time", c->id,
                    name.c_str(), p.master.tzid);
        if (p.warn && (p.master.flags & DeviceCalendarIcs_Flag_RuleUnsupported))
            CAL_LOG(VLOG_WRN, "%s: %s: RRULE outside the supported subset, only DTSTART controls", c->id, name.c_str());
        if (p.warn && (p.master.flags & DeviceCalendarIcs_Flag_ExdatesDropped))
            CAL_LOG(VLOG_WRN, "%s: %s: more than %d EXDATEs, the earliest are ignored", c->id, name.c_str(),
                    DeviceCalendarIcs_MAX_EXDATES);
        int64_t duration = p.master.end - p.master.start;
        if (duration < 0)
            duration = 0;
        // An all-day occurrence lasts whole local days: 25 hours on the day
        // the clocks go back. The window reaches a day further back, so the
        // occurrence that still runs then is found.
        if (p.master.allDay)
            duration += kDayMs;
        // The earliest start that can still be running: for a two-hour event at 10:00 this is
        // 08:00. The floor of 0 avoids a negative time.
        const int64_t from = duration < p.now ? p.now - duration : 0;
        p.rids.clear();
        if (p.master.hasRule && overrides > 0) {
            // Runs from the last file to the first, so of two overrides for one recurrence id the
            // later in the index wins.
            for (int32_t k = overrides; k >= 1; k--) {
                const int po = DeviceCalendar_ParseFile(c, (int32_t)i + k, p.zone, &p.override);
                if (po == DeviceCalendar_OutOfMemory || po == DeviceCalendarIcs_Parse_OutOfMemory)
                    return DeviceCalendar_OutOfMemory;
                if (po != 0 || !p.override.isOverride || std::strcmp(p.override.uid, p.master.uid) != 0)
                    continue;
                const int64_t rid = p.override.recurrenceId;
                if (std::find(p.rids.begin(), p.rids.end(), rid) != p.rids.end() || p.rids.size() >= kRecurrenceIds)
                    continue;
                // Noted before the checks below, so an override that is excluded or lies outside
                // the window still suppresses the generated occurrence.
                p.rids.push_back(rid);
                if (DeviceCalendarRRule_IsExdate(&p.master, rid))
                    continue;
                const DeviceCalendarEvent &o = p.override;
                if (o.start >= 0 && o.end >= 0 && rid >= 0 && o.start < p.horizon &&
                    std::max(o.end, o.start + 1) > from)
                    Take(p, {o.start, o.end, 1, rid, 1, o.allDay, &o}, (int32_t)i + k);
            }
            // Deliver uses a binary search, so the sort must come before the expansion.
            std::sort(p.rids.begin(), p.rids.end());
        }
        p.file = (int32_t)i;
        const int x = DeviceCalendarRRule_Expand(&p.master, nullptr, 0, from, p.horizon, Deliver, &p);
        if (x == -3)
            return DeviceCalendar_OutOfMemory;
        // SetBas renews basGeneration after it may have removed index entries. Position i could
        // then mean another file, so the pass is given up.
        if (c->basGeneration != generation)
            return DeviceCalendar_Storage;
        i += (uint32_t)overrides;
    }
    return 0;
}

int Compute(DeviceCalendar *c, Cache *cache, int64_t now, const char *zone)
{
    cache->computations++;
    if (DeviceCalendar_FinishJournal(c) != 0)
        return DeviceCalendar_Storage;
    auto *pass = new (std::nothrow) Pass;
    if (!pass)
        return DeviceCalendar_OutOfMemory;
    Pass &p = *pass;
    p.calendar = c;
    p.zone = zone;
    p.now = now;
    p.horizon = now + kHorizonMs;
    p.warn = !cache->warnedValid || cache->warnedRevision != c->revision;
    p.chainStart = now;
    p.rids.reserve(kRecurrenceIds);
    int r = RunPass(p);
    int64_t end = p.bookingEnd;
    if (r == 0 && p.kind != CalendarControl_None) {
        // Extends the end while the next span begins no later than it. Bookings from 9 to 10, 10
        // to 12 and 13 to 14 end at 12: the second touches, the third leaves a gap. If all 64
        // spans joined and others were left out, a new pass gathers the earliest ones that end
        // after the end so far.
        int passes = 1;
        for (;;) {
            bool stopped = false;
            for (int k = 0; k < p.chainCount; k++) {
                if (p.chain[k].first > end) {
                    stopped = true;
                    break;
                }
                end = std::max(end, p.chain[k].second);
            }
            if (stopped || !p.overflow)
                break;
            if (passes >= kPasses) {
                CAL_LOG(VLOG_WRN, "%s: the chain runs through more than %d occurrences; it ends here", c->id,
                        kPasses * kChain);
                break;
            }
            p.chainOnly = true;
            p.chainStart = end;
            passes++;
            r = RunPass(p);
            if (r != 0)
                break;
        }
    }
    if (r == 0) {
        size_t total = 0;
        for (int k = 0; k < p.pickCount; k++)
            total += std::strlen(p.picks[k].title) + 1;
        // Allocated before the cached state is touched, so a failure leaves the state and its
        // titles intact. The one byte for an empty list keeps null meaning failure.
        char *titles = (char *)WAllocator_Alloc(total ? total : 1);
        if (!titles) {
            r = DeviceCalendar_OutOfMemory;
        } else {
            CalendarControlState &s = cache->state;
            DeviceCalendarState_None(&s);
            s.kind = p.kind;
            s.active = p.kind == CalendarControl_Running;
            s.protection = p.kind == CalendarControl_Running ? (p.protection ? 1 : 0) : 1;
            s.start = p.pickCount ? p.picks[0].pick.start : 0;
            s.end = p.kind != CalendarControl_None ? end : 0;
            s.pickCount = p.pickCount;
            s.picksTruncated = p.truncated;
            char *at = titles;
            for (int k = 0; k < p.pickCount; k++) {
                const size_t n = std::strlen(p.picks[k].title) + 1;
                std::memcpy(at, p.picks[k].title, n);
                s.picks[k] = p.picks[k].pick;
                s.picks[k].title = at;
                at += n;
            }
            // States handed out earlier still point into this block, so a caller must not use
            // their titles after a later GetState.
            WAllocator_Free(cache->titles);
            cache->titles = titles;
            // The next start or end, but at most an hour away: at 10:00 a booking at 10:20 gives
            // 10:20, one at 14:00 gives 11:00.
            cache->nextRecompute = (uint64_t)std::min(p.nextChange, now + kHourMs);
            cache->hasState = 1;
            cache->warnedValid = 1;
            cache->warnedRevision = c->revision;
        }
    }
    delete pass;
    return r;
}

uint32_t ZoneKey(const char *zone)
{
    const char *tz = std::getenv("TZ");
    // The line break keeps the two parts apart; without it "A" with "BC" and "AB" with "C" would
    // give the same key.
    std::string text = std::string(tz ? tz : "") + "\n" + (zone ? zone : "");
    return crc32(0, text.data(), (uint32_t)text.size());
}

}  // namespace

void DeviceCalendarState_None(CalendarControlState *state)
{
    if (!state)
        return;
    std::memset(state, 0, sizeof *state);
    state->protection = 1;
}

int32_t DeviceCalendarState_ControlHeat(int32_t heat)
{
    // -3 passes unchanged, -4 becomes 0.
    return heat < -3 ? 0 : heat;
}

void DeviceCalendarState_Invalidate(DeviceCalendar *calendar)
{
    if (calendar && calendar->stateCache)
        ((Cache *)calendar->stateCache)->keyValid = 0;
}

void DeviceCalendarState_FreeCache(DeviceCalendar *calendar)
{
    if (!calendar || !calendar->stateCache)
        return;
    Cache *cache = (Cache *)calendar->stateCache;
    WAllocator_Free(cache->titles);
    WAllocator_Free(cache);
    calendar->stateCache = nullptr;
}

int32_t DeviceCalendarState_Computations(const DeviceCalendar *calendar)
{
    return calendar && calendar->stateCache ? ((const Cache *)calendar->stateCache)->computations : 0;
}

int DeviceCalendar_GetState(DeviceCalendar *c, uint64_t now, uint8_t clockSet, const char *zoneName,
                            CalendarControlState *state)
{
    if (!state)
        return -1;
    DeviceCalendarState_None(state);
    if (!c)
        return -1;
    if (!clockSet)
        return 0;
    int result = 0;
    if (!c->stateCache)
        c->stateCache = WAllocator_Calloc(sizeof(Cache));
    Cache *cache = (Cache *)c->stateCache;
    if (!cache) {
        state->online = (uint8_t)DeviceCalendar_IsOnline(c, now, clockSet);
        return -4;
    }
    const uint32_t zoneKey = ZoneKey(zoneName);
    // The last test catches a clock that was set back; nextRecompute would then lie too far ahead.
    const bool recompute = !cache->keyValid || cache->revision != c->revision || cache->files != c->indexCount ||
                           cache->basGeneration != c->basGeneration || cache->zoneKey != zoneKey ||
                           now >= cache->nextRecompute || now < cache->computedAt;
    if (recompute) {
        const int r = Compute(c, cache, (int64_t)now, zoneName);
        // Taken after Compute, which may have finished a journal, and also when it failed. The key
        // then matches, and the retry time decides when the files are read again.
        cache->revision = c->revision;
        cache->files = c->indexCount;
        cache->basGeneration = c->basGeneration;
        cache->zoneKey = zoneKey;
        cache->keyValid = 1;
        cache->computedAt = now;
        if (r != 0) {
            cache->nextRecompute = now + kRetryMs;
            if (!cache->errorLogged)
                CAL_LOG(VLOG_ERR, "%s: the control state could not be computed (%d), %s kept, retried in %llu s", c->id,
                        r, cache->hasState ? "the previous state" : "no booking", (unsigned long long)(kRetryMs / 1000));
            cache->errorLogged = 1;
            result = -4;
        } else {
            cache->errorLogged = 0;
        }
    }
    if (cache->hasState) {
        *state = cache->state;
        if (state->kind != CalendarControl_None) {
            // The cache holds fixed times, and the remaining ones are worked out at each call:
            // start 5000, end 9000 and now 2000 give 3000 and 7000. A kept state that has run out
            // gives 0, not a negative time.
            state->msToStart = state->active || (int64_t)now >= state->start ? 0 : state->start - (int64_t)now;
            state->msToEnd = (int64_t)now < state->end ? state->end - (int64_t)now : 0;
        }
    }
    state->online = (uint8_t)DeviceCalendar_IsOnline(c, now, clockSet);
    return result;
}

int DeviceCalendar_IsOnline(const DeviceCalendar *c, uint64_t now, uint8_t clockSet)
{
    if (!c || !clockSet)
        return 0;
    if (!c->bas)
        return 1;
    // With a time-out of 60000 and synced at 100000, 159999 is online and 160000 is not. A sync
    // time of 0 or later than now counts as offline.
    return c->synced && c->synced <= now && now - c->synced < c->onlineTimeout ? 1 : 0;
}

int DeviceCalendar_RequestSync(DeviceCalendar *c)
{
    if (!c)
        return -1;
    if (!c->bas)
        return -2;
    if (!g_DeviceCalendar_SyncHook)
        return -3;
    return g_DeviceCalendar_SyncHook(c);
}

int DeviceCalendar_MigrateBlockConstants(DeviceCalendar *c, const char *customer, const char *resources,
                                         int32_t daysAhead)
{
    if (!c)
        return -1;
    // SetBas sets migrated even when it removes a connection, so the block's constants cannot
    // bring one back afterwards.
    if (c->bas || c->migrated || !customer || !*customer || !resources || !*resources)
        return 0;
    if (!g_DeviceCalendar_MigrateHook)
        return -3;
    return g_DeviceCalendar_MigrateHook(c, customer, resources, daysAhead);
}

int DeviceCalendarColor_FromUUID(const char *uuidText, char *out)
{
    if (!out)
        return -1;
    out[0] = 0;
    if (!DeviceCalendar_IsUUID(uuidText))
        return -1;
    const int hue = (int)(std::strtoul(std::string(uuidText, 4).c_str(), nullptr, 16) % 360);
    const int v = 149;
    // Rises from 0 to 149 and falls again over each 120 degrees. A uuid that begins with "0064"
    // has hue 100, so x is 20 * 149 / 60 = 49; sector 1 gives x to red and v to green, which makes
    // "#319500".
    const int x = (60 - std::abs((hue % 120) - 60)) * 149 / 60;
    static const int kSectors[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
    // Each sector names which of (v, x, 0) red, green and blue take.
    const int values[3] = {v, x, 0};
    const int *s = kSectors[hue / 60];
    std::snprintf(out, 8, "#%02x%02x%02x", values[s[0]], values[s[1]], values[s[2]]);
    return 0;
}
