// MetricsEngine and MetricsService (see MetricsEngine.h): the metrics kind
// of the monitoring engine, and the service around it.
#include "Libs/Metrics/MetricsEngine.h"

#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#define MS_LOG(...) VLOG(VLOG_ERR, "MetricsService", __VA_ARGS__)

// Set only once registration has succeeded and cleared again by MetricsService_Dispose, so a
// non-null value marks the service as registered. MetricsService_Initialize relies on this to make
// a repeated call harmless.
MetricsService *g_MetricsService = nullptr;

namespace {

// The cast is unchecked: the pointer must be a definition that Load produced.
MetricsDefinition *D(void *d)
{
    return static_cast<MetricsDefinition *>(d);
}

// The result code passes through unchanged. Because d starts as null, *out is written on failure
// too and never keeps a stale pointer.
int Load(json_t *document, void **out)
{
    MetricsDefinition *d = nullptr;
    const int r = MetricsDefinition_InitializePtr(document, &d);
    *out = d;
    return r;
}

// Only the local copy m is handed over by address, so the caller's own pointer is not cleared and
// must not be used afterwards.
void Dispose(void *d)
{
    MetricsDefinition *m = D(d);
    MetricsDefinition_DisposePtr(&m);
}

// "history": the number of values, 100 by default, 0 to 10000.
json_t *Details(void *d, json_t *body)
{
    // The default also covers a missing body and a value of another type: the string "50" still
    // gives 100.
    json_int_t count = 100;
    if (const json_t *h = json_object_get(body, "history"); json_is_integer(h))
        count = json_integer_value(h);
    // Clamping happens in the wide JSON integer type, before the cast to int, so 5000000000
    // becomes 10000 instead of being cut to an unrelated number; -5 becomes 0.
    count = count < 0 ? 0 : (count > 10000 ? 10000 : count);
    return MetricsDefinition_ToDetailsJSON(D(d), (int)count);
}

// A new metric without a start begins with the current slot: no history.
void Created(void *d)
{
    MetricsDefinition *m = D(d);
    if (m->startTime)
        return;
    m->startTime = MetricsDefinition_AlignSlotStart(m, SystemTimeMS(nullptr));
    // The document must change together with the field, since it is what the kind hands out as the
    // metric's JSON.
    json_object_set_new(m->document, "startTime", Monitoring_TimeValue(m->startTime, true));
}

// The index follows the order of the two point entries in g_MetricsKind: 0 is live, any other
// value gives trigger. Returning the address of the field lets the caller replace the pointer as
// well as read it.
VirtualPoint **PointSlot(void *d, int index)
{
    return index == 0 ? &D(d)->livePoint : &D(d)->triggerPoint;
}

}  // namespace

// The initializer is positional, so its order must match MonitoringKind exactly; two swapped
// entries of the same type would still compile. The lambdas only adapt the engine's untyped item
// pointer to the typed definition functions.
const MonitoringKind g_MetricsKind = {
    "MetricsEngine", MetricsEngine_FOLDER, nullptr, "metrics", "Metrics", "metrics-device", "Metrics",
    "Auto-generated Metrics device", "Metric not found", "A metric with this id already exists",
    "Failed to initialize metric", "Failed to save metric file", "Failed to initialize updated metric",
    "Failed to delete metric file", 127, 2,
    {{"metrics/%s/live", 1, ComValue_Type_DOUBLE, "DOUBLE(0.00)", nullptr, true},
     {"metrics/%s/trigger", 0, ComValue_Type_BOOL, "BOOL(False)", "BOOL(True)", false}},
    true, true,
    Load, Dispose,
    [](void *d, uint64_t now, int32_t *budget) { MetricsDefinition_Work(D(d), now, budget); },
    [](void *d) { MetricsDefinition_Sync(D(d)); },
    [](void *d) { return MetricsDefinition_Save(D(d)); },
    [](void *d) { return MetricsDefinition_ToSummaryJSON(D(d)); },
    Details,
    [](void *d) { return D(d)->document; },
    [](void *d) -> const char * { return D(d)->id.text; },
    [](void *d) -> const char * { return D(d)->name; },
    [](void *d) -> const char * { return D(d)->unit; },
    PointSlot,
    [](void *d) { MetricsDefinition_PublishValue(D(d)); },
    Created,
    [](void *d) { return MetricsDefinition_DeleteOutput(D(d)); },
};

void MetricsEngine_DeviceId(char *out)
{
    MonitoringEngine_DeviceId(&g_MetricsKind, out);
}

// The kind is bound here. The later wrappers pass just the engine, so an engine must come from
// this call to behave as a metrics engine.
int MetricsEngine_Initialize(MetricsEngine **out)
{
    return MonitoringEngine_Initialize(&g_MetricsKind, out);
}

void MetricsEngine_Dispose(MetricsEngine *e)
{
    MonitoringEngine_Dispose(e);
}

void MetricsEngine_SyncAll(MetricsEngine *e)
{
    MonitoringEngine_SyncAll(e);
}

void MetricsEngine_Work(MetricsEngine *e, uint64_t now)
{
    MonitoringEngine_Work(e, now);
}

int MetricsEngine_HandleMessage(MetricsEngine *e, ComMessage *message, json_t *body, json_t **reply)
{
    return MonitoringEngine_HandleMessage(e, message, body, reply);
}

int MetricsEngine_EnsurePoint(MetricsEngine *e, MetricsDefinition *d)
{
    return MonitoringEngine_EnsurePoint(e, d);
}

void MetricsEngine_RemovePoint(MetricsEngine *e, MetricsDefinition *d)
{
    MonitoringEngine_RemovePoint(e, d);
}

// ---- the service ------------------------------------------------------------------------------------

int MetricsService_Start(void *context)
{
    auto *s = static_cast<MetricsService *>(context);
    if (!s)
        return -1;
    const int r = MetricsEngine_Initialize(&s->engine);
    // A null engine counts as failure even with result 0. Resetting the pointer keeps
    // MetricsService_Work and MetricsService_Received from using a half-built engine.
    if (r != 0 || !s->engine) {
        MS_LOG("MetricsService: MetricsEngine_Initialize failed: %i", r);
        s->engine = nullptr;
        return -2;
    }
    return 0;
}

int MetricsService_Stop(void *context)
{
    auto *s = static_cast<MetricsService *>(context);
    if (!s)
        return -1;
    // Syncing has to come before disposal, which ends the engine's life. Clearing the pointer then
    // tells MetricsService_Dispose that nothing is left to release.
    MetricsEngine_SyncAll(s->engine);
    MetricsEngine_Dispose(s->engine);
    s->engine = nullptr;
    return 0;
}

// Without an engine, before start or after stop, the call does nothing and still reports 0.
int MetricsService_Work(void *context, uint64_t now)
{
    auto *s = static_cast<MetricsService *>(context);
    if (s && s->engine)
        MetricsEngine_Work(s->engine, now);
    return 0;
}

int MetricsService_Received(void *context, ComMessage *message, json_t *body, json_t **reply)
{
    auto *s = static_cast<MetricsService *>(context);
    if (!s || !s->engine)
        return -1;
    return MetricsEngine_HandleMessage(s->engine, message, body, reply);
}

namespace {

// Adapts the handler to the service's callback signature by dropping the last argument.
int Received(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    return MetricsService_Received(context, message, body, reply);
}

}  // namespace

int MetricsService_Initialize(void)
{
    if (g_MetricsService)
        return 0;
    // The zeroed block matters: engine and service are tested for null before anything else may
    // have set them.
    auto *s = static_cast<MetricsService *>(WAllocator_Calloc(sizeof(MetricsService)));
    if (!s)
        return -1;
    const int r = Services_Register(MetricsService_UUID, "Metrics", "0000000", 0, &s->service);
    if (r != 0 || !s->service) {
        MS_LOG("MetricsService: Services_Register failed: %i", r);
        WAllocator_Free(s);
        return -2;
    }
    s->service->context = s;
    s->service->start = MetricsService_Start;
    s->service->stop = MetricsService_Stop;
    s->service->work = MetricsService_Work;
    s->service->received = Received;
    g_MetricsService = s;
    return 0;
}

void MetricsService_Dispose(void)
{
    MetricsService *s = g_MetricsService;
    if (!s)
        return;
    // The lookup by UUID comes first, so a service the registry no longer holds is not
    // unregistered again. Unregistering must precede freeing s, which is the callbacks' context.
    if (s->service && Services_Get(MetricsService_UUID, nullptr) == 0)
        (void)Services_Unregister(s->service);  // stops it
    // Reached with an engine only if stopping did not already run MetricsService_Stop, which
    // clears the pointer.
    if (s->engine) {
        MetricsEngine_SyncAll(s->engine);
        MetricsEngine_Dispose(s->engine);
        s->engine = nullptr;
    }
    WAllocator_Free(s);
    g_MetricsService = nullptr;
}
