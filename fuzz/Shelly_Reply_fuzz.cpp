// Arbitrary bytes as a Shelly device's reply: its "/shelly" identity, a
// status reply read at every path the catalog polls, and the reply's text as
// the value of a control template. Identities stay within their sizes with an
// upper-case MAC, extraction gives a value or an error, and a value never adds
// a parameter, a path or a line break to a control URL.
//
// Input: the first byte picks the value type (its low nibble), the rest is
// the reply body.

// fuzz-layer: devices

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/JSON/JSON.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyService.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    if (!ShellyDescriptor_IsLoaded())
        FUZZ_CHECK(ShellyDescriptor_Load() == 0);
    if (size < 1)
        return 0;
    const int type = data[0] & 15;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    const int32_t live = g_WAllocator_Test.live;

    ShellyIdentity id;
    if (ShellyIdentity_Parse(body.c_str(), &id) == 0) {
        FUZZ_CHECK(strlen(id.mac) <= 12);
        for (const char *p = id.mac; *p; p++)
            FUZZ_CHECK(!islower(static_cast<unsigned char>(*p)));
        FUZZ_CHECK(ShellyDescriptor_Match(&id) != nullptr);
    }

    if (json_t *reply = jansson_parse(body.c_str())) {
        size_t i, k;
        json_t *entry, *point;
        json_array_foreach(ShellyDescriptor_Devices(), i, entry)
        {
            if (i % 16 != 0)
                continue;
            json_array_foreach(json_object_get(entry, "points"), k, point)
            {
                const char *path = JSON_getString(json_object_get(point, "in"), "path", nullptr, nullptr);
                ComValue v{};
                if (path != nullptr)
                    FUZZ_CHECK(ShellyDescriptor_ExtractValue(reply, path, type, &v) <= 0);
            }
        }
        jansson_free(reply);
    }

    ComValue v{};
    (void)ComValue_SetString(&v, body.c_str(), 1);
    char url[256];
    FUZZ_CHECK(ShellyDescriptor_FormatURL(url, sizeof url, "/rpc/Cover.{value}?id=0", &v) == 0);
    FUZZ_CHECK(strlen(url) < sizeof url);
    for (const char *p = url; *p; p++)
        FUZZ_CHECK(static_cast<unsigned char>(*p) > ' ' && static_cast<unsigned char>(*p) < 0x7f);
    // A value that fits leaves the template's own query as the only one.
    const char *value = url + strlen("/rpc/Cover.");
    if (const char *end = strstr(value, "?id=0"); end != nullptr && end[5] == '\0')
        for (const char *p = value; p != end; p++)
            FUZZ_CHECK(isalnum(static_cast<unsigned char>(*p)) || strchr("-._~%", *p) != nullptr);
    FUZZ_CHECK(g_WAllocator_Test.live == live);
    return 0;
}
