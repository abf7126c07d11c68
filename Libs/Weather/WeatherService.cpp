// WeatherService: the service "Weather", which holds the forecast module
// while it is enabled (see Weather.h).
#include "Libs/Weather/Weather.h"

#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Registers a service that holds the shared forecast module between its start and stop, with its
// own object as the user; the polling runs in the module's task, not in Work. Repeated calls of
// WeatherService_Initialize or WeatherService_Dispose do nothing.
#define WS_LOG(level, ...) VLOG(level, "WeatherService", __VA_ARGS__)

namespace {

struct WeatherService {
    Service *service;
};

WeatherService *s_Service = nullptr;

int Start(void *context)
{
    if (!context)
        return -1;
    const int r = Weather_InitializeGlobal(context);
    if (r != 0) {
        WS_LOG(VLOG_ERR, "WeatherService: Weather_InitializeGlobal failed: %i", r);
        return -2;
    }
    return 0;
}

int Stop(void *context)
{
    Weather_DisposeGlobal(context);
    return 0;
}

int Work(void *, uint64_t)
{
    return 1;
}

}  // namespace

int WeatherService_Initialize(void)
{
    if (s_Service)
        return 0;
    auto *s = (WeatherService *)WAllocator_Calloc(sizeof(WeatherService));
    if (!s)
        return -1;
    const int r = Services_Register(WeatherService_UUID, "Weather", "0000000", 0, &s->service);
    if (r != 0 || !s->service) {
        WS_LOG(VLOG_ERR, "WeatherService: Services_Register failed: %i", r);
        WAllocator_Free(s);
        return -2;
    }
    // This pointer identifies the user in the module's list, so Start and Stop must be given the
    // same one.
    s->service->context = s;
    s->service->start = Start;
    s->service->stop = Stop;
    s->service->work = Work;
    s_Service = s;
    return 0;
}

void WeatherService_Dispose(void)
{
    WeatherService *s = s_Service;
    if (!s)
        return;
    // Unregisters only while the UUID can still be found.
    if (s->service && Services_Get(WeatherService_UUID, nullptr) == 0)
        (void)Services_Unregister(s->service);  // stops it: the module is left
    // Freed after unregistering, because Stop still needs the object as its context.
    WAllocator_Free(s);
    s_Service = nullptr;
}
