// ReportEngine and ReportService (see ReportEngine.h): the reports kind of
// the monitoring engine, and the service around it.
#include "Libs/Reports/ReportEngine.h"

#include "Libs/ComValue.h"
#include "Libs/Reports/ReportDefinition.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Plugs report definitions into the shared monitoring engine and runs that engine as a registered
// service. The engine sees each report as a void pointer, and the callbacks in g_ReportKind cast
// it back to ReportDefinition. Registration stores the ReportService as the service's context,
// from which start, stop, work and message handling recover it. The engine exists only between a
// successful start and the next stop; outside that span a work pass does nothing and a message
// gets -1.
#define RS_LOG(...) VLOG(VLOG_ERR, "ReportService", __VA_ARGS__)

// Set only once registration has succeeded, so null means there is nothing to dispose and
// initialization may run.
ReportService *g_ReportService = nullptr;

namespace {

ReportDefinition *D(void *d)
{
    return static_cast<ReportDefinition *>(d);
}

int Load(json_t *document, void **out)
{
    ReportDefinition *d = nullptr;
    const int r = ReportDefinition_InitializePtr(document, &d);
    *out = d;
    return r;
}

// Clears only the local copy of the pointer; the caller's own pointer still holds the old address
// afterwards.
void Dispose(void *d)
{
    ReportDefinition *r = D(d);
    ReportDefinition_DisposePtr(&r);
}

// Index 0 gives the trigger and any other index the last-generated point, in step with the order
// of the point rows in g_ReportKind. The slot's address is returned, so the caller can also store
// a point there.
VirtualPoint **PointSlot(void *d, int index)
{
    return index == 0 ? &D(d)->triggerPoint : &D(d)->lastGeneratedPoint;
}

int Received(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    return ReportService_Received(context, message, body, reply);
}

}  // namespace

// The initializer is positional: each entry, including every nullptr, must stay in the order of
// MonitoringKind's fields.
const MonitoringKind g_ReportKind = {
    "ReportEngine", ReportDefinition_FOLDER, ReportDefinition_OUTPUT, "reports", "Reports", "reports-device",
    "Reports", "Auto-generated Reports device", "Report not found", "A report with this id already exists",
    "Failed to initialize report", "Failed to save report file", "Failed to initialize updated report",
    "Failed to delete report file", 159, 2,
    {{"reports/%s/trigger", 0, ComValue_Type_BOOL, "BOOL(False)", "BOOL(True)", false},
     {"reports/%s/lastGenerated", 1, ComValue_Type_UI64, "UI64(0)", nullptr, false}},
    false, false,
    Load, Dispose,
    [](void *d, uint64_t now, int32_t *budget) { ReportDefinition_Work(D(d), now, budget); },
    nullptr,
    [](void *d) { return ReportDefinition_Save(D(d)); },
    [](void *d) { return ReportDefinition_ToSummaryJSON(D(d)); },
    [](void *d, json_t *) { return ReportDefinition_ToDetailsJSON(D(d)); },
    [](void *d) { return D(d)->document; },
    [](void *d) -> const char * { return D(d)->id.text; },
    [](void *d) -> const char * { return D(d)->name; },
    nullptr,
    PointSlot,
    [](void *d) { ReportDefinition_PublishLastGenerated(D(d)); },
    nullptr,
    [](void *d) { return ReportDefinition_DeleteOutput(D(d)); },
};

int ReportService_Start(void *context)
{
    auto *s = static_cast<ReportService *>(context);
    if (!s)
        return -1;
    const int r = MonitoringEngine_Initialize(&g_ReportKind, &s->engine);
    // A zero result without an engine also counts as a failed start.
    if (r != 0 || !s->engine) {
        RS_LOG("ReportService: ReportEngine_Initialize failed: %i", r);
        s->engine = nullptr;
        return -2;
    }
    return 0;
}

int ReportService_Stop(void *context)
{
    auto *s = static_cast<ReportService *>(context);
    if (!s)
        return -1;
    MonitoringEngine_Dispose(s->engine);
    // Keeps later work passes and messages off the disposed engine.
    s->engine = nullptr;
    return 0;
}

int ReportService_Work(void *context, uint64_t now)
{
    auto *s = static_cast<ReportService *>(context);
    if (s && s->engine)
        MonitoringEngine_Work(s->engine, now);
    return 0;
}

int ReportService_Received(void *context, ComMessage *message, json_t *body, json_t **reply)
{
    auto *s = static_cast<ReportService *>(context);
    if (!s || !s->engine)
        return -1;
    return MonitoringEngine_HandleMessage(s->engine, message, body, reply);
}

int ReportService_Initialize(void)
{
    if (g_ReportService)
        return 0;
    // Zeroed memory leaves engine null until the service is started.
    auto *s = static_cast<ReportService *>(WAllocator_Calloc(sizeof(ReportService)));
    if (!s)
        return -1;
    const int r = Services_Register(ReportService_UUID, "Report", "0000000", 0, &s->service);
    if (r != 0 || !s->service) {
        RS_LOG("ReportService: Services_Register failed: %i", r);
        WAllocator_Free(s);
        return -2;
    }
    s->service->context = s;
    s->service->start = ReportService_Start;
    s->service->stop = ReportService_Stop;
    s->service->work = ReportService_Work;
    s->service->received = Received;
    g_ReportService = s;
    return 0;
}

void ReportService_Dispose(void)
{
    ReportService *s = g_ReportService;
    if (!s)
        return;
    // Unregistering must come before the free, because the stop callback still uses s as its
    // context. It is skipped when the lookup no longer finds the service.
    if (s->service && Services_Get(ReportService_UUID, nullptr) == 0)
        (void)Services_Unregister(s->service);  // stops it
    MonitoringEngine_Dispose(s->engine);
    WAllocator_Free(s);
    g_ReportService = nullptr;
}
