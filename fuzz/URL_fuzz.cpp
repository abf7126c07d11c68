// Arbitrary text through the URL splitter: every part must lie inside the
// splitter's own copy, and a URL put together again from its parts must split
// into the same parts (so the HTTP client's host, port and request target are
// what the URL said). The path and the query are then cut into segments and
// pairs with the room and delimiter the input gives.
//
// Input: byte 0 the segment and pair room, byte 1 the query delimiter, the
// rest is the URL.

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/HTTP/yuarel.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string Or(const char *part)
{
    return part ? part : "";
}

// The URL the parts stand for, with the port always written.
std::string Join(const yuarel &u)
{
    std::string s;
    if (u.scheme) {
        s = std::string(u.scheme) + "://";
        if (u.username)
            s += std::string(u.username) + ":" + Or(u.password) + "@";
        s += Or(u.host) + ":" + std::to_string(u.port);
    }
    if (u.path || !u.scheme)
        s += "/" + Or(u.path);
    if (u.query)
        s += "?" + std::string(u.query);
    if (u.fragment)
        s += "#" + std::string(u.fragment);
    return s;
}

bool Same(const char *a, const char *b)
{
    return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzBlocks blocks;
    FuzzReader in(data, size);
    const int room = in.U8() % 24;
    const char delimiter = (char)in.U8();
    const std::string text = in.Rest();

    yuarel url;
    const int r = yuarel_init(&url, text.c_str());
    if (r == 0) {
        // The copy ends where the text ends; parts are cut out of it.
        const size_t end = strlen(text.c_str());
        for (const char *part : {url.scheme, url.username, url.password, url.host, url.path,
                                 url.query, url.fragment})
            FUZZ_CHECK(!part || (part >= url.copy && part <= url.copy + end));
        FUZZ_CHECK(url.port >= 1 && url.port <= 65535);
        FUZZ_CHECK(!url.scheme || (url.host && *url.host));
        FUZZ_CHECK(!url.username || url.password);

        std::string joined = Join(url);
        yuarel again{};
        FUZZ_CHECK(yuarel_parse(&again, joined.data()) == 0);
        FUZZ_CHECK(Same(url.scheme, again.scheme) && Same(url.username, again.username) &&
                   Same(url.password, again.password) && Same(url.host, again.host) &&
                   Same(url.path, again.path) && Same(url.query, again.query) &&
                   Same(url.fragment, again.fragment));
        FUZZ_CHECK(!url.scheme || again.port == url.port);

        std::vector<char *> segments((size_t)room + 1);
        if (url.path) {
            std::string path = url.path;
            const int n = yuarel_split_path(path.data(), segments.data(), room);
            FUZZ_CHECK(n <= room);
            for (int i = 0; i < n; i++)
                FUZZ_CHECK(*segments[(size_t)i] && !strchr(segments[(size_t)i], '/'));
        }
        std::vector<yuarel_param> pairs((size_t)room + 1);
        if (url.query) {
            std::string query = url.query;
            const int n = yuarel_parse_query(query.data(), delimiter, pairs.data(), room);
            FUZZ_CHECK(n <= room);
            for (int i = 0; i < n; i++)
                FUZZ_CHECK(pairs[(size_t)i].key && !strchr(pairs[(size_t)i].key, '='));
        }
    } else {
        FUZZ_CHECK(r == -1 || r == -2 || r == -4);
    }
    yuarel_dispose(&url);
    yuarel_dispose(&url);
    blocks.Check();
    return 0;
}
