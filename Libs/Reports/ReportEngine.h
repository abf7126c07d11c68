// ReportEngine: the monitoring engine (Libs/Monitoring) of reports: every
// report definition of the unit, loaded from the folder "reports" (its
// outputs under "reports/output"), each with a trigger and a
// last-generated point on the device "Reports" of the device model
// "reports", and the requests "list", "get", "create", "update" and
// "delete". ReportService wraps it as the service "Report".
//
// Monitoring layer. Log tags "ReportEngine" and "ReportService".
#pragma once

#include <cstdint>

#include <jansson.h>

#include "Libs/Monitoring/MonitoringEngine.h"

struct ComMessage;
struct Service;

#define ReportService_UUID "ae9796d5-a4dd-40d0-aa40-31c2339b97f4"

using ReportEngine = MonitoringEngine;
extern const MonitoringKind g_ReportKind;

struct ReportService {
    Service *service;
    ReportEngine *engine;
};

extern ReportService *g_ReportService;

int ReportService_Initialize(void);
void ReportService_Dispose(void);
int ReportService_Start(void *context);
int ReportService_Stop(void *context);
int ReportService_Work(void *context, uint64_t now);
int ReportService_Received(void *context, ComMessage *message, json_t *body, json_t **reply);
