// Peers and helpers for the HTTP client tests.
#include "tests/peers/http_Peers.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/TCP/TLSClient.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace {

int64_t RealMs(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Copies the outcome into the result's own strings, so the test can examine it without the client.
// A missing status line, reason or length header becomes an empty string.
void CopyOut(HttpTestResult *r, SimpleHTTPClient *client)
{
    r->errorCode = client->errorCode;
    r->statusCode = SimpleHTTPClient_GetCode(client);
    r->errorText = SimpleHTTPClient_GetErrorString(client);
    r->statusLine = client->statusLine ? client->statusLine : "";
    r->reason = client->reasonPhrase ? client->reasonPhrase : "";
    // Only the unread part of the response buffer is taken, by length, so a body with zero bytes
    // stays whole.
    r->body.assign(reinterpret_cast<const char *>(Buffer_GetReadPtr(&client->response)), client->response.unread);
    r->headers.clear();
    for (const SimpleHTTPClient_Header &h : client->headers)
        if (h.name)
            r->headers[h.name] = h.value ? h.value : "";
    // Spelled unlike the usual Content-Length, so lengthHeader is filled from such a header only
    // if SimpleHTTPClient_GetHeader ignores case.
    const char *length = SimpleHTTPClient_GetHeader(client, "Content-LENGTH");
    r->lengthHeader = length ? length : "";
    r->contentLength = client->contentLength;
    r->transferred = client->transferred;
}

// Can a connection to 127.0.0.1:port be made now?
bool Accepts(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Waits (bounded) until every port accepts while the process runs.
bool WaitAccepting(HttpTestServer *server, const std::vector<uint16_t> &ports, int timeoutMs)
{
    int64_t end = RealMs() + timeoutMs;
    while (RealMs() < end) {
        // A server that has exited, for example because its port was taken, ends the wait at once
        // instead of using up the timeout.
        if (!DnsTestProcess_Running(&server->process))
            return false;
        bool all = true;
        for (uint16_t p : ports)
            all = all && Accepts(p);
        if (all)
            return true;
        poll(nullptr, 0, 20);
    }
    return false;
}

}  // namespace

// ---- results --------------------------------------------------------------------------

void HttpTest_OnEvent(void *user, int event, SimpleHTTPClient *client)
{
    HttpTestResult *r = static_cast<HttpTestResult *>(user);
    // Once the request has ended, a further event is only counted: the copied outcome stays, and a
    // test can see that something came after the end.
    if (r->ended()) {
        r->otherCallbacks++;
        return;
    }
    switch (event) {
    case SimpleHTTPClient_Event_Done:
        r->done++;
        CopyOut(r, client);
        break;
    case SimpleHTTPClient_Event_Error:
        r->errors++;
        CopyOut(r, client);
        break;
    case SimpleHTTPClient_Event_Progress:
        r->progress++;
        r->progressSeen.emplace_back(client->transferred, client->contentLength);
        return;
    default:
        r->otherCallbacks++;
        return;
    }
    // Only Done and Error get here; progress returns earlier because the client goes on. The
    // test's own pointer to the client is cleared so that it isn't used after the end.
    if (r->holder)
        *r->holder = nullptr;
}

int32_t HttpTest_OnReceive(void *user, SimpleHTTPClient *client, const uint8_t *data, uint32_t length)
{
    HttpTestResult *r = static_cast<HttpTestResult *>(user);
    if (r->ended())
        r->otherCallbacks++;
    r->received.append(reinterpret_cast<const char *>(data), length);
    r->pieces.push_back(length);
    if (r->abortInReceive) {
        // The holder is cleared before the abort, and client is not touched after it.
        if (r->holder)
            *r->holder = nullptr;
        SimpleHTTPClient_Abort(client);
        return 0;
    }
    return r->receiveResult;
}

SimpleHTTPClient_Config HttpTest_Config(const std::string &url, HttpTestResult *result)
{
    SimpleHTTPClient_Config config;
    // Zeroing leaves the options not set below at 0 or null. A URL too long for config.url is cut
    // to fit. result is kept as a plain pointer, so it must live as long as the client may call
    // back.
    memset(&config, 0, sizeof config);
    snprintf(config.url, sizeof config.url, "%s", url.c_str());
    config.onEvent = HttpTest_OnEvent;
    config.user = result;
    return config;
}

// Finds the client through the worker's task list: the first task not marked deleted, with a
// context, whose name starts with the 16 letters of "SimpleHTTPClient". With several running, only
// the first in the list is seen.
SimpleHTTPClient *HttpTest_RunningClient(void)
{
    for (LinkedListNode *n = LinkedList_GetFirstNode(&g_StateMachineWorker.tasks); n; n = n->next) {
        StateMachineTask *t = static_cast<StateMachineTask *>(n->item);
        if (t && !t->deleted && t->context && t->name.text &&
            strncmp(t->name.text, "SimpleHTTPClient", 16) == 0)
            return static_cast<SimpleHTTPClient *>(t->context);
    }
    return nullptr;
}

int HttpTest_ClientFD(const SimpleHTTPClient *client)
{
    if (!client || !client->transport)
        return -1;
    if (client->isTLS)
        return Socket_GetFD(static_cast<const TLSClient *>(client->transport)->socket);
    return Socket_GetFD(static_cast<const TCPClient *>(client->transport)->socket);
}

// Runs the worker on the calling thread, then between, where an in-process server can take its
// turn. The condition is tested before the deadline, so one that already holds succeeds even with
// a budget of 0.
bool HttpTest_RunUntil(const std::function<bool()> &pred, const std::function<void()> &between, int budgetMs)
{
    int64_t end = RealMs() + budgetMs;
    while (!pred()) {
        if (RealMs() > end)
            return false;
        StateMachineWorker_Work(nullptr);
        if (between)
            between();
        SimpleHTTPClient *c = HttpTest_RunningClient();
        int fd = HttpTest_ClientFD(c);
        // While the client reads, waiting up to 2 ms for input saves busy turns. In other states
        // the loop goes straight on, as the next step may not depend on input. c isn't null here,
        // since a null client gives -1.
        if (fd >= 0 && (c->state == SimpleHTTPClient_State_ReadingHead ||
                        c->state == SimpleHTTPClient_State_ReadingBody ||
                        c->state == SimpleHTTPClient_State_ReadingChunked)) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 2);
        }
    }
    return true;
}

bool HttpTest_Run(HttpTestResult *result, const std::function<void()> &between, int budgetMs)
{
    // The end callback isn't enough: the client's task must also be gone from the worker, so that
    // nothing of it runs on into the next step of a test.
    return HttpTest_RunUntil([&] { return result->ended() && !HttpTest_RunningClient(); }, between, budgetMs);
}

// ---- in-process scripted server ----------------------------------------------------------

HttpTestCanned::~HttpTestCanned()
{
    for (HttpTestCannedConn &c : conns)
        if (c.fd >= 0)
            close(c.fd);
}

bool HttpTestCanned_Start(HttpTestCanned *server)
{
    return TcpTest_Listen(&server->listener);
}

std::string HttpTestCanned_URL(const HttpTestCanned *server, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(server->listener.port) + path;
}

// A request is complete once its head and the Content-Length bytes are there.
static bool RequestComplete(const std::string &request)
{
    // A head of 60 bytes with a Content-Length of 5 is complete at 60 + 4 + 5 = 69 bytes. Without
    // that header the length is 0 and the head alone is enough.
    size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    size_t length = 0;
    std::string head = request.substr(0, end);
    for (char &ch : head)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // The search works on a lower-case copy, so any spelling matches; the leading line break keeps
    // it from matching the end of a longer header name. The 17 characters searched for are
    // skipped, and stoul passes over the space after them.
    size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos)
        length = std::stoul(head.substr(at + 17));
    return request.size() >= end + 4 + length;
}

// Does what can be done without blocking and returns, so it must be called repeatedly, for example
// as between in HttpTest_RunUntil. A connection's place in conns selects its reply: the first
// accepted gets replies[0], the second replies[1].
void HttpTestCanned_Serve(HttpTestCanned *server)
{
    struct pollfd lp = {server->listener.fd, POLLIN, 0};
    if (server->listener.fd >= 0 && poll(&lp, 1, 0) > 0) {
        int fd = accept(server->listener.fd, nullptr, nullptr);
        if (fd >= 0) {
            HttpTestCannedConn c;
            c.fd = fd;
            server->conns.push_back(c);
        }
    }
    for (size_t i = 0; i < server->conns.size(); i++) {
        HttpTestCannedConn &c = server->conns[i];
        if (c.fd < 0)
            continue;
        struct pollfd p = {c.fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char buffer[4096];
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            c.request.append(buffer, static_cast<size_t>(n));
        }
        // Each connection is answered once; one without a reply in the list stays open with no
        // answer.
        if (!c.answered && RequestComplete(c.request) && i < server->replies.size()) {
            c.answered = true;
            c.pending += server->replies[i].bytes;
            c.closeWhenSent = server->replies[i].close;
        }
        while (!c.pending.empty()) {
            // May take only part of the bytes; the rest stays in pending for the next call.
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test process.
            ssize_t n = send(c.fd, c.pending.data(), c.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                break;
            c.pending.erase(0, static_cast<size_t>(n));
        }
        // Closes only the sending side, once all bytes are out: the client reads the whole reply
        // and then end of file. A full close with input unread could reset the connection and lose
        // the reply's tail.
        if (c.pending.empty() && c.closeWhenSent && !c.shut) {
            c.shut = true;
            shutdown(c.fd, SHUT_WR);
        }
    }
}

// ---- servers as child processes -------------------------------------------------------------

std::string HttpTest_Nginx(void)
{
    return access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "";
}

std::string HttpTest_Lighttpd(void)
{
    return access("/usr/sbin/lighttpd", X_OK) == 0 ? "/usr/sbin/lighttpd" : "";
}

static bool StartNginxOnce(HttpTestServer *server, const std::string &folder, const std::string &tlsCert,
                           const std::string &tlsKey)
{
    server->folder = folder;
    std::filesystem::create_directories(folder + "/www/dav");
    std::filesystem::create_directories(folder + "/www/chunked");
    std::filesystem::create_directories(folder + "/temp");
    server->port = TcpTest_RefusingPort();
    // Port 0 stands for no TLS: without a certificate the ssl listener is left out and the port
    // isn't waited for.
    server->tlsPort = tlsCert.empty() ? 0 : TcpTest_RefusingPort();
    std::string t = folder + "/temp";
    // With daemon and master_process off, nginx stays a single foreground process, so the recorded
    // pid is the whole server for the running check and the stop. The temp paths keep its files
    // inside the test's folder.
    std::string conf =
        "daemon off;\n"
        "master_process off;\n"
        "pid " + folder + "/nginx.pid;\n"
        "error_log " + folder + "/error.log warn;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " + t + "/body;\n"
        "  proxy_temp_path " + t + "/proxy;\n"
        "  fastcgi_temp_path " + t + "/fastcgi;\n"
        "  uwsgi_temp_path " + t + "/uwsgi;\n"
        "  scgi_temp_path " + t + "/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  gzip off;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(server->port) + ";\n" +
        (tlsCert.empty() ? std::string()
                         : "    listen 127.0.0.1:" + std::to_string(server->tlsPort) + " ssl;\n"
                           "    ssl_certificate " + tlsCert + ";\n"
                           "    ssl_certificate_key " + tlsKey + ";\n") +
        "    server_name localhost;\n"
        "    root " + folder + "/www;\n"
        "    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 16m; }\n"
        // A filter that may change the length makes nginx send the chunked coding.
        "    location /chunked/ { sub_filter 'needle' 'thread'; sub_filter_once off; sub_filter_types *; }\n"
        "    location = /post { client_max_body_size 16m; return 200 \"posted\\n\"; }\n"
        "  }\n"
        "}\n";
    if (!Test_WriteFile(folder + "/nginx.conf", conf))
        return false;
    // -e names the error log used before the configuration is read; without it nginx would open
    // its built-in path, which may not be writable.
    if (!DnsTestProcess_Start(&server->process, HttpTest_Nginx(),
                              {"-e", folder + "/error.log", "-p", folder, "-c", folder + "/nginx.conf"},
                              folder + "/stderr.log"))
        return false;
    std::vector<uint16_t> ports = {server->port};
    if (server->tlsPort)
        ports.push_back(server->tlsPort);
    return WaitAccepting(server, ports, 10000);
}

static bool StartLighttpdOnce(HttpTestServer *server, const std::string &folder, const std::string &users,
                              const std::string &digestAlgorithm)
{
    server->folder = folder;
    std::filesystem::create_directories(folder + "/www/basic");
    std::filesystem::create_directories(folder + "/www/digest");
    if (!Test_WriteFile(folder + "/users", users))
        return false;
    server->port = TcpTest_RefusingPort();
    std::string conf =
        "server.document-root = \"" + folder + "/www\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = " + std::to_string(server->port) + "\n"
        "server.errorlog = \"" + folder + "/error.log\"\n"
        "server.upload-dirs = ( \"" + folder + "\" )\n"
        "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n"
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = \"" + folder + "/users\"\n"
        "auth.require = (\n"
        "  \"/basic/\" => ( \"method\" => \"basic\", \"realm\" => \"vesk basic\", \"require\" => \"valid-user\" ),\n"
        "  \"/digest/\" => ( \"method\" => \"digest\", \"realm\" => \"vesk digest\", \"require\" => \"valid-user\",\n"
        "                   \"algorithm\" => \"" + digestAlgorithm + "\" )\n"
        ")\n";
    if (!Test_WriteFile(folder + "/lighttpd.conf", conf))
        return false;
    // -D keeps lighttpd in the foreground; otherwise the started process would exit and
    // WaitAccepting would take the server for dead.
    if (!DnsTestProcess_Start(&server->process, HttpTest_Lighttpd(), {"-D", "-f", folder + "/lighttpd.conf"},
                              folder + "/stderr.log"))
        return false;
    return WaitAccepting(server, {server->port}, 10000);
}

// A free port is picked by binding and releasing it, so another process may
// take it before the server binds: the server then exits, and is started
// again on other ports.
bool HttpTest_StartNginx(HttpTestServer *server, const std::string &folder, const std::string &tlsCert,
                         const std::string &tlsKey)
{
    if (HttpTest_Nginx().empty())
        return false;
    // A failed attempt needs no clean-up in between: DnsTestProcess_Start first stops whatever the
    // record still holds.
    for (int attempt = 0; attempt < 3; attempt++)
        if (StartNginxOnce(server, folder, tlsCert, tlsKey))
            return true;
    return false;
}

bool HttpTest_StartLighttpd(HttpTestServer *server, const std::string &folder, const std::string &users,
                            const std::string &digestAlgorithm)
{
    if (HttpTest_Lighttpd().empty())
        return false;
    for (int attempt = 0; attempt < 3; attempt++)
        if (StartLighttpdOnce(server, folder, users, digestAlgorithm))
            return true;
    return false;
}

bool HttpTest_StartPeer(HttpTestServer *server, const std::string &folder)
{
    server->folder = folder;
    std::filesystem::create_directories(folder);
    std::string script = std::string(VESK_SOURCE_DIR) + "/tests/peers/http_peer.py";
    // The script reports its own port in a line such as "PORT 8080", so unlike for the servers
    // above, none is picked beforehand.
    if (!DnsTestProcess_Start(&server->process, VESK_PYTHON, {"-u", script}, folder + "/http_peer.log"))
        return false;
    std::string line;
    if (!DnsTestProcess_WaitLine(&server->process, "PORT ", 10000, &line))
        return false;
    server->port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    return server->port != 0;
}

// Lines returned by an earlier call come back too, as reading removes nothing from the output. The
// call takes the full wait unless the process closes its output sooner; after HttpTest_Stop it
// returns at once with what had been read.
std::vector<std::string> HttpTest_Lines(HttpTestServer *server, const std::string &prefix, int waitMs)
{
    // Reading waits for a line that never comes, so it ends at the wait's end
    // with everything printed so far in the output.
    DnsTestProcess_WaitLine(&server->process, "\x01", waitMs < 20 ? 20 : waitMs, nullptr);
    std::vector<std::string> lines;
    size_t start = 0;
    const std::string &out = server->process.output;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos)
            break;
        std::string l = out.substr(start, nl - start);
        if (l.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(l);
        start = nl + 1;
    }
    return lines;
}

void HttpTest_Stop(HttpTestServer *server)
{
    DnsTestProcess_Stop(&server->process);
}
