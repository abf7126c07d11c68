// Stand-ins for the constructors of block groups that are not in this build.
//
// Each answers -1, so the application leaves the block out, and the first
// call of each group after a start of the core logs at WRN that the group is
// not available. A group that joins the build removes its section here and
// implements the same constructors.
#include "Libs/Logics/LogicBlockTypes.h"

#include "Libs/MissingModule.h"

namespace {

int Missing(MissingModule *group, const char *constructor, LogicBlock *, void **instance)
{
    if (instance)
        *instance = nullptr;
    MissingModule_Report(group, constructor);
    return -1;
}

}  // namespace

#define LOGIC_STAND_IN(group, name)                                           \
    int Logics_##name##_Initialize(LogicBlock *block, void **instance)        \
    {                                                                         \
        return Missing(&group, "Logics_" #name "_Initialize", block, instance); \
    }

namespace {
MissingModule s_OptimumStart = {"Logics", "the optimum-start block", 0};
}  // namespace

// ---- optimum start ----
LOGIC_STAND_IN(s_OptimumStart, PredictiveOptimumStart)


