// MetricsEngine: the monitoring engine (Libs/Monitoring) of metrics: every
// metric definition of the unit, loaded from the folder "metrics", worked
// under the shared budget, each with a live and a trigger point on the
// device "Metrics" of the device model "metrics", and the requests "list",
// "get", "create", "update" and "delete". MetricsService wraps it as the
// service "Metrics" of the service framework, which checks that a request
// arrived encrypted and authorised before the handler runs.
//
// Monitoring layer. Log tags "MetricsEngine" and "MetricsService".
#pragma once

#include <cstdint>

#include <jansson.h>

#include "Libs/Monitoring/MonitoringEngine.h"

struct ComMessage;
struct MetricsDefinition;
struct Service;

#define MetricsService_UUID "d6e86843-9806-4f5d-8dca-a9db067be64d"
constexpr const char MetricsEngine_FOLDER[] = "metrics";
constexpr int32_t MetricsEngine_BUDGET = MonitoringEngine_BUDGET;

using MetricsEngine = MonitoringEngine;
extern const MonitoringKind g_MetricsKind;

struct MetricsService {
    Service *service;
    MetricsEngine *engine;
};

extern MetricsService *g_MetricsService;

// 0; -1 no out; -2 out of memory; -3 the folder cannot be made.
int MetricsEngine_Initialize(MetricsEngine **out);
void MetricsEngine_Dispose(MetricsEngine *engine);
void MetricsEngine_SyncAll(MetricsEngine *engine);
void MetricsEngine_Work(MetricsEngine *engine, uint64_t now);
// 0 (a reply set); -1 no engine, message or reply slot; -2 no method; -3
// an unknown method.
int MetricsEngine_HandleMessage(MetricsEngine *engine, ComMessage *message, json_t *body, json_t **reply);
int MetricsEngine_EnsurePoint(MetricsEngine *engine, MetricsDefinition *d);
void MetricsEngine_RemovePoint(MetricsEngine *engine, MetricsDefinition *d);
// The device's uuid text (the MD5 name-based uuid of "metrics-device").
void MetricsEngine_DeviceId(char *out37);

int MetricsService_Initialize(void);
void MetricsService_Dispose(void);
int MetricsService_Start(void *context);
int MetricsService_Stop(void *context);
int MetricsService_Work(void *context, uint64_t now);
int MetricsService_Received(void *context, ComMessage *message, json_t *body, json_t **reply);
