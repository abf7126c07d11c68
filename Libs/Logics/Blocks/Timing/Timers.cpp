// Timers: timer, pulser, slow PWM and minimum on/off hold (see Timers.h).
#include "Libs/Logics/Blocks/Timing/Timers.h"

#include <jansson.h>

#include <cmath>

#include "Libs/Logics/Blocks/BlockValues.h"
#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/SystemTime.h"

namespace {

// ---- Timer --------------------------------------------------------------------------------------

const LogicBlockPort kTimerIn[] = {
    LOGIC_BLOCK_PORT(Logics_Timer, BOOL, "Enabled", enabled),
    LOGIC_BLOCK_PORT(Logics_Timer, BOOL, "Reset", reset),
    LOGIC_BLOCK_PORT(Logics_Timer, BOOL, "Toggle", toggle),
    LOGIC_BLOCK_PORT(Logics_Timer, DEC, "Time", timeIn),
};
// "Time" names two different values: the input port sets the length of the cycle, this output port
// shows the seconds left.
const LogicBlockPort kTimerOut[] = {
    LOGIC_BLOCK_PORT(Logics_Timer, BOOL, "Active", active),
    LOGIC_BLOCK_PORT(Logics_Timer, DEC, "Time", remaining),
};

// Idle: a true trigger starts a cycle now with the output on, a false one
// leaves it off; either shows the whole time.
void StartOrIdle(Logics_Timer *t, uint8_t trigger, double now)
{
    // A false trigger leaves "running" as it is. That holds because callers pass a false trigger
    // only while no cycle is running.
    if (trigger) {
        t->start = now;
        t->active = 1;
        t->running = 1;
    } else {
        t->active = 0;
    }
    t->remaining = t->time;
}

// Clears the cycle for a toggle that ends it. "toggleSeen" stays set, so a "Toggle" that remains
// high is not taken for another rising edge on the next pass.
void TimerStop(Logics_Timer *t)
{
    t->active = 0;
    t->remaining = 0.0;
    t->running = 0;
    t->resetLatch = 0;
    t->retrigger = 0;
    t->start = 0.0;
}

}  // namespace

// Pulse of length T that a new rise of the trigger restarts. With T = 10, a pulse restarted by a
// rise at 105 stays on up to and including 115 and goes off on the first pass after that.
// "running" outlasts the pulse while the trigger is high, which is what blocks a second pulse.
void Logics_Timer_Internal_Work_RetrigPulse(Logics_Timer *t, uint8_t trigger, double now)
{
    const double T = t->time;
    if (t->running) {
        if (BlockValues_High(t->reset)) {
            t->active = 0;
            t->remaining = T;
            t->start = 0.0;
            t->running = 0;
            // Without the latch, a trigger that is still true would start a new pulse on the pass
            // after the reset.
            t->resetLatch = 1;
        } else if (now > t->start + T) {
            // A trigger that stays high after the pulse cannot start another.
            t->active = 0;
            t->remaining = 0.0;
            t->start = 0.0;
            if (!trigger)
                t->running = 0;
        } else {
            // "retrigger" turns the level into an edge: the start moves once when the trigger is
            // seen high, then not again until a pass has seen it low. Without it a trigger held
            // high would extend the pulse for as long as it lasts.
            if (!trigger) {
                t->retrigger = 0;
            } else if (!t->retrigger) {
                t->start = now;
                t->active = 1;
                t->retrigger = 1;
            }
            t->remaining = T - (now - t->start);
        }
        return;
    }
    // After a reset both "Reset" and the trigger must be low on the same pass before the latch
    // opens. That pass starts nothing; a pulse can begin on the next one at the earliest.
    if (t->resetLatch && t->reset) {
        if (BlockValues_High(t->reset) || trigger)
            return;
        t->active = 0;
        t->remaining = T;
        t->resetLatch = 0;
        return;
    }
    // A latch that is still set here means "Reset" is no longer wired, so the trigger alone has to
    // fall to release it.
    if (trigger && t->resetLatch)
        return;
    StartOrIdle(t, trigger, now);
    if (!trigger)
        t->resetLatch = 0;
}

// Modes 2 and 3 differ in what a falling trigger does. Mode 2 drops the delay or the output at
// once; mode 3 carries on and holds the output until a reset. With T = 5 and a start at 20, the
// output comes on at the first pass after 25. "start" is kept after that, so the same branch holds
// the output on.
void Logics_Timer_Internal_Work_OnDelay(Logics_Timer *t, uint8_t trigger, double now)
{
    const double T = t->time;
    if (t->running) {
        if (BlockValues_High(t->reset)) {
            t->active = 0;
            t->remaining = T;
            t->start = 0.0;
            t->running = 0;
        } else if (!trigger && t->mode == 2) {
            t->active = 0;
            t->remaining = 0.0;
            t->start = 0.0;
            t->running = 0;
        } else if (now > t->start + T) {
            t->active = 1;
            t->remaining = 0.0;
        } else {
            t->remaining = T - (now - t->start);
        }
        return;
    }
    if (trigger) {
        t->start = now;
        t->running = 1;
    }
    // The pass that starts the delay still reports the output off, even with a time of 0, because
    // expiry is tested from the next pass on.
    t->active = 0;
    t->remaining = T;
}

// "Reset" is tested first and wins over a true trigger, unlike in modes 1 and 2, where it is
// looked at only in a running cycle. With T = 30 and the trigger last true at 100, the output
// stays on until the first pass at or after 130.
void Logics_Timer_Internal_Work_OffDelay(Logics_Timer *t, uint8_t trigger, double now)
{
    const double T = t->time;
    if (BlockValues_High(t->reset)) {
        t->active = 0;
        t->remaining = T;
        t->start = 0.0;
        t->running = 0;
        return;
    }
    // "running" and "start" are left alone when the delay is over, so the output stays off with 0
    // seconds shown until the trigger returns or a reset shows the whole time again.
    if (t->running && !trigger) {
        if (now >= t->start + T) {
            t->active = 0;
            t->remaining = 0.0;
        } else {
            t->remaining = T - (now - t->start);
        }
        return;
    }
    // The delay starts again on every pass with a true trigger.
    StartOrIdle(t, trigger, now);
}

// The minimum counts from the moment the output went on, and a trigger that returns during it does
// not move the start. With T = 60 and a start at 100, a trigger that falls at 130 leaves the
// output on until 160; one that falls at 200 switches it off on that pass. "Reset" is not read in
// this mode.
void Logics_Timer_Internal_Work_MinOn(Logics_Timer *t, uint8_t trigger, double now)
{
    const double T = t->time;
    if (t->running) {
        if (trigger) {
            t->remaining = now < t->start + T ? T - (now - t->start) : 0.0;
        } else {
            t->remaining = T - (now - t->start);
            if (now >= t->start + T) {
                t->active = 0;
                t->remaining = 0.0;
                t->running = 0;
            }
        }
        return;
    }
    StartOrIdle(t, trigger, now);
}

void Logics_Timer_Internal_Work_MinOff(Logics_Timer *t, uint8_t trigger, double now)
{
    // Here start is the moment the output went off; 0 while it is on.
    const double T = t->time;
    if (t->running) {
        // The off time is running, and the trigger is ignored until it is over. The pass that ends
        // it takes the trigger as it is then, so a request made meanwhile takes effect if it still
        // stands.
        if (t->start > 0.0) {
            if (now < t->start + T) {
                t->active = 0;
                t->remaining = T - (now - t->start);
                return;
            }
            t->active = trigger ? 1 : 0;
            t->remaining = T;
            t->start = 0.0;
            if (!trigger)
                t->running = 0;
        } else if (trigger) {
            t->active = 1;
            t->remaining = T;
        } else {
            // The trigger fell while the output was on: the off time starts here, and the nonzero
            // start sends the next passes into the branch above.
            t->start = now;
            t->active = 0;
            t->remaining = T;
        }
        return;
    }
    if (trigger) {
        t->start = 0.0;
        t->active = 1;
        t->running = 1;
    } else {
        t->active = 0;
    }
    t->remaining = T;
}

// Follows the trigger for at most T seconds. A falling trigger ends the output at once; after the
// time is up "running" stays set, so a trigger that remains high cannot begin another cycle.
void Logics_Timer_Internal_Work_MaxOn(Logics_Timer *t, uint8_t trigger, double now)
{
    const double T = t->time;
    if (t->running) {
        if (!trigger) {
            t->active = 0;
            t->remaining = 0.0;
            t->running = 0;
        } else if (t->start + T > now) {
            t->remaining = T - (now - t->start);
        } else {
            // Over: the next cycle waits for the trigger to fall.
            t->active = 0;
            t->remaining = 0.0;
        }
        return;
    }
    // Idle and low, the remaining time stays as the last cycle left it.
    const double remaining = t->remaining;
    StartOrIdle(t, trigger, now);
    if (!trigger)
        t->remaining = remaining;
}

BLOCK_TERMINALS_SERVE(Timer, kTimerIn, kTimerOut)

void Logics_Timer_Work(void *instance, double now, int32_t)
{
    Logics_Timer *t = static_cast<Logics_Timer *>(instance);
    // 1., 2.
    uint8_t trigger = t->enabled ? (LogicBlock_ReadBool(t->enabled, 0) == 1) : 1;
    // The time is followed before the mode runs, and the modes compare against start + T, so a new
    // time also acts on a cycle under way. A cycle begun at 100 with 10 seconds is over at 106 if
    // the time drops to 4.
    BlockValues_Follow(t->timeIn, &t->time);
    // 3. A rising "Toggle" ends an active timer, else triggers this pass.
    if (t->toggle) {
        if (LogicBlock_ReadBool(t->toggle, 0) != 1) {
            t->toggleSeen = 0;
        } else if (!t->toggleSeen) {
            t->toggleSeen = 1;
            // The output decides, not "running": a toggle during an on delay counts as a trigger
            // and does not cancel the delay.
            if (t->active) {
                // Returning here keeps the mode from starting a new cycle on the same pass when
                // "Enabled" is still true.
                TimerStop(t);
                return;
            }
            // This trigger lasts for one pass. Where "Enabled" is wired and low, modes 2 and 7
            // therefore drop the cycle on the next pass, while modes 1, 3, 4 and 5 run it to its
            // end.
            trigger = 1;
        }
    }
    // 4.
    switch (t->mode) {
    case 1: Logics_Timer_Internal_Work_RetrigPulse(t, trigger, now); break;
    case 2:
    case 3: Logics_Timer_Internal_Work_OnDelay(t, trigger, now); break;
    case 4: Logics_Timer_Internal_Work_OffDelay(t, trigger, now); break;
    case 5: Logics_Timer_Internal_Work_MinOn(t, trigger, now); break;
    case 6: Logics_Timer_Internal_Work_MinOff(t, trigger, now); break;
    case 7: Logics_Timer_Internal_Work_MaxOn(t, trigger, now); break;
    default: break;
    }
}

void Logics_Timer_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_Timer_Initialize(LogicBlock *block, void **instance)
{
    Logics_Timer *t = BLOCK_TERMINALS_NEW(Logics_Timer, Timer);
    if (!t)
        return -1;
    *instance = t;
    // The default is set first because the result of the read below is ignored.
    t->mode = 1;
    (void)LogicBlock_GetConstant_ENUM(block, "Type", &t->mode);
    t->time = BlockValues_Constant(block, "Time", 1.0);
    return 0;
}

// ---- Pulser -------------------------------------------------------------------------------------

namespace {

// A period of 0 would leave the next switch at the moment just reached, so the phase would have no
// length.
constexpr double kShortestPeriod = 0.001;

const LogicBlockPort kPulserIn[] = {
    LOGIC_BLOCK_PORT(Logics_Pulser, BOOL, "Enabled", enabled),
    LOGIC_BLOCK_PORT(Logics_Pulser, BOOL, "Reset", reset),
    LOGIC_BLOCK_PORT(Logics_Pulser, DEC, "OnPeriod", onIn),
    LOGIC_BLOCK_PORT(Logics_Pulser, DEC, "OffPeriod", offIn),
};
const LogicBlockPort kPulserOut[] = {
    LOGIC_BLOCK_PORT(Logics_Pulser, BOOL, "State", state),
    LOGIC_BLOCK_PORT(Logics_Pulser, DEC, "TimeToOn", timeToOn),
    LOGIC_BLOCK_PORT(Logics_Pulser, DEC, "TimeToOff", timeToOff),
};

// Raises short, zero and negative periods to the minimum; it does not round. 0 becomes 0.001 and
// 2.5 stays 2.5.
double Floor(double period)
{
    return period < kShortestPeriod ? kShortestPeriod : period;
}

// Ends the running phase or counts it down. The next switch advances from the
// scheduled time, not from the pass that notices it, so the train does not
// drift. A shortened period cuts the running phase to its new length.
void PulserPhase(Logics_Pulser *p, double now, uint8_t on, double thisPeriod, double nextPeriod,
                 double *thisLeft, double *nextLeft)
{
    // A train that has not started switches at once. Since it begins with the state off, its first
    // phase is an on phase.
    if (!p->started || now >= p->nextSwitch) {
        *thisLeft = 0.0;
        *nextLeft = nextPeriod;
        // With an off period of 3, a switch due at 100 but noticed at 100.4 sets the next one to
        // 103, not 103.4. After a long gap between passes the train catches up by one switch per
        // pass.
        p->nextSwitch = (p->nextSwitch == 0.0 ? now : p->nextSwitch) + nextPeriod;
        p->state = on ? 0 : 1;
        p->started = 1;
        return;
    }
    *nextLeft = 0.0;
    *thisLeft = p->nextSwitch - now;
    // A longer period does not stretch the running phase; it counts from the next phase of that
    // kind. With 8 seconds left, a period cut to 5 leaves 5.
    if (*thisLeft > thisPeriod) {
        *thisLeft = thisPeriod;
        p->nextSwitch = now + thisPeriod;
    }
}

}  // namespace

BLOCK_TERMINALS_SERVE(Pulser, kPulserIn, kPulserOut)

void Logics_Pulser_Work(void *instance, double now, int32_t)
{
    Logics_Pulser *p = static_cast<Logics_Pulser *>(instance);
    // 1.
    if (p->enabled && LogicBlock_ReadBool(p->enabled, 0) != 1) {
        // Everything is cleared, so the train begins with a full on phase when "Enabled" returns.
        p->state = 0;
        p->timeToOn = 0.0;
        p->timeToOff = 0.0;
        p->started = 0;
        p->nextSwitch = 0.0;
        p->resetSeen = 0;
        return;
    }
    // 2. A rising "Reset" starts a new on phase on this very pass.
    if (p->reset) {
        if (LogicBlock_ReadBool(p->reset, 0) != 1) {
            p->resetSeen = 0;
        } else if (!p->resetSeen) {
            p->resetSeen = 1;
            // The state must be off here, because the phase step below turns an unstarted train to
            // the opposite state, which then is on.
            p->state = 0;
            p->started = 0;
            p->nextSwitch = 0.0;
        }
    }
    // 3.
    BlockValues_Follow(p->offIn, &p->offPeriod);
    BlockValues_Follow(p->onIn, &p->onPeriod);
    // The limit is applied again on every enabled pass, since a wired input can bring in a shorter
    // period at any time.
    p->offPeriod = Floor(p->offPeriod);
    p->onPeriod = Floor(p->onPeriod);
    // 4., 5.
    if (p->state)
        PulserPhase(p, now, 1, p->onPeriod, p->offPeriod, &p->timeToOff, &p->timeToOn);
    else
        PulserPhase(p, now, 0, p->offPeriod, p->onPeriod, &p->timeToOn, &p->timeToOff);
}

void Logics_Pulser_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_Pulser_Initialize(LogicBlock *block, void **instance)
{
    Logics_Pulser *p = BLOCK_TERMINALS_NEW(Logics_Pulser, Pulser);
    if (!p)
        return -1;
    *instance = p;
    p->onPeriod = Floor(BlockValues_Constant(block, "OnPeriod", 1.0));
    p->offPeriod = Floor(BlockValues_Constant(block, "OffPeriod", 1.0));
    return 0;
}

// ---- PWM ----------------------------------------------------------------------------------------

namespace {

const LogicBlockPort kPWMIn[] = {
    LOGIC_BLOCK_PORT(Logics_PWM, DEC, "Duty", duty),
    LOGIC_BLOCK_PORT(Logics_PWM, DEC, "Interval", intervalIn),
};
const LogicBlockPort kPWMOut[] = {
    LOGIC_BLOCK_PORT(Logics_PWM, BOOL, "Output", output),
    LOGIC_BLOCK_PORT(Logics_PWM, DEC, "TimeToNext", timeToNext),
};

// Holds the output steady at 0 or 100 percent. The negative phase start makes the next duty in
// between begin a new cycle with the start mode.
void PWMHold(Logics_PWM *m, uint8_t output)
{
    m->output = output;
    m->timeToNext = 0.0;
    m->phaseStart = -1.0;
}

}  // namespace

BLOCK_TERMINALS_SERVE(PWM, kPWMIn, kPWMOut)

void Logics_PWM_Work(void *instance, double now, int32_t)
{
    Logics_PWM *m = static_cast<Logics_PWM *>(instance);
    // 1. An interval input that is not a number falls back to the constant.
    if (!m->duty)
        return;
    double interval = m->interval;
    BlockValues_Follow(m->intervalIn, &interval);
    const double duty = LogicBlock_ReadDec(m->duty, 0.0);
    // 2. A duty that is not a number (a failed producer) switches off.
    if (duty <= 0.0 || std::isnan(duty)) {
        PWMHold(m, 0);
        return;
    }
    if (duty >= 100.0) {
        PWMHold(m, 1);
        return;
    }
    // 3.
    const double on = duty / 100.0 * interval;
    // A phase shorter than the minimum width is lengthened at the cost of the other, so the cycle
    // keeps its interval. With 240 seconds and a width of 1, a duty of 25 gives 60 on and 180 off,
    // 0.2 gives 1 and 239 instead of 0.48 and 239.52, and 99.8 gives 239 and 1.
    double onTime = on;
    double offTime = interval - on;
    if (on < m->minWidth) {
        onTime = m->minWidth;
        offTime = interval - m->minWidth;
    } else if (offTime < m->minWidth) {
        onTime = interval - m->minWidth;
        offTime = m->minWidth;
    }
    // 4.-6.
    if (m->phaseStart < 0.0) {
        m->phaseStart = now;
        m->output = m->startMode;
    }
    // The end is worked out afresh from the present duty, so a change acts within the running
    // phase. At 80 seconds into an on phase of a 240 second interval, going from 50 to 25 percent
    // ends the phase on this pass, as 60 seconds have gone by.
    const double end = m->phaseStart + (m->output ? onTime : offTime);
    m->timeToNext = end - now;
    if (end <= now) {
        // The new phase counts from this pass and not from the planned end, so a late pass
        // lengthens the cycle slightly, unlike in the pulser.
        m->phaseStart = now;
        m->output = m->output ? 0 : 1;
    }
    if (m->timeToNext < 0.0)
        m->timeToNext = 0.0;
}

void Logics_PWM_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_PWM_Initialize(LogicBlock *block, void **instance)
{
    Logics_PWM *m = BLOCK_TERMINALS_NEW(Logics_PWM, PWM);
    if (!m)
        return -1;
    *instance = m;
    m->interval = BlockValues_Constant(block, "Interval", 240.0);
    m->minWidth = BlockValues_Constant(block, "MinWidth", 1.0);
    (void)LogicBlock_GetConstant_BOOL(block, "StartMode", &m->startMode);
    m->startMode = m->startMode ? 1 : 0;
    // Zero would read as a phase begun at engine second 0, and the start mode would not be
    // applied.
    m->phaseStart = -1.0;
    return 0;
}

// ---- MinOnMinOff --------------------------------------------------------------------------------

namespace {

const LogicBlockPort kMinOnMinOffIn[] = {
    LOGIC_BLOCK_PORT(Logics_MinOnMinOff, BOOL, "Input", input),
    LOGIC_BLOCK_PORT(Logics_MinOnMinOff, DEC, "MinOn", minOnIn),
    LOGIC_BLOCK_PORT(Logics_MinOnMinOff, DEC, "MinOff", minOffIn),
};
const LogicBlockPort kMinOnMinOffOut[] = {
    LOGIC_BLOCK_PORT(Logics_MinOnMinOff, BOOL, "Output", output),
    LOGIC_BLOCK_PORT(Logics_MinOnMinOff, BOOL, "Blocked", blocked),
    LOGIC_BLOCK_PORT(Logics_MinOnMinOff, DEC, "Time", time),
};

// A hold time that is not a number holds nothing.
double HoldTime(const void *slot, double constant)
{
    // The constant serves both when the input is unwired and as the default for the read.
    const double v = slot ? LogicBlock_ReadDec(slot, constant) : constant;
    return std::isfinite(v) ? v : 0.0;
}

// Keeps the output and the hold end in storage: the output with the next
// periodic save, a new hold end at once (unless the storage holds it).
void Remember(Logics_MinOnMinOff *m)
{
    (void)LogicBlock_SetStorageValue(m->block, "currentOutput", json_boolean(m->output == 1), 0);
    json_t *stored = nullptr;
    if (LogicBlock_GetStorageValue(m->block, "nextTime", &stored) == 0 && json_is_number(stored) &&
        json_number_value(stored) == m->holdEnd)
        return;
    (void)LogicBlock_SetStorage_WLDEC(m->block, "nextTime", m->holdEnd, 1);
}

}  // namespace

BLOCK_TERMINALS_SERVE(MinOnMinOff, kMinOnMinOffIn, kMinOnMinOffOut)

void Logics_MinOnMinOff_Work(void *instance, double, int32_t)
{
    Logics_MinOnMinOff *m = static_cast<Logics_MinOnMinOff *>(instance);
    // 1., 2.
    if (!m->input) {
        m->output = 0;
        m->time = 0.0;
        return;
    }
    // The first wired pass does not read the input, so an output restored from storage stands
    // until the second one.
    if (!m->firstDone) {
        m->firstDone = 1;
        return;
    }
    // 3.
    const double now = (double)SystemTimeMS(nullptr) / 1000.0;
    const double minOn = HoldTime(m->minOnIn, m->minOn);
    const double minOff = HoldTime(m->minOffIn, m->minOff);
    const uint8_t in = LogicBlock_ReadBool(m->input, 0) == 1 ? 1 : 0;
    if (m->holdEnd != 0.0) {
        // A hold end further away than the hold itself comes from a clock
        // that was later than it is now (not set yet after a restart, or
        // stepped back): the hold then lasts its own length from now.
        const double longest = m->output ? minOn : minOff;
        // The same test shortens a running hold when its time is reduced; a longer time leaves the
        // hold as it is. With the output on, a minimum of 60 and a stored end of 5000 at clock
        // second 1000, the end becomes 1060.
        if (m->holdEnd > now + longest) {
            m->holdEnd = now + (longest > 0.0 ? longest : 0.0);
            Remember(m);
        }
    }
    // A change and the end of a hold fall on different passes. With both times 60 and a rise at
    // 1000, the output goes on and is held to 1060. A fall at 1010 is ignored, the first pass at
    // or after 1060 clears the hold, and the next one switches off and begins the off hold.
    if (m->holdEnd == 0.0 && in != m->output) {
        // 4.
        m->holdEnd = now + (in ? minOn : minOff);
        // The end and the output are both set before they are stored, so the two stored values
        // belong to the same change.
        m->output = in;
        Remember(m);
    } else if (m->holdEnd != 0.0 && m->holdEnd <= now) {
        // 5. The output may follow the input again from the next pass.
        m->holdEnd = 0.0;
        Remember(m);
    }
    // 6.
    m->blocked = m->holdEnd > now ? 1 : 0;
    m->time = m->blocked ? m->holdEnd - now : 0.0;
}

void Logics_MinOnMinOff_Dispose(void *instance)
{
    BlockValues_Free(instance);
}

int Logics_MinOnMinOff_Initialize(LogicBlock *block, void **instance)
{
    Logics_MinOnMinOff *m = BLOCK_TERMINALS_NEW(Logics_MinOnMinOff, MinOnMinOff);
    if (!m)
        return -1;
    *instance = m;
    m->minOn = BlockValues_Constant(block, "MinOn", 60.0);
    m->minOff = BlockValues_Constant(block, "MinOff", 60.0);
    json_t *v = nullptr;
    if (LogicBlock_GetStorageValue(block, "currentOutput", &v) == 0 && json_is_boolean(v))
        m->output = json_is_true(v) ? 1 : 0;
    // Zero already stands for no hold. A stored value that is not a number must stay out, because
    // it would never compare as reached and the output would be held for good.
    if (LogicBlock_GetStorageValue(block, "nextTime", &v) == 0 && json_is_number(v) &&
        std::isfinite(json_number_value(v)) && json_number_value(v) > 0.0)
        m->holdEnd = json_number_value(v);
    return 0;
}
