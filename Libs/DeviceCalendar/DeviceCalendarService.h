// DeviceCalendarService: the service "Calendar", which keeps the open device
// calendars (at most 16) and answers the cloud's "calendars", "files",
// "read", "commit", "tx", "meta", "connect", "disconnect", "sync" and
// "providers".
//
// Schedule layer, on the service framework: the framework refuses what did
// not arrive encrypted and authorises the sender before the handler runs. A
// calendar is known only while it is open (the booking block opens it); the
// service never opens one because a client asks. When it starts it finishes
// the interrupted commits of every calendar folder. Log tag
// "DeviceCalendarService".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/DeviceCalendar/DeviceCalendar.h"

struct ComMessage;
struct Service;

#define DeviceCalendarService_UUID "4d6c7a93-155a-44b1-8d63-6881381473a6"
constexpr uint32_t DeviceCalendarService_MAX_CALENDARS = 16;

struct DeviceCalendarParked {
    char id[37];
    uint64_t burned[DeviceCalendar_MAX_TXIDS];
    uint32_t count;
};

struct DeviceCalendarService {
    Service *service;
    DeviceCalendar *calendars[DeviceCalendarService_MAX_CALENDARS];
    uint32_t count;
    uint8_t limitLogged;
    DeviceCalendarParked *parked;  // 16 entries once used
    uint32_t parkedCount;
};

extern DeviceCalendarService *g_DeviceCalendar;

// 0 registered; 1 already there; -1 out of memory; -2 registration failed.
int DeviceCalendarService_Initialize(void);
// Disposes every open calendar and unregisters the service. Safe twice.
void DeviceCalendarService_Dispose(void);
// 0 opened (now or already); -1 no holder, no service or not a uuid; -2 the
// calendar could not be opened; -3 16 are open.
int DeviceCalendarService_Open(const char *uuidText, const char *defaultName, DeviceCalendar **out);
// 0 closed and disposed; -1 not an open calendar of the service.
int DeviceCalendarService_Close(DeviceCalendar *calendar);
DeviceCalendar *DeviceCalendarService_Find(const char *uuidText);
// The region "timezone/region" of the configuration when it is a safe zone
// name, else none.
const char *DeviceCalendarService_Region(void);
int DeviceCalendarService_Received(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t now);
json_t *DeviceCalendarService_Configure(void *context, json_t *settings);
