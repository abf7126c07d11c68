// SpotpriceService: the service "Spotprice" (see SpotpriceService.h).
#include "Libs/Spotprice/SpotpriceService.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Services/Services.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

// Feeds spot-price statistics to the points of one virtual device, through callbacks that the
// service framework and the device manager invoke. Initialize allocates the single shared state
// and attaches it to the service. Start takes hold of the price module, finds or registers the
// model, then finds or creates the device and its points. Work copies figures from g_Spotprice
// into those points at intervals, and Stop releases the module and drops the pointers. The model's
// create and destroy callbacks change the same device and point pointers, so a null pointer is a
// normal state here.
#define SPS_LOG(level, ...) VLOG(level, "SpotpriceService", __VA_ARGS__)

SpotpriceService *g_SpotpriceService = nullptr;

// The order is a contract: BuildPoints stores each point at its name's index, Work lists its ten
// float values in the same order, and both treat the last index, 10, as the area.
const char *const SpotpriceService_PointNames[SpotpriceService_POINTS] = {
    "now",         "today_min",   "today_max", "today_avg", "forward_min", "forward_max",
    "forward_avg", "month_min",   "month_max", "month_avg", "area",
};

namespace {

// Clears borrowed pointers only and frees nothing. The model pointer stays, because Dispose still
// compares it with the registered model.
void Forget(SpotpriceService *s)
{
    s->device = nullptr;
    for (VirtualPoint *&p : s->points)
        p = nullptr;
}

// Can be repeated: a point that already exists is found by name, and only a missing one is
// created. A failure leaves that slot null and the loop goes on, so the other points still work.
void BuildPoints(SpotpriceService *s)
{
    if (!s->device)
        return;
    for (int i = 0; i < SpotpriceService_POINTS; i++) {
        const char *name = SpotpriceService_PointNames[i];
        if (VirtualDevice_GetPoint(s->device, name, &s->points[i]) == 0 && s->points[i])
            continue;
        s->points[i] = nullptr;
        const bool area = i == SpotpriceService_POINTS - 1;
        json_t *definition = json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", name, "direction", 1, "type",
                                       area ? (int)ComValue_Type_UI8 : (int)ComValue_Type_FLOAT, "value",
                                       area ? "UI8(0)" : "FLOAT(0.00)", "unit", area ? "" : "\xC3\xB6re/kWh");
        if (!definition) {
            SPS_LOG(VLOG_ERR, "SpotpriceService: jansson_pack failed for point '%s'", name);
            continue;
        }
        const int r = VirtualDevice_CreatePoint(s->device, definition, &s->points[i]);
        if (r != 0) {
            SPS_LOG(VLOG_ERR, "SpotpriceService: Failed to create point '%s' (%i)", name, r);
            s->points[i] = nullptr;
        }
    }
}

// Builds the points at once, so a device that arrives through this callback need not wait for
// Start or Work.
int DeviceCreate(VirtualModel *, void *context, json_t *, VirtualDevice *device)
{
    auto *s = static_cast<SpotpriceService *>(context);
    if (!s || !device)
        return -1;
    s->device = device;
    BuildPoints(s);
    return 0;
}

json_t *DeviceGet(void *)
{
    return json_pack("{s:s}", "description", "Spot price (\xC3\xB6re/kWh)");
}

// A null context is accepted, since Dispose clears the model's context while the model itself may
// live on.
int DeviceDestroy(void *context, const char *)
{
    if (auto *s = static_cast<SpotpriceService *>(context))
        Forget(s);
    return 0;
}

// A rejected value leaves the point as it was. NaN, infinities and anything beyond 9000000 either
// way are dropped; exactly 9000000 still passes.
void Publish(VirtualPoint *point, float value)
{
    if (!point || !std::isfinite(value) || value < -9000000.0f || value > 9000000.0f)
        return;
    ComValue v{};
    ComValue_SetFloat(&v, value, 1);
    (void)VirtualPoint_SetValue(point, &v);
}

}  // namespace

// The buffer must hold 37 bytes: 36 characters of id text and the terminating zero.
void SpotpriceService_DeviceId(char *out)
{
    uuid id;
    uuid_GenerateHash(&id, "spotprice-device");
    std::snprintf(out, 37, "%s", id.text);
}

// Only a null context or a missing price module makes the start fail. Model or device trouble is
// logged and still returns 0, so the module stays held while nothing is published.
int SpotpriceService_Start(void *context)
{
    auto *s = static_cast<SpotpriceService *>(context);
    if (!s)
        return -1;
    const int r = Spotprice_InitializeGlobal(s);
    if (r != 0 || !g_Spotprice) {
        SPS_LOG(VLOG_ERR, "SpotpriceService: Spotprice_InitializeGlobal failed: %i", r);
        return -2;
    }
    // A model that is already registered is reused, but its context must be set again because
    // Dispose clears it.
    s->model = VirtualManager_GetModel("spotprice");
    if (s->model) {
        s->model->context = s;
    } else if (!(s->model = VirtualManager_RegisterModel(s, "device", "spotprice", "Spotprice"))) {
        SPS_LOG(VLOG_ERR, "SpotpriceService: VirtualManager_RegisterModel failed");
        SPS_LOG(VLOG_ERR, "SpotpriceService: Failed to set up VirtualDevice");
        s->nextPublish = 0;
        return 0;
    }
    // The callbacks are in place before a device is looked up or created below.
    s->model->create = DeviceCreate;
    s->model->get = DeviceGet;
    s->model->destroy = DeviceDestroy;
    char id[37];
    SpotpriceService_DeviceId(id);
    VirtualDevice *device = nullptr;
    if (VirtualManager_GetDeviceByID(id, &device) == 0 && device) {
        s->device = device;
    } else {
        // The "o" format hands both empty objects over to the document, so the single json_decref
        // below releases them too.
        json_t *doc = json_pack("{s:s, s:s, s:s, s:o, s:o}", "id", id, "name", "Spotprice", "model", "spotprice",
                                "data", json_object(), "values", json_object());
        // -100 is a local marker for a document that could not be built; it only selects the log
        // message.
        const int c = doc ? VirtualManager_CreateDevice("spotprice", doc, &device) : -100;
        json_decref(doc);
        if (c >= 0 && device) {
            s->device = device;
        } else {
            if (c == -100)
                SPS_LOG(VLOG_ERR, "SpotpriceService: Failed to build device JSON");
            else
                SPS_LOG(VLOG_ERR, "SpotpriceService: VirtualManager_CreateDevice failed (%i)", c);
            SPS_LOG(VLOG_ERR, "SpotpriceService: Failed to set up VirtualDevice");
        }
    }
    BuildPoints(s);
    // Zero makes the first Work after a start publish without waiting.
    s->nextPublish = 0;
    return 0;
}

// The model and the device stay registered; a later Start finds them again.
int SpotpriceService_Stop(void *context)
{
    auto *s = static_cast<SpotpriceService *>(context);
    if (!s)
        return -1;
    Spotprice_DisposeGlobal(s);
    Forget(s);
    return 0;
}

int SpotpriceService_Work(void *context, uint64_t now)
{
    auto *s = static_cast<SpotpriceService *>(context);
    const Spotprice *m = g_Spotprice;
    if (!s || !m || now < s->nextPublish)
        return 0;
    // With now at 100000 the next publication is due at 130000, and calls before that return
    // early. While the module is absent this line is not reached, so publishing begins on the
    // first call after it appears.
    s->nextPublish = now + 30000;
    // The first point stands for the whole set: if it is missing, the set is built again before
    // publishing.
    if (s->device && !s->points[0])
        BuildPoints(s);
    const float values[] = {m->current,     m->today.min,   m->today.max, m->today.avg, m->forward.min,
                            m->forward.max, m->forward.avg, m->month.min, m->month.max, m->month.avg};
    for (int i = 0; i < 10; i++)
        Publish(s->points[i], values[i]);
    // Only 0 to 255 fit the unsigned 8-bit point. Without the check the cast would turn 256 into
    // area 0.
    if (s->points[10] && m->area >= 0 && m->area < 256) {
        ComValue v{};
        ComValue_SetUInt8(&v, (uint8_t)m->area);
        (void)VirtualPoint_SetValue(s->points[10], &v);
    }
    return 0;
}

int SpotpriceService_Initialize(void)
{
    if (g_SpotpriceService)
        return 0;
    auto *s = (SpotpriceService *)WAllocator_Calloc(sizeof(SpotpriceService));
    if (!s)
        return -1;
    // The global is set only after registration succeeds, so a failed call frees its memory and
    // can be repeated.
    const int r = Services_Register(SpotpriceService_UUID, "Spotprice", "0000000", 0, &s->service);
    if (r != 0 || !s->service) {
        SPS_LOG(VLOG_ERR, "SpotpriceService: Services_Register failed: %i", r);
        WAllocator_Free(s);
        return -2;
    }
    s->service->context = s;
    s->service->start = SpotpriceService_Start;
    s->service->stop = SpotpriceService_Stop;
    s->service->work = SpotpriceService_Work;
    g_SpotpriceService = s;
    return 0;
}

// Unregistering comes before the free because the service's callbacks use this state as their
// context. The model is touched only if the manager still returns the same pointer.
void SpotpriceService_Dispose(void)
{
    SpotpriceService *s = g_SpotpriceService;
    if (!s)
        return;
    if (s->service && Services_Get(SpotpriceService_UUID, nullptr) == 0)
        (void)Services_Unregister(s->service);  // stops it
    if (s->model && VirtualManager_GetModel("spotprice") == s->model)
        s->model->context = nullptr;
    WAllocator_Free(s);
    g_SpotpriceService = nullptr;
}
