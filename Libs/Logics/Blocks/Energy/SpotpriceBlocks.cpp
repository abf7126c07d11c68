// SpotpriceBlocks: the spot-price blocks (see SpotpriceBlocks.h).
#include "Libs/Logics/Blocks/Energy/SpotpriceBlocks.h"

#include <cmath>
#include <cstring>

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/SystemTime.h"

namespace {

// Shows a chosen spot price, rates the current price within its range, and switches on during the
// cheapest quarters of a day. The blocks work from one shared price module, g_Spotprice, which
// their Initialize joins and their Dispose leaves; when it is absent, Work reports an error. The
// first block keeps pointers to the selected figure and copies it on each pass, the second
// computes afresh, and the third keeps two days of quarters and derives its map and switching
// times from them.
constexpr uint64_t kQuarterMs = Spotprice_QUARTER_MS;

// A time input in seconds as whole epoch ms (0 for none or a failed value).
uint64_t InputMs(const double *slot)
{
    const double v = LogicBlock_ReadDec(slot, 0);
    // The upper bound keeps the product within 64 bits, and NaN fails the first comparison. An
    // input of 1700000000.5 gives 1700000000500.
    return v > 0 && v < 1e12 ? (uint64_t)(v * 1000.0) : 0;
}

// ---- 1401 ----

using P = Logics_Spotprice;
const LogicBlockPort kPriceInputs[] = {
    LOGIC_BLOCK_PORT(P, DEC, "Type", typeIn),
    LOGIC_BLOCK_PORT(P, DEC, "StartTime", startIn),
    LOGIC_BLOCK_PORT(P, DEC, "EndTime", endIn),
};
const LogicBlockPort kPriceOutputs[] = {
    LOGIC_BLOCK_PORT(P, DEC, "Price", price),
    LOGIC_BLOCK_PORT(P, DEC, "Time", time),
    LOGIC_BLOCK_PORT(P, DEC, "TimeToPrice", timeToPrice),
    LOGIC_BLOCK_PORT(P, BOOL, "Error", error),
};

// The module's windows by type; false for a type that selects nothing.
bool SelectWindow(P *s, Spotprice *m, uint32_t type)
{
    // Types 1 to 4 and 9 to 12 read the forward window, 5 to 8 today, and 13 to 16 the month.
    SpotpriceStats *w = type >= 13 ? &m->month : type >= 9 || (type >= 1 && type <= 4) ? &m->forward : &m->today;
    // Reduces the type to its place within a group of four: 1 min, 2 mid, 3 avg, 4 max. Type 6
    // gives today and 2, so today's mid; type 16 gives the month's max.
    const uint32_t k = type == 0 ? 0 : type >= 13 ? type - 12 : type >= 9 ? type - 8 : type <= 4 ? type : type - 4;
    if (type == 0) {
        s->selected = &m->current;
        return true;
    }
    // Nothing has been assigned yet, so the null selection made by the caller stands and Work
    // reports an error.
    if (type > 16)
        return false;
    // Points into the module, so new figures there show up without selecting again.
    s->selected = k == 1 ? &w->min : k == 2 ? &w->mid : k == 3 ? &w->avg : &w->max;
    // Only the minimum and the maximum belong to a moment; for the others the time outputs are 0.
    s->selectedTime = k == 1 ? &w->minTime : k == 4 ? &w->maxTime : nullptr;
    return true;
}

// Points into the instance's own copy of the span statistics, which Work refills when the span or
// type changes. Types above 4 select nothing.
bool SelectSpan(P *s, uint32_t type)
{
    switch (type) {
    case 0:
        s->selected = &s->spanFirst;
        return true;
    case 1:
        s->selected = &s->span.min;
        s->selectedTime = &s->span.minTime;
        return true;
    case 2:
        s->selected = &s->span.mid;
        return true;
    case 3:
        s->selected = &s->span.avg;
        return true;
    case 4:
        s->selected = &s->span.max;
        s->selectedTime = &s->span.maxTime;
        return true;
    default:
        return false;
    }
}

// ---- 1402 ----

using D = Logics_SpotpriceDisplacement;
const LogicBlockPort kDisplacementOutputs[] = {
    LOGIC_BLOCK_PORT(D, DEC, "Lower", lower),
    LOGIC_BLOCK_PORT(D, DEC, "Higher", higher),
    LOGIC_BLOCK_PORT(D, DEC, "Value", value),
    LOGIC_BLOCK_PORT(D, BOOL, "Error", error),
};

// ---- 1403 ----

using S = Logics_SpotpriceSelector;
const LogicBlockPort kSelectorInputs[] = {
    LOGIC_BLOCK_PORT(S, DEC, "Quarters", quartersIn),
    LOGIC_BLOCK_PORT(S, DEC, "Time", timeIn),
};
const LogicBlockPort kSelectorOutputs[] = {
    LOGIC_BLOCK_PORT(S, BOOL, "Output", output),
    LOGIC_BLOCK_PORT(S, DEC, "NextOn", nextOn),
    LOGIC_BLOCK_PORT(S, DEC, "NextOff", nextOff),
    LOGIC_BLOCK_PORT(S, DEC, "TimeToNextOn", timeToNextOn),
    LOGIC_BLOCK_PORT(S, DEC, "TimeToNextOff", timeToNextOff),
    LOGIC_BLOCK_PORT(S, STRING, "MapToday", mapToday),
    LOGIC_BLOCK_PORT(S, STRING, "MapTomorrow", mapTomorrow),
    LOGIC_BLOCK_PORT(S, BOOL, "Error", error),
};

void ClearSelector(S *s)
{
    s->output = 0;
    s->nextOn = s->nextOff = s->timeToNextOn = s->timeToNextOff = 0;
    // Texts that are already empty are left alone.
    if (s->mapToday.length)
        (void)wString_Clear(&s->mapToday);
    if (s->mapTomorrow.length)
        (void)wString_Clear(&s->mapTomorrow);
}

void SetText(wString *out, const char *text)
{
    // The text is written only when it differs; a text not yet allocated is caught first, because
    // strcmp needs a valid pointer.
    if (!out->text || std::strcmp(out->text, text) != 0)
        (void)wString_Set(out, text);
}

// Fetches a day when it is not complete, selects its cheapest quarters and
// writes its map.
void Day(S *s, Spotprice *m, SpotpriceQuarter *day, uint64_t midnight, wString *map)
{
    // The first quarter identifies the day held, which requires time order on entry. At the change
    // of day neither stored day matches its midnight, so both are fetched again.
    bool complete = day[0].start.epochMs == midnight;
    // One absent price makes the day incomplete, so tomorrow is fetched again on each pass until
    // its prices are there.
    for (int i = 0; complete && i < 96; i++)
        complete = (day[i].flags & SpotpriceQuarter_Present) != 0;
    if (!complete) {
        DateTimeMS from;
        if (DateTimeMS_SetEpoch(&from, midnight) != 0 || SpotpriceServer_Getvalues(m, &from, day, 96) != 0) {
            // Zeroed quarters have no start, so Next skips them, and the next pass sees an
            // incomplete day and tries again.
            std::memset(day, 0, sizeof(SpotpriceQuarter) * 96);
            SetText(map, "");
            return;
        }
    }
    // Puts the cheapest quarters first, so that taking from the front selects them.
    SpotpriceServer_Sortvalues(day, 96, 0, 0);
    // The fraction is dropped: 5.9 selects five quarters.
    const int wanted = (int)s->quarters;
    int selected = 0;
    for (int i = 0; i < 96; i++) {
        // Quarters without a price do not use up the wanted count.
        const bool take = (day[i].flags & SpotpriceQuarter_Present) && selected < wanted;
        if (take) {
            day[i].flags |= SpotpriceQuarter_Selected;
            selected++;
        } else {
            // A day kept from the last pass still carries its old marks, which must go when fewer
            // quarters are wanted.
            day[i].flags &= (uint8_t)~SpotpriceQuarter_Selected;
        }
    }
    // Back to time order, which the map, the index in Next and the day test of the next pass
    // depend on.
    SpotpriceServer_Sortvalues(day, 96, 1, 0);
    // One character for each of the 96 quarters and the terminator.
    char text[97];
    for (int i = 0; i < 96; i++)
        text[i] = !(day[i].flags & SpotpriceQuarter_Present) ? '?'
                  : (day[i].flags & SpotpriceQuarter_Selected) ? '1'
                                                               : '0';
    text[96] = 0;
    SetText(map, text);
}

// The next quarter from t whose selection is wanted; none: nullptr.
const SpotpriceQuarter *Next(const S *s, uint64_t t, uint64_t todayMidnight, bool wanted)
{
    // By elapsed time: the quarter of t is the same on the days of the
    // clock changes as on any other.
    const uint64_t first = t >= todayMidnight ? (t - todayMidnight) / kQuarterMs : 0;
    // Today is searched from the quarter of t, tomorrow from its start. At 6:20 on an ordinary day
    // the index is 380 / 15 = 25, the quarter from 6:15.
    for (int d = 0; d < 2; d++)
        for (uint64_t i = d == 0 ? first : 0; i < 96; i++) {
            const SpotpriceQuarter &q = s->days[d][i];
            if (!q.start.epochMs)
                continue;
            // The quarter containing t can match, so the result may start before t. One with a
            // start but no price counts as not selected.
            if (((q.flags & SpotpriceQuarter_Selected) != 0) == wanted)
                return &q;
        }
    return nullptr;
}

}  // namespace

// ---- 1401 ----------------------------------------------------------------------------------------

int Logics_Spotprice_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kPriceInputs, instance, type, name, slot);
}

int Logics_Spotprice_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kPriceOutputs, instance, type, name, out);
}

void Logics_Spotprice_ClearOutputs(Logics_Spotprice *s)
{
    s->price = s->time = s->timeToPrice = 0;
}

int Logics_Spotprice_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    P *s = LogicBlockPort_Make<P>(block, instance, Logics_Spotprice_GetInputPtr, Logics_Spotprice_GetOutputPtr,
                                  Logics_Spotprice_Work, Logics_Spotprice_Dispose);
    if (!s)
        return -1;
    (void)LogicBlock_GetConstant_ENUM(block, "Type", &s->type);
    block->rateDivisor = 1;
    // On failure the instance is released here and the caller's pointer set to null, so no freed
    // block stays behind.
    if (Spotprice_InitializeGlobal(s) != 0) {
        BlockValues_Free(s);
        *instance = nullptr;
        return -1;
    }
    return 0;
}

// Finds the figure to show only when type or span changes, then copies it on each pass. With both
// time inputs linked the figures come from that span, otherwise from the module's windows.
void Logics_Spotprice_Work(void *instance, double, int32_t)
{
    P *s = static_cast<P *>(instance);
    Spotprice *m = g_Spotprice;
    if (!m) {
        // Forgets the span, so a span starting at a real hour is fetched anew once the module is
        // back.
        s->spanStart = s->spanEnd = 0;
        Logics_Spotprice_ClearOutputs(s);
        s->error = 1;
        return;
    }
    s->error = 0;
    uint32_t type = s->type;
    if (s->typeIn) {
        const double v = LogicBlock_ReadDec(s->typeIn, 0);
        // Tested before the cast, because converting NaN or a number out of range is undefined.
        // Such inputs mean type 0, and 4.7 becomes 4.
        type = v < 0 || v > 16 || !std::isfinite(v) ? 0 : (uint32_t)v;
    }
    if (s->startIn && s->endIn) {
        // Rounding to the hour means that a time moving within one hour does not request new
        // statistics.
        const uint64_t start = Spotprice_LocalHourStart(InputMs(s->startIn));
        const uint64_t end = Spotprice_LocalHourStart(InputMs(s->endIn));
        if (start != s->spanStart || end != s->spanEnd || type != s->type || !s->selected) {
            // Cleared before the attempt, so a failure leaves no old figure on show, and the null
            // makes the next pass try again.
            s->selected = nullptr;
            s->selectedTime = nullptr;
            s->type = type;
            DateTimeMS from, to;
            if (DateTimeMS_SetEpoch(&from, start) == 0 && DateTimeMS_SetEpoch(&to, end) == 0 &&
                SpotpriceServer_GetSpanStats(m, &from, &to, &s->span) == 0) {
                s->spanStart = start;
                s->spanEnd = end;
                float first = 0;
                // When the first price of the span cannot be read, its mid value stands in.
                s->spanFirst = SpotpriceServer_GetValue(m, &from, &first) == 0 ? first : s->span.mid;
                (void)SelectSpan(s, type);
            } else {
                s->error = 1;
            }
        }
    } else if (type != s->type || !s->selected) {
        s->selected = nullptr;
        s->selectedTime = nullptr;
        s->type = type;
        (void)SelectWindow(s, m, type);
    }
    if (!s->selected) {
        s->price = 0;
        s->error = 1;
    } else {
        s->price = *s->selected;
    }
    if (s->selected && s->selectedTime) {
        s->time = (double)(s->selectedTime->epochMs / 1000);
        // Whole seconds from now; negative once the moment has passed.
        s->timeToPrice = s->time - (double)(SystemTimeMS(nullptr) / 1000);
    } else {
        s->time = s->timeToPrice = 0;
    }
}

void Logics_Spotprice_Dispose(void *instance)
{
    // Comes before the free, since the module is given the instance itself.
    Spotprice_DisposeGlobal(instance);
    BlockValues_Free(instance);
}

// ---- 1402 ----------------------------------------------------------------------------------------

int Logics_SpotpriceDisplacement_GetInputPtr(void *, const char *, const char *, void ***)
{
    // The block has no inputs, so the slot is left untouched.
    return 0;
}

int Logics_SpotpriceDisplacement_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kDisplacementOutputs, instance, type, name, out);
}

int Logics_SpotpriceDisplacement_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    D *s = LogicBlockPort_Make<D>(block, instance, Logics_SpotpriceDisplacement_GetInputPtr,
                                  Logics_SpotpriceDisplacement_GetOutputPtr, Logics_SpotpriceDisplacement_Work,
                                  Logics_SpotpriceDisplacement_Dispose);
    if (!s)
        return -1;
    block->rateDivisor = 1;
    if (Spotprice_InitializeGlobal(s) != 0) {
        BlockValues_Free(s);
        *instance = nullptr;
        return -1;
    }
    return 0;
}

// Places the current price between the lowest and highest of today and the forward window: 100 at
// the lowest, -100 at the highest, 0 in the middle.
void Logics_SpotpriceDisplacement_Work(void *instance, double, int32_t)
{
    D *s = static_cast<D *>(instance);
    const Spotprice *m = g_Spotprice;
    // Cleared first, so the early return below leaves zeros.
    s->lower = s->higher = s->value = 0;
    s->error = m ? 0 : 1;
    // A day with one flat price gives zeros without an error. Past this test high exceeds low, and
    // the division below has a non-zero divisor.
    if (!m || m->today.min == m->today.max)
        return;
    const float low = std::fmin(m->today.min, m->forward.min), high = std::fmax(m->today.max, m->forward.max);
    // With low 10 and high 30, a price of 15 gives 0.5, so Value and Higher are 50. A price of 25
    // gives -0.5, so Value is -50 and Lower 50.
    const float h = 1.0f - 2.0f * (m->current - low) / (high - low);
    s->value = 100.0f * h;
    if (h < 0)
        s->lower = 100.0f * std::fabs(h);
    else
        s->higher = s->value;
}

void Logics_SpotpriceDisplacement_Dispose(void *instance)
{
    Spotprice_DisposeGlobal(instance);
    BlockValues_Free(instance);
}

// ---- 1403 ----------------------------------------------------------------------------------------

int Logics_SpotpriceSelector_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kSelectorInputs, instance, type, name, slot);
}

int Logics_SpotpriceSelector_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kSelectorOutputs, instance, type, name, out);
}

int Logics_SpotpriceSelector_Initialize(LogicBlock *block, void **instance)
{
    if (!block || !instance)
        return -1;
    S *s = LogicBlockPort_Make<S>(block, instance, Logics_SpotpriceSelector_GetInputPtr,
                                  Logics_SpotpriceSelector_GetOutputPtr, Logics_SpotpriceSelector_Work,
                                  Logics_SpotpriceSelector_Dispose);
    if (!s)
        return -1;
    // Room for the 96 map characters and the terminator; the module is joined last, so a failed
    // text leaves nothing to undo there.
    if (wString_Initialize(&s->mapToday, 97) != 0 || wString_Initialize(&s->mapTomorrow, 97) != 0 ||
        Spotprice_InitializeGlobal(s) != 0) {
        wString_Dispose(&s->mapToday);
        wString_Dispose(&s->mapTomorrow);
        BlockValues_Free(s);
        *instance = nullptr;
        return -1;
    }
    s->quarters = BlockValues_Constant(block, "Quarters", 5);
    (void)LogicBlock_GetConstant_BOOL(block, "DefaultState", &s->defaultState);
    block->rateDivisor = 1;
    return 0;
}

// Both days are brought up to date before the search, because Next reads their marks. Output, next
// times and countdowns then follow from the nearest selected and unselected quarters.
void Logics_SpotpriceSelector_Work(void *instance, double, int32_t)
{
    S *s = static_cast<S *>(instance);
    Spotprice *m = g_Spotprice;
    s->output = s->defaultState;
    if (!m) {
        ClearSelector(s);
        s->error = 1;
        return;
    }
    s->error = 0;
    BlockValues_Follow(s->quartersIn, &s->quarters);
    // A day has 96 quarters, so larger counts mean the whole day and negative ones none.
    s->quarters = s->quarters < 0 ? 0 : s->quarters > 96 ? 96 : s->quarters;
    // A linked Time replaces the clock for the choice of days as well as for the countdowns.
    const uint64_t t = s->timeIn ? InputMs(s->timeIn) : SystemTimeMS(nullptr);
    const uint64_t today = Spotprice_LocalMidnight(t, 0), tomorrow = Spotprice_LocalMidnight(t, 1);
    if (!today || !tomorrow) {
        ClearSelector(s);
        s->error = 1;
        return;
    }
    Day(s, m, s->days[0], today, &s->mapToday);
    Day(s, m, s->days[1], tomorrow, &s->mapTomorrow);
    s->nextOn = s->nextOff = s->timeToNextOn = s->timeToNextOff = 0;
    const SpotpriceQuarter *on = Next(s, t, today, true), *off = Next(s, t, today, false);
    if (on) {
        s->nextOn = (double)(on->start.epochMs / 1000);
        // A selected quarter that has already begun contains t, so the output is on and NextOn
        // shows the start of the running quarter.
        s->output = t < on->start.epochMs ? 0 : 1;
        // The comparison guards an unsigned subtraction, which would wrap for a start in the past.
        s->timeToNextOn = t < on->start.epochMs ? (double)((on->start.epochMs - t) / 1000) : 0;
    } else {
        s->output = 0;
        // -1 marks that no such quarter is known, as distinct from 0 for one already running.
        s->nextOn = s->timeToNextOn = -1;
    }
    if (off) {
        s->nextOff = (double)(off->start.epochMs / 1000);
        // Decides last when an unselected quarter is known: if it lies ahead the output is on
        // until then, and if it contains t the output is off.
        s->output = t < off->start.epochMs ? 1 : 0;
        s->timeToNextOff = t < off->start.epochMs ? (double)((off->start.epochMs - t) / 1000) : 0;
    } else {
        s->nextOff = s->timeToNextOff = -1;
        // Without an unselected quarter the output is on if a selected one is known, and off when
        // no quarters are known.
        s->output = on ? 1 : 0;
    }
}

void Logics_SpotpriceSelector_Dispose(void *instance)
{
    S *s = static_cast<S *>(instance);
    if (!s)
        return;
    // The module is left first, while the instance is still whole; the texts must go before the
    // instance that holds them.
    Spotprice_DisposeGlobal(s);
    wString_Dispose(&s->mapToday);
    wString_Dispose(&s->mapTomorrow);
    BlockValues_Free(s);
}
