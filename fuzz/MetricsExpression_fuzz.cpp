// A metric expression as the cloud sends it: the input is the text, parsed
// against a table of three sources and evaluated over slot data whose
// aggregates come from the text's own bytes. Nothing may crash or recurse
// without a bound, a refused text must leave nothing allocated, and an
// accepted tree evaluates without fault.

// fuzz-layer: monitoring

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/Metrics/MetricsExpression.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("UTC0");
        return true;
    }();
    if (!started)
        return 0;
    const FuzzBlocks blocks;
    struct Source {
        const char *id;
    };
    static const Source kSources[] = {{"a"}, {"meter"}, {"b_2"}};
    const MetricsExpressionSources table{kSources, sizeof(Source), 3};
    const std::string text((const char *)data, size);
    MetricsExprNode *tree = MetricsExpression_Parse(text.c_str(), &table);
    if (!tree)
        return 0;
    MetricsSlotAggregate a[3]{};
    for (int i = 0; i < 3; i++) {
        uint32_t bits = 0;
        std::memcpy(&bits, data + (size > 4u * (size_t)i + 4 ? 4u * i : 0), size >= 4 ? 4 : 0);
        float f;
        std::memcpy(&f, &bits, 4);
        a[i].delta = a[i].last = a[i].first = a[i].avg = a[i].min = a[i].max = a[i].sum = f;
        a[i].count = (int32_t)(bits & 0xff);
        a[i].hasDelta = bits & 1;
        a[i].hasValues = (bits >> 1) & 1;
    }
    const MetricsSlotData slot{a, 3};
    (void)MetricsExpression_CanEvaluate(tree, &slot);
    (void)MetricsExpression_Evaluate(tree, &slot);
    uint8_t flags[3] = {};
    MetricsExpression_CollectSources(tree, flags, 3);
    FUZZ_CHECK(tree->depth <= MetricsExpression_MAX_DEPTH);
    MetricsExpression_Dispose(tree);
    return 0;
}
