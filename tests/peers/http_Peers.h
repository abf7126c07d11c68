// Peers and helpers for the HTTP client tests.
//
// - HttpTestResult: what a request reported (events, status, body, headers),
//   copied out in the callbacks, since the client frees itself after its event.
// - HttpTest_Run: drives the task worker until the request has ended and its
//   client is freed, waiting (bounded, real time) on the client's socket
//   between passes instead of spinning or sleeping.
// - HttpTestCanned: an in-process scripted server on 127.0.0.1 that answers
//   each connection with given bytes, for exact and malformed replies.
// - Real servers as child processes on 127.0.0.1 with free ports: Debian's
//   nginx and lighttpd with configurations written into the test's folder
//   (nothing of the machine's /etc is read or written), and
//   tests/peers/http_peer.py.
#pragma once

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "tests/peers/dns_Peers.h"
#include "tests/peers/tcp_LoopbackPeer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// ---- results --------------------------------------------------------------------------

struct HttpTestResult {
    int done = 0;
    int errors = 0;
    int progress = 0;
    int otherCallbacks = 0;       // callbacks after the Done or Error event (must stay 0)
    int32_t errorCode = 0;
    int32_t statusCode = 0;
    std::string errorText;
    std::string statusLine;
    std::string reason;
    std::string body;             // the unread bytes of response at the event
    std::map<std::string, std::string> headers;  // response headers at the event
    std::string lengthHeader;     // SimpleHTTPClient_GetHeader(client, "Content-LENGTH") at the event
    int32_t contentLength = 0;
    int32_t transferred = 0;
    std::vector<std::pair<int32_t, int32_t>> progressSeen;  // (transferred, contentLength)
    std::string received;         // onReceive pieces, joined
    std::vector<uint32_t> pieces; // their lengths
    int32_t receiveResult = 0;    // what onReceive answers
    bool abortInReceive = false;  // onReceive aborts the client
    SimpleHTTPClient **holder = nullptr;  // cleared at the event
    bool ended() const { return done + errors > 0; }
};

// Event callback (user: HttpTestResult).
void HttpTest_OnEvent(void *user, int event, SimpleHTTPClient *client);
// Receive callback (user: HttpTestResult).
int32_t HttpTest_OnReceive(void *user, SimpleHTTPClient *client, const uint8_t *data, uint32_t length);

// A configuration for url with the test callbacks and result as user.
SimpleHTTPClient_Config HttpTest_Config(const std::string &url, HttpTestResult *result);

// The client whose task is in the worker (not yet freed), or none.
SimpleHTTPClient *HttpTest_RunningClient(void);
// The descriptor of a client's connection, or -1.
int HttpTest_ClientFD(const SimpleHTTPClient *client);

// Runs worker passes, calling between() after each, until the result has
// ended and no client task is left, or budgetMs of real time passed. While a
// client waits for data it waits up to 2 ms on its socket per pass. True when
// it ended.
bool HttpTest_Run(HttpTestResult *result, const std::function<void()> &between = nullptr, int budgetMs = 10000);

// Runs passes until pred() holds (or budgetMs). True when it held.
bool HttpTest_RunUntil(const std::function<bool()> &pred, const std::function<void()> &between = nullptr,
                       int budgetMs = 10000);

// ---- in-process scripted server ----------------------------------------------------------

struct HttpTestCannedReply {
    std::string bytes;      // written when the request (head and body) is complete
    bool close = true;      // shut the connection down after writing
};

struct HttpTestCannedConn {
    int fd = -1;
    std::string request;    // what arrived so far
    bool answered = false;
    std::string pending;    // still to write (a test may append more)
    bool closeWhenSent = false;
    bool shut = false;
};

struct HttpTestCanned {
    TcpTestListener listener;
    std::vector<HttpTestCannedReply> replies;  // by connection, in order
    std::vector<HttpTestCannedConn> conns;
    ~HttpTestCanned();
};

// Listens on 127.0.0.1. True on success.
bool HttpTestCanned_Start(HttpTestCanned *server);
// One round without waiting: accepts, reads what is there, answers complete
// requests and writes what the sockets take now (a long reply goes out over
// many rounds, while the client reads). Pass it to HttpTest_Run as between().
void HttpTestCanned_Serve(HttpTestCanned *server);
// "http://127.0.0.1:<port>" + path.
std::string HttpTestCanned_URL(const HttpTestCanned *server, const std::string &path);

// ---- servers as child processes -------------------------------------------------------------

struct HttpTestServer {
    DnsTestProcess process;
    std::string folder;
    uint16_t port = 0;
    uint16_t tlsPort = 0;
};

// Debian's nginx, lighttpd and the Python peer: "" when not installed.
std::string HttpTest_Nginx(void);
std::string HttpTest_Lighttpd(void);

// Starts nginx in folder with document root folder/www: a plain server and,
// when certificate and key are given, a TLS server. Locations: "/dav/" takes
// PUT; "/chunked/" answers static files with the chunked coding; "/post"
// answers every method with "posted\n". True when it accepts connections.
bool HttpTest_StartNginx(HttpTestServer *server, const std::string &folder, const std::string &tlsCert,
                         const std::string &tlsKey);

// Starts lighttpd in folder with document root folder/www, users in a plain
// file (user:password lines), "/basic/" behind Basic, "/digest/" behind Digest
// with the algorithm given ("MD5", "SHA-256"). True when it accepts connections.
bool HttpTest_StartLighttpd(HttpTestServer *server, const std::string &folder, const std::string &users,
                            const std::string &digestAlgorithm);

// Starts tests/peers/http_peer.py. True when it listens.
bool HttpTest_StartPeer(HttpTestServer *server, const std::string &folder);

// Lines the child printed that start with prefix, read so far (waits up to
// waitMs for more output first).
std::vector<std::string> HttpTest_Lines(HttpTestServer *server, const std::string &prefix, int waitMs = 0);

void HttpTest_Stop(HttpTestServer *server);
