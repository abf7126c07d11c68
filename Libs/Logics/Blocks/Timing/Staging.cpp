// Staging: multi-stage sequencer, actuator positioner and running-time
// counter (see Staging.h).
#include "Libs/Logics/Blocks/Timing/Staging.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"

namespace {

// The stage number 1 to 8 that the format reads from the name, else 0.
int StageOf(const char *name, const char *format)
{
    int i = 0;
    // A name without a number, or with one outside the range, gives 0, which the callers take as
    // "not one of the numbered terminals".
    if (std::sscanf(name, format, &i) != 1 || i < 1 || i > kMultiStageStages)
        return 0;
    return i;
}

// ---- MultiStage ---------------------------------------------------------------------------------

const LogicBlockPort kMultiStageIn[] = {
    LOGIC_BLOCK_PORT(Logics_MultiStage, BOOL, "Enabled", enabled),
    LOGIC_BLOCK_PORT(Logics_MultiStage, BOOL, "Pause", pause),
    LOGIC_BLOCK_PORT(Logics_MultiStage, BOOL, "NextStage", nextStage),
    LOGIC_BLOCK_PORT(Logics_MultiStage, BOOL, "Inhibit", inhibit),
    LOGIC_BLOCK_PORT(Logics_MultiStage, DEC, "ForceStage", forceStage),
};
const LogicBlockPort kMultiStageOut[] = {
    LOGIC_BLOCK_PORT(Logics_MultiStage, BOOL, "Active", active),
    LOGIC_BLOCK_PORT(Logics_MultiStage, DEC, "CurrentStage", currentStage),
    LOGIC_BLOCK_PORT(Logics_MultiStage, DEC, "TimeToNext", timeToNext),
};

void AllStagesOff(Logics_MultiStage *m)
{
    std::memset(m->stage, 0, sizeof m->stage);
}

// Chooses the next stage whose time is not 0, starting at stage 1 when the
// sequence starts (or none was found before), else after the current one.
void ChooseStage(Logics_MultiStage *m, double now)
{
    // 0 means that no pause is running. Clearing it here lets the work function switch the chosen
    // stage on in the same pass.
    m->delayEnd = 0.0;
    // An end time of 0 marks a sequence that has not started. Otherwise the search begins one past
    // the current stage and wraps round, from index 7 to 0 with eight stages.
    int candidate = m->stageEnd == 0.0 || m->index < 0 ? 0 : (m->index + 1) % kMultiStageStages;
    int chosen = -1;
    // Each stage is tried once, so the loop ends even when all times are 0. From stage 2 with
    // stage 3 at 0 s and stage 4 at 10 s, index 2 is skipped and index 3 is chosen. A lone stage
    // with a time follows itself.
    for (int tries = 0; tries < kMultiStageStages; ++tries) {
        if (m->stageTime[candidate] != 0.0) {
            chosen = candidate;
            break;
        }
        candidate = (candidate + 1) % kMultiStageStages;
    }
    double t = chosen >= 0 ? m->stageTime[chosen] : 0.0;
    if (!(t > 0.0))  // a negative stage time, or none found: 1 s
        t = 1.0;
    m->stageEnd = now + t;
    // With nothing found the index becomes -1, no stage is switched on, and the 1 s set above
    // makes the search repeat soon.
    m->index = chosen;
}

}  // namespace

int Logics_MultiStage_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    // The fixed terminals are looked up first; the numbered ones are not in the table and are
    // resolved from their name, stage 1 at array place 0.
    if (LogicBlockPort_Serve(kMultiStageIn, instance, type, name, slot))
        return 1;
    const int i = std::strcmp(type, LogicBlock_DEC) == 0 ? StageOf(name, "Stage%iTime") : 0;
    if (!i)
        return 0;
    *slot = &static_cast<Logics_MultiStage *>(instance)->stageTimeIn[i - 1];
    return 1;
}

int Logics_MultiStage_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    if (LogicBlockPort_Serve(kMultiStageOut, instance, type, name, out))
        return 1;
    const int i = std::strcmp(type, LogicBlock_BOOL) == 0 ? StageOf(name, "Stage%i") : 0;
    if (!i)
        return 0;
    *out = &static_cast<Logics_MultiStage *>(instance)->stage[i - 1];
    return 1;
}

void Logics_MultiStage_Work(void *instance, double now, int32_t)
{
    // Two end times carry the sequence: stageEnd, 0 before the first stage, and delayEnd, 0
    // outside a pause between stages. The numbered steps first correct these times, then let an
    // input override them, then move the sequence on and finally write the outputs.
    Logics_MultiStage *m = static_cast<Logics_MultiStage *>(instance);
    // 1.
    if (m->enabled && LogicBlock_ReadBool(m->enabled, 0) != 1) {
        // Disabling wipes the sequence rather than holding it. With stageEnd at 0, the next
        // enabled pass begins at stage 1 without a pause before it.
        m->active = 0;
        m->currentStage = 0.0;
        m->timeToNext = 0.0;
        AllStagesOff(m);
        m->stageEnd = 0.0;
        m->delayEnd = 0.0;
        m->index = 0;
        m->lastPass = now;
        return;
    }
    // 2. Held or inhibited, neither the stage nor the pause runs on.
    const bool held = BlockValues_High(m->pause);
    const bool inhibited = BlockValues_High(m->inhibit);
    // Both end times are pushed on by the time since the last pass, so what is left stays the
    // same: with an end at 110 and passes at 100 and 101, the end becomes 111 and 10 s remain. End
    // times of 0 are left alone, as they are marks. The first pass has no interval to add.
    if ((held || inhibited) && m->lastPass > 0.0) {
        const double dt = now - m->lastPass;
        if (m->stageEnd > 0.0)
            m->stageEnd += dt;
        if (m->delayEnd > 0.0)
            m->delayEnd += dt;
    }
    // 3. A stage-time input that is not a number keeps the kept time.
    m->lastPass = now;
    for (int i = 0; i < kMultiStageStages; ++i) {
        if (!m->stageTimeIn[i])
            continue;
        const double v = LogicBlock_ReadDec(m->stageTimeIn[i], 0.0);
        if (!std::isnan(v))
            m->stageTime[i] = v;
    }
    // 4.
    if (m->forceStage) {
        const double v = LogicBlock_ReadDec(m->forceStage, 0.0);
        // A forced stage returns before the pause, inhibit and sequence steps, so it wins over
        // them. The index is kept but the end time is not pushed on, so a stage whose time ran out
        // meanwhile ends in the first pass after the forcing. Values outside the range leave the
        // sequence running.
        if (v >= 1.0 && v <= (double)kMultiStageStages) {
            for (int i = 0; i < kMultiStageStages; ++i)
                m->stage[i] = v == (double)(i + 1) ? 1 : 0;
            m->currentStage = v;
            m->timeToNext = 0.0;
            return;
        }
    }
    // 5.
    if (m->nextStage) {
        // Only the rising edge counts, so an input held high skips one stage. The stage is ended
        // by moving its end to now, which sends it through the same pause as a stage that ran its
        // full time.
        if (LogicBlock_ReadBool(m->nextStage, 0) != 1) {
            m->nextSeen = 0;
        } else if (!m->nextSeen) {
            m->nextSeen = 1;
            m->stageEnd = now;
        }
    }
    // 6.
    if (!held && !inhibited && now >= m->stageEnd) {
        // The first stage starts at once, as there is nothing to pause after. Otherwise the pause
        // comes first: with a delay of 1 s and an end at 110, all stages go off at 110 and
        // delayEnd becomes 111. At 111 the next stage is chosen, and a 10 s stage then ends at
        // 121. With no delay the change happens in one pass.
        if (m->stageEnd > 0.0 && m->delay > 0.0 && m->delayEnd == 0.0) {
            m->delayEnd = now + m->delay;
            AllStagesOff(m);
        } else if (!(m->delay != 0.0 && now < m->delayEnd)) {
            ChooseStage(m, now);
        }
    }
    // 7.
    if (m->index < 0) {
        m->currentStage = 0.0;
        m->timeToNext = 0.0;
    } else {
        m->currentStage = (double)(m->index + 1);
        // The following pause is included: with an end at 110, a delay of 1 s and the time 104,
        // this shows 7 s.
        m->timeToNext = m->stageEnd - now + m->delay;
    }
    // Inhibit hides the sequence but keeps its index and times, so the same stage comes back with
    // its remaining time.
    if (inhibited) {
        m->active = 0;
        m->currentStage = 0.0;
        AllStagesOff(m);
        return;
    }
    // During a pause the stages stay off as they were cleared; otherwise exactly the current one
    // is on.
    if (m->delayEnd == 0.0) {
        for (int i = 0; i < kMultiStageStages; ++i)
            m->stage[i] = i == m->index ? 1 : 0;
    }
    m->active = 1;
}

void Logics_MultiStage_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_MultiStage_Initialize(LogicBlock *block, void **instance)
{
    Logics_MultiStage *m = BLOCK_TERMINALS_NEW(Logics_MultiStage, MultiStage);
    if (!m)
        return -1;
    *instance = m;
    m->delay = BlockValues_Constant(block, "Delay", 1.0);
    for (int i = 0; i < kMultiStageStages; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Stage%iTime", i + 1);
        // These are the times used while the matching input is unwired or has given no number yet.
        m->stageTime[i] = BlockValues_Constant(block, name, 10.0);
    }
    return 0;
}

// ---- IncreaseDecrease ---------------------------------------------------------------------------

namespace {

const LogicBlockPort kIncreaseDecreaseIn[] = {
    LOGIC_BLOCK_PORT(Logics_IncreaseDecrease, DEC, "Input", input),
    LOGIC_BLOCK_PORT(Logics_IncreaseDecrease, BOOL, "Disable", disable),
};
const LogicBlockPort kIncreaseDecreaseOut[] = {
    LOGIC_BLOCK_PORT(Logics_IncreaseDecrease, DEC, "Position", position),
    LOGIC_BLOCK_PORT(Logics_IncreaseDecrease, BOOL, "Increase", increase),
    LOGIC_BLOCK_PORT(Logics_IncreaseDecrease, BOOL, "Decrease", decrease),
    LOGIC_BLOCK_PORT(Logics_IncreaseDecrease, DEC, "Startup", startup),
};

}  // namespace

BLOCK_TERMINALS_SERVE(IncreaseDecrease, kIncreaseDecreaseIn, kIncreaseDecreaseOut)

void Logics_IncreaseDecrease_Work(void *instance, double now, int32_t)
{
    // The value of startupEnd tells the phase: 0 means the reference run has not begun, a positive
    // value is its end time, and -1 means it is done. Since the position is calculated and not
    // measured, that run is what makes the model agree with the real actuator.
    Logics_IncreaseDecrease *a = static_cast<Logics_IncreaseDecrease *>(instance);
    // 1., 2.
    a->increase = 0;
    a->decrease = 0;
    if (BlockValues_High(a->disable)) {
        // Moving the time on keeps the disabled period from being counted as travel later. A
        // finished reference run stays finished, and the position is kept.
        a->lastPass = now;
        if (a->startupEnd > 0.0)
            a->startupEnd = 0.0;  // starts again once enabled
        return;
    }
    // 3.-5. The actuator runs towards Min for the full time before the model
    // is used.
    if (a->startupEnd == 0.0) {
        a->position = a->min;
        // 0 makes the first pass after the reference run take only the time, so the run itself
        // does not count as travel.
        a->lastPass = 0.0;
        a->startupEnd = now + a->time;
        a->startup = a->time;
        return;
    }
    if (a->startupEnd > 0.0) {
        // With a running time of 120 s begun at 1000, Decrease stays on until 1120 while Startup
        // counts down to 0.
        if (now < a->startupEnd) {
            a->position = a->min;
            a->lastPass = 0.0;
            a->decrease = 1;
            a->startup = a->startupEnd - now;
            return;
        }
        a->startup = 0.0;
        a->startupEnd = -1.0;
    }
    // 6. A wanted position that is not a number moves nothing.
    if (!a->input)
        return;
    // Travel is worked out from the time between two passes, so the first one has nothing to move
    // by.
    if (a->lastPass == 0.0) {
        a->lastPass = now;
        return;
    }
    const double wanted = LogicBlock_ReadDec(a->input, a->position);
    if (std::isnan(wanted)) {
        // Without this, the first valid value after a gap would move the model by the whole gap in
        // one step.
        a->lastPass = now;
        return;
    }
    // 7., 8.
    const double target = std::fmin(std::fmax(wanted, a->min), a->max);
    // The dead zone only decides when a move begins; once begun, it goes on until the target is
    // reached. With a zone of 0.2 and the position at 50, a target of 50.1 does nothing, while 51
    // is approached all the way.
    if (a->moving || std::fabs(a->position - target) > a->deadZone) {
        a->moving = 1;
        // The model travels the full range in the running time: 0 to 100 in 120 s is about 0.83
        // for each second.
        const double step = (a->max - a->min) / a->time * (now - a->lastPass);
        if (a->position < target) {
            a->increase = 1;
            a->position += step;
            // A step seldom lands on the target, so passing it counts as arrival and the position
            // is set to it exactly. The output stays on for this last pass.
            if (a->position >= target) {
                a->moving = 0;
                a->position = target;
            }
        } else {
            a->decrease = 1;
            a->position -= step;
            if (a->position <= target) {
                a->moving = 0;
                a->position = target;
            }
        }
    }
    // 9. A target inside an end band keeps the actuator pressed against it.
    if (a->min + a->edges > target && !a->increase)
        a->decrease = 1;
    else if (a->max - a->edges < target && !a->decrease)
        a->increase = 1;
    // 10.
    a->lastPass = now;
}

void Logics_IncreaseDecrease_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_IncreaseDecrease_Initialize(LogicBlock *block, void **instance)
{
    Logics_IncreaseDecrease *a = BLOCK_TERMINALS_NEW(Logics_IncreaseDecrease, IncreaseDecrease);
    if (!a)
        return -1;
    *instance = a;
    // A running time of 0 gives 120 s; so does one that is negative or not a
    // number, which would drive the model away from its target.
    a->time = BlockValues_Constant(block, "Time", 120.0);
    if (!(a->time > 0.0) || !std::isfinite(a->time))
        a->time = 120.0;
    a->max = BlockValues_Constant(block, "Max", 100.0);
    a->min = BlockValues_Constant(block, "Min", 0.0);
    // The width of the end bands. With 0 to 100 and 0.2, a target above 99.8 keeps Increase on and
    // one below 0.2 keeps Decrease on, which makes up for drift between model and actuator at the
    // ends.
    a->edges = BlockValues_Constant(block, "Edges", 0.2);
    a->deadZone = BlockValues_Constant(block, "DeadZone", 0.2);
    // A negative zone would be exceeded even with the position on its target, so the actuator
    // would not come to rest.
    if (a->deadZone < 0.0)
        a->deadZone = 0.2;
    a->position = a->min;
    return 0;
}

// ---- TimeCounter --------------------------------------------------------------------------------

namespace {

const LogicBlockPort kTimeCounterIn[] = {
    LOGIC_BLOCK_PORT(Logics_TimeCounter, BOOL, "Active", active),
    LOGIC_BLOCK_PORT(Logics_TimeCounter, BOOL, "Reset", reset),
};
const LogicBlockPort kTimeCounterOut[] = {LOGIC_BLOCK_PORT(Logics_TimeCounter, DEC, "Time", time)};

}  // namespace

BLOCK_TERMINALS_SERVE(TimeCounter, kTimeCounterIn, kTimeCounterOut)

void Logics_TimeCounter_Work(void *instance, double now, int32_t tick)
{
    Logics_TimeCounter *c = static_cast<Logics_TimeCounter *>(instance);
    // 1.
    if (c->active) {
        // Time is added between two active passes, so the first one only marks the beginning:
        // active at 100, 101 and 102 gives 2 s. An unwired input leaves the count alone.
        if (LogicBlock_ReadBool(c->active, 0) == 1) {
            if (c->lastPass > 0.0)
                c->time += now - c->lastPass;
            c->lastPass = now;
        } else {
            // 0 closes the interval, so the inactive time is not added when the input comes back.
            c->lastPass = 0.0;
        }
    }
    // 2.
    if (BlockValues_High(c->reset)) {
        // Reset comes after the counting and so wins over it. While it is held, each pass starts
        // the interval afresh and the time stays at 0.
        c->time = 0.0;
        c->lastPass = 0.0;
    }
    // 3. Written with the next periodic save, only when it changed.
    if (tick >= 1 && c->persistent) {
        // A stored value that is missing or not a number counts as changed and is written.
        json_t *v = nullptr;
        if (LogicBlock_GetStorageValue(c->block, "time", &v) == 0 && json_is_number(v) &&
            json_number_value(v) == c->time)
            return;
        (void)LogicBlock_SetStorage_WLDEC(c->block, "time", c->time, 0);
    }
}

void Logics_TimeCounter_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_TimeCounter_Initialize(LogicBlock *block, void **instance)
{
    Logics_TimeCounter *c = BLOCK_TERMINALS_NEW(Logics_TimeCounter, TimeCounter);
    if (!c)
        return -1;
    *instance = c;
    // The default is set before the lookup, so the time is kept unless the constant says
    // otherwise.
    c->persistent = 1;
    (void)LogicBlock_GetConstant_BOOL(block, "Persistent", &c->persistent);
    json_t *v = nullptr;
    // A stored value is taken over only if it is a finite number, since adding to NaN or infinity
    // would spoil the count for good.
    if (c->persistent && LogicBlock_GetStorageValue(block, "time", &v) == 0 && json_is_number(v) &&
        std::isfinite(json_number_value(v)))
        c->time = json_number_value(v);
    return 0;
}
