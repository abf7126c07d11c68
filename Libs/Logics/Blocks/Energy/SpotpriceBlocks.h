// SpotpriceBlocks: the three spot-price blocks.
//   Spotprice (1401)              one price or statistic of the day-ahead
//                                 prices and its time, over the module's
//                                 windows or a span of the block's inputs;
//   SpotpriceDisplacement (1402)  the current price as a signal of how much
//                                 consumption should be raised or lowered;
//   SpotpriceSelector (1403)      an output on during the cheapest quarters
//                                 of the day, with the maps of today and
//                                 tomorrow.
//
// Logic layer, over the shared spot-price module (Libs/Spotprice), which
// each block holds while it exists. Worked on the one-second tick. The
// selector finds the current quarter by the time elapsed since local
// midnight, so that both clock changes switch at the right quarter; its
// constant "DefaultState" never reaches the output (the quarter search
// decides it on every pass). Constructors declared in
// Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

#include "Libs/Spotprice/Spotprice.h"
#include "Libs/wString.h"

struct LogicBlock;

struct Logics_Spotprice {
    LogicBlock *block;
    double *typeIn, *startIn, *endIn;
    double price, time, timeToPrice;  // "Price", "Time", "TimeToPrice"
    uint8_t error;                     // "Error"
    uint32_t type;
    uint64_t spanStart, spanEnd;       // epoch ms of the last span
    SpotpriceStats span;
    float spanFirst;                   // the price at the span's start (or its mid)
    const float *selected;
    const DateTimeMS *selectedTime;
};

struct Logics_SpotpriceDisplacement {
    LogicBlock *block;
    double lower, higher, value;
    uint8_t error;
};

struct Logics_SpotpriceSelector {
    LogicBlock *block;
    double *quartersIn, *timeIn;
    uint8_t output;
    double nextOn, nextOff, timeToNextOn, timeToNextOff;
    wString mapToday, mapTomorrow;
    uint8_t error;
    uint8_t defaultState;
    double quarters;
    SpotpriceQuarter days[2][96];      // today, tomorrow
};

int Logics_Spotprice_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_Spotprice_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_Spotprice_Work(void *instance, double now, int32_t tick);
void Logics_Spotprice_Dispose(void *instance);
void Logics_Spotprice_ClearOutputs(Logics_Spotprice *block);

int Logics_SpotpriceDisplacement_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_SpotpriceDisplacement_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_SpotpriceDisplacement_Work(void *instance, double now, int32_t tick);
void Logics_SpotpriceDisplacement_Dispose(void *instance);

int Logics_SpotpriceSelector_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_SpotpriceSelector_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_SpotpriceSelector_Work(void *instance, double now, int32_t tick);
void Logics_SpotpriceSelector_Dispose(void *instance);
