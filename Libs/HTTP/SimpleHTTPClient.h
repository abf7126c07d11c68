// SimpleHTTPClient: one asynchronous HTTP/1.1 request per client object.
//
// A request function (GET, STREAM, DOWNLOAD, POST, UPLOAD, PUT) builds the
// request head, creates a client and returns at once; the client then moves
// one step per turn of its own normal task in the task worker
// ("SimpleHTTPClient/<url>"), over a TCPClient for "http" URLs or a TLSClient
// (CA bundle "/etc/ssl/certs/ca-certificates.crt") for "https" URLs, and ends
// with one Done or Error event to the caller's callback, after which it frees
// itself on its next pass. A request that makes no progress for its time-out
// ends with error 1. One connection per request: no keep-alive, no redirects,
// no proxy. The client owns its transport, buffers, file and copies of the
// credentials; the caller owns nothing of it and must not touch it after its
// event callback has returned.
//
// Bodies are collected in `response` (memory or, for DOWNLOAD, a file), or
// handed piece by piece to onReceive. A body is delimited by Content-Length,
// by the chunked transfer coding or, when the reply has neither, by the
// server closing the connection; a body that stops before its end is never
// reported as done. The response head is kept in a block of its own, so the
// status line and header pointers stay valid while the body grows. Log lines
// (level ERR, tag "SimpleHTTPClient") show a URL without its password and
// without its query, since a URL may carry credentials or tokens and the log
// goes to the cloud.
#pragma once

#include "Libs/Buffer.h"
#include "Libs/HTTP/yuarel.h"

#include <cstdint>
#include <cstdio>

struct StateMachineTask;
struct SimpleHTTPClient;

// ---- events, errors, states ------------------------------------------------------

enum SimpleHTTPClient_Event {
    SimpleHTTPClient_Event_Done = 0,      // finished: status, headers and body are there
    SimpleHTTPClient_Event_Error = 1,     // failed: errorCode tells why
    SimpleHTTPClient_Event_Progress = 2,  // body bytes moved on a request of known length
};

// errorCode values of a failed request; a final status outside 2xx is
// reported as the status itself (100 ... 511).
enum {
    SimpleHTTPClient_Error_Timeout = 1,             // no progress for timeoutMs
    SimpleHTTPClient_Error_ConnectionFailed = 2,    // connect, first write or the retry's new transport failed
    SimpleHTTPClient_Error_WriteFailed = 3,         // a write failed after bytes went out; the upload file failed
    SimpleHTTPClient_Error_ReadFailed = 4,          // a read failed; the upload file does not open
    SimpleHTTPClient_Error_OutOfMemory = 5,         // a buffer could not grow or be allocated
    SimpleHTTPClient_Error_InvalidCode = 6,         // the status is not a known code
    SimpleHTTPClient_Error_InvalidHeader = 7,       // malformed status line, header, length or chunk framing
    SimpleHTTPClient_Error_InvalidContentType = 9,  // not set here
    SimpleHTTPClient_Error_InvalidJSON = 10,        // not set here
    SimpleHTTPClient_Error_FailedOnSave = 11,       // the download file cannot be written or fails its MD5
    SimpleHTTPClient_Error_LocalFileNotExists = 12, // not set here
    SimpleHTTPClient_Error_Aborted = 13,            // onReceive or onSend returned a negative value
};

// SimpleHTTPClient.state: the step the task runs next.
enum {
    SimpleHTTPClient_State_New = 0,
    SimpleHTTPClient_State_RequestReady = 1,
    SimpleHTTPClient_State_Connecting = 2,
    SimpleHTTPClient_State_Connected = 3,
    SimpleHTTPClient_State_Sending = 4,
    SimpleHTTPClient_State_ReadingHead = 5,
    SimpleHTTPClient_State_ParsingHead = 6,
    SimpleHTTPClient_State_OpeningFile = 7,
    SimpleHTTPClient_State_ReadingBody = 8,
    SimpleHTTPClient_State_ReadingChunked = 9,
    SimpleHTTPClient_State_Verifying = 10,
    SimpleHTTPClient_State_Finished = 11,
    SimpleHTTPClient_State_Failed = 12,
    SimpleHTTPClient_State_Disposing = 13,
    SimpleHTTPClient_State_Authenticating = 14,
};

// authType values.
enum {
    SimpleHTTPClient_Auth_None = 0,
    SimpleHTTPClient_Auth_Basic = 1,
    SimpleHTTPClient_Auth_Digest = 2,
    SimpleHTTPClient_Auth_DigestOrBasic = 3,  // Digest when the server asks for it, else Basic
    SimpleHTTPClient_Auth_AsNamed = 4,        // Digest or Basic as the challenge names it; neither: no retry
};

constexpr int SimpleHTTPClient_MAX_HEADERS = 32;          // request and response header pairs
constexpr uint32_t SimpleHTTPClient_DEFAULT_TIMEOUT_MS = 10000;
constexpr uint32_t SimpleHTTPClient_DEFAULT_CHUNK_SIZE = 10240;
constexpr uint32_t SimpleHTTPClient_MAX_HEAD = 65536;     // longest response head taken, in bytes
constexpr const char *SimpleHTTPClient_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// ---- callbacks ----------------------------------------------------------------------

// An event (SimpleHTTPClient_Event) of the request.
typedef void (*SimpleHTTPClient_EventCallback)(void *user, int event, SimpleHTTPClient *client);
// A piece of a 2xx body. A negative result ends the request with error 13.
typedef int32_t (*SimpleHTTPClient_ReceiveCallback)(void *user, SimpleHTTPClient *client, const uint8_t *data,
                                                    uint32_t length);
// Writes the next piece of a STREAM body (at most room bytes) into buffer:
// the count written, 0 for none yet, negative to end with error 13.
typedef int32_t (*SimpleHTTPClient_SendCallback)(void *user, SimpleHTTPClient *client, uint8_t *buffer,
                                                 uint32_t room);

// ---- records ------------------------------------------------------------------------

// A header pair. In a configuration both texts are WAllocator blocks that the
// request function takes over; in a client they point into its head block.
struct SimpleHTTPClient_Header {
    char *name;
    char *value;
};

// The request description. Zero-fill it, fill what the request needs, hand it
// to a request function; it may be reused or dropped after the call.
struct SimpleHTTPClient_Config {
    char url[1024];                    // scheme "://" host ...; at least 9 characters
    void *user;                        // handed back to every callback
    SimpleHTTPClient_EventCallback onEvent;
    uint64_t timeoutMs;                // inactivity time-out; 0 means 10000
    char filePath[1024];               // DOWNLOAD: where the body goes; PUTEx: the file sent
    uint8_t md5[16];                   // DOWNLOAD: expected MD5; all zero: no check
    SimpleHTTPClient_Header headers[SimpleHTTPClient_MAX_HEADERS];  // extra request headers; empty pairs skipped
    int32_t authType;                  // SimpleHTTPClient_Auth_*
    char username[64];
    char password[64];
    uint8_t quiet;                     // 1: no error log line for a failed request
    SimpleHTTPClient_ReceiveCallback onReceive;  // set: a 2xx body is streamed instead of collected
    SimpleHTTPClient_SendCallback onSend;        // STREAM: produces the body
    uint32_t chunkSize;                // I/O buffer size and largest onReceive piece; 0 means 10240
};

// Transport operations (TCPClient or TLSClient, whose record is the user).
typedef int (*SimpleHTTPClient_TransportConnect)(void *transport);
typedef int (*SimpleHTTPClient_TransportRead)(void *transport, uint8_t *buffer, uint32_t size);
typedef int (*SimpleHTTPClient_TransportWrite)(void *transport, const uint8_t *data, uint32_t length);
typedef int (*SimpleHTTPClient_TransportDisconnect)(void *transport);
typedef void (*SimpleHTTPClient_TransportDispose)(void **holder);

// One request. Allocated (WAllocator, zero-filled) by the request functions
// and freed by its own task. Callbacks read errorCode, statusCode,
// contentLength, transferred, response, headers and filePath.
struct SimpleHTTPClient {
    yuarel url;                        // parts of the URL, in the record's own copy
    void *transport;                   // TCPClient or TLSClient
    SimpleHTTPClient_TransportConnect transportConnect;
    SimpleHTTPClient_TransportRead transportRead;
    SimpleHTTPClient_TransportWrite transportWrite;
    SimpleHTTPClient_TransportDisconnect transportDisconnect;
    SimpleHTTPClient_TransportDispose transportDispose;
    int32_t method;                    // 0 GET (GET, DOWNLOAD); 1 with a body (POST, PUT, UPLOAD, STREAM)
    SimpleHTTPClient_EventCallback onEvent;
    void *user;
    uint64_t lastActivity;             // monotonic ms of creation and of the last progress
    uint64_t timeoutMs;                // inactivity time-out
    uint8_t quiet;
    char *filePath;                    // owned: file written (DOWNLOAD) or read (PUT, UPLOAD, PUTEx)
    char *statusLine;                  // protocol version text, in headBlock
    char *reasonPhrase;                // reason phrase, in headBlock
    int32_t errorCode;                 // the status once parsed; an error code when the request failed
    int32_t statusCode;                // the HTTP status
    int32_t authType;                  // as configured (GET only)
    char *authUser;                    // owned copies of the credentials (GET only)
    char *authPassword;
    uint8_t authRetried;               // 1 after the one authenticated retry
    int32_t state;                     // SimpleHTTPClient_State_*
    StateMachineTask *task;            // normal task "SimpleHTTPClient/<url>"
    uint8_t md5[16];                   // expected digest (DOWNLOAD)
    SimpleHTTPClient_Header headers[SimpleHTTPClient_MAX_HEADERS];  // response headers, names lower-cased
    int32_t headerBytes;               // request head bytes still counted before the body
    int32_t transferred;               // body bytes sent, then body bytes received
    Buffer request;                    // bytes still to send
    Buffer response;                   // the head, then the body (read position at the body)
    uint8_t chunked;                   // the reply uses the chunked coding
    int32_t chunkState;                // 0 size line, 1 chunk data, 2 line end after the data
    uint32_t chunkLength;              // size of the current chunk
    uint32_t chunkDone;                // bytes of it taken
    Buffer chunkBuffer;                // raw chunked bytes not decoded yet
    int32_t contentLength;             // request: body length announced; response: Content-Length (0 absent)
    FILE *file;                        // the file being written or read
    SimpleHTTPClient_ReceiveCallback onReceive;
    SimpleHTTPClient_SendCallback onSend;
    uint32_t chunkSize;
    uint8_t *ioBuffer;                 // allocated on first use, ioSize bytes
    uint32_t ioSize;
    uint32_t sendLength;               // bytes onSend put in ioBuffer
    uint32_t sendOffset;               // how many of them are written
    uint32_t sendProduced;             // body bytes onSend produced so far
    uint8_t aborted;                   // set by SimpleHTTPClient_Abort
    // Kept beside the fields above:
    char *headBlock;                   // owned copy of the response head that statusLine and headers point into
    uint8_t hasContentLength;          // the reply carried a valid Content-Length
    uint8_t bodyToClose;               // the body runs until the server closes the connection
    uint8_t fileWritten;               // the body went to filePath
    uint8_t isTLS;                     // the transport is a TLSClient
    int64_t uploadRead;                // bytes of the upload file read so far
};

// ---- tables -------------------------------------------------------------------------

struct SimpleHTTPClient_ErrorString {
    int32_t code;
    const char *text;
};

// Texts of the error codes above and of the 62 HTTP status codes.
extern const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[74];
// The 62 status codes a response may carry.
extern const int32_t SimpleHTTPClient_HTTPStatusCodes[62];
// Names of the method codes: "GET", "POST".
extern const char *const SimpleHTTPClient_MethodStrings[2];

// ---- configuration headers --------------------------------------------------------

// Adds a request header to the first free pair of the configuration, with
// WAllocator copies of name and value (taken over by the request function).
// Returns 0; -1 no configuration, name or value, or no free pair; -2 out of
// memory (nothing added).
int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config *config, const char *name, const char *value);

// Frees every header text of the configuration and clears the pairs.
void SimpleHTTPClient_Config_FreeHeaders(SimpleHTTPClient_Config *config);

// ---- requests -----------------------------------------------------------------------
// Each returns at once; the outcome comes through the events. Every function
// that takes a configuration frees its header texts before it returns,
// whether it succeeds or not. A URL holding a space or a control character,
// or a header text holding a line break, is refused (the request could not be
// written safely).

// GET: "GET /path?query HTTP/1.1", Host, the configured headers and, for
// authType 1 with a user name, a Basic "Authorization" header. A 401 reply to
// a request with credentials is retried once with Basic or Digest.
//   out: receives the client (until its event), or none.
// Returns 0; -1 creating the client failed (bad URL, no host, out of memory,
// no task); -2 writing the request head failed.
[[nodiscard]] int SimpleHTTPClient_GETEx(SimpleHTTPClient_Config *config, SimpleHTTPClient **out);
// As SimpleHTTPClient_GETEx without handing out the client.
[[nodiscard]] int SimpleHTTPClient_GET(SimpleHTTPClient_Config *config);

// A request of the method (for example "POST", "PUT") whose body of
// bodyLength bytes comes from onSend; the reply may be streamed to onReceive.
// Returns 0; -1 creating the client failed; -2 writing the head failed (also
// for no method or a method that is not one word); -3 a length is given
// without onSend.
[[nodiscard]] int SimpleHTTPClient_STREAM(SimpleHTTPClient_Config *config, const char *method, uint32_t bodyLength,
                                          SimpleHTTPClient **out);

// GET written to config->filePath (only a 2xx body is written there; any other
// reply leaves the file alone and is collected in response), then checked
// against config->md5 unless that is all zero. With an empty filePath the body
// is collected in response. Configured headers are freed unsent.
// Returns 0; -1 creating the client failed; -2 writing the head failed.
[[nodiscard]] int SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config *config);

// POST of a text body: the configured headers plus Host and Content-Length.
// The body is sent up to its terminating zero, at most bodyLength bytes, and
// Content-Length is the count sent.
// Returns 0; -1 creating the client failed; -2 a header line could not be
// added (no free pair, out of memory, a line break in a header); -3 the body
// could not be added (also for no body with a length above 0).
[[nodiscard]] int SimpleHTTPClient_POST(SimpleHTTPClient_Config *config, const char *body, uint32_t bodyLength);
// As SimpleHTTPClient_POST, handing out the client (until its event, so that
// its caller can SimpleHTTPClient_Abort it), or none.
[[nodiscard]] int SimpleHTTPClient_POSTEx(SimpleHTTPClient_Config *config, const char *body, uint32_t bodyLength,
                                          SimpleHTTPClient **out);

// POST of a file as the body. timeoutMs 0 means 10000. A file that does not
// open (or whose size cannot be taken or passes 2 GiB) is logged and reported
// as error 4 through the Error event on the client's first pass.
// Returns 0; -1 creating the client failed; -2 writing the head failed.
[[nodiscard]] int SimpleHTTPClient_UPLOAD(const char *url, const char *filePath, uint64_t timeoutMs,
                                          SimpleHTTPClient_EventCallback onEvent, void *user);

// As SimpleHTTPClient_UPLOAD with the method PUT.
// Returns 0, or -2 for every failure to create the request.
[[nodiscard]] int SimpleHTTPClient_PUT(const char *url, const char *filePath, uint64_t timeoutMs,
                                       SimpleHTTPClient_EventCallback onEvent, void *user);

// PUT of config->filePath with the configured headers (url, filePath,
// timeoutMs with 0 meaning 10000, quiet, onEvent, user, headers are taken).
// Returns 0, or -2 for every failure to create the request.
[[nodiscard]] int SimpleHTTPClient_PUTEx(SimpleHTTPClient_Config *config);

// ---- queries and control ------------------------------------------------------------

// The HTTP status of the reply (0 before the status line is parsed or for none).
int32_t SimpleHTTPClient_GetCode(const SimpleHTTPClient *client);

// The text of the client's errorCode ("Timeout", "Not Found", ...), or
// "Unknown error" for any other value or for none.
const char *SimpleHTTPClient_GetErrorString(const SimpleHTTPClient *client);

// The value of the response header whose name equals name without regard to
// case, or none (also before the head is parsed).
const char *SimpleHTTPClient_GetHeader(const SimpleHTTPClient *client, const char *name);

// 1 when code is one of the 62 status codes, else 0.
int SimpleHTTPClient_HTTPStatusValidateCode(int32_t code);

// Ends a running request without any further callback; the client is freed
// on its next pass. None is ignored. Must not be called after the client's
// Done or Error event has returned, nor twice.
void SimpleHTTPClient_Abort(SimpleHTTPClient *client);
