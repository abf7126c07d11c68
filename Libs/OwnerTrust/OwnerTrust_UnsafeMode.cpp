// OwnerTrust_UnsafeMode: the enrollment window's one record, its refusal
// test, the button and the work step.
#include "Libs/OwnerTrust/OwnerTrust_UnsafeMode.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/SystemTime.h"

namespace {

// Keeps one static record of whether the window is open and until when. A matching button press or
// the periodic work step may open it; both pass the refusal test first and then meet in Open,
// which sets the deadline. Time alone closes nothing: the work step has to run for the time-out to
// be noticed. Opening and closing tell the listener after the record is updated.
struct Window {
    int state;
    uint64_t deadline;
    int patternClicks;
    uint64_t patternMinHold;
    OwnerTrust_UM_Listener listener;
    void *listenerContext;
    OwnerTrust_UM_HoldPredicate hold;
    void *holdContext;
};

constexpr Window kStart = {0, 0, 1, 0, nullptr, nullptr, nullptr, nullptr};
Window s_Window = kStart;

void Tell(int open, int reason)
{
    if (s_Window.listener)
        s_Window.listener(open, reason, s_Window.listenerContext);
}

int Open(uint64_t now)
{
    // The deadline moves even when the window is already open, so a second press re-arms it
    // without another listener call. A press at 50000 ms gives 170000.
    s_Window.deadline = now + OwnerTrust_UM_OpenMs;
    if (s_Window.state != 1) {
        // Set before Tell, so a listener that calls back already finds the window open.
        s_Window.state = 1;
        Tell(1, 0);
    }
    return 1;
}

}  // namespace

const char *OwnerTrust_UM_Refusal(void)
{
    const OwnerTrust_Module *module = OwnerTrust_GetModule();
    if (!module)
        return "no module registered (PP §18.7)";
    if (OwnerTrust_Module_IsRestored() != 1)
        return "module state not restored yet (PP §8.2(4))";
    // Ownership blocks only a module that does not answer 1 for multi-owner; one that does goes on
    // to its admission policy even when the device is owned.
    if (OwnerTrust_Module_MultiOwner() != 1 && OwnerTrust_GetState() != OwnerTrustState_Unowned)
        return "device is owned";
    if (module->admit(module->context) != 1)
        return "admission policy declined (PP §8.2)";
    return nullptr;
}

int OwnerTrust_UM_ButtonTrampoline(void *, int clicks, uint64_t holdMs)
{
    return OwnerTrust_UM_OnButton(clicks, holdMs);
}

int OwnerTrust_UM_OnButton(int clicks, uint64_t holdMs)
{
    // The click count must match exactly, while the hold time is a minimum.
    if (clicks != s_Window.patternClicks)
        return 0;
    if (holdMs < s_Window.patternMinHold)
        return 0;
    if (OwnerTrust_UM_Refusal())
        return 0;
    return Open(SystemMonotonicMS(nullptr));
}

int OwnerTrust_UM_SetButtonPattern(int clicks, uint64_t minHoldMs)
{
    if (clicks == 0)
        return -1;
    s_Window.patternClicks = clicks;
    s_Window.patternMinHold = minHoldMs;
    return 0;
}

void OwnerTrust_UM_Work(uint64_t now)
{
    OwnerTrust_Module_BootCheck(now);
    if (OwnerTrust_Module_AlwaysOpen() == 1) {
        // An always-open window has no time-out; the passcode is its only gate.
        if (s_Window.state == 1)
            return;
        if (SystemMonotonicMS(nullptr) < OwnerTrust_UM_AlwaysOpenAfterMs)
            return;
        if (OwnerTrust_UM_Refusal())
            return;
        // The deadline stored here is not tested while the module stays always open, because this
        // branch returns before the time-out. If the window gets closed meanwhile, a later pass
        // opens it again once the tests above let it.
        Open(now);
        return;
    }
    if (s_Window.state != 1)
        return;
    // Asked before the deadline is tested, so an active hold saves the window even on a pass that
    // comes late.
    if (s_Window.hold && s_Window.hold(s_Window.holdContext) == 1) {
        s_Window.deadline = now + OwnerTrust_UM_OpenMs;
        return;
    }
    if (now >= s_Window.deadline)
        OwnerTrust_UM_Close(OwnerTrust_UM_ReasonTimedOut);
}

int OwnerTrust_UM_IsOpen(void)
{
    return s_Window.state == 1 ? 1 : 0;
}

int OwnerTrust_UM_GetState(void)
{
    return s_Window.state;
}

uint64_t OwnerTrust_UM_Deadline(void)
{
    return s_Window.deadline;
}

void OwnerTrust_UM_Close(int reason)
{
    if (s_Window.state != 1)
        return;
    // Cleared before Tell, so a listener that calls Close again returns at the state test and is
    // not told twice.
    s_Window.state = 0;
    s_Window.deadline = 0;
    Tell(0, reason);
}

void OwnerTrust_UM_CloseOnClaim(void)
{
    OwnerTrust_UM_Close(OwnerTrust_UM_ReasonClaimed);
}

int OwnerTrust_UM_SetListener(OwnerTrust_UM_Listener listener, void *context)
{
    // A listener set while the window is open is not told so; it hears of the next change.
    s_Window.listener = listener;
    s_Window.listenerContext = listener ? context : nullptr;
    return 0;
}

int OwnerTrust_UM_SetHoldPredicate(OwnerTrust_UM_HoldPredicate predicate, void *context)
{
    s_Window.hold = predicate;
    s_Window.holdContext = predicate ? context : nullptr;
    return 0;
}

void OwnerTrust_UM_Dispose(void)
{
    // The listener goes with the rest and gets no closing call, even if the window was open.
    s_Window = kStart;
}
