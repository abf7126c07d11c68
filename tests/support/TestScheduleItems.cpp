// TestScheduleItems: week-schedule items made from JSON text.
#include "tests/support/TestScheduleItems.h"

#include "Libs/JSON/json_extend.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

// The parsed tree is freed before this returns, on success or failure, so whatever out receives
// must not point into it.
int TestScheduleItems_Make(wScheduleV2 *schedule, const std::string &json, wScheduleV2Item **out)
{
    json_value *v = json_extend_parse(json.data(), json.size(), nullptr);
    const int r = wScheduleV2Item_Initialize(schedule, v, out);
    json_extend_free(v);
    return r;
}

int TestScheduleItems_Create(wScheduleV2 *schedule, const std::string &json, wScheduleV2Item **out)
{
    json_value *v = json_extend_parse(json.data(), json.size(), nullptr);
    // The final 0 selects not loading; r holds the result so the tree can be freed first.
    const int r = wScheduleV2_CreateItem(schedule, v, out, 0);
    json_extend_free(v);
    return r;
}
