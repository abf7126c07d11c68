// TestJson: JSON values as texts a test compares.
#include "tests/support/TestJson.h"

#include "Libs/JSON/JSON.h"

std::string Test_Compact(const json_t *value, const char *none)
{
    if (!value)
        return none;
    char *text = json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    std::string s = text ? text : "";
    jansson_free_dump(text);
    return s;
}
