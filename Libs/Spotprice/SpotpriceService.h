// SpotpriceService: the service "Spotprice". While enabled it holds the
// spot-price module (so that prices are fetched when no block uses them)
// and publishes its statistics every 30 s as the points of one virtual
// device, "spotprice-device" of the model "spotprice" (its id the hash of
// that name, the same on every start): now, today, forward and month
// minimum, maximum and average, and the area. Values the module keeps while
// it has no prices are never published. Off by default.
//
// Planning layer, on the service framework and the device manager. Log tag
// "SpotpriceService".
#pragma once

#include <cstdint>

struct Service;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

#define SpotpriceService_UUID "562a23a1-c255-4bc3-9736-7579831030db"
constexpr int SpotpriceService_POINTS = 11;

struct SpotpriceService {
    Service *service;
    VirtualModel *model;
    VirtualDevice *device;
    uint64_t nextPublish;
    VirtualPoint *points[SpotpriceService_POINTS];
};

extern SpotpriceService *g_SpotpriceService;
extern const char *const SpotpriceService_PointNames[SpotpriceService_POINTS];

// 0; -1 out of memory; -2 the service cannot be registered.
int SpotpriceService_Initialize(void);
void SpotpriceService_Dispose(void);
int SpotpriceService_Start(void *context);
int SpotpriceService_Stop(void *context);
int SpotpriceService_Work(void *context, uint64_t now);
// The device's id text ("spotprice-device" hashed), into 37 bytes.
void SpotpriceService_DeviceId(char *out);
