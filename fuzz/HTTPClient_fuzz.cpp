// Arbitrary bytes as the server's side of one HTTP request: the client is
// made by the real request function and runs in its own task, but its
// transport is swapped for one that hands out the input in pieces (so no
// socket is opened, also for the one authenticated retry after a 401). The
// input is a status line, headers, and a body delimited by Content-Length,
// by chunks or by the end of the stream; it may also stall, and then the
// request runs into its time-out on the manual clock. Bodies are collected,
// streamed to a callback, or written to a file. Every request must end in
// exactly one Done or Error event, and a Done must hold a whole body: the
// bytes a small reader of its own takes the stream's body to be (written here
// from the rules of the client's header: the first 32 header lines count, a
// length, "chunked", or the end of the stream), whether collected, streamed
// or written to the file.
//
// Input: byte 0 the mode (bits 0-1 collect, stream, download; bit 2 stall at
// the end instead of closing; bit 3 credentials for the retry; bits 4-7 the
// piece sizes), byte 1 the chunk size of a streamed body, then the bytes the
// server sends.

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include <mbedtls/ssl.h>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Server {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    uint8_t pattern = 0;
    bool stall = false;
    unsigned reads = 0;
};

struct Outcome {
    int events = 0;   // Done and Error events
    int event = -1;
    int32_t errorCode = 0;
    int32_t status = 0;
    uint64_t streamed = 0;
    uint32_t chunkSize = 0;
    std::string body;  // the body as the client had it at Done (collected or streamed)
    bool done = false;
};

// The body of the reply in the stream, by the rules the client states; false
// when the stream holds no whole reply by them.
bool ExpectedBody(const std::string &stream, std::string *body)
{
    const size_t headEnd = stream.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    const size_t statusEnd = stream.find("\r\n");
    const size_t space = stream.find(' ');
    if (space == std::string::npos || space > statusEnd)
        return false;
    const int status = atoi(stream.c_str() + space + 1);
    long long length = -1;
    bool chunked = false;
    size_t line = statusEnd + 2;
    for (int count = 0; line < headEnd + 2 && count < 32; count++) {
        const size_t end = stream.find("\r\n", line);
        const std::string text = stream.substr(line, end - line);
        line = end + 2;
        const size_t colon = text.find(':');
        if (colon == std::string::npos)
            return false;
        std::string value = text.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        const std::string name = text.substr(0, colon);
        if (strcasecmp(name.c_str(), "content-length") == 0)
            length = atoll(value.c_str());
        else if (strcasecmp(name.c_str(), "transfer-encoding") == 0 && value == "chunked")
            chunked = true;
    }
    const std::string rest = stream.substr(headEnd + 4);
    body->clear();
    if (status < 200 || status == 204 || status == 304)
        return true;
    if (chunked) {
        size_t at = 0;
        for (;;) {
            const size_t end = rest.find("\r\n", at);
            if (end == std::string::npos)
                return false;
            const unsigned long long size = strtoull(rest.substr(at, end - at).c_str(), nullptr, 16);
            at = end + 2;
            if (size == 0)
                return true;
            if (rest.size() < at + size + 2)
                return false;
            body->append(rest, at, size);
            at += size + 2;
        }
    }
    if (length >= 0) {
        if ((long long)rest.size() < length)
            return false;
        *body = rest.substr(0, (size_t)length);
        return true;
    }
    *body = rest;
    return true;
}

Server s_server;

int FakeConnect(void *)
{
    return 0;
}

int FakeRead(void *, uint8_t *buffer, uint32_t room)
{
    Server &s = s_server;
    if (s.pos >= s.size)
        return s.stall ? 0 : MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
    size_t n = 1 + (size_t)((s.pattern * 37u + s.reads * 11u) % (s.pattern & 8 ? 4096u : 24u));
    s.reads++;
    if (n > s.size - s.pos)
        n = s.size - s.pos;
    if (n > room)
        n = room;
    memcpy(buffer, s.data + s.pos, n);
    s.pos += n;
    return (int)n;
}

int FakeWrite(void *, const uint8_t *, uint32_t length)
{
    return (int)length;
}

int FakeDisconnect(void *)
{
    return 1;
}

void FakeDispose(void **holder)
{
    *holder = nullptr;
}

// Puts the fake in place of a transport the client has just made (at the
// start and again when it sets up its authenticated retry).
void Swap(SimpleHTTPClient *c)
{
    if (c->transportRead == FakeRead)
        return;
    if (c->transport && c->transportDispose)
        c->transportDispose(&c->transport);
    static int marker;
    c->transport = &marker;
    c->isTLS = 1;  // the end of the stream is then a close-notify
    c->transportConnect = FakeConnect;
    c->transportRead = FakeRead;
    c->transportWrite = FakeWrite;
    c->transportDisconnect = FakeDisconnect;
    c->transportDispose = FakeDispose;
}

void OnEvent(void *user, int event, SimpleHTTPClient *c)
{
    auto *o = (Outcome *)user;
    if (event == SimpleHTTPClient_Event_Progress)
        return;
    o->events++;
    o->event = event;
    o->errorCode = c->errorCode;
    o->status = c->statusCode;
    if (event != SimpleHTTPClient_Event_Done)
        return;
    FUZZ_CHECK(c->statusCode >= 200 && c->statusCode <= 299);
    FUZZ_CHECK(c->statusLine && strncmp(c->statusLine, "HTTP/", 5) == 0 && c->reasonPhrase);
    for (const SimpleHTTPClient_Header &h : c->headers) {
        if (!h.name)
            break;
        for (const char *p = h.name; *p; p++)
            FUZZ_CHECK(!(*p >= 'A' && *p <= 'Z') && *p != ':');
        FUZZ_CHECK(SimpleHTTPClient_GetHeader(c, h.name) != nullptr);
    }
    o->done = true;
    if (c->onReceive)
        return;
    if (c->fileWritten) {
        FILE *f = fopen(c->filePath, "rb");
        FUZZ_CHECK(f);
        char piece[4096];
        size_t n;
        o->body.clear();
        while ((n = fread(piece, 1, sizeof piece, f)) > 0)
            o->body.append(piece, n);
        fclose(f);
        return;
    }
    // A collected body ends with the terminator the client adds; with a
    // length it is exactly that long.
    const uint8_t *body = Buffer_GetReadPtr(&c->response);
    FUZZ_CHECK(c->response.unread >= 1 && body[c->response.unread - 1] == 0);
    if (c->hasContentLength && !c->chunked)
        FUZZ_CHECK(c->response.unread - 1 == (uint32_t)c->contentLength);
    o->body.assign((const char *)body, c->response.unread - 1);
}

int32_t OnReceive(void *user, SimpleHTTPClient *, const uint8_t *data, uint32_t length)
{
    auto *o = (Outcome *)user;
    FUZZ_CHECK(length > 0 && (!o->chunkSize || length <= o->chunkSize));
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum = (uint8_t)(sum + data[i]);
    o->streamed += length;
    o->body.append((const char *)data, length);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzBlocks blocks;
    FuzzReader in(data, size);
    const uint8_t mode = in.U8();
    const uint8_t chunk = in.U8();
    const std::string stream = in.Rest();
    s_server = Server();
    s_server.data = (const uint8_t *)stream.data();
    s_server.size = stream.size();
    s_server.pattern = mode >> 4;
    s_server.stall = mode & 4;

    Outcome outcome;
    SimpleHTTPClient_Config config{};
    snprintf(config.url, sizeof config.url, "http://127.0.0.1:9/fuzz/path?q=1");
    config.user = &outcome;
    config.onEvent = OnEvent;
    config.timeoutMs = 2000;
    config.quiet = chunk & 1;
    if (mode & 8) {
        config.authType = SimpleHTTPClient_Auth_DigestOrBasic;
        snprintf(config.username, sizeof config.username, "user");
        snprintf(config.password, sizeof config.password, "secret");
    }
    const std::string download = fuzzsupport::Folder() + "/download.bin";
    const int kind = mode & 3;
    if (kind == 1) {
        config.onReceive = OnReceive;
        config.chunkSize = chunk >> 1;
        outcome.chunkSize = config.chunkSize;
    } else if (kind == 2) {
        snprintf(config.filePath, sizeof config.filePath, "%s", download.c_str());
    }

    SimpleHTTPClient *client = nullptr;
    if (kind == 2) {
        // The download request hands out no client: the task list has it.
        FUZZ_CHECK(SimpleHTTPClient_DOWNLOAD(&config) == 0);
    } else {
        FUZZ_CHECK(SimpleHTTPClient_GETEx(&config, &client) == 0 && client);
    }
    if (!client) {
        // The client is the context of the only task the worker holds.
        for (LinkedListNode *n = g_StateMachineWorker.tasks.first; n && !client; n = n->next) {
            auto *task = (StateMachineTask *)n->item;
            if (task && !task->deleted && task->context)
                client = (SimpleHTTPClient *)task->context;
        }
        FUZZ_CHECK(client);
    }

    uint64_t now = 0;
    for (int pass = 0; pass < 40000 && outcome.events == 0; pass++) {
        Swap(client);
        PlatformClock_Advance(s_server.pos >= s_server.size ? 100 : 1);
        (void)Platform_ReadMonotonicClock(&now);
        (void)StateMachineWorker_Work(&now);
    }
    FUZZ_CHECK(outcome.events == 1);
    if (outcome.event == SimpleHTTPClient_Event_Error)
        FUZZ_CHECK(outcome.errorCode != 0);
    // Without a retry the stream holds one reply, whose body a Done gave.
    std::string expected;
    if (outcome.done && !(mode & 8)) {
        FUZZ_CHECK(ExpectedBody(stream, &expected));
        FUZZ_CHECK(outcome.body == expected);
    }
    // Once its event has returned the client frees itself on its next pass.
    blocks.Check();
    FUZZ_CHECK(outcome.events == 1);
    (void)remove(download.c_str());
    return 0;
}
