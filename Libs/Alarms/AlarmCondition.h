// AlarmCondition: the condition tree of an alarm: groups that join their
// items with AND or OR, and leaves that compare a point's current value with
// a typed value (">", "<", "==", "!=", ">=", "<=").
//
// Planning layer, over the points. A leaf reads its point as an observer
// (the value the point shows now; reading changes nothing of the point),
// and a point that does not resolve makes its leaf false. Trees are at most
// AlarmCondition_MAX_DEPTH groups deep: a deeper one is refused where it is
// parsed, so neither parsing nor evaluation recurses without bound.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"

struct json_t;

constexpr int AlarmCondition_MAX_DEPTH = 32;
constexpr double AlarmCondition_EPSILON = 0.0001;

enum AlarmConditionOperator : uint32_t {
    AlarmCondition_Greater = 0,
    AlarmCondition_Less = 1,
    AlarmCondition_Equal = 2,
    AlarmCondition_NotEqual = 3,
    AlarmCondition_GreaterOrEqual = 4,
    AlarmCondition_LessOrEqual = 5,
};

enum { AlarmCondition_AND = 0, AlarmCondition_OR = 1 };

struct AlarmConditionLeaf {
    char *point;        // "<device uuid>.<point name>"
    uint32_t op;        // AlarmConditionOperator
    ComValue value;
};

struct AlarmConditionGroup;

struct AlarmConditionItem {
    uint32_t kind;      // 0 leaf, 1 group
    AlarmConditionLeaf *leaf;
    AlarmConditionGroup *group;
};

struct AlarmConditionGroup {
    uint32_t logic;     // AlarmCondition_AND or _OR
    LinkedList items;   // AlarmConditionItem, in document order
};

// 0 with the group; -1 no document or out; -2 no string "logic"; -3
// "conditions" missing or no array; -4 out of memory; -5 deeper than
// AlarmCondition_MAX_DEPTH. Elements that do not parse are dropped.
int AlarmConditionGroup_Create(const json_t *document, AlarmConditionGroup **out);
void AlarmConditionGroup_Dispose(AlarmConditionGroup *group);
// 1 true, 0 false (an absent or empty group is false).
int AlarmConditionGroup_Evaluate(const AlarmConditionGroup *group);
json_t *AlarmConditionGroup_ToJSON(const AlarmConditionGroup *group);
int AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf *leaf);
// The comparison of a leaf for a point's value: 1 or 0.
int AlarmCondition_Compare(const ComValue *point, uint32_t op, const ComValue *value);
// The operator's code ("==" for an unknown text) and text.
uint32_t AlarmCondition_ParseOperator(const char *text);
const char *AlarmCondition_OperatorText(uint32_t op);
