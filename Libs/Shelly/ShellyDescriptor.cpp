// The loaded Shelly catalog: matching an identity to an entry, expanding
// control templates and reading values out of status replies.

#include "Libs/Shelly/ShellyDescriptor.h"

#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const s_Tag = "ShellyDescriptor";

const char kGenericGen1[] =
    "{ \"name\":\"Shelly (generic)\", \"image\":\"shelly_generic\", \"points\": [ { \"name\":\"relay0\", "
    "\"out\":{ \"type\":9, \"set\":\"/relay/0?turn={on:off}\" }, \"in\": { \"type\":9, \"poll\":\"/status\", "
    "\"path\":\"relays/0/ison\", \"interval\":2000 } } ] }";
const char kGenericRpc[] =
    "{ \"name\":\"Shelly (generic)\", \"image\":\"shelly_generic\", \"points\": [ { \"name\":\"switch0\", "
    "\"out\":{ \"type\":9, \"set\":\"/rpc/Switch.Set?id=0&on={true:false}\" }, \"in\": { \"type\":9, "
    "\"poll\":\"/rpc/Switch.GetStatus?id=0\", \"path\":\"output\", \"interval\":2000 } } ] }";

// The four pointers are set together by a successful load and cleared together by dispose, so a
// non-null s_Document means that s_Devices is a real array. ShellyDescriptor_Match relies on this
// and tests only s_Document.
json_t *s_Document = nullptr;
json_t *s_Devices = nullptr;     // borrowed from s_Document
json_t *s_GenericGen1 = nullptr;
json_t *s_GenericRpc = nullptr;

// -1 when the entry's text field is present and differs, 0 when absent, else
// the weight.
int ScoreText(const json_t *match, const char *key, const char *value, int weight)
{
    const json_t *want = json_object_get(match, key);
    if (want == nullptr)
        return 0;
    // The type test comes first because json_string_value gives null for anything but a string,
    // and strcmp must not receive that. A field of another type therefore rules the entry out,
    // just like different text.
    if (!json_is_string(want) || strcmp(json_string_value(want), value) != 0)
        return -1;
    return weight;
}

// The entry's score for the identity, or -1 when it is out.
int Score(const json_t *match, const ShellyIdentity *id)
{
    // Weights add up over the fields an entry names. For a generation 2 device, an entry with
    // matching "gen" and "model" gets 1 + 8 = 9 and beats one with matching "gen" and "app" at 1 +
    // 3 = 4. One field that differs discards the whole entry, whatever the others scored.
    int score = 0;
    const json_t *gen = json_object_get(match, "gen");
    if (gen != nullptr) {
        if (!json_is_integer(gen) || json_integer_value(gen) != id->gen)
            return -1;
        score += 1;
    }
    const struct {
        const char *key;
        const char *value;
        int weight;
    } fields[] = {{"type", id->type, 4}, {"app", id->app, 3}, {"model", id->model, 8}, {"profile", id->profile, 2}};
    for (const auto &f : fields) {
        int s = ScoreText(match, f.key, f.value, f.weight);
        if (s < 0)
            return -1;
        score += s;
    }
    return score;
}

// Appends a value's text to out with every character other than letters,
// digits and "-._~" percent-encoded, so that a value can never add a
// parameter, a path or a line break to the URL.
void AppendEncoded(std::string *out, const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    // Bytes are read as unsigned because isalnum is undefined for negative values and the shift
    // below must give an index from 0 to 15. For example '&' is 0x26, so the digits are hex[2] and
    // hex[6] and the output is "%26".
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            *out += static_cast<char>(*p);
        } else {
            *out += '%';
            *out += hex[*p >> 4];
            *out += hex[*p & 15];
        }
    }
}

std::string ValueText(const ComValue *v)
{
    char text[64];
    switch (v->type) {
    case ComValue_Type_BOOL:
        return v->value.boolean ? "true" : "false";
    case ComValue_Type_FLOAT:
        snprintf(text, sizeof text, "%g", static_cast<double>(v->value.f));
        return text;
    case ComValue_Type_DOUBLE:
        snprintf(text, sizeof text, "%g", v->value.d);
        return text;
    case ComValue_Type_STRING: {
        // The length is bounded by the field's size, so a string that fills it without a
        // terminating NUL is not read past its end.
        size_t n = strnlen(v->value.string, sizeof v->value.string);
        return std::string(v->value.string, n);
    }
    default:
        snprintf(text, sizeof text, "%lld", static_cast<long long>(ComValue_ToInt64(v)));
        return text;
    }
}

// Truth of a value for "{on:off}" placeholders: numbers at least 1.0 for
// floats, non-zero unsigned, above zero signed, and every STRING.
bool ValueTrue(const ComValue *v)
{
    if (v->type == ComValue_Type_STRING)
        return true;
    return ComValue_ToBool(v) != 0;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int ShellyDescriptor_Load(void)
{
    std::string text = ShellyCatalog_Text();
    return ShellyDescriptor_LoadString(text.c_str());
}

int ShellyDescriptor_LoadString(const char *text)
{
    // The old catalog goes before the new text is even parsed, so entries handed out earlier
    // become invalid whether or not this load succeeds.
    ShellyDescriptor_Dispose();
    json_t *doc = text != nullptr ? jansson_parse(text) : nullptr;
    if (doc == nullptr) {
        VLOG(VLOG_ERR, s_Tag, "Failed to parse catalog");
        return -1;
    }
    // json_object_get gives null when the document is not an object, so valid JSON such as a bare
    // array ends in -2, not in -1.
    json_t *devices = json_object_get(doc, "devices");
    if (!json_is_array(devices)) {
        VLOG(VLOG_ERR, s_Tag, "Catalog has no 'devices' array");
        jansson_free(doc);
        return -2;
    }
    // The globals are set only after both checks, so the failure path above can free doc without
    // leaving a pointer to it behind.
    s_Document = doc;
    s_Devices = devices;
    s_GenericGen1 = jansson_parse(kGenericGen1);
    s_GenericRpc = jansson_parse(kGenericRpc);
    return 0;
}

void ShellyDescriptor_Dispose(void)
{
    jansson_free(s_GenericGen1);
    jansson_free(s_GenericRpc);
    jansson_free(s_Document);
    // Clearing the pointers makes ShellyDescriptor_IsLoaded report 0 and keeps a second dispose
    // from releasing the same documents again.
    s_GenericGen1 = s_GenericRpc = s_Document = s_Devices = nullptr;
}

int ShellyDescriptor_IsLoaded(void)
{
    return s_Document != nullptr;
}

json_t *ShellyDescriptor_Devices(void)
{
    return s_Devices;
}

// ---- matching ------------------------------------------------------------------------

json_t *ShellyDescriptor_Match(const ShellyIdentity *identity)
{
    if (s_Document == nullptr || identity == nullptr)
        return nullptr;
    json_t *best = nullptr;
    // Starting at -1 means an excluded entry can never win, while an entry with an empty "match"
    // object scores 0 and is accepted for every identity that nothing better fits.
    int bestScore = -1;
    size_t i;
    json_t *entry;
    json_array_foreach(s_Devices, i, entry)
    {
        const json_t *match = json_object_get(entry, "match");
        if (!json_is_object(match))
            continue;
        int score = Score(match, identity);
        if (score > bestScore) {
            best = entry;
            bestScore = score;
        }
    }
    if (best != nullptr)
        return best;
    return identity->gen == 1 ? s_GenericGen1 : s_GenericRpc;
}

// ---- templates and values ---------------------------------------------------------------

int ShellyDescriptor_FormatURL(char *out, size_t size, const char *templ, const ComValue *value)
{
    if (out == nullptr || size == 0)
        return 0;
    std::string result;
    ComValue none{};
    const ComValue *v = value != nullptr ? value : &none;
    // Each round either copies one literal character or consumes a whole placeholder.
    // "/relay/0?turn={on:off}" becomes "/relay/0?turn=on" for a true value and "/relay/0?turn=off"
    // for a false one. A '{' with no '}' after it is copied as ordinary text.
    for (const char *p = templ != nullptr ? templ : ""; *p;) {
        const char *close = *p == '{' ? strchr(p + 1, '}') : nullptr;
        if (close == nullptr) {
            result += *p++;
            continue;
        }
        std::string inner(p + 1, static_cast<size_t>(close - p - 1));
        if (inner.size() > 63)
            inner.resize(63);
        // The first colon splits the placeholder, so "{a:b:c}" gives "a" or "b:c". Only the
        // value's own text is percent-encoded; the two alternatives come from the template and are
        // copied as they stand.
        size_t colon = inner.find(':');
        if (inner == "value")
            AppendEncoded(&result, ValueText(v).c_str());
        else if (colon != std::string::npos)
            result += ValueTrue(v) ? inner.substr(0, colon) : inner.substr(colon + 1);
        p = close + 1;
    }
    // size is at least 1 here, so size - 1 cannot wrap around. A result that does not fit is cut
    // and 0 is still returned, so a caller that cares must judge by the length, as
    // ShellyDevice_Work does.
    size_t n = result.size() < size - 1 ? result.size() : size - 1;
    memcpy(out, result.data(), n);
    out[n] = '\0';
    return 0;
}

int ShellyDescriptor_ExtractValue(const json_t *reply, const char *path, int type, ComValue *out)
{
    if (reply == nullptr || path == nullptr)
        return -1;
    char parts[256];
    // strtok_r overwrites the separators in its input, so it works on a copy, which holds at most
    // 255 characters of the path.
    snprintf(parts, sizeof parts, "%s", path);
    const json_t *node = reply;
    char *save = nullptr;
    // Each part steps one level down. For "relays/0/ison", "relays" is looked up in the reply
    // object, "0" indexes the array found there and "ison" is looked up in that element. strtok_r
    // skips empty parts, so extra slashes change nothing and an empty path selects the reply
    // itself.
    for (char *part = strtok_r(parts, "/", &save); part != nullptr; part = strtok_r(nullptr, "/", &save)) {
        if (json_is_array(node)) {
            char *end = nullptr;
            errno = 0;
            unsigned long index = strtoul(part, &end, 10);
            // The whole part must be a number within the array: "x" stops at its start, "0a"
            // leaves a rest, and a number too large sets errno, which is why errno is cleared
            // first. "-1" wraps to a huge index and fails the size test.
            if (end == part || *end != '\0' || errno != 0 || index >= json_array_size(node))
                return -2;
            node = json_array_get(node, index);
        } else if (json_is_object(node)) {
            node = json_object_get(node, part);
        } else {
            node = nullptr;
        }
        // This catches a missing key and a path that goes on below a plain value. A JSON null is a
        // node of its own and passes, to be read below as false, zero or empty text.
        if (node == nullptr)
            return -2;
    }
    ComValue parsed{};
    if (type == ComValue_Type_STRING) {
        // Set directly: the text form ends at the first ')', which a string
        // reply may hold.
        ComValue_SetString(&parsed, json_is_string(node) ? json_string_value(node) : "", 1);
        if (out != nullptr)
            *out = parsed;
        return 0;
    }
    char text[192];
    if (type == ComValue_Type_BOOL) {
        // Strings, arrays, objects and null count as false; a text reply of "true" does not switch
        // the value on.
        bool on = json_is_true(node) || (json_is_integer(node) && json_integer_value(node) != 0) ||
                  (json_is_real(node) && json_real_value(node) != 0.0);
        snprintf(text, sizeof text, "BOOL(%s)", on ? "true" : "false");
    } else if (type == ComValue_Type_FLOAT || type == ComValue_Type_DOUBLE) {
        double d = json_is_real(node)      ? json_real_value(node)
                   : json_is_integer(node) ? static_cast<double>(json_integer_value(node))
                   : json_is_true(node)    ? 1.0
                                           : 0.0;
        snprintf(text, sizeof text, "%s(%g)", ComValue_Type_ToString(static_cast<uint8_t>(type)), d);
    } else {
        // Real numbers lose their fraction towards zero, so -3.7 gives -3. They are also held
        // within 9.2e18 either way, just inside the 64-bit range, because converting a larger one
        // would be undefined. Nodes that are neither numbers nor true stay 0.
        long long n = 0;
        if (json_is_integer(node))
            n = json_integer_value(node);
        else if (json_is_real(node) && std::isfinite(json_real_value(node)))
            n = static_cast<long long>(std::fmax(-9.2e18, std::fmin(9.2e18, std::trunc(json_real_value(node)))));
        else if (json_is_true(node))
            n = 1;
        // The range test must precede the cast to uint8_t, or a code such as 257 would wrap to 1
        // and pass as a valid type.
        const char *name = type >= 1 && type <= 12 ? ComValue_Type_ToString(static_cast<uint8_t>(type)) : "STRING";
        snprintf(text, sizeof text, "%s(%lld)", name, n);
    }
    // Parsing goes into a local value, so a failure leaves the caller's *out untouched.
    int r = ComValue_Parse(text, &parsed);
    if (r < 0)
        return r;
    if (out != nullptr)
        *out = parsed;
    return 0;
}
