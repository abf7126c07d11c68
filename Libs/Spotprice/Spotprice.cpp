// Spotprice: the shared day-ahead price module (see Spotprice.h).
#include "Libs/Spotprice/Spotprice.h"

#include <jansson.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/ComValue.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"

#define SP_LOG(level, ...) VLOG(level, "Spotprice", __VA_ARGS__)

// Null until Spotprice_InitializeGlobal makes the module for its first user, and null again after
// the last one leaves. The task functions read it on each run, and Callback compares its own
// module pointer with it.
Spotprice *g_Spotprice = nullptr;

namespace {

constexpr uint64_t kDayMs = 86400000;
// The ring holds 184 days, so a start 182 days before today's midnight leaves room for today and
// tomorrow: 182 + 2 = 184.
constexpr uint64_t kRingBackMs = 15724800000ull;  // 182 days
// Start values for the search in Window. They stay in min and max when a window holds no price, so
// readers must be ready for 9999999 and -9999999.
constexpr float kNoMin = 9999999, kNoMax = -9999999;

const char kUnit[] = "\xC3\xB6re/kWh";

// Looks up the quarter that contains the instant. On false, out keeps what it held, which
// Spotprice_Update uses to keep the last current price.
bool Price(Spotprice *m, uint64_t at, float *out)
{
    if (!m || !m->series)
        return false;
    // The lookup is exact, so the time must first be cut to the quarter: 10:07:30 asks for the
    // price stored at 10:00:00.
    uint64_t t = at - at % Spotprice_QUARTER_MS;
    ComValue v{};
    if (TimeSeries_GetValue(m->series, &t, &v, TimeSeries_Mode_Exact) != 0)
        return false;
    *out = (float)ComValue_ToDouble(&v);
    return true;
}

void SetTime(DateTimeMS *dt, uint64_t ms)
{
    // When the conversion fails the calendar fields become zero but the instant survives, so
    // comparisons by epochMs still work.
    if (DateTimeMS_SetEpoch(dt, ms) != 0) {
        std::memset(dt, 0, sizeof *dt);
        dt->epochMs = ms;
    }
}

// The statistics of [from, to), walked by quarters. Returns the count.
int Window(Spotprice *m, uint64_t from, uint64_t to, SpotpriceStats *stats)
{
    float lo = kNoMin, hi = kNoMax, sum = 0;
    int count = 0;
    // The start is rounded down to a quarter and the end is exclusive. An end of 0, which
    // Spotprice_LocalMidnight gives on failure, makes the loop run zero times and yields an empty
    // window.
    for (uint64_t t = from - from % Spotprice_QUARTER_MS; t < to; t += Spotprice_QUARTER_MS) {
        float v = 0;
        if (!Price(m, t, &v))
            continue;
        sum += v;
        count++;
        // The comparison is strict, so among equal prices the earliest quarter gives minTime, and
        // likewise maxTime below.
        if (v < lo) {
            lo = v;
            SetTime(&stats->minTime, t);
        }
        if (v > hi) {
            hi = v;
            SetTime(&stats->maxTime, t);
        }
    }
    // With no price found, min and max hold their start values, mid is 0 and avg is NAN, while
    // minTime and maxTime keep what the caller had in them. The returned count tells the cases
    // apart.
    stats->min = lo;
    stats->max = hi;
    // Halfway between the extremes, not the mean: prices 20, 20 and 100 give mid 60 but avg about
    // 46.7.
    stats->mid = count ? (hi - lo) * 0.5f + lo : 0;
    stats->avg = count ? sum / (float)count : NAN;
    return count;
}

// Drops the module's handle to a request that has ended, so that Spotprice_DisposeGlobal does not
// abort it later. A cleared backfillClient is also what lets Spotprice_BackfillWork go on to its
// next day.
void Forget(Spotprice *m, SimpleHTTPClient *client)
{
    if (m->backfillClient == client)
        m->backfillClient = nullptr;
    // The loop variable is a reference to the pointer, because the slot itself has to be cleared.
    for (SimpleHTTPClient *&p : m->polls)
        if (p == client)
            p = nullptr;
}

// Shared by polls and backfill: both kinds of reply are stored the same way. A failed request is
// only logged here; it is not sent again from this function.
void Callback(void *user, int event, SimpleHTTPClient *client)
{
    Spotprice *m = static_cast<Spotprice *>(user);
    // Progress events leave the request running, so its handle must stay. The comparison with
    // g_Spotprice ignores an event whose module is no longer the current one.
    if (event == SimpleHTTPClient_Event_Progress || !m || m != g_Spotprice)
        return;
    Forget(m, client);
    if (event == SimpleHTTPClient_Event_Error) {
        SP_LOG(VLOG_ERR, "Spotprice_Callback: Error fetching spotprice! Errorcode: %i", client->errorCode);
        return;
    }
    const uint8_t *body = Buffer_GetReadPtr(&client->response);
    if (body && client->response.unread)
        (void)Spotprice_StoreReply(m, (const char *)body, client->response.unread);
}

// The result is borrowed from the configuration and must not be released with json_decref. It is
// null when the key is missing.
const json_t *Config(const char *key)
{
    return json_object_get(g_VeskCore.config, key);
}

// Lays the ring out anew from today's UTC midnight minus 182 days: every
// stored price is gone.
int Ring(TimeSeries *s, uint64_t now)
{
    // Counted in UTC days, so the start seldom coincides with a local midnight;
    // Spotprice_BackfillWork allows for that when it picks its first day.
    const uint64_t start = now - now % kDayMs - kRingBackMs;
    const int r = TimeSeries_SetCircular(s, Spotprice_RING, start);
    if (r != 0)
        SP_LOG(VLOG_ERR, "TimeSeries_SetCircular: %i", r);
    return r;
}

void Meta(void)
{
    (void)TimeSeriesMeta_Set(Spotprice_SERIES, "Spotpris",
                             "Spotpriser (day-ahead) per kvart i \xC3\xB6re/kWh fr\xC3\xA5n elprisetjustnu.se");
}

}  // namespace

// Clears the time of day first and then moves by calendar days, so callers get the real length of
// a local day from two calls instead of adding 24 hours. Callers must test for 0 before using the
// result as a start.
uint64_t Spotprice_LocalMidnight(uint64_t ms, int64_t days)
{
    DateTimeMS dt;
    if (DateTimeMS_SetEpoch(&dt, ms) != 0 || DateTimeMS_Set(&dt, -1, -1, -1, 0, 0, 0, 0) != 0 ||
        (days && DateTimeMS_AddDays(&dt, days) != 0))
        return 0;
    return dt.epochMs;
}

uint64_t Spotprice_LocalHourStart(uint64_t ms)
{
    DateTimeMS dt;
    if (DateTimeMS_SetEpoch(&dt, ms) != 0)
        return ms - ms % 3600000;
    // Takes away the local minutes instead of rounding the epoch, because some zones are not whole
    // hours from UTC. At UTC+5:30, 10:10 UTC is 15:40 local, so 40 minutes go and the result is
    // 09:30 UTC.
    return ms - ((uint64_t)dt.localTm.tm_min * 60000 + (uint64_t)dt.localTm.tm_sec * 1000 + ms % 1000);
}

int Spotprice_ClockValid(uint64_t *now)
{
    // The time is handed out even when it is out of range, which the warning in Spotprice_Update
    // needs for its text.
    const uint64_t t = SystemTimeMS(nullptr);
    if (now)
        *now = t;
    return t >= 1600000000000ull && t <= 4102444800000ull ? 1 : 0;
}

namespace {

// "area" of the configuration: 4 when missing, 0 when no integer.
json_int_t ConfiguredArea(void)
{
    const json_t *a = Config("area");
    return a ? (json_is_integer(a) ? json_integer_value(a) : 0) : 4;
}

}  // namespace

int32_t Spotprice_Area(const Spotprice *m)
{
    // The stored area wins over the configuration. It is 0 in a new module, so until the first
    // update run the configured area is used directly.
    if (m && m->area >= 1 && m->area <= 4)
        return m->area;
    const json_int_t area = ConfiguredArea();
    return area >= 1 && area <= 4 ? (int32_t)area : 0;
}

// Sets m->series only on success, and each failure after a successful acquire gives the reference
// back. Spotprice_Update can therefore call it again on a later run. Failures: -1 acquire, -2
// create, -3 reopening after a reset, -4 ring layout, -5 no valid clock.
int Spotprice_CreateDatabase(Spotprice *m)
{
    uint64_t now = 0;
    const bool clock = Spotprice_ClockValid(&now) == 1;
    TimeSeries *s = nullptr;
    int r = TimeSeriesRegistry_Acquire(Spotprice_SERIES, 1, &s);
    if (r != 0 && r != 1) {
        SP_LOG(VLOG_ERR, "Failed to initiate CDB. Errorcode: %i", r);
        return -1;
    }
    // A series with another interval cannot be read by quarters, so it is deleted and its
    // reference released before it is acquired anew.
    if (r == 0 && s->header.interval != Spotprice_QUARTER_MS) {
        SP_LOG(VLOG_WRN, "CDB interval mismatch. Expected %llu, got %llu! Resetting database!",
               (unsigned long long)Spotprice_QUARTER_MS, (unsigned long long)s->header.interval);
        (void)TimeSeries_Delete(s);
        (void)TimeSeriesRegistry_Release(Spotprice_SERIES, 1);
        r = TimeSeriesRegistry_Acquire(Spotprice_SERIES, 1, &s);
        // Only 1, an empty series, is acceptable after the deletion. A 0 means the old one was
        // opened again, and that reference must be released too.
        if (r != 1) {
            SP_LOG(VLOG_ERR, "Failed to re-initiate empty CDB. Errorcode: %i", r);
            if (r == 0)
                (void)TimeSeriesRegistry_Release(Spotprice_SERIES, 1);
            return -3;
        }
    }
    if (r == 0) {
        if (s->header.capacity != Spotprice_RING) {
            // The ring's start is computed from the current time, so without a valid clock nothing
            // is laid out. A series whose capacity already fits is accepted without a clock.
            if (!clock) {
                (void)TimeSeriesRegistry_Release(Spotprice_SERIES, 1);
                return -5;
            }
            SP_LOG(VLOG_WRN,
                   "CDB ring mismatch. Expected %llu intervals, got %llu! Reformatting as a %i-day ring (stored "
                   "prices are cleared).",
                   (unsigned long long)Spotprice_RING, (unsigned long long)s->header.capacity, 184);
            if (Ring(s, now) != 0) {
                (void)TimeSeriesRegistry_Release(Spotprice_SERIES, 1);
                return -4;
            }
        }
        Meta();
        m->series = s;
        return 1;
    }
    // The same rule as above for a new series: no layout before the clock is valid.
    if (!clock) {
        (void)TimeSeriesRegistry_Release(Spotprice_SERIES, 1);
        return -5;
    }
    // The start given here is provisional, since Ring sets the real one from the current time just
    // below.
    if ((r = TimeSeries_Create(s, 1761955200000ull, Spotprice_QUARTER_MS, ComValue_Type_FLOAT)) != 0) {
        SP_LOG(VLOG_ERR, "Failed to create CDB on disk. Errorcode: %i", r);
        (void)TimeSeriesRegistry_Release(Spotprice_SERIES, 1);
        return -2;
    }
    if (Ring(s, now) != 0) {
        (void)TimeSeriesRegistry_Release(Spotprice_SERIES, 1);
        return -4;
    }
    (void)TimeSeries_SetUnit(s, kUnit);
    (void)TimeSeries_WriteHeader(s);
    Meta();
    m->series = s;
    return 0;
}

int Spotprice_ParseTime(const char *text, uint64_t *ms)
{
    if (!text || !ms)
        return -1;
    struct tm tm {};
    int used = 0;
    // The %n conversion stores how many characters were read and does not count towards the 6, so
    // used marks where the zone part begins.
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &used) != 6 ||
        tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60 || tm.tm_year < 1970 || tm.tm_year > 2999)
        return -1;
    // The range checks above work on calendar values; struct tm wants years since 1900 and months
    // from 0, so 2025-01 becomes 125 and 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const char *rest = text + used;
    int64_t offset = 0;
    bool utc = false;
    if (*rest == 'Z') {
        utc = true;
        rest++;
    } else if (*rest == '+' || *rest == '-') {
        int h = 0, m = 0, n = 0;
        if (std::sscanf(rest + 1, "%2d:%2d%n", &h, &m, &n) != 2 || h > 23 || m > 59)
            return -1;
        // Seconds that local time is ahead of UTC: "+01:00" gives 3600 and "-05:30" gives -19800.
        offset = (h * 3600 + m * 60) * (*rest == '-' ? -1 : 1);
        utc = true;
        rest += 1 + n;
    }
    // Anything left over makes the text invalid, for example fractional seconds as in
    // "00:00:00.5".
    if (*rest)
        return -1;
    time_t t;
    if (utc) {
        // The fields are read as if they were UTC and the offset is then taken away:
        // 2025-01-15T00:00:00+01:00 becomes 2025-01-14 23:00 UTC.
        t = timegm(&tm) - (time_t)offset;
    } else {
        // A value of -1 lets mktime decide whether daylight saving time applies on that date.
        tm.tm_isdst = -1;
        t = mktime(&tm);
    }
    if (t < 0)
        return -1;
    *ms = (uint64_t)t * 1000;
    return 0;
}

// Stores what it can and skips bad items one by one, so one broken entry does not lose the rest of
// the day. The length is cut at the first NUL because the JSON parser would reject it as trailing
// data. A reply that is no array stores nothing.
int Spotprice_StoreReply(Spotprice *m, const char *body, uint32_t length)
{
    json_error_t e;
    // The client's body buffer ends in a NUL of its own.
    json_t *root = json_loadb(body, strnlen(body, length), 0, &e);
    if (!root) {
        SP_LOG(VLOG_ERR, "Spotprice_Callback: Failed to parse JSON response.");
        return 0;
    }
    int stored = 0;
    for (size_t i = 0; m->series && i < json_array_size(root); i++) {
        const json_t *item = json_array_get(root, i);
        const json_t *price = json_object_get(item, "SEK_per_kWh");
        if (!json_is_number(price))
            continue;
        const char *start = json_string_value(json_object_get(item, "time_start"));
        uint64_t at = 0;
        if (Spotprice_ParseTime(start, &at) != 0) {
            SP_LOG(VLOG_ERR, "Failed to parse time \"%s\"", start ? start : "");
            continue;
        }
        // From kronor to öre: 0.4512 SEK per kWh is stored as 45.12. Negative prices pass
        // unchanged in sign.
        const double v = json_number_value(price) * 100;
        // Written as a negated comparison so that NaN is refused as well as values beyond the
        // float range.
        if (!(std::fabs(v) <= FLT_MAX))
            continue;  // no price a float can hold
        ComValue value{};
        ComValue_SetFloat(&value, (float)v, 1);
        const int r = TimeSeries_SetValue(m->series, &at, &value, 1);
        if (r == 0 || r == 1)
            stored++;
        else if (r != -3)
            SP_LOG(VLOG_ERR, "Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: %i", r);
    }
    json_decref(root);
    // Synced once after the whole reply instead of after each price.
    if (m->series)
        (void)TimeSeries_Sync(m->series);
    return stored;
}

// Builds the address from the day's local calendar date, so day must have its localTm filled in.
// The prices arrive later through Callback; a return of 0 only says that the request was started.
int Spotprice_RequestDay(Spotprice *m, const DateTimeMS *day, uint8_t backfill)
{
    const int32_t area = Spotprice_Area(m);
    if (area == 0) {
        SP_LOG(VLOG_ERR, "Spotprice: Invalid area (%i)", (int)ConfiguredArea());
        return -1;
    }
    const char *server = json_string_value(json_object_get(Config("spotprice"), "server"));
    SimpleHTTPClient_Config http{};
    // For 15 January 2025 in area 3 the path is /api/v1/prices/2025/01-15_SE3.json. An empty
    // server text counts as missing and selects the default.
    std::snprintf(http.url, sizeof http.url, "%s/api/v1/prices/%i/%02d-%02d_SE%i.json",
                  server && *server ? server : Spotprice_DEFAULT_SERVER, day->localTm.tm_year + 1900,
                  day->localTm.tm_mon + 1, day->localTm.tm_mday, (int)area);
    http.user = m;
    http.onEvent = Callback;
    http.timeoutMs = 15000;
    SimpleHTTPClient *client = nullptr;
    if (SimpleHTTPClient_GETEx(&http, &client) != 0 || !client)
        return -2;
    // Every request is kept, so that the module's end can abort it.
    if (backfill) {
        // Overwrites the handle without a check; Spotprice_BackfillWork keeps to one request at a
        // time by waiting while it is set.
        m->backfillClient = client;
    } else {
        SimpleHTTPClient **slot = std::find(m->polls, m->polls + Spotprice_MAX_POLLS, nullptr);
        // With all 4 slots taken, the request in slot 0 is aborted, the other three move down and
        // the new one takes the last slot. The abort must come before the move, which overwrites
        // the pointer.
        if (slot == m->polls + Spotprice_MAX_POLLS) {
            SimpleHTTPClient_Abort(m->polls[0]);
            std::memmove(m->polls, m->polls + 1, sizeof(SimpleHTTPClient *) * (Spotprice_MAX_POLLS - 1));
            slot = m->polls + Spotprice_MAX_POLLS - 1;
        }
        *slot = client;
    }
    return 0;
}

int SpotpriceServer_Poll(Spotprice *m, const DateTimeMS *day)
{
    return m && day ? Spotprice_RequestDay(m, day, 0) : -2;
}

// ---- statistics ------------------------------------------------------------------------------------

void Spotprice_Update(Spotprice *m)
{
    if (!m)
        return;
    // This is the retry for a database that could not be made earlier, for example because the
    // clock was not set. The statistics then wait for the next run.
    if (!m->series) {
        (void)Spotprice_CreateDatabase(m);
        return;
    }
    uint64_t now = 0;
    if (!Spotprice_ClockValid(&now)) {
        SP_LOG(VLOG_WRN, "Spotprice_Update: wall-clock not yet valid (epoch %llu ms); deferring update until time sync",
               (unsigned long long)now);
        return;
    }
    float v = 0;
    // When the present quarter has no price, current keeps its previous value.
    if (Price(m, now, &v))
        m->current = v;
    // Today runs from midnight to midnight and the forward window from the start of this hour to
    // the end of tomorrow: at 14:20 on ordinary days that is 34 hours, or 136 quarters. Quarters
    // without a price, such as tomorrow's before they are fetched, are skipped.
    const uint64_t today = Spotprice_LocalMidnight(now, 0);
    if (!today)
        return;
    (void)Window(m, today, Spotprice_LocalMidnight(now, 1), &m->today);
    (void)Window(m, Spotprice_LocalHourStart(now), Spotprice_LocalMidnight(now, 2), &m->forward);
    DateTimeMS first;
    // The month window ends at now, but the running quarter still counts because it began earlier:
    // at 10:07 the 10:00 price is included.
    if (DateTimeMS_SetEpoch(&first, today) == 0 && DateTimeMS_Set(&first, -1, -1, 1, 0, 0, 0, 0) == 0)
        (void)Window(m, first.epochMs, now, &m->month);
}

// ---- tasks ---------------------------------------------------------------------------------------

namespace {

// Polls today, and tomorrow from 16:15 on; sleeps until the next 16:15.
void PollStep(Spotprice *m, StateMachineTask *task)
{
    uint64_t now = 0;
    if (!Spotprice_ClockValid(&now)) {
        StateMachineWorker_SuspendTask(task, 10000);
        return;
    }
    DateTimeMS today, at;
    if (DateTimeMS_SetEpoch(&today, now) != 0) {
        StateMachineWorker_SuspendTask(task, 10000);
        return;
    }
    (void)SpotpriceServer_Poll(m, &today);
    // Copied from today so that the date stays and only the time of day changes to 16:15 local
    // time.
    at = today;
    (void)DateTimeMS_Set(&at, -1, -1, -1, 16, 15, 0, 0);
    // A start at 09:00 polls today and sleeps until 16:15; that run polls today and tomorrow and
    // sleeps until 16:15 the next day. Without moving the target a day ahead it would already have
    // passed.
    if (now >= at.epochMs) {
        DateTimeMS tomorrow = today;
        if (DateTimeMS_AddDays(&tomorrow, 1) == 0)
            (void)SpotpriceServer_Poll(m, &tomorrow);
        (void)DateTimeMS_AddDays(&at, 1);
    }
    StateMachineWorker_SuspendTaskUntil(task, at.epochMs);
}

}  // namespace

int Spotprice_PollWork(StateMachineTask *task, uint64_t)
{
    if (g_Spotprice)
        PollStep(g_Spotprice, task);
    return 0;
}

int Spotprice_UpdateWork(StateMachineTask *task, uint64_t)
{
    Spotprice *m = g_Spotprice;
    if (!m)
        return 0;
    Spotprice_Update(m);
    uint64_t now = SystemTimeMS(nullptr);
    // Wakes at the next full minute: 12:34:56 gives 12:35:00. Aligning to the minute keeps the
    // current price from lagging behind a quarter's change by most of a minute.
    StateMachineWorker_SuspendTaskUntil(task, now - now % 60000 + 60000);
    const json_int_t area = ConfiguredArea();
    // A new module has area 0, so its first run normally ends up here as well and forces a poll.
    if (area != m->area) {
        const int32_t previous = m->area;
        // Must be set before PollStep, because Spotprice_Area prefers the stored area and the poll
        // would otherwise ask for the old one.
        m->area = (int32_t)area;
        SP_LOG(VLOG_WRN, "Spotprice: Change in area-code detected! Forcing a poll...");
        // A previous area of 0 means no area had been taken over yet, so the stored prices are
        // kept, as after a restart of the program.
        if (previous != 0) {
            // The old area's prices must not stay in the slots the new one
            // leaves empty.
            if (m->series && Spotprice_ClockValid(&now))
                (void)Ring(m->series, now);
            Spotprice_BackfillRestart(m, 1);
        }
        // Called directly rather than by waking the poll task; it also sets that task's next
        // wake-up time.
        PollStep(m, m->pollTask);
    }
    return 0;
}

void Spotprice_BackfillRestart(Spotprice *m, uint8_t restart)
{
    if (!m)
        return;
    // Cursor 0 makes the next run begin at the oldest day. A restart argument of 0 starts a new
    // walk over the gaps but does not cancel a full refetch already asked for.
    m->cursor = 0;
    if (restart)
        m->restart = 1;
    if (m->backfillTask)
        StateMachineWorker_ResumeTask(m->backfillTask);
}

// Walks the local days from the ring's oldest to yesterday and requests the incomplete ones, one
// request at a time. The cursor carries the position between runs, since each run ends by
// suspending the task.
int Spotprice_BackfillWork(StateMachineTask *task, uint64_t)
{
    Spotprice *m = g_Spotprice;
    if (!m)
        return 0;
    if (m->backfillClient) {
        StateMachineWorker_SuspendTask(task, 1000);
        return 0;
    }
    uint64_t now = 0;
    // The time zone matters because the walk is cut into local days; with the wrong zone each day
    // would begin at the wrong quarter.
    if (!m->series || !Spotprice_ClockValid(&now) || !g_VeskCore.timezoneApplied) {
        StateMachineWorker_SuspendTask(task, 10000);
        return 0;
    }
    const uint64_t today = Spotprice_LocalMidnight(now, 0);
    uint64_t first = Spotprice_LocalMidnight(m->series->header.start, 0);
    // A ring that starts at 00:00 UTC begins at 01:00 local time in UTC+1. That first day is only
    // partly inside the ring, so the walk starts at the next local midnight.
    if (first && first < m->series->header.start)
        first = Spotprice_LocalMidnight(m->series->header.start, 1);
    if (!today || !first) {
        StateMachineWorker_SuspendTask(task, 10000);
        return 0;
    }
    // The larger value also covers cursor 0 and a cursor that lies before the ring's present
    // start.
    uint64_t day = std::max(m->cursor, first);
    // At most 8 days are examined per run, about 768 lookups, so that a long stretch of complete
    // days does not hold up the other tasks.
    for (int walked = 0; walked < 8; walked++) {
        // Today is left to the polls. The finished walk resets its state and sleeps until 00:30
        // tomorrow, when the day now running can be checked as a past one.
        if (day >= today) {
            m->cursor = 0;
            m->restart = 0;
            DateTimeMS next;
            if (DateTimeMS_SetEpoch(&next, today) == 0 && DateTimeMS_AddDays(&next, 1) == 0 &&
                DateTimeMS_Set(&next, -1, -1, -1, 0, 30, 0, 0) == 0)
                StateMachineWorker_SuspendTaskUntil(task, next.epochMs);
            else
                StateMachineWorker_SuspendTask(task, 10000);
            return 0;
        }
        const uint64_t nextDay = Spotprice_LocalMidnight(day, 1);
        bool chosen = m->restart != 0;
        if (!chosen) {
            int stored = 0;
            float v;
            for (uint64_t t = day; t < nextDay; t += Spotprice_QUARTER_MS)
                stored += Price(m, t, &v);
            // The shortest local day, when the clocks go forward, has 23 hours or 92 quarters. A
            // fixed limit of 92 accepts it as complete; on a 96-quarter day up to 4 missing prices
            // are tolerated.
            chosen = stored < 92;
        }
        if (chosen) {
            DateTimeMS dt;
            if (DateTimeMS_SetEpoch(&dt, day) == 0)
                (void)Spotprice_RequestDay(m, &dt, 1);
            // Moves on whether or not the request succeeds, so a day the service cannot deliver
            // does not block the walk. It is examined again in the next walk.
            m->cursor = nextDay;
            StateMachineWorker_SuspendTask(task, 5000);
            return 0;
        }
        day = nextDay;
    }
    // All 8 days were complete, so the place is saved and the walk continues after a short pause.
    m->cursor = day;
    StateMachineWorker_SuspendTask(task, 100);
    return 0;
}

// ---- life cycle -------------------------------------------------------------------------------------

int Spotprice_InitializeGlobal(void *user)
{
    if (!user)
        return -1;
    if (!g_Spotprice) {
        auto *m = (Spotprice *)WAllocator_Calloc(sizeof(Spotprice));
        if (!m)
            return -2;
        LinkedList_Initialize(&m->users);
        // Set before the tasks are created, because their work functions find the module through
        // this pointer.
        g_Spotprice = m;
        (void)Spotprice_CreateDatabase(m);
        Spotprice_Update(m);
        m->pollTask = StateMachineWorker_CreateTask(m, Spotprice_PollWork, "Spotprice", "Polling");
        m->updateTask = StateMachineWorker_CreateTask(m, Spotprice_UpdateWork, "Spotprice", "Update");
        m->backfillTask = StateMachineWorker_CreateTask(m, Spotprice_BackfillWork, "Spotprice", "Backfill");
        // The user is entered first so that the normal teardown can remove it, find the list empty
        // and free everything; that function copes with tasks that were not created.
        if (!m->pollTask || !m->updateTask || !m->backfillTask) {
            LinkedList_AddLast(&m->users, user);
            Spotprice_DisposeGlobal(user);
            return -2;
        }
        StateMachineWorker_SuspendTask(m->pollTask, 10000);
        StateMachineWorker_SuspendTask(m->updateTask, 10000);
        StateMachineWorker_SuspendTask(m->backfillTask, 30000);
    }
    return LinkedList_AddLast(&g_Spotprice->users, user) == 0 ? 0 : -2;
}

void Spotprice_DisposeGlobal(void *user)
{
    Spotprice *m = g_Spotprice;
    if (!m || !user)
        return;
    // Users are told apart by pointer alone, so each must pass the same value as when it joined.
    LinkedList_Remove(&m->users, user);
    if (m->users.count > 0)
        return;
    // The tasks go first, so that none of them starts a new request after the aborts below.
    for (StateMachineTask *t : {m->pollTask, m->updateTask, m->backfillTask})
        if (t)
            StateMachineWorker_DeleteTask(t);
    // No late reply may reach the freed module.
    if (m->backfillClient)
        SimpleHTTPClient_Abort(m->backfillClient);
    for (SimpleHTTPClient *p : m->polls)
        if (p)
            SimpleHTTPClient_Abort(p);
    if (m->series)
        (void)TimeSeriesRegistry_Release(Spotprice_SERIES, 1);
    LinkedList_Dispose(&m->users);
    WAllocator_Free(m);
    g_Spotprice = nullptr;
}

// ---- queries ---------------------------------------------------------------------------------------

int SpotpriceServer_GetValue(Spotprice *m, const DateTimeMS *time, float *price)
{
    if (!m || !m->series)
        return -2;
    float v = 0;
    if (!time || !Price(m, time->epochMs, &v))
        return -1;
    // A null price pointer turns the call into a test for whether the quarter has a price.
    if (price)
        *price = v;
    return 0;
}

int SpotpriceServer_Getvalues(Spotprice *m, const DateTimeMS *from, SpotpriceQuarter *quarters, uint32_t count)
{
    if (!m || !m->series || !from || !quarters)
        return -1;
    const uint64_t start = Spotprice_LocalHourStart(from->epochMs);
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t t = start + (uint64_t)i * Spotprice_QUARTER_MS;
        float v = 0;
        const bool present = Price(m, t, &v);
        // A missing quarter gets price 0, which is also a possible real price, so callers must
        // look at the Present flag. Each entry still gets its time: from 14:40 with count 8 the
        // entries run from 14:00 to 15:45.
        quarters[i].price = present ? v : 0;
        SetTime(&quarters[i].start, t);
        quarters[i].flags = present ? SpotpriceQuarter_Present : 0;
    }
    return 0;
}

void SpotpriceServer_Sortvalues(SpotpriceQuarter *quarters, uint32_t count, uint8_t byTime, uint8_t descending)
{
    if (!quarters)
        return;
    std::sort(quarters, quarters + count, [&](const SpotpriceQuarter &a, const SpotpriceQuarter &b) {
        if (byTime)
            return descending ? a.start.epochMs > b.start.epochMs : a.start.epochMs < b.start.epochMs;
        const bool pa = a.flags & SpotpriceQuarter_Present, pb = b.flags & SpotpriceQuarter_Present;
        // Decided before the direction is looked at, so quarters without a price come last in
        // descending order too. In the sort by time they keep their natural place.
        if (pa != pb)
            return pa;  // quarters without a price last
        return descending ? a.price > b.price : a.price < b.price;
    });
}

int SpotpriceServer_GetSpanStats(Spotprice *m, const DateTimeMS *from, const DateTimeMS *to, SpotpriceStats *stats)
{
    if (!m || !m->series || !stats)
        return -1;
    const uint64_t start = from ? from->epochMs : Spotprice_LocalHourStart(SystemTimeMS(nullptr));
    const uint64_t end = to ? to->epochMs : Spotprice_LocalHourStart(start);
    // The statistics are written even when -1 is returned for a window without prices, so stats
    // then holds the values of an empty window.
    return Window(m, start, end, stats) > 0 ? 0 : -1;
}
