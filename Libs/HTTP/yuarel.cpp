// yuarel: a small in-place URL splitter.
//
// The fragment and the query are cut off first, so a "/", "@" or ":" in them
// never reaches the host and path split. The port is read strictly: the
// request line and the connection are built from it, so a text that is not a
// port refuses the URL instead of giving some number.

#include "Libs/HTTP/yuarel.h"

#include "Libs/WAllocator.h"

#include <cstring>

namespace {

// Minimum length of a URL that yuarel_init takes ("http://x" is 8).
constexpr size_t kMinLength = 9;

// Reads a port of 1 to 5 decimal digits with a value of 1 to 65535.
bool ReadPort(const char *text, int32_t *port)
{
    int32_t value = 0;
    int digits = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || ++digits > 5)
            return false;
        value = value * 10 + (*p - '0');
    }
    if (digits == 0 || value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

}  // namespace

char *find_and_terminate(char *text, char character)
{
    if (!text)
        return nullptr;
    char *at = strchr(text, character);
    if (!at || character == '\0')
        return nullptr;
    *at = '\0';
    return at + 1;
}

int yuarel_parse(yuarel *url, char *text)
{
    if (!url || !text)
        return -1;
    char *copy = url->copy;
    memset(url, 0, sizeof *url);
    url->copy = copy;

    url->fragment = find_and_terminate(text, '#');
    url->query = find_and_terminate(text, '?');

    if (*text == '/') {
        url->path = text + 1;
        return 0;
    }

    url->scheme = text;
    char *colon = strchr(text, ':');
    if (!colon || colon == text || colon[1] != '/' || colon[2] != '/')
        return -1;
    *colon = '\0';
    char *host = colon + 3;
    if (*host == '\0')
        return -1;

    url->path = find_and_terminate(host, '/');

    char *at = strchr(host, '@');
    if (at) {
        if (at == host)
            return -1;
        *at = '\0';
        url->username = host;
        host = at + 1;
        url->password = find_and_terminate(url->username, ':');
        if (!url->password)
            return -1;
    }
    if (*host == '\0')
        return -1;
    url->host = host;

    char *portText = find_and_terminate(host, ':');
    if (portText) {
        if (*host == '\0' || !ReadPort(portText, &url->port))
            return -1;
    }
    return 0;
}

int yuarel_init(yuarel *url, const char *text)
{
    if (!url)
        return -1;
    memset(url, 0, sizeof *url);
    if (!text)
        return -1;
    size_t n = strlen(text);
    if (n < kMinLength)
        return -2;
    url->copy = (char *)WAllocator_Alloc(n + 1);
    if (!url->copy)
        return -3;
    memcpy(url->copy, text, n + 1);
    if (yuarel_parse(url, url->copy) != 0)
        return -4;
    if (url->port == 0)
        url->port = url->scheme && strcmp(url->scheme, "https") == 0 ? 443 : 80;
    return 0;
}

void yuarel_dispose(yuarel *url)
{
    if (!url)
        return;
    WAllocator_Free(url->copy);
    memset(url, 0, sizeof *url);
}

int yuarel_split_path(char *path, char **parts, int capacity)
{
    if (!path || *path == '\0')
        return -1;
    if (capacity <= 0)
        return 0;
    if (!parts)
        return -1;
    int count = 0;
    char *p = path;
    while (count < capacity) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        parts[count++] = p;
        p = find_and_terminate(p, '/');
        if (!p)
            break;
    }
    return count;
}

int yuarel_parse_query(char *query, char delimiter, yuarel_param *params, int capacity)
{
    if (!query || *query == '\0')
        return -1;
    if (capacity <= 0)
        return 0;
    if (!params)
        return -1;
    int count = 0;
    char *p = query;
    params[count++].key = p;
    while (count < capacity && (p = find_and_terminate(p, delimiter)) != nullptr)
        params[count++].key = p;
    for (int i = 0; i < count; i++)
        params[i].val = find_and_terminate(params[i].key, '=');
    return count;
}
