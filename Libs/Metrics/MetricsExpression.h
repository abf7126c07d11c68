// MetricsExpression: the arithmetic of metric and report columns over named
// sources: the four operators, parentheses, unary minus, numbers and the
// aggregates delta, last, first, avg (mean), min, max, sum and count of a
// source, as in delta(mainMeter) - delta(heatPump) or avg(flow) * 3.6.
// Parsed once into a tree that refers to sources by their index in the
// definition's source table; evaluated once per slot in IEEE single
// precision, each operation rounded; a division by zero (also by -0) is 0.
//
// Monitoring layer. The text comes from the cloud: its nesting is bounded
// (MetricsExpression_MAX_NESTING parentheses and signs inside each other,
// MetricsExpression_MAX_DEPTH levels of the tree); deeper text is refused
// with the parse error, so neither parsing nor evaluation recurses without
// a bound. Log tag "MetricsExpression".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MetricsExpression_MAX_DEPTH = 256;    // levels of the tree
constexpr int MetricsExpression_MAX_NESTING = 64;   // parentheses and signs inside each other

enum {
    MetricsExpression_Number = 0,
    MetricsExpression_Source = 1,
    MetricsExpression_Binary = 2,
    MetricsExpression_Unary = 3,
};

enum {
    MetricsFunction_Delta = 0,
    MetricsFunction_Last = 1,
    MetricsFunction_First = 2,
    MetricsFunction_Avg = 3,
    MetricsFunction_Min = 4,
    MetricsFunction_Max = 5,
    MetricsFunction_Sum = 6,
    MetricsFunction_Count = 7,
};

struct MetricsExprNode {
    int32_t kind;
    union {
        float number;
        int32_t function;
        int32_t op;
    };
    int32_t source;  // kind 1
    MetricsExprNode *left, *right;
    int32_t depth;   // 1 for a leaf
};

struct MetricsSlotAggregate {
    float delta, last, first, avg, min, max, sum;
    int32_t count;
    int32_t expected;
    uint8_t hasDelta, hasValues, incomplete;
};

struct MetricsSlotData {
    MetricsSlotAggregate *sources;
    int32_t count;
};

// The parser's view of a source table: records of `stride` bytes whose
// first field is the id text (may be none).
struct MetricsExpressionSources {
    const void *records;
    size_t stride;
    int32_t count;
};

MetricsExprNode *MetricsExpression_Parse(const char *text, const MetricsExpressionSources *sources);
int MetricsExpression_CanEvaluate(const MetricsExprNode *tree, const MetricsSlotData *slot);
float MetricsExpression_Evaluate(const MetricsExprNode *tree, const MetricsSlotData *slot);
void MetricsExpression_CollectSources(const MetricsExprNode *tree, uint8_t *flags, int n);
void MetricsExpression_Dispose(MetricsExprNode *tree);
