// yuarel: URL splitting, checked field by field against tables and against
// Python's urllib.parse for well-formed URLs; path and query splitting.

#include "Libs/HTTP/yuarel.h"

#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A part as text, "-" for none.
std::string Part(const char *p)
{
    return p ? std::string(p) : std::string("-");
}

class yuarelTest : public ::testing::Test {
protected:
    void SetUp() override { liveBefore = g_WAllocator_Test.live; }
    void TearDown() override { EXPECT_EQ(g_WAllocator_Test.live, liveBefore); }
    int32_t liveBefore = 0;
};

TEST_F(yuarelTest, SplitsEveryForm)
{
    struct Row {
        const char *url;
        const char *scheme, *username, *password, *host;
        int32_t port;
        const char *path, *query, *fragment;
    };
    const Row rows[] = {
        {"https://example.com", "https", "-", "-", "example.com", 443, "-", "-", "-"},
        {"http://example.com/", "http", "-", "-", "example.com", 80, "", "-", "-"},
        {"ftp://files.example/a/b", "ftp", "-", "-", "files.example", 80, "a/b", "-", "-"},
        {"https://example.com:8443/api/v1?x=1&y=2#top", "https", "-", "-", "example.com", 8443, "api/v1",
         "x=1&y=2", "top"},
        {"http://10.0.0.7:65535", "http", "-", "-", "10.0.0.7", 65535, "-", "-", "-"},
        {"http://admin:s3cret@device.local:8080/rpc", "http", "admin", "s3cret", "device.local", 8080, "rpc",
         "-", "-"},
        {"http://user:@host.example/", "http", "user", "", "host.example", 80, "", "-", "-"},
        // Query and fragment are cut off first: their "/", ":" and "@" stay
        // out of the host and path.
        {"http://host.example?next=/a:b@c", "http", "-", "-", "host.example", 80, "-", "next=/a:b@c", "-"},
        {"http://host.example#frag/x?y", "http", "-", "-", "host.example", 80, "-", "-", "frag/x?y"},
        {"http://host.example/p?", "http", "-", "-", "host.example", 80, "p", "", "-"},
        // Relative URLs.
        {"/status/now?full=1#x", "-", "-", "-", "-", 80, "status/now", "full=1", "x"},
        {"/firmware.bin", "-", "-", "-", "-", 80, "firmware.bin", "-", "-"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        yuarel u;
        ASSERT_EQ(yuarel_init(&u, row.url), 0);
        EXPECT_EQ(Part(u.scheme), row.scheme);
        EXPECT_EQ(Part(u.username), row.username);
        EXPECT_EQ(Part(u.password), row.password);
        EXPECT_EQ(Part(u.host), row.host);
        EXPECT_EQ(u.port, row.port);
        EXPECT_EQ(Part(u.path), row.path);
        EXPECT_EQ(Part(u.query), row.query);
        EXPECT_EQ(Part(u.fragment), row.fragment);
        // Every part lies in the one private copy.
        const char *parts[] = {u.scheme, u.username, u.password, u.host, u.path, u.query, u.fragment};
        size_t n = strlen(row.url);
        for (const char *p : parts) {
            if (p) {
                EXPECT_TRUE(p >= u.copy && p <= u.copy + n);
            }
        }
        yuarel_dispose(&u);
        EXPECT_EQ(u.copy, nullptr);
        EXPECT_EQ(u.host, nullptr);
        yuarel_dispose(&u);
    }
}

TEST_F(yuarelTest, AgreesWithPythonsUrlsplit)
{
    if (!Test_PythonHas("urllib.parse"))
        TEST_PEER_MISSING() << "the system's Python 3 has no urllib.parse";
    const std::vector<std::string> urls = {
        "https://api.example.com/v2/prices?area=SE3&day=2026-01-01#today",
        "http://user:pass@192.168.1.20:8080/cgi-bin/status",
        "https://files.example.org:4443/",
        "http://shelly.local/rpc/Switch.GetStatus?id=0",
        "https://example.net?q=a/b",
        "http://gw.example:81",
    };
    std::string input;
    for (const std::string &u : urls)
        input += u + "\n";
    const std::string program = R"(
import sys, urllib.parse
for line in sys.stdin.read().splitlines():
    p = urllib.parse.urlsplit(line)
    port = p.port or (443 if p.scheme == 'https' else 80)
    path = p.path[1:] if p.path.startswith('/') else p.path
    print('|'.join([p.scheme, p.username or '-', p.password or '-', p.hostname or '-',
                    str(port), path, p.query, p.fragment]))
)";
    int exitCode = -1;
    std::string out = Test_RunPython(program, input, &exitCode);
    ASSERT_EQ(exitCode, 0) << out;
    std::istringstream lines(out);
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        yuarel u;
        ASSERT_EQ(yuarel_init(&u, url.c_str()), 0);
        std::string got = Part(u.scheme) + "|" + Part(u.username) + "|" + Part(u.password) + "|" +
                          Part(u.host) + "|" + std::to_string(u.port) + "|" + (u.path ? u.path : "") + "|" +
                          (u.query ? u.query : "") + "|" + (u.fragment ? u.fragment : "");
        EXPECT_EQ(got, expected);
        yuarel_dispose(&u);
    }
}

TEST_F(yuarelTest, RefusesWhatIsNotAUrl)
{
    struct Row {
        const char *url;
        int expected;
    };
    const Row rows[] = {
        {nullptr, -1},
        {"", -2},
        {"http://x", -2},  // 8 characters
        {"example.com/path", -4},
        {"://example.com/", -4},
        {"http:/example.com/", -4},
        {"http:example.com/x", -4},
        {"http:///only/path", -4},
        {"http://user@host.example/", -4},  // "@" without "user:password"
        {"http://@host.example/", -4},
        {"http://user:pw@/path", -4},
        {"http://user:pw@:8080/", -4},
        {"http://host.example:/x", -4},
        {"http://host.example:", -4},
        {"http://:8080/path", -4},
        // Ports that are no port: letters, signs, 0, too large, too many digits.
        {"http://host.example:8a/x", -4},
        {"http://host.example:-80/x", -4},
        {"http://host.example:+80", -4},
        {"http://host.example:0/", -4},
        {"http://host.example:65536/", -4},
        {"http://host.example:99999999999/", -4},
        {"http://host.example:000080/", -4},
        {"http://host.example:80:81/", -4},
        // Address literals of IPv6 are not taken.
        {"http://[::1]:8080/", -4},
        {"http://[fe80::1]/", -4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url ? row.url : "(none)");
        yuarel u;
        memset(&u, 0xA5, sizeof u);
        EXPECT_EQ(yuarel_init(&u, row.url), row.expected);
        if (row.expected != -4) {
            EXPECT_EQ(u.copy, nullptr);
        }
        yuarel_dispose(&u);
    }
    EXPECT_EQ(yuarel_init(nullptr, "http://example.com/"), -1);
    yuarel_dispose(nullptr);
}

TEST_F(yuarelTest, OutOfMemoryIsReported)
{
    yuarel u;
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(yuarel_init(&u, "http://example.com/"), -3);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(u.copy, nullptr);
    yuarel_dispose(&u);
}

TEST_F(yuarelTest, ParsesInPlaceWithoutDefaults)
{
    char text[] = "http://host.example/a?b#c";
    yuarel u;
    memset(&u, 0, sizeof u);
    ASSERT_EQ(yuarel_parse(&u, text), 0);
    EXPECT_EQ(u.port, 0);
    EXPECT_EQ(u.copy, nullptr);
    EXPECT_EQ(u.host, text + 7);
    EXPECT_STREQ(u.host, "host.example");
    EXPECT_STREQ(u.path, "a");
    EXPECT_EQ(yuarel_parse(&u, nullptr), -1);
    EXPECT_EQ(yuarel_parse(nullptr, text), -1);
}

TEST_F(yuarelTest, SplitsPathsIntoNonEmptySegments)
{
    struct Row {
        const char *path;
        int capacity;
        int expected;
        std::vector<std::string> parts;
    };
    const std::vector<Row> rows = {
        {"a/b/c", 8, 3, {"a", "b", "c"}},
        {"//a//b///c//", 8, 3, {"a", "b", "c"}},
        {"single", 8, 1, {"single"}},
        {"a/b/c/d", 2, 2, {"a", "b"}},
        {"///", 8, 0, {}},
        {"a/b", 0, 0, {}},
        {"", 8, -1, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        std::string buf = row.path;
        char *parts[8] = {nullptr};
        int n = yuarel_split_path(buf.data(), parts, row.capacity);
        ASSERT_EQ(n, row.expected);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(std::string(parts[i]), row.parts[(size_t)i]);
    }
    EXPECT_EQ(yuarel_split_path(nullptr, nullptr, 4), -1);
}

TEST_F(yuarelTest, SplitsQueriesIntoPairs)
{
    struct Row {
        const char *query;
        char delimiter;
        int capacity;
        int expected;
        std::vector<std::pair<std::string, std::string>> pairs;  // value "-" for none
    };
    const std::vector<Row> rows = {
        {"a=1&b=2&flag", '&', 8, 3, {{"a", "1"}, {"b", "2"}, {"flag", "-"}}},
        {"k=v=w", '&', 8, 1, {{"k", "v=w"}}},
        {"x=1;y=", ';', 8, 2, {{"x", "1"}, {"y", ""}}},
        {"a=1&&b", '&', 8, 3, {{"a", "1"}, {"", "-"}, {"b", "-"}}},
        // At capacity the rest stays in the last pair.
        {"a=1&b=2&c=3", '&', 2, 2, {{"a", "1"}, {"b", "2&c=3"}}},
        {"a=1", '&', 0, 0, {}},
        {"", '&', 8, -1, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.query);
        std::string buf = row.query;
        yuarel_param params[8];
        memset(params, 0, sizeof params);
        int n = yuarel_parse_query(buf.data(), row.delimiter, params, row.capacity);
        ASSERT_EQ(n, row.expected);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(std::string(params[i].key), row.pairs[(size_t)i].first);
            EXPECT_EQ(Part(params[i].val), row.pairs[(size_t)i].second);
        }
    }
    EXPECT_EQ(yuarel_parse_query(nullptr, '&', nullptr, 4), -1);
}

TEST_F(yuarelTest, FindAndTerminateCutsAtTheFirstOccurrence)
{
    char text[] = "key:value:more";
    char *rest = find_and_terminate(text, ':');
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(text, "key");
    EXPECT_STREQ(rest, "value:more");
    EXPECT_EQ(find_and_terminate(text, '#'), nullptr);
    EXPECT_STREQ(text, "key");
    EXPECT_EQ(find_and_terminate(text, '\0'), nullptr);
    EXPECT_EQ(find_and_terminate(nullptr, ':'), nullptr);
}

}  // namespace
