// VirtualPoint: the two value slots of a point, its connections, and the work
// that pulls, pushes, reports and logs it on the manager's turns.

#include "Libs/VirtualDevice/VirtualPoint.h"

#include <cstdio>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"


namespace {

const char s_Tag[] = "VirtualPoint";

#define POINT_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

void Raise(uint8_t *level, uint8_t to)
{
    if (*level < to)
        *level = to;
}

// The zero value of a type: NONE for codes above 17.
ComValue ZeroOf(uint8_t type)
{
    ComValue v;
    ComValue_Clear(&v);
    if (type < ComValue_Type_Count) {
        v.type = type;
        (void)ComValue_GetSize(&v);
    }
    return v;
}

// A value text of a definition key, NONE when it is missing or does not parse.
ComValue ParseMember(json_t *definition, const char *key)
{
    ComValue v;
    if (ComValue_ParseJSON(definition, key, &v) <= 0)
        ComValue_Clear(&v);
    return v;
}

const char *DeviceUuidText(const VirtualPoint *p)
{
    return p->device ? p->device->id.text : "";
}

// What an offered or pulled value becomes in the received slot: the same
// type is copied, a number offered to a numeric point is converted into the
// point's type. Returns 0 taken; 1 equal to the received value; -1 it does
// not convert. A taken value brings its liveness; an equal live one makes
// the point live.
int TakeValue(VirtualPoint *p, const ComValue *value, uint8_t live)
{
    if (ComValue_Compare(value, &p->received) == 0) {
        p->live = (uint8_t)(p->live | live);
        return 1;
    }
    if (value->type == p->received.type) {
        p->received = *value;
        p->live = live;
        return 0;
    }
    if (ComValue_IsNumber(value) && ComValue_IsNumber(&p->received)) {
        ComValue converted = p->received;
        if (ComValue_SetSmart(&converted, value) != 0)
            return -1;
        p->received = converted;
        p->live = live;
        return 0;
    }
    return -1;
}

// Opens the point's series as its writer; a new series is started at the
// point's interval and type. A point that cannot have it works without.
void AcquireSeries(VirtualPoint *p, json_t *definition, uint64_t interval)
{
    const char *name = jansson_loadString(definition, "name", "");
    char text[512];
    std::snprintf(text, sizeof text, "cdb-%s-%s", DeviceUuidText(p), name);
    uuid_GenerateHash(&p->logUuid, text);
    TimeSeries *series = nullptr;
    int r = TimeSeriesRegistry_Acquire(p->logUuid.text, 1, &series);
    if (r == 1) {
        p->logHeld = 1;
        int c = TimeSeries_Create(series, 0, interval, p->value.type);
        if (c != 0) {
            POINT_LOG(VLOG_ERR, "VirtualPoint: TimeSeries_Create failed: %i", c);
            (void)TimeSeriesRegistry_Release(p->logUuid.text, 1);
            p->logHeld = 0;
            return;
        }
        if (p->unit[0])
            (void)TimeSeries_SetUnit(series, p->unit);
    } else if (r == 0) {
        p->logHeld = 1;
    } else {
        POINT_LOG(VLOG_ERR, "VirtualPoint: TimeSeriesRegistry_Acquire failed: %i", r);
        return;
    }
    p->logSeries = series;
    char description[512];
    if (p->description[0])
        std::snprintf(description, sizeof description, "%s", p->description);
    else
        std::snprintf(description, sizeof description, "VirtualPoint log %s.%s", DeviceUuidText(p), name);
    (void)TimeSeriesMeta_Set(p->logUuid.text, name, description);
}

void ReleaseSeries(VirtualPoint *p)
{
    if (p->logHeld)
        (void)TimeSeriesRegistry_Release(p->logUuid.text, 1);
    p->logHeld = 0;
    p->logSeries = nullptr;
}

void LogWork(VirtualPoint *p, uint64_t now)
{
    if (!p->logSeries)
        return;
    if (p->nextLogTime == 0)
        p->nextLogTime = TimeSeries_GetNextMonTime(p->logSeries, now);
    if (now < p->nextLogTime)
        return;
    uint64_t time = 0;
    int r = TimeSeries_SetValue(p->logSeries, &time, &p->value, 1);
    if (r < 0)
        POINT_LOG(VLOG_ERR, "VirtualPoint: TimeSeries_SetValue failed: %i", r);
    p->nextLogTime = TimeSeries_GetNextMonTime(p->logSeries, now);
}

void FreeTexts(VirtualPoint *p)
{
    WAllocator_Free(p->name);
    WAllocator_Free(p->unit);
    WAllocator_Free(p->description);
    p->name = p->unit = p->description = nullptr;
    for (char *&c : p->connections) {
        WAllocator_Free(c);
        c = nullptr;
    }
}

json_t *ConnectionArray(const VirtualPoint *p)
{
    json_t *array = json_array();
    for (const char *c : p->connections)
        if (c && array)
            json_array_append_new(array, json_string(c));
    return array;
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------

int VirtualPoint_Initialize(VirtualPoint *point, VirtualDevice *device, json_t *definition,
                            const char *seedValue, json_t *seedSettings)
{
    if (!point || !json_is_object(definition)) {
        jansson_free(definition);
        return -3;
    }
    std::memset(point, 0, sizeof *point);
    point->device = device;

    // 1. Settings: a copy of the stored ones, or an empty object.
    point->settings = json_is_object(seedSettings) ? json_deep_copy(seedSettings) : json_object();

    // 2. The value: the stored text, or the definition's.
    ComValue parsed;
    ComValue_Clear(&parsed);
    if (seedValue) {
        if (ComValue_Parse(seedValue, &parsed) <= 0)
            ComValue_Clear(&parsed);
    } else {
        parsed = ParseMember(definition, "value");
    }

    // 3. Direction: 1 or else 0.
    json_t *direction = json_object_get(definition, "direction");
    point->direction = json_is_integer(direction) && json_integer_value(direction) == 1 ? 1 : 0;

    // 4. Texts.
    json_t *name = json_object_get(definition, "name");
    point->name = strdup_(json_is_string(name) ? json_string_value(name) : "No name!");
    point->unit = strdup_(jansson_loadString(definition, "unit", ""));
    point->description = strdup_(jansson_loadString(definition, "description", ""));
    point->mcp = JSON_getBool(definition, "mcp", 0, nullptr) ? 1 : 0;
    if (!point->settings || !point->name || !point->unit || !point->description) {
        jansson_free(point->settings);
        FreeTexts(point);
        std::memset(point, 0, sizeof *point);
        jansson_free(definition);
        return -1;
    }

    // 5. The type; a value of another type is dropped for the zero value.
    json_t *type = json_object_get(definition, "type");
    uint8_t t = 0;
    if (json_is_integer(type) && json_integer_value(type) >= 0 &&
        json_integer_value(type) < ComValue_Type_Count)
        t = (uint8_t)json_integer_value(type);
    point->value = parsed.type == t && t != ComValue_Type_NONE ? parsed : ZeroOf(t);

    // 6. The other slots.
    point->received = point->value;
    point->firstRead = 1;
    point->defaultValue = ParseMember(definition, "default");
    point->pulse = ParseMember(definition, "pulse");
    point->lastOffered = point->pulse;
    uuid_Clear(&point->logUuid);

    // 7. Logging.
    uint64_t interval = JSON_getUInt64(definition, "logInterval", 0, nullptr);
    if (interval != 0)
        AcquireSeries(point, definition, interval);

    // 8. The definition is used up.
    jansson_free(definition);
    return 0;
}

int VirtualPoint_InitializePtr(VirtualDevice *device, json_t *definition, const char *seedValue,
                               json_t *seedSettings, VirtualPoint **out)
{
    if (!out) {
        jansson_free(definition);
        return -1;
    }
    *out = nullptr;
    VirtualPoint *p = (VirtualPoint *)WAllocator_Calloc(sizeof(VirtualPoint));
    if (!p) {
        jansson_free(definition);
        return -1;
    }
    int r = VirtualPoint_Initialize(p, device, definition, seedValue, seedSettings);
    if (r != 0) {
        POINT_LOG(VLOG_ERR, "VirtualPoint_InitializePtr failed with error code: %d", r);
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return 0;
}

void VirtualPoint_Dispose(VirtualPoint *point)
{
    if (!point)
        return;
    ReleaseSeries(point);
    jansson_free(point->settings);
    point->settings = nullptr;
    FreeTexts(point);
    point->connected = 0;
}

void VirtualPoint_DisposePtr(VirtualPoint **holder)
{
    if (!holder || !*holder)
        return;
    VirtualPoint_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- the producer side ----------------------------------------------------------------

int VirtualPoint_SetValue(VirtualPoint *point, const ComValue *value)
{
    if (!point || !value)
        return -1;
    point->live = 1;
    if (ComValue_Compare(value, &point->value) == 0)
        return 1;
    point->value = *value;
    Raise(&point->saveLevel, VirtualDevice_Save_Produced);
    point->pushPending = 1;
    point->reportPending = 1;
    return 0;
}

// ---- the consumer side ----------------------------------------------------------------

int VirtualPoint_ReceivedValue(VirtualPoint *point, const ComValue *value)
{
    return VirtualPoint_OfferValue(point, value, 1);
}

int VirtualPoint_OfferValue(VirtualPoint *point, const ComValue *value, uint8_t live)
{
    if (!point)
        return -1;
    // 1. An input point with connections listens to them alone.
    if (point->direction == 0 && point->connected)
        return 2;

    // 2. A pulse point pulses on the rising edge to its pulse value, or when
    // offered nothing.
    if (point->pulse.type != ComValue_Type_NONE) {
        if (value) {
            const bool isPulse = ComValue_Compare(value, &point->pulse) == 0;
            const bool wasPulse = ComValue_Compare(&point->lastOffered, &point->pulse) == 0;
            point->lastOffered = *value;
            if (!isPulse || wasPulse)
                return 1;
        }
        point->pulseEnd = SystemMonotonicMS(nullptr) + VirtualPoint_PULSE_MS;
        point->received = point->pulse;
        point->live = live;
        return 0;
    }

    // 3. Any other point takes a value of its type, or a number it converts.
    if (!value) {
        POINT_LOG(VLOG_ERR, "VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value");
        return -1;
    }
    int r = TakeValue(point, value, live);
    if (r == 0)
        Raise(&point->saveLevel, VirtualDevice_Save_Received);
    return r;
}

int VirtualPoint_WriteValue(VirtualPoint *point, const ComValue *value)
{
    int r = VirtualPoint_ReceivedValue(point, value);
    if (r == 0)
        Raise(&point->saveLevel, VirtualDevice_Save_Written);
    return r;
}

// ---- the owner's read --------------------------------------------------------------

int VirtualPoint_GetValue(VirtualPoint *point, ComValue *out)
{
    if (!point)
        return -1;
    int r = 1;
    if (point->firstRead || ComValue_Compare(&point->value, &point->received) != 0) {
        point->value = point->received;
        point->pushPending = 1;
        point->reportPending = 1;
        point->firstRead = 0;
        r = 0;
    }
    if (out)
        *out = point->value;
    return r;
}

int VirtualPoint_PeekValue(const VirtualPoint *point, ComValue *out)
{
    if (!point || !out)
        return -1;
    *out = point->value;
    return 0;
}

// ---- connections --------------------------------------------------------------------

int VirtualPoint_IsConnected(const VirtualPoint *point, const char *address)
{
    if (!point)
        return 0;
    for (const char *c : point->connections)
        if (c && (!address || std::strcmp(c, address) == 0))
            return 1;
    return 0;
}

int VirtualPoint_Connect(VirtualPoint *point, const char *address)
{
    if (!point || !address || !address[0])
        return -2;
    if (VirtualPoint_IsConnected(point, address))
        return 1;
    for (char *&slot : point->connections) {
        if (slot)
            continue;
        slot = strdup_(address);
        if (!slot)
            return -3;
        point->connected = 1;
        Raise(&point->saveLevel, VirtualDevice_Save_Connection);
        return 0;
    }
    return -1;
}

int VirtualPoint_Disconnect(VirtualPoint *point, const char *address)
{
    if (!point)
        return -1;
    if (!address)
        return 1;
    int r = 1;
    for (char *&slot : point->connections) {
        if (slot && std::strcmp(slot, address) == 0) {
            WAllocator_Free(slot);
            slot = nullptr;
            r = 0;
            break;
        }
    }
    point->connected = (uint8_t)VirtualPoint_IsConnected(point, nullptr);
    if (r == 0)
        Raise(&point->saveLevel, VirtualDevice_Save_Connection);
    return r;
}

// ---- settings and description -----------------------------------------------------------

int VirtualPoint_SetSettings(VirtualPoint *point, json_t *settings)
{
    if (!point)
        return -1;
    if (settings && !json_is_object(settings))
        return -2;
    json_t *copy = settings ? json_deep_copy(settings) : json_object();
    if (!copy)
        return -3;
    jansson_free(point->settings);
    point->settings = copy;
    Raise(&point->saveLevel, VirtualDevice_Save_Settings);
    return 0;
}

json_t *VirtualPoint_GetSettings(const VirtualPoint *point)
{
    return point ? point->settings : nullptr;
}

json_t *VirtualPoint_GetData(const VirtualPoint *point)
{
    if (!point)
        return nullptr;
    json_t *o = json_object();
    if (!o)
        return nullptr;
    char value[ComValue_StringMax + 64];
    std::snprintf(value, sizeof value, "%s", ComValue_ToString(&point->value));
    strMakeValidUtf8(value, std::strlen(value));
    json_object_set_new(o, "name", json_string(point->name ? point->name : ""));
    json_object_set_new(o, "direction", json_integer(point->direction));
    json_object_set_new(o, "type", json_integer(point->value.type));
    json_object_set_new(o, "isPulse", json_boolean(point->pulse.type != ComValue_Type_NONE));
    json_object_set_new(o, "value", json_string(value));
    json_object_set_new(o, "unit", json_string(point->unit ? point->unit : ""));
    json_object_set_new(o, "description", json_string(point->description ? point->description : ""));
    json_object_set_new(o, "mcp", json_boolean(point->mcp));
    json_object_set_new(o, "settings", point->settings ? json_deep_copy(point->settings) : json_object());
    json_object_set_new(o, "connections", ConnectionArray(point));
    json_object_set_new(o, "logUUID", point->logHeld ? json_string(point->logUuid.text) : json_null());
    return o;
}

// ---- work ------------------------------------------------------------------------------

void VirtualPoint_Work(VirtualPoint *point, uint64_t now)
{
    if (!point)
        return;

    // 1. A running pulse ends 250 ms after it started.
    if (point->pulse.type != ComValue_Type_NONE && point->pulseEnd != 0 && now >= point->pulseEnd) {
        point->pulseEnd = 0;
        point->received = point->defaultValue;
        point->pushPending = 1;
    }

    // 2. The first pull waits one period.
    if (!point->workStarted) {
        point->workStarted = 1;
        point->lastPull = now;
    }

    // 3. Input points read their sources; within one pass the last source
    // that differs wins. A pulled value is taken as an offered one is.
    if (point->direction == 0 && now - point->lastPull >= VirtualPoint_PULL_MS) {
        for (const char *source : point->connections) {
            if (!source)
                continue;
            ComValue fetched;
            ComValue_Clear(&fetched);
            uint8_t live = 1;
            int r = VirtualDevice_ReceivePoint(point, source, &fetched, &live);
            if (r == 0) {
                if (TakeValue(point, &fetched, live) == 0)
                    Raise(&point->saveLevel, VirtualDevice_Save_Received);
            } else if (r != 1 && r != -100) {
                POINT_LOG(VLOG_ERR, "VirtualDevice_ReceivePoint(%s.%s) failed with error code: %d",
                          DeviceUuidText(point), point->name, r);
            }
        }
        point->lastPull = now;
    }

    // 4. Push: a change soon, and an unchanged value now and then (except
    // on pulse points, whose value must not be repeated).
    const bool changed = point->pushPending && now - point->lastPush >= VirtualPoint_PUSH_MIN_MS;
    const bool repeat = point->pulse.type == ComValue_Type_NONE &&
                        now - point->lastPush >= VirtualPoint_PUSH_REPEAT_MS;
    if (changed || repeat) {
        // A pushed value may land on this very point (a connection to
        // itself): push a copy.
        const ComValue value = point->value;
        for (const char *destination : point->connections)
            if (destination)
                (void)VirtualDevice_TransmitPoint(point, destination, &value);
        point->lastPush = now;
        point->pushPending = 0;
    }

    // 5. Cloud report.
    const uint64_t since = now - point->lastReport;
    bool report;
    if (VirtualManager_IsHeartbeatLive(now))
        report = since >= VirtualPoint_REPORT_MIN_MS &&
                 (point->reportPending || since >= VirtualPoint_REPORT_REPEAT_MS);
    else
        report = since >= VirtualPoint_REPORT_IDLE_MS;
    if (report && VirtualDevice_PointUpdate(point, &point->value) == 0) {
        point->reportPending = 0;
        point->lastReport = now;
    }

    // 6. One sample per slot of the series.
    LogWork(point, now);
}
