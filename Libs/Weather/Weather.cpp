// Weather: the shared forecast module (see Weather.h).
#include "Libs/Weather/Weather.h"

#include <jansson.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Random.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"

// Polls a forecast over HTTP from a worker task and answers lookups from the arrays it fills, all
// held in the one object behind g_Weather. Weather_Work builds the request and hands it to the
// HTTP client, Callback takes the finished reply, Weather_Parse copies it into the fixed arrays,
// and the delay it works out decides when the task runs again. Lookups read only those arrays and
// never start a request. The first Weather_InitializeGlobal creates the object and leaving the
// last user frees it, so the public functions test g_Weather before they read it.
#define WEATHER_LOG(level, ...) VLOG(level, "Weather", __VA_ARGS__)

Weather *g_Weather = nullptr;

// The position is the variable number used by the lookups and the row in current and hourValues,
// and the text is the JSON key Weather_Parse reads. Weather_Query spells the same names out again
// in its own list, so a change here must be made there too.
const char *const Weather_TypeVariable[Weather_VARIABLES] = {
    "temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain", "snowfall",
    "wind_speed_10m", "wind_direction_10m", "visibility", "cloud_cover", "uv_index",
};

namespace {

constexpr const char kProbability[] = "precipitation_probability";
constexpr uint64_t kRetryMs = 60000;
// The wall clock in epoch milliseconds is believed only between September 2020 and the start of
// 2100.
constexpr uint64_t kClockMin = 1600000000000ull, kClockMax = 4102444800000ull;

uint64_t NowSeconds()
{
    return SystemTimeMS(nullptr) / 1000;
}

bool ZoneChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '/' || c == '-';
}

// "timezone/region" when it is a zone name, else "auto".
const char *Zone(const json_t *config)
{
    const char *r = json_string_value(json_object_get(json_object_get(config, "timezone"), "region"));
    const size_t n = r ? std::strlen(r) : 0;
    if (n == 0 || n >= 64)
        return "auto";
    for (size_t i = 0; i < n; i++)
        if (!ZoneChar(r[i]))
            return "auto";
    // The text still belongs to the configuration, so it must be used before the configuration is
    // released.
    return r;
}

double Number(const json_t *config, const char *group, const char *key)
{
    // jansson's getters accept null, so a missing configuration, group or key ends as 0 just like
    // a value that is no number.
    const json_t *v = json_object_get(json_object_get(config, group), key);
    return json_is_number(v) ? json_number_value(v) : 0;
}

// A value in single precision, beyond its range at its largest.
float Single(double d)
{
    // Converting a double outside the float range is undefined, hence the clamp first: 1e300
    // becomes FLT_MAX.
    return d > FLT_MAX ? FLT_MAX : d < -FLT_MAX ? -FLT_MAX : (float)d;
}

// A number, or a text that is one.
bool ReadNumber(const json_t *v, float *out)
{
    if (json_is_number(v)) {
        *out = Single(json_number_value(v));
        return true;
    }
    const char *t = json_string_value(v);
    if (!t || !*t)
        return false;
    char *end = nullptr;
    const double d = std::strtod(t, &end);
    // The whole text must be a number: "12.5" is read, "12.5 C" is refused and leaves *out
    // untouched.
    if (end == t || *end)
        return false;
    *out = Single(d);
    return true;
}

// A time of the reply in epoch seconds, truncated; 0 for anything that is
// no number, not above 0 or beyond the year 33658 (no wrap, no undefined
// conversion).
uint64_t EpochSeconds(const json_t *v)
{
    const double d = json_is_number(v) ? json_number_value(v) : 0;
    return d > 0 && d < 1e12 ? (uint64_t)d : 0;
}

void Retry(uint64_t ms)
{
    if (g_Weather && g_Weather->task)
        StateMachineWorker_SuspendTask(g_Weather->task, ms);
}

void Callback(void *user, int event, SimpleHTTPClient *client)
{
    Weather *w = static_cast<Weather *>(user);
    // Progress leaves the request in flight. The pointer comparison comes before any access
    // through w, so an event for a module that no longer exists is dropped without touching its
    // memory.
    if (event == SimpleHTTPClient_Event_Progress || !w || w != g_Weather)
        return;
    // Cleared for success and failure alike, so that the next Weather_Work may send again and
    // Weather_DisposeGlobal does not abort a finished request.
    w->busy = 0;
    w->client = nullptr;
    if (event == SimpleHTTPClient_Event_Error) {
        WEATHER_LOG(VLOG_ERR, "Weather_Callback: Fetch failed: %s", SimpleHTTPClient_GetErrorString(client));
        w->error = 1;
        Retry(kRetryMs);
        return;
    }
    const uint8_t *body = Buffer_GetReadPtr(&client->response);
    char *text = nullptr;
    if (body && client->response.unread) {
        // The response buffer carries a length but json_loads wants a terminated string, hence the
        // copy with one extra byte.
        text = (char *)WAllocator_Alloc(client->response.unread + 1);
        if (text) {
            std::memcpy(text, body, client->response.unread);
            text[client->response.unread] = 0;
        }
    }
    // Stays at 60 seconds when there is no body or no memory for the copy; otherwise Weather_Parse
    // sets it, on failure too.
    uint64_t next = 60;
    if (!text || Weather_Parse(text, NowSeconds(), &next) != 0)
        w->error = 1;
    WAllocator_Free(text);
    Retry(next * 1000);
}

// Gathers minimum, maximum, sum and count in one pass over the hours that share the local day of
// time. The day number is (time + utcOffset) / 86400: time 1700000000 falls on day 19675 with an
// offset of 3600, but on day 19676 with 7200. Callers make sure that g_Weather exists.
int DayValue(int aggregate, uint64_t time, const float *values, const uint8_t *valid, float *out)
{
    const Weather *w = g_Weather;
    const int64_t day = ((int64_t)time + w->utcOffset) / 86400;
    float lo = 0, hi = 0, sum = 0;
    int count = 0;
    for (int i = 0; i < w->count; i++) {
        // Hours without a value are left out, not counted as 0, so the average divides by the
        // valid hours alone.
        if (!valid[i] || !w->hourTimes[i] || ((int64_t)w->hourTimes[i] + w->utcOffset) / 86400 != day)
            continue;
        const float v = values[i];
        // The first value seeds both extremes; starting from 0 would give a day of frost a maximum
        // of 0.
        lo = count == 0 || v < lo ? v : lo;
        hi = count == 0 || v > hi ? v : hi;
        sum += v;
        count++;
    }
    if (count == 0)
        return -3;
    *out = aggregate == Weather_DayMax ? hi : aggregate == Weather_DayAvg ? sum / (float)count
                                          : aggregate == Weather_DayMin ? lo
                                                                        : sum;
    return 0;
}

// The lookup of one series (a variable, or the probability).
int Lookup(int aggregate, uint64_t time, float current, uint8_t currentValid, const float *values,
           const uint8_t *valid, bool emptyTest, float *out)
{
    const Weather *w = g_Weather;
    const uint64_t now = NowSeconds();
    float v = 0;
    if (aggregate == Weather_Hour) {
        // Time 0, or a time with the same hour index as now, is answered from the current
        // conditions instead of the hourly forecast.
        if (time == 0 || Weather_HourIndex(time) == Weather_HourIndex(now)) {
            if (!currentValid)
                return -3;
            v = current;
        } else {
            const int i = Weather_HourIndex(time);
            if (i < 0)
                return -4;
            if (!valid[i])
                return -3;
            v = values[i];
        }
    } else {
        // With no hours loaded a variable reports -3 here. The probability skips this test, so a
        // given time then ends as -4 below, and time 0 as -3 from DayValue.
        if (emptyTest && w->count == 0)
            return -3;
        // Only an explicit time can be outside the forecast; time 0 stands for now and fails with
        // -3 if its day has no values.
        if (time != 0 && Weather_HourIndex(time) < 0)
            return -4;
        if (DayValue(aggregate, time ? time : now, values, valid, &v) != 0)
            return -3;
    }
    // A caller that only wants the status may pass no out.
    if (out)
        *out = v;
    // A stale value is still delivered; the 1 only warns of its age.
    return Weather_IsFresh() ? 0 : 1;
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------------------------

int Weather_InitializeGlobal(void *user)
{
    if (!user)
        return -1;
    // Only the first user builds the module; later ones just join the list.
    if (!g_Weather) {
        auto *w = (Weather *)WAllocator_Calloc(sizeof(Weather));
        if (!w)
            return -2;
        LinkedList_Initialize(&w->users);
        // Holds until the first accepted reply brings its own interval.
        w->interval = 900;
        w->task = StateMachineWorker_CreateTask(w, Weather_Work, "Weather", "Polling");
        if (!w->task) {
            WAllocator_Free(w);
            return -2;
        }
        // The first poll waits a random time asked for between 30 and 90 seconds, cut to whole
        // seconds before it becomes milliseconds. This spreads the first requests of units that
        // start together.
        StateMachineWorker_SuspendTask(w->task, (uint64_t)getRandomFloat(30.0f, 90.0f) * 1000);
        // Published only once the task exists, so a failed start leaves g_Weather null and a later
        // call can try again.
        g_Weather = w;
    }
    return LinkedList_AddLast(&g_Weather->users, user) == 0 ? 0 : -2;
}

void Weather_DisposeGlobal(void *user)
{
    Weather *w = g_Weather;
    if (!w || !user)
        return;
    LinkedList_Remove(&w->users, user);
    // The module stays as long as another user holds it.
    if (w->users.count > 0)
        return;
    // A reply of a request still in flight must not reach the freed module.
    if (w->client)
        SimpleHTTPClient_Abort(w->client);
    // The task goes before the object it was created with is freed.
    if (w->task)
        StateMachineWorker_DeleteTask(w->task);
    LinkedList_Dispose(&w->users);
    WAllocator_Free(w);
    g_Weather = nullptr;
}

// ---- polling ---------------------------------------------------------------------------------------

int Weather_ConfiguredLocation(double *latitude, double *longitude)
{
    const json_t *config = g_VeskCore.config;
    double lat = Number(config, "location", "lat"), lon = Number(config, "location", "lon");
    if (lat == 0 || lon == 0)
        lat = lon = 0;
    if (latitude)
        *latitude = lat;
    if (longitude)
        *longitude = lon;
    // One coordinate is enough for the answer, because the step above leaves both zero or both
    // non-zero.
    return lat != 0 ? 1 : 0;
}

// Percent-encodes the zone and puts it into the fixed query. "Europe/Berlin" stays as it is, while
// "Etc/GMT+5" becomes "Etc/GMT%2B5", since a bare plus in a query is commonly read as a space.
int Weather_Query(double latitude, double longitude, const char *zone, char *out, size_t size)
{
    char encoded[200];
    size_t n = 0;
    // A round writes up to three characters and a terminator, so the loop ends once n reaches 196
    // and a longer zone is cut. The bytes are read as unsigned because a negative char would print
    // as more than two hex digits.
    for (const unsigned char *p = (const unsigned char *)(zone ? zone : "auto"); *p && n + 4 < sizeof encoded; p++) {
        const bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                           *p == '-' || *p == '_' || *p == '.' || *p == '~' || *p == '/';
        n += plain ? (size_t)std::snprintf(encoded + n, sizeof encoded - n, "%c", *p)
                   : (size_t)std::snprintf(encoded + n, sizeof encoded - n, "%%%02X", *p);
    }
    encoded[n] = 0;
    static const char kList[] = "temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,"
                                "wind_speed_10m,wind_direction_10m,visibility,cloud_cover,uv_index,"
                                "precipitation_probability";
    // The same list serves the current and the hourly part. Three forecast days of 24 hours make
    // 72 values, which fit the 75 slots.
    const int r = std::snprintf(out, size,
                                "/v1/forecast?latitude=%.4f&longitude=%.4f&current=%s&hourly=%s&forecast_days=%i"
                                "&timezone=%s&timeformat=unixtime&wind_speed_unit=ms",
                                latitude, longitude, kList, kList, 3, encoded);
    // snprintf returns the length it needed, so a result of size or more means the query was cut
    // and is refused.
    return r > 0 && (size_t)r < size ? 0 : -1;
}

// One polling step. Once the module exists, each way out suspends the task first, so the delay
// given there is what sets the pace of retries.
int Weather_Work(StateMachineTask *task, uint64_t)
{
    Weather *w = g_Weather;
    if (!w)
        return 0;
    // Only one request runs at a time; look again in five seconds.
    if (w->busy) {
        StateMachineWorker_SuspendTask(task, 5000);
        return 0;
    }
    const uint64_t wall = SystemTimeMS(nullptr);
    if (wall < kClockMin || wall > kClockMax) {
        // A bad clock becomes an error only at the tenth reading in a row, about nine minutes
        // after the first; one good reading starts the count again.
        if (++w->clockFailures >= 10)
            w->error = 1;
        StateMachineWorker_SuspendTask(task, kRetryMs);
        return 0;
    }
    w->clockFailures = 0;
    const json_t *config = g_VeskCore.config;
    if (!config) {
        WEATHER_LOG(VLOG_ERR, "Weather_Work: Failed to read config");
        StateMachineWorker_SuspendTask(task, kRetryMs);
        return 0;
    }
    double latitude, longitude;
    if (!Weather_ConfiguredLocation(&latitude, &longitude)) {
        WEATHER_LOG(VLOG_ERR, "Weather_Work: No valid location (lat/lon) in config");
        w->error = 1;
        StateMachineWorker_SuspendTask(task, kRetryMs);
        return 0;
    }
    const char *server = json_string_value(json_object_get(json_object_get(config, "weather"), "server"));
    char query[700];
    SimpleHTTPClient_Config http{};
    // The order matters: the query is read only after Weather_Query has filled it. A URL that does
    // not fit counts as not built, so a cut address is never requested.
    const bool built = Weather_Query(latitude, longitude, Zone(config), query, sizeof query) == 0 &&
                       std::snprintf(http.url, sizeof http.url, "%s%s", server && *server ? server : Weather_DEFAULT_SERVER,
                                     query) < (int)sizeof http.url;
    http.user = w;
    http.onEvent = Callback;
    http.timeoutMs = 15000;
    SimpleHTTPClient *client = nullptr;
    if (!built || SimpleHTTPClient_GETEx(&http, &client) != 0) {
        WEATHER_LOG(VLOG_ERR, "Weather_Work: SimpleHTTPClient_GET failed");
        w->error = 1;
        StateMachineWorker_SuspendTask(task, kRetryMs);
        return 0;
    }
    // Callback clears both fields again; until then the pointer lets Weather_DisposeGlobal abort
    // the request.
    w->busy = 1;
    w->client = client;
    // Sets a late wake-up while the reply is awaited, 960000 ms for an interval of 900; Callback
    // sets the delay anew when the request ends.
    StateMachineWorker_SuspendTask(task, w->interval * 1000 + kRetryMs);
    return 0;
}

// Makes all its checks before the first write to the module, so a refused reply leaves the
// previous forecast and its times as they were. After that point each slot is written, valid or
// not, and nothing of the old reply remains.
int Weather_Parse(const char *body, uint64_t now, uint64_t *next)
{
    Weather *w = g_Weather;
    *next = 60;
    if (!w)
        return -1;
    json_error_t e;
    json_t *root = json_loads(body, 0, &e);
    // Covers a syntax error as well, as both jansson calls accept null.
    if (!json_is_object(root)) {
        json_decref(root);
        return -1;
    }
    const json_t *current = json_object_get(root, "current"), *hourly = json_object_get(root, "hourly");
    const json_t *currentTime = json_object_get(current, "time"), *times = json_object_get(hourly, "time");
    // Names the first part that fails. A member that is not an array has size 0 and so counts as
    // missing.
    const char *missing = !json_is_object(current) || !json_is_object(hourly) ? "'current'/'hourly'"
                          : EpochSeconds(currentTime) == 0                                     ? "'current/time'"
                          : json_array_size(times) == 0                                       ? "'hourly/time'"
                                                                                              : nullptr;
    if (missing) {
        WEATHER_LOG(VLOG_ERR, "Weather_Parse: Response is missing %s", missing);
        json_decref(root);
        return -2;
    }
    const json_t *intervalJson = json_object_get(current, "interval");
    const double interval = json_is_number(intervalJson) ? json_number_value(intervalJson) : 900;
    // Clamped while still a double, so a negative or huge number never reaches the integer
    // conversion: 30 gives 60 and 7200 gives 3600.
    const uint64_t clamped = interval < 60 ? 60 : interval > 3600 ? 3600 : (uint64_t)interval;
    const size_t count = json_array_size(times) < (size_t)Weather_HOURS ? json_array_size(times) : Weather_HOURS;
    // Runs over all slots, so that hours beyond a shorter reply become 0, which the lookups skip.
    for (size_t i = 0; i < (size_t)Weather_HOURS; i++) {
        const json_t *t = i < count ? json_array_get(times, i) : nullptr;
        w->hourTimes[i] = EpochSeconds(t);
    }
    w->count = (int32_t)count;
    const json_t *offset = json_object_get(root, "utc_offset_seconds");
    // Zones lie within a day of UTC; anything else counts as 0.
    const json_int_t seconds = json_is_integer(offset) ? json_integer_value(offset) : 0;
    w->utcOffset = seconds >= -86400 && seconds <= 86400 ? (int64_t)seconds : 0;
    // The extra last round, v equal to Weather_VARIABLES, handles the probability, which lives in
    // fields of its own.
    for (int v = 0; v <= Weather_VARIABLES; v++) {
        const char *name = v < Weather_VARIABLES ? Weather_TypeVariable[v] : kProbability;
        float *currentValue = v < Weather_VARIABLES ? &w->current[v] : &w->currentPrecipitation;
        uint8_t *currentValid = v < Weather_VARIABLES ? &w->currentValid[v] : &w->currentPrecipitationValid;
        float *values = v < Weather_VARIABLES ? w->hourValues[v] : w->hourPrecipitation;
        uint8_t *valid = v < Weather_VARIABLES ? w->hourValid[v] : w->hourPrecipitationValid;
        *currentValid = ReadNumber(json_object_get(current, name), currentValue) ? 1 : 0;
        const json_t *array = json_object_get(hourly, name);
        for (int i = 0; i < Weather_HOURS; i++) {
            const json_t *x = i < (int)count ? json_array_get(array, (size_t)i) : nullptr;
            // Hourly values must be JSON numbers, whereas ReadNumber also takes current ones from
            // text. A missing or shorter array yields null here and marks the hour invalid.
            valid[i] = json_is_number(x) ? 1 : 0;
            values[i] = valid[i] ? Single(json_number_value(x)) : 0;
        }
    }
    w->currentTime = EpochSeconds(currentTime);
    w->interval = clamped;
    w->error = 0;
    // The objects read above are borrowed from root, so it is released only after the last of them
    // is used.
    json_decref(root);
    // Signed: a stale current time puts the due moment in the past.
    const int64_t due = std::min((int64_t)(w->currentTime + w->interval + 15), (int64_t)(now + 2 * w->interval));
    // With current time 1000, interval 900 and now 1100, due is 1915 and the delay 815 seconds.
    // With now 2000 the delay would be -85 and is raised to 60. The other bound, two intervals
    // from now, limits the wait when the reply's time lies ahead of the clock.
    const int64_t delay = due - (int64_t)now;
    *next = delay > 60 ? (uint64_t)delay : 60;
    return 0;
}

// ---- lookups ---------------------------------------------------------------------------------------

int Weather_HourIndex(uint64_t time)
{
    const Weather *w = g_Weather;
    for (int i = 0; w && i < w->count; i++) {
        const uint64_t t = w->hourTimes[i];
        if (!t)
            continue;
        // An hour lasts until the next start: with starts 7200 and 10800, time 10799 belongs to
        // the first and 10800 to the second. The last hour, or one whose successor is unreadable
        // or not later, lasts 3600 seconds.
        const uint64_t following = i + 1 < w->count ? w->hourTimes[i + 1] : 0;
        const uint64_t end = following > t ? following : t + 3600;
        if (t <= time && time < end)
            return i;
    }
    return -1;
}

int Weather_GetValueAt(int variable, int aggregate, uint64_t time, float *out)
{
    const Weather *w = g_Weather;
    if (!w)
        return -1;
    // Must come before the call below, which uses variable as an array index.
    if (variable < 0 || variable >= Weather_VARIABLES || aggregate < 0 || aggregate > Weather_DaySum)
        return -2;
    return Lookup(aggregate, time, w->current[variable], w->currentValid[variable], w->hourValues[variable],
                  w->hourValid[variable], true, out);
}

int Weather_GetValue(int variable, int aggregate, float *out)
{
    return Weather_GetValueAt(variable, aggregate, 0, out);
}

int Weather_GetProbabilityAt(int aggregate, uint64_t time, float *out)
{
    const Weather *w = g_Weather;
    if (!w)
        return -1;
    if (aggregate < 0 || aggregate > Weather_DaySum)
        return -2;
    // The day's "sum" of a probability is its maximum.
    return Lookup(aggregate == Weather_DaySum ? Weather_DayMax : aggregate, time, w->currentPrecipitation,
                  w->currentPrecipitationValid, w->hourPrecipitation, w->hourPrecipitationValid, false, out);
}

int Weather_GetProbability(int aggregate, float *out)
{
    return Weather_GetProbabilityAt(aggregate, 0, out);
}

uint64_t Weather_GetTime(void)
{
    return g_Weather ? g_Weather->currentTime : 0;
}

uint64_t Weather_GetInterval(void)
{
    return g_Weather ? g_Weather->interval : 900;
}

int Weather_IsFresh(void)
{
    const Weather *w = g_Weather;
    // Age is measured from the reply's own current time, not from its arrival. With an interval of
    // 900 the data count as fresh for 1860 seconds.
    return w && w->currentTime && NowSeconds() <= w->currentTime + 2 * w->interval + 60 ? 1 : 0;
}

int Weather_HasError(void)
{
    // Set by a failed poll and cleared only by the next reply that parses; values already held can
    // still be looked up meanwhile.
    return g_Weather ? g_Weather->error : 0;
}
