// SimpleHTTPClient: one asynchronous HTTP/1.1 request per client object.
//
// Each client is a normal task of the worker; every pass runs one step of its
// state (see SimpleHTTPClient_State_*) with the pass's monotonic time, and no
// step waits: the transports answer 0 when nothing can move now.

#include "Libs/HTTP/SimpleHTTPClient.h"

#include "Libs/File.h"
#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "Libs/MD5.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <mbedtls/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

namespace {

// Builds a request head in memory, then sends it and takes in the reply as a chain of states that
// runs from New to Disposing. The request functions fill a client and return at once; its task
// later connects, sends, parses the reply head, and hands the body to onReceive or collects it in
// memory or a file. A 401 can lead the client round once more, with credentials on a new
// connection. Unless it is aborted, a client ends with one Done or Error event and is freed on the
// pass after it, so the pointer must not be used beyond that.
const char s_Tag[] = "SimpleHTTPClient";

#define HTTP_LOG(...) VLOG(VLOG_ERR, s_Tag, __VA_ARGS__)

constexpr uint32_t kHeadPiece = 64;         // head bytes read per pass
constexpr uint32_t kChunkLineMax = 4096;    // longest chunk size line (with extensions) taken
constexpr size_t kAuthHeaderSize = 700;     // Authorization header value
constexpr size_t kTargetSize = 1024;        // request target of the retry, 1023 characters at most
constexpr size_t kUrlSize = 1024;
constexpr size_t kLogUrlSize = 512;
constexpr uint32_t kMaxMethod = 32;

// Result given in the "Failed to initialize URL" line for a URL that parses
// but cannot be sent: a space or control character in it, or no host.
constexpr int kUrlUnsendable = -5;
constexpr int kUrlNoHost = -6;

}  // namespace

// ---- tables ---------------------------------------------------------------------------

const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[74] = {
    {1, "Timeout"},
    {2, "Connection failed"},
    {3, "Write failed"},
    {4, "Read failed"},
    {5, "Out of memory"},
    {6, "Invalid code"},
    {7, "Invalid header"},
    {9, "Invalid content type"},
    {10, "Invalid JSON"},
    {11, "Failed on save"},
    {12, "Local file not exists"},
    {13, "Aborted"},
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The status codes a reply may carry: ParseHead refuses any other with InvalidCode. Each one also
// has a text in g_SimpleHTTPClient_ErrorStrings, so a code added here needs an entry there too, or
// it is reported as "Unknown error".
const int32_t SimpleHTTPClient_HTTPStatusCodes[62] = {
    100, 101, 102, 103,                                                   //
    200, 201, 202, 203, 204, 205, 206, 207, 208, 226,                     //
    300, 301, 302, 303, 304, 305, 307, 308,                               //
    400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, //
    414, 415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, //
    451,                                                                  //
    500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511,
};

// The positions match the method codes that clients are created with: 0 for GET and DOWNLOAD, 1
// for the requests that may send a body. PUT and STREAM also use code 1, although their request
// line carries another word.
const char *const SimpleHTTPClient_MethodStrings[2] = {"GET", "POST"};

// ---- internal functions -----------------------------------------------------------------

static void SimpleHTTPClient_Dispose(SimpleHTTPClient *c);
static int SimpleHTTPClient_TaskFunc(StateMachineTask *task, uint64_t now);

namespace {

// A URL as the log may show it: the password of "user:password@" becomes
// "***", the query becomes "?***" and the fragment is dropped, since either
// may carry a secret; control characters become "?" so that a URL cannot
// forge log lines.
void RedactURL(const char *url, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    std::string s = url ? std::string(url, strnlen(url, kUrlSize - 1)) : std::string();
    bool hadQuery = false;
    // Whichever of "?" and "#" comes first ends the part that is shown. Only a "?" in that place
    // leaves the "?***" mark, which is added after the password has been replaced.
    size_t cut = s.find_first_of("?#");
    if (cut != std::string::npos) {
        hadQuery = s[cut] == '?';
        s.erase(cut);
    }
    size_t start = s.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    // The last "@" before the query ends the user information, even when a
    // malformed password holds a "/".
    size_t at = s.rfind('@');
    if (at != std::string::npos && at >= start) {
        size_t colon = s.find(':', start);
        if (colon != std::string::npos && colon < at)
            s.replace(colon + 1, at - colon - 1, "***");
    }
    if (hadQuery)
        s += "?***";
    for (char &ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    snprintf(out, size, "%s", s.c_str());
}

// A text that can go on a request line or into a header: no byte below 0x20
// (line breaks among them) and no DEL; spaces only where allowSpace.
bool TextIsSendable(const char *text, bool allowSpace)
{
    if (!text)
        return false;
    // Bytes are compared as unsigned, so those from 0x80 up pass instead of looking negative. A
    // tab is let through here and then treated like a space by the next test.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p == 0x7f || (*p < 0x20 && *p != '\t'))
            return false;
        if ((*p == ' ' || *p == '\t') && !allowSpace)
            return false;
    }
    return true;
}

// A method is one word of letters, digits and "-" or "_".
bool MethodIsToken(const char *method)
{
    // An empty word and one of more than 32 characters are refused, so the method always takes up
    // a bounded part of the request line.
    if (!method || !*method || strlen(method) > kMaxMethod)
        return false;
    for (const char *p = method; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_')
            return false;
    return true;
}

// A configuration text field copied with a guaranteed end.
void CopyField(char *out, size_t size, const char *field, size_t fieldSize)
{
    // The length is looked for only inside the field, so a field filled to its last byte with no
    // zero byte is not read past its end. A text of size characters or more is cut to size - 1.
    size_t n = strnlen(field, fieldSize);
    if (n >= size)
        n = size - 1;
    memcpy(out, field, n);
    out[n] = '\0';
}

// Gives a copy that the caller owns and frees with WAllocator_Free. Null comes back both for a
// missing text and for failed memory, so a caller that needs to tell them apart must check the
// text first.
char *DupText(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    char *copy = static_cast<char *>(WAllocator_Alloc(n + 1));
    if (copy)
        memcpy(copy, text, n + 1);
    return copy;
}

// Overwrites the text up to its zero byte, then frees it and clears the holder, so a second call
// on the same holder does nothing.
void FreeSecret(char **holder)
{
    if (*holder) {
        // Credentials do not stay behind in freed memory.
        volatile char *p = *holder;
        // Writing through a volatile pointer keeps the compiler from dropping these stores as
        // useless just before the memory is freed.
        while (*p)
            *p++ = '\0';
        WAllocator_Free(*holder);
        *holder = nullptr;
    }
}

// Whether a 401 may be answered with credentials: always, except that
// SimpleHTTPClient_Auth_AsNamed needs a challenge that names Digest or Basic,
// so a password never goes out in the clear unless the server asked for it.
bool RetryAllowed(const SimpleHTTPClient *c)
{
    if (c->authType != SimpleHTTPClient_Auth_AsNamed)
        return true;
    // The header is looked up in the parsed reply head, so this must run before StepAuthenticate
    // releases that head. A 401 without a challenge gets no retry here.
    const char *challenge = SimpleHTTPClient_GetHeader(c, "www-authenticate");
    return challenge && (strcasestr(challenge, "digest") || strcasestr(challenge, "basic"));
}

bool Is2xx(int32_t status)
{
    return status >= 200 && status <= 299;
}

// Only records the failure; the Failed step logs it and raises the Error event. The code is one of
// the small client errors or an HTTP status. Callers return right after this, since a later change
// of state would hide the failure.
void Fail(SimpleHTTPClient *c, int32_t code)
{
    c->errorCode = code;
    c->state = SimpleHTTPClient_State_Failed;
}

// Calls the event callback; false when the caller aborted the client in it.
bool Emit(SimpleHTTPClient *c, int event)
{
    if (c->onEvent)
        c->onEvent(c->user, event, c);
    // The callback may call SimpleHTTPClient_Abort, which sets the state to Disposing. A caller
    // that gets false must leave without setting another state, or the disposal would be undone.
    return !c->aborted;
}

// Raises a progress event only while contentLength is not 0, so a chunked reply or one that runs
// until the close, with no length to measure against, raises none. With nothing to raise the
// answer is true, meaning carry on.
bool Progress(SimpleHTTPClient *c)
{
    if (c->onEvent && c->contentLength != 0)
        return Emit(c, SimpleHTTPClient_Event_Progress);
    return true;
}

// transferred stays a signed 32-bit count; a body that would pass it fails.
bool AddTransferred(SimpleHTTPClient *c, uint32_t n)
{
    // The sum is made in 64 bits, because adding in 32 bits could overflow before the test. With
    // 2147483000 counted, 1000 more bytes would pass 2147483647 and fail the request.
    if (static_cast<int64_t>(c->transferred) + n > INT32_MAX) {
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
        return false;
    }
    c->transferred += static_cast<int32_t>(n);
    return true;
}

// Appends, growing the memory at least twofold so that a long body is not
// copied once per piece.
int AppendGrowing(Buffer *b, const void *data, uint32_t n)
{
    if (n == 0)
        return 0;
    // Room is measured from written, not from unread, so bytes already read still take up space
    // until Compact moves the rest forward.
    if (b->capacity - b->written < n) {
        uint64_t want = static_cast<uint64_t>(b->written) + n;
        // The new size is the larger of what is needed and twice the capacity. A full buffer of
        // 128 bytes that takes 64 more needs 192, so 256 is asked for. The 64-bit sums keep both
        // figures from wrapping before the limit is tested.
        uint64_t doubled = static_cast<uint64_t>(b->capacity) * 2;
        if (doubled > want && doubled <= UINT32_MAX)
            want = doubled;
        if (want > UINT32_MAX || Buffer_ExpandTo(b, static_cast<uint32_t>(want)) != 0)
            return -1;
    }
    return Buffer_AddBuffer(b, data, n) == 0 ? 0 : -1;
}

// Moves the unread bytes to the front, so that a buffer that is never
// emptied does not grow without end.
void Compact(Buffer *b)
{
    // Nothing to do for a buffer without memory or one whose unread bytes already stand at the
    // front.
    if (!b->memory || b->readPtr == b->memory)
        return;
    uint32_t unread = b->unread;
    // The old and new places may overlap, which memmove allows. With 300 bytes written and 280 of
    // them read, 20 bytes move to the front and written becomes 20. Pointers taken into the buffer
    // earlier are no longer good after this.
    memmove(b->memory, b->readPtr, unread);
    b->readPtr = b->memory;
    b->writePtr = b->memory + unread;
    b->written = unread;
}

// Searches by length and not by zero byte, so it works on raw reply bytes. A range shorter than
// the text, or one that ends before it starts, gives null.
const uint8_t *FindBytes(const uint8_t *from, const uint8_t *end, const char *what, size_t n)
{
    if (end < from || static_cast<size_t>(end - from) < n)
        return nullptr;
    for (const uint8_t *p = from; p + n <= end; p++)
        if (memcmp(p, what, n) == 0)
            return p;
    return nullptr;
}

// FindBytes for the writable head text, so that ParseHead can put zero bytes at the line ends it
// finds.
char *FindCRLF(char *from, char *end)
{
    return reinterpret_cast<char *>(const_cast<uint8_t *>(FindBytes(
        reinterpret_cast<const uint8_t *>(from), reinterpret_cast<const uint8_t *>(end), "\r\n", 2)));
}

// A non-negative decimal of at most INT32_MAX, digits only.
bool ParseLength(const char *text, int32_t *out)
{
    if (!text || !*text)
        return false;
    int64_t v = 0;
    // Signs and blanks are refused along with other non-digits, so "+5" and "5 " both fail. On a
    // failure *out is left untouched.
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps v at 2147483647 or less before the next multiplication,
        // so a digit string of any length cannot overflow it.
        if (v > INT32_MAX)
            return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// The size line of a chunk: hexadecimal digits, then optional blanks and a
// ";" that starts extensions. A size above INT32_MAX is refused.
bool ParseChunkSize(const uint8_t *line, size_t length, uint32_t *out)
{
    size_t i = 0;
    uint64_t v = 0;
    // For "1A;x=1" v becomes 1, then 1 * 16 + 10 = 26, and the ";" ends the digits.
    while (i < length && isxdigit(line[i])) {
        int d = isdigit(line[i]) ? line[i] - '0' : (tolower(line[i]) - 'a' + 10);
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > INT32_MAX)
            return false;
        i++;
    }
    // A line without a single digit, the empty line included, is not a size of 0. Taking it as one
    // would end the body early.
    if (i == 0)
        return false;
    while (i < length && (line[i] == ' ' || line[i] == '\t'))
        i++;
    // After the blanks only a ";" or the end of the line is accepted, so "1A x" is refused.
    if (i < length && line[i] != ';')
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Gives the client's work area, allocated on first use and kept until disposal; ioSize is its
// size. It first holds pieces on their way out and later pieces coming in. Null means there was no
// memory, and each step then fails with OutOfMemory.
uint8_t *SimpleHTTPClient_IOBuffer(SimpleHTTPClient *c)
{
    if (!c->ioBuffer) {
        uint32_t size = c->chunkSize ? c->chunkSize : SimpleHTTPClient_DEFAULT_CHUNK_SIZE;
        c->ioBuffer = static_cast<uint8_t *>(WAllocator_Alloc(size));
        c->ioSize = c->ioBuffer ? size : 0;
    }
    return c->ioBuffer;
}

// Has the server closed the connection? Only asked while a body runs until
// the close. A TLS session ends with the server's close-notify, seen as a read
// result; a TCP end shows as a zero-byte peek. A TLS connection cut without
// close-notify is not taken as the end, since that would accept a cut body.
bool PeerClosed(SimpleHTTPClient *c, int readResult)
{
    if (c->isTLS)
        return readResult == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
    // On TCP a zero result can mean either "nothing yet" or "closed", so only that result needs
    // the look at the socket below.
    if (readResult != 0)
        return false;
    TCPClient *t = static_cast<TCPClient *>(c->transport);
    int fd = Socket_GetFD(t ? t->socket : nullptr);
    if (fd < 0)
        return false;
    char probe;
    // recv returns 0 only after the peer has ended its side, and -1 when there is simply no data
    // yet. MSG_PEEK leaves a waiting byte in place for the next read, and MSG_DONTWAIT keeps the
    // pass from blocking.
    return recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

// Gives the TCP disposer the void ** form that transportDispose needs, so the client can drop its
// transport without knowing its kind. The TLS function below does the same.
static void TCPClient_Interface_DisposePtr(void **holder)
{
    TCPClient_DisposePtr(reinterpret_cast<TCPClient **>(holder));
}

static void TLSClient_Interface_DisposePtr(void **holder)
{
    TLSClient_DisposePtr(reinterpret_cast<TLSClient **>(holder));
}

// Sets up the transport for the URL's scheme. Returns 0, -1 no host, or the
// transport's initialisation result.
static int SimpleHTTPClient_SetupTransport(SimpleHTTPClient *c)
{
    if (!c->url.host || !*c->url.host)
        return -1;
    uint16_t port = static_cast<uint16_t>(c->url.port);
    // Only the scheme "https" selects TLS; every other one takes plain TCP. Both branches set the
    // same six function pointers, and the steps reach the network only through them, except for
    // the socket probe in PeerClosed.
    if (c->url.scheme && strcmp(c->url.scheme, "https") == 0) {
        TLSClient *tls = nullptr;
        int r = TLSClient_InitializePtr(c->url.host, port, &tls);
        if (r != 0)
            return r;
        // The bundle is set before the first connect, which only happens later in the Connecting
        // step.
        TLSClient_SetCABundle(tls, SimpleHTTPClient_CA_BUNDLE);
        c->transport = tls;
        c->isTLS = 1;
        c->transportConnect = TLSClient_Connect;
        c->transportRead = TLSClient_Read;
        c->transportWrite = TLSClient_Write;
        c->transportDisconnect = TLSClient_Disconnect;
        c->transportDispose = TLSClient_Interface_DisposePtr;
        return 0;
    }
    TCPClient *tcp = nullptr;
    int r = TCPClient_InitializePtr(c->url.host, port, &tcp);
    if (r != 0)
        return r;
    c->transport = tcp;
    c->isTLS = 0;
    c->transportConnect = TCPClient_Connect;
    c->transportRead = TCPClient_Read;
    c->transportWrite = TCPClient_Write;
    c->transportDisconnect = TCPClient_Disconnect;
    c->transportDispose = TCPClient_Interface_DisposePtr;
    return 0;
}

// Creates a client for the method code and URL, or none (logged).
static SimpleHTTPClient *SimpleHTTPClient_Initiate(int32_t method, const char *url)
{
    // The zeroed memory matters: Dispose and the steps take null pointers and zero counters as
    // "not there yet", and only the fields that differ are set below.
    SimpleHTTPClient *c = static_cast<SimpleHTTPClient *>(WAllocator_Calloc(sizeof(SimpleHTTPClient)));
    if (!c) {
        HTTP_LOG("SimpleHTTPClient: Failed to allocate memory for client");
        return nullptr;
    }
    char logUrl[kLogUrlSize];
    // The hidden form is made before the URL is parsed, because the failure line below needs it,
    // and it also serves as the task's label.
    RedactURL(url, logUrl, sizeof logUrl);
    int r = url && !TextIsSendable(url, false) ? kUrlUnsendable : yuarel_init(&c->url, url);
    if (r == 0 && (!c->url.host || !*c->url.host))
        r = kUrlNoHost;
    if (r != 0) {
        HTTP_LOG("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"", r, logUrl);
        yuarel_dispose(&c->url);
        WAllocator_Free(c);
        return nullptr;
    }
    c->method = method;
    // The time-out counts from the last activity, so it needs a start here; a connection that
    // never comes up is then measured from the client's creation.
    c->lastActivity = SystemMonotonicMS(nullptr);
    c->timeoutMs = SimpleHTTPClient_DEFAULT_TIMEOUT_MS;
    r = SimpleHTTPClient_SetupTransport(c);
    // Up to this point only the URL and the client itself need freeing, which is done by hand.
    // From the next step on Dispose is used, as it also handles the transport and buffers.
    if (r != 0) {
        HTTP_LOG("SimpleHTTPClient: Failed to initialize transport(%i): %s, port: %u", r, c->url.host,
                 static_cast<unsigned>(c->url.port));
        yuarel_dispose(&c->url);
        WAllocator_Free(c);
        return nullptr;
    }
    c->state = SimpleHTTPClient_State_New;
    if (Buffer_Allocate(&c->request, 32, 1) != 0 || Buffer_Allocate(&c->response, 32, 1) != 0) {
        SimpleHTTPClient_Dispose(c);
        return nullptr;
    }
    // The request head and the callbacks are filled in by the caller after this function returns,
    // so the callers rely on no pass of the new task running in between.
    c->task = StateMachineWorker_CreateTask(c, SimpleHTTPClient_TaskFunc, s_Tag, logUrl);
    if (!c->task) {
        SimpleHTTPClient_Dispose(c);
        return nullptr;
    }
    return c;
}

// Frees the client and everything it holds; its task is marked for deletion.
static void SimpleHTTPClient_Dispose(SimpleHTTPClient *c)
{
    if (!c)
        return;
    // Clearing the context first makes any further call of SimpleHTTPClient_TaskFunc for this task
    // return at once instead of touching the freed client.
    if (c->task) {
        c->task->context = nullptr;
        StateMachineWorker_DeleteTask(c->task);
        c->task = nullptr;
    }
    // The file is still open here when the request failed or was aborted in the middle of an
    // upload or download; Complete and StepSend close it on the normal way.
    if (c->file) {
        File_Close(c->file);
        c->file = nullptr;
    }
    WAllocator_Free(c->filePath);
    FreeSecret(&c->authUser);
    FreeSecret(&c->authPassword);
    Buffer_Free(&c->request);
    Buffer_Free(&c->response);
    Buffer_Free(&c->chunkBuffer);
    WAllocator_Free(c->ioBuffer);
    // The header names and values, the status line and the reason phrase all point into this
    // block, so none of them is freed on its own.
    WAllocator_Free(c->headBlock);
    if (c->transport && c->transportDispose)
        c->transportDispose(&c->transport);
    yuarel_dispose(&c->url);
    WAllocator_Free(c);
}

// Hands a piece of the body to onReceive. False when the pass must stop (the
// client was aborted, or the callback refused the piece).
static bool SimpleHTTPClient_Deliver(SimpleHTTPClient *c, const uint8_t *data, uint32_t length, uint64_t now)
{
    // A negative answer refuses the piece and ends the request; any other answer counts the whole
    // piece as taken. Without a callback the piece is just counted.
    int32_t r = c->onReceive ? c->onReceive(c->user, c, data, length) : 0;
    // Tested before the result, because after an abort the state is already Disposing and Fail
    // would replace it.
    if (c->aborted)
        return false;
    if (r < 0) {
        Fail(c, SimpleHTTPClient_Error_Aborted);
        return false;
    }
    if (!AddTransferred(c, length))
        return false;
    c->lastActivity = now;
    return true;
}

// ---- configuration headers ----------------------------------------------------------------

int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config *config, const char *name, const char *value)
{
    if (!config || !name || !value)
        return -1;
    // Takes the first entry with neither name nor value. A full table gives -1, the same as a
    // missing argument; failed memory gives -2.
    for (SimpleHTTPClient_Header &h : config->headers) {
        if (h.name || h.value)
            continue;
        char *n = DupText(name);
        char *v = DupText(value);
        // Either both copies are kept or neither, since a half-filled entry would count as used
        // although it is never sent.
        if (!n || !v) {
            WAllocator_Free(n);
            WAllocator_Free(v);
            return -2;
        }
        h.name = n;
        h.value = v;
        return 0;
    }
    return -1;
}

// The request functions call this themselves once the head is written or has failed, so headers
// have to be added again before a configuration is used for another request.
void SimpleHTTPClient_Config_FreeHeaders(SimpleHTTPClient_Config *config)
{
    if (!config)
        return;
    for (SimpleHTTPClient_Header &h : config->headers) {
        WAllocator_Free(h.name);
        WAllocator_Free(h.value);
        h.name = nullptr;
        h.value = nullptr;
    }
}

// ---- writing requests -----------------------------------------------------------------------

namespace {

// "<method> /path?query HTTP/1.1\r\n" and, unless hostLine is false, the Host line.
bool WriteRequestLine(SimpleHTTPClient *c, const char *method, bool hostLine)
{
    const char *path = c->url.path ? c->url.path : "";
    const char *query = c->url.query;
    int r = hostLine ? Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\nHost: %s\r\n", method, path,
                                         query ? "?" : "", query ? query : "", c->url.host)
                     : Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\n", method, path, query ? "?" : "",
                                         query ? query : "");
    return r >= 0;
}

// The configured headers, each "name: value\r\n"; empty pairs are skipped. A
// name that is not one word, or a text with a line break, is refused.
bool WriteConfigHeaders(SimpleHTTPClient *c, const SimpleHTTPClient_Config *config)
{
    for (const SimpleHTTPClient_Header &h : config->headers) {
        if (!h.name || !h.value || !*h.name)
            continue;
        // A colon in the name would move the border between name and value for the receiver, so it
        // is refused as well. Blanks are allowed only in the value.
        if (!TextIsSendable(h.name, false) || strchr(h.name, ':') || !TextIsSendable(h.value, true))
            return false;
        if (Buffer_Addsprintf(&c->request, "%s: %s\r\n", h.name, h.value) < 0)
            return false;
    }
    return true;
}

// A time-out of 0 selects the default. The value limits the time without progress, not the length
// of the whole request, because every step that moves bytes renews lastActivity.
void TakeTimeout(SimpleHTTPClient *c, uint64_t timeoutMs)
{
    c->timeoutMs = timeoutMs ? timeoutMs : SimpleHTTPClient_DEFAULT_TIMEOUT_MS;
}

void TakeCommon(SimpleHTTPClient *c, const SimpleHTTPClient_Config *config)
{
    TakeTimeout(c, config->timeoutMs);
    c->quiet = config->quiet;
    c->onEvent = config->onEvent;
    c->user = config->user;
}

// Opens the file to send and takes its size as the body length. A file that
// cannot be sent is reported as error 4 on the first pass.
void OpenUploadFile(SimpleHTTPClient *c, const char *path)
{
    // The logged result tells the cases apart: -1 no path given, -2 the size cannot be read, -3
    // the file is larger than the signed 32-bit length can hold, and otherwise the result of
    // File_Open.
    int r = -1;
    if (path && *path) {
        c->filePath = DupText(path);
        r = File_Open(&c->file, path, "rb");
        if (r == 0) {
            int64_t size = File_GetSize(c->file);
            if (size < 0 || size > INT32_MAX) {
                r = size < 0 ? -2 : -3;
                File_Close(c->file);
                c->file = nullptr;
            } else {
                c->contentLength = static_cast<int32_t>(size);
            }
        }
    }
    if (r != 0) {
        HTTP_LOG("SimpleHTTPClient: Failed to open file (%i): %s", r, path ? path : "");
        Fail(c, SimpleHTTPClient_Error_ReadFailed);
    }
}

// Creates the client of one request. When that fails, logs it with the
// URL's credentials hidden and frees the configuration's headers.
SimpleHTTPClient *BeginRequest(int32_t method, const char *url, const char *label, SimpleHTTPClient_Config *config)
{
    SimpleHTTPClient *c = SimpleHTTPClient_Initiate(method, url);
    if (!c) {
        char logUrl[kLogUrlSize];
        RedactURL(url, logUrl, sizeof logUrl);
        HTTP_LOG("SimpleHTTPClient: Failed to initiate %s request for URL: %s", label, logUrl);
        // FreeHeaders accepts a null configuration, which is what UPLOAD and PUT pass down to
        // here.
        SimpleHTTPClient_Config_FreeHeaders(config);
    }
    return c;
}

// UPLOAD, PUT and PUTEx. Returns 0, -1 creating the client failed, -2 writing
// the head failed.
int StartFileRequest(const char *label, const char *method, const char *url, const char *filePath,
                     uint64_t timeoutMs, SimpleHTTPClient_EventCallback onEvent, void *user, uint8_t quiet,
                     SimpleHTTPClient_Config *config)
{
    // Code 1 is used whatever the word in method is. It lets StepSend send the file and keeps
    // StepParseHead from treating filePath as the place to save a reply.
    SimpleHTTPClient *c = BeginRequest(1, url, label, config);
    if (!c)
        return -1;
    TakeTimeout(c, timeoutMs);
    c->quiet = quiet;
    c->onEvent = onEvent;
    c->user = user;
    // Must come before the head is written, because it sets the contentLength that goes into it. A
    // file that cannot be opened does not stop this function: it still returns 0, and the caller
    // learns of the error through the event callback.
    OpenUploadFile(c, filePath);
    bool ok = WriteRequestLine(c, method, true) &&
              Buffer_Addsprintf(&c->request, "Content-Length: %u\r\n", static_cast<unsigned>(c->contentLength)) >= 0 &&
              (!config || WriteConfigHeaders(c, config)) && Buffer_Addsprintf(&c->request, "\r\n") >= 0;
    // The texts were copied into the request buffer, so the headers are released here on success
    // and failure alike.
    SimpleHTTPClient_Config_FreeHeaders(config);
    if (!ok) {
        HTTP_LOG("SimpleHTTPClient: Failed to create request buffer for %s request", label);
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    return 0;
}

}  // namespace

// Returns 0, -1 when there is no configuration or the client cannot be created, or -2 when the
// request cannot be written. out is set only on success.
int SimpleHTTPClient_GETEx(SimpleHTTPClient_Config *config, SimpleHTTPClient **out)
{
    if (!config)
        return -1;
    char url[kUrlSize];
    CopyField(url, sizeof url, config->url, sizeof config->url);
    SimpleHTTPClient *c = BeginRequest(0, url, "GET", config);
    if (!c)
        return -1;
    TakeCommon(c, config);
    memcpy(c->md5, config->md5, sizeof c->md5);
    c->chunkSize = config->chunkSize;
    c->onReceive = config->onReceive;
    c->onSend = config->onSend;

    bool ok = true;
    char user[sizeof config->username], password[sizeof config->password];
    CopyField(user, sizeof user, config->username, sizeof config->username);
    CopyField(password, sizeof password, config->password, sizeof config->password);
    // Credentials are taken only with an authentication type and a user name that is not empty.
    // Without authUser, Complete treats a 401 as a plain error.
    if (config->authType != SimpleHTTPClient_Auth_None && user[0]) {
        c->authType = config->authType;
        c->authUser = DupText(user);
        c->authPassword = DupText(password);
        // DupText gives null when memory runs out; going on would leave authUser or authPassword
        // missing when the header is built.
        ok = c->authUser && c->authPassword;
    }
    ok = ok && WriteRequestLine(c, "GET", true) && WriteConfigHeaders(c, config);
    // Basic needs no challenge, so its header goes out with the first request. The other types
    // send nothing here and wait for a 401, which StepAuthenticate answers.
    if (ok && c->authType == SimpleHTTPClient_Auth_Basic) {
        char header[kAuthHeaderSize];
        // The header fits its area: at most 159 characters of credentials become 212 in base64,
        // and "Basic " makes 218. Credentials that are too long make the whole request fail with
        // -2.
        ok = SimpleHTTPAuth_BuildBasic(c->authUser, c->authPassword, header, sizeof header) == 0 &&
             Buffer_Addsprintf(&c->request, "Authorization: %s\r\n", header) >= 0;
        memset(header, 0, sizeof header);
    }
    // The empty line ends the head, so the Authorization line has to be written before it.
    ok = ok && Buffer_Addsprintf(&c->request, "\r\n") >= 0;
    memset(password, 0, sizeof password);
    SimpleHTTPClient_Config_FreeHeaders(config);
    if (!ok) {
        HTTP_LOG("SimpleHTTPClient: Failed to create request buffer for GET request");
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    if (out)
        *out = c;
    return 0;
}

int SimpleHTTPClient_GET(SimpleHTTPClient_Config *config)
{
    return SimpleHTTPClient_GETEx(config, nullptr);
}

// Sends a body that onSend supplies piece by piece, bodyLength bytes in all. Returns 0, -1 without
// a configuration or client, -2 for a bad method, an oversized body or a head that cannot be
// written, and -3 for a body without onSend.
int SimpleHTTPClient_STREAM(SimpleHTTPClient_Config *config, const char *method, uint32_t bodyLength,
                            SimpleHTTPClient **out)
{
    if (!config)
        return -1;
    // Without onSend nothing could supply the bytes that Content-Length promises, and the server
    // would wait for them.
    if (bodyLength > 0 && !config->onSend) {
        SimpleHTTPClient_Config_FreeHeaders(config);
        return -3;
    }
    // The length must fit the signed contentLength, so anything above 2147483647 is refused here,
    // before the cast further down.
    if (!MethodIsToken(method) || bodyLength > INT32_MAX) {
        HTTP_LOG("SimpleHTTPClient: Failed to create request buffer for %s request",
                 MethodIsToken(method) ? method : "(invalid)");
        SimpleHTTPClient_Config_FreeHeaders(config);
        return -2;
    }
    char url[kUrlSize];
    CopyField(url, sizeof url, config->url, sizeof config->url);
    SimpleHTTPClient *c = BeginRequest(1, url, method, config);
    if (!c)
        return -1;
    TakeCommon(c, config);
    c->onReceive = config->onReceive;
    c->onSend = config->onSend;
    c->chunkSize = config->chunkSize;
    c->contentLength = static_cast<int32_t>(bodyLength);
    bool ok = WriteRequestLine(c, method, true) &&
              Buffer_Addsprintf(&c->request, "Content-Length: %u\r\n", static_cast<unsigned>(bodyLength)) >= 0 &&
              WriteConfigHeaders(c, config) && Buffer_Addsprintf(&c->request, "\r\n") >= 0;
    SimpleHTTPClient_Config_FreeHeaders(config);
    if (!ok) {
        HTTP_LOG("SimpleHTTPClient: Failed to create request buffer for %s request", method);
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    if (out)
        *out = c;
    return 0;
}

// Fetches a URL with GET into config->filePath, or into memory when that path is empty. The file
// is opened only after a 2xx reply has arrived, so a path that cannot be written shows up as an
// event and not in this result.
int SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config *config)
{
    if (!config)
        return -1;
    // A download sends none of the configured headers, so they are released at the start.
    SimpleHTTPClient_Config_FreeHeaders(config);
    char url[kUrlSize];
    CopyField(url, sizeof url, config->url, sizeof config->url);
    SimpleHTTPClient *c = BeginRequest(0, url, "DOWNLOAD", config);
    if (!c)
        return -1;
    TakeCommon(c, config);
    memcpy(c->md5, config->md5, sizeof c->md5);
    bool ok = true;
    char path[sizeof config->filePath];
    CopyField(path, sizeof path, config->filePath, sizeof config->filePath);
    if (path[0]) {
        c->filePath = DupText(path);
        ok = c->filePath != nullptr;
    }
    ok = ok && WriteRequestLine(c, "GET", true) && Buffer_Addsprintf(&c->request, "\r\n") >= 0;
    if (!ok) {
        HTTP_LOG("SimpleHTTPClient: Failed to create request buffer for DOWNLOAD request");
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    return 0;
}

int SimpleHTTPClient_POST(SimpleHTTPClient_Config *config, const char *body, uint32_t bodyLength)
{
    return SimpleHTTPClient_POSTEx(config, body, bodyLength, nullptr);
}

// Returns 0, -1 without a configuration or client, -2 when the head cannot be written, and -3 when
// the body cannot be added. The body is copied, so the caller may drop it once this returns.
int SimpleHTTPClient_POSTEx(SimpleHTTPClient_Config *config, const char *body, uint32_t bodyLength,
                            SimpleHTTPClient **out)
{
    // Cleared first, so that *out is null after every failure.
    if (out)
        *out = nullptr;
    if (!config)
        return -1;
    char url[kUrlSize];
    CopyField(url, sizeof url, config->url, sizeof config->url);
    SimpleHTTPClient *c = BeginRequest(1, url, "POST", config);
    if (!c)
        return -1;
    TakeCommon(c, config);
    // The body goes out up to its end, and Content-Length tells what went out.
    uint32_t length = body ? static_cast<uint32_t>(strnlen(body, bodyLength)) : 0;
    c->contentLength = static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX));
    int result = 0;
    // The Host line is left out here because Host is added below as one of the configured headers,
    // and it would otherwise appear twice.
    if (!WriteRequestLine(c, "POST", false)) {
        HTTP_LOG("SimpleHTTPClient: Failed to create request buffer for POST request");
        result = -2;
    }
    char lengthText[16];
    snprintf(lengthText, sizeof lengthText, "%u", static_cast<unsigned>(c->contentLength));
    // Both headers go into the configuration's own table, so it must have two empty entries left.
    // With fewer, the request fails with -2.
    if (result == 0 && (SimpleHTTPClient_Config_AddHeader(config, "Host", c->url.host) != 0 ||
                        SimpleHTTPClient_Config_AddHeader(config, "Content-Length", lengthText) != 0 ||
                        !WriteConfigHeaders(c, config))) {
        HTTP_LOG("SimpleHTTPClient: Failed to add header to request buffer for POST request");
        result = -2;
    }
    if (result == 0 && Buffer_Addsprintf(&c->request, "\r\n") < 0) {
        HTTP_LOG("SimpleHTTPClient: Failed to add header to request buffer for POST request");
        result = -2;
    }
    if (result == 0) {
        // A length without a body is an error, while no body with length 0 is an empty POST. The
        // body goes into the same buffer as the head, so StepSend sends both in one run.
        int r = (!body && bodyLength > 0) ? -1 : Buffer_AddBuffer(&c->request, body, length);
        if (r != 0) {
            HTTP_LOG("SimpleHTTPClient: Failed to add body to request buffer for POST request > %i", r);
            result = -3;
        }
    }
    SimpleHTTPClient_Config_FreeHeaders(config);
    if (result != 0) {
        SimpleHTTPClient_Dispose(c);
        return result;
    }
    if (out)
        *out = c;
    return 0;
}

int SimpleHTTPClient_UPLOAD(const char *url, const char *filePath, uint64_t timeoutMs,
                            SimpleHTTPClient_EventCallback onEvent, void *user)
{
    return StartFileRequest("UPLOAD", "POST", url, filePath, timeoutMs, onEvent, user, 0, nullptr);
}

int SimpleHTTPClient_PUT(const char *url, const char *filePath, uint64_t timeoutMs,
                         SimpleHTTPClient_EventCallback onEvent, void *user)
{
    // Folds both failures of StartFileRequest, -1 for the client and -2 for the head, into -2.
    // UPLOAD passes them on unchanged.
    return StartFileRequest("PUT", "PUT", url, filePath, timeoutMs, onEvent, user, 0, nullptr) == 0 ? 0 : -2;
}

int SimpleHTTPClient_PUTEx(SimpleHTTPClient_Config *config)
{
    if (!config)
        return -2;
    char url[kUrlSize], path[kUrlSize];
    CopyField(url, sizeof url, config->url, sizeof config->url);
    CopyField(path, sizeof path, config->filePath, sizeof config->filePath);
    return StartFileRequest("PUT", "PUT", url, path, config->timeoutMs, config->onEvent, config->user,
                            config->quiet, config) == 0
               ? 0
               : -2;
}

// ---- the steps ----------------------------------------------------------------------------

namespace {

void StepSend(SimpleHTTPClient *c, uint64_t now)
{
    // This buffer holds the head at first, with the body behind it for a POST, and later one piece
    // of the file at a time. Nothing new is put into it until the previous content has gone out
    // completely.
    if (c->request.unread > 0) {
        int n = c->transportWrite(c->transport, Buffer_GetReadPtr(&c->request), c->request.unread);
        if (n < 0) {
            // A write that fails while nothing has been counted as sent is reported as a failed
            // connection.
            Fail(c, c->transferred > 0 ? SimpleHTTPClient_Error_WriteFailed : SimpleHTTPClient_Error_ConnectionFailed);
            return;
        }
        // The transport cannot take anything now. Leaving without renewing lastActivity lets the
        // time-out catch a peer that stops reading.
        if (n == 0)
            return;
        Buffer_ForwardRead(&c->request, static_cast<uint32_t>(n));
        c->lastActivity = now;
        if (!AddTransferred(c, static_cast<uint32_t>(n)))
            return;
        // Progress is reported for pieces of a file but not for the first buffer, for which
        // headerBytes is still set.
        if (c->headerBytes == 0 && !Progress(c))
            return;
        if (c->request.unread > 0)
            return;
    }
    Buffer_Reset(&c->request);
    if (c->headerBytes > 0) {
        // The head is out: from here on transferred counts body bytes.
        c->transferred = 0;
        c->headerBytes = 0;
    }
    uint32_t total = static_cast<uint32_t>(c->contentLength);
    if (c->onSend) {
        uint8_t *io = SimpleHTTPClient_IOBuffer(c);
        if (!io) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        // The rest of the current piece goes out before onSend is asked again, because onSend
        // fills the same area and would overwrite bytes not yet sent. A piece of 4096 bytes of
        // which 1000 were written continues at offset 1000.
        if (c->sendOffset < c->sendLength) {
            int n = c->transportWrite(c->transport, io + c->sendOffset, c->sendLength - c->sendOffset);
            if (n < 0) {
                Fail(c, SimpleHTTPClient_Error_WriteFailed);
                return;
            }
            if (n == 0)
                return;
            c->sendOffset += static_cast<uint32_t>(n);
            c->lastActivity = now;
            if (AddTransferred(c, static_cast<uint32_t>(n)))
                Progress(c);
            return;
        }
        // sendProduced counts what onSend supplied, not what was written. Since the test above
        // comes first, this point is reached only when the last piece has gone out too. A request
        // without a body gets here at once with 0 of 0.
        if (c->sendProduced >= total) {
            c->state = SimpleHTTPClient_State_ReadingHead;
            return;
        }
        // onSend is never asked for more than the announced length. With 10000 bytes and an area
        // of 4096 the rooms are 4096, 4096 and 1808.
        uint32_t room = std::min(total - c->sendProduced, c->ioSize);
        int32_t r = c->onSend(c->user, c, io, room);
        // Checked before the result, so that a failure code cannot replace the Disposing state set
        // by an abort inside the callback.
        if (c->aborted)
            return;
        if (r < 0) {
            Fail(c, SimpleHTTPClient_Error_Aborted);
            return;
        }
        // 0 means that the caller has no data yet; it is asked again on the next pass.
        // lastActivity is not renewed, so a source that stays silent runs into the time-out.
        if (r == 0)
            return;
        // A callback that claims more than the room it was given is held to that room, which keeps
        // the body within Content-Length and the write within the area.
        uint32_t n = std::min(static_cast<uint32_t>(r), room);
        c->sendLength = n;
        c->sendOffset = 0;
        c->sendProduced += n;
        c->lastActivity = now;
        return;
    }
    if (c->method == 1 && c->file) {
        uint8_t *io = SimpleHTTPClient_IOBuffer(c);
        if (!io) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        // The size taken when the file was opened decides the end, so bytes added to the file
        // since then are not sent. With 10000 bytes and an area of 4096 the reads are 4096, 4096
        // and 1808, and the next pass finds 0 left and goes on to the reply.
        int64_t left = static_cast<int64_t>(total) - c->uploadRead;
        if (left <= 0) {
            File_Close(c->file);
            c->file = nullptr;
            c->state = SimpleHTTPClient_State_ReadingHead;
            return;
        }
        int n = File_Read(c->file, io, static_cast<uint32_t>(std::min<int64_t>(left, c->ioSize)));
        if (n <= 0) {
            // A file that ends before the length announced cannot be sent.
            Fail(c, SimpleHTTPClient_Error_WriteFailed);
            return;
        }
        Buffer_Reset(&c->request);
        // The piece is only queued here; the next pass writes it through the first part of this
        // function, which also copes with partial writes.
        if (Buffer_AddBuffer(&c->request, io, static_cast<uint32_t>(n)) != 0) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        c->uploadRead += n;
        return;
    }
    // Reached by requests whose first buffer was everything there is to send, such as GET and
    // POST.
    c->state = SimpleHTTPClient_State_ReadingHead;
}

void StepReadHead(SimpleHTTPClient *c, uint64_t now)
{
    uint8_t piece[kHeadPiece];
    // The head is read in small pieces, so few body bytes come along with it. If the first byte of
    // a piece completes the blank line, the other 63 already belong to the body and stay in
    // response for the body steps.
    int n = c->transportRead(c->transport, piece, sizeof piece);
    if (n < 0) {
        Fail(c, SimpleHTTPClient_Error_ReadFailed);
        return;
    }
    if (n == 0)
        return;
    uint32_t before = c->response.written;
    if (AppendGrowing(&c->response, piece, static_cast<uint32_t>(n)) != 0) {
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
        return;
    }
    c->lastActivity = now;
    // The blank line may be split between two reads, so the search starts three bytes before the
    // new piece. With 64 bytes there before, it starts at 61 and finds a "\r\n\r" that ends at 63
    // with its "\n" in the new piece.
    const uint8_t *start = c->response.memory + (before > 3 ? before - 3 : 0);
    if (FindBytes(start, c->response.memory + c->response.written, "\r\n\r\n", 4)) {
        Buffer_ResetRead(&c->response);
        c->state = SimpleHTTPClient_State_ParsingHead;
    } else if (c->response.written > SimpleHTTPClient_MAX_HEAD) {
        Fail(c, SimpleHTTPClient_Error_InvalidHeader);
    }
}

// Parses the head into headBlock. Returns 0 or the error code.
int ParseHead(SimpleHTTPClient *c)
{
    const uint8_t *mem = c->response.memory;
    const uint8_t *end = FindBytes(mem, mem + c->response.written, "\r\n\r\n", 4);
    if (!end)
        return SimpleHTTPClient_Error_InvalidHeader;
    // Counts the blank line too, so it is also the offset of the first body byte in response.
    uint32_t headLength = static_cast<uint32_t>(end - mem) + 4;
    // Parsing works on a copy because it writes zero bytes over separators, while response keeps
    // the bytes as they came.
    WAllocator_Free(c->headBlock);
    c->headBlock = static_cast<char *>(WAllocator_Alloc(headLength + 1));
    if (!c->headBlock)
        return SimpleHTTPClient_Error_OutOfMemory;
    memcpy(c->headBlock, mem, headLength);
    c->headBlock[headLength] = '\0';
    // The head is read as text: a NUL in it would cut a line short.
    if (memchr(c->headBlock, '\0', headLength))
        return SimpleHTTPClient_Error_InvalidHeader;
    char *p = c->headBlock;
    char *stop = c->headBlock + headLength;

    // Status line: "HTTP/x.y NNN reason".
    char *eol = FindCRLF(p, stop);
    // The length is tested first, so that memcmp does not compare beyond a short line.
    if (!eol || eol - p < 5 || memcmp(p, "HTTP/", 5) != 0)
        return SimpleHTTPClient_Error_InvalidHeader;
    char *sp = static_cast<char *>(memchr(p, ' ', static_cast<size_t>(eol - p)));
    if (!sp)
        return SimpleHTTPClient_Error_InvalidHeader;
    *sp = '\0';
    c->statusLine = p;
    char *digits = sp + 1;
    char *q = digits;
    while (q < eol && *q != ' ')
        q++;
    int32_t status = 0;
    // At most three digits are taken. For "HTTP/1.1 404 Not Found" status goes 4, 40, 404; a
    // longer number or one with a letter in it stays 0, which the check below refuses.
    if (q - digits >= 1 && q - digits <= 3) {
        for (char *d = digits; d < q; d++) {
            if (*d < '0' || *d > '9') {
                status = 0;
                break;
            }
            status = status * 10 + (*d - '0');
        }
    }
    // For an accepted reply the status stays here as the error code, so
    // SimpleHTTPClient_GetErrorString gives "OK" after a 200. When parsing fails, Fail replaces
    // it.
    c->errorCode = status;
    if (!SimpleHTTPClient_HTTPStatusValidateCode(status))
        return SimpleHTTPClient_Error_InvalidCode;
    c->statusCode = status;
    // The space after the code is required even when the reason phrase is empty.
    if (q >= eol || *q != ' ')
        return SimpleHTTPClient_Error_InvalidHeader;
    *eol = '\0';
    c->reasonPhrase = q + 1;

    // Header lines up to the blank line.
    c->chunked = 0;
    c->contentLength = 0;
    c->hasContentLength = 0;
    int count = 0;
    p = eol + 2;
    for (;;) {
        eol = FindCRLF(p, stop);
        if (!eol)
            return SimpleHTTPClient_Error_InvalidHeader;
        // A line end right at the start of a line is the blank line that closes the head.
        if (eol == p)
            break;
        char *colon = static_cast<char *>(memchr(p, ':', static_cast<size_t>(eol - p)));
        if (!colon || colon == p)
            return SimpleHTTPClient_Error_InvalidHeader;
        *colon = '\0';
        // Names are put in lower case so that the plain comparisons below work however the server
        // writes them.
        for (char *n = p; *n; n++)
            *n = static_cast<char>(tolower(static_cast<unsigned char>(*n)));
        char *value = colon + 1;
        while (value < eol && (*value == ' ' || *value == '\t'))
            value++;
        // Blanks on both sides are not part of the value. The loop stops at the value's start, so
        // a value of blanks only becomes the empty text.
        char *vend = eol;
        while (vend > value && (vend[-1] == ' ' || vend[-1] == '\t'))
            vend--;
        *vend = '\0';
        *eol = '\0';
        // Lines beyond the table's size are still checked for their form, but they are neither
        // kept nor acted on.
        if (count < SimpleHTTPClient_MAX_HEADERS) {
            if (strcmp(p, "content-length") == 0) {
                // A length that is not a plain decimal up to 2147483647 refuses the whole reply,
                // since the end of the body could not be known.
                if (!ParseLength(value, &c->contentLength))
                    return SimpleHTTPClient_Error_InvalidHeader;
                c->hasContentLength = 1;
            } else if (strcmp(p, "transfer-encoding") == 0 && strcmp(value, "chunked") == 0) {
                c->chunked = 1;
            }
            // "content-type" is kept with the others; nothing depends on it.
            c->headers[count].name = p;
            c->headers[count].value = value;
            count++;
        }
        p = eol + 2;
    }

    // Informational replies, 204 and 304 carry no body whatever they announce.
    if (status < 200 || status == 204 || status == 304) {
        c->chunked = 0;
        c->contentLength = 0;
        c->hasContentLength = 1;
    }
    // With neither chunks nor a length, only the close of the connection can end the body.
    c->bodyToClose = !c->chunked && !c->hasContentLength;
    // Moves the read position past the head, so that unread now counts the body bytes that arrived
    // with it.
    if (Buffer_SetReadAddress(&c->response, headLength) != 0)
        return SimpleHTTPClient_Error_InvalidHeader;
    c->transferred = 0;
    return 0;
}

void StepParseHead(SimpleHTTPClient *c)
{
    int r = ParseHead(c);
    if (r != 0) {
        Fail(c, r);
        return;
    }
    // The file is opened only for a 2xx reply, so an error page does not overwrite an existing
    // file. The test of the method keeps an upload, which has a filePath too, from emptying its
    // own source.
    if (c->filePath && c->method == 0 && Is2xx(c->statusCode))
        c->state = SimpleHTTPClient_State_OpeningFile;
    else
        c->state = c->chunked ? SimpleHTTPClient_State_ReadingChunked : SimpleHTTPClient_State_ReadingBody;
}

void StepOpenFile(SimpleHTTPClient *c)
{
    int r = File_Open(&c->file, c->filePath, "wb");
    if (r != 0) {
        HTTP_LOG("SimpleHTTPClient: Failed to open file (%i): %s", r, c->filePath);
        Fail(c, SimpleHTTPClient_Error_FailedOnSave);
        return;
    }
    // Stays set after Complete has closed the file. It directs the body bytes to the file and
    // tells StepVerify that there is one to check.
    c->fileWritten = 1;
    c->state = c->chunked ? SimpleHTTPClient_State_ReadingChunked : SimpleHTTPClient_State_ReadingBody;
}

// The end of a collected body.
void Complete(SimpleHTTPClient *c)
{
    if (c->file) {
        int r = File_Close(c->file);
        c->file = nullptr;
        // A close can report a write that failed late, so its result decides whether the file
        // counts as saved.
        if (r != 0) {
            Fail(c, SimpleHTTPClient_Error_FailedOnSave);
            return;
        }
    } else if (AppendGrowing(&c->response, "", 1) != 0) {
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
        return;
    }
    if (Is2xx(c->statusCode))
        c->state = SimpleHTTPClient_State_Verifying;
    else if (c->statusCode == 401 && !c->authRetried && c->authType != SimpleHTTPClient_Auth_None && c->authUser &&
             RetryAllowed(c))
        c->state = SimpleHTTPClient_State_Authenticating;
    else
        Fail(c, c->statusCode);
}

bool WriteToFile(SimpleHTTPClient *c, const uint8_t *data, uint32_t n)
{
    if (File_WriteAll(c->file, data, n) != static_cast<int>(n)) {
        Fail(c, SimpleHTTPClient_Error_FailedOnSave);
        return false;
    }
    return true;
}

// Body bytes still expected: the rest of Content-Length, or "any" for a body
// that runs until the close.
uint32_t Remaining(const SimpleHTTPClient *c, uint32_t cap)
{
    if (c->bodyToClose)
        return cap;
    // With a Content-Length of 100, 40 bytes counted and a cap of 4096, 60 are left. The
    // difference is made in 64 bits and never goes below 0.
    int64_t left = static_cast<int64_t>(c->contentLength) - c->transferred;
    return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, cap));
}

void StepReadBodyStreaming(SimpleHTTPClient *c, uint64_t now)
{
    uint32_t piece = c->chunkSize ? c->chunkSize : SimpleHTTPClient_DEFAULT_CHUNK_SIZE;
    // The body bytes that came in with the head are delivered first, one piece per pass, before
    // anything more is read. Otherwise the body would arrive out of order.
    if (c->response.unread > 0) {
        uint32_t n = Remaining(c, std::min(piece, c->response.unread));
        if (n == 0) {
            // Bytes beyond Content-Length are not part of the body.
            Buffer_ForwardRead(&c->response, c->response.unread);
            // With these bytes dropped, the next pass finds nothing unread and nothing remaining,
            // and so ends the body.
            return;
        }
        if (SimpleHTTPClient_Deliver(c, Buffer_GetReadPtr(&c->response), n, now))
            Buffer_ForwardRead(&c->response, n);
        return;
    }
    if (Remaining(c, UINT32_MAX) > 0) {
        uint8_t *io = SimpleHTTPClient_IOBuffer(c);
        if (!io) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        uint32_t want = Remaining(c, std::min(piece, c->ioSize));
        uint32_t got = 0;
        bool closed = false;
        // Reads on until the piece is full or the transport has nothing more, so the callback gets
        // few large pieces instead of many small ones. The size asked for never reaches past
        // Content-Length.
        while (got < want) {
            int r = c->transportRead(c->transport, io + got, want - got);
            if (r > 0) {
                got += static_cast<uint32_t>(r);
                continue;
            }
            // The close and a read error count only when this pass has read nothing. After some
            // bytes the loop just ends, those bytes are delivered, and the next pass meets the
            // same condition with got at 0.
            if (c->bodyToClose && got == 0 && PeerClosed(c, r)) {
                closed = true;
            } else if (r < 0 && got == 0) {
                Fail(c, r == -2 ? SimpleHTTPClient_Error_OutOfMemory : SimpleHTTPClient_Error_ReadFailed);
                return;
            }
            break;
        }
        if (got > 0 && !SimpleHTTPClient_Deliver(c, io, got, now))
            return;
        if (!closed)
            return;
        // A streamed body skips Complete, because this step runs only for 2xx replies and has
        // neither a file to close nor a text to end.
        c->state = SimpleHTTPClient_State_Verifying;
        return;
    }
    c->state = SimpleHTTPClient_State_Verifying;
}

void StepReadBodyCollecting(SimpleHTTPClient *c, uint64_t now)
{
    uint8_t *io = SimpleHTTPClient_IOBuffer(c);
    if (!io) {
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
        return;
    }
    if (c->fileWritten) {
        // For a download, the bytes that arrived with the head are written to the file before the
        // first read, as they are the start of the body.
        if (c->response.unread > 0) {
            uint32_t n = Remaining(c, std::min(c->ioSize, c->response.unread));
            if (n > 0) {
                if (!WriteToFile(c, Buffer_GetReadPtr(&c->response), n) || !AddTransferred(c, n))
                    return;
                c->lastActivity = now;
                Buffer_ForwardRead(&c->response, n);
            } else {
                Buffer_ForwardRead(&c->response, c->response.unread);
            }
            if (Remaining(c, 1) == 0)
                Complete(c);
            return;
        }
    } else {
        // In memory the whole body stays unread in response, so its count is taken anew on each
        // pass. That also brings in the bytes that arrived with the head.
        c->transferred = static_cast<int32_t>(std::min<uint32_t>(c->response.unread, INT32_MAX));
        if (c->hasContentLength && c->transferred > c->contentLength) {
            // Bytes beyond Content-Length are not part of the body.
            Buffer_ReverseWrite(&c->response, static_cast<uint32_t>(c->transferred - c->contentLength));
            c->transferred = c->contentLength;
        }
    }
    // Also catches replies with no body, which complete without a read; a read would wait for
    // bytes that never come.
    if (Remaining(c, 1) == 0) {
        Complete(c);
        return;
    }
    int r = c->transportRead(c->transport, io, Remaining(c, c->ioSize));
    // Tested before the two cases below, because the close shows itself as a zero result on TCP
    // and as a negative one on TLS. For this kind of body it is the normal end.
    if (c->bodyToClose && PeerClosed(c, r)) {
        Complete(c);
        return;
    }
    if (r == 0)
        return;
    if (r < 0) {
        Fail(c, SimpleHTTPClient_Error_ReadFailed);
        return;
    }
    uint32_t n = static_cast<uint32_t>(r);
    if (c->fileWritten) {
        if (!WriteToFile(c, io, n))
            return;
    } else if (AppendGrowing(&c->response, io, n) != 0) {
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
        return;
    }
    if (!AddTransferred(c, n))
        return;
    c->lastActivity = now;
    Progress(c);
}

void StepReadChunked(SimpleHTTPClient *c, uint64_t now)
{
    // A chunk buffer without memory marks the first pass over a chunked body. StepAuthenticate
    // frees the buffer, so the retry's reply starts from the beginning again.
    if (!c->chunkBuffer.memory) {
        if (Buffer_Allocate(&c->chunkBuffer, 256, 1) != 0 ||
            Buffer_AddBuffer(&c->chunkBuffer, Buffer_GetReadPtr(&c->response), c->response.unread) != 0) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        // The raw bytes now live in chunkBuffer and are taken out of response, which from here on
        // gathers only the decoded data.
        Buffer_ReverseWrite(&c->response, c->response.unread);
        c->chunkState = 0;
        c->chunkLength = 0;
        c->chunkDone = 0;
    }
    uint8_t *io = SimpleHTTPClient_IOBuffer(c);
    if (!io) {
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
        return;
    }
    int r = c->transportRead(c->transport, io, c->ioSize);
    if (r < 0) {
        Fail(c, SimpleHTTPClient_Error_ReadFailed);
        return;
    }
    if (r > 0) {
        // Compacting before each append bounds the buffer by what is still undecoded plus one
        // read.
        Compact(&c->chunkBuffer);
        if (AppendGrowing(&c->chunkBuffer, io, static_cast<uint32_t>(r)) != 0) {
            Fail(c, SimpleHTTPClient_Error_OutOfMemory);
            return;
        }
        c->lastActivity = now;
    }
    // Only a 2xx body is streamed. The body of an error reply, such as the 401 before a retry, is
    // collected so that the callback does not take it for the content.
    bool streaming = c->onReceive && Is2xx(c->statusCode);
    Buffer *b = &c->chunkBuffer;
    // chunkState is 0 at a size line, 1 inside the data and 2 at the line end behind it.
    // "5\r\nhello\r\n0\r\n" gives size 5, five data bytes, the line end, and then size 0, which
    // completes the body. When the bytes run out in the middle, the state keeps its place for the
    // next pass.
    while (b->unread > 0) {
        const uint8_t *data = Buffer_GetReadPtr(b);
        if (c->chunkState == 0) {
            const uint8_t *eol = FindBytes(data, data + b->unread, "\r\n", 2);
            if (!eol) {
                // A size line may arrive in parts, so a missing line end is normal until the line
                // has grown past the limit.
                if (b->unread > kChunkLineMax)
                    Fail(c, SimpleHTTPClient_Error_InvalidHeader);
                break;
            }
            uint32_t size = 0;
            if (!ParseChunkSize(data, static_cast<size_t>(eol - data), &size)) {
                Fail(c, SimpleHTTPClient_Error_InvalidHeader);
                return;
            }
            Buffer_ForwardRead(b, static_cast<uint32_t>(eol - data) + 2);
            if (size == 0) {
                // The last chunk; a trailer is not read.
                Complete(c);
                return;
            }
            c->chunkLength = size;
            c->chunkDone = 0;
            c->chunkState = 1;
        } else if (c->chunkState == 1) {
            // A chunk may be spread over several reads and one read may hold several chunks, so a
            // step takes the smaller of what is there and what the chunk still lacks.
            uint32_t n = std::min(b->unread, c->chunkLength - c->chunkDone);
            if (streaming) {
                // Keeps each piece within the caller's chunkSize; the loop then delivers the rest
                // of the chunk within the same pass.
                if (c->chunkSize && n > c->chunkSize)
                    n = c->chunkSize;
                if (!SimpleHTTPClient_Deliver(c, data, n, now))
                    return;
            } else {
                if (c->fileWritten) {
                    if (!WriteToFile(c, data, n))
                        return;
                } else if (AppendGrowing(&c->response, data, n) != 0) {
                    Fail(c, SimpleHTTPClient_Error_OutOfMemory);
                    return;
                }
                // Counted here only for collected data, since Deliver does its own counting.
                if (!AddTransferred(c, n))
                    return;
            }
            Buffer_ForwardRead(b, n);
            c->chunkDone += n;
            if (c->chunkDone == c->chunkLength)
                c->chunkState = 2;
        } else {
            // Only one byte of the line end has arrived; the other is awaited.
            if (b->unread < 2)
                break;
            // The data must end where its size said; anything else is a
            // framing fault that would corrupt the body.
            if (data[0] != '\r' || data[1] != '\n') {
                Fail(c, SimpleHTTPClient_Error_InvalidHeader);
                return;
            }
            Buffer_ForwardRead(b, 2);
            c->chunkState = 0;
        }
    }
    if (b->unread == 0)
        Buffer_Reset(b);
}

void StepVerify(SimpleHTTPClient *c)
{
    static const uint8_t zero[16] = {0};
    // The file is checked only for a saved 2xx body and an md5 that is not all zero. Complete has
    // closed the file by then, so the check reads everything that was written.
    if (c->fileWritten && Is2xx(c->statusCode) && memcmp(c->md5, zero, sizeof zero) != 0 &&
        MD5_ValidateFile(c->filePath, c->md5) != 1) {
        HTTP_LOG("SimpleHTTPClient: Failed to validate file integrity for %s", c->filePath);
        Fail(c, SimpleHTTPClient_Error_FailedOnSave);
        return;
    }
    c->state = SimpleHTTPClient_State_Finished;
}

void StepAuthenticate(SimpleHTTPClient *c, uint64_t now)
{
    char target[kTargetSize];
    // Builds the same target as WriteRequestLine. The Digest response is computed over this text,
    // so it must match the request line of the retry exactly. It fits, being only a part of a URL
    // of at most 1023 characters.
    snprintf(target, sizeof target, "/%s%s%s", c->url.path ? c->url.path : "", c->url.query ? "?" : "",
             c->url.query ? c->url.query : "");
    // The text lies inside headBlock, so the header must be built before that block is freed
    // below.
    const char *challenge = SimpleHTTPClient_GetHeader(c, "www-authenticate");
    bool digest = challenge && (c->authType == SimpleHTTPClient_Auth_Digest ||
                                ((c->authType == SimpleHTTPClient_Auth_DigestOrBasic ||
                                  c->authType == SimpleHTTPClient_Auth_AsNamed) &&
                                 (strstr(challenge, "Digest") || strstr(challenge, "digest"))));
    char header[kAuthHeaderSize];
    // The nonce count is 1 because each challenge is answered once. The method is fixed as GET,
    // since only SimpleHTTPClient_GETEx stores credentials.
    int r = digest ? SimpleHTTPAuth_BuildDigest(c->authUser, c->authPassword, "GET", target, challenge, 1, header,
                                                sizeof header)
                   : SimpleHTTPAuth_BuildBasic(c->authUser, c->authPassword, header, sizeof header);
    if (r != 0) {
        HTTP_LOG("SimpleHTTPClient: Failed to build auth header (%i)", r);
        Fail(c, SimpleHTTPClient_Error_InvalidHeader);
        return;
    }
    // The retry uses a connection of its own. The old transport is released first, because the
    // setup overwrites the pointer to it.
    if (c->transport && c->transportDispose)
        c->transportDispose(&c->transport);
    if (SimpleHTTPClient_SetupTransport(c) != 0) {
        memset(header, 0, sizeof header);
        Fail(c, SimpleHTTPClient_Error_ConnectionFailed);
        return;
    }
    // Everything learnt from the first reply is cleared, so that no header, length or body byte of
    // the 401 is taken for part of the next reply.
    Buffer_Reset(&c->request);
    Buffer_Reset(&c->response);
    Buffer_Free(&c->chunkBuffer);
    // The entries point into headBlock, so they are cleared together with it; otherwise
    // SimpleHTTPClient_GetHeader would read freed memory.
    memset(c->headers, 0, sizeof c->headers);
    WAllocator_Free(c->headBlock);
    c->headBlock = nullptr;
    c->statusLine = nullptr;
    c->reasonPhrase = nullptr;
    c->contentLength = 0;
    c->hasContentLength = 0;
    c->bodyToClose = 0;
    c->transferred = 0;
    c->headerBytes = 0;
    c->chunked = 0;
    c->authRetried = 1;
    r = Buffer_Addsprintf(&c->request, "GET %s HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n\r\n", target,
                          c->url.host, header);
    memset(header, 0, sizeof header);
    if (r < 0) {
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
        return;
    }
    c->lastActivity = now;
    // Goes back to RequestReady, which counts the new head; from there the request takes the same
    // path as the first one.
    c->state = SimpleHTTPClient_State_RequestReady;
}

}  // namespace

// Runs one step for the client. After a step returns, the client may only be waiting for its next
// pass or, from the Disposing step, already freed, so nothing here touches it after the switch.
static int SimpleHTTPClient_TaskFunc(StateMachineTask *task, uint64_t now)
{
    SimpleHTTPClient *c = static_cast<SimpleHTTPClient *>(task->context);
    if (!c)
        return 0;
    // An abort is carried out here, on the pass after the call, and not in SimpleHTTPClient_Abort
    // itself, which may run inside one of the client's own callbacks.
    if (c->aborted) {
        SimpleHTTPClient_Dispose(c);
        return 0;
    }
    // Once the body is complete nothing waits on the server any more, so a
    // late pass does not turn a finished request into a time-out.
    bool waiting = c->state != SimpleHTTPClient_State_Failed && c->state != SimpleHTTPClient_State_Disposing &&
                   c->state != SimpleHTTPClient_State_Verifying && c->state != SimpleHTTPClient_State_Finished;
    // lastActivity may be slightly later than this pass's time. Without the first comparison, 1000
    // - 1005 would wrap to a huge unsigned number and count as a time-out. A time-out found here
    // is handled as Failed in the same pass.
    if (waiting && now >= c->lastActivity && now - c->lastActivity >= c->timeoutMs)
        Fail(c, SimpleHTTPClient_Error_Timeout);

    switch (c->state) {
    case SimpleHTTPClient_State_New:
        c->state = SimpleHTTPClient_State_RequestReady;
        break;
    case SimpleHTTPClient_State_RequestReady:
        // Counts all that waits in the first buffer, the body of a POST included. While it is not
        // 0, StepSend holds back progress events, and it restarts the transferred count when that
        // buffer is out.
        c->headerBytes = static_cast<int32_t>(std::min<uint32_t>(c->request.unread, INT32_MAX));
        c->state = SimpleHTTPClient_State_Connecting;
        break;
    case SimpleHTTPClient_State_Connecting: {
        // 0 means connected and 3 means failed. Any other result leaves the state as it is, so the
        // connect is tried again on the next pass until the time-out.
        int r = c->transportConnect(c->transport);
        if (r == 0)
            c->state = SimpleHTTPClient_State_Connected;
        else if (r == 3)
            Fail(c, SimpleHTTPClient_Error_ConnectionFailed);
        break;
    }
    case SimpleHTTPClient_State_Connected:
        c->state = SimpleHTTPClient_State_Sending;
        break;
    case SimpleHTTPClient_State_Sending:
        StepSend(c, now);
        break;
    case SimpleHTTPClient_State_ReadingHead:
        StepReadHead(c, now);
        break;
    case SimpleHTTPClient_State_ParsingHead:
        StepParseHead(c);
        break;
    case SimpleHTTPClient_State_OpeningFile:
        StepOpenFile(c);
        break;
    case SimpleHTTPClient_State_ReadingBody:
        // Applies the same rule as StepReadChunked: onReceive sees only the body of a 2xx reply,
        // and any other body is collected.
        if (c->onReceive && Is2xx(c->statusCode))
            StepReadBodyStreaming(c, now);
        else
            StepReadBodyCollecting(c, now);
        break;
    case SimpleHTTPClient_State_ReadingChunked:
        StepReadChunked(c, now);
        break;
    case SimpleHTTPClient_State_Verifying:
        StepVerify(c);
        break;
    case SimpleHTTPClient_State_Finished:
        // The client is still whole during the callback, which can read its code, headers and
        // body; the next pass frees it.
        c->state = SimpleHTTPClient_State_Disposing;
        Emit(c, SimpleHTTPClient_Event_Done);
        break;
    case SimpleHTTPClient_State_Failed:
        // quiet suppresses only this log line; the Error event is raised all the same.
        if (!c->quiet)
            HTTP_LOG("SimpleHTTPClient: Error occurred: %i (%s)", c->errorCode, SimpleHTTPClient_GetErrorString(c));
        c->state = SimpleHTTPClient_State_Disposing;
        Emit(c, SimpleHTTPClient_Event_Error);
        break;
    case SimpleHTTPClient_State_Disposing:
        SimpleHTTPClient_Dispose(c);
        break;
    case SimpleHTTPClient_State_Authenticating:
        StepAuthenticate(c, now);
        break;
    default:
        Fail(c, SimpleHTTPClient_Error_InvalidHeader);
        break;
    }
    return 0;
}

// ---- queries and control --------------------------------------------------------------------

int32_t SimpleHTTPClient_GetCode(const SimpleHTTPClient *client)
{
    // Stays 0 until the status line of a reply has been accepted, so a request that failed before
    // that has no code.
    return client ? client->statusCode : 0;
}

const char *SimpleHTTPClient_GetErrorString(const SimpleHTTPClient *client)
{
    // Compares errorCode, which holds either a client error or the reply's status; the one table
    // serves both because their numbers do not overlap.
    if (client)
        for (const SimpleHTTPClient_ErrorString &e : g_SimpleHTTPClient_ErrorStrings)
            if (e.code == client->errorCode)
                return e.text;
    return "Unknown error";
}

const char *SimpleHTTPClient_GetHeader(const SimpleHTTPClient *client, const char *name)
{
    if (!client || !name)
        return nullptr;
    // Returns the first match in the order received, ignoring case. The text belongs to the client
    // and lasts until the retry after a 401 or the client's disposal, so a caller that needs it
    // longer must copy it.
    for (const SimpleHTTPClient_Header &h : client->headers)
        if (h.name && strcasecmp(h.name, name) == 0)
            return h.value;
    return nullptr;
}

// Only the listed codes count, not whole ranges: 299 gives 0 although it lies in the 2xx range.
int SimpleHTTPClient_HTTPStatusValidateCode(int32_t code)
{
    for (int32_t known : SimpleHTTPClient_HTTPStatusCodes)
        if (known == code)
            return 1;
    return 0;
}

void SimpleHTTPClient_Abort(SimpleHTTPClient *client)
{
    if (!client)
        return;
    // Nothing is freed here, so this can be called from inside a callback; the steps see the flag
    // and stop, and the next pass disposes of the client. With the callbacks cleared the caller
    // hears nothing more, not even a final event.
    client->aborted = 1;
    client->onEvent = nullptr;
    client->onReceive = nullptr;
    client->onSend = nullptr;
    client->state = SimpleHTTPClient_State_Disposing;
}
