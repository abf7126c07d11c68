// MetricsExpression: parser and evaluator (see MetricsExpression.h).
#include "Libs/Metrics/MetricsExpression.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Turns the text of a formula into a tree and works the tree out against one slot's aggregates.
// Parsing is recursive descent over one shared cursor: sums call products, products call factors,
// and a factor in parentheses calls sums again, which gives the usual precedence. Source names
// become table indexes while parsing, so the slot passed to evaluation must list its sources in
// the same order as that table. Callers ask MetricsExpression_CanEvaluate first, because
// evaluation itself answers 0 for a missing aggregate. The caller owns a returned tree and
// releases it with MetricsExpression_Dispose.
#define EXPR_LOG(level, ...) VLOG(level, "MetricsExpression", __VA_ARGS__)

namespace {

constexpr int kToken = 63;

struct Parser {
    const char *text;
    int length;
    int pos;
    // May be null; then every source name is unknown and only formulas made of numbers parse.
    const MetricsExpressionSources *sources;
    // Once set it stays set: each level that sees it frees what it holds and returns null, so no
    // partial tree gets out.
    bool error;
    int nesting;  // factors open: "(" and unary minus
};

struct Function {
    const char *name;
    int32_t code;
};
// Names match exactly, in lower case. "mean" shares the code of "avg", so the tree does not tell
// them apart.
const Function kFunctions[] = {
    {"delta", MetricsFunction_Delta}, {"last", MetricsFunction_Last}, {"first", MetricsFunction_First},
    {"avg", MetricsFunction_Avg},     {"mean", MetricsFunction_Avg},  {"min", MetricsFunction_Min},
    {"max", MetricsFunction_Max},     {"sum", MetricsFunction_Sum},   {"count", MetricsFunction_Count},
};

bool Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool Letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool Digit(char c)
{
    return c >= '0' && c <= '9';
}

void skip_whitespace(Parser *p)
{
    while (p->pos < p->length && Space(p->text[p->pos]))
        p->pos++;
}

// The 0 given at the end of the text is no digit, letter, operator or parenthesis, so every test
// of the callers fails there without a length check of its own.
char peek_char(const Parser *p)
{
    return p->pos < p->length ? p->text[p->pos] : 0;
}

char next_char(Parser *p)
{
    return p->pos < p->length ? p->text[p->pos++] : 0;
}

// The zeroed memory leaves both children null, which Dispose and CollectSources rely on for
// leaves.
MetricsExprNode *node_new(Parser *p, int32_t kind)
{
    MetricsExprNode *n = static_cast<MetricsExprNode *>(WAllocator_Calloc(sizeof(MetricsExprNode)));
    if (!n)
        p->error = true;
    else {
        n->kind = kind;
        n->depth = 1;
    }
    return n;
}

// Letters, digits and "_" (the first one already tested by the caller), at
// most 63; the rest stays in the input.
int parse_identifier(Parser *p, char (&out)[kToken + 1])
{
    // A name of 64 characters yields 63 and leaves one behind, which then fails the caller's test
    // for a parenthesis; a long name is refused, not silently matched by its beginning.
    int n = 0;
    while (n < kToken && p->pos < p->length && (Letter(p->text[p->pos]) || Digit(p->text[p->pos])))
        out[n++] = p->text[p->pos++];
    out[n] = 0;
    return n;
}

// A node over children, refused when the tree would be too deep.
MetricsExprNode *Join(Parser *p, MetricsExprNode *n, MetricsExprNode *left, MetricsExprNode *right)
{
    // The node takes over both children here, so after a refusal the caller must not free them
    // again.
    n->left = left;
    n->right = right;
    n->depth = 1 + (left ? left->depth : 0);
    if (right && right->depth + 1 > n->depth)
        n->depth = right->depth + 1;
    // A chain grows to the left by one level per operator: 256 numbers joined by "+" give depth
    // 256 and pass, a 257th is refused.
    if (n->depth > MetricsExpression_MAX_DEPTH) {
        p->error = true;
        MetricsExpression_Dispose(n);
        return nullptr;
    }
    return n;
}

MetricsExprNode *parse_expression(Parser *p);

// A sign applies to the next factor alone, so "-2 * 3" is (-2) * 3. The result belongs to the
// caller; null comes with the error flag set.
MetricsExprNode *parse_factor(Parser *p)
{
    skip_whitespace(p);
    const char c = peek_char(p);
    if (c == '(' || c == '-') {
        // Counted before descending, as this bounds the parser's own recursion; the depth check in
        // Join only comes on the way back. The early return need not count down again, since the
        // error ends the whole parse.
        if (++p->nesting > MetricsExpression_MAX_NESTING) {
            p->error = true;
            return nullptr;
        }
        next_char(p);
        MetricsExprNode *r = nullptr;
        if (c == '(') {
            MetricsExprNode *inner = parse_expression(p);
            skip_whitespace(p);
            if (inner && !p->error && peek_char(p) == ')') {
                next_char(p);
                r = inner;
            } else {
                p->error = true;
                MetricsExpression_Dispose(inner);
            }
        } else {
            MetricsExprNode *operand = parse_factor(p);
            if (operand && !p->error) {
                MetricsExprNode *n = node_new(p, MetricsExpression_Unary);
                if (n) {
                    n->op = '-';
                    r = Join(p, n, operand, nullptr);
                } else {
                    MetricsExpression_Dispose(operand);
                }
            } else {
                p->error = true;
                MetricsExpression_Dispose(operand);
            }
        }
        p->nesting--;
        return r;
    }
    if (c == '.' || Digit(c)) {
        char token[kToken + 1];
        int n = 0;
        // Digits beyond the 63rd stay in the input, where no operator is found, and the whole text
        // is refused.
        while (n < kToken && p->pos < p->length && (p->text[p->pos] == '.' || Digit(p->text[p->pos])))
            token[n++] = p->text[p->pos++];
        token[n] = 0;
        MetricsExprNode *node = node_new(p, MetricsExpression_Number);
        if (node)
            node->number = (float)std::strtod(token, nullptr);
        return node;
    }
    if (Letter(c)) {
        char name[kToken + 1], source[kToken + 1];
        parse_identifier(p, name);
        skip_whitespace(p);
        if (peek_char(p) != '(') {
            EXPR_LOG(VLOG_ERR, "Expected '(' after identifier '%s' at pos %i", name, p->pos);
            p->error = true;
            return nullptr;
        }
        next_char(p);
        int32_t code = -1;
        for (const Function &f : kFunctions)
            if (std::strcmp(f.name, name) == 0)
                code = f.code;
        if (code < 0) {
            EXPR_LOG(VLOG_ERR, "MetricsExpression: Unknown function '%s'", name);
            p->error = true;
            return nullptr;
        }
        skip_whitespace(p);
        // Only an empty name is refused here, so a source id may also begin with a digit.
        if (parse_identifier(p, source) == 0) {
            p->error = true;
            return nullptr;
        }
        skip_whitespace(p);
        if (peek_char(p) != ')') {
            p->error = true;
            return nullptr;
        }
        next_char(p);
        int32_t index = -1;
        const MetricsExpressionSources *s = p->sources;
        // The first record with a matching id wins, and records without an id are passed over. The
        // id pointer is read from the start of each record, i * stride bytes into the table.
        for (int32_t i = 0; s && i < s->count && index < 0; i++) {
            const char *id = *reinterpret_cast<const char *const *>(static_cast<const uint8_t *>(s->records) +
                                                                    (size_t)i * s->stride);
            if (id && std::strcmp(id, source) == 0)
                index = i;
        }
        if (index < 0) {
            EXPR_LOG(VLOG_ERR, "MetricsExpression: Unknown source '%s'", source);
            p->error = true;
            return nullptr;
        }
        MetricsExprNode *node = node_new(p, MetricsExpression_Source);
        if (node) {
            node->function = code;
            node->source = index;
        }
        return node;
    }
    EXPR_LOG(VLOG_WRN, "MetricsExpression: Unexpected character '%c' at position %i", c, p->pos);
    p->error = true;
    return nullptr;
}

// Builds left-associative chains: "8 - 2 - 3" first joins 8 and 2, then that node and 3, giving 3
// and not 9. The operand function sets the precedence, as each operand is read whole before the
// next operator is looked at.
template <class Operand>
MetricsExprNode *Chain(Parser *p, Operand operand, char a, char b)
{
    MetricsExprNode *left = operand(p);
    if (!left || p->error) {
        MetricsExpression_Dispose(left);
        return nullptr;
    }
    for (;;) {
        skip_whitespace(p);
        const char c = peek_char(p);
        if (c != a && c != b)
            return left;
        next_char(p);
        MetricsExprNode *right = operand(p);
        // The left side is still owned here and has to go with the failed right side.
        if (!right || p->error) {
            MetricsExpression_Dispose(left);
            MetricsExpression_Dispose(right);
            return nullptr;
        }
        MetricsExprNode *n = node_new(p, MetricsExpression_Binary);
        if (!n) {
            MetricsExpression_Dispose(left);
            MetricsExpression_Dispose(right);
            return nullptr;
        }
        n->op = c;
        // On refusal Join has already freed both sides together with the node.
        left = Join(p, n, left, right);
        if (!left)
            return nullptr;
    }
}

MetricsExprNode *parse_term(Parser *p)
{
    return Chain(p, parse_factor, '*', '/');
}

MetricsExprNode *parse_expression(Parser *p)
{
    return Chain(p, parse_term, '+', '-');
}

// Null when the slot holds fewer sources than the index stored in the tree needs.
const MetricsSlotAggregate *Aggregate(const MetricsExprNode *n, const MetricsSlotData *slot)
{
    return n->source >= 0 && n->source < slot->count ? &slot->sources[n->source] : nullptr;
}

}  // namespace

MetricsExprNode *MetricsExpression_Parse(const char *text, const MetricsExpressionSources *sources)
{
    if (!text)
        return nullptr;
    Parser p{text, (int)std::strlen(text), 0, sources, false, 0};
    MetricsExprNode *tree = parse_expression(&p);
    skip_whitespace(&p);
    // A tree alone is not enough: "1 2" parses the 1 and stops at the 2, so the position must also
    // have reached the end.
    if (!tree || p.error || p.pos != p.length) {
        EXPR_LOG(VLOG_ERR, "Parse error in \"%s\" at position %i", text, p.pos);
        MetricsExpression_Dispose(tree);
        return nullptr;
    }
    return tree;
}

// True only when every source used in the tree has the value its function needs; one missing
// operand makes the whole formula unavailable.
int MetricsExpression_CanEvaluate(const MetricsExprNode *n, const MetricsSlotData *slot)
{
    if (!n || !slot)
        return 0;
    switch (n->kind) {
    case MetricsExpression_Number:
        return 1;
    case MetricsExpression_Source: {
        const MetricsSlotAggregate *a = Aggregate(n, slot);
        if (!a)
            return 0;
        if (n->function == MetricsFunction_Delta)
            return a->hasDelta ? 1 : 0;
        // A sum and a count are meaningful for a slot without values too, unlike a minimum or an
        // average.
        if (n->function == MetricsFunction_Sum || n->function == MetricsFunction_Count)
            return 1;
        return a->hasValues ? 1 : 0;
    }
    case MetricsExpression_Binary:
        return MetricsExpression_CanEvaluate(n->left, slot) && MetricsExpression_CanEvaluate(n->right, slot);
    default:
        return MetricsExpression_CanEvaluate(n->left, slot);
    }
}

float MetricsExpression_Evaluate(const MetricsExprNode *n, const MetricsSlotData *slot)
{
    if (!n || !slot)
        return 0;
    switch (n->kind) {
    case MetricsExpression_Number:
        return n->number;
    case MetricsExpression_Source: {
        const MetricsSlotAggregate *a = Aggregate(n, slot);
        if (!a)
            return 0;
        switch (n->function) {
        case MetricsFunction_Delta: return a->delta;
        case MetricsFunction_Last: return a->last;
        case MetricsFunction_First: return a->first;
        case MetricsFunction_Avg: return a->avg;
        case MetricsFunction_Min: return a->min;
        case MetricsFunction_Max: return a->max;
        case MetricsFunction_Sum: return a->sum;
        default: return (float)a->count;
        }
    }
    case MetricsExpression_Binary: {
        const float l = MetricsExpression_Evaluate(n->left, slot);
        const float r = MetricsExpression_Evaluate(n->right, slot);
        // The volatile store forces the rounding even where the processor calculates with more
        // precision, so results agree between platforms.
        volatile float result;  // rounded to binary32 at each step
        switch (n->op) {
        case '+': result = l + r; break;
        case '-': result = l - r; break;
        case '*': result = l * r; break;
        // The comparison also holds for -0, so 5 / 0 and 5 / -0 both give 0 instead of an
        // infinity.
        default: result = r == 0.0f ? 0.0f : l / r; break;
        }
        return result;
    }
    default: {
        const float v = MetricsExpression_Evaluate(n->left, slot);
        // Flips the sign bit itself, so 0 becomes -0.
        return std::copysign(v, std::signbit(v) ? 1.0f : -1.0f);
    }
    }
}

// Flags are set and never cleared, so several trees can be gathered into one array; the caller
// zeroes it beforehand.
void MetricsExpression_CollectSources(const MetricsExprNode *n, uint8_t *flags, int count)
{
    if (!n || !flags || count <= 0)
        return;
    if (n->kind == MetricsExpression_Source && n->source >= 0 && n->source < count)
        flags[n->source] = 1;
    MetricsExpression_CollectSources(n->left, flags, count);
    MetricsExpression_CollectSources(n->right, flags, count);
}

// Children go before their parent, whose pointers lead to them. Null is accepted, which lets the
// error paths pass on whatever they have.
void MetricsExpression_Dispose(MetricsExprNode *n)
{
    if (!n)
        return;
    MetricsExpression_Dispose(n->left);
    MetricsExpression_Dispose(n->right);
    WAllocator_Free(n);
}
