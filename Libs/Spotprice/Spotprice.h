// Spotprice: the day-ahead electricity prices of one price area (SE1 to
// SE4), fetched from the price service into a time series of 15-minute
// prices that covers half a year (a ring of 184 days), with statistics
// computed every minute (the current price; minimum, maximum, mid and
// average of today, of the forward window to the end of tomorrow and of the
// month so far), missing days backfilled, and the queries of the spot-price
// blocks. A shared module: it exists while at least one user holds it (the
// service "Spotprice" and every spot-price block).
//
// Planning layer, over the series. Prices are kept in öre per kWh. A
// price's "time_start" is read with its UTC offset, so the 23- and 25-hour
// days and a unit in another zone than the price area's store every quarter
// at its instant; a change of area clears the old area's prices before they
// are fetched again. The service's address is "spotprice/server" of the
// core configuration (default the public price service); the area is its
// "area". Every request still outstanding is aborted when the module ends.
// Log tag "Spotprice".
#pragma once

#include <cstdint>

#include "Libs/DateTimeMS.h"
#include "Libs/LinkedList.h"

struct SimpleHTTPClient;
struct StateMachineTask;
struct TimeSeries;

#define Spotprice_SERIES "7fbc3e1b-9d57-4d80-913b-83b6bc444069"
constexpr uint64_t Spotprice_QUARTER_MS = 900000;
constexpr uint64_t Spotprice_RING = 17664;  // 184 days of 96 quarters
constexpr const char Spotprice_DEFAULT_SERVER[] = "https://www.elprisetjustnu.se";
constexpr int Spotprice_MAX_POLLS = 4;

enum { SpotpriceQuarter_Present = 0x80, SpotpriceQuarter_Selected = 0x40 };

struct SpotpriceStats {
    float min;
    DateTimeMS minTime;
    float max;
    DateTimeMS maxTime;
    float mid;
    float avg;
};

struct SpotpriceQuarter {
    float price;
    DateTimeMS start;
    uint8_t flags;
};

struct Spotprice {
    LinkedList users;
    StateMachineTask *pollTask, *updateTask, *backfillTask;
    SimpleHTTPClient *backfillClient;
    SimpleHTTPClient *polls[Spotprice_MAX_POLLS];  // the polls' requests in flight
    uint64_t cursor;     // local midnight of the next day to examine; 0 from the oldest
    uint8_t restart;     // request every day again
    TimeSeries *series;
    float current;
    SpotpriceStats today, forward, month;
    int32_t area;
};

extern Spotprice *g_Spotprice;

// 0; -1 no user; -2 the module cannot be made.
int Spotprice_InitializeGlobal(void *user);
void Spotprice_DisposeGlobal(void *user);

// 1 when the wall clock (handed out, ms) lies in 2020-09-13 .. 2100-01-01.
int Spotprice_ClockValid(uint64_t *now);
// 1 ready, 0 made new, negative failure (see the source).
int Spotprice_CreateDatabase(Spotprice *module);
void Spotprice_Update(Spotprice *module);
// The area in force: the stored one when 1..4, else "area" of the core
// configuration (default 4); 0 for anything else.
int32_t Spotprice_Area(const Spotprice *module);
// Reads a price reply into the series: the number of prices stored.
int Spotprice_StoreReply(Spotprice *module, const char *body, uint32_t length);
// "%Y-%m-%dT%H:%M:%S" with an optional "Z" or "+HH:MM" / "-HH:MM": 0 with
// the instant (local time when no offset is given); -1 otherwise.
int Spotprice_ParseTime(const char *text, uint64_t *ms);
void Spotprice_BackfillRestart(Spotprice *module, uint8_t restart);
// Local midnight of the day of ms moved by days (0 when local time is not
// available), and the start of the local hour of ms.
uint64_t Spotprice_LocalMidnight(uint64_t ms, int64_t days);
uint64_t Spotprice_LocalHourStart(uint64_t ms);
int Spotprice_PollWork(StateMachineTask *task, uint64_t now);
int Spotprice_UpdateWork(StateMachineTask *task, uint64_t now);
int Spotprice_BackfillWork(StateMachineTask *task, uint64_t now);
// The request of a local day's prices: 0; -1 bad area; -2 not started.
// backfill 1 keeps its handle as the backfill's.
int Spotprice_RequestDay(Spotprice *module, const DateTimeMS *day, uint8_t backfill);

int SpotpriceServer_GetValue(Spotprice *module, const DateTimeMS *time, float *price);
int SpotpriceServer_Getvalues(Spotprice *module, const DateTimeMS *from, SpotpriceQuarter *quarters, uint32_t count);
void SpotpriceServer_Sortvalues(SpotpriceQuarter *quarters, uint32_t count, uint8_t byTime, uint8_t descending);
int SpotpriceServer_GetSpanStats(Spotprice *module, const DateTimeMS *from, const DateTimeMS *to,
                                 SpotpriceStats *stats);
int SpotpriceServer_Poll(Spotprice *module, const DateTimeMS *day);
