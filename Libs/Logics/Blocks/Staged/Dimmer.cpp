// Dimmer: the push-button dimmer block (see Dimmer.h).
#include "Libs/Logics/Blocks/Staged/Dimmer.h"

#include <cmath>

#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/WAllocator.h"

namespace {

using D = Logics_Dimmer;

// Carries one level through a fixed chain of steps on each pass and clamps it at the end. Work
// rebuilds the effective limits from constants and wired inputs, then calls the steps, which all
// act on the same output field, so their order decides who wins. The push, up and down steps share
// Fade and its single time stamp, which a new press clears. The steps may leave the level out of
// range and rely on the final clamp in Work.
const LogicBlockPort kIn[] = {
    LOGIC_BLOCK_PORT(D, BOOL, "Push", push),          LOGIC_BLOCK_PORT(D, BOOL, "Toogle", toogle),
    LOGIC_BLOCK_PORT(D, BOOL, "Up", up),              LOGIC_BLOCK_PORT(D, BOOL, "Down", down),
    LOGIC_BLOCK_PORT(D, BOOL, "SetMax", setMax),      LOGIC_BLOCK_PORT(D, BOOL, "SetMin", setMin),
    LOGIC_BLOCK_PORT(D, BOOL, "SetLast", setLast),    LOGIC_BLOCK_PORT(D, BOOL, "SetOff", setOff),
    LOGIC_BLOCK_PORT(D, BOOL, "SetInput", setInput),  LOGIC_BLOCK_PORT(D, BOOL, "HoldInput", holdInput),
    LOGIC_BLOCK_PORT(D, BOOL, "TempInput", tempInput), LOGIC_BLOCK_PORT(D, DEC, "Input", input),
    LOGIC_BLOCK_PORT(D, DEC, "MaxValue", maxValueIn), LOGIC_BLOCK_PORT(D, DEC, "MinValue", minValueIn),
    LOGIC_BLOCK_PORT(D, DEC, "Speed", speedIn),
};
const LogicBlockPort kOut[] = {
    LOGIC_BLOCK_PORT(D, DEC, "Output", output), LOGIC_BLOCK_PORT(D, BOOL, "Active", active),
    LOGIC_BLOCK_PORT(D, BOOL, "AtMax", atMax),  LOGIC_BLOCK_PORT(D, BOOL, "AtMin", atMin),
    LOGIC_BLOCK_PORT(D, DEC, "Delay", delayOut),
};

// Only the value 1 counts as true; any other byte reads as released.
bool On(const void *slot)
{
    return LogicBlock_ReadBool(slot, 0) == 1;
}

// Off when on, else back to the remembered level.
void Toggle(D *d)
{
    // The level is stored only on the way off: 60 with an off value of 0 is remembered, and the
    // next toggle brings 60 back. Work lifts a remembered level below the constant minimum before
    // the steps run.
    if (d->output > d->offValue) {
        d->remembered = d->output;
        d->output = d->offValue;
    } else {
        d->output = d->remembered;
    }
}

// A rising edge of the slot against its latch; the latch clears while the
// byte is not 1.
bool Rose(const void *slot, uint8_t *latch)
{
    if (!On(slot)) {
        *latch = 0;
        return false;
    }
    if (*latch)
        return false;
    *latch = 1;
    return true;
}

// While the slot is 1 the level becomes the value.
void Force(D *d, const void *slot, double value)
{
    // Callers pass their slots unchecked, so null is handled here. When the slot drops, the level
    // stays where it was forced.
    if (slot && On(slot))
        d->output = value;
}

}  // namespace

void Logics_Dimmer_Fade(Logics_Dimmer *d, uint8_t down, double now)
{
    if (d->lastFade > 0.0) {
        // With a span of 10 to 100, a speed of 5 and 0.1 s since the last pass, the step is 90 / 5
        // * 0.1 = 1.8. Overshoot at the top is left to the clamp in Work.
        const double step = (d->maxValue - d->minValue) / d->speed * (now - d->lastFade);
        if (!down) {
            d->output += step;
        } else if (d->output > d->minValue && d->output - step < d->minValue) {
            // Dimming down stops at the minimum: a long gap between passes
            // must not carry the level below it, where it would switch off.
            d->output = d->minValue;
        } else {
            d->output -= step;
        }
    }
    d->lastFade = now;
}

// A state machine over three times, each 0 when idle: pressDeadline runs during a press, windowEnd
// while a short press waits to toggle, waitEnd while a long press rests at an end. With a delay of
// 1, a press at 10.0 released at 10.3 opens a window to 10.8, and the toggle comes on the first
// pass from 10.8 on.
void Logics_Dimmer_WorkPush(Logics_Dimmer *d, double now)
{
    if (!d->push)
        return;
    if (On(d->push)) {
        // A second press within the window turns the direction.
        if (d->windowEnd > 0.0) {
            // Clearing the window cancels the toggle that was still pending.
            d->windowEnd = 0.0;
            d->directionDown ^= 1;
        }
        // The first pass of a press only sets the times. Without clearing lastFade, the first
        // dimming step would span all the time since some earlier fade.
        if (d->pressDeadline == 0.0) {
            d->pressDeadline = now + d->delay;
            d->waitEnd = 0.0;
            d->lastFade = 0.0;
            return;
        }
        if (d->pressDeadline > now) {
            d->delayOut = d->pressDeadline - now;
            return;
        }
        // A long press dims, and rests at the end of the range before it
        // turns back.
        d->delayOut = 0.0;
        // A level at off with the direction down also counts as being at the end. Holding the
        // button then waits one delay for the long press and one more at rest before it dims up.
        if ((d->directionDown && d->minValue < d->output) || (!d->directionDown && d->maxValue > d->output)) {
            Logics_Dimmer_Fade(d, d->directionDown, now);
            d->waitEnd = 0.0;
            return;
        }
        if (d->waitEnd == 0.0)
            d->waitEnd = now + d->delay;
        if (d->waitEnd > now) {
            d->delayOut = d->waitEnd - now;
        } else {
            d->delayOut = 0.0;
            // The rest must not count as fade time; at 18 per second, a rest of 1 s would
            // otherwise make the level jump by about 18.
            d->lastFade = 0.0;
            d->directionDown ^= 1;
        }
        return;
    }
    // Runs on every pass without a press, but pressDeadline is cleared below, so only the first
    // pass after a release can open a window. After a long press the deadline has passed and none
    // opens.
    if (d->windowEnd == 0.0) {
        // A short press opens the window; it toggles once the window ends.
        if (d->pressDeadline > 0.0 && d->pressDeadline > now)
            d->windowEnd = now + d->delay * 0.5;
        d->delayOut = 0.0;
    } else if (now < d->windowEnd) {
        d->delayOut = d->windowEnd - now;
    } else {
        // "Delay" shows no time left once the window is over.
        d->delayOut = 0.0;
        d->windowEnd = 0.0;
        Toggle(d);
    }
    d->pressDeadline = 0.0;
}

void Logics_Dimmer_WorkToggle(Logics_Dimmer *d, double)
{
    if (d->toogle && Rose(d->toogle, &d->toogleLatch))
        Toggle(d);
}

void Logics_Dimmer_WorkUp(Logics_Dimmer *d, double now)
{
    if (!d->up)
        return;
    // Called before the level test so that a released button clears its latch.
    const bool rose = Rose(d->up, &d->upLatch);
    if (!On(d->up))
        return;
    // The first pass of a press only records the time; movement starts with the second.
    if (rose)
        d->lastFade = 0.0;
    Logics_Dimmer_Fade(d, 0, now);
}

void Logics_Dimmer_WorkDown(Logics_Dimmer *d, double now)
{
    if (!d->down)
        return;
    const bool rose = Rose(d->down, &d->downLatch);
    if (!On(d->down))
        return;
    if (rose)
        d->lastFade = 0.0;
    // If Up is held too, its step has just set lastFade to now, so this step is 0 and Up wins.
    Logics_Dimmer_Fade(d, 1, now);
}

void Logics_Dimmer_WorkSetMax(Logics_Dimmer *d, double)
{
    Force(d, d->setMax, d->maxValue);
}

void Logics_Dimmer_WorkSetMin(Logics_Dimmer *d, double)
{
    Force(d, d->setMin, d->minValue);
}

void Logics_Dimmer_WorkSetLast(Logics_Dimmer *d, double)
{
    Force(d, d->setLast, d->remembered);
}

void Logics_Dimmer_WorkSetOff(Logics_Dimmer *d, double)
{
    Force(d, d->setOff, d->offValue);
}

void Logics_Dimmer_WorkSetInput(Logics_Dimmer *d, double)
{
    // Takes the input once per rising edge, so later steps and passes can move the level away from
    // it. While "Input" is unwired the latch is not touched.
    if (d->input && d->setInput && Rose(d->setInput, &d->setInputLatch))
        d->output = LogicBlock_ReadDec(d->input, 0.0);
}

void Logics_Dimmer_WorkHoldInput(Logics_Dimmer *d, double)
{
    if (d->input)
        Force(d, d->holdInput, LogicBlock_ReadDec(d->input, 0.0));
}

void Logics_Dimmer_WorkTempInput(Logics_Dimmer *d, double)
{
    if (!d->input || !d->tempInput)
        return;
    if (On(d->tempInput)) {
        // The flag makes the old level be saved only once. It goes into remembered, which Toggle
        // and "SetLast" also use: a level of 40 with an input of 80 shows 80 while true and then
        // returns to 40.
        if (!d->temporary) {
            d->temporary = 1;
            d->remembered = d->output;
            d->output = LogicBlock_ReadDec(d->input, 0.0);
        }
    } else if (d->temporary) {
        d->temporary = 0;
        d->output = d->remembered;
    }
}

int Logics_Dimmer_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kIn, instance, type, name, slot);
}

int Logics_Dimmer_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kOut, instance, type, name, out);
}

void Logics_Dimmer_Work(void *instance, double now, int32_t)
{
    D *d = static_cast<D *>(instance);
    // 1.
    d->maxValue = d->constMax;
    d->minValue = d->constMin;
    d->speed = d->constSpeed;
    d->delay = d->constDelay;
    d->offValue = d->constOff;
    if (d->constMin > d->remembered)
        d->remembered = d->constMin;
    // A wired input replaces its constant for this pass only; the constants themselves stay
    // unchanged.
    d->maxValue = LogicBlock_ReadDec(d->maxValueIn, d->maxValue);
    d->minValue = LogicBlock_ReadDec(d->minValueIn, d->minValue);
    d->speed = LogicBlock_ReadDec(d->speedIn, d->speed);
    // Enforces off <= minimum <= maximum, which the clamp below needs. Off 20, minimum 10 and
    // maximum 15 become 20, 20 and 20.
    if (d->offValue > d->minValue)
        d->minValue = d->offValue;
    if (d->maxValue < d->minValue)
        d->maxValue = d->minValue;
    // 2.-6.; later steps override earlier ones.
    Logics_Dimmer_WorkPush(d, now);
    Logics_Dimmer_WorkToggle(d, now);
    Logics_Dimmer_WorkUp(d, now);
    Logics_Dimmer_WorkDown(d, now);
    Logics_Dimmer_WorkSetMax(d, now);
    Logics_Dimmer_WorkSetMin(d, now);
    Logics_Dimmer_WorkSetLast(d, now);
    Logics_Dimmer_WorkSetOff(d, now);
    Logics_Dimmer_WorkSetInput(d, now);
    Logics_Dimmer_WorkHoldInput(d, now);
    Logics_Dimmer_WorkTempInput(d, now);
    // 7., 8.
    if (std::isnan(d->output))
        d->output = 0.0;
    // NaN would slip through all these comparisons, hence the test before. Off itself is allowed,
    // but a level between off and minimum is raised: with 0 and 10, 4 becomes 10, 0 stays and -3
    // becomes 0.
    if (d->output > d->maxValue)
        d->output = d->maxValue;
    else if (d->output < d->offValue)
        d->output = d->offValue;
    else if (d->output != d->offValue && d->output < d->minValue)
        d->output = d->minValue;
    // 9.
    d->atMax = d->output == d->maxValue ? 1 : 0;
    // Exact comparison works because the clamp assigns the limits themselves.
    d->atMin = d->output == d->minValue ? 1 : 0;
    d->active = d->output != d->offValue ? 1 : 0;
}

void Logics_Dimmer_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_Dimmer_Initialize(LogicBlock *block, void **instance)
{
    D *d = LogicBlockPort_Make<D>(block, instance, Logics_Dimmer_GetInputPtr, Logics_Dimmer_GetOutputPtr,
                                  Logics_Dimmer_Work, Logics_Dimmer_Dispose);
    if (!d)
        return -1;
    // The defaults must come before the reads, whose results are ignored.
    d->constMax = 100.0;
    d->constMin = 10.0;
    d->constOff = 0.0;
    d->constSpeed = 5.0;
    d->constDelay = 1.0;
    (void)LogicBlock_GetConstant_WLDEC(block, "MaxValue", &d->constMax);
    (void)LogicBlock_GetConstant_WLDEC(block, "MinValue", &d->constMin);
    (void)LogicBlock_GetConstant_WLDEC(block, "OffValue", &d->constOff);
    (void)LogicBlock_GetConstant_WLDEC(block, "Speed", &d->constSpeed);
    (void)LogicBlock_GetConstant_WLDEC(block, "Delay", &d->constDelay);
    // The negated test catches NaN as well as negatives. With a delay of 0 no press counts as
    // short, so "Push" only dims.
    if (!(d->constDelay > 0.0))
        d->constDelay = 0.0;
    // The first long press from a lit level therefore dims down.
    d->directionDown = 1;
    return 0;
}
