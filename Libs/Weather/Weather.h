// Weather: the hourly weather forecast of the unit's location, shared by the
// service "Weather", the weather blocks and the optimum-start blocks. It
// exists while at least one user holds it (the first starts it, the last
// ends it), polls the forecast service over HTTPS at the forecast's own
// update rhythm, keeps the current conditions and up to 75 hourly values of
// 11 variables and the precipitation probability, and answers lookups by
// variable, aggregate (the hour, or the day's maximum, average, minimum or
// sum in the forecast's zone) and time, saying whether its data are fresh.
//
// Planning layer. The location comes from "location/lat" and
// "location/lon" of the core configuration, the zone from
// "timezone/region" (else "auto"), every query value percent-encoded; the
// service's address is "weather/server" (default the public forecast
// service). Disposing the module aborts a request in flight. Log tags
// "Weather" and "WeatherService".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/LinkedList.h"

struct SimpleHTTPClient;
struct StateMachineTask;
struct Service;

constexpr int Weather_VARIABLES = 11;
constexpr int Weather_HOURS = 75;
constexpr const char Weather_DEFAULT_SERVER[] = "https://api.open-meteo.com";
#define WeatherService_UUID "db065994-2082-4904-9381-ffdc428d8324"

enum {
    Weather_Hour = 0,
    Weather_DayMax = 1,
    Weather_DayAvg = 2,
    Weather_DayMin = 3,
    Weather_DaySum = 4,
};

extern const char *const Weather_TypeVariable[Weather_VARIABLES];

struct Weather {
    LinkedList users;
    StateMachineTask *task;
    float current[Weather_VARIABLES];
    uint8_t currentValid[Weather_VARIABLES];
    float currentPrecipitation;
    uint8_t currentPrecipitationValid;
    uint64_t hourTimes[Weather_HOURS];
    float hourValues[Weather_VARIABLES][Weather_HOURS];
    uint8_t hourValid[Weather_VARIABLES][Weather_HOURS];
    float hourPrecipitation[Weather_HOURS];
    uint8_t hourPrecipitationValid[Weather_HOURS];
    int32_t count;
    int64_t utcOffset;
    uint64_t currentTime;   // epoch s; 0 none yet
    uint64_t interval;      // s, 60..3600
    uint8_t error;
    uint8_t busy;
    int32_t clockFailures;
    SimpleHTTPClient *client;  // the request in flight
};

extern Weather *g_Weather;

// 0; -1 no user; -2 out of memory or no task.
int Weather_InitializeGlobal(void *user);
void Weather_DisposeGlobal(void *user);
// 0 fresh, 1 stale; -1 not running; -2 variable or aggregate out of range;
// -3 no value; -4 the time is outside the forecast. time: epoch s, 0 now.
int Weather_GetValueAt(int variable, int aggregate, uint64_t time, float *out);
int Weather_GetValue(int variable, int aggregate, float *out);
int Weather_GetProbabilityAt(int aggregate, uint64_t time, float *out);
int Weather_GetProbability(int aggregate, float *out);
uint64_t Weather_GetTime(void);
uint64_t Weather_GetInterval(void);
int Weather_IsFresh(void);
int Weather_HasError(void);

// The polling step and the reply (for tests: both run on the main loop).
int Weather_Work(StateMachineTask *task, uint64_t now);
// Reads a reply body into the module: 0; -1 not JSON or no object; -2 a
// member is missing (logged); the next run's delay in seconds in *next.
int Weather_Parse(const char *body, uint64_t nowSeconds, uint64_t *next);
// The request's path and query for a location and zone, the zone
// percent-encoded.
int Weather_Query(double latitude, double longitude, const char *zone, char *out, size_t size);
int Weather_HourIndex(uint64_t time);
// The configured location ("location/lat", "location/lon"): 1 when both
// are non-zero (a location on the equator or the prime meridian counts as
// none), else 0 with both outs 0.
int Weather_ConfiguredLocation(double *latitude, double *longitude);

// 0; -1 out of memory; -2 the service cannot be registered.
int WeatherService_Initialize(void);
void WeatherService_Dispose(void);
