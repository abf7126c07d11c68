// AlarmCondition: condition trees (see AlarmCondition.h).
#include "Libs/Alarms/AlarmCondition.h"

#include <jansson.h>

#include <cmath>
#include <cstring>

#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

namespace {

// Builds condition trees from JSON, evaluates them against the current values of points and writes
// them back as JSON. CreateGroup and CreateItem call each other to parse nested groups, and
// evaluation, output and disposal walk the same tree recursively. An item's kind decides whether
// its leaf or its group is used. A malformed element costs only itself, while a tree that is too
// deep fails as a whole. This table is indexed by the AlarmConditionOperator codes, so its order
// must match the enum.
const char *const kOperators[] = {">", "<", "==", "!=", ">=", "<="};

// Goes by the pointers and not by kind, so it also takes items that CreateItem gives up half
// built.
void DisposeItem(AlarmConditionItem *item)
{
    if (!item)
        return;
    if (item->leaf) {
        WAllocator_Free(item->leaf->point);
        WAllocator_Free(item->leaf);
    }
    AlarmConditionGroup_Dispose(item->group);
    WAllocator_Free(item);
}

int CreateGroup(const json_t *document, int depth, AlarmConditionGroup **out);

// An item of a "conditions" array, or none when it is dropped. *failed is
// set when memory ran out or the tree is too deep (the whole tree then
// fails).
AlarmConditionItem *CreateItem(const json_t *element, int depth, int *failed)
{
    if (!json_is_object(element))
        return nullptr;
    auto *item = (AlarmConditionItem *)WAllocator_Calloc(sizeof(AlarmConditionItem));
    if (!item)
        return nullptr;
    // The mere presence of "logic" makes a group. If it is not a string, CreateGroup returns -2
    // and the element is dropped, not retried as a leaf.
    if (json_object_get(element, "logic")) {
        item->kind = 1;
        const int r = CreateGroup(element, depth + 1, &item->group);
        // Only these two codes travel up and end the whole parse; -2 and -3 drop just this
        // subgroup.
        if (r == -4 || r == -5)
            *failed = r;
        if (r != 0) {
            DisposeItem(item);
            return nullptr;
        }
        return item;
    }
    // json_string_value gives null for anything but a string, so "value": 5 drops the leaf while
    // "value": "5" is parsed.
    const char *point = json_string_value(json_object_get(element, "point"));
    const char *op = json_string_value(json_object_get(element, "operator"));
    const char *value = json_string_value(json_object_get(element, "value"));
    ComValue parsed{};
    if (!point || !op || !value || ComValue_Parse(value, &parsed) < 0) {
        DisposeItem(item);
        return nullptr;
    }
    item->leaf = (AlarmConditionLeaf *)WAllocator_Calloc(sizeof(AlarmConditionLeaf));
    // The text belongs to the JSON document, so the leaf keeps its own copy to outlive it.
    if (!item->leaf || !(item->leaf->point = strdup_(point))) {
        *failed = -4;
        DisposeItem(item);
        return nullptr;
    }
    item->leaf->op = AlarmCondition_ParseOperator(op);
    item->leaf->value = parsed;
    return item;
}

int CreateGroup(const json_t *document, int depth, AlarmConditionGroup **out)
{
    *out = nullptr;
    // The root is depth 1, so a group at depth 32 is accepted and one at 33 returns -5.
    if (depth > AlarmCondition_MAX_DEPTH)
        return -5;
    const char *logic = json_string_value(json_object_get(document, "logic"));
    if (!logic)
        return -2;
    const json_t *conditions = json_object_get(document, "conditions");
    if (!json_is_array(conditions))
        return -3;
    auto *group = (AlarmConditionGroup *)WAllocator_Calloc(sizeof(AlarmConditionGroup));
    if (!group)
        return -4;
    LinkedList_Initialize(&group->items);
    // Any text that does not match AND, such as "XOR", becomes OR.
    group->logic = strcmpi(logic, "AND") == 0 ? AlarmCondition_AND : AlarmCondition_OR;
    for (size_t i = 0; i < json_array_size(conditions); i++) {
        int failed = 0;
        AlarmConditionItem *item = CreateItem(json_array_get(conditions, i), depth, &failed);
        // An item that could not be added belongs to no list, so disposing of the group would miss
        // it.
        if (item && LinkedList_AddLast(&group->items, item) != 0) {
            DisposeItem(item);
            failed = -4;
        }
        // A dropped element leaves failed at 0 and the loop goes on; otherwise the items gathered
        // so far are released with the group.
        if (failed) {
            AlarmConditionGroup_Dispose(group);
            return failed;
        }
    }
    *out = group;
    return 0;
}

int EvaluateItem(const AlarmConditionItem *item)
{
    return item->kind == 1 ? AlarmConditionGroup_Evaluate(item->group) : AlarmConditionLeaf_Evaluate(item->leaf);
}

}  // namespace

uint32_t AlarmCondition_ParseOperator(const char *text)
{
    // The match is exact: "> " with a trailing space finds nothing and ends as Equal, as does a
    // null text.
    for (uint32_t i = 0; text && i < 6; i++)
        if (std::strcmp(text, kOperators[i]) == 0)
            return i;
    return AlarmCondition_Equal;
}

const char *AlarmCondition_OperatorText(uint32_t op)
{
    return op < 6 ? kOperators[op] : "==";
}

int AlarmConditionGroup_Create(const json_t *document, AlarmConditionGroup **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!document)
        return -1;
    return CreateGroup(document, 1, out);
}

void AlarmConditionGroup_Dispose(AlarmConditionGroup *group)
{
    if (!group)
        return;
    while (auto *item = (AlarmConditionItem *)LinkedList_RemoveFirst(&group->items))
        DisposeItem(item);
    LinkedList_Dispose(&group->items);
    WAllocator_Free(group);
}

int AlarmConditionGroup_Evaluate(const AlarmConditionGroup *group)
{
    // Without the check for an empty list, an AND group whose elements were all dropped would
    // reach the end and count as true.
    if (!group || !group->items.first)
        return 0;
    for (const LinkedListNode *n = group->items.first; n; n = n->next) {
        // Stops at the first deciding item: an OR over 0, 1, 0 returns at the second and never
        // reads the third item's point.
        const int v = EvaluateItem((const AlarmConditionItem *)n->item);
        if (group->logic == AlarmCondition_AND && v == 0)
            return 0;
        if (group->logic != AlarmCondition_AND && v == 1)
            return 1;
    }
    // Reaching the end means no item was false for AND, or none was true for OR.
    return group->logic == AlarmCondition_AND ? 1 : 0;
}

int AlarmCondition_Compare(const ComValue *point, uint32_t op, const ComValue *value)
{
    // Two strings have no order here, so ">" or "<=" between them is false. A string against
    // another type is compared as numbers below.
    if (point->type == ComValue_Type_STRING && value->type == ComValue_Type_STRING) {
        const bool same = std::strcmp(point->value.string, value->value.string) == 0;
        return op == AlarmCondition_Equal ? same : op == AlarmCondition_NotEqual ? !same : 0;
    }
    if (point->type == ComValue_Type_BOOL && value->type == ComValue_Type_BOOL) {
        const bool same = ComValue_ToBool(point) == ComValue_ToBool(value);
        return op == AlarmCondition_Equal ? same : op == AlarmCondition_NotEqual ? !same : 0;
    }
    const double a = ComValue_ToDouble(point), b = ComValue_ToDouble(value);
    switch (op) {
    case AlarmCondition_Greater:
        return a > b;
    case AlarmCondition_Less:
        return a < b;
    case AlarmCondition_Equal:
        // The tolerance applies only to == and !=: 20.00005 equals 20 because they differ by less
        // than 0.0001, yet it is also greater than 20.
        return std::fabs(a - b) < AlarmCondition_EPSILON;
    case AlarmCondition_NotEqual:
        return std::fabs(a - b) >= AlarmCondition_EPSILON;
    case AlarmCondition_GreaterOrEqual:
        return a >= b;
    case AlarmCondition_LessOrEqual:
        return a <= b;
    default:
        return 0;
    }
}

int AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf *leaf)
{
    VirtualPoint *point = nullptr;
    ComValue current{};
    // A point that is not found or cannot be read gives false for every operator, "!=" included.
    if (!leaf || VirtualManager_GetPoint(leaf->point, &point) != 0 || !point ||
        VirtualPoint_PeekValue(point, &current) != 0)
        return 0;
    return AlarmCondition_Compare(&current, leaf->op, &leaf->value);
}

json_t *AlarmConditionGroup_ToJSON(const AlarmConditionGroup *group)
{
    if (!group)
        return nullptr;
    json_t *items = json_array();
    for (const LinkedListNode *n = group->items.first; items && n; n = n->next) {
        const auto *item = (const AlarmConditionItem *)n->item;
        // Writes the members CreateItem reads, with the value as text because only strings are
        // accepted there.
        json_t *o = item->kind == 1 ? AlarmConditionGroup_ToJSON(item->group)
                                    : json_pack("{s:s s:s s:s}", "point", item->leaf->point, "operator",
                                                AlarmCondition_OperatorText(item->leaf->op), "value",
                                                ComValue_ToString(&item->leaf->value));
        // json_array_append_new takes over the element even when it fails, so only the array is
        // left to release.
        if (!o || json_array_append_new(items, o) != 0) {
            json_decref(items);
            return nullptr;
        }
    }
    // The "o" format hands the array's reference to the new object, so it is not released here.
    return json_pack("{s:s s:o}", "logic", group->logic == AlarmCondition_AND ? "AND" : "OR", "conditions", items);
}
