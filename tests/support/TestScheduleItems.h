// TestScheduleItems: week-schedule items made from JSON text, for the tests
// that also use jansson (whose names collide with the small parser's, so
// the two meet only here, in a source file of its own).
#pragma once

#include <string>

struct wScheduleV2;
struct wScheduleV2Item;

// wScheduleV2Item_Initialize of the text parsed by the small parser (none
// when it does not parse). Returns that result.
int TestScheduleItems_Make(wScheduleV2 *schedule, const std::string &json, wScheduleV2Item **out);
// wScheduleV2_CreateItem of the text, not loading. Returns that result.
int TestScheduleItems_Create(wScheduleV2 *schedule, const std::string &json, wScheduleV2Item **out);
