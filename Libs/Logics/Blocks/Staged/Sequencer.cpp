// Sequencer: the staged output blocks (see Sequencer.h).
#include "Libs/Logics/Blocks/Staged/Sequencer.h"

#include <cmath>
#include <string>

#include "Libs/Logics/Blocks/LogicBlockPorts.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/WAllocator.h"

// ---- Sequencer ------------------------------------------------------------------------------------

namespace {

using S = Logics_Sequencer;

// Switches stages from one demand value in two ways. The first block compares the demand with an
// on and an off threshold per stage, slowed by hold times and by delays that all its stages share.
// Its Initialize derives a mode from each pair of thresholds, and Work lets SetState decide stage
// by stage in rising order, so lower stages get the first chance at a shared delay. The second
// block writes the demand as a binary number onto up to four stages and has no timing at all.
const LogicBlockPort kSequencerIn[] = {
    LOGIC_BLOCK_PORT(S, BOOL, "Enable", enable),
    LOGIC_BLOCK_PORT(S, DEC, "Input", input),
};
const LogicBlockPort kSequencerOut[] = {
    LOGIC_BLOCK_PORT(S, BOOL, "Enabled", enabled), LOGIC_BLOCK_PORT(S, BOOL, "Stage1", stage[0]),
    LOGIC_BLOCK_PORT(S, BOOL, "Stage2", stage[1]), LOGIC_BLOCK_PORT(S, BOOL, "Stage3", stage[2]),
    LOGIC_BLOCK_PORT(S, BOOL, "Stage4", stage[3]), LOGIC_BLOCK_PORT(S, BOOL, "Stage5", stage[4]),
    LOGIC_BLOCK_PORT(S, BOOL, "Stage6", stage[5]), LOGIC_BLOCK_PORT(S, DEC, "StageCount", stageCount),
};

}  // namespace

// Thresholds 60 on and 40 off give mode 1, on with rising demand; 40 on and 60 off give mode 2, on
// with falling demand. Equal thresholds, or a NaN, give 0, which Work treats as an unused stage.
uint8_t Logics_Sequencer_GetMode(double on, double off)
{
    return on > off ? 1 : on < off ? 2 : 0;
}

// Decides one stage for one pass. A switch that a shared delay blocks is not stored; it is judged
// afresh on the next pass from the demand at that time.
void Logics_Sequencer_SetState(Logics_Sequencer *s, int i, double x, double now)
{
    // 1. A stage keeps its state while it is held.
    if (s->holdUntil[i] > 0.0) {
        // The pass that ends the hold changes nothing else, so the stage can switch on the
        // following pass at the earliest.
        if (s->holdUntil[i] <= now)
            s->holdUntil[i] = 0.0;
        return;
    }
    // 2.
    bool switchOn = false, switchOff = false;
    // Between the thresholds the stage keeps its state. In mode 1 with 60 and 40 it switches on at
    // 60, stays on at 50 and goes off below 40.
    if (s->mode[i] == 1) {
        switchOn = !s->stage[i] && x >= s->on[i];
        switchOff = s->stage[i] && x < s->off[i];
    } else if (s->mode[i] == 2) {
        switchOn = !s->stage[i] && x < s->on[i];
        switchOff = s->stage[i] && x >= s->off[i];
    }
    // 3.
    if (switchOn && s->nextOn <= now) {
        s->stage[i] = 1;
        s->holdUntil[i] = now + s->minOn;
        // Shared by all stages: with a delay of 2, a demand that passes three on thresholds at 10
        // s switches the stages on at 10, 12 and 14 s. Switching off has its own delay.
        s->nextOn = now + s->stageDelayOn;
    } else if (switchOff && s->nextOff <= now) {
        s->stage[i] = 0;
        s->holdUntil[i] = now + s->minOff;
        s->nextOff = now + s->stageDelayOff;
    }
}

int Logics_Sequencer_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kSequencerIn, instance, type, name, slot);
}

int Logics_Sequencer_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kSequencerOut, instance, type, name, out);
}

void Logics_Sequencer_Work(void *instance, double now, int32_t)
{
    S *s = static_cast<S *>(instance);
    // An unwired "Enable" counts as enabled, but an unwired "Input" disables the block.
    if (s->input && LogicBlock_ReadBool(s->enable, 1) != 0) {
        s->enabled = 1;
        const double x = LogicBlock_ReadDec(s->input, 0.0);
        int count = 0;
        for (int i = 0; i < Logics_Sequencer_Stages; i++) {
            if (s->mode[i] == 0)
                continue;
            Logics_Sequencer_SetState(s, i, x, now);
            count += s->stage[i];
        }
        s->stageCount = count;
    } else if (s->enabled == 1) {
        // Runs once, on the pass that disables the block, and switches off at once regardless of
        // minimum on times. The holds are cleared so they do not block a restart; nextOn and
        // nextOff stay, so their delays still apply after it.
        for (int i = 0; i < Logics_Sequencer_Stages; i++) {
            s->stage[i] = 0;
            s->holdUntil[i] = 0.0;
        }
        s->enabled = 0;
        s->stageCount = 0.0;
    }
}

void Logics_Sequencer_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_Sequencer_Initialize(LogicBlock *block, void **instance)
{
    S *s = LogicBlockPort_Make<S>(block, instance, Logics_Sequencer_GetInputPtr, Logics_Sequencer_GetOutputPtr,
                                  Logics_Sequencer_Work, Logics_Sequencer_Dispose);
    if (!s)
        return -1;
    s->minOn = 1.0;
    s->minOff = 1.0;
    s->stageDelayOn = 2.0;
    s->stageDelayOff = 1.0;
    (void)LogicBlock_GetConstant_WLDEC(block, "MinOn", &s->minOn);
    (void)LogicBlock_GetConstant_WLDEC(block, "MinOff", &s->minOff);
    (void)LogicBlock_GetConstant_WLDEC(block, "StageDelayOn", &s->stageDelayOn);
    (void)LogicBlock_GetConstant_WLDEC(block, "StageDelayOff", &s->stageDelayOff);
    for (int i = 0; i < Logics_Sequencer_Stages; i++) {
        const std::string stage = "Stage" + std::to_string(i + 1);
        (void)LogicBlock_GetConstant_WLDEC(block, (stage + "_ON").c_str(), &s->on[i]);
        (void)LogicBlock_GetConstant_WLDEC(block, (stage + "_OFF").c_str(), &s->off[i]);
        // The mode is fixed here and not derived again during Work.
        s->mode[i] = Logics_Sequencer_GetMode(s->on[i], s->off[i]);
    }
    return 0;
}

// ---- BinarySequencer ------------------------------------------------------------------------------

namespace {

// State of the binary block. Apart from the stages, it holds what they deliver and how far that is
// from the demand.
struct BinarySequencer {
    LogicBlock *block;
    void *input;
    void *disable;
    // When wired, it replaces the stageNumber constant.
    void *stageNumberIn;
    uint8_t stage[4];
    // Share of full output that the switched stages give, in percent.
    double effective;
    double remaining;
    double stageNumber;
    // 1 counts the band's upper step, any other value its lower step.
    uint32_t type;
};

using B = BinarySequencer;

const LogicBlockPort kBinaryIn[] = {
    LOGIC_BLOCK_PORT(B, DEC, "Input", input),
    LOGIC_BLOCK_PORT(B, BOOL, "Disable", disable),
    LOGIC_BLOCK_PORT(B, DEC, "StageNumber", stageNumberIn),
};
const LogicBlockPort kBinaryOut[] = {
    LOGIC_BLOCK_PORT(B, BOOL, "Stage1", stage[0]),  LOGIC_BLOCK_PORT(B, BOOL, "Stage2", stage[1]),
    LOGIC_BLOCK_PORT(B, BOOL, "Stage3", stage[2]),  LOGIC_BLOCK_PORT(B, BOOL, "Stage4", stage[3]),
    LOGIC_BLOCK_PORT(B, DEC, "Effective", effective), LOGIC_BLOCK_PORT(B, DEC, "Remaining", remaining),
};

void AllOff(B *b)
{
    for (uint8_t &s : b->stage)
        s = 0;
    b->effective = 0.0;
    b->remaining = 0.0;
}

}  // namespace

int Logics_BinarySequencer_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    return LogicBlockPort_Serve(kBinaryIn, instance, type, name, slot);
}

int Logics_BinarySequencer_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return LogicBlockPort_Serve(kBinaryOut, instance, type, name, out);
}

void Logics_BinarySequencer_Work(void *instance, double, int32_t)
{
    B *b = static_cast<B *>(instance);
    // 1.-3.
    if (b->disable && LogicBlock_ReadBool(b->disable, 0) == 1) {
        AllOff(b);
        return;
    }
    // Without an input the outputs keep their last values instead of going off.
    if (!b->input)
        return;
    // Has to be above 1 for any stage to run; 1, less or NaN switches everything off, and more
    // than 4 is cut to 4.
    double n = LogicBlock_ReadDec(b->stageNumberIn, b->stageNumber);
    const double x = LogicBlock_ReadDec(b->input, 0.0);
    // A demand that is no number asks for nothing.
    if (!(n > 1.0) || std::isnan(x)) {
        AllOff(b);
        return;
    }
    if (n > 4.0)
        n = 4.0;
    // 4.
    if (x >= 100.0) {
        b->stage[0] = 1;
        for (int i = 1; i < 4; i++) {
            // With n = 3 this switches on stages 2 and 3 besides stage 1.
            if (n > i)
                b->stage[i] = 1;
        }
        b->effective = 100.0;
        b->remaining = 0.0;
        return;
    }
    // 5., 6. A negative demand lies in no band: it switches every stage off.
    const bool up = b->type == 1;
    // For n = 3 there are 8 combinations. Type 1 splits the range into 7 bands of about 14.29, the
    // other type into bands of 12.5, whose ninth starts at 100 and is already handled above.
    const double parts = std::pow(2.0, n);
    const double steps = up ? parts - 1.0 : parts + 1.0;
    const double width = up ? 100.0 / steps : 100.0 / parts;
    unsigned c = 0;
    if (x >= 0.0) {
        // Finds the band that holds x. For n = 3 and x = 30 both types stop at i = 2, but type 1
        // has counted c to 3 and the other to 2.
        for (unsigned i = 0; i < steps; i++) {
            if (i > 0 || up)
                c++;
            if (i * width <= x && x < (i + 1) * width)
                break;
        }
    }
    // 7., 8.
    for (int i = 0; i < 4; i++)
        b->stage[i] = (uint8_t)((c >> i) & 1u);
    // The highest count, parts - 1, equals 100 percent. In the example above c = 3 lights stages 1
    // and 2 and gives about 42.86, while c = 2 lights stage 2 and gives about 28.57.
    b->effective = c * 100.0 / (parts - 1.0);
    // The sign depends on the type: type 1 shows the surplus over the demand, here about 12.86,
    // the other the part not covered, here about 1.43.
    b->remaining = up ? b->effective - x : x - b->effective;
}

void Logics_BinarySequencer_Dispose(void *instance)
{
    WAllocator_Free(instance);
}

int Logics_BinarySequencer_Initialize(LogicBlock *block, void **instance)
{
    B *b = LogicBlockPort_Make<B>(block, instance, Logics_BinarySequencer_GetInputPtr,
                                  Logics_BinarySequencer_GetOutputPtr, Logics_BinarySequencer_Work,
                                  Logics_BinarySequencer_Dispose);
    if (!b)
        return -1;
    (void)LogicBlock_GetConstant_WLDEC(block, "StageNumber", &b->stageNumber);
    // Turned into 0, which keeps all stages off unless the input supplies a number.
    if (std::isnan(b->stageNumber))
        b->stageNumber = 0.0;
    (void)LogicBlock_GetConstant_ENUM(block, "Type", &b->type);
    return 0;
}
